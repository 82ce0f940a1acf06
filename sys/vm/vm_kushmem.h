#pragma once
// The kernel/user shared page (see vm_kushmem.cc).

#include "sys/types.h"

__BEGIN_DECLS
extern caddr_t ku_shmemp;     // the page, null until kushmem_init
void kushmem_init(void);
void kushmem_md_init(void);
void kushmem_time_init(void);
__END_DECLS
