// The debugger's back-end record, its entry from the framework, the
// command loop, the command parser with its tables (and the two linker
// sets other files add to), and the commands that belong to no more
// specific file: call, panic, reset, gdb, kill, watchdog and the traces.

#include "ddb/ddb.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/watchdog.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/trap.h"

extern "C" {
// db_dot is the address a command uses when none is typed. Commands marked CS_SET_DOT leave their
// new dot in db_prev, and an empty line goes on from db_next.
db_addr_t db_dot, db_last_addr, db_prev, db_next;
// The command loop clears this on entry and runs until a command makes it non-zero.
int db_cmd_loop_done;
// What an empty line repeats. It is not reset when the loop starts, so it carries over from one
// stop to the next.
struct command *db_last_command;
// Weak, so its address is null in a kernel that does not define it; test the address before
// touching the variable.
extern int (*do_db_log_stack_trace_cmd)(const char *) __attribute__((weak));
}

SET_DECLARE(db_cmd_set, struct command);
SET_DECLARE(db_show_cmd_set, struct command);

// Handlers of the other files.
extern "C" {
db_cmdfcn_t db_print_cmd, db_examine_cmd, db_search_cmd, db_write_cmd;
db_cmdfcn_t db_delete_cmd, db_breakpoint_cmd, db_single_step_cmd;
db_cmdfcn_t db_continue_cmd, db_trace_until_call_cmd;
db_cmdfcn_t db_trace_until_matching_cmd, db_ps, db_set_thread;
db_cmdfcn_t db_show_regs, db_show_threads;
db_cmdfcn_t db_deletewatch_cmd, db_watchpoint_cmd, db_deletehwatch_cmd;
db_cmdfcn_t db_hwatchpoint_cmd;
static db_cmdfcn_t db_stack_trace, db_stack_trace_all, db_fncall, db_gdb;
static db_cmdfcn_t db_reset, db_kill, db_watchdog;
}

extern "C" {
struct command db_show_all_cmds[] = {
	{"procs", db_ps, 0, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

// An entry with a sub-table is descended into and its handler is not used, which is why "all" has
// none.
struct command db_show_cmds[] = {
	{"all", nullptr, 0, db_show_all_cmds},
	{"registers", db_show_regs, 0, nullptr},
	{"breaks", db_listbreak_cmd, 0, nullptr},
	{"threads", db_show_threads, 0, nullptr},
	{nullptr, nullptr, 0, nullptr},
};

// Short forms such as "s" are entries of their own: "search" and "set" also begin with s, but an
// exact match wins over them. The null name ends every walk of the table.
struct command db_command_table[] = {
	{"print", db_print_cmd, 0, nullptr},
	{"p", db_print_cmd, 0, nullptr},
	{"examine", db_examine_cmd, CS_SET_DOT, nullptr},
	{"x", db_examine_cmd, CS_SET_DOT, nullptr},
	{"search", db_search_cmd, CS_OWN | CS_SET_DOT, nullptr},
	{"set", db_set_cmd, CS_OWN, nullptr},
	{"write", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
	{"w", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
	{"delete", db_delete_cmd, 0, nullptr},
	{"d", db_delete_cmd, 0, nullptr},
	{"break", db_breakpoint_cmd, 0, nullptr},
	{"dwatch", db_deletewatch_cmd, 0, nullptr},
	{"watch", db_watchpoint_cmd, CS_MORE, nullptr},
	{"dhwatch", db_deletehwatch_cmd, 0, nullptr},
	{"hwatch", db_hwatchpoint_cmd, 0, nullptr},
	{"step", db_single_step_cmd, 0, nullptr},
	{"s", db_single_step_cmd, 0, nullptr},
	{"continue", db_continue_cmd, 0, nullptr},
	{"c", db_continue_cmd, 0, nullptr},
	{"until", db_trace_until_call_cmd, 0, nullptr},
	{"next", db_trace_until_matching_cmd, 0, nullptr},
	{"match", db_trace_until_matching_cmd, 0, nullptr},
	{"trace", db_stack_trace, CS_OWN, nullptr},
	{"alltrace", db_stack_trace_all, 0, nullptr},
	{"where", db_stack_trace, CS_OWN, nullptr},
	{"bt", db_stack_trace, CS_OWN, nullptr},
	{"call", db_fncall, CS_OWN, nullptr},
	{"show", nullptr, 0, db_show_cmds},
	{"ps", db_ps, 0, nullptr},
	{"gdb", db_gdb, 0, nullptr},
	{"reset", db_reset, 0, nullptr},
	{"kill", db_kill, CS_OWN, nullptr},
	{"watchdog", db_watchdog, 0, nullptr},
	{"thread", db_set_thread, CS_OWN, nullptr},
	{nullptr, nullptr, 0, nullptr},
};
}
// 34 commands and the terminator; the number has to change along with the table.
static_assert(nitems(db_command_table) == 35);

// Search results.
#define CMD_UNIQUE 0
// The typed name is the start of just one command, as "exam" is of "examine".
#define CMD_FOUND 1
#define CMD_NONE 2
#define CMD_AMBIGUOUS 3
#define CMD_HELP 4

// One candidate: answers true on an exact match, which ends the search.
static bool db_cmd_match(const char *name, struct command *cmd,
			 struct command **cmdp, int *resultp)
{
	const char *lp = name, *rp = cmd->name;
	while (*lp == *rp) {
		if (*lp == '\0') {
			*cmdp = cmd;
			*resultp = CMD_UNIQUE;
			return true;
		}
		lp++;
		rp++;
	}
	// The typed name ended first, so it is a prefix of this command. A second prefix match makes
	// the result ambiguous, yet the search goes on because an exact match may still follow.
	if (*lp == '\0') {
		if (*resultp == CMD_NONE) {
			*cmdp = cmd;
			*resultp = CMD_FOUND;
		} else {
			*resultp = CMD_AMBIGUOUS;
		}
	}
	return false;
}

// Searches the table first and then the linker set, so an exact name in the table hides the same
// name in the set. *cmdp is meaningful only for CMD_UNIQUE and CMD_FOUND: it is untouched when
// nothing matches and holds just the first candidate when several do.
extern "C" int db_cmd_search(const char *name, struct command *table,
			     struct command **aux_start, struct command **aux_end,
			     struct command **cmdp)
{
	int result = CMD_NONE;
	for (struct command *cmd = table; cmd->name != nullptr; cmd++)
		if (db_cmd_match(name, cmd, cmdp, &result))
			return result;
	// A null start means there is no linker set for this table.
	for (struct command **aux = aux_start; aux != nullptr && aux < aux_end; aux++)
		if (db_cmd_match(name, *aux, cmdp, &result))
			return result;
	// Tried only when no command matched, so a real command starting with "help" would come first.
	// Only four characters are compared, so "helpme" asks for help as well.
	if (result == CMD_NONE && strncmp(name, "help", 4) == 0)
		result = CMD_HELP;
	return result;
}

extern "C" void db_cmd_list(struct command *table, struct command **aux_start,
			    struct command **aux_end)
{
	for (struct command *cmd = table; cmd->name != nullptr; cmd++) {
		db_printf("%-12s", cmd->name);
		db_end_line();
	}
	for (struct command **aux = aux_start; aux != nullptr && aux < aux_end; aux++) {
		db_printf("%-12s", (*aux)->name);
		db_end_line();
	}
}

static void db_help(struct command *table, struct command **aux_start,
		    struct command **aux_end)
{
	db_printf("    DDB Quick Help  \n");
	db_printf("  -------------------  \n");
	db_printf("Type 'c' to continue, 'reset' or 'panic' to restart. \n\n");
	db_cmd_list(table, aux_start, aux_end);
}

// Finds the command a line names, descending into sub-tables; none when
// the line was answered already.
static struct command *db_find_command(struct command *table,
				       struct command **aux_start,
				       struct command **aux_end)
{
	struct command *cmd = nullptr;
	for (;;) {
		// Unique and prefix matches have no case and fall out of the switch with cmd set. "show
		// all procs" takes three passes: "show" leads to db_show_cmds, "all" to db_show_all_cmds,
		// and "procs" to db_ps.
		switch (db_cmd_search(db_tok_string, table, aux_start, aux_end, &cmd)) {
		case CMD_NONE:
			db_printf("No such command\n");
			return nullptr;
		case CMD_AMBIGUOUS:
			db_printf("Ambiguous\n");
			return nullptr;
		case CMD_HELP:
			db_help(table, aux_start, aux_end);
			return nullptr;
		}
		if (cmd->more == nullptr)
			return cmd;
		table = cmd->more;
		// Only "show" has a linker set of its own; the other sub-tables are searched alone.
		if (table == db_show_cmds) {
			aux_start = SET_BEGIN(db_show_cmd_set);
			aux_end = SET_LIMIT(db_show_cmd_set);
		} else {
			aux_start = aux_end = nullptr;
		}
		// Reading the token also puts the next name in db_tok_string for the following pass.
		// Without a name, as in a bare "show", the choices are listed and no command runs.
		if (db_read_token() != tIDENT) {
			db_cmd_list(table, aux_start, aux_end);
			return nullptr;
		}
	}
}

struct db_args {
	db_expr_t addr;
	// Set only when an address was typed, so a handler can tell that from the default dot.
	int have_addr;
	// -1 when no count was typed; db_breakpoint_cmd, for one, turns that into 1.
	db_expr_t count;
	char modif[TOK_STRING_SIZE];
};

// The standard syntax: [/modifier] [address] [,count].
static bool db_std_args(struct command *cmd, struct db_args *a)
{
	// For "x/xb foo,4" this leaves modif "xb", the address of foo with have_addr 1, and count 4.
	// Each part is optional, and a token that does not belong to it is put back for the next part.
	int t = db_read_token();
	if (t == tSLASH) {
		if (db_read_token() != tIDENT) {
			db_printf("Bad modifier\n");
			return false;
		}
		strlcpy(a->modif, db_tok_string, sizeof(a->modif));
	} else {
		db_unread_token(t);
	}
	if (db_expression(&a->addr)) {
		// A typed address becomes the dot before the handler runs, and stays so even if the count
		// after it is bad.
		db_dot = (db_addr_t)a->addr;
		db_last_addr = db_dot;
		a->have_addr = 1;
	} else {
		a->addr = (db_expr_t)db_dot;
	}
	t = db_read_token();
	if (t == tCOMMA) {
		if (!db_expression(&a->count)) {
			db_printf("Count missing\n");
			return false;
		}
	} else {
		db_unread_token(t);
	}
	// Commands marked CS_MORE read further operands from the line themselves, so the rest must be
	// left for them.
	if ((cmd->flag & CS_MORE) == 0)
		db_skip_to_eol();
	return true;
}

// Reads and runs one command. A syntax error drops the rest of the line and leaves the command to
// be repeated as it was.
extern "C" void db_command(struct command **last_cmdp, struct command *cmd_table,
			   struct command **aux_start, struct command **aux_end)
{
	struct db_args a = {(db_expr_t)db_dot, 0, -1, {0}};
	struct command *cmd;
	int t = db_read_token();

	if (t == tEOL) {
		// An empty line repeats the last command after what it showed.
		cmd = *last_cmdp;
		a.addr = (db_expr_t)db_next;
		// A repeat runs with count 1 and no modifier, not with those of the first run.
		a.count = 1;
		if (cmd == nullptr)
			return;
	} else if (t == tEXCL) {
		// "!" is short for "call", but does not become the command an empty line repeats.
		db_fncall(0, 0, 0, nullptr);
		return;
	} else if (t != tIDENT) {
		db_printf("?\n");
		db_flush_lex();
		return;
	} else {
		cmd = db_find_command(cmd_table, aux_start, aux_end);
		if (cmd == nullptr) {
			db_flush_lex();
			return;
		}
		// Commands marked CS_OWN parse the line themselves and are handed the defaults: the dot,
		// have_addr 0 and count -1.
		if ((cmd->flag & CS_OWN) == 0 && !db_std_args(cmd, &a)) {
			db_flush_lex();
			return;
		}
	}
	*last_cmdp = cmd;
	if (cmd->fcn == nullptr) {
		db_printf("Not available in this kernel\n");
		db_flush_lex();
		return;
	}
	// Cleared so that a quit from an earlier command's output does not cut this one short.
	db_pager_quit = 0;
	cmd->fcn((int)a.addr, a.have_addr, (int)a.count, a.modif);
	db_setup_paging(nullptr, nullptr, -1);
	// After a CS_SET_DOT command the dot follows what it handled; after the others the dot stays,
	// and an empty line continues from it.
	if (cmd->flag & CS_SET_DOT)
		db_dot = db_prev;
	else
		db_next = db_dot;
}

// A command that fails through db_error does not return here: it jumps back into db_trap, which
// starts this loop afresh.
extern "C" void db_command_loop(void)
{
	db_prev = db_next = db_dot;
	db_cmd_loop_done = 0;
	while (!db_cmd_loop_done) {
		// Output that stopped in mid-line is ended first, so the prompt starts at the left edge.
		if (db_print_position() != 0)
			db_printf("\n");
		db_printf("db> ");
		(void)db_read_line();
		db_command(&db_last_command, db_command_table, SET_BEGIN(db_cmd_set),
			   SET_LIMIT(db_cmd_set));
	}
}

// Abandons the current command: drops the rest of the input line and jumps to the buffer last set
// with kdb_jmpbuf. Pass null when the message has been printed already.
extern "C" void db_error(const char *s)
{
	if (s != nullptr)
		db_printf("%s", s);
	db_flush_lex();
	kdb_reenter();
	// Outside a stop there is nothing to return to.
	panic("db_error");
}

// Writes, calls and variable changes are refused to a console that is not
// the secure one while the system runs above secure level 0.
extern "C" int db_secure(void)
{
	return secureconsole == 0 && securelevel > 0;
}

// A fault resumed with nothing changed comes straight back: each stop at
// one says so, and counts the stops at the same instruction in a row.
static int db_fault_type = -1, db_fault_times;
static db_addr_t db_fault_pc;

static void db_note_fault(int type, db_addr_t pc)
{
	if (type == db_fault_type && pc == db_fault_pc)
		db_fault_times++;
	else
		db_fault_times = 1;
	db_fault_type = type;
	db_fault_pc = pc;
	if (db_fault_times > 1)
		db_printf("The same fault again (%d times in a row): ", db_fault_times);
	else
		db_printf("A fault: ");
	db_printf("\"c\" runs the faulting instruction again; \"panic\" ends here, "
		  "\"reset\" restarts\n");
}

// Entry for every stop. Returns 0 when there is no console to talk to, and 1 once the stop has
// been dealt with and execution may resume.
extern "C" int db_trap(int type, int code __unused)
{
	if (cnunavailable())
		return 0;
	int bkpt = type == T_BPTFLT;
	int watch = (type == T_TRCTRAP && db_md_watch_hit()) || db_watch_hit();
	// A watchpoint hit, or any trap other than a breakpoint or trace trap, ends a step or run in
	// progress, so that the check below stops here.
	if (watch || db_watch_hit_after() || (type != T_TRCTRAP && type != T_BPTFLT))
		db_run_stop_now();
	// Passed by address because the check may change bkpt, which then selects the "Breakpoint at"
	// or "Stopped at" text. If it decides against stopping, execution resumes with no prompt.
	if (db_stop_at_pc(&bkpt)) {
		if (db_inst_count != 0)
			db_printf("After %d instructions (%d loads, %d stores),\n",
				  db_inst_count, db_load_count, db_store_count);
		struct _jmp_buf jb;
		// From here on an abandoned command comes back to this frame. The previous buffer is kept
		// so that nested uses unwind in order.
		struct _jmp_buf *prev = kdb_jmpbuf(&jb);
		// Zero on the first pass only. Coming back from an abandoned command, the location is not
		// printed again and the dot keeps its value.
		if (setjmp(&jb) == 0) {
			db_dot = db_pc();
			db_print_thread();
			db_printf(bkpt ? "Breakpoint at\t" : "Stopped at\t");
			db_print_loc_and_inst(db_dot);
		}
		// Also when the instruction could not be read (a call through
		// a bad pointer): that fault is the one most in need of it.
		// An NMI is no fault: "c" goes on from where it came.
		if (type != T_BPTFLT && type != T_TRCTRAP && type != T_NMI && !watch)
			db_note_fault(type, db_dot);
		else
			db_fault_type = -1;
		db_command_loop();
		// jb lives in this stack frame, so the old buffer has to be back in place before the
		// function returns.
		kdb_jmpbuf(prev);
	}
	db_restart_at_pc(watch);
	return 1;
}

// Registers this debugger with the framework as "ddb": db_trap takes the stops and db_brkpnt the
// breakpoint requests.
KDB_BACKEND(ddb, db_init, db_trace_self, db_trap, db_brkpnt);

// call func[(arg, ...)]
#define DB_MAXARGS 10

static void db_fncall(int addr __unused, int have_addr __unused,
		      int count __unused, const char *modif __unused)
{
	db_expr_t fn, args[DB_MAXARGS] = {};
	int nargs = 0;

	if (db_secure()) {
		db_printf("Error: call disabled in secure mode\n");
		db_skip_to_eol();
		return;
	}
	if (!db_expression(&fn)) {
		db_printf("Bad function\n");
		db_flush_lex();
		return;
	}
	int t = db_read_token();
	if (t == tLPAREN) {
		// An empty list "()" is accepted: no expression is found and the closing parenthesis is
		// read below.
		if (db_expression(&args[0])) {
			nargs++;
			while ((t = db_read_token()) == tCOMMA) {
				// Checked before the next argument is parsed, so an eleventh is refused before it
				// could be stored past the array.
				if (nargs == DB_MAXARGS) {
					db_printf("Too many arguments (max %d)\n", DB_MAXARGS);
					db_flush_lex();
					return;
				}
				if (!db_expression(&args[nargs])) {
					db_printf("Argument missing\n");
					db_flush_lex();
					return;
				}
				nargs++;
			}
			// The token that ended the list is put back for the closing-parenthesis check, which
			// the empty list shares.
			db_unread_token(t);
		}
		if (db_read_token() != tRPAREN) {
			db_printf("?\n");
			db_flush_lex();
			return;
		}
	}
	db_skip_to_eol();
	typedef db_expr_t fn10_t(db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t,
				 db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t);
	fn10_t *func = (fn10_t *)(uintptr_t)fn;
	// All ten slots are passed, with zeros for those not typed. Under the i386 C convention the
	// caller removes the arguments, so a function taking fewer ignores the rest.
	db_expr_t r = func(args[0], args[1], args[2], args[3], args[4], args[5],
			   args[6], args[7], args[8], args[9]);
	db_printf("= %#lr\n", r);
}

DB_COMMAND(panic, db_panic)
{
	// Compares the address of the weak variable, not its value: it is null when nothing defines
	// the variable, and the store would then fault.
	if (&do_db_log_stack_trace_cmd != nullptr)
		do_db_log_stack_trace_cmd = nullptr;
	panic("from debugger");
}

static void db_reset(int addr __unused, int have_addr __unused,
		     int count __unused, const char *modif __unused)
{
	// Leave the reason in the board's CMOS, where the next boot reads it:
	// reset from the debugger.
	const struct re_info_t *re = qvt_get_re_info();
	// The board record or its function may be absent; the reset then goes ahead without a stored
	// reason.
	if (re != nullptr && re->write_cmos_reboot_reason != nullptr)
		re->write_cmos_reboot_reason(2);
	cpu_reset();
}

static void db_gdb(int addr __unused, int have_addr __unused,
		   int count __unused, const char *modif __unused)
{
	// Only selects the backend. This session keeps its prompt until execution is resumed, hence
	// the hint to step.
	if (kdb_dbbe_select("gdb") != 0)
		db_printf("The remote GDB backend could not be selected.\n");
	else
		db_printf("Step to enter the remote GDB backend.\n");
}

// A number in decimal, whatever the radix; false when none follows.
static bool db_decimal(db_expr_t *valuep)
{
	db_expr_t saved = db_radix;
	db_radix = 10;
	struct _jmp_buf jb;
	struct _jmp_buf *prev = kdb_jmpbuf(&jb);
	// A bad expression leaves by a jump, which would skip the restore below and leave the radix at
	// 10. It is caught here, the radix and old buffer are put back, and the jump is passed on to
	// the outer level.
	if (setjmp(&jb) != 0) {
		db_radix = saved;
		kdb_jmpbuf(prev);
		kdb_reenter();
	}
	int ok = db_expression(valuep);
	kdb_jmpbuf(prev);
	db_radix = saved;
	return ok != 0;
}

// Syntax is "kill signal pid", both in decimal; "kill 9 120" sends signal 9 to process 120.
static void db_kill(int addr __unused, int have_addr __unused,
		    int count __unused, const char *modif __unused)
{
	db_expr_t sig, pid;
	struct proc *p;

	if (!db_decimal(&sig)) {
		db_printf("Missing signal number\n");
		db_flush_lex();
		return;
	}
	if (!db_decimal(&pid)) {
		db_printf("Missing process ID\n");
		db_flush_lex();
		return;
	}
	db_skip_to_eol();
	if (sig < 0 || sig > 128) {
		db_printf("Signal number out of range\n");
		return;
	}
	LIST_FOREACH(p, &allproc, p_list)
		if (p->p_pid == pid)
			break;
	// The list walk leaves p null when it reaches the end without a match.
	if (p == nullptr) {
		db_printf("Can't find process with pid %ld\n", (long)pid);
		return;
	}
	// Only tries the lock: its owner may be a thread that is halted while the debugger runs, and
	// waiting for it would hang the machine.
	if (!mtx_trylock(&p->p_mtx)) {
		db_printf("Can't lock process with pid %ld\n", (long)pid);
		return;
	}
	psignal(p, (int)sig);
	mtx_unlock(&p->p_mtx);
}

// Tells the watchdog handlers to use no timeout, which turns the watchdog off. What they store in
// error is not reported.
static void db_watchdog(int addr __unused, int have_addr __unused,
			int count __unused, const char *modif __unused)
{
	int error = 0;
	EVENTHANDLER_INVOKE(watchdog_list, WD_TO_NEVER, &error);
}

// trace [id] [,count]: the id is a thread's, else a process's.
static void db_stack_trace(int addr __unused, int have_addr __unused,
			   int count __unused, const char *modif __unused)
{
	// Without a count, -1 is passed on to db_trace_thread, the same value "alltrace" uses.
	db_expr_t id = -1, cnt = -1;
	struct thread *td;
	bool have_id = db_decimal(&id);
	int t = db_read_token();
	if (t == tCOMMA) {
		if (!db_decimal(&cnt)) {
			db_printf("Count missing\n");
			db_flush_lex();
			return;
		}
	} else {
		db_unread_token(t);
	}
	db_skip_to_eol();
	if (have_id) {
		td = kdb_thr_lookup((int)id);
		if (td == nullptr)
			td = kdb_thr_from_pid((pid_t)id);
		if (td == nullptr) {
			db_printf("Thread %d not found\n", (int)id);
			return;
		}
	} else {
		// With no id, the thread the debugger was entered on is traced.
		td = kdb_thread;
	}
	if (td == nullptr)
		return;
	db_printf("Tracing pid %d tid %ld td %p\n",
		  td->td_proc != nullptr ? (int)td->td_proc->p_pid : -1,
		  (long)td->td_tid, (void *)td);
	db_trace_thread(td, (int)cnt);
}

static void db_stack_trace_all(int addr __unused, int have_addr __unused,
			       int count __unused, const char *modif __unused)
{
	struct proc *p;
	struct thread *td;
	LIST_FOREACH(p, &allproc, p_list) {
		TAILQ_FOREACH(td, &p->p_threads, td_plist) {
			db_printf("\nTracing command %s pid %d tid %ld td %p\n",
				  p->p_comm, (int)p->p_pid, (long)td->td_tid, (void *)td);
			db_trace_thread(td, -1);
			// Quitting the pager in one trace ends the whole listing, not just that thread's part.
			if (db_pager_quit)
				return;
		}
	}
}
