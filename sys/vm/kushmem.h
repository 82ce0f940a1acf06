#pragma once
// The kernel/user shared page (see kushmem.cc).

#include "sys/types.h"

struct proc;

// Where the ELF system-call interface puts the page in a process.
#define KUSHMEM_UADDR 0xbfbff000u

__BEGIN_DECLS
extern caddr_t ku_shmemp;     // the page, null until kushmem_init
void kushmem_init(void);
void kushmem_md_init(void);
void kushmem_time_init(void);
void kushmem_attach(struct proc *p, vm_offset_t uaddr);
void kushmem_fork(struct proc *parent, struct proc *child, vm_offset_t uaddr);
void kushmem_reattach(struct proc *p);
__END_DECLS
