#!/usr/bin/python3
"""A scripted desktop-portal backend for tests: owns the bus name given as its first
argument on the session bus at DBUS_SESSION_BUS_ADDRESS and serves
org.freedesktop.impl.portal.GlobalShortcuts, RemoteDesktop and Screenshot at
/org/freedesktop/portal/desktop, with an org.freedesktop.impl.portal.Session object per
session, as a desktop's portal backend does for xdg-desktop-portal. The test drives it
through org.murmex.ScriptedPortal at /script (press and release a bound shortcut, choose
another trigger, close the sessions, refuse a method's next request, another application's
selection, a clipboard manager) and reads what it got (Calls). Run with "frontend" after
the name, it serves the frontend's GlobalShortcuts, RemoteDesktop with its Clipboard and
ProxyResolver itself. Prints "ready" once it owns the name."""

import os
import struct
import sys
import zlib

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal."
SCRIPT = "org.murmex.ScriptedPortal"
PATH = "/org/freedesktop/portal/desktop"
NO_ANSWER = 0xffffffff  # a refusal code: the request is never answered (BindShortcuts)
HELD = 0xfffffffe  # a code: BindShortcuts is answered (granted) when the script says so


def png(width, height, rgb):
    """A PNG of one colour, RGB 8-bit."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def shortcut_text(shortcuts):
    return ",".join("%s=%s" % (sid, opts.get("preferred_trigger", "")) for sid, opts in shortcuts)


class Session(dbus.service.Object):
    def __init__(self, root, path, kind):
        self.root = root
        self.path = path
        self.kind = kind
        self.shortcuts = []
        dbus.service.Object.__init__(self, root.bus, path)

    @dbus.service.method(IMPL + "Session")
    def Close(self):
        self.root.calls.append(self.kind + ".Session.Close")
        self.root.drop(self)

    @dbus.service.signal(IMPL + "Session", signature="")
    def Closed(self):
        pass

    def close_signal(self):
        self.Closed()


class Backend(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.calls = []
        self.sessions = {}
        self.chosen = {}        # shortcut id -> the trigger the desktop chose
        self.refusals = {}      # member -> the response code of its next request (0: granted)
        self.unanswered = []
        self.held = []          # BindShortcuts requests whose answer waits for AnswerHeld
        self.screenshot_dir = os.environ.get("SCRIPTED_PORTAL_DIR", "/tmp")
        self.screenshot_size = (0, 0)
        dbus.service.Object.__init__(self, bus, PATH)

    def drop(self, session):
        self.sessions.pop(session.path, None)
        session.remove_from_connection()

    def response(self, member):
        return dbus.UInt32(self.refusals.pop(member, 0))

    def session(self, path, kind):
        s = Session(self, path, kind)
        self.sessions[path] = s
        return s

    def bound(self, session):
        out = []
        for sid, opts in session.shortcuts:
            trigger = self.chosen.get(sid, opts.get("preferred_trigger", ""))
            out.append((sid, {"description": opts.get("description", ""),
                              "trigger_description": dbus.String(trigger)}))
        return dbus.Array(out, signature="(sa{sv})")


# dbus-python finds a method by its name in each class of the object's bases, so the
# interfaces that share member names (CreateSession) live in classes of their own.
class GlobalShortcutsImpl(Backend):
    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.calls.append("GlobalShortcuts.CreateSession")
        code = self.response("CreateSession")
        if code == 0:
            self.session(session_handle, "GlobalShortcuts")
        return code, {}

    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options, reply, error):
        self.calls.append("GlobalShortcuts.BindShortcuts " + shortcut_text(shortcuts))
        code = self.response("BindShortcuts")
        if code == NO_ANSWER:
            self.unanswered.append(reply)  # a dialog the user never answers
            return
        if code == HELD:
            self.held.append((reply, session_handle, shortcuts))  # a dialog the user answers later
            return
        self.answer_bind(reply, session_handle, shortcuts, code)

    def answer_bind(self, reply, session_handle, shortcuts, code):
        session = self.sessions.get(session_handle)
        if code != 0 or session is None:
            reply(code or dbus.UInt32(2), {})
            return
        session.shortcuts = [(str(sid), dict(opts)) for sid, opts in shortcuts]
        reply(code, {"shortcuts": self.bound(session)})

    @dbus.service.method(IMPL + "GlobalShortcuts", in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        self.calls.append("GlobalShortcuts.ListShortcuts")
        session = self.sessions.get(session_handle)
        if session is None:
            return dbus.UInt32(2), {}
        return dbus.UInt32(0), {"shortcuts": self.bound(session)}

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL + "GlobalShortcuts", signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass



class RemoteDesktopImpl(Backend):
    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.calls.append("RemoteDesktop.CreateSession")
        code = self.response("CreateSession")
        if code == 0:
            self.session(session_handle, "RemoteDesktop")
        return code, {}

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        restore = options.get("restore_data")
        self.calls.append("RemoteDesktop.SelectDevices types=%d persist=%d restore=%s" % (
            int(options.get("types", 0)), int(options.get("persist_mode", 0)),
            "none" if restore is None else str(restore[2])))
        session = self.sessions.get(session_handle)
        if session is not None:
            session.restored = restore is not None and str(restore[2]) == "granted"
            session.persist = int(options.get("persist_mode", 0))
        return self.response("SelectDevices"), {}

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        session = self.sessions.get(session_handle)
        restored = session is not None and getattr(session, "restored", False)
        self.calls.append("RemoteDesktop.Start " + ("restored" if restored else "consent asked"))
        code = self.response("Start")
        if code != 0 or session is None:
            return code or dbus.UInt32(2), {}
        results = {"devices": dbus.UInt32(1)}
        if getattr(session, "persist", 0):
            results["persist_mode"] = dbus.UInt32(session.persist)
            results["restore_data"] = dbus.Struct(("murmex-test", dbus.UInt32(1), dbus.String("granted")),
                                                  signature="suv", variant_level=1)
        return code, results

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.calls.append("RemoteDesktop.NotifyKeyboardKeysym 0x%x %d" % (keysym & 0xffffffff, state))

    @dbus.service.method(IMPL + "RemoteDesktop", in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.calls.append("RemoteDesktop.NotifyKeyboardKeycode %d %d" % (keycode, state))



class Portal(GlobalShortcutsImpl, RemoteDesktopImpl):
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == IMPL + "RemoteDesktop":
            return {"AvailableDeviceTypes": dbus.UInt32(1), "version": dbus.UInt32(2)}
        if interface == IMPL + "Screenshot":
            return {"version": dbus.UInt32(2)}
        if interface == IMPL + "GlobalShortcuts":
            return {"version": dbus.UInt32(1)}
        return {}

    # Access: the frontend asks it before a screenshot an application did not get before.
    @dbus.service.method(IMPL + "Access", in_signature="osssssa{sv}", out_signature="ua{sv}")
    def AccessDialog(self, handle, app_id, parent_window, title, subtitle, body, options):
        self.calls.append("Access.AccessDialog")
        return self.response("AccessDialog"), {}

    # Screenshot
    @dbus.service.method(IMPL + "Screenshot", in_signature="ossa{sv}", out_signature="ua{sv}")
    def Screenshot(self, handle, app_id, parent_window, options):
        interactive = bool(options.get("interactive", False))
        self.calls.append("Screenshot.Screenshot interactive=%s" % ("true" if interactive else "false"))
        code = self.response("Screenshot")
        if code != 0:
            return code, {}
        width, height = self.screenshot_size
        path = os.path.join(self.screenshot_dir, "Screenshot-%d.png" % len(self.calls))
        with open(path, "wb") as f:
            if width == 0:
                f.write(b"not a picture")
            else:
                f.write(png(width, height, (10, 200, 30)))
        return code, {"uri": "file://" + path}


FRONT = "org.freedesktop.portal."


class Request(dbus.service.Object):
    @dbus.service.signal(FRONT + "Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class FrontSession(Session):
    @dbus.service.method(FRONT + "Session")
    def Close(self):
        self.root.calls.append(self.kind + ".Session.Close")
        self.root.drop(self)

    @dbus.service.signal(FRONT + "Session", signature="a{sv}")
    def Closed(self, details):
        pass

    def close_signal(self):
        self.Closed({})


TEXT_TYPES = ("text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT")
CONTROL = (0xffe3, 0xffe4)


class FrontBase(Backend):
    """What the frontend's interfaces share: requests answered by Response signals."""

    def __init__(self, bus):
        Backend.__init__(self, bus)
        self.tokens = set()
        self.serial = 0
        self.proxies = ["direct://"]
        self.clipboard_offered = True
        self.clipboard_allowed = True   # the user leaves the dialog's clipboard switch on
        self.manager = False            # a clipboard manager reads every new selection at once
        self.owner = None               # the session owning the selection; None: another application
        self.owned_types = []
        self.other = {}                 # the other application's selection: type -> bytes
        self.silent = False             # ... whose owner never writes it
        self.held_pipes = []
        self.transfer_serial = 0
        self.transfers = {}             # serial -> [mime, why, data, read end]
        self.held = set()               # keysyms down

    def respond(self, sender, options, code, results, after=None):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["handle_token"])
        request = Request(self.bus, path)

        def emit():
            request.Response(code, results)
            request.remove_from_connection()
            if after is not None:
                after()
            return False
        GLib.idle_add(emit)
        return dbus.ObjectPath(path)


class FrontGlobalShortcuts(FrontBase):
    @dbus.service.method(FRONT + "GlobalShortcuts", in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self.calls.append("GlobalShortcuts.CreateSession")
        code = self.response("CreateSession")
        path = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        if code == 0:
            self.sessions[path] = FrontSession(self, path, "GlobalShortcuts")
        return self.respond(sender, options, code, {"session_handle": dbus.String(path)})

    @dbus.service.method(FRONT + "GlobalShortcuts", in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender):
        self.calls.append("GlobalShortcuts.BindShortcuts " + shortcut_text(shortcuts))
        code = self.response("BindShortcuts")
        session = self.sessions.get(session_handle)
        if code != 0 or session is None:
            return self.respond(sender, options, code or dbus.UInt32(2), {})
        session.shortcuts = [(str(sid), dict(opts)) for sid, opts in shortcuts]
        return self.respond(sender, options, code, {"shortcuts": self.bound(session)})

    @dbus.service.method(FRONT + "GlobalShortcuts", in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session_handle, options, sender):
        self.calls.append("GlobalShortcuts.ListShortcuts")
        session = self.sessions.get(session_handle)
        if session is None:
            return self.respond(sender, options, dbus.UInt32(2), {})
        return self.respond(sender, options, dbus.UInt32(0), {"shortcuts": self.bound(session)})

    @dbus.service.signal(FRONT + "GlobalShortcuts", signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(FRONT + "GlobalShortcuts", signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(FRONT + "GlobalShortcuts", signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass


class FrontRemoteDesktop(FrontBase):
    @dbus.service.method(FRONT + "RemoteDesktop", in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self.calls.append("RemoteDesktop.CreateSession")
        code = self.response("CreateSession")
        path = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        if code == 0:
            self.sessions[path] = FrontSession(self, path, "RemoteDesktop")
        return self.respond(sender, options, code, {"session_handle": dbus.String(path)})

    @dbus.service.method(FRONT + "RemoteDesktop", in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender):
        token = options.get("restore_token")
        restored = token is not None and str(token) in self.tokens
        self.calls.append("RemoteDesktop.SelectDevices types=%d persist=%d restore=%s" % (
            int(options.get("types", 0)), int(options.get("persist_mode", 0)),
            "none" if token is None else ("granted" if restored else "unknown")))
        session = self.sessions.get(session_handle)
        if session is not None:
            session.restored = restored
            session.persist = int(options.get("persist_mode", 0))
        return self.respond(sender, options, self.response("SelectDevices"), {})

    @dbus.service.method(FRONT + "RemoteDesktop", in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender):
        session = self.sessions.get(session_handle)
        restored = session is not None and getattr(session, "restored", False)
        self.calls.append("RemoteDesktop.Start " + ("restored" if restored else "consent asked"))
        code = self.response("Start")
        results = {}
        after = None
        if code == 0 and session is not None:
            session.started = True
            results["devices"] = dbus.UInt32(1)
            if getattr(session, "clipboard_requested", False):
                session.clipboard = self.clipboard_allowed
                results["clipboard_enabled"] = dbus.Boolean(session.clipboard)
                if session.clipboard and self.other:
                    # The desktop tells a session with the clipboard who owns it now.
                    def after():
                        self.owner_changed(session, False)
            if getattr(session, "persist", 0):
                self.serial += 1
                token = "restore-%d" % self.serial
                self.tokens.add(token)
                results["restore_token"] = dbus.String(token)
        return self.respond(sender, options, code, results, after)

    @dbus.service.method(FRONT + "RemoteDesktop", in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        if session_handle not in self.sessions:
            raise dbus.DBusException("no such session", name="org.freedesktop.DBus.Error.AccessDenied")
        keysym &= 0xffffffff
        self.calls.append("RemoteDesktop.NotifyKeyboardKeysym 0x%x %d" % (keysym, state))
        if not state:
            self.held.discard(keysym)
            return
        self.held.add(keysym)
        # The focused application pastes: it reads the selection, from this session when it
        # owns it.
        if keysym in (0x76, 0x56) and self.held & set(CONTROL) and self.owner == session_handle:
            GLib.idle_add(lambda: self.transfer(session_handle, "paste") and False)


class FrontClipboard(FrontBase):
    """org.freedesktop.portal.Clipboard on RemoteDesktop sessions, and the desktop's
    selection: another application's, or a session's, which pastes and a clipboard manager
    read through SelectionTransfer."""

    def clipboard_session(self, session_handle):
        session = self.sessions.get(session_handle)
        if session is None or not getattr(session, "clipboard", False):
            raise dbus.DBusException("the session has no clipboard", name="org.freedesktop.DBus.Error.AccessDenied")
        return session

    def owner_changed(self, session, is_owner):
        types = self.owned_types if is_owner else list(self.other.keys())
        self.SelectionOwnerChanged(session.path, {"mime_types": dbus.Array(types, signature="s"),
                                                  "session_is_owner": dbus.Boolean(is_owner)})

    def transfer(self, session_handle, why):
        mime = next((t for t in TEXT_TYPES if t in self.owned_types), None)
        if mime is None and self.owned_types:
            mime = self.owned_types[0]
        if mime is None:
            return
        self.transfer_serial += 1
        serial = self.transfer_serial
        self.transfers[serial] = [mime, why, b"", None]
        self.calls.append("Clipboard.SelectionTransfer %d %s %s" % (serial, mime, why))
        self.SelectionTransfer(session_handle, mime, dbus.UInt32(serial))

    @dbus.service.method(FRONT + "Clipboard", in_signature="oa{sv}")
    def RequestClipboard(self, session_handle, options):
        self.calls.append("Clipboard.RequestClipboard")
        session = self.sessions.get(session_handle)
        if session is None or getattr(session, "started", False):
            raise dbus.DBusException("the clipboard is requested before the session starts",
                                     name="org.freedesktop.DBus.Error.AccessDenied")
        session.clipboard_requested = True

    @dbus.service.method(FRONT + "Clipboard", in_signature="oa{sv}")
    def SetSelection(self, session_handle, options):
        session = self.clipboard_session(session_handle)
        types = [str(t) for t in options.get("mime_types", [])]
        self.calls.append("Clipboard.SetSelection " + ",".join(types))
        self.owner = session_handle
        self.owned_types = types
        self.other = {}
        GLib.idle_add(lambda: self.owner_changed(session, True) and False)
        if self.manager:
            GLib.idle_add(lambda: self.transfer(session_handle, "manager") and False)

    @dbus.service.method(FRONT + "Clipboard", in_signature="ou", out_signature="h")
    def SelectionWrite(self, session_handle, serial):
        self.clipboard_session(session_handle)
        entry = self.transfers.get(int(serial))
        if entry is None or entry[3] is not None:
            raise dbus.DBusException("no such transfer", name="org.freedesktop.DBus.Error.InvalidArgs")
        if self.refusals.pop("SelectionWrite", 0):
            raise dbus.DBusException("the transfer failed", name="org.freedesktop.DBus.Error.Failed")
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        entry[3] = read_end

        def drain(fd, condition):
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return True
            if chunk:
                entry[2] += chunk
                return True
            return False
        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, drain)
        fd = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return fd

    @dbus.service.method(FRONT + "Clipboard", in_signature="oub")
    def SelectionWriteDone(self, session_handle, serial, success):
        self.clipboard_session(session_handle)
        entry = self.transfers.get(int(serial))
        if entry is None:
            raise dbus.DBusException("no such transfer", name="org.freedesktop.DBus.Error.InvalidArgs")
        if entry[3] is not None:
            while True:
                try:
                    chunk = os.read(entry[3], 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                entry[2] += chunk
        self.calls.append("Clipboard.SelectionWriteDone %d %s %s" % (
            int(serial), "true" if success else "false", entry[2].decode("utf-8", "replace")))

    @dbus.service.method(FRONT + "Clipboard", in_signature="os", out_signature="h")
    def SelectionRead(self, session_handle, mime_type):
        self.clipboard_session(session_handle)
        self.calls.append("Clipboard.SelectionRead " + mime_type)
        if str(mime_type) not in self.other:
            raise dbus.DBusException("the selection has no such type", name="org.freedesktop.DBus.Error.Failed")
        read_end, write_end = os.pipe()
        if self.silent:
            self.held_pipes.append(write_end)
        else:
            os.write(write_end, self.other[str(mime_type)])
            os.close(write_end)
        fd = dbus.types.UnixFd(read_end)
        os.close(read_end)
        return fd

    @dbus.service.signal(FRONT + "Clipboard", signature="oa{sv}")
    def SelectionOwnerChanged(self, session_handle, options):
        pass

    @dbus.service.signal(FRONT + "Clipboard", signature="osu")
    def SelectionTransfer(self, session_handle, mime_type, serial):
        pass


class Frontend(FrontGlobalShortcuts, FrontRemoteDesktop, FrontClipboard):
    """The frontend's side of GlobalShortcuts, of version 2 of RemoteDesktop (restore
    tokens for persist mode) with the Clipboard on its sessions, and of ProxyResolver,
    for portals newer than the installed frontend."""

    # ProxyResolver: the desktop's proxy settings for a URL.
    @dbus.service.method(FRONT + "ProxyResolver", in_signature="s", out_signature="as")
    def Lookup(self, uri):
        self.calls.append("ProxyResolver.Lookup " + uri)
        return dbus.Array(self.proxies, signature="s")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == FRONT + "RemoteDesktop":
            return {"AvailableDeviceTypes": dbus.UInt32(1), "version": dbus.UInt32(2)}[name]
        if interface == FRONT + "Clipboard" and self.clipboard_offered:
            return {"version": dbus.UInt32(1)}[name]
        if interface in (FRONT + "ProxyResolver", FRONT + "GlobalShortcuts"):
            return {"version": dbus.UInt32(1)}[name]
        raise dbus.DBusException("no such interface", name="org.freedesktop.DBus.Error.InvalidArgs")


class Script(dbus.service.Object):
    def __init__(self, bus, portal):
        self.portal = portal
        dbus.service.Object.__init__(self, bus, "/script")

    def global_sessions(self):
        return [s for s in list(self.portal.sessions.values()) if s.kind == "GlobalShortcuts"]

    @dbus.service.method(SCRIPT, in_signature="s")
    def Activate(self, shortcut_id):
        for s in self.global_sessions():
            self.portal.Activated(s.path, shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000), {})

    @dbus.service.method(SCRIPT, in_signature="s")
    def Deactivate(self, shortcut_id):
        for s in self.global_sessions():
            self.portal.Deactivated(s.path, shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000), {})

    @dbus.service.method(SCRIPT, in_signature="ss")
    def ChooseTrigger(self, shortcut_id, trigger):
        self.portal.chosen[shortcut_id] = trigger
        for s in self.global_sessions():
            if any(sid == shortcut_id for sid, _ in s.shortcuts):
                self.portal.ShortcutsChanged(s.path, self.portal.bound(s))

    @dbus.service.method(SCRIPT)
    def CloseSessions(self):
        for s in list(self.portal.sessions.values()):
            s.close_signal()
            self.portal.drop(s)

    @dbus.service.method(SCRIPT, in_signature="su")
    def RefuseNext(self, member, code):
        self.portal.refusals[member] = code

    @dbus.service.method(SCRIPT)
    def AnswerHeld(self):
        """The user grants the held BindShortcuts requests."""
        held, self.portal.held = self.portal.held, []
        for reply, session_handle, shortcuts in held:
            self.portal.answer_bind(reply, session_handle, shortcuts, dbus.UInt32(0))

    @dbus.service.method(SCRIPT, in_signature="uu")
    def SetScreenshot(self, width, height):
        self.portal.screenshot_size = (width, height)

    @dbus.service.method(SCRIPT, in_signature="as")
    def SetProxies(self, proxies):
        self.portal.proxies = [str(p) for p in proxies]

    @dbus.service.method(SCRIPT, in_signature="bb")
    def SetClipboard(self, offered, allowed):
        """Whether the frontend offers the Clipboard interface, and whether the user leaves
        the clipboard on in the consent dialog."""
        self.portal.clipboard_offered = bool(offered)
        self.portal.clipboard_allowed = bool(allowed)

    @dbus.service.method(SCRIPT, in_signature="b")
    def SetClipboardManager(self, reads):
        self.portal.manager = bool(reads)

    @dbus.service.method(SCRIPT, in_signature="assb")
    def SetOtherSelection(self, types, text, silent):
        """Another application copies `text` under `types` (its owner never writes it
        when `silent`); every session with the clipboard hears of the new owner."""
        p = self.portal
        p.other = {str(t): text.encode("utf-8") for t in types}
        p.silent = bool(silent)
        p.owner = None
        p.owned_types = []
        for s in list(p.sessions.values()):
            if getattr(s, "clipboard", False):
                p.owner_changed(s, False)

    @dbus.service.method(SCRIPT, out_signature="as")
    def Calls(self):
        return dbus.Array(self.portal.calls, signature="s")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # "frontend": the script serves the frontend's side itself.
    portal = Frontend(bus) if sys.argv[2:] == ["frontend"] else Portal(bus)
    Script(bus, portal)
    name = dbus.service.BusName(sys.argv[1], bus)  # noqa: F841 (held while running)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
