#!/usr/bin/env python3
"""What the end-to-end cases share: a virtual display, the loopback HTTPS
server that serves the reader page (and update files) and records every
bridge call the page receives, and the program under test."""

import argparse
import contextlib
import http.server
import json
import os
import re
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb_display import die_with_parent, start_xvfb  # noqa: E402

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


# What would lead a program to the desktop session of whoever runs the tests
# (a developer whose own copy of the program is running): a copy started by
# a test gets none of these from the caller, only what the test gives it.
SESSION_VARIABLES = ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "SWAYSOCK", "XDG_RUNTIME_DIR",
                     "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                     "XDG_STATE_HOME", "AT_SPI_BUS_ADDRESS", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                     "XAUTHORITY", "DISPLAY")


def own_session_environment(home, **more):
    """The caller's environment without its desktop session, with HOME, the
    XDG folders and a runtime folder (made, mode 0700) inside home."""
    environment = {k: v for k, v in os.environ.items() if k not in SESSION_VARIABLES}
    environment.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
                       XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")
    os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    # A desktop's session bus starts the accessibility bus on demand; a
    # test's own has nothing to start, and GTK would say so on every start.
    environment["NO_AT_BRIDGE"] = "1"
    environment.update(more)
    return environment


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A session bus of a test's own, with nothing to activate on it, so
    nothing starts on it that could outlive the test. With user, the daemon
    runs as that user (root starting a program as another user)."""

    def __init__(self, folder, user=None):
        self.folder, self.user = folder, user

    def __enter__(self):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as file:
            file.write(BUS_CONFIG.format(folder=self.folder))
        if self.user is not None:
            for path in (self.folder, config):
                os.chown(path, self.user, self.user)
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={config}"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=self.folder, preexec_fn=die_with_parent,
            **({"user": self.user, "group": self.user, "extra_groups": []} if self.user is not None else {}))
        ready = select.select([self.daemon.stdout], [], [], 30)[0]
        self.address = self.daemon.stdout.readline().strip() if ready else ""
        if not self.address.startswith("unix:"):
            self.close()
            raise Failure("dbus-daemon gave no address")
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon.stdout.close()


@contextlib.contextmanager
def private_bus():
    """The address of a private session bus, for the length of the block."""
    with tempfile.TemporaryDirectory(prefix="quorvel-bus-") as folder:
        with PrivateBus(folder) as bus:
            yield bus.address


# Copies that share a home share its bus too, as they would on a desktop.
_buses_by_home = {}


def _bus_for(home, user):
    bus, users = _buses_by_home.get(home, (None, 0))
    if bus is None:
        bus = PrivateBus(os.path.join(home, "run", "bus-folder"), user).__enter__()
    _buses_by_home[home] = (bus, users + 1)
    return bus.address


def _let_go_of_bus(home):
    bus, users = _buses_by_home[home]
    if users > 1:
        _buses_by_home[home] = (bus, users - 1)
    else:
        del _buses_by_home[home]
        bus.close()


def copy_readable_by(program, user):
    """A copy of the launcher <prefix>/bin/<name> and its program, in a
    folder of their own that the user may enter (a checkout under root's
    home, mode 0700, is not). Returns (folder, launcher)."""
    folder = tempfile.mkdtemp(prefix="quorvel-program-")
    os.chmod(folder, 0o755)
    name = os.path.basename(program)
    launcher = os.path.join(folder, "bin", name)
    behind = program_behind_launcher(launcher)
    for source, target in ((program, launcher), (program_behind_launcher(program), behind)):
        os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
        shutil.copy2(source, target)
        os.chmod(target, 0o755)
    for root, dirs, _ in os.walk(folder):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
    return folder, launcher


# A line GLib prints for a warning or a critical of its own, GTK's, GDK's,
# WebKit's or any other library's that logs through it:
# "(program:123): Gdk-CRITICAL **: ..." or "** (program:123): WARNING **: ...".
LOG_TROUBLE = re.compile(r"\b(WARNING|CRITICAL) \*\*")

# The copies of the program under test started in this case, whose
# standard error is looked at once the case has passed.
_programs_under_test = []


class Program:
    """A program started on a display with a session of its own: HOME, the
    XDG folders and a runtime folder inside its home, and a private session
    bus unless env names one. For the program under test (no program_path,
    or the launcher itself) standard error is kept and must stay free of
    warnings and criticals. With as_user (as root), a copy of the program
    runs as that user, and its home and runtime folder are that user's."""

    def __init__(self, options, display, args=(), env=None, program_path=None, home=None, as_user=None):
        self.options = options
        # Copies that share a home meet at the same instance lock.
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="quorvel-e2e-")
        self.copy_folder = None
        env = dict(env or {})
        environment = own_session_environment(self.home, DISPLAY=display.name)
        if as_user is not None:
            os.chown(self.home, as_user, as_user)
            os.chown(environment["XDG_RUNTIME_DIR"], as_user, as_user)
        self.bus_home = None
        if "DBUS_SESSION_BUS_ADDRESS" not in env:
            env["DBUS_SESSION_BUS_ADDRESS"] = _bus_for(self.home, as_user)
            self.bus_home = self.home
        environment.update(env)
        self.env = environment
        self.display = display
        path = program_path or options.program
        self.under_test = os.path.abspath(path) == os.path.abspath(options.program)
        command = [path, *args]
        if as_user is not None:
            self.copy_folder, launcher = copy_readable_by(path, as_user)
            self.program_path = launcher
            command = ["setpriv", f"--reuid={as_user}", f"--regid={as_user}", "--clear-groups", launcher, *args]
        else:
            self.program_path = path
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=environment,
                                        cwd=self.home if as_user is not None else None, preexec_fn=die_with_parent)
        self.lines = []
        self.errors = []
        self.line_ready = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # Read all along: a program that says much must never block on a full pipe.
        self.error_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.error_reader.start()
        if self.under_test:
            _programs_under_test.append(self)

    def _read(self):
        for line in self.process.stdout:
            with self.line_ready:
                self.lines.append(line.strip())
                self.line_ready.notify_all()

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip("\n"))

    def error_lines(self):
        """Standard error so far, line by line (all of it once the program
        has ended and its output is read to the end)."""
        if self.process.poll() is not None:
            self.error_reader.join(10)
        return list(self.errors)

    def log_trouble(self):
        """The warnings and criticals on standard error so far (all of them,
        once the program has ended and its output is read to the end)."""
        return [line for line in self.error_lines() if LOG_TROUBLE.search(line)]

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
        self.error_reader.join(10)
        if self.bus_home is not None:
            _let_go_of_bus(self.bus_home)
            self.bus_home = None
        if self.copy_folder is not None:
            shutil.rmtree(self.copy_folder, ignore_errors=True)
            self.copy_folder = None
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
        for program in _programs_under_test:
            trouble = program.log_trouble()
            check(not trouble, "the program logged warnings or criticals:\n" + "\n".join(trouble))
    except Failure as failure:
        print(f"FAILED {options.case}: {failure}", file=sys.stderr)
        return 1
    print(f"passed {options.case}")
    return 0
