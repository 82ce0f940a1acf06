// Kernel event queues: so far the delivery side, which event sources use
// (knote lists, delivering a hint, queueing a fired knote and waking its
// kqueue). Registration, scanning and the kqueue descriptor come later.

#include "sys/eventvar.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
struct mtx knlist_lock;
struct mtx kq_global;
}

static void kn_lockinit(void *)
{
	mtx_init(&knlist_lock, "knlist lock for lockless objects", nullptr, MTX_DEF);
	mtx_init(&kq_global, "kqueue order", nullptr, MTX_DEF);
}
SYSINIT(knlist_lock, SI_SUB_LOCK, SI_ORDER_MIDDLE, kn_lockinit, nullptr);

static void knlist_mtx_lock(void *arg) { mtx_lock((struct mtx *)arg); }
static void knlist_mtx_unlock(void *arg) { mtx_unlock((struct mtx *)arg); }
static int knlist_mtx_locked(void *arg) { return mtx_owned((struct mtx *)arg); }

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

extern "C" void knlist_destroy(struct knlist *knl)
{
	SLIST_INIT(&knl->kl_list);
	knl->kl_lock = nullptr;
	knl->kl_unlock = nullptr;
	knl->kl_lockarg = nullptr;
}

extern "C" int knlist_empty(struct knlist *knl) { return SLIST_EMPTY(&knl->kl_list); }

extern "C" void knlist_add(struct knlist *knl, struct knote *kn, int islocked)
{
	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_INSERT_HEAD(&knl->kl_list, kn, kn_selnext);
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
	mtx_lock(&kn->kn_kq->kq_lock);
	kn->kn_knlist = knl;
	kn->kn_status &= ~KN_DETACHED;
	mtx_unlock(&kn->kn_kq->kq_lock);
}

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
		kq->kq_state |= KQ_TASKSCHED;
		taskqueue_enqueue(taskqueue_kqueue, &kq->kq_task);
	}
}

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
	kn->kn_status |= KN_ACTIVE;
	if ((kn->kn_status & (KN_QUEUED | KN_DISABLED)) == 0)
		knote_enqueue(kn);
}

extern "C" void knote(struct knlist *list, long hint, int islocked)
{
	if (list == nullptr)
		return;
	if (!islocked)
		list->kl_lock(list->kl_lockarg);
	struct knote *kn;
	SLIST_FOREACH(kn, &list->kl_list, kn_selnext) {
		struct kqueue *kq = kn->kn_kq;
		if (kn->kn_status & KN_INFLUX)
			continue;
		mtx_lock(&kq->kq_lock);
		if (!(kn->kn_status & KN_INFLUX)) {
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
