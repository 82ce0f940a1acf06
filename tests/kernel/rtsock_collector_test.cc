// Flow collector cards on the machine, the test playing the card's
// driver: two collector devices answer statistics requests by name (the
// one after the first exists, none after the last); a routing socket
// listening to card events hears each report as its message, and the
// driver's statistics answer reaches the asking socket over its request.
// A report without a message buffer leaves one gap in the listeners'
// sequence; an answer to a socket without room for it is dropped.

#include "sys/ktest.h"

#include "net/if/if_attach.h"
#include "net/if/if_var.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/feature/rtsock_collector.h"
#include "sys/errno.h"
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

// The kernel test image links every call of rts_getbuf from another file
// through here: the call this many calls from now (0 the next) gets no
// buffer, as with no memory; negative is off.
static int getbuf_fail_countdown = -1;
extern "C" struct mbuf *__real_rts_getbuf(uint32_t len, struct mbuf *reuse, int how);
extern "C" struct mbuf *__wrap_rts_getbuf(uint32_t len, struct mbuf *reuse, int how)
{
	if (getbuf_fail_countdown >= 0 && getbuf_fail_countdown-- == 0)
		return nullptr;
	return __real_rts_getbuf(len, reuse, how);
}

namespace {

uint8_t msg[1024];

uint32_t seq_of(const uint8_t *m)
{
	uint32_t s;
	memcpy(&s, m + 12, 4);
	return s;
}

int kc_read(struct socket *so)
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

uint8_t req[624];

// A type-66 request naming a device; its errno.
int stats(routecb_t *rtcb, int op, const char *name)
{
	memset(req, 0, sizeof req);
	auto *h = (struct rts_legacy_hdr *)req;
	h->rtm_version = 100;
	h->rtm_type = RTS_CP_STATS;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = sizeof req;
	h->rtm_hdrlen = sizeof req;
	strlcpy((char *)req + 560, name, 64);
	struct mbuf mb;
	memset(&mb, 0, sizeof mb);
	mb.m_data = (caddr_t)req;
	mb.m_len = sizeof req;
	mb.m_flags = M_PKTHDR;
	mb.m_pkthdr.len = sizeof req;
	struct mbuf *reply = nullptr;
	int r = rts_cp_statsmproc(&mb, &reply, rtcb);
	if (reply != nullptr)
		m_freem(reply);
	return r;
}

ifd_t *make_device(const char *name)
{
	auto *d = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	strlcpy(d->ifd_name, name, sizeof d->ifd_name);
	d->ifd_media.ifm_slot = IFM_SLOT_NONE;
	if (ifd_attach(d) != 0) {
		free(d, M_IFDEVICE);
		return nullptr;
	}
	return d;
}

} // namespace

KTEST(rtsock_collector_card_events_and_statistics)
{
	mtx_lock(&Giant);
	ifd_t *a = make_device("cp-7/0/0"), *b = make_device("cp-7/1/0");
	KT_REQUIRE(a != nullptr && b != nullptr);
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	auto *rtcb = (routecb_t *)so->so_pcb;
	uint64_t flags = 1ULL << 28;
	KT_CHECK_EQ(so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	KT_CHECK_EQ(rts_cp_ovload_listeners, 1u);

	KT_CHECK_EQ(stats(rtcb, 4, "cp-7/1/0"), EOPNOTSUPP);
	KT_CHECK_EQ(stats(rtcb, 5, "cp-7/0/0"), EOPNOTSUPP);   // cp-7/1/0 follows
	KT_CHECK_EQ(stats(rtcb, 5, "cp-7/1/0"), ENOENT);       // nothing after the last
	KT_CHECK_EQ(stats(rtcb, 4, "cp-8"), ENOENT);
	KT_CHECK_EQ(kc_read(so), -1);

	struct cp_ovload_event ol{};
	ol.ol_word0 = 10;
	ol.ol_word1 = 11;
	ol.ol_word4 = 14;
	ol.ol_flag = 1;
	KT_CHECK_EQ(rts_cp_ovload_report(1, &ol), 0);
	KT_CHECK_EQ(kc_read(so), 56);
	uint32_t w;
	memcpy(&w, msg + 32, 4);
	KT_CHECK_EQ(msg[5], RTS_CP_OVLOAD);
	KT_CHECK_EQ(w, 11u);
	memcpy(&w, msg + 48, 4);
	KT_CHECK_EQ(w, 14u);
	KT_CHECK_EQ(rts_cp_mem_ovload_report(1, &ol), 0);
	KT_CHECK_EQ(kc_read(so), 56);
	memcpy(&w, msg + 32, 4);
	KT_CHECK_EQ(w, 10u);
	struct cp_file_fail_event ff{};
	strlcpy(ff.ff_text1, "file-one", sizeof ff.ff_text1);
	KT_CHECK_EQ(rts_cp_file_fail_report(1, &ff), 0);
	KT_CHECK_EQ(kc_read(so), 932);
	KT_CHECK(strcmp((char *)msg + 420, "file-one") == 0);
	static uint8_t block[RTS_CP_STATS_BLOCK];
	for (size_t i = 0; i < sizeof block; i++)
		block[i] = (uint8_t)(i + 5);
	KT_CHECK_EQ(rts_cp_stats_report(4, block), 0);
	KT_CHECK_EQ(kc_read(so), 624);
	KT_CHECK(memcmp(msg + 32, block, sizeof block) == 0);

	// The answer to a request, over the request's own buffers.
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	KT_REQUIRE(m != nullptr);
	memset(req, 0, sizeof req);
	auto *h = (struct rts_legacy_hdr *)req;
	h->rtm_version = 100;
	h->rtm_type = RTS_CP_STATS;
	h->rtm_op = 4;
	h->rtm_seq = 0x5150;
	strlcpy((char *)req + 560, "cp-7/1/0", 64);
	memcpy(mtod(m, void *), req, sizeof req);
	m->m_len = m->m_pkthdr.len = sizeof req;
	cp_stats_reply(so, m, block);
	KT_CHECK_EQ(kc_read(so), 624);
	memcpy(&w, msg + 12, 4);
	KT_CHECK_EQ(w, 0x5150u);
	KT_CHECK(strcmp((char *)msg + 560, "cp-7/1/0") == 0);
	KT_CHECK(memcmp(msg + 32, block, sizeof block) == 0);

	// No buffer for the second of three reports: the listener hears the
	// first and the third, their sequence numbers two apart.
	KT_CHECK_EQ(rts_cp_ovload_report(1, &ol), 0);
	KT_CHECK_EQ(kc_read(so), 56);
	uint32_t first = seq_of(msg);
	getbuf_fail_countdown = 0;
	KT_CHECK_EQ(rts_cp_ovload_report(1, &ol), 0);
	KT_CHECK_EQ(getbuf_fail_countdown, -1);
	KT_CHECK_EQ(kc_read(so), -1);
	KT_CHECK_EQ(rts_cp_ovload_report(1, &ol), 0);
	KT_CHECK_EQ(kc_read(so), 56);
	KT_CHECK_EQ(seq_of(msg), first + 2);
	getbuf_fail_countdown = -1;

	// An answer to a socket whose buffer lacks room for it is dropped; the
	// report already queued stays whole.
	KT_CHECK_EQ(soreserve(so, so->so_snd.sb_hiwat, 1024), 0);
	KT_CHECK_EQ(rts_cp_file_fail_report(1, &ff), 0);
	m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	KT_REQUIRE(m != nullptr);
	memcpy(mtod(m, void *), req, sizeof req);
	m->m_len = m->m_pkthdr.len = sizeof req;
	cp_stats_reply(so, m, block);
	KT_CHECK_EQ(kc_read(so), 932);
	KT_CHECK(strcmp((char *)msg + 420, "file-one") == 0);
	KT_CHECK_EQ(kc_read(so), -1);

	soclose(so);
	KT_CHECK_EQ(rts_cp_ovload_listeners, 0u);
	KT_CHECK_EQ(rts_cp_ovload_report(1, &ol), 0);
	ifd_detach(a);
	ifd_detach(b);
	free(a, M_IFDEVICE);
	free(b, M_IFDEVICE);
	mtx_unlock(&Giant);
}
