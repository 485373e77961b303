"""A headless sway of a test's own, started as headless_sway.cpp does it:
wlroots' headless back-end with software rendering and no input devices,
XWayland forced on, run as `nobody` when the test runs as root (sway
refuses root), in a 0700 runtime folder that holds its sockets and log.
Clients reach it through environment(): WAYLAND_DISPLAY is the socket's
full path, so no runtime folder needs sharing."""

import ctypes
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

NOBODY = 65534


def _die_with_parent():
    # PR_SET_PDEATHSIG: no compositor outlives a crashed test.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


def _socket(folder, prefix, suffix=""):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith(prefix) and name.endswith(suffix) and not name.endswith(".lock") and _answers(path):
            return path
    return None


def _answers(path):
    import socket
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.connect(path)
        return True
    except OSError:
        return False


class HeadlessSway:
    PROGRAMS = ("sway", "swaymsg", "Xwayland", "xhost")

    @staticmethod
    def missing_programs(*more):
        return [name for name in (*HeadlessSway.PROGRAMS, *more) if shutil.which(name) is None]

    def __init__(self, extra_config="", timeout=60):
        self.extra_config, self.timeout = extra_config, timeout

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-sway-")
        as_root = os.geteuid() == 0
        user = NOBODY if as_root else os.geteuid()
        group = NOBODY if as_root else os.getegid()
        os.chmod(self.folder, 0o700)
        if as_root:
            os.chown(self.folder, user, group)
        me = pwd.getpwuid(os.geteuid()).pw_name
        config = os.path.join(self.folder, "config")
        # The display name is written only once XWayland lets our user in.
        with open(config, "w") as out:
            out.write("xwayland force\n"
                      f"exec xhost +si:localuser:{me} >/dev/null && echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/x-display.new\""
                      " && mv \"$XDG_RUNTIME_DIR/x-display.new\" \"$XDG_RUNTIME_DIR/x-display\"\n"
                      f"{self.extra_config}\n")
        environment = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK")}
        environment.update(XDG_RUNTIME_DIR=self.folder, HOME=self.folder, XDG_CONFIG_HOME=self.folder,
                           WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        self.log_path = os.path.join(self.folder, "sway.log")
        with open(self.log_path, "w") as log:
            if as_root:
                os.chown(self.log_path, user, group)
            self.process = subprocess.Popen(
                ["sway", "--config", config], env=environment, stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                **({"user": user, "group": group, "extra_groups": []} if as_root else {}))
        self.wayland_display = self.swaysock = self.x_display = None
        deadline = time.monotonic() + self.timeout
        display_file = os.path.join(self.folder, "x-display")
        while self.process.poll() is None and time.monotonic() < deadline:
            self.wayland_display = self.wayland_display or _socket(self.folder, "wayland-")
            self.swaysock = self.swaysock or _socket(self.folder, "sway-ipc.", ".sock")
            if self.x_display is None and os.path.exists(display_file):
                with open(display_file) as text:
                    self.x_display = text.readline().strip() or None
            if self.wayland_display and self.swaysock and self.x_display:
                return self
            time.sleep(0.05)
        why = "ended at start" if self.process.poll() is not None else f"not ready within {self.timeout} s"
        log = self.log()
        self.__exit__()
        raise RuntimeError(f"sway {why}: {log}")

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self):
        return {"WAYLAND_DISPLAY": self.wayland_display, "SWAYSOCK": self.swaysock, "DISPLAY": self.x_display,
                "XDG_SESSION_TYPE": "wayland"}

    def client_environment(self):
        """For the test's own Wayland tools (wl-copy, wtype): ours and a
        runtime folder."""
        return dict(os.environ, XDG_RUNTIME_DIR=self.folder, **self.environment())

    def log(self):
        try:
            with open(self.log_path, errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def swaymsg(self, *command):
        """One sway command; its JSON reply, or RuntimeError when refused."""
        result = subprocess.run(["swaymsg", "--socket", self.swaysock, "--raw", "--", *command],
                                capture_output=True, text=True, env=self.client_environment())
        if result.returncode != 0 or '"success": false' in result.stdout:
            raise RuntimeError(f"swaymsg {command}: {result.stdout} {result.stderr}")
        return json.loads(result.stdout)

    def query(self, kind):
        result = subprocess.run(["swaymsg", "--socket", self.swaysock, "--raw", "-t", kind],
                                capture_output=True, text=True, env=self.client_environment())
        if result.returncode != 0:
            raise RuntimeError(f"swaymsg -t {kind}: {result.stderr}")
        return json.loads(result.stdout)

    def windows(self):
        """Every window in the tree (views: nodes with a pid)."""
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.query("get_tree"))
        return found

    def window(self, title):
        return next((w for w in self.windows() if w.get("name") == title), None)
