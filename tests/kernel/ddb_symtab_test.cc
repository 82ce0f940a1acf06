// The "elf" symbol table's own primitives over a small table made here
// (16-byte ELF32 entries: name offset, value, size, info): lookup by name,
// and the nearest-symbol search with its strategies, its preference for a
// global symbol at equal distance and its early stop at distance 0.

#include "ddb/ddb.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/types.h"

namespace {

struct elf32_sym {
	uint32_t name, value, size;
	uint8_t info, other;
	uint16_t shndx;
};
static_assert(sizeof(elf32_sym) == 16);

constexpr uint8_t info(int bind, int type) { return (uint8_t)(bind << 4 | type); }

char strs[] = "\0a_local\0b_global\0c_func\0d_section\0z_global\0";
// Offsets of the names in strs.
enum { A = 1, B = 9, C = 18, D = 25, Z = 35 };

elf32_sym syms[] = {
    {A, 0x1000, 0, info(0, 2), 0, 1},   // local function
    {B, 0x1000, 0, info(1, 1), 0, 1},   // global object
    {C, 0x1000, 0, info(1, 2), 0, 1},   // global function
    {0, 0x1800, 0, info(1, 2), 0, 1},   // no name: never found
    {D, 0x1f00, 0, info(0, 3), 0, 1},   // a section: never found
    {Z, 0x3000, 0, info(1, 2), 0, 1},
};

db_symtab_t table()
{
	return db_symtab_t{"elf", (char *)syms, (char *)(syms + 6), strs};
}

const char *name_of(db_symtab_t *t, c_db_sym_t s)
{
	const char *n = nullptr;
	db_expr_t v = 0;
	if (s == C_DB_SYM_NULL)
		return "(none)";
	X_db_symbol_values(t, s, &n, &v);
	return n;
}

} // namespace

KTEST(ddb_elf_table_primitives)
{
	db_symtab_t t = table();
	struct {
		db_addr_t at;
		db_strategy_t strategy;
		const char *want;
		db_expr_t diff;
	} rows[] = {
	    // At equal distance a global symbol wins over a local one.
	    {0x1010, DB_STGY_ANY, "b_global", 0x10},
	    // At distance 0 the first global symbol ends an any-symbol search.
	    {0x1000, DB_STGY_ANY, "b_global", 0},
	    // A procedure search stops at a global function only; b stays first.
	    {0x1000, DB_STGY_PROC, "b_global", 0},
	    {0x1000, DB_STGY_XTRN, "b_global", 0},
	    // Unnamed symbols and sections are passed over.
	    {0x1f10, DB_STGY_ANY, "b_global", 0xf10},
	    {0x3004, DB_STGY_PROC, "z_global", 4},
	    // Nothing at or below: no symbol, the address itself as distance.
	    {0x0800, DB_STGY_ANY, "(none)", 0x800},
	};
	for (auto &r : rows) {
		db_expr_t diff = -1;
		c_db_sym_t s = X_db_search_symbol(&t, r.at, r.strategy, &diff);
		KT_CHECK_STREQ(name_of(&t, s), r.want);
		KT_CHECK_EQ(diff, r.diff);
	}
	KT_CHECK_STREQ(name_of(&t, X_db_lookup(&t, "c_func")), "c_func");
	KT_CHECK(X_db_lookup(&t, "d_section") != C_DB_SYM_NULL);
	KT_CHECK(X_db_lookup(&t, "nothing") == C_DB_SYM_NULL);
	int nargs = 7;
	KT_CHECK_EQ(X_db_sym_numargs(&t, X_db_lookup(&t, "c_func"), &nargs, nullptr), 0);
	KT_CHECK_EQ(X_db_line_at_pc(&t, X_db_lookup(&t, "c_func"), nullptr, nullptr, 0), 0);
}
