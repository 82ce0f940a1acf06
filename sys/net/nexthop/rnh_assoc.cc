// Association lists.

#include "net/nexthop/assoc.h"

#include "sys/errno.h"
#include "sys/systm.h"

// Lets objects subscribe to typed events of another object: each event on a list owns a hash table
// of parent records, and assoc_callback runs the callbacks in it. Attaching can take two passes
// with one assoc_arg. With ASSOC_ARG_PREP set, assoc_attach only allocates and queues blank events
// and parents; without it, the same calls take those blanks from the queue heads and link them in.
// Memory shortage thus mostly shows up before any list has changed. assoc_arg_free releases what
// the second pass did not use.
MALLOC_DEFINE(M_ASSOC, "assoc", "association lists");

namespace {

// A null arg counts as the real pass, which then has no blanks and allocates as it goes.
bool in_prep(const struct assoc_arg *arg)
{
	return arg != nullptr && (arg->flags & ASSOC_ARG_PREP) != 0;
}

struct assoc_parent_t **new_table(uint32_t n)
{
	return (struct assoc_parent_t **)malloc(n * sizeof(struct assoc_parent_t *), M_ASSOC,
						M_NOWAIT | M_ZERO);
}

// Empties the buckets but keeps the table and the event; free_event releases those two, so it has
// to come second or the records would be lost.
void free_records(struct assoc_event_t *ev, bool warn)
{
	if (ev->hash == nullptr)
		return;
	for (uint32_t b = 0; b < ev->hash_size; b++) {
		if (ev->hash[b] != nullptr && warn)
			kern_log(LOG_WARNING, "%s: parent list is not empty: %d.\n",
				 "assoc_delete_event", (int)b);
		while (struct assoc_parent_t *p = ev->hash[b]) {
			ev->hash[b] = p->next;
			free(p, M_ASSOC);
		}
	}
}

void free_event(struct assoc_event_t *ev)
{
	free(ev->hash, M_ASSOC);
	free(ev, M_ASSOC);
}

} // namespace

extern "C" {

struct assoc_event_t *assoc_lookup_event(struct assoc_event_t *head, uint32_t type)
{
	for (; head != nullptr; head = head->next)
		if (head->type == type)
			return head;
	return nullptr;
}

// During preparation an event may exist only as a queued blank, so the queue is searched too. The
// data must match there as well, since one arg can collect events for several objects, while a
// list head belongs to one.
struct assoc_event_t *assoc_lookup_event_all(struct assoc_event_t *head, uint32_t type,
					     void *data, struct assoc_arg *arg, int prep)
{
	struct assoc_event_t *ev = assoc_lookup_event(head, type);
	if (ev != nullptr || !prep || arg == nullptr)
		return ev;
	for (ev = arg->ev_head; ev != nullptr; ev = ev->next)
		if (ev->type == type && ev->data == data)
			return ev;
	return nullptr;
}

int assoc_event_empty(struct assoc_event_t *ev)
{
	if (ev->hash == nullptr)
		return 1;
	for (uint32_t b = 0; b < ev->hash_size; b++)
		if (ev->hash[b] != nullptr)
			return 0;
	return 1;
}

// Folds the low 32 bits of the pointer into a bucket number. The mask works only if size is a
// power of two. For 0x12340 and size 16 the sum is 0x12340 + 0x123 + 0x1 = 0x12464, which gives
// bucket 4.
uint32_t assoc_parent_hash(void *parent, uint32_t size)
{
	uint32_t p = (uint32_t)(uintptr_t)parent;
	return (p + (p >> 8) + (p >> 16)) & (size - 1);
}

struct assoc_parent_t *assoc_lookup_parent(struct assoc_event_t *ev, void *parent)
{
	if (ev == nullptr || ev->hash == nullptr)
		return nullptr;
	struct assoc_parent_t *p = ev->hash[assoc_parent_hash(parent, ev->hash_size)];
	for (; p != nullptr; p = p->next)
		if (p->parent == parent)
			return p;
	return nullptr;
}

// A type may occur once in a list. In preparation the event goes to the end of the arg's queue and
// *out is left unset; in the real pass it goes to the front of the list and is returned through
// *out.
int assoc_add_event(struct assoc_event_t **head, void *data, uint32_t type,
		    struct assoc_event_t **out, uint32_t hash_size, struct assoc_arg *arg)
{
	static const char fn[] = "assoc_add_event";
	if (hash_size == 0)
		hash_size = ASSOC_HASH_DEFAULT;
	if (assoc_lookup_event(*head, type) != nullptr) {
		kern_log(LOG_ERR, "%s: event %d already exists.\n", fn, (int)type);
		return EEXIST;
	}
	struct assoc_event_t *ev;
	if (in_prep(arg)) {
		ev = (struct assoc_event_t *)malloc(sizeof(*ev), M_ASSOC, M_NOWAIT | M_ZERO);
		if (ev == nullptr) {
			kern_log(LOG_ERR, "%s: malloc for assoc_event_t failed in prep.\n", fn);
			return ENOMEM;
		}
		ev->hash = new_table(hash_size);
		if (ev->hash == nullptr) {
			kern_log(LOG_ERR, "%s: malloc for parent hash table failed in prep.\n", fn);
			free(ev, M_ASSOC);
			return ENOMEM;
		}
		ev->hash_size = hash_size;
		ev->data = data;
		ev->type = type;
		if (arg->ev_tail != nullptr)
			arg->ev_tail->next = ev;
		else
			arg->ev_head = ev;
		arg->ev_tail = ev;
		return 0;
	}
	// Blanks are taken in queue order without looking at what they were prepared for, as data and
	// type are written again below.
	ev = arg != nullptr ? arg->ev_head : nullptr;
	if (ev != nullptr) {
		arg->ev_head = ev->next;
		if (arg->ev_head == nullptr)
			arg->ev_tail = nullptr;
	} else {
		kern_log(LOG_WARNING, "%s: no pre-allocated event buffer.\n", fn);
		ev = (struct assoc_event_t *)malloc(sizeof(*ev), M_ASSOC, M_NOWAIT | M_ZERO);
		if (ev == nullptr) {
			kern_log(LOG_ERR, "%s: malloc for assoc_event_t failed.\n", fn);
			return ENOMEM;
		}
	}
	// A blank prepared with another size swaps its table here. An event allocated just above has
	// size 0 and no table, so it gets its first one by the same path.
	if (ev->hash_size != hash_size) {
		if (ev->hash != nullptr) {
			kern_log(LOG_DEBUG, "%s: Wrong hash size: pre-allocated=%d, requested=%d\n",
				 fn, (int)ev->hash_size, (int)hash_size);
			free(ev->hash, M_ASSOC);
		}
		ev->hash = new_table(hash_size);
		if (ev->hash == nullptr) {
			kern_log(LOG_ERR, "%s: malloc for parent hash table failed.\n", fn);
			free(ev, M_ASSOC);
			return ENOMEM;
		}
		ev->hash_size = hash_size;
	}
	ev->data = data;
	ev->type = type;
	ev->value = 0;
	ev->next = *head;
	*head = ev;
	*out = ev;
	return 0;
}

int assoc_add_parent(struct assoc_event_t *ev, void *parent, assoc_callback_t cb,
		     struct assoc_arg *arg)
{
	static const char fn[] = "assoc_add_parent";
	bool prep = in_prep(arg);
	if (!prep && ev == nullptr) {
		kern_log(LOG_ERR, "%s: event is null.\n", fn);
		return EINVAL;
	}
	if (ev != nullptr) {
		struct assoc_parent_t *p = assoc_lookup_parent(ev, parent);
		if (p != nullptr) {
			// Adding the same parent with the same callback again succeeds and changes nothing. A
			// different callback is refused, in preparation too if the event is already on the
			// list.
			if (p->callback == cb)
				return 0;
			kern_log(LOG_ERR, "%s: parent with different callback exists.\n", fn);
			return EEXIST;
		}
	}
	struct assoc_parent_t *p;
	if (prep) {
		// With no event passed in, the owner is the one assoc_add_event has just put at the end of
		// the queue. The owner serves only to spot a repeated request, so that one parent gets one
		// blank for each event.
		struct assoc_event_t *owner = ev != nullptr ? ev : arg->ev_tail;
		for (p = arg->par_head; p != nullptr; p = p->next)
			if (p->parent == parent && p->event == owner)
				return 0;
		p = (struct assoc_parent_t *)malloc(sizeof(*p), M_ASSOC, M_NOWAIT | M_ZERO);
		if (p == nullptr) {
			kern_log(LOG_ERR, "%s: malloc of assoc_parent_t failed in prep.\n", fn);
			return ENOMEM;
		}
		p->parent = parent;
		p->event = owner;
		if (arg->par_tail != nullptr)
			arg->par_tail->next = p;
		else
			arg->par_head = p;
		arg->par_tail = p;
		return 0;
	}
	// As with events, any blank will do; parent, callback, event and link are all overwritten.
	// Only this pass stores the callback.
	p = arg != nullptr ? arg->par_head : nullptr;
	if (p != nullptr) {
		arg->par_head = p->next;
		if (arg->par_head == nullptr)
			arg->par_tail = nullptr;
	} else {
		kern_log(LOG_WARNING, "%s: no pre-allocated parent buffer.\n", fn);
		p = (struct assoc_parent_t *)malloc(sizeof(*p), M_ASSOC, M_NOWAIT | M_ZERO);
		if (p == nullptr) {
			kern_log(LOG_ERR, "%s: malloc of assoc_parent_t failed.\n", fn);
			return ENOMEM;
		}
	}
	p->parent = parent;
	p->callback = cb;
	p->event = ev;
	uint32_t b = assoc_parent_hash(parent, ev->hash_size);
	p->next = ev->hash[b];
	ev->hash[b] = p;
	return 0;
}

// Removes the record only. The event stays even when this was its last parent, and assoc_attach
// decides whether it goes.
int assoc_delete_parent(struct assoc_event_t *ev, void *parent)
{
	static const char fn[] = "assoc_delete_parent";
	uint32_t b = assoc_parent_hash(parent, ev->hash_size);
	if (ev->hash == nullptr || ev->hash[b] == nullptr) {
		kern_log(LOG_WARNING, "%s: empty parent list: %d.\n", fn, (int)b);
		return ENOENT;
	}
	// Walking by the address of each link lets the first record of a bucket be unlinked like any
	// other.
	for (struct assoc_parent_t **pp = &ev->hash[b]; *pp != nullptr; pp = &(*pp)->next) {
		if ((*pp)->parent == parent) {
			struct assoc_parent_t *p = *pp;
			*pp = p->next;
			free(p, M_ASSOC);
			return 0;
		}
	}
	kern_log(LOG_WARNING, "%s: parent not found: %d.\n", fn, (int)b);
	return ENOENT;
}

int assoc_delete_event(struct assoc_event_t **head, uint32_t type)
{
	static const char fn[] = "assoc_delete_event";
	if (*head == nullptr) {
		kern_log(LOG_WARNING, "%s: no event associated.\n", fn);
		return ENOENT;
	}
	for (struct assoc_event_t **pe = head; *pe != nullptr; pe = &(*pe)->next) {
		struct assoc_event_t *ev = *pe;
		if (ev->type != type)
			continue;
		*pe = ev->next;
		if (ev->hash == nullptr)
			kern_log(LOG_WARNING, "%s: no event parent hash table: %d.\n", fn,
				 (int)type);
		// Parents still recorded are dropped with a warning for each bucket in use, and their
		// callbacks are not run.
		free_records(ev, true);
		free_event(ev);
		return 0;
	}
	kern_log(LOG_WARNING, "%s: event not found: %d.\n", fn, (int)type);
	return ENOENT;
}

int assoc_delete_event_all(struct assoc_event_t **head, int log, int level)
{
	while (struct assoc_event_t *ev = *head) {
		if (log)
			kern_log(level, "%s: %d\n", "assoc_delete_event_all", (int)ev->type);
		*head = ev->next;
		free_records(ev, false);
		free_event(ev);
	}
	return 0;
}

int assoc_callback(struct assoc_event_t *head, uint32_t type)
{
	struct assoc_event_t *ev = assoc_lookup_event(head, type);
	if (ev == nullptr || ev->hash == nullptr)
		return 0;
	for (uint32_t b = 0; b < ev->hash_size; b++) {
		// The link is read after the callback returns, so a callback must not remove its own
		// parent record.
		for (struct assoc_parent_t *p = ev->hash[b]; p != nullptr; p = p->next) {
			if (p->callback == nullptr)
				kern_log(LOG_WARNING, "%s: null callback: event_typ=%d\n",
					 "assoc_callback", (int)type);
			else
				p->callback(p->parent, ev->data, type, ev->value);
		}
	}
	return 0;
}

// Moves an object's event from oldp to newp; either may be null, for a plain attach or a plain
// detach. The old parent leaves first, and its callback runs while its record still exists.
// Preparation deals only with newp, since a detach needs no memory.
int assoc_attach(struct assoc_event_t **head, void *data, uint32_t type, void *newp,
		 void *oldp, assoc_callback_t cb, int call_new, int call_old,
		 struct assoc_event_t **out, struct assoc_arg *arg, uint32_t hash_size)
{
	static const char fn[] = "assoc_attach";
	if (head == nullptr) {
		kern_log(LOG_ERR, "%s: head of associations is null.\n", fn);
		return EINVAL;
	}
	bool prep = in_prep(arg);
	if (prep && newp == nullptr)
		return 0;
	struct assoc_event_t *ev = nullptr;
	if (!prep && oldp != nullptr) {
		ev = assoc_lookup_event(*head, type);
		if (ev == nullptr) {
			kern_log(LOG_WARNING, "%s: event %d is not associated.\n", fn, (int)type);
			if (newp == nullptr)
				return 0;
		} else if (struct assoc_parent_t *rec = assoc_lookup_parent(ev, oldp)) {
			if (call_old) {
				if (rec->callback != nullptr)
					rec->callback(oldp, ev->data, type, ev->value);
				else
					kern_log(LOG_WARNING,
						 "%s: callback is not registered for old parent.\n", fn);
			}
			int e = assoc_delete_parent(ev, oldp);
			if (e != 0)
				kern_log(LOG_WARNING, "%s: assoc_delete_parent failed: %d\n", fn, e);
		}
	}
	// The event is deleted only when no new parent follows. Otherwise it is kept, even if empty
	// for the moment, and the new parent goes into the same table.
	if (!prep && newp == nullptr) {
		if (ev != nullptr && assoc_event_empty(ev)) {
			int e = assoc_delete_event(head, type);
			if (e != 0)
				kern_log(LOG_ERR, "%s: old parent assoc_delete_event failed: %d\n", fn,
					 e);
		}
		return 0;
	}
	// In preparation ev can still be null after a successful assoc_add_event, and assoc_add_parent
	// then takes the end of the queue as the owner.
	ev = assoc_lookup_event_all(*head, type, data, arg, prep);
	if (ev == nullptr) {
		int e = assoc_add_event(head, data, type, &ev, hash_size, arg);
		if (e != 0) {
			kern_log(LOG_ERR, "%s: assoc_add_event (prep=%d) failed: %d\n", fn, (int)prep,
				 e);
			return e;
		}
	}
	int e = assoc_add_parent(ev, newp, cb, arg);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: assoc_add_parent (prep=%d) failed: %d\n", fn, (int)prep, e);
		// The order of this test matters: ev may be null in preparation. Blanks already queued
		// stay with arg for assoc_arg_free, and an event that has other parents must survive this
		// failure.
		if (prep || !assoc_event_empty(ev))
			return e;
		// The event made for this parent goes again; the attach still
		// failed, and says so.
		int de = assoc_delete_event(head, type);
		if (de != 0)
			kern_log(LOG_ERR, "%s: new parent assoc_delete_event failed: %d\n", fn, de);
		return de != 0 ? de : e;
	}
	if (prep)
		return 0;
	if (out != nullptr)
		*out = ev;
	if (call_new) {
		if (cb != nullptr)
			cb(newp, data, type, ev->value);
		else
			kern_log(LOG_WARNING, "%s: callback is not specifed for new parent.\n", fn);
	}
	return 0;
}

void assoc_arg_free(struct assoc_arg *arg)
{
	int ne = 0, np = 0;
	while (struct assoc_event_t *ev = arg->ev_head) {
		arg->ev_head = ev->next;
		// Queued events have empty tables, as prepared parents wait in a list of their own, so
		// there are no records to release first.
		free_event(ev);
		ne++;
	}
	while (struct assoc_parent_t *p = arg->par_head) {
		arg->par_head = p->next;
		free(p, M_ASSOC);
		np++;
	}
	// Both tails pointed into the freed queues; cleared, they let the arg collect blanks again.
	arg->ev_tail = nullptr;
	arg->par_tail = nullptr;
	if (ne != 0 || np != 0)
		kern_log(LOG_DEBUG, "%s: debug-info freed %d events, %d parents\n",
			 "assoc_arg_free", ne, np);
}

} // extern "C"
