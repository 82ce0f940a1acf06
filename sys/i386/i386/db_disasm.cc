// The debugger's instruction display: one line of AT&T-syntax assembly per
// instruction, read through the debugger's guarded reads. The tables cover
// the 80386/80486 integer set with the Pentium additions and the x87; rows
// and entries left out print "???", an empty mnemonic or
// "<bad instruction>".

#include "ddb/ddb.h"

namespace {

// Operand-size codes.
enum : short { BYTE, WORD, LONG, QUAD, SNGL, DBLR, EXTR, SDEP, NONE };

// Operand codes.
enum : int {
	E = 1, Eind, Ew, Eb, R, Rw, Ri, S, Si, A, BX, CL, DX, SI, DI, CR, DR, TR,
	I, Is, Ib, Ibs, Iw, O = 25, Db, Dl, o1, o3, OS, STI, ST, X, XA, El, Ril, Iba
};

constexpr int op1(int a) { return a; }
constexpr int op2(int a, int b) { return a | (b << 8); }
constexpr int op3(int a, int b, int c) { return a | (b << 8) | (c << 16); }

enum extra_kind : short { X_NONE, X_NAMES, X_GRP3, X_GRP45, X_SDEP, X_ESC };

struct inst {
	const char *i_name;
	short i_size;
	int i_mode;
	short i_kind;
	const void *i_extra;
};

struct finst {
	const char *f_name;
	short f_size;
	int f_rrmode;
	const void *f_rrname;   // a mnemonic, or for X and XA a table of 8
};

const char *const db_Grp1[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
const char *const db_Grp2[] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};
const char *const db_Grp6[] = {"sldt", "str", "lldt", "ltr", "verr", "verw", "", ""};
const char *const db_Grp7[] = {"sgdt", "sidt", "lgdt", "lidt", "smsw", "", "lmsw", "invlpg"};
const char *const db_Grp8[] = {"", "", "", "", "bt", "bts", "btr", "btc"};
const char *const db_Grp9[] = {"", "cmpxchg8b", "", "", "", "", "", ""};

const inst db_Grp3[] = {
    {"test", NONE, op2(I, E), X_NONE, nullptr}, {"test", NONE, op2(I, E), X_NONE, nullptr},
    {"not", NONE, op1(E), X_NONE, nullptr},     {"neg", NONE, op1(E), X_NONE, nullptr},
    {"mul", NONE, op2(E, A), X_NONE, nullptr},  {"imul", NONE, op2(E, A), X_NONE, nullptr},
    {"div", NONE, op2(E, A), X_NONE, nullptr},  {"idiv", NONE, op2(E, A), X_NONE, nullptr},
};
static_assert(sizeof(db_Grp3) / sizeof(db_Grp3[0]) == 8);
const inst db_Grp4[] = {
    {"inc", BYTE, op1(E), X_NONE, nullptr}, {"dec", BYTE, op1(E), X_NONE, nullptr},
    {"", NONE, 0, X_NONE, nullptr},         {"", NONE, 0, X_NONE, nullptr},
    {"", NONE, 0, X_NONE, nullptr},         {"", NONE, 0, X_NONE, nullptr},
    {"", NONE, 0, X_NONE, nullptr},         {"", NONE, 0, X_NONE, nullptr},
};
static_assert(sizeof(db_Grp4) / sizeof(db_Grp4[0]) == 8);
const inst db_Grp5[] = {
    {"inc", LONG, op1(E), X_NONE, nullptr},     {"dec", LONG, op1(E), X_NONE, nullptr},
    {"call", LONG, op1(Eind), X_NONE, nullptr}, {"lcall", LONG, op1(Eind), X_NONE, nullptr},
    {"jmp", LONG, op1(Eind), X_NONE, nullptr},  {"ljmp", LONG, op1(Eind), X_NONE, nullptr},
    {"push", LONG, op1(E), X_NONE, nullptr},    {"", NONE, 0, X_NONE, nullptr},
};
static_assert(sizeof(db_Grp5) / sizeof(db_Grp5[0]) == 8);

#define N(name, size, mode) {name, size, mode, X_NONE, nullptr}
#define G(names, size, mode) {"", size, mode, X_NAMES, names}
#define EMPTY {"", NONE, 0, X_NONE, nullptr}
#define FLT {"", NONE, 0, X_ESC, nullptr}

const inst db_bad_inst = {"???", NONE, 0, X_NONE, nullptr};

const inst db_inst_0f0x[] = {
    G(db_Grp6, NONE, op1(Ew)), G(db_Grp7, NONE, op1(Ew)), N("lar", LONG, op2(E, R)),
    N("lsl", LONG, op2(E, R)), EMPTY, EMPTY, N("clts", NONE, 0), EMPTY,
    N("invd", NONE, 0), N("wbinvd", NONE, 0), EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
};
static_assert(sizeof(db_inst_0f0x) / sizeof(db_inst_0f0x[0]) == 16);
const inst db_inst_0f2x[] = {
    N("mov", LONG, op2(CR, El)), N("mov", LONG, op2(DR, El)), N("mov", LONG, op2(El, CR)),
    N("mov", LONG, op2(El, DR)), N("mov", LONG, op2(TR, El)), EMPTY,
    N("mov", LONG, op2(El, TR)), EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
};
static_assert(sizeof(db_inst_0f2x) / sizeof(db_inst_0f2x[0]) == 16);
const inst db_inst_0f3x[] = {
    N("wrmsr", NONE, 0), N("rdtsc", NONE, 0), N("rdmsr", NONE, 0), N("rdpmc", NONE, 0),
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
};
static_assert(sizeof(db_inst_0f3x) / sizeof(db_inst_0f3x[0]) == 16);
const inst db_inst_0f8x[] = {
    N("jo", NONE, op1(Dl)),  N("jno", NONE, op1(Dl)), N("jb", NONE, op1(Dl)),
    N("jnb", NONE, op1(Dl)), N("jz", NONE, op1(Dl)),  N("jnz", NONE, op1(Dl)),
    N("jbe", NONE, op1(Dl)), N("jnbe", NONE, op1(Dl)), N("js", NONE, op1(Dl)),
    N("jns", NONE, op1(Dl)), N("jp", NONE, op1(Dl)),  N("jnp", NONE, op1(Dl)),
    N("jl", NONE, op1(Dl)),  N("jnl", NONE, op1(Dl)), N("jle", NONE, op1(Dl)),
    N("jnle", NONE, op1(Dl)),
};
static_assert(sizeof(db_inst_0f8x) / sizeof(db_inst_0f8x[0]) == 16);
const inst db_inst_0f9x[] = {
    N("seto", NONE, op1(Eb)),  N("setno", NONE, op1(Eb)), N("setb", NONE, op1(Eb)),
    N("setnb", NONE, op1(Eb)), N("setz", NONE, op1(Eb)),  N("setnz", NONE, op1(Eb)),
    N("setbe", NONE, op1(Eb)), N("setnbe", NONE, op1(Eb)), N("sets", NONE, op1(Eb)),
    N("setns", NONE, op1(Eb)), N("setp", NONE, op1(Eb)),  N("setnp", NONE, op1(Eb)),
    N("setl", NONE, op1(Eb)),  N("setnl", NONE, op1(Eb)), N("setle", NONE, op1(Eb)),
    N("setnle", NONE, op1(Eb)),
};
static_assert(sizeof(db_inst_0f9x) / sizeof(db_inst_0f9x[0]) == 16);
const inst db_inst_0fax[] = {
    N("push", NONE, op1(Si)), N("pop", NONE, op1(Si)), N("cpuid", NONE, 0),
    N("bt", LONG, op2(R, E)), N("shld", LONG, op3(Ib, R, E)), N("shld", LONG, op3(CL, R, E)),
    EMPTY, EMPTY, N("push", NONE, op1(Si)), N("pop", NONE, op1(Si)), N("rsm", NONE, 0),
    N("bts", LONG, op2(R, E)), N("shrd", LONG, op3(Ib, R, E)), N("shrd", LONG, op3(CL, R, E)),
    EMPTY, N("imul", LONG, op2(E, R)),
};
static_assert(sizeof(db_inst_0fax) / sizeof(db_inst_0fax[0]) == 16);
const inst db_inst_0fbx[] = {
    N("cmpxchg", BYTE, op2(R, E)), N("cmpxchg", LONG, op2(R, E)), N("lss", LONG, op2(E, R)),
    N("btr", LONG, op2(R, E)),     N("lfs", LONG, op2(E, R)),     N("lgs", LONG, op2(E, R)),
    N("movzb", LONG, op2(Eb, R)),  N("movzw", LONG, op2(Ew, R)),  EMPTY,
    EMPTY,                         G(db_Grp8, LONG, op2(Ib, E)),  N("btc", LONG, op2(R, E)),
    N("bsf", LONG, op2(E, R)),     N("bsr", LONG, op2(E, R)),     N("movsb", LONG, op2(Eb, R)),
    N("movsw", LONG, op2(Ew, R)),
};
static_assert(sizeof(db_inst_0fbx) / sizeof(db_inst_0fbx[0]) == 16);
const inst db_inst_0fcx[] = {
    N("xadd", BYTE, op2(R, E)), N("xadd", LONG, op2(R, E)), EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
    G(db_Grp9, NONE, op1(E)), N("bswap", LONG, op1(Ril)), N("bswap", LONG, op1(Ril)),
    N("bswap", LONG, op1(Ril)), N("bswap", LONG, op1(Ril)), N("bswap", LONG, op1(Ril)),
    N("bswap", LONG, op1(Ril)), N("bswap", LONG, op1(Ril)), N("bswap", LONG, op1(Ril)),
};
static_assert(sizeof(db_inst_0fcx) / sizeof(db_inst_0fcx[0]) == 16);

const inst *const db_inst_0f[16] = {
    db_inst_0f0x, nullptr, db_inst_0f2x, db_inst_0f3x, nullptr, nullptr, nullptr, nullptr,
    db_inst_0f8x, db_inst_0f9x, db_inst_0fax, db_inst_0fbx, db_inst_0fcx, nullptr, nullptr, nullptr,
};

#define SD(name, alt, mode) {name, SDEP, mode, X_SDEP, alt}
#define ALU(name)                                                                             \
	N(name, BYTE, op2(R, E)), N(name, LONG, op2(R, E)), N(name, BYTE, op2(E, R)),         \
	    N(name, LONG, op2(E, R))
#define x8(e) e, e, e, e, e, e, e, e

const inst db_inst_table[] = {
    // 0x00
    ALU("add"), N("add", BYTE, op2(I, A)), N("add", LONG, op2(Is, A)),
    N("push", NONE, op1(Si)), N("pop", NONE, op1(Si)),
    ALU("or"), N("or", BYTE, op2(I, A)), N("or", LONG, op2(I, A)),
    N("push", NONE, op1(Si)), EMPTY,
    // 0x10
    ALU("adc"), N("adc", BYTE, op2(I, A)), N("adc", LONG, op2(Is, A)),
    N("push", NONE, op1(Si)), N("pop", NONE, op1(Si)),
    ALU("sbb"), N("sbb", BYTE, op2(I, A)), N("sbb", LONG, op2(Is, A)),
    N("push", NONE, op1(Si)), N("pop", NONE, op1(Si)),
    // 0x20
    ALU("and"), N("and", BYTE, op2(I, A)), N("and", LONG, op2(I, A)), EMPTY,
    N("daa", NONE, 0),
    ALU("sub"), N("sub", BYTE, op2(I, A)), N("sub", LONG, op2(Is, A)), EMPTY,
    N("das", NONE, 0),
    // 0x30
    ALU("xor"), N("xor", BYTE, op2(I, A)), N("xor", LONG, op2(I, A)), EMPTY,
    N("aaa", NONE, 0),
    ALU("cmp"), N("cmp", BYTE, op2(I, A)), N("cmp", LONG, op2(Is, A)), EMPTY,
    N("aas", NONE, 0),
    // 0x40
    x8(N("inc", LONG, op1(Ri))), x8(N("dec", LONG, op1(Ri))),
    // 0x50
    x8(N("push", LONG, op1(Ri))), x8(N("pop", LONG, op1(Ri))),
    // 0x60
    N("pusha", LONG, 0), N("popa", LONG, 0), N("bound", LONG, op2(E, R)),
    N("arpl", NONE, op2(Rw, Ew)), EMPTY, EMPTY, EMPTY, EMPTY,
    N("push", LONG, op1(I)), N("imul", LONG, op3(I, E, R)), N("push", LONG, op1(Ibs)),
    N("imul", LONG, op3(Ibs, E, R)), N("ins", BYTE, op2(DX, DI)), N("ins", LONG, op2(DX, DI)),
    N("outs", BYTE, op2(SI, DX)), N("outs", LONG, op2(SI, DX)),
    // 0x70
    N("jo", NONE, op1(Db)), N("jno", NONE, op1(Db)), N("jb", NONE, op1(Db)),
    N("jnb", NONE, op1(Db)), N("jz", NONE, op1(Db)), N("jnz", NONE, op1(Db)),
    N("jbe", NONE, op1(Db)), N("jnbe", NONE, op1(Db)), N("js", NONE, op1(Db)),
    N("jns", NONE, op1(Db)), N("jp", NONE, op1(Db)), N("jnp", NONE, op1(Db)),
    N("jl", NONE, op1(Db)), N("jnl", NONE, op1(Db)), N("jle", NONE, op1(Db)),
    N("jnle", NONE, op1(Db)),
    // 0x80
    G(db_Grp1, BYTE, op2(I, E)), G(db_Grp1, LONG, op2(I, E)), G(db_Grp1, BYTE, op2(I, E)),
    G(db_Grp1, LONG, op2(Ibs, E)), N("test", BYTE, op2(R, E)), N("test", LONG, op2(R, E)),
    N("xchg", BYTE, op2(R, E)), N("xchg", LONG, op2(R, E)), N("mov", BYTE, op2(R, E)),
    N("mov", LONG, op2(R, E)), N("mov", BYTE, op2(E, R)), N("mov", LONG, op2(E, R)),
    N("mov", NONE, op2(S, Ew)), N("lea", LONG, op2(E, R)), N("mov", NONE, op2(Ew, S)),
    N("pop", LONG, op1(E)),
    // 0x90
    N("nop", NONE, 0), N("xchg", LONG, op2(A, Ri)), N("xchg", LONG, op2(A, Ri)),
    N("xchg", LONG, op2(A, Ri)), N("xchg", LONG, op2(A, Ri)), N("xchg", LONG, op2(A, Ri)),
    N("xchg", LONG, op2(A, Ri)), N("xchg", LONG, op2(A, Ri)), SD("cbw", "cwde", 0),
    SD("cwd", "cdq", 0), N("lcall", NONE, op1(OS)), N("wait", NONE, 0), N("pushf", LONG, 0),
    N("popf", LONG, 0), N("sahf", NONE, 0), N("lahf", NONE, 0),
    // 0xa0
    N("mov", BYTE, op2(O, A)), N("mov", LONG, op2(O, A)), N("mov", BYTE, op2(A, O)),
    N("mov", LONG, op2(A, O)), N("movs", BYTE, op2(SI, DI)), N("movs", LONG, op2(SI, DI)),
    N("cmps", BYTE, op2(SI, DI)), N("cmps", LONG, op2(SI, DI)), N("test", BYTE, op2(I, A)),
    N("test", LONG, op2(I, A)), N("stos", BYTE, op1(DI)), N("stos", LONG, op1(DI)),
    N("lods", BYTE, op1(SI)), N("lods", LONG, op1(SI)), N("scas", BYTE, op1(DI)),
    N("scas", LONG, op1(DI)),
    // 0xb0
    x8(N("mov", BYTE, op2(I, Ri))), x8(N("mov", LONG, op2(I, Ri))),
    // 0xc0
    G(db_Grp2, BYTE, op2(Ib, E)), G(db_Grp2, LONG, op2(Ib, E)), N("ret", NONE, op1(Iw)),
    N("ret", NONE, 0), N("les", LONG, op2(E, R)), N("lds", LONG, op2(E, R)),
    N("mov", BYTE, op2(I, E)), N("mov", LONG, op2(I, E)), N("enter", NONE, op2(Iw, Ib)),
    N("leave", NONE, 0), N("lret", NONE, op1(Iw)), N("lret", NONE, 0), N("int", NONE, op1(o3)),
    N("int", NONE, op1(Ib)), N("into", NONE, 0), N("iret", NONE, 0),
    // 0xd0
    G(db_Grp2, BYTE, op2(o1, E)), G(db_Grp2, LONG, op2(o1, E)), G(db_Grp2, BYTE, op2(CL, E)),
    G(db_Grp2, LONG, op2(CL, E)), N("aam", NONE, op1(Iba)), N("aad", NONE, op1(Iba)),
    N(".byte\t0xd6", NONE, 0), N("xlat", BYTE, op1(BX)), x8(FLT),
    // 0xe0
    N("loopne", NONE, op1(Db)), N("loope", NONE, op1(Db)), N("loop", NONE, op1(Db)),
    SD("jcxz", "jecxz", op1(Db)), N("in", BYTE, op2(Ib, A)), N("in", LONG, op2(Ib, A)),
    N("out", BYTE, op2(A, Ib)), N("out", LONG, op2(A, Ib)), N("call", NONE, op1(Dl)),
    N("jmp", NONE, op1(Dl)), N("ljmp", NONE, op1(OS)), N("jmp", NONE, op1(Db)),
    N("in", BYTE, op2(DX, A)), N("in", LONG, op2(DX, A)), N("out", BYTE, op2(A, DX)),
    N("out", LONG, op2(A, DX)),
    // 0xf0
    EMPTY, N(".byte\t0xf1", NONE, 0), EMPTY, EMPTY, N("hlt", NONE, 0), N("cmc", NONE, 0),
    {"", BYTE, 0, X_GRP3, db_Grp3}, {"", LONG, 0, X_GRP3, db_Grp3}, N("clc", NONE, 0),
    N("stc", NONE, 0), N("cli", NONE, 0), N("sti", NONE, 0), N("cld", NONE, 0),
    N("std", NONE, 0), {"", NONE, 0, X_GRP45, db_Grp4}, {"", NONE, 0, X_GRP45, db_Grp5},
};
static_assert(sizeof(db_inst_table) / sizeof(db_inst_table[0]) == 256);

// Floating point.
enum : int { F_NONE = 0, F_A = op2(ST, STI), F_B = op2(STI, ST), F_C = op1(STI), F_N = op1(X),
	     F_NA = op1(XA) };

const char *const db_Esc92[] = {"fnop", "", "", "", "", "", "", ""};
const char *const db_Esc94[] = {"fchs", "fabs", "", "", "ftst", "fxam", "", ""};
const char *const db_Esc95[] = {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", ""};
const char *const db_Esc96[] = {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1",
				"fdecstp", "fincstp"};
const char *const db_Esc97[] = {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale",
				"fsin", "fcos"};
const char *const db_Esca5[] = {"", "fucompp", "", "", "", "", "", ""};
const char *const db_Escb4[] = {"fneni", "fndisi", "fnclex", "fninit", "fsetpm", "", "", ""};
const char *const db_Esce3[] = {"", "fcompp", "", "", "", "", "", ""};
const char *const db_Escf4[] = {"fnstsw", "", "", "", "", "", "", ""};

const finst db_Esc8[] = {
    {"fadd", SNGL, F_B, nullptr}, {"fmul", SNGL, F_B, nullptr}, {"fcom", SNGL, F_B, nullptr},
    {"fcomp", SNGL, F_B, nullptr}, {"fsub", SNGL, F_B, nullptr}, {"fsubr", SNGL, F_B, nullptr},
    {"fdiv", SNGL, F_B, nullptr}, {"fdivr", SNGL, F_B, nullptr},
};
static_assert(sizeof(db_Esc8) / sizeof(db_Esc8[0]) == 8);
const finst db_Esc9[] = {
    {"fld", SNGL, F_C, nullptr},      {"", NONE, F_C, "fxch"},
    {"fst", SNGL, F_N, db_Esc92},     {"fstp", SNGL, F_NONE, nullptr},
    {"fldenv", NONE, F_N, db_Esc94},  {"fldcw", NONE, F_N, db_Esc95},
    {"fnstenv", NONE, F_N, db_Esc96}, {"fnstcw", NONE, F_N, db_Esc97},
};
static_assert(sizeof(db_Esc9) / sizeof(db_Esc9[0]) == 8);
const finst db_Esca[] = {
    {"fiadd", LONG, F_NONE, nullptr}, {"fimul", LONG, F_NONE, nullptr},
    {"ficom", LONG, F_NONE, nullptr}, {"ficomp", LONG, F_NONE, nullptr},
    {"fisub", LONG, F_NONE, nullptr}, {"fisubr", LONG, F_N, db_Esca5},
    {"fidiv", LONG, F_NONE, nullptr}, {"fidivr", LONG, F_NONE, nullptr},
};
static_assert(sizeof(db_Esca) / sizeof(db_Esca[0]) == 8);
const finst db_Escb[] = {
    {"fild", LONG, F_NONE, nullptr}, {"", NONE, F_NONE, nullptr},
    {"fist", LONG, F_NONE, nullptr}, {"fistp", LONG, F_NONE, nullptr},
    {"", WORD, F_N, db_Escb4},      {"fld", EXTR, F_NONE, nullptr},
    {"", WORD, F_NONE, nullptr},    {"fstp", EXTR, F_NONE, nullptr},
};
static_assert(sizeof(db_Escb) / sizeof(db_Escb[0]) == 8);
const finst db_Escc[] = {
    {"fadd", DBLR, F_A, nullptr},  {"fmul", DBLR, F_A, nullptr},
    {"fcom", DBLR, F_NONE, nullptr}, {"fcomp", DBLR, F_NONE, nullptr},
    {"fsub", DBLR, F_A, "fsubr"},  {"fsubr", DBLR, F_A, "fsub"},
    {"fdiv", DBLR, F_A, "fdivr"},  {"fdivr", DBLR, F_A, "fdiv"},
};
static_assert(sizeof(db_Escc) / sizeof(db_Escc[0]) == 8);
const finst db_Escd[] = {
    {"fld", DBLR, F_C, "ffree"},    {"", NONE, F_NONE, nullptr},
    {"fst", DBLR, F_C, nullptr},    {"fstp", DBLR, F_C, nullptr},
    {"frstor", NONE, F_C, "fucom"}, {"", NONE, F_C, "fucomp"},
    {"fnsave", NONE, F_NONE, nullptr}, {"fnstsw", NONE, F_NONE, nullptr},
};
static_assert(sizeof(db_Escd) / sizeof(db_Escd[0]) == 8);
const finst db_Esce[] = {
    {"fiadd", WORD, F_A, "faddp"},  {"fimul", WORD, F_A, "fmulp"},
    {"ficom", WORD, F_NONE, nullptr}, {"ficomp", WORD, F_N, db_Esce3},
    {"fisub", WORD, F_A, "fsubrp"}, {"fisubr", WORD, F_A, "fsubp"},
    {"fidiv", WORD, F_A, "fdivrp"}, {"fidivr", WORD, F_A, "fdivp"},
};
static_assert(sizeof(db_Esce) / sizeof(db_Esce[0]) == 8);
const finst db_Escf[] = {
    {"fild", WORD, F_NONE, nullptr},  {"", NONE, F_NONE, nullptr},
    {"fist", WORD, F_NONE, nullptr},  {"fistp", WORD, F_NONE, nullptr},
    {"fbld", NONE, F_NA, db_Escf4},   {"fild", QUAD, F_NONE, nullptr},
    {"fbstp", NONE, F_NONE, nullptr}, {"fistp", QUAD, F_NONE, nullptr},
};
static_assert(sizeof(db_Escf) / sizeof(db_Escf[0]) == 8);
const finst *const db_Esc_inst[8] = {db_Esc8, db_Esc9, db_Esca, db_Escb,
				      db_Escc, db_Escd, db_Esce, db_Escf};

const char *const db_reg[3][8] = {
    {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"},
    {"%ax", "%cx", "%dx", "%bx", "%sp", "%bp", "%si", "%di"},
    {"%eax", "%ecx", "%edx", "%ebx", "%esp", "%ebp", "%esi", "%edi"},
};
const char *const db_seg_reg[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "%?6", "%?7"};
const char *const db_index_reg_16[8] = {"%bx,%si", "%bx,%di", "%bp,%si", "%bp,%di",
					"%si",     "%di",     "%bp",     "%bx"};
const int db_lengths[] = {1, 2, 4, 8, 4, 8, 10};

int f_mod(int b) { return (b >> 6) & 0x3; }
int f_reg(int b) { return (b >> 3) & 0x7; }
int f_rm(int b) { return b & 0x7; }

// Registers of a size code: byte, word, else long.
const char *const *regs(int size)
{
	return db_reg[size == BYTE ? 0 : (size == WORD ? 1 : 2)];
}

db_expr_t fetch(db_addr_t *loc, int size, bool is_signed)
{
	db_expr_t v = db_get_value(*loc, size, is_signed);
	*loc += (db_addr_t)size;
	return v;
}

} // namespace

struct i_addr {
	int is_reg;
	int disp;
	const char *base;
	const char *index;
	int ss;
};

extern "C" db_addr_t db_read_address(db_addr_t loc, int short_addr, int regmodrm,
				     struct i_addr *addrp)
{
	int mod = f_mod(regmodrm), rm = f_rm(regmodrm);
	addrp->is_reg = mod == 3;
	addrp->disp = rm;
	addrp->base = addrp->index = nullptr;
	addrp->ss = 0;
	if (mod == 3)
		return loc;
	if (short_addr) {
		if (mod == 0 && rm == 6) {
			addrp->disp = (int)fetch(&loc, 2, false);
			return loc;
		}
		addrp->base = db_index_reg_16[rm];
		addrp->disp = mod == 0 ? 0
				       : (mod == 1 ? (int)(fetch(&loc, 1, true) & 0xffff)
						   : (int)fetch(&loc, 2, false));
		return loc;
	}
	int index = -1;
	if (rm == 4) {
		int sib = (int)fetch(&loc, 1, false);
		rm = sib & 0x7;
		index = (sib >> 3) & 0x7;
		addrp->ss = (sib >> 6) & 0x3;
	}
	if (mod == 0 && rm == 5) {
		addrp->disp = (int)fetch(&loc, 4, false);
	} else {
		addrp->base = db_reg[2][rm];
		addrp->disp = mod == 0 ? 0
				       : (mod == 1 ? (int)fetch(&loc, 1, true) : (int)fetch(&loc, 4, false));
	}
	if (index != -1 && index != 4)
		addrp->index = db_reg[2][index];
	return loc;
}

extern "C" void db_print_address(const char *seg, int size, struct i_addr *addrp)
{
	if (addrp->is_reg) {
		db_printf("%s", regs(size)[addrp->disp]);
		return;
	}
	if (seg != nullptr)
		db_printf("%s:", seg);
	if (addrp->disp != 0 || (addrp->base == nullptr && addrp->index == nullptr))
		db_printsym((db_expr_t)addrp->disp, DB_STGY_ANY);
	if (addrp->base == nullptr && addrp->index == nullptr)
		return;
	db_printf("(");
	if (addrp->base != nullptr)
		db_printf("%s", addrp->base);
	if (addrp->index != nullptr)
		db_printf(",%s,%d", addrp->index, 1 << addrp->ss);
	db_printf(")");
}

static const char *float_suffix(int size)
{
	switch (size) {
	case WORD: case SNGL:
		return "s";
	case LONG: case DBLR:
		return "l";
	case QUAD:
		return "q";
	case EXTR:
		return "t";
	}
	return "";
}

static void print_register_form(const finst *fp, int regmodrm)
{
	const char *name = fp->f_rrname != nullptr && fp->f_rrmode != F_N && fp->f_rrmode != F_NA
			       ? static_cast<const char *>(fp->f_rrname)
			       : fp->f_name;
	int rm = f_rm(regmodrm);
	switch (fp->f_rrmode) {
	case F_A:
		db_printf("%s\t%%st,%%st(%d)", name, rm);
		return;
	case F_B:
		db_printf("%s\t%%st(%d),%%st", name, rm);
		return;
	case F_C:
		db_printf("%s\t%%st(%d)", name, rm);
		return;
	case F_N:
	case F_NA: {
		const char *n = static_cast<const char *const *>(fp->f_rrname)[rm];
		if (*n == '\0')
			break;
		db_printf(fp->f_rrmode == F_N ? "%s" : "%s\t%%ax", n);
		return;
	}
	}
	db_printf("<bad instruction>");
}

extern "C" db_addr_t db_disasm_esc(db_addr_t loc, int inst, int short_addr, int size __unused,
				   const char *seg)
{
	int regmodrm = (int)fetch(&loc, 1, false);
	const finst *fp = &db_Esc_inst[inst - 0xd8][f_reg(regmodrm)];
	if (f_mod(regmodrm) == 3) {
		print_register_form(fp, regmodrm);
		return loc;
	}
	if (*fp->f_name == '\0') {
		db_printf("<bad instruction>");
		return loc;
	}
	struct i_addr address;
	loc = db_read_address(loc, short_addr, regmodrm, &address);
	db_printf("%s%s\t", fp->f_name, float_suffix(fp->f_size));
	db_print_address(seg, BYTE, &address);
	return loc;
}

namespace {

struct decode {
	db_addr_t loc;
	int inst;
	int size;          // BYTE, WORD or LONG for registers and immediates
	int short_addr;
	const char *seg;
	int regmodrm;
	struct i_addr address;
};

bool has_modrm(const inst *ip)
{
	if (ip->i_kind == X_NAMES || ip->i_kind == X_GRP3 || ip->i_kind == X_GRP45)
		return true;
	for (int m = ip->i_mode; m != 0; m >>= 8) {
		int c = m & 0xff;
		if ((c >= E && c <= Rw) || c == S || (c >= CR && c <= TR) || c == El)
			return true;
	}
	return false;
}

// Reads prefixes; returns the first byte that is not one.
int read_prefixes(decode *d)
{
	for (;;) {
		int b = (int)fetch(&d->loc, 1, false);
		switch (b) {
		case 0x66: d->size = WORD; break;
		case 0x67: d->short_addr = 1; break;
		case 0x26: d->seg = "%es"; break;
		case 0x2e: d->seg = "%cs"; break;
		case 0x36: d->seg = "%ss"; break;
		case 0x3e: d->seg = "%ds"; break;
		case 0x64: d->seg = "%fs"; break;
		case 0x65: d->seg = "%gs"; break;
		case 0xf0: db_printf("lock "); break;
		case 0xf2: db_printf("repne "); break;
		case 0xf3: db_printf("repe "); break;
		default: return b;
		}
	}
}

void print_mnemonic(const inst *ip, const char *name, int i_size, decode *d)
{
	if (*name == '\0')
		return;
	if (i_size == SDEP) {
		db_printf("%s", d->size == WORD ? name : static_cast<const char *>(ip->i_extra));
		return;
	}
	db_printf("%s", name);
	switch (i_size) {
	case NONE:
		return;
	case BYTE:
		db_printf("b");
		d->size = BYTE;
		return;
	case WORD:
		db_printf("w");
		d->size = WORD;
		return;
	}
	if (d->size == WORD)
		db_printf("w");
	else
		db_printf(i_size == QUAD ? "q" : "l");
}

void print_branch(decode *d, int len, bool is_signed)
{
	db_expr_t displ = fetch(&d->loc, len, is_signed);
	// Address arithmetic wraps, as the processor's does.
	displ = (db_expr_t)((db_addr_t)displ + d->loc);
	if (d->size == WORD)
		displ &= 0xffff;
	db_printsym(displ, DB_STGY_XTRN);
}

void print_operand(decode *d, int code)
{
	int reg = f_reg(d->regmodrm);
	switch (code) {
	case Eind:
		db_printf("*");
		[[fallthrough]];
	case E:
		db_print_address(d->seg, d->size, &d->address);
		return;
	case Ew: db_print_address(d->seg, WORD, &d->address); return;
	case Eb: db_print_address(d->seg, BYTE, &d->address); return;
	case El: db_print_address(d->seg, LONG, &d->address); return;
	case R: db_printf("%s", regs(d->size)[reg]); return;
	case Rw: db_printf("%s", db_reg[1][reg]); return;
	case Ri: db_printf("%s", regs(d->size)[f_rm(d->inst)]); return;
	case Ril: db_printf("%s", db_reg[2][f_rm(d->inst)]); return;
	case S: db_printf("%s", db_seg_reg[reg]); return;
	case Si: db_printf("%s", db_seg_reg[f_reg(d->inst)]); return;
	case A: db_printf("%s", regs(d->size)[0]); return;
	case BX:
	case SI:
		if (d->seg != nullptr)
			db_printf("%s:", d->seg);
		if (code == BX)
			db_printf("(%s)", d->short_addr ? "%bx" : "%ebx");
		else
			db_printf("(%s)", d->short_addr ? "%si" : "%esi");
		return;
	case DI: db_printf("%%es:(%s)", d->short_addr ? "%di" : "%edi"); return;
	case CL: db_printf("%%cl"); return;
	case DX: db_printf("%%dx"); return;
	case CR: db_printf("%%cr%d", reg); return;
	case DR: db_printf("%%dr%d", reg); return;
	case TR: db_printf("%%tr%d", reg); return;
	case I: {
		db_expr_t imm = fetch(&d->loc, db_lengths[d->size], false);
		db_printf("$%#lr", imm);
		return;
	}
	case Is: {
		db_expr_t imm = fetch(&d->loc, db_lengths[d->size], true);
		db_printf("$%+#lr", imm);
		return;
	}
	case Ib: db_printf("$%#lr", fetch(&d->loc, 1, false)); return;
	case Iba: {
		db_expr_t imm = fetch(&d->loc, 1, false);
		if (imm != 0x0a)
			db_printf("$%#lr", imm);
		return;
	}
	case Ibs: {
		db_expr_t imm = fetch(&d->loc, 1, true);
		if (d->size == WORD)
			imm &= 0xffff;
		db_printf("$%+#lr", imm);
		return;
	}
	case Iw: db_printf("$%#lr", fetch(&d->loc, 2, false)); return;
	case O: {
		db_expr_t displ = fetch(&d->loc, d->short_addr ? 2 : 4, false);
		if (d->seg != nullptr)
			db_printf("%s:%+#lr", d->seg, displ);
		else
			db_printsym(displ, DB_STGY_ANY);
		return;
	}
	case Db: print_branch(d, 1, true); return;
	case Dl: print_branch(d, d->size == WORD ? 2 : 4, true); return;
	case o1: db_printf("$1"); return;
	case o3: db_printf("$3"); return;
	case OS: {
		db_expr_t off = fetch(&d->loc, db_lengths[d->size], false);
		db_expr_t sel = fetch(&d->loc, 2, false);
		db_printf("$%#lr,%#lr", sel, off);
		return;
	}
	}
}

const inst *lookup(decode *d)
{
	if (d->inst != 0x0f)
		return &db_inst_table[d->inst];
	d->inst = (int)fetch(&d->loc, 1, false);
	const inst *row = db_inst_0f[d->inst >> 4];
	return row == nullptr ? &db_bad_inst : &row[d->inst & 0xf];
}

} // namespace

extern "C" db_addr_t db_disasm(db_addr_t loc, bool altfmt __unused)
{
	decode d = {};
	d.loc = loc;
	d.size = LONG;
	d.inst = read_prefixes(&d);
	if (d.inst >= 0xd8 && d.inst <= 0xdf) {
		d.loc = db_disasm_esc(d.loc, d.inst, d.short_addr, d.size, d.seg);
		db_printf("\n");
		return d.loc;
	}
	const inst *ip = lookup(&d);
	const char *name = ip->i_name;
	int i_size = ip->i_size, i_mode = ip->i_mode;
	if (has_modrm(ip)) {
		d.regmodrm = (int)fetch(&d.loc, 1, false);
		d.loc = db_read_address(d.loc, d.short_addr, d.regmodrm, &d.address);
	}
	int reg = f_reg(d.regmodrm);
	if (ip->i_kind == X_NAMES) {
		name = static_cast<const char *const *>(ip->i_extra)[reg];
	} else if (ip->i_kind == X_GRP3 || ip->i_kind == X_GRP45) {
		const inst *g = &static_cast<const inst *>(ip->i_extra)[reg];
		name = g->i_name;
		i_mode = g->i_mode;
		if (ip->i_kind == X_GRP45)
			i_size = g->i_size;
	}
	print_mnemonic(ip, name, i_size, &d);
	db_printf("\t");
	for (bool first = true; i_mode != 0; i_mode >>= 8, first = false) {
		if (!first)
			db_printf(",");
		print_operand(&d, i_mode & 0xff);
	}
	db_printf("\n");
	return d.loc;
}
