// Indexed next hops: a member per forwarding class, several members of
// one class first combined into a unilist; equal ones shared through a
// tree keyed by their entries, and a deleted one kept there (refusing
// equal requests) until its replication record goes.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct patricia_root rnh_idxd_root;

namespace {

bool root_ready;

const struct rnh_idxd_nh_desc *idesc_at(const void *descs, uint32_t i)
{
	return (const struct rnh_idxd_nh_desc *)((const uint8_t *)descs +
						 i * RNH_IDXD_NH_DESC_LEN);
}

struct rnh_idxd *as_idxd(rnh_t *nh)
{
	return (struct rnh_idxd *)nh;
}

// The request's descriptors by class slot: how many, and their positions
// in request order.
struct slots {
	uint16_t count[RNH_IDXD_SLOTS];
	uint16_t first[RNH_IDXD_SLOTS];
	uint16_t *order;        // descriptor positions grouped by slot
	uint16_t start[RNH_IDXD_SLOTS];
	uint32_t ndesc;
	uint32_t used;
	bool has_default;
};

int slot_of(const struct rnh_idxd_nh_desc *d, uint32_t max_fc)
{
	if (d->id_class == RNH_IDXD_DEFAULT_CLASS)
		return RNH_IDXD_SLOTS - 1;
	if (d->id_class > max_fc || d->id_class >= RNH_IDXD_SLOTS - 1)
		return -1;
	return (int)d->id_class;
}

// A declared length under one descriptor or past what is left would
// step outside the block: refused like any other malformed descriptor.
int check_desc(const struct rnh_idxd_nh_desc *d, uint32_t remaining)
{
	if (remaining < RNH_IDXD_NH_DESC_LEN || d->id_len < RNH_IDXD_NH_DESC_LEN ||
	    d->id_len > remaining || d->id_reserved != 0)
		return EINVAL;
	if (d->id_type == 0 && (d->id_nh_index == 0 || d->id_len != RNH_IDXD_NH_DESC_LEN))
		return EINVAL;
	if (d->id_len > RNH_IDXD_NH_DESC_LEN && d->id_gw_count < 2)
		return EINVAL;
	return 0;
}

int sort_slots(const void *descs, uint16_t total, uint32_t max_fc, slots *s)
{
	memset(s, 0, sizeof *s);
	uint32_t remaining = total, n = 0;
	int8_t slot_seen[RNH_IDXD_SLOTS] = {};
	// First pass: count per slot.
	for (; remaining != 0; n++) {
		const struct rnh_idxd_nh_desc *d = idesc_at(descs, n);
		if (int e = check_desc(d, remaining))
			return e;
		int slot = slot_of(d, max_fc);
		if (slot < 0 || s->count[slot] >= RNHL_MAX_MEMBERS)
			return EINVAL;
		if (!slot_seen[slot]) {
			slot_seen[slot] = 1;
			s->first[slot] = (uint16_t)n;
			s->used++;
		}
		s->count[slot]++;
		uint32_t step = (d->id_len + 3u) & ~3u;
		remaining = step >= remaining ? 0 : remaining - step;
	}
	s->ndesc = n;
	s->has_default = s->count[RNH_IDXD_SLOTS - 1] != 0;
	if (n == 0)
		return 0;
	s->order = (uint16_t *)malloc(n * sizeof(uint16_t), M_TEMP, M_NOWAIT);
	if (s->order == nullptr)
		return ENOMEM;
	uint16_t at = 0, fill[RNH_IDXD_SLOTS];
	for (int k = 0; k < RNH_IDXD_SLOTS; k++) {
		s->start[k] = at;
		fill[k] = at;
		at = (uint16_t)(at + s->count[k]);
	}
	for (uint32_t i = 0; i < n; i++)
		s->order[fill[slot_of(idesc_at(descs, i), max_fc)]++] = (uint16_t)i;
	return 0;
}

int validate(uint8_t type, uint16_t total, const void *descs, slots *s)
{
	if (type != RNH_INDEXED)
		return EINVAL;
	uint32_t max_fc = rnh_idxd_max_fc();
	if (total != 0) {
		if (descs == nullptr || total < RNH_IDXD_NH_DESC_LEN)
			return EINVAL;
		const struct rnh_idxd_nh_desc *d0 = idesc_at(descs, 0);
		if (d0->id_reserved != 0 || d0->id_len < RNH_IDXD_NH_DESC_LEN || d0->id_len > total)
			return EINVAL;
	}
	if (int e = sort_slots(descs, total, max_fc, s))
		return e;
	if (!s->has_default && s->used != max_fc)
		return EINVAL;
	if (s->used < 2)
		return EINVAL;
	if (s->used > max_fc)
		return E2BIG;
	if (max_fc > RNHL_MAX_MEMBERS)
		return EINVAL;
	return 0;
}

// The unilist member form of an indexed descriptor.
void to_list_desc(const struct rnh_idxd_nh_desc *d, struct rnh_nh_desc *o)
{
	memset(o, 0, sizeof *o);
	o->nd_len = RNH_NH_DESC_LEN;
	o->nd_type = d->id_type;
	o->nd_flags = d->id_flags;
	o->nd_ifl_index = d->id_ifl_index;
	o->nd_nh_index = d->id_nh_index;
	o->nd_addi_index = d->id_addi_index;
	o->nd_tagp = d->id_tagp;
	o->nd_msg_tagp = d->id_msg_tagp;
	o->nd_gw = d->id_gw;
	o->nd_gw_count = d->id_gw != nullptr && d->id_gw->sa != nullptr ? 1 : 0;
	o->nd_weight = d->id_weight;
	o->nd_opaque = d->id_opaque;
	o->nd_detail = d->id_detail;
	o->nd_detail_word = d->id_detail_word;
}

// Slots with several members become unilists, members in the reverse of
// their request order.
int class_lists(rtb_t *rtb, const void *descs, const slots *s, uint8_t af, rnh_t **lists)
{
	for (int k = 0; k < RNH_IDXD_SLOTS; k++) {
		uint32_t n = s->count[k];
		if (n < 2)
			continue;
		auto *recs = (struct rnh_nh_desc *)malloc(n * sizeof(struct rnh_nh_desc), M_TEMP,
							   M_NOWAIT);
		if (recs == nullptr)
			return ENOMEM;
		for (uint32_t j = 0; j < n; j++)
			to_list_desc(idesc_at(descs, s->order[s->start[k] + n - 1 - j]), &recs[j]);
		int e = rnhlist_request(rtb, RNH_UNILIST, (uint16_t)(n * RNH_NH_DESC_LEN), recs,
					idesc_at(descs, s->first[k])->id_list_index, af, rtb->rtb_id,
					&lists[k], null_ifl_idx, 0, 0, 0);
		free(recs, M_TEMP);
		if (e != 0)
			return e;
	}
	return 0;
}

void lists_release(rnh_t **lists)
{
	for (int k = 0; k < RNH_IDXD_SLOTS; k++) {
		if (lists[k] != nullptr) {
			rnh_ref(lists[k]);
			rnh_unref(lists[k]);
		}
	}
}

int single_member(rtb_t *rtb, const struct rnh_idxd_nh_desc *d, uint8_t af,
		  struct rnh_token_save *tok, rnh_t **out)
{
	static const char fn[] = "rnhidxd_request";
	*out = nullptr;
	if (d->id_nh_index != 0 && d->id_len == RNH_IDXD_NH_DESC_LEN) {
		if (rnh_t *m = rnh_lookup_check(d->id_nh_index)) {
			// A master applies the private-member rule to members named
			// by index too; a replica follows the master's choice.
			if (!IS_REPLICATED() && !rnh_member_private_ok(m)) {
				kern_log(LOG_ERR, "%s: Attempt to point to private nexthop %d\n", fn,
					 m->rnh_index);
				return EPERM;
			}
			*out = m;
			return 0;
		}
		if (d->id_type == 0) {
			if (IS_REPLICATED())
				return rnh_alloc_dead_nexthop(rtb, d->id_nh_index, out);
			return ENOENT;
		}
	}
	struct rnh_nh_desc ld;
	to_list_desc(d, &ld);
	rnh_t *m = nullptr;
	if (int e = rnh_member_by_gateway(rtb, &ld, 0, af, tok, 0, &m))
		return e;
	if (m == nullptr)
		return ENOENT;
	*out = m;
	return 0;
}

uint64_t entry_value(const struct rnh_idxd_entry &e)
{
	return (uint64_t)e.ie_class << 32 | e.ie_nh->rnh_index;
}

void insert_sorted(struct rnh_idxd *x, uint32_t cls, rnh_t *m)
{
	struct rnh_idxd_entry e = {cls, m};
	uint64_t v = entry_value(e);
	uint32_t i = x->ri_count;
	while (i > 0 && entry_value(x->ri_entries[i - 1]) > v) {
		x->ri_entries[i] = x->ri_entries[i - 1];
		i--;
	}
	x->ri_entries[i] = e;
	x->ri_count++;
}

size_t idxd_size(uint32_t count)
{
	return offsetof(struct rnh_idxd, ri_entries) + count * sizeof(struct rnh_idxd_entry);
}

uint32_t key_len(uint32_t count)
{
	return 2 + 8 * count;
}

// The key: the entry count, then each entry's value, most significant
// byte first, so that tree order is entry order.
void make_key(struct rnh_idxd *x)
{
	uint8_t *k = x->ri_key;
	k[0] = (uint8_t)(x->ri_count >> 8);
	k[1] = (uint8_t)x->ri_count;
	for (uint32_t i = 0; i < x->ri_count; i++) {
		uint64_t v = entry_value(x->ri_entries[i]);
		for (int b = 0; b < 8; b++)
			k[2 + 8 * i + b] = (uint8_t)(v >> (56 - 8 * b));
	}
}

struct rnh_idxd *tree_get(struct rnh_idxd *x)
{
	struct patnode_ext *n =
	    patricia_get_ext(&rnh_idxd_root, (uint16_t)key_len(x->ri_count), x->ri_key);
	return n != nullptr ? PATNODE_TO_STRUCT(struct rnh_idxd, ri_node, n) : nullptr;
}

int build(rtb_t *rtb, const void *descs, const slots *s, uint8_t af, rnh_t **lists,
	  struct rnh_idxd **out)
{
	size_t size = idxd_size(s->used);
	auto *x = (struct rnh_idxd *)malloc(size + key_len(s->used), M_RTNEXTHOP,
					    M_NOWAIT | M_ZERO);
	if (x == nullptr)
		return ENOMEM;
	x->ri_key = (uint8_t *)x + size;
	struct rnh_token_save tok = {};
	int e = 0;
	for (int k = 0; k < RNH_IDXD_SLOTS && e == 0; k++) {
		if (s->count[k] == 0)
			continue;
		const struct rnh_idxd_nh_desc *d = idesc_at(descs, s->first[k]);
		rnh_t *m = lists[k];
		if (m == nullptr)
			e = single_member(rtb, d, af, &tok, &m);
		if (e == 0)
			insert_sorted(x, d->id_class, m);
	}
	rnh_tokens_restore(&tok);
	if (e != 0) {
		free(x, M_RTNEXTHOP);
		return e;
	}
	make_key(x);
	*out = x;
	return 0;
}

int share_or_insert(struct rnh_idxd *x, uint32_t index, rnh_t **out)
{
	if (!root_ready) {
		patricia_root_init_ext(&rnh_idxd_root, 1, 0, 0);
		root_ready = true;
	}
	if (struct rnh_idxd *hit = tree_get(x)) {
		rnh_t *h = &hit->ri_common;
		if (IS_REPLICATED() && index != 0 && index != h->rnh_index)
			panic("%s:indexed mismatch %d %d\n", "rnhidxd_request", index, h->rnh_index);
		if (h->rnh_kflags & RNHKF_MEMBER_DELETED) {
			*out = nullptr;
			return EBUSY;
		}
		*out = h;
		return -1;
	}
	if (int e = rnh_index_alloc(&x->ri_common, index, NHID_RANGE_REGULAR))
		return e;
	patricia_node_init_length_ext(&x->ri_node, (uint16_t)key_len(x->ri_count));
	if (!patricia_add_ext(&rnh_idxd_root, &x->ri_node))
		panic("rnhidxd_request unable to add to tree");
	return 0;
}

void complete(struct rnh_idxd *x, rtb_t *rtb, uint8_t af)
{
	rnh_t *nh = &x->ri_common;
	ifl_t *ifl = local_ifl_find(rtb->rtb_id);
	nh->rnh_type = RNH_INDEXED;
	nh->rnh_output = rnhidxd_output;
	nh->rnh_free_fn = rnhidxd_free;
	nh->rnh_iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_table_id = rtb->rtb_id;
	rtb->rtb_refcnt++;
	for (uint32_t i = 0; i < x->ri_count; i++)
		rnh_ref(x->ri_entries[i].ie_nh);
	rnh_attach(nh);
	if (nh->rnh_af == 0)
		nh->rnh_af = af;
}

int rnh_idxd_add(struct rnh_req *r, rnh_t **out)
{
	rnh_t *nh = nullptr;
	int e = rnhidxd_request(r->rnh_req_table_id, r->rnh_req_minfo_kind, r->rnh_req_minfo_len,
				r->rnh_req_members, r->rnh_req_index, r->rnh_req_af, &nh);
	if (e != 0)
		return e;
	nh->rnh_req_kind = r->rnh_req_tlvs != nullptr ? r->rnh_req_tlvs->rtl_kind : 0;
	*out = nh;
	return rnh_dc_post_add_processing(r->rnh_req_client, nh, r->rnh_req_tlvs);
}

// Only a replicated engine changes a shared next hop in place.
int rnh_idxd_change(rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	if (!IS_REPLICATED() || nh == nullptr || rnh_is_private(nh))
		return EOPNOTSUPP;
	return rnh_dc_change_processing(nh, tlvs);
}

int rnh_idxd_delete(uint32_t client, rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	return rnh_dc_delete_processing(client, nh);
}

int sysctl_idxd_nh_max_fc(SYSCTL_HANDLER_ARGS)
{
	int v = rnh_idxd_max_fc();
	return SYSCTL_OUT(req, &v, sizeof v);
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, idxd_nh_max_fc, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_idxd_nh_max_fc, "I",
	    "Maximum number of forwarding class in the Index NH supported by platform");

extern "C" {

uint16_t rnh_idxd_max_fc(void)
{
	uint16_t m = wek->wek_props->idxd_nh_max_fc;
	return m != 0 ? m : 4;
}

int rnhidxd_request(uint16_t table_id, uint8_t type, uint16_t total, const void *descs,
		    uint32_t index, uint8_t af, rnh_t **out)
{
	rtb_t *rtb = af < RT_AF_MAX ? (rtb_t *)ift_lookup(&rt_table_list[af], table_id) : nullptr;
	if (rtb == nullptr && af == 2)
		rtb = rt_table_get(2, 0);
	if (rtb == nullptr)
		return ENOPROTOOPT;
	slots s{};
	int e = validate(type, total, descs, &s);
	rnh_t *lists[RNH_IDXD_SLOTS] = {};
	struct rnh_idxd *x = nullptr;
	if (e == 0)
		e = class_lists(rtb, descs, &s, af, lists);
	if (e == 0)
		e = build(rtb, descs, &s, af, lists, &x);
	if (e == 0) {
		e = share_or_insert(x, index, out);
		if (e != 0) {
			free(x, M_RTNEXTHOP);
			e = e < 0 ? 0 : e;
			x = nullptr;
		}
	}
	free(s.order, M_TEMP);
	if (x != nullptr) {
		complete(x, rtb, af);
		*out = &x->ri_common;
		return 0;
	}
	// What nothing else holds goes again.
	if (e != 0)
		lists_release(lists);
	return e;
}

int rnh_idxd_handle_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		return rnh_idxd_add(r, out);
	case RNH_REQ_CHANGE:
		return rnh_idxd_change(nh, r->rnh_req_tlvs);
	case RNH_REQ_DELETE:
		return rnh_idxd_delete(r->rnh_req_client, nh);
	default:
		return EOPNOTSUPP;
	}
}

int rnhidxd_output(rnh_t *nh, struct mbuf *m, int flags)
{
	struct rnh_idxd *x = as_idxd(nh);
	rnh_t *member = x->ri_count != 0 ? x->ri_entries[random() % x->ri_count].ie_nh : nullptr;
	if (member == nullptr || member->rnh_output == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	rnh_count_packet(member, (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len : 0);
	return member->rnh_output(member, m, flags);
}

rnh_t *rnhidxd_get_default_nh(rnh_t *nh, int *number)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDEXED) {
		*number = 0;
		return nullptr;
	}
	struct rnh_idxd *x = as_idxd(nh);
	*number = x->ri_count;
	return x->ri_count != 0 ? x->ri_entries[x->ri_count - 1].ie_nh : nullptr;
}

rnh_t *rtnhidxd_get_default_fwd_nh(rtentry_t *rt, rnh_t *nh, rtb_t *rtb)
{
	int n = 0;
	rnh_t *d = rnhidxd_get_default_nh(nh, &n);
	if (n == 0)
		return nullptr;
	if (d == nullptr)
		panic("%s: Index nexthop has no default forwarding nexthop",
		      "rtnhidxd_get_default_fwd_nh");
	if (d->rnh_type == RNH_UNILIST && rt != nullptr)
		return rnhlist_get_final_nh(rt, d, nullptr, rtb);
	return d;
}

int rtnhidxd_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || nh->rnh_type != RNH_INDEXED)
		return EINVAL;
	struct rnh_idxd *x = as_idxd(nh);
	for (uint32_t i = 0; i < x->ri_count; i++)
		if (rnh_traverse(x->ri_entries[i].ie_nh, arg, fn) != 0)
			return EINVAL;
	return 0;
}

void rnhidxd_free(rnh_t *nh)
{
	nh->rnh_kflags |= RNHKF_MEMBER_DELETED;
	struct ifstate *ifs = nh->rnh_ifstate;
	if (ifs != nullptr)
		rts_ifstate_increment_client_refcount(ifs);
	rnh_delete(nh);
	// Without a replication record nothing else will end it.
	if (ifs != nullptr)
		rts_ifstate_decrement_client_refcount(ifs);
	else
		rnhidxd_rm_node_and_free(nh);
}

void rnhidxd_rm_node_and_free(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_INDEXED)
		panic("rnhidxd_rm_node_and_free got wrong rnh type.");
	if (!root_ready || rnh_idxd_root.root == nullptr)
		panic("rnhidxd_free no tree");
	struct rnh_idxd *x = as_idxd(nh);
	if (tree_get(x) != x || !patricia_delete_ext(&rnh_idxd_root, &x->ri_node))
		panic("rnhidxd_rm_node_and_free not in tree");
	for (uint32_t i = 0; i < x->ri_count; i++)
		rnh_unref(x->ri_entries[i].ie_nh);
	uint8_t af = nh->rnh_af;
	uint16_t id = nh->rnh_table_id;
	free(x, M_RTNEXTHOP);
	if (rtb_t *rtb = rt_table_get(af, id)) {
		if (rtb->rtb_refcnt != 0)
			rtb->rtb_refcnt--;
		if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & RTBF_DELETING) &&
		    !(rtb->rtb_flags & RTBF_BUSY))
			rt_table_unref(rtb);
	}
}

} // extern "C"
