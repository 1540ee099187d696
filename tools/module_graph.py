#!/usr/bin/env python3
"""Prints the module graph of the application (src/) from its include lines.

The module rule:
  - A module is a folder directly under src/ (src/polish/ is module polish, with all
    its subfolders, its public headers under src/polish/include/ among them);
    src/main.cpp is module main.
  - A header under src/include/app_lib/<x>/ belongs to module x; x is a module of its
    own when src/ has no folder x (so src/include/app_lib/polish_context/ is module
    polish_context, while the sources under src/polish/polish_context/ are module polish).
  - A header directly in src/include/app_lib/ (app_handle.h, run.h ...) belongs to
    module app_lib, the shared folder itself.
  - Tests, testing and fakes are left out: a file is left out when a folder on its
    path is named tests, testing or fakes, or its name holds "fake" or "testing".
  - An edge a -> b is an include line in a product file of module a that names a
    product file of module b (relative to the including file, under src/include/ or
    under a module's include folder, src/<module>/include/);
    includes of the libraries outside src/ and of the standard library are not edges.

Prints the edges (count of include lines and one example file:line each), the strongly
connected components (the cycles) and a layering: layer 0 includes no other module,
layer n only modules of lower layers (a component counts as one node).

  --fail-on-cycle      exit 1 when a cycle exists
  --check-layers FILE  exit 1 when an include goes from a module to a module of a higher
                       layer, or a module is missing from the table. FILE holds one layer a
                       line, bottom first: `name: module module ...` ('#' starts a comment).
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SUFFIXES = {".cpp", ".cc", ".h", ".hpp", ".inc", ".ipp"}
LEFT_OUT_DIRS = {"tests", "testing", "fakes"}
SHARED = pathlib.PurePosixPath("include/app_lib")


def left_out(rel: pathlib.PurePosixPath) -> bool:
    if any(part in LEFT_OUT_DIRS for part in rel.parts[:-1]):
        return True
    name = rel.name.lower()
    return "fake" in name or "testing" in name


class Tree:
    def __init__(self, src: pathlib.Path):
        self.src = src
        self.files = sorted(
            pathlib.PurePosixPath(p.relative_to(src).as_posix())
            for p in src.rglob("*")
            if p.is_file() and p.suffix in SUFFIXES)
        self.file_set = set(self.files)
        self.folders = {p.name for p in src.iterdir() if p.is_dir() and p.name != "include"}
        # The include folders: the shared one and each module's own.
        self.include_roots = [pathlib.PurePosixPath("include")] + [
            pathlib.PurePosixPath(m) / "include" for m in sorted(self.folders) if (src / m / "include").is_dir()]

    def module_of(self, rel: pathlib.PurePosixPath) -> str:
        if rel.parts[:2] == SHARED.parts:
            inner = rel.parts[2:]
            return inner[0] if len(inner) > 1 else "app_lib"
        if len(rel.parts) == 1:
            return rel.stem
        return rel.parts[0]

    def resolve(self, including: pathlib.PurePosixPath, quote: str, name: str):
        candidates = []
        if quote == '"':
            candidates.append(including.parent / name)
        candidates.extend(root / name for root in self.include_roots)
        for c in candidates:
            parts = []
            for part in c.parts:
                if part == "..":
                    if not parts:
                        break
                    parts.pop()
                elif part != ".":
                    parts.append(part)
            else:
                resolved = pathlib.PurePosixPath(*parts) if parts else None
                if resolved in self.file_set:
                    return resolved
        return None


def build_graph(tree: Tree):
    modules: set[str] = set()
    edges: dict[tuple[str, str], list[str]] = defaultdict(list)
    for f in tree.files:
        if left_out(f):
            continue
        source = tree.module_of(f)
        modules.add(source)
        text = (tree.src / f).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = tree.resolve(f, m.group(1), m.group(2))
            if target is None or left_out(target):
                continue
            dest = tree.module_of(target)
            modules.add(dest)
            if dest != source:
                edges[(source, dest)].append((f"src/{f}:{number}", f"src/{target}"))
    return modules, edges


def components(modules, graph):
    """Tarjan's strongly connected components, iteratively."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    result: list[list[str]] = []
    counter = 0
    for root in sorted(modules):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                result.append(sorted(component))
    return result


def layering(comps, graph):
    """Layer of each component: 0 when it includes nothing else, else 1 + its highest dependency."""
    comp_of = {m: i for i, c in enumerate(comps) for m in c}
    # Tarjan emits a component after every component it reaches: a bottom-up order.
    layer: dict[int, int] = {}
    for i, comp in enumerate(comps):
        below = {comp_of[d] for m in comp for d in graph[m]} - {i}
        layer[i] = 1 + max((layer[j] for j in below), default=-1)
    return layer


def read_layers(path: pathlib.Path):
    table: dict[str, int] = {}
    names: list[str] = []
    errors: list[str] = []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if ":" not in line:
            errors.append(f"{path}:{number}: expected `layer: module ...`")
            continue
        name, members = line.split(":", 1)
        names.append(name.strip())
        for module in members.split():
            if module in table:
                errors.append(f"{path}:{number}: {module} already in layer {names[table[module]]}")
            table[module] = len(names) - 1
    return names, table, errors


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 1)[0],
        epilog=__doc__.split("\n", 1)[1].split("\n  --", 1)[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent,
                        help="the tree to read (default: the one holding this script)")
    parser.add_argument("--fail-on-cycle", action="store_true",
                        help="exit 1 when the modules hold a cycle")
    parser.add_argument("--check-layers", type=pathlib.Path, metavar="FILE",
                        help="check the edges against a layer table, bottom layer first")
    parser.add_argument("--headers", action="store_true",
                        help="list with each edge the files it includes, with their counts")
    parser.add_argument("--quiet", action="store_true",
                        help="print only the findings of the checks")
    args = parser.parse_args(argv)

    src = args.root / "src"
    if not src.is_dir():
        print(f"module_graph: no folder {src}", file=sys.stderr)
        return 2
    tree = Tree(src)
    modules, edges = build_graph(tree)
    graph: dict[str, set[str]] = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    comps = components(modules, graph)
    cycles = [c for c in comps if len(c) > 1]
    layer = layering(comps, graph)
    out = sys.stdout

    if not args.quiet:
        print(f"modules: {len(modules)}, edges: {len(edges)}, "
              f"include lines: {sum(len(v) for v in edges.values())}", file=out)
        print("\nedges (from -> to, include lines, example):", file=out)
        for (a, b), lines in sorted(edges.items()):
            print(f"  {a} -> {b}  {len(lines)}  {lines[0][0]}", file=out)
            if args.headers:
                counts: dict[str, int] = defaultdict(int)
                for _, header in lines:
                    counts[header] += 1
                for header, n in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
                    print(f"      {n}  {header}", file=out)
        in_cycles = sum(len(c) for c in cycles)
        print(f"\nstrongly connected components with a cycle: {len(cycles)}, "
              f"modules in cycles: {in_cycles}", file=out)
        for c in sorted(cycles, key=lambda c: (-len(c), c)):
            print(f"  [{len(c)}] {' '.join(c)}", file=out)
        print("\nlayers (0 includes no other module; [..] is a cycle, one node):", file=out)
        by_layer: dict[int, list[str]] = defaultdict(list)
        for i, c in enumerate(comps):
            by_layer[layer[i]].append(c[0] if len(c) == 1 else "[" + " ".join(c) + "]")
        for n in sorted(by_layer):
            print(f"  {n}: {' '.join(sorted(by_layer[n]))}", file=out)

    status = 0
    if args.fail_on_cycle and cycles:
        for c in cycles:
            print(f"module_graph: cycle among {' '.join(c)}", file=sys.stderr)
        status = 1
    if args.check_layers:
        names, table, errors = read_layers(args.check_layers)
        for module in sorted(modules - table.keys()):
            errors.append(f"{module}: in no layer of {args.check_layers}")
        for (a, b), lines in sorted(edges.items()):
            where = [line for line, _ in lines]
            if a in table and b in table and table[b] > table[a]:
                errors.append(f"{a} ({names[table[a]]}) -> {b} ({names[table[b]]}): "
                              f"{len(where)} include lines, {', '.join(where[:3])}"
                              + (" ..." if len(where) > 3 else ""))
        for e in errors:
            print(f"module_graph: {e}", file=sys.stderr)
        if errors:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
