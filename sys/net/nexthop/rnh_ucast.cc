// The servers of client requests for unicast and discard next hops: the
// unicast next hop comes from the route code's gateway resolution, the
// discard ones only stand, on a replica, for indexes the master uses; both
// keep the clients that added them.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/systm.h"

extern "C" {
// Replicated unicast tokens and route record changes per client type
// arrive with their own subsystems.
int rnh_mc_uc_token_alloc_rep(rnh_t *nh, uint32_t *token) __attribute__((weak));
int rts_rt_ifstate_change_for_type(struct rtentry *rt, int type) __attribute__((weak));
}

namespace {

const struct iff_procs *procs_of(const rnh_t *nh)
{
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_procs : nullptr;
}

// The tag the kernel made from the request's message, if any.
void *tag_of(const struct rnh_unicast_req *ur)
{
	return ur->ur_req != nullptr ? (void *)ur->ur_req->rnh_req_tag : nullptr;
}

// A master's last adder goes with the request that removes the others.
int delete_with_last(uint32_t client, rnh_t *nh)
{
	// A next hop left without references may be gone after the delete.
	bool stays = nh->rnh_refcnt >= 2 || !(nh->rnh_flags & RNHF_REFCNT);
	int e = rnh_dc_delete_processing(client, nh);
	if (e == 0 && stays && !IS_REPLICATED() && is_nh_adder(nh, 1) && nh->rnh_refcnt == 1)
		e = rnh_dc_delete_processing(1, nh);
	return e;
}

} // namespace

extern "C" {

int rnh_ucast_get_agg_children_count(void)
{
	return 0;
}

int rnh_subnh_change_request(rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	const struct iff_procs *p = procs_of(nh);
	if (p == nullptr || p->subnhchange == nullptr)
		return 0;
	const struct rnh_req_tlv *t;
	uint32_t idx;
	if (rnh_tlv_find(tlvs, RNH_TLV_SUBNH, &t)) {
		idx = t->rte_word;
	} else {
		if (!IS_REPLICATED() || nh->rnh_subnh_index == 0)
			return 0;
		idx = 0;
	}
	if (idx != 0 && rnh_lookup_check(idx) == nullptr)
		return EINVAL;
	uint32_t old = nh->rnh_subnh_index;
	nh->rnh_subnh_index = idx;
	if (hw_token_procs != nullptr && hw_token_procs->sub_alloc != nullptr) {
		uint32_t token = 0;
		if (int e = hw_token_procs->sub_alloc(nh, &token, 0)) {
			nh->rnh_subnh_index = old;
			return e;
		}
		nh->rnh_hw_id = token;
	}
	rnh_change(nh);
	if (!IS_REPLICATED() && nh->rnh_rt != nullptr) {
		if (rts_rt_ifstate_change_for_type != nullptr)
			rts_rt_ifstate_change_for_type(nh->rnh_rt, 1);
		else
			rts_rt_ifstate_change(nh->rnh_rt, nh->rnh_rt);
	}
	return 0;
}

int rnh_unicast_add(rtb_t *rtb, struct rnh_unicast_req *ur)
{
	if (IS_REPLICATED() && ur->ur_dc_val != 0) {
		*ur->ur_out = nullptr;
		return 0;
	}
	struct rt_nhfind_rec rec = {};
	rec.nf_index = ur->ur_index;
	rec.nf_ifindex = ur->ur_ifl_index;
	rec.nf_af = ur->ur_af;
	rec.nf_nh_flags = ur->ur_nhflags;
	rec.nf_value = ur->ur_val34;
	rec.nf_gw = ur->ur_addr;
	rec.nf_list_ctx = ur->ur_members;
	rec.nf_info_kind = ur->ur_minfo_kind;
	rec.nf_tag = tag_of(ur);
	int e = rt_nhfind_params(rtb, &rec, 0);
	*ur->ur_out = rec.nf_out;
	if (e != 0)
		return e;
	rnh_t *nh = rec.nf_out;
	if (nh == nullptr)
		return ENOENT;
	nh->rnh_req_kind = ur->ur_kind;
	nh->rnh_uflags = (nh->rnh_uflags & ~RNH_REQ_UF_COPY400) |
			 (ur->ur_uflags & RNH_REQ_UF_COPY400);
	int res = rnh_dc_post_add_processing(ur->ur_client, nh, ur->ur_tlvs);
	if (res == 0)
		rnh_subnh_change_request(nh, ur->ur_tlvs);
	return res;
}

int rnh_unicast_change(struct rnh_unicast_req *ur)
{
	rnh_t *nh = ur->ur_nh;
	nh->rnh_uflags = (nh->rnh_uflags & ~RNH_REQ_UF_COPY400) |
			 (ur->ur_uflags & RNH_REQ_UF_COPY400);
	bool rep = IS_REPLICATED();
	uint32_t hw = ur->ur_req != nullptr ? ur->ur_req->rnh_req_hw_id : 0;
	if (rep && (is_pime_interface(nh->rnh_iff) || (ur->ur_uflags & RNH_REQ_UF_UCTOKEN)) &&
	    nh->rnh_hw_id != hw) {
		if (rnh_mc_uc_token_alloc_rep == nullptr)
			return EOPNOTSUPP;
		uint32_t token = 0;
		if (int e = rnh_mc_uc_token_alloc_rep(nh, &token))
			return e;
		nh->rnh_hw_id = token;
		rnh_change(nh);
	}
	const struct iff_procs *p = procs_of(nh);
	if (p != nullptr && p->subnhchange != nullptr) {
		if (int e = p->subnhchange(nh, ur->ur_tlvs))
			return e;
		if (rnh_is_private(nh) || !rep)
			return 0;
	} else if (!rep) {
		return EOPNOTSUPP;
	}
	if (rnh_is_private(nh))
		return EOPNOTSUPP;
	return rnh_dc_change_processing(nh, ur->ur_tlvs);
}

int rnh_unicast_delete(uint32_t dc_val, uint32_t client, rnh_t *nh)
{
	if ((IS_REPLICATED() && dc_val != 0) || nh == nullptr)
		return 0;
	return delete_with_last(client, nh);
}

int rnh_unicast_request(struct rnh_unicast_req *ur)
{
	rtb_t *rtb = rt_table_get(ur->ur_af, ur->ur_table_id);
	int scope = RNH_SCOPE_REGULAR;
	get_rt_unicast_request_scope(rtb, ur->ur_ifl_index, ur->ur_addr, ur->ur_minfo_kind,
				     tag_of(ur), &scope);
	if (!rts_rtcb_op_ok(current_rtcb, (uint8_t)scope, (uint8_t)ur->ur_op))
		return ENOENT;
	switch (ur->ur_op) {
	case RNH_REQ_ADD:
		return rnh_unicast_add(rtb, ur);
	case RNH_REQ_CHANGE: {
		if (ur->ur_nh == nullptr)
			return 0;
		int e = rnh_unicast_change(ur);
		if (ur->ur_uflags & RNH_REQ_UF_COPY200)
			ur->ur_nh->rnh_uflags |= RNH_REQ_UF_COPY200;
		else
			ur->ur_nh->rnh_uflags &= ~RNH_REQ_UF_COPY200;
		return e;
	}
	case RNH_REQ_DELETE:
		return rnh_unicast_delete(ur->ur_dc_val, ur->ur_client, ur->ur_nh);
	default:
		return EOPNOTSUPP;
	}
}

int rnh_discard_add(rtb_t *rtb, uint32_t client, uint32_t index, uint8_t nhflags, rnh_t **out,
		    const struct rnh_req_tlvs *tlvs)
{
	if (!IS_REPLICATED() || !(nhflags & RNH_REQ_NHF_DEAD))
		return EOPNOTSUPP;
	if (int e = rnh_alloc_dead_nexthop(rtb, index, out))
		return e;
	return rnh_dc_post_add_processing(client, *out, tlvs);
}

int rnh_discard_change(uint8_t nhflags, rnh_t *nh, const struct rnh_req_tlvs *tlvs)
{
	if (!IS_REPLICATED() || !(nhflags & RNH_REQ_NHF_DEAD))
		return EOPNOTSUPP;
	return rnh_dc_change_processing(nh, tlvs);
}

int rnh_discard_delete(uint32_t client, rnh_t *nh)
{
	if (nh == nullptr)
		return 0;
	return delete_with_last(client, nh);
}

int rnh_discard_request(uint32_t op, uint16_t table_id, uint8_t af, uint32_t client,
			uint32_t index, uint8_t nhflags, rnh_t *nh, rnh_t **out,
			const struct rnh_req_tlvs *tlvs, int discard_route)
{
	(void)discard_route;
	switch (op) {
	case RNH_REQ_ADD:
		return rnh_discard_add(rt_table_get(af, table_id), client, index, nhflags, out,
				       tlvs);
	case RNH_REQ_CHANGE:
		return rnh_discard_change(nhflags, nh, tlvs);
	case RNH_REQ_DELETE:
		return rnh_discard_delete(client, nh);
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"
