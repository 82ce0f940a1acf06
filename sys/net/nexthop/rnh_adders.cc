// Which routing-socket clients added a next hop: 64-bit adders patterns,
// each distinct one stored once with a count of the next hops naming it,
// and the add, change and delete steps the servers share, with the
// corrections a replica applies from its master's TLVs.

#include "dev/qvthost/qvthost.h"
#include "net/lookup/itable16.h"
#include "net/lookup/patricia.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
// Keeps two views of one set of elements: a patricia tree finds an element by its pattern, an
// index table by the 16-bit number a next hop stores in rnh_adders_idx. Bit n of a pattern stands
// for client n, and index 0 means no adders and is not counted. On the master side, add and delete
// flip one client's bit and move one reference with it; on a replica the whole pattern comes from
// a TLV and the references follow the difference. rnh_adders_lookup_init must run before a nonzero
// pattern is inserted.
extern uint8_t bits_set_in_byte[256];

struct patricia_root *nh_adders_patroot;
struct itable16 *nh_adders_itable;
}

namespace {

// The all-zero pattern's element. It occupies index 0 so that no real pattern is given that
// number; its count is never touched.
struct nh_adders_elem *empty_elem;

// Queues a replication change of a next hop's record for its clients.
void repl_chg(rnh_t *nh, int kind)
{
	(void)kind;
	rts_rnh_ifstate_change(nh);
}

// True where this system decides who the adders are. A private next hop counts as such even on a
// replicated system, so its record is kept here and not taken from TLVs.
bool master_side(const rnh_t *nh)
{
	return !IS_REPLICATED() || rnh_is_private(nh);
}

// Clients from 64 up have no bit, and shifting by 64 or more would be undefined. The 0 makes
// is_nh_adder answer no for them and clear_nh_adder leave the pattern as it was.
uint64_t bit_of(uint32_t client)
{
	return client < 64 ? 1ull << client : 0;
}

// The shared step of every pattern change. set_nh_adder stops at a failed
// release and keeps the old index on a failed insert.
int change_pattern(rnh_t *nh, uint64_t pattern, int must, bool strict)
{
	uint16_t old = nh->rnh_adders_idx;
	// A next hop without adders holds no count on an element, so there is nothing to give back.
	if (rnh_get_pattern_from_idx(old) != 0) {
		int e = rnh_update_adder_pattern_refcnt(old, -1);
		if (e != 0 && strict)
			return e;
	}
	uint16_t idx = 0;
	int e = rnh_insert_adder_pattern(pattern, &idx, must);
	if (e == 0 || !strict)
		nh->rnh_adders_idx = e == 0 ? idx : 0;
	return e;
}

} // namespace

extern "C" {

void rnh_adders_lookup_init(void)
{
	nh_adders_patroot = (struct patricia_root *)malloc(sizeof(struct patricia_root),
							   M_RTNEXTHOP, M_WAITOK | M_ZERO);
	KASSERT(nh_adders_patroot != nullptr, ("nh_adders_patroot"));
	// The key is the 8 pattern bytes, located by their distance from the end of the patnode, so
	// the pattern has to stay behind the node in the struct.
	patricia_root_init(nh_adders_patroot, 0, 8,
			   (uint8_t)(offsetof(struct nh_adders_elem, nh_adder_pattern) -
				     sizeof(struct patnode)));
	struct itable16_params p = {0, 0, 0, 0, ITABLE_DEFAULT_MASK};
	nh_adders_itable = itable16_create(&p);
	KASSERT(nh_adders_itable != nullptr, ("nh_adders_itable"));
	itable16_set_packed(nh_adders_itable, 1);
	auto *new_elem = (struct nh_adders_elem *)malloc(sizeof(struct nh_adders_elem), M_RTNEXTHOP,
							 M_WAITOK | M_ZERO);
	KASSERT(new_elem != nullptr, ("new_elem"));
	patricia_node_init_length(&new_elem->nh_adder_patnode, 8);
	if (!patricia_add(nh_adders_patroot, &new_elem->nh_adder_patnode))
		panic("%s", "patricia_add(nh_adders_patroot, &(new_elem->nh_adder_patnode))");
	uint16_t zero_itab_idx = 0;
	// Claims slot 0 before any other insert; rnh_insert_adder_pattern panics if it is ever handed
	// index 0.
	if (itable16_insert(nh_adders_itable, new_elem, &zero_itab_idx) != 0)
		panic("%s", "!itable16_insert(nh_adders_itable, new_elem, &zero_itab_idx)");
	empty_elem = new_elem;
}

// Takes the patterns down again (the tests start over each time).
void rnh_adders_lookup_fini(void)
{
	if (nh_adders_itable == nullptr)
		return;
	uint16_t key = 0, out = 0;
	for (;;) {
		// Each round starts from the beginning again, because the entry found in the round before
		// is already removed and freed.
		auto *e = (struct nh_adders_elem *)itable16_getnext(nh_adders_itable, nullptr, &out,
								    ITABLE_WALK_ALL);
		if (e == nullptr)
			break;
		key = out;
		patricia_delete(nh_adders_patroot, &e->nh_adder_patnode);
		itable16_remove(nh_adders_itable, &key);
		free(e, M_RTNEXTHOP);
	}
	itable16_destroy(nh_adders_itable);
	nh_adders_itable = nullptr;
	free(nh_adders_patroot, M_RTNEXTHOP);
	nh_adders_patroot = nullptr;
	empty_elem = nullptr;
}

// Index 0 and an index with no element both read as the empty pattern; only the second is logged.
uint64_t rnh_get_pattern_from_idx(uint16_t idx)
{
	if (idx == 0 || nh_adders_itable == nullptr)
		return 0;
	auto *e = (struct nh_adders_elem *)itable16_lookup(nh_adders_itable, &idx);
	if (e == nullptr) {
		kern_log(LOG_DEBUG, "%s(): could not find itable index %u\n",
			 "rnh_get_pattern_from_idx", idx);
		return 0;
	}
	return e->nh_adder_pattern;
}

struct nh_adders_elem *rnh_get_elem_from_adder_pattern(uint64_t pattern)
{
	if (nh_adders_patroot == nullptr)
		return nullptr;
	struct patnode *n = patricia_get(nh_adders_patroot, 8, &pattern);
	return n != nullptr ? PATNODE_TO_STRUCT(struct nh_adders_elem, nh_adder_patnode, n)
			    : nullptr;
}

// Takes one count on the pattern's element, making the element if this is its first user. The
// caller owes one rnh_update_adder_pattern_refcnt(idx, -1) for each nonzero index it gets. With
// must set the allocation may sleep; otherwise a shortage comes back as ENOMEM.
int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *idx, int must)
{
	static const char fn[] = "rnh_insert_adder_pattern";
	if (pattern == 0) {
		*idx = 0;
		return 0;
	}
	if (struct nh_adders_elem *e = rnh_get_elem_from_adder_pattern(pattern)) {
		e->nh_adder_refcnt++;
		*idx = e->nh_adder_idx;
		return 0;
	}
	auto *e = (struct nh_adders_elem *)malloc(sizeof(struct nh_adders_elem), M_RTNEXTHOP,
						  (must ? M_WAITOK : M_NOWAIT) | M_ZERO);
	if (e == nullptr) {
		if (must)
			panic("%s", "new_elem");
		kern_log(LOG_DEBUG, "%s(): Unable to allocate a new element for pattern 0x%llx\n", fn,
			 (unsigned long long)pattern);
		return ENOMEM;
	}
	uint16_t n = 0;
	if (int err = itable16_alloc(nh_adders_itable, e, &n, ITABLE_PUBLIC)) {
		free(e, M_RTNEXTHOP);
		kern_log(LOG_DEBUG, "%s(): Unable to allocate a new element for pattern 0x%llx\n", fn,
			 (unsigned long long)pattern);
		return err;
	}
	if (n == 0)
		panic("%s", "new_itab_idx");
	e->nh_adder_pattern = pattern;
	patricia_node_init_length(&e->nh_adder_patnode, 8);
	if (!patricia_add(nh_adders_patroot, &e->nh_adder_patnode))
		panic("%s", "patricia_added");
	e->nh_adder_refcnt = 1;
	e->nh_adder_idx = n;
	*idx = n;
	return 0;
}

int rnh_update_adder_pattern_refcnt(uint16_t idx, int delta)
{
	if (idx == 0) {
		kern_log(LOG_DEBUG,
			 "%s(): attempt to update the refcount of unused (%uth) itable element\n",
			 "rnh_update_adder_pattern_refcnt", idx);
		return EINVAL;
	}
	uint16_t key = idx;
	auto *e = nh_adders_itable != nullptr
			  ? (struct nh_adders_elem *)itable16_lookup(nh_adders_itable, &key)
			  : nullptr;
	if (e == nullptr)
		return ENOENT;
	// A delta of -1 becomes 0xffffffff, and the unsigned addition wraps to one less: 3 turns into
	// 2.
	e->nh_adder_refcnt += (uint32_t)delta;
	if (e->nh_adder_refcnt == 0) {
		// The element leaves both the tree and the table before it is freed, since either one
		// would still lead to it.
		if (!patricia_delete(nh_adders_patroot, &e->nh_adder_patnode))
			panic("%s",
			      "patricia_delete(nh_adders_patroot, &(elem->nh_adder_patnode))");
		itable16_remove(nh_adders_itable, &key);
		free(e, M_RTNEXTHOP);
	}
	return 0;
}

void remove_adder_refcount_for_nh(rnh_t *nh)
{
	if (nh->rnh_adders_idx != 0)
		rnh_update_adder_pattern_refcnt(nh->rnh_adders_idx, -1);
	// With the index at 0 a second call gives nothing back twice.
	nh->rnh_adders_idx = 0;
}

int count_nh_adders_in_pattern(uint64_t pattern)
{
	int n = 0;
	// Adds one table entry for each of the eight bytes, lowest byte first.
	for (int i = 0; i < 8; i++)
		n += bits_set_in_byte[(pattern >> (i * 8)) & 0xff];
	return n;
}

int count_nh_adders(const rnh_t *nh)
{
	return count_nh_adders_in_pattern(rnh_get_pattern_from_idx(nh->rnh_adders_idx));
}

int is_nh_adder(const rnh_t *nh, uint32_t client)
{
	return (rnh_get_pattern_from_idx(nh->rnh_adders_idx) & bit_of(client)) != 0;
}

// Works out the new pattern and swaps it in through change_pattern. With client 5 joining pattern
// 0x3 the next hop moves from the element for 0x3 to the one for 0x23, which it may share with
// other next hops. The reference count of the next hop itself is left to the caller.
int set_nh_adder(rnh_t *nh, uint32_t client, int must)
{
	if (client >= 64)
		return EINVAL;
	uint64_t p = rnh_get_pattern_from_idx(nh->rnh_adders_idx) | bit_of(client);
	return change_pattern(nh, p, must, true);
}

int clear_nh_adder(rnh_t *nh, uint32_t client, int must)
{
	uint64_t p = rnh_get_pattern_from_idx(nh->rnh_adders_idx) & ~bit_of(client);
	return change_pattern(nh, p, must, false);
}

int rnh_tlv_find(const struct rnh_req_tlvs *tlvs, uint32_t type,
		 const struct rnh_req_tlv **out)
{
	*out = nullptr;
	if (tlvs == nullptr || tlvs->rtl_elems == nullptr)
		return 0;
	for (unsigned i = 0; i < tlvs->rtl_count; i++) {
		if (tlvs->rtl_elems[i].rte_type == type) {
			*out = &tlvs->rtl_elems[i];
			return 1;
		}
	}
	return 0;
}

// The return value tells whether the TLV is there, not whether adders exist. One with no data or
// fewer than 8 bytes gives pattern 0, which a caller applies as no adders, while a missing TLV
// leaves the record alone.
int get_nh_adders(uint64_t *pattern, const struct rnh_req_tlvs *tlvs)
{
	const struct rnh_req_tlv *t;
	if (!rnh_tlv_find(tlvs, RNH_TLV_ADDERS, &t))
		return 0;
	uint64_t v = 0;
	if (t->rte_data != nullptr && t->rte_len >= 8)
		memcpy(&v, t->rte_data, 8);
	*pattern = v;
	return 1;
}

// Makes a replica's record equal to the master's and moves the next hop's references by the net
// change in adders. Going from 0x7 to 0x9 adds client 3 and removes clients 1 and 2, so added is
// 1, removed is 2 and one reference is dropped.
int update_nh_adders(rnh_t *nh, uint64_t pattern, int must)
{
	static const char fn[] = "update_nh_adders";
	KASSERT(IS_REPLICATED(), ("IS_REPLICATED()"));
	uint64_t old = rnh_get_pattern_from_idx(nh->rnh_adders_idx);
	if (old == pattern) {
		repl_chg(nh, 2);
		// No reference changes hands here, so no rnh_unref would notice that the count is already
		// 0; the check is made by hand.
		if (pattern == 0 && (nh->rnh_flags & RNHF_REFCNT) && nh->rnh_refcnt == 0)
			rnh_noref(nh);
		return 0;
	}
	int added = count_nh_adders_in_pattern(pattern & ~old);
	int removed = count_nh_adders_in_pattern(old & ~pattern);
	// More adders leaving than references held would leave the next hop
	// counted wrong: refuse before anything changes.
	if (removed > added && nh->rnh_refcnt < (uint32_t)(removed - added)) {
		kern_log(LOG_ERR, "%s(): nh refcnt inconsistent\n", fn);
		return EINVAL;
	}
	if (int e = change_pattern(nh, pattern, must, true))
		return e;
	// Queued before the references move, because the last rnh_unref can pass the next hop to
	// rnh_noref.
	repl_chg(nh, 3);
	for (int i = added; i > removed; i--)
		rnh_ref(nh);
	for (int i = removed; i > added; i--)
		rnh_unref(nh);
	return 0;
}

int rnh_dc_post_add_processing(uint32_t client, rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	if (master_side(nh)) {
		// A client without an adder bit would hold a reference no
		// delete can give back.
		if (client >= 64)
			return EINVAL;
		// One client holds at most one reference through its bit, so a second add by the same
		// client is refused before anything is counted.
		if (is_nh_adder(nh, client))
			return EACCES;
		rnh_ref(nh);
		set_nh_adder(nh, client, 1);
		nh->rnh_kflags |= RNHKF_ADDERS;
		if (!rnh_is_private(nh))
			repl_chg(nh, 2);
	} else {
		uint64_t p;
		if (get_nh_adders(&p, tlvs)) {
			nh->rnh_kflags |= RNHKF_ADDERS;
			if (int e = update_nh_adders(nh, p, 1))
				return e;
		}
	}
	// The master side has just set RNHKF_ADDERS, so it always gets here; a replica does only if
	// that flag or RNHKF_AF_FIXED is on.
	if (nh->rnh_kflags & (RNHKF_ADDERS | RNHKF_AF_FIXED)) {
		const struct rnh_req_tlv *el = tlvs != nullptr ? tlvs->rtl_elems : nullptr;
		uint8_t n = tlvs != nullptr ? tlvs->rtl_count : 0;
		return fixup_nh_af_iflidx_and_pfe_idl(nh, el, n, RNH_TLV_AF, RNH_TLV_IFL_INDEX,
						      (nh->rnh_kflags & RNHKF_ADDERS) ? 1 : 0);
	}
	return 0;
}

int rnh_dc_change_processing(rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	uint64_t p;
	// A change leaves the adders alone on the master side; only a replica may have a new pattern
	// to take over.
	if (!master_side(nh) && get_nh_adders(&p, tlvs)) {
		nh->rnh_kflags |= RNHKF_ADDERS;
		if (int e = update_nh_adders(nh, p, 1))
			return e;
	}
	if (nh->rnh_kflags & (RNHKF_ADDERS | RNHKF_AF_FIXED)) {
		const struct rnh_req_tlv *el = tlvs != nullptr ? tlvs->rtl_elems : nullptr;
		uint8_t n = tlvs != nullptr ? tlvs->rtl_count : 0;
		return fixup_nh_af_iflidx_and_pfe_idl(nh, el, n, RNH_TLV_AF, RNH_TLV_IFL_INDEX,
						      nh->rnh_pfe);
	}
	return 0;
}

// The master side gives back the one reference the client's add took. A replica clears the whole
// pattern, which drops the references of all its adders together. A replica's next hop without
// RNHKF_ADDERS loses no reference here and is only checked for having none left.
int rnh_dc_delete_processing(uint32_t client, rnh_t *nh)
{
	if (master_side(nh)) {
		if (!is_nh_adder(nh, client))
			return EPERM;
		clear_nh_adder(nh, client, 1);
		if (!rnh_is_private(nh))
			repl_chg(nh, 2);
		// Lowered directly instead of through rnh_unref, because the test for the last reference
		// follows below for both paths and rnh_noref must not run twice.
		if (nh->rnh_refcnt != 0)
			nh->rnh_refcnt--;
	} else if (nh->rnh_kflags & RNHKF_ADDERS) {
		return update_nh_adders(nh, 0, 1);
	} else if (!(nh->rnh_flags & RNHF_REFCNT)) {
		return EOPNOTSUPP;
	}
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
	return 0;
}

// Run on the next hops of a walk, with one record shared by all of them. Zero family, null_ifl_idx
// and zero pfe each mean leave that field alone.
int rnh_set_af_flags_and_pfe(rnh_t *nh, void *arg)
{
	auto *rec = (struct rnh_fixup_rec *)arg;
	if (nh == nullptr || rec == nullptr)
		return EINVAL;
	bool af_changed = false;
	if (nh->rnh_uflags & 0x20) {
		// This clears the family in the shared record, so next hops visited later in the same walk
		// do not get it either.
		rec->rf_af = 0;
	} else if (rec->rf_af != 0 && rec->rf_af != nh->rnh_af && !(nh->rnh_uflags & 0x8)) {
		nh->rnh_af = rec->rf_af;
		af_changed = true;
	}
	// A single rnh_change covers both fields when family and interface index change together.
	if (rec->rf_ifl_index != null_ifl_idx && rec->rf_ifl_index != nh->rnh_ifl_index) {
		nh->rnh_ifl_index = rec->rf_ifl_index;
		rnh_change(nh);
	} else if (af_changed) {
		rnh_change(nh);
	}
	if (rec->rf_pfe != 0)
		rnh_set_pfe(nh, &rec->rf_pfe);
	return 0;
}

int fixup_nh_af_iflidx_and_pfe_idl(rnh_t *nh, const struct rnh_req_tlv *elems, uint8_t count,
				   uint32_t af_type, uint32_t ifl_type, uint8_t pfe)
{
	uint8_t af = 0;
	uint32_t ifl = null_ifl_idx;
	// If a type occurs more than once the last one counts, unlike rnh_tlv_find, which stops at the
	// first.
	for (unsigned i = 0; elems != nullptr && i < count; i++) {
		if (elems[i].rte_type == af_type)
			af = (uint8_t)elems[i].rte_word;
		else if (elems[i].rte_type == ifl_type)
			ifl = elems[i].rte_word;
	}
	if (nh->rnh_uflags & 0x20) {
		af = 0;
	} else if (af != 0) {
		nh->rnh_kflags |= RNHKF_AF_FIXED;
		// rnh_set_af_flags_and_pfe passes over the family of next hops with this flag, so the one
		// the request names gets it here.
		if ((nh->rnh_uflags & 0x8) && af != nh->rnh_af) {
			nh->rnh_af = af;
			rnh_change(nh);
		}
	}
	if (af == 0 && pfe == 0 && ifl == null_ifl_idx)
		return 0;
	struct rnh_fixup_rec rec = {0, af, ifl, pfe, 0};
	return rnh_traverse(nh, &rec, rnh_set_af_flags_and_pfe) != 0 ? EINVAL : 0;
}

} // extern "C"
