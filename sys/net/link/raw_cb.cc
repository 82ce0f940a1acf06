// Raw protocol control blocks and delivery to every matching socket.

#include "net/link/raw_cb.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" {

struct rawcb *rawcb_list;
struct mtx rawcb_mtx;
MTX_SYSINIT(rawcb_mtx, &rawcb_mtx, "rawcb", MTX_DEF);

static int raw_init_done;

void raw_init(void)
{
	if (raw_init_done)
		return;
	raw_init_done = 1;
	rawcb_list = nullptr;
}

void raw_ctlinput(int, struct sockaddr *, void *) {}

int raw_attach(struct socket *so, int proto)
{
	struct rawcb *rp = sotorawcb(so);
	if (rp == nullptr)
		return ENOBUFS;
	if (int e = soreserve(so, RAWSNDQ, RAWRCVQ))
		return e;
	rp->rcb_socket = so;
	rp->rcb_proto.sp_family = (uint16_t)so->so_proto->pr_domain->dom_family;
	rp->rcb_proto.sp_protocol = (uint16_t)proto;
	mtx_lock(&rawcb_mtx);
	rp->rcb_next = rawcb_list;
	if (rawcb_list != nullptr)
		rawcb_list->rcb_prev = &rp->rcb_next;
	rawcb_list = rp;
	rp->rcb_prev = &rawcb_list;
	mtx_unlock(&rawcb_mtx);
	return 0;
}

void raw_detach(struct rawcb *rp)
{
	rp->rcb_socket->so_pcb = nullptr;
	mtx_lock(&rawcb_mtx);
	*rp->rcb_prev = rp->rcb_next;
	if (rp->rcb_next != nullptr)
		rp->rcb_next->rcb_prev = rp->rcb_prev;
	mtx_unlock(&rawcb_mtx);
	free(rp, M_PCB);
}

// Nothing to take down: a raw block's foreign address lives for one send.
void raw_disconnect(struct rawcb *) {}

static bool addr_match(const struct sockaddr *mine, const struct sockaddr *theirs)
{
	if (mine == nullptr)
		return true;
	if (theirs == nullptr)
		return false;
	return memcmp(mine, theirs, mine->sa_len) == 0;
}

static bool matches(const struct rawcb *rp, const struct raw_proto *proto,
		    const struct sockaddr *src, const struct sockaddr *dst)
{
	if (rp->rcb_proto.sp_family != proto->sp_family)
		return false;
	if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != proto->sp_protocol)
		return false;
	return addr_match(rp->rcb_laddr, dst) && addr_match(rp->rcb_faddr, src);
}

static void deliver(struct socket *so, struct mbuf *m, const struct sockaddr *src)
{
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, src, m, nullptr) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		return;
	}
	sorwakeup_locked(so);
}

void raw_input(struct mbuf *m, const struct raw_proto *proto, const struct sockaddr *src,
	       const struct sockaddr *dst)
{
	struct socket *last = nullptr;
	mtx_lock(&rawcb_mtx);
	for (struct rawcb *rp = rawcb_list; rp != nullptr; rp = rp->rcb_next) {
		if (!matches(rp, proto, src, dst))
			continue;
		if (last != nullptr) {
			struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
			if (n != nullptr)
				deliver(last, n, src);
		}
		last = rp->rcb_socket;
	}
	if (last != nullptr)
		deliver(last, m, src);
	else
		m_freem(m);
	mtx_unlock(&rawcb_mtx);
}

} // extern "C"
