// IPv4 output helpers: the forwarding TTL checksum update against a full
// recompute for every stored value, fragmentation over rows and random
// chains (payload reassembled and compared), the option copy of later
// fragments, the adjustments of ip_flush, the ARP expiry queues against a
// model, the jitter's range, local next hops shared across families and
// tables, the rewrite string for 0-2 VLAN tags, and the family MTU rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "kern_fixture.h"
#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "net/link/if_ether.h"
#include "net/if/if_local.h"
#include "net/if/if_sul.h"
#include "net/link/if_loop.h"
#include "net/nexthop/rnh_indr.h"
#include "net/route/route.h"
#include "net/route/rt_cos.h"
#include "net/route/rt_redirect.h"
#include "netinet/if_arp.h"
#include "netinet/in_cksum.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/socketvar.h"
#include "fake_swi.h"
#include "dfw_ref.h"
#include "bpf_tap_stub.h"
#include "fake_time.h"
#include "rnh_fixture.h"
#include "sys/endian.h"
#include "sys/callout.h"
#include "sys/mbuf.h"

extern "C" struct callout ipport_callout __attribute__((weak));

extern "C" int configured_log_level;
extern "C" {
void rip_init(void);
int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control);
extern struct pr_usrreqs rip_usrreqs;
extern struct inpcbinfo ripcbinfo;
}

namespace {

uint16_t full_cksum(const uint8_t *p, int len)
{
	uint32_t s = 0;
	for (int i = 0; i < len; i += 2)
		s += (uint32_t)(p[i] << 8 | p[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

std::vector<uint8_t> ip_packet(int hlen, int total, uint16_t off = 0)
{
	std::vector<uint8_t> b(total, 0);
	b[0] = (uint8_t)(0x40 | hlen / 4);
	b[2] = (uint8_t)(total >> 8);
	b[3] = (uint8_t)total;
	b[4] = 0x12;
	b[5] = 0x34;
	b[6] = (uint8_t)(off >> 8);
	b[7] = (uint8_t)off;
	b[8] = 64;
	b[9] = 17;
	const uint8_t s[4] = {192, 0, 2, 2}, d[4] = {198, 51, 100, 7};
	memcpy(&b[12], s, 4);
	memcpy(&b[16], d, 4);
	for (int i = hlen; i < total; i++)
		b[i] = (uint8_t)(i * 7 + 3);
	uint16_t c = full_cksum(b.data(), hlen);
	b[10] = (uint8_t)(c >> 8);
	b[11] = (uint8_t)c;
	return b;
}

// The packet in mbufs whose lengths follow cuts (the rest in the last).
struct mbuf *to_chain(const std::vector<uint8_t> &b, const std::vector<int> &cuts)
{
	struct mbuf *head = nullptr, **tail = &head;
	size_t at = 0;
	for (size_t i = 0; at < b.size(); i++) {
		int n = i < cuts.size() ? cuts[i] : (int)(b.size() - at);
		n = std::min<int>({n, (int)(b.size() - at), 2048});
		bool big = n > (i == 0 ? MHLEN : MLEN);
		struct mbuf *m = i == 0 ? (big ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
					       : m_gethdr(M_NOWAIT, MT_DATA))
					: (big ? m_getcl(M_NOWAIT, MT_DATA, 0) : m_get(M_NOWAIT, MT_DATA));
		memcpy(mtod(m, uint8_t *), b.data() + at, n);
		m->m_len = n;
		*tail = m;
		tail = &m->m_next;
		at += n;
	}
	head->m_pkthdr.len = (int)b.size();
	return head;
}

std::vector<uint8_t> bytes(struct mbuf *m)
{
	std::vector<uint8_t> v(m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)v.data());
	return v;
}

std::vector<struct mbuf *> unlink(struct mbuf *list)
{
	std::vector<struct mbuf *> v;
	while (list != nullptr) {
		struct mbuf *n = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		v.push_back(list);
		list = n;
	}
	return v;
}

struct IpOut : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		memset(&ipstat, 0, sizeof ipstat);
		fragoptlen = 0;
	}
	void TearDown() override
	{
		fragoptlen = 0;
		kfix::leave();
	}
};

// Where a locally sent packet's DSCP comes from: a filter's tag, then the
// connection's own DSCP when its socket asks for it, then the
// local-traffic setting; a packet whose features were applied takes
// neither the tag nor the setting. The ECN bits stay.
TEST_F(IpOut, LocalTrafficDscpSources)
{
	struct socket so{};
	struct inpcb inp{};
	inp.inp_socket = &so;
	inp.inp_dscp = 10;
	uint32_t saved_status = lt_feature_status, saved_dscp = lt_dscp;
	lt_dscp = 46;
	struct Row {
		const char *what;
		bool pcb, own, lt;
		int tag;          // a type-63 tag's value, or -1
		bool applied;     // a type-31 tag
		uint8_t tos;
		uint8_t start = 0x03;   // the type of service the packet had
	};
	const Row rows[] = {
	    {"nothing", true, false, false, -1, false, 0x03},
	    {"the socket's own", true, true, false, -1, false, 10 << 2 | 0x03},
	    {"a tag over the socket's", true, true, false, 20, false, 20 << 2 | 0x03},
	    {"the setting", true, false, true, -1, false, 46 << 2 | 0x03},
	    {"the socket's over the setting", true, true, true, -1, false, 10 << 2 | 0x03},
	    {"no PCB", false, true, true, -1, false, 46 << 2 | 0x03},
	    {"applied: the socket's still", true, true, true, 20, true, 10 << 2 | 0x03},
	    {"applied: no tag, no setting", true, false, true, 20, true, 0x03},
	    {"nothing on a marked packet", true, false, false, -1, false, 0xbb, 0xbb},
	    {"a tag of 0 clears the marking", true, false, false, 0, false, 0x03, 0xbb},
	    {"a socket's 0 clears the marking", true, true, false, -1, false, 0x03, 0xbb},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		so.so_options = r.own ? SO_PCB_DSCP : 0;
		lt_feature_status = r.lt ? 0x1 : 0;
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		ASSERT_NE(m, nullptr);
		uint8_t *ip = mtod(m, uint8_t *);
		memset(ip, 0, 20);
		ip[0] = 0x45;
		ip[1] = r.start;
		m->m_len = m->m_pkthdr.len = 20;
		inp.inp_dscp = r.start == 0x03 ? 10 : 0;
		if (r.tag >= 0) {
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_DSCP, 1, M_NOWAIT);
			ASSERT_NE(t, nullptr);
			*(uint8_t *)(t + 1) = (uint8_t)r.tag;
			m_tag_prepend(m, t);
		}
		if (r.applied) {
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_LT_APPLIED, 0, M_NOWAIT);
			ASSERT_NE(t, nullptr);
			m_tag_prepend(m, t);
		}
		set_local_traffic_ip4_dscp_bits(m, ip, r.pcb ? &inp : nullptr);
		EXPECT_EQ(ip[1], r.tos);
		m_freem(m);
	}
	lt_feature_status = saved_status;
	lt_dscp = saved_dscp;
}

TEST_F(IpOut, ForwardTtlChecksumMatchesRecomputeForEveryStoredValue)
{
	rnh_t nh{};
	ipforwarding = 1;
	int ok = 0;
	for (uint32_t v = 0; v < 65536; v++) {
		std::vector<uint8_t> b = ip_packet(20, 20);
		// Make the header's valid checksum v by choosing the identifier.
		b[4] = b[5] = 0;
		b[10] = (uint8_t)(v >> 8);
		b[11] = (uint8_t)v;
		uint16_t id = (uint16_t)~full_cksum(b.data(), 20);
		id = (uint16_t)~id;
		b[4] = (uint8_t)(id >> 8);
		b[5] = (uint8_t)id;
		if (full_cksum(b.data(), 20) != 0 && full_cksum(b.data(), 20) != 0xffff)
			continue;   // no identifier gives this value
		struct mbuf *m = to_chain(b, {});
		ASSERT_EQ(ip_forward(&nh, m), 1);
		uint8_t *p = mtod(m, uint8_t *);
		EXPECT_EQ(p[8], 63);
		uint16_t stored = (uint16_t)(p[10] << 8 | p[11]);
		p[10] = p[11] = 0;
		uint16_t want = full_cksum(p, 20);
		// 0x0000 and 0xffff are the same one's-complement value.
		bool same = stored == want || (stored == 0 && want == 0xffff) ||
			    (stored == 0xffff && want == 0);
		EXPECT_TRUE(same) << "stored " << std::hex << v << " became " << stored << " want "
				  << want;
		ok++;
		m_freem(m);
	}
	EXPECT_GT(ok, 65000);
	EXPECT_EQ(ipstat.ips_forward, (uint32_t)ok);
}

TEST_F(IpOut, ForwardRefusesTtlOneAndObeysTheSwitch)
{
	rnh_t nh{};
	std::vector<uint8_t> b = ip_packet(20, 40);
	b[8] = 1;
	EXPECT_EQ(ip_forward(&nh, to_chain(b, {})), 0);
	ipforwarding = 0;
	EXPECT_EQ(ip_forward(&nh, to_chain(ip_packet(20, 40), {})), 0);
	ipforwarding = 1;
	EXPECT_EQ(ipstat.ips_forward, 0u);
	// Bytes fe ff become 00 00, 10 20 become 11 20.
	for (auto [in, out] : {std::pair<uint16_t, uint16_t>{0xfeff, 0x0000}, {0x1020, 0x1120}}) {
		struct mbuf *m = to_chain(ip_packet(20, 40), {});
		uint8_t *p = mtod(m, uint8_t *);
		p[10] = (uint8_t)(in >> 8);
		p[11] = (uint8_t)in;
		ASSERT_EQ(ip_forward(&nh, m), 1);
		EXPECT_EQ((uint16_t)(p[10] << 8 | p[11]), out);
		m_freem(m);
	}
}

struct FragRow {
	int hlen, total, mtu;
	uint16_t off;
	std::vector<int> payloads;   // empty: refused with 40
};

// Checks one fragment list against the original packet.
void check_frags(const std::vector<uint8_t> &orig, struct mbuf *list, const FragRow &r,
		 int l2len, const uint8_t *l2)
{
	std::vector<struct mbuf *> frags = unlink(list);
	ASSERT_EQ(frags.size(), r.payloads.size());
	uint16_t off0 = (uint16_t)(orig[6] << 8 | orig[7]);
	int at = 0;
	for (size_t i = 0; i < frags.size(); i++) {
		struct mbuf *f = frags[i];
		EXPECT_EQ(f->m_next, nullptr) << "fragments are contiguous";
		std::vector<uint8_t> v = bytes(f);
		if (l2len != 0) {
			EXPECT_EQ(0, memcmp(v.data(), l2, l2len)) << i;
		}
		const uint8_t *ip = v.data() + l2len;
		int hl = (ip[0] & 0xf) * 4;
		int plen = (int)v.size() - l2len - hl;
		EXPECT_EQ(plen, r.payloads[i]) << i;
		EXPECT_EQ((ip[2] << 8 | ip[3]), hl + plen) << i;
		EXPECT_EQ(full_cksum(ip, hl), 0) << i;
		uint16_t off = (uint16_t)(ip[6] << 8 | ip[7]);
		EXPECT_EQ(off & 0x1fff, (off0 & 0x1fff) + at / 8) << i;
		bool last = i + 1 == frags.size();
		EXPECT_EQ((off & 0x2000) != 0, !last || (off0 & 0x2000)) << i;
		EXPECT_EQ(0, memcmp(ip + hl, orig.data() + r.hlen + at, plen)) << i;
		EXPECT_EQ(memcmp(ip + 12, orig.data() + 12, 8), 0);
		at += plen;
		m_freem(f);
	}
	EXPECT_EQ(at, r.total - r.hlen);
}

TEST_F(IpOut, FragmentRows)
{
	const FragRow rows[] = {
	    {20, 4000, 1500, 0, {1480, 1480, 1020}},
	    {20, 100, 27, 0, {}},
	    {20, 100, 20, 0, {}},
	    {20, 1500, 576, 0, {552, 552, 376}},
	    {20, 1000, 600, 0x2000 | 100, {576, 404}},   // a middle fragment
	    {20, 1000, 600, 0x4000, {}},                 // don't fragment
	};
	const uint8_t l2[14] = {2, 0, 0, 0, 0xaa, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56, 8, 0};
	for (int l2len : {0, 14})
		for (const FragRow &r : rows) {
			memset(&ipstat, 0, sizeof ipstat);
			std::vector<uint8_t> b = ip_packet(r.hlen, r.total, r.off);
			struct mbuf *out = (struct mbuf *)1;
			int e = ip_fragment(to_chain(b, {60, 700}), 0, r.mtu, (uint8_t)l2len, l2, &out);
			if (r.payloads.empty()) {
				EXPECT_EQ(e, EMSGSIZE) << r.mtu;
				EXPECT_EQ(out, nullptr);
				EXPECT_EQ(ipstat.ips_cantfrag, 1u);
				continue;
			}
			ASSERT_EQ(e, 0) << r.mtu;
			EXPECT_EQ(ipstat.ips_fragmented, 1u);
			check_frags(b, out, r, l2len, l2);
		}
}

TEST_F(IpOut, FragmentRandomChains)
{
	std::mt19937 rng(97);
	for (int round = 0; round < 300; round++) {
		int total = 40 + (int)(rng() % 6000);
		int mtu = 68 + (int)(rng() % 1500);
		std::vector<int> cuts;
		for (int n = (int)(rng() % 6); n > 0; n--)
			cuts.push_back(1 + (int)(rng() % 2500));
		if (!cuts.empty())
			cuts[0] = std::max(cuts[0], 20);
		std::vector<uint8_t> b = ip_packet(20, total);
		struct mbuf *out = nullptr;
		int e = ip_fragment(to_chain(b, cuts), 0, mtu, 0, nullptr, &out);
		ASSERT_EQ(e, 0);
		int per = (mtu - 20) & ~7;
		FragRow r{20, total, mtu, 0, {}};
		for (int at = 0; at < total - 20; at += per)
			r.payloads.push_back(std::min(per, total - 20 - at));
		if (total <= mtu) {
			// A packet that fits comes back whole.
			std::vector<struct mbuf *> one = unlink(out);
			EXPECT_EQ(one.size(), 1u);
			EXPECT_EQ(bytes(one[0]), b);
			m_freem(one[0]);
			continue;
		}
		check_frags(b, out, r, 0, nullptr);
	}
}

// Options: record route (not copied) then a security option (copied).
TEST_F(IpOut, LaterFragmentsCarryOnlyCopiedOptions)
{
	std::vector<uint8_t> opts = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 130, 11, 1, 2, 3, 4, 5,
				     6, 7, 8, 9, 0, 0};
	for (int fol : {0, 1}) {
		fragoptlen = fol;
		std::vector<uint8_t> b = ip_packet(20 + (int)opts.size(), 1044);
		std::copy(opts.begin(), opts.end(), b.begin() + 20);
		b[10] = b[11] = 0;
		uint16_t c = full_cksum(b.data(), 44);
		b[10] = (uint8_t)(c >> 8);
		b[11] = (uint8_t)c;
		struct mbuf *out = nullptr;
		ASSERT_EQ(ip_fragment(to_chain(b, {}), 0, 548, 0, nullptr, &out), 0);
		std::vector<struct mbuf *> f = unlink(out);
		ASSERT_EQ(f.size(), 2u);
		std::vector<uint8_t> first = bytes(f[0]), second = bytes(f[1]);
		EXPECT_EQ((first[0] & 0xf) * 4, 44);
		int hl = (second[0] & 0xf) * 4;
		EXPECT_EQ(hl, fol ? 44 : 32);
		EXPECT_EQ(0, memcmp(&second[20], &opts[11], 11));
		for (int i = 31; i < hl; i++)
			EXPECT_EQ(second[i], 0) << i;
		EXPECT_EQ(full_cksum(second.data(), hl), 0);
		EXPECT_EQ((int)second.size() - hl, 1000 - 504);
		for (struct mbuf *m : f)
			m_freem(m);
	}
}

// What a later fragment's header holds: the packet's fixed fields, and
// only the copied options when the packet is a datagram's first
// fragment, the whole header when it is itself a later one.
TEST_F(IpOut, LaterFragmentHeaderRows)
{
	const std::vector<uint8_t> opts = {7, 3, 4, 0x94, 4, 0, 0, 0};
	struct Row {
		const char *what;
		uint16_t off;
		std::vector<uint8_t> want;
	} rows[] = {
	    {"a datagram's first fragment", 0, {0x94, 4, 0, 0}},
	    {"a first fragment with more to come", 0x2000, {0x94, 4, 0, 0}},
	    {"a middle fragment", 0x2000 | 100, opts},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> b = ip_packet(28, 1028, r.off);
		std::copy(opts.begin(), opts.end(), b.begin() + 20);
		b[10] = b[11] = 0;
		uint16_t c = full_cksum(b.data(), 28);
		b[10] = (uint8_t)(c >> 8);
		b[11] = (uint8_t)c;
		struct mbuf *out = nullptr;
		ASSERT_EQ(ip_fragment(to_chain(b, {}), 0, 548, 0, nullptr, &out), 0) << r.what;
		std::vector<struct mbuf *> f = unlink(out);
		ASSERT_EQ(f.size(), 2u) << r.what;
		std::vector<uint8_t> later = bytes(f[1]);
		int hl = (later[0] & 0xf) * 4;
		EXPECT_EQ(hl, 20 + (int)r.want.size()) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(later.begin() + 20, later.begin() + hl), r.want) << r.what;
		for (int i : {1, 4, 5, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19})
			EXPECT_EQ(later[i], b[i]) << r.what << " byte " << i;
		EXPECT_EQ(full_cksum(later.data(), hl), 0) << r.what;
		uint16_t want_off = (uint16_t)((r.off & 0x1fff) + 520 / 8) | (r.off & 0x2000);
		EXPECT_EQ(later[6] << 8 | later[7], want_off) << r.what;
		for (struct mbuf *m : f)
			m_freem(m);
	}
}

TEST_F(IpOut, OptcopyEndsAtAZeroLength)
{
	// A copied option of length 0 would never advance.
	uint8_t src[60] = {0x4f};
	uint8_t opt[] = {1, 0x94, 0, 0x82, 4, 1, 2};
	memcpy(src + 20, opt, sizeof opt);
	uint8_t dst[60];
	memset(dst, 0xee, sizeof dst);
	EXPECT_EQ(ip_optcopy(src, dst), 4);
	EXPECT_EQ(dst[20], 1);
	EXPECT_EQ(dst[21], 0);
	// A length past the end is cut to what is left.
	uint8_t src2[24] = {0x46};
	uint8_t opt2[] = {0x82, 9, 7, 7};
	memcpy(src2 + 20, opt2, 4);
	EXPECT_EQ(ip_optcopy(src2, dst), 4);
	EXPECT_EQ(0, memcmp(dst + 20, opt2, 4));
}

// The options later fragments carry, byte for byte: no-operation bytes
// wherever they stand, copied options whole, the end of the list and a
// lone byte at the end stop the walk; the byte after the options (0x55)
// must never be read as one.
TEST_F(IpOut, OptcopyRows)
{
	struct Row {
		const char *what;
		std::vector<uint8_t> opts;
		int fol;
		std::vector<uint8_t> want;
	} rows[] = {
	    {"no-operation before a copied option", {1, 0x94, 4, 0, 0, 0, 0, 0}, 0,
	     {1, 0x94, 4, 0, 0, 0, 0, 0}},
	    {"no-operation in the last byte", {0x82, 7, 9, 9, 9, 9, 9, 1}, 0,
	     {0x82, 7, 9, 9, 9, 9, 9, 1}},
	    {"end of list with bytes after it", {0, 2, 0x82, 2}, 0, {}},
	    {"copied option in the last two bytes", {1, 1, 0x82, 2}, 0, {1, 1, 0x82, 2}},
	    {"a lone byte at the end", {1, 1, 1, 0x82}, 0, {1, 1, 1, 0}},
	    {"record route skipped, padded to 4", {7, 3, 4, 0x94, 4, 0, 0, 0}, 0, {0x94, 4, 0, 0}},
	    {"record route skipped, padded to the options", {7, 3, 4, 0x94, 4, 0, 0, 0}, 1,
	     {0x94, 4, 0, 0, 0, 0, 0, 0}},
	};
	for (const Row &r : rows) {
		uint8_t src[64] = {};
		src[0] = (uint8_t)(0x40 | ((20 + r.opts.size()) / 4));
		memcpy(src + 20, r.opts.data(), r.opts.size());
		src[20 + r.opts.size()] = 0x55;
		uint8_t dst[64];
		memset(dst, 0xee, sizeof dst);
		fragoptlen = r.fol;
		int n = ip_optcopy(src, dst);
		fragoptlen = 0;
		EXPECT_EQ(n, (int)r.want.size()) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(dst + 20, dst + 20 + (n > 0 ? n : 0)), r.want) << r.what;
		EXPECT_EQ(dst[20 + (n > 0 ? n : 0)], 0xee) << r.what;
	}
}

int sent_lens[8], nsent, send_result;
int record_send(void *, struct mbuf *m)
{
	sent_lens[nsent++] = m->m_pkthdr.len;
	m_freem(m);
	return nsent == 2 ? send_result : 0;
}

TEST_F(IpOut, FlushAdjustsEachPacketAndStopsAtTheFirstError)
{
	struct Row {
		int first, total, adj, want_len;
	};
	const Row rows[] = {
	    {40, 100, 14, 86},    // in place
	    {10, 100, 14, 86},    // through the general trim
	    {40, 100, -6, 94},    // the tail
	    {40, 100, 40, 60},    // not smaller than the first mbuf: general trim
	    {40, 100, 0, 100},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> b = ip_packet(20, r.total);
		nsent = 0;
		send_result = 0;
		struct mbuf *m = to_chain(b, {r.first});
		EXPECT_EQ(ip_flush(m, r.adj, record_send, nullptr), 0);
		ASSERT_EQ(nsent, 1);
		EXPECT_EQ(sent_lens[0], r.want_len) << r.first << " " << r.adj;
	}
	// Three packets, the second send fails: the third is freed unsent.
	struct mbuf *a = to_chain(ip_packet(20, 60), {}), *b = to_chain(ip_packet(20, 70), {}),
		    *c = to_chain(ip_packet(20, 80), {});
	a->m_nextpkt = b;
	b->m_nextpkt = c;
	nsent = 0;
	send_result = ENOBUFS;
	EXPECT_EQ(ip_flush(a, 0, record_send, nullptr), ENOBUFS);
	EXPECT_EQ(nsent, 2);
}

// The ARP queues against a model: a multimap of expiry to entries.
TEST_F(IpOut, ArpQueuesKeepSiblingsAndCounters)
{
	std::mt19937 rng(129);
	const int N = 200;
	std::vector<std::vector<uint8_t>> store(N, std::vector<uint8_t>(sizeof(struct arpnh)));
	std::vector<struct arpnh *> an(N);
	std::multimap<uint32_t, int> model;
	struct patricia_root root{};
	uint32_t base_size = arp_cache_size, base_same = arp_same_expire;
	for (int i = 0; i < N; i++) {
		an[i] = (struct arpnh *)store[i].data();
		an[i]->an_expire = 1000 + (uint32_t)(rng() % 40);   // many equal times
		an[i]->an_queue = 1;
		arp_node_insert(&root, an[i]);
		model.emplace(an[i]->an_expire, i);
	}
	auto check = [&] {
		std::multiset<std::pair<uint32_t, int>> got, want;
		uint32_t last = 0;
		for (struct arpnh *e = arp_node_get_next_expiry_node(&root, nullptr); e != nullptr;
		     e = arp_node_get_next_expiry_node(&root, e)) {
			EXPECT_GE(e->an_expire, last);
			last = e->an_expire;
			got.emplace(e->an_expire, (int)(std::find(an.begin(), an.end(), e) - an.begin()));
		}
		for (auto &[k, v] : model)
			want.emplace(k, v);
		EXPECT_EQ(got, want);
		std::map<uint32_t, int> per;
		for (auto &[k, v] : model)
			per[k]++;
		EXPECT_EQ(arp_cache_size - base_size, model.size());
		EXPECT_EQ(arp_same_expire - base_same, model.size() - per.size());
	};
	check();
	std::vector<int> order(N);
	for (int i = 0; i < N; i++)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), rng);
	for (int k = 0; k < N; k++) {
		int i = order[k];
		arp_node_remove(&root, an[i]);
		for (auto it = model.begin(); it != model.end(); ++it)
			if (it->second == i) {
				model.erase(it);
				break;
			}
		if (k % 17 == 0)
			check();
	}
	check();
	// A sibling without a predecessor is counted, not removed.
	uint32_t bad = arp_bad_remove;
	an[0]->an_prev_same = nullptr;
	an[0]->an_key = 0xdeadbeef;
	an[1]->an_expire = 5;
	arp_node_insert(&root, an[1]);
	arp_node_remove(&root, an[0]);
	EXPECT_EQ(arp_bad_remove, bad + 1);
	arp_node_remove(&root, an[1]);
	EXPECT_EQ(arp_cache_size, base_size);
}

TEST_F(IpOut, ArpJitterStaysWithinAQuarter)
{
	for (uint32_t t : {0u, 1u, 2u, 3u, 8u, 150u, 12000u})
		for (uint32_t rnd : {0u, 1u, 7u, 12345u, 0xffffffffu}) {
			uint32_t d = arp_jitter(t, rnd);
			EXPECT_GE(4 * d + 4, 3 * t) << t;
			EXPECT_LT(4 * d, 5 * t + 4) << t;
		}
	EXPECT_EQ(arp_jitter(8, 0), 6u);
	EXPECT_EQ(arp_jitter(8, 3), 9u);
}

// A fake Ethernet device, unit and family for the rewrite and MTU rows.
struct EtherUnit {
	ifd_t dev{};
	ifl_t ifl{};
	iff_t iff{};
	struct ether_vlan_tag tag{};
	EtherUnit()
	{
		auto *rec = (struct ether_lladdr_rec *)dev.ifd_lladdr_recs[0];
		const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
		memcpy(rec->la_addr, mac, 6);
		dev.ifd_media.ifm_mtu = 1514;
		dev.ifd_media.ifm_hdrlen = 14;
		ifl.ifl_dev = &dev;
		ifl.ifl_mtu = 1514;
		iff.iff_ifl = &ifl;
	}
	void tags(int n, bool two_hw)
	{
		ifl.ifl_vlan_tag = n < 0 ? nullptr : &tag;
		be16enc(&tag.vt_ntags, (uint16_t)n);
		be16enc(&tag.vt_outer_tpid, 0x88a8);
		be16enc(&tag.vt_outer_vid, 100);
		be16enc(&tag.vt_inner_tpid, 0x8100);
		be16enc(&tag.vt_inner_vid, 200);
		dev.ifd_media.ifm_features = two_hw ? 0x08 : 0;
	}
};

TEST_F(IpOut, RewriteForZeroToTwoTags)
{
	struct Row {
		int ntags;
		bool two_hw;
		std::vector<uint8_t> after_macs;
	};
	const Row rows[] = {
	    {-1, false, {0x08, 0x00}},
	    {0, false, {0x88, 0xa8, 0, 100, 0x08, 0x00}},
	    {1, true, {0x88, 0xa8, 0, 100, 0x08, 0x00}},
	    {2, false, {0x81, 0x00, 0, 200, 0x08, 0x00}},
	    {2, true, {0x88, 0xa8, 0, 100, 0x81, 0x00, 0, 200, 0x08, 0x00}},
	    {3, true, {}},
	};
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
	for (const Row &r : rows) {
		EtherUnit u;
		u.tags(r.ntags, r.two_hw);
		std::vector<uint8_t> store(sizeof(struct arpnh) + 26);
		auto *an = (struct arpnh *)store.data();
		EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr), 1);
		if (r.after_macs.empty()) {
			EXPECT_EQ(an->an_rewrite_len, 0);
			continue;
		}
		ASSERT_EQ(an->an_rewrite_len, 12 + r.after_macs.size()) << r.ntags;
		EXPECT_EQ(0, memcmp(an->an_rewrite, peer, 6));
		EXPECT_EQ(0, memcmp(an->an_rewrite + 6, in_ether_getenaddr(&u.iff), 6));
		EXPECT_EQ(0, memcmp(an->an_rewrite + 12, r.after_macs.data(), r.after_macs.size()));
		EXPECT_GE(in_ether_getl2len(&u.iff), an->an_rewrite_len);
		// The same MAC again changes nothing; a new one is written.
		EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr), 0);
		const uint8_t other[6] = {2, 0, 0, 0, 0xbb, 2};
		EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, other, nullptr, nullptr), 1);
		EXPECT_EQ(0, memcmp(an->an_rewrite, other, 6));
	}
}

// A family on Ethernet needs its route table: these start the tables.
struct IpOutFamily : rnhfix::State {};

TEST_F(IpOutFamily, FamilyMtuRows)
{
	struct Row {
		uint32_t want;
		int err;
		uint32_t mtu;
	};
	const Row rows[] = {{0, 0, 1500}, {1, EINVAL, 0}, {63, EINVAL, 0}, {64, 0, 64},
			    {576, 0, 576}, {1500, 0, 1500}, {9000, 0, 1500}};
	for (const Row &r : rows) {
		EtherUnit u;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		req.ir_mtu = r.want;
		iff_t *iff = nullptr;
		EXPECT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, nullptr), r.err)
		    << r.want;
		if (r.err != 0)
			continue;
		ASSERT_NE(iff, nullptr);
		EXPECT_EQ(in_ether_iff_mtu(iff), r.mtu) << r.want;
		EXPECT_EQ(iff->iff_procs, &in_ether_linkprocs.fam);
		EXPECT_TRUE((iff->iff_flags >> 32) & 0x800);
		// A change to the unnumbered flag is refused.
		req.ir_base.fr_flags = 0x20000000;
		EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 2, &req, nullptr, nullptr), EOPNOTSUPP);
		req.ir_base.fr_flags = 0;
		req.ir_mtu = 600;
		EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 2, &req, nullptr, nullptr), 0);
		EXPECT_EQ(in_ether_iff_mtu(iff), 600u);
		EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
		EXPECT_EQ(iff, nullptr);
	}
	EtherUnit u;
	u.ifl.ifl_type = 62;
	struct in_ether_iff_req req{};
	iff_t *iff = nullptr;
	ASSERT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, nullptr), 0);
	EXPECT_EQ(iff->iff_procs, &in_ether_p2p_procs.fam);
	EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 9, &req, nullptr, nullptr), EOPNOTSUPP);
	EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
}

// The family names only its neighbours by unit and MAC: its other next
// hops (a subnet's resolve next hop, receive and broadcast ones) are no
// ARP entries and get no image.
TEST_F(IpOut, ReplicationImageOnlyForNeighbours)
{
	EtherUnit u;
	strcpy(u.dev.ifd_name, "fxp0");
	u.ifl.ifl_subunit = 2;
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 2};
	struct Row {
		uint8_t type;
		bool image;
	} rows[] = {{RNH_UNICAST, true}, {RNH_DISCARD, true}, {RNH_RESOLVE, false},
		    {RNH_RECEIVE, false}, {RNH_BCAST, false}};
	for (const Row &r : rows) {
		std::vector<uint8_t> store(sizeof(struct arpnh) + 26);
		auto *an = (struct arpnh *)store.data();
		an->an_rnh.rnh_iff = &u.iff;
		in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr);
		an->an_rnh.rnh_type = r.type;
		const uint8_t *img = nullptr;
		int len = in_ether_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &img);
		EXPECT_EQ(len, r.image ? 18 + 6 : 0) << (int)r.type;
		EXPECT_EQ(img != nullptr, r.image) << (int)r.type;
	}
}

TEST_F(IpOut, ReplicationImageRefusesALongName)
{
	EtherUnit u;
	std::vector<uint8_t> store(sizeof(struct arpnh) + 26);
	auto *an = (struct arpnh *)store.data();
	an->an_rnh.rnh_iff = &u.iff;
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
	in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr);
	strcpy(u.dev.ifd_name, "fxp0");
	u.ifl.ifl_subunit = 7;
	const uint8_t *img = nullptr;
	int len = in_ether_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &img);
	ASSERT_NE(img, nullptr);
	EXPECT_EQ(len, 18 + 6);
	EXPECT_EQ(img[1], 18);
	EXPECT_EQ(0, memcmp(img + 12, "fxp0.7", 6));
	EXPECT_EQ(0, memcmp(img + 18, peer, 6));
	memset(u.dev.ifd_name, 'x', 59);
	u.dev.ifd_name[59] = 0;
	EXPECT_EQ(in_ether_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &img), 0);
	EXPECT_EQ(img, nullptr);
}

// Integrated routing: a neighbour sits behind a bridge port (a unit with
// family 50, named by the next hop's layer-2 unit index); the rewrite has
// no tags and counts only a logical tunnel's prefix; output leaves by the
// port and refuses a neighbour without one.
// What leaves a shared uplink that another side owns is counted on the
// uplink's local output counters too: unicast frames, fragments and ARP
// frames alike; not on the owner's side or on an ordinary device.
TEST_F(IpOut, SharedUplinkCountsLocalOutputOfTheSideNotOwningIt)
{
	struct Row {
		const char *what;
		bool sul, owner;
	} rows[] = {
	    {"ordinary device", false, false},
	    {"shared uplink owned here", true, true},
	    {"shared uplink owned elsewhere", true, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		EtherUnit u;
		u.dev.ifd_procs.devoutput = [](ifd_t *, struct mbuf *m) {
			m_freem(m);
			return 0;
		};
		struct in_ether_ext ext{};
		u.iff.iff_ext = &ext;
		struct sul_local_stats st{};
		struct ifd_sul sul{};
		sul.su_flags = r.owner ? 1 : 0;
		sul.su_stats = &st;
		u.dev.ifd_sul = r.sul ? &sul : nullptr;
		std::vector<uint8_t> store(sizeof(struct arpnh) + 26, 0);
		auto *an = (struct arpnh *)store.data();
		an->an_rnh.rnh_type = RNH_UNICAST;
		an->an_rnh.rnh_iff = &u.iff;
		const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
		in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr);
		uint64_t want_p = 0, want_b = 0;
		// One frame: the packet behind its 14-byte header.
		ASSERT_EQ(in_ether_output(&an->an_rnh, to_chain(ip_packet(20, 60), {}), 2), 0);
		want_p += 1, want_b += 74;
		// Fragments of a 1000-byte packet at an MTU of 500: three, each
		// with its own header.
		ext.ie_mtu = 500;
		ASSERT_EQ(in_ether_output(&an->an_rnh, to_chain(ip_packet(20, 1000), {}), 2), 0);
		want_p += 3, want_b += 3 * 14 + 3 * 20 + 980;
		ext.ie_mtu = 0;
		// An ARP request of 28 bytes, broadcast.
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_data += 64;
		memset(mtod(m, uint8_t *), 0, 28);
		m->m_len = m->m_pkthdr.len = 28;
		ASSERT_EQ(in_ether_arpoutput(&u.iff, m, 14, nullptr), 0);
		want_p += 1, want_b += 42;
		bool counts = r.sul && !r.owner;
		EXPECT_EQ(st.sls_packets, counts ? want_p : 0u);
		EXPECT_EQ(st.sls_bytes, counts ? want_b : 0u);
	}
}

struct Irb : rnhfix::State {
	EtherUnit u, port;
	iff_t bridge{};
	static constexpr uint32_t PORT = 777;
	bool inserted = false;
	static inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent;
	static int capture(ifd_t *, struct mbuf *m)
	{
		sent.push_back({m->m_pkthdr.ifl_out, bytes(m)});
		m_freem(m);
		return 0;
	}
	void SetUp() override
	{
		rnhfix::State::SetUp();
		sent.clear();
		u.dev.ifd_media.ifm_porttype = 80;
		u.dev.ifd_procs.devoutput = capture;
		u.tags(1, false);  // an IRB rewrite carries no tags all the same
		u.ifl.ifl_index = 776;
		strcpy(port.dev.ifd_name, "lt-0/0/0");
		port.ifl.ifl_subunit = 5;
		port.ifl.ifl_index = PORT;
		bridge.iff_af = 50;
		bridge.iff_ifl = &port.ifl;
		ASSERT_NE(iftable[50], nullptr);
		ASSERT_EQ(itable32_insert(iftable[50], &bridge, PORT), 0);
		inserted = true;
	}
	void TearDown() override
	{
		if (inserted)
			itable32_remove(iftable[50], PORT);
		arp_vrrp_aware = 0;
		sent.clear();
		rnhfix::State::TearDown();
	}
	struct arpnh *entry(std::vector<uint8_t> &store, uint32_t l2)
	{
		store.assign(sizeof(struct arpnh) + 26, 0);
		auto *an = (struct arpnh *)store.data();
		an->an_rnh.rnh_type = RNH_UNICAST;
		an->an_rnh.rnh_iff = &u.iff;
		an->an_rnh.rnh_ifl_index = l2;
		return an;
	}
};

TEST_F(Irb, RewriteOutputAndQueries)
{
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1}, other[6] = {2, 0, 0, 0, 0xbb, 2};
	const uint8_t prefix[4] = {0xde, 0xad, 0xbe, 0xef};
	std::vector<uint8_t> store;
	// An ordinary bridge port: the string holds MACs and type, its length 0.
	struct arpnh *an = entry(store, PORT);
	EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, prefix), 1);
	EXPECT_EQ(an->an_rewrite_len, 0);
	EXPECT_EQ(an->an_mac_offset, 0);
	EXPECT_EQ(0, memcmp(an->an_rewrite, peer, 6));
	EXPECT_EQ(0, memcmp(an->an_rewrite + 6, in_ether_getenaddr(&u.iff), 6));
	EXPECT_EQ(be16dec(an->an_rewrite + 12), 0x0800);
	EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, prefix), 0);
	EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, other, nullptr, prefix), 1);
	EXPECT_EQ(0, memcmp(an->an_rewrite, other, 6));
	// Output leaves by the port, with no header of ours in front.
	struct mbuf *m = to_chain(ip_packet(20, 60), {});
	EXPECT_EQ(in_ether_output(&an->an_rnh, m, 2), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].first, PORT);
	EXPECT_EQ(sent[0].second, ip_packet(20, 60));
	// No bridge port: refused and counted as a drop on the device.
	std::vector<uint8_t> lone_store;
	struct arpnh *lone = entry(lone_store, 0);
	in_ether_setrewrite(&u.iff, &lone->an_rnh, peer, nullptr, nullptr);
	uint32_t drops = u.dev.ifd_odrops;
	EXPECT_EQ(in_ether_output(&lone->an_rnh, to_chain(ip_packet(20, 60), {}), 2),
		  EHOSTUNREACH);
	EXPECT_EQ(u.dev.ifd_odrops, drops + 1);
	lone->an_rnh.rnh_ifl_index = PORT + 1;
	EXPECT_EQ(in_ether_output(&lone->an_rnh, to_chain(ip_packet(20, 60), {}), 2),
		  EHOSTUNREACH);
	EXPECT_EQ(sent.size(), 1u);
	// A logical-tunnel port: its 4-byte prefix first, the MAC behind it;
	// the whole string answers the code-2 query; the replication image
	// names the port and carries the MAC from behind the prefix.
	port.ifl.ifl_type = 35;
	an = entry(store, PORT);
	EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, prefix), 1);
	EXPECT_EQ(an->an_rewrite_len, 4);
	EXPECT_EQ(an->an_mac_offset, 4);
	EXPECT_EQ(0, memcmp(an->an_rewrite, prefix, 4));
	EXPECT_EQ(0, memcmp(an->an_rewrite + 4, peer, 6));
	const uint8_t *out = nullptr;
	EXPECT_EQ(in_ether_getrewrite(&an->an_rnh, 2, &out), 4);
	EXPECT_EQ(out, an->an_rewrite);
	int len = in_ether_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &out);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(len, 18 + 10);
	EXPECT_EQ(0, memcmp(out + 12, "lt-0/0/0.5", 10));
	EXPECT_EQ(0, memcmp(out + 22, peer, 6));
	EXPECT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, prefix), 0);
}

// The code-2 query: the destination MAC, the whole string for the devices
// that take it, destination and source for a VRRP-bound neighbour.
TEST_F(IpOut, RewriteQueryByDeviceAndVrrp)
{
	struct Row {
		uint8_t type, link;
		uint32_t flags;
		bool vrrp, aware;
		int want;
	} rows[] = {
	    {3, 1, 0, false, false, 6},     {9, 1, 0, false, false, 14},
	    {3, 44, 0, false, false, 14},   {3, 22, 0x10, false, false, 14},
	    {3, 8, 0x10, false, false, 14}, {3, 33, 0x10, false, false, 14},
	    {3, 46, 0x10, false, false, 14}, {3, 22, 0, false, false, 6},
	    {3, 9, 0x10, false, false, 6},  {3, 1, 0, true, true, 12},
	    {3, 1, 0, true, false, 6},      {3, 1, 0, false, true, 6},
	    {9, 1, 0, true, true, 14},
	};
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
	for (const Row &r : rows) {
		EtherUnit u;
		u.dev.ifd_media.ifm_type = r.type;
		u.dev.ifd_media.ifm_link = r.link;
		u.dev.ifd_flags = r.flags;
		std::vector<uint8_t> store(sizeof(struct arpnh) + 26);
		auto *an = (struct arpnh *)store.data();
		an->an_rnh.rnh_type = RNH_UNICAST;
		an->an_rnh.rnh_iff = &u.iff;
		an->an_vrrp_resolved = r.vrrp;
		arp_vrrp_aware = r.aware;
		in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr);
		const uint8_t *out = nullptr;
		EXPECT_EQ(in_ether_getrewrite(&an->an_rnh, 2, &out), r.want)
		    << (int)r.type << "/" << (int)r.link << "/" << r.flags << "/" << r.vrrp;
		EXPECT_EQ(in_ether_getrewrite(&an->an_rnh, 0, &out), 14);
		// The entry itself has no replication image to give.
		fake::console.clear();
		int level = configured_log_level;
		configured_log_level = LOG_DEBUG;
		EXPECT_EQ(arp_getrewrite(&an->an_rnh, IFFP_GETREPLICATION, &out), 0);
		configured_log_level = level;
		EXPECT_EQ(out, nullptr);
		EXPECT_NE(fake::console.find("arp_getrewrite IFFP_GETREPLICATION not implemented!"),
			  std::string::npos);
		EXPECT_EQ(arp_getrewrite(&an->an_rnh, 1, &out), 0);
		EXPECT_EQ(out, nullptr);
	}
	arp_vrrp_aware = 0;
}

// A neighbour bound to a VRRP group whose source address is master gets
// the group's virtual MAC as its source; as backup, or with awareness
// off, the device's.
TEST_F(IpOut, RewriteSourceIsTheVirtualMacOfAMasterGroup)
{
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
	const uint8_t vmac[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, 7};
	struct Row {
		bool aware, bound;
		uint8_t state;
		bool virt;
	} rows[] = {{true, true, 1, true}, {true, true, 2, false}, {false, true, 1, false},
		    {true, false, 1, false}};
	for (const Row &r : rows) {
		EtherUnit u;
		ifa_t src{};
		src.ifa_vrrp_state = r.state;
		std::vector<uint8_t> store(sizeof(struct arpnh) + 26);
		auto *an = (struct arpnh *)store.data();
		an->an_rnh.rnh_iff = &u.iff;
		an->an_rnh.rnh_ll = &src;
		an->an_vrrp_resolved = r.bound;
		an->an_vrrp_group = 7;
		arp_vrrp_aware = r.aware;
		ASSERT_EQ(in_ether_setrewrite(&u.iff, &an->an_rnh, peer, nullptr, nullptr), 1);
		const uint8_t *want = r.virt ? vmac : in_ether_getenaddr(&u.iff);
		EXPECT_EQ(0, memcmp(an->an_rewrite + 6, want, 6)) << r.aware << r.bound << (int)r.state;
	}
	arp_vrrp_aware = 0;
}

// Local next hops on IPv4's start-up tables.
struct InLocal : rnhfix::State {
	ifd_t dev{};
	ifl_t ifl_a{}, ifl_b{};
	iff_t fa{}, fb{}, fc{};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		ifl_a.ifl_index = 600;
		ifl_b.ifl_index = 601;
		ifl_a.ifl_dev = ifl_b.ifl_dev = &dev;
		fa.iff_ifl = &ifl_a;
		fb.iff_ifl = &ifl_b;
		fc.iff_ifl = &ifl_b;
		fa.iff_af = fb.iff_af = fc.iff_af = 2;
		fc.iff_table_id = 2;
	}
};

TEST_F(InLocal, SharedAcrossFamiliesOneRouteEach)
{
	rtb_t *t0 = rt_table_get(2, 0), *t2 = rt_table_get(2, 2);
	ASSERT_NE(t0, nullptr);
	ASSERT_NE(t2, nullptr);
	if (local_ifl_find(0) == nullptr || local_ifl_find(2) == nullptr)
		GTEST_SKIP() << "no .local. units here";
	const uint8_t a[4] = {192, 0, 2, 2};
	ifa_t ra{}, rb{}, rc{};
	ra.ifa_iff = &fa;
	rb.ifa_iff = &fb;
	rc.ifa_iff = &fc;
	rnh_t *n1 = nullptr, *n2 = nullptr, *n3 = nullptr;
	ASSERT_EQ(in_nhlocal(a, &fa, &n1, &ra), 0);
	ASSERT_EQ(in_nhlocal(a, &fb, &n2, &rb), 0);
	ASSERT_EQ(in_nhlocal(a, &fc, &n3, &rc), 0);
	EXPECT_EQ(n1, n2);
	EXPECT_NE(n1, n3);
	EXPECT_EQ(((struct in_local_nh *)n1)->ln_use, 2u);
	EXPECT_EQ(n1->rnh_type, RNH_LOCAL);
	EXPECT_EQ(n1->rnh_output, ip_input);
	rtentry_t *rt = ip_rtmatch(1, a, 0, t0);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_nh, n1);
	EXPECT_EQ(rt->rt_plen, 32);
	EXPECT_EQ(rt->rt_type, RTT_IF);
	ifa_t *shadow = in_nh_ifa(n1);
	ASSERT_NE(shadow, nullptr);
	EXPECT_EQ(shadow->ifa_local_nh, n1);
	EXPECT_EQ(shadow->ifa_iff, iff_find(local_ifl_find(0), 2));
	in_nhfree(n1, &fb);
	EXPECT_EQ(((struct in_local_nh *)n1)->ln_use, 1u);
	// The entry that goes is the one of the family that let go.
	const struct in_ifa_entry *left = ((struct in_local_nh *)n1)->ln_list;
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(left->ie_ifa, &ra);
	EXPECT_EQ(left->ie_next, nullptr);
	uint32_t idx1 = n1->rnh_index;
	EXPECT_EQ(ip_rtmatch(1, a, 0, t0)->rt_nh, n1);
	in_nhfree(n1, &fa);
	rt = ip_rtmatch(1, a, 0, t0);
	EXPECT_TRUE(rt == nullptr || rt->rt_plen != 32);
	EXPECT_EQ(rnh_lookup_check(idx1), nullptr) << "the last release left the next hop attached";
	in_nhfree(n3, &fc);
	// A second creation makes a fresh one.
	ASSERT_EQ(in_nhlocal(a, &fa, &n1, &ra), 0);
	EXPECT_EQ(((struct in_local_nh *)n1)->ln_use, 1u);
	// A use without a record (the local unit's own) is never the one a
	// family's release takes, even when it is the newest.
	ASSERT_EQ(in_nhlocal(a, &fa, &n2, nullptr), 0);
	ASSERT_EQ(n2, n1);
	in_nhfree(n1, &fa);
	left = ((struct in_local_nh *)n1)->ln_list;
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(left->ie_ifa, nullptr);
	EXPECT_EQ(left->ie_next, nullptr);
	in_nhfree(n1, &fa);
}

TEST_F(InLocal, ReplicatedRequestOfAnotherKindIsRefused)
{
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	struct if_addi_entry addi[80] = {};
	addi[1] = {2, 1, 0};
	const uint8_t a[4] = {192, 0, 2, 9};
	rnh_t *nh = nullptr;
	{
		Serving s(2, 1, addi);
		EXPECT_EQ(in_nhlocal(a, &fa, &nh, nullptr), EINVAL);
		EXPECT_EQ(nh, nullptr);
	}
	// A next-hop request names the index, also on a local-container
	// device, whose container request lets the creation go on.
	for (uint16_t port : {0, 129}) {
		dev.ifd_media.ifm_porttype = port;
		addi[1].value = 4321u + port;   // a replica keeps a freed index a while
		Serving s(8, 1, addi);
		ASSERT_EQ(in_nhlocal(a, &fa, &nh, nullptr), 0) << port;
		ASSERT_NE(nh, nullptr);
		EXPECT_EQ(nh->rnh_index, 4321u + port);
		in_nhfree(nh, &fa);
		nh = nullptr;
	}
	dev.ifd_media.ifm_porttype = 0;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
}

TEST_F(InLocal, OutputsConsumeAndAnswer)
{
	struct mbuf *m = to_chain(ip_packet(20, 40), {});
	rnh_t nh{};
	nh.rnh_type = RNH_RECEIVE;
	EXPECT_EQ(in_recv_output(&nh, m, 2), EADDRNOTAVAIL);
	nh.rnh_type = RNH_REJECT;
	EXPECT_EQ(in_reject_output(&nh, to_chain(ip_packet(20, 40), {}), 2), EHOSTUNREACH);
	nh.rnh_type = RNH_MDISCARD;
	EXPECT_EQ(in_mdiscard_output(&nh, to_chain(ip_packet(20, 40), {}), 1), EHOSTUNREACH);
	EXPECT_EQ(in_mdiscard_output(&nh, to_chain(ip_packet(20, 40), {}), 2), EHOSTUNREACH);
	// A sent broadcast whose sender asked for another unit.
	nh.rnh_type = RNH_BCAST;
	nh.rnh_iff = &fa;
	dev.ifd_index = 3;
	struct mbuf *b = to_chain(ip_packet(20, 40), {});
	b->m_pkthdr.ifl_out = 601;
	EXPECT_EQ(in_bmcast_output(&nh, b, 2), EHOSTUNREACH);
}

// The family a sent broadcast or multicast leaves by: the next hop's own
// on a real device (a sender asking for another unit is refused), else
// the bound unit's, the sender's unit's, the default table's default
// family; a family without a multicast output refuses it. A multicast
// discard next hop sends only by the sender's unit, and not by a unit or
// device marked 0x40.
namespace outs {
std::vector<iff_t *> via;
int moutput(iff_t *iff, struct mbuf *m, rnh_t *)
{
	via.push_back(iff);
	m_freem(m);
	return 0;
}
} // namespace outs

TEST_F(InLocal, SentBroadcastAndMulticastFamilies)
{
	static struct iff_procs procs;
	procs.moutput = outs::moutput;
	static const struct iff_procs bare{};
	ifd_t devz{};   // a device of index 0
	ifl_t ifl_z{};
	iff_t fz{};
	ifl_z.ifl_index = 602;
	ifl_z.ifl_dev = &devz;
	fz.iff_ifl = &ifl_z;
	fz.iff_af = 2;
	fz.iff_procs = &procs;
	dev.ifd_index = 3;
	fa.iff_procs = fb.iff_procs = &procs;
	ifl_a.ifl_iffs = &fa;
	ifl_b.ifl_iffs = &fb;
	ASSERT_EQ(itable32_insert(iftable[0], &ifl_a, 600), 0);
	ASSERT_EQ(itable32_insert(iftable[0], &ifl_b, 601), 0);
	rtb_t *def = lr_get_default_rtb(0, 2);
	ASSERT_NE(def, nullptr);
	iff_t *saved_def = def->rtb_def_iff;
	rtentry_t bound{}, unbound{};
	bound.rt_ifindex = 601;
	struct Row {
		const char *what;
		iff_t *nh_iff;
		rtentry_t *rt;
		uint32_t want;
		iff_t *def_iff;
		int error;
		iff_t *out;
	} rows[] = {
	    {"the next hop's family", &fa, nullptr, 0, nullptr, 0, &fa},
	    {"the next hop's family, asked for", &fa, nullptr, 600, nullptr, 0, &fa},
	    {"another unit asked for", &fa, nullptr, 601, nullptr, EHOSTUNREACH, nullptr},
	    {"the bound unit's family", &fz, &bound, 0, nullptr, 0, &fb},
	    {"the bound unit, asked for", &fz, &bound, 601, nullptr, 0, &fb},
	    {"another than the bound unit", &fz, &bound, 600, nullptr, EHOSTUNREACH, nullptr},
	    {"the sender's unit", &fz, nullptr, 601, nullptr, 0, &fb},
	    {"the sender's unit, the route bound to none", &fz, &unbound, 601, nullptr, 0, &fb},
	    {"the default family", &fz, nullptr, 0, &fa, 0, &fa},
	    {"no family at all", &fz, nullptr, 0, nullptr, EDESTADDRREQ, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rnh_t nh{};
		nh.rnh_type = RNH_BCAST;
		nh.rnh_iff = r.nh_iff;
		nh.rnh_rt = r.rt;
		def->rtb_def_iff = r.def_iff;
		outs::via.clear();
		struct mbuf *m = to_chain(ip_packet(20, 40), {});
		m->m_pkthdr.ifl_out = r.want;
		EXPECT_EQ(in_bmcast_output(&nh, m, 2), r.error);
		if (r.out != nullptr) {
			ASSERT_EQ(outs::via.size(), 1u);
			EXPECT_EQ(outs::via[0], r.out);
		} else {
			EXPECT_TRUE(outs::via.empty());
		}
	}
	def->rtb_def_iff = saved_def;
	u_int mbufs = mbstat.m_mbufs;
	rnh_t nh{};
	nh.rnh_type = RNH_BCAST;
	nh.rnh_iff = &fa;
	fa.iff_procs = &bare;
	outs::via.clear();
	EXPECT_EQ(in_bmcast_output(&nh, to_chain(ip_packet(20, 40), {}), 2), EHOSTUNREACH)
	    << "a family without a multicast output";
	fa.iff_procs = &procs;

	// Multicast discard: only sent packets with a sender's unit go, by
	// that unit's family, unless it or its device is marked 0x40.
	nh.rnh_type = RNH_MDISCARD;
	auto mdiscard = [&](uint32_t want, int flags) {
		struct mbuf *m = to_chain(ip_packet(20, 40), {});
		m->m_pkthdr.ifl_out = want;
		return in_mdiscard_output(&nh, m, flags);
	};
	EXPECT_EQ(mdiscard(601, 2), 0);
	ASSERT_EQ(outs::via.size(), 1u);
	EXPECT_EQ(outs::via[0], &fb);
	EXPECT_EQ(mdiscard(601, 1), EHOSTUNREACH) << "received";
	EXPECT_EQ(mdiscard(0, 2), EHOSTUNREACH) << "no sender's unit";
	EXPECT_EQ(mdiscard(999, 2), EHOSTUNREACH) << "a unit without a family";
	ifl_b.ifl_flags |= 0x1;
	dev.ifd_flags |= 0x1;
	EXPECT_EQ(mdiscard(601, 2), 0) << "only 0x40 refuses";
	ifl_b.ifl_flags &= ~0x1u;
	dev.ifd_flags &= ~0x1u;
	ASSERT_EQ(outs::via.size(), 2u);
	ifl_b.ifl_flags |= 0x40;
	EXPECT_EQ(mdiscard(601, 2), EHOSTUNREACH) << "unit marked";
	ifl_b.ifl_flags &= ~0x40u;
	dev.ifd_flags |= 0x40;
	EXPECT_EQ(mdiscard(601, 2), EHOSTUNREACH) << "device marked";
	dev.ifd_flags &= ~0x40u;
	fb.iff_procs = &bare;
	EXPECT_EQ(mdiscard(601, 2), EHOSTUNREACH) << "no multicast output";
	EXPECT_EQ(outs::via.size(), 2u);
	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a refused packet was left behind";
	itable32_remove(iftable[0], 600);
	itable32_remove(iftable[0], 601);
	ifl_a.ifl_iffs = ifl_b.ifl_iffs = nullptr;
}

// A broadcast received on one unit through a route bound to another: the
// same prefix's route bound to the receiving unit gives the next hop that
// delivers it, wherever that route sits in the chain; a unit with no such
// route drops it.
TEST_F(InLocal, ReceivedBroadcastTakesTheReceivingUnitsNextHop)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	const uint8_t bc[4] = {192, 0, 2, 255};
	// Receive, broadcast and multicast next hops deliver; a unicast one
	// bound to the receiving unit does not.
	const uint8_t kinds[4] = {RNH_BCAST, RNH_RECEIVE, RNH_MCAST, RNH_UNICAST};
	rnh_t nh[4] = {};
	rtentry_t *rt[4] = {};
	for (int i = 0; i < 4; i++) {
		nh[i].rnh_type = kinds[i];
		nh[i].rnh_output = in_recv_output;
		rt[i] = rt_add(t0, 32, bc, 0, 9, 600 + (uint32_t)i, 0, &nh[i], nullptr);
		ASSERT_NE(rt[i], nullptr);
		nh[i].rnh_rt = rt[i];
	}
	int saved = maxnipq;
	maxnipq = 0;   // a fragment is counted and dropped by local delivery
	struct Row {
		int via;
		uint32_t rcvif;
		int want;
	} rows[] = {{2, 600, 0}, {0, 602, 0}, {1, 601, 0}, {1, 603, EHOSTUNREACH},
		    {1, 604, EHOSTUNREACH}};
	u_int mbufs = mbstat.m_mbufs;
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "route of unit " << 600 + r.via << ", received on "
						<< r.rcvif);
		struct mbuf *m = to_chain(ip_packet(20, 40, 0x2000), {});
		m->m_pkthdr.rcvif = r.rcvif;
		uint32_t frags = ipstat.ips_fragments;
		EXPECT_EQ(in_recv_output(&nh[r.via], m, 1), r.want);
		EXPECT_EQ(ipstat.ips_fragments, frags + (r.want == 0 ? 1u : 0u));
	}
	// A route bound to no unit, and a next hop without a route, deliver
	// on any unit.
	rnh_t lone{};
	lone.rnh_type = RNH_RECEIVE;
	rtentry_t *unbound = rt_add(t0, 32, bc, 0, 9, 0, 0, &lone, nullptr);
	ASSERT_NE(unbound, nullptr);
	for (rtentry_t *via : {unbound, (rtentry_t *)nullptr}) {
		lone.rnh_rt = via;
		struct mbuf *m = to_chain(ip_packet(20, 40, 0x2000), {});
		m->m_pkthdr.rcvif = 604;
		uint32_t frags = ipstat.ips_fragments;
		EXPECT_EQ(in_recv_output(&lone, m, 1), 0) << (via != nullptr ? "unbound" : "no route");
		EXPECT_EQ(ipstat.ips_fragments, frags + 1);
	}
	rt_delete(t0, unbound);
	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a dropped packet was left behind";
	maxnipq = saved;
	for (rtentry_t *x : rt)
		rt_delete(t0, x);
}

} // namespace

namespace {

std::vector<std::vector<uint8_t>> sent;
std::vector<uint32_t> sent_l3;   // the layer-3-domain tag's value, 0 when none
int capture(rnh_t *, struct mbuf *m, int flags)
{
	EXPECT_EQ(flags, 2);
	sent.push_back(bytes(m));
	uint32_t d = 0;
	if (struct m_tag *t = m_tag_locate(m, 0, PACKET_TAG_L3DOMAIN, nullptr)) {
		EXPECT_EQ(t->m_tag_len, 4);
		memcpy(&d, t + 1, 4);
	}
	sent_l3.push_back(d);
	m_freem(m);
	return 0;
}

extern "C" struct mtx arc4_mtx;
extern "C" void arc4_init(const void *dummy);

// With random identifiers switched on every sent packet gets its own
// nonzero one from the random source and the sequential counter stands;
// a caller's whole header keeps its identifier either way.
TEST_F(InLocal, RandomIdentifiersWhenTheSwitchIsOn)
{
	kfix::enter();
	if (!mtx_initialized(&arc4_mtx))
		arc4_init(nullptr);
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_output = capture;
	const uint8_t dst[4] = {198, 51, 100, 8};
	rtentry_t *rt = rt_alloc(32, dst, RTT_USER, 0, 0, &nh, nullptr);
	sent.clear();
	const int saved = ip_do_randomid;
	ip_do_randomid = 1;
	const uint16_t counter = ip_id;
	auto packet = [] { return to_chain(ip_packet(20, 60), {}); };
	ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet(), t0, rt, IP_RAWOUTPUT, nullptr), 0);
	ip_do_randomid = saved;
	ASSERT_EQ(sent.size(), 3u);
	uint16_t a = (uint16_t)(sent[0][4] << 8 | sent[0][5]);
	uint16_t b = (uint16_t)(sent[1][4] << 8 | sent[1][5]);
	EXPECT_NE(a, 0);
	EXPECT_NE(b, 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(ip_id, counter);
	EXPECT_EQ(sent[2][4], 0x12);
	EXPECT_EQ(sent[2][5], 0x34);
	for (auto &p : sent)
		EXPECT_EQ(full_cksum(p.data(), 20), 0);
	rt_free(rt);
	kfix::leave();
}

TEST_F(InLocal, OutputStampsMarksAndRefusesWhatItCannotSend)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_output = capture;
	const uint8_t dst[4] = {198, 51, 100, 7};
	rtentry_t *rt = rt_alloc(32, dst, RTT_USER, 0, 0, &nh, nullptr);
	sent.clear();
	memset(&ipstat, 0, sizeof ipstat);
	ip_do_randomid = 0;
	auto packet = [] {
		std::vector<uint8_t> b = ip_packet(20, 60);
		b[1] = 0x03;   // ECN bits the marking keeps
		return to_chain(b, {});
	};
	ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet(), t0, rt, IP_RAWOUTPUT, nullptr), 0);
	uint32_t saved_lt = lt_feature_status;
	lt_feature_status |= 1;
	lt_dscp = 46;
	ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
	lt_feature_status = saved_lt;
	ASSERT_EQ(sent.size(), 4u);
	uint16_t id0 = (uint16_t)(sent[0][4] << 8 | sent[0][5]);
	EXPECT_EQ((uint16_t)(sent[1][4] << 8 | sent[1][5]), (uint16_t)(id0 + 1));
	EXPECT_EQ(sent[2][4], 0x12);
	EXPECT_EQ(sent[2][5], 0x34);
	EXPECT_EQ(sent[0][1], 0x03);
	EXPECT_EQ(sent[3][1], 184 | 0x03);
	for (auto &p : sent)
		EXPECT_EQ(full_cksum(p.data(), 20), 0);
	EXPECT_EQ(ipstat.ips_localout, 4u);

	// A table that tags its packets with its layer-3 domain; domains 0
	// and 1 carry no tag.
	uint32_t saved_l3 = t0->rtb_l3domain;
	wek_props_now()->rtb_tlv_flag = 1;
	for (uint32_t d : {7u, 1u, 0u, 0x12345678u}) {
		t0->rtb_l3domain = d;
		ASSERT_EQ(ip_output(packet(), t0, rt, 0, nullptr), 0);
		EXPECT_EQ(sent_l3.back(), d > 1 ? d : 0) << d;
	}
	wek_props_now()->rtb_tlv_flag = 0;
	t0->rtb_l3domain = saved_l3;
	// A route bound to another interface.
	rt->rt_flags |= 0x4;
	rt->rt_ifindex = 7;
	EXPECT_EQ(ip_output(packet(), t0, rt, 0, nullptr), EHOSTUNREACH);
	EXPECT_EQ(ipstat.ips_noroute, 1u);
	EXPECT_EQ(sent.size(), 8u);
	rt_free(rt);
}

uint32_t marked_flags, marked_word;
int capture_marks(rnh_t *, struct mbuf *m, int)
{
	marked_flags = m->m_flags;
	marked_word = m->m_pkthdr.layer[0];
	m_freem(m);
	return 0;
}

// A socket's packets carry its connection's flow id (either flow-id bit of
// the block) and the layer-3 output mark of IP option 114; a block with
// neither leaves the packet alone.
TEST_F(InLocal, SocketMarksFlowIdAndLayer3Output)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_output = capture_marks;
	const uint8_t dst[4] = {198, 51, 100, 8};
	rtentry_t *rt = rt_alloc(32, dst, RTT_USER, 0, 0, &nh, nullptr);
	static const struct {
		uint32_t flags, flags2;
		uint32_t want_flags;
		bool flowid;
	} rows[] = {{0, 0, 0, false},
		    {0x10000000, 0, M_L3OUTPUT, false},
		    {0, 0x20000000, 0x400000, true},
		    {0, 0x10000000, 0x400000, true},
		    {0x10000000, 0x20000000, M_L3OUTPUT | 0x400000, true}};
	for (const auto &r : rows) {
		struct inpcb inp{};
		inp.inp_flags = r.flags;
		inp.inp_flags2 = r.flags2;
		inp.inp_spare3 = 0xfeed;
		inp.inp_rtb_id = 0;
		std::vector<uint8_t> b = ip_packet(20, 40);
		ASSERT_EQ(ip_output(to_chain(b, {}), t0, rt, 0, &inp), 0);
		EXPECT_EQ(marked_flags & (M_L3OUTPUT | 0x400000), r.want_flags) << r.flags;
		if (r.flowid) {
			EXPECT_EQ(marked_word, 0xfeedu);
		}
	}
	rt_free(rt);
}

} // namespace

namespace {

// Addresses of the loopback family: local only, with a destination
// prefix and its discard next hop, and the refusals.
TEST_F(InLocal, LoopbackAddressRequests)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	if (local_ifl_find(0) == nullptr)
		GTEST_SKIP() << "no .local. unit here";
	ifl_t lo{};
	lo.ifl_index = 602;
	lo.ifl_dev = &dev;
	iff_t flo{};
	flo.iff_ifl = &lo;
	flo.iff_af = 2;
	flo.iff_procs = &in_loop_procs;
	auto args = [](const uint8_t *local, uint16_t dlen, const uint8_t *dst, uint16_t plen) {
		in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = local;
		a.ia_dst_len = dlen;
		a.ia_dst = dst;
		a.ia_plen = plen;
		return a;
	};
	const uint8_t l1[4] = {10, 9, 9, 1}, l2[4] = {10, 1, 1, 1}, l3[4] = {10, 1, 1, 2};
	const uint8_t d2[4] = {10, 1, 1, 0}, other[4] = {10, 9, 9, 9};
	ifa_t *out = nullptr;
	in_ifa_args a = args(l1, 0, nullptr, 32);
	ASSERT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->ifa_local_nh->rnh_type, RNH_LOCAL);
	EXPECT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), EADDRINUSE);
	// Prefix length 32 with a destination other than the local address.
	a = args(l1, 32, other, 32);
	EXPECT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), EADDRNOTAVAIL);
	// A destination prefix gets a discard next hop behind an interface route.
	a = args(l2, 24, d2, 0);
	ASSERT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), 0);
	ASSERT_NE(out->ifa_dest_nh, nullptr);
	EXPECT_EQ(out->ifa_dest_nh->rnh_type, RNH_DISCARD);
	rtentry_t *rt = ip_rtmatch(1, d2, 0, t0);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_plen, 24);
	EXPECT_EQ(rt->rt_ifindex, 602u);
	EXPECT_EQ(rt->rt_type, RTT_IF);
	// The same destination prefix again on this unit.
	a = args(l3, 24, d2, 0);
	EXPECT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), EADDRINUSE);
	EXPECT_EQ(out, nullptr);
	a = args(l1, 0, nullptr, 32);
	a.ia_resvd16 = 1;
	EXPECT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), EINVAL);
	a.ia_resvd16 = 0;
	EXPECT_EQ(in_loop_ifarequest(&flo, 0, &a, &out), EOPNOTSUPP);
	EXPECT_EQ(in_loop_ifarequest(&flo, 4, &a, &out), 0);
	ASSERT_EQ(in_loop_ifarequest(&flo, 3, &a, &out), 0);
	EXPECT_EQ(in_loop_ifarequest(&flo, 4, &a, &out), ENOENT);
	a = args(l2, 24, d2, 0);
	ASSERT_EQ(in_loop_ifarequest(&flo, 3, &a, &out), 0);
	rt = ip_rtmatch(1, d2, 0, t0);
	EXPECT_TRUE(rt == nullptr || rt->rt_plen != 24);
	EXPECT_EQ(flo.iff_ifas, nullptr);
}

} // namespace

namespace {

// Addresses of a table's ".local." unit: an add gives the address its
// local next hop, whose shadow record on this very family is its only
// record; the record answers the gets and a second add; a delete takes it
// all away again.
TEST_F(InLocal, LocalUnitAddressRequests)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ifl_t *lifl = local_ifl_find(0);
	iff_t *liff = lifl != nullptr ? iff_find(lifl, 2) : nullptr;
	if (t0 == nullptr || liff == nullptr)
		GTEST_SKIP() << "no .local. unit here";
	ASSERT_EQ(liff->iff_procs->ifarequest, &in_ifalrequest);
	const uint8_t addr[4] = {192, 0, 2, 50}, bcast[4] = {255, 255, 255, 255};
	in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = addr;
	a.ia_plen = 32;
	ifa_t *out = (ifa_t *)1;
	ASSERT_EQ(liff->iff_procs->ifarequest(liff, 1, &a, &out), 0);
	EXPECT_EQ(out, nullptr);
	ifa_t *rec = in_ifaget(liff, nullptr, 0, addr, 32);
	ASSERT_NE(rec, nullptr);
	ASSERT_NE(rec->ifa_local_nh, nullptr);
	EXPECT_EQ(rec->ifa_local_nh->rnh_type, RNH_LOCAL);
	EXPECT_EQ(rec->ifa_local_nh->rnh_ll, rec) << "the shadow record is the record";
	rtentry_t *rt = ip_rtmatch(0, addr, 0, t0);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_plen, 32);
	EXPECT_EQ(rt->rt_type, RTT_IF);
	EXPECT_EQ(rt->rt_nh, rec->ifa_local_nh);
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 1, &a, &out), EEXIST);
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 4, &a, &out), 0);
	EXPECT_EQ(out, rec);
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 2, &a, &out), EOPNOTSUPP);
	a.ia_resvd32 = 1;
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 3, &a, &out), EINVAL);
	a.ia_resvd32 = 0;
	ASSERT_EQ(liff->iff_procs->ifarequest(liff, 3, &a, &out), 0);
	EXPECT_EQ(in_ifaget(liff, nullptr, 0, addr, 32), nullptr);
	rt = ip_rtmatch(0, addr, 0, t0);
	EXPECT_TRUE(rt == nullptr || rt->rt_plen != 32);
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 3, &a, &out), ENOENT);
	// The point-to-point checks: an all-ones local address is refused.
	a.ia_local = bcast;
	EXPECT_EQ(liff->iff_procs->ifarequest(liff, 1, &a, &out), EADDRNOTAVAIL);
}

// The interface route that makes a loopback destination prefix a
// duplicate is the one of that very prefix, also under a more specific
// route; an unknown op without a local address is refused first.
TEST_F(InLocal, LoopbackDestinationPrefixInUseUnderAMoreSpecificRoute)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	if (local_ifl_find(0) == nullptr)
		GTEST_SKIP() << "no .local. unit here";
	ifl_t lo{};
	lo.ifl_index = 603;
	lo.ifl_dev = &dev;
	iff_t flo{};
	flo.iff_ifl = &lo;
	flo.iff_af = 2;
	flo.iff_procs = &in_loop_procs;
	const uint8_t net[4] = {10, 7, 0, 0}, local[4] = {10, 7, 0, 5};
	rnh_t *disc = t0->rtb_discard_nh;
	rtentry_t *down = rt_add(t0, 16, net, 0, RTT_IF_DOWN, 603, 0, disc, nullptr);
	rtentry_t *user = rt_add(t0, 24, net, 0, RTT_USER, 0, 0, disc, nullptr);
	ASSERT_NE(down, nullptr);
	ASSERT_NE(user, nullptr);
	in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = local;
	a.ia_dst_len = 16;
	a.ia_dst = net;
	ifa_t *out = nullptr;
	EXPECT_EQ(in_loop_ifarequest(&flo, 1, &a, &out), EADDRINUSE);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(flo.iff_ifas, nullptr);
	rtentry_t *left = ip_rtmatch(0, local, 0, t0);
	ASSERT_NE(left, nullptr);
	EXPECT_EQ(left, user) << "the local route was left behind";
	rt_delete(t0, user);
	rt_delete(t0, down);
	in_ifa_args none{};
	EXPECT_EQ(in_loop_ifarequest(&flo, 0, &none, &out), EINVAL);
	EXPECT_EQ(in_loop_ifarequest(&flo, 6, &none, &out), EINVAL);
	a = in_ifa_args{};
	a.ia_local_len = 32;
	a.ia_local = local;
	EXPECT_EQ(in_loop_ifarequest(&flo, 6, &a, &out), EOPNOTSUPP);
}

// Received option packets on table 0: our addresses 192.0.2.98/.99 on a
// local next hop, 198.51.100.0/24 out through a unicast next hop whose
// address record holds 198.51.100.1; 203.0.113.1 is the table's default
// local address.
struct IpOpt : rnhfix::State {
	struct sent_pkt {
		rnh_t *nh;
		std::vector<uint8_t> b;
		int flags;
		bool lt_tag; // marked as local traffic for the output features
	};
	static std::vector<sent_pkt> outq;
	static int record(rnh_t *nh, struct mbuf *m, int flags)
	{
		outq.push_back({nh, bytes(m), flags,
				m_tag_locate(m, 0, MTAG_LOCAL_TRAFFIC, nullptr) != nullptr});
		m_freem(m);
		return 0;
	}
	rtb_t *t0 = nullptr;
	ifl_t *lifl = nullptr;
	rnh_t mine{}, out{}, out_addr{};
	ifa_t out_ifa{};
	struct sockaddr_in out_sin{}, *def = nullptr;
	std::vector<rtentry_t *> routes;
	int saved[5];
	static constexpr uint32_t RCV_INDEX = 777;
	bool indexed = false;

	void add(const char *what, std::vector<uint8_t> pfx, int plen, rnh_t *nh)
	{
		rtentry_t *rt = rt_add(t0, (uint16_t)plen, pfx.data(), 0, RTT_USER, 0, 0, nh, nullptr);
		ASSERT_NE(rt, nullptr) << what;
		routes.push_back(rt);
	}
	void SetUp() override
	{
		rnhfix::State::SetUp();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(t0, nullptr);
		lifl = local_ifl_find(0);
		if (lifl == nullptr || iff_find(lifl, 2) == nullptr)
			GTEST_SKIP() << "no .local. unit here";
		// Start-up gave the unit no index here: one for the receive side.
		if (lifl->ifl_index == 0) {
			ASSERT_EQ(itable32_insert(iftable[0], lifl, RCV_INDEX), 0);
			lifl->ifl_index = RCV_INDEX;
			indexed = true;
		}
		ASSERT_NE(ip_ifl_family(lifl->ifl_index), nullptr);
		outq.clear();
		memset(&ipstat, 0, sizeof ipstat);
		// Every case starts with a full ICMP bucket (the clock stands).
		icmp_bucket_reset();
		saved[0] = ip_doopts, saved[1] = ip_dosourceroute, saved[2] = ip_acceptsourceroute;
		saved[3] = ip_rr, saved[4] = ip_ts;
		mine.rnh_type = RNH_LOCAL;
		mine.rnh_output = record;
		out.rnh_type = RNH_UNICAST;
		out.rnh_output = record;
		out.rnh_iff = iff_find(lifl, 2);
		out_sin = {16, 2, 0, {198, 51, 100, 1}, {}};
		out_addr.rnh_addr = (struct sockaddr *)&out_sin;
		out_ifa.ifa_local_nh = &out_addr;
		out.rnh_ll = &out_ifa;
		def = (struct sockaddr_in *)t0->rtb_def_local;
		*def = {16, 2, 0, {203, 0, 113, 1}, {}};
		t0->rtb_def_local_ifa = &out_ifa;
		add("a", {192, 0, 2, 99}, 32, &mine);
		add("b", {192, 0, 2, 98}, 32, &mine);
		add("net", {198, 51, 100, 0}, 24, &out);
	}
	void TearDown() override
	{
		for (rtentry_t *rt : routes)
			rt_delete(t0, rt);
		if (indexed) {
			itable32_remove(iftable[0], RCV_INDEX);
			lifl->ifl_index = 0;
		}
		if (t0 != nullptr) {
			t0->rtb_def_local_ifa = nullptr;
			memset(t0->rtb_def_local, 0, sizeof t0->rtb_def_local);
		}
		ip_doopts = saved[0], ip_dosourceroute = saved[1], ip_acceptsourceroute = saved[2];
		ip_rr = saved[3], ip_ts = saved[4];
		memset(ip_recv_ra_pkt, 0, sizeof ip_recv_ra_pkt);
		memset(ip_recv_all, 0, sizeof ip_recv_all);
		rnhfix::State::TearDown();
	}
	// A UDP packet from 192.0.2.1 to dst with the options (padded to 4).
	struct mbuf *packet(std::vector<uint8_t> opts, std::vector<uint8_t> dst, uint8_t proto = 17,
			    const char *src = "\xc0\x00\x02\x01")
	{
		while (opts.size() % 4)
			opts.push_back(0);
		int hlen = 20 + (int)opts.size();
		std::vector<uint8_t> b = ip_packet(hlen, hlen + 8);
		b[9] = proto;
		memcpy(&b[12], src, 4);
		memcpy(&b[16], dst.data(), 4);
		std::copy(opts.begin(), opts.end(), b.begin() + 20);
		b[10] = b[11] = 0;
		uint16_t c = full_cksum(b.data(), hlen);
		b[10] = (uint8_t)(c >> 8);
		b[11] = (uint8_t)c;
		struct mbuf *m = to_chain(b, {});
		m->m_pkthdr.rcvif = lifl->ifl_index;
		return m;
	}
	rnh_t *nh_for(const std::vector<uint8_t> &dst)
	{
		rtentry_t *rt = ip_rtmatch(1, dst.data(), 0, t0);
		return rt != nullptr ? rt->rt_nh : nullptr;
	}
	std::vector<uint8_t> opt_of(const sent_pkt &p, size_t n) const
	{
		return std::vector<uint8_t>(p.b.begin() + 20, p.b.begin() + 20 + (long)n);
	}
};
std::vector<IpOpt::sent_pkt> IpOpt::outq;

const std::vector<uint8_t> US = {192, 0, 2, 99}, US2 = {192, 0, 2, 98},
			   FAR = {198, 51, 100, 7};

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST_F(IpOpt, RecordRouteAndTimestampRows)
{
	uint32_t prim = in_primary(t0, &out, 0, 0, 0);
	std::vector<uint8_t> p(4);
	memcpy(p.data(), &prim, 4);
	struct Row {
		const char *what;
		std::vector<uint8_t> opts;
		bool sent;
		std::vector<uint8_t> want;     // option bytes after processing
		int stat;                      // ipstat index counted (28-35), or -1
	} rows[] = {
	    {"rr written", {7, 7, 4, 0, 0, 0, 0}, true, cat({7, 7, 8}, p), 30},
	    {"rr full", cat({7, 7, 8}, p), true, cat({7, 7, 8}, p), -1},
	    {"rr pointer 3", {7, 7, 3, 0, 0, 0, 0}, false, {}, -1},
	    {"rr slot short", {7, 6, 4, 0, 0, 0}, false, {}, -1},
	    {"second rr", {7, 3, 4, 7, 3, 4}, false, {}, -1},
	    {"ts flag 0", {68, 8, 5, 0, 0, 0, 0, 0}, true, {}, 31},
	    {"ts no room", {68, 8, 9, 0x20, 0, 0, 0, 0}, true, {68, 8, 9, 0x30, 0, 0, 0, 0}, -1},
	    {"ts overflow", {68, 8, 9, 0xf0, 0, 0, 0, 0}, false, {}, -1},
	    {"ts flag 2", {68, 8, 5, 2, 0, 0, 0, 0}, false, {}, -1},
	    {"ts pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, false, {}, -1},
	    {"ts flag 1", {68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true, {}, 32},
	    {"ts listed, one slot exactly", cat(cat({68, 12, 5, 3}, US), {0, 0, 0, 0}), true, {}, 33},
	    {"second ts", {68, 4, 5, 0, 68, 4, 5, 0}, false, {}, -1},
	    {"ts listed", cat(cat({68, 20, 5, 3}, cat(US, {0, 0, 0, 0})), cat(FAR, {0, 0, 0, 0})), true,
	     {}, 33},
	    {"length 1", {7, 1, 0, 0}, false, {}, -1},
	    {"length past header", {7, 9, 4, 0}, false, {}, -1},
	    {"unknown kind skipped", {99, 4, 1, 2}, true, {99, 4, 1, 2}, -1},
	    // A timestamp too short for its own pointer and flag must not
	    // bump the overflow count in the next option's length byte.
	    {"ts length 2", cat(cat({68, 2, 99, 16}, std::vector<uint8_t>(14, 0)),
				std::vector<uint8_t>(16, 1)), false, {}, -1},
	};
	for (const Row &r : rows) {
		outq.clear();
		memset(&ipstat, 0, sizeof ipstat);
		struct mbuf *m = packet(r.opts, FAR);
		ip_dooptions(&out, m, 1);
		ASSERT_EQ(outq.size(), r.sent ? 1u : 0u) << r.what;
		EXPECT_EQ(ipstat.ips_badoptions, r.sent ? 0u : 1u) << r.what;
		EXPECT_EQ(ipstat.ips_opt[35 - 28], r.sent ? 1u : 0u) << r.what;
		if (r.stat >= 0) {
			EXPECT_EQ(ipstat.ips_opt[r.stat - 28], 1u) << r.what;
		}
		if (!r.sent)
			continue;
		const sent_pkt &s = outq[0];
		EXPECT_EQ(s.nh, &out) << r.what;
		EXPECT_EQ(s.flags, 1) << r.what;
		EXPECT_EQ(full_cksum(s.b.data(), (s.b[0] & 0xf) * 4), 0) << r.what;
		if (!r.want.empty()) {
			EXPECT_EQ(opt_of(s, r.want.size()), r.want) << r.what;
		}
	}
}

TEST_F(IpOpt, TimestampsCarryAddressAndListedStops)
{
	uint32_t prim = in_primary(t0, &out, 0, 0, 0);
	ip_dooptions(&out, packet({68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, FAR), 1);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(outq[0].b[22], 13);
	EXPECT_EQ(0, memcmp(&outq[0].b[24], &prim, 4));
	// The stamp holds the milliseconds since midnight UT, in network
	// order, read between the clock before and after; the slot starts as
	// no time of day at all.
	auto ms = [](const uint8_t *b) { return (uint32_t)(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]); };
	for (int flag : {0, 1}) {
		outq.clear();
		uint32_t be = iptime();
		uint32_t lo = ms((const uint8_t *)&be);
		ip_dooptions(&out, packet({68, 12, 5, (uint8_t)flag, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
					  FAR), 1);
		be = iptime();
		uint32_t hi = ms((const uint8_t *)&be);
		ASSERT_EQ(outq.size(), 1u);
		uint32_t t = ms(&outq[0].b[flag == 0 ? 24 : 28]);
		if (lo <= hi) { // no midnight in between
			EXPECT_GE(t, lo) << flag;
			EXPECT_LE(t, hi) << flag;
		}
		EXPECT_LT(t, 86400000u) << flag;
	}
	outq.clear();
	// Listed addresses: ours is stamped, the stranger's stops the walk.
	outq.clear();
	ip_dooptions(&out, packet(cat(cat({68, 20, 5, 3}, cat(US, {0, 0, 0, 0})),
				      cat(FAR, {0, 0, 0, 0})), FAR), 1);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(outq[0].b[22], 13);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 36, outq[0].b.begin() + 40),
		  (std::vector<uint8_t>{0, 0, 0, 0}));
	// A listed slot cut short after a stamped one.
	outq.clear();
	memset(&ipstat, 0, sizeof ipstat);
	ip_dooptions(&out, packet(cat(cat({68, 16, 5, 3}, cat(US, {0, 0, 0, 0})), US), FAR), 1);
	EXPECT_EQ(outq.size(), 0u);
	EXPECT_EQ(ipstat.ips_badoptions, 1u);
}

// Option packets leave through the local-traffic output features like
// any packet this host sends on: tagged when the features are on.
TEST_F(IpOpt, OptionPacketsTakeTheLocalTrafficFeatures)
{
	uint32_t saved = lt_feature_status;
	for (uint32_t on : {0u, 2u}) {
		lt_feature_status = on;
		outq.clear();
		ip_dooptions(&out, packet({7, 7, 4, 0, 0, 0, 0}, FAR), 1);
		ASSERT_EQ(outq.size(), 1u) << on;
		EXPECT_EQ(outq[0].lt_tag, on != 0) << on;
	}
	lt_feature_status = saved;
}

TEST_F(IpOpt, SourceRouteRows)
{
	struct Row {
		const char *what;
		uint8_t kind;
		std::vector<uint8_t> dst;
		std::vector<uint8_t> list;
		int dosr, accept;
		rnh_t *want_nh;                  // nullptr: refused
		std::vector<uint8_t> want_dst;
		std::vector<uint8_t> want_list;  // the addresses after processing
		int ptr;
	};
	const std::vector<uint8_t> OUT1 = {198, 51, 100, 1}, M = {224, 0, 0, 9};
	Row rows[] = {
	    {"loose in transit", 131, FAR, US2, 0, 0, &out, FAR, US2, 4},
	    {"loose here, switch off", 131, US, FAR, 0, 0, nullptr, {}, {}, 0},
	    {"loose here", 131, US, FAR, 1, 0, &out, FAR, OUT1, 8},
	    {"loose through us twice", 131, US, cat(US2, FAR), 1, 0, &out, FAR, cat(US, OUT1), 12},
	    {"loose ends here, refused", 131, US, US2, 1, 0, nullptr, {}, {}, 0},
	    {"loose ends here, accepted", 131, US, US2, 1, 1, &mine, US2, US, 8},
	    {"loose to multicast", 131, US, M, 1, 1, nullptr, {}, {}, 0},
	    {"strict in transit", 137, FAR, US2, 1, 1, nullptr, {}, {}, 0},
	    {"strict here, switch off", 137, US, FAR, 0, 1, nullptr, {}, {}, 0},
	    {"strict ends here, refused", 137, US, US2, 1, 0, nullptr, {}, {}, 0},
	};
	for (const Row &r : rows) {
		outq.clear();
		memset(&ipstat, 0, sizeof ipstat);
		ip_dosourceroute = r.dosr;
		ip_acceptsourceroute = r.accept;
		std::vector<uint8_t> o = {r.kind, (uint8_t)(3 + r.list.size()), 4};
		o = cat(o, r.list);
		rnh_t *nh = nh_for(r.dst);
		ASSERT_NE(nh, nullptr) << r.what;
		ip_dooptions(nh, packet(o, r.dst), 1);
		if (r.want_nh == nullptr) {
			EXPECT_EQ(outq.size(), 0u) << r.what;
			EXPECT_EQ(ipstat.ips_badoptions, 1u) << r.what;
			continue;
		}
		ASSERT_EQ(outq.size(), 1u) << r.what;
		const sent_pkt &s = outq[0];
		EXPECT_EQ(s.nh, r.want_nh) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(s.b.begin() + 16, s.b.begin() + 20), r.want_dst) << r.what;
		EXPECT_EQ(s.b[22], r.ptr) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(s.b.begin() + 23, s.b.begin() + 23 + (long)r.list.size()),
			  r.want_list) << r.what;
		EXPECT_EQ(full_cksum(s.b.data(), (s.b[0] & 0xf) * 4), 0) << r.what;
		EXPECT_EQ(ipstat.ips_opt[(r.kind == 137 ? 28 : 29) - 28], r.ptr > 4 ? 1u : 0u)
		    << r.what;
	}
	// Here, with the switches on: a pointer below 4, and a strict route
	// after a loose one that ended here, are parameter problems.
	ip_dosourceroute = ip_acceptsourceroute = 1;
	for (const std::vector<uint8_t> &o :
	     {cat({131, 7, 3}, FAR), cat(cat({131, 7, 4}, US2), cat({137, 7, 4}, FAR))}) {
		outq.clear();
		memset(&ipstat, 0, sizeof ipstat);
		ip_dooptions(nh_for(US), packet(o, US), 1);
		EXPECT_EQ(outq.size(), 0u) << o.size();
		EXPECT_EQ(ipstat.ips_badoptions, 1u) << o.size();
	}
	ip_dosourceroute = ip_acceptsourceroute = 0;
	// A second source route after a loose one.
	outq.clear();
	memset(&ipstat, 0, sizeof ipstat);
	ip_dooptions(&out, packet(cat(cat({131, 7, 4}, US2), cat({131, 7, 4}, US2)), FAR), 1);
	EXPECT_EQ(outq.size(), 0u);
	EXPECT_EQ(ipstat.ips_badoptions, 1u);
}

int ra_calls;
int ra_take(struct mbuf **mp, int hlen)
{
	ra_calls++;
	EXPECT_EQ(hlen, 24);
	m_freem(*mp);
	*mp = nullptr;
	return 0;
}
int ra_want(struct mbuf **, int)
{
	ra_calls++;
	return 1;
}

TEST_F(IpOpt, RouterAlertAndTheSwitch)
{
	const std::vector<uint8_t> ra = {148, 4, 0, 0};
	// Length 3 points at the length byte.
	ip_dooptions(&out, packet({148, 3, 0}, FAR), 1);
	EXPECT_EQ(ipstat.ips_badoptions, 1u);
	EXPECT_EQ(outq.size(), 0u);
	// No listener: forwarded on.
	ip_dooptions(&out, packet(ra, FAR, 253), 1);
	EXPECT_EQ(outq.size(), 1u);
	EXPECT_EQ(ipstat.ips_opt[34 - 28], 1u);
	// A handler that takes it; one that asks for local delivery; a
	// receive-all socket.
	ra_calls = 0;
	ip_recv_ra_pkt[253] = ra_take;
	ip_dooptions(&out, packet(ra, FAR, 253), 1);
	EXPECT_EQ(ra_calls, 1);
	EXPECT_EQ(outq.size(), 1u);
	ip_recv_ra_pkt[253] = ra_want;
	ASSERT_NE(t0->rtb_recv_nh, nullptr);
	uint32_t before = ipstat.ips_delivered + ipstat.ips_noproto;
	ip_dooptions(&out, packet(ra, FAR, 253), 1);
	EXPECT_EQ(ra_calls, 2);
	EXPECT_EQ(outq.size(), 1u);
	EXPECT_EQ(ipstat.ips_delivered + ipstat.ips_noproto, before + 1);
	ip_recv_ra_pkt[253] = nullptr;
	ip_recv_all[253] = 1;
	ip_dooptions(&out, packet(ra, FAR, 253), 1);
	EXPECT_EQ(outq.size(), 1u);
	EXPECT_EQ(ipstat.ips_delivered + ipstat.ips_noproto, before + 2);
	ip_recv_all[253] = 0;
	// process_options 2 refuses every option packet; 0 passes it on as
	// it came.
	ip_doopts = 2;
	ip_dooptions(&out, packet({7, 7, 4, 0, 0, 0, 0}, FAR), 1);
	EXPECT_EQ(ipstat.ips_badoptions, 2u);
	EXPECT_EQ(outq.size(), 1u);
	ip_doopts = 0;
	ip_dooptions(&out, packet({7, 7, 4, 0, 0, 0, 0}, FAR), 1);
	ASSERT_EQ(outq.size(), 2u);
	EXPECT_EQ(outq[1].b[22], 4);
}

// The error a bad option gets, as the sender sees it: parameter problems
// point at the offending byte from the start of the IP header.
TEST_F(IpOpt, ErrorsPointAtTheOffendingByte)
{
	const char *far = "\xc6\x33\x64\x07";
	const std::vector<uint8_t> HERE = {192, 0, 2, 99};
	struct Row {
		const char *what;
		std::vector<uint8_t> opts;
		std::vector<uint8_t> dst;
		int type, code, pointer;
	} rows[] = {
	    {"rr pointer 3", {7, 7, 3, 0, 0, 0, 0}, FAR, 12, 0, 22},
	    {"second rr", {7, 7, 4, 0, 0, 0, 0, 1, 7, 3, 4}, FAR, 12, 0, 28},
	    {"length byte 1", {1, 7, 1, 0}, FAR, 12, 0, 22},
	    {"length past the header", {7, 9, 4, 0}, FAR, 12, 0, 21},
	    {"ts flag 2", {68, 8, 5, 2, 0, 0, 0, 0}, FAR, 12, 0, 23},
	    {"ts pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, FAR, 12, 0, 22},
	    {"ts overflow", {68, 8, 9, 0xf0, 0, 0, 0, 0}, FAR, 12, 0, 23},
	    {"second ts", {68, 4, 5, 0, 68, 4, 5, 0}, FAR, 12, 0, 24},
	    {"ra length 3", {148, 3, 0}, FAR, 12, 0, 21},
	    // A pointer at the option's last byte is inside it: a slot cut
	    // short, not a full option.
	    {"rr pointer at last byte", {7, 7, 7, 0, 0, 0, 0}, FAR, 12, 0, 22},
	    {"ts pointer at last byte", {68, 8, 8, 0, 0, 0, 0, 0}, FAR, 12, 0, 22},
	    {"ts length 2", {68, 2, 5, 0}, FAR, 12, 0, 22},
	    {"ts length 3", {68, 3, 5, 0}, FAR, 12, 0, 22},
	    {"loose here, switch off", cat({131, 7, 4}, FAR), HERE, 3, 5, -1},
	};
	for (const Row &r : rows) {
		outq.clear();
		ip_dooptions(nh_for(r.dst), packet(r.opts, r.dst, 17, far), 1);
		ASSERT_EQ(outq.size(), 1u) << r.what;
		const std::vector<uint8_t> &e = outq[0].b;
		ASSERT_GE(e.size(), 28u) << r.what;
		ASSERT_EQ(e[9], 1) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 16, e.begin() + 20), FAR) << r.what;
		int ih = (e[0] & 0xf) * 4;
		EXPECT_EQ(e[ih], r.type) << r.what;
		EXPECT_EQ(e[ih + 1], r.code) << r.what;
		if (r.pointer >= 0) {
			EXPECT_EQ(e[ih + 4], r.pointer) << r.what;
		}
	}
	// process_options 2 refuses even a well-formed option packet as
	// administratively prohibited.
	ip_doopts = 2;
	outq.clear();
	ip_dooptions(nh_for(FAR), packet({7, 7, 4, 0, 0, 0, 0}, FAR, 17, far), 1);
	ASSERT_EQ(outq.size(), 1u);
	const std::vector<uint8_t> &e = outq[0].b;
	ASSERT_GE(e.size(), 28u);
	int ih = (e[0] & 0xf) * 4;
	EXPECT_EQ(e[9], 1);
	EXPECT_EQ(e[ih], 3);
	EXPECT_EQ(e[ih + 1], 13);
}

// What icmp_error refuses to answer, by the offending packet's fragment
// word and ICMP type; the error of a sent case goes back to its sender.
TEST_F(IpOpt, IcmpErrorRefusalsByFragmentAndType)
{
	const char *far = "\xc6\x33\x64\x07";
	struct Row {
		const char *what;
		uint16_t off;
		int type;   // -1: UDP; -2: ICMP without its type byte
		bool sent;
	} rows[] = {
	    {"udp", 0, -1, true},
	    {"don't fragment", 0x4000, -1, true},
	    {"first fragment", 0x2000, -1, true},
	    {"reserved bit", 0x8000, -1, false},
	    {"second fragment", 0x0001, -1, false},
	    {"last fragment", 0x1fff, -1, false},
	    {"echo reply", 0, 0, true},
	    {"echo request", 0, 8, true},
	    {"router advertisement", 0, 9, true},
	    {"timestamp", 0, 13, true},
	    {"mask reply", 0, 18, true},
	    {"unreachable", 0, 3, false},
	    {"redirect", 0, 5, false},
	    {"time exceeded", 0, 11, false},
	    {"parameter problem", 0, 12, false},
	    {"type 19", 0, 19, false},
	    {"router solicitation", 0, 10, true},
	    {"no type byte", 0, -2, false},
	};
	for (const Row &r : rows) {
		outq.clear();
		struct mbuf *m = packet({}, US, r.type == -1 ? 17 : 1, far);
		uint8_t *ip = mtod(m, uint8_t *);
		be16enc(ip + 6, r.off);
		if (r.type >= 0)
			ip[20] = (uint8_t)r.type;
		if (r.type == -2) {
			ip[20] = 8;   // past the IP length: no type byte
			be16enc(ip + 2, 20);
		}
		uint32_t errors = icmpstat.icps_error, old = icmpstat.icps_oldicmp;
		icmp_error(m, 3, 3, 0, 0, nullptr, 0);
		ASSERT_EQ(outq.size(), r.sent ? 1u : 0u) << r.what;
		EXPECT_EQ(icmpstat.icps_error - errors, r.sent ? 1u : 0u) << r.what;
		EXPECT_EQ(icmpstat.icps_oldicmp - old, r.type != -1 && !r.sent ? 1u : 0u) << r.what;
		if (r.sent) {
			EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 16, outq[0].b.begin() + 20),
				  FAR) << r.what;
		}
	}
}

// An ICMP message from FAR to US: type, code, the word at 4 to 7, then a
// quoted UDP header from US to qdst and 8 bytes; icmplen cuts it shorter.
struct mbuf *icmp_msg(IpOpt *f, uint8_t type, uint8_t code, uint32_t word,
		      const std::vector<uint8_t> &qdst, int icmplen = 36,
		      const std::vector<uint8_t> &src = FAR, int qhlen = 20, int cut = 0)
{
	std::vector<uint8_t> b = ip_packet(20, 20 + icmplen);
	b[9] = 1;
	memcpy(&b[12], src.data(), 4);
	memcpy(&b[16], US.data(), 4);
	std::fill(b.begin() + 20, b.end(), 0);
	b[20] = type;
	b[21] = code;
	be32enc(&b[24], word);
	if (icmplen >= 28) {
		b[28] = (uint8_t)(0x40 | qhlen / 4);
		be16enc(&b[30], (uint16_t)(qhlen + 8));
		b[36] = 64;
		b[37] = 17;
		memcpy(&b[40], US.data(), 4);
		memcpy(&b[44], qdst.data(), 4);
		// What follows the quoted header: the ports and what a protocol
		// reads of its own header.
		for (int i = 0; i < 8 && 28 + qhlen + i < (int)b.size(); i++)
			b[(size_t)(28 + qhlen + i)] = (uint8_t)(0xa0 + i);
	}
	b[10] = b[11] = 0;
	uint16_t c = full_cksum(b.data(), 20);
	b[10] = (uint8_t)(c >> 8);
	b[11] = (uint8_t)c;
	std::vector<uint8_t> even(b.begin() + 20, b.end());
	if (even.size() % 2)
		even.push_back(0);
	uint16_t ic = full_cksum(even.data(), (int)even.size());
	b[22] = (uint8_t)(ic >> 8);
	b[23] = (uint8_t)ic;
	struct mbuf *m = to_chain(b, cut != 0 ? std::vector<int>{cut} : std::vector<int>{});
	m->m_pkthdr.rcvif = f->lifl->ifl_index;
	return m;
}

struct CtlSeen {
	int calls, cmd;
	uint8_t dst[4], after[8];
	uint32_t mtu;
};
CtlSeen ctl_seen;
void ctl_record(int cmd, struct sockaddr *sa, void *arg)
{
	ctl_seen.calls++;
	ctl_seen.cmd = cmd;
	memcpy(ctl_seen.dst, ((struct sockaddr_in *)sa)->sin_addr, 4);
	auto *c = (struct icmp_ctlarg *)arg;
	ctl_seen.mtu = c->ic_mtu;
	memcpy(ctl_seen.after, c->ic_ip + (c->ic_ip[0] & 0xf) * 4, 8);
}

// The control codes ICMP input hands to the quoted protocol, the MTU of a
// fragmentation-needed message, and what it hands to no one: codes out of
// range, quoted group or broadcast destinations, bodies too short to quote.
TEST_F(IpOpt, IcmpErrorsReachTheQuotedProtocol)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	// UDP's own entry for protocol 17, another for every other protocol.
	uint8_t saved_protox[256];
	memcpy(saved_protox, ip_protox, sizeof saved_protox);
	int udp = -1;
	for (int i = 0; i < INETSW_COUNT; i++)
		if (inetsw[i].pr_protocol == 17)
			udp = i;
	ASSERT_GE(udp, 0);
	memset(ip_protox, udp == 0 ? 1 : 0, sizeof ip_protox);
	ip_protox[17] = (uint8_t)udp;
	struct protosw *pr = &inetsw[udp];
	auto *saved = pr->pr_ctlinput;
	pr->pr_ctlinput = ctl_record;
	const std::vector<uint8_t> GROUP = {224, 0, 0, 9}, BCAST = {255, 255, 255, 255};
	const std::vector<uint8_t> QD = {198, 51, 100, 8};   // not the sender
	struct Row {
		uint8_t type, code;
		std::vector<uint8_t> qdst;
		int icmplen, cmd;   // -1: no call
		uint32_t badcode, badlen;
		int qhlen = 20, cut = 0;
	} rows[] = {
	    {3, 12, QD, 36, 20, 0, 0}, {3, 14, QD, 36, 22, 0, 0},
	    // A quote with 4 bytes of options needs 40 bytes; one with a
	    // header length below 20 is refused; a quote cut across mbufs.
	    {3, 3, QD, 39, -1, 0, 1, 24}, {3, 3, QD, 40, 11, 0, 0, 24},
	    {3, 3, QD, 36, -1, 0, 1, 16}, {3, 3, QD, 36, 11, 0, 0, 20, 30},
	    {3, 3, QD, 40, 11, 0, 0, 24, 30},
	    {3, 0, QD, 36, 8, 0, 0},   {3, 1, QD, 36, 9, 0, 0},   {3, 2, QD, 36, 11, 0, 0},
	    {3, 3, QD, 36, 11, 0, 0},  {3, 4, QD, 36, 5, 0, 0},   {3, 5, QD, 36, 13, 0, 0},
	    {3, 9, QD, 36, 21, 0, 0},  {3, 10, QD, 36, 21, 0, 0}, {3, 13, QD, 36, 21, 0, 0},
	    {3, 11, QD, 36, 19, 0, 0}, {3, 15, QD, 36, 23, 0, 0}, {3, 16, QD, 36, -1, 1, 0},
	    {4, 0, QD, 36, 4, 0, 0},   {4, 1, QD, 36, -1, 1, 0},  {11, 0, QD, 36, 18, 0, 0},
	    {11, 1, QD, 36, 19, 0, 0}, {11, 2, QD, 36, -1, 1, 0}, {12, 0, QD, 36, 20, 0, 0},
	    {12, 1, QD, 36, 20, 0, 0}, {12, 2, QD, 36, -1, 1, 0}, {3, 3, GROUP, 36, -1, 1, 0},
	    {3, 3, BCAST, 36, -1, 1, 0}, {3, 3, QD, 35, -1, 0, 1},
	};
	for (const Row &r : rows) {
		ctl_seen = {};
		uint32_t badcode = icmpstat.icps_badcode, badlen = icmpstat.icps_badlen;
		uint32_t raw = ipstat.ips_noproto;
		icmp_input(icmp_msg(this, r.type, r.code, r.code == 4 ? 1400 : 0, r.qdst, r.icmplen, FAR,
				    r.qhlen, r.cut),
			   20);
		std::string what = std::to_string(r.type) + "/" + std::to_string(r.code) + " len " +
				   std::to_string(r.icmplen) + " quote " + std::to_string(r.qhlen);
		EXPECT_EQ(ctl_seen.calls, r.cmd >= 0 ? 1 : 0) << what;
		if (r.cmd >= 0) {
			EXPECT_EQ(ctl_seen.cmd, r.cmd) << what;
			EXPECT_EQ(std::vector<uint8_t>(ctl_seen.dst, ctl_seen.dst + 4), r.qdst) << what;
			EXPECT_EQ(ctl_seen.mtu, r.code == 4 && r.type == 3 ? 1400u : 0u) << what;
			const uint8_t pattern[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
			EXPECT_EQ(memcmp(ctl_seen.after, pattern, 8), 0) << what;
		}
		EXPECT_EQ(icmpstat.icps_badcode - badcode, r.badcode) << what;
		EXPECT_EQ(icmpstat.icps_badlen - badlen, r.badlen) << what;
		// Raw IP (no socket here) gets all but what is too short to quote.
		EXPECT_EQ(ipstat.ips_noproto - raw, r.badlen ? 0u : 1u) << what;
	}
	pr->pr_ctlinput = saved;
	memcpy(ip_protox, saved_protox, sizeof saved_protox);
}

// Requests answered through the table: an echo with the default TTL, a
// timestamp of at least 20 bytes, an address-mask request (when asked for
// and at least 12 bytes) with TTL 1 to the limited broadcast.
TEST_F(IpOpt, IcmpRequestsAnswered)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	// The mask comes from the address of the sender's interface route.
	const std::vector<uint8_t> ONLINK = {198, 51, 101, 0}, NEIGHBOUR = {198, 51, 101, 7};
	rtentry_t *rt = rt_add(t0, 24, ONLINK.data(), 0, RTT_IF, 0, 0, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	out_ifa.ifa_plen = 24;
	int saved_mask = icmpmaskrepl;
	icmpmaskrepl = 1;
	struct Row {
		const char *what;
		uint8_t type;
		int icmplen;
		int reply;   // -1: none
		uint8_t ttl;
	} rows[] = {
	    {"echo", 8, 36, 0, (uint8_t)ip_defttl},
	    {"timestamp", 13, 20, 14, (uint8_t)ip_defttl},
	    {"short timestamp", 13, 19, -1, 0},
	    {"mask request", 17, 12, 18, 1},
	    {"short mask request", 17, 11, -1, 0},
	};
	for (const Row &r : rows) {
		outq.clear();
		uint32_t sent = r.reply >= 0 ? icmpstat.icps_outhist[r.reply] : 0;
		uint32_t reflected = icmpstat.icps_reflect, raw = ipstat.ips_noproto;
		struct mbuf *req = icmp_msg(this, r.type, 0, 0, FAR, r.icmplen, NEIGHBOUR);
		if (r.type == 13 && r.icmplen >= 20) {
			// Receive and transmit times the reply must overwrite.
			uint8_t *icp = mtod(req, uint8_t *) + 20;
			memset(icp + 12, 0xee, 8);
			icp[2] = icp[3] = 0;
			u_short c = in_checksum(req, r.icmplen, 20, 0);
			memcpy(icp + 2, &c, 2);
		}
		icmp_input(req, 20);
		ASSERT_EQ(outq.size(), r.reply >= 0 ? 1u : 0u) << r.what;
		// What is answered is not handed to raw IP; the rest is.
		EXPECT_EQ(ipstat.ips_noproto - raw, r.reply >= 0 ? 0u : 1u) << r.what;
		if (r.reply < 0)
			continue;
		const std::vector<uint8_t> &e = outq[0].b;
		EXPECT_EQ(e[20], r.reply) << r.what;
		EXPECT_EQ(e[8], r.ttl) << r.what;
		EXPECT_EQ(full_cksum(e.data() + 20, (int)e.size() - 20), 0) << r.what;
		EXPECT_EQ(icmpstat.icps_outhist[r.reply] - sent, 1u) << r.what;
		EXPECT_EQ(icmpstat.icps_reflect - reflected, 1u) << r.what;
		if (r.type == 17) {
			EXPECT_EQ(be32dec(&e[28]), 0xffffff00u) << r.what;
		}
		if (r.type == 13) {
			uint32_t now = iptime();
			EXPECT_EQ(memcmp(&e[32], &now, 4), 0) << "receive time";
			EXPECT_EQ(memcmp(&e[36], &now, 4), 0) << "transmit time";
		}
	}
	// A mask request from a sender whose interface address has no prefix
	// goes unanswered.
	out_ifa.ifa_plen = 0;
	outq.clear();
	icmp_input(icmp_msg(this, 17, 0, 0, FAR, 12, NEIGHBOUR), 20);
	EXPECT_TRUE(outq.empty()) << "no prefix";
	out_ifa.ifa_plen = 24;
	icmpmaskrepl = 0;
	outq.clear();
	icmp_input(icmp_msg(this, 17, 0, 0, FAR, 12, NEIGHBOUR), 20);
	EXPECT_TRUE(outq.empty()) << "mask replies are off by default";
	icmpmaskrepl = saved_mask;
	// Echo and timestamp requests to a group or marked as link broadcasts
	// are refused while bmcastecho is off, and answered while it is on.
	int saved_echo = icmpbmcastecho;
	struct Bm {
		uint8_t type;
		bool group, mark;
		int echo;
		bool answered;
		uint32_t icmpstat::*refused;
	} bms[] = {
	    {8, true, false, 0, false, &icmpstat::icps_bmcastecho},
	    {8, false, true, 0, false, &icmpstat::icps_bmcastecho},
	    {8, false, false, 0, true, nullptr},
	    {8, true, false, 1, true, nullptr},
	    {13, true, false, 0, false, &icmpstat::icps_bmcasttstamp},
	    {13, false, true, 0, false, &icmpstat::icps_bmcasttstamp},
	    {13, false, true, 1, true, nullptr},
	};
	for (const Bm &b : bms) {
		icmpbmcastecho = b.echo;
		outq.clear();
		struct mbuf *m = icmp_msg(this, b.type, 0, 0, FAR, 20, NEIGHBOUR);
		if (b.group) {
			uint8_t *ip = mtod(m, uint8_t *);
			const uint8_t g[4] = {224, 0, 0, 1};
			memcpy(ip + 16, g, 4);
			ip[10] = ip[11] = 0;
			ip_set_cksum(m);
		}
		if (b.mark)
			m->m_flags |= 0x100;
		struct icmpstat before = icmpstat;
		uint32_t raw = ipstat.ips_noproto;
		icmp_input(m, 20);
		EXPECT_EQ(ipstat.ips_noproto - raw, b.answered ? 0u : 1u);
		std::string what = std::to_string(b.type) + (b.group ? " group" : "") +
				   (b.mark ? " marked" : "") + " bmcastecho " + std::to_string(b.echo);
		EXPECT_EQ(outq.size(), b.answered ? 1u : 0u) << what;
		if (b.refused != nullptr) {
			EXPECT_EQ(icmpstat.*b.refused - before.*b.refused, 1u) << what;
		}
	}
	icmpbmcastecho = saved_echo;
}

// An error about a source-routed packet goes back along the route: to
// the last hop recorded before the pointer that is not ours, with the
// recorded hops before it reversed and the packet's source last behind a
// no-operation; the way back of a strict route must be an interface route.
TEST_F(IpOpt, IcmpErrorReversesTheSourceRoute)
{
	const std::vector<uint8_t> A1 = {203, 0, 113, 5}, A2 = {198, 51, 100, 9};
	auto sr = [&](uint8_t type, uint8_t ptr) { return cat(cat({type, 11, ptr}, A1), A2); };
	const std::vector<uint8_t> BACK = cat(cat({1, 131, 11, 4}, A1), FAR);
	struct Row {
		const char *what;
		std::vector<uint8_t> in;
		bool sent;
		std::vector<uint8_t> dst, opts;
	} rows[] = {
	    {"both slots used: back to A2 through A1", sr(131, 12), true, A2, BACK},
	    {"strict: the way back must be an interface route", sr(137, 12), false, {}, {}},
	    {"first slot used: back to A1 (not routed)", sr(131, 8), false, {}, {}},
	    {"pointer 4 names no hop", sr(131, 4), true, FAR, {}},
	    {"pointer 9 stops the scan", sr(131, 9), true, FAR, {}},
	    {"pointer past the option is capped", sr(131, 16), true, A2, BACK},
	    {"after a no-operation", cat({1}, sr(131, 12)), true, A2, BACK},
	    {"after another option", cat({7, 7, 4, 0, 0, 0, 0}, sr(131, 12)), true, A2, BACK},
	    {"after the end of the list", cat({0}, sr(131, 12)), true, FAR, {}},
	    {"after an option of length 0", cat({68, 0}, sr(131, 12)), true, FAR, {}},
	    {"a route too short for a hop", cat({131, 3, 4, 1}, sr(131, 12)), true, A2, BACK},
	};
	// Options that end with the header: a route planted right behind it,
	// in the payload, is no option.
	{
		outq.clear();
		std::vector<uint8_t> b = ip_packet(24, 24 + 16);
		b[9] = 17;
		const uint8_t rr[4] = {7, 3, 4, 1};
		memcpy(&b[20], rr, 4);
		std::vector<uint8_t> planted = sr(131, 12);
		std::copy(planted.begin(), planted.end(), b.begin() + 24);
		memcpy(&b[12], FAR.data(), 4);
		memcpy(&b[16], US.data(), 4);
		struct mbuf *m = to_chain(b, {});
		m->m_pkthdr.rcvif = lifl->ifl_index;
		icmp_error(m, 3, 3, 0, 0, nullptr, 0);
		ASSERT_EQ(outq.size(), 1u);
		EXPECT_EQ(outq[0].b[0], 0x45) << "no options copied";
		EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 16, outq[0].b.begin() + 20), FAR);
	}
	for (const Row &r : rows) {
		outq.clear();
		struct mbuf *m = packet(r.in, US, 17, "\xc6\x33\x64\x07");
		icmp_error(m, 3, 3, 0, 0, nullptr, 0);
		ASSERT_EQ(outq.size(), r.sent ? 1u : 0u) << r.what;
		if (!r.sent)
			continue;
		const std::vector<uint8_t> &e = outq[0].b;
		int hlen = (e[0] & 0xf) * 4;
		EXPECT_EQ(hlen, 20 + (int)r.opts.size()) << r.what;
		if (hlen != 20 + (int)r.opts.size())
			continue;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 16, e.begin() + 20), r.dst) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 20, e.begin() + hlen), r.opts) << r.what;
		EXPECT_EQ(e[hlen], 3) << r.what;
	}
}

// A received redirect reaches the route layer with the redirected
// destination and its sender: from the current gateway of 198.51.100.7 it
// goes on to look the new gateway up (none here); from another sender it
// is not from the gateway.
TEST_F(IpOpt, IcmpRedirectNamesDestinationSenderAndGateway)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	const std::vector<uint8_t> GW = {198, 51, 100, 1};
	int fwd = ipforwarding;
	ipforwarding = 0;
	uint32_t gw;
	memcpy(&gw, GW.data(), 4);
	struct Row {
		std::vector<uint8_t> from;
		int stat;
	} rows[] = {{GW, RDS_NONEXTHOP}, {FAR, RDS_NOTGATEWAY}};
	// The route layer takes no redirect arriving on the local unit (flag
	// 0x10): the unit stands in for an ordinary one here.
	uint32_t saved_flags = lifl->ifl_flags;
	lifl->ifl_flags &= ~0x10u;
	// The route's next hop names its gateway.
	struct sockaddr_in gw_sin = {16, 2, 0, {GW[0], GW[1], GW[2], GW[3]}, {}};
	out.rnh_addr = (struct sockaddr *)&gw_sin;
	for (const Row &r : rows) {
		uint32_t before[RDS_COUNT];
		memcpy(before, redirect_stats, sizeof before);
		// The quote: a packet from US to FAR.
		struct mbuf *m = icmp_msg(this, 5, 1, in_htonl(0), FAR, 36, r.from);
		uint8_t *ip = mtod(m, uint8_t *);
		memcpy(ip + 24, GW.data(), 4);
		ip[22] = ip[23] = 0;
		u_short c = in_checksum(m, 36, 20, 0);
		memcpy(ip + 22, &c, 2);
		icmp_input(m, 20);
		EXPECT_EQ(redirect_stats[RDS_RECEIVED] - before[RDS_RECEIVED], 1u);
		EXPECT_EQ(redirect_stats[r.stat] - before[r.stat], 1u) << r.stat;
	}
	lifl->ifl_flags = saved_flags;
	out.rnh_addr = nullptr;
	ipforwarding = fwd;
}

// The redirect switch: written through its sysctl node it changes what
// forwarding does, and the system-configuration record reads and writes
// the same setting.
TEST_F(IpOut, RedirectSwitchNodeAndRecord)
{
	kfix::sysctl_tree();
	int saved = ipsendredirects;
	for (int v : {0, 1, 0}) {
		int old = -1;
		size_t len = sizeof old;
		ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.inet.ip.redirect", &old, &len, &v,
					      sizeof v, nullptr, 0),
			  0);
		EXPECT_EQ(ipsendredirects, v);
		struct in_sysconf r{};
		in_sysconf_redirect_control_get(&r);
		EXPECT_EQ(r.sc_redirect_control, (uint32_t)v);
	}
	struct in_sysconf r{};
	r.sc_redirect_control = 1;
	in_sysconf_redirect_control_set(&r);
	EXPECT_EQ(ipsendredirects, 1);
	ipsendredirects = saved;
}

// A packet forwarded back out of the unit it came in on, toward a gateway,
// from a sender on that gateway's subnet draws one host redirect naming
// the gateway and is still forwarded; each condition that fails sends
// none.
TEST_F(IpOpt, ForwardRedirectConditions)
{
	const std::vector<uint8_t> ONLINK = {198, 51, 101, 0}, SENDER = {198, 51, 101, 7},
				   FAR = {192, 0, 2, 1}, DST = {203, 0, 113, 50};
	rtentry_t *rt = rt_add(t0, 24, ONLINK.data(), 0, RTT_IF, 0, 0, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	// The next hop toward DST: gateway 198.51.101.9 on the unit's
	// 198.51.101.1/24.
	struct sockaddr_in gw_sin = {16, 2, 0, {198, 51, 101, 9}, {}};
	struct sockaddr_in local_sin = {16, 2, 0, {198, 51, 101, 1}, {}};
	rnh_t gw{}, local{};
	ifa_t gw_ifa{};
	local.rnh_addr = (struct sockaddr *)&local_sin;
	gw_ifa.ifa_local_nh = &local;
	gw_ifa.ifa_plen = 24;
	gw.rnh_type = RNH_UNICAST;
	gw.rnh_output = record;
	gw.rnh_iff = out.rnh_iff;
	gw.rnh_ll = &gw_ifa;
	gw.rnh_addr = (struct sockaddr *)&gw_sin;
	struct sockaddr gw_other = {16, 28, {}};
	struct Row {
		const char *what;
		bool other_unit, off, no_redirect_flag, options, no_gateway, other_family, far;
		int redirects;
	} rows[] = {
	    {"every condition holds", false, false, false, false, false, false, false, 1},
	    {"came in on another unit", true, false, false, false, false, false, false, 0},
	    {"redirects switched off", false, true, false, false, false, false, false, 0},
	    {"the family says no redirects", false, false, true, false, false, false, false, 0},
	    {"the header has options", false, false, false, true, false, false, false, 0},
	    {"no gateway", false, false, false, false, true, false, false, 0},
	    {"a gateway of another family", false, false, false, false, false, true, false, 0},
	    {"a sender off the gateway's subnet", false, false, false, false, false, false, true, 0},
	};
	int saved_redirects = ipsendredirects;
	uint64_t saved_flags = gw.rnh_iff->iff_flags;
	for (const Row &r : rows) {
		outq.clear();
		icmp_bucket_reset();
		uint32_t sent = ipstat.ips_redirectsent;
		ipsendredirects = r.off ? 0 : 1;
		gw.rnh_iff->iff_flags = r.no_redirect_flag ? saved_flags | 0x2 : saved_flags & ~0x2ull;
		gw.rnh_addr = r.no_gateway ? nullptr
			      : r.other_family ? &gw_other
					       : (struct sockaddr *)&gw_sin;
		std::vector<uint8_t> opts;
		if (r.options)
			opts = {1, 1, 1, 0};   // no-ops and the end
		const std::vector<uint8_t> &src = r.far ? FAR : SENDER;
		struct mbuf *m = packet(opts, DST, 17, (const char *)src.data());
		if (r.other_unit)
			m->m_pkthdr.rcvif = lifl->ifl_index + 1;
		ASSERT_EQ(ip_forward(&gw, m), 1) << r.what << ": the packet is still forwarded";
		EXPECT_EQ(mtod(m, uint8_t *)[8], 63) << r.what;
		m_freem(m);
		EXPECT_EQ(ipstat.ips_redirectsent - sent, (uint32_t)r.redirects) << r.what;
		ASSERT_EQ(outq.size(), (size_t)r.redirects) << r.what;
		if (r.redirects == 0)
			continue;
		const std::vector<uint8_t> &e = outq[0].b;
		ASSERT_GE(e.size(), 28u);
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 16, e.begin() + 20), SENDER) << r.what;
		EXPECT_EQ(e[20], 5) << r.what;
		EXPECT_EQ(e[21], 1) << "a host redirect";
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 24, e.begin() + 28),
			  std::vector<uint8_t>({198, 51, 101, 9}))
		    << "names the gateway";
	}
	// An address of a /32 makes no subnet of its neighbours.
	outq.clear();
	gw_ifa.ifa_plen = 32;
	gw.rnh_addr = (struct sockaddr *)&gw_sin;
	uint32_t sent = ipstat.ips_redirectsent;
	struct mbuf *m = packet({}, DST, 17, (const char *)SENDER.data());
	ASSERT_EQ(ip_forward(&gw, m), 1);
	m_freem(m);
	EXPECT_EQ(ipstat.ips_redirectsent, sent);
	EXPECT_TRUE(outq.empty());
	gw_ifa.ifa_plen = 24;
	// A TTL of 1 is answered with time exceeded (type 11, code 0) to the
	// sender, and the packet goes no further.
	icmp_bucket_reset();
	m = packet({}, DST, 17, (const char *)SENDER.data());
	mtod(m, uint8_t *)[8] = 1;
	u_long mbufs = mbstat.m_mbufs;
	EXPECT_EQ(ip_forward(&gw, m), 0);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(outq[0].b[20], 11);
	EXPECT_EQ(outq[0].b[21], 0);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 16, outq[0].b.begin() + 20), SENDER);
	EXPECT_LT(mbstat.m_mbufs, mbufs) << "the refused packet is not kept";
	ipsendredirects = saved_redirects;
	gw.rnh_iff->iff_flags = saved_flags;
}

// The header of an error: TTL 1 for a redirect, 255 otherwise, don't
// fragment, the quote of header + 8 bytes (exactly 128 with an
// extension); nothing for a packet whose IP length leaves less than a
// header to quote.
TEST_F(IpOpt, IcmpErrorHeaderAndQuote)
{
	// From a neighbour on an interface route (a redirect goes back only
	// over one).
	const std::vector<uint8_t> ONLINK = {198, 51, 101, 0}, SRC = {198, 51, 101, 7};
	rtentry_t *rt = rt_add(t0, 24, ONLINK.data(), 0, RTT_IF, 0, 0, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	const uint8_t ext[8] = {0x20, 0, 0, 0, 1, 2, 3, 4};
	struct Row {
		const char *what;
		int type, code;
		uint8_t proto;
		uint16_t total;
		int pktlen, extlen;
		int quote;   // -1: not sent
		uint8_t ttl;
		std::vector<uint8_t> word;   // ICMP bytes 4 to 7
	} rows[] = {
	    {"port unreachable", 3, 3, 17, 28, 28, 0, 28, 255, {0, 0, 0, 0}},
	    {"fragmentation needed", 3, 4, 17, 28, 28, 0, 28, 255, {0, 0, 0x05, 0x78}},
	    {"redirect", 5, 1, 17, 28, 28, 0, 28, 1, {4, 3, 2, 1}},
	    {"parameter problem", 12, 0, 17, 28, 28, 0, 28, 255, {0x78, 0, 0, 0}},
	    {"time exceeded", 11, 0, 17, 28, 28, 0, 28, 255, {0, 0, 0, 0}},
	    {"header and 8 bytes of 100", 3, 3, 17, 100, 100, 0, 28, 255, {0, 0, 0, 0}},
	    {"all of 24", 3, 3, 17, 24, 24, 0, 24, 255, {0, 0, 0, 0}},
	    {"what the packet holds of 28", 3, 3, 17, 28, 24, 0, 24, 255, {0, 0, 0, 0}},
	    {"an echo request of one byte", 3, 3, 1, 21, 21, 0, 21, 255, {0, 0, 0, 0}},
	    {"with an extension", 3, 3, 17, 28, 28, 8, 128, 255, {0, 0, 0, 0}},
	    {"IP length 19", 3, 3, 17, 19, 28, 0, -1, 0, {}},
	};
	for (const Row &r : rows) {
		outq.clear();
		std::vector<uint8_t> b = ip_packet(20, r.pktlen);
		b[1] = 0x10;
		be16enc(&b[2], r.total);
		b[9] = r.proto;
		if (r.proto == 1)
			b[20] = 8;
		memcpy(&b[12], SRC.data(), 4);
		memcpy(&b[16], US.data(), 4);
		struct mbuf *m = to_chain(b, {});
		m->m_pkthdr.rcvif = lifl->ifl_index;
		uint32_t value = r.type == 5 ? 0x01020304u : r.type == 12 ? 0x78u : 1400u;
		if (r.type == 5)
			value = in_htonl(0x04030201u);
		icmp_error(m, r.type, r.code, value, 0, r.extlen ? ext : nullptr, r.extlen);
		ASSERT_EQ(outq.size(), r.quote >= 0 ? 1u : 0u) << r.what;
		if (r.quote < 0)
			continue;
		const std::vector<uint8_t> &e = outq[0].b;
		ASSERT_EQ((int)e.size(), 20 + 8 + r.quote + r.extlen) << r.what;
		EXPECT_EQ(e[0], 0x45) << r.what;
		EXPECT_EQ(e[1], 0x10) << r.what;
		EXPECT_EQ(be16dec(&e[2]), e.size()) << r.what;
		EXPECT_EQ(be16dec(&e[6]), 0x4000) << r.what;
		EXPECT_EQ(e[8], r.ttl) << r.what;
		EXPECT_EQ(e[9], 1) << r.what;
		std::vector<uint8_t> icmp(e.begin() + 20, e.end());
		if (icmp.size() % 2)
			icmp.push_back(0);
		EXPECT_EQ(full_cksum(icmp.data(), (int)icmp.size()), 0) << r.what;
		EXPECT_EQ(e[20], r.type) << r.what;
		EXPECT_EQ(e[21], r.code) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 24, e.begin() + 28), r.word) << r.what;
		int copy = std::min(std::min(28, (int)r.total), r.pktlen);
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 28, e.begin() + 28 + copy),
			  std::vector<uint8_t>(b.begin(), b.begin() + copy)) << r.what;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 28 + copy, e.begin() + 28 + r.quote),
			  std::vector<uint8_t>((size_t)(r.quote - copy), 0)) << r.what;
		if (r.extlen) {
			EXPECT_EQ(std::vector<uint8_t>(e.end() - 8, e.end()),
				  std::vector<uint8_t>(ext, ext + 8)) << r.what;
		}
	}
}

// What else keeps an error from being sent: a link-broadcast mark, a group
// or limited-broadcast destination, a group source, a table without a
// default address, a sender not our own when the caller asks for that,
// and a way back that is no interface route and ends in a reject or
// discard next hop.
TEST_F(IpOpt, IcmpErrorRefusalsByAddressAndRoute)
{
	const char *far = "\xc6\x33\x64\x07";
	static rnh_t reject{}, discard{}, comp{}, if_reject{};
	reject.rnh_type = RNH_REJECT;
	if_reject.rnh_type = RNH_REJECT;
	if_reject.rnh_output = record;
	discard.rnh_type = RNH_DISCARD;
	comp.rnh_type = RNH_COMPOSITE;
	comp.rnh_output = record;
	add("reject", {203, 0, 118, 0}, 24, &reject);
	add("discard", {203, 0, 119, 0}, 24, &discard);
	add("composite", {203, 0, 120, 0}, 24, &comp);
	rtentry_t *rt = rt_add(t0, 24, std::vector<uint8_t>{203, 0, 121, 0}.data(), 0, RTT_IF, 0,
			       0, &if_reject, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	struct Row {
		const char *what;
		const char *src;
		std::vector<uint8_t> dst;
		uint32_t mflags;
		int flags;
		bool sent;
	} rows[] = {
	    {"plain", far, US, 0, 0, true},
	    {"link broadcast", far, US, 0x100, 0, false},
	    {"to a group", far, {224, 0, 0, 1}, 0, 0, false},
	    {"to the limited broadcast", far, {255, 255, 255, 255}, 0, 0, false},
	    {"from a group", "\xe0\x00\x00\x05", US, 0, 0, false},
	    {"local only, from another host", far, US, 0, ICMP_ERR_LOCAL_ONLY, false},
	    {"back by a reject route", "\xcb\x00\x76\x07", US, 0, 0, false},
	    {"back by a discard route", "\xcb\x00\x77\x07", US, 0, 0, false},
	    {"back by a composite next hop", "\xcb\x00\x78\x07", US, 0, 0, true},
	    {"back by an interface route", "\xcb\x00\x79\x07", US, 0, 0, true},
	};
	for (const Row &r : rows) {
		outq.clear();
		struct mbuf *m = packet({}, r.dst, 17, r.src);
		m->m_flags |= r.mflags;
		icmp_error(m, 3, 3, 0, r.flags, nullptr, 0);
		EXPECT_EQ(outq.size(), r.sent ? 1u : 0u) << r.what;
	}
	// A table without its default address sends none.
	ifa_t *saved = t0->rtb_def_local_ifa;
	t0->rtb_def_local_ifa = nullptr;
	outq.clear();
	icmp_error(packet({}, US, 17, far), 3, 3, 0, 0, nullptr, 0);
	EXPECT_TRUE(outq.empty());
	t0->rtb_def_local_ifa = saved;
}

// An error back over an interface route takes its source from that
// route's next hop and the receiving unit with the selection flag set:
// the table's default local address does not stand in for it even while
// local-address selection is on.
TEST_F(IpOpt, IcmpErrorSourceIgnoresLocalAddressSelection)
{
	const std::vector<uint8_t> ONLINK = {198, 51, 101, 0};
	rtentry_t *rt = rt_add(t0, 24, ONLINK.data(), 0, RTT_IF, 0, 0, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	int saved_sel = in_local_address_sel;
	for (int sel : {0, 1}) {
		in_local_address_sel = sel;
		outq.clear();
		icmp_error(packet({}, US, 17, "\xc6\x33\x65\x07"), 3, 3, 0, 0, nullptr, 0);
		ASSERT_EQ(outq.size(), 1u) << sel;
		const std::vector<uint8_t> &e = outq[0].b;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 12, e.begin() + 16),
			  (std::vector<uint8_t>{198, 51, 100, 1})) << sel;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 16, e.begin() + 20),
			  (std::vector<uint8_t>{198, 51, 101, 7})) << sel;
	}
	in_local_address_sel = saved_sel;
}

// A packet that may not be fragmented: the sender hears the MTU when the
// caller asks and the packet was not a link broadcast; otherwise it is
// dropped quietly. Later fragments take the packet's copied flags and
// its interface words.
TEST_F(IpOpt, FragmentationNeededAndWhatLaterFragmentsInherit)
{
	const char *far = "\xc6\x33\x64\x07";
	struct Row {
		int flags;
		uint32_t mflags;
		bool icmp;
	} rows[] = {{1, 0, true}, {0, 0, false}, {1, 0x100, false}};
	for (const Row &r : rows) {
		outq.clear();
		memset(&ipstat, 0, sizeof ipstat);
		struct mbuf *m = packet({}, FAR, 17, far);
		uint8_t *ip = mtod(m, uint8_t *);
		ip[6] |= 0x40;
		ip[10] = ip[11] = 0;
		ip_set_cksum(m);
		m->m_flags |= r.mflags;
		struct mbuf *list = (struct mbuf *)1;
		EXPECT_EQ(ip_fragment(m, r.flags, 24, 0, nullptr, &list), EMSGSIZE);
		EXPECT_EQ(list, nullptr);
		EXPECT_EQ(ipstat.ips_cantfrag, 1u);
		ASSERT_EQ(outq.size(), r.icmp ? 1u : 0u) << r.flags << " " << r.mflags;
		if (r.icmp) {
			const std::vector<uint8_t> &e = outq[0].b;
			EXPECT_EQ(e[20], 3);
			EXPECT_EQ(e[21], 4);
			EXPECT_EQ(e[26] << 8 | e[27], 24);
		}
	}
	std::vector<uint8_t> b = ip_packet(20, 300);
	struct mbuf *m = to_chain(b, {});
	m->m_flags |= 0x100 | 0x400000;
	m->m_pkthdr.rcvif = 4321;
	m->m_pkthdr.ifl_out = 8765;
	struct mbuf *list = nullptr;
	ASSERT_EQ(ip_fragment(m, 0, 200, 0, nullptr, &list), 0);
	ASSERT_NE(list, nullptr);
	struct mbuf *second = list->m_nextpkt;
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->m_flags & 0x100, 0x100u);
	EXPECT_EQ(second->m_flags & 0x400000, 0u);
	EXPECT_EQ(second->m_pkthdr.rcvif, 4321u);
	EXPECT_EQ(second->m_pkthdr.ifl_out, 8765u);
	while (list != nullptr) {
		struct mbuf *next = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		m_freem(list);
		list = next;
	}
}

// Where the receive path hands a packet: options to "ipopt", a deferring
// next hop to "ipfwd" (unless a receive-all socket wants a packet at the
// end of its life), anything else to netisr; a TTL of 0 is answered with
// time exceeded while the switch is on; a local-delivery tag takes the
// table's local next hop without a look-up.
TEST_F(IpOpt, ReceivePathHandOffRows)
{
	const char *far = "\xc6\x33\x64\x07";
	const std::vector<uint8_t> DROPNET = {203, 0, 113, 5};
	add("discarded", {203, 0, 113, 0}, 24, t0->rtb_discard_nh);
	int direct = netisr_direct, reject = ip_ttl_zero_reject;
	// A netisr of its own, IPv4 registered there.
	netisr_reset();
	nws_count = 0;
	fake::swis.clear();
	netisr_maxthreads = -1;
	netisr_defaultthreads = 1;
	netisr_init(nullptr);
	netisr_register(&ip_nh);
	ip_swqueue_setup();
	option_Q.packet_limit = splfwd_Q.packet_limit = 1000;
	option_Q.byte_limit = splfwd_Q.byte_limit = 1000000;
	enum { OPTQ, FWDQ, NETISR, ICMP };
	struct Row {
		const char *what;
		std::vector<uint8_t> opts, dst;
		uint8_t ttl;
		bool recv_all, reject;
		int where;
	} rows[] = {
	    {"options", {7, 7, 4, 0, 0, 0, 0}, FAR, 64, false, true, OPTQ},
	    {"deferring next hop", {}, DROPNET, 64, false, true, FWDQ},
	    {"deferring, last hop for a receive-all socket", {}, DROPNET, 1, true, true, NETISR},
	    {"deferring, receive-all but alive", {}, DROPNET, 9, true, true, FWDQ},
	    {"plain", {}, FAR, 64, false, true, NETISR},
	    {"ttl 0 answered", {}, FAR, 0, false, true, ICMP},
	    {"ttl 0 with the switch off", {}, FAR, 0, false, false, NETISR},
	};
	for (const Row &r : rows) {
		outq.clear();
		ip_recv_all[17] = r.recv_all ? 1 : 0;
		ip_ttl_zero_reject = r.reject;
		// The queues are watched with their handlers idle; netisr runs
		// in place (and frees what it cannot send here).
		netisr_direct = r.where == OPTQ || r.where == FWDQ ? 0 : 1;
		struct mbuf *m = packet(r.opts, r.dst, 17, far);
		uint8_t *ip = mtod(m, uint8_t *);
		ip[8] = r.ttl;
		ip[10] = ip[11] = 0;
		ip_set_cksum(m);
		int o0 = option_Q.packets, f0 = splfwd_Q.packets;
		ip_recv_input_work(m, 0, nullptr, nullptr, nullptr);
		EXPECT_EQ(option_Q.packets - o0, r.where == OPTQ ? 1 : 0) << r.what;
		EXPECT_EQ(splfwd_Q.packets - f0, r.where == FWDQ ? 1 : 0) << r.what;
		size_t icmps = 0;
		for (const sent_pkt &p : outq)
			icmps += p.b.size() > 21 && p.b[9] == 1 && p.b[20] == 11;
		EXPECT_EQ(icmps, r.where == ICMP ? 1u : 0u) << r.what;
	}
	ip_recv_all[17] = 0;
	for (struct ip_swqueue *q : {&option_Q, &splfwd_Q})
		while (struct mbuf *m = ip_swqueue_dequeue(q)) {
			if (rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out))
				rnh_unref(nh);
			m_freem(m);
		}
	// The local-delivery tag: no look-up, the table's local next hop.
	struct mbuf *m = packet({}, FAR, 17, far);
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_LOCAL_DELIVERY, 0, M_NOWAIT);
	ASSERT_NE(t, nullptr);
	m_tag_prepend(m, t);
	rnh_t *nh = nullptr;
	ip_recv_input_work(m, 1, nullptr, &nh, nullptr);
	EXPECT_EQ(nh, t0->rtb_local_nh);
	ip_ttl_zero_reject = reject;
	netisr_direct = direct;
	netisr_reset();
}

// A reject next hop answers what it receives: time exceeded for a TTL of
// 0 or 1, else unreachable, administratively for a prohibit next hop; a
// packet this host sends, or one that came as a broadcast, goes quietly.
TEST_F(IpOpt, RejectAnswersByTtlAndKind)
{
	const char *far = "\xc6\x33\x64\x07";
	struct Row {
		uint8_t kind;
		uint8_t ttl;
		int flags;
		uint32_t mflags;
		int type, code;   // -1: no answer
	} rows[] = {
	    {RNH_REJECT, 64, 1, 0, 3, 1},      {RNH_PROHIBIT, 64, 1, 0, 3, 13},
	    {RNH_REJECT, 1, 1, 0, 11, 0},      {RNH_PROHIBIT, 0, 1, 0, 11, 0},
	    {RNH_REJECT, 64, 2, 0, -1, 0},     {RNH_REJECT, 64, 1, 0x100, -1, 0},
	    {RNH_REJECT, 2, 1, 0, 3, 1},
	};
	for (const Row &r : rows) {
		outq.clear();
		rnh_t nh{};
		nh.rnh_type = r.kind;
		struct mbuf *m = packet({}, US, 17, far);
		uint8_t *ip = mtod(m, uint8_t *);
		ip[8] = r.ttl;
		ip[10] = ip[11] = 0;
		ip_set_cksum(m);
		m->m_flags |= r.mflags;
		EXPECT_EQ(in_reject_output(&nh, m, r.flags), EHOSTUNREACH);
		if (r.type < 0) {
			EXPECT_EQ(outq.size(), 0u) << (int)r.kind << " " << r.flags;
			continue;
		}
		ASSERT_EQ(outq.size(), 1u) << (int)r.kind << " ttl " << (int)r.ttl;
		const std::vector<uint8_t> &e = outq[0].b;
		EXPECT_EQ(e[20], r.type) << (int)r.kind << " ttl " << (int)r.ttl;
		EXPECT_EQ(e[21], r.code) << (int)r.kind << " ttl " << (int)r.ttl;
		EXPECT_EQ(std::vector<uint8_t>(e.begin() + 24, e.begin() + 28),
			  std::vector<uint8_t>(4, 0))
		    << "the answer's unused word";
	}
}

// The "ipfwd" queue: a packet goes to the output of the next hop its
// index names, counted on it, as a received packet (flags 1); a dead next
// hop drops it and counts the drop; an index naming no next hop drops it
// too. The reference the packet carried comes back in every case.
TEST_F(IpOpt, ForwardQueueRunsTheCarriedNextHop)
{
	rnh_t *nh = t0->rtb_recv_nh;
	ASSERT_NE(nh, nullptr);
	auto saved_output = nh->rnh_output;
	uint32_t saved_flags = nh->rnh_flags;
	nh->rnh_output = record;
	rnh_ref(nh);   // held here so the case cannot free it
	ip_swqueue_setup();
	struct Row {
		const char *what;
		bool dead, no_nh;
		int sent;
	} rows[] = {{"live", false, false, 1}, {"dead", true, false, 0}, {"no next hop", false, true, 0}};
	for (const Row &r : rows) {
		outq.clear();
		uint32_t refs = nh->rnh_refcnt, pk = nh->rnh_packets, dead = ipstat.ips_deadnh;
		uint64_t by = nh->rnh_bytes;
		u_long mbufs = mbstat.m_mbufs;
		if (r.dead)
			nh->rnh_flags |= RNHF_DEAD;
		struct mbuf *m = packet({}, FAR);
		int len = m->m_pkthdr.len;
		m->m_pkthdr.ifl_out = r.no_nh ? 0xfffff0u : nh->rnh_index;
		if (!r.no_nh)
			rnh_ref(nh);
		ASSERT_EQ(ip_swqueue_enqueue(&splfwd_Q, m), 0) << r.what;
		swi_ipfwd(nullptr);
		nh->rnh_flags = (uint8_t)saved_flags;
		EXPECT_EQ(nh->rnh_refcnt, refs) << r.what;
		ASSERT_EQ(outq.size(), (size_t)r.sent) << r.what;
		EXPECT_EQ(nh->rnh_packets - pk, (uint32_t)r.sent) << r.what;
		EXPECT_EQ(nh->rnh_bytes - by, r.sent ? (uint64_t)len : 0u) << r.what;
		EXPECT_EQ(ipstat.ips_deadnh - dead, r.dead ? 1u : 0u) << r.what;
		if (r.sent) {
			EXPECT_EQ(outq[0].flags, 1) << r.what;
		}
		outq.clear();
		EXPECT_EQ(mbstat.m_mbufs, mbufs) << r.what;
	}
	nh->rnh_output = saved_output;
	rnh_unref(nh);
}

// A packet whose carried next hop has died is answered for through the
// receiving table's discard next hop; both references come back.
TEST_F(IpOpt, DeadNextHopGoesToTheReceivingTablesDiscard)
{
	rnh_t *dead = t0->rtb_recv_nh, *disc = t0->rtb_discard_nh;
	ASSERT_NE(dead, nullptr);
	ASSERT_NE(disc, nullptr);
	uint32_t dead_refs = dead->rnh_refcnt, disc_refs = disc->rnh_refcnt;
	uint32_t disc_pk = disc->rnh_packets;
	uint32_t saved_flags = dead->rnh_flags;
	// A dead next hop lives by its references: hold one so it stays.
	rnh_ref(dead);
	dead->rnh_flags |= RNHF_DEAD;
	ip_swqueue_setup();
	struct mbuf *m = packet({7, 7, 4, 0, 0, 0, 0}, FAR);
	m->m_pkthdr.ifl_out = dead->rnh_index;
	rnh_ref(dead);
	ASSERT_EQ(ip_swqueue_enqueue(&option_Q, m), 0);
	fake::uptime_us += 2000000;
	swi_ipopt(nullptr);
	dead->rnh_flags = (uint8_t)saved_flags;
	EXPECT_EQ(dead->rnh_refcnt, dead_refs + 1);
	rnh_unref(dead);
	EXPECT_EQ(ipstat.ips_deadnh, 1u);
	EXPECT_EQ(ipstat.ips_opt[35 - 28], 1u);
	EXPECT_EQ(disc->rnh_packets, disc_pk + 1);
	EXPECT_EQ(disc->rnh_refcnt, disc_refs);
	EXPECT_EQ(outq.size(), 0u);
}

TEST_F(IpOpt, QueueRateAndCounts)
{
	int old_rate = ip_option_rate;
	ip_option_rate = 2;
	fake::uptime_us += 2000000;
	// Three packets for the table's discard next hop, each carrying a
	// reference: two are processed, one goes over the rate; every
	// reference comes back.
	rnh_t *disc = t0->rtb_discard_nh;
	uint32_t refs = disc->rnh_refcnt;
	ip_swqueue_setup();
	for (int i = 0; i < 3; i++) {
		struct mbuf *m = packet({7, 7, 4, 0, 0, 0, 0}, FAR);
		m->m_pkthdr.ifl_out = disc->rnh_index;
		rnh_ref(disc);
		ASSERT_EQ(ip_swqueue_enqueue(&option_Q, m), 0);
	}
	swi_ipopt(nullptr);
	EXPECT_EQ(option_Q.packets, 0);
	EXPECT_EQ(ipstat.ips_optrate, 1u);
	EXPECT_EQ(ipstat.ips_opt[35 - 28], 2u);
	EXPECT_EQ(disc->rnh_refcnt, refs);
	EXPECT_EQ(outq.size(), 0u);
	ip_option_rate = old_rate;
	// A packet counts on the next hop it leaves by.
	uint32_t pk = out.rnh_packets;
	uint64_t by = out.rnh_bytes;
	ip_dooptions(&out, packet({7, 7, 4, 0, 0, 0, 0}, FAR), 1);
	EXPECT_EQ(out.rnh_packets, pk + 1);
	EXPECT_EQ(out.rnh_bytes, by + 36);
}

// A route flagged for final-next-hop resolution sends and forwards by the
// next hop its indirect next hop points at; on output a composite final
// next hop leaves the route's own next hop to send; unflagged routes use
// their own next hop.
TEST_F(IpOpt, FlaggedRoutesSendAndForwardByTheirFinalNextHop)
{
	// The fixture's tear-down deletes the routes after this body returns:
	// their next hops must outlive the body.
	static struct rnhindr to_out, to_comp;
	static rnh_t comp;
	to_out = {};
	to_comp = {};
	comp = {};
	comp.rnh_type = RNH_COMPOSITE;
	comp.rnh_output = record;
	for (struct rnhindr *i : {&to_out, &to_comp}) {
		i->rnhi_common.rnh_type = RNH_INDIRECT;
		i->rnhi_common.rnh_output = record;
	}
	to_out.rnhi_nhs = &out;
	to_comp.rnhi_nhs = &comp;
	struct Row {
		std::vector<uint8_t> net;
		rnh_t *nh;
		uint32_t flags;
		rnh_t *sent_by, *received_by;
	} rows[] = {
	    {{203, 0, 113, 0}, &to_out.rnhi_common, 0x10, &out, &out},
	    {{203, 0, 114, 0}, &to_out.rnhi_common, 0, &to_out.rnhi_common, &to_out.rnhi_common},
	    {{203, 0, 115, 0}, &to_comp.rnhi_common, 0x10, &to_comp.rnhi_common, &comp},
	};
	for (const Row &r : rows) {
		rtentry_t *rt = rt_add(t0, 24, r.net.data(), 0, RTT_USER, 0, r.flags, r.nh, nullptr);
		ASSERT_NE(rt, nullptr);
		routes.push_back(rt);
		std::vector<uint8_t> dst = r.net;
		dst[3] = 9;
		outq.clear();
		ASSERT_EQ(ip_output(packet({}, dst), t0, nullptr, 0, nullptr), 0);
		ASSERT_EQ(outq.size(), 1u);
		EXPECT_EQ(outq[0].nh, r.sent_by) << (int)r.net[2];
		rnh_t *nh = nullptr;
		ip_recv_input_work(packet({}, dst), 1, nullptr, &nh, nullptr);
		EXPECT_EQ(nh, r.received_by) << (int)r.net[2];
	}
}

// A send without a route is looked up in the table's forwarding index
// once the table has one, and by the tree when a route longer than the
// address keeps the index out: either way the longest covering prefix
// sends, and a longer route keyed on source and protocol takes only its
// own packets.
TEST_F(IpOpt, RoutelessSendsTakeTheLongestPrefixWithTheIndexAndWithout)
{
	struct IndexFromFirst {
		uint32_t min = rn_fwd_min_routes;
		IndexFromFirst() { rn_fwd_min_routes = 1; }
		~IndexFromFirst() { rn_fwd_min_routes = min; }
	} ix;
	// The fixture's tear-down deletes the routes after this body returns:
	// their next hops must outlive the body.
	static rnh_t nh[6];
	for (rnh_t &n : nh)
		n = out;
	struct Pfx {
		std::vector<uint8_t> net;
		int plen;
	} pfx[] = {{{10, 0, 0, 0}, 8},     {{10, 1, 0, 0}, 16},  {{10, 1, 2, 0}, 24},
		   {{10, 1, 2, 128}, 25}, {{10, 1, 2, 130}, 32}};
	for (int i = 0; i < 5; i++)
		add("pfx", pfx[i].net, pfx[i].plen, &nh[i]);
	struct Row {
		std::vector<uint8_t> dst;
		uint8_t proto;
		rnh_t *want;
	} rows[] = {
	    {{10, 9, 9, 9}, 17, &nh[0]},  {{10, 1, 9, 9}, 17, &nh[1]},    {{10, 1, 2, 5}, 17, &nh[2]},
	    {{10, 1, 2, 200}, 17, &nh[3]}, {{10, 1, 2, 130}, 17, &nh[4]}, {{10, 1, 2, 131}, 6, &nh[3]},
	    {{10, 1, 3, 0}, 6, &nh[1]},    {{10, 0, 0, 1}, 6, &nh[0]},    {{198, 51, 100, 7}, 17, &out},
	};
	auto send_rows = [&](const char *how, rnh_t *long_nh) {
		for (const Row &r : rows) {
			outq.clear();
			// The long route below: 10.1.2.5 from 192.0.2.1, protocol 17.
			rnh_t *want = long_nh != nullptr && r.dst == std::vector<uint8_t>{10, 1, 2, 5} &&
						      r.proto == 17
					      ? long_nh
					      : r.want;
			int e = ip_output(packet({}, r.dst, r.proto), t0, nullptr, 0, nullptr);
			ASSERT_EQ(e, 0) << how << " " << (int)r.dst[2] << "." << (int)r.dst[3];
			ASSERT_EQ(outq.size(), 1u) << how;
			EXPECT_EQ(outq[0].nh, want)
			    << how << " " << (int)r.dst[1] << "." << (int)r.dst[2] << "."
			    << (int)r.dst[3] << " proto " << (int)r.proto;
		}
	};
	rn_fwd_stats st{};
	rn_fwd_info(t0, &st);
	ASSERT_TRUE(st.fs_active);
	ASSERT_NE(rtb_fwd_index_match(t0, IP_RTLOOKUP_KEY_BITS), nullptr);
	send_rows("indexed", nullptr);
	uint8_t long_key[9] = {10, 1, 2, 5, 192, 0, 2, 1, 17};
	rtentry_t *lr = rt_add(t0, 72, long_key, 0, RTT_USER, 0, 0, &nh[5], nullptr);
	ASSERT_NE(lr, nullptr);
	ASSERT_EQ(rtb_fwd_index_match(t0, IP_RTLOOKUP_KEY_BITS), nullptr);
	send_rows("by the tree", &nh[5]);
	ASSERT_EQ(rt_delete(t0, lr), 0);
	ASSERT_NE(rtb_fwd_index_match(t0, IP_RTLOOKUP_KEY_BITS), nullptr);
	send_rows("indexed again", nullptr);
}

// A raw socket's source for a routed send is the primary address of the
// route's final next hop: through an indirect next hop, the address of
// the unicast next hop it leads to, not the table's default.
TEST_F(IpOpt, RawSendTakesItsSourceFromTheFinalNextHop)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	struct ucred root{};
	struct uidinfo ui{};
	struct mtx ui_mtx{};
	mtx_init(&ui_mtx, "ui", nullptr, MTX_DEF);
	ui.ui_mtxp = &ui_mtx;
	ui.ui_ref = 1;
	root.cr_uidinfo = &ui;
	struct socket so{};
	so.so_type = SOCK_RAW;
	so.so_lr_id = SO_LR_NONE;
	so.so_cred = &root;
	mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	ASSERT_EQ(rip_usrreqs.pru_attach(&so, 253, nullptr), 0);
	// The fixture's tear-down deletes the route after this body returns:
	// its next hop must outlive the body.
	static struct rnhindr to_out;
	to_out = {};
	to_out.rnhi_common.rnh_type = RNH_INDIRECT;
	to_out.rnhi_common.rnh_output = record;
	to_out.rnhi_nhs = &out;
	add("indirect", {203, 0, 113, 0}, 24, &to_out.rnhi_common);
	const uint8_t dst[4] = {203, 0, 113, 9};
	uint32_t d;
	memcpy(&d, dst, 4);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 8;
	memset(mtod(m, uint8_t *), 0, 8);
	outq.clear();
	ASSERT_EQ(rip_output(m, &so, d, nullptr), 0);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 12, outq[0].b.begin() + 16),
		  (std::vector<uint8_t>{198, 51, 100, 1}));
	rip_usrreqs.pru_detach(&so);
}

// A connection's or datagram's source for a routed send, and the source
// of an echo reply that may not answer from the address it was sent to
// (the limited broadcast), come from the route's final next hop: through
// an indirect next hop, the address of the unicast next hop it leads to,
// not the table's default.
TEST_F(IpOpt, BlockAndReplySourcesComeFromTheFinalNextHop)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	static struct rnhindr to_out;
	to_out = {};
	to_out.rnhi_common.rnh_type = RNH_INDIRECT;
	to_out.rnhi_common.rnh_output = record;
	to_out.rnhi_nhs = &out;
	add("indirect", {203, 0, 117, 0}, 24, &to_out.rnhi_common);
	const std::vector<uint8_t> VIA = {198, 51, 100, 1}, PEER = {203, 0, 117, 9};
	struct inpcb inp{};
	uint32_t dst, src = 0;
	memcpy(&dst, PEER.data(), 4);
	rtentry_t *rt = nullptr;
	ASSERT_EQ(in_pcb_source(&inp, dst, 0, false, &src, &rt), 0);
	EXPECT_EQ(std::vector<uint8_t>((uint8_t *)&src, (uint8_t *)&src + 4), VIA);
	// An echo request from the peer to the limited broadcast.
	outq.clear();
	struct mbuf *m = icmp_msg(this, 8, 0, 0, FAR, 36, PEER);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip + 16, 0xff, 4);
	ip[10] = ip[11] = 0;
	ip_set_cksum(m);
	struct mbuf *again = m_copypacket(m, M_NOWAIT);
	icmp_input(m, 20);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 12, outq[0].b.begin() + 16), VIA);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 16, outq[0].b.begin() + 20), PEER);
	// A reply is no error: with local-address selection on it answers
	// from the table's default address.
	int saved_sel = in_local_address_sel;
	in_local_address_sel = 1;
	outq.clear();
	ASSERT_NE(again, nullptr);
	icmp_input(again, 20);
	in_local_address_sel = saved_sel;
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 12, outq[0].b.begin() + 16),
		  (std::vector<uint8_t>{203, 0, 113, 1}));
}

// Connecting a block without an interface to the limited broadcast or a
// group gives it the interface its table records; a unicast connect or a
// block with an interface keeps what it has.
TEST_F(IpOpt, GroupConnectTakesTheTablesInterface)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();
	iff_t *saved_def = t0->rtb_def_iff;
	t0->rtb_def_iff = iff_find(lifl, 2);
	struct Row {
		std::vector<uint8_t> dst;
		uint32_t ifindex, want;
	} rows[] = {
	    {{255, 255, 255, 255}, 0, lifl->ifl_index},
	    {{224, 0, 0, 9}, 0, lifl->ifl_index},
	    {{224, 0, 0, 9}, 4321, 4321},
	    {FAR, 0, 0},
	};
	for (const Row &r : rows) {
		struct inpcb inp{};
		inp.inp_pcbinfo = &ripcbinfo;
		inp.inp_ifindex = r.ifindex;
		struct sockaddr_in sin = {16, 2, in_htons(9), {r.dst[0], r.dst[1], r.dst[2], r.dst[3]},
					  {}};
		uint32_t laddr = 0, faddr = 0;
		uint16_t lport = in_htons(5000), fport = 0;
		in_pcbconnect_setup(&inp, (struct sockaddr *)&sin, &laddr, &lport, &faddr, &fport,
				    nullptr, nullptr);
		EXPECT_EQ(inp.inp_ifindex, r.want) << (int)r.dst[0];
	}
	t0->rtb_def_iff = saved_def;
}

// A counting route (flag 0x8) counts what is sent by it, given or found.
TEST_F(IpOpt, CountingRoutesCountWhatIsSentByThem)
{
	const std::vector<uint8_t> net = {203, 0, 116, 0}, dst = {203, 0, 116, 9};
	rtentry_t *rt = rt_add(t0, 24, net.data(), 0, RTT_USER, 0, 0x8, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	struct rt_counters *c = rt_get_counters(rt);
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(ip_output(packet({}, dst), t0, nullptr, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet({7, 7, 4, 0, 0, 0, 0}, dst), nullptr, rt, 0, nullptr), 0);
	EXPECT_EQ(c->rc_packets, 2u);
	EXPECT_EQ(c->rc_bytes, 28u + 36u);
	EXPECT_EQ(outq.size(), 2u);
}

// A locally sent packet counts on the next hop it leaves by, as a
// forwarded one does: counting or not, route given or found.
// A table next hop is followed into its table, at most 16 lookups: two
// tables whose routes lead into each other send by the table next hop the
// 16th lookup gave; a table next hop into no table or a table of another
// family is no route.
TEST_F(IpOpt, TableNextHopsAreFollowedSixteenTimes)
{
	const std::vector<uint8_t> net = {203, 0, 119, 0}, dst = {203, 0, 119, 9};
	rtb_t *t2 = rt_table_get(2, 2);
	ASSERT_NE(t2, nullptr);
	static struct rnh_table to2, to0, nowhere;
	to2 = {}, to0 = {}, nowhere = {};
	for (struct rnh_table *n : {&to2, &to0, &nowhere}) {
		n->rt_common.rnh_type = RNH_TABLE;
		n->rt_common.rnh_output = record;
	}
	to2.rt_rtb = t2;
	to0.rt_rtb = t0;
	rtentry_t *back = rt_add(t2, 24, net.data(), 0, RTT_USER, 0, 0, &to0.rt_common, nullptr);
	ASSERT_NE(back, nullptr);
	const uint8_t af2 = t2->rtb_af;
	struct Row {
		const char *what;
		rnh_t *first;
		uint8_t t2_af;
		int want;
		rnh_t *sent_by;
	} const rows[] = {
	    {"into each other", &to2.rt_common, af2, 0, &to2.rt_common},
	    {"into no table", &nowhere.rt_common, af2, EHOSTUNREACH, nullptr},
	    {"into another family's table", &to2.rt_common, 28, EHOSTUNREACH, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rtentry_t *rt = rt_add(t0, 24, net.data(), 0, RTT_USER, 0, 0, r.first, nullptr);
		ASSERT_NE(rt, nullptr);
		outq.clear();
		uint32_t noroute = ipstat.ips_noroute;
		t2->rtb_af = r.t2_af;
		int got = ip_output(packet({}, dst), t0, nullptr, 0, nullptr);
		t2->rtb_af = af2;
		EXPECT_EQ(got, r.want);
		if (r.sent_by != nullptr) {
			ASSERT_EQ(outq.size(), 1u);
			EXPECT_EQ(outq[0].nh, r.sent_by);
			EXPECT_EQ(outq[0].flags, 2);
		} else {
			EXPECT_TRUE(outq.empty());
			EXPECT_EQ(ipstat.ips_noroute, noroute + 1);
		}
		rt_delete(t0, rt);
	}
	rt_delete(t2, back);
}

// Without a route, a packet routed only to attached destinations takes a
// unicast next hop the outgoing unit's family gives (not on a replica,
// unless the family allows it with flag 0x20); a packet carrying the raw
// tag goes out through the family's raw output with option length 72 and
// the tag's value, the tag gone; a family without that procedure is 65.
TEST_F(IpOpt, FamilyNextHopAndRawOutputWithoutARoute)
{
	static int nh_calls, raw_calls, raw_optlen, raw_kind;
	static uint32_t raw_value, asked_unit;
	static bool raw_tag_left;
	static rnh_t *give;
	nh_calls = raw_calls = 0;
	static rnh_t fam_nh;
	fam_nh = {};
	fam_nh.rnh_type = RNH_UNICAST;
	fam_nh.rnh_output = record;
	struct iff_procs procs{};
	procs.nhrequest = [](void *, struct iff *, int kind, uint32_t, uint32_t, struct sockaddr *,
			     uint32_t, uint32_t ifl_index, uint8_t, void *, void *, struct rnh **out) {
		nh_calls++;
		raw_kind = kind;
		asked_unit = ifl_index;
		*out = give;
		return give != nullptr ? 0 : 55;
	};
	auto rawout = [](struct iff *, struct mbuf *m, int optlen, const void *opts) {
		raw_calls++;
		raw_optlen = optlen;
		memcpy(&raw_value, opts, 4);
		raw_tag_left = m_tag_locate(m, 0, PACKET_TAG_RAW_IFF, nullptr) != nullptr;
		m_freem(m);
		return 0;
	};
	iff_t *fam = iff_find(lifl, 2);
	const struct iff_procs *saved = fam->iff_procs;
	const uint32_t fam_flags = fam->iff_flags;
	const int32_t rep = qvt_cap_p[QVT_CAP_IS_REP0];
	const std::vector<uint8_t> nowhere = {198, 18, 7, 7};
	struct Row {
		const char *what;
		int flags;
		bool raw_tag, has_raw, replica, flag20, family_gives;
		int want, nh_calls, raw_calls;
		bool sent;
	} const rows[] = {
	    {"attached only: the family's", IP_ROUTETOIF | IP_NOROUTELOOKUP, false, false, false,
	     false, true, 0, 1, 0, true},
	    {"attached only, none given", IP_ROUTETOIF | IP_NOROUTELOOKUP, false, false, false, false,
	     false, EHOSTUNREACH, 1, 0, false},
	    {"attached only on a replica", IP_ROUTETOIF | IP_NOROUTELOOKUP, false, false, true,
	     false, true, EHOSTUNREACH, 0, 0, false},
	    {"attached only on a replica, flag 0x20", IP_ROUTETOIF | IP_NOROUTELOOKUP, false, false,
	     true, true, true, 0, 1, 0, true},
	    {"not attached only", IP_NOROUTELOOKUP, false, false, false, false, true, EHOSTUNREACH, 0,
	     0, false},
	    {"raw tag", IP_NOROUTELOOKUP, true, true, false, false, false, 0, 0, 1, false},
	    {"raw tag, no raw output", IP_NOROUTELOOKUP, true, false, false, false, false,
	     EHOSTUNREACH, 0, 0, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		nh_calls = raw_calls = 0;
		raw_optlen = 0;
		raw_value = 0;
		give = r.family_gives ? &fam_nh : nullptr;
		procs.rawoutput = r.has_raw ? +rawout : nullptr;
		fam->iff_procs = &procs;
		fam->iff_flags = r.flag20 ? (fam_flags | 0x20) : (fam_flags & ~0x20u);
		qvt_cap_p[QVT_CAP_IS_REP0] = r.replica ? 1 : 0;
		struct mbuf *m = packet({}, nowhere);
		m->m_pkthdr.ifl_out = lifl->ifl_index;
		if (r.raw_tag) {
			struct m_tag *t = m_tag_alloc(0, PACKET_TAG_RAW_IFF, 4, M_NOWAIT);
			ASSERT_NE(t, nullptr);
			uint32_t v = 0x0a0b0c0d;
			memcpy(t + 1, &v, 4);
			m_tag_prepend(m, t);
		}
		outq.clear();
		int got = ip_output(m, t0, nullptr, r.flags, nullptr);
		fam->iff_procs = saved;
		fam->iff_flags = fam_flags;
		qvt_cap_p[QVT_CAP_IS_REP0] = rep;
		EXPECT_EQ(got, r.want);
		EXPECT_EQ(nh_calls, r.nh_calls);
		if (r.nh_calls != 0) {
			EXPECT_EQ(raw_kind, RNH_UNICAST);
			EXPECT_EQ(asked_unit, lifl->ifl_index);
		}
		EXPECT_EQ(raw_calls, r.raw_calls);
		if (r.raw_calls != 0) {
			EXPECT_EQ(raw_optlen, 72);
			EXPECT_EQ(raw_value, 0x0a0b0c0du);
			EXPECT_FALSE(raw_tag_left);
		}
		ASSERT_EQ(outq.size(), r.sent ? 1u : 0u);
		if (r.sent)
			EXPECT_EQ(outq[0].nh, &fam_nh);
	}
}

// Routed only to attached destinations, a packet takes an interface route
// and no other; without that flag any route will do.
TEST_F(IpOpt, AttachedOnlyTakesInterfaceRoutes)
{
	const std::vector<uint8_t> net = {203, 0, 122, 0}, dst = {203, 0, 122, 9};
	struct Row {
		const char *what;
		uint8_t type;
		int flags, want;
	} const rows[] = {
	    {"user route", RTT_USER, 0, 0},
	    {"user route, attached only", RTT_USER, IP_ROUTETOIF, EHOSTUNREACH},
	    {"interface route, attached only", RTT_IF, IP_ROUTETOIF, 0},
	    {"interface route", RTT_IF, 0, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rtentry_t *rt = rt_add(t0, 24, net.data(), 0, r.type, 0, 0, &out, nullptr);
		ASSERT_NE(rt, nullptr);
		outq.clear();
		struct mbuf *m = packet({}, dst);
		m->m_pkthdr.ifl_out = 0;
		EXPECT_EQ(ip_output(m, t0, nullptr, r.flags, nullptr), r.want);
		EXPECT_EQ(outq.size(), r.want == 0 ? 1u : 0u);
		rt_delete(t0, rt);
	}
}

// A sent packet to a local next hop is bound to its table's local unit
// when it has no interface yet; a table without one is 2.
TEST_F(IpOpt, SentToALocalNextHopIsBoundToTheLocalUnit)
{
	static uint32_t bound;
	static int sends;
	rnh_t loc{};
	loc.rnh_type = RNH_LOCAL;
	loc.rnh_output = [](rnh_t *, struct mbuf *m, int) {
		bound = m->m_pkthdr.rcvif;
		sends++;
		m_freem(m);
		return 0;
	};
	const std::vector<uint8_t> dst = {203, 0, 123, 9};
	add("local", dst, 32, &loc);
	struct Row {
		const char *what;
		uint16_t table;
		uint32_t rcvif;
		int want;
		uint32_t bound;
	} const rows[] = {
	    {"unbound, table 0", 0, 0, 0, lifl->ifl_index},
	    {"already bound", 0, 5, 0, 5},
	    {"unbound, a table without a local unit", 77, 0, ENOENT, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(local_ifl_find(77), nullptr);
		loc.rnh_table_id = r.table;
		bound = 0;
		sends = 0;
		uint32_t noroute = ipstat.ips_noroute;
		struct mbuf *m = packet({}, dst);
		m->m_pkthdr.rcvif = r.rcvif;
		EXPECT_EQ(ip_output(m, t0, nullptr, 0, nullptr), r.want);
		EXPECT_EQ(sends, r.want == 0 ? 1 : 0);
		EXPECT_EQ(bound, r.bound);
		EXPECT_EQ(ipstat.ips_noroute, noroute + (r.want != 0 ? 1u : 0u));
	}
}

// Source routes on sent packets: a loose one addressed here swaps the
// listed hop into the destination and goes by that hop's route; a strict
// one whose hop is not attached is 65; a broadcast destination is 49.
TEST_F(IpOpt, SentSourceRoutes)
{
	rtentry_t *here = ip_rtmatch(1, US.data(), 0, t0);
	ASSERT_NE(here, nullptr);
	ASSERT_EQ(here->rt_nh, &mine);
	const std::vector<uint8_t> bcast = {255, 255, 255, 255};
	struct Row {
		const char *what;
		uint8_t kind;
		std::vector<uint8_t> dst;
		int want;
	} const rows[] = {
	    {"loose, addressed here", 131, US, 0},
	    {"strict, hop not attached", 137, US, EHOSTUNREACH},
	    {"loose to the broadcast address", 131, bcast, EADDRNOTAVAIL},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		outq.clear();
		std::vector<uint8_t> opt = cat({1, r.kind, 7, 4}, FAR);
		int got = ip_output(packet(opt, r.dst), t0, here, 0, nullptr);
		EXPECT_EQ(got, r.want);
		ASSERT_EQ(outq.size(), r.want == 0 ? 1u : 0u);
		if (r.want == 0) {
			const std::vector<uint8_t> &b = outq[0].b;
			EXPECT_EQ(outq[0].nh, &out);
			EXPECT_TRUE(std::equal(FAR.begin(), FAR.end(), b.begin() + 16));
			EXPECT_EQ(b[23], 8);   // the pointer, past the one hop
			EXPECT_TRUE(std::equal(US.begin(), US.end(), b.begin() + 24));
			EXPECT_EQ(full_cksum(b.data(), 28), 0);
		}
	}
}

TEST_F(IpOpt, SentPacketsCountOnTheirNextHop)
{
	const std::vector<uint8_t> net = {203, 0, 117, 0}, dst = {203, 0, 117, 9};
	rtentry_t *rt = rt_add(t0, 24, net.data(), 0, RTT_USER, 0, 0, &out, nullptr);
	ASSERT_NE(rt, nullptr);
	routes.push_back(rt);
	uint32_t pk = out.rnh_packets;
	uint64_t by = out.rnh_bytes;
	ASSERT_EQ(ip_output(packet({}, dst), t0, nullptr, 0, nullptr), 0);
	ASSERT_EQ(ip_output(packet({7, 7, 4, 0, 0, 0, 0}, dst), nullptr, rt, 0, nullptr), 0);
	EXPECT_EQ(out.rnh_packets, pk + 2);
	EXPECT_EQ(out.rnh_bytes, by + 28 + 36);
}

int fwd_hook_answer, fwd_hook_calls;
int fwd_hook(struct mbuf *)
{
	fwd_hook_calls++;
	return fwd_hook_answer;
}
int fastpath_all(const uint8_t *ip)
{
	return ip[9] == 253;
}

// Where the platform keeps its private tables, a packet received in
// table 1, 2, 36735 or 36736 is not forwarded; one received in any other
// table is.
TEST_F(IpOpt, PrivateTablesForwardNothing)
{
	wek_props_t *wp = wek->wek_props;
	iff_t *fam = iff_find(lifl, 2);
	ASSERT_NE(fam, nullptr);
	uint16_t saved_table = fam->iff_table_id;
	uint8_t saved_flag = wp->ip_forward_flag;
	wp->ip_forward_flag = 1;
	static const struct {
		uint16_t table;
		int forwarded;
	} rows[] = {{0, 1}, {1, 0}, {2, 0}, {3, 1}, {36734, 1}, {36735, 0}, {36736, 0}, {36737, 1}};
	for (const auto &r : rows) {
		fam->iff_table_id = r.table;
		struct mbuf *m = packet({}, {203, 0, 113, 50});
		uint32_t fwd = ipstat.ips_forward;
		int got = ip_forward(&out, m);
		EXPECT_EQ(got, r.forwarded) << "table " << r.table;
		EXPECT_EQ(ipstat.ips_forward - fwd, (uint32_t)r.forwarded) << "table " << r.table;
		if (got)
			m_freem(m);
	}
	fam->iff_table_id = saved_table;
	wp->ip_forward_flag = saved_flag;
}

TEST_F(IpOpt, PlatformForwardingRulesAndFastPath)
{
	wek_props_t *wp = wek->wek_props;
	auto plain = [&](uint8_t ttl, uint32_t rcvif) {
		struct mbuf *m = packet({}, FAR);
		uint8_t *ip = mtod(m, uint8_t *);
		ip[8] = ttl;
		ip[10] = ip[11] = 0;
		uint16_t c = full_cksum(ip, 20);
		ip[10] = (uint8_t)(c >> 8);
		ip[11] = (uint8_t)c;
		m->m_pkthdr.rcvif = rcvif;
		return m;
	};
	// Private tables and packets of no family forward nothing.
	ifl_t *priv = local_ifl_find(2);
	wp->ip_forward_flag = 1;
	struct {
		uint32_t rcvif;
		int want;
	} rcv[] = {{lifl->ifl_index, 1}, {priv ? priv->ifl_index : 0, 0}, {0, 0}, {999999, 0}};
	for (auto r : rcv) {
		struct mbuf *m = plain(64, r.rcvif);
		int got = ip_forward(&out, m);
		EXPECT_EQ(got, r.want) << r.rcvif;
		if (got)
			m_freem(m);
	}
	wp->ip_forward_flag = 0;
	struct mbuf *m0 = plain(64, 0);
	ASSERT_EQ(ip_forward(&out, m0), 1);
	m_freem(m0);
	// A claiming hook lets TTL 1 through untouched; 0 is still refused.
	wp->ip_forward_hook = fwd_hook;
	struct {
		int answer;
		uint8_t ttl;
		int want;
		uint8_t ttl_after;
	} hook[] = {{1, 1, 1, 1}, {1, 0, 0, 0}, {1, 9, 1, 9}, {0, 1, 0, 0}, {0, 9, 1, 8}};
	for (auto h : hook) {
		fwd_hook_answer = h.answer;
		struct mbuf *m = plain(h.ttl, lifl->ifl_index);
		int got = ip_forward(&out, m);
		EXPECT_EQ(got, h.want) << h.answer << " " << (int)h.ttl;
		if (got) {
			EXPECT_EQ(mtod(m, uint8_t *)[8], h.ttl_after);
			EXPECT_EQ(full_cksum(mtod(m, uint8_t *), 20), 0);
			m_freem(m);
		}
	}
	wp->ip_forward_hook = nullptr;
	// The fast path sends what it claims to "ipfwd", whatever the route.
	wp->fastpath_pkt = fastpath_all;
	int direct = netisr_direct;
	netisr_direct = 0;
	splfwd_Q.packet_limit = 1000;
	splfwd_Q.byte_limit = 1000000;
	ip_recv_input_work(packet({}, FAR, 253), 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(splfwd_Q.packets, 1);
	while (struct mbuf *m = ip_swqueue_dequeue(&splfwd_Q)) {
		EXPECT_EQ(m->m_pkthdr.ifl_out, out.rnh_index);
		m_freem(m);
	}
	wp->fastpath_pkt = nullptr;
	netisr_direct = direct;
}

TEST_F(IpOut, OptionListsCheckSaveAndInvert)
{
	auto rec = [](std::vector<uint8_t> o, uint16_t sr = 0) {
		struct ip_optlist l{};
		l.ol_len = (uint16_t)o.size();
		l.ol_srcroute = sr;
		memcpy(l.ol_opts, o.data(), o.size());
		return l;
	};
	const std::vector<uint8_t> A = {10, 0, 0, 1}, B = {10, 0, 0, 2}, C = {10, 0, 0, 3};
	struct {
		std::vector<uint8_t> o;
		uint16_t sr;
		int checkopts, checkoptions;
	} rows[] = {
	    {{1, 1, 1, 0}, 0, 0, 0},
	    {std::vector<uint8_t>(44, 1), 0, EINVAL, 0},
	    {{1, 1, 1}, 0, EINVAL, EINVAL},                      // not a multiple of 4
	    {{7, 0, 4, 0}, 0, EMSGSIZE, EINVAL},                 // length byte 0
	    {{7, 9, 4, 0}, 0, EMSGSIZE, EINVAL},                 // past the end
	    {{1, 1, 1, 0}, 4, EINVAL, EINVAL},                   // second word set
	    {cat({131, 7, 4}, cat(A, {0})), 0, 0, 0},
	    {cat({131, 7, 5}, cat(A, {0})), 0, EINVAL, EINVAL},  // pointer 5: whole addresses?
	    {cat(cat({131, 7, 4}, A), cat({1, 137, 7, 4}, cat(B, {0}))), 0, EINVAL, EINVAL},
	    {{7, 3, 3, 0}, 0, 0, EINVAL},                        // record route pointer 3
	    {{99, 2, 1, 1}, 0, 0, 0},                            // short unknown option
	    {cat({131, 11, 8}, cat(cat(A, B), {0})), 0, EINVAL, EINVAL}, // pointer past 7
	    {cat({131, 11, 4}, cat(cat(A, B), {0})), 7, EINVAL, 0},
	    {cat({131, 11, 4}, cat(cat(A, B), {0})), 3, EINVAL, EINVAL},
	};
	for (auto &r : rows) {
		struct ip_optlist l = rec(r.o, r.sr);
		EXPECT_EQ(ip_checkopts(&l), r.checkopts) << r.o.size() << " " << (int)r.o[0];
		EXPECT_EQ(ip_checkoptions(&l, nullptr), r.checkoptions)
		    << r.o.size() << " " << (int)r.o[0];
	}
	struct ip_optlist z{};
	EXPECT_EQ(ip_checkoptions(&z, nullptr), 0);
	// A, B, C turn into B, A, C with the second word naming C.
	struct ip_optlist l = rec(cat(cat({1, 131, 15, 12}, cat(A, B)), C));
	ip_invertoptions(&l, nullptr);
	EXPECT_EQ(l.ol_opts[3], 4);
	EXPECT_EQ(std::vector<uint8_t>(l.ol_opts + 4, l.ol_opts + 16), cat(cat(B, A), C));
	EXPECT_EQ(l.ol_srcroute, 12);
	// Odd bytes before whole addresses: the pointer stays past them and the
	// second word names the option's last address, so the turned list
	// passes the socket check.
	l = rec(cat(cat({131, 16, 5, 9}, cat(A, B)), C));
	ASSERT_EQ(ip_checkoptions(&l, nullptr), 0);
	ip_invertoptions(&l, nullptr);
	EXPECT_EQ(l.ol_opts[2], 5);
	EXPECT_EQ(l.ol_opts[3], 9);
	EXPECT_EQ(std::vector<uint8_t>(l.ol_opts + 4, l.ol_opts + 16), cat(cat(B, A), C));
	EXPECT_EQ(l.ol_srcroute, 12);
	EXPECT_EQ(ip_checkoptions(&l, nullptr), 0);
	// Stored in an mbuf, inverted on the way when asked.
	struct ip_optlist src = rec(cat(cat({1, 131, 15, 12}, cat(A, B)), C));
	struct mbuf *m = ip_saveoptions(&src, nullptr, nullptr, 0, 1);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->m_len, 20);
	auto *saved = mtod(m, struct ip_optlist *);
	EXPECT_EQ(saved->ol_len, 16);
	EXPECT_EQ(saved->ol_srcroute, 12);
	EXPECT_EQ(std::vector<uint8_t>(saved->ol_opts + 4, saved->ol_opts + 16), cat(cat(B, A), C));
	struct ip_optlist none{};
	EXPECT_EQ(ip_saveoptions(&none, nullptr, m, 0, 0), nullptr);
}

} // namespace

// The cases below stand in for the filter engine's verdicts: the link
// wraps the engine's entry point, and while `dfw_stub` is set the wrapper
// answers from here instead of running a program.
namespace {
bool dfw_stub;
int dfw_verdict, dfw_calls;
uint32_t dfw_filter;
int dfw_dir;
const char *dfw_instance_name;

// Sets the stand-in for one case and takes it away at the end.
struct DfwStub {
	DfwStub() { dfw_stub = true; }
	~DfwStub()
	{
		dfw_stub = false;
		dfw_verdict = DFW_ACCEPT;
		dfw_instance_name = nullptr;
	}
};
} // namespace

extern "C" int __real_in_dfw_match(uint32_t filter, struct mbuf *m, struct iff *iff,
				   struct dfw_instance *ri, int dir, int set_fc, int set_dscp);

extern "C" int __wrap_in_dfw_match(uint32_t filter, struct mbuf *m, struct iff *iff,
				   struct dfw_instance *ri, int dir, int set_fc, int set_dscp)
{
	if (!dfw_stub)
		return __real_in_dfw_match(filter, m, iff, ri, dir, set_fc, set_dscp);
	dfw_calls++;
	dfw_filter = filter;
	dfw_dir = dir;
	if (dfw_verdict == DFW_REJECTED)
		m_freem(m);
	if (dfw_verdict == DFW_INSTANCE && ri != nullptr && dfw_instance_name != nullptr) {
		ri->di_kind = 1;
		strlcpy(ri->di_name, dfw_instance_name, sizeof ri->di_name);
	}
	return dfw_verdict;
}

namespace {

// A filter list: a count, then (kind, value) entries of 8 bytes.
std::vector<uint8_t> filter_list(std::vector<std::pair<uint8_t, uint32_t>> e, int count = -1)
{
	std::vector<uint8_t> b(4 + 8 * e.size(), 0);
	uint16_t n = (uint16_t)(count < 0 ? e.size() : count);
	memcpy(b.data(), &n, 2);
	for (size_t i = 0; i < e.size(); i++) {
		b[4 + 8 * i] = e[i].first;
		memcpy(&b[4 + 8 * i + 4], &e[i].second, 4);
	}
	return b;
}

TEST(InFilter, FindRows)
{
	const uint8_t in_skip[] = {IN_FILTER_KEY}, out_skip[] = {IN_FILTER_INPUT, IN_FILTER_KEY};
	struct {
		std::vector<std::pair<uint8_t, uint32_t>> e;
		int count;
		uint8_t want;
		bool output;
		uint32_t value;
		int at;
	} rows[] = {
	    {{{1, 5}}, -1, 1, false, 5, 0},
	    {{{7, 3}, {1, 9}}, -1, 1, false, 9, 1},          // key entry passed over
	    {{{2, 3}, {1, 9}}, -1, 1, false, 0, 0},          // another kind ends it there
	    {{{1, 4}, {7, 3}, {129, 8}}, -1, 129, true, 8, 2},
	    {{{1, 4}, {10, 3}, {129, 8}}, -1, 129, true, 0, 1},
	    {{{1, 4}, {7, 3}}, -1, 129, true, 0, 2},          // off the end
	    {{{1, 4}}, 0, 1, false, 0, 0},                    // count 0: no list
	    {{{1, 4}}, 33, 1, false, 0, 0},                   // count past 32
	    {{{7, 1}, {7, 2}}, -1, 1, false, 0, 2},
	};
	for (auto &r : rows) {
		std::vector<uint8_t> b = filter_list(r.e, r.count);
		iff_t f{};
		f.iff_filters = b.data();
		int at = -1;
		EXPECT_EQ(in_filter_find(&f, r.want, r.output ? out_skip : in_skip, r.output ? 2 : 1,
					 &at),
			  r.value);
		if (r.count < 0 || r.count > 0) {
			EXPECT_EQ(at, r.count > 32 ? 0 : r.at);
		}
	}
	iff_t none{};
	EXPECT_EQ(in_filter_find(&none, 1, in_skip, 1, nullptr), 0u);
	std::vector<uint8_t> b = filter_list({{7, 0x1234}, {1, 5}});
	iff_t f{};
	f.iff_filters = b.data();
	uint8_t kind = 0xff;
	EXPECT_EQ(in_filter_at(&f, 0, &kind), 0x1234u);
	EXPECT_EQ(kind, 7);
	EXPECT_EQ(in_filter_at(&f, 2, &kind), 0u);
	EXPECT_EQ(kind, 0);
}

MALLOC_DECLARE(M_IPFW);
struct dfw_program_header;
extern "C" int dfw_check_filter(uint32_t size, struct dfw_program_header *dph, uint16_t *marks);
extern "C" int dfw_request(int op, int af, uint32_t index, struct dfw_program_header *dph,
			   uint32_t *, uint32_t *, struct dfw_program_header **);

// Installs the independent encoder's program of that name as filter id:
// "byte_eq" passes TCP and discards the rest, "byte_eq_inverted" the
// other way round, "drop_first" discards everything.
void install_filter(const char *name, uint32_t id)
{
	const DfwCheckCase *img = nullptr;
	for (unsigned i = 0; i < dfw_check_ncases; i++)
		if (strcmp(dfw_check_cases[i].name, name) == 0)
			img = &dfw_check_cases[i];
	ASSERT_NE(img, nullptr) << name;
	auto *h = (dfw_program_header *)malloc(img->len, M_IPFW, M_WAITOK | M_ZERO);
	memcpy(h, img->img, img->len);
	std::vector<uint16_t> marks(img->len / 4 + 1);
	ASSERT_EQ(dfw_check_filter(img->len, h, marks.data()), 0) << name;
	ASSERT_EQ(dfw_request(1, 2, id, h, nullptr, nullptr, nullptr), 0) << name;
}

void remove_filter(uint32_t id)
{
	EXPECT_EQ(dfw_request(3, 2, id, nullptr, nullptr, nullptr, nullptr), 0);
}

// A sent packet meets the output filter of its table's loopback family
// (a real filter: TCP passes, anything else is discarded), but only while
// the loopback device has a unit; a discarded packet is 1 and unsent.
TEST_F(IpOpt, LoopbackOutputFilterRunsWhileTheLoopbackHasAUnit)
{
	install_filter("byte_eq", 43);
	const std::vector<uint8_t> net = {203, 0, 118, 0}, dst = {203, 0, 118, 9};
	add("out", net, 24, &out);
	ifl_t unit{};
	bool own_unit = ifl_getnext(&lodev, 0) == nullptr && ifl_find(&lodev, 0) == nullptr;
	iff_t lofam{};
	lofam.iff_af = 2;
	std::vector<uint8_t> list = filter_list({{7, 1}, {1, 41}, {129, 43}});
	lofam.iff_filters = list.data();
	iff_t *saved_lo = t0->rtb_loop_iff;
	t0->rtb_loop_iff = &lofam;
	struct Row {
		const char *what;
		bool unit;
		uint8_t proto;
		int want;
		bool sent;
	} const rows[] = {
	    {"accepted", true, 6, 0, true},
	    {"discarded", true, 17, 1, false},
	    {"no loopback unit", false, 17, 0, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		if (own_unit && r.unit && unit.ifl_dev == nullptr)
			ifl_add(&lodev, &unit);
		else if (own_unit && !r.unit && unit.ifl_dev != nullptr)
			ifl_remove(&unit);
		if (!own_unit && !r.unit)
			continue;   // the loopback device has units of its own here
		outq.clear();
		EXPECT_EQ(ip_output(packet({}, dst, r.proto), t0, nullptr, 0, nullptr), r.want);
		EXPECT_EQ(outq.size(), r.sent ? 1u : 0u);
	}
	if (unit.ifl_dev != nullptr)
		ifl_remove(&unit);
	t0->rtb_loop_iff = saved_lo;
	remove_filter(43);
}

// Given a route and no table, a packet is sent in the route's own table:
// that table's loopback output filter is the one it meets.
TEST_F(IpOpt, GivenRouteChoosesTheTable)
{
	install_filter("drop_first", 47);
	rtb_t *t2 = rt_table_get(2, 2);
	ASSERT_NE(t2, nullptr);
	const std::vector<uint8_t> net = {203, 0, 121, 0}, dst = {203, 0, 121, 9};
	rtentry_t *rt2 = rt_add(t2, 24, net.data(), 0, RTT_USER, 0, 0, &out, nullptr);
	ASSERT_NE(rt2, nullptr);
	ifl_t unit{};
	if (ifl_getnext(&lodev, 0) == nullptr && ifl_find(&lodev, 0) == nullptr)
		ifl_add(&lodev, &unit);
	iff_t lofam{};
	lofam.iff_af = 2;
	std::vector<uint8_t> list = filter_list({{129, 47}});
	lofam.iff_filters = list.data();
	iff_t *saved = t2->rtb_loop_iff;
	t2->rtb_loop_iff = &lofam;
	outq.clear();
	EXPECT_EQ(ip_output(packet({}, dst), nullptr, rt2, 0, nullptr), 1);
	EXPECT_TRUE(outq.empty());
	t2->rtb_loop_iff = saved;
	EXPECT_EQ(ip_output(packet({}, dst), nullptr, rt2, 0, nullptr), 0);
	EXPECT_EQ(outq.size(), 1u);
	if (unit.ifl_dev != nullptr)
		ifl_remove(&unit);
	rt_delete(t2, rt2);
	remove_filter(47);
}

TEST_F(IpOpt, InputAndOutputFiltersFollowTheirVerdicts)
{
	DfwStub stub;
	iff_t *fam = iff_find(lifl, 2);
	std::vector<uint8_t> list = filter_list({{7, 1}, {1, 41}, {129, 42}});
	void *saved = fam->iff_filters;
	fam->iff_filters = list.data();
	dfw_calls = 0;
	dfw_verdict = DFW_ACCEPT;
	int direct = netisr_direct;
	netisr_direct = 0;
	splfwd_Q.packet_limit = 1000;
	splfwd_Q.byte_limit = 1000000;
	// Output: the kind-129 entry runs for output; a policer's verdict is
	// 85, a discard 1, a reject leaves the packet with the filter.
	struct {
		int verdict, want;
	} out_rows[] = {{DFW_ACCEPT, 0}, {DFW_DISCARD, 1}, {DFW_POLICED, 85}, {DFW_REJECTED, 1}};
	for (auto r : out_rows) {
		dfw_verdict = r.verdict;
		struct mbuf *m = packet({}, FAR);
		uint8_t res = 0xff;
		int calls = dfw_calls;
		int got = ip_output_features(fam, m, nullptr, &res);
		EXPECT_EQ(dfw_calls, calls + 1) << r.verdict;
		EXPECT_EQ(got, r.want) << r.verdict;
		EXPECT_EQ(res, 0);
		EXPECT_EQ(dfw_filter, 42u);
		EXPECT_EQ(dfw_dir, DFW_DIR_OUTPUT);
		if (got == 0)
			m_freem(m);
	}
	// Input: the kind-1 entry after the key entry; a discard drops, a
	// routing instance moves the look-up to that table (table 2 here,
	// which has no route for the destination but its default).
	dfw_verdict = DFW_DISCARD;
	int calls = dfw_calls;
	ip_recv_input_work(packet({}, FAR, 253), 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(dfw_calls, calls + 1);
	EXPECT_EQ(dfw_filter, 41u);
	EXPECT_EQ(dfw_dir, DFW_DIR_INPUT);
	EXPECT_EQ(splfwd_Q.packets, 0);
	rnh_t *nh = nullptr;
	dfw_verdict = DFW_INSTANCE;
	rtb_t *t2 = rt_table_get(2, 2);
	ASSERT_NE(t2, nullptr);
	dfw_instance_name = t2->rtb_name;
	ip_recv_input_work(packet({}, FAR, 253), 1, nullptr, &nh, nullptr);
	EXPECT_NE(nh, &out);
	EXPECT_NE(nh, nullptr);
	dfw_instance_name = "no such instance";
	nh = nullptr;
	ip_recv_input_work(packet({}, FAR, 253), 1, nullptr, &nh, nullptr);
	EXPECT_EQ(nh, nullptr);
	dfw_verdict = DFW_ACCEPT;
	ip_recv_input_work(packet({}, FAR, 253), 1, nullptr, &nh, nullptr);
	EXPECT_EQ(nh, &out);
	dfw_instance_name = nullptr;
	fam->iff_filters = saved;
	netisr_direct = direct;
}

} // namespace

namespace {

TEST_F(IpOut, ServicesPlatformProductsGetTheTagHooks)
{
	// The services platform's product types, written out one by one.
	const std::vector<uint32_t> yad = {52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 64, 65,
					   66, 67, 68, 69, 70, 72, 73, 74, 79, 92, 102, 103, 104,
					   105, 106, 110, 118, 125};
	for (uint32_t p = 0; p < 256; p++) {
		ip_choose_platform_hooks(p);
		bool want = std::find(yad.begin(), yad.end(), p) != yad.end();
		EXPECT_EQ(ip_platform_dependent, want ? (void *)ip_l3output_required : nullptr) << p;
		if (!want) {
			EXPECT_EQ(ip_output_platform_dependent_pfe_tag_handler, nullptr) << p;
			EXPECT_EQ(ip_cmsg_platform_dependent_pfe_tag_handler, nullptr) << p;
		}
	}
	ip_choose_platform_hooks(0);
}

} // namespace

namespace {

// The platform record swapped for one whose hooks a case sets; the other
// properties stay as they were.
struct PlatformHooks {
	wek_props_t props{};
	wek_t w{};
	wek_t *saved = wek;
	PlatformHooks()
	{
		if (saved != nullptr) {
			w = *saved;
			if (saved->wek_props != nullptr)
				props = *saved->wek_props;
		}
		w.wek_props = &props;
		wek = &w;
	}
	~PlatformHooks() { wek = saved; }
};

struct TagSeen {
	int out_calls, pfe_calls, nh_calls, frag_calls, pfe_frag_calls, freed;
	int flags, dir, l2len, nh_tag_id;
	struct m_tag *made, *nh_tag;
	void *nh, *arg;
	struct mbuf *frag;
} seen;

void count_free(struct m_tag *t)
{
	seen.freed++;
	m_tag_free_default(t);
}

struct m_tag *make_tag(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_alloc(0, type, 4, M_NOWAIT);
	t->m_tag_free = count_free;
	m_tag_prepend(m, t);
	return seen.made = t;
}

struct m_tag *tag_out(struct mbuf *m, void *, void *, int flags, void *, int dir)
{
	seen.out_calls++;
	seen.flags = flags;
	seen.dir = dir;
	return make_tag(m, 200);
}

struct m_tag *tag_pfe(struct mbuf *m, void *, void *, int, void *, int)
{
	seen.pfe_calls++;
	return make_tag(m, 201);
}

void tag_nh(void *nh, struct m_tag *t)
{
	seen.nh_calls++;
	seen.nh = nh;
	seen.nh_tag = t;
	seen.nh_tag_id = t != nullptr ? t->m_tag_id : -1;
}

void tag_frag(struct mbuf *m, int l2len, int dir, void *arg)
{
	seen.frag_calls++;
	seen.frag = m;
	seen.l2len = l2len;
	seen.dir = dir;
	seen.arg = arg;
}

void tag_pfe_frag(struct mbuf *, int, int, void *)
{
	// The forwarding-engine handler comes after the platform's hook.
	EXPECT_EQ(seen.frag_calls, seen.pfe_frag_calls + 1);
	seen.pfe_frag_calls++;
}

// The output tag is made once per packet with flag 2 and the caller's
// flags, the forwarding-engine handler's tag replaces the platform's, the
// next-hop hook hears the final next hop with the kept tag, and a packet
// dropped before that leaves with its tag removed and no next-hop call.
TEST_F(IpOpt, OutputTagHooksFollowThePacket)
{
	PlatformHooks hooks;
	hooks.props.ip_output_tag_hook = tag_out;
	hooks.props.ip_output_nh_tag_hook = tag_nh;
	seen = {};
	ASSERT_EQ(ip_output(packet({}, FAR), t0, nullptr, 0x20, nullptr), 0);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(seen.out_calls, 1);
	EXPECT_EQ(seen.flags, 0x20);
	EXPECT_EQ(seen.dir, 2);
	EXPECT_EQ(seen.nh_calls, 1);
	EXPECT_EQ(seen.nh, &out);
	EXPECT_EQ(seen.nh_tag, seen.made);
	EXPECT_EQ(seen.freed, 1);   // it went with the sent packet
	auto saved_pfe = ip_output_platform_dependent_pfe_tag_handler;
	ip_output_platform_dependent_pfe_tag_handler = tag_pfe;
	seen = {};
	ASSERT_EQ(ip_output(packet({}, FAR), t0, nullptr, 0, nullptr), 0);
	EXPECT_EQ(seen.out_calls, 1);
	EXPECT_EQ(seen.pfe_calls, 1);
	EXPECT_EQ(seen.nh_tag_id, 201);
	ip_output_platform_dependent_pfe_tag_handler = saved_pfe;
	seen = {};
	EXPECT_EQ(ip_output(packet({}, FAR), t0, nullptr, IP_NOROUTELOOKUP, nullptr),
		  EHOSTUNREACH);
	EXPECT_EQ(seen.out_calls, 1);
	EXPECT_EQ(seen.nh_calls, 0);
	EXPECT_EQ(seen.freed, 1);
}

// The fragment hooks see the first fragment, the link-header length,
// flag 2 and no argument, once per fragmented packet and never for one
// that cannot be fragmented.
// The platform's procedure table for a new family, asked with the unit,
// family 2 and the requested table; when it gives none the unit's type
// chooses.
struct ProcsAsk {
	void *ifl;
	int af, calls;
	uint16_t table;
	const void *answer;
} procs_ask;
const void *platform_procs(void *ifl, int af, uint16_t table)
{
	procs_ask.ifl = ifl;
	procs_ask.af = af;
	procs_ask.table = table;
	procs_ask.calls++;
	return procs_ask.answer;
}

TEST_F(IpOutFamily, PlatformChoosesTheFamilysProcedures)
{
	PlatformHooks hooks;
	hooks.props.in_ether_iffconfig_hook = platform_procs;
	static const struct iff_procs own = {};
	for (const void *answer : {(const void *)&own, (const void *)nullptr}) {
		procs_ask = {};
		procs_ask.answer = answer;
		EtherUnit u;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		req.ir_base.fr_table_id = 2;
		iff_t *iff = nullptr;
		ASSERT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, nullptr), 0);
		EXPECT_EQ(procs_ask.calls, 1);
		EXPECT_EQ(procs_ask.ifl, &u.ifl);
		EXPECT_EQ(procs_ask.af, 2);
		EXPECT_EQ(procs_ask.table, 2);
		EXPECT_EQ(iff->iff_procs, answer != nullptr ? &own : &in_ether_linkprocs.fam);
		EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
	}
}

TEST_F(IpOut, FragmentTagHooksSeeTheFirstFragment)
{
	PlatformHooks hooks;
	hooks.props.ip_fragment_tag_hook = tag_frag;
	auto saved = ip_fragment_platform_dependent_pfe_tag_handler;
	ip_fragment_platform_dependent_pfe_tag_handler = tag_pfe_frag;
	const uint8_t l2[14] = {2, 0, 0, 0, 0xaa, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56, 8, 0};
	seen = {};
	seen.arg = &seen;
	struct mbuf *out = nullptr;
	ASSERT_EQ(ip_fragment(to_chain(ip_packet(20, 4000), {}), 0, 1500, 14, l2, &out), 0);
	EXPECT_EQ(seen.frag_calls, 1);
	EXPECT_EQ(seen.pfe_frag_calls, 1);
	EXPECT_EQ(seen.frag, out);
	EXPECT_EQ(seen.l2len, 14);
	EXPECT_EQ(seen.dir, 2);
	EXPECT_EQ(seen.arg, nullptr);
	while (out != nullptr) {
		struct mbuf *n = out->m_nextpkt;
		m_freem(out);
		out = n;
	}
	EXPECT_EQ(ip_fragment(to_chain(ip_packet(20, 100), {}), 0, 27, 0, nullptr, &out), EMSGSIZE);
	EXPECT_EQ(seen.frag_calls, 1);
	ip_fragment_platform_dependent_pfe_tag_handler = saved;
}

// A dialer unit's filter (kind 10) is the entry where the output-filter
// search ended: after the output filter when one ran, else the first
// entry; it runs only on a dialer unit and any refusal answers 1.
TEST_F(IpOut, DialerFilterRunsWhereTheOutputSearchEnded)
{
	DfwStub stub;
	struct Row {
		std::vector<std::pair<uint8_t, uint32_t>> list;
		bool dialer;
		int verdict;
		int calls, want;
		uint32_t last;
	} rows[] = {
	    {{{129, 42}, {10, 43}}, true, DFW_ACCEPT, 2, 0, 43},
	    {{{129, 42}, {10, 43}}, false, DFW_ACCEPT, 1, 0, 42},
	    {{{10, 43}}, true, DFW_ACCEPT, 1, 0, 43},
	    {{{10, 43}}, true, DFW_DISCARD, 1, 1, 43},
	    {{{10, 43}}, true, DFW_POLICED, 1, 1, 43},
	    {{{10, 0}}, true, DFW_DISCARD, 0, 0, 0},
	    {{{1, 5}, {10, 43}}, true, DFW_ACCEPT, 1, 0, 43},    // after the input entry
	    {{{2, 5}, {10, 43}}, true, DFW_ACCEPT, 0, 0, 0},     // another kind ends it there
	};
	for (const Row &r : rows) {
		EtherUnit u;
		u.iff.iff_af = 2;
		u.dev.ifd_media.ifm_type = r.dialer ? 27 : 3;
		std::vector<uint8_t> b = filter_list(r.list);
		u.iff.iff_filters = b.data();
		dfw_calls = 0;
		dfw_filter = 0;
		dfw_verdict = r.verdict;
		struct mbuf *m = to_chain(ip_packet(20, 60), {});
		int got = ip_output_features(&u.iff, m, nullptr, nullptr);
		EXPECT_EQ(got, r.want) << r.list.size() << " " << r.dialer;
		EXPECT_EQ(dfw_calls, r.calls) << r.list.size() << " " << r.dialer;
		EXPECT_EQ(dfw_filter, r.last);
		if (got == 0)
			m_freem(m);
	}
	dfw_verdict = DFW_ACCEPT;
}

// The output features of a family with real filter programs: the first
// kind-129 entry (key and input entries passed over, another kind ends the
// search) and then, on a dialer unit, a kind-10 entry where the search
// ended; a discard anywhere is 1 and the result byte is 0.
TEST_F(IpOut, OutputFeaturesRunRealFilters)
{
	install_filter("byte_eq", 44);
	install_filter("drop_first", 45);
	install_filter("byte_eq_inverted", 46);
	struct Row {
		const char *what;
		std::vector<std::pair<uint8_t, uint32_t>> list;
		bool dialer;
		uint8_t proto;
		int want;
	} const rows[] = {
	    {"output passes, dialer discards", {{129, 44}, {10, 45}}, true, 6, 1},
	    {"output passes, no dialer", {{129, 44}, {10, 45}}, false, 6, 0},
	    {"output discards", {{129, 44}, {10, 46}}, true, 17, 1},
	    {"output and dialer pass", {{129, 46}, {10, 46}}, true, 17, 0},
	    {"dialer alone discards", {{10, 45}}, true, 6, 1},
	    {"dialer entry without a filter", {{10, 0}}, true, 6, 0},
	    {"dialer after the input entry", {{1, 5}, {10, 45}}, true, 6, 1},
	    {"another kind ends the search", {{2, 5}, {10, 45}}, true, 6, 0},
	    {"output after the key entry", {{7, 1}, {129, 45}}, false, 6, 1},
	    {"output behind another kind", {{2, 5}, {129, 45}}, false, 6, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		EtherUnit u;
		u.iff.iff_af = 2;
		u.dev.ifd_media.ifm_type = r.dialer ? 27 : 3;
		std::vector<uint8_t> b = filter_list(r.list);
		u.iff.iff_filters = b.data();
		std::vector<uint8_t> pkt = ip_packet(20, 60);
		pkt[9] = r.proto;
		struct mbuf *m = to_chain(pkt, {});
		uint8_t res = 0xff;
		int got = ip_output_features(&u.iff, m, nullptr, &res);
		EXPECT_EQ(got, r.want);
		EXPECT_EQ(res, 0);
		if (got == 0)
			m_freem(m);
	}
	for (uint32_t id : {44u, 45u, 46u})
		remove_filter(id);
}

// The family keeps its own filter array built from the request's record
// (the extra argument, else the request's field), not the caller's
// pointer; changes rebuild it and deletion frees it.
TEST_F(IpOutFamily, FamilyFiltersAreCopiedFromTheRecord)
{
	EtherUnit u;
	uint8_t rec[120] = {};
	auto set = [&](uint8_t pmask, unsigned off, uint32_t v) {
		rec[0] |= pmask;
		memcpy(rec + off, &v, 4);
	};
	set(0x02, 8, 41);    // input
	set(0x04, 12, 42);   // output
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	ASSERT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, rec), 0);
	ASSERT_NE(iff->iff_filters, nullptr);
	EXPECT_NE(iff->iff_filters, (void *)rec);
	const uint8_t in_skip[] = {IN_FILTER_KEY}, out_skip[] = {IN_FILTER_INPUT, IN_FILTER_KEY};
	memset(rec, 0, sizeof rec);
	EXPECT_EQ(in_filter_find(iff, IN_FILTER_INPUT, in_skip, 1, nullptr), 41u);
	EXPECT_EQ(in_filter_find(iff, IN_FILTER_OUTPUT, out_skip, 2, nullptr), 42u);
	set(0x02, 8, 43);
	req.ir_base.fr_filters = rec;
	ASSERT_EQ(in_ether_iffconfig(&u.ifl, iff, 2, &req, nullptr, nullptr), 0);
	EXPECT_EQ(in_filter_find(iff, IN_FILTER_INPUT, in_skip, 1, nullptr), 43u);
	EXPECT_EQ(in_filter_find(iff, IN_FILTER_OUTPUT, out_skip, 2, nullptr), 42u);
	EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
	EXPECT_EQ(iff, nullptr);
}

// The family's extended-token next hop goes with the family: no next hop
// is left naming a freed family.
TEST_F(IpOpt, FamilyDeletionTakesItsTokenNextHop)
{
	EtherUnit u;
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	ASSERT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, nullptr), 0);
	rnh_t *tnh = nullptr;
	ASSERT_EQ(arp_nhrequest(nullptr, iff, RNH_UNICAST, 0x100, 0, nullptr, 0, 0, 0, nullptr,
				nullptr, &tnh),
		  0);
	ASSERT_NE(tnh, nullptr);
	uint32_t index = tnh->rnh_index;
	EXPECT_EQ(rnh_lookup_check(index), tnh);
	EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
}

// The extended-token next hop whose last user lets go is released as the
// family's token (the family forgets it), not as a neighbour entry: it has
// no ARP fields to flush or dequeue.
TEST_F(IpOpt, TokenNextHopsLastReferenceReleasesItAsTheToken)
{
	EtherUnit u;
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	iff_t *iff = nullptr;
	ASSERT_EQ(in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &iff, nullptr), 0);
	rnh_t *tnh = nullptr;
	ASSERT_EQ(arp_nhrequest(nullptr, iff, RNH_UNICAST, 0x100, 0, nullptr, 0, 0, 0, nullptr,
				nullptr, &tnh),
		  0);
	ASSERT_NE(tnh, nullptr);
	uint32_t index = tnh->rnh_index;
	rnh_ref(tnh);
	rnh_unref(tnh);
	auto *ext = (struct in_ether_ext *)iff->iff_ext;
	EXPECT_EQ(ext->ie_token_nh, nullptr);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
	// A new request makes a new token.
	ASSERT_EQ(arp_nhrequest(nullptr, iff, RNH_UNICAST, 0x100, 0, nullptr, 0, 0, 0, nullptr,
				nullptr, &tnh),
		  0);
	EXPECT_EQ(ext->ie_token_nh, tnh);
	EXPECT_EQ(in_ether_iffconfig(&u.ifl, iff, 3, &req, &iff, nullptr), 0);
}

struct TokenLog {
	std::string calls;
	int answer;
	int watched;
} tokens;

int tok(const char *what, uint32_t *t)
{
	tokens.calls += what;
	if (t != nullptr && tokens.answer == 0)
		*t = 77;
	return tokens.answer;
}
int t_ua(rnh_t *, uint32_t *t) { return tok("ua ", t); }
int t_ba(rnh_t *, uint32_t *t) { return tok("ba ", t); }
int t_uc(rnh_t *, uint32_t *t) { return tok("uc ", t); }
int t_bc(rnh_t *, uint32_t *t) { return tok("bc ", t); }
int t_ud(rnh_t *) { return tok("ud ", nullptr); }
int t_bd(rnh_t *) { return tok("bd ", nullptr); }
void watch(int, rnh_t *) { tokens.watched++; }

// Hardware operations by next-hop type and operation; broadcast only on
// a family that keeps broadcast next hops in hardware; on a replica only
// while the matching request kind is served; watchers only on success.
TEST_F(IpOut, HardwareTokensByTypeFamilyAndReplica)
{
	struct hw_token_procs procs{};
	procs.ucast_add = t_ua, procs.bcast_add = t_ba, procs.ucast_change = t_uc;
	procs.bcast_change = t_bc, procs.ucast_delete = t_ud, procs.bcast_delete = t_bd;
	struct Row {
		uint8_t type;
		bool tagged;
		int op;
		bool bcast_hw, replica;
		uint8_t serving;   // request kind being served, 0 none
		int answer;
		const char *calls;
		int result;
		bool watched;
		uint32_t token;
	} rows[] = {
	    {RNH_UNICAST, false, 1, false, false, 0, 0, "ua ", 0, true, 77},
	    {RNH_RESOLVE, true, 1, false, false, 0, 0, "ua ", 0, true, 77},
	    {RNH_UNICAST, false, 2, false, false, 0, 0, "uc ", 0, true, 77},
	    {RNH_UNICAST, false, 3, false, false, 0, 0, "ud ", 0, true, 5},
	    {RNH_UNICAST, false, 1, false, false, 0, 12, "ua ", 12, false, 5},
	    {RNH_HOLD, false, 1, false, false, 0, 0, "", 0, true, 5},
	    {RNH_HOLD, false, 2, false, false, 0, 0, "uc ", 0, true, 77},
	    {RNH_HOLD, false, 3, false, false, 0, 0, "ud ", 0, true, 5},
	    {RNH_BCAST, false, 1, false, false, 0, 0, "", 0, false, 5},
	    {RNH_BCAST, false, 1, true, false, 0, 0, "ba ", 0, true, 77},
	    {RNH_BCAST, false, 2, true, false, 0, 0, "bc ", 0, true, 77},
	    {RNH_BCAST, false, 3, true, false, 0, 5, "bd ", 5, false, 5},
	    {RNH_LOCAL, false, 1, true, false, 0, 0, "", 0, true, 5},
	    {RNH_UNICAST, false, 1, false, true, 0, 0, "", 0, false, 5},
	    {RNH_UNICAST, false, 1, false, true, 8, 0, "", 0, false, 5},
	    {RNH_UNICAST, false, 1, false, true, 2, 0, "ua ", 0, true, 77},
	    {RNH_BCAST, false, 1, true, true, 2, 0, "", 0, false, 5},
	    {RNH_BCAST, false, 1, true, true, 8, 0, "ba ", 0, true, 77},
	};
	ASSERT_EQ(in_ether_nh_watcher_register(watch), 1);
	for (const Row &r : rows) {
		EtherUnit u;
		u.iff.iff_af = 2;
		u.iff.iff_flags = r.bcast_hw ? (uint64_t)0x400000 << 32 : 0;
		rnh_t nh{};
		nh.rnh_type = r.type;
		nh.rnh_kflags = r.tagged ? RNHKF_IS_TAG : 0;
		nh.rnh_iff = &u.iff;
		nh.rnh_hw_id = 5;
		tokens = {"", r.answer, 0};
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		routecb_t cb{};
		cb.rtcb_type = r.serving;
		current_rtcb = r.serving != 0 ? &cb : nullptr;
		hw_token_procs = &procs;
		int got = in_ether_driver_nh(r.op, &nh);
		hw_token_procs = nullptr;
		current_rtcb = nullptr;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		SCOPED_TRACE(testing::Message() << "type " << (int)r.type << " op " << r.op);
		EXPECT_EQ(got, r.result);
		EXPECT_EQ(tokens.calls, r.calls);
		EXPECT_EQ(tokens.watched, r.watched ? 1 : 0);
		EXPECT_EQ(nh.rnh_hw_id, r.token);
	}
	// No table: nothing but the watchers.
	EtherUnit u;
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = &u.iff;
	tokens = {"", 0, 0};
	EXPECT_EQ(in_ether_driver_nh(1, &nh), 0);
	EXPECT_EQ(tokens.watched, 1);
	EXPECT_EQ(in_ether_nh_watcher_unregister(watch), 1);
}

// Rewrite queries: a tagged next hop answers with its base entry's
// string; code 2 gives the whole string on a device of media type 9, the
// destination MAC elsewhere. The point-to-point table answers only on
// its own unit type, with the stored rewrite's length by tag count.
TEST_F(IpOut, RewriteQueriesOfBaseAndPointToPointEntries)
{
	EtherUnit u;
	u.iff.iff_af = 2;
	std::vector<uint8_t> store(sizeof(struct arpnh) + 26), tstore(sizeof(struct arpnh) + 26);
	auto *base = (struct arpnh *)store.data();
	auto *tagged = (struct arpnh *)tstore.data();
	base->an_rnh.rnh_type = RNH_UNICAST;
	base->an_rnh.rnh_iff = &u.iff;
	const uint8_t peer[6] = {2, 0, 0, 0, 0xaa, 1};
	ASSERT_EQ(in_ether_setrewrite(&u.iff, &base->an_rnh, peer, nullptr, nullptr), 1);
	tagged->an_rnh.rnh_type = RNH_RESOLVE;
	tagged->an_rnh.rnh_kflags = RNHKF_IS_TAG;
	tagged->an_rnh.rnh_iff = &u.iff;
	tagged->an_base = base;
	const uint8_t *out = nullptr;
	EXPECT_EQ(in_ether_getrewrite(&tagged->an_rnh, 0, &out), 14);
	EXPECT_EQ(out, base->an_rewrite);
	EXPECT_EQ(in_ether_getrewrite(&tagged->an_rnh, 2, &out), 6);
	u.dev.ifd_media.ifm_type = 9;
	EXPECT_EQ(in_ether_getrewrite(&tagged->an_rnh, 2, &out), 14);
	EXPECT_EQ(in_ether_getrewrite(&tagged->an_rnh, 1, &out), 0);
	EXPECT_EQ(out, nullptr);
	// Point to point.
	struct Row {
		int ifl_type, ntags;
		bool two_hw;
		int code;
		uint8_t nh_type;
		int want;
		bool out_set;
	} rows[] = {
	    {62, -1, false, 2, RNH_UNICAST, 22, true},  {62, 1, false, 2, RNH_UNICAST, 26, true},
	    {62, 2, false, 2, RNH_UNICAST, 26, true},   {62, 2, true, 2, RNH_UNICAST, 30, true},
	    {62, -1, false, 2, RNH_BCAST, 0, false},    {62, -1, false, 0, RNH_UNICAST, 0, false},
	    {62, -1, false, 3, RNH_UNICAST, 0, false},  {35, -1, false, 2, RNH_UNICAST, 0, false},
	};
	for (const Row &r : rows) {
		EtherUnit p;
		p.tags(r.ntags, r.two_hw);
		p.ifl.ifl_type = (uint8_t)r.ifl_type;
		std::vector<uint8_t> nstore(sizeof(rnh_t) + 32);
		auto *nh = (rnh_t *)nstore.data();
		nh->rnh_type = r.nh_type;
		nh->rnh_iff = &p.iff;
		const uint8_t *o = (const uint8_t *)1;
		EXPECT_EQ(in_ether_p2p_getrewrite(nh, r.code, &o), r.want) << r.ifl_type;
		if (r.out_set)
			EXPECT_EQ(o, nstore.data() + sizeof(rnh_t));
		else
			EXPECT_TRUE(o == nullptr || o == (const uint8_t *)1);
	}
}

} // namespace

namespace {

// Capture listeners stand in here until packet capture is linked.
struct Tapped {
	int calls;
	bool on_ifl;
	int dir;
	std::vector<uint8_t> b;
	uint32_t rcvif, nh_index;
} tapped;

void tap(struct mbuf *m, int dir, bool on_ifl)
{
	tapped.calls++;
	tapped.on_ifl = on_ifl;
	tapped.dir = dir;
	tapped.b = bytes(m);
	tapped.rcvif = m->m_pkthdr.rcvif;
	tapped.nh_index = m->m_pkthdr.ifl_out;
}

} // namespace

struct host_bpf_tap host_bpf_tap;

static void tap_seen(const void *owner, struct mbuf *m, int dir)
{
	host_bpf_tap.calls++;
	host_bpf_tap.owner = owner;
	host_bpf_tap.dir = dir;
	host_bpf_tap.len = (uint32_t)m->m_pkthdr.len;
}

extern "C" __attribute__((weak)) void bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int dir)
{
	tap_seen(ifl, m, dir);
	tap(m, dir, true);
}
extern "C" __attribute__((weak)) void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int dir)
{
	tap_seen(ifd, m, dir);
	tap(m, dir, false);
}

namespace {

uint64_t word64(const void *block, int word)
{
	uint64_t v;
	memcpy(&v, (const uint8_t *)block + 8 * word, 8);
	return v;
}

// A looped-back packet counts in and out (bytes, packets) on the loopback
// device and on the table's loopback unit, and its listeners see it behind
// the family word with the unit's and the next hop's indexes; without a
// unit listener the device's listener does.
TEST_F(IpOpt, LocalInputCountsAndCapturesOnTheLoopback)
{
	ifl_t lo{};
	iff_t lofam{};
	std::vector<uint8_t> stats(IF_STATS_LEN, 0);
	lo.ifl_index = 612;
	lo.ifl_stats = stats.data();
	int mark = 0;
	lo.ifl_bpf = &mark;
	lofam.iff_ifl = &lo;
	lofam.iff_af = 2;
	iff_t *saved_lo = t0->rtb_loop_iff;
	t0->rtb_loop_iff = &lofam;
	void *saved_bpf = lodev.ifd_bpf;
	uint8_t before[IF_STATS_LEN];
	memcpy(before, lodev.ifd_devstats, sizeof before);
	// A netisr of its own: the protocol is not registered there, so the
	// hand-off frees the packet.
	netisr_reset();
	nws_count = 0;
	fake::swis.clear();
	netisr_maxthreads = -1;
	netisr_defaultthreads = 1;
	netisr_init(nullptr);
	mine.rnh_index = 4321;
	mine.rnh_table_id = 0;
	tapped = {};
	struct mbuf *m = packet({}, US);
	std::vector<uint8_t> sent = bytes(m);
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	EXPECT_EQ(ip_local_input(m, &mine), 0);
	for (int w = 0; w < 4; w++) {
		uint64_t want = w < 2 ? len : 1;
		EXPECT_EQ(word64(lodev.ifd_devstats, w) - word64(before, w), want) << w;
		EXPECT_EQ(word64(stats.data(), w), want) << w;
	}
	ASSERT_EQ(tapped.calls, 1);
	EXPECT_TRUE(tapped.on_ifl);
	EXPECT_EQ(tapped.dir, 3);
	ASSERT_EQ(tapped.b.size(), sent.size() + 4);
	uint32_t af;
	memcpy(&af, tapped.b.data(), 4);
	EXPECT_EQ(af, 2u);
	EXPECT_EQ(0, memcmp(tapped.b.data() + 4, sent.data(), sent.size()));
	EXPECT_EQ(tapped.rcvif, 612u);
	EXPECT_EQ(tapped.nh_index, 4321u);
	// No unit listener: the device's; none at all: no copy.
	lo.ifl_bpf = nullptr;
	lodev.ifd_bpf = &mark;
	tapped = {};
	ip_local_input(packet({}, US), &mine);
	EXPECT_EQ(tapped.calls, 1);
	EXPECT_FALSE(tapped.on_ifl);
	lodev.ifd_bpf = nullptr;
	tapped = {};
	ip_local_input(packet({}, US), &mine);
	EXPECT_EQ(tapped.calls, 0);
	lodev.ifd_bpf = saved_bpf;
	t0->rtb_loop_iff = saved_lo;
	netisr_reset();
}

// The receiving table's own input filter runs after the family's, with
// the same verdicts; the numbers 65024 to 65279 are not run. The route
// key carries the low byte of a first kind-7 (class) entry.
TEST_F(IpOpt, TableInputFilterAndTheKeysClassByte)
{
	DfwStub stub;
	iff_t *fam = iff_find(lifl, 2);
	int direct = netisr_direct;
	netisr_direct = 0;
	struct {
		uint32_t filter;
		int verdict, calls;
		bool passes;
	} rows[] = {{0, DFW_DISCARD, 0, true},      {50, DFW_ACCEPT, 1, true},
		    {50, DFW_DISCARD, 1, false},    {65024, DFW_DISCARD, 0, true},
		    {65279, DFW_DISCARD, 0, true},  {65280, DFW_DISCARD, 1, false}};
	for (auto r : rows) {
		t0->rtb_in_filter = r.filter;
		dfw_calls = 0;
		dfw_verdict = r.verdict;
		rnh_t *nh = nullptr;
		ip_recv_input_work(packet({}, FAR, 253), 1, nullptr, &nh, nullptr);
		EXPECT_EQ(dfw_calls, r.calls) << r.filter;
		EXPECT_EQ(nh != nullptr, r.passes) << r.filter;
		if (r.calls > 0) {
			EXPECT_EQ(dfw_filter, r.filter);
		}
	}
	t0->rtb_in_filter = 0;
	dfw_verdict = DFW_ACCEPT;
	void *saved = fam->iff_filters;
	struct {
		std::vector<std::pair<uint8_t, uint32_t>> list;
		uint8_t want;
	} keys[] = {{{{7, 0x1234}, {1, 0}}, 0x34}, {{{1, 0}, {7, 0x1234}}, 0}, {{}, 0}};
	for (auto &k : keys) {
		std::vector<uint8_t> list = filter_list(k.list);
		fam->iff_filters = k.list.empty() ? nullptr : list.data();
		struct ip_route_key key;
		memset(&key, 0xee, sizeof key);
		rnh_t *nh = nullptr;
		ip_recv_input_work(packet({}, FAR, 253), 1, &key, &nh, nullptr);
		EXPECT_EQ(key.rk_filter, k.want);
	}
	fam->iff_filters = saved;
	netisr_direct = direct;
}

// At shutdown the random-port throttle's callout is stopped.
TEST(IpFini, StopsThePortThrottle)
{
	if (&ipport_callout == nullptr)
		GTEST_SKIP() << "no control blocks here";
	kfix::enter();
	// A wheel of this case's own: nothing here runs the callout.
	static std::vector<char> wheel;
	// The wheel other cases armed theirs on comes back afterwards.
	struct Saved {
		struct callout_tailq *w = callwheel;
		int size = callwheelsize, bits = callwheelbits, mask = callwheelmask, n = ncallout;
		~Saved()
		{
			callwheel = w, callwheelsize = size, callwheelbits = bits;
			callwheelmask = mask, ncallout = n;
		}
	} saved_wheel;
	ncallout = 16;
	wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(wheel.data());
	kern_timeout_callwheel_init();
	callout_init(&ipport_callout, 0);
	callout_reset(&ipport_callout, 1000, [](void *) {}, nullptr);
	EXPECT_TRUE(callout_pending(&ipport_callout));
	ip_fini(nullptr, 0);
	EXPECT_FALSE(callout_pending(&ipport_callout));
	kfix::leave();
}

} // namespace

namespace {

// An echo request from src to dst carrying the options (padded to 4).
struct mbuf *echo_with(std::vector<uint8_t> opts, const std::vector<uint8_t> &src,
		       const std::vector<uint8_t> &dst, uint32_t rcvif)
{
	while (opts.size() % 4)
		opts.push_back(0);
	int hlen = 20 + (int)opts.size();
	std::vector<uint8_t> b = ip_packet(hlen, hlen + 16);
	b[9] = 1;
	memcpy(&b[12], src.data(), 4);
	memcpy(&b[16], dst.data(), 4);
	std::copy(opts.begin(), opts.end(), b.begin() + 20);
	uint8_t *icmp = &b[hlen];
	memset(icmp, 0, 16);
	icmp[0] = 8;
	icmp[4] = 0x12;
	icmp[7] = 1;
	for (int i = 8; i < 16; i++)
		icmp[i] = (uint8_t)i;
	uint16_t c = full_cksum(icmp, 16);
	icmp[2] = (uint8_t)(c >> 8);
	icmp[3] = (uint8_t)c;
	b[10] = b[11] = 0;
	c = full_cksum(b.data(), hlen);
	b[10] = (uint8_t)(c >> 8);
	b[11] = (uint8_t)c;
	struct mbuf *m = to_chain(b, {});
	m->m_pkthdr.rcvif = rcvif;
	return m;
}

// An echo request with options is answered with them turned around: a
// loose source route A, B, C comes back to C as the first hop, listing
// B, A and the requester; a record route comes back as it arrived.
TEST_F(IpOpt, EchoRepliesTurnTheirOptionsAround)
{
	const std::vector<uint8_t> A = {10, 0, 0, 1}, B = {10, 0, 0, 2}, C = {198, 51, 100, 9};
	std::vector<uint8_t> lsrr = cat(cat(cat({131, 15, 16}, A), B), C);
	icmp_input(echo_with(lsrr, FAR, US, lifl->ifl_index), 36);
	ASSERT_EQ(outq.size(), 1u);
	const std::vector<uint8_t> &r = outq[0].b;
	EXPECT_EQ(outq[0].nh, &out);
	EXPECT_EQ(r[36], 0) << "an echo reply";
	EXPECT_EQ(std::vector<uint8_t>(r.begin() + 12, r.begin() + 16), US);
	EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 20), C);
	EXPECT_EQ(opt_of(outq[0], 15), cat(cat(cat({131, 15, 4}, B), A), FAR));
	EXPECT_EQ(full_cksum(r.data(), 36), 0);
	outq.clear();
	std::vector<uint8_t> rr = {7, 7, 8, 192, 0, 2, 1};
	icmp_input(echo_with(rr, FAR, US, lifl->ifl_index), 28);
	ASSERT_EQ(outq.size(), 1u);
	EXPECT_EQ(std::vector<uint8_t>(outq[0].b.begin() + 16, outq[0].b.begin() + 20), FAR);
	EXPECT_EQ(opt_of(outq[0], 7), rr);
}

} // namespace
