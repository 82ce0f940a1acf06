// IEEE 802.3 slow protocols (type 0x8809): sorting received frames by
// subtype, the LACP queue and its soft interrupt, marker answers, the
// output of frames user space builds, and the drain loop the link-layer
// soft-interrupt handlers share.

#include "dev/qvthost/qvthost.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/netisr.h"
#include "net/link/raw_if.h"
#include "net/nexthop/rnh_request.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// The budget lacp_softintr hands to slow_drain; the sysctl of the same name at the end can change
// it at run time.
int lacp_max_intr_pkts = 50;
int lacp_initialized_done;
uint32_t lacp_intrq_drops;

namespace {

ifl_t *ifl_by_index(uint32_t index)
{
	// The table pointer is tested first, so a lookup made before the table exists gives NULL,
	// which callers treat as an unknown unit.
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
}

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// The port record of the member link a unit belongs to.
struct agg_port *port_of_ifl(ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? agg_port_of(ifl->ifl_dev) : nullptr;
}

bool tagged_position(struct mbuf *m, ifd_t *ifd)
{
	// The length test must come first, because the type field is read from bytes 12 and 13 of the
	// first mbuf. A VLAN type alone is not enough: the device must also use the longer, tagged
	// header.
	return m->m_len >= ETHER_HDR_LEN && rd16(mtod(m, uint8_t *) + 12) == ETHERTYPE_VLAN &&
	       ifd->ifd_media.ifm_hdrlen == ETHER_VLAN_HDR_LEN;
}

// Makes the whole frame contiguous and gives the PDU position, or 0 when
// the pull-up lost the packet (counted illegal).
int pull_pdu(struct mbuf **mp, ifd_t *ifd, struct agg_port *p, int *want)
{
	struct mbuf *m = *mp;
	// m_pullup frees the chain when it fails, so the lost path only clears the caller's pointer.
	// Callers test that pointer, not the returned position.
	if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
		goto lost;
	{
		bool tagged = tagged_position(m, ifd);
		int pos = tagged ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
		*want = pos + LACP_PDU_LEN;
		// A shorter frame is a length mismatch, not a lost pull-up.
		int need = m->m_pkthdr.len < *want ? m->m_pkthdr.len : *want;
		if (m->m_len < need && (m = m_pullup(m, need)) == nullptr)
			goto lost;
		*mp = m;
		return pos;
	}
lost:
	*mp = nullptr;
	p->ap_stats[AGG_ST_ILLEGAL_RX]++;
	return 0;
}

// Only a protocol registered as keeping its own queue leaves the packet
// alone in netisr; until its module registers it, the packet waits.
void schedule(u_int proto, struct mbuf *m)
{
	const struct netisr_proto *np = &netisr_proto[proto];
	if (np->np_name != nullptr && (np->np_flags & NETISR_F_OWNQ))
		netisr_dispatch(proto, m);
}

void enqueue_dispatch(struct ifqueue *q, u_int proto, struct mbuf *m)
{
	// The packet is queued before the netisr is scheduled, so that the handler finds it when it
	// runs.
	ifq_append(q, m);
	schedule(proto, m);
}

bool queue_full(const struct ifqueue *q)
{
	return q->ifq_len >= q->ifq_maxlen || q->ifq_count >= q->ifq_maxcount;
}

struct mbuf *strip(struct mbuf *m, int hl)
{
	// The quick path only moves the data pointer and leaves the first mbuf non-empty. A header
	// that fills or outruns the first mbuf goes to m_adj, which can walk the chain.
	if (m->m_len > hl) {
		m->m_data += hl;
		m->m_len -= hl;
		m->m_pkthdr.len -= hl;
	} else {
		m_adj(m, hl);
	}
	return m;
}

} // namespace

int slow_pdu_offset(struct mbuf *m)
{
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	if (ifl != nullptr && ifl->ifl_dev != nullptr && tagged_position(m, ifl->ifl_dev))
		return ETHER_VLAN_HDR_LEN;
	return ETHER_HDR_LEN;
}

void slow_recv_dispatch(struct mbuf *m)
{
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(m);
		return;
	}
	int pos = slow_pdu_offset(m);
	uint8_t sub = 0;
	// A frame that ends with its header has no subtype byte: untagged, a 14-byte frame is dropped
	// here and a 15-byte one goes on.
	if (m->m_pkthdr.len <= pos || m_copydata_nopanic(m, pos, 1, (caddr_t)&sub) != 0) {
		m_freem(m);
		return;
	}
	struct agg_port *p = nullptr;
	// OAM and ESMC frames are taken on a unit without a port record, and p stays NULL for them.
	// The other subtypes need one, which is why the default case can use p unchecked.
	if (sub != I802_SLOW_SUBTYPE_OAM && sub != I802_SLOW_SUBTYPE_ESMC &&
	    (p = port_of_ifl(ifl)) == nullptr) {
		m_freem(m);
		return;
	}
	switch (sub) {
	case I802_SLOW_SUBTYPE_LACP:
		if (queue_full(&lacp_intrq)) {
			lacp_intrq.ifq_drops++;
			lacp_intrq_drops++;
			m_freem(m);
			return;
		}
		enqueue_dispatch(&lacp_intrq, NETISR_LACP, m);
		return;
	case I802_SLOW_SUBTYPE_MARKER:
		i802_3ad_recv_marker_pdu(m);
		return;
	case I802_SLOW_SUBTYPE_OAM:
	case I802_SLOW_SUBTYPE_ESMC:
		if (queue_full(&ethoam_lfm_esmc_intrq)) {
			ethoam_lfm_esmc_intrq.ifq_drops++;
			m_freem(m);
			kern_log(LOG_ERR, "%s:oam/esmc PDU dropped", "i802_3_slow_recv_input");
			return;
		}
		enqueue_dispatch(&ethoam_lfm_esmc_intrq, NETISR_ETHOAM_LFM_ESMC, m);
		return;
	default:
		m_freem(m);
		p->ap_stats[AGG_ST_UNKNOWN_RX]++;
	}
}

int i802_3_slow_recv_input(struct mbuf *m)
{
	slow_recv_dispatch(m);
	return 0;
}

void i802_3ad_recv_lacp_pdu(struct mbuf *m)
{
	// The unit is looked up again because the packet waited on a queue after slow_recv_dispatch
	// checked it, and the unit may have gone since.
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	struct agg_port *p = port_of_ifl(ifl);
	if (p == nullptr) {
		m_freem(m);
		return;
	}
	ifd_t *ifd = ifl->ifl_dev;
	int want = 0;
	int pos = pull_pdu(&m, ifd, p, &want);
	if (m == nullptr)
		return;
	if (p->ap_agg->ae_mode == LACP_MODE_DISABLED) {
		m_freem(m);
		return;
	}
	if (m->m_pkthdr.len != want) {
		kern_log(LOG_ERR, "%s: received pdu - length mismatch for lacp : len %d, pdu %d\n",
			 ifd->ifd_name, m->m_pkthdr.len, want);
		m_freem(m);
		p->ap_stats[AGG_ST_ILLEGAL_RX]++;
		return;
	}
	auto *pdu = (const struct lacpdu *)(mtod(m, uint8_t *) + pos);
	if (pdu->lu_subtype != I802_SLOW_SUBTYPE_LACP) {
		kern_log(LOG_ERR, "%s: protocol subtype is not for lacp\n", ifd->ifd_name);
		m_freem(m);
		p->ap_stats[AGG_ST_UNKNOWN_RX]++;
		return;
	}
	p->ap_stats[AGG_ST_LACP_RX]++;
	if (p->ap_debug)
		dump_lacp_details(p, pdu);
	if (lacp_in_userspace) {
		// The raw input takes the mbuf over, with the link header removed, so this path must not
		// free it.
		raw_if_input(strip(m, pos), 5);
		return;
	}
	// pdu points into the mbuf, so the state machines have to finish with it before the free.
	lacp_process_lacpdu_receive_event(p, pdu);
	m_freem(m);
}

void i802_3ad_recv_marker_pdu(struct mbuf *m)
{
	ifl_t *ifl = ifl_by_index(m->m_pkthdr.rcvif);
	struct agg_port *p = port_of_ifl(ifl);
	if (p == nullptr) {
		m_freem(m);
		return;
	}
	ifd_t *ifd = ifl->ifl_dev;
	int want = 0;
	int pos = pull_pdu(&m, ifd, p, &want);
	if (m == nullptr)
		return;
	uint8_t *eh = mtod(m, uint8_t *);
	if (m->m_pkthdr.len != want) {
		m_freem(m);
		p->ap_stats[AGG_ST_ILLEGAL_RX]++;
		return;
	}
	if (eh[pos] != I802_SLOW_SUBTYPE_MARKER) {
		m_freem(m);
		p->ap_stats[AGG_ST_UNKNOWN_RX]++;
		return;
	}
	// Only a TLV of type 1 and length 16 is answered. A response carries type 2, so two ends
	// cannot keep answering each other.
	if (eh[pos + 2] != 1 || eh[pos + 3] != 16) {
		m_freem(m);
		p->ap_stats[AGG_ST_ILLEGAL_RX]++;
		return;
	}
	p->ap_stats[AGG_ST_MARKER_RX]++;
	auto *src = (const struct ether_lladdr_rec *)ifd->ifd_lladdr_recs[1];
	// The received frame itself becomes the reply: only the source address and the TLV type are
	// overwritten, and the rest goes back as it came, so the sender can match it to its request.
	memcpy(eh + 6, src->la_addr, ETHER_ADDR_LEN);
	eh[pos + 2] = 2;
	m->m_nh_word = ifl->ifl_index;
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return;
	}
	ifd->ifd_procs.devoutput(ifd, m);
	p->ap_stats[AGG_ST_MARKER_RESP_TX]++;
}

void i802_3ad_recv_esmc_pdu(struct mbuf *m)
{
	if (ifl_by_index(m->m_pkthdr.rcvif) == nullptr) {
		m_freem(m);
		return;
	}
	raw_if_input(m, 27);
}

int slow_drain(struct ifqueue *q, int limit, u_int proto, struct mbuf *arg,
	       int (*recv)(struct mbuf *))
{
	int n = 0;
	// The budget is tested after each packet: with a limit of 50 and recv returning 1, the 51st
	// packet ends the loop. The protocol's bit is then set in netratelimit and the netisr
	// scheduled again, so the rest of the queue is served later.
	while (struct mbuf *m = ifq_dequeue(q)) {
		n += recv(m);
		if (n > limit) {
			netratelimit |= 1u << proto;
			schedule(proto, arg);
			break;
		}
	}
	return n;
}

namespace {
int recv_lacp(struct mbuf *m)
{
	// A LACPDU costs one unit of the budget whether it was processed or dropped.
	i802_3ad_recv_lacp_pdu(m);
	return 1;
}
} // namespace

void lacp_softintr(struct mbuf *m)
{
	slow_drain(&lacp_intrq, lacp_max_intr_pkts, NETISR_LACP, m, recv_lacp);
}

void lacp_initialize(void)
{
	if (lacp_initialized_done)
		return;
	lacp_initialized_done = 1;
	// The mutex is tested as well as the flag, since a second mtx_init on a live mutex would be an
	// error.
	if (!mtx_initialized(&lacp_intrq.ifq_mtx))
		mtx_init(&lacp_intrq.ifq_mtx, "lacp_intrq", nullptr, MTX_DEF);
}

namespace {

// The unit the next-hop word names, or NULL (the packet freed).
ifl_t *out_unit(struct mbuf *m)
{
	// The packet is freed here on failure, so callers just return and must not free it again.
	ifl_t *ifl = ifl_by_index(m->m_nh_word);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(m);
		return nullptr;
	}
	return ifl;
}

bool add_tag(struct mbuf *m, int type)
{
	struct m_tag *t = m_tag_alloc(0, type, 0, M_NOWAIT);
	if (t == nullptr)
		return false;
	m_tag_prepend(m, t);
	return true;
}

void count_out(ifl_t *ifl, int len)
{
	if (ifl->ifl_stats == nullptr)
		return;
	// The counters are reached by byte offset: the 64-bit word at 24 goes up by one per packet,
	// the one at 8 by the packet's length.
	auto *st = (uint8_t *)ifl->ifl_stats;
	*(uint64_t *)(st + 24) += 1;
	*(uint64_t *)(st + 8) += (uint64_t)len;
}

} // namespace

int lacp_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	ifl_t *ifl = out_unit(m);
	if (ifl == nullptr)
		return ENOENT;
	struct agg_port *p = agg_port_of(ifl->ifl_dev);
	if (p == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	// This tag is required and its failure drops the packet, while the later tag 99 is best effort
	// and its result is ignored.
	if (!add_tag(m, 39)) {
		m_freem(m);
		return ENOMEM;
	}
	m->m_flags |= M_LOCALGEN;
	if (wek->wek_props->l2_features[6] & 0x40)
		(void)add_tag(m, 99);
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// devoutput owns the packet from here on, also when it fails, so an error is returned without
	// a free.
	int error = ifd->ifd_procs.devoutput(ifd, m);
	if (error == 0)
		p->ap_stats[AGG_ST_LACP_TX]++;
	return error;
}

int esmc_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	ifl_t *ifl = out_unit(m);
	if (ifl == nullptr)
		return ENOENT;
	m->m_flags |= M_LOCALGEN;
	(void)add_tag(m, 75);
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// The length is saved first, because the mbuf must not be touched once devoutput has it.
	int len = m->m_pkthdr.len;
	int error = ifd->ifd_procs.devoutput(ifd, m);
	if (error == 0)
		count_out(ifl, len);
	return error;
}

SYSCTL_DECL(_net_link_ether_lacp);
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, enable_userspace, CTLFLAG_RW, &lacp_in_userspace, 0,
	   "LACP runs in user space");
SYSCTL_INT(_net_link_ether_lacp, OID_AUTO, lacp_max_intr_pkts, CTLFLAG_RW, &lacp_max_intr_pkts,
	   0, "LACPDUs processed in a stretch");
