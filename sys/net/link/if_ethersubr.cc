// Ethernet input: which unit of the device a received frame belongs to
// (driver hint, 802.1Q tags, tagging mode, VLAN-id tree) and which consumer
// takes it; the protocol input queues those consumers drain.

#include "dev/qvthost/qvthost.h"
#include "net/if/if_attach.h"
#include "net/link/if_ether.h"
#include "net/if/if_stack.h"
#include "net/link/netisr.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/rt_table.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/random.h"
#include "sys/systm.h"

struct ifqueue arpintrq, tnpintrq, ethoam_cfm_intrq, ethoam_lfm_esmc_intrq, lacp_intrq,
    autoconf_intrq, ptp_intrq;
struct ifqueue *vccp_intrqp;
uint32_t ether_seam_drops;

void ifq_init(struct ifqueue *ifq, const char *name, uint32_t maxlen, uint32_t maxcount)
{
	*ifq = {};
	ifq->ifq_maxlen = maxlen;
	ifq->ifq_maxcount = maxcount;
	mtx_init(&ifq->ifq_mtx, name, nullptr, MTX_DEF);
}

int ifq_enqueue(struct ifqueue *ifq, struct mbuf *m)
{
	if (ifq->ifq_len >= ifq->ifq_maxlen || ifq->ifq_count >= ifq->ifq_maxcount) {
		ifq->ifq_drops++;
		m_freem(m);
		return ENOBUFS;
	}
	ifq_append(ifq, m);
	return 0;
}

struct mbuf *ifq_dequeue(struct ifqueue *ifq)
{
	mtx_lock(&ifq->ifq_mtx);
	struct mbuf *m = ifq->ifq_head;
	if (m != nullptr) {
		ifq->ifq_head = m->m_nextpkt;
		if (ifq->ifq_head == nullptr)
			ifq->ifq_tail = nullptr;
		m->m_nextpkt = nullptr;
		ifq->ifq_len -= (uint32_t)m->m_pkthdr.len;
		ifq->ifq_count--;
		if ((int32_t)ifq->ifq_len < 0)
			printf("ifq_len? %d", (int)ifq->ifq_len);
	}
	mtx_unlock(&ifq->ifq_mtx);
	return m;
}

void ifqflush(struct ifqueue *ifq)
{
	while (struct mbuf *m = ifq_dequeue(ifq)) {
		ifq->ifq_drops++;
		m_freem(m);
	}
}

namespace {

uint16_t rd16(const uint8_t *p, int off) { return (uint16_t)(p[off] << 8 | p[off + 1]); }

const uint8_t *hdr(struct mbuf *m) { return mtod(m, const uint8_t *); }

// Outcome of the unit choice: the unit and header length, or the frame is
// gone (dropped or lost) with the given result.
struct pick {
	ifl_t *ifl;
	int hdrlen;
	uint16_t type;
	bool done;
	int result;
};

pick drop(struct mbuf *m)
{
	m_freem(m);
	return {nullptr, 0, 0, true, 0};
}

pick lost(ifd_t *ifd, struct mbuf *m)
{
	IFD_IN_NO_IFL(ifd)++;
	m_freem(m);
	return {nullptr, 0, 0, true, ENETDOWN};
}

pick noproto_short(ifd_t *ifd, struct mbuf *m)
{
	IFD_IN_NOPROTO(ifd)++;
	return drop(m);
}

ifl_t *ifl_by_index(uint32_t index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
}

ifl_t *hinted_ifl(ifd_t *ifd, struct mbuf *m)
{
	uint32_t w = m->m_pkthdr.rcvif;
	return w != null_ifl_idx ? ifl_by_index(w) : ifl_find(ifd, ETHER_UNIT_SPECIAL);
}

ifl_t *root_ifl(ifd_t *ifd) { return ifl_findnext(ifd, nullptr); }

bool has_tag(struct mbuf *m, int type) { return m_tag_locate(m, 0, type, nullptr) != nullptr; }

iff_t *ifl_family(ifl_t *ifl, int af)
{
	return iftable[af] != nullptr ? (iff_t *)itable32_lookup(iftable[af], ifl->ifl_index)
				      : nullptr;
}

// A driver that always names the unit (ifm_link 44).
pick pick_driver_named(ifd_t *ifd, struct mbuf *m)
{
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	if (ifl == nullptr)
		return lost(ifd, m);
	if (ifl->ifl_flags & 0xb) {
		m_freem(m);
		return {nullptr, 0, 0, true, ENETDOWN};
	}
	const uint8_t *eh = hdr(m);
	if (ifl->ifl_encaps == 14)
		return {ifl, ETHER_HDR_LEN, rd16(eh, 12), false, 0};
	if (ifl->ifl_encaps == 57) {
		if (m->m_pkthdr.len < ETHER_VLAN_HDR_LEN)
			return noproto_short(ifd, m);
		return {ifl, ETHER_VLAN_HDR_LEN, rd16(eh, 16), false, 0};
	}
	return drop(m);
}

// Devices that carry tagged and untagged units side by side.
pick pick_tag_untag(ifd_t *ifd, struct mbuf *m, uint16_t type)
{
	if (type == ETHERTYPE_VLAN) {
		if (m->m_pkthdr.len < ETHER_VLAN_HDR_LEN)
			return noproto_short(ifd, m);
		int hl = ETHER_HDR_LEN;
		ifl_t *ifl = ether_get_vtag_ifl(ifd, hdr(m), &hl, &type);
		return ifl != nullptr ? pick{ifl, hl, type, false, 0} : lost(ifd, m);
	}
	for (ifl_t *l = ifl_findnext(ifd, nullptr); l != nullptr; l = ifl_findnext(ifd, l))
		if (l->ifl_type != IFL_TYPE_ETHER_VLAN)
			return {l, ETHER_HDR_LEN, type, false, 0};
	return lost(ifd, m);
}

// With a receive hint: the hinted unit and the header its layer-2 unit
// says the frame carries.
pick pick_hinted(ifd_t *ifd, struct mbuf *m, uint16_t type)
{
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	if (ifl == nullptr)
		return lost(ifd, m);
	ifl_t *l2 = ifl_get_l2ifl(ifl);
	if (l2 == nullptr)
		return lost(ifd, m);
	if (ifl->ifl_flags & 0x3)
		return drop(m);
	const uint8_t *eh = hdr(m);
	if (!is_packet_stp_bpdu(eh, type) && !is_packet_l2pt_bpdu(eh, type) &&
	    iff_find(ifl, 40) != nullptr) {
		int hl = 0;
		if (ether_pkt_get_hdrlen_for_etype(m, ETHERTYPE_CFM, &hl))
			return {ifl, hl, ETHERTYPE_CFM, false, 0};
	}
	int ntags = 0;
	if (type > ETHER_MAX_8023_LEN && l2->ifl_vlan_tag != nullptr) {
		uint16_t n = __builtin_bswap16(l2->ifl_vlan_tag->vt_ntags);
		ntags = n == 1 || n == 2 ? n : 0;
	}
	if (ntags == 0 && type == ETHERTYPE_VLAN)
		ntags = 1;
	int hl = ETHER_HDR_LEN + 4 * ntags;
	if (m->m_pkthdr.len < hl)
		return noproto_short(ifd, m);
	if (ntags > 0)
		type = rd16(eh, hl - 2);
	return {ifl, hl, type, false, 0};
}

// Two tags without a hint: the whole key, both tag protocol ids.
pick pick_qinq(ifd_t *ifd, struct mbuf *m)
{
	if (m->m_pkthdr.len < ETHER_QINQ_HDR_LEN)
		return noproto_short(ifd, m);
	const uint8_t *eh = hdr(m);
	uint32_t key = (rd16(eh, 14) & 0xfffu) | (uint32_t)(rd16(eh, 18) & 0xfffu) << 16;
	struct vlan_node *vn = ether_vid_lookup(ifd, key);
	if (vn == nullptr || vn->vn_tag == nullptr || vn->vn_ifl == nullptr ||
	    __builtin_bswap16(vn->vn_tag->vt_outer_tpid) != rd16(eh, 12) ||
	    __builtin_bswap16(vn->vn_tag->vt_inner_tpid) != rd16(eh, 16))
		return lost(ifd, m);
	return {vn->vn_ifl, ETHER_QINQ_HDR_LEN, rd16(eh, 20), false, 0};
}

// Slow protocols and tagged LACP (steps a and b); not handled: done false
// with no unit.
pick pick_slow(ifd_t *ifd, struct mbuf *m, uint16_t type)
{
	const uint8_t *eh = hdr(m);
	uint8_t hl = ifd->ifd_media.ifm_hdrlen;
	if (type == ETHERTYPE_SLOW && (hl == 18 || hl == 22)) {
		ifl_t *ifl = hinted_ifl(ifd, m);
		if (ifl == nullptr || m->m_pkthdr.len < ETHER_HDR_LEN + 1)
			return drop(m);
		uint8_t sub = eh[14];
		if (sub == 3 || sub == 10 || ifd->ifd_agg_parent != nullptr)
			return {ifl, ETHER_HDR_LEN, type, false, 0};
		return drop(m);
	}
	if (type == ETHERTYPE_VLAN && m->m_pkthdr.len >= ETHER_VLAN_HDR_LEN &&
	    rd16(eh, 16) == ETHERTYPE_SLOW && ifd->ifd_agg_parent != nullptr &&
	    ifd->ifd_media.ifm_porttype == 24 && hl == 18) {
		ifl_t *ifl = root_ifl(ifd);
		if (ifl == nullptr || (rd16(eh, 14) & 0xfff) != 0xffe)
			return drop(m);
		return {ifl, ETHER_VLAN_HDR_LEN, ETHERTYPE_SLOW, false, 0};
	}
	return {nullptr, 0, type, false, 0};
}

pick pick_unit(ifd_t *ifd, struct mbuf *m)
{
	if (ifd->ifd_media.ifm_link == 44)
		return pick_driver_named(ifd, m);
	uint16_t type = rd16(hdr(m), 12);
	if (ether_ifd_supports_tag_untag_ifl(ifd))
		return pick_tag_untag(ifd, m, type);
	pick p = pick_slow(ifd, m, type);
	if (p.done || p.ifl != nullptr)
		return p;
	if (m->m_pkthdr.rcvif != null_ifl_idx)
		return pick_hinted(ifd, m, type);
	switch (ifd->ifd_media.ifm_hdrlen) {
	case ETHER_VLAN_HDR_LEN: {
		if (m->m_pkthdr.len < ETHER_VLAN_HDR_LEN)
			return noproto_short(ifd, m);
		int hl = ETHER_HDR_LEN;
		ifl_t *ifl = ether_get_vtag_ifl(ifd, hdr(m), &hl, &type);
		return ifl != nullptr ? pick{ifl, hl, type, false, 0} : lost(ifd, m);
	}
	case ETHER_QINQ_HDR_LEN:
		return pick_qinq(ifd, m);
	case ETHER_HDR_LEN:
		if (type != ETHERTYPE_VLAN) {
			ifl_t *ifl = root_ifl(ifd);
			return ifl != nullptr ? pick{ifl, ETHER_HDR_LEN, type, false, 0} : drop(m);
		}
		break;
	}
	IFD_IN_BAD_TAG(ifd)++;
	return drop(m);
}

// Under cluster shortage only internal traffic passes.
bool shortage_allows(ifl_t *ifl, uint16_t type)
{
	if (nmbclusters - (int)mbstat.m_mclusts >= m_ncl_sys_thresh_low)
		return true;
	if (type == ETHERTYPE_TNP)
		return true;
	if (type != ETHERTYPE_IP && type != ETHERTYPE_IPV6)
		return false;
	int af = type == ETHERTYPE_IP ? 2 : 28;
	iff_t *iff = ifl_family(ifl, af);
	if (iff == nullptr)
		return false;
	auto *rtb = (rtb_t *)ift_lookup(&rt_table_list[af], iff->iff_table_id);
	return rtb != nullptr && rtb->rtb_id == 1;
}

// Removes the link header in place when the first mbuf holds more.
struct mbuf *strip(struct mbuf *m, int hl)
{
	if (m->m_len > hl) {
		m->m_data += hl;
		m->m_len -= hl;
		m->m_pkthdr.len -= hl;
	} else {
		m_adj(m, hl);
	}
	return m;
}

int noproto(ifd_t *ifd, struct mbuf *m)
{
	IFD_IN_NOPROTO(ifd)++;
	m_freem(m);
	return 0;
}

bool tag_feature() { return (wek->wek_props->l2_features[6] & 0x10) != 0; }

int seam_drop(struct mbuf *m)
{
	ether_seam_drops++;
	m_freem(m);
	return 0;
}

int deliver_ip(ifd_t *ifd, ifl_t *ifl, struct mbuf *m, int hl)
{
	if (ifl_family(ifl, 2) == nullptr)
		return noproto(ifd, m);
	if (tag_feature() && (has_tag(m, 90) || has_tag(m, 95)) && !has_tag(m, 70) &&
	    !has_tag(m, 92))
		return noproto(ifd, m);
	// The IGMP test reads the IP header: it must be there and contiguous.
	if (m->m_pkthdr.len < hl + 20)
		return noproto(ifd, m);
	if (m->m_len < hl + 20 && (m = m_pullup(m, hl + 20)) == nullptr)
		return 0;
	const uint8_t *ip = hdr(m) + hl;
	if (ip[9] == 2 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0)
		ether_tag_src_mac_addr(m);
	m = strip(m, hl);
	if (ip_recv_input == nullptr)
		return seam_drop(m);
	ip_recv_input(m);
	return 0;
}

// Own-queue consumers: schedule the protocol, then queue the packet. Only
// a protocol registered as keeping its own queue leaves the packet alone
// in netisr; until one is, the packet just waits on the queue.
void schedule(u_int proto, struct mbuf *m)
{
	const struct netisr_proto *np = &netisr_proto[proto];
	if (np->np_name != nullptr && (np->np_flags & NETISR_F_OWNQ))
		netisr_dispatch(proto, m);
}

// The packet is queued before its handler is scheduled, so that a run
// that starts at once finds it.
int deliver_queued(u_int proto, struct ifqueue *ifq, struct mbuf *m)
{
	if (ifq_enqueue(ifq, m) == 0)
		schedule(proto, m);
	return 0;
}

int deliver(ifd_t *ifd, ifl_t *ifl, struct mbuf *m, int hl, uint16_t type)
{
	switch (type) {
	case ETHERTYPE_SLOW:
		if (i802_3_slow_recv_input == nullptr)
			return seam_drop(m);
		i802_3_slow_recv_input(m);
		return 0;
	case ETHERTYPE_IP:
		return deliver_ip(ifd, ifl, m, hl);
	case ETHERTYPE_ARP:
		if (ifl_family(ifl, 2) == nullptr || (tag_feature() && has_tag(m, 90)))
			return noproto(ifd, m);
		return deliver_queued(NETISR_ARP, &arpintrq, m);
	case ETHERTYPE_TNP:
		if (ifl_family(ifl, 38) == nullptr)
			return noproto(ifd, m);
		schedule(NETISR_TNP, m);
		m->m_nh_word = (uint32_t)hl;
		m->m_pkthdr.rcvif = ifl->ifl_index;
		ifq_enqueue(&tnpintrq, m);
		return 0;
	case ETHERTYPE_CFM:
		if (ethoam_cfm_recv_input != nullptr &&
		    ethoam_cfm_recv_input(&m, hl, ifl->ifl_index) != 0)
			return 0;
		return deliver_queued(NETISR_ETHOAM_CFM, &ethoam_cfm_intrq, m);
	case ETHERTYPE_VCCP:
		if (vccp_intrqp == nullptr)
			return noproto(ifd, m);
		m = strip(m, ETHER_HDR_LEN);
		return deliver_queued(NETISR_VCCP, vccp_intrqp, m);
	default:
		return noproto(ifd, m);
	}
}

} // namespace

int ether_input(ifd_t *ifd, struct mbuf *m)
{
	return ether_input_internal(ifd, m);
}

int ether_input_internal(ifd_t *ifd, struct mbuf *m)
{
	if (ifd->ifd_flags & 0x3) {
		m_freem(m);
		return 0;
	}
	if (has_tag(m, 52) || has_tag(m, 53)) {
		ifl_t *ifl = hinted_ifl(ifd, m);
		if (ifl == nullptr || autoconf_input == nullptr)
			return ifl == nullptr ? (m_freem(m), 0) : seam_drop(m);
		return autoconf_input(ifd, ifl, m);
	}
	// Every header read below stays within the first 22 bytes, made
	// contiguous here; a frame too short for a type is no protocol.
	if (m->m_pkthdr.len < ETHER_HDR_LEN) {
		IFD_IN_NOPROTO(ifd)++;
		m_freem(m);
		return 0;
	}
	int want = m->m_pkthdr.len < ETHER_QINQ_HDR_LEN ? m->m_pkthdr.len : ETHER_QINQ_HDR_LEN;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
		return 0;
	pick p = pick_unit(ifd, m);
	if (p.done)
		return p.result;
	ifl_t *ifl = p.ifl;
	if (harvest.ethernet)
		random_harvest(m, 16, 3, 0, RANDOM_NET);
	if (ifl->ifl_flags & 0x3) {
		m_freem(m);
		return 0;
	}
	m->m_nh_word = null_nh_idx;
	if (hdr(m)[0] & 0x01)
		m->m_flags |= M_GROUPADDR;
	m->m_pkthdr.rcvif = ifl->ifl_index;
	if (ifl->ifl_stats != nullptr) {
		auto *st = (uint64_t *)ifl->ifl_stats;
		st[0] += (uint64_t)m->m_pkthdr.len;
		st[2] += 1;
	}
	if (p.type <= ETHER_MAX_8023_LEN || p.type == ETHERTYPE_8870)
		return noproto(ifd, m);
	if (!shortage_allows(ifl, p.type)) {
		mbstat.m_ether++;
		m_freem(m);
		return 0;
	}
	return deliver(ifd, ifl, m, p.hdrlen, p.type);
}

ifl_t *ether_get_vtag_ifl(ifd_t *ifd, const uint8_t *eh, int *hdrlen, uint16_t *type)
{
	if (ifd->ifd_vid_tree == nullptr)
		return nullptr;
	uint16_t vid = rd16(eh, 14) & 0xfff;
	struct vlan_node *vn = ether_vid_lookup(ifd, vid | 0xfff0000u);
	if (vn == nullptr || vn->vn_tag == nullptr ||
	    __builtin_bswap16(vn->vn_tag->vt_outer_tpid) != *type)
		return nullptr;
	if (vn->vn_ifl != nullptr) {
		*type = rd16(eh, 16);
		*hdrlen = ETHER_VLAN_HDR_LEN;
	}
	return vn->vn_ifl;
}

int ether_pkt_get_hdrlen_for_etype(struct mbuf *m, uint16_t type, int *hdrlen)
{
	static const int offs[3] = {12, 16, 20};
	for (int off : offs) {
		if (m->m_len < off + 2)
			break;
		if (rd16(hdr(m), off) == type) {
			*hdrlen = off + 2;
			return 1;
		}
	}
	return 0;
}

int ether_ifd_supports_tag_untag_ifl(ifd_t *ifd)
{
	return ifd->ifd_media.ifm_porttype == 150 || ifd->ifd_media.ifm_porttype == 156;
}

void ether_tag_src_mac_addr(struct mbuf *m)
{
	struct m_tag *t = m_tag_alloc(0, 54, ETHER_ADDR_LEN, M_NOWAIT);
	if (t == nullptr)
		return;
	memcpy(m_tag_data(t), hdr(m) + 6, ETHER_ADDR_LEN);
	m_tag_prepend(m, t);
}

int is_packet_stp_bpdu(const uint8_t *, uint16_t) { return 0; }
int is_packet_erp_pdu(const uint8_t *, uint16_t) { return 0; }
int is_packet_l2pt_bpdu(const uint8_t *, uint16_t) { return 0; }
int check_packet_is_bpdu(const uint8_t *eh, uint16_t type) { return is_packet_stp_bpdu(eh, type); }

int ether_vt_lsi_absorb_packet(ifl_t *ifl, struct mbuf *m)
{
	return m->m_pkthdr.tags != nullptr && has_tag(m, 38) && ifl->ifl_dev != nullptr &&
	       ifl->ifl_dev->ifd_media.ifm_link == 20;
}
