// Reserved table ids and the next-hop indexes computed for them, so that
// every routing engine gives the permanent and table next hops of those
// tables the same indexes; the permanent next hops and table next hops.

#include "net/route/rt_table.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {

const uint16_t reserved_route_table_indices[5] = {0, 1, 2, 36735, 36736};
struct rt_resvd_range rt_resvd_ranges[2] = {{1, 0, 3}, {129534, 36735, 2}};

}

namespace {

int resvd_count()
{
	int n = wek->wek_props->rtb_id_resvd_n;
	return n < 0 ? 0 : n > 5 ? 5 : n;
}

const struct rt_resvd_range *range_of(uint16_t id)
{
	for (const auto &r : rt_resvd_ranges)
		if (id >= r.rr_first_id && id < r.rr_first_id + r.rr_count)
			return &r;
	return nullptr;
}

int position_or_panic(int af, uint16_t id, const char *fn)
{
	int p = rt_table_af_reserved_nh_offset(af);
	if (p < 0)
		panic("%s called with bad family value %d in reserved rtb %d", fn, af, id);
	return p;
}

} // namespace

extern "C" {

int rt_table_id_reserved(uint16_t id)
{
	int n = resvd_count();
	for (int i = 0; i < n; i++)
		if (reserved_route_table_indices[i] == id)
			return i + 1;
	return 0;
}

int rt_table_id_ext_reserved(uint16_t id)
{
	if (!wek->wek_props->ext_resv_priv_range)
		return 0;
	int n = resvd_count();
	for (int i = 3; i < n; i++)
		if (reserved_route_table_indices[i] == id)
			return i + 1;
	return 0;
}

int rt_table_af_reserved_nh_offset(int af)
{
	const struct wek_props_t *p = wek->wek_props;
	for (uint32_t i = 0; i < p->af_count && p->af_reserved_nh_table != nullptr; i++)
		if (p->af_reserved_nh_table[i] == af)
			return (int)i;
	return -1;
}

int rt_table_max_af_with_reserved_nexthops(void)
{
	return (int)wek->wek_props->af_count;
}

int rt_table_af_ext_reserved_nh_offset(void)
{
	return -1;
}

int rt_table_max_ext_af_with_reserved_nexthops(void)
{
	return 0;
}

void set_resv_nh_range_start_idx(int range, uint32_t start)
{
	if (range >= 0 && range < 2)
		rt_resvd_ranges[range].rr_start = start;
}

int rt_resvd_table_get_range_with_tid(struct rt_resvd_range *out, uint16_t id)
{
	const struct rt_resvd_range *r = range_of(id);
	if (r == nullptr || !rt_table_id_reserved(id))
		return ENOENT;
	*out = *r;
	return 0;
}

int rt_resvd_table_get_range_with_af(struct rt_resvd_range *out, int position)
{
	// No family has extended reserved next hops.
	(void)out;
	(void)position;
	return ENOENT;
}

uint32_t rt_reserved_nh_table_idx_alloc(int af, uint16_t id)
{
	int p = position_or_panic(af, id, "rt_reserved_nh_table_idx_alloc");
	const struct rt_resvd_range *r = range_of(id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r->rr_start + (uint32_t)(id - r->rr_first_id) * n + (uint32_t)p;
}

uint32_t rt_reserved_nh_perm_alloc(int slot, int af, uint16_t id)
{
	int p = position_or_panic(af, id, "rt_reserved_nh_perm_alloc");
	const struct rt_resvd_range *r = range_of(id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r->rr_start + n * r->rr_count + 8 * n * (uint32_t)(id - r->rr_first_id) +
	       8 * (uint32_t)p + (uint32_t)slot;
}

uint32_t rt_reserved_nh_link_local_alloc(int a, uint16_t id)
{
	const struct rt_resvd_range *r = range_of(id);
	if (r == nullptr)
		panic("%s called with non reserved routing table id %d",
		      "rt_reserved_nh_link_local_alloc", id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r->rr_start + 9 * n * r->rr_count + (uint32_t)a +
	       2 * (uint32_t)(id - r->rr_first_id);
}

void rtb_table_nh_index_to_use(int af, uint16_t id, uint32_t *index)
{
	if (!rt_table_id_reserved(id) || range_of(id) == nullptr)
		panic("%s called with non reserved routing table id %d",
		      "rtb_table_nh_index_to_use", id);
	*index = rt_reserved_nh_table_idx_alloc(af, id);
}

void rtb_perm_nh_index_to_use(const rtb_t *rtb, int slot, uint32_t *index)
{
	if (rt_table_id_reserved(rtb->rtb_id) && range_of(rtb->rtb_id) != nullptr &&
	    rt_table_af_reserved_nh_offset(rtb->rtb_af) >= 0) {
		*index = rt_reserved_nh_perm_alloc(slot, rtb->rtb_af, rtb->rtb_id);
		return;
	}
	if (rt_table_repl_request()) {
		auto *addi = (const struct if_addi_entry *)current_rtcb->rtcb_addi;
		*index = slot >= 0 && slot < RTB_ADDI_ENTRIES ? addi[slot].value : 0;
		return;
	}
	*index = 0;
}

rnh_t **rt_table_perm_slot(rtb_t *rtb, int type)
{
	switch (type) {
	case RNH_MCAST:
		return &rtb->rtb_mcast_nh;
	case RNH_BCAST:
		return &rtb->rtb_bcast_nh;
	case RNH_RECEIVE:
		return &rtb->rtb_recv_nh;
	case RNH_DISCARD:
		return &rtb->rtb_discard_nh;
	case RNH_MDISCARD:
		return &rtb->rtb_mdiscard_nh;
	case RNH_REJECT:
		return &rtb->rtb_reject_nh;
	case RNH_LOCAL:
		return &rtb->rtb_local_nh;
	case RNH_PROHIBIT:
		return &rtb->rtb_prohibit_nh;
	default:
		return nullptr;
	}
}

int rt_table_getnh(rtb_t *rtb, int type, rnh_t **out)
{
	rnh_t **slot = rt_table_perm_slot(rtb, type);
	if (slot == nullptr) {
		*out = nullptr;
		return EOPNOTSUPP;
	}
	*out = *slot;
	return 0;
}

rnh_t *rt_table_rnh_perm_alloc(struct iff *iff, int (*output)(rnh_t *, struct mbuf *, int),
			       int type, uint32_t index)
{
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, RNH_SCOPE_REGULAR);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_iff = iff;
	nh->rnh_type = (uint8_t)type;
	nh->rnh_output = output;
	rnh_attach(nh);
	return nh;
}

void rt_table_delete_all_perm_nh(rtb_t *rtb)
{
	rnh_t **slots[RT_NPERM] = {&rtb->rtb_mcast_nh,     &rtb->rtb_bcast_nh,
				   &rtb->rtb_recv_nh,      &rtb->rtb_discard_nh,
				   &rtb->rtb_mdiscard_nh,  &rtb->rtb_reject_nh,
				   &rtb->rtb_local_nh,     &rtb->rtb_prohibit_nh};
	for (rnh_t **s : slots) {
		if (*s == nullptr)
			continue;
		rnh_t *nh = *s;
		*s = nullptr;
		rnh_detach(nh);
	}
}

rnh_t *rnh_table_alloc(rtb_t *rtb, struct iff *iff, uint32_t index)
{
	if (rtb->rtb_table_nh != nullptr)
		return rtb->rtb_table_nh;
	int scope = RNH_SCOPE_REGULAR;
	if (iff != nullptr && (iff->iff_scope & IFF_SCOPE_PRIVATE))
		scope = RNH_SCOPE_PRIVATE;
	else if (iff != nullptr && (iff->iff_scope & IFF_SCOPE_LOCAL))
		scope = RNH_SCOPE_CHASSIS_LOCAL;
	rnh_t *nh = rnh_alloc2(sizeof(struct rnh_table), index, scope);
	if (nh != nullptr) {
		nh->rnh_type = RNH_TABLE;
		nh->rnh_iff = iff;
		nh->rnh_output = discard_output;
		nh->rnh_flags = RNHF_REFCNT | RNHF_DEFER;
		nh->rnh_table_id = rtb->rtb_id;
		((struct rnh_table *)nh)->rt_rtb = rtb;
		rnh_attach(nh);
	}
	rtb->rtb_table_nh = nh;
	return nh;
}

void rnh_table_free(rnh_t *nh)
{
	if (nh->rnh_type != RNH_TABLE)
		panic("rnh_table_free not table nexthop");
	auto *tn = (struct rnh_table *)nh;
	if (tn->rt_rtb != nullptr && tn->rt_rtb->rtb_table_nh == nh) {
		tn->rt_rtb->rtb_table_nh = nullptr;
		tn->rt_rtb = nullptr;
		rnh_detach(nh);
		return;
	}
	rnh_free(nh);
}

int discard_output(rnh_t *nh, struct mbuf *m, int flags)
{
	(void)nh;
	(void)flags;
	m_freem(m);
	return 0;
}

} // extern "C"
