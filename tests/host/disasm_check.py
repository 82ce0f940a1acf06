#!/usr/bin/env python3
"""The debugger's disassembler against the host's objdump: every
instruction objdump finds in the kernel image's code sections, and in an
object assembled here with one instruction per form the tables cover, is
disassembled by a host build of db_disasm (disasm_dump) at the same address;
lengths and texts must agree after a normaliser that knows both syntaxes
(objdump's mnemonic aliases and optional suffixes, its implicit operands of
the string instructions, branch targets as addresses, number forms).

Instructions the tables leave out print "???", an empty mnemonic or
"<bad instruction>"; they are listed apart by opcode row, and each must be
one whose row or entry is left out (a separate list below), so a compiler
flag that brings in new instructions shows there."""

import argparse
import collections
import functools
import os
import re
import subprocess
import sys

# Our name -> objdump's for the condition-code aliases and sign extensions.
ALIASES = {
    "jz": "je", "jnz": "jne", "jnb": "jae", "jnbe": "ja", "jnl": "jge", "jnle": "jg",
    "setz": "sete", "setnz": "setne", "setnb": "setae", "setnbe": "seta",
    "setnl": "setge", "setnle": "setg", "cwde": "cwtl", "cdq": "cltd", "cbw": "cbtw",
    "cwd": "cwtd", "wait": "fwait", "repe": "repz", "repne": "repnz",
}
OBJDUMP_ALIASES = {"rep": "repz", "repe": "repz", "repne": "repnz", "jc": "jb", "jnae": "jb",
                   "jnc": "jae", "jna": "jbe", "jpe": "jp", "jpo": "jnp", "jnge": "jl",
                   "jng": "jle", "setc": "setb", "setnae": "setb", "setna": "setbe",
                   "sal": "shl", "fildll": "fildq", "fistpll": "fistpq", "ljmp": "ljmp",
                   "int3": "int3", "movsbl": "movsbl"}
SUFFIXES = ("b", "w", "l", "q", "s", "t")
# The x87 register forms whose subtract and divide names AT&T tools swap.
FLOAT_SWAP = {"fsub": "fsubr", "fsubr": "fsub", "fdiv": "fdivr", "fdivr": "fdiv",
              "fsubp": "fsubrp", "fsubrp": "fsubp", "fdivp": "fdivrp", "fdivrp": "fdivp"}
STRING_OPS = ("movs", "cmps", "stos", "lods", "scas", "ins", "outs", "xlat")

# Rows and entries the tables leave out (typed from the table description,
# not from the code): two-byte rows absent entirely, and empty entries.
MISSING_0F_ROWS = {0x1, 0x4, 0x5, 0x6, 0x7, 0xD, 0xE, 0xF}
EMPTY_0F = {0x04, 0x05, 0x07, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x25} | \
    set(range(0x27, 0x30)) | set(range(0x34, 0x40)) | {0xA6, 0xA7, 0xAE, 0xB8, 0xB9} | \
    set(range(0xC2, 0xC7))
EMPTY_GROUPS = {(0x0F00, 6), (0x0F00, 7), (0x0F01, 5), (0x0FBA, 0), (0x0FBA, 1), (0x0FBA, 2),
                (0x0FBA, 3), (0x0FC7, 0)} | {(0x0FC7, r) for r in range(2, 8)} | \
    {(0xFE, r) for r in range(2, 8)} | {(0xFF, 7)}
PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}


def opcode_row(data):
    """Opcode bytes after the prefixes, and the ModR/M reg field."""
    i = 0
    while i < len(data) and data[i] in PREFIXES:
        i += 1
    rest = data[i:]
    if not rest:
        return None, None, None
    if rest[0] == 0x0F and len(rest) > 1:
        reg = (rest[2] >> 3) & 7 if len(rest) > 2 else None
        return 0x0F00 | rest[1], rest[1], reg
    reg = (rest[1] >> 3) & 7 if len(rest) > 1 else None
    return rest[0], None, reg


def left_out_kind(data):
    """What the tables must print for these bytes when they leave them out."""
    op, second, reg = opcode_row(data)
    if op is None:
        return None
    if second is not None:
        if second >> 4 in MISSING_0F_ROWS:
            return "???"
        if second in EMPTY_0F or (op, reg) in EMPTY_GROUPS:
            return "empty"
        return None
    if (op, reg) in EMPTY_GROUPS or op in (0x0F, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67):
        return "empty"
    if 0xD8 <= op <= 0xDF:
        return "float"
    return None


# The normaliser's patterns, compiled once (it runs some eight million
# substitutions over the kernel).
BRANCH_TARGET = re.compile(r"^([0-9a-f]+)<[^>]*>$")
SYMBOL = re.compile(r"<[^>]*>")
DS_STRING = re.compile(r"%ds:(\((%esi|%si|%ebx|%bx)\))")
IMMEDIATE = re.compile(r"\$(-?(0x[0-9a-f]+|\d+))")
NUMBER = re.compile(r"(^|[,:*])(-?0x[0-9a-f]+|-?\d+)(?=\(|,|$)")
ZERO_DISP = re.compile(r"(^|[,:*])0x0\(")
ADDRESS_ONLY = re.compile(r"^\*?0x([0-9a-f]+)$")
EIZ_INDEX = re.compile(r",%eiz,\d+\)")
DISP16 = re.compile(r"(^|[,:*])0x([0-9a-f]+)\(")
IMM16 = re.compile(r"\$0x([0-9a-f]+)")
X87_ONLY = re.compile(r"\((8087|287) only\)")
FAR_SELECTOR = re.compile(r",(0x[0-9a-f]+)$")


def norm_number(tok):
    neg = tok.startswith("-")
    t = tok[1:] if neg else tok
    v = int(t, 16) if t.startswith("0x") else int(t)
    if neg:
        v = -v
    return "0x%x" % (v & 0xFFFFFFFF)


def norm_operands(ops, mnem):
    ops = ops.replace(" ", "")
    # Branch targets: "c0101234 <sym+0x10>" -> the address.
    ops = BRANCH_TARGET.sub(r"0x\1", ops)
    ops = SYMBOL.sub("", ops)
    ops = DS_STRING.sub(r"\1", ops)
    ops = ops.replace("(%dx)", "%dx")
    # Numbers: immediates, displacements and addresses, modulo 2^32.
    ops = IMMEDIATE.sub(lambda m: "$" + norm_number(m.group(1)), ops)
    ops = NUMBER.sub(lambda m: m.group(1) + norm_number(m.group(2)), ops)
    ops = ZERO_DISP.sub(r"\1(", ops)
    ops = ADDRESS_ONLY.sub(lambda m: ("*" if ops.startswith("*") else "") +
                 "0x" + m.group(1), ops)
    if mnem.rstrip("bwl") in STRING_OPS or mnem in STRING_OPS:
        parts = [p for p in split_operands(ops) if p not in ("%al", "%ax", "%eax")]
        ops = ",".join(parts)
    return ops


def split_operands(ops):
    out, depth, cur = [], 0, ""
    for ch in ops:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    if cur:
        out.append(cur)
    return out


def split_text(text):
    """Prefix words, mnemonic and operands of one line."""
    words = text.replace("\t", " ").split()
    prefixes = []
    while words and words[0] in ("lock", "repe", "repne", "rep", "repz", "repnz",
                                 "data16", "addr16", "ds", "cs", "es", "ss", "fs", "gs"):
        w = words.pop(0)
        if w in ("data16", "addr16", "ds", "cs", "es", "ss", "fs", "gs"):
            continue
        prefixes.append(OBJDUMP_ALIASES.get(w, ALIASES.get(w, w)))
    mnem = words[0] if words else ""
    ops = "".join(words[1:])
    return prefixes, mnem, ops


def same_mnemonic(ours, theirs, data):
    ours = ALIASES.get(ours, ours)
    theirs = OBJDUMP_ALIASES.get(theirs, theirs)
    op, _, _ = opcode_row(data)
    if op in (0xDC, 0xDE) and data[-1] >= 0xE0:
        ours = FLOAT_SWAP.get(ours, ours)
    cands = {ours}
    for base in (ours,):
        if base[-1:] in SUFFIXES:
            cands.add(base[:-1])
        if base[:-1] in ALIASES:
            cands.add(ALIASES[base[:-1]])
    stripped = {ALIASES.get(c, c) for c in cands}
    cands |= stripped
    return theirs in cands or (theirs[-1:] in SUFFIXES and theirs[:-1] in cands) or \
        (theirs[-2:] in ("ll",) and theirs[:-2] + "q" in cands)


SHIFTS = ("rol", "ror", "rcl", "rcr", "shl", "shr", "sar", "sal")
MULDIV = ("mul", "imul", "div", "idiv")
LONG_TO_WORD = {"%e" + r: "%" + r for r in ("ax", "cx", "dx", "bx", "sp", "bp", "si", "di")}


def syntax_rules(data, om, tm, no, nt):
    """Spellings of one operation that differ only in syntax."""
    op, _, _ = opcode_row(data)
    base = om[:-1] if om[-1:] in ("b", "w", "l") else om
    nt = EIZ_INDEX.sub(")", nt).replace("(,%eiz,1)", "")
    nt = nt.replace("%db", "%dr")
    # Shifts by one: objdump leaves the count out.
    if op in (0xD0, 0xD1) and base in SHIFTS and len(split_operands(nt)) == 1:
        nt = "$0x1," + nt
    # One-operand multiply and divide: the accumulator is implied there.
    if op in (0xF6, 0xF7) and base in MULDIV and len(split_operands(nt)) == 1:
        no = ",".join(split_operands(no)[:1])
    # Segment moves to or from a register: the word register of the
    # table is the low half of objdump's long one.
    if op in (0x8C, 0x8E, 0x0F00, 0x0F01):
        nt = ",".join(LONG_TO_WORD.get(t, t) for t in split_operands(nt))
    # bound is written in the other order by AT&T tools.
    if base == "bound":
        nt = ",".join(reversed(split_operands(nt)))
    # 16-bit addressing: displacements are 16-bit numbers.
    if 0x67 in data[:4]:
        fix16 = lambda m: m.group(1) + "0x%x" % (int(m.group(2), 16) & 0xFFFF) + "("
        no = DISP16.sub(fix16, no)
        nt = DISP16.sub(fix16, nt)
    # String compares: AT&T tools name the destination first.
    if base.startswith("cmps"):
        no = ",".join(sorted(split_operands(no)))
        nt = ",".join(sorted(split_operands(nt)))
    # Compares with the stack top: the second operand is implied there.
    if op == 0xD8 and om in ("fcom", "fcomp") and nt.count(",") == 0:
        no = no.replace(",%st", "")
    # Word immediates under the operand-size prefix: 16 bits.
    if 0x66 in data[:4]:
        fix = lambda m: "$0x%x" % (int(m.group(1), 16) & 0xFFFF)
        no = IMM16.sub(fix, no)
        nt = IMM16.sub(fix, nt)
    return no, nt


def compare(ours, theirs, data):
    """None when the two texts say the same, else a reason."""
    op, _, _ = opcode_row(data)
    if theirs == "int3" and ours.replace("\t", " ").split() == ["int", "$3"]:
        return None
    # The operand-size prefix on nop: objdump names the exchange it is.
    if op == 0x90 and theirs.replace(" ", "") == "xchg%ax,%ax" and ours.startswith("nop"):
        return None
    if op == 0x90 and theirs == "pause" and ours.startswith("repe nop"):
        return None
    # F3 0F BC/BD: a processor without the bit-count extensions runs them
    # as bsf/bsr under a repeat prefix; objdump names them tzcnt/lzcnt.
    newer = {0x0FBC: ("tzcnt", "bsf"), 0x0FBD: ("lzcnt", "bsr")}.get(op)
    if newer and theirs.startswith(newer[0]) and ours.startswith("repe " + newer[1]):
        ours, theirs = ours[len("repe "):], newer[1] + theirs[len(newer[0]):]
    theirs = X87_ONLY.sub("", theirs).replace("fnsetpm", "fsetpm")
    op_pref, om, oo = split_text(ours)
    th_pref, tm, to = split_text(theirs)
    if tm == "int3" and om == "int" and oo == "$3":
        return None
    if [ALIASES.get(p, p) for p in op_pref] != th_pref:
        return "prefixes %r / %r" % (op_pref, th_pref)
    if not same_mnemonic(om, tm, data):
        return "mnemonic %s / %s" % (om, tm)
    no, nt = norm_operands(oo, om), norm_operands(to, tm)
    no, nt = syntax_rules(data, om, tm, no, nt)
    if om in ("lcall", "ljmp") and op in (0x9A, 0xEA):
        no = FAR_SELECTOR.sub(r",$\1", no)
    if no != nt:
        return "operands %s / %s" % (no, nt)
    return None


OBJDUMP_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")


def objdump_lines(path, section):
    out = subprocess.run(["objdump", "-d", "-w", "-j", section, path], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        m = OBJDUMP_LINE.match(line)
        if m:
            yield int(m.group(1), 16), bytes.fromhex(m.group(2).replace(" ", "")), m.group(3).strip()


def code_sections(path):
    out = subprocess.run(["objdump", "-h", path], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    secs = []
    for i, line in enumerate(out):
        f = line.split()
        if len(f) >= 7 and f[0].isdigit() and i + 1 < len(out) and "CODE" in out[i + 1]:
            secs.append((f[1], int(f[3], 16)))
    return secs


def check_image(path, dump, runner, work, tag):
    results = {"compared": 0, "mismatch": [], "left_out": collections.Counter(),
               "wrong_left_out": []}
    for name, vma in code_sections(path):
        binf = os.path.join(work, "%s%s.bin" % (tag, name.replace(".", "_")))
        subprocess.run(["objcopy", "-O", "binary", "--only-section=" + name, path, binf],
                       check=True)
        insns = list(objdump_lines(path, name))
        if not insns:
            continue
        addrs = "".join("%x\n" % a for a, _, _ in insns)
        got = subprocess.run(runner + [dump, binf, "%x" % vma], input=addrs,
                             capture_output=True, text=True, check=True).stdout.splitlines()
        if len(got) != len(insns):
            raise SystemExit("disasm_dump gave %d lines for %d instructions" % (len(got), len(insns)))
        for (addr, data, theirs), line in zip(insns, got):
            f = line.split(" ", 2)
            length, ours = int(f[1]), f[2] if len(f) > 2 else ""
            check_one(results, addr, data, theirs, length, ours)
    return results


PREFIX_WORDS = re.compile(r"^((lock|repe|repne) )*")


# The kernel's 1.6 million instructions hold about 380,000 distinct ones
# (the same bytes, texts and length give the same verdict wherever they
# are): each is judged once, the address added to what it reports.
@functools.lru_cache(maxsize=None)
def verdict(data, theirs, length, ours):
    """None (not compared), ("left", key, wrong), or ("compared", row, reason)."""
    if theirs.startswith("(bad)") or theirs == "" or theirs.startswith("."):
        return None
    kind = left_out_kind(data)
    marker = None
    bare = PREFIX_WORDS.sub("", ours)
    if bare.startswith("???"):
        marker = "???"
    elif "<bad instruction>" in bare:
        marker = "float"
    elif bare.startswith("\t") or bare == "":
        marker = "empty"
    op, second, _ = opcode_row(data)
    row = "0f %02x" % second if second is not None else "%02x" % (op if op is not None else 0)
    if marker is not None:
        return "left", (marker, row, theirs.split()[0]), kind != marker
    if length != len(data):
        return "compared", row, "length %d / %d" % (length, len(data))
    return "compared", row, compare(ours, theirs, data)


def check_one(results, addr, data, theirs, length, ours):
    v = verdict(data, theirs, length, ours)
    if v is None:
        return
    if v[0] == "left":
        results["left_out"][v[1]] += 1
        if v[2]:
            results["wrong_left_out"].append("%x: %s printed %r (%s)" % (addr, data.hex(), ours, theirs))
        return
    results["compared"] += 1
    if v[2] is not None:
        results["mismatch"].append((v[1], "%x: %s  ours %r  objdump %r: %s" %
                                    (addr, data.hex(), ours, theirs, v[2])))


def report(tag, results):
    print("%s: %d instructions compared, %d mismatches, %d left out" %
          (tag, results["compared"], len(results["mismatch"]), sum(results["left_out"].values())))
    for (marker, row, name), n in sorted(results["left_out"].items()):
        print("  left out (%s) row %s: %s x%d" % (marker, row, name, n))
    by_row = collections.defaultdict(list)
    for row, text in results["mismatch"]:
        by_row[row].append(text)
    for row in sorted(by_row):
        print("  MISMATCH row %s (%d):" % (row, len(by_row[row])))
        for text in by_row[row][:4]:
            print("    " + text)
    for text in results["wrong_left_out"][:20]:
        print("  WRONG MARK " + text)
    return not results["mismatch"] and not results["wrong_left_out"]


# Exact lines for the table's edge rows (base 0xc0100000, one instruction
# each at the start of its own 16-byte slot).
EDGE_ROWS = [
    ("55", "pushl\t%ebp", 1),
    ("6650", "pushw\t%ax", 2),
    ("e810000000", "call\t0xc0100035", 5),
    ("8b442404", "movl\t0x4(%esp),%eax", 4),
    ("0f40", "???\t", 2),
    ("0f0b", "\t", 2),
    ("d40a", "aam\t", 2),
    ("d410", "aam\t$0x10", 2),
    ("dee9", "fsubp\t%st,%st(1)", 2),
    ("d8c1", "fadd\t%st(1),%st", 2),
    ("83c0ff", "addl\t$-0x1,%eax", 3),
    ("66b83412", "movw\t$0x1234,%ax", 4),
    ("f3a5", "repe movsl\t(%esi),%es:(%edi)", 2),
    ("2e8b0d00100000", "movl\t%cs:0x1000,%ecx", 7),
    ("678b4604", "movl\t0x4(%bp),%eax", 4),
    ("8b04b5fcffffff", "movl\t-0x4(,%esi,4),%eax", 7),
    ("dfe0", "fnstsw\t%ax", 2),
    ("d9c9", "fxch\t%st(1)", 2),
    ("ddd0", "fst\t%st(0)", 2),
    ("dbe8", "<bad instruction>", 2),
    ("fe10", "\t", 2),
    ("8cf0", "mov\t%?6,%ax", 2),
]


def check_edges(dump, runner, work):
    data = b"".join(bytes.fromhex(h).ljust(16, b"\x90") for h, _, _ in EDGE_ROWS)
    binf = os.path.join(work, "edges.bin")
    with open(binf, "wb") as f:
        f.write(data)
    addrs = "".join("%x\n" % (0xc0100000 + 16 * i) for i in range(len(EDGE_ROWS)))
    got = subprocess.run(runner + [dump, binf, "c0100000"], input=addrs, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    ok = True
    for (h, want, length), line in zip(EDGE_ROWS, got):
        f = line.split(" ", 2)
        text = f[2] if len(f) > 2 else ""
        if text != want or int(f[1]) != length:
            print("  EDGE %s: %r (%s bytes), want %r (%d)" % (h, text, f[1], want, length))
            ok = False
    print("edges: %d rows, %s" % (len(EDGE_ROWS), "all exact" if ok else "FAILED"))
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--forms", help="assembly source of the forms object (default: generated)")
    ap.add_argument("runner", nargs="*")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    ok = check_edges(args.dump, args.runner, args.work)
    ok &= report("kernel", check_image(args.kernel, args.dump, args.runner, args.work, "k"))
    forms = os.path.join(os.path.dirname(os.path.abspath(__file__)), "disasm_forms.py")
    if os.path.exists(forms):
        src = os.path.join(args.work, "forms.s")
        obj = os.path.join(args.work, "forms.o")
        subprocess.run([sys.executable, forms, src], check=True)
        subprocess.run(["as", "--32", "-o", obj, src], check=True)
        ok &= report("forms", check_image(obj, args.dump, args.runner, args.work, "f"))
    print("disasm_check: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
