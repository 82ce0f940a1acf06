#pragma once
// Callouts: one-shot timers on the timing wheel, due at a tick.

#include "sys/types.h"
#include "sys/queue.h"

struct mtx;

struct callout {
	union {
		SLIST_ENTRY(callout) sle; // free list of legacy records
		TAILQ_ENTRY(callout) tqe; // wheel bucket
	} c_links;
	int c_time;                // the tick at which it is due
	void *c_arg;               // handler argument
	void (*c_func)(void *);    // handler
	struct mtx *c_mtx;         // held around the handler; null if MP-safe
	int c_flags;               // CALLOUT_* below
};
static_assert(sizeof(void *) != 4 || sizeof(struct callout) == 28);

#define CALLOUT_LOCAL_ALLOC 0x0001  // from the legacy timeout table
#define CALLOUT_ACTIVE 0x0002       // set by reset, cleared by a stop
#define CALLOUT_PENDING 0x0004      // on the wheel
#define CALLOUT_MPSAFE 0x0008
#define CALLOUT_RETURNUNLOCKED 0x0010 // handler releases its mutex itself

struct callout_handle {
	struct callout *callout;
};

TAILQ_HEAD(callout_tailq, callout);
SLIST_HEAD(callout_list, callout);

#define callout_active(c) ((c)->c_flags & CALLOUT_ACTIVE)
#define callout_deactivate(c) ((c)->c_flags &= ~CALLOUT_ACTIVE)
#define callout_pending(c) ((c)->c_flags & CALLOUT_PENDING)
#define callout_stop(c) _callout_stop_safe((c), 0)
#define callout_drain(c) _callout_stop_safe((c), 1)

typedef void timeout_t(void *);

__BEGIN_DECLS
extern int ncallout;
extern struct callout *callout;
extern struct callout_list callfree;
extern struct callout_tailq *callwheel;
extern int callwheelsize, callwheelbits, callwheelmask, softticks;
extern struct mtx callout_lock;

void callout_init(struct callout *c, int mpsafe);
void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags);
int callout_reset(struct callout *c, int ticks, void (*func)(void *), void *arg);
int _callout_stop_safe(struct callout *c, int safe);
struct callout_handle timeout(timeout_t *func, void *arg, int ticks);
void untimeout(timeout_t *func, void *arg, struct callout_handle handle);
void callout_handle_init(struct callout_handle *handle);
void softclock(void *dummy);
caddr_t kern_timeout_callwheel_alloc(caddr_t v);
void kern_timeout_callwheel_init(void);
void (*tarno_register_postto_fn(void (*fn)(void)))(void);
__END_DECLS
