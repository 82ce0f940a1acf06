// Breakpoints: one-byte trap instructions written into kernel code while
// the kernel runs, taken out at every stop, each with a hit count.

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "vm/vm_map.h"

#define NBREAKPOINTS 100
#define BKPT_INST 0xcc

struct db_breakpoint {
	struct vm_map *map;
	db_addr_t address;
	int init_count;
	int count;
	int flags;
	int bkpt_inst;          // the byte the trap replaced
	bool saved;             // bkpt_inst holds it: put it back
	struct db_breakpoint *link;
};

static struct db_breakpoint db_break_table[NBREAKPOINTS];
static struct db_breakpoint *db_next_free_breakpoint = &db_break_table[0];
static struct db_breakpoint *db_free_breakpoints;
static struct db_breakpoint *db_breakpoint_list;
static bool db_breakpoints_inserted;

static struct db_breakpoint *db_breakpoint_alloc(void)
{
	struct db_breakpoint *bkpt = db_free_breakpoints;
	if (bkpt != nullptr) {
		db_free_breakpoints = bkpt->link;
		return bkpt;
	}
	if (db_next_free_breakpoint == &db_break_table[NBREAKPOINTS]) {
		db_printf("All breakpoints used.\n");
		return nullptr;
	}
	return db_next_free_breakpoint++;
}

extern "C" struct db_breakpoint *db_find_breakpoint_here(db_addr_t addr)
{
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link)
		if (b->address == addr)
			return b;
	return nullptr;
}

// A breakpoint stops every count-th time it is hit.
extern "C" int db_breakpoint_hit_count(struct db_breakpoint *bkpt)
{
	if (--bkpt->count > 0)
		return 0;
	bkpt->count = bkpt->init_count;
	return 1;
}

// 0, or -1 when one is set there already or none is left.
extern "C" int db_set_breakpoint(db_addr_t addr, int count)
{
	if (db_find_breakpoint_here(addr) != nullptr) {
		db_printf("Already set.\n");
		return -1;
	}
	struct db_breakpoint *bkpt = db_breakpoint_alloc();
	if (bkpt == nullptr) {
		db_printf("Too many breakpoints.\n");
		return -1;
	}
	bkpt->map = kernel_map;
	bkpt->address = addr;
	bkpt->flags = 0;
	bkpt->saved = false;
	bkpt->init_count = count;
	bkpt->count = count;
	bkpt->link = db_breakpoint_list;
	db_breakpoint_list = bkpt;
	return 0;
}

extern "C" int db_delete_breakpoint(db_addr_t addr)
{
	struct db_breakpoint **prev;
	for (prev = &db_breakpoint_list; *prev != nullptr; prev = &(*prev)->link) {
		if ((*prev)->address == addr) {
			struct db_breakpoint *bkpt = *prev;
			*prev = bkpt->link;
			bkpt->link = db_free_breakpoints;
			db_free_breakpoints = bkpt;
			return 0;
		}
	}
	db_printf("Not set.\n");
	return -1;
}

// Every breakpoint's byte is saved, so that taking them out again puts
// back the instruction also where none was written. This runs as the
// kernel resumes, with no command to abandon: an address that cannot be
// read or written (a typing error, an unloaded module) is said and
// passed over.
static void db_insert_breakpoints(bool skip, db_addr_t but)
{
	if (db_breakpoints_inserted)
		return;
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link) {
		u_char inst, trap = BKPT_INST;
		b->saved = db_read_bytes(b->address, 1, (char *)&inst) == 0;
		if (b->saved) {
			b->bkpt_inst = inst;
			if ((!skip || b->address != but) &&
			    db_write_bytes(b->address, 1, (char *)&trap) != 0)
				b->saved = false;
		}
		if (!b->saved) {
			db_printf("Cannot set the breakpoint at ");
			db_printsym((db_expr_t)b->address, DB_STGY_PROC);
			db_printf("\n");
		}
	}
	db_breakpoints_inserted = true;
}

extern "C" void db_set_breakpoints(void)
{
	db_insert_breakpoints(false, 0);
}

// All but the one at an address execution resumes at without a step.
extern "C" void db_set_breakpoints_but(db_addr_t addr)
{
	db_insert_breakpoints(true, addr);
}

extern "C" void db_clear_breakpoints(void)
{
	if (!db_breakpoints_inserted)
		return;
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link) {
		if (!b->saved)
			continue;
		char inst = (char)b->bkpt_inst;
		(void)db_write_bytes(b->address, 1, &inst);
		b->saved = false;
	}
	db_breakpoints_inserted = false;
}

extern "C" void db_breakpoint_cmd(int addr, int have_addr __unused, int count,
				  const char *modif __unused)
{
	if (count == -1)
		count = 1;
	db_set_breakpoint((db_addr_t)addr, count);
}

extern "C" void db_delete_cmd(int addr, int have_addr __unused, int count __unused,
			      const char *modif __unused)
{
	db_delete_breakpoint((db_addr_t)addr);
}

extern "C" void db_listbreak_cmd(int addr __unused, int have_addr __unused,
				 int count __unused, const char *modif __unused)
{
	if (db_breakpoint_list == nullptr) {
		db_printf("No breakpoints set\n");
		return;
	}
	db_printf(" Map      Count    Address\n");
	for (struct db_breakpoint *b = db_breakpoint_list; b != nullptr; b = b->link) {
		db_printf("%s%8p %5d    ", b->map == kernel_map ? "*" : " ",
			  (void *)b->map, b->init_count);
		db_printsym((db_expr_t)b->address, DB_STGY_PROC);
		db_printf("\n");
	}
}

// The framework's breakpoint requests: a symbol name or a whole number
// in C notation.
extern "C" int db_brkpnt(const char *where, int set)
{
	db_expr_t value;
	db_addr_t addr;
	char *end;

	if (db_value_of_name(where, &value)) {
		addr = (db_addr_t)value;
	} else {
		addr = (db_addr_t)strtoul(where, &end, 0);
		if (end == where || *end != '\0')
			return ENOENT;
	}
	bool exists = db_find_breakpoint_here(addr) != nullptr;
	if (exists == (set != 0))
		return EINVAL;
	db_clear_breakpoints();
	if (set)
		db_set_breakpoint(addr, 1);
	else
		db_delete_breakpoint(addr);
	db_set_breakpoints();
	return 0;
}
