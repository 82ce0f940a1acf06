// Shutdown, the debugger framework, backtraces, kernel profiling and task
// queues in the running kernel. Two cases end the machine and run only
// when run.py selects them: shutdown_run (the shutdown lists and the
// normal-shutdown record, which run.py parses) and shutdown_panic (a panic
// with its backtrace, which run.py checks against nm).

#include "ddb/ddb.h"
#include "gdb/gdb.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/gmon.h"
#include "sys/interrupt.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/kerneldump.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/linker_ddb.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/signal.h"
#include "sys/stack.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/ucred.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"

extern "C" {
void db_show_intr(int addr, int have_addr, int count, const char *modif);
int reboot(struct thread *td, void *uap);
int profil(struct thread *td, void *uap);
extern int profprocs;
extern int kern_backtrace_state;

__attribute__((noinline)) vm_offset_t ktest_caller_of_get_caller(void);
__attribute__((noinline)) void ktest_stack_leaf(struct stack *st);
__attribute__((noinline)) void ktest_bt_leaf(void);
__attribute__((noinline)) int ktest_bp_target(int x);
__attribute__((noinline)) void ktest_prof_busy(int nticks);
__attribute__((noinline)) void ktest_panic_inner(int n);
__attribute__((noinline)) void ktest_panic_outer(int n);
}

namespace {

bool symbol_of(vm_offset_t pc, linker_symval_t *val, long *diff)
{
	c_linker_sym_t sym;
	return linker_ddb_search_symbol(pc, &sym, diff) == 0 &&
	       linker_ddb_symbol_values(sym, val) == 0;
}

bool in_function(vm_offset_t pc, const char *name)
{
	linker_symval_t val;
	long diff;
	return symbol_of(pc, &val, &diff) && strcmp(val.name, name) == 0;
}

int sysctl_int(const char *name, int *oldv, const int *newv)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(curthread, name, oldv, oldv ? &len : nullptr,
				   newv, newv ? sizeof(int) : 0, nullptr, 0);
}

} // namespace

KTEST(kdb_symbols)
{
	c_linker_sym_t sym;
	linker_symval_t val;
	long diff;

	KT_REQUIRE(linker_ddb_lookup("panic", &sym) == 0);
	KT_REQUIRE(linker_ddb_symbol_values(sym, &val) == 0);
	KT_CHECK_EQ(val.value, (vm_offset_t)panic);
	KT_CHECK(val.size > 0);
	KT_CHECK(symbol_of((vm_offset_t)panic + 3, &val, &diff));
	KT_CHECK_STREQ(val.name, "panic");
	KT_CHECK_EQ(diff, 3);
	KT_CHECK_EQ(linker_ddb_lookup("no_such_symbol_anywhere", &sym), ENOENT);
	// Below every symbol: nothing, and the address as the distance.
	KT_CHECK_EQ(linker_ddb_search_symbol(0x1000, &sym, &diff), ENOENT);
	KT_CHECK(sym == nullptr);
	KT_CHECK_EQ(diff, 0x1000);
}

extern "C" vm_offset_t ktest_caller_of_get_caller(void)
{
	return get_caller();
}

// Not a tail call: the first return address recorded lies in this
// function only when it keeps a frame of its own around the call.
extern "C" __attribute__((noinline)) void ktest_stack_leaf(struct stack *st)
{
	stack_save(st);
	__asm__ volatile("" ::: "memory");
}

extern "C" void ktest_bt_leaf(void)
{
	kern_backtrace("ktest_bt", 42);
}

KTEST(kdb_stack)
{
	struct stack *st = stack_create();
	ktest_stack_leaf(st);
	KT_CHECK(st->depth >= 2);
	KT_CHECK(in_function(st->pcs[0], "ktest_stack_leaf"));
	stack_destroy(st);

	// The caller's caller: this test's own body (a local function, so
	// named after a global before it): not ktest_caller_of_get_caller.
	vm_offset_t pc = ktest_caller_of_get_caller();
	KT_CHECK(pc != 0 && !in_function(pc, "ktest_caller_of_get_caller"));

	vm_offset_t pcs[10];
	get_stack_trace(10, pcs);
	KT_CHECK(pcs[0] != 0);
	KT_CHECK(!in_function(pcs[0], "get_stack_trace"));
}

// The stack walk over made-up chains of {saved frame pointer, return
// address}: it records kernel return addresses while the frames climb,
// and stops at a user address, a frame pointer that does not climb, one
// three pages or more above the first frame, or a full record.
namespace {
enum : long { NEXT_ZERO = -1, NEXT_SELF = -2, NEXT_USER = -3 };
const vm_offset_t USER_PC = 0x08048123;

struct walk_frame {
	long at;        // byte offset of the frame in the area
	long next;      // byte offset of the saved frame pointer, or NEXT_*
	bool user_pc;   // a return address in user space
};

struct walk_case {
	const char *what;
	vm_offset_t start;   // a first frame outside the area, or 0
	int nframes;
	walk_frame f[4];
	int want;
};

alignas(16) vm_offset_t walk_area[5120];
} // namespace

KTEST(kdb_stack_walk_bounds)
{
	const walk_case cases[] = {
		{"three frames to the outermost", 0, 3,
		 {{64, 256, false}, {256, 1024, false}, {1024, NEXT_ZERO, false}}, 3},
		{"a user return address ends the walk before it", 0, 2,
		 {{64, 256, false}, {256, 1024, true}}, 1},
		{"a user return address in the first frame", 0, 1, {{64, 256, true}}, 0},
		{"a frame pointer below the frame", 0, 2, {{256, 64, false}, {64, 1024, false}}, 1},
		{"a frame pointer to the frame itself", 0, 1, {{64, NEXT_SELF, false}}, 1},
		{"a frame pointer into user space", 0, 1, {{64, NEXT_USER, false}}, 1},
		{"a misaligned frame pointer", 0, 2, {{64, 322, false}, {322, NEXT_ZERO, false}}, 1},
		{"just below three pages above the first frame", 0, 2,
		 {{64, 64 + 12284, false}, {64 + 12284, NEXT_ZERO, false}}, 2},
		{"three pages above the first frame", 0, 2,
		 {{64, 64 + 12288, false}, {64 + 12288, NEXT_ZERO, false}}, 1},
		{"short steps that climb past three pages", 0, 3,
		 {{64, 8064, false}, {8064, 14064, false}, {14064, NEXT_ZERO, false}}, 2},
		{"a first frame in user space", 0x1000, 0, {}, 0},
	};
	vm_offset_t base = (vm_offset_t)walk_area;
	vm_offset_t kpc = (vm_offset_t)ktest_stack_leaf;
	struct stack st;
	for (const walk_case &c : cases) {
		memset(walk_area, 0, sizeof(walk_area));
		for (int i = 0; i < c.nframes; i++) {
			const walk_frame &f = c.f[i];
			auto w = (vm_offset_t *)(base + (vm_offset_t)f.at);
			w[0] = f.next == NEXT_ZERO   ? 0
			       : f.next == NEXT_SELF ? (vm_offset_t)w
			       : f.next == NEXT_USER ? 0xbfb00000u
						     : base + (vm_offset_t)f.next;
			w[1] = f.user_pc ? USER_PC : kpc + (vm_offset_t)i;
		}
		stack_save_from(&st, c.start != 0 ? c.start : base + (vm_offset_t)c.f[0].at);
		if (st.depth != c.want)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: depth %d, want %d", c.what,
				   st.depth, c.want);
		for (int i = 0; i < st.depth && i < c.nframes; i++)
			if (st.pcs[i] != kpc + (vm_offset_t)i)
				ktest_fail(kt__, __FILE__, __LINE__, "%s: entry %d is %#x", c.what,
					   i, (u_int)st.pcs[i]);
	}

	// A chain longer than the record: it holds the first 18.
	memset(walk_area, 0, sizeof(walk_area));
	for (int i = 0; i < 24; i++) {
		auto w = (vm_offset_t *)(base + 64 + 64 * (vm_offset_t)i);
		w[0] = i < 23 ? (vm_offset_t)w + 64 : 0;
		w[1] = kpc + (vm_offset_t)i;
	}
	stack_save_from(&st, base + 64);
	KT_CHECK_EQ(st.depth, STACK_MAX);
	KT_CHECK_EQ(st.pcs[STACK_MAX - 1], kpc + STACK_MAX - 1);
}

KTEST(kdb_armed_backtrace)
{
	unsigned char rec[96];
	size_t len = sizeof(rec);
	int one = 1, zero = 0, state;

	KT_REQUIRE(sysctl_int("debug.kern_backtrace_state", nullptr, &one) == 0);
	KT_CHECK(sysctl_int("debug.kern_backtrace_state", &state, nullptr) == 0);
	KT_CHECK_EQ(state, 1);
	ktest_bt_leaf();
	KT_CHECK_EQ(kern_backtrace_state, 0); // one capture per arming
	// Asking the size, as sysctl(8) does first, leaves the capture.
	size_t need = 0;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kern_backtrace_info",
					nullptr, nullptr, nullptr, 0, &need, 0),
		    0);
	KT_CHECK_EQ(need, 96);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.kern_backtrace_info", rec,
				       &len, nullptr, 0, nullptr, 0) == 0);
	KT_CHECK_EQ(len, 96);
	uint32_t addr0, addr1, line;
	memcpy(&addr0, rec, 4);
	memcpy(&addr1, rec + 4, 4);
	memcpy(&line, rec + 40, 4);
	KT_CHECK(in_function(addr0, "kern_backtrace")); // the capture itself
	KT_CHECK(in_function(addr1, "ktest_bt_leaf"));
	KT_CHECK_EQ(line, 42);
	KT_CHECK_STREQ((const char *)rec + 44, "ktest_bt");
	len = sizeof(rec);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kern_backtrace_info", rec,
					&len, nullptr, 0, nullptr, 0),
		    ENOENT);
	KT_CHECK(sysctl_int("debug.kern_backtrace_state", nullptr, &zero) == 0);
}

// A back-end of the test's own, selected by hand for the case.
namespace {
int be_entries, be_nested, be_active_seen, be_recovered;
struct trapframe *be_frame;

int ktest_be_trap(int type, int code __unused)
{
	be_entries++;
	be_active_seen = kdb_active;
	be_frame = kdb_frame;
	// Entries while the debugger is active are refused.
	kdb_enter("nested");
	be_nested = kdb_trap(type, 0, kdb_frame);
	// A fault inside the debugger returns to the recovery buffer.
	struct _jmp_buf jb;
	struct _jmp_buf *old = kdb_jmpbuf(&jb);
	if (setjmp(&jb) == 0) {
		(void)*(volatile int *)(uintptr_t)0xbf000010;
	} else {
		be_recovered = 1;
	}
	kdb_jmpbuf(old);
	return 1;
}

struct kdb_dbbe ktest_be = {"ktest", nullptr, nullptr, ktest_be_trap, nullptr, 0};
} // namespace

KTEST(kdb_backend)
{
	struct kdb_dbbe *saved = kdb_dbbe;
	be_entries = be_nested = be_active_seen = be_recovered = 0;
	kdb_dbbe = &ktest_be;
	kdb_enter("ktest");
	kdb_dbbe = saved;
	KT_CHECK_EQ(be_entries, 1);
	KT_CHECK_EQ(be_active_seen, 1);
	KT_CHECK_EQ(be_nested, 0);
	KT_CHECK_EQ(be_recovered, 1);
	KT_CHECK(be_frame != nullptr);
	KT_CHECK_EQ(kdb_active, 0);
	KT_CHECK(kdb_thread == curthread);

	KT_CHECK(kdb_thr_from_pid(0) == &thread0);
	KT_CHECK(kdb_thr_first() != nullptr);
	KT_CHECK(kdb_thr_lookup(curthread->td_tid) == curthread);
	KT_CHECK_EQ(kdb_thr_select(nullptr), EINVAL);
	KT_CHECK(kdb_thr_ctx(curthread) == curthread->td_pcb);
	int st = 0;
	KT_CHECK_EQ(kdb_alt_break('\r', &st), 0);
	KT_CHECK_EQ(kdb_alt_break('~', &st), 0);
	KT_CHECK_EQ(kdb_alt_break(2, &st), KDB_REQ_DEBUGGER);
}

KTEST(kdb_sysctl)
{
	char buf[32];
	size_t len = sizeof(buf);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.kdb.available", buf, &len,
				       nullptr, 0, nullptr, 0) == 0);
	// The remote stub is offered only when a debug port was found.
	if (gdb_cur == nullptr)
		KT_CHECK_STREQ(buf, "ddb ");
	else
		KT_CHECK(strcmp(buf, "ddb gdb ") == 0 || strcmp(buf, "gdb ddb ") == 0);
	len = sizeof(buf);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "debug.kdb.current", buf, &len,
				       nullptr, 0, nullptr, 0) == 0);
	KT_CHECK_STREQ(buf, "ddb");
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kdb.current", nullptr,
					nullptr, "gdb", 4, nullptr, 0),
		    gdb_cur == nullptr ? EINVAL : 0);
	KT_CHECK_EQ(kdb_dbbe_select("ddb"), 0);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "debug.kdb.current", nullptr,
					nullptr, "null", 5, nullptr, 0),
		    EINVAL);
	KT_CHECK_STREQ(kdb_dbbe->dbbe_name, "ddb");
	int two = 2, v = 7;
	KT_CHECK_EQ(sysctl_int("debug.kdb.panic", nullptr, &two), 0);
	KT_CHECK_EQ(sysctl_int("debug.kdb.enter", &v, nullptr), 0);
	KT_CHECK_EQ(v, 0);
	int one = 1; // ddb reports the stop and lets it go on
	KT_CHECK_EQ(sysctl_int("debug.kdb.enter", nullptr, &one), 0);
}

extern "C" int ktest_bp_target(int x)
{
	__asm__ __volatile__("" : "+r"(x));
	return x * 3 + 1;
}

// The framework's breakpoint requests: the debugger stops at each hit
// (run.py continues it), steps over the trap and puts it back; clearing
// it restores the instruction.
KTEST(kdb_breakpoint)
{
	KT_REQUIRE(kdb_dbbe != nullptr && kdb_dbbe->dbbe_bkpt != nullptr);
	uint8_t first = *(volatile uint8_t *)(uintptr_t)ktest_bp_target;
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ktest_bp_target", 1), 0);
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ktest_bp_target", 1), EINVAL);
	KT_CHECK_EQ(*(volatile uint8_t *)(uintptr_t)ktest_bp_target, 0xcc);
	KT_CHECK_EQ(ktest_bp_target(4), 13);
	KT_CHECK_EQ(*(volatile uint8_t *)(uintptr_t)ktest_bp_target, 0xcc);
	KT_CHECK_EQ(ktest_bp_target(5), 16);
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ktest_bp_target", 0), 0);
	KT_CHECK_EQ(*(volatile uint8_t *)(uintptr_t)ktest_bp_target, first);
	KT_CHECK_EQ(ktest_bp_target(6), 19);
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("ktest_bp_target", 0), EINVAL);
	KT_CHECK_EQ(kdb_dbbe->dbbe_bkpt("not a symbol", 1), ENOENT);
}

KTEST(shutdown_dumper)
{
	struct dumperinfo a = {}, b = {};
	auto fn = [](void *, void *, vm_offset_t, off_t, size_t) -> int { return 0; };
	a.dumper = fn;
	b.dumper = fn;
	a.blocksize = 512;
	KT_CHECK_EQ(pre_dump_checks(), 0);
	KT_CHECK_EQ(set_dumper(&a), 0);
	KT_CHECK_EQ(pre_dump_checks(), 1);
	KT_CHECK_EQ(set_dumper(&b), EBUSY);
	KT_CHECK_EQ(get_dumper()->blocksize, 512);
	KT_CHECK_EQ(set_dumper(nullptr), 0);
	KT_CHECK_EQ(pre_dump_checks(), 0);

	struct kerneldumpheader kdh;
	mkdumpheader(&kdh, 2, 0x123456789ull, 512, KERNELDUMPMAGIC, 1);
	KT_CHECK_EQ(kerneldump_parity(&kdh), 0);
	KT_CHECK_STREQ(kdh.magic, "Kestova Kernel Dump");
	KT_CHECK_STREQ(kdh.panicstring, "Tarno Live Dump");
	KT_CHECK_EQ(__builtin_bswap64(kdh.dumplength), 0x123456789ull);
	mkdumpheader(&kdh, 2, 0, 512, KERNELDUMPMAGIC, 0);
	KT_CHECK_STREQ(kdh.panicstring, "Tarno Normal Shutdown");
}

// Until the dump writer exists a dump answers ENXIO; it is counted and
// the context saved either way.
KTEST(shutdown_doadump)
{
	struct dumperinfo none = {};
	KT_CHECK_EQ(doadump(&none, 0), 0); // "Cannot dump. No dump device defined."
	struct dumperinfo di = {};
	di.dumper = [](void *, void *, vm_offset_t, off_t, size_t) -> int { return 0; };
	int saved_dumping = dumping;
	dodump = 0;
	KT_CHECK_EQ(doadump(&di, 0), 0);
	KT_CHECK_EQ(dumping, saved_dumping);
	dodump = 1;
	// The writer's result: a live dump sizes its own target and leaves
	// the count; the empty area is too small for any other.
	KT_CHECK_EQ(doadump(&di, 1), 0);
	KT_CHECK_EQ(dumping, saved_dumping);
	di.mediasize = 0;
	KT_CHECK_EQ(doadump(&di, 0), ENOSPC);
	KT_CHECK_EQ(dumping, saved_dumping + 1);
	KT_CHECK_EQ(dumptid, curthread->td_tid);
	dumping = saved_dumping;
}

// "ddbdumpsys" outside the debugger refuses before touching the missing
// trap frame, with or without a dump device; "dumpsys" sets do_dump and
// dumps through the installed device.
extern "C" db_cmdfcn_t db_dumpsys, db_ddbdumpsys;

KTEST(shutdown_debugger_dump_commands)
{
	static int calls;
	static struct dumperinfo di, saved;
	saved = dumper;
	set_dumper(nullptr);
	int saved_dumping = dumping;
	KT_REQUIRE(!kdb_active);

	db_ddbdumpsys(0, 0, 0, ""); // no device
	KT_CHECK_EQ(dumping, saved_dumping);
	di = {};
	di.dumper = [](void *, void *, vm_offset_t, off_t, size_t) -> int {
		calls++;
		return 0;
	};
	KT_REQUIRE(set_dumper(&di) == 0);
	db_ddbdumpsys(0, 0, 0, ""); // a device, but no debugger frame
	KT_CHECK_EQ(dumping, saved_dumping);
	KT_CHECK_EQ(calls, 0);

	// The media is too small for a dump: the writer refuses after the
	// count and the thread are recorded.
	dodump = 0;
	db_dumpsys(0, 0, 0, "");
	KT_CHECK_EQ(dodump, 1);
	KT_CHECK_EQ(dumping, saved_dumping + 1);
	KT_CHECK_EQ(dumptid, curthread->td_tid);

	dumping = saved_dumping;
	set_dumper(nullptr);
	if (saved.dumper != nullptr)
		set_dumper(&saved);
}

// A process 1 called "init" is signalled instead of the system going down
// unsynced; its flags (here: no exec seen) do not matter, only the name.
KTEST(shutdown_nice_init)
{
	// The live init stands in for one that has executed /sbin/init.
	KT_REQUIRE(initproc != nullptr);
	PROC_LOCK(initproc);
	int saved = initproc->p_flag;
	char savedcomm[sizeof(initproc->p_comm)];
	memcpy(savedcomm, initproc->p_comm, sizeof(savedcomm));
	strlcpy(initproc->p_comm, "init", sizeof(initproc->p_comm));
	initproc->p_flag &= ~P_EXEC;
	// Blocked, the signal waits on the process instead of waking init.
	struct thread *itd = TAILQ_FIRST(&initproc->p_threads);
	struct __sigset savedmask = itd->td_sigmask;
	SIGADDSET(itd->td_sigmask, SIGINT);
	PROC_UNLOCK(initproc);
	shutdown_nice(HOWTO_HALT);
	PROC_LOCK(initproc);
	KT_CHECK(SIGISMEMBER(initproc->p_siglist, SIGINT));
	SIGDELSET(initproc->p_siglist, SIGINT);
	itd->td_sigmask = savedmask;
	initproc->p_flag = saved;
	memcpy(initproc->p_comm, savedcomm, sizeof(savedcomm));
	PROC_UNLOCK(initproc);
	KT_CHECK_EQ(rebooting, 1);
	KT_CHECK_EQ(shutdown_howto, HOWTO_HALT);
	rebooting = 0;
	shutdown_howto = 0;
}

KTEST(shutdown_reboot_needs_privilege)
{
	struct ucred cred = {};
	cred.cr_ref = 1;
	cred.cr_uid = 1000;
	struct thread *td = curthread;
	struct ucred *saved = td->td_ucred;
	td->td_ucred = &cred;
	int how = HOWTO_HALT;
	KT_CHECK_EQ(reboot(td, &how), EPERM);
	td->td_ucred = saved;
	KT_CHECK_EQ(rebooting, 0);
}

// A kernel process stopped at shutdown while an application core dump is
// being written: the wait becomes the core-dump wait and stays so.
namespace {
volatile int kp_quit;

void kp_main(void *arg __unused)
{
	struct proc *p = curthread->td_proc;
	for (;;) {
		kthread_suspend_check(p);
		if (kp_quit)
			kthread_exit(0);
		tsleep(p, PRI_MIN_KERN + 28, "kpidle", hz);
	}
}

void kp_coredump_busy(void *arg __unused, int unused __unused, char *busy)
{
	*busy = 1;
}

// The console text written since seq, as one string.
void msgbuf_since(u_int seq, char *out, size_t len)
{
	size_t n = 0;
	for (u_int s = seq; s != msgbufp->msg_wseq && n + 1 < len; s++)
		out[n++] = msgbufp->msg_ptr[s % msgbufp->msg_size];
	out[n] = '\0';
}
} // namespace

extern "C" int kproc_shutdown_wait, kproc_coredump_wait;

KTEST(shutdown_kproc_coredump_wait)
{
	struct proc *kp;
	static char text[512];
	KT_REQUIRE(kthread_create(kp_main, nullptr, &kp, 0, 0, "ktest_kp") == 0);
	eventhandler_tag tag = EVENTHANDLER_REGISTER(app_coredump_status,
						     kp_coredump_busy, nullptr, 0);
	int saved = kproc_shutdown_wait;
	u_int seq = msgbufp->msg_wseq;
	kproc_shutdown(kp, 0);
	msgbuf_since(seq, text, sizeof(text));
	KT_CHECK_EQ(kproc_shutdown_wait, kproc_coredump_wait);
	KT_CHECK(strstr(text, "Waiting (max 300 seconds) for system process "
			      "`ktest_kp' to stop...done") != nullptr);
	EVENTHANDLER_DEREGISTER(app_coredump_status, tag);
	kproc_shutdown_wait = saved;
	kp_quit = 1;
	kthread_resume(kp);
}

// Task queues.
namespace {
struct tq_probe {
	int runs, pending;
};

void tq_count(void *ctx, int pending)
{
	auto p = (struct tq_probe *)ctx;
	p->runs++;
	p->pending += pending;
}

bool wait_runs(struct tq_probe *p, int n)
{
	for (int i = 0; i < 200 && p->runs < n; i++)
		pause("ktq", 1);
	return p->runs >= n;
}
} // namespace

KTEST(taskqueue_system)
{
	static const char *names[] = {"swi", "swi_giant", "thread", "fast", "kqueue"};
	for (const char *n : names) {
		struct taskqueue *tq = taskqueue_find(n);
		KT_CHECK(tq != nullptr);
		if (tq == nullptr)
			continue;
		bool spin = strcmp(n, "fast") == 0;
		if (spin)
			mtx_unlock_spin(&tq->tq_mutex);
		else
			mtx_unlock(&tq->tq_mutex);
		struct tq_probe probe = {};
		struct task t;
		TASK_INIT(&t, 0, tq_count, &probe);
		if (spin)
			taskqueue_enqueue_fast(tq, &t);
		else
			taskqueue_enqueue(tq, &t);
		KT_CHECK(wait_runs(&probe, 1));
		taskqueue_drain(tq, &t);
		KT_CHECK_EQ(probe.pending, 1);
	}
	KT_CHECK(taskqueue_find("no such queue") == nullptr);

	struct taskqueue *drv = nullptr;
	KT_REQUIRE(taskqueue_define_drv("ktest_drv", &drv) == 0);
	struct tq_probe probe = {};
	struct task t;
	TASK_INIT(&t, 0, tq_count, &probe);
	taskqueue_enqueue_fast(drv, &t);
	KT_CHECK(wait_runs(&probe, 1));
	KT_CHECK_EQ(taskqueue_define_drv("x", nullptr), EINVAL);
	KT_CHECK_EQ(taskqueue_drv_event_create(nullptr, "x", nullptr, nullptr, 16,
					       0x80, nullptr),
		    EINVAL);
}

// Who runs each queue's tasks: the software-interrupt thread of the
// queue's level (thread priority 36 + 4 x level, named after its event),
// with Giant only for "swi_giant", or the queue's kernel process.
namespace {
struct tq_runner {
	int runs;
	u_char prio;
	bool giant;
	char comm[MAXCOMLEN + 1];
};

void tq_note_runner(void *ctx, int)
{
	auto r = (struct tq_runner *)ctx;
	r->prio = curthread->td_priority;
	r->giant = mtx_owned(&Giant);
	strlcpy(r->comm, curthread->td_proc->p_comm, sizeof(r->comm));
	r->runs++;
}

void tq_count_noop(void *) {}
} // namespace

KTEST(taskqueue_runners)
{
	static const struct {
		const char *queue;
		int prio;          // -1: a kernel process, not an interrupt thread
		bool giant;
		const char *runner;
	} rows[] = {
	    {"swi", 72, false, "swi9: task queue"},
	    {"swi_giant", 72, true, "swi9: +"},  // a handler name too long
	    {"fast", 68, false, "swi8: +"},       // for the 18 characters
	    {"thread", -1, false, "thread taskq"},
	    {"kqueue", -1, false, "kqueue taskq"},
	    {"kq", 100, false, "kq_drv_taskq16: kq"},
	};
	static struct taskqueue *drv;
	if (drv == nullptr)
		KT_REQUIRE(taskqueue_define_drv("kq", &drv) == 0);
	for (auto &row : rows) {
		struct taskqueue *tq = taskqueue_find(row.queue);
		KT_CHECK(tq != nullptr);
		if (tq == nullptr)
			continue;
		bool spin = LOCK_CLASS(&tq->tq_mutex.lock_object) == &lock_class_mtx_spin;
		if (spin)
			mtx_unlock_spin(&tq->tq_mutex);
		else
			mtx_unlock(&tq->tq_mutex);
		struct tq_runner r = {};
		struct task t;
		TASK_INIT(&t, 0, tq_note_runner, &r);
		if (spin)
			taskqueue_enqueue_fast(tq, &t);
		else
			taskqueue_enqueue(tq, &t);
		taskqueue_drain(tq, &t);
		KT_CHECK_EQ(r.runs, 1);
		if (strcmp(r.comm, row.runner) != 0)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: run by \"%s\", not \"%s\"",
				   row.queue, r.comm, row.runner);
		if (row.prio >= 0 && r.prio != row.prio)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: priority %d, not %d",
				   row.queue, r.prio, row.prio);
		if (r.giant != row.giant)
			ktest_fail(kt__, __FILE__, __LINE__, "%s: Giant %sheld", row.queue,
				   r.giant ? "" : "not ");
	}
	// Fast or entropy handlers, and an event already made, are refused.
	struct intr_event *made = (struct intr_event *)1;
	static const struct {
		int flags;
		struct intr_event **eventp;
	} refused[] = {{0x80, nullptr}, {0x400, nullptr}, {0, &made}};
	for (auto &row : refused)
		KT_CHECK_EQ(taskqueue_drv_event_create(row.eventp, "x", tq_count_noop,
						       nullptr, 16, row.flags, nullptr),
			    EINVAL);
}

// A queue with a thread of its own, freed with tasks still pending: they
// run, the thread exits and the destroyer returns.
KTEST(taskqueue_thread_free)
{
	static struct taskqueue *tq;
	static struct proc *tqproc;
	tq = taskqueue_create("ktest_thr", M_WAITOK, taskqueue_thread_enqueue, &tq,
			      &tqproc);
	KT_REQUIRE(tq != nullptr);
	KT_REQUIRE(kthread_create(taskqueue_thread_loop, &tq, &tqproc, 0, 0,
				  "ktest taskq") == 0);
	struct tq_probe probe = {};
	struct task a, b;
	TASK_INIT(&a, 0, tq_count, &probe);
	TASK_INIT(&b, 1, tq_count, &probe);
	taskqueue_enqueue(tq, &a);
	taskqueue_enqueue(tq, &b);
	taskqueue_free(tq);
	KT_CHECK_EQ(probe.runs, 2);
	KT_CHECK(tqproc == nullptr);

	// Freed while its thread sleeps on it: the thread is woken and exits.
	tq = taskqueue_create("ktest_thr2", M_WAITOK, taskqueue_thread_enqueue, &tq,
			      &tqproc);
	KT_REQUIRE(tq != nullptr);
	KT_REQUIRE(kthread_create(taskqueue_thread_loop, &tq, &tqproc, 0, 0,
				  "ktest taskq2") == 0);
	struct thread *td = TAILQ_FIRST(&tqproc->p_threads);
	for (int i = 0; i < 200 && td->td_wchan != (void *)tq; i++)
		pause("ktq", 1);
	KT_REQUIRE(td->td_wchan == (void *)tq);
	taskqueue_free(tq);
	KT_CHECK(tqproc == nullptr);
}

// Kernel profiling: the samples of a busy loop land in its own counters.
extern "C" void ktest_prof_busy(int nticks)
{
	int start = ticks;
	while (ticks - start < nticks)
		__asm__ __volatile__("" ::: "memory");
}

namespace {
int prof_state(int *oldv, const int *newv, u_int namelen = 3, int comp = 0)
{
	int name[] = {CTL_KERN, KERN_PROF, comp, 0};
	size_t len = sizeof(int);
	return kernel_sysctl(curthread, name, namelen, oldv, oldv ? &len : nullptr,
			     newv, newv ? sizeof(int) : 0, nullptr, 0);
}

// Counts inside [lo, hi) and in all.
void prof_counts(uintptr_t lo, uintptr_t hi, u_long *in, u_long *all)
{
	struct gmonparam *g = &_gmonparam;
	*in = *all = 0;
	for (u_long i = 0; i < g->kcountsize / 2; i++) {
		uintptr_t pc = g->lowpc + i * 16;
		*all += g->kcount[i];
		if (pc + 16 > lo && pc < hi)
			*in += g->kcount[i];
	}
}
} // namespace

KTEST(prof_kernel)
{
	c_linker_sym_t sym;
	linker_symval_t fn;
	KT_REQUIRE(linker_ddb_lookup("ktest_prof_busy", &sym) == 0 &&
		   linker_ddb_symbol_values(sym, &fn) == 0);
	int on = GMON_PROF_ON, off = GMON_PROF_OFF, nobuf = GMON_PROF_NOBUF;
	int one = 1, state = -1;

	KT_CHECK(prof_state(&state, nullptr) == 0);
	KT_CHECK_EQ(state, GMON_PROF_NOBUF);
	KT_REQUIRE(prof_state(nullptr, &on) == 0);
	ktest_prof_busy(hz / 3);
	KT_REQUIRE(prof_state(nullptr, &off) == 0);
	u_long in, all;
	prof_counts(fn.value, fn.value + fn.size, &in, &all);
	printf("prof_kernel: %lu of %lu samples in ktest_prof_busy\n", in, all);
	KT_CHECK(all > 10);
	KT_CHECK(in * 10 >= all * 8);
	KT_CHECK_EQ(_gmonparam.textsize % 16, 0);
	KT_CHECK_EQ(_gmonparam.kcountsize, _gmonparam.textsize / 8);
	KT_CHECK_EQ(_gmonparam.histcounter_type, 16);
	KT_CHECK_EQ(_gmonparam.profrate, profhz);

	KT_CHECK_EQ(prof_state(nullptr, &one), EINVAL);
	KT_CHECK_EQ(prof_state(nullptr, &off), 0);
	KT_CHECK_EQ(prof_state(nullptr, nullptr, 4), ENOTDIR);
	KT_CHECK_EQ(prof_state(&state, nullptr, 3, 5), EOPNOTSUPP);
	struct gmonparam copy;
	int name[] = {CTL_KERN, KERN_PROF, GPROF_GMONPARAM};
	size_t len = sizeof(copy);
	KT_CHECK(kernel_sysctl(curthread, name, 3, &copy, &len, nullptr, 0, nullptr,
			       0) == 0);
	KT_CHECK_EQ(len, 96);
	KT_CHECK_EQ(copy.textsize, _gmonparam.textsize);

	// Snap mode: the touched counters are queued and cleared by index.
	// Writing the histogram empties it (and its queue) first.
	{
		int hname[] = {CTL_KERN, KERN_PROF, GPROF_COUNT};
		u_long sz = _gmonparam.kcountsize;
		void *zeros = malloc(sz, M_TEMP, M_WAITOK | M_ZERO);
		KT_CHECK(kernel_sysctl(curthread, hname, 3, nullptr, nullptr, zeros, sz,
				       nullptr, 0) == 0);
		free(zeros, M_TEMP);
		prof_counts(0, 0, &in, &all);
		KT_CHECK_EQ(all, 0);
	}
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &one) == 0);
	KT_CHECK_EQ(cpu_hog_profiling_enable, 1);
	ktest_prof_busy(hz / 5);
	int zero = 0;
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &zero) == 0);
	KT_CHECK(snap_prof_kcount_queue_size > 0);
	for (u_long i = 0; i < snap_prof_kcount_queue_size; i++)
		KT_CHECK(_gmonparam.kcount[snap_prof_kcount_queue[i]] != 0);
	prof_counts(0, 0, &in, &all);
	KT_CHECK(all > 0);
	kmclear_snap_profiling();
	KT_CHECK_EQ(snap_prof_kcount_queue_size, 0);
	prof_counts(0, 0, &in, &all);
	KT_CHECK_EQ(all, 0); // every touched counter was queued

	// New text above the profiled range: the tables grow, the counts and
	// the queue stay.
	ktest_prof_busy(2);
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &one) == 0);
	ktest_prof_busy(hz / 10);
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &zero) == 0);
	u_long before_all, before_in, queued = snap_prof_kcount_queue_size;
	prof_counts(fn.value, fn.value + fn.size, &before_in, &before_all);
	uintptr_t old_high = _gmonparam.highpc;
	u_long old_text = _gmonparam.textsize;
	kmupetext(old_high + 4096 + 3);
	KT_CHECK_EQ(_gmonparam.highpc, old_high + 4096 + 16);
	KT_CHECK_EQ(_gmonparam.textsize, old_text + 4096 + 16);
	KT_CHECK_EQ(_gmonparam.kcountsize, _gmonparam.textsize / 8);
	KT_CHECK_EQ(snap_prof_kcount_queue_size, queued);
	prof_counts(fn.value, fn.value + fn.size, &in, &all);
	KT_CHECK_EQ(all, before_all);
	KT_CHECK_EQ(in, before_in);
	kmupetext(old_high); // not above the range: nothing
	KT_CHECK_EQ(_gmonparam.highpc, old_high + 4096 + 16);

	KT_CHECK_EQ(prof_state(nullptr, &nobuf), 0);
	KT_CHECK(_gmonparam.kcount == nullptr);
}

// The profiling clock's kernel tick, the snapshot clear and the growth of
// the tables, driven directly with the clock's own samples held off.
MALLOC_DECLARE(M_GPROF);
extern "C" char btext[], etext[];

namespace {
uint64_t gprof_blocks()
{
	auto st = &((struct malloc_type_internal *)M_GPROF->ks_handle)->mti_stats[0];
	return st->mts_numallocs - st->mts_numfrees;
}

// Every size of the record follows from the text range.
bool gmon_sizes_agree(const struct gmonparam *g)
{
	u_long text = g->highpc - g->lowpc;
	long limit = (long)(text * 2 / 100);
	limit = limit < 50 ? 50 : limit > 65534 ? 65534 : limit;
	return g->textsize == text && g->kcountsize == text / 8 &&
	       g->fromssize == text / 8 && g->tolimit == limit &&
	       g->tossize == (u_long)limit * 12 && g->hashfraction == 8;
}
} // namespace

// Whether the kernel map has one free run that holds four blocks of
// tables (each growth takes a slightly larger block beside the old one,
// which a later, larger block no longer fits): a table allocation that
// does not fit panics, and a 64 MB machine late in the run may not have
// the room.
static bool prof_tables_fit()
{
	vm_size_t two = 4 * round_page((vm_size_t)(etext - btext));
	vm_offset_t addr;
	vm_map_lock(kmem_map);
	bool fit = vm_map_findspace(kmem_map, vm_map_min(kmem_map), two, &addr) == 0;
	vm_map_unlock(kmem_map);
	return fit;
}

KTEST(prof_ticks_and_tables)
{
	if (!prof_tables_fit())
		KT_SKIP("no room in the kernel map for four blocks of profiling tables");
	struct gmonparam *g = &_gmonparam;
	int on = GMON_PROF_ON, off = GMON_PROF_OFF, nobuf = GMON_PROF_NOBUF;
	int one = 1, zero = 0, state = -1;
	KT_REQUIRE(prof_state(&state, nullptr) == 0);
	if (state != GMON_PROF_NOBUF)
		KT_REQUIRE(prof_state(nullptr, &nobuf) == 0);
	uint64_t blocks = gprof_blocks();

	// The CPU-hog switch allocates the tables when there are none and
	// starts the clock for process 0.
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &one) == 0);
	KT_CHECK_EQ(cpu_hog_profiling_enable, 1);
	KT_CHECK_EQ(g->state, GMON_PROF_ON);
	KT_CHECK(proc0.p_flag & P_PROFIL);
	KT_CHECK_EQ(gprof_blocks(), blocks + 1);
	// The range covers the text from btext to etext in 16-byte steps.
	KT_CHECK(g->lowpc % 16 == 0 && g->lowpc <= (uintptr_t)btext &&
		 (uintptr_t)btext - g->lowpc < 16);
	KT_CHECK(g->highpc % 16 == 0 && g->highpc >= (uintptr_t)etext &&
		 g->highpc - (uintptr_t)etext < 16);
	KT_CHECK(gmon_sizes_agree(g));

	u_long ncount = g->kcountsize / 2, last = ncount - 1;
	const struct {
		uintptr_t pc;
		long counter; // -1: outside the range, nothing counted
	} ticks_[] = {
	    {g->lowpc, 0},          {g->lowpc + 15, 0},       {g->lowpc + 16, 1},
	    {g->highpc - 1, (long)last}, {g->highpc, -1},      {g->highpc + 64, -1},
	    {g->lowpc - 1, -1},
	};
	uint16_t want[3] = {2, 1, 1};
	bool outside_quiet = true, sentinels_kept = true, queued_cleared, link_cleared;
	u_long qsize, qsize_full;
	uint32_t q[3];
	uint16_t c2;
	long arc_count;
	u_int ef = intr_disable();
	kmclear_snap_profiling();
	bzero(g->kcount, g->kcountsize);
	for (const auto &t : ticks_) {
		uint16_t f0 = g->froms[0], f4 = g->froms[4];
		kmprof_tick(t.pc);
		if (t.counter < 0)
			outside_quiet = outside_quiet && g->froms[0] == f0 && g->froms[4] == f4;
	}
	// Queued once each, on the first touch, in order.
	qsize = snap_prof_kcount_queue_size;
	memcpy(q, snap_prof_kcount_queue, sizeof(q));
	bool counts_right = g->kcount[0] == want[0] && g->kcount[1] == want[1] &&
			    g->kcount[last] == want[2];
	// A clear zeroes the queued counters and no other.
	for (u_long i = 2; i < last; i++)
		g->kcount[i] = 7;
	g->tos[0].link = 5;
	g->tos[0].count = 9;
	// An index left past the queue's end by an earlier snapshot is not
	// one of this snapshot's; a queued call site is cleared like a
	// counter.
	snap_prof_kcount_queue[3] = 5;
	g->froms[3] = 9;
	g->froms[4] = 8;
	snap_prof_froms_queue[0] = 3;
	snap_prof_froms_queue_size = 1;
	kmclear_snap_profiling();
	bool froms_cleared = g->froms[3] == 0 && g->froms[4] == 8 &&
			     snap_prof_froms_queue_size == 0;
	g->froms[4] = 0;
	queued_cleared = g->kcount[0] == 0 && g->kcount[1] == 0 && g->kcount[last] == 0 &&
			 snap_prof_kcount_queue_size == 0;
	for (u_long i = 2; i < last; i++)
		sentinels_kept = sentinels_kept && g->kcount[i] == 7;
	link_cleared = g->tos[0].link == 0;
	arc_count = g->tos[0].count;
	g->tos[0].count = 0;
	bzero(g->kcount, g->kcountsize);
	// A full queue takes no more: the call-site queue after it stays.
	snap_prof_kcount_queue_size = ncount;
	uint32_t fq0 = snap_prof_froms_queue[0];
	kmprof_tick(g->lowpc + 32);
	qsize_full = snap_prof_kcount_queue_size;
	c2 = g->kcount[2];
	bool fq_kept = snap_prof_froms_queue[0] == fq0;
	snap_prof_kcount_queue_size = 0;
	g->kcount[2] = 0;
	intr_restore(ef);

	KT_CHECK(outside_quiet);
	KT_CHECK(counts_right);
	KT_CHECK_EQ(qsize, 3);
	KT_CHECK(q[0] == 0 && q[1] == 1 && q[2] == last);
	KT_CHECK(queued_cleared);
	KT_CHECK(sentinels_kept);
	KT_CHECK(link_cleared);
	KT_CHECK(froms_cleared);
	KT_CHECK_EQ(arc_count, 9);
	KT_CHECK_EQ(qsize_full, ncount);
	KT_CHECK_EQ(c2, 1);
	KT_CHECK(fq_kept);

	// Reading a table leaves its queue; writing one empties it, so a later
	// clear does not zero what was written.
	{
		int hname[] = {CTL_KERN, KERN_PROF, GPROF_COUNT};
		int fname[] = {CTL_KERN, KERN_PROF, GPROF_FROMS};
		u_long sz = g->kcountsize;
		uint16_t *h = (uint16_t *)malloc(sz, M_TEMP, M_WAITOK);
		ef = intr_disable();
		kmclear_snap_profiling();
		kmprof_tick(g->lowpc + 48);
		snap_prof_froms_queue[0] = 1;
		snap_prof_froms_queue_size = 1;
		intr_restore(ef);
		size_t len = sz;
		KT_CHECK(kernel_sysctl(curthread, hname, 3, h, &len, nullptr, 0, nullptr, 0) == 0);
		len = sz;
		KT_CHECK(kernel_sysctl(curthread, fname, 3, h, &len, nullptr, 0, nullptr, 0) == 0);
		KT_CHECK(snap_prof_kcount_queue_size >= 1 && snap_prof_froms_queue_size == 1);
		// Off, then new contents for both tables.
		KT_REQUIRE(prof_state(nullptr, &off) == 0);
		for (u_long i = 0; i < sz / 2; i++)
			h[i] = 5;
		KT_CHECK(kernel_sysctl(curthread, hname, 3, nullptr, nullptr, h, sz, nullptr, 0) == 0);
		KT_CHECK_EQ(snap_prof_kcount_queue_size, 0);
		KT_CHECK_EQ(snap_prof_froms_queue_size, 1);
		KT_CHECK(kernel_sysctl(curthread, fname, 3, nullptr, nullptr, h, sz, nullptr, 0) == 0);
		KT_CHECK_EQ(snap_prof_froms_queue_size, 0);
		kmclear_snap_profiling();
		KT_CHECK(g->kcount[3] == 5 && g->froms[1] == 5);
		bzero(g->kcount, g->kcountsize);
		bzero(g->froms, g->fromssize);
		free(h, M_TEMP);
		KT_REQUIRE(prof_state(nullptr, &on) == 0);
	}

	// Off through the switch: the clock stops.
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &zero) == 0);
	KT_CHECK_EQ(g->state, GMON_PROF_OFF);
	KT_CHECK((proc0.p_flag & P_PROFIL) == 0);
	// With kernel profiling already on the switch refuses and stays 0.
	KT_REQUIRE(prof_state(nullptr, &on) == 0);
	KT_CHECK(proc0.p_flag & P_PROFIL);
	KT_REQUIRE(sysctl_int("kern.cpu_hog_profiling_enable", nullptr, &one) == 0);
	KT_CHECK_EQ(cpu_hog_profiling_enable, 0);
	KT_CHECK_EQ(g->state, GMON_PROF_ON);
	KT_REQUIRE(prof_state(nullptr, &off) == 0);
	KT_CHECK((proc0.p_flag & P_PROFIL) == 0);

	// Growth: the range's new end rounds up to 16; arcs, counters, call
	// sites and queued indexes move to the new tables; the old block goes.
	g->tos[0].count = 9;
	g->froms[1] = 3;
	g->kcount[1] = 4;
	snap_prof_kcount_queue[0] = 1;
	snap_prof_kcount_queue_size = 1;
	const u_long grow[] = {4097, 4096, 4098, 16};
	for (u_long e : grow) {
		uintptr_t high = g->highpc;
		int critnest = curthread->td_critnest;
		kmupetext(high + e);
		KT_CHECK_EQ(g->highpc, high + ((e + 15) & ~15ul));
		KT_CHECK(gmon_sizes_agree(g));
		KT_CHECK(g->tos[0].count == 9 && g->froms[1] == 3 && g->kcount[1] == 4);
		KT_CHECK(snap_prof_kcount_queue_size == 1 && snap_prof_kcount_queue[0] == 1);
		KT_CHECK_EQ(curthread->td_critnest, critnest);
		KT_CHECK_EQ(gprof_blocks(), blocks + 1);
	}
	struct tostruct *tos = g->tos;
	uintptr_t high = g->highpc;
	kmupetext(high - 100); // below the end: the same tables
	kmupetext(high);
	KT_CHECK(g->tos == tos && g->highpc == high);
	g->tos[0].count = 0;
	g->froms[1] = 0;
	kmclear_snap_profiling();

	// Back to no tables, from on: the clock stops and the block goes.
	KT_REQUIRE(prof_state(nullptr, &on) == 0);
	KT_REQUIRE(prof_state(nullptr, &nobuf) == 0);
	KT_CHECK((proc0.p_flag & P_PROFIL) == 0);
	KT_CHECK_EQ(gprof_blocks(), blocks);
	KT_CHECK(g->kcountsize == 0 && g->fromssize == 0 && g->tossize == 0);
	// From no tables to off: fresh tables, empty queues.
	KT_REQUIRE(prof_state(nullptr, &off) == 0);
	KT_CHECK(snap_prof_kcount_queue_size == 0 && snap_prof_froms_queue_size == 0);
	KT_CHECK_EQ(gprof_blocks(), blocks + 1);
	KT_REQUIRE(prof_state(nullptr, &nobuf) == 0);
}

// A checksum routine ran out of data: counted, and the first time the
// call chain and the length asked for are kept.
struct mbuf;
extern "C" {
extern u_int in_checksum_out_of_data;
extern int cksum_collect_debug_data, ck_debug_buf_len;
extern vm_offset_t bt_addr[8];
extern char *ck_debug_buf;
extern void (*tarno_cksum_debug_hook)(struct mbuf *m, int len, int shortfall);
int m_copydata_nopanic(const struct mbuf *m, int off, int len, caddr_t cp)
    __attribute__((weak));
}

KTEST(kdb_cksum_debug)
{
	KT_REQUIRE(tarno_cksum_debug_hook != nullptr);
	// A packet shorter than the length asked for: what it holds is kept.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_REQUIRE(m != nullptr);
	memset(m->m_data, 0x5a, 100);
	m->m_len = m->m_pkthdr.len = 100;
	u_int count = in_checksum_out_of_data;
	int saved = cksum_collect_debug_data;
	cksum_collect_debug_data = 1;
	tarno_cksum_debug_hook(m, 3000, 7);
	KT_CHECK_EQ(in_checksum_out_of_data, count + 1);
	KT_CHECK_EQ(cksum_collect_debug_data, 0); // one collection per setting
	KT_CHECK_EQ(ck_debug_buf_len, 3000);      // asked for, not copied
	KT_REQUIRE(ck_debug_buf != nullptr);
	KT_CHECK(ck_debug_buf[0] == 0x5a && ck_debug_buf[99] == 0x5a);
	KT_CHECK(in_function(bt_addr[0], "tarno_cksum_debug"));
	bt_addr[0] = 0;
	tarno_cksum_debug_hook(m, 10, 1);
	KT_CHECK_EQ(bt_addr[0], 0); // no second collection
	KT_CHECK_EQ(ck_debug_buf_len, 3000);
	cksum_collect_debug_data = saved;
	m_freem(m);
}

// The two cases that end the machine.

namespace {
int pre_sync_runs, post_sync_runs;
unsigned char dump_rec[512];
int dump_calls;
off_t dump_offset;
size_t dump_len;

void on_pre_sync(void *arg, int howto __unused)
{
	pre_sync_runs++;
	printf("ktest: pre_sync %d\n", (int)(intptr_t)arg);
}

void on_post_sync(void *arg __unused, int howto __unused)
{
	printf("ktest: post_sync %d\n", ++post_sync_runs);
	if (post_sync_runs == 1)
		boot(0); // a second boot: no second pre-sync run
}

void on_final(void *arg __unused, int howto)
{
	printf("ktest: final howto=%#x pre_sync_runs=%d\n", howto, pre_sync_runs);
	printf("ktest-dump calls=%d offset=%#llx len=%u\n", dump_calls,
	       (unsigned long long)dump_offset, (unsigned)dump_len);
	printf("ktest-dump-hex: ");
	for (unsigned i = 0; i < sizeof(dump_rec); i++)
		printf("%02x", dump_rec[i]);
	printf("\n");
}

int mem_dumper(void *priv __unused, void *va, vm_offset_t pa __unused, off_t off,
	       size_t len)
{
	dump_calls++;
	if (va != nullptr && len == sizeof(dump_rec)) {
		memcpy(dump_rec, va, len);
		dump_offset = off;
		dump_len = len;
	}
	return 0;
}
} // namespace

KTEST(shutdown_run)
{
	if (ktest_getenv("ktest.shutdown") == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	static struct dumperinfo di;
	di.dumper = mem_dumper;
	di.blocksize = 512;
	di.mediaoffset = 0x10000;
	di.mediasize = 0x100000;
	KT_REQUIRE(set_dumper(&di) == 0);
	for (int i = 0; i < 70; i++)
		hostname[i] = 'a' + i % 26;
	hostname[70] = '\0';
	EVENTHANDLER_REGISTER(shutdown_pre_sync, on_pre_sync, (void *)10, 10);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, on_pre_sync, (void *)5, 5);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, &proc0, 20);
	EVENTHANDLER_REGISTER(shutdown_post_sync, on_post_sync, nullptr, 0);
	EVENTHANDLER_REGISTER(shutdown_final, on_final, nullptr, SHUTDOWN_PRI_FIRST);
	// Process 1 has executed a program that is not init: nobody would
	// answer the signal, so the system goes down at once.
	if (initproc != nullptr) {
		PROC_LOCK(initproc);
		initproc->p_flag |= P_EXEC;
		strlcpy(initproc->p_comm, "preinit", sizeof(initproc->p_comm));
		PROC_UNLOCK(initproc);
	}
	printf("ktest: shutting down\n");
	shutdown_nice(0);
	KT_CHECK(!"shutdown_nice returned");
}

extern "C" void ktest_panic_inner(int n)
{
	panic("ktest panic %d", n);
}

extern "C" void ktest_panic_outer(int n)
{
	ktest_panic_inner(n + 1);
	__asm__ __volatile__("");
}

// A buffer that stays held through the shutdown: the sync counts it on
// every pass, gives up after its run of passes without progress and then
// leaves the file systems mounted.
// reboot(2) with the kill-all flag, before the shutdown lists run: init
// has been sent SIGTERM, every other process but the system ones and the
// caller's SIGKILL.
namespace {
struct proc *ka_victim, *ka_system;

void ka_idle(void *)
{
	for (;;)
		tsleep(&ka_victim, PWAIT, "ktkill", hz);
}

int ka_pending(struct proc *p, int sig)
{
	PROC_LOCK(p);
	bool on = SIGISMEMBER(p->p_siglist, sig) || (p->p_flag & P_WEXIT);
	struct thread *td;
	FOREACH_THREAD_IN_PROC(p, td)
		on = on || SIGISMEMBER(td->td_siglist, sig);
	PROC_UNLOCK(p);
	return on;
}

void ka_pre_sync(void *, int howto)
{
	printf("ktest: killall howto=%#x init-term=%d victim-kill=%d system-kill=%d "
	       "self-kill=%d\n",
	       howto, ka_pending(initproc, SIGTERM), ka_pending(ka_victim, SIGKILL),
	       ka_pending(ka_system, SIGKILL), ka_pending(curthread->td_proc, SIGKILL));
}
} // namespace

KTEST(shutdown_killall_run)
{
	if (ktest_getenv("ktest.killall") == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	KT_REQUIRE(initproc != nullptr);
	int cold_was = cold;
	cold = 0;
	KT_REQUIRE(kthread_create(ka_idle, nullptr, &ka_victim, 0, 0, "ktvictim") == 0);
	KT_REQUIRE(kthread_create(ka_idle, nullptr, &ka_system, 0, 0, "ktsystem") == 0);
	cold = cold_was;
	PROC_LOCK(ka_victim);
	ka_victim->p_flag &= ~P_SYSTEM;
	PROC_UNLOCK(ka_victim);
	// Blocked, init's signal waits on the process instead of waking it.
	PROC_LOCK(initproc);
	struct thread *itd;
	FOREACH_THREAD_IN_PROC(initproc, itd)
		SIGADDSET(itd->td_sigmask, SIGTERM);
	PROC_UNLOCK(initproc);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, ka_pre_sync, nullptr, 0);
	printf("ktest: reboot with the kill-all flag\n");
	int how = HOWTO_KILLALL | HOWTO_NOSYNC;
	reboot(curthread, &how);
	KT_CHECK(!"reboot returned");
}

KTEST(shutdown_busy_run)
{
	if (ktest_getenv("ktest.shutdown_busy") == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	// Locked and on no vnode, so no sync writes it; geteblk marks it
	// invalid, which would exclude it from the count.
	struct buf *bp = geteblk(512);
	bp->b_flags &= ~B_INVAL;
	printf("ktest: shutting down with a held buffer\n");
	boot(0);
}

// With kern.sync_on_panic set the disks are synced on the way down.
extern "C" int sync_on_panic;

KTEST(shutdown_panic)
{
	if (ktest_getenv("ktest.panic") == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	if (ktest_getenv("ktest.sync_on_panic") != nullptr)
		sync_on_panic = 1;
	db_show_intr(0, 0, 0, "v");
	ktest_panic_outer(41);
}

// With preemption off the wait yields at least once, also for 0, and
// Giant comes back at the depth it was held.
KTEST(shutdown_delay_with_yield)
{
	if (kern_sched_preemption)
		KT_SKIP("kernel preemption on: the wait does not yield");
	struct pstats *ps = curthread->td_proc->p_stats;
	mtx_lock(&Giant);
	u_int depth = Giant.mtx_recurse;
	long before = ps->p_ru.ru_nvcsw;
	delay_with_yield(0);
	KT_CHECK_EQ(ps->p_ru.ru_nvcsw, before + 1);
	delay_with_yield(2500); // 1000 + 1000 + 500 microseconds
	KT_CHECK_EQ(ps->p_ru.ru_nvcsw, before + 4);
	KT_CHECK(mtx_owned(&Giant));
	KT_CHECK_EQ(Giant.mtx_recurse, depth);
	mtx_unlock(&Giant);
}

// Process profiling on a process of the test's own: a tick from the clock
// is owed to the next return to user mode, and a counter that cannot be
// updated (here: a buffer outside user memory) stops the profiling.
KTEST(prof_process)
{
	static struct proc p;
	static struct thread td;
	static struct pstats ps;
	bzero(&p, sizeof(p));
	bzero(&td, sizeof(td));
	bzero(&ps, sizeof(ps));
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	p.p_stats = &ps;
	td.td_proc = &p;
	static uint16_t counters[64];
	struct {
		caddr_t samples;
		size_t size, offset;
		u_int scale;
	} args = {(caddr_t)counters, sizeof(counters), 0x1000, 0x10001};
	KT_CHECK_EQ(profil(&td, &args), EINVAL);
	args.scale = 0x10000;
	int procs = profprocs;
	KT_REQUIRE(profil(&td, &args) == 0);
	KT_CHECK(p.p_flag & P_PROFIL);
	KT_CHECK_EQ(profprocs, procs + 1);
	KT_CHECK_EQ(ps.p_prof.pr_scale, 0x10000);

	addupc_intr(&td, 0x0fff, 1); // below the offset
	KT_CHECK((td.td_pflags & TDP_OWEUPC) == 0);
	addupc_intr(&td, 0x1000 + sizeof(counters), 1); // past the buffer
	KT_CHECK((td.td_pflags & TDP_OWEUPC) == 0);
	addupc_intr(&td, 0x1010, 2);
	KT_CHECK(td.td_pflags & TDP_OWEUPC);
	KT_CHECK(td.td_flags & TDF_ASTPENDING);
	KT_CHECK_EQ(td.td_profil_addr, 0x1010);
	KT_CHECK_EQ(td.td_profil_ticks, 2);

	addupc_task(&td, 0x1010, 2); // a kernel buffer: copyin fails
	KT_CHECK((p.p_flag & P_PROFIL) == 0);
	KT_CHECK_EQ(p.p_profthreads, 0);
	KT_CHECK_EQ(profprocs, procs);
	KT_CHECK_EQ(counters[8], 0);

	KT_REQUIRE(profil(&td, &args) == 0);
	args.scale = 0;
	KT_CHECK_EQ(profil(&td, &args), 0); // scale 0 stops
	KT_CHECK((p.p_flag & P_PROFIL) == 0);
	KT_CHECK_EQ(profprocs, procs);
	mtx_destroy(&p.p_mtx);
}

// The nodes that fault on purpose; run.py boots each and reads the report.
KTEST(kdb_trapnodes)
{
	const char *node = ktest_getenv("ktest.kdbtrap");
	if (node == nullptr)
		KT_SKIP("faults on purpose: run.py boots it on its own");
	char name[32];
	snprintf(name, sizeof(name), "debug.kdb.%s", node);
	int one = 1;
	sysctl_int(name, nullptr, &one);
	KT_CHECK(!"the fault returned");
}

// A halt waits for a key on the console; a panic's automatic reboot can be
// stopped with one (run.py types them). The reboot reason is set by the
// panic handler before the reset's.
namespace {
void print_reason(void *arg __unused, int howto __unused)
{
	printf("ktest: reason=%#x\n", qvt_reboot_reason);
}
} // namespace

KTEST(shutdown_halt)
{
	const char *how = ktest_getenv("ktest.halt");
	if (how == nullptr)
		KT_SKIP("ends the machine: run.py boots it on its own");
	EVENTHANDLER_REGISTER(shutdown_final, print_reason, nullptr,
			      SHUTDOWN_PRI_LAST + 150);
	if (strcmp(how, "panic") == 0)
		panic("ktest halt");
	boot(HOWTO_HALT | HOWTO_NOSYNC);
}
