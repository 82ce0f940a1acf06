// IPv4 over Ethernet: the two procedure tables of an IPv4 family on an
// Ethernet unit, the rewrite string of a neighbour, unicast, ARP,
// multicast and raw frame output, the next-hop watchers and the family's
// configuration.

#include "netinet/in_ether.h"
#include "net/link/if_ether.h"
#include "net/link/if_loop.h"
#include "net/if/if_stack.h"
#include "net/if/if_sul.h"
#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "netinet/if_arp.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

#define WEAK __attribute__((weak))
extern "C" {
// 802 filter maintenance arrives with multicast support.
int arp_mfilter(iff_t *iff, int op, void *req) WEAK;
// Filter bindings are the interface layer's.
int iff_copy_filter(iff_t *iff, void *filters, uint32_t *changed) WEAK;
void iff_free_filter(iff_t *iff) WEAK;
}

namespace {

constexpr uint16_t IFM_PORT_IRB = 80;    // the port type of integrated routing
constexpr uint8_t IFM_TYPE_FULL_L2 = 9;   // wants the whole rewrite string
constexpr uint8_t IFM_LINK_NAMED = 44;    // the driver always names the unit
constexpr uint32_t IFD_F_ENCAP_FULL = 0x10;
constexpr int AF_BRIDGE = 50;
constexpr int LT_PREFIX_LEN = 4;          // a logical tunnel's own header
constexpr uint8_t VRRP_MASTER = 1;
constexpr uint8_t IFD_KF_WAS_UP = 0x02;   // Ethernet's mark of the device's last state
constexpr uint8_t IFL_TYPE_LT = 35;
constexpr uint8_t IFL_TYPE_P2P = 62;
constexpr uint8_t IFM_FEAT_TWO_TAGS = 0x08;
constexpr uint32_t M_BMCAST = 0x100;
constexpr uint32_t IFF_ARP = 0x800;
constexpr uint32_t IFF2_BCAST_HW = 0x400000;   // broadcast next hops in hardware
constexpr uint8_t RTM_ROUTE_MSG = 2, RTM_NH_MSG = 8;
const uint8_t BCAST_MAC[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

in_nh_watcher_fn watchers[4];
int nwatchers;

ifl_t *iff_ifl(const iff_t *iff)
{
	return iff != nullptr ? iff->iff_ifl : nullptr;
}
// The unit whose VLAN record tags the family's frames: a unit stacked
// on a VLAN unit is tagged as that one.
ifl_t *l2_ifl(const iff_t *iff)
{
	ifl_t *ifl = iff_ifl(iff);
	return ifl != nullptr ? ifl_get_l2ifl(ifl) : nullptr;
}
ifd_t *iff_dev(const iff_t *iff)
{
	ifl_t *ifl = iff_ifl(iff);
	return ifl != nullptr ? ifl->ifl_dev : nullptr;
}
// Integrated routing and bridging devices, by port type as the interface
// layer names them.
bool is_irb(const ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_porttype == IFM_PORT_IRB;
}

// The bridge port's family an IRB neighbour sits behind, or NULL.
iff_t *bridge_iff(const rnh_t *nh)
{
	if (nh->rnh_ifl_index == 0 || iftable[AF_BRIDGE] == nullptr)
		return nullptr;
	return (iff_t *)itable32_lookup(iftable[AF_BRIDGE], nh->rnh_ifl_index);
}

// An IRB neighbour behind a logical-tunnel bridge port.
bool irb_over_lt(const rnh_t *nh)
{
	if (!is_irb(iff_dev(nh->rnh_iff)))
		return false;
	const iff_t *b = bridge_iff(nh);
	return b != nullptr && b->iff_ifl != nullptr && b->iff_ifl->ifl_type == IFL_TYPE_LT;
}
bool two_tags_hw(const ifd_t *ifd)
{
	return ifd != nullptr && (ifd->ifd_media.ifm_features & IFM_FEAT_TWO_TAGS);
}
int ntags(const ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_vlan_tag != nullptr
		   ? be16dec(&ifl->ifl_vlan_tag->vt_ntags) : -1;
}

// The %6D form of a MAC address.
void mac_text(const uint8_t *mac, char out[18])
{
	snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
		 mac[5]);
}

const uint8_t *dev_mac(const ifd_t *ifd)
{
	return ((const struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[0])->la_addr;
}

// Writes the VLAN tags of ifl at p; the bytes written, or -1 when the
// tags cannot be written.
int put_tags(const ifl_t *ifl, const ifd_t *ifd, uint8_t *p)
{
	int n = ntags(ifl);
	if (n < 0)
		return 0;
	const struct ether_vlan_tag *t = ifl->ifl_vlan_tag;
	if (n <= 1) {
		memcpy(p, &t->vt_outer_tpid, 2);
		memcpy(p + 2, &t->vt_outer_vid, 2);
		return 4;
	}
	if (n > 2)
		return -1;
	if (two_tags_hw(ifd)) {
		memcpy(p, &t->vt_outer_tpid, 2);
		memcpy(p + 2, &t->vt_outer_vid, 2);
		p += 4;
	}
	memcpy(p, &t->vt_inner_tpid, 2);
	memcpy(p + 2, &t->vt_inner_vid, 2);
	return two_tags_hw(ifd) ? 8 : 4;
}

// Destination, source, tags and ethertype: the header's length or -1.
int build_header(const iff_t *iff, uint8_t *p, const uint8_t *dst, const uint8_t *src,
		 uint16_t type)
{
	memcpy(p, dst, 6);
	memcpy(p + 6, src, 6);
	int t = put_tags(l2_ifl(iff), iff_dev(iff), p + 12);
	if (t < 0)
		return -1;
	be16enc(p + 12 + t, type);
	return 14 + t;
}

// 55 when the device is not ready, 50 when it or the unit is down.
int device_check(const iff_t *iff)
{
	ifl_t *ifl = iff_ifl(iff);
	ifd_t *ifd = iff_dev(iff);
	if (ifd == nullptr)
		return ENETDOWN;
	if (ifd->ifd_devflags & IFD_DEVF_OUTPUT_OFF)
		return ENOBUFS;
	if ((ifd->ifd_flags & 0x3) || (ifl->ifl_flags & 0x3))
		return ENETDOWN;
	return 0;
}

int drop_on(ifd_t *ifd, struct mbuf *m, int error)
{
	if (ifd != nullptr)
		ifd->ifd_odrops++;
	m_freem(m);
	return error;
}

int dev_send(void *arg, struct mbuf *m)
{
	auto *ifd = (ifd_t *)arg;
	return ifd->ifd_procs.devoutput(ifd, m);
}

// What went out counts on the unit's output counters.
int counted(ifl_t *ifl, int error, uint32_t packets, uint64_t bytes)
{
	if (error != 0)
		return error;
	if (ifl->ifl_stats != nullptr) {
		ifs_add(ifl->ifl_stats, IFS_OPACKETS, packets);
		ifs_add(ifl->ifl_stats, IFS_OBYTES, bytes);
	}
	// A shared uplink another side owns keeps what this side sent.
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd != nullptr && ifd->ifd_sul != nullptr && !sul_is_ifd_owner(ifd))
		sul_incr_local_output_stats(ifd, (uint32_t)bytes, packets);
	return 0;
}

// Puts hdr in front of the packet and sends it, or fragments it first
// when it exceeds the family's MTU; the packet names out_ifl (0: the
// family's own unit) as the unit it leaves by.
int send_framed(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hlen,
		uint32_t out_ifl = 0)
{
	ifd_t *ifd = iff_dev(iff);
	uint32_t mtu = in_ether_iff_mtu(iff);
	m->m_pkthdr.ifl_out = out_ifl != 0 ? out_ifl : iff_ifl(iff)->ifl_index;
	if (mtu != 0 && (uint32_t)m->m_pkthdr.len > mtu) {
		struct mbuf *chain;
		if (int e = ip_fragment(m, flags, (int)mtu, (uint8_t)hlen, hdr, &chain))
			return e;
		uint64_t bytes = 0, n = 0;
		ifget_pkt_counts_from_mbuf(chain, &bytes, &n);
		return counted(iff_ifl(iff), ip_flush(chain, 0, dev_send, ifd), (uint32_t)n, bytes);
	}
	if (hlen != 0) {
		if (m_leadingspace(m) >= hlen && m_writable(m)) {
			m->m_data -= hlen;
			m->m_len += hlen;
			m->m_pkthdr.len += hlen;
		} else if ((m = m_prepend(m, hlen, M_NOWAIT)) == nullptr) {
			return ENOBUFS;
		} else {
			m->m_pkthdr.len += hlen;
		}
		memcpy(mtod(m, uint8_t *), hdr, hlen);
	}
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	return counted(iff_ifl(iff), ifd->ifd_procs.devoutput(ifd, m), 1, len);
}

// The default MTU: the device's less its header (the unit's on IRB).
uint32_t default_mtu(const ifl_t *ifl)
{
	const ifd_t *ifd = ifl->ifl_dev;
	if (is_irb(ifd))
		return ifl->ifl_mtu;
	uint32_t hl = ifd->ifd_media.ifm_hdrlen != 0 ? ifd->ifd_media.ifm_hdrlen : ETHER_HDR_LEN;
	return ifd->ifd_media.ifm_mtu > hl ? ifd->ifd_media.ifm_mtu - hl : 0;
}

// The hardware's side of a next hop's creation, change or deletion:
// false when the hardware is not to hear of it (the result stays and no
// watcher runs), else the operation ran and *error holds its answer.
bool hw_token_op(int op, rnh_t *nh, int *error)
{
	struct hw_token_procs *t = hw_token_procs;
	bool tagged = nh->rnh_kflags & RNHKF_IS_TAG;
	bool bcast = nh->rnh_type == RNH_BCAST, hold = nh->rnh_type == RNH_HOLD;
	bool ucast = nh->rnh_type == RNH_UNICAST || tagged;
	if (t == nullptr || !(ucast || bcast || hold))
		return true;
	// A replica hands the hardware only what the master's request names.
	if (IS_REPLICATED() && (current_rtcb == nullptr ||
				current_rtcb->rtcb_type != (bcast ? RTM_NH_MSG : RTM_ROUTE_MSG)))
		return false;
	if (bcast && !((nh->rnh_iff->iff_flags >> 32) & IFF2_BCAST_HW))
		return false;
	if (op == 3) {
		int (*del)(rnh_t *) = bcast ? t->bcast_delete : t->ucast_delete;
		if (del != nullptr)
			*error = del(nh);
		return true;
	}
	if (*error != 0 || (op == 1 && hold) || (op != 1 && op != 2))
		return true;
	int (*fn)(rnh_t *, uint32_t *) =
	    op == 1 ? (bcast ? t->bcast_add : t->ucast_add) : (bcast ? t->bcast_change : t->ucast_change);
	uint32_t token = nh->rnh_hw_id;
	if (fn != nullptr && (*error = fn(nh, &token)) == 0)
		nh->rnh_hw_id = token;
	return true;
}

void mac_changed_log(const rnh_t *nh, const uint8_t *was_mac, const uint8_t *mac)
{
	const uint8_t *a = nh->rnh_addr != nullptr
			       ? ((const struct sockaddr_in *)nh->rnh_addr)->sin_addr : nullptr;
	char was[18], now[18];
	mac_text(was_mac, was);
	mac_text(mac, now);
	if (a != nullptr) {
		uint32_t ina;
		memcpy(&ina, a, 4);
		kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %s to %s\n",
			 inet_ntoa(ina), was, now);
	} else
		kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %s to %s\n", was,
			 now);
}

// The rewrite's source MAC: the group's virtual MAC for a neighbour bound
// to a VRRP group whose source address is master (with VRRP awareness
// on), else the device's.
const uint8_t *source_mac(const struct arpnh *an, const iff_t *iff)
{
	static uint8_t vmac[6] = {0x00, 0x00, 0x5e, 0x00, 0x01, 0};
	auto *src = (const ifa_t *)an->an_rnh.rnh_ll;
	if (arp_vrrp_aware && an->an_vrrp_resolved && src != nullptr &&
	    src->ifa_vrrp_state == VRRP_MASTER) {
		vmac[5] = an->an_vrrp_group;
		return vmac;
	}
	return dev_mac(iff_dev(iff));
}

// Code 2 of the rewrite query: devices that take the whole string.
bool wants_full_rewrite(const rnh_t *nh)
{
	const ifd_t *ifd = iff_dev(nh->rnh_iff);
	if (ifd == nullptr)
		return false;
	uint8_t encap = ifd->ifd_media.ifm_link;
	bool flagged = (ifd->ifd_flags & IFD_F_ENCAP_FULL) &&
		       (encap == 8 || encap == 22 || encap == 33 || encap == 46);
	return ifd->ifd_media.ifm_type == IFM_TYPE_FULL_L2 || flagged ||
	       encap == IFM_LINK_NAMED || irb_over_lt(nh);
}

} // namespace

extern "C" {

uint32_t in_ether_iff_mtu(const iff_t *iff)
{
	auto *ext = (const struct in_ether_ext *)iff->iff_ext;
	return ext != nullptr ? ext->ie_mtu : 0;
}

int in_ether_getl2len(iff_t *iff)
{
	if (is_irb(iff_dev(iff)))
		return 26;
	int n = ntags(l2_ifl(iff));
	return n >= 2 && two_tags_hw(iff_dev(iff)) ? 22 : 18;
}

int in_ether_arpoffset(iff_t *iff, struct mbuf *)
{
	if (is_irb(iff_dev(iff)))
		return 14;
	const ifl_t *l2 = l2_ifl(iff);
	if (l2 == nullptr)
		return 0;
	int n = ntags(l2);
	return n < 0 ? 14 : n < 2 ? 18 : 22;
}

const uint8_t *in_ether_getenaddr(iff_t *iff)
{
	return dev_mac(iff_dev(iff));
}

void in_ether_setlocal(rnh_t *nh, const uint8_t *mac)
{
	auto *an = (struct arpnh *)nh;
	if (an->an_rewrite_len != 0)
		memcpy(an->an_rewrite + an->an_mac_offset + 6, mac, 6);
}

int in_ether_setrewrite(iff_t *iff, rnh_t *nh, const uint8_t *mac, ifd_t *, const void *l2hdr)
{
	auto *an = (struct arpnh *)nh;
	bool irb = is_irb(iff_dev(iff));
	if (iff_t *b = irb ? bridge_iff(nh) : nullptr)
		iff = b;
	uint8_t *dst = an->an_rewrite + an->an_mac_offset;
	// On IRB the string's length is only its tunnel prefix: a neighbour's
	// MAC, never all zero, says a string is there.
	static const uint8_t none[6] = {};
	bool had = an->an_rewrite_len != 0 || (irb && memcmp(dst, none, 6) != 0);
	int changed = 1;
	if (had && memcmp(dst, mac, 6) == 0) {
		if (!irb)
			return 0;
		changed = 0;
	} else if (had) {
		mac_changed_log(nh, dst, mac);
		memcpy(dst, mac, 6);
		if (!irb)
			return 1;
	}
	ifl_t *ifl = iff_ifl(iff);
	int off = 0;
	if (irb && ifl != nullptr && ifl->ifl_type == IFL_TYPE_LT && l2hdr != nullptr)
		off = lt_ifl_l2hdr_compute(ifl, nullptr, (const uint8_t *)l2hdr, LT_PREFIX_LEN,
					   an->an_rewrite);
	an->an_mac_offset = (uint8_t)off;
	uint8_t *p = an->an_rewrite + off;
	memcpy(p, mac, 6);
	memcpy(p + 6, source_mac(an, iff), 6);
	int t = irb ? 0 : put_tags(l2_ifl(iff), iff_dev(iff), p + 12);
	if (t >= 0)
		be16enc(p + 12 + t, ETHERTYPE_IP);
	an->an_rewrite_len = (uint8_t)(irb ? off : t < 0 ? 0 : 14 + t);
	return changed;
}

int in_ether_getrewrite(rnh_t *nh, int code, const uint8_t **out)
{
	if (code == IFFP_GETREPLICATION)
		return in_ether_replication_image(nh, out);
	return arp_getrewrite(nh, code, out);
}

int arp_getrewrite(rnh_t *nh, int code, const uint8_t **out)
{
	if (code == IFFP_GETREPLICATION) {
		kern_log(LOG_INFO, "%s IFFP_GETREPLICATION not implemented!\n", "arp_getrewrite");
		*out = nullptr;
		return 0;
	}
	auto *an = (struct arpnh *)nh;
	// A tagged next hop answers with its untagged base entry's string.
	if ((nh->rnh_kflags & RNHKF_IS_TAG) && an->an_base != nullptr)
		an = an->an_base;
	*out = nullptr;
	int type = an->an_rnh.rnh_type;
	if ((type != RNH_UNICAST && type != RNH_DISCARD) || an->an_rewrite_len == 0 ||
	    (code != 0 && code != 2))
		return 0;
	*out = an->an_rewrite;
	if (code == 0 || wants_full_rewrite(&an->an_rnh))
		return an->an_rewrite_len;
	// Destination only, or with the source when it is a VRRP group's.
	return an->an_vrrp_resolved && arp_vrrp_aware ? 12 : 6;
}

int in_ether_replication_image(rnh_t *nh, const uint8_t **out)
{
	static uint8_t image[76];
	auto *an = (struct arpnh *)nh;
	*out = nullptr;
	// Only neighbours have a MAC; the family's other next hops (a
	// subnet's resolve next hop, its receive and broadcast ones) are
	// not ARP entries.
	if (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD)
		return 0;
	ifl_t *ifl = iff_ifl(nh->rnh_iff);
	if (ifl == nullptr || an->an_rewrite_len == 0)
		return 0;
	// On IRB the name is the bridge port's the neighbour sits behind.
	if (const iff_t *b = is_irb(ifl->ifl_dev) ? bridge_iff(nh) : nullptr; b && b->iff_ifl)
		ifl = b->iff_ifl;
	char name[IFD_NAMELEN + 16];
	int nlen = snprintf(name, sizeof name, "%s.%u", ifl->ifl_dev->ifd_name,
			    (unsigned)ifl->ifl_subunit);
	// A long name would run past the image: answer nothing then.
	if (nlen < 0 || 12 + nlen + 6 > (int)sizeof image)
		return 0;
	memset(image, 0, sizeof image);
	image[0] = (uint8_t)(18 + nlen);
	image[1] = 18;
	image[8] = 6;
	image[9] = (uint8_t)nlen;
	image[10] = 6;
	memcpy(image + 12, name, nlen);
	memcpy(image + 12 + nlen, an->an_rewrite + an->an_mac_offset, 6);
	*out = image;
	return image[0];
}

int in_ether_p2p_getrewrite(rnh_t *nh, int code, const uint8_t **out)
{
	ifl_t *ifl = iff_ifl(nh->rnh_iff);
	if (ifl == nullptr || ifl->ifl_type != IFL_TYPE_P2P) {
		kern_log(LOG_INFO, "%s  Valid only for pppoe encap \n", "in_ether_p2p_getrewrite");
		*out = nullptr;
		return 0;
	}
	if (code == IFFP_GETREPLICATION) {
		kern_log(LOG_INFO, "%s IFFP_GETREPLICATION not implemented!\n",
			 "in_ether_p2p_getrewrite");
		*out = nullptr;
		return 0;
	}
	if (code != 2 || nh->rnh_type != RNH_UNICAST)
		return 0;
	// The point-to-point rewrite follows the common next-hop fields.
	*out = (const uint8_t *)(nh + 1);
	int n = ntags(ifl);
	return n < 0 ? 22 : n >= 2 && two_tags_hw(iff_dev(nh->rnh_iff)) ? 30 : 26;
}

int in_ether_output(rnh_t *nh, struct mbuf *m, int flags)
{
	iff_t *iff = nh->rnh_iff;
	ifd_t *ifd = iff_dev(iff);
	if (int e = device_check(iff))
		return drop_on(ifd, m, e);
	// Integrated routing leaves by the bridge port behind which the
	// neighbour sits; without one the packet cannot be delivered.
	uint32_t port = 0;
	if (is_irb(ifd)) {
		if (bridge_iff(nh) == nullptr)
			return drop_on(ifd, m, EHOSTUNREACH);
		port = nh->rnh_ifl_index;
	}
	if ((flags & 0x1) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t res;
	if (int e = ip_output_features(iff, m, nullptr, &res))
		return e;
	auto *an = (struct arpnh *)nh;
	bool framed = (m->m_flags & M_L3OUTPUT) != 0;
	return send_framed(iff, m, flags, framed ? nullptr : an->an_rewrite,
			   framed ? 0 : an->an_rewrite_len, port);
}

int in_ether_arpoutput(iff_t *iff, struct mbuf *m, int hlen, const uint8_t *mac)
{
	ifd_t *ifd = iff_dev(iff);
	if (int e = device_check(iff))
		return drop_on(ifd, m, e);
	const uint8_t *dst = mac;
	if (hlen == 0 || mac == nullptr) {
		dst = BCAST_MAC;
		m->m_flags |= M_BMCAST;
	}
	// The sender hardware address of the ARP packet is the source.
	uint8_t hdr[26];
	const uint8_t *sha = mtod(m, const uint8_t *) + 8;
	int len = build_header(iff, hdr, dst, sha, ETHERTYPE_ARP);
	if (len < 0)
		return drop_on(ifd, m, EINVAL);
	m->m_pkthdr.ifl_out = iff_ifl(iff)->ifl_index;
	// The header goes in front, in the packet's own room when it has some;
	// either way the packet length counts it.
	if (m_leadingspace(m) >= len && m_writable(m)) {
		m->m_data -= len;
		m->m_len += len;
	} else if ((m = m_prepend(m, len, M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len += len;
	memcpy(mtod(m, uint8_t *), hdr, len);
	uint32_t total = (uint32_t)m->m_pkthdr.len;
	return counted(iff_ifl(iff), ifd->ifd_procs.devoutput(ifd, m), 1, total);
}

int in_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh)
{
	ifd_t *ifd = iff_dev(iff);
	if (int e = device_check(iff))
		return drop_on(ifd, m, e);
	uint8_t res;
	if (int e = ip_output_features(iff, m, nullptr, &res))
		return e;
	uint8_t dst[6];
	const uint8_t *ip = mtod(m, const uint8_t *);
	if (nh != nullptr && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_BCAST)) {
		memcpy(dst, BCAST_MAC, 6);
	} else {
		dst[0] = 0x01, dst[1] = 0x00, dst[2] = 0x5e;
		dst[3] = ip[17] & 0x7f, dst[4] = ip[18], dst[5] = ip[19];
	}
	// The bridge writes the header of what leaves an IRB device.
	uint8_t hdr[26];
	int len = is_irb(ifd) ? 0 : build_header(iff, hdr, dst, dev_mac(ifd), ETHERTYPE_IP);
	if (len < 0)
		return drop_on(ifd, m, EINVAL);
	m->m_flags |= M_BMCAST;
	return send_framed(iff, m, 2, hdr, len);
}

int in_ether_rawoutput(iff_t *iff, struct mbuf *m, int optlen, const void *opts)
{
	ifd_t *ifd = iff_dev(iff);
	if (is_irb(ifd) || iff_ifl(iff)->ifl_type == IFL_TYPE_LT)
		return drop_on(ifd, m, EOPNOTSUPP);
	if (int e = device_check(iff))
		return drop_on(ifd, m, e);
	auto *rec = (const uint8_t *)opts;
	const uint8_t *mac = nullptr;
	for (int off = 0; rec != nullptr && off + 72 <= optlen; off += 72) {
		uint32_t kind;
		memcpy(&kind, rec + off, 4);
		if (kind != 1)
			return drop_on(nullptr, m, EINVAL);
		mac = rec + off + 5;
	}
	if (mac == nullptr)
		return drop_on(nullptr, m, EINVAL);
	uint8_t hdr[26];
	int len = build_header(iff, hdr, mac, dev_mac(ifd), ETHERTYPE_IP);
	if (len < 0)
		return drop_on(ifd, m, EINVAL);
	return send_framed(iff, m, 2, hdr, len);
}

int in_ether_nh_watcher_register(in_nh_watcher_fn fn)
{
	if (nwatchers == 4)
		return 0;
	watchers[nwatchers++] = fn;
	return 1;
}

int in_ether_nh_watcher_unregister(in_nh_watcher_fn fn)
{
	for (int i = 0; i < nwatchers; i++)
		if (watchers[i] == fn) {
			for (int j = i; j + 1 < nwatchers; j++)
				watchers[j] = watchers[j + 1];
			watchers[--nwatchers] = nullptr;
			return 1;
		}
	return 0;
}

int in_ether_driver_nh(int op, rnh_t *nh)
{
	iff_t *iff = nh->rnh_iff;
	int error = 0;
	auto *ext = iff != nullptr ? (const struct in_ether_ext *)iff->iff_ext : nullptr;
	bool unnum = iff != nullptr && ((iff->iff_flags & IFF_F_UNNUMBERED) ||
					(ext != nullptr && ext->ie_host_addrs != 0));
	if (unnum)
		error = iff_unnum_nh_table_op(iff, op, nh);
	if (!hw_token_op(op, nh, &error))
		return 0;
	if (error == 0)
		for (int i = 0; i < nwatchers; i++)
			watchers[i](op, nh);
	return error;
}

int in_ether_ifchange(iff_t *iff, int change, uint32_t ifl_change)
{
	if (change & 0x8)
		arp_ifaddrchange(iff);
	ifd_t *ifd = iff_dev(iff);
	ifl_t *ifl = iff_ifl(iff);
	// A device MTU that no longer holds the family's lowers it.
	if ((change & 0x4) && ifl != nullptr && ifd != nullptr) {
		uint32_t mtu = default_mtu(ifl);
		if (mtu < in_ether_iff_mtu(iff))
			arp_iffchange(iff, mtu, iff->iff_flags);
	}
	if ((ifl_change & 0x1) && ifl != nullptr && grat_arp_on_ifup) {
		if (ifl->ifl_flags & 0xf)
			arp_stop_announce(iff);
		else if (!(ifl->ifl_kflags & 0x20))
			arp_announce(iff);
	}
	if ((change & 0x2) && ifd != nullptr) {
		// The device went down or came up (its up mark 0x02 still tells
		// the state before this change): purge and announce as asked.
		bool down = (ifd->ifd_flags & 0xf) || (ifd->ifd_devflags & 0x1008);
		bool was_up = (ifd->ifd_kflags & IFD_KF_WAS_UP) != 0;
		if (down && was_up) {
			if (arp_purging)
				arp_purge(iff);
			if (grat_arp_on_ifup)
				arp_stop_announce(iff);
		} else if (!down && !was_up && grat_arp_on_ifup) {
			arp_announce(iff);
		}
	}
	return 0;
}

int in_ether_iffinfo(int op, iff_t *iff, void *info, struct if_addi_entry *entries, void *deps,
		     void *scratch)
{
	(void)entries;
	(void)deps;
	(void)scratch;
	arp_iffinfo(op, iff, info);
	return 0;
}

const struct iff_link_procs in_ether_linkprocs = {
	{arp_nhresolve, arp_nhrequest, arp_rtrequest, in_ether_moutput, in_ether_rawoutput,
	 arp_ifarequest, arp_nhfree, in_ether_getrewrite, arp_mfilter, in_ether_ifchange,
	 nullptr, nullptr, nullptr},
	in_ether_output, in_ether_arpoutput, in_ether_setrewrite, in_ether_setlocal,
	in_ether_arpoffset, in_ether_driver_nh, in_ether_getenaddr, in_ether_getl2len,
};

const struct iff_link_procs in_ether_p2p_procs = {
	{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, in_ether_p2p_getrewrite,
	 nullptr, nullptr, nullptr, nullptr, nullptr},
	in_ether_output, in_ether_arpoutput, in_ether_setrewrite, in_ether_setlocal,
	in_ether_arpoffset, in_ether_driver_nh, in_ether_getenaddr, in_ether_getl2len,
};

} // extern "C"

namespace {

int pick_mtu(const ifl_t *ifl, uint32_t want, uint32_t *out)
{
	if (want >= 1 && want <= 63)
		return EINVAL;
	uint32_t def = default_mtu(ifl);
	*out = want == 0 || (want > def && !is_irb(ifl->ifl_dev)) ? def : want;
	return 0;
}

constexpr uint32_t MASK1_REPLICA = 0x29fff93f, MASK1 = 0x29fff93b, MASK2 = 0xd17e41fe;
constexpr uint32_t KEEP2 = 0x2e81be01;

uint32_t mask1()
{
	return IS_REPLICATED() ? MASK1_REPLICA : MASK1;
}

// The family's filter bindings, copied from the request's record (the
// record comes as the extra argument, else in the request itself).
int copy_filters(iff_t *iff, void *filters, uint32_t *changed)
{
	*changed = 0;
	return iff_copy_filter != nullptr ? iff_copy_filter(iff, filters, changed) : 0;
}

void free_family(iff_t *iff)
{
	if (iff_free_filter != nullptr)
		iff_free_filter(iff);
	free(iff->iff_ext, M_IFFAMILY);
	free(iff, M_IFFAMILY);
}

// The platform may give a family its own procedures; else point-to-point
// encapsulations get theirs and every other unit the link procedures.
const struct iff_procs *family_procs(ifl_t *ifl, uint16_t table_id)
{
	const wek_props_t *wp = wek_props_now();
	if (wp != nullptr && wp->in_ether_iffconfig_hook != nullptr)
		if (const void *p = wp->in_ether_iffconfig_hook(ifl, 2, table_id))
			return (const struct iff_procs *)p;
	return ifl->ifl_type == IFL_TYPE_P2P ? &in_ether_p2p_procs.fam : &in_ether_linkprocs.fam;
}

int iff_create(ifl_t *ifl, const struct in_ether_iff_req *req, void *filters, iff_t **out)
{
	uint32_t mtu;
	if (int e = pick_mtu(ifl, req->ir_mtu, &mtu))
		return e;
	auto *iff = (iff_t *)malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO);
	auto *ext = (struct in_ether_ext *)malloc(sizeof(struct in_ether_ext), M_IFFAMILY,
						  M_NOWAIT | M_ZERO);
	if (iff == nullptr || ext == nullptr) {
		free(iff, M_IFFAMILY);
		free(ext, M_IFFAMILY);
		return ENOMEM;
	}
	iff->iff_ext = ext;
	iff->iff_ifl = ifl;
	ext->ie_mtu = mtu;
	iff->iff_procs = family_procs(ifl, req->ir_base.fr_table_id);
	uint32_t w1 = (req->ir_base.fr_flags & mask1()) & ~IFF_F_UNNUMBERED;
	uint32_t w2 = (req->ir_base.fr_flags2 & MASK2) | IFF_ARP;
	iff->iff_flags = (uint64_t)w2 << 32 | w1;
	iff->iff_af = 2;
	iff->iff_table_id = req->ir_base.fr_table_id;
	uint32_t changed;
	int e = copy_filters(iff, filters, &changed);
	if (e == 0)
		e = arp_iffattach(iff);
	if (e != 0) {
		free_family(iff);
		return e;
	}
	arp_iff_tlv_config(iff, 1, (void *)req);
	*out = iff;
	return 0;
}

int iff_change(ifl_t *ifl, iff_t *iff, const struct in_ether_iff_req *req, void *filters)
{
	uint32_t mtu;
	if (int e = pick_mtu(ifl, req->ir_mtu, &mtu))
		return e;
	uint32_t w1 = (uint32_t)iff->iff_flags, w2 = (uint32_t)(iff->iff_flags >> 32);
	if ((req->ir_base.fr_flags ^ w1) & IFF_F_UNNUMBERED) {
		kern_log(LOG_ERR, "%s: changing unnumbered flag is catastrophic\n",
			 "in_ether_iffconfig");
		return EOPNOTSUPP;
	}
	arp_iff_tlv_config(iff, 2, (void *)req);
	uint32_t changed;
	if (int e = copy_filters(iff, filters, &changed))
		return e;
	uint32_t n1 = (w1 & ~mask1()) | (req->ir_base.fr_flags & mask1());
	uint32_t n2 = (w2 & KEEP2) | (req->ir_base.fr_flags2 & MASK2);
	bool same = changed == 0 && in_ether_iff_mtu(iff) == mtu && n1 == w1 &&
		    (n2 & MASK2) == (w2 & MASK2);
	if (same)
		return 0;
	((struct in_ether_ext *)iff->iff_ext)->ie_mtu = mtu;
	iff->iff_flags = (uint64_t)n2 << 32 | n1;
	arp_iffchange(iff, mtu, iff->iff_flags);
	return 0;
}

} // namespace

extern "C" int in_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out,
				  void *filters)
{
	auto *req = (const struct in_ether_iff_req *)msg;
	if (filters == nullptr && req != nullptr)
		filters = req->ir_base.fr_filters;
	switch (op) {
	case 1:
		return iff_create(ifl, req, filters, out);
	case 2:
		return iff_change(ifl, iff, req, filters);
	case 3:
		// The family's extended-token next hop cannot outlive it.
		if (auto *ext = (struct in_ether_ext *)iff->iff_ext; ext->ie_token_nh != nullptr) {
			rnh_t *nh = ext->ie_token_nh;
			ext->ie_token_nh = nullptr;
			rnh_detach(nh);
		}
		arp_iffdetach(iff);
		free_family(iff);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
