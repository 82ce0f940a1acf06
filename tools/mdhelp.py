#!/usr/bin/env python3
"""Makes a program's help text from its reference page: the page's first
indented block (the usage lines) and its first fenced block (the
grammar), as a C string.

  mdhelp.py PAGE.md NAME OUT.h
"""
import sys


def blocks(text):
    usage, grammar, fenced = [], [], False
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("```"):
            if fenced:
                break
            fenced = not grammar
            continue
        if fenced:
            grammar.append(line)
        elif not grammar and line.startswith("    ") and (usage == [] or lines[i - 1].startswith("    ")):
            usage.append(line[4:])
    return usage, grammar


def c_string(lines):
    out = []
    for line in lines:
        esc = line.replace("\\", "\\\\").replace('"', '\\"')
        out.append('\t"%s\\n"' % esc)
    return "\n".join(out)


def main():
    page, name, out = sys.argv[1:4]
    usage, grammar = blocks(open(page).read())
    if not usage or not grammar:
        sys.exit("mdhelp: %s has no usage or grammar block" % page)
    with open(out, "w") as f:
        f.write("// Made by tools/mdhelp.py from %s.\n#pragma once\n" % page.split("/")[-1])
        f.write("static const char %s[] =\n%s\n\t\"\\n\"\n%s;\n" % (name, c_string(usage), c_string(grammar)))


if __name__ == "__main__":
    main()
