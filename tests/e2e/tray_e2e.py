#!/usr/bin/env python3
"""End-to-end cases for the tray icon, its menu and start at login: the test
build next to a real XEmbed tray host (trayer) on a virtual display, the
icon clicked and the menu driven through XTest like a user would."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

from harness import Program, ReaderServer, VirtualDisplay, check, run_case, wait_until

EXTRA = ("--drive", "--foreground", "--client")
ENTRY = "app.quorvelread.desktop"
# Menu items as the keyboard walks them; separators are skipped.
OPEN, READ_SELECTION, READ_SCREEN, PLAY, STOP, AUTOSTART, UPDATE, QUIT = range(8)
NOBODY = 65534


class Tray:
    def __init__(self, options, display, program, server, folders):
        self.options, self.display, self.program, self.server, self.folders = (options, display, program, server,
                                                                             folders)

    def drive(self, *args):
        result = subprocess.run([self.options.drive, *args], env=self.program.env, capture_output=True, text=True)
        check(result.returncode == 0, f"x11_drive {args} failed: {result.stderr}")
        return result.stdout.strip()

    def icon_centre(self):
        def embedded():
            found = self.drive("find-class", "main")
            return found != "none" and int(found.split()[2]) > 1 and found
        x, y, w, h = (int(v) for v in wait_until(embedded, 15, "the tray icon to embed").split())
        return x + w // 2, y + h // 2

    def click_icon(self, button):
        x, y = self.icon_centre()
        self.drive("pointer", str(x), str(y))
        self.drive("click", str(button))

    def choose(self, item):
        self.click_icon(3)
        wait_until(lambda: self.drive("mapped-type", "POPUP_MENU") == "yes", 10, "the tray menu to open")
        self.drive("keys", *(["Down"] * (item + 1)), "Return")
        wait_until(lambda: self.drive("mapped-type", "POPUP_MENU") == "no", 10, "the tray menu to close")

    def window(self):
        return self.program.window()

    def wait_calls(self, kind, count, timeout=15):
        return wait_until(lambda: len(self.server.of_kind(kind)) >= count and self.server.of_kind(kind), timeout,
                          f"{count} {kind} call(s) at the page")

    def hide_window(self):
        self.program.probe("close")
        wait_until(lambda: self.window() == "unmapped", 10, "the Reader window to hide")


def make_folders(owner=None):
    base = tempfile.mkdtemp(prefix="quorvel-tray-")
    os.chmod(base, 0o755)
    folders = {name: os.path.join(base, name) for name in ("home", "machine", "user")}
    for path in folders.values():
        os.makedirs(path)
    os.makedirs(os.path.join(folders["machine"], "autostart"))
    if owner is not None:
        for name in ("home", "user"):
            for root, dirs, files in os.walk(folders[name]):
                os.chown(root, owner, owner)
            os.chown(folders[name], owner, owner)
    folders["base"] = base
    return folders


TRAYER = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
          "--SetDockType", "false"]
# A panel with its own notification area, under a window manager that names
# the active window.
TINT2 = ["tint2"]
OPENBOX = ["openbox", "--sm-disable"]


@contextlib.contextmanager
def tray_session(options, args=("--hidden",), routes=None, folders=None, as_user=None, host_command=TRAYER,
                 window_manager=None):
    folders = folders or make_folders()
    with VirtualDisplay() as display:
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        server.routes.update(routes or {})
        # The panel and the window manager keep their caches and settings in
        # a home of the session's own, never the caller's.
        desktop = os.path.join(folders["base"], "desktop")
        os.makedirs(desktop, exist_ok=True)
        display_env = dict(os.environ, DISPLAY=display.name, HOME=desktop, XDG_CONFIG_HOME=f"{desktop}/config",
                           XDG_CACHE_HOME=f"{desktop}/cache", XDG_DATA_HOME=f"{desktop}/data")
        manager = None
        if window_manager is not None:
            manager = subprocess.Popen(window_manager, env=display_env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            wait_until(lambda: supports_active_window(options, display_env), 15,
                       "the window manager to name the active window")
        host = subprocess.Popen(host_command, env=display_env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # the host has to own the tray selection before the icon looks for it
        env = {"XDG_CONFIG_DIRS": folders["machine"], "XDG_CONFIG_HOME": folders["user"]}
        try:
            with server:
                program = Program(options, display, list(args), env=env, home=folders["home"], as_user=as_user)
                try:
                    program.wait_line(lambda line: line == "ready", 30)
                    server.wait_loaded()
                    yield Tray(options, display, program, server, folders)
                finally:
                    program.close()
        finally:
            host.terminate()
            host.wait(5)
            if manager is not None:
                manager.terminate()
                manager.wait(5)
            shutil.rmtree(folders["base"], ignore_errors=True)


def case_icon_clicks(options):
    with tray_session(options) as t:
        check(t.window() == "unmapped", "started with --hidden, the window is there")
        x, y = t.icon_centre()
        t.drive("pointer", str(x), str(y))
        wait_until(lambda: t.drive("mapped-type", "TOOLTIP") == "yes", 10, "the icon's tooltip")
        # A right click opens the menu and leaves the window alone.
        t.click_icon(3)
        wait_until(lambda: t.drive("mapped-type", "POPUP_MENU") == "yes", 10, "the tray menu to open")
        t.drive("keys", "Escape")
        wait_until(lambda: t.drive("mapped-type", "POPUP_MENU") == "no", 10, "the tray menu to close")
        check(t.window() == "unmapped", "a right click showed the window")
        t.click_icon(1)
        wait_until(lambda: t.window() == "mapped", 10, "a left click to show the window")
        check(t.drive("mapped-type", "POPUP_MENU") == "no", "a left click opened the menu")


def case_menu_entries(options):
    up_to_date = (204, "application/json", b"")
    with tray_session(options, routes={"/latest.json": up_to_date}) as t:
        # Play/pause and stop reach the page and leave a hidden window hidden...
        t.choose(PLAY)
        t.wait_calls("toggle", 1)
        t.choose(STOP)
        t.wait_calls("stop", 1)
        time.sleep(0.3)
        check(t.window() == "unmapped", "play/pause or stop showed the window")
        t.choose(OPEN)
        wait_until(lambda: t.window() == "mapped", 10, "Open to show the window")
        # ...and a shown one shown.
        t.choose(PLAY)
        t.wait_calls("toggle", 2)
        check(t.window() == "mapped", "play/pause hid the window")
        t.hide_window()
        t.choose(READ_SCREEN)
        t.wait_calls("readImage", 1, timeout=20)
        wait_until(lambda: t.window() == "mapped", 10, "the window after reading the screen")
        t.hide_window()
        t.choose(READ_SELECTION)
        check(t.wait_calls("readText", 1)[0]["detail"] == "", "nothing was selected, yet readText got text")
        wait_until(lambda: t.window() == "mapped", 10, "the window after reading the selection")
        t.hide_window()
        automatic = len(t.server.notices())
        t.choose(UPDATE)
        wait_until(lambda: len(t.server.notices()) > automatic, 20, "the update check's notice")
        check(t.server.notices()[-1] == "Quorvel Read is up to date.", f"notice {t.server.notices()[-1]!r}")
        wait_until(lambda: t.window() == "mapped", 10, "the window after the update check")
        t.choose(QUIT)
        check(t.program.process.wait(10) == 0, f"Quit ended with {t.program.process.returncode}")


def focus_of(t, title):
    return subprocess.run([t.options.probe, "focus", title], env=t.program.env, capture_output=True,
                          text=True).stdout.strip()


def supports_active_window(options, env):
    result = subprocess.run([options.drive, "supports", "_NET_ACTIVE_WINDOW"], env=env, capture_output=True,
                            text=True)
    return result.returncode == 0 and result.stdout.strip() == "yes"


def focused(t, title, window_class):
    """Whether the window has the focus; gives it the focus if not, as a
    click would (a window manager may keep a new window from taking it)."""
    if focus_of(t, title) == "focused":
        return True
    subprocess.run([t.options.drive, "focus-class", window_class], env=t.program.env, capture_output=True)
    return False


def case_menu_reads_selection(options):
    """The menu's "Read selected text" reads the program the user was in,
    with the menu opened by a right click on the icon and the entry chosen
    with the keyboard, as a user does."""
    menu_reads_selection(options)


def case_menu_reads_selection_openbox_tint2(options):
    """As above, with the icon in tint2's notification area and openbox
    giving the focus and naming the active window."""
    menu_reads_selection(options, host_command=TINT2, window_manager=OPENBOX)


def menu_reads_selection(options, **session):
    with tray_session(options, **session) as t:
        foreground = Program(options, t.display, program_path=options.foreground)
        try:
            foreground.wait_line(lambda line: line == "ready", 30)
            text = "chosen from the tray menu"
            foreground.command(f"select {text.encode('utf-8').hex()}")
            wait_until(lambda: focused(t, "Foreground", "Foreground_app"), 10, "the foreground program to have the focus")
            time.sleep(0.5)
            t.choose(READ_SELECTION)
            got = t.wait_calls("readText", 1)[0]["detail"]
            check(got == text, f"the page got {got!r}")
            wait_until(lambda: t.window() == "mapped", 10, "the window after reading the selection")
        finally:
            foreground.close()


def case_update_check_endpoint_down(options):
    with tray_session(options, routes={"/latest.json": (0, "", b"")}) as t:
        t.choose(UPDATE)
        wait_until(lambda: t.server.notices(), 20, "the update check's notice")
        check(t.server.notices()[-1] == "Couldn't check for updates. Check your internet connection.",
              f"notice {t.server.notices()[-1]!r}")
        wait_until(lambda: t.window() == "mapped", 10, "the window after the failed check")


def read_entry(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def write_switched_off_entry(path, switch, owner=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"[Desktop Entry]\nType=Application\nName=Quorvel Read\nExec=/old/path --hidden\n{switch}\n")
    if owner is not None:
        os.chown(os.path.dirname(path), owner, owner)
        os.chown(path, owner, owner)


def check_fresh_entry(t, path):
    entry = read_entry(path)
    check(f'Exec="{os.path.abspath(t.program.program_path)}" --hidden' in entry, f"the entry says:\n{entry}")
    check("Name=Quorvel Read" in entry and "Type=Application" in entry, f"the entry says:\n{entry}")
    check("Hidden" not in entry and "X-GNOME-Autostart-enabled=false" not in entry, f"still switched off:\n{entry}")
    leftovers = [n for n in os.listdir(os.path.dirname(path)) if n != ENTRY]
    check(not leftovers, f"temporary files left behind: {leftovers}")


def check_switches_off_and_on(t, entry):
    """Choosing the item again removes the entry; once more writes it afresh."""
    t.choose(AUTOSTART)
    wait_until(lambda: not os.path.exists(entry), 5, f"{entry} to go")
    t.choose(AUTOSTART)
    wait_until(lambda: os.path.exists(entry), 5, f"{entry} to come back")
    check_fresh_entry(t, entry)


def case_start_at_login(options):
    folders = make_folders()
    machine = os.path.join(folders["machine"], "autostart", ENTRY)
    # Switched off by hand, pointing at an old path: the item starts
    # unchecked, so choosing it switches the entry on rather than removing it.
    write_switched_off_entry(machine, "Hidden=true")
    with tray_session(options, folders=folders) as t:
        t.choose(AUTOSTART)
        # Root may write the machine's folder, so the entry is kept there.
        wait_until(lambda: "Hidden" not in read_entry(machine), 5, "the machine's entry to be switched on")
        check_fresh_entry(t, machine)
        check(not os.path.exists(os.path.join(folders["user"], "autostart", ENTRY)), "a user entry was written too")
        check_switches_off_and_on(t, machine)


def case_start_at_login_as_ordinary_user(options):
    folders = make_folders(owner=NOBODY)
    machine = os.path.join(folders["machine"], "autostart", ENTRY)
    user = os.path.join(folders["user"], "autostart", ENTRY)
    write_switched_off_entry(user, "X-GNOME-Autostart-enabled=false", owner=NOBODY)
    with tray_session(options, folders=folders, as_user=NOBODY) as t:
        t.choose(AUTOSTART)
        # The machine's folder refuses this account: the entry is its own.
        wait_until(lambda: "enabled=false" not in read_entry(user), 5, "the user's entry to be switched on")
        check_fresh_entry(t, user)
        check(not os.path.exists(machine), "an ordinary user wrote the machine's entry")
        check(os.stat(user).st_uid == NOBODY, "the entry does not belong to the user")
        check_switches_off_and_on(t, user)


def case_quit_while_reading(options):
    with tray_session(options) as t:
        # A clipboard owner that has stopped answering holds the read in its
        # first step for its whole bound (a second), so that Quit, chosen
        # right after, finds it under way even on a busy machine.
        owner = Program(options, t.display, program_path=options.client)
        try:
            owner.wait_line(lambda line: line == "ready", 10)
            owner.command(f"own CLIPBOARD {'held by a program that hangs'.encode().hex()}")
            os.kill(owner.process.pid, signal.SIGSTOP)
            t.drive("keys", "ctrl+alt+r")
            t.choose(QUIT)
            check(t.program.process.wait(10) == 0, f"Quit during a read ended with {t.program.process.returncode}")
            check(not t.server.of_kind("readText"), "the read finished before Quit; the case shows nothing")
        finally:
            os.kill(owner.process.pid, signal.SIGCONT)
            owner.close()


def case_quiet_log_from_start_to_quit(options):
    """Start with the window shown and the icon docked, close the window,
    bring it back from the icon, quit from the menu: nothing on standard
    error says WARNING or CRITICAL on the way (GDK once did, at every start
    beside a tray host)."""
    with tray_session(options, args=()) as t:
        wait_until(lambda: t.window() == "mapped", 10, "the window at start")
        t.icon_centre()
        t.program.probe("close")
        wait_until(lambda: t.window() == "unmapped", 10, "the window to hide on close")
        t.click_icon(1)
        wait_until(lambda: t.window() == "mapped", 10, "a left click to show the window")
        t.choose(QUIT)
        check(t.program.process.wait(10) == 0, f"Quit ended with {t.program.process.returncode}")
        trouble = t.program.log_trouble()
        check(not trouble, "on standard error:\n" + "\n".join(trouble))


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
