// Exit and wait seen from a running kernel: a process in user mode with
// an address space of its own forks, vforks and waits; the process table
// refuses when full; kernel processes suspend, resume and end.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/sysctl.h"
#include "sys/smp.h"
#include "sys/ucred.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "vm/vm_map.h"
#include "testfs.h"

#define FK_CODE 0x20000000u
#define FK_DATA 0x20001000u

extern "C" void vmspace_exec(struct proc *p, vm_offset_t minuser,
			     vm_offset_t maxuser);

namespace {

// Gone means reaped: neither alive nor a zombie.
bool gone(pid_t pid)
{
	if (pid_exists(pid))
		return false;
	struct proc *z = zpfind(pid);
	if (z != nullptr) {
		PROC_UNLOCK(z);
		return false;
	}
	return true;
}

bool wait_gone(pid_t pid)
{
	for (int i = 0; i < 10 * hz && !gone(pid); i++)
		pause("ktgone", 1);
	return gone(pid);
}

struct mtx fk_mtx;
volatile int fk_finished, fk_setup_error, fk_hold;
int fk_results[16];
struct rusage fk_ru;
struct trapframe fk_entry;
struct sysent fk_table[SYS_MAXSYSCALL];
struct sysentvec fk_sv;

} // namespace

// Results go to the data page, one word each (see the checks below).
__asm__(".text\n"
	"ktest_forkcode:\n"
	"	movl $0x20001000, %edi\n"
	// fork: the child writes its copy of the probe word and exits 7.
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"	testl %edx, %edx\n"
	"	jz 1f\n"
	"	movl $0x77, 0x100(%edi)\n"
	"	pushl $7\n"
	"	pushl $0\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"1:	movl %eax, 0(%edi)\n"
	"	pushl $0x20001400\n"
	"	pushl $0\n"
	"	pushl $0x20001500\n"
	"	pushl %eax\n"
	"	pushl $0\n"
	"	movl $7, %eax\n"
	"	int $0x80\n"
	"	setc %cl\n"
	"	addl $20, %esp\n"
	"	movl %eax, 4(%edi)\n"
	"	movzbl %cl, %ecx\n"
	"	movl %ecx, 8(%edi)\n"
	"	movl 0x500(%edi), %eax\n"
	"	movl %eax, 12(%edi)\n"
	"	movl 0x100(%edi), %eax\n"
	"	movl %eax, 16(%edi)\n"
	// A live child (held in call 487) is not reported with WNOHANG.
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"	testl %edx, %edx\n"
	"	jz 2f\n"
	"	movl $487, %eax\n"
	"	int $0x80\n"
	"	pushl $0\n"
	"	pushl $0\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"2:	movl %eax, 20(%edi)\n"
	"	pushl $0\n"
	"	pushl $1\n"
	"	pushl $0\n"
	"	pushl %eax\n"
	"	pushl $0\n"
	"	movl $7, %eax\n"
	"	int $0x80\n"
	"	addl $20, %esp\n"
	"	movl %eax, 24(%edi)\n"
	"	movl $486, %eax\n"
	"	int $0x80\n"
	"	pushl $0\n"
	"	pushl $0\n"
	"	pushl $0x20001500\n"
	"	pushl 20(%edi)\n"
	"	pushl $0\n"
	"	movl $7, %eax\n"
	"	int $0x80\n"
	"	addl $20, %esp\n"
	"	movl %eax, 28(%edi)\n"
	"	movl 0x500(%edi), %eax\n"
	"	movl %eax, 32(%edi)\n"
	// vfork: the parent goes on only once the child has exited 3.
	"	movl $66, %eax\n"
	"	int $0x80\n"
	"	testl %edx, %edx\n"
	"	jz 3f\n"
	"	pushl $3\n"
	"	pushl $0\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"3:	movl %eax, 36(%edi)\n"
	"	pushl $0\n"
	"	pushl $1\n"
	"	pushl $0x20001500\n"
	"	pushl %eax\n"
	"	pushl $0\n"
	"	movl $7, %eax\n"
	"	int $0x80\n"
	"	addl $20, %esp\n"
	"	movl %eax, 40(%edi)\n"
	"	movl 0x500(%edi), %eax\n"
	"	movl %eax, 44(%edi)\n"
	// SIGCHLD ignored (call 485): the child passes to init.
	"	movl $485, %eax\n"
	"	int $0x80\n"
	"	movl $2, %eax\n"
	"	int $0x80\n"
	"	testl %edx, %edx\n"
	"	jz 4f\n"
	"	pushl $5\n"
	"	pushl $0\n"
	"	movl $1, %eax\n"
	"	int $0x80\n"
	"4:	pushl $0\n"
	"	pushl $0\n"
	"	pushl $0\n"
	"	pushl $-1\n"
	"	pushl $0\n"
	"	movl $7, %eax\n"
	"	int $0x80\n"
	"	setc %cl\n"
	"	addl $20, %esp\n"
	"	movl %eax, 48(%edi)\n"
	"	movzbl %cl, %ecx\n"
	"	movl %ecx, 52(%edi)\n"
	"	movl $488, %eax\n"
	"	int $0x80\n"
	"5:	jmp 5b\n"
	"ktest_forkcode_end:\n");
extern "C" char ktest_forkcode[], ktest_forkcode_end[];

static int fk_ignore_chld(struct thread *td, void *)
{
	struct sigacts *ps = td->td_proc->p_sigacts;
	ps_lock(ps);
	ps->ps_flag |= PS_CLDSIGIGN;
	ps_unlock(ps);
	return 0;
}

static int fk_release(struct thread *, void *)
{
	mtx_lock(&fk_mtx);
	fk_hold = 0;
	wakeup((void *)&fk_hold);
	mtx_unlock(&fk_mtx);
	return 0;
}

static int fk_wait_release(struct thread *, void *)
{
	mtx_lock(&fk_mtx);
	while (fk_hold)
		msleep((void *)&fk_hold, &fk_mtx, 0, "kthold", hz);
	mtx_unlock(&fk_mtx);
	return 0;
}

static int fk_done(struct thread *, void *)
{
	(void)copyin((void *)FK_DATA, fk_results, sizeof(fk_results));
	(void)copyin((void *)(FK_DATA + 0x400), &fk_ru, sizeof(fk_ru));
	mtx_lock(&fk_mtx);
	fk_finished = 1;
	wakeup((void *)&fk_finished);
	mtx_unlock(&fk_mtx);
	kthread_exit(0);
}

// The kernel process takes an address space of its own with a code and
// a data page, and drops to ring 3.
static void __dead2 fk_enter(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	vmspace_exec(p, 0, VM_MAXUSER_ADDRESS);
	vm_offset_t addr = FK_CODE;
	int probe = 0x11;
	if (vm_map_find(&p->p_vmspace->map, nullptr, 0, &addr, 2 * PAGE_SIZE, 0,
			VM_PROT_ALL, VM_PROT_ALL, 0) != 0 ||
	    copyout(ktest_forkcode, (void *)FK_CODE,
		    (size_t)(ktest_forkcode_end - ktest_forkcode)) != 0 ||
	    copyout(&probe, (void *)(FK_DATA + 0x100), sizeof(probe)) != 0) {
		fk_setup_error = 1;
		fk_done(td, nullptr);
	}
	// Its children are waited for (kernel processes leave theirs to init).
	ps_lock(p->p_sigacts);
	p->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	ps_unlock(p->p_sigacts);

	struct trapframe *tf = td->td_frame;
	*tf = fk_entry;
	disable_intr();
	__asm__ __volatile__("movl %0, %%esp\n\tjmp doreti" : : "r"(tf) : "memory");
	__builtin_unreachable();
}

KTEST(exit_user_process_forks_and_waits)
{
	KT_REQUIRE(initproc != nullptr);
	KT_REQUIRE(ktest_forkcode_end - ktest_forkcode < (int)PAGE_SIZE);
	memcpy(fk_table, sysent, sizeof(fk_table));
	fk_table[485] = {SYF_MPSAFE, fk_ignore_chld, 0, 0, 0, 0};
	fk_table[486] = {SYF_MPSAFE, fk_release, 0, 0, 0, 0};
	fk_table[487] = {SYF_MPSAFE, fk_wait_release, 0, 0, 0, 0};
	fk_table[488] = {SYF_MPSAFE, fk_done, 0, 0, 0, 0};
	fk_sv = null_sysvec;
	fk_sv.sv_size = SYS_MAXSYSCALL;
	fk_sv.sv_table = fk_table;

	struct trapframe f = {};
	f.tf_fs = f.tf_es = f.tf_ds = GSEL(GUDATA_SEL, SEL_UPL);
	f.tf_eip = (int)FK_CODE;
	f.tf_cs = GSEL(GUCODE_SEL, SEL_UPL);
	f.tf_eflags = PSL_USER;
	f.tf_esp = (int)(FK_DATA + PAGE_SIZE - 16);
	f.tf_ss = GSEL(GUDATA_SEL, SEL_UPL);
	fk_entry = f;

	int cold_was = cold;
	cold = 0;
	if (!mtx_initialized(&fk_mtx))
		mtx_init(&fk_mtx, "ktfk", nullptr, MTX_DEF);
	fk_finished = 0;
	fk_setup_error = 0;
	fk_hold = 1;
	memset(fk_results, 0xff, sizeof(fk_results));
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(fk_enter, nullptr, &p, RFSTOPPED, 0, "ktfork") == 0);
	pid_t pid = p->p_pid;
	p->p_sysent = &fk_sv;
	mtx_lock(&fk_mtx);
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 20 * hz;
	while (!fk_finished && ticks - deadline < 0)
		msleep((void *)&fk_finished, &fk_mtx, 0, "ktfk", hz);
	mtx_unlock(&fk_mtx);
	KT_REQUIRE(fk_finished);
	KT_REQUIRE(!fk_setup_error);

	const int *r = fk_results;
	// fork and wait4: the child's status, and the parent's page kept.
	KT_CHECK(r[0] > 0 && r[0] != pid);
	KT_CHECK_EQ(r[1], r[0]);
	KT_CHECK_EQ(r[2], 0);
	KT_CHECK_EQ(r[3], 7 << 8);
	KT_CHECK_EQ(r[4], 0x11);
	KT_CHECK(fk_ru.ru_nvcsw >= 1); // exit counts one switch
	KT_CHECK(fk_ru.ru_utime.tv_usec >= 0 && fk_ru.ru_utime.tv_usec < 1000000);
	// WNOHANG with a live child gives 0; the released one is collected.
	KT_CHECK(r[5] > 0);
	KT_CHECK_EQ(r[6], 0);
	KT_CHECK_EQ(r[7], r[5]);
	KT_CHECK_EQ(r[8], 0);
	// After vfork the child is already a zombie.
	KT_CHECK(r[9] > 0);
	KT_CHECK_EQ(r[10], r[9]);
	KT_CHECK_EQ(r[11], 3 << 8);
	// Ignoring SIGCHLD: nothing to wait for.
	KT_CHECK_EQ(r[12], ECHILD);
	KT_CHECK_EQ(r[13], 1);

	// Everyone is reaped in the end, the last child and the parent by init.
	KT_CHECK(wait_gone(pid));
	KT_CHECK(wait_gone(r[0]));
	KT_CHECK(wait_gone(r[5]));
	KT_CHECK(wait_gone(r[9]));
	cold = cold_was;
}

KTEST(exit_full_table_refuses)
{
	struct proc *p = (struct proc *)1;
	int saved = maxproc;
	maxproc = nprocs;
	KT_CHECK_EQ(fork1(&thread0, RFFDG | RFPROC | RFSTOPPED, 0, &p), EAGAIN);
	KT_CHECK(p == nullptr);
	maxproc = saved;
	extern int tarno_overflow_count;
	tarno_overflow_count = 0;
}

// ---- Kernel processes ------------------------------------------------------

namespace {
volatile int ks_stop, ks_count;

void ks_checking(void *)
{
	struct proc *p = curthread->td_proc;
	while (!ks_stop) {
		kthread_suspend_check(p);
		ks_count = ks_count + 1;
		pause("ktks", 1);
	}
	kthread_exit(0);
}

void ks_ignoring(void *)
{
	while (!ks_stop)
		pause("ktkn", 1);
	kthread_exit(0);
}

void ks_returns(void *)
{
}
} // namespace

KTEST(exit_kernel_process_suspend_resume)
{
	int cold_was = cold;
	cold = 0;
	ks_stop = 0;
	ks_count = 0;
	struct proc *a = nullptr, *b = nullptr, *c = nullptr;
	KT_REQUIRE(kthread_create(ks_checking, nullptr, &a, 0, 0, "ktks") == 0);
	KT_REQUIRE(kthread_create(ks_ignoring, nullptr, &b, 0, 0, "ktkn") == 0);
	pid_t pa = a->p_pid, pb = b->p_pid;

	// One that checks acknowledges and parks.
	KT_CHECK_EQ(kthread_suspend(a, 10 * hz), 0);
	struct thread *ta = TAILQ_FIRST(&a->p_threads);
	KT_CHECK(ta->td_wmesg != nullptr && strcmp(ta->td_wmesg, "ktsusp") == 0);
	KT_CHECK_EQ(kthread_resume(a), 0);
	int seen = ks_count;
	for (int i = 0; i < 10 * hz && ks_count == seen; i++)
		pause("ktkw", 1);
	KT_CHECK(ks_count != seen);

	// One that never checks: the request times out and stays posted.
	KT_CHECK_EQ(kthread_suspend(b, 2), EWOULDBLOCK);
	PROC_LOCK(b);
	KT_CHECK(SIGISMEMBER(b->p_siglist, SIGSTOP));
	PROC_UNLOCK(b);
	KT_CHECK_EQ(kthread_resume(b), 0);
	PROC_LOCK(b);
	KT_CHECK(!SIGISMEMBER(b->p_siglist, SIGSTOP));
	PROC_UNLOCK(b);

	// Only kernel processes take part.
	KT_CHECK_EQ(kthread_suspend(initproc, 1), EINVAL);
	KT_CHECK_EQ(kthread_resume(initproc), EINVAL);

	// A main function that returns ends the process (it is reported);
	// this one runs on a larger stack of its own, given back at reaping.
	KT_REQUIRE(kthread_create(ks_returns, nullptr, &c, RFSTOPPED, 4, "ktret") == 0);
	pid_t pc = c->p_pid;
	struct thread *tc = TAILQ_FIRST(&c->p_threads);
	KT_CHECK_EQ(tc->td_kstack_pages, 4);
	KT_CHECK(tc->td_altkstack != 0 && tc->td_altkstack != tc->td_kstack);
	KT_CHECK_EQ((uintptr_t)tc->td_pcb,
		    tc->td_kstack + 4 * PAGE_SIZE - sizeof(struct pcb));
	mtx_lock_spin(&sched_lock);
	setrunqueue(tc, 0);
	mtx_unlock_spin(&sched_lock);
	ks_stop = 1;
	KT_CHECK(wait_gone(pa));
	KT_CHECK(wait_gone(pb));
	KT_CHECK(wait_gone(pc));
	cold = cold_was;
}

// ---- The first processes ---------------------------------------------------

KTEST(proc_init_created_and_released)
{
	KT_REQUIRE(initproc != nullptr);
	KT_CHECK_EQ(initproc->p_pid, 1);
	KT_CHECK(initproc->p_flag & P_SYSTEM);
	KT_CHECK(initproc->p_sflag & PS_INMEM);
	KT_CHECK(initproc->p_pptr == &proc0);
	// A credential of its own, with its thread's refreshed.
	KT_CHECK(initproc->p_ucred != proc0.p_ucred);
	KT_CHECK_EQ(initproc->p_ucred->cr_uid, 0u);
	struct thread *td = TAILQ_FIRST(&initproc->p_threads);
	KT_CHECK(td->td_ucred == initproc->p_ucred);
	KT_CHECK(td->td_tid >= 100000);
	// It runs: it waits for children to reap.
	for (int i = 0; i < 10 * hz && td->td_wmesg == nullptr; i++)
		pause("ktiw", 1);
	KT_CHECK(td->td_wmesg != nullptr && strcmp(td->td_wmesg, "wait") == 0);
	KT_CHECK(initproc->p_vmspace != nullptr && initproc->p_vmspace != &vmspace0);

	// Process 0: its address space, signal actions and start time.
	KT_CHECK(proc0.p_vmspace == &vmspace0);
	KT_CHECK(vmspace0.refs >= 1);
	KT_REQUIRE(proc0.p_sigacts != nullptr);
	KT_CHECK(SIGISMEMBER(proc0.p_sigacts->ps_sigignore, SIGCHLD));
	KT_CHECK(SIGISMEMBER(proc0.p_sigacts->ps_sigignore, SIGURG));
	KT_CHECK(!SIGISMEMBER(proc0.p_sigacts->ps_sigignore, SIGCONT));
	KT_CHECK(!SIGISMEMBER(proc0.p_sigacts->ps_sigignore, SIGTERM));
	KT_CHECK(proc0.p_stats->p_start.tv_sec != 0 ||
		 proc0.p_stats->p_start.tv_usec != 0);
	KT_CHECK_EQ(proc0.p_sigacts->ps_flag & PS_NOCLDWAIT, 0);
}

KTEST(proc_thread_knobs)
{
	int v = -5;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.threads.virtual_cpu", &v,
					&len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, mp_ncpus);
	int bad = -1;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.threads.virtual_cpu",
					nullptr, nullptr, &bad, sizeof(bad),
					nullptr, 0), EINVAL);
	len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.threads.virtual_cpu", &v,
					&len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, mp_ncpus);
	len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread,
					"kern.threads.max_threads_per_proc", &v,
					&len, nullptr, 0, nullptr, 0), 0);
	KT_CHECK_EQ(v, 1500);
}

// ---- Single-threading results ----------------------------------------------
//
// A kernel process plays a threaded process alone: the other thread that
// single-threads it exists only as the record the process points at.

namespace {
int ts_res[13];
volatile int ts_done;
struct thread ts_other;
constexpr int TS_FLAGS = P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY |
			 P_HADTHREADS;

void ts_body(void *)
{
	struct proc *p = curthread->td_proc;

	PROC_LOCK(p);
	ts_res[0] = thread_single(SINGLE_NO_EXIT);
	ts_res[1] = p->p_flag & TS_FLAGS;
	p->p_flag |= P_HADTHREADS;
	ts_res[2] = thread_single(SINGLE_NO_EXIT);
	ts_res[3] = p->p_flag & TS_FLAGS;
	thread_single_end();
	ts_res[4] = thread_single(SINGLE_BOUNDARY);
	ts_res[5] = p->p_flag & TS_FLAGS;
	thread_single_end();
	ts_res[6] = p->p_flag & TS_FLAGS;
	p->p_singlethread = &ts_other;
	p->p_flag |= P_STOPPED_SINGLE | P_SINGLE_EXIT;
	ts_res[7] = thread_single(SINGLE_EXIT);
	ts_res[8] = thread_suspend_check(1);
	p->p_flag = (p->p_flag & ~P_SINGLE_EXIT) | P_SINGLE_BOUNDARY;
	ts_res[9] = thread_suspend_check(1);
	p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_BOUNDARY);
	p->p_singlethread = nullptr;
	ts_res[10] = thread_suspend_check(1);
	ts_res[11] = thread_single(SINGLE_EXIT);
	ts_res[12] = p->p_flag & TS_FLAGS;
	PROC_UNLOCK(p);
	ts_done = 1;
	kthread_exit(0);
}
} // namespace

KTEST(proc_single_threading_results)
{
	int cold_was = cold;
	cold = 0;
	ts_done = 0;
	memset(ts_res, 0x55, sizeof(ts_res));
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(ts_body, nullptr, &p, 0, 0, "ktsingle") == 0);
	pid_t pid = p->p_pid;
	for (int i = 0; i < 10 * hz && !ts_done; i++)
		pause("ktts", 1);
	KT_REQUIRE(ts_done);
	struct {
		int got, want;
	} rows[] = {
	    {ts_res[0], 0}, {ts_res[1], 0},                 // never threaded
	    {ts_res[2], 0}, {ts_res[3], P_STOPPED_SINGLE | P_HADTHREADS},
	    {ts_res[4], 0},
	    {ts_res[5], P_STOPPED_SINGLE | P_SINGLE_BOUNDARY | P_HADTHREADS},
	    {ts_res[6], P_HADTHREADS},                      // ended
	    {ts_res[7], 1},                                  // someone else is
	    {ts_res[8], EINTR},                              // exit: return
	    {ts_res[9], ERESTART},                           // boundary: restart
	    {ts_res[10], 0},
	    {ts_res[11], 0}, {ts_res[12], 0},                // exit: unthreaded
	};
	for (size_t i = 0; i < nitems(rows); i++)
		KT_CHECK_EQ(rows[i].got, rows[i].want);
	KT_CHECK(wait_gone(pid));
	cold = cold_was;
}

// ---- Process 0 waits for children of its own ---------------------------------

namespace {
void child_exits_9(void *, struct trapframe *)
{
	exit1(curthread, 9 << 8);
}
} // namespace

KTEST(exit_signal_actions_shared_or_copied_and_reaped)
{
	int cold_was = cold;
	cold = 0;
	struct sigacts *ps0 = proc0.p_sigacts;
	int refs = ps0->ps_refcnt;
	struct proc *shared = nullptr, *copied = nullptr;
	KT_REQUIRE(fork1(&thread0, RFPROC | RFFDG | RFSTOPPED | RFSIGSHARE, 0,
			 &shared) == 0);
	KT_REQUIRE(fork1(&thread0, RFPROC | RFFDG | RFSTOPPED, 0, &copied) == 0);
	KT_CHECK(shared->p_sigacts == ps0);
	KT_CHECK_EQ(ps0->ps_refcnt, refs + 1);
	KT_CHECK(copied->p_sigacts != ps0);
	KT_CHECK_EQ(copied->p_sigacts->ps_refcnt, 1);
	KT_CHECK(memcmp(&copied->p_sigacts->ps_sigignore, &ps0->ps_sigignore,
			sizeof(ps0->ps_sigignore)) == 0);
	pid_t ps = shared->p_pid, pc = copied->p_pid;

	// Not yet run: nothing to report.
	int status = -1;
	thread0.td_retval[0] = -1;
	KT_CHECK_EQ(kern_wait(&thread0, ps, &status, WNOHANG, nullptr), 0);
	KT_CHECK_EQ(thread0.td_retval[0], 0);
	KT_CHECK_EQ(kern_wait(&thread0, 0x7ffffff0, &status, WNOHANG, nullptr),
		    ECHILD);
	KT_CHECK_EQ(kern_wait(&thread0, ps, &status, 0x10, nullptr), EINVAL);
	// By group: 0 is the caller's own, -n group n.
	thread0.td_retval[0] = -1;
	KT_CHECK_EQ(kern_wait(&thread0, 0, &status, WNOHANG, nullptr), 0);
	KT_CHECK_EQ(thread0.td_retval[0], 0);
	KT_CHECK_EQ(kern_wait(&thread0, -pgrp0.pg_id, &status, WNOHANG, nullptr), 0);
	KT_CHECK_EQ(kern_wait(&thread0, -4242, &status, WNOHANG, nullptr), ECHILD);

	struct proc *kids[] = {shared, copied};
	for (struct proc *p : kids) {
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		cpu_set_fork_handler(td, child_exits_9, nullptr);
		mtx_lock_spin(&sched_lock);
		TD_SET_CAN_RUN(td);
		setrunqueue(td, 0);
		mtx_unlock_spin(&sched_lock);
	}
	struct rusage ru;
	memset(&ru, 0xff, sizeof(ru));
	KT_CHECK_EQ(kern_wait(&thread0, ps, &status, 0, &ru), 0);
	KT_CHECK_EQ(thread0.td_retval[0], ps);
	KT_CHECK_EQ(status, 9 << 8);
	KT_CHECK(ru.ru_nvcsw >= 1);
	KT_CHECK_EQ(ps0->ps_refcnt, refs);
	KT_CHECK_EQ(kern_wait(&thread0, pc, &status, 0, nullptr), 0);
	KT_CHECK_EQ(thread0.td_retval[0], pc);
	KT_CHECK(gone(ps));
	KT_CHECK(gone(pc));
	cold = cold_was;
}

// A thread peer joins its leader's list and leaves it when it exits.
KTEST(exit_peer_leaves_its_leaders_list)
{
	int cold_was = cold;
	cold = 0;
	KT_REQUIRE(proc0.p_peers == nullptr);
	struct proc *peer = nullptr;
	KT_REQUIRE(fork1(&thread0, RFPROC | RFFDG | RFTHREAD | RFSTOPPED, 0,
			 &peer) == 0);
	KT_CHECK(proc0.p_peers == peer);
	KT_CHECK(peer->p_leader == &proc0);
	KT_CHECK(peer->p_peers == nullptr);
	pid_t pid = peer->p_pid;
	struct thread *td = TAILQ_FIRST(&peer->p_threads);
	cpu_set_fork_handler(td, child_exits_9, nullptr);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	setrunqueue(td, 0);
	mtx_unlock_spin(&sched_lock);
	int status = 0;
	KT_CHECK_EQ(kern_wait(&thread0, pid, &status, 0, nullptr), 0);
	KT_CHECK_EQ(status, 9 << 8);
	KT_CHECK(proc0.p_peers == nullptr);
	cold = cold_was;
}

// ---- The text vnode ----------------------------------------------------------

namespace {
int tx_inactives;
bool tx_giant;
int tx_inactive(struct vop_inactive_args *a)
{
	tx_inactives++;
	tx_giant = mtx_owned(&Giant);
	return testfs::inactive(a);
}
struct vop_vector tx_vnodeops = {
    .vop_default = &testfs::vnodeops,
    .vop_inactive = tx_inactive,
};
void tx_returns(void *)
{
}
// Leads a session of its own whose terminal vnode (no terminal left
// behind it) is the one the test gave.
struct vnode *tx_ttyvp;
void tx_leads_session(void *)
{
	struct thread *td = curthread;
	if (setsid(td, nullptr) != 0)
		return;
	struct session *sp = td->td_proc->p_pgrp->pg_session;
	SESS_LOCK(sp);
	sp->s_ttyvp = tx_ttyvp; // the session's reference
	SESS_UNLOCK(sp);
}

// A vnode of a mount that is not MP-safe, gone at its last release.
struct vnode *tx_vnode(struct mount *mp, uint32_t ino)
{
	testfs::node *n = testfs::mknode(ino, VREG);
	struct vnode *vp;
	if (testfs::vget(mp, n, &vp) != 0)
		return nullptr;
	vp->v_op = &tx_vnodeops;
	n->nlink = 0; // reclaimed (and freed) at its last release
	VOP_UNLOCK(vp, 0, curthread);
	return vp;
}
} // namespace

// The program's vnode goes when the process exits, under Giant when its
// file system is not MP-safe (this mount is not).
KTEST(exit_releases_text_vnode_under_giant_of_its_mount)
{
	int cold_was = cold;
	cold = 0;
	struct mount mp;
	testfs::mount(&mp);
	KT_REQUIRE(VFS_NEEDSGIANT(&mp));
	struct vnode *vp = tx_vnode(&mp, 410);
	KT_REQUIRE(vp != nullptr);
	tx_inactives = 0;
	tx_giant = false;

	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(tx_returns, nullptr, &p, RFSTOPPED, 0, "kttext") == 0);
	pid_t pid = p->p_pid;
	KT_REQUIRE(p->p_textvp == nullptr);
	p->p_textvp = vp; // the process's reference
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	KT_CHECK(wait_gone(pid));
	KT_CHECK_EQ(tx_inactives, 1);
	KT_CHECK(tx_giant);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0); // and the node with it
	testfs::unmount(&mp);
	cold = cold_was;
}

// A session leader's terminal vnode goes at its exit, under Giant when
// its file system is not MP-safe.
KTEST(exit_releases_session_terminal_vnode_under_giant_of_its_mount)
{
	int cold_was = cold;
	cold = 0;
	struct mount mp;
	testfs::mount(&mp);
	tx_ttyvp = tx_vnode(&mp, 411);
	KT_REQUIRE(tx_ttyvp != nullptr);
	tx_inactives = 0;
	tx_giant = false;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(tx_leads_session, nullptr, &p, RFSTOPPED, 0, "kttty") == 0);
	pid_t pid = p->p_pid;
	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	KT_CHECK(wait_gone(pid));
	KT_CHECK_EQ(tx_inactives, 1);
	KT_CHECK(tx_giant);
	KT_CHECK_EQ(mp.mnt_nvnodelistsize, 0);
	testfs::unmount(&mp);
	cold = cold_was;
}
