#pragma once
// Turnstiles: the queues on which threads block for a sleep
// mutex or an rwlock, lending their priority to the lock's owner.

#include "sys/types.h"
#include "sys/queue.h"

struct lock_object;
struct thread;

#define TS_EXCLUSIVE_QUEUE 0 // mutex waiters, rwlock writers
#define TS_SHARED_QUEUE 1    // rwlock readers
#define TS_NQUEUES 2

TAILQ_HEAD(threadqueue, thread);

struct turnstile {
	struct threadqueue ts_blocked[TS_NQUEUES]; // sorted by priority
	struct threadqueue ts_pending;             // woken, not yet runnable
	LIST_ENTRY(turnstile) ts_hash;             // chain list or free list
	LIST_ENTRY(turnstile) ts_link;             // owner's contested list
	LIST_HEAD(, turnstile) ts_free;            // spares donated by waiters
	struct lock_object *ts_lockobj;            // the lock stood for
	struct thread *ts_owner;                   // owner, or null
};

#define TC_TABLESIZE 128
#define TC_SHIFT 8
#define TC_HASH(lock) (((uintptr_t)(lock) >> TC_SHIFT) & (TC_TABLESIZE - 1))

__BEGIN_DECLS
extern u_int turnstile_nullowners; // debug.turnstile_nullowners

void init_turnstiles(void);
void init_turnstile0(void *dummy);
struct turnstile *turnstile_alloc(void);
void turnstile_free(struct turnstile *ts);
void turnstile_lock(struct lock_object *lock);
void turnstile_release(struct lock_object *lock);
struct turnstile *turnstile_lookup(struct lock_object *lock);
void turnstile_wait_queue(struct lock_object *lock, struct thread *owner,
			  int queue);
int turnstile_signal_queue(struct turnstile *ts, int queue);
void turnstile_broadcast_queue(struct turnstile *ts, int queue);
void turnstile_unpend_queue(struct turnstile *ts, int queue);
void turnstile_claim(struct lock_object *lock);
void turnstile_disown(struct turnstile *ts);
struct thread *turnstile_head_queue(struct turnstile *ts, int queue);
int turnstile_empty_queue(struct turnstile *ts, int queue);
void turnstile_adjust(struct thread *td, u_char oldpri);
__END_DECLS

// The forms without a queue argument name the exclusive queue.
#define turnstile_wait(lock, owner) turnstile_wait_queue((lock), (owner), TS_EXCLUSIVE_QUEUE)
#define turnstile_signal(ts) turnstile_signal_queue((ts), TS_EXCLUSIVE_QUEUE)
#define turnstile_broadcast(ts) turnstile_broadcast_queue((ts), TS_EXCLUSIVE_QUEUE)
#define turnstile_unpend(ts) turnstile_unpend_queue((ts), TS_EXCLUSIVE_QUEUE)
#define turnstile_head(ts) turnstile_head_queue((ts), TS_EXCLUSIVE_QUEUE)
#define turnstile_empty(ts) turnstile_empty_queue((ts), TS_EXCLUSIVE_QUEUE)
