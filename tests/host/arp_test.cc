// ARP on an Ethernet unit with 192.0.2.2/24: input as a table of rules
// (counters, answers, what is learned), the handler's length checks and
// budget, resolution with its hold queue, retries and expiry on a clock set
// by hand, the gratuitous stagger, static-entry rows, the address rows for
// /24, /31 and /32, and the dump.

#include <gtest/gtest.h>

#include "netrtsock/core/rtsock_msg.h"

#include <cstring>
#include <string>
#include <vector>

#include "dev/qvthost/qvthost.h"
#include "fake_swi.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "fake_time.h"
#include "kern_fixture.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/if/if_info.h"
#include "net/if/if_request.h"
#include "net/nexthop/rnh_request.h"
#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_output.h"
#include "net/route/rt_redirect.h"
#include "net/route/rtresolve.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/kernel.h"
#include "sys/sched.h"
#include "idl/idl_gen.h"
#include "rnh_fixture.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

extern "C" int mb_fail_countdown;
extern "C" void rip_init(void);
extern "C" struct inpcbinfo ripcbinfo;

namespace {

const uint8_t OWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x02, 0, 0, 0, 0xaa, 0x01};
const uint8_t GUEST[4] = {192, 0, 2, 2}, HOST[4] = {192, 0, 2, 1}, NET[4] = {192, 0, 2, 0};
const uint8_t BCAST[4] = {192, 0, 2, 255};
constexpr uint32_t IFX = 700;

std::vector<std::vector<uint8_t>> frames;
std::vector<uint32_t> frame_flags;   // the mbuf flags each frame left with

int capture(ifd_t *, struct mbuf *m)
{
	std::vector<uint8_t> b(m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b.data());
	frames.push_back(b);
	frame_flags.push_back((uint32_t)m->m_flags);
	m_freem(m);
	return 0;
}

// An ARP packet as RFC 826 lays it out for Ethernet and IPv4.
struct ArpPkt {
	uint16_t htype = 1, ptype = 0x0800;
	uint8_t hlen = 6, plen = 4;
	uint16_t op = 1;
	uint8_t sha[6], spa[4], tha[6] = {}, tpa[4];
	std::vector<uint8_t> bytes() const
	{
		std::vector<uint8_t> b(28);
		be16enc(&b[0], htype);
		be16enc(&b[2], ptype);
		b[4] = hlen;
		b[5] = plen;
		be16enc(&b[6], op);
		memcpy(&b[8], sha, 6);
		memcpy(&b[14], spa, 4);
		memcpy(&b[18], tha, 6);
		memcpy(&b[24], tpa, 4);
		return b;
	}
};

ArpPkt request(const uint8_t *from_mac, const uint8_t *from, const uint8_t *to)
{
	ArpPkt p;
	memcpy(p.sha, from_mac, 6);
	memcpy(p.spa, from, 4);
	memcpy(p.tpa, to, 4);
	return p;
}

struct mbuf *to_mbuf(const std::vector<uint8_t> &b, uint32_t rcvif = IFX)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	memcpy(mtod(m, uint8_t *), b.data(), b.size());
	m->m_len = m->m_pkthdr.len = (int)b.size();
	m->m_pkthdr.rcvif = rcvif;
	return m;
}

// A link-level gateway as the routing socket's codec rebuilds it: the
// 12-byte head (length, family, info kind, spare, 32-bit index, type, name,
// address and selector lengths), then the name and the address.
std::vector<uint8_t> link_gw(const uint8_t *mac, uint8_t family = 18, uint8_t alen = 6,
			     const char *name = "")
{
	size_t nlen = strlen(name);
	std::vector<uint8_t> g(12 + nlen + 6, 0);
	g[0] = (uint8_t)g.size();
	g[1] = family;
	g[8] = 6;
	g[9] = (uint8_t)nlen;
	g[10] = alen;
	memcpy(&g[12], name, nlen);
	memcpy(&g[12 + nlen], mac, 6);
	return g;
}

// A callout wheel of this suite's own: the queue timers are armed as
// entries come and go, and only run when a case calls them.
void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
	arpt_expire_time = arpt_retry_time = 0;
}

struct Arp : rnhfix::State {
	ifd_t dev{};
	ifl_t ifl{};
	iff_t *iff = nullptr;
	uint32_t stats0[ARP_NSTATS];

	void SetUp() override
	{
		rnhfix::State::SetUp();
		if (local_ifl_find(0) == nullptr)
			GTEST_SKIP() << "no .local. units here";
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		fake::uptime_us = 1000000;
		fresh_wheel();
		if (!(arpintrq.ifq_mtx.lock_object.lo_flags & LO_INITIALIZED))
			ifq_init(&arpintrq, "arpintrq", 65000, 500);
		auto *rec = (struct ether_lladdr_rec *)dev.ifd_lladdr_recs[0];
		memcpy(rec->la_addr, OWN, 6);
		dev.ifd_media.ifm_mtu = 1514;
		dev.ifd_media.ifm_hdrlen = 14;
		dev.ifd_procs.devoutput = capture;
		strcpy(dev.ifd_name, "fxp0");
		ifl.ifl_dev = &dev;
		ifl.ifl_mtu = 1514;
		ifl.ifl_index = IFX;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		ASSERT_EQ(in_ether_iffconfig(&ifl, nullptr, 1, &req, &iff, nullptr), 0);
		ifl.ifl_iffs = iff;
		ASSERT_EQ(itable32_insert(iftable[0], &ifl, IFX), 0);
		ASSERT_EQ(itable32_insert(iftable[2], iff, IFX), 0);
		ASSERT_EQ(add(GUEST, NET, 24), 0);
		frames.clear();   // the address's announcement
	}
	void TearDown() override
	{
		if (iff != nullptr) {
			while (iff->iff_ifas != nullptr) {
				uint8_t l[4];
				in_ifa_local(iff->iff_ifas, l);
				del(l);
			}
			for (int q = 0; q < ARP_NQUEUES; q++)
				while (struct arpnh *an =
					       arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr)) {
					ADD_FAILURE() << "an entry outlived its subnet";
					arp_dequeue(an);
					arp_free(an, 1, 1);
				}
			itable32_remove(iftable[0], IFX);
			itable32_remove(iftable[2], IFX);
			ifl.ifl_iffs = nullptr;
			in_ether_iffconfig(&ifl, iff, 3, nullptr, nullptr, nullptr);
		}
		arp_holdpkts = 5;
		arp_cache_size_threshold = 0;
		rnhfix::State::TearDown();
	}

	int add(const uint8_t *local, const uint8_t *dst, uint16_t dlen, uint16_t plen = 0)
	{
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = local;
		a.ia_dst_len = dlen;
		a.ia_dst = dst;
		a.ia_plen = plen != 0 ? plen : dlen;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 1, &a, &out);
	}
	int del(const uint8_t *local)
	{
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = local;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 3, &a, &out);
	}
	rtb_t *rtb() { return rt_table_get(2, 0); }
	// The ARP entry behind addr's host route on the unit, or NULL.
	struct arpnh *entry(const uint8_t *addr)
	{
		rtentry_t *rt = ip_rtfind(addr, 0xc9, IFX, 0, 0, rtb());
		rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
		bool arp = nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD ||
					     nh->rnh_type == RNH_DISCARD);
		return arp ? (struct arpnh *)nh : nullptr;
	}
	void input(const ArpPkt &p) { in_arpinput(iff, to_mbuf(p.bytes()), nullptr); }
	int counted(int word) { return (int)arp_stats[word]; }
};

// Each row: a packet, the counter it raises, and whether it is answered
// and its sender learned.
TEST_F(Arp, InputRules)
{
	const uint8_t OTHER[6] = {0x02, 0, 0, 0, 0xbb, 0x02};
	const uint8_t OFFNET[4] = {198, 51, 100, 7}, STRANGER[4] = {192, 0, 2, 77};
	const uint8_t ZERO4[4] = {}, GROUP[6] = {0x01, 0, 0x5e, 0, 0, 1}, ZERO6[6] = {};
	struct Row {
		const char *what;
		ArpPkt pkt;
		int word;
		bool answered;
		bool learned;
	};
	auto req = [](const uint8_t *mac, const uint8_t *from, const uint8_t *to) {
		return request(mac, from, to);
	};
	auto with = [](ArpPkt p, auto f) {
		f(p);
		return p;
	};
	const Row rows[] = {
	    {"request for our address", req(PEER, HOST, GUEST), 1, true, true},
	    {"hardware type 6", with(req(PEER, HOST, GUEST), [](ArpPkt &p) { p.htype = 6; }), 10,
	     false, false},
	    {"protocol IPv6", with(req(PEER, HOST, GUEST), [](ArpPkt &p) { p.ptype = 0x86dd; }), 10,
	     false, false},
	    {"operation 3", with(req(PEER, HOST, GUEST), [](ArpPkt &p) { p.op = 3; }), 11, false,
	     false},
	    {"protocol length 16", with(req(PEER, HOST, GUEST), [](ArpPkt &p) { p.plen = 16; }), 12,
	     false, false},
	    {"hardware length 8", with(req(PEER, HOST, GUEST), [](ArpPkt &p) { p.hlen = 8; }), 13,
	     false, false},
	    {"group sender", req(GROUP, HOST, GUEST), 14, false, false},
	    {"zero sender", req(ZERO6, HOST, GUEST), 27, false, false},
	    {"reply to a group target", with(req(PEER, HOST, GUEST), [](ArpPkt &p) {
		     p.op = 2;
		     memset(p.tha, 0xff, 6);
	     }),
	     15, false, false},
	    {"our own MAC as sender", req(OWN, HOST, GUEST), 16, false, false},
	    {"sender off the subnet", req(PEER, OFFNET, GUEST), 17, false, false},
	    {"request for a stranger", req(PEER, HOST, STRANGER), 21, false, false},
	    {"probe for our address", req(PEER, ZERO4, GUEST), 1, true, false},
	    {"gratuitous claim of our address", req(OTHER, GUEST, GUEST), 19, true, false},
	    {"reply claiming our address", with(req(OTHER, GUEST, GUEST), [](ArpPkt &p) {
		     p.op = 2;
		     memcpy(p.tha, OWN, 6);
	     }),
	     19, false, false},
	    {"request with a broadcast target MAC", with(req(PEER, HOST, GUEST), [](ArpPkt &p) {
		     memset(p.tha, 0xff, 6);
	     }),
	     1, true, true},
	    {"reply in the gratuitous form", with(req(PEER, HOST, HOST), [](ArpPkt &p) {
		     p.op = 2;
		     memcpy(p.tha, PEER, 6);
	     }),
	     0, false, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		u_int mbufs = mbstat.m_mbufs;
		input(r.pkt);
		EXPECT_EQ(mbstat.m_mbufs, mbufs) << "the packet was not consumed";
		EXPECT_EQ(counted(0), 1);
		EXPECT_EQ(counted(r.word), 1);
		ASSERT_EQ(frames.size(), r.answered ? 1u : 0u);
		struct arpnh *an = entry(HOST);
		EXPECT_EQ(an != nullptr, r.learned);
		if (r.answered) {
			const std::vector<uint8_t> &f = frames[0];
			ASSERT_GE(f.size(), 14u + 28u);
			EXPECT_EQ(0, memcmp(&f[0], r.pkt.sha, 6)) << "sent to the requester";
			EXPECT_EQ(0, memcmp(&f[6], OWN, 6));
			EXPECT_EQ(be16dec(&f[12]), 0x0806);
			const uint8_t *a = &f[14];
			EXPECT_EQ(be16dec(a + 6), 2);
			EXPECT_EQ(0, memcmp(a + 8, OWN, 6));
			EXPECT_EQ(0, memcmp(a + 14, r.pkt.tpa, 4));
			EXPECT_EQ(0, memcmp(a + 18, r.pkt.sha, 6));
			EXPECT_EQ(0, memcmp(a + 24, r.pkt.spa, 4));
			EXPECT_EQ(arp_stats[25], 1u);
		}
		if (an != nullptr) {
			EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
			EXPECT_EQ(an->an_queue, 1);
			EXPECT_EQ(0, memcmp(an->an_rewrite, PEER, 6));
			EXPECT_EQ(0, memcmp(an->an_rewrite + 6, OWN, 6));
			arp_free(an, 1, 1);
		}
	}
	EXPECT_EQ(arp_cache_size, 0u);
}

// A known neighbour's gratuitous request, as its own announcement of
// the address it holds: no proxy mode answers it for the neighbour (the
// answer would claim the neighbour's address for our MAC), and the entry
// keeps its MAC.
TEST_F(Arp, ProxyModesLeaveANeighboursOwnAnnouncementUnanswered)
{
	const struct {
		int mode;       // 0, or the unit's proxy mode 1 or 2
		int word;       // what the announcement counts, -1 none but word 0
	} rows[] = {{0, 21}, {1, -1}, {2, 9}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.mode);
		ifl.ifl_flags &= ~0x100000u;
		ifl.ifl_arp_flags &= ~0x18u;
		input(request(PEER, HOST, GUEST));
		struct arpnh *an = entry(HOST);
		ASSERT_NE(an, nullptr);
		if (r.mode != 0) {
			ifl.ifl_flags |= 0x100000u;
			ifl.ifl_arp_flags |= r.mode == 1 ? 0x8u : 0x10u;
		}
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		input(request(PEER, HOST, HOST));
		EXPECT_EQ(frames.size(), 0u) << "answered for the neighbour";
		EXPECT_EQ(counted(0), 1);
		for (int w : {5, 8, 9, 21})
			EXPECT_EQ(counted(w), w == r.word ? 1 : 0) << "word " << w;
		ASSERT_EQ(entry(HOST), an);
		EXPECT_EQ(0, memcmp(an->an_rewrite, PEER, 6));
		ifl.ifl_flags &= ~0x100000u;
		ifl.ifl_arp_flags &= ~0x18u;
		arp_free(an, 1, 1);
	}
}

// Requests for a published entry are answered with the entry's MAC; an
// entry that is only permanent is not answered for.
TEST_F(Arp, PublishedEntriesAreAnsweredWithTheirMac)
{
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	dev.ifd_i802_filter = &f;
	const uint8_t A[4] = {192, 0, 2, 33}, THEIRS[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
	std::vector<uint8_t> g = link_gw(THEIRS);
	const struct {
		const char *what;
		uint8_t nhtype, flags;
		bool answered;
	} rows[] = {
	    {"published neighbour", RNH_UNICAST, 0x60, true},
	    {"published MAC of our own", RNH_DISCARD, 0x60, true},
	    {"permanent neighbour", RNH_UNICAST, 0x40, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = r.nhtype;
		rq.rq_nh_flags = r.flags;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		ASSERT_EQ(arp_rtrequest(1, &ir), 0);
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		input(request(PEER, HOST, A));
		ASSERT_EQ(frames.size(), r.answered ? 1u : 0u);
		EXPECT_EQ(counted(1), r.answered ? 1 : 0);
		EXPECT_EQ(counted(21), r.answered ? 0 : 1);
		if (r.answered) {
			const uint8_t *a = &frames[0][14];
			EXPECT_EQ(be16dec(a + 6), 2);
			EXPECT_EQ(0, memcmp(a + 8, THEIRS, 6)) << "answered with another MAC";
			EXPECT_EQ(0, memcmp(a + 14, A, 4));
			EXPECT_EQ(0, memcmp(a + 18, PEER, 6));
		}
		if (struct arpnh *an = entry(HOST))
			arp_free(an, 1, 1);
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	}
	dev.ifd_i802_filter = nullptr;
	i802_filter_free(&f);
}

// A family request's aging interval comes from its attachments, the
// 32-bit entry of code 0x2000002, whatever else the message carries (an
// address among them); class 0's code 2, an operation list, is not a
// value and is passed over; a change without the entry keeps the value.
TEST_F(Arp, FamilyAgingIntervalComesFromItsRequest)
{
	ifd_t d{};
	ifl_t l{};
	d.ifd_media.ifm_mtu = 1514;
	d.ifd_media.ifm_hdrlen = 14;
	strcpy(d.ifd_name, "fxp9");
	l.ifl_dev = &d;
	l.ifl_mtu = 1514;
	struct sockaddr_in sin = {};
	sin.sin_len = sizeof sin;
	sin.sin_family = 2;
	memcpy(sin.sin_addr, GUEST, 4);
	sockaddr_idl addr{};
	addr.sa = (struct sockaddr *)&sin;
	sockaddr_idl *addrs[1] = {&addr};
	rts_msg_info age{}, oplist{};
	age.code = 0x2000002;
	oplist.code = 2;
	rts_msg_info *items[2];
	struct {
		const char *what;
		int op;
		bool with_age, with_oplist;
		uint32_t value, want;
	} rows[] = {
	    {"add with the interval", 1, true, false, 3000, 3000},
	    {"change without it keeps it", 2, false, false, 0, 3000},
	    {"an operation list is no interval", 2, false, true, 0, 3000},
	    {"change with another, all four bytes", 2, true, true, 20000000, 20000000},
	};
	iff_t *fam = nullptr;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		iff_msg m{};
		m.iff_af = 2;
		m.iff_addr = {addrs, 1};
		uint32_t n = 0;
		if (r.with_oplist)
			items[n++] = &oplist;
		if (r.with_age) {
			memcpy(age.body.raw, &r.value, 4);
			items[n++] = &age;
		}
		m.iff_hdr.rtm_info = {items, n};
		iff_req q;
		iff_msg_rec rec;
		iff_t *out = fam;
		iff_req_fill(&q, &rec, r.op, &m, &out);
		ASSERT_EQ(in_ether_iffconfig(&l, fam, r.op, &rec, &out, nullptr), 0);
		if (r.op == 1)
			fam = out;
		ASSERT_NE(fam, nullptr);
		EXPECT_EQ(((struct in_ether_ext *)fam->iff_ext)->ie_arp_age, r.want);
	}
	ASSERT_EQ(in_ether_iffconfig(&l, fam, 3, nullptr, nullptr, nullptr), 0);
}

// The interface-information entries: a unit's proxy mode (269) and
// off-subnet senders (301) taken from a request and given back in a
// reply, a family's aging interval (2); and the aging timer in minutes.
TEST_F(Arp, InformationEntriesAndTheAgingTimer)
{
	ifl_t u{};
	auto process = [&](std::vector<arp_info_tlv> tlvs, int flags, int op) {
		struct arp_info_list l = {tlvs.data(), (uint32_t)tlvs.size()};
		int changed = 0;
		EXPECT_EQ(arp_ifl_ifinfo_process(&u, &l, flags, op, &changed), 0);
		return changed;
	};
	constexpr int PROXY = 0x100000;
	EXPECT_EQ(process({{269, 1}}, PROXY, 1), 0x10);
	EXPECT_EQ(u.ifl_arp_flags & 0x18, 0x8);
	EXPECT_EQ(process({{269, 2}, {301, 1}}, PROXY, 2), 0x10);
	EXPECT_EQ(u.ifl_arp_flags & 0x118, 0x110);
	EXPECT_EQ(process({{301, 7}}, 0, 2), 0) << "another 301 value leaves the flag";
	EXPECT_EQ(u.ifl_arp_flags & 0x118, 0x100) << "a change without proxy clears the mode";
	EXPECT_EQ(process({}, 0, 1), 0x10) << "no 301 clears the flag";
	EXPECT_EQ(u.ifl_arp_flags & 0x100, 0);
	// Given back in a reply of elements.
	u.ifl_flags = PROXY;
	u.ifl_arp_flags = 0x110;
	struct arp_info_list got = {nullptr, 0};
	struct if_info_buf r{};
	r.ifi_type = IFINFO_ELEMS;
	r.ifi_buf = &got;
	ASSERT_EQ(arp_iflinfo(1, &u, &r), 0);
	ASSERT_EQ(got.count, 2u);
	EXPECT_EQ(got.tlvs[0].kind, 269u);
	EXPECT_EQ(got.tlvs[0].value, 2u);
	EXPECT_EQ(got.tlvs[1].kind, 301u);
	EXPECT_EQ(got.tlvs[1].value, 1u);
	EXPECT_EQ(arp_iflinfo(3, &u, &r), 0);
	EXPECT_EQ(got.count, 2u) << "a delete adds nothing";
	free(got.tlvs, M_TEMP);
	struct if_info_buf t{};
	t.ifi_type = IFINFO_UNUSED2;
	EXPECT_EQ(arp_iflinfo(1, &u, &t), 0);
	EXPECT_EQ(t.ifi_type, IFINFO_TLVS);
	t.ifi_type = 7;
	EXPECT_EQ(arp_iflinfo(1, &u, &t), EOPNOTSUPP);
	// The family's aging interval in and out.
	std::vector<arp_info_tlv> age = {{2, 3000}};
	struct in_ether_iff_req req{};
	struct arp_info_list al = {age.data(), 1};
	req.ir_arp_info = &al;
	ASSERT_EQ(arp_iff_tlv_config(iff, 1, &req), 0);
	EXPECT_EQ(((struct in_ether_ext *)iff->iff_ext)->ie_arp_age, 3000u);
	age[0].value = 10;
	ASSERT_EQ(arp_iff_tlv_config(iff, 3, &req), 0);
	EXPECT_EQ(((struct in_ether_ext *)iff->iff_ext)->ie_arp_age, 3000u) << "a delete changes nothing";
	// Given back as an attachment of the family message being built.
	struct rts_hdr fh{};
	struct rtsm_msg fm = {nullptr, &fh};
	struct if_info_buf fr{};
	fr.ifi_type = IFINFO_ELEMS;
	fr.ifi_buf = &fm;
	ASSERT_EQ(arp_iffinfo(3, iff, &fr), 0);
	EXPECT_EQ(fh.rtm_info.count, 0u) << "a delete's message has no aging interval";
	ASSERT_EQ(arp_iffinfo(1, iff, &fr), 0);
	ASSERT_EQ(fh.rtm_info.count, 1u);
	EXPECT_EQ(fh.rtm_info.items[0]->code, 2u << 24 | 2u);
	uint32_t got_age;
	memcpy(&got_age, fh.rtm_info.items[0]->body.raw, sizeof got_age);
	EXPECT_EQ(got_age, 3000u);
	fr.ifi_type = IFINFO_TLVS;
	ASSERT_EQ(arp_iffinfo(1, iff, &fr), 0);
	EXPECT_EQ(fh.rtm_info.count, 1u) << "only the message form takes it";
	rtsm_mbuf_free(fm.rm_chain);
	((struct in_ether_ext *)iff->iff_ext)->ie_arp_age = 0;
	// The aging timer is max_age in minutes.
	kfix::sysctl_tree();
	uint32_t saved = arpt_timeouts[1];
	int v = 30;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.inet.arp_aging_timer", nullptr,
				      nullptr, &v, sizeof v, nullptr, 0),
		  0);
	EXPECT_EQ(arpt_timeouts[1], 18000u);
	v = -1;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.inet.arp_aging_timer", nullptr,
				      nullptr, &v, sizeof v, nullptr, 0),
		  EINVAL);
	EXPECT_EQ(arpt_timeouts[1], 18000u) << "a refused value changes nothing";
	arpt_timeouts[1] = 12005;
	size_t len = sizeof v;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.inet.arp_aging_timer", &v, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(v, 20);
	arpt_timeouts[1] = 11999;   // a tenth short of 20 minutes
	len = sizeof v;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.inet.arp_aging_timer", &v, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(v, 19);
	arpt_timeouts[1] = saved;
}

// The gratuitous-request knobs: a delay in seconds becomes ticks for the
// timers and makes the delay table; a negative delay is refused and
// changes nothing; turning announcements on makes the table too.
TEST_F(Arp, GratuitousKnobsTakeEffect)
{
	kfix::sysctl_tree();
	int saved_delay = grat_arp_delay, saved_on = grat_arp_on_ifup;
	int saved_ticks = grat_arp_delay_ticks, saved_adj = grat_arp_delay_adjusted;
	struct itable32 *saved_table = grat_arp_table;
	auto write = [](const char *name, int v) {
		return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
	};
	auto read = [](const char *name) {
		int v = -1;
		size_t len = sizeof v;
		EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0);
		return v;
	};
	grat_arp_table = nullptr;
	ASSERT_EQ(write("net.link.ether.inet.grat_arp_delay", 3), 0);
	EXPECT_EQ(grat_arp_delay, 3);
	EXPECT_EQ(grat_arp_delay_ticks, 3 * hz);
	EXPECT_EQ(grat_arp_delay_adjusted, 3 * hz);
	EXPECT_NE(grat_arp_table, nullptr);
	EXPECT_EQ(read("net.link.ether.inet.grat_arp_delay"), 3);
	EXPECT_EQ(write("net.link.ether.inet.grat_arp_delay", -1), EINVAL);
	EXPECT_EQ(grat_arp_delay, 3);
	EXPECT_EQ(grat_arp_delay_ticks, 3 * hz);
	itable32_destroy(grat_arp_table);
	grat_arp_table = nullptr;
	ASSERT_EQ(write("net.link.ether.inet.grat_arp_on_ifup", 0), 0);
	EXPECT_EQ(grat_arp_table, nullptr) << "off makes no table";
	ASSERT_EQ(write("net.link.ether.inet.grat_arp_on_ifup", 1), 0);
	EXPECT_EQ(grat_arp_on_ifup, 1);
	EXPECT_NE(grat_arp_table, nullptr);
	EXPECT_EQ(read("net.link.ether.inet.grat_arp_on_ifup"), 1);
	itable32_destroy(grat_arp_table);
	grat_arp_table = saved_table;
	grat_arp_delay = saved_delay;
	grat_arp_on_ifup = saved_on;
	grat_arp_delay_ticks = saved_ticks;
	grat_arp_delay_adjusted = saved_adj;
}

// A neighbour heard from again: an unresolved entry that resolves, and a
// resolved one whose MAC moved, are both told to the replication clients
// as a change of the entry's route.
TEST_F(Arp, RefreshedEntriesChangeTheirRoutesForReplication)
{
	ifstest::start_library();
	routecb_t rtcb{};
	rtcb.rtcb_slave_perms = 15;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RNH;
	ASSERT_EQ(rts_ifstate_client_open(&rtcb.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want,
					  0, 0, 0, 0, "t", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)rtcb.rtcb_ifs_client;
	auto changed = [&](struct ifstate *rec) {
		bool seen = false;
		while (struct ifstate *r = rts_ifstate_get_next(cl)) {
			seen |= r == rec && rts_ifsops_to_op(r->rts_ifs_ops, cl, r->rts_ifs_type) == 2;
			rts_ifstate_dispose(r, cl);
		}
		return seen;
	};
	const uint8_t MOVED[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
	// Resolved from a request, then heard from a new MAC.
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_NE(an->an_rnh.rnh_rt, nullptr);
	struct ifstate *rec = an->an_rnh.rnh_rt->rt_ifstate;
	ASSERT_NE(rec, nullptr);
	changed(rec);
	ArpPkt reply = request(MOVED, HOST, GUEST);
	reply.op = 2;
	memcpy(reply.tha, OWN, 6);
	input(reply);
	EXPECT_EQ(0, memcmp(an->an_rewrite, MOVED, 6));
	EXPECT_TRUE(changed(rec)) << "a moved MAC was not told";
	input(reply);
	EXPECT_FALSE(changed(rec)) << "the same MAC again is no change";
	// Unresolved, then resolved by the reply.
	arp_free(an, 1, 1);
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	memset(mtod(m, uint8_t *), 0, 20);
	mtod(m, uint8_t *)[0] = 0x45;
	memcpy(mtod(m, uint8_t *) + 16, HOST, 4);
	arp_resolve_output(res, m, 2);
	an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	rec = an->an_rnh.rnh_rt->rt_ifstate;
	ASSERT_NE(rec, nullptr);
	changed(rec);
	input(reply);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	EXPECT_TRUE(changed(rec)) << "a resolution was not told";
	arp_free(an, 1, 1);
	rts_ifstate_client_close(cl);
}

// Proxying with VRRP proxy resolution (family flag 0x200000, awareness
// on): a request for an unknown host of the sender's own subnet starts
// resolving that host instead of being answered for it.
TEST_F(Arp, VrrpProxyResolutionResolvesTheSubnetTargetInsteadOfAnswering)
{
	const uint8_t TARGET[4] = {192, 0, 2, 50};
	ifl.ifl_flags |= 0x100000;
	ifl.ifl_arp_flags |= 0x8;
	struct Row {
		bool vrrp_proxy;
		bool answered, resolving;
	} rows[] = {{false, true, false}, {true, false, true}};
	for (const Row &r : rows) {
		arp_vrrp_aware = r.vrrp_proxy;
		uint64_t bit = 0x200000ull << 32;
		iff->iff_flags = r.vrrp_proxy ? iff->iff_flags | bit : iff->iff_flags & ~bit;
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		input(request(PEER, HOST, TARGET));
		bool reply = false, asked = false;
		for (const auto &f : frames) {
			ASSERT_GE(f.size(), 14u + 28u);
			uint16_t op = be16dec(&f[14 + 6]);
			reply |= op == 2 && memcmp(&f[14 + 14], TARGET, 4) == 0;
			asked |= op == 1 && memcmp(&f[14 + 24], TARGET, 4) == 0;
		}
		EXPECT_EQ(reply, r.answered) << r.vrrp_proxy;
		EXPECT_EQ(asked, r.resolving) << r.vrrp_proxy;
		struct arpnh *t = entry(TARGET);
		EXPECT_EQ(t != nullptr && t->an_rnh.rnh_type == RNH_HOLD, r.resolving) << r.vrrp_proxy;
		if (t != nullptr)
			arp_free(t, 1, 1);
		if (struct arpnh *h = entry(HOST))
			arp_free(h, 1, 1);
	}
	arp_vrrp_aware = 0;
	iff->iff_flags &= ~(0x200000ull << 32);
	ifl.ifl_flags &= ~0x100000u;
	ifl.ifl_arp_flags &= (uint16_t)~0x8;
}

// The unit answers for its own addresses, found by their host routes on
// it; an address this router has elsewhere (here a local next hop with no
// host route on the unit, as a loopback address has) is a stranger.
TEST_F(Arp, AddressOfAnotherUnitIsNotAnswered)
{
	const uint8_t ELSEWHERE[4] = {203, 0, 113, 9};
	iff_t other{};
	other.iff_af = 2;
	other.iff_table_id = 0;
	rnh_t *nh = nullptr;
	ASSERT_EQ(in_nhlocal(ELSEWHERE, &other, &nh, nullptr), 0);
	frames.clear();
	memset(arp_stats, 0, sizeof arp_stats);
	input(request(PEER, HOST, ELSEWHERE));
	EXPECT_EQ(frames.size(), 0u);
	EXPECT_EQ(counted(21), 1);
	EXPECT_EQ(counted(1), 0);
	if (struct arpnh *an = entry(HOST))
		arp_free(an, 1, 1);
	in_nhfree(nh, &other);
}

// A 64-byte unit answers with 64 bytes whose tail is zero, whatever the
// received buffer held there.
TEST_F(Arp, SixtyFourByteReplyTailIsZero)
{
	ifl.ifl_type = 41;
	std::vector<uint8_t> b = request(PEER, HOST, GUEST).bytes();
	b.resize(46, 0xa5);
	in_arpinput(iff, to_mbuf(b), nullptr);
	ASSERT_EQ(frames.size(), 1u);
	ASSERT_EQ(frames[0].size(), 14u + 64u);
	for (size_t i = 14 + 28; i < frames[0].size(); i++)
		EXPECT_EQ(frames[0][i], 0) << i;
	ifl.ifl_type = 0;
}

TEST_F(Arp, LearningOffAnswersButKeepsNothing)
{
	iff->iff_flags |= 0x100000ull << 32;
	input(request(PEER, HOST, GUEST));
	EXPECT_EQ(frames.size(), 1u);
	EXPECT_EQ(entry(HOST), nullptr);
	ArpPkt rep = request(PEER, HOST, GUEST);
	rep.op = 2;
	memcpy(rep.tha, OWN, 6);
	input(rep);
	EXPECT_EQ(counted(2), 1);
	EXPECT_EQ(entry(HOST), nullptr);
	iff->iff_flags &= ~(0x100000ull << 32);
}

TEST_F(Arp, OverThresholdRequestsAreNotLearnedRepliesToOurRequestsAre)
{
	const uint8_t A[4] = {192, 0, 2, 10}, B[4] = {192, 0, 2, 11};
	input(request(PEER, A, GUEST));
	ASSERT_NE(entry(A), nullptr);
	arp_cache_size_threshold = 1;
	input(request(PEER, A, GUEST));   // below it: a known sender is refreshed
	const uint8_t M2[6] = {2, 0, 0, 0, 0xcc, 2};
	arp_cache_size_threshold = 0;
	struct arpnh *held = nullptr;
	rnh_t *nh = nullptr;
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	ASSERT_EQ(arp_nhresolve(nullptr, res, 32, B, &nh, nullptr), 0);
	held = (struct arpnh *)nh;
	arp_cache_size_threshold = 1;
	const uint8_t C[4] = {192, 0, 2, 12};
	input(request(M2, C, GUEST));
	EXPECT_EQ(counted(26), 1);
	EXPECT_EQ(entry(C), nullptr);
	ArpPkt rep = request(M2, B, GUEST);
	rep.op = 2;
	memcpy(rep.tha, OWN, 6);
	input(rep);
	EXPECT_EQ(held->an_rnh.rnh_type, RNH_UNICAST);
	EXPECT_EQ(held->an_queue, 1);
}

TEST_F(Arp, HandlerChecksLengthsBeforeReadingThem)
{
	arpinit();
	struct Row {
		size_t len;
		int word4;
	};
	// 14 bytes of Ethernet header, then: 7 bytes (no room for the
	// lengths), 8 (lengths that claim more than is there), a whole one.
	const Row rows[] = {{14 + 7, 1}, {14 + 8, 1}, {14 + 27, 1}, {14 + 28, 0}};
	for (const Row &r : rows) {
		memset(arp_stats, 0, sizeof arp_stats);
		std::vector<uint8_t> f(14, 0);
		memcpy(&f[0], OWN, 6);
		memcpy(&f[6], PEER, 6);
		be16enc(&f[12], 0x0806);
		std::vector<uint8_t> a = request(PEER, HOST, GUEST).bytes();
		f.insert(f.end(), a.begin(), a.end());
		f.resize(r.len);
		ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(f)), 0);
		arpintr(nullptr);
		EXPECT_EQ(counted(4), r.word4) << r.len;
		EXPECT_EQ(counted(0), 1 - r.word4) << r.len;
	}
	// A unit without IPv4.
	memset(arp_stats, 0, sizeof arp_stats);
	ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(std::vector<uint8_t>(60, 0), 999)), 0);
	arpintr(nullptr);
	EXPECT_EQ(counted(3), 1);
}

// The handler's time budget is its share of a round-robin interval; a
// share outside 1 to 100 per cent is put back to 75.
TEST_F(Arp, HandlerTimeBudgetIsAShareOfTheRoundRobinInterval)
{
	arpinit();
	const struct {
		int set, kept;
	} rows[] = {{0, 75}, {101, 75}, {-3, 75}, {1, 1}, {100, 100}, {40, 40}};
	int64_t interval_us = (int64_t)sched_rr_interval() * tick;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.set);
		arp_intr_sched_slot_percent = r.set;
		arpintr(nullptr);
		EXPECT_EQ(arp_intr_sched_slot_percent, r.kept);
		EXPECT_EQ(arp_max_intr_usecs, (int)(interval_us * r.kept / 100));
	}
	arp_intr_sched_slot_percent = 75;
}

TEST_F(Arp, HandlerRunIsBoundedByItsPacketBudget)
{
	arpinit();
	// A netisr of its own, where the rest of the run is queued.
	netisr_reset();
	nws_count = 0;
	fake::swis.clear();
	netisr_maxthreads = -1;
	netisr_defaultthreads = 1;
	netisr_init(nullptr);
	netisr_register(&arp_nh);
	uint32_t maxc = arpintrq.ifq_maxcount, maxl = arpintrq.ifq_maxlen;
	arpintrq.ifq_maxcount = arpintrq.ifq_maxlen = 100000;
	std::vector<uint8_t> f(14 + 28, 0);
	be16enc(&f[12], 0x0806);
	f[14] = 9;   // a bad hardware type: counted, nothing else
	for (int i = 0; i < 602; i++)
		ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(f)), 0);
	arpintr(nullptr);
	EXPECT_EQ(counted(0), 601);
	EXPECT_EQ(arpintrq.ifq_count, 1u);
	EXPECT_TRUE(netratelimit & (1u << 5));
	arpintr(nullptr);
	EXPECT_EQ(counted(0), 602);
	EXPECT_EQ(arpintrq.ifq_count, 0u);
	netisr_reset();
	arpintrq.ifq_maxcount = maxc;
	arpintrq.ifq_maxlen = maxl;
}

// On a replica only private families send requests and start resolution;
// the handler also serves chassis-local ones and counts the rest in word 3.
TEST_F(Arp, ReplicaServesPrivateAndChassisLocalFamiliesOnly)
{
	arpinit();
	const uint8_t ABSENT[4] = {192, 0, 2, 99};
	rnh_t *local = iff->iff_ifas->ifa_local_nh;
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	struct Row {
		uint8_t scope;
		bool sends, input;
	} rows[] = {{0, false, false}, {IFF_SCOPE_LOCAL, false, true},
		    {IFF_SCOPE_PRIVATE, true, true}};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "scope " << (int)r.scope);
		uint8_t scope = iff->iff_scope;
		iff->iff_scope = r.scope;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		arprequest(local, iff);
		EXPECT_EQ(frames.size(), r.sends ? 1u : 0u);
		if (!r.sends) {
			rtentry_t *rt = nullptr;
			EXPECT_EQ(arp_resolve(nullptr, res, nullptr, 32, ABSENT, &rt), EOPNOTSUPP);
			EXPECT_EQ(entry(ABSENT), nullptr);
		}
		std::vector<uint8_t> f(14, 0);
		be16enc(&f[12], 0x0806);
		std::vector<uint8_t> a = request(PEER, HOST, GUEST).bytes();
		f.insert(f.end(), a.begin(), a.end());
		ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(f)), 0);
		arpintr(nullptr);
		EXPECT_EQ(counted(3), r.input ? 0 : 1);
		EXPECT_EQ(counted(0), r.input ? 1 : 0);
		// A frame too short for its lengths is that, served or not.
		memset(arp_stats, 0, sizeof arp_stats);
		f.resize(14 + 7);
		ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(f)), 0);
		arpintr(nullptr);
		EXPECT_EQ(counted(4), 1);
		EXPECT_EQ(counted(3), 0);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		iff->iff_scope = scope;
		if (struct arpnh *an = entry(HOST))
			arp_free(an, 1, 1);
	}
}

// A request whose buffer cannot be had (the throttled allocation refused)
// counts word 20 and sends nothing.
TEST_F(Arp, RequestWithoutABufferIsCounted)
{
	mb_fail_countdown = 0;
	arprequest(iff->iff_ifas->ifa_local_nh, iff);
	mb_fail_countdown = -1;
	EXPECT_EQ(counted(20), 1);
	EXPECT_TRUE(frames.empty());
	arprequest(iff->iff_ifas->ifa_local_nh, iff);
	EXPECT_EQ(frames.size(), 1u);
}

// net.link.ether.inet.arp_request_bump_priority marks requests for
// high-priority transmit (mbuf flag 0x200); off, they go as any packet.
// Every request carries the platform's request bits (the send class in
// flags 0x10-0x40; 0x30 by default), whatever the switch says.
TEST_F(Arp, RequestsCarryThePriorityMarkWhenAsked)
{
	const uint8_t saved = wek->wek_props->arp_request_bits;
	EXPECT_EQ(saved, 0x30) << "the platform's default";
	struct {
		int bump;
		uint8_t bits;
	} rows[] = {{0, 0x30}, {1, 0x30}, {0, 0x10}, {1, 0x40}, {0, 0}};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "bump " << r.bump << " bits " << (int)r.bits);
		arp_request_bump_priority = r.bump;
		wek->wek_props->arp_request_bits = r.bits;
		frames.clear();
		frame_flags.clear();
		arprequest(iff->iff_ifas->ifa_local_nh, iff);
		ASSERT_EQ(frame_flags.size(), 1u);
		EXPECT_EQ((frame_flags[0] & 0x200) != 0, r.bump != 0);
		EXPECT_EQ(frame_flags[0] & 0x70, r.bits);
	}
	arp_request_bump_priority = 0;
	wek->wek_props->arp_request_bits = saved;
}

// What the unit sends counts on its output counters: an ARP request, and
// a datagram to a learned neighbour sent as fragments, one packet each.
TEST_F(Arp, OutputCountsOnTheUnit)
{
	std::vector<uint8_t> stats(IF_STATS_LEN, 0);
	ifl.ifl_stats = stats.data();
	auto word = [&](int w) {
		uint64_t v;
		memcpy(&v, stats.data() + 8 * w, 8);
		return v;
	};
	input(request(PEER, HOST, GUEST));   // learns the host, answers it
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	auto *ext = (struct in_ether_ext *)iff->iff_ext;
	uint32_t mtu = ext->ie_mtu;
	ext->ie_mtu = 576;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	uint8_t *ip = mtod(m, uint8_t *);
	memset(ip, 0, 1400);
	ip[0] = 0x45;
	be16enc(&ip[2], 1400);
	ip[8] = 64;
	ip[9] = 17;
	memcpy(&ip[12], GUEST, 4);
	memcpy(&ip[16], HOST, 4);
	m->m_len = m->m_pkthdr.len = 1400;
	EXPECT_EQ(an->an_rnh.rnh_output(&an->an_rnh, m, 2), 0);
	ext->ie_mtu = mtu;
	ASSERT_EQ(frames.size(), 4u);   // the reply, then three fragments
	uint64_t bytes = 0;
	for (auto &f : frames)
		bytes += f.size();
	EXPECT_EQ(word(3), 4u);
	EXPECT_EQ(word(1), bytes);
	EXPECT_EQ(word(0), 0u);
	EXPECT_EQ(word(2), 0u);
	ifl.ifl_stats = nullptr;
}

// Link changes: a device MTU below the family's lowers it (never raises
// it); a unit coming up announces its addresses unless it was already
// up, one going down announces nothing.
TEST_F(Arp, LinkChangesLowerTheMtuAndAnnounce)
{
	uint32_t was = in_ether_iff_mtu(iff);
	dev.ifd_media.ifm_mtu = 1000;
	EXPECT_EQ(in_ether_ifchange(iff, 0x4, 0), 0);
	EXPECT_EQ(in_ether_iff_mtu(iff), 986u);
	dev.ifd_media.ifm_mtu = 1514;
	in_ether_ifchange(iff, 0x4, 0);
	EXPECT_EQ(in_ether_iff_mtu(iff), 986u);
	((struct in_ether_ext *)iff->iff_ext)->ie_mtu = was;
	int on = grat_arp_on_ifup;
	grat_arp_on_ifup = 1;
	struct {
		uint32_t flags;
		uint16_t kflags;
		size_t frames;
	} rows[] = {{0, 0, 1}, {0, 0x20, 0}, {0x1, 0, 0}};
	for (auto r : rows) {
		frames.clear();
		ifl.ifl_flags = r.flags;
		ifl.ifl_kflags = r.kflags;
		in_ether_ifchange(iff, 0, 0x1);
		EXPECT_EQ(frames.size(), r.frames) << r.flags << " " << r.kflags;
	}
	ifl.ifl_flags = 0;
	ifl.ifl_kflags = 0;
	// The device's state: only a change of it counts, told by the up mark
	// (0x02) Ethernet keeps of the state before: coming up announces, going
	// down purges a neighbour only its route holds.
	int purging = arp_purging;
	arp_purging = 1;
	const uint8_t N[4] = {192, 0, 2, 40};
	std::vector<uint8_t> g = link_gw(PEER);
	struct {
		uint32_t devflags;
		uint8_t kflags;
		size_t frames;
		bool purged;
	} dev_rows[] = {{0, 0, 1, false}, {0, 0x02, 0, false}, {0x1, 0x02, 0, true},
			{0x1, 0, 0, false}};
	for (auto r : dev_rows) {
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = N;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = 2;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		ASSERT_EQ(arp_rtrequest(1, &ir), 0);
		ASSERT_NE(entry(N), nullptr);
		frames.clear();
		dev.ifd_flags = r.devflags;
		dev.ifd_kflags = r.kflags;
		in_ether_ifchange(iff, 0x2, 0);
		EXPECT_EQ(frames.size(), r.frames) << r.devflags << " " << (int)r.kflags;
		EXPECT_EQ(entry(N) == nullptr, r.purged) << r.devflags << " " << (int)r.kflags;
		dev.ifd_flags = 0;
		dev.ifd_kflags = 0;
		if (entry(N) != nullptr) {
			ir.ir_op = 3;
			EXPECT_EQ(arp_rtrequest(3, &ir), 0);
		}
	}
	arp_purging = purging;
	grat_arp_on_ifup = on;
}

int mfilter_calls[4];
int count_mfilter(ifd_t *, void *req, const uint8_t *mac)
{
	uint32_t op;
	memcpy(&op, req, 4);
	EXPECT_EQ(0, memcmp(mac, "\x01\x00\x5e\x00\x00\x01", 6));
	if (op < 4)
		mfilter_calls[op]++;
	return 0;
}

// An IPv4 family on Ethernet puts the all-hosts group into its unit's 802
// filter (and the device hears of the new entry) and takes it out when it
// goes (the device hears of a removal only for an entry it programmed);
// devices of media type 9 are left alone.
TEST_F(Arp, FamilyKeepsTheAllHostsGroupInTheFilter)
{
	const uint8_t ALL_HOSTS[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	for (uint8_t media : {3, 9}) {
		ifd_t d{};
		ifl_t l{};
		struct i802_filter f;
		ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
		auto *rec = (struct ether_lladdr_rec *)d.ifd_lladdr_recs[0];
		memcpy(rec->la_addr, OWN, 6);
		d.ifd_media.ifm_mtu = 1514;
		d.ifd_media.ifm_hdrlen = 14;
		d.ifd_media.ifm_type = media;
		d.ifd_i802_filter = &f;
		d.ifd_procs.mfilter = count_mfilter;
		l.ifl_dev = &d;
		l.ifl_mtu = 1514;
		memset(mfilter_calls, 0, sizeof mfilter_calls);
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		iff_t *fam = nullptr;
		ASSERT_EQ(in_ether_iffconfig(&l, nullptr, 1, &req, &fam, nullptr), 0);
		struct i802_entry *e = i802_filter_match(&f, ALL_HOSTS);
		bool want = media != 9;
		EXPECT_EQ(e != nullptr && e->ie_plen == 48, want) << (int)media;
		EXPECT_EQ(mfilter_calls[1], want ? 1 : 0);
		ASSERT_EQ(in_ether_iffconfig(&l, fam, 3, &req, &fam, nullptr), 0);
		e = i802_filter_match(&f, ALL_HOSTS);
		EXPECT_TRUE(e == nullptr || e->ie_plen != 48);
		i802_filter_free(&f);
	}
}

// A family whose route table does not exist is refused with ENOENT and
// leaves nothing of itself in the unit's filter; one whose table is gone
// when it is detached panics.
TEST_F(Arp, FamilyWithoutItsRouteTableIsRefused)
{
	const uint8_t ALL_HOSTS[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	ASSERT_EQ(rt_table_get(2, 4077), nullptr);
	ifd_t d{};
	ifl_t l{};
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	auto *rec = (struct ether_lladdr_rec *)d.ifd_lladdr_recs[0];
	memcpy(rec->la_addr, OWN, 6);
	d.ifd_media.ifm_mtu = 1514;
	d.ifd_media.ifm_hdrlen = 14;
	d.ifd_media.ifm_type = 3;
	d.ifd_i802_filter = &f;
	d.ifd_procs.mfilter = count_mfilter;
	l.ifl_dev = &d;
	l.ifl_mtu = 1514;
	memset(mfilter_calls, 0, sizeof mfilter_calls);
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	req.ir_base.fr_table_id = 4077;
	iff_t *fam = nullptr;
	EXPECT_EQ(in_ether_iffconfig(&l, nullptr, 1, &req, &fam, nullptr), ENOENT);
	EXPECT_EQ(fam, nullptr);
	struct i802_entry *e = i802_filter_match(&f, ALL_HOSTS);
	EXPECT_TRUE(e == nullptr || e->ie_plen != 48) << "the all-hosts group stayed in the filter";
	i802_filter_free(&f);
	// A family whose table is gone by its detach is a broken invariant.
	uint16_t table = iff->iff_table_id;
	iff->iff_table_id = 4077;
	try {
		arp_iffdetach(iff);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "arp_iffdetach: NULL route table obtained \n");
	}
	iff->iff_table_id = table;
	EXPECT_NE(iff->iff_ifas, nullptr) << "its addresses stay";
}

// A unit that routes multicast (its membership count is not 0): a new
// IPv4 family enters the 224/4 block at once and leaves it when it goes,
// and the unit's count stays what it was.
TEST_F(Arp, FamilyOfAMulticastRoutingUnitTakesTheGroupBlock)
{
	const uint8_t GROUP[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	ifd_t d{};
	ifl_t l{};
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	auto *rec = (struct ether_lladdr_rec *)d.ifd_lladdr_recs[0];
	memcpy(rec->la_addr, OWN, 6);
	d.ifd_media.ifm_mtu = 1514;
	d.ifd_media.ifm_hdrlen = 14;
	d.ifd_media.ifm_type = 3;
	d.ifd_i802_filter = &f;
	l.ifl_dev = &d;
	l.ifl_mtu = 1514;
	l.ifl_mcast_users = 2;
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	iff_t *fam = nullptr;
	ASSERT_EQ(in_ether_iffconfig(&l, nullptr, 1, &req, &fam, nullptr), 0);
	struct i802_entry *e = i802_filter_match(&f, GROUP);
	ASSERT_NE(e, nullptr) << "the 224/4 block is not in the filter";
	EXPECT_EQ(e->ie_plen, 25);
	EXPECT_EQ(l.ifl_mcast_users, 2);
	ASSERT_EQ(in_ether_iffconfig(&l, fam, 3, &req, &fam, nullptr), 0);
	EXPECT_EQ(i802_filter_match(&f, GROUP), nullptr);
	EXPECT_EQ(l.ifl_mcast_users, 2);
	i802_filter_free(&f);
}

// The re-ARP spacing: 11.25-18.75 s on a master, also after an unanswered
// retry episode; 90-150 s on a replica whatever the family, served or not.
TEST_F(Arp, ReArpSpacingOnMasterAndReplica)
{
	const uint8_t GW[4] = {192, 0, 2, 77};
	struct Row {
		const char *name;
		uint8_t scope;
		bool replica;
		uint32_t lo, hi;
	} rows[] = {
	    {"master", 0, false, 112, 188},
	    {"replica, a family it serves", IFF_SCOPE_PRIVATE, true, 900, 1500},
	    {"replica, a family it does not serve", 0, true, 900, 1500},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		uint8_t scope = iff->iff_scope;
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, GW, &nh, nullptr), 0);
		auto *an = (struct arpnh *)nh;
		nh->rnh_refcnt++;   // a gateway of another route too
		iff->iff_scope = r.scope;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		// Unanswered: the retry episode ends on the re-ARP queue.
		for (int step = 0; step < 100 && an->an_queue == 3; step++) {
			fake::uptime_us += 100000;
			arp_retry_timer(nullptr);
		}
		ASSERT_EQ(an->an_queue, 2);
		uint32_t left = an->an_expire - arp_now();
		EXPECT_GE(left, r.lo) << "leaving the retry episode";
		EXPECT_LT(left, r.hi) << "leaving the retry episode";
		// Due again: back on the re-ARP queue with the same spacing.
		fake::uptime_us += (int64_t)left * 100000;
		arp_expire_timer(nullptr);
		ASSERT_EQ(an->an_queue, 2);
		left = an->an_expire - arp_now();
		EXPECT_GE(left, r.lo) << "re-ARP";
		EXPECT_LT(left, r.hi) << "re-ARP";
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		iff->iff_scope = scope;
		nh->rnh_refcnt--;
		arp_free(an, 1, 1);
		ASSERT_EQ(entry(GW), nullptr);
	}
}

// Six packets to an absent neighbour: one broadcast request, the first
// packet pushed out; then four retries 0.6-0.9 s apart and the entry goes
// with its route.
TEST_F(Arp, UnansweredResolutionRetriesThenGoes)
{
	const uint8_t ABSENT[4] = {192, 0, 2, 99};
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	ASSERT_EQ(res->rnh_type, RNH_RESOLVE);
	for (int i = 0; i < 6; i++) {
		std::vector<uint8_t> ip(28, 0);
		ip[0] = 0x45;
		memcpy(&ip[16], ABSENT, 4);
		ip[20] = (uint8_t)i;
		rnh_t *nh = entry(ABSENT) != nullptr ? &entry(ABSENT)->an_rnh : res;
		EXPECT_EQ(nh->rnh_output(nh, to_mbuf(ip), 2), 0);
	}
	struct arpnh *an = entry(ABSENT);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	EXPECT_EQ(an->an_hold_count, 5);
	EXPECT_EQ(counted(22), 1);
	EXPECT_EQ(mtod(an->an_hold_head, uint8_t *)[20], 1) << "the first packet went";
	ASSERT_EQ(frames.size(), 1u);
	const std::vector<uint8_t> &q = frames[0];
	EXPECT_EQ(0, memcmp(&q[0], "\xff\xff\xff\xff\xff\xff", 6));
	EXPECT_EQ(be16dec(&q[14 + 6]), 1);
	EXPECT_EQ(0, memcmp(&q[14 + 14], GUEST, 4));
	EXPECT_EQ(0, memcmp(&q[14 + 24], ABSENT, 4));
	std::vector<uint32_t> gaps;
	uint32_t last = arp_now();
	for (int step = 0; step < 200 && entry(ABSENT) != nullptr; step++) {
		fake::uptime_us += 100000;
		size_t before = frames.size();
		arp_retry_timer(nullptr);
		if (frames.size() > before) {
			gaps.push_back(arp_now() - last);
			last = arp_now();
		}
	}
	EXPECT_EQ(entry(ABSENT), nullptr);
	ASSERT_EQ(gaps.size(), 4u);
	for (uint32_t g : gaps) {
		EXPECT_GE(g, 6u);
		EXPECT_LE(g, 10u);
	}
	EXPECT_EQ(counted(22), 6) << "held packets dropped with the entry";
	EXPECT_EQ(arp_cache_size, 0u);
}

TEST_F(Arp, ReplySendsHeldPacketsAndAgesTheEntry)
{
	const uint8_t B[4] = {192, 0, 2, 1};
	rnh_t *nh = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
	for (int i = 0; i < 3; i++) {
		std::vector<uint8_t> ip(28, 0);
		ip[0] = 0x45;
		memcpy(&ip[16], B, 4);
		nh->rnh_output(nh, to_mbuf(ip), 2);
	}
	frames.clear();
	ArpPkt rep = request(PEER, B, GUEST);
	rep.op = 2;
	memcpy(rep.tha, OWN, 6);
	input(rep);
	auto *an = (struct arpnh *)nh;
	EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
	EXPECT_EQ(an->an_queue, 1);
	EXPECT_EQ(counted(23), 3);
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(0, memcmp(&frames[0][0], PEER, 6));
	EXPECT_EQ(be16dec(&frames[0][12]), 0x0800);
	// Aged after 15 to 25 minutes, then verified by requests.
	uint32_t left = an->an_expire - arp_now();
	EXPECT_GE(left, 9000u);
	EXPECT_LT(left, 15000u);
	fake::uptime_us += (int64_t)left * 100000;
	frames.clear();
	arp_expire_timer(nullptr);
	EXPECT_EQ(an->an_queue, 3);
	EXPECT_EQ(an->an_retries, 4);
	EXPECT_EQ(frames.size(), 1u);
}

// The jittered delay of an interval T: half of T rounded up, a quarter
// rounded down, and the random draw modulo half of T (none when that is
// zero). Values worked by hand.
TEST(ArpJitter, DelayRows)
{
	struct Row {
		uint32_t t, rnd, want;
	} rows[] = {
	    {0, 7, 0},        {1, 5, 1},    {2, 9, 1},
	    {8, 3, 9},        {9, 0, 7},    {9, 7, 10},
	    {150, 1000, 137}, {12000, 0xffffffffu, 14295},
	};
	for (const Row &r : rows)
		EXPECT_EQ(arp_jitter(r.t, r.rnd), r.want) << r.t << " " << r.rnd;
}

// The queue timers run off the callout wheel alone: the first entry of a
// queue arms its timer, so retries go out and a resolved neighbour is
// verified again with no one calling the timers by hand.
TEST_F(Arp, QueueTimersArmThemselves)
{
	const uint8_t B[4] = {192, 0, 2, 1};
	auto *ext = (struct in_ether_ext *)iff->iff_ext;
	ext->ie_arp_age = 40;   // four seconds
	struct Hz {
		int was = hz;
		Hz() { hz = 100; }
		~Hz() { hz = was; }
	} hz100;
	auto pass = [](int seconds) {
		for (int i = 0; i < seconds * hz; i++) {
			ticks++;
			fake::uptime_us += 1000000 / hz;
			softclock(nullptr);
		}
	};
	rnh_t *nh = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
	auto *an = (struct arpnh *)nh;
	ASSERT_EQ(an->an_queue, 3);
	size_t sent = frames.size();
	pass(2);
	EXPECT_GT(frames.size(), sent) << "no retry went out";
	ArpPkt rep = request(PEER, B, GUEST);
	rep.op = 2;
	memcpy(rep.tha, OWN, 6);
	input(rep);
	ASSERT_EQ(an->an_queue, 1);
	frames.clear();
	pass(6);
	EXPECT_NE(an->an_queue, 1) << "the resolved neighbour never aged";
	EXPECT_FALSE(frames.empty()) << "no verifying request";
	ext->ie_arp_age = 0;
	arp_free(an, 1, 1);
	ASSERT_EQ(entry(B), nullptr);
}

// With unresolved next hops past their RED band, a new neighbour is
// refused at once and a waiting one only its route holds goes on its
// timer; one that others use as a gateway waits on.
TEST_F(Arp, UnresolvedEntriesGiveWayUnderHoldPressure)
{
	const uint8_t B[4] = {192, 0, 2, 1};
	struct rnh_rusage_rec *ru = rnh_rusage[RNH_HOLD];
	ASSERT_NE(ru, nullptr);
	struct Pressure {
		rnh_rusage_rec *r;
		uint32_t count = r->ru_count;
		void on()
		{
			r->ru_count = r->ru_red.red_max + 100;
			red_average(&r->ru_red);
		}
		void off()
		{
			r->ru_count = count;
			r->ru_red.red_avg = 0;
		}
		~Pressure() { off(); }
	} p{ru};
	p.on();
	ASSERT_EQ(rnh_rusage_red_mark(RNH_HOLD), 1);
	rtentry_t *rt = nullptr;
	frames.clear();
	EXPECT_EQ(arp_resolve(nullptr, iff->iff_ifas->ifa_dest_nh, nullptr, 32, B, &rt), ENOMEM);
	EXPECT_EQ(rt, nullptr);
	EXPECT_EQ(entry(B), nullptr);
	EXPECT_EQ(counted(29), 1);
	EXPECT_TRUE(frames.empty()) << "a request for a refused neighbour";
	p.off();

	for (bool in_use : {false, true}) {
		SCOPED_TRACE(in_use ? "used by others" : "only its route");
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
		if (in_use)
			nh->rnh_refcnt++;
		p.on();
		fake::uptime_us += 1000000;
		arp_retry_timer(nullptr);
		p.off();
		EXPECT_EQ(entry(B) != nullptr, in_use);
		EXPECT_EQ(counted(30), 1);
		if (in_use) {
			nh->rnh_refcnt--;
			arp_free((struct arpnh *)nh, 1, 1);
		}
		ASSERT_EQ(entry(B), nullptr);
	}
}

// The unnumbered layer's clean-up of a neighbour drops it with its route
// and counts it as such.
TEST_F(Arp, UnnumberedCleanupDropsTheNeighbourAndCountsIt)
{
	const uint8_t B[4] = {192, 0, 2, 1};
	rnh_t *nh = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
	ASSERT_NE(entry(B), nullptr);
	arp_rnh_cleanup(nh);
	EXPECT_EQ(entry(B), nullptr);
	EXPECT_EQ(counted(31), 1);
	EXPECT_EQ(counted(29) + counted(30), 0);
}

// A family's own aging interval ages its resolved neighbours; the re-ARP
// spacing of a neighbour others use stays the global one.
TEST_F(Arp, FamilyAgingIntervalAgesItsNeighbours)
{
	const uint8_t B[4] = {192, 0, 2, 1};
	auto *ext = (struct in_ether_ext *)iff->iff_ext;
	struct Row {
		const char *name;
		uint32_t age;
		bool in_use;
		int queue;
		uint32_t lo, hi;
	} rows[] = {
	    {"the family's five minutes", 3000, false, 1, 2250, 3750},
	    {"no interval of its own: twenty minutes", 0, false, 1, 9000, 15000},
	    {"used by others at link down: re-ARP spacing", 3000, true, 2, 112, 188},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		ext->ie_arp_age = r.age;
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
		ArpPkt rep = request(PEER, B, GUEST);
		rep.op = 2;
		memcpy(rep.tha, OWN, 6);
		input(rep);
		auto *an = (struct arpnh *)nh;
		ASSERT_EQ(nh->rnh_type, RNH_UNICAST);
		ASSERT_EQ(an->an_queue, 1);
		if (r.in_use) {
			nh->rnh_refcnt++;
			EXPECT_EQ(arp_purge_one(iff, nh->rnh_rt), 0);
			nh->rnh_refcnt--;
		}
		EXPECT_EQ(an->an_queue, r.queue);
		uint32_t left = an->an_expire - arp_now();
		EXPECT_GE(left, r.lo);
		EXPECT_LT(left, r.hi);
		arp_free(an, 1, 1);
		ASSERT_EQ(entry(B), nullptr);
	}
	ext->ie_arp_age = 0;
}

// An entry still waiting for its answer is resolved by what concerns us:
// a packet for our address or the neighbour's own announcement. Traffic
// of the neighbour with a third host, replies included, leaves it waiting.
TEST_F(Arp, PendingEntryIsResolvedOnlyByPacketsForUsOrItsAnnouncement)
{
	const uint8_t B[4] = {192, 0, 2, 1}, THIRD[4] = {192, 0, 2, 77};
	const struct {
		const char *what;
		uint16_t op;
		const uint8_t *tpa;
		bool resolved;
		bool ignored;   // counted as not for us (word 21)
	} rows[] = {
	    {"reply to us", 2, GUEST, true, false},
	    {"request for us", 1, GUEST, true, false},
	    {"its gratuitous request", 1, B, true, true},   // learned, not answered
	    {"reply to a third host", 2, THIRD, false, true},
	    {"request for a third host", 1, THIRD, false, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, B, &nh, nullptr), 0);
		ASSERT_EQ(nh->rnh_type, RNH_HOLD);
		memset(arp_stats, 0, sizeof arp_stats);
		ArpPkt p = request(PEER, B, r.tpa);
		p.op = r.op;
		if (r.op == 2)
			memcpy(p.tha, OWN, 6);
		input(p);
		EXPECT_EQ(nh->rnh_type, r.resolved ? RNH_UNICAST : RNH_HOLD);
		EXPECT_EQ(counted(21), r.ignored ? 1 : 0);
		auto *an = (struct arpnh *)nh;
		if (r.resolved) {
			EXPECT_EQ(0, memcmp(an->an_rewrite, PEER, 6));
		}
		arp_dequeue(an);
		arp_free(an, 1, 1);
		frames.clear();
	}
}

TEST_F(Arp, GratuitousRequestsAreStaggeredFiveTicks)
{
	ASSERT_EQ(grat_arp_table_create(), 0);
	grat_arp_delay_ticks = grat_arp_delay_adjusted = 2 * 100;
	std::vector<std::vector<uint8_t>> store(10, std::vector<uint8_t>(sizeof(struct arpnh)));
	std::vector<int> delays;
	for (int i = 0; i < 10; i++) {
		auto *an = (struct arpnh *)store[i].data();
		an->an_rnh.rnh_type = RNH_LOCAL;
		an->an_rnh.rnh_index = 5000 + i;
		uint8_t a[4] = {192, 0, 2, (uint8_t)(20 + i)};
		an->an_sin = {16, 2, 0, {a[0], a[1], a[2], a[3]}, {}};
		an->an_rnh.rnh_addr = (struct sockaddr *)&an->an_sin;
		delays.push_back(grat_arp_delay_adjusted);
		arp_grat_request(&an->an_rnh, iff);
		arp_grat_request(&an->an_rnh, iff);   // already pending: nothing
	}
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(delays[i], 200 + 5 * i);
	EXPECT_EQ(grat_arp_count, 10);
	EXPECT_TRUE(frames.empty());
	for (int i = 0; i < 10; i++)
		grat_arp_timer(itable32_lookup(grat_arp_table, 5000 + i));
	EXPECT_EQ(frames.size(), 10u);
	EXPECT_EQ(grat_arp_count, 0);
	EXPECT_EQ(grat_arp_delay_adjusted, 200);
	const uint8_t *a = &frames[3][14];
	EXPECT_EQ(a[14 + 3], 23);
	EXPECT_EQ(0, memcmp(a + 14, a + 24, 4)) << "sender and target are the address";
	itable32_destroy(grat_arp_table);
	grat_arp_table = nullptr;
}

// A resolved neighbour's output: the rewrite goes in front (destination
// the neighbour, source ours, type 0x0800); a forwarded packet passes the
// forwarding check first (its TTL falls, one of TTL 1 is not sent); a
// packet that asked for layer-3 output (mbuf flag 0x400) goes as it is.
TEST_F(Arp, NeighbourOutputRows)
{
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	const uint8_t FAR[4] = {198, 51, 100, 7};
	struct Row {
		const char *what;
		int flags;
		uint8_t ttl;
		bool l3;
		bool sent;
		uint8_t want_ttl;
	} rows[] = {
	    {"sent by this host", 2, 64, false, true, 64},
	    {"forwarded", 1, 64, false, true, 63},
	    {"forwarded at TTL 1", 1, 1, false, false, 0},
	    {"layer-3 output asked for", 2, 64, true, true, 64},
	};
	int forwarding = ipforwarding;
	ipforwarding = 1;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<uint8_t> p(28, 0);
		p[0] = 0x45;
		p[3] = 28;
		p[8] = r.ttl;
		p[9] = 17;
		memcpy(&p[12], FAR, 4);
		memcpy(&p[16], HOST, 4);
		struct mbuf *m = to_mbuf(p);
		if (r.l3)
			m->m_flags |= M_L3OUTPUT;
		frames.clear();
		EXPECT_EQ(in_ether_output(&an->an_rnh, m, r.flags), 0);
		ASSERT_EQ(frames.size(), r.sent ? 1u : 0u);
		if (!r.sent)
			continue;
		const std::vector<uint8_t> &f = frames[0];
		size_t ip = r.l3 ? 0 : 14;
		ASSERT_EQ(f.size(), ip + 28);
		if (!r.l3) {
			EXPECT_EQ(0, memcmp(f.data(), PEER, 6));
			EXPECT_EQ(0, memcmp(f.data() + 6, OWN, 6));
			EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
		}
		EXPECT_EQ(f[ip], 0x45);
		EXPECT_EQ(f[ip + 8], r.want_ttl);
	}
	ipforwarding = forwarding;
}

// The family's link outputs other than a neighbour's: multicast frames to
// the group's MAC (the low 23 bits of the address) or to all ones behind a
// unicast or broadcast next hop, ARP frames to the given MAC or broadcast,
// raw frames to the last option's MAC; the broadcast/multicast mark on what
// is not unicast; raw output refused on a logical-tunnel unit and on IRB,
// and without a usable option.
TEST_F(Arp, LinkOutputRows)
{
	auto ipv4 = [](const uint8_t *dst) {
		std::vector<uint8_t> p(28, 0);
		p[0] = 0x45;
		p[3] = 28;
		p[8] = 1;
		p[9] = 17;
		memcpy(&p[12], GUEST, 4);
		memcpy(&p[16], dst, 4);
		return to_mbuf(p);
	};
	const uint8_t GROUP[4] = {239, 200, 1, 2}, BMAC[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	const uint8_t GMAC[6] = {0x01, 0x00, 0x5e, 0x48, 0x01, 0x02};
	const uint8_t DMAC[6] = {0x02, 0, 0, 0, 0xdd, 0x01};
	rnh_t *bcast = iff->iff_ifas->ifa_bcast_nh;
	struct Row {
		const char *what;
		int kind;   // 0 multicast, 1 ARP, 2 raw
		rnh_t *nh;
		const uint8_t *mac;
		const uint8_t *want_dst;
		uint16_t type;
		bool mark;
	} rows[] = {
	    {"multicast to a group", 0, nullptr, nullptr, GMAC, 0x0800, true},
	    {"multicast behind the broadcast next hop", 0, bcast, nullptr, BMAC, 0x0800, true},
	    {"ARP without a MAC", 1, nullptr, nullptr, BMAC, 0x0806, true},
	    {"ARP to a MAC", 1, nullptr, DMAC, DMAC, 0x0806, false},
	    {"raw to the option's MAC", 2, nullptr, DMAC, DMAC, 0x0800, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		frames.clear();
		frame_flags.clear();
		int e = -1;
		if (r.kind == 0) {
			e = in_ether_moutput(iff, ipv4(GROUP), r.nh);
		} else if (r.kind == 1) {
			ArpPkt a = request(OWN, GUEST, HOST);
			e = in_ether_arpoutput(iff, to_mbuf(a.bytes()), r.mac != nullptr ? 14 : 0, r.mac);
		} else {
			uint8_t opts[144] = {};
			opts[0] = 1;   // two records of kind 1; the last one counts
			opts[72] = 1;
			memcpy(opts + 5, BMAC, 6);
			memcpy(opts + 72 + 5, r.mac, 6);
			e = in_ether_rawoutput(iff, ipv4(HOST), sizeof opts, opts);
		}
		ASSERT_EQ(e, 0);
		ASSERT_EQ(frames.size(), 1u);
		const std::vector<uint8_t> &f = frames[0];
		EXPECT_EQ(0, memcmp(f.data(), r.want_dst, 6));
		EXPECT_EQ(0, memcmp(f.data() + 6, OWN, 6));
		EXPECT_EQ(f[12] << 8 | f[13], r.type);
		EXPECT_EQ((frame_flags[0] & 0x100) != 0, r.mark);
	}
	// Raw output refusals, each freeing the packet.
	uint8_t other[72] = {};
	other[0] = 2;
	uint32_t drops = dev.ifd_odrops;
	frames.clear();
	EXPECT_EQ(in_ether_rawoutput(iff, ipv4(HOST), 0, nullptr), EINVAL);
	EXPECT_EQ(in_ether_rawoutput(iff, ipv4(HOST), sizeof other, other), EINVAL);
	uint8_t type = ifl.ifl_type;
	ifl.ifl_type = 35;
	EXPECT_EQ(in_ether_rawoutput(iff, ipv4(HOST), sizeof other, other), EOPNOTSUPP);
	ifl.ifl_type = type;
	uint16_t port = dev.ifd_media.ifm_porttype;
	dev.ifd_media.ifm_porttype = 80;
	EXPECT_EQ(in_ether_rawoutput(iff, ipv4(HOST), sizeof other, other), EOPNOTSUPP);
	dev.ifd_media.ifm_porttype = port;
	EXPECT_EQ(dev.ifd_odrops, drops + 2) << "the refusals of the unit kind count a drop";
	EXPECT_TRUE(frames.empty());
}

// A new address is announced: a gratuitous request at once without the
// delay table, else a pending one, which the address's delete cancels.
TEST_F(Arp, NewAddressIsAnnouncedAndItsDeleteCancelsTheAnnouncement)
{
	const uint8_t A[4] = {192, 0, 2, 9}, B[4] = {192, 0, 2, 10};
	frames.clear();
	ASSERT_EQ(add(A, NET, 24), 0);
	ASSERT_EQ(frames.size(), 1u);
	const std::vector<uint8_t> &f = frames[0];
	ASSERT_GE(f.size(), 42u);
	EXPECT_EQ(0, memcmp(f.data(), "\xff\xff\xff\xff\xff\xff", 6));
	EXPECT_EQ(f[12] << 8 | f[13], 0x0806);
	const uint8_t *a = &f[14];
	EXPECT_EQ(a[6] << 8 | a[7], 1) << "a request";
	EXPECT_EQ(0, memcmp(a + 8, OWN, 6));
	EXPECT_EQ(0, memcmp(a + 14, A, 4));
	EXPECT_EQ(0, memcmp(a + 24, A, 4)) << "sender and target are the address";
	ASSERT_EQ(del(A), 0);
	ASSERT_EQ(grat_arp_table_create(), 0);
	auto ticks = grat_arp_delay_ticks;
	auto adjusted = grat_arp_delay_adjusted;
	grat_arp_delay_ticks = grat_arp_delay_adjusted = 2 * 100;
	frames.clear();
	ASSERT_EQ(add(B, NET, 24), 0);
	ifa_t *b = iff->iff_ifas->ifa_next != nullptr ? iff->iff_ifas->ifa_next : iff->iff_ifas;
	uint32_t idx = b->ifa_local_nh->rnh_index;
	EXPECT_TRUE(frames.empty());
	EXPECT_EQ(grat_arp_count, 1);
	EXPECT_NE(itable32_lookup(grat_arp_table, idx), nullptr);
	ASSERT_EQ(del(B), 0);
	EXPECT_EQ(grat_arp_count, 0);
	EXPECT_EQ(itable32_lookup(grat_arp_table, idx), nullptr);
	EXPECT_TRUE(frames.empty());
	itable32_destroy(grat_arp_table);
	grat_arp_table = nullptr;
	grat_arp_delay_ticks = ticks;
	grat_arp_delay_adjusted = adjusted;
}

// Static entries from route requests.
TEST_F(Arp, StaticEntryRows)
{
	struct Row {
		const char *what;
		const uint8_t *addr;
		uint8_t nhtype, flags, family, alen;
		int err;
		int queue;
		const char *name = "";
		int len = -1;   // the length byte, when not the gateway's size
		uint8_t type = 6;
	};
	const uint8_t A[4] = {192, 0, 2, 30}, OUT[4] = {203, 0, 113, 5};
	const Row rows[] = {
	    {"publish without permanent", A, 2, 0x20, 18, 6, EINVAL, -1},
	    {"5-byte address", A, 2, 0x40, 18, 5, EINVAL, -1},
	    {"gateway of family 2", A, 2, 0x40, 2, 6, EADDRNOTAVAIL, -1},
	    {"outside every subnet", OUT, 2, 0x40, 18, 6, EADDRNOTAVAIL, -1},
	    {"discard not published", A, 0, 0x40, 18, 6, EINVAL, -1},
	    {"permanent neighbour", A, 2, 0x40, 18, 6, 0, 0},
	    {"published MAC of its own", A, 0, 0x60, 18, 6, 0, 0},
	    {"plain static", A, 2, 0, 18, 6, 0, 1},
	    {"named gateway: the MAC follows the name", A, 2, 0x40, 18, 6, 0, 0, "fxp0.0"},
	    {"family 13", A, 2, 0x40, 13, 6, 0, 0, "fxp0"},
	    {"length short of the name", A, 2, 0x40, 18, 6, EINVAL, -1, "fxp0.0", 18},
	    {"VLAN type", A, 2, 0x40, 18, 6, EADDRNOTAVAIL, -1, "", -1, 0x87},
	    {"head cut short", A, 2, 0x40, 18, 6, EINVAL, -1, "", 11},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<uint8_t> g = link_gw(PEER, r.family, r.alen, r.name);
		if (r.len >= 0)
			g[0] = (uint8_t)r.len;
		g[8] = r.type;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = r.addr;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = r.nhtype;
		rq.rq_nh_flags = r.flags;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		EXPECT_EQ(arp_rtrequest(1, &ir), r.err);
		struct arpnh *an = entry(r.addr);
		EXPECT_EQ(an != nullptr, r.err == 0);
		if (an == nullptr)
			continue;
		EXPECT_EQ(an->an_queue, r.queue);
		EXPECT_EQ(an->an_rnh.rnh_type, r.nhtype);
		EXPECT_EQ(an->an_rnh.rnh_flags & 0x60, r.flags);
		EXPECT_EQ(memcmp(an->an_rewrite + an->an_mac_offset, PEER, 6), 0);
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
		EXPECT_EQ(entry(r.addr), nullptr);
	}
}

// A unit stacked on a VLAN unit takes that unit's tag: in the header it
// expects in front of received ARP, in its answers and in the rewrite of
// the neighbours it learns.
TEST_F(Arp, UnitStackedOnAVlanUnitIsTaggedAsThatUnit)
{
	struct ether_vlan_tag tag{};
	be16enc(&tag.vt_outer_tpid, 0x8100);
	be16enc(&tag.vt_outer_vid, 100);
	be16enc(&tag.vt_ntags, 1);
	ifl_t vl{};
	vl.ifl_type = 13;
	vl.ifl_index = 720;
	vl.ifl_dev = &dev;
	vl.ifl_vlan_tag = &tag;
	ASSERT_EQ(itable32_insert(iftable[0], &vl, 720), 0);
	EXPECT_EQ(in_ether_arpoffset(iff, nullptr), 14) << "not stacked yet";
	ifl.ifl_encaps = IFL_ENCAPS_STACKED;
	ifl.ifl_uifl_index = 720;
	EXPECT_EQ(in_ether_arpoffset(iff, nullptr), 18);
	frames.clear();
	input(request(PEER, HOST, GUEST));
	ASSERT_EQ(frames.size(), 1u);
	const std::vector<uint8_t> &f = frames[0];
	ASSERT_GE(f.size(), 18u + 28u);
	EXPECT_EQ(be16dec(&f[12]), 0x8100);
	EXPECT_EQ(be16dec(&f[14]), 100);
	EXPECT_EQ(be16dec(&f[16]), 0x0806);
	EXPECT_EQ(be16dec(&f[18 + 6]), 2);
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_rewrite_len, 18);
	EXPECT_EQ(be16dec(&an->an_rewrite[12]), 0x8100);
	EXPECT_EQ(be16dec(&an->an_rewrite[14]), 100);
	EXPECT_EQ(be16dec(&an->an_rewrite[16]), 0x0800);
	arp_free(an, 1, 1);
	ifl.ifl_encaps = 0;
	ifl.ifl_uifl_index = 0;
	itable32_remove(iftable[0], 720);
}

// A static entry changed to a new MAC is told to replication on its
// route; a change that alters nothing is not.
TEST_F(Arp, StaticChangesReachReplication)
{
	ifstest::start_library();
	routecb_t rtcb{};
	rtcb.rtcb_slave_perms = 15;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RNH;
	ASSERT_EQ(rts_ifstate_client_open(&rtcb.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want,
					  0, 0, 0, 0, "t", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)rtcb.rtcb_ifs_client;
	auto changed = [&](struct ifstate *rec) {
		bool seen = false;
		while (struct ifstate *r = rts_ifstate_get_next(cl)) {
			seen |= r == rec && rts_ifsops_to_op(r->rts_ifs_ops, cl, r->rts_ifs_type) == 2;
			rts_ifstate_dispose(r, cl);
		}
		return seen;
	};
	const uint8_t A[4] = {192, 0, 2, 30}, MOVED[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
	auto request = [&](int op, const uint8_t *mac, uint8_t flags) {
		std::vector<uint8_t> g = link_gw(mac);
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = 2;
		rq.rq_nh_flags = flags;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), op, &rq, &out};
		return arp_rtrequest(op, &ir);
	};
	ASSERT_EQ(request(1, PEER, 0), 0);
	struct arpnh *an = entry(A);
	ASSERT_NE(an, nullptr);
	ASSERT_NE(an->an_rnh.rnh_rt, nullptr);
	struct ifstate *rec = an->an_rnh.rnh_rt->rt_ifstate;
	ASSERT_NE(rec, nullptr);
	changed(rec);
	struct Row {
		const char *what;
		const uint8_t *mac;
		uint8_t flags;
		bool told;
	} rows[] = {
	    {"the same again", PEER, 0, false},
	    {"a new MAC", MOVED, 0, true},
	    {"made permanent with the old MAC", PEER, 0x40, true},
	    {"permanent again", PEER, 0x40, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(request(2, r.mac, r.flags), 0);
		ASSERT_EQ(entry(A), an);
		EXPECT_EQ(memcmp(an->an_rewrite + an->an_mac_offset, r.mac, 6), 0);
		EXPECT_EQ(changed(rec), r.told);
	}
	arp_free(an, 1, 1);
	rts_ifstate_client_close(cl);
}

// Making an entry permanent without a MAC needs one that has a MAC: an
// entry still resolving is refused and stays as it was.
TEST_F(Arp, PermanentWithoutAMacNeedsAResolvedEntry)
{
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	memset(mtod(m, uint8_t *), 0, 20);
	mtod(m, uint8_t *)[0] = 0x45;
	memcpy(mtod(m, uint8_t *) + 16, HOST, 4);
	arp_resolve_output(res, m, 2);
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = HOST;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = 2;
	rq.rq_nh_flags = 0x40;
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 2, &rq, &out};
	EXPECT_EQ(arp_rtrequest(2, &ir), EDESTADDRREQ);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	EXPECT_FALSE(an->an_rnh.rnh_flags & ARPF_PERMANENT);
	// Resolved, the same request makes it permanent.
	ArpPkt reply = request(PEER, HOST, GUEST);
	reply.op = 2;
	memcpy(reply.tha, OWN, 6);
	input(reply);
	ASSERT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	EXPECT_EQ(arp_rtrequest(2, &ir), 0);
	EXPECT_TRUE(an->an_rnh.rnh_flags & ARPF_PERMANENT);
	EXPECT_EQ(an->an_queue, 0);
	arp_free(an, 1, 1);
}

// A replica deletes the published MAC its master names even when the
// request carries no publish and permanent marks; a master refuses that.
TEST_F(Arp, ReplicaDeletesAPublishedMacWithoutItsMarks)
{
	const uint8_t A[4] = {192, 0, 2, 31};
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = 0;
	rq.rq_nh_flags = 0x60;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	ASSERT_EQ(arp_rtrequest(1, &ir), 0);
	struct arpnh *an = entry(A);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_rnh.rnh_type, RNH_DISCARD);
	rq.rq_nh_flags = 0;
	rq.rq_gw = nullptr;
	rq.rq_nh_index = an->an_rnh.rnh_index;
	ir.ir_op = 3;
	EXPECT_EQ(arp_rtrequest(3, &ir), EINVAL) << "a master took a delete without the marks";
	EXPECT_EQ(entry(A), an);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(entry(A), nullptr);
}

// On a replica a static neighbour takes its VRRP binding from the
// master's request (attachment 0x5000004), at creation and at a change;
// without the attachment it stays unbound, and a master ignores it (the
// source address, in no VRRP state here, decides there). The neighbours
// sit on a subnet of the private scope, whose next hops a replica numbers
// itself.
TEST_F(Arp, ReplicaTakesTheVrrpBindingFromTheRequest)
{
	const uint8_t A[4] = {10, 9, 0, 31}, MINE[4] = {10, 9, 0, 2}, SUB[4] = {10, 9, 0, 0};
	ASSERT_EQ(add(MINE, SUB, 24), 0);
	rnh_t *res = nullptr;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && memcmp(l, MINE, 4) == 0)
			res = a->ifa_dest_nh;
	}
	ASSERT_NE(res, nullptr);
	res->rnh_kflags |= RNHKF_PRIVATE;
	std::vector<uint8_t> g = link_gw(PEER);
	rt_msg msg{};
	msg.rt_hdr.rtm_type = 2;
	msg.rt_has_tlvs = 1;
	rts_msg_info vrrp{};
	vrrp.code = 0x5000004;
	rts_msg_info *items[1] = {&vrrp};
	Serving serving(8, 1);
	serving.rtcb.rtcb_cur_env = &msg;
	struct Row {
		bool replica;
		int items;                 // attachments in the request
		uint8_t bound, group;      // at creation
		uint8_t cbound, cgroup;    // after a change carrying {0, 0}
	} rows[] = {
	    {true, 1, 1, 7, 0, 0},
	    {true, 0, 0, 0, 0, 0},
	    {false, 1, 0, 0, 0, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "replica " << r.replica << " items " << r.items);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		msg.rt_hdr.rtm_info = {items, (uint32_t)r.items};
		vrrp.body.raw[0] = 1;
		vrrp.body.raw[1] = 7;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = 2;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		EXPECT_EQ(arp_rtrequest(1, &ir), 0);
		struct arpnh *an = entry(A);
		ASSERT_NE(an, nullptr);
		EXPECT_EQ(an->an_vrrp_resolved, r.bound);
		EXPECT_EQ(an->an_vrrp_group, r.group);
		vrrp.body.raw[0] = vrrp.body.raw[1] = 0;
		ir.ir_op = 2;
		EXPECT_EQ(arp_rtrequest(2, &ir), 0);
		EXPECT_EQ(an->an_vrrp_resolved, r.cbound);
		EXPECT_EQ(an->an_vrrp_group, r.cgroup);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	}
	res->rnh_kflags &= ~RNHKF_PRIVATE;
	EXPECT_EQ(del(MINE), 0);
}

// A published MAC of our own enters the unit's 802 filter with its entry
// and leaves it when the entry is deleted.
TEST_F(Arp, PublishedMacLeavesTheFilterWithItsEntry)
{
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	dev.ifd_i802_filter = &f;
	const uint8_t A[4] = {192, 0, 2, 32};
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_DISCARD;
	rq.rq_nh_flags = 0x60;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	ASSERT_EQ(arp_rtrequest(1, &ir), 0);
	struct i802_entry *e = i802_filter_match(&f, PEER);
	EXPECT_TRUE(e != nullptr && e->ie_plen == 48);
	ir.ir_op = 3;
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	EXPECT_EQ(entry(A), nullptr);
	e = i802_filter_match(&f, PEER);
	EXPECT_TRUE(e == nullptr || e->ie_plen != 48);
	dev.ifd_i802_filter = nullptr;
	i802_filter_free(&f);
}

TEST_F(Arp, DeletingAStaticEntryOthersUseMakesItDynamic)
{
	const uint8_t A[4] = {192, 0, 2, 31};
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = 2;
	rq.rq_nh_flags = 0x40;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	ASSERT_EQ(arp_rtrequest(1, &ir), 0);
	struct arpnh *an = entry(A);
	ASSERT_NE(an, nullptr);
	rnh_ref(&an->an_rnh);   // a route through it
	ir.ir_op = 3;
	frames.clear();
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	EXPECT_EQ(entry(A), an);
	EXPECT_EQ(an->an_queue, 3);
	EXPECT_EQ(an->an_rnh.rnh_flags & 0x60, 0);
	EXPECT_EQ(frames.size(), 1u) << "re-verified by a request";
	rnh_unref(&an->an_rnh);
	arp_free(an, 1, 1);
}

TEST_F(Arp, AddressRows)
{
	ASSERT_EQ(del(GUEST), 0);
	struct Row {
		const char *what;
		uint8_t local[4], net[4];
		uint16_t dlen, plen;
		bool bcast;
	};
	const Row rows[] = {
	    {"a /24", {10, 0, 0, 1}, {10, 0, 0, 0}, 24, 24, true},
	    {"a /31", {10, 0, 0, 2}, {10, 0, 0, 2}, 31, 31, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(add(r.local, r.net, r.dlen, r.plen), 0);
		ifa_t *ifa = iff->iff_ifas;
		ASSERT_NE(ifa, nullptr);
		ASSERT_NE(ifa->ifa_local_nh, nullptr);
		ASSERT_NE(ifa->ifa_dest_nh, nullptr);
		EXPECT_EQ(ifa->ifa_dest_nh->rnh_type, RNH_RESOLVE);
		rtentry_t *sub = ifa->ifa_dest_nh->rnh_rt;
		ASSERT_NE(sub, nullptr);
		EXPECT_EQ(sub->rt_plen, r.dlen);
		EXPECT_EQ(sub->rt_type, RTT_IF);
		EXPECT_EQ(ifa->ifa_bcast_nh != nullptr, r.bcast);
		EXPECT_EQ(ifa->ifa_bcast2_nh != nullptr, r.bcast);
		if (r.bcast) {
			const uint8_t b[4] = {10, 0, 0, 255};
			rtentry_t *brt = ip_rtfind(b, 0xc9, IFX, 0, 0, rtb());
			ASSERT_NE(brt, nullptr);
			EXPECT_EQ(brt->rt_nh->rnh_type, RNH_BCAST);
			rtentry_t *nrt = ip_rtfind(r.net, 0xc9, IFX, 0, 0, rtb());
			ASSERT_NE(nrt, nullptr);
			EXPECT_EQ(nrt->rt_nh->rnh_type, RNH_RECEIVE);
			// A second address of the subnet shares them.
			const uint8_t l2[4] = {10, 0, 0, 9};
			ASSERT_EQ(add(l2, r.net, r.dlen, r.plen), 0);
			ifa_t *second = iff->iff_ifas->ifa_next;
			ASSERT_NE(second, nullptr);
			EXPECT_EQ(second->ifa_dest_nh, ifa->ifa_dest_nh);
			EXPECT_EQ(second->ifa_bcast_nh, ifa->ifa_bcast_nh);
			ASSERT_EQ(del(l2), 0);
		}
		// The last address takes the subnet's routes with it.
		ASSERT_EQ(del(r.local), 0);
		EXPECT_EQ(iff->iff_ifas, nullptr);
		rtentry_t *left = ip_rtmatch(3, r.local, IFX, rtb());
		EXPECT_TRUE(left == nullptr || left->rt_plen != r.dlen);
	}
	// Host addresses and subnet addresses do not mix. A family of host
	// addresses lends them to itself from the first to the last.
	const uint8_t H[4] = {10, 9, 9, 9}, H2[4] = {10, 9, 9, 10}, S[4] = {10, 1, 0, 1},
		      SN[4] = {10, 1, 0, 0};
	EXPECT_FALSE(iff_is_unnum_donor(iff));
	ASSERT_EQ(add(H, H, 32, 32), 0);
	EXPECT_EQ(iff->iff_ifas->ifa_bcast_nh, nullptr);
	EXPECT_TRUE(iff_is_unnum_donor(iff));
	ASSERT_NE(iff_unnum_rec(iff), nullptr);
	EXPECT_EQ(iff_unnum_rec(iff)->iff_un_donor_idx, IFX);
	ASSERT_EQ(add(H2, H2, 32, 32), 0);
	ASSERT_EQ(del(H2), 0);
	EXPECT_TRUE(iff_is_unnum_donor(iff)) << "one host address is left";
	EXPECT_EQ(add(S, SN, 24), EADDRNOTAVAIL);
	ASSERT_EQ(del(H), 0);
	EXPECT_FALSE(iff_is_unnum_donor(iff));
	EXPECT_EQ(iff_unnum_rec(iff), nullptr);
	ASSERT_EQ(add(S, SN, 24), 0);
	EXPECT_EQ(add(H, H, 32, 32), EADDRNOTAVAIL);
	ASSERT_EQ(del(S), 0);
	ASSERT_EQ(add(GUEST, NET, 24), 0);
}

// Each address has a /32 host route of type 9 on its unit leading to its
// local next hop: changes and deletes find the address by it, the
// family's down state retypes it to 12 and back, and it goes with the
// address. A host address checks its peer as a point-to-point address.
TEST_F(Arp, AddressHostRouteOnItsUnit)
{
	auto local_rt = [&](const uint8_t *a) { return ip_rtfind(a, 0xc9, IFX, 0, 0, rtb()); };
	rtentry_t *rt = local_rt(GUEST);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt->rt_type, 9);
	EXPECT_EQ(rt->rt_nh, iff->iff_ifas->ifa_local_nh);
	// Down with the unit down too, then up again.
	uint64_t up = ((struct in_ether_ext *)iff->iff_ext)->ie_arp_flags;
	ifl.ifl_flags |= 0x1;
	ASSERT_EQ(arp_iffchange(iff, 1500, up | 0x4), 0);
	ASSERT_EQ(local_rt(GUEST), rt);
	EXPECT_EQ(rt->rt_type, 12);
	ifl.ifl_flags &= ~0x1u;
	ASSERT_EQ(arp_iffchange(iff, 1500, up), 0);
	EXPECT_EQ(rt->rt_type, 9);
	// A change of an address the unit does not have.
	const uint8_t stranger[4] = {192, 0, 2, 77};
	struct in_ifa_args c{};
	c.ia_local_len = 32;
	c.ia_local = stranger;
	ifa_t *out = nullptr;
	EXPECT_EQ(arp_ifarequest(iff, 2, &c, &out), ENOENT);
	EXPECT_EQ(del(stranger), EINVAL);
	ASSERT_EQ(del(GUEST), 0);
	EXPECT_EQ(local_rt(GUEST), nullptr);
	// A host address with a point-to-point peer.
	const uint8_t H[4] = {10, 9, 9, 9}, PEER[4] = {10, 9, 9, 10};
	ASSERT_EQ(add(H, PEER, 32, 32), 0);
	rtentry_t *hrt = local_rt(H);
	ASSERT_NE(hrt, nullptr);
	EXPECT_EQ(hrt->rt_nh->rnh_type, RNH_LOCAL);
	ASSERT_EQ(del(H), 0);
	EXPECT_EQ(local_rt(H), nullptr);
	// Request flag 0x100 is the master's alone.
	struct in_ifa_args m{};
	m.ia_local_len = 32;
	m.ia_local = GUEST;
	m.ia_dst_len = 24;
	m.ia_dst = NET;
	m.ia_plen = 24;
	m.ia_flags = 0x100;
	int32_t caps[QVT_CAP_MASTER + 8] = {};
	int32_t *saved_caps = qvt_cap_p;
	qvt_cap_p = caps;
	EXPECT_EQ(arp_ifarequest(iff, 1, &m, &out), EOPNOTSUPP);
	caps[QVT_CAP_MASTER] = 1;
	EXPECT_EQ(arp_ifarequest(iff, 1, &m, &out), 0);
	caps[QVT_CAP_MASTER] = 0;
	m.ia_flags = 0x101;
	EXPECT_EQ(arp_ifarequest(iff, 2, &m, &out), EOPNOTSUPP);
	qvt_cap_p = saved_caps;
}

// An address configured with a MAC of its own (192.0.2.5 with 02:..:c5):
// it is never the preferred source, its MAC enters the 802 filter, it is
// announced and answered with that MAC, and claims of it are no conflict;
// the family's other address keeps the device's MAC. A MAC length other
// than 48 bits refuses the address and leaves nothing behind.
TEST_F(Arp, AddressWithItsOwnMac)
{
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	dev.ifd_i802_filter = &f;
	const uint8_t V[4] = {192, 0, 2, 5}, VMAC[6] = {0x02, 0, 0, 0, 0xbb, 0xc5};
	auto add_mac = [&](uint16_t bits) {
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = V;
		a.ia_dst_len = 24;
		a.ia_dst = NET;
		a.ia_plen = 24;
		a.ia_other_len = bits;
		a.ia_other = VMAC;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 1, &a, &out);
	};
	auto arp_sent = [&]() {
		std::vector<std::vector<uint8_t>> v;
		for (auto &fr : frames)
			if (fr.size() >= 14 + 28 && fr[12] == 0x08 && fr[13] == 0x06)
				v.emplace_back(fr.begin() + 14, fr.begin() + 14 + 28);
		frames.clear();
		return v;
	};
	EXPECT_EQ(add_mac(40), ENOMEM);
	EXPECT_EQ(entry(V), nullptr);
	EXPECT_EQ(ip_rtfind(V, 0xc9, IFX, 0, 0, rtb()), nullptr) << "no local route left";
	struct i802_entry *e = i802_filter_match(&f, VMAC);
	EXPECT_TRUE(e == nullptr || e->ie_plen != 48);
	frames.clear();
	ASSERT_EQ(add_mac(48), 0);
	ifa_t *v = nullptr;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && memcmp(l, V, 4) == 0)
			v = a;
	}
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(v->ifa_flags & IFAF_NO_SELECT);
	EXPECT_NE(in_nh_ifa(v->ifa_dest_nh), v) << "never the subnet's source";
	e = i802_filter_match(&f, VMAC);
	EXPECT_TRUE(e != nullptr && e->ie_plen == 48);
	ASSERT_NE(arp_own_mac(v->ifa_local_nh, iff), nullptr);
	EXPECT_EQ(memcmp(arp_own_mac(v->ifa_local_nh, iff), VMAC, 6), 0);
	// Announced with its own MAC (the delayed announcement sent now).
	arp_grat_request(v->ifa_local_nh, iff);
	auto out = arp_sent();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(memcmp(&out.back()[8], VMAC, 6), 0);
	EXPECT_EQ(memcmp(&out.back()[14], V, 4), 0);
	// Answers: the address's own MAC for it, the device's for the other.
	struct Row {
		const uint8_t *target;
		const uint8_t *mac;
	} rows[] = {{V, VMAC}, {GUEST, OWN}};
	for (const Row &r : rows) {
		input(request(PEER, HOST, r.target));
		out = arp_sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(be16dec(&out[0][6]), 2);
		EXPECT_EQ(memcmp(&out[0][8], r.mac, 6), 0);
		EXPECT_EQ(memcmp(&out[0][14], r.target, 4), 0);
	}
	// A neighbour's request goes out from the subnet's source (GUEST) with
	// the device's MAC.
	const uint8_t FAR[4] = {192, 0, 2, 99};
	rnh_t *held = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, v->ifa_dest_nh, 32, FAR, &held, nullptr), 0);
	out = arp_sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(memcmp(&out[0][8], OWN, 6), 0);
	if (struct arpnh *an = entry(FAR)) {
		arp_dequeue(an);
		arp_free(an, 1, 1);
	}
	// Someone else claiming the address with its own MAC: no conflict.
	memset(arp_stats, 0, sizeof arp_stats);
	input(request(PEER, V, V));
	EXPECT_EQ(counted(19), 0);
	EXPECT_TRUE(arp_sent().empty());
	input(request(PEER, GUEST, GUEST));
	EXPECT_EQ(counted(19), 1);
	// Deleted: the MAC leaves the filter with the record.
	ASSERT_EQ(del(V), 0);
	e = i802_filter_match(&f, VMAC);
	EXPECT_TRUE(e == nullptr || e->ie_plen != 48);
	dev.ifd_i802_filter = nullptr;
	i802_filter_free(&f);
}

// A redirect from the gateway of 198.18.0.0/15 (the learned 192.0.2.1)
// about 198.18.0.5, received with forwarding off, leaves a host route of
// type 3 through 192.0.2.3; from anyone else it changes nothing.
TEST_F(Arp, ReceivedRedirectBecomesAHostRoute)
{
	if (ripcbinfo.ipi_zone == nullptr)
		rip_init();   // raw IP gets every ICMP message after ICMP
	input(request(PEER, HOST, GUEST));
	struct arpnh *gw = entry(HOST);
	ASSERT_NE(gw, nullptr);
	const uint8_t NET2[4] = {198, 18, 0, 0}, FAR[4] = {198, 18, 0, 5},
		      NEWGW[4] = {192, 0, 2, 3}, OTHER[4] = {192, 0, 2, 7};
	rtentry_t *via = rt_add(rtb(), 15, NET2, 0, RTT_USER, 0, 0, &gw->an_rnh, nullptr);
	ASSERT_NE(via, nullptr);
	auto redirect = [&](const uint8_t *from) {
		std::vector<uint8_t> b(20 + 8 + 28, 0);
		b[0] = 0x45;
		be16enc(&b[2], (uint16_t)b.size());
		b[8] = 64;
		b[9] = 1;
		memcpy(&b[12], from, 4);
		memcpy(&b[16], GUEST, 4);
		b[20] = 5;
		b[21] = 1;
		memcpy(&b[24], NEWGW, 4);
		uint8_t *q = &b[28];
		q[0] = 0x45;
		be16enc(q + 2, 28);
		q[8] = 64;
		q[9] = 1;
		memcpy(q + 12, GUEST, 4);
		memcpy(q + 16, FAR, 4);
		struct mbuf *m = to_mbuf(b);
		u_short sum = in_checksum(m, (int)b.size() - 20, 20, 0);
		memcpy(mtod(m, uint8_t *) + 22, &sum, 2);
		icmp_input(m, 20);
	};
	int fwd = ipforwarding;
	ipforwarding = 0;
	uint32_t notgw = redirect_stats[RDS_NOTGATEWAY], added = redirect_stats[RDS_ADDED];
	redirect(OTHER);
	EXPECT_EQ(redirect_stats[RDS_NOTGATEWAY] - notgw, 1u);
	redirect(HOST);
	ipforwarding = fwd;
	EXPECT_EQ(redirect_stats[RDS_ADDED] - added, 1u);
	rtentry_t *r = rtb_rn_ops(rtb())->rn_match(rtb(), 1, 32, FAR, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->rt_plen, 32);
	EXPECT_EQ(r->rt_type, RTT_REDIRECT);
	ASSERT_TRUE(r->rt_nh != nullptr && r->rt_nh->rnh_addr != nullptr);
	EXPECT_EQ(memcmp((const uint8_t *)r->rt_nh->rnh_addr + 4, NEWGW, 4), 0);
	rnh_t *nh = r->rt_nh;
	rnh_ref(nh);
	EXPECT_EQ(rt_delete(rtb(), r), 0);
	EXPECT_EQ(rt_delete(rtb(), via), 0);
	rnh_unref(nh);
	for (const uint8_t *a : {NEWGW, HOST})
		if (struct arpnh *an = entry(a)) {
			arp_dequeue(an);
			arp_free(an, 1, 1);
		}
}

TEST_F(Arp, DeletingTheSubnetsLastAddressFreesItsEntries)
{
	input(request(PEER, HOST, GUEST));
	ASSERT_NE(entry(HOST), nullptr);
	EXPECT_EQ(arp_cache_size, 1u);
	ASSERT_EQ(del(GUEST), 0);
	EXPECT_EQ(entry(HOST), nullptr);
	EXPECT_EQ(arp_cache_size, 0u);
	ASSERT_EQ(add(GUEST, NET, 24), 0);
}

// Address requests the family refuses, each leaving the family as it was;
// a host route on the unit whose next hop is the table's discard one is
// no neighbour, neither for an address add nor for the subnet's delete.
TEST_F(Arp, AddressRequestRefusals)
{
	const uint8_t USED[4] = {192, 0, 2, 60}, NEW[4] = {192, 0, 2, 61};
	rtentry_t *held = rt_add(rtb(), 32, USED, 0, 9, IFX, 0, rtb()->rtb_discard_nh, nullptr);
	ASSERT_NE(held, nullptr);
	struct Row {
		const char *what;
		int op;
		const uint8_t *local;
		uint16_t spare;
		bool no_table;
		int error;
	} rows[] = {
	    {"the spare pair filled", 1, NEW, 1, false, EINVAL},
	    {"no local address", 1, nullptr, 0, false, EINVAL},
	    {"used by a host route that is no neighbour", 1, USED, 0, false, EADDRINUSE},
	    {"the subnet's broadcast address", 1, BCAST, 0, false, EADDRINUSE},
	    {"no route table", 1, NEW, 0, true, ENOENT},
	    {"operation 0", 0, NEW, 0, false, EOPNOTSUPP},
	    {"operation 6", 6, NEW, 0, false, EOPNOTSUPP},
	};
	ifa_t *before = iff->iff_ifas;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct in_ifa_args a{};
		a.ia_local_len = r.local != nullptr ? 32 : 0;
		a.ia_local = r.local;
		a.ia_dst_len = 24;
		a.ia_dst = NET;
		a.ia_plen = 24;
		a.ia_resvd16 = r.spare;
		uint16_t table = iff->iff_table_id;
		if (r.no_table)
			iff->iff_table_id = 999;
		ifa_t *out = nullptr;
		EXPECT_EQ(arp_ifarequest(iff, r.op, &a, &out), r.error);
		iff->iff_table_id = table;
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(iff->iff_ifas, before);
		EXPECT_EQ(before->ifa_next, nullptr);
	}
	EXPECT_EQ(ip_rtfind(USED, 0xc9, IFX, 0, 0, rtb()), held);
	// Nor does the subnet's last delete take the table's discard next hop
	// behind that route for a neighbour of the subnet.
	rnh_t *discard = rtb()->rtb_discard_nh;
	ASSERT_EQ(del(GUEST), 0);
	EXPECT_EQ(ip_rtfind(USED, 0xc9, IFX, 0, 0, rtb()), held);
	EXPECT_EQ(held->rt_nh, discard);
	EXPECT_EQ(discard->rnh_type, RNH_DISCARD);
	ASSERT_EQ(add(GUEST, NET, 24), 0);
	rt_delete(rtb(), held);
}

// A subnet's neighbours, resolve next hop and broadcast pair take their
// source from its preferred address: a new preferred address becomes it
// (an entry marked 0x02 keeps its own), and when it goes the address left
// takes over again. A new subnet that would hold an existing one is
// refused with 49.
TEST_F(Arp, SubnetSourceFollowsThePreferredAddress)
{
	ifa_t *first = iff->iff_ifas;
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), first);
	const uint8_t FIXED[4] = {192, 0, 2, 50}, FMAC[6] = {0x02, 0, 0, 0, 0xaa, 0x50};
	rtentry_t *frt = nullptr;
	rnh_t *fixed = nullptr;
	ASSERT_EQ(arp_rtclone(nullptr, iff, first, FIXED, 0x02, FMAC, nullptr, nullptr, 0, 1, 0, 0,
			      &frt, &fixed),
		  0);
	const uint8_t PREF[4] = {192, 0, 2, 9};
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = PREF;
	a.ia_dst_len = 24;
	a.ia_dst = NET;
	a.ia_plen = 24;
	a.ia_flags = IFAF_PREFERRED;
	ifa_t *pref = nullptr;
	ASSERT_EQ(arp_ifarequest(iff, 1, &a, &pref), 0);
	ASSERT_NE(pref, nullptr);
	rnh_t *res = first->ifa_dest_nh;
	EXPECT_EQ(pref->ifa_dest_nh, res);
	EXPECT_EQ(in_nh_ifa(res), pref);
	EXPECT_EQ(in_nh_ifa(first->ifa_bcast_nh), pref);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), pref);
	EXPECT_EQ(in_nh_ifa(fixed), first) << "an entry marked 0x02 keeps its source";
	ASSERT_EQ(del(PREF), 0);
	EXPECT_EQ(in_nh_ifa(res), first);
	EXPECT_EQ(in_nh_ifa(first->ifa_bcast_nh), first);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), first);
	arp_free((struct arpnh *)fixed, 1, 1);
	// 192.0.0.0/16 would hold 192.0.2.0/24.
	const uint8_t WIDE[4] = {192, 0, 0, 1}, WNET[4] = {192, 0, 0, 0};
	EXPECT_EQ(add(WIDE, WNET, 16), EADDRNOTAVAIL);
	EXPECT_EQ(iff->iff_ifas, first);
	EXPECT_EQ(first->ifa_next, nullptr);
}

// A change of an address's request flags replaces them, is reported to
// the routing socket's address listeners and, when it makes the address its subnet's preferred one,
// moves the subnet's source to it; a change that changes nothing reports
// nothing.
TEST_F(Arp, FlagChangeIsReportedAndMovesTheSource)
{
	// What the routing socket's address listeners are told.
	static std::vector<std::pair<int, void *>> told;
	auto listener = [](void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		told.push_back({event, obj});
		return 0;
	};
	told.clear();
	ASSERT_EQ(rts_ifaregister(0, listener, nullptr), 1);
	auto changed = [&](ifa_t *a) {
		bool seen = false;
		for (auto &t : told)
			seen |= t.first == IF_EV_CHANGE && t.second == a;
		told.clear();
		return seen;
	};
	ifa_t *first = iff->iff_ifas;
	const uint8_t SECOND[4] = {192, 0, 2, 9};
	ASSERT_EQ(add(SECOND, NET, 24), 0);
	ifa_t *second = first->ifa_next != nullptr ? first->ifa_next : iff->iff_ifas;
	ASSERT_NE(second, first);
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(in_nh_ifa(&an->an_rnh), first);
	changed(nullptr);
	struct in_ifa_args c{};
	c.ia_local_len = 32;
	c.ia_local = SECOND;
	c.ia_flags = IFAF_PREFERRED;
	ifa_t *out = nullptr;
	ASSERT_EQ(arp_ifarequest(iff, 2, &c, &out), 0);
	EXPECT_EQ(out, second);
	EXPECT_TRUE(second->ifa_flags & IFAF_PREFERRED);
	EXPECT_TRUE(changed(second)) << "the change was not reported";
	EXPECT_EQ(in_nh_ifa(first->ifa_dest_nh), second);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), second);
	ASSERT_EQ(arp_ifarequest(iff, 2, &c, &out), 0);
	EXPECT_FALSE(changed(second)) << "nothing changed, yet it was reported";
	ASSERT_EQ(del(SECOND), 0);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), first);
	rts_ifaregister(1, listener, nullptr);
}

// Bit 31 of the family's second flag word marks each address's broadcast
// next hop (kernel flag 0x400000) and reports it to the routing socket's
// next-hop listeners, both ways; the down bits left alone retype nothing.
TEST_F(Arp, BroadcastMarkFollowsTheFamilysBit)
{
	static std::vector<std::pair<int, void *>> told;
	auto listener = [](void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		told.push_back({event, obj});
		return 0;
	};
	told.clear();
	ASSERT_EQ(rts_nhregister(0, listener, nullptr), 1);
	rnh_t *b = iff->iff_ifas->ifa_bcast_nh;
	ASSERT_NE(b, nullptr);
	rtentry_t *sub = iff->iff_ifas->ifa_dest_nh->rnh_rt;
	uint64_t flags = ((struct in_ether_ext *)iff->iff_ext)->ie_arp_flags;
	const uint64_t BIT31 = 1ull << 63;
	for (bool on : {true, false}) {
		SCOPED_TRACE(on ? "set" : "cleared");
		told.clear();
		ASSERT_EQ(arp_iffchange(iff, 1500, on ? flags | BIT31 : flags & ~BIT31), 0);
		EXPECT_EQ((b->rnh_kflags & 0x400000u) != 0, on);
		bool reported = false;
		for (auto &t : told)
			reported |= t.first == 2 && t.second == b;
		EXPECT_TRUE(reported) << "the broadcast next hop's change was not reported";
		EXPECT_EQ(sub->rt_type, RTT_IF);
	}
	rts_nhregister(1, listener, nullptr);
}

// The family is reported changed after every change its configuration
// makes: an MTU or a flag change that leaves the down bits alone as much
// as a state change.
TEST_F(Arp, FamilyChangesAreReported)
{
	static std::vector<std::pair<int, void *>> told;
	auto listener = [](void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		told.push_back({event, obj});
		return 0;
	};
	ASSERT_EQ(rts_iffregister(0, listener, nullptr), 1);
	uint64_t flags = ((struct in_ether_ext *)iff->iff_ext)->ie_arp_flags;
	struct Row {
		const char *what;
		uint32_t mtu;
		uint64_t flags;
	} rows[] = {
	    {"MTU", 1400, flags},
	    {"bit 31 of the second word", 1400, flags ^ (1ull << 63)},
	    {"a first-word flag beside the down bits", 1400, flags ^ (1ull << 63) ^ 0x100},
	    {"down", 1400, flags | 0x4},
	    {"up", 1500, flags},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		told.clear();
		ASSERT_EQ(arp_iffchange(iff, r.mtu, r.flags), 0);
		EXPECT_EQ(in_ether_iff_mtu(iff), r.mtu);
		int n = 0;
		for (auto &t : told)
			n += t.first == 2 && t.second == iff;
		EXPECT_EQ(n, 1) << "the family's change was not reported once";
	}
	rts_iffregister(1, listener, nullptr);
}

// A new subnet's broadcast next hop is a unicast one towards
// ff:ff:ff:ff:ff:ff (directed broadcast) only when the family's second
// flag word has 0x400000 and the platform allows it (its arp_ifa_flag);
// otherwise it is the plain broadcast kind.
TEST_F(Arp, DirectedBroadcastNeedsTheFamilyFlagAndThePlatform)
{
	ASSERT_EQ(del(GUEST), 0);
	struct Row {
		bool family, platform;
		int type;
	} rows[] = {{false, false, RNH_BCAST},
		    {true, false, RNH_BCAST},
		    {false, true, RNH_BCAST},
		    {true, true, RNH_UNICAST}};
	const uint64_t DIRECTED = 0x400000ull << 32;
	uint64_t flags0 = iff->iff_flags;
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "family " << r.family << " platform " << r.platform);
		iff->iff_flags = r.family ? flags0 | DIRECTED : flags0 & ~DIRECTED;
		wek->wek_props->arp_ifa_flag = r.platform;
		int e = add(GUEST, NET, 24);
		wek->wek_props->arp_ifa_flag = 0;
		iff->iff_flags = flags0;
		ASSERT_EQ(e, 0);
		rtentry_t *brt = ip_rtfind(BCAST, 0xc9, IFX, 0, 0, rtb());
		ASSERT_NE(brt, nullptr);
		ASSERT_NE(brt->rt_nh, nullptr);
		EXPECT_EQ(brt->rt_nh, iff->iff_ifas->ifa_bcast_nh);
		EXPECT_EQ(brt->rt_nh->rnh_type, r.type);
		if (r.type == RNH_UNICAST) {
			auto *an = (struct arpnh *)brt->rt_nh;
			ASSERT_GE(an->an_rewrite_len, 6);
			EXPECT_EQ(0, memcmp(an->an_rewrite + an->an_mac_offset,
					    "\xff\xff\xff\xff\xff\xff", 6));
			// It is the address's, no neighbour: the purge of a family
			// going down with its unit leaves it, and the delete of the
			// subnet's last address frees it once.
			uint64_t up = ((struct in_ether_ext *)iff->iff_ext)->ie_arp_flags;
			int purging = arp_purging;
			arp_purging = 1;
			ifl.ifl_flags |= 0x1;
			ASSERT_EQ(arp_iffchange(iff, 1500, up | 0x4), 0);
			ifl.ifl_flags &= ~0x1u;
			ASSERT_EQ(arp_iffchange(iff, 1500, up), 0);
			arp_purging = purging;
			EXPECT_EQ(iff->iff_ifas->ifa_bcast_nh, &an->an_rnh);
			EXPECT_EQ(ip_rtfind(BCAST, 0xc9, IFX, 0, 0, rtb()), an->an_rnh.rnh_rt);
		}
		ASSERT_EQ(del(GUEST), 0);
		EXPECT_EQ(ip_rtfind(BCAST, 0xc9, IFX, 0, 0, rtb()), nullptr);
	}
	ASSERT_EQ(add(GUEST, NET, 24), 0);
}

// A neighbour whose address becomes one of ours goes in the same add:
// the delete a replication client gets of its host route carries route
// flag 0x200 (the entry gave way to a local address); an entry that goes
// with its subnet's last address does not.
TEST_F(Arp, NeighbourReplacedByOurAddressIsDeletedWithItsMark)
{
	ifstest::start_library();
	routecb_t rtcb{};
	rtcb.rtcb_slave_perms = 15;
	uint64_t want = 1ULL << RTS_IFSTATE_RT;
	ASSERT_EQ(rts_ifstate_client_open(&rtcb.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want,
					  0, 0, 0, 0, "t", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)rtcb.rtcb_ifs_client;
	// The route flags of rec's delete message, -1 when no delete of it came.
	auto deleted_flags = [&](struct ifstate *rec) {
		long flags = -1;
		while (struct ifstate *r = rts_ifstate_get_next(cl)) {
			if (r == rec && rts_ifsops_to_op(r->rts_ifs_ops, cl, r->rts_ifs_type) == 3) {
				struct mbuf *c = nullptr;
				EXPECT_EQ(rts_rtdelmput(rts_rt_ifstate_snapshot(r), rts_rt_ifstate_af(r),
							0, 0, &c),
					  0);
				if (c != nullptr) {
					flags = ((const rt_msg *)mtod(c, void *))->rt_flags;
					rtsm_mbuf_free(c);
				}
			}
			rts_ifstate_dispose(r, cl);
		}
		return flags;
	};
	const uint8_t SECOND[4] = {192, 0, 2, 9};
	struct Row {
		const char *what;
		bool becomes_ours;
	} rows[] = {{"the neighbour's address is added", true},
		    {"the subnet's last address goes", false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		input(request(PEER, SECOND, GUEST));
		struct arpnh *an = entry(SECOND);
		ASSERT_NE(an, nullptr);
		ASSERT_NE(an->an_rnh.rnh_rt, nullptr);
		struct ifstate *rec = an->an_rnh.rnh_rt->rt_ifstate;
		ASSERT_NE(rec, nullptr);
		deleted_flags(nullptr);
		if (row.becomes_ours) {
			ASSERT_EQ(add(SECOND, NET, 24), 0);
			EXPECT_EQ(entry(SECOND), nullptr);
			rtentry_t *lrt = ip_rtfind(SECOND, 0xc9, IFX, 0, 0, rtb());
			ASSERT_NE(lrt, nullptr);
			EXPECT_EQ(lrt->rt_nh->rnh_type, RNH_LOCAL);
			long f = deleted_flags(rec);
			ASSERT_GE(f, 0) << "no delete of the neighbour's route";
			EXPECT_TRUE(f & 0x200) << std::hex << f;
			ASSERT_EQ(del(SECOND), 0);
		} else {
			ASSERT_EQ(del(GUEST), 0);
			long f = deleted_flags(rec);
			ASSERT_GE(f, 0) << "no delete of the neighbour's route";
			EXPECT_FALSE(f & 0x200) << std::hex << f;
			ASSERT_EQ(add(GUEST, NET, 24), 0);
		}
		EXPECT_EQ(arp_cache_size, 0u);
	}
	deleted_flags(nullptr);
	rts_ifstate_client_close(cl);
}

TEST_F(Arp, DumpShowsQueuesAndEntries)
{
	std::vector<char> buf(4096);
	ASSERT_EQ(arp_dump_text(buf.data(), buf.size()), 0);
	std::string t(buf.data());
	EXPECT_EQ(t.find("CURR "), 0u);
	for (int q = 0; q < 4; q++)
		EXPECT_NE(t.find("QUEUE " + std::to_string(q) + "\n=======\n"), std::string::npos);
	EXPECT_EQ(t.find("Addr "), std::string::npos);
	input(request(PEER, HOST, GUEST));
	ASSERT_EQ(arp_dump_text(buf.data(), buf.size()), 0);
	t = buf.data();
	size_t q1 = t.find("QUEUE 1"), q2 = t.find("QUEUE 2");
	size_t at = t.find("Addr 192.0.2.1 Expire ");
	ASSERT_NE(at, std::string::npos);
	EXPECT_GT(at, q1);
	EXPECT_LT(at, q2);
	EXPECT_NE(t.find("L2[14]02:00:00:00:aa:01:52:54:00:12:34:56:08:00: 0 0\n"), std::string::npos)
	    << t;
	// An entry still being resolved has no rewrite: nothing after L2[0].
	const uint8_t W[4] = {192, 0, 2, 77};
	rnh_t *nh = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, W, &nh, nullptr), 0);
	ASSERT_EQ(arp_dump_text(buf.data(), buf.size()), 0);
	t = buf.data();
	at = t.find("Addr 192.0.2.77 Expire ");
	ASSERT_NE(at, std::string::npos) << t;
	std::string w = t.substr(at, t.find('\n', at) + 1 - at);
	EXPECT_NE(w.find(" L2[0] 0 0\n"), std::string::npos) << w;
	EXPECT_EQ(arp_dump_text(buf.data(), 40), ENOMEM);
	(void)BCAST;
}

// An unnumbered unit (fxp1, index 702) borrowing the fixture's family
// as its donor: neighbours outside its own (absent) subnets are learned
// through the donor's, purged, renewed and announced with it.
constexpr uint32_t BIFX = 702;
const uint8_t BOWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x57};
std::vector<std::vector<uint8_t>> bframes;

int bcapture(ifd_t *, struct mbuf *m)
{
	std::vector<uint8_t> b(m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b.data());
	bframes.push_back(b);
	m_freem(m);
	return 0;
}

struct ArpUnnum : Arp {
	ifd_t bdev{};
	ifl_t bifl{};
	iff_t *biff = nullptr;
	void SetUp() override
	{
		Arp::SetUp();
		if (IsSkipped())
			return;
		bframes.clear();
		auto *rec = (struct ether_lladdr_rec *)bdev.ifd_lladdr_recs[0];
		memcpy(rec->la_addr, BOWN, 6);
		bdev.ifd_media.ifm_mtu = 1514;
		bdev.ifd_media.ifm_hdrlen = 14;
		bdev.ifd_procs.devoutput = bcapture;
		strcpy(bdev.ifd_name, "fxp1");
		bifl.ifl_dev = &bdev;
		bifl.ifl_mtu = 1514;
		bifl.ifl_index = BIFX;
		struct in_ether_iff_req req{};
		req.ir_base.fr_af = 2;
		ASSERT_EQ(in_ether_iffconfig(&bifl, nullptr, 1, &req, &biff, nullptr), 0);
		bifl.ifl_iffs = biff;
		ASSERT_EQ(itable32_insert(iftable[0], &bifl, BIFX), 0);
		ASSERT_EQ(itable32_insert(iftable[2], biff, BIFX), 0);
		ASSERT_EQ(iff_unnum_borrower_alloc(biff, IFX, 0), 0);
		biff->iff_flags |= IFF_F_UNNUMBERED;
		ASSERT_EQ(iff_unnum_attach(biff, iff_unnum_handle_donor_ifa_update), 0);
		memset(arp_stats, 0, sizeof arp_stats);
		frames.clear();
	}
	void TearDown() override
	{
		if (biff != nullptr) {
			for (int q = 0; q < ARP_NQUEUES; q++)
				for (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr),
						  *next;
				     an != nullptr; an = next) {
					next = arp_node_get_next_expiry_node(&arpnh_roots[q], an);
					if (an->an_rnh.rnh_iff == biff) {
						arp_dequeue(an);
						arp_free(an, 1, 1);
					}
				}
			iff_unnum_cleanup_nhs_table(biff);
			iff_unnum_detach(biff);
			iff_unnum_borrower_free(biff);
			biff->iff_flags &= ~(uint64_t)IFF_F_UNNUMBERED;
			itable32_remove(iftable[2], BIFX);
			itable32_remove(iftable[0], BIFX);
			bifl.ifl_iffs = nullptr;
			in_ether_iffconfig(&bifl, biff, 3, nullptr, nullptr, nullptr);
		}
		Arp::TearDown();
	}
	void binput(const ArpPkt &p) { in_arpinput(biff, to_mbuf(p.bytes(), BIFX), nullptr); }
	struct arpnh *bentry(const uint8_t *addr)
	{
		rtentry_t *rt = ip_rtfind(addr, 0xc9, BIFX, 0, 0, rtb());
		rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
		return nh != nullptr && nh->rnh_type == RNH_UNICAST && nh->rnh_iff == biff
			       ? (struct arpnh *)nh
			       : nullptr;
	}
	// The ARP packets the borrower's device sent, without their header.
	std::vector<std::vector<uint8_t>> sent()
	{
		std::vector<std::vector<uint8_t>> v;
		for (auto &f : bframes)
			if (f.size() >= 14 + 28 && f[12] == 0x08 && f[13] == 0x06)
				v.emplace_back(f.begin() + 14, f.begin() + 14 + 28);
		return v;
	}
};

// Each row: a sender on the donor's subnet or outside every subnet asks
// the unnumbered unit for the donor's address; it is learned on the
// unnumbered unit (counted as such) and answered with that unit's MAC.
TEST_F(ArpUnnum, NeighboursAreLearnedThroughTheDonorAndAnswered)
{
	struct Row {
		const char *what;
		uint8_t spa[4];
		bool via_subnet;
	};
	const Row rows[] = {
	    {"on the donor's subnet", {192, 0, 2, 1}, true},
	    {"outside every subnet", {203, 0, 113, 9}, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		memset(arp_stats, 0, sizeof arp_stats);
		bframes.clear();
		binput(request(PEER, r.spa, GUEST));
		EXPECT_EQ(counted(32), 1);
		EXPECT_EQ(counted(33), 1);
		EXPECT_EQ(counted(35), 1);
		EXPECT_EQ(counted(1), 1);
		EXPECT_EQ(counted(17), 0);
		struct arpnh *an = bentry(r.spa);
		ASSERT_NE(an, nullptr);
		EXPECT_EQ(memcmp(an->an_rewrite + an->an_mac_offset, PEER, 6), 0);
		EXPECT_EQ(entry(r.spa), nullptr) << "learned on the donor's unit";
		rtentry_t *host = ip_rtfind(r.spa, 0xc9, BIFX, 0, 0, rtb());
		ASSERT_NE(host, nullptr);
		EXPECT_FALSE(host->rt_flags & 0x2) << "a learned route marked as a user's";
		auto out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(be16dec(&out[0][6]), 2);
		EXPECT_EQ(memcmp(&out[0][8], BOWN, 6), 0);
		EXPECT_EQ(memcmp(&out[0][14], GUEST, 4), 0);
		EXPECT_EQ(memcmp(&out[0][24], r.spa, 4), 0);
		// Heard again, the entry is refreshed, not learned twice.
		binput(request(PEER, r.spa, GUEST));
		EXPECT_EQ(counted(35), 1);
		EXPECT_EQ(bentry(r.spa), an);
	}
	EXPECT_TRUE(frames.empty()) << "the donor's device answered";
}

// A donor address configured with a MAC of its own is answered with that
// MAC on the unnumbered unit too, and claims of it are no conflict there.
TEST_F(ArpUnnum, DonorAddressWithItsOwnMac)
{
	const uint8_t V[4] = {192, 0, 2, 5}, VMAC[6] = {0x02, 0, 0, 0, 0xbb, 0xc5};
	const uint8_t FAR[4] = {203, 0, 113, 9};
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = V;
	a.ia_dst_len = 24;
	a.ia_dst = NET;
	a.ia_plen = 24;
	a.ia_other_len = 48;
	a.ia_other = VMAC;
	ifa_t *out = nullptr;
	ASSERT_EQ(arp_ifarequest(iff, 1, &a, &out), 0);
	bframes.clear();
	binput(request(PEER, FAR, V));
	auto got = sent();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(be16dec(&got[0][6]), 2);
	EXPECT_EQ(memcmp(&got[0][8], VMAC, 6), 0);
	EXPECT_EQ(memcmp(&got[0][14], V, 4), 0);
	bframes.clear();
	binput(request(PEER, FAR, GUEST));
	got = sent();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(memcmp(&got[0][8], BOWN, 6), 0) << "the unit's own MAC for the others";
	memset(arp_stats, 0, sizeof arp_stats);
	binput(request(PEER, V, V));
	EXPECT_EQ(counted(19), 0);
	ASSERT_EQ(del(V), 0);
}

// Static entries on the unnumbered unit, one row per request: only user
// entries are taken (any on a replica) and only others deleted; their
// subnet is the donor's, or outside it the donor's primary address; without
// a MAC the entry is resolved with two requests from the donor's address.
TEST_F(ArpUnnum, StaticEntriesThroughTheDonor)
{
	const uint8_t IN[4] = {192, 0, 2, 40}, FAR[4] = {203, 0, 113, 20};
	std::vector<uint8_t> g = link_gw(PEER);
	auto req = [&](int op, const uint8_t *addr, uint8_t type, bool with_mac, rtentry_t **out) {
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = addr;
		rq.rq_type = type;
		rq.rq_nh_ifindex = BIFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_index = 0x3200;   // the master's, read on a replica only
		rq.rq_gw = with_mac ? g.data() : nullptr;
		struct rt_iff_req ir = {rtb(), op, &rq, out};
		return arp_rtrequest(op, &ir);
	};
	auto user_route = [&](const uint8_t *addr) { return ip_rtfind(addr, 1, BIFX, 0, 0, rtb()); };
	auto drop_user = [&](const uint8_t *addr) {
		if (rtentry_t *u = user_route(addr))
			rt_delete(rtb(), u);
	};
	struct Row {
		const char *what;
		int op;
		const uint8_t *addr;
		uint8_t type;
		bool mac, replica;
		int err;
	} rows[] = {
	    {"interface host route refused", 1, IN, 9, true, false, EOPNOTSUPP},
	    {"... but taken on a replica", 1, IN, 9, true, true, 0},
	    {"user delete refused", 3, IN, 1, true, false, EOPNOTSUPP},
	    {"get refused", 4, IN, 1, true, false, EOPNOTSUPP},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		rtentry_t *out = nullptr;
		EXPECT_EQ(req(r.op, r.addr, r.type, r.mac, &out), r.err);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		if (struct arpnh *an = bentry(r.addr))
			arp_free(an, 1, 1);
	}
	// On the donor's subnet, with a MAC: a resolved entry from the donor's
	// address, its user route marked.
	rtentry_t *out = nullptr;
	ASSERT_EQ(req(1, IN, RTT_USER, true, &out), 0);
	struct arpnh *an = bentry(IN);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_queue, 1);
	EXPECT_EQ(in_nh_ifa(&an->an_rnh), iff->iff_ifas);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->rt_type, RTT_USER);
	EXPECT_TRUE(out->rt_flags & 0x2);
	EXPECT_EQ(out->rt_nh, &an->an_rnh);
	EXPECT_EQ(req(1, IN, RTT_USER, true, &out), EEXIST);
	drop_user(IN);
	arp_free(an, 1, 1);
	// Outside every subnet, without a MAC: held, two requests from GUEST.
	bframes.clear();
	ASSERT_EQ(req(1, FAR, RTT_USER, false, &out), 0);
	rtentry_t *own = ip_rtfind(FAR, 0xc9, BIFX, 0, 0, rtb());
	ASSERT_NE(own, nullptr);
	an = (struct arpnh *)own->rt_nh;
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	EXPECT_EQ(an->an_queue, 3);
	auto got = sent();
	ASSERT_EQ(got.size(), 2u);
	for (auto &a : got) {
		EXPECT_EQ(be16dec(&a[6]), 1);
		EXPECT_EQ(memcmp(&a[14], GUEST, 4), 0);
		EXPECT_EQ(memcmp(&a[24], FAR, 4), 0);
	}
	drop_user(FAR);
	arp_dequeue(an);
	arp_free(an, 1, 1);
	// A learned neighbour taken as a user entry: a user route of its own on
	// the same entry.
	binput(request(PEER, FAR, GUEST));
	an = bentry(FAR);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(req(1, FAR, RTT_USER, true, &out), 0);
	ASSERT_NE(user_route(FAR), nullptr);
	EXPECT_EQ(user_route(FAR)->rt_nh, &an->an_rnh);
	EXPECT_EQ(bentry(FAR), an);
	drop_user(FAR);
	// Without a donor nothing is made.
	itable32_remove(iftable[0], IFX);
	EXPECT_EQ(req(1, IN, RTT_USER, true, &out), ENOENT);
	itable32_insert(iftable[0], &ifl, IFX);
}

// A user entry's own host route: type 9, or 12 while the source address
// is down on a numbered unit; an unnumbered unit borrows the donor's address, and
// the donor's state does not retype the borrower's route (type 9).
TEST_F(ArpUnnum, UserEntryHostRouteTypeFollowsItsSource)
{
	const uint8_t IN[4] = {192, 0, 2, 41};
	std::vector<uint8_t> g = link_gw(PEER);
	struct Row {
		const char *what;
		uint32_t ifx;
		bool src_down;
		uint8_t want;
	} rows[] = {
	    {"numbered unit, source up", IFX, false, 9},
	    {"numbered unit, source down", IFX, true, 12},
	    {"unnumbered unit, donor's address down", BIFX, true, 9},
	};
	const uint16_t down = 0x4;   // the address's down flag
	ifa_t *src = iff->iff_ifas;
	ASSERT_NE(src, nullptr);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = IN;
		rq.rq_type = RTT_USER;
		rq.rq_nh_ifindex = r.ifx;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		if (r.src_down)
			src->ifa_flags |= down;
		int e = arp_rtrequest(1, &ir);
		src->ifa_flags &= (uint16_t)~down;
		ASSERT_EQ(e, 0);
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(out->rt_type, RTT_USER);
		rnh_t *nh = out->rt_nh;
		ASSERT_NE(nh, nullptr);
		ASSERT_NE(nh->rnh_rt, nullptr);
		ASSERT_NE(nh->rnh_rt, out);
		EXPECT_EQ(nh->rnh_rt->rt_type, r.want);
		rt_delete(rtb(), out);
		arp_dequeue((struct arpnh *)nh);
		arp_free((struct arpnh *)nh, 1, 1);
	}
}

// A user's static entry on the unnumbered unit, made and deleted through
// route requests: the delete reaches the family, whose entry goes back to
// a learned one (asked for again) instead of staying permanent with no
// user route.
TEST_F(ArpUnnum, RouteDeleteOfAStaticEntryReachesTheFamily)
{
	const uint8_t IN[4] = {192, 0, 2, 40};
	std::vector<uint8_t> g = link_gw(PEER);
	auto request = [&](int op, uint16_t plen, const uint8_t *addr, uint8_t kind) {
		struct rt_req rq{};
		rq.rq_plen = plen;
		rq.rq_prefix = addr;
		rq.rq_type = RTT_USER;
		rq.rq_nh_ifindex = BIFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_flags = ARPF_PERMANENT;
		rq.rq_gw = kind == 8 ? g.data() : nullptr;
		rq.rq_info_kind = kind;
		rtentry_t *out = nullptr;
		return rt_request(rtb(), op, &rq, nullptr, &out, nullptr, nullptr, nullptr);
	};
	ASSERT_EQ(request(1, 32, IN, 8), 0);
	struct arpnh *an = bentry(IN);
	ASSERT_NE(an, nullptr);
	EXPECT_TRUE(an->an_rnh.rnh_flags & ARPF_PERMANENT);
	ASSERT_NE(ip_rtfind(IN, 1, BIFX, 0, 0, rtb()), nullptr);
	bframes.clear();
	EXPECT_EQ(request(3, 32, IN, 0), 0);
	EXPECT_EQ(ip_rtfind(IN, 1, BIFX, 0, 0, rtb()), nullptr);
	ASSERT_EQ(bentry(IN), an);
	EXPECT_FALSE(an->an_rnh.rnh_flags & ARPF_PERMANENT);
	auto got = sent();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(be16dec(&got[0][6]), 1);
	EXPECT_EQ(memcmp(&got[0][24], IN, 4), 0);
	arp_dequeue(an);
	arp_free(an, 1, 1);
}

// A replica applies its master's next-hop requests for neighbours of the
// unnumbered unit: an unresolved entry with the master's index under the
// donor's route for the address (or its primary address), from GUEST.
TEST_F(ArpUnnum, ReplicaNeighbourRequests)
{
	auto sin = [](const uint8_t *a, uint8_t len = 16) {
		struct sockaddr_in s = {len, 2, 0, {a[0], a[1], a[2], a[3]}, {}};
		return s;
	};
	const uint8_t IN[4] = {192, 0, 2, 50}, FAR[4] = {203, 0, 113, 21};
	struct Row {
		const char *what;
		bool replica;
		bool numbered;
		const uint8_t *addr;
		uint8_t len;
		uint32_t index;
		int err;
	} rows[] = {
	    {"not a replica", false, false, IN, 16, 0x3100, EOPNOTSUPP},
	    {"a numbered family", true, true, IN, 16, 0x3101, EOPNOTSUPP},
	    {"no address", true, false, nullptr, 16, 0x3102, EOPNOTSUPP},
	    {"16 bits of address", true, false, IN, 6, 0x3103, EINVAL},
	    {"on the donor's subnet", true, false, IN, 16, 0x3104, 0},
	    {"outside every subnet", true, false, FAR, 16, 0x3105, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct sockaddr_in a = sin(r.addr != nullptr ? r.addr : IN, r.len);
		rnh_t *nh = nullptr;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.replica;
		int e = arp_nhrequest(rtb(), r.numbered ? iff : biff, RNH_UNICAST, 0, 0,
				      r.addr != nullptr ? (struct sockaddr *)&a : nullptr, r.index, 0,
				      0, nullptr, nullptr, &nh);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		EXPECT_EQ(e, r.err);
		EXPECT_EQ(nh != nullptr, r.err == 0);
		if (nh == nullptr)
			continue;
		EXPECT_EQ(nh->rnh_type, RNH_HOLD);
		EXPECT_EQ(nh->rnh_index, r.index);
		EXPECT_EQ(nh->rnh_iff, biff);
		EXPECT_EQ(in_nh_ifa(nh), iff->iff_ifas);
		rtentry_t *own = ip_rtfind(r.addr, 0xc9, BIFX, 0, 0, rtb());
		ASSERT_NE(own, nullptr);
		EXPECT_EQ(own->rt_nh, nh);
		arp_free((struct arpnh *)nh, 1, 1);
	}
	// No donor: 2.
	struct sockaddr_in a = sin(IN);
	rnh_t *nh = nullptr;
	itable32_remove(iftable[0], IFX);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(arp_nhrequest(rtb(), biff, RNH_UNICAST, 0, 0, (struct sockaddr *)&a, 0x3106, 0, 0,
				nullptr, nullptr, &nh),
		  ENOENT);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	itable32_insert(iftable[0], &ifl, IFX);
}

// A loopback donor: its addresses have local routes only, none on its
// unit. A borrower still finds them: a neighbour asking for one is
// answered and learned under it, a stranger claiming one is a conflict,
// and a replica's request for a neighbour outside every subnet takes it
// as the entry's source.
TEST_F(ArpUnnum, LoopbackDonorsAddressesAreFoundByTheirLocalRoutes)
{
	constexpr uint32_t LIFX = 703;
	const uint8_t LO[4] = {10, 9, 9, 1}, FAR[4] = {203, 0, 113, 21},
		      REPL[4] = {203, 0, 113, 22};
	auto *un = (struct iff_unnum *)iff_unnum_rec(biff);
	ASSERT_NE(un, nullptr);
	ifd_t ldev{};
	strcpy(ldev.ifd_name, "lo0");
	ifl_t lo{};
	lo.ifl_index = LIFX;
	lo.ifl_dev = &ldev;
	iff_t flo{};
	flo.iff_ifl = &lo;
	flo.iff_af = 2;
	flo.iff_procs = &in_loop_procs;
	lo.ifl_iffs = &flo;
	in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = LO;
	a.ia_plen = 32;
	ASSERT_EQ(itable32_insert(iftable[0], &lo, LIFX), 0);
	// The borrower borrows from the loopback until the test ends, however
	// it ends.
	struct Lend {
		struct iff_unnum *un;
		uint32_t was;
		iff_t *flo;
		in_ifa_args *a;
		~Lend()
		{
			un->iff_un_donor_idx = was;
			ifa_t *gone = nullptr;
			in_loop_ifarequest(flo, 3, a, &gone);
			itable32_remove(iftable[0], LIFX);
		}
	} lend{un, un->iff_un_donor_idx, &flo, &a};
	un->iff_un_donor_idx = LIFX;
	ifa_t *la = nullptr;
	ASSERT_EQ(in_loop_ifarequest(&flo, 1, &a, &la), 0);
	ASSERT_NE(la, nullptr);
	EXPECT_EQ(arp_unit_host_route(rtb(), LO, LIFX), nullptr) << "no host route on its unit";
	EXPECT_EQ(ip_rtmatch(3, LO, LIFX, rtb()), nullptr);

	memset(arp_stats, 0, sizeof arp_stats);
	bframes.clear();
	binput(request(PEER, FAR, LO));
	EXPECT_EQ(counted(17), 0);
	struct arpnh *an = bentry(FAR);
	EXPECT_NE(an, nullptr) << "learned under the donor address's local route";
	if (an != nullptr) {
		EXPECT_EQ(in_nh_ifa(&an->an_rnh), la);
		arp_dequeue(an);
		arp_free(an, 1, 1);
	}
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(be16dec(&out[0][6]), 2);
	EXPECT_EQ(memcmp(&out[0][14], LO, 4), 0);

	// A stranger claiming the donor's address is a conflict, not a
	// neighbour: counted, defended, nothing learned.
	memset(arp_stats, 0, sizeof arp_stats);
	bframes.clear();
	binput(request(PEER, LO, LO));
	EXPECT_EQ(counted(19), 1);
	EXPECT_EQ(counted(35), 0);
	EXPECT_EQ(ip_rtfind(LO, 0xc9, BIFX, 0, 0, rtb()), nullptr) << "our address as a neighbour";
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(be16dec(&out[0][6]), 2);
	EXPECT_EQ(memcmp(&out[0][14], LO, 4), 0);

	struct sockaddr_in s = {16, 2, 0, {REPL[0], REPL[1], REPL[2], REPL[3]}, {}};
	rnh_t *nh = nullptr;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	int e = arp_nhrequest(rtb(), biff, RNH_UNICAST, 0, 0, (struct sockaddr *)&s, 0x3107, 0, 0,
			      nullptr, nullptr, &nh);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(e, 0);
	if (nh != nullptr) {
		EXPECT_EQ(nh->rnh_type, RNH_HOLD);
		EXPECT_EQ(nh->rnh_index, 0x3107u);
		EXPECT_EQ(in_nh_ifa(nh), la);
		arp_free((struct arpnh *)nh, 1, 1);
	}
}

TEST_F(ArpUnnum, NoDonorAndAddressesNotTheDonorsAreRefused)
{
	const uint8_t OTHER[4] = {203, 0, 113, 1}, FAR[4] = {203, 0, 113, 9};
	// A target that is none of the donor's addresses: nothing to learn
	// the sender from.
	binput(request(PEER, FAR, OTHER));
	EXPECT_EQ(counted(17), 1);
	EXPECT_EQ(bentry(FAR), nullptr);
	EXPECT_TRUE(sent().empty());
	// A family whose donor is gone counts the packet and keeps nothing.
	itable32_remove(iftable[0], IFX);
	binput(request(PEER, FAR, GUEST));
	itable32_insert(iftable[0], &ifl, IFX);
	EXPECT_EQ(counted(3), 1);
	EXPECT_EQ(counted(0), 1) << "counted as received";
	EXPECT_EQ(bentry(FAR), nullptr);
}

// A family bound to one donor address answers for that one alone, unless
// it is told to answer for any local address: then a request for another
// of the router's addresses is answered and its sender learned too.
TEST_F(ArpUnnum, AnyLocalAddressOptionWidensTheTargets)
{
	const uint8_t G2[4] = {198, 51, 100, 2}, NET2[4] = {198, 51, 100, 0};
	ASSERT_EQ(add(G2, NET2, 24), 0);
	auto *un = (struct iff_unnum *)biff->iff_unnum;
	ASSERT_NE(un, nullptr);
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && memcmp(l, GUEST, 4) == 0)
			un->iff_un_donor_ifa = a;
	}
	ASSERT_NE(un->iff_un_donor_ifa, nullptr);
	struct Row {
		uint8_t option;
		const uint8_t *target;
		bool answered;
	} rows[] = {{0, GUEST, true}, {0, G2, false}, {1, G2, true}, {1, GUEST, true}};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "option " << (int)r.option << " target "
						<< (int)r.target[0]);
		un->iff_un_option = r.option;
		memset(arp_stats, 0, sizeof arp_stats);
		bframes.clear();
		binput(request(PEER, HOST, r.target));
		auto out = sent();
		ASSERT_EQ(out.size(), r.answered ? 1u : 0u);
		EXPECT_EQ(counted(1), r.answered ? 1 : 0);
		if (r.answered) {
			EXPECT_EQ(memcmp(&out[0][8], BOWN, 6), 0);
			EXPECT_EQ(memcmp(&out[0][14], r.target, 4), 0);
			EXPECT_NE(bentry(HOST), nullptr);
		}
		if (struct arpnh *an = bentry(HOST)) {
			arp_dequeue(an);
			arp_free(an, 1, 1);
		}
	}
	un->iff_un_option = 0;
	un->iff_un_donor_ifa = nullptr;
	ASSERT_EQ(del(G2), 0);
}

TEST_F(ArpUnnum, PurgeRenewAndAnnounceReachTheBorrowersEntries)
{
	const uint8_t FAR[4] = {203, 0, 113, 9};
	binput(request(PEER, FAR, GUEST));
	ASSERT_NE(bentry(FAR), nullptr);
	// A new address: the entry is told again and the donor's address is
	// announced on the unnumbered unit.
	bframes.clear();
	arp_ifaddrchange(biff);
	bool announced = false;
	for (auto &a : sent())
		announced |= be16dec(&a[6]) == 1 && memcmp(&a[14], GUEST, 4) == 0 &&
			     memcmp(&a[24], GUEST, 4) == 0 && memcmp(&a[8], BOWN, 6) == 0;
	EXPECT_TRUE(announced);
	ASSERT_NE(bentry(FAR), nullptr);
	// The link goes down with purging on: the borrower's entry goes.
	arp_purge(biff);
	EXPECT_EQ(bentry(FAR), nullptr);
	EXPECT_EQ(arp_cache_size, 0u);
}

} // namespace

namespace {

// VRRP on the fixture's unit: the address 192.0.2.2 in group 7.
struct ArpVrrpStates : Arp {
	const uint8_t VMAC[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, 0x07};
	ifa_t *ifa = nullptr;
	void SetUp() override
	{
		Arp::SetUp();
		if (IsSkipped())
			return;
		ifa = iff->iff_ifas;
		ASSERT_NE(ifa, nullptr);
		ASSERT_EQ(ifa->ifa_vrrp_state, ARP_VRRP_NONE) << "a new address is in a VRRP state";
	}
	void TearDown() override
	{
		arp_vrrp_aware = 0;
		Arp::TearDown();
	}
	void state(uint8_t s)
	{
		ifa->ifa_vrrp_state = s;
		ifa->ifa_vrrp_group = 7;
		arp_flush_vrrp_nexthops(ifa, 7, s);
		arp_update_iff_vrrp(iff, 7, s == ARP_VRRP_MASTER);
	}
	static const uint8_t *src_mac(const struct arpnh *an)
	{
		return an->an_rewrite + an->an_mac_offset + 6;
	}
};

// A neighbour learned from a request for a master's address is bound to
// the group; with awareness the master sends with the virtual MAC, the
// backup with the unit's own, and leaving VRRP unbinds; the family's word
// follows mastership.
TEST_F(ArpVrrpStates, StatesResourceBoundNeighbours)
{
	state(ARP_VRRP_MASTER);
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_MASTER | 7u);
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_vrrp_resolved, 1);
	EXPECT_EQ(an->an_vrrp_group, 7);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6)) << "the virtual MAC without awareness";
	arp_vrrp_aware = 1;
	state(ARP_VRRP_MASTER);
	EXPECT_EQ(0, memcmp(src_mac(an), VMAC, 6));
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_MASTER | IFF_VRRP_VMAC | 7u);
	const uint8_t *rw = nullptr;
	EXPECT_EQ(iff->iff_procs->getrewrite(&an->an_rnh, 2, &rw), 12);
	state(ARP_VRRP_BACKUP);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
	EXPECT_EQ(an->an_vrrp_resolved, 1) << "the backup's neighbour was unbound";
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_VMAC) << "the word kept the group";
	state(ARP_VRRP_NONE);
	EXPECT_EQ(an->an_vrrp_resolved, 0);
	EXPECT_EQ(entry(HOST), an);
}

// Every source change the VRRP state or the awareness switch makes is
// reported on the neighbour (and the switch reports the family); leaving
// VRRP from a master with awareness unbinds the neighbour and gives it the
// unit's MAC at once; the switch leaves unbound neighbours alone.
std::vector<std::pair<int, void *>> vrrp_told;
int tell_vrrp(void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	vrrp_told.push_back({event, obj});
	return 0;
}

TEST_F(ArpVrrpStates, SourceChangesAreReported)
{
	char name0[sizeof dev.ifd_name];
	memcpy(name0, dev.ifd_name, sizeof name0);
	strcpy(dev.ifd_name, "ge-0/0/1");
	ifd_add(&dev);
	ifl_add(&dev, &ifl);
	ASSERT_EQ(rts_nhregister(0, tell_vrrp, nullptr), 1);
	ASSERT_EQ(rts_iffregister(0, tell_vrrp, nullptr), 1);
	state(ARP_VRRP_MASTER);
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_vrrp_resolved, 1);
	auto told = [&](void *obj) {
		return std::count(vrrp_told.begin(), vrrp_told.end(), std::make_pair(2, obj));
	};
	vrrp_told.clear();
	arp_vrrp_aware = 1;
	arp_vrrp_change_nexthops();
	EXPECT_EQ(0, memcmp(src_mac(an), VMAC, 6));
	EXPECT_EQ(told(&an->an_rnh), 1) << "the neighbour's new source was not reported";
	EXPECT_EQ(told(iff), 1) << "the family's virtual-MAC bit was not reported";
	vrrp_told.clear();
	state(ARP_VRRP_NONE);
	EXPECT_EQ(an->an_vrrp_resolved, 0);
	EXPECT_EQ(an->an_vrrp_group, 0);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6)) << "an unbound neighbour kept the virtual MAC";
	EXPECT_GE(told(&an->an_rnh), 1);
	// Unbound, the neighbour is not the switch's business any more.
	vrrp_told.clear();
	arp_vrrp_aware = 0;
	arp_vrrp_change_nexthops();
	arp_vrrp_aware = 1;
	arp_vrrp_change_nexthops();
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
	EXPECT_EQ(told(&an->an_rnh), 0);
	rts_nhregister(1, tell_vrrp, nullptr);
	rts_iffregister(1, tell_vrrp, nullptr);
	ifl_remove(&ifl);
	ifl.ifl_dev = &dev;
	ifd_remove(&dev);
	memcpy(dev.ifd_name, name0, sizeof name0);
}

// The family's VRRP word: a master of a second group is logged with the
// group it replaces and the family reported changed, with or without
// awareness; leaving mastership without a group recorded is logged and
// changes nothing.
TEST_F(ArpVrrpStates, FamilyWordConflictsAreLogged)
{
	int level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	ASSERT_EQ(rts_iffregister(0, tell_vrrp, nullptr), 1);
	fake::console.clear();
	vrrp_told.clear();
	arp_update_iff_vrrp(iff, 0, 0);
	EXPECT_NE(fake::console.find("arp_update_iff_vrrp: IFF fxp0 doesn't have a vrrp group "
				     "configured\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(arp_iff_vrrp_word(iff), 0u);
	EXPECT_TRUE(vrrp_told.empty());
	arp_update_iff_vrrp(iff, 7, 1);
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_MASTER | 7u);
	EXPECT_EQ(vrrp_told.size(), 1u) << "a new master without awareness was not reported";
	EXPECT_EQ(fake::console.find("already has"), std::string::npos) << "no group was recorded";
	arp_update_iff_vrrp(iff, 7, 1);
	EXPECT_EQ(fake::console.find("already has"), std::string::npos) << "the same group again";
	arp_update_iff_vrrp(iff, 9, 1);
	EXPECT_NE(fake::console.find("arp_update_iff_vrrp: IFF already has a vrrp group 7 "
				     "configured\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_MASTER | 9u);
	rts_iffregister(1, tell_vrrp, nullptr);
	configured_log_level = level;
}

// A neighbour answering with the group's own virtual MAC goes when the
// router becomes master; once master, such a sender is not learned and
// its replies are dropped.
TEST_F(ArpVrrpStates, TheGroupsOwnVirtualMacIsNotANeighbour)
{
	arp_vrrp_aware = 1;
	state(ARP_VRRP_BACKUP);
	input(request(VMAC, HOST, GUEST));
	ASSERT_NE(entry(HOST), nullptr);
	EXPECT_EQ(entry(HOST)->an_vrrp_resolved, 1) << "a backup's neighbour was not bound";
	state(ARP_VRRP_MASTER);
	EXPECT_EQ(entry(HOST), nullptr) << "the virtual MAC stayed a neighbour";
	frames.clear();
	input(request(VMAC, HOST, GUEST));
	EXPECT_EQ(entry(HOST), nullptr);
	EXPECT_TRUE(frames.empty()) << "the group's own MAC was answered";
}

// An address change with flag 0x1000 carries only the VRRP state: the
// request's attachment 227 gives state and group, the neighbours and the
// family's word follow, the address's other flags stay.
TEST_F(ArpVrrpStates, ChangeRequestWithTheVrrpAttachment)
{
	input(request(PEER, HOST, GUEST));
	ASSERT_NE(entry(HOST), nullptr);
	arp_vrrp_aware = 1;
	struct rts_msg_info info{};
	info.code = 227;
	struct rts_msg_info *items[1] = {&info};
	struct rts_hdr h{};
	h.rtm_info.items = items;
	h.rtm_info.count = 1;
	Serving serving(8, 2);
	serving.rtcb.rtcb_cur_env = &h;
	uint16_t flags = ifa->ifa_flags;
	const struct {
		uint8_t state, group;
		bool vmac, bound;
		uint32_t word;
	} rows[] = {
	    {ARP_VRRP_BACKUP, 7, false, false, 0},
	    {ARP_VRRP_MASTER, 7, true, true, IFF_VRRP_MASTER | IFF_VRRP_VMAC | 7u},
	    {ARP_VRRP_BACKUP, 7, false, true, IFF_VRRP_VMAC},
	    {ARP_VRRP_NONE, 7, false, false, IFF_VRRP_VMAC},
	};
	for (const auto &r : rows) {
		info.body.raw[0] = r.state;
		info.body.raw[1] = r.group;
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = GUEST;
		a.ia_flags = 0x1000;
		ifa_t *out = nullptr;
		ASSERT_EQ(arp_ifarequest(iff, 2, &a, &out), 0) << (int)r.state;
		EXPECT_EQ(out, ifa);
		EXPECT_EQ(ifa->ifa_vrrp_state, r.state);
		EXPECT_EQ(ifa->ifa_vrrp_group, r.group);
		EXPECT_EQ(ifa->ifa_flags, flags) << "a VRRP change touched the address's flags";
		struct arpnh *an = entry(HOST);
		ASSERT_NE(an, nullptr);
		if (r.state == ARP_VRRP_MASTER && !an->an_vrrp_resolved) {
			// Bound on the next request the neighbour sends.
			input(request(PEER, HOST, GUEST));
			ASSERT_EQ(arp_ifarequest(iff, 2, &a, &out), 0);
			an = entry(HOST);
		}
		EXPECT_EQ(an->an_vrrp_resolved, r.bound) << (int)r.state;
		EXPECT_EQ(memcmp(src_mac(an), VMAC, 6) == 0, r.vmac) << (int)r.state;
		EXPECT_EQ(arp_iff_vrrp_word(iff), r.word) << (int)r.state;
	}
	h.rtm_info.count = 0;
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = GUEST;
	a.ia_flags = 0x1000;
	ifa_t *out = nullptr;
	EXPECT_EQ(arp_ifarequest(iff, 2, &a, &out), EINVAL) << "no attachment, no change";
}

// Requests for an address routed elsewhere (a proxied prefix) are
// answered for the VRRP address's group: the virtual MAC while master,
// nothing as backup, the unit's MAC without VRRP.
TEST_F(ArpVrrpStates, AnswersForOtherRoutersFollowTheState)
{
	const uint8_t FAR[4] = {198, 51, 100, 7}, FARNET[4] = {198, 51, 100, 0};
	rtentry_t *proxied = rt_add(rtb(), 24, FARNET, 0, RTT_USER, 0, 0x200,
				    rtb()->rtb_discard_nh, nullptr);
	ASSERT_NE(proxied, nullptr);
	const struct {
		uint8_t state;
		const uint8_t *mac;   // NULL: no answer
	} rows[] = {
	    {ARP_VRRP_MASTER, VMAC}, {ARP_VRRP_BACKUP, nullptr}, {ARP_VRRP_NONE, OWN},
	};
	for (const auto &r : rows) {
		state(r.state);
		frames.clear();
		int refused = counted(8);
		input(request(PEER, HOST, FAR));
		if (r.mac == nullptr) {
			EXPECT_TRUE(frames.empty()) << "the backup answered";
			EXPECT_EQ(counted(8), refused + 1);
			continue;
		}
		ASSERT_EQ(frames.size(), 1u) << (int)r.state;
		EXPECT_EQ(be16dec(&frames[0][14 + 6]), 2);
		EXPECT_EQ(0, memcmp(&frames[0][14 + 8], r.mac, 6)) << (int)r.state;
		EXPECT_EQ(0, memcmp(&frames[0][14 + 14], FAR, 4));
		struct arpnh *an = entry(HOST);
		ASSERT_NE(an, nullptr);
		EXPECT_EQ(an->an_vrrp_resolved, r.state != ARP_VRRP_NONE)
			<< "the asker's binding, state " << (int)r.state;
	}
	EXPECT_EQ(rt_delete(rtb(), proxied), 0);
}

// Switching awareness through its node walks the interface tree: the
// bound neighbours of a master on an Ethernet-named device (ge, xe, et,
// fe, ae, irb) take the virtual MAC and back; another device's, or a
// hard-down one's, keep the unit's MAC.
TEST_F(ArpVrrpStates, AwarenessNodeWalksEthernetNamedDevices)
{
	kfix::sysctl_tree();
	auto aware = [](int v) {
		return kernel_sysctlbyname(&kfix::thread(), "net.link.ether.inet.vrrp_vmac_in_frame",
					   nullptr, nullptr, &v, sizeof v, nullptr, 0);
	};
	const struct {
		const char *name;
		uint32_t flags;
		bool walked;
	} rows[] = {{"ge-0/0/0", 0, true}, {"xe-1/2/3", 0, true}, {"ae0", 0, true},
		    {"irb", 0, true},      {"fxp0", 0, false},    {"lo0", 0, false},
		    {"ge-0/0/1", IFD_F_HARDDOWN, false}};
	char name0[sizeof dev.ifd_name];
	memcpy(name0, dev.ifd_name, sizeof name0);
	state(ARP_VRRP_MASTER);
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_vrrp_resolved, 1);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		strlcpy(dev.ifd_name, r.name, sizeof dev.ifd_name);
		uint32_t flags0 = dev.ifd_flags;
		dev.ifd_flags |= r.flags;
		ifd_add(&dev);
		ifl_add(&dev, &ifl);
		ASSERT_EQ(aware(1), 0);
		EXPECT_EQ(memcmp(src_mac(an), VMAC, 6) == 0, r.walked);
		EXPECT_EQ((arp_iff_vrrp_word(iff) & IFF_VRRP_VMAC) != 0, r.walked);
		ASSERT_EQ(aware(1), 0) << "the same value again";
		EXPECT_EQ(memcmp(src_mac(an), VMAC, 6) == 0, r.walked);
		ASSERT_EQ(aware(0), 0);
		EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
		EXPECT_EQ(arp_iff_vrrp_word(iff) & IFF_VRRP_VMAC, 0u);
		ifl_remove(&ifl);
		ifl.ifl_dev = &dev;
		ifd_remove(&dev);
		dev.ifd_flags = flags0;
	}
	memcpy(dev.ifd_name, name0, sizeof name0);
}

// Without a routing-socket request there is no VRRP attachment to read.
TEST_F(ArpVrrpStates, PointChangeNeedsTheRequestsAttachment)
{
	EXPECT_EQ(ifa_pointchange_vrrp_state(ifa), EINVAL);
	EXPECT_EQ(ifa->ifa_vrrp_state, ARP_VRRP_NONE);
	arp_update_iff_vrrp(iff, 7, 0);
	EXPECT_EQ(arp_iff_vrrp_word(iff), 0u);
}

} // namespace

namespace {

// An IRB unit and a double of the bridge module: the module learns a
// neighbour's port, sees MACs move and ports go down and up, and calls
// ARP's operations as it would.
struct ArpIrb : Arp {
	const uint8_t CFG[6] = {0x02, 0, 0, 0, 0x1b, 0x01};
	ifd_t lt_dev{}, ge_dev{};
	ifl_t lt_port{}, ge_port{};
	void SetUp() override
	{
		dev.ifd_media.ifm_porttype = 80;
		Arp::SetUp();
		if (IsSkipped())
			return;
		lt_dev.ifd_media.ifm_type = 24;
		ge_dev.ifd_media.ifm_type = 3;
		lt_port.ifl_index = 710;
		ge_port.ifl_index = 711;
		lt_port.ifl_dev = &lt_dev;
		ge_port.ifl_dev = &ge_dev;
		ASSERT_EQ(itable32_insert(iftable[0], &lt_port, 710), 0);
		ASSERT_EQ(itable32_insert(iftable[0], &ge_port, 711), 0);
	}
	void TearDown() override
	{
		itable32_remove(iftable[0], 710);
		itable32_remove(iftable[0], 711);
		ifl.ifl_irb_mac_set = 0;
		Arp::TearDown();
	}
	struct arpnh *learned()
	{
		input(request(PEER, HOST, GUEST));
		return entry(HOST);
	}
};

// The bridge's port of a neighbour: a move to another port is seen, the
// entry is re-verified within four ARP-clock units and the expiry timer
// follows; behind a logical-tunnel port the entry says so.
TEST_F(ArpIrb, MacMovesBringVerificationForward)
{
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	an->an_rnh.rnh_ifl_index = 711;
	EXPECT_EQ(arp_check_irb_mac_move(an, 711), 0);
	EXPECT_EQ(arp_check_irb_mac_move(an, 710), 1);
	EXPECT_EQ(arp_is_irb_over_lt(an), 0);
	an->an_rnh.rnh_ifl_index = 710;
	EXPECT_EQ(arp_is_irb_over_lt(an), 1);
	an->an_rnh.rnh_ifl_index = 0;
	EXPECT_EQ(arp_is_irb_over_lt(an), 0);
	ASSERT_EQ(an->an_queue, 1);
	uint32_t now = arp_now();
	ASSERT_GT(an->an_expire, now + 4);
	EXPECT_EQ(arp_process_mac_move(an), 0);
	EXPECT_GE(an->an_expire, now + 3);
	EXPECT_LE(an->an_expire, now + 4);
	EXPECT_EQ(an->an_queue, 1);
	EXPECT_EQ(arp_node_get_next_expiry_node(&arpnh_roots[1], nullptr), an);
	uint32_t soon = an->an_expire;
	EXPECT_EQ(arp_process_mac_move(an), 0);
	EXPECT_LE(an->an_expire, soon) << "a second move pushed the expiry back";
	arp_l2ifl_down_post_process();
	EXPECT_EQ(arpt_expire_time, an->an_expire);
	EXPECT_EQ(arp_process_l2ifl_down(an), 0);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	EXPECT_EQ(arp_process_l2ifl_up(an), 0);
}

// A permanent neighbour waits while its port is down (packets held) and
// sends what it held when the port comes back.
TEST_F(ArpIrb, PermanentNeighbourWaitsForItsPort)
{
	ASSERT_NE(iftable[50], nullptr);
	iff_t port_fam{};
	port_fam.iff_af = 50;
	port_fam.iff_ifl = &ge_port;
	ASSERT_EQ(itable32_insert(iftable[50], &port_fam, 711), 0);
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	rnh_t *nh = &an->an_rnh;
	nh->rnh_ifl_index = 711;   // the port the bridge learned it on
	nh->rnh_flags |= ARPF_PERMANENT;
	EXPECT_EQ(arp_process_l2ifl_down(an), 1);
	EXPECT_EQ(nh->rnh_type, RNH_HOLD);
	frames.clear();
	std::vector<uint8_t> ip(28, 0);
	ip[0] = 0x45;
	memcpy(&ip[16], HOST, 4);
	nh->rnh_output(nh, to_mbuf(ip), 2);
	EXPECT_TRUE(frames.empty()) << "a packet left while the port was down";
	EXPECT_EQ(an->an_hold_count, 1);
	EXPECT_EQ(arp_process_l2ifl_up(an), 1);
	EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
	EXPECT_EQ(frames.size(), 1u) << "the held packet was not sent";
	EXPECT_EQ(arp_process_l2ifl_up(an), 1);
	EXPECT_EQ(frames.size(), 1u);
	nh->rnh_flags &= (uint8_t)~ARPF_PERMANENT;
	nh->rnh_ifl_index = 0;
	itable32_remove(iftable[50], 711);
}

// The unit's configured MAC answers for its address, is never learned as
// a neighbour, and its change re-sources the neighbours and asks them
// again; a reply leaves without the request's bridge-port tag.
// A request for a neighbour behind a bridge port goes out from the VRRP
// virtual MAC of its source address's group, naming the family's last
// address configured with its own MAC as the sender; without VRRP from the
// unit's configured MAC; without a port binding from the family's MAC.
TEST_F(ArpIrb, RequestSenderBehindABridgePort)
{
	const uint8_t V7[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, 0x07};
	const uint8_t OWNED[4] = {192, 0, 2, 9};
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	ifa_t *src = iff->iff_ifas;
	struct Row {
		const char *what;
		uint32_t port;
		uint8_t state;
		bool cfg, owned;
		const uint8_t *mac, *addr;
	} rows[] = {
	    {"no port", 0, ARP_VRRP_MASTER, true, true, OWN, GUEST},
	    {"no VRRP, no configured MAC", 711, ARP_VRRP_NONE, false, false, OWN, GUEST},
	    {"no VRRP, configured MAC", 711, ARP_VRRP_NONE, true, true, CFG, GUEST},
	    {"backup", 711, ARP_VRRP_BACKUP, true, false, V7, GUEST},
	    {"master", 711, ARP_VRRP_MASTER, false, false, V7, GUEST},
	    {"master, own-MAC address", 711, ARP_VRRP_MASTER, false, true, V7, OWNED},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		an->an_rnh.rnh_ifl_index = r.port;
		src->ifa_vrrp_state = r.state;
		src->ifa_vrrp_group = 7;
		ifl.ifl_irb_mac_set = r.cfg;
		memcpy(ifl.ifl_irb_mac, CFG, 6);
		if (r.owned) {
			ASSERT_EQ(add(OWNED, NET, 24), 0);
			for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
				if (a != src)
					a->ifa_flags |= IFAF_NO_SELECT;
		}
		frames.clear();
		arprequest(&an->an_rnh, iff);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(0, memcmp(&frames[0][14 + 8], r.mac, 6));
		EXPECT_EQ(0, memcmp(&frames[0][14 + 14], r.addr, 4));
		EXPECT_EQ(0, memcmp(&frames[0][14 + 24], HOST, 4));
		if (r.owned) {
			ASSERT_EQ(del(OWNED), 0);
		}
	}
	src->ifa_vrrp_state = ARP_VRRP_NONE;
}

TEST_F(ArpIrb, ConfiguredMacAndBridgePortTag)
{
	ifl.ifl_irb_mac_set = 1;
	memcpy(ifl.ifl_irb_mac, CFG, 6);
	input(request(CFG, HOST, GUEST));
	EXPECT_EQ(entry(HOST), nullptr) << "our own configured MAC became a neighbour";
	frames.clear();
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(0, memcmp(&frames[0][14 + 8], CFG, 6)) << "the reply is not from the unit's MAC";
	frames.clear();
	arp_irb_pmac_update_ifl(&ifl);
	ASSERT_EQ(frames.size(), 1u) << "the neighbour was not asked again";
	EXPECT_EQ(be16dec(&frames[0][14 + 6]), 1);
	EXPECT_EQ(0, memcmp(&frames[0][14 + 24], HOST, 4));
	struct mbuf *m = to_mbuf(std::vector<uint8_t>(28, 0));
	m_tag_prepend(m, m_tag_alloc(0, 5, 4, M_NOWAIT));
	m_tag_prepend(m, m_tag_alloc(0, 32, 4, M_NOWAIT));
	irb_delete_l2ifl_from_mbuf(m);
	EXPECT_EQ(m_tag_locate(m, 0, 32, nullptr), nullptr);
	EXPECT_NE(m_tag_locate(m, 0, 5, nullptr), nullptr);
	irb_delete_l2ifl_from_mbuf(m);
	EXPECT_NE(m_tag_locate(m, 0, 5, nullptr), nullptr);
	m_freem(m);
}

} // namespace

namespace {

// A neighbour behind a logical-tunnel bridge port keeps the tunnel's own
// header in front of its rewrite when a frame through the handler
// refreshes it: the handler hands the received header on.
TEST_F(ArpIrb, TunnelPortNeighbourKeepsTheReceivedHeaderPrefix)
{
	arpinit();
	ASSERT_NE(iftable[50], nullptr);
	lt_port.ifl_type = 35;
	iff_t port_fam{};
	port_fam.iff_af = 50;
	port_fam.iff_ifl = &lt_port;
	ASSERT_EQ(itable32_insert(iftable[50], &port_fam, 710), 0);
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	an->an_rnh.rnh_ifl_index = 710;
	const uint8_t LTHDR[4] = {0xde, 0xad, 0xbe, 0xef};
	std::vector<uint8_t> f(14, 0);
	memcpy(&f[0], LTHDR, 4);
	be16enc(&f[12], 0x0806);
	ArpPkt r = request(PEER, HOST, GUEST);
	r.op = 2;
	memcpy(r.tha, OWN, 6);
	std::vector<uint8_t> a = r.bytes();
	f.insert(f.end(), a.begin(), a.end());
	ASSERT_EQ(ifq_enqueue(&arpintrq, to_mbuf(f)), 0);
	arpintr(nullptr);
	EXPECT_EQ(counted(2), 1);
	EXPECT_EQ(entry(HOST), an);
	EXPECT_EQ(an->an_mac_offset, 4);
	EXPECT_EQ(an->an_rewrite_len, 4);
	EXPECT_EQ(memcmp(an->an_rewrite, LTHDR, 4), 0) << "the tunnel prefix was lost";
	EXPECT_EQ(memcmp(an->an_rewrite + 4, PEER, 6), 0);
	an->an_rnh.rnh_ifl_index = 0;
	itable32_remove(iftable[50], 710);
	lt_port.ifl_type = 0;
}

// A claim of the unit's address on an IRB unit is no conflict: freed
// silently, or with VRRP awareness (the group's routers share addresses)
// taken as an ordinary request and answered.
TEST_F(ArpIrb, ClaimsOfOurAddressAreNoConflict)
{
	const uint8_t OTHER[6] = {0x02, 0, 0, 0, 0xcc, 0x01};
	struct Row {
		int aware;
		int answered;
	} rows[] = {{0, 0}, {1, 1}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.aware);
		arp_vrrp_aware = r.aware;
		memset(arp_stats, 0, sizeof arp_stats);
		input(request(OTHER, GUEST, GUEST));
		EXPECT_EQ(counted(19), 0);
		EXPECT_EQ(counted(1), r.answered);
	}
	arp_vrrp_aware = 0;
}

} // namespace

namespace {

// A replica applying its master's requests: a static neighbour takes the
// master's index, and a delete naming another index is refused.
TEST_F(Arp, ReplicaStaticEntriesCarryTheMastersIndex)
{
	const uint8_t A[4] = {192, 0, 2, 33};
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_UNICAST;
	rq.rq_nh_flags = 0x40;
	rq.rq_nh_index = 0x3300;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	routecb_t cb = {};
	cb.rtcb_req_flag = 1;
	routecb_t *saved = current_rtcb;
	current_rtcb = &cb;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	int added = arp_rtrequest(1, &ir);
	struct arpnh *an = entry(A);
	rq.rq_nh_index = 0x3301;
	ir.ir_op = 3;
	int other = arp_rtrequest(3, &ir);
	rq.rq_nh_index = 0x3300;
	int own = arp_rtrequest(3, &ir);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	current_rtcb = saved;
	EXPECT_EQ(added, 0);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_rnh.rnh_index, 0x3300u);
	EXPECT_EQ(other, EINVAL);
	EXPECT_EQ(own, 0);
	EXPECT_EQ(entry(A), nullptr);
}

// A tagged next hop for a neighbour: the tag where the next-hop layer
// reads it, its data after the rewrite area, the neighbour's address
// unharmed, no sender address and no request of its own; it holds the
// untagged entry of the neighbour (resolving or not; an unknown neighbour's
// is resolved first, with the one request) and answers rewrite queries
// with that entry's string.
TEST_F(Arp, TaggedEntryKeepsItsTagAndLeansOnTheUntaggedEntry)
{
	const uint8_t B[4] = {192, 0, 2, 1}, C[4] = {192, 0, 2, 7}, D[4] = {192, 0, 2, 8};
	uint8_t data[15];
	for (int i = 0; i < 15; i++)
		data[i] = (uint8_t)(0xa0 + i);
	struct rnh_tag tag{};
	tag.rt_words[0] = 0x11223344;
	tag.rt_words[3] = 0x55667788;
	tag.rt_kind = 5;
	tag.rt_size = 0x11;   // 7 + 8 data bytes
	tag.rt_data = data;
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	// B resolved, C still resolving, D unknown.
	rnh_t *b = nullptr, *c = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, res, 32, B, &b, nullptr), 0);
	ArpPkt rep = request(PEER, B, GUEST);
	rep.op = 2;
	memcpy(rep.tha, OWN, 6);
	input(rep);
	ASSERT_EQ(b->rnh_type, RNH_UNICAST);
	ASSERT_EQ(arp_nhresolve(nullptr, res, 32, C, &c, nullptr), 0);
	uint32_t b_refs = b->rnh_refcnt, c_refs = c->rnh_refcnt;
	struct Row {
		const uint8_t *addr;
		rnh_t *base;
	} rows[] = {{B, b}, {C, c}, {D, nullptr}};
	rnh_t *tagged[3] = {};
	for (int k = 0; k < 3; k++) {
		const Row &r = rows[k];
		SCOPED_TRACE(k);
		frames.clear();
		rnh_t *t = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, res, 32, r.addr, &t, &tag), 0);
		ASSERT_NE(t, nullptr);
		tagged[k] = t;
		auto *an = (struct arpnh *)t;
		EXPECT_TRUE(rnh_has_valid_tag(t));
		EXPECT_EQ(rnh_compare_tag(t, &tag), 0);
		const uint8_t *tail = (const uint8_t *)t + sizeof(struct arpnh) + in_ether_getl2len(iff);
		EXPECT_EQ(rnh_get_tag(t)->rt_data, tail);
		EXPECT_EQ(0, memcmp(tail, data, sizeof data));
		const auto *sin = (const struct sockaddr_in *)t->rnh_addr;
		EXPECT_EQ(sin, &an->an_sin);
		EXPECT_EQ(sin->sin_len, 16);
		EXPECT_EQ(sin->sin_family, 2);
		EXPECT_EQ(0, memcmp(sin->sin_addr, r.addr, 4));
		EXPECT_EQ(t->rnh_ll, nullptr);
		EXPECT_EQ(an->an_queue, ARP_QUEUE_NONE);
		struct arpnh *base = entry(r.addr);
		ASSERT_NE(base, nullptr);
		EXPECT_FALSE(arp_tagged(base));
		if (r.base != nullptr) {
			EXPECT_TRUE(frames.empty()) << "a tagged entry sends no request";
			EXPECT_EQ(&base->an_rnh, r.base);
		} else {
			EXPECT_EQ(frames.size(), 1u) << "the new untagged entry's request";
			EXPECT_EQ(base->an_queue, 3);
		}
		EXPECT_EQ(an->an_base, base);
	}
	EXPECT_FALSE(rnh_has_valid_tag(b));
	EXPECT_EQ(b->rnh_refcnt, b_refs + 1);
	EXPECT_EQ(c->rnh_refcnt, c_refs + 1);
	// The resolving base keeps its route and its retry episode.
	EXPECT_NE(c->rnh_rt, nullptr);
	EXPECT_EQ(((struct arpnh *)c)->an_queue, 3);
	// Rewrite queries are answered from the resolved base.
	const uint8_t *rw = nullptr;
	int n = in_ether_getrewrite(tagged[0], 0, &rw);
	EXPECT_EQ(n, ((struct arpnh *)b)->an_rewrite_len);
	EXPECT_EQ(rw, ((struct arpnh *)b)->an_rewrite);
	// Freeing a tagged entry gives its base's reference back.
	rnh_t *d = &entry(D)->an_rnh;
	for (rnh_t *t : tagged)
		arp_free((struct arpnh *)t, 1, 1);
	EXPECT_EQ(b->rnh_refcnt, b_refs);
	EXPECT_EQ(c->rnh_refcnt, c_refs);
	EXPECT_EQ(d->rnh_refcnt, 1u) << "only its own route";
}

// A neighbour's untagged and tagged entries sit on host routes of their
// own: the untagged entry's sorts first and the tagged one answers to its
// qualifiers; ARP input and static requests for the address reach the
// untagged entry only, and the tagged one follows its resolution (held
// packets sent with the base's rewrite). Either entry goes without taking
// the other's route, and a tagged entry whose base went leans on the next
// untagged entry learned.
TEST_F(Arp, TaggedAndUntaggedEntriesKeepRoutesOfTheirOwn)
{
	const uint8_t OTHER[6] = {0x02, 0, 0, 0, 0xbb, 0x02};
	struct rnh_tag tag{};
	tag.rt_words[1] = 0xabcd;
	tag.rt_kind = 2;
	tag.rt_byte = 7;
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	rnh_t *t = nullptr;
	ASSERT_EQ(arp_nhresolve(nullptr, res, 32, HOST, &t, &tag), 0);
	auto *ta = (struct arpnh *)t;
	rtentry_t *own = arp_host_rt(HOST, 0xc9, IFX, rtb());
	ASSERT_NE(own, nullptr);
	auto *b = (struct arpnh *)own->rt_nh;
	EXPECT_FALSE(arp_tagged(b));
	EXPECT_EQ(ta->an_base, b);
	EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, 0, 0, rtb()), own) << "the untagged route first";
	EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, RTD_ARP_TAG, arp_tag_qualifier(&tag), rtb()), t->rnh_rt);
	EXPECT_NE(t->rnh_rt, own);
	EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, RTD_ARP_TAG, 0x0208, rtb()), nullptr);
	// Handed back by the route layer (its route carries the tag), the
	// tagged entry is the answer: no second one.
	rnh_t *again = nullptr;
	EXPECT_EQ(arp_nhresolve(nullptr, t, 32, HOST, &again, &tag), 0);
	EXPECT_EQ(again, t);
	EXPECT_EQ(t->rnh_rt->rt_next, nullptr) << "no other route at the address";
	// A packet waits on the tagged entry until the neighbour answers.
	std::vector<uint8_t> ip(28, 0);
	ip[0] = 0x45;
	memcpy(&ip[16], HOST, 4);
	EXPECT_EQ(t->rnh_output(t, to_mbuf(ip), 2), 0);
	EXPECT_EQ(ta->an_hold_count, 1);
	struct Step {
		const char *what;
		const uint8_t *mac;
		uint16_t op;
	} steps[] = {{"reply", PEER, 2}, {"new MAC", OTHER, 1}};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		frames.clear();
		ArpPkt p = request(st.mac, HOST, GUEST);
		p.op = st.op;
		if (st.op == 2)
			memcpy(p.tha, OWN, 6);
		input(p);
		EXPECT_EQ(arp_host_rt(HOST, 0xc9, IFX, rtb()), own);
		EXPECT_EQ(b->an_rnh.rnh_type, RNH_UNICAST);
		EXPECT_EQ(0, memcmp(b->an_rewrite, st.mac, 6));
		EXPECT_TRUE(arp_tagged(ta));
		EXPECT_EQ(t->rnh_type, RNH_UNICAST);
		EXPECT_EQ(ta->an_rewrite_len, b->an_rewrite_len);
		EXPECT_EQ(0, memcmp(ta->an_rewrite, b->an_rewrite, b->an_rewrite_len));
		EXPECT_EQ(ta->an_hold_count, 0);
		size_t held = 0;
		for (auto &f : frames)
			held += f.size() >= 14 && be16dec(&f[12]) == 0x0800 &&
				memcmp(&f[0], PEER, 6) == 0;
		EXPECT_EQ(held, st.op == 2 ? 1u : 0u) << "the held packet, with the base's rewrite";
	}
	// A static change of the address also reaches the untagged entry.
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = HOST;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_UNICAST;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 2, &rq, &out};
	EXPECT_EQ(arp_rtrequest(2, &ir), 0);
	EXPECT_EQ(out, own);
	EXPECT_EQ(0, memcmp(b->an_rewrite, PEER, 6));
	EXPECT_EQ(0, memcmp(ta->an_rewrite, PEER, 6)) << "the tagged entry follows";
	// The untagged entry goes: the tagged one keeps its route and lets go.
	uint32_t t_refs = t->rnh_refcnt;
	arp_free(b, 1, 1);
	EXPECT_EQ(arp_host_rt(HOST, 0xc9, IFX, rtb()), nullptr);
	EXPECT_NE(t->rnh_rt, nullptr);
	EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, RTD_ARP_TAG, arp_tag_qualifier(&tag), rtb()), t->rnh_rt);
	EXPECT_EQ(ta->an_base, nullptr);
	EXPECT_EQ(t->rnh_refcnt, t_refs);
	// The neighbour is heard again: a new untagged entry, not the tagged.
	frames.clear();
	input(request(OTHER, HOST, GUEST));
	own = arp_host_rt(HOST, 0xc9, IFX, rtb());
	ASSERT_NE(own, nullptr);
	ASSERT_NE(own->rt_nh, t);
	b = (struct arpnh *)own->rt_nh;
	EXPECT_EQ(b->an_rnh.rnh_type, RNH_UNICAST);
	EXPECT_EQ(ta->an_base, b);
	EXPECT_EQ(0, memcmp(ta->an_rewrite, OTHER, 6));
	// The tagged entry goes: the untagged one keeps its route, and input
	// for the address still refreshes it.
	uint32_t b_refs = b->an_rnh.rnh_refcnt;
	arp_free(ta, 1, 1);
	EXPECT_EQ(b->an_rnh.rnh_refcnt, b_refs - 1);
	EXPECT_EQ(arp_host_rt(HOST, 0xc9, IFX, rtb()), own);
	EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, RTD_ARP_TAG, arp_tag_qualifier(&tag), rtb()), nullptr);
	input(request(PEER, HOST, GUEST));
	EXPECT_EQ(0, memcmp(b->an_rewrite, PEER, 6));
}

// A tagged entry lives while anything holds it and its last reference,
// dropped by the route or next-hop layer, releases it through ARP: its
// held packet dropped, the base's reference given back once, the entry
// freed once (ASan watches both), however its own route and its user go.
TEST_F(Arp, TaggedEntryGoesWithItsLastReference)
{
	const uint8_t NET2[4] = {198, 51, 100, 0};
	struct Row {
		const char *what;
		bool arp_first;   // ARP gives it up before the user route goes
		bool own_first;   // the route layer deletes its host route first
	} rows[] = {
	    {"ARP gives it up while a route uses it", true, false},
	    {"its host route is deleted, then its user", false, true},
	    {"its user goes, then ARP gives it up", false, false},
	};
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	uint8_t kind = 2;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct rnh_tag tag{};
		tag.rt_kind = kind++;
		rnh_t *t = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, res, 32, HOST, &t, &tag), 0);
		rnh_t *b = &entry(HOST)->an_rnh;
		uint32_t b_refs = b->rnh_refcnt;
		std::vector<uint8_t> ip(28, 0);
		ip[0] = 0x45;
		memcpy(&ip[16], HOST, 4);
		ASSERT_EQ(t->rnh_output(t, to_mbuf(ip), 2), 0);
		int dropped = counted(22);
		rtentry_t *user = rt_add(rtb(), 24, NET2, 0, RTT_USER, IFX, 0, t, nullptr);
		ASSERT_NE(user, nullptr);
		EXPECT_EQ(t->rnh_refcnt, 2u);
		if (r.arp_first) {
			arp_free((struct arpnh *)t, 1, 1);
			EXPECT_EQ(b->rnh_refcnt, b_refs - 1) << "given back when ARP let go";
			EXPECT_EQ(t->rnh_refcnt, 1u) << "the user still holds it";
			rt_delete(rtb(), user);
		} else if (r.own_first) {
			rt_delete(rtb(), t->rnh_rt);
			EXPECT_EQ(b->rnh_refcnt, b_refs);
			rt_delete(rtb(), user);
		} else {
			rt_delete(rtb(), user);
			EXPECT_EQ(b->rnh_refcnt, b_refs) << "its own route still holds it";
			arp_free((struct arpnh *)t, 1, 1);
		}
		EXPECT_EQ(b->rnh_refcnt, b_refs - 1);
		EXPECT_EQ(counted(22), dropped + 1) << "the held packet";
		EXPECT_EQ(ip_rtfind(HOST, 0xc9, IFX, RTD_ARP_TAG, arp_tag_qualifier(&tag), rtb()),
			  nullptr);
		EXPECT_EQ(arp_host_rt(HOST, 0xc9, IFX, rtb()), b->rnh_rt);
	}
}

// A replica applying its master's route request numbers a tagged entry
// from the request's first index slot and an untagged one from the
// second; a request of another kind is a broken invariant.
TEST_F(Arp, ReplicaNumbersTaggedEntriesFromTheFirstSlot)
{
	struct rnh_tag tag{};
	tag.rt_kind = 3;
	// As many slots as a request carries: the generation slot is read too.
	struct if_addi_entry addi[RNH_ADDI_GEN_SLOT + 1] = {{2, 0, 0x3410}, {2, 1, 0x3411}};
	routecb_t cb = {};
	cb.rtcb_req_flag = 1;
	cb.rtcb_type = 2;
	cb.rtcb_addi = addi;
	struct Row {
		const char *name;
		uint8_t last;
		bool tagged;
		uint32_t index;
	} rows[] = {
	    {"tagged", 41, true, 0x3410},
	    {"untagged", 42, false, 0x3411},
	};
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const uint8_t A[4] = {192, 0, 2, r.last};
		routecb_t *saved = current_rtcb;
		current_rtcb = &cb;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
		rnh_t *nh = nullptr;
		int e = arp_rtclone(res, iff, in_nh_ifa(res), A, 0, nullptr, nullptr,
				    r.tagged ? &tag : nullptr, 0, 1, 0x3999, 0, nullptr, &nh);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		current_rtcb = saved;
		ASSERT_EQ(e, 0);
		ASSERT_NE(nh, nullptr);
		EXPECT_EQ(nh->rnh_index, r.index);
		EXPECT_EQ(rnh_has_valid_tag(nh) != 0, r.tagged);
		arp_free((struct arpnh *)nh, 1, 1);
	}
	cb.rtcb_type = 8;
	current_rtcb = &cb;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	const uint8_t D[4] = {192, 0, 2, 43};
	rnh_t *nh = nullptr;
	std::string why = "(no panic)";
	try {
		arp_rtclone(res, iff, in_nh_ifa(res), D, 0, nullptr, nullptr, &tag, 0, 1, 0, 0, nullptr,
			    &nh);
	} catch (const fake::Panic &p) {
		why = p.what();
	}
	EXPECT_NE(why.find("addi && current_rtcb->rtcb_type == 2"), std::string::npos) << why;
	EXPECT_EQ(nh, nullptr);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	current_rtcb = nullptr;
}

} // namespace

namespace {

// A change of 192.0.2.2/24 naming the broadcast 192.0.2.0 makes the
// subnet's receive next hop its broadcast one and the other way round;
// naming 192.0.2.255 again turns them back; a broadcast of neither form
// is refused and changes nothing.
TEST_F(Arp, BroadcastChangeSwapsTheSubnetsNextHops)
{
	auto change = [&](const uint8_t *b) {
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = GUEST;
		a.ia_dst_len = 24;
		a.ia_dst = NET;
		a.ia_plen = 24;
		a.ia_bcast_len = 32;
		a.ia_bcast = b;
		ifa_t *out = nullptr;
		return arp_ifarequest(iff, 2, &a, &out);
	};
	auto type_of = [&](const uint8_t *addr) {
		rtentry_t *rt = ip_rtfind(addr, 0xc9, IFX, 0, 0, rtb());
		return rt != nullptr && rt->rt_nh != nullptr ? (int)rt->rt_nh->rnh_type : -1;
	};
	const uint8_t ODD[4] = {192, 0, 2, 7};
	struct Row {
		const uint8_t *bcast;
		int err;
		int at_zero, at_ones;
	} rows[] = {
	    {NET, 0, RNH_BCAST, RNH_RECEIVE},
	    {ODD, EADDRNOTAVAIL, RNH_BCAST, RNH_RECEIVE},
	    {BCAST, 0, RNH_RECEIVE, RNH_BCAST},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.bcast[3]);
		EXPECT_EQ(change(r.bcast), r.err);
		EXPECT_EQ(type_of(NET), r.at_zero);
		EXPECT_EQ(type_of(BCAST), r.at_ones);
		ifa_t *ifa = iff->iff_ifas;
		ASSERT_NE(ifa->ifa_bcast_nh, nullptr);
		EXPECT_EQ(ifa->ifa_bcast_nh->rnh_type, RNH_BCAST);
		EXPECT_EQ(ifa->ifa_bcast2_nh->rnh_type, RNH_RECEIVE);
	}
}

} // namespace

namespace {

// A request for a neighbour behind a bridge port on an IRB unit is sent
// from the source address's VRRP virtual MAC, else the unit's configured
// MAC; without a port, or without either, from the device's.
TEST_F(ArpIrb, BridgedRequestsTakeTheGroupOrUnitMac)
{
	struct arpnh *an = learned();
	ASSERT_NE(an, nullptr);
	ifa_t *ifa = iff->iff_ifas;
	const uint8_t VMAC7[6] = {0, 0, 0x5e, 0, 1, 7};
	struct Row {
		const char *what;
		uint32_t port;
		uint8_t state;
		bool cfg;
		const uint8_t *mac;
	} rows[] = {
	    {"VRRP address behind a port", 711, ARP_VRRP_MASTER, true, VMAC7},
	    {"no VRRP, configured MAC", 711, ARP_VRRP_NONE, true, CFG},
	    {"no VRRP, nothing configured", 711, ARP_VRRP_NONE, false, OWN},
	    {"no port", 0, ARP_VRRP_MASTER, true, OWN},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		an->an_rnh.rnh_ifl_index = r.port;
		ifa->ifa_vrrp_state = r.state;
		ifa->ifa_vrrp_group = 7;
		ifl.ifl_irb_mac_set = r.cfg;
		memcpy(ifl.ifl_irb_mac, CFG, 6);
		frames.clear();
		arprequest(&an->an_rnh, iff);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(memcmp(&frames[0][14 + 8], r.mac, 6), 0);
		EXPECT_EQ(memcmp(&frames[0][14 + 14], GUEST, 4), 0);
		EXPECT_EQ(memcmp(&frames[0][14 + 24], HOST, 4), 0);
	}
	ifa->ifa_vrrp_state = ARP_VRRP_NONE;
	ifa->ifa_vrrp_group = 0;
	an->an_rnh.rnh_ifl_index = 0;
}

} // namespace

// The awareness node written through the sysctl tree re-evaluates the
// bound neighbours of every VRRP-capable device by name (the unit is
// entered in the device tree as "ge-0/0/0" for the walk), and
// arp_get_vrrp_aware reads the setting back. The underlying-unit hooks
// succeed and leave the entries as they were.
TEST_F(ArpVrrpStates, AwarenessNodeWalksTheNamedDevices)
{
	kfix::sysctl_tree();
	auto set = [](int v) {
		return kernel_sysctlbyname(curthread, "net.link.ether.inet.vrrp_vmac_in_frame",
					   nullptr, nullptr, &v, sizeof v, nullptr, 0);
	};
	strcpy(dev.ifd_name, "ge-0/0/0");
	ifd_add(&dev);
	ifl_add(&dev, &ifl);
	state(ARP_VRRP_MASTER);
	input(request(PEER, HOST, GUEST));
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	ASSERT_EQ(an->an_vrrp_resolved, 1);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
	EXPECT_EQ(arp_get_vrrp_aware(), 0);
	EXPECT_EQ(set(1), 0);
	EXPECT_EQ(arp_get_vrrp_aware(), 1);
	EXPECT_EQ(0, memcmp(src_mac(an), VMAC, 6)) << "the walk missed the neighbour";
	EXPECT_EQ(arp_iff_vrrp_word(iff), IFF_VRRP_MASTER | IFF_VRRP_VMAC | 7u);
	EXPECT_EQ(arp_set_underlying_iflindex(&ifl, 701), 0);
	arp_reset_underlying_iflindex(&ifl);
	EXPECT_EQ(entry(HOST), an);
	EXPECT_EQ(set(0), 0);
	EXPECT_EQ(arp_get_vrrp_aware(), 0);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
	// A hard-down device is left alone.
	dev.ifd_flags |= IFD_F_HARDDOWN;
	EXPECT_EQ(set(1), 0);
	EXPECT_EQ(0, memcmp(src_mac(an), OWN, 6));
	dev.ifd_flags &= ~IFD_F_HARDDOWN;
	ifl_remove(&ifl);
	ifl.ifl_dev = &dev;
	ifd_remove(&dev);
	strcpy(dev.ifd_name, "fxp0");
}

// A request needs a sender MAC only on a 64-byte unit of a point-to-point
// device: there a family without a MAC sends none; other units, or one
// with a MAC, send (64 bytes on type 41); a published MAC of our own is
// its own sender.
TEST_F(Arp, PointToPointSixtyFourByteUnitWithoutAMacSendsNoRequest)
{
	const uint8_t A[4] = {192, 0, 2, 40};
	const uint8_t ZERO[6] = {};
	auto *rec = (struct ether_lladdr_rec *)dev.ifd_lladdr_recs[0];
	struct Row {
		const char *what;
		uint8_t type;
		bool p2p, mac;
		size_t sent;   // ARP bytes, 0 for no frame
	} rows[] = {
	    {"64-byte point-to-point unit without a MAC", 41, true, false, 0},
	    {"64-byte point-to-point unit with a MAC", 41, true, true, 64},
	    {"64-byte unit of another device without a MAC", 41, false, false, 64},
	    {"plain unit of a point-to-point device without a MAC", 0, true, false, 28},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifl.ifl_type = r.type;
		dev.ifd_flags = r.p2p ? 0x10 : 0;
		memcpy(rec->la_addr, r.mac ? OWN : ZERO, 6);
		frames.clear();
		memset(arp_stats, 0, sizeof arp_stats);
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, A, &nh, nullptr), 0);
		ASSERT_EQ(frames.size(), r.sent != 0 ? 1u : 0u);
		EXPECT_EQ(counted(24), r.sent != 0 ? 1 : 0);
		if (r.sent != 0) {
			EXPECT_EQ(frames[0].size(), 14 + r.sent);
			EXPECT_EQ(0, memcmp(&frames[0][14 + 8], r.mac ? OWN : ZERO, 6));
		}
		arp_free((struct arpnh *)nh, 1, 1);
	}
	// The published MAC names itself.
	ifl.ifl_type = 41;
	dev.ifd_flags = 0x10;
	memcpy(rec->la_addr, ZERO, 6);
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_DISCARD;
	rq.rq_nh_flags = 0x60;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	frames.clear();
	ASSERT_EQ(arp_rtrequest(1, &ir), 0);
	ASSERT_EQ(frames.size(), 1u) << "the published MAC was not announced";
	EXPECT_EQ(0, memcmp(&frames[0][14 + 8], PEER, 6));
	ir.ir_op = 3;
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	ifl.ifl_type = 0;
	dev.ifd_flags = 0;
	memcpy(rec->la_addr, OWN, 6);
}

namespace {
int route_adds, route_changes, refuse_add, refuse_change;
int count_add(void *, void *)
{
	route_adds++;
	return refuse_add-- > 0 ? EIO : 0;
}
int count_change(void *, void *, void *)
{
	route_changes++;
	return refuse_change-- > 0 ? EIO : 0;
}
// A subnet's resolve route is the route layer's: the first packet to an
// unknown host goes through the resolve route's output to ARP's resolver
// (counted as a resolution), which makes the host's entry and route and
// queues the packet on it; the route layer's resolution of a host without
// a packet (a resolve request) gets the same; the subnet's last address
// takes the route and its next hop away.
TEST_F(Arp, SubnetResolveRouteIsTheRouteLayers)
{
	const uint8_t H1[4] = {192, 0, 2, 60}, H2[4] = {192, 0, 2, 61};
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	ASSERT_NE(res, nullptr);
	EXPECT_EQ(res->rnh_type, RNH_RESOLVE);
	EXPECT_EQ(res->rnh_output, rtr_output);
	EXPECT_TRUE(res->rnh_flags & RNHF_DEFER) << "first packets are resolved off the input path";
	EXPECT_EQ(res->rnh_ll, iff->iff_ifas) << "the subnet's address is the requests' source";
	ASSERT_NE(res->rnh_rt, nullptr);
	EXPECT_EQ(res->rnh_rt->rt_type, RTT_IF);
	EXPECT_EQ(res->rnh_rt->rt_plen, 24);

	uint32_t resolved = rtr_resolve_cnt;
	int requests = counted(24);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	m->m_len = m->m_pkthdr.len = 20;
	memset(mtod(m, uint8_t *), 0, 20);
	mtod(m, uint8_t *)[0] = 0x45;
	memcpy(mtod(m, uint8_t *) + 16, H1, 4);
	EXPECT_EQ(res->rnh_output(res, m, 2), 0);
	EXPECT_EQ(rtr_resolve_cnt, resolved + 1);
	EXPECT_EQ(counted(28), 1);
	struct arpnh *an = entry(H1);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	EXPECT_EQ(an->an_hold_count, 1) << "the packet waits on the host's entry";
	EXPECT_EQ(counted(24), requests + 1);

	rtentry_t *rt = rtr_resolve(res, 32, 0, H2);
	ASSERT_NE(rt, nullptr);
	ASSERT_NE(entry(H2), nullptr);
	EXPECT_EQ(rt, entry(H2)->an_rnh.rnh_rt);
	EXPECT_EQ(rtr_resolve_cnt, resolved + 2);
	EXPECT_EQ(counted(24), requests + 2);

	uint32_t idx = res->rnh_index;
	ASSERT_EQ(del(GUEST), 0);
	EXPECT_EQ(entry(H1), nullptr);
	EXPECT_EQ(entry(H2), nullptr);
	EXPECT_EQ(nhid_lookup_idx(idx), nullptr) << "the resolve next hop outlived its subnet";
}

} // namespace

// The host routes of a published MAC of our own carry 0x80 and 0x10 (the
// MAC went into the filter); a neighbour's do not. The route layer's
// final next hop of such a route is the entry itself, as for any route
// whose next hop is no list. A creation refused after the MAC went into
// the filter takes it out again.
TEST_F(Arp, PublishedMacRoutesCarryTheirMarks)
{
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	dev.ifd_i802_filter = &f;
	const uint8_t A[4] = {192, 0, 2, 33};
	std::vector<uint8_t> g = link_gw(PEER);
	struct Row {
		const char *what;
		uint8_t nhtype, flags;
		uint32_t marks;
	} rows[] = {
	    {"published MAC of our own", RNH_DISCARD, 0x60, 0x90},
	    {"permanent neighbour", RNH_UNICAST, 0x40, 0},
	    {"published neighbour", RNH_UNICAST, 0x60, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = r.nhtype;
		rq.rq_nh_flags = r.flags;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		ASSERT_EQ(arp_rtrequest(1, &ir), 0);
		rtentry_t *rt = ip_rtfind(A, 0xc9, IFX, 0, 0, rtb());
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_flags & 0x90, r.marks);
		EXPECT_EQ(rt_get_final_nexthop(rt, 1, 0, rtb(), 0), rt->rt_nh);
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
	}
	// The route add refused by the platform: nothing stays, the MAC
	// neither.
	wek->wek_props->rt_add_hook = count_add;
	refuse_add = 1;
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_DISCARD;
	rq.rq_nh_flags = 0x60;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	EXPECT_EQ(arp_rtrequest(1, &ir), ENOMEM);
	EXPECT_EQ(entry(A), nullptr);
	struct i802_entry *e = i802_filter_match(&f, PEER);
	EXPECT_TRUE(e == nullptr || e->ie_plen != 48) << "the refused entry's MAC stayed";
	wek->wek_props->rt_add_hook = nullptr;
	refuse_add = 0;
	dev.ifd_i802_filter = nullptr;
	i802_filter_free(&f);
}

// A published MAC of our own over a learned neighbour changes the
// neighbour's route over to a new discard entry (one change, no add): the
// route keeps its place with 0x90, the entry is permanent and announced,
// the neighbour is gone. A change the platform refuses is 22 and leaves
// the neighbour as it was, its MAC out of the filter.
TEST_F(Arp, PublishedMacReplacesANeighbourInItsRoute)
{
	struct i802_filter f;
	ASSERT_EQ(i802_filter_init(&f, OWN, M_NOWAIT), 0);
	dev.ifd_i802_filter = &f;
	const uint8_t MINE[6] = {0x02, 0, 0, 0, 0xcc, 0x03};
	std::vector<uint8_t> g = link_gw(MINE);
	wek->wek_props->rt_add_hook = count_add;
	wek->wek_props->rt_change_hook = count_change;
	for (int refused = 1; refused >= 0; refused--) {
		SCOPED_TRACE(refused ? "refused" : "changed");
		input(request(PEER, HOST, GUEST));
		struct arpnh *old = entry(HOST);
		ASSERT_NE(old, nullptr);
		ASSERT_EQ(old->an_rnh.rnh_type, RNH_UNICAST);
		uint32_t size = arp_cache_size;
		route_adds = route_changes = 0;
		refuse_change = refused;
		frames.clear();
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = HOST;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_DISCARD;
		rq.rq_nh_flags = 0x60;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 2, &rq, &out};
		struct i802_entry *e;
		if (refused) {
			EXPECT_EQ(arp_rtrequest(2, &ir), EINVAL);
			EXPECT_EQ(entry(HOST), old);
			EXPECT_EQ(arp_cache_size, size);
			e = i802_filter_match(&f, MINE);
			EXPECT_TRUE(e == nullptr || e->ie_plen != 48) << "the MAC stayed";
			EXPECT_TRUE(frames.empty());
			arp_free(old, 1, 1);
			continue;
		}
		ASSERT_EQ(arp_rtrequest(2, &ir), 0);
		EXPECT_EQ(route_changes, 1);
		EXPECT_EQ(route_adds, 0) << "the route was deleted and added again";
		struct arpnh *an = entry(HOST);
		ASSERT_NE(an, nullptr);
		EXPECT_NE(an, old);
		EXPECT_EQ(an->an_rnh.rnh_type, RNH_DISCARD);
		EXPECT_EQ(an->an_queue, 0);
		EXPECT_EQ(an->an_rnh.rnh_flags & 0x60, 0x60);
		EXPECT_EQ(an->an_rnh.rnh_rt, out);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(out->rt_flags & 0x90, 0x90u);
		EXPECT_EQ(out->rt_nh, &an->an_rnh);
		EXPECT_EQ(arp_cache_size, size) << "the neighbour stayed on a queue";
		e = i802_filter_match(&f, MINE);
		EXPECT_TRUE(e != nullptr && e->ie_plen == 48);
		ASSERT_EQ(frames.size(), 1u) << "not announced";
		EXPECT_EQ(0, memcmp(&frames[0][14 + 8], MINE, 6));
		EXPECT_EQ(0, memcmp(&frames[0][14 + 14], HOST, 4));
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
		EXPECT_EQ(entry(HOST), nullptr);
		e = i802_filter_match(&f, MINE);
		EXPECT_TRUE(e == nullptr || e->ie_plen != 48);
	}
	wek->wek_props->rt_add_hook = nullptr;
	wek->wek_props->rt_change_hook = nullptr;
	refuse_change = 0;
	dev.ifd_i802_filter = nullptr;
	i802_filter_free(&f);
}

// Deleting a static entry other routes use: in table 0 it becomes dynamic
// again and is re-verified; in the private tables (1 here) it goes. On a
// replica an entry held only by its route and its adders goes too.
TEST_F(Arp, StaticDeleteRulesByTableAndAdders)
{
	const uint8_t A[4] = {192, 0, 2, 34};
	std::vector<uint8_t> g = link_gw(PEER);
	struct Row {
		const char *what;
		uint16_t table;
		bool replica;
		int adders, others;   // references besides the route's
		bool stays;
	} rows[] = {
	    {"table 0, used by another route", 0, false, 0, 1, true},
	    {"private table 1, used by another route", 1, false, 0, 1, false},
	    {"replica, held by its two adders", 0, true, 2, 0, false},
	    {"replica, held by an adder and another route", 0, true, 1, 1, true},
	    {"master, held by two adders", 0, false, 2, 0, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(del(GUEST), 0);
		iff->iff_table_id = r.table;
		ASSERT_EQ(add(GUEST, NET, 24), 0);
		rtb_t *t = rt_table_get(2, r.table);
		ASSERT_NE(t, nullptr);
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_flags = 0x40;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {t, 1, &rq, &out};
		ASSERT_EQ(arp_rtrequest(1, &ir), 0);
		rtentry_t *rt = ip_rtfind(A, 0xc9, IFX, 0, 0, t);
		ASSERT_NE(rt, nullptr);
		auto *an = (struct arpnh *)rt->rt_nh;
		rnh_t *nh = &an->an_rnh;
		for (int i = 0; i < r.adders + r.others; i++)
			rnh_ref(nh);
		for (int i = 0; i < r.adders; i++)
			ASSERT_EQ(set_nh_adder(nh, (uint32_t)i, 0), 0);
		if (r.adders != 0)
			nh->rnh_uflags |= 0x200;
		if (r.replica)
			qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		rt = ip_rtfind(A, 0xc9, IFX, 0, 0, t);
		EXPECT_EQ(rt != nullptr, r.stays);
		if (rt != nullptr) {
			EXPECT_EQ(rt->rt_nh, nh);
			EXPECT_EQ(nh->rnh_flags & 0x40, 0) << "still permanent";
			EXPECT_EQ(an->an_queue, r.replica ? 2 : 3);
		}
		for (int i = 0; i < r.adders; i++)
			clear_nh_adder(nh, (uint32_t)i, 0);
		if (rt != nullptr) {
			for (int i = 0; i < r.adders + r.others; i++)
				rnh_unref(nh);
			arp_free(an, 1, 1);
		} else {
			for (int i = 0; i < r.adders + r.others; i++)
				rnh_unref(nh);   // the last one frees it
		}
		ASSERT_EQ(del(GUEST), 0);
		iff->iff_table_id = 0;
		ASSERT_EQ(add(GUEST, NET, 24), 0);
	}
}

// On a replica a change naming no MAC makes a resolved neighbour
// unresolved: it holds packets on the re-ARP queue with its rewrite gone
// until the master resolves it again; a replica sends no request for a
// public family. The master's own change leaves the neighbour resolved.
TEST_F(Arp, ReplicaChangeWithoutAMacUnresolvesTheNeighbour)
{
	for (bool replica : {true, false}) {
		SCOPED_TRACE(replica ? "replica" : "master");
		input(request(PEER, HOST, GUEST));
		struct arpnh *an = entry(HOST);
		ASSERT_NE(an, nullptr);
		ASSERT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
		frames.clear();
		qvt_kernel_caps[QVT_CAP_IS_REP0] = replica ? 1 : 0;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = HOST;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_UNICAST;
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 2, &rq, &out};
		EXPECT_EQ(arp_rtrequest(2, &ir), 0);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		EXPECT_EQ(entry(HOST), an);
		EXPECT_EQ(out, an->an_rnh.rnh_rt);
		if (replica) {
			EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
			EXPECT_EQ(an->an_rnh.rnh_output, arp_wait_output);
			EXPECT_EQ(an->an_rewrite_len, 0);
			EXPECT_EQ(an->an_queue, 2);
			EXPECT_TRUE(frames.empty()) << "a replica asked for a public family's neighbour";
		} else {
			EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
			EXPECT_NE(an->an_rewrite_len, 0);
		}
		arp_free(an, 1, 1);
	}
}

// With the platform's ARP route property, a static entry takes over from
// a host route for its address on dcfabric.0; without it that route
// stays. A local master of a member chassis (capability word 7) records
// a new entry's resolution under the subnet's resolve next hop.
TEST_F(Arp, StaticEntriesTakeOverFromTheFabricAndRecordTheirResolution)
{
	const uint8_t A[4] = {192, 0, 2, 35};
	constexpr uint32_t FABX = IFX + 1;
	ifd_t fab{};
	ifl_t fab0{};
	strcpy(fab.ifd_name, "dcfabric");
	ifd_add(&fab);
	fab0.ifl_index = FABX;
	ifl_add(&fab, &fab0);
	auto *d = (rnh_t *)rnh_alloc2(sizeof(rnh_t), 0, 0);
	ASSERT_NE(d, nullptr);
	d->rnh_type = RNH_DISCARD;
	d->rnh_output = ifoutput_discard;
	d->rnh_af = 2;
	rnh_attach(d);
	rnh_ref(d);   // this case's own
	std::vector<uint8_t> g = link_gw(PEER);
	rnh_t *res = iff->iff_ifas->ifa_dest_nh;
	for (bool flag : {false, true}) {
		SCOPED_TRACE(flag ? "with the property" : "without it");
		rtentry_t *frt = rt_add(rtb(), 32, A, 0, 9, FABX, 0, d, nullptr);
		ASSERT_NE(frt, nullptr);
		wek->wek_props->arp_rt_flag = flag;
		qvt_kernel_caps[QVT_CAP_MC_LOCAL_MASTER] = flag;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_flags = 0x40;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		EXPECT_EQ(arp_rtrequest(1, &ir), 0);
		wek->wek_props->arp_rt_flag = 0;
		qvt_kernel_caps[QVT_CAP_MC_LOCAL_MASTER] = 0;
		rtentry_t *left = ip_rtfind(A, 0xc9, FABX, 0, 0, rtb());
		EXPECT_EQ(left != nullptr && left->rt_ifindex == FABX, !flag);
		struct arpnh *an = entry(A);
		ASSERT_NE(an, nullptr);
		ASSERT_NE(an->an_rnh.rnh_ifstate, nullptr);
		int recorded = 0;
		for (struct rts_rnh_resolve *e = rts_rnh_resolve_list(an->an_rnh.rnh_ifstate);
		     e != nullptr; e = e->rr_next)
			recorded += e->rr_index == res->rnh_index && e->rr_plen == 32 &&
				    memcmp(e->rr_prefix, A, 4) == 0;
		EXPECT_EQ(recorded, flag ? 1 : 0);
		ir.ir_op = 3;
		EXPECT_EQ(arp_rtrequest(3, &ir), 0);
		if (left != nullptr && left->rt_ifindex == FABX)
			rt_delete(rtb(), left);
	}
	rnh_unref(d);
	rnh_detach(d);
	ifl_remove(&fab0);
	ifd_remove(&fab);
}

// An unchanged static entry restated by routing socket 85 is stamped and
// replicated again when the platform's ARP route property is set; by
// another socket, or without the property, its record stays as it was.
TEST_F(Arp, RestatedEntryIsRefreshedForTheFabricSocket)
{
	const uint8_t A[4] = {192, 0, 2, 36};
	std::vector<uint8_t> g = link_gw(PEER);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = A;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_UNICAST;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 1, &rq, &out};
	ASSERT_EQ(arp_rtrequest(1, &ir), 0);
	struct arpnh *an = entry(A);
	ASSERT_NE(an, nullptr);
	struct ifstate *rec = an->an_rnh.rnh_ifstate;
	ASSERT_NE(rec, nullptr);
	const struct {
		bool flag;
		uint32_t sender;
		bool refreshed;
	} rows[] = {{true, 84, false}, {false, 85, false}, {true, 85, true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.sender);
		rec->rts_ifs_rtsid = 0;
		wek->wek_props->arp_rt_flag = r.flag;
		Serving serving(2, 2);
		serving.rtcb.rtcb_sender_id = r.sender;
		ir.ir_op = 2;
		EXPECT_EQ(arp_rtrequest(2, &ir), 0);
		wek->wek_props->arp_rt_flag = 0;
		EXPECT_EQ(entry(A), an);
		EXPECT_EQ(an->an_queue, 1);
		EXPECT_EQ(rec->rts_ifs_rtsid == 85, r.refreshed);
	}
	ir.ir_op = 3;
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
}

// A neighbour still being resolved on the donor's unit and then learned
// on the borrower: the donor's unresolved entry goes with its route and
// held packets; a resolved one on the donor's unit would stay.
TEST_F(ArpUnnum, LearningElsewhereEndsAnUnresolvedEntry)
{
	for (bool resolved : {false, true}) {
		SCOPED_TRACE(resolved ? "resolved on the donor's unit" : "unresolved there");
		rnh_t *nh = nullptr;
		ASSERT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, HOST, &nh, nullptr),
			  0);
		auto *held = (struct arpnh *)nh;
		std::vector<uint8_t> ip(28, 0);
		ip[0] = 0x45;
		memcpy(&ip[16], HOST, 4);
		EXPECT_EQ(nh->rnh_output(nh, to_mbuf(ip), 2), 0);
		if (resolved) {
			ArpPkt rep = request(PEER, HOST, GUEST);
			rep.op = 2;
			memcpy(rep.tha, OWN, 6);
			input(rep);
			ASSERT_EQ(held->an_rnh.rnh_type, RNH_UNICAST);
		}
		memset(arp_stats, 0, sizeof arp_stats);
		binput(request(PEER, HOST, GUEST));
		ASSERT_NE(bentry(HOST), nullptr);
		rtentry_t *rt = ip_rtfind(HOST, 0xc9, IFX, 0, 0, rtb());
		EXPECT_EQ(rt != nullptr, resolved);
		EXPECT_EQ(counted(22), resolved ? 0 : 1) << "the held packet";
		if (rt != nullptr)
			arp_free((struct arpnh *)rt->rt_nh, 1, 1);
		arp_free(bentry(HOST), 1, 1);
	}
}

// The VM's memory-pressure answer, as the kernel's vm_map_veto gives it
// (the VM's map code is not part of this program).
namespace {
int memory_short;
}
extern "C" int vm_map_veto(void)
{
	return memory_short ? ENOBUFS : 0;
}

// Under memory pressure no entry is made: a packet to a new neighbour is
// refused with 12 and nothing is left; a learned sender is not kept.
TEST_F(Arp, NoNewEntriesUnderMemoryPressure)
{
	const uint8_t A[4] = {192, 0, 2, 37};
	memory_short = 1;
	rnh_t *nh = nullptr;
	EXPECT_EQ(arp_nhresolve(nullptr, iff->iff_ifas->ifa_dest_nh, 32, A, &nh, nullptr), ENOMEM);
	EXPECT_EQ(nh, nullptr);
	EXPECT_EQ(entry(A), nullptr);
	input(request(PEER, HOST, GUEST));
	EXPECT_EQ(entry(HOST), nullptr);
	EXPECT_EQ(arp_cache_size, 0u);
	memory_short = 0;
	input(request(PEER, HOST, GUEST));
	ASSERT_NE(entry(HOST), nullptr);
	arp_free(entry(HOST), 1, 1);
}

// A replica's static neighbour takes its VRRP binding from the master's
// request (attachment 0x5000004), on creation and on a change; a master
// ignores the attachment.
TEST_F(Arp, ReplicaNeighbourTakesTheMastersVrrpBinding)
{
	const uint8_t A[4] = {192, 0, 2, 38};
	std::vector<uint8_t> g = link_gw(PEER);
	rts_msg_info vrrp{};
	vrrp.code = 0x5000004;
	rts_msg_info *items[1] = {&vrrp};
	rt_msg m{};
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_info = {items, 1};
	m.rt_has_tlvs = 1;
	for (bool replica : {true, false}) {
		SCOPED_TRACE(replica ? "replica" : "master");
		qvt_kernel_caps[QVT_CAP_IS_REP0] = replica ? 1 : 0;
		Serving serving(2, 1);
		serving.rtcb.rtcb_cur_env = &m;
		vrrp.body.raw[0] = 1;
		vrrp.body.raw[1] = 7;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = A;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_index = 0x3310;
		rq.rq_nh_flags = 0x40;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		ASSERT_EQ(arp_rtrequest(1, &ir), 0);
		struct arpnh *an = entry(A);
		ASSERT_NE(an, nullptr);
		EXPECT_EQ(an->an_vrrp_resolved, replica ? 1 : 0);
		EXPECT_EQ(an->an_vrrp_group, replica ? 7 : 0);
		vrrp.body.raw[0] = 0;
		vrrp.body.raw[1] = 0;
		ir.ir_op = 2;
		EXPECT_EQ(arp_rtrequest(2, &ir), 0);
		EXPECT_EQ(an->an_vrrp_resolved, 0);
		EXPECT_EQ(an->an_vrrp_group, 0);
		arp_free(an, 1, 1);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	}
}

// A new static entry purges a learned neighbour only when the cache is
// above its limit, not when it just reaches it.
TEST_F(Arp, StaticEntryPurgesOnlyAboveTheCacheLimit)
{
	const uint8_t OTHER[4] = {192, 0, 2, 39}, NEW[4] = {192, 0, 2, 38};
	struct Row {
		const char *what;
		uint32_t below;   // the limit this far under the cache's size
		bool purged;
	} rows[] = {
	    {"at the limit", 0, false},
	    {"above the limit", 1, true},
	};
	std::vector<uint8_t> g = link_gw(PEER);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		input(request(PEER, HOST, GUEST));
		fake::uptime_us += 1000000;
		input(request(PEER, OTHER, GUEST));
		ASSERT_NE(entry(HOST), nullptr);
		ASSERT_NE(entry(OTHER), nullptr);
		arp_cache_size_threshold = arp_cache_size - r.below;
		struct rt_req rq{};
		rq.rq_plen = 32;
		rq.rq_prefix = NEW;
		rq.rq_type = 9;
		rq.rq_nh_ifindex = IFX;
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_gw = g.data();
		rtentry_t *out = nullptr;
		struct rt_iff_req ir = {rtb(), 1, &rq, &out};
		int e = arp_rtrequest(1, &ir);
		arp_cache_size_threshold = 0;
		ASSERT_EQ(e, 0);
		EXPECT_NE(entry(NEW), nullptr);
		bool both = entry(HOST) != nullptr && entry(OTHER) != nullptr;
		bool one = (entry(HOST) != nullptr) != (entry(OTHER) != nullptr);
		EXPECT_EQ(r.purged ? one : both, true) << "a learned neighbour purged or kept";
		for (const uint8_t *a : {HOST, OTHER, NEW})
			if (struct arpnh *an = entry(a)) {
				arp_dequeue(an);
				arp_free(an, 1, 1);
			}
	}
}

// At the cache limit making the discard entry purges the oldest entry it
// can: never the neighbour being replaced, which is still in use.
TEST_F(Arp, PublishedMacOverTheOldestNeighbourAtTheCacheLimit)
{
	const uint8_t OTHER[4] = {192, 0, 2, 39}, MINE[6] = {0x02, 0, 0, 0, 0xcc, 0x04};
	input(request(PEER, HOST, GUEST));
	fake::uptime_us += 1000000;
	input(request(PEER, OTHER, GUEST));
	ASSERT_NE(entry(HOST), nullptr);
	ASSERT_NE(entry(OTHER), nullptr);
	arp_cache_size_threshold = 1;
	std::vector<uint8_t> g = link_gw(MINE);
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = HOST;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = RNH_DISCARD;
	rq.rq_nh_flags = 0x60;
	rq.rq_gw = g.data();
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rtb(), 2, &rq, &out};
	ASSERT_EQ(arp_rtrequest(2, &ir), 0);
	struct arpnh *an = entry(HOST);
	ASSERT_NE(an, nullptr);
	EXPECT_EQ(an->an_rnh.rnh_type, RNH_DISCARD);
	EXPECT_EQ(entry(OTHER), nullptr) << "the oldest free entry was not the one purged";
	arp_cache_size_threshold = 0;
	ir.ir_op = 3;
	EXPECT_EQ(arp_rtrequest(3, &ir), 0);
}

// An address's broadcast next hop takes the scope its family's bits name
// (chassis-local indexes exist only in a virtual chassis).
TEST_F(Arp, AddressNextHopsTakeTheFamilysScope)
{
	const uint8_t A[4] = {198, 51, 100, 5}, NET[4] = {198, 51, 100, 0},
		      BCAST[4] = {198, 51, 100, 255};
	const struct {
		uint8_t bits;
		int scope;
	} rows[] = {{IFF_SCOPE_PUBLIC, RNH_SCOPE_REGULAR}, {IFF_SCOPE_PRIVATE, RNH_SCOPE_PRIVATE}};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "scope bits " << (int)r.bits);
		uint8_t was = iff->iff_scope;
		iff->iff_scope = r.bits;
		ASSERT_EQ(add(A, NET, 24), 0);
		rtentry_t *rt = ip_rtfind(BCAST, 0xc9, IFX, 0, 0, rtb());
		ASSERT_NE(rt, nullptr);
		ASSERT_NE(rt->rt_nh, nullptr);
		EXPECT_EQ(rnh_get_scope(rt->rt_nh), r.scope);
		EXPECT_EQ(del(A), 0);
		iff->iff_scope = was;
	}
}
