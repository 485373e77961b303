#!/usr/bin/env python3
"""Time from the release of Ctrl+Alt+R to readText running in the page,
minus the 170 ms the action waits on purpose (120 ms before the copy, 50 ms
before the first look at the clipboard). Everything else is our overhead:
clipboard save and restore, key simulation, handing the text to the page.

Uses the end-to-end test build and tools (a virtual display, the fixture
page over HTTPS on loopback, our foreground GTK program holding a
selection). The key release is stamped by x11_drive once the X server has
it; the page stamps the call with performance.timeOrigin + now(). Prints
figures only.

Usage: hotkey_to_page.py --build build [--runs 50]
"""

import argparse
import statistics
import sys

from soak_support import harness_options

import reading_e2e  # noqa: E402  (on the path through soak_support)
from harness import wait_until  # noqa: E402

FIXED_WAIT_MS = 170.0
GOAL_MS = 5.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--port", type=int, default=47101)
    arguments = parser.parse_args()
    options = harness_options(arguments)

    overheads = []
    with reading_e2e.desk(options) as d:
        d.foreground.command(f"clip-text {'the user clipboard'.encode().hex()}")
        for run in range(arguments.runs):
            text = f"benchmark selection {run}"
            d.select(text)
            out = d.drive_output("keys", "ctrl+alt+r")
            released = float(out.split()[1])
            call = d.wait_calls("readText", run + 1)[-1]
            if call["detail"] != text:
                print(f"run {run}: the page got {call['detail']!r}, expected {text!r}", file=sys.stderr)
                return 1
            overheads.append(call["at"] - released - FIXED_WAIT_MS)
            # Let the action finish its restore and the window settle.
            wait_until(lambda: d.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")

    overheads.sort()
    median = statistics.median(overheads)
    p90 = overheads[int(len(overheads) * 0.9) - 1]
    print(f"hotkey release -> readText minus {FIXED_WAIT_MS:.0f} ms, {len(overheads)} runs:")
    print(f"  median {median:.2f} ms, p90 {p90:.2f} ms, min {overheads[0]:.2f} ms, max {overheads[-1]:.2f} ms")
    print(f"  goal: median <= {GOAL_MS:.0f} ms ({'met' if median <= GOAL_MS else 'missed'})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
