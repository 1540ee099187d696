#!/usr/bin/env python3
"""Memory soak of the built `murmex`: started as the README runs it (build/src/murmex,
embedded defaults) in a temporary home, it is driven from outside for N minutes while its
resident set size is sampled.

What is driven, through the program's own outside doors:
  - simulated use: every --simulated-minute seconds (1 s by default, so that 10 real
    minutes are 10 simulated hours) a new Claude Code session starts (SessionStart through
    the placed kivo-hook-bridge, run by a shell standing for the agent process, and a
    transcript under ~/.claude/projects that grows with every prompt and reply), and the
    oldest of the active ones goes: every third with its SessionEnd, the others never
    ending, as when their terminal is closed (each shell runs on a pseudo terminal of its
    own; the shell is killed and its terminal closed, no SessionEnd);
  - every 100 ms, for one active session in turn, a state event (Claude Code's
    PostToolUse hook: the pet state and the session update that every window is told
    about) and a chat message, alternating the user's prompt (UserPromptSubmit) and the
    assistant's reply (Stop with its last message), each a companion feed item sent to
    every window, as a chat delta is;
  - every 100 ms a pet configuration through the loopback API (pet.setConfig), which is
    stored and announced to every window;
  - every 2 s the unified and observed session lists and one session's conversation
    through the loopback API (agentSessions.listUnified, listObserved, getConversation),
    which read the transcripts.
--fixed-sessions keeps four sessions for the whole run instead (the first form of this
soak). A voice session cannot be started from outside this program (no shortcut
service on Linux, no voice frame on the loopback API), so no "voice-input-level" event
itself is produced here: the events above take the same road to the windows.

Usage: bench/murmex_rss_soak.py [--minutes 10] [--simulated-minute 1] [--murmex build/src/murmex]
Prints the RSS at the start, after the first simulated hour and at the end, and how much
it moved over the second half of the run ("flat"; every sample goes to --csv when given);
exits non-zero when the program dies or an outside door stops answering.
"""

import argparse
import fcntl
import http.client
import json
import os
import pty
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import uuid

TICK = 0.1  # seconds between rounds of events
SESSIONS = 4  # agent sessions active at once (a real user has a few)
LISTING_SECONDS = 2.0  # between rounds of session listings and a conversation read


class Agent:
    """One agent session: a shell standing for the agent process, which runs the hook
    bridge as Claude Code does (the bridge's parent is the agent), and its transcript."""

    def __init__(self, bridge, env, home, n):
        self.session = str(uuid.uuid4())
        self.cwd = f"/work/project-{n % 7}"
        self.bridge = bridge
        # The agent runs in a terminal of its own (a pseudo terminal, its controlling one),
        # which closes with it when the session is abandoned.
        self.master, slave = pty.openpty()

        def take_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.shell = subprocess.Popen(["sh"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=slave, text=True, start_new_session=True, preexec_fn=take_terminal,
                                      pass_fds=(slave,))
        os.close(slave)
        project = os.path.join(home, ".claude", "projects", self.cwd.replace("/", "-"))
        os.makedirs(project, exist_ok=True)
        self.transcript = os.path.join(project, self.session + ".jsonl")
        self.turns = 0

    def hook(self, event, payload):
        payload = dict(payload, session_id=self.session, cwd=self.cwd)
        data = shlex.quote(json.dumps(payload))
        self.shell.stdin.write(f"printf '%s' {data} | {shlex.quote(self.bridge)} --provider claude --event {event}"
                               " >/dev/null 2>&1; echo $?\n")
        self.shell.stdin.flush()
        line = self.shell.stdout.readline()
        return line.strip() == "0"

    def write_turn(self, role, text):
        self.turns += 1
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        if role == "user":
            line = {"type": "user", "sessionId": self.session, "cwd": self.cwd, "timestamp": stamp,
                    "uuid": str(uuid.uuid4()), "message": {"role": "user", "content": text}}
        else:
            line = {"type": "assistant", "sessionId": self.session, "cwd": self.cwd, "timestamp": stamp,
                    "uuid": str(uuid.uuid4()),
                    "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}
        with open(self.transcript, "a") as f:
            f.write(json.dumps(line) + "\n")

    def close(self, kill):
        if kill:
            self.shell.kill()  # the terminal closed: no SessionEnd
        else:
            self.shell.stdin.close()
        self.shell.wait(timeout=30)
        os.close(self.master)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def anon_kib(pid):
    """The anonymous part of the RSS (the heap and stacks): unlike the pages of the program
    file, the kernel cannot drop it under memory pressure, so it shows growth on a busy
    machine too."""
    return status_kib(pid, "RssAnon")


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
    parser.add_argument("--simulated-minute", type=float, default=1.0,
                        help="real seconds per simulated minute (one new session each)")
    parser.add_argument("--fixed-sessions", action="store_true",
                        help="cycle four sessions for the whole run, starting none")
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

    failed_calls = {}

    def rpc(name, body):
        nonlocal api_failures
        try:
            api.request("POST", f"/rpc/{name}", json.dumps({"json": body}),
                        {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
            reply = api.getresponse()
            text = reply.read()
            ok = reply.status == 200
            if not ok:
                failed_calls.setdefault(name, f"{reply.status} {text[:200].decode(errors='replace')}")
        except (OSError, http.client.HTTPException) as error:
            api.close()
            failed_calls.setdefault(name, str(error))
            ok = False
        api_failures = 0 if ok else api_failures + 1
        return ok

    agents = []
    started = ended = abandoned = 0
    bridge_runs = 0
    bridge_failures = 0

    def run_hook(agent, event, payload):
        nonlocal bridge_runs, bridge_failures
        bridge_runs += 1
        bridge_failures += not agent.hook(event, payload)

    def start_session():
        nonlocal started
        agent = Agent(bridge, env, home, started)
        started += 1
        run_hook(agent, "session_start", {"source": "startup"})
        agents.append(agent)

    def retire_oldest():
        nonlocal ended, abandoned
        agent = agents.pop(0)
        if args.fixed_sessions:
            return
        if (ended + abandoned) % 3 == 0:
            run_hook(agent, "session_end", {"reason": "exit"})
            agent.close(kill=False)
            ended += 1
        else:
            agent.close(kill=True)
            abandoned += 1

    for _ in range(SESSIONS):
        start_session()

    samples = []
    anon = []
    start = time.monotonic()
    samples.append((0.0, rss_kib(proc.pid)))
    anon.append((0.0, anon_kib(proc.pid)))
    print(f"murmex pid {proc.pid}, home {home}, API port {port}: RSS at start {samples[0][1]} KiB", flush=True)
    next_sample = start + args.sample_seconds
    next_minute = start + args.simulated_minute
    next_listing = start + LISTING_SECONDS
    end = start + args.minutes * 60
    hour_mark = start + 60 * args.simulated_minute
    after_hour = None
    n = 0
    listings = 0
    listing_failures = 0
    next_tick = start
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit(f"murmex exited with {proc.returncode} after {time.monotonic() - start:.0f} s")
        agent = agents[n % len(agents)]
        run_hook(agent, "post_tool_use", {"tool_name": "Bash", "tool_input": {"command": f"make step-{n}"}})
        if n % 2 == 0:
            prompt = f"next step {n}, please"
            agent.write_turn("user", prompt)
            run_hook(agent, "user_prompt_submit", {"prompt": prompt})
        else:
            reply = f"Done with step {n}: " + "ok " * 40
            agent.write_turn("assistant", reply)
            run_hook(agent, "stop", {"last_assistant_message": reply})
        if not set_pet_config(n) and api_failures >= 50:
            sys.exit("the loopback API stopped answering pet.setConfig")
        n += 1
        now = time.monotonic()
        if not args.fixed_sessions and now >= next_minute:
            start_session()
            retire_oldest()
            next_minute += args.simulated_minute
        if now >= next_listing:
            listings += 1
            ok = rpc("agentSessions/listUnified", {"forceRefresh": False})
            ok = rpc("agentSessions/listObserved", {"forceRefresh": False}) and ok
            talked = [a for a in agents if a.turns > 0]  # a transcript to read
            if talked:
                ok = rpc("agentSessions/getConversation", {"provider": "claude-code",
                                                           "sessionId": talked[listings % len(talked)].session,
                                                           "limit": 40}) and ok
            listing_failures += not ok
            if not ok and api_failures >= 50:
                sys.exit("the loopback API stopped answering the session listings")
            next_listing += LISTING_SECONDS
        if after_hour is None and now >= hour_mark:
            after_hour = (now - start, rss_kib(proc.pid), anon_kib(proc.pid))
            print(f"{after_hour[0]:7.0f} s  RSS {after_hour[1]} KiB (anonymous {after_hour[2]} KiB) "
                  "after the first simulated hour", flush=True)
        if now >= next_sample:
            samples.append((now - start, rss_kib(proc.pid)))
            anon.append((now - start, anon_kib(proc.pid)))
            print(f"{samples[-1][0]:7.0f} s  RSS {samples[-1][1]} KiB (anonymous {anon[-1][1]} KiB)", flush=True)
            next_sample += args.sample_seconds
        next_tick += TICK
        time.sleep(max(0.0, next_tick - time.monotonic()))

    samples.append((time.monotonic() - start, rss_kib(proc.pid)))
    anon.append((time.monotonic() - start, anon_kib(proc.pid)))
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=30)
    if args.csv:
        with open(args.csv, "w") as out:
            out.write("seconds,rss_kib\n")
            for t, kib in samples:
                out.write(f"{t:.1f},{kib}\n")
    for agent in agents:
        agent.close(kill=True)
    elapsed = samples[-1][0]
    half = [k for t, k in samples if t >= elapsed / 2]
    anon_half = [k for t, k in anon if t >= elapsed / 2]
    print(f"rounds {n} (bridge runs {bridge_runs}, failed {bridge_failures}; pet.setConfig calls {n}; "
          f"listing rounds {listings}, failed {listing_failures})")
    for name, first in failed_calls.items():
        print(f"first failure of {name}: {first}")
    print(f"simulated {elapsed / args.simulated_minute / 60:.1f} h: sessions started {started}, "
          f"ended {ended}, never ended {abandoned}")
    hour_text = f"{after_hour[1]} KiB" if after_hour else "(run shorter than a simulated hour)"
    anon_hour_text = f"{after_hour[2]} KiB" if after_hour else "-"
    print(f"RSS at start {samples[0][1]} KiB, after the first simulated hour {hour_text}, "
          f"at end {samples[-1][1]} KiB, peak {max(k for _, k in samples)} KiB; "
          f"flat: {max(half) - min(half)} KiB between the lowest and highest sample of the second half "
          f"({half[-1] - half[0]:+d} KiB from its first to its last); murmex exited with {code}")
    print(f"anonymous RSS at start {anon[0][1]} KiB, after the first simulated hour {anon_hour_text}, "
          f"at end {anon[-1][1]} KiB; flat: {anon_half[-1] - anon_half[0]:+d} KiB over the second half")
    shutil.rmtree(home, ignore_errors=True)
    return 0 if code == 0 and bridge_failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
