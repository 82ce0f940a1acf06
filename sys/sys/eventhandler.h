#pragma once
// Event handlers: named lists of callbacks, called in priority order
// (lower numbers first) when the event they are named after happens.
// Lists are made on first registration; an event nobody registered for
// is not announced. Handlers may come and go while the list is walked.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct eventhandler_entry {
	TAILQ_ENTRY(eventhandler_entry) ee_link;
	int ee_priority;  // EHE_DEAD_PRIORITY once removed during a walk
	void *ee_arg;
};
static_assert(sizeof(void *) != 4 || sizeof(struct eventhandler_entry) == 16);

// Every event's entry is this, with the function typed for the event.
struct eventhandler_entry_generic {
	struct eventhandler_entry ee;
	void (*func)(void);
};
static_assert(sizeof(void *) != 4 ||
	      sizeof(struct eventhandler_entry_generic) == 20);

#define EHE_DEAD_PRIORITY (-1)

struct eventhandler_list {
	char *el_name;      // the copy of the name stored after the record
	int el_flags;       // EHL_INITTED
	int el_runcount;    // walks in progress
	struct mtx el_lock;
	TAILQ_ENTRY(eventhandler_list) el_link;
	TAILQ_HEAD(, eventhandler_entry) el_entries;
};
static_assert(sizeof(void *) != 4 || sizeof(struct eventhandler_list) == 60);

#define EHL_INITTED 0x1

typedef struct eventhandler_entry *eventhandler_tag;

#define EHL_LOCK(p) mtx_lock(&(p)->el_lock)
#define EHL_UNLOCK(p) mtx_unlock(&(p)->el_lock)

#define EVENTHANDLER_PRI_FIRST 0
#define EVENTHANDLER_PRI_ANY 10000
#define EVENTHANDLER_PRI_LAST 20000

MALLOC_DECLARE(M_EVENTHANDLER);

__BEGIN_DECLS
extern int eventhandler_lists_initted;

void eventhandler_init(void *dummy);
eventhandler_tag eventhandler_register(struct eventhandler_list *list,
				       const char *name, void *func, void *arg,
				       int priority);
void eventhandler_deregister(struct eventhandler_list *list,
			     eventhandler_tag tag);
struct eventhandler_list *eventhandler_find_list(const char *name);
void eventhandler_prune_list(struct eventhandler_list *list);
int resource_request(int request);
__END_DECLS

// Declares the handler type of an event: EVENTHANDLER_DECLARE(name, fn_t).
#define EVENTHANDLER_DECLARE(name, type)                                       \
	struct eventhandler_entry_##name {                                     \
		struct eventhandler_entry ee;                                  \
		type eh_func;                                                  \
	};                                                                     \
	struct __hack

// Walks a list found and locked by eventhandler_find_list; the lock is
// dropped around each call and released at the end. Entries are only
// marked dead while a walk runs, so the walk never steps onto freed memory.
#define _EVENTHANDLER_INVOKE(name, list, ...)                                  \
	do {                                                                   \
		struct eventhandler_entry *_ep;                                \
		struct eventhandler_entry_##name *_t;                          \
		KASSERT((list)->el_flags & EHL_INITTED,                        \
			("eventhandler_invoke: running non-inited list"));     \
		(list)->el_runcount++;                                         \
		TAILQ_FOREACH(_ep, &((list)->el_entries), ee_link) {           \
			if (_ep->ee_priority != EHE_DEAD_PRIORITY) {           \
				EHL_UNLOCK((list));                            \
				_t = (struct eventhandler_entry_##name *)_ep;  \
				_t->eh_func(_ep->ee_arg, ##__VA_ARGS__);       \
				EHL_LOCK((list));                              \
			}                                                      \
		}                                                              \
		KASSERT((list)->el_runcount > 0,                               \
			("eventhandler_invoke: runaway runcount"));            \
		if (--(list)->el_runcount == 0)                                \
			eventhandler_prune_list(list);                         \
		EHL_UNLOCK((list));                                            \
	} while (0)

#define EVENTHANDLER_INVOKE(name, ...)                                         \
	do {                                                                   \
		struct eventhandler_list *_el;                                 \
		if ((_el = eventhandler_find_list(#name)) != nullptr)          \
			_EVENTHANDLER_INVOKE(name, _el, ##__VA_ARGS__);        \
	} while (0)

#define EVENTHANDLER_REGISTER(name, func, arg, priority)                       \
	eventhandler_register(nullptr, #name, (void *)(func), (arg), (priority))

#define EVENTHANDLER_DEREGISTER(name, tag)                                     \
	do {                                                                   \
		struct eventhandler_list *_el;                                 \
		if ((_el = eventhandler_find_list(#name)) != nullptr)          \
			eventhandler_deregister(_el, (tag));                   \
	} while (0)

// A request for a resource some subsystem may grant: the handlers leave
// their answer in *error.
typedef void (*resource_request_fn)(void *arg, int request, int *error);
EVENTHANDLER_DECLARE(resource_request, resource_request_fn);
