// TCP output: whether a connection has anything to send, one segment at a
// time with its options, to IPv4 output; the persist timer; the platform
// tag of handshake segments; and the connection timers' start and stop.

#include "netinet/tcp_var.h"
#include "dev/qvthost/qvthost.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/in_var.h"
#include "netinet/ip_options.h"
#include "netinet/ip_output.h"
#include "netinet/ip_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int IP_HDR = 20;
constexpr int TH_HDR = 20;
constexpr uint32_t M_PRIORITY = 0x200;
constexpr int PACKET_TAG_PFE = 36;
constexpr int PFE_TAG_LEN = 40;
constexpr uint32_t PFE_TAG_KIND = 0x09110114;

struct callout *timer_of(struct tcpcb *tp, int which)
{
	struct callout *t[5] = {tp->timer_rexmt, tp->timer_persist, tp->timer_keep, tp->timer_2msl,
				tp->timer_delack};
	return t[which];
}

// The sequence space of the hole being resent (SACK), filled by the
// scoreboard; kept as the scoreboard's own first four words.
struct sack_hole_view {
	uint32_t start, end, rxmit, rxmit_high;
};

struct out_pass {
	int len;
	long off;
	uint32_t sendwin;
	uint8_t flags;
	bool sendalot;
	bool sack_rxmit;
	sack_hole_view *hole;
	int sack_bytes_rxmt;
	long recwin;
	int optlen;
	int ipoptlen;
	uint8_t opt[TCP_MAXOLEN];
	int digest_at;
};

struct socket *so_of(struct tcpcb *tp)
{
	return tp->t_inpcb->inp_socket;
}

long snd_cc(struct tcpcb *tp)
{
	struct socket *so = so_of(tp);
	return so != nullptr ? (long)so->so_snd.sb_bytes : 0;
}

rtb_t *conn_rtb(struct tcpcb *tp)
{
	uint32_t sc = tp->scope_ifl_set && tp->scope_ifl_idx ? tp->scope_ifl_idx : 0;
	return in_rtb_lookup(AF_INET, tp->t_inpcb, 0, 0, sc);
}

void idle_restart(struct tcpcb *tp)
{
	bool idle = (tp->flags & TF_LASTIDLE) || tp->snd_high == tp->snd_una;
	if (idle && ticks - tp->last_rcv_ticks >= tp->rto) {
		uint32_t f = tp->t_inpcb->inp_faddr;
		rtb_t *rtb = conn_rtb(tp);
		bool local = rtb != nullptr && ip_rtmatch(3, (const uint8_t *)&f, 0, rtb) != nullptr;
		tp->cwnd = tp->max_seg * (uint32_t)(local ? tcp_local_ss_fltsz : tcp_ss_fltsz);
	}
	tp->flags &= ~TF_LASTIDLE;
	if (idle && (tp->flags & TF_MORETOCOME))
		tp->flags |= TF_LASTIDLE;
}

bool sack_pick(struct tcpcb *tp, out_pass *p)
{
	if (!tp->sack_on || !(tp->flags & TF_FASTRECOVERY))
		return false;
	p->hole = (sack_hole_view *)tcp_sack_output(tp, &p->sack_bytes_rxmt);
	if (p->hole == nullptr)
		return false;
	uint32_t w = tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd;
	long cwin = (long)w - p->sack_bytes_rxmt;
	if (cwin < 0)
		cwin = 0;
	long len;
	if (SEQ_LEQ(p->hole->end, tp->recover))
		len = (long)(p->hole->end - p->hole->rxmit);
	else if (SEQ_LT(p->hole->rxmit, tp->recover))
		len = (long)(tp->recover - p->hole->rxmit);
	else
		return false;
	len = len < cwin ? len : cwin;
	p->off = (long)(p->hole->rxmit - tp->snd_una);
	// A hole never reaches past the data still held (a FIN's sequence
	// is not data).
	long held = snd_cc(tp) - p->off;
	len = len < held ? len : held;
	if (len <= 0)
		return false;
	p->len = (int)len;
	tcpstat.sack_rexmits++;
	tcpstat.sack_rexmit_bytes += (uint32_t)(len < (long)tp->max_seg ? len : tp->max_seg);
	p->sack_rxmit = true;
	p->sendalot = true;
	return true;
}

void length_of_pass(struct tcpcb *tp, out_pass *p)
{
	long cc = snd_cc(tp);
	if (p->sack_rxmit)
		return;
	long len;
	if (p->sack_bytes_rxmt == 0) {
		len = (cc < (long)p->sendwin ? cc : (long)p->sendwin) - p->off;
	} else {
		len = (cc < (long)tp->snd_wnd ? cc : (long)tp->snd_wnd) - p->off;
		long lim = (long)tp->cwnd - (long)(tp->snd_nxt - tp->sack_new_data) - p->sack_bytes_rxmt;
		if (lim < 0)
			lim = 0;
		len = len < lim ? len : lim;
	}
	p->len = (int)len;
}

void zero_window(struct tcpcb *tp)
{
	tcp_timer_activate(tp, TT_REXMT, 0);
	tp->rexmt_shift = 0;
	tp->snd_nxt = tp->snd_una;
	if (!tcp_timer_active(tp, TT_PERSIST))
		tcp_setpersist(tp);
}

bool window_update_due(struct tcpcb *tp, long recwin)
{
	if (recwin <= 0 || (tp->flags & TF_NEEDSYN))
		return false;
	long cap = (long)TCP_MAXWIN << tp->rcv_wind_shift;
	long adv = (recwin < cap ? recwin : cap) - (long)(tp->rcv_adv - tp->rcv_nxt);
	struct socket *so = so_of(tp);
	long hiwat = so != nullptr ? (long)so->so_rcv.sb_hiwat : 0;
	return adv >= 2 * (long)tp->max_seg || 2 * adv >= hiwat;
}

const struct ip_optlist *pcb_options(struct inpcb *inp);

// The data a full segment of this connection carries: max_seg, or less
// where the fixed options of a data segment (timestamps, the signature)
// and the IP options leave less room in max_seg_opts (max_seg left at the
// default size without a route has not taken them off).
uint32_t full_segment(struct tcpcb *tp)
{
	long room = (long)tp->max_seg_opts;
	if (const struct ip_optlist *ol = pcb_options(tp->t_inpcb))
		room -= ol->ol_len;
	if ((tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP | TF_NOOPT)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP))
		room -= 12;
	if (tp->flags & TF_MD5_DIGEST)
		room -= 20;
	if (room <= 0)
		room = 1;
	return (uint32_t)room < tp->max_seg ? (uint32_t)room : tp->max_seg;
}

bool should_send(struct tcpcb *tp, out_pass *p, bool idle)
{
	long cc = snd_cc(tp);
	if (p->len > 0) {
		// A window of exactly one segment is filled at once, not left to
		// the persist timer.
		if ((uint32_t)p->len >= full_segment(tp))
			return true;
		if (!(tp->flags & TF_MORETOCOME) && (idle || (tp->flags & TF_NODELAY)) &&
		    p->off + p->len >= cc && !(tp->flags & TF_NOPUSH))
			return true;
		if (tp->flags & TF_FORCEDATA)
			return true;
		if (tp->max_snd_wnd != 0 && (uint32_t)p->len >= tp->max_snd_wnd / 2)
			return true;
		if (SEQ_LT(tp->snd_nxt, tp->snd_high) || p->sack_rxmit)
			return true;
	}
	if (window_update_due(tp, p->recwin))
		return true;
	if ((tp->flags & TF_ACKNOW) || (p->flags & TH_RST))
		return true;
	if ((p->flags & TH_SYN) && !(tp->flags & TF_NEEDSYN))
		return true;
	if (SEQ_GT(tp->snd_up, tp->snd_una))
		return true;
	return (p->flags & TH_FIN) && (!(tp->flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una);
}

void nothing_to_send(struct tcpcb *tp)
{
	bool rx = tcp_timer_active(tp, TT_REXMT), ps = tcp_timer_active(tp, TT_PERSIST);
	if (tp->sack_on && SEQ_GT(tp->snd_high, tp->snd_una) && !rx && !ps) {
		tcp_timer_activate(tp, TT_REXMT, tp->rto);
	} else if (snd_cc(tp) != 0 && !rx && !ps) {
		tp->rexmt_shift = 0;
		tcp_setpersist(tp);
	}
}

void put_option(out_pass *p, const uint8_t *b, int n)
{
	memcpy(p->opt + p->optlen, b, (size_t)n);
	p->optlen += n;
}

void sack_blocks(struct tcpcb *tp, out_pass *p)
{
	int n = (38 - p->optlen) / 8;
	n = tp->rcv_sack_count < n ? tp->rcv_sack_count : n;
	if (n <= 0)
		return;
	while ((p->optlen + 2 + 8 * n) % 4 != 0)
		p->opt[p->optlen++] = 1;
	p->opt[p->optlen++] = 5;
	p->opt[p->optlen++] = (uint8_t)(2 + 8 * n);
	for (int i = 0; i < n; i++) {
		be32enc(p->opt + p->optlen, tp->rcv_sack_blocks[i].start);
		be32enc(p->opt + p->optlen + 4, tp->rcv_sack_blocks[i].end);
		p->optlen += 8;
	}
	tcpstat.sack_send_blocks++;
}

uint16_t mss_to_offer(struct tcpcb *tp)
{
	int mss = tcp_mssopt(tp);
	if (tp->table_mss != 0 && tp->table_mss != 0xffff && tp->table_mss < mss)
		mss = tp->table_mss;
	return (uint16_t)mss;
}

void build_options(struct tcpcb *tp, out_pass *p)
{
	bool noopt = (tp->flags & TF_NOOPT) != 0, ack = (p->flags & TH_ACK) != 0;
	p->optlen = 0;
	p->digest_at = -1;
	if ((p->flags & TH_SYN) && !noopt) {
		uint8_t mss[4] = {2, 4, 0, 0};
		be16enc(mss + 2, mss_to_offer(tp));
		put_option(p, mss, 4);
		if ((tp->flags & TF_REQ_SCALE) && (!ack || (tp->flags & TF_RCVD_SCALE))) {
			uint8_t ws[4] = {1, 3, 3, tp->req_rcv_shift};
			put_option(p, ws, 4);
		}
	}
	if ((tp->flags & TF_REQ_TSTMP) && !noopt && !(p->flags & TH_RST) &&
	    (!ack || (tp->flags & TF_RCVD_TSTMP))) {
		uint8_t ts[12] = {1, 1, 8, 10};
		be32enc(ts + 4, (uint32_t)ticks);
		be32enc(ts + 8, tp->ts_recent);
		put_option(p, ts, 12);
	}
	if (tp->flags & TF_MD5_DIGEST) {
		uint8_t sig[4] = {1, 1, 19, 18};
		put_option(p, sig, 4);
		p->digest_at = p->optlen;
		memset(p->opt + p->optlen, 0, 16);
		p->optlen += 16;
	}
	if (tp->sack_on && !noopt && (p->flags & TH_SYN) && (!ack || (tp->flags & TF_SACK_PERMIT))) {
		uint8_t sp[2] = {4, 2};
		put_option(p, sp, 2);
	}
	if (tp->sack_on && !noopt && tp->state >= TCPS_ESTABLISHED &&
	    (tp->flags & TF_SACK_PERMIT) && tp->rcv_sack_count > 0 && TCP_MAXOLEN - p->optlen >= 8)
		sack_blocks(tp, p);
	while (p->optlen % 4 != 0 && p->optlen < TCP_MAXOLEN)
		p->opt[p->optlen++] = 0;
}

const struct ip_optlist *pcb_options(struct inpcb *inp)
{
	return inp->inp_options != nullptr ? mtod(inp->inp_options, const struct ip_optlist *)
					   : nullptr;
}

void fit_headers(struct tcpcb *tp, out_pass *p)
{
	const struct ip_optlist *ol = pcb_options(tp->t_inpcb);
	p->ipoptlen = ol != nullptr ? ol->ol_len : 0;
	long room = (long)tp->max_seg_opts - p->ipoptlen - p->optlen;
	if (p->len > room) {
		p->flags &= (uint8_t)~TH_FIN;
		p->len = room > 0 ? (int)room : 0;
		p->sendalot = true;
	}
}

void count_segment(struct tcpcb *tp, const out_pass *p)
{
	if (p->len > 0) {
		if ((tp->flags & TF_FORCEDATA) && p->len == 1) {
			tcpstat.snd_probe++;
		} else if (p->sack_rxmit || SEQ_LT(tp->snd_nxt, tp->snd_high)) {
			// A resend from the scoreboard leaves snd_nxt at the top
			// but is a resend all the same.
			tcpstat.snd_rexmit_pack++;
			tcpstat.snd_rexmit_byte += (uint32_t)p->len;
		} else {
			tcpstat.snd_pack++;
			tcpstat.snd_byte += (uint32_t)p->len;
		}
	} else if (tp->flags & TF_ACKNOW) {
		tcpstat.snd_acks++;
	} else if (p->flags & (TH_SYN | TH_FIN | TH_RST)) {
		tcpstat.snd_ctrl++;
		if (p->flags & TH_RST)
			tcpstat.snd_resets++;
	} else if (SEQ_GT(tp->snd_up, tp->snd_una)) {
		tcpstat.snd_urg++;
	} else {
		tcpstat.snd_winup++;
	}
}

// A header mbuf holding the headers (after room for the link header) and,
// when it fits, the data; larger data is a copy of the send buffer's.
struct mbuf *build_packet(struct tcpcb *tp, out_pass *p, int hdrlen)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	int lead = max_linkhdr + hdrlen <= MHLEN ? max_linkhdr : MHLEN - hdrlen;
	m->m_data = m->m_pktdat + (lead > 0 ? lead : 0);
	m->m_len = hdrlen;
	struct socket *so = so_of(tp);
	if (p->len > 0) {
		if (p->len <= MHLEN - hdrlen - (lead > 0 ? lead : 0)) {
			m_copydata(so->so_snd.sb_chain, (int)p->off, p->len, mtod(m, caddr_t) + hdrlen);
			m->m_len += p->len;
		} else if ((m->m_next = m_copym(so->so_snd.sb_chain, (int)p->off, p->len, M_NOWAIT)) ==
			   nullptr) {
			m_freem(m);
			return nullptr;
		}
		if (p->off + p->len == snd_cc(tp))
			p->flags |= TH_PUSH;
	}
	m->m_pkthdr.len = hdrlen + p->len;
	return m;
}

uint32_t segment_seq(struct tcpcb *tp, const out_pass *p)
{
	if (p->sack_rxmit)
		return p->hole->rxmit;
	if (p->len != 0 || (p->flags & (TH_SYN | TH_FIN)) || tcp_timer_active(tp, TT_PERSIST))
		return tp->snd_nxt;
	return tp->snd_high;
}

uint16_t advertised_window(struct tcpcb *tp, out_pass *p)
{
	struct socket *so = so_of(tp);
	long hiwat = so != nullptr ? (long)so->so_rcv.sb_hiwat : 0;
	long w = p->recwin;
	if (w < hiwat / 4 && w < (long)tp->max_seg)
		w = 0;
	if (w < (long)(tp->rcv_adv - tp->rcv_nxt))
		w = (long)(tp->rcv_adv - tp->rcv_nxt);
	long cap = (long)TCP_MAXWIN << tp->rcv_wind_shift;
	w = w > cap ? cap : w;
	p->recwin = w;
	if (w == 0)
		tp->flags |= TF_RXWIN0SENT;
	else
		tp->flags &= ~TF_RXWIN0SENT;
	return (uint16_t)(w >> tp->rcv_wind_shift);
}

void fill_tcp(struct tcpcb *tp, out_pass *p, uint8_t *t)
{
	uint32_t seq = segment_seq(tp, p);
	if (p->sack_rxmit) {
		p->hole->rxmit += (uint32_t)p->len;
		p->hole->rxmit_high = tp->snd_high;
		tp->sack_rexmit_bytes += p->len;
	}
	be32enc(t + 4, seq);
	be32enc(t + 8, tp->rcv_nxt);
	memcpy(t + TH_HDR, p->opt, (size_t)p->optlen);
	t[12] = (uint8_t)(((TH_HDR + p->optlen) / 4) << 4);
	be16enc(t + 14, advertised_window(tp, p));
	if (SEQ_GT(tp->snd_up, tp->snd_nxt)) {
		be16enc(t + 18, (uint16_t)(tp->snd_up - tp->snd_nxt));
		p->flags |= TH_URG;
	} else {
		tp->snd_up = tp->snd_una;
	}
	t[13] = p->flags;
}

// Fills both headers; true when a source route sends the packet to its
// first hop (the cached route is then not used).
bool fill_ip(struct tcpcb *tp, out_pass *p, struct mbuf *m)
{
	struct inpcb *inp = tp->t_inpcb;
	uint8_t *ip = mtod(m, uint8_t *);
	uint8_t *t = ip + IP_HDR + p->ipoptlen;
	uint8_t base[IP_HDR + TH_HDR];
	tcpip_fillheaders(inp, base, (struct tcphdr *)(base + IP_HDR));
	memcpy(ip, base, IP_HDR);
	memcpy(t, base + IP_HDR, TH_HDR);
	const struct ip_optlist *ol = pcb_options(inp);
	bool srcroute = false;
	if (p->ipoptlen > 0) {
		memcpy(ip + IP_HDR, ol->ol_opts, (size_t)p->ipoptlen);
		if (ol->ol_srcroute != 0) {
			uint8_t a[4];
			memcpy(a, ip + 16, 4);
			memcpy(ip + 16, ip + IP_HDR + ol->ol_srcroute, 4);
			memcpy(ip + IP_HDR + ol->ol_srcroute, a, 4);
			srcroute = true;
		}
	}
	fill_tcp(tp, p, t);
	int tcplen = TH_HDR + p->optlen + p->len;
	t[16] = t[17] = 0;
	ip[0] = (uint8_t)(0x40 | (IP_HDR + p->ipoptlen) / 4);
	be16enc(ip + 2, (uint16_t)m->m_pkthdr.len);
	if (p->digest_at >= 0)
		tcp_compute_digest(m, ip, t, tcplen, IP_HDR + p->ipoptlen + TH_HDR + p->optlen,
				   t + TH_HDR + p->digest_at, tp->auth_key, 0);
	uint32_t a, b;
	memcpy(&a, ip + 12, 4);
	memcpy(&b, ip + 16, 4);
	u_short s = in_checksum(m, tcplen, IP_HDR + p->ipoptlen, tcp_pseudo_sum(a, b, (uint16_t)tcplen));
	memcpy(t + 16, &s, 2);
	return srcroute;
}

void advance(struct tcpcb *tp, out_pass *p, uint32_t startseq)
{
	bool probe = (tp->flags & TF_FORCEDATA) && tcp_timer_active(tp, TT_PERSIST);
	if (probe) {
		uint32_t xmit = tp->snd_nxt + (uint32_t)p->len;
		if (p->flags & TH_SYN)
			xmit++;
		if (p->flags & TH_FIN) {
			xmit++;
			tp->flags |= TF_SENTFIN;
		}
		if (SEQ_GT(xmit, tp->snd_high))
			tp->snd_high = xmit;
		return;
	}
	if (p->flags & (TH_SYN | TH_FIN)) {
		if (p->flags & TH_SYN)
			tp->snd_nxt++;
		if (p->flags & TH_FIN) {
			tp->snd_nxt++;
			tp->flags |= TF_SENTFIN;
		}
	}
	if (!p->sack_rxmit) {
		tp->snd_nxt += (uint32_t)p->len;
		if (SEQ_GT(tp->snd_nxt, tp->snd_high)) {
			tp->snd_high = tp->snd_nxt;
			if (tp->rtt_start_ticks == 0) {
				tp->rtt_start_ticks = ticks;
				tp->rtt_seq = startseq;
				tcpstat.segs_timed++;
			}
		}
	}
	bool outstanding = p->sack_rxmit ? tp->snd_nxt != tp->snd_high : tp->snd_nxt != tp->snd_una;
	if (!tcp_timer_active(tp, TT_REXMT) && outstanding) {
		if (tcp_timer_active(tp, TT_PERSIST)) {
			tcp_timer_activate(tp, TT_PERSIST, 0);
			tp->rexmt_shift = 0;
		}
		tcp_timer_activate(tp, TT_REXMT, tp->rto);
	}
}

void finish_ip(struct tcpcb *tp, struct mbuf *m, bool srcroute)
{
	struct inpcb *inp = tp->t_inpcb;
	uint8_t *ip = mtod(m, uint8_t *);
	ip[1] = inp->inp_ip_tos;
	ip[8] = inp->inp_ip_ttl;
	struct rmx_rec *rec = nullptr;
	if (inp->inp_route != nullptr && inp->inp_route->rt_data != nullptr &&
	    inp->inp_route->rt_data->rd_kind == RMX_KIND)
		rec = (struct rmx_rec *)inp->inp_route->rt_data;
	if ((tp->flags & TF_PMTUD) && ip[0] == 0x45 && rec != nullptr &&
	    !(rec->rmx_locks & RMX_LOCK_MTU))
		ip[6] |= 0x40;
	(void)srcroute;
	m->m_pkthdr.rcvif = 0;
	m->m_pkthdr.ifl_out = tp->scope_ifl_set && tp->scope_ifl_idx ? tp->scope_ifl_idx
								     : inp->inp_ifindex;
	if (inp->inp_ip_tos >= 0xc0 &&
	    ((tcp_bump_retrans && (tp->flags & TF_REXMT_TIMEOUT)) || tcp_always_bump_prec))
		m->m_flags |= M_PRIORITY;
	tp->flags &= ~TF_REXMT_TIMEOUT;
}

int send_packet(struct tcpcb *tp, struct mbuf *m, bool srcroute)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = so_of(tp);
	int dontroute = so != nullptr ? (int)(so->so_options & SO_DONTROUTE) : 0;
	rtb_t *rtb = dontroute ? in_rtb_lookup(AF_INET, inp, inp->inp_ifindex, 0, 0) : nullptr;
	rtentry_t *rt = dontroute || srcroute ? nullptr : inp->inp_route;
	if (rtb == nullptr)
		rtb = in_rtb_lookup(AF_INET, inp, inp->inp_ifindex, (uint16_t)inp->inp_rtb_id, 0);
	const wek_props_t *wp = wek_props_now();
	if (wp != nullptr && wp->tcp_output_hook != nullptr)
		wp->tcp_output_hook(tp, m);
	if (tcp_platform_dependent != nullptr)
		tcp_platform_dependent(tp, m);
	return tcp_ip_output(m, rtb, rt, dontroute, inp);
}

void no_buffers(struct tcpcb *tp)
{
	if (!tcp_timer_active(tp, TT_REXMT) && !tcp_timer_active(tp, TT_PERSIST))
		tcp_timer_activate(tp, TT_REXMT, tp->rto);
	tp->cwnd = tp->max_seg;
}

int output_failed(struct tcpcb *tp, out_pass *p, int error)
{
	bool probe = (tp->flags & TF_FORCEDATA) && tcp_timer_active(tp, TT_PERSIST);
	if (!probe && !(p->flags & TH_SYN)) {
		if (p->sack_rxmit) {
			p->hole->rxmit -= (uint32_t)p->len;
			tp->sack_rexmit_bytes -= p->len;
		} else {
			tp->snd_nxt -= (uint32_t)p->len;
		}
	}
	switch (error) {
	case ENOBUFS:
		no_buffers(tp);
		return 0;
	case EMSGSIZE:
		tcp_mtudisc(tp->t_inpcb, 0);
		return 0;
	case EHOSTUNREACH:
	case ENETDOWN:
		if (tp->state > TCPS_SYN_SENT) {
			tp->soft_error = error;
			return 0;
		}
		return error;
	case 85:
		if (tp->state > TCPS_SYN_SENT) {
			tcpstat.out_err85++;
			return 0;
		}
		return error;
	default:
		return error;
	}
}

void after_send(struct tcpcb *tp, out_pass *p)
{
	tcpstat.snd_total++;
	if (p->recwin > 0 && SEQ_GT(tp->rcv_nxt + (uint32_t)p->recwin, tp->rcv_adv))
		tp->rcv_adv = tp->rcv_nxt + (uint32_t)p->recwin;
	tp->last_ack_sent = tp->rcv_nxt;
	tp->flags &= ~(TF_ACKNOW | TF_DELACK);
	if (tcp_timer_active(tp, TT_DELACK))
		tcp_timer_activate(tp, TT_DELACK, 0);
}

// Steps 4 to 11: what this pass would send; false when nothing.
bool plan_pass(struct tcpcb *tp, out_pass *p, bool idle)
{
	struct socket *so = so_of(tp);
	long cc = snd_cc(tp);
	if (tp->flags & TF_NEEDFIN)
		p->flags |= TH_FIN;
	if (tp->flags & TF_NEEDSYN)
		p->flags |= TH_SYN;
	if (tp->flags & TF_FORCEDATA) {
		if (p->sendwin == 0) {
			if (p->off < cc)
				p->flags &= (uint8_t)~TH_FIN;
			p->sendwin = 1;
		} else {
			tcp_timer_activate(tp, TT_PERSIST, 0);
			tp->rexmt_shift = 0;
		}
	}
	length_of_pass(tp, p);
	if (p->flags & TH_SYN) {
		if (SEQ_GT(tp->snd_nxt, tp->snd_una)) {
			p->flags &= (uint8_t)~TH_SYN;
			p->off--;
			p->len++;
		} else if (tp->flags & TF_NOOPT) {
			p->len = 0;
			p->flags &= (uint8_t)~TH_FIN;
		}
	}
	if (p->len < 0) {
		p->len = 0;
		if (p->sendwin == 0)
			zero_window(tp);
	}
	if ((uint32_t)p->len > tp->max_seg) {
		p->len = (int)tp->max_seg;
		p->sendalot = true;
	}
	uint32_t from = p->sack_rxmit ? p->hole->rxmit : tp->snd_nxt;
	if (SEQ_LT(from + (uint32_t)p->len, tp->snd_una + (uint32_t)cc))
		p->flags &= (uint8_t)~TH_FIN;
	p->recwin = so != nullptr ? (long)sb_room(&so->so_rcv) : 0;
	return should_send(tp, p, idle);
}

} // namespace

extern "C" {

bool tcp_timer_active(struct tcpcb *tp, int which)
{
	struct callout *c = timer_of(tp, which);
	return c != nullptr && callout_active(c);
}

void tcp_timer_activate(struct tcpcb *tp, int which, int delta)
{
	struct callout *c = timer_of(tp, which);
	if (c == nullptr)
		return;
	if (delta == 0) {
		callout_stop(c);
		return;
	}
	void (*fns[5])(void *) = {tcp_timer_rexmt, tcp_timer_persist, tcp_timer_keep, tcp_timer_2msl,
				  tcp_timer_delack};
	callout_reset(c, delta, fns[which], tp);
}

int tcp_output(struct tcpcb *tp)
{
	bool idle = (tp->flags & TF_LASTIDLE) || tp->snd_high == tp->snd_una;
	idle_restart(tp);
	if (tp->flags & TF_LASTIDLE)
		idle = false;
	struct socket *so = so_of(tp);
	for (;;) {
		out_pass p{};
		if (tp->sack_on && SEQ_LT(tp->snd_nxt, tp->snd_high))
			tcp_sack_adjust(tp);
		p.off = (long)(tp->snd_nxt - tp->snd_una);
		p.sendwin = tp->snd_wnd < tp->cwnd ? tp->snd_wnd : tp->cwnd;
		p.sendwin = p.sendwin < tp->inflight_wnd ? p.sendwin : tp->inflight_wnd;
		p.flags = tcp_outflags[tp->state];
		sack_pick(tp, &p);
		if (so != nullptr)
			SOCKBUF_LOCK(&so->so_snd);
		if (!plan_pass(tp, &p, idle)) {
			nothing_to_send(tp);
			if (so != nullptr)
				SOCKBUF_UNLOCK(&so->so_snd);
			return 0;
		}
		if ((p.flags & TH_SYN) && !SEQ_GT(tp->snd_nxt, tp->snd_una))
			tp->snd_nxt = tp->iss;
		build_options(tp, &p);
		fit_headers(tp, &p);
		int hdrlen = IP_HDR + p.ipoptlen + TH_HDR + p.optlen;
		struct mbuf *m = build_packet(tp, &p, hdrlen);
		if (so != nullptr)
			SOCKBUF_UNLOCK(&so->so_snd);
		if (m == nullptr) {
			no_buffers(tp);
			return 0;
		}
		// Counted once it exists: a failed allocation sent nothing.
		count_segment(tp, &p);
		// A FIN sent again takes its own number: snd_nxt steps back onto
		// it, and the FIN's advance after sending puts it where it was.
		if ((p.flags & TH_FIN) && (tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_high)
			tp->snd_nxt--;
		bool srcroute = fill_ip(tp, &p, m);
		uint32_t startseq = be32dec(mtod(m, uint8_t *) + IP_HDR + p.ipoptlen + 4);
		advance(tp, &p, startseq);
		finish_ip(tp, m, srcroute);
		int error = send_packet(tp, m, srcroute);
		if (error != 0)
			return output_failed(tp, &p, error);
		after_send(tp, &p);
		if (!p.sendalot)
			return 0;
	}
}

void tcp_setpersist(struct tcpcb *tp)
{
	if (tcp_timer_active(tp, TT_REXMT))
		panic("tcp_setpersist: retransmit pending");
	int t = ((tp->srtt / 4 + tp->rttvar) / 2) * tcp_backoff[tp->rexmt_shift] + tcp_rexmit_slop;
	if (t < 5 * hz)
		t = 5 * hz;
	if (t > 60 * hz)
		t = 60 * hz;
	tcp_timer_activate(tp, TT_PERSIST, t);
	if (tp->rexmt_shift < 12)
		tp->rexmt_shift++;
}

void tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m)
{
	if (!(tcp_outflags[tp->state] & TH_SYN))
		return;
	struct inpcb *inp = tp->t_inpcb;
	uint16_t table = (uint16_t)inp->inp_rtb_id;
	if (table == 0 && inp->inp_ifindex == 0)
		return;
	struct m_tag *t = m_tag_alloc(0, PACKET_TAG_PFE, PFE_TAG_LEN, M_NOWAIT);
	if (t == nullptr)
		return;
	auto *d = (uint8_t *)m_tag_data(t);
	memset(d, 0, PFE_TAG_LEN);
	uint32_t w[8] = {PFE_TAG_KIND, 0, inp->inp_ifindex != 0 ? inp->inp_ifindex : 0xffffffffu,
			 0xffffffffu, 0, 0, 0, table};
	memcpy(d, w, sizeof w);
	m_tag_prepend(m, t);
}

} // extern "C"
