#!/usr/bin/env python3
"""Memory soak of the built `murmex`: started as the README runs it (build/src/murmex,
embedded defaults) in a temporary home, it is driven from outside for N minutes while its
resident set size is sampled.

What is driven, through the program's own outside doors:
  - every 100 ms a state event of an agent session through the placed kivo-hook-bridge
    (Claude Code's PostToolUse hook: the pet state and the session update that every
    window is told about), the rate of the voice level events of a dictation;
  - every 100 ms a chat message through the bridge, alternating the user's prompt
    (UserPromptSubmit) and the assistant's reply (Stop with its last message), each a
    companion feed item sent to every window, as a chat delta is;
  - every 100 ms a pet configuration through the loopback API (pet.setConfig), which is
    stored and announced to every window.
A voice session cannot be started from outside this program (no shortcut service on
Linux, no voice frame on the loopback API), so no "voice-input-level" event itself is
produced here: the events above take the same road to the windows.

Usage: bench/murmex_rss_soak.py [--minutes 10] [--murmex build/src/murmex]
Prints the RSS at the start and the end (and every sample to --csv when given); exits
non-zero when the program dies or an outside door stops answering.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICK = 0.1  # seconds between rounds of events
SESSIONS = 4  # agent sessions the events cycle through (a real user has a few)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def socket_accepts(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--murmex", default=os.path.join(top, "build", "src", "murmex"))
    parser.add_argument("--sample-seconds", type=float, default=10.0)
    parser.add_argument("--csv", help="write every sample (seconds, RSS KiB) to this file")
    args = parser.parse_args()

    murmex = os.path.abspath(args.murmex)
    bridge = os.path.join(os.path.dirname(murmex), "kivo-hook-bridge")
    if not os.access(bridge, os.X_OK):
        sys.exit(f"no kivo-hook-bridge next to {murmex}")
    home = tempfile.mkdtemp(prefix="murmex-soak-")
    port = free_port()
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "MURMEX_LOCAL_API_PORT": str(port),
           "MURMEX_LOG_LEVEL": "warn"}
    proc = subprocess.Popen([murmex], env=env, cwd=home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "stderr.log"), "w"))
    hook_socket = os.path.join(home, ".kivo-hooks", "kivo.sock")
    deadline = time.monotonic() + 30
    while not socket_accepts(hook_socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"murmex did not open its hook socket (exit {proc.poll()}); see {home}/stderr.log")
        time.sleep(0.05)

    # The loopback API answers only callers with this run's token, which murmex writes at
    # start into its configuration directory.
    token_path = os.path.join(home, ".config", "com.murmex.app", "local-api.token")
    while not os.path.exists(token_path):
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"murmex wrote no API token at {token_path}; see {home}/stderr.log")
        time.sleep(0.05)
    with open(token_path) as f:
        token = f.read().strip()
    api = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    api_failures = 0

    def set_pet_config(n):
        nonlocal api_failures
        body = json.dumps({"json": {"enabled": True, "position": ["top_left", "bottom_right"][n % 2],
                                    "pixelCompanion": ["cube", "fox", "owl"][n % 3]}})
        try:
            api.request("POST", "/rpc/pet/setConfig", body, {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
            reply = api.getresponse()
            reply.read()
            ok = reply.status == 200
        except (OSError, http.client.HTTPException):
            api.close()
            ok = False
        api_failures = 0 if ok else api_failures + 1
        return ok

    def hook(event, payload):
        return subprocess.Popen([bridge, "--provider", "claude", "--event", event], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), payload

    samples = []
    start = time.monotonic()
    samples.append((0.0, rss_kib(proc.pid)))
    print(f"murmex pid {proc.pid}, home {home}, API port {port}: RSS at start {samples[0][1]} KiB", flush=True)
    next_sample = start + args.sample_seconds
    end = start + args.minutes * 60
    n = 0
    bridge_runs = 0
    bridge_failures = 0
    next_tick = start
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit(f"murmex exited with {proc.returncode} after {time.monotonic() - start:.0f} s")
        session = f"soak-{n % SESSIONS}"
        runs = [hook("post_tool_use", {"session_id": session, "tool_name": "Bash",
                                       "tool_input": {"command": f"make step-{n}"}})]
        if n % 2 == 0:
            runs.append(hook("user_prompt_submit", {"session_id": session, "prompt": f"next step {n}, please"}))
        else:
            runs.append(hook("stop", {"session_id": session,
                                      "last_assistant_message": f"Done with step {n}: " + "ok " * 40}))
        for child, payload in runs:
            child.communicate(json.dumps(payload).encode(), timeout=30)
            bridge_runs += 1
            bridge_failures += child.returncode != 0
        if not set_pet_config(n) and api_failures >= 50:
            sys.exit("the loopback API stopped answering pet.setConfig")
        n += 1
        now = time.monotonic()
        if now >= next_sample:
            samples.append((now - start, rss_kib(proc.pid)))
            print(f"{samples[-1][0]:7.0f} s  RSS {samples[-1][1]} KiB", flush=True)
            next_sample += args.sample_seconds
        next_tick += TICK
        time.sleep(max(0.0, next_tick - time.monotonic()))

    samples.append((time.monotonic() - start, rss_kib(proc.pid)))
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=30)
    if args.csv:
        with open(args.csv, "w") as out:
            out.write("seconds,rss_kib\n")
            for t, kib in samples:
                out.write(f"{t:.1f},{kib}\n")
    print(f"rounds {n} (bridge runs {bridge_runs}, failed {bridge_failures}; pet.setConfig calls {n})")
    print(f"RSS at start {samples[0][1]} KiB, at end {samples[-1][1]} KiB, "
          f"peak {max(k for _, k in samples)} KiB; murmex exited with {code}")
    shutil.rmtree(home, ignore_errors=True)
    return 0 if code == 0 and bridge_failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
