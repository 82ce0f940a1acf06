// IPv4 in the running kernel: the tables start-up made, the protocol map,
// and the receive path over scapy's packets (ip_packets.py) on table 0's
// local unit of table 2: counters per header fault, route keys, option bits, chosen
// next hops, trimming, the queues and the input queue's nodes.

#include "ip_packets.h"
#include "net/if/if_local.h"
#include "net/link/netisr.h"
#include "net/route/route.h"
#include "netinet/in_proto.h"
#include "netinet/ip_reass.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "net/if/if_request.h"
#include "netrtsock/core/rtsock.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// Table 0's local unit has index 0, which a packet header reads as no
// receiving unit; table 2's has a real one.
constexpr uint16_t KT_TABLE = 2;

struct mbuf *packet(const uint8_t *p, int len, int first, uint32_t rcvif)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	memcpy(mtod(m, uint8_t *), p, first);
	m->m_len = first;
	m->m_pkthdr.len = len;
	m->m_pkthdr.rcvif = rcvif;
	if (len > first) {
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		memcpy(mtod(n, uint8_t *), p + first, len - first);
		n->m_len = len - first;
		m->m_next = n;
	}
	return m;
}

uint32_t ipstat_word(int i)
{
	return ((const uint32_t *)&ipstat)[i];
}

rnh_t *dest_nh(rtb_t *rtb, const char *dest)
{
	if (strcmp(dest, "mcast") == 0)
		return rtb->rtb_mcast_nh;
	if (strcmp(dest, "bcast") == 0)
		return rtb->rtb_bcast_nh;
	return rtb->rtb_discard_nh;   // the default route's next hop
}

int sysctl_write_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

} // namespace

KTEST(inet_tables_and_protocol_map)
{
	static const uint16_t ids[] = {0, 1, 2};
	for (uint16_t id : ids) {
		rtb_t *rtb = rt_table_get(2, id);
		KT_REQUIRE(rtb != nullptr);
		KT_CHECK_EQ(rtb->rtb_counts.rc_routes, 5u);
		KT_CHECK_EQ((rtb->rtb_flags & 0x20) != 0, id == 1);
		KT_CHECK(rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_prefix != nullptr);
	}
	KT_CHECK_EQ(ip_protox[47], 3);
	KT_CHECK_EQ(ip_protox[255], 3);
	KT_CHECK_EQ(ip_protox[0], 3);
	KT_CHECK_EQ(ip_protox[46], 6);
	KT_CHECK_EQ(ip_protox[17], 1);
	KT_CHECK_EQ(ip_protox[6], 2);
	KT_CHECK_EQ(ip_protox[1], 4);
	KT_CHECK_EQ(ip_protox[2], 5);
	KT_CHECK_EQ(ip_protox[84], 7);
	KT_CHECK_EQ(inetsw[0].pr_init, ip_init);
	KT_CHECK(pffindproto(2, 255, 3) == &inetsw[3]);
	KT_CHECK_EQ(ip_nh.nh_handler, ipintr);
	KT_CHECK(netisr_proto[NETISR_IP].np_handler == ipintr);
	KT_CHECK(ip_opt_swi != nullptr && ip_fwd_swi != nullptr && ip_mismatch_swi != nullptr);
}

KTEST(inet_receive_checks_keys_and_next_hops_in_lookup_mode)
{
	ifl_t *ifl = local_ifl_find(KT_TABLE);
	rtb_t *rtb = rt_table_get(2, KT_TABLE);
	KT_REQUIRE(ifl != nullptr && rtb != nullptr);
	mtx_lock(&Giant);
	for (const ip_pkt_case &c : ip_pkt_cases) {
		struct ipstat before = ipstat;
		struct mbuf *m = packet(c.pkt, c.len, c.first, ifl->ifl_index);
		KT_REQUIRE(m != nullptr);
		struct ip_route_key key;
		memset(&key, 0xee, sizeof key);
		rnh_t *nh = nullptr;
		uint32_t bits = 0xdead;
		ip_recv_input_work(m, 1, &key, &nh, &bits);
		KT_CHECK_EQ(ipstat.ips_total, before.ips_total + 1);
		for (int i = 1; i < 48; i++) {
			uint32_t d = ipstat_word(i) - ((const uint32_t *)&before)[i];
			if (d != (i == c.counter ? 1u : 0u)) {
				printf("%s: counter %d moved by %u\n", c.name, i, d);
				KT_CHECK(false);
			}
		}
		if (c.dest == nullptr) {
			KT_CHECK(nh == nullptr);
			KT_CHECK_EQ(bits, 0xdeadu);
			continue;
		}
		KT_CHECK(nh == dest_nh(rtb, c.dest));
		KT_CHECK_EQ(bits, c.optbits);
		const uint8_t *k = (const uint8_t *)&key;
		bool same = memcmp(k, c.key_no_unit, 6) == 0 &&
			    memcmp(k + 12, c.key_no_unit + 12, 17) == 0;
		if (!same)
			printf("%s: route key differs\n", c.name);
		KT_CHECK(same);
		KT_CHECK_EQ(be32dec(k + 8), ifl->ifl_index);
	}
	mtx_unlock(&Giant);
}

KTEST(inet_receive_queues_and_trimming)
{
	ifl_t *ifl = local_ifl_find(KT_TABLE);
	KT_REQUIRE(ifl != nullptr);
	const ip_pkt_case *rr = nullptr, *trim = nullptr;
	for (const ip_pkt_case &c : ip_pkt_cases) {
		if (strcmp(c.name, "record_route") == 0)
			rr = &c;
		if (strcmp(c.name, "trim_to_total") == 0)
			trim = &c;
	}
	KT_REQUIRE(rr != nullptr && trim != nullptr);
	int direct = netisr_direct;
	netisr_direct = 0;
	mtx_lock(&Giant);
	// Options go to option_Q whatever their next hop; the handler cannot
	// run while this thread holds Giant.
	int before = option_Q.packets;
	struct mbuf *m = packet(rr->pkt, rr->len, rr->len, ifl->ifl_index);
	ip_recv_input_work(m, 0, nullptr, nullptr, nullptr);
	KT_CHECK_EQ(option_Q.packets, before + 1);
	KT_CHECK(option_Q.tail != nullptr && (option_Q.tail->m_flags & 0x2000) != 0);
	// A plain packet to the default (discard) next hop defers to "ipfwd",
	// trimmed to its total length.
	before = splfwd_Q.packets;
	m = packet(trim->pkt, trim->len, trim->first, ifl->ifl_index);
	ip_recv_input_work(m, 0, nullptr, nullptr, nullptr);
	KT_CHECK_EQ(splfwd_Q.packets, before + 1);
	KT_CHECK(splfwd_Q.tail != nullptr && splfwd_Q.tail->m_pkthdr.len == trim->kept);
	// A full queue refuses and counts.
	int limit = splfwd_Q.packet_limit;
	uint32_t drops = splfwd_Q.drops;
	splfwd_Q.packet_limit = splfwd_Q.packets;
	m = packet(trim->pkt, trim->len, trim->first, ifl->ifl_index);
	ip_recv_input_work(m, 0, nullptr, nullptr, nullptr);
	KT_CHECK_EQ(splfwd_Q.drops, drops + 1);
	splfwd_Q.packet_limit = limit;
	mtx_unlock(&Giant);
	netisr_direct = direct;
	for (int waited = 0; (option_Q.packets != 0 || splfwd_Q.packets != 0) && waited < 30 * hz;
	     waited += hz / 10)
		pause("ktipq", hz / 10);
	KT_CHECK_EQ(option_Q.packets, 0);
	KT_CHECK_EQ(splfwd_Q.packets, 0);
	KT_CHECK_EQ(option_Q.bytes, 0);
	KT_CHECK_EQ(splfwd_Q.bytes, 0);
}

KTEST(inet_mismatch_queue)
{
	ifl_t *ifl = local_ifl_find(KT_TABLE);
	rtb_t *rtb = rt_table_get(2, KT_TABLE);
	KT_REQUIRE(ifl != nullptr && rtb != nullptr);
	const ip_pkt_case *udp = &ip_pkt_cases[0];
	static const uint8_t net[4] = {192, 0, 2, 0};
	mtx_lock(&Giant);
	// A route of 192.0.2.0/24 kept for another receiving interface.
	rtentry_t *rt = rt_add(rtb, 24, net, 0, RTT_USER, ifl->ifl_index + 1000, 0x4,
			       rtb->rtb_discard_nh, nullptr);
	KT_REQUIRE(rt != nullptr);
	uint32_t drops = mismatch_Q.drops;
	int direct = netisr_direct;
	netisr_direct = 0;
	for (int i = 0; i < 25; i++)
		ip_recv_input_work(packet(udp->pkt, udp->len, udp->len, ifl->ifl_index), 0, nullptr,
				   nullptr, nullptr);
	KT_CHECK_EQ(mismatch_Q.packets, 25);
	// Look-up-only mode drops a mismatch without queueing it.
	rnh_t *nh = (rnh_t *)1;
	ip_recv_input_work(packet(udp->pkt, udp->len, udp->len, ifl->ifl_index), 1, nullptr, &nh,
			   nullptr);
	KT_CHECK_EQ(mismatch_Q.packets, 25);
	KT_CHECK(nh == (rnh_t *)1);
	// The handler drains the queue whatever its report allowance.
	swi_ipmismatch(nullptr);
	KT_CHECK_EQ(mismatch_Q.packets, 0);
	KT_CHECK_EQ(mismatch_Q.bytes, 0);
	KT_CHECK_EQ(mismatch_Q.drops, drops);
	netisr_direct = direct;
	KT_CHECK_EQ(rt_delete(rtb, rt), 0);
	mtx_unlock(&Giant);
}

namespace {

// Reads one queued record of a socket; its length, or -1 when none.
int kt_read(struct socket *so, uint8_t *buf, int len)
{
	if (so->so_rcv.sb_chain == nullptr)
		return -1;
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	int flags = 0;
	if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
		return -1;
	return len - u.uio_resid;
}

} // namespace

// A mismatched packet reaches a routing socket that listens to mismatch
// reports (listener 11) as a type-19 message naming the receiving unit,
// with the packet's addresses first; a packet without a receiving unit,
// or of another family, reaches none.
KTEST(inet_mismatch_reports_reach_route_listeners)
{
	ifl_t *ifl = local_ifl_find(KT_TABLE);
	KT_REQUIRE(ifl != nullptr && rt_table_get(2, KT_TABLE) != nullptr);
	const ip_pkt_case *udp = &ip_pkt_cases[0];
	KT_REQUIRE(udp->len >= 20);
	mtx_lock(&Giant);
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) ==
		   0);
	uint64_t flags = 1ULL << 11;
	KT_CHECK_EQ(so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	const uint32_t rcvifs[2] = {ifl->ifl_index, 0};
	for (uint32_t rcvif : rcvifs) {
		struct mbuf *m = packet(udp->pkt, udp->len, udp->len, rcvif);
		KT_REQUIRE(m != nullptr);
		if_mismatch_notify(2, m);
		if_mismatch_notify(28, m);
		m_freem(m);
	}
	uint8_t buf[256];
	KT_CHECK_EQ(kt_read(so, buf, sizeof(buf)), 56);
	KT_CHECK_EQ(buf[4], 99);
	KT_CHECK_EQ(buf[5], 19);
	KT_CHECK_EQ(buf[6], 1);
	KT_CHECK_EQ(buf[24], 2);
	KT_CHECK_EQ(le32dec(buf + 32), ifl->ifl_index);
	KT_CHECK_EQ(le16dec(buf + 38), 104);
	KT_CHECK(memcmp(buf + 40, udp->pkt + 12, 8) == 0);
	KT_CHECK(memcmp(buf + 48, udp->pkt, 5) == 0);
	KT_CHECK(buf[53] == 0 && buf[54] == 0 && buf[55] == 0);
	KT_CHECK_EQ(kt_read(so, buf, sizeof(buf)), -1);
	soclose(so);
	mtx_unlock(&Giant);
}

KTEST(inet_input_queue_nodes)
{
	KT_CHECK_EQ(sysctl_write_int("net.inet.ip.net_Q_drops", 5), EINVAL);
	KT_CHECK_EQ(sysctl_write_int("net.inet.ip.net_Q_drops", 0), 0);
	KT_CHECK_EQ(sysctl_write_int("net.inet.ip.net_Q_maxlen", 0), EINVAL);
	KT_CHECK_EQ(sysctl_write_int("net.inet.ip.net_Q_maxlen", 1000), 0);
	KT_CHECK_EQ(netisr_proto[NETISR_IP].np_qlimit, 1000u);
}

KTEST(inet_local_delivery_without_protocols)
{
	ifl_t *ifl = local_ifl_find(KT_TABLE);
	rtb_t *rtb = rt_table_get(2, KT_TABLE);
	KT_REQUIRE(ifl != nullptr && rtb != nullptr && rtb->rtb_local_nh != nullptr);
	const ip_pkt_case *udp = &ip_pkt_cases[0];
	// A protocol nobody registered (253, for experiments): counted as no
	// protocol, freed.
	uint8_t unknown[64];
	KT_REQUIRE(udp->len <= (int)sizeof unknown);
	memcpy(unknown, udp->pkt, udp->len);
	unknown[9] = 253;
	unknown[10] = unknown[11] = 0;
	uint32_t sum = 0;
	for (int i = 0; i < (unknown[0] & 0xf) * 4; i += 2)
		sum += (uint32_t)unknown[i] << 8 | unknown[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	unknown[10] = (uint8_t)(~sum >> 8);
	unknown[11] = (uint8_t)~sum;
	mtx_lock(&Giant);
	struct ipstat before = ipstat;
	struct mbuf *m = packet(unknown, udp->len, udp->len, ifl->ifl_index);
	KT_CHECK_EQ(ip_input(rtb->rtb_local_nh, m, 1), 0);
	KT_CHECK_EQ(ipstat.ips_noproto, before.ips_noproto + 1);
	KT_CHECK_EQ(ipstat.ips_delivered, before.ips_delivered);
	// With reassembly off (maxfragpackets 0) fragments are counted and
	// dropped; with it on, a first fragment waits in a queue.
	uint8_t frag[64];
	memcpy(frag, udp->pkt, udp->len);
	frag[6] |= 0x20;
	frag[2] = 0;
	frag[3] = 28;
	int saved_max = maxnipq;
	maxnipq = 0;
	m = packet(frag, 28, 28, ifl->ifl_index);
	KT_CHECK_EQ(ip_input(rtb->rtb_local_nh, m, 1), 0);
	maxnipq = saved_max;
	KT_CHECK_EQ(ipstat.ips_fragments, before.ips_fragments + 1);
	KT_CHECK_EQ(ipstat.ips_fragdropped, before.ips_fragdropped + 1);
	int queues = nipq;
	m = packet(frag, 28, 28, ifl->ifl_index);
	KT_CHECK_EQ(ip_input(rtb->rtb_local_nh, m, 1), 0);
	KT_CHECK_EQ(ipstat.ips_fragments, before.ips_fragments + 2);
	KT_CHECK_EQ(ipstat.ips_fragdropped, before.ips_fragdropped + 1);
	KT_CHECK_EQ(nipq, queues + 1);
	ip_drain();
	KT_CHECK_EQ(nipq, 0);
	// ipintr frees a packet whose next hop index names nothing.
	m = packet(udp->pkt, udp->len, udp->len, ifl->ifl_index);
	m->m_pkthdr.ifl_out = 0xfffffff0u;
	ipintr(m);
	// And runs the next hop a packet names, releasing its reference.
	rnh_t *nh = rtb->rtb_discard_nh;
	uint32_t refs = nh->rnh_refcnt;
	m = packet(udp->pkt, udp->len, udp->len, ifl->ifl_index);
	m->m_pkthdr.ifl_out = nh->rnh_index;
	rnh_ref(nh);
	ipintr(m);
	KT_CHECK_EQ(nh->rnh_refcnt, refs);
	mtx_unlock(&Giant);
}
