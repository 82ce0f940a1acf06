#pragma once
// Debugging aids for zones: items filled with a pattern while free, and
// slab-level checks of double and foreign frees.

#include "vm/uma.h"

struct uma_slab;

__BEGIN_DECLS
int trash_ctor(void *mem, int size, void *arg, int flags);
void trash_dtor(void *mem, int size, void *arg);
int trash_init(void *mem, int size, int flags);
void trash_fini(void *mem, int size);
int mtrash_ctor(void *mem, int size, void *arg, int flags);
void mtrash_dtor(void *mem, int size, void *arg);
int mtrash_init(void *mem, int size, int flags);
void mtrash_fini(void *mem, int size);

struct uma_slab *uma_dbg_getslab(uma_zone_t zone, void *item);
void uma_dbg_free(uma_zone_t zone, struct uma_slab *slab, void *item);
void uma_dbg_alloc(uma_zone_t zone, struct uma_slab *slab, void *item);
__END_DECLS
