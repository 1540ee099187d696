#!/usr/bin/python3
"""A scripted Secret Service for tests: owns org.freedesktop.secrets on the session bus at
DBUS_SESSION_BUS_ADDRESS and serves the Service, one unlocked default collection ("login")
and its items, with "plain" sessions only, as a desktop keyring does. The test drives it
through org.murmex.ScriptedSecrets at /script: Hold(true) keeps every call to the
service unanswered until Hold(false) answers them in order (a keyring that hangs);
AddItem stores an item; Calls lists the members called so far. Started with
"--item-file PATH", it holds from the start the item PATH describes (JSON: "attributes",
"secret"). With "--late SECONDS" it holds every call until SECONDS after it took its name
(a keyring that is up but slow to answer). With "--locked" the collection starts locked:
its items' secrets are refused, and Unlock answers with a prompt that completes once
UnlockCollection unlocks the collection (a user typing the password) or is dismissed by
its caller. Prints "ready" once it owns the name."""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SECRET = "org.freedesktop.Secret."
PROPS = "org.freedesktop.DBus.Properties"
SCRIPT = "org.murmex.ScriptedSecrets"
ROOT = "/org/freedesktop/secrets"
# The default collection also answers at its alias path, where libsecret stores.
COLLECTION = ROOT + "/collection/login"


class Held:
    """The calls kept unanswered while the service hangs."""

    def __init__(self):
        self.holding = False
        self.locked = False
        self.calls = []
        self.waiting = []
        self.prompts = []

    def run(self, member, answer):
        self.calls.append(member)
        if self.holding:
            self.waiting.append(answer)
        else:
            answer()

    def release(self):
        self.holding = False
        waiting, self.waiting = self.waiting, []
        for answer in waiting:
            answer()


def not_supported(text):
    return dbus.exceptions.DBusException(text, name="org.freedesktop.DBus.Error.NotSupported")


class Properties(dbus.service.Object):
    interface = ""

    def properties(self):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        self.held.run("Get", lambda: ok(self.properties()[name]))

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        self.held.run("GetAll", lambda: ok(dbus.Dictionary(self.properties() if interface == self.interface else {},
                                                           signature="sv")))

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="", async_callbacks=("ok", "err"))
    def Set(self, interface, name, value, ok, err):
        self.held.run("Set", ok)


class Item(Properties):
    interface = SECRET + "Item"

    def __init__(self, bus, path, held, store, attributes, secret, label):
        self.path = path
        self.held = held
        self.store = store
        self.attributes = dict(attributes)
        self.secret = bytes(secret)
        self.label = label
        dbus.service.Object.__init__(self, bus, path)

    def properties(self):
        return {"Locked": dbus.Boolean(self.held.locked),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Label": dbus.String(self.label), "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    def secret_struct(self, session):
        return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain"),
                           signature="oayays")

    @dbus.service.method(SECRET + "Item", in_signature="o", out_signature="(oayays)", async_callbacks=("ok", "err"))
    def GetSecret(self, session, ok, err):
        def answer():
            if self.held.locked:
                err(dbus.exceptions.DBusException("locked", name="org.freedesktop.Secret.Error.IsLocked"))
                return
            ok(self.secret_struct(session))
        self.held.run("GetSecret", answer)

    @dbus.service.method(SECRET + "Item", in_signature="(oayays)", out_signature="", async_callbacks=("ok", "err"))
    def SetSecret(self, secret, ok, err):
        def answer():
            self.secret = bytes(secret[2])
            ok()
        self.held.run("SetSecret", answer)

    @dbus.service.method(SECRET + "Item", in_signature="", out_signature="o", async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        def answer():
            self.store.remove(self)
            ok(dbus.ObjectPath("/"))
        self.held.run("Delete", answer)


class Collection(Properties):
    interface = SECRET + "Collection"
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, held, store):
        self.held = held
        self.store = store
        dbus.service.Object.__init__(self, bus, COLLECTION)
        self.add_to_connection(bus, ROOT + "/aliases/default")

    def properties(self):
        return {"Items": dbus.Array([dbus.ObjectPath(i.path) for i in self.store.items], signature="o"),
                "Label": dbus.String("Login"), "Locked": dbus.Boolean(self.held.locked), "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0)}

    @dbus.service.method(SECRET + "Collection", in_signature="a{ss}", out_signature="ao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        self.held.run("Collection.SearchItems",
                      lambda: ok(dbus.Array(self.store.matching(attributes), signature="o")))

    @dbus.service.method(SECRET + "Collection", in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateItem(self, properties, secret, replace, ok, err):
        def answer():
            attributes = dict(properties.get(SECRET + "Item.Attributes", {}))
            label = str(properties.get(SECRET + "Item.Label", ""))
            item = self.store.put(attributes, bytes(secret[2]), label, replace)
            ok(dbus.ObjectPath(item.path), dbus.ObjectPath("/"))
        self.held.run("CreateItem", answer)

    @dbus.service.method(SECRET + "Collection", in_signature="", out_signature="o", async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        self.held.run("Collection.Delete", lambda: err(not_supported("the login collection stays")))


class Prompt(dbus.service.Object):
    """The unlock prompt of a locked collection: completes when the script unlocks the
    collection, or dismissed by its caller."""

    def __init__(self, bus, path, held, objects):
        self.held = held
        self.objects = objects
        self.done = False
        dbus.service.Object.__init__(self, bus, path)

    @dbus.service.method(SECRET + "Prompt", in_signature="s", out_signature="")
    def Prompt(self, window_id):
        self.held.calls.append("Prompt")
        if not self.held.locked:
            GLib.idle_add(self.complete, False)

    @dbus.service.method(SECRET + "Prompt", in_signature="", out_signature="")
    def Dismiss(self):
        self.held.calls.append("Dismiss")
        GLib.idle_add(self.complete, True)

    def complete(self, dismissed):
        if not self.done:
            self.done = True
            result = dbus.Array([] if dismissed else self.objects, signature="o")
            self.Completed(dismissed, dbus.Array(result, signature="o", variant_level=1))
        return False

    @dbus.service.signal(SECRET + "Prompt", signature="bv")
    def Completed(self, dismissed, result):
        pass


class Store:
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.next = 1

    def matching(self, attributes):
        return [dbus.ObjectPath(i.path) for i in self.items
                if all(i.attributes.get(k) == v for k, v in attributes.items())]

    def put(self, attributes, secret, label, replace, held=None):
        attributes = {str(k): str(v) for k, v in attributes.items()}
        if replace:
            for item in self.items:
                if item.attributes == attributes:
                    item.secret, item.label = secret, label
                    return item
        item = Item(self.bus, "%s/%d" % (COLLECTION, self.next), held or self.held, self, attributes, secret, label)
        self.next += 1
        self.items.append(item)
        return item

    def remove(self, item):
        self.items.remove(item)
        item.remove_from_connection()


class Service(Properties):
    interface = SECRET + "Service"

    def __init__(self, bus, held, store):
        self.bus = bus
        self.held = held
        self.store = store
        self.sessions = 0
        dbus.service.Object.__init__(self, bus, ROOT)

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}

    @dbus.service.method(SECRET + "Service", in_signature="sv", out_signature="vo", async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, value, ok, err):
        def answer():
            if algorithm != "plain":
                err(not_supported("only plain sessions"))
                return
            self.sessions += 1
            ok(dbus.String("", variant_level=1), dbus.ObjectPath("%s/session/%d" % (ROOT, self.sessions)))
        self.held.run("OpenSession", answer)

    @dbus.service.method(SECRET + "Service", in_signature="a{ss}", out_signature="aoao", async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        def answer():
            found = dbus.Array(self.store.matching(attributes), signature="o")
            empty = dbus.Array([], signature="o")
            ok(empty, found) if self.held.locked else ok(found, empty)
        self.held.run("SearchItems", answer)

    @dbus.service.method(SECRET + "Service", in_signature="ao", out_signature="aoo", async_callbacks=("ok", "err"))
    def Unlock(self, objects, ok, err):
        def answer():
            if not self.held.locked:
                ok(dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))
                return
            path = "%s/prompt/%d" % (ROOT, len(self.held.prompts) + 1)
            self.held.prompts.append(Prompt(self.bus, path, self.held, list(objects)))
            ok(dbus.Array([], signature="o"), dbus.ObjectPath(path))
        self.held.run("Unlock", answer)

    @dbus.service.method(SECRET + "Service", in_signature="ao", out_signature="aoo", async_callbacks=("ok", "err"))
    def Lock(self, objects, ok, err):
        self.held.run("Lock", lambda: ok(dbus.Array([], signature="o"), dbus.ObjectPath("/")))

    @dbus.service.method(SECRET + "Service", in_signature="aoo", out_signature="a{o(oayays)}",
                         async_callbacks=("ok", "err"))
    def GetSecrets(self, items, session, ok, err):
        def answer():
            out = {}
            for item in self.store.items:
                if item.path in [str(i) for i in items]:
                    out[dbus.ObjectPath(item.path)] = item.secret_struct(session)
            ok(dbus.Dictionary(out, signature="o(oayays)"))
        self.held.run("GetSecrets", answer)

    @dbus.service.method(SECRET + "Service", in_signature="s", out_signature="o", async_callbacks=("ok", "err"))
    def ReadAlias(self, name, ok, err):
        self.held.run("ReadAlias", lambda: ok(dbus.ObjectPath(COLLECTION if name in ("default", "login") else "/")))


class Script(dbus.service.Object):
    def __init__(self, bus, held, store):
        self.held = held
        self.store = store
        dbus.service.Object.__init__(self, bus, "/script")

    @dbus.service.method(SCRIPT, in_signature="b", out_signature="")
    def Hold(self, holding):
        if holding:
            self.held.holding = True
        else:
            self.held.release()

    @dbus.service.method(SCRIPT, in_signature="a{ss}s", out_signature="")
    def AddItem(self, attributes, secret):
        self.store.put(attributes, secret.encode(), "scripted", True)

    @dbus.service.method(SCRIPT, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(self.held.calls, signature="s")

    @dbus.service.method(SCRIPT, in_signature="", out_signature="")
    def UnlockCollection(self):
        self.held.locked = False
        for prompt in self.held.prompts:
            prompt.complete(False)

    @dbus.service.method(SCRIPT, in_signature="", out_signature="u")
    def Waiting(self):
        return dbus.UInt32(len(self.held.waiting))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    held = Held()
    store = Store(bus)
    store.held = held
    Service(bus, held, store)
    Collection(bus, held, store)
    Script(bus, held, store)
    args = sys.argv[1:]
    if "--item-file" in args:
        with open(args[args.index("--item-file") + 1]) as f:
            item = json.load(f)
        store.put(item["attributes"], item["secret"].encode(), "scripted", True)
    if args and args[0] == "hold":
        held.holding = True
    if "--locked" in args:
        held.locked = True
    if "--late" in args:
        held.holding = True
        GLib.timeout_add(int(float(args[args.index("--late") + 1]) * 1000), lambda: held.release() or False)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
