#!/usr/bin/env python3
"""Fails when a co_await stands in the condition of an if, while, for or switch.

GCC 12 (Debian 12's compiler, and mingw's) builds a broken coroutine frame for such a condition
when the coroutine declares no local variable of its own: the program crashes or frees memory
twice when the coroutine resumes or ends (`awaitable<void> f() { while (co_await g()) {} }` is
enough). Which coroutines declare a local changes with every edit, so the rule is kept whole:
await first, in a statement of its own, then test the value. The
init-statement of an if or switch may await (`if (auto r = co_await f(); !r)`): it declares the
variable that keeps the frame right.

usage: check_await_conditions.py DIRECTORY...   (checks every .cpp and .hpp below them)
"""
import os
import re
import sys

KEYWORD = re.compile(r"\b(if|while|for|switch)\s*(constexpr\s*)?\(")


def strip_comments_and_strings(text):
    """Blanks comments and string and character literals, keeping offsets and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def awaited_conditions(text):
    """Yields the offset of each co_await that stands in a condition."""
    for m in KEYWORD.finditer(text):
        start = m.end()
        depth, i = 1, start
        semicolons = []
        while i < len(text) and depth:
            ch = text[i]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                depth -= 1
            elif ch == ";" and depth == 1:
                semicolons.append(i)
            i += 1
        inside = (start, i - 1)
        checked = [inside]
        if m.group(1) in ("if", "switch") and semicolons:
            checked = [(semicolons[0] + 1, inside[1])]  # the init-statement may await
        for lo, hi in checked:
            for a in re.finditer(r"\bco_await\b", text[lo:hi]):
                yield lo + a.start()


def main(argv):
    if not argv:
        print("usage: check_await_conditions.py DIRECTORY...", file=sys.stderr)
        return 2
    found = 0
    for top in argv:
        for folder, _, files in sorted(os.walk(top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    text = strip_comments_and_strings(f.read())
                for offset in awaited_conditions(text):
                    line = text.count("\n", 0, offset) + 1
                    print(f"{path}:{line}: co_await in a condition; await in a statement of its "
                          "own first (GCC 12 miscompiles it)", file=sys.stderr)
                    found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
