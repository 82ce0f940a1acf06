// Route objects: allocation and release, and the clone next-hop changes
// the lookup structure makes when it wires cloned host routes.

#include "net/route.h"
#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_RTDATA, "rtdata", "route data");

extern "C" {
// Announcements and the replication layer arrive with the routing socket.
void rts_rtcreport(rtb_t *rtb, int kind, rtentry_t *rt) __attribute__((weak));
void rts_rt_ifstate_change(rtentry_t *old_rt, rtentry_t *new_rt) __attribute__((weak));
void rts_rt_ifstate_detach(rtentry_t *rt) __attribute__((weak));
void rnh_set_clone_rt(rnh_t *nh, rtentry_t *rt, int link) __attribute__((weak));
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
		if (rnh_set_clone_rt != nullptr)
			rnh_set_clone_rt(link != nullptr ? link : nh, clone, 1);
	}
	clone->rt_nh = nh;
	if (old != nullptr) {
		if (old->rnh_refcnt != 0)
			old->rnh_refcnt--;
		if (rnh_set_clone_rt != nullptr)
			rnh_set_clone_rt(old, clone, 0);
		if (old->rnh_refcnt == 0 && (old->rnh_flags & RNHF_REFCNT))
			rnh_free(old);
	}
	if (rts_rtcreport != nullptr)
		rts_rtcreport(rtb, kind, clone);
	if (kind == 2 && rts_rt_ifstate_change != nullptr)
		rts_rt_ifstate_change(clone, clone);
	if (kind == 3 && rts_rt_ifstate_detach != nullptr)
		rts_rt_ifstate_detach(clone);
	return 0;
}

} // extern "C"
