// GEOM events: the queue of topology work the event thread runs with the
// topology lock held, the orphan queue, cancelling and waiting for idle.

#include "geom/geom_int.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

#include <stdarg.h>

// Queues topology work and runs it in order on one thread. Callers append an event or an orphaned
// provider and wake that thread; one_event takes the topology lock, handles waiting orphans first
// and then runs the oldest event. g_eventlock guards both queues and the done flags, and one_event
// takes it after the topology lock. An event is normally freed once it has run, but one posted by
// g_waitfor_event belongs to the waiter. Withering follows when the queue is empty.
static TAILQ_HEAD(event_tailq_head, g_event) g_events = TAILQ_HEAD_INITIALIZER(g_events);
static TAILQ_HEAD(, g_provider) g_doorstep = TAILQ_HEAD_INITIALIZER(g_doorstep);
static struct mtx g_eventlock;
// The values of these two are not used; their addresses are the channels that g_waitidle and the
// event thread sleep on.
static int g_pending_events;
static int g_wait_event;

extern "C" {
int g_wither_work;
}

extern "C" void g_event_init(void)
{
	g_wither_work = 0;
	TAILQ_INIT(&g_events);
	TAILQ_INIT(&g_doorstep);
	mtx_init(&g_eventlock, "GEOM orphanage", nullptr, MTX_DEF);
}

extern "C" void g_waitidle(void)
{
	// The event thread needs the topology lock to drain the queue, so a caller holding it would
	// wait forever.
	g_topology_assert_not();
	mtx_lock(&g_eventlock);
	while (!TAILQ_EMPTY(&g_events))
		msleep(&g_pending_events, &g_eventlock, PPAUSE, "g_waitidle", hz / 5);
	mtx_unlock(&g_eventlock);
	curthread->td_pflags &= ~TDP_GEOM;
}

extern "C" void g_orphan_provider(struct g_provider *pp, int error)
{
	g_trace(G_T_TOPOLOGY, "g_orphan_provider(%p(%s), %d)", pp, pp->name, error);
	KASSERT(error != 0, ("g_orphan_provider(%p(%s), 0) error must be non-zero\n",
	    pp, pp->name));
	pp->error = error;
	mtx_lock(&g_eventlock);
	KASSERT(!(pp->flags & G_PF_ORPHAN), ("g_orphan_provider: %s orphaned twice", pp->name));
	pp->flags |= G_PF_ORPHAN;
	TAILQ_INSERT_TAIL(&g_doorstep, pp, orphan);
	mtx_unlock(&g_eventlock);
	wakeup(&g_wait_event);
}

static int one_event(void)
{
	struct g_event *ep;
	struct g_provider *pp;

	g_topology_lock();
	for (;;) {
		mtx_lock(&g_eventlock);
		pp = TAILQ_FIRST(&g_doorstep);
		// Leaves the loop with g_eventlock still held, so the look at g_events and the wakeup of
		// idle waiters happen under the same hold.
		if (pp == nullptr)
			break;
		TAILQ_REMOVE(&g_doorstep, pp, orphan);
		mtx_unlock(&g_eventlock);
		g_orphan_register(pp);
	}
	ep = TAILQ_FIRST(&g_events);
	if (ep == nullptr) {
		wakeup(&g_pending_events);
		mtx_unlock(&g_eventlock);
		g_topology_unlock();
		return 0;
	}
	mtx_unlock(&g_eventlock);
	ep->func(ep->arg, 0);
	// Off the queue only now, so that g_waitidle waits for the function.
	mtx_lock(&g_eventlock);
	TAILQ_REMOVE(&g_events, ep, events);
	if (ep->flag & EV_WAKEUP) {
		// The waiter frees it.
		ep->flag |= EV_DONE;
		wakeup(ep);
		ep = nullptr;
	}
	mtx_unlock(&g_eventlock);
	if (ep != nullptr)
		free(ep, M_GEOM);
	g_topology_unlock();
	return 1;
}

extern "C" void g_run_events(void)
{
	while (one_event())
		;
	g_topology_lock();
	if (g_wither_work) {
		int i;
		do {
			i = g_wither_washer();
			// Bit 0 of the result keeps work pending for a later run, bit 1 asks for another pass
			// now: 3 loops again, 1 stops with g_wither_work set, 0 stops with it clear.
			g_wither_work = i & 1;
		} while (i & 2);
	}
	g_topology_unlock();
}

extern "C" void g_do_wither(void)
{
	g_wither_work = 1;
	wakeup(&g_wait_event);
}

extern "C" void g_event_procbody(void)
{
	struct thread *tp = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(tp, PRIBIO);
	mtx_unlock_spin(&sched_lock);
	for (;;) {
		g_run_events();
		// The timeout covers a wakeup that comes between the end of g_run_events and this sleep,
		// and brings pending wither work round again.
		tsleep(&g_wait_event, PRIBIO, "-", hz / 10);
	}
}

extern "C" void g_cancel_event(void *ref)
{
	struct g_event *ep, *epn;
	struct g_provider *pp;
	int n;

	mtx_lock(&g_eventlock);
	TAILQ_FOREACH(pp, &g_doorstep, orphan) {
		if (pp != ref)
			continue;
		TAILQ_REMOVE(&g_doorstep, pp, orphan);
		break;
	}
	for (ep = TAILQ_FIRST(&g_events); ep != nullptr; ep = epn) {
		epn = TAILQ_NEXT(ep, events);
		for (n = 0; n < G_N_EVENTREFS; n++) {
			if (ep->ref[n] == nullptr)
				break;
			if (ep->ref[n] != ref)
				continue;
			TAILQ_REMOVE(&g_events, ep, events);
			// Called with g_eventlock held, so a function's EV_CANCEL branch must not sleep or
			// post events.
			ep->func(ep->arg, EV_CANCEL);
			mtx_assert(&g_eventlock, MA_OWNED);
			if (ep->flag & EV_WAKEUP) {
				ep->flag |= (EV_CANCELLED | EV_DONE);
				wakeup(ep);
			} else {
				free(ep, M_GEOM);
			}
			break;
		}
	}
	if (TAILQ_EMPTY(&g_events))
		wakeup(&g_pending_events);
	mtx_unlock(&g_eventlock);
}

static int g_post_event_x(g_event_t *func, void *arg, int flag, int wuflag,
    struct g_event **epp, va_list ap)
{
	g_trace(G_T_TOPOLOGY, "g_post_event_x(%p, %p, %d, %d)", (void *)func, arg,
	    flag, wuflag);
	KASSERT(flag == M_NOWAIT || flag == M_WAITOK,
	    ("Wrong flag to g_post_event"));
	struct g_event *ep = (struct g_event *)malloc(sizeof(*ep), M_GEOM, flag | M_ZERO);
	if (ep == nullptr)
		return ENOMEM;
	ep->flag = wuflag;
	// A null ends the list, so callers with fewer than G_N_EVENTREFS references must pass one.
	// Zeroed memory leaves the other slots null, which is where g_cancel_event stops looking.
	for (int i = 0; i < G_N_EVENTREFS; i++) {
		void *p = va_arg(ap, void *);
		if (p == nullptr)
			break;
		g_trace(G_T_TOPOLOGY, "  ref %p", p);
		ep->ref[i] = p;
	}
	ep->func = func;
	ep->arg = arg;
	mtx_lock(&g_eventlock);
	TAILQ_INSERT_TAIL(&g_events, ep, events);
	mtx_unlock(&g_eventlock);
	wakeup(&g_wait_event);
	if (epp != nullptr)
		*epp = ep;
	curthread->td_pflags |= TDP_GEOM;
	return 0;
}

extern "C" int g_post_event(g_event_t *func, void *arg, int flag, ...)
{
	va_list ap;
	va_start(ap, flag);
	int error = g_post_event_x(func, arg, flag, 0, nullptr, ap);
	va_end(ap);
	return error;
}

// Not from the event thread: it would wait for itself.
extern "C" int g_waitfor_event(g_event_t *func, void *arg, int flag, ...)
{
	struct g_event *ep;
	va_list ap;

	va_start(ap, flag);
	int error = g_post_event_x(func, arg, flag, EV_WAKEUP, &ep, ap);
	va_end(ap);
	if (error)
		return error;
	mtx_lock(&g_eventlock);
	// one_event and g_cancel_event leave an EV_WAKEUP event allocated, so ep stays valid until it
	// is freed below.
	while (!(ep->flag & EV_DONE))
		msleep(ep, &g_eventlock, PRIBIO, "g_waitfor_event", hz);
	mtx_unlock(&g_eventlock);
	// EAGAIN means the function was called with EV_CANCEL instead of being run.
	error = (ep->flag & EV_CANCELLED) ? EAGAIN : 0;
	free(ep, M_GEOM);
	return error;
}
