/*
 * Declares zones of fixed-size items: uma_zcreate makes the handle that every allocation and free
 * then takes. The two inline forms add no state, only forwarding to the _arg calls.
 */
#pragma once
// The zone allocator's interface, for the native 64-bit benchmark build;
// the benchmark's stubs implement it. See sys/types.h.

#include "sys/malloc.h"
#include "sys/types.h"

struct uma_zone;
typedef struct uma_zone *uma_zone_t;
typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);

// An alignment is given as a mask, one less than the byte count: 8-byte pointers give 7.
#define UMA_ALIGN_PTR (sizeof(void *) - 1)

extern "C" {
uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
		       uma_init uminit, uma_fini fini, int align, u_int32_t flags);
void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags);
void uma_zfree_arg(uma_zone_t zone, void *item, void *udata);
}

// Passes a null udata, so a constructor that needs an argument calls for uma_zalloc_arg.
static inline void *uma_zalloc(uma_zone_t zone, int flags)
{
	return uma_zalloc_arg(zone, nullptr, flags);
}
static inline void uma_zfree(uma_zone_t zone, void *item)
{
	uma_zfree_arg(zone, item, nullptr);
}
