#pragma once
// System-call tables and the ABI record that names a
// process's table and rules.

#include "sys/types.h"

struct thread;
struct trapframe;
struct __sigset;

typedef int sy_call_t(struct thread *td, void *args);

// One system-call table entry: 24 bytes.
struct sysent {
	int sy_narg;           // argument words (low 16 bits) and SYF_* flags
	sy_call_t *sy_call;    // handler: returns an errno value
	uint32_t sy_auevent;   // the four further words: zero in every entry
	uint32_t sy_systrace_args_func;
	uint32_t sy_entry;
	uint32_t sy_return;
};
static_assert(sizeof(struct sysent) == 24);
static_assert(__builtin_offsetof(struct sysent, sy_narg) == 0);
static_assert(__builtin_offsetof(struct sysent, sy_call) == 4);
static_assert(__builtin_offsetof(struct sysent, sy_auevent) == 8);

#define SYF_ARGMASK 0x0000ffff  // argument count in 32-bit words
#define SYF_MPSAFE 0x00010000   // runs without Giant
#define SYF_MAXARGS 8           // words the dispatcher copies at most

// The native table (init_sysent.cc).
#define SYS_syscall 0           // indirect call: the number is the first argument
#define SYS_vrdnsys 159         // the maker's call
#define SYS___syscall 198       // indirect call with a 64-bit number
#define SYS_MAXSYSCALL 489

// The ABI record of a brand: 30 words.
struct image_params;
struct sysentvec {
	int sv_size;                   // entries in sv_table
	struct sysent *sv_table;
	u_int sv_mask;                 // applied to the call number, 0 = none
	int sv_sigsize;                // signal translation table size
	int *sv_sigtbl;                // signal translation, or none
	int sv_errsize;                // errno translation table size
	int *sv_errtbl;                // errno translation, or none
	int (*sv_transtrap)(int signo, int type); // trap-to-signal, or none
	int (*sv_fixup)(register_t **stack, void *imgp);
	// Builds a handler frame: (handler, signal, mask to restore, code).
	void (*sv_sendsig)(void (*catcher)(int), int sig, struct __sigset *mask,
			   u_long code);
	char *sv_sigcode;              // signal trampoline
	int *sv_szsigcode;             // its size
	// Argument fetch replacing the native one: (frame, argument buffer,
	// pointer to the number, pointer to the argument address).
	void (*sv_prepsyscall)(struct trapframe *frame, int *args, u_int *code,
			       caddr_t *params);
	const char *sv_name;
	int (*sv_coredump)(struct thread *td, void *vp, off_t limit);
	int (*sv_imgact_try)(struct image_params *imgp);
	int sv_minsigstksz;            // smallest signal stack
	int sv_pagesize;
	vm_offset_t sv_minuser;        // lowest user address
	vm_offset_t sv_maxuser;        // highest user address
	vm_offset_t sv_usrstack;       // user stack top
	vm_offset_t sv_psstrings;      // ps_strings address
	int sv_stackprot;              // protection of the user stack
	register_t *(*sv_copyout_strings)(struct image_params *imgp);
	void (*sv_setregs)(struct thread *td, u_long entry, u_long stack,
			   u_long ps_strings);
	void (*sv_fixlimit)(void *rlimit, int which);
	u_long sv_flags;
	vm_offset_t sv_maxmapaddr;     // highest address user mappings reach
	vm_offset_t sv_addrword;
	vm_offset_t sv_shared_page;    // kernel/user shared page, 0 = none
};
static_assert(sizeof(struct sysentvec) == 30 * 4);
static_assert(__builtin_offsetof(struct sysentvec, sv_name) == 13 * 4);
static_assert(__builtin_offsetof(struct sysentvec, sv_stackprot) == 22 * 4);
static_assert(__builtin_offsetof(struct sysentvec, sv_shared_page) == 29 * 4);

__BEGIN_DECLS
extern struct sysent sysent[SYS_MAXSYSCALL];
extern struct sysentvec null_sysvec; // kernel processes
int nosys(struct thread *td, void *args);
__END_DECLS
