"""GNOME's compositor of a test's own, started as tests/support/headless_mutter.cpp
does it: `mutter --headless --wayland` with one virtual monitor, on a session
bus of its own, in a 0700 runtime folder that is also its HOME (settings kept
in memory). mutter runs a command of ours once it is up, which writes the
environment mutter gives clients and then reads a named pipe we hold open:
closing it ends the command, and mutter with it."""

import os
import shutil
import signal
import subprocess
import tempfile
import time


def _answers(path):
    import socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(path)
        return True
    except OSError:
        return False


class HeadlessMutter:
    PROGRAMS = ("mutter", "Xwayland", "dbus-daemon")

    @staticmethod
    def missing_programs():
        return [name for name in HeadlessMutter.PROGRAMS if shutil.which(name) is None]

    def __init__(self, timeout=60):
        self.timeout = timeout

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-mutter-")
        os.chmod(self.folder, 0o700)
        self.bus = "unix:path=" + os.path.join(self.folder, "bus")
        self.bus_process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nosyslog", f"--address={self.bus}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.process = None
        self.keep_alive = None
        try:
            self._wait(lambda: _answers(os.path.join(self.folder, "bus")), "the session bus")
            recorded = os.path.join(self.folder, "client-environment")
            fifo = os.path.join(self.folder, "keep-alive")
            os.mkfifo(fifo, 0o600)
            environment = {k: v for k, v in os.environ.items()
                           if k not in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY")}
            environment.update(XDG_RUNTIME_DIR=self.folder, HOME=self.folder,
                               XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                               XDG_CACHE_HOME=os.path.join(self.folder, "cache"),
                               XDG_DATA_HOME=os.path.join(self.folder, "data"),
                               DBUS_SESSION_BUS_ADDRESS=self.bus, GSETTINGS_BACKEND="memory")
            record = f"env > '{recorded}.new' && mv '{recorded}.new' '{recorded}' && exec cat '{fifo}' >/dev/null"
            self.log_path = os.path.join(self.folder, "mutter.log")
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen(
                    ["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720", "--", "sh", "-c", record],
                    env=environment, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

            def ready():
                if self.keep_alive is None:
                    try:
                        self.keep_alive = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:
                        return False
                if not os.path.exists(recorded):
                    return False
                values = dict(line.rstrip("\n").split("=", 1) for line in open(recorded) if "=" in line)
                wayland = values.get("WAYLAND_DISPLAY", "")
                if wayland and not wayland.startswith("/"):
                    wayland = os.path.join(self.folder, wayland)
                x_display = values.get("DISPLAY", "")
                x_socket = "/tmp/.X11-unix/X" + x_display[1:].split(".")[0] if x_display.startswith(":") else ""
                if not (wayland and _answers(wayland) and x_socket and _answers(x_socket)):
                    return False
                self.wayland_display, self.x_display = wayland, x_display
                self.x_authority = values.get("XAUTHORITY", "")
                return True

            self._wait(ready, "mutter")
        except RuntimeError:
            self.__exit__()
            raise
        return self

    def _wait(self, done, what):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self.process is not None and self.process.poll() is not None:
                break
            if done():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} not ready within {self.timeout} s: {self.log()[-3000:]}")

    def __exit__(self, *exc):
        if self.keep_alive is not None:
            os.close(self.keep_alive)
            self.keep_alive = None
        for process in (self.process, self.bus_process):
            if process is None or process.poll() is not None:
                continue
            try:
                process.wait(10 if process is self.process else 0.1)
            except subprocess.TimeoutExpired:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self):
        return {"WAYLAND_DISPLAY": self.wayland_display, "DISPLAY": self.x_display, "XAUTHORITY": self.x_authority,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "GSETTINGS_BACKEND": "memory",
                "XDG_SESSION_TYPE": "wayland"}

    def client_environment(self):
        return dict(os.environ, XDG_RUNTIME_DIR=self.folder, HOME=self.folder, **self.environment())

    def log(self):
        try:
            with open(self.log_path, errors="replace") as text:
                return text.read()
        except (OSError, AttributeError):
            return ""
