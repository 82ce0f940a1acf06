// What a connection's five timers do when they fire, and the protocol's
// slow timer, which only expires TIME_WAIT records.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// Every per-connection handler starts with enter, which weeds out stale expiries and takes the
// locks, and finishes with leave, which releases what is still held. The list lock is always taken
// before the PCB lock, and handlers that may drop or close the connection ask for both. Since
// tcp_drop and tcp_close can end the record, handlers save the PCB pointer first and pass leave
// the record those calls return. Resending, probing and acknowledging are left to tcp_output and
// tcp_respond; the code here prepares the state they act on.
constexpr int TCP_MAXRXTSHIFT = 12;
constexpr int TEMPLATE_TCP_OFF = 40;

struct callout *timer_of(struct tcpcb *tp, int which)
{
	// The order must match the TT_ constants used as index.
	struct callout *t[5] = {tp->timer_rexmt, tp->timer_persist, tp->timer_keep, tp->timer_2msl,
				tp->timer_delack};
	return t[which];
}

// The common entry: true with the locks held when the handler goes on.
// A stale expiry (re-armed or stopped meanwhile, or its connection gone)
// leaves at once.
bool enter(struct tcpcb *tp, int which, bool list)
{
	if (list)
		INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = tp->t_inpcb;
	if (inp == nullptr) {
		tcp_timer_race++;
		if (list)
			INP_INFO_WUNLOCK(&tcbinfo);
		return false;
	}
	INP_WLOCK(inp);
	struct callout *c = timer_of(tp, which);
	// Checked again under the PCB lock, because the connection may have changed while this handler
	// waited for it.
	if ((inp->inp_vflag & INP_DROPPED) || callout_pending(c) || !callout_active(c)) {
		INP_WUNLOCK(inp);
		if (list)
			INP_INFO_WUNLOCK(&tcbinfo);
		return false;
	}
	callout_deactivate(c);
	return true;
}

// The exit: the PCB lock while the connection lives, then the list lock.
void leave(struct tcpcb *tp, struct inpcb *inp, bool list)
{
	if (tp != nullptr)
		INP_WUNLOCK(inp);
	if (list)
		INP_INFO_WUNLOCK(&tcbinfo);
}

bool keepalive_on(struct tcpcb *tp)
{
	struct socket *so = tp->t_inpcb->inp_socket;
	return tcp_always_keepalive || (so != nullptr && (so->so_options & SO_KEEPALIVE));
}

uint32_t idle_ticks(struct tcpcb *tp)
{
	return (uint32_t)(ticks - tp->last_rcv_ticks);
}

void send_keepalive_probe(struct tcpcb *tp)
{
	struct mbuf *tm = nullptr;
	uint8_t *ip = tcpip_maketemplate(tp->t_inpcb, &tm);
	if (ip == nullptr)
		return;
	// Sends the sequence number just before snd_una, one the peer has already acknowledged, so a
	// live peer answers with an ACK.
	tcp_respond(tp, ip, (struct tcphdr *)(ip + TEMPLATE_TCP_OFF), nullptr, tp->rcv_nxt,
		    tp->snd_una - 1, 0);
	m_free(tm);
}

// The 13th timeout ends the connection; the caller keeps the list lock.
bool rexmt_budget_spent(struct tcpcb *tp)
{
	if (++tp->rexmt_shift <= TCP_MAXRXTSHIFT)
		return false;
	// Held at 12, the last index of the 13-entry backoff tables.
	tp->rexmt_shift = TCP_MAXRXTSHIFT;
	tcpstat.timeout_drops++;
	return true;
}

// Saves the congestion state before rexmt_congestion overwrites it, so it can be restored if the
// timeout proves false. The time limit for that is half the smoothed round trip: srtt is kept at
// 32 times its value in ticks, so 3200 means 100 ticks and gives 50.
void rexmt_first_timeout(struct tcpcb *tp)
{
	tp->cwnd_prev = tp->cwnd;
	tp->ssthresh_prev = tp->ssthresh;
	tp->recover_prev = tp->recover;
	if (tp->flags & TF_FASTRECOVERY)
		tp->flags |= TF_WASFRECOVERY;
	else
		tp->flags &= ~TF_WASFRECOVERY;
	tp->bad_rexmt_win = ticks + (tp->srtt >> 6);
}

void rexmt_congestion(struct tcpcb *tp)
{
	uint32_t seg = tp->max_seg;
	// Half the usable window in whole segments, at least two. With a send window of 20000, cwnd
	// 14600 and segments of 1460 it is 5, so ssthresh becomes 7300 and cwnd 1460.
	uint32_t w = (tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd) / 2 / seg;
	if (w < 2)
		w = 2;
	tp->cwnd = seg;
	tp->ssthresh = w * seg;
	tp->dup_acks = 0;
	tp->flags &= ~TF_FASTRECOVERY;
}

} // namespace

extern "C" {

const int tcp_syn_backoff[13] = {1, 1, 1, 1, 1, 2, 4, 8, 16, 32, 64, 64, 64};
const int tcp_totbackoff = 2559;

// ((srtt >> 3) + rttvar) >> 2, at least the connection's floor.
int tcp_rexmtval(struct tcpcb *tp)
{
	// With srtt 3200 and rttvar 160 this is (400 + 160) >> 2, or 140 ticks.
	int v = ((tp->srtt >> 3) + tp->rttvar) >> 2;
	return v < (int)tp->rto_min ? (int)tp->rto_min : v;
}

void tcp_timer_rexmt(void *arg)
{
	auto *tp = (struct tcpcb *)arg;
	if (!enter(tp, TT_REXMT, true))
		return;
	struct inpcb *inp = tp->t_inpcb;
	tcp_free_sackholes(tp);
	if (rexmt_budget_spent(tp)) {
		tp = tcp_drop(tp, tp->soft_error != 0 ? tp->soft_error : ETIMEDOUT);
		leave(tp, inp, true);
		return;
	}
	// The list lock was needed for the drop above; from here on the PCB lock is enough.
	INP_INFO_WUNLOCK(&tcbinfo);
	if (tp->rexmt_shift == 1)
		rexmt_first_timeout(tp);
	tcpstat.rexmt_timeouts++;
	const int *table = tp->state == TCPS_SYN_SENT ? tcp_syn_backoff : tcp_backoff;
	int rto = tcp_rexmtval(tp) * table[tp->rexmt_shift] + tcp_rexmit_slop;
	if (rto < (int)tp->rto_min)
		rto = (int)tp->rto_min;
	else if (rto > 64 * hz)
		rto = 64 * hz;
	tp->rto = rto;
	// The third unanswered SYN gives up window scaling and timestamps, in case the peer ignores
	// SYNs that carry them.
	if (tp->state == TCPS_SYN_SENT && tp->rexmt_shift == 3)
		tp->flags &= ~(TF_REQ_SCALE | TF_REQ_TSTMP);
	// Done after the timeout was computed, so this round still uses the old estimate. On later
	// timeouts srtt is already zero and adds nothing.
	if (tp->rexmt_shift > 3) {
		tp->rttvar += tp->srtt >> 5;
		tp->srtt = 0;
	}
	tp->snd_nxt = tp->snd_una;
	tp->recover = tp->snd_high;
	tp->flags |= TF_ACKNOW | TF_REXMT_TIMEOUT;
	// Stops the running round-trip measurement: an ACK after a resend could belong to either copy.
	tp->rtt_start_ticks = 0;
	rexmt_congestion(tp);
	tcp_output(tp);
	leave(tp, inp, false);
}

void tcp_timer_persist(void *arg)
{
	auto *tp = (struct tcpcb *)arg;
	if (!enter(tp, TT_PERSIST, true))
		return;
	struct inpcb *inp = tp->t_inpcb;
	tcpstat.persist_timeouts++;
	uint32_t idle = idle_ticks(tp);
	// Gives up only when the backoff has reached its end and the peer has also been silent long
	// enough; a peer that keeps answering with a closed window is kept.
	if (tp->rexmt_shift == TCP_MAXRXTSHIFT &&
	    (idle >= (uint32_t)tcp_maxpersistidle ||
	     idle >= (uint32_t)(tcp_rexmtval(tp) * tcp_totbackoff))) {
		tcpstat.persist_drops++;
		tp = tcp_drop(tp, ETIMEDOUT);
		leave(tp, inp, true);
		return;
	}
	tcp_setpersist(tp);
	// Set just around this call so that tcp_output sends despite the closed window; left on, it
	// would force later sends too.
	tp->flags |= TF_FORCEDATA;
	tcp_output(tp);
	tp->flags &= ~TF_FORCEDATA;
	leave(tp, inp, true);
}

void tcp_timer_keep(void *arg)
{
	auto *tp = (struct tcpcb *)arg;
	if (!enter(tp, TT_KEEP, true))
		return;
	struct inpcb *inp = tp->t_inpcb;
	tcpstat.keep_timeouts++;
	// Before establishment this timer limits the handshake, so its expiry ends the connection
	// whether or not keepalives are on.
	bool drop = tp->state < TCPS_ESTABLISHED;
	if (!drop && keepalive_on(tp) && tp->state <= TCPS_CLOSING) {
		// A silent connection is probed every keep_intvl ticks until its idle time reaches
		// keep_idle + max_idle.
		if (idle_ticks(tp) >= (uint32_t)(tp->keep_idle + tp->max_idle)) {
			drop = true;
		} else {
			tcpstat.keep_probes++;
			send_keepalive_probe(tp);
			tcp_timer_activate(tp, TT_KEEP, tp->keep_intvl);
		}
	} else if (!drop) {
		tcp_timer_activate(tp, TT_KEEP, tp->keep_idle);
	}
	if (drop) {
		// A debugging table-1 connection outlives its budget.
		if (tcp_debug_mode && inp_table_of(inp) == 1) {
			tcpstat.keep_timeouts--;
		} else {
			tcpstat.keep_drops++;
			tp = tcp_drop(tp, ETIMEDOUT);
		}
	}
	leave(tp, inp, true);
}

void tcp_timer_2msl(void *arg)
{
	auto *tp = (struct tcpcb *)arg;
	// The scoreboard goes first; a discarded record has none to free.
	if (tp->t_inpcb != nullptr)
		tcp_free_sackholes(tp);
	if (!enter(tp, TT_2MSL, true))
		return;
	struct inpcb *inp = tp->t_inpcb;
	// Outside TIME_WAIT a connection that heard from its peer recently gets another interval;
	// otherwise it is closed.
	if (tp->state != TCPS_TIME_WAIT && idle_ticks(tp) <= (uint32_t)tp->max_idle)
		tcp_timer_activate(tp, TT_2MSL, tp->keep_intvl);
	else
		tp = tcp_close(tp);
	leave(tp, inp, true);
}

void tcp_timer_delack(void *arg)
{
	auto *tp = (struct tcpcb *)arg;
	if (!enter(tp, TT_DELACK, false))
		return;
	struct inpcb *inp = tp->t_inpcb;
	// Makes tcp_output send an ACK even when there is no data to go with it.
	tp->flags |= TF_ACKNOW;
	tcpstat.delayed_acks++;
	tcp_output(tp);
	leave(tp, inp, false);
}

void tcp_slowtimo(void)
{
	INP_INFO_WLOCK(&tcbinfo);
	tcp_tw_2msl_scan(0);
	INP_INFO_WUNLOCK(&tcbinfo);
}

} // extern "C"
