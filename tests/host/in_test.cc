// IPv4 addresses: the request checks as a table of rows, the family's
// address list over random sequences (order, runs, marks, primary), the
// walk across a deleted key, and route lookups through chains of table
// next hops (the notices to unnumbered borrowers are if_unnum_test's).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/route/route.h"
#include "netinet/in_local.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "rn_model.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

std::vector<uint8_t> a4(uint32_t a)
{
	return {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
}
uint32_t ip(int a, int b, int c, int d)
{
	return (uint32_t)a << 24 | b << 16 | c << 8 | d;
}

TEST(InChkaddrs, Rows)
{
	struct Row {
		int cls;
		uint16_t req, dlen;
		uint32_t d;
		uint16_t llen;
		uint32_t l;
		uint16_t blen;
		uint32_t b;
		int err;
		uint32_t bout, oout;
	};
	const Row rows[] = {
	    // subnet
	    {1, 0, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 0, 0, 0, ip(10, 1, 2, 255), ip(10, 1, 2, 0)},
	    {1, 24, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 32, ip(255, 255, 255, 255), 0,
	     0xffffffff, ip(255, 255, 255, 0)},
	    {1, 0, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 32, ip(10, 1, 2, 0), 0, ip(10, 1, 2, 0),
	     ip(10, 1, 2, 255)},
	    {1, 0, 0, 0, 32, ip(10, 1, 2, 5), 0, 0, EDESTADDRREQ, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
	    {1, 0, 31, ip(10, 1, 2, 4), 32, ip(10, 1, 2, 5), 32, ip(10, 1, 2, 5), EADDRNOTAVAIL, 0, 0},
	    {1, 0, 31, ip(10, 1, 2, 4), 32, ip(10, 1, 2, 4), 0, 0, 0, ip(10, 1, 2, 5), ip(10, 1, 2, 4)},
	    {1, 0, 30, ip(10, 1, 2, 4), 32, ip(10, 1, 2, 7), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 30, ip(10, 1, 2, 4), 32, ip(10, 1, 2, 4), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 3, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 16, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 32, ip(10, 1, 2, 5), 32, ip(10, 1, 2, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 32, ip(10, 1, 2, 7), EADDRNOTAVAIL, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 24, ip(10, 1, 2, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 24, ip(10, 1, 2, 255), EADDRNOTAVAIL, 0, 0},
	    {1, 0, 4, ip(224, 0, 0, 0), 32, ip(224, 0, 0, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 24, ip(10, 1, 2, 0), 32, 0xffffffff, 0, 0, EADDRNOTAVAIL, 0, 0},
	    {1, 0, 33, ip(10, 1, 2, 0), 32, ip(10, 1, 2, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    // point-to-point
	    {2, 0, 0, 0, 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
	    {2, 0, 0, 0, 32, ip(10, 9, 9, 1), 0, 0, 0, 0, 0},
	    {2, 0, 32, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 0, 0, 0, 0, 0},
	    {2, 0, 30, ip(10, 9, 9, 5), 32, ip(10, 9, 9, 6), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 30, ip(10, 9, 9, 4), 32, ip(10, 9, 9, 4), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 30, ip(10, 9, 9, 4), 32, ip(10, 9, 9, 7), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 30, ip(10, 9, 9, 4), 32, ip(10, 9, 10, 5), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 24, 32, ip(10, 9, 8, 2), 32, ip(10, 9, 9, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 24, 32, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 32, ip(10, 9, 9, 255), 0,
	     ip(10, 9, 9, 255), ip(10, 9, 9, 0)},
	    {2, 0, 30, ip(10, 9, 9, 4), 32, ip(10, 9, 9, 5), 32, ip(10, 9, 9, 7), 0, ip(10, 9, 9, 7),
	     ip(10, 9, 9, 4)},
	    {2, 0, 32, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 32, ip(10, 9, 9, 2), 0, ip(10, 9, 9, 2),
	     ip(245, 246, 246, 253)},
	    {2, 0, 32, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 32, ip(10, 9, 9, 3), EADDRNOTAVAIL, 0, 0},
	    // the common destination checks, and a length of 0 that leaves the
	    // bytes unread
	    {2, 0, 32, ip(224, 1, 1, 1), 32, ip(10, 9, 9, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 32, 0xffffffff, 32, ip(10, 9, 9, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 33, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 0, 0xffffffff, 32, ip(10, 9, 9, 1), 0, 0, 0, 0, 0},
	    // the subnet checks only for destination lengths 1 to 30
	    {2, 0, 31, ip(10, 9, 9, 5), 32, ip(10, 9, 9, 4), 0, 0, 0, 0, 0},
	    {2, 0, 1, ip(128, 0, 0, 0), 32, ip(10, 9, 9, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 0, 30, ip(10, 9, 9, 4), 0, 0, 0, 0, 0, 0, 0},
	    // agreement under the request's prefix length: not for 0 or 32, and
	    // only with both addresses
	    {2, 31, 32, ip(10, 9, 9, 4), 32, ip(10, 9, 9, 2), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {2, 32, 32, ip(10, 9, 8, 2), 32, ip(10, 9, 9, 1), 0, 0, 0, 0, 0},
	    {2, 24, 32, ip(10, 9, 8, 2), 0, 0, 0, 0, 0, 0, 0},
	    {2, 24, 0, 0, 32, ip(10, 9, 9, 1), 0, 0, 0, 0, 0},
	    // a /31 destination's broadcast host bits are all 32
	    {2, 0, 31, ip(10, 9, 9, 4), 32, ip(10, 9, 9, 5), 32, ip(10, 9, 9, 5), EADDRNOTAVAIL, 0, 0},
	    {2, 0, 32, ip(10, 9, 9, 2), 32, ip(10, 9, 9, 1), 0, ip(1, 2, 3, 4), 0, 0, 0},
	    // host
	    {3, 32, 32, ip(127, 0, 0, 1), 32, ip(127, 0, 0, 1), 0, 0, 0, 0, 0},
	    {3, 32, 0, 0, 32, ip(127, 0, 0, 1), 0, 0, 0, 0, 0},
	    {3, 32, 32, ip(127, 0, 0, 2), 32, ip(127, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {3, 32, 24, ip(127, 0, 0, 0), 32, ip(127, 0, 0, 1), 0, 0, EADDRNOTAVAIL, 0, 0},
	    {3, 32, 0, 0, 32, ip(127, 0, 0, 1), 32, ip(127, 0, 0, 255), EADDRNOTAVAIL, 0, 0},
	    {3, 32, 0, 0, 0, 0, 0, 0, EDESTADDRREQ, 0, 0},
	    {3, 32, 32, ip(127, 0, 0, 2), 0, 0, 0, 0, 0, 0, 0},
	};
	int i = 0;
	for (const Row &r : rows) {
		auto d = a4(r.d), l = a4(r.l), b = a4(r.b);
		uint8_t bo[4] = {1, 1, 1, 1}, oo[4] = {1, 1, 1, 1};
		int e = in_chkaddrs(r.cls, nullptr, r.req, r.dlen, d.data(), r.llen, l.data(), r.blen,
				    b.data(), bo, oo);
		EXPECT_EQ(e, r.err) << "row " << i;
		if (e == 0 && r.err == 0) {
			EXPECT_EQ(std::vector<uint8_t>(bo, bo + 4), a4(r.bout)) << "row " << i;
			EXPECT_EQ(std::vector<uint8_t>(oo, oo + 4), a4(r.oout)) << "row " << i;
		}
		i++;
	}
	EXPECT_THROW(in_chkaddrs(4, nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
				 nullptr),
		     fake::Panic);
	// The outputs may be absent.
	auto d = a4(ip(10, 1, 2, 0)), l = a4(ip(10, 1, 2, 5));
	EXPECT_EQ(in_chkaddrs(1, nullptr, 0, 24, d.data(), 32, l.data(), 0, nullptr, nullptr,
			      nullptr),
		  0);
}

// Address records over next hops that carry their addresses.
struct Addrs {
	std::vector<std::unique_ptr<rnh_t>> nhs;
	std::vector<std::unique_ptr<struct sockaddr_in>> sas;
	std::vector<std::unique_ptr<ifa_t>> ifas;
	iff_t iff{};
	rnh_t *nh(uint32_t a)
	{
		auto sa = std::make_unique<struct sockaddr_in>();
		*sa = {16, AF_INET, 0, {}, {}};
		auto b = a4(a);
		memcpy(sa->sin_addr, b.data(), 4);
		auto n = std::make_unique<rnh_t>();
		n->rnh_addr = (struct sockaddr *)sa.get();
		rnh_t *p = n.get();
		sas.push_back(std::move(sa));
		nhs.push_back(std::move(n));
		return p;
	}
	ifa_t *make(uint32_t local, rnh_t *dest, uint16_t flags = 0)
	{
		auto f = std::make_unique<ifa_t>();
		*f = {};
		f->ifa_local_nh = local != 0 ? nh(local) : nullptr;
		f->ifa_dest_nh = dest;
		f->ifa_flags = flags;
		f->ifa_plen = 24;
		ifa_t *p = f.get();
		ifas.push_back(std::move(f));
		return p;
	}
	std::vector<ifa_t *> list() const
	{
		std::vector<ifa_t *> v;
		for (ifa_t *a = iff.iff_ifas; a != nullptr; a = a->ifa_next)
			v.push_back(a);
		return v;
	}
	void check_invariants() const
	{
		auto v = list();
		for (size_t i = 1; i < v.size(); i++)
			ASSERT_LT(in_ifa_cmp(v[i - 1], v[i]), 0) << i;
		int primaries = 0;
		for (size_t i = 0; i < v.size(); i++) {
			ifa_t *a = v[i];
			if (a->ifa_flags & IFAF_CURRENT_PRIMARY) {
				primaries++;
				EXPECT_EQ(iff.iff_primary_ifa, a);
			}
			bool heads = i == 0 || v[i - 1]->ifa_dest_nh != a->ifa_dest_nh;
			EXPECT_EQ(a->ifa_run_head == a, heads) << i;
			if (!heads) {
				EXPECT_EQ(a->ifa_run_head, v[i - 1]->ifa_run_head) << i;
			}
		}
		EXPECT_LE(primaries, 1);
		if (primaries == 0) {
			EXPECT_EQ(iff.iff_primary_ifa, nullptr);
		}
		for (size_t i = 0; i < v.size(); i++) {
			if (v[i]->ifa_run_head != v[i])
				continue;
			int pref = 0;
			for (size_t j = i; j < v.size() && v[j]->ifa_run_head == v[i]; j++)
				pref += (v[j]->ifa_flags & IFAF_CURRENT_PREFERRED) != 0;
			EXPECT_LE(pref, 1) << i;
		}
	}
};

struct InAddrList : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
	}
	void TearDown() override { kfix::leave(); }
};

TEST_F(InAddrList, RandomSequencesKeepOrderRunsAndMarks)
{
	std::mt19937 rng(115);
	for (int round = 0; round < 40; round++) {
		Addrs s;
		std::vector<rnh_t *> subnets;
		for (int k = 0; k < 3; k++)
			subnets.push_back(s.nh(ip(10, 0, k, 0)));
		std::vector<ifa_t *> made;
		std::vector<uint32_t> used;
		for (int k = 0; k < 12; k++) {
			uint32_t local = ip(10, 0, rng() % 3, 1 + rng() % 40);
			if (std::find(used.begin(), used.end(), local) != used.end())
				continue;
			used.push_back(local);
			uint16_t fl = 0;
			if (rng() % 5 == 0)
				fl |= IFAF_PRIMARY;
			if (rng() % 4 == 0)
				fl |= IFAF_PREFERRED;
			if (rng() % 7 == 0)
				fl |= IFAF_NO_SELECT;
			made.push_back(s.make(local, subnets[(local >> 8) & 0xff], fl));
		}
		std::vector<ifa_t *> order = made;
		std::shuffle(order.begin(), order.end(), rng);
		for (ifa_t *a : order) {
			in_ifaadd(&s.iff, a);
			ASSERT_NO_FATAL_FAILURE(s.check_invariants());
		}
		// The list order is the key order, whatever the order of adds.
		std::vector<ifa_t *> sorted = made;
		std::sort(sorted.begin(), sorted.end(),
			  [](ifa_t *x, ifa_t *y) { return in_ifa_cmp(x, y) < 0; });
		EXPECT_EQ(s.list(), sorted);
		// The primary: the lowest selectable local address, one marked
		// primary first.
		ifa_t *want = nullptr;
		for (bool flag : {true, false})
			for (ifa_t *a : sorted)
				if (want == nullptr && !(a->ifa_flags & IFAF_NO_SELECT) &&
				    (!flag || (a->ifa_flags & IFAF_PRIMARY)))
					want = a;
		EXPECT_EQ(s.iff.iff_primary_ifa, want);
		// Flag changes keep the invariants.
		for (int k = 0; k < 10 && !made.empty(); k++) {
			ifa_t *a = made[rng() % made.size()];
			a->ifa_flags ^= (uint16_t)(rng() % 2 ? IFAF_PRIMARY : IFAF_PREFERRED);
			in_ifachangef(&s.iff, a);
			ASSERT_NO_FATAL_FAILURE(s.check_invariants());
		}
		std::shuffle(order.begin(), order.end(), rng);
		for (ifa_t *a : order) {
			in_ifadelete(&s.iff, a);
			ASSERT_NO_FATAL_FAILURE(s.check_invariants());
			EXPECT_EQ(in_ifadelete(&s.iff, a), nullptr);
		}
		EXPECT_EQ(s.iff.iff_ifas, nullptr);
		EXPECT_EQ(s.iff.iff_primary_ifa, nullptr);
	}
}

// The internal addresses of table 1 take reserved local next-hop indexes
// on a multi-chassis local master, by the internal device they sit on;
// anything else allocates.
TEST(InLocalIndex, ReservedForInternalAddressesOfAMultichassisLocalMaster)
{
	kfix::enter();
	struct wek_props_t props{};
	props.af_count = 3;
	struct wek_t w{};
	w.wek_props = &props;
	struct wek_t *saved_wek = wek;
	wek = &w;
	int32_t caps[QVT_CAP_MC_LOCAL_MASTER + 8] = {};
	int32_t *saved_caps = qvt_cap_p;
	qvt_cap_p = caps;
	uint32_t saved_chassis = tnp_chassis_id;
	tnp_chassis_id = 5;
	ifd_t dev{};
	ifl_t ifl{};
	ifl.ifl_dev = &dev;
	iff_t iff{};
	iff.iff_ifl = &ifl;
	rtb_t t1{}, t0{};
	t1.rtb_id = 1;
	const uint8_t a128[4] = {133, 0, 0, 1}, a10[4] = {10, 5, 0, 1}, other[4] = {10, 5, 0, 2};
	struct Row {
		const char *what;
		int cap;
		uint16_t dev;
		rtb_t *rtb;
		const uint8_t *addr;
		uint32_t want;
	} rows[] = {
	    {"128-form on device 2", QVT_CAP_MC_LOCAL_MASTER, 2, &t1, a128, 27 * 3 + 7},
	    {"10-form on device 8", QVT_CAP_MC_LOCAL_MASTER, 8, &t1, a10, 27 * 3 + 8},
	    {"device 3", QVT_CAP_MC_LOCAL_MASTER, 3, &t1, a10, 27 * 3 + 8},
	    {"device 7", QVT_CAP_MC_LOCAL_MASTER, 7, &t1, a128, 27 * 3 + 7},
	    {"a plain master", QVT_CAP_MASTER, 2, &t1, a128, 0},
	    {"not an internal device", QVT_CAP_MC_LOCAL_MASTER, 4, &t1, a128, 0},
	    {"another table", QVT_CAP_MC_LOCAL_MASTER, 2, &t0, a128, 0},
	    {"another address", QVT_CAP_MC_LOCAL_MASTER, 2, &t1, other, 0},
	};
	for (const Row &r : rows) {
		memset(caps, 0, sizeof caps);
		caps[r.cap] = 1;
		dev.ifd_index = r.dev;
		uint32_t idx = 99;
		EXPECT_EQ(in_nhlocal_getnhidx(r.addr, &iff, &idx, r.rtb), 0) << r.what;
		EXPECT_EQ(idx, r.want) << r.what;
	}
	tnp_chassis_id = saved_chassis;
	qvt_cap_p = saved_caps;
	wek = saved_wek;
	kfix::leave();
}

// Joining a subnet run: who holds the preferred mark afterwards and whom
// the add answers as the owner of the run's destination next hop. Two
// addresses, .1 (the head once both are in) and .5, added in the row's
// order; "owner" makes the first address the next hop's named owner.
TEST_F(InAddrList, RunJoinRows)
{
	constexpr uint16_t P = IFAF_PREFERRED, N = IFAF_NO_SELECT;
	enum { NONE, LOW, HIGH };
	struct Row {
		const char *what;
		bool low_first;
		uint16_t low_flags, high_flags;
		bool owner;
		int first_ret, second_ret, holder;
	} rows[] = {
	    {"alone, then a new head", false, 0, 0, false, HIGH, LOW, LOW},
	    {"new head behind a preferred holder", false, 0, P, false, HIGH, HIGH, HIGH},
	    {"preferred new head takes it", false, P, P, false, HIGH, LOW, LOW},
	    {"new head without selection", false, N, 0, false, HIGH, HIGH, HIGH},
	    {"behind the head", true, 0, 0, false, LOW, NONE, LOW},
	    {"preferred behind a plain head", true, 0, P, false, LOW, HIGH, HIGH},
	    {"preferred behind a preferred head", true, P, P, false, LOW, NONE, LOW},
	    {"behind an unselectable owner", true, N, 0, true, NONE, HIGH, HIGH},
	    {"behind an unselectable head, not the owner", true, N, 0, false, NONE, NONE, NONE},
	    {"unselectable behind the head", true, 0, N, false, LOW, NONE, LOW},
	    // A run nobody holds: a preferred newcomer takes the mark, so the
	    // subnet has a preferred address.
	    {"preferred behind an unselectable head", true, N, P, false, NONE, HIGH, HIGH},
	};
	for (const Row &r : rows) {
		Addrs s;
		rnh_t *net = s.nh(ip(10, 0, 0, 0));
		ifa_t *low = s.make(ip(10, 0, 0, 1), net, r.low_flags);
		ifa_t *high = s.make(ip(10, 0, 0, 5), net, r.high_flags);
		ifa_t *first = r.low_first ? low : high, *second = r.low_first ? high : low;
		if (r.owner)
			net->rnh_ll = first;
		auto pick = [&](int w) { return w == LOW ? low : w == HIGH ? high : nullptr; };
		EXPECT_EQ(in_ifaadd(&s.iff, first), pick(r.first_ret)) << r.what;
		EXPECT_EQ(in_ifaadd(&s.iff, second), pick(r.second_ret)) << r.what;
		ifa_t *holder = nullptr;
		for (ifa_t *a : {low, high})
			if (a->ifa_flags & IFAF_CURRENT_PREFERRED) {
				EXPECT_EQ(holder, nullptr) << r.what << ": two holders";
				holder = a;
			}
		EXPECT_EQ(holder, pick(r.holder)) << r.what;
		EXPECT_EQ(low->ifa_run_head, low) << r.what;
		EXPECT_EQ(high->ifa_run_head, low) << r.what;
		net->rnh_ll = nullptr;
	}
}

// The mark on a delete and a flag change: a removed holder hands it to
// the first preferred member, else the first selectable one; a change of
// the preferred bit moves it and answers the new holder.
TEST_F(InAddrList, MarkFollowsDeletesAndChanges)
{
	Addrs s;
	rnh_t *net = s.nh(ip(10, 0, 0, 0));
	ifa_t *low = s.make(ip(10, 0, 0, 1), net), *mid = s.make(ip(10, 0, 0, 5), net, IFAF_PREFERRED),
	      *high = s.make(ip(10, 0, 0, 9), net);
	for (ifa_t *a : {low, mid, high})
		in_ifaadd(&s.iff, a);
	ASSERT_TRUE(mid->ifa_flags & IFAF_CURRENT_PREFERRED);
	// Not the head, held the mark: the walk from the head finds no other
	// preferred member, so the first selectable one.
	EXPECT_EQ(in_ifadelete(&s.iff, mid), low);
	EXPECT_TRUE(low->ifa_flags & IFAF_CURRENT_PREFERRED);
	EXPECT_FALSE(mid->ifa_flags & IFAF_CURRENT_PREFERRED);
	// A flag change moves it and answers where it went; back again.
	high->ifa_flags |= IFAF_PREFERRED;
	EXPECT_EQ(in_ifachangef(&s.iff, high), high);
	EXPECT_FALSE(low->ifa_flags & IFAF_CURRENT_PREFERRED);
	EXPECT_EQ(in_ifachangef(&s.iff, high), nullptr) << "nothing moved";
	high->ifa_flags &= (uint16_t)~IFAF_PREFERRED;
	EXPECT_EQ(in_ifachangef(&s.iff, high), low);
	// The head that held it: the next member heads the rest and, being
	// preferred, takes it.
	high->ifa_flags |= IFAF_PREFERRED;
	in_ifaadd(&s.iff, mid);
	mid->ifa_flags &= (uint16_t)~IFAF_PREFERRED;
	ASSERT_EQ(in_ifachangef(&s.iff, mid), high);
	high->ifa_flags &= (uint16_t)~IFAF_PREFERRED;
	low->ifa_flags |= IFAF_PREFERRED;
	ASSERT_EQ(in_ifachangef(&s.iff, low), low);
	high->ifa_flags |= IFAF_PREFERRED;
	EXPECT_EQ(in_ifadelete(&s.iff, low), high);
	EXPECT_EQ(mid->ifa_run_head, mid);
	EXPECT_EQ(high->ifa_run_head, mid);
	EXPECT_TRUE(high->ifa_flags & IFAF_CURRENT_PREFERRED);
	in_ifadelete(&s.iff, mid);
	in_ifadelete(&s.iff, high);
}

TEST_F(InAddrList, PrimaryFlagMovesTheMarkAndDuplicatesPanic)
{
	Addrs s;
	rnh_t *net = s.nh(ip(10, 0, 0, 0));
	ifa_t *low = s.make(ip(10, 0, 0, 1), net);
	ifa_t *high = s.make(ip(10, 0, 0, 9), net, IFAF_PRIMARY);
	in_ifaadd(&s.iff, low);
	EXPECT_EQ(s.iff.iff_primary_ifa, low);
	EXPECT_TRUE(low->ifa_flags & IFAF_CURRENT_PREFERRED);
	in_ifaadd(&s.iff, high);
	EXPECT_EQ(s.iff.iff_primary_ifa, high);
	EXPECT_FALSE(low->ifa_flags & IFAF_CURRENT_PRIMARY);
	ifa_t *dup = s.make(ip(10, 0, 0, 1), net);
	EXPECT_THROW(in_ifaadd(&s.iff, dup), fake::Panic);
}

TEST_F(InAddrList, GetNextAcrossADeletedKeyReturnsTheNextAddress)
{
	Addrs s;
	rnh_t *net = s.nh(ip(10, 0, 0, 0));
	ifa_t *a = s.make(ip(10, 0, 0, 1), net), *b = s.make(ip(10, 0, 0, 2), net),
	      *c = s.make(ip(10, 0, 0, 3), net), *d = s.make(ip(10, 0, 0, 4), net);
	for (ifa_t *x : {c, a, d, b})
		in_ifaadd(&s.iff, x);
	auto dst = a4(ip(10, 0, 0, 0));
	auto kb = a4(ip(10, 0, 0, 2));
	EXPECT_EQ(in_ifagetnext(&s.iff, nullptr, 0, nullptr, 0), a);
	EXPECT_EQ(in_ifagetnext(&s.iff, dst.data(), 24, kb.data(), 32), c);
	EXPECT_EQ(in_ifaget(&s.iff, dst.data(), 24, kb.data(), 32), b);
	in_ifadelete(&s.iff, b);
	EXPECT_EQ(in_ifaget(&s.iff, dst.data(), 24, kb.data(), 32), nullptr);
	EXPECT_EQ(in_ifagetnext(&s.iff, dst.data(), 24, kb.data(), 32), c);
	auto kd = a4(ip(10, 0, 0, 4));
	EXPECT_EQ(in_ifagetnext(&s.iff, dst.data(), 24, kd.data(), 32), nullptr);
}

// A chain of tables whose default routes lead into the next one.
TEST(InSrc, TableNextHopChains)
{
	kfix::enter();
	const int N = 19;
	struct route_procs procs{};
	procs.rp_addrbits = 32;
	std::vector<rtb_t> tabs(N);
	std::vector<struct rnh_table> tnh(N);
	rnh_t last{};
	last.rnh_type = RNH_UNICAST;
	for (int i = 0; i < N; i++) {
		tabs[i].rtb_id = (uint16_t)(10 + i);
		tabs[i].rtb_af = AF_INET;
		tabs[i].rtb_procs = &procs;
		tnh[i] = {};
		tnh[i].rt_common.rnh_type = RNH_TABLE;
		tnh[i].rt_rtb = i + 1 < N ? &tabs[i + 1] : &tabs[i];
		uint8_t z[4] = {};
		rnh_t *nh = i + 1 < N ? &tnh[i].rt_common : &last;
		ASSERT_EQ(rn_init(&tabs[i], 0, rt_alloc(0, z, RTT_PERM, 0, 0, nh, nullptr)), 0);
	}
	uint8_t dst[4] = {192, 0, 2, 1};
	// From table N-17: 16 table next hops to the last table.
	rtentry_t *rt = in_src_rtlookup(0, dst, 0, &tabs[N - 17], 0);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_nh, &last);
	EXPECT_EQ(in_src_rtlookup(0, dst, 0, &tabs[N - 18], 0), nullptr);
	// A table next hop into its own table.
	tnh[N - 2].rt_rtb = &tabs[N - 2];
	fake::reset();
	EXPECT_EQ(in_src_rtlookup(0, dst, 0, &tabs[N - 3], 0), nullptr);
	for (auto &t : tabs)
		rn_table_ops.rn_free(&t, [](void *, rtentry_t *r) { rt_free(r); }, nullptr);
	kfix::leave();
}

} // namespace

#include "net/link/if_loop.h"
#include "rnh_fixture.h"

namespace {

// Default local addresses on the tables IPv4's start-up makes.
struct InDefaultLocal : rnhfix::State {
	ifd_t dev{};
	ifl_t ifl_a{}, ifl_b{}, ifl_lo{};
	iff_t fa{}, fb{}, flo{};
	Addrs s;
	void SetUp() override
	{
		rnhfix::State::SetUp();
		ifl_a.ifl_index = 500;
		ifl_b.ifl_index = 501;
		ifl_lo.ifl_index = 502;
		ifl_a.ifl_dev = ifl_b.ifl_dev = &dev;
		ifl_lo.ifl_dev = &lodev;
		fa.iff_ifl = &ifl_a;
		fb.iff_ifl = &ifl_b;
		flo.iff_ifl = &ifl_lo;
	}
	uint32_t system_default()
	{
		int v = -1;
		size_t len = sizeof v;
		kfix::sysctl_tree();
		EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.inet.ip.system_default_address",
					      &v, &len, nullptr, 0, nullptr, 0),
			  0);
		uint8_t b[4];
		memcpy(b, &v, 4);
		return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
	}
};

TEST_F(InDefaultLocal, SupplierFollowsPrimariesAcrossFamilies)
{
	if (lodev.ifd_index != 0)
		GTEST_SKIP() << "the loopback device is attached here";
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t *na = s.nh(ip(10, 0, 0, 0)), *nb = s.nh(ip(10, 1, 0, 0));
	ifa_t *a1 = s.make(ip(10, 0, 0, 5), na), *a2 = s.make(ip(10, 0, 0, 3), na);
	ifa_t *b1 = s.make(ip(10, 1, 0, 1), nb);
	in_ifaadd(&fa, a1);
	EXPECT_EQ(t0->rtb_def_local_ifa, a1);
	EXPECT_TRUE(a1->ifa_flags & IFAF_DEFAULT_LOCAL);
	EXPECT_EQ(system_default(), ip(10, 0, 0, 5));
	// A lower address becomes primary and takes the default over.
	in_ifaadd(&fa, a2);
	EXPECT_EQ(fa.iff_primary_ifa, a2);
	EXPECT_EQ(t0->rtb_def_local_ifa, a2);
	EXPECT_FALSE(a1->ifa_flags & IFAF_DEFAULT_LOCAL);
	// Another family on a higher unit keeps the supplier where it is.
	in_ifaadd(&fb, b1);
	EXPECT_EQ(t0->rtb_def_local_ifa, a2);
	EXPECT_EQ(system_default(), ip(10, 0, 0, 3));
	// 127.0.0.1 on the loopback device never becomes primary; another
	// loopback address does and supplies the default.
	ifa_t *lo1 = s.make(ip(127, 0, 0, 1), nullptr), *lo2 = s.make(ip(192, 0, 2, 1), nullptr);
	in_ifaadd(&flo, lo1);
	EXPECT_EQ(flo.iff_primary_ifa, nullptr);
	in_ifaadd(&flo, lo2);
	EXPECT_EQ(flo.iff_primary_ifa, lo2);
	EXPECT_EQ(t0->rtb_def_local_ifa, lo2);
	EXPECT_EQ(t0->rtb_def_local_lo, 1);
	EXPECT_EQ(system_default(), ip(192, 0, 2, 1));
	// Deleting the supplier hands the default on; families on unindexed
	// devices are no candidates, so here it falls to 0.
	in_ifadelete(&flo, lo2);
	EXPECT_EQ(t0->rtb_def_local_ifa, nullptr);
	EXPECT_EQ(t0->rtb_def_local_lo, 0);
	EXPECT_FALSE(lo2->ifa_flags & IFAF_DEFAULT_LOCAL);
	EXPECT_EQ(system_default(), 0u);
	in_ifadelete(&flo, lo1);
	// A family's own new primary takes over when its supplier goes.
	in_ifaadd(&flo, lo2);
	EXPECT_EQ(t0->rtb_def_local_ifa, lo2);
	ifa_t *lo3 = s.make(ip(192, 0, 2, 9), nullptr);
	in_ifaadd(&flo, lo3);
	in_ifadelete(&flo, lo2);
	EXPECT_EQ(t0->rtb_def_local_ifa, lo3);
	EXPECT_EQ(system_default(), ip(192, 0, 2, 9));
	in_ifadelete(&flo, lo3);
	EXPECT_EQ(system_default(), 0u);
	in_ifadelete(&fb, b1);
	in_ifadelete(&fa, a1);
	in_ifadelete(&fa, a2);
	EXPECT_EQ(fa.iff_primary_ifa, nullptr);
}

uint32_t bytes_of(uint32_t a)
{
	uint32_t v;
	auto b = a4(a);
	memcpy(&v, b.data(), 4);
	return v;
}

TEST_F(InDefaultLocal, SourceAddressRules)
{
	rtb_t *t0 = rt_table_get(2, 0), *t1 = rt_table_get(2, 1);
	ASSERT_NE(t0, nullptr);
	ASSERT_NE(t1, nullptr);
	// Only a table whose default local address is 0: 0.
	EXPECT_EQ(in_primary(t0, nullptr, 0, 0, 0), 0u);
	EXPECT_EQ(in_primary(nullptr, nullptr, 0, 0, 0), 0u);
	rnh_t *na = s.nh(ip(10, 0, 0, 0)), *nb = s.nh(ip(10, 1, 0, 0));
	ifa_t *a = s.make(ip(10, 0, 0, 3), na), *b = s.make(ip(10, 1, 0, 1), nb);
	in_ifaadd(&fa, a);
	in_ifaadd(&fb, b);
	ASSERT_EQ(t0->rtb_def_local_ifa, a);
	rnh_t uni{}, mres{};
	uni.rnh_type = RNH_UNICAST;
	uni.rnh_iff = &fb;
	uint8_t grp[4] = {224, 1, 2, 0};
	rtentry_t *grt = rt_alloc(24, grp, RTT_IF, 0, 0, nullptr, nullptr);
	mres.rnh_type = RNH_RESOLVE;
	mres.rnh_iff = &fb;
	mres.rnh_rt = grt;
	int saved = in_local_address_sel;
	in_local_address_sel = 0;
	EXPECT_EQ(in_primary(t0, &uni, 0, 0, 0), bytes_of(ip(10, 1, 0, 1)));
	in_local_address_sel = 1;
	// With local-address selection on, unicast traffic takes the table's
	// default; multicast through a resolve next hop keeps its family's.
	EXPECT_EQ(in_primary(t0, &uni, 0, 0, 0), bytes_of(ip(10, 0, 0, 3)));
	EXPECT_EQ(in_primary(t0, &mres, 0, 0, 0), bytes_of(ip(10, 1, 0, 1)));
	EXPECT_EQ(in_primary(t0, &uni, 0, 0, 1), bytes_of(ip(10, 1, 0, 1)));
	// A table with the exemption flag, and a next hop of another table.
	EXPECT_NE(t1->rtb_flags & 0x20, 0);
	EXPECT_EQ(in_primary(t1, &uni, 0, 0, 0), 0u);
	// The address record a next hop names comes first.
	uni.rnh_ll = a;
	EXPECT_EQ(in_primary(nullptr, &uni, 0, 0, 0), bytes_of(ip(10, 0, 0, 3)));
	uni.rnh_ll = nullptr;
	in_local_address_sel = saved;
	rt_free(grt);
	in_ifadelete(&fb, b);
	in_ifadelete(&fa, a);
}

// A next hop on a logical interface's family 37 whose table is not the
// given one still names the IPv4 family's primary of that interface when
// that family is in the given table; a composite next hop does not.
TEST_F(InDefaultLocal, Family37NextHopTakesItsUnitsIpv4Primary)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t *na = s.nh(ip(10, 0, 0, 0)), *nb = s.nh(ip(10, 1, 0, 0));
	ifa_t *a = s.make(ip(10, 0, 0, 3), na), *b = s.make(ip(10, 1, 0, 1), nb);
	in_ifaadd(&fa, a);
	in_ifaadd(&fb, b);
	ASSERT_EQ(t0->rtb_def_local_ifa, a);
	iff_t f37{};
	f37.iff_af = 37;
	f37.iff_ifl = &ifl_b;
	f37.iff_table_id = 7;
	fb.iff_af = 2;
	fb.iff_next = &f37;
	ifl_b.ifl_iffs = &fb;
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = &f37;
	EXPECT_EQ(in_primary(t0, &nh, 0, 0, 1), bytes_of(ip(10, 1, 0, 1)));
	EXPECT_EQ(in_primary(nullptr, &nh, 0, 0, 1), bytes_of(ip(10, 1, 0, 1)));
	nh.rnh_type = RNH_COMPOSITE;
	EXPECT_EQ(in_primary(t0, &nh, 0, 0, 1), bytes_of(ip(10, 0, 0, 3)));
	// Neither family in the table: the table's default.
	nh.rnh_type = RNH_UNICAST;
	fb.iff_table_id = 7;
	EXPECT_EQ(in_primary(t0, &nh, 0, 0, 1), bytes_of(ip(10, 0, 0, 3)));
	fb.iff_table_id = 0;
	ifl_b.ifl_iffs = nullptr;
	fb.iff_next = nullptr;
	in_ifadelete(&fb, b);
	in_ifadelete(&fa, a);
}

// A socket's table: what the caller gives first, then what the block
// carries, then the socket's logical router (none here), then router 0's.
TEST_F(InDefaultLocal, SocketTableRules)
{
	rtb_t *t0 = rt_table_get(2, 0), *t1 = rt_table_get(2, 1);
	ASSERT_NE(t0, nullptr);
	ASSERT_NE(t1, nullptr);
	struct socket so {};
	so.so_lr_id = SO_LR_NONE;
	struct inpcb inp {};
	inp.inp_socket = &so;
	EXPECT_EQ(in_rtb_lookup(2, nullptr, 0, 0, 0), lr_get_default_rtb(0, 2));
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, 0, 0), lr_get_default_rtb(0, 2));
	inp.inp_rtb_id = 1;
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, 0, 0), t1);
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, RTB_ID_ANY, 0), t1);
	inp.inp_rtb_id = 0;
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, 1, 0), t1);
	// A logical router that does not exist is no rule.
	so.so_lr_id = 200;
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, 0, 0), lr_get_default_rtb(0, 2));
	inp.inp_rtb_id = RTB_ID_ANY;
	EXPECT_EQ(in_rtb_lookup(2, &inp, 0, 0, 0), lr_get_default_rtb(0, 2));
}

TEST_F(InDefaultLocal, AddressIoctls)
{
	fa.iff_af = AF_INET;
	ifl_a.ifl_iffs = &fa;
	struct in_ifreq req{};
	EXPECT_EQ(in_control(nullptr, SIOCGIFADDR_IN, (caddr_t)&req, nullptr, nullptr), ENXIO);
	EXPECT_EQ(in_control(nullptr, SIOCGIFADDR_IN, (caddr_t)&req, &ifl_a, nullptr),
		  EADDRNOTAVAIL);
	rnh_t *net = s.nh(ip(10, 0, 0, 0));
	uint8_t pfx[4] = {10, 0, 0, 0};
	rtentry_t *srt = rt_alloc(24, pfx, RTT_IF, 0, 0, net, nullptr);
	net->rnh_rt = srt;
	ifa_t *low = s.make(ip(10, 0, 0, 1), net), *high = s.make(ip(10, 0, 0, 7), net,
							      IFAF_PRIMARY);
	low->ifa_bcast_nh = s.nh(ip(10, 0, 0, 255));
	in_ifaadd(&fa, low);
	in_ifaadd(&fa, high);
	auto addr = [&](u_long cmd, uint8_t len0 = 0, int *err = nullptr) {
		struct in_ifreq r{};
		r.ifr_addr.sin_len = len0;
		int e = in_control(nullptr, cmd, (caddr_t)&r, &ifl_a, nullptr);
		if (err != nullptr)
			*err = e;
		EXPECT_TRUE(e != 0 || (r.ifr_addr.sin_len == 16 && r.ifr_addr.sin_family == AF_INET));
		return std::vector<uint8_t>(r.ifr_addr.sin_addr, r.ifr_addr.sin_addr + 4);
	};
	// The first address, or with the marked request the primary.
	EXPECT_EQ(addr(SIOCGIFADDR_IN), a4(ip(10, 0, 0, 1)));
	EXPECT_EQ(addr(SIOCGIFADDR_IN, 1), a4(ip(10, 0, 0, 7)));
	EXPECT_EQ(addr(SIOCGIFNETMASK_IN), a4(ip(255, 255, 255, 0)));
	EXPECT_EQ(addr(SIOCGIFBRDADDR_IN), a4(ip(10, 0, 0, 255)));
	int e = 0;
	addr(SIOCGIFDSTADDR_IN, 0, &e);
	EXPECT_EQ(e, EINVAL);
	dev.ifd_flags |= 0x10;
	EXPECT_EQ(addr(SIOCGIFDSTADDR_IN), a4(ip(10, 0, 0, 0)));
	dev.ifd_devflags |= 0x80;
	addr(SIOCGIFBRDADDR_IN, 0, &e);
	EXPECT_EQ(e, EINVAL);
	EXPECT_EQ(in_control(nullptr, 0xc0206924u, (caddr_t)&req, &ifl_a, nullptr), EOPNOTSUPP);
	in_ifadelete(&fa, high);
	in_ifadelete(&fa, low);
	net->rnh_rt = nullptr;
	rt_free(srt);
	ifl_a.ifl_iffs = nullptr;
}

std::vector<std::pair<int, int>> mfilter_calls;
int mfilter_result;
int record_mfilter(iff_t *, int op, void *arg)
{
	// Read as the ARP filter reads it: two whole words.
	uint32_t w[2];
	memcpy(w, arg, sizeof w);
	const uint8_t *prefix = (const uint8_t *)&w[1];
	mfilter_calls.push_back({op, (int)(w[0] << 8 | prefix[0])});
	return mfilter_result;
}

TEST(IpIfMulticast, FilterHearsFirstJoinAndLastLeave)
{
	kfix::enter();
	struct iff_procs procs{};
	procs.mfilter = record_mfilter;
	ifl_t ifl{};
	iff_t iff{};
	iff.iff_ifl = &ifl;
	iff.iff_procs = &procs;
	mfilter_calls.clear();
	mfilter_result = 0;
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 1), 0);
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 1), 0);
	EXPECT_EQ(ifl.ifl_mcast_users, 2);
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 3), 0);   // 2 -> 1: no call
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 3), 0);
	EXPECT_EQ(ifl.ifl_mcast_users, 0);
	EXPECT_EQ(mfilter_calls, (std::vector<std::pair<int, int>>{{1, 4 << 8 | 224}, {3, 4 << 8 | 224}}));
	EXPECT_THROW(ip_ifmulticast(nullptr, &iff, 3), fake::Panic);
	// A refused first join leaves the count at 0 and answers the error.
	mfilter_result = EIO;
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 1), EIO);
	EXPECT_EQ(ifl.ifl_mcast_users, 0);
	// Without a filter the count alone moves.
	procs.mfilter = nullptr;
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 1), 0);
	EXPECT_EQ(ip_ifmulticast(nullptr, &iff, 3), 0);
	EXPECT_EQ(ifl.ifl_mcast_users, 0);
	EXPECT_EQ(ip_route_procs.rp_ifmulticast, ip_ifmulticast);
	kfix::leave();
}

TEST_F(InDefaultLocal, LocalInterfaceAddressForARemoteAddress)
{
	rtb_t *t2 = rt_table_get(2, 2);
	ASSERT_NE(t2, nullptr);
	uint8_t out[4] = {};
	uint8_t peer[4] = {10, 7, 1, 9};
	EXPECT_EQ(in_get_local_intf_address(peer, out, nullptr), EINVAL);
	EXPECT_EQ(in_get_local_intf_address(peer, out, t2), ENOENT);
	rnh_t res{};
	res.rnh_type = RNH_RESOLVE;
	res.rnh_iff = &fb;
	fb.iff_table_id = 2;
	rnh_t *nb = s.nh(ip(10, 7, 0, 0));
	ifa_t *b = s.make(ip(10, 7, 0, 1), nb);
	in_ifaadd(&fb, b);
	uint8_t net[4] = {10, 7, 0, 0}, other[4] = {10, 8, 0, 0};
	rtentry_t *r16 = rt_add(t2, 16, net, 0, RTT_IF, 501, 0, &res, nullptr);
	rtentry_t *r24 = rt_add(t2, 24, other, 0, RTT_IF, 501, 0, &res, nullptr);
	ASSERT_NE(r16, nullptr);
	ASSERT_NE(r24, nullptr);
	EXPECT_EQ(in_get_local_intf_address(peer, out, t2), 0);
	EXPECT_EQ(std::vector<uint8_t>(out, out + 4), a4(ip(10, 7, 0, 1)));
	// An address no interface route covers has none.
	uint8_t far[4] = {10, 9, 0, 1};
	EXPECT_EQ(in_get_local_intf_address(far, out, t2), ENOENT);
	rt_delete(t2, r16);
	rt_delete(t2, r24);
	in_ifadelete(&fb, b);
	fb.iff_table_id = 0;
}

} // namespace
