#!/usr/bin/env python3
"""End-to-end cases for the single running copy: copies of the test build
meet at the instance lock and hand-over socket in a shared runtime folder."""

import fcntl
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

from harness import Program, ReaderServer, VirtualDisplay, check, run_case, wait_until

CHANNEL = "app.quorvelread.desktop-sic"
LOCK = "app.quorvelread.desktop-sim"


def lock_is_held(path):
    try:
        with open(path, "rb") as file:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False  # free (and let go again on close)
    except FileNotFoundError:
        return False
    except BlockingIOError:
        return True


class Copies:
    """A display, the reader page and any number of copies sharing a home."""

    def __init__(self, options):
        self.options = options
        self.home = tempfile.mkdtemp(prefix="quorvel-instance-")
        self.programs = []

    def __enter__(self):
        self.display = VirtualDisplay().__enter__()
        try:
            self.server = ReaderServer(self.options.port, f"{self.options.pki}/server.pem",
                                       f"{self.options.pki}/server.key", f"{self.options.fixtures}/reader.html")
            self.server.__enter__()
        except BaseException:
            self.display.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for program in self.programs:
            program.close()
        self.server.__exit__(*exc)
        self.display.__exit__(*exc)
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *args):
        program = Program(self.options, self.display, args, home=self.home)
        self.programs.append(program)
        return program

    def second_copy_ends(self, program):
        status = program.process.wait(15)
        check(status == 0, f"a second copy ended with {status}")
        check("ready" not in program.lines, "a second copy started up")


def case_second_launch_brings_the_first_forward(options):
    with Copies(options) as copies:
        first = copies.start("--hidden")
        first.wait_line(lambda line: line == "ready", 30)
        copies.server.wait_loaded()
        check(first.window() == "unmapped", "the first copy showed its window")
        copies.second_copy_ends(copies.start())
        wait_until(lambda: first.window() == "mapped", 10, "the first copy's window")
        wait_until(lambda: first.probe("focus") == "focused", 10, "the keyboard focus in the first copy's window")

        # Closed (hidden) again; a second launch with --hidden still shows it.
        first.probe("close")
        wait_until(lambda: first.window() == "unmapped", 10, "the window to hide")
        copies.second_copy_ends(copies.start("--hidden"))
        wait_until(lambda: first.window() == "mapped", 10, "the window after a --hidden launch")
        check(first.process.poll() is None, "the first copy ended")
        check(len(copies.server.of_kind("loaded")) == 1, "only the first copy loads the reader page")


def case_second_launch_while_the_first_starts(options):
    with Copies(options) as copies:
        first = copies.start("--hidden")
        # As soon as the first holds the lock (long before its window and
        # event loop exist), the second one starts.
        wait_until(lambda: lock_is_held(os.path.join(copies.home, "run", LOCK)), 10, "the first copy's lock")
        still_starting = "ready" not in first.lines
        second = copies.start()
        check(still_starting, "the first copy had finished starting before the second was launched")
        copies.second_copy_ends(second)
        first.wait_line(lambda line: line == "ready", 30)
        wait_until(lambda: first.window() == "mapped", 10, "the first copy's window after the hand-over")


def case_killed_copy_does_not_block_the_next(options):
    with Copies(options) as copies:
        first = copies.start("--hidden")
        first.wait_line(lambda line: line == "ready", 30)
        os.kill(first.process.pid, signal.SIGKILL)
        first.process.wait(5)
        check(os.path.exists(os.path.join(copies.home, "run", CHANNEL)), "expected the dead copy's socket to remain")
        next_copy = copies.start()
        next_copy.wait_line(lambda line: line == "ready", 30)
        wait_until(lambda: next_copy.window() == "mapped", 10, "the new first copy's window")
        copies.second_copy_ends(copies.start())  # and it answers hand-overs


def case_simultaneous_launches_leave_one(options):
    for repetition in range(20):
        with Copies(options) as copies:
            launched = [copies.start("--hidden") for _ in range(8)]
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and sum(p.process.poll() is None for p in launched) > 1:
                time.sleep(0.05)
            running = [p for p in launched if p.process.poll() is None]
            check(len(running) == 1, f"repetition {repetition}: {len(running)} copies running")
            check(all(p.process.returncode == 0 for p in launched if p not in running),
                  f"repetition {repetition}: a second copy failed")
            running[0].wait_line(lambda line: line == "ready", 30)
            # Seven hand-overs reached it: its window is up.
            wait_until(lambda: running[0].window() == "mapped", 10, f"repetition {repetition}: the window")


def case_action_arguments_reach_the_running_copy(options):
    with Copies(options) as copies:
        first = copies.start("--hidden")
        first.wait_line(lambda line: line == "ready", 30)
        copies.server.wait_loaded()

        def calls_of(kind):
            return [c for c in copies.server.calls() if c["kind"] == kind]

        # Play / pause and stop reach the page and leave the window hidden.
        copies.second_copy_ends(copies.start("--play-pause"))
        wait_until(lambda: calls_of("toggle"), 10, "toggle() in the running copy's page")
        copies.second_copy_ends(copies.start("--hidden", "--stop"))
        wait_until(lambda: calls_of("stop"), 10, "stop() in the running copy's page")
        check(first.window() == "unmapped", "play / pause or stop showed the window")

        # Reading the screen sends the picture and then shows the window.
        copies.second_copy_ends(copies.start("--read-screen"))
        wait_until(lambda: calls_of("readImage"), 30, "readImage() in the running copy's page")
        wait_until(lambda: first.window() == "mapped", 10, "the window after reading the screen")
        check([c["kind"] for c in copies.server.calls()] == ["toggle", "stop", "readImage"],
              f"the page got {[c['kind'] for c in copies.server.calls()]}")
        check(len(copies.server.of_kind("loaded")) == 1, "only the first copy loads the reader page")


def case_action_argument_starts_a_hidden_copy(options):
    with Copies(options) as copies:
        # No copy runs: this one starts, hidden, and toggles once its page
        # has loaded (a call made before that would be lost).
        first = copies.start("--play-pause")
        first.wait_line(lambda line: line == "ready", 30)
        copies.server.wait_loaded()
        wait_until(lambda: [c for c in copies.server.calls() if c["kind"] == "toggle"], 20, "toggle() in the page")
        check(first.window() == "unmapped", "a copy started by an action argument showed its window")
        check(len(copies.server.calls()) == 1, f"the page got {copies.server.calls()}")


def send_handover(path, layout, payload):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(5)
        connection.connect(path)
        try:
            # A peer that is not listened to may be cut off while still sending.
            connection.sendall(struct.pack("<II", layout, len(payload)) + payload)
            return connection.recv(1)
        except (socket.timeout, BrokenPipeError, ConnectionResetError):
            return b""


def case_other_users_and_layouts_are_ignored(options):
    if os.getuid() != 0:
        print("needs root to connect as another user", file=sys.stderr)
        sys.exit(77)
    with Copies(options) as copies:
        first = copies.start("--hidden")
        first.wait_line(lambda line: line == "ready", 30)
        path = os.path.join(copies.home, "run", CHANNEL)
        payload = b"/\0quorvel-read"

        # Another user, let through the folder on purpose, is not listened to.
        os.chmod(copies.home, 0o711)
        os.chmod(os.path.join(copies.home, "run"), 0o711)
        os.chmod(path, 0o777)
        child = os.fork()
        if child == 0:
            try:
                os.setgid(65534)
                os.setuid(65534)
                answer = send_handover(path, 0x607, payload)
                os._exit(0 if answer == b"" else 1)
            except BaseException as error:
                print(f"the other user's connection failed: {error!r}", file=sys.stderr)
                os._exit(2)
        _, status = os.waitpid(child, 0)
        outcome = os.waitstatus_to_exitcode(status)
        check(outcome != 2, "the other user could not reach the socket, so the test proves nothing")
        check(outcome == 0, "another user's hand-over was answered")
        # An unknown layout is answered and does nothing.
        check(send_handover(path, 0x608, payload) == b"\x01", "an unknown layout was not answered")
        time.sleep(0.5)
        check(first.window() == "unmapped", "a hand-over that should be ignored showed the window")

        check(send_handover(path, 0x606, b"/|quorvel-read") == b"\x01", "the older layout was not answered")
        wait_until(lambda: first.window() == "mapped", 10, "the window after an older-layout hand-over")


if __name__ == "__main__":
    sys.exit(run_case(globals()))
