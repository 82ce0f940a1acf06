// Stack traces: the frame-pointer chain of a kernel stack, one line per
// frame with the guessed arguments; the entry code's frames (traps,
// system calls, interrupts, the double-fault task) are recognised by name
// and the registers they saved are shown. A panic can append its trace to
// /var/tmp/kpanic.

#include "ddb/ddb.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "i386/include/frame.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"
#ifndef HOST_TEST
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/vnode.h"
#include "i386/include/pmap.h"
#endif

enum db_frame_kind {
	DB_FRAME_NORMAL,
	DB_FRAME_TRAP,
	DB_FRAME_INTERRUPT,
	DB_FRAME_SYSCALL,
	DB_FRAME_DBLFAULT,
	DB_FRAME_TIMER,
	DB_FRAME_INTRFRAME,     // an interrupt stub that passes its trap frame
};

extern "C" int db_frame_kind(const char *name)
{
	if (name == nullptr)
		return DB_FRAME_NORMAL;
	if (strcmp(name, "calltrap") == 0 || strcmp(name, "fork_trampoline") == 0)
		return DB_FRAME_TRAP;
	if (strncmp(name, "Xatpic_intr", 11) == 0 || strncmp(name, "Xapic_isr", 9) == 0)
		return DB_FRAME_INTERRUPT;
	if (strcmp(name, "Xlcall_syscall") == 0 || strcmp(name, "Xint0x80_syscall") == 0)
		return DB_FRAME_SYSCALL;
	if (strcmp(name, "dblfault_handler") == 0)
		return DB_FRAME_DBLFAULT;
	if (strcmp(name, "Xtimerint") == 0)
		return DB_FRAME_TIMER;
	if (strcmp(name, "Xcpustop") == 0 || strcmp(name, "Xrendezvous") == 0 ||
	    strcmp(name, "Xipi_intr_bitmap_handler") == 0 || strcmp(name, "Xlazypmap") == 0)
		return DB_FRAME_INTRFRAME;
	return DB_FRAME_NORMAL;
}

// Where the trap frame starts, from the frame of the C function the stub
// called: past the saved frame pointer, the return address and what the
// stub pushed (the frame's address; for an interrupt also the line).
static db_addr_t db_trapframe_at(int kind, db_addr_t fp)
{
	if (kind == DB_FRAME_INTERRUPT)
		return fp + 16;
	if (kind == DB_FRAME_INTRFRAME)
		return fp + 8;
	return fp + 12;
}

static bool db_kernel_addr(db_addr_t a)
{
	return a >= 0xbfc00000U && a < 0xfffff000U;
}

// A word of a stack or of code. In the debugger a fault abandons the
// command; in the panic path (no debugger to return to) an unmapped
// address ends the trace instead.
static bool db_trace_failed;

static db_addr_t db_peek(db_addr_t addr, int size)
{
#ifndef HOST_TEST
	if (!kdb_active && (pmap_kextract(trunc_page(addr)) == 0 ||
			    pmap_kextract(trunc_page(addr + (db_addr_t)size - 1)) == 0)) {
		db_trace_failed = true;
		return 0;
	}
#endif
	return (db_addr_t)db_get_value(addr, size, false);
}

extern "C" int db_numargs(db_addr_t frame)
{
	db_addr_t ret = db_peek(frame + 4, 4);
	if (ret < (db_addr_t)btext || ret >= (db_addr_t)etext)
		return 5;
	int inst = (int)db_peek(ret, 1);
	if (inst == 0x59)
		return 1;
	if (inst == 0x83 && db_peek(ret + 1, 1) == 0xc4)
		return (int)db_peek(ret + 2, 1) / 4;
	return 5;
}

extern "C" void db_print_stack_entry(const char *name, int narg, char **argnp,
				     db_addr_t argp, db_addr_t callpc, int level)
{
	db_printf_or_log(level, "%s(", name != nullptr ? name : "??");
	for (int i = 0; i < narg && !db_trace_failed; i++) {
		if (i != 0)
			db_printf_or_log(level, ",");
		if (argnp != nullptr)
			db_printf_or_log(level, "%s=", argnp[i]);
		db_printf_or_log(level, "%lr", (long)db_peek(argp + 4 * (db_addr_t)i, 4));
	}
	db_printf_or_log(level, ") at ");
	db_print_or_log_sym((db_expr_t)callpc, DB_STGY_PROC, level);
	db_printf_or_log(level, "\n");
}

static const char *db_name_at(db_addr_t pc)
{
	db_expr_t off;
	const char *name = nullptr;
	c_db_sym_t sym = db_search_symbol(pc, DB_STGY_ANY, &off);
	// As far from it as the address is printed plainly, a symbol does
	// not name the function: a jump through a bad pointer would show
	// as the kernel's last symbol.
	if (sym == C_DB_SYM_NULL || (db_addr_t)off >= (db_addr_t)db_maxoff)
		return nullptr;
	db_symbol_values(sym, &name, nullptr);
	return name;
}

extern "C" void decode_syscall(int number, struct thread *td)
{
	db_printf(" (%d", number);
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	struct sysentvec *sv = p != nullptr ? p->p_sysent : nullptr;
	if (sv != nullptr && number >= 0 && number < sv->sv_size) {
		db_expr_t off;
		const char *name = nullptr;
		db_addr_t f = (db_addr_t)(uintptr_t)sv->sv_table[number].sy_call;
		c_db_sym_t sym = db_search_symbol(f, DB_STGY_ANY, &off);
		if (sym != C_DB_SYM_NULL)
			db_symbol_values(sym, &name, nullptr);
		if (sym != C_DB_SYM_NULL && off == 0 && name != nullptr)
			db_printf(", %s, %s", sv->sv_name, name);
	}
	db_printf(")");
}

#define TF(field) ((db_addr_t)__builtin_offsetof(struct trapframe, field))

// The registers the double-fault task found, from this processor's task
// state.
static void db_dblfault_regs(db_addr_t *eip, db_addr_t *esp, db_addr_t *ebp)
{
#ifndef HOST_TEST
	struct i386tss *tss = &PCPU_PTR(common_tss)[0];
	*eip = (db_addr_t)tss->tss_eip;
	*esp = (db_addr_t)tss->tss_esp;
	*ebp = (db_addr_t)tss->tss_ebp;
#else
	*eip = *esp = *ebp = 0;
#endif
}

extern "C" void db_nextframe(db_addr_t *fp, db_addr_t *ip, struct thread *td, int level)
{
	db_addr_t rip = db_peek(*fp + 4, 4);
	db_addr_t rfp = db_peek(*fp, 4);
	const char *name = db_name_at(rip - 1);
	int kind = db_frame_kind(name);
	if (kind == DB_FRAME_NORMAL || db_trace_failed) {
		*ip = rip;
		*fp = rfp;
		return;
	}
	db_print_stack_entry(name, 0, nullptr, 0, rip, level);
	db_addr_t eip, esp, ebp;
	if (kind == DB_FRAME_DBLFAULT) {
		db_dblfault_regs(&eip, &esp, &ebp);
		db_printf("--- trap 0x17, eip = %#lr, esp = %#lr, ebp = %#lr ---\n",
			  (long)eip, (long)esp, (long)ebp);
		*ip = eip;
		*fp = ebp;
		return;
	}
	db_addr_t tf = db_trapframe_at(kind, *fp);
	if (!db_kernel_addr(tf)) {
		*ip = rip;
		*fp = rfp;
		return;
	}
	eip = db_peek(tf + TF(tf_eip), 4);
	ebp = db_peek(tf + TF(tf_ebp), 4);
	bool user = (db_peek(tf + TF(tf_cs), 4) & 3) != 0;
	esp = user ? db_peek(tf + TF(tf_esp), 4) : tf + TF(tf_esp);
	if (kind == DB_FRAME_TRAP)
		db_printf("--- trap %#lr", (long)db_peek(tf + TF(tf_trapno), 4));
	else if (kind == DB_FRAME_SYSCALL) {
		db_printf("--- syscall");
		decode_syscall((int)db_peek(tf + TF(tf_eax), 4), td);
	} else
		db_printf("--- interrupt");
	db_printf(", eip = %#lr, esp = %#lr, ebp = %#lr ---\n", (long)eip, (long)esp,
		  (long)ebp);
	*ip = eip;
	*fp = ebp;
}

extern "C" int db_backtrace(struct thread *td, struct trapframe *tf __unused,
			    db_addr_t frame, db_addr_t pc, int count, int level)
{
	if (count == -1)
		count = 1024;
	// No pager in the panic path: nobody may be there to answer it. A
	// listing of many threads (show threads, alltrace) armed it for the
	// whole listing: arming it again would restart the count per thread.
	if (kdb_active && !db_paging_armed())
		db_setup_paging(db_simple_pager, &db_pager_quit, (int)db_lines_per_page);
	db_trace_failed = false;
	for (bool first = true; count-- > 0 && !db_pager_quit && !db_trace_failed;
	     first = false) {
		const char *name = db_name_at(pc);
		if (first && name != nullptr && strcmp(name, "fork_trampoline") == 0) {
			db_print_stack_entry(name, 0, nullptr, 0, pc, level);
			break;
		}
		db_print_stack_entry(name, db_numargs(frame), nullptr, frame + 8, pc, level);
		db_nextframe(&frame, &pc, td, level);
		if (db_trace_failed)
			break;
		if (db_kernel_addr(pc) && !db_kernel_addr(frame)) {
			db_print_stack_entry(db_name_at(pc), 0, nullptr, 0, pc, level);
			break;
		}
		if (!db_kernel_addr(frame))
			break;
	}
	return 0;
}

extern "C" int db_trace_thread(struct thread *td, int count)
{
	struct pcb *ctx = kdb_thr_ctx(td);
	if (ctx == nullptr)
		return 0;
	return db_backtrace(td, nullptr, (db_addr_t)ctx->pcb_ebp, (db_addr_t)ctx->pcb_eip,
			    count, 0);
}

// From the caller's frame: this function's own is not shown.
static __attribute__((noinline)) void db_trace_caller(db_addr_t ebp, int count, int level)
{
	db_backtrace(curthread, nullptr, db_peek(ebp, 4), db_peek(ebp + 4, 4), count, level);
}

extern "C" __attribute__((noinline)) void db_trace_self(void)
{
	db_trace_caller((db_addr_t)__builtin_frame_address(0), -1, 0);
}

extern "C" __attribute__((noinline)) void db_trace_self_uselog(int count, int level)
{
	db_trace_caller((db_addr_t)__builtin_frame_address(0), count, level);
}

#ifndef HOST_TEST
// The kernel stack-trace log.

static const char db_log_path[] = "/var/tmp/kpanic";
// Append, create; a final symbolic link is not followed, so the trace
// cannot be sent into a file someone planted a link to.
#define DB_LOG_OPEN (FWRITE | 0x0008 | 0x0200 | 0x0100)

extern "C" {
int log_panic_trace;
}
static struct vnode *db_log_vp;
static char db_putchar_buf[513];
static int db_putchar_bufx;
// Where the next line goes: the end of the file. The append flag says
// the same to file systems that honour it; this keeps others from
// writing every line over the first.
static off_t db_log_off;

SYSCTL_INT(_debug, OID_AUTO, log_panic_trace, CTLFLAG_RW, &log_panic_trace, 0,
	   "Log the stack trace of a panic to /var/tmp/kpanic");

extern void (*dogreset)(int) __attribute__((weak));

static void db_pat_watchdog(void)
{
	if (&dogreset != nullptr && dogreset != nullptr)
		dogreset(-1);
}

static void db_putchar_flush(void)
{
	struct thread *td = curthread;
	int resid;
	int error = vn_rdwr(UIO_WRITE, db_log_vp, db_putchar_buf, db_putchar_bufx, db_log_off,
			    UIO_SYSSPACE, IO_APPEND | IO_UNIT | IO_NODELOCKED, td->td_ucred,
			    NOCRED, &resid, td);
	if (error == 0)
		db_log_off += db_putchar_bufx - resid;
	db_putchar_bufx = 0;
}

extern "C" void db_putchar_log(int c)
{
	db_putchar(c);
	if (db_log_vp == nullptr)
		return;
	if (db_putchar_bufx == 512) {
		db_putchar_buf[db_putchar_bufx++] = '\n';
		db_putchar_flush();
	}
	db_putchar_buf[db_putchar_bufx++] = (char)c;
	if (c == '\n')
		db_putchar_flush();
}

static void db_log_trace(struct vnode *vp, const char *msg)
{
	struct mount *mp = nullptr;
	struct vattr va;
	db_log_vp = vp;
	db_putchar_bufx = 0;
	db_log_off = VOP_GETATTR(vp, &va, curthread->td_ucred, curthread) == 0 ? (off_t)va.va_size : 0;
	do_db_putchar_log = db_putchar_log;
	(void)vn_start_write(vp, &mp, VW_NOWAIT);
	db_printf("panic: %s\nKernel Stack Trace:\n\n", msg);
	db_pat_watchdog();
	db_trace_self();
	db_pat_watchdog();
	db_printf("\n\n");
	if (db_putchar_bufx != 0)
		db_putchar_flush();
	if (mp != nullptr)
		vn_finished_write(mp);
}

extern "C" int db_log_stktrc(const char *msg)
{
	struct thread *td = curthread;
	if (td->td_proc == nullptr)
		td->td_proc = &proc0;
	struct nameidata nd;
	int flags = DB_LOG_OPEN;
	db_pat_watchdog();
	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, db_log_path, td);
	int error = vn_open(&nd, &flags, 0660, -1);
	db_pat_watchdog();
	if (error != 0) {
		do_db_putchar_log = nullptr;
		// A directory at the name is refused by the open itself; it is
		// no regular file all the same.
		if (error == EISDIR) {
			printf("%s is not a regular file, kernel stack trace not logged\n",
			       db_log_path);
			return EINVAL;
		}
		printf("Failed to open %s\n", db_log_path);
		return error;
	}
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type == VREG) {
		db_log_trace(vp, msg);
	} else {
		printf("%s is not a regular file, kernel stack trace not logged\n",
		       db_log_path);
		error = EINVAL;
	}
	do_db_putchar_log = nullptr;
	VOP_UNLOCK(vp, 0, td);
	(void)vn_close(vp, flags, td->td_ucred, td);
	db_log_vp = nullptr;
	return error;
}

extern "C" {
extern int (*do_db_log_stack_trace_cmd)(char *msg) __attribute__((weak));
}

extern "C" int db_log_stack_trace_cmd(char *msg)
{
	if (log_panic_trace && rootvnode != nullptr) {
		if (&do_db_log_stack_trace_cmd != nullptr)
			do_db_log_stack_trace_cmd = nullptr;
		return db_log_stktrc(msg) == 0;
	}
	db_trace_self();
	return 0;
}
#endif
