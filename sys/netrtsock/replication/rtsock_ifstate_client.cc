// Replication clients: opening and closing, the cursor and its nudges,
// admission (scope, listener kind and object filters), the dependency
// check that delivers parents first, resync walks, interests and walks.

#include "netrtsock/replication/rtsock_ifstate.h"

#include "dev/qvthost/qvthost.h"
#include "netrtsock/core/rtsock.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Panics with the text of the condition. The do-while wrapper makes the macro one statement, so it
// can stand in an unbraced if.
#define IFS_ASSERT(cond)                                                       \
	do {                                                                   \
		if (!(cond))                                                   \
			panic("Assertion %s (file %s, line %d) failed!", #cond, \
			      __FILE__, __LINE__);                             \
	} while (0)

extern "C" {

struct ifstate_client *rts_ifs_client_head;
ifs_client_map rts_clients_reserved;
uint32_t ifstate_clients_count;
const struct ifstate_client_methods **client_methods;
int rts_ifs_client_ack_enabled;

// The next-hop kind of a next-hop record (its object, or the snapshot
// kept after the object went).
int rts_rnh_ifstate_kind(struct ifstate *ifs);

static uint32_t cap31(void)
{
	// Read afresh on each call. Without a capability table the value is zero, which switches the
	// vksid comparisons off.
	return qvt_cap_p != nullptr ? (uint32_t)qvt_cap_p[31] : 0;
}

static int interested(const struct ifstate_client *cl, int type)
{
	return type >= 0 && type < 64 && ((cl->rts_ifcl_interests >> type) & 1) != 0;
}

static int chassis_local_bit(const struct ifstate *ifs)
{
	// Yields 0 or 1, not the raw flag value 0x0200, because the result is compared directly with a
	// vksid.
	return (ifs->rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0;
}

static routecb_t *owner_rtcb(const struct ifstate_client *cl)
{
	// The subtraction below is valid only if the slot is the rtcb_ifs_client field of a routecb_t.
	// Callers have to check the client type first; for another owner the result would be a
	// meaningless address.
	if (cl->rts_ifcl_owner == nullptr)
		return nullptr;
	return (routecb_t *)((char *)cl->rts_ifcl_owner - offsetof(routecb_t, rtcb_ifs_client));
}

void rts_ifstate_client_type_register(int type, const struct ifstate_client_methods *m)
{
	// A null table means set-up has not created it yet. Registering a type twice panics too, so
	// the methods cannot change under clients that are already open.
	if (type < 0 || (uint32_t)type >= ifstate_max_client_types || client_methods == nullptr ||
	    client_methods[type] != nullptr)
		panic("%s : Invalid client type %d\n", "rts_ifstate_client_type_register", type);
	client_methods[type] = m;
}

void rts_ifstate_wake_client(struct ifstate_client *cl)
{
	if (rts_ifs_client_async_wakeup) {
		// A flag holds no count, so several requests made before it is handled merge into one
		// wakeup.
		cl->rts_ifcl_flags |= IFCL_FLAG_WAKEUP;
		return;
	}
	rts_ifstate_client_wakeup(cl);
}

void rts_ifstate_client_wakeup(struct ifstate_client *cl)
{
	const struct ifstate_client_methods *m = client_methods[cl->rts_ifcl_type];
	if (m != nullptr && m->wakeup != nullptr)
		m->wakeup(cl->rts_ifcl_owner);
}

// --- Admission ------------------------------------------------------------------------

int rts_rtcb_rtsock_msg_interesting(routecb_t *rtcb, struct ifstate *ifs)
{
	if (ifs->rts_ifs_type != 6)
		return 1;
	// Next-hop records are split over two listener bits: kind 24 needs bit 39, the rest need bit
	// 6. A socket with only bit 6 set has a kind 24 record refused here.
	int idx = rts_rnh_ifstate_kind(ifs) == 24 ? 39 : 6;
	return ((rtcb->rtcb_listen_flags >> idx) & 1) != 0;
}

int rts_ifs_filter(struct ifstate *ifs, routecb_t *rtcb, int op)
{
	// The result is three-way: positive admits, zero rejects, and a negative value tells
	// rts_ifstate_op_ok that the program is malformed.
	int kind = RTS_OBJ_NONE;
	const struct ifstate_methods *m =
	    ifs->rts_ifs_type < ifstate_num_types
		? rts_ifstate_registry[ifs->rts_ifs_type].ire_methods
		: nullptr;
	void *obj = m != nullptr && m->filter_object != nullptr ? m->filter_object(ifs, &kind)
								 : nullptr;
	auto *fs = (struct rts_filter_set *)rtcb->rtcb_obj_filters;
	// The kind comes from a callback, so its range is checked before it indexes fs_progs. With no
	// program for the kind there is nothing to test and the record is admitted.
	const struct rts_filter_entry *prog =
	    fs != nullptr && kind >= 0 && kind < RTS_NLISTENERS ? fs->fs_progs[kind] : nullptr;
	// No socket has a policy object here, so only the socket's filter runs.
	if (prog == nullptr)
		return 1;
	// A program is installed but there is nothing to run it on. A client that accepted the object
	// earlier does not get here through rts_ifstate_op_ok, which finds the filtered bit first.
	if (obj == nullptr || op == IFS_OP_DEL)
		return 0;
	int r = rts_filter(obj, prog, rtcb);
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	// Remember the acceptance, so that later operations on the same object pass without another
	// run of the filter.
	if (r > 0 && cl != nullptr)
		ifs_map_set(&ifs->rts_ifs_filtered, ifs->rts_ifs_type, cl->rts_ifcl_num);
	return r;
}

int rts_ifstate_op_ok(struct ifstate_client *cl, struct ifstate *ifs, int op)
{
	// With vksid 1 only chassis-local records pass, with 0 only the others. This test applies to
	// all client types, so it comes before the socket tests.
	if (cap31() != 0 && cl->rts_ifcl_vksid != 0xffff &&
	    cl->rts_ifcl_vksid != chassis_local_bit(ifs))
		return 0;
	// Other client types have no routing socket behind them, so nothing further can be tested.
	if (cl->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return 1;
	routecb_t *rtcb = owner_rtcb(cl);
	if (rtcb == nullptr)
		return 1;
	if (!rts_rtcb_op_ok(rtcb, (uint8_t)rts_ifstate_get_scope(ifs->rts_ifs_flags), 4))
		return 0;
	// An inline map has no usable bit past 62, so such a client cannot be marked for a type stored
	// that way.
	if (ifs_type_inline(ifs->rts_ifs_type) && cl->rts_ifcl_num > 62)
		return 0;
	if (!rts_rtcb_rtsock_msg_interesting(rtcb, ifs))
		return 0;
	// An earlier acceptance counts without consulting the current filter. This has to precede
	// rts_ifs_filter, which rejects a record whose object is gone.
	if (ifs_map_test(&ifs->rts_ifs_filtered, ifs->rts_ifs_type, cl->rts_ifcl_num))
		return 1;
	if (rtcb->rtcb_obj_filters == nullptr)
		return 1;
	int r = rts_ifs_filter(ifs, rtcb, op);
	if (r < 0) {
		// A program that cannot be evaluated lets the record through: the client gets too much and
		// the log says why, instead of changes going missing silently.
		kern_log(LOG_ERR, "%s Malformed filter. ifstate type %d. Client id %d\n",
			 "rts_ifstate_op_ok", ifs->rts_ifs_type, (int)cl->rts_ifcl_num);
		return 1;
	}
	return r != 0;
}

int rts_ifstate_vks_interesting(int chassis_local, struct ifstate_client *cl)
{
	// The same vksid rule as in rts_ifstate_op_ok, for a caller that holds only the chassis-local
	// value. Here 0xffff on either side matches.
	return cap31() == 0 || chassis_local == cl->rts_ifcl_vksid || chassis_local == 0xffff ||
	       cl->rts_ifcl_vksid == 0xffff;
}

// --- The cursor -----------------------------------------------------------------------

void rts_ifstate_cursor_nudge(struct ifstate_client *cl, int ack_check)
{
	for (;;) {
		// Each round leaves one record. The loop ends when the cursor rests on a record of an
		// interesting type that passes admission, or at the end of the queue.
		struct ifstate *old = cl->rts_ifcl_curr;
		if (old == nullptr)
			return;
		struct ifstate *next = old->rts_ifs_next;
		// Hold the next record before letting go of the old one. Dropping the old reference can
		// release records, and the cursor must not be left pointing at freed memory.
		if (next != nullptr)
			next->rts_ifs_refcnt++;
		cl->rts_ifcl_curr = next;
		// This cursor is the last client reference and nobody waits for an add or change, so the
		// record is consumed. Children do not count: 0x1001 masks to 1. The notice has to precede
		// the decrement below, which may free the record.
		if (ack_check && (old->rts_ifs_refcnt & IFS_CLIENT_REF_MASK) == 1 &&
		    !ifs_map_any(&old->rts_ifs_ops[IFS_OP_ADD], old->rts_ifs_type) &&
		    !ifs_map_any(&old->rts_ifs_ops[IFS_OP_CHG], old->rts_ifs_type))
			ifstate_ack_notify(old);
		rts_ifstate_decrement_client_refcount(old);
		cl->rts_ifcl_pos++;
		if (next == nullptr) {
			// Off the end, the queue length replaces the running count.
			cl->rts_ifcl_pos = rtsock_ifstates_count;
			return;
		}
		if (interested(cl, next->rts_ifs_type) && rts_ifstate_op_ok(cl, next, IFS_OP_ADD))
			return;
		// Clear the marks on a skipped record; otherwise it would stay pending for a reader that
		// has already moved past it.
		rts_ifstate_clear_ops(next, cl);
	}
}

void rts_ifstate_cursor_advance(struct ifstate_client *cl, int ack_check)
{
	if (cl->rts_ifcl_curr == nullptr)
		return;
	// The marks go first: the nudge looks at the add and change maps for its acknowledgement, and
	// this client's own bits would make the record look unconsumed.
	rts_ifstate_clear_ops(cl->rts_ifcl_curr, cl);
	rts_ifstate_cursor_nudge(cl, ack_check);
}

// --- Dependency check -----------------------------------------------------------------

struct ifstate *rts_ifstate_chk_if_interesting_int(struct ifstate_client *cl,
						   struct ifstate *ifs, int flags)
{
	// Flag 1 demands a pending add. Flag 2 gives up when this record has nothing for the client;
	// flag 4 does the same and also skips the parent lookup. With neither 2 nor 4, an idle record
	// can still yield its parent.
	if (ifs == nullptr)
		return nullptr;
	int t = ifs->rts_ifs_type;
	// The marker is set only around the get_parent call below, so meeting it here means the
	// parents lead back to this record. The panic stops an endless recursion. Bit 63 is free for
	// this because no client is given index 63.
	if (ifs_map_word0(&ifs->rts_ifs_ops[IFS_OP_ADD], t) & IFS_DEP_MARKER)
		panic("%s:ifstate=0x%p already in dependency chain!\n",
		      "rts_ifstate_chk_if_interesting_int", (void *)ifs);
	int pending = rts_ifstate_ops(ifs, cl);
	struct ifstate *cand = ifs;
	if (!interested(cl, t) || pending == 0 || ((flags & 1) && !(pending & 1))) {
		if (flags & 6)
			return nullptr;
		cand = nullptr;
	}
	const struct ifstate_methods *m =
	    (uint32_t)t < ifstate_num_types ? rts_ifstate_registry[t].ire_methods : nullptr;
	if (m == nullptr)
		return cand;
	// Parents go first for adds and changes, not for deletes. Say child C and its parent P both
	// have a pending add: the result is P, and once P has been disposed of, the same call yields
	// C.
	if (!(pending & 4)) {
		if (flags & 4)
			return cand;
		struct ifstate *res = cand;
		// The pointer is taken once and used to set and to clear the marker, so get_parent must
		// not free this record or replace its add map.
		uint64_t *w = ifs_type_inline(t) ? &ifs->rts_ifs_ops[IFS_OP_ADD].icm_bits
						 : ifs->rts_ifs_ops[IFS_OP_ADD].icm_words;
		*w |= IFS_DEP_MARKER;
		if (m->get_parent != nullptr)
			if (struct ifstate *p = m->get_parent(cl, ifs->rts_ifs_ptr))
				res = p;
		*w &= ~IFS_DEP_MARKER;
		return res;
	}
	// If the record named by get_suppress has its own delete pending for this client, that delete
	// covers this one. Returning null makes rts_ifstate_get_next step over it.
	if (cand != nullptr && cl->rts_ifcl_suppress_del && m->get_suppress != nullptr) {
		struct ifstate *p = m->get_suppress(IFS_INFO(ifs));
		if (p != nullptr && rts_ifstate_del_pending(p, cl))
			return nullptr;
	}
	return cand;
}

struct ifstate *rts_ifstate_chk_if_interesting(struct ifstate_client *cl, struct ifstate *ifs,
					       int adds_only)
{
	return rts_ifstate_chk_if_interesting_int(cl, ifs, 2 | (adds_only ? 1 : 0));
}

struct ifstate *rts_ifstate_chk_if_interesting_recurse(struct ifstate_client *cl,
						       struct ifstate *ifs, int adds_only)
{
	// Parents are consulted even if this record has nothing pending, so the result can be a parent
	// alone.
	return rts_ifstate_chk_if_interesting_int(cl, ifs, adds_only ? 1 : 0);
}

struct ifstate *rts_ifstate_chk_if_interesting_no_recurse(struct ifstate_client *cl,
							  struct ifstate *ifs, int adds_only)
{
	// Does not call get_parent, so the result is the record itself or null.
	return rts_ifstate_chk_if_interesting_int(cl, ifs, 4 | (adds_only ? 1 : 0));
}

// --- Delivery -------------------------------------------------------------------------

struct ifstate *rts_ifstate_get_next(struct ifstate_client *cl)
{
	if (cl == nullptr)
		return nullptr;
	if (rts_ifstate_dump_in_progress)
		rts_ifsds_stats.getnext++;
	// Returning a record does not move the cursor. When the result is a parent, the cursor still
	// rests on the child, and a call after the parent's disposal finds the child ready.
	while (cl->rts_ifcl_curr != nullptr) {
		struct ifstate *r = rts_ifstate_chk_if_interesting_int(cl, cl->rts_ifcl_curr, 2);
		if (r == nullptr) {
			rts_ifstate_cursor_advance(cl, 1);
			continue;
		}
		if (rts_ifstate_op_ok(cl, r, IFS_OP_ADD))
			return r;
		// A refused record must lose its marks, or the next round would return it again. If it is
		// a parent away from the cursor, the cursor stays put and the child is examined anew.
		rts_ifstate_dispose(r, cl);
	}
	return nullptr;
}

int rts_ifstate_asyncmsg(void *, struct ifstate *ifs, struct ifstate_client *cl)
{
	int t = ifs->rts_ifs_type;
	// The three maps are reduced to one operation code for this client. Zero means nothing is
	// pending, which counts as success.
	int op = rts_ifsops_to_op(ifs->rts_ifs_ops, cl, t);
	if (op == 0)
		return 0;
	const struct ifstate_methods *m =
	    (uint32_t)t < ifstate_num_types ? rts_ifstate_registry[t].ire_methods : nullptr;
	if (m == nullptr || m->asyncmsg == nullptr)
		return EINVAL;
	rts_ifstate_log_consumer((int)cl->rts_ifcl_num, IFS_INFO(ifs), "asyncmsg op %d", op);
	// Sending clears no marks here, so after an error the record is still pending; clearing is
	// left to rts_ifstate_dispose.
	return m->asyncmsg(op, IFS_INFO(ifs), cl->rts_ifcl_owner, ifs->rts_ifs_ptr);
}

void rts_ifstate_dispose(struct ifstate *ifs, struct ifstate_client *cl)
{
	// At the cursor, advancing clears the marks and drops the cursor's reference. A record
	// elsewhere, such as a parent delivered early, has no cursor reference of this client to drop,
	// so it is cleared and offered for release directly.
	if (ifs == cl->rts_ifcl_curr) {
		rts_ifstate_cursor_advance(cl, 1);
		return;
	}
	rts_ifstate_clear_ops(ifs, cl);
	if ((ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK) == 1)
		ifstate_ack_notify(ifs);
	rts_ifstate_try_release(ifs);
}

struct ifstate *rts_ifstate_ready_cursor(struct ifstate_client *cl)
{
	return cl != nullptr ? cl->rts_ifcl_curr : nullptr;
}

// --- Resync ---------------------------------------------------------------------------

static void mark_live(struct ifstate *r, struct ifstate_client *cl)
{
	// Presents a live record to the client as if it had just been added: first the record, then
	// its sub-structures and change kinds, and after those the type's own retrospect hook.
	int t = r->rts_ifs_type;
	const struct ifstate_methods *m = rts_ifstate_registry[t].ire_methods;
	rts_ifstate_op_set(r, cl, IFS_OP_ADD);
	if (m != nullptr && m->get_handle != nullptr) {
		if (auto *l = (struct ifstate_subs_list *)m->get_handle(r, IFS_HANDLE_SUBS))
			rts_ifstate_substruct_set_interesting(cl, l, t);
	}
	uint8_t n = rts_ifstate_registry[t].ire_kinds;
	if (n != 0) {
		// Without a handle the client would get the add with its change kinds unmarked, so a type
		// that declares kinds but has no get_handle is fatal.
		if (m == nullptr || m->get_handle == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(type)",
			      __FILE__, __LINE__);
		auto *b = (struct ifs_flag_block *)m->get_handle(r, IFS_HANDLE_FLAGS);
		if (b != nullptr && b->ifb_kinds != 0)
			rts_ifstate_flags_set_interesting(b, n, b->ifb_kinds, cl->rts_ifcl_num, t);
	}
	if (m != nullptr && m->retrospect != nullptr)
		m->retrospect(1, r->rts_ifs_ptr, IFS_INFO(r), cl);
	if (cl->rts_ifcl_flags & IFCL_FLAG_ACK)
		rts_ifstate_set_ack_expected(r, cl, 0);
}

void rts_ifstate_retrospective(struct ifstate *from, struct ifstate *stop,
			       struct ifstate_client *cl, int with_deletes)
{
	// The first record marked with an add or delete becomes the new cursor. The range runs from
	// the first argument up to, but not including, stop; a null stop means the end of the queue.
	struct ifstate *first = nullptr;
	for (struct ifstate *r = from; r != nullptr && r != stop; r = r->rts_ifs_next) {
		int t = r->rts_ifs_type;
		if (interested(cl, t) && rts_ifstate_op_ok(cl, r, IFS_OP_ADD)) {
			if (r->rts_ifs_ptr != nullptr) {
				mark_live(r, cl);
			} else if (with_deletes) {
				const struct ifstate_methods *m = rts_ifstate_registry[t].ire_methods;
				// There is no object behind this record, so a delete is marked. Open passes 0 for
				// with_deletes and skips these, since a new client never learned of the object.
				rts_ifstate_op_set(r, cl, IFS_OP_DEL);
				if (m != nullptr && m->retrospect != nullptr)
					m->retrospect(3, nullptr, IFS_INFO(r), cl);
				if (cl->rts_ifcl_flags & IFCL_FLAG_ACK)
					rts_ifstate_set_ack_expected(r, cl, 0);
			} else {
				// Skips the assignment below, so the cursor cannot start on a record that was not
				// marked.
				continue;
			}
			if (first == nullptr)
				first = r;
		} else if (r->rts_ifs_ptr != nullptr && t == 35 && first != nullptr &&
			   rts_ifstate_op_ok(cl, r, IFS_OP_ADD)) {
			// Reached for type 35 when the client has no interest bit for it, and only after an
			// earlier record was marked. The record gets a change mark but does not become the
			// cursor.
			rts_ifstate_op_set(r, cl, IFS_OP_CHG);
		}
	}
	struct ifstate *old = cl->rts_ifcl_curr;
	cl->rts_ifcl_curr = first;
	// Reference the new cursor before dropping the old one: both can be the same record, and its
	// count might otherwise reach zero in between.
	if (first != nullptr)
		first->rts_ifs_refcnt++;
	// The old cursor may have been all that held a finished record.
	if (old != nullptr)
		rts_ifstate_decrement_client_refcount(old);
}

// --- Open and close -------------------------------------------------------------------

static const uint64_t all_types_mask = (1ULL << IFSTATE_NUM_TYPES) - 1;

static void registry_maps(struct ifstate_client *cl, uint64_t types, bool set)
{
	// Touches the per-type maps only; rts_ifcl_interests is up to the caller. Types at or beyond
	// ifstate_num_types are never looked at, so a full mask is fine for clearing.
	for (uint32_t t = 0; t < ifstate_num_types; t++) {
		if (!((types >> t) & 1))
			continue;
		if (set)
			ifs_map_set(&rts_ifstate_registry[t].ire_clients, (int)t, cl->rts_ifcl_num);
		else
			ifs_map_clear(&rts_ifstate_registry[t].ire_clients, (int)t, cl->rts_ifcl_num);
	}
}

static int free_index(int start)
{
	// Searching downward keeps low indexes free for clients that must fit an inline map. Starting
	// at 127 with nothing taken, successive opens get 127, 126 and so on to 64, then 62; 63 is
	// skipped because of the marker bit.
	for (int i = start; i >= 0; i--)
		if (i != 63 && !ifs_map_test(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE,
					     (uint32_t)i))
			return i;
	return -1;
}

int rts_ifstate_client_open(void **owner, int type, uint64_t interests, int suppress_del,
			    int resync, int ack, int low_index, const char *name, uint16_t vksid)
{
	static const char fn[] = "rts_ifstate_client_open";
	if (type < 0 || (uint32_t)type >= ifstate_max_client_types)
		panic("%s: Invalid client type %d\n", fn, type);
	if (client_methods[type] == nullptr)
		panic("%s: Client type has not been registered yet!\n", fn);
	// One type with inline maps among the interests is enough to cap the index at 62.
	bool inl = (interests & rts_ifstate_alloc_registry & all_types_mask) != 0;
	int start = inl || (type == 0 && low_index) ? 62 : ifs_max_clients - 1;
	// The reservation map may be inline itself, and then it cannot record an index above 62.
	if (start > 62 && ifs_type_inline(IFS_REGISTRY_RESV_INLINE))
		start = 62;
	int idx = free_index(start);
	if (idx < 0)
		return EAGAIN;
	// Reserve the index before the allocation. M_NOWAIT can fail, and that path has to give the
	// index back.
	ifs_map_set(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE, (uint32_t)idx);
	auto *cl = (struct ifstate_client *)malloc(sizeof(struct ifstate_client), M_IFSTATE, M_NOWAIT | M_ZERO);
	if (cl == nullptr) {
		ifs_map_clear(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE, (uint32_t)idx);
		return ENOMEM;
	}
	// The slot is filled before any callback or resync, because rts_ifs_filter reads the client
	// back through the socket to record an acceptance.
	cl->rts_ifcl_owner = owner;
	*owner = cl;
	cl->rts_ifcl_num = (uint32_t)idx;
	cl->rts_ifcl_interests = interests;
	cl->rts_ifcl_suppress_del = (uint8_t)(suppress_del != 0);
	cl->rts_ifcl_resync = (uint8_t)(resync != 0);
	cl->rts_ifcl_type = (uint32_t)type;
	cl->rts_ifcl_vksid = vksid;
	if (name != nullptr)
		strncpy(cl->rts_ifcl_name, name, IFCL_NAMELEN);
	registry_maps(cl, interests, true);
	cl->rts_ifcl_next = rts_ifs_client_head;
	// The former first client's back pointer has to move to this client's next field, or unlinking
	// it later would write to the list head.
	if (rts_ifs_client_head != nullptr)
		rts_ifs_client_head->rts_ifcl_prev = &cl->rts_ifcl_next;
	cl->rts_ifcl_prev = &rts_ifs_client_head;
	rts_ifs_client_head = cl;
	ifstate_clients_count++;
	// Warns from three below the limit: with a maximum of 64, from the 61st client on. The open
	// itself still succeeds.
	if ((int)ifstate_clients_count >= ifs_max_clients - 3)
		kern_log(LOG_WARNING,
			 "%s:Number of ifstate clients have reached threshold,current = %3d maximum = %3d ",
			 fn, (int)ifstate_clients_count, ifs_max_clients);
	// Has to be settled before the resync, since mark_live tests the flag for each record.
	if (ack && rts_ifs_client_ack_enabled)
		cl->rts_ifcl_flags |= IFCL_FLAG_ACK;
	if (client_methods[type]->open != nullptr)
		client_methods[type]->open(owner, &cl->rts_ifcl_interests);
	// A resync replays the live records from the head as adds. Without it the client begins at the
	// end of the queue, with a null cursor.
	if (resync)
		rts_ifstate_retrospective(rts_ifstate_head, nullptr, cl, 0);
	else
		cl->rts_ifcl_pos = rtsock_ifstates_count;
	if (rts_ifstate_dump_in_progress) {
		rts_ifsds_stats.open++;
		kern_log(LOG_DEBUG, "IFS_OPEN:Opened client=%p,num=%d\n", (void *)cl, idx);
	}
	return 0;
}

// Records before the cursor can carry this client's marks too (queued at
// the head or after an anchor): clear them so they can go.
static void clear_before_cursor(struct ifstate_client *cl)
{
	// If the client has read everything, its cursor is null and the walk covers the whole queue.
	struct ifstate *r = rts_ifstate_head;
	if (r == nullptr || r == cl->rts_ifcl_curr)
		return;
	r->rts_ifs_refcnt++;
	while (r != nullptr && r != cl->rts_ifcl_curr) {
		// Take and hold the successor first; after the marks and the reference are dropped, the
		// current record and its link may be gone.
		struct ifstate *n = r->rts_ifs_next;
		if (n != nullptr)
			n->rts_ifs_refcnt++;
		rts_ifstate_clear_ops(r, cl);
		rts_ifstate_decrement_client_refcount(r);
		r = n;
	}
	// The walk stopped at the cursor, which still carries the extra hold from the previous step.
	// After running off the end there is none to drop.
	if (r != nullptr)
		rts_ifstate_decrement_client_refcount(r);
}

void rts_ifstate_client_close(struct ifstate_client *cl)
{
	if (rts_ifstate_dump_in_progress) {
		rts_ifsds_stats.close++;
		kern_log(LOG_DEBUG, "IFS_CLOSE:Closing client=%p,num=%d\n", (void *)cl,
			 (int)cl->rts_ifcl_num);
	}
	// Leave the type maps before the marks are cleared, so the registry no longer lists a client
	// that is going away.
	registry_maps(cl, all_types_mask, false);
	const struct ifstate_client_methods *m = client_methods[cl->rts_ifcl_type];
	if (m != nullptr && m->close != nullptr)
		m->close(cl->rts_ifcl_owner);
	clear_before_cursor(cl);
	// Passes over the rest of the queue as if it had been delivered, so records that waited only
	// for this client can be released.
	while (cl->rts_ifcl_curr != nullptr)
		rts_ifstate_cursor_advance(cl, 1);
	// Must happen before the index is given back: a bit left behind would let the next client with
	// this index skip its own filter.
	if (cl->rts_ifcl_flags & IFCL_FLAG_FILTERS)
		for (struct ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
			ifs_map_clear(&r->rts_ifs_filtered, r->rts_ifs_type, cl->rts_ifcl_num);
	IFS_ASSERT(!cl->rts_ifcl_walk_curr && !cl->rts_ifcl_walk_next);
	*cl->rts_ifcl_prev = cl->rts_ifcl_next;
	if (cl->rts_ifcl_next != nullptr)
		cl->rts_ifcl_next->rts_ifcl_prev = cl->rts_ifcl_prev;
	ifs_map_clear(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE, cl->rts_ifcl_num);
	if (cl->rts_ifcl_owner != nullptr)
		*cl->rts_ifcl_owner = nullptr;
	ifstate_clients_count--;
	free(cl, M_IFSTATE);
}

void rts_ifstate_client_set_filters(struct ifstate_client *cl)
{
	cl->rts_ifcl_flags |= IFCL_FLAG_FILTERS;
}

// --- Interests ------------------------------------------------------------------------

struct listen_types {
	// A bit number in the listen mask, not a record type. The numberings differ: listener 7
	// selects type 5, and listener 13 selects type 4.
	uint8_t listener;
	uint64_t types;
};
#define T(n) (1ULL << (n))
static const struct listen_types listen_table[] = {
    {0, T(0)},   {1, T(1)},   {2, T(2)},   {3, T(3)},   {6, T(6)},   {7, T(5)},
    {12, T(25)}, {13, T(4)},  {15, T(7)},
    {16, T(9) | T(10) | T(11) | T(12) | T(13) | T(14) | T(15) | T(16) | T(17) | T(29) | T(37) |
	     T(38)},
    {18, T(24)}, {19, T(18)}, {20, T(19)}, {21, T(8)},  {22, T(22)}, {26, T(23)},
    // The L2TP family's listeners follow its four configuration kinds.
    {27, T(30) | T(31) | T(32) | T(36)},
    {29, T(33)}, {30, T(34)}, {31, T(35)}, {32, T(39)}, {33, T(40)}, {34, T(28)},
    {38, T(41)}, {40, T(42)}, {42, T(44)}, {43, T(45)}, {44, T(46)}, {45, T(47)},
    {46, T(48)}, {48, T(49)}, {50, T(50)}, {51, T(51)},
};
#undef T

void rts_ifstate_interests_init(uint32_t listen_low, uint32_t listen_high, uint64_t *mask)
{
	// A listen_low of 0x80 is listener 7 and adds 0x20, type 5. Bits are only added, so the caller
	// supplies the starting mask; listeners without a table row contribute nothing.
	uint64_t listen = (uint64_t)listen_high << 32 | listen_low;
	for (const struct listen_types &e : listen_table)
		if ((listen >> e.listener) & 1)
			*mask |= e.types;
}

void rts_ifstate_set_interesting(struct ifstate_client *cl, uint32_t low, uint32_t high)
{
	// The low half covers types 0 to 31 and the high half the rest, so type 35 is bit 3 of high.
	// Bits past type 51 are dropped.
	uint64_t types = ((uint64_t)high << 32 | low) & all_types_mask;
	cl->rts_ifcl_interests |= types;
	registry_maps(cl, types, true);
}

void rts_ifstate_clear_interesting(struct ifstate_client *cl)
{
	// Marks already on queued records stay for now. The cursor clears them as it passes, because
	// their types no longer count as interesting.
	cl->rts_ifcl_interests = 0;
	registry_maps(cl, all_types_mask, false);
}

void rts_ifstate_del_interesting(struct ifstate_client *cl, uint32_t low, uint32_t high)
{
	IFS_ASSERT(cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON);
	uint64_t types = ((uint64_t)high << 32 | low) & all_types_mask;
	registry_maps(cl, types, false);
	struct ifstate *r = cl->rts_ifcl_curr;
	// Disposing of a record can move the cursor and drop its reference, so the walk keeps holds of
	// its own on the current record and its successor.
	if (r != nullptr)
		r->rts_ifs_refcnt++;
	while (r != nullptr) {
		struct ifstate *n = r->rts_ifs_next;
		if (n != nullptr)
			n->rts_ifs_refcnt++;
		int t = r->rts_ifs_type;
		if (((types >> t) & 1) && interested(cl, t) &&
		    rts_ifstate_vks_interesting(chassis_local_bit(r), cl))
			rts_ifstate_dispose(r, cl);
		rts_ifstate_decrement_client_refcount(r);
		r = n;
	}
	// Cleared after the walk, because the loop tests the old interests to find the records to
	// dispose of.
	cl->rts_ifcl_interests &= ~types;
}

// --- Small operations -----------------------------------------------------------------

void rts_ifstate_client_update_flags(struct ifstate_client *cl, uint32_t enable,
				     uint32_t disable)
{
	IFS_ASSERT(!((enable | disable) & ~IFCL_FLAG_MASK));
	// With acknowledgements switched off globally, a request for these two flags is dropped
	// without an error.
	if (!rts_ifs_client_ack_enabled)
		enable &= ~(uint32_t)(IFCL_FLAG_ACK | IFCL_FLAG_KEEP_DELETES);
	// Disable is applied last, so a bit given in both masks ends up clear.
	cl->rts_ifcl_flags = (cl->rts_ifcl_flags | enable) & ~disable;
}

void rts_ifstate_client_suppress_del(struct ifstate_client *cl, int value)
{
	cl->rts_ifcl_suppress_del = (uint8_t)(value != 0);
}

// --- Walks ----------------------------------------------------------------------------

void rts_ifstate_walk_init(struct ifstate_client *cl, struct ifstate *start)
{
	// A client has one pair of walk pointers, so its walks cannot nest.
	IFS_ASSERT(!cl->rts_ifcl_walk_curr && !cl->rts_ifcl_walk_next);
	cl->rts_ifcl_walk_next = start;
	rts_ifstate_walk_inprogress++;
}

struct ifstate *rts_ifstate_walk_get_next(struct ifstate_client *cl)
{
	// The record returned last time loses its hold here, so the caller must be finished with it
	// before asking for the next.
	if (cl->rts_ifcl_walk_curr != nullptr)
		rts_ifstate_decrement_client_refcount(cl->rts_ifcl_walk_curr);
	struct ifstate *r = cl->rts_ifcl_walk_next;
	cl->rts_ifcl_walk_curr = r;
	if (r != nullptr) {
		r->rts_ifs_refcnt++;
		cl->rts_ifcl_walk_next = r->rts_ifs_next;
	}
	return r;
}

void rts_ifstate_walk_done(struct ifstate_client *cl)
{
	// A walk may stop midway, in which case the last record returned is still held.
	if (cl->rts_ifcl_walk_curr != nullptr)
		rts_ifstate_decrement_client_refcount(cl->rts_ifcl_walk_curr);
	// Both pointers have to be null again, or the assertions in the next walk and in close would
	// fail.
	cl->rts_ifcl_walk_curr = nullptr;
	cl->rts_ifcl_walk_next = nullptr;
	IFS_ASSERT(rts_ifstate_walk_inprogress > 0);
	rts_ifstate_walk_inprogress--;
}

} // extern "C"
