#!/usr/bin/env python3
"""End-to-end cases in GNOME's compositor: the test build runs as a native
client of a headless mutter, on mutter's own session bus (no tray there, as
on GNOME without its extension), with a keyboard on the seat (without one
no window gets the focus), next to a native GTK window of the test's."""

import contextlib
import os
import subprocess
import sys

from harness import Failure, Program, ReaderServer, check, run_case, wait_until
from headless_mutter import HeadlessMutter

EXTRA = ("--selection-window",)
SKIPPED = 77


class Display:
    """What harness.Program takes for a display: XWayland's name."""

    def __init__(self, name):
        self.name = name


class OtherWindow:
    """A native GTK window that tells when it has the keyboard focus."""

    TITLE = "selection window"

    def __init__(self, options, mutter, folder):
        self.state_file = os.path.join(folder, "window.state")
        text_file = os.path.join(folder, "window.txt")
        with open(text_file, "w", encoding="utf-8") as file:
            file.write("another program's text")
        self.process = subprocess.Popen(
            [options.selection_window, text_file, self.state_file, os.path.join(folder, "window.keys")],
            env=dict(mutter.client_environment(), GDK_BACKEND="wayland", NO_AT_BRIDGE="1"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def state(self):
        try:
            with open(self.state_file) as file:
                return file.readline().strip()
        except OSError:
            return ""

    def close(self):
        self.process.terminate()
        self.process.wait(10)


@contextlib.contextmanager
def mutter_desk(options):
    missing = HeadlessMutter.missing_programs()
    if missing:
        print(f"not installed: {', '.join(missing)}", file=sys.stderr)
        raise SystemExit(SKIPPED)
    try:
        mutter = HeadlessMutter().__enter__()
    except RuntimeError as error:
        raise Failure(str(error)) from None
    keyboard = None
    try:
        keyboard = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "mutter_keyboard.py")],
                                    env=mutter.client_environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        check(keyboard.stdout.readline().strip() == "ready", "mutter gave the seat no keyboard")
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        with server:
            program = Program(options, Display(mutter.x_display), env=mutter.environment())
            try:
                program.wait_line(lambda line: line == "ready", 30)
                server.wait_loaded()
                yield mutter, program, keyboard
            except Failure as failure:
                program.close()
                said = "\n".join(program.error_lines())[-4000:]
                raise Failure(f"{failure}\n---- the program:\n{said}\n---- mutter:\n{mutter.log()[-4000:]}") from None
            finally:
                program.close()
    finally:
        if keyboard is not None:
            keyboard.stdin.close()
            keyboard.wait(10)
        mutter.__exit__(None, None, None)


def active(program):
    answer = program.command("active")
    if answer == "ok active":
        answer = program.wait_line(lambda line: line.startswith("active "))
    else:
        program.wait_line(lambda line: line == "ok active")
    return answer == "active 1"


def use_keyboard(keyboard):
    """A Shift press: the seat's keyboard counts once used."""
    keyboard.stdin.write("shift\n")
    keyboard.stdin.flush()
    check(keyboard.stdout.readline().strip() == "ok", "the keyboard did not press Shift")


def case_second_start_brings_the_open_window_forward_in_mutter(options):
    """The Reader window is open behind the window the user works in:
    starting the program again (how a GNOME user without a tray reaches it)
    brings it on top, focused, rather than marking it as wanting attention."""
    with mutter_desk(options) as (mutter, program, keyboard):
        def reader_focused():
            use_keyboard(keyboard)
            return active(program)

        wait_until(reader_focused, 30, "the Reader window to have the focus at start")
        other = OtherWindow(options, mutter, program.home)
        try:
            def other_focused():
                use_keyboard(keyboard)
                return other.state() == "focused" and not active(program)

            wait_until(other_focused, 30, "the other window to take the focus")
            second = Program(options, Display(mutter.x_display), env=mutter.environment(), home=program.home)
            try:
                wait_until(lambda: second.process.poll() is not None, 30, "the second start to hand over and end")
            finally:
                second.close()
            wait_until(lambda: active(program), 15, "the Reader window to come forward, focused")
        finally:
            other.close()


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
