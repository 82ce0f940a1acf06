#!/usr/bin/env python3
"""Mutation runner: breaks one line of the chosen code at a time, builds it,
runs the tests that should notice and lists the breaks no test noticed.

    tools/mutate.py [options] SOURCE[:WHERE] ... (--host SUITE | --kernel PREFIX
                    | --system PROGRAM | -- COMMAND ...)

SOURCE is a file of the tree; WHERE narrows it to lines and functions,
comma-separated: 120-180, 95, vm_fault_hold, Class::method.

The test is one of
    --host SUITE[.CASE]   tools/test.sh one host SUITE (host_tests, a GoogleTest filter)
    --host-fs SUITE       tools/test.sh one host-fs SUITE (fs_host_tests)
    --kernel PREFIX,...   tools/test.sh one kernel PREFIX (ktest.select on qemu32)
    --system PROGRAM,...  tools/test.sh one system PROGRAM
    -- COMMAND ...        any command, run by bash in the scratch tree's top
                          ($MUTATE_BUILD names its build tree); status 0 = survived;
                          one argument is taken as a shell command line

Mutants, one at a time: relational (< <=, > >=, == !=), logical (&& ||),
negate (an if or while condition), constant (an integer literal +1 and -1),
arith (+ -, += -=), call (a call statement deleted), errret (an error
return or error assignment turned into 0, return false into true).
Comments, strings, character literals, preprocessor lines, asserts and
logging or printing calls are left alone (--ops chooses operators).

Each worker (-j N) owns a scratch worktree of the checkout's HEAD with the
checkout's uncommitted changes and new files copied in (under
BUILD/mutate/wN; the checkout itself is never written), configured once
like the checkout's build tree and kept for later runs. Per mutant it
writes the file, rebuilds only the targets that link the mutated object
(found in the build graph; --targets names others), runs the test under a
time limit and restores the file. Results are appended to a TSV as they
come (file, line, col, operator, before, after, verdict, test, seconds;
verdicts caught, survived, timeout, did-not-build); a second run with the
same results file skips the mutants it holds, and ^C stops after the
mutants under way. The test that caught a mutant is read from
GoogleTest's "[  FAILED  ]" lines, the kernel and system tests' "FAIL
name" lines or a panic. Host suites run in one order (HOST_TEST_SEED=1) in
two programs (HOST_TEST_SHARDS=2) unless the environment sets others.

A worker's first run builds its tree, mostly from the compiler cache (a
minute or two); later runs reuse it; --clean removes the trees.

Examples:
    tools/mutate.py sys/kern/subr_blist.cc --host Blist -j 3
    tools/mutate.py sys/kern/subr_unit.cc:alloc_unr,free_unr --kernel unr_
    tools/mutate.py sys/kern/subr_unit.cc --kernel unr_ --survivors-of build/mutate/host-Unr.tsv
    tools/mutate.py sys/kern/subr_blist.cc --list
    tools/mutate.py --report --results build/mutate/host-Blist.tsv
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Calls whose arguments are never mutated and which are never deleted:
# assertions and what only prints or logs. The formatting calls that fill
# a caller's buffer (snprintf, sbuf_printf, ...) produce data and are
# mutated like any other.
ASSERTS = r"KASSERT|MPASS|CTASSERT|static_assert|assert|_Static_assert"
DATA_PRINTS = {"snprintf", "vsnprintf", "sprintf", "vsprintf", "snrprintf", "vsnrprintf",
               "sbuf_printf", "sbuf_vprintf", "kvprintf"}
LOGGING = re.compile(r"^(\w*printf|kern_log|log|logv|vlog|\w+_log|log_\w+|DPRINTF|CTR\d)$")
# Calls whose arguments stay as they are though the call may go: a panic's
# message and what an attribute says.
ARGS_ONLY = {"panic", "vpanic", "__attribute__", "alignas", "__aligned", "__section",
             "__printflike", "__scanflike", "__nonnull"}
# Calls never deleted: deleting them only leaves code that does not
# build or a statement with no effect.
NOT_CALLS = {"return", "sizeof", "if", "while", "for", "switch", "case", "do", "else",
             "goto", "delete", "new", "throw", "alignof", "decltype", "typeof", "defined",
             "asm", "__asm", "__asm__", "__asm__volatile", "catch", "operator",
             "__attribute__", "static_cast", "reinterpret_cast", "const_cast", "co_return"}
KEYWORDS_BEFORE_IDENT = {"return", "case", "goto", "else", "do", "sizeof", "delete", "throw",
                         "new", "co_return"}
ERROR_VARS = r"error|err|rc|ret|rv|status"
VERDICTS = ["caught", "timeout", "survived", "did-not-build"]
FIELDS = ["file", "line", "col", "operator", "before", "after", "verdict", "test", "seconds"]


# --- Reading the source ----------------------------------------------------

def mask(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked (newlines kept), so offsets and lines stay
    those of the source."""
    out = list(text)
    n = len(text)
    i = 0
    line_start = True  # only blanks since the last newline

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                # A comment opened on the line runs on as a comment.
                if text.startswith("/*", j):
                    e = text.find("*/", j + 2)
                    j = n if e < 0 else e + 2
                    continue
                j += 1
            blank(i, j)
            i = j
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i + m.end())
                j = n if end < 0 else end + len(m.group(1)) + 2
                blank(i, j)
                i = j
            else:
                i += 1
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum() and
                                            i + 1 < n and text[i + 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i, j)
            i = j
        else:
            i += 1
    return "".join(out)


def matching(m, i, opener, closer):
    """Offset of the bracket that closes the one at i, or -1."""
    depth = 0
    step = 1 if m[i] == opener else -1
    j = i
    while 0 <= j < len(m):
        if m[j] == opener:
            depth += step
        elif m[j] == closer:
            depth -= step
        if depth == 0:
            return j
        j += step
    return -1


def prev_sig(m, i):
    """Offset of the last non-blank character before i, or -1."""
    j = i - 1
    while j >= 0 and m[j].isspace():
        j -= 1
    return j


def word_before(m, i):
    """The identifier ending just before i (blanks skipped) and its start."""
    j = prev_sig(m, i)
    k = j
    while k >= 0 and (m[k].isalnum() or m[k] == "_"):
        k -= 1
    return m[k + 1:j + 1], k + 1


class Source:
    """A file's text, its masked twin and what the mutants need of its
    structure: the code blocks, the function bodies, the spans left
    alone."""

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.m = mask(text)
        self.line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]
        self._blocks()
        self._skips()

    def line_of(self, off):
        lo, hi = 0, len(self.line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.line_starts[mid] <= off:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    def col_of(self, off):
        return off - self.line_starts[self.line_of(off) - 1] + 1

    def _blocks(self):
        """Brace kinds (code, decl, init) and the function definitions
        (name, first line, last line, body span)."""
        m = self.m
        self.functions = []
        self.code_spans = []
        self.paren_depth = [0] * (len(m) + 1)
        stack = []
        depth = 0
        for i, c in enumerate(m):
            if c == "(":
                depth += 1
            elif c == ")":
                depth = max(0, depth - 1)
            elif c == "{":
                parent = stack[-1][1] if stack else "top"
                kind = self._brace_kind(i, parent)
                func = None
                if kind == "code" and parent in ("top", "decl"):
                    func = self._function_name(i)
                stack.append((i, kind, func, depth))
                depth = 0
            elif c == "}" and stack:
                start, kind, func, depth = stack.pop()
                if kind == "code":
                    self.code_spans.append((start, i))
                if func:
                    name, name_off = func
                    self.functions.append((name, self.line_of(name_off), self.line_of(i),
                                           start, i))
            # Parentheses open after i, counted from the innermost brace.
            self.paren_depth[i] = depth
        self.code_spans.sort()

    def _brace_kind(self, i, parent):
        m = self.m
        j = prev_sig(m, i)
        if j < 0:
            return "decl"
        c = m[j]
        if c == ")" or c == "]":
            return "code"
        if c in ";{}":
            return parent if parent in ("code", "init") else "decl"
        if c in "=,([" or c == "?":
            return "init"
        if c == ":" and parent == "code":
            return "code"
        w, _ = word_before(m, i)
        if w in ("else", "do", "try", "const", "noexcept", "override", "final", "mutable"):
            return "code"
        if w == "return":
            return "init"
        return "decl"

    def _function_name(self, brace):
        m = self.m
        j = prev_sig(m, brace)
        # Qualifiers between the parameter list and the body.
        while j >= 0 and m[j] != ")":
            w, k = word_before(m, j + 1)
            if w not in ("const", "noexcept", "override", "final", "mutable"):
                return None
            j = prev_sig(m, k)
        if j < 0:
            return None
        o = matching(m, j, "(", ")")
        if o < 0:
            return None
        name, k = word_before(m, o)
        if not name or name in NOT_CALLS or name[0].isdigit():
            return None
        full = name
        while True:
            p = prev_sig(m, k)
            if p >= 1 and m[p] == ":" and m[p - 1] == ":":
                w, k2 = word_before(m, p - 1)
                if not w:
                    break
                full, k = w + "::" + full, k2
            else:
                break
        return full, k

    def _skips(self):
        """Spans whose contents stay as they are: assertions, logging and
        attribute arguments."""
        m = self.m
        self.skip_spans = []
        for x in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", m):
            name = x.group(1)
            if quiet_call(name) or name in ARGS_ONLY:
                o = x.end() - 1
                e = matching(m, o, "(", ")")
                self.skip_spans.append((x.start(), len(m) if e < 0 else e + 1))
        self.skip_spans.sort()

    def function_at(self, line):
        """The name of the function whose body holds line, or None."""
        for name, first, last, _, _ in self.functions:
            if first <= line <= last:
                return name
        return None

    def skipped(self, off):
        for a, b in self.skip_spans:
            if a > off:
                break
            if a <= off < b:
                return True
        return False

    def in_code(self, off):
        """Whether off lies in a code block (a function's body)."""
        best = None
        for a, b in self.code_spans:
            if a > off:
                break
            if a < off < b:
                best = (a, b)
        return best is not None


class Mutant:
    __slots__ = ("path", "line", "col", "op", "edits", "before", "after", "key", "change")

    def __init__(self, src, op, edits):
        # edits: (start, end, replacement), not overlapping, in order
        self.path = src.path
        self.op = op
        self.edits = sorted(edits)
        first = self.edits[0][0]
        self.line = src.line_of(first)
        self.col = src.col_of(first)
        lo = src.line_starts[self.line - 1]
        last_end = max(e for _, e, _ in self.edits)
        hi = src.text.find("\n", last_end)
        hi = len(src.text) if hi < 0 else hi
        old = src.text[lo:hi]
        new = apply_edits(src.text, self.edits)[lo:hi + delta(self.edits)]
        self.before = squash(old)
        self.after = squash(new)
        # What changed, with a little of the text around it.
        a = max(lo, first - 12)
        z = min(len(src.text), last_end + 12)
        self.change = "%s -> %s" % (squash(src.text[a:z]),
                                    squash(apply_edits(src.text, self.edits)[a:z + delta(self.edits)]))
        self.key = "\t".join([self.path, str(self.line), str(self.col), self.op,
                              self.before, self.after])


def delta(edits):
    return sum(len(r) - (e - s) for s, e, r in edits)


def squash(s):
    s = " ".join(s.split())
    return s if len(s) <= 200 else s[:197] + "..."


def apply_edits(text, edits):
    out, pos = [], 0
    for s, e, r in sorted(edits):
        out.append(text[pos:s])
        out.append(r)
        pos = e
    out.append(text[pos:])
    return "".join(out)


def mutants_of(src, lines=None):
    """Every mutant of src whose first edit lies on one of lines (a set;
    None for all)."""
    m, t = src.m, src.text
    found = []

    def add(op, edits):
        start = min(s for s, _, _ in edits)
        if src.skipped(start):
            return
        if lines is not None and src.line_of(start) not in lines:
            return
        found.append(Mutant(src, op, edits))

    def spaced(a, b):
        return (a > 0 and m[a - 1] in " \t\n") and (b < len(m) and m[b] in " \t\n")

    # relational
    for x in re.finditer(r"(?<![<>=!\-+*/%&|^])(<=|>=|==|!=|<|>)(?![<>=])", m):
        op = x.group(1)
        a, b = x.start(), x.end()
        if op in ("<", ">", "<=", ">=") and not spaced(a, b):
            continue  # template brackets, casts, includes
        w, _ = word_before(m, a)
        if w == "operator" or w == "template":
            continue
        if op in ("<", ">") and m[a:b + 1] == "<=>":
            continue
        swap = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}[op]
        add("relational", [(a, b, swap)])
    # logical
    for x in re.finditer(r"&&|\|\|", m):
        a, b = x.start(), x.end()
        if m[a - 1:a] in "&|" or m[b:b + 1] in "&|=" or not spaced(a, b):
            continue  # rvalue references, ||= and the like
        add("logical", [(a, b, "||" if x.group() == "&&" else "&&")])
    # negate: an if or while condition
    for x in re.finditer(r"\b(if|while)\s*\(", m):
        o = x.end() - 1
        e = matching(m, o, "(", ")")
        if e < 0 or m[o + 1:e].strip() in ("", "0", "1", "true", "false"):
            continue  # while (1) negated only hangs
        inner = t[o + 1:e]
        a = o + 1 + (len(inner) - len(inner.lstrip()))
        z = e - (len(inner) - len(inner.rstrip()))
        add("negate", [(a, a, "!("), (z, z, ")")])
    # constant: integer literals off by one
    for x in re.finditer(r"(?<![\w.])(0[xX][0-9a-fA-F]+|[0-9]+)([uUlL]*)(?![\w.'])", m):
        a, b = x.span(1)
        lit = x.group(1)
        if lit.startswith(("0x", "0X")):
            v = int(lit, 16)
            fmt = (lambda n, w=len(lit) - 2, up=lit[2:].isupper() and any(c.isalpha() for c in lit[2:]):
                   lit[:2] + ("%0*X" if up else "%0*x") % (w, n))
        elif len(lit) > 1 and lit.startswith("0"):
            v = int(lit, 8)
            fmt = lambda n: "0%o" % n  # noqa: E731
        else:
            v = int(lit)
            fmt = lambda n: str(n)  # noqa: E731
        if array_bound(m, a, b) or whole_condition(m, a, b):
            continue
        add("constant", [(a, b, fmt(v + 1))])
        if v > 0:
            add("constant", [(a, b, fmt(v - 1))])
    # arith: binary + and -, += and -=
    for x in re.finditer(r"(?<![+\-])([+-]=?)(?![+\-=>])", m):
        a, b = x.span(1)
        op = x.group(1)
        if not spaced(a, b):
            continue
        add("arith", [(a, b, {"+": "-", "-": "+", "+=": "-=", "-=": "+="}[op])])
    # call: a call statement deleted
    for x in re.finditer(r"(\(void\)\s*)?([A-Za-z_]\w*(?:\s*(?:\.|->|::)\s*[A-Za-z_]\w*)*)\s*\(", m):
        a = x.start()
        names = re.split(r"\s*(?:\.|->|::)\s*", x.group(2))
        if names[0] in NOT_CALLS or names[-1] in NOT_CALLS:
            continue
        last = names[-1]
        if quiet_call(last):
            continue
        if a > 0 and (m[a - 1].isalnum() or m[a - 1] == "_"):
            continue
        if (a > 0 and src.paren_depth[a - 1] != 0) or not src.in_code(a):
            continue
        if not statement_start(m, a):
            continue
        o = x.end() - 1
        e = matching(m, o, "(", ")")
        if e < 0:
            continue
        s = e + 1
        while s < len(m) and m[s].isspace():
            s += 1
        if s >= len(m) or m[s] != ";":
            continue
        # The statement's line breaks kept, so the lines after it (and
        # what __LINE__ says there) stay where they were.
        add("call", [(a, s + 1, "(void)0;" + "\n" * t.count("\n", a, s + 1))])
    # errret: an error return turned into success
    for x in re.finditer(r"\breturn\b(\s*\(?\s*)(-\s*)?(E[A-Z][A-Z0-9]+|1)(\s*\)?\s*);", m):
        a, b = x.span(2)[0] if x.group(2) else x.start(3), x.end(3)
        if x.group(3) == "1" and not x.group(2):
            continue  # return 1 is as often a count as an error
        add("errret", [(a, b, "0")])
    for x in re.finditer(r"\b(?:%s)\s*=\s*(E[A-Z][A-Z0-9]+)\s*;" % ERROR_VARS, m):
        add("errret", [(x.start(1), x.end(1), "0")])
    for x in re.finditer(r"\breturn\s*\(?\s*(false)\s*\)?\s*;", m):
        add("errret", [(x.start(1), x.end(1), "true")])
    found.sort(key=lambda mu: (mu.line, mu.col, mu.op, mu.after))
    return found


def whole_condition(m, a, b):
    """Whether a..b is all of an if or while condition (while (1), the
    do-while (0) of a statement macro)."""
    p = prev_sig(m, a)
    q = b
    while q < len(m) and m[q].isspace():
        q += 1
    if p < 0 or m[p] != "(" or q >= len(m) or m[q] != ")":
        return False
    return word_before(m, p)[0] in ("if", "while")


def quiet_call(name):
    """Whether a call of name only asserts, prints or logs."""
    return bool(re.fullmatch(ASSERTS, name)) or (bool(LOGGING.match(name)) and
                                                 name not in DATA_PRINTS)


def statement_start(m, a):
    """Whether a starts a statement: after ; { } a label or case, else or
    do, or the closing parenthesis of if, while, for, switch or a FOREACH
    macro."""
    j = prev_sig(m, a)
    if j < 0:
        return False
    c = m[j]
    if c in ";{}":
        return True
    if c == ":":
        # A label or case, not a conditional expression's second arm.
        if j > 0 and m[j - 1] == ":":
            return False
        k = j - 1
        while k >= 0 and m[k] not in ";{}":
            k -= 1
        return re.fullmatch(r"\s*(case\b[^?]*|default|[A-Za-z_]\w*)\s*", m[k + 1:j]) is not None
    if c == ")":
        o = matching(m, j, "(", ")")
        if o < 0:
            return False
        w, _ = word_before(m, o)
        return w in ("if", "while", "for", "switch") or "FOREACH" in w
    w, _ = word_before(m, a)
    return w in ("else", "do")


def array_bound(m, a, b):
    """Whether the literal at a..b is the bound of an array declaration
    (char buf[16];), whose size by one is no behaviour."""
    p = prev_sig(m, a)
    q = b
    while q < len(m) and m[q].isspace():
        q += 1
    if p < 0 or m[p] != "[" or q >= len(m) or m[q] != "]":
        return False
    name, k = word_before(m, p)
    if not name:
        return False
    typ, _ = word_before(m, k)
    star = prev_sig(m, k)
    if not typ and star >= 0 and m[star] == "*":
        typ = "*"
    return bool(typ) and typ not in KEYWORDS_BEFORE_IDENT


# --- Choosing what to mutate -----------------------------------------------

def parse_where(src, where):
    """The set of lines that where (120-180,95,func,...) names in src;
    None for the whole file."""
    if not where:
        return None
    lines = set()
    for part in where.split(","):
        part = part.strip()
        r = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if r:
            a = int(r.group(1))
            b = int(r.group(2) or a)
            lines.update(range(a, b + 1))
            continue
        hits = [f for f in src.functions if f[0] == part or f[0].split("::")[-1] == part]
        if not hits:
            sys.exit("mutate: no function %s in %s (functions: %s)" % (
                part, src.path, ", ".join(sorted({f[0] for f in src.functions})) or "none"))
        for _, first, last, _, _ in hits:
            lines.update(range(first, last + 1))
    return lines


def split_source(arg):
    """SOURCE[:WHERE] -> (path relative to the tree, WHERE)."""
    path, _, where = arg.partition(":")
    full = os.path.abspath(path)
    inside = not os.path.relpath(full, TOP).startswith("..")
    if not os.path.isabs(path) and not (inside and os.path.isfile(full)):
        full = os.path.join(TOP, path)  # named from the tree's top
    if not os.path.isfile(full):
        sys.exit("mutate: no file %s" % path)
    rel = os.path.relpath(full, TOP)
    if rel.startswith(".."):
        sys.exit("mutate: %s is outside the tree %s" % (path, TOP))
    return rel, where


# --- The build graph -------------------------------------------------------

def ninja_query(build, nodes):
    """{node: (inputs, outputs)} for the nodes, in one ninja run; an input
    that is only order-only (ninja's "||": it never makes the node stale)
    is listed as "||NAME"."""
    out = subprocess.run(["ninja", "-C", build, "-t", "query"] + list(nodes),
                         capture_output=True, text=True).stdout
    res, cur, section = {}, None, None
    for line in out.splitlines():
        if not line.startswith(" "):
            cur = line.rstrip(":")
            res[cur] = ([], [])
            section = None
        elif line.startswith("  input:"):
            section = 0
        elif line.startswith("  outputs:"):
            section = 1
        elif line.startswith("    ") and cur is not None and section is not None:
            name = line.strip()
            if name.startswith("||"):
                name = "||" + name[2:].strip()
            elif name.startswith("|"):
                name = name[1:].strip()
            res[cur][section].append(name)
    return res


def consumers(build, source):
    """The objects compiled from source and every output that links them,
    up to the last: {node} and the set of final outputs (those nothing
    but a phony target uses)."""
    q = ninja_query(build, [source])
    objects = [o for o in q.get(source, ([], []))[1] if o.endswith((".o", ".obj"))]
    seen = set(objects)
    final = set()
    level = list(objects)
    info = ninja_query(build, level)
    while level:
        outs = {n: [o for o in info.get(n, ([], []))[1] if not (o == "all" or o.endswith("/all"))]
                for n in level}
        up = ninja_query(build, sorted({o for os_ in outs.values() for o in os_}))
        nxt = []
        for node in level:
            # Only the edges that make the output stale.
            real = [o for o in outs[node] if node in up.get(o, ([], []))[0] or
                    "||" + node not in up.get(o, ([], []))[0]]
            if not real:
                final.add(node)
            for o in real:
                if o not in seen:
                    seen.add(o)
                    nxt.append(o)
        level, info = nxt, up
    return objects, seen, final


# What a layer's test runs, among the outputs a mutated object reaches.
LAYER_TARGETS = {
    "host": lambda t: t == "tests/host_tests",
    "host-fs": lambda t: t == "tests/host/fs/fs_host_tests",
    "kernel": lambda t: t in ("sys/kernel.test", "tests/system/root.iso") or t.endswith(".ko"),
    "system": lambda t: t in ("sys/kernel", "tests/system/root.iso") or t.endswith(".ko"),
}


# What tools/test.sh one builds for the layer, built once when a tree is
# set up so that the unmutated run times only the test.
SETUP_TARGETS = {
    "host": ["host_tests"],
    "host-fs": ["fs_host_tests"],
    "kernel": ["kernel", "kernel.test", "kld_modules", "root_image"],
    "system": ["kernel", "root_image"],
}


def infer_targets(build, sources, layer):
    """The build targets a mutant of these sources needs, and a note on
    each source that the test's program does not link."""
    targets, notes = set(), []
    for rel in sources:
        path = os.path.join(TOP, rel)
        objects, reached, final = consumers(build, path)
        if layer:
            wanted = [t for t in reached if LAYER_TARGETS[layer](t)]
            if objects and not wanted:
                used = set(subprocess.run(["ninja", "-C", build, "-t", "inputs"] +
                                          SETUP_TARGETS[layer], capture_output=True,
                                          text=True).stdout.split())
                if not used.intersection(objects):
                    sys.exit("mutate: %s is not built into what tools/test.sh one %s runs: its "
                             "mutants would all survive" % (rel, layer))
            if not wanted:
                # A header, or an object of a module: what the layer builds
                # (ninja rebuilds only what the change reaches).
                wanted = SETUP_TARGETS[layer]
            targets.update(wanted)
        else:
            if not objects:
                notes.append("%s is compiled into nothing the build graph names: give --targets" % rel)
            # The test programs and kernels that link it, else whatever
            # links it last (a command that runs something else names it
            # with --targets).
            wanted = [t for t in reached if any(f(t) for f in LAYER_TARGETS.values())]
            targets.update(wanted or [t for t in final if "CMakeFiles/" not in t and
                                      not t.endswith((".o", ".obj"))])
    return sorted(targets), notes


# --- Scratch trees ---------------------------------------------------------

def git(*args, cwd=None, check=True, input=None):
    return subprocess.run(["git"] + list(args), cwd=cwd or TOP, check=check,
                          capture_output=True, input=input)


def ccache_env(top):
    env = dict(os.environ)
    env.setdefault("CCACHE_DIR", os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                              os.path.expanduser("~/.cache"), "kestova-ccache"))
    env.update(CCACHE_BASEDIR=top, CCACHE_NOHASHDIR="1",
               CCACHE_SLOPPINESS="pch_defines,time_macros")
    if not env.get("CCACHE_NODEPEND"):
        env["CCACHE_DEPEND"] = "1"
    return env


def checkout_state():
    """HEAD, the uncommitted diff and the new files of the checkout."""
    head = git("rev-parse", "HEAD").stdout.decode().strip()
    diff = git("diff", "HEAD", "--binary").stdout
    new = [p for p in git("ls-files", "--others", "--exclude-standard", "-z").stdout.decode()
           .split("\0") if p]
    h = hashlib.sha1(head.encode() + diff)
    for p in sorted(new):
        h.update(p.encode())
        with open(os.path.join(TOP, p), "rb") as f:
            h.update(f.read())
    return head, diff, new, h.hexdigest()


LINK_LAUNCHER = """#!/bin/sh
# Links the host programs with lld (much faster than ld.bfd on the large
# test programs); the kernels and anything with a linker script as asked.
case " $* " in
*" -nostdlib "*|*" -T "*|*" -static "*|*"-fuse-ld="*) exec "$@" ;;
esac
exec "$@" -fuse-ld=lld
"""


def cmake_options(build):
    """The checkout's build type and project options, to configure the
    scratch trees alike."""
    opts = []
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                r = re.match(r"^(CMAKE_BUILD_TYPE|KESTOVA_\w+):(\w+)=(.*)$", line.rstrip("\n"))
                if r:
                    opts.append("-D%s:%s=%s" % r.groups())
    except OSError:
        pass
    if not any(o.startswith("-DCMAKE_BUILD_TYPE") for o in opts):
        opts.append("-DCMAKE_BUILD_TYPE=RelWithDebInfo")
    return opts


class Tree:
    """One worker's scratch worktree and build tree."""

    def __init__(self, index, scratch, args):
        self.index = index
        self.top = os.path.join(scratch, "w%d" % index)
        self.build = os.path.join(self.top, "build")
        self.args = args
        self.env = ccache_env(self.top)
        self.log = os.path.join(scratch, "w%d.log" % index)

    def say(self, what):
        print("mutate: w%d: %s" % (self.index, what), flush=True)

    def prepare(self, state, scratch):
        head, diff, new, digest = state
        stamp = os.path.join(self.top, ".mutate-state")
        if not os.path.exists(os.path.join(self.top, ".git")):
            # (add -f takes over a registration whose directory is gone;
            # the repository's other worktrees are left alone.)
            if os.path.exists(self.top):
                shutil.rmtree(self.top)
            os.makedirs(scratch, exist_ok=True)
            for attempt in range(5):
                # Runs in other checkouts of the repository may hold its
                # locks a moment.
                r = git("worktree", "add", "--detach", "-f", self.top, head, check=False)
                if r.returncode == 0:
                    break
                time.sleep(1 + attempt)
            else:
                raise RuntimeError("git worktree add %s: %s" % (self.top, r.stderr.decode().strip()))
            self.say("worktree made at %s" % self.top)
        old = open(stamp).read().strip() if os.path.exists(stamp) else ""
        if old != digest:
            git("reset", "-q", "--hard", cwd=self.top)
            git("clean", "-fdq", cwd=self.top)
            git("checkout", "-q", "--detach", head, cwd=self.top)
            if diff:
                r = git("apply", "--whitespace=nowarn", "-", cwd=self.top, check=False, input=diff)
                if r.returncode:
                    raise RuntimeError("the checkout's changes do not apply: %s" %
                                       r.stderr.decode().strip())
            for p in new:
                d = os.path.join(self.top, p)
                os.makedirs(os.path.dirname(d), exist_ok=True)
                shutil.copy2(os.path.join(TOP, p), d)
            with open(stamp, "w") as f:
                f.write(digest + "\n")
        if self.args.build_command:
            return
        opts = cmake_options(self.args.build) + self.link_options(scratch)
        config = os.path.join(self.build, ".mutate-config")
        old = open(config).read() if os.path.exists(config) else None
        if old != "\n".join(opts) or not os.path.exists(os.path.join(self.build, "build.ninja")):
            self.say("configuring %s" % self.build)
            self.run_logged(["cmake", "-S", self.top, "-B", self.build, "-G", "Ninja"] + opts,
                            "configure")
            with open(config, "w") as f:
                f.write("\n".join(opts))

    def link_options(self, scratch):
        """The scratch trees' fast links: lld for the host programs (a
        launcher that leaves the kernels and anything with a linker script
        to ld.bfd) and thin static libraries (a rebuilt object is relinked
        without every other object copied into the library again)."""
        names = ["CMAKE_%s_%s" % (lang, what) for lang in ("C", "CXX")
                 for what in ("LINKER_LAUNCHER", "ARCHIVE_CREATE", "ARCHIVE_APPEND")]
        if not self.args.fast_link:
            return ["-U" + n for n in names]
        opts = []
        if shutil.which("ld.lld"):
            launcher = os.path.join(scratch, "link-lld.sh")
            if not os.path.exists(launcher) or open(launcher).read() != LINK_LAUNCHER:
                with open(launcher + ".%d" % self.index, "w") as f:
                    f.write(LINK_LAUNCHER)
                os.chmod(launcher + ".%d" % self.index, 0o755)
                os.replace(launcher + ".%d" % self.index, launcher)
            opts += ["-DCMAKE_%s_LINKER_LAUNCHER=%s" % (lang, launcher) for lang in ("C", "CXX")]
        for lang in ("C", "CXX"):
            opts.append("-DCMAKE_%s_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>"
                        % lang)
            opts.append("-DCMAKE_%s_ARCHIVE_APPEND=<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>"
                        % lang)
        return opts

    def run_logged(self, cmd, what, timeout=None):
        with open(self.log, "a") as log:
            log.write("$ %s\n" % " ".join(shlex.quote(c) for c in cmd))
            log.flush()
            r = subprocess.run(cmd, cwd=self.top, env=self.env, stdout=log,
                               stderr=subprocess.STDOUT, timeout=timeout)
        if r.returncode:
            raise RuntimeError("%s failed (status %d): see %s" % (what, r.returncode, self.log))

    def build_targets(self, targets, timeout):
        """Builds the targets (or runs --build-command); True when they
        built, and the build's output."""
        cmd = ["ninja", "-C", self.build, "-j", str(self.args.build_jobs)] + targets
        if self.args.build_command:
            cmd = ["bash", "-c", self.args.build_command]
            os.makedirs(self.build, exist_ok=True)
        status, out = run_group(cmd, self.top, self.test_env(), timeout)
        if status != 0:
            # What a did-not-build mutant met, for a look afterwards.
            with open(os.path.join(os.path.dirname(self.top), "w%d.last" % self.index), "w") as f:
                f.write(out)
        return status == 0, out if status is not None else "build timed out"

    def test_env(self, layer=None):
        env = dict(self.env, MUTATE_TOP=self.top, MUTATE_BUILD=self.build)
        # One order of the cases for every mutant, so what an order alone
        # breaks does not read as a catch; a small suite needs few programs.
        env.setdefault("HOST_TEST_SEED", "1")
        env.setdefault("HOST_TEST_SHARDS", "2")
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(self.args.build_jobs))
        if layer:
            # tools/test.sh one builds its layer's targets before the run;
            # the runner has built what the mutant needs, so its cmake
            # --build is skipped (the plain kernel's link, for a kernel
            # case, is a second and a half a mutant).
            env["PATH"] = self.shim + os.pathsep + env.get("PATH", "")
        return env

    @property
    def shim(self):
        d = os.path.join(os.path.dirname(self.top), "bin")
        path = os.path.join(d, "cmake")
        if not os.path.exists(path):
            os.makedirs(d, exist_ok=True)
            real = shutil.which("cmake") or "/usr/bin/cmake"
            with open(path + ".tmp", "w") as f:
                f.write('#!/bin/sh\n# tools/mutate.py: the targets are built already.\n'
                        '[ "$1" = --build ] && exit 0\nexec %s "$@"\n' % shlex.quote(real))
            os.chmod(path + ".tmp", 0o755)
            os.replace(path + ".tmp", path)
        return d

    def run_test(self, command, timeout, layer=None):
        """(status or None on time-out, output, seconds)."""
        t0 = time.monotonic()
        status, out = run_group(["bash", "-c", command], self.top, self.test_env(layer), timeout)
        with open(os.path.join(os.path.dirname(self.top), "w%d.last" % self.index), "w") as f:
            f.write(out)
        return status, out, time.monotonic() - t0


def run_group(cmd, cwd, env, timeout):
    """Runs cmd in a session of its own (a ^C at the terminal stops the
    runner, which lets the mutants under way finish; a time-out ends the
    command and all it started): (status or None on time-out, output)."""
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        status = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        status = None
    except BaseException:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    return status, out.decode("utf-8", "replace")


# --- Verdicts --------------------------------------------------------------

GTEST_FAILED = re.compile(r"^\[  FAILED  \] (?!\d+ tests?,)(\S+)", re.M)
# The kernel and system tests' case lines, as the guest printed them or as
# run.py quotes the console ("  | FAIL name: why").
CASE_FAIL = re.compile(r"^[ \t|]*FAIL ([\w.\-/]+)", re.M)
PANIC = re.compile(r"^[ \t|]*(panic: .*?)\s*$", re.M)


def failing_tests(out, status):
    names = []
    for rx in (GTEST_FAILED, CASE_FAIL):
        for x in rx.finditer(out):
            n = x.group(1).rstrip(":,")
            if n not in names:
                names.append(n)
    if not names:
        p = PANIC.search(out)
        if p:
            names.append(squash(p.group(1))[:80])
        for word, rx in (("asan", r"ERROR: AddressSanitizer"), ("ubsan", r"runtime error: ")):
            if re.search(rx, out, re.M):
                names.append(word)
    if not names:
        return "status %s" % status
    shown = ",".join(names[:3])
    return shown + (" +%d" % (len(names) - 3) if len(names) > 3 else "")


def test_command(args):
    if args.host:
        return "tools/test.sh one host %s" % shlex.quote(args.host), "host"
    if args.host_fs:
        return "tools/test.sh one host-fs %s" % shlex.quote(args.host_fs), "host-fs"
    if args.kernel:
        return "tools/test.sh one kernel %s" % shlex.quote(args.kernel), "kernel"
    if args.system:
        return "tools/test.sh one system %s" % shlex.quote(args.system), "system"
    if len(args.command) == 1:
        return args.command[0], None  # a shell command line as it stands
    if args.command:
        return " ".join(shlex.quote(c) for c in args.command), None
    return None, None


def default_results(scratch, layer, args):
    if layer:
        name = layer + "-" + (args.host or args.host_fs or args.kernel or args.system)
    else:
        name = "cmd-" + hashlib.sha1(" ".join(args.command).encode()).hexdigest()[:8]
    return os.path.join(scratch, re.sub(r"[^\w.,-]+", "_", name) + ".tsv")


def read_results(path, command):
    done = {}
    if not os.path.exists(path):
        return done
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# test: "):
                if command is not None and line[8:] != command:
                    sys.exit("mutate: %s holds the results of another test (%s): name another "
                             "with --results" % (path, line[8:]))
                continue
            if line.startswith("#") or line.startswith("file\t"):
                continue
            cols = line.split("\t")
            if len(cols) >= len(FIELDS):
                done["\t".join(cols[:6])] = dict(zip(FIELDS, cols))
    return done


def summary(rows, sources=None, out=sys.stdout):
    """The counts per verdict and the survivors, each under the function
    that holds it where the sources (path -> Source) say."""
    counts = {v: 0 for v in VERDICTS}
    for r in rows:
        counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
    total = sum(counts.values())
    out.write("mutate: %d mutants%s\n" % (total, "".join(
        "%s %d %s" % (":" if k == 0 else ",", counts[v], v)
        for k, v in enumerate(v for v in VERDICTS if counts.get(v)))))
    surv = [r for r in rows if r["verdict"] == "survived"]
    if surv:
        out.write("survivors (a place to look, not a figure):\n")
        heading = None
        for r in sorted(surv, key=lambda r: (r["file"], int(r["line"]), int(r["col"]))):
            src = (sources or {}).get(r["file"])
            func = (src.function_at(int(r["line"])) or "file scope") if src else None
            if func and (r["file"], func) != heading:
                heading = (r["file"], func)
                out.write("  %s, %s:\n" % (r["file"], func))
            out.write("    %s:%s:%s %s: %s  ->  %s\n" % (r["file"], r["line"], r["col"],
                                                      r["operator"], r["before"], r["after"]))


def clean(scratch):
    if not os.path.isdir(scratch):
        return 0
    for name in sorted(os.listdir(scratch)):
        path = os.path.join(scratch, name)
        if re.fullmatch(r"w\d+", name):
            lock = hold(path)
            if lock is None:
                print("mutate: %s is in use by a run" % path)
                continue
            git("worktree", "remove", "--force", path, check=False)
            shutil.rmtree(path, ignore_errors=True)
            print("mutate: removed %s" % path)
        elif re.fullmatch(r"w\d+\.(log|last)|link-lld\.sh|bin", name):
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    return 0


def claim_trees(scratch, count):
    """count scratch trees that no other run holds: [(index, lock)], each
    lock held while the run lasts. A second run beside the first (a
    kernel case beside a host suite) takes trees of its own."""
    os.makedirs(scratch, exist_ok=True)
    held, i = [], 0
    while len(held) < count:
        f = open(os.path.join(scratch, "w%d.lock" % i), "w")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append((i, f))
        except BlockingIOError:
            f.close()
        i += 1
    return held


def hold(path):
    """A lock on path's results, or None when another run holds it."""
    f = open(path + ".lock", "w")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return f
    except BlockingIOError:
        f.close()
        return None


def checkout_top():
    """The checkout the runner is started in (so that one copy of the
    runner serves any checkout), else the one that holds it."""
    r = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    top = r.stdout.strip()
    if r.returncode == 0 and os.path.isfile(os.path.join(top, "tools", "test.sh")):
        return top
    return TOP


def interrupted(signum, frame):
    raise KeyboardInterrupt


# --- Main ------------------------------------------------------------------

def main():
    global TOP
    ap = argparse.ArgumentParser(
        prog="tools/mutate.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n", 1)[0],
        epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("sources", nargs="*", metavar="SOURCE[:WHERE]")
    g = ap.add_argument_group("the test")
    g.add_argument("--host", metavar="SUITE", help="a host_tests GoogleTest filter")
    g.add_argument("--host-fs", metavar="SUITE", help="an fs_host_tests GoogleTest filter")
    g.add_argument("--kernel", metavar="PREFIX", help="kernel case prefixes (ktest.select)")
    g.add_argument("--system", metavar="PROGRAM", help="system test programs")
    ap.add_argument("-j", "--jobs", type=int, default=1, help="workers side by side (1)")
    ap.add_argument("--timeout", type=float, help="seconds a mutant's test may run "
                    "(default: 3 times the unmutated run, plus 20)")
    ap.add_argument("--targets", help="build targets, comma-separated (default: the ones "
                    "that link the mutated objects, from the build graph)")
    ap.add_argument("--ops", help="operators to use, comma-separated (default: all)")
    ap.add_argument("--list", action="store_true", help="only print the mutants")
    ap.add_argument("--report", action="store_true", help="only print the results file's summary")
    ap.add_argument("--results", help="the TSV (default BUILD/mutate/LAYER-NAME.tsv)")
    ap.add_argument("--top", help="the checkout to mutate (the one the current directory "
                    "is in, else the one holding this runner)")
    ap.add_argument("--build", help="the checkout's build tree, read for its options and "
                    "its graph (TOP/build)")
    ap.add_argument("--build-command", help="a shell command that builds a mutant in the "
                    "scratch tree's top, in place of the build tree and its targets")
    ap.add_argument("--scratch", help="where the worktrees go (default BUILD/mutate)")
    ap.add_argument("--build-jobs", type=int, default=4, help="ninja -j per worker (4)")
    ap.add_argument("--clean", action="store_true",
                    help="remove the scratch worktrees and their build trees (results kept)")
    ap.add_argument("--survivors-of", metavar="TSV", help="run only the mutants that "
                    "survived in another results file (another layer's test, say)")
    ap.add_argument("--limit", type=int, help="stop after this many new mutants")
    ap.add_argument("--no-fast-link", dest="fast_link", action="store_false",
                    help="link the scratch trees as the checkout does (no lld, no thin archives)")
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        k = argv.index("--")
        argv, command = argv[:k], argv[k + 1:]
    args = ap.parse_args(argv)
    args.command = command
    TOP = os.path.abspath(args.top or checkout_top())
    args.build = os.path.abspath(args.build or os.path.join(TOP, "build"))
    scratch = os.path.abspath(args.scratch or os.path.join(args.build, "mutate"))
    ops = set(args.ops.split(",")) if args.ops else None

    if args.clean:
        return clean(scratch)
    command, layer = test_command(args)
    if args.report:
        if not args.results and command is None:
            ap.error("--report needs --results FILE or the test")
        results = os.path.abspath(args.results or default_results(scratch, layer, args))
        rows = list(read_results(results, None).values())
        sources = {}
        for rel in {r["file"] for r in rows}:
            try:
                with open(os.path.join(TOP, rel), encoding="utf-8", errors="surrogateescape",
                          newline="") as f:
                    sources[rel] = Source(rel, f.read())
            except OSError:
                pass
        summary(rows, sources)
        return 0
    known = {"relational", "logical", "negate", "constant", "arith", "call", "errret"}
    if ops and not ops <= known:
        ap.error("no operator %s (operators: %s)" % (", ".join(sorted(ops - known)),
                                                    ", ".join(sorted(known))))
    if not args.sources:
        ap.error("no source named")
    mutants, texts, sources = [], {}, {}
    for arg in args.sources:
        rel, where = split_source(arg)
        with open(os.path.join(TOP, rel), encoding="utf-8", errors="surrogateescape",
                  newline="") as f:
            src = Source(rel, f.read())
        texts[rel] = src.text
        sources[rel] = src
        mutants += [mu for mu in mutants_of(src, parse_where(src, where))
                    if ops is None or mu.op in ops]
    seen = set()
    mutants = [mu for mu in mutants if not (mu.key in seen or seen.add(mu.key))]
    if args.list:
        for mu in mutants:
            print("%s:%d:%d\t%s\t%s\t%s" % (mu.path, mu.line, mu.col, mu.op, mu.before, mu.after))
        print("mutate: %d mutants" % len(mutants), file=sys.stderr)
        return 0

    if command is None:
        ap.error("no test: give --host, --host-fs, --kernel, --system or -- COMMAND")
    results = os.path.abspath(args.results or default_results(scratch, layer, args))
    done = read_results(results, command)
    todo = [mu for mu in mutants if mu.key not in done]
    if args.survivors_of:
        earlier = read_results(os.path.abspath(args.survivors_of), None)
        todo = [mu for mu in todo if earlier.get(mu.key, {}).get("verdict") == "survived"]
        print("mutate: %d of them survived %s" % (len(todo), args.survivors_of), flush=True)
    if args.limit is not None:
        todo = todo[:args.limit]
    print("mutate: %d mutants, %d already in %s, %d to run" % (
        len(mutants), len(mutants) - len([m for m in mutants if m.key not in done]), results,
        len(todo)), flush=True)
    if not todo:
        summary([done[mu.key] for mu in mutants if mu.key in done], sources)
        return 0

    os.makedirs(os.path.dirname(results), exist_ok=True)
    results_lock = hold(results)  # held to the end of the run
    if results_lock is None:
        sys.exit("mutate: another run is writing %s" % results)
    trees = claim_trees(scratch, args.jobs)
    state = checkout_state()
    if args.targets:
        targets = args.targets.split(",")
    elif args.build_command:
        targets = []
    else:
        graph = args.build
        if not os.path.exists(os.path.join(graph, "build.ninja")):
            # The checkout has no build tree: the first scratch tree's graph.
            tree = Tree(trees[0][0], scratch, args)
            tree.prepare(state, scratch)
            graph = tree.build
        targets, notes = infer_targets(graph, sorted({mu.path for mu in todo}), layer)
        for n in notes:
            print("mutate: warning: %s" % n, flush=True)
        if not targets:
            sys.exit("mutate: no build targets found: give --targets")
    print("mutate: test: %s; build: %s" % (command, args.build_command or " ".join(targets)),
          flush=True)

    new_file = not os.path.exists(results)
    out = open(results, "a")
    if new_file:
        out.write("# test: %s\n" % command)
        out.write("\t".join(FIELDS) + "\n")
        out.flush()
    work = queue.Queue()
    for mu in todo:
        work.put(mu)
    lock = threading.Lock()
    rows = [done[mu.key] for mu in mutants if mu.key in done]
    stop = threading.Event()
    failed = threading.Event()
    timing = {"mutants": 0, "seconds": 0.0, "timeouts": 0, "timeout_seconds": 0.0}

    def worker(index):
        tree = Tree(index, scratch, args)
        try:
            tree.prepare(state, scratch)
            # The files as the mutants were made from them (a run killed
            # part way may have left a mutant behind).
            for rel, text in texts.items():
                path = os.path.join(tree.top, rel)
                want = text.encode("utf-8", "surrogateescape")
                with open(path, "rb") as f:
                    if f.read() == want:
                        continue
                with open(path, "wb") as f:
                    f.write(want)
            if stop.is_set():
                return
            first = sorted(set(targets) | set(SETUP_TARGETS.get(layer, [])))
            tree.say("building %s" % " ".join(first))
            ok, log = tree.build_targets(first, None)
            if not ok:
                raise RuntimeError("the unmutated tree does not build:\n%s" % log[-3000:])
            if stop.is_set():
                return
            status, log, secs = tree.run_test(command, None, layer)
            if status != 0:
                raise RuntimeError("the unmutated test fails (status %s):\n%s" % (status, log[-3000:]))
            cases = [int(n) for n in re.findall(r"^(?:host|kernel|system): (\d+) passed", log, re.M)]
            if cases and not any(cases):
                raise RuntimeError("the test runs no cases (a filter or prefix that names "
                                   "nothing?):\n%s" % log[-2000:])
            limit = tree.limit = args.timeout or 3 * secs + 20
            tree.say("unmutated test passed%s in %.1f s; time limit %.0f s" % (
                " (%d cases)" % sum(cases) if cases else "", secs, limit))
        except Exception as e:  # noqa: BLE001
            print("mutate: w%d: %s" % (index, e), flush=True)
            failed.set()
            stop.set()
            return
        while not stop.is_set():
            try:
                mu = work.get_nowait()
            except queue.Empty:
                break
            path = os.path.join(tree.top, mu.path)
            text = texts[mu.path]
            orig = text.encode("utf-8", "surrogateescape")
            t0 = time.monotonic()
            try:
                run_one(tree, mu, path, text, orig, t0)
            except Exception as e:  # noqa: BLE001
                print("mutate: w%d: %s" % (index, e), flush=True)
                failed.set()
                stop.set()

    def run_one(tree, mu, path, text, orig, t0):
        """Builds and tests one mutant in tree and records its verdict."""
        limit = tree.limit
        try:
            with open(path, "wb") as f:
                f.write(apply_edits(text, mu.edits).encode("utf-8", "surrogateescape"))
            built, _ = tree.build_targets(targets, max(600, limit))
            if not built:
                verdict, test = "did-not-build", ""
            else:
                status, tlog, _ = tree.run_test(command, limit, layer)
                if status is None:
                    verdict, test = "timeout", "timeout after %.0f s" % limit
                elif status == 0:
                    verdict, test = "survived", ""
                elif re.search(r"^[ \t|]*run\.py: timed out", tlog, re.M):
                    verdict, test = "timeout", "the guest's own time limit"
                else:
                    verdict, test = "caught", failing_tests(tlog, status)
        finally:
            with open(path, "wb") as f:
                f.write(orig)
        secs = time.monotonic() - t0
        row = dict(zip(FIELDS, [mu.path, str(mu.line), str(mu.col), mu.op, mu.before,
                                mu.after, verdict, test, "%.1f" % secs]))
        with lock:
            out.write("\t".join(row[k].replace("\t", " ") for k in FIELDS) + "\n")
            out.flush()
            rows.append(row)
            timing["mutants"] += 1
            timing["seconds"] += secs
            if verdict == "timeout":
                timing["timeouts"] += 1
                timing["timeout_seconds"] += secs
            n = timing["mutants"]
            print("mutate: [%d/%d] %s:%d:%d %s %s: %s%s (%.1f s)" % (
                n, len(todo), mu.path, mu.line, mu.col, mu.op, mu.change, verdict,
                " (%s)" % test if test else "", secs), flush=True)

    t0 = time.monotonic()
    signal.signal(signal.SIGTERM, interrupted)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(worker, i) for i, _ in trees]
        try:
            for f in futures:
                f.result()
        except KeyboardInterrupt:
            stop.set()
            print("mutate: stopping after the mutants under way (the results so far are kept)",
                  flush=True)
            for f in futures:
                f.result()
    out.close()
    if new_file and not timing["mutants"]:
        os.remove(results)  # nothing ran: no results file that names this test
    wall = time.monotonic() - t0
    summary(rows, sources)
    if timing["mutants"]:
        per = timing["seconds"] / timing["mutants"]
        line = "mutate: %d mutants run in %.0f s wall by %d worker%s: %.1f s each, %.1f a " \
            "minute per worker" % (timing["mutants"], wall, len(trees),
                                   "s" if len(trees) > 1 else "", per, 60 / per)
        rest = timing["mutants"] - timing["timeouts"]
        if timing["timeouts"] and rest:
            per = (timing["seconds"] - timing["timeout_seconds"]) / rest
            line += " (%.1f s, %.1f a minute, less the %d timeouts)" % (
                per, 60 / per, timing["timeouts"])
        print(line)
    if os.path.exists(results):
        print("mutate: results in %s" % results)
    return 1 if failed.is_set() else 130 if stop.is_set() else 0


if __name__ == "__main__":
    sys.exit(main())
