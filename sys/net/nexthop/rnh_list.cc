// Unilist (equal-cost multipath) next hops: requests naming members by
// descriptor, sharing of equal lists, the member a route or a packet
// gets, and the two-stage release that keeps a deleted list's key taken
// until every replication client has seen the delete.

#include "net/nexthop/rnh_list.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_request.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netrtsock/route/rtsock_label.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The routing socket hands its decoded member records over as they are.
static_assert(sizeof(struct rnh_nh_desc) == sizeof(rnhlist_info));
static_assert(offsetof(struct rnh_nh_desc, nd_msg_tagp) == offsetof(rnhlist_info, rnhl_msg_tag));
static_assert(offsetof(struct rnh_nh_desc, nd_uflags) == offsetof(rnhlist_info, rnhl_uflags));
static_assert(offsetof(struct rnh_nh_desc, nd_gw) == offsetof(rnhlist_info, rnhl_addr));
static_assert(sizeof(struct rnh_idxd_nh_desc) == sizeof(rnhidxd_info));
static_assert(offsetof(struct rnh_idxd_nh_desc, id_gw) == offsetof(rnhidxd_info, rnhid_addr));
static_assert(offsetof(struct rnh_list, rnhl_ifl_index) ==
	      offsetof(struct rnh_list, rnhl_node) + sizeof(struct patnode_ext));
static_assert(sizeof(void *) != 4 || sizeof(struct rnhl_member) == 12);

struct patricia_root rnhlist_root, rnhlist_deleted_root;
int rnhlist_root_initialized;

namespace {

constexpr uint32_t KEY_HEAD = offsetof(struct rnh_list, rnhl_members) -
			      offsetof(struct rnh_list, rnhl_ifl_index);

uint32_t key_bytes(uint32_t nhops)
{
	return KEY_HEAD + (nhops + 1) * (uint32_t)sizeof(struct rnhl_member);
}

size_t list_size(uint32_t nhops)
{
	return offsetof(struct rnh_list, rnhl_members) + (nhops + 1) * sizeof(struct rnhl_member);
}

const void *key_of(const struct rnh_list *l)
{
	return &l->rnhl_ifl_index;
}

struct rnh_list *as_list(rnh_t *nh)
{
	return (struct rnh_list *)nh;
}

// MSB-first CRC-16 table entry: b(x) * x^16 mod (x^16 + poly).
constexpr uint16_t crc_entry(uint8_t b, uint16_t poly)
{
	uint16_t c = (uint16_t)(b << 8);
	for (int i = 0; i < 8; i++)
		c = (uint16_t)((c & 0x8000) ? (c << 1) ^ poly : c << 1);
	return c;
}

struct poly_tables {
	uint16_t t1[256], t2[256];
	constexpr poly_tables() : t1(), t2()
	{
		for (int b = 0; b < 256; b++) {
			t1[b] = crc_entry((uint8_t)b, 0x38C8);
			t2[b] = crc_entry((uint8_t)b, 0x22AF);
		}
	}
};
constexpr poly_tables poly_table;
static_assert(poly_table.t1[1] == 0x38C8 && poly_table.t2[1] == 0x22AF);
static_assert(poly_table.t1[0] == 0 && poly_table.t2[0] == 0);

bool member_kind_ok(uint8_t t)
{
	return t == RNH_UNICAST || t == RNH_HOLD || t == RNH_INDIRECT || t == RNH_COMPOSITE ||
	       t == RNH_LOCAL;
}

bool private_allowed(const rnh_t *m)
{
	return !rnh_is_private(m) || route_private_rnh ||
	       (m->rnh_iff != nullptr && m->rnh_iff->iff_af == 55);
}

routecb_t *serving()
{
	struct thread *td = curthread;
	if (td == nullptr || td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD))
		return nullptr;
	return current_rtcb;
}

// Lowest weight among the members that may forward, and how many of
// those carry it (all of them when it is 0).
struct weights {
	uint16_t low;
	uint32_t count;
};

weights lowest(const struct rnh_list *l)
{
	weights w = {0xffff, 0};
	bool any = false;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		const struct rnhl_member &m = l->rnhl_members[i];
		if (m.rm_uflags & RNHL_UF_NOFWD)
			continue;
		if (!any || m.rm_weight < w.low)
			w.low = m.rm_weight;
		any = true;
	}
	if (!any)
		return {0, 0};
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		const struct rnhl_member &m = l->rnhl_members[i];
		if (!(m.rm_uflags & RNHL_UF_NOFWD) && (w.low == 0 || m.rm_weight == w.low))
			w.count++;
	}
	return w;
}

bool eligible(const struct rnhl_member &m, uint16_t low)
{
	return !(m.rm_uflags & RNHL_UF_NOFWD) && (low == 0 || m.rm_weight == low);
}

// The k-th eligible member, or null when there are fewer.
rnh_t *nth_eligible(const struct rnh_list *l, uint16_t low, uint32_t *k)
{
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		if (!eligible(l->rnhl_members[i], low))
			continue;
		if ((*k)-- == 0)
			return l->rnhl_members[i].rm_nh;
	}
	return nullptr;
}

const struct rnh_nh_desc *desc_at(const void *descs, uint32_t i)
{
	return (const struct rnh_nh_desc *)((const uint8_t *)descs + i * RNH_NH_DESC_LEN);
}

// Walks the descriptors as the request lays them out; 0 with their
// count, or 22. A declared length under one descriptor or past what is
// left would step outside the block, so it is refused.
int count_descs(const void *descs, uint16_t total, uint32_t *n)
{
	uint32_t remaining = total, i = 0;
	if (descs == nullptr)
		return EINVAL;
	while (remaining != 0) {
		if (remaining < RNH_NH_DESC_LEN)
			return EINVAL;
		const struct rnh_nh_desc *d = desc_at(descs, i);
		if (d->nd_len < RNH_NH_DESC_LEN || d->nd_len > remaining)
			return EINVAL;
		if (d->nd_type == 0) {
			if (d->nd_nh_index == 0 || d->nd_len != RNH_NH_DESC_LEN)
				return EINVAL;
		} else if (!member_kind_ok(d->nd_type)) {
			return EINVAL;
		}
		if (d->nd_len > RNH_NH_DESC_LEN && d->nd_gw_count < 2)
			return EINVAL;
		remaining -= d->nd_len;
		i++;
	}
	*n = i;
	return 0;
}

} // namespace

extern "C" {

void rnh_tokens_restore(struct rnh_token_save *s)
{
	if (s->saved)
		memcpy(((routecb_t *)s->rtcb)->rtcb_nh_words, s->words, sizeof s->words);
}

int rnh_member_private_ok(const rnh_t *m)
{
	return private_allowed(m);
}

// What a gateway lookup for a member records of the request on the way:
// the token words a replica was given, and the detail entries.
static void prepare_lookup(const struct rnh_nh_desc *d, struct rnh_token_save *s, bool detail73)
{
	routecb_t *rtcb = serving();
	if (rtcb == nullptr)
		return;
	if (IS_REPLICATED()) {
		if (!s->saved) {
			s->rtcb = rtcb;
			memcpy(s->words, rtcb->rtcb_nh_words, sizeof s->words);
			s->saved = 1;
		}
		rtcb->rtcb_nh_words[0] = d->nd_nh_index;
		rtcb->rtcb_nh_words[1] = d->nd_token_a;
		rtcb->rtcb_nh_words[2] = d->nd_token_b;
		rnh_addi_set_nhindex(d->nd_addi_index, d->nd_nh_index);
	}
	if (rtcb->rtcb_req_flag && rtcb->rtcb_addi != nullptr) {
		auto *a = (struct if_addi_entry *)rtcb->rtcb_addi;
		if (IS_REPLICATED() && detail73)
			a[73] = {2, 73, d->nd_detail_word};
		a[6] = {2, 6, d->nd_detail};
	}
}

int rnh_member_by_gateway(rtb_t *rtb, const struct rnh_nh_desc *d, uint32_t req_flags,
			  uint8_t af, struct rnh_token_save *tok, int detail73, rnh_t **out)
{
	*out = nullptr;
	prepare_lookup(d, tok, detail73 != 0);
	struct rnh_tag *tag = nullptr;
	if (int e = rnh_desc_tag(&d->nd_tagp, &d->nd_msg_tagp, &tag))
		return e;
	rnh_t *m = nullptr;
	const uint8_t *gw = d->nd_gw != nullptr ? (const uint8_t *)d->nd_gw->sa : nullptr;
	int e = rt_nhfind(rtb, d->nd_ifl_index, gw, d->nd_flags, req_flags, d->nd_nh_index, 0,
			  nullptr, &m, tag, af, 0);
	free(tag, M_TEMP);
	if (e != 0)
		return e;
	if (m != nullptr && !private_allowed(m))
		return EPERM;
	*out = m;
	return 0;
}

} // extern "C"

namespace {

// The member one descriptor names; 0 or the request's errno.
int resolve_member(rtb_t *rtb, const struct rnh_nh_desc *d, uint32_t req_flags, uint8_t af,
		   struct rnh_token_save *tok, rnh_t **out)
{
	static const char fn[] = "rnhlist_request";
	*out = nullptr;
	if (d->nd_nh_index != 0 && d->nd_len == RNH_NH_DESC_LEN) {
		rnh_t *m = rnh_lookup_check(d->nd_nh_index);
		if (m != nullptr && (m->rnh_type == 0 || member_kind_ok(m->rnh_type))) {
			if (m->rnh_type == RNH_INDIRECT && (m->rnh_kflags & RNHKF_MEMBER_DELETED))
				return ENOENT;
			if (!private_allowed(m)) {
				kern_log(LOG_ERR, "%s: Attempt to point to private nexthop %d\n", fn,
					 m->rnh_index);
				return EPERM;
			}
			*out = m;
			return 0;
		}
	}
	rnh_t *m = nullptr;
	if (int e = rnh_member_by_gateway(rtb, d, req_flags & 0x28, af, tok, 1, &m))
		return e;
	if (m == nullptr) {
		kern_log(LOG_ERR, "Unilist request error, pointing to invalid nexthop %d\n",
			 d->nd_nh_index);
		return ENOENT;
	}
	*out = m;
	return 0;
}

int validate(uint8_t type, uint16_t total, const void *descs, uint8_t nh_flags, uint32_t *n)
{
	if (type != RNH_UNILIST || total == 0)
		return EINVAL;
	if (int e = count_descs(descs, total, n))
		return e;
	if (*n < 2)
		return EINVAL;
	if (*n > RNHL_MAX_MEMBERS)
		return E2BIG;
	if ((nh_flags & 1) && *n != 2)
		return EINVAL;
	for (uint32_t i = 0; i < *n; i++)
		if (!(desc_at(descs, i)->nd_uflags & RNHL_UF_NOFWD))
			return 0;
	return EINVAL;
}

int build(rtb_t *rtb, const void *descs, uint32_t n, uint8_t af, uint32_t req_flags,
	  struct rnh_list **out)
{
	auto *l = (struct rnh_list *)malloc(list_size(n), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (l == nullptr)
		return ENOMEM;
	struct rnh_token_save tok = {};
	int e = 0;
	for (uint32_t i = 0; i < n && e == 0; i++) {
		const struct rnh_nh_desc *d = desc_at(descs, i);
		rnh_t *m = nullptr;
		e = resolve_member(rtb, d, req_flags, af, &tok, &m);
		if (e == 0) {
			l->rnhl_members[i] = {m, d->nd_weight, d->nd_opaque, d->nd_uflags, {}};
			l->rnhl_nhops++;
		}
	}
	rnh_tokens_restore(&tok);
	if (e != 0) {
		free(l, M_RTNEXTHOP);
		return e;
	}
	*out = l;
	return 0;
}

struct rnh_list *tree_get(struct patricia_root *root, const struct rnh_list *l)
{
	struct patnode_ext *n =
	    patricia_get_ext(root, (uint16_t)key_bytes(l->rnhl_nhops), key_of(l));
	return rnhlist_from_patnode_ext(n);
}

// The family the list sends through: a table's own ".local." one for
// family 50, else the family's unit-0 entry.
iff_t *local_family(rtb_t *rtb, uint8_t af, bool *table_ref)
{
	*table_ref = false;
	if (af == 50 && rtb != nullptr) {
		ifl_t *ifl = local_ifl_find(rtb->rtb_id);
		iff_t *iff = ifl != nullptr ? iff_find(ifl, 50) : nullptr;
		if (iff != nullptr)
			*table_ref = true;
		return iff;
	}
	if (af < 1 || af > 75 || af >= IF_AF_MAX || iftable[af] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[af], 0);
}

int create(struct rnh_list *l, rtb_t *rtb, uint32_t index, uint8_t af, uint16_t table_id,
	   uint8_t nh_flags)
{
	bool table_ref = false;
	iff_t *iff = local_family(rtb, af, &table_ref);
	if (iff == nullptr) {
		kern_log(LOG_ERR, "Unlist request: local iff not found for rtb_id=%d af=%d\n",
			 af == 50 && rtb != nullptr ? rtb->rtb_id : 0, af);
		return EINVAL;
	}
	rnh_t *nh = &l->rnhl_common;
	if (int e = rnh_index_alloc(nh, index, NHID_RANGE_EXTENDED))
		return e;
	patricia_node_init_length_ext(&l->rnhl_node, (uint16_t)key_bytes(l->rnhl_nhops));
	if (!patricia_add_ext(&rnhlist_root, &l->rnhl_node))
		panic("rnhlist_request unable to add to tree");
	if (table_ref) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_TABLE_REF;
	}
	nh->rnh_type = RNH_UNILIST;
	nh->rnh_output = rnhlist_output;
	nh->rnh_minmtu = rnhlist_get_minmtu_rnh;
	nh->rnh_free_fn = rnhlist_free;
	nh->rnh_iff = iff;
	nh->rnh_flags = RNHF_REFCNT;
	// A list holding its table names it, so that the reference is given
	// back to the table it was taken on.
	nh->rnh_table_id = table_ref ? rtb->rtb_id : table_id;
	if (nh_flags & 1)
		nh->rnh_fam_flags |= RNH_FAMF_LIST_PAIR;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		rnh_ref(l->rnhl_members[i].rm_nh);
	rnh_attach(nh);
	return 0;
}

uint8_t tlv_byte(const struct rnh_req_tlvs *tlvs, uint32_t type)
{
	const struct rnh_req_tlv *t = nullptr;
	if (!rnh_tlv_find(tlvs, type, &t))
		return 0;
	if (t->rte_data != nullptr && t->rte_len > 0)
		return *(const uint8_t *)t->rte_data;
	return (uint8_t)t->rte_word;
}

uint32_t tlv_word(const struct rnh_req_tlvs *tlvs, uint32_t type)
{
	const struct rnh_req_tlv *t = nullptr;
	if (!rnh_tlv_find(tlvs, type, &t))
		return 0;
	if (t->rte_data != nullptr && t->rte_len >= 4) {
		uint32_t v;
		memcpy(&v, t->rte_data, 4);
		return v;
	}
	return t->rte_word;
}

int rnh_unilist_add(struct rnh_req *r, rnh_t **out)
{
	rtb_t *rtb = r->rnh_req_af < RT_AF_MAX
			 ? (rtb_t *)ift_lookup(&rt_table_list[r->rnh_req_af], r->rnh_req_table_id)
			 : nullptr;
	const struct rnh_req_tlvs *tlvs = r->rnh_req_tlvs;
	rnh_t *nh = nullptr;
	int e = rnhlist_request(rtb, r->rnh_req_minfo_kind, r->rnh_req_minfo_len,
				r->rnh_req_members, r->rnh_req_index, r->rnh_req_af,
				r->rnh_req_table_id, &nh, tlv_word(tlvs, RNHL_TLV_IFL_INDEX),
				tlv_byte(tlvs, RNHL_TLV_NH_FLAGS), r->rnh_req_uflags,
				tlv_byte(tlvs, RNHL_TLV_KEY_FLAGS));
	if (e != 0)
		return e;
	nh->rnh_req_kind = tlvs != nullptr ? tlvs->rtl_kind : 0;
	*out = nh;
	return rnh_dc_post_add_processing(r->rnh_req_client, nh, tlvs);
}

// Only a replicated engine changes a shared next hop in place.
int rnh_unilist_change(rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	if (!IS_REPLICATED() || nh == nullptr || rnh_is_private(nh))
		return EOPNOTSUPP;
	return rnh_dc_change_processing(nh, tlvs);
}

int rnh_unilist_delete(uint32_t client, rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	return rnh_dc_delete_processing(client, nh);
}

} // namespace

extern "C" {

void rnhlist_poly(uint8_t b, uint16_t *t1, uint16_t *t2)
{
	*t1 = poly_table.t1[b];
	*t2 = poly_table.t2[b];
}

uint16_t rnhlist_hash(const uint8_t *prefix, uint32_t n, uint16_t seed)
{
	if (seed == 0) {
		uint8_t x = 0;
		for (uint32_t i = 0; i < n; i++)
			x ^= (uint8_t)(prefix[i] << 4 | prefix[i] >> 4);
		return (uint16_t)(x * 257);
	}
	uint16_t r1 = 0, r2 = 0;
	auto step = [&](uint8_t c) {
		r1 = (uint16_t)(((r1 << 8) | c) ^ poly_table.t1[r1 >> 8]);
		r2 = (uint16_t)(((r2 << 8) | c) ^ poly_table.t2[r2 >> 8]);
	};
	step((uint8_t)seed);
	step((uint8_t)(seed >> 8));
	for (uint32_t i = n; i-- > 0;)
		step(prefix[i]);
	unsigned s = r2 & 15;
	return (uint16_t)(s == 0 ? r1 : (r1 << s | r1 >> (16 - s)));
}

int rnh_desc_tag(const struct tagp *tp, const struct msg_tagp *mt, struct rnh_tag **out)
{
	*out = nullptr;
	uint8_t buf[RNH_TAG_MAX_BYTES];
	uint32_t used = 0;
	int e;
	uint8_t kind = mt->mtp_int.mti_kind;
	if (kind >= 1 && kind <= 13)
		e = rnh_tag_from_msg_tagp(mt, buf, sizeof buf, &used);
	else
		e = rnh_tag_from_tagp((const uint8_t *)tp, sizeof(*tp), buf, sizeof buf, &used);
	if (e != 0 || used == 0)
		return e;
	*out = rnh_tag_alloc_from(buf, used, M_NOWAIT);
	return 0;
}

int rnhlist_get_info_entry(uint32_t *ifl_index, const struct sockaddr **gw, uint8_t *flags,
			   uint32_t *nh_index, uint32_t *detail, struct rnh_tag **tag,
			   uint8_t *type, const struct rnh_nh_desc **cursor)
{
	const struct rnh_nh_desc *d = *cursor;
	if (d == nullptr)
		return EINVAL;
	*gw = d->nd_gw != nullptr ? d->nd_gw->sa : nullptr;
	*ifl_index = d->nd_ifl_index;
	*flags = d->nd_flags;
	*nh_index = d->nd_nh_index;
	*detail = d->nd_detail;
	*type = d->nd_type;
	if (rnh_desc_tag(&d->nd_tagp, &d->nd_msg_tagp, tag) != 0)
		*tag = nullptr;
	*cursor = desc_at(d, 1);
	return 0;
}

struct rnh_list *rnhlist_from_patnode_ext(struct patnode_ext *node)
{
	return node != nullptr ? PATNODE_TO_STRUCT(struct rnh_list, rnhl_node, node) : nullptr;
}

int rnhlist_request(rtb_t *rtb, uint8_t type, uint16_t total, const void *descs,
		    uint32_t index, uint8_t af, uint16_t table_id, rnh_t **out,
		    uint32_t ifl_index, uint8_t nh_flags, uint32_t req_flags, uint8_t key_flags)
{
	uint32_t n = 0;
	if (int e = validate(type, total, descs, nh_flags, &n))
		return e;
	struct rnh_list *l = nullptr;
	if (int e = build(rtb, descs, n, af, req_flags, &l))
		return e;
	l->rnhl_ifl_index = ifl_index;
	l->rnhl_key_flags = key_flags;
	if (!rnhlist_root_initialized) {
		patricia_root_init_ext(&rnhlist_root, 0, 0, 0);
		patricia_root_init_ext(&rnhlist_deleted_root, 0, 0, 0);
		rnhlist_root_initialized = 1;
	} else {
		if (!IS_REPLICATED()) {
			if (struct rnh_list *d = tree_get(&rnhlist_deleted_root, l)) {
				kern_log(LOG_DEBUG,
					 "Unlist request: unilist(nh index = %d) found on the "
					 "rnhlist_deleted_root patnode, hence returning \n",
					 d->rnhl_common.rnh_index);
				free(l, M_RTNEXTHOP);
				*out = nullptr;
				return EBUSY;
			}
		}
		if (struct rnh_list *hit = tree_get(&rnhlist_root, l)) {
			if (IS_REPLICATED() && index != 0 && index != hit->rnhl_common.rnh_index)
				panic("%s: unilist mismatch %d %d\n", "rnhlist_request",
				      hit->rnhl_common.rnh_index, index);
			free(l, M_RTNEXTHOP);
			*out = &hit->rnhl_common;
			return 0;
		}
	}
	if (int e = create(l, rtb, index, af, table_id, nh_flags)) {
		free(l, M_RTNEXTHOP);
		return e;
	}
	*out = &l->rnhl_common;
	return 0;
}

int rnh_unilist_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		return rnh_unilist_add(r, out);
	case RNH_REQ_CHANGE:
		return rnh_unilist_change(nh, r->rnh_req_tlvs);
	case RNH_REQ_DELETE:
		return rnh_unilist_delete(r->rnh_req_client, nh);
	default:
		return EOPNOTSUPP;
	}
}

rnh_t *rnhlist_get_final_nh(rtentry_t *rt, rnh_t *list, int *several, rtb_t *rtb)
{
	static const char fn[] = "rt_get_final_nexthop";
	struct rnh_list *l = as_list(list);
	weights w = lowest(l);
	uint32_t index;
	if (several != nullptr)
		*several = w.count >= 2;
	if (several != nullptr && w.count >= 2 && !(rt->rt_flags & RTF_HASH_MEMBER)) {
		index = 0;
	} else {
		uint16_t h = rnhlist_hash((const uint8_t *)rt->rt_prefix, (rt->rt_plen + 7u) / 8u,
					  rtb != nullptr ? rtb->rtb_tlv10 : 0);
		index = (w.count * h) >> 16;
		if (index >= w.count && w.count != 0)
			panic("%s: address_hash returned %d, rnhl_nhops=%d\n", fn, index,
			      l->rnhl_nhops);
	}
	if (w.count == l->rnhl_nhops)
		return l->rnhl_members[index].rm_nh;
	uint32_t k = index;
	if (rnh_t *m = nth_eligible(l, w.low, &k))
		return m;
	kern_log(LOG_ERR, "Unlist %d failed to get final nh properly - nhops=%d index=%u first "
			  "uflags=0x%x\n",
		 list->rnh_index, l->rnhl_nhops, k, l->rnhl_members[0].rm_uflags);
	return l->rnhl_members[0].rm_nh;
}

rnh_t *rnhlist_get_fwd_nh(rnh_t *list)
{
	struct rnh_list *l = as_list(list);
	if (l->rnhl_nhops == 0)
		return nullptr;
	weights w = lowest(l);
	if (w.count == l->rnhl_nhops)
		return l->rnhl_members[random() % l->rnhl_nhops].rm_nh;
	uint32_t k = w.count != 0 ? (uint32_t)(random() % w.count) : 0;
	if (rnh_t *m = nth_eligible(l, w.low, &k))
		return m;
	kern_log(LOG_ERR, "Unlist %d failed to get fwd nh properly - nhops=%d first uflags=0x%x\n",
		 list->rnh_index, l->rnhl_nhops, l->rnhl_members[0].rm_uflags);
	return l->rnhl_members[0].rm_nh;
}

int rnhlist_output(rnh_t *list, struct mbuf *m, int flags)
{
	rnh_t *member = rnhlist_get_fwd_nh(list);
	if (member == nullptr || member->rnh_output == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	rnh_count_packet(member, (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len : 0);
	return member->rnh_output(member, m, flags);
}

static uint32_t family_mtu(const iff_t *iff)
{
	return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_mtu : 0;
}

rnh_t *rnhlist_get_minmtu_rnh(rnh_t *nh, uint32_t *arg)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNILIST)
		return nh;
	struct rnh_list *l = as_list(nh);
	uint16_t low = lowest(l).low;
	rnh_t *best = nullptr;
	uint32_t best_mtu = 0;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		const struct rnhl_member &m = l->rnhl_members[i];
		if (low != 0 && m.rm_weight != low)
			continue;
		rnh_t *c = m.rm_nh->rnh_minmtu != nullptr ? m.rm_nh->rnh_minmtu(m.rm_nh, arg)
							  : m.rm_nh;
		if (c == nullptr || c->rnh_iff == nullptr)
			continue;
		uint32_t mtu = family_mtu(c->rnh_iff);
		if (best == nullptr || (mtu != 0 && (best_mtu == 0 || mtu < best_mtu))) {
			best = c;
			best_mtu = mtu;
		}
	}
	return best != nullptr ? best : nh;
}

uint32_t rnh_list_get_max_agg_children(rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNILIST)
		return 0;
	struct rnh_list *l = as_list(nh);
	if (lowest(l).count != 1)
		return 0;
	uint32_t most = 0;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		if (l->rnhl_members[i].rm_nh->rnh_type != RNH_UNICAST)
			continue;
		uint32_t c = (uint32_t)rnh_ucast_get_agg_children_count();
		if (c > most)
			most = c;
	}
	return most;
}

int rtnhlist_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || nh->rnh_type != RNH_UNILIST)
		return EINVAL;
	struct rnh_list *l = as_list(nh);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		if (rnh_traverse(l->rnhl_members[i].rm_nh, arg, fn) != 0)
			return EINVAL;
	return 0;
}

void rnhlist_free(rnh_t *nh)
{
	struct rnh_list *l = as_list(nh);
	if (!rnhlist_root_initialized)
		panic("rnhlist_free no list");
	if (!patricia_delete_ext(&rnhlist_root, &l->rnhl_node))
		panic("rnhlist_free not in tree");
	patricia_node_init_length_ext(&l->rnhl_node, (uint16_t)key_bytes(l->rnhl_nhops));
	if (struct rnh_list *head = tree_get(&rnhlist_deleted_root, l)) {
		if (head->rnhl_common.rnh_index == nh->rnh_index)
			panic("rnhlist_free: matching unilist found with nhidx %d\n", nh->rnh_index);
		l->rnhl_next_equal = head->rnhl_next_equal;
		head->rnhl_next_equal = l;
	} else if (!patricia_add_ext(&rnhlist_deleted_root, &l->rnhl_node)) {
		panic("rnhlist_free unable to add unilist(index = %d)to treernhlist_deleted_root",
		      nh->rnh_index);
	}
	struct ifstate *ifs = nh->rnh_ifstate;
	if (ifs != nullptr)
		rts_ifstate_increment_client_refcount(ifs);
	rnh_delete(nh);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		rnh_unref(l->rnhl_members[i].rm_nh);
	// Without a replication record nothing else will end the list.
	if (ifs != nullptr)
		rts_ifstate_decrement_client_refcount(ifs);
	else
		rnhlist_rm_node_and_free(nh);
}

void rnhlist_rm_node_and_free(rnh_t *nh)
{
	if (nh == nullptr)
		panic("rnhlist_rm_node_and_free nexthop NULL");
	if (nh->rnh_type != RNH_UNILIST)
		panic("rnhlist_rm_node_and_free improper unilist");
	if (!rnhlist_root_initialized)
		panic("rnhlist_rm_node_and_free no list");
	struct rnh_list *l = as_list(nh);
	struct rnh_list *head = tree_get(&rnhlist_deleted_root, l);
	if (head == l) {
		if (!patricia_delete_ext(&rnhlist_deleted_root, &l->rnhl_node))
			panic("rnhlist_rm_node_and_free: unilist not in tree nhidx = %d\n",
			      nh->rnh_index);
		if (struct rnh_list *next = l->rnhl_next_equal) {
			patricia_node_init_length_ext(&next->rnhl_node,
						      (uint16_t)key_bytes(next->rnhl_nhops));
			if (!patricia_add_ext(&rnhlist_deleted_root, &next->rnhl_node))
				panic("rnhlist_rm_node_and_free: unable to add unilist(index = "
				      "%d)to tree rnhlist_deleted_root\n",
				      next->rnhl_common.rnh_index);
		}
	} else {
		struct rnh_list *p = head;
		while (p != nullptr && p->rnhl_next_equal != l)
			p = p->rnhl_next_equal;
		if (p == nullptr)
			panic("rnhlist_rm_node_and_free: (nh index = %d) is not found on the tree\n",
			      nh->rnh_index);
		p->rnhl_next_equal = l->rnhl_next_equal;
	}
	free(l, M_RTNEXTHOP);
}

} // extern "C"
