// Autoconfiguration frames (tagged 52 or 53 by the driver) diverted to
// user space through their own queue, and PTP input: PTP-over-Ethernet
// frames (type 0x88f7) carry an 18-byte time-stamp cookie before an IPv4
// packet; the cookie moves into a packet tag and the packet goes to IPv4.

#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/netisr.h"
#include "net/link/raw_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Queues tagged autoconfiguration frames for user space and turns PTP frames into IPv4 packets.
// autoconf_input puts a frame on autoconf_intrq and asks netisr to run autoconfintr, which drains
// the queue through autoconf_recv into raw_if_input. A PTP frame comes in through ptp_input, or
// through ptp_intrq and ptpintr, and both ways end in ptp_input_process. The input paths consume
// the mbuf they are given, whatever they return. The two init functions must have run before the
// queues and handlers are used.
int autoconf_max_intr_pkts = 50;
int ptp_max_intr_pkts = 500;
uint32_t autoconf_drops;
uint32_t ptp_short_drops;

namespace {

constexpr uint32_t autoconfqmaxlen = 200;
constexpr uint32_t ptpqmaxlen = 200;

ifl_t *ifl_by_index(uint32_t index)
{
	return iftable[0] != nullptr ? (ifl_t *)itable32_lookup(iftable[0], index) : nullptr;
}

// A protocol without a name or without its own queue is not dispatched, and the packet stays where
// the caller put it.
void schedule(u_int proto, struct mbuf *m)
{
	const struct netisr_proto *np = &netisr_proto[proto];
	if (np->np_name != nullptr && (np->np_flags & NETISR_F_OWNQ))
		netisr_dispatch(proto, m);
}

struct mbuf *strip(struct mbuf *m, int hl)
{
	// The pointer is moved directly only while data remains in the first mbuf, so m_adj handles a
	// header that fills that mbuf or spreads over several.
	if (m->m_len > hl) {
		m->m_data += hl;
		m->m_len -= hl;
		m->m_pkthdr.len -= hl;
	} else {
		m_adj(m, hl);
	}
	return m;
}

// Copies the two type bytes out, so the header need not be contiguous: 0x88 and 0xf7 give 0x88f7.
// A frame too short for a header gives 0, which matches none of the types compared here.
uint16_t ether_type(struct mbuf *m)
{
	uint8_t t[2] = {};
	if (m->m_pkthdr.len < ETHER_HDR_LEN || m_copydata_nopanic(m, 12, 2, (caddr_t)t) != 0)
		return 0;
	return (uint16_t)(t[0] << 8 | t[1]);
}

int autoconf_recv(struct mbuf *m)
{
	static const int types[2] = {52, 53};
	for (int type : types) {
		if (struct m_tag *t = m_tag_locate(m, 0, type, nullptr)) {
			// The driver's tag has served its purpose once the type is known and does not travel
			// on with the frame.
			m_tag_delete(m, t);
			raw_if_input(m, type == 52 ? 18 : 19);
			return 1;
		}
	}
	m_freem(m);
	return 0;
}

int ptp_recv(struct mbuf *m)
{
	ptp_input_process(m);
	return 1;
}

void init_queue(struct ifqueue *q, const char *name, uint32_t maxcount)
{
	q->ifq_maxcount = maxcount;
	// A maxcount of 200 gives an ifq_maxlen of 200000, and autoconf_input refuses a frame as soon
	// as either limit is reached.
	q->ifq_maxlen = 1000 * maxcount;
	if (!mtx_initialized(&q->ifq_mtx))
		mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
}

} // namespace

int autoconf_input(ifd_t *ifd, ifl_t *ifl, struct mbuf *m)
{
	if ((ifl->ifl_flags & 0x2) || (ifd->ifd_flags & 0x2)) {
		m_freem(m);
		return 0;
	}
	struct ifqueue *q = &autoconf_intrq;
	if (q->ifq_len >= q->ifq_maxlen || q->ifq_count >= q->ifq_maxcount) {
		q->ifq_drops++;
		autoconf_drops++;
		m_freem(m);
		return ENOBUFS;
	}
	// Counted before the append, because a queued frame belongs to the drain and m may no longer
	// be read for its length.
	if (ifl->ifl_stats != nullptr) {
		auto *st = (uint64_t *)ifl->ifl_stats;
		st[0] += (uint64_t)m->m_pkthdr.len;
		st[2] += 1;
	}
	ifq_append(q, m);
	schedule(NETISR_AUTOCONF, m);
	return 0;
}

void autoconfintr(struct mbuf *m)
{
	slow_drain(&autoconf_intrq, autoconf_max_intr_pkts, NETISR_AUTOCONF, m, autoconf_recv);
}

int ptp_cookie_in_mbuf(struct mbuf *m)
{
	// Header and cookie must both be there before anything is copied.
	if (m->m_pkthdr.len < ETHER_HDR_LEN + PTP_COOKIE_LEN) {
		ptp_short_drops++;
		return EINVAL;
	}
	// With the Ethernet header gone the cookie starts at offset 0. It is only copied here, and the
	// caller strips it afterwards. On an error the mbuf still belongs to the caller.
	strip(m, ETHER_HDR_LEN);
	struct m_tag *t = m_tag_locate(m, 0, PTP_COOKIE_TAG, nullptr);
	if (t == nullptr) {
		if ((t = m_tag_alloc(0, PTP_COOKIE_TAG, PTP_COOKIE_LEN, M_NOWAIT)) == nullptr)
			return ENOMEM;
		m_tag_prepend(m, t);
	}
	m_copydata(m, 0, PTP_COOKIE_LEN, (caddr_t)m_tag_data(t));
	return 0;
}

int ptp_input_process(struct mbuf *m)
{
	int error = 0;
	if (ether_type(m) == ETHERTYPE_PTP && (error = ptp_cookie_in_mbuf(m)) == 0) {
		strip(m, PTP_COOKIE_LEN);
		if (ip_recv_input != nullptr)
			ip_recv_input(m);
		else
			m_freem(m);
		return 0;
	}
	m_freem(m);
	return error;
}

int ptp_input(ifd_t *ifd, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	if (ifd->ifd_flags & 0x3) {
		m_freem(m);
		return EINVAL;
	}
	// The frame is consumed either way: what became of it is no error
	// of the driver's.
	if (ether_type(m) == ETHERTYPE_IP)
		(void)ether_input(ifd, m);
	else
		ptp_input_process(m);
	return 0;
}

void ptpintr(struct mbuf *m)
{
	slow_drain(&ptp_intrq, ptp_max_intr_pkts, NETISR_PTP, m, ptp_recv);
}

int ptp_proto_output(struct mbuf *m)
{
	if (m == nullptr)
		return ENOBUFS;
	ifl_t *ifl = ifl_by_index(m->m_nh_word);
	if (ifl == nullptr) {
		kern_log(LOG_ERR, "%s: Invalid ifl index %d\n", "ptp_proto_output", (int)m->m_nh_word);
		m_freem(m);
		return ENOENT;
	}
	ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_procs.devoutput == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	// The length is saved first, since the driver owns the mbuf once devoutput has been called.
	int len = m->m_pkthdr.len;
	int error = ifd->ifd_procs.devoutput(ifd, m);
	if (error == 0 && ifl->ifl_stats != nullptr) {
		auto *st = (uint8_t *)ifl->ifl_stats;
		*(uint64_t *)(st + 24) += 1;
		*(uint64_t *)(st + 8) += (uint64_t)len;
	}
	return error;
}

void autoconf_init(void *)
{
	// The queue and its mutex come before netisr_register, so the handler cannot run on an
	// unprepared queue.
	init_queue(&autoconf_intrq, "autoconf_intrq", autoconfqmaxlen);
	autoconf_nh.nh_handler = autoconfintr;
	autoconf_nh.nh_qlimit = autoconfqmaxlen;
	netisr_register(&autoconf_nh);
}
SYSINIT(autoconf, (enum sysinit_sub_id)0x8400000, SI_ORDER_THIRD, autoconf_init, nullptr);

void ptp_init(void *)
{
	init_queue(&ptp_intrq, "ptp_inq", ptpqmaxlen);
	ptp_nh.nh_handler = ptpintr;
	ptp_nh.nh_qlimit = ptpqmaxlen;
	netisr_register(&ptp_nh);
}
SYSINIT(ptp, (enum sysinit_sub_id)0x8400000, SI_ORDER_THIRD, ptp_init, nullptr);

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, autoconf, CTLFLAG_RW, nullptr, "Autoconfiguration");
SYSCTL_INT(_net_autoconf, OID_AUTO, autoconf_max_intr_pkts, CTLFLAG_RW, &autoconf_max_intr_pkts,
	   0, "number of autoconf frames processed in a stretch");
SYSCTL_DECL(_net_link_ether);
SYSCTL_INT(_net_link_ether, OID_AUTO, ptp_max_intr_pkts, CTLFLAG_RW, &ptp_max_intr_pkts, 0,
	   "number of PTP frames processed in a stretch");
