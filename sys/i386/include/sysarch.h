#pragma once
// The machine-specific operations of sysarch: user LDT descriptors, I/O
// permission, vm86 and the %fs/%gs bases of thread-local storage.

#include "sys/types.h"
#include "i386/include/segments.h"

#define I386_GET_LDT 0
#define I386_SET_LDT 1
#define I386_GET_IOPERM 3
#define I386_SET_IOPERM 4
#define I386_VM86 6
#define I386_GET_FSBASE 7
#define I386_SET_FSBASE 8
#define I386_GET_GSBASE 9
#define I386_SET_GSBASE 10

#define MAX_LD 8192       // entries of a user LDT at most
#define LDT_AUTO_ALLOC (-1)
#define LDT_BLOCK 512     // a user LDT grows in blocks of this many entries
// Entries of a new or grown table: the next block boundary past n, but
// never more entries than a selector can reach.
#define NEW_MAX_LD(n)                                                          \
	((((n) + LDT_BLOCK) & ~(LDT_BLOCK - 1)) > MAX_LD                       \
	     ? MAX_LD                                                          \
	     : (((n) + LDT_BLOCK) & ~(LDT_BLOCK - 1)))
#define IOPAGES 2         // pages of the I/O permission bitmap
#define IOPERM_PORTS 65536

struct i386_ldt_args {
	int start;                 // first entry, or -1: any free one
	union descriptor *descs;   // user array; none frees entries
	int num;
};
static_assert(sizeof(struct i386_ldt_args) == 12);

struct i386_ioperm_args {
	u_int start;
	u_int length;
	int enable;
};
static_assert(sizeof(struct i386_ioperm_args) == 12);

struct i386_vm86_args {
	int sub_op;
	char *sub_args;
};

// A process's user LDT, shared by reference between processes sharing
// memory.
struct proc_ldt {
	caddr_t ldt_base;                 // the descriptors (kernel memory)
	int ldt_len;                      // entries, a multiple of 512
	int ldt_refcnt;
	u_long ldt_active;
	struct segment_descriptor ldt_sd; // its GDT descriptor (slot 11)
};
static_assert(sizeof(struct proc_ldt) == 24);

struct thread;
struct mdproc;
struct sysarch_args {
	int op;
	char *parms;
};

__BEGIN_DECLS
extern int ldt_warnings;
int sysarch(struct thread *td, void *uap);
int i386_get_ldt(struct thread *td, struct i386_ldt_args *uap);
int i386_set_ldt(struct thread *td, struct i386_ldt_args *uap,
		 union descriptor *descs);
int i386_set_ldt_data(struct thread *td, int start, int num,
		      union descriptor *descs);
int i386_ldt_grow(struct thread *td, int len);
struct proc_ldt *user_ldt_alloc(struct mdproc *mdp, int len);
void user_ldt_free(struct thread *td);
void set_user_ldt(struct mdproc *mdp);
int i386_get_ioperm(struct thread *td, struct i386_ioperm_args *uap);
int i386_set_ioperm(struct thread *td, struct i386_ioperm_args *uap);
int i386_extend_pcb(struct thread *td);
int vm86_sysarch(struct thread *td, char *args);
__END_DECLS
