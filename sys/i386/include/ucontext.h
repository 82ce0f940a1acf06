#pragma once
// Machine and user contexts as user programs see them.

#include "sys/types.h"
#include "sys/proc.h"

// The registers in the trap frame's order, then the FPU state.
struct __mcontext {
	int mc_onstack;            // ran on the alternate signal stack
	int mc_gs;
	int mc_fs, mc_es, mc_ds, mc_edi, mc_esi, mc_ebp, mc_isp, mc_ebx,
	    mc_edx, mc_ecx, mc_eax, mc_trapno, mc_err, mc_eip, mc_cs,
	    mc_eflags, mc_esp, mc_ss;
	int mc_len;                // sizeof(struct __mcontext)
	int mc_fpformat;           // _MC_FPFMT_*
	int mc_ownedfp;            // _MC_FPOWNED_*
	int mc_spare1;
	int mc_fpstate[128] __aligned(16);
	int mc_spare2[8];
};
static_assert(sizeof(struct __mcontext) == 640);
static_assert(__builtin_offsetof(struct __mcontext, mc_fs) == 8);
static_assert(__builtin_offsetof(struct __mcontext, mc_len) == 0x50);
static_assert(__builtin_offsetof(struct __mcontext, mc_fpstate) == 0x60);
static_assert(__builtin_offsetof(struct __mcontext, mc_spare2) == 0x260);

#define _MC_FPFMT_NODEV 0x10000
#define _MC_FPFMT_387 0x10001
#define _MC_FPFMT_XMM 0x10002
#define _MC_FPOWNED_NONE 0x20000
#define _MC_FPOWNED_FPU 0x20001
#define _MC_FPOWNED_PCB 0x20002

#define GET_MC_CLEAR_RET 1

struct __ucontext {
	struct __sigset uc_sigmask;
	struct __mcontext uc_mcontext;
	struct __ucontext *uc_link;
	struct td_sigstack uc_stack;
	int uc_flags;
	int __spare__[7];
} __aligned(16);
static_assert(__builtin_offsetof(struct __ucontext, uc_mcontext) == 0x10);
static_assert(__builtin_offsetof(struct __ucontext, uc_link) == 0x290);
static_assert(__builtin_offsetof(struct __ucontext, uc_flags) == 0x2a0);
static_assert(sizeof(struct __ucontext) == 704);

// What the context calls copy: the mask and the machine context.
#define UC_COPY_SIZE 656

__BEGIN_DECLS
int get_mcontext(struct thread *td, struct __mcontext *mcp, int flags);
int set_mcontext(struct thread *td, const struct __mcontext *mcp);
void get_fpcontext(struct thread *td, struct __mcontext *mcp);
int set_fpcontext(struct thread *td, struct __mcontext *mcp);
void fpstate_drop(struct thread *td);
__END_DECLS
