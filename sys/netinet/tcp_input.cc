// TCP input: the checks of a received segment, its connection's lookup
// under the list lock when needed, the listener hand-off, the two header
// prediction paths, SYN_SENT, then the synchronized states.

#include "netinet/tcp_var.h"
#include "net/if/if_var.h"
#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "net/route/rt_table.h"
#include "netinet/in_pcb.h"
#include "netinet/in_cksum.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// A weak symbol that no linked object defines has a null address. The uses below therefore test
// the address first, so TCP input still links and runs without the SYN cache or the interface
// check.
#define WEAK __attribute__((weak))

struct syncache_key;
extern "C" {
extern int ip_iif_restrict WEAK;
int syncache_add(struct syncache_key *key, struct tcpopt *to, struct tcphdr *th,
		 struct socket **lsop, struct mbuf *m, int tcplen, int drop_hdrlen) WEAK;
int syncache_expand(struct syncache_key *key, struct tcphdr *th, struct socket **lsop,
		    struct mbuf *m) WEAK;
void syncache_chkrst(struct syncache_key *key, struct tcphdr *th) WEAK;
void syncache_badack(struct syncache_key *key) WEAK;
}


namespace {

constexpr int IP_HDR = 20;
constexpr int TH_HDR = 20;
constexpr uint32_t M_BMCAST_FLAG = 0x100;
constexpr uint32_t M_FLOWID = 0x400000;
constexpr uint32_t INP2_FLOWID = 0x20000000;
constexpr uint32_t INP2_FLOWID_OTHER = 0x10000000;
constexpr int LOG_INFO_PRI = 6;
constexpr int LOG_ERR_PRI = 3;
// In ticks at an hz of 1000 this is 24 * 86400 * 1000 = 2073600000, just under 2^31, about as long
// as a 32-bit tick difference can still be told apart from a wrapped one.
constexpr uint32_t PAWS_IDLE_DAYS = 24;

// What a step wants done with the segment. R_NEXT goes on, R_RELOOKUP starts again at the lookup,
// the three drop values name the exit finish() takes, and R_DONE means that no answer is due and
// only what is still held must be released.
enum result { R_DONE, R_DROP, R_DROPAFTERACK, R_DROPWITHRESET, R_RELOOKUP, R_NEXT };

// Everything known about one segment. A pointer set to null means that ownership has gone: m once
// the buffer is consumed, inp once the block's lock is released, tp once the connection is closed.
// The exits rely on this to free and unlock exactly what is left.
struct tin {
	struct mbuf *m;
	uint8_t *ip;
	struct tcphdr *th;
	// For 20 bytes of IP header, 32 of TCP header and 100 of data, tcplen is 132, tlen 100 and
	// drop_hdrlen 52. Trimming at the front raises drop_hdrlen and lowers tlen without touching
	// the buffer.
	int tlen, drop_hdrlen, tcplen;
	uint8_t thflags;
	// These are in host order, while the addresses and ports below stay in network order, as the
	// lookup wants them.
	uint32_t tiwin, seq, ack;
	uint16_t urp;
	struct tcpopt to;
	bool ti_locked, closeafterreset, needoutput;
	uint16_t table;
	rtb_t *rcv_rtb;
	struct inpcb *inp;
	struct tcpcb *tp;
	struct socket *so;
	uint32_t src, dst;
	uint16_t sport, dport;
};

bool group_addr(uint32_t a)
{
	uint32_t h = in_htonl(a);
	return (h >> 28) == 0xe || h == 0xffffffffu;
}

// A close or drop that gives back null has let go of the block.
void closed(tin *t, struct tcpcb *tp)
{
	t->tp = tp;
	if (tp == nullptr)
		t->inp = nullptr;
}

// May be called when the block is already gone, so the exits need not know how far the segment
// got.
void inp_unlock(tin *t)
{
	if (t->inp != nullptr)
		INP_WUNLOCK(t->inp);
	t->inp = nullptr;
}

void list_unlock(tin *t)
{
	if (t->ti_locked) {
		INP_INFO_WUNLOCK(&tcbinfo);
		t->ti_locked = false;
	}
}

bool delack_allowed(struct tcpcb *tp)
{
	return tcp_delack_enabled || (tp->flags & TF_NEEDSYN);
}

// Step 2: the table that scopes the lookup; the receiving family's is
// kept for the interface check.
uint16_t choose_table(struct mbuf *m, rtb_t **rcv)
{
	*rcv = nullptr;
	// Without a receiving family or a table, the lookup is left open to blocks of whatever table.
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	if (iff == nullptr)
		return INP_TABLE_ANY;
	rtb_t *rtb = rt_table_get(AF_INET, iff->iff_table_id);
	*rcv = rtb;
	if (rtb == nullptr)
		return INP_TABLE_ANY;
	// A next hop index in this field moves the lookup to the table of that next hop's interface.
	// The table in *rcv is still the receiving one.
	if (m->m_pkthdr.ifl_out != 0) {
		rnh_t *nh = rnh_lookup_check(m->m_pkthdr.ifl_out);
		if (nh != nullptr && nh->rnh_iff != nullptr) {
			rtb = rt_table_get(AF_INET, nh->rnh_iff->iff_table_id);
			if (rtb == nullptr)
				return INP_TABLE_ANY;
		}
	}
	return rtb->rtb_id;
}

void strip_ip_options(tin *t, int iphlen)
{
	// Slides the IP header up against the TCP header. With a 24-byte header, bytes 0 to 19 move to
	// 4 to 23 and the data pointer advances by 4; the ranges overlap, hence memmove. Later code
	// can then find TCP at offset 20.
	int optlen = iphlen - IP_HDR;
	struct mbuf *m = t->m;
	memmove(mtod(m, uint8_t *) + optlen, mtod(m, uint8_t *), IP_HDR);
	m->m_data += optlen;
	m->m_len -= optlen;
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len -= optlen;
	t->ip = mtod(m, uint8_t *);
	t->ip[0] = 0x45;
	be16enc(t->ip + 2, (uint16_t)(be16dec(t->ip + 2) - optlen));
}

// Steps 3 to 7; false when the packet is gone.
bool check_segment(tin *t, int iphlen)
{
	// Returns false with the packet already freed, by a failed pullup or here, so the caller just
	// returns. No lock is held yet.
	struct mbuf *m = t->m;
	if (m->m_len < iphlen + TH_HDR && (m = t->m = m_pullup(m, iphlen + TH_HDR)) == nullptr) {
		tcpstat.rcv_short++;
		return false;
	}
	t->ip = mtod(m, uint8_t *);
	memcpy(&t->src, t->ip + 12, 4);
	memcpy(&t->dst, t->ip + 16, 4);
	int iplen = be16dec(t->ip + 2);
	t->tcplen = iplen - iphlen;
	// The lengths are tested before the checksum, which would otherwise run past the packet. A
	// nonzero checksum result means damage.
	if (t->tcplen < TH_HDR || t->tcplen > m->m_pkthdr.len - iphlen ||
	    in_checksum(m, t->tcplen, iphlen, tcp_pseudo_sum(t->src, t->dst, (uint16_t)t->tcplen))) {
		tcpstat.rcv_bad_sum++;
		m_freem(m);
		return false;
	}
	// Comes after the checksum, which still needs the original header length as its offset.
	if (iphlen != IP_HDR)
		strip_ip_options(t, iphlen);
	// The upper four bits count 32-bit words: 0x80 gives 32 bytes, 20 of header and 12 of options.
	int off = (t->ip[IP_HDR + 12] >> 4) * 4;
	if (off < TH_HDR || off > t->tcplen) {
		tcpstat.rcv_bad_off++;
		m_freem(t->m);
		return false;
	}
	if (off > TH_HDR && t->m->m_len < IP_HDR + off &&
	    (t->m = m_pullup(t->m, IP_HDR + off)) == nullptr) {
		tcpstat.rcv_short++;
		return false;
	}
	// A pullup may have moved the headers to another buffer, so both pointers are taken afresh.
	t->ip = mtod(t->m, uint8_t *);
	t->th = (struct tcphdr *)(t->ip + IP_HDR);
	t->tlen = t->tcplen - off;
	t->drop_hdrlen = IP_HDR + off;
	t->thflags = t->th->th_flags;
	if (tcp_drop_synfin && (t->thflags & (TH_SYN | TH_FIN)) == (TH_SYN | TH_FIN)) {
		m_freem(t->m);
		return false;
	}
	struct tcphdr *th = t->th;
	// The fields are converted in place as well as copied, and this must happen once only. Later
	// code, such as the SYN cache and tcp_respond, is given this header with its numbers in host
	// order.
	th->th_seq = t->seq = be32dec(&th->th_seq);
	th->th_ack = t->ack = be32dec(&th->th_ack);
	th->th_win = be16dec(&th->th_win);
	th->th_urp = t->urp = be16dec(&th->th_urp);
	memcpy(&t->sport, &th->th_sport, 2);
	memcpy(&t->dport, &th->th_dport, 2);
	return true;
}

uint8_t *options_of(tin *t, int *len)
{
	*len = (t->th->th_off >> 4) * 4 - TH_HDR;
	return (uint8_t *)t->th + TH_HDR;
}

void parse_options(tin *t)
{
	int n;
	uint8_t *cp = options_of(t, &n);
	// Cleared each time, because a segment that goes back to the lookup has its options parsed
	// again.
	memset(&t->to, 0, sizeof t->to);
	tcp_dooptions(&t->to, cp, n, (t->thflags & TH_SYN) != 0);
}

// Takes the list lock while holding the block's: without waiting, or by
// letting go of the block around it. False when the block went away.
bool lock_list(tin *t)
{
	// The list lock ranks before a block's, so blocking for it with a block held could deadlock
	// against a thread that takes them in order. The reference keeps the block's memory alive
	// during the gap; whatever was read from the block before must be read again.
	if (t->ti_locked)
		return true;
	// Both ways out below hold the list lock, even when the result is false, so the flag is right
	// for the new lookup too.
	t->ti_locked = true;
	if (rw_try_wlock(&tcbinfo.ipi_lock))
		return true;
	struct inpcb *inp = t->inp;
	in_pcbref(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(inp);
	if (in_pcbrele(inp)) {
		t->inp = nullptr;
		return false;
	}
	return true;
}

void log_vain(tin *t)
{
	// Setting 1 logs segments with SYN, 2 logs every one, other values none.
	if (!(tcp_log_in_vain == 1 && (t->thflags & TH_SYN)) && tcp_log_in_vain != 2)
		return;
	uint32_t s, d;
	memcpy(&s, t->ip + 12, 4);
	memcpy(&d, t->ip + 16, 4);
	char ds[16], ss[16];
	inet_ntoa_r(d, ds);
	inet_ntoa_r(s, ss);
	kern_log(LOG_INFO_PRI, "Connection attempt to TCP %s:%d from %s:%d flags:0x%02x\n", ds,
		 in_htons(t->dport), ss, in_htons(t->sport), t->thflags);
}

result no_pcb(tin *t)
{
	log_vain(t);
	// At 0 unknown segments get a reset, at 1 a SYN is dropped silently and the rest are reset,
	// and at higher settings nothing is answered.
	if (tcp_blackhole == 0)
		return R_DROPWITHRESET;
	if (tcp_blackhole == 1 && !(t->thflags & TH_SYN))
		return R_DROPWITHRESET;
	return R_DROP;
}

bool iif_refused(tin *t)
{
	// The address test must come first, as the variable may not exist.
	if (&ip_iif_restrict == nullptr || !ip_iif_restrict || t->rcv_rtb == nullptr ||
	    !(t->inp->inp_flags & INP_IIF_CHECK))
		return false;
	const uint8_t *src = t->ip + 12;
	// Refused only when both lookups fail: the one tied to the receiving interface and the one
	// with no interface given.
	return ip_rtmatch(3, src, t->m->m_pkthdr.rcvif, t->rcv_rtb) == nullptr &&
	       ip_rtmatch(6, src, 0, t->rcv_rtb) == nullptr;
}

void note_flowid(tin *t)
{
	struct inpcb *inp = t->inp;
	struct socket *so = inp->inp_socket;
	// The first segment that brings a flow id sets it and later ones leave it. Listeners are
	// passed over, since their segments belong to many peers.
	if ((inp->inp_flags2 & INP2_FLOWID) || !(t->m->m_flags & M_FLOWID) ||
	    (so != nullptr && (so->so_options & SO_ACCEPTCONN)))
		return;
	inp->inp_flags2 = (inp->inp_flags2 | INP2_FLOWID) & ~INP2_FLOWID_OTHER;
	inp->inp_spare3 = t->m->m_pkthdr.layer[0];
}

syncache_key key_of(tin *t)
{
	// The traffic class is the TOS byte without its two low ECN bits, so 0xb8 becomes 46.
	return syncache_key{t->src, t->dst, (uint8_t)(t->ip[1] >> 2), t->sport, t->dport, t->table};
}

bool bad_syn_source(tin *t)
{
	// A SYN whose two ends are the same would have the host connect to itself, and group or
	// broadcast addresses cannot be an end of a connection.
	return (t->sport == t->dport && t->src == t->dst) || (t->m->m_flags & M_BMCAST_FLAG) ||
	       (in_htonl(t->dst) >> 28) == 0xe || (in_htonl(t->src) >> 28) == 0xe ||
	       t->src == 0xffffffffu;
}

// A listener's segment; R_NEXT goes on with the new connection.
result listener(tin *t)
{
	// The list lock is held here: connection() takes it for states other than established. It
	// covers the change from the listener's block to the new one.
	syncache_key key = key_of(t);
	struct socket *so = t->so;
	switch (t->thflags & (TH_SYN | TH_RST | TH_ACK)) {
	case TH_SYN: {
		if (bad_syn_source(t)) {
			tcpstat.rcv_bcast_drop++;
			return R_DROP;
		}
		if (so->so_done_len > so->so_queue_limit || syncache_add == nullptr)
			return R_DROP;
		parse_options(t);
		struct socket *lso = so;
		// Zero leaves the segment with us to drop. Otherwise the cache has taken the buffer, and
		// the list lock still held is released by finish().
		if (syncache_add(&key, &t->to, t->th, &lso, t->m, t->tcplen, t->drop_hdrlen) == 0)
			return R_DROP;
		t->m = nullptr;
		inp_unlock(t);
		return R_DONE;
	}
	case TH_ACK: {
		struct socket *lso = so;
		// Zero means that no cached SYN fits this acknowledgement, so it is answered with a reset.
		// Otherwise lso is the new connection's socket, or null when there is none to go on with
		// and the buffer is already used up.
		if (syncache_expand == nullptr || syncache_expand(&key, t->th, &lso, t->m) == 0) {
			tcpstat.bad_syn++;
			return R_DROPWITHRESET;
		}
		inp_unlock(t);
		if (lso == nullptr) {
			t->m = nullptr;
			return R_DONE;
		}
		t->so = lso;
		// The listener was unlocked first, so the two blocks' locks are not held together. From
		// here on the segment belongs to the new connection.
		t->inp = (struct inpcb *)lso->so_pcb;
		INP_WLOCK(t->inp);
		t->tp = (struct tcpcb *)t->inp->inp_ppcb;
		struct tcpcb *tp = t->tp;
		tp->snd_up = tp->snd_una;
		// The SYN sent on this connection's behalf used the sequence number iss, so the next one
		// to send follows it.
		tp->snd_nxt = tp->snd_high = tp->iss + 1;
		tp->last_ack_sent = tp->rcv_nxt;
		// The listener's window came unscaled; this segment's window is
		// scaled by the new connection's agreed shift.
		t->tiwin = (uint32_t)t->th->th_win << tp->snd_wind_shift;
		tp->snd_wnd = t->tiwin;
		return R_NEXT;
	}
	default:
		// The remaining mixes: a reset is checked against the cache and dropped, a segment without
		// ACK is dropped, and SYN with ACK is a reply to something a listener did not send, so it
		// gets a reset.
		if (t->thflags & TH_RST) {
			if (syncache_chkrst != nullptr)
				syncache_chkrst(&key, t->th);
			return R_DROP;
		}
		if (!(t->thflags & TH_ACK))
			return R_DROP;
		if (syncache_badack != nullptr)
			syncache_badack(&key);
		tcpstat.bad_syn++;
		return R_DROPWITHRESET;
	}
}

// The per-connection preamble; R_NEXT when the segment goes on.
result preamble(tin *t)
{
	struct tcpcb *tp = t->tp;
	tp->last_rcv_ticks = ticks;
	// The comparison relies on the order of the state constants. Any segment on an opened
	// connection puts off the keepalive probe.
	if (tp->state > TCPS_SYN_RECEIVED)
		tcp_timer_activate(tp, TT_KEEP, tp->keep_idle);
	parse_options(t);
	// Scaling, timestamps, segment size and SACK permission are settled by the peer's SYN, so they
	// are taken from it alone.
	if (tp->state == TCPS_SYN_SENT && (t->thflags & TH_SYN)) {
		if (t->to.to_flags & TOF_SCALE) {
			tp->flags |= TF_RCVD_SCALE;
			tp->peer_wind_shift = t->to.to_wscale;
		}
		if (t->to.to_flags & TOF_TS) {
			tp->flags |= TF_RCVD_TSTMP;
			tp->ts_recent = t->to.to_tsval;
			tp->ts_recent_age = ticks;
		}
		if (t->to.to_flags & TOF_MSS)
			tcp_mss(tp, t->to.to_mss);
		else if (tp->table_mss != 0 && tp->table_mss != 0xffff)
			tcp_mss(tp, 0);
		// SACK needs both sides; if the peer's SYN does not permit it, the connection falls back
		// to counting duplicates.
		if (tp->sack_on) {
			if (t->to.to_flags & TOF_SACKPERM)
				tp->flags |= TF_SACK_PERMIT;
			else
				tp->sack_on = 0;
		}
	}
	// Needs the options parsed just above, and comes before the segment can move sequence numbers
	// or state.
	if (tp->state != TCPS_LISTEN &&
	    !tcp_auth_ok(t->m, t->ip, (uint8_t *)t->th, &t->to, t->tcplen, t->drop_hdrlen, tp->flags,
			 t->to.to_flags, tp->auth_key)) {
		tcpstat.auth_drop++;
		return R_DROP;
	}
	return R_NEXT;
}

void record_ts(tin *t)
{
	struct tcpcb *tp = t->tp;
	// A timestamp is kept only from a segment that covers the last acknowledged point. With 1000
	// acknowledged, 100 bytes at 1000 qualify, while the same at 1100, after a gap, do not;
	// echoing the latter would make the peer's round-trip sample too short.
	uint32_t end = t->seq + (uint32_t)t->tlen + ((t->thflags & (TH_SYN | TH_FIN)) ? 1 : 0);
	if ((t->to.to_flags & TOF_TS) && SEQ_LEQ(t->seq, tp->last_ack_sent) &&
	    SEQ_LEQ(tp->last_ack_sent, end)) {
		tp->ts_recent_age = ticks;
		tp->ts_recent = t->to.to_tsval;
	}
}

// A retransmission the timer made needlessly is undone; then an RTT sample.
void ack_timing(tin *t)
{
	struct tcpcb *tp = t->tp;
	// An acknowledgement this soon after a single time-out must be for the original transmission,
	// so the window, threshold and recovery point saved at the time-out come back and sending
	// resumes at the highest number sent.
	if (tp->rexmt_shift == 1 && (int32_t)(ticks - tp->bad_rexmt_win) < 0) {
		tcpstat.snd_rexmit_bad++;
		tp->cwnd = tp->cwnd_prev;
		tp->ssthresh = tp->ssthresh_prev;
		tp->recover = tp->recover_prev;
		if (tp->flags & TF_WASFRECOVERY)
			tp->flags |= TF_FASTRECOVERY;
		tp->snd_nxt = tp->snd_high;
		tp->bad_rexmt_win = 0;
	}
	int rtt, sample;
	// An echoed timestamp is a tick count of ours, so the difference is the round trip. The extra
	// tick matches the one tcp_xmit_timer subtracts: an echo from the current tick gives rtt 0 and
	// sample 1.
	if ((t->to.to_flags & TOF_TS) && t->to.to_tsecr != 0) {
		rtt = (int32_t)((uint32_t)ticks - t->to.to_tsecr);
		sample = rtt < INT32_MAX ? rtt + 1 : rtt;
	} else if (tp->rtt_start_ticks != 0 && SEQ_GT(t->ack, tp->rtt_seq)) {
		// Without timestamps one timed segment is in flight at a time, and its end must be covered
		// by this acknowledgement.
		rtt = sample = (int32_t)((uint32_t)ticks - (uint32_t)tp->rtt_start_ticks);
	} else {
		return;
	}
	// 0 is both "no sample yet" and a sample under a tick: once one such
	// sample is in, a longer one must not take its place, or a delayed
	// acknowledgement turns the in-flight limit on for a short path.
	if ((tp->rtt_low == 0 && tp->rtt_samples == 0) || rtt < tp->rtt_low)
		tp->rtt_low = rtt;
	tcp_xmit_timer(tp, sample > 0 ? sample : 1);
}

bool scoreboard_empty(const struct tcpcb *tp)
{
	return tp->sack_holes[0] == nullptr;
}

void wake_readers_append(tin *t)
{
	struct socket *so = t->so;
	SOCKBUF_LOCK(&so->so_rcv);
	// The reader has shut its side, so the data is thrown away, though it still counts as received
	// in the sequence numbers.
	if (so->so_rcv.sb_state & SBS_CANTRCVMORE) {
		m_freem(t->m);
	} else {
		m_adj(t->m, t->drop_hdrlen);
		sbappendstream_locked(&so->so_rcv, t->m);
	}
	t->m = nullptr;
	sorwakeup_locked(so);
}

void common_end(tin *t)
{
	struct tcpcb *tp = t->tp;
	// The output and the timers below need the block alone, so the list is freed for other threads
	// first.
	list_unlock(t);
	if (t->needoutput || (tp->flags & TF_ACKNOW))
		tcp_output(tp);
	// TF_DELACK is a note left by the data steps during this pass; here it becomes the running
	// timer.
	if (tp->flags & TF_DELACK) {
		tp->flags &= ~TF_DELACK;
		tcp_timer_activate(tp, TT_DELACK, tcp_delacktime);
	}
	inp_unlock(t);
}

bool fast_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	bool sacky = tcp_do_newreno || tp->sack_on;
	// Takes a pure acknowledgement of new data while the congestion window is at least the peer's
	// window. As the peer's window is then the limit, the path can skip opening the congestion
	// window.
	if (t->tlen != 0 || !SEQ_GT(t->ack, tp->snd_una) || SEQ_GT(t->ack, tp->snd_high) ||
	    tp->cwnd < tp->snd_wnd)
		return false;
	if (sacky ? ((tp->flags & TF_FASTRECOVERY) || t->to.to_nsacks != 0 || !scoreboard_empty(tp))
		  : tp->dup_acks > 2)
		return false;
	list_unlock(t);
	tcpstat.pred_ack++;
	ack_timing(t);
	tcp_xmit_bandwidth_limit(tp, t->ack);
	uint32_t acked = t->ack - tp->snd_una;
	tcpstat.rcv_ack_pack++;
	tcpstat.rcv_ack_byte += acked;
	struct socket *so = t->so;
	SOCKBUF_LOCK(&so->so_snd);
	sbdrop_locked(&so->so_snd, (int)acked);
	// In wrapping arithmetic both tests hold only when recover lies about half the sequence space
	// behind and is about to look newer than the data. Pulling it up keeps later comparisons
	// right; process_ack does the same.
	if (SEQ_GT(tp->snd_una, tp->recover) && SEQ_LEQ(t->ack, tp->recover))
		tp->recover = t->ack - 1;
	tp->snd_una = tp->snd_wl2 = t->ack;
	tp->dup_acks = 0;
	m_freem(t->m);
	t->m = nullptr;
	// Nothing left in flight stops the retransmit timer; otherwise it starts anew for the oldest
	// outstanding data, unless the persist timer is in charge.
	if (tp->snd_una == tp->snd_high)
		tcp_timer_activate(tp, TT_REXMT, 0);
	else if (!tcp_timer_active(tp, TT_PERSIST))
		tcp_timer_activate(tp, TT_REXMT, tp->rto);
	sowwakeup_locked(so);
	if (so->so_snd.sb_bytes != 0)
		tcp_output(tp);
	common_end(t);
	return true;
}

bool fast_data(tin *t)
{
	struct tcpcb *tp = t->tp;
	struct socket *so = t->so;
	// In-order data only: a bare duplicate acknowledgement must reach the
	// slow path, where duplicates are counted.
	if (t->tlen == 0 || t->ack != tp->snd_una || tp->reass_queue != nullptr ||
	    (long)t->tlen > (long)sb_room(&so->so_rcv))
		return false;
	// The connection stays established on this path, so the list lock is not needed further.
	list_unlock(t);
	if (tp->sack_on && tp->rcv_sack_count != 0)
		tcp_clean_sackreport(tp);
	tcpstat.pred_dat++;
	tp->rcv_nxt += (uint32_t)t->tlen;
	tp->rcv_up = tp->rcv_nxt;
	tp->snd_wl1 = t->seq;
	tcpstat.rcv_pack++;
	tcpstat.rcv_byte += (uint32_t)t->tlen;
	wake_readers_append(t);
	// The first segment starts the delayed acknowledgement; one arriving while that timer runs is
	// acknowledged at once, so a steady stream gets an ACK for about every second segment. After a
	// zero window was announced the answer is immediate.
	if (!tcp_timer_active(tp, TT_DELACK) && !(tp->flags & TF_RXWIN0SENT) && delack_allowed(tp)) {
		tp->flags |= TF_DELACK;
	} else {
		tp->flags |= TF_ACKNOW;
		tcp_output(tp);
	}
	common_end(t);
	return true;
}

bool header_prediction(tin *t)
{
	struct tcpcb *tp = t->tp;
	// Accepts the next expected segment of an established connection with nothing unusual: flags
	// just ACK (PUSH is not looked at), an unchanged nonzero window and no retransmission under
	// way. If neither path takes it, the slow path starts with the segment unchanged.
	if (tp->state != TCPS_ESTABLISHED ||
	    (t->thflags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) != TH_ACK ||
	    (tp->flags & (TF_NEEDSYN | TF_NEEDFIN)) ||
	    ((t->to.to_flags & TOF_TS) && SEQ_LT(t->to.to_tsval, tp->ts_recent)) ||
	    t->seq != tp->rcv_nxt || t->tiwin == 0 || t->tiwin != tp->snd_wnd ||
	    tp->snd_nxt != tp->snd_high)
		return false;
	record_ts(t);
	return fast_ack(t) || fast_data(t);
}

// The segment's window was taken before the shift was agreed; as any
// segment after a SYN its window is scaled by it.
void window_scale_agreed(tin *t)
{
	struct tcpcb *tp = t->tp;
	// Shifts apply when both SYNs offered them, otherwise they stay as they are. A header window
	// of 502 with shift 7 means 64256 bytes.
	if ((tp->flags & (TF_RCVD_SCALE | TF_REQ_SCALE)) == (TF_RCVD_SCALE | TF_REQ_SCALE)) {
		tp->snd_wind_shift = tp->peer_wind_shift;
		tp->rcv_wind_shift = tp->req_rcv_shift;
	}
	if (!(t->thflags & TH_SYN))
		t->tiwin = (uint32_t)t->th->th_win << tp->snd_wind_shift;
}

// A connection's first data waits when its window is smaller.
void cut_tail(tin *t, int todrop)
{
	// PUSH and FIN belong to the end that is cut off, so they go too; the peer will send that part
	// again.
	m_adj(t->m, -todrop);
	t->tlen -= todrop;
	t->thflags &= (uint8_t)~(TH_PUSH | TH_FIN);
}

result syn_sent(tin *t, int *next_step)
{
	struct tcpcb *tp = t->tp;
	uint8_t f = t->thflags;
	// An acceptable ACK covers our SYN and nothing beyond what was sent. It is tested before RST,
	// so a reset counts only when it acknowledges our SYN.
	if ((f & TH_ACK) && (SEQ_LEQ(t->ack, tp->iss) || SEQ_GT(t->ack, tp->snd_high)))
		return R_DROPWITHRESET;
	if (f & TH_RST) {
		if (f & TH_ACK)
			closed(t, tcp_drop(tp, ECONNREFUSED));
		return R_DROP;
	}
	if (!(f & TH_SYN))
		return R_DROP;
	tp->snd_wnd = t->th->th_win;
	tp->irs = t->seq;
	// The peer's SYN takes up one sequence number.
	tp->rcv_nxt = tp->rcv_adv = tp->irs + 1;
	if (f & TH_ACK) {
		tcpstat.connects++;
		soisconnected(t->so);
		window_scale_agreed(t);
		tp->rcv_adv += tp->rcv_wnd;
		// Our own SYN leaves the unacknowledged range here, so process_ack later counts data only.
		tp->snd_una++;
		if (delack_allowed(tp) && t->tlen != 0)
			tcp_timer_activate(tp, TT_DELACK, tcp_delacktime);
		else
			tp->flags |= TF_ACKNOW;
		tp->start_ticks = ticks;
		// The user closed before the handshake was over, so the connection goes straight on to
		// send its FIN.
		if (tp->flags & TF_NEEDFIN) {
			tp->state = TCPS_FIN_WAIT_1;
			tp->flags &= ~TF_NEEDFIN;
			t->thflags &= (uint8_t)~TH_SYN;
		} else {
			tp->state = TCPS_ESTABLISHED;
			tcp_timer_activate(tp, TT_KEEP, tp->keep_idle);
		}
	} else {
		// A SYN without ACK means that both ends opened at once: answer it and wait for the
		// acknowledgement of our own.
		tp->flags |= TF_ACKNOW;
		tcp_timer_activate(tp, TT_REXMT, 0);
		tp->state = TCPS_SYN_RECEIVED;
	}
	t->seq++;
	if ((uint32_t)t->tlen > tp->rcv_wnd) {
		int todrop = t->tlen - (int)tp->rcv_wnd;
		cut_tail(t, todrop);
		tcpstat.rcv_pack_after_win++;
		tcpstat.rcv_byte_after_win += (uint32_t)todrop;
	}
	// One below the segment's number, so step_window sees this segment as newer and takes its
	// window. The next step is 115, the acknowledgement work, when an ACK came, and 13, past the
	// window update, when not.
	tp->snd_wl1 = t->seq - 1;
	tp->rcv_up = t->seq;
	*next_step = (f & TH_ACK) ? 115 : 13;
	return R_NEXT;
}

// The acknowledgement the RFC 5961 checks answer with.
void challenge_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	uint8_t hdr[IP_HDR + TH_HDR];
	// Built from the connection and not from the segment, so the answer carries the numbers we
	// hold to be true.
	tcpip_fillheaders(t->inp, hdr, (struct tcphdr *)(hdr + IP_HDR));
	tcp_respond(tp, hdr, (struct tcphdr *)(hdr + IP_HDR), nullptr, tp->rcv_nxt, tp->snd_nxt,
		    TH_ACK);
}

result closed_by_reset(tin *t, int error)
{
	// The error goes in before the close, after which the socket must not be relied on.
	if (error != 0)
		t->so->so_error = (u_short)error;
	t->tp->state = TCPS_CLOSED;
	tcpstat.drops++;
	closed(t, tcp_close(t->tp));
	return R_DROP;
}

result step_reset(tin *t)
{
	struct tcpcb *tp = t->tp;
	// A reset must fall into the receive window, or hit its edge exactly when the window is
	// closed. Others are ignored.
	bool ok = (SEQ_GEQ(t->seq, tp->last_ack_sent) &&
		   SEQ_LT(t->seq, tp->last_ack_sent + tp->rcv_wnd)) ||
		  (tp->rcv_wnd == 0 && t->seq == tp->last_ack_sent);
	if (!ok)
		return R_DROP;
	// With last ACK and rcv_nxt at 5000 and a window of 1000, a reset at 5500 gets a challenge
	// here and the connection lives; a genuine peer then replies with a reset at the exact number.
	// With the setting off, the established case below applies its own exact match.
	if (tcp_rst_syn_ack && t->seq != tp->rcv_nxt) {
		challenge_ack(t);
		tcpstat.rst_challenge_ack++;
		return R_DONE;
	}
	switch (tp->state) {
	case TCPS_SYN_RECEIVED:
		return closed_by_reset(t, ECONNREFUSED);
	case TCPS_ESTABLISHED:
		// rcv_nxt too: a peer that writes and aborts sends its reset
		// right behind the data, while our ACK of it is still delayed.
		if (t->seq != tp->last_ack_sent && t->seq != tp->rcv_nxt && !tcp_insecure_rst) {
			tcpstat.bad_rst++;
			return R_DROP;
		}
		return closed_by_reset(t, ECONNRESET);
	case TCPS_CLOSE_WAIT:
	case TCPS_FIN_WAIT_1:
	case TCPS_FIN_WAIT_2:
		return closed_by_reset(t, ECONNRESET);
	case TCPS_CLOSING:
	// Both sides have already finished sending, so the connection closes without an error for the
	// user.
	case TCPS_LAST_ACK:
		closed(t, tcp_close(tp));
		return R_DROP;
	default:
		return R_DROP;
	}
}

result step_paws(tin *t)
{
	struct tcpcb *tp = t->tp;
	if (!tcp_do_rfc1323 || !tcp_do_rfc1323_paws || !(t->to.to_flags & TOF_TS) ||
	    tp->ts_recent == 0 || !SEQ_LT(t->to.to_tsval, tp->ts_recent))
		return R_NEXT;
	// After so long an idle time the stored timestamp may have wrapped relative to the peer's
	// clock, so it is forgotten and the segment accepted.
	if ((uint32_t)(ticks - tp->ts_recent_age) > PAWS_IDLE_DAYS * 86400u * (uint32_t)hz) {
		tp->ts_recent = 0;
		return R_NEXT;
	}
	tcpstat.rcv_dup_pack++;
	tcpstat.rcv_dup_byte += (uint32_t)t->tlen;
	tcpstat.paws_drop++;
	// Old data gets an ACK, in case the peer lost ours; an empty segment gets none, or two ends
	// could answer each other without end.
	return t->tlen != 0 ? R_DROPAFTERACK : R_DROP;
}

void trim_front(tin *t)
{
	struct tcpcb *tp = t->tp;
	// Bytes before rcv_nxt were received already. With rcv_nxt 1100, a segment of 300 bytes at
	// 1000 loses 100 and goes on as 200 bytes at 1100.
	int todrop = (int)(tp->rcv_nxt - t->seq);
	if (todrop <= 0)
		return;
	// The SYN holds the first sequence number, so it is taken off before any data is counted.
	if (t->thflags & TH_SYN) {
		t->thflags &= (uint8_t)~TH_SYN;
		t->seq++;
		if (t->urp > 1)
			t->urp--;
		else
			t->thflags &= (uint8_t)~TH_URG;
		todrop--;
	}
	// Nothing new is left, including the case of an old FIN. When the duplicate part ends exactly
	// at a FIN, the FIN itself is new and the other branch keeps it.
	if (todrop > t->tlen || (todrop == t->tlen && !(t->thflags & TH_FIN))) {
		t->thflags &= (uint8_t)~TH_FIN;
		// The repeat suggests that our ACK was lost, so another one goes out.
		tp->flags |= TF_ACKNOW;
		tcpstat.rcv_dup_pack++;
		tcpstat.rcv_dup_byte += (uint32_t)t->tlen;
		todrop = t->tlen;
	} else {
		tcpstat.rcv_part_dup_pack++;
		tcpstat.rcv_part_dup_byte += (uint32_t)todrop;
	}
	t->drop_hdrlen += todrop;
	t->seq += (uint32_t)todrop;
	t->tlen -= todrop;
	// The urgent offset is relative to the segment's start and shrinks with it; an urgent byte in
	// the removed part was dealt with earlier.
	if (t->urp > todrop) {
		t->urp = (uint16_t)(t->urp - todrop);
	} else {
		t->thflags &= (uint8_t)~TH_URG;
		t->urp = 0;
	}
}

result trim_tail(tin *t)
{
	struct tcpcb *tp = t->tp;
	// The bytes past the right edge of the window. With rcv_nxt 1000 and a window of 500, 300
	// bytes at 1400 reach 1700, so 200 are cut.
	int todrop = (int)((t->seq + (uint32_t)t->tlen) - (tp->rcv_nxt + tp->rcv_wnd));
	if (todrop <= 0)
		return R_NEXT;
	tcpstat.rcv_pack_after_win++;
	if (todrop >= t->tlen) {
		tcpstat.rcv_byte_after_win += (uint32_t)t->tlen;
		// A SYN above the old numbers is a new connection from the same peer address and port. The
		// old one is closed and the lookup repeated, so that a listener can have it.
		if ((t->thflags & TH_SYN) && tp->state == TCPS_TIME_WAIT && SEQ_GT(t->seq, tp->rcv_nxt)) {
			closed(t, tcp_close(tp));
			return R_RELOOKUP;
		}
		// A probe of our closed window: its data is cut, but its acknowledgement is still
		// processed and an answer is owed.
		if (tp->rcv_wnd == 0 && t->seq == tp->rcv_nxt) {
			tp->flags |= TF_ACKNOW;
			tcpstat.rcv_win_probe++;
		} else {
			return R_DROPAFTERACK;
		}
	} else {
		tcpstat.rcv_byte_after_win += (uint32_t)todrop;
	}
	cut_tail(t, todrop);
	return R_NEXT;
}

void enter_recovery(tin *t)
{
	struct tcpcb *tp = t->tp;
	// The threshold becomes half the usable window in whole segments, at least two. For 14600
	// bytes and segments of 1460 that is 5 segments, 7300 bytes.
	uint32_t w = tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd;
	uint32_t win = w / 2 / tp->max_seg;
	if (win < 2)
		win = 2;
	tp->ssthresh = win * tp->max_seg;
	tp->flags |= TF_FASTRECOVERY;
	// Recovery lasts until everything sent up to now is acknowledged; new_ack and process_ack
	// compare against this mark.
	tp->recover = tp->snd_high;
	tcp_timer_activate(tp, TT_REXMT, 0);
	// An ACK of a segment sent twice does not tell which copy it answers, so the running
	// measurement is given up.
	tp->rtt_start_ticks = 0;
	if (tp->sack_on) {
		tcpstat.sack_recovery++;
		tp->sack_new_data = tp->snd_nxt;
		tp->cwnd = tp->max_seg;
		tcp_output(tp);
		return;
	}
	uint32_t onxt = tp->snd_nxt;
	// Without SACK the send point is set back to the hole for one output with a window of one
	// segment, which resends just the lost one. It is then put back so that newer data is not
	// repeated.
	tp->snd_nxt = t->ack;
	tp->cwnd = tp->max_seg;
	tcp_output(tp);
	// Each duplicate stands for a segment that has left the network, less those limited transmit
	// already replaced: 3 duplicates and 2 sent add one segment to the threshold.
	tp->cwnd = tp->ssthresh + tp->max_seg * (uint32_t)(tp->dup_acks - tp->limited_sent);
	if (SEQ_GT(onxt, tp->snd_nxt))
		tp->snd_nxt = onxt;
}

void limited_transmit(struct tcpcb *tp)
{
	if (tp->dup_acks == 1)
		tp->limited_sent = 0;
	uint32_t ocwnd = tp->cwnd, ohigh = tp->snd_high;
	// Opens the window just far enough for one new segment per early duplicate. If the first let
	// one out, the second gives (2 - 1) more. The real window is restored below, so this does not
	// count as growth.
	tp->cwnd = (tp->snd_nxt - tp->snd_una) + (uint32_t)(tp->dup_acks - tp->limited_sent) * tp->max_seg;
	tcp_output(tp);
	uint32_t sent = tp->snd_high - ohigh;
	if (sent > tp->max_seg)
		tp->limited_sent = 2;
	else if (sent > 0)
		tp->limited_sent++;
	tp->cwnd = ocwnd;
}

// A duplicate acknowledgement; R_DROP when it was consumed.
result dup_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	bool sacky = tcp_do_newreno || tp->sack_on;
	tcpstat.rcv_dup_ack++;
	// Without outstanding data being timed, or with an older number, the ACK says nothing about a
	// loss and the count starts over.
	if (!tcp_timer_active(tp, TT_REXMT) || t->ack != tp->snd_una) {
		tp->dup_acks = 0;
		return R_NEXT;
	}
	++tp->dup_acks;
	if (tp->dup_acks > 3 || ((tp->flags & TF_FASTRECOVERY) && sacky)) {
		if (tp->sack_on && (tp->flags & TF_FASTRECOVERY)) {
			// The sum estimates the bytes still in the network: what lies above the highest SACKed
			// byte plus what was resent. The window grows only while that is below the threshold.
			if ((int)((tp->snd_nxt - tp->sack_fack) + (uint32_t)tp->sack_rexmit_bytes) <
			    (int)tp->ssthresh) {
				tp->cwnd += tp->max_seg;
				if (tp->cwnd > tp->ssthresh)
					tp->cwnd = tp->ssthresh;
			}
		} else {
			// Without SACK each further duplicate admits one more segment, in place of the one
			// that arrived.
			tp->cwnd += tp->max_seg;
		}
		tcp_output(tp);
		return R_DROP;
	}
	// With SACK the first unacknowledged segment is lost as soon as more
	// than two segments' worth above it are SACKed, however few
	// duplicates told it: a loss in a small window whose first report
	// came on an advancing acknowledgement gets only two, and waited
	// for the retransmit timer.
	bool lost = tp->dup_acks == 3 ||
		    (tp->sack_on && !(tp->flags & TF_FASTRECOVERY) && tcp_sack_una_lost(tp));
	if (lost) {
		// Duplicates at or below the recovery point may come from segments resent in the last
		// recovery, so they do not start another reduction.
		if (!tp->sack_on && tcp_do_newreno && SEQ_LEQ(t->ack, tp->recover)) {
			tp->dup_acks = 0;
			return R_NEXT;
		}
		if (tp->sack_on && (tp->flags & TF_FASTRECOVERY)) {
			tp->dup_acks = 0;
			return R_NEXT;
		}
		enter_recovery(t);
		return R_DROP;
	}
	if (tcp_do_rfc3042) {
		limited_transmit(tp);
		return R_DROP;
	}
	return R_NEXT;
}

void tcp_newreno_partial_ack(struct tcpcb *tp, uint32_t ack)
{
	// An ACK that ends short of the recovery point shows the next hole, which is resent at once.
	// snd_una has not moved yet, so the window for this output spans the acknowledged bytes plus
	// one segment.
	uint32_t onxt = tp->snd_nxt, ocwnd = tp->cwnd;
	tcp_timer_activate(tp, TT_REXMT, 0);
	tp->rtt_start_ticks = 0;
	tp->snd_nxt = ack;
	tp->cwnd = tp->max_seg + (ack - tp->snd_una);
	tp->flags |= TF_ACKNOW;
	tcp_output(tp);
	tp->cwnd = ocwnd;
	if (SEQ_GT(onxt, tp->snd_nxt))
		tp->snd_nxt = onxt;
	uint32_t acked = ack - tp->snd_una;
	// The window shrinks by what left the network and gets one segment back: 10000 with 2920
	// acknowledged and segments of 1460 ends at 8540.
	tp->cwnd = tp->cwnd > acked ? tp->cwnd - acked : 0;
	tp->cwnd += tp->max_seg;
}

void new_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	bool sacky = tcp_do_newreno || tp->sack_on;
	// Runs before snd_una moves and only adjusts the window; the recovery flag is cleared later,
	// in process_ack.
	if (!sacky) {
		if (tp->dup_acks > 3 && tp->cwnd > tp->ssthresh)
			tp->cwnd = tp->ssthresh;
	} else if (tp->flags & TF_FASTRECOVERY) {
		if (SEQ_LT(t->ack, tp->recover)) {
			if (tp->sack_on)
				tcp_sack_partialack(tp, t->ack);
			else if (!tp->sack_on)
				tcp_newreno_partial_ack(tp, t->ack);
		} else if (SEQ_LEQ(t->ack + tp->ssthresh, tp->snd_high)) {
			// Enough is still in flight to fill the threshold, so the window returns to it without
			// causing a burst.
			tp->cwnd = tp->ssthresh;
		} else {
			// At least two segments: a lone segment waits out the
			// peer's delayed acknowledgement (40 ms from Linux)
			// after every recovery that ends with nothing in flight.
			uint32_t flight = tp->snd_high - t->ack;
			tp->cwnd = (flight > tp->max_seg ? flight : tp->max_seg) + tp->max_seg;
			if (tp->cwnd > tp->ssthresh)
				tp->cwnd = tp->ssthresh;
		}
	}
	tp->dup_acks = 0;
	// The acknowledgement also covers our SYN, which is counted off here so that it is not
	// mistaken for a data byte.
	if (tp->flags & TF_NEEDSYN) {
		tp->flags &= ~TF_NEEDSYN;
		tp->snd_una++;
		window_scale_agreed(t);
	}
}

void open_cwnd(struct tcpcb *tp)
{
	uint32_t incr = tp->max_seg;
	// Above the threshold the step is about one segment per round trip: at 14600 bytes and
	// segments of 1460, an ACK adds 1460 * 1460 / 14600 = 146. Below it, an ACK adds a full
	// segment.
	if (tp->cwnd > tp->ssthresh)
		incr = incr * incr / tp->cwnd;
	uint32_t cap = (uint32_t)TCP_MAXWIN << tp->snd_wind_shift;
	tp->cwnd = tp->cwnd + incr < cap ? tp->cwnd + incr : cap;
}

// Drops what was acknowledged from the send buffer; true when our FIN was.
bool drop_acked(tin *t, uint32_t acked)
{
	struct tcpcb *tp = t->tp;
	struct socket *so = t->so;
	bool ourfin = false;
	SOCKBUF_LOCK(&so->so_snd);
	// The FIN has a sequence number but no byte in the buffer. With 500 bytes queued and 501
	// acknowledged, the extra one is our FIN.
	if (acked > so->so_snd.sb_bytes) {
		tp->snd_wnd -= so->so_snd.sb_bytes;
		sbdrop_locked(&so->so_snd, (int)so->so_snd.sb_bytes);
		ourfin = true;
	} else {
		sbdrop_locked(&so->so_snd, (int)acked);
		tp->snd_wnd -= acked;
	}
	sowwakeup_locked(so);
	return ourfin;
}

// The record takes over (acknowledging a FIN) and lets go of the block.
void to_time_wait(tin *t, bool ack_fin)
{
	if (ack_fin)
		t->tp->flags |= TF_ACKNOW;
	tcp_twstart(t->tp);
	t->tp = nullptr;
	t->inp = nullptr;
}

// Step 11.5; R_NEXT goes on to the window update.
result process_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	bool sacky = tcp_do_newreno || tp->sack_on;
	// From syn_sent this can be zero, because the SYN was already counted off; the timing and
	// timers are then handled and the rest is skipped.
	uint32_t acked = t->ack - tp->snd_una;
	tcpstat.rcv_ack_pack++;
	tcpstat.rcv_ack_byte += acked;
	ack_timing(t);
	tcp_xmit_bandwidth_limit(tp, t->ack);
	if (t->ack == tp->snd_high) {
		tcp_timer_activate(tp, TT_REXMT, 0);
		t->needoutput = true;
	} else if (!tcp_timer_active(tp, TT_PERSIST)) {
		tcp_timer_activate(tp, TT_REXMT, tp->rto);
	}
	if (acked == 0)
		return R_NEXT;
	// During recovery new_ack has set the window, so it must not be opened a second time.
	if (!(sacky && (tp->flags & TF_FASTRECOVERY)))
		open_cwnd(tp);
	bool ourfin = drop_acked(t, acked);
	if (sacky) {
		if (!(tp->flags & TF_FASTRECOVERY)) {
			if (SEQ_GT(tp->snd_una, tp->recover) && SEQ_LEQ(t->ack, tp->recover))
				tp->recover = t->ack - 1;
		} else if (SEQ_GEQ(t->ack, tp->recover)) {
			tp->flags &= ~TF_FASTRECOVERY;
		}
	}
	tp->snd_una = t->ack;
	if (tp->sack_on && SEQ_GT(tp->snd_una, tp->recover))
		tp->recover = tp->snd_una;
	// After a time-out the send point may have gone back; data acknowledged beyond it need not be
	// sent again.
	if (SEQ_LT(tp->snd_nxt, tp->snd_una))
		tp->snd_nxt = tp->snd_una;
	switch (tp->state) {
	case TCPS_FIN_WAIT_1:
		if (ourfin) {
			// With the receive side shut nobody is left to read, so the wait for the peer's FIN is
			// given a limit.
			if (t->so->so_rcv.sb_state & SBS_CANTRCVMORE) {
				soisdisconnected(t->so);
				tcp_timer_activate(tp, TT_2MSL, tp->max_idle);
			}
			tp->state = TCPS_FIN_WAIT_2;
		}
		break;
	case TCPS_CLOSING:
		if (ourfin) {
			to_time_wait(t, false);
			return R_DONE;
		}
		break;
	case TCPS_LAST_ACK:
		if (ourfin) {
			// Our FIN was the last thing outstanding, so the connection ends here and the exits
			// find no block to unlock.
			closed(t, tcp_close(tp));
			return R_DROP;
		}
		break;
	case TCPS_TIME_WAIT:
		tcp_timer_activate(tp, TT_2MSL, 2 * tcp_msl);
		return R_DROPAFTERACK;
	default:
		break;
	}
	return R_NEXT;
}

bool fin_received(int state)
{
	return state == TCPS_CLOSE_WAIT || state == TCPS_CLOSING || state == TCPS_LAST_ACK ||
	       state == TCPS_TIME_WAIT;
}

result step_ack(tin *t)
{
	struct tcpcb *tp = t->tp;
	// Acknowledges data that was not sent yet; the answer states where we are.
	if (SEQ_GT(t->ack, tp->snd_high)) {
		tcpstat.rcv_ack_too_much++;
		return R_DROPAFTERACK;
	}
	// The scoreboard is brought up to date first, because dup_ack decides from it whether a
	// segment is lost.
	if (tp->sack_on && (t->to.to_nsacks != 0 || !scoreboard_empty(tp)))
		tcp_sack_doack(tp, &t->to, t->ack);
	if (SEQ_LEQ(t->ack, tp->snd_una)) {
		// With SACK, an acknowledgement carrying blocks reports a loss
		// whatever its window says: Linux grows its window in the very
		// duplicates of a loss early in a connection, and counting only
		// unchanged windows left those losses to the retransmit timer.
		// The peer's first FIN is its close, not a duplicate: counted
		// as one it would be dropped by limited transmit or recovery.
		bool first_fin = (t->thflags & TH_FIN) && !fin_received(tp->state);
		if (t->tlen == 0 && !first_fin &&
		    (t->tiwin == tp->snd_wnd || (tp->sack_on && t->to.to_nsacks != 0)))
			return dup_ack(t);
		tp->dup_acks = 0;
		return R_NEXT;
	}
	new_ack(t);
	return process_ack(t);
}

void step_window(tin *t)
{
	struct tcpcb *tp = t->tp;
	if (!(t->thflags & TH_ACK))
		return;
	// A window is taken from a newer segment, or from the same one with a newer ACK or a larger
	// window. A delayed segment arriving out of order can therefore not bring back an old window.
	if (!(SEQ_LT(tp->snd_wl1, t->seq) ||
	      (tp->snd_wl1 == t->seq &&
	       (SEQ_LT(tp->snd_wl2, t->ack) || (tp->snd_wl2 == t->ack && t->tiwin > tp->snd_wnd)))))
		return;
	if (t->tlen == 0 && tp->snd_wl2 == t->ack && t->tiwin > tp->snd_wnd)
		tcpstat.rcv_win_upd++;
	tp->snd_wnd = t->tiwin;
	tp->snd_wl1 = t->seq;
	tp->snd_wl2 = t->ack;
	if (tp->snd_wnd > tp->max_snd_wnd)
		tp->max_snd_wnd = tp->snd_wnd;
	t->needoutput = true;
}

void pulloutofband(tin *t)
{
	// The urgent offset points one past the urgent byte: with headers of 52 bytes and an offset of
	// 1, the byte is at position 52, the first of the data. step_urgent has checked that it lies
	// within this segment, so the chain must reach it.
	int cnt = t->drop_hdrlen + t->urp - 1;
	for (struct mbuf *m = t->m; m != nullptr; m = m->m_next) {
		if (m->m_len > cnt) {
			uint8_t *cp = mtod(m, uint8_t *) + cnt;
			t->tp->oob_byte = *cp;
			t->tp->oob_flags |= 0x1;
			memmove(cp, cp + 1, (size_t)(m->m_len - cnt - 1));
			m->m_len--;
			if (t->m->m_flags & M_PKTHDR)
				t->m->m_pkthdr.len--;
			// tlen stays: the byte keeps its place in the sequence
			// space, so it is acknowledged and not sent again in band.
			return;
		}
		cnt -= m->m_len;
	}
	panic("tcp_pulloutofband");
}

void step_urgent(tin *t)
{
	struct tcpcb *tp = t->tp;
	struct socket *so = t->so;
	if (!(t->thflags & TH_URG) || t->urp == 0 || tp->state >= TCPS_TIME_WAIT) {
		// Keeps the urgent mark from falling behind, where after a wrap it would look like one
		// still to come.
		if (SEQ_GT(tp->rcv_nxt, tp->rcv_up))
			tp->rcv_up = tp->rcv_nxt;
		return;
	}
	SOCKBUF_LOCK(&so->so_rcv);
	if ((u_long)t->urp + so->so_rcv.sb_bytes > sb_max) {
		t->urp = 0;
		t->thflags &= (uint8_t)~TH_URG;
		SOCKBUF_UNLOCK(&so->so_rcv);
		return;
	}
	if (SEQ_GT(t->seq + t->urp, tp->rcv_up)) {
		tp->rcv_up = t->seq + t->urp;
		// The mark counts from the start of the receive buffer. With 100 bytes queued and an
		// urgent offset of 10 at rcv_nxt it is 109, the place of the urgent byte.
		so->so_oobmark = so->so_rcv.sb_bytes + (tp->rcv_up - tp->rcv_nxt) - 1;
		if (so->so_oobmark == 0)
			so->so_rcv.sb_state |= SBS_RCVATMARK;
		SOCKBUF_UNLOCK(&so->so_rcv);
		sohasoutofband(so);
		tp->oob_flags &= (uint8_t)~0x3;
	} else {
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	if (t->urp <= (uint32_t)t->tlen && !(so->so_options & SO_OOBINLINE))
		pulloutofband(t);
}

void step_data(tin *t)
{
	struct tcpcb *tp = t->tp;
	// Nothing to take. Clearing FIN makes step_fin pass, also for a FIN repeated in TIME_WAIT.
	if ((t->tlen == 0 && !(t->thflags & TH_FIN)) || tp->state >= TCPS_TIME_WAIT) {
		m_freem(t->m);
		t->m = nullptr;
		t->thflags &= (uint8_t)~TH_FIN;
		return;
	}
	// Saved because the reassembly changes tlen, while the SACK report needs the range as it
	// arrived.
	uint32_t first = t->seq;
	int len = t->tlen;
	// In order with nothing queued goes straight to the socket. Data before the connection is
	// established has to wait in the queue.
	if (t->seq == tp->rcv_nxt && tp->reass_queue == nullptr && tp->state >= TCPS_ESTABLISHED) {
		if (delack_allowed(tp) && !tcp_timer_active(tp, TT_DELACK) &&
		    !(tp->flags & TF_RXWIN0SENT))
			tp->flags |= TF_DELACK;
		else
			tp->flags |= TF_ACKNOW;
		tp->rcv_nxt += (uint32_t)t->tlen;
		t->thflags &= TH_FIN;
		tcpstat.rcv_pack++;
		tcpstat.rcv_byte += (uint32_t)t->tlen;
		wake_readers_append(t);
	} else {
		m_adj(t->m, t->drop_hdrlen);
		struct tcphdr h{};
		h.th_seq = t->seq;
		h.th_flags = t->thflags;
		// The flags come back from the queue, so a FIN behind a gap is not acted on until the gap
		// is filled.
		t->thflags = (uint8_t)tcp_reass(tp, &h, &t->tlen, t->m);
		t->m = nullptr;
		tp->flags |= TF_ACKNOW;
	}
	// Only what was kept is reported: a segment the full reassembly
	// queue dropped (tlen cleared) named in a SACK block was never resent,
	// and the connection stalled on the hole until the peer's time-out.
	if (len != 0 && t->tlen != 0 && tp->sack_on)
		tcp_update_sack_list(tp, first, first + (uint32_t)len);
}

result step_fin(tin *t)
{
	struct tcpcb *tp = t->tp;
	if (!(t->thflags & TH_FIN))
		return R_NEXT;
	if (tp->state < TCPS_TIME_WAIT) {
		socantrcvmore(t->so);
		tp->flags |= (tp->flags & TF_NEEDSYN) ? TF_DELACK : TF_ACKNOW;
		// The FIN takes up one sequence number, which the acknowledgement must cover.
		tp->rcv_nxt++;
	}
	switch (tp->state) {
	case TCPS_SYN_RECEIVED:
		tp->start_ticks = ticks;
		tp->state = TCPS_CLOSE_WAIT;
		break;
	case TCPS_ESTABLISHED:
		tp->state = TCPS_CLOSE_WAIT;
		break;
	case TCPS_FIN_WAIT_1:
		tp->state = TCPS_CLOSING;
		break;
	case TCPS_FIN_WAIT_2:
		// Both directions are finished; the time-wait record sends the ACK and takes over the
		// block, so nothing after this may use it.
		to_time_wait(t, true);
		return R_DONE;
	case TCPS_TIME_WAIT:
		tcp_timer_activate(tp, TT_2MSL, 2 * tcp_msl);
		break;
	default:
		break;
	}
	return R_NEXT;
}

result synced_established(tin *t)
{
	struct tcpcb *tp = t->tp;
	tcpstat.connects++;
	soisconnected(t->so);
	window_scale_agreed(t);
	tp->start_ticks = ticks;
	if (tp->flags & TF_NEEDFIN) {
		tp->state = TCPS_FIN_WAIT_1;
		tp->flags &= ~TF_NEEDFIN;
	} else {
		tp->state = TCPS_ESTABLISHED;
		tcp_timer_activate(tp, TT_KEEP, tp->keep_idle);
	}
	if (t->tlen == 0 && !(t->thflags & TH_FIN)) {
		// Data may have been queued during the handshake, and this call hands it up. A segment
		// with data or FIN does the same in step_data.
		int zero = 0;
		tcp_reass(tp, nullptr, &zero, nullptr);
	}
	// Makes step_window accept the window of the segment that completes the handshake.
	tp->snd_wl1 = t->seq - 1;
	return R_NEXT;
}

// Steps 1 to 12 of the synchronized states; step names the first to run.
result synchronized(tin *t, int step)
{
	struct tcpcb *tp = t->tp;
	result r;
	if (step <= 1) {
		if (tp->state == TCPS_SYN_RECEIVED && (t->thflags & TH_ACK) &&
		    (SEQ_LEQ(t->ack, tp->snd_una) || SEQ_GT(t->ack, tp->snd_high)))
			return R_DROPWITHRESET;
		if (t->thflags & TH_RST)
			return step_reset(t);
		// Resets were handled above: they are judged by sequence number and not by timestamp.
		if ((r = step_paws(t)) != R_NEXT)
			return r;
		if (tp->state == TCPS_SYN_RECEIVED && SEQ_LT(t->seq, tp->irs))
			return R_DROPWITHRESET;
		trim_front(t);
		// Data for a socket that no process holds any more cannot be delivered. The peer gets a
		// reset, and the flag makes the exit close the connection after it.
		if ((t->so->so_state & SS_NO_FILE_REF) && tp->state > TCPS_CLOSE_WAIT && t->tlen != 0) {
			tcpstat.rcv_after_close++;
			t->closeafterreset = true;
			return R_DROPWITHRESET;
		}
		if ((r = trim_tail(t)) != R_NEXT)
			return r;
		record_ts(t);
		// The front trim has removed a repeated SYN, so one still present lies inside the window
		// of an open connection.
		if (t->thflags & TH_SYN) {
			if (tcp_rst_syn_ack) {
				challenge_ack(t);
				tcpstat.syn_challenge_ack++;
				return R_DONE;
			}
			closed(t, tcp_drop(tp, ECONNRESET));
			return R_DROP;
		}
		if (!(t->thflags & TH_ACK))
			return (tp->state == TCPS_SYN_RECEIVED || (tp->flags & TF_NEEDSYN)) ? R_NEXT
											: R_DROP;
		if (tp->state == TCPS_SYN_RECEIVED)
			synced_established(t);
		r = step_ack(t);
	} else {
		// After syn_sent the checks above do not apply: 115 enters at the acknowledgement, 13
		// skips both that and the window update.
		r = step == 115 ? process_ack(t) : R_NEXT;
	}
	if (r == R_NEXT && step != 13)
		step_window(t);
	return r;
}

result after_ack(tin *t)
{
	// The urgent byte is pulled out while the segment's buffer is still in hand, and FIN comes
	// last because step_data decides whether it has been reached.
	step_urgent(t);
	step_data(t);
	result r = step_fin(t);
	if (r != R_NEXT)
		return r;
	common_end(t);
	return R_DONE;
}

void drop_exit(tin *t)
{
	list_unlock(t);
	if (t->closeafterreset && t->tp != nullptr) {
		kern_log(LOG_ERR_PRI, "###tcp_input, closeafterreset2\n");
		closed(t, tcp_close(t->tp));
	}
	inp_unlock(t);
	m_freem(t->m);
}

void reset_exit(tin *t)
{
	struct mbuf *m = t->m;
	// Resets and group traffic are not answered, so two hosts cannot reset each other in a loop
	// and one packet cannot draw many replies.
	bool group = (m->m_flags & M_BMCAST_FLAG) || group_addr(t->src) || group_addr(t->dst);
	// No reset goes out; a connection marked to close still closes, in
	// the drop exit.
	if (t->thflags & TH_RST) {
		if (m->m_flags & M_BMCAST_FLAG)
			tcpstat.rcv_bcast_drop++;
		drop_exit(t);
		return;
	}
	if (group) {
		tcpstat.rcv_bcast_drop++;
		drop_exit(t);
		return;
	}
	// tcp_respond takes the buffer over, which also holds the headers passed beside it.
	t->m = nullptr;
	if (t->thflags & TH_ACK) {
		// With an ACK the reset uses the number the peer expects. Without one it acknowledges the
		// segment instead: a bare SYN at 1000 is answered with ACK 1001.
		tcp_respond(t->tp, t->ip, t->th, m, 0, t->ack, TH_RST);
	} else {
		uint32_t ack = t->seq + (uint32_t)t->tlen + ((t->thflags & TH_SYN) ? 1 : 0);
		tcp_respond(t->tp, t->ip, t->th, m, ack, 0, TH_RST | TH_ACK);
	}
	if (t->closeafterreset && t->tp != nullptr)
		closed(t, tcp_close(t->tp));
	inp_unlock(t);
	list_unlock(t);
}

void finish(tin *t, result r)
{
	switch (r) {
	case R_DROP:
		drop_exit(t);
		break;
	case R_DROPAFTERACK:
		// An unfinished handshake with a wrong ACK gets a reset and not an ACK.
		if (t->tp->state == TCPS_SYN_RECEIVED && (t->thflags & TH_ACK) &&
		    (SEQ_LT(t->ack, t->tp->snd_una) || SEQ_GT(t->ack, t->tp->snd_high))) {
			reset_exit(t);
			break;
		}
		list_unlock(t);
		t->tp->flags |= TF_ACKNOW;
		tcp_output(t->tp);
		inp_unlock(t);
		m_freem(t->m);
		break;
	case R_DROPWITHRESET:
		reset_exit(t);
		break;
	// The cleanup after R_DONE: whatever is still held is released, and what was handed on is null
	// or unset.
	default:
		m_freem(t->m);
		inp_unlock(t);
		list_unlock(t);
		break;
	}
}

// From the lookup to the state machine; R_RELOOKUP starts over.
result connection(tin *t)
{
	// The wildcard lets a listener be found when no connection fits. The block comes back
	// write-locked.
	t->inp = in_pcblookup_group(&tcbinfo, t->src, t->sport, t->dst, t->dport, t->table,
				    INPLOOKUP_WILDCARD);
	t->tp = nullptr;
	if (t->inp != nullptr && iif_refused(t)) {
		ipstat.ips_transport++;
		INP_WUNLOCK(t->inp);
		t->inp = nullptr;
		return R_DROP;
	}
	if (t->inp == nullptr)
		return no_pcb(t);
	note_flowid(t);
	// Packets that have crossed more routers than the socket allows arrive with a lower TTL and
	// are dropped silently.
	if (t->inp->inp_ip_minttl != 0 && t->ip[8] < t->inp->inp_ip_minttl) {
		INP_WUNLOCK(t->inp);
		t->inp = nullptr;
		return R_DROP;
	}
	// Taking the list lock may open a gap in which the block changes, so the loop reads its state
	// again; on the second round the lock is held and a live connection passes.
	for (;;) {
		if (t->inp->inp_vflag & INP_TIMEWAIT) {
			if (!lock_list(t))
				return R_RELOOKUP;
			parse_options(t);
			// The check lets go of the block in either case. Zero means that it also consumed the
			// segment; otherwise the old record made way and the lookup is repeated for a new
			// connection.
			int again = tcp_twcheck(t->inp, &t->to, t->th, t->m, t->tlen);
			t->inp = nullptr;
			if (again == 0) {
				t->m = nullptr;
				return R_DONE;
			}
			return R_RELOOKUP;
		}
		t->tp = (struct tcpcb *)t->inp->inp_ppcb;
		if (t->tp == nullptr) {
			inp_unlock(t);
			return R_DROPWITHRESET;
		}
		if (t->tp->state == TCPS_CLOSED)
			return R_DROP;
		t->so = t->inp->inp_socket;
		t->tiwin = (t->thflags & TH_SYN) ? t->th->th_win
						 : (uint32_t)t->th->th_win << t->tp->snd_wind_shift;
		// An established connection is handled under its own lock. Other states may need to
		// create, close or move a connection, which takes the list lock.
		if (t->tp->state == TCPS_ESTABLISHED || t->ti_locked)
			return R_NEXT;
		if (!lock_list(t))
			return R_RELOOKUP;
	}
}

// The slow path: SYN_SENT here, the other states in synchronized().
result slow_path(tin *t)
{
	struct tcpcb *tp = t->tp;
	long room = (long)sb_room(&t->so->so_rcv);
	long adv = (long)(int32_t)(tp->rcv_adv - tp->rcv_nxt);
	// The window offered is not taken back: with 6000 bytes of room but 8000 already promised, it
	// stays at 8000.
	tp->rcv_wnd = (uint32_t)(room > adv ? room : (adv > 0 ? adv : 0));
	int step = 1;
	result r;
	if (tp->state == TCPS_SYN_SENT && (r = syn_sent(t, &step)) != R_NEXT)
		return r;
	if ((r = synchronized(t, step)) != R_NEXT)
		return r;
	return after_ack(t);
}

void process(tin *t)
{
	for (;;) {
		result r;
		while ((r = connection(t)) == R_RELOOKUP)
			;
		if (r == R_NEXT && (t->so->so_options & SO_ACCEPTCONN))
			r = listener(t);
		if (r == R_NEXT && (r = preamble(t)) == R_NEXT) {
			// The prediction paths release buffer and locks themselves.
			if (header_prediction(t))
				return;
			r = slow_path(t);
		}
		if (r != R_RELOOKUP) {
			// finish() is skipped only for a completed segment with nothing left to free or
			// unlock.
			if (r != R_DONE || t->m != nullptr || t->inp != nullptr || t->ti_locked)
				finish(t, r);
			return;
		}
		inp_unlock(t);
	}
}

} // namespace

extern "C" {

void tcp_input(struct mbuf *m, int off0)
{
	tcpstat.rcv_total++;
	tin t{};
	t.m = m;
	t.table = choose_table(m, &t.rcv_rtb);
	if (!check_segment(&t, off0))
		return;
	// These flags can open or close a connection, so the list lock is taken before a block is
	// locked and lock_list need not open a gap.
	if (t.thflags & (TH_SYN | TH_FIN | TH_RST)) {
		INP_INFO_WLOCK(&tcbinfo);
		t.ti_locked = true;
	}
	process(&t);
}

// Samples are bounded so that srtt + rttvar (at most 64 samples) fits;
// any rto they give is capped far below that anyway.
constexpr int tcp_rtt_sample_max = INT32_MAX / 128;

void tcp_xmit_timer(struct tcpcb *tp, int rtt)
{
	if (rtt > tcp_rtt_sample_max)
		rtt = tcp_rtt_sample_max;
	tcpstat.rtt_updated++;
	tp->rtt_samples++;
	if (tp->srtt != 0) {
		// srtt is kept in 1/32 ticks and rttvar in 1/16. In these units delta moves the average by
		// 1/8 of the error and, below, the variance by 1/4 of its own. The 1 undoes the tick added
		// to the sample.
		int delta = 4 * (rtt - 1) - tp->srtt / 8;
		if ((tp->srtt += delta) <= 0)
			tp->srtt = 1;
		if (delta < 0)
			delta = -delta;
		delta -= tp->rttvar / 4;
		if ((tp->rttvar += delta) <= 0)
			tp->rttvar = 1;
		if ((uint32_t)(tp->srtt + tp->rttvar) < tp->rtt_best)
			tp->rtt_best = (uint32_t)(tp->srtt + tp->rttvar);
	} else {
		// The first sample sets the average, and half of it as variance: 100 ticks give 3200 and
		// 800.
		tp->srtt = rtt * 32;
		tp->rttvar = rtt * 8;
		tp->rtt_best = (uint32_t)rtt * 40;
	}
	tp->rtt_start_ticks = 0;
	tp->rexmt_shift = 0;
	// This is the average plus four variances in ticks: 3200 and 800 give (400 + 800) / 4 = 300. A
	// second sample of 101 leaves the average, lowers the variance to 600 and gives 250.
	int rto = (tp->srtt / 8 + tp->rttvar) / 4;
	if (rto < (int)tp->rto_min)
		rto = (int)tp->rto_min;
	rto += tcp_rexmit_slop;
	// Even with a tiny variance the time-out stays two ticks above the latest sample, so an ACK of
	// the same delay does not come too late.
	int floor = rtt + 2 > (int)tp->rto_min ? rtt + 2 : (int)tp->rto_min;
	if (rto < floor)
		rto = floor;
	tp->rto = rto > 64 * hz ? 64 * hz : rto;
	tp->soft_error = 0;
}

} // extern "C"
