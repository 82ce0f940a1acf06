// Spin and sleep mutexes, Giant and sched_lock.
//
// One processor: a spin mutex is an interrupt-disabled critical section
// plus an owner record, and never spins. A sleep mutex takes its word with
// one compare-and-exchange; contenders block on the lock's turnstile.

#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "ddb/ddb.h"

extern "C" {

// The addresses of these two records serve as type tags: mtx_destroy and db_show_mtx compare a
// lock's class with them to tell spin from sleep.
struct lock_class lock_class_mtx_sleep = {
    "sleep mutex", LC_SLEEPLOCK | LC_RECURSABLE, db_show_mtx};
struct lock_class lock_class_mtx_spin = {
    "spin mutex", LC_SPINLOCK | LC_RECURSABLE, db_show_mtx};

struct mtx Giant;
struct mtx sched_lock;
struct mtx devmtx;

// Witness checking is on unless MTX_NOWITNESS is given; the other options are off unless named.
// Whatever the memory held before is wiped, so this must not be called on a mutex in use.
void mtx_init(struct mtx *m, const char *name, const char *type, int opts)
{
	struct lock_class *klass;
	int flags;

	bzero(m, sizeof(*m));
	klass = (opts & MTX_SPIN) ? &lock_class_mtx_spin : &lock_class_mtx_sleep;
	flags = 0;
	if (opts & MTX_QUIET)
		flags |= LO_QUIET;
	if (opts & MTX_RECURSE)
		flags |= LO_RECURSABLE;
	if ((opts & MTX_NOWITNESS) == 0)
		flags |= LO_WITNESS;
	if (opts & MTX_DUPOK)
		flags |= LO_DUPOK;
	if (opts & MTX_NOPROFILE)
		flags |= LO_NOPROFILE;
	m->mtx_lock = MTX_UNOWNED;
	m->mtx_recurse = 0;
	lock_init(&m->lock_object, klass, name, type, flags);
}

void mtx_sysinit(void *arg)
{
	struct mtx_args *margs = (struct mtx_args *)arg;

	mtx_init(margs->ma_mtx, margs->ma_desc, nullptr, margs->ma_opts);
}

void mtx_destroy(struct mtx *m)
{
	// A spin mutex held by the caller also ends its disabled section.
	if (LOCK_CLASS(&m->lock_object) == &lock_class_mtx_spin &&
	    m->mtx_lock == (uintptr_t)curthread)
		spinlock_exit();
	m->mtx_lock = MTX_DESTROYED;
	lock_destroy(&m->lock_object);
}

void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	// Succeeds only on an unowned word. A mutex already held, even by the caller, goes to
	// _mtx_lock_sleep, which sorts out recursion and waiting.
	if (!atomic_cmpset_ptr(&m->mtx_lock, MTX_UNOWNED, tid))
		_mtx_lock_sleep(m, tid, opts, file, line);
}

void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;

	// Succeeds only if the word is exactly the owner's thread pointer. A recursed or contested
	// mutex has a flag bit set in it, so the exchange fails and the slow path deals with the count
	// or the waiters.
	if (!atomic_cmpset_ptr(&m->mtx_lock, tid, MTX_UNOWNED))
		_mtx_unlock_sleep(m, opts, file, line);
}

int _mtx_trylock(struct mtx *m, int opts __unused, const char *file __unused,
		 int line __unused)
{
	// The owner may take it again only if it was set up with MTX_RECURSE; otherwise the exchange
	// below fails and 0 is returned.
	if (mtx_owned(m) && (m->lock_object.lo_flags & LO_RECURSABLE)) {
		m->mtx_recurse++;
		atomic_set_int((volatile u_int *)&m->mtx_lock, MTX_RECURSED);
		return 1;
	}
	return atomic_cmpset_ptr(&m->mtx_lock, MTX_UNOWNED, (uintptr_t)curthread);
}

void _mtx_lock_spin_flags(struct mtx *m, int opts __unused,
			  const char *file __unused, int line __unused)
{
	uintptr_t tid = (uintptr_t)curthread;

	// Each lock enters one critical section and each unlock leaves one, nested or not, so the two
	// must be paired.
	spinlock_enter();
	// Nobody else can hold it: interrupts are off on the only processor.
	if (m->mtx_lock == tid)
		m->mtx_recurse++;
	else
		m->mtx_lock = tid;
}

void _mtx_unlock_spin_flags(struct mtx *m, int opts __unused,
			    const char *file __unused, int line __unused)
{
	if (m->mtx_recurse != 0)
		m->mtx_recurse--;
	else
		atomic_store_rel_ptr(&m->mtx_lock, MTX_UNOWNED);
	// Must come after the release: once interrupts are back on, a handler could find the mutex
	// still owned.
	spinlock_exit();
}

void _mtx_lock_sleep(struct mtx *m, uintptr_t tid, int opts __unused,
		     const char *file __unused, int line __unused)
{
	uintptr_t v;

	if (mtx_owner(m) == (struct thread *)tid) {
		// Counts the extra acquisitions, 2 after three locks. The flag set in the word is what
		// stops the fast unlock from freeing the mutex too early.
		m->mtx_recurse++;
		atomic_set_int((volatile u_int *)&m->mtx_lock, MTX_RECURSED);
		return;
	}
	while (!atomic_cmpset_ptr(&m->mtx_lock, MTX_UNOWNED, tid)) {
		turnstile_lock(&m->lock_object);
		// Read again under the turnstile lock, which _mtx_unlock_sleep also takes, so going to
		// sleep can't cross with a wake-up.
		v = m->mtx_lock;
		if (v == MTX_UNOWNED) {
			// Released meanwhile.
			turnstile_release(&m->lock_object);
			cpu_spinwait();
			continue;
		}
		// The contested bit has to be in place before sleeping, or the owner's fast unlock would
		// succeed and wake nobody. If the word changed since it was read, start over. A woken
		// thread goes round the loop too, since the mutex isn't handed to it.
		if ((v & MTX_CONTESTED) == 0 &&
		    !atomic_cmpset_ptr(&m->mtx_lock, v, v | MTX_CONTESTED)) {
			turnstile_release(&m->lock_object);
			cpu_spinwait();
			continue;
		}
		// Releases the chain lock and switches away.
		turnstile_wait_queue(&m->lock_object, mtx_owner(m),
				     TS_EXCLUSIVE_QUEUE);
	}
}

void _mtx_unlock_sleep(struct mtx *m, int opts __unused,
		       const char *file __unused, int line __unused)
{
	struct turnstile *ts;
	struct thread *td, *td1;

	// An inner unlock only lowers the count; the mutex stays held until an unlock finds the count
	// at 0.
	if (m->mtx_recurse != 0) {
		if (--(m->mtx_recurse) == 0)
			atomic_clear_int((volatile u_int *)&m->mtx_lock,
					 MTX_RECURSED);
		return;
	}

	turnstile_lock(&m->lock_object);
	ts = turnstile_lookup(&m->lock_object);
	if (ts == nullptr) {
		// Contested bit without a turnstile: nobody is left to wake.
		atomic_store_rel_ptr(&m->mtx_lock, MTX_UNOWNED);
		turnstile_release(&m->lock_object);
		return;
	}
	td1 = nullptr;
	if (!kern_sched_preemption)
		td1 = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
	// Every waiter is woken; the first to run takes the mutex.
	turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
	// The word is freed before the waiters are let go, so the first to run finds the mutex
	// unowned.
	atomic_store_rel_ptr(&m->mtx_lock, MTX_UNOWNED);
	turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);

	// With preemption on, the scheduler already switched if a woken
	// waiter outranks us.
	if (kern_sched_preemption)
		return;
	td = curthread;
	// A lower number is a higher priority: a waiter at 80 gets the processor from a thread at 120,
	// one at 120 doesn't. There is no switch inside a critical section.
	if (td->td_critnest > 0 || td1 == nullptr ||
	    td1->td_priority >= td->td_priority)
		return;
	mtx_lock_spin(&sched_lock);
	if (!TD_IS_RUNNING(td1))
		mi_switch(SW_INVOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

// Silent once a panic is under way, so a failed check can't bury the first failure. MA_OWNED alone
// accepts a recursed mutex as well as one held once.
void _mtx_assert(struct mtx *m, int what, const char *file, int line)
{
	if (panicstr != nullptr)
		return;
	switch (what) {
	case MA_OWNED:
	case MA_OWNED | MA_RECURSED:
	case MA_OWNED | MA_NOTRECURSED:
		if (!mtx_owned(m))
			panic("mutex %s not owned at %s:%d", mtx_name(m), file,
			      line);
		if (mtx_recursed(m)) {
			if (what & MA_NOTRECURSED)
				panic("mutex %s recursed at %s:%d", mtx_name(m),
				      file, line);
		} else if (what & MA_RECURSED) {
			panic("mutex %s unrecursed at %s:%d", mtx_name(m), file,
			      line);
		}
		break;
	case MA_NOTOWNED:
		if (mtx_owned(m))
			panic("mutex %s owned at %s:%d", mtx_name(m), file, line);
		break;
	default:
		panic("unknown mtx_assert at %s:%d", file, line);
	}
}

void db_show_mtx(struct lock_object *lock)
{
	// Valid only as long as lock_object is the first member of struct mtx.
	struct mtx *m = (struct mtx *)lock;
	struct thread *td;

	db_printf(" flags: {");
	if (LOCK_CLASS(lock) == &lock_class_mtx_spin)
		db_printf("SPIN");
	else
		db_printf("DEF");
	if (lock->lo_flags & LO_RECURSABLE)
		db_printf(", RECURSE");
	if (lock->lo_flags & LO_DUPOK)
		db_printf(", DUPOK");
	db_printf("}\n");
	db_printf(" state: {");
	if (mtx_unowned(m)) {
		db_printf("UNOWNED");
	} else {
		db_printf("OWNED");
		if (m->mtx_lock & MTX_CONTESTED)
			db_printf(", CONTESTED");
		if (m->mtx_lock & MTX_RECURSED)
			db_printf(", RECURSED");
	}
	db_printf("}\n");
	if (!mtx_unowned(m)) {
		td = mtx_owner(m);
		db_printf(" owner: %p (tid %d, pid %d, \"%s\")\n", (void *)td,
			  td->td_tid, td->td_proc ? td->td_proc->p_pid : -1,
			  td->td_proc ? td->td_proc->p_comm : "");
		if (mtx_recursed(m))
			db_printf(" recursed: %d\n", m->mtx_recurse);
	}
}

void mutex_init(void)
{
	// Thread 0 runs the start-up; it owns no turnstile yet.
	LIST_INIT(&thread0.td_contested);
	// Comes before any mutex is taken here, because a contended sleep mutex needs a turnstile to
	// block on.
	init_turnstiles();

	mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
	mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&proc0.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	// The start-up code runs with Giant held.
	mtx_lock(&Giant);
}

} // extern "C"
