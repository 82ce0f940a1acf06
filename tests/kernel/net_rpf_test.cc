// Reverse-path data in the running kernel: a unit with an IPv4 family of
// two subnets in table 0 switches its check on and off; a route added
// while it is on reuses the unit's list; a unit index a route references
// is not handed out again until the last reference goes.

#include "net/link/if_ether.h"
#include "net/if/if_iflist.h"
#include "net/if/if_request.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// A1 and B1 are the unit's own addresses, and N1 and N2 the /24 subnets around them. H1 and H3 lie
// in N1 and H2 in N2, so host routes to them sit below both subnet routes.
const uint8_t A1[4] = {198, 51, 100, 2}, N1[4] = {198, 51, 100, 0};
const uint8_t B1[4] = {203, 0, 113, 1}, N2[4] = {203, 0, 113, 0};
const uint8_t H1[4] = {198, 51, 100, 77}, H2[4] = {203, 0, 113, 9}, H3[4] = {198, 51, 100, 78};

int discard(ifd_t *, struct mbuf *m)
{
	// Nothing is sent, so the packet has to be freed here or it would leak.
	m_freem(m);
	return 0;
}

struct kunit {
	ifd_t dev;
	ifl_t ifl;
	iff_t *iff;
};

// A unit with an index from the manager and an IPv4 family.
bool unit_up(kunit &u, const char *name)
{
	// A kunit is static and may be brought up twice, as b is below, so state from the earlier use
	// is wiped first.
	memset(&u, 0, sizeof u);
	// 1514 is a 1500-byte Ethernet payload plus the 14-byte header.
	u.dev.ifd_media.ifm_mtu = 1514;
	u.dev.ifd_media.ifm_hdrlen = 14;
	u.dev.ifd_procs.devoutput = discard;
	strlcpy(u.dev.ifd_name, name, sizeof u.dev.ifd_name);
	u.ifl.ifl_dev = &u.dev;
	u.ifl.ifl_mtu = 1514;
	uint32_t idx = 0;
	// The index reaches ifl_index only on success; until then it stays 0, which unit_down takes as
	// nothing to free.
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

int addr_req(kunit &u, int op, const uint8_t *local, const uint8_t *net)
{
	struct in_ifa_args a = {};
	a.ia_local_len = 32;
	a.ia_local = local;
	a.ia_dst_len = 24;
	a.ia_dst = net;
	a.ia_plen = 24;
	ifa_t *out = nullptr;
	return arp_ifarequest(u.iff, op, &a, &out);
}

// Undoes unit_up in reverse: addresses, family table entry, family, then the index, which must not
// be handed out while the family still uses it.
void unit_down(kunit &u)
{
	// Each pass deletes the head of the list and reads the head again. A failed delete leaves the
	// same head in place, so the loop stops there instead of spinning.
	while (u.iff != nullptr && u.iff->iff_ifas != nullptr) {
		uint8_t l[4];
		in_ifa_local(u.iff->iff_ifas, l);
		struct in_ifa_args a = {};
		a.ia_local_len = 32;
		a.ia_local = l;
		ifa_t *out = nullptr;
		if (arp_ifarequest(u.iff, 3, &a, &out) != 0)
			break;
	}
	if (u.iff != nullptr) {
		// The entry is removed only if it is this unit's family, as the insert in unit_up may have
		// failed.
		if (itable32_lookup(iftable[2], u.ifl.ifl_index) == u.iff)
			itable32_remove(iftable[2], u.ifl.ifl_index);
		u.ifl.ifl_iffs = nullptr;
		in_ether_iffconfig(&u.ifl, u.iff, 3, nullptr, nullptr, nullptr);
		u.iff = nullptr;
	}
	if (u.ifl.ifl_index != 0)
		ifl_index_free(ifl_idx_mgr, IFL_PFE_ID_DERIVE, u.ifl.ifl_index, 1);
	// Cleared so that a second unit_down does not free the index twice.
	u.ifl.ifl_index = 0;
}

// The new flags are stored before the call, and the old ones passed along so that the change can
// be told from them.
void switch_check(kunit &u, bool on)
{
	uint64_t old = u.iff->iff_flags;
	// The cast comes before the complement so that the mask is 64 bits wide and keeps the upper
	// flags.
	u.iff->iff_flags = on ? old | IFF_F_RPF : old & ~(uint64_t)IFF_F_RPF;
	iff_config_change(u.iff, IFREQ_CHANGE, &u.ifl, old);
}

// Finds the subnet route of a local address through the address's destination next hop; null if no
// address matches or it has no such next hop.
rtentry_t *dest_route(kunit &u, const uint8_t *local)
{
	for (ifa_t *a = u.iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && memcmp(l, local, 4) == 0 && a->ifa_dest_nh != nullptr)
			return a->ifa_dest_nh->rnh_rt;
	}
	return nullptr;
}

bool is_unit_list(const rnh_t *nh, uint32_t ifx)
{
	// The type is checked before the cast below, since only an interface-list next hop has that
	// layout.
	if (nh == nullptr || nh->rnh_type != RNH_IFLIST)
		return false;
	const struct ifle *l = ((const struct rnh_iflt *)nh)->rnh_iflist;
	return l != nullptr && l->ifle_tbl_id == IFLT_RPF && l->ifle_count == 1 &&
	       l->ifle_ifl_index[0] == ifx;
}

} // namespace

// Two subnet routes and two host routes exist before the check goes on, so the switch itself must
// reach routes already in the table; a route added afterwards must pick up the same next hop.
KTEST(net_rpf_check_switch_covers_address_and_interface_routes)
{
	static kunit u;
	KT_REQUIRE(unit_up(u, "rpft0"));
	rtb_t *rtb = rt_table_get(2, u.iff->iff_table_id);
	KT_REQUIRE(rtb != nullptr);
	KT_REQUIRE(addr_req(u, 1, A1, N1) == 0);
	KT_REQUIRE(addr_req(u, 1, B1, N2) == 0);
	rtentry_t *sub1 = dest_route(u, A1), *sub2 = dest_route(u, B1);
	KT_REQUIRE(sub1 != nullptr && sub2 != nullptr);
	rnh_t *via = sub1->rt_nh;
	rtentry_t *below1 = rt_add(rtb, 32, H1, 0, 9, u.ifl.ifl_index, 0, via, nullptr);
	// H2 is in the second subnet but uses the first one's next hop, so this route is tied to the
	// unit by its index.
	rtentry_t *below2 = rt_add(rtb, 32, H2, 0, 9, u.ifl.ifl_index, 0, via, nullptr);
	KT_REQUIRE(below1 != nullptr && below2 != nullptr);
	KT_CHECK(sub1->rt_rpf_nh == nullptr && below1->rt_rpf_nh == nullptr);

	switch_check(u, true);
	// Borrowed from the route without a reference, so nh is not followed once the check is off.
	rnh_t *nh = sub1->rt_rpf_nh;
	KT_CHECK(is_unit_list(nh, u.ifl.ifl_index));
	KT_CHECK(sub2->rt_rpf_nh == nh);
	KT_CHECK(below1->rt_rpf_nh == nh);
	KT_CHECK(below2->rt_rpf_nh == nh);
	uint16_t li = 0;
	uint32_t ni = 0;
	KT_CHECK_EQ(iflt_rpf_ifindex_get(u.ifl.ifl_index, &li, &ni), 0);
	KT_CHECK(nh != nullptr && ni == nh->rnh_index);

	// A second route of the unit reuses the list and its next hop.
	uint32_t refs = nh != nullptr ? nh->rnh_refcnt : 0;
	// Sharing shows in the count as well as the pointer: one more reference with the route, back
	// to refs after its delete.
	rtentry_t *second = rt_add(rtb, 32, H3, 0, 9, u.ifl.ifl_index, 0, via, nullptr);
	KT_REQUIRE(second != nullptr);
	KT_CHECK(second->rt_rpf_nh == nh);
	KT_CHECK(nh != nullptr && nh->rnh_refcnt == refs + 1);
	rt_delete(rtb, second);
	KT_CHECK(nh != nullptr && nh->rnh_refcnt == refs);

	// The host routes are still in place here, so that losing their reverse-path next hop can be
	// seen; they go before the unit whose index they name.
	switch_check(u, false);
	KT_CHECK(sub1->rt_rpf_nh == nullptr && sub2->rt_rpf_nh == nullptr);
	KT_CHECK(below1->rt_rpf_nh == nullptr && below2->rt_rpf_nh == nullptr);
	rt_delete(rtb, below1);
	rt_delete(rtb, below2);
	unit_down(u);
}

// Two references, for prefix lengths 32 and 24, outlive unit a. The count goes 2, 1, then none,
// and b gets a's index only after the last drop.
KTEST(net_rpf_referenced_unit_index_waits_for_its_last_reference)
{
	static kunit a, b;
	KT_REQUIRE(unit_up(a, "rpfa0"));
	uint32_t idx = a.ifl.ifl_index;
	rtb_t *rtb = rt_table_get(2, 0);
	KT_CHECK_EQ(rt_prefix_ifl_index_ref(rtb, idx, 32, 1), 0);
	KT_CHECK_EQ(rt_prefix_ifl_index_ref(rtb, idx, 24, 1), 0);
	KT_CHECK_EQ(ifl_index_ref_get(ifl_idx_mgr, idx), 2u);
	unit_down(a);
	// The freed index starts the next search, and is skipped while counted.
	KT_REQUIRE(unit_up(b, "rpfb0"));
	KT_CHECK(b.ifl.ifl_index != idx);
	unit_down(b);
	KT_CHECK_EQ(rt_prefix_ifl_index_ref(rtb, idx, 24, 0), 0);
	KT_CHECK_EQ(ifl_index_ref_get(ifl_idx_mgr, idx), 1u);
	KT_CHECK_EQ(rt_prefix_ifl_index_ref(rtb, idx, 32, 0), 0);
	// At zero the entry leaves the table altogether.
	KT_CHECK(itable32_lookup(ifl_idx_mgr->ifl_refs, idx) == nullptr);
	// Free again: the next unit may take it.
	KT_REQUIRE(unit_up(b, "rpfb0"));
	KT_CHECK_EQ(b.ifl.ifl_index, idx);
	unit_down(b);
}
