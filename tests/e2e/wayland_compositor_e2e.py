#!/usr/bin/env python3
"""End-to-end cases in a real Wayland compositor: the test build runs as a
native client of a headless sway, on a private session bus, and a desktop
shortcut's `--read-selection` (a second start handing over) reads what a
native GTK window has selected, and `--read-screen` takes the output through
the desktop's Screenshot portal."""

import base64
import collections
import contextlib
import os
import re
import subprocess
import sys
import tempfile

import portal_desktop
from harness import TITLE, Failure, Program, ReaderServer, check, private_bus, run_case, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_sway import HeadlessSway  # noqa: E402

EXTRA = ("--selection-window", "--jpeg-probe")
SKIPPED = 77
# The same as the unit tests' sample: accents and a character outside the
# Basic Multilingual Plane.
SELECTED = "Grüße aus dem Fenster 𝄞 selected in a native window"
CLIPBOARD = "what the user had copied, maybe a password"


class Display:
    """What harness.Program takes for a display: XWayland's name."""

    def __init__(self, name):
        self.name = name


class Desk:
    def __init__(self, options, sway, server, program, session, folder):
        self.options, self.sway, self.server, self.program = options, sway, server, program
        self.session, self.folder = session, folder
        self.helpers = []

    def helper(self, argv, **kwargs):
        """A process of the test's own on the desktop, ended with it."""
        process = subprocess.Popen(argv, env=self.sway.client_environment(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **kwargs)
        self.helpers.append(process)
        return process

    def copy_to_clipboard(self, text):
        path = os.path.join(self.folder, "clipboard.txt")
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        with open(path, "rb") as source:
            self.helper(["wl-copy", "--foreground", "--type", "text/plain;charset=utf-8"], stdin=source)
        wait_until(lambda: self.clipboard() == text, 30, "the clipboard to hold the text")

    def clipboard(self):
        result = subprocess.run(["wl-paste", "--no-newline"], env=self.sway.client_environment(),
                                capture_output=True)
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None

    def primary(self):
        result = subprocess.run(["wl-paste", "--primary", "--no-newline"], env=self.sway.client_environment(),
                                capture_output=True)
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None

    def start_again(self, *args):
        """A second start, as a shortcut bound in the desktop's settings makes it."""
        second = Program(self.options, Display(self.sway.x_display), args=list(args), env=self.session,
                         home=self.program.home)
        try:
            wait_until(lambda: second.process.poll() is not None, 30, "the second start to hand over and end")
            check(second.process.returncode == 0, f"the second start ended with {second.process.returncode}")
        finally:
            second.close()

    def read_text(self):
        calls = wait_until(lambda: self.server.of_kind("readText"), 30, "a readText call at the page")
        check(len(calls) == 1, f"more than one readText: {[c['detail'] for c in calls]}")
        return calls[0]["detail"]


def check_native(sway, title):
    """The window is on the compositor's own shell, not XWayland's."""
    window = wait_until(lambda: sway.window(title), 30, f"the window {title!r} in sway's tree")
    check(window.get("shell") == "xdg_shell", f"{title!r} is on {window.get('shell')}, not native Wayland")


@contextlib.contextmanager
def sway_desk(options, portal=False, before_program=None):
    missing = HeadlessSway.missing_programs("wl-copy", "wl-paste", "wtype", "dbus-daemon")
    missing += portal_desktop.missing_programs() if portal else []
    if missing:
        print(f"not installed: {', '.join(missing)}", file=sys.stderr)
        raise SystemExit(SKIPPED)
    try:
        sway_context = HeadlessSway()
        sway = sway_context.__enter__()
    except RuntimeError as error:
        raise Failure(str(error)) from None
    try:
        with contextlib.ExitStack() as stack:
            bus = stack.enter_context(private_bus())
            folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="quorvel-desk-"))
            portal_logs = stack.enter_context(portal_desktop.screenshot_portal(sway, bus, folder)) if portal else str
            if before_program:
                before_program(sway, folder)
            session = dict(sway.environment(), DBUS_SESSION_BUS_ADDRESS=bus)
            server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                                  f"{options.fixtures}/reader.html")
            with server:
                program = Program(options, Display(sway.x_display), env=session)
                desk = Desk(options, sway, server, program, session, folder)
                try:
                    program.wait_line(lambda line: line == "ready", 30)
                    server.wait_loaded()
                    check_native(sway, TITLE)
                    yield desk
                except Failure as failure:
                    program.close()
                    said = "\n".join(program.error_lines())[-4000:]
                    raise Failure(f"{failure}\n---- the program:\n{said}\n---- sway:\n{sway.log()[-4000:]}"
                                  f"{portal_logs()}") from None
                finally:
                    for helper in desk.helpers:
                        helper.terminate()
                        helper.wait(10)
                    program.close()
    finally:
        sway_context.__exit__(None, None, None)


class SelectionWindow:
    """The native GTK window of the Wayland tests, text selected with Ctrl+A
    as a user would; its key log says which keys reached it."""

    TITLE = "selection window"

    def __init__(self, desk, text):
        self.state_file = os.path.join(desk.folder, "window.state")
        self.key_log = os.path.join(desk.folder, "window.keys")
        text_file = os.path.join(desk.folder, "window.txt")
        with open(text_file, "w", encoding="utf-8") as file:
            file.write(text)
        environment = dict(desk.sway.client_environment(), GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
        desk.helpers.append(subprocess.Popen(
            [desk.options.selection_window, text_file, self.state_file, self.key_log], env=environment,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check_native(desk.sway, self.TITLE)

        def selected():
            # wtype's virtual keyboard gives the seat keys; the new window
            # has the focus.
            subprocess.run(["wtype", "-M", "ctrl", "a", "-m", "ctrl"], env=desk.sway.client_environment(),
                           capture_output=True)
            return self.state() == "selected"

        wait_until(selected, 30, "the window to select its text")
        # GTK says it owns the selection before the compositor has it.
        wait_until(lambda: desk.primary() == text, 30, "the compositor to offer the window's selection")

    def state(self):
        try:
            with open(self.state_file) as file:
                return file.readline().strip()
        except OSError:
            return ""

    def keys(self):
        with open(self.key_log) as file:
            return [line.strip() for line in file]


def case_read_selection_in_sway(options):
    with sway_desk(options) as d:
        d.copy_to_clipboard(CLIPBOARD)
        window = SelectionWindow(d, SELECTED)
        d.start_again("--read-selection")
        text = d.read_text()
        check(text == SELECTED, f"the page read {text!r}")
        check(d.clipboard() == CLIPBOARD, f"the clipboard now holds {d.clipboard()!r}")
        # The window had the focus when the shortcut ran: a Ctrl+C or any
        # other key sent would have reached it. Only the user's Ctrl+A did.
        sent = set(window.keys()) - {"Control_L", "a"}
        check(not sent, f"keys reached the window: {sorted(sent)}")


def case_read_selection_of_an_unfocused_window_in_sway(options):
    with sway_desk(options) as d:
        SelectionWindow(d, SELECTED)
        # The user moves on to an empty workspace; the selection stays.
        d.sway.swaymsg("workspace", "elsewhere")
        wait_until(lambda: not d.sway.window(SelectionWindow.TITLE)["visible"], 30, "the window to go out of sight")
        d.start_again("--read-selection")
        text = d.read_text()
        check(text == SELECTED, f"the page read {text!r}")


def case_nothing_selected_in_sway(options):
    with sway_desk(options) as d:
        # Something is on the clipboard; it is not read in the selection's place.
        d.copy_to_clipboard(CLIPBOARD)
        d.start_again("--read-selection")
        text = d.read_text()
        check(text == "", f"the page read {text!r} with nothing selected")
        check(d.clipboard() == CLIPBOARD, f"the clipboard now holds {d.clipboard()!r}")



def focused_window(sway):
    """The title of the window with the keyboard focus, and whether it is
    in sight."""
    window = next((w for w in sway.windows() if w.get("focused")), None)
    return (window.get("name"), window.get("visible")) if window else (None, False)


def activate_tray_item(d):
    """A left click on the tray icon, as a host without activation tokens
    (waybar) sends it."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=d.session["DBUS_SESSION_BUS_ADDRESS"])

    def call(*args):
        result = subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else None

    def item():
        names = re.findall(r"'(org\.kde\.StatusNotifierItem-[^']*)'",
                           call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                "--method", "org.freedesktop.DBus.ListNames") or "")
        return names[0] if names else None

    name = wait_until(item, 30, "the tray item on the bus")
    check(call("--dest", name, "--object-path", "/StatusNotifierItem", "--method",
               "org.kde.StatusNotifierItem.Activate", "0", "0") is not None, "Activate was refused")


def case_second_start_brings_the_open_window_forward_in_sway(options):
    """The Reader window is open, another window has the focus: starting the
    program again puts the Reader window in front of the user, focused."""
    with sway_desk(options) as d:
        SelectionWindow(d, SELECTED)
        wait_until(lambda: focused_window(d.sway)[0] == SelectionWindow.TITLE, 30, "the other window to have the focus")
        d.start_again()
        wait_until(lambda: focused_window(d.sway) == (TITLE, True), 15, "the Reader window to come forward, focused")


def case_tray_click_brings_the_window_from_another_workspace_in_sway(options):
    """The Reader window is open on one workspace, the user on another: a
    click on the tray icon brings the window to the user."""
    with sway_desk(options) as d:
        d.sway.swaymsg("workspace", "elsewhere")
        wait_until(lambda: not d.sway.window(TITLE)["visible"], 30, "the window to go out of sight")
        activate_tray_item(d)
        wait_until(lambda: focused_window(d.sway) == (TITLE, True), 15, "the Reader window to come to the user")
        workspace = next(w for w in d.sway.query("get_workspaces") if w["focused"])
        check(workspace["name"] == "elsewhere", f"the user was taken to workspace {workspace['name']!r}")


# Each output shows only its background, a colour of its own that no window
# has. Sizes are not sway's default, so a picture of some other size shows.
Output = collections.namedtuple("Output", "name mode position scale colour")
SCREENS = {
    "one": [Output("HEADLESS-1", "800x600", "0 0", 1, (255, 0, 0))],
    # The pointer's output is the right one, at twice the pixels of its
    # layout size.
    "two": [Output("HEADLESS-1", "640x480", "0 0", 1, (255, 0, 0)),
            Output("HEADLESS-2", "800x600", "640 0", 2, (0, 0, 255))],
}
SCREEN_POINTS = ((0.1, 0.1), (0.5, 0.5), (0.9, 0.9))


def jpeg_pixels(options, jpeg, size):
    with tempfile.NamedTemporaryFile(suffix=".jpg") as file:
        file.write(jpeg)
        file.flush()
        points = [f"{int(fx * size[0])},{int(fy * size[1])}" for fx, fy in SCREEN_POINTS]
        out = subprocess.run([options.jpeg_probe, file.name, *points], capture_output=True, text=True)
    check(out.returncode == 0, f"not a JPEG: {out.stderr}")
    lines = out.stdout.split("\n")
    found = tuple(int(v) for v in lines[0].split()[1:3])
    return found, [tuple(int(v) for v in line.split()[3:6]) for line in lines[1:] if line]


def ppm_pixels(ppm, size):
    """The pixels at SCREEN_POINTS of a binary PPM (P6, 8 bits) of `size`."""
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    check(header is not None and (int(header[1]), int(header[2])) == size, f"grim gave {ppm[:20]!r}")
    pixels = ppm[header.end():]
    offsets = [3 * (int(fy * size[1]) * size[0] + int(fx * size[0])) for fx, fy in SCREEN_POINTS]
    return [tuple(pixels[o:o + 3]) for o in offsets]


def all_of(colour, pixels):
    # JPEG is lossy.
    return all(abs(a - b) <= 40 for pixel in pixels for a, b in zip(pixel, colour))


def pixel_size(sway, name):
    """The output's size in pixels, as sway reports it."""
    mode = next(o for o in sway.query("get_outputs") if o["name"] == name)["current_mode"]
    return mode["width"], mode["height"]


def set_up_outputs(outputs):
    def set_up(sway, _folder):
        for output in outputs[1:]:
            sway.swaymsg("create_output")
        for output in outputs:
            colour = "#{:02x}{:02x}{:02x}".format(*output.colour)
            sway.swaymsg("output", output.name, "mode", output.mode, "pos", *output.position.split(),
                         "scale", str(output.scale), "bg", colour, "solid_color")
        # grim straight from the compositor, as PPM, before any window.
        for output in outputs:
            def drawn():
                shot = subprocess.run(["grim", "-t", "ppm", "-o", output.name, "-"],
                                      env=sway.client_environment(), capture_output=True)
                return shot.returncode == 0 and all_of(output.colour,
                                                       ppm_pixels(shot.stdout, pixel_size(sway, output.name)))

            wait_until(drawn, 60, f"swaybg to draw {output.name}'s background")

    return set_up


def read_screen(options, outputs):
    """--read-screen with the pointer (sway: the focus) on the last output:
    the page gets that output alone at its pixel size, the Reader window
    hidden from it."""
    with sway_desk(options, portal=True, before_program=set_up_outputs(outputs)) as d:
        wait_until(lambda: (d.sway.window(TITLE) or {}).get("visible"), 30, "the Reader window to show")
        pointer = outputs[-1]
        d.sway.swaymsg("focus", "output", pointer.name)
        size = pixel_size(d.sway, pointer.name)
        d.start_again("--read-screen")
        call = wait_until(lambda: d.server.of_kind("readImage"), 60, "a readImage call at the page")[0]
        found, pixels = jpeg_pixels(options, base64.b64decode(call["detail"], validate=True), size)
        check(found == size, f"the picture is {found}, {pointer.name} {size}")
        check(all_of(pointer.colour, pixels), f"the picture shows {pixels}, not {pointer.name}'s background alone")
        # The portal's file of this request is not left behind.
        wait_until(lambda: not os.path.exists("/tmp/out.png"), 30, "the portal's file to be deleted")
        wait_until(lambda: (d.sway.window(TITLE) or {}).get("visible"), 30, "the Reader window to come back")


def case_read_screen_in_sway(options):
    read_screen(options, SCREENS["one"])


def case_read_screen_of_the_pointer_output_in_sway(options):
    read_screen(options, SCREENS["two"])


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
