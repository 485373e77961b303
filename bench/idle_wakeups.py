#!/usr/bin/env python3
"""Wake-ups of the test build while it sits idle, hidden or shown, per thread.

Starts the program --hidden (or, with --shown, with its window open) on a
virtual display with the fixture page, lets it settle, then counts for --seconds how often every thread of ours and of
WebKit's child processes was scheduled: the voluntary (and involuntary)
context-switch counters in /proc/<pid>/task/*/status, read at both ends with
no tracer attached. Then, when strace is installed, it traces our process
(-f, every thread) for --strace-seconds more and tells which system calls
returned in each thread and how many ended in a timeout: those are timer
wake-ups, the ones that should not happen while idle.

Our threads carry no name of their own, so they show the process's name: the
main thread (its GLib main loop also runs GTK's and WebKit's sources), the
control channel, the screenshot encoder's crew and reading workers. A few
threads of JavaScriptCore and Mesa are unnamed too; gdb -p tells them apart.
Threads with other names belong to GLib, GTK, WebKit and the like; WebKit's
web and network processes are listed on their own. Prints the table only;
the exit status is 0 unless nothing could be measured.

Usage: idle_wakeups.py [--build build-soak] [--port 47121] [--seconds 600] [--settle 15]
                       [--strace-seconds 60] [--shown]
"""

import argparse
import collections
import os
import re
import subprocess
import tempfile
import time

import soak_support
from soak_support import add_build_arguments, harness_options

from harness import session  # noqa: E402

def switches(pid):
    """(pid, tid) -> (name, voluntary, involuntary) for every thread."""
    counts = {}
    for tid, name in soak_support.threads(pid).items():
        voluntary = soak_support.status_field(pid, "voluntary_ctxt_switches", tid)
        involuntary = soak_support.status_field(pid, "nonvoluntary_ctxt_switches", tid)
        if voluntary is not None:
            counts[(pid, tid)] = (name, int(voluntary), int(involuntary or 0))
    return counts


def owner_class(ours, pid, tid, name, our_name):
    if pid != ours:
        return f"WebKit {soak_support.comm(pid)}"
    if tid == ours:
        return "main loop"
    # Ours are unnamed, and so are a few of JavaScriptCore's and Mesa's.
    return "unnamed: ours or libs" if name == our_name else "named: GLib/GTK/libs"


LINE = re.compile(r"^(?P<tid>\d+)\s+(?:(?P<name>\w+)\(|<\.\.\. (?P<resumed>\w+) resumed>)(?P<rest>.*)$")
TIMEOUT_SYSCALLS = {"nanosleep", "clock_nanosleep"}


def parse_strace(path):
    """tid -> Counter of "syscall" and "syscall:timeout" completions, and the
    timeouts the poll calls asked for."""
    per_thread = collections.defaultdict(collections.Counter)
    poll_timeouts = collections.defaultdict(collections.Counter)
    with open(path, errors="replace") as file:
        for line in file:
            match = LINE.match(line.strip())
            if not match or "<unfinished ...>" in line:
                continue
            tid = int(match["tid"])
            syscall = match["name"] or match["resumed"]
            rest = match["rest"]
            result = rest.rsplit(" = ", 1)[-1] if " = " in rest else ""
            timed_out = ("Timeout" in result or "ETIMEDOUT" in result or syscall in TIMEOUT_SYSCALLS)
            per_thread[tid][syscall + (":timeout" if timed_out else "")] += 1
            if match["name"] in ("poll", "ppoll") and timed_out:
                argument = re.search(r"\], \d+, (\{[^}]*\}|-?\d+)", rest)
                if argument:
                    poll_timeouts[tid][argument.group(1)] += 1
    return per_thread, poll_timeouts


def main():
    parser = argparse.ArgumentParser()
    add_build_arguments(parser)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--shown", action="store_true", help="with the window shown instead of hidden")
    parser.add_argument("--settle", type=float, default=15)
    parser.add_argument("--strace-seconds", type=float, default=60, help="0 leaves strace out")
    arguments = parser.parse_args()
    options = harness_options(arguments)

    with session(options, [] if arguments.shown else ["--hidden"]) as (program, server):
        server.wait_loaded()
        ours = program.process.pid
        our_name = soak_support.comm(ours)
        time.sleep(arguments.settle)

        processes = [ours, *soak_support.children(ours)]
        before = {}
        for pid in processes:
            before.update(switches(pid))
        time.sleep(arguments.seconds)
        after = {}
        for pid in processes:
            after.update(switches(pid))

        traced = None
        if arguments.strace_seconds > 0:
            if soak_support.ensure_tool("strace", "strace"):
                with tempfile.NamedTemporaryFile(prefix="idle-strace-", suffix=".txt", delete=False) as out:
                    trace_path = out.name
                tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace_path, "-p", str(ours)],
                                          stderr=subprocess.PIPE, text=True)
                time.sleep(arguments.strace_seconds)
                tracer.terminate()  # detaches
                tracer.wait(10)
                traced = parse_strace(trace_path)
                names_now = soak_support.threads(ours)
                os.unlink(trace_path)
            else:
                print("strace is not installed (Debian package strace); leaving the syscall view out")
        alive = program.process.poll() is None

    minutes = arguments.seconds / 60
    print(f"idle and {'shown' if arguments.shown else 'hidden'} for {arguments.seconds:.0f} s after {arguments.settle:.0f} s settling; "
          f"context switches per thread (vol = the thread slept and was woken, invol = preempted)")
    rows = []
    totals = collections.Counter()
    for key in sorted(set(before) | set(after)):
        pid, tid = key
        name = (after.get(key) or before.get(key))[0]
        group = owner_class(ours, pid, tid, name, our_name)
        if key in before and key in after:
            voluntary = after[key][1] - before[key][1]
            involuntary = after[key][2] - before[key][2]
            note = ""
        elif key in after:
            voluntary, involuntary, note = after[key][1], after[key][2], "started during the count"
        else:
            voluntary, involuntary, note = 0, 0, "ended during the count"
        totals[group] += voluntary
        rows.append((group, pid, tid, name, voluntary, involuntary, note))
    print(f"{'group':<28} {'pid':>7} {'tid':>7} {'thread':<18} {'vol':>7} {'vol/min':>8} {'invol':>6}")
    for group, pid, tid, name, voluntary, involuntary, note in sorted(rows, key=lambda r: (r[0], -r[4], r[2])):
        print(f"{group:<28} {pid:>7} {tid:>7} {name:<18} {voluntary:>7} {voluntary / minutes:>8.1f} "
              f"{involuntary:>6} {note}")
    print("voluntary wake-ups per group: " + ", ".join(f"{g} {n} ({n / minutes:.1f}/min)"
                                                        for g, n in sorted(totals.items())))
    ours_awake = [r for r in rows if r[0].startswith("unnamed") and r[4] > 0]
    print("unnamed threads (ours among them) that woke: " +
          (", ".join(f"{r[3]}[{r[2]}] {r[4]}×" for r in ours_awake) if ours_awake else "none"))

    if traced is not None:
        per_thread, poll_timeouts = traced
        print(f"\nsystem calls returning in our process over {arguments.strace_seconds:.0f} s under strace -f "
              "(':timeout' = ended by its timeout: a timer wake-up)")
        for tid in sorted(per_thread):
            name = names_now.get(tid, "?")
            group = owner_class(ours, ours, tid, name, our_name)
            calls = ", ".join(f"{call} {count}" for call, count in per_thread[tid].most_common())
            print(f"  {group:<22} {tid:>7} {name:<18} {calls}")
            if poll_timeouts.get(tid):
                asked = ", ".join(f"{t} ms×{c}" for t, c in poll_timeouts[tid].most_common(6))
                print(f"  {'':<22} {'':>7} {'':<18} poll timeouts asked for: {asked}")
        timer_ours = {tid: sum(c for call, c in counter.items() if call.endswith(":timeout"))
                      for tid, counter in per_thread.items()
                      if owner_class(ours, ours, tid, names_now.get(tid, "?"), our_name) != "named: GLib/GTK/libs"}
        print("timer wake-ups in the main loop and unnamed threads: " +
              (", ".join(f"{names_now.get(t, '?')}[{t}]{' (main loop)' if t == ours else ''} {n}"
                         for t, n in timer_ours.items() if n) or "none"))
    if not alive:
        print("the program ended during the count")
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
