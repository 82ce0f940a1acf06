// IPv4 reassembly against a model of byte coverage: random datagrams cut
// into fragments that arrive in any order, with duplicates and overlaps,
// over plain mbufs and clusters; the datagram comes out whole exactly
// when the last gap closes. Also the Part's rows: three fragments in every
// order, a duplicate, 17 runs apart, over 65535 bytes, the timeout on a
// fake clock, the queue limit, the drain, and the sysctl limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fake_time.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

struct Frag {
	uint32_t off, len;
	bool mf;
};

struct Reass : ::testing::Test {
	int64_t saved_clock = fake::uptime_us;
	int saved_max = 0, saved_per = 0;
	u_int mbufs_before = 0, clusters_before = 0;
	void SetUp() override
	{
		kfix::enter();
		kfix::sysctl_tree();
		kfix::mbufs();
		ip_reass_init();
		mbufs_before = mbstat.m_mbufs;
		clusters_before = mbstat.m_mclusts;
		saved_max = maxnipq;
		saved_per = maxfragsperpacket;
		maxnipq = 1000;
		maxnipq_update();
		maxfragsperpacket = 16;
	}
	void TearDown() override
	{
		ip_drain();
		EXPECT_EQ(nipq, 0);
		// Every fragment kept, trimmed away or dropped went back.
		EXPECT_EQ(mbstat.m_mbufs, mbufs_before);
		EXPECT_EQ(mbstat.m_mclusts, clusters_before);
		maxnipq = saved_max;
		maxnipq_update();
		maxfragsperpacket = saved_per;
		fake::uptime_us = saved_clock;
		kfix::leave();
	}

	static std::vector<uint8_t> payload(size_t n, unsigned seed)
	{
		std::vector<uint8_t> p(n);
		for (size_t i = 0; i < n; i++)
			p[i] = (uint8_t)(i * 131 + seed * 7 + (i >> 8));
		return p;
	}
	// A fragment of datagram id from the payload, split over mbufs of
	// random sizes (clusters when cluster is set), with Ethernet-like
	// room before the header.
	static struct mbuf *fragment(uint16_t id, const std::vector<uint8_t> &p, const Frag &f,
				     bool cluster = false, int hlen = 20)
	{
		std::vector<uint8_t> b((size_t)hlen + f.len, 0);
		b[0] = (uint8_t)(0x40 | hlen / 4);
		be16enc(&b[2], (uint16_t)b.size());
		be16enc(&b[4], id);
		be16enc(&b[6], (uint16_t)((f.mf ? 0x2000 : 0) | f.off / 8));
		b[8] = 64;
		b[9] = 17;
		const uint8_t s[4] = {192, 0, 2, 1}, d[4] = {192, 0, 2, 2};
		memcpy(&b[12], s, 4);
		memcpy(&b[16], d, 4);
		for (int i = 20; i < hlen; i++)
			b[(size_t)i] = 1;
		if (f.len > 0)
			memcpy(&b[(size_t)hlen], &p[f.off], f.len);
		struct mbuf *m = cluster ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
					 : m_gethdr(M_NOWAIT, MT_DATA);
		if (!cluster)
			m->m_data += 16;
		int room = cluster ? MCLBYTES : MHLEN - 16;
		int first = std::min<int>(room, (int)b.size());
		memcpy(mtod(m, uint8_t *), b.data(), (size_t)first);
		m->m_len = first;
		m->m_pkthdr.len = (int)b.size();
		struct mbuf *tail = m;
		for (size_t at = (size_t)first; at < b.size();) {
			struct mbuf *n = cluster ? m_getcl(M_NOWAIT, MT_DATA, 0)
						 : m_get(M_NOWAIT, MT_DATA);
			int cap = cluster ? MCLBYTES : MLEN;
			int k = std::min<int>(cap, (int)(b.size() - at));
			memcpy(mtod(n, uint8_t *), &b[at], (size_t)k);
			n->m_len = k;
			tail->m_next = n;
			tail = n;
			at += (size_t)k;
		}
		return m;
	}
	static std::vector<uint8_t> bytes(struct mbuf *m)
	{
		std::vector<uint8_t> v((size_t)m->m_pkthdr.len);
		m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)v.data());
		return v;
	}
	// Feeds the fragments; answers the index of the one that completed
	// the datagram (-1 none) and checks the datagram.
	static int feed(uint16_t id, const std::vector<uint8_t> &p, const std::vector<Frag> &fs,
			bool cluster = false)
	{
		int done = -1;
		for (size_t i = 0; i < fs.size(); i++) {
			struct mbuf *m = ip_reass(fragment(id, p, fs[i], cluster), 20);
			if (m == nullptr)
				continue;
			EXPECT_EQ(done, -1) << "completed twice";
			done = (int)i;
			std::vector<uint8_t> v = bytes(m);
			EXPECT_EQ(be16dec(&v[2]), v.size());
			EXPECT_EQ(be16dec(&v[6]), 0);
			EXPECT_EQ(be16dec(&v[4]), id);
			EXPECT_EQ(v[0], 0x45);
			// The rest of the first fragment's header as it came.
			const uint8_t rest[12] = {64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
			EXPECT_EQ(0, memcmp(&v[8], rest, sizeof rest));
			EXPECT_TRUE(v.size() == p.size() + 20 &&
				    std::equal(p.begin(), p.end(), v.begin() + 20))
			    << "payload differs";
			m_freem(m);
		}
		return done;
	}
};

TEST_F(Reass, ThreeFragmentsInEveryOrder)
{
	std::vector<uint8_t> p = payload(2980, 1);
	std::vector<Frag> fs = {{0, 1480, true}, {1480, 1480, true}, {2960, 20, false}};
	std::vector<int> order = {0, 1, 2};
	uint16_t id = 100;
	do {
		std::vector<Frag> in;
		for (int i : order)
			in.push_back(fs[(size_t)i]);
		uint32_t done = ipstat.ips_reassembled;
		EXPECT_EQ(feed(id++, p, in), 2);
		EXPECT_EQ(ipstat.ips_reassembled, done + 1);
		EXPECT_EQ(nipq, 0);
	} while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Reass, ReverseOrderMergesOnArrival)
{
	std::vector<uint8_t> p = payload(2980, 2);
	EXPECT_EQ(ip_reass(fragment(7, p, {2960, 20, false}), 20), nullptr);
	EXPECT_EQ(ip_reass(fragment(7, p, {1480, 1480, true}), 20), nullptr);
	struct ipq *fp = nullptr;
	for (struct ipq *q : ip_frag_hashtable)
		for (; q != nullptr; q = q->ipq_next)
			fp = q;
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(fp->ipq_nruns, 1);
	ASSERT_NE(fp->ipq_runs, nullptr);
	EXPECT_EQ(fp->ipq_runs->ir_off, 1480u);
	EXPECT_EQ(fp->ipq_runs->ir_len, 1500u);
	EXPECT_EQ(feed(7, p, {{0, 1480, true}}), 0);
}

TEST_F(Reass, DuplicateIsDroppedAndCounted)
{
	std::vector<uint8_t> p = payload(2000, 3);
	uint32_t dropped = ipstat.ips_fragdropped, got = ipstat.ips_fragments;
	EXPECT_EQ(feed(9, p, {{0, 1000, true}, {0, 1000, true}, {1000, 1000, false}}), 2);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 1);
	EXPECT_EQ(ipstat.ips_fragments, got + 3);
}

TEST_F(Reass, SeventeenApartExceedTheRunLimit)
{
	std::vector<uint8_t> p = payload(8 * 40, 4);
	std::vector<Frag> fs;
	for (uint32_t i = 0; i < 17; i++)
		fs.push_back({(33 - 2 * i) * 8, 8, true});   // every second one, backwards
	uint32_t dropped = ipstat.ips_fragdropped;
	EXPECT_EQ(feed(11, p, fs), -1);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 17);
	EXPECT_EQ(nipq, 0);
}

TEST_F(Reass, OverSixtyFiveThousandIsDropped)
{
	// Payload sizes around the largest datagram (65535 with its header).
	const struct {
		uint32_t len;
		bool whole;
	} rows[] = {{65515, true}, {65516, false}, {65528 + 16, false}};
	uint16_t id = 12;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.len);
		std::vector<uint8_t> p = payload(r.len, 5);
		uint32_t badlen = ipstat.ips_badlen, done = ipstat.ips_reassembled;
		std::vector<Frag> fs;
		uint32_t off = 0;
		for (; off + 1480 < r.len; off += 1480)
			fs.push_back({off, 1480, true});
		fs.push_back({off, r.len - off, false});
		EXPECT_EQ(feed(id++, p, fs, true), r.whole ? (int)fs.size() - 1 : -1);
		EXPECT_EQ(ipstat.ips_badlen, badlen + (r.whole ? 0 : 1));
		EXPECT_EQ(ipstat.ips_reassembled, done + 1);
		EXPECT_EQ(nipq, 0);
	}
}

TEST_F(Reass, BadLengthsDroppedBeforeAQueue)
{
	std::vector<uint8_t> p = payload(100, 6);
	uint32_t dropped = ipstat.ips_fragdropped;
	EXPECT_EQ(ip_reass(fragment(13, p, {0, 12, true}), 20), nullptr);   // not 8-aligned
	EXPECT_EQ(ip_reass(fragment(13, p, {0, 9, true}), 20), nullptr);    // odd
	EXPECT_EQ(ip_reass(fragment(13, p, {8, 0, false}), 20), nullptr);   // empty
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 3);
	EXPECT_EQ(nipq, 0);
}

TEST_F(Reass, TimesOutAfterSixtySeconds)
{
	std::vector<uint8_t> p = payload(2000, 7);
	fake::uptime_us = 1000LL * 1000000 + 400000;
	EXPECT_EQ(ip_reass(fragment(14, p, {0, 1000, true}), 20), nullptr);
	EXPECT_EQ(nipq, 1);
	uint32_t timedout = ipstat.ips_fragtimeout;
	fake::uptime_us = 1059LL * 1000000 + 999999;
	ip_slowtimo();
	EXPECT_EQ(nipq, 1);
	fake::uptime_us = 1060LL * 1000000;
	ip_slowtimo();
	EXPECT_EQ(nipq, 0);
	EXPECT_EQ(ipstat.ips_fragtimeout, timedout + 1);
}

TEST_F(Reass, SlowTimeoutTrimsToTheLimitAndDrainCounts)
{
	std::vector<uint8_t> p = payload(64, 8);
	for (uint16_t id = 0; id < 5; id++) {
		EXPECT_EQ(ip_reass(fragment((uint16_t)(200 + id), p, {0, 16, true}), 20), nullptr);
		EXPECT_EQ(ip_reass(fragment((uint16_t)(200 + id), p, {32, 16, true}), 20), nullptr);
	}
	EXPECT_EQ(nipq, 5);
	uint32_t dropped = ipstat.ips_fragdropped;
	maxnipq = 2;
	ip_slowtimo();
	EXPECT_EQ(nipq, 2);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 6);
	ip_drain();
	EXPECT_EQ(nipq, 0);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 10);
	// Reassembly turned off: the next slow timeout frees every queue.
	maxnipq = 1000;
	for (uint16_t id = 0; id < 2; id++)
		EXPECT_EQ(ip_reass(fragment((uint16_t)(210 + id), p, {0, 16, true}), 20), nullptr);
	maxnipq = 0;
	ip_slowtimo();
	EXPECT_EQ(nipq, 0);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 12);
}

// The protocol is part of a datagram's key: fragments of two protocols
// with one identifier and the same addresses never mix.
TEST_F(Reass, ProtocolsWithOneIdentifierKeepQueuesOfTheirOwn)
{
	std::vector<uint8_t> p = payload(64, 9);
	struct mbuf *a = fragment(300, p, {0, 32, true});
	struct mbuf *b = fragment(300, p, {32, 32, false});
	mtod(b, uint8_t *)[9] = 6;
	EXPECT_EQ(ip_reass(a, 20), nullptr);
	EXPECT_EQ(ip_reass(b, 20), nullptr);
	EXPECT_EQ(nipq, 2);
}

// Past the queue limit a new datagram first frees the oldest queue: its
// fragments are gone, so its last fragment starts over alone. A change of
// the cluster count raises the limit.
TEST_F(Reass, NewQueueOverTheLimitFreesTheOldest)
{
	std::vector<uint8_t> p = payload(32, 11);
	maxnipq = 2;   // the zone keeps its larger limit: only the queue rule acts
	for (uint16_t id = 500; id < 504; id++)
		EXPECT_EQ(ip_reass(fragment(id, p, {0, 16, true}), 20), nullptr);
	EXPECT_EQ(nipq, 3);
	EXPECT_EQ(ipstat.ips_reass, 1u);
	struct mbuf *m = ip_reass(fragment(503, p, {16, 16, false}), 20);
	EXPECT_NE(m, nullptr);
	m_freem(m);
	m = ip_reass(fragment(500, p, {16, 16, false}), 20);
	EXPECT_EQ(m, nullptr) << "the oldest queue was freed";
	m_freem(m);
	maxnipq = 1;
	ipq_zone_change(nullptr);
	EXPECT_EQ(maxnipq, nmbclusters / 32);
}

TEST_F(Reass, Sysctls)
{
	auto set = [](const char *name, int v) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr,
					   0);
	};
	auto get = [](const char *name) {
		int v = -99;
		size_t len = sizeof v;
		kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
		return v;
	};
	EXPECT_EQ(set("net.inet.ip.maxfragpackets", -2), EINVAL);
	EXPECT_EQ(set("net.inet.ip.maxfragpackets", -1), 0);
	EXPECT_EQ(maxnipq, -1);
	EXPECT_EQ(set("net.inet.ip.maxfragpackets", 50), 0);
	EXPECT_EQ(get("net.inet.ip.maxfragpackets"), 50);
	EXPECT_EQ(set("net.inet.ip.maxfragsperpacket", 256), EINVAL);
	EXPECT_EQ(set("net.inet.ip.maxfragsperpacket", 255), 0);
	EXPECT_EQ(get("net.inet.ip.maxfragsperpacket"), 255);
	EXPECT_NE(set("net.inet.ip.fragpackets", 3), 0);
	std::vector<uint8_t> p = payload(64, 9);
	EXPECT_EQ(ip_reass(fragment(300, p, {0, 16, true}), 20), nullptr);
	EXPECT_EQ(get("net.inet.ip.fragpackets"), 1);
}

// The 8-bit run count at its widest limit: the 256th separate run frees
// the queue instead of wrapping the count to 0.
TEST_F(Reass, RunCountDoesNotWrap)
{
	maxfragsperpacket = 255;
	std::vector<uint8_t> p = payload(8 * 520, 10);
	uint32_t dropped = ipstat.ips_fragdropped;
	for (uint32_t i = 0; i < 256; i++)
		EXPECT_EQ(ip_reass(fragment(400, p, {(1 + 2 * i) * 8, 8, true}), 20), nullptr);
	EXPECT_EQ(nipq, 0);
	EXPECT_EQ(ipstat.ips_fragdropped, dropped + 256);
}

// Random datagrams against byte coverage: fragments on 8-byte bounds,
// some repeated, some overlapping others, shuffled.
TEST_F(Reass, RandomAgainstCoverageModel)
{
	std::mt19937 rng(1234);
	maxfragsperpacket = 255;
	for (int round = 0; round < 300; round++) {
		uint32_t units = 1 + rng() % 400, size = units * 8 - (rng() % 8);
		std::vector<uint8_t> p = payload(size, (unsigned)round);
		std::vector<Frag> fs;
		for (uint32_t off = 0; off < size;) {
			uint32_t len = std::min<uint32_t>(8 * (1 + rng() % 40), size - off);
			fs.push_back({off, len, off + len < size});
			off += len;
		}
		int extra = (int)(rng() % 4);
		for (int e = 0; e < extra; e++) {
			uint32_t a = 8 * (rng() % units), b = a + 8 * (1 + rng() % 30);
			b = std::min(b, size);
			if (b <= a)
				continue;
			fs.push_back({a, b - a, b < size});
		}
		std::shuffle(fs.begin(), fs.end(), rng);
		// The model: the first fragment after which every byte is covered.
		std::vector<bool> have(size, false);
		int want = -1;
		for (size_t i = 0; i < fs.size() && want < 0; i++) {
			for (uint32_t k = fs[i].off; k < fs[i].off + fs[i].len; k++)
				have[k] = true;
			if (std::all_of(have.begin(), have.end(), [](bool x) { return x; }))
				want = (int)i;
		}
		std::vector<Frag> upto(fs.begin(), fs.begin() + want + 1);
		ASSERT_EQ(feed((uint16_t)(1000 + round), p, upto, round % 3 == 0), want)
		    << "round " << round;
		ASSERT_EQ(nipq, 0) << "round " << round;
	}
}

} // namespace
