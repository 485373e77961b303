#!/usr/bin/env python3
"""Many update checks in a row against the loopback endpoint answering 204
(nothing newer). Each is started with the test build's check-updates
command (the user-initiated kind, which ends with an "up to date" notice to
the page, so the script knows when it finished). Prints resident memory
every 50 checks; the memory should stay steady once the first checks have
warmed up TLS and libcurl. Exits 1 only when a check did not finish or the
program ended.

Usage: soak_update_checks.py [--build build-soak] [--port 47121] [--checks 200] [--answer 204|old]
"""

import argparse
import json
import sys
import time

import soak_support
from soak_support import add_build_arguments, harness_options

from harness import Failure, session, wait_until  # noqa: E402

UP_TO_DATE = "Quorvel Read is up to date."


def main():
    parser = argparse.ArgumentParser()
    add_build_arguments(parser)
    parser.add_argument("--checks", type=int, default=200)
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--answer", choices=("204", "old"), default="204",
                        help="204 No Content, or a manifest naming an older version")
    arguments = parser.parse_args()
    options = harness_options(arguments)

    if arguments.answer == "204":
        route = (204, "application/json", b"")
    else:
        manifest = {"version": "0.0.1", "notes": "", "pub_date": "2020-01-01T00:00:00Z",
                    "url": f"https://127.0.0.1:{arguments.port}/package", "signature": ""}
        route = (200, "application/json", json.dumps(manifest).encode())

    broken = []
    samples = []
    with session(options, ["--hidden"], routes={"/latest.json": route}) as (program, server):
        server.wait_loaded()
        pid = program.process.pid
        time.sleep(2.0)  # the check at start, if any, is over
        baseline_requests = server.requests.count("/latest.json")
        baseline_notices = len(server.notices())
        print(f"start: {soak_support.memory_line(pid)}", flush=True)
        samples.append((0, soak_support.rss_kib(pid)))
        started = time.monotonic()
        done = 0
        try:
            for check_number in range(1, arguments.checks + 1):
                program.command("check-updates")
                wait_until(lambda: len(server.notices()) >= baseline_notices + check_number, 20,
                           f"check {check_number} to finish")
                done = check_number
                if check_number % arguments.every == 0:
                    samples.append((check_number, soak_support.rss_kib(pid)))
                    print(f"after {check_number} checks ({time.monotonic() - started:.1f} s): "
                          f"{soak_support.memory_line(pid)}, threads {len(soak_support.threads(pid))}", flush=True)
        except Failure as failure:
            broken.append(str(failure))
        elapsed = time.monotonic() - started
        requests = server.requests.count("/latest.json") - baseline_requests
        notices = server.notices()[baseline_notices:]
        if program.process.poll() is not None:
            broken.append(f"the program ended with {program.process.returncode}")

    print(f"{done} checks in {elapsed:.1f} s ({elapsed / max(done, 1) * 1000:.0f} ms each), "
          f"{requests} manifest requests served")
    unexpected = sorted(set(n for n in notices if n != UP_TO_DATE))
    if unexpected:
        broken.append(f"notices other than up-to-date: {unexpected}")
    if len(samples) >= 3:
        first, last = samples[1], samples[-1]
        print(f"RSS from check {first[0]} to {last[0]}: {(last[1] - first[1]) / 1024:+.2f} MiB "
              f"({(last[1] - first[1]) / max(last[0] - first[0], 1):+.1f} KiB per check)")
    for line in broken:
        print(f"BROKEN: {line}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    raise SystemExit(main())
