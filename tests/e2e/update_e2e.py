#!/usr/bin/env python3
"""End-to-end cases for updates: a copy of the test build checks a loopback
HTTPS endpoint, downloads a package signed at test time with minisign,
verifies it, replaces itself and comes back with its arguments."""

import http.server
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from harness import Drip, check, program_behind_launcher, run_case, session, wait_until

UPDATING = "Updating Quorvel Read to version 0.2.0\u2026"
UP_TO_DATE = "Quorvel Read is up to date."
CHECK_FAILED = "Couldn't check for updates. Check your internet connection."
INSTALL_FAILED = "The update couldn't be installed. Try again later."


class Release:
    """A copy of the program to update, and a signed package for 0.2.0."""

    def __init__(self, options, tamper=False):
        self.folder = tempfile.mkdtemp(prefix="quorvel-update-")
        # The program on its own, as a copy that updates itself runs.
        built = program_behind_launcher(options.program)
        self.program = os.path.join(self.folder, "quorvel-read")
        shutil.copy2(built, self.program)
        os.chmod(self.program, 0o755)
        with open(built, "rb") as file:
            # Still a working program: an ELF file ignores bytes past its end.
            self.package = file.read() + b"\0new release 0.2.0\0"
        package_path = os.path.join(self.folder, "quorvel-read-0.2.0")
        with open(package_path, "wb") as file:
            file.write(self.package)
        url = f"https://127.0.0.1:{options.port}/package"
        subprocess.run([sys.executable, options.release_tool, "--package", package_path, "--version", "v0.2.0",
                        "--secret-key", f"{options.pki}/minisign.key", "--url", url,
                        "--out", os.path.join(self.folder, "release")], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.folder, "release", "latest.json"), "rb") as file:
            self.manifest = file.read()
        if tamper:
            changed = bytearray(self.package)
            changed[len(changed) // 2] ^= 0x01
            self.package = bytes(changed)
        self.original = open(self.program, "rb").read()
        self.manifests_served = 0
        self.lock = threading.Lock()

    def routes(self, offer_once):
        def manifest(server):
            # Answered once the reader page is up, so the updating notice
            # finds the bridge (sent earlier, it would be lost, as designed).
            wait_until(lambda: server.of_kind("loaded"), 30, "the reader page before the manifest")
            with self.lock:
                self.manifests_served += 1
                if offer_once and self.manifests_served > 1:
                    return 204, "application/json", b""
            return 200, "application/json", self.manifest
        return {"/latest.json": manifest, "/package": (200, "application/octet-stream", self.package)}

    def installed(self):
        return open(self.program, "rb").read()

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def case_update_installs_and_restarts(options):
    release = Release(options)
    try:
        with session(options, ["--hidden"], routes=release.routes(offer_once=True),
                     program_path=release.program) as (program, server):
            pid = program.process.pid
            wait_until(lambda: server.notices(), 30, "the updating notice")
            check(server.notices() == [UPDATING], f"notices: {server.notices()}")
            # The program starts again from the new file, with its arguments.
            program.wait_line(lambda line: line == "ready", 60)
            check(release.installed() == release.package, "the executable was not replaced by the package")
            check(program.process.pid == pid and program.process.poll() is None, "the program did not come back")
            server.wait_loaded(2)
            check(program.window() == "unmapped", "the window came forward (or --hidden was lost)")
            leftovers = [n for n in os.listdir(release.folder) if n.startswith(".")]
            check(not leftovers, f"temporary files left beside the program: {leftovers}")
    finally:
        release.close()


def case_tampered_package_is_not_installed(options):
    release = Release(options, tamper=True)
    try:
        with session(options, ["--hidden"], routes=release.routes(offer_once=False),
                     program_path=release.program) as (program, server):
            # At start: the updating notice is the last word.
            wait_until(lambda: "/package" in server.requests, 30, "the package download")
            time.sleep(1.5)
            check(server.notices() == [UPDATING], f"automatic check said: {server.notices()}")
            # From the tray: the install-failed notice follows; the window stays put.
            program.command("check-updates")
            wait_until(lambda: len(server.notices()) >= 3, 30, "the user-initiated check's notices")
            time.sleep(0.5)
            check(server.notices() == [UPDATING, UPDATING, INSTALL_FAILED], f"notices: {server.notices()}")
            check(program.window() == "unmapped", "a failed install brought the window forward")
            check(release.installed() == release.original, "a package that does not verify was installed")
            check(len(server.of_kind("loaded")) == 1, "the program restarted")
    finally:
        release.close()


def case_nothing_to_install(options):
    same = b'{"version":"0.1.1","url":"https://127.0.0.1/p","signature":"c2ln"}'
    table = [
        ("offers the running version", (200, "application/json", same), UP_TO_DATE),
        ("answers 204", (204, "application/json", b""), UP_TO_DATE),
        ("drops the connection", (0, "", b""), CHECK_FAILED),
        ("answers 500", (500, "text/plain", b"down"), CHECK_FAILED),
    ]
    for name, answer, user_notice in table:
        with session(options, ["--hidden"], routes={"/latest.json": answer}) as (program, server):
            server.wait_loaded()
            wait_until(lambda: "/latest.json" in server.requests, 30, f"the automatic check ({name})")
            time.sleep(1.0)
            check(server.notices() == [], f"endpoint {name}: the automatic check said {server.notices()}")
            check(program.window() == "unmapped", f"endpoint {name}: the automatic check showed the window")
            program.command("check-updates")
            wait_until(lambda: server.notices(), 30, f"the user-initiated check ({name})")
            check(server.notices() == [user_notice], f"endpoint {name}: notices {server.notices()}")
            check(server.calls()[-1]["visibility"] == "hidden", f"endpoint {name}: the window came before the notice")
            wait_until(lambda: program.window() == "mapped", 10, f"the window after the notice ({name})")


class PlainServer:
    """Plain-http loopback server that offers 0.2.0 and counts what it is asked."""

    def __init__(self, manifest):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(manifest)))
                self.end_headers()
                self.wfile.write(manifest)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def case_endpoint_that_misbehaves(options):
    """A server that drips its answer a byte at a time is given up at the
    request's time limit (10 s in the test build), and a manifest redirected
    to plain http is never fetched: the check fails as a check without
    network does, and a package that drips fails as an install."""
    package_url = f"https://127.0.0.1:{options.port}/package"
    offer = ('{"version":"0.2.0","url":"%s","signature":"c2ln"}' % package_url).encode()

    def offer_when_loaded(server):
        # After the page is up, so the automatic check's notice finds the bridge.
        wait_until(lambda: server.of_kind("loaded"), 30, "the reader page before the manifest")
        return 200, "application/json", offer

    with PlainServer(offer) as plain:
        table = [
            ("redirects the manifest to plain http",
             {"/latest.json": (302, "", f"http://127.0.0.1:{plain.port}/latest.json".encode())},
             [], [CHECK_FAILED]),
            ("drips the manifest", {"/latest.json": (200, "application/json", Drip(offer, 0.5))}, [], [CHECK_FAILED]),
            ("drips the package",
             {"/latest.json": offer_when_loaded,
              "/package": (200, "application/octet-stream", Drip(b"MZ" + b"p" * 200, 0.5))},
             [UPDATING], [UPDATING, INSTALL_FAILED]),
        ]
        for name, routes, automatic, user in table:
            with session(options, ["--hidden"], routes=routes) as (program, server):
                server.wait_loaded()
                wait_until(lambda: "/latest.json" in server.requests, 30, f"the automatic check ({name})")
                if automatic:
                    wait_until(lambda: server.notices(), 30, f"the automatic check's notice ({name})")
                check(server.notices() == automatic, f"endpoint {name}: the automatic check said {server.notices()}")
                program.command("check-updates")
                # Within the 10 s limit and the fetch process's start, not the
                # half minute and more the drips would take to finish.
                wait_until(lambda: len(server.notices()) >= len(automatic) + len(user), 30,
                           f"the user-initiated check ({name})")
                time.sleep(0.5)
                check(server.notices() == automatic + user, f"endpoint {name}: notices {server.notices()}")
            check(plain.requests == [], f"endpoint {name}: plain http was asked for {plain.requests}")


if __name__ == "__main__":
    sys.exit(run_case(globals(), extra_arguments=["--release-tool"]))
