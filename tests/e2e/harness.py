#!/usr/bin/env python3
"""What the end-to-end cases share: a virtual display, the loopback HTTPS
server that serves the reader page (and update files) and records every
bridge call the page receives, and the program under test."""

import argparse
import contextlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb_display import start_xvfb  # noqa: E402

TITLE = "Quorvel Read"


def program_behind_launcher(launcher):
    """The program that the launcher <prefix>/bin/<name> starts:
    <prefix>/libexec/<name>/<name>."""
    name = os.path.basename(launcher)
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(launcher))), "libexec", name, name)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


class VirtualDisplay:
    def __init__(self, size="1280x1024"):
        self.size = size

    def __enter__(self):
        try:
            self.process, self.name = start_xvfb(self.size)
        except RuntimeError as error:
            raise Failure(str(error)) from None
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(5)


class Drip:
    """A response body sent one byte at a time, `pause` seconds apart: a
    server that is never silent for long, yet never done."""

    def __init__(self, data, pause):
        self.data = data
        self.pause = pause

    def __len__(self):
        return len(self.data)

    def send(self, out):
        try:
            for i in range(len(self.data)):
                out.write(self.data[i:i + 1])
                out.flush()
                time.sleep(self.pause)
        except OSError:
            pass  # the client gave up


class ReaderServer:
    """HTTPS server for the fixture pages; collects what the page reports."""

    def __init__(self, port, certificate, key, page):
        self.records = []
        self.requests = []
        # path -> (status, content type, body), or a function of the server
        # returning one; a Drip body goes out a byte at a time;
        # status 0 drops the connection unanswered; a 3xx status redirects
        # to the body's address
        self.routes = {}
        self.lock = threading.Lock()
        self.page = page
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.lock:
                    server.requests.append(self.path)
                    route = server.routes.get(self.path)
                if route is not None:
                    status, content_type, body = route(server) if callable(route) else route
                    if status == 0:  # drop the connection without an answer
                        self.close_connection = True
                        return
                    if 300 <= status < 400:
                        self.send_response(status)
                        self.send_header("Location", body.decode("utf-8"))
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(status)
                    if status != 204:
                        self.send_header("Content-Type", content_type)
                        self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    if isinstance(body, Drip):
                        body.send(self.wfile)
                    elif status != 204:
                        self.wfile.write(body)
                    return
                body = open(server.page, "rb").read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                try:
                    record = json.loads(self.rfile.read(length).decode("utf-8"))
                except ValueError:
                    return  # a page cut off as its program ended
                record["arrived"] = time.monotonic()
                with server.lock:
                    server.records.append(record)
                self.send_response(204)
                self.end_headers()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def of_kind(self, *kinds):
        with self.lock:
            # Each page load numbers its reports from 0; keep arrival order
            # between loads and sequence order within one.
            return [r for r in self.records if r["kind"] in kinds]

    def notices(self):
        return [c["detail"] for c in self.calls() if c["kind"] == "notify"]

    def calls(self):
        calls = self.of_kind("toggle", "stop", "readText", "readImage", "notify")
        return sorted(calls, key=lambda r: r["seq"])

    def wait_loaded(self, count=1, timeout=30):
        return wait_until(lambda: len(self.of_kind("loaded")) >= count and self.of_kind("loaded"), timeout,
                          f"the reader page to load {count} time(s)")


class Program:
    def __init__(self, options, display, args=(), env=None, program_path=None, home=None):
        self.options = options
        # Copies that share a home meet at the same instance lock.
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="quorvel-e2e-")
        environment = dict(os.environ, DISPLAY=display.name, HOME=self.home,
                           XDG_CONFIG_HOME=f"{self.home}/config", XDG_DATA_HOME=f"{self.home}/data",
                           XDG_CACHE_HOME=f"{self.home}/cache", XDG_RUNTIME_DIR=f"{self.home}/run")
        os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        environment.pop("WAYLAND_DISPLAY", None)
        environment.update(env or {})
        self.env = environment
        self.display = display
        self.process = subprocess.Popen([program_path or options.program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=environment)
        self.lines = []
        self.line_ready = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.line_ready:
                self.lines.append(line.strip())
                self.line_ready.notify_all()

    def wait_line(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        with self.line_ready:
            while True:
                for index, line in enumerate(self.lines):
                    if predicate(line):
                        del self.lines[: index + 1]
                        return line
                remaining = deadline - time.monotonic()
                check(remaining > 0, f"timed out waiting for the program to answer; it said {self.lines}")
                check(self.process.poll() is None, f"the program ended with {self.process.returncode}")
                self.line_ready.wait(remaining)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        verb = text.split()[0]
        return self.wait_line(lambda line: line == f"ok {verb}" or line.startswith(verb + " "))

    def state(self):
        answer = self.command("state")
        if not answer.startswith("state "):
            answer = self.wait_line(lambda line: line.startswith("state "))
        return dict(part.split("=") for part in answer.split()[1:])

    def window(self):
        return subprocess.run([self.options.probe, "state", TITLE], env=self.env, capture_output=True,
                              text=True).stdout.strip()

    def probe(self, *args):
        result = subprocess.run([self.options.probe, *args, TITLE], env=self.env, capture_output=True, text=True)
        check(result.returncode == 0, f"x11_probe {args} failed: {result.stderr}")
        return result.stdout.strip()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)


@contextlib.contextmanager
def session(options, args=(), page="reader.html", routes=None, program_path=None):
    with VirtualDisplay() as display:
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/{page}")
        server.routes.update(routes or {})
        with server:
            program = Program(options, display, args, program_path=program_path)
            try:
                program.wait_line(lambda line: line == "ready", 30)
                yield program, server
            finally:
                program.close()




def run_case(namespace, extra_arguments=()):
    """Runs the case named on the command line from the given module globals."""
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--fixtures", required=True)
    for argument in extra_arguments:
        parser.add_argument(argument)
    options = parser.parse_args()
    case = namespace.get("case_" + options.case)
    if case is None:
        print(f"unknown case {options.case}", file=sys.stderr)
        return 2
    try:
        case(options)
    except Failure as failure:
        print(f"FAILED {options.case}: {failure}", file=sys.stderr)
        return 1
    print(f"passed {options.case}")
    return 0
