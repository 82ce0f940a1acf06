// Routes added to IPv4's default table by route requests, looked up
// against a brute-force longest match, then deleted again; the same with
// enough of them for the table's forwarding index.

#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

struct kroute {
	uint32_t addr;
	uint8_t plen;
};

uint32_t next_rand(uint32_t &s)
{
	s = s * 1103515245u + 12345u;
	return s >> 8;
}

void key_of(uint32_t a, uint8_t k[4])
{
	for (int i = 0; i < 4; i++)
		k[i] = (uint8_t)(a >> (24 - 8 * i));
}

uint32_t mask_of(unsigned plen)
{
	return plen == 0 ? 0 : ~0u << (32 - plen);
}

} // namespace

KTEST(net_route_requests_match_brute_force)
{
	rtb_t *t = rt_table_get(2, 0);
	KT_REQUIRE(t != nullptr && t->rtb_root != nullptr && t->rtb_rcache != nullptr);
	static kroute routes[300];
	int n = 0;
	uint32_t seed = 2026;
	uint32_t before = t->rtb_counts.rc_routes;
	while (n < 300) {
		unsigned r = next_rand(seed) % 100;
		uint8_t plen = (uint8_t)(r < 60 ? 24 : r < 90 ? 16 + r % 8 : 8 + r % 8);
		uint32_t a = (0x0a000000u | (next_rand(seed) & 0x00ffff00u)) & mask_of(plen);
		bool dup = false;
		for (int i = 0; i < n; i++)
			dup |= routes[i].addr == a && routes[i].plen == plen;
		if (dup)
			continue;
		uint8_t k[4];
		key_of(a, k);
		struct rt_req rq = {};
		rq.rq_plen = plen;
		rq.rq_prefix = k;
		rq.rq_type = RTT_USER;
		rq.rq_nh_type = (n & 1) ? RNH_REJECT : RNH_DISCARD;
		rtentry_t *rt = nullptr;
		KT_REQUIRE(rt_request(t, 1, &rq, nullptr, &rt, nullptr, nullptr, nullptr) == 0);
		routes[n++] = {a, plen};
	}
	KT_CHECK_EQ(t->rtb_counts.rc_routes, before + 300);
	for (int i = 0; i < 3000; i++) {
		uint32_t key = 0x0a000000u | (next_rand(seed) & 0x00ffffffu);
		int best = -1;
		for (int j = 0; j < n; j++)
			if (((key ^ routes[j].addr) & mask_of(routes[j].plen)) == 0 &&
			    (best < 0 || routes[j].plen > routes[best].plen))
				best = j;
		uint8_t k[4];
		key_of(key, k);
		rtentry_t *got = rtb_rn_ops(t)->rn_lookup(t, k);
		KT_REQUIRE(got != nullptr);
		unsigned want_plen = best >= 0 ? routes[best].plen : 0;
		KT_CHECK_EQ((unsigned)got->rt_plen, want_plen);
		if (best >= 0)
			KT_CHECK(got->rt_nh == ((best & 1) ? t->rtb_reject_nh : t->rtb_discard_nh));
	}
	for (int i = 0; i < n; i++) {
		uint8_t k[4];
		key_of(routes[i].addr, k);
		struct rt_req rq = {};
		rq.rq_plen = routes[i].plen;
		rq.rq_prefix = k;
		rq.rq_type = RTT_USER;
		KT_CHECK(rt_request(t, 3, &rq, nullptr, nullptr, nullptr, nullptr, nullptr) == 0);
	}
	KT_CHECK_EQ(t->rtb_counts.rc_routes, before);
}

// Enough routes for the table to get its forwarding index from the
// kernel's own allocator: the index answers as the tree's descent and a
// brute-force longest match do, through adds and deletes, and gives its
// blocks back as the routes go.
KTEST(net_route_forwarding_index_in_step)
{
	rtb_t *t = rt_table_get(2, 0);
	KT_REQUIRE(t != nullptr && t->rtb_root != nullptr);
	constexpr int N = 1500;
	static kroute routes[N];
	int n = 0;
	uint32_t seed = 77;
	uint32_t before = t->rtb_counts.rc_routes, tables = rn_fwd_tables;
	auto request = [&](int op, const kroute &r, int i) {
		uint8_t k[4];
		key_of(r.addr, k);
		struct rt_req rq = {};
		rq.rq_plen = r.plen;
		rq.rq_prefix = k;
		rq.rq_type = RTT_USER;
		rq.rq_nh_type = (i & 1) ? RNH_REJECT : RNH_DISCARD;
		rtentry_t *rt = nullptr;
		return rt_request(t, op, &rq, nullptr, &rt, nullptr, nullptr, nullptr);
	};
	while (n < N) {
		unsigned r = next_rand(seed) % 100;
		uint8_t plen = (uint8_t)(r < 55 ? 24 : r < 85 ? 16 + r % 8 : r < 95 ? 25 + r % 8 : 9 + r % 7);
		uint32_t a = (0x0b000000u | (next_rand(seed) & 0x003fffffu)) & mask_of(plen);
		bool dup = false;
		for (int i = 0; i < n; i++)
			dup |= routes[i].addr == a && routes[i].plen == plen;
		if (dup)
			continue;
		routes[n] = {a, plen};
		KT_REQUIRE(request(1, routes[n], n) == 0);
		n++;
	}
	struct rn_fwd_stats st;
	rn_fwd_info(t, &st);
	KT_REQUIRE(st.fs_active);
	KT_CHECK(st.fs_blocks > 0);
	KT_CHECK(rn_fwd_bytes >= st.fs_bytes);
	KT_CHECK(rn_fwd_tables >= 1 && rn_fwd_tables >= tables);
	auto check = [&](int live) {
		for (int i = 0; i < 2000; i++) {
			uint32_t key = 0x0b000000u | (next_rand(seed) & 0x003fffffu);
			int best = -1;
			for (int j = 0; j < live; j++)
				if (((key ^ routes[j].addr) & mask_of(routes[j].plen)) == 0 &&
				    (best < 0 || routes[j].plen > routes[best].plen))
					best = j;
			uint8_t k[4];
			key_of(key, k);
			rtentry_t *got = rtb_fwd_lookup(t, k);
			KT_REQUIRE(got == rn_lookup_descent(t, k));
			KT_REQUIRE(got == rtb_rn_ops(t)->rn_lookup(t, k));
			// What forwarding and sending ask for: a route key (the
			// destination at 12) and a destination.
			uint8_t rkey[32] = {};
			memcpy(rkey + 12, k, 4);
			KT_REQUIRE(got == ip_rtkey_match(t, 1, rkey + 12 + t->rtb_dstoff, 104, 0));
			KT_REQUIRE(got == ip_rtmatch(1, k, 0, t));
			KT_REQUIRE(got != nullptr);
			KT_CHECK_EQ((unsigned)got->rt_plen, best >= 0 ? (unsigned)routes[best].plen : 0u);
		}
	};
	check(n);
	// Newest first, checked on the way.
	while (n > 0) {
		n--;
		KT_CHECK(request(3, routes[n], n) == 0);
		if (n % 300 == 0)
			check(n);
	}
	KT_CHECK_EQ(t->rtb_counts.rc_routes, before);
	rn_fwd_info(t, &st);
	KT_CHECK(st.fs_active);
	// What is left stands for the table's own routes, two blocks each at most.
	KT_CHECK(st.fs_blocks <= 2 * before);
}
