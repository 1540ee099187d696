#!/usr/bin/env python3
"""Start-up time of the built `murmex`: from spawning the program to every start-up
service settled (ready, failed or deferred, or waiting for a page of the window host), in a temporary home without a session bus.

Each run starts build/src/murmex with a fresh HOME, no DBUS_SESSION_BUS_ADDRESS, no
DISPLAY and a free loopback API port, and reads the program's own start-up service lines
("[StartupService] id=... status=...") from its standard error as they are written,
stamping each on arrival. A run is over once the set-up steps are done ("[Setup]
application ready"), every service named so far has settled, and no new service turned
up for a quiet second; its figure is the arrival of the last settling line. The hook
socket's ready line is reported beside it.

Usage: bench/murmex_startup.py [--murmex build/src/murmex] [--runs 7] [--verbose]
Prints the median and the worst run, and with --verbose every service of every run.
Run it under `taskset -c <cores>` on a shared machine.
"""

import argparse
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

SERVICE_LINE = re.compile(r"\[StartupService\] id=(\S+) status=(\S+)")
READY_LINE = "[Setup] application ready"
SETTLED = {"ready", "failed", "deferred", "waiting-for-page"}
# A service that waits for a page of the loopback window host ("... a companion page
# connects at /windows/companion") waits for the user, not for the program: settled here.
WAITS_FOR_PAGE = re.compile(r"page connects at /windows/")
QUIET_SECONDS = 1.0
DEADLINE_SECONDS = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    """Ends a started murmex as Ctrl-C would, or kills it after 30 s."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(murmex, verbose):
    home = tempfile.mkdtemp(prefix="murmex-start-")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "MURMEX_LOCAL_API_PORT": str(free_port()),
           "MURMEX_LOG_LEVEL": "info"}
    lines = []  # (seconds since spawn, text)
    done = threading.Event()
    start = time.monotonic()
    proc = subprocess.Popen([murmex], env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, bufsize=1)

    def reader():
        for text in proc.stderr:
            lines.append((time.monotonic() - start, text.rstrip("\n")))
        done.set()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    try:
        while True:
            time.sleep(0.05)
            now = time.monotonic() - start
            status, settled_at, last_change = {}, 0.0, 0.0
            setup_done = False
            for at, text in list(lines):
                if READY_LINE in text:
                    setup_done = True
                m = SERVICE_LINE.search(text)
                if m:
                    state = m.group(2)
                    if state == "pending" and WAITS_FOR_PAGE.search(text):
                        state = "waiting-for-page"
                    status[m.group(1)] = (state, at)
                    last_change = at
            if proc.poll() is not None and done.is_set():
                raise RuntimeError(f"murmex exited with {proc.returncode}; home {home}")
            all_settled = status and all(s in SETTLED for s, _ in status.values())
            if setup_done and all_settled and now - last_change >= QUIET_SECONDS:
                settled_at = max(at for _, at in status.values())
                break
            if now > DEADLINE_SECONDS:
                pending = [k for k, (s, _) in status.items() if s not in SETTLED]
                raise RuntimeError(f"start-up services still pending after {DEADLINE_SECONDS} s: {pending}")
    finally:
        stop(proc)
        thread.join(timeout=5)
        shutil.rmtree(home, ignore_errors=True)
    hook = status.get("hook_daemon", (None, None))[1]
    if verbose:
        for sid, (s, at) in sorted(status.items(), key=lambda kv: kv[1][1]):
            print(f"    {at * 1000:8.1f} ms  {sid:32} {s}")
    return settled_at, hook, len(status)


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--murmex", default=os.path.join(top, "build", "src", "murmex"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    murmex = os.path.abspath(args.murmex)
    if not os.access(murmex, os.X_OK):
        sys.exit(f"no murmex at {murmex}")
    settled, hooks = [], []
    for i in range(args.runs):
        at, hook, count = one_run(murmex, args.verbose)
        settled.append(at * 1000)
        if hook is not None:
            hooks.append(hook * 1000)
        print(f"run {i + 1}: {count} services settled at {at * 1000:.1f} ms"
              + (f", hook socket ready at {hook * 1000:.1f} ms" if hook is not None else ""), flush=True)
    print(f"start to every start-up service settled: median {statistics.median(settled):.1f} ms, "
          f"worst {max(settled):.1f} ms over {len(settled)} runs")
    if hooks:
        print(f"start to hook socket ready: median {statistics.median(hooks):.1f} ms")
    print(f"startup_settled_ms {statistics.median(settled):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
