#!/usr/bin/python3
"""Runs cases of the Wayland screenshot tests inside a desktop of their own:
a headless sway (as an unprivileged user, which sway insists on), a private
session bus, xdg-desktop-portal 1.16 with xdg-desktop-portal-wlr and
PipeWire, and a stand-in Access back-end (1.16 offers Screenshot only where
an Access back-end exists).

Usage: portal_screenshot_session.py <wlr|refusing> <test program> <gtest filter>

wlr: xdg-desktop-portal-wlr takes the screenshots (grim, writing
/tmp/out.png). refusing: a stand-in Screenshot back-end of version 2, so
the frontend asks the stand-in Access first, which says no.

Where it may, everything runs in a mount namespace with a /tmp of its own,
so the portal's fixed /tmp/out.png is the test's alone; elsewhere ctest's
resource lock keeps these cases apart. Exits 77 (skipped) when a program
the desktop needs is not installed."""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

SKIP = 77
NOBODY = 65534
PORTAL = "/usr/libexec/xdg-desktop-portal"
WLR_PORTAL = "/usr/libexec/xdg-desktop-portal-wlr"
STAND_IN_NAME = "org.freedesktop.impl.portal.desktop.quorveltest"
HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: a busy two-core machine starts sway and the portal slowly.
READY_WITHIN = 60.0


def required_programs(mode):
    programs = ["sway", "swaymsg", "swaybg", "grim", "dbus-daemon", "setpriv", PORTAL]
    if mode == "wlr":
        programs += ["pipewire", WLR_PORTAL]
    return programs


def missing_programs(mode):
    return [p for p in required_programs(mode) if shutil.which(p) is None]


def wait_for(predicate, what):
    deadline = time.monotonic() + READY_WITHIN
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.05)
    raise RuntimeError("not ready within %d s: %s" % (READY_WITHIN, what))


class Processes:
    """Every process this harness starts, ended by its own id at the end."""

    def __init__(self):
        self.started = []

    def start(self, name, argv, env, log_folder, **kwargs):
        log = open(os.path.join(log_folder, name + ".log"), "wb")
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.started.append((name, process, log))
        return process

    def check_running(self):
        for name, process, _ in self.started:
            if process.poll() is not None:
                raise RuntimeError("%s ended early with status %s" % (name, process.returncode))

    def stop_all(self):
        for _, process, _ in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for _, process, log in reversed(self.started):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()


def start_sway(processes, root):
    runtime = os.path.join(root, "sway-run")
    home = os.path.join(root, "sway-home")
    for folder in (runtime, home):
        os.mkdir(folder, 0o700)
        os.chown(folder, NOBODY, NOBODY)
    config = os.path.join(root, "sway.conf")
    with open(config, "w", encoding="utf-8") as out:
        out.write("output HEADLESS-1 mode 640x480 pos 0 0 scale 1\n")
    os.chmod(config, 0o644)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "XDG_RUNTIME_DIR": runtime,
        "HOME": home,
        "WLR_BACKENDS": "headless",
        "WLR_LIBINPUT_NO_DEVICES": "1",
        "WLR_RENDERER": "pixman",
    }
    processes.start("sway", ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                             "sway", "-c", config], env, root)

    def sockets():
        processes.check_running()
        ipc = glob.glob(os.path.join(runtime, "sway-ipc.*.sock"))
        display = os.path.join(runtime, "wayland-1")
        if not ipc or not os.path.exists(display):
            return None
        answer = subprocess.run(["swaymsg", "-s", ipc[0], "-t", "get_outputs"], capture_output=True)
        return (ipc[0], display) if answer.returncode == 0 else None

    return wait_for(sockets, "sway's sockets")


def start_bus(processes, root, env):
    address = "unix:path=" + os.path.join(root, "bus")
    processes.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--address=" + address], env, root)

    def connected():
        processes.check_running()
        try:
            return Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
        except GLib.Error:
            return None

    return address, wait_for(connected, "the session bus")


def name_has_owner(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def screenshot_offered(bus):
    try:
        bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.freedesktop.portal.Screenshot", "version")),
                      GLib.VariantType("(v)"), Gio.DBusCallFlags.NO_AUTO_START, 5000, None)
        return True
    except GLib.Error:
        return False


def write_portal_files(folder, mode):
    os.mkdir(folder)
    if mode == "wlr":
        shutil.copy("/usr/share/xdg-desktop-portal/portals/wlr.portal", folder)
        interfaces = "org.freedesktop.impl.portal.Access;"
    else:
        interfaces = "org.freedesktop.impl.portal.Access;org.freedesktop.impl.portal.Screenshot;"
    # 1.16 picks, per interface, a back-end whose UseIn names a desktop of
    # XDG_CURRENT_DESKTOP.
    with open(os.path.join(folder, "quorveltest.portal"), "w", encoding="utf-8") as out:
        out.write("[portal]\nDBusName=%s\nInterfaces=%s\nUseIn=sway;\n" % (STAND_IN_NAME, interfaces))


def run_session(mode, program, test_filter, root):
    processes = Processes()
    try:
        swaysock, display = start_sway(processes, root)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "run")
        os.mkdir(home, 0o700)
        os.mkdir(runtime, 0o700)
        portals = os.path.join(root, "portals")
        write_portal_files(portals, mode)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            # The permission store the frontend keeps answers in.
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CURRENT_DESKTOP": "sway",
            "XDG_DESKTOP_PORTAL_DIR": portals,
            "WAYLAND_DISPLAY": display,
            "SWAYSOCK": swaysock,
        }
        address, bus = start_bus(processes, root, env)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        access_log = os.path.join(root, "stand-in-calls.log")
        open(access_log, "w").close()
        answer = "0" if mode == "wlr" else "1"
        processes.start("stand-in", [sys.executable, os.path.join(HERE, "stand_in_portal.py"), STAND_IN_NAME, answer,
                                     access_log], env, root)
        wait_for(lambda: processes.check_running() or name_has_owner(bus, STAND_IN_NAME), "the stand-in back-end")
        if mode == "wlr":
            processes.start("pipewire", ["pipewire"], env, root)
            wait_for(lambda: processes.check_running() or os.path.exists(os.path.join(runtime, "pipewire-0")),
                     "PipeWire")
            processes.start("xdg-desktop-portal-wlr", [WLR_PORTAL, "-r"], env, root)
            wait_for(lambda: processes.check_running() or name_has_owner(bus, "org.freedesktop.impl.portal.desktop.wlr"),
                     "xdg-desktop-portal-wlr")
        processes.start("xdg-desktop-portal", [PORTAL, "-r", "-v"], env, root)
        wait_for(lambda: processes.check_running() or screenshot_offered(bus), "the Screenshot portal")

        env["QUORVEL_WAYLAND_SESSION"] = mode
        env["QUORVEL_STAND_IN_LOG"] = access_log
        env["QUORVEL_PORTAL_FILE"] = "/tmp/out.png"
        result = subprocess.run([program, "--gtest_filter=" + test_filter], env=env)
        if result.returncode != 0:
            for log in sorted(glob.glob(os.path.join(root, "*.log"))):
                with open(log, "rb") as text:
                    sys.stderr.write("---- %s\n%s\n" % (log, text.read()[-4000:].decode(errors="replace")))
        return result.returncode
    finally:
        processes.stop_all()


def main():
    mode, program, test_filter = sys.argv[1], sys.argv[2], sys.argv[3]
    missing = missing_programs(mode)
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    if len(sys.argv) > 5 and sys.argv[4] == "--inside":
        # A /tmp of our own: the folder made below, mounted over /tmp.
        subprocess.run(["mount", "--bind", sys.argv[5], "/tmp"], check=True)
        return run_session(mode, program, test_filter, "/tmp")
    root = tempfile.mkdtemp(prefix="quorvel-wayland-")
    os.chmod(root, 0o755)
    try:
        private = shutil.which("unshare") is not None and subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True).returncode == 0
        if private:
            return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                   os.path.abspath(__file__), mode, program, test_filter, "--inside", root]).returncode
        return run_session(mode, program, test_filter, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
