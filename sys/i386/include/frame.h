#pragma once
// The trap frame: what the entry stubs build on
// the kernel stack for every exception, system call and interrupt, lowest
// address first. The processor pushes %eip, %cs and EFLAGS (and %esp, %ss
// on a change of privilege or from vm86 mode, where it also pushes the
// four data segment registers before them); the stub adds the error code
// and trap number, the eight general registers in push-all order and
// %ds, %es, %fs. Assembly reaches the fields through assym.h (genassym.cc).

#include "sys/types.h"

struct trapframe {
	int tf_fs;
	int tf_es;
	int tf_ds;
	int tf_edi;
	int tf_esi;
	int tf_ebp;
	int tf_isp;     // %esp pushed by pushal; ignored on return
	int tf_ebx;
	int tf_edx;
	int tf_ecx;
	int tf_eax;
	int tf_trapno;  // trap number (see trap.h)
	int tf_err;     // error code; for a system call the instruction length
	int tf_eip;
	int tf_cs;
	int tf_eflags;
	// Only when the trap came from user or vm86 mode:
	int tf_esp;
	int tf_ss;
};
static_assert(sizeof(struct trapframe) == 72);
static_assert(__builtin_offsetof(struct trapframe, tf_fs) == 0);
static_assert(__builtin_offsetof(struct trapframe, tf_ds) == 8);
static_assert(__builtin_offsetof(struct trapframe, tf_edi) == 12);
static_assert(__builtin_offsetof(struct trapframe, tf_isp) == 24);
static_assert(__builtin_offsetof(struct trapframe, tf_eax) == 40);
static_assert(__builtin_offsetof(struct trapframe, tf_trapno) == 44);
static_assert(__builtin_offsetof(struct trapframe, tf_err) == 48);
static_assert(__builtin_offsetof(struct trapframe, tf_eip) == 52);
static_assert(__builtin_offsetof(struct trapframe, tf_cs) == 56);
static_assert(__builtin_offsetof(struct trapframe, tf_eflags) == 60);
static_assert(__builtin_offsetof(struct trapframe, tf_esp) == 64);
static_assert(__builtin_offsetof(struct trapframe, tf_ss) == 68);

// Length of the system-call instructions, stored in tf_err by the stubs;
// ERESTART backs %eip up by it.
#define SYSCALL_LEN_INT80 2   // int $0x80
#define SYSCALL_LEN_LCALL 7   // lcall $7,$0 through the LDT call gate

// A frame came from user mode when its %cs has RPL 3 (SEL_UPL).
#define TF_RPL_MASK 3
