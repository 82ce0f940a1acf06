// ARP on an IRB unit in the running kernel, driven by a double of the
// bridge module: a unit of port type 80 with 198.51.100.2/24 learns a
// neighbour, and the double (which owns the bridge ports, a ge unit and a
// logical-tunnel unit) tells ARP what it sees. A MAC seen on another port
// brings the neighbour's verification forward, so the kernel's own expiry
// timer asks for it again within seconds instead of its aging time; a
// permanent neighbour's port going down holds what is sent to it, and its
// port coming back sends it by that port (the bridge writes the frame's
// header).

#include "net/link/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

const uint8_t OWN_ADDR[4] = {198, 51, 100, 2}, NET[4] = {198, 51, 100, 0};
const uint8_t PEER_ADDR[4] = {198, 51, 100, 77};
const uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0x77, 0x01};
const uint8_t UNIT_MAC[6] = {0x02, 0, 0, 0, 0x1b, 0x02};

// What the IRB unit sent: ARP requests for the neighbour, IPv4 frames to it.
int requests_for_peer, frames_to_peer;
uint32_t last_port;

int capture(ifd_t *, struct mbuf *m)
{
	uint8_t f[42] = {};
	int n = m->m_pkthdr.len < (int)sizeof f ? m->m_pkthdr.len : (int)sizeof f;
	m_copydata(m, 0, n, (caddr_t)f);
	if (n >= 42 && be16dec(f + 12) == 0x0806 && be16dec(f + 20) == 1 &&
	    memcmp(f + 38, PEER_ADDR, 4) == 0)
		requests_for_peer++;
	// The bridge writes the Ethernet header of what leaves an IRB unit: ARP
	// hands the IPv4 packet over with the port it leaves by.
	if (n >= 20 && f[0] == 0x45 && memcmp(f + 16, PEER_ADDR, 4) == 0) {
		frames_to_peer++;
		last_port = m->m_pkthdr.ifl_out;
	}
	m_freem(m);
	return 0;
}

struct irb_unit {
	ifd_t dev;
	ifl_t ifl;
	iff_t *iff;
};

bool unit_up(irb_unit &u)
{
	memset(&u, 0, sizeof u);
	auto *rec = (struct ether_lladdr_rec *)u.dev.ifd_lladdr_recs[0];
	memcpy(rec->la_addr, UNIT_MAC, 6);
	u.dev.ifd_media.ifm_mtu = 1514;
	u.dev.ifd_media.ifm_hdrlen = 14;
	u.dev.ifd_media.ifm_porttype = 80;
	u.dev.ifd_procs.devoutput = capture;
	strlcpy(u.dev.ifd_name, "irb", sizeof u.dev.ifd_name);
	u.ifl.ifl_dev = &u.dev;
	u.ifl.ifl_mtu = 1514;
	uint32_t idx = 0;
	if (ifl_index_alloc(ifl_idx_mgr, &u.ifl, IFL_PFE_ID_DERIVE, &idx, 1) != 0)
		return false;
	u.ifl.ifl_index = idx;
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	if (in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &u.iff, nullptr) != 0)
		return false;
	u.ifl.ifl_iffs = u.iff;
	if (itable32_insert(iftable[0], &u.ifl, idx) != 0 ||
	    itable32_insert(iftable[2], u.iff, idx) != 0)
		return false;
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = OWN_ADDR;
	a.ia_dst_len = 24;
	a.ia_dst = NET;
	a.ia_plen = 24;
	ifa_t *out = nullptr;
	return arp_ifarequest(u.iff, 1, &a, &out) == 0;
}

void unit_down(irb_unit &u)
{
	if (u.iff != nullptr) {
		struct in_ifa_args a = {};
		a.ia_local_len = 32;
		a.ia_local = OWN_ADDR;
		ifa_t *out = nullptr;
		(void)arp_ifarequest(u.iff, 3, &a, &out);
		itable32_remove(iftable[2], u.ifl.ifl_index);
		itable32_remove(iftable[0], u.ifl.ifl_index);
		u.ifl.ifl_iffs = nullptr;
		in_ether_iffconfig(&u.ifl, u.iff, 3, nullptr, nullptr, nullptr);
		u.iff = nullptr;
	}
	if (u.ifl.ifl_index != 0)
		ifl_index_free(ifl_idx_mgr, IFL_PFE_ID_DERIVE, u.ifl.ifl_index, 1);
	u.ifl.ifl_index = 0;
}

struct mbuf *arp_request_from_peer()
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	uint8_t *a = mtod(m, uint8_t *);
	memset(a, 0, 28);
	be16enc(a, 1);
	be16enc(a + 2, 0x0800);
	a[4] = 6;
	a[5] = 4;
	be16enc(a + 6, 1);
	memcpy(a + 8, PEER_MAC, 6);
	memcpy(a + 14, PEER_ADDR, 4);
	memcpy(a + 24, OWN_ADDR, 4);
	m->m_len = m->m_pkthdr.len = 28;
	return m;
}

struct arpnh *peer_entry(irb_unit &u)
{
	rtentry_t *rt = ip_rtfind(PEER_ADDR, 0xc9, u.ifl.ifl_index, 0, 0,
				  rt_table_get(2, u.iff->iff_table_id));
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	return nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD)
		   ? (struct arpnh *)nh
		   : nullptr;
}

// The bridge module as ARP sees it: it knows on which port each MAC was
// seen and calls ARP when that changes or a port goes down or up.
struct bridge_double {
	struct arpnh *an;
	// A frame from the neighbour's MAC arrived on port.
	void mac_seen(uint32_t port)
	{
		if (an->an_rnh.rnh_ifl_index == 0) {
			an->an_rnh.rnh_ifl_index = port;   // first learned here
			return;
		}
		if (arp_check_irb_mac_move(an, port)) {
			(void)arp_process_mac_move(an);
			arp_l2ifl_down_post_process();
		}
	}
	void port_down(uint32_t port)
	{
		if (an->an_rnh.rnh_ifl_index == port)
			(void)arp_process_l2ifl_down(an);
		arp_l2ifl_down_post_process();
	}
	void port_up(uint32_t port)
	{
		if (an->an_rnh.rnh_ifl_index == port)
			(void)arp_process_l2ifl_up(an);
	}
};

bool wait_for(int *counter, int at_least, int secs)
{
	for (int i = 0; i < secs * 10 && *counter < at_least; i++) {
		mtx_unlock(&Giant);
		pause("irbt", hz / 10 > 0 ? hz / 10 : 1);
		mtx_lock(&Giant);
	}
	return *counter >= at_least;
}

uint32_t free_index(uint32_t from)
{
	for (uint32_t i = from; i < from + 1000; i++)
		if (itable32_lookup(iftable[0], i) == nullptr && itable32_lookup(iftable[50], i) == nullptr)
			return i;
	return 0;
}

} // namespace

KTEST(net_irb_bridge_double_drives_mac_moves_and_port_changes)
{
	static irb_unit u;
	static ifd_t ge_dev, lt_dev;
	static ifl_t ge_port, lt_port;
	static iff_t ge_fam;
	KT_REQUIRE(iftable[50] != nullptr);
	mtx_lock(&Giant);
	bool up = unit_up(u);
	uint32_t ge = free_index(17000), lt = ge != 0 ? free_index(ge + 1) : 0;
	ge_dev = {};
	lt_dev = {};
	ge_dev.ifd_media.ifm_type = 3;
	lt_dev.ifd_media.ifm_type = 24;
	ge_port = {};
	lt_port = {};
	ge_port.ifl_dev = &ge_dev;
	lt_port.ifl_dev = &lt_dev;
	ge_port.ifl_index = ge;
	lt_port.ifl_index = lt;
	ge_fam = {};
	ge_fam.iff_af = 50;
	ge_fam.iff_ifl = &ge_port;
	bool ports = ge != 0 && lt != 0 && itable32_insert(iftable[0], &ge_port, ge) == 0 &&
		     itable32_insert(iftable[0], &lt_port, lt) == 0 &&
		     itable32_insert(iftable[50], &ge_fam, ge) == 0;
	struct arpnh *an = nullptr;
	if (up && ports) {
		in_arpinput(u.iff, arp_request_from_peer(), nullptr);
		an = peer_entry(u);
	}
	KT_CHECK(up && ports);
	KT_CHECK(an != nullptr);
	if (an != nullptr) {
		bridge_double br = {an};
		br.mac_seen(ge);
		KT_CHECK_EQ(an->an_rnh.rnh_ifl_index, ge);
		KT_CHECK_EQ(arp_is_irb_over_lt(an), 0);
		// Seen again on its port: nothing to verify; its aging is far off.
		uint32_t aging = an->an_expire;
		br.mac_seen(ge);
		KT_CHECK_EQ(an->an_expire, aging);
		KT_CHECK(aging > arp_now() + 100);
		// Seen on the tunnel port: the kernel's expiry timer asks again.
		int before = requests_for_peer;
		br.mac_seen(lt);
		KT_CHECK(an->an_expire <= arp_now() + 4);
		KT_CHECK(wait_for(&requests_for_peer, before + 1, 30));
		printf("irb: %d verification requests\n", requests_for_peer - before);
		// The neighbour speaks again (its entry back to aging), and is made
		// permanent: behind a port that goes down it holds its packets
		// until the port is back.
		in_arpinput(u.iff, arp_request_from_peer(), nullptr);
		an = peer_entry(u);
		KT_REQUIRE(an != nullptr);
		br.an = an;
		an->an_rnh.rnh_ifl_index = ge;
		an->an_rnh.rnh_flags |= ARPF_PERMANENT;
		br.port_down(lt);
		KT_CHECK_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
		br.port_down(ge);
		KT_CHECK_EQ(an->an_rnh.rnh_type, RNH_HOLD);
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_REQUIRE(m != nullptr);
		memset(mtod(m, uint8_t *), 0, 28);
		mtod(m, uint8_t *)[0] = 0x45;
		memcpy(mtod(m, uint8_t *) + 16, PEER_ADDR, 4);
		m->m_len = m->m_pkthdr.len = 28;
		int sent = frames_to_peer;
		an->an_rnh.rnh_output(&an->an_rnh, m, 2);
		KT_CHECK_EQ(frames_to_peer, sent);
		KT_CHECK_EQ(an->an_hold_count, 1);
		br.port_up(ge);
		KT_CHECK_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
		KT_CHECK_EQ(frames_to_peer, sent + 1);
		KT_CHECK_EQ(last_port, ge);
		an->an_rnh.rnh_flags &= (uint8_t)~ARPF_PERMANENT;
		an->an_rnh.rnh_ifl_index = 0;
	}
	unit_down(u);
	if (ge != 0) {
		itable32_remove(iftable[50], ge);
		itable32_remove(iftable[0], ge);
	}
	if (lt != 0)
		itable32_remove(iftable[0], lt);
	mtx_unlock(&Giant);
}
