#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/<target>/.

The minisign seeds come from the real minisign tool (a fresh key each time,
so rerunning changes them); the ZIP seeds from Python's zipfile. Run from
anywhere: python3 fuzz/make_seeds.py
"""
import base64
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def manifests():
    sig = base64.b64encode(b"untrusted comment: x\nRUQ=\n").decode()
    entry = {"url": "https://updates.quorvel.app/0.2.0/setup.exe", "signature": sig}
    cases = {
        "per_platform": {"version": "v0.2.0", "notes": "Fixes.", "pub_date": "2025-01-31T12:00:00Z",
                         "platforms": {"windows-x86_64-nsis": entry, "windows-x86_64": entry,
                                       "linux-x86_64": {"url": "https://127.0.0.1:8443/q", "signature": sig}}},
        "single_package": {"name": "0.1.2-beta.1+build.7", "url": "http://[::1]:8080/p.zip", "signature": sig},
        "not_newer": {"version": "0.1.1", "platforms": {}},
        "offset_date": {"version": "1.0.0", "pub_date": "2024-02-29t23:59:60.123+05:30",
                        "url": "https://u.test/p?x=1#f", "signature": "s"},
        "wrong_types": {"version": "0.2.0", "url": 5, "signature": None, "platforms": [1, {}]},
    }
    for name, manifest in cases.items():
        write("manifest", name + ".json", json.dumps(manifest))
    write("manifest", "url.txt", "https://Updates.Quorvel.app:443/latest.json?channel=beta")
    # Once accepted as a host: brackets that hold no IPv6 address.
    write("manifest", "bad_ipv6_literal.json", json.dumps({"version": "0.2.0", "url": "https://[e-]/p", "signature": "s"}))


def minisign_seeds(tool):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        pub, sec = tmp / "k.pub", tmp / "k.key"
        subprocess.run([tool, "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        data = tmp / "package.bin"
        data.write_bytes(b"MZ" + bytes(range(256)) * 4)
        cases = [
            ("prehashed_versioned", [], "timestamp:1738324800\tfile:setup.exe\tversion:v0.2.0"),
            ("prehashed_plain", [], "timestamp:1738324800\tfile:setup.exe"),
            ("legacy_versioned", ["-l"], "version:0.2.0"),
            ("wrong_version", [], "version:0.1.3"),
        ]
        for name, extra, comment in cases:
            sig = tmp / (name + ".minisig")
            subprocess.run([tool, "-S", "-W", "-s", sec, "-m", data, "-x", sig, "-t", comment, *extra],
                           check=True, capture_output=True)
            write("minisign", name, pub.read_bytes() + b"\0" + sig.read_bytes() + b"\0" + data.read_bytes())


def handovers():
    write("handover", "current", b"\0/home/user\0/usr/bin/quorvel-read\0--hidden")
    write("handover", "current_trailing_nul", b"\0/tmp\0/usr/bin/quorvel-read\0")
    write("handover", "current_invalid_utf8", b"\0/home/\xc3\xa9\xff\xed\xa0\x80\0/p\0\xf0\x9f\x98")
    write("handover", "older", b"\1C:\\Users\\me|C:\\Program Files\\Quorvel Read\\q.exe|--hidden\0ignored")
    # Once passed through unrepaired: invalid UTF-8 in the older layout.
    write("handover", "older_invalid_utf8", b"\1/d\xff|\xe2\x9c|ok\0\xff")
    write("handover", "unknown_layout", b"\7anything")


def zips():
    def archive(build, **options):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", **options) as z:
            build(z)
        return buffer.getvalue()

    exe = b"MZ" + b"\x90" * 300
    msi = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1]) + b"\0" * 200
    write("zip", "stored_exe.zip", archive(lambda z: z.writestr("setup.exe", exe), compression=zipfile.ZIP_STORED))
    write("zip", "deflated_msi.zip", archive(
        lambda z: (z.writestr("README.txt", "read me " * 20), z.writestr("Quorvel Read.MSI", msi)),
        compression=zipfile.ZIP_DEFLATED))
    with_comment = archive(lambda z: (setattr(z, "comment", b"PK\x05\x06 inside the comment"),
                                      z.writestr("x/setup.exe", exe)), compression=zipfile.ZIP_DEFLATED)
    write("zip", "comment.zip", with_comment)

    # Written to a stream that cannot seek: zipfile then uses data descriptors.
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("setup.exe", "w") as f:
            f.write(exe)
    write("zip", "data_descriptor.zip", bytes(sink.data))
    write("zip", "no_installer.zip", archive(lambda z: z.writestr("notes.txt", "none"), compression=zipfile.ZIP_STORED))
    write("zip", "bare_exe", exe)
    write("zip", "bare_msi", msi)
    write("zip", "elf", b"\x7fELF\2\1\1" + b"\0" * 57)


def local_paths():
    for i, path in enumerate(["", "/", "/index.html", "/index", "/about", "/docs/", "/a%20b.txt",
                              "/100%25.txt", "/%2541", "/%zz/../index.html", "/x%2Fy", "/%00"]):
        write("local_content", "path%02d" % i, path)


def json_texts():
    texts = [b"", b"Hello, world!", b'say "hi" C:\\dir\\file', b"one\r\ntwo\ttab\b\f\0\x01\x1f\x7f",
             "</script> \u2028\u2029 \U0001F600 \u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627".encode(),
             b"0123456789abcdefghijklmnopqrstuv\"\\\n\x01", b"\xc0\xaf overlong", b"\xed\xa0\x80 surrogate",
             b"\xf4\x90\x80\x80 past U+10FFFF", b"truncated \xe2\x82"]
    for i, text in enumerate(texts):
        write("json_string", "text%02d" % i, text)


def main():
    tool = os.environ.get("QUORVEL_MINISIGN") or shutil.which("minisign")
    if not tool:
        raise SystemExit("minisign is needed for the signature seeds (apt-get install minisign)")
    for target in ["manifest", "minisign", "handover", "zip", "local_content", "json_string"]:
        shutil.rmtree(CORPUS / target, ignore_errors=True)
    manifests()
    minisign_seeds(tool)
    handovers()
    zips()
    local_paths()
    json_texts()


if __name__ == "__main__":
    main()
