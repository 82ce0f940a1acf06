// The replication library on the machine: started before the interfaces,
// with the interim types of today's objects and the routing socket as
// client type 0; a routing socket with a client opened on its control
// block pulls records of a test type through receive and poll, is woken
// directly or by the "ifstate notify" thread, and closing it with
// deletes pending frees their records.

#include "sys/ktest.h"

#include "dev/qvthost/qvthost.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

constexpr int kType = 49;

struct KRec {
	struct ifstate ifs;
	struct ifstate *slot;
	uint32_t id;
};
int k_freed;

int k_asyncmsg(int op, void *info, void *owner, struct ifstate **)
{
	auto *r = (KRec *)IFS_FROM_INFO(info);
	auto *rtcb = (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_ifs_client));
	uint8_t buf[32] = {};
	auto *h = (struct rts_legacy_hdr *)buf;
	h->rtm_version = 1;
	h->rtm_type = 2;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = sizeof buf;
	h->rtm_hdrlen = 24;
	memcpy(buf + 24, &r->id, 4);
	struct mbuf *m = rts_getbuf(sizeof buf, nullptr, M_NOWAIT);
	if (m == nullptr)
		return ENOBUFS;
	m_copyback(m, 0, sizeof buf, (caddr_t)buf);
	int e = rts_inputifstate(m, info, rtcb);
	if (e != 0)
		m_freem(m);
	return e;
}

void k_free(struct ifstate *ifs)
{
	k_freed++;
	free(ifs, M_IFSTATE);
}

const struct ifstate_methods k_methods = {k_asyncmsg, nullptr, nullptr, k_free, nullptr,
					  nullptr,    nullptr, nullptr, nullptr};

KRec *k_add(uint32_t id)
{
	auto *r = (KRec *)malloc(sizeof(KRec), M_IFSTATE, M_WAITOK | M_ZERO);
	r->id = id;
	if (rts_ifstate_new(&r->ifs, kType, &r->slot, nullptr, 0, 0) != 0) {
		free(r, M_IFSTATE);
		return nullptr;
	}
	return r;
}

void k_del(KRec *r)
{
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
}

// One non-blocking receive: the record's length, or -1 with nothing.
int k_read(struct socket *so, uint8_t *buf, int len)
{
	struct iovec iov = {buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_READ;
	u.uio_td = curthread;
	int flags = 0;
	so->so_state |= SS_NONBLOCKING;
	if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
		return -1;
	return len - u.uio_resid;
}

bool k_readable(struct socket *so)
{
	return so->so_proto->pr_usrreqs->pru_sopoll(so, POLLIN, curthread->td_ucred, curthread) != 0;
}

struct socket *k_ifstate_socket()
{
	struct socket *so = nullptr;
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		return nullptr;
	auto *rtcb = (routecb_t *)so->so_pcb;
	so->so_options |= SO_RTS_ASYNC;
	rtcb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	rtcb->rtcb_slave_perms = 15;
	if (rts_ifstate_client_open(&rtcb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
				    1ULL << kType, 0, 0, 0, 0, "ktest", 0xffff) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

} // namespace

KTEST(net_ifstate_started_before_the_interfaces)
{
	KT_REQUIRE(rts_ifstate_registry != nullptr);
	KT_CHECK_EQ(ifstate_num_types, 52u);
	KT_CHECK_EQ(ifstate_all_clients_mask, 0xfu);
	KT_CHECK_EQ(ifs_max_clients, 127);
	KT_CHECK_EQ(qvt_max_ifstate_clients, 127);
	KT_CHECK(rts_ifstate_alloc_registry == 96);
	static const int types[] = {0, 1, 2, 3, 4, 5, 6, 22, 24};
	for (int t : types)
		KT_CHECK(rts_ifstate_registry[t].ire_methods != nullptr);
	KT_CHECK(client_methods[0] != nullptr);
	KT_CHECK(client_methods[0]->wakeup == rts_ifstate_wakeup);
	// The interfaces made at start-up have their records on the queue.
	KT_CHECK(rtsock_ifstates_count > 0);
	KT_CHECK_EQ(rts_ifs_stats.ifs_live + rts_ifs_stats.ifs_gone, rtsock_ifstates_count);
	bool deferred = (wek->wek_props->ifs_flags & WEK_IFS_ASYNC_WAKEUP) != 0;
	KT_CHECK_EQ(rts_ifs_client_async_wakeup, deferred ? 1 : 0);
	KT_CHECK_EQ(rts_ifstate_notify_proc != nullptr, deferred);
	if (deferred)
		KT_CHECK(strcmp(rts_ifstate_notify_proc->p_comm, "ifstate notify") == 0);
}

KTEST(net_ifstate_socket_pulls_records)
{
	mtx_lock(&Giant);
	if (rts_ifstate_registry[kType].ire_methods == nullptr)
		KT_CHECK_EQ(rts_ifstate_register(kType, &k_methods, 0), 0);
	KT_CHECK_EQ(rts_ifstate_register(kType, &k_methods, 0), EBUSY);
	k_freed = 0;
	struct socket *so = k_ifstate_socket();
	KT_REQUIRE(so != nullptr);
	auto *rtcb = (routecb_t *)so->so_pcb;
	auto *cl = (struct ifstate_client *)rtcb->rtcb_ifs_client;
	KT_CHECK_EQ(cl->rts_ifcl_num, 126u);
	KT_CHECK(!k_readable(so));

	// The idle client is woken when the first record arrives: at once, or
	// by the notify thread within its delay.
	so->so_rcv.sb_flags |= SB_SEL;
	KRec *a = k_add(1), *b = k_add(2), *c = k_add(3);
	KT_REQUIRE(a != nullptr && b != nullptr && c != nullptr);
	if (rts_ifs_client_async_wakeup) {
		KT_CHECK(cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP);
		KT_CHECK(so->so_rcv.sb_flags & SB_SEL);
		int deadline = ticks + 20 * hz;
		while ((cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP) && ticks - deadline < 0)
			msleep(&k_freed, &Giant, 0, "ktifs", rts_wakeup_delay);
		KT_CHECK(!(cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP));
	}
	KT_CHECK(!(so->so_rcv.sb_flags & SB_SEL));

	// Poll and receive pull them in queue order, a changed one again at
	// the end (changed before poll pulls the first into the buffer).
	rts_ifstate_chg(&a->ifs, nullptr, 0);
	KT_CHECK(k_readable(so));
	uint8_t buf[64];
	uint32_t want[][2] = {{2, 1}, {3, 1}, {1, 1}};
	for (auto &w : want) {
		int n = k_read(so, buf, sizeof buf);
		KT_CHECK_EQ(n, 32);
		uint32_t id;
		memcpy(&id, buf + 24, 4);
		KT_CHECK_EQ(id, w[0]);
		KT_CHECK_EQ(((struct rts_legacy_hdr *)buf)->rtm_op, (uint8_t)w[1]);
	}
	KT_CHECK(!k_readable(so));
	KT_CHECK_EQ(k_read(so, buf, sizeof buf), -1);

	// A delete is delivered as such; one never pulled stays held, and
	// goes when the socket closes.
	k_del(b);
	KT_CHECK(k_readable(so));
	KT_CHECK_EQ(k_read(so, buf, sizeof buf), 32);
	KT_CHECK_EQ(((struct rts_legacy_hdr *)buf)->rtm_op, 3);
	KT_CHECK_EQ(k_freed, 1);
	k_del(a);
	k_del(c);
	KT_CHECK_EQ(k_freed, 1);
	KT_CHECK(k_readable(so));
	soclose(so);
	KT_CHECK_EQ(k_freed, 3);
	KT_CHECK_EQ(ifstate_clients_count, 0u);
	mtx_unlock(&Giant);
}

// A record added and deleted before the client reads it is never sent.
KTEST(net_ifstate_unread_add_cancels)
{
	mtx_lock(&Giant);
	if (rts_ifstate_registry[kType].ire_methods == nullptr)
		rts_ifstate_register(kType, &k_methods, 0);
	k_freed = 0;
	struct socket *so = k_ifstate_socket();
	KT_REQUIRE(so != nullptr);
	KRec *a = k_add(7);
	KT_REQUIRE(a != nullptr);
	k_del(a);
	KT_CHECK_EQ(k_freed, 1);
	uint8_t buf[64];
	KT_CHECK_EQ(k_read(so, buf, sizeof buf), -1);
	soclose(so);
	mtx_unlock(&Giant);
}
