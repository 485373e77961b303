#!/usr/bin/env python3
"""End-to-end cases for the reading hotkeys: the test build and a small GTK
program of ours in the foreground, keys pressed through XTest on a virtual
display, every bridge call the page receives recorded."""

import base64
import contextlib
import os
import subprocess
import tempfile
import time

from harness import Program, ReaderServer, VirtualDisplay, check, run_case, wait_until

EXTRA = ("--drive", "--foreground", "--jpeg-probe")


class Desk:
    """The display, the reader page server, the program under test and the
    user's side: a foreground program and keys."""

    def __init__(self, options, display, server, program, foreground):
        self.options, self.display, self.server = options, display, server
        self.program, self.foreground = program, foreground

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

    def wait_calls(self, kind, count, timeout=15):
        return wait_until(lambda: len(self.server.of_kind(kind)) >= count and self.server.of_kind(kind), timeout,
                          f"{count} {kind} call(s) at the page")


@contextlib.contextmanager
def desk(options, args=(), size="1280x1024", before_start=None):
    with VirtualDisplay(size) as display:
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        with server:
            context = before_start(display) if before_start else contextlib.nullcontext()
            with context:
                program = Program(options, display, args)
                foreground = Program(options, display, program_path=options.foreground)
                try:
                    program.wait_line(lambda line: line == "ready", 30)
                    foreground.wait_line(lambda line: line == "ready", 30)
                    server.wait_loaded()
                    yield Desk(options, display, server, program, foreground)
                finally:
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


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
