// TCP's start-up, its connection table and zones, the connection record's
// defaults, initial sequence numbers, and the counters' export. The other
// TCP files start from here through weak references until they arrive.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/in_proto.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

#define WEAK __attribute__((weak))

extern "C" {
void tcp_tw_init(void) WEAK;
void tcp_tw_zone_change(void) WEAK;
void syncache_init(void) WEAK;
void tcp_reass_init(void) WEAK;
int tcp_output(struct tcpcb *tp) WEAK;
void tcp_reass_flush(struct tcpcb *tp) WEAK;
void tcp_free_sackholes(struct tcpcb *tp) WEAK;
void syncache_clean_tcpcb(struct tcpcb *tp) WEAK;
void tcp_clean_sackreport(struct tcpcb *tp) WEAK;
extern int debug_mpsafenet WEAK;
}

namespace {

constexpr int TCB_HASH_DEFAULT = 512;
constexpr int TCP_HDRS = 40;      // IP and TCP headers without options
constexpr int HDR_MBUF = 200;     // what a header mbuf holds
constexpr int PRI_ANY = 10000;
constexpr uint32_t ISN_TICK_STEP = 10485;

struct callout isn_callout;
struct inpcbhead tcb;

// The mean with a stored value, or the value when nothing is stored.
uint32_t blend(uint32_t stored, uint32_t value)
{
	return stored != 0 && value != 0 ? (stored + value) / 2 : value;
}

void free_reass(struct tcpcb *tp)
{
	if (tp->reass_queue != nullptr && tcp_reass_flush != nullptr)
		tcp_reass_flush(tp);
}

int mpsafe()
{
	return &debug_mpsafenet != nullptr && debug_mpsafenet ? 1 : 0;
}

} // namespace

extern "C" {

struct tcpstat tcpstat;
struct inpcbinfo tcbinfo;
struct mtx isn_mtx;
uma_zone_t tcpcb_zone, sack_hole_zone;
int tcp_mssdflt = 512;
int tcp_do_rfc1323 = 1;
int tcp_send_mssdflt;
int tcp_do_sack = 1;
int path_mtu_discovery = 1;
int tcp_tcbhashsize = TCB_HASH_DEFAULT;
int tcp_keepinit, tcp_keepidle, tcp_keepintvl;
int tcp_keepcnt = 8;
int tcp_maxpersistidle, tcp_msl, tcp_rexmit_min, tcp_rexmit_slop, tcp_delacktime;
int tcp_inflight_rttthresh;
int tcp_isn_reseed_interval;
int tcp_do_tcpdrain = 1;
uint32_t isn_offset, isn_offset_old;
uint8_t isn_secret[32];
int isn_last_reseed;

// The connection hash's size: the tunable when it is a power of two.
int tcp_hashsize(int tunable_present, int value)
{
	if (!tunable_present)
		return TCB_HASH_DEFAULT;
	if (value <= 0 || (value & (value - 1)) != 0) {
		printf("WARNING: TCB hash size not a power of 2\n");
		return TCB_HASH_DEFAULT;
	}
	return value;
}

int tcp_inpcb_init(void *mem, int, int)
{
	rw_init_flags(&((struct inpcb *)mem)->inp_lock, "tcpinp", RW_RECURSE | RW_DUPOK);
	return 0;
}

void tcp_init(void)
{
	tcp_delacktime = hz / 10;
	tcp_keepinit = 75 * hz;
	tcp_keepidle = 7200 * hz;
	tcp_keepintvl = 75 * hz;
	tcp_maxpersistidle = 7200 * hz;
	tcp_msl = 30 * hz;
	tcp_rexmit_min = hz;
	tcp_rexmit_slop = hz / 5;
	tcp_inflight_rttthresh = hz / 100;
	int v = 0;
	tcp_tcbhashsize = tcp_hashsize(TUNABLE_INT_FETCH("net.inet.tcp.tcbhashsize", &v), v);
	tcbinfo.ipi_proto = IPPROTO_TCP;
	in_pcbinfo_init(&tcbinfo, "tcp", &tcb, tcp_tcbhashsize, tcp_tcbhashsize, "tcp_inpcb",
			tcp_inpcb_init, nullptr, UMA_ZONE_NOFREE, 16, "tcppcbgroup");
	if (max_protohdr < TCP_HDRS)
		max_protohdr = TCP_HDRS;
	if (max_linkhdr + TCP_HDRS > HDR_MBUF)
		panic("tcp_init");
	tcpcb_zone = uma_zcreate("tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr, nullptr,
				 nullptr, UMA_ALIGN_INT, UMA_ZONE_NOFREE);
	uma_zone_set_max(tcpcb_zone, maxsockets);
	if (tcp_tw_init != nullptr)
		tcp_tw_init();
	if (syncache_init != nullptr)
		syncache_init();
	if (tcp_reass_init != nullptr)
		tcp_reass_init();
	mtx_init(&isn_mtx, "isn_mtx", nullptr, MTX_DEF);
	callout_init(&isn_callout, 1);
	tcp_isn_tick(nullptr);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, tcp_fini, nullptr, PRI_ANY);
	sack_hole_zone = uma_zcreate("sackhole", 3 * sizeof(uint32_t) + 2 * sizeof(void *),
				     nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_INT,
				     UMA_ZONE_NOFREE);
	EVENTHANDLER_REGISTER(maxsockets_change, tcp_zone_change, nullptr, PRI_ANY);
}

struct tcpcb *tcp_newtcpcb(struct inpcb *inp)
{
	auto *tm = (struct tcpcb_mem *)uma_zalloc(tcpcb_zone, M_NOWAIT | M_ZERO);
	if (tm == nullptr)
		return nullptr;
	struct tcpcb *tp = &tm->tcb;
	tp->max_seg_opts = tp->max_seg = (uint32_t)tcp_mssdflt;
	if (tcp_send_mssdflt)
		tp->offer_mss = (uint32_t)tcp_mssdflt;
	struct callout **timers[5] = {&tp->timer_rexmt, &tp->timer_persist, &tp->timer_keep,
				      &tp->timer_2msl, &tp->timer_delack};
	for (int i = 0; i < 5; i++) {
		*timers[i] = &tm->timers[i];
		callout_init(&tm->timers[i], mpsafe());
	}
	if (tcp_do_rfc1323)
		tp->flags = TF_REQ_SCALE | TF_REQ_TSTMP;
	if (path_mtu_discovery)
		tp->flags |= TF_PMTUD;
	tp->sack_on = tcp_do_sack;
	tp->t_inpcb = inp;
	tp->srtt = 0;
	tp->rttvar = 12 * hz;
	tp->rto_min = (uint32_t)tcp_rexmit_min;
	tp->rto = 3 * hz;
	tp->cwnd = tp->inflight_wnd = tp->ssthresh = TCP_MAXWIN_SHIFTED;
	tp->last_rcv_ticks = tp->bw_start_ticks = ticks;
	tp->keep_idle = tcp_keepidle;
	tp->keep_intvl = tcp_keepintvl;
	tp->keep_count = tcp_keepcnt;
	tp->max_idle = tp->keep_count * tp->keep_intvl;
	inp->inp_ppcb = tp;
	return tp;
}

struct tcpcb *tcp_close(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct socket *so = inp->inp_socket;
	in_pcbdrop(inp);
	tcpstat.closed++;
	if (so == nullptr)
		return tp;
	soisdisconnected(so);
	if (!(inp->inp_vflag & INP_SOCKREF))
		return tp;
	inp->inp_vflag &= ~INP_SOCKREF;
	INP_WUNLOCK(inp);
	mtx_lock(&accept_mtx);
	SOCK_LOCK(so);
	so->so_state &= ~SS_PROTO_REF;
	sofree(so);
	return nullptr;
}

struct tcpcb *tcp_drop(struct tcpcb *tp, int error)
{
	if (tp->state >= TCPS_SYN_RECEIVED) {
		tp->state = TCPS_CLOSED;
		if (tcp_output != nullptr)
			tcp_output(tp);
		tcpstat.drops++;
	} else {
		tcpstat.conn_drops++;
	}
	if (error == ETIMEDOUT && tp->soft_error != 0)
		error = tp->soft_error;
	if (struct socket *so = tp->t_inpcb->inp_socket)
		so->so_error = (u_short)error;
	return tcp_close(tp);
}

// A connection's estimates kept in its route clone for the next one.
void tcp_fold_metrics(struct tcpcb *tp, struct rmx_rec *rec, uint32_t sndbuf_hiwat)
{
	if (tp->rtt_samples < TCP_RTT_SAMPLES_MIN || rec == nullptr)
		return;
	int h = hz > 0 ? hz : 1;
	if (!(rec->rmx_locks & RMX_LOCK_RTT)) {
		rec->rmx_rtt = blend(rec->rmx_rtt, (uint32_t)(1000000 / (h * 32)) * (uint32_t)tp->srtt);
		tcpstat.cached_rtt++;
	}
	if (!(rec->rmx_locks & RMX_LOCK_RTTVAR)) {
		rec->rmx_rttvar =
		    blend(rec->rmx_rttvar, (uint32_t)(1000000 / (h * 16)) * (uint32_t)tp->rttvar);
		tcpstat.cached_rttvar++;
	}
	uint32_t s = tp->ssthresh, seg = tp->max_seg != 0 ? tp->max_seg : 1;
	bool worth = rec->rmx_sendpipe != 0 ? s < rec->rmx_sendpipe / 2 : s < sndbuf_hiwat / 2;
	if ((!(rec->rmx_locks & RMX_LOCK_SSTHRESH) && s != 0 && rec->rmx_ssthresh != 0) || worth) {
		uint32_t n = (s + seg / 2) / seg;
		if (n < 2)
			n = 2;
		rec->rmx_ssthresh = blend(rec->rmx_ssthresh, n * (seg + 40));
		tcpstat.cached_ssthresh++;
	}
}

void tcp_discardcb(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	struct callout *timers[5] = {tp->timer_rexmt, tp->timer_persist, tp->timer_keep,
				     tp->timer_2msl, tp->timer_delack};
	for (struct callout *c : timers)
		if (c != nullptr)
			callout_stop(c);
	rtentry_t *rt = inp->inp_route;
	struct rt_data *rd = rt != nullptr ? rt->rt_data : nullptr;
	if (rd != nullptr && rd->rd_kind == RMX_KIND) {
		struct socket *so = inp->inp_socket;
		tcp_fold_metrics(tp, (struct rmx_rec *)rd, so != nullptr ? so->so_snd.sb_hiwat : 0);
	}
	if ((tp->flags & TF_RELEASE_ROUTE) && inp->inp_route != nullptr)
		in_rtfree(inp, 1);
	free_reass(tp);
	if (tcp_free_sackholes != nullptr)
		tcp_free_sackholes(tp);
	if (syncache_clean_tcpcb != nullptr)
		syncache_clean_tcpcb(tp);
	inp->inp_ppcb = nullptr;
	tp->t_inpcb = nullptr;
	uma_zfree(tcpcb_zone, (struct tcpcb_mem *)tp);
}

void tcp_drain(void)
{
	if (!tcp_do_tcpdrain)
		return;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH (inp, tcbinfo.ipi_listhead, inp_list) {
		if (inp->inp_vflag & INP_TIMEWAIT)
			continue;
		INP_WLOCK(inp);
		if (auto *tp = (struct tcpcb *)inp->inp_ppcb) {
			free_reass(tp);
			if (tcp_clean_sackreport != nullptr)
				tcp_clean_sackreport(tp);
		}
		INP_WUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
}

// MD5 of the four-tuple as stored and the secret, plus a running offset
// that grows with every ISN and with time.
uint32_t tcp_new_isn(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	mtx_lock(&isn_mtx);
	if (isn_last_reseed == 0 ||
	    (tcp_isn_reseed_interval > 0 &&
	     ticks - isn_last_reseed > tcp_isn_reseed_interval * hz)) {
		arc4rand(isn_secret, sizeof isn_secret, 0);
		isn_last_reseed = ticks != 0 ? ticks : 1;
	}
	MD5_CTX ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, &inp->inp_fport, 2);
	MD5Update(&ctx, &inp->inp_lport, 2);
	MD5Update(&ctx, &inp->inp_faddr, 4);
	MD5Update(&ctx, &inp->inp_laddr, 4);
	MD5Update(&ctx, isn_secret, sizeof isn_secret);
	unsigned char digest[MD5_DIGEST_LENGTH];
	MD5Final(digest, &ctx);
	uint32_t word;
	memcpy(&word, digest, 4);
	isn_offset += 4096 + (arc4random() & 0xfff);
	uint32_t isn = word + isn_offset;
	mtx_unlock(&isn_mtx);
	return isn;
}

void tcp_isn_tick(void *)
{
	mtx_lock(&isn_mtx);
	if (isn_offset < isn_offset_old + ISN_TICK_STEP)
		isn_offset = isn_offset_old + ISN_TICK_STEP;
	isn_offset_old = isn_offset;
	mtx_unlock(&isn_mtx);
	callout_reset(&isn_callout, hz / 100 > 0 ? hz / 100 : 1, tcp_isn_tick, nullptr);
}

void tcp_fini(void *)
{
	callout_stop(&isn_callout);
}

void tcp_zone_change(void *)
{
	uma_zone_set_max(tcbinfo.ipi_zone, maxsockets);
	uma_zone_set_max(tcpcb_zone, maxsockets);
	if (tcp_tw_zone_change != nullptr)
		tcp_tw_zone_change();
}

int tcp_pcbinherit(struct inpcb *listener, struct inpcb *inp)
{
	auto *ltp = (struct tcpcb *)listener->inp_ppcb;
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if (ltp != nullptr && tp != nullptr) {
		tp->offer_mss = ltp->offer_mss;
		tp->flags = (tp->flags & ~TF_PMTUD) | (ltp->flags & TF_PMTUD);
	}
	in_pcbinherit(listener, inp);
	return 0;
}

// The digests are computed and their keys kept outside this system.
void tcp_compute_digest(void)
{
}

void tcp_getkey(struct tcpcb *, uint32_t, uint32_t, uint16_t, uint16_t, int)
{
}

void tcp_freekey(void)
{
}

} // extern "C"

// Time knobs are shown and set in milliseconds and kept in ticks.
SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_TCP, tcp, CTLFLAG_RW, nullptr, "TCP");
SYSCTL_STRUCT(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RW, &tcpstat, tcpstat, "");
SYSCTL_INT(_net_inet_tcp, 3, mssdflt, CTLFLAG_RW, &tcp_mssdflt, 0, "");
SYSCTL_INT(_net_inet_tcp, 1, rfc1323, CTLFLAG_RW, &tcp_do_rfc1323, 0, "");
SYSCTL_INT(_net_inet_tcp, 17, send_mssdflt, CTLFLAG_RW, &tcp_send_mssdflt, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcbhashsize, CTLFLAG_RD, &tcp_tcbhashsize, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, do_tcpdrain, CTLFLAG_RW, &tcp_do_tcpdrain, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, isn_reseed_interval, CTLFLAG_RW, &tcp_isn_reseed_interval,
	   0, "");
SYSCTL_UINT(_net_inet_tcp, OID_AUTO, pcbcount, CTLFLAG_RD, &tcbinfo.ipi_count, 0, "");
#define TCP_TIME_KNOB(num, name, var)                                                         \
	SYSCTL_PROC(_net_inet_tcp, num, name, CTLTYPE_INT | CTLFLAG_RW, &var, 0,                   \
		    sysctl_msec_to_ticks, "I", "")
TCP_TIME_KNOB(10, keepinit, tcp_keepinit);
TCP_TIME_KNOB(6, keepidle, tcp_keepidle);
TCP_TIME_KNOB(7, keepintvl, tcp_keepintvl);
TCP_TIME_KNOB(12, delacktime, tcp_delacktime);
TCP_TIME_KNOB(OID_AUTO, msl, tcp_msl);
TCP_TIME_KNOB(OID_AUTO, rexmit_min, tcp_rexmit_min);
TCP_TIME_KNOB(OID_AUTO, rexmit_slop, tcp_rexmit_slop);
