#pragma once
// Sleep queues: the threads sleeping on one wait channel,
// under msleep/wakeup, condition variables and sx locks.

#include "sys/types.h"
#include "sys/queue.h"

struct lock_object;
struct thread;

#define SQ_NQUEUES 2

TAILQ_HEAD(sleepq_threadqueue, thread);

struct sleepqueue {
	struct sleepq_threadqueue sq_blocked[SQ_NQUEUES]; // arrival order
	LIST_ENTRY(sleepqueue) sq_hash;  // chain list or another's free list
	LIST_HEAD(, sleepqueue) sq_free; // spares donated by sleepers
	void *sq_wchan;                  // the channel served
} __aligned(16);

#define SC_TABLESIZE 128
#define SC_SHIFT 8
#define SC_HASH(wc) (((uintptr_t)(wc) >> SC_SHIFT) & (SC_TABLESIZE - 1))

// Sleep-queue flags. Only SLEEPQ_INTERRUPTIBLE changes behaviour; the
// others name the kind of sleeper.
#define SLEEPQ_MSLEEP 0x00
#define SLEEPQ_CONDVAR 0x01
#define SLEEPQ_SX 0x02
#define SLEEPQ_YUX 0x03
#define SLEEPQ_TYPE 0x0ff
#define SLEEPQ_INTERRUPTIBLE 0x100

__BEGIN_DECLS
extern int panic_on_delay; // kern.sched_panic_on_delay
// Until the signal code exists, the look for a pending signal
// before an interruptible sleep (cursig, the process's signal actions and
// a pending stop) is this hook, called with the process lock held: 0 for
// none, EINTR or ERESTART. Null: no signal is ever pending.
extern int (*sleepq_signal_hook)(struct thread *td);

void init_sleepqueues(void);
struct sleepqueue *sleepq_alloc(void);
void sleepq_free(struct sleepqueue *sq);
int sleepq_init(void *mem, int size, int flags);
void sleepq_lock(void *wchan);
void sleepq_release(void *wchan);
struct sleepqueue *sleepq_lookup(void *wchan);
void sleepq_add_queue(void *wchan, struct lock_object *lock, const char *wmesg,
		      int flags, int queue);
void sleepq_set_timeout(void *wchan, int timo);
void sleepq_wait(void *wchan);
int sleepq_wait_sig(void *wchan);
int sleepq_timedwait(void *wchan);
int sleepq_timedwait_sig(void *wchan);
void sleepq_broadcast_queue(void *wchan, int flags, int pri, int queue);
void sleepq_signal_queue(void *wchan, int flags, int pri, int queue);
void sleepq_remove(struct thread *td, void *wchan);
void sleepq_abort(struct thread *td, int intrval);
void sleepq_timeout(void *arg);
void tarno_sleep_delay_printf(struct thread *td);
void db_show_sleepq(void *addr);
__END_DECLS

#define sleepq_add(wchan, lock, wmesg, flags) sleepq_add_queue((wchan), (lock), (wmesg), (flags), 0)
#define sleepq_broadcast(wchan, flags, pri) sleepq_broadcast_queue((wchan), (flags), (pri), 0)
#define sleepq_signal(wchan, flags, pri) sleepq_signal_queue((wchan), (flags), (pri), 0)
