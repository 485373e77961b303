#!/usr/bin/env python3
"""Start-up time of our program next to WebKit's MiniBrowser on the same local page.

Measures, for each program, the time from just before the process is spawned
until the page reports (after two animation frames, so the window is mapped and
has painted the page) back to a tiny server run here. The time to the first
GET of "/" is recorded as well. Prints figures only: a missed goal is not an
error; the exit status is non-zero only when nothing could be measured.

Usage: startup_vs_minibrowser.py --program build/bin/quorvel-read-demo --port 47100 [--runs N]
"""

import argparse
import http.server
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
FIRST_DISPLAY = 150  # Low numbers are left to desktops and other test runs.
KILL_GRACE_S = 3.0
GOAL_RATIO = 1.0

# Two requestAnimationFrame callbacks after `load`: the second runs only once a
# frame holding the page was produced, which needs a mapped, visible window.
PAGE = b"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Start-up benchmark</title>
<style>body{font:16px system-ui,sans-serif;margin:24px}</style></head>
<body><h1>Start-up benchmark</h1><p>This page reports when it has been painted.</p>
<script>
addEventListener("load", function () {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      var url = "/loaded?t=" + Math.round(performance.now());
      fetch(url, {cache: "no-store"}).catch(function () { new Image().src = url; });
    });
  });
});
</script></body></html>
"""


class Run:
    """What the server saw during one process's lifetime."""

    def __init__(self):
        self.lock = threading.Lock()
        self.first_get = None
        self.loaded = None
        self.loaded_event = threading.Event()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        super().__init__(("127.0.0.1", port), Handler)
        self.current = Run()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        now = time.perf_counter()
        path = self.path.split("?", 1)[0]
        run = self.server.current
        if path == "/":
            with run.lock:
                if run.first_get is None:
                    run.first_get = now
            self._reply(200, "text/html; charset=utf-8", PAGE)
        elif path == "/loaded":
            with run.lock:
                if run.loaded is None:
                    run.loaded = now
            run.loaded_event.set()
            self._reply(204, None, b"")
        else:
            self._reply(404, "text/plain", b"not found\n")

    do_POST = do_GET  # sendBeacon-style reports arrive as POST

    def _reply(self, status, content_type, body):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def log_message(self, *args):
        pass  # stray requests (e.g. a TLS probe to this port) must not clutter the table


def display_in_use(number):
    return Path(f"/tmp/.X11-unix/X{number}").exists() or Path(f"/tmp/.X{number}-lock").exists()


def start_xvfb():
    """Starts Xvfb on the first free display from FIRST_DISPLAY; returns (process, ":n")."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None, "DISPLAY is not set and Xvfb is not installed"
    number = FIRST_DISPLAY
    for _ in range(20):
        while display_in_use(number):
            number += 1
        proc = subprocess.Popen(
            [xvfb, f":{number}", "-screen", "0", "1280x1024x24", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            if Path(f"/tmp/.X11-unix/X{number}").exists():
                return proc, f":{number}"
            time.sleep(0.05)
        # Lost a race for this number, or the server is stuck: try the next one.
        stop_process(proc)
        number += 1
    return None, "could not start Xvfb"


def stop_process(proc):
    """SIGTERM, then SIGKILL after a grace period; always reaps the process."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=KILL_GRACE_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tail(path, lines=5):
    try:
        text = Path(path).read_text(errors="replace").strip().splitlines()
    except OSError:
        return ""
    return "\n".join("      " + line for line in text[-lines:])


def measure_once(server, argv, display, timeout_s):
    """Returns (load_ms, first_get_ms or None) or (None, reason)."""
    with tempfile.TemporaryDirectory(prefix="qv-bench-") as scratch:
        env = dict(os.environ, DISPLAY=display)
        # A fresh profile each run, so no cache or stored state helps either program.
        # A runtime folder of its own too: a copy of our program running for
        # the same user would otherwise be handed the start.
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
            path = Path(scratch, sub)
            path.mkdir(mode=0o700)
            env[name] = str(path)
        env.pop("WAYLAND_DISPLAY", None)
        log_path = Path(scratch, "output.log")
        run = Run()
        server.current = run
        with open(log_path, "wb") as log:
            start = time.perf_counter()
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = start + timeout_s
            reason = None
            while not run.loaded_event.wait(0.02):
                if proc.poll() is not None:
                    reason = f"exited with status {proc.returncode} before the page loaded"
                    break
                if time.perf_counter() >= deadline:
                    reason = f"no page-loaded report within {timeout_s:g} s"
                    break
        finally:
            stop_process(proc)
        if run.loaded is None:
            output = tail(log_path)
            return None, reason + (("\n" + output) if output else "")
        first_get = None if run.first_get is None else (run.first_get - start) * 1000
        return (run.loaded - start) * 1000, first_get


def percentile(values, share):
    """Nearest rank: the smallest value that at least `share` of the values
    do not exceed."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def summary(values):
    """Median, minimum, 90th percentile and maximum, as printed."""
    if not values:
        return "-", "-", "-", "-"
    return (f"{statistics.median(values):.1f}", f"{min(values):.1f}", f"{percentile(values, 0.9):.1f}",
            f"{max(values):.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--program", required=True, help="our executable; it loads http://127.0.0.1:<port>/")
    parser.add_argument("--port", required=True, type=int, help="loopback port our executable is built with")
    parser.add_argument("--runs", type=int, default=10, help="measured runs per program (default 10)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for one start (default 30)")
    parser.add_argument("--minibrowser", default=MINIBROWSER, help="MiniBrowser executable")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    url = f"http://127.0.0.1:{args.port}/"
    programs = [("ours", [os.path.abspath(args.program)]),
                ("MiniBrowser", [args.minibrowser, url])]
    for label, argv in programs:
        if not (os.path.isfile(argv[0]) and os.access(argv[0], os.X_OK)):
            print(f"cannot measure: {label} executable not found: {argv[0]}", file=sys.stderr)
            return 2

    try:
        server = Server(args.port)
    except OSError as error:
        print(f"cannot measure: port {args.port} on 127.0.0.1 is not free: {error}", file=sys.stderr)
        return 2
    threading.Thread(target=server.serve_forever, daemon=True).start()

    xvfb = None
    display = os.environ.get("DISPLAY")
    try:
        if not display:
            xvfb, result = start_xvfb()
            if xvfb is None:
                print(f"cannot measure: {result}", file=sys.stderr)
                return 2
            display = result

        print(f"Start-up to painted page, {url}, display {display}, "
              f"{args.runs} measured run{'s' if args.runs != 1 else ''} each after one warm-up")
        results = {label: {"load": [], "first_get": []} for label, _ in programs}
        # One uncounted warm-up each, then alternate so drift and noise hit both alike.
        for index in range(args.runs + 1):
            for label, argv in programs:
                load, detail = measure_once(server, argv, display, args.timeout)
                counted = index > 0
                name = f"{label} {'warm-up' if not counted else f'run {index}'}"
                if load is None:
                    print(f"  {name}: FAILED, {detail}")
                    continue
                if counted:
                    results[label]["load"].append(load)
                    if detail is not None:
                        results[label]["first_get"].append(detail)
                first = "-" if detail is None else f"{detail:.1f}"
                print(f"  {name}: loaded {load:.1f} ms (first GET / {first} ms)")
    finally:
        server.shutdown()
        server.server_close()
        if xvfb is not None:
            stop_process(xvfb)

    print()
    print(f"{'program':<12} {'ok':>5} {'median':>9} {'min':>9} {'p90':>9} {'max':>9}   "
          f"{'first GET / median':>18} {'p90':>9} {'max':>9}")
    for label, _ in programs:
        r = results[label]
        median, low, p90, high = summary(r["load"])
        first, _, first_p90, first_max = summary(r["first_get"])
        ok = f"{len(r['load'])}/{args.runs}"
        print(f"{label:<12} {ok:>5} {median:>9} {low:>9} {p90:>9} {high:>9}   {first:>18} {first_p90:>9} {first_max:>9}")
    print("(times in ms from spawning the process)")
    for label, _ in programs:
        loads = results[label]["load"]
        if loads:
            slowest = max(loads) / statistics.median(loads)
            print(f"{label}: slowest start {slowest:.2f} x the median "
                  f"({sum(1 for v in loads if v > 1.5 * statistics.median(loads))} of {len(loads)} above 1.5 x)")

    ours, theirs = results["ours"]["load"], results["MiniBrowser"]["load"]
    if not ours or not theirs:
        print("cannot compare: a program never finished loading the page", file=sys.stderr)
        return 1
    ratio = statistics.median(ours) / statistics.median(theirs)
    verdict = "goal met" if ratio <= GOAL_RATIO else "goal missed"
    print(f"ratio of medians (ours / MiniBrowser): {ratio:.2f}  "
          f"(goal <= {GOAL_RATIO:.1f}): {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
