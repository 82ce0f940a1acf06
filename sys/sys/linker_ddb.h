#pragma once
// Symbol queries the debugger and stack traces ask the kernel linker.

#include "sys/types.h"

typedef const void *c_linker_sym_t; // a symbol of some file, opaque

typedef struct linker_symval {
	const char *name;
	vm_offset_t value;
	size_t size;
} linker_symval_t;

__BEGIN_DECLS
int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym);
int linker_ddb_search_symbol(vm_offset_t value, c_linker_sym_t *sym,
			     long *diffp);
int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval);
__END_DECLS
