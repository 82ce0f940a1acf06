// Process creation seen from a running kernel: what a new kernel process
// takes from process 0, the fork statistics, and the flag checks.

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysent.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/libkern.h"
#include "vm/uma.h"
#include "vm/uma_int.h"

// Reaped: neither alive nor a zombie (init collects kernel processes).
static bool reaped(pid_t pid)
{
	if (pid_exists(pid))
		return false;
	struct proc *z = zpfind(pid);
	if (z != nullptr)
		PROC_UNLOCK(z);
	return z == nullptr;
}

static volatile int fk_go, fk_done;
static void fk_body(void *)
{
	while (!fk_go)
		pause("ktfk", 1);
	fk_done = 1;
	kthread_exit(0);
}

KTEST(fork_kernel_process_takes_a_table_copy)
{
	struct proc *p = nullptr;
	fk_go = 0; fk_done = 0;
	int cold_was = cold;
	cold = 0;
	u_int kthreads = PCPU_PTR(cnt)->v_kthreads;
	u_short refs = proc0.p_fd->fd_refcnt;
	KT_REQUIRE(kthread_create(fk_body, nullptr, &p, RFSTOPPED, 0, "ktfk") == 0);
	pid_t pid = p->p_pid;
	KT_CHECK_EQ(pid, lastpid);
	KT_CHECK_EQ(PCPU_PTR(cnt)->v_kthreads, kthreads + 1);
	// RFFDG: its own table, not a share of process 0's.
	KT_CHECK(p->p_fd != nullptr && p->p_fd != proc0.p_fd);
	KT_CHECK_EQ(proc0.p_fd->fd_refcnt, refs);
	KT_CHECK(p->p_fdtol == nullptr);
	KT_CHECK_EQ(p->p_sigparent, SIGCHLD);
	KT_CHECK(p->p_leader == p);
	KT_CHECK(p->p_vmspace == proc0.p_vmspace);
	KT_CHECK_EQ(proc0.p_lock, 0); // the parent's hold went with the fork

	mtx_lock_spin(&sched_lock);
	setrunqueue(TAILQ_FIRST(&p->p_threads), 0);
	mtx_unlock_spin(&sched_lock);
	fk_go = 1;
	for (int i = 0; i < 10 * hz && !reaped(pid); i++)
		pause("ktfw", 1);
	KT_CHECK(fk_done);
	KT_CHECK(!pid_exists(pid));
	cold = cold_was;
}

KTEST(fork_refuses_bad_flags)
{
	struct proc *p = (struct proc *)1;
	// Copying and emptying the table at once.
	KT_CHECK_EQ(fork1(&thread0, 0x10 | 0x4 | 0x1000, 0, &p), EINVAL);
	KT_CHECK(p == nullptr);
	// rfork leaves the kernel-only flags to the kernel.
	static const int kernel_only[] = {0x20000 | 0x14, 0x40000 | 0x14,
					  (int)0x80000000 | 0x14};
	for (int f : kernel_only) {
		struct rfork_args a = {f};
		KT_CHECK_EQ(sysent[251].sy_call(&thread0, &a), EINVAL);
	}
	struct rfork_args both = {0x10 | 0x4 | 0x1000};
	KT_CHECK_EQ(sysent[251].sy_call(&thread0, &both), EINVAL);
}

// A fork while free memory is below the severe mark waits for pages before
// it copies the parent's address space, not after: a copy made first would
// take its map entries and objects out of the memory the wait is for.
namespace {
uma_zone_t fkm_vmspaces;
void fkm_find_zone(uma_zone_t z)
{
	if (strcmp(z->uz_name, "VMSPACE") == 0)
		fkm_vmspaces = z;
}
// Address spaces handed out so far, the per-CPU caches' share included.
u_int64_t fkm_spaces_made()
{
	u_int64_t allocs = 0;
	uma_zone_sumstat(fkm_vmspaces, nullptr, &allocs, nullptr);
	return allocs;
}

volatile int fkm_go, fkm_done, fkm_error;
struct proc *fkm_child;
struct thread *volatile fkm_td;
void fkm_body(void *)
{
	fkm_td = curthread;
	while (!fkm_go)
		pause("ktfm", 1);
	fkm_error = fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &fkm_child);
	fkm_done = 1;
	while (fkm_go != 2)
		pause("ktfx", 1);
	kthread_exit(0);
}

volatile int fkm_child_ran;
void fkm_child_body(void *, struct trapframe *)
{
	fkm_child_ran = 1;
	exit1(curthread, 0);
}
} // namespace

KTEST(fork_waits_for_memory_before_copying_the_space)
{
	fkm_vmspaces = nullptr;
	zone_foreach(fkm_find_zone);
	KT_REQUIRE(fkm_vmspaces != nullptr);
	fkm_go = 0;
	fkm_done = 0;
	fkm_error = 0;
	fkm_child = nullptr;
	fkm_td = nullptr;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(fkm_body, nullptr, &p, 0, 0, "ktfkm") == 0);
	for (int i = 0; i < 5 * hz && fkm_td == nullptr; i++)
		pause("ktfms", 1);
	KT_REQUIRE(fkm_td != nullptr);

	u_int64_t before = fkm_spaces_made();
	u_int severe = cnt.v_free_severe;
	cnt.v_free_severe = 0x7fffffff;   // every free count is below it now
	fkm_go = 1;
	bool waited = false;
	u_int64_t during = 0;
	// With every free count below the mark, each page taken wakes the page
	// daemon, whose passes would starve a timeshare thread here: the
	// watch sleeps at a kernel priority above it, so the mark comes back.
	for (int i = 0; i < 5 * hz && !waited && !fkm_done; i++) {
		tsleep(&fkm_child, PRI_MIN_KERN, "ktfmw", 1);
		const char *w = fkm_td->td_wmesg;
		if (w != nullptr && strcmp(w, "vmwait") == 0) {
			waited = true;
			during = fkm_spaces_made();
		}
	}
	cnt.v_free_severe = severe;
	wakeup(&cnt.v_free_count);
	for (int i = 0; i < 10 * hz && !fkm_done; i++)
		pause("ktfmd", 1);
	KT_CHECK(waited);
	KT_CHECK_EQ(during, before);   // no space copied while it waited
	KT_CHECK(fkm_done);
	KT_CHECK_EQ(fkm_error, 0);
	if (fkm_child != nullptr) {
		KT_CHECK(fkm_child->p_vmspace != nullptr &&
		    fkm_child->p_vmspace != p->p_vmspace);
		KT_CHECK_EQ(fkm_spaces_made(), before + 1);
		fkm_child_ran = 0;
		struct thread *ctd = TAILQ_FIRST(&fkm_child->p_threads);
		cpu_set_fork_handler(ctd, fkm_child_body, nullptr);
		mtx_lock_spin(&sched_lock);
		TD_SET_CAN_RUN(ctd);
		setrunqueue(ctd, 0);
		mtx_unlock_spin(&sched_lock);
		for (int i = 0; i < 5 * hz && !fkm_child_ran; i++)
			pause("ktfmc", 1);
		KT_CHECK(fkm_child_ran);
	}
	fkm_go = 2;
}
