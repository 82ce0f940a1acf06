// Route requests from the routing socket: gets, walks, and adds, changes
// and deletes of routes with the next hop the request names; and the
// gateway resolution and request scopes of unicast next hops.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_info.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_list.h"
#include "net/nexthop/rnh_request.h"
#include "net/if/if_unnum.h"
#include "net/route/route.h"
#include "net/route/rt_ifdest.h"
#include "net/route/rtresolve.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
// Composites and lists arrive later; CoS data from rt_cos, absent from
// builds that leave it out.
int rnhidxd_request(uint16_t table_id, uint8_t type, uint16_t total, const void *descs,
		    uint32_t index, uint8_t af, rnh_t **out) __attribute__((weak));
int rt_cos_add_rtdata(rtb_t *rtb, rtentry_t *rt, const void *cos) __attribute__((weak));

static iff_t *iff_by_index(uint32_t ifl_index, int af)
{
	if (ifl_index == 0 || iftable[0] == nullptr || af < 1 || af >= RT_AF_MAX)
		return nullptr;
	auto *ifl = (ifl_t *)itable32_lookup(iftable[0], ifl_index);
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

static bool borrowing(const iff_t *iff)
{
	return iff != nullptr && ((iff->iff_flags & IFF_F_UNNUMBERED) ||
				  iff_is_unnum_donor(iff));
}

static routecb_t *rtcb()
{
	return current_rtcb;
}


int rnh_lookup_chk_nhtype(uint32_t index, int kind, rnh_t **out)
{
	rnh_t *nh = rnh_lookup_check(index);
	*out = nh;
	if (nh == nullptr) {
		// One the master deleted is refused as a bad request.
		auto *gone = rnhtable != nullptr ? (rnh_t *)nhid_lookup_idx(index) : nullptr;
		return gone != nullptr && IS_REPLICATED() ? EINVAL : ENOENT;
	}
	if (nh->rnh_type == kind)
		return 0;
	if (kind == RNH_UNICAST && (nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_REJECT ||
				    nh->rnh_type == RNH_DISCARD))
		return 0;
	return EINVAL;
}

// The interface route of a table covering a gateway.
static rtentry_t *gateway_route(rtb_t *rtb, const uint8_t *gw, uint32_t ifindex, uint16_t *bits)
{
	const struct route_procs *p = rtb->rtb_procs;
	unsigned len = gw[0];
	unsigned b = (len - p->rp_addroff) * 8;
	if (b > p->rp_addrbits)
		b = p->rp_addrbits;
	*bits = (uint16_t)b;
	return rtb_rn_ops(rtb)->rn_match(rtb, 3, (uint16_t)b, gw + p->rp_addroff, ifindex);
}

int rt_nhfind(rtb_t *rtb, uint32_t ifindex, const uint8_t *gw, uint8_t nh_flags, uint32_t value,
	      uint32_t index, uint8_t info_kind, void *list_ctx, rnh_t **out, void *tag, int af,
	      int allow_bcast)
{
	struct rt_nhfind_rec rec = {};
	rec.nf_index = index;
	rec.nf_ifindex = ifindex;
	rec.nf_af = (uint8_t)af;
	rec.nf_nh_flags = nh_flags;
	rec.nf_value = value;
	rec.nf_gw = gw;
	rec.nf_list_ctx = list_ctx;
	rec.nf_info_kind = info_kind;
	rec.nf_tag = tag;
	int e = rt_nhfind_params(rtb, &rec, allow_bcast);
	*out = rec.nf_out;
	return e;
}

// The lookup form of a gateway of family 13.
static const uint8_t iso_stub_sa[2] = {2, 7};

static bool carries_tag(const rnh_t *nh, void *tag)
{
	return tag != nullptr && rnh_has_valid_tag(nh) &&
	       rnh_compare_tag(nh, (const struct rnh_tag *)tag) == 0;
}

static int family_request(rtb_t *rtb, iff_t *iff, struct rt_nhfind_rec *rec,
			  const uint8_t *gw, uint8_t info_kind)
{
	if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
		return EOPNOTSUPP;
	return iff->iff_procs->nhrequest(rtb, iff, RNH_UNICAST, rec->nf_nh_flags, rec->nf_value,
					 (struct sockaddr *)gw, rec->nf_index, rec->nf_ifindex,
					 info_kind, rec->nf_list_ctx, rec->nf_tag, &rec->nf_out);
}

static int nhfind(rtb_t *rtb, struct rt_nhfind_rec *rec, int allow_bcast)
{
	rec->nf_out = nullptr;
	const uint8_t *gw = rec->nf_gw, *fam_gw = gw;
	uint32_t ifindex = rec->nf_ifindex, index = rec->nf_index;
	int taf = rtb != nullptr ? rtb->rtb_af : rec->nf_af;
	bool rep = IS_REPLICATED();
	iff_t *iff = nullptr;
	if (gw != nullptr && gw[1] == 13) {
		if (taf != 7 && taf != 37)
			return ENOENT;
		gw = iso_stub_sa;
	}
	const struct wek_props_t *props = wek != nullptr ? wek->wek_props : nullptr;
	if (gw != nullptr && props != nullptr && props->gw_filter_hook != nullptr &&
	    props->gw_filter_hook(ifindex))
		gw = fam_gw = nullptr;
	bool by_route = false;
	if (rtb != nullptr && ifindex == 0) {
		by_route = gw != nullptr && (gw[0] > 2 || gw[1] < 1 || gw[1] >= RT_AF_MAX);
	} else if (gw != nullptr && gw[1] >= 1 && gw[1] < RT_AF_MAX) {
		iff = iff_by_index(ifindex, gw[1]);
		if (gw[0] > 2) {
			if (iff == nullptr)
				return ENOENT;
			// Unbound: the default table of the unit's own router.
			uint16_t id = iff->iff_table_id;
			uint8_t lrid = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_lr_id : 0;
			rtb = id == 0xffff ? lr_get_default_rtb(lrid, gw[1]) : rt_table_get(gw[1], id);
			if (rtb == nullptr)
				return ENOENT;
			by_route = true;
		}
	}
	if (by_route) {
		const struct route_procs *p = rtb->rtb_procs;
		if (p == nullptr || p->rp_addroff >= gw[0] || rec->nf_info_kind != 0)
			return EINVAL;
		uint16_t bits;
		rtentry_t *rt = gateway_route(rtb, gw, ifindex, &bits);
		if (rt == nullptr || rt->rt_nh == nullptr) {
			if (iff == nullptr)
				iff = iff_by_index(ifindex, rtb->rtb_af);
			bool ask = (rec->nf_flags & RT_NHFIND_IFF_DIRECT) ||
				   (rep && borrowing(iff));
			if (ask && iff != nullptr && iff->iff_procs != nullptr &&
			    iff->iff_procs->nhrequest != nullptr)
				return family_request(rtb, iff, rec, fam_gw, 0);
			return ENOENT;
		}
		rnh_t *nh = rt->rt_nh;
		bool exact = rt->rt_plen == bits;
		if ((nh->rnh_type == RNH_RESOLVE || carries_tag(nh, rec->nf_tag)) &&
		    (nh->rnh_type != RNH_BCAST || allow_bcast)) {
			iff_t *riff = nh->rnh_iff;
			if (riff == nullptr || riff->iff_procs == nullptr ||
			    riff->iff_procs->nhresolve == nullptr)
				return ENOENT;
			return riff->iff_procs->nhresolve(rtb, nh, bits, gw + p->rp_addroff,
							  &rec->nf_out, rec->nf_tag);
		}
		switch (nh->rnh_type) {
		case RNH_DISCARD:
		case RNH_REJECT:
			if (!exact)
				return ENOENT;
			if (rt->rt_kflags & 0x80)
				return EINVAL;
			break;
		case RNH_UNICAST:
		case RNH_INDIRECT:
		case RNH_HOLD:
			break;
		case RNH_RECEIVE:
			if (!rep)
				return ENOENT;
			nh = rnh_lookup_check(index);
			break;
		case RNH_BCAST:
			if (!allow_bcast || !exact)
				return ENOENT;
			break;
		default:
			return ENOENT;
		}
		rec->nf_out = nh;
		return nh != nullptr ? 0 : ENOENT;
	}
	if (!rep && index != 0) {
		rec->nf_out = nhid_lookup_idx(index);
		return 0;
	}
	if (iff == nullptr)
		iff = iff_by_index(ifindex, taf);
	if (iff == nullptr)
		return ENOENT;
	if (rep && ifindex != 0 && index != 0) {
		if (rnh_t *nh = rnh_lookup_check(index)) {
			rec->nf_out = nh;
			return 0;
		}
	}
	if (rep && (rec->nf_nh_flags & 0x2))
		return rnh_alloc_dead_nexthop(rtb, index, &rec->nf_out);
	return family_request(rtb, iff, rec, fam_gw, rec->nf_info_kind);
}

int rt_nhfind_params(rtb_t *rtb, struct rt_nhfind_rec *rec, int allow_bcast)
{
	int e = nhfind(rtb, rec, allow_bcast);
	uint32_t index = rec->nf_index;
	if (e == 0 && IS_REPLICATED() && index != 0 && rec->nf_out != nullptr &&
	    rec->nf_out->rnh_index != index) {
		// A backup must not diverge from its master: refuse and say so.
		kern_log(LOG_ERR, "%s: rt_nhfind() found an nh different from that onmaster %u: \n",
			 "rt_nhfind", index);
		rec->nf_out = nullptr;
		return EINVAL;
	}
	return e;
}

int get_rt_unicast_request_scope(rtb_t *rtb, uint32_t ifindex, const uint8_t *gw,
				 uint8_t info_kind, void *tag, int *scope)
{
	*scope = RNH_SCOPE_REGULAR;
	if (rtb == nullptr)
		return 0;
	if (rtb->rtb_id == 36735) {
		*scope = RNH_SCOPE_CHASSIS_LOCAL;
		return 0;
	}
	if (iff_t *iff = iff_by_index(ifindex, rtb->rtb_af)) {
		*scope = (iff->iff_scope & IFF_SCOPE_PRIVATE)
				 ? RNH_SCOPE_PRIVATE
				 : (iff->iff_scope & IFF_SCOPE_LOCAL) ? RNH_SCOPE_CHASSIS_LOCAL
								       : RNH_SCOPE_REGULAR;
		return 0;
	}
	const struct route_procs *p = rtb->rtb_procs;
	if (gw != nullptr && info_kind == 0 && p != nullptr && p->rp_addroff < gw[0]) {
		uint16_t bits;
		rtentry_t *rt = gateway_route(rtb, gw, ifindex, &bits);
		rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
		if (nh != nullptr &&
		    (nh->rnh_type == RNH_RESOLVE || carries_tag(nh, tag) ||
		     nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD ||
		     ((nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_REJECT) &&
		      rt->rt_plen == bits)))
			*scope = rnh_get_scope(nh);
	}
	return 0;
}

rtentry_t *rt_rtcb_getnext_rt(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
			      uint32_t ifindex, uint16_t kind, uint16_t word)
{
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	rtentry_t *rt = ops->rn_findnext(rtb, plen, prefix, type, ifindex, kind, word);
	while (rt != nullptr) {
		if (rts_rtcb_sync_op_ok(rtcb(), (uint8_t)rt_get_scope(rt), 5, rt, 2))
			return rt;
		uint16_t k = rt->rt_data ? rt->rt_data->rd_kind : 0;
		uint16_t w = rt->rt_data ? rt->rt_data->rd_word : 0;
		rt = ops->rn_findnext(rtb, rt->rt_plen, (const uint8_t *)rt->rt_prefix, rt->rt_type,
				      rt->rt_ifindex, k, w);
	}
	return nullptr;
}

// Kind-9 route data, plain form: the opaque type in the word, the
// request's bytes whole after the 16-bit length.
static int rt_allloc_nontlv_opaque_rtd(const struct rt_req *rq, struct rt_data **out)
{
	uint32_t len = rq->rq_opaque_len;
	auto *rd = (struct rt_data *)malloc(16 + len, M_RTDATA, M_NOWAIT | M_ZERO);
	if (rd == nullptr)
		return ENOMEM;
	rd->rd_kind = RTD_OPAQUE;
	auto *b = (uint8_t *)rd;
	rd->rd_word = rq->rq_opaque_type;
	uint16_t l16 = (uint16_t)len;
	memcpy(b + 12, &l16, 2);
	memcpy(b + 16, rq->rq_opaque, len);
	*out = rd;
	return 0;
}

// TLV form: the request starts with the TLV's header word, which must
// fit with its value (rounded up to a word) in the bytes given.
static int rt_alloc_opaque_rtd(const struct rt_req *rq, struct rt_data **out)
{
	uint32_t len = rq->rq_opaque_len;
	if (len < 4)
		return EINVAL;
	uint32_t word;
	memcpy(&word, rq->rq_opaque, 4);
	uint32_t tlvlen = word & 0xffff;
	if (len < ((tlvlen + 4 + 3) & ~3u))
		return EINVAL;
	size_t need = len - 4;
	auto *rd = (struct rt_data *)malloc(16 + need, M_RTDATA, M_NOWAIT | M_ZERO);
	if (rd == nullptr)
		return ENOMEM;
	rd->rd_kind = RTD_OPAQUE;
	auto *b = (uint8_t *)rd;
	memcpy(b + 12, rq->rq_opaque, 4);
	memcpy(b + 16, (const uint8_t *)rq->rq_opaque + 4, need);
	*out = rd;
	return 0;
}

// Kind-9 route data with the request's opaque bytes.
static int opaque_rtd(const struct rt_req *rq, struct rt_data **out)
{
	*out = nullptr;
	if (rq->rq_data_kind != RTD_OPAQUE || rq->rq_opaque == nullptr)
		return 0;
	return rq->rq_opaque_type != 0 ? rt_allloc_nontlv_opaque_rtd(rq, out)
				       : rt_alloc_opaque_rtd(rq, out);
}

static bool allowed(uint8_t scope, int op)
{
	return rts_rtcb_op_ok(rtcb(), scope, (uint8_t)op) != 0;
}

static int iff_scope_of(const iff_t *iff)
{
	if (iff->iff_scope & IFF_SCOPE_PRIVATE)
		return RNH_SCOPE_PRIVATE;
	return (iff->iff_scope & IFF_SCOPE_LOCAL) ? RNH_SCOPE_CHASSIS_LOCAL : RNH_SCOPE_REGULAR;
}

static int by_index(const struct rt_req *rq, int op, rnh_t **out)
{
	if (rq->rq_nh_index == 0)
		return ENOENT;
	if (int e = rnh_lookup_chk_nhtype(rq->rq_nh_index, rq->rq_nh_type, out))
		return e;
	rnh_t *nh = *out;
	if (nh->rnh_kflags & RNHKF_MEMBER_DELETED)
		return ENOENT;
	if (rq->rq_nh_type == RNH_INDIRECT && !allowed((uint8_t)rnh_get_scope(nh), op))
		return ENOENT;
	if (rq->rq_nh_type == RNH_FLOOD && nh->rnh_fam_byte >= 4)
		return EINVAL;
	return 0;
}

// The family a table next hop names first: the local unit of the
// next-hop interface index, in the family of the request's target-table
// attachment.
static iff_t *target_table_iff(const struct rt_req *rq)
{
	if (rq->rq_nh_ifindex == 0 || iftable[0] == nullptr)
		return nullptr;
	for (const struct rnh_tlv *t = rq->rq_tlvs; t != nullptr; t = t->rt_next) {
		if (t->rt_type != 0x5000009 || t->rt_data == nullptr || t->rt_len < 1)
			continue;
		auto *ifl = (ifl_t *)itable32_lookup(iftable[0], rq->rq_nh_ifindex);
		if (ifl == nullptr || ifl->ifl_dev != &ifd_local)
			return nullptr;
		return iff_find(ifl, *(const uint8_t *)t->rt_data);
	}
	return nullptr;
}

// nh_iff: the table's family of the request's next-hop unit, found once
// for the whole request.
static int find_nh(rtb_t *rtb, int op, const struct rt_req *rq, iff_t *nh_iff, rnh_t **out)
{
	*out = nullptr;
	bool rep = IS_REPLICATED();
	switch (rq->rq_nh_type) {
	case RNH_DISCARD:
	case RNH_REJECT:
	case RNH_RECEIVE:
	case RNH_BCAST:
	case RNH_MCAST:
	case RNH_MDISCARD:
	case RNH_PROHIBIT: {
		iff_t *iff = nullptr;
		if (rtb->rtb_af == 50) {
			ifl_t *ifl = local_ifl_find(rtb->rtb_id);
			iff = ifl != nullptr ? iff_find(ifl, rtb->rtb_af) : nullptr;
		} else if (rq->rq_flags & 0x40) {
			iff = iff_by_index(0, rtb->rtb_af);
		} else {
			iff = nh_iff;
		}
		// A discard, reject or receive without an interface is the
		// table's own.
		if (iff == nullptr && rq->rq_nh_ifindex == 0 && rtb->rtb_af != 50) {
			ifl_t *ifl = local_ifl_find(rtb->rtb_id);
			iff = ifl != nullptr ? iff_find(ifl, rtb->rtb_af) : nullptr;
		}
		if (iff == nullptr)
			return ENOENT;
		if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
			return EOPNOTSUPP;
		if (!allowed((uint8_t)((rq->rq_flags & 0x40) ? 0 : iff_scope_of(iff)), op))
			return ENOENT;
		if (rep && (rq->rq_nh_flags & 0x2))
			return rnh_alloc_dead_nexthop(rtb, rq->rq_nh_index, out);
		return iff->iff_procs->nhrequest(rtb, iff, rq->rq_nh_type, rq->rq_nh_flags,
						 rq->rq_nh_val32, (struct sockaddr *)rq->rq_gw,
						 rq->rq_nh_index, rq->rq_nh_ifindex, rq->rq_info_kind,
						 nullptr, nullptr, out);
	}
	case RNH_UNICAST:
		return rt_nhfind(rtb, rq->rq_nh_ifindex, rq->rq_gw, rq->rq_nh_flags, rq->rq_nh_val32,
				 rq->rq_nh_index, rq->rq_info_kind, nullptr, out, nullptr,
				 rtb->rtb_af, 0);
	case RNH_INDIRECT:
	case RNH_SAMPLE:
	case RNH_FLOOD:
	case RNH_SERVICE:
	case RNH_COMPOSITE:
	case 31:
		return by_index(rq, op, out);
	case RNH_HOLD:
	case RNH_MGROUP:
		return EPERM;
	case RNH_LOCAL: {
		const uint8_t *gw = rq->rq_gw;
		const struct route_procs *p = rtb->rtb_procs;
		if (gw == nullptr || gw[0] < 3 || gw[1] < 1 || gw[1] >= RT_AF_MAX ||
		    gw[1] != rtb->rtb_af || p == nullptr || gw[0] <= p->rp_addroff)
			return EINVAL;
		iff_t *iff = iff_by_index(rq->rq_nh_ifindex, gw[1]);
		if (iff == nullptr || iff->iff_table_id == 0xffff)
			return ENOENT;
		rtb_t *t = rt_table_get(gw[1], iff->iff_table_id);
		if (t == nullptr)
			return ENOENT;
		unsigned bits = (gw[0] - p->rp_addroff) * 8u;
		if (bits > p->rp_addrbits)
			bits = p->rp_addrbits;
		rtentry_t *rt = rtb_rn_ops(t)->rn_find(t, (uint16_t)bits, gw + p->rp_addroff, 0, 0,
						       0, 0);
		if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL)
			return ENOENT;
		*out = rt->rt_nh;
		return 0;
	}
	case RNH_TABLE: {
		if (rq->rq_nh_index != 0) {
			*out = rnh_lookup_check(rq->rq_nh_index);
			if (*out == nullptr)
				return EINVAL;
		} else {
			iff_t *iff = target_table_iff(rq);
			ifl_t *ifl = iff == nullptr ? local_ifl_find(rtb->rtb_id) : nullptr;
			if (ifl != nullptr)
				iff = iff_find(ifl, rq->rq_local_af ? rq->rq_local_af : rtb->rtb_af);
			if (iff == nullptr)
				return ENOENT;
			if (iff->iff_procs == nullptr || iff->iff_procs->nhrequest == nullptr)
				return EOPNOTSUPP;
			if (int e = iff->iff_procs->nhrequest(rtb, iff, RNH_TABLE, rq->rq_nh_flags, 0,
							      nullptr, 0, 0, 0, nullptr, nullptr, out))
				return e;
		}
		rnh_t *nh = *out;
		if (nh != nullptr && nh->rnh_type == RNH_TABLE &&
		    ((struct rnh_table *)nh)->rt_rtb == rtb &&
		    !((rtb->rtb_flags & RTBF_REQ40) && rtb->rtb_af == 37))
			return EINVAL;
		return 0;
	}
	case RNH_UNILIST:
		if (rq->rq_list == nullptr)
			return by_index(rq, op, out);
		return rnhlist_request(rtb, RNH_UNILIST, rq->rq_list_len, rq->rq_list, rq->rq_nh_index,
				       rtb->rtb_af, rtb->rtb_id, out, 0, 0, 0, 0);
	case RNH_INDEXED:
		if (rq->rq_list == nullptr)
			return by_index(rq, op, out);
		if (rnhidxd_request == nullptr)
			return EOPNOTSUPP;
		return rnhidxd_request(rtb->rtb_id, RNH_INDEXED, rq->rq_list_len, rq->rq_list,
				       rq->rq_nh_index, rtb->rtb_af, out);
	case RNH_RESOLVE:
		if (rq->rq_resolve == nullptr)
			return EINVAL;
		return rtr_nhrequest(rtb, rq->rq_plen, RTR_NHREQ_MAKE, rq->rq_nh_index,
				     rq->rq_resolve, out);
	default:
		return EINVAL;
	}
}

// A request's family and unit for its next hop, unless the next hop's
// adders own them.
// A route request's object indexes by type id: unlike an interface
// request's list, one triple past the table or all zero is skipped, not
// the end of the list.
static void obj_index_fill(struct if_addi_entry *addi, const struct if_info_elem *el)
{
	if (el == nullptr || el->ie_type != 104 || el->ie_entries == nullptr)
		return;
	for (uint32_t i = 0; i < el->ie_count; i++) {
		const struct if_addi_entry &e = el->ie_entries[i];
		if (e.tag < RT_ADDI_ENTRIES && (e.kind | e.tag | e.value) != 0)
			addi[e.tag] = e;
	}
}

static uint32_t tlv_value(const struct rnh_tlv *t)
{
	uint32_t v = 0;
	if (t->rt_data == nullptr)
		return 0;
	if (t->rt_len >= 4)
		memcpy(&v, t->rt_data, 4);
	else if (t->rt_len >= 1)
		v = *(const uint8_t *)t->rt_data;
	return v;
}

static int nh_family_fixup(rtb_t *rtb, rtentry_t *rt, rnh_t *nh, const struct rnh_tlv *tlvs)
{
	constexpr uint32_t AF_TLV = 0x5000001, IFL_TLV = 0x5000002;
	if (nh->rnh_kflags & RNHKF_ADDERS)
		return 0;
	// The last element of each type counts.
	const struct rnh_tlv *af = nullptr, *ifl = nullptr;
	for (const struct rnh_tlv *t = tlvs; t != nullptr; t = t->rt_next) {
		if (t->rt_type == AF_TLV)
			af = t;
		else if (t->rt_type == IFL_TLV)
			ifl = t;
	}
	if (af != nullptr) {
		struct rnh_req_tlv els[2] = {{AF_TLV, tlv_value(af), nullptr, 0},
					     {0, 0, nullptr, 0}};
		if (ifl != nullptr)
			els[1] = {IFL_TLV, tlv_value(ifl), nullptr, 0};
		if (int e = fixup_nh_af_iflidx_and_pfe_idl(nh, els, 2, AF_TLV, IFL_TLV, 0))
			return e;
		rt->rt_kflags |= 0x1;
		return 0;
	}
	struct rnh_fixup_rec rec = {0, rtb->rtb_af, null_ifl_idx, 0, 0};
	return rnh_traverse(nh, &rec, rnh_set_af_flags_and_pfe) != 0 ? EINVAL : 0;
}

static void release_unref(rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_REFCNT))
		rnh_noref(nh);
}

// A borrowing unit's own entry for the route's prefix (its next hop's
// host route) hears of the user's delete, as a host route, down when the
// lent address's destination is. Other routes over such a unit are not
// the family's to answer for.
static int borrower_delete(rtb_t *rtb, const struct rt_req *rq, rtentry_t *rt)
{
	rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || !borrowing(nh->rnh_iff) || nh->rnh_rt == nullptr || nh->rnh_rt == rt)
		return 0;
	const rtentry_t *own = nh->rnh_rt;
	if (own->rt_plen != rt->rt_plen ||
	    memcmp(own->rt_prefix, rt->rt_prefix, (rt->rt_plen + 7u) / 8) != 0)
		return 0;
	iff_t *iff = nh->rnh_iff;
	if (iff->iff_procs == nullptr || iff->iff_procs->rtrequest == nullptr ||
	    iff->iff_ifl == nullptr)
		return 0;
	const auto *lent = (const ifa_t *)nh->rnh_ll;
	struct rt_req fr = *rq;
	fr.rq_plen = rt->rt_plen;
	fr.rq_prefix = (const uint8_t *)rt->rt_prefix;
	fr.rq_type = lent != nullptr && (lent->ifa_flags & IFA_F_DEST_DOWN) ? 12 : 9;
	fr.rq_ifindex = fr.rq_nh_ifindex = iff->iff_ifl->ifl_index;
	fr.rq_flags = rt->rt_flags;
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb, 3, &fr, &out};
	return iff->iff_procs->rtrequest(3, &ir);
}

static bool still_in_table(rtb_t *rtb, const struct rt_req *rq, const rtentry_t *rt)
{
	for (rtentry_t *r = rtb_rn_ops(rtb)->rn_find(rtb, rq->rq_plen, rq->rq_prefix, 0, 0, 0, 0);
	     r != nullptr; r = r->rt_next)
		if (r == rt)
			return true;
	return false;
}

// A delete: the route of the prefix, if the caller may touch it and no
// borrowing unit's next hop still leans on it; the family hears of it
// first and may refuse.
static int rt_request_delete(rtb_t *rtb, const struct rt_req *rq, rtentry_t *old)
{
	const struct route_procs *procs = rtb->rtb_procs;
	rtentry_t *rt = old;
	if (rt == nullptr)
		return ENOENT;
	if (rt->rt_type >= 4)
		return EPERM;
	if (!rts_rtcb_sync_op_ok(rtcb(), (uint8_t)rt_get_scope(rt), 3, rt, 2))
		return ENOENT;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE)
		rtr_user_delete(rtb, rt);
	if (rt->rt_nh != nullptr && borrowing(rt->rt_nh->rnh_iff) &&
	    rt->rt_nh->rnh_rt == rt && rt->rt_nh->rnh_refcnt >= 2)
		return EBUSY;
	if (procs != nullptr && procs->rp_rtrequest != nullptr)
		if (int e = procs->rp_rtrequest(rtb, 3, rt, nullptr, 0))
			return e;
	rt->rt_flags |= rq->rq_flags & 0x4000;
	int res = IS_REPLICATED() ? 0 : borrower_delete(rtb, rq, rt);
	// The family may have taken the route with its entry.
	if (still_in_table(rtb, rq, rt))
		rt_delete(rtb, rt);
	return res;
}

// What an add or change must be: a known route type (discards and
// rejects only for type 2), the receive flag only where the family takes
// it, and a next-hop kind the caller may use.
static int rt_request_check(rtb_t *rtb, int op, const struct rt_req *rq, bool rep)
{
	if (rq->rq_type == 0)
		return EINVAL;
	if (rq->rq_type == 2 && rq->rq_nh_type != RNH_DISCARD && rq->rq_nh_type != RNH_REJECT)
		return EINVAL;
	if ((rq->rq_flags & 0x40) &&
	    !(rtb->rtb_af == 37 && (rq->rq_nh_type == RNH_RECEIVE || (rep && (rq->rq_nh_flags & 0x2)))))
		return EINVAL;
	switch (rq->rq_nh_type) {
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_RESOLVE:
	case RNH_SAMPLE:
	case RNH_SERVICE:
	case RNH_FLOOD:
	case RNH_TABLE:
		if (!allowed(RNH_SCOPE_REGULAR, op))
			return ENOENT;
		break;
	case RNH_UNICAST: {
		int scope = 0;
		get_rt_unicast_request_scope(rtb, rq->rq_nh_ifindex, rq->rq_gw, rq->rq_info_kind,
					     nullptr, &scope);
		if (!allowed((uint8_t)scope, op))
			return ENOENT;
		break;
	}
	}
	return 0;
}

// The next hop of the request: an existing one by index for decoupled
// kinds, else the one the request describes, found or made.
static int rt_request_nexthop(rtb_t *rtb, int op, const struct rt_req *rq, iff_t *nh_iff,
			      rnh_t **nhp)
{
	rnh_t *nh = nullptr;
	if ((rq->rq_flags & 0x8000) && decoupled_rtnh_supported(rq->rq_nh_type)) {
		if (rq->rq_nh_index == 0)
			return EINVAL;
		if (int e = rnh_lookup_chk_nhtype(rq->rq_nh_index, rq->rq_nh_type, &nh))
			return e;
		if (nh->rnh_kflags & RNHKF_MEMBER_DELETED)
			return ENOENT;
	} else if (int e = find_nh(rtb, op, rq, nh_iff, &nh)) {
		return e;
	}
	if (nh == nullptr)
		return ENOENT;
	*nhp = nh;
	return 0;
}

// The next hop's opaque record from the request's attachment 0x2000001,
// when it has none of another kind.
static int rt_request_opaque(rnh_t *nh, const struct rt_req *rq)
{
	// The first such attachment counts, an empty one says nothing. Its
	// bytes go into the new record straight from the request.
	const struct rnh_tlv *t = rq->rq_tlvs;
	while (t != nullptr && t->rt_type != 0x2000001)
		t = t->rt_next;
	if (t == nullptr || t->rt_len == 0)
		return 0;
	static const char fn[] = "rt_request";
	uint32_t olen = t->rt_len;
	auto *cur = (struct rnh_opaque_hdr *)nh->rnh_opaque;
	if (cur != nullptr && cur->ro_type != 0) {
		kern_log(LOG_ERR, "%s: unexpected old opqaue type: %d\n", fn, cur->ro_type);
		return 0;
	}
	if (olen > RNH_OPAQUE_MAX) {
		kern_log(LOG_ERR, "%s: opaque data len too big: %d\n", fn, (int)olen);
		return E2BIG;
	}
	auto *rec = (struct rnh_opaque_hdr *)malloc(sizeof(struct rnh_opaque_hdr) + olen,
						    M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (rec == nullptr) {
		kern_log(LOG_ERR, "%s: malloc failed for opaque data\n", fn);
		return ENOMEM;
	}
	rec->ro_len = (uint16_t)olen;
	memcpy(rec + 1, t->rt_data, olen);
	free(nh->rnh_opaque, M_RTNEXTHOP);
	nh->rnh_opaque = rec;
	return 0;
}

// What the route carries beside its next hop: class-of-service data, the
// reverse-path next hop, the second next hop and the two request words.
static int rt_request_extras(rtb_t *rtb, rtentry_t *rt, const struct rt_req *rq, rnh_t *extra,
			     int err)
{
	if (err == 0 && rq->rq_cos != nullptr && ((const uint8_t *)rq->rq_cos)[0] != 0)
		err = rt_cos_add_rtdata != nullptr ? rt_cos_add_rtdata(rtb, rt, rq->rq_cos)
						   : EOPNOTSUPP;
	if (err == 0 && extra != nullptr) {
		rt->rt_rpf_nh = extra;
		rnh_ref(extra);
	}
	if (err == 0 && (rq->rq_flags & RTF_NH2)) {
		rnh_t *nh2 = rnh_lookup_check(rq->rq_nh2_index);
		if (nh2 == nullptr) {
			err = ENOENT;
		} else {
			rt->rt_nh2 = nh2;
			rnh_ref(nh2);
		}
	} else {
		rt->rt_flags &= ~RTF_NH2;
	}
	rt->rt_word1 = rq->rq_word1;
	rt->rt_word2 = rq->rq_word2;
	return err;
}

// The new route into the table: beside or in place of the route it
// replaces (a replacement of the other privacy, or one marked to go, is
// deleted and the new route added), if the caller's filter lets it.
static int rt_request_install(rtb_t *rtb, rtentry_t *rt, rtentry_t **replacep, bool *as_addp)
{
	rtentry_t *replace = *replacep;
	int err;
	bool as_add = replace == nullptr;
	if (replace != nullptr) {
		if (!rts_filter_sync(rtcb(), rt, 2)) {
			err = ENOENT;
		} else {
			if (replace->rt_nh != nullptr && replace->rt_nh->rnh_type == RNH_RESOLVE)
				rtr_user_delete(rtb, replace);
			if (rt_is_private(replace) != rt_is_private(rt) || (replace->rt_kflags & 0x20)) {
				rt_delete(rtb, replace);
				replace = nullptr;
				as_add = true;
				err = rtb_rt_add(rtb, rt);
			} else {
				err = rtb_rt_change(rtb, replace, rt);
			}
		}
	} else if (!rts_filter_sync(rtcb(), rt, 2)) {
		err = EPERM;
	} else {
		err = rtb_rt_add(rtb, rt);
	}
	*replacep = replace;
	*as_addp = as_add;
	return err;
}

// Interface routes, and unicast requests through a borrowing family, are
// the next-hop family's own.
static int rt_op_through_iff(rtb_t *rtb, int op, const struct rt_req *rq, iff_t *iff,
			     rtentry_t **out)
{
	if (iff == nullptr || !allowed((uint8_t)iff_scope_of(iff), op))
		return ENOENT;
	if (iff->iff_procs == nullptr || iff->iff_procs->rtrequest == nullptr)
		return EOPNOTSUPP;
	struct rt_iff_req ir = {rtb, op, rq, out};
	return iff->iff_procs->rtrequest(op, &ir);
}

static int rt_request_body(rtb_t *rtb, int op, const struct rt_req *rq, rnh_t *extra,
			   rtentry_t **out)
{
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	const struct route_procs *procs = rtb->rtb_procs;
	bool rep = IS_REPLICATED();
	// Keys longer than the family's addresses would never be compared in
	// full by lookups.
	if (rq->rq_plen > (procs != nullptr ? procs->rp_addrbits : RN_KEY_BITS))
		return EINVAL;
	iff_t *nh_iff = iff_by_index(rq->rq_nh_ifindex, rtb->rtb_af);
	iff_t *borrowing_iff = borrowing(nh_iff) ? nh_iff : nullptr;
	bool through_iff = rq->rq_type >= 7 && rq->rq_type <= 12;
	if (rq->rq_info_kind == 8) {
		if (borrowing_iff == nullptr && rq->rq_gw == nullptr)
			return EINVAL;
		if (borrowing_iff != nullptr && rq->rq_nh_type == RNH_UNICAST && op != 3)
			through_iff = true;
	}
	if (through_iff)
		return rt_op_through_iff(rtb, op, rq, nh_iff, out);
	if (rq->rq_type >= 3) {
		if (rq->rq_type == 3 && (rtb->rtb_tflags & 0x1))
			return EPERM;
		// Such tables keep type-3 routes (see keep_max): they can go.
		bool del3 = rq->rq_type == 3 && op == 3;
		if (!del3 && (rq->rq_type != 3 || !(rtb->rtb_af == 50 && rep)))
			return (rq->rq_type == 3 || rq->rq_type == 13 || rq->rq_type == 14) ? EPERM
											     : EINVAL;
	}
	rtentry_t *old = ops->rn_find(rtb, rq->rq_plen, rq->rq_prefix, 0, 0, 0, 0);
	uint32_t changes = rtb->rtb_changes;
	if (op == 3)
		return rt_request_delete(rtb, rq, old);
	if (int e = rt_request_check(rtb, op, rq, rep))
		return e;
	unsigned keep_max = (rtb->rtb_tflags & 0x1) ? 2 : 3;
	rtentry_t *replace = old != nullptr && old->rt_type <= keep_max ? old : nullptr;
	rnh_t *nh = nullptr;
	if (int e = rt_request_nexthop(rtb, op, rq, nh_iff, &nh))
		return e;
	// A route marked as no gateway route may not be hidden by a twin: the
	// head of the prefix's own list, which is old unless finding the next
	// hop changed the table.
	rtentry_t *twin = old;
	if (rtb->rtb_changes != changes)
		twin = ops->rn_find(rtb, rq->rq_plen, rq->rq_prefix, 0, 0, 0, 0);
	if (twin != nullptr && (twin->rt_kflags & 0x80)) {
		release_unref(nh);
		return EINVAL;
	}
	struct rt_data *rd = nullptr;
	if (int e = opaque_rtd(rq, &rd)) {
		release_unref(nh);
		return e;
	}
	rtentry_t *rt = rt_alloc(rq->rq_plen, rq->rq_prefix, rq->rq_type, rq->rq_ifindex,
				 rq->rq_flags & RTF_STORE_MASK, nh, rd);
	if (rt == nullptr) {
		release_unref(nh);
		release_unref(extra);
		free(rd, M_RTDATA);
		return ENOMEM;
	}
	if (nh != nullptr && nh->rnh_type == RNH_TABLE && rq->rq_nh_index == 0 &&
	    target_table_iff(rq) != nullptr)
		rt->rt_kflags |= 0x400; // reported back with its target family
	int err = nh_family_fixup(rtb, rt, nh, rq->rq_tlvs);
	if (err == 0)
		err = rt_request_opaque(nh, rq);
	err = rt_request_extras(rtb, rt, rq, extra, err);
	int rop = replace != nullptr ? 2 : 1;
	if (err == 0 && procs != nullptr && procs->rp_rtrequest != nullptr)
		err = procs->rp_rtrequest(rtb, rop, rt, replace, 0);
	if (err != 0) {
		rt_free(rt);
		return err;
	}
	bool as_add;
	err = rt_request_install(rtb, rt, &replace, &as_add);
	if (err != 0) {
		if (procs != nullptr && procs->rp_rtrequest != nullptr)
			procs->rp_rtrequest(rtb, rop, rt, replace, 1);
		rt_free(rt);
		return err;
	}
	if (out != nullptr)
		*out = rt;
	if (rts_rtlisteners)
		rts_rtreport(rtb, as_add ? 1 : 2, rt, replace, nullptr);
	if (replace != nullptr) {
		rts_rt_ifstate_change(rt, replace);
		// Its own opaque data goes with it; other kinds are their owners'.
		if (replace->rt_data != nullptr && replace->rt_data->rd_kind != RTD_OPAQUE)
			replace->rt_data = nullptr;
		rt_free(replace);
	} else {
		rts_rt_ifstate_attach(rt, rtb->rtb_af);
	}
	return 0;
}

int rt_request(rtb_t *rtb, int op, const struct rt_req *rq, rnh_t *extra, rtentry_t **out,
	       void *tag, void *list_ctx, void *tlvs)
{
	(void)tag;
	(void)list_ctx;
	(void)tlvs;
	const struct rn_table_ops_t *ops = rtb_rn_ops(rtb);
	uint16_t kind = rq->rq_data_kind, word = rq->rq_opaque_type;
	if (op == 4) {
		rtentry_t *rt = ops->rn_find(rtb, rq->rq_plen, rq->rq_prefix, rq->rq_type,
					     rq->rq_ifindex, kind, word);
		if (rt == nullptr ||
		    !rts_rtcb_sync_op_ok(rtcb(), (uint8_t)rt_get_scope(rt), 4, rt, 2))
			return ENOENT;
		*out = rt;
		return 0;
	}
	if (op == 5) {
		rtentry_t *rt = rt_rtcb_getnext_rt(rtb, rq->rq_plen, rq->rq_prefix, rq->rq_type,
						   rq->rq_ifindex, kind, word);
		if (rt == nullptr)
			return ENOENT;
		*out = rt;
		return 0;
	}
	if (op < 1 || op > 3)
		return EINVAL;
	routecb_t *cb = rtcb();
	// The request's additional information lives in this frame, as the
	// next-hop request's does: a heap array cost every socket request an
	// allocation and a free, and could fail it for want of memory.
	struct if_addi_entry addi[RT_ADDI_ENTRIES];
	if (cb != nullptr) {
		KASSERT(cb->rtcb_addi == nullptr, ("current_rtcb->rtcb_addi == NULL"));
		memset(addi, 0, sizeof addi);
		for (const struct rnh_tlv *t = rq->rq_tlvs; t != nullptr; t = t->rt_next)
			if (t->rt_type == 104)
				obj_index_fill(addi, (const struct if_info_elem *)t->rt_data);
		if (cb->rtcb_type == 2) {
			if (rq->rq_nh_val16 != 0)
				addi[6] = {2, 6, rq->rq_nh_val16};
			if (rq->rq_nh_val32 != 0)
				addi[73] = {2, 73, rq->rq_nh_val32};
			if (IS_REPLICATED() && rq->rq_nh_index != 0)
				addi[0] = {2, 0, rq->rq_nh_index};
		}
		if (IS_REPLICATED()) {
			// In the order the attach of a next hop reads them.
			cb->rtcb_nh_words[0] = rq->rq_nh_index;
			cb->rtcb_nh_words[1] = rq->rq_ctx_words[0];
			cb->rtcb_nh_words[2] = rq->rq_ctx_words[1];
		}
		cb->rtcb_addi = addi;
		cb->rtcb_req_flag = 1;
	}
	rtentry_t *got = nullptr;
	int e = rt_request_body(rtb, op, rq, extra, &got);
	if (e == 0 && out != nullptr)
		*out = got;
	if (cb != nullptr) {
		cb->rtcb_addi = nullptr;
		cb->rtcb_req_flag = 0;
	}
	return e;
}

} // extern "C"
