#!/usr/bin/env python3
"""Ctrl+Alt+R many times in a row against our foreground GTK program, with a
text and a PNG (random bytes after the signature) taking turns on the
clipboard. After every activation the clipboard must hold the same bytes as
before and the page must have been handed the selection. At the end no
reading worker may be left: the threads named like the process (ours are
unnamed; GTK's and WebKit's carry names) are counted before and after.
Prints the figures; exits 1 when a promise was broken.

Usage: soak_read_selection.py [--build build-soak] [--port 47121] [--runs 100]
"""

import argparse
import os
import sys
import tempfile
import time

import soak_support
from soak_support import add_build_arguments, harness_options

import reading_e2e  # noqa: E402
from harness import Failure, wait_until  # noqa: E402


def our_threads(pid):
    """Threads carrying the process's own name: the main thread, the control
    channel and any reading worker still alive."""
    name = soak_support.comm(pid)
    return [tid for tid, thread in soak_support.threads(pid).items() if thread == name]


def main():
    parser = argparse.ArgumentParser()
    add_build_arguments(parser)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--image-bytes", type=int, default=300_000)
    arguments = parser.parse_args()
    options = harness_options(arguments)

    broken = []
    started = time.monotonic()
    with reading_e2e.desk(options) as d, tempfile.TemporaryDirectory() as folder:
        pid = d.program.process.pid
        # Settle first: the window, the page and GTK's own threads.
        d.foreground.command(f"clip-text {b'settle'.hex()}")
        d.select("settle")
        d.keys("ctrl+alt+r")
        d.wait_calls("readText", 1)
        wait_until(lambda: d.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")
        time.sleep(1.0)
        threads_before = soak_support.thread_names(pid)
        ours_before = len(our_threads(pid))
        rss_before = soak_support.memory_line(pid)
        rss_before_kib = soak_support.rss_kib(pid)

        png_path = os.path.join(folder, "picture.png")
        seconds = []
        for run in range(arguments.runs):
            as_image = run % 2 == 1
            if as_image:
                content = b"\x89PNG\r\n\x1a\n" + os.urandom(arguments.image_bytes - 8)
                with open(png_path, "wb") as file:
                    file.write(content)
                d.foreground.command(f"clip-file image/png {png_path}")
                target = "image/png"
            else:
                content = f"what the user copied, round {run} ✓".encode("utf-8")
                d.foreground.command(f"clip-text {content.hex()}")
                target = "UTF8_STRING"
            selection = f"selection {run} — «{'png' if as_image else 'text'}»"
            d.select(selection)
            pressed = time.monotonic()
            try:
                d.keys("ctrl+alt+r")
                got = d.wait_calls("readText", run + 2, timeout=15)[-1]["detail"]
                seconds.append(time.monotonic() - pressed)
                if got != selection:
                    broken.append(f"run {run}: readText got {got!r}, expected {selection!r}")
                # readText is sent after the restore, so the clipboard is back by now.
                after = d.clip_read(target)
                if after != content:
                    size = "none" if after is None else f"{len(after)} bytes"
                    broken.append(f"run {run}: the {target} clipboard came back different ({size}, "
                                  f"{len(content)} bytes put there)")
                wait_until(lambda: d.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")
            except Failure as failure:
                broken.append(f"run {run}: {failure}")
                break

        # The last worker ends right after its readText; give it a moment.
        deadline = time.monotonic() + 5
        while len(our_threads(pid)) > ours_before and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        threads_after = soak_support.thread_names(pid)
        ours_after = len(our_threads(pid))
        rss_after = soak_support.memory_line(pid)
        rss_after_kib = soak_support.rss_kib(pid)
        alive = d.program.process.poll() is None

    total = time.monotonic() - started
    median = f"{sorted(seconds)[len(seconds) // 2] * 1000:.0f} ms" if seconds else "-"
    print(f"{len(seconds)} of {arguments.runs} activations ran in {total:.1f} s (press -> readText median {median})")
    print(f"threads before: {sum(threads_before.values())} ({soak_support.describe_names(threads_before)})")
    print(f"threads after:  {sum(threads_after.values())} ({soak_support.describe_names(threads_after)})")
    print(f"threads carrying the process name (main, control channel, workers, libraries that name none): before {ours_before}, after {ours_after}")
    print(f"memory before: {rss_before}")
    print(f"memory after:  {rss_after}")
    print(f"our RSS change: {(rss_after_kib - rss_before_kib) / 1024:+.1f} MiB over {len(seconds)} activations")
    if ours_after > ours_before:
        broken.append(f"{ours_after - ours_before} reading worker(s) left behind")
    if not alive:
        broken.append("the program ended during the soak")
    for line in broken:
        print(f"BROKEN: {line}", file=sys.stderr)
    print("all promises kept" if not broken else f"{len(broken)} broken promise(s)")
    return 1 if broken else 0


if __name__ == "__main__":
    raise SystemExit(main())
