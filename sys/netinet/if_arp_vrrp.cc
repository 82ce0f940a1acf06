// ARP's side of VRRP, IRB and the unit's 802 filter: which MAC answers
// for a VRRP address and which one its neighbours send from, the bridge
// module's operations on neighbours behind bridge ports, and the MACs
// (published, multicast groups) ARP keeps in the filter, with the device
// told of the entries it must program.

#include "net/if/if_attach.h"
#include "net/link/if_i802.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
const struct iff_link_procs *arp_lp(const iff_t *iff);
rtb_t *arp_iff_rtb(const iff_t *iff);
int driver_nh(int op, rnh_t *nh);
}

namespace {

constexpr int MF_ADD = 1, MF_REMOVE = 3;
constexpr uint8_t VRRP_MASTER = ARP_VRRP_MASTER, VRRP_BACKUP = ARP_VRRP_BACKUP,
		  VRRP_NONE = ARP_VRRP_NONE;

// What a device's filter operation reads.
struct arp_mfilter_req {
	uint32_t mr_op;
	int16_t mr_index;
	uint8_t mr_plen;
	uint8_t mr_addr[6];
	void *mr_substruct;
	ifl_t *mr_ifl;
};

// Adds or removes a MAC prefix in the unit's filter; the device hears of
// entries it must program, and a refused add is taken out again.
int filter_change(ifd_t *ifd, ifl_t *ifl, const uint8_t *mac, int plen, bool add,
		  const char *who)
{
	auto *f = (struct i802_filter *)ifd_i802_filter_list(ifd, ifl);
	if (f == nullptr)
		return 0;
	struct arp_mfilter_req r = {};
	memcpy(r.mr_addr, mac, 6);
	r.mr_plen = (uint8_t)plen;
	r.mr_ifl = ifl;
	if (add) {
		int program = 0;
		struct i802_entry *e = nullptr;
		if (int error = i802_filter_add(f, plen, mac, 0, M_NOWAIT, &program, &e, nullptr))
			return error;
		if (!program || ifd->ifd_procs.mfilter == nullptr)
			return 0;
		r.mr_op = MF_ADD;
		r.mr_index = -1;
		r.mr_substruct = e;
		int error = ifd->ifd_procs.mfilter(ifd, &r, mac);
		if (error != 0) {
			char text[18];
			snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
				 mac[2], mac[3], mac[4], mac[5]);
			kern_log(LOG_ERR, "%s: %s ifd_mfilter failed for mac %s error (%d)\n", who,
				 ifd->ifd_name, text, error);
			int hw;
			void *sub;
			i802_filter_remove(f, plen, mac, 0, nullptr, &hw, &sub);
		}
		return error;
	}
	int program = 0, hw = -1;
	void *sub = nullptr;
	if (int error = i802_filter_remove(f, plen, mac, 0, &program, &hw, &sub))
		return error;
	if (!program || ifd->ifd_procs.mfilter == nullptr)
		return 0;
	r.mr_op = MF_REMOVE;
	r.mr_index = (int16_t)hw;
	r.mr_substruct = sub;
	return ifd->ifd_procs.mfilter(ifd, &r, mac);
}

int mac_change(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl, bool add)
{
	if (ifd == nullptr || (ifl != nullptr && !arp_filters_unit(ifl)))
		return 0;
	if (ifl == nullptr && (ifd->ifd_media.ifm_type == 9 || ifd->ifd_media.ifm_type == 24))
		return 0;
	return filter_change(ifd, ifl, mac, 48, add, add ? "arp_add_mac" : "arp_delete_mac");
}

} // namespace

extern "C" {

int arp_add_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl)
{
	return mac_change(ifd, mac, ifl, true);
}

int arp_delete_mac(ifd_t *ifd, const uint8_t *mac, ifl_t *ifl)
{
	return mac_change(ifd, mac, ifl, false);
}

// The group's MAC 01:00:5e + the low 23 bits of the group, as a prefix of
// plen + 16 bits (all 48 for a host group, the 25-bit block for /8 and
// shorter).
int arp_mfilter_mac(int plen, uint32_t group, uint8_t mac[6], int *bits)
{
	uint32_t g = __builtin_bswap32(group);
	if (plen < 4 || plen > 32 || (g >> 28) != 0xe)
		return EINVAL;
	mac[0] = 0x01;
	mac[1] = 0x00;
	mac[2] = 0x5e;
	mac[3] = (uint8_t)(g >> 16 & 0x7f);
	mac[4] = (uint8_t)(g >> 8);
	mac[5] = (uint8_t)g;
	*bits = plen == 32 ? 48 : plen > 8 ? plen + 16 : 25;
	for (int i = 0; i < 6; i++) {
		int keep = *bits - i * 8;
		if (keep <= 0)
			mac[i] = 0;
		else if (keep < 8)
			mac[i] &= (uint8_t)(0xff << (8 - keep));
	}
	return 0;
}

// The family's mfilter procedure: req holds the prefix length and the
// group (network order), two 32-bit words.
int arp_mfilter(iff_t *iff, int op, void *req)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || req == nullptr)
		return EINVAL;
	uint32_t w[2];
	memcpy(w, req, sizeof w);
	uint8_t mac[6];
	int bits;
	if (int e = arp_mfilter_mac((int)w[0], w[1], mac, &bits))
		return e;
	if (op != MF_ADD && op != MF_REMOVE)
		return EINVAL;
	ifl_t *ifl = iff->iff_ifl;
	return filter_change(ifl->ifl_dev, ifl, mac, bits, op == MF_ADD, "arp_mfilter");
}

// Whether to answer for a VRRP address, and with which MAC: the group's
// virtual MAC while master, the unit's own MAC without VRRP, nothing as
// backup.
int serve_vrrp_arp_request(ifa_t *ifa, int *use_vmac, uint8_t *mac)
{
	*use_vmac = 0;
	switch (ifa->ifa_vrrp_state) {
	case VRRP_MASTER:
		arp_vrrp_vmac(ifa->ifa_vrrp_group, mac);
		*use_vmac = 1;
		return 1;
	case VRRP_NONE:
		return 1;
	case VRRP_BACKUP:
		return 0;
	default: {
		const iff_t *iff = ifa->ifa_iff;
		const char *name = iff != nullptr && iff->iff_ifl != nullptr &&
					   iff->iff_ifl->ifl_dev != nullptr
				       ? iff->iff_ifl->ifl_dev->ifd_name
				       : "?";
		kern_log(LOG_ERR, "%s: %s  invalid vrrp mastership state\n", "serve_vrrp_arp_request",
			 name);
		return 0;
	}
	}
}

void arp_vrrp_vmac(uint8_t group, uint8_t mac[6])
{
	static const uint8_t base[5] = {0x00, 0x00, 0x5e, 0x00, 0x01};
	memcpy(mac, base, 5);
	mac[5] = group;
}

uint32_t arp_iff_vrrp_word(const iff_t *iff)
{
	auto *ext = iff != nullptr ? (const struct in_ether_ext *)iff->iff_ext : nullptr;
	return ext != nullptr ? ext->ie_vrrp : 0;
}

} // extern "C"

namespace {

const char *dev_name(const iff_t *iff)
{
	const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?";
}

// A resolved neighbour of this family behind a host route.
struct arpnh *resolved_entry(rtentry_t *rt, const iff_t *iff)
{
	rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || nh->rnh_iff != iff)
		return nullptr;
	return (struct arpnh *)nh;
}

// The entry sends with the group's virtual MAC or the family's own.
void set_source(struct arpnh *an, iff_t *iff, bool vmac)
{
	const struct iff_link_procs *lp = arp_lp(iff);
	if (lp == nullptr || lp->setlocal == nullptr)
		return;
	uint8_t mac[6];
	if (vmac)
		arp_vrrp_vmac(an->an_vrrp_group, mac);
	else if (lp->getenaddr != nullptr && lp->getenaddr(iff) != nullptr)
		memcpy(mac, lp->getenaddr(iff), 6);
	else
		return;
	lp->setlocal(&an->an_rnh, mac);
}

struct flush_arg {
	iff_t *iff;
	uint8_t group;
	uint8_t state;
};

bool dst_is_vmac(struct arpnh *an, iff_t *iff, uint8_t group)
{
	const struct iff_procs *p = iff->iff_procs;
	const uint8_t *dst = nullptr;
	if (p == nullptr || p->getrewrite == nullptr || p->getrewrite(&an->an_rnh, 2, &dst) == 0)
		dst = nullptr;
	KASSERT(dst != nullptr, ("dst_addr"));
	if (dst == nullptr)
		return false;
	uint8_t vmac[6];
	arp_vrrp_vmac(group, vmac);
	return memcmp(dst, vmac, 6) == 0;
}

int arp_rtchangevrrp(void *arg, rtentry_t *rt)
{
	auto *f = (const flush_arg *)arg;
	struct arpnh *an = resolved_entry(rt, f->iff);
	if (an == nullptr)
		return 0;
	if (f->state == VRRP_NONE) {
		if (!an->an_vrrp_resolved)
			return 0;
		an->an_vrrp_resolved = 0;
		an->an_vrrp_group = 0;
		set_source(an, f->iff, false);
		rnh_change(&an->an_rnh);
		rts_rt_ifstate_change_for_type(rt, 1);
		return 0;
	}
	if (!arp_vrrp_aware || !an->an_vrrp_resolved || an->an_vrrp_group != f->group)
		return 0;
	if (f->state == VRRP_MASTER) {
		// A neighbour answering with our own virtual MAC is stale.
		if (dst_is_vmac(an, f->iff, f->group)) {
			arp_free(an, 1, 1);
			return 0;
		}
		set_source(an, f->iff, true);
	} else {
		set_source(an, f->iff, false);
	}
	rnh_change(&an->an_rnh);
	return 0;
}

void flag_change(iff_t *iff, struct in_ether_ext *ext)
{
	kern_log(LOG_DEBUG, "%s: Flagging iff_change for %s:0x%x\n", "arp_update_iff_vrrp",
		 dev_name(iff), ext->ie_vrrp | IFF_VRRP_VMAC);
	ext->ie_vrrp |= IFF_VRRP_VMAC;
	iff_change(iff);
}

// The awareness toggle's pass over one family's entries.
int arp_vrrp_update_nh(void *arg, rtentry_t *rt)
{
	auto *iff = (iff_t *)arg;
	struct arpnh *an = resolved_entry(rt, iff);
	if (an == nullptr || !an->an_vrrp_resolved ||
	    (iff->iff_scope & (IFF_SCOPE_PRIVATE | IFF_SCOPE_LOCAL)))
		return 0;
	auto *src = (const ifa_t *)an->an_rnh.rnh_ll;
	set_source(an, iff, arp_vrrp_aware && src != nullptr && src->ifa_vrrp_state == VRRP_MASTER);
	rnh_change(&an->an_rnh);
	return 0;
}

int aware_ifl(ifl_t *ifl, void *)
{
	iff_t *iff = iff_find(ifl, 2);
	if (iff == nullptr || iff->iff_procs == nullptr)
		return 0;
	arp_subnets_walk(iff, arp_vrrp_update_nh, iff);
	auto *ext = (struct in_ether_ext *)iff->iff_ext;
	bool vrrp = false;
	for (ifa_t *a = iff->iff_ifas; a != nullptr && !vrrp; a = a->ifa_next)
		vrrp = a->ifa_vrrp_state != VRRP_NONE;
	if (vrrp && ext != nullptr) {
		ext->ie_vrrp = arp_vrrp_aware ? ext->ie_vrrp | IFF_VRRP_VMAC
					      : ext->ie_vrrp & ~IFF_VRRP_VMAC;
		iff_change(iff);
	}
	return 0;
}

int aware_ifd(ifd_t *ifd, void *)
{
	static const char *const prefixes[] = {"ge", "xe", "et", "fe", "ae", "irb"};
	if (ifd->ifd_flags & IFD_F_HARDDOWN)
		return 0;
	for (const char *p : prefixes)
		if (strncmp(ifd->ifd_name, p, strlen(p)) == 0) {
			ifl_walk(ifd, aware_ifl, nullptr);
			break;
		}
	return 0;
}

} // namespace

extern "C" {

void arp_flush_vrrp_nexthops(ifa_t *ifa, uint8_t group, uint8_t state)
{
	iff_t *iff = ifa->ifa_iff;
	if (iff == nullptr || ifa->ifa_run_head != ifa || arp_iff_rtb(iff) == nullptr)
		return;
	rnh_t *d = ifa->ifa_dest_nh;
	if (d == nullptr || d->rnh_rt == nullptr)
		return;
	flush_arg f = {iff, group, state};
	arp_subnet_walk(arp_iff_rtb(iff), d->rnh_rt, iff->iff_ifl->ifl_index, arp_rtchangevrrp, &f);
}

void arp_update_iff_vrrp(iff_t *iff, uint8_t group, int master)
{
	static const char fn[] = "arp_update_iff_vrrp";
	auto *ext = iff != nullptr ? (struct in_ether_ext *)iff->iff_ext : nullptr;
	if (ext == nullptr)
		return;
	if (master) {
		if ((ext->ie_vrrp & IFF_VRRP_MASTER) && (uint8_t)ext->ie_vrrp != group)
			kern_log(LOG_DEBUG, "%s: IFF already has a vrrp group %d configured\n", fn,
				 (int)(uint8_t)ext->ie_vrrp);
		ext->ie_vrrp = group | IFF_VRRP_MASTER;
		if (arp_vrrp_aware)
			flag_change(iff, ext);
		else
			iff_change(iff);
		return;
	}
	if (!(ext->ie_vrrp & IFF_VRRP_MASTER)) {
		kern_log(LOG_DEBUG, "%s: IFF %s doesn't have a vrrp group configured\n", fn,
			 dev_name(iff));
		return;
	}
	ext->ie_vrrp = 0;
	if (arp_vrrp_aware)
		flag_change(iff, ext);
}

// An address change that carries only a VRRP state and group.
int ifa_pointchange_vrrp_state(ifa_t *ifa)
{
	uint8_t state, group;
	if (int e = rt_get_vrrp_state_tlv_from_rtcb(&state, &group))
		return e;
	ifa->ifa_vrrp_state = state;
	ifa->ifa_vrrp_group = group;
	arp_flush_vrrp_nexthops(ifa, group, state);
	arp_update_iff_vrrp(ifa->ifa_iff, group, state == VRRP_MASTER);
	return 0;
}

// Every neighbour bound to a group follows the awareness setting.
void arp_vrrp_change_nexthops(void)
{
	ifd_walk(aware_ifd, nullptr);
}

int sysctl_arp_handle_vrrp_aware(SYSCTL_HANDLER_ARGS)
{
	int v = arp_vrrp_aware;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if ((v != 0) == (arp_vrrp_aware != 0)) {
		arp_vrrp_aware = v;
		return 0;
	}
	arp_vrrp_aware = v;
	arp_vrrp_change_nexthops();
	return 0;
}

} // extern "C"

// IRB: neighbours behind bridge ports, for the bridge module. The entry's
// unit index names the port its MAC was learned on.
namespace {

constexpr uint16_t IFM_PORT_IRB = 80;
constexpr uint8_t IFM_TYPE_LT = 24;
constexpr int MTAG_BRIDGE_PORT = 32;
constexpr uint8_t ARPQ_TIMEOUT = 1;

bool on_irb(const struct arpnh *an)
{
	const iff_t *iff = an->an_rnh.rnh_iff;
	const ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev
								       : nullptr;
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == IFM_PORT_IRB;
}

// Brings a timed entry's expiry forward to a few ARP-clock units from
// now, so the next expiry run re-verifies it.
void expire_soon(struct arpnh *an)
{
	if (an->an_queue != ARPQ_TIMEOUT)
		return;
	uint32_t soon = arp_now() + 3 + ((uint32_t)random() & 1);
	if (soon >= an->an_expire)
		return;
	arp_node_remove(&arpnh_roots[ARPQ_TIMEOUT], an);
	an->an_expire = soon;
	arp_node_insert(&arpnh_roots[ARPQ_TIMEOUT], an);
}

int pmac_step(void *arg, rtentry_t *rt)
{
	static const char fn[] = "arp_irb_pmac_update_nh";
	auto *iff = (iff_t *)arg;
	rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr) {
		kern_log(LOG_ERR, "%s: Route Entry is NULL\n", fn);
		return 0;
	}
	if (nh->rnh_type != RNH_UNICAST) {
		kern_log(LOG_ERR, "%s: Route Entry is not unicast\n", fn);
		return 0;
	}
	const struct iff_link_procs *lp = arp_lp(iff);
	const ifl_t *ifl = iff->iff_ifl;
	const uint8_t *mac = ifl->ifl_irb_mac_set ? ifl->ifl_irb_mac
			     : lp->getenaddr != nullptr ? lp->getenaddr(iff) : nullptr;
	if (mac != nullptr && lp->setlocal != nullptr)
		lp->setlocal(nh, mac);
	arprequest(nh, iff);
	rnh_change(nh);
	return 0;
}

} // namespace

extern "C" {

// The IRB unit's own MAC changed: its neighbours send from the new one
// and are asked again.
void arp_irb_pmac_update_ifl(ifl_t *ifl)
{
	iff_t *iff = ifl != nullptr ? iff_find(ifl, 2) : nullptr;
	if (iff == nullptr || arp_lp(iff) == nullptr)
		return;
	arp_subnets_walk(iff, pmac_step, iff);
	iff_change(iff);
}

int arp_irb_request_mac(const rnh_t *nh, uint8_t mac[6])
{
	auto *an = (const struct arpnh *)nh;
	if (!on_irb(an) || nh->rnh_ifl_index == 0)
		return -1;
	auto *src = (const ifa_t *)nh->rnh_ll;
	if (src != nullptr && src->ifa_vrrp_state != VRRP_NONE) {
		arp_vrrp_vmac(src->ifa_vrrp_group, mac);
		return 1;
	}
	const ifl_t *ifl = nh->rnh_iff->iff_ifl;
	if (!ifl->ifl_irb_mac_set)
		return -1;
	memcpy(mac, ifl->ifl_irb_mac, 6);
	return 0;
}

int arp_check_irb_mac_move(struct arpnh *an, uint32_t l2ifl_index)
{
	return on_irb(an) && l2ifl_index != an->an_rnh.rnh_ifl_index;
}

int arp_process_mac_move(struct arpnh *an)
{
	expire_soon(an);
	return 0;
}

// A bridge port went down: a permanent neighbour behind it waits for it,
// others are re-verified soon.
int arp_process_l2ifl_down(struct arpnh *an)
{
	rnh_t *nh = &an->an_rnh;
	if (!(nh->rnh_flags & ARPF_PERMANENT)) {
		expire_soon(an);
		return 0;
	}
	nh->rnh_type = RNH_HOLD;
	nh->rnh_output = arp_wait_output;
	driver_nh(2, nh);
	rnh_change(nh);
	return 1;
}

int arp_process_l2ifl_up(struct arpnh *an)
{
	rnh_t *nh = &an->an_rnh;
	if (!(nh->rnh_flags & ARPF_PERMANENT))
		return 0;
	if (nh->rnh_type != RNH_UNICAST) {
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_output = arp_lp(nh->rnh_iff)->output;
		arp_flush(an, 0);
		driver_nh(2, nh);
		rnh_change(nh);
	}
	return 1;
}

// After a batch of moves the expiry timer runs for the first entry.
void arp_l2ifl_down_post_process(void)
{
	struct arpnh *first = arp_node_get_next_expiry_node(&arpnh_roots[ARPQ_TIMEOUT], nullptr);
	if (first == nullptr)
		return;
	uint32_t now = arp_now();
	uint32_t delay = first->an_expire > now ? first->an_expire - now : 0;
	arp_arm(&arpt_expire_handle, &arpt_expire_time, arp_expire_timer, first->an_expire, delay);
}

int arp_is_irb_over_lt(const struct arpnh *an)
{
	uint32_t l2 = an->an_rnh.rnh_ifl_index;
	if (!on_irb(an) || l2 == 0 || iftable[0] == nullptr)
		return 0;
	const ifl_t *ifl = (const ifl_t *)itable32_lookup(iftable[0], l2);
	return ifl != nullptr && ifl->ifl_dev != nullptr &&
	       ifl->ifl_dev->ifd_media.ifm_type == IFM_TYPE_LT;
}

void irb_delete_l2ifl_from_mbuf(struct mbuf *m)
{
	if (m == nullptr || !(m->m_flags & M_PKTHDR) || m->m_pkthdr.tags == nullptr)
		return;
	if (struct m_tag *t = m_tag_locate(m, 0, MTAG_BRIDGE_PORT, nullptr))
		m_tag_delete(m, t);
}

} // extern "C"
