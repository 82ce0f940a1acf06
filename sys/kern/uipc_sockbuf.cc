// Socket buffers: space reservation charged to the owner, the append
// family with coalescing of small mbufs, dropping and flushing, the
// buffer's sleep lock, waiting, and the wake-up of every kind of waiter.

#include "sys/socketvar.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Signal delivery to an owner record arrives with the process layer.
extern "C" void pgsigio(struct sigio **sigiop, int sig, int checkctty) __attribute__((weak));

extern "C" {
u_long sb_max = SB_MAX_DEFAULT;
// The part of sb_max left for data when every cluster costs an mbuf too.
u_long sb_max_adj = (u_long)((uint64_t)SB_MAX_DEFAULT * MCLBYTES / (MSIZE + MCLBYTES));
u_long sb_efficiency = 8;
u_int sb_max_compress = 1024;
void (*aio_swake)(struct socket *, struct sockbuf *);
}

static int sysctl_handle_sb_max(SYSCTL_HANDLER_ARGS)
{
	u_long tmp = sb_max;
	int error = sysctl_handle_long(oidp, &tmp, arg2, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (tmp < MSIZE + MCLBYTES)
		return EINVAL;
	sb_max = tmp;
	sb_max_adj = (u_long)((uint64_t)sb_max * MCLBYTES / (MSIZE + MCLBYTES));
	return 0;
}
SYSCTL_DECL(_kern_ipc);
SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockbuf, CTLTYPE_ULONG | CTLFLAG_RW, &sb_max, 0,
	    sysctl_handle_sb_max, "LU", "Maximum socket buffer size");
SYSCTL_ULONG(_kern_ipc, OID_AUTO, sockbuf_waste_factor, CTLFLAG_RW, &sb_efficiency, 0, "");

static inline bool sb_counts_ctl(const struct mbuf *m)
{
	return sb_type_is_ctl(m->m_type);
}

extern "C" void sb_charge(struct sockbuf *sb, struct mbuf *m)
{
	sb->sb_bytes += m->m_len;
	if (sb_counts_ctl(m))
		sb->sb_ctl += m->m_len;
	sb->sb_mbuf_bytes += MSIZE;
	if (m->m_flags & M_EXT)
		sb->sb_mbuf_bytes += m->m_ext.ext_size;
}

extern "C" void sb_uncharge(struct sockbuf *sb, struct mbuf *m)
{
	sb->sb_bytes -= m->m_len;
	if (sb_counts_ctl(m))
		sb->sb_ctl -= m->m_len;
	sb->sb_mbuf_bytes -= MSIZE;
	if (m->m_flags & M_EXT)
		sb->sb_mbuf_bytes -= m->m_ext.ext_size;
}

// --- Reservation ----------------------------------------------------------------

extern "C" int sbreserve_locked(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td)
{
	if (cc > sb_max_adj)
		return 0;
	rlim_t limit = RLIM_INFINITY;
	if (td != nullptr && td->td_proc != nullptr) {
		PROC_LOCK(td->td_proc);
		limit = lim_cur(td->td_proc, RLIMIT_SBSIZE);
		PROC_UNLOCK(td->td_proc);
	}
	if (!chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, (u_int)cc, limit))
		return 0;
	u_int eff = (u_int)cc * (u_int)sb_efficiency;
	sb->sb_mbuf_max = eff < sb_max ? eff : (u_int)sb_max;
	if (sb->sb_lowat > (int)sb->sb_hiwat)
		sb->sb_lowat = (int)sb->sb_hiwat;
	return 1;
}

extern "C" int sbreserve(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td)
{
	SOCKBUF_LOCK(sb);
	int r = sbreserve_locked(sb, cc, so, td);
	SOCKBUF_UNLOCK(sb);
	return r;
}

extern "C" int soreserve(struct socket *so, u_long sndcc, u_long rcvcc)
{
	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	if (!sbreserve_locked(&so->so_snd, sndcc, so, curthread))
		goto bad;
	if (!sbreserve_locked(&so->so_rcv, rcvcc, so, curthread))
		goto bad2;
	if (so->so_rcv.sb_lowat == 0)
		so->so_rcv.sb_lowat = 1;
	if (so->so_snd.sb_lowat == 0)
		so->so_snd.sb_lowat = MCLBYTES;
	if (so->so_snd.sb_lowat > (int)so->so_snd.sb_hiwat)
		so->so_snd.sb_lowat = (int)so->so_snd.sb_hiwat;
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return 0;
bad2:
	sbrelease_locked(&so->so_snd, so);
bad:
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return ENOBUFS;
}

extern "C" void sbrelease_locked(struct sockbuf *sb, struct socket *so)
{
	sbflush_locked(sb);
	chgsbsize(so->so_cred->cr_uidinfo, &sb->sb_hiwat, 0, RLIM_INFINITY);
	sb->sb_mbuf_max = 0;
}

extern "C" void sbrelease(struct sockbuf *sb, struct socket *so)
{
	SOCKBUF_LOCK(sb);
	sbrelease_locked(sb, so);
	SOCKBUF_UNLOCK(sb);
}

extern "C" void sbdestroy(struct sockbuf *sb, struct socket *so)
{
	SOCKBUF_LOCK(sb);
	sbrelease_locked(sb, so);
	SOCKBUF_UNLOCK(sb);
}

// --- Appending ------------------------------------------------------------------

static void sb_link_record(struct sockbuf *sb, struct mbuf *m0)
{
	if (sb->sb_lastrecord != nullptr)
		sb->sb_lastrecord->m_nextpkt = m0;
	else
		sb->sb_chain = m0;
	sb->sb_lastrecord = m0;
}

extern "C" void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n)
{
	int eor = 0;
	struct mbuf *o;
	while (m != nullptr) {
		eor |= m->m_flags & M_EOR;
		if (m->m_len == 0 &&
		    (eor == 0 || (((o = m->m_next) || (o = n)) && o->m_type == m->m_type))) {
			if (sb->sb_lastrecord == m)
				sb->sb_lastrecord = m->m_next;
			m = mb_free_one(m);
			continue;
		}
		if (n != nullptr && !(n->m_flags & M_EOR) && m_writable(n) &&
		    (u_int)m->m_len <= sb_max_compress && m->m_len <= m_trailingspace(n) &&
		    n->m_type == m->m_type) {
			bcopy(m->m_data, n->m_data + n->m_len, m->m_len);
			n->m_len += m->m_len;
			sb->sb_bytes += m->m_len;
			if (sb_counts_ctl(m))
				sb->sb_ctl += m->m_len;
			m = mb_free_one(m);
			continue;
		}
		if (n != nullptr)
			n->m_next = m;
		else
			sb->sb_chain = m;
		sb->sb_chain_tail = m;
		sb_charge(sb, m);
		n = m;
		m->m_flags &= ~M_EOR;
		m = m->m_next;
		n->m_next = nullptr;
	}
	if (eor) {
		KASSERT(n != nullptr, ("sbcompress: eor && n == NULL"));
		n->m_flags |= eor;
	}
}

extern "C" void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0)
{
	if (m0 == nullptr)
		return;
	sb_charge(sb, m0);
	sb_link_record(sb, m0);
	sb->sb_chain_tail = m0;
	struct mbuf *m = m0->m_next;
	m0->m_next = nullptr;
	if (m != nullptr && (m0->m_flags & M_EOR)) {
		m0->m_flags &= ~M_EOR;
		m->m_flags |= M_EOR;
	}
	sbcompress(sb, m, m0);
}

extern "C" void sbappend_locked(struct sockbuf *sb, struct mbuf *m)
{
	if (m == nullptr)
		return;
	struct mbuf *n = sb->sb_chain;
	if (n == nullptr)
		n = sb->sb_lastrecord;
	else
		while (n->m_nextpkt != nullptr)
			n = n->m_nextpkt;
	if (n != nullptr) {
		for (;;) {
			if (n->m_flags & M_EOR) {
				sbappendrecord_locked(sb, m);
				return;
			}
			if (n->m_next == nullptr)
				break;
			n = n->m_next;
		}
	} else {
		sb->sb_lastrecord = m;
	}
	sbcompress(sb, m, n);
}

extern "C" void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m)
{
	sbcompress(sb, m, sb->sb_chain_tail);
	sb->sb_lastrecord = sb->sb_chain;
}

extern "C" int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa,
				   struct mbuf *m0, struct mbuf *control)
{
	struct mbuf *m, *n = nullptr, *nlast = nullptr;
	if (m0 != nullptr && !(m0->m_flags & M_PKTHDR))
		panic("sbappendaddr_locked");
	u_long space = asa->sa_len;
	if (m0 != nullptr)
		space += m0->m_pkthdr.len;
	for (n = control; n != nullptr; n = n->m_next) {
		space += n->m_len;
		nlast = n;
	}
	if (space > sb_room(sb))
		return 0;
	if (asa->sa_len > MLEN)
		return 0;
	m = mb_alloc_mbuf(M_NOWAIT, MT_SONAME, 0);
	if (m == nullptr)
		return 0;
	bcopy(asa, m->m_data, asa->sa_len);
	m->m_len = asa->sa_len;
	if (nlast != nullptr)
		nlast->m_next = m0;
	else
		control = m0;
	m->m_next = control;
	for (n = m; n->m_next != nullptr; n = n->m_next)
		sb_charge(sb, n);
	sb_charge(sb, n);
	sb_link_record(sb, m);
	sb->sb_chain_tail = n;
	return 1;
}

extern "C" int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control)
{
	if (control == nullptr)
		panic("sbappendcontrol_locked");
	struct mbuf *n, *m;
	u_long space = m_length(control, &n) + m_length(m0, nullptr);
	if (space > sb_room(sb))
		return 0;
	n->m_next = m0;
	for (m = control; m->m_next != nullptr; m = m->m_next)
		sb_charge(sb, m);
	sb_charge(sb, m);
	sb_link_record(sb, control);
	sb->sb_chain_tail = m;
	return 1;
}

extern "C" void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0)
{
	struct mbuf **mp, *m;
	if (m0 == nullptr)
		return;
	for (mp = &sb->sb_chain; *mp != nullptr; mp = &(*mp)->m_nextpkt) {
		m = *mp;
	again:
		switch (m->m_type) {
		case MT_OOBDATA:
			continue;  // the next record
		case MT_CONTROL:
			if ((m = m->m_next) != nullptr)
				goto again;  // look behind the control part
			break;
		}
		break;
	}
	sb_charge(sb, m0);
	m0->m_nextpkt = *mp;
	bool last = *mp == nullptr;
	struct mbuf *tail = sb->sb_chain_tail;
	if (last) {
		sb->sb_lastrecord = m0;
		sb->sb_chain_tail = m0;
	}
	*mp = m0;
	m = m0->m_next;
	m0->m_next = nullptr;
	if (m != nullptr && (m0->m_flags & M_EOR)) {
		m0->m_flags &= ~M_EOR;
		m->m_flags |= M_EOR;
	}
	sbcompress(sb, m, m0);
	// Coalescing moves the tail to what it linked; a record put ahead of
	// others leaves the buffer's tail where it was, or the next stream
	// append would land behind the inserted data.
	if (!last)
		sb->sb_chain_tail = tail;
}

// --- Dropping -----------------------------------------------------------------

static void sbdrop_internal(struct sockbuf *sb, int len)
{
	struct mbuf *m = sb->sb_chain, *next = m != nullptr ? m->m_nextpkt : nullptr;
	while (len > 0) {
		if (m == nullptr) {
			if (next == nullptr)
				panic("sbdrop");
			m = next;
			next = m->m_nextpkt;
			continue;
		}
		if (m->m_len > len) {
			m->m_len -= len;
			m->m_data += len;
			sb->sb_bytes -= len;
			// The same types as sb_charge counts, so sb_ctl returns to 0.
			if (sb_counts_ctl(m))
				sb->sb_ctl -= len;
			break;
		}
		len -= m->m_len;
		sb_uncharge(sb, m);
		m = mb_free_one(m);
	}
	while (m != nullptr && m->m_len == 0) {
		sb_uncharge(sb, m);
		m = mb_free_one(m);
	}
	if (m != nullptr) {
		sb->sb_chain = m;
		m->m_nextpkt = next;
	} else {
		sb->sb_chain = next;
	}
	m = sb->sb_chain;
	if (m == nullptr) {
		sb->sb_chain_tail = nullptr;
		sb->sb_lastrecord = nullptr;
	} else if (m->m_nextpkt == nullptr) {
		sb->sb_lastrecord = m;
	}
}

extern "C" void sbdrop_locked(struct sockbuf *sb, int len) { sbdrop_internal(sb, len); }

extern "C" void sbdroprecord_locked(struct sockbuf *sb)
{
	struct mbuf *m = sb->sb_chain;
	if (m != nullptr) {
		sb->sb_chain = m->m_nextpkt;
		do {
			sb_uncharge(sb, m);
			m = mb_free_one(m);
		} while (m != nullptr);
	}
	if (sb->sb_chain == nullptr) {
		sb->sb_chain_tail = nullptr;
		sb->sb_lastrecord = nullptr;
	}
}

extern "C" void sbflush_locked(struct sockbuf *sb)
{
	if (sb->sb_flags & SB_LOCK)
		panic("sbflush_internal: locked");
	while (sb->sb_mbuf_bytes != 0) {
		if (sb->sb_bytes == 0 && (sb->sb_chain == nullptr || sb->sb_chain->m_len != 0))
			break;
		sbdrop_internal(sb, (int)sb->sb_bytes);
	}
	if (sb->sb_bytes != 0 || sb->sb_chain != nullptr || sb->sb_mbuf_bytes != 0)
		panic("sbflush_internal: cc %u || mb %p || mbcnt %u", sb->sb_bytes, sb->sb_chain,
		      sb->sb_mbuf_bytes);
}

#define SB_PLAIN(name, locked)                                                 \
	extern "C" void name(struct sockbuf *sb, struct mbuf *m)               \
	{                                                                      \
		SOCKBUF_LOCK(sb);                                              \
		locked(sb, m);                                                 \
		SOCKBUF_UNLOCK(sb);                                            \
	}
SB_PLAIN(sbappend, sbappend_locked)
SB_PLAIN(sbappendstream, sbappendstream_locked)
SB_PLAIN(sbappendrecord, sbappendrecord_locked)
SB_PLAIN(sbinsertoob, sbinsertoob_locked)

extern "C" int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0,
			    struct mbuf *control)
{
	SOCKBUF_LOCK(sb);
	int r = sbappendaddr_locked(sb, asa, m0, control);
	SOCKBUF_UNLOCK(sb);
	return r;
}

extern "C" int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control)
{
	SOCKBUF_LOCK(sb);
	int r = sbappendcontrol_locked(sb, m0, control);
	SOCKBUF_UNLOCK(sb);
	return r;
}

extern "C" void sbdrop(struct sockbuf *sb, int len)
{
	SOCKBUF_LOCK(sb);
	sbdrop_locked(sb, len);
	SOCKBUF_UNLOCK(sb);
}

extern "C" void sbdroprecord(struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	sbdroprecord_locked(sb);
	SOCKBUF_UNLOCK(sb);
}

extern "C" void sbflush(struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	sbflush_locked(sb);
	SOCKBUF_UNLOCK(sb);
}

// --- Control messages -------------------------------------------------------------

extern "C" struct mbuf *sbcreatecontrol(caddr_t p, int size, int type, int level)
{
	if (size < 0)
		return nullptr;
	u_int space = CMSG_SPACE((u_int)size);
	if (space > MCLBYTES)
		return nullptr;
	struct mbuf *m = space > MLEN ? mb_alloc_packet(M_NOWAIT, MT_CONTROL, 0)
				      : mb_alloc_mbuf(M_NOWAIT, MT_CONTROL, 0);
	if (m == nullptr)
		return nullptr;
	struct cmsghdr *cp = mtod(m, struct cmsghdr *);
	if (p != nullptr)
		bcopy(p, CMSG_DATA(cp), size);
	m->m_len = (int)space;
	cp->cmsg_len = CMSG_LEN((u_int)size);
	cp->cmsg_level = level;
	cp->cmsg_type = type;
	return m;
}

// --- Sleeping and waking ------------------------------------------------------------

static int sb_pri(const struct sockbuf *sb)
{
	return (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH;
}

extern "C" int sb_lock(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	while (sb->sb_flags & SB_LOCK) {
		sb->sb_flags |= SB_WANT;
		int error = msleep(&sb->sb_flags, &sb->sb_mtx, sb_pri(sb), "sblock", 0);
		if (error != 0)
			return error;
	}
	sb->sb_flags |= SB_LOCK;
	return 0;
}

extern "C" void sb_unlock(struct sockbuf *sb)
{
	sb->sb_flags &= ~SB_LOCK;
	if (sb->sb_flags & SB_WANT) {
		sb->sb_flags &= ~SB_WANT;
		wakeup(&sb->sb_flags);
	}
}

extern "C" int sbwait(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	sb->sb_flags |= SB_WAIT;
	return msleep(&sb->sb_bytes, &sb->sb_mtx, sb_pri(sb), "sbwait", sb->sb_timeo);
}

extern "C" void sowakeup(struct socket *so, struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	selwakeuppri(&sb->sb_sel, PSOCK);
	sb->sb_flags &= ~SB_SEL;
	if (sb->sb_flags & SB_WAIT) {
		sb->sb_flags &= ~(SB_WAIT | SB_SEL);
		wakeup(&sb->sb_bytes);
	}
	KNOTE_LOCKED(&sb->sb_sel.si_note, 0);
	SOCKBUF_UNLOCK(sb);
	if ((so->so_state & SS_ASYNC) && so->so_sigio != nullptr && pgsigio != nullptr)
		pgsigio(&so->so_sigio, SIGIO, 0);
	if ((sb->sb_flags & SB_UPCALL) && so->so_upcall != nullptr)
		so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
	if ((sb->sb_flags & SB_AIO) && aio_swake != nullptr)
		aio_swake(so, sb);
}

extern "C" void sorwakeup_locked(struct socket *so)
{
	if (sb_notify(&so->so_rcv))
		sowakeup(so, &so->so_rcv);
	else
		SOCKBUF_UNLOCK(&so->so_rcv);
}

extern "C" void sowwakeup_locked(struct socket *so)
{
	if (sb_notify(&so->so_snd))
		sowakeup(so, &so->so_snd);
	else
		SOCKBUF_UNLOCK(&so->so_snd);
}

extern "C" void socantsendmore_locked(struct socket *so)
{
	so->so_snd.sb_state |= SBS_CANTSENDMORE;
	sowwakeup_locked(so);
}

extern "C" void socantsendmore(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_snd);
	socantsendmore_locked(so);
}

extern "C" void socantrcvmore_locked(struct socket *so)
{
	so->so_rcv.sb_state |= SBS_CANTRCVMORE;
	sorwakeup_locked(so);
}

extern "C" void socantrcvmore(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	socantrcvmore_locked(so);
}

extern "C" void sbtoxsockbuf(struct sockbuf *sb, struct xsockbuf *xsb)
{
	xsb->sb_bytes = sb->sb_bytes;
	xsb->sb_hiwat = sb->sb_hiwat;
	xsb->sb_mbuf_bytes = sb->sb_mbuf_bytes;
	xsb->sb_mbuf_max = sb->sb_mbuf_max;
	xsb->sb_lowat = sb->sb_lowat;
	xsb->sb_timeo = sb->sb_timeo;
	xsb->sb_flags = sb->sb_flags;
	xsb->sb_pad = 0;
}
