// The in-kernel debugger's back-end for the debugger framework, in its
// smallest form: it reports where the machine stopped, prints backtraces
// through the stack records and keeps one-shot breakpoints. A stop at a
// breakpoint or a trace trap is handled and execution goes on; any other
// trap is reported and left to the caller (a fatal trap then panics).

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/linker_ddb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/stack.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/trap.h"

#define DB_NBREAKPOINTS 16
#define BKPT_INST 0xcc

struct db_breakpoint {
	vm_offset_t address; // 0: free slot
	uint8_t saved;       // the instruction byte the breakpoint replaced
};

static struct db_breakpoint db_breakpoints[DB_NBREAKPOINTS];

extern "C" void db_printsym(vm_offset_t addr)
{
	c_linker_sym_t sym;
	linker_symval_t val;
	long diff;

	if (linker_ddb_search_symbol(addr, &sym, &diff) == 0 &&
	    linker_ddb_symbol_values(sym, &val) == 0 && val.name != nullptr) {
		if (diff == 0)
			db_printf("%s", val.name);
		else
			db_printf("%s+%#lx", val.name, diff);
	} else {
		db_printf("%#lx", (u_long)addr);
	}
}

extern "C" int db_init(void)
{
	return 1;
}

extern "C" void db_trace_self(void)
{
	struct stack st;

	stack_save(&st);
	stack_print(&st);
}

static struct db_breakpoint *db_find_breakpoint(vm_offset_t addr)
{
	for (auto &bp : db_breakpoints)
		if (bp.address != 0 && bp.address == addr)
			return &bp;
	return nullptr;
}

extern "C" int db_trap(int type, int code __unused)
{
	struct trapframe *tf = kdb_frame;
	struct thread *td = kdb_thread;
	bool resumable = type == T_BPTFLT || type == T_TRCTRAP;

	if (td != nullptr)
		db_printf("[ thread pid %d tid %d ]\n",
			  td->td_proc != nullptr ? (int)td->td_proc->p_pid : -1,
			  td->td_tid);
	if (tf == nullptr)
		return 0;
	vm_offset_t pc = (vm_offset_t)tf->tf_eip;
	struct db_breakpoint *bp =
	    type == T_BPTFLT ? db_find_breakpoint(pc - 1) : nullptr;
	if (bp != nullptr) {
		// One shot: put the instruction back and run it.
		*(volatile uint8_t *)bp->address = bp->saved;
		bp->address = 0;
		pc--;
		tf->tf_eip = (int)pc;
		db_printf("Breakpoint at\t");
	} else {
		db_printf("Stopped at\t");
	}
	db_printsym(pc);
	db_printf("\n");
	return resumable;
}

// A breakpoint at a symbol's address or a number (in the debugger's
// radix, or with a 0x prefix); set 0 removes it.
extern "C" int db_brkpnt(const char *where, int set)
{
	c_linker_sym_t sym;
	linker_symval_t val;
	vm_offset_t addr;
	char *end;

	if (linker_ddb_lookup(where, &sym) == 0 &&
	    linker_ddb_symbol_values(sym, &val) == 0) {
		addr = val.value;
	} else {
		addr = (vm_offset_t)strtoul(where, &end, db_radix);
		if (end == where || *end != '\0' || addr == 0)
			return EINVAL;
	}
	struct db_breakpoint *bp = db_find_breakpoint(addr);
	if (!set) {
		if (bp == nullptr)
			return ENOENT;
		*(volatile uint8_t *)addr = bp->saved;
		bp->address = 0;
		return 0;
	}
	if (bp != nullptr)
		return EEXIST;
	for (auto &slot : db_breakpoints) {
		if (slot.address == 0) {
			slot.saved = *(volatile uint8_t *)addr;
			slot.address = addr;
			*(volatile uint8_t *)addr = BKPT_INST;
			return 0;
		}
	}
	return ENOSPC;
}

KDB_BACKEND(ddb, db_init, db_trace_self, db_trap, db_brkpnt);
