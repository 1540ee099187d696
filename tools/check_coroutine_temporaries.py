#!/usr/bin/env python3
"""Finds lambdas with captures by value written inside a co_await expression.

g++ 12 destroys such a lambda temporary twice when the coroutine resumes, so a captured
shared pointer is released one time too many (a use after free that shows only under a
sanitizer or as a later crash). Name the lambda first and move it in:

    auto job = [state] { ... };
    auto done = co_await runtime.spawn_blocking(std::move(job));

Usage: check_coroutine_temporaries.py <directory>...; exits 1 and lists each place found.
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b)")
SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}


def by_value(captures: str) -> bool:
    for item in (c.strip() for c in captures.split(",")):
        if not item or item == "this" or item.startswith("&"):
            continue
        return True  # a name, an init-capture, `=` or `*this`
    return False


def expression_end(text: str, start: int) -> int:
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            return i
    return len(text)


def strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main(roots: list[str]) -> int:
    found = []
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            text = strip_comments(path.read_text(errors="replace"))
            for m in re.finditer(r"\bco_await\b", text):
                end = expression_end(text, m.end())
                for lam in LAMBDA.finditer(text, m.end(), end):
                    if by_value(lam.group(1)):
                        line = text.count("\n", 0, lam.start()) + 1
                        found.append(f"{path}:{line}: lambda [{lam.group(1).strip()}] inside co_await")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["."]))
