// TIME_WAIT records: what is left of a connection once both sides have
// closed. A record answers late segments, lets a newer SYN reopen the
// four-tuple, and expires after twice the segment lifetime.

#include "netinet/tcp_var.h"
#include "netinet/in_cksum.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_output.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "vm/uma.h"

namespace {

constexpr int TW_MIN = 32;
constexpr uint32_t TW_ZONE_FLAGS = 32;

// Records join at the tail with ticks plus 2 * tcp_msl, so while tcp_msl is unchanged the head is
// the first to expire and a scan can stop there.
TAILQ_HEAD(, tcptw) twq_2msl = TAILQ_HEAD_INITIALIZER(twq_2msl);

int tw_limit()
{
	// Zero means no explicit limit is set, and the size then follows the port range and the socket
	// limit.
	return maxtcptw != 0 ? maxtcptw : tcptw_auto_size();
}

int sysctl_maxtcptw(SYSCTL_HANDLER_ARGS)
{
	int v = tw_limit();
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A value below TW_MIN is not stored, though the write still returns 0.
	if (error == 0 && req->newptr != nullptr && v >= TW_MIN) {
		maxtcptw = v;
		uma_zone_set_max(tcptw_zone, maxtcptw);
	}
	return error;
}

constexpr int IP_HDR = 20;
constexpr int TH_HDR = 20;
// th_off counts 32-bit words, so option blocks are padded to a multiple of four: 2 + 10 bytes
// here, 2 + 18 for the signature.
constexpr int TS_BLOCK = 12;
constexpr int SIG_BLOCK = 20;

// The socket goes once TCP, which held it, lets go.
void release_socket(struct inpcb *inp)
{
	// Entered with the PCB write-locked. The socket pointer is read first because the PCB may not
	// be touched after the unlock.
	struct socket *so = inp->inp_socket;
	inp->inp_vflag &= ~INP_SOCKREF;
	INP_WUNLOCK(inp);
	mtx_lock(&accept_mtx);
	// sofree() expects accept_mtx and the socket lock, taken in this order, and releases both
	// itself.
	SOCK_LOCK(so);
	so->so_state &= ~SS_PROTO_REF;
	sofree(so);
}

void fill_record(struct tcptw *tw, struct tcpcb *tp)
{
	tw->tw_inpcb = tp->t_inpcb;
	// The window last advertised, scaled as it goes on the wire: 65536 bytes open with a shift of
	// 3 gives 8192.
	tw->last_win = (uint16_t)((tp->rcv_adv - tp->rcv_nxt) >> tp->rcv_wind_shift);
	bool ts = (tp->flags & (TF_REQ_TSTMP | TF_RCVD_TSTMP)) == (TF_REQ_TSTMP | TF_RCVD_TSTMP) &&
		  !(tp->flags & TF_NOOPT);
	// Zero doubles as "no timestamps"; tcp_twrespond() then leaves the option out.
	tw->t_recent = ts ? tp->ts_recent : 0;
	tw->snd_nxt = tp->snd_nxt;
	tw->rcv_nxt = tp->rcv_nxt;
	tw->iss = tp->iss;
	tw->irs = tp->irs;
	tw->t_starttime = tp->start_ticks;
	tw->tw_time = 0;
	tw->tw_flags = tp->flags;
	tw->tw_key = tp->auth_key;
	tw->tw_cred = nullptr;
	tw->tw_so_options = 0;
}

// A retransmitted FIN, or a bare ACK both sides agree on.
bool is_retransmitted_fin(struct tcptw *tw, struct tcphdr *th, int tlen)
{
	// SYN and FIN each take one sequence number. With rcv_nxt 1001, a bare FIN at 1000 ends at
	// 1001 and so repeats the one already received.
	uint32_t end = th->th_seq + (uint32_t)tlen + ((th->th_flags & TH_SYN) ? 1 : 0) + 1;
	return (th->th_flags & TH_FIN) && end == tw->rcv_nxt;
}

// Such a segment gets no reply; answering it could set two closed ends acknowledging each other
// without end.
bool is_quiet_ack(struct tcptw *tw, struct tcphdr *th, int tlen)
{
	return th->th_flags == TH_ACK && tlen == 0 && th->th_seq == tw->rcv_nxt &&
	       th->th_ack == tw->snd_nxt;
}

} // namespace

extern "C" {

uma_zone_t tcptw_zone;
int maxtcptw;

// Half the default ephemeral range, at least 32, at most a fifth of the
// sockets (the cap wins).
int tcptw_auto_size(void)
{
	// Ports 10000 to 65535 give 27767; with 100000 sockets the cap then lowers that to 20000.
	int n = (ipport_lastauto - ipport_firstauto) / 2;
	if (n < TW_MIN)
		n = TW_MIN;
	if (n > maxsockets / 5)
		n = maxsockets / 5;
	return n;
}

void tcp_tw_init(void)
{
	tcptw_zone = uma_zcreate("tcptw", sizeof(struct tcptw), nullptr, nullptr, nullptr, nullptr,
				 UMA_ALIGN_INT, TW_ZONE_FLAGS);
	TUNABLE_INT_FETCH("net.inet.tcp.maxtcptw", &maxtcptw);
	uma_zone_set_max(tcptw_zone, tw_limit());
	TAILQ_INIT(&twq_2msl);
}

void tcp_tw_zone_change(void)
{
	// An explicit limit stays as it was set; the automatic one is recomputed.
	if (maxtcptw == 0)
		uma_zone_set_max(tcptw_zone, tcptw_auto_size());
}

void tcp_tw_2msl_reset(struct tcptw *tw, int requeue)
{
	// requeue must be nonzero exactly when the record is already queued: removing an unqueued
	// record, or inserting a queued one again, corrupts the list.
	if (requeue)
		TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
	tw->tw_time = ticks + 2 * tcp_msl;
	TAILQ_INSERT_TAIL(&twq_2msl, tw, tw_2msl);
}

void tcp_tw_2msl_stop(struct tcptw *tw)
{
	TAILQ_REMOVE(&twq_2msl, tw, tw_2msl);
}

// With reuse set, takes the oldest record, expired or not, closes it and hands its memory to the
// caller. Otherwise frees expired records until the head is still running, and returns null.
struct tcptw *tcp_tw_2msl_scan(int reuse)
{
	for (;;) {
		struct tcptw *tw = TAILQ_FIRST(&twq_2msl);
		// The signed difference keeps the comparison right when ticks wraps.
		if (tw == nullptr || (!reuse && tw->tw_time - ticks > 0))
			return nullptr;
		INP_WLOCK(tw->tw_inpcb);
		tcp_twclose(tw, reuse);
		if (reuse)
			return tw;
	}
}

// Turns a connection into a record. The PCB comes in write-locked and is no longer locked by this
// call on return.
void tcp_twstart(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	auto *tw = (struct tcptw *)uma_zalloc(tcptw_zone, M_NOWAIT);
	// With the zone exhausted, the oldest record gives way to the new one; if there is none, the
	// connection closes without a TIME_WAIT.
	if (tw == nullptr)
		tw = tcp_tw_2msl_scan(1);
	if (tw == nullptr) {
		if (tcp_close(tp) != nullptr)
			INP_WUNLOCK(inp);
		return;
	}
	fill_record(tw, tp);
	tp->auth_key = nullptr;   // the record holds the key now
	// The record must be filled before this, and tp is not used afterwards; that is why the flags
	// below are read from tw.
	tcp_discardcb(tp);
	if (struct socket *so = inp->inp_socket) {
		soisdisconnected(so);
		tw->tw_cred = so->so_cred != nullptr ? crhold(so->so_cred) : nullptr;
		SOCK_LOCK(so);
		// Copied because the socket may be gone when a later reply needs SO_DONTROUTE.
		tw->tw_so_options = (uint16_t)so->so_options;
		SOCK_UNLOCK(so);
	}
	// An acknowledgement still owed goes out now, as the connection's own output path no longer
	// exists.
	if (tw->tw_flags & TF_ACKNOW)
		tcp_twrespond(tw, TH_ACK);
	// inp_ppcb changes type here; INP_TIMEWAIT tells readers that it points to a tcptw and not a
	// tcpcb.
	inp->inp_ppcb = tw;
	inp->inp_vflag |= INP_TIMEWAIT;
	tcp_tw_2msl_reset(tw, 0);
	if (inp->inp_socket != nullptr && (inp->inp_vflag & INP_SOCKREF))
		release_socket(inp);
	else
		INP_WUNLOCK(inp);
}

// Returns 1 when the record was closed for a new SYN: the caller keeps the mbuf and must look up
// the PCB again. Returns 0 when the segment was consumed; the mbuf is then freed and the PCB
// unlocked.
int tcp_twcheck(struct inpcb *inp, struct tcpopt *to, struct tcphdr *th, struct mbuf *m,
		int tlen)
{
	auto *tw = (struct tcptw *)inp->inp_ppcb;
	uint8_t thflags = th->th_flags;
	if (tw == nullptr || (thflags & TH_RST))
		goto drop;
	// Only a SYN beyond rcv_nxt reopens the four-tuple, so an old duplicate cannot.
	if ((thflags & TH_SYN) && SEQ_GT(th->th_seq, tw->rcv_nxt)) {
		tcp_twclose(tw, 0);
		return 1;
	}
	if (!(thflags & TH_ACK))
		goto drop;
	{
		// The braces keep these locals out of the scope of drop, since C++ forbids a goto past an
		// initialised declaration.
		uint8_t *ip = mtod(m, uint8_t *);
		int thlen = 4 * (th->th_off >> 4);
		int tcplen = tlen + thlen;
		// The headers' length: the data may lie in later mbufs.
		int hdrlen = (int)((uint8_t *)th - ip) + thlen;
		if (!tcp_auth_ok(m, ip, (uint8_t *)th, to, tcplen, hdrlen, tw->tw_flags,
				 to->to_flags, tw->tw_key)) {
			tcpstat.auth_drop++;
			goto drop;
		}
	}
	// The peer missed our last ACK, so the full wait starts again, and the reply below repeats
	// that ACK.
	if (is_retransmitted_fin(tw, th, tlen))
		tcp_tw_2msl_reset(tw, 1);
	if (!is_quiet_ack(tw, th, tlen))
		tcp_twrespond(tw, TH_ACK);
drop:
	INP_WUNLOCK(inp);
	m_freem(m);
	return 0;
}

int tcp_twrespond(struct tcptw *tw, int flags)
{
	struct inpcb *inp = tw->tw_inpcb;
	if (mbuf_throttle(M_NOWAIT, MT_HEADER) != 0)
		return ENOBUFS;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_HEADER);
	if (m == nullptr)
		return ENOBUFS;
	m->m_data += max_linkhdr;
	uint8_t *ip = mtod(m, uint8_t *);
	auto *th = (struct tcphdr *)(ip + IP_HDR);
	tcpip_fillheaders(inp, ip, th);
	int optlen = 0;
	uint8_t *opt = ip + IP_HDR + TH_HDR;
	if (flags == TH_ACK && tw->t_recent != 0) {
		const uint8_t head[4] = {1, 1, 8, 10};
		memcpy(opt, head, 4);
		be32enc(opt + 4, (uint32_t)ticks);
		be32enc(opt + 8, tw->t_recent);
		optlen = TS_BLOCK;
	}
	// A signed connection's last segments are signed too, else the peer
	// drops them and stays in LAST_ACK.
	int sig = -1;
	if ((tw->tw_flags & TF_MD5_DIGEST) && tw->tw_key != nullptr) {
		const uint8_t head[4] = {1, 1, 19, 18};
		memcpy(opt + optlen, head, 4);
		memset(opt + optlen + 4, 0, 16);
		sig = optlen + 4;
		optlen += SIG_BLOCK;
	}
	th->th_seq = in_htonl(tw->snd_nxt);
	th->th_ack = in_htonl(tw->rcv_nxt);
	// The word count sits in the high four bits: 20 + 12 + 20 bytes are 13 words, giving 0xd0.
	th->th_off = (uint8_t)(((TH_HDR + optlen) / 4) << 4);
	th->th_flags = (uint8_t)flags;
	th->th_win = in_htons(tw->last_win);
	int tcplen = TH_HDR + optlen;
	m->m_len = m->m_pkthdr.len = IP_HDR + tcplen;
	m->m_pkthdr.ifl_out = inp->inp_ifindex;
	// The digest is computed over a zero checksum field, and the checksum must then cover the
	// finished digest, so this order matters.
	th->th_sum = 0;
	if (sig >= 0)
		tcp_compute_digest(m, ip, (uint8_t *)th, tcplen, IP_HDR + tcplen, opt + sig, tw->tw_key,
				   0);
	u_short s = in_checksum(m, tcplen, IP_HDR,
				tcp_pseudo_sum(inp->inp_laddr, inp->inp_faddr, (uint16_t)tcplen));
	th->th_sum = s;
	if (path_mtu_discovery)
		ip[6] |= 0x40;
	be16enc(ip + 2, (uint16_t)m->m_pkthdr.len);
	rtb_t *rtb = in_rtb_lookup(AF_INET, inp, inp->inp_ifindex, 0, 0);
	bool dontroute = tw->tw_so_options & SO_DONTROUTE;
	int error = tcp_ip_output(m, rtb, dontroute ? nullptr : inp->inp_route,
				  dontroute ? IP_ROUTETOIF : 0, inp);
	if (flags & TH_ACK)
		tcpstat.snd_acks++;
	else
		tcpstat.snd_ctrl++;
	tcpstat.snd_total++;
	return error;
}

// Needs the PCB write-locked and the record queued. It unlocks or frees the PCB, and drops the
// record's key and credential.
void tcp_twclose(struct tcptw *tw, int reuse)
{
	struct inpcb *inp = tw->tw_inpcb;
	tw->tw_inpcb = nullptr;
	tcp_tw_2msl_stop(tw);
	inp->inp_ppcb = nullptr;
	in_pcbdrop(inp);
	// With a socket still attached the PCB stays for its detach to free; without one, nobody else
	// will free it.
	if (inp->inp_socket != nullptr) {
		if (inp->inp_vflag & INP_SOCKREF)
			release_socket(inp);
		else
			INP_WUNLOCK(inp);
	} else {
		in_pcbfree(inp);
	}
	tcpstat.closed++;
	if (tw->tw_key != nullptr)
		tcp_freekey(tw->tw_key);
	tw->tw_key = nullptr;
	if (tw->tw_cred != nullptr)
		crfree(tw->tw_cred);
	tw->tw_cred = nullptr;
	// On reuse the memory stays allocated, off the queue, for tcp_twstart() to refill.
	if (!reuse)
		uma_zfree(tcptw_zone, tw);
}

} // extern "C"

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, maxtcptw, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_maxtcptw, "IU", "Maximum number of compressed TCP TIME_WAIT entries");
