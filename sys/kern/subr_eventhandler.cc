// Event-handler lists: created on first registration, never freed.
// Entries are kept in priority order; removal during a walk only marks an
// entry dead, and the last walk to finish frees the dead ones.

#include "sys/eventhandler.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_EVENTHANDLER, "eventhandler", "Event handler records");

extern "C" {
int eventhandler_lists_initted;
}

static TAILQ_HEAD(, eventhandler_list) eventhandler_lists;
static struct mtx eventhandler_mutex;

extern "C" void eventhandler_init(void *dummy __unused)
{
	TAILQ_INIT(&eventhandler_lists);
	mtx_init(&eventhandler_mutex, "eventhandler", nullptr, MTX_DEF);
	eventhandler_lists_initted = 1;
}
SYSINIT(eventhandlers, SI_SUB_EVENTHANDLER, SI_ORDER_FIRST, eventhandler_init,
	nullptr);

// Under eventhandler_mutex.
static struct eventhandler_list *find_list_locked(const char *name)
{
	struct eventhandler_list *list;
	TAILQ_FOREACH(list, &eventhandler_lists, el_link) {
		if (strcmp(name, list->el_name) == 0)
			return list;
	}
	return nullptr;
}

extern "C" eventhandler_tag eventhandler_register(struct eventhandler_list *list,
						  const char *name, void *func,
						  void *arg, int priority)
{
	if (!eventhandler_lists_initted)
		panic("%s: \"%s\" registered before SI_SUB_EVENTHANDLER",
		      __func__, name);

	mtx_lock(&eventhandler_mutex);
	if (list == nullptr)
		list = find_list_locked(name);
	if (list == nullptr) {
		// The allocation may sleep; someone else may make the list
		// meanwhile.
		mtx_unlock(&eventhandler_mutex);
		size_t namelen = strlen(name) + 1;
		struct eventhandler_list *new_list;
		new_list = (struct eventhandler_list *)malloc(
		    sizeof(*new_list) + namelen, M_EVENTHANDLER, M_WAITOK);
		mtx_lock(&eventhandler_mutex);
		list = find_list_locked(name);
		if (list != nullptr) {
			free(new_list, M_EVENTHANDLER);
		} else {
			list = new_list;
			bzero(list, sizeof(*list));
			list->el_name = (char *)(list + 1);
			memcpy(list->el_name, name, namelen);
			TAILQ_INSERT_HEAD(&eventhandler_lists, list, el_link);
		}
	}
	if (!(list->el_flags & EHL_INITTED)) {
		TAILQ_INIT(&list->el_entries);
		mtx_init(&list->el_lock, list->el_name, "eventhandler list",
			 MTX_DEF);
		list->el_flags |= EHL_INITTED;
	}
	mtx_unlock(&eventhandler_mutex);

	struct eventhandler_entry_generic *eg;
	eg = (struct eventhandler_entry_generic *)malloc(
	    sizeof(*eg), M_EVENTHANDLER, M_WAITOK | M_ZERO);
	eg->func = (void (*)(void))func;
	eg->ee.ee_arg = arg;
	eg->ee.ee_priority = priority;

	// Before the first live entry with a greater number: equal
	// priorities run in the order they were registered.
	struct eventhandler_entry *ep;
	EHL_LOCK(list);
	TAILQ_FOREACH(ep, &list->el_entries, ee_link) {
		if (ep->ee_priority != EHE_DEAD_PRIORITY &&
		    eg->ee.ee_priority < ep->ee_priority) {
			TAILQ_INSERT_BEFORE(ep, &eg->ee, ee_link);
			break;
		}
	}
	if (ep == nullptr)
		TAILQ_INSERT_TAIL(&list->el_entries, &eg->ee, ee_link);
	EHL_UNLOCK(list);
	return &eg->ee;
}

// Called with the list locked (from eventhandler_find_list); unlocks it.
extern "C" void eventhandler_deregister(struct eventhandler_list *list,
					eventhandler_tag tag)
{
	struct eventhandler_entry *ep = tag;

	if (ep != nullptr) {
		if (list->el_runcount == 0) {
			TAILQ_REMOVE(&list->el_entries, ep, ee_link);
			free(ep, M_EVENTHANDLER);
		} else {
			ep->ee_priority = EHE_DEAD_PRIORITY;
		}
	} else if (list->el_runcount == 0) {
		while ((ep = TAILQ_FIRST(&list->el_entries)) != nullptr) {
			TAILQ_REMOVE(&list->el_entries, ep, ee_link);
			free(ep, M_EVENTHANDLER);
		}
	} else {
		TAILQ_FOREACH(ep, &list->el_entries, ee_link)
			ep->ee_priority = EHE_DEAD_PRIORITY;
	}
	EHL_UNLOCK(list);
}

// The list comes back locked.
extern "C" struct eventhandler_list *eventhandler_find_list(const char *name)
{
	if (!eventhandler_lists_initted)
		return nullptr;
	mtx_lock(&eventhandler_mutex);
	struct eventhandler_list *list = find_list_locked(name);
	if (list != nullptr)
		EHL_LOCK(list);
	mtx_unlock(&eventhandler_mutex);
	return list;
}

// With the list locked and no walk running.
extern "C" void eventhandler_prune_list(struct eventhandler_list *list)
{
	struct eventhandler_entry *ep, *next;
	TAILQ_FOREACH_SAFE(ep, &list->el_entries, ee_link, next) {
		if (ep->ee_priority == EHE_DEAD_PRIORITY) {
			TAILQ_REMOVE(&list->el_entries, ep, ee_link);
			free(ep, M_EVENTHANDLER);
		}
	}
}

extern "C" int resource_request(int request)
{
	int error = EOPNOTSUPP;
	EVENTHANDLER_INVOKE(resource_request, request, &error);
	return error;
}
