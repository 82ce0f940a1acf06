#pragma once
// What the routing socket hands the message codecs: the memory type of
// decoded messages and the allocator callbacks over it.

#include "sys/malloc.h"

MALLOC_DECLARE(M_IDL_DECODE);

__BEGIN_DECLS
// Callbacks of the codecs (idl_alloc_fn, idl_free_fn): the allocation may
// wait; the argument is not used.
void *kernel_idl_alloc(uint32_t size, void *arg);
void kernel_idl_free(void *ptr, void *arg);
__END_DECLS
