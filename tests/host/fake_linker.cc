// The kernel linker's symbol queries over a table the tests fill
// (fake::symbols), in place of the kernel's dynamic symbol table.

#include "fake_linker.h"

#include "sys/errno.h"
#include "sys/linker_ddb.h"

namespace fake {
std::vector<Symbol> symbols;
}

extern "C" int linker_ddb_lookup(const char *name, c_linker_sym_t *sym)
{
	for (auto &s : fake::symbols)
		if (s.name == name) {
			*sym = &s;
			return 0;
		}
	return ENOENT;
}

extern "C" int linker_ddb_search_symbol(vm_offset_t value, c_linker_sym_t *sym,
					long *diffp)
{
	const fake::Symbol *best = nullptr;
	vm_offset_t bestdiff = value;
	for (auto &s : fake::symbols) {
		if (s.value > value)
			continue;
		if (value - s.value < bestdiff || (best && value - s.value == bestdiff)) {
			best = &s;
			bestdiff = value - s.value;
		}
	}
	*sym = best;
	*diffp = (long)bestdiff;
	return best ? 0 : ENOENT;
}

extern "C" int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *v)
{
	auto s = (const fake::Symbol *)sym;
	if (s == nullptr)
		return ENOENT;
	v->name = s->name.c_str();
	v->value = s->value;
	v->size = s->size;
	return 0;
}
