// Kernel event queues: the kqueue descriptor, registrations (knotes) on
// event sources' knote lists, delivery of hints, the filter table with
// the filters that live here (null, file, kqueue, process, timer), and
// kevent's registration and scanning.

#include "sys/eventvar.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/sigio.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/taskqueue.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "vm/uma.h"

extern "C" {
// Fallback mutex for note lists whose knlist_init call names no lock; unrelated lists then
// serialize on it.
struct mtx knlist_lock;
// Taken before the locks of two kqueues are nested, as when a watched kqueue delivers to its
// watcher. The order is kq_global, then the watched kqueue's kq_lock, then the watcher's.
struct mtx kq_global;
}

extern "C" void kn_lockinit(void *)
{
	mtx_init(&knlist_lock, "knlist lock for lockless objects", nullptr, MTX_DEF);
	mtx_init(&kq_global, "kqueue order", nullptr, MTX_DEF);
}
SYSINIT(knlist_lock, SI_SUB_LOCK, SI_ORDER_MIDDLE, kn_lockinit, nullptr);

static void knlist_mtx_lock(void *arg) { mtx_lock((struct mtx *)arg); }
static void knlist_mtx_unlock(void *arg) { mtx_unlock((struct mtx *)arg); }
static int knlist_mtx_locked(void *arg) { return mtx_owned((struct mtx *)arg); }

// A null lock selects the shared knlist_lock, and a null kl_lock selects the helpers above, which
// treat the lock argument as a struct mtx. A caller that passes its own kl_lock must therefore
// pass the matching kl_unlock as well.
extern "C" void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *),
			    void (*kl_unlock)(void *), int (*kl_locked)(void *))
{
	knl->kl_lockarg = lock != nullptr ? lock : &knlist_lock;
	if (kl_lock == nullptr) {
		knl->kl_lock = knlist_mtx_lock;
		knl->kl_unlock = knlist_mtx_unlock;
	} else {
		knl->kl_lock = kl_lock;
		knl->kl_unlock = kl_unlock;
	}
	knl->kl_locked = kl_locked != nullptr ? kl_locked : knlist_mtx_locked;
	SLIST_INIT(&knl->kl_list);
}

// Forgets the list head and the lock hooks without visiting any knote, so the list must be empty
// by now: a knote still linked would keep a kn_knlist pointing here.
extern "C" void knlist_destroy(struct knlist *knl)
{
	SLIST_INIT(&knl->kl_list);
	knl->kl_lock = nullptr;
	knl->kl_unlock = nullptr;
	knl->kl_lockarg = nullptr;
}

extern "C" int knlist_empty(struct knlist *knl) { return SLIST_EMPTY(&knl->kl_list); }

// The list lock comes before kq_lock, the same order knote() uses; the caller must not hold
// kq_lock. kqueue_register keeps a new knote in flux while its filter attaches, so knote() skips
// it between the two steps here.
extern "C" void knlist_add(struct knlist *knl, struct knote *kn, int islocked)
{
	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_INSERT_HEAD(&knl->kl_list, kn, kn_selnext);
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
	mtx_lock(&kn->kn_kq->kq_lock);
	kn->kn_knlist = knl;
	// With KN_DETACHED clear, knote_detach_drop will call the filter's f_detach to unlink the
	// knote again.
	kn->kn_status &= ~KN_DETACHED;
	mtx_unlock(&kn->kn_kq->kq_lock);
}

// Takes kq_lock itself, so it cannot be used from an event function that knote() runs under that
// lock; knlist_remove_inevent serves there.
extern "C" void knlist_remove(struct knlist *knl, struct knote *kn, int islocked)
{
	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
	kn->kn_knlist = nullptr;
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
	mtx_lock(&kn->kn_kq->kq_lock);
	kn->kn_status |= KN_DETACHED;
	mtx_unlock(&kn->kn_kq->kq_lock);
}

// The caller holds kq_lock. Sleepers in kqueue_scan, threads in poll and kqueues watching this one
// are each told in their own way; the state bits are cleared on the wakeup so that later events do
// not repeat it until someone waits again.
extern "C" void kqueue_wakeup(struct kqueue *kq)
{
	if (kq->kq_state & KQ_SLEEP) {
		kq->kq_state &= ~KQ_SLEEP;
		wakeup(kq);
	}
	if (kq->kq_state & KQ_SEL) {
		kq->kq_state &= ~KQ_SEL;
		selwakeuppri(&kq->kq_sel, PSOCK);
	}
	// Another kqueue watches this one: its delivery runs from the task
	// thread, so this kqueue's lock is never held while it is locked.
	if (!knlist_empty(&kq->kq_sel.si_note) && !(kq->kq_state & KQ_TASKSCHED) &&
	    taskqueue_kqueue != nullptr) {
		// The bit stays set until kqueue_task has run, so a burst of events queues the task once,
		// and kqueue_close can tell that a run is still due.
		kq->kq_state |= KQ_TASKSCHED;
		taskqueue_enqueue(taskqueue_kqueue, &kq->kq_task);
	}
}

// Needs kq_lock and a knote that is not yet KN_QUEUED, since a second insertion would corrupt the
// queue. kq_count counts queued knotes; the markers of kqueue_scan are linked without being
// counted.
extern "C" void knote_enqueue(struct knote *kn)
{
	struct kqueue *kq = kn->kn_kq;
	TAILQ_INSERT_TAIL(&kq->kq_head, kn, kn_tqe);
	kn->kn_status |= KN_QUEUED;
	kq->kq_count++;
	kqueue_wakeup(kq);
}

// An active knote goes on the pending queue unless it is already there
// or disabled.
static void knote_activate(struct knote *kn)
{
	// KN_ACTIVE is recorded even for a disabled knote, so that a later EV_ENABLE finds it and
	// queues the event that came in the meantime.
	kn->kn_status |= KN_ACTIVE;
	if ((kn->kn_status & (KN_QUEUED | KN_DISABLED)) == 0)
		knote_enqueue(kn);
}

// Runs the event function of each settled knote on the list, with the list lock and that knote's
// kq_lock held, and queues those that report true. The event function must therefore not sleep or
// take kq_lock again.
extern "C" void knote(struct knlist *list, long hint, int islocked)
{
	if (list == nullptr)
		return;
	if (!islocked)
		list->kl_lock(list->kl_lockarg);
	struct knote *kn;
	SLIST_FOREACH(kn, &list->kl_list, kn_selnext) {
		struct kqueue *kq = kn->kn_kq;
		// A first look without kq_lock spares taking it for a busy knote; the test is repeated
		// under the lock because the flag may have been set in between.
		if (kn->kn_status & KN_INFLUX)
			continue;
		mtx_lock(&kq->kq_lock);
		if (!(kn->kn_status & KN_INFLUX)) {
			// Tells the event function that kq_lock is already held, which knlist_remove_inevent
			// needs to know.
			kn->kn_status |= KN_HASKQLOCK;
			if (kn->kn_fop->f_event(kn, hint))
				knote_activate(kn);
			kn->kn_status &= ~KN_HASKQLOCK;
		}
		mtx_unlock(&kq->kq_lock);
	}
	if (!islocked)
		list->kl_unlock(list->kl_lockarg);
}

MALLOC_DEFINE(M_KQUEUE, "kqueue", "memory for kqueue system");

static uma_zone_t knote_zone;

// Knote zone (step 0x7000000, last).
extern "C" void knote_init(void *)
{
	if (knote_zone == nullptr)
		knote_zone = uma_zcreate("KNOTE", sizeof(struct knote), nullptr, nullptr,
					 nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(knote, 0x7000000, SI_ORDER_ANY, knote_init, nullptr);

// The knote comes back zeroed, so its status, links and list pointer start out empty. With waitok
// 0 the result can be null.
extern "C" struct knote *knote_alloc(int waitok)
{
	return (struct knote *)uma_zalloc(knote_zone,
					  (waitok ? M_WAITOK : M_NOWAIT) | M_ZERO);
}

extern "C" void knote_free(struct knote *kn)
{
	if (kn != nullptr)
		uma_zfree(knote_zone, kn);
}

// Call with kq_lock held after a knote has settled or gone. Flux waiters sleep on the kqueue's
// address, the channel idle scans use too, so whoever wakes has to look at its condition again.
static void kq_fluxwake(struct kqueue *kq)
{
	if (kq->kq_state & KQ_FLUXWAIT) {
		kq->kq_state &= ~KQ_FLUXWAIT;
		wakeup(kq);
	}
}

static void knote_dequeue(struct knote *kn)
{
	struct kqueue *kq = kn->kn_kq;
	TAILQ_REMOVE(&kq->kq_head, kn, kn_tqe);
	kn->kn_status &= ~KN_QUEUED;
	kq->kq_count--;
}

// ---- filter table ----------------------------------------------------

static int filt_nullattach(struct knote *) { return ENXIO; }
// The file's fo_kqfilter picks the real filter and may replace kn_fop, as kqueue_kqfilter does
// with kqread_filtops. The replacement must also have f_isfd set, because knote_drop reads it to
// find the knote's table and to drop the file reference.
static int filt_fileattach(struct knote *kn)
{
	struct file *fp = kn->kn_fp;
	return fp->f_ops->fo_kqfilter(fp, kn);
}
static void filt_kqdetach(struct knote *kn);
static int filt_kqueue(struct knote *kn, long hint);
static int filt_procattach(struct knote *kn);
static void filt_procdetach(struct knote *kn);
static int filt_proc(struct knote *kn, long hint);
static int filt_timerattach(struct knote *kn);
static void filt_timerdetach(struct knote *kn);
static int filt_timer(struct knote *kn, long hint);

extern "C" {
// The leading number is f_isfd: 1 means that ident is a descriptor, the knote holds a file
// reference and is kept in kq_knlist; 0 means that it is found by ident through the kq_knhash
// table.
struct filterops null_filtops = {0, filt_nullattach, nullptr, nullptr};
struct filterops file_filtops = {1, filt_fileattach, nullptr, nullptr};
struct filterops kqread_filtops = {1, nullptr, filt_kqdetach, filt_kqueue};
struct filterops proc_filtops = {0, filt_procattach, filt_procdetach, filt_proc};
struct filterops timer_filtops = {0, filt_timerattach, filt_timerdetach, filt_timer};
// The signal, file-system and low-memory filters come with their
// subsystems; until then their slots refuse registrations.
extern struct filterops sig_filtops __attribute__((weak));
extern struct filterops fs_filtops __attribute__((weak));
extern struct filterops memory_filtops __attribute__((weak));
struct mtx filterops_lock;
// Limit and running count of timer registrations across the whole system, not per kqueue.
int kq_calloutmax = 4096;
int kq_ncallouts;
}

// Slot ~filter belongs to a filter: -1 gives slot 0, and -7 gives slot 6, where filterops_init
// puts timer_filtops. for_refcnt counts the holders between kqueue_fo_find and kqueue_fo_release;
// filterops_lock guards both members.
static struct {
	struct filterops *for_fop;
	int for_refcnt;
} sysfilt_ops[EVFILT_SYSCOUNT];

extern "C" void filterops_init(void *)
{
	mtx_init(&filterops_lock, "protect sysfilt_ops", nullptr, MTX_DEF);
	// An undefined weak symbol has a null address, so the comparisons choose null_filtops when a
	// subsystem is not linked in, and its attach answers ENXIO.
	struct filterops *init[EVFILT_SYSCOUNT] = {
		&file_filtops, &file_filtops, &null_filtops, &file_filtops,
		&proc_filtops, &sig_filtops != nullptr ? &sig_filtops : &null_filtops,
		&timer_filtops, &file_filtops,
		&fs_filtops != nullptr ? &fs_filtops : &null_filtops,
		nullptr, nullptr, nullptr, nullptr,
		&memory_filtops != nullptr ? &memory_filtops : nullptr};
	for (int i = 0; i < EVFILT_SYSCOUNT; i++) {
		sysfilt_ops[i].for_fop = init[i];
		sysfilt_ops[i].for_refcnt = 0;
	}
}
SYSINIT(filterops, SI_SUB_LOCK, SI_ORDER_FIRST, filterops_init, nullptr);

SYSCTL_INT(_kern, OID_AUTO, kq_calloutmax, CTLFLAG_RW, &kq_calloutmax, 0,
	   "Maximum number of callouts allocated for kqueue");

// Zero and positive numbers must be refused before the table is indexed: ~0 is -1, which lies in
// front of the first slot.
static bool filt_in_range(int filt) { return filt <= -1 && filt >= -EVFILT_SYSCOUNT; }

extern "C" int kqueue_add_filteropts(int filt, struct filterops *filtops)
{
	if (!filt_in_range(filt)) {
		printf("trying to add a filterop that is out of range: %d is beyond %d\n",
		       ~filt, EVFILT_SYSCOUNT);
		return EINVAL;
	}
	int i = ~filt;
	mtx_lock(&filterops_lock);
	if (sysfilt_ops[i].for_fop == nullptr || sysfilt_ops[i].for_fop == &null_filtops) {
		sysfilt_ops[i].for_fop = filtops;
		sysfilt_ops[i].for_refcnt = 0;
	}
	mtx_unlock(&filterops_lock);
	return 0;
}

// A slot in use answers EBUSY, because knotes keep pointers to the filter's operations and call
// through them until they are dropped. An empty slot answers EINVAL.
extern "C" int kqueue_del_filteropts(int filt)
{
	if (!filt_in_range(filt))
		return EINVAL;
	int i = ~filt, error = 0;
	mtx_lock(&filterops_lock);
	if (sysfilt_ops[i].for_fop == nullptr || sysfilt_ops[i].for_fop == &null_filtops) {
		error = EINVAL;
	} else if (sysfilt_ops[i].for_refcnt != 0) {
		error = EBUSY;
	} else {
		sysfilt_ops[i].for_fop = &null_filtops;
		sysfilt_ops[i].for_refcnt = 0;
	}
	mtx_unlock(&filterops_lock);
	return error;
}

// Each non-null result carries a use count that has to be given back with kqueue_fo_release. An
// empty slot is filled with null_filtops, so the caller meets a failing attach and not a null
// pointer; null means the number is out of range.
extern "C" struct filterops *kqueue_fo_find(int filt)
{
	if (!filt_in_range(filt))
		return nullptr;
	int i = ~filt;
	mtx_lock(&filterops_lock);
	sysfilt_ops[i].for_refcnt++;
	if (sysfilt_ops[i].for_fop == nullptr)
		sysfilt_ops[i].for_fop = &null_filtops;
	struct filterops *fop = sysfilt_ops[i].for_fop;
	mtx_unlock(&filterops_lock);
	return fop;
}

extern "C" void kqueue_fo_release(int filt)
{
	if (!filt_in_range(filt))
		return;
	mtx_lock(&filterops_lock);
	sysfilt_ops[~filt].for_refcnt--;
	mtx_unlock(&filterops_lock);
}

// ---- kqueue references -------------------------------------------------

extern "C" int kqueue_aquire(struct file *fp, struct kqueue **kqp)
{
	int error = 0;
	FILE_LOCK(fp);
	struct kqueue *kq = (struct kqueue *)fp->f_data;
	if (fp->f_type != DTYPE_KQUEUE || kq == nullptr) {
		error = EBADF;
	} else {
		mtx_lock(&kq->kq_lock);
		// No reference is given out once closing has begun, so the count that kqueue_close waits
		// for can only fall.
		if (kq->kq_state & KQ_CLOSING) {
			error = EBADF;
		} else {
			kq->kq_refcnt++;
			*kqp = kq;
		}
		mtx_unlock(&kq->kq_lock);
	}
	FILE_UNLOCK(fp);
	return error;
}

// The count starts at 0 and the closing thread holds one itself. With one kevent call in progress
// it is 2; that call's release brings it to 1, which is the moment the closer may go on.
extern "C" void kqueue_release(struct kqueue *kq, int locked)
{
	if (!locked)
		mtx_lock(&kq->kq_lock);
	kq->kq_refcnt--;
	if (kq->kq_refcnt == 1)
		wakeup(&kq->kq_refcnt);
	if (!locked)
		mtx_unlock(&kq->kq_lock);
}

// ---- dropping and list clean-up ----------------------------------------

// The knote is in flux and its kqueue unlocked.
extern "C" void knote_drop(struct knote *kn, struct thread *td)
{
	struct kqueue *kq = kn->kn_kq;
	struct klist *list;

	mtx_lock(&kq->kq_lock);
	// The choice of table must match the one knote_attach made, so f_isfd may not change during a
	// knote's life.
	if (kn->kn_fop->f_isfd)
		list = &kq->kq_knlist[kn->kn_id];
	else
		list = &kq->kq_knhash[KN_HASH(kn->kn_id, kq->kq_knhashmask)];
	SLIST_REMOVE(list, kn, knote, kn_link);
	if (kn->kn_status & KN_QUEUED)
		knote_dequeue(kn);
	// The knote is off the tables now; waiters wake and search again and do not touch their old
	// pointer.
	kq_fluxwake(kq);
	mtx_unlock(&kq->kq_lock);
	// Done without kq_lock, since dropping the last reference closes the file, which can take
	// other locks and sleep.
	if (kn->kn_fop->f_isfd) {
		fdrop(kn->kn_fp, td);
		kn->kn_fp = nullptr;
	}
	// Goes by filter number, because an attach may have moved kn_fop away from the table's entry
	// whose count is held.
	kqueue_fo_release(kn->kn_filter);
	kn->kn_fop = nullptr;
	knote_free(kn);
}

// The caller has set KN_INFLUX and released kq_lock. KN_DETACHED means the source has already let
// go of the knote, so f_detach, which might reach for a source that no longer exists, is skipped.
static void knote_detach_drop(struct knote *kn, struct thread *td)
{
	if (!(kn->kn_status & KN_DETACHED) && kn->kn_fop->f_detach != nullptr)
		kn->kn_fop->f_detach(kn);
	knote_drop(kn, td);
}

// From inside a filter's event function: the list lock is held, and so is
// the kqueue lock when delivery came through knote().
extern "C" void knlist_remove_inevent(struct knlist *knl, struct knote *kn)
{
	SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
	kn->kn_knlist = nullptr;
	// When knote() made the call, kq_lock is held and the mutex is not recursive, so it must not
	// be taken a second time.
	bool kqlocked = kn->kn_status & KN_HASKQLOCK;
	if (!kqlocked)
		mtx_lock(&kn->kn_kq->kq_lock);
	kn->kn_status |= KN_DETACHED;
	if (!kqlocked)
		mtx_unlock(&kn->kn_kq->kq_lock);
}

// A source going away reports end of file to the knotes of one filter on
// its list (locked by the caller): each is taken off the list, marked
// one-shot and queued, so that the next scan returns it once. Knotes in
// flux are left to knlist_cleardel.
extern "C" void knlist_eof_filter(struct knlist *knl, short filter)
{
	struct knote *kn, *kn2;
	for (kn = SLIST_FIRST(&knl->kl_list); kn != nullptr; kn = kn2) {
		// Read before the knote is queued: once kq_lock is released, a scan may return this
		// one-shot knote and free it.
		kn2 = SLIST_NEXT(kn, kn_selnext);
		if (kn->kn_filter != filter)
			continue;
		struct kqueue *kq = kn->kn_kq;
		mtx_lock(&kq->kq_lock);
		if (kn->kn_status & KN_INFLUX) {
			mtx_unlock(&kq->kq_lock);
			continue;
		}
		SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
		kn->kn_knlist = nullptr;
		kn->kn_status |= KN_DETACHED;
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
		kn->kn_data = 0;
		knote_activate(kn);
		mtx_unlock(&kq->kq_lock);
	}
}

// Empties the list. With killkn the knotes are freed; without it they stay with their kqueues,
// marked end of file and one-shot. Even with islocked set the list lock is released and retaken
// around a wait, so the caller cannot count on what it read under the lock earlier.
extern "C" void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked,
				int killkn)
{
	struct knote *kn, *kn2;
	struct kqueue *kq;

	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
again:
	// The comma expression loads the successor before the body runs, since the body unlinks the
	// knote and may free it.
	for (kn = SLIST_FIRST(&knl->kl_list); kn != nullptr && (kn2 = SLIST_NEXT(kn, kn_selnext), true); kn = kn2) {
		kq = kn->kn_kq;
		mtx_lock(&kq->kq_lock);
		if (kn->kn_status & KN_INFLUX) {
			mtx_unlock(&kq->kq_lock);
			continue;
		}
		SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
		kn->kn_knlist = nullptr;
		kn->kn_status |= KN_DETACHED;
		if (killkn) {
			// Set before kq_lock is released, so that a scan or a registration change waits and
			// does not use a knote about to be freed.
			kn->kn_status |= KN_INFLUX | KN_DETACHED;
			mtx_unlock(&kq->kq_lock);
			knote_drop(kn, td);
		} else {
			// Queue it too: a knote that had not fired yet would
			// otherwise never tell its owner the source went away.
			kn->kn_flags |= EV_EOF | EV_ONESHOT;
			knote_activate(kn);
			mtx_unlock(&kq->kq_lock);
		}
	}
	if (!SLIST_EMPTY(&knl->kl_list)) {
		// Those left are in flux: wait for them and walk again.
		kn = SLIST_FIRST(&knl->kl_list);
		kq = kn->kn_kq;
		mtx_lock(&kq->kq_lock);
		knl->kl_unlock(knl->kl_lockarg);
		kq->kq_state |= KQ_FLUXWAIT;
		msleep(kq, &kq->kq_lock, PSOCK | PDROP, "kqkclr", 0);
		knl->kl_lock(knl->kl_lockarg);
		goto again;
	}
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
}

// Drops the knotes that the process's own kqueues hold for a descriptor being closed, whatever
// their filter.
extern "C" void knote_fdclose(struct thread *td, int fd)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct kqueue *kq;
	struct knote *kn;

	SLIST_FOREACH(kq, &fdp->fd_kqlist, kq_list) {
		mtx_lock(&kq->kq_lock);
		int influx = 0;
		// Each round starts again at the head and checks the size again, because kq_lock was
		// released by the sleep or for the drop.
		while (kq->kq_knlistsize > fd &&
		       (kn = SLIST_FIRST(&kq->kq_knlist[fd])) != nullptr) {
			if (kn->kn_status & KN_INFLUX) {
				if (influx)
					wakeup(kq);
				kq->kq_state |= KQ_FLUXWAIT;
				msleep(kq, &kq->kq_lock, PSOCK, "kqflxwt", 0);
				continue;
			}
			kn->kn_status |= KN_INFLUX;
			mtx_unlock(&kq->kq_lock);
			knote_detach_drop(kn, td);
			influx = 1;
			mtx_lock(&kq->kq_lock);
		}
		kq_fluxwake(kq);
		mtx_unlock(&kq->kq_lock);
	}
}

static void knote_activate(struct knote *kn);

// ---- kqueue-on-kqueue and the process filter -------------------------

static void filt_kqdetach(struct knote *kn)
{
	struct kqueue *kq = (struct kqueue *)kn->kn_fp->f_data;
	knlist_remove(&kq->kq_sel.si_note, kn, 0);
}

// kn_data is the number of knotes pending on the watched kqueue. Its kq_lock is also the lock of
// this note list, so callers that hold the list lock read a steady count.
static int filt_kqueue(struct knote *kn, long)
{
	struct kqueue *kq = (struct kqueue *)kn->kn_fp->f_data;
	kn->kn_data = kq->kq_count;
	return kn->kn_data > 0;
}

// The list shares the process mutex, which is why filt_procattach, with the process locked, adds
// the knote with islocked set.
static void proc_knlist(struct proc *p)
{
	// Records made before their list was set up (process 0, test records).
	if (p->p_klist.kl_lockarg == nullptr)
		knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
}

static int filt_procattach(struct knote *kn)
{
	bool immediate = false;
	struct proc *p = pfind(kn->kn_id);
	// Zombies are looked up just for those asking for NOTE_EXIT; others get ESRCH. Both lookups
	// return the process locked, so each later way out has to unlock it.
	if (p == nullptr && (kn->kn_sfflags & NOTE_EXIT)) {
		p = zpfind(kn->kn_id);
		immediate = true;
	} else if (p != nullptr && (p->p_flag & P_WEXIT)) {
		immediate = true;
	}
	if (p == nullptr)
		return ESRCH;
	// Kernel registrations (fork tracking) have no thread to check.
	if (curthread != nullptr && curthread->td_proc != nullptr) {
		int error = p_cansee(curthread, p);
		if (error) {
			PROC_UNLOCK(p);
			return error;
		}
	}
	kn->kn_ptr.p_proc = p;
	// Process events collect in kn_fflags, and EV_CLEAR makes the scan reset them once they are
	// returned.
	kn->kn_flags |= EV_CLEAR;
	// A registration made by knote_fork carries the parent's id in its data. When process 100
	// forks 250, the new knote has ident 250, kn_data 100 and NOTE_CHILD as its first event.
	if (kn->kn_flags & EV_FLAG1) {
		kn->kn_data = kn->kn_sdata;
		kn->kn_fflags = NOTE_CHILD;
		kn->kn_flags &= ~EV_FLAG1;
	}
	// The exit may already have gone through the process's list, so it is delivered here. The
	// knote never joins the list and KN_DETACHED stays set, which keeps filt_proc from unlinking
	// it and the later drop from calling f_detach.
	if (immediate) {
		if (filt_proc(kn, NOTE_EXIT)) {
			mtx_lock(&kn->kn_kq->kq_lock);
			knote_activate(kn);
			mtx_unlock(&kn->kn_kq->kq_lock);
		}
	} else {
		proc_knlist(p);
		knlist_add(&p->p_klist, kn, 1);
	}
	PROC_UNLOCK(p);
	return 0;
}

static void filt_procdetach(struct knote *kn)
{
	struct proc *p = kn->kn_ptr.p_proc;
	if (p != nullptr && kn->kn_knlist != nullptr)
		knlist_remove(&p->p_klist, kn, 0);
	kn->kn_ptr.p_proc = nullptr;
}

static int filt_proc(struct knote *kn, long hint)
{
	// A fork hint carries the child's pid in its low bits: NOTE_FORK | 250 is reduced to NOTE_FORK
	// before it is compared with the requested events.
	u_int event = (u_int)hint & NOTE_PCTRLMASK;
	if (kn->kn_sfflags & event)
		kn->kn_fflags |= event;
	// An exit ends the registration whether or not NOTE_EXIT was asked for: the knote leaves the
	// list, forgets the process and is returned one last time. KN_DETACHED is already set when
	// filt_procattach reports an exit directly.
	if (event == NOTE_EXIT) {
		struct proc *p = kn->kn_ptr.p_proc;
		if (!(kn->kn_status & KN_DETACHED) && p != nullptr)
			knlist_remove_inevent(&p->p_klist, kn);
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
		kn->kn_ptr.p_proc = nullptr;
		return 1;
	}
	return kn->kn_fflags != 0;
}

extern "C" int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td,
			       int waitok);

// A process's note list at its exit (list lock held): the exit reaches
// every process-filter registration, one that was in flux (being scanned
// or updated) once it settles, and what is left (signal registrations of
// a kqueue in a descriptor table another process shares) goes with the
// list.
extern "C" void knlist_proc_exit(struct knlist *knl, struct thread *td)
{
	for (;;) {
		knote(knl, NOTE_EXIT, 1);
		// The process filter leaves the list on the exit: one still
		// here was skipped in flux.
		struct knote *kn;
		SLIST_FOREACH(kn, &knl->kl_list, kn_selnext)
			if (kn->kn_filter == EVFILT_PROC)
				break;
		if (kn == nullptr)
			break;
		// kq_lock is taken before the list lock is released, so the wakeup cannot slip in ahead of
		// the sleep. PDROP leaves kq_lock released afterwards, as the kqueue may be gone by then.
		// A knote that settled before the test simply gets the exit on the next round.
		struct kqueue *kq = kn->kn_kq;
		mtx_lock(&kq->kq_lock);
		if (kn->kn_status & KN_INFLUX) {
			knl->kl_unlock(knl->kl_lockarg);
			kq->kq_state |= KQ_FLUXWAIT;
			msleep(kq, &kq->kq_lock, PSOCK | PDROP, "kqkclr", 0);
			knl->kl_lock(knl->kl_lockarg);
		} else {
			mtx_unlock(&kq->kq_lock);
		}
	}
	knlist_cleardel(knl, td, 1, 1);
}

// After fork delivered the fork hint to the parent's list: tracking
// registrations follow the child. Fork calls
// KNOTE_LOCKED(&p1->p_klist, NOTE_FORK | pid) then knote_fork; exit
// delivers NOTE_EXIT to the dying process's list, which empties it (the
// process filter detaches itself on exit).
extern "C" void knote_fork(struct knlist *list, int pid)
{
	struct knote *kn;

	if (list == nullptr)
		return;
	list->kl_lock(list->kl_lockarg);
	SLIST_FOREACH(kn, &list->kl_list, kn_selnext) {
		if (kn->kn_status & KN_INFLUX)
			continue;
		struct kqueue *kq = kn->kn_kq;
		mtx_lock(&kq->kq_lock);
		if ((kn->kn_status & KN_INFLUX) || kn->kn_filter != EVFILT_PROC ||
		    !(kn->kn_sfflags & NOTE_TRACK)) {
			mtx_unlock(&kq->kq_lock);
			continue;
		}
		// Being in flux keeps the knote alive and on the list while the list lock is released, so
		// the walk can go on from it. The lock has to go because kqueue_register and the attach
		// take locks of their own.
		kn->kn_status |= KN_INFLUX;
		mtx_unlock(&kq->kq_lock);
		list->kl_unlock(list->kl_lockarg);

		struct kevent kev;
		// The child's registration copies the parent's requested events, NOTE_TRACK included, so
		// grandchildren are followed as well. EV_FLAG1 tells filt_procattach to take data as the
		// parent's id.
		kev.ident = (uint32_t)pid;
		kev.filter = kn->kn_filter;
		kev.flags = kn->kn_flags | EV_ADD | EV_ENABLE | EV_FLAG1;
		kev.fflags = (uint32_t)kn->kn_sfflags;
		kev.data = (int32_t)kn->kn_id;
		kev.udata = kn->kn_kevent.udata;
		// With waitok 0 a memory shortage gives an error here and no sleep.
		int error = kqueue_register(kq, &kev, nullptr, 0);
		if (kn->kn_fop->f_event(kn, NOTE_FORK | pid)) {
			mtx_lock(&kq->kq_lock);
			knote_activate(kn);
			mtx_unlock(&kq->kq_lock);
		}
		// The knote is still in flux, so a scan waits and cannot return the fork event before this
		// flag is in place.
		if (error)
			kn->kn_fflags |= NOTE_TRACKERR;
		mtx_lock(&kq->kq_lock);
		kn->kn_status &= ~KN_INFLUX;
		kq_fluxwake(kq);
		mtx_unlock(&kq->kq_lock);
		list->kl_lock(list->kl_lockarg);
	}
	list->kl_unlock(list->kl_lockarg);
}

// ---- timers -----------------------------------------------------------

extern "C" int timertoticks(intptr_t data)
{
	struct timeval tv;
	tv.tv_sec = data / 1000;
	// Milliseconds are split in two: 1500 becomes 1 second and 500000 microseconds.
	tv.tv_usec = (data % 1000) * 1000;
	return tvtohz(&tv);
}

// A timer knote's hook: its callout and the uptime its next expiry is due.
// Ticks armed while the clock interrupts lagged the uptime run out early
// once the missed ticks come in a burst; the expiry then waits out the rest.
struct kq_timer {
	struct callout kt_callout;
	struct timeval kt_due;
};

static void filt_timerexpire(void *knx);

static bool tv_before(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

// Reads kn_sdata afresh for each period, so a period changed by a repeated EV_ADD takes effect
// once the pending expiry has passed. A negative period counts as 0.
static void timer_period(const struct knote *kn, struct timeval *tv)
{
	intptr_t ms = kn->kn_sdata > 0 ? kn->kn_sdata : 0;
	tv->tv_sec = ms / 1000;
	tv->tv_usec = (ms % 1000) * 1000;
}

// Re-arms from the callout, just after a tick's wind-up: whole ticks cover
// the rest.
static void timer_rearm(struct knote *kn, const struct timeval *now)
{
	auto kt = (struct kq_timer *)kn->kn_hook;
	struct timeval left = kt->kt_due;
	timevalsub(&left, now);
	// tvtohz adds a tick for the part of the current one already gone; right after a tick that
	// allowance is not needed, so it is taken off.
	callout_reset(&kt->kt_callout, tvtohz(&left) - 1, filt_timerexpire, kn);
}

static void filt_timerexpire(void *knx)
{
	struct knote *kn = (struct knote *)knx;
	auto kt = (struct kq_timer *)kn->kn_hook;
	struct timeval now, period;

	getmicrouptime(&now);
	if (tv_before(&now, &kt->kt_due)) {
		timer_rearm(kn, &now);
		return;
	}
	// Counts expiries since the last report: the scan sets it back to 0 because the attach forces
	// EV_CLEAR.
	kn->kn_data++;
	mtx_lock(&kn->kn_kq->kq_lock);
	knote_activate(kn);
	mtx_unlock(&kn->kn_kq->kq_lock);
	if (kn->kn_flags & EV_ONESHOT)
		return;
	// The next period, or one from now when periods were missed.
	timer_period(kn, &period);
	timevaladd(&kt->kt_due, &period);
	// With a period of 1 second, an expiry due at 10.0 that runs at 13.4 gives 11.0, which has
	// passed too, so the next is due at 14.4. Without this the timer would fire in quick
	// succession to catch up.
	if (!tv_before(&now, &kt->kt_due)) {
		kt->kt_due = now;
		timevaladd(&kt->kt_due, &period);
	}
	timer_rearm(kn, &now);
}

static int filt_timerattach(struct knote *kn)
{
	if (++kq_ncallouts >= kq_calloutmax) {
		kq_ncallouts--;
		return ENOMEM;
	}
	kn->kn_flags |= EV_CLEAR;
	// A timer joins no note list, so the flag is cleared by hand; otherwise knote_detach_drop
	// would skip filt_timerdetach and leave the callout armed on a freed knote.
	kn->kn_status &= ~KN_DETACHED;
	auto kt = (struct kq_timer *)malloc(sizeof(struct kq_timer), M_KQUEUE, M_WAITOK);
	callout_init(&kt->kt_callout, 1);
	struct timeval period;
	timer_period(kn, &period);
	microuptime(&kt->kt_due); // not a tick-old uptime: the expiry is never early
	timevaladd(&kt->kt_due, &period);
	kn->kn_hook = kt;
	callout_reset(&kt->kt_callout, timertoticks(kn->kn_sdata), filt_timerexpire, kn);
	return 0;
}

static void filt_timerdetach(struct knote *kn)
{
	auto kt = (struct kq_timer *)kn->kn_hook;
	// Waits for a running filt_timerexpire, which takes kq_lock and re-arms through kt, so the
	// caller must not hold kq_lock and kt can be freed only after this.
	callout_drain(&kt->kt_callout);
	free(kt, M_KQUEUE);
	kn->kn_hook = nullptr;
	kq_ncallouts--;
	kn->kn_status |= KN_DETACHED;
}

static int filt_timer(struct knote *kn, long) { return kn->kn_data != 0; }

// ---- the kqueue descriptor ---------------------------------------------

static int kqueue_read(struct file *, struct uio *, struct ucred *, int, struct thread *)
{
	return ENXIO;
}

static int kqueue_write(struct file *, struct uio *, struct ucred *, int, struct thread *)
{
	return ENXIO;
}

static int kqueue_ioctl(struct file *, u_long, void *, struct ucred *, struct thread *)
{
	return ENOTTY;
}

static int kqueue_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct kqueue *kq;
	int revents = 0;

	if (kqueue_aquire(fp, &kq))
		return POLLERR;
	mtx_lock(&kq->kq_lock);
	if (events & (POLLIN | POLLRDNORM)) {
		if (kq->kq_count) {
			revents |= events & (POLLIN | POLLRDNORM);
		} else {
			// Recorded and flagged under the same kq_lock hold as the count check, so an event
			// arriving next sees KQ_SEL and wakes the poller.
			selrecord(td, &kq->kq_sel);
			kq->kq_state |= KQ_SEL;
		}
	}
	kqueue_release(kq, 1);
	mtx_unlock(&kq->kq_lock);
	return revents;
}

static int kqueue_stat(struct file *, struct stat *st, struct ucred *, struct thread *)
{
	memset(st, 0, sizeof(*st));
	st->st_mode = 0x1000; // FIFO type
	return 0;
}

static int kqueue_close(struct file *fp, struct thread *td);

extern "C" int kqueue_kqfilter(struct file *fp, struct knote *kn)
{
	struct kqueue *kq = (struct kqueue *)kn->kn_fp->f_data;
	(void)fp;
	if (kn->kn_filter != EVFILT_READ)
		return EINVAL;
	// KN_KQUEUE tells kqueue_scan to take kq_global before it calls this knote's event function,
	// which runs under the watched kqueue's lock.
	kn->kn_status |= KN_KQUEUE;
	kn->kn_fop = &kqread_filtops;
	knlist_add(&kq->kq_sel.si_note, kn, 0);
	return 0;
}

extern "C" {
struct fileops kqueueops = {kqueue_read, kqueue_write, kqueue_ioctl, kqueue_poll,
			    kqueue_kqfilter, kqueue_stat, kqueue_close, 0};
}

// Carries a kqueue's events to the kqueues that watch it.
static void kqueue_task(void *arg, int)
{
	struct kqueue *kq = (struct kqueue *)arg;
	mtx_lock(&kq_global);
	mtx_lock(&kq->kq_lock);
	// islocked is set because this list's lock is the kq_lock just taken. knote() then locks each
	// watcher beneath it, and kq_global keeps two such nestings from meeting in opposite order.
	knote(&kq->kq_sel.si_note, 0, 1);
	kq->kq_state &= ~KQ_TASKSCHED;
	if (kq->kq_state & KQ_TASKDRAIN)
		wakeup(&kq->kq_state);
	mtx_unlock(&kq->kq_lock);
	mtx_unlock(&kq_global);
}

extern "C" int kqueue(struct thread *td, void *)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	int fd, error;

	if ((error = falloc(td, &fp, &fd)) != 0)
		return error;
	auto kq = (struct kqueue *)malloc(sizeof(struct kqueue), M_KQUEUE, M_WAITOK | M_ZERO);
	mtx_init(&kq->kq_lock, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&kq->kq_head);
	kq->kq_fdp = fdp;
	// Using kq_lock for the list lets kqueue_wakeup, which runs under it, test the list for
	// watchers without another lock.
	knlist_init(&kq->kq_sel.si_note, &kq->kq_lock, nullptr, nullptr, nullptr);
	TASK_INIT(&kq->kq_task, 0, kqueue_task, kq);

	FILEDESC_LOCK_FAST(fdp);
	SLIST_INSERT_HEAD(&fdp->fd_kqlist, kq, kq_list);
	FILEDESC_UNLOCK_FAST(fdp);

	// The file gets its type and data after the kqueue is fully set up; until then kqueue_aquire
	// answers EBADF for this descriptor.
	FILE_LOCK(fp);
	fp->f_flag = FREAD | FWRITE;
	fp->f_type = DTYPE_KQUEUE;
	fp->f_ops = &kqueueops;
	fp->f_data = kq;
	FILE_UNLOCK(fp);
	// Drops this function's own reference from falloc; the descriptor table keeps the other.
	fdrop(fp, td);
	td->td_retval[0] = fd;
	return 0;
}

// Shuts out new users, waits for current ones, drops the knotes, waits for the delivery task and
// then frees the memory. Its own reference is not given back, since the count goes away with the
// kqueue.
static int kqueue_close(struct file *fp, struct thread *td)
{
	struct kqueue *kq;
	struct knote *kn;
	int error;

	if ((error = kqueue_aquire(fp, &kq)) != 0)
		return error;
	mtx_lock(&kq->kq_lock);
	kq->kq_state |= KQ_CLOSING;
	if (kq->kq_refcnt > 1)
		msleep(&kq->kq_refcnt, &kq->kq_lock, PSOCK, "kqclose", 0);

	for (int i = 0; i < kq->kq_knlistsize; i++) {
		while ((kn = SLIST_FIRST(&kq->kq_knlist[i])) != nullptr) {
			// Marked and unlocked first because detaching takes the source's lock or, for a timer,
			// waits for a callout that needs kq_lock.
			kn->kn_status |= KN_INFLUX;
			mtx_unlock(&kq->kq_lock);
			knote_detach_drop(kn, td);
			mtx_lock(&kq->kq_lock);
		}
	}
	if (kq->kq_knhashmask != 0) {
		// The mask is the table size less one, so the last bucket is the mask itself. A mask of 0
		// stands for no table yet.
		for (u_long i = 0; i <= kq->kq_knhashmask; i++) {
			while ((kn = SLIST_FIRST(&kq->kq_knhash[i])) != nullptr) {
				kn->kn_status |= KN_INFLUX;
				mtx_unlock(&kq->kq_lock);
				knote_detach_drop(kn, td);
				mtx_lock(&kq->kq_lock);
			}
		}
	}
	// The task structure lies inside the kqueue, so a scheduled run must finish before the memory
	// is freed.
	while (kq->kq_state & KQ_TASKSCHED) {
		kq->kq_state |= KQ_TASKDRAIN;
		msleep(&kq->kq_state, &kq->kq_lock, PSOCK, "kqtqdr", 0);
	}
	if (kq->kq_state & KQ_SEL) {
		kq->kq_state &= ~KQ_SEL;
		selwakeuppri(&kq->kq_sel, PSOCK);
	}
	mtx_unlock(&kq->kq_lock);

	struct filedesc *fdp = kq->kq_fdp;
	FILEDESC_LOCK_FAST(fdp);
	SLIST_REMOVE(&fdp->fd_kqlist, kq, kqueue, kq_list);
	FILEDESC_UNLOCK_FAST(fdp);

	knlist_destroy(&kq->kq_sel.si_note);
	mtx_destroy(&kq->kq_lock);
	if (kq->kq_knhash != nullptr)
		free(kq->kq_knhash, M_KQUEUE);
	if (kq->kq_knlist != nullptr)
		free(kq->kq_knlist, M_KQUEUE);
	funsetown(&kq->kq_sigio);
	free(kq, M_KQUEUE);
	fp->f_data = nullptr;
	return 0;
}

// ---- registration ------------------------------------------------------

extern "C" int kqueue_expand(struct kqueue *kq, struct filterops *fops, uintptr_t ident,
			     int waitok)
{
	// Called without kq_lock, as the allocation may sleep. Another thread may install a table
	// meanwhile, so the need is tested again under the lock and an unneeded allocation is freed.
	int mflag = waitok ? M_WAITOK : M_NOWAIT;

	if (fops->f_isfd) {
		if (kq->kq_knlistsize <= (int)ident) {
			int size = kq->kq_knlistsize;
			while (size <= (int)ident)
				size += KQEXTENT;
			auto list = (struct klist *)malloc(size * sizeof(struct klist), M_KQUEUE,
							   mflag);
			if (list == nullptr)
				return ENOMEM;
			mtx_lock(&kq->kq_lock);
			if (kq->kq_knlistsize > (int)ident) {
				free(list, M_KQUEUE);
			} else {
				if (kq->kq_knlist != nullptr) {
					// A plain copy will do: an SLIST head is one pointer, and no element points
					// back to it.
					memcpy(list, kq->kq_knlist,
					       kq->kq_knlistsize * sizeof(struct klist));
					free(kq->kq_knlist, M_KQUEUE);
				}
				memset(list + kq->kq_knlistsize, 0,
				       (size - kq->kq_knlistsize) * sizeof(struct klist));
				kq->kq_knlistsize = size;
				kq->kq_knlist = list;
			}
			mtx_unlock(&kq->kq_lock);
		}
	} else if (kq->kq_knhashmask == 0) {
		u_long mask;
		struct klist *hash;
		// hashinit waits; without waiting build the table by hand.
		if (waitok) {
			hash = (struct klist *)hashinit(KN_HASHSIZE, M_KQUEUE, &mask);
		} else {
			hash = (struct klist *)malloc(KN_HASHSIZE * sizeof(struct klist),
						      M_KQUEUE, M_NOWAIT | M_ZERO);
			mask = KN_HASHSIZE - 1;
		}
		if (hash == nullptr)
			return ENOMEM;
		mtx_lock(&kq->kq_lock);
		if (kq->kq_knhashmask == 0) {
			kq->kq_knhash = hash;
			kq->kq_knhashmask = mask;
		} else {
			free(hash, M_KQUEUE);
		}
		mtx_unlock(&kq->kq_lock);
	}
	return 0;
}

// Needs kq_lock. A missing table slot gives ENOMEM, which is how a failed hash allocation, whose
// result kqueue_register does not test, comes to light.
static int knote_attach(struct knote *kn, struct kqueue *kq)
{
	struct klist *list;
	if (kn->kn_fop->f_isfd) {
		if ((int)kn->kn_id >= kq->kq_knlistsize)
			return ENOMEM;
		list = &kq->kq_knlist[kn->kn_id];
	} else {
		if (kq->kq_knhash == nullptr)
			return ENOMEM;
		list = &kq->kq_knhash[KN_HASH(kn->kn_id, kq->kq_knhashmask)];
	}
	SLIST_INSERT_HEAD(list, kn, kn_link);
	return 0;
}

// Applies one change to the registration named by ident and filter. The caller holds no kqueue
// lock. At the common exit, fp, fops and tkn stand for what is still owned here; each is set to
// null once the knote takes it over.
extern "C" int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td,
			       int waitok)
{
	struct filterops *fops;
	struct file *fp = nullptr;
	struct knote *kn = nullptr, *tkn;
	int error = 0, haskqglobal = 0;
	struct knlist *knl = nullptr;

	if ((fops = kqueue_fo_find(kev->filter)) == nullptr)
		return EINVAL;
	// Allocated before any lock is taken, since it may sleep; it is freed at the end if the
	// registration already exists or the change is no add.
	tkn = knote_alloc(waitok);

findkn:
	if (fops->f_isfd) {
		struct filedesc *fdp = kq->kq_fdp;
		FILEDESC_LOCK(fdp);
		if ((int)kev->ident < 0 || (int)kev->ident >= fdp->fd_nfiles ||
		    (fp = fdp->fd_ofiles[kev->ident]) == nullptr) {
			FILEDESC_UNLOCK(fdp);
			fp = nullptr;
			error = EBADF;
			goto done;
		}
		fhold(fp);
		// The descriptor table is locked here, so this first try does not wait. If it fails, the
		// lock is released, the table is grown with waiting where allowed, and the descriptor is
		// looked up again because it may have been closed or reused.
		if ((kev->flags & EV_ADD) && kqueue_expand(kq, fops, kev->ident, 0) != 0) {
			FILEDESC_UNLOCK(fdp);
			fdrop(fp, td);
			fp = nullptr;
			if ((error = kqueue_expand(kq, fops, kev->ident, waitok)) != 0)
				goto done;
			goto findkn;
		}
		if (fp->f_type == DTYPE_KQUEUE) {
			// A kqueue may not watch itself: its own lock would be needed both as the list lock
			// and as the watcher's lock.
			if (fp->f_data == kq) {
				FILEDESC_UNLOCK(fdp);
				error = EINVAL;
				goto done;
			}
			mtx_lock(&kq_global);
			haskqglobal = 1;
		}
		FILEDESC_UNLOCK(fdp);
		mtx_lock(&kq->kq_lock);
		if ((int)kev->ident < kq->kq_knlistsize) {
			SLIST_FOREACH(kn, &kq->kq_knlist[kev->ident], kn_link)
				if (kev->filter == kn->kn_filter)
					break;
		}
	} else {
		if (kev->flags & EV_ADD)
			kqueue_expand(kq, fops, kev->ident, waitok);
		mtx_lock(&kq->kq_lock);
		if (kq->kq_knhashmask != 0) {
			struct klist *list =
			    &kq->kq_knhash[KN_HASH((u_long)kev->ident, kq->kq_knhashmask)];
			SLIST_FOREACH(kn, list, kn_link)
				if (kev->ident == kn->kn_id && kev->filter == kn->kn_filter)
					break;
		}
	}

	if (kn != nullptr && (kn->kn_status & KN_INFLUX)) {
		if (fp != nullptr) {
			fdrop(fp, td);
			fp = nullptr;
		}
		if (haskqglobal) {
			mtx_unlock(&kq_global);
			haskqglobal = 0;
		}
		// Everything taken so far is released before the sleep. The knote may be freed meanwhile,
		// so the search starts again from the descriptor.
		kq->kq_state |= KQ_FLUXWAIT;
		msleep(kq, &kq->kq_lock, PSOCK | PDROP, "kqflxwt", 0);
		goto findkn;
	}

	if (kn == nullptr && !(kev->flags & EV_ADD)) {
		mtx_unlock(&kq->kq_lock);
		error = ENOENT;
		goto done;
	}

	if (kev->flags & EV_ADD) {
		if (kn == nullptr) {
			kn = tkn;
			tkn = nullptr;
			if (kn == nullptr) {
				mtx_unlock(&kq->kq_lock);
				error = ENOMEM;
				goto done;
			}
			kn->kn_fp = fp;
			kn->kn_kq = kq;
			kn->kn_fop = fops;
			fp = nullptr;  // the knote holds the reference now
			fops = nullptr; // and the filter's use count
			kn->kn_sfflags = (int)kev->fflags;
			kn->kn_sdata = kev->data;
			kn->kn_kevent = *kev;
			kn->kn_kevent.fflags = 0;
			kn->kn_kevent.data = 0;
			kn->kn_kevent.flags &= ~(EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE);
			// In flux hides the half-built knote from deliveries, scans and other changes;
			// detached holds until the filter's attach links it to its source.
			kn->kn_status = KN_INFLUX | KN_DETACHED;
			error = knote_attach(kn, kq);
			mtx_unlock(&kq->kq_lock);
			if (error) {
				tkn = kn;
				// Give the reference and the use count back to done.
				fp = kn->kn_fop->f_isfd ? kn->kn_fp : nullptr;
				fops = kn->kn_fop;
				memset(kn, 0, sizeof(*kn));
				goto done;
			}
			// Runs without kq_lock, because attaching takes source locks and may sleep. On failure
			// knote_drop gives back the file reference and the filter count along with the knote.
			if ((error = kn->kn_fop->f_attach(kn)) != 0) {
				knote_drop(kn, td);
				goto done;
			}
			knl = kn->kn_knlist;
		} else {
			kn->kn_status |= KN_INFLUX;
			mtx_unlock(&kq->kq_lock);
			knl = kn->kn_knlist;
			// A repeated add changes the requested events, the data and udata; the flags of the
			// first registration stay.
			kn->kn_sfflags = (int)kev->fflags;
			kn->kn_sdata = kev->data;
			kn->kn_kevent.udata = kev->udata;
		}
		// The filter is asked at once, so a condition that already holds is reported without
		// waiting for the next hint. The list lock is taken before kq_lock, as in knote().
		if (knl != nullptr)
			knl->kl_lock(knl->kl_lockarg);
		int event = kn->kn_fop->f_event(kn, 0);
		mtx_lock(&kq->kq_lock);
		if (event)
			knote_activate(kn);
		kn->kn_status &= ~KN_INFLUX;
		if (knl != nullptr)
			knl->kl_unlock(knl->kl_lockarg);
	} else if (kev->flags & EV_DELETE) {
		kn->kn_status |= KN_INFLUX;
		mtx_unlock(&kq->kq_lock);
		knote_detach_drop(kn, td);
		goto done;
	}

	// A queued knote stays on the queue when disabled; the scan takes it off when it gets there.
	// If both flags are given, enabling comes second and wins.
	if ((kev->flags & EV_DISABLE) && !(kn->kn_status & KN_DISABLED))
		kn->kn_status |= KN_DISABLED;
	if ((kev->flags & EV_ENABLE) && (kn->kn_status & KN_DISABLED)) {
		kn->kn_status &= ~KN_DISABLED;
		if ((kn->kn_status & KN_ACTIVE) && !(kn->kn_status & KN_QUEUED))
			knote_enqueue(kn);
	}
	kq_fluxwake(kq);
	mtx_unlock(&kq->kq_lock);

done:
	if (haskqglobal)
		mtx_unlock(&kq_global);
	if (fp != nullptr)
		fdrop(fp, td);
	knote_free(tkn);
	if (fops != nullptr)
		kqueue_fo_release(kev->filter);
	return error;
}

// ---- scanning ----------------------------------------------------------

static void tv_add(struct timeval *a, const struct timeval *b)
{
	a->tv_sec += b->tv_sec;
	a->tv_usec += b->tv_usec;
	// For example, 1.600000 plus 0.700000 gives 1 second and 1300000 microseconds, carried to
	// 2.300000.
	if (a->tv_usec >= 1000000) {
		a->tv_sec++;
		a->tv_usec -= 1000000;
	}
}

// Ticks left to the deadline (at most a day of them), 0 once it passed.
// The precise uptime: a sleep of ticks can end early when late ticks
// come in a burst, and then the rest is slept again.
static int ticks_left(const struct timeval *deadline)
{
	struct timeval now, left;
	microuptime(&now);
	left.tv_sec = deadline->tv_sec - now.tv_sec;
	left.tv_usec = deadline->tv_usec - now.tv_usec;
	// For a deadline of 10.200000 at 9.700000, the difference is 1 second and -500000
	// microseconds, which the borrow turns into 0.500000.
	if (left.tv_usec < 0) {
		left.tv_sec--;
		left.tv_usec += 1000000;
	}
	if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0))
		return 0;
	if (left.tv_sec > 86400)
		left.tv_sec = 86400;
	int t = tvtohz(&left);
	// At least one tick is returned while time is left, since callers take 0 as expired and msleep
	// takes a timeout of 0 as no timeout.
	return t > 0 ? t : 1;
}

extern "C" int kqueue_scan(struct kqueue *kq, int maxevents, struct kevent_copyops *k_ops,
			   const struct timespec *tsp, struct kevent *keva, struct thread *td)
{
	struct kevent *kevp = keva;
	struct knote *kn, *marker;
	struct timeval atv, deadline;
	int count = maxevents, nkev = 0, error = 0, timo = 0, haskqglobal = 0;
	bool poll_only = false;

	// With no room for events the call returns 0 at once, without sleeping and without checking
	// the timeout.
	if (maxevents == 0)
		goto done_nl;
	if (tsp != nullptr) {
		atv.tv_sec = tsp->tv_sec;
		atv.tv_usec = tsp->tv_nsec / 1000;
		if (tsp->tv_nsec < 0 || tsp->tv_nsec >= 1000000000 || itimerfix(&atv)) {
			error = EINVAL;
			goto done_nl;
		}
		// A zero timeout, or one below a microsecond after the division above, looks at the queue
		// once and does not sleep.
		if (atv.tv_sec == 0 && atv.tv_usec == 0) {
			poll_only = true;
		} else {
			microuptime(&deadline);
			tv_add(&deadline, &atv);
			struct timeval capped = atv;
			if (capped.tv_sec > 86400)
				capped.tv_sec = 86400;
			timo = tvtohz(&capped);
		}
	}
	// The marker goes to the end of the queue and bounds one pass, so that knotes put back behind
	// it are not returned twice in the same pass.
	marker = knote_alloc(1);
	if (marker == nullptr) {
		error = ENOMEM;
		goto done_nl;
	}
	marker->kn_status = KN_MARKER;
	mtx_lock(&kq->kq_lock);

retry:
	if (kq->kq_count == 0) {
		if (poll_only) {
			error = EWOULDBLOCK;
		} else {
			kq->kq_state |= KQ_SLEEP;
			error = msleep(kq, &kq->kq_lock, PSOCK | PCATCH, "kqread", timo);
		}
		// A wakeup does not promise an event, as another scan may have taken it, and a timed sleep
		// can end early. The time left is worked out afresh from the deadline each time.
		if (error == 0 || (error == EWOULDBLOCK && !poll_only && tsp != nullptr)) {
			if (tsp != nullptr) {
				timo = ticks_left(&deadline);
				if (timo == 0) {
					error = EWOULDBLOCK;
					goto done;
				}
			}
			error = 0;
			goto retry;
		}
		if (error == ERESTART)
			error = EINTR;
		else if (error == EWOULDBLOCK)
			error = 0;
		goto done;
	}

	TAILQ_INSERT_TAIL(&kq->kq_head, marker, kn_tqe);
	while (count) {
		kn = TAILQ_FIRST(&kq->kq_head);
		// Another scan's marker or a knote in flux at the head means someone else is at work
		// there, so this scan waits and does not pass it.
		if ((kn->kn_status == KN_MARKER && kn != marker) || (kn->kn_status & KN_INFLUX)) {
			kq->kq_state |= KQ_FLUXWAIT;
			msleep(kq, &kq->kq_lock, PSOCK, "kqflxwt", 0);
			continue;
		}
		TAILQ_REMOVE(&kq->kq_head, kn, kn_tqe);
		// KN_ACTIVE is left set, so enabling the knote again puts it back on the queue.
		if ((kn->kn_status & KN_DISABLED) == KN_DISABLED) {
			kn->kn_status &= ~KN_QUEUED;
			kq->kq_count--;
			continue;
		}
		if (kn == marker) {
			kq_fluxwake(kq);
			// Nothing was gathered in this pass, so the scan waits again if time allows; with at
			// least one event it returns what it has.
			if (count == maxevents) {
				if (tsp != nullptr && !poll_only) {
					timo = ticks_left(&deadline);
					if (timo == 0)
						goto done;
				}
				goto retry;
			}
			goto done;
		}
		if (kn->kn_flags & EV_ONESHOT) {
			kn->kn_status &= ~KN_QUEUED;
			// Claimed before the lock is released, so nobody else can return or free this knote.
			// The event is copied out first because the drop frees the memory.
			kn->kn_status |= KN_INFLUX;
			kq->kq_count--;
			mtx_unlock(&kq->kq_lock);
			*kevp = kn->kn_kevent;
			knote_detach_drop(kn, td);
			mtx_lock(&kq->kq_lock);
			kn = nullptr;
		} else {
			kn->kn_status |= KN_INFLUX;
			mtx_unlock(&kq->kq_lock);
			if (kn->kn_status & KN_KQUEUE) {
				// Must come before the note list's lock, which for this knote is the watched
				// kqueue's kq_lock; this scan's own kq_lock is taken again beneath both.
				mtx_lock(&kq_global);
				haskqglobal = 1;
			}
			struct knlist *knl = kn->kn_knlist;
			if (knl != nullptr)
				knl->kl_lock(knl->kl_lockarg);
			// The condition may have passed since the knote was queued, as when another reader
			// took the data. It is then left off the queue and not reported.
			if (kn->kn_fop->f_event(kn, 0) == 0) {
				mtx_lock(&kq->kq_lock);
				if (haskqglobal) {
					mtx_unlock(&kq_global);
					haskqglobal = 0;
				}
				kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE | KN_INFLUX);
				kq->kq_count--;
				if (knl != nullptr)
					knl->kl_unlock(knl->kl_lockarg);
				continue;
			}
			*kevp = kn->kn_kevent;
			mtx_lock(&kq->kq_lock);
			if (haskqglobal) {
				mtx_unlock(&kq_global);
				haskqglobal = 0;
			}
			// An EV_CLEAR knote starts afresh and waits for its next activation. Others go back
			// behind the marker, still counted, so the next scan asks the filter again and repeats
			// the event while it holds.
			if (kn->kn_flags & EV_CLEAR) {
				kn->kn_data = 0;
				kn->kn_fflags = 0;
				kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE);
				kq->kq_count--;
			} else {
				TAILQ_INSERT_TAIL(&kq->kq_head, kn, kn_tqe);
			}
			kn->kn_status &= ~KN_INFLUX;
			if (knl != nullptr)
				knl->kl_unlock(knl->kl_lockarg);
		}
		kevp++;
		nkev++;
		count--;
		// The buffer holds KQ_NEVENTS records and is handed over when full. The copy can fault and
		// sleep, so kq_lock is released around it; the marker keeps the scan's place.
		if (nkev == KQ_NEVENTS) {
			kq_fluxwake(kq);
			mtx_unlock(&kq->kq_lock);
			error = k_ops->k_copyout(k_ops->arg, keva, nkev);
			nkev = 0;
			kevp = keva;
			mtx_lock(&kq->kq_lock);
			if (error)
				break;
		}
	}
	TAILQ_REMOVE(&kq->kq_head, marker, kn_tqe);
done:
	kq_fluxwake(kq);
	mtx_unlock(&kq->kq_lock);
	knote_free(marker);
done_nl:
	// Hands over the last, partly filled batch.
	if (nkev != 0)
		error = k_ops->k_copyout(k_ops->arg, keva, nkev);
	if (error == EWOULDBLOCK)
		error = 0;
	td->td_retval[0] = maxevents - count;
	return error;
}

extern "C" int kern_kevent(struct thread *td, int fd, int nchanges, int nevents,
			   struct kevent_copyops *k_ops, const struct timespec *timeout)
{
	// One buffer serves both directions: first batches of changes, then batches of events from
	// kqueue_scan.
	struct kevent keva[KQ_NEVENTS];
	struct kqueue *kq;
	struct file *fp;
	int error, nerrors = 0;

	// A negative capacity would let records run past the caller's array.
	if (nevents < 0)
		return EINVAL;
	if ((error = fget(td, fd, &fp)) != 0)
		return error;
	if ((error = kqueue_aquire(fp, &kq)) != 0)
		goto done_norel;

	while (nchanges > 0) {
		int n = nchanges > KQ_NEVENTS ? KQ_NEVENTS : nchanges;
		if ((error = k_ops->k_copyin(k_ops->arg, keva, n)) != 0)
			goto done;
		for (int i = 0; i < n; i++) {
			struct kevent *kevp = &keva[i];
			// Clears the system's own flag bits, which a caller may not pass in.
			kevp->flags &= ~EV_SYSFLAGS;
			error = kqueue_register(kq, kevp, td, 1);
			if (error) {
				// A failed change is reported as an event record with EV_ERROR and the error
				// number in data, and later changes are still applied. When no event slot is left,
				// the call ends with the error itself.
				if (nevents == 0)
					goto done;
				kevp->flags = EV_ERROR;
				kevp->data = error;
				(void)k_ops->k_copyout(k_ops->arg, kevp, 1);
				nevents--;
				nerrors++;
			}
		}
		nchanges -= n;
	}
	// Error records take the place of events: with 2 failed changes the call returns 2 and does
	// not scan or sleep.
	if (nerrors) {
		td->td_retval[0] = nerrors;
		error = 0;
		goto done;
	}
	error = kqueue_scan(kq, nevents, k_ops, timeout, keva, td);
done:
	kqueue_release(kq, 0);
done_norel:
	fdrop(fp, td);
	return error;
}

struct kevent_args {
	int fd;
	struct kevent *changelist;
	int nchanges;
	struct kevent *eventlist;
	int nevents;
	const struct timespec *timeout;
};

// Moves the user pointer forward after a successful copy, so the next batch lands behind this one;
// kevent_copyin does the same for changes.
static int kevent_copyout(void *arg, struct kevent *kevp, int count)
{
	auto uap = static_cast<struct kevent_args *>(arg);
	int error = copyout(kevp, uap->eventlist, count * sizeof(*kevp));
	if (error == 0)
		uap->eventlist += count;
	return error;
}

static int kevent_copyin(void *arg, struct kevent *kevp, int count)
{
	auto uap = static_cast<struct kevent_args *>(arg);
	int error = copyin(uap->changelist, kevp, count * sizeof(*kevp));
	if (error == 0)
		uap->changelist += count;
	return error;
}

// The timeout is copied in before anything else, so a bad pointer fails the call before any change
// is applied. A null timeout stays null and means waiting without limit.
extern "C" int kevent(struct thread *td, void *v)
{
	auto uap = static_cast<struct kevent_args *>(v);
	struct kevent_copyops k_ops = {uap, kevent_copyout, kevent_copyin};
	struct timespec ts;
	int error;

	if (uap->timeout != nullptr) {
		if ((error = copyin(uap->timeout, &ts, sizeof(ts))) != 0)
			return error;
	}
	return kern_kevent(td, uap->fd, uap->nchanges, uap->nevents, &k_ops,
			   uap->timeout != nullptr ? &ts : nullptr);
}
