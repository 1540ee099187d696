#!/usr/bin/python3
"""A scripted BlueZ for tests: owns org.bluez on the bus at DBUS_SYSTEM_BUS_ADDRESS and
serves ObjectManager, Adapter1, Device1, GattService1 and GattCharacteristic1 objects with
their Properties, as bluetoothd does. The test drives it through org.murmex.ScriptedBluez
at /script (add objects, switch power, take a device away and back, notify values, stream
packets at a rate) and reads the requests it got (Calls). Prints "ready" once it owns the
name."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
SCRIPT = "org.murmex.ScriptedBluez"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class NotReady(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.NotReady"


class BluezObject(dbus.service.Object):
    def __init__(self, root, path, interface, props):
        self.root = root
        self.path = path
        self.interface = interface
        self.props = props
        dbus.service.Object.__init__(self, root.bus, path)

    def set(self, **changes):
        changed = {}
        for name, value in changes.items():
            if self.props.get(name) != value:
                self.props[name] = value
                changed[name] = value
        if changed:
            self.PropertiesChanged(self.interface, changed, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props if interface == self.interface else {}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Adapter(BluezObject):
    @dbus.service.method(ADAPTER, in_signature="a{sv}", out_signature="")
    def SetDiscoveryFilter(self, filter):
        self.root.calls.append(" ".join(["SetDiscoveryFilter"] + ["%s=%s" % (k, filter[k]) for k in sorted(filter)]))
        if self.root.refuse_filter:
            raise Failed("Invalid arguments in method call")

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.root.calls.append("StartDiscovery")
        if not self.props["Powered"]:
            raise NotReady("Resource Not Ready")
        self.set(Discovering=dbus.Boolean(True))
        # What advertises nearby becomes a device once seen.
        for address, name, uuids in self.root.advertisers:
            path = self.path + "/dev_" + address.replace(":", "_")
            if path not in self.root.objects:
                self.root.add(Device, path, DEVICE,
                              {"Address": dbus.String(address), "Name": dbus.String(name),
                               "Alias": dbus.String(name), "Paired": dbus.Boolean(False),
                               "Adapter": dbus.ObjectPath(self.path), "Connected": dbus.Boolean(False),
                               "ServicesResolved": dbus.Boolean(False), "RSSI": dbus.Int16(-60),
                               "UUIDs": dbus.Array(uuids, signature="s")})

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.root.calls.append("StopDiscovery")
        self.set(Discovering=dbus.Boolean(False))


class Device(BluezObject):
    present = True

    def come_up(self):
        self.set(Connected=dbus.Boolean(True))
        self.set(ServicesResolved=dbus.Boolean(True))

    @dbus.service.method(DEVICE)
    def Connect(self):
        self.root.calls.append("Connect " + self.props["Address"])
        if not self.present or not self.root.adapter_powered():
            raise Failed("Page Timeout")
        self.come_up()

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        self.root.calls.append("Disconnect " + self.props["Address"])
        self.root.take_down(self)


class Characteristic(BluezObject):
    @dbus.service.method(CHAR, in_signature="", out_signature="")
    def StartNotify(self):
        self.root.calls.append("StartNotify " + self.props["UUID"])
        if not self.root.ignore_notify:
            self.set(Notifying=dbus.Boolean(True))

    @dbus.service.method(CHAR, in_signature="", out_signature="")
    def StopNotify(self):
        self.root.calls.append("StopNotify " + self.props["UUID"])
        if not self.root.ignore_notify:
            self.set(Notifying=dbus.Boolean(False))

    def notify(self, value):
        if not self.props["Notifying"]:
            return False
        self.props["Value"] = dbus.Array(value, signature="y")
        self.PropertiesChanged(CHAR, {"Value": self.props["Value"]}, [])
        return True


class Root(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.objects = {}
        self.calls = []
        self.ignore_notify = False
        self.refuse_filter = False
        self.stream = None
        self.advertisers = []
        dbus.service.Object.__init__(self, bus, "/")
        self.script = Script(self)

    def add(self, cls, path, interface, props):
        obj = cls(self, path, interface, props)
        self.objects[path] = obj
        self.InterfacesAdded(path, {interface: props})
        return obj

    def remove(self, path):
        obj = self.objects.pop(path)
        obj.remove_from_connection()
        self.InterfacesRemoved(path, [obj.interface])

    def adapter(self):
        return self.objects.get("/org/bluez/hci0")

    def adapter_powered(self):
        a = self.adapter()
        return a is not None and bool(a.props["Powered"])

    def device(self, address):
        for obj in self.objects.values():
            if isinstance(obj, Device) and obj.props["Address"] == address:
                return obj
        raise Failed("no device " + address)

    def characteristics_of(self, device):
        return [o for p, o in self.objects.items() if isinstance(o, Characteristic) and p.startswith(device.path + "/")]

    def take_down(self, device):
        for c in self.characteristics_of(device):
            c.set(Notifying=dbus.Boolean(False))
        device.set(ServicesResolved=dbus.Boolean(False))
        device.set(Connected=dbus.Boolean(False))

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {path: {o.interface: o.props} for path, o in self.objects.items()}

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Script(dbus.service.Object):
    def __init__(self, root):
        self.root = root
        dbus.service.Object.__init__(self, root.bus, "/script")

    @dbus.service.method(SCRIPT, in_signature="b")
    def AddAdapter(self, powered):
        self.root.add(Adapter, "/org/bluez/hci0", ADAPTER,
                      {"Address": "00:1A:7D:DA:71:13", "Powered": dbus.Boolean(powered),
                       "Discovering": dbus.Boolean(False)})

    @dbus.service.method(SCRIPT)
    def RemoveAdapter(self):
        for path in sorted(self.root.objects, reverse=True):
            self.root.remove(path)

    @dbus.service.method(SCRIPT, in_signature="b")
    def SetPowered(self, powered):
        if not powered:
            for obj in list(self.root.objects.values()):
                if isinstance(obj, Device) and obj.props["Connected"]:
                    self.root.take_down(obj)
        self.root.adapter().set(Powered=dbus.Boolean(powered))
        if powered:
            for obj in list(self.root.objects.values()):
                if isinstance(obj, Device) and obj.present and obj.props.get("Paired"):
                    obj.come_up()

    @dbus.service.method(SCRIPT, in_signature="s")
    def SetPowerState(self, state):
        self.root.adapter().set(PowerState=dbus.String(state))

    @dbus.service.method(SCRIPT, in_signature="ssb", out_signature="o")
    def AddDevice(self, address, alias, connected):
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        self.root.add(Device, path, DEVICE,
                      {"Address": dbus.String(address), "Name": dbus.String(alias), "Alias": dbus.String(alias),
                       "Paired": dbus.Boolean(True),
                       "Adapter": dbus.ObjectPath("/org/bluez/hci0"), "Connected": dbus.Boolean(connected),
                       "ServicesResolved": dbus.Boolean(connected), "UUIDs": dbus.Array([], signature="s")})
        return path

    @dbus.service.method(SCRIPT, in_signature="ssas")
    def AddAdvertiser(self, address, name, uuids):
        """A device nearby that advertises `name` and `uuids`: a discovery finds it."""
        self.root.advertisers.append((address, name, list(uuids)))

    @dbus.service.method(SCRIPT, in_signature="os", out_signature="o")
    def AddService(self, device, uuid):
        n = sum(1 for p in self.root.objects if p.startswith(device + "/service") and p.count("/") == 5)
        path = "%s/service%04x" % (device, 0x10 + 0x10 * n)
        self.root.add(BluezObject, path, SERVICE,
                      {"UUID": dbus.String(uuid), "Device": dbus.ObjectPath(device), "Primary": dbus.Boolean(True)})
        return path

    @dbus.service.method(SCRIPT, in_signature="osas", out_signature="o")
    def AddCharacteristic(self, service, uuid, flags):
        n = sum(1 for p in self.root.objects if p.startswith(service + "/char"))
        path = "%s/char%04x" % (service, int(service[-4:], 16) + 1 + n)
        self.root.add(Characteristic, path, CHAR,
                      {"UUID": dbus.String(uuid), "Service": dbus.ObjectPath(service),
                       "Flags": dbus.Array(flags, signature="s"), "Notifying": dbus.Boolean(False),
                       "Value": dbus.Array([], signature="y")})
        return path

    @dbus.service.method(SCRIPT, in_signature="s")
    def TakeAway(self, address):
        device = self.root.device(address)
        device.present = False
        self.root.take_down(device)

    @dbus.service.method(SCRIPT, in_signature="s")
    def BringBack(self, address):
        device = self.root.device(address)
        device.present = True
        if self.root.adapter_powered():
            device.come_up()

    @dbus.service.method(SCRIPT, in_signature="b")
    def IgnoreNotify(self, ignore):
        self.root.ignore_notify = ignore

    @dbus.service.method(SCRIPT)
    def RefuseFilter(self):
        self.root.refuse_filter = True

    @dbus.service.method(SCRIPT, in_signature="os")
    def PeripheralSetsNotifying(self, characteristic, value):
        self.root.objects[characteristic].set(Notifying=dbus.Boolean(value == "true"))

    @dbus.service.method(SCRIPT, in_signature="oay", out_signature="b")
    def Notify(self, characteristic, value):
        return self.root.objects[characteristic].notify(value)

    @dbus.service.method(SCRIPT, in_signature="oaayd")
    def Stream(self, characteristic, packets, rate):
        """Notifies `packets` in order at `rate` per second (while notifying), then stops."""
        self.StopStream()
        c = self.root.objects[characteristic]
        packets = list(packets)
        start = GLib.get_monotonic_time()
        state = {"next": 0}
        self.root.streamed = (0, 0)

        def tick():
            due = int((GLib.get_monotonic_time() - start) / 1e6 * rate) + 1
            while state["next"] < min(due, len(packets)):
                c.notify(packets[state["next"]])
                state["next"] += 1
                self.root.streamed = (state["next"], GLib.get_monotonic_time())
            if state["next"] >= len(packets):
                self.root.stream = None
                return False
            return True

        self.root.stream = GLib.timeout_add(max(1, int(500 / rate)), tick)

    @dbus.service.method(SCRIPT, in_signature="oudd")
    def StreamStamped(self, characteristic, size, rate, seconds):
        """Notifies `size`-byte packets at `rate` per second for `seconds`, each starting
        with the CLOCK_MONOTONIC microsecond it was sent at (8 bytes, little-endian)."""
        self.StopStream()
        c = self.root.objects[characteristic]
        start = GLib.get_monotonic_time()
        total = int(rate * seconds)
        state = {"next": 0}

        def tick():
            due = int((GLib.get_monotonic_time() - start) / 1e6 * rate) + 1
            while state["next"] < min(due, total):
                stamp = GLib.get_monotonic_time().to_bytes(8, "little")
                c.notify(list(stamp) + [0] * (size - 8))
                state["next"] += 1
            if state["next"] >= total:
                self.root.stream = None
                return False
            return True

        self.root.stream = GLib.timeout_add(max(1, int(500 / rate)), tick)

    @dbus.service.method(SCRIPT, out_signature="ux")
    def StreamProgress(self):
        """How many packets the last `Stream` notified, and the CLOCK_MONOTONIC microsecond
        the last of them went out at."""
        return getattr(self.root, "streamed", (0, 0))

    @dbus.service.method(SCRIPT)
    def StopStream(self):
        if self.root.stream is not None:
            GLib.source_remove(self.root.stream)
            self.root.stream = None

    @dbus.service.method(SCRIPT, out_signature="as")
    def Calls(self):
        return self.root.calls


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(__import__("os").environ["DBUS_SYSTEM_BUS_ADDRESS"])
    root = Root(bus)
    bus.request_name("org.bluez", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
