#!/usr/bin/env python3
"""System-wide hotkeys of the Win32 back-end, pressed on the X display Wine
runs on: each reported pressed, then released only once its letter key is
up; other combinations not at all; a second program cannot take them.

    hotkeys_test.py <wine_run.sh> <wine prefix> <hotkey_probe.exe>

Needs DISPLAY (a display of its own) and xdotool. Wine sees keys only while
one of its windows has the focus, so the probe shows one and it is focused.
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time


class Probe:
    def __init__(self, wine_run, prefix, exe):
        # None of the test runner's own descriptors go to Wine: a wineserver
        # started here outlives the probe, and would keep the runner's output
        # open (and the runner waiting) while it lasts.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [wine_run, prefix, exe, "--lifetime", "150"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=self.errors, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.startup = []
        while True:
            line = self.next(90)
            if line is None:
                self.errors.seek(0)
                raise AssertionError(f"probe did not start; said {self.startup}; errors: {self.errors.read()}")
            if line.startswith("ready "):
                self.window = line.split()[1]
                break
            self.startup.append(line)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\r\n"))

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def drain(self, seconds):
        """Everything said within `seconds`."""
        said = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            line = self.next(left)
            if line is not None:
                said.append(line)
        return said

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


def focus(title):
    found = subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True).stdout.split()
    if not found:
        raise AssertionError(f"no X window named {title!r}")
    for window in found:
        subprocess.run(["xdotool", "windowfocus", window], stderr=subprocess.DEVNULL)
    time.sleep(0.5)


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def press_and_release(probe, key):
    xdotool("keydown", f"ctrl+alt+{key}")
    first = probe.next(10)
    check(first == f"pressed {key}", f"Ctrl+Alt+{key.upper()} down: expected 'pressed {key}', got {first!r}")
    # Held down: no repeat, and no release while the letter is down.
    held = probe.drain(0.8)
    check(held == [], f"Ctrl+Alt+{key.upper()} held: expected nothing, got {held}")
    xdotool("keyup", key)
    released = probe.next(10)
    check(released == f"released {key} up",
          f"{key.upper()} up with Ctrl+Alt still down: expected 'released {key} up', got {released!r}")
    xdotool("keyup", "ctrl+alt")
    after = probe.drain(0.5)
    check(after == [], f"after Ctrl+Alt+{key.upper()}: expected nothing more, got {after}")


def main():
    wine_run, prefix, exe = sys.argv[1:4]
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set")
        return 1
    first = Probe(wine_run, prefix, exe)
    try:
        check(first.startup == ["registered r", "registered s", "registered p"],
              f"registration: {first.startup}")
        focus("Quorvel hotkey probe")
        for key in "rsp":
            press_and_release(first, key)

        for combination in ("ctrl+alt+q", "ctrl+shift+alt+r", "ctrl+r", "alt+s"):
            xdotool("key", combination)
            said = first.drain(0.8)
            check(said == [], f"{combination} is not ours, yet: {said}")

        # Another program now asks for the same combinations.
        second = Probe(wine_run, prefix, exe)
        try:
            for key, line in zip("rsp", second.startup):
                check(line.startswith(f"failed {key}: another program holds Ctrl+Alt+{key.upper()}"),
                      f"second program registering {key}: {line!r}")
            check(len(second.startup) == 3, f"second program said {second.startup}")
        finally:
            second.stop()

        # The first keeps its hotkeys.
        focus("Quorvel hotkey probe")
        press_and_release(first, "r")
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl", "alt", "shift", "r", "s", "p", "q"],
                       stderr=subprocess.DEVNULL)
        first.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all hotkey checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
