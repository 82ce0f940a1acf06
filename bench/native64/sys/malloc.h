#pragma once
// Typed allocation over the benchmark's glue, for the native 64-bit build;
// see sys/types.h beside this file.

#include "sys/types.h"

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZERO 0x0100

struct malloc_type {
	const char *ks_shortdesc;
};

#define malloc k_malloc
#define free k_free
extern "C" void *k_malloc(unsigned long size, struct malloc_type *type, int flags);
extern "C" void k_free(void *addr, struct malloc_type *type);

#define MALLOC_DEFINE(type, shortdesc, longdesc)                               \
	extern "C" {                                                           \
	struct malloc_type type[1] = {{shortdesc}};                            \
	}
#define MALLOC_DECLARE(type) extern "C" struct malloc_type type[1]
