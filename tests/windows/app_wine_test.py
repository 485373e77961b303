"""The test build of the whole program on the Wine desktop: the hotkeys and
the tray icon start the reading actions, and the page gets the calls (seen
in the script record the test build keeps).

    app_wine_test.py <case> --wine-run <wine_run.sh> --prefix <prefix>
                     --program <quorvel-read-test.exe> --probe <window_probe.exe>
                     --record <stand-in record file> --stand-in <WebView2 stand-in folder>
                     --edit-app <edit_control_app.exe>
                     --clipboard-peek <clipboard_peek.exe> --post-message <post_message.exe>

Keys are pressed with xdotool; Wine sees them only while one of its windows
has the focus, so a small edit-control program of ours is in front.
"""

import base64
import os
import subprocess
import sys
import tempfile
import time

from wine_session import check, hidden, run_case_from_command_line, shown, windows_path

TRAY_CLASS = "QuorvelReadTrayWindow"
TRAY_TITLE = "Quorvel Read tray"
TRAY_CALLBACK = 0x8000 + 1  # WM_APP + 1
WM_COMMAND = 0x0111
WM_CONTEXTMENU = 0x007B
WM_KEYDOWN = 0x0100
VK_RETURN = 0x0D
VK_DOWN = 0x28
WM_LBUTTONUP = 0x0202
WM_CLOSE = 0x0010
# The tray numbers its menu entries from 1 in the order the menu is built.
MENU = {"open": 1, "read_sel": 2, "read_scr": 3, "play": 4, "stop": 5, "autostart": 6, "update": 7, "quit": 8}
CF_UNICODETEXT = 13
PREFIX = "window.quorvelDesktop && window.quorvelDesktop."


def scripts(wine):
    return [r["text"] for r in wine.record_lines() if r.get("event") == "script"]


def wait_for_script(wine, start, timeout=30):
    entry = wine.wait_for_record(lambda r: r.get("event") == "script" and r["text"].startswith(PREFIX + start),
                                 timeout=timeout)
    return entry["text"][len(PREFIX):]


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


def focus(title):
    found = subprocess.run(["xdotool", "search", "--name", title], capture_output=True, text=True).stdout.split()
    check(found, f"no X window named {title!r}")
    for window in found:
        subprocess.run(["xdotool", "windowfocus", window], stderr=subprocess.DEVNULL)
    time.sleep(0.5)


def press_hotkey(letter):
    # Released in the order a person lets go: the action starts on the
    # letter's release.
    xdotool("keydown", f"ctrl+alt+{letter}")
    time.sleep(0.15)
    xdotool("keyup", letter)
    time.sleep(0.05)
    xdotool("keyup", "ctrl+alt")


class EditApp:
    """edit_control_app with a text and a selection, in front and focused."""

    def __init__(self, wine, exe, text, select, title, extra=()):
        self.ready = tempfile.NamedTemporaryFile(suffix=".ready", delete=False)
        self.ready.close()
        os.unlink(self.ready.name)
        text_file = tempfile.NamedTemporaryFile("wb", suffix=".txt", delete=False)
        text_file.write(text.encode("utf-8"))
        text_file.close()
        self.text_file = text_file.name
        self.title = title
        self.process = wine.start("--text-file", windows_path(text_file.name), "--select", str(select[0]),
                                  str(select[1]), "--title", title, "--ready-file", windows_path(self.ready.name),
                                  "--lifetime", "90", *extra, program=exe)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ready.name):
            check(time.monotonic() < deadline, "the edit control program did not get ready")
            check(self.process.poll() is None, f"the edit control program ended: {wine.output(self.process)}")
            time.sleep(0.1)
        focus(title)

    def text_at_close(self, wine, options):
        """Closes the window; the text its edit control held then."""
        status, out = wine.run(options.post_message, "QuorvelEditControlTest", self.title, str(WM_CLOSE), "0", "0")
        check(status == 0, f"post_message failed ({status}): {out}")
        check(wine.wait_exit(self.process, timeout=30) is not None, "the edit control program did not close")
        said = wine.output(self.process)
        lines = [line for line in said.splitlines() if line.startswith("text ")]
        check(lines, f"the edit control program said no text: {said}")
        return bytes.fromhex(lines[-1].split(" ", 1)[1].strip()).decode("utf-8")

    def close(self, wine):
        wine.stop(self.process)
        os.unlink(self.text_file)
        if os.path.exists(self.ready.name):
            os.unlink(self.ready.name)


def clipboard_text(wine, peek):
    """The clipboard's CF_UNICODETEXT as another program sees it, or None."""
    status, out = wine.run(peek)
    check(status == 0, f"clipboard_peek failed ({status}): {out}")
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[0] == str(CF_UNICODETEXT) and fields[2] != "handle":
            data = bytes.fromhex(fields[3]) if len(fields) > 3 else b""
            return data.decode("utf-16-le").rstrip("\0")
    return None


def start_program(wine, *args):
    wine.clear_record()
    program = wine.start(*args)
    wine.wait_until_running(program)
    # Setup (hotkeys, tray) runs once the loop is going; the tray window is
    # its last step that others can see.
    wine.wait_for_record(lambda r: r.get("event") == "navigate")
    time.sleep(1.0)
    return program


def string_literal(text):
    """The page call's argument as JSON would write it (what the core sends)."""
    import json
    return json.dumps(text, ensure_ascii=False)


# -- cases -------------------------------------------------------------------


def hotkey_reads_selection(wine, options):
    program = start_program(wine, "--hidden")
    # Something of the user's on the clipboard first, copied in a program
    # of its own the ordinary way.
    before = EditApp(wine, options.edit_app, "kept on the clipboard", (0, -1), "Quorvel clipboard owner")
    xdotool("key", "ctrl+c")
    deadline = time.monotonic() + 10
    while clipboard_text(wine, options.clipboard_peek) != "kept on the clipboard":
        check(time.monotonic() < deadline, "could not put the user's text on the clipboard")
        time.sleep(0.2)
    before.close(wine)

    # Quotes and a line break as the edit control has it, a backslash and
    # a tab, characters beyond the first UTF-16 plane, spaces kept as they are.
    for selection in ("beta \"quoted\"\r\nγάμμα", "C:\\path\\n\tnext", "flag 🇳🇴 and 😀", "  spaced  "):
        units = len(selection.encode("utf-16-le")) // 2
        editor = EditApp(wine, options.edit_app, "alpha " + selection + " delta", (6, 6 + units),
                         "Quorvel selection source")
        try:
            earlier = len([s for s in scripts(wine) if s.startswith(PREFIX + "readText(")])
            press_hotkey("r")
            deadline = time.monotonic() + 30
            while len(calls := [s for s in scripts(wine) if s.startswith(PREFIX + "readText(")]) == earlier:
                check(time.monotonic() < deadline, f"no readText for {selection!r}: {scripts(wine)}")
                time.sleep(0.1)
            call = calls[-1][len(PREFIX):]
            check(call == f"readText({string_literal(selection)})", f"selected {selection!r}, the page got {call!r}")
            wine.wait_for_state(shown, timeout=15)
            held = clipboard_text(wine, options.clipboard_peek)
            check(held == "kept on the clipboard", f"the clipboard holds {held!r} after reading {selection!r}")
        finally:
            editor.close(wine)
        wine.probe("close")
        wine.wait_for_state(hidden)
    check(program.poll() is None, "the program ended")


def hotkey_play_pause_hidden(wine, options):
    program = start_program(wine, "--hidden")
    editor = EditApp(wine, options.edit_app, "anything", (0, 0), "Quorvel focus holder")
    try:
        for _ in range(2):
            press_hotkey("p")
            time.sleep(0.5)
        deadline = time.monotonic() + 10
        while [s for s in scripts(wine) if s == PREFIX + "toggle()"] != [PREFIX + "toggle()"] * 2:
            check(time.monotonic() < deadline, f"two presses gave {scripts(wine)}")
            time.sleep(0.1)
        time.sleep(0.5)
        check(hidden(wine.probe("state")), "play/pause showed the window")
    finally:
        editor.close(wine)
    check(program.poll() is None, "the program ended")


def hotkeys_with_modifiers_held(wine, options):
    """Ctrl+Alt held down through R and then P, as a user reads and then
    pauses: the read, then the pause, and no letter typed into the program
    the user was in."""
    program = start_program(wine, "--hidden")
    text = "alpha beta gamma"
    editor = EditApp(wine, options.edit_app, text, (6, 10), "Quorvel selection source", extra=("--report-keys",))
    try:
        xdotool("keydown", "ctrl+alt")
        try:
            time.sleep(0.15)
            xdotool("key", "r")
            call = wait_for_script(wine, "readText(")
            check(call == 'readText("beta")', f"the page got {call!r}")
            wine.wait_for_state(shown, timeout=15)
            xdotool("key", "p")
            wait_for_script(wine, "toggle()", timeout=15)
        finally:
            xdotool("keyup", "ctrl+alt")
        after = editor.text_at_close(wine, options)
        check(after == text, f"the edit control went from {text!r} to {after!r}")
        # Characters r, p, R, P, and the control characters Ctrl makes of them.
        typed = [line for line in wine.output(editor.process).splitlines()
                 if line in ("char 72", "char 70", "char 52", "char 50", "char 12", "char 10")]
        check(not typed, f"the edit control got {typed}")
    finally:
        editor.close(wine)
    check(program.poll() is None, "the program ended")


def jpeg_size(data):
    """(width, height) from a baseline JPEG's SOF0 marker."""
    check(data[:2] == b"\xff\xd8", "not a JPEG")
    i = 2
    while i + 4 <= len(data):
        check(data[i] == 0xFF, f"broken marker at {i}")
        marker, length = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker == 0xC0:
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        check(marker not in (0xC1, 0xC2, 0xDA), f"no baseline frame before marker {marker:#x}")
        i += 2 + length
    raise AssertionError("no SOF0 marker")


def hotkey_reads_screen(wine, options):
    program = start_program(wine, "--hidden")
    editor = EditApp(wine, options.edit_app, "anything", (0, 0), "Quorvel focus holder")
    try:
        press_hotkey("s")
        call = wait_for_script(wine, "readImage(")
        check(call.startswith('readImage("') and call.endswith('")'), f"the page got {call[:60]!r}...")
        picture = base64.b64decode(call[len('readImage("'):-2], validate=True)
        size = jpeg_size(picture)
        screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                check=True).stdout.split()
        check(size == (int(screen[0]), int(screen[1])), f"picture {size}, screen {screen}")
        wine.wait_for_state(shown, timeout=15)
    finally:
        editor.close(wine)
    check(program.poll() is None, "the program ended")


def post_to_tray(wine, options, *messages):
    args = [TRAY_CLASS, TRAY_TITLE]
    for message, wparam, lparam in messages:
        args += [str(message), str(wparam), str(lparam)]
    status, out = wine.run(options.post_message, *args)
    check(status == 0, f"post_message failed ({status}): {out}")


def tray_starts_actions(wine, options):
    program = start_program(wine, "--hidden")
    # The icon's left click: version-4 callbacks carry the mouse message in
    # the low word and the icon's number in the high word.
    post_to_tray(wine, options, (TRAY_CALLBACK, 0, (1 << 16) | WM_LBUTTONUP))
    wine.wait_for_state(shown, timeout=15)
    wine.probe("close")
    wine.wait_for_state(hidden)

    post_to_tray(wine, options, (WM_COMMAND, MENU["play"], 0))
    post_to_tray(wine, options, (WM_COMMAND, MENU["stop"], 0))
    wait_for_script(wine, "stop()")
    calls = [s[len(PREFIX):] for s in scripts(wine)]
    check(calls[-2:] == ["toggle()", "stop()"], f"play then stop gave {calls}")
    check(hidden(wine.probe("state")), "play/stop showed the window")

    post_to_tray(wine, options, (WM_COMMAND, MENU["read_scr"], 0))
    wait_for_script(wine, "readImage(")
    wine.wait_for_state(shown, timeout=15)

    post_to_tray(wine, options, (WM_COMMAND, MENU["quit"], 0))
    status = wine.wait_exit(program, timeout=30)
    check(status == 0, f"quit ended the program with {status}")


def menu_is_open(wine, options):
    """Whether a popup menu window (class #32768) is there: one takes a
    message of no meaning to it."""
    status, _ = wine.run(options.post_message, "#32768", "", str(0x8000 + 0x77), "0", "0")
    return status == 0


def tray_menu_reads_selection(wine, options):
    """The tray menu's "Read selected text" the way a user chooses it: the
    shell's message for a right click on the icon opens the real popup menu,
    which takes the foreground for our hidden tray window; the entry is
    chosen with the keyboard; the text selected in the program the user was
    in reaches the page, and that program keeps its text."""
    program = start_program(wine, "--hidden")
    text = "alpha beta gamma"
    editor = EditApp(wine, options.edit_app, text, (6, 16), "Quorvel selection source")
    try:
        time.sleep(0.5)
        earlier = len([s for s in scripts(wine) if s.startswith(PREFIX + "readText(")])
        # Version-4 callbacks: the pointer's screen position in wParam, the
        # mouse message in lParam's low word, the icon's number in its high word.
        post_to_tray(wine, options, (TRAY_CALLBACK, (700 << 16) | 900, (1 << 16) | WM_CONTEXTMENU))
        deadline = time.monotonic() + 15
        while not menu_is_open(wine, options):
            check(time.monotonic() < deadline, "the tray menu did not open")
            time.sleep(0.2)
        time.sleep(0.3)
        # Open Quorvel Read, (separator), Read selected text, chosen with
        # the keys the menu's own loop reads. (Keys pressed on the X display
        # go to the X window that has the X focus, the editor's, and Wine
        # gives them to that program, not to a menu of ours.)
        status, out = wine.run(options.post_message, "#32768", "", str(WM_KEYDOWN), str(VK_DOWN), "1",
                               str(WM_KEYDOWN), str(VK_DOWN), "1", str(WM_KEYDOWN), str(VK_RETURN), "1")
        check(status == 0, f"post_message to the menu failed ({status}): {out}")
        deadline = time.monotonic() + 30
        while len(calls := [s for s in scripts(wine) if s.startswith(PREFIX + "readText(")]) == earlier:
            check(time.monotonic() < deadline, f"no readText after the menu: {scripts(wine)}")
            time.sleep(0.1)
        call = calls[-1][len(PREFIX):]
        check(call == 'readText("beta gamma")', f"the page got {call!r}")
        wine.wait_for_state(shown, timeout=15)
    finally:
        editor.close(wine)
    check(program.poll() is None, "the program ended")


CASES = {f.__name__: f for f in (hotkey_reads_selection, hotkey_play_pause_hidden, hotkeys_with_modifiers_held,
                                  hotkey_reads_screen,
                                  tray_starts_actions, tray_menu_reads_selection)}


def main():
    return run_case_from_command_line(CASES, ("wine-run", "prefix", "program", "probe", "record", "stand-in", "edit-app", "clipboard-peek",
                       "post-message"))


if __name__ == "__main__":
    sys.exit(main())
