#!/usr/bin/env python3
"""Finds aggregate temporaries written inside a co_await expression.

g++ 12 destroys a temporary made by aggregate initialisation inside a co_await
expression twice when the coroutine resumes: a lambda with captures by value, a braced
`Type{...}` or a braced list passed as an argument. A captured shared pointer is then
released one time too many (a use after free that shows only under a sanitizer or as a
later crash). Name the temporary first and move it in:

    auto job = [state] { ... };
    auto done = co_await runtime.spawn_blocking(std::move(job));

Usage: check_coroutine_temporaries.py <directory>...; exits 1 and lists each place found.
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b)")
# `Type{` or `Type<...>{` not after `->` (a lambda's return type), and `({` or `, {`,
# each with something inside the braces.
BRACED = re.compile(r"(?<!->)(?<!-> )(?<!::)\b[A-Za-z_][\w:]*(?:<[^;{}]*>)?\s*\{(?!\s*\})|[(,]\s*\{(?!\s*\})")
KEYWORDS = {"return", "else", "do", "try", "co_await", "co_return", "mutable", "noexcept"}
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


def matching_brace(text: str, brace: int) -> int:
    depth = 0
    for i in range(brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def inside_lambda_body(text: str, at: int, lambdas: list[tuple[int, int]]) -> bool:
    """True when `at` lies in the body of one of the lambdas (their own statements)."""
    for start, end in lambdas:
        brace = text.find("{", end - 1)
        if brace < 0 or brace > at:
            continue
        close = matching_brace(text, brace)
        if brace < at <= close:
            return True
    return False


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
                lambdas = []
                for lam in LAMBDA.finditer(text, m.end(), end):
                    lambdas.append((lam.start(), lam.end()))
                    if by_value(lam.group(1)):
                        line = text.count("\n", 0, lam.start()) + 1
                        found.append(f"{path}:{line}: lambda [{lam.group(1).strip()}] inside co_await")
                for br in BRACED.finditer(text, m.end(), end):
                    word = br.group(0).split("{")[0].strip().split("<")[0]
                    if word in KEYWORDS or any(a <= br.start() < b for a, b in lambdas):
                        continue
                    if inside_lambda_body(text, br.start(), lambdas):
                        continue
                    line = text.count("\n", 0, br.start()) + 1
                    found.append(f"{path}:{line}: braced temporary inside co_await")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["."]))
