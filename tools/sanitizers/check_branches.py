#!/usr/bin/env python3
"""Compiles every source that branches on a sanitizer as the asan and tsan trees compile it.

The default tree never sees the code behind `#if defined(__SANITIZE_ADDRESS__)` or
`__SANITIZE_THREAD__` (nor the code it leaves out there), so a branch that breaks one of
the sanitizer trees, a helper left unused there say, would pass every ordinary run. This
check takes each such source's command from the default tree's compile_commands.json (a
unity batch's command for the sources batched in it), swaps the tree's optimisation,
debug and NDEBUG flags for the preset's (CMakePresets.json) and adds the preset's
sanitizer options, then compiles it up to the assembly, which it throws away: the
front end's errors and the unused-entity warnings, with -Werror as in the trees.

Usage: check_branches.py --build DIR --presets CMakePresets.json --source DIR
                         --asan=OPTIONS --tsan=OPTIONS [--jobs N]
Exit status 0 when every compile passes, 1 when one fails (its diagnostics printed).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

MARKERS = re.compile(rb"__SANITIZE_(ADDRESS|THREAD)__")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c", ".h", ".hpp")
HEADER_SUFFIXES = (".h", ".hpp")
# Directories of the tree that hold no source of ours (build trees are skipped too).
SKIPPED_DIRS = {"third_party", "node_modules", "__pycache__"}


def branching_sources(source_dir):
    found = []
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(".")
                         and not os.path.exists(os.path.join(root, d, "CMakeCache.txt")))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                if MARKERS.search(f.read()):
                    found.append(os.path.realpath(path))
    return found


def unity_members(entry):
    """The sources a unity batch includes, or the entry's own file."""
    path = entry["file"]
    if "/Unity/" not in path:
        return [os.path.realpath(path)]
    members = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'\s*#include\s+"([^"]+)"', line)
                if m:
                    members.append(os.path.realpath(m.group(1)))
    except OSError:
        pass
    return members


def entry_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


# Flags of the default tree's configuration that the preset replaces with its own.
def is_configuration_flag(arg):
    return (re.fullmatch(r"-O([0-3sgz]|fast)?", arg) is not None or re.fullmatch(r"-g[0-3]?", arg) is not None
            or arg in ("-DNDEBUG", "-gsplit-dwarf", "-gz", "-fno-var-tracking-assignments")
            or arg.startswith(("-finline-", "-gz=")))


def command_for(entry, source, preset_flags, sanitizer_flags, header):
    args = entry_arguments(entry)
    out = [args[0]]
    i = 1
    while i < len(args):
        arg = args[i]
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if arg in ("-MD", "-MMD") or is_configuration_flag(arg):
            i += 1
            continue
        if os.path.realpath(os.path.join(entry["directory"], arg)) == os.path.realpath(entry["file"]):
            i += 1
            continue
        out.append(arg)
        i += 1
    out += preset_flags + sanitizer_flags + ["-S", "-o", os.devnull]
    if header:
        # Through a unit that includes it: g++ warns of "#pragma once in main file".
        return out + ["-x", "c++", "-"], f'#include "{source}"\n'
    return out + [source], None


def preset_flags(presets_path, name):
    """The preset's own compile flags for its build type (and no NDEBUG: both keep assertions)."""
    with open(presets_path, encoding="utf-8") as f:
        presets = json.load(f)
    for preset in presets["configurePresets"]:
        if preset["name"] == name:
            cache = preset.get("cacheVariables", {})
            build_type = cache.get("CMAKE_BUILD_TYPE", "Debug").upper()
            flags = cache.get("CMAKE_CXX_FLAGS_" + build_type)
            if flags is None:
                sys.exit(f"check_branches: preset {name} sets no CMAKE_CXX_FLAGS_{build_type}")
            return shlex.split(flags)
    sys.exit(f"check_branches: no configure preset {name} in {presets_path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--presets", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--asan", required=True)
    parser.add_argument("--tsan", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    options = parser.parse_args()

    with open(os.path.join(options.build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    by_source = {}
    for entry in entries:
        for member in unity_members(entry):
            by_source.setdefault(member, entry)

    sources = branching_sources(options.source)
    if not sources:
        print("check_branches: no source branches on a sanitizer")
        return 0
    # CMake separates a list with ";".
    trees = [("asan", preset_flags(options.presets, "asan"), options.asan.replace(";", " ").split()),
             ("tsan", preset_flags(options.presets, "tsan"), options.tsan.replace(";", " ").split())]
    jobs = []
    for source in sources:
        header = source.endswith(HEADER_SUFFIXES)
        entry = by_source.get(source)
        if entry is None and header:
            # A header: compiled on its own with the flags of a unit of its own directory tree.
            best = None
            for member, candidate in by_source.items():
                common = os.path.commonpath([member, source])
                if best is None or len(common) > len(best[0]):
                    best = (common, candidate)
            entry = best[1] if best else None
        if entry is None:
            print(f"check_branches: {source} is in no compile command of {options.build} (not built here?)")
            return 1
        for tree, flags, sanitizer in trees:
            command, stdin = command_for(entry, source, flags, sanitizer, header)
            jobs.append((tree, source, command, stdin, entry["directory"]))

    start = time.monotonic()
    failed = 0

    def run(job):
        tree, source, command, stdin, directory = job
        begun = time.monotonic()
        done = subprocess.run(command, cwd=directory, input=stdin, capture_output=True, text=True)
        return tree, source, command, done, time.monotonic() - begun

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for tree, source, command, done, took in pool.map(run, jobs):
            rel = os.path.relpath(source, options.source)
            if done.returncode != 0:
                failed += 1
                print(f"check_branches: {rel} does not compile as the {tree} tree compiles it:")
                print("  " + shlex.join(command))
                print(done.stdout + done.stderr)
            else:
                print(f"check_branches: {rel} ({tree}) {took:.1f} s")
    print(f"check_branches: {len(sources)} sources, {len(jobs)} compiles, {failed} failed, "
          f"{time.monotonic() - start:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
