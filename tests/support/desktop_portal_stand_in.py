#!/usr/bin/python3
"""A stand-in for org.freedesktop.portal.Desktop itself, for what the real
1.16 frontend cannot show: the host Registry of newer portals, and requests
answered early, late, never or refused.

It serves at /org/freedesktop/portal/desktop:
- org.freedesktop.host.portal.Registry.Register (unless --no-registry);
- app.quorvelread.test.Echo.Ask(text, options): a portal-style request. The
  Response signal goes out BEFORE the method returns the request's handle,
  the race the portal documentation warns of. Text "silent" gets no
  response, "cancel" gets response 1, anything else response 0 with
  {"text": text};
- app.quorvelread.test.Echo.Calls: every call so far ("Register app.id",
  "Ask hello", "Close silent").
"""

import argparse
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
  <interface name="app.quorvelread.test.Echo">
    <method name="Ask">
      <arg type="s" name="text" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Calls"><arg type="as" name="calls" direction="out"/></method>
  </interface>
</node>
"""

REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""

PATH = "/org/freedesktop/portal/desktop"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-registry", action="store_true")
    args = parser.parse_args()

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    calls = []
    requests = []

    def on_request_call(text):
        def handler(connection, sender, path, interface, name, params, invocation):
            calls.append("Close " + text)
            invocation.return_value(None)
        return handler

    def method(connection, sender, path, interface, name, params, invocation):
        if name == "Register":
            calls.append("Register " + params.unpack()[0])
            invocation.return_value(None)
        elif name == "Calls":
            invocation.return_value(GLib.Variant("(as)", (calls,)))
        elif name == "Ask":
            text, options = params.unpack()
            calls.append("Ask " + text)
            token = options.get("handle_token", "none")
            handle = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
            info = Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0]
            requests.append(connection.register_object(handle, info, on_request_call(text), None, None))
            if text == "cancel":
                connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                       GLib.Variant("(ua{sv})", (1, {})))
            elif text != "silent":
                connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                       GLib.Variant("(ua{sv})", (0, {"text": GLib.Variant("s", text)})))
            connection.flush_sync(None)
            invocation.return_value(GLib.Variant("(o)", (handle,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        if args.no_registry and interface.name.endswith("Registry"):
            continue
        connection.register_object(PATH, interface, method, None, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(connection, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *a: loop.quit())
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
