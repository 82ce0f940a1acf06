#!/usr/bin/env python3
"""A reference for the debugger's expressions, written from their rules
(32-bit values; shifts bind loosest, then + and -, then * / % #, whose
right operand is a term; unary - and *; numbers with 0x/0t/0o prefixes or
in the current radix). Writes random expressions with the value or error
the reference gives into a table for tests/host/ddb_test.cc."""

import argparse
import random


class Err(Exception):
    pass


def s32(v):
    v &= 0xffffffff
    return v - (1 << 32) if v & 0x80000000 else v


def tdiv(a, b):
    if b == -1:
        return s32(-a)
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def tmod(a, b):
    return 0 if b == -1 else a - tdiv(a, b) * b


def tokens(text, radix):
    """The tokens one by one: an error is met only where the parser reads
    that far."""
    i = 0
    while i < len(text):
        c = text[i]
        if c == " ":
            i += 1
            continue
        if c.isdigit():
            r = radix
            if c == "0" and i + 1 < len(text) and text[i + 1] in "xXtToO":
                r = {"x": 16, "t": 10, "o": 8}[text[i + 1].lower()]
                i += 2
            digits = "0123456789abcdef"[:r]
            n = 0
            while i < len(text) and text[i].lower() in digits and text[i] != "":
                n = n * r + digits.index(text[i].lower())
                i += 1
            if i < len(text) and (text[i].isalnum() or text[i] == "_"):
                raise Err("Bad character in number\n")
            yield ("num", s32(n))
            continue
        if text.startswith("<<", i) or text.startswith(">>", i):
            yield (text[i:i + 2], None)
            i += 2
            continue
        yield (c, None)
        i += 1
    while True:
        yield ("eol", None)


class Parser:
    def __init__(self, toks):
        self.toks, self.look = toks, None

    def peek(self):
        if self.look is None:
            self.look = next(self.toks)
        return self.look[0]

    def take(self):
        self.peek()
        tok, self.look = self.look, None
        return tok

    def term(self):
        k = self.peek()
        if k == "num":
            return self.take()[1]
        if k == "(":
            self.take()
            v = self.expr()
            if v is None or self.peek() != ")":
                raise Err("Syntax error\n")
            self.take()
            return v
        return None

    def unary(self):
        if self.peek() == "-":
            self.take()
            v = self.unary()
            if v is None:
                raise Err("Syntax error\n")
            return s32(-v)
        return self.term()

    def mult(self):
        a = self.unary()
        if a is None:
            return None
        while self.peek() in ("*", "/", "%", "#"):
            op = self.take()[0]
            b = self.term()
            if b is None:
                raise Err("Syntax error\n")
            if op == "*":
                a = s32(a * b)
                continue
            if b == 0:
                raise Err("Divide by 0\n")
            if op == "/":
                a = tdiv(a, b)
            elif op == "%":
                a = tmod(a, b)
            else:
                a = s32(tdiv(s32(a + b - 1), b) * b)
        return a

    def add(self):
        a = self.mult()
        if a is None:
            return None
        while self.peek() in ("+", "-"):
            op = self.take()[0]
            b = self.mult()
            if b is None:
                raise Err("Syntax error\n")
            a = s32(a + b if op == "+" else a - b)
        return a

    def expr(self):
        a = self.add()
        if a is None:
            return None
        while self.peek() in ("<<", ">>"):
            op = self.take()[0]
            b = self.add()
            if b is None:
                raise Err("Syntax error\n")
            if b < 0:
                raise Err("Negative shift amount\n")
            n = b & 31
            a = s32(a << n) if op == "<<" else s32((a & 0xffffffff) >> n)
        return a


def evaluate(text, radix):
    try:
        p = Parser(tokens(text, radix))
        v = p.expr()
        if v is None or p.peek() != "eol":
            return None, "Syntax error\n"
        return v, None
    except Err as e:
        return None, str(e)


def number(rng):
    v = rng.choice([0, 1, 2, 3, 7, 8, 15, 16, 31, 32, 33, 100, 255, 0x7fffffff,
                    0x80000000, 0xffffffff, rng.randrange(1 << 32), rng.randrange(64)])
    form = rng.randrange(5)
    if form == 0:
        return "0x%x" % v
    if form == 1:
        return "0t%d" % v
    if form == 2:
        return "0o%o" % v
    if form == 3:
        return "%x" % v if v < 10 else "0x%x" % v   # radix-free digits
    return rng.choice(["0o9", "0t1a", "12g", "0x1z"]) if rng.random() < 0.05 else "0x%X" % v


def expr(rng, depth):
    if depth <= 0 or rng.random() < 0.3:
        n = number(rng)
        return "(%s)" % expr(rng, depth - 1) if rng.random() < 0.1 else n
    op = rng.choice(["+", "-", "*", "/", "%", "#", "<<", ">>", "u", "u"])
    if op == "u":
        return "-" + expr(rng, depth - 1)
    left = expr(rng, depth - 1)
    if op in "*/%#" and rng.random() < 0.85:
        right = number(rng) if rng.random() < 0.6 else "(%s)" % expr(rng, depth - 1)
    else:
        right = expr(rng, depth - 1)
    return "%s %s %s" % (left, op, right)


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=3000)
    args = ap.parse_args()
    rng = random.Random(1031)
    rows = []
    for _ in range(args.count):
        text = expr(rng, rng.randrange(1, 6))
        if len(text) > 110:
            continue
        radix = rng.choice([8, 10, 16])
        v, err = evaluate(text, radix)
        rows.append((text, radix, v if v is not None else 0, err))
    with open(args.out, "w") as f:
        f.write("// Written by tests/host/ddb_expr_ref.py.\n")
        f.write('#include "ddb_expr_cases.h"\n')
        f.write("const struct ddb_expr_case ddb_expr_cases[] = {\n")
        for text, radix, v, err in rows:
            f.write("\t{%s, %d, (long)%dLL, %s},\n" % (c_string(text), radix, v,
                                                c_string(err) if err else "nullptr"))
        f.write("};\n")
        f.write("const int ddb_expr_ncases = %d;\n" % len(rows))


if __name__ == "__main__":
    main()
