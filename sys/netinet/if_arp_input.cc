// ARP input: the netisr handler drains the ARP input queue within a
// packet and time budget; each packet is checked, its sender learned or
// refreshed, address conflicts reported, and requests for the router's
// own, published and proxied addresses answered.

#include "net/link/if_ether.h"
#include "net/if/if_unnum.h"
#include "net/if/if_var.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
uint32_t arp_stats[ARP_NSTATS];
int arp_max_intr_pkts = 600, arp_intr_sched_slot_percent = 75, arp_max_intr_usecs;
int arp_passive_learning, arp_proxyall, arp_proxy_arp_reply_for_default;
int arp_no_proxy_arp_overwrite;
const struct iff_link_procs *arp_lp(const iff_t *iff);
bool is_entry(const rnh_t *nh);
int driver_nh(int op, rnh_t *nh);
rtb_t *arp_iff_rtb(const iff_t *iff);
int serve_vrrp_arp_request(ifa_t *ifa, int *use_vmac, uint8_t *mac) __attribute__((weak));
}

namespace {

constexpr int ARP_LEN = 28;
constexpr uint8_t IFL_TYPE_64B = 41;
constexpr uint64_t IFF2_NOARP = 0x8000ull << 32, IFF2_NOLEARN = 0x100000ull << 32;
constexpr uint32_t IFF2_VRRP_PROXY = 0x200000;
constexpr uint32_t IFL_F_PROXY_ARP = 0x100000;
constexpr uint32_t IFD_F_GRAT_REPLY = 0x20, IFD_F_NO_GRAT = 0x40;

bool group(const uint8_t *mac)
{
	return mac[0] & 1;
}
bool zero(const uint8_t *p, int n)
{
	for (int i = 0; i < n; i++)
		if (p[i] != 0)
			return false;
	return true;
}

struct pkt {
	iff_t *iff;
	ifl_t *ifl;
	ifd_t *dev;
	rtb_t *rtb;
	struct mbuf *m;
	uint8_t *ar;
	uint16_t op;
	uint8_t sha[6], spa[4], tha[6], tpa[4];
	const uint8_t *own;       // the interface's MAC
	int proxy;
	// An unnumbered family, or one of host addresses, answers for the
	// addresses of its donor (itself for host addresses).
	bool unnum, hostaddrs, via_donor;
	iff_t *donor;
	uint32_t donor_ifx;
	bool probe, local, published, discard, elsewhere, passive, grat_req, grat_reply;
	rtentry_t *src_rt, *tgt_rt;
	const void *l2;           // the received layer-2 header, or NULL
};

void drop(pkt &p, int word)
{
	if (word >= 0)
		arp_stats[word]++;
	m_freem(p.m);
	p.m = nullptr;
}

bool checks(pkt &p)
{
	const uint8_t *a = p.ar;
	if (be16dec(a) != 1 || be16dec(a + 2) != 0x0800) {
		drop(p, 10);
		return false;
	}
	p.op = be16dec(a + 6);
	if (p.op != 1 && p.op != 2) {
		drop(p, 11);
		return false;
	}
	if (p.op == 1 && p.unnum)
		arp_stats[32]++;
	if (a[5] != 4) {
		drop(p, 12);
		return false;
	}
	if (a[4] != 6) {
		drop(p, 13);
		return false;
	}
	memcpy(p.sha, a + 8, 6);
	memcpy(p.spa, a + 14, 4);
	memcpy(p.tha, a + 18, 6);
	memcpy(p.tpa, a + 24, 4);
	if (group(p.sha)) {
		drop(p, 14);
		return false;
	}
	if (zero(p.sha, 6)) {
		drop(p, 27);
		return false;
	}
	if (p.op == 2 && !(p.dev->ifd_flags & IFD_F_GRAT_REPLY)) {
		if (group(p.tha)) {
			drop(p, 15);
			return false;
		}
		if (memcmp(p.tha, p.sha, 6) == 0 && memcmp(p.spa, p.tpa, 4) == 0) {
			drop(p, -1);
			return false;
		}
	}
	if (memcmp(p.sha, p.own, 6) == 0) {
		drop(p, 16);
		return false;
	}
	return true;
}

// Step 2: the donor of an unnumbered family or of one holding host
// addresses must exist.
bool find_donor(pkt &p)
{
	p.unnum = (p.iff->iff_flags & IFF_F_UNNUMBERED) != 0;
	auto *e = (const struct in_ether_ext *)p.iff->iff_ext;
	p.hostaddrs = !p.unnum && e != nullptr && e->ie_host_addrs != 0;
	if (!p.unnum && !p.hostaddrs)
		return true;
	const struct iff_unnum *un = iff_unnum_rec(p.iff);
	uint32_t idx = p.hostaddrs ? p.ifl->ifl_index : un != nullptr ? un->iff_un_donor_idx : 0;
	p.donor = idx != 0 ? ip_ifl_family(idx) : nullptr;
	if (p.donor == nullptr) {
		drop(p, 3);
		return false;
	}
	p.donor_ifx = idx;
	return true;
}

// An address of the family whose local address is addr, or NULL.
ifa_t *ifa_with(iff_t *iff, const uint8_t *addr)
{
	for (ifa_t *a = iff != nullptr ? iff->iff_ifas : nullptr; a != nullptr; a = a->ifa_next) {
		uint8_t l[4];
		if (in_ifa_local(a, l) == 0 && memcmp(l, addr, 4) == 0)
			return a;
	}
	return nullptr;
}

// Step 7 for unnumbered families: the sender's own entry on this unit,
// else its subnet on the donor's unit; no subnet is no refusal.
bool sender_unnum(pkt &p)
{
	uint32_t ifx = p.ifl->ifl_index;
	if (p.op == 1)
		p.src_rt = arp_host_rt(p.spa, 0xc9, ifx, p.rtb);
	if (p.src_rt == nullptr) {
		if (p.unnum) {
			ifx = p.donor_ifx;
			p.via_donor = true;
			arp_stats[p.op == 1 ? 33 : 34]++;
		}
		p.src_rt = arp_ifroute_match(p.spa, ifx, p.rtb);
		// A claim of one of the donor's own addresses: a loopback
		// donor's have local routes only, on no unit.
		if (p.unnum && (p.src_rt == nullptr || p.src_rt->rt_plen != 32) &&
		    ifa_with(p.donor, p.spa) != nullptr)
			if (rtentry_t *own = arp_donor_route(p.rtb, p.spa, ifx))
				p.src_rt = own;
	}
	if (p.src_rt != nullptr && p.src_rt->rt_type == 2)
		p.src_rt = nullptr;
	if (p.src_rt == nullptr && !p.unnum) {
		drop(p, 17);
		return false;
	}
	return true;
}

// Step 7: the sender's subnet (or its own host route).
bool sender(pkt &p)
{
	p.probe = zero(p.spa, 4);
	if (p.probe) {
		p.proxy = 0;
		return true;
	}
	if (p.unnum || p.hostaddrs)
		return sender_unnum(p);
	uint32_t ifx = p.ifl->ifl_index;
	p.src_rt = arp_unit_host_route(p.rtb, p.spa, ifx);
	if (p.src_rt == nullptr)
		p.src_rt = arp_ifroute_match(p.spa, ifx, p.rtb);
	if (p.src_rt == nullptr && (p.ifl->ifl_arp_flags & 0x100)) {
		rtentry_t *r = ip_rtmatch(1, p.spa, 0, p.rtb);
		if (r != nullptr && r->rt_nh != nullptr && r->rt_nh->rnh_iff != nullptr &&
		    r->rt_nh->rnh_iff->iff_ifl == p.ifl)
			p.src_rt = r;
	}
	if (p.src_rt == nullptr || p.src_rt->rt_type == 2) {
		drop(p, 17);
		return false;
	}
	return true;
}


// Step 8 for unnumbered families: the donor's addresses are the
// targets; a family bound to one donor address answers for it alone.
rtentry_t *target_unnum(pkt &p)
{
	if (p.op != 1)
		return arp_donor_route(p.rtb, p.tpa, p.donor_ifx);
	const struct iff_unnum *un = iff_unnum_rec(p.iff);
	// A family told to answer for any local address asks for the
	// router's local route of the target, whatever unit holds it.
	bool any = un != nullptr && un->iff_un_option != 0;
	rtentry_t *r = any ? ip_rtfind(p.tpa, 167, 0, 0, 0, p.rtb)
			   : arp_donor_route(p.rtb, p.tpa, p.donor_ifx);
	ifa_t *only = un != nullptr && !any ? un->iff_un_donor_ifa : nullptr;
	if (r != nullptr && only != nullptr && ifa_with(p.donor, p.tpa) != only)
		r = nullptr;
	return r != nullptr ? r : ip_rtfind(p.tpa, 1, p.ifl->ifl_index, 0, 0, p.rtb);
}

// Step 8: what the target is to this router.
bool target(pkt &p)
{
	p.tgt_rt = p.unnum || p.hostaddrs ? target_unnum(p)
					  : arp_unit_host_route(p.rtb, p.tpa, p.ifl->ifl_index);
	if (p.tgt_rt != nullptr && p.tgt_rt->rt_nh != nullptr) {
		rnh_t *nh = p.tgt_rt->rt_nh;
		p.local = nh->rnh_type == RNH_LOCAL;
		p.published = (nh->rnh_flags & ARPF_PUBLISH) &&
			      (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_DISCARD);
		p.discard = nh->rnh_type == RNH_DISCARD;
		return true;
	}
	p.tgt_rt = nullptr;
	rtentry_t *r = ip_rtmatch(1, p.tpa, 0, p.rtb);
	if (r != nullptr && (r->rt_flags & 0x200)) {
		rnh_t *nh = r->rt_nh;
		if (nh != nullptr && nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != p.ifl) {
			p.elsewhere = true;
		} else if (p.probe) {
			drop(p, -1);
			return false;
		}
	} else if (arp_passive_learning) {
		p.passive = true;
	}
	return true;
}

// A rewrite-less reply to a sender the cache does not keep.
void answer(pkt &p, const uint8_t *addr, const uint8_t *mac, int word)
{
	uint8_t dst[6];
	memcpy(dst, p.sha, 6);
	struct mbuf *m = p.m;
	p.m = nullptr;
	if (word >= 0)
		arp_stats[word]++;
	arp_reply(p.iff, dst, m, addr, mac);
}

bool on_irb(const pkt &p);

// The sender claims one of our addresses. False when the packet goes on
// as an ordinary one (an IRB unit aware of VRRP, where the group's other
// routers share the addresses).
bool conflict(pkt &p)
{
	static struct timeval last;
	static bool logged;
	// An address of ours with a MAC of its own: claims of it are its own
	// frames seen again (or another router sharing it), not a conflict.
	if (p.src_rt != nullptr && arp_own_mac(p.src_rt->rt_nh, p.iff) != nullptr) {
		drop(p, -1);
		return true;
	}
	if (on_irb(p)) {
		if (arp_vrrp_aware)
			return false;
		drop(p, -1);
		return true;
	}
	arp_stats[19]++;
	struct timeval now;
	microtime(&now);
	if (!logged || now.tv_sec - last.tv_sec >= 60) {
		logged = true;
		last = now;
		uint32_t ina;
		memcpy(&ina, p.spa, 4);
		kern_log(LOG_ERR,
			 "KERN_ARP_DUPLICATE_ADDR: duplicate IP address %s! sent from address: "
			 "%02x:%02x:%02x:%02x:%02x:%02x (error count = %u)\n",
			 inet_ntoa(ina), p.sha[0], p.sha[1], p.sha[2], p.sha[3], p.sha[4], p.sha[5],
			 arp_stats[19]);
	}
	if (p.grat_req && !(p.dev->ifd_flags & IFD_F_NO_GRAT))
		answer(p, p.spa, p.own, -1);
	else
		drop(p, -1);
	return true;
}

// The sender's entry, once learned or refreshed, and its source address.
struct arpnh *sender_entry(pkt &p)
{
	rtentry_t *r = arp_unit_host_route(p.rtb, p.spa, p.ifl->ifl_index);
	rnh_t *nh = r != nullptr ? r->rt_nh : nullptr;
	return nh != nullptr && nh->rnh_type == RNH_UNICAST && nh->rnh_iff == p.iff
		       ? (struct arpnh *)nh
		       : nullptr;
}

ifa_t *vrrp_source(pkt &p, struct arpnh *an)
{
	if (an != nullptr && an->an_rnh.rnh_ll != nullptr)
		return (ifa_t *)an->an_rnh.rnh_ll;
	return p.src_rt != nullptr ? in_nh_ifa(p.src_rt->rt_nh) : nullptr;
}

bool is_group_vmac(const uint8_t *mac, const ifa_t *src)
{
	uint8_t vmac[6];
	arp_vrrp_vmac(src->ifa_vrrp_group, vmac);
	return memcmp(mac, vmac, 6) == 0;
}

// A neighbour of a local or discard target whose source address is in a
// VRRP group is bound to the group (passive learning binds for a backup
// only); the master's neighbours send with the virtual MAC when asked to.
void vrrp_bind(pkt &p)
{
	bool direct = p.local || p.discard;
	if (!direct && !p.passive)
		return;
	struct arpnh *an = sender_entry(p);
	ifa_t *src = vrrp_source(p, an);
	if (an == nullptr || src == nullptr || (an->an_rnh.rnh_flags & ARPF_PERMANENT))
		return;
	uint8_t st = src->ifa_vrrp_state;
	bool bind = direct ? st == ARP_VRRP_MASTER || st == ARP_VRRP_BACKUP : st == ARP_VRRP_BACKUP;
	if (!bind)
		return;
	bool changed = !an->an_vrrp_resolved || an->an_vrrp_group != src->ifa_vrrp_group;
	an->an_vrrp_resolved = 1;
	an->an_vrrp_group = src->ifa_vrrp_group;
	if (arp_vrrp_aware && st == ARP_VRRP_MASTER) {
		uint8_t vmac[6];
		arp_vrrp_vmac(src->ifa_vrrp_group, vmac);
		arp_lp(p.iff)->setlocal(&an->an_rnh, vmac);
		driver_nh(2, &an->an_rnh);
		rnh_change(&an->an_rnh);
	}
	if (changed && an->an_rnh.rnh_rt != nullptr)
		rts_rt_ifstate_change_for_type(an->an_rnh.rnh_rt, 1);
}

// A reply from the group's own virtual MAC is another router of the
// group answering for us.
bool vrrp_own_reply(pkt &p, struct arpnh *an)
{
	ifa_t *src = vrrp_source(p, an);
	if (p.op != 2 || !(p.local || p.discard) || src == nullptr ||
	    src->ifa_vrrp_state == ARP_VRRP_NONE || !is_group_vmac(p.sha, src))
		return false;
	kern_log(LOG_DEBUG, "%s: dropping arp reply for vrrp group %d\n", "in_arpinput",
		 src->ifa_vrrp_group);
	drop(p, -1);
	return true;
}

// An existing entry heard from again.
void refresh(pkt &p, struct arpnh *an)
{
	rnh_t *nh = &an->an_rnh;
	if (nh->rnh_flags & ARPF_PERMANENT)
		return;
	const struct iff_link_procs *lp = arp_lp(p.iff);
	if (nh->rnh_type == RNH_HOLD) {
		lp->setrewrite(p.iff, nh, p.sha, p.dev, p.l2);
		nh->rnh_type = RNH_UNICAST;
		if (driver_nh(2, nh) != 0) {
			an->an_rewrite_len = 0;
			nh->rnh_type = RNH_HOLD;
			drop(p, -1);
			return;
		}
		arp_dequeue(an);
		nh->rnh_output = lp->output;
		arp_flush(an, 0);
		arp_expire(an, 1);
		rnh_change(nh);
		if (nh->rnh_rt != nullptr)
			rts_rt_ifstate_change_for_typemask(nh->rnh_rt, 3);
		arp_tagged_follow(an);
		return;
	}
	arp_dequeue(an);
	int changed = lp->setrewrite(p.iff, nh, p.sha, p.dev, p.l2);
	arp_expire(an, 1);
	if (changed) {
		driver_nh(2, nh);
		rnh_change(nh);
		if (nh->rnh_rt != nullptr)
			rts_rt_ifstate_change_for_typemask(nh->rnh_rt, 3);
		arp_tagged_follow(an);
	}
}

bool on_irb(const pkt &p)
{
	return p.dev->ifd_media.ifm_porttype == 80;
}

// An IRB unit's configured MAC, or NULL.
const uint8_t *irb_mac(const pkt &p)
{
	return on_irb(p) && p.ifl->ifl_irb_mac_set ? p.ifl->ifl_irb_mac : nullptr;
}

bool may_learn(const pkt &p)
{
	return p.local || p.discard || p.grat_reply || arp_proxyall || p.elsewhere ||
	       p.published || p.proxy != 0 || p.passive;
}

// The rules every new sender passes before it is learned; src is the
// address the entry would send from.
bool may_clone(pkt &p, const ifa_t *src)
{
	if (!may_learn(p)) {
		drop(p, 21);
		return false;
	}
	if (arp_cache_size_threshold != 0 && arp_cache_size > arp_cache_size_threshold &&
	    (p.op == 1 || p.grat_reply)) {
		arp_stats[26]++;
		return false;
	}
	if ((p.iff->iff_flags & IFF2_NOLEARN) || ipnoneighborlearn) {
		if (p.op == 2)
			drop(p, 2);
		return false;
	}
	if (arp_no_proxy_arp_overwrite) {
		rtentry_t *r = ip_rtmatch(1, p.spa, 0, p.rtb);
		if (r != nullptr && (r->rt_flags & 0x200)) {
			drop(p, -1);
			return false;
		}
	}
	if (arp_vrrp_aware && src != nullptr && src->ifa_vrrp_state == ARP_VRRP_MASTER &&
	    is_group_vmac(p.sha, src)) {
		drop(p, -1);
		return false;
	}
	if (irb_mac(p) != nullptr && memcmp(p.sha, irb_mac(p), 6) == 0) {
		drop(p, -1);
		return false;
	}
	return true;
}

// A resolved entry for the sender under scope, sending from src.
void clone_entry(pkt &p, rnh_t *scope, ifa_t *src)
{
	rtentry_t *rt = nullptr;
	rnh_t *nh = nullptr;
	if (arp_rtclone(scope, p.iff, src, p.spa, 0, p.sha, p.l2, nullptr, 0, 1, 0, 0, &rt,
			&nh) != 0) {
		drop(p, -1);
		return;
	}
	arp_expire((struct arpnh *)nh, 1);
	if (p.unnum)
		arp_stats[p.op == 1 ? 35 : 36]++;
}

// A sender on a resolve subnet: learned when the rules allow it.
void learn(pkt &p)
{
	rnh_t *res = p.src_rt->rt_nh;
	if (may_clone(p, in_nh_ifa(res)))
		clone_entry(p, res, in_nh_ifa(res));
}

// Step 11: a sender of an unnumbered family outside every subnet of its
// own is learned from the donor address it asked for (or the family's
// designated address when proxying), under that address's host route.
void learn_via_donor(pkt &p)
{
	ifa_t *src = ifa_with(p.donor, p.tpa);
	const struct iff_unnum *un = iff_unnum_rec(p.iff);
	if (src == nullptr && (p.proxy != 0 || (un != nullptr && un->iff_un_option != 0)))
		src = iff_primary_addr(p.iff);
	uint8_t l[4];
	rtentry_t *hr = src != nullptr && in_ifa_local(src, l) == 0
				? arp_donor_route(p.rtb, l, p.donor_ifx)
				: nullptr;
	if (hr == nullptr || hr->rt_nh == nullptr) {
		drop(p, 17);
		return;
	}
	if (may_clone(p, src))
		clone_entry(p, hr->rt_nh, src);
}

const uint8_t *entry_mac(rnh_t *nh)
{
	auto *an = (struct arpnh *)nh;
	return an->an_rewrite_len != 0 ? an->an_rewrite + an->an_mac_offset : nullptr;
}

// Steps 10 and 11: the sender's route decides.
void update(pkt &p)
{
	if (p.probe)
		return;
	if (p.src_rt == nullptr) {
		learn_via_donor(p);
		if (p.m != nullptr && p.op == 2)
			drop(p, 2);
		return;
	}
	rnh_t *nh = p.src_rt->rt_nh;
	switch (nh != nullptr ? nh->rnh_type : 255) {
	case RNH_UNICAST:
	case RNH_HOLD:
		// An entry of the donor's unit is not this family's neighbour.
		if (p.via_donor) {
			learn_via_donor(p);
			break;
		}
		if (nh->rnh_type == RNH_HOLD && !(p.local || p.grat_req || p.passive)) {
			drop(p, 21);
			return;
		}
		// A neighbour announcing the address it holds, as we know it:
		// proxy mode 1 would answer it with our MAC for its address.
		if (p.proxy == 1 && p.grat_req && nh->rnh_iff != nullptr &&
		    nh->rnh_iff->iff_ifl == p.ifl && entry_mac(nh) != nullptr &&
		    memcmp(entry_mac(nh), p.sha, 6) == 0) {
			drop(p, -1);
			return;
		}
		if (vrrp_own_reply(p, (struct arpnh *)nh))
			return;
		refresh(p, (struct arpnh *)nh);
		if (p.m != nullptr)
			vrrp_bind(p);
		break;
	case RNH_RESOLVE:
		learn(p);
		if (p.m != nullptr)
			vrrp_bind(p);
		break;
	case RNH_LOCAL:
		return;   // a claim of ours that conflict() let through: nothing to learn
	case RNH_DISCARD:
		drop(p, 17);
		return;
	default:
		drop(p, 18);
		return;
	}
	if (p.m != nullptr && p.op == 2)
		drop(p, 2);
}

// A route to the target that proxy rules accept.
bool proxied(pkt &p, int mode)
{
	rtentry_t *r = ip_rtmatch(1, p.tpa, 0, p.rtb);
	rnh_t *nh = r != nullptr ? r->rt_nh : nullptr;
	if (nh == nullptr || (r->rt_plen == 0 && !arp_proxy_arp_reply_for_default) ||
	    nh->rnh_type == RNH_DISCARD || nh->rnh_type == RNH_REJECT || p.src_rt == nullptr)
		return false;
	if (mode == 2) {
		if (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_BCAST)
			return false;
		if (r->rt_ifindex == p.ifl->ifl_index &&
		    (nh->rnh_type == RNH_RESOLVE || nh->rnh_type == RNH_HOLD))
			return false;
	}
	return true;
}

// An answer on behalf of another router: a VRRP address's state says
// which MAC answers, or that the backup keeps quiet.
void vrrp_answer(pkt &p, int word, int refused)
{
	if ((p.iff->iff_flags & IFF_F_UNNUMBERED) || serve_vrrp_arp_request == nullptr) {
		answer(p, p.tpa, p.own, word);
		return;
	}
	struct arpnh *an = sender_entry(p);
	ifa_t *src = vrrp_source(p, an);
	if (src == nullptr) {
		answer(p, p.tpa, p.own, word);
		return;
	}
	if (an != nullptr && src->ifa_vrrp_state != ARP_VRRP_NONE &&
	    (!an->an_vrrp_resolved || an->an_vrrp_group != src->ifa_vrrp_group)) {
		an->an_vrrp_resolved = 1;
		an->an_vrrp_group = src->ifa_vrrp_group;
		if (an->an_rnh.rnh_rt != nullptr)
			rts_rt_ifstate_change_for_type(an->an_rnh.rnh_rt, 1);
	}
	uint8_t mac[6];
	memcpy(mac, p.own, 6);
	int vmac = 0;
	if (!serve_vrrp_arp_request(src, &vmac, mac)) {
		drop(p, refused);
		return;
	}
	answer(p, p.tpa, mac, word);
}

// VRRP proxy resolution (family flag 0x200000, awareness on): a target
// on the sender's own unit that is not resolved yet is resolved here, and
// the group's routers do not answer for it. True when it took the packet.
bool vrrp_proxy_resolution(pkt &p)
{
	if (!arp_vrrp_aware || !((p.iff->iff_flags >> 32) & IFF2_VRRP_PROXY))
		return false;
	rtentry_t *r = ip_rtmatch(1, p.tpa, 0, p.rtb);
	rnh_t *nh = r != nullptr ? r->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl != p.ifl ||
	    (nh->rnh_type != RNH_RESOLVE && nh->rnh_type != RNH_HOLD))
		return false;
	if (nh->rnh_type == RNH_RESOLVE) {
		rtentry_t *made = nullptr;
		(void)arp_resolve(nullptr, nh, nullptr, 32, p.tpa, &made);
	}
	drop(p, -1);
	return true;
}

bool proxyall_ok(pkt &p)
{
	rtentry_t *r = ip_rtmatch(1, p.tpa, 0, p.rtb);
	rnh_t *nh = r != nullptr ? r->rt_nh : nullptr;
	if (nh == nullptr)
		return false;
	bool kind = nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_DISCARD ||
		    (r->rt_type >= 7 && r->rt_type <= 12);
	return kind && nh->rnh_iff != nullptr && nh->rnh_iff != p.iff;
}

void reply_rules(pkt &p)
{
	if (p.m == nullptr || p.op != 1)
		return;
	if (p.local) {
		const uint8_t *mac = arp_own_mac(p.tgt_rt->rt_nh, p.iff);
		if (mac == nullptr)
			mac = irb_mac(p) != nullptr ? irb_mac(p) : p.own;
		answer(p, p.tpa, mac, 1);
	} else if (p.published && entry_mac(p.tgt_rt->rt_nh) != nullptr) {
		uint8_t mac[6];
		memcpy(mac, entry_mac(p.tgt_rt->rt_nh), 6);
		answer(p, p.tpa, mac, 1);
	} else if (p.elsewhere) {
		vrrp_answer(p, 7, 8);
	} else if (p.proxy != 0) {
		if (!proxied(p, p.proxy))
			drop(p, p.proxy == 1 ? 8 : 9);
		else if (!vrrp_proxy_resolution(p))
			vrrp_answer(p, p.proxy == 1 ? 5 : 6, p.proxy == 1 ? 8 : 9);
	} else if (arp_proxyall && !p.probe) {
		if (proxyall_ok(p))
			answer(p, p.tpa, p.own, 7);
		else
			drop(p, 8);
	} else {
		drop(p, 21);
	}
}

} // namespace

extern "C" {

void in_arpinput(iff_t *iff, struct mbuf *m, const void *l2)
{
	if (iff->iff_flags & IFF2_NOARP) {
		m_freem(m);
		return;
	}
	pkt p{};
	p.iff = iff;
	p.ifl = iff->iff_ifl;
	p.dev = p.ifl->ifl_dev;
	p.rtb = arp_iff_rtb(iff);
	p.m = m;
	p.l2 = l2;
	if (!find_donor(p))
		return;
	arp_stats[0]++;
	if ((p.ifl->ifl_flags & IFL_F_PROXY_ARP) != 0)
		p.proxy = (p.ifl->ifl_arp_flags & 0x8) ? 1 : (p.ifl->ifl_arp_flags & 0x10) ? 2 : 0;
	if (m->m_len < ARP_LEN && (m = m_pullup(m, ARP_LEN)) == nullptr) {
		arp_stats[4]++;
		return;
	}
	p.m = m;
	p.ar = mtod(m, uint8_t *);
	p.own = arp_lp(iff)->getenaddr(iff);
	if (p.rtb == nullptr) {
		drop(p, 3);
		return;
	}
	if (!checks(p) || !sender(p) || !target(p))
		return;
	bool same = memcmp(p.spa, p.tpa, 4) == 0;
	p.grat_reply = p.op == 2 && (group(p.tha) || memcmp(p.tha, p.sha, 6) == 0) && same &&
		       !p.local;
	p.grat_req = p.op == 1 && same;
	if (p.grat_req && (p.dev->ifd_flags & IFD_F_NO_GRAT)) {
		drop(p, 21);
		return;
	}
	// A sender claiming our own address is a conflict whatever it asks.
	if (!p.probe && p.src_rt != nullptr && p.src_rt->rt_nh != nullptr &&
	    p.src_rt->rt_nh->rnh_type == RNH_LOCAL && conflict(p))
		return;
	if ((p.iff->iff_flags & IFF2_NOLEARN) || ipnoneighborlearn) {
		if (p.op == 2 && !p.probe) {
			drop(p, 2);
			return;
		}
	}
	update(p);
	reply_rules(p);
}

int arp_reply(iff_t *iff, const uint8_t *dst_mac, struct mbuf *m, const uint8_t *addr,
	      const uint8_t *mac)
{
	if (iff->iff_flags & IFF2_NOARP) {
		m_freem(m);
		return 0;
	}
	int len = iff->iff_ifl->ifl_type == IFL_TYPE_64B ? 64 : ARP_LEN;
	if (m->m_next != nullptr) {
		m_freem(m->m_next);
		m->m_next = nullptr;
	}
	if (m->m_len < len && m_trailingspace(m) < len - m->m_len) {
		m_freem(m);
		return ENOBUFS;
	}
	uint8_t *a = mtod(m, uint8_t *);
	// The bytes past the ARP packet go out as zeros, not as the buffer
	// held them.
	if (len > ARP_LEN)
		memset(a + ARP_LEN, 0, len - ARP_LEN);
	m->m_len = m->m_pkthdr.len = len;
	be16enc(a + 6, 2);
	memcpy(a + 18, a + 8, 6);
	memcpy(a + 24, a + 14, 4);
	memcpy(a + 8, mac, 6);
	memcpy(a + 14, addr, 4);
	// The request's bridge port is not the reply's.
	if (iff->iff_ifl->ifl_dev->ifd_media.ifm_porttype == 80)
		irb_delete_l2ifl_from_mbuf(m);
	arp_stats[25]++;
	return arp_lp(iff)->arpoutput(iff, m, 6, dst_mac);
}

// Steps 3 to 6 of the handler for one packet: its family, the lengths it
// claims, whether a replica serves the family, then the packet itself.
static void arp_take(struct mbuf *m)
{
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	if (iff == nullptr) {
		arp_stats[3]++;
		m_freem(m);
		return;
	}
	int off = arp_lp(iff)->arpoffset(iff, m);
	// The two lengths are read only once the fixed part is here.
	if (m->m_len < off + 8 && (m = m_pullup(m, off + 8)) == nullptr) {
		arp_stats[4]++;
		return;
	}
	const uint8_t *a = mtod(m, const uint8_t *) + off;
	int need = off + 8 + 2 * (a[4] + a[5]);
	if (m->m_pkthdr.len < need || (m->m_len < need && (m = m_pullup(m, need)) == nullptr)) {
		arp_stats[4]++;
		m_freem(m);
		return;
	}
	if (!arp_served(iff)) {
		arp_stats[3]++;
		m_freem(m);
		return;
	}
	// The header is copied out: a pullup later may move it.
	uint8_t l2[32];
	bool keep = off > 0 && off <= (int)sizeof l2;
	if (keep)
		memcpy(l2, mtod(m, const uint8_t *), off);
	m_adj(m, off);
	in_arpinput(iff, m, keep ? l2 : nullptr);
}

// Netisr protocol 5. Also the queue's and handler's limits.
void arpinit(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	for (auto &r : arpnh_roots)
		if (r.key_bytes == 0)
			patricia_root_init(&r, 0, 4, 0);
	arpintrq.ifq_maxcount = 50;
	arpintrq.ifq_maxlen = 1000;
	arp_nh.nh_handler = arpintr;
	arp_nh.nh_qlimit = 50;
	netisr_register(&arp_nh);
	arp_unnum_register();
}

void arpintr(struct mbuf *)
{
	if (arp_intr_sched_slot_percent < 1 || arp_intr_sched_slot_percent > 100)
		arp_intr_sched_slot_percent = 75;
	arp_max_intr_usecs = (int)((int64_t)sched_rr_interval() * tick * arp_intr_sched_slot_percent /
				   100);
	netratelimit &= ~(1u << NETISR_ARP);
	struct timeval start;
	microuptime(&start);
	int handled = 0;
	while (struct mbuf *m = ifq_dequeue(&arpintrq)) {
		if (!(m->m_flags & M_PKTHDR))
			panic("arpintr");
		arp_take(m);
		handled++;
		struct timeval now;
		microuptime(&now);
		int64_t us = (int64_t)(now.tv_sec - start.tv_sec) * 1000000 +
			     (now.tv_usec - start.tv_usec);
		if (arpintrq.ifq_head != nullptr &&
		    (handled > arp_max_intr_pkts || us > arp_max_intr_usecs)) {
			// The rest waits for a later run.
			netratelimit |= 1u << NETISR_ARP;
			netisr_queue(NETISR_ARP, arpintrq.ifq_head);
			return;
		}
	}
}

} // extern "C"
