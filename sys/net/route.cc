// Route objects: allocation and release, and the clone next-hop changes
// the lookup structure makes when it wires cloned host routes.

#include "dev/qvthost/qvthost.h"
#include "net/route.h"
#include "netrtsock/rtsock_if.h"
#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTDATA, "rtdata", "route data");

extern "C" {
// CoS data arrives later.
void rt_cos_delete(rtentry_t *rt) __attribute__((weak));

static size_t prefix_words(uint16_t plen)
{
	return plen == 0 ? 1 : (plen + 31u) / 32u;
}

rtentry_t *rt_alloc(uint16_t plen, const uint8_t *prefix, uint8_t type, uint32_t ifindex,
		    uint32_t flags, rnh_t *nh, struct rt_data *rd)
{
	size_t words = prefix_words(plen);
	size_t size = offsetof(rtentry_t, rt_prefix) + words * 4;
	if (flags & RTF_COUNTERS)
		size += sizeof(struct rt_counters);
	auto *rt = (rtentry_t *)malloc(size, M_RTABLE, M_NOWAIT | M_ZERO);
	if (rt == nullptr)
		return nullptr;
	rt->rt_plen = plen;
	rt->rt_type = type;
	rt->rt_ifindex = ifindex;
	rt->rt_flags = flags;
	rt->rt_data = rd;
	if (rd != nullptr)
		rd->rd_rt = rt;
	rt->rt_nh = nh;
	if (nh != nullptr)
		rnh_ref(nh);
	auto *p = (uint8_t *)rt->rt_prefix;
	size_t bytes = (plen + 7u) / 8u;
	memcpy(p, prefix, bytes);
	if (plen % 8 != 0)
		p[bytes - 1] &= prf_tmask[plen % 8];
	return rt;
}

void rt_free(rtentry_t *rt)
{
	KASSERT(rt->rt_ifstate == nullptr, ("rt->rt_ifstate == NULL"));
	if (rt->rt_data != nullptr) {
		rt->rt_data->rd_rt = nullptr;
		if (rt->rt_data->rd_kind == RTD_OPAQUE)
			free(rt->rt_data, M_RTDATA);
		rt->rt_data = nullptr;
	}
	if (rt->rt_nh != nullptr)
		rnh_unref(rt->rt_nh);
	if (rt->rt_rpf_nh != nullptr)
		rnh_unref(rt->rt_rpf_nh);
	if ((rt->rt_flags & RTF_NH2) && rt->rt_nh2 != nullptr)
		rnh_unref(rt->rt_nh2);
	if (rt->rt_cos != nullptr && rt_cos_delete != nullptr)
		rt_cos_delete(rt);
	free(rt, M_RTABLE);
}

int rt_clone_change(rtb_t *rtb, rtentry_t *clone, rnh_t *nh)
{
	int kind = clone->rt_nh == nullptr ? 1 : (nh != nullptr ? 2 : 3);
	if (clone->rt_data != nullptr && clone->rt_data->rd_hook != nullptr) {
		int error = clone->rt_data->rd_hook(rtb, kind, clone, nh);
		if (error != 0)
			return error;
	}
	return rt_clone_change_rnh(rtb, clone, nh, nullptr, kind);
}

int rt_clone_change_rnh(rtb_t *rtb, rtentry_t *clone, rnh_t *nh, rnh_t *link, int kind)
{
	rnh_t *old = clone->rt_nh;
	if (old == nh)
		return 0;
	if (nh != nullptr) {
		nh->rnh_refcnt++;
		rnh_set_clone_rt(link != nullptr ? link : nh, rtb, clone, 1);
	}
	clone->rt_nh = nh;
	if (old != nullptr) {
		if (old->rnh_refcnt != 0)
			old->rnh_refcnt--;
		rnh_set_clone_rt(old, rtb, clone, 0);
		if (old->rnh_refcnt == 0 && (old->rnh_flags & RNHF_REFCNT))
			rnh_free(old);
	}
	if (rts_rtclisteners)
		rts_rtcreport(rtb, kind, clone, nullptr, nullptr);
	if (kind == 2)
		rts_rt_ifstate_change(clone, clone);
	if (kind == 3)
		rts_rt_ifstate_detach(clone);
	return 0;
}

// Reports by route type: interface-destination routes, clones, and the
// client and interface routes; the others are not announced.
static void rt_report(int op, rtb_t *rtb, rtentry_t *rt, rtentry_t *old_rt, bool clones)
{
	uint8_t t = rt->rt_type;
	if (t == 9 || t == 12) {
		if (rts_rtiflisteners)
			rts_rtifreport(rtb, op, rt, old_rt, nullptr);
	} else if (t >= RTT_CLONE) {
		if (clones && rts_rtclisteners)
			rts_rtcreport(rtb, op, rt, nullptr, nullptr);
	} else if (t < 5 || t == RTT_IF || t == RTT_IF_DOWN) {
		if (rts_rtlisteners)
			rts_rtreport(rtb, op, rt, old_rt, nullptr);
	}
}

static const struct wek_props_t *props()
{
	return wek != nullptr ? wek->wek_props : nullptr;
}

int rtb_rt_add(rtb_t *rtb, rtentry_t *rt)
{
	const struct wek_props_t *p = props();
	if (p != nullptr && p->rt_add_hook != nullptr) {
		if (int e = p->rt_add_hook(rtb, rt)) {
			kern_log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_add", e);
			return e;
		}
	}
	return rtb_rn_ops(rtb)->rn_add(rtb, rt);
}

int rtb_rt_change(rtb_t *rtb, rtentry_t *old_rt, rtentry_t *new_rt)
{
	const struct wek_props_t *p = props();
	if (p != nullptr && p->rt_change_hook != nullptr) {
		if (int e = p->rt_change_hook(rtb, old_rt, new_rt)) {
			kern_log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_change", e);
			return e;
		}
	}
	rtb_rn_ops(rtb)->rn_change(rtb, old_rt, new_rt);
	return 0;
}

int rtb_rt_delete(rtb_t *rtb, rtentry_t *rt)
{
	const struct wek_props_t *p = props();
	if (p != nullptr && p->rt_delete_hook != nullptr)
		(void)p->rt_delete_hook(rtb, rt);
	return rtb_rn_ops(rtb)->rn_delete(rtb, rt);
}

rtentry_t *rt_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint32_t word, uint8_t type,
		  uint32_t ifindex, uint32_t flags, rnh_t *nh, struct rt_data *rd)
{
	rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, flags, nh, rd);
	if (rt == nullptr)
		return nullptr;
	rt->rt_aux = word;
	if (rtb_rt_add(rtb, rt) != 0) {
		if (rd != nullptr)
			rt->rt_data = nullptr;
		rt_free(rt);
		return nullptr;
	}
	rt_report(1, rtb, rt, nullptr, true);
	rts_rt_ifstate_attach(rt, rtb->rtb_af);
	return rt;
}

rtentry_t *rt_change(rtb_t *rtb, rtentry_t *rt, rnh_t *nh)
{
	if (rt->rt_type > 12)
		panic("rt_change: just changed a clone!");
	rtentry_t *nw = rt_alloc(rt->rt_plen, (const uint8_t *)rt->rt_prefix, rt->rt_type,
				 rt->rt_ifindex, rt->rt_flags & RTF_STORE_MASK, nh, rt->rt_data);
	if (nw == nullptr)
		return nullptr;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt && nh != nullptr)
		nh->rnh_rt = nw;
	nw->rt_kflags = rt->rt_kflags;
	nw->rt_word1 = rt->rt_word1;
	nw->rt_word2 = rt->rt_word2;
	nw->rt_aux = rt->rt_aux;
	nw->rt_proto = rt->rt_proto;
	if (rtb_rt_change(rtb, rt, nw) != 0) {
		if (nw->rt_data != nullptr)
			nw->rt_data->rd_rt = rt;
		nw->rt_data = nullptr;
		if (nh != nullptr && nh->rnh_rt == nw)
			nh->rnh_rt = rt;
		rt_free(nw);
		return nullptr;
	}
	rt->rt_data = nullptr;   // it moved to the new route
	rt_report(2, rtb, nw, rt, false);
	rts_rt_ifstate_change(nw, rt);
	return nw;
}

int rt_delete(rtb_t *rtb, rtentry_t *rt)
{
	rt_report(3, rtb, rt, nullptr, true);
	rts_rt_ifstate_detach(rt);
	rtb_rt_delete(rtb, rt);
	uint16_t busy = rtb->rtb_flags & RTBF_BUSY;
	rtb->rtb_flags |= RTBF_BUSY;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_rt == rt)
		rt->rt_nh->rnh_rt = nullptr;
	if (rt->rt_type > 12 && rt->rt_nh != nullptr)
		rnh_set_clone_rt(rt->rt_nh, rtb, rt, 0);
	if (rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_rtdelete != nullptr)
		rtb->rtb_procs->rp_rtdelete(rtb, rt);
	rt_free(rt);
	rtb->rtb_flags = (uint16_t)((rtb->rtb_flags & ~RTBF_BUSY) | busy);
	nuke_rtb_if_required(rtb);
	return 0;
}

void rt_retype(rtb_t *rtb, rtentry_t *rt, uint8_t type)
{
	if (rt->rt_type == type)
		return;
	rtb_rn_ops(rtb)->rn_retype(rtb, rt, type);
	rt_report(2, rtb, rt, rt, false);
	rts_rt_ifstate_change(rt, rt);
}

void rt_change_ifdest_state(struct rt_ifdest_rec *rec, rtentry_t *rt)
{
	bool ifroute = rt->rt_type == RTT_IF || rt->rt_type == RTT_IF_DOWN;
	uint8_t t = rec->ri_down ? (ifroute ? RTT_IF_DOWN : 12) : (ifroute ? RTT_IF : 9);
	rt_retype(rec->ri_rtb, rt, t);
}

void rt_change_ifindex(rtentry_t *rt, uint32_t ifindex)
{
	if (rt != nullptr)
		rt->rt_ifindex = ifindex;
}

void rt_change_flags(rtentry_t *rt, uint32_t flags)
{
	if (rt != nullptr)
		rt->rt_flags = flags;
}

rtentry_t *rt_clone_add(rtb_t *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
			uint32_t ifindex, struct rt_data *rd)
{
	rtentry_t *rt = rt_alloc(plen, prefix, type, ifindex, 0, nullptr, rd);
	if (rt == nullptr)
		return nullptr;
	if (rtb_rt_add(rtb, rt) != 0) {
		rt->rt_data = nullptr;
		rt_free(rt);
		return nullptr;
	}
	if (rt->rt_ifstate == nullptr)
		rts_rt_ifstate_attach(rt, rtb->rtb_af);
	return rt;
}

int rt_get_scope(const rtentry_t *rt)
{
	if (rt == nullptr)
		return RNH_SCOPE_PRIVATE;
	return rt->rt_nh != nullptr ? rnh_get_scope(rt->rt_nh) : RNH_SCOPE_REGULAR;
}

int rt_is_private(const rtentry_t *rt)
{
	if (rt == nullptr)
		return 1;
	return rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh);
}

int rt_is_chassis_local(const rtentry_t *rt)
{
	if (rt == nullptr)
		return 0;
	return rt->rt_nh != nullptr && rnh_is_private(rt->rt_nh);
}

int rt_request_af_specific_update(void)
{
	return 0;
}

int rt_do_other_refs(void)
{
	return 0;
}

int rts_is_ifs_no_add_del_cancel(const rtentry_t *rt, int af)
{
	return af == 50 && rt->rt_plen == 80;
}

} // extern "C"
