#pragma once
// Association lists: a child object's events, each with a hash table of
// the parents to tell (and their callbacks) when the event's value changes.
// A preparation pass allocates every record a walk will need, so the real
// pass cannot run out of memory half-way.

#include "sys/types.h"
#include "sys/malloc.h"

#define ASSOC_EVENT_DERIVED_NHS 1
#define ASSOC_EVENT_MEMBER_CHANGE 2
#define ASSOC_EVENT_TOKEN_LIST 3
#define ASSOC_HASH_DEFAULT 4
#define ASSOC_ARG_PREP 0x1    // preparation pass in progress

typedef int (*assoc_callback_t)(void *parent, void *child_data, uint32_t type,
				uint32_t value);

struct assoc_parent_t;

struct assoc_event_t {
	struct assoc_event_t *next;
	void *data;                       // the child
	uint32_t value;
	uint32_t type;
	uint32_t hash_size;               // a power of two
	struct assoc_parent_t **hash;
};

struct assoc_parent_t {
	struct assoc_parent_t *next;
	void *parent;
	assoc_callback_t callback;
	struct assoc_event_t *event;
};

struct assoc_arg {
	uint32_t flags;
	struct assoc_event_t *ev_head, *ev_tail;
	struct assoc_parent_t *par_head, *par_tail;
};

MALLOC_DECLARE(M_ASSOC);

__BEGIN_DECLS
struct assoc_event_t *assoc_lookup_event(struct assoc_event_t *head, uint32_t type);
struct assoc_event_t *assoc_lookup_event_all(struct assoc_event_t *head, uint32_t type,
					     void *data, struct assoc_arg *arg, int in_prep);
int assoc_event_empty(struct assoc_event_t *ev);
uint32_t assoc_parent_hash(void *parent, uint32_t size);
struct assoc_parent_t *assoc_lookup_parent(struct assoc_event_t *ev, void *parent);
int assoc_add_event(struct assoc_event_t **head, void *data, uint32_t type,
		    struct assoc_event_t **out, uint32_t hash_size, struct assoc_arg *arg);
int assoc_add_parent(struct assoc_event_t *ev, void *parent, assoc_callback_t cb,
		     struct assoc_arg *arg);
int assoc_delete_parent(struct assoc_event_t *ev, void *parent);
int assoc_delete_event(struct assoc_event_t **head, uint32_t type);
int assoc_delete_event_all(struct assoc_event_t **head, int log, int level);
int assoc_callback(struct assoc_event_t *head, uint32_t type);
int assoc_attach(struct assoc_event_t **head, void *data, uint32_t type, void *newp,
		 void *oldp, assoc_callback_t cb, int call_new, int call_old,
		 struct assoc_event_t **out, struct assoc_arg *arg, uint32_t hash_size);
void assoc_arg_free(struct assoc_arg *arg);
__END_DECLS
