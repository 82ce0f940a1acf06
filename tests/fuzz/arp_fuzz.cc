// ARP input under libFuzzer, over the host tests' kernel library: an
// Ethernet unit with 192.0.2.2/24 takes arbitrary frames through the ARP
// input queue and its handler. The first byte picks the unit's modes
// (64-byte unit, proxy modes, learning off, off-subnet senders, cache
// threshold); the rest is the frame, whose last byte also picks the
// address's VRRP state (group 7) and VRRP awareness; requests for
// 198.51.100.0/24 are for a prefix proxied through another unit; bit 3
// of the last byte hands the frame to an unnumbered unit borrowing the
// first unit's address instead; 192.0.2.5 is an address with a MAC of its
// own. With bit 4 of the last byte the frame's bytes are also a static
// neighbour's link-level gateway (bits 5-7: discard, published, address;
// the second address already has a plain static neighbour, so its
// request is a change of it). Without bit 4, bit 5 first gives the
// frame's sender address a tagged entry (with its untagged base), which
// the frame's input must leave to that base.
// Every packet is consumed, the counters
// only grow, and whatever the cache learned is taken down again with
// nothing left over.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/if_ether.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/if/if_request.h"
#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

// What the host tests' own program defines for the kernel library.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

ifd_t dev, b_dev;
ifl_t u_ifl, b_ifl;
iff_t *u_iff, *b_iff;
ifa_t *u_ifa;
int frames_out;
constexpr uint32_t IFX = 700, BIFX = 702;

int capture(ifd_t *, struct mbuf *m)
{
	frames_out++;
	m_freem(m);
	return 0;
}

// The queue timers are armed as entries come and go; they never run here.
void wheel()
{
	static char *mem;
	ncallout = 256;
	mem = (char *)calloc(1, (size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr));
	kern_timeout_callwheel_alloc(mem);
	kern_timeout_callwheel_init();
}

// fxp1, unnumbered, borrowing fxp0's family.
void borrower()
{
	auto *rec = (struct ether_lladdr_rec *)b_dev.ifd_lladdr_recs[0];
	const uint8_t own[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x57};
	memcpy(rec->la_addr, own, 6);
	b_dev.ifd_media.ifm_mtu = 1514;
	b_dev.ifd_media.ifm_hdrlen = 14;
	b_dev.ifd_procs.devoutput = capture;
	b_ifl.ifl_dev = &b_dev;
	b_ifl.ifl_index = BIFX;
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	if (in_ether_iffconfig(&b_ifl, nullptr, 1, &req, &b_iff, nullptr) != 0)
		abort();
	b_ifl.ifl_iffs = b_iff;
	if (itable32_insert(iftable[0], &b_ifl, BIFX) != 0 ||
	    itable32_insert(iftable[2], b_iff, BIFX) != 0 ||
	    iff_unnum_borrower_alloc(b_iff, IFX, 0) != 0)
		abort();
	b_iff->iff_flags |= IFF_F_UNNUMBERED;
	if (iff_unnum_attach(b_iff, iff_unnum_handle_donor_ifa_update) != 0)
		abort();
}

void setup()
{
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	wheel();
	auto *rec = (struct ether_lladdr_rec *)dev.ifd_lladdr_recs[0];
	const uint8_t own[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
	memcpy(rec->la_addr, own, 6);
	dev.ifd_media.ifm_mtu = 1514;
	dev.ifd_media.ifm_hdrlen = 14;
	dev.ifd_procs.devoutput = capture;
	u_ifl.ifl_dev = &dev;
	u_ifl.ifl_index = IFX;
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	if (in_ether_iffconfig(&u_ifl, nullptr, 1, &req, &u_iff, nullptr) != 0)
		abort();
	u_ifl.ifl_iffs = u_iff;
	// Attached as the family layer attaches it: resolve routes need it.
	if (itable32_insert(iftable[0], &u_ifl, IFX) != 0 ||
	    itable32_insert(iftable[2], u_iff, IFX) != 0)
		abort();
	static const uint8_t local[4] = {192, 0, 2, 2}, net[4] = {192, 0, 2, 0};
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = local;
	a.ia_dst_len = 24;
	a.ia_dst = net;
	a.ia_plen = 24;
	ifa_t *out = nullptr;
	if (arp_ifarequest(u_iff, 1, &a, &out) != 0)
		abort();
	u_ifa = out;
	// 192.0.2.5 with a MAC of its own: frames for it or claiming it take
	// the own-MAC rules.
	static const uint8_t own_addr[4] = {192, 0, 2, 5}, own_mac[6] = {2, 0, 0, 0, 0xbb, 0xc5};
	a.ia_local = own_addr;
	a.ia_other_len = 48;
	a.ia_other = own_mac;
	if (arp_ifarequest(u_iff, 1, &a, &out) != 0)
		abort();
	static const uint8_t far[4] = {198, 51, 100, 0};
	rtb_t *rtb = rt_table_get(2, 0);
	if (rtb == nullptr ||
	    rt_add(rtb, 24, far, 0, RTT_USER, 0, 0x200, rtb->rtb_discard_nh, nullptr) == nullptr)
		abort();
	borrower();
	if (!(arpintrq.ifq_mtx.lock_object.lo_flags & LO_INITIALIZED))
		ifq_init(&arpintrq, "arpintrq", 65000, 500);
	arpinit();
	arpintrq.ifq_maxcount = arpintrq.ifq_maxlen = 1u << 20;
}

void clear_cache()
{
	for (int q = 0; q < ARP_NQUEUES; q++)
		while (struct arpnh *an = arp_node_get_next_expiry_node(&arpnh_roots[q], nullptr)) {
			arp_dequeue(an);
			arp_free(an, 1, 1);
		}
}

struct arpnh *tagged_nh;

// A tagged entry for the frame's sender address on the first unit.
void tagged_entry(const uint8_t *p, size_t n)
{
	if (n < 18)
		return;
	static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct rnh_tag tag{};
	tag.rt_kind = 2;
	tag.rt_size = 0x01;
	tag.rt_data = (uint8_t *)data;
	rnh_t *res = u_iff->iff_ifas != nullptr ? u_iff->iff_ifas->ifa_dest_nh : nullptr;
	rnh_t *t = nullptr;
	if (res != nullptr && res->rnh_type == RNH_RESOLVE &&
	    arp_nhresolve(nullptr, res, 32, p + 14, &t, &tag) == 0)
		tagged_nh = (struct arpnh *)t;
}

// The frame's bytes as a static neighbour's link-level gateway, as the
// routing socket's codec rebuilds one (its length byte never beyond what
// it holds): added, then deleted; what is left the cache clearing frees.
void static_request(const uint8_t *p, size_t n, uint8_t last)
{
	uint8_t g[64] = {};
	size_t k = n < sizeof g ? n : sizeof g;
	memcpy(g, p, k);
	if (g[0] > k)
		g[0] = (uint8_t)k;
	const uint8_t addr[4] = {192, 0, 2, (uint8_t)(40 + (last >> 7))};
	struct rt_req rq{};
	rq.rq_plen = 32;
	rq.rq_prefix = addr;
	rq.rq_type = 9;
	rq.rq_nh_ifindex = IFX;
	rq.rq_nh_type = (last & 0x20) ? RNH_DISCARD : RNH_UNICAST;
	rq.rq_nh_flags = (last & 0x40) ? 0x60 : 0x40;
	rtentry_t *out = nullptr;
	struct rt_iff_req ir = {rt_table_get(2, 0), 1, &rq, &out};
	if (last & 0x80) {
		static const uint8_t plain[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0,
						  0x02, 0, 0, 0, 0xaa, 0x41};
		rq.rq_nh_type = RNH_UNICAST;
		rq.rq_nh_flags = 0;
		rq.rq_gw = plain;
		arp_rtrequest(1, &ir);
		rq.rq_nh_type = (last & 0x20) ? RNH_DISCARD : RNH_UNICAST;
		rq.rq_nh_flags = (last & 0x40) ? 0x60 : 0x40;
	}
	rq.rq_gw = k != 0 ? g : nullptr;
	if (arp_rtrequest(1, &ir) == 0) {
		ir.ir_op = 3;
		arp_rtrequest(3, &ir);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size < 1 || size > 1600)
		return 0;
	uint8_t mode = data[0];
	u_ifl.ifl_type = (mode & 0x1) ? 41 : 0;
	u_ifl.ifl_flags = (mode & 0x6) ? 0x100000 : 0;
	u_ifl.ifl_arp_flags = (uint16_t)(((mode & 0x2) ? 0x8 : 0) | ((mode & 0x4) ? 0x10 : 0) |
				       ((mode & 0x8) ? 0x100 : 0));
	uint64_t nolearn = 0x100000ull << 32;
	u_iff->iff_flags = (mode & 0x10) ? u_iff->iff_flags | nolearn : u_iff->iff_flags & ~nolearn;
	arp_cache_size_threshold = (mode & 0x20) ? 1 : 0;
	arp_proxyall = (mode >> 6) & 1;
	arp_passive_learning = (mode >> 7) & 1;
	static const uint8_t vrrp_states[4] = {ARP_VRRP_NONE, ARP_VRRP_MASTER, ARP_VRRP_BACKUP, 3};
	uint8_t last = data[size - 1];
	u_ifa->ifa_vrrp_state = vrrp_states[last & 3];
	u_ifa->ifa_vrrp_group = 7;
	arp_vrrp_aware = (last >> 2) & 1;
	uint32_t before[ARP_NSTATS];
	memcpy(before, arp_stats, sizeof before);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	size_t n = size - 1;
	if (n > MHLEN) {
		m_freem(m);
		m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	}
	memcpy(mtod(m, uint8_t *), data + 1, n);
	m->m_len = m->m_pkthdr.len = (int)n;
	m->m_pkthdr.rcvif = (last & 0x8) ? BIFX : IFX;
	if ((last & 0x30) == 0x20)
		tagged_entry(data + 1, n);
	if (ifq_enqueue(&arpintrq, m) != 0)
		abort();
	arpintr(nullptr);
	if (arpintrq.ifq_count != 0)
		abort();
	for (int i = 0; i < ARP_NSTATS; i++)
		if (arp_stats[i] < before[i])
			abort();
	if (tagged_nh != nullptr && (tagged_nh->an_rewrite_len != 0) !=
					    (tagged_nh->an_rnh.rnh_type == RNH_UNICAST))
		abort();   // a tagged entry sends with its base's rewrite or holds
	if (last & 0x10)
		static_request(data + 1, n, last);
	if (tagged_nh != nullptr) {
		arp_free(tagged_nh, 1, 1);
		tagged_nh = nullptr;
	}
	clear_cache();
	if (arp_cache_size != 0)
		abort();
	return 0;
}
