#!/usr/bin/python3
"""A portal back-end of our own for xdg-desktop-portal: the Access dialog
that answers as told, and (for a session where the frontend must ask it) a
Screenshot back-end of version 2 that records being called and fails.

Usage: stand_in_portal.py <bus name> <access answer: 0 grants, 1 denies> <log file>"""

import sys

from gi.repository import Gio, GLib

ACCESS_XML = """<node><interface name="org.freedesktop.impl.portal.Access">
  <method name="AccessDialog">
    <arg type="o" name="handle" direction="in"/><arg type="s" name="app_id" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/><arg type="s" name="title" direction="in"/>
    <arg type="s" name="subtitle" direction="in"/><arg type="s" name="body" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
</interface>
<interface name="org.freedesktop.impl.portal.Screenshot">
  <method name="Screenshot">
    <arg type="o" name="handle" direction="in"/><arg type="s" name="app_id" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface></node>"""


def main():
    bus_name, answer, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    interfaces = Gio.DBusNodeInfo.new_for_xml(ACCESS_XML).interfaces

    def record(line):
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")

    def call(_conn, _sender, _path, interface, method, _params, invocation):
        record(interface + "." + method)
        if method == "AccessDialog":
            invocation.return_value(GLib.Variant("(ua{sv})", (answer, {})))
        else:
            invocation.return_value(GLib.Variant("(ua{sv})", (2, {})))

    def get_property(_conn, _sender, _path, _interface, name):
        return GLib.Variant("u", 2) if name == "version" else None

    for interface in interfaces:
        bus.register_object("/org/freedesktop/portal/desktop", interface, call, get_property, None)
    Gio.bus_own_name_on_connection(bus, bus_name, Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
