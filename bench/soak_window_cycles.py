#!/usr/bin/env python3
"""Shows the Reader window and closes it (the close only hides it) many
times over. The page must keep its state: the fixture page reports "loaded"
to the server once per load, so a second report means it was reloaded.
Prints resident memory along the way and the time taken; exits 1 when the
page reloaded, the window did not follow or the program ended.

Usage: soak_window_cycles.py [--build build-soak] [--port 47121] [--cycles 1000]
"""

import argparse
import subprocess
import sys
import time

import soak_support
from soak_support import add_build_arguments, harness_options

from harness import TITLE, Failure, session  # noqa: E402


def poll(predicate, timeout, what):
    # Tighter than the harness's 50 ms so the cycles measure the program.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.005)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def main():
    parser = argparse.ArgumentParser()
    add_build_arguments(parser)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--every", type=int, default=250, help="print memory every this many cycles")
    arguments = parser.parse_args()
    options = harness_options(arguments)

    broken = []
    with session(options) as (program, server):
        server.wait_loaded()
        pid = program.process.pid

        def window():
            return subprocess.run([options.probe, "state", TITLE], env=program.env, capture_output=True,
                                  text=True).stdout.strip()

        poll(lambda: window() == "mapped", 10, "the Reader window to show at start")
        time.sleep(1.0)
        print(f"start: {soak_support.memory_line(pid)}", flush=True)
        rss_start = soak_support.rss_kib(pid)
        started = time.monotonic()
        done = 0
        try:
            for cycle in range(1, arguments.cycles + 1):
                program.command("show")
                poll(lambda: window() == "mapped", 10, f"the window to show (cycle {cycle})")
                program.probe("close")
                poll(lambda: window() == "unmapped", 10, f"the window to hide on close (cycle {cycle})")
                state = program.state()
                if state.get("visible") != "0" or state.get("fallback") != "0":
                    broken.append(f"cycle {cycle}: state {state} after close")
                done = cycle
                if cycle % arguments.every == 0:
                    print(f"after {cycle} cycles ({time.monotonic() - started:.1f} s): "
                          f"{soak_support.memory_line(pid)}", flush=True)
        except Failure as failure:
            broken.append(str(failure))
        elapsed = time.monotonic() - started
        time.sleep(1.0)
        loads = len(server.of_kind("loaded"))
        # The fixture page posts each visibility change to the server: WebKit's
        # network process carries two requests per cycle.
        visibility_reports = len(server.of_kind("visibility"))
        rss_end = soak_support.rss_kib(pid)
        print(f"end: {soak_support.memory_line(pid)}")
        if program.process.poll() is not None:
            broken.append(f"the program ended with {program.process.returncode}")

    print(f"{done} show/close cycles in {elapsed:.1f} s ({elapsed / max(done, 1) * 1000:.1f} ms per cycle, "
          "three x11_probe runs and two control commands each)")
    print(f"our RSS: start {rss_start / 1024:.1f} MiB, end {rss_end / 1024:.1f} MiB "
          f"({(rss_end - rss_start) / 1024:+.1f} MiB)")
    print(f"page loads seen by the server: {loads} (1 expected); visibility changes the page reported: "
          f"{visibility_reports}")
    if loads != 1:
        broken.append(f"the page loaded {loads} times")
    for line in broken:
        print(f"BROKEN: {line}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    raise SystemExit(main())
