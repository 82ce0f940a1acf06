// The debugger's symbol layer over its tables: the nearest symbol of an
// address (the table with the smallest offset wins), lookup by name, with
// "table:name" asking one table only, and printing an address as a name
// and offset.

#include "ddb/ddb.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
db_symtab_t db_symtabs[MAXNOSYMTABS];
int db_nsymtab;
}

static db_symtab_t *db_last_symtab;   // the table of the last answer

extern "C" void db_add_symbol_table(char *start, char *end, const char *name,
				    char *ref)
{
	if (db_nsymtab >= MAXNOSYMTABS) {
		printf("No slots left for %s symbol table", name);
		panic("db_sym.c: db_add_symbol_table");
	}
	db_symtabs[db_nsymtab].start = start;
	db_symtabs[db_nsymtab].end = end;
	db_symtabs[db_nsymtab].name = name;
	db_symtabs[db_nsymtab].private_ = ref;
	db_nsymtab++;
}

extern "C" c_db_sym_t db_search_symbol(db_addr_t val, db_strategy_t strategy,
				       db_expr_t *offp)
{
	u_long diff = ~0UL;
	c_db_sym_t ret = C_DB_SYM_NULL;
	for (int i = 0; i < db_nsymtab; i++) {
		db_expr_t newdiff;
		c_db_sym_t sym = X_db_search_symbol(&db_symtabs[i], val, strategy,
						    &newdiff);
		if (sym != C_DB_SYM_NULL && (u_long)newdiff < diff) {
			db_last_symtab = &db_symtabs[i];
			diff = (u_long)newdiff;
			ret = sym;
		}
	}
	*offp = (db_expr_t)diff;
	return ret;
}

extern "C" void db_symbol_values(c_db_sym_t sym, const char **namep,
				 db_expr_t *valuep)
{
	db_expr_t value = 0;
	if (sym == C_DB_SYM_NULL || db_last_symtab == nullptr) {
		*namep = nullptr;
		return;
	}
	X_db_symbol_values(db_last_symtab, sym, namep, &value);
	// Shown in its source form; a few buffers, for callers holding two.
	static char names[4][96];
	static unsigned next;
	*namep = db_source_name(*namep, names[next++ % 4], sizeof(names[0]));
	if (valuep != nullptr)
		*valuep = value;
}

static db_symtab_t *db_symtab_named(const char *name, size_t len)
{
	for (int i = 0; i < db_nsymtab; i++)
		if (strlen(db_symtabs[i].name) == len &&
		    strncmp(db_symtabs[i].name, name, len) == 0)
			return &db_symtabs[i];
	return nullptr;
}

extern "C" c_db_sym_t db_lookup(const char *symstr)
{
	// "table:name"; a name beginning with a namespace ("ux::sc_sleep") has
	// no table.
	const char *colon = strchr(symstr, ':');
	if (colon != nullptr && colon[1] != ':') {
		db_symtab_t *tab = db_symtab_named(symstr, (size_t)(colon - symstr));
		if (tab == nullptr)
			db_error("invalid symbol table name");
		c_db_sym_t sym = X_db_lookup(tab, colon + 1);
		if (sym != C_DB_SYM_NULL)
			db_last_symtab = tab;
		return sym;
	}
	for (int i = 0; i < db_nsymtab; i++) {
		c_db_sym_t sym = X_db_lookup(&db_symtabs[i], symstr);
		if (sym != C_DB_SYM_NULL) {
			db_last_symtab = &db_symtabs[i];
			return sym;
		}
	}
	return C_DB_SYM_NULL;
}

extern "C" int db_value_of_name(const char *name, db_expr_t *valuep)
{
	const char *n;
	c_db_sym_t sym = db_lookup(name);
	if (sym == C_DB_SYM_NULL)
		return 0;
	db_symbol_values(sym, &n, valuep);
	return 1;
}

extern "C" void db_print_or_log_sym(db_expr_t off, db_strategy_t strategy, int level)
{
	db_expr_t d, value;
	const char *name;

	// Small numbers and the top of the address space are plain numbers.
	if (off >= -0x400001L) {
		db_printf_or_log(level, "%+#lr", off);
		return;
	}
	c_db_sym_t sym = db_search_symbol((db_addr_t)off, strategy, &d);
	db_symbol_values(sym, &name, &value);
	if (sym == C_DB_SYM_NULL)
		name = nullptr;
	if (name == nullptr || (u_long)d >= (u_long)db_maxoff) {
		db_printf_or_log(level, "%#lr", off);
		return;
	}
	db_printf_or_log(level, "%s", name);
	if (d != 0)
		db_printf_or_log(level, "+%+#lr", d);
}

extern "C" void db_printsym(db_expr_t off, db_strategy_t strategy)
{
	db_print_or_log_sym(off, strategy, 0);
}

extern "C" int db_eqname(const char *src, const char *dst, int c)
{
	if (strcmp(src, dst) == 0)
		return 1;
	return src[0] == c && strcmp(src + 1, dst) == 0;
}

// No argument counts and no line numbers are kept.
extern "C" int db_sym_numargs(c_db_sym_t sym __unused, int *nargp __unused,
			      char **argnames __unused)
{
	return 0;
}

extern "C" int db_line_at_pc(c_db_sym_t sym __unused, char **filename __unused,
			     int *linenum __unused, db_expr_t pc __unused)
{
	return 0;
}
