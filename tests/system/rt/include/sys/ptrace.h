// Process tracing: the kernel's requests and records, and the call. The
// register records are this runtime's own transcription of the layouts.
#pragma once

#include <sys/types.h>
#include "sys/ptrace.h"

struct reg {
	unsigned int r_fs, r_es, r_ds, r_edi, r_esi, r_ebp, r_isp, r_ebx, r_edx,
	    r_ecx, r_eax, r_trapno, r_err, r_eip, r_cs, r_eflags, r_esp, r_ss,
	    r_gs;
};
_Static_assert(sizeof(struct reg) == 76, "reg layout");
struct fpreg {
	unsigned char fpr_raw[176];
};
struct dbreg {
	unsigned int dr[8];
};
_Static_assert(sizeof(struct dbreg) == 32, "dbreg layout");

int ptrace(int req, pid_t pid, void *addr, int data);
