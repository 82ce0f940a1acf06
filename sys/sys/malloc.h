#pragma once
// Typed kernel memory allocation.

#include "sys/types.h"

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZERO 0x0100

struct malloc_type {
	struct malloc_type *ks_next;  // list of registered types
	u_long ks_magic;              // M_MAGIC when set up
	const char *ks_shortdesc;     // name printed in reports
	u_long ks_inuse;              // bytes allocated now
	u_long ks_calls;              // allocations ever made
	u_long ks_maxused;            // high-water mark of ks_inuse
};

#define M_MAGIC 877983977

#define MALLOC_DEFINE(type, shortdesc, longdesc)                               \
	extern "C" { struct malloc_type type[1] = {                             \
	    {nullptr, M_MAGIC, shortdesc, 0, 0, 0}}; }

#define MALLOC_DECLARE(type) extern "C" struct malloc_type type[1]

MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);

__BEGIN_DECLS
void *malloc(unsigned long size, struct malloc_type *type, int flags);
void free(void *addr, struct malloc_type *type);
void *realloc(void *addr, unsigned long size, struct malloc_type *type, int flags);
__END_DECLS
