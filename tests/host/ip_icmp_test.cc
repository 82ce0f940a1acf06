// ICMP's token bucket on a fake clock (a full bucket at start, the burst,
// no refill within a second, 64-bit refills, zero settings restored), the
// MTU plateaus in both directions against a second transcription of the
// table, and the input checks that refuse a message before any table is
// consulted.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fake_time.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/route/rt_redirect.h"
#include "netinet/in_cksum.h"
#include "netinet/ip_output.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_icmp.h"
#include "sys/endian.h"
#include "sys/mbuf.h"

// ICMP hands raw IP what it does not consume.
extern "C" {
void rip_init(void);
extern struct inpcbinfo ripcbinfo;
}

namespace {

struct Bucket : ::testing::Test {
	int64_t saved_clock = fake::uptime_us;
	int saved_rate = icmptokenrate, saved_depth = icmpbucketsize;
	void SetUp() override
	{
		icmptokenrate = 1000;
		icmpbucketsize = 5;
		icmp_bucket_reset();
	}
	void TearDown() override
	{
		fake::uptime_us = saved_clock;
		icmptokenrate = saved_rate;
		icmpbucketsize = saved_depth;
		icmp_bucket_reset();
	}
	static int burst(int tries)
	{
		int passed = 0;
		for (int i = 0; i < tries; i++)
			passed += icmp_overrate() == 0;
		return passed;
	}
};

// Early in uptime (well under a second) the first messages pass: the
// bucket starts full rather than empty.
TEST_F(Bucket, StartsFullAtBoot)
{
	fake::uptime_us = 200000;
	EXPECT_EQ(burst(5001), 5000);
	EXPECT_EQ(icmp_overrate(), 1);
}

TEST_F(Bucket, RefillsOnlyOnWholeSeconds)
{
	fake::uptime_us = 50 * 1000000LL;
	EXPECT_EQ(burst(5000), 5000);
	EXPECT_EQ(icmp_overrate(), 1);
	fake::uptime_us += 999999;           // less than a second: nothing added
	EXPECT_EQ(icmp_overrate(), 1);
	fake::uptime_us += 1;                // one second: one second's rate
	EXPECT_EQ(burst(1001), 1000);
	fake::uptime_us += 1500000;          // 1.5 s: one second, the half dropped
	EXPECT_EQ(burst(1001), 1000);
	fake::uptime_us += 600000;           // the dropped half does not come back
	EXPECT_EQ(icmp_overrate(), 1);
	fake::uptime_us += 3600LL * 1000000; // an hour: capped at the depth
	EXPECT_EQ(burst(5001), 5000);
}

// A rate x elapsed product far beyond 32 bits still fills to the cap.
TEST_F(Bucket, LongQuietInSixtyFourBits)
{
	icmptokenrate = 4000000;
	icmpbucketsize = 1;
	fake::uptime_us = 10 * 1000000LL;
	EXPECT_EQ(burst(4000000), 4000000);
	EXPECT_EQ(icmp_overrate(), 1);
	fake::uptime_us += 5000LL * 1000000; // 2e10 tokens' worth
	EXPECT_EQ(icmp_overrate(), 0);
	EXPECT_EQ(icmp_tokens, 4000000u - 1);
}

TEST_F(Bucket, ZeroSettingsRestoreDefaults)
{
	icmptokenrate = 0;
	icmpbucketsize = 0;
	fake::uptime_us = 7 * 1000000LL;
	EXPECT_EQ(icmp_overrate(), 0);
	EXPECT_EQ(icmptokenrate, 1000);
	EXPECT_EQ(icmpbucketsize, 5);
	EXPECT_EQ(icmp_tokens, 4999u);
}

// Plateaus typed separately from the kernel's table.
const int plateaus[] = {65535, 32000, 17914, 8166, 4352, 2002, 1492, 1280, 1006, 508, 296, 68};

int model_below(int mtu)
{
	for (int p : plateaus)
		if (p < mtu)
			return p;
	return 0;
}
int model_above(int mtu)
{
	for (int i = (int)(sizeof plateaus / sizeof plateaus[0]) - 1; i >= 0; i--)
		if (plateaus[i] > mtu)
			return plateaus[i];
	return mtu == 65535 ? 65535 : 0;
}

TEST(IpNextMtu, Rows)
{
	struct Row {
		int mtu, dir, want;
	} rows[] = {
	    {1500, 0, 1492}, {1500, 1, 1492}, {1500, -1, 2002}, {65535, -1, 65535},
	    {65535, 0, 32000}, {70000, 0, 65535}, {70000, -1, 0}, {68, 0, 0}, {69, 0, 68},
	    {0, 0, 0}, {0, -1, 68}, {1492, 0, 1280}, {1492, -1, 2002}, {576, 1, 508},
	};
	for (const Row &r : rows)
		EXPECT_EQ(ip_next_mtu(r.mtu, r.dir), r.want) << r.mtu << " dir " << r.dir;
}

TEST(IpNextMtu, EveryMtuAgainstModel)
{
	for (int mtu = 0; mtu <= 70000; mtu++) {
		ASSERT_EQ(ip_next_mtu(mtu, 0), model_below(mtu)) << mtu;
		ASSERT_EQ(ip_next_mtu(mtu, -1), model_above(mtu)) << mtu;
	}
}

// Messages icmp_input refuses on their own bytes: no receiving family is
// needed to reach these counters.
using Stat = struct icmpstat;

struct IcmpPackets : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
		if (ripcbinfo.ipi_zone == nullptr)
			rip_init();
	}
	void TearDown() override { kfix::leave(); }
};

struct Packet {
	std::vector<uint8_t> b;
	Packet(const uint8_t src[4], int icmplen, int type = 8)
	{
		b.assign((size_t)(20 + icmplen), 0);
		b[0] = 0x45;
		be16enc(&b[2], (uint16_t)b.size());
		b[8] = 64;
		b[9] = 1;
		memcpy(&b[12], src, 4);
		const uint8_t dst[4] = {192, 0, 2, 2};
		memcpy(&b[16], dst, 4);
		if (icmplen > 0)
			b[20] = (uint8_t)type;
		for (size_t i = 28; i < b.size(); i++)
			b[i] = (uint8_t)i;
	}
	struct mbuf *mbuf(bool good_sum = true)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = (int)b.size();
		memcpy(mtod(m, uint8_t *), b.data(), b.size());
		if (b.size() >= 28) {
			u_short s = in_checksum(m, (int)b.size() - 20, 20, 0);
			if (!good_sum)
				s ^= 0x0101;
			memcpy(mtod(m, uint8_t *) + 22, &s, 2);
		}
		return m;
	}
};

TEST_F(IcmpPackets, InputRefusedBeforeAnyTable)
{
	const uint8_t host[4] = {192, 0, 2, 1}, zero[4] = {}, ones[4] = {255, 255, 255, 255};
	struct Case {
		const char *what;
		const uint8_t *src;
		int icmplen;
		bool good_sum;
		int claim;   // total length written over the header's, 0 to keep
		uint32_t Stat::*counter;
	} cases[] = {
	    {"7-byte message", host, 7, true, 0, &Stat::icps_tooshort},
	    {"longer than the packet", host, 64, true, 20 + 65, &Stat::icps_tooshort},
	    {"source 0.0.0.0", zero, 64, true, 0, &Stat::icps_badaddr},
	    {"source 255.255.255.255", ones, 64, true, 0, &Stat::icps_badaddr},
	    {"bad checksum", host, 64, false, 0, &Stat::icps_checksum},
	};
	for (const Case &c : cases) {
		Packet p(c.src, c.icmplen);
		struct mbuf *m = p.mbuf(c.good_sum);
		if (c.claim != 0)
			be16enc(mtod(m, uint8_t *) + 2, (uint16_t)c.claim);
		struct icmpstat before = icmpstat;
		icmp_input(m, 20);
		EXPECT_EQ(icmpstat.*c.counter, before.*c.counter + 1) << c.what;
		EXPECT_EQ(icmpstat.icps_inhist[8], before.icps_inhist[8]) << c.what;
	}
}

// A good echo request counts its type; without a receiving family it is
// not answered (no local interface) and nothing leaks (ASan).
TEST_F(IcmpPackets, EchoWithoutFamilyCountsAndDrops)
{
	const uint8_t host[4] = {192, 0, 2, 1};
	Packet p(host, 64);
	struct icmpstat before = icmpstat;
	icmp_input(p.mbuf(), 20);
	EXPECT_EQ(icmpstat.icps_inhist[8], before.icps_inhist[8] + 1);
	EXPECT_EQ(icmpstat.icps_reflect, before.icps_reflect + 1);
	EXPECT_EQ(icmpstat.icps_nolocalif, before.icps_nolocalif + 1);
}

// An error is never sent about a packet with no receiving family; the
// packet is freed unless the caller keeps it.
TEST_F(IcmpPackets, ErrorWithoutFamilyNotSent)
{
	const uint8_t host[4] = {192, 0, 2, 1};
	Packet p(host, 64);
	struct icmpstat before = icmpstat;
	icmp_error(p.mbuf(), 11, 0, 0, 0, nullptr, 0);
	struct mbuf *kept = p.mbuf();
	icmp_error(kept, 3, 4, 576, ICMP_ERR_KEEP, nullptr, 0);
	EXPECT_EQ(mtod(kept, uint8_t *)[9], 1);
	m_freem(kept);
	EXPECT_EQ(icmpstat.icps_error, before.icps_error);
}

int hook_answer, hook_calls;
int platform_icmp(struct mbuf *m)
{
	hook_calls++;
	if (hook_answer == 0)
		m_freem(m);   // taken
	return hook_answer;
}

// The platform's hook sees echo replies, unreachables, echo requests and
// time exceeded only: -1 goes on to the type's handling, 0 leaves the
// packet with the hook, any other answer is a counted drop.
TEST_F(IcmpPackets, PlatformHookTakesDropsOrPasses)
{
	struct wek_props_t props{};
	struct wek_t w{};
	struct wek_t *saved = wek;
	if (saved != nullptr) {
		w = *saved;
		if (saved->wek_props != nullptr)
			props = *saved->wek_props;
	}
	w.wek_props = &props;
	props.icmp_input_hook = platform_icmp;
	wek = &w;
	struct Row {
		int type, answer;
		bool called, counted, dropped;
	} rows[] = {
	    {8, -1, true, true, false}, {8, 0, true, false, false}, {8, 5, true, false, true},
	    {0, 1, true, false, true},  {3, -2, true, false, true}, {11, 0, true, false, false},
	    {13, 0, false, true, false}, {5, 7, false, true, false},
	};
	const uint8_t host[4] = {192, 0, 2, 1};
	for (const Row &r : rows) {
		Packet p(host, 64, r.type);
		hook_answer = r.answer;
		hook_calls = 0;
		struct icmpstat before = icmpstat;
		icmp_input(p.mbuf(), 20);
		SCOPED_TRACE(testing::Message() << "type " << r.type << " answer " << r.answer);
		EXPECT_EQ(hook_calls, r.called ? 1 : 0);
		EXPECT_EQ(icmpstat.icps_inhist[r.type], before.icps_inhist[r.type] + r.counted);
		EXPECT_EQ(icmpstat.icps_hookdrop, before.icps_hookdrop + r.dropped);
	}
	wek = saved;
}

} // namespace

namespace {

// A redirect from 192.0.2.1 about 198.18.0.5, by code and length.
std::vector<uint8_t> redirect(uint8_t code, int icmplen)
{
	const uint8_t from[4] = {192, 0, 2, 1};
	Packet p(from, icmplen, 5);
	p.b[21] = code;
	const uint8_t gw[4] = {192, 0, 2, 3};
	memcpy(&p.b[24], gw, 4);
	if (icmplen >= 28) {
		uint8_t *q = &p.b[28];
		memset(q, 0, (size_t)icmplen - 8);
		q[0] = 0x45;
		q[9] = 1;
		const uint8_t src[4] = {192, 0, 2, 2}, dst[4] = {198, 18, 0, 5};
		memcpy(q + 12, src, 4);
		memcpy(q + 16, dst, 4);
	}
	return p.b;
}

} // namespace

// Received redirects reach the route layer unless forwarding is on or
// they are dropped by setting; bad codes and short ones are counted.
TEST_F(IcmpPackets, RedirectsReachTheRouteLayer)
{
	struct Row {
		const char *what;
		uint8_t code;
		int icmplen;
		int forwarding, drop;
		bool applied;
		uint32_t Stat::*counter;
	} rows[] = {
	    {"host redirect", 1, 36, 0, 0, true, nullptr},
	    {"network redirect", 0, 36, 0, 0, true, nullptr},
	    {"code 4", 4, 36, 0, 0, false, &Stat::icps_badcode},
	    {"quote cut short", 1, 32, 0, 0, false, &Stat::icps_badlen},
	    {"while forwarding", 1, 36, 1, 0, false, nullptr},
	    {"drop_redirect set", 1, 36, 0, 1, false, nullptr},
	};
	int fwd = ipforwarding, drop = drop_redirect;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ipforwarding = r.forwarding;
		drop_redirect = r.drop;
		std::vector<uint8_t> b = redirect(r.code, r.icmplen);
		Packet p(b.data() + 12, r.icmplen, 5);
		p.b = b;
		uint32_t received = redirect_stats[RDS_RECEIVED];
		struct icmpstat before = icmpstat;
		icmp_input(p.mbuf(), 20);
		EXPECT_EQ(redirect_stats[RDS_RECEIVED] - received, r.applied ? 1u : 0u);
		EXPECT_EQ(icmpstat.icps_inhist[5], before.icps_inhist[5] + 1);
		if (r.counter != nullptr) {
			EXPECT_EQ(icmpstat.*r.counter, before.*r.counter + 1);
		}
	}
	ipforwarding = fwd;
	drop_redirect = drop;
	// log_redirect prints the sender, the redirected destination and the
	// gateway; off, nothing.
	for (int log : {1, 0}) {
		log_redirect = log;
		fake::console.clear();
		std::vector<uint8_t> b = redirect(1, 36);
		Packet p(b.data() + 12, 36, 5);
		p.b = b;
		icmp_input(p.mbuf(), 20);
		EXPECT_EQ(fake::console.find("icmp redirect from 192.0.2.1: 198.18.0.5 => 192.0.2.3\n") !=
			      std::string::npos,
			  log == 1);
	}
}
