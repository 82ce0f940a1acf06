// ARP entries from routes and requests: the one creation primitive, static
// entries from route requests, extended-token next hops, the family's
// address requests (local, broadcast, network and resolve next hops of
// each subnet) and its attach, detach and change procedures.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/if/if_dl.h"
#include "net/link/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_stack.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "net/route/rtresolve.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_rttable.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern "C" {
const struct iff_link_procs *arp_lp(const iff_t *iff);
bool is_entry(const rnh_t *nh);
int driver_nh(int op, rnh_t *nh);
rtb_t *arp_iff_rtb(const iff_t *iff);
int arp_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) __attribute__((weak));
int arp_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl) __attribute__((weak));
int vm_map_veto(void) __attribute__((weak));
}

namespace {

constexpr uint32_t IFF1_UNNUMBERED = 0x20000000;
constexpr uint8_t RT_HOST = 9, RT_HOST_DOWN = 12;
constexpr uint16_t IFAF_DOWN = 0x4;
constexpr uint32_t RTF_ARP_USER = 0x2;   // a user entry of a family without subnets
// On the host route of a neighbour entry that one of our own addresses
// replaces: its delete tells replication clients why the entry went.
constexpr uint32_t RTF_ARP_TO_LOCAL = 0x200;
constexpr uint16_t IFAF_ETHER_BITS = 0x4d1b;

// The next-hop scope (regular, private, chassis-local) of the family's
// scope bits.
int nh_scope(const iff_t *iff)
{
	if (iff->iff_scope & IFF_SCOPE_PRIVATE)
		return RNH_SCOPE_PRIVATE;
	return (iff->iff_scope & IFF_SCOPE_LOCAL) ? RNH_SCOPE_CHASSIS_LOCAL : RNH_SCOPE_REGULAR;
}

// Request flag 0x100 belongs to the master alone.
bool is_master()
{
	return qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MASTER] != 0;
}

uint32_t ifl_index(const iff_t *iff)
{
	return iff->iff_ifl->ifl_index;
}

struct in_ether_ext *ext(iff_t *iff)
{
	return (struct in_ether_ext *)iff->iff_ext;
}

bool same4(const void *a, const void *b)
{
	return memcmp(a, b, 4) == 0;
}

// Host routes of a subnet are /32s. The resolver always answers with the
// neighbour's own route (packets wait on its entry), so the resolve
// route's own hold queue and timeout are never used.
const struct rtr_config arp_rtr_parms = {{32, 0, 0}, nullptr, nullptr};

// The subnet route's resolver. A client's delete of the route calls it
// with nothing: ARP keeps nothing for it.
int arp_rtr_resolve(void *arg, rnh_t *res, uint32_t, uint16_t plen, const uint8_t *dst,
		    rtentry_t **out)
{
	if (res == nullptr || dst == nullptr)
		return 0;
	rtentry_t *rt = nullptr;
	int e = arp_resolve(arg, res, nullptr, plen, dst, &rt);
	if (out != nullptr)
		*out = rt;
	return e;
}

// The subnet's resolve route: ARP resolution starts from the first packet
// to a host without a route of its own. Its next hop defers its output,
// so that the first packet is resolved off the input path.
rnh_t *resolve_add(rtb_t *rtb, iff_t *iff, ifa_t *ifa, const uint8_t *net, uint16_t plen)
{
	rtentry_t *rt = rtr_add(rtb, plen, net, RTT_IF, ifl_index(iff), RNHF_DEFER, ifa,
				&arp_rtr_parms, arp_rtr_resolve, nullptr);
	return rt != nullptr ? rt->rt_nh : nullptr;
}

void resolve_remove(rtb_t *rtb, rnh_t *nh)
{
	if (nh == nullptr)
		return;
	rtentry_t *rt = nh->rnh_rt;
	if (rt == nullptr) {
		rnh_detach(nh);
		return;
	}
	// The next hop may go with the route: it names it no longer.
	nh->rnh_rt = nullptr;
	rtr_delete(rtb, rt);
}

// Takes an address next hop of the subnet down with its route.
void nh_remove(rtb_t *rtb, rnh_t *nh)
{
	if (nh == nullptr)
		return;
	if (nh->rnh_rt != nullptr) {
		rtentry_t *rt = nh->rnh_rt;
		nh->rnh_rt = nullptr;
		rt_delete(rtb, rt);
	}
	rnh_detach(nh);
}

rnh_t *addr_nh(rtb_t *rtb, iff_t *iff, ifa_t *ifa, int type, const uint8_t *addr, bool targeted)
{
	rnh_t *nh = targeted ? arp_targetedbcast_nhalloc(type, iff, addr, nh_scope(iff))
			     : arp_nhalloc(type, iff, addr, nh_scope(iff));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_ll = ifa;
	nh->rnh_rt = rt_add(rtb, 32, addr, 0, RT_HOST, ifl_index(iff), 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		rnh_detach(nh);
		return nullptr;
	}
	return nh;
}

const uint8_t *subnet_of(const ifa_t *a, uint16_t *plen)
{
	const rnh_t *d = a->ifa_dest_nh;
	if (d == nullptr || d->rnh_rt == nullptr)
		return nullptr;
	*plen = d->rnh_rt->rt_plen;
	return (const uint8_t *)d->rnh_rt->rt_prefix;
}

uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
bool covers(const uint8_t *net, uint16_t plen, const uint8_t *addr)
{
	uint32_t m = plen == 0 ? 0 : ~0u << (32 - plen);
	return ((get32(net) ^ get32(addr)) & m) == 0;
}

// The address of iff on exactly this subnet (the run it would join).
ifa_t *same_subnet(iff_t *iff, const uint8_t *net, uint16_t plen)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint16_t l;
		const uint8_t *n = subnet_of(a, &l);
		if (n != nullptr && l == plen && covers(n, plen, net))
			return a;
	}
	return nullptr;
}

bool contains_other(iff_t *iff, const uint8_t *net, uint16_t plen)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint16_t l;
		const uint8_t *n = subnet_of(a, &l);
		if (n != nullptr && l > plen && covers(net, plen, n))
			return true;
	}
	return false;
}

ifa_t *by_local(iff_t *iff, const uint8_t *local)
{
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && same4(l, local))
			return a;
	}
	return nullptr;
}

// The address's host route on this unit: its local next hop behind a
// /32 route of type 9 (12 while the unit is down), which ARP and the
// unnumbered layer look the address up by.
rtentry_t *local_route(rtb_t *rtb, const iff_t *iff, const uint8_t *local)
{
	rtentry_t *rt = ip_rtfind(local, 0xc9, ifl_index(iff), 0, 0, rtb);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL ? rt
												  : nullptr;
}

void local_route_delete(rtb_t *rtb, const iff_t *iff, const ifa_t *ifa)
{
	uint8_t l[4];
	if (ifa->ifa_local_nh == nullptr || in_ifa_local(ifa, l) != 0)
		return;
	rtentry_t *rt = local_route(rtb, iff, l);
	if (rt != nullptr && rt->rt_nh == ifa->ifa_local_nh)
		rt_delete(rtb, rt);
}

int rtchange_step(void *arg, rtentry_t *rt)
{
	arp_rtchange(arg, rt);
	return 0;
}

// The subnet's entries take a new source address.
void new_source(rtb_t *rtb, iff_t *iff, ifa_t *run, ifa_t *src)
{
	rnh_t *d = run->ifa_dest_nh;
	if (d == nullptr || in_nh_ifa(d) == src)
		return;
	d->rnh_ll = src;
	rnh_t *peers[2] = {run->ifa_bcast_nh, run->ifa_bcast2_nh};
	for (rnh_t *nh : peers)
		if (nh != nullptr)
			nh->rnh_ll = src;
	driver_nh(2, d);
	rnh_change(d);
	if (d->rnh_rt != nullptr)
		arp_subnet_walk(rtb, d->rnh_rt, ifl_index(iff), rtchange_step, src);
}

// The records of addresses with a MAC of their own.
struct arp_mac_rec *own_macs;

struct arp_mac_rec **own_mac_slot(const rnh_t *local, const iff_t *iff)
{
	struct arp_mac_rec **pp = &own_macs;
	while (*pp != nullptr && ((*pp)->am_local != local || (*pp)->am_iff != iff))
		pp = &(*pp)->am_next;
	return pp;
}

// Step 5 of an add: the record, the no-select mark and the 802 filter.
int own_mac_add(iff_t *iff, ifa_t *ifa, const struct in_ifa_args *a)
{
	if (a->ia_other_len == 0)
		return 0;
	if (a->ia_other_len != 48 || a->ia_other == nullptr)
		return ENOMEM;
	auto *r = (struct arp_mac_rec *)malloc(sizeof(struct arp_mac_rec), M_RTDATA, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	r->am_local = ifa->ifa_local_nh;
	r->am_iff = iff;
	r->am_kind = ARP_RD_OWN_MAC;
	r->am_bits = 48;
	memcpy(r->am_mac, a->ia_other, 6);
	if (arp_add_mac != nullptr)
		if (int e = arp_add_mac(iff->iff_ifl->ifl_dev, r->am_mac, iff->iff_ifl)) {
			free(r, M_RTDATA);
			return e;
		}
	r->am_next = own_macs;
	own_macs = r;
	ifa->ifa_flags |= IFAF_NO_SELECT;
	return 0;
}

// This family's record of the address goes, its MAC out of the filter.
void own_mac_remove(iff_t *iff, const ifa_t *ifa)
{
	struct arp_mac_rec **pp = own_mac_slot(ifa->ifa_local_nh, iff);
	struct arp_mac_rec *r = *pp;
	if (r == nullptr || ifa->ifa_local_nh == nullptr)
		return;
	*pp = r->am_next;
	if (arp_delete_mac != nullptr)
		arp_delete_mac(iff->iff_ifl->ifl_dev, r->am_mac, iff->iff_ifl);
	free(r, M_RTDATA);
}

struct add_state {
	ifa_t *ifa = nullptr;
	bool new_subnet = false;
	rnh_t *old_entry = nullptr;
};

void undo_add(rtb_t *rtb, iff_t *iff, add_state &st)
{
	ifa_t *ifa = st.ifa;
	own_mac_remove(iff, ifa);
	local_route_delete(rtb, iff, ifa);
	if (ifa->ifa_local_nh != nullptr)
		in_nhfree(ifa->ifa_local_nh, iff);
	if (st.new_subnet) {
		nh_remove(rtb, ifa->ifa_bcast_nh);
		nh_remove(rtb, ifa->ifa_bcast2_nh);
		resolve_remove(rtb, ifa->ifa_dest_nh);
	}
	free(ifa, M_IFADDR);
}

// A family of host addresses is its own donor in the unnumbered layer
// from its first such address to its last.
int host_donor_attach(iff_t *iff)
{
	if (int e = iff_unnum_borrower_alloc(iff, ifl_index(iff), 0))
		return e;
	int e = iff_unnum_attach(iff, iff_unnum_handle_donor_ifa_update);
	if (e != 0)
		iff_unnum_borrower_free(iff);
	return e;
}

void host_donor_detach(iff_t *iff)
{
	if (iff_unnum_rec(iff) == nullptr)
		return;
	iff_unnum_cleanup_nhs_table(iff);
	iff_unnum_detach(iff);
	iff_unnum_borrower_free(iff);
}

int ifa_delete(iff_t *iff, const struct in_ifa_args *a, rtb_t *rtb);

int ifa_add(iff_t *iff, const struct in_ifa_args *a, rtb_t *rtb, ifa_t **out)
{
	if ((uint32_t)iff->iff_flags & IFF1_UNNUMBERED)
		return EOPNOTSUPP;
	const uint8_t *local = a->ia_local, *dst = a->ia_dst;
	bool host = a->ia_plen == 32;
	if (host ? iff->iff_ifas != nullptr && ext(iff)->ie_host_addrs == 0
		 : ext(iff)->ie_host_addrs != 0)
		return EADDRNOTAVAIL;
	if (local == nullptr || a->ia_local_len == 0)
		return EINVAL;
	if ((a->ia_flags & 0x100) && !is_master())
		return EOPNOTSUPP;
	add_state st;
	for (rtentry_t *r = ip_rtfind(local, 0, 0, 0, 0, rtb); r != nullptr; r = r->rt_next) {
		if (r->rt_ifindex != ifl_index(iff) || r->rt_nh == nullptr)
			continue;
		if (!is_entry(r->rt_nh))
			return EADDRINUSE;
		st.old_entry = r->rt_nh;
	}
	uint16_t dlen = a->ia_dst_len;
	ifa_t *same = host || dst == nullptr ? nullptr : same_subnet(iff, dst, dlen);
	uint8_t bcast[4], other[4];
	if (int e = in_chkaddrs(host ? IN_IFCLASS_P2P : IN_IFCLASS_SUBNET, same, a->ia_plen, dlen,
				dst, 32, local, a->ia_bcast_len, a->ia_bcast, bcast, other))
		return e;
	if (by_local(iff, local) != nullptr)
		return EEXIST;
	if (!host && same == nullptr && contains_other(iff, dst, dlen))
		return EADDRNOTAVAIL;
	auto *ifa = (ifa_t *)malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO);
	if (ifa == nullptr)
		return ENOMEM;
	st.ifa = ifa;
	ifa->ifa_iff = iff;
	ifa->ifa_plen = a->ia_plen;
	ifa->ifa_flags = a->ia_flags & IFAF_ETHER_BITS;
	ifa->ifa_vrrp_state = 4;
	if (same != nullptr) {
		ifa->ifa_dest_nh = same->ifa_dest_nh;
		ifa->ifa_bcast_nh = same->ifa_bcast_nh;
		ifa->ifa_bcast2_nh = same->ifa_bcast2_nh;
		ifa->ifa_flags |= same->ifa_flags & IFAF_DOWN;
	}
	st.new_subnet = !host && same == nullptr;
	int err = 0;
	if (st.new_subnet && dlen != 31) {
		// Directed broadcast: the family asks for it, the platform lets it.
		const struct wek_props_t *wp = wek_props_now();
		bool targeted = ((iff->iff_flags >> 32) & 0x400000) && wp != nullptr && wp->arp_ifa_flag;
		ifa->ifa_bcast_nh = addr_nh(rtb, iff, ifa, targeted ? RNH_UNICAST : RNH_BCAST, bcast,
					    targeted);
		ifa->ifa_bcast2_nh = addr_nh(rtb, iff, ifa, RNH_RECEIVE, other, false);
		if (ifa->ifa_bcast_nh == nullptr || ifa->ifa_bcast2_nh == nullptr)
			err = ENOMEM;
	}
	if (err == 0)
		err = in_nhlocal(local, iff, &ifa->ifa_local_nh, ifa);
	if (err == 0 && rt_add(rtb, 32, local, 0, (ifa->ifa_flags & IFAF_DOWN) ? RT_HOST_DOWN : RT_HOST,
			       ifl_index(iff), 0, ifa->ifa_local_nh, nullptr) == nullptr)
		err = ENOMEM;
	if (err == 0)
		err = own_mac_add(iff, ifa, a);
	if (err == 0 && st.new_subnet) {
		ifa->ifa_dest_nh = resolve_add(rtb, iff, ifa, dst, dlen);
		if (ifa->ifa_dest_nh == nullptr)
			err = ENOMEM;
	}
	if (err != 0) {
		undo_add(rtb, iff, st);
		return err;
	}
	if (st.old_entry != nullptr) {
		if (rtentry_t *ort = st.old_entry->rnh_rt)
			ort->rt_flags |= RTF_ARP_TO_LOCAL;
		arp_free((struct arpnh *)st.old_entry, 1, 1);
	}
	ifa_t *pref = in_ifaadd(iff, ifa);
	*out = ifa;
	arp_grat_request(ifa->ifa_local_nh, iff);
	if (pref != nullptr && ifa->ifa_dest_nh != nullptr)
		new_source(rtb, iff, pref->ifa_run_head, pref);
	if (host && ext(iff)->ie_host_addrs++ == 0)
		if (int e = host_donor_attach(iff)) {
			struct in_ifa_args d{};
			d.ia_local_len = 32;
			d.ia_local = local;
			ifa_delete(iff, &d, rtb);
			*out = nullptr;
			return e;
		}
	return 0;
}

// A subnet's broadcast moved to the other form (all zeros for all ones or
// back): its broadcast and receive next hops exchange roles, for every
// address of the run; the routes stay.
void broadcast_swap(iff_t *iff, ifa_t *ifa, const uint8_t *bcast)
{
	rnh_t *b = ifa->ifa_bcast_nh, *r = ifa->ifa_bcast2_nh;
	if (b == nullptr || r == nullptr || b->rnh_type != RNH_BCAST)
		return;
	if (IS_REPLICATED() && hw_token_procs != nullptr)
		driver_nh(2, b);
	if (same4((const uint8_t *)b->rnh_addr + 4, bcast) ||
	    !same4((const uint8_t *)r->rnh_addr + 4, bcast))
		return;
	uint32_t marks = b->rnh_kflags & 0xc00000u;
	b->rnh_type = RNH_RECEIVE;
	b->rnh_output = in_recv_output;
	b->rnh_kflags &= ~0xc00000u;
	r->rnh_type = RNH_BCAST;
	r->rnh_output = in_bmcast_output;
	r->rnh_kflags |= marks;
	for (ifa_t *x = iff->iff_ifas; x != nullptr; x = x->ifa_next)
		if (x->ifa_dest_nh == ifa->ifa_dest_nh) {
			x->ifa_bcast_nh = r;
			x->ifa_bcast2_nh = b;
		}
	rnh_t *both[2] = {r, b};
	for (rnh_t *nh : both) {
		driver_nh(2, nh);
		rnh_change(nh);
	}
}

int ifa_change(iff_t *iff, const struct in_ifa_args *a, rtb_t *rtb, ifa_t **out)
{
	const uint8_t *local = a->ia_local;
	if (local == nullptr || a->ia_local_len != 32)
		return EDESTADDRREQ;
	if (local_route(rtb, iff, local) == nullptr)
		return ENOENT;
	ifa_t *ifa = by_local(iff, local);
	if (ifa == nullptr)
		panic("arp_ifarequest change route but no ifaddr");
	if (ifa->ifa_dest_nh == nullptr)
		return EOPNOTSUPP;
	*out = ifa;
	// A VRRP state change and nothing else.
	if (a->ia_flags & 0x1000)
		return ifa_pointchange_vrrp_state(ifa);
	// A change naming the subnet checks the addresses again; its
	// broadcast may have moved to the other form.
	if (a->ia_dst != nullptr && a->ia_dst_len != 0 && ifa->ifa_bcast_nh != nullptr) {
		uint8_t bcast[4], other[4];
		if (int e = in_chkaddrs(IN_IFCLASS_SUBNET, ifa, a->ia_plen, a->ia_dst_len, a->ia_dst,
					32, local, a->ia_bcast_len, a->ia_bcast, bcast, other))
			return e;
		broadcast_swap(iff, ifa, bcast);
	}
	if ((a->ia_flags & 0x100) && !is_master())
		return EOPNOTSUPP;
	uint16_t want = a->ia_flags & IFAF_REQUEST_BITS;
	if ((ifa->ifa_flags & IFAF_REQUEST_BITS) == want)
		return 0;
	ifa->ifa_flags = (uint16_t)((ifa->ifa_flags & 0xb2fc) | want);
	if (ifa_t *pref = in_ifachangef(iff, ifa))
		new_source(rtb, iff, pref->ifa_run_head, pref);
	ifa_changed(ifa);
	return 0;
}

int rtdelete_step(void *, rtentry_t *rt)
{
	return arp_rtdelete(nullptr, rt);
}

int ifa_delete(iff_t *iff, const struct in_ifa_args *a, rtb_t *rtb)
{
	const uint8_t *local = a->ia_local;
	if (local == nullptr || a->ia_local_len != 32)
		return EINVAL;
	ifa_t *ifa = by_local(iff, local);
	if (local_route(rtb, iff, local) == nullptr)
		return EINVAL;
	if (ifa == nullptr)
		panic("arp_ifarequest route but no ifaddr");
	own_mac_remove(iff, ifa);
	local_route_delete(rtb, iff, ifa);
	if (ifa->ifa_local_nh != nullptr)
		arp_grat_cancel(ifa->ifa_local_nh->rnh_index);
	ifa_t *pref = in_ifadelete(iff, ifa);
	ifa_t *other = nullptr;
	for (ifa_t *x = iff->iff_ifas; x != nullptr && other == nullptr; x = x->ifa_next)
		if (x->ifa_dest_nh != nullptr && x->ifa_dest_nh == ifa->ifa_dest_nh)
			other = x;
	if (other != nullptr) {
		new_source(rtb, iff, other->ifa_run_head,
			   pref != nullptr ? pref : in_nh_ifa(ifa->ifa_dest_nh) == ifa ? other
										 : in_nh_ifa(ifa->ifa_dest_nh));
	} else if (rnh_t *d = ifa->ifa_dest_nh) {
		rtentry_t *sub = d->rnh_rt;
		if (sub != nullptr)
			arp_subnet_walk(rtb, sub, ifl_index(iff), rtdelete_step, nullptr);
		nh_remove(rtb, ifa->ifa_bcast_nh);
		nh_remove(rtb, ifa->ifa_bcast2_nh);
		resolve_remove(rtb, d);
	}
	if (ifa->ifa_local_nh != nullptr)
		in_nhfree(ifa->ifa_local_nh, iff);
	if (ifa->ifa_dest_nh == nullptr && ext(iff)->ie_host_addrs != 0 &&
	    --ext(iff)->ie_host_addrs == 0)
		host_donor_detach(iff);
	free(ifa, M_IFADDR);
	return 0;
}

// The /32 routes of a subnet on one unit, collected before fn runs so
// that fn may delete the route it is given.
struct collect {
	rtentry_t **v;
	int n, cap;
};
int gather(void *arg, rtentry_t *rt)
{
	auto *c = (collect *)arg;
	if (rt->rt_plen != 32)
		return 0;
	if (c->v != nullptr && c->n < c->cap)
		c->v[c->n] = rt;
	c->n++;
	return 0;
}

} // namespace

extern "C" {

void arp_subnet_walk(rtb_t *rtb, rtentry_t *start, uint32_t ifx,
		     int (*fn)(void *, rtentry_t *), void *arg)
{
	if (start == nullptr)
		return;
	collect c{nullptr, 0, 0};
	rtb_rn_ops(rtb)->rn_walk(rtb, start, 3, ifx, 0, gather, &c, 0);
	if (c.n == 0)
		return;
	c.cap = c.n;
	c.n = 0;
	c.v = (rtentry_t **)malloc(sizeof(rtentry_t *) * c.cap, M_TEMP, M_NOWAIT);
	if (c.v == nullptr)
		return;
	rtb_rn_ops(rtb)->rn_walk(rtb, start, 3, ifx, 0, gather, &c, 0);
	int n = c.n < c.cap ? c.n : c.cap;
	for (int i = 0; i < n; i++)
		fn(arg, c.v[i]);
	free(c.v, M_TEMP);
}

iff_t *arp_donor_of(const iff_t *iff)
{
	if (ext((iff_t *)iff)->ie_host_addrs != 0 && !(iff->iff_flags & IFF_F_UNNUMBERED))
		return (iff_t *)iff;
	const struct iff_unnum *un = iff_unnum_rec((iff_t *)iff);
	if (!(iff->iff_flags & IFF_F_UNNUMBERED) || un == nullptr || un->iff_un_donor_idx == 0)
		return nullptr;
	return ip_ifl_family(un->iff_un_donor_idx);
}

const uint8_t *arp_own_mac(const rnh_t *local, const iff_t *iff)
{
	if (local == nullptr || iff == nullptr || own_macs == nullptr)
		return nullptr;
	if (struct arp_mac_rec *r = *own_mac_slot(local, iff))
		return r->am_mac;
	const iff_t *donor = arp_donor_of(iff);
	struct arp_mac_rec *r = donor != nullptr && donor != iff ? *own_mac_slot(local, donor)
								 : nullptr;
	return r != nullptr ? r->am_mac : nullptr;
}

int arp_non_subnetted(iff_t *iff)
{
	return (iff->iff_flags & IFF_F_UNNUMBERED) || ext(iff)->ie_host_addrs != 0;
}

// The routes the unnumbered layer keeps for the family, collected before
// fn runs as the subnet walk does.
int arp_unnum_walk(iff_t *iff, int (*fn)(void *, rtentry_t *), void *arg)
{
	collect c{nullptr, 0, 0};
	if (int e = unnum_walk_host_plen_routes(iff, 3, ifl_index(iff), gather, &c))
		return e;
	if (c.n == 0)
		return 0;
	c.cap = c.n;
	c.n = 0;
	c.v = (rtentry_t **)malloc(sizeof(rtentry_t *) * c.cap, M_TEMP, M_NOWAIT);
	if (c.v == nullptr)
		return ENOMEM;
	unnum_walk_host_plen_routes(iff, 3, ifl_index(iff), gather, &c);
	int n = c.n < c.cap ? c.n : c.cap;
	for (int i = 0; i < n; i++)
		fn(arg, c.v[i]);
	free(c.v, M_TEMP);
	return 0;
}

void arp_non_subnetted_walk(iff_t *iff, int (*fn)(void *, rtentry_t *), void *arg)
{
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		return;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		if (a->ifa_local_nh != nullptr && a->ifa_local_nh->rnh_rt != nullptr)
			arp_subnet_walk(rtb, a->ifa_local_nh->rnh_rt, ifl_index(iff), fn, arg);
	if ((iff->iff_flags & IFF_F_UNNUMBERED) || iff_is_unnum_donor(iff))
		arp_unnum_walk(iff, fn, arg);
}

void arp_subnets_walk(iff_t *iff, int (*fn)(void *, rtentry_t *), void *arg)
{
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		return;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		rnh_t *d = a->ifa_dest_nh;
		if (a->ifa_run_head == a && d != nullptr && d->rnh_rt != nullptr)
			arp_subnet_walk(rtb, d->rnh_rt, ifl_index(iff), fn, arg);
	}
}

} // extern "C"

namespace {

// An earlier host route of addr whose own entry is still unresolved.
rtentry_t *unresolved_host(rtb_t *rtb, const uint8_t *addr, const rnh_t *nh)
{
	for (rtentry_t *r = ip_rtfind(addr, 0, 0, 0, 0, rtb); r != nullptr; r = r->rt_next) {
		const rnh_t *o = r->rt_nh;
		if (o != nullptr && o != nh && !arp_tagged_route(r) && o->rnh_type == RNH_HOLD &&
		    o->rnh_output == arp_wait_output && o->rnh_rt == r)
			return r;
	}
	return nullptr;
}

// A new entry that never made it: a MAC it put into the filter leaves.
void unclone(rnh_t *nh, uint32_t marks)
{
	auto *an = (struct arpnh *)nh;
	if ((marks & RTF_ARP_MAC_FILTERED) && arp_delete_mac != nullptr)
		arp_delete_mac(nh->rnh_iff->iff_ifl->ifl_dev, an->an_rewrite + an->an_mac_offset,
			       nh->rnh_iff->iff_ifl);
	arp_release_base(an);
	arp_nh_free(nh);
}

// A replica applying its master's route request numbers the entry as the
// master did: the first slot for a tagged entry, the second otherwise.
// Without the request's index record the caller's index stands.
uint32_t rtclone_index(const void *tag, int index)
{
	if (!IS_REPLICATED())
		return 0;
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || !cb->rtcb_req_flag || cb->rtcb_addi == nullptr)
		return (uint32_t)index;
	KASSERT(cb->rtcb_type == 2, ("addi && current_rtcb->rtcb_type == 2"));
	return ((const struct if_addi_entry *)cb->rtcb_addi)[tag != nullptr ? 0 : 1].value;
}

// Bytes a tagged entry needs behind its rewrite area: the tag's data,
// then the data record of its host route.
size_t tag_room(const struct rnh_tag *tag, size_t data_off)
{
	if (tag == nullptr)
		return 0;
	size_t end = data_off + rnh_tag_data_size(tag->rt_size);
	size_t al = alignof(struct rt_data);
	return (end + al - 1) / al * al + sizeof(struct rt_data) - data_off;
}

} // namespace

struct rt_data *arp_tag_rd(struct arpnh *an)
{
	if (!arp_tagged(an))
		return nullptr;
	uintptr_t end = (uintptr_t)an->an_tag.rt_data + rnh_tag_data_size(an->an_tag.rt_size);
	uintptr_t al = alignof(struct rt_data);
	return (struct rt_data *)((end + al - 1) / al * al);
}

struct arpnh *arp_untagged_entry(rtb_t *rtb, const uint8_t *addr, const iff_t *iff)
{
	for (rtentry_t *r = ip_rtfind(addr, 0, 0, 0, 0, rtb); r != nullptr; r = r->rt_next) {
		rnh_t *o = r->rt_nh;
		if (is_entry(o) && o->rnh_iff == iff && !arp_tagged((struct arpnh *)o))
			return (struct arpnh *)o;
	}
	return nullptr;
}

bool arp_tagged_sync(struct arpnh *t)
{
	const struct arpnh *b = t->an_base;
	if (b == nullptr || b->an_rnh.rnh_type != RNH_UNICAST || b->an_rewrite_len == 0)
		return false;
	rnh_t *nh = &t->an_rnh;
	if (nh->rnh_type == RNH_UNICAST && t->an_rewrite_len == b->an_rewrite_len &&
	    t->an_mac_offset == b->an_mac_offset &&
	    memcmp(t->an_rewrite, b->an_rewrite, b->an_rewrite_len) == 0)
		return false;
	// Both rewrite areas are getl2len bytes of the same family.
	memcpy(t->an_rewrite, b->an_rewrite, b->an_rewrite_len);
	t->an_rewrite_len = b->an_rewrite_len;
	t->an_mac_offset = b->an_mac_offset;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_output = arp_lp(nh->rnh_iff)->output;
	return true;
}

namespace {

// Each tagged entry of base's neighbour on base's family.
template <typename F> void each_tagged(struct arpnh *base, F fn)
{
	rnh_t *b = &base->an_rnh;
	rtb_t *rtb = arp_tagged(base) ? nullptr : arp_iff_rtb(b->rnh_iff);
	if (rtb == nullptr)
		return;
	rtentry_t *next = nullptr;
	for (rtentry_t *r = ip_rtfind(base->an_sin.sin_addr, 0, 0, 0, 0, rtb); r != nullptr;
	     r = next) {
		next = r->rt_next;
		rnh_t *nh = r->rt_nh;
		if (arp_tagged_route(r) && is_entry(nh) && nh->rnh_rt == r && nh->rnh_iff == b->rnh_iff)
			fn((struct arpnh *)nh);
	}
}

} // namespace

void arp_tagged_follow(struct arpnh *base)
{
	each_tagged(base, [base](struct arpnh *t) {
		rnh_t *nh = &t->an_rnh;
		if (t->an_base == nullptr) {
			rnh_ref(&base->an_rnh);
			t->an_base = base;
		}
		if (t->an_base != base || !arp_tagged_sync(t))
			return;
		if (driver_nh(2, nh) != 0) {
			t->an_rewrite_len = 0;
			nh->rnh_type = RNH_HOLD;
			nh->rnh_output = arp_wait_output;
			return;
		}
		arp_flush(t, 0);
		rnh_change(nh);
	});
}

void arp_tagged_unlean(struct arpnh *base)
{
	each_tagged(base, [base](struct arpnh *t) {
		if (t->an_base == base)
			arp_release_base(t);
	});
}

namespace {

// A tagged entry: the tag block where the next-hop layer reads it, its
// data after the rewrite area, no source address, its routes' data record
// and a reference on the untagged entry of the neighbour.
void set_tag(struct arpnh *an, const struct rnh_tag *tag, size_t data_off)
{
	rnh_set_tag(&an->an_rnh, tag, data_off);
	an->an_rnh.rnh_ll = nullptr;
	struct rt_data *rd = arp_tag_rd(an);
	rd->rd_kind = RTD_ARP_TAG;
	rd->rd_word = arp_tag_qualifier(tag);
	// The next-hop layer releases it through ARP, which gives the base back.
	an->an_rnh.rnh_free_fn = arp_nhunref;
	rtb_t *rtb = arp_iff_rtb(an->an_rnh.rnh_iff);
	struct arpnh *base =
		rtb != nullptr ? arp_untagged_entry(rtb, an->an_sin.sin_addr, an->an_rnh.rnh_iff)
			       : nullptr;
	if (base != nullptr) {
		rnh_ref(&base->an_rnh);
		an->an_base = base;
	}
}

} // namespace

extern "C" {

// A replica takes an entry's VRRP binding from the master's request
// (nothing when the request carries none).
static void replica_vrrp_copy(struct arpnh *an)
{
	static_assert(offsetof(struct arpnh, an_vrrp_group) ==
		      offsetof(struct arpnh, an_vrrp_resolved) + 1);
	if (IS_REPLICATED())
		rt_set_arp_vrrp_from_tlv(&an->an_vrrp_resolved);
}

int arp_rtclone(rnh_t *scope_src, iff_t *iff, ifa_t *src, const uint8_t *addr, uint8_t flags,
		const uint8_t *mac, const void *l2, void *tag, int discard, int addroute,
		int index, int rttype, rtentry_t **out_rt, rnh_t **out_nh)
{
	*out_nh = nullptr;
	if (out_rt != nullptr)
		*out_rt = nullptr;
	// The scope source may itself be an entry (one being replaced, a
	// donor's neighbour): the purge at the cache limit must not take it.
	if (scope_src != nullptr)
		rnh_ref(scope_src);
	if (arp_cache_size_threshold != 0 && arp_cache_size > arp_cache_size_threshold)
		arp_purge_oldest();
	int scope = scope_src != nullptr ? rnh_get_scope(scope_src) : 0;
	if (scope_src != nullptr)
		rnh_unref(scope_src);
	// No new neighbours while the kernel's memory runs short.
	if (vm_map_veto != nullptr && vm_map_veto() != 0)
		return ENOMEM;
	const struct iff_link_procs *lp = arp_lp(iff);
	const auto *tg = (const struct rnh_tag *)tag;
	size_t data_off = sizeof(struct arpnh) + lp->getl2len(iff);
	size_t size = data_off + tag_room(tg, data_off);
	uint32_t idx = rtclone_index(tag, index);
	auto *an = (struct arpnh *)(tg != nullptr ? rnh_alloc2_with_tag(size, idx, scope, 0)
						 : arp_nh_alloc(size, idx, scope));
	if (an == nullptr)
		return ENOMEM;
	rnh_t *nh = &an->an_rnh;
	nh->rnh_iff = iff;
	nh->rnh_af = 2;
	nh->rnh_table_id = iff->iff_table_id;
	an->an_sin = {16, 2, 0, {addr[0], addr[1], addr[2], addr[3]}, {}};
	nh->rnh_addr = (struct sockaddr *)&an->an_sin;
	nh->rnh_flags = flags | ARPF_CLONE;
	an->an_queue = ARP_QUEUE_NONE;
	nh->rnh_ll = src;
	if (tg != nullptr)
		set_tag(an, tg, data_off);
	uint32_t marks = 0;   // what the entry's routes say of it
	if (mac != nullptr) {
		lp->setrewrite(iff, nh, mac, iff->iff_ifl->ifl_dev, l2);
		if (discard) {
			nh->rnh_type = RNH_DISCARD;
			nh->rnh_output = ifoutput_discard;
			marks |= RTF_ARP_DISCARD;
			if (arp_add_mac != nullptr) {
				if (int e = arp_add_mac(iff->iff_ifl->ifl_dev, mac, iff->iff_ifl)) {
					unclone(nh, 0);
					return e;
				}
				if (arp_filters_unit(iff->iff_ifl))
					marks |= RTF_ARP_MAC_FILTERED;
			}
		} else {
			nh->rnh_type = RNH_UNICAST;
			nh->rnh_output = lp->output;
			replica_vrrp_copy(an);
		}
	} else {
		nh->rnh_type = RNH_HOLD;
		nh->rnh_output = arp_wait_output;
		arp_tagged_sync(an);
	}
	rtentry_t *rt = nullptr;
	if (addroute) {
		rtb_t *rtb = arp_iff_rtb(iff);
		if (rtb == nullptr)
			panic("%s(): rtb is NULL\n", "arp_rtclone");
		if (int e = driver_nh(1, nh)) {
			unclone(nh, marks);
			return e;
		}
		uint8_t host = src != nullptr && (src->ifa_flags & IFAF_DOWN) ? RT_HOST_DOWN : RT_HOST;
		uint8_t type = rttype == 0 ? host : (uint8_t)rttype;
		rtentry_t *own = nullptr;
		// One data record: on the entry's own host route.
		struct rt_data *rd = arp_tag_rd(an);
		if ((addroute & 0x2) && type == RTT_USER) {
			// A borrowed source's state is the donor's: a user entry
			// on an unnumbered family keeps a plain host route.
			uint8_t own_type =
			    (iff->iff_flags & IFF_F_UNNUMBERED) ? (uint8_t)RT_HOST : host;
			own = rt_add(rtb, 32, addr, 0, own_type, ifl_index(iff), marks, nh, rd);
			if (own == nullptr) {
				driver_nh(3, nh);
				unclone(nh, marks);
				return ENOMEM;
			}
			nh->rnh_rt = own;
		}
		uint32_t rflags = type == RTT_USER && arp_non_subnetted(iff) ? RTF_ARP_USER : 0;
		rtentry_t *stale = unresolved_host(rtb, addr, nh);
		// A tagged entry leans on its base, however unresolved.
		if (stale != nullptr && an->an_base != nullptr && stale->rt_nh == &an->an_base->an_rnh)
			stale = nullptr;
		rt = rt_add(rtb, 32, addr, 0, type, ifl_index(iff), rflags | marks, nh,
			    own == nullptr ? rd : nullptr);
		if (rt == nullptr) {
			if (own != nullptr)
				rt_delete(rtb, own);
			driver_nh(3, nh);
			nh->rnh_rt = nullptr;
			unclone(nh, marks);
			return ENOMEM;
		}
		if (nh->rnh_rt == nullptr)
			nh->rnh_rt = rt;
		// The address was still being resolved elsewhere (another unit):
		// that attempt is over.
		if (stale != nullptr)
			arp_rtdelete(nullptr, stale);
	}
	rnh_attach(nh);
	// A tagged entry lives while anything holds it; its last reference
	// goes through arp_nhunref.
	if (tg != nullptr)
		nh->rnh_flags |= RNHF_REFCNT;
	if (addroute && tg == nullptr)
		arp_tagged_follow(an);
	if (out_rt != nullptr)
		*out_rt = rt;
	*out_nh = nh;
	return 0;
}

int arp_rtchange(void *arg, rtentry_t *rt)
{
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (!is_entry(nh) || (nh->rnh_flags & 0x02))
		return 0;
	nh->rnh_ll = arg;
	driver_nh(2, nh);
	rnh_change(nh);
	return 0;
}

int arp_ifarequest(iff_t *iff, int op, void *args, ifa_t **out)
{
	auto *a = (const struct in_ifa_args *)args;
	*out = nullptr;
	if (a->ia_resvd16 != 0 || a->ia_resvd32 != 0)
		return EINVAL;
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		return ENOENT;
	switch (op) {
	case 1:
		return ifa_add(iff, a, rtb, out);
	case 2:
		return ifa_change(iff, a, rtb, out);
	case 3:
		return ifa_delete(iff, a, rtb);
	case 4:
	case 5: {
		const uint8_t *local = a->ia_local, *dst = a->ia_dst;
		*out = op == 4 ? in_ifaget(iff, dst, a->ia_dst_len, local, a->ia_local_len)
			       : in_ifagetnext(iff, dst, a->ia_dst_len, local, a->ia_local_len);
		return *out != nullptr ? 0 : ENOENT;
	}
	default:
		return EOPNOTSUPP;
	}
}

} // extern "C"

namespace {

// Every IPv4 family on Ethernet receives the all-hosts group, except on
// units whose 802 filter ARP leaves alone (arp_filters_unit).
const uint8_t ALL_HOSTS_MAC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

int all_hosts_mac(iff_t *iff, bool add)
{
	ifl_t *ifl = iff->iff_ifl;
	if (!arp_filters_unit(ifl) || ifd_i802_filter_list(ifl->ifl_dev, ifl) == nullptr)
		return 0;
	return ether_add_da_mac_filter(ifl->ifl_dev, ALL_HOSTS_MAC, ifl, add);
}

} // namespace

extern "C" {

int arp_filters_unit(ifl_t *ifl)
{
	const ifd_t *ifd = ifl->ifl_dev;
	uint8_t t = ifd->ifd_media.ifm_type;
	if (t == 9 || t == 24)
		return 0;
	if (ifl_is_demux(ifl) && !ifl_is_ether_vlan(ifl))
		return 0;
	return !arp_p2p_unit41(ifl);
}

int arp_iffattach(iff_t *iff)
{
	if (iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EINVAL;
	arpinit();
	if (int e = all_hosts_mac(iff, true))
		return e;
	ifl_t *ifl = iff->iff_ifl;
	auto undo_mac = [&] {
		if (ifl->ifl_dev->ifd_media.ifm_type != 107)
			all_hosts_mac(iff, false);
	};
	// A family without its route table could route nothing; the caller
	// attaches it to the unit only after this, so nothing to detach.
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr) {
		undo_mac();
		return ENOENT;
	}
	ext(iff)->ie_arp_flags = iff->iff_flags;
	// A unit that routes multicast: the new family takes the 224/4 block
	// as its first user would, the unit's count left as it was.
	if (uint16_t users = ifl->ifl_mcast_users; users != 0) {
		ifl->ifl_mcast_users = 0;
		int e = ip_ifmulticast(rtb, iff, 1);
		ifl->ifl_mcast_users = users;
		if (e != 0) {
			undo_mac();
			return e;
		}
	}
	return 0;
}

void arp_iffdetach(iff_t *iff)
{
	ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return;
	// The family holds its table: a missing one is a broken invariant.
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		panic("arp_iffdetach: NULL route table obtained \n");
	arp_stop_announce(iff);
	// Addresses still there go first, with their routes and next hops:
	// the family cannot leave with them.
	while (iff->iff_ifas != nullptr) {
		struct in_ifa_args a = {};
		uint8_t local[4];
		if (in_ifa_local(iff->iff_ifas, local) != 0)
			break;
		a.ia_local_len = 32;
		a.ia_local = local;
		if (ifa_delete(iff, &a, rtb) != 0)
			break;
	}
	// The family leaves the 224/4 block as the unit's last user would.
	if (uint16_t users = ifl->ifl_mcast_users; users != 0) {
		ifl->ifl_mcast_users = 1;
		ip_ifmulticast(rtb, iff, 3);
		ifl->ifl_mcast_users = users;
	}
	all_hosts_mac(iff, false);
	if (iftable[2] != nullptr && itable32_lookup(iftable[2], ifl->ifl_index) == iff)
		iff_detach(iff);
}

} // extern "C"

namespace {

struct state_arg {
	int state;
};
int state_step(void *arg, rtentry_t *rt)
{
	arp_change_state(((state_arg *)arg)->state, rt);
	return 0;
}

// Subnet routes follow the family's down state; host routes follow too.
void retype_subnets(iff_t *iff, bool down, int state)
{
	rtb_t *rtb = arp_iff_rtb(iff);
	if (rtb == nullptr)
		return;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next) {
		rnh_t *d = a->ifa_dest_nh;
		if (a->ifa_run_head != a || d == nullptr || d->rnh_rt == nullptr)
			continue;
		rt_retype(rtb, d->rnh_rt, down ? RTT_IF_DOWN : RTT_IF);
		state_arg s{state};
		arp_subnet_walk(rtb, d->rnh_rt, ifl_index(iff), state_step, &s);
	}
}

// The unnumbered layer retypes its interface routes of each address
// (and the entries under them) after the family's down state changed.
void unnum_routes_follow(iff_t *iff)
{
	rtb_t *rtb = arp_iff_rtb(iff);
	for (ifa_t *a = iff->iff_ifas; rtb != nullptr && a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) != 0)
			continue;
		rtentry_t *rt = rtb_rn_ops(rtb)->rn_find(rtb, 32, l, 0, 0, 0, 0);
		for (; rt != nullptr; rt = rt->rt_next) {
			if (rt->rt_ifindex != ifl_index(iff) ||
			    (rt->rt_type != RTT_IF && rt->rt_type != RTT_IF_DOWN))
				continue;
			if (int e = unnum_non_subnetted_route_update(iff, rt))
				kern_log(LOG_ERR, "%s: unit %u: error %d\n", "arp_iffchange",
					 ifl_index(iff), e);
			break;
		}
	}
}

} // namespace

extern "C" int arp_iffchange(iff_t *iff, uint32_t mtu, uint64_t flags)
{
	struct in_ether_ext *e = ext(iff);
	e->ie_mtu = mtu;
	uint64_t old = e->ie_arp_flags;
	e->ie_arp_flags = flags;
	uint32_t w1 = (uint32_t)flags, o1 = (uint32_t)old;
	if (((flags ^ old) >> 32) & 0x80000000u) {
		bool on = (flags >> 63) & 1;
		for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
			if (rnh_t *b = a->ifa_bcast_nh) {
				b->rnh_kflags = on ? b->rnh_kflags | 0x400000u : b->rnh_kflags & ~0x400000u;
				rnh_change(b);
			}
	}
	// The family is reported changed whatever changed: its MTU and flags
	// are what listeners and the replicas read.
	if (((w1 ^ o1) & 0xc) == 0) {
		iff_change(iff);
		return 0;
	}
	bool down = (w1 & 0xc) != 0;
	ifl_t *ifl = iff->iff_ifl;
	int state = 0;
	if (down) {
		state = (ifl->ifl_flags & 0x3) || (ifl->ifl_dev->ifd_flags & 0x3) ? 2 : 1;
		arp_stop_announce(iff);
	} else if (grat_arp_on_ifup && !(ifl->ifl_flags & 0xf) && !(ifl->ifl_dev->ifd_flags & 0xf)) {
		arp_announce(iff);
	}
	if (arp_non_subnetted(iff))
		unnum_routes_follow(iff);
	retype_subnets(iff, down, state);
	iff_change(iff);
	return 0;
}

// Static entries from route requests.
namespace {

constexpr uint8_t SDL_TYPES[] = {6, 7, 8, 9, 15, 37, 250};

// The MAC of a link-level gateway (the kernel's sockaddr_dl: a 12-byte
// head, then name and address), or the error that refuses it.
int gateway_mac(const uint8_t *gw, const uint8_t **mac)
{
	*mac = nullptr;
	if (gw == nullptr)
		return 0;
	auto *sdl = (const struct sockaddr_dl *)gw;
	if (sdl->sdl_family != 18 && sdl->sdl_family != 13)
		return EADDRNOTAVAIL;
	if (sdl->sdl_len < SDL_HDR_LEN)
		return EINVAL;   // too short to hold the head read below
	bool type_ok = false;
	for (uint8_t t : SDL_TYPES)
		type_ok |= sdl->sdl_type == t;
	if (!type_ok)
		return EADDRNOTAVAIL;
	if (sdl->sdl_len < SDL_HDR_LEN + 6 || sdl->sdl_alen != 6 ||
	    sdl->sdl_len < SDL_HDR_LEN + 6 + sdl->sdl_nlen)
		return EINVAL;
	*mac = gw + SDL_HDR_LEN + sdl->sdl_nlen;
	return 0;
}

struct static_req {
	rtb_t *rtb;
	iff_t *iff;
	const struct rt_req *rq;
	rtentry_t **out;
	uint8_t flags;
	const uint8_t *mac;
	bool donor_mode;   // unnumbered, or a family of host addresses
	iff_t *donor;
	int op;
};

bool outside_127(const ifa_t *a, uint8_t l[4])
{
	return in_ifa_local(a, l) == 0 && l[0] != 127;
}

// A borrower's source on its donor: the donor address it is bound to,
// else the donor's current primary address outside net 127.
ifa_t *donor_source(iff_t *iff, iff_t *donor)
{
	const struct iff_unnum *un = iff_unnum_rec(iff);
	if (un != nullptr && un->iff_un_donor_ifa != nullptr)
		return un->iff_un_donor_ifa;
	for (ifa_t *a = donor->iff_ifas; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if ((a->ifa_flags & IFAF_CURRENT_PRIMARY) && outside_127(a, l))
			return a;
	}
	return nullptr;
}

// The scope source and source address of a borrower's new entry for
// addr: the donor's route covering addr, else the host route of the
// donor's source address (a loopback donor's is its local route); ENOENT
// without one.
int donor_scope(iff_t *iff, iff_t *donor, const uint8_t *addr, rtb_t *rtb, rnh_t **scope,
		ifa_t **src)
{
	uint32_t dx = ifl_index(donor);
	rtentry_t *r = arp_ifroute_match(addr, dx, rtb);
	if (r != nullptr && r->rt_nh != nullptr) {
		*scope = r->rt_nh;
		*src = in_nh_ifa(r->rt_nh);
		return 0;
	}
	ifa_t *a = donor_source(iff, donor);
	uint8_t l[4];
	if (a == nullptr || in_ifa_local(a, l) != 0)
		return ENOENT;
	r = arp_donor_route(rtb, l, dx);
	if (r == nullptr || r->rt_nh == nullptr)
		return ENOENT;
	*scope = r->rt_nh;
	*src = a;
	return 0;
}

// A static neighbour of a VRRP address belongs to its group.
void static_vrrp_bind(iff_t *iff, struct arpnh *an, const ifa_t *src, rtentry_t *rt)
{
	if (src == nullptr || src->ifa_vrrp_state == ARP_VRRP_NONE)
		return;
	an->an_vrrp_resolved = 1;
	an->an_vrrp_group = src->ifa_vrrp_group;
	if (arp_vrrp_aware && src->ifa_vrrp_state == ARP_VRRP_MASTER) {
		uint8_t vmac[6];
		arp_vrrp_vmac(src->ifa_vrrp_group, vmac);
		arp_lp(iff)->setlocal(&an->an_rnh, vmac);
	}
	if (rt != nullptr)
		rts_rt_ifstate_change_for_type(rt, 1);
}

// The subnet of a new static entry: a resolve route on the unit, or for
// an unnumbered family the donor's subnet or source address.
int static_scope(static_req &s, rnh_t **scope, ifa_t **src)
{
	const uint8_t *addr = s.rq->rq_prefix;
	rtentry_t *sub = arp_ifroute_match(addr, ifl_index(s.iff), s.rtb);
	if (sub != nullptr && sub->rt_nh != nullptr && sub->rt_nh->rnh_type == RNH_RESOLVE) {
		*scope = sub->rt_nh;
		*src = in_nh_ifa(sub->rt_nh);
		return 0;
	}
	if (!(s.iff->iff_flags & IFF_F_UNNUMBERED) || s.donor == nullptr)
		return EADDRNOTAVAIL;
	rtentry_t *ds = arp_ifroute_match(addr, ifl_index(s.donor), s.rtb);
	if (ds != nullptr && ds->rt_nh != nullptr && ds->rt_nh->rnh_type == RNH_RESOLVE) {
		*scope = ds->rt_nh;
		*src = in_nh_ifa(ds->rt_nh);
		return 0;
	}
	ifa_t *a = nullptr;
	if (IS_REPLICATED() && (s.iff->iff_ifl->ifl_flags & 0x100000)) {
		const struct iff_unnum *un = iff_unnum_rec(s.iff);
		a = un != nullptr ? un->iff_un_donor_ifa : nullptr;
	} else {
		for (ifa_t *x = s.donor->iff_ifas; x != nullptr && a == nullptr; x = x->ifa_next) {
			uint8_t l[4];
			if ((x->ifa_flags & IFAF_CURRENT_PRIMARY) && outside_127(x, l))
				a = x;
		}
	}
	// The address's host route is its local route.
	if (a == nullptr || a->ifa_local_nh == nullptr || a->ifa_local_nh->rnh_rt == nullptr)
		return EADDRNOTAVAIL;
	*scope = a->ifa_local_nh;
	*src = a;
	return 0;
}

// A local master of a member chassis (capability word 7) records a new
// entry's resolution for replication when both the entry's route and
// the resolve route it came from are replicated (carry a record).
void replicate_resolution(struct arpnh *an, const rnh_t *res)
{
	if (qvt_cap_p == nullptr || qvt_cap_p[QVT_CAP_MC_LOCAL_MASTER] == 0)
		return;
	rtentry_t *own = an->an_rnh.rnh_rt, *from = res->rnh_rt;
	if (own == nullptr || from == nullptr || own->rt_ifstate == nullptr ||
	    from->rt_ifstate == nullptr)
		return;
	if (int e = rts_rnh_resolve_ifstate_attach(own, &an->an_rnh, res->rnh_index, nullptr))
		kern_log(LOG_ERR, "%s: resolution of next hop %u not recorded: %d\n", "arp_rtrequest",
			 an->an_rnh.rnh_index, e);
}

int static_new(static_req &s)
{
	const struct rt_req *rq = s.rq;
	bool discard = rq->rq_nh_type == RNH_DISCARD;
	if (discard && ip_rtfind(rq->rq_prefix, 0, 0, 0, 0, s.rtb) != nullptr)
		return EADDRNOTAVAIL;
	rnh_t *res = nullptr, *nh = nullptr;
	ifa_t *src = nullptr;
	if (int e = static_scope(s, &res, &src))
		return e;
	if (s.mac == nullptr && !IS_REPLICATED() && !s.donor_mode)
		return EDESTADDRREQ;
	rtentry_t *rt = nullptr;
	int addroute = rq->rq_type == RTT_USER ? 3 : 1;
	if (int e = arp_rtclone(res, s.iff, src, rq->rq_prefix, s.flags, s.mac, nullptr, nullptr,
				discard, addroute, (int)rq->rq_nh_index, rq->rq_type, &rt, &nh))
		return e;
	auto *an = (struct arpnh *)nh;
	if (s.mac == nullptr) {
		// To be resolved: a replica waits for its master's answer.
		if (IS_REPLICATED()) {
			arp_expire(an, 2);
		} else {
			an->an_retries = (uint16_t)arp_maxtries;
			arp_expire(an, 3);
			arprequest(nh, s.iff);
			if (s.donor_mode)
				arprequest(nh, s.iff);
		}
	} else {
		arp_expire(an, (s.flags & ARPF_PERMANENT) ? 0 : 1);
		if (s.flags & ARPF_PUBLISH)
			arprequest(nh, s.iff);
		if (!discard && !IS_REPLICATED())
			static_vrrp_bind(s.iff, an, src, rt);
	}
	replicate_resolution(an, res);
	if (s.out != nullptr)
		*s.out = rt;
	return 0;
}

// A user entry added over a learned one of a donor-mode family: a user
// route of its own on the same entry.
int donor_user_route(static_req &s, rtentry_t *host, rtentry_t **result)
{
	*result = rt_add(s.rtb, 32, s.rq->rq_prefix, 0, RTT_USER, ifl_index(s.iff), RTF_ARP_USER,
			 host->rt_nh, nullptr);
	return *result != nullptr ? 0 : ENOMEM;
}

// Moves one route of the old entry to the new one; the old route goes.
int move_route(rtb_t *rtb, rtentry_t *rt, rnh_t *nw, rtentry_t **moved)
{
	rtentry_t *n = rt_change(rtb, rt, nw);
	if (n == nullptr)
		return EINVAL;
	rt_change_flags(n, n->rt_flags | RTF_ARP_DISCARD | RTF_ARP_MAC_FILTERED);
	*moved = n;
	rt_free(rt);
	return 0;
}

// A discard entry that did not take its place: its MAC leaves the filter
// (its driver step never ran or failed), then the entry goes.
void drop_new(struct arpnh *an, int delete_route)
{
	iff_t *iff = an->an_rnh.rnh_iff;
	if (arp_delete_mac != nullptr)
		arp_delete_mac(iff->iff_ifl->ifl_dev, an->an_rewrite + an->an_mac_offset,
			       iff->iff_ifl);
	arp_free(an, delete_route, 0);
}

// A published MAC of our own takes a neighbour's place in its routes: a
// new discard entry, the routes changed over to it, the old entry freed
// without touching them.
int discard_over(static_req &s, rtentry_t *host)
{
	auto *old = (struct arpnh *)host->rt_nh;
	rnh_t *o = &old->an_rnh;
	if (o->rnh_uflags & 0x200)
		return EADDRNOTAVAIL;
	if (s.mac == nullptr)
		return EDESTADDRREQ;
	rnh_t *nh = nullptr;
	if (int e = arp_rtclone(o, s.iff, in_nh_ifa(o), s.rq->rq_prefix, s.flags, s.mac, nullptr,
				nullptr, 1, 0, (int)s.rq->rq_nh_index, s.rq->rq_type, nullptr, &nh))
		return e;
	auto *an = (struct arpnh *)nh;
	rtentry_t *own = o->rnh_rt != host ? o->rnh_rt : nullptr, *moved = nullptr;
	if (move_route(s.rtb, host, nh, &moved) != 0) {
		drop_new(an, 0);
		return EINVAL;
	}
	// A second route of the old entry (its own, under a user route)
	// follows; one that cannot is deleted with the old entry.
	rtentry_t *left = nullptr;
	if (own != nullptr && move_route(s.rtb, own, nh, &own) != 0)
		left = own;
	o->rnh_rt = left;
	arp_free(old, left != nullptr, 1);
	if (nh->rnh_rt == nullptr)
		nh->rnh_rt = moved;
	if (int e = driver_nh(1, nh)) {
		if (moved != nh->rnh_rt)
			rt_delete(s.rtb, moved);
		drop_new(an, 1);
		return e;
	}
	arp_expire(an, 0);
	arp_grat_request(nh, s.iff);
	if (s.out != nullptr)
		*s.out = moved;
	return 0;
}

int static_change(static_req &s, rtentry_t *host)
{
	auto *an = (struct arpnh *)host->rt_nh;
	rnh_t *nh = &an->an_rnh;
	const struct iff_link_procs *lp = arp_lp(s.iff);
	if (s.rq->rq_nh_type == RNH_DISCARD)
		return discard_over(s, host);
	rtentry_t *result = host;
	if (s.donor_mode && s.op == 1 && s.rq->rq_type == RTT_USER)
		if (int e = donor_user_route(s, host, &result))
			return e;
	uint8_t cur = nh->rnh_flags & (ARPF_PUBLISH | ARPF_PERMANENT);
	uint8_t flip = (uint8_t)((s.flags ^ cur) & (ARPF_PUBLISH | ARPF_PERMANENT));
	if (s.mac == nullptr && !(flip & ARPF_PERMANENT))
		flip ^= ARPF_PUBLISH;
	if (s.mac == nullptr && flip == 0 && host->rt_type == RTT_USER)
		return EEXIST;
	replica_vrrp_copy(an);
	// A replica told of a neighbour without its MAC waits for the
	// master to resolve it again (aggregate members keep forwarding).
	if (s.mac == nullptr && IS_REPLICATED() && nh->rnh_type == RNH_UNICAST &&
	    !is_aggregate_ifl(s.iff->iff_ifl) && !(s.donor_mode && s.rq->rq_type == RTT_USER)) {
		arp_dequeue(an);
		arp_expire(an, 2);
		arprequest(nh, s.iff);
		arp_unresolve(an);
		if (s.out != nullptr)
			*s.out = result;
		return 0;
	}
	arp_dequeue(an);
	bool rewrote = s.mac != nullptr && lp->setrewrite(s.iff, nh, s.mac, nullptr, nullptr);
	bool driven = false;
	if (nh->rnh_type == RNH_HOLD && an->an_rewrite_len != 0) {
		nh->rnh_type = RNH_UNICAST;
		driven = true;
		if (int e = driver_nh(2, nh)) {
			nh->rnh_type = RNH_HOLD;
			an->an_rewrite_len = 0;
			arp_expire(an, 3);
			return e;
		}
		nh->rnh_output = lp->output;
		arp_flush(an, 0);
	}
	nh->rnh_flags ^= flip;
	if (nh->rnh_flags & ARPF_PERMANENT) {
		arp_expire(an, 0);
	} else if ((flip & ARPF_PERMANENT) && s.mac == nullptr) {
		arp_expire(an, 2);
		arprequest(nh, s.iff);
	} else {
		arp_expire(an, 1);
		// The platform's own routing socket (id 85) hears of the entry
		// again even when nothing changed.
		const struct wek_props_t *p = wek_props_now();
		if (p != nullptr && p->arp_rt_flag && rts_ifstate_sender_rtsid() == 85)
			rts_rnh_ifstate_change(nh);
	}
	// Replication and the hardware hear of a new MAC or new marks.
	if (rewrote || flip != 0) {
		if (!driven)
			if (int e = driver_nh(2, nh))
				return e;
		if (nh->rnh_rt != nullptr)
			rts_rt_ifstate_change_for_typemask(nh->rnh_rt, rewrote ? 3 : 2);
		rnh_change(nh);
	}
	arp_tagged_follow(an);
	if (s.out != nullptr)
		*s.out = result;
	return 0;
}

bool private_table(const rtentry_t *rt)
{
	return rt != nullptr && (rt->rt_table_id == 1 || rt->rt_table_id == 36735);
}

int static_delete(static_req &s, rtentry_t *host)
{
	if (host == nullptr || !is_entry(host->rt_nh))
		return EADDRNOTAVAIL;
	auto *an = (struct arpnh *)host->rt_nh;
	rnh_t *nh = &an->an_rnh;
	// A replica deletes only the entry its master names.
	routecb_t *cb = current_rtcb;
	if (IS_REPLICATED() && cb != nullptr && cb->rtcb_req_flag &&
	    s.rq->rq_nh_index != nh->rnh_index)
		return EINVAL;
	arp_grat_cancel(nh->rnh_index);
	// A replica frees an entry that only its route and its adders hold.
	if (IS_REPLICATED() && (nh->rnh_uflags & 0x200) && !rnh_is_private(nh) &&
	    nh->rnh_refcnt <= 1u + (uint32_t)count_nh_adders(nh)) {
		arp_free(an, 1, 1);
		return 0;
	}
	// Still a gateway of other routes: back to a dynamic entry, unless
	// its route is in a private table (1, 36735).
	if (nh->rnh_refcnt >= 2 && nh->rnh_type != RNH_DISCARD && !private_table(nh->rnh_rt)) {
		bool was = nh->rnh_flags & (ARPF_PUBLISH | ARPF_PERMANENT);
		arp_dequeue(an);
		if (!(nh->rnh_flags & ARPF_PERMANENT))
			an->an_retries = (uint16_t)arp_maxtries;
		nh->rnh_flags &= (uint8_t)~(ARPF_PUBLISH | ARPF_PERMANENT);
		arp_expire(an, IS_REPLICATED() ? 2 : 3);
		arprequest(nh, s.iff);
		if (was) {
			driver_nh(2, nh);
			if (nh->rnh_rt != nullptr)
				rts_rt_ifstate_change_for_type(nh->rnh_rt, 1);
			rnh_change(nh);
		}
		return 0;
	}
	arp_free(an, 1, 1);
	return 0;
}

// With the platform's ARP route property, a static entry takes over from
// a host route for its address on the fabric unit dcfabric.0.
void dcfabric_host_delete(rtb_t *rtb, const uint8_t *addr)
{
	const struct wek_props_t *p = wek_props_now();
	if (p == nullptr || !p->arp_rt_flag)
		return;
	ifd_t *fab = ifd_find("dcfabric", 8);
	ifl_t *ifl = fab != nullptr ? ifl_find(fab, 0) : nullptr;
	rtentry_t *rt = ifl != nullptr ? ip_rtfind(addr, 0xc9, ifl->ifl_index, 0, 0, rtb) : nullptr;
	if (rt == nullptr || rt->rt_plen != 32 || rt->rt_ifindex != ifl->ifl_index)
		return;
	if (is_entry(rt->rt_nh) && rt->rt_nh->rnh_rt == rt)
		arp_free((struct arpnh *)rt->rt_nh, 1, 1);
	else
		rt_delete(rtb, rt);
}

// Unnumbered families take user entries only (a replica any), and
// delete all but those; families of host addresses are their own donors.
int donor_mode_rules(static_req &s, int op)
{
	bool unnum = (uint32_t)s.iff->iff_flags & IFF1_UNNUMBERED;
	s.donor_mode = unnum || ext(s.iff)->ie_host_addrs != 0;
	if (!s.donor_mode)
		return 0;
	if (unnum) {
		if (op == 1 || op == 2) {
			if (s.rq->rq_type != RTT_USER && !IS_REPLICATED())
				return EOPNOTSUPP;
		} else if (op == 3) {
			if (s.rq->rq_type == RTT_USER)
				return EOPNOTSUPP;
		} else {
			return EOPNOTSUPP;
		}
	}
	s.donor = arp_donor_of(s.iff);
	return s.donor != nullptr ? 0 : ENOENT;
}

} // namespace

extern "C" int arp_rtrequest(int op, void *arg)
{
	auto *ir = (struct rt_iff_req *)arg;
	const struct rt_req *rq = ir->ir_req;
	if (rq->rq_plen != 32 ||
	    (rq->rq_type != RTT_USER && rq->rq_type != RT_HOST && rq->rq_type != RT_HOST_DOWN) ||
	    (rq->rq_nh_type != RNH_DISCARD && rq->rq_nh_type != RNH_UNICAST))
		return EADDRNOTAVAIL;
	uint32_t ifx = rq->rq_nh_ifindex != 0 ? rq->rq_nh_ifindex : rq->rq_ifindex;
	iff_t *iff = ip_ifl_family(ifx);
	if (iff == nullptr)
		return EINVAL;
	static_req s{ir->ir_rtb, iff,     rq, ir->ir_out, (uint8_t)(rq->rq_nh_flags & 0x60),
		     nullptr,   false,   nullptr, op};
	if (int e = donor_mode_rules(s, op))
		return e;
	// A replica deletes the published MAC its master names, marks or not.
	if (rq->rq_nh_type == RNH_DISCARD && s.flags != 0x60 && !(op == 3 && IS_REPLICATED()))
		return EINVAL;
	rtentry_t *host = arp_host_rt(rq->rq_prefix, 0xc9, ifx, s.rtb);
	if (host != nullptr && !is_entry(host->rt_nh))
		return EADDRNOTAVAIL;
	switch (op) {
	case 1:
	case 2: {
		if (int e = gateway_mac(rq->rq_gw, &s.mac))
			return e;
		// Made permanent without a MAC: only an entry that has one.
		if (s.mac == nullptr && (s.flags & ARPF_PERMANENT) &&
		    (host == nullptr || (host->rt_nh->rnh_type != RNH_UNICAST &&
					 host->rt_nh->rnh_type != RNH_DISCARD)))
			return EDESTADDRREQ;
		if (s.flags == ARPF_PUBLISH)
			return EINVAL;
		if (host != nullptr && rq->rq_type == RTT_USER && op == 1 &&
		    ip_rtfind(rq->rq_prefix, RTT_USER, ifx, 0, 0, s.rtb) != nullptr)
			return EEXIST;
		int e = host != nullptr ? static_change(s, host) : static_new(s);
		if (e == 0)
			dcfabric_host_delete(s.rtb, rq->rq_prefix);
		return e;
	}
	case 3:
		return static_delete(s, host);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

// The family's extended-token next hop, made once.
int token_nhrequest(rtb_t *t, iff_t *iff, int kind, uint32_t flags, uint32_t index,
		    rnh_t **out)
{
	if (kind != RNH_UNICAST) {
		kern_log(LOG_ERR, "%s: nhtype is %d\n", "arp_nhrequest", kind);
		return EOPNOTSUPP;
	}
	struct in_ether_ext *e = ext(iff);
	if (e->ie_token_nh != nullptr) {
		*out = e->ie_token_nh;
		return 0;
	}
	auto *nh = (rnh_t *)malloc(sizeof(rnh_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO);
	if (nh == nullptr)
		return ENOMEM;
	if (int err = rnh_index_alloc(nh, index, 8)) {
		free(nh, M_RTNEXTHOP);
		return err;
	}
	nh->rnh_output = ifoutput_discard;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_af = t != nullptr ? t->rtb_af : 2;
	nh->rnh_table_id = t != nullptr ? t->rtb_id : iff->iff_table_id;
	nh->rnh_uflags = 0x8;
	nh->rnh_kflags |= 0x40000 | flags;
	uint32_t token = 0;
	if (int err = rnh_mc_uc_token_alloc_rep(nh, &token)) {
		rnh_free(nh);
		return err;
	}
	nh->rnh_hw_id = token;
	rnh_attach(nh);
	e->ie_token_nh = nh;
	*out = nh;
	return 0;
}

// Bits of the address in a socket address, as far as the table's keys go.
unsigned addr_bits(const struct sockaddr *sa, const rtb_t *t)
{
	const struct route_procs *p = t->rtb_procs;
	unsigned off = p != nullptr ? p->rp_addroff : 4, max = p != nullptr ? p->rp_addrbits : 32;
	unsigned bits = sa->sa_len > off ? (sa->sa_len - off) * 8u : 0;
	return bits < max ? bits : max;
}

// A replica applying its master's request for a neighbour of a donor-mode
// family: an unresolved entry under the donor's route for it, or under
// the route of the donor's source address.
int replica_nhrequest(rtb_t *t, iff_t *iff, const struct sockaddr *sa, uint32_t index, void *tag,
		      rnh_t **out)
{
	if (!IS_REPLICATED() || t == nullptr || sa == nullptr || !arp_non_subnetted(iff))
		return EOPNOTSUPP;
	if (addr_bits(sa, t) != 32)
		return EINVAL;
	unsigned off = t->rtb_procs != nullptr ? t->rtb_procs->rp_addroff : 4;
	const uint8_t *addr = (const uint8_t *)sa + off;
	iff_t *donor = arp_donor_of(iff);
	if (donor == nullptr)
		return ENOENT;
	rnh_t *scope = nullptr;
	ifa_t *src = nullptr;
	if (int e = donor_scope(iff, donor, addr, t, &scope, &src))
		return e;
	rnh_t *nh = nullptr;
	if (int e = arp_rtclone(scope, iff, src, addr, 0, nullptr, nullptr, tag, 0, 1, (int)index, 0,
				nullptr, &nh))
		return e;
	*out = nh;
	return 0;
}

} // namespace

// Next-hop requests: the extended-token next hop of a family, and on a
// replica the neighbours of donor-mode families.
extern "C" int arp_nhrequest(void *rtb, iff_t *iff, int kind, uint32_t flags, uint32_t,
			     struct sockaddr *gw, uint32_t index, uint32_t, uint8_t, void *,
			     void *tag, rnh_t **out)
{
	*out = nullptr;
	if (iff == nullptr || iff->iff_af != 2)
		panic("arp_nhrequest");
	if (flags & 0x100)
		return token_nhrequest((rtb_t *)rtb, iff, kind, flags, index, out);
	return replica_nhrequest((rtb_t *)rtb, iff, gw, index, tag, out);
}
