// Interface-list next hops: a client's own next hop over a private list,
// and the one shared next hop per list of a list table. Packets sent to
// either are dropped.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_iflist.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

ift iflt_nh_table[IFLT_TABLES];
bool nh_tables_ready[IFLT_TABLES];

ift *nh_table(uint32_t id)
{
	if (!nh_tables_ready[id]) {
		struct ift_sizes sizes = {1, 0, 0};
		ift_init(&iflt_nh_table[id], &sizes);
		nh_tables_ready[id] = true;
	}
	return &iflt_nh_table[id];
}

struct rnh_iflt *as_iflt(rnh_t *nh)
{
	return (struct rnh_iflt *)nh;
}

// The request's members as a private list; 0 with the list (or none),
// or errno.
int request_list(const struct rnh_req *r, struct ifle **out)
{
	*out = nullptr;
	if (r->rnh_req_members == nullptr || r->rnh_req_minfo_len < 4)
		return EINVAL;
	struct iflt_find_rec rec = {};
	if (int e = iflt_find(nullptr, (const uint32_t *)r->rnh_req_members,
			      r->rnh_req_minfo_len / 4u, 0, IFLT_PRIVATE, &rec, 0))
		return e;
	*out = rec.ir_entry;
	return 0;
}

// Two lists name the same members.
bool same_members(const struct ifle *a, const struct ifle *b)
{
	return a->ifle_count == b->ifle_count &&
	       memcmp(a->ifle_ifl_index, b->ifle_ifl_index, a->ifle_count * 4u) == 0;
}

int rnh_iflt_add(struct rnh_req *r, rnh_t **out)
{
	struct ifle *l = nullptr;
	if (int e = request_list(r, &l))
		return e;
	if (l == nullptr)
		return EINVAL;
	rnh_t *nh = rnh_alloc2(sizeof(struct rnh_iflt), r->rnh_req_index, RNH_SCOPE_REGULAR);
	if (nh == nullptr) {
		iflt_free_private(l);
		return ENOMEM;
	}
	nh->rnh_type = r->rnh_req_type;
	nh->rnh_af = r->rnh_req_af;
	nh->rnh_flags = (uint8_t)(r->rnh_req_nhflags | RNHF_REFCNT);
	nh->rnh_uflags = r->rnh_req_uflags;
	if (r->rnh_req_tlvs != nullptr)
		nh->rnh_req_kind = r->rnh_req_tlvs->rtl_kind;
	nh->rnh_output = discard_output;
	nh->rnh_free_fn = iflt_nhfree;
	as_iflt(nh)->rnh_iflist = l;
	rnh_ref(nh);
	rnh_attach(nh);
	if (nh->rnh_af == 0)
		nh->rnh_af = r->rnh_req_af;
	*out = nh;
	return 0;
}

int rnh_iflt_change(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	if (nh == nullptr || (nh->rnh_kflags & RNHKF_MEMBER_DELETED))
		return ENOENT;
	if (r->rnh_req_tlvs == nullptr)
		return EINVAL;
	struct ifle *l = nullptr;
	if (int e = request_list(r, &l))
		return e;
	if (l == nullptr)
		return EINVAL;
	struct rnh_iflt *x = as_iflt(nh);
	// Compared by members: the tree links and the eligible arrays of two
	// lists never match.
	if (x->rnh_iflist != nullptr && same_members(l, x->rnh_iflist)) {
		iflt_free_private(l);
	} else {
		struct ifle *old = x->rnh_iflist;
		x->rnh_iflist = l;
		rnh_change(nh);
		iflt_free_private(old);
	}
	*out = nh;
	return 0;
}

int rnh_iflt_delete(rnh_t *nh)
{
	if (nh == nullptr)
		return ENOENT;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED) {
		if (!IS_REPLICATED())
			return ENOENT;
	} else {
		nh->rnh_kflags |= RNHKF_MEMBER_DELETED;
		if (nh->rnh_refcnt != 0)
			nh->rnh_refcnt--;
	}
	if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
	return 0;
}

rtb_t *family_table(uint8_t lrid, iff_t **iff_out)
{
	*iff_out = nullptr;
	uint16_t id = lr_get_default_rtb_id(lrid, 2);
	ifl_t *ifl = local_ifl_find(id);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, 2) : nullptr;
	if (iff == nullptr)
		return nullptr;
	*iff_out = iff;
	return (rtb_t *)ift_lookup(&rt_table_list[2], iff->iff_table_id);
}

} // namespace

extern "C" {

int rnh_iflt_request(struct rnh_req *r, rnh_t *nh, rnh_t **out)
{
	if (r == nullptr)
		return EINVAL;
	switch (r->rnh_req_op) {
	case RNH_REQ_ADD:
		return rnh_iflt_add(r, out);
	case RNH_REQ_CHANGE:
		return rnh_iflt_change(r, nh, out);
	case RNH_REQ_DELETE:
		return rnh_iflt_delete(nh);
	default:
		return EOPNOTSUPP;
	}
}

rnh_t *iflt_getnh(uint16_t list_index, uint16_t tbl_id)
{
	if (tbl_id >= IFLT_TABLES || !nh_tables_ready[tbl_id])
		return nullptr;
	return (rnh_t *)ift_lookup(&iflt_nh_table[tbl_id], list_index);
}

int iflt_nhrequest(uint32_t nh_index, uint8_t op, struct ifle *list, rnh_t **out, uint8_t lrid)
{
	if (op == 0) {
		if (nh_index == 0)
			return EINVAL;
		rnh_t *nh = rnh_lookup_check(nh_index);
		if (nh == nullptr || nh->rnh_type != RNH_IFLIST || nh->rnh_output != discard_output)
			return EDESTADDRREQ;
		*out = nh;
		return 0;
	}
	if (op != 1 || list == nullptr || list->ifle_tbl_id >= IFLT_TABLES)
		return EINVAL;
	ift *t = nh_table(list->ifle_tbl_id);
	if (rnh_t *nh = (rnh_t *)ift_lookup(t, list->ifle_index)) {
		*out = nh;
		return 0;
	}
	rnh_t *nh = rnh_alloc2(sizeof(struct rnh_iflt), nh_index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return ENOMEM;
	if (int e = ift_insert(t, nh, list->ifle_index)) {
		rnh_free(nh);
		return e;
	}
	nh->rnh_output = discard_output;
	iff_t *iff = nullptr;
	if (rtb_t *rtb = family_table(lrid, &iff))
		rtb->rtb_refcnt++;
	else
		iff = nullptr;
	nh->rnh_iff = iff;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_type = RNH_IFLIST;
	nh->rnh_free_fn = iflt_nhfree;
	as_iflt(nh)->rnh_iflist = list;
	list->ifle_refcnt++;
	rnh_attach(nh);
	*out = nh;
	return 0;
}

void iflt_nhfree(rnh_t *nh)
{
	struct ifle *l = nh->rnh_type == RNH_IFLIST ? as_iflt(nh)->rnh_iflist : nullptr;
	rtb_t *rtb = nh->rnh_iff != nullptr
			 ? rt_table_get(nh->rnh_iff->iff_af, nh->rnh_iff->iff_table_id)
			 : nullptr;
	rnh_free(nh);
	if (l != nullptr) {
		if (l->ifle_tbl_id == IFLT_PRIVATE) {
			iflt_free_private(l);
		} else {
			uint16_t tbl = l->ifle_tbl_id, idx = l->ifle_index;
			iflt_free(l, tbl);
			if (nh_tables_ready[tbl] && ift_lookup(&iflt_nh_table[tbl], idx) == nh)
				ift_remove(&iflt_nh_table[tbl], idx);
		}
	}
	if (rtb != nullptr) {
		if (rtb->rtb_refcnt != 0)
			rtb->rtb_refcnt--;
		if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & RTBF_DELETING) &&
		    !(rtb->rtb_flags & RTBF_BUSY))
			rt_table_unref(rtb);
	}
}

void iflt_nh_tables_fini(void)
{
	for (int i = 0; i < IFLT_TABLES; i++) {
		nh_tables_ready[i] = false;
		itable16_release(&iflt_nh_table[i]);
	}
}

} // extern "C"
