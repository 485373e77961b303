#!/usr/bin/env python3
"""Time from starting `quorvel-read --play-pause` (what a desktop shortcut
runs) to toggle() running in the page of the copy already running: process
start, the hand-over through the instance socket, the page call. Also the
time until the started copy has ended, and, for scale, the start and end of
/bin/true.

Uses the end-to-end test build (a virtual display, the fixture page over
HTTPS on loopback). The time is stamped just before the process is spawned;
the page stamps the call with performance.timeOrigin + now(). A second series
sends the same hand-over straight into the instance socket, without starting
a process: what is left there is the running copy's own part (the page's
clock and ours agree to about a millisecond, so a figure below that may come
out negative). Prints figures only.

Usage: action_to_page.py --build build [--runs 50]
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

from soak_support import harness_options

from harness import Program, ReaderServer, VirtualDisplay, wait_until  # noqa: E402  (path set by soak_support)

GOAL_MS = 30.0
CHANNEL = "app.quorvelread.desktop-sic"
CURRENT_LAYOUT = 0x607


def summary(name, values):
    values = sorted(values)
    p90 = values[max(0, int(len(values) * 0.9) - 1)]
    return (f"  {name}: median {statistics.median(values):.2f} ms, p90 {p90:.2f} ms, "
            f"min {values[0]:.2f} ms, max {values[-1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--port", type=int, default=47101)
    arguments = parser.parse_args()
    options = harness_options(arguments)

    to_page, to_exit, true_exit, socket_only = [], [], [], []
    with VirtualDisplay() as display, ReaderServer(options.port, f"{options.pki}/server.pem",
                                                   f"{options.pki}/server.key",
                                                   f"{options.fixtures}/reader.html") as server:
        running = Program(options, display, ["--hidden"])
        try:
            running.wait_line(lambda line: line == "ready", 30)
            server.wait_loaded()
            for run in range(arguments.runs + 1):  # the first one warms the caches and is not counted
                started = time.time() * 1000
                second = subprocess.Popen([options.program, "--play-pause"], env=running.env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                status = second.wait(30)
                ended = time.time() * 1000
                if status != 0:
                    print(f"run {run}: the second copy ended with {status}", file=sys.stderr)
                    return 1
                calls = wait_until(lambda: [c for c in server.calls() if c["kind"] == "toggle"][run:], 10,
                                   f"toggle number {run + 1} in the page")
                if run == 0:
                    continue
                to_page.append(calls[0]["at"] - started)
                to_exit.append(ended - started)

                started = time.monotonic()
                subprocess.run(["/bin/true"], check=True)
                true_exit.append((time.monotonic() - started) * 1000)
            # The hand-over alone: the bytes a second copy sends, straight into
            # the running copy's socket.
            payload = b"\0".join([os.getcwd().encode(), options.program.encode(), b"--play-pause"])
            message = struct.pack("<II", CURRENT_LAYOUT, len(payload)) + payload
            path = os.path.join(running.home, "run", CHANNEL)
            for run in range(arguments.runs):
                toggles = len([c for c in server.calls() if c["kind"] == "toggle"])
                started = time.time() * 1000
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
                    connection.connect(path)
                    connection.sendall(message)
                    connection.recv(1)
                calls = wait_until(lambda: [c for c in server.calls() if c["kind"] == "toggle"][toggles:], 10,
                                   "toggle() after a hand-over through the socket")
                socket_only.append(calls[0]["at"] - started)
            if running.window() != "unmapped":
                print("the running copy showed its window for play / pause", file=sys.stderr)
        finally:
            running.close()

    median = statistics.median(to_page)
    print(f"start of `quorvel-read --play-pause` -> toggle() in the running copy's page, {len(to_page)} runs:")
    print(summary("to toggle()", to_page))
    print(summary("to the started copy's end", to_exit))
    print(summary("/bin/true, start to end", true_exit))
    print(summary("hand-over sent straight into the socket -> toggle()", socket_only))
    print(f"  goal: median <= {GOAL_MS:.0f} ms ({'met' if median <= GOAL_MS else 'missed'})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
