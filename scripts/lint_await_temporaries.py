#!/usr/bin/env python3
"""Finds braced aggregate temporaries holding strings passed inside co_await.

g++ 12 corrupts a by-value aggregate that holds a std::string when it is
built as a braced temporary directly in the awaited call,
`co_await f(Request{.url = u})` or `co_await f(ctx, {.path = p})`: the
temporary lives in the coroutine frame and is destroyed twice (or read
after its destruction). Build the record as a named local first and move it
in: `Request req{.url = u}; co_await f(std::move(req));`.

Flags, in any full-expression that contains co_await, an argument of a call
that is
  - `Name{...}` where Name is a struct defined in the scanned tree without a
    constructor of its own (an aggregate) that holds a std::string, directly
    or through another such struct; or
  - a bare braced list with designated initializers `{.field = ...}` whose
    field names fit only such structs (the line does not name the type; a
    list that also fits a struct without strings, or none found, passes).
Type information comes from the scanned sources only, so run it over every
folder that defines records (src apps tests bench).

Also flags a member read straight off an awaited result,
`(co_await s->write(b)).err`: g++ 12 has corrupted the coroutine frame on
that shape too (seen as "free(): invalid pointer"). Name the result first:
`auto r = co_await s->write(b); if (r.err) ...`. This check covers the
program's own code (paths under src/ and apps/); tests and benchmarks still
use the shape in many places without harm seen so far.

And, in the program's own code too, a conditional `c ? a : b` inside a
co_await expression whose branches make temporaries (a branch that is a
call, `f()`, or a braced temporary, `T{...}`):
`co_await w.wait(seen, c ? Context::background() : f())` has corrupted the
heap under g++ 12 (one branch's temporary destroyed on the other's path).
Choose into a named local first: `auto ctx = c ? ... : ...; co_await
w.wait(seen, ctx);`. Types are unknown here, so a call returning a plain
value or a reference is flagged as well; naming it first costs nothing.

Usage: lint_await_temporaries.py PATH... ; exit status 1 when anything is found.
       lint_await_temporaries.py --self-test
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lint_lambda_coroutines import arguments, blank_comments_and_strings, matching  # noqa: E402

SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
STRUCT = re.compile(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")
AWAIT = re.compile(r"\bco_await\b")
DESIGNATED = re.compile(r"^\s*\{\s*\.\w+\s*=")
NAMED = re.compile(r"^\s*(?:[\w]+::)*(\w+)\s*\{")
CALLEE = re.compile(r"[\w>)\]]\s*$")


def files_under(paths):
    for root in paths:
        if os.path.isfile(root):
            yield root
            continue
        for d, _, fs in os.walk(root):
            for f in sorted(fs):
                if f.endswith(SUFFIXES):
                    yield os.path.join(d, f)


MEMBER = re.compile(r"\b(\w+)\s*(?:=[^;]*;|;|\{[^{};]*\}\s*;)")


def top_level(body):
    """The body with nested braces blanked (members of nested types go)."""
    out, depth = [], 0
    for c in body:
        if c == "{":
            depth += 1
        if depth == 0 or c == "\n":
            out.append(c)
        else:
            out.append(" ")
        if c == "}":
            depth -= 1
            if depth == 0:
                out[-1] = "{}"
    return "".join(out)


def index_aggregates(texts):
    """Constructor-less structs: {name: (holds a std::string, member names)}."""
    bodies = {}
    for text in texts:
        for m in STRUCT.finditer(text):
            name = m.group(1)
            body = text[m.end() : matching(text, m.end() - 1, "{", "}") - 1]
            if re.search(r"\b%s\s*\(" % re.escape(name), body):
                continue  # a constructor: not an aggregate
            bodies.setdefault(name, []).append(body)
    holding = {n for n, bs in bodies.items() if any(re.search(r"\bstd::string\b(?!_view)", b) for b in bs)}
    changed = True
    while changed:
        changed = False
        for n, bs in bodies.items():
            if n in holding:
                continue
            if any(re.search(r"\b(?:%s)\b" % "|".join(map(re.escape, sorted(holding))), b) for b in bs):
                holding.add(n)
                changed = True
    members = {n: set().union(*(set(MEMBER.findall(top_level(b))) for b in bs)) for n, bs in bodies.items()}
    return {n: (n in holding, members[n]) for n in bodies}


def designated_fields(arg):
    """Field names of a designated braced list, at its top level."""
    inner = arg[arg.index("{") + 1 : matching(arg, arg.index("{"), "{", "}") - 1]
    return set(re.findall(r"(?:^|,)\s*\.(\w+)\s*=", top_level(inner)))


def fits_string_aggregate(fields, aggregates):
    fits = [holds for holds, names in aggregates.values() if fields <= names]
    return bool(fits) and all(fits)


def expression_end(text, i):
    """End of the full-expression that contains text[i] (a co_await)."""
    depth = 0
    for j in range(i, len(text)):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return j
        elif c == ";" and depth == 0:
            return j
    return len(text)


def calls_in(text, begin, end):
    """Positions of '(' that open a call's argument list, outside lambda bodies."""
    braces = 0
    for j in outside_lambdas(text, begin, end):
        c = text[j]
        if c == "{":
            braces += 1
        elif c == "}":
            braces -= 1
        elif c == "(" and braces == 0 and CALLEE.search(text, begin, j):
            yield j


PAREN_AWAIT = re.compile(r"\(\s*co_await\b")


def member_of_awaited(text):
    """Lines where `(co_await ...)` is followed by `.` or `->`."""
    found = []
    for m in PAREN_AWAIT.finditer(text):
        close = matching(text, m.start(), "(", ")")
        rest = text[close : close + 8].lstrip()
        if rest.startswith(".") or rest.startswith("->"):
            found.append((text.count("\n", 0, m.start()) + 1, "(co_await ...).member"))
    return found


def outside_lambdas(text, begin, end):
    """Positions in text[begin:end], skipping lambda captures, parameters and bodies."""
    j = begin
    while j < end:
        if text[j] == "[":
            close = matching(text, j, "[", "]")
            k = close
            while k < end and text[k].isspace():
                k += 1
            if k < end and text[k] == "(":
                body = text.find("{", k, end)
                if body >= 0:
                    j = matching(text, body, "{", "}")
                    continue
            j = close
            continue
        yield j
        j += 1


def branch_end(text, i, end, stop):
    """Where the operand that starts at text[i] ends: at a `stop` character or
    an unmatched closing bracket, at the top level of the operand."""
    depth, questions = 0, 0
    j = i
    while j < end:
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return j
        elif depth == 0:
            if c == ":" and (text.startswith("::", j) or text[j - 1] == ":"):
                j += 2 if text.startswith("::", j) else 1
                continue
            if c == "?":
                questions += 1
            elif c == ":" and questions > 0:
                questions -= 1
            elif c in stop:
                return j
        j += 1
    return end


TEMPORARY_TAIL = re.compile(r"[\w>\]]\s*$")


def makes_temporary(branch):
    """A call or a braced temporary: ends with `(...)` or `{...}` opened right
    after a name (not a parenthesised expression)."""
    branch = branch.strip()
    if not branch or branch[-1] not in ")}":
        return False
    open_c = "(" if branch[-1] == ")" else "{"
    depth = 0
    for j in range(len(branch) - 1, -1, -1):
        if branch[j] == branch[-1]:
            depth += 1
        elif branch[j] == open_c:
            depth -= 1
            if depth == 0:
                return bool(TEMPORARY_TAIL.search(branch[:j]))
    return False


def conditional_temporaries(text):
    """Lines of `?:` inside a co_await expression with a branch that makes a temporary."""
    found, seen = [], set()
    for m in AWAIT.finditer(text):
        end = expression_end(text, m.end())
        for q in outside_lambdas(text, m.end(), end):
            if text[q] != "?" or q in seen:
                continue
            seen.add(q)
            colon = branch_end(text, q + 1, end, ":")
            if colon >= end or text[colon] != ":":
                continue
            after = branch_end(text, colon + 1, end, ",;")
            if makes_temporary(text[q + 1 : colon]) or makes_temporary(text[colon + 1 : after]):
                found.append((text.count("\n", 0, q) + 1, "?:"))
    return found


def lint_text(text, aggregates, program_code=True):
    found = member_of_awaited(text) + conditional_temporaries(text) if program_code else []
    seen = set()
    for m in AWAIT.finditer(text):
        end = expression_end(text, m.end())
        for call in calls_in(text, m.end(), end):
            for a, b in arguments(text, call):
                arg = text[a:b]
                named = NAMED.match(arg)
                what = None
                if named and aggregates.get(named.group(1), (False,))[0]:
                    what = named.group(1) + "{...}"
                elif DESIGNATED.match(arg) and fits_string_aggregate(designated_fields(arg), aggregates):
                    what = "{.field = ...}"
                if what and a not in seen:
                    seen.add(a)
                    start = a + len(arg) - len(arg.lstrip())
                    found.append((text.count("\n", 0, start) + 1, what))
    return found


def main(paths):
    paths = paths or ["."]
    texts = {}
    for path in files_under(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[path] = blank_comments_and_strings(f.read())
    aggregates = index_aggregates(texts.values())
    problems = 0
    for path, text in texts.items():
        parts = os.path.normpath(path).split(os.sep)
        program_code = "src" in parts or "apps" in parts
        for line, what in lint_text(text, aggregates, program_code):
            if what.startswith("(co_await"):
                print(f"{path}:{line}: member read straight off an awaited result: g++ 12 may corrupt the "
                      "coroutine frame; name the result first")
            elif what == "?:":
                print(f"{path}:{line}: conditional with a temporary-making branch inside a co_await expression: "
                      "g++ 12 may corrupt the heap; choose into a named local first")
            else:
                print(f"{path}:{line}: braced temporary {what} inside a co_await expression: g++ 12 may destroy it "
                      "twice; build it as a named local and move it in")
            problems += 1
    return 1 if problems else 0


# (program code?, snippet, what is found): the self-test's cases.
SELF_TEST = [
    (True, "co_await w.wait(seen, c ? Context::background() : f());", ["?:"]),
    (True, "co_await w.wait(seen, c ? ctx : f());", ["?:"]),
    (True, "auto r = co_await g(a, c ? Rec{.x = 1} : other, b);", ["?:"]),
    (True, "co_await g(c ? x : y ? p() : q);", ["?:"]),
    (True, "co_await g(c ? a::b : d, e ? f : g);", []),
    (True, "co_await g(c ? proxy->addr : target);", []),
    (True, "co_await g(c ? (a + b) : n);", []),
    (True, "auto v = c ? f() : g();\nco_await h(v);", []),
    (True, "co_await spawn(ex, [](bool c) { return c ? f() : g(); }(b));", []),
    (True, "if (auto e = co_await fill()) co_return is(e) ? eof() : e;", []),
    (False, "co_await w.wait(seen, c ? Context::background() : f());", []),
    (True, "auto n = (co_await s->write(b)).err;", ["(co_await ...).member"]),
]


def self_test():
    failures = 0
    for program_code, snippet, want in SELF_TEST:
        got = [what for _, what in lint_text(blank_comments_and_strings(snippet), {}, program_code)]
        if got != want:
            print(f"self-test: {snippet!r} (program code: {program_code}): found {got}, want {want}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(self_test() if sys.argv[1:] == ["--self-test"] else main(sys.argv[1:]))
