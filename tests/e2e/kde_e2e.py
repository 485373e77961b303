#!/usr/bin/env python3
"""End-to-end cases in KDE Plasma 5.27's own pieces: a headless KWin with
XWayland (`kwin_wayland --virtual`), KWin's shortcut daemon (kglobalaccel,
inside KWin), the real xdg-desktop-portal frontend and xdg-desktop-portal-kde,
on a session bus of the test's own. The test build runs there as a native
client; a shortcut is fired through the daemon's own D-Bus method, as KWin
does when its keys are pressed.

kwin_wayland carries the file capability cap_sys_resource, which a container
may refuse ("Operation not permitted"): a copy of the binary, which has none,
is what runs."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import Failure, Program, ReaderServer, check, run_case, wait_until

EXTRA = ("--portal", "--selection-window")
SKIPPED = 77
KDE_BACKEND = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
COMPONENT = "/component/quorvelread"
SHORTCUTS = ["play-pause", "read-screen", "read-selection"]
SELECTED = "Text selected in a native window of the KWin session."


class Display:
    def __init__(self, name):
        self.name = name


class Kwin:
    def __init__(self, options):
        self.options = options
        self.processes = []
        self.keep_alive = None

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvel-kwin-")
        os.chmod(self.folder, 0o700)
        try:
            self._start()
        except Failure:
            self.__exit__()
            raise
        return self

    def _spawn(self, argv, log, env):
        process = subprocess.Popen(argv, env=env, stdout=open(os.path.join(self.folder, log), "w"),
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def _start(self):
        self.bus = "unix:path=" + os.path.join(self.folder, "bus")
        base = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY")}
        base.update(XDG_RUNTIME_DIR=self.folder, HOME=self.folder, DBUS_SESSION_BUS_ADDRESS=self.bus,
                    XDG_CONFIG_HOME=os.path.join(self.folder, "config"), XDG_CURRENT_DESKTOP="KDE",
                    XDG_SESSION_TYPE="wayland", KDE_FULL_SESSION="true")
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nosyslog", f"--address={self.bus}"], "dbus.log", base)
        wait_until(lambda: self.bus_names() is not None, 30, "the session bus")
        kwin = os.path.join(self.folder, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), kwin)  # without the file capability
        recorded = os.path.join(self.folder, "client-environment")
        fifo = os.path.join(self.folder, "keep-alive")
        os.mkfifo(fifo, 0o600)
        session_script = os.path.join(self.folder, "session.sh")
        with open(session_script, "w") as script:
            script.write(f"#!/bin/sh\nenv > '{recorded}.new' && mv '{recorded}.new' '{recorded}'\n"
                         f"exec cat '{fifo}' >/dev/null\n")
        os.chmod(session_script, 0o755)
        self.kwin = self._spawn([kwin, "--virtual", "--xwayland", "--socket", "quorvel-kwin", session_script],
                                "kwin.log", base)

        def ready():
            check(self.kwin.poll() is None, f"KWin ended at start: {self.log('kwin.log')[-3000:]}")
            if self.keep_alive is None:
                try:
                    self.keep_alive = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    return False
            return os.path.exists(recorded) and "org.kde.kglobalaccel" in (self.bus_names() or [])

        wait_until(ready, 60, "KWin, its XWayland and its shortcut daemon")
        values = dict(line.rstrip("\n").split("=", 1) for line in open(recorded) if "=" in line)
        self.session = {"WAYLAND_DISPLAY": os.path.join(self.folder, "quorvel-kwin"),
                        "DISPLAY": values.get("DISPLAY", ""), "XDG_SESSION_TYPE": "wayland",
                        "XDG_CURRENT_DESKTOP": "KDE", "DBUS_SESSION_BUS_ADDRESS": self.bus}
        desktop = dict(base, **self.session)
        # Started here, not by the bus: the bus would start it without the
        # session's display.
        self._spawn([KDE_BACKEND], "portal-kde.log", dict(desktop, QT_QPA_PLATFORM="wayland"))
        wait_until(lambda: "org.freedesktop.impl.portal.desktop.kde" in (self.bus_names() or []), 30,
                   "xdg-desktop-portal-kde")
        self._spawn([self.options.portal, "--replace"], "portal.log", desktop)
        wait_until(lambda: "org.freedesktop.portal.Desktop" in (self.bus_names() or []), 30, "xdg-desktop-portal")

    def gdbus(self, *args):
        result = subprocess.run(["gdbus", "call", "--address", self.bus, *args], capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else None

    def bus_names(self):
        names = self.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                           "--method", "org.freedesktop.DBus.ListNames")
        return re.findall(r"'([^']*)'", names) if names is not None else None

    def component_shortcuts(self):
        names = self.gdbus("--dest", "org.kde.kglobalaccel", "--object-path", COMPONENT, "--method",
                           "org.kde.kglobalaccel.Component.shortcutNames")
        return sorted(re.findall(r"'([^']*)'", names)) if names is not None else []

    def invoke(self, shortcut):
        check(self.gdbus("--dest", "org.kde.kglobalaccel", "--object-path", COMPONENT, "--method",
                         "org.kde.kglobalaccel.Component.invokeShortcut", shortcut) is not None,
              f"the daemon did not invoke {shortcut}")

    def primary(self):
        """What KWin offers as the primary selection, asked as a clipboard
        manager asks (data-control)."""
        result = subprocess.run(["wl-paste", "--primary", "--no-newline"], capture_output=True,
                                env=dict(os.environ, WAYLAND_DISPLAY=self.session["WAYLAND_DISPLAY"],
                                         XDG_RUNTIME_DIR=self.folder))
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None

    def log(self, name):
        try:
            with open(os.path.join(self.folder, name), errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.keep_alive is not None:
            os.close(self.keep_alive)
            self.keep_alive = None
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def missing_programs(options):
    missing = [name for name in ("kwin_wayland", "Xwayland", "dbus-daemon", "gdbus", "wl-paste")
               if shutil.which(name) is None]
    missing += [path for path in (KDE_BACKEND, options.portal) if not os.access(path, os.X_OK)]
    return missing


@contextlib.contextmanager
def kwin_desk(options):
    missing = missing_programs(options)
    if missing:
        print(f"not installed: {', '.join(missing)}", file=sys.stderr)
        raise SystemExit(SKIPPED)
    with Kwin(options) as kwin:
        try:
            yield kwin
        except Failure as failure:
            raise Failure(f"{failure}\n---- xdg-desktop-portal-kde:\n{kwin.log('portal-kde.log')[-3000:]}"
                          f"\n---- KWin:\n{kwin.log('kwin.log')[-2000:]}") from None


class SelectionWindow:
    """Our native GTK window in KWin, its text selected by itself once KWin
    gives it the focus, as a user's selection is made in a focused window:
    the headless session has no keyboard to press Ctrl+A with."""

    def __init__(self, options, kwin, text):
        self.state_file = os.path.join(kwin.folder, "window.state")
        text_file = os.path.join(kwin.folder, "window.txt")
        with open(text_file, "w", encoding="utf-8") as file:
            file.write(text)
        environment = dict(os.environ, **kwin.session, XDG_RUNTIME_DIR=kwin.folder, HOME=kwin.folder,
                           GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
        environment.pop("DISPLAY")
        self.process = subprocess.Popen([options.selection_window, "--select-when-focused", text_file,
                                         self.state_file], env=environment, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(kwin.folder, "window.log"), "w"))
        try:
            wait_until(lambda: self.state() == "selected", 30, "the window to get the focus and select its text")
            # GTK says it owns the selection before the compositor has it.
            wait_until(lambda: kwin.primary() == text, 30, "KWin to offer the window's selection")
        except Failure:
            self.close()
            raise Failure(f"window state {self.state()!r}, log:\n{kwin.log('window.log')[-2000:]}") from None

    def state(self):
        try:
            with open(self.state_file) as file:
                return file.readline().strip()
        except OSError:
            return ""

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def case_shortcuts_bound_with_the_session_across_restarts_in_kwin(options):
    """Plasma 5.27 binds the three with the session: no dialog and no
    BindShortcuts (there it would open System Settings), at the first start
    and after a restart. Fired through KWin's daemon each time, play-pause
    gives exactly one toggle() and read-selection one readText() with the
    text selected in a native window."""
    with kwin_desk(options) as kwin:
        home = os.path.join(kwin.folder, "program-home")
        os.makedirs(home)
        window = SelectionWindow(options, kwin, SELECTED)
        try:
            for start in ("first start", "start after a restart"):
                server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                                      f"{options.fixtures}/reader.html")
                with server:
                    program = Program(options, Display(kwin.session["DISPLAY"]), ["--hidden"], env=kwin.session,
                                      home=home)
                    try:
                        program.wait_line(lambda line: line == "ready", 60)
                        server.wait_loaded()
                        wait_until(lambda: kwin.component_shortcuts() == SHORTCUTS, 30,
                                   f"KWin's daemon to hold the three shortcuts ({start})")
                        # Bound as soon as the program's session exists: pressed
                        # before, a key would act later, so it is fired once the
                        # portal has listed them.
                        wait_until(lambda: kwin.log("portal-kde.log").count("ListShortcuts called") >=
                                   (1 if start == "first start" else 2), 30, f"the portal to list them ({start})")
                        kwin.invoke("play-pause")
                        wait_until(lambda: server.of_kind("toggle"), 15, f"toggle() at the page ({start})")
                        kwin.invoke("read-selection")
                        wait_until(lambda: server.of_kind("readText"), 30, f"readText() at the page ({start})")
                    finally:
                        program.close()
                    toggles = len(server.of_kind("toggle"))
                    check(toggles == 1, f"{toggles} toggle() calls for one shortcut ({start})")
                    read = [call["detail"] for call in server.of_kind("readText")]
                    check(read == [SELECTED], f"the page read {read!r} for one read-selection ({start})")
        finally:
            window.close()
        said = kwin.log("portal-kde.log")
        check("BindShortcuts" not in said, f"BindShortcuts was called:\n{said[-3000:]}")
        check(said.count('session_handle:  "/org/freedesktop/portal/desktop/session/') >= 2 and
              said.count("/quorvelread\"") >= 2, f"not the same session token at both starts:\n{said[-3000:]}")


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
