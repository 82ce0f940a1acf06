// Task queues: the queues themselves, the five system queues (run by
// software interrupts and kernel threads) and the per-driver queues with
// a software interrupt of their own.
//
// A task's pending count saturates at 65535: wrapping to 0 would read as
// "not queued" and the next enqueue would link the task a second time.
// A queue's destroyer waits on the queue, which the exiting thread wakes
// (the thread's process gives no wake-up when it exits), and a queue
// thread looks at its pointer before it sleeps, so that a destroyer that
// came first is not left waiting.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

// Defers work: an enqueue links a task into a priority-ordered list under the queue's mutex and
// calls the queue's tq_enqueue hook, which schedules a software interrupt or wakes a thread. That
// context ends up in taskqueue_run_locked, which takes tasks off the head and calls them with the
// mutex dropped. Each queue's mutex is either a sleep or a spin mutex, and the helpers choose the
// matching calls. All queues also sit on one global list with a mutex of its own, which has to be
// set up before the first queue is made.
MALLOC_DEFINE(M_TASKQUEUE, "taskqueue", "Task Queues");

#define TQ_PRI 92                // sleeps of drains, threads and destroyers
#define TQ_SWI_LEVEL 9           // "task queue", "Giant task queue"
#define TQ_FAST_LEVEL 8          // "Fast task queue"
#define TQ_DRV_LEVEL 16          // driver queues

static STAILQ_HEAD(taskqueue_list, taskqueue) taskqueue_queues;
static struct mtx taskqueue_queues_mutex;

extern "C" void init_taskqueue_list(void *data __unused)
{
	mtx_init(&taskqueue_queues_mutex, "taskqueue list", nullptr, MTX_DEF);
	STAILQ_INIT(&taskqueue_queues);
}
SYSINIT(taskqueue_list, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_taskqueue_list,
	nullptr);

// The mutex's own lock class tells the two kinds of queue apart, so no separate flag has to be
// kept in step with mtx_init.
static bool tq_spin(struct taskqueue *tq)
{
	return LOCK_CLASS(&tq->tq_mutex.lock_object) == &lock_class_mtx_spin;
}

static void tq_lock(struct taskqueue *tq)
{
	if (tq_spin(tq))
		mtx_lock_spin(&tq->tq_mutex);
	else
		mtx_lock(&tq->tq_mutex);
}

static void tq_unlock(struct taskqueue *tq)
{
	if (tq_spin(tq))
		mtx_unlock_spin(&tq->tq_mutex);
	else
		mtx_unlock(&tq->tq_mutex);
}

// Gives up the queue mutex while asleep and holds it again on return, so callers must recheck
// their condition. The 0 means no time limit; TQ_PRI applies only to queues with a sleep mutex.
static int tq_sleep(struct taskqueue *tq, void *chan, const char *wmesg)
{
	if (tq_spin(tq))
		return msleep_spin(chan, &tq->tq_mutex, wmesg, 0);
	return msleep(chan, &tq->tq_mutex, TQ_PRI, wmesg, 0);
}

static void tq_append(struct taskqueue *tq)
{
	mtx_lock(&taskqueue_queues_mutex);
	STAILQ_INSERT_TAIL(&taskqueue_queues, tq, tq_link);
	mtx_unlock(&taskqueue_queues_mutex);
}

static void tq_unlink(struct taskqueue *tq)
{
	mtx_lock(&taskqueue_queues_mutex);
	// Walking the links rather than the queues lets the head and a middle entry be removed the
	// same way. A queue that is not on the list leaves it unchanged.
	struct taskqueue **pp = &STAILQ_FIRST(&taskqueue_queues);
	while (*pp != nullptr && *pp != tq)
		pp = &STAILQ_NEXT(*pp, tq_link);
	if (*pp == tq) {
		*pp = STAILQ_NEXT(tq, tq_link);
		// When the last queue goes, the tail pointer must move back to the link that led to it, or
		// the next tq_append would write into the removed queue.
		if (*pp == nullptr)
			taskqueue_queues.stqh_last = pp;
	}
	mtx_unlock(&taskqueue_queues_mutex);
}

// The name is kept as a pointer, not copied, so it must outlive the queue. A non-null pp marks a
// queue served by a thread: it is the address of that thread's process pointer, which
// taskqueue_free later clears to ask the thread to exit.
extern "C" struct taskqueue *taskqueue_create(const char *name, int mflags,
					      taskqueue_enqueue_fn enqueue,
					      void *context, struct proc **pp)
{
	auto tq = (struct taskqueue *)malloc(sizeof(struct taskqueue), M_TASKQUEUE,
					     mflags | M_ZERO);
	if (tq == nullptr)
		return nullptr;
	// An empty queue's tail pointer refers to its own tq_first, so the first insertion at the tail
	// also sets the head.
	tq->tq_last = &tq->tq_first;
	tq->tq_name = name;
	tq->tq_enqueue = enqueue;
	tq->tq_context = context;
	tq->tq_pproc = pp;
	mtx_init(&tq->tq_mutex, "taskqueue", nullptr, MTX_DEF);
	tq_append(tq);
	return tq;
}

// Runs every queued task; the lock is held on entry and on return.
static void taskqueue_run_locked(struct taskqueue *tq, bool record)
{
	while (tq->tq_first != nullptr) {
		struct task *task = tq->tq_first;
		// The task is unlinked and its count zeroed before the lock is dropped, so it can be
		// enqueued again while its function runs. It is then linked afresh and this loop calls it
		// once more.
		tq->tq_first = task->ta_link;
		if (tq->tq_first == nullptr)
			tq->tq_last = &tq->tq_first;
		task->ta_link = nullptr;
		int pending = task->ta_pending;
		task->ta_pending = 0;
		if (record)
			tq->tq_running = task;
		tq_unlock(tq);

		task->ta_func(task->ta_context, pending);

		tq_lock(tq);
		if (record)
			tq->tq_running = nullptr;
		// From the function's return on, the task serves only as an address, never read through,
		// so a function may free its own task. The wake-up is for taskqueue_drain, which sleeps on
		// that address.
		wakeup(task);
	}
}

extern "C" void taskqueue_free(struct taskqueue *tq)
{
	// Off the list first, so that taskqueue_find cannot hand out a queue that is being torn down.
	// Tasks still queued are run here, in the caller's context.
	tq_unlink(tq);
	tq_lock(tq);
	taskqueue_run_locked(tq, true);
	if (tq->tq_pproc != nullptr) {
		*tq->tq_pproc = nullptr;
		wakeup_one(tq);
		// The thread clears tq_pproc and wakes us as its last act.
		while (tq->tq_pproc != nullptr)
			tq_sleep(tq, tq, "taskqueue_destroy");
	}
	tq_unlock(tq);
	mtx_destroy(&tq->tq_mutex);
	free(tq, M_TASKQUEUE);
}

// A queue that is found comes back with its mutex held, and the caller must release it.
extern "C" struct taskqueue *taskqueue_find(const char *name)
{
	struct taskqueue *tq;

	mtx_lock(&taskqueue_queues_mutex);
	STAILQ_FOREACH(tq, &taskqueue_queues, tq_link) {
		if (strcmp(tq->tq_name, name) == 0) {
			// Taken before the list mutex is dropped: taskqueue_free needs the list mutex to
			// unlink and then this one, so the queue cannot be freed in between. The order is list
			// mutex, then queue mutex.
			tq_lock(tq);
			mtx_unlock(&taskqueue_queues_mutex);
			return tq;
		}
	}
	mtx_unlock(&taskqueue_queues_mutex);
	return nullptr;
}

// Decreasing priority, enqueue order among equals.
static void taskqueue_insert(struct taskqueue *tq, struct task *task)
{
	// tq_last points at the last task's ta_link, so subtracting that field's offset gives the last
	// task. The empty test must come first, since tq_last then points into the queue itself and
	// not into a task.
	if (tq->tq_first == nullptr ||
	    ((struct task *)((char *)tq->tq_last -
			     __builtin_offsetof(struct task, ta_link)))
		    ->ta_priority >= task->ta_priority) {
		task->ta_link = nullptr;
		*tq->tq_last = task;
		tq->tq_last = &task->ta_link;
		return;
	}
	struct task **pp = &tq->tq_first;
	// Needs no end test: the last task has a lower priority than the new one, so the walk stops
	// there at the latest and tq_last stays right. With 10, 5 queued, a new 7 passes 10 and goes
	// in before 5, while a new 5 has already gone to the tail.
	while ((*pp)->ta_priority >= task->ta_priority)
		pp = &(*pp)->ta_link;
	task->ta_link = *pp;
	*pp = task;
}

static int taskqueue_enqueue_locked(struct taskqueue *tq, struct task *task)
{
	// A queued task is only counted, without another link or hook call. Three enqueues before a
	// run give one call of its function with pending 3.
	if (task->ta_pending != 0) {
		if (task->ta_pending < 0xffff)
			task->ta_pending++;
		return 0;
	}
	taskqueue_insert(tq, task);
	task->ta_pending = 1;
	if (tq->tq_enqueue != nullptr)
		tq->tq_enqueue(tq->tq_context);
	return 0;
}

extern "C" int taskqueue_enqueue(struct taskqueue *tq, struct task *task)
{
	tq_lock(tq);
	int error = taskqueue_enqueue_locked(tq, task);
	tq_unlock(tq);
	return error;
}

// Goes straight to the spin calls without looking at the lock class, so the queue must have been
// made with a spin mutex.
extern "C" int taskqueue_enqueue_fast(struct taskqueue *tq, struct task *task)
{
	mtx_lock_spin(&tq->tq_mutex);
	int error = taskqueue_enqueue_locked(tq, task);
	mtx_unlock_spin(&tq->tq_mutex);
	return error;
}

extern "C" void taskqueue_run(struct taskqueue *tq)
{
	// A caller may already hold the mutex and gets it back held, but it is still released around
	// each task.
	bool owned = mtx_owned(&tq->tq_mutex);
	if (!owned)
		tq_lock(tq);
	taskqueue_run_locked(tq, true);
	if (!owned)
		tq_unlock(tq);
}

extern "C" void taskqueue_run_fast(struct taskqueue *tq)
{
	bool owned = mtx_owned(&tq->tq_mutex);
	if (!owned)
		mtx_lock_spin(&tq->tq_mutex);
	taskqueue_run_locked(tq, false);
	if (!owned)
		mtx_unlock_spin(&tq->tq_mutex);
}

extern "C" void taskqueue_drain(struct taskqueue *tq, struct task *task)
{
	tq_lock(tq);
	// A zero count is not enough, because it is cleared before the function is called; tq_running
	// covers the time the function runs. A task must not drain itself this way, as it would wait
	// for its own return.
	while (task->ta_pending != 0 || task == tq->tq_running)
		tq_sleep(tq, task, "-");
	tq_unlock(tq);
}

extern "C" void taskqueue_thread_enqueue(void *context)
{
	// The context is the address of the queue pointer, because taskqueue_with_thread passes it
	// before the queue exists. The wake-up matches the sleep on the queue in
	// taskqueue_thread_loop.
	auto tqp = (struct taskqueue **)context;
	wakeup_one(*tqp);
}

// The kqueue's queue; host builds start no system queues and leave it null.
struct taskqueue *taskqueue_kqueue;

#ifndef HOST_TEST

// Shutdown is a handshake through two pointers: a null *tq_pproc is the destroyer's request to
// exit, and a null tq_pproc is this thread's answer. The mutex is held from each test until the
// sleep releases it, so a wake-up cannot slip between them.
extern "C" void taskqueue_thread_loop(void *arg)
{
	auto tqp = (struct taskqueue **)arg;
	struct taskqueue *tq = *tqp;

	tq_lock(tq);
	for (;;) {
		taskqueue_run_locked(tq, true);
		// Cleared before this thread first slept: the destroyer's
		// wake-up is already gone.
		if (*tq->tq_pproc == nullptr)
			break;
		tq_sleep(tq, tq, "-");
		if (*tq->tq_pproc == nullptr)
			break;
	}
	tq->tq_pproc = nullptr;
	wakeup_one(tq);
	// The destroyer can free the queue as soon as this unlock lets it go on, so nothing after it
	// may touch tq.
	tq_unlock(tq);
	kthread_exit(0);
}

// The system queues.

extern "C" {
struct taskqueue *taskqueue_swi;
struct taskqueue *taskqueue_swi_giant;
struct taskqueue *taskqueue_thread;
struct taskqueue *taskqueue_fast;
struct proc *taskqueue_thread_proc;
struct proc *taskqueue_kqueue_proc;
}

// Handles filled in by swi_add and passed to swi_sched by the enqueue hooks below.
static void *taskqueue_swi_ih, *taskqueue_swi_giant_ih, *taskqueue_fast_ih;

extern "C" void taskqueue_swi_enqueue(void *context __unused)
{
	swi_sched(taskqueue_swi_ih, 0);
}

extern "C" void taskqueue_swi_giant_enqueue(void *context __unused)
{
	swi_sched(taskqueue_swi_giant_ih, 0);
}

extern "C" void taskqueue_fast_enqueue(void *context __unused)
{
	swi_sched(taskqueue_fast_ih, 0);
}

// The handlers are global, so that the debugger names them.
extern "C" void taskqueue_swi_run(void *dummy __unused)
{
	taskqueue_run(taskqueue_swi);
}

extern "C" void taskqueue_swi_giant_run(void *dummy __unused)
{
	taskqueue_run(taskqueue_swi_giant);
}

extern "C" void taskqueue_fast_run(void *dummy __unused)
{
	taskqueue_run_fast(taskqueue_fast);
}

// A queue served by a kernel process of its own.
static struct taskqueue *taskqueue_with_thread(const char *name, const char *thread,
					       struct taskqueue **tqp, struct proc **pp)
{
	*tqp = taskqueue_create(name, M_NOWAIT, taskqueue_thread_enqueue, tqp, pp);
	if (*tqp == nullptr)
		return nullptr;
	kthread_create(taskqueue_thread_loop, tqp, pp, 0, 0, "%s", thread);
	return *tqp;
}

// The system queues, one start-up step each (the debugger names them).
extern "C" void taskqueue_define_swi(void *dummy __unused)
{
	taskqueue_swi = taskqueue_create("swi", M_NOWAIT, taskqueue_swi_enqueue,
					 nullptr, nullptr);
	swi_add(nullptr, "task queue", taskqueue_swi_run, nullptr, TQ_SWI_LEVEL,
		INTR_MPSAFE, &taskqueue_swi_ih);
}

extern "C" void taskqueue_define_swi_giant(void *dummy __unused)
{
	taskqueue_swi_giant = taskqueue_create("swi_giant", M_NOWAIT,
					       taskqueue_swi_giant_enqueue, nullptr,
					       nullptr);
	// Flags are 0 instead of INTR_MPSAFE, so the handler, and with it every task run from it,
	// executes with Giant held.
	swi_add(nullptr, "Giant task queue", taskqueue_swi_giant_run, nullptr,
		TQ_SWI_LEVEL, 0, &taskqueue_swi_giant_ih);
}

extern "C" void taskqueue_define_thread(void *dummy __unused)
{
	taskqueue_with_thread("thread", "thread taskq", &taskqueue_thread,
			      &taskqueue_thread_proc);
}

extern "C" void taskqueue_define_fast(void *dummy __unused)
{
	// Built by hand because taskqueue_create always makes a sleep mutex and this queue needs a
	// spin one. The context stays null, which the enqueue hook ignores.
	taskqueue_fast = (struct taskqueue *)malloc(sizeof(struct taskqueue),
						    M_TASKQUEUE, M_NOWAIT | M_ZERO);
	if (taskqueue_fast == nullptr) {
		printf("%s: Unable to allocate fast task queue!\n",
		       "taskqueue_define_fast");
		return;
	}
	taskqueue_fast->tq_last = &taskqueue_fast->tq_first;
	taskqueue_fast->tq_name = "fast";
	taskqueue_fast->tq_enqueue = taskqueue_fast_enqueue;
	mtx_init(&taskqueue_fast->tq_mutex, "taskqueue_fast", nullptr, MTX_SPIN);
	tq_append(taskqueue_fast);
	swi_add(nullptr, "Fast task queue", taskqueue_fast_run, nullptr,
		TQ_FAST_LEVEL, INTR_MPSAFE, &taskqueue_fast_ih);
}

extern "C" void taskqueue_define_kqueue(void *dummy __unused)
{
	taskqueue_with_thread("kqueue", "kqueue taskq", &taskqueue_kqueue,
			      &taskqueue_kqueue_proc);
}

SYSINIT(taskqueue_swi, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi, nullptr);
SYSINIT(taskqueue_swi_giant, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi_giant,
	nullptr);
SYSINIT(taskqueue_thread, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_thread, nullptr);
SYSINIT(taskqueue_fast, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_fast, nullptr);
SYSINIT(taskqueue_kqueue, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_kqueue, nullptr);

// Driver queues: a spin-locked queue with a software interrupt of its own.

static void taskqueue_drv_enqueue(void *context)
{
	swi_sched(context, 0);
}

extern "C" void taskqueue_drv_run(void *arg)
{
	taskqueue_run_fast((struct taskqueue *)arg);
}

extern "C" int taskqueue_drv_event_create(struct intr_event **eventp,
					  const char *name,
					  void (*handler)(void *), void *arg,
					  int pri, int flags, void **cookiep)
{
	struct intr_event *ie;
	int error;

	if (flags & (INTR_FAST | INTR_ENTROPY))
		return EINVAL;
	// A caller that wants the event back must pass in a null pointer, so an event already stored
	// there is not overwritten.
	if (eventp != nullptr && *eventp != nullptr)
		return EINVAL;
	error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, nullptr,
				  "%s_drv_taskq%d:", name, pri);
	if (error != 0)
		return error;
	if (eventp != nullptr)
		*eventp = ie;
	// Level to thread priority: the driver queues' level 16 gives 36 + 4 * 16 = 100. A higher
	// level means a larger number, which is a less urgent priority.
	return intr_event_add_handler(ie, name, handler, arg,
				      (u_char)(36 + 4 * pri), flags, cookiep);
}

extern "C" int taskqueue_define_drv(const char *name, struct taskqueue **tqp)
{
	if (tqp == nullptr)
		return EINVAL;
	auto tq = (struct taskqueue *)malloc(sizeof(struct taskqueue), M_TASKQUEUE,
					     M_NOWAIT | M_ZERO);
	if (tq == nullptr) {
		printf("%s: Unable to allocate Driver task queue!\n",
		       "taskqueue_define_drv");
		return ENOMEM;
	}
	tq->tq_last = &tq->tq_first;
	tq->tq_name = name;
	tq->tq_enqueue = taskqueue_drv_enqueue;
	mtx_init(&tq->tq_mutex, name, nullptr, MTX_SPIN);
	tq_append(tq);
	*tqp = tq;
	// The handler's cookie goes into tq_context, which is what taskqueue_enqueue_locked hands to
	// taskqueue_drv_enqueue, so each driver queue schedules its own interrupt without a global
	// handle.
	return taskqueue_drv_event_create(nullptr, name, taskqueue_drv_run, tq,
					  TQ_DRV_LEVEL, INTR_MPSAFE, &tq->tq_context);
}

#endif // !HOST_TEST
