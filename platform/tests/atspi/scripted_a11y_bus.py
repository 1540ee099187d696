#!/usr/bin/python3
# "org.a11y.Bus" on the session bus, handing out the address given as argument 1.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)


class Bus(dbus.service.Object):
    @dbus.service.method("org.a11y.Bus", in_signature="", out_signature="s")
    def GetAddress(self):
        return sys.argv[1]


session = dbus.SessionBus()
name = dbus.service.BusName("org.a11y.Bus", session)
Bus(session, "/org/a11y/bus")
print("ready", flush=True)
GLib.MainLoop().run()
