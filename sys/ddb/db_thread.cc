// Threads in the debugger: the selected thread, selecting another, the
// list of every thread with its innermost frame, and the registers.

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/pcb.h"

// Shows, selects and lists threads, and prints the registers. The selection lives in kdb_thread
// and changes through kdb_thr_select, after which the location printed is the new thread's. Two
// commands install their own jump buffer around work that may fail: db_set_thread cleans up and
// passes the failure on, while db_show_threads drops it and goes on to the next thread.
extern "C" void db_print_thread(void)
{
	struct thread *td = kdb_thread;
	if (td == nullptr)
		return;
	db_printf("[thread pid %d tid %ld ]\n",
		  td->td_proc != nullptr ? (int)td->td_proc->p_pid : -1,
		  (long)td->td_tid);
}

// thread [id]: the id is read in decimal.
extern "C" void db_set_thread(int addr __unused, int have_addr __unused,
			      int count __unused, const char *modif __unused)
{
	// The parser takes its base from the global db_radix, so it is changed for one expression and
	// put back on both ways out. Left at 16, an id typed as 100 would mean 256.
	db_expr_t radix = db_radix, tid;
	db_radix = 10;
	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	// A parse error lands here. The previous buffer goes back first, so that kdb_reenter unwinds
	// to the caller's handler and not to this one again.
	if (setjmp(&jb) != 0) {
		db_radix = radix;
		kdb_jmpbuf(prev);
		kdb_reenter();
	}
	int have_id = db_expression(&tid);
	kdb_jmpbuf(prev);
	db_radix = radix;
	db_skip_to_eol();

	if (have_id) {
		struct thread *td = kdb_thr_lookup((int)tid);
		if (td == nullptr) {
			db_printf("%d: invalid thread\n", (int)tid);
			return;
		}
		if (kdb_thr_select(td) != 0) {
			db_printf("unable to switch to thread %ld\n", (long)td->td_tid);
			return;
		}
		db_dot = db_pc();
	}
	db_print_thread();
	db_print_loc_and_inst(db_pc());
}

extern "C" void db_show_threads(int addr __unused, int have_addr __unused,
				int count __unused, const char *modif __unused)
{
	db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	for (struct thread *td = kdb_thr_first(); td != nullptr && !db_pager_quit;
	     td = kdb_thr_next(td)) {
		db_printf("  %6ld (%p)  ", (long)td->td_tid, (void *)td);
		struct _jmp_buf jb;
		struct _jmp_buf *prev = kdb_jmpbuf(&jb);
		// A failed trace returns here with a nonzero value, which skips the trace and costs only
		// this thread's frame.
		if (setjmp(&jb) == 0)
			db_trace_thread(td, 1);
		kdb_jmpbuf(prev);
		// A trace cut off in mid-line leaves the column nonzero; only then is a newline needed.
		if (db_print_position() != 0)
			db_printf("\n");
	}
}

extern "C" void db_show_regs(int addr __unused, int have_addr __unused,
			     int count __unused, const char *modif __unused)
{
	for (struct db_variable *vp = db_regs; vp < db_eregs; vp++) {
		db_expr_t value, offset;
		const char *name;
		if (!db_read_variable(vp, &value))
			continue;
		db_printf("%-12s%#10lr", vp->name, value);
		c_db_sym_t sym = db_search_symbol((db_addr_t)value, DB_STGY_XTRN, &offset);
		db_symbol_values(sym, &name, nullptr);
		// An offset equal to the value means a symbol at address 0, which says nothing about a
		// plain number in a register.
		if (sym != C_DB_SYM_NULL && name != nullptr &&
		    (u_long)offset <= (u_long)db_maxoff && offset != value) {
			db_printf("\t%s", name);
			if (offset != 0)
				db_printf("+%+#lr", offset);
		}
		db_printf("\n");
	}
	db_print_loc_and_inst(db_pc());
}
