#!/usr/bin/env python3
"""Fails when two source files of one target declare the same name at file scope.

A unity build compiles a target's files a few at a time in one compiler run, and which files
share a run shifts whenever a file is added or renamed. Two files that each define `tuple` in an
anonymous namespace build until the day they land in the same run. This check makes the rule
hold for every grouping: the build runs it over every unity target (cmake/modules.cmake).

usage: check_unity_names.py CTAGS LISTING   (LISTING: lines of "target<TAB>source file")

Names are read with Universal Ctags. A name counts when it is declared directly in a namespace
(anonymous namespaces are transparent: they all merge in one run): variables, functions, types,
aliases and macros. An alias or macro written the same way in both files is a legal redeclaration
and passes; gtest's TEST macros are not names.
"""
import collections
import json
import os
import re
import subprocess
import sys

KINDS = {"variable", "function", "class", "struct", "union", "enum", "typedef", "alias", "macro"}
# Redeclaring these to the very same thing is allowed (an alias, a macro).
SAME_TEXT_ALLOWED = {"typedef", "alias", "macro"}
GTEST_MACRO = re.compile(r"^[A-Z][A-Z0-9_]*$")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def file_scope_names(ctags, paths):
    out = subprocess.run(
        [ctags, "--output-format=json", "--fields=+nKZS", "--language-force=C++", "-f", "-", *paths],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in KINDS:
            continue
        if tag.get("scopeKind") not in (None, "namespace"):
            continue
        if tag["kind"] == "function" and GTEST_MACRO.match(tag["name"]):
            continue
        scope = re.sub(r"(::)?__anon\w+", "", tag.get("scope", ""))
        text = " ".join(tag.get("pattern", "").strip("/^$").split())
        yield tag["path"], (scope, tag["name"]), tag["kind"], tag["line"], text


def main(argv):
    if len(argv) != 2:
        print("usage: check_unity_names.py CTAGS LISTING", file=sys.stderr)
        return 2
    ctags, listing = argv
    targets = collections.defaultdict(list)
    with open(listing, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                target, path = line.rstrip("\n").split("\t")
                targets[target].append(path)
    declared = collections.defaultdict(list)  # path -> names
    every_file = sorted({p for paths in targets.values() for p in paths})
    for path, key, kind, line, text in file_scope_names(ctags, every_file):
        declared[path].append((key, line, kind, text))
    clashes = 0
    for target, paths in sorted(targets.items()):
        seen = collections.defaultdict(list)
        for path in paths:
            for key, line, kind, text in declared[path]:
                seen[key].append((path, line, kind, text))
        for (scope, name), places in sorted(seen.items()):
            if len({p[0] for p in places}) < 2:
                continue
            if all(p[2] in SAME_TEXT_ALLOWED for p in places) and len({p[3] for p in places}) == 1:
                continue
            clashes += 1
            full = scope + "::" + name if scope else name
            print(f"{target}: {full} is declared at file scope in more than one file of the target; "
                  "a unity batch that takes both will not build. Rename one or share one definition:",
                  file=sys.stderr)
            for path, line, kind, _ in places:
                print(f"  {os.path.relpath(path, ROOT)}:{line}: {kind}", file=sys.stderr)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
