#pragma once
// Task queues: deferred work items run outside the context that asked for
// them. A task enqueued several times before it runs runs once, with the
// number of enqueues it absorbed.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct proc;
struct intr_event;

typedef void task_fn_t(void *context, int pending);

struct task {
	struct task *ta_link;  // next task in the queue
	uint16_t ta_pending;   // enqueues not yet run; 0 when not queued
	uint16_t ta_priority;  // higher numbers run first
	task_fn_t *ta_func;
	void *ta_context;
};
static_assert(sizeof(void *) != 4 || sizeof(struct task) == 16);

#define TASK_INIT(task, priority, func, context)                               \
	do {                                                                   \
		(task)->ta_link = nullptr;                                     \
		(task)->ta_pending = 0;                                        \
		(task)->ta_priority = (priority);                              \
		(task)->ta_func = (func);                                      \
		(task)->ta_context = (context);                                \
	} while (0)

typedef void (*taskqueue_enqueue_fn)(void *context);

struct taskqueue {
	STAILQ_ENTRY(taskqueue) tq_link;   // the list of all queues
	struct task *tq_first;             // tasks, highest priority first
	struct task **tq_last;             // the last task's link
	const char *tq_name;
	taskqueue_enqueue_fn tq_enqueue;   // called when a task becomes pending
	void *tq_context;                  // its argument
	struct task *tq_running;           // the task whose function runs now
	struct mtx tq_mutex;
	struct proc **tq_pproc;            // thread-run queues: the serving process
};

__BEGIN_DECLS
extern struct taskqueue *taskqueue_swi;
extern struct taskqueue *taskqueue_swi_giant;
extern struct taskqueue *taskqueue_thread;
extern struct taskqueue *taskqueue_fast;
extern struct taskqueue *taskqueue_kqueue;

struct taskqueue *taskqueue_create(const char *name, int mflags,
				   taskqueue_enqueue_fn enqueue, void *context,
				   struct proc **pp);
void taskqueue_free(struct taskqueue *queue);
struct taskqueue *taskqueue_find(const char *name);
int taskqueue_enqueue(struct taskqueue *queue, struct task *task);
int taskqueue_enqueue_fast(struct taskqueue *queue, struct task *task);
void taskqueue_run(struct taskqueue *queue);
void taskqueue_run_fast(struct taskqueue *queue);
void taskqueue_drain(struct taskqueue *queue, struct task *task);
int taskqueue_define_drv(const char *name, struct taskqueue **tqp);
int taskqueue_drv_event_create(struct intr_event **eventp, const char *name,
			       void (*handler)(void *), void *arg, int pri,
			       int flags, void **cookiep);
void init_taskqueue_list(void *data);
void taskqueue_thread_loop(void *arg);
void taskqueue_thread_enqueue(void *context);
// The system queues' start-up steps.
void taskqueue_define_swi(void *);
void taskqueue_define_swi_giant(void *);
void taskqueue_define_thread(void *);
void taskqueue_define_fast(void *);
void taskqueue_define_kqueue(void *);
void taskqueue_swi_enqueue(void *context);
void taskqueue_swi_giant_enqueue(void *context);
void taskqueue_fast_enqueue(void *context);
__END_DECLS
