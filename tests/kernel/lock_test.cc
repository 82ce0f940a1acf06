// Locks on the real kernel: the start-up steps that set them up ran, and
// the uncontended paths of every kind work on the machine. Contended
// paths need other threads to wait for; they are tested on the host
// (tests/host/*_test.cc) until kernel threads exist.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sema.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "i386/include/cpufunc.h"
#include "i386/include/psl.h"

// Statically declared locks, initialised by their records at 0x1b00000.
static struct mtx kt_static_mtx;
// MTX_RECURSE is needed because lock_spin_mutex_disables_interrupts takes this mutex twice in a
// row.
MTX_SYSINIT(kt_static, &kt_static_mtx, "kt static mtx", MTX_SPIN | MTX_RECURSE);
static struct sx kt_static_sx;
SX_SYSINIT(kt_static, &kt_static_sx, "kt static sx");
static struct rwlock kt_static_rw;
RW_SYSINIT(kt_static, &kt_static_rw, "kt static rw");
static struct yux kt_static_yux;
YUX_SYSINIT(kt_static, &kt_static_yux);

// The mutex, sx and rw lock words hold the owner's thread pointer with flag bits or'ed in, so a
// test can compare the whole word with self() or self() | flag.
static uintptr_t self() { return (uintptr_t)curthread; }

// Takes no lock itself and expects the static ones to be free, so the tests below that borrow a
// kt_static lock must release it fully before they return.
KTEST(lock_startup_steps)
{
	KT_CHECK_STREQ(kt_static_mtx.lock_object.lo_name, "kt static mtx");
	KT_CHECK(LOCK_CLASS(&kt_static_mtx.lock_object) == &lock_class_mtx_spin);
	KT_CHECK(kt_static_mtx.lock_object.lo_flags & LO_RECURSABLE);
	KT_CHECK_EQ(kt_static_mtx.mtx_lock, MTX_UNOWNED);
	KT_CHECK_STREQ(kt_static_sx.lock_object.lo_name, "kt static sx");
	KT_CHECK_EQ(kt_static_sx.sx_lock, SX_LOCK_UNLOCKED);
	KT_CHECK_STREQ(kt_static_rw.lock_object.lo_name, "kt static rw");
	KT_CHECK_EQ(kt_static_rw.rw_lock, RW_UNLOCKED);
	// A yux is declared without a name; the string checked here is that of the mutex inside it.
	KT_CHECK_STREQ(kt_static_yux.yux_mtx.lock_object.lo_name, "qvt spin mutex");
	// Start-up marks a record SI_SUB_DONE once it has called it, so this shows that the record
	// itself ran.
	KT_CHECK_EQ(kt_static_mtx_sysinit_sys_init.subsystem, SI_SUB_DONE);
	KT_CHECK_EQ(kt_static_sx_sysinit_sys_init.subsystem, SI_SUB_DONE);

	// mutex_init (from init386) and the steps after it.
	KT_CHECK(mtx_initialized(&Giant));
	KT_CHECK(mtx_owned(&Giant)); // start-up runs with Giant held
	KT_CHECK_STREQ(mtx_name(&sched_lock), "sched lock");
	KT_CHECK(LOCK_CLASS(&sched_lock.lock_object) == &lock_class_mtx_spin);
	KT_CHECK_EQ(sched_lock.mtx_lock, MTX_UNOWNED);
	KT_CHECK_STREQ(mtx_name(&proc0.p_mtx), "process lock");
	KT_CHECK_STREQ(mtx_name(&devmtx), "cdev");
	KT_CHECK(thread0.td_turnstile != nullptr);        // 0x1b00000, last
	// Required rather than checked, since the next check reads through the pointer.
	KT_REQUIRE(mtxpool_lockbuilder != nullptr);        // 0x900000
	KT_CHECK_STREQ(mtx_name(&mtxpool_lockbuilder->mtx_pool_ary[0]),
		       "lockbuilder mtxpool");
	KT_REQUIRE(mtxpool_sleep != nullptr);              // 0x1ac0000
	KT_CHECK_EQ(mtxpool_sleep->mtx_pool_size, 128);
	// Index 127 is the last of the 128 mutexes, so the set-up loop reached the end of the array.
	KT_CHECK_STREQ(mtx_name(&mtxpool_sleep->mtx_pool_ary[127]), "sleep mtxpool");
	KT_CHECK(callwheel != nullptr);                    // 0x2100000
	KT_CHECK_STREQ(mtx_name(&callout_lock), "callout");
}

KTEST(lock_sleep_mutex_uncontended)
{
	struct mtx m;
	mtx_init(&m, "kt", nullptr, MTX_DEF);
	mtx_lock(&m);
	KT_CHECK_EQ(m.mtx_lock, self());
	KT_CHECK(mtx_owned(&m));
	// mtx_recurse counts only the extra acquisitions: held twice, it reads 1 and the word gains
	// MTX_RECURSED. The first unlock below undoes just that, and the second frees the mutex.
	mtx_lock(&m);
	KT_CHECK_EQ(m.mtx_lock, self() | MTX_RECURSED);
	KT_CHECK_EQ(m.mtx_recurse, 1);
	KT_CHECK_EQ(mtx_trylock(&m), 0); // no recursion option
	mtx_unlock(&m);
	KT_CHECK_EQ(m.mtx_lock, self());
	mtx_unlock(&m);
	KT_CHECK_EQ(m.mtx_lock, MTX_UNOWNED);
	KT_CHECK_EQ(mtx_trylock(&m), 1);
	mtx_unlock(&m);
	mtx_destroy(&m);
	KT_CHECK_EQ(m.mtx_lock, MTX_DESTROYED);
	KT_CHECK(!mtx_initialized(&m));

	// Giant recurses.
	mtx_lock(&Giant);
	// Start-up already holds Giant once, so this single mtx_lock is a recursion. The unlock must
	// leave the outer hold in place.
	KT_CHECK_EQ(Giant.mtx_recurse, 1);
	mtx_unlock(&Giant);
	KT_CHECK(mtx_owned(&Giant));
	KT_CHECK_EQ(Giant.mtx_recurse, 0);
}

KTEST(lock_spin_mutex_disables_interrupts)
{
	// Saved rather than assumed to be on: the last unlock has to restore the earlier interrupt
	// state, whatever it was.
	u_int before = read_eflags() & PSL_I;
	int nest = curthread->td_critnest;
	mtx_lock_spin(&kt_static_mtx);
	KT_CHECK_EQ(read_eflags() & PSL_I, 0);
	KT_CHECK_EQ(curthread->td_critnest, nest + 1);
	KT_CHECK_EQ(kt_static_mtx.mtx_lock, self());
	mtx_lock_spin(&kt_static_mtx);
	// Unlike the sleep mutex above, a recursed spin mutex keeps the bare owner in its word; only
	// mtx_recurse shows the second hold.
	KT_CHECK_EQ(kt_static_mtx.mtx_lock, self());
	KT_CHECK_EQ(kt_static_mtx.mtx_recurse, 1);
	mtx_unlock_spin(&kt_static_mtx);
	// The inner unlock must not turn interrupts back on while the outer hold remains.
	KT_CHECK_EQ(read_eflags() & PSL_I, 0);
	mtx_unlock_spin(&kt_static_mtx);
	KT_CHECK_EQ(kt_static_mtx.mtx_lock, MTX_UNOWNED);
	KT_CHECK_EQ(read_eflags() & PSL_I, before);
	KT_CHECK_EQ(curthread->td_critnest, nest);

	// sched_lock, the scheduler's recursive spin mutex.
	mtx_lock_spin(&sched_lock);
	mtx_lock_spin(&sched_lock);
	KT_CHECK_EQ(sched_lock.mtx_recurse, 1);
	mtx_unlock_spin(&sched_lock);
	mtx_unlock_spin(&sched_lock);
	KT_CHECK_EQ(sched_lock.mtx_lock, MTX_UNOWNED);
	KT_CHECK_EQ(read_eflags() & PSL_I, before);
}

KTEST(lock_pools)
{
	// Only the address of obj matters: it selects the mutex, and the same address must select the
	// same one each time or lock and unlock would not pair up.
	int obj;
	struct mtx *m = mtx_pool_find(mtxpool_sleep, &obj);
	KT_CHECK(m == mtx_pool_find(mtxpool_sleep, &obj));
	mtx_pool_lock(mtxpool_sleep, &obj);
	KT_CHECK(mtx_owned(m));
	mtx_pool_unlock(mtxpool_sleep, &obj);
	KT_CHECK(mtx_unowned(m));
	struct mtx_pool *p = mtx_pool_create("kt pool", 8, MTX_DEF);
	KT_CHECK_EQ(p->mtx_pool_size, 8);
	struct mtx *a = mtx_pool_alloc(p);
	// A new pool hands out its mutexes in array order, so the second allocation is the neighbour
	// of the first.
	KT_CHECK(mtx_pool_alloc(p) == a + 1);
	mtx_pool_destroy(&p);
	KT_CHECK(p == nullptr);
}

KTEST(lock_sx_uncontended)
{
	struct sx sx;
	sx_init(&sx, "kt sx");
	sx_slock(&sx);
	sx_slock(&sx);
	// The word holds the sharer count from bit 4 up, with bit 0 marking shared mode: two holds
	// give (2 << 4) | 1 = 0x21, and one gives 0x11.
	KT_CHECK_EQ(sx.sx_lock, 0x21);
	// An upgrade needs a single shared hold. Both holds belong to this thread, yet it still fails,
	// and it leaves them in place for the sx_sunlock that follows.
	KT_CHECK_EQ(sx_try_upgrade(&sx), 0);
	sx_sunlock(&sx);
	KT_CHECK_EQ(sx_try_upgrade(&sx), 1);
	KT_CHECK_EQ(sx.sx_lock, self());
	sx_xlock(&sx); // recursion through the hard path
	KT_CHECK_EQ(sx.sx_lock, self() | SX_LOCK_RECURSED);
	// Drops the recursion only; the exclusive hold that remains is what sx_downgrade turns into
	// one shared hold.
	sx_xunlock(&sx);
	sx_downgrade(&sx);
	KT_CHECK_EQ(sx.sx_lock, 0x11);
	sx_sunlock(&sx);
	KT_CHECK_EQ(sx.sx_lock, SX_LOCK_UNLOCKED);
	KT_CHECK_EQ(sx_try_xlock(&sx), 1);
	// Owning the lock exclusively does not let the same thread take it shared as well.
	KT_CHECK_EQ(sx_try_slock(&sx), 0);
	sx_xunlock(&sx);
	sx_destroy(&sx);
	KT_CHECK_EQ(sx.sx_lock, SX_LOCK_DESTROYED);

	yux_xlock(&kt_static_yux);
	yux_xlock(&kt_static_yux);
	// This counts every exclusive hold, so two give 2, where mtx_recurse would read 1.
	KT_CHECK_EQ(kt_static_yux.yux_excl_count, 2);
	yux_xunlock(&kt_static_yux);
	yux_xunlock(&kt_static_yux);
	yux_slock(&kt_static_yux);
	KT_CHECK_EQ(kt_static_yux.yux_shared_count, 1);
	yux_sunlock(&kt_static_yux);
	KT_CHECK(kt_static_yux.yux_owner == nullptr);
}

KTEST(lock_rw_uncontended)
{
	struct rwlock *rw = &kt_static_rw;
	rw_rlock(rw);
	rw_rlock(rw);
	KT_CHECK_EQ(rw->rw_lock, 0x21);
	rw_runlock(rw);
	// Succeeds because the rw_runlock above left one reader; the word has the same layout as that
	// of an sx lock.
	KT_CHECK_EQ(rw_try_upgrade(rw), 1);
	KT_CHECK(rw_wowned(rw));
	rw_wlock(rw);
	KT_CHECK_EQ(rw->rw_lock, self() | RW_LOCK_RECURSED);
	rw_wunlock(rw);
	rw_downgrade(rw);
	KT_CHECK_EQ(rw->rw_lock, 0x11);
	rw_runlock(rw);
	KT_CHECK_EQ(rw->rw_lock, RW_UNLOCKED);
	KT_CHECK_EQ(rw_try_wlock(rw), 1);
	KT_CHECK_EQ(rw_try_rlock(rw), 0);
	rw_wunlock(rw);
	KT_CHECK_EQ(rw->rw_lock, RW_UNLOCKED);
}

KTEST(lock_lockmgr_uncontended)
{
	struct lock lk;
	lockinit(&lk, PVM, "ktlk", 0, 0);
	// The interlock is borrowed from the shared lockbuilder pool, not owned by lk, so it must
	// point at one of entries 0 to 127; entry 128 is the excluded end.
	KT_CHECK(lk.lk_interlock >= &mtxpool_lockbuilder->mtx_pool_ary[0] &&
		 lk.lk_interlock < &mtxpool_lockbuilder->mtx_pool_ary[128]);
	KT_CHECK_EQ(lockmgr(&lk, LK_SHARED, nullptr, curthread), 0);
	KT_CHECK_EQ(lockstatus(&lk, curthread), LK_SHARED);
	KT_CHECK_EQ(lockmgr(&lk, LK_UPGRADE, nullptr, curthread), 0);
	KT_CHECK_EQ(lockstatus(&lk, curthread), LK_EXCLUSIVE);
	KT_CHECK_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_CANRECURSE, nullptr, curthread), 0);
	KT_CHECK_EQ(lockcount(&lk), 2);
	// The null thread does not count as the owner, so this is a competing request and not a
	// recursion; LK_NOWAIT makes it fail instead of sleeping.
	KT_CHECK_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_NOWAIT, nullptr, nullptr), EBUSY);
	// Gives back one of the two exclusive holds, so the downgrade that follows yields a share
	// count of 1.
	KT_CHECK_EQ(lockmgr(&lk, LK_RELEASE, nullptr, curthread), 0);
	KT_CHECK_EQ(lockmgr(&lk, LK_DOWNGRADE, nullptr, curthread), 0);
	KT_CHECK_EQ(lk.lk_sharecount, 1);
	KT_CHECK_EQ(lockmgr(&lk, LK_RELEASE, nullptr, curthread), 0);
	KT_CHECK_EQ(lk.lk_flags, 0);
	// Draining waits for all holders to leave. With none left it returns at once, and the lock
	// stays held exclusively and marked as draining, so this comes last.
	KT_CHECK_EQ(lockmgr(&lk, LK_DRAIN, nullptr, curthread), 0);
	KT_CHECK_EQ(lk.lk_flags, LK_DRAINING | LK_HAVE_EXCL);
	KT_CHECK(mtx_unowned(lk.lk_interlock));
}

KTEST(lock_sema_without_waiting)
{
	struct sema s;
	sema_init(&s, 2, "kt sema");
	// Returns 1 for success, not an errno. The count goes 2, 1, 0, and the third try returns 0
	// without sleeping or taking the count below zero.
	KT_CHECK_EQ(sema_trywait(&s), 1);
	KT_CHECK_EQ(sema_trywait(&s), 1);
	KT_CHECK_EQ(sema_trywait(&s), 0);
	KT_CHECK_EQ(sema_value(&s), 0);
	sema_destroy(&s);
}

// With no other thread runnable a switch comes straight back, still
// holding sched_lock.
KTEST(lock_switch_with_nothing_else_to_run)
{
	// Kept from before the switch, so the checks afterwards compare with the thread that made the
	// call.
	struct thread *td = curthread;
	int sw = td->td_swvoltick;
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_INVOL, nullptr);
	// mi_switch is entered with sched_lock held and returns with it held by the resumed thread, so
	// the caller still has to unlock it.
	KT_CHECK_EQ(sched_lock.mtx_lock, (uintptr_t)td);
	KT_CHECK(TD_IS_RUNNING(td));
	mtx_unlock_spin(&sched_lock);
	KT_CHECK_EQ(td->td_swvoltick, sw + 1);
	KT_CHECK(curthread == td);
}
