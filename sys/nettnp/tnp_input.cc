// TNP input: start-up and the "tnp" domain, the two packet queues and
// their netisr handler, frame acceptance, header checks, per-neighbour
// reassembly, dispatch by protocol and the control (echo) protocol.

#include "nettnp/tnp.h"
#include "nettnp/tnp_util.h"
#include "netinet/ip_iri.h"

#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {

int tnp_max_intr_pkts = 50;
uint32_t tnp_bogus_packets, tnp_bogus_mask = 1;

// The protocols that arrive with sockets (weak until then).
void tnp_rdp_input(struct mbuf *m) __attribute__((weak));
void tnp_udp_input(struct mbuf *m) __attribute__((weak));
void tnp_rawinput(struct mbuf *m, uint32_t src, int proto) __attribute__((weak));
void tnp_socket_list_init(void) __attribute__((weak));

ifl_t *tnp_ifl_by_index(uint32_t index)
{
	if (iftable[0] == nullptr || index == 0)
		return nullptr;
	return (ifl_t *)itable32_lookup(iftable[0], index);
}

void tnp_init(void)
{
	tnp_seq = 0;
	if (tnp_socket_list_init != nullptr)
		tnp_socket_list_init();
	uint32_t count = (uint32_t)(nmbufs != 0 ? nmbufs : 4 * nmbclusters) / 4;
	if (count > 4166 || count == 0)
		count = 4166;
	if (!mtx_initialized(&tnpintrq.ifq_mtx))
		ifq_init(&tnpintrq, "tnpintrq", 1250000, count);
	tnpintrq.ifq_maxlen = 1250000;
	tnpintrq.ifq_maxcount = count;
	if (!mtx_initialized(&tnplocalq.ifq_mtx))
		ifq_init(&tnplocalq, "tnplocalq", 1250000, count);
	tnp_nh.nh_handler = tnpintr;
	netisr_register(&tnp_nh);
	if (tnp_is_cluster() && nmchassis_make_local_tnp_addr != nullptr)
		tnp_addr_chassis_server = nmchassis_make_local_tnp_addr(1);
	// The fallback of the internal routing addresses; a platform hook
	// still answers first.
	tnp_local_addr_to_ipv4_callback = tnp_local_addr_to_ipv4;
	tnp_chassis_server_to_ipv4_callback = tnp_chassis_server_to_ipv4;
}

// Takes at most the budget plus one from a queue; true when more is left.
static bool drain(struct ifqueue *q, void (*fn)(struct mbuf *))
{
	int n = 0;
	for (;;) {
		mtx_lock(&q->ifq_mtx);
		struct mbuf *m = q->ifq_head;
		if (m != nullptr) {
			q->ifq_head = m->m_nextpkt;
			if (q->ifq_head == nullptr)
				q->ifq_tail = nullptr;
			m->m_nextpkt = nullptr;
			if ((int32_t)(q->ifq_len - (uint32_t)m->m_pkthdr.len) < 0)
				printf("ifq_len? %d", (int)q->ifq_len);
			q->ifq_len -= (uint32_t)m->m_pkthdr.len;
			q->ifq_count--;
		}
		mtx_unlock(&q->ifq_mtx);
		if (m == nullptr)
			return false;
		fn(m);
		if (++n > tnp_max_intr_pkts) {
			netratelimit |= 1u << NETISR_TNP;
			netisr_dispatch(NETISR_TNP, nullptr);
			return true;
		}
	}
}

static void local_one(struct mbuf *m) { (void)tnp_loopback(nullptr, m); }

void tnpintr(struct mbuf *)
{
	(void)drain(&tnpintrq, tnp_receive);
	(void)drain(&tnplocalq, local_one);
}

static void bogus(ifl_t *ifl)
{
	tnp_bogus_packets++;
	if ((tnp_bogus_packets & 0xfff) == tnp_bogus_mask) {
		tnp_bogus_mask <<= 1;
		kern_log(LOG_WARNING, "%s received %d tnp packet(s) with no tnp family configured",
			 ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "",
			 (int)tnp_bogus_packets);
	}
	if (tnp_bogus_mask > 4095)
		tnp_bogus_mask = 1;
}

void tnp_receive(struct mbuf *m)
{
	ifl_t *ifl = tnp_ifl_by_index(m->m_pkthdr.rcvif);
	uint32_t own = tnp_is_vc_global_ifl(ifl) ? tnp_vc_local_addr : tnp_local_addr;
	if (ifl == nullptr || own == 0 || tnp_neighbor_lookup(own, ifl) == nullptr) {
		bogus(ifl);
		m_freem(m);
		return;
	}
	bool strip_tag = tnp_props()->tnp_ether_flag ||
			 (tnp_psd_valid() && ifl->ifl_dev != nullptr &&
			  ifl->ifl_dev->ifd_media.ifm_iftype == 18);
	if (strip_tag) {
		uint16_t vid;
		if ((m = ether_vlan_header_to_ether_header(m, &vid)) == nullptr)
			return;
	}
	if (m->m_pkthdr.len < ETHER_HDR_LEN ||
	    (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return;
	}
	uint8_t eh[ETHER_HDR_LEN];
	memcpy(eh, mtod(m, uint8_t *), ETHER_HDR_LEN);
	m_adj(m, tnp_get16(eh + 12) == 0x8100 ? 18 : ETHER_HDR_LEN);
	tnp_input(m, eh);
}

int tnp_loopback(void *, struct mbuf *m)
{
	tnp_input(m, nullptr);
	return 0;
}

static uint32_t hdr_addr(const uint8_t *h, bool dst)
{
	if (tnp_version_long(tnp_hdr_version(h)))
		return tnp_get32(h + (dst ? 8 : 12));
	return h[dst ? 6 : 7];
}

void tnp_input(struct mbuf *m, const uint8_t *eh)
{
	if (m->m_pkthdr.len < TNP_HDR_SHORT ||
	    (m->m_len < TNP_HDR_SHORT && (m = m_pullup(m, TNP_HDR_SHORT)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return;
	}
	int v = tnp_hdr_version(mtod(m, uint8_t *)) & 3;
	if (v == 0) {
		tnpstat.in.c[16]++;
		m_freem(m);
		return;
	}
	int hl = tnp_hdrlen(v);
	if (m->m_len < hl) {
		if (m->m_pkthdr.len < hl || (m = m_pullup(m, hl)) == nullptr) {
			if (m != nullptr)
				m_freem(m);
			return;
		}
	}
	const uint8_t *h = mtod(m, const uint8_t *);
	tnp_dostats(h, 0);
	int want = hl + tnp_get16(h + 2);
	// A packet shorter than its length field says is refused: checksums
	// and protocols would read past its end.
	if (m->m_pkthdr.len < want) {
		m_freem(m);
		return;
	}
	if (m->m_pkthdr.len > want)
		m_adj(m, want - m->m_pkthdr.len);
	h = mtod(m, const uint8_t *);
	uint32_t dst = hdr_addr(h, true);
	if (!tnp_addr_is_ours(dst) && dst != TNP_BCAST8 && dst != TNP_BCAST) {
		m_freem(m);
		return;
	}
	if ((m = tnp_reassemble(m)) == nullptr)
		return;
	switch (tnp_hdr_proto(mtod(m, uint8_t *))) {
	case TNP_PROTO_HELLO:
		if (eh != nullptr)
			tnp_hello_input(m, eh);
		else
			m_freem(m);
		return;
	case TNP_PROTO_CONTROL:
		tnp_control_input(m);
		return;
	case TNP_PROTO_RDP:
		if (tnp_rdp_input != nullptr) {
			tnp_rdp_input(m);
			return;
		}
		break;
	case TNP_PROTO_UDP:
		if (tnp_udp_input != nullptr) {
			tnp_udp_input(m);
			return;
		}
		break;
	}
	m_freem(m);
}

void tnp_dropQ(struct ifqueue *q)
{
	mtx_lock(&q->ifq_mtx);
	struct mbuf *m = q->ifq_head;
	q->ifq_head = q->ifq_tail = nullptr;
	q->ifq_len = 0;
	q->ifq_count = 0;
	mtx_unlock(&q->ifq_mtx);
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
}

// Glues the queued fragments behind the first; the length field grows
// with each payload.
static struct mbuf *join(struct ifqueue *q)
{
	mtx_lock(&q->ifq_mtx);
	struct mbuf *first = q->ifq_head;
	struct mbuf *rest = first->m_nextpkt;
	q->ifq_head = q->ifq_tail = nullptr;
	q->ifq_len = 0;
	q->ifq_count = 0;
	mtx_unlock(&q->ifq_mtx);
	first->m_nextpkt = nullptr;
	int hl = tnp_hdrlen(tnp_hdr_version(mtod(first, uint8_t *)));
	while (rest != nullptr) {
		struct mbuf *n = rest->m_nextpkt;
		rest->m_nextpkt = nullptr;
		int len = rest->m_pkthdr.len - hl;
		m_adj(rest, hl);
		m_cat(first, rest);
		first->m_pkthdr.len += len;
		uint8_t *h = mtod(first, uint8_t *);
		tnp_put16(h + 2, (uint16_t)(tnp_get16(h + 2) + len));
		rest = n;
	}
	mtod(first, uint8_t *)[1] = 0;
	return first;
}

// Whether a fragment continues the queued ones. The reassembled payload
// must stay within the 16-bit length field.
static bool fits(struct ifqueue *q, struct mbuf *m)
{
	const uint8_t *f = mtod(q->ifq_head, const uint8_t *), *h = mtod(m, const uint8_t *);
	int hl = tnp_hdrlen(tnp_hdr_version(f));
	uint32_t payload = q->ifq_len - q->ifq_count * (uint32_t)hl;
	uint32_t add = (uint32_t)m->m_pkthdr.len - (uint32_t)tnp_hdrlen(tnp_hdr_version(h));
	return tnp_get16(h + 4) == tnp_get16(f + 4) && tnp_hdr_proto(h) == tnp_hdr_proto(f) &&
	       (h[1] & TNP_FRAG_INDEX) == q->ifq_count && q->ifq_len < q->ifq_maxlen &&
	       (h[1] & TNP_FRAG_INDEX) < q->ifq_maxcount && payload + add <= 65535 &&
	       tnp_version_long(tnp_hdr_version(h)) == tnp_version_long(tnp_hdr_version(f));
}

struct mbuf *tnp_reassemble(struct mbuf *m)
{
	const uint8_t *h = mtod(m, const uint8_t *);
	if (h[1] == 0)
		return m;
	struct tnp_neighbor *nb = tnp_neighbor_lookup(hdr_addr(h, false), nullptr);
	if (nb == nullptr) {
		tnpstat.in.c[5]++;
		m_freem(m);
		return nullptr;
	}
	struct ifqueue *q = &nb->nb_fragq;
	if (q->ifq_head != nullptr) {
		if (fits(q, m)) {
			bool more = (h[1] & TNP_FRAG_MORE) != 0;
			ifq_append(q, m);
			return more ? nullptr : join(q);
		}
		tnp_dropQ(q);
		tnpstat.in.c[6]++;
	}
	if (h[1] == TNP_FRAG_MORE) {
		ifq_append(q, m);
		return nullptr;
	}
	tnpstat.in.c[5]++;
	m_freem(m);
	return nullptr;
}

void tnp_control_input(struct mbuf *m)
{
	const uint8_t *h = mtod(m, const uint8_t *);
	uint32_t src = hdr_addr(h, false);
	m_adj(m, tnp_hdrlen(tnp_hdr_version(h)));
	if (m->m_pkthdr.len < 8 || (m->m_len < 8 && (m = m_pullup(m, 8)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return;
	}
	uint8_t *c = mtod(m, uint8_t *);
	switch (tnp_get16(c + 2)) {
	case 1:
		tnp_put16(c + 2, 2);
		(void)tnp_output_internal(m, src, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0);
		return;
	case 2:
		if (tnp_rawinput != nullptr) {
			tnp_rawinput(m, src, TNP_PROTO_CONTROL);
			return;
		}
		break;
	}
	m_freem(m);
}

struct domain tnpdomain = {
    .dom_family = AF_TNP,
    .dom_name = "tnp",
    .dom_init = tnp_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = nullptr,
    .dom_protoswNPROTOSW = nullptr,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

} // extern "C"

#ifndef HOST_TEST
DOMAIN_SET(tnp);
#endif

SYSCTL_NODE(_net, AF_TNP, tnp, CTLFLAG_RW, nullptr, "Trivial Network");
// TTP over IP hangs its knobs here; the number is fixed so peers' tools can name it.
SYSCTL_NODE(_net_tnp, 5, ttp, CTLFLAG_RW, nullptr, "TTP");
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_max_intr_pkts, CTLFLAG_RW, &tnp_max_intr_pkts, 0,
	   "TNP packets per netisr run");
