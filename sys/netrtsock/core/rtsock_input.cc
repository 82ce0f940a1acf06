// Delivery to listening routing sockets: receiver selection, the legacy
// and envelope broadcasts with their sequence numbers, encoding for one
// socket or a dump's buffer, replication delivery with trace copies, and
// message buffers.

#include "netrtsock/core/rtsock.h"
#include "netrtsock/replication/rtsock_ifstate.h"

#include "idl/idl_gen.h"
#include "net/route/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"


namespace {

// Message types 1..97 by listener index they map to; 54 none.
uint8_t msg2obj_table[RTS_NTYPES];
bool msg2obj_ready;

void msg2obj_fill()
{
	for (uint8_t &v : msg2obj_table)
		v = RTS_OBJ_NONE;
	const uint8_t pairs[][2] = {
	    {5, 0},   {6, 1},   {7, 2},   {8, 3},   {10, 6},  {2, 7},   {13, 10}, {19, 11},
	    {20, 12}, {1, 13},  {30, 14}, {14, 15}, {45, 17}, {27, 18}, {43, 20}, {46, 22},
	    {44, 23}, {47, 24}, {54, 25}, {41, 26}, {57, 27}, {58, 29}, {68, 30}, {69, 31},
	    {72, 32}, {77, 33}, {53, 34}, {79, 35}, {80, 36}, {81, 37}, {82, 38}, {83, 39},
	    {89, 44}, {90, 45},
	};
	for (auto &p : pairs)
		msg2obj_table[p[0]] = p[1];
	msg2obj_ready = true;
}

// What the selection rules need of a message.
struct msginfo {
	int type;
	int op;
	uint8_t flags;
	const void *hdr;
};

// The requester of the request being served, if any.
routecb_t *requester()
{
	return current_rtcb;
}

bool own_process(const routecb_t *rtcb)
{
	routecb_t *req = requester();
	return req != nullptr && req->rtcb_pid == rtcb->rtcb_pid;
}

// Rules 1 and 2: the address family and the own-message rule.
bool family_and_own(const routecb_t *rtcb, uint8_t node_proto, int family, int type)
{
	(void)node_proto;
	if (family != 0 && rtcb->rtcb_proto != 0 && rtcb->rtcb_proto != family)
		return false;
	if (own_process(rtcb) && !(rtcb->rtcb_echo_types & (1ULL << (type % 64))) &&
	    !(rtcb->rtcb_listen_flags & RTS_LISTEN_OWN))
		return false;
	return true;
}

int sock_lr(const routecb_t *rtcb)
{
	return rtcb->rtcb_socket != nullptr ? (uint8_t)rtcb->rtcb_socket->so_lr_id : 255;
}

bool selected(const struct rts_listener *rl, int family, const msginfo &mi, int lr, int objtype,
	      const void *obj)
{
	routecb_t *rtcb = rl->rl_rtcb;
	if (!family_and_own(rtcb, rl->rl_proto, family, mi.type))
		return false;
	if (rl->rl_subtypes != 0 && !rts_wants_subtype(rl, mi.type, mi.hdr))
		return false;
	int slr = sock_lr(rtcb);
	if (slr != 255 && lr != 255 && slr != lr)
		return false;
	if (!rts_rtcb_op_ok(rtcb, rts_get_scope(mi.flags), RTM_GET))
		return false;
	auto *fs = (struct rts_filter_set *)rtcb->rtcb_obj_filters;
	if (fs != nullptr && objtype >= 0 && objtype < RTS_NLISTENERS &&
	    fs->fs_progs[objtype] != nullptr) {
		int r = rts_filter(obj, fs->fs_progs[objtype], rtcb);
		if (r == 0)
			return false;
		if (r < 0)
			kern_log(LOG_ERR, "%s : Malformed filter %x\n", "rts_input", objtype);
	}
	return true;
}

uint32_t sender_for(const routecb_t *rtcb)
{
	routecb_t *req = requester();
	if (req == nullptr)
		return 1;
	return req->rtcb_pid == rtcb->rtcb_pid ? 0 : req->rtcb_sender_id;
}

void append_wake(struct socket *so, struct mbuf *m)
{
	struct sockbuf *sb = &so->so_rcv;
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, m);
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
}

// A copy of m whose first 24 bytes are its own, so stamping it leaves m
// as it was.
struct mbuf *private_copy(struct mbuf *m)
{
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	if (c == nullptr || !(c->m_flags & M_EXT))
		return c;
	struct mbuf *h = m_gethdr(M_NOWAIT, MT_DATA);
	if (h == nullptr) {
		m_freem(c);
		return nullptr;
	}
	m_move_pkthdr(h, c);
	memcpy(mtod(h, char *), mtod(c, char *), RTS_LEGACY_HDRLEN);
	h->m_len = RTS_LEGACY_HDRLEN;
	c->m_data += RTS_LEGACY_HDRLEN;
	c->m_len -= RTS_LEGACY_HDRLEN;
	h->m_next = c->m_len == 0 ? m_free(c) : c;
	return h;
}

void deliver_legacy(struct mbuf *m, routecb_t *rtcb)
{
	auto *h = mtod(m, struct rts_legacy_hdr *);
	h->rtm_seq = rtcb->rtcb_seq;
	h->rtm_sender = sender_for(rtcb);
	// The keep flag is the producer's own.
	h->rtm_flags &= ~RTS_FLAG_KEEP;
	m->m_flags |= M_EOR;
	rts_msg_count(rtcb, 0, h->rtm_type, h->rtm_op, (uint32_t)m->m_pkthdr.len, 1);
	append_wake(rtcb->rtcb_socket, m);
}

int input_common(struct mbuf *m, int family, struct rts_ring *ring, int lr, int objtype,
		 const void *obj, bool copy)
{
	auto *h = mtod(m, struct rts_legacy_hdr *);
	h->rtm_reserved = 0;
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	// Put functions build long messages in one buffer unless their type
	// says otherwise; copies of requests keep the writer's chain.
	if (!copy && len > RTS_MAX_CONTIG && !rts_msg_supports_input_noncontig(h->rtm_type))
		panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_input",
		      h->rtm_type);
	msginfo mi{h->rtm_type, h->rtm_op, h->rtm_flags, h};
	routecb_t *last = nullptr;
	struct rts_listener *rl;
	TAILQ_FOREACH(rl, &ring->rr_head, rl_type_link) {
		if (!selected(rl, family, mi, lr, objtype, obj))
			continue;
		routecb_t *rtcb = rl->rl_rtcb;
		rtcb->rtcb_seq++;
		if (sb_room(&rtcb->rtcb_socket->so_rcv) < len)
			continue;
		if (last != nullptr) {
			struct mbuf *c = private_copy(m);
			if (c != nullptr)
				deliver_legacy(c, last);
		}
		last = rtcb;
	}
	bool keep = (h->rtm_flags & RTS_FLAG_KEEP) != 0;
	if (last == nullptr) {
		if (!keep)
			m_freem(m);
		return 0;
	}
	if (keep) {
		struct mbuf *c = private_copy(m);
		if (c != nullptr)
			deliver_legacy(c, last);
	} else {
		deliver_legacy(m, last);
	}
	return 0;
}

// Staging buffers of the two encoders; they only grow.
struct stage {
	uint8_t *buf;
	uint32_t len;
};
stage stages[2];

uint8_t *stage_get(int which, uint32_t len)
{
	stage &s = stages[which];
	if (s.len < len) {
		free(s.buf, M_IDL_DECODE);
		s.buf = (uint8_t *)malloc(len, M_IDL_DECODE, M_WAITOK);
		s.len = s.buf != nullptr ? len : 0;
	}
	return s.buf;
}

int32_t encode(bool tlv, struct rts_msg *env, uint8_t *buf, uint32_t len)
{
	return (int32_t)(tlv ? tlv_encode_rts_msg_0(env, nullptr, buf, len)
			     : idr_encode_rts_msg_0(env, buf, len));
}

} // namespace

extern "C" {

int rts_msg2obj(int type)
{
	if (!msg2obj_ready)
		msg2obj_fill();
	if (type < 1 || type >= RTS_NTYPES)
		return RTS_OBJ_NONE;
	return msg2obj_table[type];
}

int lr_rtcb_match(int lr, routecb_t *rtcb)
{
	int slr = sock_lr(rtcb);
	return slr == 255 || (uint8_t)lr == 255 || (uint8_t)slr == (uint8_t)lr;
}

int rts_wants_subtype(const struct rts_listener *rl, int type, const void *msg)
{
	const uint8_t *p = (const uint8_t *)msg;
	unsigned sub;
	if (type == 79)
		sub = p[23];
	else if (type == 80)
		sub = p[28];
	else
		return 0;
	if (sub > 63)
		return 0;
	return (rl->rl_subtypes >> sub) & 1;
}

int rts_input_checkspace(routecb_t *rtcb, uint32_t len)
{
	return sb_room(&rtcb->rtcb_socket->so_rcv) >= len ? 0 : ENOBUFS;
}

int rts_input(struct mbuf *m, int family, struct rts_ring *ring, int lr, int objtype,
	      const void *obj)
{
	return input_common(m, family, ring, lr, objtype, obj, false);
}

// The broadcast of a request copy (ring 53).
int rts_input_copy(struct mbuf *m, struct rts_ring *ring, const void *obj)
{
	return input_common(m, 0, ring, 255, 53, obj, true);
}

int rts_input_idl(struct mbuf *chain, int family, struct rts_ring *ring, int lr, int objtype,
		  const void *obj)
{
	auto *h = mtod(chain, struct rts_hdr *);
	msginfo mi{h->rtm_type, h->rtm_op, h->rtm_flags, h};
	struct rts_listener *rl;
	TAILQ_FOREACH(rl, &ring->rr_head, rl_type_link) {
		if (!selected(rl, family, mi, lr, objtype, obj))
			continue;
		routecb_t *rtcb = rl->rl_rtcb;
		rtcb->rtcb_seq++;
		if (rts_sockappendmsg(chain, rtcb->rtcb_seq, rtcb) != 0)
			rtcb->rtcb_seq--;
	}
	if (!(h->rtm_flags & RTS_FLAG_KEEP))
		rtsm_mbuf_free(chain);
	return 0;
}

int32_t rts_idr_encode_rts_msg_dir(struct rts_msg *msg, uint8_t *mem, uint32_t len)
{
	return encode(false, msg, mem, len);
}

// The "net.routetable" dumps encode each message into the walk's buffer,
// which grows to fit unless the request only asks for the size.
int sysctl_grow_tmem(struct rts_walkarg *w, uint32_t size)
{
	free(w->w_buf, M_SYSCTL);
	uint32_t n = w->w_size != 0 ? w->w_size : RTS_WALK_BUF;
	while (n < size)
		n *= 2;
	w->w_buf = (uint8_t *)malloc(n, M_SYSCTL, M_NOWAIT);
	if (w->w_buf == nullptr) {
		w->w_error = ENOBUFS;
		w->w_size = 0;
		return 1;
	}
	w->w_size = n;
	return 0;
}

uint32_t sysctl_rts_msg_encode_idl(struct mbuf *chain, struct rts_walkarg *w)
{
	auto *h = mtod(chain, struct rts_hdr *);
	struct rts_msg env = {};
	env.type = h->rtm_type;
	env.body.ref = h;
	int32_t n = rts_idr_encode_rts_msg_dir(&env, w->w_buf, w->w_size);
	if (n > 0 && (uint32_t)n > w->w_size && w->w_req->oldptr != nullptr) {
		if (sysctl_grow_tmem(w, (uint32_t)n) != 0)
			return 0;
		n = rts_idr_encode_rts_msg_dir(&env, w->w_buf, w->w_size);
	}
	return n > 0 ? (uint32_t)n : 0;
}

// Encodes into the chain's storage through the staging buffer of the
// form; the chain must hold len bytes.
static int32_t encode_into_chain(bool tlv, struct rts_msg *msg, struct mbuf *chain, uint32_t len)
{
	uint8_t *st = stage_get(tlv ? 1 : 0, len);
	if (st == nullptr)
		return -1;
	int32_t n = encode(tlv, msg, st, len);
	if (n < 0 || (uint32_t)n > len)
		return n < 0 ? n : -1;
	m_copyback(chain, 0, n, (caddr_t)st);
	return n;
}

int32_t rts_tlv_encode_rts_msg(struct rts_msg *msg, struct mbuf *chain, void *, uint32_t len)
{
	return encode_into_chain(true, msg, chain, len);
}

int32_t rts_idr_encode_rts_msg(struct rts_msg *msg, struct mbuf *chain, void *, uint32_t len)
{
	return encode_into_chain(false, msg, chain, len);
}

int rts_sockappendmsg(struct mbuf *chain, uint32_t stamp, routecb_t *rtcb)
{
	auto *h = mtod(chain, struct rts_hdr *);
	if (stamp != 0)
		h->rtm_seq = rtcb->rtcb_seq;
	// The keep flag is the producer's own: readers never see it. An
	// unset sender is stamped for this reader alone: the chain goes on
	// to the next socket of the ring, which may be another process's.
	struct restore {
		struct rts_hdr *h;
		uint8_t flags;
		uint32_t sender;
		~restore()
		{
			h->rtm_flags = flags;
			h->rtm_sender = sender;
		}
	} ko{h, h->rtm_flags, h->rtm_sender};
	if (h->rtm_sender == 0)
		h->rtm_sender = sender_for(rtcb);
	h->rtm_flags &= ~RTS_FLAG_KEEP;
	struct rts_msg env {};
	env.type = h->rtm_type;
	env.body.ref = h;
	struct mbuf *out = nullptr;
	if (rtsm_mbuf_alloc(&out, MCLBYTES, RTSM_PKTHDR, 1) == nullptr)
		return ENOMEM;
	bool tlv = (rtcb->rtcb_async_mode & RTS_ASYNC_TLV) != 0;
	int32_t n;
	if (tlv) {
		uint8_t *st = stage_get(1, MCLBYTES);
		n = st != nullptr ? encode(true, &env, st, MCLBYTES) : -1;
		if (n > 0 && n <= MCLBYTES)
			memcpy(mtod(out, void *), st, (size_t)n);
	} else {
		n = rts_idr_encode_rts_msg_dir(&env, mtod(out, uint8_t *), MCLBYTES);
	}
	struct socket *so = rtcb->rtcb_socket;
	if (n < 0 || (uint32_t)n > sb_room(&so->so_rcv)) {
		m_freem(out);
		return ENOMEM;
	}
	if (n > MCLBYTES) {
		out->m_len = MCLBYTES;
		if (m_getm(out, n - MCLBYTES, M_WAITOK, MT_DATA) == nullptr) {
			m_freem(out);
			return ENOMEM;
		}
		int32_t n2 = encode_into_chain(tlv, &env, out, (uint32_t)n);
		if (n2 < 0) {
			m_freem(out);
			return EINVAL;
		}
		n = n2;
		// m_getm sized each buffer to its storage; trim to what was written.
		uint32_t left = (uint32_t)n;
		for (struct mbuf *b = out; b != nullptr; b = b->m_next) {
			uint32_t take = (uint32_t)b->m_len < left ? (uint32_t)b->m_len : left;
			b->m_len = (int)take;
			left -= take;
		}
	} else {
		out->m_len = n;
	}
	out->m_pkthdr.len = n;
	out->m_flags |= M_EOR;
	rts_msg_count(rtcb, 0, h->rtm_type, h->rtm_op, (uint32_t)n, 1);
	append_wake(so, out);
	return 0;
}

int rts_sockappendmsg_non_idl(struct mbuf *m, void *, routecb_t *rtcb)
{
	struct socket *so = rtcb->rtcb_socket;
	if (sb_room(&so->so_rcv) < (u_int)m->m_pkthdr.len)
		return ENOBUFS;
	m->m_flags |= M_EOR;
	auto *h = mtod(m, struct rts_legacy_hdr *);
	rts_msg_count(rtcb, 0, h->rtm_type, h->rtm_op, (uint32_t)m->m_pkthdr.len, 1);
	append_wake(so, m);
	return 0;
}

void rts_bumpseq(struct rts_ring *ring, int family, int type)
{
	struct rts_listener *rl;
	TAILQ_FOREACH(rl, &ring->rr_head, rl_type_link)
		if (family_and_own(rl->rl_rtcb, rl->rl_proto, family, type))
			rl->rl_rtcb->rtcb_seq++;
}

void rts_bumpseq_lr(struct rts_ring *ring, int family, int type, int lr)
{
	struct rts_listener *rl;
	TAILQ_FOREACH(rl, &ring->rr_head, rl_type_link)
		if (family_and_own(rl->rl_rtcb, rl->rl_proto, family, type) &&
		    sock_lr(rl->rl_rtcb) == lr)
			rl->rl_rtcb->rtcb_seq++;
}

// A trace copy after a replication message (never changes the result).
static void trace_copy(void *info, routecb_t *rtcb, int type, int op, uint32_t sender)
{
	if (info == nullptr || !(rtcb->rtcb_async_mode & RTS_ASYNC_TRACE))
		return;
	struct mbuf *t = nullptr;
	// The trace builder answers -1 with a message, or ENOBUFS.
	if (rts_ifstrace(op, info, &t) != -1 || t == nullptr)
		return;
	struct socket *so = rtcb->rtcb_socket;
	if (sb_room(&so->so_rcv) < (u_int)t->m_pkthdr.len) {
		m_freem(t);
		return;
	}
	auto *h = mtod(t, struct rts_legacy_hdr *);
	h->rtm_reserved = 0;
	h->rtm_seq = ++rtcb->rtcb_seq;
	h->rtm_sender = sender;
	t->m_flags |= M_EOR;
	rts_msg_count(rtcb, 0, type, h->rtm_op, (uint32_t)t->m_pkthdr.len, 1);
	append_wake(so, t);
}

int rts_inputifstate(struct mbuf *m, void *info, routecb_t *rtcb)
{
	const struct ifstate *ri = info != nullptr ? IFS_FROM_INFO(info) : nullptr;
	auto *h = mtod(m, struct rts_legacy_hdr *);
	h->rtm_reserved = 0;
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	if (len > RTS_MAX_CONTIG && !rts_msg_supports_input_noncontig(h->rtm_type))
		panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_inputifstate",
		      h->rtm_type);
	struct socket *so = rtcb->rtcb_socket;
	if (sb_room(&so->so_rcv) < len)
		return ENOBUFS;
	h->rtm_seq = ++rtcb->rtcb_seq;
	if (ri != nullptr && (ri->rts_ifs_flags & RTS_IFSTATE_PRIVATE))
		h->rtm_flags |= RTS_FLAG_PRIVATE;
	else if (ri != nullptr && (ri->rts_ifs_flags & RTS_IFSTATE_CHASSIS_LOCAL))
		h->rtm_flags |= RTS_FLAG_CHASSIS_LOCAL;
	if (ri == nullptr ||
	    (ri->rts_ifs_pid != 0 && (int32_t)ri->rts_ifs_pid == rtcb->rtcb_pid))
		h->rtm_sender = 0;
	else
		h->rtm_sender = ri->rts_ifs_rtsid;
	int type = h->rtm_type;
	int op = h->rtm_op;
	uint32_t sender = h->rtm_sender;
	m->m_flags |= M_EOR;
	rts_msg_count(rtcb, 0, type, h->rtm_op, len, 1);
	append_wake(so, m);
	trace_copy(info, rtcb, type, op, sender);
	return 0;
}

int rts_inputifstate_idl(struct mbuf *chain, void *info, routecb_t *rtcb)
{
	auto *h = mtod(chain, struct rts_hdr *);
	// The sender word the reader gets, which its trace copy repeats.
	uint32_t sender = h->rtm_sender != 0 ? h->rtm_sender : sender_for(rtcb);
	rtcb->rtcb_seq++;
	int error = rts_sockappendmsg(chain, 1, rtcb);
	if (error != 0) {
		rtcb->rtcb_seq--;
		return error;
	}
	int type = h->rtm_type;
	int op = h->rtm_op;
	rtsm_mbuf_free(chain);
	trace_copy(info, rtcb, type, op, sender);
	return 0;
}

// --- Buffers --------------------------------------------------------------------------

// A fresh buffer starts zeroed: writers fill fields, not reserved bytes,
// and what a buffer held before must not reach a listener.
static struct mbuf *zeroed(struct mbuf *m)
{
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		memset(mtod(n, void *), 0, (size_t)n->m_len);
	return m;
}

static struct mbuf *getbuf(uint32_t len, struct mbuf *reuse, int how);

// A buffer reused keeps what the request held (replies are written over it).
struct mbuf *rts_getbuf(uint32_t len, struct mbuf *reuse, int how)
{
	struct mbuf *m = getbuf(len, reuse, how);
	return m != nullptr && reuse == nullptr ? zeroed(m) : m;
}

static struct mbuf *getbuf(uint32_t len, struct mbuf *reuse, int how)
{
	struct mbuf *m = reuse;
	if (m != nullptr) {
		m_freem(m->m_next);
		m->m_next = nullptr;
	}
	if (len <= MHLEN) {
		if (m != nullptr && !(m->m_flags & M_EXT)) {
			m->m_data = m->m_pktdat;
		} else {
			m = m_gethdr(how, MT_DATA);
			if (m == nullptr)
				return nullptr;
		}
		m->m_len = (int)len;
		m->m_pkthdr.len = (int)len;
		return m;
	}
	bool fresh = m == nullptr;
	if (fresh && (m = m_gethdr(how, MT_DATA)) == nullptr)
		return nullptr;
	if (!(m->m_flags & M_EXT)) {
		mb_attach_cluster(m, how);
		if (!(m->m_flags & M_EXT)) {
			if (fresh)
				m_freem(m);
			return nullptr;
		}
	}
	m->m_data = m->m_ext.ext_buf;
	m->m_len = (int)(len < MCLBYTES ? len : MCLBYTES);
	uint32_t left = len - (uint32_t)m->m_len;
	struct mbuf *last = m;
	while (left > 0) {
		struct mbuf *n = left <= MLEN ? m_get(how, MT_DATA) : m_getcl(how, MT_DATA, 0);
		if (n == nullptr) {
			if (fresh) {
				m_freem(m);
			} else {
				m_freem(m->m_next);
				m->m_next = nullptr;
			}
			return nullptr;
		}
		n->m_len = (int)(left <= MLEN ? left : (left < MCLBYTES ? left : MCLBYTES));
		left -= (uint32_t)n->m_len;
		last->m_next = n;
		last = n;
	}
	m->m_pkthdr.len = (int)len;
	return m;
}

void *rts_chain_alloc(struct mbuf **last, int *remaining)
{
	struct mbuf *n = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (n == nullptr)
		return nullptr;
	if (last != nullptr && *last != nullptr) {
		if (remaining != nullptr)
			(*last)->m_len -= *remaining;
		(*last)->m_next = n;
	}
	n->m_len = MCLBYTES;
	if (remaining != nullptr)
		*remaining = MCLBYTES;
	if (last != nullptr)
		*last = n;
	return mtod(n, void *);
}

void rts_free_mbuf_pktlist(struct mbuf *list)
{
	while (list != nullptr) {
		struct mbuf *next = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		m_freem(list);
		list = next;
	}
}

} // extern "C"
