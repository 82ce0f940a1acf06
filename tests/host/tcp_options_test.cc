// TCP options, segment sizes and digests: the option parser's rows, the
// MSS and window choices from a route's metrics, signatures against
// Python's hashlib over an RFC 2385 layout, and the authentication check's
// verdicts with their messages.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_time.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/route/route.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/tcp_var.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "vm/uma.h"

namespace {

TEST(TcpOptions, ParserRows)
{
	kfix::enter();
	const uint32_t sack_before = tcpstat.sack_rcv_blocks;
	struct {
		const char *what;
		std::vector<uint8_t> b;
		int syn;
		uint32_t flags;
	} rows[] = {
	    {"mss on syn", {2, 4, 0x05, 0xb4}, 1, TOF_MSS},
	    {"mss without syn ignored", {2, 4, 0x05, 0xb4}, 0, 0},
	    {"scale 15 taken as 14", {3, 3, 15}, 1, TOF_SCALE},
	    {"scale without syn ignored", {3, 3, 2}, 0, 0},
	    {"sack permitted on syn", {4, 2}, 1, TOF_SACKPERM},
	    {"sack permitted without syn ignored", {4, 2}, 0, 0},
	    {"timestamps on any segment", {8, 10, 0, 0, 0, 7, 0, 0, 0, 0}, 0, TOF_TS},
	    {"signature on any segment", {19, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
					  16},
	     0, TOF_SIGNATURE},
	    {"bad length stops the walk", {2, 4, 0x05, 0xb4, 3, 1, 9}, 1, TOF_MSS},
	    {"length beyond the bytes stops", {1, 2, 9}, 1, 0},
	    {"end of list stops", {0, 2, 4, 0x05, 0xb4}, 1, 0},
	    {"wrong mss length skipped", {2, 5, 0, 0, 0, 3, 3, 1}, 1, TOF_SCALE},
	    {"one no-op is one byte", {1, 2, 4, 0x05, 0xb4}, 1, TOF_MSS},
	    {"sack of no blocks ignored", {5, 2}, 0, 0},
	    {"scale below the cap kept", {3, 3, 7}, 1, TOF_SCALE},
	    {"length 1 stops the walk", {9, 1, 2, 4, 0x05, 0xb4}, 1, 0},
	};
	for (auto &r : rows) {
		struct tcpopt to{};
		tcp_dooptions(&to, r.b.data(), (int)r.b.size(), r.syn);
		EXPECT_EQ(to.to_flags, r.flags) << r.what;
		if (r.flags == TOF_MSS) {
			EXPECT_EQ(to.to_mss, 1460) << r.what;
		}
		if (r.flags == TOF_SCALE && r.b[0] == 3) {
			EXPECT_EQ(to.to_wscale, r.b[2] < 14 ? r.b[2] : 14) << r.what;
		}
		EXPECT_EQ(to.to_nsacks, 0) << r.what;
	}
	EXPECT_EQ(tcpstat.sack_rcv_blocks, sack_before);
	// A length beyond the counted bytes stops the walk even when the bytes
	// after them would make a whole option.
	uint8_t ts[10] = {8, 10, 0, 0, 0, 7, 0, 0, 0, 0};
	struct tcpopt to{};
	tcp_dooptions(&to, ts, 6, 0);
	EXPECT_EQ(to.to_flags, 0u);
}

TEST(TcpOptions, SackBlocksAndAuthenticationLengths)
{
	kfix::enter();
	uint32_t before = tcpstat.sack_rcv_blocks;
	uint8_t sack11[11] = {5, 11};
	struct tcpopt to{};
	tcp_dooptions(&to, sack11, 11, 0);
	EXPECT_EQ(to.to_nsacks, 0);
	EXPECT_EQ(tcpstat.sack_rcv_blocks, before);
	uint8_t sack2[18] = {5, 18};
	tcp_dooptions(&to, sack2, 18, 0);
	EXPECT_EQ(to.to_nsacks, 2);
	EXPECT_EQ(to.to_sacks, sack2 + 2);
	EXPECT_EQ(tcpstat.sack_rcv_blocks, before + 1);

	uint8_t auth31[31] = {101, 31, 7};
	memset(auth31 + 3, 0xab, 28);
	to = {};
	tcp_dooptions(&to, auth31, 31, 0);
	EXPECT_EQ(to.to_flags, (uint32_t)TOF_AUTH);
	EXPECT_EQ(to.to_digest_len, 28);
	EXPECT_EQ(to.to_keyid, 7);
	EXPECT_EQ(to.to_digest[27], 0xab);
	for (int i = 3; i < 31; i++)
		EXPECT_EQ(auth31[i], 0) << "digest byte " << i << " left in the packet";
	uint8_t auth32[32] = {101, 32, 7};
	memset(auth32 + 3, 0xab, 29);
	to = {};
	tcp_dooptions(&to, auth32, 32, 0);
	EXPECT_EQ(to.to_flags, 0u);
	EXPECT_EQ(to.to_digest_len, 29);
	EXPECT_EQ(auth32[3], 0xab);
	// The shortest authentication option carries one digest byte; one of
	// length 3 is no authentication option.
	uint8_t auth4[4] = {101, 4, 9, 0xcd};
	to = {};
	tcp_dooptions(&to, auth4, 4, 0);
	EXPECT_EQ(to.to_flags, (uint32_t)TOF_AUTH);
	EXPECT_EQ(to.to_digest_len, 1);
	EXPECT_EQ(to.to_digest[0], 0xcd);
	EXPECT_EQ(auth4[3], 0);
	uint8_t auth3[3] = {101, 3, 9};
	to = {};
	tcp_dooptions(&to, auth3, 3, 0);
	EXPECT_EQ(to.to_flags, 0u);
	EXPECT_EQ(to.to_digest_len, 0);
}

// Two authentication options in one segment: the record describes the
// digest last kept (key id, length, bytes), one too long for the record
// changes nothing, and every kept digest is zeroed in the packet.
TEST(TcpOptions, TwoAuthenticationOptions)
{
	struct Case {
		const char *name;
		uint8_t len1, key1, len2, key2;
		uint8_t want_len, want_key;
		bool zeroed1, zeroed2;
	} cases[] = {
		{"kept then too long", 5, 0x32, 38, 0x26, 2, 0x32, true, false},
		{"too long then kept", 38, 0x26, 5, 0x32, 2, 0x32, false, true},
		{"both kept", 5, 0x32, 7, 0x11, 4, 0x11, true, true},
	};
	for (const Case &c : cases) {
		kfix::enter();
		uint8_t area[44];
		memset(area, 0xab, sizeof area);
		area[0] = 101, area[1] = c.len1, area[2] = c.key1;
		uint8_t *second = area + c.len1;
		second[0] = 101, second[1] = c.len2, second[2] = c.key2;
		struct tcpopt to{};
		tcp_dooptions(&to, area, c.len1 + c.len2, 0);
		EXPECT_EQ(to.to_flags, (uint32_t)TOF_AUTH) << c.name;
		EXPECT_EQ(to.to_digest_len, c.want_len) << c.name;
		EXPECT_EQ(to.to_keyid, c.want_key) << c.name;
		EXPECT_EQ(to.to_digest[0], 0xab) << c.name;
		EXPECT_EQ(area[3] == 0, c.zeroed1) << c.name;
		EXPECT_EQ(second[3] == 0, c.zeroed2) << c.name;
	}
}

TEST(TcpOptions, EchoFromTheFutureIsAbsent)
{
	kfix::enter();
	int saved = ticks;
	ticks = 1000;
	uint8_t ts[10] = {8, 10, 0, 0, 0, 5};
	be32enc(ts + 6, 1001);
	struct tcpopt to{};
	tcp_dooptions(&to, ts, 10, 0);
	EXPECT_EQ(to.to_tsecr, 0u);
	EXPECT_EQ(to.to_tsval, 5u);
	be32enc(ts + 6, 999);
	tcp_dooptions(&to, ts, 10, 0);
	EXPECT_EQ(to.to_tsecr, 999u);
	be32enc(ts + 6, 1000); // an echo of this very tick is no future one
	tcp_dooptions(&to, ts, 10, 0);
	EXPECT_EQ(to.to_tsecr, 1000u);
	ticks = saved;
}

// A connection over a route clone whose metrics carry the MTU.
struct TcpSizes : ::testing::Test {
	struct inpcb inp{};
	struct tcpcb tp{};
	struct rtentry rt{};
	struct rmx_rec rec{};
	int saved_minmss = tcp_minmss, saved_dflt = tcp_mssdflt, saved_3390 = tcp_do_rfc3390;
	void SetUp() override
	{
		kfix::enter();
		rec.rmx_rd.rd_kind = RMX_KIND;
		rt.rt_data = &rec.rmx_rd;
		inp.inp_route = &rt;
		tp.t_inpcb = &inp;
		tp.flags = TF_PMTUD;
	}
	void TearDown() override
	{
		tcp_minmss = saved_minmss;
		tcp_mssdflt = saved_dflt;
		tcp_do_rfc3390 = saved_3390;
	}
	void route(uint32_t mtu)
	{
		rec.rmx_mtu = mtu;
	}
};

TEST_F(TcpSizes, OffersAndInitialWindows)
{
	struct {
		int offer;
		uint32_t peer_mss, max_seg, cwnd;
	} rows[] = {
	    {1460, 1460, 1460, 4380},
	    {536, 536, 536, 2144},
	    {40, 216, 216, 864},
	    // A huge offer: the segment never grows past the route, and
	    // neither does the first window.
	    {65535, 65535, 1460, 4380},
	    {0, 512, 512, 2048},
	};
	for (auto &r : rows) {
		route(1500);
		tp.peer_mss = 0;
		tp.max_seg = tp.max_seg_opts = 0;
		tcp_mss(&tp, r.offer);
		EXPECT_EQ(tp.peer_mss, r.peer_mss) << r.offer;
		EXPECT_EQ(tp.max_seg, r.max_seg) << r.offer;
		EXPECT_EQ(tp.cwnd, r.cwnd) << r.offer;
		EXPECT_EQ(rec.rmx_mss, r.peer_mss) << r.offer;
	}
}

TEST_F(TcpSizes, SegmentFromTheRoute)
{
	tp.flags |= TF_REQ_TSTMP;
	route(1500);
	tcp_set_maxseg(&tp, 1);
	EXPECT_EQ(tp.max_seg_opts, 1460u);
	EXPECT_EQ(tp.max_seg, 1448u);
	route(9000);
	tcp_set_maxseg(&tp, 1);
	EXPECT_EQ(tp.max_seg, 8192u);
	// Without timestamps agreed, a later evaluation keeps the 12 bytes.
	route(1500);
	tcp_set_maxseg(&tp, 0);
	EXPECT_EQ(tp.max_seg, 1460u);
	tp.offer_mss = 536;
	route(9000);
	tcp_set_maxseg(&tp, 0);
	EXPECT_EQ(tp.max_seg, 536u);
	tp.offer_mss = 0;
	tp.table_mss = 1000;
	tcp_set_maxseg(&tp, 0);
	EXPECT_EQ(tp.max_seg, 1000u);
	tp.table_mss = 0;
	inp.inp_route = nullptr;
	tcp_set_maxseg(&tp, 0);
	EXPECT_EQ(tp.max_seg, 512u);
	tcp_mss(&tp, 1460);
	EXPECT_EQ(tp.max_seg, (uint32_t)tcp_mssdflt);
}

TEST_F(TcpSizes, MetricsSeedTheTimers)
{
	int saved_hz = hz;
	hz = 100;
	route(1500);
	rec.rmx_rtt = 200000;    // 200 ms
	rec.rmx_rttvar = 50000;
	rec.rmx_ssthresh = 1000;
	tp.rto_min = 100;
	tcp_mss(&tp, 1460);
	EXPECT_EQ(tp.srtt, 200000 / (1000000 / (32 * 100)));
	EXPECT_EQ(tp.rttvar, 50000 / (1000000 / (16 * 100)));
	EXPECT_EQ(tp.ssthresh, 2 * 1460u);
	hz = saved_hz;
}

// An RTT sample from an echo reply far in the past, first or after a
// small one, leaves the estimators positive and the timeout at its cap.
TEST_F(TcpSizes, HugeRttSamplesStayInRange)
{
	const int first[] = {0, 3};
	const int huge[] = {1 << 24, 779970853, INT32_MAX};
	for (int f : first)
		for (int h : huge) {
			tp.srtt = tp.rttvar = 0;
			tp.rtt_best = ~0u;
			tp.rto_min = 2;
			if (f != 0)
				tcp_xmit_timer(&tp, f);
			for (int i = 0; i < 8; i++) {
				tcp_xmit_timer(&tp, h);
				EXPECT_GT(tp.srtt, 0) << f << " then " << h;
				EXPECT_GT(tp.rttvar, 0) << f << " then " << h;
				EXPECT_EQ(tp.rto, 64 * hz) << f << " then " << h;
			}
		}
}

// A 20-byte IPv4 header, a TCP header with a signature option, and data.
struct Segment {
	uint8_t buf[20 + 40 + 16]{};
	struct mbuf *m = nullptr;
	int data = 11;
	Segment(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t win, bool with_data)
	{
		uint8_t *ip = buf;
		ip[0] = 0x45;
		ip[9] = 6;
		uint8_t s[4] = {10, 0, 0, 1}, d[4] = {10, 0, 0, 2};
		memcpy(ip + 12, s, 4);
		memcpy(ip + 16, d, 4);
		uint8_t *th = ip + 20;
		be16enc(th, 1000);
		be16enc(th + 2, 2000);
		be32enc(th + 4, seq);
		be32enc(th + 8, ack);
		th[12] = (40 / 4) << 4;
		th[13] = flags;
		be16enc(th + 14, win);
		th[16] = 0x12;
		th[17] = 0x34;
		uint8_t opt[4] = {1, 1, 19, 18};
		memcpy(th + 20, opt, 4);
		if (!with_data)
			data = 0;
		memcpy(th + 40, "hello, peer", (size_t)data);
		m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 60 + data;
		memcpy(mtod(m, uint8_t *), buf, (size_t)m->m_len);
	}
	~Segment() { m_freem(m); }
	uint8_t *ip() { return mtod(m, uint8_t *); }
	uint8_t *th() { return ip() + 20; }
};

std::string hex(const uint8_t *p)
{
	std::string s;
	char b[3];
	for (int i = 0; i < 16; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

struct TcpDigest : ::testing::Test {
	void *key = nullptr;
	void SetUp() override
	{
		kfix::enter();
		uint32_t l, f;
		uint8_t a[4] = {10, 0, 0, 2}, b[4] = {10, 0, 0, 1};
		memcpy(&l, a, 4);
		memcpy(&f, b, 4);
		ASSERT_EQ(tcp_setkey(0, l, f, "kestova-secret", 14), 0);
		key = tcp_getkey(0, l, f);
		ASSERT_NE(key, nullptr);
	}
	void TearDown() override
	{
		tcp_freekey(key);
		uint32_t l, f;
		uint8_t a[4] = {10, 0, 0, 2}, b[4] = {10, 0, 0, 1};
		memcpy(&l, a, 4);
		memcpy(&f, b, 4);
		tcp_setkey(0, l, f, nullptr, 0);
	}
};

// Expected values from Python's hashlib.md5 over pseudo header, the
// option-less header with a zero checksum, the data and the key.
TEST_F(TcpDigest, MatchesTheReference)
{
	Segment s(0x01020304, 0x0a0b0c0d, 0x18, 4096, true);
	uint8_t res[16];
	ASSERT_EQ(tcp_compute_digest(s.m, s.ip(), s.th(), 40 + s.data, 60, res, key, 0), 0);
	EXPECT_EQ(hex(res), "6aac9371508e733a68c80699526da2d6");
	Segment syn(0xfffffff0, 0, 0x02, 65535, false);
	syn.th()[16] = syn.th()[17] = 0;
	ASSERT_EQ(tcp_compute_digest(syn.m, syn.ip(), syn.th(), 40, 60, res, key, 0), 0);
	EXPECT_EQ(hex(res), "883a1fa8239de0ad56056f9456c52b52");
	EXPECT_EQ(tcp_compute_digest(s.m, s.ip(), s.th(), 40 + s.data, 60, res, nullptr, 0), -1);
}

TEST_F(TcpDigest, DataAcrossMbufsHashesTheSame)
{
	Segment s(0x01020304, 0x0a0b0c0d, 0x18, 4096, true);
	struct mbuf *tail = m_get(M_WAITOK, MT_DATA);
	memcpy(mtod(tail, uint8_t *), mtod(s.m, uint8_t *) + 65, 6);
	tail->m_len = 6;
	s.m->m_len = 65;
	s.m->m_next = tail;
	uint8_t res[16];
	ASSERT_EQ(tcp_compute_digest(s.m, s.ip(), s.th(), 40 + s.data, 60, res, key, 0), 0);
	EXPECT_EQ(hex(res), "6aac9371508e733a68c80699526da2d6");
}

// The check as input makes it: numbers in host order, options parsed.
int check(Segment &s, uint32_t tflags, void *key, const uint8_t *sig, struct tcpopt *to)
{
	if (sig != nullptr)
		memcpy(s.th() + 24, sig, 16);
	auto *th = (struct tcphdr *)s.th();
	th->th_seq = be32dec(&th->th_seq);
	th->th_ack = be32dec(&th->th_ack);
	th->th_win = be16dec(&th->th_win);
	th->th_urp = be16dec(&th->th_urp);
	*to = {};
	tcp_dooptions(to, s.th() + 20, sig != nullptr ? 20 : 0, 0);
	return tcp_auth_ok(s.m, s.ip(), s.th(), to, 40 + s.data, 60, tflags, to->to_flags, key);
}

TEST_F(TcpDigest, AuthenticationVerdictsAndMessages)
{
	int saved = configured_log_level;
	configured_log_level = 7;
	uint8_t good[16], bad[16], bad_first[16];
	{
		Segment s(0x01020304, 0x0a0b0c0d, 0x18, 4096, true);
		ASSERT_EQ(tcp_compute_digest(s.m, s.ip(), s.th(), 40 + s.data, 60, good, key, 0), 0);
	}
	memcpy(bad, good, 16);
	bad[15] ^= 1;
	memcpy(bad_first, good, 16);
	bad_first[0] ^= 0x80;
	struct {
		const char *what;
		uint32_t tflags;
		const uint8_t *sig;
		bool keyed;
		int ok;
		const char *msg;
	} rows[] = {
	    {"signed and required", TF_MD5_DIGEST, good, true, 1, nullptr},
	    {"one bit off", TF_MD5_DIGEST, bad, true, 0, "wrong MD5 digest"},
	    {"first byte off", TF_MD5_DIGEST, bad_first, true, 0, "wrong MD5 digest"},
	    {"no key is no match", TF_MD5_DIGEST, good, false, 0, "wrong MD5 digest"},
	    {"required, absent", TF_MD5_DIGEST, nullptr, true, 0, "missing MD5 digest"},
	    {"present, not required", 0, good, true, 0, "unexpectedly has MD5 digest"},
	    {"auth required, absent", TF_AUTH_DIGEST, nullptr, true, 0, "missing AUTH digest"},
	    {"neither", 0, nullptr, true, 1, nullptr},
	};
	for (auto &r : rows) {
		Segment s(0x01020304, 0x0a0b0c0d, 0x18, 4096, true);
		fake::console.clear();
		struct tcpopt to;
		EXPECT_EQ(check(s, r.tflags, r.keyed ? key : nullptr, r.sig, &to), r.ok) << r.what;
		if (r.msg != nullptr && !fake::console.empty()) {
			EXPECT_NE(fake::console.find(std::string("tcp_auth_ok: Packet from 10.0.0.1:1000 ") +
						     r.msg),
				  std::string::npos)
			    << r.what << ": " << fake::console;
		}
	}
	configured_log_level = saved;
}

TEST_F(TcpDigest, UnexpectedAuthOptionIsNamedAuth)
{
	int saved = configured_log_level;
	configured_log_level = 7;
	Segment s(1, 2, 0x10, 100, true);
	uint8_t *opt = s.th() + 20;
	uint8_t a[20] = {101, 19, 3};
	memcpy(opt, a, 20);
	auto *th = (struct tcphdr *)s.th();
	(void)th;
	struct tcpopt to{};
	tcp_dooptions(&to, opt, 20, 0);
	ASSERT_EQ(to.to_flags, (uint32_t)TOF_AUTH);
	fake::console.clear();
	EXPECT_EQ(tcp_auth_ok(s.m, s.ip(), s.th(), &to, 40 + s.data, 60, 0, to.to_flags, key), 0);
	// The shared limiter lets the first message of the run through, then
	// about one a second.
	if (!fake::console.empty()) {
		EXPECT_NE(fake::console.find("unexpectedly has AUTH digest"), std::string::npos)
		    << fake::console;
	}
	// An authentication digest of a length our 16 bytes cannot fill never
	// matches.
	EXPECT_EQ(tcp_digest_ok(s.m, s.ip(), s.th(), 40 + s.data, 60, &to, key, 101), 0);
	configured_log_level = saved;
}

// The three messages share one limiter: after a quiet spell a burst of ten,
// then about one a second; a suppressed message leaves the verdict alone.
TEST_F(TcpDigest, MessagesShareOneLimiter)
{
	int saved = configured_log_level;
	configured_log_level = 4;
	auto count = [] {
		size_t n = 0;
		for (size_t at = 0; (at = fake::console.find("tcp_auth_ok: Packet from", at)) !=
				    std::string::npos;
		     at++)
			n++;
		return n;
	};
	auto reject = [&](uint32_t tflags, const uint8_t *sig) {
		Segment s(0x01020304, 0x0a0b0c0d, 0x18, 4096, true);
		struct tcpopt to;
		EXPECT_EQ(check(s, tflags, key, sig, &to), 0);
	};
	uint8_t sig[16] = {1};
	reject(TF_MD5_DIGEST, nullptr); // whatever earlier cases left of the bucket
	struct {
		const char *what;
		int64_t quiet_us;
		int sent;
		size_t shown;
	} rows[] = {
	    {"a quiet minute fills the bucket", 60000000, 12, 10},
	    {"one second more lets one through", 1000000, 3, 1},
	    {"half a second is not enough", 500000, 2, 0},
	    {"another half second is", 500000, 2, 1},
	};
	for (auto &r : rows) {
		fake::uptime_us += r.quiet_us;
		fake::console.clear();
		for (int i = 0; i < r.sent; i++) {
			// The kinds of rejection take turns; they draw on one bucket.
			if (i % 3 == 0)
				reject(TF_MD5_DIGEST, nullptr);
			else if (i % 3 == 1)
				reject(0, sig);
			else
				reject(TF_MD5_DIGEST, sig);
		}
		EXPECT_EQ(count(), r.shown) << r.what << ": " << fake::console;
	}
	fake::uptime_us += 60000000;
	fake::console.clear();
	reject(TF_AUTH_DIGEST, nullptr);
	EXPECT_NE(fake::console.find("tcp_auth_ok: Packet from 10.0.0.1:1000 missing AUTH digest\n"),
		  std::string::npos)
	    << fake::console;
	fake::uptime_us += 60000000;
	fake::console.clear();
	reject(TF_MD5_DIGEST, nullptr);
	EXPECT_NE(fake::console.find("tcp_auth_ok: Packet from 10.0.0.1:1000 missing MD5 digest\n"),
		  std::string::npos)
	    << fake::console;
	configured_log_level = saved;
}

} // namespace
