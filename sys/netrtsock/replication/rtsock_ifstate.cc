// Replication records and the ordered change queue: client maps, the type
// registry, producers, per-client operations, change kinds, sub-structure
// nodes, reference counts and the release rule. Everything runs under
// Giant on one processor; the library takes no lock of its own.

#include "netrtsock/replication/rtsock_ifstate.h"

#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFSTATE, "ifstate", "replication records, clients and client maps");

#define IFS_ASSERT(cond)                                                       \
	do {                                                                   \
		if (!(cond))                                                   \
			panic("Assertion %s (file %s, line %d) failed!", #cond, \
			      __FILE__, __LINE__);                             \
	} while (0)

extern "C" {

// Must have the form 64k - 1, because ifs_map_words divides its successor by 64;
// ifs_max_clients_fix brings other values to that form.
int ifs_max_clients = 127;
int max_peer_listeners = 127;
uint64_t ifs_env_alloc_registry = IFS_ALLOC_REGISTRY_DEFAULT;
uint64_t rts_ifstate_alloc_registry = IFS_ALLOC_REGISTRY_DEFAULT;
uint32_t ifstate_num_types;
uint32_t ifstate_max_client_types;
uint32_t ifstate_all_clients_mask;
struct ifs_registry_entry *rts_ifstate_registry;
struct ifstate *rts_ifstate_head;
// Holds the address of the last record's next pointer, or of the head when the queue is empty, so
// an append needs no special case for an empty queue.
struct ifstate **rts_ifstate_tail = &rts_ifstate_head;
uint32_t rtsock_ifstates_count;
struct rts_ifs_stats_t rts_ifs_stats;
// While above zero, rts_ifstate_delink also repairs the clients' saved walk positions.
int rts_ifstate_walk_inprogress;

// --- Client maps ----------------------------------------------------------------------

uint32_t ifs_map_words(void)
{
	// The division drops a remainder: 127 clients give 2 words and 63 give 1, but 100 would also
	// give 1 and leave indexes 64 to 99 without bits.
	return (uint32_t)(ifs_max_clients + 1) / 64;
}

// A client count whose successor is not a multiple of 64 would leave
// indexes without bits: take the next value of that form.
int ifs_max_clients_fix(int value)
{
	if (value <= 0)
		return 127;
	// Rounds up, never down: 63 stays 63, 64 becomes 127 and 100 becomes 127.
	int fixed = ((value + 1 + 63) / 64) * 64 - 1;
	if (fixed != value)
		kern_log(LOG_WARNING, "ifstate: kern.ifs_max_clients %d raised to %d\n", value, fixed);
	return fixed;
}

// Reads a wide map. A missing map or an index beyond it reads as not set, so callers need no check
// of their own.
int ifs_map_test_words(const ifs_client_map *map, uint32_t idx)
{
	if (map->icm_words == nullptr || idx >= ifs_map_words() * 64)
		return 0;
	return ((map->icm_words[idx / 64] >> (idx % 64)) & 1) != 0;
}

// Setting is strict where testing and clearing are lenient: a bit that cannot be stored would be
// an operation the client never hears of, so it panics instead.
void ifs_map_set_slow(ifs_client_map *map, int type, uint32_t idx)
{
	if (ifs_type_inline(type))
		panic("ifstate: client %u in an inline map of type %d", idx, type);
	if (map->icm_words == nullptr || idx >= ifs_map_words() * 64)
		panic("ifstate: client %u outside the map of type %d", idx, type);
	map->icm_words[idx / 64] |= 1ULL << (idx % 64);
}

// Does nothing for a missing map or an index outside it, since no such bit can be set.
void ifs_map_clear_words(ifs_client_map *map, uint32_t idx)
{
	if (map->icm_words != nullptr && idx < ifs_map_words() * 64)
		map->icm_words[idx / 64] &= ~(1ULL << (idx % 64));
}

// Any client bit; the dependency marker is no client.
int ifs_map_any(const ifs_client_map *map, int type)
{
	if (ifs_type_inline(type))
		return (map->icm_bits & ~IFS_DEP_MARKER) != 0;
	if (map->icm_words == nullptr)
		return 0;
	for (uint32_t i = 0; i < ifs_map_words(); i++) {
		uint64_t w = map->icm_words[i];
		// The marker sits in the first word only, so the later words are taken whole.
		if (i == 0)
			w &= ~IFS_DEP_MARKER;
		if (w != 0)
			return 1;
	}
	return 0;
}

// Gives the first 64 bits with the dependency marker still in them, unlike ifs_map_any; a missing
// wide map gives 0.
uint64_t ifs_map_word0(const ifs_client_map *map, int type)
{
	if (ifs_type_inline(type))
		return map->icm_bits;
	return map->icm_words != nullptr ? map->icm_words[0] : 0;
}

// Cannot fail for an inline type. A wide map is allocated without waiting, so callers must be
// ready for ENOMEM. An old wide map is not freed here, only overwritten.
int ifs_map_alloc(ifs_client_map *map, int type)
{
	if (ifs_type_inline(type)) {
		map->icm_bits = 0;
		return 0;
	}
	map->icm_words = (uint64_t *)malloc(ifs_map_words() * sizeof(uint64_t), M_IFSTATE,
					    M_NOWAIT | M_ZERO);
	return map->icm_words == nullptr ? ENOMEM : 0;
}

void ifs_map_free(ifs_client_map *map, int type)
{
	if (!ifs_type_inline(type))
		free(map->icm_words, M_IFSTATE);
	map->icm_bits = 0;
}

static void map_or(ifs_client_map *dst, const ifs_client_map *src, int type)
{
	if (ifs_type_inline(type)) {
		dst->icm_bits |= src->icm_bits;
		return;
	}
	// With either map missing nothing is merged and no error is reported.
	if (dst->icm_words == nullptr || src->icm_words == nullptr)
		return;
	for (uint32_t i = 0; i < ifs_map_words(); i++)
		dst->icm_words[i] |= src->icm_words[i];
}

static void map_zero(ifs_client_map *map, int type)
{
	if (ifs_type_inline(type))
		map->icm_bits = 0;
	else if (map->icm_words != nullptr)
		bzero(map->icm_words, ifs_map_words() * sizeof(uint64_t));
}

// Replaces dst by src. The wide words of dst must already be allocated, and a missing src leaves
// dst empty.
static void map_copy(ifs_client_map *dst, const ifs_client_map *src, int type)
{
	map_zero(dst, type);
	map_or(dst, src, type);
}

// --- Registry -------------------------------------------------------------------------

static const struct ifstate_methods *methods_of(int type)
{
	// A null return doubles as the test for an unregistered or out-of-range type; callers rely on
	// that before they index the registry.
	if (rts_ifstate_registry == nullptr || type < 0 || (uint32_t)type >= ifstate_num_types)
		return nullptr;
	return rts_ifstate_registry[type].ire_methods;
}

static int interested(const struct ifstate_client *cl, int type)
{
	// The interests are one 64-bit mask, so a type of 64 or more interests nobody; the range test
	// also keeps the shift valid.
	return type >= 0 && type < 64 && ((cl->rts_ifcl_interests >> type) & 1) != 0;
}

static int selected(const struct ifstate_client *cl, uint32_t ctmask)
{
	// The mask has one bit per client type, not per client: 0x4 selects all clients of type 2. The
	// all-clients mask selects everyone without looking at the type.
	return ctmask == ifstate_all_clients_mask || ((ctmask >> cl->rts_ifcl_type) & 1) != 0;
}

int rts_ifstate_register(int type, const struct ifstate_methods *methods, uint8_t kind_count)
{
	if (type < 0 || (uint32_t)type >= ifstate_num_types || methods == nullptr)
		return EINVAL;
	// The first registration stays; a second one is refused, not merged.
	if (rts_ifstate_registry[type].ire_methods != nullptr)
		return EBUSY;
	// Only the pointer is kept, so the method table must live as long as the type is in use.
	rts_ifstate_registry[type].ire_methods = methods;
	rts_ifstate_registry[type].ire_kinds = kind_count;
	return 0;
}

// Null when the type is unregistered or has no handle method; callers test for it before touching
// the maps.
static struct ifs_flag_block *flag_block(struct ifstate *ifs)
{
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	if (m == nullptr || m->get_handle == nullptr)
		return nullptr;
	return (struct ifs_flag_block *)m->get_handle(ifs, IFS_HANDLE_FLAGS);
}

static struct ifstate_subs_list *subs_list(struct ifstate *ifs)
{
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	if (m == nullptr || m->get_handle == nullptr)
		return nullptr;
	return (struct ifstate_subs_list *)m->get_handle(ifs, IFS_HANDLE_SUBS);
}

// Zero for an unregistered type, which makes the kind functions return early.
static uint8_t kinds_of(int type)
{
	return methods_of(type) != nullptr ? rts_ifstate_registry[type].ire_kinds : 0;
}

// --- Scope ----------------------------------------------------------------------------

int rts_ifstate_is_private(const void *info)
{
	// A null info counts as private, and the function below counts it as chassis-local too.
	return info == nullptr || (IFS_FROM_INFO(info)->rts_ifs_flags & RTS_IFSTATE_PRIVATE) != 0;
}

int rts_ifstate_is_chassis_local(const void *info)
{
	return info == nullptr ||
	       (IFS_FROM_INFO(info)->rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL) != 0;
}

int rts_ifstate_get_scope(uint16_t flags)
{
	// Compares for equality, not for a bit: the private flag together with any other flag gives 0.
	// Pass the scope bits alone.
	if (flags == RTS_IFSTATE_PRIVATE)
		return 1;
	if (flags == RTS_IFSTATE_CHASSIS_LOCAL)
		return 2;
	return 0;
}

// --- Per-client operations ------------------------------------------------------------

void rts_ifstate_op_set(struct ifstate *ifs, struct ifstate_client *cl, int op)
{
	// The operation chooses the map and the client number the bit in it, so one client can have
	// add, change and delete pending on the same record.
	ifs_map_set(&ifs->rts_ifs_ops[op], ifs->rts_ifs_type, cl->rts_ifcl_num);
}

void rts_ifstate_op_clear(struct ifstate *ifs, struct ifstate_client *cl, int op)
{
	ifs_map_clear(&ifs->rts_ifs_ops[op], ifs->rts_ifs_type, cl->rts_ifcl_num);
}

int rts_ifstate_ops_per_client(struct ifstate *ifs, int op, uint32_t idx)
{
	return ifs_map_test(&ifs->rts_ifs_ops[op], ifs->rts_ifs_type, idx);
}

// Packs the pending operations into bits: 1 for add, 2 for change, 4 for delete. An add followed
// by a change gives 3.
static int raw_ops(struct ifstate *ifs, uint32_t idx)
{
	return rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, idx) |
	       rts_ifstate_ops_per_client(ifs, IFS_OP_CHG, idx) << 1 |
	       rts_ifstate_ops_per_client(ifs, IFS_OP_DEL, idx) << 2;
}

// Gives what the client should be told, after cancelling. Add and delete both pending (5 or 7)
// means it never read the record, so the answer is 0, while 6 is returned as it stands.
int rts_ifstate_ops(struct ifstate *ifs, struct ifstate_client *cl)
{
	int p = raw_ops(ifs, cl->rts_ifcl_num);
	if ((p & 5) != 5)
		return p;
	// These clients get the delete even though they never read the add. For client type 2 the
	// record's own flag decides.
	if ((cl->rts_ifcl_flags & IFCL_FLAG_KEEP_DELETES) ||
	    (cl->rts_ifcl_type == 2 && (ifs->rts_ifs_flags & RTS_IFSTATE_NO_ADD_DEL_CANCEL)))
		return 4;
	return 0;
}

// Folds the three maps into one code, delete before add before change: 3, 1, 2, or 0 for nothing.
// These codes are neither the map indexes nor the bits of raw_ops.
int rts_ifsops_to_op(const ifs_client_map *ops, struct ifstate_client *cl, int type)
{
	uint32_t i = cl->rts_ifcl_num;
	if (ifs_map_test(&ops[IFS_OP_DEL], type, i))
		return 3;
	if (ifs_map_test(&ops[IFS_OP_ADD], type, i))
		return 1;
	if (ifs_map_test(&ops[IFS_OP_CHG], type, i))
		return 2;
	return 0;
}

int rts_ifstate_del_pending(struct ifstate *ifs, struct ifstate_client *cl)
{
	// True for 4 and 6 and false for 5 or 7, where the client has not read the add either.
	int p = raw_ops(ifs, cl->rts_ifcl_num);
	return (p & 4) && !(p & 1);
}

int rts_ifstate_client_seen_add(struct ifstate *ifs, struct ifstate_client *cl)
{
	// If no client has an add pending, the single-client test is not needed.
	return !ifs_map_any(&ifs->rts_ifs_ops[IFS_OP_ADD], ifs->rts_ifs_type) ||
	       !rts_ifstate_ops_per_client(ifs, IFS_OP_ADD, cl->rts_ifcl_num);
}

// Asks whether any selected client other than idx still has op pending on the record.
int rts_ifstate_ops_overall(struct ifstate *ifs, int op, uint32_t idx, uint32_t ctmask)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (c->rts_ifcl_num != idx && selected(c, ctmask) &&
		    rts_ifstate_ops_per_client(ifs, op, c->rts_ifcl_num))
			return 1;
	return 0;
}

void rts_ifstate_clear_ops(struct ifstate *ifs, struct ifstate_client *cl)
{
	for (int op = 0; op < 3; op++)
		rts_ifstate_op_clear(ifs, cl, op);
	uint8_t n = kinds_of(ifs->rts_ifs_type);
	// The kinds only describe pending changes, so they go with the operations. Three kinds give
	// the mask (1 << 3) - 1 = 7, which is all of them.
	if (n != 0)
		rts_ifstate_flags_unset_interesting(cl, ifs, (1u << n) - 1);
}

void rts_ifstate_selective_clear_ops(struct ifstate *ifs, uint32_t ctmask)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (selected(c, ctmask))
			rts_ifstate_clear_ops(ifs, c);
}

void rts_ifstate_copy_ifstate_ops(struct ifstate *from, struct ifstate *to, uint32_t ctmask,
				  int op)
{
	// Adds bits to the target and clears none; only the one operation is copied, not the change
	// kinds.
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (selected(c, ctmask) && rts_ifstate_ops_per_client(from, op, c->rts_ifcl_num))
			rts_ifstate_op_set(to, c, op);
}

void rts_ifstate_copy_ops(const ifs_client_map *map_a, const ifs_client_map *map_b,
			  struct ifstate *ifs, uint32_t ctmask, int map_type)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next) {
		if (!interested(c, ifs->rts_ifs_type) || !selected(c, ctmask) ||
		    !rts_ifstate_op_ok(c, ifs, IFS_OP_ADD))
			continue;
		// Skips a client that is in map_a but not in map_b. A client in both, in neither or in
		// map_b alone gets the add.
		if (ifs_map_test(map_a, map_type, c->rts_ifcl_num) &&
		    !ifs_map_test(map_b, map_type, c->rts_ifcl_num))
			continue;
		rts_ifstate_op_set(ifs, c, IFS_OP_ADD);
	}
}

void rts_ifstate_interest_mask(int type, uint32_t ctmask, ifs_client_map *map)
{
	// Only sets bits; the caller must pass an allocated map, and cleared if it wants the
	// interested clients alone.
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (interested(c, type) && selected(c, ctmask))
			ifs_map_set(map, type, c->rts_ifcl_num);
}

// Hooks of the acknowledgement machinery; nothing in this system acts on them.
void rts_ifstate_set_ack_expected(struct ifstate *, struct ifstate_client *, int) {}
void ifstate_ack_notify(struct ifstate *) {}
void kuackmem_ack_offset_set_on_ifstate_delete(struct ifstate *) {}

void rts_ifstate_set_ack_expected_for_clients(struct ifstate *ifs)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (interested(c, ifs->rts_ifs_type) && rts_ifstate_op_ok(c, ifs, IFS_OP_ADD) &&
		    rts_ifstate_ops(ifs, c) != 0 && (c->rts_ifcl_flags & IFCL_FLAG_ACK))
			rts_ifstate_set_ack_expected(ifs, c, 0);
}

// --- Change kinds ---------------------------------------------------------------------

static void assert_handle(int type)
{
	const struct ifstate_methods *m = methods_of(type);
	if (m == nullptr || m->get_handle == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(ifstype)",
		      __FILE__, __LINE__);
}

// Wide kind maps are allocated on first use, so a kind that never changes costs no memory. Returns
// nonzero only when that allocation fails.
static int kind_map_ready(struct ifs_flag_block *b, int i, int type)
{
	if (ifs_type_inline(type) || b->ifb_maps[i].icm_words != nullptr)
		return 0;
	return ifs_map_alloc(&b->ifb_maps[i], type);
}

// Bit i of the result stands for kind i: a client marked in maps 0 and 2 gets 5.
uint32_t rts_ifstate_flags_get(struct ifstate_client *cl, struct ifstate *ifs)
{
	int n = kinds_of(ifs->rts_ifs_type);
	if (n == 0)
		return 0;
	assert_handle(ifs->rts_ifs_type);
	struct ifs_flag_block *b = flag_block(ifs);
	uint32_t kinds = 0;
	for (int i = 0; b != nullptr && i < n; i++)
		if (ifs_map_test(&b->ifb_maps[i], ifs->rts_ifs_type, cl->rts_ifcl_num))
			kinds |= 1u << i;
	return kinds;
}

// Marks client idx in the map of each kind given: kinds 5 with a count of 3 touches maps 0 and 2.
// On ENOMEM the kinds already handled stay marked, and ifb_kinds already holds the whole set.
int rts_ifstate_flags_set_interesting(struct ifs_flag_block *b, int count, uint32_t kinds,
				      uint32_t idx, int type)
{
	if (count != 0)
		assert_handle(type);
	b->ifb_kinds |= kinds;
	for (int i = 0; i < count; i++) {
		if (!(kinds & (1u << i)))
			continue;
		if (kind_map_ready(b, i, type) != 0)
			return ENOMEM;
		ifs_map_set(&b->ifb_maps[i], type, idx);
	}
	return 0;
}

int rts_ifstate_selective_flags_set_interesting(struct ifs_flag_block *b, int count,
						uint32_t kinds, int type, uint32_t ctmask)
{
	for (struct ifstate_client *c = rts_ifs_client_head; c != nullptr; c = c->rts_ifcl_next)
		if (interested(c, type) && selected(c, ctmask))
			if (int e = rts_ifstate_flags_set_interesting(b, count, kinds,
								      c->rts_ifcl_num, type))
				return e;
	// Notes the kinds on the record even when no client matched above.
	if (count != 0)
		b->ifb_kinds |= kinds;
	return 0;
}

// Takes one client out of the given kind maps. The summary in ifb_kinds is left alone, since other
// clients may still be marked.
void rts_ifstate_flags_unset_interesting(struct ifstate_client *cl, struct ifstate *ifs,
					 uint32_t kinds)
{
	int n = kinds_of(ifs->rts_ifs_type);
	if (n == 0)
		return;
	assert_handle(ifs->rts_ifs_type);
	struct ifs_flag_block *b = flag_block(ifs);
	for (int i = 0; b != nullptr && i < n; i++)
		if (kinds & (1u << i))
			ifs_map_clear(&b->ifb_maps[i], ifs->rts_ifs_type, cl->rts_ifcl_num);
}

// Empties the given kind maps for all clients at once, unlike the single-client version above.
void rts_ifstate_selective_flags_unset_interesting(struct ifs_flag_block *b, int count,
						   uint32_t kinds, int type)
{
	if (count != 0)
		assert_handle(type);
	for (int i = 0; i < count; i++)
		if (kinds & (1u << i))
			map_zero(&b->ifb_maps[i], type);
}

// --- Statistics and the queue ---------------------------------------------------------

void rts_ifstate_update_stats(struct ifstate *ifs, int up)
{
	// A record counts as live while it has a parent slot. The call that adds it and the call that
	// takes it off must see the same state, so a record has to leave the queue before its slot
	// pointer is cleared.
	bool live = ifs->rts_ifs_ptr != nullptr;
	// Adding the unsigned value of -1 wraps round and subtracts one.
	uint32_t d = up ? 1u : (uint32_t)-1;
	uint32_t *by = live ? rts_ifs_stats.ifs_live_by_type : rts_ifs_stats.ifs_gone_by_type;
	if (live)
		rts_ifs_stats.ifs_live += d;
	else
		rts_ifs_stats.ifs_gone += d;
	if (by != nullptr && ifs->rts_ifs_type < ifstate_num_types)
		by[ifs->rts_ifs_type] += d;
}

// Position 1 is the head and 2 is right after the anchor; anything else, including 2 with a null
// anchor, is the tail. No operation bits are set here.
static void link_at(struct ifstate *ifs, int position, struct ifstate *anchor)
{
	// A null back pointer is what marks a record as not queued. Linking a queued record again
	// would corrupt the chain.
	IFS_ASSERT(!ifs->rts_ifs_prev);
	if (position == 1) {
		rts_ifstate_log_producer(7, IFS_INFO(ifs), "Enq head ohead=%p", rts_ifstate_head);
		ifs->rts_ifs_next = rts_ifstate_head;
		// The back pointer holds the address of the pointer that leads to this record, not of the
		// previous record, so unlinking needs no special case for the head.
		if (rts_ifstate_head != nullptr)
			rts_ifstate_head->rts_ifs_prev = &ifs->rts_ifs_next;
		else
			rts_ifstate_tail = &ifs->rts_ifs_next;
		rts_ifstate_head = ifs;
		ifs->rts_ifs_prev = &rts_ifstate_head;
	} else if (position == 2 && anchor != nullptr) {
		rts_ifstate_log_producer(6, IFS_INFO(ifs), "Enq after anch=%p,anch_next=%p", anchor,
					 anchor->rts_ifs_next);
		// The new record takes over the anchor's next pointer before the anchor is changed; in the
		// other order the rest of the queue would be lost.
		ifs->rts_ifs_next = anchor->rts_ifs_next;
		if (anchor->rts_ifs_next != nullptr)
			anchor->rts_ifs_next->rts_ifs_prev = &ifs->rts_ifs_next;
		else
			rts_ifstate_tail = &ifs->rts_ifs_next;
		anchor->rts_ifs_next = ifs;
		ifs->rts_ifs_prev = &anchor->rts_ifs_next;
	} else {
		ifs->rts_ifs_next = nullptr;
		ifs->rts_ifs_prev = rts_ifstate_tail;
		*rts_ifstate_tail = ifs;
		rts_ifstate_tail = &ifs->rts_ifs_next;
	}
	rtsock_ifstates_count++;
	rts_ifstate_update_stats(ifs, 1);
	if (rts_ifstate_dump_in_progress)
		rts_ifsds_stats.enq++;
}

// A cursor counts as a client reference, so the record cannot be released while a client stands on
// it.
static void give_cursor(struct ifstate_client *cl, struct ifstate *ifs)
{
	cl->rts_ifcl_curr = ifs;
	ifs->rts_ifs_refcnt++;
	rts_ifstate_wake_client(cl);
}

// Decides for one client whether the operation is noted, cancelled, or also makes this record its
// cursor. Only a tail insertion hands out a cursor, and only to a client that has none; a client
// with one is left where it stands.
static void enqueue_one(struct ifstate *ifs, struct ifstate_client *cl, int op, uint32_t ctmask,
			int itype, int position)
{
	int ok = rts_ifstate_op_ok(cl, ifs, op);
	bool tail = position == 0;
	if (interested(cl, itype) && ok) {
		if (selected(cl, ctmask))
			rts_ifstate_op_set(ifs, cl, op);
		// Clients that acknowledge skip the cancelling branch below, so an add and a delete both
		// stay pending for them.
		if (cl->rts_ifcl_flags & IFCL_FLAG_ACK) {
			rts_ifstate_set_ack_expected(ifs, cl, 0);
		} else if (rts_ifstate_ops(ifs, cl) == 0) {
			// Nothing is left to tell. A delete queued while the add is unread gives 5, which
			// rts_ifstate_ops turns into 0, so both bits are dropped and the client never learns
			// of the record.
			rts_ifstate_clear_ops(ifs, cl);
			// One reference here is the one rts_ifstate_selective_enqueue holds during its loop,
			// so no client stands on the record.
			if ((ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK) == 1)
				ifstate_ack_notify(ifs);
			return;
		}
		if (tail && cl->rts_ifcl_curr == nullptr)
			give_cursor(cl, ifs);
	} else if (itype != ifs->rts_ifs_type && tail && cl->rts_ifcl_curr == nullptr &&
		   rts_ifstate_ops(ifs, cl) != 0) {
		// The record was queued on behalf of another type. The client was not given the new
		// operation, but it has older ones pending on this record and needs a cursor to reach
		// them.
		give_cursor(cl, ifs);
	} else if (ok && ifs->rts_ifs_type == 35) {
		// For type 35 a client without the interest still gets the operation if it has a cursor;
		// without a cursor its pending operations are dropped.
		if (tail && cl->rts_ifcl_curr != nullptr)
			rts_ifstate_op_set(ifs, cl, op);
		else if (tail)
			rts_ifstate_clear_ops(ifs, cl);
	} else if (!ok && ifs->rts_ifs_type == 35 && tail) {
		rts_ifstate_clear_ops(ifs, cl);
	}
	// A record without a parent may show an add or change only together with a delete, or the
	// client would be told of something already gone. 4, 5 and 6 pass; 1, 2 and 3 panic.
	if (ok && ifs->rts_ifs_ptr == nullptr) {
		int p = raw_ops(ifs, cl->rts_ifcl_num);
		if ((p & 3) && !(p & 4))
			panic("ADD or CHANGE bits set for a deleted ifstate!\n");
	}
}

void rts_ifstate_selective_enqueue(struct ifstate *ifs, int op, uint32_t ctmask, int itype,
				   int position, struct ifstate *anchor)
{
	link_at(ifs, position, anchor);
	// The extra reference keeps the record from being released while clients are woken, since
	// rts_ifstate_try_release stops at any client reference. It is dropped after the loop without
	// a release attempt, which is left to the caller.
	ifs->rts_ifs_refcnt++;
	for (struct ifstate_client *c = rts_ifs_client_head, *n; c != nullptr; c = n) {
		// Read before the call, so the walk does not depend on the current client afterwards.
		n = c->rts_ifcl_next;
		enqueue_one(ifs, c, op, ctmask, itype, position);
	}
	ifs->rts_ifs_refcnt--;
}

void rts_ifstate_enqueue(struct ifstate *ifs, int op, int position, struct ifstate *anchor)
{
	rts_ifstate_selective_enqueue(ifs, op, ifstate_all_clients_mask, ifs->rts_ifs_type,
				      position, anchor);
}

void rts_ifstate_enqueue_at_tail(struct ifstate *ifs)
{
	// Links only: no client gets an operation bit or a cursor, so the caller has to see to both.
	link_at(ifs, 0, nullptr);
}

void rts_ifstate_enqueue_after(struct ifstate *ifs, struct ifstate *anchor)
{
	link_at(ifs, 2, anchor);
}

void rts_ifstate_delink(struct ifstate *ifs)
{
	// A walk in progress keeps its next record in rts_ifcl_walk_next. If that is this record, the
	// walk is moved one on, or it would follow a record no longer in the queue.
	if (rts_ifstate_walk_inprogress > 0)
		for (struct ifstate_client *c = rts_ifs_client_head; c; c = c->rts_ifcl_next)
			if (c->rts_ifcl_walk_next == ifs)
				c->rts_ifcl_walk_next = ifs->rts_ifs_next;
	if (rts_ifstate_dump_in_progress)
		kern_log(LOG_DEBUG, "IFS_DELINK:ifs=%p, prev=%p, next=%p\n", (void *)ifs,
			 (void *)ifs->rts_ifs_prev, (void *)ifs->rts_ifs_next);
	// The last record has no successor to correct, so the tail moves back to the pointer that led
	// here.
	if (ifs->rts_ifs_next != nullptr)
		ifs->rts_ifs_next->rts_ifs_prev = ifs->rts_ifs_prev;
	else
		rts_ifstate_tail = ifs->rts_ifs_prev;
	*ifs->rts_ifs_prev = ifs->rts_ifs_next;
	ifs->rts_ifs_next = nullptr;
	// Marks the record as not queued, which rts_ifstate_dequeue tests and link_at asserts.
	ifs->rts_ifs_prev = nullptr;
	ifs->rts_ifs_flags &= (uint16_t)~RTS_IFSTATE_TYPE_FLAG;
	rtsock_ifstates_count--;
	rts_ifstate_update_stats(ifs, 0);
}

// Does nothing for a record that is not queued, so producers can call it without a check. The
// pending operation bits survive and are merged when the record is queued again.
void rts_ifstate_dequeue(struct ifstate *ifs)
{
	if (ifs->rts_ifs_prev == nullptr)
		return;
	// Without client references no cursor can be here and the search is skipped. Cursors are
	// nudged before the delink, while the record still has its neighbours.
	if (ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK)
		for (struct ifstate_client *c = rts_ifs_client_head; c; c = c->rts_ifcl_next)
			if (c->rts_ifcl_curr == ifs)
				rts_ifstate_cursor_nudge(c, 0);
	rts_ifstate_delink(ifs);
}

// --- Producers ------------------------------------------------------------------------

static void free_maps(struct ifstate *ifs)
{
	for (ifs_client_map &m : ifs->rts_ifs_ops)
		ifs_map_free(&m, ifs->rts_ifs_type);
	ifs_map_free(&ifs->rts_ifs_filtered, ifs->rts_ifs_type);
}

// A record whose maps cannot be had is not queued.
static int alloc_maps(struct ifstate *ifs)
{
	int t = ifs->rts_ifs_type;
	if (ifs_type_inline(t)) {   // inline maps: zero in place, no call a map
		ifs->rts_ifs_filtered.icm_bits = 0;
		for (ifs_client_map &m : ifs->rts_ifs_ops)
			m.icm_bits = 0;
		return 0;
	}
	// The first failure stops further allocation, and then all four maps are freed. Maps not
	// reached must therefore come in null, which means a new record has to be zeroed by its
	// creator.
	int e = ifs_map_alloc(&ifs->rts_ifs_filtered, t);
	for (ifs_client_map &m : ifs->rts_ifs_ops)
		if (e == 0)
			e = ifs_map_alloc(&m, t);
	if (e != 0)
		free_maps(ifs);
	return e;
}

// Puts a record in its parent slot and queues an add. A new one needs an empty slot and gets its
// type and maps here; an old one must have a parent, and is taken off the queue and queued again.
// ENOMEM can only come back for a new record.
int rts_ifstate_selective_add_with_mode(struct ifstate *ifs, int type, struct ifstate **slot,
					void **info_out, uint32_t ctmask, int is_new,
					uint16_t scope, int mode)
{
	static const char fn[] = "rts_ifstate_selective_add_with_mode";
	if (methods_of(type) == nullptr)
		panic("%s: add called for %d without any methods!\n", fn, type);
	if (is_new) {
		if (slot == nullptr || *slot != nullptr)
			panic("%s: parent structure %p null or in ifstate chain!\n", fn, (void *)slot);
		// Set before the maps are made and the list head is looked up, since both depend on the
		// type.
		ifs->rts_ifs_type = (uint8_t)type;
		// On failure the slot has not been written, so the caller still owns the record and the
		// parent still looks empty.
		if (alloc_maps(ifs) != 0)
			return ENOMEM;
		ifs->rts_ifs_ptr = slot;
		ifs->rts_ifs_flags |= scope;
		*slot = ifs;
		if (struct ifstate_subs_list *l = subs_list(ifs))
			TAILQ_INIT(l);
	} else {
		if (ifs->rts_ifs_ptr == nullptr)
			panic("%s: expected ifstate %p to have a parent, found none!\n", fn,
			      (void *)ifs);
		rts_ifstate_dequeue(ifs);
	}
	if (info_out != nullptr)
		*info_out = IFS_INFO(ifs);
	// Mode 0 queues at the tail and mode 1 at the head; any other mode attaches the record without
	// queueing it.
	if (mode == 0 || mode == 1)
		rts_ifstate_selective_enqueue(ifs, IFS_OP_ADD, ctmask, ifs->rts_ifs_type,
					      mode == 0 ? 0 : 1, nullptr);
	rts_ifstate_log_producer(0, IFS_INFO(ifs), "Sel Add %x", ctmask);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", fn);
	return 0;
}

int rts_ifstate_new(struct ifstate *ifs, int type, struct ifstate **slot, void **info_out,
		    uint16_t scope, int mode)
{
	static const char fn[] = "rts_ifstate_new";
	if (methods_of(type) == nullptr)
		panic("%s: ifstate_add called for %d without any methods!\n", fn, type);
	// A null slot passes this test but panics in the function called below.
	if (slot != nullptr && *slot != nullptr)
		panic("%s: parent structure %p is already in ifstate chain!\n", fn, (void *)slot);
	return rts_ifstate_selective_add_with_mode(ifs, type, slot, info_out,
						   ifstate_all_clients_mask, 1, scope, mode);
}

// Marks the record changed and moves it to the tail. An unread add keeps its bit, so such a client
// then has 3 pending on a single queue entry.
int rts_ifstate_selective_chg(struct ifstate *ifs, void **info_out, uint32_t ctmask,
			      uint32_t kinds, int itype)
{
	static const char fn[] = "rts_ifstate_selective_chg";
	if (ifs == nullptr)
		panic("%s: null ifstate\n", fn);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", fn);
	int n = kinds_of(ifs->rts_ifs_type);
	int e = 0;
	if (kinds != 0 && n != 0) {
		assert_handle(ifs->rts_ifs_type);
		// Kinds are marked before the record is queued, so a client woken by the enqueue finds
		// them in place. Interest is judged by itype, while the maps are of the record's own type.
		if (struct ifs_flag_block *b = flag_block(ifs)) {
			for (struct ifstate_client *c = rts_ifs_client_head; c && e == 0;
			     c = c->rts_ifcl_next)
				if (interested(c, itype) && selected(c, ctmask))
					e = rts_ifstate_flags_set_interesting(
					    b, n, kinds, c->rts_ifcl_num, ifs->rts_ifs_type);
			b->ifb_kinds |= kinds;
		}
	}
	// A record has one place in the queue, so it leaves the old one first. This also happens after
	// ENOMEM: the change is still queued, and the error means only that kinds are incomplete.
	rts_ifstate_dequeue(ifs);
	rts_ifstate_selective_enqueue(ifs, IFS_OP_CHG, ctmask, itype, 0, nullptr);
	rts_ifstate_log_producer(1, IFS_INFO(ifs), "Sel Chg %x", ctmask);
	if (info_out != nullptr)
		*info_out = IFS_INFO(ifs);
	return e;
}

int rts_ifstate_chg(struct ifstate *ifs, void **info_out, uint32_t kinds)
{
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n", "rts_ifstate_chg");
	return rts_ifstate_selective_chg(ifs, info_out, ifstate_all_clients_mask, kinds,
					 ifs->rts_ifs_type);
}

// Queues a delete and then tries to release the record. If no client is owed the delete it can be
// freed before this returns, so the caller must not use ifs afterwards.
void rts_ifstate_selective_del(struct ifstate *ifs, uint32_t ctmask, int unlink)
{
	static const char fn[] = "rts_ifstate_selective_del";
	if (ifs == nullptr)
		panic("%s: null ifstate\n", fn);
	if (ifs->rts_ifs_ptr == nullptr)
		panic("%s: null ifstate->rts_ifs_ptr\n", fn);
	// Also tells ifs_free later that this record holds a child reference on its parent record.
	ifs->rts_ifs_flags |= RTS_IFSTATE_DELETED;
	// Comes before the slot pointer is cleared, so the statistics take the record off the live
	// count; the enqueue below then adds it to the gone count.
	rts_ifstate_dequeue(ifs);
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	// The child reference keeps the parent record in memory until this one is freed; ifs_free
	// gives it back.
	if (m != nullptr && m->get_suppress != nullptr)
		if (struct ifstate *p = m->get_suppress(IFS_INFO(ifs)))
			p->rts_ifs_refcnt += IFS_CHILD_REF;
	// Without unlink the record stays in its slot, and rts_ifstate_try_release frees no record
	// that has one.
	if (unlink) {
		*ifs->rts_ifs_ptr = nullptr;
		ifs->rts_ifs_ptr = nullptr;
	}
	rts_ifstate_selective_enqueue(ifs, IFS_OP_DEL, ctmask, ifs->rts_ifs_type, 0, nullptr);
	rts_ifstate_log_producer(2, IFS_INFO(ifs), "Sel Del %x", ctmask);
	rts_ifstate_try_release(ifs);
}

// Moves the record to another slot and empties the old one. Its queue place and pending operations
// do not change, so clients are not told.
void rts_ifstate_replace_parent(struct ifstate *ifs, struct ifstate **new_slot)
{
	static const char fn[] = "rts_ifstate_replace_parent";
	if (ifs == nullptr)
		panic("%s: null ifstate: possible change called before add\n", fn);
	if (*new_slot != nullptr)
		panic("%s: new parent structure %p is already in ifstate chain!\n", fn,
		      (void *)new_slot);
	if (ifs->rts_ifs_ptr != nullptr)
		*ifs->rts_ifs_ptr = nullptr;
	ifs->rts_ifs_ptr = new_slot;
	*new_slot = ifs;
}

// --- References and release -----------------------------------------------------------

void rts_ifstate_increment_client_refcount(struct ifstate *ifs)
{
	ifs->rts_ifs_refcnt++;
}

// Returns null when the record was freed by this call; the caller must use the result, not the old
// pointer.
struct ifstate *rts_ifstate_decrement_client_refcount(struct ifstate *ifs)
{
	if ((ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK) == 0)
		panic("ifstate client refcount is zero");
	ifs->rts_ifs_refcnt--;
	// A release can lead back here for the same record. The inner call then only drops its
	// reference and leaves the release to the outer one.
	if (ifs->rts_ifs_flags & RTS_IFSTATE_RELEASING) {
		kern_log(LOG_DEBUG, "%s Loop detected on ifstate %p\n",
			 "rts_ifstate_decrement_client_refcount", (void *)ifs);
		return ifs;
	}
	ifs->rts_ifs_flags |= RTS_IFSTATE_RELEASING;
	struct ifstate *r = rts_ifstate_try_release(ifs);
	// The flag is cleared through the returned pointer, because ifs is no longer valid once it has
	// been freed.
	if (r != nullptr)
		r->rts_ifs_flags &= (uint16_t)~RTS_IFSTATE_RELEASING;
	return r;
}

struct ifstate *rts_ifstate_decrement_child_refcount(struct ifstate *ifs)
{
	// Child references are counted in steps of IFS_CHILD_REF above the client count in the same
	// word, so a value below one step means there are none.
	if (ifs->rts_ifs_refcnt < IFS_CHILD_REF)
		panic("ifstate child refcount is zero");
	ifs->rts_ifs_refcnt -= IFS_CHILD_REF;
	return rts_ifstate_try_release(ifs);
}

static int any_op(struct ifstate *ifs, int op)
{
	return ifs_map_any(&ifs->rts_ifs_ops[op], ifs->rts_ifs_type);
}

// Takes the record off the queue, frees its maps and then the record, by the type's own method if
// it has one. Without that method the memory must have come from M_IFSTATE.
static void ifs_free(struct ifstate *ifs)
{
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	rts_ifstate_log_producer(3, IFS_INFO(ifs), "Free");
	if (ifs->rts_ifs_prev != nullptr)
		rts_ifstate_delink(ifs);
	struct ifstate *parent = nullptr;
	// Only a selective delete took a child reference on the parent.
	if (m != nullptr && m->get_suppress != nullptr && (ifs->rts_ifs_flags & RTS_IFSTATE_DELETED))
		parent = m->get_suppress(IFS_INFO(ifs));
	// Must follow the parent lookup, which is done while the record is whole.
	free_maps(ifs);
	if (ifs->rts_ifs_ackmem != 0)
		kuackmem_ack_offset_set_on_ifstate_delete(ifs);
	if (m != nullptr && m->ifstate_free != nullptr)
		m->ifstate_free(ifs);
	else
		free(ifs, M_IFSTATE);
	// Done last, as it can free the parent record too, and so on up the chain.
	if (parent != nullptr)
		rts_ifstate_decrement_child_refcount(parent);
}

// Frees the record only when it has no parent slot, no client or child reference and no delete
// pending. Returns null if freed, otherwise the record, which may have lost some sub-structure
// nodes.
struct ifstate *rts_ifstate_try_release(struct ifstate *ifs)
{
	if (ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK)
		return ifs;
	ifstate_ack_notify(ifs);
	// Tested again after the hook, so a reference taken there would stop the release.
	if (ifs->rts_ifs_refcnt & IFS_CLIENT_REF_MASK)
		return ifs;
	bool del = any_op(ifs, IFS_OP_DEL);
	if (!del) {
		// A live record with an add or change still unread keeps its nodes too, as those clients
		// have yet to read them.
		if (ifs->rts_ifs_ptr != nullptr && (any_op(ifs, IFS_OP_ADD) || any_op(ifs, IFS_OP_CHG)))
			return ifs;
		// The node callbacks may come back to this function; the extra reference makes such a call
		// return at the first test instead of freeing the record under the walk.
		ifs->rts_ifs_refcnt++;
		struct ifstate_subs_list *l = subs_list(ifs);
		if (l != nullptr && !TAILQ_EMPTY(l))
			rts_ifstate_substruct_release(
			    ifs, l,
			    ifs->rts_ifs_ptr == nullptr ||
				(ifs->rts_ifs_flags & RTS_IFSTATE_DELETED) != 0);
		ifs->rts_ifs_refcnt--;
	}
	// The whole count is tested here, not just the client part, so child records also hold it.
	if (ifs->rts_ifs_ptr != nullptr || ifs->rts_ifs_refcnt != 0 || del)
		return ifs;
	ifs_free(ifs);
	return nullptr;
}

// Writes the type's payload and returns its size. The message code passes a null buffer to learn
// the size first; a type without the method gives 0.
int rts_ifstate_info(struct ifstate *ifs, void *buf)
{
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	if (m == nullptr || m->ifstate_info == nullptr)
		return 0;
	return m->ifstate_info(ifs->rts_ifs_ptr, IFS_INFO(ifs), buf);
}

// --- Sub-structures -------------------------------------------------------------------

static int subs_maps(struct ifstate_subs *node, int type)
{
	if (ifs_type_inline(type))
		return 0;
	// A full set of maps is reused with its bits. A partial set is thrown away and built anew, so
	// a node has either all three or none.
	if (node->ifss_ops[0].icm_words && node->ifss_ops[1].icm_words &&
	    node->ifss_ops[2].icm_words)
		return 0;
	for (ifs_client_map &m : node->ifss_ops)
		ifs_map_free(&m, type);
	for (ifs_client_map &m : node->ifss_ops)
		if (ifs_map_alloc(&m, type) != 0) {
			for (ifs_client_map &f : node->ifss_ops)
				ifs_map_free(&f, type);
			return ENOMEM;
		}
	return 0;
}

int rts_ifstate_takes_subs(struct ifstate *ifs)
{
	return ifs != nullptr && methods_of(ifs->rts_ifs_type) != nullptr && subs_list(ifs) != nullptr;
}

// Notes an add (1), change (2) or delete (3) of one node for the clients registered for the
// record's type. These are the codes of rts_ifsops_to_op, not map indexes. On ENOMEM the node is
// not linked.
int rts_ifstate_substruct_request(struct ifstate *ifs, struct ifstate_subs *node, int op)
{
	int type = ifs->rts_ifs_type;
	const struct ifstate_methods *m = methods_of(type);
	if (m == nullptr || m->get_handle == nullptr)
		panic("Assertion %s (file %s, line %d) failed!",
		      "RTS_IFS_GET_HANDLE(ifstype) != NULL", __FILE__, __LINE__);
	if (int e = subs_maps(node, type))
		return e;
	struct ifstate_subs_list *l = subs_list(ifs);
	// The type has a handle method but no list for this record: success is returned and the node
	// stays unlinked, still the caller's.
	if (l == nullptr)
		return 0;
	if (rts_ifstate_trace_enable)
		kern_log(LOG_DEBUG, "%s: ifs = %p ifss = %p node = %p op = %d\n",
			 "rts_ifstate_substruct_request", (void *)ifs, (void *)l, (void *)node, op);
	const ifs_client_map *want = &rts_ifstate_registry[type].ire_clients;
	// A null back pointer marks an unlinked node, so a new node must arrive zeroed.
	bool linked = node->list.tqe_prev != nullptr;
	if (op == 1) {
		map_copy(&node->ifss_ops[0], want, type);
		IFS_ASSERT(node->list.tqe_prev == NULL);
		TAILQ_INSERT_TAIL(l, node, list);
	} else if (op == 2) {
		map_copy(&node->ifss_ops[1], want, type);
		// A change may be the first request for a node; it is then linked without an add.
		if (!linked)
			TAILQ_INSERT_TAIL(l, node, list);
	} else if (op == 3) {
		map_copy(&node->ifss_ops[2], want, type);
		if (!linked) {
			TAILQ_INSERT_TAIL(l, node, list);
		} else {
			// An add never read cancels with the delete.
			for (uint32_t i = 0; i < (uint32_t)ifs_max_clients; i++)
				if (ifs_map_test(&node->ifss_ops[0], type, i))
					ifs_map_clear(&node->ifss_ops[2], type, i);
			// Cleared only after the loop, which reads the add map. If clients 3 and 5 are wanted
			// and 5 has not read the add, only 3 keeps the delete.
			map_zero(&node->ifss_ops[0], type);
			map_zero(&node->ifss_ops[1], type);
		}
		// Lets rts_ifstate_substruct_release take the node out whether or not the record itself is
		// deleted.
		node->ifss_present = 0;
	}
	// With nothing pending on the record this can free a deleted node at once, so the caller must
	// not touch the node after a delete request.
	rts_ifstate_try_release(ifs);
	return 0;
}

void rts_ifstate_substruct_release(struct ifstate *ifs, struct ifstate_subs_list *list,
				   int rec_deleted)
{
	static const char fn[] = "rts_ifstate_substruct_release";
	int type = ifs->rts_ifs_type;
	struct ifstate_subs *n, *next;
	// The safe form is needed because the body frees the node it stands on.
	TAILQ_FOREACH_SAFE(n, list, list, next) {
		if (rts_ifstate_trace_enable) {
			kern_log(LOG_DEBUG, "%s: ifss = %p\n", fn, (void *)list);
			kern_log(LOG_DEBUG, "%s: Calling rts_subs_op_done for node %p \n", fn,
				 (void *)n);
		}
		bool present = n->ifss_present != 0;
		// The callback also runs for nodes that stay. It is told 1 for a present node and 3 for a
		// removed one, and must not free the node, which is used again below.
		if (n->rts_subs_op_done != nullptr)
			n->rts_subs_op_done(n, present ? 1 : 3, rec_deleted);
		// A present node outlives this call unless the record is deleted or the node is marked to
		// go with it.
		if (present && !rec_deleted && !n->ifss_rel_with_rec)
			continue;
		if (rts_ifstate_dump_in_progress)
			kern_log(LOG_DEBUG, "IFS_SUBS_REL:ifss=%p,next=%p,prev=%p\n", (void *)n,
				 (void *)n->list.tqe_next, (void *)n->list.tqe_prev);
		TAILQ_REMOVE(list, n, list);
		n->list.tqe_prev = nullptr;
		for (ifs_client_map &m : n->ifss_ops)
			ifs_map_free(&m, type);
		// Nodes must be allocated from M_IFSTATE, since they are freed here and not by their
		// callback.
		free(n, M_IFSTATE);
	}
}

// Passes to fn each node of the kind that has something pending for the client, and clears the
// client's bits once fn succeeds.
int rts_ifstate_substruct_update(struct ifstate_client *cl, void *arg, struct ifstate *ifs,
				 int kind, ifs_subs_update_fn fn)
{
	static const char name[] = "rts_ifstate_substruct_update";
	struct ifstate_subs_list *l = subs_list(ifs);
	const struct ifstate_methods *m = methods_of(ifs->rts_ifs_type);
	if (m == nullptr || m->get_handle == nullptr) {
		kern_log(LOG_WARNING,
			 "substruc update is passed an ifstype %d which does not have proper handle",
			 ifs->rts_ifs_type);
		return 0;
	}
	if (rts_ifstate_trace_enable)
		kern_log(LOG_DEBUG, "%s: client = %p ifs = %p ifss = %p \n", name, (void *)cl,
			 (void *)ifs, (void *)l);
	if (l == nullptr)
		return 0;
	struct ifstate_subs *n;
	TAILQ_FOREACH(n, l, list) {
		if (n->ifss_kind != kind)
			continue;
		int op = rts_ifsops_to_op(n->ifss_ops, cl, ifs->rts_ifs_type);
		if (op == 0)
			continue;
		if (rts_ifstate_trace_enable)
			kern_log(LOG_DEBUG, "%s: Calling rts_subs_update for node %p op %d\n", name,
				 (void *)n, op);
		// On an error this node and the later ones keep their bits and are offered again next
		// time; the earlier ones are already done.
		if (int e = fn(arg, n, op))
			return e;
		// All three maps are cleared because one code covers them: an add and a change both
		// pending go out as a single add.
		for (ifs_client_map &mm : n->ifss_ops)
			ifs_map_clear(&mm, ifs->rts_ifs_type, cl->rts_ifcl_num);
	}
	return 0;
}

// Shows the nodes of one kind without clearing anything, so it can be repeated. Unlike the update
// above, it also passes nodes with nothing pending, as op 0. The callback must not remove the
// node.
int rts_ifstate_substruct_list_walk(struct ifstate_client *cl, struct ifstate *ifs, int kind,
				    ifs_subs_walk_fn fn, int stop_on_error)
{
	struct ifstate_subs_list *l = subs_list(ifs);
	if (l == nullptr)
		return 0;
	struct ifstate_subs *n;
	TAILQ_FOREACH(n, l, list) {
		if (n->ifss_kind != kind)
			continue;
		// Without a client the code comes from the node's state: 1 if present, 3 if removed.
		int op = cl != nullptr ? rts_ifsops_to_op(n->ifss_ops, cl, ifs->rts_ifs_type)
				       : (n->ifss_present ? 1 : 3);
		int e = fn(cl, n, op);
		// Unless stop_on_error is set, errors are dropped and the walk returns 0.
		if (e != 0 && stop_on_error)
			return e;
	}
	return 0;
}

// Returns -1 and changes nothing when either record takes no nodes. The node's maps move as they
// are, so both record types must use the same map form, inline or wide.
int rts_ifstate_substruct_replace_parent(struct ifstate *old_ifs, struct ifstate_subs *node,
					 struct ifstate *new_ifs)
{
	struct ifstate_subs_list *ol = subs_list(old_ifs), *nl = subs_list(new_ifs);
	if (ol == nullptr || nl == nullptr)
		return -1;
	if (node->list.tqe_prev != nullptr)
		TAILQ_REMOVE(ol, node, list);
	TAILQ_INSERT_TAIL(nl, node, list);
	// The new record may have nothing pending, in which case a removed node is freed at once; the
	// caller should not rely on it afterwards.
	rts_ifstate_try_release(new_ifs);
	return 0;
}

void rts_ifstate_substruct_set_interesting(struct ifstate_client *cl,
					   struct ifstate_subs_list *list, int type)
{
	struct ifstate_subs *n;
	TAILQ_FOREACH(n, list, list)
		if (n->ifss_present)
			ifs_map_set(&n->ifss_ops[0], type, cl->rts_ifcl_num);
}

// --- Set-up and fix-up ----------------------------------------------------------------

void rts_ifstate_init(uint32_t num_types, uint32_t num_client_types)
{
	ifstate_num_types = num_types;
	ifstate_max_client_types = num_client_types;
	// One bit per client type: 5 types give 0x1f. The count must stay below 32 for the shift to be
	// valid.
	ifstate_all_clients_mask = (1u << num_client_types) - 1;
	rts_ifstate_head = nullptr;
	// Set together with the head; a tail left from before would make the next append write into an
	// old record.
	rts_ifstate_tail = &rts_ifstate_head;
	rtsock_ifstates_count = 0;
	rts_ifs_client_head = nullptr;
	if (ifs_map_alloc(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE) != 0)
		panic("%s No memory!\n", "rts_ifstate_init");
	bzero(&rts_ifs_stats, sizeof(rts_ifs_stats));
	client_methods = (const struct ifstate_client_methods **)malloc(
	    num_client_types * sizeof(void *), M_IFSTATE, M_NOWAIT | M_ZERO);
	// Memory is asked for without waiting, and a failure this early panics because the client code
	// cannot run without the table.
	if (client_methods == nullptr)
		panic("%s No memory!\n", "rts_ifstate_init");
	// An empty list's end pointer refers to its own first pointer, the same form as
	// rts_ifstate_tail.
	rts_ifstate_tracerec_head = {nullptr, &rts_ifstate_tracerec_head.tl_first, 0};
	rts_ifstate_tracerec_head_dump = {nullptr, &rts_ifstate_tracerec_head_dump.tl_first, 0};
	rts_ifs_env_init();
}

static void fixup_map(ifs_client_map *m, int type)
{
	ifs_map_free(m, type);
}

// Drops the maps of one record, with all the bits in them. That loses nothing only because
// rts_ifstate_fixup insists that there are no clients.
static void fixup_record(struct ifstate *ifs)
{
	int t = ifs->rts_ifs_type;
	for (ifs_client_map &m : ifs->rts_ifs_ops)
		fixup_map(&m, t);
	fixup_map(&ifs->rts_ifs_filtered, t);
	// An inline type is done here: the kind, own and node maps below are visited for wide types
	// only.
	if (ifs_type_inline(t))
		return;
	const struct ifstate_methods *m = methods_of(t);
	if (m == nullptr || m->get_handle == nullptr)
		return;
	if (struct ifs_flag_block *b = (struct ifs_flag_block *)m->get_handle(ifs, 0))
		for (int i = 0; i < kinds_of(t); i++)
			fixup_map(&b->ifb_maps[i], t);
	if (auto *own = (ifs_client_map *)m->get_handle(ifs, IFS_HANDLE_MAP))
		fixup_map(own, t);
	if (struct ifstate_subs_list *l = subs_list(ifs)) {
		struct ifstate_subs *n;
		TAILQ_FOREACH(n, l, list)
			for (ifs_client_map &mm : n->ifss_ops)
				fixup_map(&mm, t);
	}
}

// Cuts the client limit to 63, which makes a wide map one word: (63 + 1) / 64 = 1. It has to run
// before the first client appears.
void rts_ifstate_fixup(int max_clients, int max_peer)
{
	if (ifstate_clients_count != 0 || rts_ifs_client_head != nullptr)
		panic("Client Present during ifstate fixup");
	// Only exactly 63 clients is accepted, and fewer than 64 peers.
	if (max_clients != 63 || max_peer >= 64)
		panic("rts_ifstate_fixup: invalid arguments");
	// Reaches queued records only. Their maps, the reserved map and the registry maps are all
	// dropped before the new limits are stored below.
	for (struct ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
		fixup_record(r);
	fixup_map(&rts_clients_reserved, IFS_REGISTRY_RESV_INLINE);
	for (uint32_t t = 0; rts_ifstate_registry != nullptr && t < ifstate_num_types; t++)
		fixup_map(&rts_ifstate_registry[t].ire_clients, (int)t);
	ifs_max_clients = max_clients;
	max_peer_listeners = max_peer;
	rts_ifstate_alloc_registry = ~0ULL;
}

} // extern "C"
