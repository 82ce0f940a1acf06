// Stack traces for the debugger, in their first form: the frame-pointer
// chain of a kernel stack, one line per frame with the guessed arguments.

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/stack.h"
#include "sys/systm.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"

static bool db_kernel_addr(db_addr_t a)
{
	return a >= 0xbfc00000U && a < 0xfffff000U;
}

// How many words the caller pops after the call: an "add $n, %esp" or a
// "pop %ecx" at the return address, else 5.
static int db_numargs(db_addr_t frame)
{
	db_addr_t ret = (db_addr_t)db_get_value(frame + 4, 4, false);
	if (ret < (db_addr_t)btext || ret >= (db_addr_t)etext)
		return 5;
	int inst = (int)db_get_value(ret, 1, false);
	if (inst == 0x59)
		return 1;
	if (inst == 0x83 && db_get_value(ret + 1, 1, false) == 0xc4)
		return (int)db_get_value(ret + 2, 1, false) / 4;
	return 5;
}

static void db_print_stack_entry(const char *name, int narg, db_addr_t argp,
				 db_addr_t callpc, int level)
{
	db_printf_or_log(level, "%s(", name != nullptr ? name : "??");
	for (int i = 0; i < narg; i++) {
		if (i != 0)
			db_printf_or_log(level, ",");
		db_printf_or_log(level, "%lr", db_get_value(argp + 4 * i, 4, false));
	}
	db_printf_or_log(level, ") at ");
	db_print_or_log_sym((db_expr_t)callpc, DB_STGY_PROC, level);
	db_printf_or_log(level, "\n");
}

static const char *db_name_at(db_addr_t pc)
{
	db_expr_t off;
	const char *name;
	c_db_sym_t sym = db_search_symbol(pc, DB_STGY_ANY, &off);
	db_symbol_values(sym, &name, nullptr);
	return sym == C_DB_SYM_NULL ? nullptr : name;
}

static int db_backtrace(struct thread *td __unused, db_addr_t frame, db_addr_t pc,
			int count, int level)
{
	if (count == -1)
		count = 1024;
	for (bool first = true; count-- > 0 && !db_pager_quit; first = false) {
		const char *name = db_name_at(pc);
		if (first && name != nullptr && strcmp(name, "fork_trampoline") == 0) {
			db_print_stack_entry(name, 0, 0, pc, level);
			break;
		}
		db_print_stack_entry(name, db_numargs(frame), frame + 8, pc, level);
		db_addr_t next_pc = (db_addr_t)db_get_value(frame + 4, 4, false);
		db_addr_t next_frame = (db_addr_t)db_get_value(frame, 4, false);
		if (db_kernel_addr(next_pc) && !db_kernel_addr(next_frame)) {
			db_print_stack_entry(db_name_at(next_pc), 0, 0, next_pc, level);
			break;
		}
		if (!db_kernel_addr(next_frame))
			break;
		pc = next_pc;
		frame = next_frame;
	}
	return 0;
}

extern "C" int db_trace_thread(struct thread *td, int count)
{
	struct pcb *ctx = kdb_thr_ctx(td);
	if (ctx == nullptr)
		return 0;
	return db_backtrace(td, (db_addr_t)ctx->pcb_ebp, (db_addr_t)ctx->pcb_eip, count, 0);
}

// The framework's trace of the current context (a panic's): the return
// addresses of this stack, each with its symbol.
extern "C" void db_trace_self(void)
{
	struct stack st;
	stack_save(&st);
	for (int i = 0; i < st.depth; i++) {
		db_expr_t off;
		const char *name;
		c_db_sym_t sym = db_search_symbol(st.pcs[i], DB_STGY_PROC, &off);
		db_symbol_values(sym, &name, nullptr);
		if (sym == C_DB_SYM_NULL || name == nullptr)
			db_printf("#%d %p\n", i, (void *)st.pcs[i]);
		else
			db_printf("#%d %p at %s+%#lx\n", i, (void *)st.pcs[i], name, off);
	}
}
