#pragma once
// Register records for process tracing, core dumps and the debugger: the
// general registers in trap-frame order plus %gs, the FPU save area's
// first 176 bytes, and the debug registers.

#include "sys/types.h"

struct reg {
	unsigned int r_fs;
	unsigned int r_es;
	unsigned int r_ds;
	unsigned int r_edi;
	unsigned int r_esi;
	unsigned int r_ebp;
	unsigned int r_isp;     // not transferred
	unsigned int r_ebx;
	unsigned int r_edx;
	unsigned int r_ecx;
	unsigned int r_eax;
	unsigned int r_trapno;  // not transferred
	unsigned int r_err;     // not transferred
	unsigned int r_eip;
	unsigned int r_cs;
	unsigned int r_eflags;
	unsigned int r_esp;
	unsigned int r_ss;
	unsigned int r_gs;
};
static_assert(sizeof(struct reg) == 76);
static_assert(__builtin_offsetof(struct reg, r_eip) == 52);
static_assert(__builtin_offsetof(struct reg, r_gs) == 72);

struct fpreg {
	unsigned char fpr_raw[176];
};
static_assert(sizeof(struct fpreg) == 176);

struct dbreg {
	unsigned int dr[8];     // DR0 through DR7
};
static_assert(sizeof(struct dbreg) == 32);

// EFLAGS bits a tracer may change: CF, PF, AF, ZF, SF, TF, DF, OF, NT,
// AC, ID.
#define REG_EFLAGS_USERCHANGE 0x244dd5

#define DBREG_DR7_LEN_RW(d, i) (((d)->dr[7] >> (16 + (i) * 2)) & 0x3)
#define VM_MAXUSER_ADDRESS_DBREG 0xbfbfffffu

struct thread;
struct trapframe;
struct pcb;

__BEGIN_DECLS
int fill_regs(struct thread *td, struct reg *regs);
int set_regs(struct thread *td, struct reg *regs);
int fill_fpregs(struct thread *td, struct fpreg *fpregs);
int set_fpregs(struct thread *td, struct fpreg *fpregs);
int fill_dbregs(struct thread *td, struct dbreg *dbregs);
int set_dbregs(struct thread *td, struct dbreg *dbregs);
int ptrace_set_pc(struct thread *td, unsigned long addr);
int ptrace_single_step(struct thread *td);
int ptrace_clear_single_step(struct thread *td);
int cpu_ptrace(struct thread *td, int req, void *addr, int data);
void elf32_dump_thread(struct thread *td, void *dst, size_t *off);
__END_DECLS
