#!/usr/bin/env python3
"""Writes an assembly file of raw instructions, one per form the
disassembler's tables cover: every one-byte and two-byte opcode with every
ModR/M byte (SIB bytes and displacements varied), immediates of every
length, the operand-size, address-size, segment, lock and repeat prefixes,
and every x87 escape with every ModR/M byte. Bytes are written as .byte
lines so the assembler adds nothing of its own.
    disasm_forms.py OUT.s"""

import sys

PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x0F}

# One-byte opcodes and what follows them, typed from the opcode table:
# "m" a ModR/M byte, then immediates by letter (b byte, w word, v operand
# size, p far pointer, a direct address).
ONE = {}
for base in range(0x00, 0x40, 8):
    ONE.update({base: "m", base + 1: "m", base + 2: "m", base + 3: "m", base + 4: "b",
                base + 5: "v"})
for op in (0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F):
    ONE[op] = ""
for op in range(0x40, 0x62):
    ONE[op] = ""
ONE.update({0x62: "M", 0x63: "m", 0x68: "v", 0x69: "mv", 0x6A: "b", 0x6B: "mb",
            0x6C: "", 0x6D: "", 0x6E: "", 0x6F: ""})
for op in range(0x70, 0x80):
    ONE[op] = "b"
ONE.update({0x80: "mb", 0x81: "mv", 0x83: "mb"})
for op in range(0x84, 0x8C):
    ONE[op] = "m"
ONE.update({0x8C: "m", 0x8D: "M", 0x8E: "m", 0x8F: "m"})
for op in range(0x90, 0xA0):
    ONE[op] = ""
ONE.update({0x9A: "p", 0xA0: "a", 0xA1: "a", 0xA2: "a", 0xA3: "a"})
for op in range(0xA4, 0xB0):
    ONE[op] = ""
ONE.update({0xA8: "b", 0xA9: "v"})
for op in range(0xB0, 0xB8):
    ONE[op] = "b"
for op in range(0xB8, 0xC0):
    ONE[op] = "v"
ONE.update({0xC0: "mb", 0xC1: "mb", 0xC2: "w", 0xC3: "", 0xC4: "M", 0xC5: "M", 0xC6: "mb",
            0xC7: "mv", 0xC8: "wb", 0xC9: "", 0xCA: "w", 0xCB: "", 0xCC: "", 0xCD: "b",
            0xCE: "", 0xCF: "", 0xD0: "m", 0xD1: "m", 0xD2: "m", 0xD3: "m", 0xD4: "b",
            0xD5: "b", 0xD7: ""})
for op in range(0xD8, 0xE0):
    ONE[op] = "m"
ONE.update({0xE0: "b", 0xE1: "b", 0xE2: "b", 0xE3: "b", 0xE4: "b", 0xE5: "b", 0xE6: "b",
            0xE7: "b", 0xE8: "v", 0xE9: "v", 0xEA: "p", 0xEB: "b", 0xEC: "", 0xED: "",
            0xEE: "", 0xEF: "", 0xF4: "", 0xF5: "", 0xF6: "m", 0xF7: "m", 0xF8: "", 0xF9: "",
            0xFA: "", 0xFB: "", 0xFC: "", 0xFD: "", 0xFE: "m", 0xFF: "m"})

# Two-byte opcodes (after 0x0F) of the present rows.
TWO = {0x00: "m", 0x01: "M", 0x02: "m", 0x03: "m", 0x06: "", 0x08: "", 0x09: "",
       0x20: "r", 0x21: "r", 0x22: "r", 0x23: "r", 0x30: "", 0x31: "", 0x32: "", 0x33: "",
       0xA0: "", 0xA1: "", 0xA2: "", 0xA3: "m", 0xA4: "mb", 0xA5: "m", 0xA8: "", 0xA9: "",
       0xAB: "m", 0xAC: "mb", 0xAD: "m", 0xAF: "m", 0xB0: "m", 0xB1: "m", 0xB2: "M",
       0xB3: "m", 0xB4: "M", 0xB5: "M", 0xB6: "m", 0xB7: "m", 0xBA: "mb", 0xBB: "m",
       0xBC: "m", 0xBD: "m", 0xBE: "m", 0xBF: "m", 0xC0: "m", 0xC1: "m", 0xC7: "M"}
for op in range(0x80, 0x90):
    TWO[op] = "v"
for op in range(0x90, 0xA0):
    TWO[op] = "m"
for op in range(0xC8, 0xD0):
    TWO[op] = ""

# ModR/M reg fields whose entries are empty, per opcode (those forms are
# left out of the object: the tables print an empty mnemonic there).
EMPTY_REG = {0xFE: range(2, 8), 0xFF: (7,), (0x0F, 0x00): (6, 7), (0x0F, 0x01): (5,),
             (0x0F, 0xBA): range(0, 4), (0x0F, 0xC7): (0, 2, 3, 4, 5, 6, 7)}


def modrm_tail(modrm, i, short):
    """The SIB and displacement bytes that follow a ModR/M byte."""
    mod, rm = modrm >> 6, modrm & 7
    out = []
    if mod == 3:
        return out
    if short:
        if mod == 0 and rm == 6:
            return [0x34, 0x12]
        return {0: [], 1: [(0x7F + i) & 0xFF], 2: [0x78, 0x56]}[mod]
    if rm == 4:
        sib = (i * 37 + 11) & 0xFF
        out.append(sib)
        if mod == 0 and sib & 7 == 5:
            out += [0x78, 0x56, 0x34, 0x12]
    if mod == 0 and rm == 5:
        out += [0x00, 0x10, 0x00, 0x00]
    elif mod == 1:
        out.append((0x80 + i * 13) & 0xFF)
    elif mod == 2:
        out += [0x10, 0x32, 0x54, 0x86]
    return out


def imm(kind, wordsize, short):
    if kind == "b":
        return [0x85]
    if kind == "w":
        return [0x34, 0x92]
    if kind == "v":
        return [0x34, 0x92] if wordsize else [0x78, 0x56, 0x34, 0x92]
    if kind == "a":
        return [0x00, 0x20] if short else [0x00, 0x20, 0x40, 0xC0]
    if kind == "p":
        return ([0x34, 0x12] if wordsize else [0x78, 0x56, 0x34, 0x12]) + [0x08, 0x00]
    return []


def forms(prefix, opcode, shape, key):
    """Instructions for one opcode under one prefix set."""
    wordsize, short = 0x66 in prefix, 0x67 in prefix
    imms = [c for c in shape if c in "bwvap"]
    if "m" not in shape and "M" not in shape and "r" not in shape:
        return [prefix + opcode + sum((imm(k, wordsize, short) for k in imms), [])]
    out = []
    for i, modrm in enumerate(range(256)):
        mod, reg = modrm >> 6, (modrm >> 3) & 7
        if reg in EMPTY_REG.get(key, ()):
            continue
        if shape.startswith("M") and mod == 3:
            continue   # memory-only operation
        if shape.startswith("r") and mod != 3:
            continue   # control and debug moves name registers
        if key in ((0x0F, 0x20), (0x0F, 0x22)) and reg in (1, 5, 6, 7):
            continue   # no such control registers
        if key in (0x8C, 0x8E) and reg > 5:
            continue   # no such segment registers
        if key == 0x8E and reg == 1:
            continue   # %cs cannot be loaded
        if key in (0xF6, 0xF7) and reg == 1:
            continue   # the duplicate test form
        if key == 0xFF and reg in (3, 5) and mod == 3:
            continue   # far forms need memory
        if key == 0xC6 and reg != 0 or key == 0xC7 and reg != 0 or key == 0x8F and reg != 0:
            continue
        tail = modrm_tail(modrm, i, short)
        extra = list(imms)
        if key in (0xF6, 0xF7) and reg == 0:
            extra = ["b"] if key == 0xF6 else ["v"]
        out.append(prefix + opcode + [modrm] + tail +
                   sum((imm(k, wordsize, short) for k in extra), []))
    return out


def main():
    lines = ["\t.text", "\t.code32"]
    insns = []
    for op, shape in sorted(ONE.items()):
        if op in PREFIXES or op == 0x9B:
            continue
        if op in (0xF6, 0xF7):
            shape = "m"
        for prefix in ([], [0x66], [0x67], [0x26], [0x64, 0x66]):
            if prefix and "m" not in shape and "M" not in shape and op not in range(0x40, 0x62):
                if prefix != [0x66] or op in (0x9A, 0xEA, 0xE8, 0xE9, 0x98, 0x99, 0xE3):
                    continue
            if op in range(0xD8, 0xE0) and 0x66 in prefix:
                continue
            if op in (0xE8, 0xE9, 0xEB) or op in range(0x70, 0x80) or op in range(0xE0, 0xE4):
                if prefix:
                    continue   # branches under 0x66 wrap at 16 bits: a separate row
            insns += forms(prefix, [op], shape, op)
    for op, shape in sorted(TWO.items()):
        for prefix in ([], [0x66], [0x67]):
            if prefix and ("r" in shape or "m" not in shape and "M" not in shape):
                continue
            if op in range(0x80, 0x90) and prefix:
                continue
            insns += forms(prefix, [0x0F, op], shape, (0x0F, op))
    # Lock on memory operations, repeats on the string operations.
    for op in (0x00, 0x01, 0x09, 0x29, 0x31, 0x87):
        insns.append([0xF0, op, 0x06])
    for op in (0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x6C, 0x6D, 0x6E,
               0x6F):
        insns.append([0xF3, op])
        insns.append([0xF2, op] if op in (0xA6, 0xA7, 0xAE, 0xAF) else [0xF3, 0x66, op])
    # The wait prefix-like opcode before an operation of its own.
    insns.append([0x9B])
    insns.append([0x90])
    for b in insns:
        lines.append("\t.byte " + ",".join("0x%02x" % x for x in b))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
