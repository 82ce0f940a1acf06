// TNP in the running kernel over a model Ethernet unit (its frames kept
// by a capture routine): fragmentation at the MTU edge, a packet to our
// own address drained by the netisr thread through tnplocalq, and the
// internal ARP routes a routing-engine neighbour brings (node 4 gets its
// 128-net host route with the neighbour's MAC, node 6 none).

#include "dev/fxp/if_fxp.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "nettnp/tnp.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "tnp_ktest.h"

using tnpk::tnp_unit;
using tnpk::wait_secs;

namespace {

const uint8_t OWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x57};
constexpr uint32_t IFX = 0x7f00;

struct frame {
	int len;
	uint8_t b[160];
};
frame frames[8];
volatile int nframes;

int capture(ifd_t *, struct mbuf *m)
{
	if (nframes < 8) {
		frame &f = frames[nframes];
		f.len = m->m_pkthdr.len;
		m_copydata(m, 0, f.len < 160 ? f.len : 160, (caddr_t)f.b);
		nframes = nframes + 1;
	}
	m_freem(m);
	return 0;
}

struct model {
	ifd_t dev;
	ifl_t ifl;
	iff_t *iff;
	uint32_t saved_local;
};

// A unit with a TNP family of the MTU (0: the device's) and address a.
bool up(model &u, uint32_t mtu, uint32_t a)
{
	memset(&u, 0, sizeof u);
	auto *rec = (struct ether_lladdr_rec *)u.dev.ifd_lladdr_recs[0];
	memcpy(rec->la_addr, OWN, 6);
	u.dev.ifd_media.ifm_mtu = 1514;
	u.dev.ifd_procs.devoutput = capture;
	strcpy(u.dev.ifd_name, "tnpm0");
	u.ifl.ifl_dev = &u.dev;
	u.ifl.ifl_index = IFX;
	if (itable32_insert(iftable[0], &u.ifl, IFX) != 0)
		return false;
	struct tnp_iff_req r = {};
	r.tr_base.fr_af = AF_TNP;
	r.tr_mtu = mtu;
	if (tnp_ether_iffconfig(&u.ifl, nullptr, 1, &r, &u.iff, nullptr) != 0)
		return false;
	u.saved_local = tnp_local_addr;
	tnp_local_addr = 0;
	uint8_t l[4];
	be32enc(l, a);
	struct in_ifa_args args = {};
	args.ia_local_len = 32;
	args.ia_local = l;
	ifa_t *out = nullptr;
	return tnp_ifarequest(u.iff, 1, &args, &out) == 0;
}

void down(model &u)
{
	if (u.iff != nullptr) {
		if (auto *ta = (struct tnp_ifa *)u.iff->iff_ifas) {
			uint8_t l[4];
			be32enc(l, ta->ta_addr);
			struct in_ifa_args args = {};
			args.ia_local_len = 32;
			args.ia_local = l;
			tnp_ifarequest(u.iff, 3, &args, nullptr);
		}
		tnp_ether_iffconfig(&u.ifl, u.iff, 3, nullptr, nullptr, nullptr);
	}
	itable32_remove(iftable[0], IFX);
	tnp_local_addr = u.saved_local;
}

struct tnp_neighbor *neighbour(model &u, uint32_t addr, uint16_t mtu)
{
	struct tnp_nbr_rec rec = {};
	rec.nr_mtu = __builtin_bswap16(mtu);
	rec.nr_hopcount = 1;
	rec.nr_addr = addr;
	return tnp_neighbor_add(&rec, 3, PEER, 0, &u.ifl, 0);
}

struct mbuf *payload(int n)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data += 40;
	for (int i = 0; i < n; i++)
		mtod(m, uint8_t *)[i] = (uint8_t)i;
	m->m_len = m->m_pkthdr.len = n;
	return m;
}

} // namespace

KTEST(tnp_fragment_edge)
{
	model u;
	KT_REQUIRE(up(u, 100, 5));
	KT_REQUIRE(neighbour(u, 4, 1500) != nullptr);
	// MTU - 16 in one packet with fragment byte 0; one byte more in two.
	tnp_disable_hello = 1;   // no hello among the frames
	for (int extra = 0; extra <= 1; extra++) {
		nframes = 0;
		KT_CHECK_EQ(tnp_output_internal(payload(84 + extra), 4, 0, 2, nullptr, nullptr, 0), 0);
		KT_CHECK_EQ(nframes, 1 + extra);
		KT_CHECK_EQ(frames[0].len, 14 + 100);
		KT_CHECK_EQ(frames[0].b[15], extra ? 0x80 : 0);
		KT_CHECK_EQ(be16dec(frames[0].b + 16), 84);
		if (extra) {
			KT_CHECK_EQ(frames[1].b[15], 0x01);
			KT_CHECK_EQ(be16dec(frames[1].b + 16), 1);
			KT_CHECK_EQ(frames[1].len, 14 + 16 + 1);
			KT_CHECK_EQ(frames[1].b[30], 84);
		}
	}
	tnp_disable_hello = 0;
	down(u);
}

KTEST(tnp_localq_loopback)
{
	model u;
	KT_REQUIRE(up(u, 0, 5));
	nframes = 0;
	uint64_t before = tnpstat.in.c[8 + 2];
	// An echo request to ourselves: the reply goes to ourselves too.
	struct mbuf *m = payload(8);
	uint8_t *c = mtod(m, uint8_t *);
	memset(c, 0, 8);
	c[3] = 1;
	KT_CHECK_EQ(tnp_output_internal(m, 5, 0, 2, nullptr, nullptr, 0), 0);
	for (int i = 0; i < 100 && tnpstat.in.c[8 + 2] < before + 2; i++)
		pause("tnplq", hz / 10 > 0 ? hz / 10 : 1);
	KT_CHECK_EQ(tnpstat.in.c[8 + 2], before + 2);
	// Only hellos reach the device.
	for (int i = 0; i < nframes; i++)
		KT_CHECK_EQ(frames[i].b[14] & 0xf, 1);
	KT_CHECK_EQ(tnplocalq.ifq_count, 0u);
	down(u);
}

KTEST(tnp_internal_arp_routes)
{
	model u;
	KT_REQUIRE(up(u, 0, 5));
	// The unit's IPv4 family with 128.0.0.5/24, the subnet of the 128-net forms.
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	iff_t *inet = nullptr;
	KT_REQUIRE(ether_iffconfig(&u.ifl, nullptr, 1, &req, &inet, nullptr) == 0);
	const uint8_t me[4] = {128, 0, 0, 5}, net[4] = {128, 0, 0, 0};
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = me;
	a.ia_dst_len = 24;
	a.ia_dst = net;
	a.ia_plen = 24;
	ifa_t *ifa = nullptr;
	KT_REQUIRE(arp_ifarequest(inet, 1, &a, &ifa) == 0);
	rtb_t *rtb = rt_table_get(2, inet->iff_table_id);
	KT_REQUIRE(rtb != nullptr);
	const uint8_t four[4] = {128, 0, 0, 4}, six[4] = {128, 0, 0, 6};
	KT_REQUIRE(neighbour(u, 4, 1500) != nullptr);
	KT_REQUIRE(neighbour(u, 6, 1500) != nullptr);
	rtentry_t *rt = ip_rtfind(four, 0xc9, IFX, 0, 0, rtb);
	KT_CHECK(rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_UNICAST);
	if (rt != nullptr && rt->rt_nh != nullptr) {
		const uint8_t *rw = nullptr;
		auto *lp = (const struct iff_link_procs *)inet->iff_procs;
		int n = lp->fam.getrewrite != nullptr ? lp->fam.getrewrite(rt->rt_nh, 0, &rw) : 0;
		KT_CHECK(n >= 6 && rw != nullptr && memcmp(rw, PEER, 6) == 0);
	}
	KT_CHECK(ip_rtfind(six, 0xc9, IFX, 0, 0, rtb) == nullptr);
	// The neighbour's departure takes its route with it.
	tnp_neighbor_delete(tnp_neighbor_lookup(4, &u.ifl));
	KT_CHECK(ip_rtfind(four, 0xc9, IFX, 0, 0, rtb) == nullptr);
	tnp_neighbor_delete(tnp_neighbor_lookup(6, &u.ifl));
	KT_CHECK_EQ(arp_ifarequest(inet, 3, &a, &ifa), 0);
	ether_iffconfig(&u.ifl, inet, 3, nullptr, nullptr, nullptr);
	down(u);
}


namespace {

// The first record's address of the TNP hello an Ethernet frame carries
// (the sender's own), 0 for any other frame; read from the wire layout.
uint32_t hello_sender(const struct mbuf *m)
{
	uint8_t b[14 + 16 + 4 + 8];
	if (!(m->m_flags & M_PKTHDR) || m->m_pkthdr.len < 14 + 8 + 4 + 4)
		return 0;
	int n = m->m_pkthdr.len < (int)sizeof b ? m->m_pkthdr.len : (int)sizeof b;
	m_copydata(m, 0, n, (caddr_t)b);
	if (b[12] != 0x88 || b[13] != 0x50 || (b[14] & 0xf) != TNP_PROTO_HELLO)
		return 0;
	bool wide = (b[14] >> 4 & 3) >= 2;
	int r = 14 + (wide ? 16 : 8) + 4;
	if (n < r + (wide ? 8 : 4))
		return 0;
	return wide ? be32dec(b + r + 4) : b[r + 2];
}

int uptime_ms()
{
	struct bintime bt;
	binuptime(&bt);
	return (int)(bt.sec * 1000 + (int64_t)(((bt.frac >> 32) * 1000) >> 32));
}

// The wire case's hello timing on this guest's own clocks, which a
// starved guest keeps (the host's wall clock runs on without it): each
// hello put on fxp0 (the link the driver counts) in ticks, the hello
// timer's clock; the last hello heard from the peer on either link in
// ticks and in uptime, the clock the hold time runs on.
struct hello_tap {
	ifd_t *ifd[2];
	ifd_output_fn out0;
	int (*in[2])(ifd_t *, struct mbuf *);
	uint32_t peer;
	int nsent;
	int sent[256];
	volatile int heard_tick, heard_ms;
};
hello_tap tap;

int tap_output(ifd_t *ifd, struct mbuf *m)
{
	bool hello = hello_sender(m) != 0;
	int t = ticks;
	int e = tap.out0(ifd, m);
	if (hello && e == 0) {
		int i = __atomic_fetch_add(&tap.nsent, 1, __ATOMIC_RELAXED);
		if (i < (int)(sizeof tap.sent / sizeof tap.sent[0]))
			tap.sent[i] = t;
	}
	return e;
}

int tap_input(ifd_t *ifd, struct mbuf *m)
{
	if (hello_sender(m) == tap.peer) {
		tap.heard_tick = ticks;
		tap.heard_ms = uptime_ms();
	}
	return tap.in[ifd == tap.ifd[1]](ifd, m);
}

// Installed on both units for the case's length.
struct tap_guard {
	tap_guard(ifd_t *a, ifd_t *b, uint32_t peer)
	{
		tap.ifd[0] = a;
		tap.ifd[1] = b;
		tap.peer = peer;
		tap.out0 = a->ifd_procs.devoutput;
		tap.in[0] = a->ifd_procs.input;
		tap.in[1] = b->ifd_procs.input;
		a->ifd_procs.devoutput = tap_output;
		a->ifd_procs.input = b->ifd_procs.input = tap_input;
	}
	~tap_guard()
	{
		tap.ifd[0]->ifd_procs.devoutput = tap.out0;
		tap.ifd[0]->ifd_procs.input = tap.in[0];
		tap.ifd[1]->ifd_procs.input = tap.in[1];
	}
};

// The first n hello stamps, a dozen to a line.
void print_hellos(int n)
{
	int max = (int)(sizeof tap.sent / sizeof tap.sent[0]);
	n = n < max ? n : max;
	printf("tnp-wire: hz %d, %d hellos\n", hz, n);
	for (int i = 0; i < n; i += 12) {
		char line[160];
		int len = snprintf(line, sizeof line, "tnp-wire: hellos at");
		for (int j = i; j < n && j < i + 12; j++)
			len += snprintf(line + len, sizeof line - (size_t)len, " %d", tap.sent[j]);
		printf("%s\n", line);
	}
}

} // namespace

// Two guests on one wire (tests/kernel/tnp_wire.py), nodes 4 and 5, with
// the driver's own node 9 between them: each learns the other from its
// hellos; node 4 takes mastership with a 30-second keepalive and the
// master alias, node 5 stays backup and adopts node 6 on hearing node 1;
// node 4 stops its hellos and node 5's entry for it expires about three
// seconds later. Node 4 takes the driver's crafted frames before all that.
// Each prints its hellos' times and node 5 the expiry's, on its own clocks.
KTEST(tnp_wire)
{
	const char *n = ktest_getenv("ktest.tnpwire");
	if (n == nullptr)
		KT_SKIP("run by tnp_wire.py");
	uint32_t node = (uint32_t)(n[0] - '0'), peer = node == 4 ? 5 : 4;
	ifd_t *ifd0 = ifd_find("fxp0", 4), *ifd1 = ifd_find("fxp1", 4);
	KT_REQUIRE(ifd0 != nullptr && ifd1 != nullptr);
	KT_REQUIRE(tnp_unit(ifd0, node) != nullptr);
	KT_REQUIRE(tnp_unit(ifd1, node) != nullptr);
	tap_guard guard(ifd0, ifd1, peer);
	// The master alias needs a model with bit 25 of re_flags; QEMU's
	// fallback model lacks it, so the case lends it one.
	static struct re_info_t re;
	if (this_re != nullptr) {
		re = *this_re;
		re.re_flags |= 1u << 25;
		this_re = &re;
	}
	printf("tnp-wire: up %u\n", node);
	KT_CHECK(wait_secs(60, [&] { return tnp_neighbor_lookup(peer, nullptr) != nullptr; }));
	printf("tnp-wire: learned %u\n", peer);
	KT_CHECK(wait_secs(30, [] { return tnp_neighbor_lookup(9, nullptr) != nullptr; }));
	printf("tnp-wire: learned 9\n");
	if (node == 4) {
		// The driver's crafted frames come first; it then names node 10
		// in its hello.
		KT_CHECK(wait_secs(120, [] { return tnp_neighbor_lookup(10, nullptr) != nullptr; }));
		int r = mastership_set_state(30);
		printf("tnp-wire: master %d role %d server %#x\n", r, tnp_master_re,
		       tnp_addr_chassis_server);
		KT_CHECK_EQ(tnp_master_re, 1);
		KT_CHECK(tnp_neighbor_lookup(1, nullptr) != nullptr);
		// Long enough for node 5 to hear the alias; then silence.
		pause("tnpw", 5 * hz);
		tnp_disable_hello = 1;
		int nsent = __atomic_load_n(&tap.nsent, __ATOMIC_RELAXED);
		printf("tnp-wire: hello off\n");
		print_hellos(nsent);
		pause("tnpw", 8 * hz);
		tnp_disable_hello = 0;
		mastership_set_state(0);
	} else {
		(void)mastership_set_state(0);
		KT_CHECK(wait_secs(150, [] { return tnp_addr_chassis_server == 6; }));
		printf("tnp-wire: backup server %#x\n", tnp_addr_chassis_server);
		// From the last hello heard to the entry's expiry, looked for
		// every tick; and the tick at which the uptime passed 4 s after
		// that hello (the hold and the whole-second clock's rounding),
		// from which one scan, a second of ticks, should end it.
		int end = ticks + 60 * hz, heard = tap.heard_ms, t4 = -1;
		while (!(tnp_disable_hello == 0 && tnp_neighbor_lookup(4, nullptr) == nullptr) &&
		       ticks - end < 0) {
			if (heard != tap.heard_ms) {
				heard = tap.heard_ms;
				t4 = -1;
			}
			if (t4 < 0 && uptime_ms() - heard >= 4000)
				t4 = ticks;
			pause("tnpw", 1);
		}
		int gone_tick = ticks, gone_ms = uptime_ms();
		KT_CHECK(tnp_neighbor_lookup(4, nullptr) == nullptr);
		int nsent = __atomic_load_n(&tap.nsent, __ATOMIC_RELAXED);
		printf("tnp-wire: expired 4 at %d, %d ms uptime and %d ticks after its last hello, "
		       "%d ticks after 4 s of uptime\n",
		       (int)time_uptime, gone_ms - tap.heard_ms, gone_tick - tap.heard_tick,
		       t4 < 0 ? -1 : gone_tick - t4);
		print_hellos(nsent);
	}
	printf("tnp-wire: done\n");
}
