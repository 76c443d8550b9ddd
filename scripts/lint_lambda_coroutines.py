#!/usr/bin/env python3
"""Finds capturing lambda coroutines handed as temporaries to spawn/co_spawn.

`spawn(ex, ctx, [&]() -> asio::awaitable<void> { co_await ...; }())` builds
the coroutine from a lambda object that dies at the end of the statement,
while the started task keeps reading the captures through it. Pass the
captured values as parameters of a capture-less lambda instead, or keep the
lambda alive for the task's whole life.

Flags every argument of spawn / spawn_result / co_spawn that is a lambda with
a non-empty capture list, whose body uses co_await / co_return / co_yield,
and which is called on the spot. (co_spawn given the lambda itself, not
called, keeps it alive in its own frame: that form is fine.)

Usage: lint_lambda_coroutines.py PATH... ; exit status 1 when anything is found.
"""
import os
import re
import sys

CALL = re.compile(r"\b(?:co_spawn|spawn|spawn_result)\s*\(")
CORO = re.compile(r"\bco_(?:await|return|yield)\b")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")


def blank_comments_and_strings(text):
    """Replaces comments and literals by spaces, keeping offsets and newlines."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            i += 1
            continue
        for k in range(i, j):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def matching(text, i, open_c, close_c):
    """Index just past the bracket that closes the one at text[i]."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(text)


def arguments(text, start):
    """Splits the call's argument list that opens at text[start] == '('."""
    args, depth, begin = [], 0, start + 1
    pairs = {"(": ")", "[": "]", "{": "}"}
    closers = set(pairs.values())
    for j in range(start, len(text)):
        c = text[j]
        if c in pairs:
            depth += 1
        elif c in closers:
            depth -= 1
            if depth == 0:
                args.append((begin, j))
                return args
        elif c == "," and depth == 1:
            args.append((begin, j))
            begin = j + 1
    return args


def lambda_coroutine_called(text, begin, end):
    """Whether text[begin:end] is `[captures](...) ... { co_... }(...)` with captures."""
    i = begin
    while i < end and text[i].isspace():
        i += 1
    if i >= end or text[i] != "[":
        return False
    close = matching(text, i, "[", "]")
    if not text[i + 1 : close - 1].strip():
        return False  # no captures
    body = text.find("{", close, end)
    if body < 0:
        return False
    body_end = matching(text, body, "{", "}")
    if not CORO.search(text, body, body_end):
        return False
    rest = text[body_end:end].lstrip()
    return rest.startswith("(")


def lint_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_comments_and_strings(f.read())
    found = []
    for m in CALL.finditer(text):
        for begin, end in arguments(text, m.end() - 1):
            if lambda_coroutine_called(text, begin, end):
                line = text.count("\n", 0, begin) + 1
                found.append((line, m.group(0).rstrip("( ")))
    return found


def main(paths):
    problems = 0
    for root in paths:
        files = [root] if os.path.isfile(root) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(SUFFIXES))
        for path in files:
            for line, call in lint_file(path):
                print(f"{path}:{line}: capturing lambda coroutine passed as a temporary to {call}: "
                      "the task outlives the lambda and its captures; pass them as parameters")
                problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["."]))
