// A process ending on a signal that dumps core tells the handlers of
// "process_sigcore_exit" first, with its thread and the signal, the
// process lock held and the signal recorded; other fatal signals do not.

#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"

extern "C" int do_coredump;

namespace {

struct seen_t {
	int calls;
	void *arg;
	struct thread *td;
	int sig;
	bool locked;
	int recorded;
	int cores_before;  // the process's accounting flags said "dumped"
} seen;

void on_sigcore(void *arg, struct thread *td, int sig)
{
	seen.calls++;
	seen.arg = arg;
	seen.td = td;
	seen.sig = sig;
	seen.locked = PROC_LOCKED(td->td_proc);
	seen.recorded = td->td_proc->p_sig;
	seen.cores_before = td->td_proc->p_acflag & 0x08;
}

volatile int die_with;

// Handed to init first, as kernel processes end, so that it reaps.
void die(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	if (initproc != nullptr) {
		sx_xlock(&proctree_lock);
		PROC_LOCK(p);
		proc_reparent(p, initproc);
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
	}
	PROC_LOCK(p);
	sigexit(td, die_with);
}

bool reaped(pid_t pid)
{
	for (int i = 0; i < 10 * hz; i++) {
		if (!pid_exists(pid)) {
			struct proc *z = zpfind(pid);
			if (z == nullptr)
				return true;
			PROC_UNLOCK(z);
		}
		pause("ktcore", 1);
	}
	return false;
}

} // namespace

KTEST(sigexit_announces_core_signals)
{
	static const struct {
		int sig;
		int calls;
	} rows[] = {
	    {SIGQUIT, 1}, {SIGSEGV, 1}, {SIGABRT, 1}, {SIGSYS, 1},
	    {SIGTERM, 0}, {SIGKILL, 0}, {SIGHUP, 0},
	};
	int cold_was = cold, dump_was = do_coredump;
	cold = 0;
	do_coredump = 0;  // no file: the announcement comes before the dump
	static int cookie;
	eventhandler_tag tag = EVENTHANDLER_REGISTER(process_sigcore_exit, on_sigcore,
						     &cookie, EVENTHANDLER_PRI_ANY);
	for (const auto &r : rows) {
		seen = {};
		die_with = r.sig;
		struct proc *p = nullptr;
		KT_REQUIRE(kthread_create(die, nullptr, &p, RFSTOPPED, 0, "ktcore") == 0);
		pid_t pid = p->p_pid;
		struct thread *td = TAILQ_FIRST(&p->p_threads);
		mtx_lock_spin(&sched_lock);
		setrunqueue(td, 0);
		mtx_unlock_spin(&sched_lock);
		KT_CHECK(reaped(pid));
		if (seen.calls != r.calls)
			printf("signal %d: %d announcements\n", r.sig, seen.calls);
		KT_CHECK_EQ(seen.calls, r.calls);
		if (r.calls == 0)
			continue;
		KT_CHECK(seen.arg == &cookie);
		KT_CHECK(seen.td == td);
		KT_CHECK_EQ(seen.sig, r.sig);
		KT_CHECK(seen.locked);
		KT_CHECK_EQ(seen.recorded, r.sig);
		KT_CHECK_EQ(seen.cores_before, 0);
	}
	EVENTHANDLER_DEREGISTER(process_sigcore_exit, tag);
	do_coredump = dump_was;
	cold = cold_was;
}
