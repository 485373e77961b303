#!/usr/bin/env bash
# Renders resources/icons/icon.svg into the PNG sizes packaging asks for and
# assembles icon.ico from six of them. Safe to rerun: the same SVG always
# gives the same bytes.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/resources/icons"
svg="$icons/icon.svg"

command -v rsvg-convert >/dev/null || { echo "make_icons: rsvg-convert not found (Debian package librsvg2-bin)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "make_icons: python3 not found" >&2; exit 1; }
[[ -f "$svg" ]] || { echo "make_icons: missing $svg" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# name:pixels
targets=(16x16:16 24x24:24 32x32:32 48x48:48 64x64:64 128x128:128 256x256:256 128x128@2x:256)
for target in "${targets[@]}"; do
    name="${target%%:*}"
    px="${target##*:}"
    rsvg-convert --width "$px" --height "$px" "$svg" --output "$work/$name.png"
done

# rsvg-convert drops the alpha channel when every pixel is opaque; icon
# loaders and packaging expect RGBA, so each image is re-encoded as 8-bit
# RGBA (colour type 6) with no extra chunks.
python3 - "$work" "$icons" "${targets[@]}" <<'PY'
import os
import struct
import sys
import zlib

work, icons, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
root = os.path.dirname(os.path.dirname(icons))
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data):
    if not data.startswith(SIGNATURE):
        sys.exit("make_icons: not a PNG")
    pos = len(SIGNATURE)
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
            elif kind != 0:
                sys.exit(f"make_icons: unknown PNG filter {kind}")
        rows.append(bytes(line))
        prev = line
    return rows


def to_rgba_png(data):
    idat = b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        sys.exit(f"make_icons: unexpected PNG from rsvg-convert (depth {depth}, colour type {colour})")
    bpp = 4 if colour == 6 else 3
    rows = unfilter(zlib.decompress(idat), width, height, bpp)
    if colour == 2:
        rows = [b"".join(row[x:x + 3] + b"\xff" for x in range(0, len(row), 3)) for row in rows]
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return width, SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
    print(f"wrote {os.path.relpath(path, root)} ({len(data)} bytes)")


pngs = {}
for target in targets:
    name = target.split(":")[0]
    with open(os.path.join(work, name + ".png"), "rb") as f:
        size, png = to_rgba_png(f.read())
    write(os.path.join(icons, name + ".png"), png)
    pngs[name] = (size, png)

# icon.ico: six PNG-compressed images, smallest first; a width or height
# byte of 0 means 256.
ico_names = ["16x16", "24x24", "32x32", "48x48", "64x64", "256x256"]
header = struct.pack("<HHH", 0, 1, len(ico_names))
entries, images = b"", b""
offset = len(header) + 16 * len(ico_names)
for name in ico_names:
    size, png = pngs[name]
    side = 0 if size == 256 else size
    entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(images))
    images += png
write(os.path.join(icons, "icon.ico"), header + entries + images)
PY
