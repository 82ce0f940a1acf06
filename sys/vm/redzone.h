#pragma once
// Red zones: guard bytes around every malloc block, checked when the block
// is freed, and a short history of recent blocks per thread.

#include "sys/types.h"
#include "sys/mutex.h"

#define REDZONE_CHSIZE 16       // guard bytes on each side
#define REDZONE_CFSIZE 16
#define REDZONE_HISTORY 50

__BEGIN_DECLS
extern int redzone_panic;
extern u_long redzone_extra_mem;
extern struct mtx redzone_mem_history_lock;

u_long redzone_get_size(void *naddr);
u_long redzone_size_ntor(u_long nsize);
void *redzone_addr_ntor(void *naddr);
void *redzone_setup(void *raddr, u_long nsize);
void redzone_check(void *naddr);
void redzone_mem_add(void *naddr);
void redzone_mem_free(void *naddr);
void redzone_mem_check(void);
__END_DECLS
