"""The Screenshot portal of a headless sway, as screenshot_desktop.cpp sets
it up: xdg-desktop-portal 1.16 on the test's private bus with
xdg-desktop-portal-wlr (grim, through PipeWire) behind it, and a stand-in
Access back-end that grants, since 1.16 offers Screenshot only where one
exists. Back-ends are chosen by .portal files of our own whose UseIn names
XDG_CURRENT_DESKTOP=sway.

xdg-desktop-portal-wlr always writes /tmp/out.png: tests using this share
that file and must not run at once."""

import contextlib
import os
import shutil
import subprocess

from harness import Failure, wait_until

PORTAL = "/usr/libexec/xdg-desktop-portal"
PORTAL_WLR = "/usr/libexec/xdg-desktop-portal-wlr"
WLR_PORTAL_FILE = "/usr/share/xdg-desktop-portal/portals/wlr.portal"
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wayland", "stand_in_portal.py")
STAND_IN_NAME = "org.freedesktop.impl.portal.desktop.quorveltest"
# PyGObject comes with Debian's own Python.
GI_PYTHON = "/usr/bin/python3"


def missing_programs():
    needed = ("pipewire", "grim", "gdbus", PORTAL, PORTAL_WLR, WLR_PORTAL_FILE, GI_PYTHON)
    return [p for p in needed if not (os.path.exists(p) if p.startswith("/") else shutil.which(p))]


def _gdbus(environment, *args):
    return subprocess.run(["gdbus", "call", "--session", *args], env=environment, capture_output=True, text=True)


def _name_owned(environment, name):
    answer = _gdbus(environment, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", name)
    return answer.returncode == 0 and "true" in answer.stdout


def _screenshot_offered(environment):
    return _gdbus(environment, "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                  "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.freedesktop.portal.Screenshot", "version").returncode == 0


@contextlib.contextmanager
def screenshot_portal(sway, bus, folder, timeout=60):
    """Runs the portal on `bus` for `sway` until the block ends."""
    root = os.path.join(folder, "portal")
    for name in ("home", "run", "portals"):
        os.makedirs(os.path.join(root, name), mode=0o700)
    with open(os.path.join(root, "portals", "quorveltest.portal"), "w") as file:
        file.write(f"[portal]\nDBusName={STAND_IN_NAME}\nInterfaces=org.freedesktop.impl.portal.Access;\nUseIn=sway;\n")
    shutil.copy(WLR_PORTAL_FILE, os.path.join(root, "portals", "wlr.portal"))
    home = os.path.join(root, "home")
    environment = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    environment.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                       XDG_RUNTIME_DIR=os.path.join(root, "run"), XDG_CURRENT_DESKTOP="sway",
                       XDG_DESKTOP_PORTAL_DIR=os.path.join(root, "portals"), WAYLAND_DISPLAY=sway.wayland_display,
                       SWAYSOCK=sway.swaysock, DBUS_SESSION_BUS_ADDRESS=bus)
    processes = []

    def start(name, argv, ready):
        log = open(os.path.join(root, f"{name}.log"), "w")
        process = subprocess.Popen(argv, env=environment, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        log.close()
        processes.append((name, process))
        try:
            wait_until(lambda: process.poll() is not None or ready(), timeout, f"{name} to start")
        except Failure:
            raise Failure(f"{name} did not start: {logs()}") from None
        if process.poll() is not None:
            raise Failure(f"{name} ended at start: {logs()}")

    def logs():
        text = ""
        for name, _ in processes:
            with open(os.path.join(root, f"{name}.log"), errors="replace") as file:
                text += f"\n---- {name}:\n{file.read()[-3000:]}"
        return text

    try:
        start("stand-in", [GI_PYTHON, STAND_IN, STAND_IN_NAME, "0", os.path.join(root, "stand-in-calls")],
              lambda: _name_owned(environment, STAND_IN_NAME))
        start("pipewire", ["pipewire"], lambda: os.path.exists(os.path.join(root, "run", "pipewire-0")))
        start("xdg-desktop-portal-wlr", [PORTAL_WLR, "-r"],
              lambda: _name_owned(environment, "org.freedesktop.impl.portal.desktop.wlr"))
        start("xdg-desktop-portal", [PORTAL, "-r"], lambda: _screenshot_offered(environment))
        yield logs
    finally:
        for _, process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
