// The flow aggregation service's driver and an IPsec module as outside
// code calls them, the test in their place: the driver's statistics
// answer reaches the asking socket over its request until the socket is
// full, then is dropped; IPsec notices reach a listener as the
// independent encoder lays them out (tests/host/aggr_msg_ref.py).

#include "sys/ktest.h"

#include "ipsec_refs.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_aggregator.h"
#include "netrtsock/feature/rtsock_asp.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

uint8_t msg[1024];

int ka_read(struct socket *so)
{
	if (so->so_rcv.sb_chain == nullptr)
		return -1;
	memset(msg, 0, sizeof msg);
	struct iovec iov = {msg, sizeof msg};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = sizeof msg;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	int flags = 0;
	if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
		return -1;
	return (int)(sizeof msg - u.uio_resid);
}

int records(struct socket *so)
{
	int n = 0;
	for (struct mbuf *m = so->so_rcv.sb_chain; m != nullptr; m = m->m_nextpkt)
		n++;
	return n;
}

// A type-78 request as the driver keeps it until it answers.
struct mbuf *stats_request(uint32_t seq)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	if (m == nullptr)
		return nullptr;
	struct rts_aggr_stats_msg r{};
	r.hdr.rtm_version = RTS_AGGR_STATS_VERSION;
	r.hdr.rtm_type = RTS_AGGR_STATS;
	r.hdr.rtm_op = RTM_GET;
	r.hdr.rtm_msglen = sizeof r;
	r.hdr.rtm_seq = seq;
	r.hdr.rtm_hdrlen = sizeof r;
	r.ags_flags = 1;
	memcpy(mtod(m, void *), &r, sizeof r);
	m->m_len = m->m_pkthdr.len = sizeof r;
	return m;
}

} // namespace

KTEST(rtsock_aggregator_statistics_reply_and_ipsec_notices)
{
	mtx_lock(&Giant);
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	uint64_t flags = 1ULL << 25;
	KT_CHECK_EQ(so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	KT_CHECK_EQ(rts_asp_ipseclisteners, 1u);

	for (const ipsec_ref &r : ipsec_refs) {
		KT_CHECK_EQ(rts_asp_ipsecreport(1, r.data, r.len), 0);
		KT_CHECK_EQ(ka_read(so), (int)r.msglen);
		// The sequence number and sender word are the delivery's stamps.
		KT_CHECK(memcmp(msg, r.msg, 12) == 0);
		KT_CHECK(memcmp(msg + 20, r.msg + 20, r.msglen - 20) == 0);
	}
	// Only adds are reported; a notice longer than its length field is refused.
	KT_CHECK_EQ(rts_asp_ipsecreport(2, ipsec_refs[3].data, 5), 0);
	KT_CHECK_EQ(ka_read(so), -1);
	KT_CHECK_EQ(rts_asp_ipsecreport(1, msg, 0x10000), EINVAL);
	KT_CHECK_EQ(ka_read(so), -1);

	static uint8_t block[RTS_AGGR_STATS_BLOCK];
	for (size_t i = 0; i < sizeof block; i++)
		block[i] = (uint8_t)(i * 3 + 1);
	strlcpy((char *)block + RTS_AGGR_STATS_NAME, "inst-k", 256);
	strlcpy((char *)block + RTS_AGGR_STATS_IFNAME, "ms-2/0/0", 60);
	const int len = 44 + 8 + 12 + 800;
	aggr_inst_stats_reply(so, stats_request(0x7070), block);
	KT_CHECK_EQ(ka_read(so), len);
	uint32_t w;
	memcpy(&w, msg + 12, 4);
	KT_CHECK_EQ(w, 0x7070u);
	KT_CHECK_EQ(msg[5], RTS_AGGR_STATS);
	KT_CHECK(strcmp((char *)msg + 44, "inst-k") == 0);
	KT_CHECK(strcmp((char *)msg + 52, "ms-2/0/0") == 0);
	KT_CHECK(memcmp(msg + 64, block, sizeof block) == 0);

	// Answers pile up until the socket is full; the next one is dropped.
	int n = 0, guard = 0;
	while (sb_room(&so->so_rcv) >= (u_int)len && guard++ < 10000) {
		aggr_inst_stats_reply(so, stats_request((uint32_t)n), block);
		KT_CHECK_EQ(records(so), ++n);
	}
	KT_CHECK(n > 0);
	aggr_inst_stats_reply(so, stats_request(0xdead), block);
	KT_CHECK_EQ(records(so), n);
	while (ka_read(so) > 0)
		n--;
	KT_CHECK_EQ(n, 0);
	soclose(so);
	KT_CHECK_EQ(rts_asp_ipseclisteners, 0u);
	mtx_unlock(&Giant);
}
