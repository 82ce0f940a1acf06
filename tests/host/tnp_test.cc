// TNP over a model Ethernet unit: the header forms on the wire, loopback,
// fragmentation at the MTU edge and reassembly, frames the input refuses,
// hellos (learning, hold time, record limits, duplicates, the version
// switch), expiry with backup promotion, hop-count rules, presence bitmaps,
// the neighbour view, and the mastership sysctl over recording platform
// slots. The expected bytes are written out here from the wire layout, not
// produced by the code under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netinet/ip_iri.h"
#include "fake_swi.h"
#include "fakes.h"
#include "fake_threads.h"
#include "kern_fixture.h"
#include "rnh_fixture.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "netinet/in_rmx.h"
#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "net/if/if_purge.h"
#include "net/nexthop/mnh.h"
#include "net/route/fib_loc.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "netinet/in_local.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_chassis.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/reboot.h"
#include "sys/syslog.h"
#include "sys/timetc.h"

extern "C" {
extern int mastership_debug;
extern int refresh_timeout, qvt_timo_master_relinquish, qvt_timo_master_relinquish_reason;
extern int qvt_switchover_on_failure, qvt_timo_master_refresh;
extern struct callout mastership_relinquish_thandle, mastership_refresh_thandle;
extern int configured_log_level;
extern uint8_t sctl_sd_psd_id;
extern int delayed_exec_wakeup; // the token-list daemon's wait channel
extern struct timeval mastership_refresh_time;
}

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t OWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x57};
const uint8_t OTHER[6] = {0x02, 0, 0, 0, 0, 0x99};
constexpr uint32_t IFX = 700, IFX2 = 701;

std::vector<Bytes> frames;
std::vector<ifd_t *> frame_devs;

int capture(ifd_t *d, struct mbuf *m)
{
	Bytes b((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b.data());
	frames.push_back(b);
	frame_devs.push_back(d);
	m_freem(m);
	return 0;
}

void put16(Bytes &b, uint16_t v)
{
	b.push_back((uint8_t)(v >> 8));
	b.push_back((uint8_t)v);
}
void put32(Bytes &b, uint32_t v)
{
	put16(b, (uint16_t)(v >> 16));
	put16(b, (uint16_t)v);
}
uint16_t get16(const Bytes &b, size_t o) { return (uint16_t)(b[o] << 8 | b[o + 1]); }
uint32_t get32(const Bytes &b, size_t o) { return (uint32_t)get16(b, o) << 16 | get16(b, o + 2); }

// A TNP packet as the wire has it: byte 0 version/protocol, fragment
// byte, length, sequence, then 8- or 32-bit destination and source.
Bytes tnp(int ver, int proto, uint32_t dst, uint32_t src, const Bytes &payload, uint8_t frag = 0,
	  uint16_t seq = 7, int len = -1)
{
	Bytes b;
	b.push_back((uint8_t)(ver << 4 | proto));
	b.push_back(frag);
	put16(b, (uint16_t)(len >= 0 ? len : (int)payload.size()));
	put16(b, seq);
	if ((ver & 3) >= 2) {
		put16(b, 0);
		put32(b, dst);
		put32(b, src);
	} else {
		b.push_back((uint8_t)dst);
		b.push_back((uint8_t)src);
	}
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

Bytes ether(const uint8_t *dst, const uint8_t *src, const Bytes &body)
{
	Bytes b(dst, dst + 6);
	b.insert(b.end(), src, src + 6);
	put16(b, 0x8850);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

struct Rec {
	uint16_t mtu;
	uint8_t hc;
	uint32_t addr;
};

Bytes hello(int ver, const std::vector<Rec> &recs, uint16_t hold = 3000)
{
	Bytes p;
	put16(p, 1000);
	put16(p, hold);
	for (const Rec &r : recs) {
		put16(p, r.mtu);
		if ((ver & 3) >= 2) {
			p.push_back(0);
			p.push_back(r.hc);
			put32(p, r.addr);
		} else {
			p.push_back((uint8_t)r.addr);
			p.push_back(r.hc);
		}
	}
	return p;
}

struct mbuf *to_mbuf(const Bytes &b, uint32_t rcvif)
{
	struct mbuf *m = b.size() > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR)
					  : m_gethdr(M_NOWAIT, MT_DATA);
	m_copyback(m, 0, (int)b.size(), (caddr_t)b.data());
	m->m_pkthdr.rcvif = rcvif;
	return m;
}

void fresh_wheel()
{
	static std::vector<char> mem;
	ncallout = 512;
	mem.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(mem.data());
	kern_timeout_callwheel_init();
}

// Recording platform slots.
std::vector<std::string> slots;
int become_master_ret;
void s_sysctl(int st) { slots.push_back("sysctl " + std::to_string(st)); }
void s_alive(int s) { slots.push_back("alive " + std::to_string(s)); }
int s_master() { slots.push_back("become_master"); return become_master_ret; }
int s_backup(int old) { slots.push_back("become_backup " + std::to_string(old)); return 0; }
void s_relinquish(int r) { slots.push_back("relinquish " + std::to_string(r)); }
void s_refresh(int, int) { slots.push_back("refresh"); }

struct Unit {
	ifd_t dev{};
	ifl_t ifl{};
	iff_t *iff = nullptr;
};

struct Tnp : rnhfix::State {
	Unit u1, u2;
	const struct re_info_t *saved_re = nullptr;
	int saved_hz = 0;

	void SetUp() override
	{
		rnhfix::State::SetUp();
		fresh_wheel();
		frames.clear();
		frame_devs.clear();
		slots.clear();
		become_master_ret = 0;
		configured_log_level = LOG_DEBUG;
		fake::console.clear();
		time_uptime = 1000;
		// Mastership changes clean the public clones under the route
		// metrics' lock, which the internet domain's start sets up.
		if (!mtx_initialized(&rmx_mtx))
			mtx_init(&rmx_mtx, "route metrics", nullptr, MTX_DEF | MTX_RECURSE);
		if (!(tnplocalq.ifq_mtx.lock_object.lo_flags & LO_INITIALIZED))
			ifq_init(&tnplocalq, "tnplocalq", 1250000, 4166);
		if (!(tnpintrq.ifq_mtx.lock_object.lo_flags & LO_INITIALIZED))
			ifq_init(&tnpintrq, "tnpintrq", 1250000, 4166);
		netisr_reset();
		nws_count = 0;
		fake::swis.clear();
		fake::swi_scheduled = 0;
		netisr_maxthreads = -1;
		netisr_defaultthreads = 1;
		netisr_init(nullptr);
		tnp_init();
		saved_hz = hz;
		hz = 100;   // timers in ticks the cases can compare
		saved_re = this_re;
		this_re = nullptr;
		wek_ops_t *o = wek->wek_ops;
		o->sysctl_mastership = s_sysctl;
		o->master_alive_interval = s_alive;
		o->become_master = s_master;
		o->become_backup = s_backup;
		o->relinquish_master = s_relinquish;
		o->mastership_refresh_work = s_refresh;
	}
	void TearDown() override
	{
		for (Unit *u : {&u1, &u2})
			if (u->iff != nullptr) {
				if (u->iff->iff_ifas != nullptr) {
					EXPECT_EQ(del_addr(*u, ((struct tnp_ifa *)u->iff->iff_ifas)->ta_addr), 0);
				}
				EXPECT_EQ(tnp_ether_iffconfig(&u->ifl, u->iff, 3, nullptr, nullptr, nullptr), 0);
				itable32_remove(iftable[0], u->ifl.ifl_index);
			}
		tnp_neighbor_reset();
		tnp_mastership_reset();
		ifqflush(&tnplocalq);
		ifqflush(&tnpintrq);
		netisr_reset();
		tnp_local_addr = fpc_local_addr = tnp_addr_chassis_server = 0;
		tnp_addr_virt_chassis_server = tnp_vc_local_addr = tnp_vc_server_addr = 0;
		tnp_disable_hello = tnp_detect_collisions = tnp_dual_master_errors_logged = 0;
		tnp_bogus_packets = 0;
		tnp_bogus_mask = 1;
		memset(&tnpstat, 0, sizeof tnpstat);
		memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
		qvt_product_type = qvt_re_type = tnp_chassis_id = 0;
		sctl_sd_psd_id = 0;
		configured_log_level = LOG_ERR;
		this_re = saved_re;
		hz = saved_hz;
		platform_properties_defaults();
		rnhfix::State::TearDown();
	}

	void make_unit(Unit &u, uint32_t index, const char *name, uint16_t dev_index,
		       const uint8_t *mac, uint32_t mtu = 0)
	{
		auto *rec = (struct ether_lladdr_rec *)u.dev.ifd_lladdr_recs[0];
		memcpy(rec->la_addr, mac, 6);
		u.dev.ifd_media.ifm_mtu = 1514;
		u.dev.ifd_procs.devoutput = capture;
		u.dev.ifd_index = dev_index;
		strcpy(u.dev.ifd_name, name);
		u.ifl.ifl_dev = &u.dev;
		u.ifl.ifl_index = index;
		ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, index), 0);
		struct tnp_iff_req r{};
		r.tr_base.fr_af = AF_TNP;
		r.tr_mtu = mtu;
		ASSERT_EQ(tnp_ether_iffconfig(&u.ifl, nullptr, 1, &r, &u.iff, nullptr), 0);
	}
	int add_addr(Unit &u, uint32_t a)
	{
		uint8_t l[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
		struct in_ifa_args args{};
		args.ia_local_len = 32;
		args.ia_local = l;
		ifa_t *out = nullptr;
		return tnp_ifarequest(u.iff, 1, &args, &out);
	}
	int del_addr(Unit &u, uint32_t a)
	{
		uint8_t l[4] = {(uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
		struct in_ifa_args args{};
		args.ia_local_len = 32;
		args.ia_local = l;
		return tnp_ifarequest(u.iff, 3, &args, nullptr);
	}
	// Node 4 on fxp0 with its own hello already sent.
	void node4()
	{
		make_unit(u1, IFX, "fxp0", 3, OWN);
		ASSERT_EQ(add_addr(u1, 4), 0);
		frames.clear();
	}
	void receive(const Bytes &frame, uint32_t index = IFX)
	{
		ifq_append(&tnpintrq, to_mbuf(frame, index));
		tnpintr(nullptr);
	}
	void learn(uint32_t addr, const uint8_t *mac, int ver = 3, uint32_t index = IFX,
		   uint8_t hc = 1, uint16_t mtu = 1500)
	{
		Bytes h = hello(ver, {{mtu, hc, addr}});
		receive(ether(OWN, mac, tnp(ver, 1, ver == 1 ? 255 : 0xffffffff, addr, h)), index);
	}
};

TEST_F(Tnp, AddressBringsLocalAndBroadcastEntriesAndAHello)
{
	make_unit(u1, IFX, "fxp0", 3, OWN);
	EXPECT_EQ(tnp_iff_mtu(u1.iff), 1500u);
	ASSERT_EQ(add_addr(u1, 4), 0);
	EXPECT_EQ(tnp_local_addr, 4u);
	struct tnp_neighbor *own = tnp_neighbor_lookup(4, &u1.ifl);
	ASSERT_NE(own, nullptr);
	EXPECT_TRUE(own->nb_local);
	EXPECT_EQ(own->nb_hopcount, 1);
	EXPECT_EQ(own->nb_expire, 0u);
	ASSERT_NE(tnp_neighbor_lookup(0xffffffff, &u1.ifl), nullptr);
	// The first hello: version 3 to all ones, one record for node 4.
	ASSERT_EQ(frames.size(), 1u);
	const Bytes want = ether((const uint8_t *)"\xff\xff\xff\xff\xff\xff", OWN,
				 tnp(3, 1, 0xffffffff, 4, hello(3, {{1500, 1, 4}}), 0, 0));
	EXPECT_EQ(frames[0], want);
	EXPECT_EQ(add_addr(u1, 4), EPERM) << "a family keeps one address";
	EXPECT_EQ(del_addr(u1, 5), ENOENT);
	EXPECT_NE(fake::console.find("delete failed for fxp0.0: addr = 5"), std::string::npos);
}

// TNP's start-up gives the internal routing addresses their fallback:
// its own addresses in IPv4 form, behind a platform hook that stays.
TEST_F(Tnp, StartUpInstallsTheInternalAddressFallback)
{
	struct wek_props_t *p = wek_props_now();
	ASSERT_NE(p, nullptr);
	auto *hl = p->iri_local_addr_hook;
	auto *hs = p->iri_chassis_server_hook;
	int (*platform)(uint16_t, void *) = [](uint16_t, void *out) {
		*(uint32_t *)out = 0x0a000009u;
		return 0;
	};
	p->iri_local_addr_hook = platform;
	p->iri_chassis_server_hook = nullptr;
	tnp_local_addr_to_ipv4_callback = nullptr;
	tnp_chassis_server_to_ipv4_callback = nullptr;
	tnp_init();
	EXPECT_EQ(p->iri_local_addr_hook, platform);
	EXPECT_EQ(p->iri_chassis_server_hook, nullptr);
	EXPECT_EQ(get_iri_ipv4_local_addr(1), 0x0a000009u);
	EXPECT_EQ(get_iri_ipv4_chassis_server(1), tnp_chassis_server_to_ipv4());
	p->iri_local_addr_hook = nullptr;
	EXPECT_EQ(get_iri_ipv4_local_addr(1), tnp_local_addr_to_ipv4());
	p->iri_local_addr_hook = hl;
	p->iri_chassis_server_hook = hs;
}

TEST_F(Tnp, TaggedUnitTakesEighteenBytesOffTheDeviceMtu)
{
	struct ether_vlan_tag tag{};
	tag.vt_outer_tpid = __builtin_bswap16(0x8100);
	u1.ifl.ifl_vlan_tag = &tag;
	make_unit(u1, IFX, "fxp0", 3, OWN);
	EXPECT_EQ(tnp_iff_mtu(u1.iff), 1496u);
	struct tnp_iff_req r{};
	r.tr_mtu = 40;
	EXPECT_EQ(tnp_ether_iffconfig(&u1.ifl, nullptr, 1, &r, nullptr, nullptr), EINVAL);
	u1.ifl.ifl_vlan_tag = nullptr;
}

TEST_F(Tnp, HeaderFormsFollowTheDestination)
{
	node4();
	learn(5, PEER);
	frames.clear();
	struct {
		uint32_t dst;
		uint8_t ver;
		size_t hl;
	} rows[] = {{255, 2, 8}, {0xffffffff, 2, 16}, {5, 0, 16}, {5, 1, 8}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.dst);
		frames.clear();
		struct mbuf *m = to_mbuf({1, 2, 3}, 0);
		ASSERT_EQ(tnp_output_internal(m, r.dst, 0, 2, nullptr, nullptr, r.ver), 0);
		ASSERT_EQ(frames.size(), 1u);
		const Bytes &f = frames[0];
		ASSERT_EQ(f.size(), 14 + r.hl + 3);
		EXPECT_EQ(f[14] >> 4, r.hl == 8 ? 1 : (r.ver ? r.ver : 3));
		EXPECT_EQ(f[14] & 0xf, 2);
		EXPECT_EQ(get16(f, 16), 3);
		if (r.hl == 8) {
			EXPECT_EQ(f[20], (uint8_t)r.dst);
			EXPECT_EQ(f[21], 4);
		} else {
			EXPECT_EQ(get32(f, 22), r.dst);
			EXPECT_EQ(get32(f, 26), 4u);
		}
		const uint8_t *dmac = r.dst == 5 ? PEER : (const uint8_t *)"\xff\xff\xff\xff\xff\xff";
		EXPECT_EQ(memcmp(f.data(), dmac, 6), 0);
	}
	struct mbuf *m = to_mbuf({1}, 0);
	EXPECT_EQ(tnp_output_internal(m, 9, 0, 2, nullptr, nullptr, 0), EHOSTUNREACH);
	m = to_mbuf({1}, 0);
	EXPECT_EQ(tnp_output_internal(m, 5, 0, 9, nullptr, nullptr, 0), EPROTONOSUPPORT);
}

TEST_F(Tnp, FragmentsAtTheMtuEdge)
{
	make_unit(u1, IFX, "fxp0", 3, OWN, 100);
	ASSERT_EQ(add_addr(u1, 4), 0);
	learn(5, PEER);
	frames.clear();
	// MTU 100 - 16: unfragmented; one byte more: two packets.
	for (int extra : {0, 1}) {
		SCOPED_TRACE(extra);
		frames.clear();
		Bytes pay(84 + extra);
		for (size_t i = 0; i < pay.size(); i++)
			pay[i] = (uint8_t)i;
		ASSERT_EQ(tnp_output_internal(to_mbuf(pay, 0), 5, 0, 2, nullptr, nullptr, 0), 0);
		ASSERT_EQ(frames.size(), 1u + extra);
		EXPECT_EQ(frames[0][15], extra ? 0x80 : 0);
		EXPECT_EQ(get16(frames[0], 16), 84);
		EXPECT_EQ(frames[0].size(), 14u + 100);
		if (extra) {
			EXPECT_EQ(frames[1][15], 0x01);
			EXPECT_EQ(get16(frames[1], 16), 1);
			EXPECT_EQ(frames[1].size(), 14u + 16 + 1);
			EXPECT_EQ(frames[1].back(), 84);
			EXPECT_EQ(get16(frames[0], 18), get16(frames[1], 18)) << "one sequence";
		}
	}
	// Each packet takes the next sequence number, its fragments the same.
	uint16_t seq = get16(frames[0], 18);
	ASSERT_EQ(tnp_output_internal(to_mbuf({9}, 0), 5, 0, 2, nullptr, nullptr, 0), 0);
	EXPECT_EQ(get16(frames.back(), 18), (uint16_t)(seq + 1));
	// A header-sized MTU has no room for a block: refused, not a loop.
	struct mbuf *m = to_mbuf(tnp(3, 2, 5, 4, Bytes(40)), 0);
	EXPECT_EQ(tnp_fragment(m, 16), nullptr);
	// Called alone at MTU 100 (blocks of 84): the fragment bytes and
	// block lengths of each packet of the chain, no empty last block.
	struct {
		int payload;
		std::vector<std::pair<int, int>> want;   // fragment byte, length
	} rows[] = {{84, {{0, 84}}},
		    {168, {{0x80, 84}, {0x01, 84}}},
		    {169, {{0x80, 84}, {0x81, 84}, {0x02, 1}}}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.payload);
		Bytes pay((size_t)r.payload);
		for (size_t i = 0; i < pay.size(); i++)
			pay[i] = (uint8_t)(i * 7);
		struct mbuf *c = tnp_fragment(to_mbuf(tnp(3, 2, 5, 4, pay, 0x85), 0), 100);
		ASSERT_NE(c, nullptr);
		Bytes joined;
		size_t i = 0;
		while (c != nullptr) {
			struct mbuf *n = c->m_nextpkt;
			c->m_nextpkt = nullptr;
			Bytes b((size_t)c->m_pkthdr.len);
			m_copydata(c, 0, c->m_pkthdr.len, (caddr_t)b.data());
			m_freem(c);
			c = n;
			ASSERT_LT(i, r.want.size());
			EXPECT_EQ(b[1], r.want[i].first) << i;
			EXPECT_EQ(get16(b, 2), r.want[i].second) << i;
			EXPECT_EQ(b.size(), 16u + (size_t)r.want[i].second) << i;
			joined.insert(joined.end(), b.begin() + 16, b.end());
			i++;
		}
		EXPECT_EQ(i, r.want.size());
		EXPECT_EQ(joined, pay);
	}
}

// Unfragmented on a wide MTU, a payload past 255 bytes keeps its whole
// length in the header.
TEST_F(Tnp, LongPayloadKeepsItsLength)
{
	make_unit(u1, IFX, "fxp0", 3, OWN, 1500);
	ASSERT_EQ(add_addr(u1, 4), 0);
	learn(5, PEER);
	frames.clear();
	ASSERT_EQ(tnp_output_internal(to_mbuf(Bytes(300), 0), 5, 0, 2, nullptr, nullptr, 0), 0);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0][15], 0);
	EXPECT_EQ(get16(frames[0], 16), 300);
	EXPECT_EQ(frames[0].size(), 14u + 16 + 300);
}

TEST_F(Tnp, OwnAddressLoopsBackAndEchoIsAnswered)
{
	node4();
	learn(5, PEER);
	frames.clear();
	// An echo request to ourselves: through tnplocalq, never a device.
	Bytes req = {0, 0, 0, 1, 'a', 'b', 'c', 'd'};
	ASSERT_EQ(tnp_output_internal(to_mbuf(req, 0), 4, 0, 2, nullptr, nullptr, 0), 0);
	EXPECT_TRUE(frames.empty());
	EXPECT_EQ(tnplocalq.ifq_count, 1u);
	// The answer goes to ourselves as well, in the same run.
	tnpintr(nullptr);
	EXPECT_EQ(tnplocalq.ifq_count, 0u);
	EXPECT_TRUE(frames.empty());
	EXPECT_EQ(tnpstat.in.c[10], 2u);
	// An echo from the peer is answered to the peer with type 2.
	receive(ether(OWN, PEER, tnp(3, 2, 4, 5, req)));
	ASSERT_EQ(frames.size(), 1u);
	const Bytes &f = frames[0];
	EXPECT_EQ(memcmp(f.data(), PEER, 6), 0);
	EXPECT_EQ(get32(f, 22), 5u);
	EXPECT_EQ(get16(f, 30 + 2), 2);
	EXPECT_EQ(Bytes(f.begin() + 34, f.end()), Bytes({'a', 'b', 'c', 'd'}));
}

TEST_F(Tnp, HelloThroughTheLocalLoopIsDropped)
{
	node4();
	struct mbuf *m = to_mbuf(tnp(3, 1, 4, 4, hello(3, {{1500, 1, 9}})), IFX);
	tnp_input(m, nullptr);
	EXPECT_EQ(tnp_neighbor_lookup(9, nullptr), nullptr);
}

TEST_F(Tnp, InputRefusals)
{
	node4();
	learn(5, PEER);
	frames.clear();
	Bytes echo = {0, 0, 0, 1, 1, 2, 3, 4};
	struct {
		const char *what;
		Bytes pkt;
		int stat, delta;
	} rows[] = {
	    {"version 0", tnp(0, 2, 4, 5, echo), 16, 1},
	    {"length past the end", tnp(3, 2, 4, 5, echo, 0, 7, 40), 10, 1},
	    {"other destination", tnp(3, 2, 9, 5, echo), 10, 1},
	    {"header cut short", Bytes({0x32, 0, 0, 8, 0, 1, 0}), 10, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		uint64_t before = tnpstat.in.c[r.stat];
		receive(ether(OWN, PEER, r.pkt));
		EXPECT_TRUE(frames.empty());
		EXPECT_EQ(tnpstat.in.c[r.stat], before + r.delta);
	}
	// Broadcast in both forms reaches the protocol: the echo is answered.
	for (uint32_t dst : {255u, 0xffffffffu}) {
		frames.clear();
		receive(ether(OWN, PEER, tnp(dst == 255 ? 1 : 3, 2, dst, 5, echo)));
		EXPECT_EQ(frames.size(), 1u) << dst;
	}
}

TEST_F(Tnp, ReassemblyInOrderOutOfOrderAndRestart)
{
	node4();
	learn(5, PEER);
	frames.clear();
	Bytes a = {0, 0, 0, 1, 'x', 'y'}, b = {'z', 'z', 'z'}, c = {'w'};
	auto frag = [&](const Bytes &p, uint8_t fb, uint16_t seq, uint32_t src = 5) {
		receive(ether(OWN, PEER, tnp(3, 2, 4, src, p, fb, seq)));
	};
	// In order: one delivery, the length the sum of the payloads.
	frag(a, 0x80, 20);
	frag(b, 0x81, 20);
	EXPECT_TRUE(frames.empty());
	frag(c, 0x02, 20);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(get16(frames[0], 16), 10);
	EXPECT_EQ(Bytes(frames[0].begin() + 34, frames[0].end()), Bytes({'x', 'y', 'z', 'z', 'z', 'w'}));
	// Index 2 while only 0 is queued: flushed, then counted and dropped.
	frames.clear();
	frag(a, 0x80, 21);
	frag(c, 0x02, 21);
	EXPECT_EQ(tnpstat.in.c[6], 1u);
	EXPECT_EQ(tnpstat.in.c[5], 1u);
	EXPECT_TRUE(frames.empty());
	// A second first fragment starts over.
	frag(a, 0x80, 22);
	frag(a, 0x80, 23);
	EXPECT_EQ(tnpstat.in.c[6], 2u);
	frag(b, 0x01, 23);
	EXPECT_EQ(frames.size(), 1u);
	// A fragment from a stranger is dropped.
	frag(a, 0x80, 24, 77);
	EXPECT_EQ(tnpstat.in.c[5], 2u);
}

// A fragment continues the queued ones only with the same sequence, the
// same protocol and the next index, and at most 50 of them make a packet;
// a queue starts only with a first fragment (exactly 0x80). Each row is a
// run of (fragment byte, protocol, sequence) from node 5.
TEST_F(Tnp, FragmentsContinueOnlyTheirOwnPacket)
{
	node4();
	learn(5, PEER);
	struct F {
		uint8_t fb, proto;
		uint16_t seq;
	};
	auto many = [](int n) {
		std::vector<F> v;
		for (int i = 0; i < n; i++)
			v.push_back({(uint8_t)(i == n - 1 ? i : 0x80 | i), 2, 50});
		return v;
	};
	struct {
		const char *what;
		std::vector<F> run;
		bool delivered;
		uint64_t flushed, dropped;   // input indexes 6 and 5
	} rows[] = {
	    {"in order", {{0x80, 2, 40}, {0x01, 2, 40}}, true, 0, 0},
	    {"another sequence", {{0x80, 2, 41}, {0x01, 2, 42}}, false, 1, 1},
	    {"another protocol", {{0x80, 2, 43}, {0x01, 4, 43}}, false, 1, 1},
	    {"a middle fragment first", {{0x81, 2, 44}, {0x02, 2, 44}}, false, 0, 2},
	    {"fifty fragments", many(50), true, 0, 0},
	    {"fifty-one fragments", many(51), false, 1, 1},
	};
	Bytes first = {0, 0, 0, 1, 'x', 'y'};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		frames.clear();
		memset(&tnpstat, 0, sizeof tnpstat);
		for (const F &f : r.run)
			receive(ether(OWN, PEER,
				      tnp(3, f.proto, 4, 5, (f.fb & 0x7f) == 0 ? first : Bytes{'z', 'z', 'z'},
					  f.fb, f.seq)));
		EXPECT_EQ(r.delivered, !frames.empty()) << "the echo of the whole packet";
		EXPECT_EQ(r.flushed, tnpstat.in.c[6]);
		EXPECT_EQ(r.dropped, tnpstat.in.c[5]);
		if (r.delivered && !frames.empty()) {
			EXPECT_EQ(get16(frames[0], 16), (uint16_t)(first.size() + 3 * (r.run.size() - 1)));
		}
	}
}

TEST_F(Tnp, ReassemblyStaysWithinTheLengthField)
{
	node4();
	learn(5, PEER);
	frames.clear();
	Bytes big(1400, 'q');
	big[3] = 1;
	int index = 0;
	receive(ether(OWN, PEER, tnp(3, 2, 4, 5, big, 0x80, 30)));
	// 47 more 1400-byte fragments would pass 65,535 bytes.
	for (index = 1; index < 48; index++)
		receive(ether(OWN, PEER, tnp(3, 2, 4, 5, Bytes(1400, 'q'), (uint8_t)(0x80 | index), 30)));
	receive(ether(OWN, PEER, tnp(3, 2, 4, 5, Bytes(10, 'q'), (uint8_t)index, 30)));
	EXPECT_TRUE(frames.empty()) << "no wrapped packet delivered";
	EXPECT_GE(tnpstat.in.c[6], 1u);
}

TEST_F(Tnp, FramesWithoutTheFamilyAreLoggedAtPowersOfTwo)
{
	node4();
	ifd_t dev{};
	ifl_t bare{};
	strcpy(dev.ifd_name, "fxp1");
	bare.ifl_dev = &dev;
	bare.ifl_index = IFX2;
	ASSERT_EQ(itable32_insert(iftable[0], &bare, IFX2), 0);
	std::vector<int> logged;
	for (int i = 1; i <= 4097; i++) {
		fake::console.clear();
		receive(ether(OWN, PEER, tnp(3, 2, 4, 5, {0, 0, 0, 1})), IFX2);
		if (fake::console.find("fxp1 received") != std::string::npos)
			logged.push_back(i);
	}
	itable32_remove(iftable[0], IFX2);
	EXPECT_EQ(logged, std::vector<int>({1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4097}));
}

TEST_F(Tnp, HelloLearnsAndHoldTimeSetsExpiry)
{
	node4();
	for (uint16_t hold : {3000, 2999}) {
		SCOPED_TRACE(hold);
		receive(ether(OWN, PEER, tnp(3, 1, 0xffffffff, 5, hello(3, {{1500, 1, 5}}, hold))));
		struct tnp_neighbor *nb = tnp_neighbor_lookup(5, &u1.ifl);
		ASSERT_NE(nb, nullptr);
		EXPECT_EQ(nb->nb_expire, 1000u + hold / 1000);
		EXPECT_EQ(memcmp(nb->nb_ether, PEER, 6), 0);
		EXPECT_EQ(memcmp(nb->nb_ether + 6, OWN, 6), 0);
		tnp_neighbor_delete(nb);
	}
	// Version 1: address byte 255 names the broadcast entry.
	receive(ether(OWN, PEER, tnp(1, 1, 255, 5, hello(1, {{1500, 1, 5}, {1500, 1, 255}}))));
	EXPECT_NE(tnp_neighbor_lookup(5, &u1.ifl), nullptr);
	EXPECT_EQ(tnp_neighbor_lookup(0xffffffff, &u1.ifl)->nb_local, 1);
}

TEST_F(Tnp, HelloRecordLimits)
{
	node4();
	struct {
		const char *what;
		int nrec;
		uint16_t mtu;
		bool learned;
	} rows[] = {
	    {"nine records", 9, 1500, true},
	    {"ten records", 10, 1500, false},
	    {"MTU of a header", 1, 16, false},
	    {"MTU just past a header", 1, 17, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<Rec> recs;
		for (int i = 0; i < r.nrec; i++)
			recs.push_back({r.mtu, 1, (uint32_t)(20 + i)});
		receive(ether(OWN, PEER, tnp(3, 1, 0xffffffff, 20, hello(3, recs))));
		struct tnp_neighbor *nb = tnp_neighbor_lookup(20, nullptr);
		EXPECT_EQ(nb != nullptr, r.learned);
		for (int i = 0; i < r.nrec; i++)
			tnp_neighbor_delete(tnp_neighbor_lookup((uint32_t)(20 + i), nullptr));
	}
	// Too short: no record at all.
	receive(ether(OWN, PEER, tnp(3, 1, 0xffffffff, 20, hello(3, {}))));
	EXPECT_EQ(tnp_neighbor_lookup(20, nullptr), nullptr);
}

TEST_F(Tnp, DuplicateAddressEndsTheHello)
{
	node4();
	learn(7, PEER);
	tnp_detect_collisions = 1;
	receive(ether(OWN, OTHER,
		      tnp(3, 1, 0xffffffff, 8, hello(3, {{1500, 1, 8}, {1500, 1, 7}, {1500, 1, 9}}))));
	EXPECT_NE(tnp_neighbor_lookup(8, nullptr), nullptr);
	EXPECT_EQ(tnp_neighbor_lookup(9, nullptr), nullptr) << "third record not processed";
	EXPECT_EQ(tnp_neighbor_lookup(7, nullptr)->nb_dup, 1);
	EXPECT_EQ(tnpstat.in.c[7], 1u);
	EXPECT_NE(fake::console.find("Duplicate tnp address 0x7"), std::string::npos);
}

TEST_F(Tnp, DualMasterLinesStopAtOneHundred)
{
	node4();
	qvt_kernel_caps[QVT_CAP_MASTER] = 1;
	for (int i = 0; i < 150; i++)
		learn(1, PEER);
	EXPECT_EQ(tnp_dual_master_errors_logged, 100);
}

TEST_F(Tnp, FirstVersionOneNeighbourSwitchesLocalEntries)
{
	node4();
	EXPECT_EQ(tnp_neighbor_lookup(4, nullptr)->nb_version, 3);
	learn(5, PEER, 1);
	EXPECT_EQ(tnp_neighbor_lookup(4, nullptr)->nb_version, 1);
	EXPECT_NE(fake::console.find("TNP: version is changed from 3 to 1"), std::string::npos);
	// The period now sends a version-1 hello before the version-3 one.
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[0][14] >> 4, 1);
	EXPECT_EQ(frames[0].size(), 14u + 8 + 8);
	EXPECT_EQ(frames[1][14] >> 4, 3);
	EXPECT_EQ(frames[1].size(), 14u + 16 + 12);
	tnp_neighbor_delete(tnp_neighbor_lookup(5, nullptr));
	EXPECT_EQ(tnp_neighbor_lookup(4, nullptr)->nb_version, 3);
}

TEST_F(Tnp, ExpiryPromotesTheBackupPath)
{
	wek->wek_props->tnp_nbr_psd = 1;
	node4();
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	learn(5, PEER, 3, IFX, 1);
	learn(5, PEER, 3, IFX2, 2);   // worse: kept as backup
	struct tnp_neighbor *a = tnp_neighbor_lookup(5, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->nb_ifl, &u1.ifl);
	ASSERT_NE(tnp_neighbor_lookup_selective(5, &u2.ifl, 0), nullptr);
	time_uptime = 1010;
	// The expiry callout's argument: the unit and the active table.
	static struct {
		ifl_t *ifl;
		int active;
	} arg;
	arg = {&u1.ifl, 1};
	tnp_debug_mode = 1;
	tnp_expire_timeout(&arg);
	EXPECT_EQ(tnp_neighbor_lookup(5, nullptr)->nb_ifl, &u1.ifl) << "debug mode: nothing expires";
	tnp_debug_mode = 0;
	tnp_expire_timeout(&arg);
	a = tnp_neighbor_lookup(5, nullptr);
	ASSERT_NE(a, nullptr) << "promoted within the same run";
	EXPECT_EQ(a->nb_ifl, &u2.ifl);
	EXPECT_EQ(tnp_neighbor_lookup_selective(5, nullptr, 0), nullptr);
}

// A unit's expiry run takes only entries of its own unit and table whose
// second is past; entries of our own addresses never expire; a better
// hello on the backup's unit takes that backup away.
TEST_F(Tnp, ExpiryTakesOnlyPastEntriesOfItsUnitAndTable)
{
	wek->wek_props->tnp_nbr_psd = 1;
	node4();
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	static struct {
		ifl_t *ifl;
		int active;
	} arg;
	learn(5, PEER, 3, IFX, 1);     // active on u1 until 1003
	learn(5, PEER, 3, IFX2, 2);    // backup on u2 until 1003
	learn(6, OTHER, 3, IFX2, 1);   // active on u2 until 1003
	time_uptime = 1002;
	learn(5, PEER, 3, IFX, 1);     // active now until 1005
	struct {
		const char *what;
		uint32_t now;
		ifl_t *ifl;
		int active;
		bool five, backup, six;
	} runs[] = {
		{"the backup at its own second stays", 1003, &u2.ifl, 0, true, true, true},
		{"the backup table of u2", 1004, &u2.ifl, 0, true, false, true},
		{"u1 leaves u2's entry alone", 1004, &u1.ifl, 1, true, false, true},
		{"u2 takes its own entry", 1004, &u2.ifl, 1, true, false, false},
	};
	for (auto &r : runs) {
		SCOPED_TRACE(r.what);
		time_uptime = r.now;
		arg = {r.ifl, r.active};
		tnp_expire_timeout(&arg);
		EXPECT_EQ(tnp_neighbor_lookup(5, nullptr) != nullptr, r.five);
		EXPECT_EQ(tnp_neighbor_lookup_selective(5, &u2.ifl, 0) != nullptr, r.backup);
		EXPECT_EQ(tnp_neighbor_lookup(6, nullptr) != nullptr, r.six);
		for (Unit *u : {&u1, &u2})
			for (uint32_t own : {4u, 0xffffffffu})
				EXPECT_NE(tnp_neighbor_lookup(own, &u->ifl), nullptr) << own;
	}
	// A worse hello on u2 makes a backup; an equal one there moves the
	// active entry to u2 and the backup goes.
	learn(5, PEER, 3, IFX2, 2);
	ASSERT_NE(tnp_neighbor_lookup_selective(5, &u2.ifl, 0), nullptr);
	learn(5, PEER, 3, IFX2, 1);
	EXPECT_EQ(tnp_neighbor_lookup(5, nullptr)->nb_ifl, &u2.ifl);
	EXPECT_EQ(tnp_neighbor_lookup_selective(5, &u2.ifl, 0), nullptr);
	// Without the backup property a worse hello records nothing.
	wek->wek_props->tnp_nbr_psd = 0;
	learn(5, PEER, 3, IFX, 2);
	EXPECT_EQ(tnp_neighbor_lookup_selective(5, nullptr, 0), nullptr);
	EXPECT_EQ(tnp_neighbor_lookup(5, nullptr)->nb_ifl, &u2.ifl);
}

TEST_F(Tnp, NeighborViewIsSortedAndUnique)
{
	node4();
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	learn(0x0f000005, PEER);
	learn(5, PEER);
	learn(5, PEER, 3, IFX2);
	kfix::sysctl_tree();
	uint32_t v[160];
	size_t len = sizeof v;
	ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.tnp.neighbors", v, &len, nullptr, 0,
				      nullptr, 0), 0);
	EXPECT_EQ(len, 640u);
	EXPECT_EQ(v[0], 4u);
	EXPECT_EQ(v[1], 5u);
	EXPECT_EQ(v[2], 0x0f000005u);
	EXPECT_EQ(v[3], 0xffffffffu);
	EXPECT_EQ(v[4], 0u);
	uint8_t t[1280];
	len = sizeof t;
	ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.tnp.active_neighbor_table", t, &len,
				      nullptr, 0, nullptr, 0), 0);
	EXPECT_EQ(len, 1280u);
	uint32_t first;
	memcpy(&first, t, 4);
	EXPECT_EQ(first, 4u);
	EXPECT_EQ(t[4] | t[5] << 8, 3);
	EXPECT_EQ(t[6], 1);
}

TEST_F(Tnp, FullTableRefusesWithALogLine)
{
	node4();
	int added = 0;
	for (uint32_t a = 100; a < 300; a++) {
		struct tnp_nbr_rec rec{};
		rec.nr_mtu = __builtin_bswap16(1500);
		rec.nr_addr = a;
		if (tnp_neighbor_add(&rec, 3, PEER, 2000, &u1.ifl, 0) != nullptr)
			added++;
	}
	EXPECT_EQ(added, 160 - 2);
	EXPECT_NE(fake::console.find("neighbor table full"), std::string::npos);
	EXPECT_NE(tnp_neighbor_lookup(4, nullptr), nullptr) << "own entry untouched";
}

TEST_F(Tnp, NinthUnitRunsNoTimersAndHarmsNone)
{
	static Unit more[9];
	char name[8];
	for (int i = 0; i < 9; i++) {
		snprintf(name, sizeof name, "fxp%d", i);
		make_unit(more[i], 800 + (uint32_t)i, name, (uint16_t)(10 + i), OWN);
		ASSERT_EQ(add_addr(more[i], 4), 0);
	}
	EXPECT_NE(fake::console.find("no timer slot for fxp8.0"), std::string::npos);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(tnp_ifls[i], &more[i].ifl);
	EXPECT_EQ(tnp_is_ifl_present(&more[8].ifl), -1);
	// Its local entries exist; hellos still go out on the eight.
	EXPECT_NE(tnp_neighbor_lookup(4, &more[8].ifl), nullptr);
	frames.clear();
	for (int i = 0; i < 9; i++)
		tnp_hello_send_synchronous(&more[i].ifl);
	EXPECT_EQ(frames.size(), 8u);
	EXPECT_NE(fake::console.find("tnp_hello_send_synchronous: tnp not configured on fxp8"),
		  std::string::npos);
	for (int i = 8; i >= 0; i--) {
		EXPECT_EQ(del_addr(more[i], 4), 0);
		EXPECT_EQ(tnp_ether_iffconfig(&more[i].ifl, more[i].iff, 3, nullptr, nullptr, nullptr), 0);
		itable32_remove(iftable[0], more[i].ifl.ifl_index);
		more[i] = Unit{};
	}
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(tnp_ifls[i], nullptr);
}

TEST_F(Tnp, DeviceStateRefusesOutput)
{
	node4();
	learn(5, PEER);
	struct {
		const char *what;
		uint16_t devflags;
		uint32_t flags;
		int err;
	} rows[] = {{"transmit blocked", IFD_DEVF_OUTPUT_OFF, 0, ENOBUFS},
		    {"link down", IFD_DEVF_DOWN, 0, ENETDOWN},
		    {"administratively down", 0, IFD_F_HARDDOWN, ENETDOWN},
		    {"up", 0, 0, 0}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		frames.clear();
		uint32_t drops = u1.dev.ifd_odrops;
		u1.dev.ifd_devflags = r.devflags;
		u1.dev.ifd_flags = r.flags;
		EXPECT_EQ(tnp_output_internal(to_mbuf({0, 0, 0, 9}, 0), 5, 0, 2, nullptr, nullptr, 0),
			  r.err);
		EXPECT_EQ(frames.size(), r.err == 0 ? 1u : 0u);
		EXPECT_EQ(u1.dev.ifd_odrops, drops + (r.err != 0));
	}
}

TEST(TnpRules, HopCountsByDeviceAndUnit)
{
	ifd_t d{};
	ifl_t l{};
	l.ifl_dev = &d;
	struct {
		const char *name;
		uint32_t re_type;
		int hc;
	} rows[] = {{"bme0", 0, 0}, {"bme1", 0, 1}, {"bme2", 0, 2}, {"fxp0", 0, 3},
		    {"fxp0", 41, 2}, {"fxp0", 90, 2}, {"bme2", 42, 2}, {"bme0", 41, 0}};
	for (auto &r : rows) {
		strcpy(d.ifd_name, r.name);
		qvt_re_type = r.re_type;
		EXPECT_EQ(get_hopcount_for_qx_chassis(&l), r.hc) << r.name << " " << r.re_type;
	}
	qvt_re_type = 0;
	sctl_sd_psd_id = 3;
	iff_t f{};
	struct {
		uint32_t unit;
		uint64_t flags;
		int hc;
	} psd[] = {{32763, 1, 2}, {32763, 0, 3}, {32764, 1, 0}, {32764, 0, 1}};
	for (auto &r : psd) {
		l.ifl_subunit = r.unit;
		f.iff_flags = r.flags;
		EXPECT_EQ(get_hopcount_for_psd(&l, &f), r.hc) << r.unit << " " << r.flags;
	}
	sctl_sd_psd_id = 0;
}

TEST(TnpRules, PresenceBitmaps)
{
	tnp_neighbor_reset();
	tnp_set_re_presence(1, 0x03000004, nullptr);   // engine 0 of chassis 3
	tnp_set_re_presence(1, 0x03000005, nullptr);   // engine 1 of chassis 3
	EXPECT_EQ(tnp_re_presence_bitmap, (1u << 3) | (1u << 19));
	tnp_set_re_presence(1, (62u << 24) | (7u << 8) | 5, nullptr);
	EXPECT_EQ(tnp_psd_re_presence_bitmap[1], 1u << 7);
	tnp_set_re_presence(1, 0x20000004, nullptr);   // chassis 32: no bitmap
	EXPECT_EQ(tnp_re_presence_bitmap, (1u << 3) | (1u << 19));
	tnp_chassis_id = 62;
	tnp_set_re_presence(1, 0x10000004, nullptr);   // chassis 16 seen from 62: bit 0
	EXPECT_TRUE(tnp_re_presence_bitmap & 1u);
	tnp_chassis_id = 0;
	// The master alias finds its engine by MAC.
	tnp_neighbor_table[0].nb_addr = 0x03000005;
	memcpy(tnp_neighbor_table[0].nb_ether, PEER, 6);
	tnp_re_master_bitmap = 1u << 3;
	tnp_set_re_presence(1, 0x03000001, PEER);
	EXPECT_EQ(tnp_re_master_bitmap, 1u << 19);
	tnp_set_re_presence(0, 0x03000005, nullptr);   // engine gone: master bit too
	EXPECT_EQ(tnp_re_master_bitmap, 0u);
	EXPECT_EQ(tnp_re_presence_bitmap & (1u << 19), 0u);
	tnp_neighbor_reset();
}

// The master alias on further units of the local address: the virtual
// control-plane device ("bme0", as the virtual-chassis code names it)
// reaches no other chassis and is not counted as an alternate.
TEST_F(Tnp, ServerAliasAlternatesLeaveOutTheVirtualControlPlane)
{
	qvt_product_type = 7;
	make_unit(u1, IFX, "fxp0", 3, OWN);
	ASSERT_EQ(add_addr(u1, 4), 0);
	make_unit(u2, IFX2, "bme0", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	EXPECT_EQ(set_server_tnp_address(1), 0);
	EXPECT_NE(fake::console.find("no alternate neighbor"), std::string::npos);
	strcpy(u2.dev.ifd_name, "fxp1");
	EXPECT_EQ(set_server_tnp_address(1), 1);
	EXPECT_EQ(set_server_tnp_address(0), 1);
}

// After a claim the board refused, the chassis-server alias follows the role
// the claim left: the master alias back for a master holding the backup one,
// none for a backup holding the master one.
TEST_F(Tnp, RefusedClaimPutsTheServerAliasBackInLineWithTheRole)
{
	qvt_product_type = 4;   // one internal link: no alternate needed
	node4();
	struct {
		int role;
		uint32_t before, after;
	} rows[] = {
		{0, 1, 0}, {1, 6, 1}, {1, 1, 1}, {0, 6, 6}, {1, 0, 0}, {0, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.role << " " << r.before);
		ASSERT_EQ(set_server_tnp_address(r.before), 1);
		tnp_master_re = r.role;
		set_server_tnp_address_from_state();
		EXPECT_EQ(tnp_addr_chassis_server, r.after);
		EXPECT_EQ(tnp_neighbor_lookup(1, nullptr) != nullptr, r.after == 1);
	}
	// The board path: a "vltcb" board that never grants the request
	// leaves the role 0 and so drops the master alias.
	ASSERT_EQ(set_server_tnp_address(1), 1);
	qvt_product_type = 85;
	tnp_master_re = 1;
	cold = 1;   // the board's waits return at once
	EXPECT_EQ(platform_become_master(), EBUSY);
	cold = 0;
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_EQ(tnp_addr_chassis_server, 0u);
	EXPECT_EQ(tnp_neighbor_lookup(1, nullptr), nullptr);
}

// Mastership over the recording slots.
TEST_F(Tnp, MastershipKeepaliveTable)
{
	qvt_product_type = 4;   // one internal link: no alternate needed
	node4();
	tnp_master_re = 0;
	slots.clear();
	// 30 while backup: master, alive interval 21, relinquish in 30 s.
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_EQ(refresh_timeout, 21);
	EXPECT_TRUE(callout_pending(&mastership_relinquish_thandle));
	EXPECT_EQ(mastership_relinquish_thandle.c_time - ticks, 30 * hz);
	EXPECT_EQ(tnp_addr_chassis_server, 1u);
	EXPECT_NE(tnp_neighbor_lookup(1, &u1.ifl), nullptr);
	EXPECT_EQ(slots.front(), "become_master");
	EXPECT_EQ(slots.back(), "refresh");
	// -5 while master: a 5 s timer, alive interval 9.
	slots.clear();
	ASSERT_EQ(mastership_set_state(-5), 0);
	EXPECT_EQ(mastership_relinquish_thandle.c_time - ticks, 5 * hz);
	EXPECT_EQ(refresh_timeout, 9);
	EXPECT_EQ(slots, std::vector<std::string>({"alive 9", "sysctl 1", "refresh"}));
	// 1: master without keepalive arms no relinquish timer.
	ASSERT_EQ(mastership_set_state(1), 0);
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(tnp_master_re, 0);
	ASSERT_EQ(mastership_set_state(1), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	// Back to backup: relinquished as voluntarily requested.
	fake::console.clear();
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_NE(fake::console.find("relinquishing as master: voluntarily requested"),
		  std::string::npos);
	EXPECT_EQ(tnp_neighbor_lookup(1, nullptr), nullptr);
	EXPECT_EQ(tnp_addr_chassis_server, 0u);
}

TEST_F(Tnp, MastershipWritesIgnoredOrRefused)
{
	tnp_master_re = 0;
	// No local address on an ordinary product: 22.
	EXPECT_EQ(mastership_set_state(1), EINVAL);
	node4();
	// -30 while backup is ignored.
	EXPECT_EQ(mastership_set_state(-30), 0);
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	// A platform that cannot become master reports its error.
	become_master_ret = 5;
	EXPECT_EQ(mastership_set_state(1), 5);
	EXPECT_NE(fake::console.find("mastership: returned 5. Failed to become masters"),
		  std::string::npos);
}

// Slots nobody filled name the platform function they stand for, and the
// transition goes on without them.
TEST_F(Tnp, EmptyMastershipSlotsNameTheirFunction)
{
	qvt_product_type = 4;
	node4();
	tnp_master_re = 0;
	wek_ops_t *o = wek->wek_ops;
	o->become_master = nullptr;
	o->become_backup = nullptr;
	fake::console.clear();
	EXPECT_EQ(mastership_set_state(1), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(tnp_master_re, 0);
	for (const char *f : {"platform_become_master", "platform_become_backup"})
		EXPECT_NE(fake::console.find(std::string("XXXXX: ERROR ") + f + " not defined:XXXXX"),
			  std::string::npos)
			<< f << "\n" << fake::console;
}

TEST_F(Tnp, RelinquishAtUserReturnCarriesItsReason)
{
	qvt_product_type = 4;
	node4();
	tnp_master_re = 0;
	ASSERT_EQ(mastership_set_state(30), 0);
	slots.clear();
	fake::console.clear();
	mastership_relinquish(1);
	mastership_relinquish(2);   // the first reason stays
	EXPECT_EQ(qvt_timo_master_relinquish_reason, 1);
	mastership_relinquish_work(0, 1);   // as userret calls it
	EXPECT_NE(fake::console.find("relinquishing as master: keepalive timer expired"),
		  std::string::npos);
	EXPECT_EQ(slots.front(), "relinquish 1");
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_EQ(qvt_timo_master_relinquish, 0);
}

TEST_F(Tnp, BackupAdoptsTheBackupAliasOnHearingTheMaster)
{
	make_unit(u1, IFX, "fxp0", 3, OWN);
	ASSERT_EQ(add_addr(u1, 5), 0);
	learn(1, PEER);
	EXPECT_EQ(tnp_addr_chassis_server, 6u);
	struct tnp_neighbor *b = tnp_neighbor_lookup(6, &u1.ifl);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(b->nb_local);
}

// --- output: source choice, global rewrite, broadcast fan-out, checksum --------------

// The source a packet to node 5 leaves with, read off the wire.
uint32_t sent_source(uint32_t dst, uint32_t src = 0, void *sender = nullptr)
{
	frames.clear();
	int e = tnp_output_internal(to_mbuf({0, 0, 0, 9}, 0), dst, src, 2, nullptr, sender, 0);
	EXPECT_EQ(e, 0);
	if (frames.size() != 1)
		return 0xdeadbeef;
	return get32(frames[0], 26);
}

TEST_F(Tnp, SourceFollowsTheSenderTheArgumentThenTheRole)
{
	node4();
	learn(5, PEER);
	tnp_addr_chassis_server = 1;
	struct {
		const char *what;
		std::vector<int> caps;
		uint32_t product;
		uint32_t want;
	} rows[] = {
	    {"no role", {}, 0, 4},
	    {"protocol master", {QVT_CAP_P_MASTER}, 0, 1},
	    {"chassis-local master", {QVT_CAP_MC_LOCAL_MASTER}, 0x2d, 1},
	    {"vc and RE-protocol master", {QVT_CAP_MC_VC, QVT_CAP_GLOB_MASTER}, 0, 1},
	    {"vc and master engine", {QVT_CAP_MC_VC, QVT_CAP_LOCAL_MASTER}, 0, 1},
	    {"vc alone", {QVT_CAP_MC_VC}, 0, 4},
	    {"glob master without vc", {QVT_CAP_GLOB_MASTER}, 0, 4},
	    {"master on 0x23", {QVT_CAP_P_MASTER}, 0x23, 4},
	    {"master on 0x2c", {QVT_CAP_P_MASTER}, 0x2c, 4},
	    {"master on 0x4d", {QVT_CAP_P_MASTER}, 0x4d, 4},
	    {"master on 0x57", {QVT_CAP_P_MASTER}, 0x57, 4},
	    {"master on 0x58", {QVT_CAP_P_MASTER}, 0x58, 1},
	    {"master on 0x65", {QVT_CAP_P_MASTER}, 0x65, 4},
	    {"master on 0x6b", {QVT_CAP_P_MASTER}, 0x6b, 4},
	    {"master on 0x6c", {QVT_CAP_P_MASTER}, 0x6c, 1},
	    {"master on 0x6d", {QVT_CAP_P_MASTER}, 0x6d, 4},
	    {"master on 0x72", {QVT_CAP_P_MASTER}, 0x72, 4},
	    {"master on 0x76", {QVT_CAP_P_MASTER}, 0x76, 1},
	    {"master on 0x77", {QVT_CAP_P_MASTER}, 0x77, 4},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
		for (int c : r.caps)
			qvt_kernel_caps[c] = 1;
		qvt_product_type = r.product;
		EXPECT_EQ(sent_source(5), r.want);
	}
	memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
	qvt_product_type = 0;
	EXPECT_EQ(sent_source(5, 9), 9u) << "a given source is kept";
	// A sender's bound address wins when it is one of ours.
	auto *saved = tnp_sender_laddr;
	static uint32_t bound;
	tnp_sender_laddr = [](void *) { return bound; };
	int token;
	bound = 1;
	EXPECT_EQ(sent_source(5, 9, &token), 1u);
	bound = 77;
	EXPECT_EQ(sent_source(5, 9, &token), 9u) << "a foreign bound address is not used";
	bound = 0;
	EXPECT_EQ(sent_source(5, 0, &token), 4u);
	tnp_sender_laddr = saved;
}

TEST_F(Tnp, GlobalTnpRewritesTheSourceIntoTheDestinationsForm)
{
	node4();
	learn(5, PEER);
	struct tnp_nbr_rec rec{};
	rec.nr_mtu = __builtin_bswap16(1500);
	rec.nr_hopcount = 1;
	const uint32_t G = 0x03000005;   // node 5 of chassis 3
	rec.nr_addr = G;
	ASSERT_NE(tnp_neighbor_add(&rec, 3, PEER, 5000, &u1.ifl, 0), nullptr);
	tnp_chassis_id = 3;
	struct {
		const char *what;
		bool on;
		uint8_t psd;
		uint32_t vc_local, vc_server;
		uint32_t dst, src, want;
	} rows[] = {
	    {"off: kept", false, 0, 0x03000004, 0, G, 4, 4},
	    {"global destination, chassis form", true, 0, 0x03000004, 0, G, 4, 0x03000004},
	    {"candidate not ours: kept", true, 0, 0, 0, G, 4, 4},
	    {"bits 8-12 and 16-23 kept", true, 0, 0x03051204, 0, G, 0x00051204, 0x03051204},
	    {"protected domain form", true, 5, 0, 0x3e000504, G, 4, 0x3e000504},
	    {"protected domain drops bits 8-12", true, 5, 0, 0x3e070504, G, 0x00071f04, 0x3e070504},
	    {"local destination, local form", true, 0, 0x03051204, 0, 5, 0x03051204, 4},
	    {"both global: kept", true, 0, 0x03000004, 0x03000009, G, 0x03000009, 0x03000009},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		wek->wek_props->vc_global_tnp = r.on;
		sctl_sd_psd_id = r.psd;
		tnp_vc_local_addr = r.vc_local;
		tnp_vc_server_addr = r.vc_server;
		EXPECT_EQ(sent_source(r.dst, r.src), r.want);
	}
	// A broadcast destination never counts as global.
	wek->wek_props->vc_global_tnp = 1;
	sctl_sd_psd_id = 0;
	tnp_vc_local_addr = 0x03000004;
	frames.clear();
	ASSERT_EQ(tnp_output_internal(to_mbuf({1}, 0), 0xffffffff, 0x03000004, 2, &u1.ifl, nullptr, 3),
		  0);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(get32(frames[0], 26), 4u);
	tnp_neighbor_delete(tnp_neighbor_lookup(G, nullptr));
}

TEST_F(Tnp, BroadcastWithoutAnInterfaceLeavesByEach)
{
	static Unit u3;
	node4();
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	make_unit(u3, 702, "fxp2", 5, OWN);
	ASSERT_EQ(add_addr(u3, 4), 0);
	for (uint32_t dst : {0xffffffffu, 255u}) {
		SCOPED_TRACE(dst);
		frames.clear();
		frame_devs.clear();
		ASSERT_EQ(tnp_output_internal(to_mbuf({7, 7}, 0), dst, 0, 2, nullptr, nullptr, 3), 0);
		ASSERT_EQ(frames.size(), 3u);
		std::vector<ifd_t *> devs = frame_devs;
		std::sort(devs.begin(), devs.end());
		EXPECT_EQ(std::unique(devs.begin(), devs.end()), devs.end()) << "one frame a device";
		for (const Bytes &f : frames) {
			EXPECT_EQ(f[14] >> 4, dst == 255 ? 1 : 3);
			EXPECT_EQ(memcmp(f.data(), "\xff\xff\xff\xff\xff\xff", 6), 0);
		}
	}
	// Given an interface, only that one.
	frames.clear();
	frame_devs.clear();
	ASSERT_EQ(tnp_output_internal(to_mbuf({7}, 0), 0xffffffff, 0, 2, &u2.ifl, nullptr, 0), 0);
	ASSERT_EQ(frame_devs.size(), 1u);
	EXPECT_EQ(frame_devs[0], &u2.dev);
	EXPECT_EQ(del_addr(u3, 4), 0);
	EXPECT_EQ(tnp_ether_iffconfig(&u3.ifl, u3.iff, 3, nullptr, nullptr, nullptr), 0);
	itable32_remove(iftable[0], u3.ifl.ifl_index);
	u3 = Unit{};
}

// One's-complement sum of b from 'from' to the end; 0 when it verifies.
uint16_t ocsum(const Bytes &b, size_t from)
{
	uint32_t s = 0;
	for (size_t i = from; i < b.size(); i += 2)
		s += (uint32_t)(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

TEST_F(Tnp, ChecksumCoversTheAddressesAndThePayload)
{
	Bytes udp = {0x12, 0x34, 0x00, 0x45, 0, 13, 0xaa, 0xbb, 'h', 'e', 'l', 'l', 'o'};
	Bytes rdp(20 + 3);
	for (size_t i = 0; i < rdp.size(); i++)
		rdp[i] = (uint8_t)(0x31 * i + 7);
	// A UDP payload whose sum, addresses included, is all ones: the
	// computed checksum is 0 and goes out as 0xFFFF.
	Bytes zero = {0xff, 0xf6, 0, 0, 0, 0, 0x55, 0x55};
	struct {
		const char *what;
		int ver, proto;
		Bytes pay;
		size_t at;   // checksum offset in the payload
		int want;    // the stored value, or -1 for any
	} rows[] = {{"udp, short form", 1, TNP_PROTO_UDP, udp, 6, -1},
		    {"udp, long form", 3, TNP_PROTO_UDP, udp, 6, -1},
		    {"rdp, short form", 1, TNP_PROTO_RDP, rdp, 16, -1},
		    {"rdp, long form", 2, TNP_PROTO_RDP, rdp, 16, -1},
		    {"sum zero", 3, TNP_PROTO_UDP, zero, 6, 0xffff},
		    {"udp header alone", 1, TNP_PROTO_UDP, Bytes(udp.begin(), udp.begin() + 8), 6, -1},
		    {"rdp header alone", 3, TNP_PROTO_RDP, Bytes(rdp.begin(), rdp.begin() + 20), 16, -1}};
	// Split: the header alone in the first mbuf, the payload in a second,
	// so the checksum field is pulled up before it is written.
	for (bool split : {false, true})
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.what << (split ? ", split" : ""));
		Bytes pkt = tnp(r.ver, r.proto, 5, 4, r.pay);
		size_t hl = r.ver == 1 ? 8 : 16;
		struct mbuf *m;
		if (split) {
			m = to_mbuf(Bytes(pkt.begin(), pkt.begin() + (long)hl), 0);
			struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
			ASSERT_NE(n, nullptr);
			memcpy(mtod(n, uint8_t *), pkt.data() + hl, r.pay.size());
			n->m_len = (int)r.pay.size();
			m->m_next = n;
			m->m_pkthdr.len += n->m_len;
		} else {
			m = to_mbuf(pkt, 0);
		}
		ASSERT_EQ(tnp_setsum(r.proto, &m, (int)r.pay.size()), 0);
		ASSERT_NE(m, nullptr);
		ASSERT_EQ(m->m_pkthdr.len, (int)pkt.size());
		Bytes out((size_t)m->m_pkthdr.len);
		m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)out.data());
		EXPECT_EQ(ocsum(out, hl == 8 ? 6 : 8), 0) << "the span starts at the addresses";
		if (r.want >= 0) {
			EXPECT_EQ(get16(out, hl + r.at), r.want);
		}
		EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)(hl + r.at)),
			  Bytes(pkt.begin(), pkt.begin() + (long)(hl + r.at)));
		EXPECT_EQ(Bytes(out.begin() + (long)(hl + r.at + 2), out.end()),
			  Bytes(pkt.begin() + (long)(hl + r.at + 2), pkt.end()));
		EXPECT_EQ(tnp_checksum(m), 0);
		m_freem(m);
	}
	// Hello, control and TTP carry none; other protocols are refused.
	Bytes plain = tnp(3, 2, 5, 4, {1, 2, 3, 4, 5, 6, 7, 8});
	for (int p : {TNP_PROTO_HELLO, TNP_PROTO_CONTROL, TNP_PROTO_TTP}) {
		struct mbuf *m = to_mbuf(plain, 0);
		ASSERT_EQ(tnp_setsum(p, &m, 8), 0);
		Bytes out((size_t)m->m_pkthdr.len);
		m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)out.data());
		EXPECT_EQ(out, plain) << p;
		m_freem(m);
	}
	struct mbuf *m = to_mbuf(plain, 0);
	EXPECT_EQ(tnp_setsum(6, &m, 8), EPROTONOSUPPORT);
	EXPECT_EQ(m, nullptr);
	// A payload one byte short of its checksum field's end is refused
	// and freed, as a failed pull-up is.
	for (auto [proto, need] : {std::pair{TNP_PROTO_UDP, 8}, std::pair{TNP_PROTO_RDP, 18}}) {
		m = to_mbuf(tnp(3, proto, 5, 4, Bytes((size_t)need - 1)), 0);
		EXPECT_EQ(tnp_setsum(proto, &m, need - 1), ENOBUFS) << proto;
		EXPECT_EQ(m, nullptr) << proto;
	}
	// A received packet shorter than its length field never verifies.
	Bytes cut = tnp(3, TNP_PROTO_UDP, 5, 4, udp);
	cut.pop_back();
	m = to_mbuf(cut, 0);
	EXPECT_NE(tnp_checksum(m), 0);
	m_freem(m);
}

TEST_F(Tnp, TtpToOurselvesLeavesByTheDeviceOnSomeProducts)
{
	node4();
	struct {
		uint32_t product;
		uint8_t proto;
		bool device;
	} rows[] = {{0, TNP_PROTO_TTP, false},    {0x23, TNP_PROTO_TTP, false},
		    {0x24, TNP_PROTO_TTP, true},  {0x2e, TNP_PROTO_TTP, true},
		    {0x2f, TNP_PROTO_TTP, false}, {0x5b, TNP_PROTO_TTP, true},
		    {0x6f, TNP_PROTO_TTP, true},  {0x76, TNP_PROTO_TTP, false},
		    {0x24, TNP_PROTO_CONTROL, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.product);
		qvt_product_type = r.product;
		frames.clear();
		ifqflush(&tnplocalq);
		ASSERT_EQ(tnp_output_internal(to_mbuf({0, 0, 0, 7}, 0), 4, 0, r.proto, nullptr, nullptr,
					      0),
			  0);
		EXPECT_EQ(frames.size(), r.device ? 1u : 0u);
		EXPECT_EQ(tnplocalq.ifq_count, r.device ? 0u : 1u);
	}
	ifqflush(&tnplocalq);
}

TEST_F(Tnp, VirtualInterfaceTakesNoBroadcast)
{
	node4();
	learn(5, PEER);
	qvt_vc_set_virtual_interface_info("fxp0", 0, 0);
	frames.clear();
	EXPECT_EQ(tnp_output_internal(to_mbuf({1}, 0), 0xffffffff, 0, 2, nullptr, nullptr, 0),
		  EHOSTUNREACH);
	EXPECT_EQ(tnp_output_internal(to_mbuf({1}, 0), 255, 0, 2, &u1.ifl, nullptr, 0), EHOSTUNREACH);
	EXPECT_TRUE(frames.empty());
	EXPECT_EQ(tnp_output_internal(to_mbuf({1}, 0), 5, 0, 2, nullptr, nullptr, 0), 0);
	EXPECT_EQ(frames.size(), 1u) << "unicast still leaves";
	EXPECT_TRUE(tnp_is_vc_virtual_ifl(&u1.ifl));
	EXPECT_FALSE(tnp_is_vc_global_ifl(&u1.ifl)) << "not a virtual chassis";
	qvt_vc_set_virtual_interface_info("bme0", 0, 0);
}

TEST_F(Tnp, TaggedUnitTagsFramesWhenThePlatformAsks)
{
	struct ether_vlan_tag tag{};
	u1.ifl.ifl_vlan_tag = &tag;
	node4();
	learn(5, PEER);
	struct {
		const char *what;
		bool flag;
		uint8_t psd;
		uint16_t tpid, ntags;
		int err;
		bool tagged;
	} rows[] = {{"not asked", false, 0, 0x8100, 1, 0, false},
		    {"ether flag", true, 0, 0x8100, 1, 0, true},
		    {"protected domain", false, 7, 0x8100, 1, 0, true},
		    {"two tags", true, 0, 0x8100, 2, ENOBUFS, false},
		    {"other tag protocol", true, 0, 0x88a8, 1, 0, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		wek->wek_props->tnp_ether_flag = r.flag;
		sctl_sd_psd_id = r.psd;
		tag.vt_outer_tpid = __builtin_bswap16(r.tpid);
		tag.vt_ntags = __builtin_bswap16(r.ntags);
		tag.vt_outer_vid = __builtin_bswap16(42);
		frames.clear();
		EXPECT_EQ(tnp_output_internal(to_mbuf({1, 2}, 0), 5, 0, 2, nullptr, nullptr, 0), r.err);
		if (r.err != 0) {
			EXPECT_TRUE(frames.empty());
			continue;
		}
		ASSERT_EQ(frames.size(), 1u);
		const Bytes &f = frames[0];
		EXPECT_EQ(memcmp(f.data(), PEER, 6), 0);
		if (r.tagged) {
			EXPECT_EQ(get16(f, 12), 0x8100);
			EXPECT_EQ(get16(f, 14) & 0xfff, 42);
			EXPECT_EQ(get16(f, 16), 0x8850);
			EXPECT_EQ(f.size(), 18u + 16 + 2);
		} else {
			EXPECT_EQ(get16(f, 12), 0x8850);
			EXPECT_EQ(f.size(), 14u + 16 + 2);
		}
	}
	sctl_sd_psd_id = 0;
	u1.ifl.ifl_vlan_tag = nullptr;
}

TEST_F(Tnp, OutputCountsEachPacketOnceByItsFirstHeader)
{
	make_unit(u1, IFX, "fxp0", 3, OWN, 100);
	ASSERT_EQ(add_addr(u1, 4), 0);
	learn(5, PEER);
	memset(&tnpstat, 0, sizeof tnpstat);
	ASSERT_EQ(tnp_output_internal(to_mbuf({1}, 0), 5, 0, 2, nullptr, nullptr, 0), 0);
	ASSERT_EQ(tnp_output_internal(to_mbuf({1}, 0), 255, 0, 4, nullptr, nullptr, 0),
		  ENOBUFS)
	    << "a UDP payload too short for its checksum";
	ASSERT_EQ(tnp_output_internal(to_mbuf({1}, 0), 255, 0, 2, nullptr, nullptr, 0), 0);
	ASSERT_EQ(tnp_output_internal(to_mbuf(Bytes(200), 0), 5, 0, 2, nullptr, nullptr, 0), 0);
	const uint64_t *c = tnpstat.out.c;
	EXPECT_EQ(c[0], 2u) << "unicast";
	EXPECT_EQ(c[1], 1u) << "broadcast";
	EXPECT_EQ(c[2], 0u);
	EXPECT_EQ(c[3], 1u) << "one fragmented packet, counted once";
	EXPECT_EQ(c[8 + 2], 3u);
	EXPECT_EQ(c[16 + 1], 1u);
	EXPECT_EQ(c[16 + 3], 2u);
	for (int i = 4; i < 8; i++)
		EXPECT_EQ(c[i], 0u) << i;
}

// One packet's places in a statistics block, by its header alone: a
// destination of 255 or all ones is a broadcast in either header form,
// protocols above 7 count under index 8, the version by its low two bits.
TEST_F(Tnp, StatisticsPlacesOfOneHeader)
{
	struct Row {
		std::vector<uint8_t> h;
		bool bcast, frag;
		int proto_at, version_at;
	};
	const Row rows[] = {
	    {{0x12, 0, 0, 0, 0, 1, 5, 4}, false, false, 10, 17},
	    {{0x14, 0, 0, 0, 0, 1, 255, 4}, true, false, 12, 17},
	    {{0x23, 0x81, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 4}, false, true, 11, 18},
	    {{0x22, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 4}, true, false, 10, 18},
	    {{0x32, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 255, 0, 0, 0, 4}, true, false, 10, 19},
	    {{0x39, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4}, false, true, 8, 19},
	    {{0x52, 0, 0, 0, 0, 1, 9, 4}, false, false, 10, 17},
	    {{0x17, 0, 0, 0, 0, 1, 9, 4}, false, false, 15, 17},
	    {{0x18, 0, 0, 0, 0, 1, 9, 4}, false, false, 8, 17},
	    {{0x10, 0, 0, 0, 0, 1, 9, 4}, false, false, 8, 17},
	};
	for (const Row &r : rows) {
		for (int out : {0, 1}) {
			SCOPED_TRACE(testing::Message() << "header " << std::hex << (int)r.h[0]
							<< " output " << out);
			memset(&tnpstat, 0, sizeof tnpstat);
			tnp_dostats(r.h.data(), out);
			const uint64_t *c = out ? tnpstat.out.c : tnpstat.in.c;
			const uint64_t *other = out ? tnpstat.in.c : tnpstat.out.c;
			uint64_t want[20] = {};
			want[r.bcast ? 1 : 0] = 1;
			want[3] = r.frag ? 1 : 0;
			want[r.proto_at] = 1;
			want[r.version_at] = 1;
			for (int i = 0; i < 20; i++) {
				EXPECT_EQ(c[i], want[i]) << i;
				EXPECT_EQ(other[i], 0u) << i;
			}
		}
	}
}

TEST(TnpAddr, VirtualChassisIdReplacesTheChassisField)
{
	tnp_sys_set_virt_cid(0x17);
	EXPECT_EQ(tnp_sys_addr_set_virtual_cid(0xffffffffu), 0x17ff1f3fu);
	EXPECT_EQ(tnp_sys_addr_set_virtual_cid(0x0f001205u), 0x17001205u);
	EXPECT_EQ(tnp_sys_addr_set_virtual_cid(0x0000c0c0u), 0x17000000u) << "bits 6-7, 13-15 cleared";
	tnp_sys_set_virt_cid(0);
	EXPECT_EQ(tnp_sys_addr_set_virtual_cid(0x0f000005u), 5u);
}

// --- input: the drain budget, the length trim, tagged frames, the global unit ---------

TEST_F(Tnp, EachQueueGivesARunItsBudgetPlusOne)
{
	node4();
	learn(5, PEER);
	frames.clear();
	tnp_max_intr_pkts = 3;
	Bytes echo = {0, 0, 0, 1, 1, 2, 3, 4};
	for (int i = 0; i < 6; i++) {
		ifq_append(&tnpintrq, to_mbuf(ether(OWN, PEER, tnp(3, 2, 4, 5, echo)), IFX));
		// TTP to ourselves: looped back, then freed by the input.
		ASSERT_EQ(tnp_output_internal(to_mbuf({9}, 0), 4, 0, TNP_PROTO_TTP, nullptr, nullptr, 0),
			  0);
	}
	uint64_t ttp_in = tnpstat.in.c[8 + TNP_PROTO_TTP];
	tnpintr(nullptr);
	EXPECT_EQ(frames.size(), 4u) << "four echoes answered";
	EXPECT_EQ(tnpintrq.ifq_count, 2u);
	EXPECT_EQ(tnplocalq.ifq_count, 2u) << "the local queue counts afresh";
	EXPECT_EQ(tnpstat.in.c[8 + TNP_PROTO_TTP], ttp_in + 4);
	EXPECT_NE(netratelimit & (1u << NETISR_TNP), 0u);
	netratelimit = 0;
	tnpintr(nullptr);
	EXPECT_EQ(frames.size(), 6u);
	EXPECT_EQ(tnplocalq.ifq_count, 0u);
	tnp_max_intr_pkts = 50;
}

TEST_F(Tnp, InputTrimsToTheLengthAndTakesTaggedFrames)
{
	node4();
	learn(5, PEER);
	// Four bytes past the length field: cut before the echo is answered.
	Bytes echo = {0, 0, 0, 1, 'a', 'b', 'c', 'd', 0xee, 0xee, 0xee, 0xee};
	frames.clear();
	receive(ether(OWN, PEER, tnp(3, 2, 4, 5, echo, 0, 7, 8)));
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0].size(), 14u + 16 + 8);
	EXPECT_EQ(get16(frames[0], 16), 8);
	// A tagged frame: 18 bytes of link header, with or without the
	// platform's stripping.
	Bytes body = tnp(3, 2, 4, 5, {0, 0, 0, 1, 'e', 'f', 'g', 'h'});
	Bytes tagged(OWN, OWN + 6);
	tagged.insert(tagged.end(), PEER, PEER + 6);
	put16(tagged, 0x8100);
	put16(tagged, 42);
	put16(tagged, 0x8850);
	tagged.insert(tagged.end(), body.begin(), body.end());
	for (bool strip : {false, true}) {
		SCOPED_TRACE(strip);
		wek->wek_props->tnp_ether_flag = strip;
		frames.clear();
		receive(tagged);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(Bytes(frames[0].end() - 4, frames[0].end()), Bytes({'e', 'f', 'g', 'h'}));
	}
}

TEST_F(Tnp, GlobalUnitChecksTheVirtualChassisAddress)
{
	node4();
	learn(5, PEER);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	qvt_vc_set_virtual_interface_info("fxp0", 0, 0);
	tnp_vc_local_addr = 0x03000004;
	Bytes echo = tnp(3, 2, 4, 5, {0, 0, 0, 1, 1, 2, 3, 4});
	frames.clear();
	uint32_t bogus = tnp_bogus_packets;
	receive(ether(OWN, PEER, echo));
	EXPECT_EQ(tnp_bogus_packets, bogus + 1) << "no entry for the unit's own address";
	EXPECT_TRUE(frames.empty());
	struct tnp_nbr_rec rec{};
	rec.nr_mtu = __builtin_bswap16(1500);
	rec.nr_hopcount = 1;
	rec.nr_addr = tnp_vc_local_addr;
	ASSERT_NE(tnp_neighbor_add(&rec, 3, OWN, 0, &u1.ifl, 1), nullptr);
	receive(ether(OWN, PEER, echo));
	EXPECT_EQ(tnp_bogus_packets, bogus + 1);
	EXPECT_EQ(frames.size(), 1u);
	tnp_neighbor_delete(tnp_neighbor_lookup(tnp_vc_local_addr, nullptr));
	qvt_vc_set_virtual_interface_info("bme0", 0, 0);
}

// --- neighbour tables: refusals, the change event, hop counts, presence, link scan ----

struct NbrEvent {
	int op;
	uint8_t mac[6];
	uint32_t addr;
	int dev;
};
std::vector<NbrEvent> nbr_events;
void on_nbr_change(void *, int op, const uint8_t *mac, uint32_t addr, int dev)
{
	NbrEvent e{op, {}, addr, dev};
	memcpy(e.mac, mac, 6);
	nbr_events.push_back(e);
}

TEST_F(Tnp, AddRefusesForeignProtectedDomainsAndTellsTheListeners)
{
	node4();
	eventhandler_init(nullptr);
	nbr_events.clear();
	eventhandler_tag tag = EVENTHANDLER_REGISTER(tnp_nbr_tbl_change, on_nbr_change, nullptr, 0);
	struct tnp_nbr_rec rec{};
	rec.nr_mtu = __builtin_bswap16(1500);
	rec.nr_hopcount = 1;
	auto add = [&](uint32_t a) {
		rec.nr_addr = a;
		return tnp_neighbor_add(&rec, 3, PEER, 5000, &u1.ifl, 0);
	};
	struct {
		uint8_t our_psd;
		uint32_t addr;
		bool added;
	} rows[] = {
	    {3, (62u << 24) | (5u << 8) | 5, false}, {3, (31u << 24) | (5u << 8) | 5, false},
	    {3, (62u << 24) | (3u << 8) | 5, true},  {3, (62u << 24) | (0u << 8) | 6, true},
	    {3, (62u << 24) | (31u << 8) | 7, true}, {3, (15u << 24) | (5u << 8) | 5, true},
	    {0, (62u << 24) | (5u << 8) | 8, true},  {31, (62u << 24) | (5u << 8) | 9, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.addr);
		sctl_sd_psd_id = r.our_psd;
		nbr_events.clear();
		struct tnp_neighbor *nb = add(r.addr);
		EXPECT_EQ(nb != nullptr, r.added);
		ASSERT_EQ(nbr_events.size(), r.added ? 1u : 0u);
		if (r.added) {
			EXPECT_EQ(nbr_events[0].op, 1);
			EXPECT_EQ(nbr_events[0].addr, r.addr);
			EXPECT_EQ(nbr_events[0].dev, 3);
			EXPECT_EQ(memcmp(nbr_events[0].mac, PEER, 6), 0);
			tnp_neighbor_delete(nb);
		}
	}
	sctl_sd_psd_id = 0;
	EXPECT_EQ(add(0), nullptr);
	rec.nr_addr = 9;
	EXPECT_EQ(tnp_neighbor_add(&rec, 3, nullptr, 0, &u1.ifl, 0), nullptr);
	EXPECT_EQ(tnp_neighbor_add(&rec, 3, PEER, 0, nullptr, 0), nullptr);
	EXPECT_EQ(tnp_neighbor_add(nullptr, 3, PEER, 0, &u1.ifl, 0), nullptr);
	EXPECT_EQ(tnp_neighbor_update(nullptr, &rec, 3, PEER, 0, &u1.ifl), EINVAL);
	EVENTHANDLER_DEREGISTER(tnp_nbr_tbl_change, tag);
}

TEST_F(Tnp, WorseHopCountOnTheSameUnitLeavesTheEntryToExpire)
{
	node4();
	learn(5, PEER, 3, IFX, 1);   // expires at 1003
	time_uptime = 1002;
	learn(5, PEER, 3, IFX, 2);
	struct tnp_neighbor *nb = tnp_neighbor_lookup(5, nullptr);
	ASSERT_NE(nb, nullptr);
	EXPECT_EQ(nb->nb_expire, 1003u);
	EXPECT_EQ(nb->nb_hopcount, 1);
	learn(5, PEER, 3, IFX, 1);
	EXPECT_EQ(nb->nb_expire, 1005u);
	// Equal counts refresh too; a family MTU below the hello's lowers it.
	time_uptime = 1004;
	learn(5, PEER, 3, IFX, 1, 1400);
	EXPECT_EQ(nb->nb_expire, 1007u);
	EXPECT_EQ(nb->nb_mtu, 1400);
}

// The hop counts of the entries an address brings: our own and the
// broadcast entry take the protected-domain rule, the line-card address
// only the family's first flag bit; the platform hook overrides all.
TEST_F(Tnp, LocalEntriesTakeTheirHopCountsByAddress)
{
	make_unit(u1, IFX, "fxp0", 3, OWN);
	wek->wek_props->tnp_local_addr_flag = 1;
	struct {
		const char *what;
		uint8_t psd;
		uint32_t unit;
		uint64_t flag;
		bool hook;
		int own, fpc, bcast;
	} rows[] = {
		{"plain", 0, 0, 0, false, 1, 1, 1},
		{"plain, flag set", 0, 0, 1, false, 0, 0, 0},
		{"protected domain, far unit", 3, 32763, 0, false, 3, 1, 3},
		{"protected domain, far unit, flag set", 3, 32763, 1, false, 2, 0, 2},
		{"protected domain, near unit", 3, 32764, 0, false, 1, 1, 1},
		{"platform hook", 3, 32763, 0, true, 7, 7, 7},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		sctl_sd_psd_id = r.psd;
		u1.ifl.ifl_subunit = r.unit;
		u1.iff->iff_flags = (u1.iff->iff_flags & ~(uint64_t)1) | r.flag;
		wek->wek_props->tnp_hopcount_hook = r.hook ? [](void *) { return 7; } : nullptr;
		tnp_local_addr = fpc_local_addr = 0;
		ASSERT_EQ(add_addr(u1, 4), 0);
		ASSERT_EQ(fpc_local_addr, 20u);
		struct {
			uint32_t addr;
			int hc;
		} want[] = {{4, r.own}, {20, r.fpc}, {0xffffffff, r.bcast}};
		for (auto &w : want) {
			struct tnp_neighbor *nb = tnp_neighbor_lookup(w.addr, &u1.ifl);
			ASSERT_NE(nb, nullptr) << w.addr;
			EXPECT_EQ(nb->nb_hopcount, w.hc) << w.addr;
			// Our own entries point at the unit's MAC, broadcast at all ones.
			static const uint8_t ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
			EXPECT_EQ(memcmp(nb->nb_ether, w.addr == 0xffffffff ? ones : OWN, 6), 0)
			    << w.addr;
		}
		ASSERT_EQ(del_addr(u1, 4), 0);
	}
	wek->wek_props->tnp_hopcount_hook = nullptr;
	u1.ifl.ifl_subunit = 0;
	sctl_sd_psd_id = 0;
}

TEST_F(Tnp, KeptNeighboursMarkPresenceWhileRefreshed)
{
	wek->wek_props->tnp_nbr_keep = 1;
	node4();
	learn(5, PEER);
	EXPECT_EQ(tnp_re_presence_bitmap, 0u) << "marked on refresh, not on creation";
	learn(5, PEER);
	EXPECT_EQ(tnp_re_presence_bitmap, 1u << 16);
	tnp_neighbor_delete(tnp_neighbor_lookup(5, nullptr));
	EXPECT_EQ(tnp_re_presence_bitmap, 0u);
}

TEST_F(Tnp, LinkScanDeleteKeepsLocalEntriesOnChassisCards)
{
	node4();
	learn(5, PEER);
	learn(0x03000005, PEER);
	for (uint32_t product : {10u, 0u}) {
		SCOPED_TRACE(product);
		qvt_product_type = product;
		fake::console.clear();
		tnp_skip_local_addr_delete = 1;
		tnp_neighbor_ifrequest(&u1.ifl, u1.iff, 3, 0);
		tnp_skip_local_addr_delete = 0;
		EXPECT_EQ(tnp_neighbor_lookup(5, nullptr), nullptr) << "chassis 0 learned: gone";
		EXPECT_NE(tnp_neighbor_lookup(0x03000005, nullptr), nullptr) << "chassis 3: kept";
		bool kept = product == 10;
		EXPECT_EQ(tnp_neighbor_lookup(4, &u1.ifl) != nullptr, kept);
		EXPECT_EQ(tnp_is_ifl_present(&u1.ifl) >= 0, kept) << "timers";
		EXPECT_EQ(fake::console.find("TNP: not deleting neighbor 0x4 from interface fxp0") !=
			      std::string::npos,
			  kept);
		learn(5, PEER);
	}
	tnp_neighbor_ifrequest(&u1.ifl, u1.iff, 3, 63);
	EXPECT_EQ(tnp_neighbor_lookup(0x03000005, nullptr), nullptr);
	EXPECT_EQ(tnp_neighbor_lookup(0xffffffff, nullptr), nullptr);
}

// --- hello: what a sender lists, the role aliases, the synchronous send --------------

// The hellos' records on the wire: {version, addresses}.
std::vector<std::pair<int, std::vector<uint32_t>>> hello_addrs()
{
	std::vector<std::pair<int, std::vector<uint32_t>>> out;
	for (const Bytes &f : frames) {
		int v = f[14] >> 4, hl = v == 1 ? 8 : 16, rs = v == 1 ? 4 : 8;
		std::vector<uint32_t> a;
		EXPECT_EQ(get16(f, 14 + (size_t)hl), 1000);
		EXPECT_EQ(get16(f, 14 + (size_t)hl + 2), 3000);
		for (size_t o = 14 + (size_t)hl + 4; o + (size_t)rs <= f.size(); o += (size_t)rs)
			a.push_back(v == 1 ? f[o + 2] : get32(f, o + 4));
		out.push_back({v, a});
	}
	return out;
}

TEST_F(Tnp, HelloListsOurAddressesInOrderForEachVersionInUse)
{
	node4();
	fpc_local_addr = 20;
	tnp_addr_chassis_server = 1;
	tnp_addr_virt_chassis_server = 0x0f000001;
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	using V = std::vector<uint32_t>;
	auto got = hello_addrs();
	ASSERT_EQ(got.size(), 1u) << "version 3 alone while no older neighbour is known";
	EXPECT_EQ(got[0].first, 3);
	EXPECT_EQ(got[0].second, (V{4, 20, 1, 0x0f000001}));
	wek->wek_props->vc_global_tnp = 1;
	learn(5, PEER, 1);
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	got = hello_addrs();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].first, 1);
	EXPECT_EQ(got[0].second, (V{4, 20, 1})) << "no virtual server with global TNP";
	EXPECT_EQ(got[1].first, 3);
	EXPECT_EQ(frames[0].size(), 14u + 8 + 4 + 3 * 4);
	// Every record carries the local entry's MTU and hop count.
	const Bytes &f = frames[1];
	for (size_t o = 14 + 16 + 4; o < f.size(); o += 8) {
		EXPECT_EQ(get16(f, o), 1500);
		EXPECT_EQ(f[o + 3], 1);
	}
	// Disabled: nothing goes and nothing is learned.
	tnp_disable_hello = 1;
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	EXPECT_TRUE(frames.empty());
	learn(9, PEER);
	EXPECT_EQ(tnp_neighbor_lookup(9, nullptr), nullptr);
	tnp_disable_hello = 0;
	// Forwarding-only products send nothing on demand.
	for (uint32_t t : {0x24u, 0x50u, 0x5eu, 0x60u, 0x77u}) {
		qvt_product_type = t;
		frames.clear();
		tnp_hello_send_synchronous(&u1.ifl);
		EXPECT_TRUE(frames.empty()) << t;
	}
	qvt_product_type = 0x2d;
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	EXPECT_FALSE(frames.empty());
}

extern "C" struct callout tnp_hello_thandles[TNP_MAX_IFLS];

// The period: a hello for each version whose neighbours are learned, the
// version-3 one always, and the next period armed; stopping the
// interface's hello disarms it. Hellos that are refused give their
// packet back.
TEST_F(Tnp, PeriodPerVersionRearmsAndDroppedHellosAreFreed)
{
	node4();
	learn(5, PEER, 2);
	int slot = tnp_is_ifl_present(&u1.ifl);
	ASSERT_GE(slot, 0);
	frames.clear();
	tnp_hello_send_synchronous(&u1.ifl);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[0][14] >> 4, 2);
	EXPECT_EQ(frames[0].size(), 14u + 16 + 4 + 8) << "one 8-byte record";
	EXPECT_EQ(frames[1][14] >> 4, 3);
	EXPECT_TRUE(callout_pending(&tnp_hello_thandles[slot])) << "the next period is armed";
	tnp_hello_stop(slot);
	EXPECT_FALSE(callout_pending(&tnp_hello_thandles[slot]));
	tnp_neighbor_delete(tnp_neighbor_lookup(5, nullptr));
	struct {
		const char *what;
		Bytes frame;
		uint32_t index;
		bool disabled;
	} drops[] = {
	    {"hellos disabled", ether(OWN, PEER, tnp(3, 1, 0xffffffff, 6, hello(3, {{1500, 1, 6}}))),
	     IFX, true},
	    {"no record", ether(OWN, PEER, tnp(3, 1, 0xffffffff, 6, hello(3, {}))), IFX, false},
	    {"ten records", ether(OWN, PEER, tnp(3, 1, 0xffffffff, 6, hello(3, std::vector<Rec>(10, {1500, 1, 6})))),
	     IFX, false},
	    {"a learned hello", ether(OWN, PEER, tnp(3, 1, 0xffffffff, 6, hello(3, {{1500, 1, 6}}))), IFX,
	     false},
	};
	for (auto &d : drops) {
		SCOPED_TRACE(d.what);
		tnp_disable_hello = d.disabled;
		u_long before = mbstat.m_mbufs;
		receive(d.frame, d.index);
		EXPECT_EQ(mbstat.m_mbufs, before);
		tnp_disable_hello = 0;
	}
	EXPECT_NE(tnp_neighbor_lookup(6, nullptr), nullptr);
}

TEST_F(Tnp, RoleAliasesFollowTheChassisForm)
{
	static int hook_calls, hook_args[3];
	struct {
		const char *what;
		bool vc;
		uint8_t psd;
		uint32_t cid;
		uint32_t master, backup;
	} rows[] = {{"plain chassis", false, 0, 3, 0x03000001, 0x03000006},
		    {"virtual chassis", true, 0, 3, 1, 6},
		    {"protected domain", false, 9, 3, 0x3e000901, 0x3e000906}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		make_unit(u1, IFX, "fxp0", 3, OWN);
		ASSERT_EQ(add_addr(u1, 5), 0);
		qvt_kernel_caps[QVT_CAP_MC_VC] = r.vc;
		sctl_sd_psd_id = r.psd;
		tnp_chassis_id = r.cid;
		wek->wek_props->ip_control_plane = 1;
		wek->wek_props->control_plane_hook = [](int a, int b, int c) {
			hook_calls++;
			hook_args[0] = a, hook_args[1] = b, hook_args[2] = c;
		};
		hook_calls = 0;
		// Another chassis's master is not ours to follow.
		learn(r.master ^ 0x01000000, PEER);
		EXPECT_EQ(tnp_addr_chassis_server, 0u);
		// The backup heard while we hold no alias: no complaint.
		tnp_dual_master_errors_logged = 0;
		learn(r.backup, OTHER);
		EXPECT_EQ(tnp_dual_master_errors_logged, 0);
		tnp_neighbor_delete(tnp_neighbor_lookup(r.backup, nullptr));
		learn(r.master, PEER);
		EXPECT_EQ(tnp_addr_chassis_server, r.backup);
		EXPECT_EQ(hook_calls, 1);
		EXPECT_EQ(hook_args[1] * 10 + hook_args[2], 16);
		// Heard again as backup: one line, the same limit.
		fake::console.clear();
		tnp_dual_master_errors_logged = 0;
		learn(r.backup, OTHER);
		EXPECT_NE(fake::console.find("tnp_hello_input Received TNP backup hello when we were "
					     "backup!"),
			  std::string::npos);
		EXPECT_EQ(tnp_dual_master_errors_logged, 1);
		wek->wek_props->control_plane_hook = nullptr;
		tnp_neighbor_reset();
		tnp_mastership_reset();
		tnp_addr_chassis_server = 0;
		EXPECT_EQ(del_addr(u1, 5), 0);
		EXPECT_EQ(tnp_ether_iffconfig(&u1.ifl, u1.iff, 3, nullptr, nullptr, nullptr), 0);
		itable32_remove(iftable[0], u1.ifl.ifl_index);
		u1 = Unit{};
	}
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	sctl_sd_psd_id = 0;
}

} // namespace

// --- the Ethernet family: requests, the address, ARP interest, global entries --------

namespace {

TEST_F(Tnp, FamilyRequestsRefuseBadMtusAndFlags)
{
	make_unit(u1, IFX, "fxp0", 3, OWN);
	struct {
		const char *what;
		uint32_t mtu, flags, flags2;
		bool rep;
		int err;
	} rows[] = {{"mtu 1", 1, 0, 0, false, EINVAL},       {"mtu 63", 63, 0, 0, false, EINVAL},
		    {"mtu 64", 64, 0, 0, false, 0},          {"flag 0x4", 0, 4, 0, false, EINVAL},
		    {"flag 0x4 on a replica", 0, 4, 0, true, 0},
		    {"flag 0x40 on a replica", 0, 0x40, 0, true, EINVAL},
		    {"flag 0x80000000", 0, 0x80000000u, 0, false, EINVAL},
		    {"flag 0x1", 0, 1, 0, false, 0},         {"second word 0x1", 0, 0, 1, false, EINVAL},
		    {"second word 0x20000000", 0, 0, 0x20000000u, false, EINVAL},
		    {"second word 0x2", 0, 0, 2, false, 0}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = r.rep;
		struct tnp_iff_req q{};
		q.tr_base.fr_af = AF_TNP;
		q.tr_mtu = r.mtu;
		q.tr_base.fr_flags = r.flags;
		q.tr_base.fr_flags2 = r.flags2;
		EXPECT_EQ(tnp_ether_iffconfig(&u1.ifl, u1.iff, 2, &q, nullptr, nullptr), r.err);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	ifl_t bare{};
	bare.ifl_dev = &u1.dev;
	struct tnp_iff_req q{};
	iff_t *out = nullptr;
	EXPECT_EQ(tnp_ether_iffconfig(&bare, nullptr, 1, &q, &out, nullptr), EINVAL) << "no index";
	EXPECT_EQ(tnp_ether_iffconfig(&u1.ifl, u1.iff, 4, &q, &out, nullptr), EOPNOTSUPP);
	EXPECT_EQ(tnp_ifchange(u1.iff, 8, 0), 0);
}

TEST_F(Tnp, AddressRulesAndWhatTheAddressBrings)
{
	static int hook_args[3], hook_calls;
	wek->wek_props->tnp_local_addr_flag = 1;
	wek->wek_props->ip_control_plane = 1;
	wek->wek_props->control_plane_hook = [](int a, int b, int c) {
		hook_calls++;
		hook_args[0] = a, hook_args[1] = b, hook_args[2] = c;
	};
	tnp_addr_chassis_server = 1;
	make_unit(u1, IFX, "fxp0", 3, OWN);
	ASSERT_EQ(add_addr(u1, 4), 0);
	EXPECT_EQ(fpc_local_addr, 20u);
	EXPECT_NE(tnp_neighbor_lookup(20, &u1.ifl), nullptr) << "the FPC address has its entry";
	ASSERT_EQ(hook_calls, 1);
	EXPECT_EQ(hook_args[0], (int)(uintptr_t)&u1.ifl);
	EXPECT_EQ(hook_args[1], 1);
	EXPECT_EQ(hook_args[2], 1);
	wek->wek_props->control_plane_hook = nullptr;
	// A second unit must take the same address.
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	EXPECT_EQ(add_addr(u2, 7), EINVAL);
	// On a virtual chassis the address's global form must match too.
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	tnp_vc_local_addr = 0x03000004;
	tnp_chassis_id = 5;
	EXPECT_EQ(add_addr(u2, 4), EINVAL);
	tnp_chassis_id = 3;
	EXPECT_EQ(add_addr(u2, 4), 0);
	EXPECT_EQ(del_addr(u2, 4), 0);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	tnp_vc_local_addr = 0;
	// A bad table or length is logged and refused.
	u2.iff->iff_table_id = 5;
	EXPECT_EQ(add_addr(u2, 4), EINVAL);
	EXPECT_NE(fake::console.find("tnp_ifareq: add failed for fxp1.0: invalid rtb = 5"),
		  std::string::npos);
	u2.iff->iff_table_id = 36735;
	EXPECT_EQ(add_addr(u2, 4), 0);
	EXPECT_EQ(del_addr(u2, 4), 0);
	u2.iff->iff_table_id = 0;
	// Deleting clears our address on forwarding-only products alone.
	for (uint32_t product : {0x50u, 0u}) {
		SCOPED_TRACE(product);
		qvt_product_type = product;
		ASSERT_EQ(add_addr(u2, 4), 0);
		EXPECT_EQ(del_addr(u2, 4), 0);
		EXPECT_EQ(tnp_local_addr, product ? 0u : 4u);
		tnp_local_addr = 4;
	}
}

// What the address request answers besides add and delete: the flags
// kept are those of 0x4D03, the local next hop is a discard next hop of
// family 38 holding our address, get finds the record only by its own
// address, get-next only without one, and reserved values refuse.
TEST_F(Tnp, AddressRequestsGetFlagsAndTheLocalNextHop)
{
	make_unit(u1, IFX, "fxp0", 3, OWN);
	uint8_t four[4] = {0, 0, 0, 4}, five[4] = {0, 0, 0, 5};
	struct in_ifa_args args{};
	args.ia_local_len = 32;
	args.ia_local = four;
	args.ia_flags = 0xffff;
	ifa_t *rec = nullptr;
	ASSERT_EQ(0, tnp_ifarequest(u1.iff, 1, &args, &rec));
	ASSERT_NE(nullptr, rec);
	EXPECT_EQ(0x4D03, rec->ifa_flags);
	rnh_t *nh = rec->ifa_local_nh;
	ASSERT_NE(nullptr, nh);
	EXPECT_EQ(RNH_LOCAL, nh->rnh_type);
	EXPECT_EQ(AF_TNP, nh->rnh_af);
	EXPECT_TRUE(nh->rnh_output == ifoutput_discard);
	const uint8_t *sa = (const uint8_t *)nh->rnh_addr;
	EXPECT_EQ(8, sa[0]);
	EXPECT_EQ(AF_TNP, sa[1]);
	EXPECT_EQ(0, memcmp(sa + 4, four, 4));
	struct {
		const char *what;
		int op;
		uint16_t len;
		const uint8_t *addr;
		int error;
	} rows[] = {
	    {"get by our address", 4, 32, four, 0},
	    {"get by another", 4, 32, five, ENOENT},
	    {"get without an address", 4, 0, nullptr, ENOENT},
	    {"get-next from the start", 5, 0, nullptr, 0},
	    {"get-next with an address", 5, 32, four, ENOENT},
	    {"change", 2, 32, four, 0},
	    {"an unknown operation", 9, 32, four, EOPNOTSUPP},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct in_ifa_args a{};
		a.ia_local_len = r.len;
		a.ia_local = r.addr;
		ifa_t *out = (ifa_t *)&a;   // must be overwritten where the request answers
		EXPECT_EQ(r.error, tnp_ifarequest(u1.iff, r.op, &a, &out));
		if (r.op != 9) {
			EXPECT_EQ(r.error == 0 ? rec : nullptr, out);
		}
	}
	for (int which : {16, 32}) {
		SCOPED_TRACE(which);
		struct in_ifa_args a{};
		a.ia_local_len = 32;
		a.ia_local = four;
		if (which == 16)
			a.ia_resvd16 = 1;
		else
			a.ia_resvd32 = 1;
		ifa_t *out = nullptr;
		EXPECT_EQ(EINVAL, tnp_ifarequest(u1.iff, 4, &a, &out));
	}
	EXPECT_EQ(0, del_addr(u1, 4));
}

TEST_F(Tnp, GlobalUnitTakesTheVirtualChassisAddress)
{
	node4();
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	qvt_vc_set_virtual_interface_info("fxp1", 0, 0);
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 0x03000009), 0);
	EXPECT_EQ(tnp_vc_local_addr, 0x03000009u);
	EXPECT_EQ(tnp_local_addr, 4u);
	struct tnp_neighbor *own = tnp_neighbor_lookup(0x03000009, &u2.ifl);
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->nb_hopcount, 0) << "the global unit's own entry";
	EXPECT_EQ(tnp_is_ifl_present(&u2.ifl), -1) << "no hello on the global unit";
	EXPECT_EQ(add_addr(u1, 0x03000008), EINVAL) << "other units keep the local address";
	EXPECT_EQ(del_addr(u2, 0x03000009), 0);
	EXPECT_EQ(tnp_vc_local_addr, 0u);
	qvt_vc_set_virtual_interface_info("bme0", 0, 0);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
}

TEST(TnpArp, WhichNeighboursGetInternalRoutes)
{
	struct {
		const char *what;
		bool arp_mc;
		int disable_master;
		uint32_t addr;
		bool yes;
		uint32_t ten, net128;
	} rows[] = {
	    {"engine 0", false, 1, 0x03000004, true, 0x0a030004, 0x83000004},
	    {"engine 1", false, 1, 0x00000005, true, 0x0a000005, 0x80000005},
	    {"backup alias", false, 1, 0x00000006, false, 0, 0},
	    {"line card", false, 0, 0x00000010, false, 0, 0},
	    {"master alias, masters off", false, 1, 0x00000001, false, 0, 0},
	    {"master alias, masters on", false, 0, 0x00000001, true, 0x0a000001, 0x80000001},
	    {"domain master", false, 1, 0x3e000301, true, 0x3e3e0301, 0xbe000301},
	    {"domain 31 master", false, 1, 0x1f001e01, true, 0x3e1f1e01, 0x9f001e01},
	    {"domain master without a domain", false, 1, 0x3e000001, false, 0, 0},
	    {"domain master, domain 31", false, 1, 0x3e001f01, false, 0, 0},
	    {"multi-chassis: any node", true, 1, 0x03000010, true, 0x0a030010, 0x83000010},
	    {"multi-chassis: a domain's", true, 1, 0x3e000204, false, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		platform_properties_defaults();
		wek->wek_props->tnp_arp_mc = r.arp_mc;
		sctl_disable_iri_tnp_arp_master = r.disable_master;
		uint32_t out[2] = {1, 1};
		EXPECT_EQ(tnp_arp_addr_interesting(r.addr, out, nullptr, nullptr) != 0, r.yes);
		if (r.yes) {
			EXPECT_EQ(out[0], r.ten);
			EXPECT_EQ(out[1], r.net128);
		}
	}
	sctl_disable_iri_tnp_arp_master = 1;
	platform_properties_defaults();
}

// A link-level address as the routing socket carries it: length, family
// 18, index, type, name length, address length, selector, name, address.
Bytes link_addr(uint8_t family, uint8_t type, uint8_t len, uint8_t alen, const uint8_t *mac)
{
	Bytes b = {len, family, 0, 0, type, 4, alen, 0, 'f', 'x', 'p', '1'};
	b.insert(b.end(), mac, mac + 6);
	b.resize(len > b.size() ? len : b.size());
	return b;
}

uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

TEST_F(Tnp, GlobalInternalRoutesBecomeNeverExpiringNeighbours)
{
	node4();
	// The unit's IPv4 family, as far as the lookup needs it; the ARP
	// routes stay out of this case.
	static iff_t inet{};
	inet.iff_af = 2;
	inet.iff_next = u1.ifl.ifl_iffs;
	u1.ifl.ifl_iffs = &inet;
	sctl_enable_iri_arp = 1;
	static rtb_t rtb4{}, rtb6{};
	rtb4.rtb_af = 2;
	rtb6.rtb_af = 28;
	wek->wek_props->vc_global_tnp = 1;
	tnp_vc_local_addr = 0x03000004;
	const Bytes good = link_addr(18, 6, 18, 6, PEER);
	const uint32_t G = 0x03000005, ip = ip4(131, 0, 0, 5);
	struct {
		const char *what;
		rtb_t *t;
		int op;
		uint32_t ifx, ip;
		int plen;
		Bytes ll;
		bool null_ll;
		int err;
	} rows[] = {
	    {"other family", &rtb6, 1, IFX, ip, 32, good, false, 0},
	    {"not a host route", &rtb4, 1, IFX, ip, 24, good, false, 0},
	    {"no link address", &rtb4, 1, IFX, ip, 32, {}, true, EDESTADDRREQ},
	    {"unknown unit", &rtb4, 1, 999, ip, 32, good, false, EINVAL},
	    {"10-net", &rtb4, 1, IFX, ip4(10, 3, 0, 0x54), 32, good, false, 0},
	    {"no chassis", &rtb4, 1, IFX, ip4(128, 0, 0, 5), 32, good, false, 0},
	    {"ours", &rtb4, 1, IFX, ip4(131, 0, 0, 4), 32, good, false, 0},
	    {"not link level", &rtb4, 1, IFX, ip, 32, link_addr(2, 6, 18, 6, PEER), false,
	     EADDRNOTAVAIL},
	    {"not Ethernet", &rtb4, 1, IFX, ip, 32, link_addr(18, 24, 18, 6, PEER), false,
	     EADDRNOTAVAIL},
	    {"short", &rtb4, 1, IFX, ip, 32, link_addr(18, 6, 17, 6, PEER), false, EINVAL},
	    {"4-byte address", &rtb4, 1, IFX, ip, 32, link_addr(18, 6, 18, 4, PEER), false, EINVAL},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(tnp_global_iri_rt_update(r.t, r.op, r.ifx, r.ip, r.plen,
						   r.null_ll ? nullptr : r.ll.data()),
			  r.err);
		EXPECT_EQ(tnp_neighbor_lookup(G, nullptr), nullptr);
		EXPECT_EQ(tnp_neighbor_lookup(0x03000004, nullptr), nullptr);
	}
	ASSERT_EQ(tnp_global_iri_rt_update(&rtb4, 1, IFX, ip, 32, good.data()), 0);
	struct tnp_neighbor *nb = tnp_neighbor_lookup(G, &u1.ifl);
	ASSERT_NE(nb, nullptr);
	EXPECT_EQ(nb->nb_expire, 0u);
	EXPECT_EQ(nb->nb_version, 3);
	EXPECT_EQ(nb->nb_hopcount, 0);
	EXPECT_EQ(nb->nb_mtu, 1500);
	EXPECT_FALSE(nb->nb_local);
	EXPECT_EQ(memcmp(nb->nb_ether, PEER, 6), 0);
	EXPECT_EQ(tnp_global_iri_rt_update(&rtb4, 1, IFX, ip, 32, good.data()), 0);
	EXPECT_NE(fake::console.find("Trying to add entry for existing tnp_entry 0x03000005"),
		  std::string::npos);
	// Off, the property leaves it alone.
	wek->wek_props->vc_global_tnp = 0;
	EXPECT_EQ(tnp_global_iri_rt_update(&rtb4, 3, IFX, ip, 32, nullptr), 0);
	EXPECT_NE(tnp_neighbor_lookup(G, nullptr), nullptr);
	wek->wek_props->vc_global_tnp = 1;
	EXPECT_EQ(tnp_global_iri_rt_update(&rtb4, 3, IFX, ip, 32, nullptr), 0);
	EXPECT_EQ(tnp_neighbor_lookup(G, nullptr), nullptr);
	EXPECT_EQ(tnp_global_iri_rt_update(&rtb4, 3, IFX, ip, 32, nullptr), 0);
	EXPECT_NE(fake::console.find("Trying to delete entry but non-existing tnp_entry 0x03000005"),
		  std::string::npos);
	u1.ifl.ifl_iffs = inet.iff_next;
	sctl_enable_iri_arp = 0;
	tnp_vc_local_addr = 0;
}

// --- mastership: the global clean-up of a transition to master --------------------

TEST_F(Tnp, BecomingMasterAsksThePurgeAndCleansAStillRole)
{
	qvt_product_type = 4;
	node4();
	// A global chassis: the protocol roles move with the role.
	tnp_set_master_re(0);
	purge_initiation_request = 0;
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_NE(purge_initiation_request & KERN_PIR_PURGE_CONT_PEND, 0u);
	ASSERT_EQ(mastership_set_state(0), 0);
	// A cluster node: its protocol roles come from the cluster status, so
	// the transition leaves them where they were and still cleans.
	qvt_mcluster_context[0] = 4;
	qvt_mcluster_context[2] = 1;
	tnp_set_master_re(0);
	ASSERT_EQ(qvt_kernel_caps[QVT_CAP_P_MASTER], 1);
	purge_initiation_request = 0;
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_EQ(qvt_kernel_caps[QVT_CAP_P_MASTER], 1);
	EXPECT_NE(purge_initiation_request & KERN_PIR_PURGE_CONT_PEND, 0u);
	ASSERT_EQ(mastership_set_state(0), 0);
	qvt_mcluster_context[0] = qvt_mcluster_context[2] = 0;
	purge_initiation_request = 0;
}

// The clean-up of a switchover to master wakes the token-list daemon on a
// platform that keeps forwarding tokens (the composites a backup queued
// wait for it), and leaves it asleep on one that keeps none.
TEST_F(Tnp, SwitchoverCleanupWakesTheTokenDaemon)
{
	uint8_t saved_flags = wek->wek_props->token_flags;
	for (uint8_t flags : {uint8_t(0x1), uint8_t(0)}) {
		SCOPED_TRACE(int(flags));
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
		bool woke = false;
		fake::KThread *d = fake::spawn("delayedexecd", 104, [&] {
			mtx_lock(&Giant);
			msleep(&delayed_exec_wakeup, &Giant, 104, "condsleep", 0);
			woke = true;
			mtx_unlock(&Giant);
		});
		EXPECT_EQ(fake::run(), 1);
		wek->wek_props->token_flags = flags;
		mtx_lock(&Giant);
		do_global_chassis_switchover_cleanup();
		mtx_unlock(&Giant);
		fake::run();
		EXPECT_EQ(woke, flags != 0);
		EXPECT_EQ(fake::done(d), flags != 0);
	}
	wek->wek_props->token_flags = saved_flags;
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	kfix::enter();
}

// --- mastership: the steps of the transitions, over recording hooks -------------

void rec_wuz(int entering) { slots.push_back("wuz " + std::to_string(entering)); }
void rec_cp(int a, int b, int c)
{
	slots.push_back("cp " + std::to_string(a) + " " + std::to_string(b) + " " +
			std::to_string(c));
}

// The replication log's trace lines written since `mark` records.
size_t trace_count()
{
	size_t n = 0;
	for (auto *r = rts_ifstate_tracerec_head.tl_first; r != nullptr; r = r->tr_next)
		n++;
	return n;
}
std::vector<std::string> trace_since(size_t mark)
{
	std::vector<std::string> out;
	size_t n = 0;
	for (auto *r = rts_ifstate_tracerec_head.tl_first; r != nullptr; r = r->tr_next)
		if (n++ >= mark)
			out.emplace_back((const char *)r->tr_info,
					 strnlen((const char *)r->tr_info, r->tr_len));
	return out;
}

struct Mastership : Tnp {
	void SetUp() override
	{
		Tnp::SetUp();
		kfix::enter();
		kfix::sysctl_tree();
		qvt_product_type = 4;   // one internal link: no alternate needed
		node4();
		wuz_switchover_callback = rec_wuz;
		wek->wek_props->ip_control_plane = 1;
		wek->wek_props->control_plane_active = 1;
		wek->wek_props->control_plane_hook = rec_cp;
		rts_ifstate_log_set(4);
	}
	void TearDown() override
	{
		rts_ifstate_log_set(0);
		rebooting = 0;
		Tnp::TearDown();
	}
};

// Becoming master: the board's claim, the callback and the control-plane
// hook, the alias, then the cleanup (once for the changed protocol roles,
// once as the primary master) and the keepalive.
TEST_F(Mastership, BecomingMasterRunsItsStepsInOrder)
{
	tnp_set_master_re(0);
	size_t mark = trace_count();
	uint32_t sweeps = mnh_stats.flight_sweeps;
	slots.clear();
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"become_master", "wuz 1", "wuz 1", "cp 0 3 6",
						   "cp 0 1 1", "sysctl 1", "refresh"}));
	EXPECT_EQ(wek->wek_props->control_plane_active, 0);
	EXPECT_EQ(trace_since(mark),
		  std::vector<std::string>(
		      {"mastership: \t\trouting engine became master\n",
		       "QvtUpdSysState(tnp_set_master_re): Master(0,1) PMaster(0,1) PBackup(1,0) "
		       "PfeMast[0](0,1)\n",
		       "post_change:PM(0,1), PB(1,0) Doing global_switchobver_cleanup\n"}));
	EXPECT_EQ(mnh_stats.flight_sweeps, sweeps + 2);
	EXPECT_NE(fake::console.find("mastership: routing engine 0 becoming master"),
		  std::string::npos);
	EXPECT_EQ(fake::console.find("platform_become_master not defined"), std::string::npos);
}

// The services-redundancy callback hears of a new master once for leaving
// the primary backup role and once for leaving plain backup (or, from any
// role, in a virtual chassis).
TEST_F(Mastership, BecomingMasterTellsTheCallbackByTheRoleLeft)
{
	struct {
		int from;
		bool vc;
		size_t calls;
	} rows[] = {{0, false, 2}, {-1, false, 1}, {2, false, 0}, {2, true, 1}};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.from << " vc " << r.vc);
		qvt_kernel_caps[QVT_CAP_MC_VC] = r.vc;
		tnp_set_master_re(r.from);
		slots.clear();
		ASSERT_EQ(transition_to_master(r.from), 0);
		EXPECT_EQ((size_t)std::count(slots.begin(), slots.end(), "wuz 1"), r.calls);
		transition_to_backup(1);
	}
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
}

// A claim refused before the board is asked: while rebooting, after a
// component failure, or when this engine already holds the master alias.
TEST_F(Mastership, BecomingMasterRefused)
{
	tnp_set_master_re(0);
	for (int which : {0, 1}) {
		SCOPED_TRACE(which);
		rebooting = which == 0;
		qvt_switchover_on_failure = which == 1;
		slots.clear();
		EXPECT_EQ(mastership_set_state(1), 1);
		EXPECT_EQ(tnp_master_re, 0);
		EXPECT_TRUE(slots.empty()) << slots.front();
	}
	rebooting = 0;
	qvt_switchover_on_failure = 0;
	// Holding the alias already: the role, and nothing else of the write.
	tnp_local_addr = 0x01;
	tnp_neighbor_table[0].nb_addr = 1;
	slots.clear();
	EXPECT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_TRUE(slots.empty()) << slots.front();
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
}

// Becoming backup from master: the control-plane hook, the relinquish
// (as voluntarily requested), the cleanup, then the board.
TEST_F(Mastership, BecomingBackupRunsItsStepsInOrder)
{
	fib_loc_config_init();
	tnp_set_master_re(0);
	ASSERT_EQ(mastership_set_state(30), 0);
	ASSERT_NE(fib_loc_get_res_tokens(), nullptr);
	wek->wek_props->control_plane_active = 1;
	size_t mark = trace_count();
	slots.clear();
	fake::console.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(slots, std::vector<std::string>(
			     {"cp 0 3 1", "relinquish 2", "wuz 0", "become_backup 1"}));
	EXPECT_EQ(wek->wek_props->control_plane_active, 0);
	EXPECT_EQ(trace_since(mark),
		  std::vector<std::string>(
		      {"QvtUpdSysState(tnp_set_master_re): Master(1,0) PMaster(1,0) PBackup(0,1) "
		       "PfeMast[0](1,0)\n",
		       "mastership: \t\trouting engine becoming backup\n",
		       "QvtUpdSysState(tnp_set_master_re):\n",
		       "post_change:PM(1,0), PB(0,1) Doing global_switchobver_cleanup\n"}));
	EXPECT_NE(fake::console.find("relinquishing as master: voluntarily requested"),
		  std::string::npos);
	EXPECT_EQ(fib_loc_res_tokens.reserved, 0) << "a plain backup gives the tokens back";
	EXPECT_EQ(tnp_addr_chassis_server, 0u);
	EXPECT_FALSE(callout_pending(&mastership_refresh_thandle));
	// In a virtual chassis the callback also hears of it before the
	// relinquish.
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	ASSERT_EQ(mastership_set_state(30), 0);
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"cp 0 3 1", "wuz 0", "relinquish 2", "wuz 0",
						   "become_backup 1"}));
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	// Not from master: no relinquish, no cleanup.
	tnp_set_master_re(-1);
	mark = trace_count();
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"cp 0 3 1", "become_backup -1"}));
	for (auto &l : trace_since(mark))
		EXPECT_EQ(l.find("post_change"), std::string::npos) << l;
	fib_loc_config_init();
}

// The line-card role: the cleanup only when leaving master, the callback
// only in a virtual chassis.
TEST_F(Mastership, LineCardRoleCleansOnlyAfterMaster)
{
	tnp_set_master_re(0);
	ASSERT_EQ(mastership_set_state(30), 0);
	size_t mark = trace_count();
	slots.clear();
	ASSERT_EQ(mastership_set_state(2), 0);
	EXPECT_EQ(tnp_master_re, 2);
	auto t = trace_since(mark);
	ASSERT_FALSE(t.empty());
	EXPECT_EQ(t.back(), "post_change:PM(1,0), PB(0,0) Doing global_switchobver_cleanup\n");
	EXPECT_TRUE(slots.empty()) << slots.front();
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	tnp_set_master_re(0);
	mark = trace_count();
	ASSERT_EQ(mastership_set_state(2), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"wuz 0"}));
	for (auto &l : trace_since(mark))
		EXPECT_EQ(l.find("post_change"), std::string::npos) << l;
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
}

// The relinquish work: both timers and their flags cleared, the reason's
// text, the board, the role, the control plane only when asked, the
// callback and the alias.
TEST_F(Mastership, RelinquishWorkStopsTheTimersAndDropsTheAlias)
{
	tnp_set_master_re(0);
	for (int flag : {1, 0}) {
		SCOPED_TRACE(flag);
		ASSERT_EQ(mastership_set_state(30), 0);
		ASSERT_TRUE(callout_pending(&mastership_relinquish_thandle));
		ASSERT_TRUE(callout_pending(&mastership_refresh_thandle));
		qvt_timo_master_refresh = 1;
		wek->wek_props->control_plane_active = 1;
		slots.clear();
		fake::console.clear();
		mastership_relinquish_work(3, flag);
		EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
		EXPECT_FALSE(callout_pending(&mastership_refresh_thandle));
		EXPECT_EQ(qvt_timo_master_refresh, 0);
		EXPECT_EQ(tnp_master_re, 0);
		EXPECT_NE(fake::console.find("mastership: routing engine 0 relinquishing as master: "
					     "Shutdown"),
			  std::string::npos);
		std::vector<std::string> want = {"relinquish 3"};
		if (flag == 1)
			want.push_back("cp 0 3 1");
		want.push_back("wuz 0");
		EXPECT_EQ(slots, want);
		EXPECT_EQ(wek->wek_props->control_plane_active, flag == 1 ? 0 : 1);
		EXPECT_EQ(tnp_addr_chassis_server, 0u);
		EXPECT_EQ(tnp_neighbor_lookup(1, nullptr), nullptr);
		EXPECT_EQ(fake::console.find("failed to set the server tnp address"),
			  std::string::npos);
	}
	// A reason given wins over a request posted for the next return to
	// user mode.
	ASSERT_EQ(mastership_set_state(30), 0);
	mastership_relinquish(1);
	slots.clear();
	mastership_relinquish_work(2, 0);
	EXPECT_EQ(slots.front(), "relinquish 2");
	EXPECT_EQ(qvt_timo_master_relinquish, 0);
	EXPECT_EQ(qvt_timo_master_relinquish_reason, 0);
	// An alias that cannot be set (a model without internal addressing)
	// is logged.
	struct re_info_t plain = {};
	this_re = &plain;
	tnp_set_master_re(1);
	fake::console.clear();
	mastership_relinquish_work(2, 0);
	EXPECT_NE(fake::console.find("failed to set the server tnp address"), std::string::npos);
	this_re = nullptr;
}

// The 2-second refresh: the board's slot with the time now and of the last
// refresh, and the next one armed; on product 15 the callout only marks
// the work for the return to user mode.
TEST_F(Mastership, RefreshRunsNowOrAtUserReturn)
{
	static std::vector<std::pair<int, int>> times;
	times.clear();
	wek->wek_ops->mastership_refresh_work = [](int now, int last) {
		times.push_back({now, last});
	};
	tnp_set_master_re(1);
	mastership_refresh_time = {};
	mastership_refresh(nullptr);
	ASSERT_EQ(times.size(), 1u);
	EXPECT_EQ(times[0].second, 0);
	EXPECT_TRUE(callout_pending(&mastership_refresh_thandle));
	EXPECT_EQ(mastership_refresh_thandle.c_time - ticks, 2 * hz);
	EXPECT_EQ(qvt_timo_master_refresh, 0);
	time_uptime = time_uptime + 2;
	mastership_refresh(nullptr);
	ASSERT_EQ(times.size(), 2u);
	EXPECT_EQ(times[1].second, times[0].first) << "the last refresh is the one before";
	EXPECT_EQ(mastership_refresh_time.tv_sec, times[1].first);
	qvt_product_type = 15;
	mastership_refresh(nullptr);
	EXPECT_EQ(times.size(), 2u);
	EXPECT_EQ(qvt_timo_master_refresh, 1);
	mastership_refresh_work(0);
	EXPECT_EQ(times.size(), 3u);
	EXPECT_EQ(qvt_timo_master_refresh, 0);
}

// The global clean-up sweeps the multicast next hops in flight and, on the
// primary master, asks the purge.
TEST_F(Mastership, GlobalCleanupRunsEveryPart)
{
	uint32_t sweeps = mnh_stats.flight_sweeps;
	// A primary master (here without the global-master word a module's
	// computation may leave clear) asks the purge.
	memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
	qvt_kernel_caps[QVT_CAP_P_MASTER] = 1;
	purge_initiation_request = 0;
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	bool woke = false;
	fake::KThread *purge = fake::spawn("purge", 104, [&] {
		mtx_lock(&Giant);
		msleep(&purge_initiation_request, &Giant, 104, "purge", 0);
		woke = true;
		mtx_unlock(&Giant);
	});
	EXPECT_EQ(fake::run(), 1);
	mtx_lock(&Giant);
	do_global_chassis_switchover_cleanup();
	mtx_unlock(&Giant);
	fake::run();
	EXPECT_TRUE(woke) << "the purge process sleeps on";
	EXPECT_TRUE(fake::done(purge));
	fake::locks_reset();
	while (mtx_owned(&Giant))
		mtx_unlock(&Giant);
	kfix::enter();
	EXPECT_EQ(mnh_stats.flight_sweeps, sweeps + 1);
	EXPECT_NE(purge_initiation_request & KERN_PIR_PURGE_CONT_PEND, 0u);
	qvt_kernel_caps[QVT_CAP_P_MASTER] = 0;
	qvt_kernel_caps[QVT_CAP_GLOB_MASTER] = 1;
	purge_initiation_request = 0;
	do_global_chassis_switchover_cleanup();
	EXPECT_EQ(purge_initiation_request & KERN_PIR_PURGE_CONT_PEND, 0u);
	memset(qvt_kernel_caps, 0, sizeof qvt_kernel_caps);
}

// The write path of hw.re.mastership: a read and an unchanged role only
// call the platform's slot; the keepalive bounds; 2 is the line-card role,
// not a keepalive.
TEST_F(Mastership, WritePathKeepaliveBounds)
{
	tnp_set_master_re(0);
	auto sysctl_rw = [](int *in) {
		int out = -7;
		size_t len = sizeof out;
		int e = kernel_sysctlbyname(curthread, "hw.re.mastership", &out, &len, in,
					    in != nullptr ? sizeof *in : 0, nullptr, 0);
		EXPECT_EQ(e, 0);
		return out;
	};
	slots.clear();
	EXPECT_EQ(sysctl_rw(nullptr), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"sysctl 0"}));
	int zero = 0;
	slots.clear();
	sysctl_rw(&zero);
	EXPECT_EQ(slots, std::vector<std::string>({"sysctl 0"}));
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	ASSERT_EQ(mastership_set_state(2), 0);
	EXPECT_EQ(tnp_master_re, 2);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	struct {
		int keep, alive;
	} rows[] = {{3, 9}, {20, 9}, {21, 21}, {255, 21}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.keep);
		tnp_set_master_re(0);
		refresh_timeout = 21;
		ASSERT_EQ(mastership_set_state(r.keep), 0);
		EXPECT_EQ(tnp_master_re, 1);
		EXPECT_EQ(refresh_timeout, r.alive);
		EXPECT_EQ(mastership_relinquish_thandle.c_time - ticks, r.keep * hz);
		mastership_relinquish_work(2, 0);
	}
	// Above 21 the alive interval is the daemon's and stays.
	tnp_set_master_re(0);
	refresh_timeout = 40;
	ASSERT_EQ(mastership_set_state(5), 0);
	EXPECT_EQ(refresh_timeout, 40);
	// Each keepalive write while master re-arms the timer from now.
	refresh_timeout = 21;
	ASSERT_EQ(mastership_set_state(30), 0);
	fake::tick(10 * hz);
	ASSERT_EQ(tnp_master_re, 1);
	ASSERT_EQ(mastership_relinquish_thandle.c_time - ticks, 20 * hz);
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(mastership_relinquish_thandle.c_time - ticks, 30 * hz);
	// Leaving master for the line-card role stops the timer.
	ASSERT_EQ(mastership_set_state(2), 0);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	// Through the node: a write that changes the role.
	tnp_set_master_re(0);
	int two = 2;
	sysctl_rw(&two);
	EXPECT_EQ(tnp_master_re, 2);
	// A product without the kernel's keepalive arms no timer and no refresh.
	qvt_product_type = 36;
	tnp_set_master_re(0);
	slots.clear();
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	EXPECT_EQ(std::count(slots.begin(), slots.end(), "refresh"), 0);
}

// hw.re.master_alive_interval: a changed value goes to the board, 0 means
// 21, an unchanged one and a read go nowhere.
TEST_F(Mastership, AliveIntervalNode)
{
	auto w = [](int v) {
		return kernel_sysctlbyname(curthread, "hw.re.master_alive_interval", nullptr, nullptr,
					   &v, sizeof v, nullptr, 0);
	};
	slots.clear();
	ASSERT_EQ(w(15), 0);
	EXPECT_EQ(refresh_timeout, 15);
	ASSERT_EQ(w(15), 0);
	ASSERT_EQ(w(0), 0);
	EXPECT_EQ(refresh_timeout, 21);
	int out = 0;
	size_t len = sizeof out;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.re.master_alive_interval", &out, &len, nullptr,
				      0, nullptr, 0),
		  0);
	EXPECT_EQ(out, 21);
	EXPECT_EQ(slots, std::vector<std::string>({"alive 15", "alive 21"}));
}

// Before the engine has an internal address: the generic products take the
// role (and, as master, the alias), the keepalive-less and simulated ones
// the role alone; any other refuses with 22.
TEST_F(Mastership, RoleWithoutAnInternalAddress)
{
	ASSERT_EQ(del_addr(u1, 4), 0);
	tnp_neighbor_reset();
	tnp_local_addr = 0;
	tnp_chassis_id = 2;
	struct {
		uint32_t product;
		int simulated;
		int v;
		int ret;
		int role;
		uint32_t alias;
	} rows[] = {
	    {1, 0, 1, 0, 1, 0x02000001}, {84, 0, 1, 0, 1, 0x02000001}, {94, 0, 0, 0, 0, 0},
	    {1, 0, 30, 0, 1, 0x02000001}, {36, 0, 1, 0, 1, 0}, {35, 0, 1, 0, 1, 0},
	    {5, 1, 1, 0, 1, 0}, {5, 0, 1, EINVAL, 0, 0}, {21, 0, 0, EINVAL, 2, 0},
	    {1, 0, 0, 0, 0, 0}, {36, 0, 0, 0, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.product << " sim " << r.simulated << " v " << r.v);
		qvt_product_type = r.product;
		qvt_product_simulation = r.simulated;
		tnp_set_master_re(r.role == 2 ? 2 : r.v == 0 ? -1 : 0);
		tnp_addr_chassis_server = 0;
		slots.clear();
		EXPECT_EQ(mastership_set_state(r.v), r.ret);
		EXPECT_EQ(tnp_master_re, r.role);
		EXPECT_EQ(tnp_addr_chassis_server, r.alias);
		EXPECT_EQ(slots, std::vector<std::string>({"sysctl " + std::to_string(r.v > 2 ? 1 : r.v)}));
	}
	qvt_product_simulation = 0;
	tnp_chassis_id = 0;
	tnp_addr_chassis_server = 0;
}

// A master alias that cannot be placed: the products that may run without
// an internal address take the chassis server 1 and go on; the others
// stop the write there.
TEST_F(Mastership, AliasThatCannotBePlaced)
{
	struct re_info_t plain = {};   // no internal addressing
	this_re = &plain;
	tnp_set_master_re(0);
	slots.clear();
	EXPECT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_EQ(slots, std::vector<std::string>({"become_master", "wuz 1", "wuz 1", "cp 0 3 6",
						   "cp 0 1 1"}));
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	this_re = nullptr;
	// Product 45 without an address of its own.
	ASSERT_EQ(del_addr(u1, 4), 0);
	tnp_neighbor_reset();
	tnp_local_addr = 0;
	qvt_product_type = 45;
	tnp_set_master_re(0);
	tnp_addr_chassis_server = 0;
	slots.clear();
	EXPECT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_addr_chassis_server, 1u);
	EXPECT_EQ(slots.back(), "refresh");
	EXPECT_TRUE(callout_pending(&mastership_relinquish_thandle));
	tnp_addr_chassis_server = 0;
}

// Becoming backup on the products whose backup holds alias 6; an engine
// that is itself the chassis server stops at once.
TEST_F(Mastership, BackupAliasAndTheServerItself)
{
	qvt_product_type = 36;
	tnp_set_master_re(1);
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(tnp_addr_chassis_server, 6u);
	EXPECT_NE(tnp_neighbor_lookup(6, &u1.ifl), nullptr);
	EXPECT_EQ(slots, std::vector<std::string>({"cp 0 3 1", "become_backup 1"}));
	// Without internal addressing the alias fails and nothing follows.
	struct re_info_t plain = {};
	this_re = &plain;
	tnp_set_master_re(1);
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(slots, std::vector<std::string>({"cp 0 3 1"}));
	// Elsewhere a failed alias removal is logged and the backup goes on.
	qvt_product_type = 4;
	tnp_set_master_re(-1);
	slots.clear();
	fake::console.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_NE(fake::console.find("failed to set the server tnp address"), std::string::npos);
	EXPECT_EQ(slots, std::vector<std::string>({"cp 0 3 1", "become_backup -1"}));
	this_re = nullptr;
	tnp_set_master_re(-1);
	fake::console.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(fake::console.find("failed to set the server tnp address"), std::string::npos);
	// The local address is the chassis server: the role only.
	qvt_product_type = 4;
	tnp_addr_chassis_server = tnp_local_addr;
	tnp_set_master_re(1);
	slots.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_TRUE(slots.empty()) << slots.front();
	tnp_addr_chassis_server = 0;
	// A board that fails the backup says so.
	wek->wek_ops->become_backup = [](int) { return 5; };
	tnp_set_master_re(1);
	fake::console.clear();
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_NE(fake::console.find("platform_become_backup: ret 5"), std::string::npos);
	EXPECT_EQ(fake::console.find("not defined"), std::string::npos);
}

// The master alias goes on every further unit of the local address.
TEST_F(Mastership, AliasOnEveryFurtherUnit)
{
	qvt_product_type = 7;
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	EXPECT_EQ(set_server_tnp_address(1), 1);
	EXPECT_NE(tnp_neighbor_lookup(1, &u1.ifl), nullptr);
	EXPECT_NE(tnp_neighbor_lookup(1, &u2.ifl), nullptr);
	EXPECT_EQ(set_server_tnp_address(0), 1);
	EXPECT_EQ(tnp_neighbor_lookup(1, nullptr), nullptr);
}

// The shutdown and panic paths: a master relinquishes for shutdown, then
// the board's own step; entering the debugger without a panic keeps the
// role; a panic runs the path under Giant.
TEST_F(Mastership, BootRelinquishAndThePanicPath)
{
	static bool giant_held;
	wek->wek_ops->boot_mastership_relinquish = [] {
		giant_held = mtx_owned(&Giant);
		slots.push_back("boot");
	};
	tnp_set_master_re(0);
	ASSERT_EQ(mastership_set_state(30), 0);
	slots.clear();
	mastership_debug = 1;
	fake::console.clear();
	boot_mastership_relinquish();
	mastership_debug = 0;
	EXPECT_EQ(slots, std::vector<std::string>({"relinquish 3", "wuz 0", "boot"}));
	EXPECT_EQ(tnp_master_re, 0);
	EXPECT_NE(fake::console.find("boot_mastership_relinquish\n"), std::string::npos);
	slots.clear();
	boot_mastership_relinquish();
	EXPECT_EQ(slots, std::vector<std::string>({"boot"}));
	ASSERT_EQ(mastership_set_state(30), 0);
	slots.clear();
	fake::console.clear();
	mastership_relinquish_fn(nullptr);
	EXPECT_TRUE(slots.empty()) << slots.front();
	EXPECT_EQ(tnp_master_re, 1);
	EXPECT_NE(fake::console.find("###Not a panic, mastership retained\n"), std::string::npos);
	panicstr = "test";
	giant_held = false;
	mastership_relinquish_fn(nullptr);
	panicstr = nullptr;
	EXPECT_EQ(slots, std::vector<std::string>({"relinquish 3", "wuz 0", "boot"}));
	EXPECT_TRUE(giant_held);
	EXPECT_FALSE(mtx_owned(&Giant));
	EXPECT_NE(fake::console.find("###Entering boot mastership relinquish phase\n"),
		  std::string::npos);
}

// Placing the alias: stale entries of it go, the virtual-alias hook hears
// of it (the removal step only outside a multi-chassis member), a hello
// goes out at once; with a protected domain it takes the domain's form.
TEST_F(Mastership, AliasPlacementSteps)
{
	static std::vector<std::pair<uint32_t, int>> hook;
	hook.clear();
	set_tnp_server_virt_address = [](uint32_t a, struct tnp_neighbor *nb, int flag) {
		EXPECT_NE(nb, nullptr);
		hook.push_back({a, flag});
		return 1;
	};
	make_unit(u2, IFX2, "fxp1", 4, OTHER);
	struct tnp_nbr_rec rec = {};
	rec.nr_addr = 1;
	ASSERT_NE(tnp_neighbor_add(&rec, 0, PEER, 0, &u2.ifl, 1), nullptr);
	frames.clear();
	EXPECT_EQ(set_server_tnp_address(1), 1);
	EXPECT_EQ(tnp_neighbor_lookup(1, &u2.ifl), nullptr) << "a stale entry of the alias stays";
	EXPECT_NE(tnp_neighbor_lookup(1, &u1.ifl), nullptr);
	EXPECT_FALSE(frames.empty()) << "no hello at once";
	EXPECT_EQ(hook, (std::vector<std::pair<uint32_t, int>>{{1, 1}, {1, 0}}));
	hook.clear();
	qvt_kernel_caps[QVT_CAP_MC_MEMBER] = 1;
	EXPECT_EQ(set_server_tnp_address(1), 1);
	EXPECT_EQ(hook, (std::vector<std::pair<uint32_t, int>>{{1, 0}}));
	qvt_kernel_caps[QVT_CAP_MC_MEMBER] = 0;
	set_tnp_server_virt_address = nullptr;
	sctl_sd_psd_id = 5;
	EXPECT_EQ(set_server_tnp_address(0x00a00005), 1);
	EXPECT_EQ(tnp_addr_chassis_server, 0x3ea00505u);
	EXPECT_EQ(set_server_tnp_address(0), 1);
	EXPECT_EQ(tnp_addr_chassis_server, 0u);
	EXPECT_EQ(tnp_neighbor_lookup(0x3ea00505, nullptr), nullptr);
	sctl_sd_psd_id = 0;
}

// The virtual-chassis global server alias and the virtual server alias of
// the hook, in their chassis and protected-domain forms.
TEST_F(Mastership, VirtualServerAliases)
{
	tnp_chassis_id = 3;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a01f05), 0) << "not without the platform bit";
	tnp_vc_local_addr = 4;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a01f05), 0) << "not without the platform bit";
	EXPECT_EQ(tnp_vc_server_addr, 0u);
	tnp_vc_local_addr = 0;
	wek->wek_props->vc_global_tnp = 1;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a01f05), 0) << "not without a local address";
	tnp_vc_local_addr = 0x55;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a01f05), 0) << "not without its entry";
	tnp_vc_local_addr = 4;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a01f05), 1);
	EXPECT_EQ(tnp_vc_server_addr, 0x03a01f05u);
	struct tnp_neighbor *nb = tnp_neighbor_lookup(0x03a01f05, &u1.ifl);
	ASSERT_NE(nb, nullptr);
	EXPECT_EQ(nb->nb_hopcount, 0);
	sctl_sd_psd_id = 5;
	EXPECT_EQ(set_vc_server_tnp_address(0x00a00005), 1);
	EXPECT_EQ(tnp_vc_server_addr, 0x3ea00505u);
	EXPECT_EQ(tnp_neighbor_lookup(0x03a01f05, nullptr), nullptr) << "the old one stays";
	EXPECT_EQ(set_vc_server_tnp_address(0), 1);
	EXPECT_EQ(tnp_vc_server_addr, 0u);
	EXPECT_EQ(tnp_neighbor_lookup(0x3ea00505, nullptr), nullptr);
	// The same from the alias placement of a multi-chassis virtual chassis.
	sctl_sd_psd_id = 0;
	qvt_product_type = 7;
	make_unit(u2, IFX2, "fxp1", 4, OWN);
	ASSERT_EQ(add_addr(u2, 4), 0);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 1;
	EXPECT_EQ(set_server_tnp_address(0x03000001), 1);
	EXPECT_EQ(tnp_addr_chassis_server, 1u);
	EXPECT_EQ(tnp_vc_server_addr, 0x03000001u);
	qvt_kernel_caps[QVT_CAP_MC_VC] = 0;
	// The hook's virtual server alias: removal and the new form on flag 1,
	// the entry on flag 0.
	sctl_sd_psd_id = 5;
	struct tnp_neighbor *local = tnp_neighbor_lookup(4, &u1.ifl);
	ASSERT_NE(local, nullptr);
	// Before any flag-1 call there is no virtual address to add.
	EXPECT_EQ(sc_set_tnp_virt_addr(1, local, 0), 1);
	EXPECT_EQ(tnp_neighbor_lookup(0, nullptr), nullptr);
	// A stale entry of the new virtual address goes.
	struct tnp_nbr_rec stale = {};
	stale.nr_addr = 0x1f000501;
	ASSERT_NE(tnp_neighbor_add(&stale, 0, PEER, 0, &u1.ifl, 1), nullptr);
	EXPECT_EQ(sc_set_tnp_virt_addr(1, local, 1), 1);
	EXPECT_EQ(tnp_addr_virt_chassis_server, 0x1f000501u);
	EXPECT_EQ(tnp_neighbor_lookup(0x1f000501, nullptr), nullptr);
	EXPECT_EQ(sc_set_tnp_virt_addr(1, local, 0), 1);
	EXPECT_NE(tnp_neighbor_lookup(0x1f000501, &u1.ifl), nullptr);
	EXPECT_EQ(sc_set_tnp_virt_addr(6, local, 1), 1);
	EXPECT_EQ(tnp_addr_virt_chassis_server, 0x1f000506u);
	EXPECT_EQ(tnp_neighbor_lookup(0x1f000501, nullptr), nullptr) << "the previous one stays";
	sctl_sd_psd_id = 0;
	tnp_vc_local_addr = tnp_vc_server_addr = 0;
	tnp_chassis_id = 0;
}

// hw.re.dazimor_tnp is for a plain chassis only and needs the loopback's
// internal unit.
TEST_F(Mastership, DazimorNeedsThePlainChassisLoopback)
{
	tnp_set_master_re(0);
	auto w = [](int v) {
		return kernel_sysctlbyname(curthread, "hw.re.dazimor_tnp", nullptr, nullptr, &v,
					   sizeof v, nullptr, 0);
	};
	EXPECT_EQ(w(1), ENOENT);
	EXPECT_EQ(tnp_master_re, 0);
	sctl_sd_psd_id = 5;
	EXPECT_EQ(w(1), 0);
	EXPECT_EQ(tnp_master_re, 0);
	sctl_sd_psd_id = 0;
	int out = -1;
	size_t len = sizeof out;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.re.dazimor_tnp", &out, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(tnp_master_re, 0);
}

typedef void (*mastership_event_fn)(void *arg);
EVENTHANDLER_DECLARE(transition_to_master, mastership_event_fn);
EVENTHANDLER_DECLARE(transition_to_backup, mastership_event_fn);

// Each transition ends with its event; in a cluster the master takes the
// cluster's master address as its own, and a transition that leaves the
// cluster's protocol roles where they were runs no post-change cleanup.
int masters_events, backups_events;
void on_master(void *) { masters_events++; }
void on_backup(void *) { backups_events++; }

TEST_F(Mastership, ClusterAddressAndTheTransitionEvents)
{
	int &masters = masters_events, &backups = backups_events;
	masters = backups = 0;
	eventhandler_tag tm = EVENTHANDLER_REGISTER(transition_to_master, on_master, nullptr, 0);
	eventhandler_tag tb = EVENTHANDLER_REGISTER(transition_to_backup, on_backup, nullptr, 0);
	struct vemor_capabilities *saved = vemor_cap_p;
	vemor_default_capabilities_setup();
	vemor_cap_p->vc_protocol_group = VEMOR_GROUP_CLUSTER;
	vemor_cap_p->vc_local_chassis_id = 2;
	vemor_cap_p->vc_cluster_id = 3;
	qvt_mcluster_context[0] = 1;
	qvt_mcluster_context[2] = 1;
	tnp_set_master_re(0);
	size_t mark = trace_count();
	fake::console.clear();
	ASSERT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_local_addr, 0x02300001u);
	EXPECT_EQ(tnp_addr_chassis_server, 0x02300001u);
	EXPECT_EQ(masters, 1);
	for (auto &l : trace_since(mark))
		EXPECT_EQ(l.find("post_change"), std::string::npos) << l;
	EXPECT_EQ(fake::console.find("fib_loc_remove_tokens"), std::string::npos)
	    << "a new master has no tokens to give back";
	tnp_local_addr = 4;
	ASSERT_EQ(mastership_set_state(0), 0);
	EXPECT_EQ(backups, 1);
	qvt_mcluster_context[0] = qvt_mcluster_context[2] = 0;
	vemor_cap_p = saved;
	EVENTHANDLER_DEREGISTER(transition_to_master, tm);
	EVENTHANDLER_DEREGISTER(transition_to_backup, tb);
}

// The products that may run without an internal address go on with the
// chassis server 1 when the alias cannot be placed; others stop.
TEST_F(Mastership, UnaddressedProductsTakeServerOne)
{
	ASSERT_EQ(del_addr(u1, 4), 0);
	tnp_neighbor_reset();
	tnp_local_addr = 0;
	for (uint32_t t : {45u, 46u, 93u, 111u, 47u}) {
		SCOPED_TRACE(t);
		qvt_product_type = t;
		tnp_set_master_re(0);
		tnp_addr_chassis_server = 0;
		int r = mastership_set_state(30);
		if (t == 47) {
			EXPECT_EQ(r, EINVAL);
			EXPECT_EQ(tnp_addr_chassis_server, 0u);
		} else {
			EXPECT_EQ(r, 0);
			EXPECT_EQ(tnp_addr_chassis_server, 1u);
		}
	}
	// With an address of its own the same product stops there.
	tnp_local_addr = 0x77;
	qvt_product_type = 46;
	tnp_set_master_re(0);
	tnp_addr_chassis_server = 0;
	EXPECT_EQ(mastership_set_state(30), 0);
	EXPECT_EQ(tnp_addr_chassis_server, 0u);
	EXPECT_FALSE(callout_pending(&mastership_relinquish_thandle));
	tnp_local_addr = 0;
}

} // namespace
