#!/usr/bin/env python3
"""One whole session of the test build under a leak checker: start, each
hotkey once (read the selection, read the screen, play/pause), the calls the
tray makes through the page (toggle, stop), an update check, then exit 0.
Prints the definitely-lost blocks whose allocation stacks pass through our
code (src/) apart from those of GTK, WebKit, fontconfig and the other
libraries. Exits 1 when one of ours was found or the session did not run.

  --tool valgrind   memcheck --leak-check=full on the build's testbed (slow:
                    only our UI process runs under it, WebKit's processes not)
  --tool asan       the testbed of a -DQUORVEL_SANITIZE=ON build, with
                    ASAN_OPTIONS=detect_leaks=1

Usage: leak_check_session.py [--tool valgrind|asan] [--build build-soak] [--port 47121]
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import soak_support
from soak_support import add_build_arguments, harness_options

import reading_e2e  # noqa: E402
from harness import Failure, Program, ReaderServer, VirtualDisplay, program_behind_launcher, wait_until  # noqa: E402

NOISE = [("GTK/GDK", r"libgtk|libgdk|gtk_|gdk_"), ("WebKit/JSC", r"libwebkit|libjavascriptcore|webkit_|WebKit::|JSC::"),
         ("fontconfig/freetype/pango/harfbuzz", r"libfontconfig|libfreetype|libpango|libharfbuzz|Fc[A-Z]|pango_"),
         ("GLib/GObject/GIO", r"libglib|libgobject|libgio|g_object|g_type|g_malloc"),
         ("X11/cairo/graphics", r"libX|libcairo|libxcb|libEGL|libGL|mesa|llvmpipe|dri"),
         ("TLS/curl", r"libcurl|libssl|libcrypto|libgnutls|libgcrypt|libnss")]


def valgrind_blocks(text):
    """(header, frames) for every "definitely lost" record of a memcheck log."""
    blocks = []
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if "definitely lost in loss record" in line:
            frames = []
            for follow in lines[index + 1:]:
                body = re.sub(r"^==\d+==\s*", "", follow)
                if not body.startswith(("at ", "by ")):
                    break
                frames.append(body)
            blocks.append((re.sub(r"^==\d+==\s*", "", line), frames))
    return blocks


def sanitizer_blocks(text):
    """(header, frames) for every direct leak in a LeakSanitizer report."""
    blocks = []
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith("Direct leak of"):
            frames = []
            for follow in lines[index + 1:]:
                if not re.match(r"\s+#\d+ ", follow):
                    break
                frames.append(follow.strip())
            blocks.append((line.strip(), frames))
    return blocks


ALLOCATOR = re.compile(r"\b(malloc|calloc|realloc|memalign|posix_memalign|aligned_alloc|operator new(\[\])?|"
                       r"g_(try_)?malloc\w*|g_(try_)?realloc\w*|g_slice_\w+|g_memdup\w*|g_strn?dup\w*|"
                       r"g_type_create_instance|g_object_new\w*)\b|vgpreload|libasan|asan_")
ANONYMOUS_GLIB = re.compile(r"\?\?\? \(in .*lib(glib|gobject)-2\.0")
# memcheck prints paths relative to the source folder (--fullpath-after), the
# sanitizers whole paths; the sanitizer runtime's own sources are under a src/ too.
OUR_FRAME = re.compile(r"\(src/|" + re.escape(soak_support.ROOT) + r"/src/|quorvel::")


def allocating_frame(frames):
    """The first frame past the allocator functions: whose allocation it is."""
    for frame in frames:
        if ALLOCATOR.search(frame) or ANONYMOUS_GLIB.search(frame):
            continue
        return frame
    return frames[-1] if frames else ""


def classify(frames):
    """Whose block it is, and the first frame of ours on the way, if any."""
    ours = next((f for f in frames if OUR_FRAME.search(f) and "tests/e2e/" not in f), None)
    site = allocating_frame(frames)
    if OUR_FRAME.search(site) and "tests/e2e/" not in site:
        return "ours", ours
    if "tests/e2e/" in site:
        return "test build", ours
    for name, pattern in NOISE:
        if re.search(pattern, site):
            return name, ours
    return "other libraries", ours


def lost_bytes(header):
    """The directly lost bytes of a record (memcheck adds the indirect ones after)."""
    match = (re.search(r"\(([\d,]+) direct", header) or re.search(r"^([\d,]+) bytes", header)
             or re.search(r"of ([\d,]+) byte", header))
    return int(match.group(1).replace(",", "")) if match else 0


def run_session(options, command, env, timeout_scale):
    steps = []
    routes = {"/latest.json": (204, "application/json", b"")}
    with VirtualDisplay() as display:
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        server.routes.update(routes)
        with server:
            program = Program(options, display, command[1:], env=env, program_path=command[0])
            foreground = Program(options, display, program_path=options.foreground)
            try:
                started = time.monotonic()
                program.wait_line(lambda line: line == "ready", 60 * timeout_scale)
                foreground.wait_line(lambda line: line == "ready", 30)
                server.wait_loaded(timeout=60 * timeout_scale)
                steps.append(f"ready and page loaded after {time.monotonic() - started:.1f} s")
                d = reading_e2e.Desk(options, display, server, program, foreground)
                d.foreground.command(f"clip-text {b'kept on the clipboard'.hex()}")
                d.select("read under the leak checker")
                d.keys("ctrl+alt+r")
                got = d.wait_calls("readText", 1, timeout=30 * timeout_scale)[-1]["detail"]
                steps.append(f"Ctrl+Alt+R: readText {got!r}")
                d.keys("ctrl+alt+s")
                d.wait_calls("readImage", 1, timeout=30 * timeout_scale)
                steps.append("Ctrl+Alt+S: readImage")
                d.keys("ctrl+alt+p")
                d.wait_calls("toggle", 1, timeout=30 * timeout_scale)
                steps.append("Ctrl+Alt+P: toggle")
                program.command("page toggle()")
                program.command("page stop()")
                d.wait_calls("stop", 1, timeout=30 * timeout_scale)
                steps.append("page toggle() and stop() through the control channel")
                program.command("check-updates")
                wait_until(lambda: server.notices(), 30 * timeout_scale, "the update check's notice")
                steps.append(f"check-updates: {server.notices()[-1]!r}")
                program.command("show")
                # Not program.command: the answer may lose the race with the exit.
                program.process.stdin.write("exit 0\n")
                program.process.stdin.flush()
                try:
                    program.process.wait(120 * timeout_scale)
                except subprocess.TimeoutExpired:
                    raise Failure("the program did not exit")
                steps.append(f"exit status {program.process.returncode}")
            finally:
                foreground.close()
                program.close()
    return steps


def main():
    parser = argparse.ArgumentParser()
    add_build_arguments(parser)
    parser.add_argument("--tool", choices=("valgrind", "asan"), default="valgrind")
    parser.add_argument("--keep-log", help="also copy the full leak report here")
    arguments = parser.parse_args()
    options = harness_options(arguments)

    folder = tempfile.mkdtemp(prefix="quorvel-leaks-")
    log_path = os.path.join(folder, "leaks.log")
    env = {"G_SLICE": "always-malloc", "G_DEBUG": "gc-friendly", "NO_AT_BRIDGE": "1"}
    if arguments.tool == "valgrind":
        if not soak_support.ensure_tool("valgrind", "valgrind"):
            raise SystemExit("valgrind is not installed (Debian package valgrind)")
        command = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                   "--errors-for-leak-kinds=definite", "--num-callers=40", "--child-silent-after-fork=yes", f"--fullpath-after={soak_support.ROOT}/",
                   f"--log-file={log_path}.%p", program_behind_launcher(options.program)]
        scale = 6
    else:
        env["ASAN_OPTIONS"] = f"detect_leaks=1:log_path={log_path}:exitcode=0"  # writes <path>.<pid>
        env["LSAN_OPTIONS"] = "report_objects=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1"
        command = [program_behind_launcher(options.program)]
        scale = 2

    started = time.monotonic()
    try:
        steps = run_session(options, command, env, scale)
    except Failure as failure:
        print(f"the session did not run through: {failure}", file=sys.stderr)
        steps = None
    elapsed = time.monotonic() - started

    logs = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    text = "".join(open(path, errors="replace").read() for path in logs)
    if arguments.keep_log:
        with open(arguments.keep_log, "w") as file:
            file.write(text)
    shutil.rmtree(folder, ignore_errors=True)

    print(f"session under {arguments.tool} in {elapsed:.0f} s")
    for step in steps or []:
        print(f"  {step}")
    blocks = valgrind_blocks(text) if arguments.tool == "valgrind" else sanitizer_blocks(text)
    summary = re.search(r"definitely lost: [\d,]+ bytes in [\d,]+ blocks", text)
    if summary:
        print(f"memcheck: {summary.group(0)}")
    groups = {}
    for header, frames in blocks:
        group, our_frame = classify(frames)
        groups.setdefault(group, []).append((header, frames, our_frame))
    print(f"definitely lost records: {len(blocks)}, by where the block was allocated:")
    for group, found in sorted(groups.items()):
        reached = sum(1 for *_, our_frame in found if our_frame)
        print(f"  {group}: {len(found)} record(s), {sum(lost_bytes(h) for h, *_ in found)} bytes direct"
              + (f"; {reached} of them reached through our code" if reached and group != "ours" else ""))
    for group in ("ours", "test build"):
        for header, frames, _ in groups.get(group, []):
            print(f"\n[{group}] {header}")
            for frame in frames[:16]:
                print(f"    {frame}")
    library_calls = collections.Counter()
    for group, found in groups.items():
        if group in ("ours", "test build"):
            continue
        for header, frames, our_frame in found:
            if our_frame:
                library_calls[(group, re.sub(r"^(at|by) 0x[0-9A-F]+: |^#\d+ 0x[0-9a-f]+ in ", "", our_frame))] += 1
    if library_calls:
        print("\nlibrary blocks whose stacks pass through our code (library-owned; by the nearest frame of ours):")
        for (group, frame), count in library_calls.most_common():
            print(f"  {count}× {group} <- {frame}")
    if arguments.tool == "asan" and re.search(r"ERROR: AddressSanitizer|runtime error:", text):
        print("\nthe sanitizer reported an error besides leaks; see --keep-log")
    if steps is None:
        return 1
    return 1 if groups.get("ours") else 0


if __name__ == "__main__":
    raise SystemExit(main())
