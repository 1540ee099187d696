#!/usr/bin/python3
"""The shipped `murmex` as a desktop user meets it: its command line, one instance per
user, and its tray item on a private session bus with a scripted StatusNotifierWatcher
and tray host (python3-dbus).

Usage: desktop_session_test.py MURMEX_BINARY
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MURMEX = None
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
WATCHER = "org.kde.StatusNotifierWatcher"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def spin(until, timeout):
    """Runs the GLib loop until `until()` holds or `timeout` seconds pass."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        while ctx.pending():
            ctx.iteration(False)
        if until():
            return True
        time.sleep(0.01)
    return until()


class Murmex:
    """One `murmex` process with its standard error collected line by line."""

    def __init__(self, env, args=()):
        self.proc = subprocess.Popen([MURMEX, *args], env=env, cwd=env["HOME"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.out = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True)]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line)

    def stderr(self):
        return "".join(self.lines)

    def wait_for(self, text, timeout=20):
        return spin(lambda: text in self.stderr() or self.proc.poll() is not None and text in self.stderr(), timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(5)


class Page:
    """A page connected to /windows/<label> of the loopback API: collects the window
    changes the application sends it and answers pings."""

    def __init__(self, port, token, label="main"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /windows/{label} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Authorization: Bearer {token}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("page refused: " + head.decode(errors="replace"))
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.decode(errors="replace"))
        self.sock.settimeout(None)
        self.messages = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def _read(self):
        try:
            while True:
                b0, b1 = self._exact(2)
                length = b1 & 0x7F
                if length == 126:
                    length = struct.unpack("!H", self._exact(2))[0]
                elif length == 127:
                    length = struct.unpack("!Q", self._exact(8))[0]
                payload = self._exact(length)
                opcode = b0 & 0x0F
                if opcode == 1:
                    self.messages.append(json.loads(payload))
                elif opcode == 9:
                    self._send(10, payload)
                elif opcode == 8:
                    return
        except (ConnectionError, OSError):
            return

    def close_window(self):
        """The user's close: the application hides the window."""
        self._send(1, json.dumps({"window": "close"}).encode())

    def changes(self):
        return [m.get("window") for m in self.messages if "window" in m]

    def close(self):
        self.sock.close()


class Watcher(dbus.service.Object):
    """A StatusNotifierWatcher that records the items registering with it."""

    def __init__(self, bus):
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((service, sender))


class DesktopCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="murmex-desktop-")
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        self.bus_daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                           stdout=subprocess.PIPE, text=True)
        self.address = self.bus_daemon.stdout.readline().strip()
        self.bus = dbus.bus.BusConnection(self.address)
        self.port = free_port()
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": self.runtime,
                    "DBUS_SESSION_BUS_ADDRESS": self.address, "MURMEX_LOCAL_API_PORT": str(self.port)}
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            p.stop()
        self.bus.close()
        self.bus_daemon.terminate()
        self.bus_daemon.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *args, env=None):
        p = Murmex(env or self.env, args)
        self.processes.append(p)
        return p

    def started(self):
        p = self.start()
        self.assertTrue(p.wait_for("murmex started"), p.stderr())
        return p

    def item(self, service):
        obj = self.bus.get_object(service, "/StatusNotifierItem")
        return dbus.Interface(obj, dbus.PROPERTIES_IFACE)

    def menu(self, service):
        return dbus.Interface(self.bus.get_object(service, "/MenuBar"), MENU_IFACE)

    def labels(self, service):
        revision, (root_id, root_props, children) = self.menu(service).GetLayout(0, -1, [])
        self.assertEqual(root_props["children-display"], "submenu")
        return [(int(child[0]), str(child[1]["label"])) for child in children]

    def token(self):
        path = os.path.join(self.home, ".config/com.murmex.app/local-api.token")
        self.assertTrue(spin(lambda: os.path.exists(path), 10))
        with open(path) as f:
            return f.read().strip()

    def page(self):
        page = Page(self.port, self.token())
        self.addCleanup(page.close)
        self.assertTrue(spin(lambda: "state" in page.changes(), 5), page.messages)
        # Closed first, so that bringing it forward has something to show.
        page.close_window()
        self.assertTrue(spin(lambda: "hidden" in page.changes(), 5), page.messages)
        page.messages.clear()
        return page

    def assert_brought_forward(self, page):
        self.assertTrue(spin(lambda: {"shown", "focused"} <= set(page.changes()), 5), page.messages)
        changes = page.changes()
        self.assertLess(changes.index("shown"), changes.index("focused"))

    def rpc(self, procedure, payload):
        token = self.token()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/rpc/{procedure}",
                                         data=json.dumps({"json": payload}).encode(), method="POST",
                                         headers={"Authorization": f"Bearer {token}",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def files_under(self, path):
        return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs)


class CommandLineTest(DesktopCase):
    def test_answers_without_opening_settings_or_database(self):
        cases = [
            (["--help"], 0, "stdout", ["Usage", "MURMEX_LOG_LEVEL", "~/.config/com.murmex.app/", "logs"]),
            (["--version"], 0, "stdout", ["murmex 0.1.0"]),
            (["--bogus"], 2, "stderr", ["--bogus", "Usage", "--version"]),
            (["extra"], 2, "stderr", ["extra", "Usage"]),
        ]
        for args, code, stream, texts in cases:
            with self.subTest(args=args):
                run = subprocess.run([MURMEX, *args], env=self.env, cwd=self.home, capture_output=True, text=True,
                                     timeout=10)
                self.assertEqual(run.returncode, code, run.stderr)
                for text in texts:
                    self.assertIn(text, getattr(run, stream))
                # Nothing was created: no settings, no database, no log, no lock.
                self.assertEqual(self.files_under(self.home), [])


class OneInstanceTest(DesktopCase):
    def test_second_start_forwards_and_leaves_the_first_alone(self):
        first = self.started()
        config = os.path.join(self.home, ".config/com.murmex.app")
        self.assertTrue(spin(lambda: os.path.exists(os.path.join(self.runtime, "murmex/instance.sock")), 10))
        sock = os.path.join(self.runtime, "murmex/instance.sock")
        self.assertEqual(os.stat(sock).st_mode & 0o777, 0o600)
        before = {f: open(os.path.join(config, f), "rb").read() for f in ("settings.json", "drevan.db")
                  if os.path.exists(os.path.join(config, f))}
        self.assertIn("drevan.db", before)
        page = self.page()

        t0 = time.monotonic()
        second = subprocess.run([MURMEX], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=10)
        self.assertLess(time.monotonic() - t0, 1.0)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout.splitlines(), ["Murmex is already running; its main window was brought forward."])
        self.assertTrue(first.wait_for("a second start asked to bring the main window forward", 5), first.stderr())
        self.assert_brought_forward(page)
        after = {f: open(os.path.join(config, f), "rb").read() for f in before}
        self.assertEqual(before, after)

        # A first that died without cleaning up leaves its lock free and its socket stale.
        first.proc.kill()
        first.proc.wait()
        third = self.started()
        self.assertIn("murmex started", third.stderr())
        again = subprocess.run([MURMEX], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=10)
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_first_still_starting_is_waited_for_then_reported(self):
        lock_dir = os.path.join(self.runtime, "murmex")
        os.mkdir(lock_dir, 0o700)
        with open(os.path.join(lock_dir, "instance.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            t0 = time.monotonic()
            run = subprocess.run([MURMEX], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=10)
            waited = time.monotonic() - t0
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("did not answer within 2 s", run.stderr)
        self.assertGreaterEqual(waited, 1.9)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_lock_falls_back_to_the_configuration_directory(self):
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        first = self.start(env=env)
        self.assertTrue(first.wait_for("murmex started"), first.stderr())
        self.assertTrue(os.path.exists(os.path.join(self.home, ".config/com.murmex.app/instance.lock")))
        second = subprocess.run([MURMEX], env=env, cwd=self.home, capture_output=True, text=True, timeout=10)
        self.assertEqual(second.returncode, 0, second.stderr)


class TrayTest(DesktopCase):
    def test_item_menu_locale_and_quit(self):
        watcher = Watcher(self.bus)
        murmex = self.started()
        self.assertTrue(spin(lambda: watcher.items, 10), murmex.stderr())
        self.assertIn("tray: registered with the StatusNotifierWatcher", murmex.stderr())
        service = str(watcher.items[0][0])
        props = self.item(service)
        self.assertEqual(props.Get(ITEM_IFACE, "Status"), "Active")
        self.assertEqual(props.Get(ITEM_IFACE, "IconName"), "murmex")
        self.assertEqual(props.Get(ITEM_IFACE, "Menu"), "/MenuBar")
        self.assertEqual(props.Get(ITEM_IFACE, "ToolTip")[3], "Idle")
        pixmaps = props.Get(ITEM_IFACE, "IconPixmap")
        self.assertTrue(pixmaps)
        for width, height, data in pixmaps:
            self.assertEqual(len(data), width * height * 4)
            self.assertEqual(data[0], 0)  # the corner lies outside the disc: transparent
        self.assertIn(b"org.kde.StatusNotifierItem",
                      self.bus.get_object(service, "/StatusNotifierItem").Introspect(
                          dbus_interface="org.freedesktop.DBus.Introspectable").encode())
        self.assertEqual(self.labels(service), [(1, "Open Murmex"), (2, "Quit")])

        layout_updates = []
        self.bus.add_signal_receiver(lambda rev, parent: layout_updates.append(int(rev)), "LayoutUpdated",
                                     MENU_IFACE, path="/MenuBar")
        self.rpc("appSettings/setLocale", {"locale": "zh"})
        self.assertTrue(spin(lambda: layout_updates, 5))
        self.assertEqual(self.labels(service), [(1, "打开 Murmex"), (2, "退出")])

        # "Open Murmex" shows and focuses "main" on its page; Activate (a click on the icon)
        # does the same, which changes nothing more once it is in front.
        page = self.page()
        self.menu(service).Event(1, "clicked", dbus.String("", variant_level=1), 0)
        self.assert_brought_forward(page)
        dbus.Interface(self.bus.get_object(service, "/StatusNotifierItem"), ITEM_IFACE).Activate(0, 0)
        self.assertNotIn("tray: Open Murmex:", murmex.stderr())

        hook_socket = os.path.join(self.home, ".kivo-hooks/kivo.sock")
        self.assertTrue(spin(lambda: os.path.exists(hook_socket), 10))
        t0 = time.monotonic()
        self.menu(service).Event(2, "clicked", dbus.String("", variant_level=1), 0)
        murmex.proc.wait(5)
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertEqual(murmex.proc.returncode, 0, murmex.stderr())
        self.assertIn("tray: Quit chosen", murmex.stderr())
        self.assertIn("murmex stopped", murmex.stderr())
        self.assertFalse(os.path.exists(hook_socket))
        self.assertFalse(os.path.exists(os.path.join(self.runtime, "murmex/instance.sock")))
        db = sqlite3.connect(os.path.join(self.home, ".config/com.murmex.app/drevan.db"))
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()

    def test_watcher_appearing_later_gets_the_item(self):
        murmex = self.started()
        self.assertIn("tray: no StatusNotifierWatcher on the session bus", murmex.stderr())
        self.assertIn("id=tray status=deferred", murmex.stderr())
        first_connection = dbus.bus.BusConnection(self.address)
        watcher = Watcher(first_connection)
        self.assertTrue(spin(lambda: watcher.items, 5), murmex.stderr())
        service, sender = watcher.items[0]
        self.assertEqual(self.bus.get_name_owner(service), sender)
        # A watcher that restarts (its connection gone, a new one owning the name) gets it again.
        first_connection.close()
        again = Watcher(dbus.bus.BusConnection(self.address))
        self.assertTrue(spin(lambda: again.items, 5), murmex.stderr())
        self.assertEqual(str(again.items[0][0]), str(service))

    def test_without_a_session_bus(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.home, "no-bus"))
        murmex = self.start(env=env)
        self.assertTrue(murmex.wait_for("murmex started"), murmex.stderr())
        self.assertIn("tray: no session bus", murmex.stderr())
        self.assertIn("id=tray status=failed", murmex.stderr())


if __name__ == "__main__":
    MURMEX = os.path.abspath(sys.argv.pop(1))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    unittest.main()
