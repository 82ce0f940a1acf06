// RDP, the reliable record protocol over TNP: segment input and the
// connection state machine, segment output, the window of outstanding
// records, retransmission and keepalive timers, the user requests of
// sequenced-packet sockets and their options.

#include "nettnp/tnp_var.h"
#include "nettnp/tnp_util.h"
#include "net/link/netisr.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/priv.h"
#include "sys/protosw.h"
#include "sys/reboot.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/ucred.h"

extern "C" {

struct rdpstat_t rdpstat;
int rdp_trace;
// SYNs of a connect that could not leave (no neighbour, no buffer): each
// still counts as a try, like a lost one.
uint32_t rdp_syn_unsent;
// Connections whose keepalive interval is at most FAST_INTERVAL. rc_onfast mirrors membership, so
// entries go in and out only through fast_add and fast_remove; a second insert would corrupt the
// links.
struct rdp_fastlist_head rdp_fastlist = LIST_HEAD_INITIALIZER(rdp_fastlist);
static struct callout rdp_hpri_ch, rdp_hpri_fast_ch;

} // extern "C"

namespace {

// Both keepalive values count tenths of a second, as ms_units makes them: a limit of 50 is five
// seconds of silence, an interval of 10 is one second. Ten lies above FAST_INTERVAL, so a
// connection with default settings is served by rdp_hpri_timo.
constexpr int DEF_WINDOW = 16, DEF_MSS = 1500, DEF_KA_LIMIT = 50, DEF_KA_INTERVAL = 10;
constexpr int FAST_INTERVAL = 9;   // intervals up to this run on the fast list
constexpr int SYN_RETRIES = 10;

// A segment's fields in host order.
struct seg {
	uint8_t flags;
	uint16_t sport, dport;   // network order, as the control blocks keep them
	uint16_t dlen;
	uint32_t seq, ack;
	uint16_t max, mss, options;
	int datalen;             // bytes behind the header
};

// The network header must be gone already and the whole RDP header must lie in the first mbuf,
// which rdp_pullup arranges. The fields are copied out, so a caller may free the mbuf straight
// after parsing.
seg parse(struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	seg s{};
	s.flags = p[0];
	memcpy(&s.sport, p + 2, 2);
	memcpy(&s.dport, p + 4, 2);
	s.dlen = tnp_get16(p + 6);
	s.seq = tnp_get32(p + 8);
	s.ack = tnp_get32(p + 12);
	// Only a SYN carries these three fields; for any other segment they stay zero and the same
	// bytes may be data.
	if (s.flags & RDP_F_SYN) {
		s.max = tnp_get16(p + 18);
		s.mss = tnp_get16(p + 20);
		s.options = tnp_get16(p + 22);
	}
	// Counted from the short header even for a SYN, whose longer header therefore shows up here as
	// data bytes. The handlers deal with a SYN before they look at datalen.
	s.datalen = m->m_pkthdr.len - RDP_HDRLEN;
	return s;
}

struct socket *conn_so(struct rdp_conn *rc)
{
	return rc->rc_tcb != nullptr ? rc->rc_tcb->tcb_socket : nullptr;
}

bool quiet_now() { return rebooting && !bootverbose; }

void fast_add(struct rdp_conn *rc)
{
	if (!rc->rc_onfast) {
		LIST_INSERT_HEAD(&rdp_fastlist, rc, rc_fast);
		rc->rc_onfast = 1;
	}
}

void fast_remove(struct rdp_conn *rc)
{
	if (rc->rc_onfast) {
		LIST_REMOVE(rc, rc_fast);
		rc->rc_onfast = 0;
	}
}

void set_error(struct rdp_conn *rc, int e)
{
	if (struct socket *so = conn_so(rc))
		so->so_error = (u_short)e;
}

void disconnected(struct rdp_conn *rc)
{
	if (struct socket *so = conn_so(rc))
		soisdisconnected(so);
}

// A connection nobody accepted yet goes with its socket, so a
// listener's queue does not fill with dead entries; the socket's own
// detach frees the block.
void release(struct tcb *tp)
{
	// The socket is still on its listener's queue of incomplete connections when so_head is set
	// and SQ_INCOMP is on. In the other case the control block is freed here, so a caller must not
	// touch the tcb or its rdp_conn afterwards.
	struct socket *so = tp->tcb_socket;
	if (so != nullptr && so->so_head != nullptr && (so->so_queue_state & SQ_INCOMP)) {
		soabort(so);
		return;
	}
	tcb_detach(tp);
}

void conn_fail(struct rdp_conn *rc, int error)
{
	// The error is stored first because soisdisconnected wakes sleepers, who then read so_error.
	// release comes last since it may free rc.
	set_error(rc, error);
	rdp_conn_set_state(rc, RDP_CLOSED);
	disconnected(rc);
	release(rc->rc_tcb);
}

uint32_t new_iss() { return arc4random(); }

} // namespace

extern "C" {

// --- Connection state --------------------------------------------------------------

void rdp_conn_init(struct rdp_conn *rc, struct tcb *tp)
{
	rc->rc_tcb = tp;
	rc->rc_state = RDP_CLOSED;
	rc->rc_lport = tp->tcb_laddr.stnp_port;
	rc->rc_fport = tp->tcb_faddr.stnp_port;
}

// Changes of state go through here for their side effects: Open resets the send window, may join
// the fast list and sizes the socket buffers, while Closed and Close-Wait leave the fast list. The
// one exception is spawn, which sets Listen directly on a new block.
void rdp_conn_set_state(struct rdp_conn *rc, int state)
{
	struct socket *so = conn_so(rc);
	switch (state) {
	case RDP_OPEN:
		rc->rc_cwnd = rc->rc_cwnd_acked = 0;
		if (rc->rc_ka_interval <= FAST_INTERVAL)
			fast_add(rc);
		if (so != nullptr && rc->rc_snd_max > 16) {
			// Each full 16 records of window earn 64 KB of buffer. A window of 40 gives 40 / 16 =
			// 2, so 131072 bytes; windows of 16 or less keep the size the socket already has.
			int v = (int)(rc->rc_snd_max / 16) * 65536;
			if (so_setsockopt(so, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0)
				kern_log(LOG_ERR, "rdp_conn_set_state():err changing sndbuf size\n");
		}
		if (so != nullptr && rc->rc_rcv_max > 16) {
			int v = (int)(rc->rc_rcv_max / 16) * 65536;
			if (so_setsockopt(so, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0)
				kern_log(LOG_ERR, "rdp_conn_set_state():err changing rcvbuf size\n");
		}
		break;
	case RDP_CLOSE_WAIT:
		// In Close-Wait the retransmission timer becomes the countdown to freeing the block. From
		// 5, four runs of rdp_fasttimo count down to 1 and the fifth calls rexmt_fire, which
		// releases it. Setting rc_rexmt to 0 in this state would leave the block unfreed by the
		// timer.
		rc->rc_rexmt = 5;
		fast_remove(rc);
		break;
	case RDP_CLOSED:
		fast_remove(rc);
		break;
	}
	rc->rc_state = state;
}

void rdp_conn_destroy(struct rdp_conn *rc)
{
	// Nothing is freed here. The block lingers in Close-Wait, dropping what arrives, until the
	// timer or the socket's detach frees it, so callers may still use rc after the call.
	rdp_conn_set_state(rc, RDP_CLOSE_WAIT);
	disconnected(rc);
}

void rdp_close(struct rdp_conn *rc)
{
	switch (rc->rc_state) {
	case RDP_CLOSE_WAIT:
		// A second close sends no other reset and does not restart the countdown that frees the
		// block.
		return;
	case RDP_SYN_SENT:
	case RDP_SYN_RCVD:
		(void)rdp_send_rst(rc, nullptr, rc->rc_snd_nxt, 0, 0);
		break;
	case RDP_OPEN:
		(void)rdp_send_rst(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur, 0);
		break;
	}
	// Closed and Listen arrive here without a reset. Handlers that have already sent one set
	// Closed before calling rdp_close, so that the peer does not get two.
	rdp_conn_destroy(rc);
}

void rdp_conn_clear_remote(struct rdp_conn *rc)
{
	rc->rc_fport = 0;
	// With the peer's options gone, keepalive_agreed is false and the keepalive timers pass this
	// connection by.
	rc->rc_peer_options = 0;
	if (struct tcb *tp = rc->rc_tcb) {
		tp->tcb_faddr.stnp_addr = 0;
		tp->tcb_faddr.stnp_port = 0;
	}
}

int rdp_conn_sprintf_state(struct rdp_conn *rc, char *buf)
{
	static const char *const names[] = {"Closed", "Listen", "Syn-Sent", "Syn-Rcvd", "Open",
					    "Close-Wait"};
	if (rc == nullptr)
		return 0;
	int s = rc->rc_state;
	// The table relies on the states being numbered in this order from RDP_CLOSED = 1. The longest
	// name, "Close-Wait", needs a buffer of 11 bytes with its terminator.
	strcpy(buf, s >= RDP_CLOSED && s <= RDP_CLOSE_WAIT ? names[s - 1] : "Unknown");
	return 1;
}

int rdp_rcv_seq_is_valid(struct rdp_conn *rc, uint32_t seq)
{
	uint32_t base;
	if (rc->rc_state == RDP_SYN_RCVD)
		base = rc->rc_rcv_irs;
	else if (rc->rc_state == RDP_OPEN)
		base = rc->rc_rcv_cur;
	else
		return 0;
	// The signed difference keeps the test right when sequence numbers wrap: base 0xfffffffe and
	// seq 1 give d = 3. With a receive window of 16, distances 1 to 32 pass; 0, a repeat of the
	// last one received, does not.
	int32_t d = (int32_t)(seq - base);
	return d > 0 && d <= 2 * (int32_t)rc->rc_rcv_max;
}

// --- Output ------------------------------------------------------------------------

struct mbuf *rdp_addhdr(struct mbuf *m, int flags)
{
	int len = (flags & RDP_F_SYN) ? RDP_SYN_HDRLEN : RDP_HDRLEN;
	if (m != nullptr) {
		if ((m = tnp_prepend(m, len)) == nullptr)
			return nullptr;
	} else {
		if ((m = m_gethdr(M_NOWAIT, MT_DATA)) == nullptr)
			return nullptr;
		// The header sits at the very end of the mbuf, which leaves the space before it for the
		// headers of lower layers.
		m->m_data += MHLEN - len;
		m->m_len = m->m_pkthdr.len = len;
	}
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)len);
	p[0] = (uint8_t)(flags | RDP_VERSION);
	// The header length is stored in units of two bytes, so a 24-byte SYN header gives 12.
	p[1] = (uint8_t)(len / 2);
	return m;
}

} // extern "C"

namespace {

// Puts the last fields into a finished header and hands it to TNP. It leaves the sequence state
// and the timer alone, which is why rdp_retransmit calls it directly instead of rdp_send.
int emit(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int len)
{
	uint8_t *p = mtod(m, uint8_t *);
	// The ports are held in network order, so they are copied as they are, without a swap.
	memcpy(p + 2, &rc->rc_lport, 2);
	memcpy(p + 4, &rc->rc_fport, 2);
	tnp_put16(p + 6, (uint16_t)len);
	tnp_put32(p + 8, seq);
	tnp_put32(p + 12, ack);
	rdpstat.rdps_sndtotal++;
	struct tcb *tp = rc->rc_tcb;
	return tnp_output_internal(m, tp->tcb_faddr.stnp_addr, 0, TNP_PROTO_RDP, nullptr, tp, 0);
}

int control(struct rdp_conn *rc, struct mbuf *m, int flags, uint32_t seq, uint32_t ack)
{
	if ((m = rdp_addhdr(m, flags)) == nullptr)
		return ENOBUFS;
	return rdp_send(rc, m, seq, ack, 0);
}

// Marks a record that went out once, so that sending it again counts as a
// resend; never left on the copy that goes out.
constexpr int RDP_M_SENT = M_PROTO1;

// The records the sender lets out at once: the peer's limit, or less after
// a time-out.
uint32_t send_window(const struct rdp_conn *rc)
{
	// A zero rc_cwnd means no narrowing is in force and the peer's limit alone counts.
	return rc->rc_cwnd != 0 && rc->rc_cwnd < rc->rc_snd_max ? rc->rc_cwnd : rc->rc_snd_max;
}

// A time-out halves what goes out at once. The receiver drops every record
// behind a hole, so all that is in flight at a loss is sent again: on a
// lossy path a full window costs a resend of each record after the hole.
void narrow_window(struct rdp_conn *rc)
{
	uint32_t w = send_window(rc);
	// The value is capped at 255 before halving because it is kept in a byte. Repeated time-outs
	// take a window of 16 to 8, 4, 2 and 1, where it stays; a window of 1000 drops to 127 at once.
	w = (w < 255 ? w : 255) / 2;
	rc->rc_cwnd = (uint8_t)(w > 1 ? w : 1);
	rc->rc_cwnd_acked = 0;
}

// Each window's worth of acknowledged records widens it by one, up to the
// peer's limit.
void widen_window(struct rdp_conn *rc, uint32_t acked)
{
	if (rc->rc_cwnd == 0)
		return;
	uint32_t w = rc->rc_cwnd, n = rc->rc_cwnd_acked + acked;
	uint32_t top = rc->rc_snd_max < 255 ? rc->rc_snd_max : 255;
	// Example: rc_cwnd 4, nothing carried over, 10 records acknowledged and a peer limit of 16. 10
	// - 4 leaves 6 and widens to 5, 6 - 5 leaves 1 and widens to 6; the 1 is carried to the next
	// call.
	while (n >= w && w < top) {
		n -= w;
		w++;
	}
	// At the top the limit is lifted by storing 0. For a peer limit above 255 the window goes from
	// 255 straight to that limit. Below the top the loop ended with n < w, so both values fit
	// their bytes.
	if (w >= top) {
		rc->rc_cwnd = rc->rc_cwnd_acked = 0;
		return;
	}
	rc->rc_cwnd = (uint8_t)w;
	rc->rc_cwnd_acked = (uint8_t)n;
}

// The record at position k of the send buffer.
struct mbuf *record_at(struct socket *so, uint32_t k)
{
	struct mbuf *r = so->so_snd.sb_chain;
	while (r != nullptr && k-- > 0)
		r = r->m_nextpkt;
	return r;
}

// Going back over a smaller window leaves SND.NXT below records that went
// out before the time-out; the receiver may hold them. An acknowledgement
// of one moves SND.NXT past it, else it would be refused as beyond SND.NXT
// and the oldest resent forever. Nothing beyond the peer's limit from
// SND.UNA was ever sent.
void sent_before_going_back(struct rdp_conn *rc, uint32_t ack)
{
	// Example: SND.UNA 100, SND.NXT back at 104, limit 16, and an acknowledgement of 109 arrives.
	// Position 9 is within the limit and its record is marked as sent, so SND.NXT becomes 110 and
	// rdp_receive_open can accept the acknowledgement.
	uint32_t k = ack - rc->rc_snd_una;
	if ((int32_t)(ack - rc->rc_snd_nxt) < 0 || k >= rc->rc_snd_max)
		return;
	struct socket *so = conn_so(rc);
	struct mbuf *r = so != nullptr ? record_at(so, k) : nullptr;
	// The mark is the proof that the record really left. Without it an acknowledgement of
	// something still waiting in the buffer would be believed.
	if (r != nullptr && (r->m_flags & RDP_M_SENT))
		rc->rc_snd_nxt = ack + 1;
}

int record_len(struct mbuf *r)
{
	int n = 0;
	for (; r != nullptr; r = r->m_next)
		n += r->m_len;
	return n;
}

// A copy of a record with an ACK header in front.
struct mbuf *record_segment(struct mbuf *r, int *len)
{
	*len = record_len(r);
	// The original must stay in the send buffer until it is acknowledged, so a copy is sent.
	// m_copym follows m_next only and so stops at the end of this record.
	struct mbuf *c = m_copym(r, 0, M_COPYALL, M_NOWAIT);
	if (c == nullptr)
		return nullptr;
	c->m_flags &= ~RDP_M_SENT;
	if (!(c->m_flags & M_PKTHDR)) {
		struct mbuf *h = m_gethdr(M_NOWAIT, MT_DATA);
		if (h == nullptr) {
			m_freem(c);
			return nullptr;
		}
		h->m_next = c;
		// The added header mbuf is empty with its data pointer at the end, so the RDP header can
		// be prepended into it without another allocation.
		h->m_data += MHLEN;
		c = h;
	}
	c->m_pkthdr.len = *len;
	return rdp_addhdr(c, RDP_F_ACK);
}

} // namespace

extern "C" {

int rdp_send(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int len)
{
	// Only data uses up a sequence number and starts the timer; control segments pass 0 and leave
	// both alone. SND.NXT moves even if emit then fails, so such a record counts as outstanding
	// and the timer sends it again.
	if (len != 0) {
		rc->rc_snd_nxt++;
		rc->rc_rexmt = 2;
	}
	return emit(rc, m, seq, ack, len);
}

int rdp_send_ack(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack)
{
	rdpstat.rdps_sndacks++;
	return control(rc, m, RDP_F_ACK, seq, ack);
}

int rdp_send_keepalive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack)
{
	rdpstat.rdps_sndka++;
	return control(rc, m, RDP_F_ACK | RDP_F_KEEPALIVE, seq, ack);
}

int rdp_send_nul(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags)
{
	return control(rc, m, RDP_F_NUL | (flags & RDP_F_ACK), seq, ack);
}

int rdp_send_rst(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags)
{
	return control(rc, m, RDP_F_RST | (flags & RDP_F_ACK), seq, ack);
}

int rdp_send_syn(struct rdp_conn *rc, struct mbuf *m, uint32_t seq, uint32_t ack, int flags,
		 int window, int mss)
{
	if ((m = rdp_addhdr(m, RDP_F_SYN | (flags & RDP_F_ACK))) == nullptr)
		return ENOBUFS;
	uint8_t *p = mtod(m, uint8_t *);
	tnp_put16(p + 18, (uint16_t)window);
	tnp_put16(p + 20, (uint16_t)mss);
	tnp_put16(p + 22, 3);
	// Set by hand because rdp_send starts the timer for data only. If the header could not be
	// allocated the timer keeps its old value, so a retry that fails in that way is repeated on
	// the next run.
	rc->rc_rexmt = 2;
	// The SYN's own number is already behind SND.NXT, which rdp_open and spawn set to rc_iss + 1,
	// so repeating a SYN uses the same number each time.
	return rdp_send(rc, m, seq, ack, 0);
}

// The initial send sequence is drawn at random: a guessable one lets a
// blind sender reset a connection or slip records into it.
int rdp_open(struct rdp_conn *rc, int window, int mss, int passive)
{
	rc->rc_iss = new_iss();
	rc->rc_snd_nxt = rc->rc_iss + 1;
	// The SYN counts as the one number outstanding: SND.UNA is rc_iss and SND.NXT is one more.
	// When it is acknowledged, established moves SND.UNA up to SND.NXT.
	rc->rc_snd_una = rc->rc_last_una = rc->rc_iss;
	rc->rc_snd_max = rc->rc_rcv_max = (uint32_t)window;
	rc->rc_mss = (uint16_t)mss;
	if (rc->rc_ka_limit == 0)
		rc->rc_ka_limit = DEF_KA_LIMIT;
	if (rc->rc_ka_interval == 0)
		rc->rc_ka_interval = DEF_KA_INTERVAL;
	rc->rc_retries = 0;
	if (passive) {
		rdp_conn_set_state(rc, RDP_LISTEN);
		return 0;
	}
	// Started before the first SYN is tried, so that the timer runs even when rdp_send_syn fails
	// before reaching its own setting.
	rc->rc_rexmt = 2;
	rdp_conn_set_state(rc, RDP_SYN_SENT);
	soisconnecting(conn_so(rc));
	// A SYN that cannot leave now is retried by the timer like a lost one.
	if (rdp_send_syn(rc, nullptr, rc->rc_iss, 0, 0, (int)rc->rc_rcv_max, rc->rc_mss) != 0)
		rdp_syn_unsent++;
	return 0;
}

// Sends queued records until the window or the queue runs out. It is called after a new record is
// appended, after acknowledged ones are dropped, and by go_back; in any state but Open it does
// nothing.
int rdp_output(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	struct socket *so = tp->tcb_socket;
	if (rc == nullptr || so == nullptr || rc->rc_state != RDP_OPEN)
		return 0;
	// Each record takes one sequence number and the head of the send buffer is the record SND.UNA,
	// so the difference is the position of the next to send. With SND.UNA 100 and SND.NXT 103 that
	// is position 3. The window is read again on each pass.
	for (uint32_t k = rc->rc_snd_nxt - rc->rc_snd_una; k < send_window(rc); k++) {
		struct mbuf *r = record_at(so, k);
		if (r == nullptr)
			return 0;
		int len;
		struct mbuf *m = record_segment(r, &len);
		if (m == nullptr)
			return ENOBUFS;
		if (r->m_flags & RDP_M_SENT)
			rdpstat.rdps_sndrexmit++;   // going back over the window
		r->m_flags |= RDP_M_SENT;
		if (int e = rdp_send(rc, m, rc->rc_snd_nxt, rc->rc_rcv_cur, len))
			return e;
	}
	return 0;
}

// Resends the oldest record; SND.NXT stays where it is.
int rdp_retransmit(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	struct socket *so = tp->tcb_socket;
	// Nothing is left to resend, so the timer is turned off rather than firing on every run.
	if (so->so_snd.sb_chain == nullptr) {
		rc->rc_rexmt = 0;
		return 0;
	}
	int len;
	struct mbuf *m = record_segment(so->so_snd.sb_chain, &len);
	if (m == nullptr)
		return ENOBUFS;
	if (rdp_trace)
		printf("rdp_retransmit: addr %d port %d seq %d ack %d len %d\n",
		       (int)tp->tcb_faddr.stnp_addr, tnp_ntohs(rc->rc_fport), (int)rc->rc_snd_una,
		       (int)rc->rc_rcv_cur, len);
	// The timer fires again on the very next run, while a first transmission waits for the second.
	// The raised rc_retries tells rexmt_fire that a resend has taken place.
	rc->rc_rexmt = 1;
	rc->rc_retries++;
	rdpstat.rdps_sndrexmit++;
	int e = emit(rc, m, rc->rc_snd_una, rc->rc_rcv_cur, len);
	if (e != 0)
		rdpstat.rdps_sndtotal--;
	return e;
}

// Removes acknowledged records and uses the room that opens in the window. SND.UNA must already be
// advanced by the same count, because rdp_output takes the head of the buffer for record SND.UNA.
void rdp_sbdrop(struct rdp_conn *rc, int count)
{
	struct socket *so = conn_so(rc);
	for (int i = 0; i < count && so->so_snd.sb_chain != nullptr; i++)
		sbdroprecord(&so->so_snd);
	if (count != 0)
		sowwakeup(so);
	(void)rdp_output(rc->rc_tcb);
}

// --- Input -------------------------------------------------------------------------

int rdp_conn_receive(struct rdp_conn *rc, struct mbuf *m, uint32_t seq)
{
	struct socket *so = conn_so(rc);
	if (so == nullptr)
		return ENOTSOCK;
	m_adj(m, RDP_HDRLEN);
	u_int room = sb_room(&so->so_rcv);
	// A record that does not fit is neither taken nor acknowledged and RCV.CUR stays, so the
	// peer's timer will offer it again.
	if ((u_int)m->m_pkthdr.len >= room)
		return ENOBUFS;
	SOCKBUF_LOCK(&so->so_rcv);
	sbappendrecord_locked(&so->so_rcv, m);
	// The receive point moves before the reader is woken and the acknowledgement leaves, so
	// whatever is sent from then on already covers this record.
	rc->rc_rcv_cur = seq;
	sorwakeup_locked(so);
	(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, seq);
	return 0;
}

void rdp_receive_closed(struct rdp_conn *rc, struct mbuf *m)
{
	seg s = parse(m);
	m_freem(m);
	if (s.flags & RDP_F_RST)
		return;
	// Resets are shaped for the state the peer may be in. One that acknowledged something gets a
	// reset numbered just past that; a bare SYN gets one with ACK, since rdp_receive_syn_sent
	// takes only a reset with ACK as a refusal.
	if (s.flags & (RDP_F_ACK | RDP_F_NUL))
		(void)rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
	else
		(void)rdp_send_rst(rc, nullptr, 0, s.seq, RDP_F_ACK);
}

// Runs on the connection that spawn just made, not on the listener: spawn leaves it in Listen so
// that this step takes over the peer's numbers and limits and answers with SYN+ACK.
void rdp_receive_listen(struct rdp_conn *rc, struct mbuf *m)
{
	seg s = parse(m);
	m_freem(m);
	if ((s.flags & RDP_F_RST) || !(s.flags & RDP_F_SYN))
		return;
	rc->rc_rcv_cur = rc->rc_rcv_irs = s.seq;
	rc->rc_snd_max = s.max;
	rc->rc_peer_mss = s.mss;
	rc->rc_peer_options = s.options;
	rdp_conn_set_state(rc, RDP_SYN_RCVD);
	soisconnecting(conn_so(rc));
	(void)rdp_send_syn(rc, nullptr, rc->rc_iss, rc->rc_rcv_cur, RDP_F_ACK, (int)rc->rc_rcv_max,
			   rc->rc_mss);
}

} // extern "C"

namespace {

void established(struct rdp_conn *rc, uint32_t ack)
{
	// The acknowledged number is rc_iss, so SND.UNA becomes rc_iss + 1, equal to SND.NXT: nothing
	// is outstanding and the first record will be position 0 of the send buffer.
	rc->rc_snd_una = rc->rc_last_una = ack + 1;
	rc->rc_rexmt = 0;
	// SYN repeats used the same counter. Left above zero, it would make rexmt_fire take the first
	// stall in Open for one that follows a resend.
	rc->rc_retries = 0;
	// Open is set before soisconnected wakes the user, because rdp_output sends nothing in any
	// other state.
	rdp_conn_set_state(rc, RDP_OPEN);
	soisconnected(conn_so(rc));
	rdpstat.rdps_connects++;
}

void refuse(struct rdp_conn *rc, uint32_t ack, int error)
{
	(void)rdp_send_rst(rc, nullptr, ack + 1, 0, 0);
	// Closed keeps rdp_close from sending another reset, and the error is in place before
	// rdp_close marks the socket disconnected.
	rdp_conn_set_state(rc, RDP_CLOSED);
	set_error(rc, error);
	rdp_close(rc);
}

} // namespace

extern "C" {

void rdp_receive_syn_sent(struct rdp_conn *rc, struct mbuf *m)
{
	seg s = parse(m);
	m_freem(m);
	if (s.flags & RDP_F_RST) {
		if (s.flags & RDP_F_ACK) {
			rdp_conn_set_state(rc, RDP_CLOSED);
			set_error(rc, ECONNREFUSED);
			rdp_close(rc);
		}
		return;
	}
	if (s.flags & RDP_F_SYN) {
		// A SYN+ACK must acknowledge our own SYN: any other is refused like
		// a stray acknowledgement.
		if ((s.flags & RDP_F_ACK) && s.ack != rc->rc_iss) {
			refuse(rc, s.ack, ECONNABORTED);
			return;
		}
		rc->rc_rcv_cur = rc->rc_rcv_irs = s.seq;
		rc->rc_snd_max = s.max;
		rc->rc_peer_options = s.options;
		rc->rc_mss = s.mss;
		if (s.flags & RDP_F_ACK) {
			established(rc, s.ack);
			(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		} else {
			(void)rdp_send_syn(rc, nullptr, rc->rc_iss, rc->rc_rcv_cur, RDP_F_ACK,
					   (int)rc->rc_rcv_max, rc->rc_mss);
		}
		return;
	}
	// An ACK of our SYN alone is the peer's answer to a repeated SYN
	// after its SYN+ACK was lost: that SYN+ACK's own retry completes the
	// handshake, so it is dropped. Any other acknowledgement aborts.
	if ((s.flags & RDP_F_ACK) && s.ack != rc->rc_iss) {
		(void)rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
		rdp_conn_set_state(rc, RDP_CLOSED);
		set_error(rc, ECONNABORTED);
		rdp_close(rc);
	}
}

void rdp_receive_syn_rcvd(struct rdp_conn *rc, struct mbuf *m)
{
	seg s = parse(m);
	if (s.flags & RDP_F_RST) {
		m_freem(m);
		rdp_conn_set_state(rc, RDP_CLOSED);
		set_error(rc, ECONNREFUSED);
		rdp_close(rc);
		return;
	}
	// A repeated SYN has the number rc_rcv_irs, distance 0, and ends here too. The plain ACK it
	// draws is dropped by a peer still in Syn-Sent, and the timer repeats the SYN+ACK.
	if (!rdp_rcv_seq_is_valid(rc, s.seq)) {
		m_freem(m);
		(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		return;
	}
	if (s.flags & (RDP_F_SYN | RDP_F_EACK)) {
		m_freem(m);
		(void)rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
		return;
	}
	if (s.flags & RDP_F_ACK) {
		m_freem(m);
		// The ACK that completes the handshake must name our SYN. A record carried with it was
		// freed above without being acknowledged, so the peer sends it again.
		if (s.ack == rc->rc_iss) {
			established(rc, s.ack);
			return;
		}
		(void)rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
		rdp_conn_set_state(rc, RDP_CLOSED);
		rdp_close(rc);
		return;
	}
	if (s.datalen > 0) {
		if (rdp_conn_receive(rc, m, s.seq) != 0)
			m_freem(m);
		return;
	}
	m_freem(m);
	// An empty NUL moves the receive point without an empty record.
	if ((s.flags & ~3) == RDP_F_NUL) {
		rc->rc_rcv_cur = s.seq;
		(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, s.seq);
	}
}

} // extern "C"

namespace {

void deliver(struct rdp_conn *rc, struct mbuf *m, const seg &s)
{
	// Records are taken strictly in order; nothing is kept for later. Dropped ones are mostly
	// silent: every 17th in a row draws an acknowledgement that repeats the receive point.
	if (s.seq != rc->rc_rcv_cur + 1) {
		m_freem(m);
		if (++rc->rc_ooo > 16) {
			(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
			rc->rc_ooo = 0;
		}
		return;
	}
	if (rdp_conn_receive(rc, m, s.seq) == 0) {
		rc->rc_ooo = 0;
		return;
	}
	// No room in the receive buffer: the silence makes the peer's timer resend the record, by
	// which time the reader may have caught up.
	rdpstat.rdps_rcvnospace++;
	if (rc->rc_tcb->tcb_flags & TCB_F_REPLICATION)
		rdpstat.rdps_rcvnospace_repl++;
	m_freem(m);
}

} // namespace

extern "C" {

void rdp_receive_open(struct rdp_conn *rc, struct mbuf *m)
{
	seg s = parse(m);
	if (s.flags & RDP_F_RST) {
		m_freem(m);
		rdpstat.rdps_rcvrst++;
		rdp_conn_destroy(rc);
		return;
	}
	// This also mends a lost last step of the handshake. If our ACK of the SYN+ACK was lost, the
	// peer repeats the SYN+ACK with a number equal to RCV.CUR, which fails here, and the ACK sent
	// in reply lets it open.
	if (!rdp_rcv_seq_is_valid(rc, s.seq)) {
		m_freem(m);
		rdpstat.rdps_rcvoutwin++;
		(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		return;
	}
	// Any segment in the window shows that the peer is alive. Bare ACKs and keepalives carry the
	// sender's SND.NXT, one past our RCV.CUR when nothing is missing, so they pass the test above
	// without using up a number.
	rc->rc_ka_count = 0;
	if ((s.flags & RDP_F_NUL) && s.seq == rc->rc_rcv_cur + 1) {
		m_freem(m);
		rc->rc_rcv_cur = s.seq;
		(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		return;
	}
	if (s.flags & RDP_F_SYN) {
		m_freem(m);
		(void)rdp_send_rst(rc, nullptr, s.ack + 1, 0, 0);
		disconnected(rc);
		kern_log(LOG_ERR, "rdp_receive_open(): lost connection\n");
		rdp_conn_set_state(rc, RDP_CLOSED);
		rdp_close(rc);
		return;
	}
	// Must come before the range test below, which would otherwise refuse an acknowledgement of a
	// record sent before the window went back.
	if (s.flags & RDP_F_ACK)
		sent_before_going_back(rc, s.ack);
	if ((s.flags & RDP_F_ACK) && (int32_t)(s.ack - rc->rc_snd_una) >= 0 &&
	    (int32_t)(s.ack - rc->rc_snd_nxt) < 0) {
		uint32_t old = rc->rc_snd_una;
		// Acknowledgements are cumulative. With SND.UNA 100 and SND.NXT 103, an ACK of 101 moves
		// SND.UNA to 102, drops 2 records and leaves 1 outstanding. SND.UNA moves first because
		// rdp_sbdrop goes on to send by position.
		rc->rc_snd_una = s.ack + 1;
		rdpstat.rdps_rcvackadv++;
		widen_window(rc, s.ack - old + 1);
		// Resending the new oldest record on every advance sent each
		// record twice on a clean path: the timer alone resends.
		rdp_sbdrop(rc, (int)(s.ack - old + 1));
		uint32_t sent = rc->rc_snd_nxt - rc->rc_snd_una;
		if (sent == 0)
			rc->rc_retries = 0;   // all through: no loss left to mend
		// The timer is restarted only while still Open: in Close-Wait it is the countdown that
		// frees the block and must not be overwritten.
		if (rc->rc_state == RDP_OPEN)
			rc->rc_rexmt = sent != 0 ? 2 : 0;
	}
	if (s.flags & RDP_F_KEEPALIVE) {
		m_freem(m);
		rdpstat.rdps_kaanswered++;
		(void)rdp_send_ack(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		return;
	}
	if (s.datalen > 0)
		deliver(rc, m, s);
	else
		m_freem(m);
}

void rdp_receive_close_wait(struct rdp_conn *, struct mbuf *m) { m_freem(m); }

void rdp_receive_undefined(struct mbuf *m, uint32_t src, uint32_t dst)
{
	seg s = parse(m);
	m_freem(m);
	if (s.flags & RDP_F_RST)
		return;
	// The reset carries ACK so that a peer in Syn-Sent takes it as a refusal. With no connection
	// to draw on, the ports are swapped from the segment itself and the sequence number stays
	// zero.
	struct mbuf *n = rdp_addhdr(nullptr, RDP_F_RST | RDP_F_ACK);
	if (n == nullptr)
		return;
	uint8_t *p = mtod(n, uint8_t *);
	memcpy(p + 2, &s.dport, 2);
	memcpy(p + 4, &s.sport, 2);
	tnp_put32(p + 12, s.ack + 1);
	// A segment sent to everyone is answered from our own address.
	uint32_t from = tnp_addr_is_ours(dst) ? dst : 0;
	(void)tnp_output_internal(n, src, from, TNP_PROTO_RDP, nullptr, nullptr, 0);
}

} // extern "C"

namespace {

// A connection spawned from a listener by a SYN.
struct rdp_conn *spawn(struct tcb *lt, const seg &s, uint32_t src, uint32_t dst)
{
	// The second argument 0 puts the socket on the listener's queue of incomplete connections;
	// soisconnected in established later makes it ready for accept. sonewconn attaches the
	// protocol, which is where its tcb comes from.
	struct socket *so = sonewconn(lt->tcb_socket, 0);
	if (so == nullptr || sototcb(so) == nullptr)
		return nullptr;
	struct tcb *tp = sototcb(so);
	struct rdp_conn *l = lt->tcb_conn, *rc = tp->tcb_conn;
	tp->tcb_laddr = {sizeof(struct sockaddr_tnp), AF_TNP, lt->tcb_laddr.stnp_port, dst};
	tp->tcb_faddr = {sizeof(struct sockaddr_tnp), AF_TNP, s.sport, src};
	rc->rc_state = RDP_LISTEN;
	rc->rc_lport = lt->tcb_laddr.stnp_port;
	rc->rc_fport = s.sport;
	rc->rc_iss = new_iss();
	rc->rc_snd_nxt = rc->rc_iss + 1;
	rc->rc_snd_una = rc->rc_last_una = rc->rc_iss;
	rc->rc_rcv_max = l->rc_rcv_max;
	rc->rc_mss = l->rc_mss;
	rc->rc_ka_limit = l->rc_ka_limit;
	rc->rc_ka_interval = l->rc_ka_interval;
	return rc;
}

} // namespace

extern "C" {

struct rdp_conn *rdp_pcblookup(const struct rdp_hdr *rh, uint32_t src, uint32_t dst)
{
	uint16_t sport, dport;
	memcpy(&sport, &rh->rh_sport, 2);
	memcpy(&dport, &rh->rh_dport, 2);
	// An exact match on both ends goes first, so segments of an existing connection do not reach
	// the listener. Only a SYN that finds none falls through to the lookup with a zero remote
	// address.
	struct tcb *tp = tnp_tcblookup(dport, src, sport, TNP_PROTO_RDP, 0);
	if (tp != nullptr)
		return tp->tcb_conn;
	// A reset never opens a connection: a SYN that carries one would
	// leave a spawned socket in Listen that nothing ever frees.
	if ((rh->rh_flags & (RDP_F_SYN | RDP_F_RST)) != RDP_F_SYN)
		return nullptr;
	struct tcb *lt = tnp_tcblookup(dport, 0, 0, TNP_PROTO_RDP, 0);
	// SO_ACCEPTCONN tells a real listener from other blocks in Listen, such as one just spawned or
	// one whose listen call has not yet finished.
	if (lt == nullptr || lt->tcb_conn == nullptr || lt->tcb_conn->rc_state != RDP_LISTEN ||
	    !(lt->tcb_socket->so_options & SO_ACCEPTCONN))
		return nullptr;
	seg s{};
	s.sport = sport;
	return spawn(lt, s, src, dst);
}

static uint32_t addr_field(const uint8_t *h, bool dst)
{
	if (tnp_version_long(tnp_hdr_version(h)))
		return tnp_get32(h + (dst ? 8 : 12));
	return h[dst ? 6 : 7];
}

// Only whole headers are read: a SYN needs all 24 bytes, and a shorter
// one is dropped rather than read past its end.
static struct mbuf *rdp_pullup(struct mbuf *m, int hl)
{
	int need = hl + RDP_HDRLEN;
	// The first pass makes the short header readable, which is enough to see the flags; a second
	// follows only for a SYN. The total length is tested before m_pullup, and m_pullup has freed
	// the chain itself when it returns null.
	for (int pass = 0; pass < 2; pass++) {
		if (m->m_pkthdr.len < need ||
		    (m->m_len < need && (m = m_pullup(m, need)) == nullptr)) {
			tnpstat.in.c[4]++;
			if (m != nullptr)
				m_freem(m);
			return nullptr;
		}
		if (!(mtod(m, uint8_t *)[hl] & RDP_F_SYN))
			break;
		need = hl + RDP_SYN_HDRLEN;
	}
	return m;
}

void tnp_rdp_input(struct mbuf *m)
{
	int hl = tnp_hdrlen(tnp_hdr_version(mtod(m, uint8_t *)));
	if ((m = rdp_pullup(m, hl)) == nullptr)
		return;
	rdpstat.rdps_rcvtotal++;
	const uint8_t *h = mtod(m, const uint8_t *);
	tnp_rdp_intr_cntr(tnp_get16(h + hl + 4), tnp_get16(h + hl + 2));
	// A zero field means the sender supplied no checksum, so the segment is taken unchecked.
	if (tnp_get16(h + hl + 16) != 0 && tnp_checksum(m) != 0) {
		rdpstat.rdps_rcvbadsum++;
		m_freem(m);
		return;
	}
	uint32_t src = addr_field(h, false), dst = addr_field(h, true);
	// The lookup reads through h, so it must come before m_adj. The handlers expect the RDP header
	// at the front of the mbuf, and each of them takes over m.
	struct rdp_conn *rc = rdp_pcblookup((const struct rdp_hdr *)(h + hl), src, dst);
	m_adj(m, hl);
	if (rc == nullptr) {
		rdpstat.rdps_rcvnoconn++;
		rdp_receive_undefined(m, src, dst);
		return;
	}
	switch (rc->rc_state) {
	case RDP_LISTEN:
		rdp_receive_listen(rc, m);
		break;
	case RDP_SYN_SENT:
		rdp_receive_syn_sent(rc, m);
		break;
	case RDP_SYN_RCVD:
		rdp_receive_syn_rcvd(rc, m);
		break;
	case RDP_OPEN:
		rdp_receive_open(rc, m);
		break;
	case RDP_CLOSE_WAIT:
		rdp_receive_close_wait(rc, m);
		break;
	default:
		rdp_receive_closed(rc, m);
		break;
	}
}

// --- Timers ------------------------------------------------------------------------

static bool keepalive_agreed(struct rdp_conn *rc)
{
	struct socket *so = conn_so(rc);
	// Both sides must want keepalives: the peer by the options in its SYN, this side by
	// SO_KEEPALIVE on the socket.
	return rc->rc_state == RDP_OPEN && (rc->rc_peer_options & RDP_PEER_KEEPALIVE) &&
	       so != nullptr && (so->so_options & SO_KEEPALIVE);
}

static void keepalive_expired(struct rdp_conn *rc)
{
	struct tcb *tp = rc->rc_tcb;
	set_error(rc, EHOSTDOWN);
	// Close-Wait takes the connection off the fast list and starts the countdown; the block itself
	// is freed later by rdp_fasttimo. The keepalive loops can therefore go on to the next entry.
	rdp_conn_set_state(rc, RDP_CLOSE_WAIT);
	disconnected(rc);
	kern_log(LOG_ERR, "rdp keepalive expired, connection dropped - src 0x%08x:%d dest 0x%08x:%d\n",
		 tp->tcb_laddr.stnp_addr, tnp_ntohs(rc->rc_lport), tp->tcb_faddr.stnp_addr,
		 tnp_ntohs(rc->rc_fport));
}

static const char *error_text(int e)
{
	switch (e) {
	case ENOBUFS:
		return "No buffer space available";
	case EHOSTUNREACH:
		return "No route to host";
	case ENETDOWN:
		return "Network is down";
	default:
		return "Unknown error";
	}
}

static void rexmt_error(struct tcb *tp, int e)
{
	// One time stamp serves all connections, so at most one message appears in two seconds.
	// Starting at -100 lets an error right after boot through.
	static int32_t last = -100;
	if (time_uptime - last < 2 || quiet_now())
		return;
	last = time_uptime;
	kern_log(LOG_ERR, "rdp retransmit error: %s (%d) src 0x%08x:%d dest 0x%08x:%d\n",
		 error_text(e), e, tp->tcb_laddr.stnp_addr, tnp_ntohs(tp->tcb_laddr.stnp_port),
		 tp->tcb_faddr.stnp_addr, tnp_ntohs(tp->tcb_faddr.stnp_port));
}

// Sends again from the oldest, as far as the window goes; each record sent
// before counts as a resend (rdp_output). The rest follow as the
// acknowledgements come.
static void go_back(struct rdp_conn *rc)
{
	uint32_t outstanding = rc->rc_snd_nxt - rc->rc_snd_una;
	// Pulling SND.NXT back to the oldest makes rdp_output start again at position 0, limited by
	// the window just narrowed.
	rc->rc_snd_nxt = rc->rc_snd_una;
	int e = rdp_output(rc->rc_tcb);
	uint32_t sent = rc->rc_snd_nxt - rc->rc_snd_una;
	if (e != 0)
		rexmt_error(rc->rc_tcb, e);
	if (sent == 0)
		rc->rc_rexmt = outstanding != 0 ? 1 : 0;   // output failed: the next run tries again
}

static void rexmt_fire(struct tcb *tp)
{
	struct rdp_conn *rc = tp->tcb_conn;
	switch (rc->rc_state) {
	case RDP_SYN_SENT:
	case RDP_SYN_RCVD:
		// Tries that find rc_retries from 0 to 10 send the SYN again; the one that finds 11 gives
		// up and fails the connection.
		if (rc->rc_retries++ <= SYN_RETRIES) {
			bool rcvd = rc->rc_state == RDP_SYN_RCVD;
			if (rdp_send_syn(rc, nullptr, rc->rc_iss, rcvd ? rc->rc_rcv_cur : 0,
					 rcvd ? RDP_F_ACK : 0, (int)rc->rc_rcv_max, rc->rc_mss) != 0)
				rdp_syn_unsent++;
		} else {
			conn_fail(rc, ECONNREFUSED);
		}
		return;
	case RDP_OPEN:
		if (tp->tcb_socket != nullptr && tp->tcb_socket->so_snd.sb_chain != nullptr)
			narrow_window(rc);
		if (rc->rc_snd_una != rc->rc_last_una) {
			// Progress is judged between time-outs: rc_last_una holds SND.UNA as the previous one
			// saw it.
			rc->rc_last_una = rc->rc_snd_una;
			// The resend went through, then the flow stalled again: the
			// receiver dropped what followed the hole as out of order, so
			// the window, halved by each time-out, goes again from the
			// oldest (each a resend).
			// Stalls without a resend before (acknowledgements late on a
			// loaded peer) resend only the oldest, as a loss does.
			if (rc->rc_retries > 0) {
				// Kept at 1 rather than 0, so a further stall after more progress goes back over
				// the window again. Only an acknowledgement of everything outstanding clears it.
				rc->rc_retries = 1;
				go_back(rc);
				return;
			}
		}
		if (int e = rdp_retransmit(tp))
			rexmt_error(tp, e);
		return;
	case RDP_CLOSE_WAIT:
		release(tp);
		return;
	default:
		rc->rc_rexmt = 0;
	}
}

void rdp_fasttimo(void)
{
	if (tcblist.tcb_next == nullptr)
		return;
	for (struct tcb *tp = tcblist.tcb_next, *next; tp != &tcblist; tp = next) {
		// The next block is read first because rexmt_fire may free the current one.
		next = tp->tcb_next;
		struct rdp_conn *rc = tp->tcb_conn;
		if (tp->tcb_proto != TNP_PROTO_RDP || rc == nullptr || rc->rc_rexmt == 0)
			continue;
		// rc_rexmt counts runs of this timer: 2 fires on the second run, 1 on the next, and 0
		// means stopped.
		if (rc->rc_rexmt > 1) {
			rc->rc_rexmt--;
			continue;
		}
		rexmt_fire(tp);   // may free this block, never another
	}
}

void rdp_slowtimo(void)
{
	// The blocks form a ring with tcblist as its head; a null link means the ring is not set up
	// yet.
	if (tcblist.tcb_next == nullptr)
		return;
	for (struct tcb *tp = tcblist.tcb_next; tp != &tcblist; tp = tp->tcb_next) {
		struct rdp_conn *rc = tp->tcb_conn;
		if (tp->tcb_proto != TNP_PROTO_RDP || rc == nullptr || !keepalive_agreed(rc))
			continue;
		if (rc->rc_ka_count > rc->rc_ka_limit && tnp_debug_mode == 0)
			keepalive_expired(rc);
	}
}

void rdp_hpri_timo(void *)
{
	if (tcblist.tcb_next != nullptr)
		for (struct tcb *tp = tcblist.tcb_next; tp != &tcblist; tp = tp->tcb_next) {
			struct rdp_conn *rc = tp->tcb_conn;
			if (tp->tcb_proto != TNP_PROTO_RDP || rc == nullptr || !keepalive_agreed(rc) ||
			    rc->rc_ka_interval <= FAST_INTERVAL)
				continue;
			// Runs every half second, hence 5 tenths at a time. With an interval of 10 a keepalive
			// goes out on the second silent run and on each one after it until something arrives.
			// Connections on the fast list are left out so that they are not counted twice.
			rc->rc_ka_count = (uint16_t)(rc->rc_ka_count + 5);
			if (rc->rc_ka_count >= rc->rc_ka_interval)
				(void)rdp_send_keepalive(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		}
	callout_reset(&rdp_hpri_ch, hz / 2 > 0 ? hz / 2 : 1, rdp_hpri_timo, nullptr);
}

void rdp_hpri_fast_timo(void *)
{
	struct rdp_conn *rc, *next;
	for (rc = LIST_FIRST(&rdp_fastlist); rc != nullptr; rc = next) {
		// Read in advance because keepalive_expired takes rc off this list.
		next = LIST_NEXT(rc, rc_fast);
		if (!keepalive_agreed(rc))
			continue;
		rc->rc_ka_count++;
		// This timer runs ten times a second, so an interval of 3 means a keepalive after 0.3
		// seconds of silence. The limit is checked here as well, without waiting for rdp_slowtimo.
		if (rc->rc_ka_count >= rc->rc_ka_interval)
			(void)rdp_send_keepalive(rc, nullptr, rc->rc_snd_nxt, rc->rc_rcv_cur);
		if (rc->rc_ka_count > rc->rc_ka_limit && tnp_debug_mode == 0)
			keepalive_expired(rc);
	}
	callout_reset(&rdp_hpri_fast_ch, hz / 10 > 0 ? hz / 10 : 1, rdp_hpri_fast_timo, nullptr);
}

void rdp_init(void)
{
	LIST_INIT(&rdp_fastlist);
	callout_init(&rdp_hpri_ch, 0);
	callout_init(&rdp_hpri_fast_ch, 0);
	callout_reset(&rdp_hpri_ch, hz / 2 > 0 ? hz / 2 : 1, rdp_hpri_timo, nullptr);
	callout_reset(&rdp_hpri_fast_ch, hz / 10 > 0 ? hz / 10 : 1, rdp_hpri_fast_timo, nullptr);
}

void tnp_sockets_reset(void)
{
	// Both callouts set themselves again on each run, so keepalives cease here until rdp_init arms
	// them anew.
	callout_stop(&rdp_hpri_ch);
	callout_stop(&rdp_hpri_fast_ch);
	LIST_INIT(&rdp_fastlist);
	memset(&rdpstat, 0, sizeof rdpstat);
	memset(&tudpstat, 0, sizeof tudpstat);
	rdp_trace = 0;
	tnp_port_ephemeral_lo = tnp_port_ephemeral_last = 1024;
	tnp_port_ephemeral_hi = 65535;
	tcb_sendspace = tcb_recvspace = 65536;
}

// --- User requests -----------------------------------------------------------------

static int rdp_usr_attach(struct socket *so, int, struct thread *)
{
	if (sototcb(so) != nullptr)
		return EINVAL;
	if (so->so_cred == nullptr || so->so_cred->cr_uid != 0)
		return EACCES;
	return tcb_attach(so, TNP_PROTO_RDP);
}

static int rdp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	if (nam == nullptr || nam->sa_len < sizeof(struct sockaddr_tnp))
		return EINVAL;
	if (nam->sa_family != AF_TNP)
		return EAFNOSUPPORT;
	struct sockaddr_tnp a;
	memcpy(&a, nam, sizeof a);
	if (int e = tcb_bind(tp, &a))
		return e;
	// emit builds headers from the connection's own copy of the port, so it must follow each
	// change of the tcb's address.
	tp->tcb_conn->rc_lport = tp->tcb_laddr.stnp_port;
	return 0;
}

static int rdp_usr_listen(struct socket *so, int backlog, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	if (tp->tcb_laddr.stnp_port == 0) {
		if (int e = tcb_bind(tp, nullptr))
			return e;
		tp->tcb_conn->rc_lport = tp->tcb_laddr.stnp_port;
	}
	int e = rdp_open(tp->tcb_conn, DEF_WINDOW, DEF_MSS, 1);
	SOCK_LOCK(so);
	solisten_proto(so, backlog);
	SOCK_UNLOCK(so);
	return e;
}

static int rdp_usr_connect(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	struct rdp_conn *rc = tp->tcb_conn;
	// A socket can be connected only from Closed with no remote address; a listener or a
	// connection still in Close-Wait gets EISCONN.
	if (tp->tcb_faddr.stnp_addr != 0 || rc->rc_state != RDP_CLOSED)
		return EISCONN;
	if (nam == nullptr || nam->sa_len < sizeof(struct sockaddr_tnp))
		return EINVAL;
	if (nam->sa_family != AF_TNP)
		return EAFNOSUPPORT;
	struct sockaddr_tnp a;
	memcpy(&a, nam, sizeof a);
	if (int e = tcb_connect(tp, &a))
		return e;
	rc->rc_lport = tp->tcb_laddr.stnp_port;
	rc->rc_fport = tp->tcb_faddr.stnp_port;
	return rdp_open(rc, rc->rc_window != 0 ? rc->rc_window : DEF_WINDOW, DEF_MSS, 0);
}

static int rdp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *,
			struct mbuf *control, struct thread *)
{
	if (control != nullptr)
		m_freem(control);
	// An empty record cannot be sent: rdp_send treats length 0 as control and would give it no
	// sequence number, which breaks the match between numbers and positions in the send buffer.
	if (m->m_pkthdr.len == 0) {
		m_freem(m);
		return 0;
	}
	struct tcb *tp = sototcb(so);
	if (so->so_state & SS_CONNECTED) {
		if (tp == nullptr) {
			m_freem(m);
			return EINVAL;
		}
		sbappendrecord(&so->so_snd, m);
		// The record is queued and counted as sent whatever the link
		// said; the timer resends it. An error here would have the
		// writer write it, and the peer receive it, twice.
		(void)rdp_output(tp);
		return 0;
	}
	if (!quiet_now())
		kern_log(LOG_ERR, "rdp_usr_send(): can't send on disconnected socket\n");
	m_freem(m);
	return ENOTCONN;
}

static int rdp_usr_disconnect(struct socket *so)
{
	int e = 0;
	if (struct tcb *tp = sototcb(so)) {
		if (tp->tcb_faddr.stnp_addr == 0) {
			e = ENOTCONN;
		} else {
			// The reset is addressed from the tcb's remote address, so the close must come before
			// that address is cleared.
			rdp_close(tp->tcb_conn);
			rdp_conn_clear_remote(tp->tcb_conn);
			memset(&tp->tcb_laddr, 0, sizeof tp->tcb_laddr);
		}
	}
	soisdisconnected(so);
	SOCK_LOCK(so);
	so->so_state &= ~SS_CONNECTED;
	SOCK_UNLOCK(so);
	return e;
}

static int rdp_usr_shutdown(struct socket *so)
{
	socantsendmore(so);
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return EINVAL;
	// Shutdown ends both directions: the peer gets a reset if the connection was open or opening,
	// and the block goes to Close-Wait.
	rdp_close(tp->tcb_conn);
	return 0;
}

static void rdp_usr_detach(struct socket *so)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr) {
		kern_log(LOG_ERR, "###%s tcb NULL socket %p\n", "rdp_usr_detach", (void *)so);
		return;
	}
	if (tp->tcb_conn != nullptr)
		rdp_close(tp->tcb_conn);
	tcb_detach(tp);
}

static void rdp_usr_abort(struct socket *so) { soisdisconnected(so); }

static int rdp_usr_peeraddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	return tp == nullptr ? EINVAL : tcb_getaddr(&tp->tcb_faddr, nam);
}

static int rdp_usr_accept(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	return tp == nullptr ? EINVAL : tcb_getaddr(&tp->tcb_faddr, nam);
}

static int rdp_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	struct tcb *tp = sototcb(so);
	return tp == nullptr ? EINVAL : tcb_getaddr(&tp->tcb_laddr, nam);
}

static int rdp_usr_control(struct socket *, u_long, caddr_t, struct ifnet *, struct thread *)
{
	return EOPNOTSUPP;
}
static int rdp_usr_sense(struct socket *, struct stat *) { return EOPNOTSUPP; }

// The generic sosend and soreceive move the data. pru_rcvd is not supported, so reading a record
// tells the peer nothing; acknowledgements leave when a record enters the buffer.
struct pr_usrreqs rdp_usrreqs = {
    .__Break = {nullptr, nullptr},
    .pru_abort = rdp_usr_abort,
    .pru_accept = rdp_usr_accept,
    .pru_attach = rdp_usr_attach,
    .pru_bind = rdp_usr_bind,
    .pru_connect = rdp_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = rdp_usr_control,
    .pru_detach = rdp_usr_detach,
    .pru_disconnect = rdp_usr_disconnect,
    .pru_listen = rdp_usr_listen,
    .pru_peeraddr = rdp_usr_peeraddr,
    .pru_rcvd = pru_rcvd_notsupp,
    .pru_rcvoob = pru_rcvoob_notsupp,
    .pru_send = rdp_usr_send,
    .pru_sense = rdp_usr_sense,
    .pru_shutdown = rdp_usr_shutdown,
    .pru_sockaddr = rdp_usr_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = nullptr,
    .pru_close = nullptr,
};

// --- Options -----------------------------------------------------------------------

static int set_replication(struct socket *so, struct tcb *tp, int v)
{
	if (v != 0) {
		tp->tcb_flags |= TCB_F_REPLICATION;
		replication_sock = so;
		return 0;
	}
	tp->tcb_flags &= ~TCB_F_REPLICATION;
	// The global is cleared only if it still names this socket, so a late unregister does not
	// remove another one that has registered since.
	if (replication_sock == so)
		replication_sock = nullptr;
	else
		kern_log(LOG_DEBUG, "UNREGISTER_REPLICATION_SOCK, out of sync.");
	return 0;
}

static int ms_units(int v, uint16_t *out)
{
	// Times are given in milliseconds and kept in tenths of a second: 300 becomes 3, 250 is
	// refused, and 6553500 is the largest that fits.
	if (v < 100 || v % 100 != 0 || v / 100 > 65535)
		return EINVAL;
	*out = (uint16_t)(v / 100);
	return 0;
}

static int rdp_set(struct socket *so, struct tcb *tp, int name, int v)
{
	struct rdp_conn *rc = tp->tcb_conn;
	if (name == RDP_OPT_REPLICATION)
		return set_replication(so, tp, v);
	if (rc == nullptr)
		return EINVAL;
	// Keepalive times can be set until the connection is open. Refusing them in Close-Wait also
	// keeps a block that is about to be freed from rejoining the fast list.
	bool open = rc->rc_state == RDP_OPEN || rc->rc_state == RDP_CLOSE_WAIT;
	uint16_t u;
	switch (name) {
	case RDP_OPT_KA_INTERVAL:
		if (open)
			return EOPNOTSUPP;
		if (int e = ms_units(v, &u))
			return e;
		rc->rc_ka_interval = u;
		if (u <= FAST_INTERVAL)
			fast_add(rc);
		else
			fast_remove(rc);
		return 0;
	case RDP_OPT_KA_LIMIT:
		if (open)
			return EOPNOTSUPP;
		if (int e = ms_units(v, &u))
			return e;
		rc->rc_ka_limit = u;
		return 0;
	case RDP_OPT_WINDOW:
		// The window is announced in the SYN, so a change after that would not reach the peer.
		// rdp_usr_connect reads the value, and 0 there stands for DEF_WINDOW.
		if (rc->rc_state != RDP_CLOSED && rc->rc_state != RDP_LISTEN)
			return EOPNOTSUPP;
		if (v < 0 || v > 65535)
			return EINVAL;
		rc->rc_window = (uint16_t)v;
		return 0;
	}
	return ENOPROTOOPT;
}

static int rdp_get(struct tcb *tp, int name, int *v)
{
	struct rdp_conn *rc = tp->tcb_conn;
	if (name == RDP_OPT_REPLICATION) {
		*v = (tp->tcb_flags & TCB_F_REPLICATION) ? 1 : 0;
		return 0;
	}
	// The three options are taken as consecutive numbers, and whatever is not an interval or a
	// limit is answered as the window below. A new number between them would need its own case.
	if (name < RDP_OPT_KA_INTERVAL || name > RDP_OPT_WINDOW)
		return ENOPROTOOPT;
	if (rc == nullptr)
		return EINVAL;
	*v = name == RDP_OPT_KA_INTERVAL ? rc->rc_ka_interval * 100
	     : name == RDP_OPT_KA_LIMIT  ? rc->rc_ka_limit * 100
					 : rc->rc_window;
	return 0;
}

int rdp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct tcb *tp = sototcb(so);
	if (tp == nullptr)
		return ECONNRESET;
	int name = sopt->sopt_name;
	if (sopt->sopt_dir == SOPT_GET) {
		int v = 0;
		if (int e = rdp_get(tp, name, &v))
			return e;
		return sooptcopyout(sopt, &v, sizeof v);
	}
	if (name < RDP_OPT_REPLICATION || name > RDP_OPT_WINDOW)
		return ENOPROTOOPT;
	// One replication socket serves the system (shared with TCP): only
	// the privileged may take it over.
	if (name == RDP_OPT_REPLICATION && sopt->sopt_td != nullptr)
		if (int e = priv_check(sopt->sopt_td, PRIV_ROOT))
			return e;
	int v;
	if (int e = sooptcopyin(sopt, &v, sizeof v, sizeof v))
		return e;
	return rdp_set(so, tp, name, v);
}

int rdp_sb_winfull(struct socket *so)
{
	struct tcb *tp = so != nullptr ? sototcb(so) : nullptr;
	if (tp == nullptr || tp->tcb_conn == nullptr)
		return -1;
	// Counts every queued record, sent or not, against the peer's limit rather than the narrowed
	// window. The result is 1 for full, 0 for room and -1 without a connection.
	uint32_t n = 0;
	for (struct mbuf *r = so->so_snd.sb_chain; r != nullptr; r = r->m_nextpkt)
		n++;
	return n >= tp->tcb_conn->rc_snd_max ? 1 : 0;
}

void rdp_print(const struct rdp_hdr *rh, const char *label)
{
	const uint8_t *p = (const uint8_t *)rh;
	printf("\n%s: port %d -> port %d \n", label, tnp_get16(p + 2), tnp_get16(p + 4));
	printf("%s: seq %d, ack %d\n", label, (int)tnp_get32(p + 8), (int)tnp_get32(p + 12));
	printf("%s: length %d, flags ", label, tnp_get16(p + 6));
	static const struct {
		uint8_t bit;
		const char *name;
	} f[] = {{RDP_F_SYN, "SYN "}, {RDP_F_ACK, "ACK "}, {RDP_F_EACK, "EACK "},
		 {RDP_F_RST, "RST "}, {RDP_F_NUL, "NULL "}};
	for (const auto &x : f)
		if (p[0] & x.bit)
			printf("%s", x.name);
	printf("\n");
}

} // extern "C"
