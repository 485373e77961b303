#!/usr/bin/env python3
"""The test suite's last step: nothing it started still runs, and it left no
file outside the build folders and the system's temporary folder.

  check_leftovers.py --mark <mark> --source <checkout> --home <suite home>
                     [--allow <folder>]... [--grace <seconds>]

Processes: every process whose environment carries QUORVEL_SUITE_MARK=<mark>
(the suite's runner exports it, and whatever the suite starts inherits it),
other than this one and its ancestors. Other people's processes on the
machine never carry this run's mark. A process that is still ending when the
check starts gets --grace seconds (default 10) to go.

Files: the checkout holds nothing that git does not know outside the allowed
folders (given relative to the checkout), and the home the suite ran with
(a fresh folder of its own, so that the caller's home is never written and
anything written to it is seen here) is empty.

Prints what it found, ends the processes it found (so that a failed run
leaves nothing running either), and exits 1 if anything was left; 0
otherwise.
"""

import argparse
import os
import signal
import subprocess
import sys
import time


def marked_processes(mark, spared):
    wanted = f"QUORVEL_SUITE_MARK={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in spared:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as file:
                variables = file.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile, or a kernel thread
        if wanted in variables:
            found.append((int(entry), command or "?"))
    return found


def ancestors():
    """This process and every process above it (they carry the mark too)."""
    chain, pid = set(), os.getpid()
    while pid > 0 and pid not in chain:
        chain.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as file:
                # The command may hold spaces and parentheses: the fields
                # after the last ")" are the state and the parent.
                pid = int(file.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            break
    return chain


def end(running):
    """What is left is ended all the same, so a failed run leaves nothing
    behind either: SIGTERM, and SIGKILL for what outlives it by 5 s."""
    for signal_number, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 0.0)):
        alive = []
        for pid, _ in running:
            try:
                os.kill(pid, signal_number)
                alive.append(pid)
            except (ProcessLookupError, PermissionError):
                pass
        deadline = time.monotonic() + wait
        while alive and time.monotonic() < deadline:
            time.sleep(0.1)
            alive = [pid for pid in alive if os.path.exists(f"/proc/{pid}")]
        running = [(pid, command) for pid, command in running if pid in alive]


def unknown_files(source, allowed):
    result = subprocess.run(["git", "-C", source, "status", "--porcelain", "--ignored", "--untracked-files=all", "-z"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return [f"(git status failed: {result.stderr.strip()})"]
    left = []
    for record in result.stdout.split("\0"):
        if not record.startswith(("?? ", "!! ")):
            continue  # changes to tracked files are the developer's own
        path = record[3:]
        if not any(path == folder or path.startswith(folder.rstrip("/") + "/") for folder in allowed):
            left.append(path)
    return left


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--mark", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--grace", type=float, default=10.0)
    options = parser.parse_args()

    spared = ancestors()
    deadline = time.monotonic() + options.grace
    running = marked_processes(options.mark, spared)
    while running and time.monotonic() < deadline:
        time.sleep(0.2)
        running = marked_processes(options.mark, spared)

    files = unknown_files(options.source, options.allow)
    in_home = []
    for root, dirs, names in os.walk(options.home):
        in_home += [os.path.join(root, name) for name in dirs + names]

    for pid, command in running:
        print(f"left running: {pid} {command}")
    end(running)
    for path in files:
        print(f"left in the checkout: {path}")
    for path in sorted(in_home):
        print(f"left in the suite's home: {path}")
    if running or files or in_home:
        print(f"Leftovers: {len(running)} process(es), {len(files) + len(in_home)} file(s)")
        return 1
    print("Leftovers: none (no process of the suite still runs, no file outside the build and temporary folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
