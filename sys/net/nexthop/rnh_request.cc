// Next-hop requests of routing-socket clients: the checks against the
// client's rights and the replication state, the request's side data
// (additional information, token words, opaque data) and the dispatch to
// the server of each kind, one switch per operation.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_info.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/if/if_iflist.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
// Servers of kinds whose subsystems come later; absent, the kind is not
// served.
int rnh_unilist_request(struct rnh_req *, rnh_t *, rnh_t **) __attribute__((weak));
int rnh_idxd_handle_request(struct rnh_req *, rnh_t *, rnh_t **) __attribute__((weak));
int rnhindr_request(struct rnh_req *, rnh_t *, rnh_t **) __attribute__((weak));
int rnh_iflt_request(struct rnh_req *, rnh_t *, rnh_t **) __attribute__((weak));
int rnh_comp_request(struct rnh_req *, rnh_t *, rnh_t **) __attribute__((weak));
int ip_multirt_output(rnh_t *, struct mbuf *, int) __attribute__((weak));
int rnh_is_composition_mcast(const rnh_t *) __attribute__((weak));
int rnh_comp_is_fmbb(const rnh_t *, int mode) __attribute__((weak));
}

namespace {

// Bit 4 of the multiple-route state: a standby being built may change.
constexpr uint16_t MNH_MODIFY_ALLOWED = 1u << 4;

bool in_interrupt()
{
	struct thread *td = curthread;
	return td == nullptr || td->td_intr_nesting_level != 0 ||
	       (td->td_pflags & TDP_ITHREAD) != 0;
}

bool is_composite(const rnh_t *nh)
{
	return nh->rnh_type == RNH_COMPOSITE;
}

bool pair_kind(uint8_t k)
{
	return k == RNH_DISCARD || k == RNH_REJECT || k == RNH_UNICAST || k == RNH_HOLD;
}

template <typename F, typename... A>
int serve(F *fn, A... args)
{
	return fn != nullptr ? fn(args...) : EOPNOTSUPP;
}

// The request's state across the dispatch.
struct ctx {
	struct rnh_req *req;
	rnh_t *nh;          // the existing next hop
	rnh_t *out;
	bool rep, create, route_nh, discard_route, lenient;
	const struct rnh_req_tlvs *tlvs;
};

int unicast(ctx &c, uint32_t op, rnh_t *nh)
{
	struct rnh_req *r = c.req;
	struct rnh_unicast_req ur = {};
	ur.ur_op = op;
	ur.ur_table_id = r->rnh_req_table_id;
	ur.ur_af = r->rnh_req_af;
	ur.ur_index = r->rnh_req_index;
	ur.ur_ifl_index = r->rnh_req_ifl_index;
	ur.ur_members = r->rnh_req_members;
	ur.ur_minfo_kind = r->rnh_req_minfo_kind;
	ur.ur_nhflags = r->rnh_req_nhflags;
	ur.ur_uflags = r->rnh_req_uflags;
	ur.ur_addr = r->rnh_req_addr;
	ur.ur_addrlen = r->rnh_req_addrlen;
	ur.ur_val34 = r->rnh_req_val34;
	ur.ur_val2 = r->rnh_req_val2;
	ur.ur_dc_val = r->rnh_req_dc_val;
	ur.ur_val3 = r->rnh_req_val3;
	ur.ur_kind = c.tlvs != nullptr ? c.tlvs->rtl_kind : 0;
	ur.ur_client = r->rnh_req_client;
	ur.ur_nh = nh;
	ur.ur_out = &c.out;
	ur.ur_tlvs = c.tlvs;
	ur.ur_req = r;
	if (op != RNH_REQ_ADD)
		c.out = nh;
	return rnh_unicast_request(&ur);
}

int discard(ctx &c, uint32_t op, rnh_t *nh)
{
	struct rnh_req *r = c.req;
	if (op != RNH_REQ_ADD)
		c.out = nh;
	return rnh_discard_request(op, r->rnh_req_table_id, r->rnh_req_af, r->rnh_req_client,
				   r->rnh_req_index, r->rnh_req_nhflags, nh, &c.out, c.tlvs,
				   c.discard_route);
}

rtb_t *table_of(const struct rnh_req *r)
{
	return rt_table_get(r->rnh_req_af, r->rnh_req_table_id);
}

// A replica's multirt request: the interface-list record the routing
// socket found makes it an add, none a lookup by index.
int multirt(const struct rnh_req *r, rtb_t *t, rnh_t **out)
{
	if (ip_multirt_output == nullptr)
		return EOPNOTSUPP;
	if (r->rnh_req_af != AF_INET && r->rnh_req_af != AF_INET6)
		return EINVAL;
	auto *rec = r->rnh_req_minfo_kind == 1 ? (const struct iflt_find_rec *)r->rnh_req_members
					       : nullptr;
	return mnh_mnhrequest(r->rnh_req_index, rec != nullptr ? 1 : 0, rec, out, t->rtb_lrid,
			      ip_multirt_output, r->rnh_req_af);
}

int do_add(ctx &c)
{
	struct rnh_req *r = c.req;
	if (rnh_t *nh = c.nh) {
		c.out = nh;
		if (!c.rep)
			return EEXIST;
		uint64_t p;
		if (!rnh_is_private(nh) && get_nh_adders(&p, c.tlvs)) {
			nh->rnh_kflags |= RNHKF_ADDERS;
			return update_nh_adders(nh, p, 1);
		}
		if (((nh->rnh_kflags & RNHKF_FAMILY_NH) && r->rnh_req_dc_val == 0) || c.route_nh)
			return 0;
		return EEXIST;
	}
	switch (r->rnh_req_type) {
	case RNH_DISCARD:
		return discard(c, RNH_REQ_ADD, nullptr);
	case RNH_UNICAST:
		return unicast(c, RNH_REQ_ADD, nullptr);
	case RNH_UNILIST:
		return serve(rnh_unilist_request, r, (rnh_t *)nullptr, &c.out);
	case RNH_INDEXED:
		return serve(rnh_idxd_handle_request, r, (rnh_t *)nullptr, &c.out);
	case RNH_INDIRECT:
		return serve(rnhindr_request, r, (rnh_t *)nullptr, &c.out);
	case RNH_LOCAL:
	case 31:
		return 0;
	case RNH_MULTIRT: {
		if (!c.rep)
			return EOPNOTSUPP;
		rtb_t *t = table_of(r);
		if (t == nullptr)
			return ENOENT;
		return multirt(r, t, &c.out);
	}
	case RNH_IFLIST:
		if (!(r->rnh_req_uflags & RNH_REQ_UF_IFLIST))
			return EOPNOTSUPP;
		if (r->rnh_req_members == nullptr)
			return EINVAL;
		return serve(rnh_iflt_request, r, (rnh_t *)nullptr, &c.out);
	case RNH_SAMPLE:
		return serve(rnh_sample_request, r, table_of(r), (rnh_t *)nullptr, &c.out);
	case RNH_FLOOD:
		if (r->rnh_req_subtype >= 4)
			return EINVAL;
		return serve(rnh_flood_request, r, (rnh_t *)nullptr, &c.out);
	case RNH_SERVICE: {
		rtb_t *t = table_of(r);
		if (t == nullptr)
			return ENOENT;
		return serve(rnh_service_request, r, t, (rnh_t *)nullptr, &c.out);
	}
	case RNH_COMPOSITE:
		return serve(rnh_comp_request, r, (rnh_t *)nullptr, &c.out);
	case 28:
	case 29:
	case 30:
		return serve(rnh_li_request, r, (rnh_t *)nullptr, &c.out);
	default:
		return EOPNOTSUPP;
	}
}

// A replica does not rebuild token lists in the background: the master's
// change of the composite brings the list, and the rebuild runs here,
// from that element.
int replica_token_list(ctx &c, rnh_t *nh)
{
	const struct rnh_req_tlv *t;
	if (!c.rep || !(nh->rnh_kflags & RNHKF_TOKEN_ASSOC) ||
	    !rnh_tlv_find(c.tlvs, RNH_TLV_TOKEN_LIST, &t))
		return 0;
	token_comp_remove(nh);
	return rnh_comp_del_update_token_list(nh);
}

int do_change(ctx &c, bool *restart)
{
	struct rnh_req *r = c.req;
	rnh_t *nh = c.nh;
	routecb_t *cb = current_rtcb;
	if (nh == nullptr) {
		if (c.route_nh && r->rnh_req_type != RNH_LOCAL) {
			if (int e = unicast(c, RNH_REQ_CHANGE, nullptr))
				return e;
			if (c.create || c.discard_route)
				*restart = true;
			return 0;
		}
		if (c.rep && c.create) {
			*restart = true;
			return 0;
		}
		return ENOENT;
	}
	uint8_t want = r->rnh_req_type;
	if (nh->rnh_type != want && !(pair_kind(nh->rnh_type) && pair_kind(want)))
		return EINVAL;
	if (!rts_filter_sync(cb, nh, 10))
		return ENOENT;
	c.out = nh;
	switch (want) {
	case RNH_DISCARD:
		return discard(c, RNH_REQ_CHANGE, nh);
	case RNH_UNICAST:
		return unicast(c, RNH_REQ_CHANGE, nh);
	case RNH_UNILIST:
		return serve(rnh_unilist_request, r, nh, &c.out);
	case RNH_INDEXED:
		return serve(rnh_idxd_handle_request, r, nh, &c.out);
	case RNH_INDIRECT:
		return serve(rnhindr_request, r, nh, &c.out);
	case RNH_LOCAL:
	case 31:
		return 0;
	case RNH_BCAST:
		if (hw_token_procs != nullptr && hw_token_procs->kind11_change != nullptr)
			return hw_token_procs->kind11_change(nh, (void *)c.tlvs);
		return 0;
	case RNH_IFLIST:
		if (!(r->rnh_req_uflags & RNH_REQ_UF_IFLIST))
			return EOPNOTSUPP;
		if (r->rnh_req_members == nullptr)
			return EINVAL;
		return serve(rnh_iflt_request, r, nh, &c.out);
	case RNH_FLOOD:
		if (r->rnh_req_subtype >= 4)
			return EINVAL;
		return serve(rnh_flood_request, r, nh, &c.out);
	case RNH_COMPOSITE:
		if (!rts_filter_sync(cb, nh, 83))
			return ENOENT;
		if (int e = replica_token_list(c, nh))
			return e;
		return serve(rnh_comp_request, r, nh, &c.out);
	case 28:
	case 29:
	case 30:
		return serve(rnh_li_request, r, nh, &c.out);
	default:
		return EOPNOTSUPP;
	}
}

// The delete of kinds without a server of their own.
int generic_delete(ctx &c, rnh_t *nh)
{
	if (c.rep && !rnh_is_private(nh)) {
		if (nh->rnh_kflags & RNHKF_ADDERS)
			return update_nh_adders(nh, 0, 1);
		if (nh->rnh_flags & RNHF_REFCNT) {
			if (nh->rnh_refcnt == 0)
				rnh_noref(nh);
			return 0;
		}
		return c.lenient ? 0 : EOPNOTSUPP;
	}
	if (!(nh->rnh_kflags & RNHKF_ADDERS))
		return EOPNOTSUPP;
	if (!is_nh_adder(nh, c.req->rnh_req_client))
		return EPERM;
	clear_nh_adder(nh, c.req->rnh_req_client, 1);
	if (!rnh_is_private(nh))
		rts_rnh_ifstate_change(nh);
	rnh_unref(nh);
	return 0;
}

int sample_delete(struct rnh_req *r, rnh_t *nh)
{
	uint8_t af = r->rnh_req_af;
	if (af != 2 && af != 28 && af != 37)
		return EINVAL;
	if (af < 1 || af >= RT_AF_MAX || iftable[0] == nullptr)
		return ENOENT;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], r->rnh_req_ifl_index);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return EOPNOTSUPP;
	if (iff->iff_procs->nhfree != nullptr)
		iff->iff_procs->nhfree(nh);
	return 0;
}

int do_delete(ctx &c)
{
	struct rnh_req *r = c.req;
	rnh_t *nh = c.nh;
	if (nh == nullptr) {
		if (!c.rep)
			return ENOENT;
		if (r->rnh_req_dc_val != 0 || (c.route_nh && r->rnh_req_type != RNH_LOCAL))
			return unicast(c, RNH_REQ_DELETE, nullptr);
		return 0;
	}
	if (c.rep)
		nh->rnh_kflags |= RNHKF_DELETED;
	else if (!rts_filter_sync(current_rtcb, nh, 10))
		return ENOENT;
	switch (nh->rnh_type) {
	case RNH_DISCARD:
		return discard(c, RNH_REQ_DELETE, nh);
	case RNH_UNICAST:
		return unicast(c, RNH_REQ_DELETE, nh);
	case RNH_UNILIST:
		return serve(rnh_unilist_request, r, nh, &c.out);
	case RNH_INDEXED:
		return serve(rnh_idxd_handle_request, r, nh, &c.out);
	case RNH_INDIRECT:
		return serve(rnhindr_request, r, nh, &c.out);
	case RNH_LOCAL:
	case 31:
		return 0;
	case RNH_SAMPLE:
		return sample_delete(r, nh);
	case RNH_FLOOD:
		if (r->rnh_req_subtype >= 4)
			return EINVAL;
		return serve(rnh_flood_request, r, nh, &c.out);
	case RNH_SERVICE:
		return serve(rnh_service_request, r, table_of(r), nh, &c.out);
	case RNH_COMPOSITE:
		return serve(rnh_comp_request, r, nh, &c.out);
	case 28:
	case 29:
	case 30:
		return serve(rnh_li_request, r, nh, &c.out);
	case RNH_IFLIST:
		if (r->rnh_req_uflags & RNH_REQ_UF_IFLIST)
			return serve(rnh_iflt_request, r, nh, &c.out);
		return generic_delete(c, nh);
	default:
		return generic_delete(c, nh);
	}
}

int do_get(ctx &c)
{
	struct rnh_req *r = c.req;
	if (c.nh != nullptr) {
		c.out = c.nh;
		return 0;
	}
	rnh_t *found = nullptr;
	if (r->rnh_req_type == RNH_SAMPLE) {
		if (serve(rnh_sample_request, r, table_of(r), (rnh_t *)nullptr, &found) != 0)
			return ENOENT;
	} else if (r->rnh_req_type == RNH_SERVICE) {
		if (serve(rnh_service_request, r, (rtb_t *)nullptr, (rnh_t *)nullptr, &found) != 0)
			return ENOENT;
	}
	if (found == nullptr)
		return ENOENT;
	if (!rts_filter_sync(current_rtcb, found, 10))
		return ENOENT;
	c.out = found;
	return 0;
}

bool kind_takes_tlvs(uint8_t k)
{
	switch (k) {
	case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 11: case 21: case 24:
	case 28: case 29: case 30: case 31:
		return true;
	default:
		return false;
	}
}

int getnext(struct rnh_req *req)
{
	rnh_t *nh = rnh_rtcb_getnext_rnh(req->rnh_req_index);
	switch (req->rnh_req_allow_composites) {
	case 1:
		break;
	case 0:
		while (nh != nullptr && is_composite(nh))
			nh = rnh_rtcb_getnext_rnh(nh->rnh_index);
		break;
	case 2:
		while (nh != nullptr && !is_composite(nh))
			nh = rnh_rtcb_getnext_rnh(nh->rnh_index);
		break;
	default:
		// The value comes from the message: a bad request, not a
		// broken kernel.
		kern_log(LOG_ERR, "Unknown value of rnh_req_allow_composites %u\n",
			 req->rnh_req_allow_composites);
		*req->rnh_req_out = nullptr;
		return EINVAL;
	}
	*req->rnh_req_out = nh;
	return nh != nullptr ? 0 : ENOENT;
}

// The generation the master gave the next hop: its first generation
// attachment, 0 without one.
void rnh_get_generation_num_tlv(const struct rnh_req_tlvs *tlvs, uint32_t *out)
{
	const struct rnh_req_tlv *gt;
	*out = rnh_tlv_find(tlvs, RNH_TLV_GEN, &gt) ? gt->rte_word : 0;
}

} // namespace

extern "C" {

int rnh_mod_request_supported(uint32_t op, uint8_t kind, uint8_t subkind, uint32_t uflags,
			      const rnh_t *nh, int internal)
{
	if (op != RNH_REQ_ADD && op != RNH_REQ_CHANGE && op != RNH_REQ_DELETE)
		return 1;
	bool rep = IS_REPLICATED();
	switch (kind) {
	case RNH_INDIRECT:
	case RNH_SAMPLE:
	case RNH_SERVICE:
		return 1;
	case RNH_MULTIRT:
		if (rep && !internal)
			return 1;
		if (op == RNH_REQ_DELETE || nh == nullptr)
			return 0;
		return (mnh_get_flags(nh) & MNH_MODIFY_ALLOWED) != 0;
	case RNH_BCAST:
		return hw_token_procs != nullptr && !internal;
	case RNH_IFLIST:
		return (uflags & RNH_REQ_UF_IFLIST) != 0;
	case RNH_FLOOD:
		return subkind <= 3;
	case RNH_COMPOSITE:
		if (nh == nullptr || rnh_is_composition_mcast == nullptr ||
		    !rnh_is_composition_mcast(nh))
			return 1;
		if (rep && !internal)
			return 1;
		if (op == RNH_REQ_DELETE)
			return 0;
		if (nh->rnh_kflags & 0x80)
			return 1;
		return op == RNH_REQ_CHANGE && rnh_comp_is_fmbb != nullptr && rnh_comp_is_fmbb(nh, 1);
	default:
		return 0;
	}
}

rnh_t *rnh_rtcb_getnext_rnh(uint32_t index)
{
	routecb_t *cb = current_rtcb;
	uint8_t range;
	switch (rts_rtcb_read_mode(cb)) {
	case 1:
		range = 2;
		break;
	case 2:
		range = 16;
		break;
	default:
		range = 31;
	}
	if (rnhtable == nullptr)
		return nullptr;
	uint32_t key = index, got = 0;
	bool first = index == 0;
	for (;;) {
		auto *nh = (rnh_t *)nhid_getnext_idx(first ? nullptr : &key, &got, range);
		if (nh == nullptr)
			return nullptr;
		if (rts_rtcb_sync_op_ok(cb, (uint8_t)rnh_get_scope(nh), 5, nh, 10))
			return nh;
		key = got;
		first = false;
	}
}

int rnh_addi_set_nhindex(uint32_t word, uint32_t index)
{
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_addi == nullptr || cb->rtcb_type != 2)
		return -1;
	auto *a = (struct if_addi_entry *)cb->rtcb_addi;
	a[0] = {2, 0, word};
	a[1] = {2, 1, index};
	return 0;
}

int rnh_addi_get_nhindex(uint32_t *index, uint32_t *word)
{
	uint32_t i = 0, w = 0;
	routecb_t *cb = current_rtcb;
	if (IS_REPLICATED() && cb != nullptr && cb->rtcb_req_flag && !in_interrupt()) {
		auto *a = (const struct if_addi_entry *)cb->rtcb_addi;
		KASSERT(a != nullptr && cb->rtcb_type == 2,
			("addi && current_rtcb->rtcb_type == 2"));
		i = a[1].value;
		w = a[0].value;
	}
	if (index != nullptr)
		*index = i;
	if (word != nullptr)
		*word = w;
	return 0;
}

int rnh_subnh_change_req_supported(uint32_t ifl_index, uint8_t af)
{
	if (af < 1 || af >= RT_AF_MAX || iftable[0] == nullptr)
		return 0;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	return iff != nullptr && iff->iff_procs != nullptr && iff->iff_procs->subnhchange != nullptr;
}

const struct rnh_req_tlvs *rnh_req_cur_tlvs;

int rnh_request(struct rnh_req *req, const struct rnh_req_msg *msg)
{
	static const char fn[] = "rnh_request";
	*req->rnh_req_out = nullptr;
	if (req->rnh_req_af >= RT_AF_MAX)
		return EINVAL;
	if (req->rnh_req_op == RNH_REQ_GETNEXT)
		return getnext(req);

	ctx c = {};
	c.req = req;
	c.tlvs = req->rnh_req_tlvs;
	c.nh = req->rnh_req_index != 0 ? rnh_lookup_check(req->rnh_req_index) : nullptr;
	c.rep = IS_REPLICATED();
	uint32_t op = req->rnh_req_op;
	uint8_t kind = req->rnh_req_type;
	uint32_t tflags = c.tlvs != nullptr ? c.tlvs->rtl_flags : 0;
	if (c.rep) {
		c.create = tflags & RNH_TLVF_CREATE;
		c.route_nh = tflags & RNH_TLVF_ROUTE_NH;
		c.discard_route = kind == RNH_DISCARD && (tflags & RNH_TLVF_ROUTE_NH);
	}
	bool dc = (op == RNH_REQ_ADD || op == RNH_REQ_DELETE) && req->rnh_req_dc_val != 0;
	c.lenient = op == RNH_REQ_DELETE && (req->rnh_req_nhflags & RNH_REQ_NHF_LENIENT_DEL);

	if (!decoupled_rtnh_supported(kind) &&
	    !rnh_mod_request_supported(op, kind, req->rnh_req_subtype, req->rnh_req_uflags, c.nh,
				       0) &&
	    !(c.rep && (c.lenient || dc || c.create)) && !(c.route_nh && kind == RNH_LOCAL) &&
	    !c.discard_route)
		return EOPNOTSUPP;

	routecb_t *cb = current_rtcb;
	if (op == RNH_REQ_GET) {
		if (!rts_rtcb_op_ok(cb, (uint8_t)(c.nh != nullptr ? rnh_get_scope(c.nh) : 0), 4))
			return ENOENT;
	} else {
		if (kind != RNH_UNICAST && kind != RNH_INDIRECT && op < 10 &&
		    !rts_rtcb_op_ok(cb, 0, (uint8_t)op))
			return ENOENT;
		if (c.nh != nullptr && op < 10 &&
		    !rts_rtcb_op_ok(cb, (uint8_t)rnh_get_scope(c.nh), (uint8_t)op))
			return ENOENT;
	}

	struct if_addi_entry addi[RT_ADDI_ENTRIES];
	memset(addi, 0, sizeof addi);
	if (c.tlvs != nullptr) {
		bool objidx = false;
		for (const struct rnh_tlv *t = msg != nullptr ? msg->rm_tlvs : nullptr; t != nullptr;
		     t = t->rt_next) {
			if (t->rt_type != RNH_MSG_TLV_OBJIDX)
				continue;
			objidx = true;
			if_fill_obj_array_idl(addi, sizeof addi,
					      (const struct if_info_elem *)t->rt_data);
		}
		if (!(objidx && c.tlvs->rtl_count == 1) && c.tlvs->rtl_count != 0 && !c.rep &&
		    !kind_takes_tlvs(kind))
			return EOPNOTSUPP;
	}

	struct rnh_opaque_hdr *opaque = nullptr;
	const struct rnh_req_tlv *ot;
	if ((op == RNH_REQ_ADD || op == RNH_REQ_CHANGE) && kind != RNH_INDIRECT &&
	    kind != RNH_FLOOD && rnh_tlv_find(c.tlvs, RNH_TLV_OPAQUE, &ot) &&
	    ot->rte_data != nullptr) {
		if (ot->rte_len > RNH_OPAQUE_MAX) {
			kern_log(LOG_ERR, "%s: opaque data len too big: %d\n", fn, ot->rte_len);
			return E2BIG;
		}
		opaque = (struct rnh_opaque_hdr *)malloc(sizeof *opaque + ot->rte_len, M_RTNEXTHOP,
							 M_NOWAIT | M_ZERO);
		if (opaque == nullptr) {
			kern_log(LOG_ERR, "%s: malloc failed for opaque data\n", fn);
			return ENOMEM;
		}
		opaque->ro_type = RNH_OPAQUE_REQUEST;
		opaque->ro_len = ot->rte_len;
		memcpy(opaque + 1, ot->rte_data, ot->rte_len);
	}

	if (cb != nullptr) {
		KASSERT(cb->rtcb_addi == nullptr, ("current_rtcb->rtcb_addi == NULL"));
		cb->rtcb_addi = addi;
		cb->rtcb_req_flag = 1;
	}
	if (cb != nullptr && cb->rtcb_type == 2) {
		if (req->rnh_req_val1 != 0)
			addi[6] = {2, 6, req->rnh_req_val1};
		if (req->rnh_req_hw_id != 0)
			addi[73] = {2, 73, req->rnh_req_hw_id};
		uint32_t gen;
		rnh_get_generation_num_tlv(c.tlvs, &gen);
		if (gen != 0)
			addi[RNH_ADDI_GEN_SLOT] = {2, RNH_ADDI_GEN_SLOT, gen};
	}
	if (c.rep && cb != nullptr) {
		cb->rtcb_nh_words[0] = req->rnh_req_index;
		cb->rtcb_nh_words[1] = req->rnh_req_token1;
		cb->rtcb_nh_words[2] = req->rnh_req_token2;
	}

	const struct rnh_req_tlvs *outer_tlvs = rnh_req_cur_tlvs;
	rnh_req_cur_tlvs = c.tlvs;
	int res;
	switch (op) {
	case RNH_REQ_ADD:
		res = do_add(c);
		break;
	case RNH_REQ_CHANGE: {
		bool restart = false;
		res = do_change(c, &restart);
		if (res == 0 && restart) {
			req->rnh_req_op = RNH_REQ_ADD;
			res = do_add(c);
		}
		break;
	}
	case RNH_REQ_DELETE:
		res = do_delete(c);
		// What was deleted may be gone: name nothing.
		c.out = nullptr;
		break;
	case RNH_REQ_GET:
		res = do_get(c);
		break;
	default:
		res = EINVAL;
	}
	rnh_req_cur_tlvs = outer_tlvs;

	if (opaque != nullptr && res == 0 && c.out != nullptr) {
		auto *old = (struct rnh_opaque_hdr *)c.out->rnh_opaque;
		if (old != nullptr && old->ro_type != 0) {
			kern_log(LOG_ERR, "%s: unexpected old opaque type: %d\n", fn, old->ro_type);
			free(opaque, M_RTNEXTHOP);
		} else {
			free(old, M_RTNEXTHOP);
			c.out->rnh_opaque = opaque;
			rts_rnh_ifstate_change(c.out);
		}
	} else {
		free(opaque, M_RTNEXTHOP);
	}
	if (cb != nullptr) {
		// The array lives on this frame.
		cb->rtcb_addi = nullptr;
		cb->rtcb_req_flag = 0;
	}
	*req->rnh_req_out = c.out;
	return res;
}

} // extern "C"
