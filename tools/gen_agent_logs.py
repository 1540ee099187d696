#!/usr/bin/env python3
"""Writes a tree of realistic Claude Code and Codex JSON Lines logs for the usage
scanner benchmark, laid out as in a home directory:
  <out>/.claude/projects/<project>/<session>.jsonl
  <out>/.codex/sessions/YYYY/MM/DD/rollout-<...>.jsonl

  gen_agent_logs.py OUT [--size-mib 1024] [--files 4000] [--seed 1]
  gen_agent_logs.py OUT --append [--append-files 200] [--seed 2]
The second form appends a few turns to some existing files (the incremental case).
Deterministic for a given seed.
"""
import argparse
import json
import os
import random
import uuid

WORDS = ("the function returns a value when the buffer is full so we retry the request after "
         "checking the cache and the tests pass on the second run because the fixture writes "
         "an empty file first then the parser reads each line and skips invalid ones").split()


def text(rng, n_words):
    return " ".join(rng.choice(WORDS) for _ in range(n_words))


def ts(rng, day):
    return f"2025-06-{day:02d}T{rng.randrange(24):02d}:{rng.randrange(60):02d}:{rng.randrange(60):02d}.{rng.randrange(1000):03d}Z"


def claude_turn(rng, session, cwd, day, parent):
    user_id = str(uuid.UUID(int=rng.getrandbits(128)))
    asst_id = str(uuid.UUID(int=rng.getrandbits(128)))
    user = {"parentUuid": parent, "isSidechain": False, "userType": "external", "cwd": cwd,
            "sessionId": session, "version": "1.0.51", "gitBranch": "main", "type": "user",
            "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_" + user_id[:12],
                                                     "content": text(rng, rng.randrange(20, 900))}]},
            "uuid": user_id, "timestamp": ts(rng, day)}
    usage = {"input_tokens": rng.randrange(1, 50), "cache_creation_input_tokens": rng.randrange(0, 5000),
             "cache_read_input_tokens": rng.randrange(0, 90000), "output_tokens": rng.randrange(1, 2000),
             "service_tier": "standard"}
    asst = {"parentUuid": user_id, "isSidechain": False, "userType": "external", "cwd": cwd,
            "sessionId": session, "version": "1.0.51", "gitBranch": "main",
            "message": {"id": "msg_" + asst_id.replace("-", "")[:24], "type": "message", "role": "assistant",
                        "model": rng.choice(["claude-sonnet-4-20250514", "claude-opus-4-20250514"]),
                        "content": [{"type": "text", "text": text(rng, rng.randrange(10, 300))}],
                        "stop_reason": "tool_use", "stop_sequence": None, "usage": usage},
            "requestId": "req_" + asst_id[:20], "type": "assistant", "uuid": asst_id, "timestamp": ts(rng, day)}
    return [json.dumps(user, separators=(",", ":")), json.dumps(asst, separators=(",", ":"))], asst_id


def codex_turn(rng, day, totals):
    lines = [{"timestamp": ts(rng, day), "type": "response_item",
              "payload": {"type": "message", "role": "assistant",
                          "content": [{"type": "output_text", "text": text(rng, rng.randrange(10, 400))}]}},
             {"timestamp": ts(rng, day), "type": "response_item",
              "payload": {"type": "function_call_output", "call_id": "call_" + str(rng.getrandbits(40)),
                          "output": text(rng, rng.randrange(20, 900))}}]
    last = {"input_tokens": rng.randrange(500, 20000), "cached_input_tokens": rng.randrange(0, 15000),
            "output_tokens": rng.randrange(10, 3000), "reasoning_output_tokens": rng.randrange(0, 1000)}
    for k, v in last.items():
        totals[k] = totals.get(k, 0) + v
    totals["total_tokens"] = totals["input_tokens"] + totals["output_tokens"]
    lines.append({"timestamp": ts(rng, day), "type": "event_msg",
                  "payload": {"type": "token_count", "info": {"total_token_usage": dict(totals),
                                                              "last_token_usage": last,
                                                              "model_context_window": 272000}}})
    return [json.dumps(l, separators=(",", ":")) for l in lines]


def claude_file(rng, out, idx, budget):
    project = f"-home-dev-src-project{idx % 97}"
    session = str(uuid.UUID(int=rng.getrandbits(128)))
    path = os.path.join(out, ".claude", "projects", project, session + ".jsonl")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cwd = f"/home/dev/src/project{idx % 97}"
    day = 1 + idx % 28
    written, parent, chunks = 0, None, []
    while written < budget:
        lines, parent = claude_turn(rng, session, cwd, day, parent)
        for line in lines:
            chunks.append(line + "\n")
            written += len(line) + 1
    with open(path, "w") as f:
        f.writelines(chunks)
    return written


def codex_file(rng, out, idx, budget):
    day = 1 + idx % 28
    sid = str(uuid.UUID(int=rng.getrandbits(128)))
    path = os.path.join(out, ".codex", "sessions", "2025", "06", f"{day:02d}",
                        f"rollout-2025-06-{day:02d}T10-00-00-{sid}.jsonl")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    meta = {"timestamp": ts(rng, day), "type": "session_meta",
            "payload": {"id": sid, "timestamp": ts(rng, day), "cwd": f"/home/dev/src/app{idx % 31}",
                        "originator": "codex_cli_rs", "cli_version": "0.20.0"}}
    ctx = {"timestamp": ts(rng, day), "type": "turn_context",
           "payload": {"cwd": f"/home/dev/src/app{idx % 31}", "approval_policy": "on-request", "model": "gpt-5"}}
    chunks = [json.dumps(meta, separators=(",", ":")) + "\n", json.dumps(ctx, separators=(",", ":")) + "\n"]
    written, totals = sum(len(c) for c in chunks), {}
    while written < budget:
        for line in codex_turn(rng, day, totals):
            chunks.append(line + "\n")
            written += len(line) + 1
    with open(path, "w") as f:
        f.writelines(chunks)
    return written


def append(out, rng, count):
    files = []
    for base, _, names in os.walk(out):
        files += [os.path.join(base, n) for n in names if n.endswith(".jsonl")]
    files.sort()
    rng.shuffle(files)
    added = 0
    for path in files[:count]:
        if "/.claude/" in path:
            session = os.path.basename(path)[:-6]
            lines, _ = claude_turn(rng, session, "/home/dev/src/appended", 28, None)
        else:
            lines = codex_turn(rng, 28, {"input_tokens": 10 ** 7, "output_tokens": 10 ** 6})
        data = "".join(l + "\n" for l in lines)
        with open(path, "a") as f:
            f.write(data)
        added += len(data)
    return added


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--append", action="store_true")
    ap.add_argument("--append-files", type=int, default=200)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    if a.append:
        print(f"appended {append(a.out, rng, a.append_files)} bytes")
        return
    total_budget = a.size_mib * 1024 * 1024
    per_file = total_budget // a.files
    written = 0
    for i in range(a.files):
        # Sizes spread from a tenth to twice the mean, as real sessions are.
        budget = int(per_file * rng.uniform(0.1, 1.9))
        if i % 3 == 2:
            written += codex_file(rng, a.out, i, budget)
        else:
            written += claude_file(rng, a.out, i, budget)
    print(f"wrote {a.files} files, {written} bytes")


if __name__ == "__main__":
    main()
