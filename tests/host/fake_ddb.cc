// The rest of the debugger as its lexer, expressions, variables and line
// editor see it on the host: db_error throws, symbols come from a small
// table, memory from a map, and one register a test can make unavailable.

#include "fake_ddb.h"

#include "ddb/ddb.h"
#include "sys/pcpu.h"

namespace fake_ddb {
std::map<std::string, long> symbols;
std::map<unsigned long, long> memory;
bool secure;
bool have_frame = true;
long eax;
} // namespace fake_ddb

static int fake_reg(struct db_variable *vp __unused, db_expr_t *valuep, int op)
{
	if (!fake_ddb::have_frame)
		return 0;
	if (op == DB_VAR_GET)
		*valuep = fake_ddb::eax;
	else
		fake_ddb::eax = *valuep;
	return 1;
}

extern "C" {
db_addr_t db_dot, db_last_addr, db_prev, db_next;
struct db_variable db_regs[] = {{"eax", nullptr, fake_reg}};
struct db_variable *db_eregs = db_regs + 1;

void db_error(const char *s)
{
	db_flush_lex();
	throw fake_ddb::Error(s != nullptr ? s : "");
}

int db_value_of_name(const char *name, db_expr_t *valuep)
{
	auto it = fake_ddb::symbols.find(name);
	if (it == fake_ddb::symbols.end())
		return 0;
	*valuep = it->second;
	return 1;
}

db_expr_t db_get_value(db_addr_t addr, int size __unused, bool is_signed __unused)
{
	auto it = fake_ddb::memory.find(addr);
	if (it == fake_ddb::memory.end())
		db_error("*** error reading ***\n");
	return it->second;
}

int db_secure(void)
{
	return fake_ddb::secure;
}

// The machine layer's lines of "show pcpu".
void db_show_mdpcpu(struct pcpu *pc)
{
	db_printf("APIC ID      = %d\n", pc->pc_apic_id);
	db_printf("currentldt   = 0x%x\n", pc->pc_currentldt);
}
}
