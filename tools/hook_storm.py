#!/usr/bin/env python3
"""Hook storm: N real kivo-hook-bridge processes against a running murmex.

Starts murmex in a fresh home (loopback API off, hook reports on to a local UDP port),
then runs N bridges, each a session-start of a session of its own, their starts spread
evenly over --spread seconds, and prints one table row:

  N, bridges answered (exit 0), bridge wall time p50 / p99, envelopes that reached the
  daemon's session store (its "daemon.process_finished" reports, by envelope id) and
  their rate, the daemon's "session store lagged" count, the sessions the application's
  session store was told of (its "event=created" log lines) and the lag it logged, and
  murmex's peak RSS.

Everything stays on this machine (a Unix socket and UDP on 127.0.0.1); every wait is
bounded. Usage:
  tools/hook_storm.py --murmex build/src/murmex --bridge build/src/kivo-hook-bridge -n 100 [-n 1000 ...]

With --killed-approvals each bridge asks for a Bash approval instead, and once all of
them wait every bridge is killed: the row gives murmex's open descriptors and RSS
before the storm, while the approvals wait and after the kill. With --end-sessions as
well, each of those sessions then ends as its agent would end it (a SessionEnd hook, one
bridge each, spread the same way), and the row adds the figures after that. With
--rounds R the same sessions ask again R - 1 times in the same murmex, each round's
figures under "rounds"; --heap adds the C library's own count of murmex's heap (in use
and free, read through gdb) before each round and at its end.
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def percentile(values, p):
    if not values:
        return float('nan')
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def status_kb(pid, field):
    """A kB field of /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when it cannot be read."""
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def peak_rss_kb(pid):
    return status_kb(pid, 'VmHWM')


def open_fds(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/fd'))
    except OSError:
        return -1


def rss_kb(pid):
    return status_kb(pid, 'VmRSS')


def heap_mb(pid):
    """The C library's own count of the heap, in MB: what it has taken from the system
    ("heap"), what of that is in use ("in_use") and free ("free"). Read by gdb calling
    mallinfo2 in the process (it stops for a moment); empty when gdb cannot attach."""
    if not shutil.which('gdb'):
        return {}
    try:
        out = subprocess.run(['gdb', '-p', str(pid), '-batch', '-nx', '-ex', 'set $m = (struct mallinfo2)mallinfo2()',
                              '-ex', 'p $m.arena', '-ex', 'p $m.uordblks', '-ex', 'p $m.fordblks'],
                             capture_output=True, text=True, timeout=60).stdout
    except subprocess.TimeoutExpired:
        return {}
    values = re.findall(r'^\$\d+ = (\d+)$', out, re.M)
    if len(values) != 3:
        return {}
    return dict(zip(('heap', 'in_use', 'free'), (round(int(v) / 1048576.0, 1) for v in values)))


def stop_murmex(app, stop, listener, log, log_path):
    """Ends murmex (SIGINT, killed after 20 s) and its listener thread; its log's text."""
    app.send_signal(signal.SIGINT)
    try:
        app.wait(20)
    except (subprocess.TimeoutExpired, ChildProcessError):
        app.kill()
    stop.set()
    listener.join()
    log.close()
    return open(log_path, errors='replace').read()


def settle(pid, read, timeout):
    """The value `read(pid)` keeps for a second, waiting at most `timeout`."""
    end = time.monotonic() + timeout
    value, since = read(pid), time.monotonic()
    while time.monotonic() < end and time.monotonic() - since < 1.0:
        time.sleep(0.05)
        now = read(pid)
        if now != value:
            value, since = now, time.monotonic()
    return value


def storm(murmex, bridge, n, spread, timeout, killed_approvals=False, end_sessions=False, rounds=1, heap=False):
    home = tempfile.mkdtemp(prefix='hook-storm-')
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    udp.bind(('127.0.0.1', 0))
    udp.settimeout(0.2)
    port = udp.getsockname()[1]
    finished, broadcast = set(), set()
    stop = threading.Event()
    last_report = [time.monotonic()]

    def listen():
        while not stop.is_set():
            try:
                data = udp.recv(1 << 20)
            except socket.timeout:
                continue
            try:
                report = json.loads(data)
            except ValueError:
                continue
            stage = report.get('stage')
            key = report.get('envelope_id') or report.get('envelopeId') or report.get('id') or json.dumps(report.get('envelope', ''))
            if stage == 'daemon.process_finished':
                finished.add(key)
                last_report[0] = time.monotonic()
            elif stage == 'daemon.envelope_broadcast':
                broadcast.add(key)

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, '.config'), MURMEX_LOCAL_API_DISABLED='1',
               KIVO_TOVIK_HOOK_REPORT='1', KIVO_TOVIK_HOOK_REPORT_ADDR=f'127.0.0.1:{port}', MURMEX_LOG_LEVEL='info')
    env.pop('DISPLAY', None)
    if killed_approvals:
        # A companion client on the JSON-RPC socket: approvals then wait for its user
        # instead of being answered at once for nobody.
        env.pop('MURMEX_LOCAL_API_DISABLED')
        probe = socket.socket()
        probe.bind(('127.0.0.1', 0))
        env['MURMEX_LOCAL_API_PORT'] = str(probe.getsockname()[1])
        probe.close()
    log_path = os.path.join(home, 'murmex.log')
    log = open(log_path, 'w')
    app = subprocess.Popen([murmex], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    sock = os.path.join(home, '.kivo-hooks', 'kivo.sock')
    deadline = time.monotonic() + 60
    while not os.path.exists(sock):
        if time.monotonic() > deadline or app.poll() is not None:
            app.kill()
            sys.exit(f'hook_storm: murmex did not open {sock} (see {log_path})')
        time.sleep(0.05)

    bridge_env = dict(os.environ, HOME=home)
    if killed_approvals:
        viewer, viewer_closed = companion_client(home, int(env['MURMEX_LOCAL_API_PORT']))
        try:
            return killed_approval_storm(app, bridge, bridge_env, n, spread, timeout, broadcast, stop, listener, log,
                                         log_path, home, end_sessions, rounds, viewer_closed, heap)
        finally:
            viewer.close()
    # Bridges are reaped by a thread of their own, so each one's end is seen when it
    # comes, not after the last one has been started.
    started_at, ended_at, codes = {}, {}, {}
    lock = threading.Lock()
    all_started = threading.Event()

    def reap():
        while True:
            with lock:
                if all_started.is_set() and len(ended_at) >= len(started_at):
                    return
            try:
                pid, status = os.waitpid(-1, 0)
            except ChildProcessError:
                if all_started.is_set():
                    return
                time.sleep(0.001)
                continue
            now = time.monotonic()
            with lock:
                if pid in started_at:
                    ended_at[pid] = now
                    codes[pid] = os.waitstatus_to_exitcode(status)
                elif pid == app.pid:
                    codes['murmex'] = os.waitstatus_to_exitcode(status)

    reaper = threading.Thread(target=reap, daemon=True)
    reaper.start()
    first = time.monotonic()
    for i in range(n):
        due = first + spread * i / max(1, n)
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        payload = json.dumps({'session_id': f'storm-{i}', 'hook_event_name': 'SessionStart', 'cwd': '/tmp',
                              'source': 'startup'}).encode()
        read_end, write_end = os.pipe()
        with lock:
            pid = os.posix_spawn(bridge, [bridge, '--provider', 'claude', '--event', 'session-start'], bridge_env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0),
                                               (os.POSIX_SPAWN_OPEN, 1, '/dev/null', os.O_WRONLY, 0),
                                               (os.POSIX_SPAWN_OPEN, 2, '/dev/null', os.O_WRONLY, 0)])
            started_at[pid] = time.monotonic()
        os.close(read_end)
        os.write(write_end, payload)
        os.close(write_end)
    spawned = time.monotonic() - first
    all_started.set()
    reaper.join(timeout)
    with lock:
        times = [(ended_at[p] - started_at[p]) * 1000.0 for p in ended_at]
        answered = sum(1 for p in ended_at if codes.get(p) == 0)
        for p in started_at:
            if p not in ended_at:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    # Reports go on until the store has drained: wait for a quiet second, bounded.
    quiet_end = time.monotonic() + timeout
    while time.monotonic() < quiet_end and (len(finished) < n) and time.monotonic() - last_report[0] < 1.0:
        time.sleep(0.05)
    drained = max(last_report[0] - first, 1e-9)
    # Then the application's session store: until its log stops growing for a second.
    quiet_end = time.monotonic() + timeout
    seen_size, seen_at = -1, time.monotonic()
    while time.monotonic() < quiet_end and time.monotonic() - seen_at < 1.0:
        size = os.path.getsize(log_path)
        if size != seen_size:
            seen_size, seen_at = size, time.monotonic()
        time.sleep(0.05)
    rss = peak_rss_kb(app.pid)
    text = stop_murmex(app, stop, listener, log, log_path)
    lagged = sum(int(m) for m in re.findall(r'session store lagged (\d+)', text))
    forwarder_lagged = sum(int(m) for m in re.findall(r'forwarder lagged (\d+) events', text))
    # The application's session store logs each session it is told of.
    forwarded = len(set(re.findall(r'event=created session_id=(\S+)', text)))
    shutil.rmtree(home, ignore_errors=True)
    return {
        'n': n, 'spawned_in_s': round(spawned, 2), 'answered': answered, 'unanswered': n - answered,
        'p50_ms': round(percentile(times, 50), 1), 'p99_ms': round(percentile(times, 99), 1),
        'reached_store': len(finished), 'broadcast_reports': len(broadcast),
        'envelopes_per_s': round(len(finished) / drained, 1), 'store_lagged': lagged,
        'forwarder_lagged': forwarder_lagged, 'reached_app_store': forwarded, 'murmex_peak_rss_mb': round(rss / 1024.0, 1),
    }


def companion_client(home, port):
    """A WebSocket on murmex's /jsonrpc, held open: the application counts it as a viewer.
    The socket, and an event set once murmex has closed it."""
    token_path = os.path.join(home, '.config', 'com.murmex.app', 'local-api.token')
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            token = open(token_path).read().strip()
            sock = socket.create_connection(('127.0.0.1', port), timeout=10)
            break
        except OSError:
            time.sleep(0.1)
    else:
        sys.exit('hook_storm: no loopback API to connect a viewer to')
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f'GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                  f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer {token}\r\n\r\n').encode())
    answer = b''
    while b'\r\n\r\n' not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer.startswith(b'HTTP/1.1 101'):
        sys.exit('hook_storm: the viewer socket was refused: ' + answer[:80].decode(errors='replace'))
    sock.settimeout(None)

    def answer_pings():
        # Reads every frame; a ping gets its pong (masked, as a client's must be), so the
        # server keeps counting the viewer.
        # Buffered: a storm's notifications come in bursts that an unbuffered reader,
        # sharing the interpreter with the bridges' spawner, falls behind on.
        reader = sock.makefile('rb', buffering=1 << 20)

        def exact(n):
            data = reader.read(n)
            if len(data) < n:
                raise OSError('closed')
            return data
        try:
            while True:
                first, second = exact(2)
                size = second & 0x7f
                if size == 126:
                    size = int.from_bytes(exact(2), 'big')
                elif size == 127:
                    size = int.from_bytes(exact(8), 'big')
                payload = exact(size)
                if first & 0x0f == 0x9 and size < 126:
                    mask = os.urandom(4)
                    sock.sendall(bytes([0x8a, 0x80 | size]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        except (OSError, ValueError):
            closed.set()

    closed = threading.Event()
    threading.Thread(target=answer_pings, daemon=True).start()
    return sock, closed


def run_bridges(bridge, bridge_env, args, payloads, spread):
    """One bridge per payload, their starts spread evenly over `spread` seconds; their pids."""
    pids = []
    first = time.monotonic()
    for i, payload in enumerate(payloads):
        due = first + spread * i / max(1, len(payloads))
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        read_end, write_end = os.pipe()
        pid = os.posix_spawn(bridge, [bridge] + args, bridge_env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0),
                                           (os.POSIX_SPAWN_OPEN, 1, '/dev/null', os.O_WRONLY, 0),
                                           (os.POSIX_SPAWN_OPEN, 2, '/dev/null', os.O_WRONLY, 0)])
        pids.append(pid)
        os.close(read_end)
        os.write(write_end, json.dumps(payload).encode())
        os.close(write_end)
    return pids


def killed_approval_round(app, bridge, bridge_env, n, spread, timeout, broadcast, end_sessions, viewer_closed,
                          heap=False):
    """One round: N approvals wait, every bridge is killed, then (with `end_sessions`)
    every session ends. The round's descriptors and RSS at each of those points."""
    broadcast.clear()
    settle(app.pid, open_fds, 10)
    fds_before, rss_before = open_fds(app.pid), settle(app.pid, rss_kb, 10)
    heap_figures = {'heap_mb_before': heap_mb(app.pid)} if heap else {}
    pids = run_bridges(bridge, bridge_env, ['--provider', 'claude', '--event', 'permission-request'],
                       [{'session_id': f'approval-{i}', 'hook_event_name': 'PermissionRequest', 'cwd': '/tmp',
                         'tool_name': 'Bash', 'tool_input': {'command': f'rm -rf /tmp/storm-{i}'}} for i in range(n)],
                       spread)
    # Every approval waits once the daemon has broadcast it.
    deadline = time.monotonic() + timeout
    while len(broadcast) < n and time.monotonic() < deadline:
        time.sleep(0.05)
    waiting = len(broadcast)
    still_running = sum(1 for p in pids if os.waitpid(p, os.WNOHANG) == (0, 0))
    fds_waiting, rss_waiting = open_fds(app.pid), rss_kb(app.pid)
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in pids:
        try:
            os.waitpid(p, 0)
        except ChildProcessError:
            pass
    # The daemon sees each hang-up; its descriptors come back.
    deadline = time.monotonic() + timeout
    while open_fds(app.pid) > fds_before and time.monotonic() < deadline:
        time.sleep(0.05)
    fds_after = settle(app.pid, open_fds, 10)
    rss_after = settle(app.pid, rss_kb, 10)
    ended_figures = {}
    if end_sessions:
        ends = run_bridges(bridge, bridge_env, ['--provider', 'claude', '--event', 'session-end'],
                           [{'session_id': f'approval-{i}', 'hook_event_name': 'SessionEnd', 'cwd': '/tmp',
                             'reason': 'exit'} for i in range(n)], spread)
        codes = []
        for p in ends:
            try:
                codes.append(os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]))
            except ChildProcessError:
                pass
        ended_figures = {'sessions_ended': sum(1 for c in codes if c == 0),
                         'fds_sessions_ended': settle(app.pid, open_fds, 10),
                         'rss_mb_sessions_ended': round(settle(app.pid, rss_kb, 10) / 1024.0, 1)}
    if heap:
        # After the daemon's releases of free memory that follow a burst (two and eight
        # seconds after it).
        time.sleep(9)
        heap_figures['heap_mb_end'] = heap_mb(app.pid)
        heap_figures['rss_mb_end'] = round(rss_kb(app.pid) / 1024.0, 1)
    return {
        'waiting': waiting, 'bridges_still_waiting_at_kill': still_running, 'viewer_closed': viewer_closed.is_set(),
        'fds_before': fds_before, 'fds_waiting': fds_waiting, 'fds_after': fds_after,
        'rss_mb_before': round(rss_before / 1024.0, 1), 'rss_mb_waiting': round(rss_waiting / 1024.0, 1),
        'rss_mb_after': round(rss_after / 1024.0, 1), **ended_figures, **heap_figures,
    }


def killed_approval_storm(app, bridge, bridge_env, n, spread, timeout, broadcast, stop, listener, log, log_path,
                          home, end_sessions, rounds, viewer_closed, heap):
    """N approvals wait in the daemon; then every bridge is killed. The daemon's
    descriptors and RSS before, while they wait and after the kill (and, with
    `end_sessions`, once every session has ended). With more than one round the same
    sessions ask again, and each later round's figures follow under "rounds"."""
    figures = [killed_approval_round(app, bridge, bridge_env, n, spread, timeout, broadcast, end_sessions, viewer_closed,
                                     heap)
               for _ in range(max(1, rounds))]
    text = stop_murmex(app, stop, listener, log, log_path)
    ended = len(re.findall(r'ended without an answer: the bridge hung up', text))
    shutil.rmtree(home, ignore_errors=True)
    row = {'n': n, **figures[0], 'ended_on_hang_up': ended}
    if len(figures) > 1:
        row['rounds'] = figures[1:]
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--murmex', required=True)
    parser.add_argument('--bridge', required=True)
    parser.add_argument('-n', type=int, action='append', required=True)
    parser.add_argument('--spread', type=float, default=1.0)
    parser.add_argument('--timeout', type=float, default=120.0)
    parser.add_argument('--killed-approvals', action='store_true',
                        help='each bridge asks for an approval and is killed while it waits; prints the daemon\'s '
                             'descriptors and RSS before, while waiting and after')
    parser.add_argument('--end-sessions', action='store_true',
                        help='with --killed-approvals: then end every session with a SessionEnd hook and add the '
                             'descriptors and RSS after that')
    parser.add_argument('--rounds', type=int, default=1,
                        help='with --killed-approvals: storm the same sessions this many times in one murmex')
    parser.add_argument('--heap', action='store_true',
                        help='with --killed-approvals: add the C library\'s count of the heap (through gdb) before '
                             'each round and at its end, and the RSS at its end')
    args = parser.parse_args()
    for n in args.n:
        print(json.dumps(storm(args.murmex, args.bridge, n, args.spread, args.timeout, args.killed_approvals,
                               args.end_sessions, args.rounds, args.heap)), flush=True)


if __name__ == '__main__':
    main()
