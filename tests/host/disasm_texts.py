#!/usr/bin/env python3
"""Exact lines of the debugger's disassembler for forms where the objdump
comparison (disasm_check.py) cannot tell right from wrong: signed against
unsigned immediates, operands left out or implied, 16-bit wrap of branch
targets, far pointers, segment overrides on string and direct operands,
size-dependent names, x87 suffixes and register forms, and the rows and
entries the tables leave out. Expected texts are written from the
instruction tables' description, one case a row; numbers come out as the
host build prints them (radix 16, "-" for negative signed values).
    disasm_texts.py DISASM_DUMP [-- EMULATOR...]"""

import os
import subprocess
import sys
import tempfile

BASE = 0xC0100000

# bytes, expected length, expected text (tabs as \t; for branches a
# function of the case's address)
CASES = [
    # size suffixes and the operand-size prefix
    ("55", 1, "pushl\t%ebp"),
    ("6650", 2, "pushw\t%ax"),
    ("8b442404", 4, "movl\t0x4(%esp),%eax"),
    ("8c00", 2, "mov\t%es,(%eax)"),
    ("8f00", 2, "popl\t(%eax)"),
    # signed (code 20) and unsigned (code 19) accumulator immediates
    ("05ffffffff", 5, "addl\t$-0x1,%eax"),
    ("0dffffffff", 5, "orl\t$0xffffffff,%eax"),
    ("25ffffffff", 5, "andl\t$0xffffffff,%eax"),
    ("2dffffffff", 5, "subl\t$-0x1,%eax"),
    ("35ffffffff", 5, "xorl\t$0xffffffff,%eax"),
    ("3dffffffff", 5, "cmpl\t$-0x1,%eax"),
    ("6605ffff", 4, "addw\t$-0x1,%ax"),
    # byte immediates sign-extended, cut to 16 bits under 0x66
    ("6aff", 2, "pushl\t$-0x1"),
    ("666aff", 3, "pushw\t$0xffff"),
    ("83c0ff", 3, "addl\t$-0x1,%eax"),
    ("80c0ff", 3, "addb\t$0xff,%al"),
    # aam/aad leave out the usual base 10
    ("d40a", 2, "aam\t"),
    ("d410", 2, "aam\t$0x10"),
    ("d50a", 2, "aad\t"),
    # branches: next instruction plus displacement, 16-bit wrap under 0x66
    ("e810000000", 5, lambda at: "call\t%#x" % (at + 0x15)),
    ("ebfe", 2, lambda at: "jmp\t%#x" % at),
    ("66eb00", 3, lambda at: "jmp\t%#x" % ((at + 3) & 0xFFFF)),
    ("0f84fcffffff", 6, lambda at: "jz\t%#x" % (at + 2)),
    ("e3fe", 2, lambda at: "jecxz\t%#x" % at),
    ("66e3fe", 3, lambda at: "jcxz\t%#x" % ((at + 1) & 0xFFFF)),
    # operand-size branches under 0x66: a 2-byte displacement, the target
    # wrapped to 16 bits as the processor does (objdump: jmpw/callw 0x124)
    ("66e90000", 4, lambda at: "jmp\t%#x" % ((at + 4) & 0xFFFF)),
    ("66e8fcff", 4, lambda at: "call\t%#x" % (at & 0xFFFF)),
    # the address-size prefix does not shorten a branch displacement
    ("67e900000000", 6, lambda at: "jmp\t%#x" % (at + 6)),
    # far pointers: selector then offset
    ("9a7856341200ff", 7, "lcall\t$0xff00,0x12345678"),
    ("ea7856341200ff", 7, "ljmp\t$0xff00,0x12345678"),
    # segment overrides: memory, direct address, string source, xlat;
    # the string destination is always %es
    ("2e8a00", 3, "movb\t%cs:(%eax),%al"),
    ("64a110000000", 6, "movl\t%fs:0x10,%eax"),
    ("a110000000", 5, "movl\t0x10,%eax"),
    # a direct address is 2 bytes under 0x67
    ("67a11000", 4, "movl\t0x10,%eax"),
    ("6467a31000", 5, "movl\t%eax,%fs:0x10"),
    ("26d7", 2, "xlatb\t%es:(%ebx)"),
    ("d7", 1, "xlatb\t(%ebx)"),
    ("64ac", 2, "lodsb\t%fs:(%esi)"),
    ("67ac", 2, "lodsb\t(%si)"),
    ("aa", 1, "stosb\t%es:(%edi)"),
    ("2eaa", 2, "stosb\t%es:(%edi)"),
    ("f3a4", 2, "repe movsb\t(%esi),%es:(%edi)"),
    ("f2ae", 2, "repne scasb\t%es:(%edi)"),
    ("f0ff00", 3, "lock incl\t(%eax)"),
    ("6c", 1, "insb\t%dx,%es:(%edi)"),
    ("6f", 1, "outsl\t(%esi),%dx"),
    # 32-bit addressing: SIB with and without index, direct address
    ("8b0488", 3, "movl\t(%eax,%ecx,4),%eax"),
    ("8b0424", 3, "movl\t(%esp),%eax"),
    ("8b0c8d10000000", 7, "movl\t0x10(,%ecx,4),%ecx"),
    ("8b0d10000000", 6, "movl\t0x10,%ecx"),
    ("8b45fc", 3, "movl\t-0x4(%ebp),%eax"),
    # a zero displacement prints alone, and is left out beside a base or index
    ("8b0500000000", 6, "movl\t0,%eax"),
    ("8b048500000000", 7, "movl\t(,%eax,4),%eax"),
    ("8b4000", 3, "movl\t(%eax),%eax"),
    # 16-bit addressing
    ("678b00", 3, "movl\t(%bx,%si),%eax"),
    ("678b4601", 4, "movl\t0x1(%bp),%eax"),
    ("678b06ffff", 5, "movl\t0xffff,%eax"),
    ("678b40ff", 4, "movl\t0xffff(%bx,%si),%eax"),
    # size-dependent names
    ("98", 1, "cwde\t"),
    ("6698", 2, "cbw\t"),
    ("99", 1, "cdq\t"),
    ("6699", 2, "cwd\t"),
    # groups: names by reg, group 3 keeps the opcode's size, 4 and 5 their own
    ("f600ff", 3, "testb\t$0xff,(%eax)"),
    ("f7d8", 2, "negl\t%eax"),
    ("f7e1", 2, "mull\t%ecx,%eax"),
    ("f6e1", 2, "mulb\t%cl,%al"),
    ("fe00", 2, "incb\t(%eax)"),
    ("ff10", 2, "calll\t*(%eax)"),
    ("ff30", 2, "pushl\t(%eax)"),
    # the empty records of groups 4 and 5 read the ModR/M byte, print nothing
    ("fe08", 2, "decb\t(%eax)"),
    ("fe18", 2, "\t"),
    ("fe20", 2, "\t"),
    ("fe28", 2, "\t"),
    ("fe30", 2, "\t"),
    ("fe38", 2, "\t"),
    ("ff38", 2, "\t"),
    ("d1e0", 2, "shll\t$1,%eax"),
    ("d3f8", 2, "sarl\t%cl,%eax"),
    ("c1e804", 3, "shrl\t$0x4,%eax"),
    ("cc", 1, "int\t$3"),
    ("cd80", 2, "int\t$0x80"),
    ("c8100001", 4, "enter\t$0x10,$0x1"),
    ("c20800", 3, "ret\t$0x8"),
    # two-byte rows
    ("0f40", 2, "???\t"),
    ("0fff", 2, "???\t"),
    ("0f0b", 2, "\t"),
    ("0fc8", 2, "bswapl\t%eax"),
    ("0fcf", 2, "bswapl\t%edi"),
    ("0f20c0", 3, "movl\t%cr0,%eax"),
    ("0f23f8", 3, "movl\t%eax,%dr7"),
    ("0fbae705", 4, "btl\t$0x5,%edi"),
    ("0fb6c1", 3, "movzbl\t%cl,%eax"),
    ("0fbfc1", 3, "movswl\t%cx,%eax"),
    ("0fa4c804", 4, "shldl\t$0x4,%ecx,%eax"),
    ("0fadc8", 3, "shrdl\t%cl,%ecx,%eax"),
    ("0fa0", 2, "push\t%fs"),
    ("0fa9", 2, "pop\t%gs"),
    ("0f95c0", 3, "setnz\t%al"),
    ("0fc708", 3, "cmpxchg8b\t(%eax)"),
    ("0f31", 2, "rdtsc\t"),
    ("0faa", 2, "rsm\t"),
    # x87: memory forms with their suffixes, register forms A, B, C, N, NA
    ("d900", 2, "flds\t(%eax)"),
    ("dd00", 2, "fldl\t(%eax)"),
    ("db28", 2, "fldt\t(%eax)"),
    ("df28", 2, "fildq\t(%eax)"),
    ("da00", 2, "fiaddl\t(%eax)"),
    ("de00", 2, "fiadds\t(%eax)"),
    ("df20", 2, "fbld\t(%eax)"),
    ("d9c9", 2, "fxch\t%st(1)"),
    ("d9e8", 2, "fld1"),
    ("d9d0", 2, "fnop"),
    ("d9d1", 2, "<bad instruction>"),
    ("d9d8", 2, "<bad instruction>"),
    ("dae9", 2, "fucompp"),
    ("dbe3", 2, "fninit"),
    ("dbe8", 2, "<bad instruction>"),
    ("dcc1", 2, "fadd\t%st,%st(1)"),
    ("dce1", 2, "fsubr\t%st,%st(1)"),
    ("dcd1", 2, "<bad instruction>"),
    ("ddc1", 2, "ffree\t%st(1)"),
    ("dde1", 2, "fucom\t%st(1)"),
    ("ddd9", 2, "fstp\t%st(1)"),
    ("dd08", 2, "<bad instruction>"),
    ("dee9", 2, "fsubp\t%st,%st(1)"),
    ("ded9", 2, "fcompp"),
    ("d8c1", 2, "fadd\t%st(1),%st"),
    ("dfe0", 2, "fnstsw\t%ax"),
    ("dfe1", 2, "<bad instruction>"),
    # bytes the table names by value
    ("d6", 1, ".byte\t0xd6\t"),
    ("f1", 1, ".byte\t0xf1\t"),
]


def main():
    argv = sys.argv[1:]
    runner = []
    if "--" in argv:
        runner = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    dump = argv[0]
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        # Each case at its own 32-byte slot of one image, zeros after it.
        image = bytearray()
        for hexbytes, _, _ in CASES:
            b = bytes.fromhex(hexbytes)
            image += b + bytes(32 - len(b))
        path = os.path.join(work, "cases.bin")
        with open(path, "wb") as f:
            f.write(image)
        addrs = "".join("%x\n" % (BASE + 32 * i) for i in range(len(CASES)))
        out = subprocess.run(runner + [dump, path, "%x" % BASE], input=addrs,
                             stdout=subprocess.PIPE, check=True,
                             universal_newlines=True).stdout.split("\n")
    for i, (hexbytes, length, text) in enumerate(CASES):
        at, n, got = out[i].split(" ", 2)
        if callable(text):
            text = text(int(at, 16))
        if int(n) != length or got != text:
            print("%s: got %r (%s bytes), want %r (%d bytes)" % (hexbytes, got, n, text, length))
            bad += 1
    print("disasm_texts: %s" % ("passed" if bad == 0 else "FAILED"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
