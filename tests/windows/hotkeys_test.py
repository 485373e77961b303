#!/usr/bin/env python3
"""System-wide hotkeys of the Win32 back-end, pressed on the X display Wine
runs on: each reported pressed, then released only once its letter key is
up; other combinations not at all; a second program cannot take them.
On a layout whose AltGr (Ctrl+Alt) types with R, S or P, that key goes to
the window instead, and the others still act; a layout that changes just
before the press gives the key back and its character is typed.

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
    def __init__(self, wine_run, prefix, exe, *options):
        # None of the test runner's own descriptors go to Wine: a wineserver
        # started here outlives the probe, and would keep the runner's output
        # open (and the runner waiting) while it lasts.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [wine_run, prefix, exe, "--lifetime", "150", *options],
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

    def wait_for(self, wanted, seconds):
        """Lines said until `wanted` (a set) has all come or `seconds` pass."""
        said = []
        end = time.monotonic() + seconds
        while not wanted <= set(said) and (left := end - time.monotonic()) > 0:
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


def goes_through(probe, key):
    """Ctrl+Alt+<key> reaches the window as a key and starts nothing."""
    xdotool("keydown", f"ctrl+alt+{key}")
    said = probe.drain(0.8)
    xdotool("keyup", key)
    xdotool("keyup", "ctrl+alt")
    said += probe.drain(0.3)
    check(said == [f"key {key}"], f"Ctrl+Alt+{key.upper()} should reach the window and nothing else, got {said}")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def expect_retyped(probe, key, character, holds):
    """Ctrl+Alt+<key> pressed on a layout the service has not yet seen, where
    it types `character`: the character is typed, nothing acts, and the
    service then holds `holds`."""
    xdotool("keydown", f"ctrl+alt+{key}")
    said = probe.wait_for({holds}, 10)
    said += probe.drain(0.8)
    xdotool("keyup", key)
    xdotool("keyup", "ctrl+alt")
    said += probe.drain(0.3)
    # The character comes as itself (KEYEVENTF_UNICODE). Wine's
    # TranslateMessage takes it from the key message's lParam with the
    # Alt-down context bit (0x2000 of its high word) still in, so under Wine
    # it reads 0x2000 higher while Alt is held.
    wine_form = "U+%04X" % (int(character[2:], 16) | 0x2000)
    typed = [line for line in said if line.startswith("char ")]
    check(typed in ([f"char {character}"], [f"char {wine_form}"]),
          f"Ctrl+Alt+{key.upper()} on a layout just switched to should type {character} once: {said}")
    rest = [line for line in said if not line.startswith("char ")]
    check(rest == [holds], f"Ctrl+Alt+{key.upper()} on a layout just switched to should not act: {said}")


def set_layout(path, name):
    with open(path, "w") as f:
        f.write(name + "\n")


def live_layout(wine_run, prefix, exe):
    """The layout Wine gives (US): all three held and acting."""
    first = Probe(wine_run, prefix, exe)
    try:
        check(first.startup == ["registered r", "registered s", "registered p", "holds rsp"],
              f"registration: {first.startup}")
        focus("Quorvel hotkey probe")
        for key in "rsp":
            press_and_release(first, key)

        for combination in ("ctrl+alt+q", "ctrl+shift+alt+r", "ctrl+r", "alt+s"):
            xdotool("key", combination)
            # The window gets them as keys (Alt+S as a menu character).
            said = [line for line in first.drain(0.8) if not line.startswith(("key ", "char "))]
            check(said == [], f"{combination} is not ours, yet: {said}")

        # Another program now asks for the same combinations.
        second = Probe(wine_run, prefix, exe)
        try:
            for key, line in zip("rsp", second.startup):
                check(line.startswith(f"failed {key}: another program holds Ctrl+Alt+{key.upper()}"),
                      f"second program registering {key}: {line!r}")
            check(second.startup[3:] == ["holds none"], f"second program said {second.startup}")
        finally:
            second.stop()

        # The first keeps its hotkeys.
        focus("Quorvel hotkey probe")
        press_and_release(first, "r")
    finally:
        first.stop()


def followed_layout(wine_run, prefix, exe, layout_file):
    """Layouts told through a file, looked at every 100 ms."""
    set_layout(layout_file, "pl-programmers")
    probe = Probe(wine_run, prefix, exe, "--layout-file", windows_path(layout_file), "--poll-ms", "100")
    try:
        check(probe.startup == ["registered r", "registered s", "registered p", "holds rp"],
              f"Polish (Programmers) at start: {probe.startup}")
        focus("Quorvel hotkey probe")
        goes_through(probe, "s")
        press_and_release(probe, "r")
        press_and_release(probe, "p")

        set_layout(layout_file, "us")
        said = probe.wait_for({"holds rsp"}, 10)
        check(said == ["holds rsp"], f"after switching to US: {said}")
        press_and_release(probe, "s")

        # Everything held again: nothing looks at the layout until a press.
        set_layout(layout_file, "us-international")
        said = probe.drain(1.0)
        check(said == [], f"with every combination held, the layout should not be followed: {said}")
        expect_retyped(probe, "r", "U+00AE", "holds none")
        for key in "rsp":
            goes_through(probe, key)
    finally:
        probe.stop()


def layout_changed_before_the_press(wine_run, prefix, exe, layout_file):
    """No polling: the press itself finds the new layout."""
    set_layout(layout_file, "us")
    probe = Probe(wine_run, prefix, exe, "--layout-file", windows_path(layout_file), "--poll-ms", "0")
    try:
        check(probe.startup == ["registered r", "registered s", "registered p", "holds rsp"],
              f"US at start: {probe.startup}")
        focus("Quorvel hotkey probe")
        set_layout(layout_file, "pl-programmers")
        expect_retyped(probe, "s", "U+015B", "holds rp")
        goes_through(probe, "s")
        press_and_release(probe, "r")
    finally:
        probe.stop()


def main():
    wine_run, prefix, exe = sys.argv[1:4]
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set")
        return 1
    work = tempfile.mkdtemp(prefix="quorvel-hotkeys-")
    layout_file = os.path.join(work, "layout")
    try:
        live_layout(wine_run, prefix, exe)
        followed_layout(wine_run, prefix, exe, layout_file)
        layout_changed_before_the_press(wine_run, prefix, exe, layout_file)
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl", "alt", "shift", "r", "s", "p", "q"],
                       stderr=subprocess.DEVNULL)
        if os.path.exists(layout_file):
            os.remove(layout_file)
        os.rmdir(work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all hotkey checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
