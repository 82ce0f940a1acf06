// The routing socket's request path: the two message forms, their checks
// and counters, the dispatch tables and the request-copy listeners.

#include "netrtsock/core/rtsock.h"

#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "net/if/if_var.h"
#include "net/route/rtsock.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// The thread is serving an update request.
#define TDP_RTS_UPDATE 0x40000000

extern "C" {

// Handlers of the message families; absent ones answer EOPNOTSUPP.
#define W __attribute__((weak))
// LH handlers take the request chain itself and a reply that starts equal to it; IH handlers take
// the decoded body and a reply list that starts empty. Both kinds are weak, so an undefined one
// has a null address, which rts_msgproc_fill tests.
#define LH(n) int n(struct mbuf *m, struct mbuf **reply, routecb_t *rtcb) W;
#define IH(n) int n(void *body, struct mbuf **replies, routecb_t *rtcb) W;
IH(rts_rtbmproc) IH(rts_rtmproc) IH(rts_ifdmproc) IH(rts_iflmproc) IH(rts_iffmproc)
IH(rts_ifamproc) IH(rts_rnhmproc) IH(rts_rtmmproc) IH(rts_mgrmproc) IH(rts_dfwmproc)
IH(rts_ifdstmproc) IH(rts_rnhsmproc) IH(rts_ifvcmproc) IH(rts_ntblmproc)
IH(rts_cosfqstatsmproc) IH(rts_samplemproc) IH(rts_ifvpmproc) IH(rts_sysconfmproc)
IH(rts_commit_proposalmproc) IH(rts_picmproc) IH(rts_ksyncmproc) IH(rts_gencfgmproc)
IH(rts_nh_composite_mproc) IH(rts_ksdbmproc) IH(rts_cosvoqstatsmproc)
LH(rts_rtsmproc) LH(rts_ifdsmproc) LH(rts_iflsmproc) LH(rts_ifdamproc) LH(rts_ifdalmproc)
LH(rts_dfwsmproc) LH(rts_dfwlmproc) LH(rts_pfeimproc) LH(rts_pfesmproc) LH(rts_rtstatsmproc)
LH(rts_rtcsmproc) LH(rts_ifrtbmproc) LH(rts_cosinfomproc) LH(rts_cosfabricmproc)
LH(rts_cosclassmproc) LH(rts_cospolicymproc) LH(rts_cosredmproc) LH(rts_cosrewrtmproc)
LH(rts_cospolicermproc) LH(rts_cosshapermproc) LH(rts_sadbmproc) LH(rts_pkcsreqmproc)
LH(rts_monitormproc) LH(rts_mon_statemproc) LH(rts_ifsmproc) LH(rts_sadbsmproc)
LH(rts_mac_dbmproc) LH(rts_mac_statsmproc) LH(rts_aspmproc) LH(rts_cosglobalmproc)
LH(rts_l2tpmproc) LH(rts_cp_paramsmproc) LH(rts_iif_cp_mapmproc) LH(rts_cp_fspecmproc)
LH(rts_iif_fspec_mapmproc) LH(rts_cp_statsmproc) LH(rts_cp_file_statsmproc)
LH(rts_iffsmproc) LH(rts_cosfragmapmproc) LH(rts_aggr_histmproc) LH(rts_aggr_instmproc)
LH(rts_aggr_fltmproc) LH(rts_aggr_flftmproc) LH(rts_aggr_cfgmproc) LH(rts_aggr_statsmproc)
LH(rts_async_opaqueproc) LH(rts_wuzmproc) LH(rts_pfe_dwn_map_proc) LH(rts_gencfg_statsmproc)
LH(rts_ksdbmproc_legacy)
void rtcb_dfw_partial_free(routecb_t *rtcb) W;
#undef LH
#undef IH
#undef W

// Rows whose handler is not linked in get one of these. The envelope path answers EINVAL for a
// null handler, so these keep a known but absent type apart from an unknown one.
static int rts_idl_notsupp(void *, struct mbuf **, routecb_t *) { return EOPNOTSUPP; }
static int rts_legacy_notsupp(struct mbuf *, struct mbuf **, routecb_t *) { return EOPNOTSUPP; }

// Type 91 keeps its legacy row, but its handler reads a decoded body: a
// fixed-layout message has none to hand over, so that form is refused.
int rts_ksdbmproc_legacy(struct mbuf *, struct mbuf **, routecb_t *)
{
	return EOPNOTSUPP;
}

// Byte 0 is the number of types; byte t + 1 the version type t expects.
uint8_t rts_versions[RTS_NTYPES + 1] = {
     98,  98,  98, 104, 104, 101, 106, 107, 102, 101,   0,
    109,  99,  99,  99, 100,  99, 100,  99,  99, 101, 101,
    101, 101, 101,  99, 100,  99, 113,  99, 100,  98,  98,
     98,  99,  98,  99,  98,  99,  98,  98,  99,  99,  99,
    101,  99,  99, 100,  99,  99,  99,  99, 101, 101, 102,
     99,  98, 105, 100, 101, 100, 100, 100, 100, 100, 100,
    100, 100, 100,  99, 100, 100,  98, 105, 101, 101, 101,
    101, 101,  99,  98,  99,  98,  98,  99,  98,  98, 105,
     98,  98,  98,  99,  98,  98,  98,  98,  98,  98,  98,
};

// A named handler that is not built yet answers EOPNOTSUPP from its row.
#define IROW(fn, fl) {fn != nullptr ? fn : rts_idl_notsupp, fl, 0}
struct rts_msgproc_idl_row rts_msgproc_idl[RTS_NTYPES + 1];
struct rts_msgproc_row rts_msgproc[RTS_NTYPES + 1];

static void rts_msgproc_fill(void)
{
	struct {
		int type;
		rts_idl_handler fn;
		uint32_t flags;
	} const idl[] = {
	    {1, rts_rtbmproc, 0},        {2, rts_rtmproc, 4},          {5, rts_ifdmproc, 4},
	    {6, rts_iflmproc, 4},        {7, rts_iffmproc, 4},         {8, rts_ifamproc, 4},
	    {10, rts_rnhmproc, 4},       {12, rts_rtmmproc, 0},        {13, rts_mgrmproc, 0},
	    {14, rts_dfwmproc, 0},       {18, rts_ifdstmproc, 0},      {21, rts_rnhsmproc, 4},
	    {27, rts_ifvcmproc, 0},      {28, rts_ntblmproc, 0},       {33, rts_cosfqstatsmproc, 0},
	    {40, rts_samplemproc, 0},    {46, rts_ifvpmproc, 0},       {48, rts_sysconfmproc, 0},
	    {49, rts_commit_proposalmproc, 0}, {68, rts_picmproc, 0},  {69, rts_ksyncmproc, 0},
	    {72, rts_gencfgmproc, 7},    {83, rts_nh_composite_mproc, 0}, {91, rts_ksdbmproc, 0},
	    {95, rts_cosvoqstatsmproc, 0},
	};
	for (auto &r : idl)
		rts_msgproc_idl[r.type] = IROW(r.fn, r.flags);
	// A null function marks a row with flags only (served in envelope form).
	struct {
		int type;
		rts_legacy_handler fn;
		uint32_t flags;
		bool named;
	} const leg[] = {
	    {2, nullptr, 15, false}, {3, nullptr, 2, false}, {4, rts_rtsmproc, 12, true},
	    {5, nullptr, 15, false}, {6, nullptr, 15, false}, {11, nullptr, 2, false},
	    {12, nullptr, 2, false}, {14, nullptr, 1, false}, {15, rts_ifdsmproc, 6, true},
	    {16, rts_iflsmproc, 6, true}, {17, rts_ifdamproc, 0, true}, {19, nullptr, 2, false},
	    {20, rts_ifdalmproc, 4, true}, {21, nullptr, 4, false}, {22, rts_dfwsmproc, 2, true},
	    {23, rts_dfwlmproc, 2, true}, {24, rts_pfeimproc, 14, true}, {25, rts_pfesmproc, 0, true},
	    {26, rts_rtstatsmproc, 0, true}, {29, rts_rtcsmproc, 2, true},
	    {30, rts_ifrtbmproc, 0, true}, {31, rts_cosinfomproc, 0, true},
	    {32, rts_cosfabricmproc, 0, true}, {34, rts_cosclassmproc, 0, true},
	    {35, rts_cospolicymproc, 0, true}, {36, rts_cosredmproc, 0, true},
	    {37, rts_cosrewrtmproc, 0, true}, {38, rts_cospolicermproc, 0, true},
	    {39, rts_cosshapermproc, 0, true}, {41, rts_sadbmproc, 4, true},
	    {42, rts_pkcsreqmproc, 0, true}, {43, rts_monitormproc, 0, true},
	    {44, rts_mon_statemproc, 0, true}, {47, rts_ifsmproc, 0, true},
	    {50, rts_sadbsmproc, 0, true}, {51, rts_mac_dbmproc, 6, true},
	    {52, rts_mac_statsmproc, 4, true}, {53, rts_aspmproc, 0, true},
	    {55, rts_cosglobalmproc, 0, true}, {56, rts_l2tpmproc, 0, true},
	    // 59 and 60: requests above 2048 bytes, and replies spanning buffers.
	    {58, rts_cp_paramsmproc, 0, true}, {59, rts_iif_cp_mapmproc, 3, true},
	    {60, rts_cp_fspecmproc, 3, true}, {61, rts_iif_fspec_mapmproc, 0, true},
	    {66, rts_cp_statsmproc, 0, true}, {67, rts_cp_file_statsmproc, 0, true},
	    {70, rts_iffsmproc, 6, true}, {71, rts_cosfragmapmproc, 0, true},
	    {73, rts_aggr_histmproc, 0, true}, {74, rts_aggr_instmproc, 0, true},
	    {75, rts_aggr_fltmproc, 0, true}, {76, rts_aggr_flftmproc, 0, true},
	    {77, rts_aggr_cfgmproc, 0, true}, {78, rts_aggr_statsmproc, 0, true},
	    {79, rts_async_opaqueproc, 0, true}, {80, rts_wuzmproc, 4, true},
	    {81, rts_pfe_dwn_map_proc, 2, true}, {86, rts_gencfg_statsmproc, 3, true},
	    {91, rts_ksdbmproc_legacy, 0, true},
	};
	for (auto &r : leg) {
		rts_legacy_handler fn = r.fn;
		// A named row with no handler gets the refusing one. The others stay null, so their
		// fixed-layout form is refused, yet their flags remain readable by
		// rts_msg_supports_input_noncontig.
		if (r.named && fn == nullptr)
			fn = rts_legacy_notsupp;
		rts_msgproc[r.type] = {fn, r.flags, 0};
	}
}

// Locks are counted, so two calls need two unlocks before fixed-layout updates of the type pass
// again. Reads pass regardless.
void rts_msg_lock(int type)
{
	if (type >= 0 && type < RTS_NTYPES)
		rts_msgproc[type].lock++;
}

void rts_msg_unlock(int type)
{
	if (type >= 0 && type < RTS_NTYPES && rts_msgproc[type].lock > 0)
		rts_msgproc[type].lock--;
}

int rts_msg_locked(int type)
{
	// An unknown type answers nonzero, that is, as locked.
	if (type < 0 || type >= RTS_NTYPES)
		return ~0;
	return rts_msgproc[type].lock != 0;
}

int rts_msg_supports_input_noncontig(int type)
{
	if (type < 1 || type >= RTS_NTYPES)
		return 0;
	return (rts_msgproc[type].flags & RTS_MP_NONCONTIG) != 0;
}

// --- Counters -------------------------------------------------------------------------

void rts_msg_count(routecb_t *rtcb, int cls, int type, int op, uint32_t len, int out)
{
	// Sockets without counters are skipped, and type and op are bounded before they index the
	// table. cls is not tested; the callers here pass 0 to 3.
	if (rtcb == nullptr || rtcb->rtcb_msg_stats == nullptr || type < 0 ||
	    type >= RTS_NTYPES || op < 0 || op >= RTM_N_OPS)
		return;
	auto &st = (*(rts_msg_stats_t *)rtcb->rtcb_msg_stats)[cls][type][op];
	if (out) {
		st.out_count++;
		st.out_bytes += len;
		if (len > st.max_out)
			st.max_out = len;
	} else {
		st.in_count++;
		st.in_bytes += len;
		if (len > st.max_in)
			st.max_in = len;
	}
}

// --- Request-copy listeners -----------------------------------------------------------

static struct {
	rts_input_fn fn;
	void *arg;
} rts_inputlisteners[8];
static int rts_ninputlisteners;

int rts_inputregister(int remove, rts_input_fn fn, void *arg)
{
	if (!remove) {
		if (rts_ninputlisteners >= 8)
			return 0;
		rts_inputlisteners[rts_ninputlisteners].fn = fn;
		rts_inputlisteners[rts_ninputlisteners].arg = arg;
		rts_ninputlisteners++;
		return 1;
	}
	// Both fn and arg must match, and one entry goes per call. The later ones move down, so the
	// first rts_ninputlisteners slots stay in use and in order. The result 0 means not found or,
	// when adding, a full table.
	for (int i = 0; i < rts_ninputlisteners; i++) {
		if (rts_inputlisteners[i].fn == fn && rts_inputlisteners[i].arg == arg) {
			for (int j = i + 1; j < rts_ninputlisteners; j++)
				rts_inputlisteners[j - 1] = rts_inputlisteners[j];
			rts_ninputlisteners--;
			return 1;
		}
	}
	return 0;
}

void rts_inputreport(void *msg, int op, routecb_t *rtcb, int idl)
{
	if (op == RTM_GET || op == RTM_GETNEXT)
		return;
	for (int i = 0; i < rts_ninputlisteners; i++)
		rts_inputlisteners[i].fn(rts_inputlisteners[i].arg, msg, rtcb, idl);
}

int rts_input_copy(struct mbuf *m, struct rts_ring *ring, const void *obj);

// Copies of written requests for the sockets of ring 53. A legacy copy
// travels as the writer's chain, however long.
void rts_inputreporter(void *arg, void *msg, routecb_t *rtcb, int idl)
{
	auto *ring = (struct rts_ring *)arg;
	auto *m = (struct mbuf *)msg;
	// The writer's own header is changed for the copy and put back, rather than duplicated. These
	// pointers reach the same three fields in either layout.
	uint8_t *flags;
	uint32_t *seq, *sender;
	if (idl) {
		auto *h = mtod(m, struct rts_hdr *);
		flags = &h->rtm_flags;
		seq = &h->rtm_seq;
		sender = &h->rtm_sender;
	} else {
		auto *h = mtod(m, struct rts_legacy_hdr *);
		flags = &h->rtm_flags;
		seq = &h->rtm_seq;
		sender = &h->rtm_sender;
	}
	uint32_t oseq = *seq, osender = *sender;
	*flags |= RTS_FLAG_KEEP;
	*sender = rtcb != nullptr ? rtcb->rtcb_sender_id : 1;
	// The writer's request is the one being served.
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	if (idl)
		rts_input_idl(m, 0, ring, 255, 53, rtcb);
	else
		rts_input_copy(m, ring, rtcb);
	current_rtcb = saved;
	if (idl) {
		auto *h = mtod(m, struct rts_hdr *);
		h->rtm_flags &= ~RTS_FLAG_KEEP;
	} else {
		mtod(m, struct rts_legacy_hdr *)->rtm_flags &= ~RTS_FLAG_KEEP;
	}
	*seq = oseq;
	*sender = osender;
}

// --- Dispatch -------------------------------------------------------------------------

static void rts_mark_update(int op)
{
	struct thread *td = curthread;
	// 0x38e has bits 1, 2, 3, 7, 8 and 9, so those operations mark the thread. The callers have
	// already checked op against RTM_N_OPS, which the shift depends on.
	if (td != nullptr && ((1u << op) & 0x38e))
		td->td_pflags |= TDP_RTS_UPDATE;
}

static void clear_update(void)
{
	// Done after each handler whatever its operation, so the mark does not outlast the request.
	struct thread *td = curthread;
	if (td != nullptr)
		td->td_pflags &= ~TDP_RTS_UPDATE;
}

static uint32_t cap(int word)
{
	return qvt_cap_p != nullptr ? (uint32_t)qvt_cap_p[word] : 0;
}

void rts_dfw_partial_free(routecb_t *rtcb)
{
	if (rtcb->rtcb_dfw_partial == nullptr)
		return;
	if (rtcb_dfw_partial_free != nullptr) {
		rtcb_dfw_partial_free(rtcb);
	} else {
		// Without the linked-in function the state is freed as a single M_TEMP block. Clearing the
		// pointer makes a second call do nothing.
		free(rtcb->rtcb_dfw_partial, M_TEMP);
		rtcb->rtcb_dfw_partial = nullptr;
	}
}

static bool is_read(int op)
{
	return op == RTM_GET || op == RTM_GETNEXT;
}

// The veto hook's answer: 0 to go on, else the result (counted in class
// 2 when positive).
static int veto(void *hdr, struct socket *so)
{
	if (rts_veto == nullptr)
		return 0;
	int v = rts_veto(hdr, so);
	if (v == ENOBUFS)
		rts_global_stats.veto_nobufs++;
	else if (v != 0)
		rts_global_stats.veto_other++;
	return v;
}

static const char *procname(void)
{
	struct thread *td = curthread;
	return (td != nullptr && td->td_proc != nullptr) ? td->td_proc->p_comm : "";
}

// Gathers the leading part of a long message whose first buffer is small
// into one cluster; the rest of the chain follows it.
static struct mbuf *gather(struct mbuf *m)
{
	// Without a cluster m is left untouched, and the caller still owns it.
	struct mbuf *n = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (n == nullptr)
		return nullptr;
	m_move_pkthdr(n, m);
	n->m_len = 0;
	int copied = 0;
	// Copies until the cluster holds at least 1024 bytes or the chain ends. With a 2048-byte
	// cluster, buffers of 100, 200 and 3000 bytes give 100 + 200 + 1748, leaving 1252 in the
	// third.
	while (m != nullptr && n->m_len <= 1023 && copied < MCLBYTES) {
		int take = m->m_len;
		if (take > MCLBYTES - n->m_len)
			take = MCLBYTES - n->m_len;
		memcpy(mtod(n, char *) + n->m_len, mtod(m, char *), (size_t)take);
		n->m_len += take;
		copied += take;
		if (take == m->m_len) {
			m = m_free(m);
		} else {
			m->m_data += take;
			m->m_len -= take;
		}
	}
	n->m_next = m;
	return n;
}

// Owns list from the start: it is queued or, for want of room, freed. The room is tested for a
// lone reply; a list of several is queued without that test.
static int append_replies(struct socket *so, routecb_t *rtcb, struct mbuf *list, int type, int op)
{
	struct sockbuf *sb = &so->so_rcv;
	bool single = list->m_nextpkt == nullptr;
	if (single && sb_room(sb) < (u_int)list->m_pkthdr.len) {
		m_freem(list);
		return ENOBUFS;
	}
	SOCKBUF_LOCK(sb);
	while (list != nullptr) {
		struct mbuf *r = list;
		list = r->m_nextpkt;
		// The queue links records through m_nextpkt, so each reply is cut from the list before it
		// is appended.
		r->m_nextpkt = nullptr;
		auto *h = mtod(r, struct rts_legacy_hdr *);
		h->rtm_reserved = 0;
		if (r->m_pkthdr.len > RTS_MAX_CONTIG && !rts_msg_supports_input_noncontig(h->rtm_type))
			panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_output",
			      h->rtm_type);
		r->m_flags |= M_EOR;
		rts_msg_count(rtcb, 0, type, op, (uint32_t)r->m_pkthdr.len, 1);
		sbappendrecord_locked(sb, r);
	}
	// sorwakeup_locked releases the buffer lock itself, so the unlock belongs to the other branch
	// alone.
	if (sb_notify(sb))
		sorwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(sb);
	return 0;
}

// Serves a fixed-layout request and consumes m on every path. The handler's result decides what
// follows: positive is an error, 0 means done with no reply, negative means reply holds messages
// to queue. Refusals go to fail, which counts them, or straight to out, which does not.
static int rts_output_legacy(struct mbuf *m, struct socket *so, int *opp)
{
	if (m == nullptr)
		return ENOBUFS;
	// m_pullup frees the chain when it fails, so there is nothing left to release here.
	if (m->m_len < RTS_LEGACY_HDRLEN && (m = m_pullup(m, RTS_LEGACY_HDRLEN)) == nullptr)
		return ENOBUFS;
	routecb_t *rtcb = (routecb_t *)so->so_pcb;
	if (!(m->m_flags & M_PKTHDR) || rtcb == nullptr)
		panic("rts_output");
	auto *h = mtod(m, struct rts_legacy_hdr *);
	int type = h->rtm_type, op = h->rtm_op;
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	*opp = op;
	int error = 0, cls = 1;
	const struct rts_msgproc_row *row = nullptr;
	struct mbuf *reply;
	int r;
	if (h->rtm_msglen != len) {
		error = EINVAL;
		goto fail;
	}
	// Byte 0 of rts_versions bounds type before it indexes that table and rts_msgproc.
	if (type >= rts_versions[0]) {
		error = EOPNOTSUPP;
		goto out;
	}
	// A wrong version is logged and the request is still served.
	if (h->rtm_version != rts_versions[type + 1])
		kern_log(LOG_WARNING,
			 "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade "
			 "may be required\n",
			 type, h->rtm_version, rts_versions[type + 1]);
	row = &rts_msgproc[type];
	if (op == 0 || op >= RTM_N_OPS || row->handler == nullptr) {
		error = EOPNOTSUPP;
		goto fail;
	}
	rts_msg_count(rtcb, 0, type, op, len, 0);
	if (len > RTS_MAX_CONTIG && !(row->flags & RTS_MP_LARGE)) {
		error = EMSGSIZE;
		goto fail;
	}
	// Updates need the privilege, with one exception: type 72 from a socket that has rts_stats.
	if (!(rtcb->rtcb_listen_flags & RTS_LISTEN_PRIV) && !is_read(op) &&
	    !(type == 72 && rtcb->rts_stats != nullptr)) {
		error = EPERM;
		goto fail;
	}
	if (row->lock != 0 && !is_read(op)) {
		error = ENOBUFS;
		cls = 3;
		goto fail;
	}
	if (!(row->flags & (RTS_MP_OWN_PERMS | RTS_MP_OWN_PERMS2)) &&
	    !rts_rtcb_op_ok(rtcb, 0, (uint8_t)op)) {
		error = ENOENT;
		goto fail;
	}
	// Only requests that passed every check are shown to request listeners.
	rts_inputreport(m, op, rtcb, 0);
	// The rule is that a request of up to RTS_MAX_CONTIG bytes sits in one buffer. Breaking it
	// panics rather than letting a handler read past the first buffer.
	if (len <= RTS_MAX_CONTIG && (uint32_t)m->m_len != len)
		panic("rts_output: request of %u bytes not in one buffer", len);
	if (len > (uint32_t)m->m_len && m->m_len <= 1023) {
		struct mbuf *n = gather(m);
		if (n == nullptr) {
			error = ENOBUFS;
			goto fail;
		}
		m = n;
		// The header moved with the data: the old pointer leads into a freed buffer.
		h = mtod(m, struct rts_legacy_hdr *);
	}
	if ((r = veto(h, so)) != 0) {
		error = r;
		cls = 2;
		if (r < 0)
			goto out;
		goto fail;
	}
	if (cap(QVT_CAP_IS_REP0) == 0 && type != 14)
		rts_dfw_partial_free(rtcb);
	rtcb->rtcb_cur_msg = m;
	rts_mark_update(op);
	rtcb->rtcb_vc_sender = (uint8_t)h->rtm_sender;
	rtcb->rtcb_req_serial = ++rtcb_global;
	// reply starts as the request itself, so a handler can answer in the same buffer. Afterwards,
	// reply != m means it built its own.
	reply = m;
	{
		// Saved and put back, so a request made while another is being served leaves the outer one
		// in place.
		routecb_t *saved = current_rtcb;
		current_rtcb = rtcb;
		r = row->handler(m, &reply, rtcb);
		current_rtcb = saved;
	}
	clear_update();
	if (r > 0) {
		rtcb->rtcb_cur_msg = nullptr;
		error = r;
		cls = 2;
		// On an error the handler's separate replies are dropped here; m itself is freed at out.
		if (reply != m)
			rts_free_mbuf_pktlist(reply);
		goto fail;
	}
	rtcb->rtcb_cur_msg = nullptr;
	// The reply takes the place of the request, which is freed. From here on there is one pointer
	// to release, whichever it is.
	if (reply != m) {
		m_freem(m);
		m = reply;
	}
	if (r == 0) {
		rts_free_mbuf_pktlist(m);
		return 0;
	}
	if (m == nullptr)
		return 0;
	error = append_replies(so, rtcb, m, type, op);
	// append_replies has taken the messages, even when it failed, so out must not free them again.
	m = nullptr;
	if (error != 0) {
		cls = 1;
		goto fail;
	}
	return 0;
fail:
	rts_msg_count(rtcb, cls, type, op, len, 0);
out:
	// Shortages, and the ENOBUFS of a locked type, leave the partial state in place for a later
	// request; other errors drop it.
	if (error != 0 && error != ENOBUFS && error != ENOMEM)
		rts_dfw_partial_free(rtcb);
	m_freem(m);
	return error;
}

// --- Envelope -------------------------------------------------------------------------

void *rts_idl_alloc(uint32_t size, void *arg)
{
	auto **chain = (struct mbuf **)arg;
	// Sizes go up to a multiple of 4, so 5 becomes 8, which keeps the next piece aligned to 4.
	size = (size + 3) & ~3u;
	for (struct mbuf *b = *chain; b != nullptr; b = b->m_next) {
		if (!(b->m_flags & M_EXT))
			continue;
		// First fit over the chain. The test is strict, so a piece that would fill a buffer to its
		// last byte goes elsewhere. The memory comes back uncleared.
		if ((uint32_t)b->m_len + size < b->m_ext.ext_size) {
			void *p = mtod(b, char *) + b->m_len;
			b->m_len += (int)size;
			return p;
		}
	}
	return rtsm_mbuf_alloc(chain, size, 0, 1);
}

int rts_decode_rts_msg(struct rts_msg *msg, struct rts_msg_map *map, struct mbuf *m,
		       struct mbuf **chain, int32_t *result)
{
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	uint8_t *copy = nullptr;
	const uint8_t *buf = mtod(m, const uint8_t *);
	// Decoding wants the bytes in one run, so a message spread over buffers is copied first.
	if ((uint32_t)m->m_len < len) {
		copy = (uint8_t *)malloc(len, M_IDL_DECODE, M_WAITOK);
		if (copy == nullptr)
			return ENOMEM;
		m_copydata(m, 0, (int)len, (caddr_t)copy);
		buf = copy;
	}
	int error = EINVAL;
	*result = 0;
	uint32_t magic = len >= 4 ? idl::rd32(buf) : 0;
	if (magic == 0x5011u || magic == 0x5022u) {
		msg->type = 0;
		msg->body.ref = nullptr;
		map->ref = nullptr;
		int32_t r = magic == 0x5011u
				? tlv_decode_rts_msg_0(msg, map, buf, len, rts_idl_alloc, chain)
				: idr_decode_rts_msg_0(msg, buf, len, rts_idl_alloc, chain);
		*result = r;
		// A decoder answers above 0 for success. Otherwise the error stays EINVAL and the raw
		// value is left in result for the log, with 0 there for an unknown first word. Either way
		// the caller frees chain.
		if (r > 0)
			error = 0;
	}
	free(copy, M_IDL_DECODE);
	return error;
}

int rts_is_idl_msg(struct mbuf *m)
{
	if (m == nullptr || m->m_len < 4)
		return 0;
	uint32_t w = idl::rd32(mtod(m, const uint8_t *));
	return w == 0x5011u || w == 0x5022u;
}

namespace {

// The header fields of an encoded envelope, read before any decoding.
struct prehdr {
	// False when the header cannot be read. That is no refusal: rts_output_idl_op then leaves the
	// judgement to the decoder.
	bool ok;
	uint8_t type, op, flags;
};

// The value of the first element num in a TLV run, bounded by the run.
const uint8_t *tlv_find(const uint8_t *run, uint32_t len, uint32_t num, uint32_t *vlen)
{
	uint32_t off = 0;
	while (len - off >= 8) {
		uint32_t n = idl::rd32(run + off), l = idl::rd32(run + off + 4);
		// Comparing with what remains, instead of adding to off, keeps a huge l from wrapping. The
		// loop has ensured that 8 bytes remain.
		if (l > len - off - 8)
			return nullptr;
		if (n == num) {
			*vlen = l;
			return run + off + 8;
		}
		// Values are padded to 4 bytes: a 5-byte value in the element at 0 ends at 13, and the
		// next element starts at 16. Stopping when off passes len keeps len - off from wrapping.
		off = off + 8 + ((l + 3) & ~3u);
		if (off > len)
			return nullptr;
	}
	return nullptr;
}

prehdr peek_header(struct mbuf *m)
{
	prehdr p{};
	uint32_t len = (uint32_t)m->m_pkthdr.len;
	uint8_t head[32];
	uint32_t have = len < 32 ? len : 32;
	if (have < 12)
		return p;
	// Read in place when the first buffer holds what is read (a request
	// of up to a cluster arrives so); copy only from a chain.
	const uint8_t *h = head;
	if ((uint32_t)m->m_len >= have)
		h = mtod(m, const uint8_t *);
	else
		m_copydata(m, 0, (int)have, (caddr_t)head);
	uint32_t magic = idl::rd32(h), blen = idl::rd32(h + 4);
	// The body starts after 12 bytes, and its stated length may not exceed what arrived.
	if (blen > len - 12)
		return p;
	if (magic == 0x5022u) {
		// The body's image begins with the header's.
		if (blen < 8 || have < 20)
			return p;
		// Body bytes 5, 6 and 7 are offsets 17 to 19 of the message; the check for 20 bytes covers
		// them.
		p = {true, h[12 + 5], h[12 + 6], h[12 + 7]};
		return p;
	}
	// TLV: element 1 of the body is the header, whose elements 3, 4 and 5
	// are type, operation and flags.
	uint8_t *body = nullptr;
	const uint8_t *run = mtod(m, const uint8_t *) + 12;
	if ((uint32_t)m->m_len < 12 + blen) {
		body = (uint8_t *)malloc(blen ? blen : 1, M_TEMP, M_WAITOK);
		m_copydata(m, 12, (int)blen, (caddr_t)body);
		run = body;
	}
	uint32_t hl = 0, vl = 0;
	const uint8_t *hdr = tlv_find(run, blen, 1, &hl);
	if (hdr != nullptr) {
		const uint8_t *v;
		p.ok = true;
		// A missing or empty element reads as 0, and the header still counts as found.
		p.type = (v = tlv_find(hdr, hl, 3, &vl)) != nullptr && vl >= 1 ? v[0] : 0;
		p.op = (v = tlv_find(hdr, hl, 4, &vl)) != nullptr && vl >= 1 ? v[0] : 0;
		p.flags = (v = tlv_find(hdr, hl, 5, &vl)) != nullptr && vl >= 1 ? v[0] : 0;
	}
	free(body, M_TEMP);
	return p;
}

} // namespace

// Serves an envelope request: a privilege check on the raw header, decoding into chain, the checks
// of the type's row, then the handler, whose reply list is queued one message at a time. Both m
// and chain are freed on every path.
static int rts_output_idl_op(struct mbuf *m, struct socket *so, int *opp)
{
	routecb_t *rtcb = (routecb_t *)so->so_pcb;
	if (rtcb == nullptr)
		panic("rts_output");
	// Refuse an update from an unprivileged socket before decoding
	// anything of it.
	prehdr pre = peek_header(m);
	if (pre.ok) {
		*opp = pre.op;
		if (!(rtcb->rtcb_listen_flags & RTS_LISTEN_PRIV) && !is_read(pre.op) &&
		    !(pre.type == 72 && rtcb->rts_stats != nullptr)) {
			// Counted as the request and its refusal, as after decoding.
			rts_msg_count(rtcb, 0, pre.type, pre.op, (uint32_t)m->m_pkthdr.len, 0);
			rts_msg_count(rtcb, 0, pre.type, pre.op, (uint32_t)m->m_pkthdr.len, 0);
			m_freem(m);
			return EPERM;
		}
	}
	struct mbuf *chain = nullptr;
	struct rts_msg msg {};
	struct rts_msg_map map {};
	int32_t result = 0;
	int error = rts_decode_rts_msg(&msg, &map, m, &chain, &result);
	if (error != 0) {
		static int last;
		// At most one log line a minute. last == 0 stands for never logged, so a tick count of 0
		// is stored as 1.
		if (last == 0 || ticks - last >= 60 * hz) {
			last = ticks != 0 ? ticks : 1;
			kern_log(LOG_ERR, "%s: %s (err = %d) (proc = %s) \n", "rts_output_idl",
				 result == 0 ? "Message size too small" : "Failed to decode rtsock message",
				 result, procname());
		}
		m_freem(m);
		rtsm_mbuf_free(chain);
		return EINVAL;
	}
	if (msg.body.ref == nullptr) {
		m_freem(m);
		rtsm_mbuf_free(chain);
		return EINVAL;
	}
	auto *h = (struct rts_hdr *)msg.body.ref;
	// cls starts at 0: failures here are counted in class 0, apart from 3 for a locked type and 2
	// for a positive veto.
	int type = h->rtm_type, op = h->rtm_op, cls = 0;
	uint32_t len = h->rtm_msglen;
	const struct rts_msgproc_idl_row *row;
	int r;
	struct mbuf *replies = nullptr;
	*opp = op;
	if (type >= RTS_NTYPES) {
		error = EINVAL;
		goto out;
	}
	// While sysctl_issu_state is between 49 and 191 a version mismatch passes without the warning.
	// The request is served in either case.
	if (!(sysctl_issu_state >= 49 && sysctl_issu_state <= 191) &&
	    h->rtm_version != rts_versions[type + 1])
		kern_log(LOG_WARNING,
			 "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade "
			 "may be required (proc = %s)\n",
			 type, h->rtm_version, rts_versions[type + 1], procname());
	row = &rts_msgproc_idl[type];
	if (op == 0 || op >= RTM_N_OPS || row->handler == nullptr) {
		error = EINVAL;
		goto fail;
	}
	rts_msg_count(rtcb, 0, type, op, len, 0);
	// Asked again on the decoded header, since peek_header may have been unable to read the raw
	// one.
	if (!(rtcb->rtcb_listen_flags & RTS_LISTEN_PRIV) && !is_read(op) &&
	    !(type == 72 && rtcb->rts_stats != nullptr)) {
		error = EPERM;
		goto fail;
	}
	if (row->lock != 0 && !is_read(op)) {
		error = ENOBUFS;
		cls = 3;
		goto fail;
	}
	if (!(row->flags & RTS_MP_OWN_PERMS) && !rts_rtcb_op_ok(rtcb, 0, (uint8_t)op)) {
		error = ENOENT;
		goto fail;
	}
	// Listeners are given the decoded chain, whose first buffer starts with the header;
	// rts_inputreporter reads it from there.
	rts_inputreport(chain, op, rtcb, 1);
	if ((r = veto(h, so)) != 0) {
		error = r;
		if (r < 0)
			goto out;
		cls = 2;
		goto fail;
	}
	if (cap(QVT_CAP_IS_REP0) == 0 && type != 14)
		rts_dfw_partial_free(rtcb);
	rtcb->rtcb_cur_msg = nullptr;
	rts_mark_update(op);
	// These point at decoded data for the length of the handler call. They are cleared after it,
	// as chain is freed at the end.
	rtcb->rtcb_cur_map = map.ref;
	rtcb->rtcb_cur_env = h;
	rtcb->rtcb_vc_sender = (uint8_t)h->rtm_sender;
	{
		routecb_t *saved = current_rtcb;
		current_rtcb = rtcb;
		r = row->handler(h, &replies, rtcb);
		current_rtcb = saved;
	}
	clear_update();
	rtcb->rtcb_cur_map = nullptr;
	rtcb->rtcb_cur_env = nullptr;
	// Positive results alone are errors. 0 and negative are treated alike, since replies itself
	// tells whether there is anything to send.
	if (r > 0) {
		error = r;
		rts_free_mbuf_pktlist(replies);
		goto fail;
	}
	rtcb->rtcb_cur_msg = nullptr;
	error = 0;
	while (replies != nullptr) {
		struct mbuf *c = replies;
		replies = c->m_nextpkt;
		c->m_nextpkt = nullptr;
		int e = rts_sockappendmsg(c, 0, rtcb);
		// rts_sockappendmsg leaves c with its caller, which frees it on success and failure alike.
		rtsm_mbuf_free(c);
		if (e != 0) {
			// Replies already queued stay queued; the rest are dropped.
			rts_free_mbuf_pktlist(replies);
			replies = nullptr;
			error = e;
			goto fail;
		}
	}
	// The serial advances after the replies are queued, and on success alone, where the
	// fixed-layout path advances it before its handler.
	rtcb->rtcb_req_serial = ++rtcb_global;
	goto out;
fail:
	rts_msg_count(rtcb, cls, type, op, len, 0);
out:
	if (error != 0 && error != ENOBUFS && error != ENOMEM)
		rts_dfw_partial_free(rtcb);
	m_freem(m);
	rtsm_mbuf_free(chain);
	return error;
}

int rts_output_idl(struct mbuf *m, struct socket *so)
{
	int op = 0;
	// op goes no further: a request through this entry is not counted in the update window.
	return rts_output_idl_op(m, so, &op);
}

int rts_output(struct mbuf *m, struct socket *so)
{
	int op = 0;
	int error = rts_is_idl_msg(m) ? rts_output_idl_op(m, so, &op)
				      : rts_output_legacy(m, so, &op);
	struct rts_update_window *w = rts_global_stats.window;
	// Successful updates alone are counted; the function that served the request has set op from
	// its header.
	if (error == 0 && !is_read(op) && w != nullptr)
		w->uw_count[w->uw_cur]++;
	return error;
}

void rts_filter_init(void);
void rts_output_init(void)
{
	// Has to run before the first request: until then the handlers are null and requests are
	// refused.
	rts_msgproc_fill();
}

} // extern "C"
