#!/usr/bin/python3
"""The shipped `murmex` as a desktop user meets it: its command line, one instance per
user, and its tray item on a private session bus with a scripted StatusNotifierWatcher
and tray host (python3-dbus).

Usage: desktop_session_test.py MURMEX_BINARY
"""
import base64
import fcntl
import hashlib
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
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

    def __init__(self, port, token, label="main", path=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        path = path or f"/windows/{label}"
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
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
        if len(payload) < 126:
            head = bytes([0x80 | opcode, 0x80 | len(payload)])
        else:
            head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack("!H", len(payload))
        self.sock.sendall(head + mask + masked)

    def send(self, message):
        self._send(1, json.dumps(message).encode())

    def answer(self, key, value, timeout=10):
        """The first message whose `key` is `value` (a command's or a method's answer)."""
        found = []
        spin(lambda: found.extend(m for m in self.messages if m.get(key) == value and "method" not in m) or found,
             timeout)
        return found[0] if found else None

    def call(self, id, command, args):
        """Calls a command of the window's page IPC; its answer."""
        self.send({"id": id, "command": command, "args": args})
        return self.answer("id", id)

    def request(self, id, method, params=None, timeout=10):
        """A JSON-RPC request (on /jsonrpc); its answer."""
        self.send({"jsonrpc": "2.0", "id": id, "method": method, "params": params})
        return self.answer("id", id, timeout)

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
        # Shut down first: a close alone leaves the connection open while the reader
        # thread still waits in recv.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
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


# What a stop answers when the recognition service took the audio and never answered.
NEVER_ANSWERED = "the recognition service did not finish the session in time"


class RecognitionServer:
    """A scripted recognition server over wss on 127.0.0.1 with a certificate made for the
    test: it takes the WebSocket upgrade, records each request line and its Authorization
    header, and reads what the client sends without ever answering, so that a dictation
    keeps recording until it is stopped."""

    def __init__(self, directory):
        self.cert = os.path.join(directory, "asr.pem")
        key = os.path.join(directory, "asr.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                        self.cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.upgrades = []
        self.connections = []
        self.ended = 0  # connections the client closed
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            self.connections.append(conn)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.decode(errors="replace").split("\r\n")
            headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
            accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") +
                                                    "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.upgrades.append((lines[0], headers.get("authorization")))
            while conn.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.ended += 1

    def close(self):
        self.listener.close()
        for conn in self.connections:
            try:
                conn.close()
            except OSError:
                pass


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
        # A sanitizer tree's program keeps the options (and suppressions) its test run gives.
        self.env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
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

        def files():
            return {f: open(os.path.join(config, f), "rb").read() for f in ("settings.json", "drevan.db")
                    if os.path.exists(os.path.join(config, f))}
        # The first's own start-up may still be writing its database once the socket is up
        # (seen on a loaded machine: empty, then written): the files once they held still
        # for half a second.
        last = {"files": None, "since": time.monotonic()}

        def settled():
            now = files()
            if now != last["files"]:
                last.update(files=now, since=time.monotonic())
            return bool(now.get("drevan.db")) and time.monotonic() - last["since"] >= 0.5
        self.assertTrue(spin(settled, 30))
        before = files()
        self.assertIn("drevan.db", before)
        page = self.page()

        # Answered at once, not after the wait for a first still starting (that one fails:
        # below); the timeout is a bound only a hang exceeds, as a loaded machine can take
        # seconds to start the program.
        second = subprocess.run([MURMEX], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=60)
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
            # The timeout is a bound only a hang exceeds (a loaded machine can take seconds
            # to start the program).
            run = subprocess.run([MURMEX], env=self.env, cwd=self.home, capture_output=True, text=True, timeout=60)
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

        # The page's `set_locale` relabels the menu (LayoutUpdated with a new revision).
        page = self.page()
        layout_updates = []
        self.bus.add_signal_receiver(lambda rev, parent: layout_updates.append(int(rev)), "LayoutUpdated",
                                     MENU_IFACE, path="/MenuBar")
        relabelled = page.call(1, "set_locale", {"locale": "zh"})
        self.assertEqual(relabelled and relabelled.get("ok"), "zh", relabelled)
        self.assertTrue(spin(lambda: layout_updates, 5))
        self.assertEqual(self.labels(service), [(1, "打开 Murmex"), (2, "退出")])

        # "Open Murmex" shows and focuses "main" on its page; Activate (a click on the icon)
        # does the same, which changes nothing more once it is in front.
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
        page = self.page()

        def tray_entries():
            return [(m["payload"]["status"], m["payload"]["message"]) for m in page.messages
                    if m.get("event") == "startup-service-changed" and m["payload"]["id"] == "tray"]

        first_connection = dbus.bus.BusConnection(self.address)
        watcher = Watcher(first_connection)
        self.assertTrue(spin(lambda: watcher.items, 5), murmex.stderr())
        service, sender = watcher.items[0]
        self.assertEqual(self.bus.get_name_owner(service), sender)
        # The start-up entry follows: ready once the watcher took the item ...
        registered = ("ready", "tray: registered with the StatusNotifierWatcher")
        self.assertTrue(spin(lambda: registered in tray_entries(), 5), (tray_entries(), murmex.stderr()))
        # ... deferred again when it goes, and ready when a restarted watcher (a new
        # connection owning the name) takes the item again.
        first_connection.close()
        deferred = ("deferred", "tray: no StatusNotifierWatcher on the session bus")
        self.assertTrue(spin(lambda: deferred in tray_entries(), 5), (tray_entries(), murmex.stderr()))
        again = Watcher(dbus.bus.BusConnection(self.address))
        self.assertTrue(spin(lambda: again.items, 5), murmex.stderr())
        self.assertEqual(str(again.items[0][0]), str(service))
        self.assertTrue(spin(lambda: tray_entries()[-1] == registered, 5), (tray_entries(), murmex.stderr()))
        self.assertEqual(tray_entries(), [registered, deferred, registered])

    def test_without_a_session_bus(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.home, "no-bus"))
        murmex = self.start(env=env)
        self.assertTrue(murmex.wait_for("murmex started"), murmex.stderr())
        self.assertIn("tray: no session bus", murmex.stderr())
        self.assertIn("id=tray status=failed", murmex.stderr())


class RecordingTest(DesktopCase):
    """A dictation of the shipped `murmex` from its "main" page: started through `rpc_call`
    ("voice.start", the page sending the audio) and stopped with `stop_voice_input`,
    recognised by the scripted server through the cloud voice settings with the signed-in
    account's token as bearer; or started and ended by a JSON-RPC socket client."""

    def setUp(self):
        super().setUp()
        self.asr = RecognitionServer(self.home)
        self.addCleanup(self.asr.close)
        self.env.update(MURMEX_VOICE_BASE_URL=f"https://127.0.0.1:{self.asr.port}", SSL_CERT_FILE=self.asr.cert)
        self.watcher = Watcher(self.bus)
        self.murmex = self.started()
        self.assertTrue(spin(lambda: self.watcher.items, 10), self.murmex.stderr())
        self.service = str(self.watcher.items[0][0])
        self.statuses = []
        self.bus.add_signal_receiver(lambda status: self.statuses.append(str(status)), "NewStatus", ITEM_IFACE,
                                     path="/StatusNotifierItem")
        # The account a page hands over, as the legacy session migration does.
        self.main = self.page()
        self.command(1, "migrate_legacy_murmex_account",
                     {"request": {"user": {"id": "user-1"}, "accessToken": "token-1"}})
        self.command(2, "rpc_call", {"method": "voice.init", "params": {}})

    def command(self, id, name, args):
        answer = self.main.call(id, name, args)
        self.assertIsNotNone(answer, (name, self.main.messages))
        self.assertNotIn("error", answer, (name, answer))
        return answer

    def status(self):
        props = self.item(self.service)
        return str(props.Get(ITEM_IFACE, "Status")), str(props.Get(ITEM_IFACE, "ToolTip")[3])

    def start_recording(self, id):
        """Starts a dictation; its session id."""
        started = self.command(id, "rpc_call", {"method": "voice.start",
                                                "params": {"source_window": "main", "audio_source": "remote"}})
        self.assertTrue(spin(lambda: self.statuses == ["NeedsAttention"], 10), (self.statuses, self.murmex.stderr()))
        self.assertEqual(self.status(), ("NeedsAttention", "Recording"))
        # The recognition reached the scripted server with the account's token.
        self.assertTrue(spin(lambda: self.asr.upgrades, 10), self.murmex.stderr())
        request_line, authorization = self.asr.upgrades[0]
        self.assertTrue(request_line.startswith("GET /proxy/asr/ws?model="), request_line)
        self.assertEqual(authorization, "Bearer token-1")
        return started["ok"]["voiceSessionId"]

    def test_status_follows_the_dictation(self):
        self.assertEqual(self.status(), ("Active", "Idle"))
        self.start_recording(3)
        self.main.send({"id": 4, "command": "stop_voice_input", "args": {"shouldType": False}})
        # The service never answers: the stop ends when the engine gives the stream up
        # (15 s after the commit) with the service's failure.
        self.assertTrue(spin(lambda: self.statuses == ["NeedsAttention", "Active"], 40),
                        (self.statuses, self.murmex.stderr()))
        self.assertEqual(self.status(), ("Active", "Idle"))

    def test_status_follows_a_json_rpc_client_dictation(self):
        # A JSON-RPC socket client's stop, cancel and close end the session without the
        # window events that end a turn; the status still goes back to Active each time.
        def stop(client):
            # The service never answers: the stop tells so once the engine gives the
            # stream up (15 s after the commit), rather than answering an empty text.
            answer = client.request(11, "voice.stop", {"source_window": "main", "should_type": False}, 40)
            self.assertIn("error", answer or {}, answer)
            self.assertIn(NEVER_ANSWERED, answer["error"]["message"], answer)

        def cancel(client):
            answer = client.request(11, "voice.stop", {"source_window": "main", "reason": "cancel"})
            self.assertIn("result", answer, answer)

        def close(client):
            client.close()

        for name, end in (("stop", stop), ("cancel", cancel), ("close", close)):
            with self.subTest(end=name):
                self.statuses.clear()
                client = Page(self.port, self.token(), path="/jsonrpc")
                self.addCleanup(client.close)
                started = client.request(10, "voice.start", {"source_window": "main", "audio_source": "remote"})
                self.assertTrue(started["result"]["ok"], started)
                self.assertTrue(spin(lambda: self.statuses == ["NeedsAttention"], 10),
                                (self.statuses, self.murmex.stderr()))
                self.assertEqual(self.status(), ("NeedsAttention", "Recording"))
                end(client)
                self.assertTrue(spin(lambda: self.statuses == ["NeedsAttention", "Active"], 10),
                                (self.statuses, self.murmex.stderr()))
                self.assertEqual(self.status(), ("Active", "Idle"))
                client.close()

    def test_a_service_that_never_answers_leaves_nothing_behind(self):
        # The service takes the whole dictation and never answers: each stop still ends
        # its session, the application closes the recognition connection, and the
        # sockets the session held go with it. (Threads and other descriptors are not
        # compared: the runtime starts its I/O lanes, each a thread with its own event
        # descriptors, as connections first use them.)
        def dictate():
            client = Page(self.port, self.token(), path="/jsonrpc")
            self.addCleanup(client.close)
            connections, ended = len(self.asr.upgrades), self.asr.ended
            started = client.request(10, "voice.start", {"source_window": "main", "audio_source": "remote"})
            self.assertTrue(started["result"]["ok"], started)
            self.assertTrue(spin(lambda: len(self.asr.upgrades) > connections, 10), self.murmex.stderr())
            answer = client.request(11, "voice.stop", {"source_window": "main", "should_type": False}, 40)
            self.assertIn("error", answer or {}, answer)
            self.assertIn(NEVER_ANSWERED, answer["error"]["message"], answer)
            self.assertTrue(spin(lambda: self.asr.ended > ended, 30), self.murmex.stderr())
            client.close()

        def sockets():
            fds = f"/proc/{self.murmex.proc.pid}/fd"

            def link(name):
                try:
                    return os.readlink(os.path.join(fds, name))
                except OSError:  # closed meanwhile
                    return ""
            return sorted(target for target in map(link, os.listdir(fds)) if target.startswith("socket:"))

        dictate()  # what the application keeps for its life is open after the first
        before = sockets()
        dictate()
        self.assertTrue(spin(lambda: len(sockets()) <= len(before), 30), (sockets(), before))

    def test_quit_while_recording_with_an_approval_waiting(self):
        # The companion shows approvals (the pet is on by default and a JSON-RPC client is
        # connected): Claude's permission request waits for the user's answer.
        client = Page(self.port, self.token(), path="/jsonrpc")
        self.addCleanup(client.close)
        self.assertTrue(self.rpc("pet/getConfig", None)["json"]["enabled"])
        session = self.start_recording(3)
        bridge_env = dict(self.env, KIVO_HOOK_BRIDGE_LOG="kivo_hook_bridge_perf=debug")
        bridge = subprocess.Popen([os.path.join(os.path.dirname(MURMEX), "kivo-hook-bridge"), "--provider", "claude",
                                   "--event", "permission-request"], env=bridge_env, cwd=self.home,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: bridge.poll() is None and bridge.kill())
        bridge.stdin.write(json.dumps({"session_id": "quit-1", "hook_event_name": "PermissionRequest",
                                       "tool_name": "Bash", "tool_input": {"command": "rm -rf build"}}))
        bridge.stdin.close()
        bridge.stdin = None
        self.assertTrue(self.murmex.wait_for("route=PetApproval", 10), self.murmex.stderr())
        time.sleep(0.3)
        self.assertIsNone(bridge.poll(), "the approval waits for the user")
        self.assertNotIn("hidden response", self.murmex.stderr())

        t0 = time.monotonic()
        self.menu(self.service).Event(2, "clicked", dbus.String("", variant_level=1), 0)
        self.murmex.proc.wait(5)
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertEqual(self.murmex.proc.returncode, 0, self.murmex.stderr())
        # The bridge had its answer (ask: Claude shows its own prompt) before the socket went.
        out, err = bridge.communicate(timeout=10)
        self.assertEqual(bridge.returncode, 0, err)
        self.assertIn("outcome=response_received", err)
        self.assertIn("hook approval answered at once as the application exits", self.murmex.stderr())
        self.assertFalse(os.path.exists(os.path.join(self.home, ".kivo-hooks/kivo.sock")))
        # The dictation ended with the run: the database is whole and holds no row of it.
        db = sqlite3.connect(os.path.join(self.home, ".config/com.murmex.app/drevan.db"))
        self.addCleanup(db.close)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        tables = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        self.assertIn("session_records", tables)
        for table in tables:
            rows = db.execute(f'SELECT * FROM "{table}"').fetchall()
            self.assertFalse([r for r in rows if any(session in str(v) for v in r)], table)
            if table == "voice_sessions":
                self.assertEqual(rows, [])


SCRIPTED_SECRETS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../platform/tests/secrets/scripted_secret_service.py")


class HungKeyringTest(DesktopCase):
    def test_a_keyring_that_never_answers_holds_up_nothing(self):
        # The keyring takes its bus name and holds every call. The application answers on
        # its API while the keyring has answered nothing, and asks it once per store (the
        # secrets of the settings, the account): no call waits for another to run out.
        keyring = subprocess.Popen(["/usr/bin/python3", SCRIPTED_SECRETS, "hold"], env=self.env,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(keyring.wait)
        self.addCleanup(keyring.terminate)
        self.assertEqual(keyring.stdout.readline().strip(), "ready")
        script = dbus.Interface(self.bus.get_object("org.freedesktop.secrets", "/script"),
                                "org.murmex.ScriptedSecrets")
        murmex = self.started()
        self.assertTrue(murmex.wait_for("loopback API listening"), murmex.stderr())
        self.assertIn("json", self.rpc("appSettings/setLocale", {"locale": "en"}))
        self.assertEqual(int(script.Waiting()), len(script.Calls()), "the keyring answered a call")
        self.assertLessEqual(list(script.Calls()).count("GetAll"), 2, list(script.Calls()))
        # Each store's one call runs out of time and is logged once; the account asks again
        # later (with a back-off), and only whether the keyring is there: no read is sent to
        # a keyring that has not answered.
        account = ("No Secret Service to keep the sign-in (no answer from the secret service within 5000 ms): "
                   "a sign-in lasts until Murmex exits, unless a Secret Service starts meanwhile")
        self.assertTrue(murmex.wait_for(account), murmex.stderr())
        self.assertTrue(murmex.wait_for("no answer from the secret service within 5000 ms; secrets are kept in "
                                        "memory"), murmex.stderr())
        self.assertEqual(set(script.Calls()), {"GetAll"}, list(script.Calls()))
        self.assertEqual(murmex.stderr().count("[MurmexAccount] " + account), 1, murmex.stderr())
        # The API was up before either call ran out (a start that waits for the keyring
        # listens only after its bounds).
        err = murmex.stderr()
        self.assertLess(err.index("loopback API listening"), err.index("no answer from the secret service"), err)
        self.assertNotIn("Secure credential hydration failed", murmex.stderr())


if __name__ == "__main__":
    MURMEX = os.path.abspath(sys.argv.pop(1))
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    unittest.main()
