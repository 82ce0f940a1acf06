// Interrupt events and their threads, and software interrupts. A source's
// fast handlers run in interrupt context (the machine layer calls them);
// the rest run in the event's own kernel thread, which the interrupt
// schedules and which re-enables the source when it has run them.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "ddb/ddb.h"

#include <stdarg.h>

// Keeps interrupt events, their handlers sorted by priority, and one thread for each event that
// has a handler which is not fast. Scheduling an event sets it_need and queues the thread if it is
// parked in TDI_IWAIT; ithread_loop clears it_need, walks the handlers and parks once no new
// request is left. ie_lock covers changes to the handler list, and sched_lock covers parking, so a
// request cannot fall between the last test and the switch. A thread, or a handler that a running
// thread may be using, is marked dead and the thread finishes the job. Software interrupts go the
// same way, with ih_need picking the handlers to run.
MALLOC_DEFINE(M_ITHREAD, "ithread", "Interrupt Threads");

#define INTRNAME_LEN 20      // one slot of intrnames

extern "C" {
struct intr_event *clk_ithd;
void *softclock_ih;
void *vm_ih;
// Compared with ie_count, the passes a thread has made since it last parked. 0 turns throttling
// off.
int intr_storm_threshold = 500;
}

SYSCTL_INT(_hw, OID_AUTO, intr_storm_threshold, CTLFLAG_RW,
	   &intr_storm_threshold, 0,
	   "Number of consecutive interrupts before storm protection is enabled");
TUNABLE_INT("hw.intr_storm_threshold", &intr_storm_threshold);

static TAILQ_HEAD(, intr_event) event_list = TAILQ_HEAD_INITIALIZER(event_list);

// The pool mutex guarding event_list; before the pools exist (early
// start-up, one thread) there is nobody to exclude.
static struct mtx *event_list_lock(void)
{
	// The pool picks a mutex by the address it is given, so all who pass &event_list share one.
	return mtxpool_sleep != nullptr ? mtx_pool_find(mtxpool_sleep, &event_list)
					: nullptr;
}

// Callers fetch the pointer once and hand the same value to acquire and release, so the two stay
// paired even if the pools come up in between.
static void event_list_acquire(struct mtx *m)
{
	if (m != nullptr)
		mtx_lock(m);
}

static void event_list_release(struct mtx *m)
{
	if (m != nullptr)
		mtx_unlock(m);
}

static void ithread_loop(void *arg);
static void ithread_update(struct ithd *ithd);

// Only the type bits are looked at, and exactly one must be set: no type, or two such as TTY and
// NET together, matches no case and ends in the panic.
extern "C" u_char intr_priority(int flags)
{
	switch (flags & (INTR_TYPE_TTY | INTR_TYPE_BIO | INTR_TYPE_NET |
			 INTR_TYPE_CAM | INTR_TYPE_MISC | INTR_TYPE_CLK |
			 INTR_TYPE_AV)) {
	case INTR_TYPE_TTY:
		return PI_TTYLOW;
	case INTR_TYPE_BIO:
	case INTR_TYPE_CAM:
		return PI_DISK;
	case INTR_TYPE_NET:
		return PI_NET;
	case INTR_TYPE_CLK:
		return PI_REALTIME;
	case INTR_TYPE_MISC:
		return PI_DULL;
	case INTR_TYPE_AV:
		return PI_AV;
	}
	panic("intr_priority: no interrupt type in flags");
}

// The thread's process name and priority follow its event.
static void ithread_update(struct ithd *ithd)
{
	struct intr_event *ie = ithd->it_event;
	struct thread *td = ithd->it_thread;
	// The list is sorted by rising ih_pri and a lower number is more urgent, so the head sets the
	// thread's priority. Callers hold ie_lock, which keeps the head from being unlinked here.
	struct intr_handler *ih = TAILQ_FIRST(&ie->ie_handlers);

	if (td == nullptr)
		return;
	strlcpy(td->td_proc->p_comm, ie->ie_fullname, sizeof(td->td_proc->p_comm));
	mtx_lock_spin(&sched_lock);
	sched_prio(td, ih != nullptr ? ih->ih_pri : PRI_MAX_ITHD);
	mtx_unlock_spin(&sched_lock);
}

// The full name lists the handlers; those that do not fit leave "+" marks,
// and a name already full has its last character turned to "+" then "*".
static void intr_event_update(struct intr_event *ie)
{
	struct intr_handler *ih;
	int missed = 0;
	char *last;
	size_t space;

	// Name and IE_ENTROPY are rebuilt from nothing each time, since the handler that gave them may
	// be the one just removed.
	strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
	ie->ie_flags &= ~IE_ENTROPY;
	bool appended = false;
	TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next) {
		// The 1 is for the space, and the strict comparison leaves room for the terminator. In a
		// 20-byte buffer "irq14:" and "ata0" give 6 + 4 + 1 = 11, which fits. A short name can
		// still go in after a longer one was missed.
		if (strlen(ie->ie_fullname) + strlen(ih->ih_name) + 1 <
		    sizeof(ie->ie_fullname)) {
			strlcat(ie->ie_fullname, " ", sizeof(ie->ie_fullname));
			strlcat(ie->ie_fullname, ih->ih_name, sizeof(ie->ie_fullname));
			appended = true;
		} else {
			missed++;
		}
		if (ih->ih_flags & IH_ENTROPY)
			ie->ie_flags |= IE_ENTROPY;
	}
	while (missed-- > 0) {
		space = strlen(ie->ie_fullname);
		// Only the terminator fits now. With one byte free and three handlers missed, the first
		// adds "+", the second finds that "+" at the end and makes it "*", and the loop stops, as
		// "*" stands for all the rest.
		if (space + 1 == sizeof(ie->ie_fullname)) {
			last = &ie->ie_fullname[space - 1];
			if (*last == '+') {
				*last = '*';
				break;
			}
			*last = '+';
		} else if (!appended) {
			strlcat(ie->ie_fullname, " +", sizeof(ie->ie_fullname));
			appended = true;
		} else {
			strlcat(ie->ie_fullname, "+", sizeof(ie->ie_fullname));
		}
	}
	if (ie->ie_thread != nullptr)
		ithread_update(ie->ie_thread);
}

extern "C" int intr_event_create(struct intr_event **event, void *source,
    int flags, int irq, void (*enable)(void *),
    int (*assign_cpu)(void *, u_char), const char *fmt, ...)
{
	struct intr_event *ie;
	va_list ap;

	// IE_SOFT is the one flag a caller may pass; the others are set by this code as handlers and
	// threads come and go.
	if ((flags & ~IE_SOFT) != 0)
		return EINVAL;
	ie = (struct intr_event *)malloc(sizeof(*ie), M_ITHREAD, M_WAITOK | M_ZERO);
	ie->ie_source = source;
	ie->ie_enable = enable;
	ie->ie_assign_cpu = assign_cpu;
	ie->ie_flags = flags;
	ie->ie_irq = irq;
	ie->ie_cpu = NOCPU;
	TAILQ_INIT(&ie->ie_handlers);
	mtx_init(&ie->ie_lock, "intr event", nullptr, MTX_DEF);

	va_start(ap, fmt);
	vsnprintf(ie->ie_name, sizeof(ie->ie_name), fmt, ap);
	va_end(ap);
	strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
	// Linked last, when name, lock and handler list are ready for anyone who walks event_list.
	struct mtx *m = event_list_lock();
	event_list_acquire(m);
	TAILQ_INSERT_TAIL(&event_list, ie, ie_list);
	event_list_release(m);
	if (event != nullptr)
		*event = ie;
	return 0;
}

// Handlers must be removed first, or this gives EBUSY. On success the event and its lock are
// freed, so no one may use the pointer afterwards.
extern "C" int intr_event_destroy(struct intr_event *ie)
{
	mtx_lock(&ie->ie_lock);
	if (!TAILQ_EMPTY(&ie->ie_handlers)) {
		mtx_unlock(&ie->ie_lock);
		return EBUSY;
	}
	struct mtx *m = event_list_lock();
	event_list_acquire(m);
	TAILQ_REMOVE(&event_list, ie, ie_list);
	event_list_release(m);
	// The thread frees its own ithd when it sees IT_DEAD. A parked thread is queued so that it can
	// look; a running one finds the flag at its next test. Setting it under sched_lock keeps it
	// from slipping in between that test and the park.
	if (ie->ie_thread != nullptr) {
		struct ithd *ithd = ie->ie_thread;
		struct thread *td = ithd->it_thread;
		mtx_lock_spin(&sched_lock);
		ithd->it_flags |= IT_DEAD;
		if (td->td_inhibitors & TDI_IWAIT) {
			TD_CLR_INHIB(td, TDI_IWAIT);
			setrunqueue(td, SRQ_INTR);
		}
		mtx_unlock_spin(&sched_lock);
	}
	mtx_unlock(&ie->ie_lock);
	mtx_destroy(&ie->ie_lock);
	free(ie, M_ITHREAD);
	return 0;
}

extern "C" int ithread_destroy(struct intr_event *ie)
{
	return intr_event_destroy(ie);
}

// The thread is created stopped and marked TDI_IWAIT, so it first runs when someone schedules it.
// That gives the caller time to fill in it_event, which ithread_loop reads on entry.
static struct ithd *ithread_create(const char *name)
{
	struct ithd *ithd;
	struct proc *p;
	struct thread *td;
	int error;

	ithd = (struct ithd *)malloc(sizeof(*ithd), M_ITHREAD, M_WAITOK | M_ZERO);
	error = kthread_create(ithread_loop, ithd, &p, RFSTOPPED | RFHIGHPID, 0,
			       "%s", name);
	if (error)
		panic("kthread_create() failed with %d", error);
	td = TAILQ_FIRST(&p->p_threads);
	mtx_lock_spin(&sched_lock);
	sched_class(td->td_ksegrp, PRI_ITHD);
	TD_SET_INHIB(td, TDI_IWAIT);
	mtx_unlock_spin(&sched_lock);
	td->td_pflags |= TDP_ITHREAD;
	ithd->it_thread = td;
	return ithd;
}

// The cookie is the handler record itself, as wanted by intr_event_remove_handler and swi_sched.
// The name is kept as a pointer, so the string must live as long as the handler.
extern "C" int intr_event_add_handler(struct intr_event *ie, const char *name,
    driver_intr_t handler, void *arg, u_char pri, int flags, void **cookiep)
{
	struct intr_handler *ih, *temp_ih;
	struct ithd *it;

	if (ie == nullptr || name == nullptr || handler == nullptr)
		return EINVAL;

	// M_WAITOK may sleep, so the record is built before ie_lock is taken.
	ih = (struct intr_handler *)malloc(sizeof(*ih), M_ITHREAD, M_WAITOK | M_ZERO);
	ih->ih_handler = handler;
	ih->ih_argument = arg;
	ih->ih_name = name;
	ih->ih_event = ie;
	ih->ih_pri = pri;
	if (flags & INTR_FAST)
		ih->ih_flags = IH_FAST;
	else if (flags & INTR_EXCL)
		ih->ih_flags = IH_EXCLUSIVE;
	if (flags & INTR_MPSAFE)
		ih->ih_flags |= IH_MPSAFE;
	if (flags & INTR_ENTROPY)
		ih->ih_flags |= IH_ENTROPY;

	mtx_lock(&ie->ie_lock);
	// Exclusion works both ways: an exclusive handler needs an empty event, and then keeps others
	// out. Testing the head is enough, because a handler marked exclusive is alone on its list.
	if (!TAILQ_EMPTY(&ie->ie_handlers) &&
	    ((flags & INTR_EXCL) ||
	     (TAILQ_FIRST(&ie->ie_handlers)->ih_flags & IH_EXCLUSIVE))) {
		mtx_unlock(&ie->ie_lock);
		free(ih, M_ITHREAD);
		return EINVAL;
	}

	// After every handler of the same priority.
	TAILQ_FOREACH(temp_ih, &ie->ie_handlers, ih_next)
		if (temp_ih->ih_pri > ih->ih_pri)
			break;
	// With priorities 10, 20, 20, 30 on the list, a new 20 goes before the 30, and a new 40 finds
	// nothing larger and goes to the tail.
	if (temp_ih == nullptr)
		TAILQ_INSERT_TAIL(&ie->ie_handlers, ih, ih_next);
	else
		TAILQ_INSERT_BEFORE(temp_ih, ih, ih_next);
	intr_event_update(ie);

	// Fast handlers need no thread. Making one can sleep, so ie_lock is dropped for it;
	// IE_ADDING_THREAD makes a second caller wait meanwhile instead of creating another, and the
	// loop tests again after each wait.
	while (ie->ie_thread == nullptr && !(ih->ih_flags & IH_FAST)) {
		if (ie->ie_flags & IE_ADDING_THREAD) {
			msleep(ie, &ie->ie_lock, curthread->td_priority, "ithread", 0);
		} else {
			ie->ie_flags |= IE_ADDING_THREAD;
			mtx_unlock(&ie->ie_lock);
			it = ithread_create("intr: newborn");
			mtx_lock(&ie->ie_lock);
			ie->ie_flags &= ~IE_ADDING_THREAD;
			ie->ie_thread = it;
			it->it_event = ie;
			ithread_update(it);
			wakeup(ie);
		}
	}
	mtx_unlock(&ie->ie_lock);

	if (cookiep != nullptr)
		*cookiep = ih;
	return 0;
}

// Returns once the handler is off the list and freed, so the cookie is dead afterwards. It may
// sleep until the event's thread has made a pass, so a handler must not remove itself from that
// thread: it would wait for itself.
extern "C" int intr_event_remove_handler(void *cookie)
{
	struct intr_handler *handler = (struct intr_handler *)cookie;
	struct intr_event *ie;

	if (handler == nullptr)
		return EINVAL;
	ie = handler->ih_event;
	mtx_lock(&ie->ie_lock);
	if (ie->ie_thread == nullptr) {
		TAILQ_REMOVE(&ie->ie_handlers, handler, ih_next);
		intr_event_update(ie);
		mtx_unlock(&ie->ie_lock);
		free(handler, M_ITHREAD);
		return 0;
	}

	// While the thread may be walking the list it drops the handler
	// itself, at its next run.
	mtx_lock_spin(&sched_lock);
	// A parked thread is not on the list, and sched_lock keeps it parked until the handler is out.
	// Otherwise it_need forces one more pass, so the removal does not depend on another interrupt
	// coming.
	if (!(ie->ie_thread->it_thread->td_inhibitors & TDI_IWAIT) && !cold) {
		handler->ih_flags |= IH_DEAD;
		ie->ie_thread->it_need = 1;
	} else {
		TAILQ_REMOVE(&ie->ie_handlers, handler, ih_next);
	}
	mtx_unlock_spin(&sched_lock);
	// The thread clears IH_DEAD and calls wakeup under ie_lock, which msleep gives up only as it
	// goes to sleep, so the wakeup cannot be missed.
	while (handler->ih_flags & IH_DEAD)
		msleep(handler, &ie->ie_lock, curthread->td_priority, "iev_rmh", 0);
	intr_event_update(ie);
	mtx_unlock(&ie->ie_lock);
	free(handler, M_ITHREAD);
	return 0;
}

extern "C" int ithread_remove_handler(void *cookie)
{
	return intr_event_remove_handler(cookie);
}

extern "C" int swi_remove(void *cookie)
{
	return intr_event_remove_handler(cookie);
}

// Runs in interrupt context, so it takes the spin lock sched_lock and not ie_lock, on which it
// could block.
extern "C" int intr_event_schedule_thread(struct intr_event *ie)
{
	struct ithd *it;
	struct thread *td;

	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers) ||
	    ie->ie_thread == nullptr)
		return EINVAL;

	// The sample is the two pointers themselves: which thread was interrupted, and by which event.
	if (harvest.interrupt && (ie->ie_flags & IE_ENTROPY)) {
		struct {
			struct thread *td;
			struct intr_event *ie;
		} entropy = {curthread, ie};
		random_harvest(&entropy, sizeof(entropy), 2, 0, RANDOM_INTERRUPT);
	}

	it = ie->ie_thread;
	td = it->it_thread;
	// Set before the test of TDI_IWAIT. A running thread sees it before it parks and goes round
	// again; a parked one is queued below. No request is lost, though several may merge into one
	// pass.
	it->it_need = 1;
	mtx_lock_spin(&sched_lock);
	if (td->td_inhibitors & TDI_IWAIT) {
		TD_CLR_INHIB(td, TDI_IWAIT);
		setrunqueue(td, SRQ_INTR);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Null in the same cases where intr_event_schedule_thread gives EINVAL.
extern "C" struct thread *intr_get_ithread(struct intr_event *ie)
{
	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers) ||
	    ie->ie_thread == nullptr)
		return nullptr;
	return ie->ie_thread->it_thread;
}

// A null eventp makes a private event, a pointer to null makes one and stores it there, and a
// pointer to an existing software event adds to that.
extern "C" int swi_add(struct intr_event **eventp, const char *name,
    driver_intr_t handler, void *arg, int pri, int flags, void **cookiep)
{
	struct intr_event *ie;
	int error;

	// A fast handler would never be called here, as ithread_execute_handlers passes over those.
	if (flags & (INTR_FAST | INTR_ENTROPY))
		return EINVAL;
	ie = (eventp != nullptr) ? *eventp : nullptr;
	if (ie != nullptr) {
		if (!(ie->ie_flags & IE_SOFT))
			return EINVAL;
	} else {
		error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, nullptr,
					  "swi%d:", pri);
		if (error)
			return error;
		if (eventp != nullptr)
			*eventp = ie;
	}
	// A smaller pri is more urgent: 0 gives PI_SOFT, 2 gives PI_SOFT + 8.
	return intr_event_add_handler(ie, name, handler, arg,
				      (u_char)(PI_SOFT + pri * 4), flags, cookiep);
}

extern "C" void swi_sched(void *cookie, int flags)
{
	struct intr_handler *ih = (struct intr_handler *)cookie;

	PCPU_GET(cnt).v_soft++;
	// Marked before the thread is scheduled, so the pass this starts finds it. With SWI_DELAY only
	// the mark is left, and the handler waits until something else schedules the event.
	ih->ih_need = 1;
	if (!(flags & SWI_DELAY))
		intr_event_schedule_thread(ih->ih_event);
}

static void ithread_execute_handlers(struct ithd *ithd, struct intr_event *ie)
{
	struct intr_handler *ih, *ihn;

	// Hardware handlers may not sleep. The flag comes off again before the throttling below, which
	// does.
	if (!(ie->ie_flags & IE_SOFT))
		curthread->td_pflags |= TDP_NOSLEEPING;
	for (ih = TAILQ_FIRST(&ie->ie_handlers); ih != nullptr; ih = ihn) {
		// Read first: once IH_DEAD is cleared and ie_lock released, the remover frees this record.
		ihn = TAILQ_NEXT(ih, ih_next);
		if (ih->ih_flags & IH_DEAD) {
			mtx_lock(&ie->ie_lock);
			TAILQ_REMOVE(&ie->ie_handlers, ih, ih_next);
			ih->ih_flags &= ~IH_DEAD;
			wakeup(ih);
			mtx_unlock(&ie->ie_lock);
			continue;
		}
		if (ie->ie_flags & IE_SOFT) {
			// it_need says that some handler has work, ih_need says which. It is cleared before
			// the call, so a swi_sched made while the handler runs brings another call.
			if (!ih->ih_need)
				continue;
			ih->ih_need = 0;
		}
		if (ih->ih_flags & IH_FAST)
			continue;
		if (!(ih->ih_flags & IH_MPSAFE))
			mtx_lock(&Giant);
		ih->ih_handler(ih->ih_argument);
		if (!(ih->ih_flags & IH_MPSAFE))
			mtx_unlock(&Giant);
	}
	curthread->td_pflags &= ~TDP_NOSLEEPING;

	// A source that keeps its thread busy without a pause is throttled.
	if (intr_storm_threshold != 0 && ie->ie_count >= intr_storm_threshold) {
		if (!ie->ie_warned) {
			ie->ie_warned = 1;
			printf("Interrupt storm detected on \"%s\"; throttling "
			       "interrupt source\n", ie->ie_name);
		}
		// Sleeps one tick and leaves ie_count as it is, so each later pass waits too until the
		// thread parks and resets it. With a threshold of 500, passes 1 to 500 run freely and the
		// 501st is the first to wait.
		tsleep(&ie->ie_count, 0, "istorm", 1);
		// The event may have been destroyed while we slept.
		if (ithd->it_flags & IT_DEAD)
			return;
	} else {
		ie->ie_count++;
	}

	// Comes after the handlers, which must quiet the device before its interrupt is let in again,
	// and after the sleep, which is what holds a storming source back. Software events have no
	// enable function.
	if (ie->ie_enable != nullptr)
		ie->ie_enable(ie->ie_source);
}

static void ithread_loop(void *arg)
{
	struct ithd *ithd = (struct ithd *)arg;
	struct intr_event *ie;
	struct thread *td = curthread;

	KASSERT(ithd->it_thread == td, ("%s: ithread and proc linkage out of sync",
					__func__));
	ie = ithd->it_event;
	ie->ie_count = 0;

	for (;;) {
		if (ithd->it_flags & IT_DEAD) {
			free(ithd, M_ITHREAD);
			kthread_exit(0);
		}
		while (ithd->it_need && !(ithd->it_flags & IT_DEAD)) {
			// Cleared before the pass, so an interrupt that arrives during it sets it again and
			// causes another.
			ithd->it_need = 0;
			ithread_execute_handlers(ithd, ie);
		}
		mtx_lock_spin(&sched_lock);
		// Tested again under sched_lock. A request made since the loop above is seen here; a later
		// one finds the thread parked and queues it.
		if (!ithd->it_need && !(ithd->it_flags & IT_DEAD)) {
			TD_SET_INHIB(td, TDI_IWAIT);
			ie->ie_count = 0;
			mi_switch(SW_VOL, nullptr);
		}
		mtx_unlock_spin(&sched_lock);
	}
}

extern "C" void start_softintr(void *dummy __unused)
{
	if (swi_add(&clk_ithd, "clock", softclock, nullptr, SWI_CLOCK,
		    INTR_MPSAFE, &softclock_ih) ||
	    swi_add(nullptr, "vm", swi_vm, nullptr, SWI_VM, INTR_MPSAFE, &vm_ih))
		panic("died while creating standard software ithreads");
	// The thread exists by now: the clock handler is not fast, so swi_add returned only after
	// making one. P_NOLOAD keeps it out of the load average.
	struct proc *p = clk_ithd->ie_thread->it_thread->td_proc;
	PROC_LOCK(p);
	p->p_flag |= P_NOLOAD;
	PROC_UNLOCK(p);
}
SYSINIT(start_softintr, SI_SUB_SOFTINTR, SI_ORDER_FIRST, start_softintr, nullptr);

// The machine layer's counters and their names.
extern "C" {
extern u_long intrcnt[], eintrcnt[];
extern char intrnames[], eintrnames[];
}

static int sysctl_intrnames(SYSCTL_HANDLER_ARGS)
{
	return sysctl_handle_opaque(oidp, intrnames, eintrnames - intrnames, req);
}
SYSCTL_PROC(_hw, OID_AUTO, intrnames, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_intrnames, "", "Interrupt Names");

static int sysctl_intrcnt(SYSCTL_HANDLER_ARGS)
{
	// The casts make this a count of bytes: ten counters of 4 bytes give 40, not 10.
	return sysctl_handle_opaque(oidp, intrcnt,
				    (char *)eintrcnt - (char *)intrcnt, req);
}
SYSCTL_PROC(_hw, OID_AUTO, intrcnt, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_intrcnt, "", "Interrupt Counts");

// Debugger listings.
static const char *intr_pri_name(u_char pri)
{
	switch (pri) {
	case PI_REALTIME: return "CLK ";
	case PI_AV: return "AV  ";
	case PI_TTYHIGH:
	case PI_TTYLOW: return "TTY ";
	case PI_TAPE: return "TAPE";
	case PI_NET: return "NET ";
	case PI_DISK:
	case PI_DISKLOW: return "DISK";
	case PI_DULL: return "DULL";
	}
	// The caller prints SWI from PI_SOFT up, and the bare number for the rest.
	return nullptr;
}

static void db_dump_intrhand(struct intr_handler *ih)
{
	int comma;

	db_printf("\t%-10s ", ih->ih_name);
	const char *pn = intr_pri_name(ih->ih_pri);
	if (pn != nullptr)
		db_printf("%s", pn);
	else if (ih->ih_pri >= PI_SOFT)
		db_printf("SWI ");
	else
		db_printf("%4u", ih->ih_pri);
	db_printf(" ");
	db_printsym((vm_offset_t)ih->ih_handler);
	db_printf("(%p)", ih->ih_argument);
	if (ih->ih_need ||
	    (ih->ih_flags & (IH_FAST | IH_EXCLUSIVE | IH_ENTROPY | IH_DEAD |
			     IH_MPSAFE)) != 0) {
		db_printf(" {");
		comma = 0;
		static const struct {
			u_int bit;
			const char *name;
		} bits[] = {{IH_FAST, "FAST"}, {IH_EXCLUSIVE, "EXCL"},
			    {IH_ENTROPY, "ENTROPY"}, {IH_DEAD, "DEAD"},
			    {IH_MPSAFE, "MPSAFE"}};
		for (auto &b : bits) {
			if ((u_int)ih->ih_flags & b.bit) {
				db_printf("%s%s", comma ? ", " : "", b.name);
				comma = 1;
			}
		}
		if (ih->ih_need)
			db_printf("%sNEED", comma ? ", " : "");
		db_printf("}");
	}
	db_printf("\n");
}

extern "C" void db_dump_intr_event(struct intr_event *ie, int handlers)
{
	struct intr_handler *ih;
	struct ithd *it = ie->ie_thread;
	int comma;

	db_printf("%s ", ie->ie_fullname);
	if (it != nullptr)
		db_printf("(pid %d)", it->it_thread->td_proc->p_pid);
	else
		db_printf("(no thread)");
	if ((ie->ie_flags & (IE_SOFT | IE_ENTROPY | IE_ADDING_THREAD)) != 0 ||
	    (it != nullptr && it->it_need)) {
		db_printf(" {");
		comma = 0;
		if (ie->ie_flags & IE_SOFT) {
			db_printf("SOFT");
			comma = 1;
		}
		if (ie->ie_flags & IE_ENTROPY) {
			db_printf("%sENTROPY", comma ? ", " : "");
			comma = 1;
		}
		if (ie->ie_flags & IE_ADDING_THREAD) {
			db_printf("%sADDING_THREAD", comma ? ", " : "");
			comma = 1;
		}
		if (it != nullptr && it->it_need)
			db_printf("%sNEED", comma ? ", " : "");
		db_printf("}");
	}
	db_printf("\n");
	if (handlers)
		TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next)
			db_dump_intrhand(ih);
}

// Modifier v lists the handlers too, and a includes events that have none. No lock is taken, as
// its holder may be stopped while the debugger runs.
DB_SHOW_COMMAND(intr, db_show_intr)
{
	struct intr_event *ie;
	bool verbose = modif != nullptr && strchr(modif, 'v') != nullptr;
	bool all = modif != nullptr && strchr(modif, 'a') != nullptr;

	TAILQ_FOREACH(ie, &event_list, ie_list) {
		if (db_pager_quit)
			break;
		if (!all && TAILQ_EMPTY(&ie->ie_handlers))
			continue;
		db_dump_intr_event(ie, verbose);
	}
}

DB_SHOW_COMMAND(intrcnt, db_show_intrcnt)
{
	u_long *i;
	char *cp;

	cp = intrnames;
	for (i = intrcnt; i != eintrcnt && !db_pager_quit; i++) {
		// Names and counters advance in step, the fourth name starting at byte 60. An empty name
		// ends the listing.
		if (*cp == '\0')
			break;
		if (*i != 0)
			db_printf("%s\t%lu\n", cp, *i);
		cp += INTRNAME_LEN;
	}
}
