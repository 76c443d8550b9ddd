#!/usr/bin/env python3
"""Keeps the true findings of clang-tidy-16's reference-coroutine-parameter check.

clang-16's form of cppcoreguidelines-avoid-reference-coroutine-parameters
reports every reference parameter found anywhere under a function that
contains a co_await: the parameters of plain lambdas inside a coroutine, the
implicit copy/move constructors of lambdas copied there, and the parameters
of an ordinary function whose body merely contains a lambda coroutine. None
of those outlive anything. This filter reads clang-tidy's output on standard
input and prints only the findings on a parameter of a function or lambda
whose own body (nested lambdas left out) suspends; exit status 1 when any
remain.
"""
import re
import sys

from lint_lambda_coroutines import CORO, blank_comments_and_strings, matching

DIAG = re.compile(r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): (?:warning|error): "
                  r"coroutine parameters should not be references")
EXPR_START = set("(,={;:!&|?}")


def skip_space(text, i, step=1):
    while 0 <= i < len(text) and text[i].isspace():
        i += step
    return i


def lambda_body(text, close_bracket):
    """For a lambda introducer ending before close_bracket, the '{' of its body (or -1)."""
    i = skip_space(text, close_bracket)
    if i < len(text) and text[i] == "<":
        i = skip_space(text, matching(text, i, "<", ">"))
    if i < len(text) and text[i] == "(":
        i = matching(text, i, "(", ")")
    while i < len(text):
        c = text[i]
        if c == "{":
            return i
        if c in ";,)]}":
            return -1
        if c == "(":
            i = matching(text, i, "(", ")")
            continue
        i += 1
    return -1


def without_nested_lambdas(text, begin, end):
    """text[begin:end] with the bodies of lambdas inside it blanked."""
    body = list(text[begin:end])
    i = begin
    while i < end:
        if text[i] == "[":
            prev = skip_space(text, i - 1, -1)
            if prev < 0 or text[prev] in EXPR_START or text[prev - 5:prev + 1] == "return":
                close = matching(text, i, "[", "]")
                b = lambda_body(text, close)
                if 0 <= b < end:
                    e = min(matching(text, b, "{", "}"), end)
                    for k in range(b, e):
                        if body[k - begin] != "\n":
                            body[k - begin] = " "
                    i = e
                    continue
        i += 1
    return "".join(body)


def owns_suspension(text, offset):
    """Whether the parameter at `offset` belongs to a function that suspends."""
    if text[offset] == "[":
        return False  # a lambda's implicit copy/move constructor
    # The '(' that opens this parameter list.
    depth, i = 0, offset
    while i >= 0:
        c = text[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        i -= 1
    if i < 0 or text[i] != "(":
        return True  # cannot tell: keep the finding
    close = matching(text, i, "(", ")")
    # The body: the next '{' before any ';' (a declaration has none).
    j = close
    while j < len(text) and text[j] not in "{;":
        j = matching(text, j, "(", ")") if text[j] == "(" else j + 1
    if j >= len(text) or text[j] == ";":
        return False
    end = matching(text, j, "{", "}")
    return bool(CORO.search(without_nested_lambdas(text, j + 1, end - 1)))


def offset_of(text, line, col):
    start = 0
    for _ in range(line - 1):
        start = text.index("\n", start) + 1
    return start + col - 1


def main():
    cache = {}
    kept = 0
    for raw in sys.stdin:
        m = DIAG.match(raw)
        if not m:
            continue
        path = m.group("path")
        if path not in cache:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = blank_comments_and_strings(f.read())
        text = cache[path]
        if owns_suspension(text, offset_of(text, int(m.group("line")), int(m.group("col")))):
            print(raw.rstrip("\n"))
            kept += 1
    return 1 if kept else 0


if __name__ == "__main__":
    sys.exit(main())
