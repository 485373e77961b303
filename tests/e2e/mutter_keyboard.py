#!/usr/bin/python3
"""A keyboard for headless mutter's seat, which has none: a remote desktop
session of mutter's own (org.gnome.Mutter.RemoteDesktop) on the bus named by
DBUS_SESSION_BUS_ADDRESS. With a keyboard, the focused window gets the
keyboard focus; the seat has one once it is first used, so each line "shift"
on standard input presses and releases Shift (answered "ok"). Prints "ready"
once the session runs and keeps it until its standard input ends (mutter
ends the session when we leave the bus)."""

import sys

from gi.repository import Gio

from gi.repository import GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
SHIFT = 0xFFE1


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    path = bus.call_sync(SERVICE, "/org/gnome/Mutter/RemoteDesktop", SERVICE, "CreateSession", None, None,
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
    bus.call_sync(SERVICE, path, SERVICE + ".Session", "Start", None, None, Gio.DBusCallFlags.NONE, 10000, None)
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "shift":
            for pressed in (True, False):
                bus.call_sync(SERVICE, path, SERVICE + ".Session", "NotifyKeyboardKeysym",
                              GLib.Variant("(ub)", (SHIFT, pressed)), None, Gio.DBusCallFlags.NONE, 10000, None)
            print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
