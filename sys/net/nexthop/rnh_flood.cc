// Flood next hops: members gathered per position from flood-information
// records (one record: an existing next hop or a gateway lookup; several:
// a unilist of them), per-class policers and opaque data. A change swaps
// the member set and gives the old members back only once every
// replication client has seen it.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/libkern.h"
#include "sys/systm.h"

const uint32_t rnhr_flood_opaque_tlvs[2] = {0x2000001, 0x2000006};

namespace {

constexpr uint8_t DELAY_KIND = 15;
constexpr uint32_t TAG_HAS_POLICERS = 0x2;

struct rnh_flood *as_flood(rnh_t *nh)
{
	return (struct rnh_flood *)nh;
}

const struct rnh_flood_desc *rec_at(const void *recs, uint32_t off)
{
	return (const struct rnh_flood_desc *)((const uint8_t *)recs + off);
}

bool family_served(uint8_t af)
{
	return af == 37 || af == 50 || af == 55 || af == 65 || af == 66;
}

bool lookup_type(uint8_t t)
{
	return t == 0 || t == 1 || t == 2 || t == 6 || t == 11;
}

// The records by position: offsets of the records, each position's first
// record and the chain to the one received before it.
struct positions {
	uint32_t n;
	uint32_t *off;
	int32_t *first;
	int32_t *prev;
};

void positions_free(positions *p)
{
	free(p->off, M_TEMP);
	free(p->first, M_TEMP);
	free(p->prev, M_TEMP);
	*p = {};
}

// The walk ends at a record that fills what is left, padding or not; a
// rounded length between the two would step past the block.
int walk_records(const void *recs, uint16_t total, uint8_t flood_type, uint32_t max_pos,
		 uint32_t *n, uint32_t *offs)
{
	uint32_t remaining = total, off = 0;
	*n = 0;
	for (;;) {
		const struct rnh_flood_desc *d = rec_at(recs, off);
		if (remaining < RNH_FLOOD_DESC_LEN || d->fd_len > remaining)
			return EINVAL;
		if (int e = rnh_flood_is_valid_floodinfo(flood_type, d))
			return e;
		if (max_pos != 0 && d->fd_pos >= max_pos)
			return E2BIG;
		if (offs != nullptr)
			offs[*n] = off;
		(*n)++;
		uint32_t step = (d->fd_len + 3u) & ~3u;
		if (remaining == d->fd_len || remaining == step)
			return 0;
		if (step > remaining)
			return EINVAL;
		remaining -= step;
		off += step;
	}
}

int sort_positions(const void *recs, uint16_t total, uint8_t flood_type, uint32_t max_pos,
		   positions *p)
{
	*p = {};
	uint32_t n = 0;
	if (int e = walk_records(recs, total, flood_type, max_pos, &n, nullptr))
		return e;
	p->n = n;
	p->off = (uint32_t *)malloc(n * sizeof(uint32_t), M_TEMP, M_NOWAIT | M_ZERO);
	p->first = (int32_t *)malloc(n * sizeof(int32_t), M_TEMP, M_NOWAIT | M_ZERO);
	p->prev = (int32_t *)malloc(n * sizeof(int32_t), M_TEMP, M_NOWAIT | M_ZERO);
	if (p->off == nullptr || p->first == nullptr || p->prev == nullptr) {
		positions_free(p);
		return ENOMEM;
	}
	walk_records(recs, total, flood_type, max_pos, &n, p->off);
	for (uint32_t i = 0; i < n; i++)
		p->first[i] = -1;
	for (uint32_t i = 0; i < n; i++) {
		uint16_t pos = rec_at(recs, p->off[i])->fd_pos;
		if (pos >= n) {
			positions_free(p);
			return EINVAL;
		}
		p->prev[i] = p->first[pos];
		p->first[pos] = (int32_t)i;
	}
	return 0;
}

const struct rnh_flood_desc *pos_rec(const void *recs, const positions *p, int32_t i)
{
	return rec_at(recs, p->off[i]);
}

void to_list_desc(const struct rnh_flood_desc *d, struct rnh_nh_desc *o)
{
	memset(o, 0, sizeof *o);
	o->nd_len = RNH_NH_DESC_LEN;
	o->nd_type = d->fd_type;
	o->nd_flags = d->fd_flags;
	o->nd_ifl_index = d->fd_ifl_index;
	o->nd_nh_index = d->fd_nh_index;
	o->nd_addi_index = d->fd_addi_index;
	o->nd_tagp = d->fd_tagp;
	o->nd_msg_tagp = d->fd_msg_tagp;
	o->nd_weight = d->fd_weight;
	o->nd_opaque = d->fd_opaque;
	o->nd_detail = d->fd_detail;
	o->nd_detail_word = d->fd_detail_word;
	o->nd_gw = d->fd_gw;
	o->nd_gw_count = d->fd_gw != nullptr && d->fd_gw->sa != nullptr ? 1 : 0;
}

// What a replicated request records for a member lookup: the master's
// index and the member's detail.
void note_lookup(const struct rnh_flood_desc *d)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return;
	if (IS_REPLICATED())
		rnh_addi_set_nhindex(d->fd_addi_index, d->fd_nh_index);
	if (rtcb->rtcb_req_flag && rtcb->rtcb_addi != nullptr && rtcb->rtm_type == 2)
		((struct if_addi_entry *)rtcb->rtcb_addi)[6] = {2, 6, d->fd_detail};
}

int single_member(rtb_t *rtb, const struct rnh_flood_desc *d, uint8_t af, uint8_t flood_type,
		  rnh_t **out)
{
	*out = nullptr;
	if (d->fd_nh_index != 0 && d->fd_len == RNH_FLOOD_DESC_LEN) {
		if (rnh_t *m = rnh_lookup_check(d->fd_nh_index)) {
			if ((m->rnh_type == RNH_INDIRECT || m->rnh_type == RNH_FLOOD) &&
			    (m->rnh_kflags & RNHKF_MEMBER_DELETED))
				return ENOENT;
			*out = m;
			return 0;
		}
	}
	// Validation lets other types through; they name no member this
	// kernel can make, and an empty flood next hop would be a success
	// that floods nowhere.
	if (!lookup_type(d->fd_type))
		return EINVAL;
	note_lookup(d);
	struct rnh_nh_desc ld;
	to_list_desc(d, &ld);
	struct rnh_tag *tag = nullptr;
	if (rnh_desc_tag(&ld.nd_tagp, &ld.nd_msg_tagp, &tag) != 0)
		tag = nullptr;
	const uint8_t *gw = d->fd_gw != nullptr ? (const uint8_t *)d->fd_gw->sa : nullptr;
	rnh_t *m = nullptr;
	int e = rt_nhfind(rtb, d->fd_ifl_index, gw, d->fd_flags, 0, d->fd_nh_index, 0, nullptr, &m,
			  tag, af, flood_type == 1);
	free(tag, M_TEMP);
	if (e != 0)
		return e;
	if (m == nullptr)
		return ENOENT;
	if (!rnh_member_private_ok(m))
		return EPERM;
	*out = m;
	return 0;
}

// Several records of one position: a unilist of them, the last received
// first. A position of more records than a unilist takes is refused as
// the unilist request would refuse it.
int list_member(rtb_t *rtb, const void *recs, const positions *p, int32_t head, uint8_t af,
		rnh_t **out)
{
	*out = nullptr;
	uint32_t count = 0;
	uint32_t list_index = pos_rec(recs, p, head)->fd_list_index;
	for (int32_t i = head; i >= 0; i = p->prev[i]) {
		if (pos_rec(recs, p, i)->fd_list_index != list_index)
			return EINVAL;
		count++;
	}
	if (count > RNHL_MAX_MEMBERS)
		return E2BIG;
	auto *descs = (struct rnh_nh_desc *)malloc(count * sizeof(struct rnh_nh_desc), M_TEMP,
						    M_NOWAIT);
	if (descs == nullptr)
		return ENOMEM;
	uint32_t k = 0;
	for (int32_t i = head; i >= 0; i = p->prev[i])
		to_list_desc(pos_rec(recs, p, i), &descs[k++]);
	int e = rnhlist_request(rtb, RNH_UNILIST, (uint16_t)(count * RNH_NH_DESC_LEN), descs,
				list_index, af, 0, out, 0, 0, 0, 0);
	free(descs, M_TEMP);
	if (e == 0 && *out == nullptr)
		e = ENOENT;
	return e;
}

void hold(rnh_t *m)
{
	rnh_ref(m);
}

} // namespace

extern "C" {

int rnh_flood_is_valid_floodinfo(uint8_t flood_type, const struct rnh_flood_desc *d)
{
	if (d->fd_len < RNH_FLOOD_DESC_LEN)
		return EINVAL;
	uint8_t t = d->fd_type;
	bool ok;
	switch (flood_type) {
	case 1:
		ok = t == 2 || t == 11;
		break;
	case 3:
		ok = t == 2 || t == 5;
		break;
	case 0:
	case 2:
		ok = t == 2 || t == 5 || t == 21;
		break;
	default:
		return EINVAL;
	}
	if (ok || IS_REPLICATED() || (d->fd_flags & 0x2))
		return 0;
	return EINVAL;
}

void rnh_flood_put_nhs(rnh_t **members, uint16_t count)
{
	for (uint16_t i = 0; i < count; i++)
		if (members[i] != nullptr)
			rnh_unref(members[i]);
	free(members, M_RTNEXTHOP);
}

int rnh_flood_get_nhs(uint8_t af, const void *recs, uint8_t kind, uint16_t total,
		      uint8_t flood_type, rnh_t ***out, uint16_t *count, struct rtb *rtb,
		      uint32_t max_pos)
{
	if (kind != RNH_FLOOD_INFO_KIND || out == nullptr || count == nullptr || *out != nullptr ||
	    total == 0 || recs == nullptr || !family_served(af))
		return EINVAL;
	*count = 0;
	positions p;
	if (int e = sort_positions(recs, total, flood_type, max_pos, &p))
		return e;
	auto **members = (rnh_t **)malloc(p.n * sizeof(rnh_t *), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (members == nullptr) {
		positions_free(&p);
		return ENOMEM;
	}
	uint16_t got = 0;
	int e = 0;
	for (uint32_t pos = 0; pos < p.n && e == 0; pos++) {
		int32_t head = p.first[pos];
		if (head < 0)
			continue;
		rnh_t *m = nullptr;
		if (p.prev[head] < 0)
			e = single_member(rtb, pos_rec(recs, &p, head), af, flood_type, &m);
		else
			e = list_member(rtb, recs, &p, head, af, &m);
		if (e == 0) {
			hold(m);
			members[got++] = m;
		}
	}
	positions_free(&p);
	if (e != 0) {
		rnh_flood_put_nhs(members, got);
		return e;
	}
	*out = members;
	*count = got;
	return 0;
}

int rnh_flood_get_opaque_tlv_type(const struct rnh_req_tlvs *tlvs, uint32_t *type)
{
	uint32_t found = 0;
	for (uint32_t t : rnhr_flood_opaque_tlvs) {
		const struct rnh_req_tlv *e = nullptr;
		if (!rnh_tlv_find(tlvs, t, &e) || e->rte_len == 0 || e->rte_data == nullptr)
			continue;
		if (found != 0)
			return EINVAL;
		found = t;
	}
	if (found == 0)
		return ENOENT;
	*type = found;
	return 0;
}

int rnh_flood_is_equal(const struct rnh_flood *f, rnh_t *const *members, uint16_t count)
{
	if (f->flood_num_nhs != count)
		return 0;
	for (uint16_t i = 0; i < count; i++) {
		bool hit = false;
		for (uint16_t j = 0; j < f->flood_num_nhs && !hit; j++)
			hit = f->flood_nhs[j] == members[i]->rnh_index;
		if (!hit)
			return 0;
	}
	return 1;
}

} // extern "C"

namespace {

struct policer_entry {
	uint32_t bw;
	uint8_t bw_hi, action, fc;
};

bool has_policers(const struct rnh_tag *tag)
{
	return tag != nullptr && (tag->rt_words[0] & TAG_HAS_POLICERS) && tag->rt_data != nullptr;
}

uint32_t policer_count(const struct rnh_tag *tag)
{
	return tag->rt_size >> 4;
}

policer_entry policer_at(const struct rnh_tag *tag, uint32_t i)
{
	const uint8_t *p = tag->rt_data + 8u * (tag->rt_size & 0xf) + 7u * i;
	policer_entry e;
	memcpy(&e.bw, p, 4);
	e.bw_hi = p[4];
	e.action = p[5];
	e.fc = p[6];
	return e;
}

void set_policers(struct rnh_flood *f, const struct rnh_tag *tag)
{
	if (!has_policers(tag))
		return;
	for (uint32_t i = 0; i < policer_count(tag); i++) {
		policer_entry e = policer_at(tag, i);
		if (e.fc < RNH_FLOOD_CLASSES)
			f->flood_policer[e.fc] = {e.bw, e.bw_hi, e.action};
	}
}

} // namespace

extern "C" {

int rnh_policer_is_equal(const struct rnh_flood *f, const struct rnh_tag *tag)
{
	if (!has_policers(tag))
		return 1;
	uint32_t n = policer_count(tag), next = 0;
	for (uint32_t fc = 0; fc < RNH_FLOOD_CLASSES; fc++) {
		const struct rnh_flood_policer &p = f->flood_policer[fc];
		bool named = false;
		for (uint32_t i = next; i < n; i++) {
			policer_entry e = policer_at(tag, i);
			if (e.fc != fc)
				continue;
			named = true;
			next = i + 1;
			if (e.bw != p.fp_bw || e.bw_hi != p.fp_bw_hi || e.action != p.fp_action)
				return 0;
			break;
		}
		if (!named && (p.fp_bw != 0 || p.fp_bw_hi != 0 || p.fp_action != 0))
			return 0;
	}
	return 1;
}

int rnh_flood_may_loop(rnh_t *flood, rnh_t *const *members, uint16_t count)
{
	rnh_t *words[5] = {nullptr, nullptr, nullptr, nullptr, flood};
	for (uint16_t i = 0; i < count; i++)
		if (rnh_traverse(members[i], words, rnh_traverse_dup_check) != 0)
			return EINVAL;
	return 0;
}

int rnh_flood_traverse(rnh_t *nh, void *arg, int (*fn)(rnh_t *, void *))
{
	if (nh == nullptr || nh->rnh_type != RNH_FLOOD)
		return EINVAL;
	struct rnh_flood *f = as_flood(nh);
	for (uint16_t i = 0; i < f->flood_num_nhs; i++) {
		rnh_t *m = rnh_lookup_check(f->flood_nhs[i]);
		if (m != nullptr && rnh_traverse(m, arg, fn) != 0)
			return EINVAL;
	}
	return 0;
}

int rnh_flood_traversal(rnh_t *nh, void *acc, rnh_traversal_fn pre, rnh_traversal_fn post)
{
	struct rnh_flood *f = as_flood(nh);
	for (uint16_t i = 0; i < f->flood_num_nhs; i++) {
		rnh_t *m = rnh_lookup_check(f->flood_nhs[i]);
		if (m == nullptr)
			continue;
		int r = rnh_traversal(m, nh, acc, pre, post);
		if (r == RNH_TRAV_STOP_ERR || r == RNH_TRAV_STOP)
			return r;
	}
	return 0;
}

void rnh_flood_nh_free(rnh_t *nh)
{
	struct rnh_flood *f = as_flood(nh);
	rnh_delete(nh);
	free(f->flood_opaque, M_RTNEXTHOP);
	for (uint16_t i = 0; i < f->flood_num_nhs; i++)
		if (rnh_t *m = rnh_lookup_check(f->flood_nhs[i]))
			rnh_unref(m);
	free(f->flood_nhs, M_RTNEXTHOP);
	free(nh, M_RTNEXTHOP);
}

void rnh_flood_free(rnh_t *nh)
{
	if (nh->rnh_type != RNH_FLOOD)
		panic("%s(): Unexpected NH type %u\n", "rnh_flood_free", nh->rnh_type);
	rnh_flood_nh_free(nh);
}

} // extern "C"

namespace {

// The request as the three operations read it.
struct flood_req {
	struct rnh_req *r;
	uint8_t flood_type;
	uint16_t table_id;
	uint32_t max_pos;
	const struct rnh_tag *policer_tag;
	const struct rnh_req_tlvs *tlvs;
};

flood_req read_req(struct rnh_req *r)
{
	flood_req q = {};
	q.r = r;
	q.flood_type = r->rnh_req_subtype;
	q.table_id = q.flood_type == 1 ? 0 : r->rnh_req_table_id;
	q.max_pos = q.flood_type == 1 ? 32 : 0;
	q.policer_tag = r->rnh_req_tag;
	q.tlvs = r->rnh_req_tlvs;
	return q;
}

int gather(const flood_req &q, rtb_t *rtb, rnh_t ***members, uint16_t *count)
{
	*members = nullptr;
	return rnh_flood_get_nhs(q.r->rnh_req_af, q.r->rnh_req_members, q.r->rnh_req_minfo_kind,
				 q.r->rnh_req_minfo_len, q.flood_type, members, count, rtb,
				 q.max_pos);
}

// A copy of the request's opaque data of the given type; none when absent.
int opaque_copy(const struct rnh_req_tlvs *tlvs, uint32_t type, void **data, uint16_t *len)
{
	*data = nullptr;
	*len = 0;
	const struct rnh_req_tlv *e = nullptr;
	if (!rnh_tlv_find(tlvs, type, &e) || e->rte_len == 0 || e->rte_data == nullptr)
		return 0;
	void *p = malloc(e->rte_len, M_RTNEXTHOP, M_NOWAIT);
	if (p == nullptr)
		return ENOMEM;
	memcpy(p, e->rte_data, e->rte_len);
	*data = p;
	*len = e->rte_len;
	return 0;
}

int add_opaque(struct rnh_flood *f, const struct rnh_req_tlvs *tlvs)
{
	f->flood_opaque_type = RNH_FLOOD_OPAQUE_NONE;
	if (tlvs == nullptr || tlvs->rtl_count == 0)
		return 0;
	uint32_t type = 0;
	int e = rnh_flood_get_opaque_tlv_type(tlvs, &type);
	if (e == ENOENT)
		return 0;
	if (e != 0)
		return e;
	f->flood_opaque_type = type;
	return opaque_copy(tlvs, type, &f->flood_opaque, &f->flood_opaque_len);
}

uint32_t *index_array(rnh_t *const *members, uint16_t count)
{
	auto *a = (uint32_t *)malloc((count != 0 ? count : 1) * sizeof(uint32_t), M_RTNEXTHOP,
				     M_NOWAIT | M_ZERO);
	if (a != nullptr)
		for (uint16_t i = 0; i < count; i++)
			a[i] = members[i]->rnh_index;
	return a;
}

int rnh_flood_add(const flood_req &q, rnh_t **out)
{
	struct rnh_req *r = q.r;
	if (out == nullptr || q.flood_type > RNH_FLOOD_TYPE_MAX)
		return EINVAL;
	*out = nullptr;
	rtb_t *rtb = rt_table_get(r->rnh_req_af, q.table_id);
	ifl_t *ifl = rtb != nullptr ? local_ifl_find(rtb->rtb_id) : nullptr;
	iff_t *iff = ifl != nullptr ? iff_find(ifl, r->rnh_req_af) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	rnh_t **members = nullptr;
	uint16_t count = 0;
	if (int e = gather(q, rtb, &members, &count))
		return e;
	auto *f = (struct rnh_flood *)malloc(sizeof(struct rnh_flood), M_RTNEXTHOP,
					     M_NOWAIT | M_ZERO);
	int e = f != nullptr ? 0 : ENOMEM;
	if (e == 0 && (f->flood_nhs = index_array(members, count)) == nullptr)
		e = ENOMEM;
	if (e == 0)
		e = add_opaque(f, q.tlvs);
	rnh_t *nh = &f->rf_common;
	if (e == 0) {
		nh->rnh_output = discard_output;
		nh->rnh_type = RNH_FLOOD;
		nh->rnh_flags = RNHF_REFCNT;
		nh->rnh_iff = iff;
		nh->rnh_table_id = rtb->rtb_id;
		nh->rnh_req_kind = q.tlvs != nullptr ? q.tlvs->rtl_kind : 0;
		nh->rnh_val1 = r->rnh_req_val1;
		nh->rnh_free_fn = rnh_flood_free;
		f->flood_num_nhs = count;
		f->flood_type = q.flood_type;
		set_policers(f, q.policer_tag);
		e = rnh_index_alloc(nh, r->rnh_req_index, NHID_RANGE_REGULAR);
	}
	if (e != 0) {
		if (f != nullptr) {
			free(f->flood_opaque, M_RTNEXTHOP);
			free(f->flood_nhs, M_RTNEXTHOP);
			free(f, M_RTNEXTHOP);
		}
		rnh_flood_put_nhs(members, count);
		return e;
	}
	// The members' references pass to the flood next hop.
	free(members, M_RTNEXTHOP);
	rtb->rtb_refcnt++;
	nh->rnh_kflags |= RNHKF_TABLE_REF;
	rnh_ref(nh);
	rnh_attach(nh);
	*out = nh;
	return 0;
}

// The old member set, given back once every client has taken the change.
struct flood_delay {
	struct ifstate_subs fd_subs;
	uint32_t *fd_nhs;
	uint16_t fd_count;
};

void put_indexes(uint32_t *nhs, uint16_t count)
{
	for (uint16_t i = 0; i < count; i++)
		if (rnh_t *m = rnh_lookup_check(nhs[i]))
			rnh_unref(m);
	free(nhs, M_RTNEXTHOP);
}

} // namespace

extern "C" {

void rnh_flood_delay_unref_op_done(struct ifstate_subs *node, int, int)
{
	auto *d = (struct flood_delay *)node;
	uint32_t *nhs = d->fd_nhs;
	d->fd_nhs = nullptr;
	if (nhs != nullptr)
		put_indexes(nhs, d->fd_count);
}

int rnh_flood_delay_unref(rnh_t *nh, uint32_t *old, uint16_t count)
{
	if (nh->rnh_ifstate == nullptr) {
		put_indexes(old, count);
		return 0;
	}
	auto *d = (struct flood_delay *)malloc(sizeof(struct flood_delay), M_IFSTATE,
					       M_WAITOK | M_ZERO);
	if (d == nullptr) {
		put_indexes(old, count);
		return ENOMEM;
	}
	d->fd_subs.ifss_kind = DELAY_KIND;
	d->fd_subs.ifss_rel_with_rec = 1;
	d->fd_subs.rts_subs_op_done = rnh_flood_delay_unref_op_done;
	d->fd_nhs = old;
	d->fd_count = count;
	int e = rts_ifstate_substruct_request(nh->rnh_ifstate, &d->fd_subs, 1);
	if (e != 0) {
		rnh_flood_delay_unref_op_done(&d->fd_subs, 3, 0);
		free(d, M_IFSTATE);
	}
	return e;
}

} // extern "C"

namespace {

// The opaque data a change brings: none when it is what the flood next
// hop has; a copy when it differs.
int change_opaque(struct rnh_flood *f, const struct rnh_req_tlvs *tlvs, void **data,
		  uint16_t *len)
{
	*data = nullptr;
	*len = 0;
	if (IS_REPLICATED())
		return 0;
	const struct rnh_req_tlv *e = nullptr;
	bool carries = f->flood_opaque_type != RNH_FLOOD_OPAQUE_NONE &&
		       rnh_tlv_find(tlvs, f->flood_opaque_type, &e) && e->rte_len != 0 &&
		       e->rte_data != nullptr;
	if (carries != (f->flood_opaque != nullptr))
		return EINVAL;
	if (!carries || (e->rte_len == f->flood_opaque_len &&
			 memcmp(e->rte_data, f->flood_opaque, e->rte_len) == 0))
		return 0;
	return opaque_copy(tlvs, f->flood_opaque_type, data, len);
}

int rnh_flood_change(const flood_req &q, rnh_t *nh, rnh_t **out)
{
	if (nh == nullptr)
		return ENOENT;
	struct rnh_flood *f = as_flood(nh);
	if (nh->rnh_type != RNH_FLOOD || f->flood_type > RNH_FLOOD_TYPE_MAX)
		return EINVAL;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED)
		return ENOENT;
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	rtb_t *rtb = rt_table_get(q.r->rnh_req_af, q.table_id);
	if (rtb == nullptr)
		return ENOENT;
	void *opaque = nullptr;
	uint16_t opaque_len = 0;
	if (int e = change_opaque(f, q.tlvs, &opaque, &opaque_len))
		return e;
	rnh_t **members = nullptr;
	uint16_t count = 0;
	if (int e = gather(q, rtb, &members, &count)) {
		free(opaque, M_RTNEXTHOP);
		return e;
	}
	bool same = rnh_flood_is_equal(f, members, count);
	bool policers_same = rnh_policer_is_equal(f, q.policer_tag);
	if (same && policers_same && opaque == nullptr) {
		rnh_flood_put_nhs(members, count);
		return 0;
	}
	uint32_t *old = nullptr;
	uint16_t old_count = 0;
	if (!same) {
		uint32_t *nhs = nullptr;
		int e = rnh_flood_may_loop(nh, members, count);
		if (e == 0 && (nhs = index_array(members, count)) == nullptr)
			e = ENOMEM;
		if (e != 0) {
			free(opaque, M_RTNEXTHOP);
			rnh_flood_put_nhs(members, count);
			return e;
		}
		old = f->flood_nhs;
		old_count = f->flood_num_nhs;
		f->flood_nhs = nhs;
		f->flood_num_nhs = count;
		free(members, M_RTNEXTHOP);
		struct rnh_fixup_rec rec = {0, q.r->rnh_req_af, (uint32_t)nh->rnh_fam_flags,
					    nh->rnh_pfe, 0};
		for (uint16_t i = 0; i < count; i++)
			if (rnh_t *m = rnh_lookup_check(nhs[i]))
				rnh_traverse(m, &rec, rnh_set_af_flags_and_pfe);
	} else {
		rnh_flood_put_nhs(members, count);
	}
	if (!policers_same)
		set_policers(f, q.policer_tag);
	if (opaque != nullptr) {
		free(f->flood_opaque, M_RTNEXTHOP);
		f->flood_opaque = opaque;
		f->flood_opaque_len = opaque_len;
	}
	rnh_change(nh);
	if (old != nullptr)
		rnh_flood_delay_unref(nh, old, old_count);
	*out = nh;
	return 0;
}

int rnh_flood_delete(rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_type != RNH_FLOOD || as_flood(nh)->flood_type > RNH_FLOOD_TYPE_MAX)
		return EINVAL;
	if (!(nh->rnh_kflags & RNHKF_MEMBER_DELETED)) {
		nh->rnh_kflags |= RNHKF_MEMBER_DELETED;
		rnh_change(nh);
		rnh_unref(nh);   // may free it
		return 0;
	}
	if (!IS_REPLICATED())
		return ENOENT;
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
	return 0;
}

} // namespace

extern "C" int rnh_flood_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	flood_req q = read_req(r);
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		return rnh_flood_add(q, out);
	case RNH_REQ_CHANGE:
		return rnh_flood_change(q, nh, out);
	case RNH_REQ_DELETE:
		return rnh_flood_delete(nh);
	default:
		return EOPNOTSUPP;
	}
}
