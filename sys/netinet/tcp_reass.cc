// Out-of-order segments held per connection until the gap before them
// fills, bounded in all and per connection.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "vm/uma.h"

namespace {

// Keeps TCP segments that arrive ahead of the next expected byte in a list per connection, sorted
// by sequence number, and passes them to the socket once the front of the list meets rcv_nxt.
// tcp_reass links a segment in after trimming overlaps, then deliver moves whatever has become
// contiguous. Each entry is counted for its connection and globally, and free_entry lowers both
// counts. tcp_reass_init must run first, as it creates the zone that entries come from.
constexpr int PRI_ANY = 10000;

// One held segment; the queue hangs from the record's reass_queue
// pointer (reused as the first entry).
struct tseg_qent {
	struct tseg_qent *tqe_next;
	int tqe_len;
	uint32_t tqe_seq;
	uint8_t tqe_flags;
	struct mbuf *tqe_m;
};

int tcp_reass_qsize, tcp_reass_maxqlen = 48, tcp_reass_overflows;

// Returns a reference so callers can relink the front of the list by assignment.
struct tseg_qent *&head(struct tcpcb *tp)
{
	return *(struct tseg_qent **)&tp->reass_queue;
}

void free_entry(struct tcpcb *tp, struct tseg_qent *q)
{
	m_freem(q->tqe_m);
	uma_zfree(tcp_reass_zone, q);
	tp->reass_count--;
	tcp_reass_qsize--;
}

void tcp_reass_zone_change(void *)
{
	tcp_reass_maxseg = nmbclusters / 16;
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
}

// Trims the new data against its neighbours; false when nothing is left.
bool trim(struct tcpcb *tp, struct tseg_qent *prev, struct tseg_qent **nextp, uint32_t *seq,
	  int *len, struct mbuf *m)
{
	if (prev != nullptr) {
		// Signed difference, so it works across sequence wrap. With a previous entry at 100 of 50
		// bytes and new data at 120 of 60, over is 30 and the new data becomes 150 with 30 bytes.
		int over = (int)(prev->tqe_seq + (uint32_t)prev->tqe_len - *seq);
		if (over >= *len) {
			tcpstat.rcv_dup_pack++;
			tcpstat.rcv_dup_byte += (uint32_t)*len;
			return false;
		}
		if (over > 0) {
			m_adj(m, over);
			*len -= over;
			*seq += (uint32_t)over;
		}
	}
	tcpstat.rcv_oo_pack++;
	tcpstat.rcv_oo_byte += (uint32_t)*len;
	while (struct tseg_qent *q = *nextp) {
		int over = (int)(*seq + (uint32_t)*len - q->tqe_seq);
		if (over <= 0)
			break;
		// Only the front of the next entry is covered: new data from 100 to 150 against an entry
		// at 130 of 40 bytes cuts 20, leaving it at 150 with 20.
		if (over < q->tqe_len) {
			q->tqe_seq += (uint32_t)over;
			q->tqe_len -= over;
			m_adj(q->tqe_m, over);
			break;
		}
		*nextp = q->tqe_next;
		free_entry(tp, q);
	}
	return true;
}

int deliver(struct tcpcb *tp)
{
	struct tseg_qent *q = head(tp);
	// Data that arrives before the connection is established stays queued until a call finds it
	// established.
	if (tp->state < TCPS_ESTABLISHED || q == nullptr || q->tqe_seq != tp->rcv_nxt)
		return 0;
	struct socket *so = tp->t_inpcb->inp_socket;
	int flags = 0;
	SOCKBUF_LOCK(&so->so_rcv);
	while (q != nullptr && q->tqe_seq == tp->rcv_nxt) {
		tp->rcv_nxt += (uint32_t)q->tqe_len;
		flags = q->tqe_flags & TH_FIN;
		head(tp) = q->tqe_next;
		// A socket closed for reading gets no data, yet rcv_nxt has moved on, so the bytes still
		// count as received.
		if (so->so_rcv.sb_state & SBS_CANTRCVMORE)
			m_freem(q->tqe_m);
		else
			sbappendstream_locked(&so->so_rcv, q->tqe_m);
		// The chain was just appended or freed; clearing the pointer keeps free_entry from freeing
		// it again.
		q->tqe_m = nullptr;
		free_entry(tp, q);
		q = head(tp);
	}
	// This also releases the buffer lock taken above.
	sorwakeup_locked(so);
	return flags;
}

} // namespace

extern "C" {

uma_zone_t tcp_reass_zone;
int tcp_reass_maxseg;

void tcp_reass_init(void)
{
	tcp_reass_maxseg = nmbclusters / 16;
	TUNABLE_INT_FETCH("net.inet.tcp.reass.maxsegments", &tcp_reass_maxseg);
	tcp_reass_zone = uma_zcreate("tcpreass", sizeof(struct tseg_qent), nullptr, nullptr,
				     nullptr, nullptr, UMA_ALIGN_INT, UMA_ZONE_NOFREE);
	uma_zone_set_max(tcp_reass_zone, tcp_reass_maxseg);
	EVENTHANDLER_REGISTER(nmbclusters_change, tcp_reass_zone_change, nullptr, PRI_ANY);
}

// Takes a segment (seq, flags, *tlenp bytes of data in m, headers cut)
// or, with th null, only delivers what the queue holds. Returns the FIN
// flag of the last segment delivered.
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m)
{
	if (th == nullptr)
		return deliver(tp);
	uint32_t seq = th->th_seq;
	// The segment at rcv_nxt is exempt from both limits because it lets the queue drain. The + 1
	// leaves the last entry for it: with a maximum of 1600, others are refused once 1599 are held.
	if (seq != tp->rcv_nxt &&
	    (tcp_reass_qsize + 1 >= tcp_reass_maxseg || tp->reass_count >= tcp_reass_maxqlen)) {
		tcp_reass_overflows++;
		tcpstat.rcv_mem_drop++;
		m_freem(m);
		*tlenp = 0;
		return 0;
	}
	auto *te = (struct tseg_qent *)uma_zalloc(tcp_reass_zone, M_NOWAIT);
	if (te == nullptr) {
		tcpstat.rcv_mem_drop++;
		m_freem(m);
		*tlenp = 0;
		return 0;
	}
	// Counted before trimming, so that free_entry balances the counts when nothing of the segment
	// is left.
	tp->reass_count++;
	tcp_reass_qsize++;
	struct tseg_qent *prev = nullptr, **nextp = &head(tp);
	while (*nextp != nullptr && SEQ_LEQ((*nextp)->tqe_seq, seq)) {
		prev = *nextp;
		nextp = &prev->tqe_next;
	}
	int len = *tlenp;
	*te = tseg_qent{nullptr, 0, 0, (uint8_t)th->th_flags, m};
	if (!trim(tp, prev, nextp, &seq, &len, m)) {
		free_entry(tp, te);
		return deliver(tp);
	}
	te->tqe_len = len;
	te->tqe_seq = seq;
	te->tqe_next = *nextp;
	*nextp = te;
	return deliver(tp);
}

void tcp_reass_flush(struct tcpcb *tp)
{
	while (struct tseg_qent *q = head(tp)) {
		head(tp) = q->tqe_next;
		free_entry(tp, q);
	}
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, reass, CTLFLAG_RW, nullptr, "TCP Segment Reassembly Queue");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxsegments, CTLFLAG_RD, &tcp_reass_maxseg, 0, "");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, cursegments, CTLFLAG_RD, &tcp_reass_qsize, 0, "");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, maxqlen, CTLFLAG_RW, &tcp_reass_maxqlen, 0, "");
SYSCTL_INT(_net_inet_tcp_reass, OID_AUTO, overflows, CTLFLAG_RD, &tcp_reass_overflows, 0, "");
