// Run control: whether a stop is shown, and how the kernel goes on
// (single steps through the trace flag, continuing with the breakpoints
// in memory, stepping over a breakpoint first).

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"

#define STEP_NONE 0
#define STEP_ONCE 1
#define STEP_RETURN 2
#define STEP_CALLT 3
#define STEP_CONTINUE 4
#define STEP_INVISIBLE 5
#define STEP_COUNT 6

extern "C" {
int db_inst_count, db_load_count, db_store_count;
}

static int db_run_mode = STEP_NONE;
static int db_loop_count;
static int db_call_depth;
static bool db_sstep_print;
static db_addr_t db_step_pc;   // where the last step began
// The kernel stack of the thread being stepped, and whether the trap
// being judged came on another one.
static vm_offset_t db_step_stack_lo, db_step_stack_hi;
static bool db_step_foreign;

// Whether the stop's trap frame lies on td's kernel stack.
static bool db_frame_on_stack(struct thread *td)
{
	vm_offset_t f = (vm_offset_t)kdb_frame;
	return f >= td->td_kstack &&
	       f < td->td_kstack + (vm_offset_t)td->td_kstack_pages * PAGE_SIZE;
}

// A thread is known by its stack, not by curthread: switching threads
// loads the next one's stack and flags a few instructions before
// curthread follows.
static void db_step_begin(void)
{
	struct thread *owner = nullptr;
	if (kdb_frame != nullptr)
		for (struct thread *td = kdb_thr_first(); td != nullptr && owner == nullptr;
		     td = kdb_thr_next(td))
			if (db_frame_on_stack(td))
				owner = td;
	if (owner == nullptr) {
		db_step_stack_lo = 0;
		db_step_stack_hi = ~(vm_offset_t)0;
		return;
	}
	db_step_stack_lo = owner->td_kstack;
	db_step_stack_hi = owner->td_kstack + (vm_offset_t)owner->td_kstack_pages * PAGE_SIZE;
}

static bool db_step_elsewhere(void)
{
	vm_offset_t f = (vm_offset_t)kdb_frame;
	return kdb_frame != nullptr && (f < db_step_stack_lo || f >= db_step_stack_hi);
}

static void db_set_pc(db_addr_t pc)
{
	if (kdb_frame != nullptr)
		kdb_frame->tf_eip = (int)pc;
	if (kdb_thrctx != nullptr)
		kdb_thrctx->pcb_eip = (int)pc;
}

static void db_set_trace_flag(bool on)
{
	if (kdb_frame == nullptr)
		return;
	if (on)
		kdb_frame->tf_eflags |= PSL_T;
	else
		kdb_frame->tf_eflags &= ~PSL_T;
}

// The byte at a, or -1 when it cannot be read: the stop is judged before
// any command runs, so a failed read has nothing to abandon.
static int db_inst_byte(db_addr_t a)
{
	u_char b;
	return db_read_bytes(a, 1, (char *)&b) == 0 ? b : -1;
}

static bool inst_call(db_addr_t pc)
{
	int op = db_inst_byte(pc);
	if (op == 0xe8)
		return true;
	int modrm = op == 0xff ? db_inst_byte(pc + 1) : -1;
	return modrm >= 0 && ((modrm >> 3) & 7) == 2;
}

static bool inst_return(db_addr_t pc)
{
	return db_inst_byte(pc) == 0xc3;
}

static bool inst_trap_return(db_addr_t pc)
{
	return db_inst_byte(pc) == 0xcf;
}

// An iret at pc that leaves the kernel: the stopped kernel frame's stack
// holds %eip, %cs and %eflags of a user or vm86 context. Read without
// complaint: a restart has no command to abandon.
static bool iret_to_user(db_addr_t pc)
{
	uint8_t op;
	uint32_t cs, eflags;
	if (kdb_frame == nullptr || (kdb_frame->tf_cs & 3) != SEL_KPL ||
	    (kdb_frame->tf_eflags & PSL_VM) || db_read_bytes(pc, 1, (char *)&op) != 0 ||
	    op != 0xcf)
		return false;
	vm_offset_t sp = (vm_offset_t)&kdb_frame->tf_esp;
	if (db_read_bytes(sp + 4, 4, (char *)&cs) != 0 ||
	    db_read_bytes(sp + 8, 4, (char *)&eflags) != 0)
		return false;
	return (cs & 3) != SEL_KPL || (eflags & PSL_VM);
}

// A breakpoint trap at a recorded breakpoint: the program counter goes
// back onto it. Answers 1 to stop there, 0 for a hit its count passes
// over, -1 for a trap compiled into the code.
static int db_hit_breakpoint(db_addr_t *pcp)
{
	struct db_breakpoint *bkpt = db_find_breakpoint_here(*pcp - 1);
	if (bkpt == nullptr)
		return -1;
	*pcp -= 1;
	db_set_pc(*pcp);
	return db_breakpoint_hit_count(bkpt);
}

static bool db_keep_going(db_addr_t pc)
{
	switch (db_run_mode) {
	case STEP_ONCE:
		if (--db_loop_count > 0) {
			if (db_sstep_print) {
				db_printf("\t\t");
				db_print_loc_and_inst(pc);  // ends the line
			}
			return true;
		}
		return false;
	case STEP_COUNT:
		return true;
	case STEP_RETURN: {
		if (inst_trap_return(pc))
			return false;
		bool ret = inst_return(pc), call = !ret && inst_call(pc);
		if (ret && db_call_depth-- == 1)
			return false;
		if (db_sstep_print && (call || ret)) {
			db_printf("[after %6d]     ", db_inst_count);
			for (int i = db_call_depth; --i > 0;)
				db_printf("  ");
			db_print_loc_and_inst(pc);
		}
		if (call)
			db_call_depth++;
		return true;
	}
	case STEP_CALLT:
		return !(inst_call(pc) || inst_return(pc) || inst_trap_return(pc));
	case STEP_INVISIBLE:
		db_run_mode = STEP_CONTINUE;
		return true;
	case STEP_CONTINUE:
		// A trace trap nobody asked for: a copy of the trace flag that
		// an earlier step left behind (flags pushed by pushfl, or in
		// the frame of an interrupt taken between two steps) came back.
		// Hardware watchpoints and breakpoints are told apart before
		// this; the flag is already out of the frame.
		return true;
	default:
		return false;
	}
}

extern "C" int db_stop_at_pc(int *is_breakpoint)
{
	db_set_trace_flag(false);
	db_clear_breakpoints();
	db_clear_watchpoints();
	db_addr_t pc = db_pc();
	int hit = -1;
	// A step taken just as the thread switched (the trace flag is still
	// up in the processor when the next thread's code runs) traps in
	// that other thread: it runs on untraced, and the stepped thread
	// takes up the step where its saved flags bring the trace flag back.
	db_step_foreign = !*is_breakpoint && db_step_elsewhere() &&
			  (db_run_mode == STEP_ONCE || db_run_mode == STEP_RETURN ||
			   db_run_mode == STEP_CALLT);
	if (db_step_foreign)
		return 0;
	if (*is_breakpoint) {
		hit = db_hit_breakpoint(&pc);
	} else if (db_run_mode != STEP_NONE && pc != db_step_pc) {
		// Stepping and counting run with the breakpoints out of memory:
		// arriving at one is its hit, as the trap would have been. A
		// repeated string instruction traps at each round, in place:
		// that is no arrival.
		struct db_breakpoint *bkpt = db_find_breakpoint_here(pc);
		if (bkpt != nullptr)
			hit = db_breakpoint_hit_count(bkpt);
	}
	bool compiled = *is_breakpoint && hit == -1;
	*is_breakpoint = hit == 1;
	// A trap compiled into the code is an explicit entry: no stepping
	// mode passes over it.
	if (hit == 1 || compiled) {
		db_run_mode = STEP_NONE;
		return 1;
	}
	// A hit the count passes over is no reason to stop a continue: the
	// restart steps over it and goes on.
	if (hit == 0 && db_run_mode == STEP_CONTINUE)
		return 0;
	// A step that went where nothing can be read (a call through a bad
	// pointer) stops there: no instruction is left to judge or print.
	if ((db_run_mode == STEP_ONCE || db_run_mode == STEP_RETURN ||
	     db_run_mode == STEP_CALLT) && db_inst_byte(pc) < 0) {
		db_run_mode = STEP_NONE;
		return 1;
	}
	if (db_keep_going(pc))
		return 0;
	db_run_mode = STEP_NONE;
	return 1;
}

extern "C" void db_restart_at_pc(int watchpt)
{
	// Where the stopped thread goes on, whichever thread "thread" chose
	// to look at.
	db_addr_t pc = kdb_frame != nullptr ? (db_addr_t)kdb_frame->tf_eip : db_pc();
	if (db_step_foreign) {
		db_step_foreign = false;
		return;
	}
	if (db_run_mode == STEP_COUNT || db_run_mode == STEP_RETURN ||
	    db_run_mode == STEP_CALLT)
		db_inst_count++;
	if (db_run_mode == STEP_CONTINUE) {
		if (watchpt || db_find_breakpoint_here(pc) != nullptr) {
			db_run_mode = STEP_INVISIBLE;
		} else {
			db_set_breakpoints();
			db_set_watchpoints();
			return;
		}
	}
	// Stepping stays in the kernel: the trace flag over an iret to user
	// mode traps after it, in the user program, which dies of a SIGTRAP
	// it never asked for (init, and the system with it). That iret runs
	// as a continue; a breakpoint on it stays out of memory meanwhile.
	if (iret_to_user(pc)) {
		db_run_mode = STEP_CONTINUE;
		db_set_breakpoints_but(pc);
		db_set_watchpoints();
		return;
	}
	db_step_pc = pc;
	db_set_trace_flag(true);
}

// A stop that is neither a trace nor a breakpoint trap (a fault, a
// watchpoint) ends whatever stepping was under way.
extern "C" void db_run_stop_now(void)
{
	db_run_mode = STEP_NONE;
}

static void db_run_start(int mode, const char *modif)
{
	db_step_begin();
	db_run_mode = mode;
	db_sstep_print = modif != nullptr && modif[0] == 'p';
	db_inst_count = db_load_count = db_store_count = 0;
	db_cmd_loop_done = 1;
}

extern "C" void db_single_step_cmd(int addr __unused, int have_addr __unused,
				   int count, const char *modif)
{
	db_run_start(STEP_ONCE, modif);
	db_loop_count = count == -1 ? 1 : count;
}

extern "C" void db_trace_until_call_cmd(int addr __unused, int have_addr __unused,
					int count __unused, const char *modif)
{
	db_run_start(STEP_CALLT, modif);
}

extern "C" void db_trace_until_matching_cmd(int addr __unused, int have_addr __unused,
					    int count __unused, const char *modif)
{
	db_run_start(STEP_RETURN, modif);
	db_call_depth = 1;
}

extern "C" void db_continue_cmd(int addr __unused, int have_addr __unused,
				int count __unused, const char *modif)
{
	db_run_start(modif[0] == 'c' ? STEP_COUNT : STEP_CONTINUE, nullptr);
}
