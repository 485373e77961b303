#!/usr/bin/env python3
"""End-to-end cases for the reading hotkeys: the test build and a small GTK
program of ours in the foreground, keys pressed through XTest on a virtual
display, every bridge call the page receives recorded."""

import base64
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

from harness import Program, ReaderServer, VirtualDisplay, check, run_case, wait_until

EXTRA = ("--drive", "--foreground", "--jpeg-probe", "--client")


class Desk:
    """The display, the reader page server, the program under test and the
    user's side: a foreground program and keys."""

    def __init__(self, options, display, server, program, foreground):
        self.options, self.display, self.server = options, display, server
        self.program, self.foreground = program, foreground
        self.others = []

    def drive(self, *args):
        self.drive_output(*args)

    def drive_output(self, *args):
        result = subprocess.run([self.options.drive, *args], env=self.program.env, capture_output=True, text=True)
        check(result.returncode == 0, f"x11_drive {args} failed: {result.stderr}")
        return result.stdout

    def keys(self, *combos):
        self.drive("keys", *combos)

    def select(self, text, selected=True):
        verb = "select" if selected else "no-selection"
        self.foreground.command(f"{verb} {text.encode('utf-8').hex()}")
        wait_until(lambda: self.focus_of("Foreground") == "focused", 10, "the foreground program to have the focus")

    def focus_of(self, title):
        return subprocess.run([self.options.probe, "focus", title], env=self.program.env, capture_output=True,
                              text=True).stdout.strip()

    def clip_read(self, target):
        answer = self.foreground.command(f"clip-read {target}")
        payload = answer.split(" ", 1)[1]
        return None if payload == "none" else bytes.fromhex(payload)

    def other_program(self):
        """Another X client of ours (see x11_client.cpp); closed with the desk."""
        client = Program(self.options, self.display, program_path=self.options.client)
        self.others.append(client)
        client.wait_line(lambda line: line == "ready", 10)
        return client

    def focus(self, client, title="Client"):
        client.command("focus")
        wait_until(lambda: self.focus_of(title) == "focused", 10, f"{title} to have the focus")

    def owner(self, selection):
        return self.drive_output("owner", selection).strip()

    def read_text(self, count):
        """The text of the count-th readText, once the Reader window that
        follows it has the focus (so that it takes it from nobody later)."""
        text = self.wait_calls("readText", count)[count - 1]["detail"]
        wait_until(lambda: self.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")
        return text

    def wait_calls(self, kind, count, timeout=15):
        return wait_until(lambda: len(self.server.of_kind(kind)) >= count and self.server.of_kind(kind), timeout,
                          f"{count} {kind} call(s) at the page")


@contextlib.contextmanager
def desk(options, args=(), size="1280x1024", before_start=None, env=None):
    with VirtualDisplay(size) as display:
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        with server:
            context = before_start(display) if before_start else contextlib.nullcontext()
            with context:
                program = Program(options, display, args, env=env)
                foreground = Program(options, display, program_path=options.foreground)
                desk = None
                try:
                    program.wait_line(lambda line: line == "ready", 30)
                    foreground.wait_line(lambda line: line == "ready", 30)
                    server.wait_loaded()
                    desk = Desk(options, display, server, program, foreground)
                    yield desk
                finally:
                    for other in desk.others if desk else ():
                        other.close()
                    foreground.close()
                    program.close()


SELECTIONS = [
    "plain words",
    'say "quoted" and \'single\'',
    "back\\slash \\n not a newline",
    "first line\r\nsecond line",
    "tab\tseparated",
    "emoji 😀 and 🇬🇧",
    "Arabic: مرحبا بالعالم",
    "  spaced word  ",
]


def case_read_selection_keeps_text_clipboard(options):
    with desk(options) as d:
        earlier = "what the user had copied ✓".encode("utf-8")
        d.foreground.command(f"clip-text {earlier.hex()}")
        for index, text in enumerate(SELECTIONS, start=1):
            d.select(text)
            d.keys("ctrl+alt+r")
            got = d.wait_calls("readText", index)[-1]["detail"]
            check(got == text, f"selection {text!r}: the page got {got!r}")
            wait_until(lambda: d.program.window() == "mapped", 10, "the Reader window to show")
            wait_until(lambda: d.focus_of("Quorvel Read") == "focused", 10, "the Reader window to get the focus")
            check(d.clip_read("UTF8_STRING") == earlier, f"after {text!r} the clipboard holds {d.clip_read('UTF8_STRING')!r}")


def case_read_selection_keeps_image_clipboard(options):
    with desk(options) as d, tempfile.TemporaryDirectory() as folder:
        # A real PNG signature in front of random bytes: byte identity is the point.
        picture = b"\x89PNG\r\n\x1a\n" + os.urandom(300_000)
        path = os.path.join(folder, "picture.png")
        with open(path, "wb") as file:
            file.write(picture)
        d.foreground.command(f"clip-file image/png {path}")
        d.select("read me")
        d.keys("ctrl+alt+r")
        check(d.wait_calls("readText", 1)[0]["detail"] == "read me", "the selection did not reach the page")
        check(d.clip_read("image/png") == picture, "the picture on the clipboard did not come back byte-identical")


def case_nothing_selected(options):
    with desk(options) as d:
        earlier = b"kept"
        d.foreground.command(f"clip-text {earlier.hex()}")
        d.select("nothing to see", selected=False)
        pressed = time.monotonic()
        d.keys("ctrl+alt+r")
        call = d.wait_calls("readText", 1)[0]
        waited = call["arrived"] - pressed
        check(call["detail"] == "", f"the page got {call['detail']!r} with nothing selected")
        # 120 ms before the copy, then sixteen polls 50 ms apart.
        check(0.9 <= waited < 3.0, f"readText arrived after {waited:.2f} s")
        check(d.clip_read("UTF8_STRING") == earlier, "the clipboard was not restored")


def case_play_pause_while_hidden(options):
    with desk(options, args=["--hidden"]) as d:
        for count in (1, 2, 3):
            d.keys("ctrl+alt+p")
            d.wait_calls("toggle", count)
        time.sleep(0.5)
        check(len(d.server.of_kind("toggle")) == 3, f"{len(d.server.of_kind('toggle'))} toggle() calls for 3 presses")
        check(d.program.window() == "unmapped", "play/pause showed the window")


def case_modifiers_held_through_read_and_pause(options):
    """Ctrl+Alt held down through R and then P, as a user reads and then
    pauses: both act, no letter is typed into the program the user was in or
    into the page, and nothing stays down once the user lets go."""
    with desk(options) as d:
        d.select("held through both")
        text_before = d.foreground.command("text")
        d.drive("down", "ctrl", "alt")
        try:
            d.keys("r")
            got = d.read_text(1)
            check(got == "held through both", f"the page got {got!r}")
            d.keys("p")
            d.wait_calls("toggle", 1)
        finally:
            d.drive("up", "alt", "ctrl")
        held = d.drive_output("held").strip()
        check(held == "none", f"after the user let go, {held} still down")
        # A plain key for the page marks the point by which every key it got
        # before has been reported.
        d.keys("x")
        marker = wait_until(lambda: [r for r in d.server.of_kind("keydown") if r["detail"] == "x"], 10,
                            "the marker key at the page")[0]

        def all_before_marker():
            with d.server.lock:
                seen = {r["seq"] for r in d.server.records}
            return seen.issuperset(range(marker["seq"]))
        wait_until(all_before_marker, 10, "every report before the marker key")
        typed = [r["detail"] for r in d.server.of_kind("keydown") if r["detail"].lower() in ("r", "p")]
        check(not typed, f"the page got the letters {typed}")
        text_after = d.foreground.command("text")
        check(text_after == text_before, f"the program the user was in went from {text_before!r} to {text_after!r}")


QUARTERS = {(0.25, 0.25): (255, 0, 0), (0.75, 0.25): (0, 255, 0), (0.25, 0.75): (0, 0, 255), (0.75, 0.75): (255, 255, 255)}


def screenshot_pixels(d, call, width, height):
    with tempfile.NamedTemporaryFile(suffix=".jpg") as file:
        file.write(base64.b64decode(call["detail"], validate=True))
        file.flush()
        points = [f"{int(fx * width)},{int(fy * height)}" for fx, fy in QUARTERS]
        out = subprocess.run([d.options.jpeg_probe, file.name, *points], capture_output=True, text=True)
        check(out.returncode == 0, f"the screenshot is not a JPEG: {out.stderr}")
    lines = out.stdout.split("\n")
    size = tuple(int(v) for v in lines[0].split()[1:3])
    pixels = [tuple(int(v) for v in line.split()[3:6]) for line in lines[1:] if line]
    return size, pixels


def check_pattern(size, pixels, expected_size):
    check(size == expected_size, f"the screenshot is {size}, expected {expected_size}")
    for (point, wanted), got in zip(QUARTERS.items(), pixels):
        check(all(abs(a - b) <= 40 for a, b in zip(got, wanted)), f"at {point} the screenshot shows {got}, drawn {wanted}")


def case_read_screen(options):
    with desk(options) as d:
        wait_until(lambda: d.program.window() == "mapped", 10, "the Reader window to show")
        d.foreground.command("pattern 0 0 1280 1024")
        d.drive("pointer", "640", "500")
        d.keys("ctrl+alt+s")
        # The window goes away for the picture, then comes back.
        wait_until(lambda: d.program.window() == "unmapped", 5, "the Reader window to hide for the capture")
        call = d.wait_calls("readImage", 1)[0]
        size, pixels = screenshot_pixels(d, call, 1280, 1024)
        check_pattern(size, pixels, (1280, 1024))
        wait_until(lambda: d.program.window() == "mapped", 10, "the Reader window to show again after the capture")


def case_read_screen_pointer_monitor(options):
    with desk(options, size="2560x1024") as d:
        d.drive("monitors", "1280")
        d.foreground.command("pattern 1280 0 1280 1024")
        d.drive("pointer", "1900", "500")
        d.keys("ctrl+alt+s")
        size, pixels = screenshot_pixels(d, d.wait_calls("readImage", 1)[0], 1280, 1024)
        check_pattern(size, pixels, (1280, 1024))
        # The pointer on the left monitor: that one, where the pattern isn't.
        d.drive("pointer", "300", "900")
        d.keys("ctrl+alt+s")
        size, pixels = screenshot_pixels(d, d.wait_calls("readImage", 2)[1], 1280, 1024)
        check(size == (1280, 1024), f"the left monitor's screenshot is {size}")
        check(pixels[1] != (0, 255, 0) and abs(pixels[1][1] - 255) > 40,
              "the left monitor's screenshot shows the right monitor's pattern")


def case_taken_combination(options):
    holder = {}

    @contextlib.contextmanager
    def other_program_grabs(display):
        process = subprocess.Popen([options.drive, "hold-grab", "ctrl+alt+r"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, env=dict(os.environ, DISPLAY=display.name))
        holder["process"] = process
        try:
            check(process.stdout.readline().strip() == "grabbed", "the other program could not grab Ctrl+Alt+R")
            yield
        finally:
            process.stdin.close()
            process.wait(5)

    with desk(options, args=["--hidden"], before_start=other_program_grabs) as d:
        d.keys("ctrl+alt+p")
        d.wait_calls("toggle", 1)
        d.keys("ctrl+alt+s")
        d.wait_calls("readImage", 1, timeout=20)
        d.keys("ctrl+alt+r")
        time.sleep(1.5)
        check(not d.server.of_kind("readText"), "Ctrl+Alt+R reached us although another program holds it")
        check(d.program.process.poll() is None, "the program ended")


def case_loop_responsive_during_read(options):
    with desk(options) as d:
        d.select("", selected=False)
        pressed = time.monotonic()
        d.keys("ctrl+alt+r")
        time.sleep(0.45)
        d.program.command("page stop()")
        read = d.wait_calls("readText", 1)[0]
        stop = d.wait_calls("stop", 1)[0]
        check(stop["arrived"] < read["arrived"],
              f"stop() arrived {stop['arrived'] - pressed:.2f} s after the press, readText at {read['arrived'] - pressed:.2f} s")
        check(stop["seq"] < read["seq"], "the page ran stop() after readText")


def case_clipboard_owner_hangs(options):
    import signal

    with desk(options) as d:
        earlier = "copied before the program hung".encode("utf-8")
        d.foreground.command(f"clip-text {earlier.hex()}")
        d.select("selected in the hung program")
        owner = d.foreground.process.pid
        # The clipboard's owner stops answering anything, the copy shortcut included.
        os.kill(owner, signal.SIGSTOP)
        try:
            pressed = time.monotonic()
            d.keys("ctrl+alt+r")
            time.sleep(0.45)
            d.program.command("page stop()")
            stop = d.wait_calls("stop", 1)[0]
            read = d.wait_calls("readText", 1, timeout=10)[0]
            waited = read["arrived"] - pressed
            check(stop["arrived"] < read["arrived"] and stop["seq"] < read["seq"],
                  f"stop() arrived {stop['arrived'] - pressed:.2f} s after the press, readText at {waited:.2f} s")
            check(waited < 5.0, f"readText arrived {waited:.2f} s after the press")
            check(read["detail"] == "", f"the page got {read['detail']!r} from a program that cannot copy")
            check(d.program.state()["visible"] == "1", "the Reader window did not show after the read")
        finally:
            os.kill(owner, signal.SIGCONT)
        # What it held could not be saved and was cleared; running again, it
        # handles the copy shortcut it was sent and owns the selection. Nothing
        # of ours may come back over that late copy.
        late_copy = "selected in the hung program".encode("utf-8")
        wait_until(lambda: d.clip_read("UTF8_STRING") == late_copy, 10, "the late copy on the clipboard")
        time.sleep(0.5)
        after = d.clip_read("UTF8_STRING")
        check(after == late_copy, f"after the late copy the clipboard holds {after!r}")
        check(d.program.process.poll() is None, "the program ended")


# Window classes whose Ctrl+C is not copy (terminal emulators: an interrupt;
# Emacs: a prefix key), and some whose Ctrl+C is. True: Ctrl+C copies.
WINDOW_CLASSES = [
    ("XTerm", False), ("UXTerm", False), ("URxvt", False), ("Rxvt", False),
    ("Gnome-terminal", False), ("konsole", False), ("Konsole", False), ("Xfce4-terminal", False),
    ("Alacritty", False), ("kitty", False), ("Tilix", False), ("Terminator", False),
    ("st-256color", False), ("st", False), ("org.wezfurlong.wezterm", False), ("Lxterminal", False),
    ("Mate-terminal", False), ("qterminal", False), ("terminology", False), ("Emacs", False),
    ("Gedit", True), ("firefox", True), ("Xterminal-notes", True),
]


def case_window_classes(options):
    """Each class of the table: whether Ctrl+C reaches the window, and the
    window's own selection read either way. The test window copies nothing
    on Ctrl+C, so where the key is sent the text comes from its PRIMARY
    once the copy gave nothing."""
    with desk(options) as d:
        earlier = b"on the clipboard before"
        d.foreground.command(f"clip-text {earlier.hex()}")
        client = d.other_program()
        for index, (window_class, copies) in enumerate(WINDOW_CLASSES, start=1):
            text = f"selected in {window_class}"
            client.command(f"window {window_class}")
            client.command(f"own PRIMARY {text.encode().hex()}")
            d.focus(client)
            client.command("keys")
            owner_before = d.owner("CLIPBOARD")
            d.keys("ctrl+alt+r")
            got = d.read_text(index)
            check(got == text, f"{window_class}: the page got {got!r}")
            keys = client.command("keys").split()[2:]
            check(("c" in keys) == copies,
                  f"{window_class}: the window got the keys {keys}; Ctrl+C {'expected' if copies else 'must not come'}")
            if not copies:
                check(d.owner("CLIPBOARD") == owner_before, f"{window_class}: the clipboard changed hands")
            check(d.clip_read("UTF8_STRING") == earlier, f"{window_class}: the clipboard holds {d.clip_read('UTF8_STRING')!r}")


def case_terminal_keeps_running(options):
    xterm = shutil.which("xterm")
    check(xterm is not None, "xterm is not installed")
    with desk(options) as d, tempfile.TemporaryDirectory() as folder:
        earlier = b"on the clipboard before"
        d.foreground.command(f"clip-text {earlier.hex()}")
        owner_before = d.owner("CLIPBOARD")
        beat = os.path.join(folder, "beat")
        # A word to select on the first line, then a command that runs until
        # it is interrupted, leaving a trace of each round.
        script = f"echo quorvelmarker; n=0; while :; do n=$((n+1)); echo $n > {beat}; sleep 0.1; done"
        terminal = subprocess.Popen([xterm, "-geometry", "60x8+0+0", "-e", "sh", "-c", script], env=d.program.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            geometry = wait_until(lambda: (g := d.drive_output("find-class", "XTerm").strip()) != "none" and g, 15,
                                  "xterm to show")
            wait_until(lambda: os.path.exists(beat), 15, "the command in xterm to start")
            x, y, _, _ = (int(v) for v in geometry.split())
            d.drive("pointer", str(x + 8), str(y + 8))
            d.drive("double-click", "1")
            wait_until(lambda: d.owner("PRIMARY") != "none", 10, "xterm to take PRIMARY with the word")
            d.drive("focus-class", "XTerm")
            d.keys("ctrl+alt+r")
            got = d.read_text(1)
            check(got == "quorvelmarker", f"the page got {got!r}")

            def beats():
                with open(beat) as file:
                    return file.read().strip()
            for _ in range(2):
                seen = beats()
                wait_until(lambda: beats() not in ("", seen), 5, "the command in xterm to go on")
            check(terminal.poll() is None, "xterm ended: its command was interrupted")
            check(d.owner("CLIPBOARD") == owner_before, "the clipboard changed hands")
            check(d.clip_read("UTF8_STRING") == earlier, "the clipboard does not hold what it held")
        finally:
            terminal.terminate()
            terminal.wait(5)


def refilling_manager(d, earlier):
    """A clipboard manager that refills an emptied clipboard, having kept
    `earlier` from the foreground program's copy."""
    manager = d.other_program()
    manager.command("manage-clipboard")
    d.foreground.command(f"clip-text {earlier.hex()}")
    manager.wait_line(lambda line: line == f"kept {earlier.hex()}", 10)
    return manager


def case_manager_refill_is_not_read(options):
    with desk(options) as d:
        earlier = b"kept by the manager"
        manager = refilling_manager(d, earlier)
        d.select("nothing", selected=False)
        d.keys("ctrl+alt+r")
        got = d.read_text(1)
        check(got == "", f"with nothing selected the page got {got!r}")
        # The manager did refill the emptied clipboard meanwhile.
        manager.wait_line(lambda line: line == "refilled", 5)
        check(d.clip_read("UTF8_STRING") == earlier, f"the clipboard holds {d.clip_read('UTF8_STRING')!r}")


def case_selection_read_with_manager(options):
    with desk(options) as d:
        earlier = b"kept by the manager"
        manager = refilling_manager(d, earlier)
        for index, text in enumerate(["the selected words", "a second selection"], start=1):
            d.select(text)
            d.keys("ctrl+alt+r")
            got = d.read_text(index)
            check(got == text, f"the page got {got!r}")
            manager.wait_line(lambda line: line == "refilled", 5)
            check(d.clip_read("UTF8_STRING") == earlier, f"the clipboard holds {d.clip_read('UTF8_STRING')!r}")


def case_primary_of_another_program_is_not_read(options):
    with desk(options) as d:
        stale = d.other_program()
        stale.command("window Xclient Stale")
        stale.command(f"own PRIMARY {'stale selection'.encode().hex()}")
        # A program that copies on Ctrl+C, with nothing selected.
        d.select("nothing", selected=False)
        d.keys("ctrl+alt+r")
        got = d.read_text(1)
        check(got == "", f"the page got {got!r}")
        # A terminal with nothing selected.
        terminal = d.other_program()
        terminal.command("window XTerm Terminal")
        d.focus(terminal, "Terminal")
        d.keys("ctrl+alt+r")
        got = d.read_text(2)
        check(got == "", f"over a terminal the page got {got!r}")
        check("c" not in terminal.command("keys").split()[2:], "the terminal got Ctrl+C")
        asked = stale.command("requests").split()[1]
        check(asked == "0", f"the other program's PRIMARY was asked for {asked} time(s)")
        check(d.owner("PRIMARY") != "none", "the other program lost PRIMARY")


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
