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

Where the time goes: the program is started with QUORVEL_STAGE_LOG naming a
file, where it notes each step of the action with the same wall clock (a
build that does not know the variable notes nothing, and only its totals are
shown). Each step's figure is the time since the step noted before it.

With --against, a second build (another commit, configured with another
test port) runs beside the first on a display of its own, the runs taking
turns, so both are measured under the same load.

Who holds the clipboard when the key goes down: by default, after the first
run, the program itself (it restored the user's clipboard last time, as
when the user reads again without copying in between). With --copy-between
another program (the foreground one) takes it before every run, as when the
user copied something since, so its formats are read back over X.

Usage: hotkey_to_page.py --build build [--port 47101] [--runs 30] [--no-steps]
                         [--copy-between] [--against OTHER_BUILD --against-port PORT]
"""

import argparse
import collections
import contextlib
import os
import statistics
import sys
import tempfile

from soak_support import harness_options

import reading_e2e  # noqa: E402  (on the path through soak_support)
from harness import wait_until  # noqa: E402

FIXED_WAIT_MS = 170.0
GOAL_MS = 5.0
# The pauses the action must make, by the step that ends them.
PAUSES_MS = {"pause before the copy over": 120.0, "poll pause over": 50.0}
LAST_STEP = "page call handed to the web view"


class Bench:
    """One build under test: its desk, its step log and its figures."""

    def __init__(self, name, options, log_path):
        self.name, self.options, self.log_path = name, options, log_path
        self.overheads, self.steps, self.seen = [], [], 0
        self.desk = None

    def steps_since(self, released):
        """The steps noted since the last call, as (label, ms since the one
        before), the first against the release; repeated steps numbered."""
        with open(self.log_path) as file:
            file.seek(self.seen)
            text = file.read()
        if LAST_STEP not in text:
            return None
        self.seen += len(text.encode())
        notes = sorted((float(at), name) for name, at in (line.split("\t") for line in text.splitlines() if line))
        counts = collections.Counter()
        steps, before = [], released
        for at, name in notes:
            counts[name] += 1
            label = name if counts[name] == 1 else f"{name} #{counts[name]}"
            steps.append((label, at - before))
            before = at
        return steps

    def run_once(self, run, copy_between=False):
        d = self.desk
        text = f"benchmark selection {run}"
        if copy_between:
            d.foreground.command(f"clip-text {f'the user clipboard {run}'.encode().hex()}")
        d.select(text)
        out = d.drive_output("keys", "ctrl+alt+r")
        released = float(out.split()[1])
        call = d.wait_calls("readText", run + 1)[-1]
        if call["detail"] != text:
            raise SystemExit(f"{self.name} run {run}: the page got {call['detail']!r}, expected {text!r}")
        self.overheads.append(call["at"] - released - FIXED_WAIT_MS)
        # A build that knows the variable made the file at start.
        if os.path.exists(self.log_path):
            steps = wait_until(lambda: self.steps_since(released), 5, "the last step in the step log")
            last_at = released + sum(ms for _, ms in steps)
            steps.append(("readText ran in the page", call["at"] - last_at))
            self.steps.append(steps)
        # Let the action finish its restore and the window settle.
        wait_until(lambda: d.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")

    def report(self):
        values = sorted(self.overheads)
        median = statistics.median(values)
        p90 = values[int(len(values) * 0.9) - 1]
        spread = statistics.quantiles(values, n=4) if len(values) > 1 else [median, median, median]
        print(f"{self.name}: hotkey release -> readText minus {FIXED_WAIT_MS:.0f} ms, {len(values)} runs:")
        print(f"  median {median:.2f} ms, quartiles {spread[0]:.2f}-{spread[2]:.2f} ms, p90 {p90:.2f} ms, "
              f"min {values[0]:.2f} ms, max {values[-1]:.2f} ms")
        print(f"  goal: median <= {GOAL_MS:.0f} ms ({'met' if median <= GOAL_MS else 'missed'})")
        if not self.steps:
            print("  (this build notes no steps)")
            return
        order, by_label = [], collections.defaultdict(list)
        for steps in self.steps:
            for label, ms in steps:
                if label not in by_label:
                    order.append(label)
                by_label[label].append(ms)
        print(f"  per step, ms since the step before (median, quartiles; runs that had it):")
        for label in order:
            values = sorted(by_label[label])
            base = label.split(" #")[0]
            pause = PAUSES_MS.get(base, 0.0)
            q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
            extra = f"  (of it {pause:.0f} ms required pause)" if pause else ""
            print(f"    {label:36s} {statistics.median(values):8.3f}  {q[0]:8.3f}-{q[2]:8.3f}  "
                  f"{len(values):3d}{extra}")


def bench_options(build, port):
    return harness_options(argparse.Namespace(build=build, port=port))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--port", type=int, default=47101)
    parser.add_argument("--against", help="a second build folder, measured in turn with the first")
    parser.add_argument("--against-port", type=int, help="the port the second build loads its page from")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--copy-between", action="store_true",
                        help="another program takes the clipboard before every run")
    parser.add_argument("--no-steps", action="store_true",
                        help="do not ask the program to note its steps (totals only, without the notes' own cost)")
    arguments = parser.parse_args()
    if arguments.against and not arguments.against_port:
        parser.error("--against needs --against-port")

    with tempfile.TemporaryDirectory(prefix="quorvel-stages-") as folder, contextlib.ExitStack() as stack:
        benches = [Bench(arguments.build, bench_options(arguments.build, arguments.port),
                         os.path.join(folder, "build.log"))]
        if arguments.against:
            benches.append(Bench(arguments.against, bench_options(arguments.against, arguments.against_port),
                                 os.path.join(folder, "against.log")))
        for bench in benches:
            env = {} if arguments.no_steps else {"QUORVEL_STAGE_LOG": bench.log_path}
            bench.desk = stack.enter_context(reading_e2e.desk(bench.options, env=env))
            bench.desk.foreground.command(f"clip-text {'the user clipboard'.encode().hex()}")
        for run in range(arguments.runs):
            # Turns alternate which build goes first.
            for bench in benches if run % 2 == 0 else reversed(benches):
                bench.run_once(run, arguments.copy_between)
    for bench in benches:
        bench.report()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
