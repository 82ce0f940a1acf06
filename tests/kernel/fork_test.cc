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
