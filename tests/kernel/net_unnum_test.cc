// An unnumbered borrower inside the real kernel: two test units, the donor
// with IPv4 addresses in the default table, the borrower bound with ARP's
// hooks as start-up registered them; the donor's address changes reach the
// borrower, whose tracked next hop follows the primary address, and the
// layer's local host routes come and go with the binding.

#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

struct kaddr {
	rnh_t nh;
	struct sockaddr_in sin;
	ifa_t ifa;
};

struct kunit {
	ifd_t dev;
	ifl_t ifl;
	iff_t iff;
};

kunit donor, borrower;
kaddr addrs[3];
rnh_t tracked;
int ops[8], nops;

int note_update(int op, ifa_t *a, iff_t *d, iff_t *b)
{
	if (nops < 8)
		ops[nops] = op;
	nops++;
	return iff_unnum_handle_donor_ifa_update(op, a, d, b);
}

void make_unit(kunit &u, const char *name, uint32_t index)
{
	u = {};
	strlcpy(u.dev.ifd_name, name, sizeof u.dev.ifd_name);
	u.ifl.ifl_dev = &u.dev;
	u.ifl.ifl_index = index;
	u.iff.iff_ifl = &u.ifl;
	u.iff.iff_af = 2;
}

void make_addr(kaddr &x, kunit &u, uint8_t last)
{
	x = {};
	x.sin = {16, 2, 0, {198, 51, 100, last}, {}};
	x.nh.rnh_type = RNH_LOCAL;
	x.nh.rnh_addr = (struct sockaddr *)&x.sin;
	x.nh.rnh_iff = &u.iff;
	x.ifa.ifa_local_nh = &x.nh;
	x.ifa.ifa_iff = &u.iff;
	x.ifa.ifa_plen = 32;
}

int local_routes(rtb_t *rtb, uint8_t last)
{
	const uint8_t k[4] = {198, 51, 100, last};
	int n = 0;
	for (rtentry_t *r = rtb_rn_ops(rtb)->rn_find(rtb, 32, k, 0, 0, 0, 0); r != nullptr;
	     r = r->rt_next)
		n += r->rt_type == 9 && r->rt_nh != nullptr && r->rt_nh->rnh_type == RNH_LOCAL;
	return n;
}

// Two unit indexes nothing uses.
uint32_t free_index(uint32_t from)
{
	for (uint32_t i = from; i < from + 1000; i++)
		if (itable32_lookup(iftable[0], i) == nullptr && itable32_lookup(iftable[2], i) == nullptr)
			return i;
	return 0;
}

} // namespace

KTEST(net_unnum_borrower_follows_donor)
{
	KT_REQUIRE(iff_donor_table[0] != nullptr);
	mtx_lock(&Giant);
	rtb_t *rtb = rt_table_get(2, 0);
	uint32_t di = free_index(15000), bi = di != 0 ? free_index(di + 1) : 0;
	if (rtb == nullptr || di == 0 || bi == 0) {
		mtx_unlock(&Giant);
		KT_REQUIRE(rtb != nullptr && di != 0 && bi != 0);
	}
	make_unit(donor, "ktunnd", di);
	make_unit(borrower, "ktunnb", bi);
	make_addr(addrs[0], donor, 1);
	make_addr(addrs[1], donor, 2);
	make_addr(addrs[2], donor, 3);
	addrs[0].ifa.ifa_next = &addrs[1].ifa;
	addrs[0].ifa.ifa_flags = IFAF_CURRENT_PRIMARY;
	donor.iff.iff_ifas = &addrs[0].ifa;
	donor.iff.iff_primary_ifa = &addrs[0].ifa;
	borrower.iff.iff_flags = IFF_F_UNNUMBERED;
	int e1 = itable32_insert(iftable[0], &donor.ifl, di);
	int e2 = itable32_insert(iftable[2], &donor.iff, di);
	int e3 = itable32_insert(iftable[0], &borrower.ifl, bi);
	int e4 = itable32_insert(iftable[2], &borrower.iff, bi);
	int alloc = iff_unnum_borrower_alloc(&borrower.iff, di, 1);
	nops = 0;
	int bind = iff_unnum_attach(&borrower.iff, note_update);
	bool donor_bits = (donor.iff.iff_scope & 0x7) == 0x5;
	int routes_at_bind = local_routes(rtb, 1) + local_routes(rtb, 2);
	// A next hop of the borrower sourced from the second address.
	tracked = {};
	tracked.rnh_type = RNH_DISCARD;
	tracked.rnh_af = 2;
	tracked.rnh_iff = &borrower.iff;
	tracked.rnh_ll = &addrs[1].ifa;
	uint32_t nh_index = 0;
	int idx = nhid_alloc_idx(&tracked, &nh_index, NHID_RANGE_REGULAR);
	tracked.rnh_index = nh_index;
	int track = iff_unnum_nh_table_op(&borrower.iff, 1, &tracked);
	// The donor's second address changes: the borrower hears it and its
	// next hop moves to the primary address.
	int change = in_unnum_donor_ifa_op(2, &donor.iff, &addrs[1].ifa);
	bool moved = tracked.rnh_ll == &addrs[0].ifa;
	// A new address reaches the borrower and gets a local route.
	addrs[1].ifa.ifa_next = &addrs[2].ifa;
	int add = in_unnum_donor_ifa_op(1, &donor.iff, &addrs[2].ifa);
	int routes_after_add = local_routes(rtb, 3);
	int untrack = iff_unnum_nh_table_op(&borrower.iff, 3, &tracked);
	if (idx == 0)
		nhid_remove_idx(nh_index);
	int unbind = iff_unnum_detach(&borrower.iff);
	int routes_left = local_routes(rtb, 1) + local_routes(rtb, 2) + local_routes(rtb, 3);
	bool donor_clear = (donor.iff.iff_scope & 0x7) == 0 && !iff_is_unnum_donor(&donor.iff);
	iff_unnum_borrower_free(&borrower.iff);
	itable32_remove(iftable[2], bi);
	itable32_remove(iftable[0], bi);
	itable32_remove(iftable[2], di);
	itable32_remove(iftable[0], di);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(e1 | e2 | e3 | e4, 0);
	KT_CHECK_EQ(alloc, 0);
	KT_CHECK_EQ(bind, 0);
	KT_CHECK(donor_bits);
	KT_CHECK_EQ(routes_at_bind, 2);
	KT_CHECK_EQ(idx, 0);
	KT_CHECK_EQ(track, 0);
	KT_CHECK_EQ(change, 0);
	KT_CHECK(moved);
	KT_CHECK_EQ(add, 0);
	KT_CHECK_EQ(routes_after_add, 1);
	KT_CHECK_EQ(nops, 2);
	KT_CHECK_EQ(ops[0], 2);
	KT_CHECK_EQ(ops[1], 1);
	KT_CHECK_EQ(untrack, 0);
	KT_CHECK_EQ(unbind, 0);
	KT_CHECK_EQ(routes_left, 0);
	KT_CHECK(donor_clear);
}
