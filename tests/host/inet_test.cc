// IPv4 basics: the Internet checksum against RFC 1071 and a plain sum,
// random identifiers, the route lookups against brute force over random
// tables, key prefixes, and the header checks, option scan and route key
// of the receive path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fake_kmem.h"
#include "fake_time.h"
#include "if_mismatch_fixture.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/route/route.h"
#include "netinet/in_cksum.h"
#include "netinet/in_mgroup.h"
#include "netinet/ip_var.h"
#include "rn_model.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"

using rnmodel::Model;


namespace {

// A chain of stack mbufs over one buffer, cut at the given lengths.
struct Chain {
	// Sized once in the constructor, before any m_next is taken, because growing the vector would
	// move the mbufs the links point to. The data isn't copied, so buf must outlive the chain.
	std::vector<struct mbuf> m;
	explicit Chain(std::vector<uint8_t> &buf, const std::vector<int> &cuts)
	{
		m.resize(cuts.size());
		size_t pos = 0;
		// A cut of 0 gives an empty mbuf in the middle of the chain, which the checksum code has
		// to step over.
		for (size_t i = 0; i < cuts.size(); i++) {
			m[i] = {};
			m[i].m_data = (caddr_t)buf.data() + pos;
			m[i].m_len = cuts[i];
			m[i].m_next = i + 1 < cuts.size() ? &m[i + 1] : nullptr;
			pos += cuts[i];
		}
	}
	struct mbuf *head() { return &m[0]; }
};

// One's-complement sum of bytes as big-endian words, the RFC's way.
uint16_t ref_cksum(const uint8_t *p, int n, uint32_t init_be)
{
	uint64_t s = init_be;
	// An odd last byte counts as the high half of a word padded with zero.
	for (int i = 0; i < n; i += 2)
		s += (uint32_t)(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
	// Carries above 16 bits are folded back in until none remain: the RFC example sums to 0x2ddf0,
	// folds to 0xddf2 and inverts to 0x220d.
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}
// The stored form of a checksum: its two bytes as they lie in memory.
uint16_t stored_be(u_short c)
{
	// Going through memory makes the comparison with ref_cksum independent of the host's byte
	// order.
	uint8_t b[2];
	memcpy(b, &c, 2);
	return (uint16_t)(b[0] << 8 | b[1]);
}

TEST(InCksum, Rfc1071ExampleWholeAndSplit)
{
	std::vector<uint8_t> b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
	// Odd cuts make a 16-bit word straddle two mbufs, so the next mbuf's bytes fall into the
	// opposite halves of their words.
	for (auto cuts : std::vector<std::vector<int>>{{8}, {1, 7}, {3, 2, 3}, {1, 1, 1, 1, 4}}) {
		Chain c(b, cuts);
		EXPECT_EQ(stored_be(in_checksum(c.head(), 8, 0, 0)), 0x220d);
	}
	// Three bytes split 1 + 2 sum as the same three bytes contiguous.
	std::vector<uint8_t> t = {0x12, 0x34, 0x56};
	Chain whole(t, {3}), split(t, {1, 2});
	EXPECT_EQ(in_checksum(whole.head(), 3, 0, 0), in_checksum(split.head(), 3, 0, 0));
}

TEST(InCksum, RandomChainsOffsetsAndInitialSums)
{
	std::mt19937 rng(1071);
	for (int iter = 0; iter < 3000; iter++) {
		int n = 1 + rng() % 300;
		std::vector<uint8_t> b(n + 8);
		for (auto &x : b)
			x = (uint8_t)rng();
		// Data starting on odd addresses too.
		int shift = rng() % 8;
		std::vector<uint8_t> buf(b.begin() + shift, b.begin() + shift + n);
		std::vector<int> cuts;
		for (int left = n; left > 0;) {
			// Pieces are 1 to 40 bytes long and never exceed what is left, so the cuts add up to
			// exactly n. About one piece in five follows an empty mbuf.
			int k = 1 + rng() % (left < 40 ? left : 40);
			if (rng() % 5 == 0)
				cuts.push_back(0);
			cuts.push_back(k);
			left -= k;
		}
		Chain c(buf, cuts);
		// The offset stays inside the data and the length may be 0 but never runs past the end, so
		// the shortfall hook has no part in this test.
		int off = rng() % n;
		int len = rng() % (n - off + 1);
		uint32_t init = rng() % 3 == 0 ? 0 : rng() & 0xffff;
		// The initial sum is added as a host-order word.
		uint8_t ib[2];
		// The reference works on big-endian words, so the initial sum is reread from its bytes in
		// memory. On a little-endian host 0x1234 becomes 0x3412.
		uint16_t i16 = (uint16_t)init;
		memcpy(ib, &i16, 2);
		uint32_t init_be = (uint32_t)(ib[0] << 8 | ib[1]);
		ASSERT_EQ(stored_be(in_checksum(c.head(), len, off, init)),
			  ref_cksum(buf.data() + off, len, init_be))
		    << "n " << n << " off " << off << " len " << len;
		// in_cksum_skip takes the end offset as its length, not the count of bytes summed, hence
		// off + len.
		ASSERT_EQ(in_cksum_skip(c.head(), off + len, off), in_checksum(c.head(), len, off, 0));
	}
}

// One recorded call of the debug hook, with the arguments it was given.
struct hook_call {
	struct mbuf *m;
	int len, shortfall;
};
// Global because the hook is a plain function pointer and can carry no state of its own.
std::vector<hook_call> hook_calls;
void record_hook(struct mbuf *m, int len, int shortfall)
{
	hook_calls.push_back({m, len, shortfall});
}

TEST(InCksum, RunningPastTheChainCallsTheDebugHook)
{
	std::vector<uint8_t> b(60, 0x11);
	Chain c(b, {20, 40});
	// The hook is global, so it is put back right after the call and before the assertions, which
	// may leave the test early.
	auto *saved = tarno_cksum_debug_hook;
	tarno_cksum_debug_hook = record_hook;
	hook_calls.clear();
	u_short got = in_checksum(c.head(), 100, 0, 0);
	tarno_cksum_debug_hook = saved;
	ASSERT_EQ(hook_calls.size(), 1u);
	EXPECT_EQ(hook_calls[0].m, c.head());
	EXPECT_EQ(hook_calls[0].len, 100);
	// 100 bytes were asked for and the chain holds 20 + 40, so 40 are missing. The sum returned
	// still covers the 60 bytes that exist.
	EXPECT_EQ(hook_calls[0].shortfall, 40);
	EXPECT_EQ(stored_be(got), ref_cksum(b.data(), 60, 0));
}

// Reads into old, writes from set, or does both; a null pointer leaves out that half. Returns 0 or
// an errno value.
int sysctl_int(const char *name, int *old, const int *set)
{
	size_t oldlen = sizeof(int);
	return kernel_sysctlbyname(&kfix::thread(), name, old, old ? &oldlen : nullptr,
				   (void *)set, set ? sizeof(int) : 0, nullptr, 0);
}

extern "C" struct mtx arc4_mtx;
extern "C" void arc4_init(const void *dummy);

struct IpId : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		// The mutex outlives a single test, so the generator is set up only when no earlier test
		// has done it.
		if (!mtx_initialized(&arc4_mtx))
			arc4_init(nullptr);
		kfix::sysctl_tree();
	}
	void TearDown() override
	{
		// The period is global state. Putting 8192 back lets PeriodLimits count on that value
		// whatever order the tests run in.
		int def = 8192;
		EXPECT_EQ(sysctl_int("net.inet.ip.random_id_period", nullptr, &def), 0);
		kfix::leave();
	}
};

TEST_F(IpId, NoRepeatWithinThePeriodAndNeverZero)
{
	for (int period : {512, 1000, 8192}) {
		ASSERT_EQ(sysctl_int("net.inet.ip.random_id_period", nullptr, &period), 0);
		int total = -1;
		ASSERT_EQ(sysctl_int("net.inet.ip.random_id_total", &total, nullptr), 0);
		// Setting the period also restarts the count of identifiers handed out.
		EXPECT_EQ(total, 0);
		// No identifier is 0 or repeats within `period` consecutive ones.
		std::vector<uint16_t> ids;
		// Counts each identifier's uses within the sliding window. The one handed out `period`
		// steps ago leaves before the new one is checked, so any `period` consecutive identifiers
		// must differ.
		std::vector<int> live(65536, 0);
		for (int i = 0; i < 3 * period; i++) {
			uint16_t id = ip_randomid();
			ASSERT_NE(id, 0);
			if (i >= period)
				live[ids[i - period]]--;
			ASSERT_EQ(live[id], 0) << "repeat at " << i;
			live[id]++;
			ids.push_back(id);
		}
		ASSERT_EQ(sysctl_int("net.inet.ip.random_id_total", &total, nullptr), 0);
		EXPECT_EQ(total, 3 * period);
	}
}

TEST_F(IpId, PeriodLimits)
{
	int v = 0;
	// Accepted periods run from 512 to 32768. A refused value must leave the current one alone,
	// which the read after the loop checks.
	for (int bad : {511, 32769, 0, -1}) {
		EXPECT_EQ(sysctl_int("net.inet.ip.random_id_period", nullptr, &bad), EINVAL) << bad;
	}
	ASSERT_EQ(sysctl_int("net.inet.ip.random_id_period", &v, nullptr), 0);
	EXPECT_EQ(v, 8192);
	for (int good : {512, 32768}) {
		EXPECT_EQ(sysctl_int("net.inet.ip.random_id_period", nullptr, &good), 0);
		ASSERT_EQ(sysctl_int("net.inet.ip.random_id_period", &v, nullptr), 0);
		EXPECT_EQ(v, good);
	}
}

// Brute force over a route set: the covering same-prefix lists, most
// specific first, each in list order (type, interface, data; newest first).
struct Brute {
	// Held by reference, so each answer is worked out from the routes the model has at that
	// moment.
	Model &m;
	// Folds a route's data into one sortable number. Having none gives 0 and sorts first; the
	// added 1 keeps data with kind 0 and word 0 apart from that. Kind 1 with word 2 gives 0x10003.
	uint64_t list_key_data(const rtentry_t *r) const
	{
		if (r->rt_data == nullptr)
			return 0;
		return 1 + ((uint64_t)r->rt_data->rd_kind << 16 | r->rt_data->rd_word);
	}
	std::vector<std::vector<rtentry_t *>> lists(uint32_t key) const
	{
		std::vector<rtentry_t *> all = m.routes;
		// The root isn't among m.routes, so it is added by hand to take part as a candidate.
		all.push_back(m.root);
		// One slot for each prefix length from 0 to 32; the model must hold no longer route when
		// this runs.
		std::vector<std::vector<rtentry_t *>> out(33);
		for (rtentry_t *r : all)
			if (rnmodel::covers(r, key))
				out[r->rt_plen].push_back(r);
		std::vector<std::vector<rtentry_t *>> res;
		for (int plen = 32; plen >= 0; plen--) {
			auto &l = out[plen];
			if (l.empty())
				continue;
			std::sort(l.begin(), l.end(), [&](const rtentry_t *a, const rtentry_t *b) {
				if (a->rt_type != b->rt_type)
					return a->rt_type < b->rt_type;
				if (a->rt_ifindex != b->rt_ifindex)
					return a->rt_ifindex < b->rt_ifindex;
				if (list_key_data(a) != list_key_data(b))
					return list_key_data(a) < list_key_data(b);
				// With type, interface and data equal, the higher sequence number, meaning the
				// newer route, goes first.
				return m.seq.at(a) > m.seq.at(b);
			});
			res.push_back(l);
		}
		return res;
	}
	static bool ifroute(const rtentry_t *r) { return r->rt_type >= 7 && r->rt_type <= 12; }
	// Walks from the most specific prefix outward and returns the first route the kind accepts.
	// Kinds 0, 1, 2, 4, 6 and 7 judge only the head of each list, while 3, 5 and 8 look at every
	// route in it. A list with no match passes the search on to the next wider prefix.
	rtentry_t *answer(int kind, uint32_t key, uint32_t ifx) const
	{
		for (auto &l : lists(key)) {
			rtentry_t *h = l[0];
			switch (kind) {
			case 0:
			case 4:
				return h;
			case 1:
				if (h->rt_type % 2 == 1)
					return h;
				break;
			case 2:
				if (h->rt_type < 10 && h->rt_type != 2)
					return h;
				break;
			case 6:
				if (h->rt_type > 12)
					return h;
				break;
			case 7:
				if (h->rt_type <= 2)
					return h;
				break;
			default:
				for (rtentry_t *r : l) {
					// An interface of 0 in the query accepts a route on any interface.
					bool ifok = ifx == 0 || r->rt_ifindex == ifx;
					if (kind == 8) {
						if ((r->rt_type == 9 || r->rt_type == 12) && ifok)
							return r;
						// Kind 8 must not fall through to the broader interface-route rule below.
						continue;
					}
					if (ifroute(r) && ifok)
						return r;
					int t = r->rt_nh != nullptr ? r->rt_nh->rnh_type : -1;
					// Kind 5 also takes a route by its next hop type, and here a route with
					// interface index 0 suits any query. That is looser than ifok, which would
					// demand an equal index.
					if (kind == 5 && t >= 11 && t <= 14 &&
					    (ifx == 0 || r->rt_ifindex == 0 || r->rt_ifindex == ifx))
						return r;
				}
			}
		}
		return nullptr;
	}
};

// Tables indexed from their first route, when the parameter asks.
struct IndexFrom {
	// Saved by the member initializer before the constructor body overwrites the global, and
	// restored by the destructor.
	uint32_t min = rn_fwd_min_routes;
	explicit IndexFrom(uint32_t routes) { rn_fwd_min_routes = routes; }
	~IndexFrom() { rn_fwd_min_routes = min; }
};

struct LookupParam {
	bool cache;
	bool index;
};

class IpLookup : public ::testing::TestWithParam<LookupParam> {};

TEST_P(IpLookup, MatchKindsAgainstBruteForce)
{
	// Must come before the model, so that the threshold is in place when the table is made.
	// UINT32_MAX keeps the index out of use.
	IndexFrom ix(GetParam().index ? 1 : UINT32_MAX);
	Model m(GetParam().cache);
	if (GetParam().index) {
		rn_fwd_stats st;
		rn_fwd_info(&m.rtb, &st);
		ASSERT_TRUE(st.fs_active);
	}
	// Static, so the next hops outlive the model whose routes point to them.
	static rnh_t nhs[6];
	const uint8_t nh_types[6] = {RNH_UNICAST, RNH_RESOLVE, RNH_BCAST, RNH_MCAST, RNH_MGROUP,
				     RNH_MDISCARD};
	for (int i = 0; i < 6; i++)
		nhs[i].rnh_type = nh_types[i];
	std::mt19937 rng(GetParam().cache ? 108 : 801);
	static const uint8_t types[] = {1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14};
	static const uint32_t pool[] = {0x0a000000, 0x0a010000, 0x0a010200, 0x0a010203,
					0xc0a80100, 0xe0000000, 0xe0000001, 0x7f000001,
					0xffffffff, 0x80000000, 0x01020304, 0x0a800000};
	Brute bf{m};
	for (int step = 0; step < 500; step++) {
		// Adds until ten routes exist, then adds three times out of four, so the table keeps
		// growing while deletions are mixed in.
		if (m.routes.size() < 10 || rng() % 4 != 0) {
			unsigned plen = rng() % 33;
			uint32_t a = pool[rng() % 12];
			if (rng() % 3 == 0)
				a ^= 1u << (rng() % 32);
			uint8_t type = types[rng() % sizeof types];
			// Types from RTT_CLONE up are added only as host routes, and further down they get no
			// next hop.
			if (type >= RTT_CLONE)
				plen = 32;
			// Bits beyond the prefix are cleared, so the stored address fits its length.
			a &= rnmodel::mask(plen);
			rtentry_t *rt = m.add((uint16_t)plen, a, rng() % 4, type);
			if (type < RTT_CLONE)
				rt->rt_nh = &nhs[rng() % 6];
		} else {
			m.delete_random(rng);
		}
		for (int q = 0; q < 6; q++) {
			// Half of the keys are a pool address with one bit flipped, which lands them just
			// inside or just outside the stored prefixes.
			uint32_t key = pool[rng() % 12] ^ (rng() % 2 ? 1u << (rng() % 32) : 0);
			uint8_t kb[4];
			rnmodel::key_bytes(key, kb);
			uint32_t ifx = rng() % 4;
			for (int kind = 0; kind <= 9; kind++) {
				// Kind 9 is no known kind and must find nothing, even where a default route would
				// cover the key.
				rtentry_t *want = kind <= 8 ? bf.answer(kind, key, ifx) : nullptr;
				ASSERT_EQ(ip_rtmatch(kind, kb, ifx, &m.rtb), want)
				    << "step " << step << " kind " << kind << " key " << std::hex << key;
			}
			// The packet lookup over a header agrees for kinds 0 to 5.
			uint8_t ip[24] = {0x45};
			memcpy(ip + 16, kb, 4);
			ip[9] = 6;
			// The fourth argument is random because it must not change which route is found.
			for (int kind = 0; kind <= 5; kind++)
				ASSERT_EQ(ip_rtlookup(kind, ip, ifx, rng() % 2, &m.rtb),
					  bf.answer(kind, key, ifx))
				    << "step " << step << " kind " << kind;
		}
	}
	while (!m.routes.empty())
		m.delete_at(0);
}

INSTANTIATE_TEST_SUITE_P(Cache, IpLookup,
			 ::testing::Values(LookupParam{false, false}, LookupParam{true, false},
					   LookupParam{true, true}),
			 [](const auto &info) {
				 // Gives the suffixes NoCache, WithCache and WithCacheIndexed; gtest needs them
				 // unique and free of punctuation.
				 return std::string(info.param.cache ? "WithCache" : "NoCache") +
					(info.param.index ? "Indexed" : "");
			 });

// A route longer than the address keeps the packet lookups on the tree,
// where the whole key is compared; without it the index answers again.
TEST(IpLookupRows, LongRoutesKeepTheTree)
{
	IndexFrom ix(1);
	Model m(true);
	rtentry_t *r24 = m.add(24, 0x0a000000, 0, 1);
	// 72 bits of key: four bytes of destination, four of source, then the protocol.
	uint8_t long_key[9] = {10, 0, 0, 9, 192, 168, 1, 1, 17};
	rtentry_t *lr = rt_alloc(72, long_key, 1, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, lr), 0);
	ASSERT_NE(rtb_fwd_index(&m.rtb), nullptr);
	uint8_t ip[28] = {0x45};
	// The same fields at their places in an IPv4 header: destination at 16, source at 12, protocol
	// at 9.
	memcpy(ip + 16, long_key, 4);
	memcpy(ip + 12, long_key + 4, 4);
	ip[9] = 17;
	uint8_t rkey[16] = {};
	memcpy(rkey, long_key, 9);
	EXPECT_EQ(ip_rtlookup(1, ip, 0, 0, &m.rtb), lr);
	EXPECT_EQ(ip_rtkey_match(&m.rtb, 1, rkey, 104, 0), lr);
	// ip_rtmatch is given only the destination, so the longer route can't match and the /24
	// answers.
	EXPECT_EQ(ip_rtmatch(1, long_key, 0, &m.rtb), r24);
	// The index's own answer leaves it out.
	EXPECT_EQ(rtb_fwd_lookup(&m.rtb, long_key), r24);
	// The route was added past the model, so the test itself has to unlink it from the table and
	// then free it, in that order.
	rn_table_ops.rn_delete(&m.rtb, lr);
	rt_free(lr);
	EXPECT_EQ(ip_rtlookup(1, ip, 0, 0, &m.rtb), r24);
	EXPECT_EQ(ip_rtkey_match(&m.rtb, 1, rkey, 104, 0), r24);
}

TEST(IpLookupRows, HostRouteFindAndLongKeys)
{
	// Before the model: its routes name it until the model frees them.
	rt_data d56{nullptr, nullptr, 5, 6, 0};
	Model m(true);
	uint32_t host = 0x0a000001;
	rtentry_t *t1 = m.add(32, host, 0, 1);
	rtentry_t *t7a = m.add(32, host, 2, 7);
	rtentry_t *t7b = m.add(32, host, 3, 7, &d56);
	// A route of the smaller type on a larger interface index is passed
	// over, not taken as the end of the search.
	rtentry_t *t1b = m.add(32, host, 9, 1);
	m.add(24, 0x0a000000, 0, 1);
	uint8_t kb[4];
	rnmodel::key_bytes(host, kb);
	// A selector of 0x71 accepts type 7 or type 1: interface 2 finds t7a and interface 9 finds
	// t1b. With q1 and q2 both 0 the route data isn't compared, while 5 and 7 miss d56, which
	// holds 5 and 6.
	struct Row {
		uint8_t sel;
		uint32_t ifx;
		uint16_t q1, q2;
		rtentry_t *want;
	} rows[] = {
	    {0, 0, 0, 0, t1},     {1, 0, 0, 0, t1},    {0x71, 2, 0, 0, t7a}, {7, 2, 0, 0, t7a},
	    {7, 3, 5, 6, t7b},    {7, 3, 0, 0, t7b},   {7, 3, 5, 7, nullptr}, {7, 1, 0, 0, nullptr},
	    {9, 0, 0, 0, nullptr}, {0x71, 4, 0, 0, nullptr}, {0x71, 9, 0, 0, t1b}, {1, 9, 0, 0, t1b},
	};
	for (const Row &r : rows)
		EXPECT_EQ(ip_rtfind(kb, r.sel, r.ifx, r.q1, r.q2, &m.rtb), r.want)
		    << std::hex << (int)r.sel << " " << r.ifx;
	rnmodel::key_bytes(0x0a000002, kb);
	EXPECT_EQ(ip_rtfind(kb, 0, 0, 0, 0, &m.rtb), nullptr);
	// A route keyed on destination, source and protocol 17.
	uint8_t long_key[9] = {10, 0, 0, 9, 192, 168, 1, 1, 17};
	rtentry_t *lr = rt_alloc(72, long_key, 1, 0, 0, nullptr, nullptr);
	ASSERT_EQ(rn_table_ops.rn_add(&m.rtb, lr), 0);
	uint8_t ip[28] = {0x45};
	memcpy(ip + 16, long_key, 4);
	memcpy(ip + 12, long_key + 4, 4);
	ip[9] = 17;
	EXPECT_EQ(ip_rtlookup(0, ip, 0, 0, &m.rtb), lr);
	// Another protocol changes the ninth key byte, so the 72-bit route no longer matches the same
	// addresses.
	ip[9] = 6;
	EXPECT_NE(ip_rtlookup(0, ip, 0, 0, &m.rtb), lr);
	EXPECT_EQ(ip_rtmatch(0, long_key, 0, &m.rtb)->rt_plen, 24);
	rn_table_ops.rn_delete(&m.rtb, lr);
	rt_free(lr);
	EXPECT_EQ(ip_rtmatch(1, kb, 0, nullptr), nullptr);
}

// Kind 5 takes a group route by its interface rule, but not a group that
// forwards through a resolve next hop; the wider interface route answers
// then.
TEST(IpLookupRows, GroupRoutesOfKindFive)
{
	Model m(true);
	struct in_mgroup_nh mg{};
	mg.mg_nh.rnh_type = RNH_MGROUP;
	// The /4 is an interface route on index 0, so only a query with interface 0 can take it. The
	// group route has type 1 and qualifies through its next hop alone.
	rtentry_t *net = m.add(4, 0xe0000000, 0, 7);
	rtentry_t *grp = m.add(32, 0xe0000009, 3, 1);
	grp->rt_nh = &mg.mg_nh;
	uint8_t kb[4];
	rnmodel::key_bytes(0xe0000009, kb);
	struct Row {
		uint32_t ifx;
		rtentry_t *want;
	} rows[] = {{0, grp}, {3, grp}, {4, nullptr}};
	for (const Row &r : rows)
		EXPECT_EQ(ip_rtmatch(5, kb, r.ifx, &m.rtb), r.want)
		    << r.ifx;
	rnh_t resolve{};
	resolve.rnh_type = RNH_RESOLVE;
	// From here the group forwards through a resolve next hop and drops out. Interface 3 then
	// finds nothing, as the /4 is on index 0, and only a query for any interface reaches it.
	mg.mg_fwd = &resolve;
	EXPECT_EQ(ip_rtmatch(5, kb, 3, &m.rtb), nullptr);
	EXPECT_EQ(ip_rtmatch(5, kb, 0, &m.rtb), net);
	// mg is declared after the model and so destroyed before it; the route must not keep pointing
	// into it while the model is torn down.
	grp->rt_nh = nullptr;
}

TEST(IpLookupRows, PrefixExtract)
{
	uint8_t ip[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17, 0, 0, 192, 168, 1, 2, 10, 1, 2, 3,
			  0x12, 0x34, 0x56, 0x78};
	// The last byte is masked to the bits asked for: 68 bits keep the top half of protocol 17
	// (0x11), giving 0x10. Up to 72 bits the 20-byte header is enough, 80 bits also need the
	// ports, and 104 is the longest key.
	struct Row {
		int avail, bits, err, nbytes;
		std::vector<uint8_t> want;
	} rows[] = {
	    {24, 0, 0, 0, {}},
	    {24, 8, 0, 1, {10}},
	    {24, 12, 0, 2, {10, 0x00}},
	    {24, 20, 0, 3, {10, 1, 0x00}},
	    {24, 32, 0, 4, {10, 1, 2, 3}},
	    {24, 64, 0, 8, {10, 1, 2, 3, 192, 168, 1, 2}},
	    {24, 68, 0, 9, {10, 1, 2, 3, 192, 168, 1, 2, 0x10}},
	    {20, 72, 0, 9, {10, 1, 2, 3, 192, 168, 1, 2, 17}},
	    {24, 80, 0, 10, {10, 1, 2, 3, 192, 168, 1, 2, 17, 0x12}},
	    {20, 80, EMSGSIZE, 0, {}},
	    {24, 104, 0, 13, {10, 1, 2, 3, 192, 168, 1, 2, 17, 0x12, 0x34, 0x56, 0x78}},
	    {24, 100, 0, 13, {10, 1, 2, 3, 192, 168, 1, 2, 17, 0x12, 0x34, 0x56, 0x70}},
	    {24, 105, E2BIG, 0, {}},
	};
	for (const Row &r : rows) {
		uint8_t out[16];
		// The filler shows that nothing is written past the last byte of the prefix, and that a
		// refused request leaves the first byte alone.
		memset(out, 0xee, sizeof out);
		ASSERT_EQ(ip_prefix_extract(r.avail, ip, r.bits, out), r.err) << r.bits;
		EXPECT_EQ(std::vector<uint8_t>(out, out + r.nbytes), r.want) << r.bits;
		EXPECT_EQ(out[r.nbytes], 0xee) << r.bits;
	}
}

// Header checks over real mbufs.
struct IpCheck : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		kfix::mbufs();
		// The counters are global, so each test starts them from zero.
		memset(&ipstat, 0, sizeof ipstat);
	}
	void TearDown() override { kfix::leave(); }
	// Puts the first `first` bytes in the head mbuf and the rest in a second one; 0 leaves the
	// head empty. The rest must fit a single mbuf, and the caller owns the chain.
	static struct mbuf *chain(const std::vector<uint8_t> &b, int first)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = 0;
		m->m_pkthdr.len = 0;
		if (first > 0)
			m_append(m, first, (const char *)b.data());
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		n->m_len = 0;
		m->m_next = n;
		// m_append on the head would fill its room first.
		memcpy(mtod(n, char *), b.data() + first, b.size() - first);
		n->m_len = (int)(b.size() - first);
		m->m_pkthdr.len = (int)b.size();
		return m;
	}
};

// Builds a packet of hlen + payload bytes whose length field says `total`, so the two can disagree
// on purpose. Options are filled with no-ops, and payload bytes count up from 0xa0 so that a
// copied byte shows where it came from.
std::vector<uint8_t> header(int hlen, int total, int payload, uint8_t ttl = 64)
{
	std::vector<uint8_t> b(hlen + payload, 0);
	b[0] = (uint8_t)(0x40 | hlen / 4);
	b[1] = 0x10;
	b[2] = (uint8_t)(total >> 8);
	b[3] = (uint8_t)total;
	b[6] = 0x40;
	b[8] = ttl;
	b[9] = 6;
	uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {192, 0, 2, 99};
	memcpy(&b[12], src, 4);
	memcpy(&b[16], dst, 4);
	for (int i = 20; i < hlen; i++)
		b[i] = 1;
	for (int i = 0; i < payload; i++)
		b[hlen + i] = (uint8_t)(0xa0 + i);
	// Computed while bytes 10 and 11 are still zero, as the checksum must not include itself.
	uint16_t c = ref_cksum(b.data(), hlen, 0);
	b[10] = (uint8_t)(c >> 8);
	b[11] = (uint8_t)c;
	return b;
}

TEST_F(IpCheck, HeaderFaultsCountTheirCounters)
{
	struct Row {
		const char *what;
		std::vector<uint8_t> pkt;
		int first;
		uint32_t ipstat::*counter;
	};
	auto bad_sum = header(20, 40, 20);
	bad_sum[10] ^= 1;
	// Changing the first byte also spoils the checksum, yet the row expects the version counter,
	// so the version has to be checked before the sum. The same holds for the header length below.
	auto v5 = header(20, 40, 20);
	v5[0] = 0x55;
	auto hl4 = header(20, 40, 20);
	hl4[0] = 0x44;
	// The header claims 24 bytes but only 22 are there, so the packet fails before its options can
	// be read.
	auto short46 = header(24, 22, 0);
	short46.resize(22);
	auto lenlow = header(24, 22, 8);
	auto lenhigh = header(20, 100, 20);
	auto tiny = header(20, 19, 0);
	tiny.resize(19);
	std::vector<Row> rows = {
	    {"checksum", bad_sum, 20, &ipstat::ips_badsum},
	    {"version 5", v5, 20, &ipstat::ips_badvers},
	    {"header 16", hl4, 20, &ipstat::ips_badhlen},
	    {"0x46 in 22 bytes", short46, 10, &ipstat::ips_tooshort},
	    {"total below header", lenlow, 24, &ipstat::ips_badlen},
	    {"total beyond packet", lenhigh, 20, &ipstat::ips_tooshort},
	    {"19 bytes", tiny, 0, &ipstat::ips_tooshort},
	};
	for (const Row &r : rows) {
		memset(&ipstat, 0, sizeof ipstat);
		struct mbuf *m = chain(r.pkt, r.first);
		struct ip_route_key key;
		int hlen = -1;
		EXPECT_EQ(ip_check_packet(nullptr, nullptr, &m, &key, &hlen), 1) << r.what;
		// A refused packet is consumed and the caller's pointer cleared, so there is nothing left
		// to free here.
		EXPECT_EQ(m, nullptr) << r.what;
		EXPECT_EQ(ipstat.*(r.counter), 1u) << r.what;
		// Adding up all the counters proves that the fault was counted once and under no other
		// name.
		uint32_t sum = 0;
		for (uint32_t w : std::vector<uint32_t>((uint32_t *)&ipstat, (uint32_t *)(&ipstat + 1)))
			sum += w;
		EXPECT_EQ(sum, 1u) << r.what;
	}
}

TEST_F(IpCheck, TrimKeyAndOptions)
{
	// Total length 60 carried in 64 bytes, split behind the header.
	auto b = header(24, 60, 40);
	b[20] = 7;     // record route, length 4
	b[21] = 4;
	b[22] = 4;
	b[23] = 0;
	// The option bytes changed, so the checksum is cleared and computed afresh.
	b[10] = b[11] = 0;
	uint16_t c = ref_cksum(b.data(), 24, 0);
	b[10] = (uint8_t)(c >> 8);
	b[11] = (uint8_t)c;
	// The head holds none of the header, half of it, exactly all of it, or all of it plus 6 bytes
	// of payload.
	for (int first : {0, 12, 24, 30}) {
		struct mbuf *m = chain(b, first);
		struct ip_route_key key;
		// The fill reveals which key bytes are left unwritten; bytes 6 and 7 must still read 0xcc.
		memset(&key, 0xcc, sizeof key);
		int hlen = 0;
		ASSERT_EQ(ip_check_packet(nullptr, nullptr, &m, &key, &hlen), 0) << first;
		EXPECT_EQ(hlen, 24);
		EXPECT_EQ(m->m_pkthdr.len, 60);
		int sum = 0;
		// The four surplus bytes must be gone from the mbufs themselves, not only from the packet
		// header's length.
		for (struct mbuf *n = m; n != nullptr; n = n->m_next)
			sum += n->m_len;
		EXPECT_EQ(sum, 60);
		const uint8_t *k = (const uint8_t *)&key;
		// Offsets as laid down for the key: 2 length, 8 unit (no family:
		// all ones), 12 destination, 16 source, 20 protocol, 21 ports,
		// 25 TOS, 26 offset word, 28 TCP flags (beyond the examined bytes).
		EXPECT_EQ(k[0], 0);
		EXPECT_EQ(k[1], 0);
		EXPECT_EQ(k[2], 0);
		EXPECT_EQ(k[3], 60);
		EXPECT_EQ(k[4], 0);
		EXPECT_EQ(k[5], 0);
		EXPECT_EQ(k[6], 0xcc);
		EXPECT_EQ(k[7], 0xcc);
		for (int i = 8; i < 12; i++)
			EXPECT_EQ(k[i], 0xff);
		EXPECT_EQ(std::vector<uint8_t>(k + 12, k + 20),
			  (std::vector<uint8_t>{192, 0, 2, 99, 192, 0, 2, 1}));
		EXPECT_EQ(k[20], 6);
		EXPECT_EQ(std::vector<uint8_t>(k + 21, k + 25),
			  (std::vector<uint8_t>{0xa0, 0xa1, 0xa2, 0xa3}));
		EXPECT_EQ(k[25], 0x10);
		EXPECT_EQ(k[26], 0x40);
		EXPECT_EQ(k[27], 0);
		EXPECT_EQ(k[28], 0);
		// Reading hlen bytes straight from the head relies on the check having made the header
		// contiguous there, even when the head began empty.
		EXPECT_EQ(ip_scan_options(mtod(m, const uint8_t *), hlen), (uint32_t)IPOPTB_RR);
		m_freem(m);
	}
	// A 20-byte header reads the TCP flags at byte 13 of the transport.
	auto t = header(20, 40, 20);
	struct mbuf *m = chain(t, 40);
	struct ip_route_key key;
	// The header length is optional and may be passed as null.
	ASSERT_EQ(ip_check_packet(nullptr, nullptr, &m, &key, nullptr), 0);
	EXPECT_EQ(key.rk_tcpflags, 0xa0 + 13);
	m_freem(m);
}

// Mismatched packets from the receive path's queue, heard by a mismatch
// listener through a unit with an IPv4 family.
struct IpMismatchQueue : mmfix::Unit {
	static struct mbuf *chain(const std::vector<uint8_t> &b, int first)
	{
		struct mbuf *m = IpCheck::chain(b, first);
		// The receiving interface is set because the report has to be matched to the fixture's
		// unit.
		m->m_pkthdr.rcvif = IFX;
		return m;
	}
};

TEST_F(IpMismatchQueue, MismatchReportsAreRateLimitedAndEveryPacketFreed)
{
	// Room enough for the 25 packets of 40 bytes queued below, so no enqueue fails early.
	mismatch_Q.packet_limit = 200;
	mismatch_Q.byte_limit = 200000;
	auto b = header(20, 40, 20);
	int old_rate = ip_mismatch_rate;
	ip_mismatch_rate = 10;
	for (int i = 0; i < 25; i++)
		ASSERT_EQ(ip_swqueue_enqueue(&mismatch_Q, chain(b, 20)), 0);
	EXPECT_EQ(mismatch_Q.packets, 25);
	EXPECT_EQ(mismatch_Q.bytes, 25 * 40);
	// Two seconds pass, so the run starts with a full allowance of 10 reports.
	fake::uptime_us += 2000000;
	swi_ipmismatch(nullptr);
	EXPECT_EQ(mismatch_Q.packets, 0);
	EXPECT_EQ(mismatch_Q.bytes, 0);
	// All 25 packets leave the queue but only 10 are reported; the limit holds back reports, not
	// the draining.
	EXPECT_EQ(mmfix::heard().size(), 10u);
	// Within the same second the allowance stays spent; a second later
	// it is full again.
	fake::uptime_us += 999999;
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(ip_swqueue_enqueue(&mismatch_Q, chain(b, 20)), 0);
	swi_ipmismatch(nullptr);
	EXPECT_EQ(mismatch_Q.packets, 0);
	EXPECT_EQ(mmfix::heard().size(), 10u);
	// This last microsecond completes the second since the previous full allowance, so 10 of the
	// next 12 packets are heard and the total reaches 20.
	fake::uptime_us += 1;
	for (int i = 0; i < 12; i++)
		ASSERT_EQ(ip_swqueue_enqueue(&mismatch_Q, chain(b, 20)), 0);
	swi_ipmismatch(nullptr);
	EXPECT_EQ(mmfix::heard().size(), 20u);
	// A full queue refuses and counts a drop.
	mismatch_Q.packet_limit = 0;
	uint32_t drops = mismatch_Q.drops;
	struct mbuf *m = chain(b, 20);
	// A refused packet stays with the caller, which is why it is freed here.
	EXPECT_EQ(ip_swqueue_enqueue(&mismatch_Q, m), ENOBUFS);
	EXPECT_EQ(mismatch_Q.drops, drops + 1);
	m_freem(m);
	mismatch_Q.packet_limit = 200;
	ip_mismatch_rate = old_rate;
}

TEST(IpOptions, ScanRows)
{
	// Each row is laid behind 20 zero bytes, so the header's own length field reads 0 and the scan
	// must go by the length passed in. In {7, 9, 0, 0} the option would end at byte 29 of a
	// 24-byte header. In the last row kind 99 is stepped over and sets no bit.
	struct Row {
		std::vector<uint8_t> opts;
		uint32_t bits;
	} rows[] = {
	    {{131, 3, 4, 0}, IPOPTB_LSRR},
	    {{137, 3, 4, 0}, IPOPTB_SSRR},
	    {{1, 1, 68, 4, 5, 0, 148, 4, 0, 0}, IPOPTB_TS | IPOPTB_RA},
	    {{130, 3, 0, 136, 4, 0, 0, 0}, IPOPTB_SEC | IPOPTB_SATID},
	    {{0, 7, 3, 4}, 0},                      // end of list first
	    {{7, 1, 131, 3}, 0},                    // length below 2 stops
	    {{7, 9, 0, 0}, 0},                      // length past the header stops
	    {{1, 1, 1, 7}, 0},                      // a lone kind byte stops
	    {{148, 4, 0, 0, 99, 4, 0, 0}, IPOPTB_RA},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> ip(20, 0);
		ip.insert(ip.end(), r.opts.begin(), r.opts.end());
		EXPECT_EQ(ip_scan_options(ip.data(), (int)ip.size()), r.bits);
	}
}

} // namespace
