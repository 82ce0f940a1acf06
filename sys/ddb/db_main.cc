// The debugger's start-up and its two kinds of symbol table: "elf", the
// kernel's own ELF symbols from the area the loader passed (locals
// included), and "kld", which holds nothing itself and asks the kernel
// linker about every loaded file.

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/linker_ddb.h"
#include "sys/systm.h"

struct db_elf_sym {
	uint32_t st_name;
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
};
static_assert(sizeof(struct db_elf_sym) == 16);

#define DB_STB_LOCAL 0
#define DB_STT_FUNC 2

static uint32_t db_get32(const char *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// The area is: a byte count, that many bytes of symbols, a byte count,
// that many bytes of strings. Answers whether it is whole and every name
// lies inside the strings.
static bool db_ksym_parse(const char *start, const char *end, char **symsp,
			  char **esymsp, char **strsp)
{
	if (start == nullptr || end < start || (size_t)(end - start) < 8)
		return false;
	size_t room = (size_t)(end - start);
	uint32_t symsz = db_get32(start);
	if (symsz % sizeof(struct db_elf_sym) != 0 || symsz > room - 8)
		return false;
	const char *syms = start + 4;
	uint32_t strsz = db_get32(syms + symsz);
	if (strsz == 0 || strsz > room - 8 - symsz)
		return false;
	const char *strs = syms + symsz + 4;
	if (strs[strsz - 1] != '\0')
		return false;
	for (const char *p = syms; p < syms + symsz; p += sizeof(struct db_elf_sym))
		if (db_get32(p) >= strsz)
			return false;
	*symsp = (char *)syms;
	*esymsp = (char *)syms + symsz;
	*strsp = (char *)strs;
	return true;
}

extern "C" int db_init(void)
{
	char *syms, *esyms, *strs;
	if (db_ksym_parse((const char *)ksym_start, (const char *)ksym_end, &syms,
			  &esyms, &strs))
		db_add_symbol_table(syms, esyms, "elf", strs);
	db_add_symbol_table(nullptr, nullptr, "kld", nullptr);
	return 1;
}

static bool db_is_kld(const db_symtab_t *stab)
{
	return stab->start == nullptr;
}

static const struct db_elf_sym *db_elf_first(const db_symtab_t *stab)
{
	return (const struct db_elf_sym *)stab->start;
}

static const struct db_elf_sym *db_elf_end(const db_symtab_t *stab)
{
	return (const struct db_elf_sym *)stab->end;
}

struct db_shown {
	const char *want;   // a name as the debugger shows it
	const char *name;   // the function's own name, once found
};

static int db_shown_match(linker_file_t lf __unused, int index __unused,
			  linker_symval_t *val, void *arg)
{
	struct db_shown *s = (struct db_shown *)arg;
	char buf[96];
	if (val->name == nullptr || val->name[0] != '_' || val->name[1] != 'Z' ||
	    strcmp(db_source_name(val->name, buf, sizeof(buf)), s->want) != 0)
		return 0;
	s->name = val->name;
	return 1;
}

// A C++ function of a loaded file typed as traces and listings show it
// ("hello_event" for "_ZL11hello_eventP6moduleiPv"). The files are
// walked without the linker's lock, as its other debugger queries are:
// the system is stopped.
static c_db_sym_t db_kld_lookup_shown(const char *symstr)
{
	struct db_shown s = {symstr, nullptr};
	for (linker_file_t lf = linker_kernel_file; lf != nullptr; lf = TAILQ_NEXT(lf, link)) {
		if (LINKER_EACH_FUNCTION_NAMEVAL(lf, db_shown_match, &s) == 0 || s.name == nullptr)
			continue;
		c_linker_sym_t lsym;
		return LINKER_LOOKUP_SYMBOL(lf, s.name, &lsym) == 0 ? (c_db_sym_t)lsym
								     : C_DB_SYM_NULL;
	}
	return C_DB_SYM_NULL;
}

extern "C" c_db_sym_t X_db_lookup(db_symtab_t *stab, const char *symstr)
{
	if (db_is_kld(stab)) {
		c_linker_sym_t lsym;
		if (linker_ddb_lookup(symstr, &lsym) == 0)
			return (c_db_sym_t)lsym;
		return strncmp(symstr, "_Z", 2) == 0 ? C_DB_SYM_NULL : db_kld_lookup_shown(symstr);
	}
	for (const struct db_elf_sym *s = db_elf_first(stab); s < db_elf_end(stab); s++)
		if (s->st_name != 0 && strcmp(stab->private_ + s->st_name, symstr) == 0)
			return (c_db_sym_t)s;
	// A C++ name as the debugger shows it: the first symbol of that
	// source form.
	if (strncmp(symstr, "_Z", 2) == 0)
		return C_DB_SYM_NULL;
	for (const struct db_elf_sym *s = db_elf_first(stab); s < db_elf_end(stab); s++) {
		const char *name = stab->private_ + s->st_name;
		char buf[96];
		if (s->st_name != 0 && name[0] == '_' && name[1] == 'Z' &&
		    strcmp(db_source_name(name, buf, sizeof(buf)), symstr) == 0)
			return (c_db_sym_t)s;
	}
	return C_DB_SYM_NULL;
}

// At equal distance a global symbol wins over a local one.
static bool db_elf_better(const struct db_elf_sym *s, u_long diff,
			  const struct db_elf_sym *best, u_long bestdiff)
{
	if (best == nullptr || diff < bestdiff)
		return true;
	return diff == bestdiff && (best->st_info >> 4) == DB_STB_LOCAL &&
	       (s->st_info >> 4) != DB_STB_LOCAL;
}

extern "C" c_db_sym_t X_db_search_symbol(db_symtab_t *stab, db_addr_t off,
					 db_strategy_t strategy, db_expr_t *diffp)
{
	if (db_is_kld(stab)) {
		c_linker_sym_t lsym;
		long diff;
		if (linker_ddb_search_symbol(off, &lsym, &diff) != 0) {
			*diffp = (db_expr_t)off;
			return C_DB_SYM_NULL;
		}
		*diffp = diff;
		return (c_db_sym_t)lsym;
	}
	const struct db_elf_sym *best = nullptr;
	u_long bestdiff = off;
	for (const struct db_elf_sym *s = db_elf_first(stab); s < db_elf_end(stab); s++) {
		int type = s->st_info & 0xf;
		if (s->st_name == 0 || s->st_value > off || type > DB_STT_FUNC)
			continue;
		u_long diff = off - s->st_value;
		if (db_elf_better(s, diff, best, bestdiff)) {
			best = s;
			bestdiff = diff;
		}
		bool global = (s->st_info >> 4) != DB_STB_LOCAL;
		if (diff == 0 && global &&
		    (strategy == DB_STGY_ANY ||
		     (strategy == DB_STGY_PROC && type == DB_STT_FUNC)))
			break;
	}
	*diffp = (db_expr_t)bestdiff;
	return (c_db_sym_t)best;
}

extern "C" void X_db_symbol_values(db_symtab_t *stab, c_db_sym_t sym,
				   const char **namep, db_expr_t *valuep)
{
	if (db_is_kld(stab)) {
		linker_symval_t lval;
		if (linker_ddb_symbol_values((c_linker_sym_t)sym, &lval) != 0) {
			*namep = nullptr;
			return;
		}
		*namep = lval.name;
		*valuep = (db_expr_t)lval.value;
		return;
	}
	const struct db_elf_sym *s = (const struct db_elf_sym *)sym;
	*namep = stab->private_ + s->st_name;
	*valuep = (db_expr_t)s->st_value;
}

extern "C" int X_db_sym_numargs(db_symtab_t *stab __unused, c_db_sym_t sym __unused,
				int *nargp __unused, char **argnames __unused)
{
	return 0;
}

extern "C" int X_db_line_at_pc(db_symtab_t *stab __unused, c_db_sym_t sym __unused,
			       char **file __unused, int *line __unused,
			       db_expr_t off __unused)
{
	return 0;
}
