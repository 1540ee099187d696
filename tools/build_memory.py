#!/usr/bin/env python3
"""Memory of a build, sampled while it runs.

Usage: tools/build_memory.py DIR -- COMMAND ...

Runs COMMAND and samples, twice a second, every compiler, assembler and linker whose
working directory lies under DIR: each process's peak resident size (VmHWM, which the
kernel keeps for the life of the process, so a sample shortly before its end sees its
peak) and the sum of their resident sizes at each sample. At the end it prints the
largest processes with the object they made, the largest sum and how many ran then, the
least memory the machine had available, and whether the kernel ended a compiler (the
build's output names a killed one). COMMAND's output goes through unchanged.
"""

import os
import re
import subprocess
import sys
import threading
import time

TOOLS = {"cc1plus", "cc1", "as", "ld", "ld.bfd", "ld.gold", "ld.lld", "collect2", "lto1", "lto-wrapper"}


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def output_of(pid):
    """The object or program a compiler or linker makes: the driver's -o, else its own."""
    for candidate in (pid, parent_of(pid)):
        if candidate is None:
            continue
        try:
            with open(f"/proc/{candidate}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        for i, arg in enumerate(args[:-1]):
            if arg == b"-o" and not args[i + 1].startswith(b"/tmp/"):
                return args[i + 1].decode(errors="replace")
    return "?"


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def mem_available_kb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def main():
    if "--" not in sys.argv or sys.argv.index("--") != 2:
        print(__doc__, file=sys.stderr)
        return 2
    top = os.path.realpath(sys.argv[1])
    command = sys.argv[3:]
    peaks = {}  # pid -> (peak kB, tool, output)
    state = {"sum": 0, "count": 0, "available": mem_available_kb(), "samples": 0}
    done = threading.Event()

    def sample():
        while not done.is_set():
            total = 0
            count = 0
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                pid = int(entry)
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        comm = f.read().strip()
                    if comm not in TOOLS:
                        continue
                    cwd = os.readlink(f"/proc/{pid}/cwd")
                except OSError:
                    continue
                if not (cwd == top or cwd.startswith(top + "/")):
                    continue
                hwm = status_kb(pid, "VmHWM")
                rss = status_kb(pid, "VmRSS")
                if hwm is None or rss is None:
                    continue
                total += rss
                count += 1
                known = peaks.get(pid)
                if known is None:
                    peaks[pid] = (hwm, comm, output_of(pid))
                elif hwm > known[0]:
                    peaks[pid] = (hwm, known[1], known[2])
            if total > state["sum"]:
                state["sum"], state["count"] = total, count
            state["available"] = min(state["available"], mem_available_kb())
            state["samples"] += 1
            done.wait(0.5)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.monotonic()
    killed = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as build:
        for raw in build.stdout:
            sys.stdout.buffer.write(raw)
            sys.stdout.buffer.flush()
            line = raw.decode(errors="replace")
            if re.search(r"Killed signal terminated program|internal compiler error: Killed", line):
                killed.append(line.strip())
        rc = build.wait()
    done.set()
    sampler.join()
    minutes = (time.monotonic() - started) / 60
    print(f"memory: build exit {rc} after {minutes:.1f} min, {state['samples']} samples")
    ranked = sorted(peaks.values(), reverse=True)
    for kb, comm, out in ranked[:8]:
        print(f"memory: {kb / 1048576:6.2f} GB  {comm}  {out}")
    print(f"memory: the build's processes at most {state['sum'] / 1048576:.2f} GB at once "
          f"({state['count']} processes)")
    print(f"memory: the machine's available memory at least {state['available'] / 1048576:.2f} GB")
    print(f"memory: compilers ended by the kernel: {len(killed)}")
    for line in killed:
        print(f"memory:   {line}")
    return rc


if __name__ == "__main__":
    sys.exit(main())
