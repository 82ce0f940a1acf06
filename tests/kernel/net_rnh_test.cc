// Forwarding state as start-up leaves it, on a master and (with
// "ktest.replica=1") on a replica: ".local." and its units, IPv4's tables
// with their permanent and table next hops at the reserved indexes, and
// the next-hop knobs.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_local.h"
#include "net/nexthop/nhid.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static long rnh_env(const char *name, long dflt)
{
	char *v = getenv(name);
	long n = v ? (long)strtoul(v, nullptr, 0) : dflt;
	freeenv(v);
	return n;
}

KTEST(net_rnh_startup_local_device)
{
	KT_CHECK_EQ(IS_REPLICATED() ? 1 : 0, rnh_env("ktest.replica", 0));
	KT_CHECK(ift_lookup(&ifdevtable, 0) == &ifd_local);
	KT_CHECK(ifd_find(".local.", 7) == &ifd_local);
	const uint32_t gens[3] = {1, 2, 2};
	for (uint16_t u = 0; u < 3; u++) {
		ifl_t *ifl = local_ifl_find(u);
		KT_REQUIRE(ifl != nullptr);
		KT_CHECK_EQ(ifl->ifl_index, (uint32_t)u);
		KT_CHECK_EQ(ifl->ifl_gen, gens[u]);
		KT_CHECK(iff_find(ifl, 2) != nullptr);
	}
	KT_CHECK(local_ifl_find(3) == nullptr);
}

KTEST(net_rnh_startup_tables)
{
	static const int types[RT_NPERM] = {12, 11, 9, 0, 14, 1, 8, 16};
	for (uint16_t id = 0; id < 3; id++) {
		rtb_t *t = rt_table_get(2, id);
		KT_REQUIRE(t != nullptr);
		KT_CHECK(t->rtb_table_nh != nullptr &&
			 t->rtb_table_nh->rnh_index == rt_reserved_nh_table_idx_alloc(2, id));
		for (int k = 0; k < RT_NPERM; k++) {
			rnh_t *nh = nullptr;
			KT_REQUIRE(rt_table_getnh(t, types[k], &nh) == 0 && nh != nullptr);
			KT_CHECK_EQ(nh->rnh_index, rt_reserved_nh_perm_alloc(k, 2, id));
			KT_CHECK(rnh_lookup_check(nh->rnh_index) == nh);
		}
	}
	KT_CHECK(rt_table_default[2] == rt_table_get(2, 0));
	KT_CHECK(lr_get_default_rtb(0, 2) == rt_table_get(2, 0));
	KT_CHECK(rt_table_get(2, 3) == nullptr);
}

KTEST(net_rnh_sysctls)
{
	uint32_t start = 0;
	size_t len = sizeof start;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "net.rnh_public_entry_start", &start, &len,
				       nullptr, 0, nullptr, 0) == 0);
	KT_CHECK_EQ(start, 512u);
	int idx = 31;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.rnh_dump", nullptr, nullptr, &idx,
					sizeof idx, nullptr, 0),
		    0);
	idx = 100000;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "net.rnh_dump", nullptr, nullptr, &idx,
					sizeof idx, nullptr, 0),
		    EINVAL);
	uint32_t w[RT_AF_MAX * 2];
	len = sizeof w;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "net.rt_table_indexes", w, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(len, 608u);
	// The platform module turns the extended id range on.
	uint32_t max = wek->wek_props->ext_resv_priv_range ? RTB_ID_EXT_MAX : RTB_ID_MAX;
	KT_CHECK_EQ(w[2 * 2 + 1], max);
	int v = 0;
	len = sizeof v;
	KT_REQUIRE(kernel_sysctlbyname(curthread, "net.rt_table_id_resvd_n", &v, &len, nullptr, 0,
				       nullptr, 0) == 0);
	KT_CHECK_EQ(v, 3);
}

KTEST(net_rnh_table_add_delete)
{
	// A table of its own on the running kernel: a master allocates its
	// next hops; a replica takes them from the request only, so without
	// them the add is refused and undone.
	mtx_lock(&Giant);
	struct rt_table_req r = {};
	r.rtr_af = 2;
	r.rtr_id = 60;
	strlcpy(r.rtr_name, "kt-table", sizeof r.rtr_name);
	r.rtr_namelen = 8;
	r.rtr_lr_name = "default";
	r.rtr_lr_namelen = 7;
	rtb_t *t = nullptr;
	int e = rt_table_request(1, &r, &t, nullptr);
	if (!IS_REPLICATED()) {
		KT_CHECK_EQ(e, 0);
		KT_CHECK(t != nullptr && local_ifl_find(60) != nullptr);
		KT_CHECK_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	} else {
		KT_CHECK(e != 0);
	}
	KT_CHECK(rt_table_get(2, 60) == nullptr);
	KT_CHECK(local_ifl_find(60) == nullptr);
	mtx_unlock(&Giant);
}
