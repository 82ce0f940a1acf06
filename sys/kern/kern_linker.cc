// The kernel linker's symbol queries for the debugger and stack traces.
// For now the only file is the kernel itself, whose dynamic symbol table
// (every global, reached through _DYNAMIC: DT_HASH for the count, DT_SYMTAB
// and DT_STRTAB) answers them; loaded files join later.

#include "sys/errno.h"
#include "sys/linker_ddb.h"
#include "sys/systm.h"

namespace {

struct elf_dyn {
	int32_t d_tag;
	uint32_t d_val;
};

struct elf_sym {
	uint32_t st_name;
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
};
static_assert(sizeof(elf_sym) == 16);

constexpr int DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6;
constexpr int STT_OBJECT = 1, STT_FUNC = 2;

struct symtab {
	const elf_sym *syms;
	const char *strs;
	uint32_t nsyms;
};

} // namespace

extern "C" char _DYNAMIC[] __attribute__((weak));

// The kernel is linked at its run-time address: the table's pointers need
// no relocation.
static const symtab *kernel_symtab(void)
{
	static symtab tab;
	static bool looked;
	if (looked)
		return tab.syms != nullptr ? &tab : nullptr;
	looked = true;
	if (_DYNAMIC == nullptr)
		return nullptr;
	const uint32_t *hash = nullptr;
	for (auto d = (const elf_dyn *)(void *)_DYNAMIC; d->d_tag != DT_NULL; d++) {
		switch (d->d_tag) {
		case DT_HASH: hash = (const uint32_t *)d->d_val; break;
		case DT_STRTAB: tab.strs = (const char *)d->d_val; break;
		case DT_SYMTAB: tab.syms = (const elf_sym *)d->d_val; break;
		}
	}
	if (hash == nullptr || tab.strs == nullptr || tab.syms == nullptr) {
		tab.syms = nullptr;
		return nullptr;
	}
	tab.nsyms = hash[1]; // the chain count is the symbol count
	return &tab;
}

static bool named(const symtab *t, const elf_sym *s)
{
	int type = s->st_info & 0xf;
	return s->st_name != 0 && s->st_shndx != 0 && t->strs[s->st_name] != '\0' &&
	       (type == STT_FUNC || type == STT_OBJECT || type == 0);
}

extern "C" int linker_ddb_lookup(const char *symstr, c_linker_sym_t *sym)
{
	const symtab *t = kernel_symtab();
	if (t == nullptr)
		return ENOENT;
	for (uint32_t i = 1; i < t->nsyms; i++) {
		const elf_sym *s = &t->syms[i];
		if (named(t, s) && strcmp(t->strs + s->st_name, symstr) == 0) {
			*sym = s;
			return 0;
		}
	}
	return ENOENT;
}

// The nearest symbol at or below the address; on equal distance the
// later one in the table; the address itself bounds the distance.
extern "C" int linker_ddb_search_symbol(vm_offset_t value, c_linker_sym_t *sym,
					long *diffp)
{
	const symtab *t = kernel_symtab();
	const elf_sym *best = nullptr;
	vm_offset_t bestdiff = value;

	if (t != nullptr) {
		for (uint32_t i = 1; i < t->nsyms && bestdiff != 0; i++) {
			const elf_sym *s = &t->syms[i];
			if (!named(t, s) || s->st_value > value)
				continue;
			vm_offset_t diff = value - s->st_value;
			if (diff < bestdiff || (best != nullptr && diff == bestdiff)) {
				best = s;
				bestdiff = diff;
			}
		}
	}
	*sym = best;
	*diffp = (long)bestdiff;
	return best != nullptr ? 0 : ENOENT;
}

extern "C" int linker_ddb_symbol_values(c_linker_sym_t sym, linker_symval_t *symval)
{
	const symtab *t = kernel_symtab();
	auto s = (const elf_sym *)sym;
	if (t == nullptr || s < t->syms || s >= t->syms + t->nsyms)
		return ENOENT;
	symval->name = t->strs + s->st_name;
	symval->value = s->st_value;
	symval->size = s->st_size;
	return 0;
}
