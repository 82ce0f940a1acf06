// A tracer as a debugger uses ptrace: attaching and its refusals, word
// and block transfers on a stopped child, a breakpoint in text that a
// second process running the same program never meets, general, FPU and
// debug registers (a hardware watchpoint fires), single steps,
// system-call entry and exit stops, threads addressed by id, and a
// detach that hands the child to process 1 when its parent has gone, and
// the detach of a child its tracer or another may no longer debug; a
// traced child's exit, collected by the tracer and then by its parent.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include "sys/syscall.h"
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "thr.h"

static volatile int target_word = 0x11223344;
static volatile char target_block[64];
static volatile int watched;

static void nap(void)
{
	struct timespec ts = {0, 2000000};
	nanosleep(&ts, 0);
}

// Waits for the child's next stop and returns its signal (0 if it did
// not stop).
static int stop_of(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return 0;
	return WSTOPSIG(status);
}

static int exit_of(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		return -1;
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A child that asks to be traced and stops itself, then runs body.
static pid_t traced_child(int (*body)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
			_exit(90);
		kill(getpid(), SIGSTOP);
		_exit(body());
	}
	return pid;
}

static int spin_body(void)
{
	for (;;)
		nap();
	return 0;
}

static void case_attach_rules(void)
{
	pid_t pid = fork();
	if (pid == 0)
		spin_body();
	T_REQUIRE(pid > 0);
	CHECK_ERR(ptrace(PT_ATTACH, getpid(), 0, 0), EINVAL);
	// Not traced yet: the stopped-only requests are refused.
	CHECK_ERR(ptrace(PT_CONTINUE, pid, (void *)1, 0), EPERM);
	CHECK_OK(ptrace(PT_ATTACH, pid, 0, 0));
	CHECK_EQ(stop_of(pid), SIGSTOP);
	CHECK_ERR(ptrace(PT_ATTACH, pid, 0, 0), EBUSY);
	CHECK_ERR(ptrace(PT_CONTINUE, pid, (void *)1, 129), EINVAL);
	struct ptrace_lwpinfo pl;
	CHECK_ERR(ptrace(PT_LWPINFO, pid, &pl, 13), EINVAL);
	CHECK_ERR(ptrace(PT_READ_D, pid, (void *)16, 0), EFAULT);
	CHECK_ERR(ptrace(99, pid, 0, 0), EINVAL);
	CHECK_ERR(ptrace(PT_GETNUMLWPS, 99999, 0, 0), ESRCH);
	CHECK_ERR(ptrace(PT_GETNUMLWPS, 100000 + 0x7000000, 0, 0), ESRCH);
	CHECK_OK(ptrace(PT_KILL, pid, 0, 0));
	CHECK_EQ(exit_of(pid), 1000 + SIGKILL);
}

static int memory_body(void)
{
	if (target_word != 0x55667788)
		return 1;
	for (int i = 0; i < 64; i++)
		if (target_block[i] != (char)(i * 3))
			return 2;
	return 0;
}

static void case_memory(void)
{
	pid_t pid = traced_child(memory_body);
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	errno = 0;
	CHECK_EQ(ptrace(PT_READ_D, pid, (void *)&target_word, 0), 0x11223344);
	CHECK_OK(ptrace(PT_WRITE_D, pid, (void *)&target_word, 0x55667788));
	CHECK_EQ(ptrace(PT_READ_I, pid, (void *)&target_word, 0), 0x55667788);
	CHECK_EQ(target_word, 0x11223344); // ours is our own

	char out[64], back[64];
	for (int i = 0; i < 64; i++)
		out[i] = (char)(i * 3);
	struct ptrace_io_desc io = {PIOD_WRITE_D, (void *)target_block, out, sizeof(out)};
	CHECK_OK(ptrace(PT_IO, pid, &io, 0));
	CHECK_EQ(io.piod_len, 64);
	memset(back, 0, sizeof(back));
	io = (struct ptrace_io_desc){PIOD_READ_I, (void *)target_block, back, sizeof(back)};
	CHECK_OK(ptrace(PT_IO, pid, &io, 0));
	CHECK_EQ(io.piod_len, 64);
	CHECK(memcmp(out, back, 64) == 0);
	io.piod_op = 7;
	CHECK_ERR(ptrace(PT_IO, pid, &io, 0), EINVAL);
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 0);
}

// The breakpoint's target: the byte at its start becomes int3.
__attribute__((noinline)) static int bp_target(void)
{
	__asm__ __volatile__("" ::: "memory");
	return 33;
}

static int bp_body(void)
{
	return bp_target();
}

static void case_breakpoint(void)
{
	int go[2];
	T_REQUIRE(pipe(go) == 0);
	pid_t other = fork();
	if (other == 0) {
		char c;
		read(go[0], &c, 1);
		_exit(bp_target());
	}
	pid_t pid = traced_child(bp_body);
	T_REQUIRE(pid > 0 && other > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);

	void *at = (void *)bp_target;
	errno = 0;
	int orig = ptrace(PT_READ_I, pid, at, 0);
	CHECK_EQ(errno, 0);
	CHECK_EQ(orig, *(volatile int *)at);
	CHECK_OK(ptrace(PT_WRITE_I, pid, at, (orig & ~0xff) | 0xcc));
	CHECK_EQ(ptrace(PT_READ_I, pid, at, 0), (orig & ~0xff) | 0xcc);
	// Neither this process nor the other running the same text sees it.
	CHECK_EQ(*(volatile int *)at, orig);
	CHECK_EQ(write(go[1], "g", 1), 1);
	CHECK_EQ(exit_of(other), 33);

	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	struct reg r;
	CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
	CHECK_EQ(r.r_eip, (unsigned)(uintptr_t)at + 1);
	// Put the byte back and run the instruction again.
	CHECK_OK(ptrace(PT_WRITE_I, pid, at, orig));
	r.r_eip = (unsigned)(uintptr_t)at;
	CHECK_OK(ptrace(PT_SETREGS, pid, &r, 0));
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 33);
}

__attribute__((noreturn)) static void redirected(void)
{
	_exit(42);
}

static int regs_body(void)
{
	return 5;
}

static int fpu_body(void)
{
	unsigned short cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	return cw == 0x0f7f ? 0 : 1;
}

static void case_registers(void)
{
	// General registers: the child resumes where the tracer says.
	pid_t pid = traced_child(regs_body);
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	struct reg r;
	CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
	CHECK_EQ(r.r_cs & 3, 3);
	r.r_eip = (unsigned)(uintptr_t)redirected;
	CHECK_OK(ptrace(PT_SETREGS, pid, &r, 0));
	// Kernel mode is not the tracer's to give.
	struct reg bad = r;
	bad.r_cs &= ~3u;
	CHECK_ERR(ptrace(PT_SETREGS, pid, &bad, 0), EINVAL);
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 42);

	// FPU registers: a control word set by the tracer is the child's.
	pid = fork();
	if (pid == 0) {
		__asm__ __volatile__("fninit");
		if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
			_exit(90);
		kill(getpid(), SIGSTOP);
		_exit(fpu_body());
	}
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	struct fpreg fp;
	CHECK_OK(ptrace(PT_GETFPREGS, pid, &fp, 0));
	CHECK_EQ(fp.fpr_raw[0] | fp.fpr_raw[1] << 8, 0x037f);
	fp.fpr_raw[0] = 0x7f;
	fp.fpr_raw[1] = 0x0f;
	CHECK_OK(ptrace(PT_SETFPREGS, pid, &fp, 0));
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 0);
}

static int watch_body(void)
{
	watched = 7;
	return watched == 7 ? 0 : 1;
}

static void case_watchpoint_and_step(void)
{
	pid_t pid = traced_child(watch_body);
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	struct dbreg d;
	CHECK_OK(ptrace(PT_GETDBREGS, pid, &d, 0));
	memset(&d, 0, sizeof(d));
	d.dr[0] = (unsigned)(uintptr_t)&watched;
	// L0, break on writes, four bytes.
	d.dr[7] = 0x1 | (1u << 16) | (3u << 18);
	CHECK_OK(ptrace(PT_SETDBREGS, pid, &d, 0));
	struct dbreg d2;
	CHECK_OK(ptrace(PT_GETDBREGS, pid, &d2, 0));
	CHECK_EQ(d2.dr[0], d.dr[0]);
	CHECK_EQ(d2.dr[7] & 0xffff0003u, d.dr[7]);
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	errno = 0;
	CHECK_EQ(ptrace(PT_READ_D, pid, (void *)&watched, 0), 7);
	CHECK_OK(ptrace(PT_GETDBREGS, pid, &d2, 0));
	CHECK(d2.dr[6] & 0x1);

	// One instruction at a time.
	struct reg r1, r2;
	CHECK_OK(ptrace(PT_GETREGS, pid, &r1, 0));
	CHECK_OK(ptrace(PT_STEP, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	CHECK_OK(ptrace(PT_GETREGS, pid, &r2, 0));
	CHECK(r2.r_eip != r1.r_eip);
	CHECK(r2.r_eip - r1.r_eip < 16);
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 0);
}

static int syscall_body(void)
{
	return getppid() > 1 ? 0 : 1;
}

static void case_syscall_stops(void)
{
	pid_t pid = traced_child(syscall_body);
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	struct reg r;
	CHECK_OK(ptrace(PT_TO_SCE, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
	CHECK_EQ(r.r_eax, SYS_getppid);
	CHECK_OK(ptrace(PT_TO_SCX, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
	CHECK_EQ(r.r_eax, getpid());
	CHECK_OK(ptrace(PT_DETACH, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 0);
}

// A single-stepped system call stops right after its instruction, with
// the call's result, and the trace flag is not left behind.
extern char step_int80[], step_after[];

static int step_syscall_body(void)
{
	int r;
	__asm__ __volatile__(".globl step_int80\n"
			     "step_int80:\n\t"
			     "int $0x80\n"
			     ".globl step_after\n"
			     "step_after:"
			     : "=a"(r)
			     : "a"(SYS_getpid)
			     : "ecx", "edx", "memory", "cc");
	return r == getpid() ? 0 : 1;
}

static void case_step_over_syscall(void)
{
	pid_t pid = traced_child(step_syscall_body);
	T_REQUIRE(pid > 0);
	CHECK_EQ(stop_of(pid), SIGSTOP);
	struct reg r;
	int steps = 0;
	for (;;) {
		T_REQUIRE(ptrace(PT_GETREGS, pid, &r, 0) == 0);
		if ((uintptr_t)r.r_eip == (uintptr_t)step_int80 || ++steps > 100000)
			break;
		T_REQUIRE(ptrace(PT_STEP, pid, (void *)1, 0) == 0);
		T_REQUIRE(stop_of(pid) == SIGTRAP);
	}
	T_REQUIRE((uintptr_t)r.r_eip == (uintptr_t)step_int80);
	CHECK_OK(ptrace(PT_STEP, pid, (void *)1, 0));
	CHECK_EQ(stop_of(pid), SIGTRAP);
	CHECK_OK(ptrace(PT_GETREGS, pid, &r, 0));
	CHECKF((uintptr_t)r.r_eip == (uintptr_t)step_after, "stopped at %#x, the call ends at %p",
	       (unsigned)r.r_eip, (void *)step_after);
	CHECK_EQ(r.r_eax, pid);
	CHECK_EQ(r.r_eflags & 0x1, 0); // no error
	CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
	CHECK_EQ(exit_of(pid), 0);
}

static void *thread_spin(void *arg)
{
	for (;;)
		nap();
	return arg;
}

static void case_threads(void)
{
	int ids[2];
	T_REQUIRE(pipe(ids) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		static struct rt_thread t;
		rt_thread_start(&t, thread_spin, 0, 0);
		while (t.tid == 0)
			nap();
		long both[2] = {rt_self(), t.tid};
		write(ids[1], both, sizeof(both));
		spin_body();
	}
	T_REQUIRE(pid > 0);
	long both[2];
	T_REQUIRE(read(ids[0], both, sizeof(both)) == sizeof(both));
	CHECK_OK(ptrace(PT_ATTACH, pid, 0, 0));
	CHECK_EQ(stop_of(pid), SIGSTOP);
	CHECK_EQ(ptrace(PT_GETNUMLWPS, pid, 0, 0), 2);
	int list[4] = {0};
	CHECK_EQ(ptrace(PT_GETLWPLIST, pid, list, 4), 2);
	CHECK((list[0] == both[0] && list[1] == both[1]) ||
	      (list[0] == both[1] && list[1] == both[0]));
	CHECK_EQ(ptrace(PT_GETLWPLIST, pid, list, 1), 1);
	struct ptrace_lwpinfo pl;
	CHECK_OK(ptrace(PT_LWPINFO, (pid_t)both[1], &pl, sizeof(pl)));
	CHECK_EQ(pl.pl_lwpid, both[1]);
	CHECK_EQ(pl.pl_flags, 0);
	// Registers by thread id: the second thread's stack is its own.
	struct reg r0, r1;
	CHECK_OK(ptrace(PT_GETREGS, (pid_t)both[0], &r0, 0));
	CHECK_OK(ptrace(PT_GETREGS, (pid_t)both[1], &r1, 0));
	CHECK(r0.r_esp != r1.r_esp);
	CHECK_ERR(ptrace(PT_GETREGS, (pid_t)(both[1] + 50000), &r1, 0), ESRCH);
	CHECK_OK(ptrace(PT_KILL, pid, 0, 0));
	CHECK_EQ(exit_of(pid), 1000 + SIGKILL);
}

// The child's parent from before the trace exits; detach hands the
// child to process 1.
static void case_detach_to_init(void)
{
	int info[2], go[2];
	T_REQUIRE(pipe(info) == 0 && pipe(go) == 0);
	pid_t middle = fork();
	if (middle == 0) {
		pid_t leaf = fork();
		if (leaf == 0) {
			// Report the parent once process 1 has it.
			while (getppid() != 1)
				nap();
			int pp = getppid();
			write(info[1], &pp, sizeof(pp));
			_exit(0);
		}
		write(info[1], &leaf, sizeof(leaf));
		char c;
		read(go[0], &c, 1);
		_exit(0);
	}
	T_REQUIRE(middle > 0);
	pid_t leaf;
	T_REQUIRE(read(info[0], &leaf, sizeof(leaf)) == sizeof(leaf));
	CHECK_OK(ptrace(PT_ATTACH, leaf, 0, 0));
	CHECK_EQ(stop_of(leaf), SIGSTOP);
	CHECK_EQ(write(go[1], "x", 1), 1);
	CHECK_EQ(exit_of(middle), 0);
	CHECK_OK(ptrace(PT_DETACH, leaf, (void *)1, 0));
	int pp = 0;
	CHECK_EQ(read(info[0], &pp, sizeof(pp)), sizeof(pp));
	CHECK_EQ(pp, 1);
	// No longer ours to wait for.
	CHECK_ERR(waitpid(leaf, 0, WNOHANG), ECHILD);
}

static volatile int chld_seen;
static void count_chld(int sig)
{
	(void)sig;
	chld_seen++;
}

// The traced child's parent from before the trace: while the tracer has
// the child a wait finds nothing yet (0, not ECHILD); once the tracer
// collected the exit the zombie comes back with SIGCHLD and its status,
// and after that there is nothing left (ECHILD). Its exit status is the
// first step that went wrong.
static int pretrace_parent(int info, int go_leaf, int attached)
{
	signal(SIGCHLD, count_chld);
	pid_t leaf = fork();
	if (leaf == 0) {
		char c;
		if (read(go_leaf, &c, 1) != 1)
			_exit(9);
		_exit(3);
	}
	if (leaf < 0 || write(info, &leaf, sizeof(leaf)) != sizeof(leaf))
		return 1;
	char c;
	if (read(attached, &c, 1) != 1)
		return 2;
	int status = -1;
	pid_t w = waitpid(leaf, &status, WNOHANG);
	if (w != 0)
		return 3;
	for (int i = 0; i < 2000 && (w = waitpid(leaf, &status, WNOHANG)) == 0; i++)
		nap();
	if (w != leaf)
		return 4;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 3)
		return 5;
	if (chld_seen == 0)
		return 6;
	if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD)
		return 7;
	return 0;
}

// A traced child that exits is collected by its tracer first, then by
// the parent it had before.
static void case_exit_handed_back(void)
{
	int info[2], go_leaf[2], attached[2];
	T_REQUIRE(pipe(info) == 0 && pipe(go_leaf) == 0 && pipe(attached) == 0);
	pid_t middle = fork();
	if (middle == 0)
		_exit(pretrace_parent(info[1], go_leaf[0], attached[0]));
	T_REQUIRE(middle > 0);
	pid_t leaf;
	T_REQUIRE(read(info[0], &leaf, sizeof(leaf)) == sizeof(leaf));
	CHECK_OK(ptrace(PT_ATTACH, leaf, 0, 0));
	CHECK_EQ(stop_of(leaf), SIGSTOP);
	CHECK_EQ(write(attached[1], "x", 1), 1);
	CHECK_OK(ptrace(PT_CONTINUE, leaf, (void *)1, 0));
	CHECK_EQ(write(go_leaf[1], "x", 1), 1);
	CHECK_EQ(exit_of(leaf), 3);
	// Handed back: no longer the tracer's.
	CHECK_ERR(waitpid(leaf, 0, WNOHANG), ECHILD);
	CHECK_EQ(exit_of(middle), 0);
}

static void usr1_exits(int sig)
{
	(void)sig;
	_exit(7);
}

// A traced child that exits 7 on SIGUSR1. Let go after its first stop,
// it drops to uid (unless 0), says so on ready and runs on for a while
// before it exits 5.
static pid_t usr1_child(uid_t uid, int ready)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGUSR1, usr1_exits);
		if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
			_exit(90);
		kill(getpid(), SIGSTOP);
		if (uid != 0 && setuid(uid) != 0)
			_exit(91);
		write(ready, "x", 1);
		for (int i = 0; i < 300; i++)
			nap();
		_exit(5);
	}
	return pid;
}

// Lets the child of usr1_child run on; 0 once it is ready.
static int usr1_running(pid_t child, int ready)
{
	char c;
	if (stop_of(child) != SIGSTOP || ptrace(PT_CONTINUE, child, (void *)1, 0) != 0)
		return -1;
	return read(ready, &c, 1) == 1 ? 0 : -1;
}

// A traced process its caller may no longer debug is detached by the
// caller's request, which fails with EPERM: the tracer's own request
// hands its signal on; another process's cannot send a signal it may
// not send.
static void case_forced_detach(void)
{
	int ready[2];
	T_REQUIRE(pipe(ready) == 0);
	// The child drops to uid 4242, then its tracer: the child's
	// credentials changed, so the unprivileged tracer may not debug it.
	pid_t tracer = fork();
	if (tracer == 0) {
		pid_t child = usr1_child(4242, ready[1]);
		if (usr1_running(child, ready[0]) != 0)
			_exit(20);
		if (setuid(4242) != 0)
			_exit(21);
		errno = 0;
		if (ptrace(PT_CONTINUE, child, (void *)1, SIGUSR1) != -1 || errno != EPERM)
			_exit(22);
		_exit(exit_of(child) == 7 ? 0 : 23);
	}
	T_REQUIRE(tracer > 0);
	CHECK_EQ(exit_of(tracer), 0);

	// A stranger of another uid asks about a child traced here.
	pid_t child = usr1_child(0, ready[1]);
	T_REQUIRE(child > 0);
	T_REQUIRE(usr1_running(child, ready[0]) == 0);
	pid_t other = fork();
	if (other == 0) {
		if (setuid(4243) != 0)
			_exit(31);
		errno = 0;
		int r = ptrace(PT_CONTINUE, child, (void *)1, SIGUSR1);
		_exit(r == -1 && errno == EPERM ? 0 : 32);
	}
	T_REQUIRE(other > 0);
	CHECK_EQ(exit_of(other), 0);
	// No longer traced by us (a traced running child gives EBUSY), and
	// the stranger's signal never came.
	CHECK_ERR(ptrace(PT_CONTINUE, child, (void *)1, 0), EPERM);
	CHECK_EQ(exit_of(child), 5);
	close(ready[0]);
	close(ready[1]);
}

// A set-user-id program run under a tracer keeps the caller's identity
// (the tracer could take it over otherwise), and stops with SIGTRAP
// after the exec.
static void case_setid_exec_traced(void)
{
	for (int traced = 0; traced < 2; traced++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (setgid(6) != 0 || setuid(5) != 0)
				_exit(90);
			if (traced && ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
				_exit(91);
			// ruid euid rgid egid tainted svuid
			char *set[] = {"probe", "ids", "5", "0", "6", "6", "1", "0", NULL};
			char *kept[] = {"probe", "ids", "5", "5", "6", "6", "0", "5", NULL};
			execve("/bin/suidprobe", traced ? kept : set, NULL);
			_exit(92);
		}
		T_REQUIRE(pid > 0);
		if (traced) {
			CHECK_EQ(stop_of(pid), SIGTRAP);
			CHECK_OK(ptrace(PT_CONTINUE, pid, (void *)1, 0));
		}
		CHECKF(exit_of(pid) == 0, "traced %d", traced);
	}
}

// The trap a traced exec posts belongs to the thread that made the call.
// Blocked there, it waits pending for the new program, even when another
// thread of the old program (which the exec ends) does not block it.
static void case_exec_trap_with_signal_blocked(void)
{
	for (int threaded = 0; threaded < 2; threaded++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (ptrace(PT_TRACE_ME, 0, 0, 0) != 0)
				_exit(90);
			if (threaded) {
				static struct rt_thread t;
				if (rt_thread_start(&t, thread_spin, 0, 0) != 0)
					_exit(91);
				while (t.tid == 0)
					nap();
			}
			sigset_t trap;
			sigemptyset(&trap);
			sigaddset(&trap, SIGTRAP);
			sigprocmask(SIG_BLOCK, &trap, NULL);
			// Blocked and pending after the exec: no stop comes.
			char *argv[] = {"probe", "sig", "--", "--", "5", "--", "--", "5", NULL};
			execve("/bin/probe", argv, NULL);
			_exit(92);
		}
		T_REQUIRE(pid > 0);
		int st = exit_of(pid);
		CHECKF(st == 0, "threaded %d: %d", threaded, st);
	}
}

static const struct t_case cases[] = {
	{"attach_rules", case_attach_rules},
	{"memory", case_memory},
	{"breakpoint", case_breakpoint},
	{"registers", case_registers},
	{"watchpoint_and_step", case_watchpoint_and_step},
	{"syscall_stops", case_syscall_stops},
	{"step_over_syscall", case_step_over_syscall},
	{"threads", case_threads},
	{"detach_to_init", case_detach_to_init},
	{"exit_handed_back", case_exit_handed_back},
	{"forced_detach", case_forced_detach},
	{"setid_exec_traced", case_setid_exec_traced},
	{"exec_trap_with_signal_blocked", case_exec_trap_with_signal_blocked},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
