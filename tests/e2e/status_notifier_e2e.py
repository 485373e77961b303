#!/usr/bin/env python3
"""End-to-end cases for the StatusNotifierItem tray: the test build on a
private session bus (run under dbus-run-session), with a
StatusNotifierWatcher and a host of our own that reads the item and its
menu over D-Bus the way a desktop panel does."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from harness import Failure, Program, ReaderServer, VirtualDisplay, check, run_case  # noqa: E402

EXTRA = ("--drive", "--icons", "--foreground", "--client")
ITEM = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"
ENTRY = "app.quorvelread.desktop"
TOOLTIP = "Quorvel Read: Ctrl+Alt+R reads selected text"
# The menu as a host shows it: (type, label, toggle type) from top to bottom.
LAYOUT = [
    ("standard", "Open Quorvel Read", ""),
    ("separator", "", ""),
    ("standard", "Read selected text  (Ctrl+Alt+R)", ""),
    ("standard", "Read my screen  (Ctrl+Alt+S)", ""),
    ("standard", "Play / pause  (Ctrl+Alt+P)", ""),
    ("standard", "Stop reading", ""),
    ("separator", "", ""),
    ("standard", "Start at login", "checkmark"),
    ("standard", "Check for updates", ""),
    ("standard", "Quit Quorvel Read", ""),
]
OPEN, READ_SELECTION, READ_SCREEN, PLAY, STOP, AUTOSTART, UPDATE, QUIT = 0, 2, 3, 4, 5, 7, 8, 9
ICON_SIZES = (16, 24, 32, 48, 64, 256)

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def pump_until(predicate, timeout, what):
    """Runs our side of the bus (the watcher's method calls) while waiting."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def private_connection():
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


class Watcher:
    """A StatusNotifierWatcher with its host on a connection of its own, so
    that closing it takes it off the bus as a crashed panel would."""

    def __init__(self):
        self.bus = private_connection()
        self.registrations = []  # (sender, service)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.object = self.bus.register_object("/StatusNotifierWatcher", info.interfaces[0], self._call,
                                               self._get, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", (WATCHER, 4)), None,
                                   Gio.DBusCallFlags.NONE, -1, None)
        check(reply.unpack()[0] == 1, "the watcher could not take its name")

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            self.registrations.append((sender, parameters.unpack()[0]))
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, name):
        values = {
            "RegisteredStatusNotifierItems": GLib.Variant("as", [s for _, s in self.registrations]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }
        return values.get(name)

    def wait_registered(self, count=1):
        pump_until(lambda: len(self.registrations) >= count, 15, f"registration number {count} of the item")
        return self.registrations[count - 1][1]

    def close(self):
        self.bus.unregister_object(self.object)
        self.bus.close_sync(None)


class Host:
    """Reads the item and its menu, and acts on them, as a panel does."""

    def __init__(self, service):
        self.bus = private_connection()
        self.service = service

    def call(self, path, interface, method, arguments=None, reply_type=None):
        reply = self.bus.call_sync(self.service, path, interface, method, arguments,
                                   GLib.VariantType(reply_type) if reply_type else None, Gio.DBusCallFlags.NONE,
                                   10_000, None)
        return reply.unpack() if reply is not None else None

    def owner_pid(self):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (self.service,)), None,
                                  Gio.DBusCallFlags.NONE, -1, None).unpack()[0]

    def properties(self):
        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         GLib.Variant("(s)", (ITEM,)), "(a{sv})")[0]

    def item_method(self, method, *arguments, signature="(ii)"):
        self.call("/StatusNotifierItem", ITEM, method, GLib.Variant(signature, arguments))

    def layout(self, menu_path):
        _, (_, _, children) = self.call(menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                                        "(u(ia{sv}av))")
        return children  # (id, properties, children) each

    def click(self, menu_path, item_id):
        self.call(menu_path, MENU, "Event", GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))


class Session:
    def __init__(self, options, display, server, program, folders):
        self.options, self.display, self.server, self.program, self.folders = (options, display, server, program,
                                                                             folders)

    def drive(self, *args):
        result = subprocess.run([self.options.drive, *args], env=self.program.env, capture_output=True, text=True)
        check(result.returncode == 0, f"x11_drive {args} failed: {result.stderr}")
        return result.stdout.strip()

    def window(self):
        return self.program.window()

    def wait_calls(self, kind, count, timeout=15):
        return pump_until(lambda: len(self.server.of_kind(kind)) >= count and self.server.of_kind(kind), timeout,
                          f"{count} {kind} call(s) at the page")

    def xembed_icon_embedded(self):
        found = self.drive("find-class", "main")
        return found != "none" and int(found.split()[2]) > 1


@contextlib.contextmanager
def session(options, with_trayer=False, routes=None, autostart_entry=False):
    check("DBUS_SESSION_BUS_ADDRESS" in os.environ, "run these cases under dbus-run-session")
    base = tempfile.mkdtemp(prefix="quorvel-sni-")
    folders = {name: os.path.join(base, name) for name in ("home", "machine", "user")}
    for path in folders.values():
        os.makedirs(path)
    os.makedirs(os.path.join(folders["machine"], "autostart"))
    if autostart_entry:
        os.makedirs(os.path.join(folders["user"], "autostart"))
        with open(os.path.join(folders["user"], "autostart", ENTRY), "w", encoding="utf-8") as file:
            file.write(f"[Desktop Entry]\nType=Application\nName=Quorvel Read\nExec={options.program} --hidden\n")
    with contextlib.ExitStack() as stack:
        display = stack.enter_context(VirtualDisplay())
        server = ReaderServer(options.port, f"{options.pki}/server.pem", f"{options.pki}/server.key",
                              f"{options.fixtures}/reader.html")
        server.routes.update(routes or {})
        stack.enter_context(server)
        if with_trayer:
            host = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "false"],
                                    env=dict(os.environ, DISPLAY=display.name), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            stack.callback(lambda: (host.terminate(), host.wait(5)))
            time.sleep(0.5)  # the host has to own the tray selection before the icon looks for it
        # No accessibility bus: the private bus would start one for the program.
        env = {"XDG_CONFIG_DIRS": folders["machine"], "XDG_CONFIG_HOME": folders["user"], "NO_AT_BRIDGE": "1",
               "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
        program = Program(options, display, ["--hidden"], env=env, home=folders["home"])
        stack.callback(program.close)
        stack.callback(shutil.rmtree, base, True)
        program.wait_line(lambda line: line == "ready", 30)
        server.wait_loaded()
        yield Session(options, display, server, program, folders)


def argb_of_png(path):
    """The PNG's pixels as the item protocol carries them: ARGB32, big-endian."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    channels, pixels = pixbuf.get_n_channels(), pixbuf.get_pixels()
    out = bytearray()
    for y in range(height):
        for x in range(width):
            p = y * stride + x * channels
            r, g, b = pixels[p], pixels[p + 1], pixels[p + 2]
            a = pixels[p + 3] if pixbuf.get_has_alpha() else 255
            out += bytes((a, r, g, b))
    return width, height, bytes(out)


def case_item_registers_with_its_properties(options):
    watcher = Watcher()
    try:
        with session(options) as s:
            service = watcher.wait_registered()
            host = Host(service)
            check(host.owner_pid() == s.program.process.pid, f"{service} does not belong to the program")
            props = host.properties()
            expected = {"Category": "ApplicationStatus", "Id": "quorvel-read", "Title": "Quorvel Read",
                        "Status": "Active", "ItemIsMenu": False, "Menu": "/MenuBar", "WindowId": 0}
            for name, value in expected.items():
                check(props.get(name) == value, f"{name} is {props.get(name)!r}, expected {value!r}")
            tooltip = props.get("ToolTip")
            check(tooltip is not None and tooltip[2] == TOOLTIP, f"the tooltip is {tooltip!r}")
            pixmaps = props.get("IconPixmap")
            check(sorted(w for w, _, _ in pixmaps) == list(ICON_SIZES),
                  f"icon sizes {[(w, h) for w, h, _ in pixmaps]}")
            for width, height, data in pixmaps:
                want = argb_of_png(os.path.join(options.icons, f"{width}x{width}.png"))
                check((width, height, bytes(data)) == want, f"the {width} px icon differs from {width}x{width}.png")

            # A host without a menu of its own asks for one; the window stays.
            host.item_method("ContextMenu", 10, 10)
            pump_until(lambda: s.drive("mapped-type", "POPUP_MENU") == "yes", 10, "the context menu to open")
            s.drive("keys", "Escape")
            pump_until(lambda: s.drive("mapped-type", "POPUP_MENU") == "no", 10, "the context menu to close")
            check(s.window() == "unmapped", "the context menu showed the window")
            host.item_method("SecondaryActivate", 10, 10)
            time.sleep(0.3)
            check(s.window() == "unmapped", "a middle click showed the window")
            host.item_method("Activate", 10, 10)
            pump_until(lambda: s.window() == "mapped", 10, "Activate to show the window")
    finally:
        watcher.close()


def layout_rows(children):
    rows = []
    for child_id, properties, _ in children:
        rows.append((child_id, properties.get("type", "standard"), properties.get("label", ""),
                     properties.get("toggle-type", ""), properties.get("toggle-state")))
    return rows


def case_menu_entries_and_check_mark(options):
    up_to_date = (204, "application/json", b"")
    watcher = Watcher()
    try:
        # Recorded to start at login before the program starts: the mark is on.
        with session(options, routes={"/latest.json": up_to_date}, autostart_entry=True) as s:
            host = Host(watcher.wait_registered())
            menu = host.properties()["Menu"]
            rows = layout_rows(host.layout(menu))
            check([(t, label, toggle) for _, t, label, toggle, _ in rows] == LAYOUT, f"the menu is {rows}")
            ids = [row[0] for row in rows]

            def mark():
                return layout_rows(host.layout(menu))[AUTOSTART][4]
            check(mark() == 1, f"with the entry recorded the mark is {mark()!r}")

            # Written where the account may write: the system folder first.
            entries = [os.path.join(s.folders[f], "autostart", ENTRY) for f in ("machine", "user")]
            host.click(menu, ids[AUTOSTART])
            pump_until(lambda: mark() == 0, 10, "the mark to go off")
            check(not any(map(os.path.exists, entries)), "the autostart entry is still there")
            host.click(menu, ids[AUTOSTART])
            pump_until(lambda: mark() == 1, 10, "the mark to come on")
            check(any(map(os.path.exists, entries)), "no autostart entry was written")

            host.click(menu, ids[PLAY])
            s.wait_calls("toggle", 1)
            host.click(menu, ids[STOP])
            s.wait_calls("stop", 1)
            time.sleep(0.3)
            check(s.window() == "unmapped", "play/pause or stop showed the window")
            host.click(menu, ids[OPEN])
            pump_until(lambda: s.window() == "mapped", 10, "Open to show the window")
            host.click(menu, ids[READ_SCREEN])
            s.wait_calls("readImage", 1, timeout=20)
            host.click(menu, ids[READ_SELECTION])
            s.wait_calls("readText", 1)
            automatic = len(s.server.notices())
            host.click(menu, ids[UPDATE])
            pump_until(lambda: len(s.server.notices()) > automatic, 20, "the update check's notice")
            check(s.server.notices()[-1] == "Quorvel Read is up to date.", f"notice {s.server.notices()[-1]!r}")
            host.click(menu, ids[QUIT])
            check(s.program.process.wait(10) == 0, f"Quit ended with {s.program.process.returncode}")
    finally:
        watcher.close()


def case_menu_reads_selection_with_the_panel_focused(options):
    """A panel shows the item's menu itself and may take the keyboard focus
    for it (a window of the dock type here): "Read selected text" still
    reads the program the user was in, which gets the focus back."""
    watcher = Watcher()
    try:
        with session(options) as s:
            host = Host(watcher.wait_registered())
            menu = host.properties()["Menu"]
            ids = [row[0] for row in layout_rows(host.layout(menu))]
            foreground = Program(options, s.display, program_path=options.foreground)
            panel = Program(options, s.display, program_path=options.client)
            try:
                foreground.wait_line(lambda line: line == "ready", 30)
                panel.wait_line(lambda line: line == "ready", 10)
                panel.command("window Plasmashell Panel")
                panel.command("type DOCK")

                def focus_of(title):
                    return subprocess.run([options.probe, "focus", title], env=s.program.env, capture_output=True,
                                          text=True).stdout.strip()
                text = "read through the panel"
                foreground.command(f"select {text.encode('utf-8').hex()}")
                pump_until(lambda: focus_of("Foreground") == "focused", 10, "the foreground program to have the focus")
                time.sleep(1.5)  # the user works there a moment (the tracker looks every 0.2 s)
                panel.command("focus")
                # (x11_probe finds windows of the normal type only.)
                pump_until(lambda: focus_of("Foreground") == "elsewhere", 10, "the panel to take the focus")
                host.click(menu, ids[READ_SELECTION])
                got = s.wait_calls("readText", 1)[0]["detail"]
                check(got == text, f"the page got {got!r}")
            finally:
                panel.close()
                foreground.close()
    finally:
        watcher.close()


def case_watcher_comes_and_goes(options):
    """No watcher: the XEmbed icon. A watcher: the item, and no XEmbed icon.
    The watcher gone: the XEmbed icon again; back: the item registers again."""
    with session(options, with_trayer=True) as s:
        pump_until(s.xembed_icon_embedded, 15, "the XEmbed icon without a watcher")
        watcher = Watcher()
        try:
            watcher.wait_registered(1)
            pump_until(lambda: not s.xembed_icon_embedded(), 10, "the XEmbed icon to go once the item is watched")
        finally:
            watcher.close()
        pump_until(s.xembed_icon_embedded, 15, "the XEmbed icon once the watcher went away")
        watcher = Watcher()
        try:
            service = watcher.wait_registered(1)
            pump_until(lambda: not s.xembed_icon_embedded(), 10, "the XEmbed icon to go again")
            host = Host(service)
            host.item_method("Activate", 0, 0)
            pump_until(lambda: s.window() == "mapped", 10, "Activate to show the window")
            check(s.program.process.poll() is None, "the program ended")
        finally:
            watcher.close()


if __name__ == "__main__":
    raise SystemExit(run_case(globals(), EXTRA))
