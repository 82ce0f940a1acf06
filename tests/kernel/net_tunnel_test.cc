// Tunnel support in the running kernel: two tunnels to one far end share
// a destination record on a clone route of table 0, follow the subnet's
// route down and up, and a learned path MTU ages back on the real callout;
// cookie databases are taken and given back per card.

#include "net/link/if_ether.h"
#include "net/if/if_tunnel.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

const uint8_t LOCAL[4] = {100, 64, 7, 2}, NET[4] = {100, 64, 7, 0}, FAR[4] = {100, 64, 7, 77};

int discard(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct kunit {
	ifd_t dev;
	ifl_t ifl;
	iff_t *iff;
};

bool unit_up(kunit &u, const char *name)
{
	memset(&u, 0, sizeof u);
	u.dev.ifd_media.ifm_mtu = 1514;
	u.dev.ifd_media.ifm_hdrlen = 14;
	u.dev.ifd_procs.devoutput = discard;
	strlcpy(u.dev.ifd_name, name, sizeof u.dev.ifd_name);
	u.ifl.ifl_dev = &u.dev;
	u.ifl.ifl_mtu = 1500;
	uint32_t idx = 0;
	if (ifl_index_alloc(ifl_idx_mgr, &u.ifl, IFL_PFE_ID_DERIVE, &idx, 1) != 0)
		return false;
	u.ifl.ifl_index = idx;
	struct in_ether_iff_req req = {};
	req.ir_base.fr_af = 2;
	if (in_ether_iffconfig(&u.ifl, nullptr, 1, &req, &u.iff, nullptr) != 0)
		return false;
	u.ifl.ifl_iffs = u.iff;
	// Attached as the family layer attaches it: resolve routes need it.
	return itable32_insert(iftable[2], u.iff, idx) == 0;
}

int addr_req(kunit &u, int op)
{
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = LOCAL;
	if (op == 1) {
		a.ia_dst_len = 24;
		a.ia_dst = NET;
		a.ia_plen = 24;
	}
	ifa_t *out = nullptr;
	return arp_ifarequest(u.iff, op, &a, &out);
}

void unit_down(kunit &u)
{
	if (u.iff != nullptr) {
		if (itable32_lookup(iftable[2], u.ifl.ifl_index) == u.iff)
			itable32_remove(iftable[2], u.ifl.ifl_index);
		u.ifl.ifl_iffs = nullptr;
		in_ether_iffconfig(&u.ifl, u.iff, 3, nullptr, nullptr, nullptr);
		u.iff = nullptr;
	}
	if (u.ifl.ifl_index != 0)
		ifl_index_free(ifl_idx_mgr, IFL_PFE_ID_DERIVE, u.ifl.ifl_index, 1);
	u.ifl.ifl_index = 0;
}

// What the tunnels were told, last first (the callout writes too).
struct told {
	volatile int count;
	volatile int32_t mtu;
	volatile int state;
} heard[2];

void note(if_tunnel *t, int32_t mtu, int state)
{
	told &h = heard[t->ift_ifl->ifl_index & 1];
	h.mtu = mtu;
	h.state = state;
	h.count = h.count + 1;
}

rtentry_t *clone_route()
{
	rtb_t *rtb = rt_table_get(2, 0);
	return rtb_rn_ops(rtb)->rn_find(rtb, 32, FAR, RTT_CLONE, 0, IFTD_KIND, 0);
}

} // namespace

KTEST(net_tunnel_destinations_follow_the_route_and_age_their_mtu)
{
	static kunit u;
	static ifl_t tu[2];
	static if_tunnel t[2];
	KT_REQUIRE(unit_up(u, "tunt0"));
	KT_REQUIRE(addr_req(u, 1) == 0);
	rtb_t *rtb = rt_table_get(2, 0);
	KT_REQUIRE(rtb != nullptr);
	memset(heard, 0, sizeof heard);
	for (int i = 0; i < 2; i++) {
		memset(&tu[i], 0, sizeof tu[i]);
		memset(&t[i], 0, sizeof t[i]);
		tu[i].ifl_type = 8;
		tu[i].ifl_index = 0x7ffff0 + (uint32_t)i;  // never handed out, parity picks heard[]
		tu[i].ifl_dev = &u.dev;
		t[i].ift_ifl = &tu[i];
		t[i].ift_notify = note;
		int32_t mtu = 0;
		int state = -1;
		KT_CHECK_EQ(if_tunnel_add(&t[i], rtb, FAR, 32, &mtu, &state), 0);
		KT_CHECK_EQ(state, IFTUN_UP);
		KT_CHECK_EQ(mtu, 1500);
	}
	KT_CHECK(t[0].ift_dest != nullptr && t[0].ift_dest == t[1].ift_dest);
	KT_REQUIRE(clone_route() != nullptr);
	struct iftd *d = t[0].ift_dest;
	KT_CHECK_EQ(d->iftd_ifindex, u.ifl.ifl_index);

	// The subnet goes: both down; it comes back: both up.
	KT_CHECK_EQ(addr_req(u, 3), 0);
	KT_CHECK(heard[0].state == IFTUN_DOWN && heard[1].state == IFTUN_DOWN);
	KT_CHECK_EQ(d->iftd_down, 1);
	KT_CHECK_EQ(addr_req(u, 1), 0);
	KT_CHECK(heard[0].state == IFTUN_UP && heard[1].state == IFTUN_UP);
	KT_CHECK(heard[0].mtu == 1500 && heard[1].mtu == 1500);

	// A learned path MTU, then the timer gives the route's back.
	int saved = if_tunnel_pmtu_timeout;
	if_tunnel_pmtu_timeout = 1;
	if_tunnel_pmtu(&t[0], 1400);
	KT_CHECK_EQ(d->iftd_mtu, 1400);
	KT_CHECK(heard[0].mtu == 1400 && heard[1].mtu == 1400);
	KT_CHECK(if_tunnel_to_list == d);
	for (int i = 0; i < 100 && d->iftd_mtu == 1400; i++)
		pause("tunage", hz / 10);
	KT_CHECK_EQ(d->iftd_mtu, 1500);
	KT_CHECK(heard[0].mtu == 1500 && heard[1].mtu == 1500);
	KT_CHECK(if_tunnel_to_list == nullptr);
	KT_CHECK_EQ(if_tunnel_nexttime, 0u);
	if_tunnel_pmtu_timeout = saved;

	// The first delete keeps the clone route, the last takes it.
	if_tunnel_delete(&t[0]);
	KT_CHECK(clone_route() != nullptr);
	if_tunnel_delete(&t[1]);
	KT_CHECK(clone_route() == nullptr);
	KT_CHECK_EQ(addr_req(u, 3), 0);
	unit_down(u);
}

KTEST(net_tunnel_cookie_databases_per_card)
{
	static ifd_t a, b, c;
	static ifl_t unit;
	static if_tunnel t;
	uint16_t before = ift_pfe_maxused;
	ifd_t *devs[] = {&a, &b, &c};
	for (ifd_t *dv : devs) {
		memset(dv, 0, sizeof *dv);
		dv->ifd_media.ifm_porttype = 7;
		dv->ifd_media.ifm_slot = 9;
		dv->ifd_media.ifm_pic = 3;
	}
	c.ifd_media.ifm_pic = 2;
	KT_REQUIRE(if_tunnel_cookie_init(&a) == 0);
	KT_REQUIRE(if_tunnel_cookie_init(&b) == 0);
	KT_REQUIRE(if_tunnel_cookie_init(&c) == 0);
	KT_CHECK(a.ifd_cookie_db != 0 && a.ifd_cookie_db == b.ifd_cookie_db);
	KT_CHECK(c.ifd_cookie_db != 0 && c.ifd_cookie_db != a.ifd_cookie_db);
	memset(&unit, 0, sizeof unit);
	memset(&t, 0, sizeof t);
	unit.ifl_dev = &a;
	unit.ifl_type = 6;
	t.ift_ifl = &unit;
	KT_REQUIRE(if_tunnel_cookie_get(&t) == 0);
	KT_CHECK_EQ(t.ift_decap_cookie & 0xe000, 0xa000);
	KT_CHECK_EQ(t.ift_encap_cookie & 0xe000, 0xa000);
	KT_CHECK((t.ift_decap_cookie & 0x1fff) != (t.ift_encap_cookie & 0x1fff));
	KT_CHECK_EQ(t.ift_db, a.ifd_cookie_db);
	if_tunnel_cookie_free(&t);
	KT_CHECK_EQ(t.ift_decap_cookie, 0);
	KT_CHECK_EQ(if_tunnel_cookie_release(9, 3, a.ifd_cookie_db), 1);
	KT_CHECK_EQ(if_tunnel_cookie_release(9, 3, b.ifd_cookie_db), 0);
	KT_CHECK_EQ(if_tunnel_cookie_release(9, 2, c.ifd_cookie_db), 0);
	KT_CHECK(ift_pfe_maxused >= before);
}
