#!/usr/bin/env python3
"""End-to-end cases for a Wayland session's rules that hold whatever the
compositor: the program, told by its environment that it runs in a Wayland
session, leaves X11's global mechanisms alone. WAYLAND_DISPLAY names a
compositor that is not there, so GDK falls back to the virtual X display,
where the test can see what the program does (and does not do) to it. A
private session bus without any portal stands in for the desktop's."""

import contextlib
import os
import re
import subprocess
import tempfile

from harness import Program, ReaderServer, VirtualDisplay, check, private_bus, run_case, wait_until
from reading_e2e import Desk

EXTRA = ("--drive", "--foreground", "--jpeg-probe", "--client")

@contextlib.contextmanager
def no_bus():
    """A session bus address where no bus listens."""
    with tempfile.TemporaryDirectory(prefix="quorvel-no-bus-") as folder:
        yield f"unix:path={folder}/bus"


@contextlib.contextmanager
def wayland_desk(options, args=(), bus_maker=private_bus):
    with bus_maker() as bus, VirtualDisplay() as display:
        session = {"WAYLAND_DISPLAY": f"quorvel-no-compositor-{os.getpid()}", "XDG_SESSION_TYPE": "wayland",
                   "DBUS_SESSION_BUS_ADDRESS": bus}
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        with server:
            program = Program(options, display, args, env=session)
            foreground = Program(options, display, program_path=options.foreground)
            desk = None
            try:
                program.wait_line(lambda line: line == "ready", 30)
                foreground.wait_line(lambda line: line == "ready", 30)
                server.wait_loaded()
                desk = Desk(options, display, server, program, foreground)
                desk.session = session
                yield desk
            finally:
                for other in desk.others if desk else ():
                    other.close()
                foreground.close()
                program.close()


def case_no_key_grabs(options):
    with wayland_desk(options) as d:
        # Another program gets each combination: none is held by ours.
        for combo in ("ctrl+alt+r", "ctrl+alt+s", "ctrl+alt+p"):
            grabber = subprocess.Popen([options.drive, "hold-grab", combo], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=d.program.env)
            try:
                said = grabber.stdout.readline().strip()
            finally:
                grabber.stdin.close()
                grabber.wait(10)
            check(said == "grabbed", f"{combo} is held by another client already: {grabber.stderr.read()}")
        check(d.program.process.poll() is None, "the program ended")


def case_read_selection_sends_no_keys(options):
    with wayland_desk(options) as d:
        earlier = "what the user had copied".encode("utf-8")
        d.foreground.command(f"clip-text {earlier.hex()}")
        d.select("selected words")
        owner = d.owner("CLIPBOARD")
        check(owner != "none", "the foreground program does not own the clipboard")
        # The desktop's shortcut runs the action argument: a second start.
        start_again(d, "--read-selection")
        d.wait_calls("readText", 1)
        # No Ctrl+C was sent and nothing saved or put back: the clipboard
        # is still the foreground program's own, unchanged.
        check(d.owner("CLIPBOARD") == owner, f"the clipboard changed hands: {owner} -> {d.owner('CLIPBOARD')}")
        check(d.clip_read("UTF8_STRING") == earlier, f"the clipboard holds {d.clip_read('UTF8_STRING')!r}")


def start_again(d, *args):
    """A second start, as the desktop's launcher or shortcut makes it."""
    second = Program(d.options, d.display, args=list(args), env=d.session, home=d.program.home)
    try:
        wait_until(lambda: second.process.poll() is not None, 30, "the second start to hand over and end")
    finally:
        second.close()


def case_second_start_shows_the_window(options):
    # Only a StatusNotifierItem, and no watcher on the bus to show it (GNOME
    # without its extension): starting again is the way to the window.
    with wayland_desk(options, args=["--hidden"]) as d:
        check(d.program.window() == "unmapped", "the hidden start showed its window")
        start_again(d)
        wait_until(lambda: d.program.window() == "mapped", 10, "the window after a second start")
        check(d.program.process.poll() is None, "the first copy ended")


def menu_labels(d):
    """The labels of the item's menu as a host reads them (GetLayout)."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=d.session["DBUS_SESSION_BUS_ADDRESS"])

    def call(*args):
        result = subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True)
        return result.returncode == 0 and result.stdout

    def layout():
        names = re.findall(r"'(org\.kde\.StatusNotifierItem-[^']*)'",
                           call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.ListNames") or "")
        return names and call("--dest", names[0], "--object-path", "/MenuBar", "--method",
                              "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")

    return re.findall(r"'label': <'([^']*)'>", wait_until(layout, 10, "the item's menu on the bus"))


def case_menu_names_no_keys_without_a_shortcuts_portal(options):
    """No portal binds the shortcuts: the reading entries name no keys, and
    every other word of the menu stays."""
    with wayland_desk(options, args=["--hidden"]) as d:
        labels = menu_labels(d)
        check(labels == ["Open Quorvel Read", "Read selected text", "Read my screen", "Play / pause", "Stop reading",
                         "Start at login", "Check for updates", "Quit Quorvel Read"], f"the menu reads {labels}")


def case_no_session_bus_starts_without_a_tray(options):
    """No bus to reach: the program runs without a tray icon, says so in one
    line, and a second start (a Unix socket, no bus) shows its window."""
    with wayland_desk(options, args=["--hidden"], bus_maker=no_bus) as d:
        check(d.program.window() == "unmapped", "the hidden start showed its window")
        start_again(d)
        wait_until(lambda: d.program.window() == "mapped", 10, "the window after a second start")
        check(d.program.process.poll() is None, "the first copy ended")
        d.program.process.terminate()
        d.program.process.wait(10)
        said = [line for line in d.program.error_lines() if "tray" in line.lower()]
        check(len(said) == 1 and "no tray icon" in said[0] and "session bus" in said[0],
              f"what the program said of its tray: {said}")


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
