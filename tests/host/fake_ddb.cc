// The rest of the debugger as its lexer, expressions, variables and line
// editor see it on the host: db_error throws, symbols come from a small
// table, memory from a map, and one register a test can make unavailable.

#include "fake_ddb.h"

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"

namespace fake_ddb {
std::map<std::string, long> symbols;
std::map<unsigned long, long> memory;
int get_size;
bool get_signed;
bool secure;
bool have_frame = true;
long eax;
int watch_sets, watch_clears;
} // namespace fake_ddb

// Kernel text for the argument count: addresses a test can point into.
__asm__(".data\n.globl btext, etext\nbtext:\n.space 256\netext:\n.byte 0\n.previous\n");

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

db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed)
{
	fake_ddb::get_size = size;
	fake_ddb::get_signed = is_signed;
	auto it = fake_ddb::memory.find(addr);
	if (it == fake_ddb::memory.end())
		db_error("*** error reading ***\n");
	return it->second;
}

// A word of the map read as bytes; an address the map lacks faults.
int db_read_bytes(vm_offset_t addr, size_t size, char *data)
{
	auto it = fake_ddb::memory.find(addr);
	if (it == fake_ddb::memory.end())
		return 1;
	for (size_t i = 0; i < size; i++)
		data[i] = (char)((unsigned long)it->second >> (8 * (i % sizeof(long))));
	return 0;
}

// Byte writes into the map; an address the map lacks faults.
int db_write_bytes(vm_offset_t addr, size_t size, char *data)
{
	for (size_t i = 0; i < size; i++)
		if (fake_ddb::memory.find(addr + i) == fake_ddb::memory.end())
			return 1;
	for (size_t i = 0; i < size; i++)
		fake_ddb::memory[addr + i] = (u_char)data[i];
	return 0;
}

void db_put_value(db_addr_t addr, int size __unused, db_expr_t value)
{
	fake_ddb::memory[addr] = value;
}

// The symbol table is fake_ddb::symbols; the nearest at or below wins.
static const std::pair<const std::string, long> *fake_nearest(db_addr_t val)
{
	const std::pair<const std::string, long> *best = nullptr;
	for (const auto &s : fake_ddb::symbols)
		if ((db_addr_t)s.second <= val && s.first.find(':') == std::string::npos &&
		    (best == nullptr || s.second > best->second))
			best = &s;
	return best;
}

c_db_sym_t db_search_symbol(db_addr_t val, db_strategy_t strategy __unused, db_expr_t *offp)
{
	auto *s = fake_nearest(val);
	*offp = s != nullptr ? (db_expr_t)(val - (db_addr_t)s->second) : (db_expr_t)val;
	return (c_db_sym_t)s;
}

void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep)
{
	auto *s = (const std::pair<const std::string, long> *)sym;
	if (namep != nullptr)
		*namep = s->first.c_str();
	if (valuep != nullptr)
		*valuep = s->second;
}

void db_print_or_log_sym(db_expr_t off, db_strategy_t strategy __unused, int level)
{
	auto *s = fake_nearest((db_addr_t)off);
	if (s == nullptr)
		db_printf_or_log(level, "%#lr", off);
	else if ((db_addr_t)off == (db_addr_t)s->second)
		db_printf_or_log(level, "%s", s->first.c_str());
	else
		db_printf_or_log(level, "%s+%#lx", s->first.c_str(), (long)((db_addr_t)off - s->second));
}

void db_printsym(db_expr_t off, db_strategy_t strategy)
{
	db_print_or_log_sym(off, strategy, 0);
}

void db_print_loc_and_inst(db_addr_t loc)
{
	db_printsym((db_expr_t)loc, DB_STGY_PROC);
	db_printf(":\tinst\n");
}

db_addr_t db_pc(void)
{
	if (kdb_thrctx != nullptr)
		return (db_addr_t)kdb_thrctx->pcb_eip;
	return kdb_frame != nullptr ? (db_addr_t)kdb_frame->tf_eip : 0;
}

struct pcb *kdb_thr_ctx(struct thread *td)
{
	return td != nullptr ? td->td_pcb : nullptr;
}

int db_cmd_loop_done;

void db_set_watchpoints(void)
{
	fake_ddb::watch_sets++;
}

void db_clear_watchpoints(void)
{
	fake_ddb::watch_clears++;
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
