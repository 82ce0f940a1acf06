// Routing sockets on the machine: the "route" domain is there from
// start-up; a root thread and an ordinary user's thread write requests
// in both forms to a test row, read the replies, and a socket listening
// to request copies sees what was accepted.

#include "sys/ktest.h"

#include "idl/idl_gen.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

namespace {

// Drives routing sockets from the kernel side and checks what comes back. The first test puts two
// stub handlers into the dispatch tables, then writes hand-built requests as root and from a
// kernel thread with a user's credential, while a second socket collects copies. The handlers
// count their calls in kt_calls, which shows whether a refused request ever reached one. The
// second test sends encoded route requests through the handlers already installed and decodes the
// replies from a small arena. The third looks for stale bytes in new message buffers.
int kt_calls;

// The test row: a legacy handler that answers with the request itself
// marked, an envelope handler that answers with one table message.
int kt_legacy(struct mbuf *m, struct mbuf **reply, routecb_t *)
{
	kt_calls++;
	mtod(m, struct rts_legacy_hdr *)->rtm_spare = 0x5a;
	*reply = m;
	// With the reply set, -1 is not an error to the writer: the tests expect the write to return 0
	// and the same 48 bytes to be queued.
	return -1;
}

int kt_idl(void *body, struct mbuf **replies, routecb_t *)
{
	kt_calls++;
	struct mbuf *chain = nullptr;
	auto *b = (rtb_msg *)rts_idl_alloc(sizeof(rtb_msg), &chain);
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	// The request's header is reused, so the reply carries its type, op and sequence; only
	// rtm_info is cleared.
	b->rtb_hdr = *(struct rts_hdr *)body;
	b->rtb_hdr.rtm_info = {};
	b->rtb_table_id = 4242;
	*replies = chain;
	return 0;
}

int kt_write(struct socket *so, const void *buf, int len)
{
	// Callers build the message in the same buffer within the argument list; only the pointer is
	// passed here, so evaluation order does not matter.
	struct iovec iov = {(void *)buf, (size_t)len};
	struct uio u{};
	u.uio_iov = &iov;
	u.uio_iovcnt = 1;
	u.uio_resid = len;
	u.uio_segflg = UIO_SYSSPACE;
	u.uio_rw = UIO_WRITE;
	u.uio_td = curthread;
	return sosend(so, nullptr, &u, nullptr, nullptr, 0, curthread);
}

// Reads one queued record; its length, or -1 when none is queued.
int kt_read(struct socket *so, uint8_t *buf, int len)
{
	// Checked first so that a missing reply shows up as -1 instead of a receive waiting on an
	// empty queue.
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

int kt_legacy_msg(uint8_t *buf, int type, int op)
{
	// Zeroing also sets rtm_spare to 0, which the watcher's check relies on to tell a request from
	// a marked reply.
	memset(buf, 0, 48);
	auto *h = (struct rts_legacy_hdr *)buf;
	// The version table is indexed one past the type: type 26 takes entry 27.
	h->rtm_version = rts_versions[type + 1];
	h->rtm_type = (uint8_t)type;
	h->rtm_op = (uint8_t)op;
	h->rtm_msglen = 48;
	h->rtm_hdrlen = 24;
	return 48;
}

int kt_envelope(uint8_t *buf, int len, int op)
{
	rtb_msg m{};
	m.rtb_hdr.rtm_version = 98;
	m.rtb_hdr.rtm_type = 1;
	m.rtb_hdr.rtm_op = (uint8_t)op;
	rts_msg env{};
	env.type = 1;
	env.body.ref = &m;
	// Encoded twice: the first pass only yields the length, the second writes the message again
	// with that length in its header.
	m.rtb_hdr.rtm_msglen = idr_encode_rts_msg_0(&env, buf, (uint32_t)len);
	return (int)idr_encode_rts_msg_0(&env, buf, (uint32_t)len);
}

// Shared between the test and its thread. It lives on the test's stack, and done is volatile
// because the test polls it.
struct UserRun {
	struct ucred *cred;
	int legacy_update, envelope_update, legacy_get, envelope_get;
	int reply_len;
	volatile int done;
};

void kt_user_body(void *arg)
{
	auto *r = (UserRun *)arg;
	struct socket *so = nullptr;
	uint8_t buf[512];
	mtx_lock(&Giant);
	if (socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, r->cred, curthread) == 0) {
		r->legacy_update = kt_write(so, buf, kt_legacy_msg(buf, 26, 1));
		r->envelope_update = kt_write(so, buf, kt_envelope(buf, sizeof(buf), 2));
		r->legacy_get = kt_write(so, buf, kt_legacy_msg(buf, 26, 4));
		r->reply_len = kt_read(so, buf, sizeof(buf));
		r->envelope_get = kt_write(so, buf, kt_envelope(buf, sizeof(buf), 4));
		soclose(so);
	}
	mtx_unlock(&Giant);
	// Set last, after the results are stored and Giant is released, since the test reads them once
	// it sees done.
	r->done = 1;
	wakeup((void *)&r->done);
	kthread_exit(0);
}

} // namespace

KTEST(rtsock_requests_replies_and_copies)
{
	KT_REQUIRE(pffindtype(AF_ROUTE_RTS, SOCK_SEQPACKET) != nullptr);
	KT_REQUIRE(curthread->td_ucred != nullptr);
	// Whole rows are saved but only the handlers replaced, so the rows' other settings still apply
	// to the test requests.
	struct rts_msgproc_row saved_legacy = rts_msgproc[26];
	struct rts_msgproc_idl_row saved_idl = rts_msgproc_idl[1];
	rts_msgproc[26].handler = kt_legacy;
	rts_msgproc_idl[1].handler = kt_idl;
	kt_calls = 0;
	mtx_lock(&Giant);

	struct socket *w = nullptr, *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &w, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	// The watcher also takes what its own process writes.
	uint64_t flags = (1ULL << 53) | (1ULL << 62);
	KT_CHECK_EQ(so_setsockopt(w, AF_ROUTE_RTS, ROUTE_FLAGS, &flags, sizeof(flags)), 0);
	auto *rtcb = (routecb_t *)so->so_pcb;
	KT_CHECK(rtcb->rtcb_listen_flags & RTS_LISTEN_PRIV);
	rtcb->rtcb_slave_perms = 15;

	uint8_t buf[512];
	KT_CHECK_EQ(kt_write(so, buf, kt_legacy_msg(buf, 26, 1)), 0);
	KT_CHECK_EQ(kt_read(so, buf, sizeof(buf)), 48);
	KT_CHECK_EQ(((struct rts_legacy_hdr *)buf)->rtm_spare, 0x5a);
	KT_CHECK_EQ(kt_write(so, buf, kt_envelope(buf, sizeof(buf), 2)), 0);
	int n = kt_read(so, buf, sizeof(buf));
	KT_CHECK(n > 12);
	uint32_t magic;
	memcpy(&magic, buf, 4);
	KT_CHECK_EQ(magic, 0x5022u);
	KT_CHECK_EQ(kt_calls, 2);

	// The copies: the legacy request, then the envelope one.
	n = kt_read(w, buf, sizeof(buf));
	KT_CHECK_EQ(n, 48);
	KT_CHECK_EQ(((struct rts_legacy_hdr *)buf)->rtm_type, 26);
	// The handler set 0x5a in its own message; 0 here shows that the copy holds the request as
	// written.
	KT_CHECK_EQ(((struct rts_legacy_hdr *)buf)->rtm_spare, 0);
	n = kt_read(w, buf, sizeof(buf));
	KT_CHECK(n > 12);
	memcpy(&magic, buf, 4);
	KT_CHECK_EQ(magic, 0x5022u);

	// An ordinary user's thread may read but not update.
	UserRun r{};
	// A private copy, so changing the user ids leaves the test thread's own credential alone.
	r.cred = crdup(curthread->td_ucred);
	r.cred->cr_uid = r.cred->cr_ruid = 1001;
	struct proc *kp = nullptr;
	mtx_unlock(&Giant);
	// Created stopped, so the credential can be exchanged before the thread runs its first
	// instruction.
	KT_REQUIRE(kthread_create(kt_user_body, &r, &kp, RFSTOPPED, 0, "ktrts") == 0);
	struct thread *ktd = TAILQ_FIRST(&kp->p_threads);
	struct ucred *old = ktd->td_ucred;
	// The thread gets its own reference; the test's reference is dropped separately at the end.
	ktd->td_ucred = crhold(r.cred);
	if (old != nullptr)
		crfree(old);
	mtx_lock_spin(&sched_lock);
	setrunqueue(ktd, 0);
	mtx_unlock_spin(&sched_lock);
	int deadline = ticks + 10 * hz;
	// The signed difference stays correct when ticks wraps. The short timeout bounds the delay if
	// the wakeup comes between the check and the sleep.
	while (!r.done && ticks - deadline < 0)
		tsleep((void *)&r.done, 0, "ktrts", hz / 10 + 1);
	mtx_lock(&Giant);
	KT_CHECK(r.done);
	KT_CHECK_EQ(r.legacy_update, EPERM);
	KT_CHECK_EQ(r.envelope_update, EPERM);
	KT_CHECK_EQ(r.legacy_get, 0);
	KT_CHECK_EQ(r.reply_len, 48);
	KT_CHECK_EQ(r.envelope_get, 0);
	// Two calls from root and two from the user's reads: the refused updates never reached a
	// handler.
	KT_CHECK_EQ(kt_calls, 4);
	// Neither the refused updates nor the reads produced a copy for the watcher.
	KT_CHECK_EQ(kt_read(w, buf, sizeof(buf)), -1);

	soclose(w);
	soclose(so);
	mtx_unlock(&Giant);
	crfree(r.cred);
	rts_msgproc[26] = saved_legacy;
	rts_msgproc_idl[1] = saved_idl;
}

namespace {

// A route request made by the generated codecs, in either form.
int kt_route(uint8_t *buf, int len, bool tlv, int op, uint32_t seq, const uint8_t *key)
{
	rt_msg m{};
	m.rt_hdr.rtm_version = 104;
	m.rt_hdr.rtm_type = 2;
	m.rt_hdr.rtm_op = (uint8_t)op;
	m.rt_hdr.rtm_seq = seq;
	m.rt_af = 2;
	m.rt_type = 1;
	m.rt_nh_type = RNH_REJECT;
	m.rt_prefix.plen = 16;
	m.rt_prefix.addr = {(uint8_t *)key, 4};
	rts_msg env{};
	env.type = 2;
	env.body.ref = &m;
	// Sized first and encoded again, as in kt_envelope, but in the chosen form.
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, (uint32_t)len)
			 : idr_encode_rts_msg_0(&env, buf, (uint32_t)len);
	m.rt_hdr.rtm_msglen = n;
	return (int)(tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, (uint32_t)len)
			 : idr_encode_rts_msg_0(&env, buf, (uint32_t)len));
}

uint8_t kt_arena[4096];
uint32_t kt_arena_used;
void *kt_arena_alloc(uint32_t size, void *)
{
	// Rounds up to a multiple of 8: 13 becomes 20 with the low bits cleared, 16. Nothing is freed
	// singly; setting kt_arena_used to 0 reclaims everything and invalidates earlier decoded
	// messages.
	size = (size + 7) & ~7u;
	if (kt_arena_used + size > sizeof(kt_arena))
		return nullptr;
	void *p = kt_arena + kt_arena_used;
	kt_arena_used += size;
	return p;
}

} // namespace

KTEST(rtsock_route_messages_from_the_codecs)
{
	KT_REQUIRE(rt_table_get(2, 0) != nullptr);
	mtx_lock(&Giant);
	struct socket *so = nullptr;
	KT_REQUIRE(socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) == 0);
	((routecb_t *)so->so_pcb)->rtcb_slave_perms = 15;
	static const uint8_t key[4] = {10, 88, 0, 0};
	uint8_t buf[1024];
	for (int tlv = 0; tlv < 2; tlv++) {
		KT_CHECK_EQ(kt_write(so, buf, kt_route(buf, sizeof(buf), tlv, 1, 1, key)), 0);
		KT_CHECK_EQ(kt_write(so, buf, kt_route(buf, sizeof(buf), tlv, 4, 2, key)), 0);
		int n = kt_read(so, buf, sizeof(buf));
		KT_CHECK(n > 12);
		rts_msg env{};
		kt_arena_used = 0;
		// Replies are decoded with the idr codec even when the request was in tlv form, and the
		// decoder must consume exactly n bytes.
		KT_CHECK(n > 0 && idr_decode_rts_msg_0(&env, buf, (uint32_t)n, kt_arena_alloc,
						       nullptr) == n);
		auto *r = (rt_msg *)env.body.ref;
		KT_REQUIRE(env.type == 2 && r != nullptr);
		KT_CHECK_EQ(r->rt_hdr.rtm_op, 4);
		// Sequence 2 belongs to the read, so the add before it queued no reply of its own.
		KT_CHECK_EQ(r->rt_hdr.rtm_seq, 2u);
		KT_CHECK_EQ(r->rt_nh_type, RNH_REJECT);
		KT_CHECK_EQ(r->rt_prefix.plen, 16);
		KT_CHECK(r->rt_prefix.addr.len == 4 && r->rt_prefix.addr.data[1] == 88);
		KT_CHECK_EQ(kt_write(so, buf, kt_route(buf, sizeof(buf), tlv, 3, 3, key)), 0);
		KT_CHECK_EQ(kt_write(so, buf, kt_route(buf, sizeof(buf), tlv, 4, 4, key)), ENOENT);
	}
	soclose(so);
	mtx_unlock(&Giant);
}

// A fresh message buffer is zeroed even when its storage comes straight
// back from a buffer that held other data: reserved bytes no writer
// fills must not carry old kernel data to a listener.
KTEST(rtsock_fresh_buffers_are_zeroed)
{
	static const uint32_t lens[] = {100, 1984, 5000};
	for (uint32_t len : lens) {
		// Each round fills the buffer with 0xa5 before freeing it, giving the next allocation a
		// chance to pick up dirty storage.
		for (int round = 0; round < 4; round++) {
			struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
			KT_REQUIRE(m != nullptr);
			int dirty = 0;
			// A long message may span several mbufs, so the whole chain is counted and then
			// dirtied.
			for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
				auto *p = mtod(n, uint8_t *);
				for (int i = 0; i < n->m_len; i++)
					dirty += p[i] != 0;
				memset(p, 0xa5, (size_t)n->m_len);
			}
			KT_CHECK_EQ(dirty, 0);
			m_freem(m);
		}
	}
}
