#pragma once
// The x87 FPU: lazy ownership, exceptions and the state handed to signal
// frames and debuggers. Only npx.cc touches the FPU itself.

#include "sys/types.h"

struct thread;
union savefpu;

// The 387 layout FNSAVE writes at the start of a save area (108 bytes).
struct save87 {
	uint32_t sv_cw;     // control word in the low 16 bits
	uint32_t sv_sw;     // status word
	uint32_t sv_tw;     // tag word
	uint32_t sv_ip;
	uint32_t sv_cs;     // code selector and last opcode
	uint32_t sv_op;     // operand offset
	uint32_t sv_os;     // operand selector
	uint8_t sv_ac[80];  // st(0)..st(7), ten bytes each
};
static_assert(sizeof(struct save87) == 108);
static_assert(__builtin_offsetof(struct save87, sv_sw) == 4);

#define NPX_DEFAULT_CW 0x127f  // all masked, 64-bit precision, nearest

// Ownership codes of npxgetregs, and the formats of npxformat.
#define NPX_OWNED_NONE 0x20000
#define NPX_OWNED_FPU 0x20001
#define NPX_OWNED_PCB 0x20002
#define NPX_FORMAT_NONE 0x10000
#define NPX_FORMAT_387 0x10001

__BEGIN_DECLS
extern u_char npx_exists, npx_ex16, npx_irq13;
extern int hw_float;
extern union savefpu npx_cleanstate;
extern u_char npx_cleanstate_ready;
extern const signed char fpetable[128];

int npxdna(void);
int npxtrap(void);
void npxsave(union savefpu *addr);
void npxdrop(void);
void fpusave(union savefpu *addr);
void fpurstor(union savefpu *addr);
int npxgetregs(struct thread *td, void *addr);
void npxsetregs(struct thread *td, void *addr);
int npxformat(void);
void npxinit(u_short control);
void npx_intr(void *arg);
__END_DECLS
