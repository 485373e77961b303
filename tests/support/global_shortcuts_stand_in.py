#!/usr/bin/python3
"""A GlobalShortcuts portal back-end for tests, behind the real xdg-desktop-portal.

It owns --name on the bus named by DBUS_SESSION_BUS_ADDRESS and serves
org.freedesktop.impl.portal.GlobalShortcuts at /org/freedesktop/portal/desktop.
The test drives it through app.quorvelread.test.ShortcutsControl on the same
object: Press/Release send Activated/Deactivated for the last session made,
Calls returns every back-end call so far ("CreateSession",
"ListShortcuts", "BindShortcuts read-selection=CTRL+ALT+R,read-screen=CTRL+ALT+S").

--unbind-after-create ID (repeatable, with --binds-at-create-session): the
user removed that shortcut in the settings; the session does not list it.

--binds-at-create-session: behaves as KDE Plasma 5.27's portal (a stand-in
for it, not the real one): the shortcuts are taken only from CreateSession's
"shortcuts" option and bound there, in a component named after the session's
token that outlives the session (KDE's shortcut daemon keeps it), so a later
session with the same token finds them bound; ListShortcuts lists the
component; BindShortcuts binds nothing, answers success with no shortcuts and
stands for opening the desktop's shortcut settings. Its calls are recorded as
"CreateSession token=<token> shortcuts=<id>=<keys>,..." and
"BindShortcuts ... (opens the shortcut settings)".

--bound ID[=KEYS] (repeatable): shortcuts the user bound earlier, listed by
ListShortcuts from the start, with KEYS as their trigger_description
("earlier" when not given). ChangeTrigger(id, keys) binds the shortcut to
other keys, as the user does in the desktop's settings, and sends
ShortcutsChanged. --refuse: BindShortcuts answers 1 (the user
cancelled the dialog). --hold-bind: BindShortcuts answers only when the
test calls AnswerBind (the user taking their time over the dialog).
"""

import argparse
import sys
import time

from gi.repository import Gio, GLib

IMPL_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="app.quorvelread.test.ShortcutsControl">
    <method name="Press"><arg type="s" name="id" direction="in"/></method>
    <method name="Release"><arg type="s" name="id" direction="in"/></method>
    <method name="Calls"><arg type="as" name="calls" direction="out"/></method>
    <method name="AnswerBind"/>
    <method name="ChangeTrigger"><arg type="s" name="id" direction="in"/><arg type="s" name="keys" direction="in"/></method>
  </interface>
</node>
"""

SESSION_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"
PATH = "/org/freedesktop/portal/desktop"


class StandIn:
    def __init__(self, connection, bound, refuse, hold_bind, binds_at_create_session=False):
        self.connection = connection
        self.binds_at_create_session = binds_at_create_session
        self.components = {}  # token -> {id: properties}, as KDE's daemon keeps them
        self.unbind_after_create = set()
        self.bound = {}
        for entry in bound:
            id_, given, keys = entry.partition("=")
            self.bound[id_] = {"description": GLib.Variant("s", id_),
                               "trigger_description": GLib.Variant("s", keys if given else "earlier")}
        self.refuse = refuse
        self.hold_bind = hold_bind
        self.held = None
        self.calls = []
        self.session = None
        self.session_objects = {}

    def export_session(self, connection, session_handle):
        # A frontend that restarted makes the session again under the same
        # handle; the one it forgot goes.
        if session_handle in self.session_objects:
            return
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        self.session_objects[session_handle] = connection.register_object(
            session_handle, info, lambda *a: a[-1].return_value(None), None, None)

    def shortcut_list(self):
        return GLib.Variant("a(sa{sv})", [(id_, props) for id_, props in sorted(self.bound.items())])

    def emit(self, signal, id_):
        if self.session is None:
            return False
        timestamp = int(time.time() * 1_000_000)
        self.connection.emit_signal(None, PATH, IMPL, signal,
                                    GLib.Variant("(osta{sv})", (self.session, id_, timestamp, {})))
        self.connection.flush_sync(None)
        return True

    def method(self, connection, sender, path, interface, name, params, invocation):
        if interface == "app.quorvelread.test.ShortcutsControl":
            if name == "Calls":
                invocation.return_value(GLib.Variant("(as)", (self.calls,)))
            elif name == "ChangeTrigger":
                id_, keys = params.unpack()
                self.bound.setdefault(id_, {"description": GLib.Variant("s", id_)})
                self.bound[id_]["trigger_description"] = GLib.Variant("s", keys)
                if self.session is not None:
                    self.connection.emit_signal(None, PATH, IMPL, "ShortcutsChanged",
                                                GLib.Variant("(oa(sa{sv}))", (self.session, sorted(self.bound.items()))))
                    self.connection.flush_sync(None)
                invocation.return_value(None)
            elif name == "AnswerBind":
                if self.held is None:
                    invocation.return_dbus_error("app.quorvelread.test.NothingHeld", "no BindShortcuts waits")
                    return
                held, shortcuts = self.held
                self.held = None
                self.answer_bind(held, shortcuts)
                invocation.return_value(None)
            elif self.emit("Activated" if name == "Press" else "Deactivated", params.unpack()[0]):
                invocation.return_value(None)
            else:
                invocation.return_dbus_error("app.quorvelread.test.NoSession", "no session yet")
            return
        if name == "CreateSession" and self.binds_at_create_session:
            _, session_handle, _, options = params.unpack()
            token = session_handle.rsplit("/", 1)[-1]
            given = options.get("shortcuts", [])
            self.calls.append(f"CreateSession token={token} shortcuts=" + ",".join(
                id_ + "=" + props.get("preferred_trigger", "") for id_, props in given))
            component = self.components.setdefault(token, {})
            for id_, props in given:
                component.setdefault(id_, {"description": GLib.Variant("s", props.get("description", "")),
                                           "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
            for id_ in self.unbind_after_create:
                component.pop(id_, None)
            self.bound = component
            self.session = session_handle
            self.export_session(connection, session_handle)
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {"session_id": GLib.Variant("s", "stand-in")})))
        elif name == "CreateSession":
            _, session_handle, _, _ = params.unpack()
            self.calls.append("CreateSession")
            self.session = session_handle
            self.export_session(connection, session_handle)
            # The 1.16 frontend passes on the session's shortcuts as well.
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {"session_id": GLib.Variant("s", "stand-in"),
                                                                  "shortcuts": self.shortcut_list()})))
        elif name == "ListShortcuts":
            self.calls.append("ListShortcuts")
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": self.shortcut_list()})))
        elif name == "BindShortcuts" and self.binds_at_create_session:
            _, _, shortcuts, _, _ = params.unpack()
            self.calls.append("BindShortcuts " + ",".join(
                id_ + "=" + props.get("preferred_trigger", "") for id_, props in shortcuts) +
                " (opens the shortcut settings)")
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant("a(sa{sv})", [])})))
        elif name == "BindShortcuts":
            _, _, shortcuts, _, _ = params.unpack()
            self.calls.append("BindShortcuts " + ",".join(
                id_ + "=" + props.get("preferred_trigger", "") for id_, props in shortcuts))
            if self.hold_bind:
                self.held = (invocation, shortcuts)
                return
            self.answer_bind(invocation, shortcuts)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    def answer_bind(self, invocation, shortcuts):
        if self.refuse:
            invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
            return
        for id_, props in shortcuts:
            trigger = props.get("preferred_trigger", "")
            self.bound[id_] = {
                "description": GLib.Variant("s", props.get("description", "")),
                "trigger_description": GLib.Variant("s", trigger)}
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {"shortcuts": self.shortcut_list()})))

    def get_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--bound", action="append", default=[])
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--hold-bind", action="store_true")
    parser.add_argument("--binds-at-create-session", action="store_true")
    parser.add_argument("--unbind-after-create", action="append", default=[])
    args = parser.parse_args()

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    stand_in = StandIn(connection, args.bound, args.refuse, args.hold_bind, args.binds_at_create_session)
    stand_in.unbind_after_create = set(args.unbind_after_create)
    node = Gio.DBusNodeInfo.new_for_xml(IMPL_XML)
    for interface in node.interfaces:
        connection.register_object(PATH, interface, stand_in.method, stand_in.get_property, None)
    loop = GLib.MainLoop()
    # Owned only once every object is in place: the test waits for the name.
    Gio.bus_own_name_on_connection(connection, args.name, Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *a: loop.quit())
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
