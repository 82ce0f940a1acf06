// Next-hop resource usage: live next hops counted per kind, a RED state
// over the hold count that decides when to drop for unresolved
// destinations, and the next-hop core's tuning knobs.

#include "net/if/if_var.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
void rts_sysconf_ifstate_change(int item);

struct rnh_rusage_rec *rnh_rusage[RNH_TYPE_MAX + 1];
int rnh_rusage_enable = 1;
int rnh_rusage_hold_drop_factor = 1;
uint16_t rnh_pplb_hashseed;
int route_private_rnh;
}

namespace {

constexpr uint32_t HOLD_MAX = 4000;

// floor(log2(v)); 0 for v <= 1.
uint32_t ilog2(uint64_t v)
{
	uint32_t n = 0;
	while (v > 1) {
		v >>= 1;
		n++;
	}
	return n;
}

void hold_red_init(struct rnh_rusage_rec *r)
{
	(void)red_init(&r->ru_red, &r->ru_count,
		       HOLD_MAX >> ((uint32_t)rnh_rusage_hold_drop_factor & 31), HOLD_MAX, 1, 16, 0);
}

void bump(int type, int delta)
{
	struct rnh_rusage_rec *r = rnh_rusage[type];
	if (r == nullptr)
		return;
	r->ru_count += (uint32_t)delta;
	red_average(&r->ru_red);
}

} // namespace

extern "C" {

int red_init(struct red_state *rs, uint32_t *counter, uint32_t min, uint32_t max,
	     uint32_t weight, uint32_t scale, uint8_t flags)
{
	if (counter == nullptr || max < min)
		return EINVAL;
	if (scale == 0)
		scale = 8;
	if (weight == 0)
		weight = 1;
	if (min == 0)
		min = max / 16;
	memset(rs, 0, sizeof *rs);
	rs->red_counter = counter;
	rs->red_min = min;
	rs->red_max = max;
	rs->red_flags = flags;
	uint32_t ws = ilog2(weight);
	uint64_t prod = (uint64_t)(max - min) * scale;
	uint32_t ps = prod <= 1 ? 0 : ilog2(prod);
	if (ws > 32 || ps > 32)
		return EINVAL;
	rs->red_wshift = (uint8_t)ws;
	rs->red_pshift = (uint8_t)ps;
	return 0;
}

void red_average(struct red_state *rs)
{
	uint32_t diff = *rs->red_counter - rs->red_avg;
	rs->red_avg += rs->red_wshift >= 32 ? 0 : diff >> rs->red_wshift;
}

int red_mark(struct red_state *rs)
{
	if (rs->red_avg >= rs->red_max) {
		rs->red_count = -1;
		return 1;
	}
	if (rs->red_avg < rs->red_min) {
		rs->red_count = -1;
		return 0;
	}
	uint32_t v = (rs->red_avg - rs->red_min) << ((32 - rs->red_pshift) & 31);
	uint32_t n = ilog2(v);
	int32_t count = rs->red_count + 1;
	if (rs->red_count == -1) {
		rs->red_rand = arc4random();
		rs->red_count = 0;
		return 0;
	}
	if ((uint32_t)count >= (rs->red_rand >> n)) {
		rs->red_rand = arc4random();
		rs->red_count = 0;
		return 1;
	}
	rs->red_count = count;
	return 0;
}

void rnh_rusage_init(void)
{
	rnh_rusage_fini();
	if (!rnh_rusage_enable)
		return;
	auto *r = (struct rnh_rusage_rec *)malloc(sizeof(struct rnh_rusage_rec), M_RTNEXTHOP,
						 M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return;
	r->ru_count = 0;
	if (red_init(&r->ru_red, &r->ru_count,
		     HOLD_MAX >> ((uint32_t)rnh_rusage_hold_drop_factor & 31), HOLD_MAX, 1, 16,
		     0) == 0)
		rnh_rusage[RNH_HOLD] = r;
	else
		free(r, M_RTNEXTHOP);
}

void rnh_rusage_fini(void)
{
	for (auto *&r : rnh_rusage) {
		free(r, M_RTNEXTHOP);
		r = nullptr;
	}
}

void rnh_rusage_update(int op, rnh_t *nh)
{
	static const char fn[] = "rnh_rusage_update";
	int type = nh->rnh_type, prev = nh->rnh_rptd_type;
	if (type > RNH_TYPE_MAX || prev > RNH_TYPE_MAX) {
		kern_log(LOG_ERR, "%s: rnh type %d/%d unexpected\n", fn, type, prev);
		return;
	}
	switch (op) {
	case RNH_RUSAGE_ADD:
		bump(type, 1);
		break;
	case RNH_RUSAGE_CHANGE:
		if (type == prev)
			break;
		bump(type, 1);
		bump(prev, -1);
		break;
	case RNH_RUSAGE_DELETE:
		bump(type, -1);
		break;
	default:
		kern_log(LOG_ERR, "%s: op %d invalid\n", fn, op);
		break;
	}
}

int rnh_rusage_red_mark(int type)
{
	if (type < 0 || type > RNH_TYPE_MAX || !rnh_rusage_enable || rnh_rusage[type] == nullptr)
		return 0;
	return red_mark(&rnh_rusage[type]->ru_red);
}

void route_on_private_nh_set(const uint32_t *value)
{
	route_private_rnh = (int)*value;
	rts_sysconf_ifstate_change(8);
}

void route_on_private_nh_get(uint32_t *value)
{
	*value = (uint32_t)route_private_rnh;
}

} // extern "C"

static int sysctl_rnh_hold_drop_profile(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &rnh_rusage_hold_drop_factor, 0, req);
	if (rnh_rusage_hold_drop_factor >= 0 && rnh_rusage[RNH_HOLD] != nullptr)
		hold_red_init(rnh_rusage[RNH_HOLD]);
	// A failed copy is the caller's to hear about.
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, rnh_hold_drop_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_rnh_hold_drop_profile, "I", "Hold nexthop drop profile");
SYSCTL_INT(_net, OID_AUTO, rnh_rusage_enable, CTLFLAG_RW, &rnh_rusage_enable, 0,
	   "Enable nexthop resource monitoring");

static int sysctl_rnh_pplb_hashseed(SYSCTL_HANDLER_ARGS)
{
	int v = rnh_pplb_hashseed;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr)
		rnh_pplb_hashseed = (uint16_t)v;
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, rnh_pplb_hashseed, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_rnh_pplb_hashseed, "I", "Set the hash seed for per-prefix load balancing");

static int sysctl_route_private_rnh(SYSCTL_HANDLER_ARGS)
{
	int old = route_private_rnh;
	int error = sysctl_handle_int(oidp, &route_private_rnh, 0, req);
	if (error == 0 && req->newptr != nullptr && old != route_private_rnh)
		rts_sysconf_ifstate_change(8);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, route_private_rnh, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_route_private_rnh, "I", "Enable routing on private rnh");

static int sysctl_rnh_dump(SYSCTL_HANDLER_ARGS)
{
	int idx = 0;
	int error = sysctl_handle_int(oidp, &idx, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	auto *nh = rnhtable != nullptr ? (rnh_t *)nhid_lookup_idx((uint32_t)idx) : nullptr;
	if (nh == nullptr)
		return EINVAL;
	printf("\n\n");
	printf("rnh_iff af      = %u\n", nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0u);
	printf("rnh_addr af     = %u\n",
	       nh->rnh_addr != nullptr ? ((const uint8_t *)nh->rnh_addr)[1] : 0u);
	printf("rnh_af          = %u\n", nh->rnh_af);
	printf("rnh_refcnt      = %u\n", nh->rnh_refcnt);
	printf("rnh_index       = %u\n", nh->rnh_index);
	printf("rnh_type        = %u\n", nh->rnh_type);
	printf("rnh_pfe         = %u\n", nh->rnh_pfe);
	printf("rnh_flags       = 0x%x\n", nh->rnh_flags);
	printf("rnh_kflags      = 0x%x\n", nh->rnh_kflags);
	printf("rnh_uflags      = 0x%x\n", nh->rnh_uflags);
	printf("rnh_subnh_index = %u\n", nh->rnh_subnh_index);
	printf("rnh_hw_id       = %u\n", nh->rnh_hw_id);
	printf("\n\n");
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, rnh_dump, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_rnh_dump,
	    "I", "Print a next hop's common fields");

static int sysctl_nhid_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[2] = {0, 0};
	if (rnhtable != nullptr) {
		w[0] = nhid_get_rnh_max_public_entry();
		w[1] = nhid_get_rnhtable_maxindex();
		if (w[0] >= w[1] - 1536)
			w[0] = w[1] - 1537;
	}
	return SYSCTL_OUT(req, w, sizeof w);
}
SYSCTL_PROC(_net, OID_AUTO, nhid_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_nhid_table_indexes, "S", "Return rnhtable max indexes");

static void public_range_cb(void *arg, int r, uint32_t first, uint32_t end)
{
	auto *w = (uint32_t *)arg;
	if (r >= 0 && r < 2) {
		w[2 * r] = first;
		w[2 * r + 1] = end;
	}
}

static int sysctl_rnh_public_range(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[4] = {0, 0, 0, 0};
	if (rnhtable != nullptr)
		nhid_get_index_range(public_range_cb, w, NHID_RANGE_PUBLIC);
	return SYSCTL_OUT(req, w, sizeof w);
}
SYSCTL_PROC(_net, OID_AUTO, rnh_public_range, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_rnh_public_range, "S", "Return rnhtable public ranges");

SYSCTL_INT(_net, OID_AUTO, itable_range_size, CTLFLAG_RD, nullptr, 2,
	   "Gives the number of public ranges in rnhtable");
