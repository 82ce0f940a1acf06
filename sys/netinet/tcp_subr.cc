// TCP's start-up, its connection table and zones, the connection record's
// defaults, initial sequence numbers, and the counters' export. The other
// TCP files start from here through weak references until they arrive.

#include "netinet/tcp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/in_proto.h"
#include "netinet/in_ether.h"
#include "netinet/in_var.h"
#include "netinet/ip_options.h"
#include "netinet/ip_var.h"
#include "netinet/ip_output.h"
#include "sys/endian.h"
#include "sys/ratelimit.h"
#include "sys/timetc.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/socket.h"
#include "sys/ucred.h"
#include "netinet/udp_var.h"
#include "netinet/ip_icmp.h"
#include "net/route/rt_table.h"
#include "net/route/route.h"
#include "net/nexthop/rnh.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Sets up TCP and carries the services its other parts share. tcp_init sizes the connection table
// and creates the zones; tcp_newtcpcb, tcp_close and tcp_discardcb begin and end a connection
// record. Segment sizes flow from route metrics, interface MTU and the peer's offer through
// tcp_mss and tcp_set_maxseg, and an ICMP message re-enters that path through tcp_ctlinput and
// tcp_mtudisc. Resets and keepalive-style replies are built in tcp_respond. Functions that may
// drop a connection return null once the PCB lock is gone, and callers must then not unlock.
#define WEAK __attribute__((weak))

extern "C" {
// A weak function that nothing defines has a null address, which is why each caller compares the
// name with nullptr before calling it.
void tcp_tw_init(void) WEAK;
void tcp_tw_zone_change(void) WEAK;
void syncache_init(void) WEAK;
void tcp_reass_init(void) WEAK;
void tcp_reass_flush(struct tcpcb *tp) WEAK;
void tcp_free_sackholes(struct tcpcb *tp) WEAK;
void syncache_clean_tcpcb(struct tcpcb *tp) WEAK;
void tcp_clean_sackreport(struct tcpcb *tp) WEAK;
void syncache_unreach(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
		      uint16_t table, const uint8_t *th) WEAK;
void tcp_twclose(struct tcptw *tw, int reuse) WEAK;
extern int debug_mpsafenet WEAK;
}

namespace {

constexpr int TCB_HASH_DEFAULT = 512;
constexpr int TCP_HDRS = 40;      // IP and TCP headers without options
constexpr int HDR_MBUF = 200;     // what a header mbuf holds
constexpr int PRI_ANY = 10000;
// Smallest advance of the ISN offset per timer tick. At a hundred ticks a second this comes to
// about a million a second.
constexpr uint32_t ISN_TICK_STEP = 10485;

struct inpcbhead tcb;

// The mean with a stored value, or the value when nothing is stored.
uint32_t blend(uint32_t stored, uint32_t value)
{
	// For example, 100 stored and a new 200 give 150, so older connections fade by half with each
	// update.
	return stored != 0 && value != 0 ? (stored + value) / 2 : value;
}

void free_reass(struct tcpcb *tp)
{
	if (tp->reass_queue != nullptr && tcp_reass_flush != nullptr)
		tcp_reass_flush(tp);
}

int mpsafe()
{
	// The address is tested first because the weak variable may not be linked in; reading it then
	// would fault.
	return &debug_mpsafenet != nullptr && debug_mpsafenet ? 1 : 0;
}

} // namespace

extern "C" {

struct tcpstat tcpstat;
struct inpcbinfo tcbinfo;
struct mtx isn_mtx;
struct callout isn_callout;
uma_zone_t tcpcb_zone, sack_hole_zone;
int tcp_mssdflt = 512;
int tcp_do_rfc1323 = 1;
int tcp_send_mssdflt;
int tcp_do_sack = 1;
TUNABLE_INT("net.inet.tcp.sack.enable", &tcp_do_sack);
int path_mtu_discovery = 1;
int tcp_tcbhashsize = TCB_HASH_DEFAULT;
int tcp_keepinit, tcp_keepidle, tcp_keepintvl;
int tcp_keepcnt = 8;
int tcp_maxpersistidle, tcp_msl, tcp_rexmit_min, tcp_rexmit_slop, tcp_delacktime;
int tcp_inflight_rttthresh;
int tcp_isn_reseed_interval;
int tcp_do_tcpdrain = 1;
int tcp_minmss = 216, tcp_do_rfc3390 = 1, tcp_do_rfc1323_paws = 1, tcp_delack_enabled = 1;
int tcp_do_newreno, tcp_do_rfc3042 = 1, tcp_drop_synfin, tcp_log_in_vain, tcp_blackhole;
int tcp_rst_syn_ack, tcp_insecure_rst, tcp_icmp_may_rst = 1, tcp_local_ss_fltsz = 4;
int tcp_ss_fltsz = 1, tcp_bump_retrans = 1, tcp_always_bump_prec;
int tcp_sendspace = 32768, tcp_recvspace = 65536;
int tcp_inflight_enable = 1, tcp_inflight_debug, tcp_inflight_min = 6144;
int tcp_inflight_max = 0x3fffc000, tcp_inflight_stab = 20, tcp_timer_race;
int tcp_always_keepalive = 1, tcp_debug_mode, tcp_rttdflt = 3, tcp_minmssoverload;
int tcp_source_quench = 1;
void (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);
int (*tcp_ip_output)(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags,
		     void *pcb) = ip_output;
// These and the secret are guarded by isn_mtx.
uint32_t isn_offset, isn_offset_old;
uint8_t isn_secret[32];
int isn_last_reseed;

// The connection hash's size: the tunable when it is a power of two.
int tcp_hashsize(int tunable_present, int value)
{
	if (!tunable_present)
		return TCB_HASH_DEFAULT;
	// A power of two has a single bit set, so value & (value - 1) is 0 for 512 but 512 for 768,
	// which falls back to the default.
	if (value <= 0 || (value & (value - 1)) != 0) {
		printf("WARNING: TCB hash size not a power of 2\n");
		return TCB_HASH_DEFAULT;
	}
	return value;
}

// Run by the zone when an item is first set up, not at each allocation, so the lock persists while
// blocks are reused. It may be taken recursively, and two PCB locks may be held at once.
int tcp_inpcb_init(void *mem, int, int)
{
	rw_init_flags(&((struct inpcb *)mem)->inp_lock, "tcpinp", RW_RECURSE | RW_DUPOK);
	return 0;
}

void tcp_init(void)
{
	// Times are kept in ticks, so these defaults can only be computed once hz is known: hz / 10 is
	// 100 ms whatever the tick rate.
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
	// Raised so that layers reserving header space leave enough for IP and TCP; the check below
	// stops the boot if the link header does not fit as well.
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
	// The first call also arms the callout, so the mutex and callout have to be initialised before
	// it.
	tcp_isn_tick(nullptr);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, tcp_fini, nullptr, PRI_ANY);
	// The size comes from the header because the struct is private to the SACK code, which asserts
	// that the two agree.
	sack_hole_zone = uma_zcreate("sackhole", TCP_SACKHOLE_SIZE,
				     nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_INT,
				     UMA_ZONE_NOFREE);
	EVENTHANDLER_REGISTER(maxsockets_change, tcp_zone_change, nullptr, PRI_ANY);
	// The products IPv4 gives its forwarding-engine tags to tag TCP's
	// handshake segments too.
	tcp_platform_dependent =
	    ip_output_platform_dependent_pfe_tag_handler != nullptr ? tcp_parse_mtag : nullptr;
}

struct tcpcb *tcp_newtcpcb(struct inpcb *inp)
{
	// Zero-filled memory matters here: the reassembly queue, hole list and most counters are taken
	// to be empty without further set-up. Null tells the caller that no record could be had.
	auto *tm = (struct tcpcb_mem *)uma_zalloc(tcpcb_zone, M_NOWAIT | M_ZERO);
	if (tm == nullptr)
		return nullptr;
	struct tcpcb *tp = &tm->tcb;
	tp->max_seg_opts = tp->max_seg = (uint32_t)tcp_mssdflt;
	if (tcp_send_mssdflt)
		tp->offer_mss = (uint32_t)tcp_mssdflt;
	// The five callouts live in the same allocation as the record, which only points at them.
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
	// srtt 0 means no sample yet. rttvar is in sixteenths of a tick, so 12 * hz is 0.75 s, and
	// four times that matches the initial timeout of 3 s.
	tp->rttvar = 12 * hz;
	tp->rto_min = (uint32_t)tcp_rexmit_min;
	tp->rto = 3 * hz;
	// The windows start wide open; tcp_mss lowers cwnd when the connection has a metrics record.
	tp->cwnd = tp->inflight_wnd = tp->ssthresh = TCP_MAXWIN_SHIFTED;
	tp->last_rcv_ticks = tp->bw_start_ticks = ticks;
	tp->keep_idle = tcp_keepidle;
	tp->keep_intvl = tcp_keepintvl;
	tp->keep_count = tcp_keepcnt;
	// With the defaults, 8 probes of 75 s each allow 600 s of silence.
	tp->max_idle = tp->keep_count * tp->keep_intvl;
	inp->inp_ppcb = tp;
	return tp;
}

// Returns tp with the PCB still locked, or null when the PCB held the socket's last protocol
// reference and has been unlocked on the way to freeing it.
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
	// The accept and socket locks come before the PCB lock in order, so the PCB lock is dropped
	// before they are taken. From here neither the PCB nor the record may be touched.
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
		// tcp_output chooses flags by state, so the state has to change first for the peer to get
		// a reset.
		tp->state = TCPS_CLOSED;
		tcp_output(tp);
		tcpstat.drops++;
	} else {
		tcpstat.conn_drops++;
	}
	// A timeout says little; an ICMP error recorded earlier by tcp_notify tells the application
	// why the peer was silent.
	if (error == ETIMEDOUT && tp->soft_error != 0)
		error = tp->soft_error;
	if (struct socket *so = tp->t_inpcb->inp_socket)
		so->so_error = (u_short)error;
	return tcp_close(tp);
}

// A connection's estimates kept in its route clone for the next one.
void tcp_fold_metrics(struct tcpcb *tp, struct rmx_rec *rec, uint32_t sndbuf_hiwat)
{
	// Too few samples would store noise, so short connections leave the metrics alone.
	if (tp->rtt_samples < TCP_RTT_SAMPLES_MIN || rec == nullptr)
		return;
	int h = hz > 0 ? hz : 1;
	if (!(rec->rmx_locks & RMX_LOCK_RTT)) {
		// srtt is in 1/32 ticks and the metric in microseconds. At hz 1000 the factor is 31, so an
		// srtt of 3200, or 100 ms, is stored as 99200 when nothing was there before.
		rec->rmx_rtt = blend(rec->rmx_rtt, (uint32_t)(1000000 / (h * 32)) * (uint32_t)tp->srtt);
		tcpstat.cached_rtt++;
	}
	if (!(rec->rmx_locks & RMX_LOCK_RTTVAR)) {
		rec->rmx_rttvar =
		    blend(rec->rmx_rttvar, (uint32_t)(1000000 / (h * 16)) * (uint32_t)tp->rttvar);
		tcpstat.cached_rttvar++;
	}
	uint32_t s = tp->ssthresh, seg = tp->max_seg != 0 ? tp->max_seg : 1;
	// A first threshold is worth storing only when it lies below half the send pipe, or half the
	// send buffer if the route has no pipe size.
	bool worth = rec->rmx_sendpipe != 0 ? s < rec->rmx_sendpipe / 2 : s < sndbuf_hiwat / 2;
	if ((!(rec->rmx_locks & RMX_LOCK_SSTHRESH) && s != 0 && rec->rmx_ssthresh != 0) || worth) {
		// Stored as whole packets with headers: 10000 bytes at 1460 round to 7 segments, and 7 *
		// 1500 gives 10500.
		uint32_t n = (s + seg / 2) / seg;
		if (n < 2)
			n = 2;
		rec->rmx_ssthresh = blend(rec->rmx_ssthresh, n * (seg + 40));
		tcpstat.cached_ssthresh++;
	}
}

// Takes the record apart in a fixed order: timers, then metrics, then the route they are stored
// in, then the queues and key, and last the memory.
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
	// Route data is a metrics record only when its kind says so; other kinds must not be cast.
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
	if (tp->auth_key != nullptr)
		tcp_freekey(tp->auth_key);
	inp->inp_ppcb = nullptr;
	tp->t_inpcb = nullptr;
	// The cast relies on the tcpcb being the first member of tcpcb_mem.
	uma_zfree(tcpcb_zone, (struct tcpcb_mem *)tp);
}

// Gives back memory under pressure by dropping out-of-order data. The peer still holds that data
// until it is cumulatively acknowledged and will resend it.
void tcp_drain(void)
{
	if (!tcp_do_tcpdrain)
		return;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH (inp, tcbinfo.ipi_listhead, inp_list) {
		// In TIME_WAIT inp_ppcb points to a tcptw, so reading it as a tcpcb would be wrong.
		if (inp->inp_vflag & INP_TIMEWAIT)
			continue;
		INP_WLOCK(inp);
		if (auto *tp = (struct tcpcb *)inp->inp_ppcb) {
			free_reass(tp);
			// The report must go together with the queue, or later acknowledgements would claim
			// data that has been thrown away.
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
	// Zero means never seeded. After that the secret changes only when an interval in seconds is
	// set.
	if (isn_last_reseed == 0 ||
	    (tcp_isn_reseed_interval > 0 &&
	     ticks - isn_last_reseed > tcp_isn_reseed_interval * hz)) {
		// Straight from the entropy source; a short read is topped up
		// rather than left as a guessable tail.
		int got = read_random(isn_secret, sizeof isn_secret);
		if (got < 0)
			got = 0;
		if ((size_t)got < sizeof isn_secret)
			arc4rand(isn_secret + got, sizeof isn_secret - got, 0);
		// At tick 0 a 1 is stored, since 0 would read as never seeded and cause another reseed at
		// the next call.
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
	// The hash is the same for the same four-tuple until the next reseed, so this step of 4096 to
	// 8191 is what sets a reused tuple's numbers apart.
	isn_offset += 4096 + (arc4random() & 0xfff);
	uint32_t isn = word + isn_offset;
	mtx_unlock(&isn_mtx);
	return isn;
}

void tcp_isn_tick(void *)
{
	mtx_lock(&isn_mtx);
	// Raises the offset only if new connections have not already moved it far enough: from 0, an
	// offset of 6000 becomes 10485, while 18000 stays.
	if (isn_offset < isn_offset_old + ISN_TICK_STEP)
		isn_offset = isn_offset_old + ISN_TICK_STEP;
	isn_offset_old = isn_offset;
	mtx_unlock(&isn_mtx);
	// Re-arms itself about every 10 ms; at clock rates below 100 the period is clamped to one
	// tick, as zero would be no delay.
	callout_reset(&isn_callout, hz / 100 > 0 ? hz / 100 : 1, tcp_isn_tick, nullptr);
}

void tcp_fini(void *)
{
	callout_stop(&isn_callout);
}

// Both zones follow maxsockets, because a connection needs a PCB and a record.
void tcp_zone_change(void *)
{
	uma_zone_set_max(tcbinfo.ipi_zone, maxsockets);
	uma_zone_set_max(tcpcb_zone, maxsockets);
	if (tcp_tw_zone_change != nullptr)
		tcp_tw_zone_change();
}

// Copies a listener's offered size and path MTU choice to the new connection before the general
// PCB inheritance.
int tcp_pcbinherit(struct inpcb *listener, struct inpcb *inp)
{
	auto *ltp = (struct tcpcb *)listener->inp_ppcb;
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if (ltp != nullptr && tp != nullptr) {
		tp->offer_mss = ltp->offer_mss;
		// The bit is replaced rather than added, so a listener with discovery off turns it off
		// here too, whatever tcp_newtcpcb set.
		tp->flags = (tp->flags & ~TF_PMTUD) | (ltp->flags & TF_PMTUD);
	}
	in_pcbinherit(listener, inp);
	return 0;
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

// Options, segment sizes and segment authentication.

namespace {

constexpr int LOG_WARNING_PRI = 4;
constexpr uint16_t TABLE_MSS_NONE = 0xffff;
struct qvt_ratelimit_throttle auth_throttle = QVT_RATELIMIT_THROTTLE_INITIALIZER;

bool table_mss_set(const struct tcpcb *tp)
{
	// Both 0 and 0xffff mean that the routing table sets no segment size.
	return tp->table_mss != 0 && tp->table_mss != TABLE_MSS_NONE;
}

// Returns null when there is no route or its data is of another kind; callers then work without
// cached metrics.
struct rmx_rec *route_metrics(struct inpcb *inp)
{
	rtentry_t *rt = inp->inp_route;
	struct rt_data *rd = rt != nullptr ? rt->rt_data : nullptr;
	return rd != nullptr && rd->rd_kind == RMX_KIND ? (struct rmx_rec *)rd : nullptr;
}

int ip_options_len(const struct inpcb *inp)
{
	// The options mbuf starts with an ip_optlist header, so the length comes from ol_len rather
	// than from the mbuf.
	if (inp->inp_options == nullptr)
		return 0;
	return mtod(inp->inp_options, const struct ip_optlist *)->ol_len;
}

uint32_t scope_index(const struct tcpcb *tp)
{
	return tp->scope_ifl_set && tp->scope_ifl_idx != 0 ? tp->scope_ifl_idx : 0;
}

rtb_t *conn_table(struct tcpcb *tp, uint16_t table)
{
	return in_rtb_lookup(AF_INET, tp->t_inpcb, 0, table, scope_index(tp));
}

bool peer_is_local(struct tcpcb *tp, rtb_t *rtb)
{
	uint32_t f = tp->t_inpcb->inp_faddr;
	// Without a table the peer counts as remote, the cautious answer for both the window and the
	// segment size.
	return rtb != nullptr && ip_rtmatch(3, (const uint8_t *)&f, 0, rtb) != nullptr;
}

uint32_t grow_to_segments(uint32_t size, uint32_t seg)
{
	// Rounds up to whole segments in 64 bits so the sum cannot wrap: 32768 at 1448 becomes 33304.
	// The cap at sb_max may leave a size that is no multiple. seg must not be 0.
	uint64_t r = ((uint64_t)size + seg - 1) / seg * seg;
	return r > sb_max ? (uint32_t)sb_max : (uint32_t)r;
}

void size_buffer(struct socket *so, struct sockbuf *sb, uint32_t pipe, int dflt, uint32_t seg,
		 struct tcpcb *tp, bool snd)
{
	SOCKBUF_LOCK(sb);
	// The route's pipe size applies only while the buffer still has the default size, so a size
	// set by the application is kept.
	uint32_t size = sb->sb_hiwat == (u_int)dflt && pipe != 0 ? pipe : sb->sb_hiwat;
	// A send buffer smaller than one segment could never hold a full one, so the segment shrinks
	// to the buffer instead.
	if (snd && size < tp->max_seg) {
		tp->max_seg = size;
	} else if (size > seg || snd) {
		size = grow_to_segments(size, seg);
		// Buffers are only ever enlarged here; a smaller pipe size leaves the reservation as it
		// was.
		if (size > sb->sb_hiwat)
			sbreserve_locked(sb, size, so, nullptr);
	}
	SOCKBUF_UNLOCK(sb);
}

void fill_rtt(struct tcpcb *tp, const struct rmx_rec *rec)
{
	// A connection that has its own measurement is not overwritten by the cache.
	if (tp->srtt != 0 || rec->rmx_rtt == 0)
		return;
	int h = hz > 0 ? hz : 1;
	// A locked metric is taken as an administrator's figure and also sets the lower bound of the
	// timeout, in ticks.
	if (rec->rmx_locks & RMX_LOCK_RTT)
		tp->rto_min = rec->rmx_rtt / (uint32_t)(1000000 / h);
	// Undoes the scaling of tcp_fold_metrics: at hz 1000, 99200 / 31 gives 3200 again.
	tp->srtt = (int32_t)(rec->rmx_rtt / (uint32_t)(1000000 / (32 * h)));
	tp->rtt_best = (uint32_t)tp->srtt + 32;
	tcpstat.used_rtt++;
	if (rec->rmx_rttvar != 0) {
		tp->rttvar = (int32_t)(rec->rmx_rttvar / (uint32_t)(1000000 / (16 * h)));
		tcpstat.used_rttvar++;
	} else {
		tp->rttvar = tp->srtt / 2;
	}
	// With hz 1000, srtt 3200 and no cached variation, rttvar is 1600 and the timeout (800 + 1600)
	// / 2 + 200 = 1400 ticks. It is then held between rto_min and 64 seconds.
	int rto = (tp->srtt / 4 + tp->rttvar) / 2 + tcp_rexmit_slop;
	if (rto < (int)tp->rto_min)
		rto = (int)tp->rto_min;
	tp->rto = rto > 64 * h ? 64 * h : rto;
}

void auth_log(const char *what, const uint8_t *ip, const uint8_t *th, const char *name)
{
	// Bad segments can arrive at any rate, so the throttle keeps them from flooding the log.
	if (!qvt_ratelimit_throttle_allows(&auth_throttle))
		return;
	uint32_t ina;
	memcpy(&ina, ip + 12, 4);
	char src[16];
	inet_ntoa_r(ina, src);
	kern_log(LOG_WARNING_PRI, "tcp_auth_ok: Packet from %s:%d %s %s digest\n", src,
		 be16dec(th), what, name);
}

// Constant-time compare of n bytes.
bool same_bytes(const uint8_t *a, const uint8_t *b, int n)
{
	uint8_t d = 0;
	// Differences are gathered with no early exit, so the time taken does not show how many
	// leading bytes matched.
	for (int i = 0; i < n; i++)
		d |= (uint8_t)(a[i] ^ b[i]);
	return d == 0;
}

// Converts the header's numbers between host and network order. It is its own inverse, so a second
// call restores them.
void swap_numbers(uint8_t *th)
{
	auto *h = (struct tcphdr *)th;
	h->th_seq = __builtin_bswap32(h->th_seq);
	h->th_ack = __builtin_bswap32(h->th_ack);
	h->th_win = __builtin_bswap16(h->th_win);
	h->th_urp = __builtin_bswap16(h->th_urp);
}

// An authentication option's digest is kept, and zeroed in the packet, when
// it fits the record. One too long is skipped, and only records its length
// when no digest is kept: a later one must not give a kept digest its length.
void take_auth_option(struct tcpopt *to, uint8_t *cp, int optlen)
{
	// Kind, length and key id take three bytes. The caller guarantees at least four, so n cannot
	// wrap below 1.
	uint8_t n = (uint8_t)(optlen - 3);
	if (n > sizeof to->to_digest) {
		if (!(to->to_flags & TOF_AUTH))
			to->to_digest_len = n;
		return;
	}
	to->to_digest_len = n;
	to->to_flags |= TOF_AUTH;
	to->to_keyid = cp[2];
	memcpy(to->to_digest, cp + 3, n);
	// The digest is computed over the segment with this field zeroed, so it has to be cleared in
	// the packet before checking.
	memset(cp + 3, 0, n);
}

} // namespace

extern "C" {

void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn)
{
	// Only the flags are cleared. The other fields, to_nsacks among them, keep the caller's values
	// unless their option is present, so the caller should pass a zeroed structure.
	to->to_flags = 0;
	for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
		uint8_t opt = cp[0];
		if (opt == 0)
			break;
		if (opt == 1) {
			// The loop step uses optlen, so it must be set before continue.
			optlen = 1;
			continue;
		}
		if (cnt < 2)
			break;
		optlen = cp[1];
		// A length below 2 would stall the loop and one above cnt would run past the options.
		// Parsing stops there, but options already read still count.
		if (optlen < 2 || optlen > cnt)
			break;
		switch (opt) {
		case 2:
			// Size, scale and SACK permission are negotiated in the handshake, so they are ignored
			// outside a SYN.
			if (optlen == 4 && is_syn) {
				to->to_flags |= TOF_MSS;
				to->to_mss = be16dec(cp + 2);
			}
			break;
		case 3:
			if (optlen == 3 && is_syn) {
				to->to_flags |= TOF_SCALE;
				// A larger shift is clamped, not refused.
				to->to_wscale = cp[2] < TCP_MAX_WINSHIFT ? cp[2] : TCP_MAX_WINSHIFT;
			}
			break;
		case 4:
			if (optlen == 2 && is_syn && tcp_do_sack)
				to->to_flags |= TOF_SACKPERM;
			break;
		case 5:
			// Two bytes of header and 8 for each block: a length of 26 is three blocks, while 25
			// is ignored.
			if (optlen > 2 && (optlen - 2) % 8 == 0) {
				to->to_nsacks = (uint8_t)((optlen - 2) / 8);
				// Points into the received packet, so the blocks can be read only while that mbuf
				// is held.
				to->to_sacks = cp + 2;
				tcpstat.sack_rcv_blocks++;
			}
			break;
		case 8:
			if (optlen == 10) {
				to->to_flags |= TOF_TS;
				to->to_tsval = be32dec(cp + 2);
				to->to_tsecr = be32dec(cp + 6);
				// An echo ahead of our own clock cannot be ours, so it is zeroed to read as no
				// echo. The signed difference handles tick wrap.
				if (to->to_tsecr != 0 && (int32_t)(to->to_tsecr - (uint32_t)ticks) > 0)
					to->to_tsecr = 0;
			}
			break;
		case 19:
			if (optlen == 18) {
				to->to_flags |= TOF_SIGNATURE;
				memcpy(to->to_digest, cp + 2, 16);
			}
			break;
		case 101:
			if (optlen >= 4)
				take_auth_option(to, cp, optlen);
			break;
		default:
			break;
		}
	}
}

// Computes the size to announce to the peer: the MTU of the route's smallest next hop less IP
// options and 40 bytes of headers, so 1500 gives 1460. Without a usable next hop it is the
// default.
int tcp_mssopt(struct tcpcb *tp)
{
	struct inpcb *inp = tp->t_inpcb;
	rtentry_t *rt = inp->inp_route;
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr)
		return tcp_mssdflt;
	rnh_t *nh = rt_get_minmtu_nexthop(rt, rt->rt_nh, conn_table(tp, (uint16_t)inp->inp_rtb_id));
	if (nh == nullptr || nh->rnh_iff == nullptr)
		return tcp_mssdflt;
	return (int)in_ether_iff_mtu(nh->rnh_iff) - ip_options_len(inp) - TCP_HDRS;
}

namespace {

// Two lower limits apply, the tunable one and then a fixed one, so the tunable cannot be set low
// enough to allow tiny segments.
int offer_floor(int offer)
{
	int m = offer < tcp_minmss ? tcp_minmss : offer;
	return m < TCP_MINMSS_FLOOR ? TCP_MINMSS_FLOOR : m;
}

// Without metrics the sizes stay as they are, but never above what the
// peer said it takes (an on-link peer has no metrics record).
void clamp_to_offer(struct tcpcb *tp, int offer)
{
	if (offer <= 0)
		return;
	uint32_t m = (uint32_t)offer_floor(offer);
	tp->peer_mss = m;
	if (tp->max_seg_opts <= m)
		return;
	// Keeps the room already set aside for options: 1460 and 1448 with an offer of 536 become 536
	// and 524.
	uint32_t opts = tp->max_seg_opts - tp->max_seg;
	tp->max_seg_opts = m;
	tp->max_seg = m > opts ? m - opts : m;
}

} // namespace

// Settles sizes, buffers, timers and first window from the peer's offer. An offer of -1 means none
// has been seen yet and uses the one cached for the route; 0 means the peer named no size.
void tcp_mss(struct tcpcb *tp, int offer)
{
	struct inpcb *inp = tp->t_inpcb;
	if (inp->inp_route == nullptr) {
		tp->max_seg = tp->max_seg_opts = (uint32_t)tcp_mssdflt;
		clamp_to_offer(tp, offer);
		return;
	}
	struct rmx_rec *rec = route_metrics(inp);
	if (rec == nullptr) {
		clamp_to_offer(tp, offer);
		return;
	}
	// Remembered before offer is replaced: tcp_set_maxseg must reserve timestamp space on the
	// strength of our request alone while the peer has not answered.
	int was_cached = offer == -1;
	if (offer == -1)
		offer = (int)rec->rmx_mss;
	if (table_mss_set(tp)) {
		tp->offer_mss = tp->table_mss + 80u;
		if (offer == 0)
			offer = tp->table_mss;
	}
	int m = offer == 0 ? tcp_mssdflt : offer_floor(offer);
	// Cached so that the next connection over this route can start from it with -1.
	rec->rmx_mss = (uint32_t)m;
	tp->peer_mss = (uint32_t)m;
	tcp_set_maxseg(tp, was_cached);
	fill_rtt(tp, rec);
	if (struct socket *so = inp->inp_socket) {
		// The send buffer goes first because it may lower max_seg, and the receive buffer is then
		// rounded to that value.
		size_buffer(so, &so->so_snd, rec->rmx_sendpipe, tcp_sendspace, tp->max_seg, tp, true);
		size_buffer(so, &so->so_rcv, rec->rmx_recvpipe, tcp_recvspace, tp->max_seg, tp, false);
	}
	// The initial window from the peer's offer, but never from more than
	// this side will send in a segment: a large offer would otherwise
	// open a window of tens of segments.
	uint32_t seg = (uint32_t)m < tp->max_seg_opts ? (uint32_t)m : tp->max_seg_opts;
	if (tcp_do_rfc3390) {
		// min(4 * seg, max(2 * seg, 4380)): a segment of 536 gives 2144, 1460 gives 4380 and 4000
		// gives 8000.
		uint32_t lo = 2 * seg > 4380 ? 2 * seg : 4380;
		tp->cwnd = 4 * seg < lo ? 4 * seg : lo;
	} else {
		int n = peer_is_local(tp, conn_table(tp, 0)) ? tcp_local_ss_fltsz : tcp_ss_fltsz;
		tp->cwnd = tp->max_seg * (uint32_t)n;
	}
	if (rec->rmx_ssthresh != 0) {
		// Never below two segments, so that slow start is not cut off at once by a stale small
		// value.
		tp->ssthresh = rec->rmx_ssthresh > 2 * tp->max_seg ? rec->rmx_ssthresh : 2 * tp->max_seg;
		tcpstat.used_ssthresh++;
	}
}

// Recomputes the digest over the received segment and returns 1 on a match, 0 on a mismatch or
// when it cannot be computed.
int tcp_digest_ok(struct mbuf *m, const uint8_t *ip, uint8_t *th, int tlen, int hdrlen,
		  struct tcpopt *to, void *key, int kind)
{
	uint8_t res[16];
	// Input has already put these fields in host order, while the peer signed them in network
	// order. They are swapped back before the result is looked at, so each path returns the header
	// unchanged.
	swap_numbers(th);
	int r = tcp_compute_digest(m, ip, th, tlen, hdrlen, res, key, kind);
	swap_numbers(th);
	if (r != 0)
		return 0;
	// Our digests are 16 bytes: an authentication digest of another
	// length cannot match.
	int n = kind == 101 ? to->to_digest_len : 16;
	return n == 16 && same_bytes(res, to->to_digest, 16);
}

int tcp_auth_ok(struct mbuf *m, const uint8_t *ip, uint8_t *th, struct tcpopt *to, int tlen,
		int hdrlen, uint32_t tflags, uint32_t oflags, void *key)
{
	// Either the connection or the segment can select MD5. A segment with an MD5 option on a
	// connection that expects AUTH is thus judged as MD5, not required but present, and refused.
	bool md5 = (tflags & TF_MD5_DIGEST) || (oflags & TOF_SIGNATURE);
	const char *name = md5 ? "MD5" : "AUTH";
	bool required = md5 ? (tflags & TF_MD5_DIGEST) != 0 : (tflags & TF_AUTH_DIGEST) != 0;
	bool present = md5 ? (oflags & TOF_SIGNATURE) != 0 : (oflags & TOF_AUTH) != 0;
	if (required && present) {
		if (tcp_digest_ok(m, ip, th, tlen, hdrlen, to, key, md5 ? 19 : 101) == 1)
			return 1;
		auth_log("wrong", ip, th, name);
		return 0;
	}
	if (required) {
		auth_log("missing", ip, th, name);
		return 0;
	}
	// An unrequested digest is refused too, since there is no agreed key to check it against.
	if (present) {
		auth_log("unexpectedly has", ip, th, name);
		return 0;
	}
	return 1;
}

} // extern "C"

SYSCTL_INT(_net_inet_tcp, 5, rttdflt, CTLFLAG_RW, &tcp_rttdflt, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmssoverload, CTLFLAG_RW, &tcp_minmssoverload, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, minmss, CTLFLAG_RW, &tcp_minmss, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3390, CTLFLAG_RW, &tcp_do_rfc3390, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc1323_paws, CTLFLAG_RW, &tcp_do_rfc1323_paws, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, delayed_ack, CTLFLAG_RW, &tcp_delack_enabled, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, newreno, CTLFLAG_RW, &tcp_do_newreno, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, rfc3042, CTLFLAG_RW, &tcp_do_rfc3042, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, drop_synfin, CTLFLAG_RW, &tcp_drop_synfin, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &path_mtu_discovery, 0,
	   "New connections discover the path MTU");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, log_in_vain, CTLFLAG_RW, &tcp_log_in_vain, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, blackhole, CTLFLAG_RW, &tcp_blackhole, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, tcp_rst_syn_ack, CTLFLAG_RW, &tcp_rst_syn_ack, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, insecure_rst, CTLFLAG_RW, &tcp_insecure_rst, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, icmp_may_rst, CTLFLAG_RW, &tcp_icmp_may_rst, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, source_quench, CTLFLAG_RW, &tcp_source_quench, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, local_slowstart_flightsize, CTLFLAG_RW, &tcp_local_ss_fltsz,
	   0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, slowstart_flightsize, CTLFLAG_RW, &tcp_ss_fltsz, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, bump_retrans, CTLFLAG_RW, &tcp_bump_retrans, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_bump_ip_prec_internet_control, CTLFLAG_RW,
	   &tcp_always_bump_prec, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, always_keepalive, CTLFLAG_RW, &tcp_always_keepalive, 0, "");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, debug_mode, CTLFLAG_RW, &tcp_debug_mode, 0,
	   "TCP debug during chassis debug");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, timer_race, CTLFLAG_RD, &tcp_timer_race, 0, "");
SYSCTL_INT(_net_inet_tcp, 8, sendspace, CTLFLAG_RW, &tcp_sendspace, 0, "");
SYSCTL_INT(_net_inet_tcp, 9, recvspace, CTLFLAG_RW, &tcp_recvspace, 0, "");
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, inflight, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, enable, CTLFLAG_RW, &tcp_inflight_enable, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, debug, CTLFLAG_RW, &tcp_inflight_debug, 0, "");
SYSCTL_PROC(_net_inet_tcp_inflight, OID_AUTO, rttthresh, CTLTYPE_INT | CTLFLAG_RW,
	    &tcp_inflight_rttthresh, 0, sysctl_msec_to_ticks, "I", "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, min, CTLFLAG_RW, &tcp_inflight_min, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, max, CTLFLAG_RW, &tcp_inflight_max, 0, "");
SYSCTL_INT(_net_inet_tcp_inflight, OID_AUTO, stab, CTLFLAG_RW, &tcp_inflight_stab, 0, "");

// Responses, resets, ICMP errors, segment sizes, the in-flight limit and
// the connection list.

namespace {

constexpr int IP_HDR = 20;
constexpr int TH_HDR = 20;
constexpr int SIG_OPTLEN = 20;   // NOP, NOP, kind 19 and its 16-byte digest
constexpr int TEMPLATE_TCP_OFF = 40;
constexpr uint32_t M_BMCAST_FLAG = 0x100;
constexpr int LOG_NOTICE_PRI = 5;
constexpr int PRC_HOSTDEAD = 6;
// Matches the length of inetctlerrmap, which tcp_ctlinput indexes after checking against this
// bound.
constexpr int PRC_NCMDS = 22;
constexpr int MTU_FLOOR = 296;
constexpr int XSO_PROTO_OFF = 20;

bool group_addr(uint32_t a)
{
	// The address is in network order. After conversion a top nibble of 0xe is multicast, 224 to
	// 239 in the first byte, and all ones is the broadcast address.
	uint32_t h = in_htonl(a);
	return (h >> 28) == 0xe || h == 0xffffffffu;
}

uint32_t recv_window(const struct socket *so)
{
	return so != nullptr ? sb_room(&so->so_rcv) : 0;
}

// The IPv4 header of a response built from a template (and the PCB's
// options): IP header, options, TCP header, on a 4-byte boundary at the
// end of a fresh header mbuf.
struct mbuf *response_from_template(struct inpcb *inp, const uint8_t *ip, const uint8_t *th,
				    int *optlenp, int room)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	const struct ip_optlist *ol =
	    inp != nullptr && inp->inp_options != nullptr
		? mtod(inp->inp_options, const struct ip_optlist *) : nullptr;
	int optlen = ol != nullptr ? ol->ol_len : 0;
	int len = IP_HDR + optlen + TH_HDR;
	// Places the packet so that room bytes stay free behind it for the signature. Rounding down to
	// 4 can only add to that space: 40 bytes with a room of 20 start at least 60 before the end.
	m->m_data = (caddr_t)(((uintptr_t)m->m_pktdat + MHLEN - len - room) & ~(uintptr_t)3);
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, ip, IP_HDR);
	if (optlen > 0)
		memcpy(p + IP_HDR, ol->ol_opts, (size_t)optlen);
	memcpy(p + IP_HDR + optlen, th, TH_HDR);
	m->m_len = m->m_pkthdr.len = len;
	*optlenp = optlen;
	return m;
}

// Turns a received segment around in its own first mbuf.
struct mbuf *response_in_place(struct mbuf *m, uint8_t *ip, uint8_t *th)
{
	// A response carries no data, so the rest of the chain is released before the headers are
	// reused.
	m_freem(m->m_next);
	m->m_next = nullptr;
	m->m_data = (caddr_t)ip;
	uint8_t a[4];
	memcpy(a, ip + 12, 4);
	memcpy(ip + 12, ip + 16, 4);
	memcpy(ip + 16, a, 4);
	uint8_t *nth = ip + IP_HDR;
	// With IP options the TCP header sits further on. Only its first 4 bytes, the ports, are
	// moved, as tcp_respond writes all the other fields.
	if (nth != th)
		memcpy(nth, th, 4);
	uint8_t p[2];
	memcpy(p, nth, 2);
	memcpy(nth, nth + 2, 2);
	memcpy(nth + 2, p, 2);
	m->m_len = IP_HDR + TH_HDR;
	m->m_pkthdr.len = m->m_len;
	return m;
}

// A turned-around segment to be signed needs the option's room behind
// its 40 bytes; a received packet's mbuf may not have it.
struct mbuf *room_behind(struct mbuf *m, int room)
{
	// With a room of 0 this holds at once, so unsigned responses are never moved or copied.
	if (m_trailingspace(m) >= room)
		return m;
	// The space is there but in front, so the 40 bytes slide to the start of the storage.
	if (m_leadingspace(m) + m_trailingspace(m) >= room) {
		caddr_t start = m_storage_start(m);
		memmove(start, m->m_data, (size_t)m->m_len);
		m->m_data = start;
		return m;
	}
	// The old mbuf is released whether or not the copy could be made, so the caller only has to
	// check for null.
	struct mbuf *n = m_gethdr(M_NOWAIT, MT_DATA);
	if (n != nullptr) {
		memcpy(mtod(n, uint8_t *), mtod(m, uint8_t *), (size_t)m->m_len);
		n->m_len = n->m_pkthdr.len = m->m_len;
	}
	m_freem(m);
	return n;
}

// The key a response is signed with: the connection's own, or for a
// segment answered without one, the key of its addresses (the peer drops
// an unsigned reset of a signed connection). *held tells the caller to
// release it.
void *response_key(struct tcpcb *tp, const struct mbuf *m, const uint8_t *ip, bool *held)
{
	*held = false;
	// A listener holds no key: its resets answer segments of no
	// connection, signed or not by the pair's key like those of no socket.
	if (tp != nullptr && tp->state != TCPS_LISTEN)
		return (tp->flags & TF_MD5_DIGEST) ? tp->auth_key : nullptr;
	if (m == nullptr)
		return nullptr;
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	uint32_t src, dst;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	// The received destination is our side, so it goes first and the sender second.
	void *key = tcp_getkey(iff != nullptr ? iff->iff_table_id : 0, dst, src);
	*held = key != nullptr;
	return key;
}

// Appends the signature option to a 40-byte response and signs it.
void sign_response(struct mbuf *m, uint8_t *ip, int optlen, void *key)
{
	// Signs last of all the header fields: the lengths are raised and the digest area zeroed
	// beforehand, because both enter the digest.
	uint8_t *t = ip + IP_HDR + optlen;
	const uint8_t head[4] = {1, 1, 19, 18};
	memcpy(t + TH_HDR, head, 4);
	memset(t + TH_HDR + 4, 0, 16);
	m->m_len += SIG_OPTLEN;
	m->m_pkthdr.len += SIG_OPTLEN;
	// The header length is kept in words of 4 bytes in the upper nibble: 40 bytes are 10 words,
	// 0xa0.
	t[12] = (uint8_t)(((TH_HDR + SIG_OPTLEN) / 4) << 4);
	tcp_compute_digest(m, ip, t, TH_HDR + SIG_OPTLEN, m->m_pkthdr.len, t + TH_HDR + 4, key, 0);
}

rtb_t *arrival_table(const struct mbuf *m)
{
	iff_t *iff = ip_ifl_family(m->m_pkthdr.rcvif);
	return iff != nullptr ? rt_table_get(AF_INET, iff->iff_table_id) : nullptr;
}

// Exchanges the destination with the address srcroute bytes into the options, so the packet is
// sent to the one stored there and the original destination travels in the option.
void swap_source_route(uint8_t *ip, int srcroute)
{
	uint8_t a[4];
	memcpy(a, ip + 16, 4);
	memcpy(ip + 16, ip + IP_HDR + srcroute, 4);
	memcpy(ip + IP_HDR + srcroute, a, 4);
}

bool seq_quoted(const struct tcpcb *tp, const uint8_t *ip)
{
	// ICMP quotes the packet we sent, so its sequence number is still in network order and must
	// lie in data that is sent but not acknowledged. With nothing outstanding, no quote passes.
	const uint8_t *th = ip + (ip[0] & 0xf) * 4;
	uint32_t seq = be32dec(th + 4);
	return SEQ_GEQ(seq, tp->snd_una) && SEQ_LT(seq, tp->snd_high);
}

// Lowers the route's MTU for a fragmentation-needed message that quoted
// a live connection's data, and only then: the route is shared, and a
// message that no connection vouches for (a sender guessing addresses and
// ports) would shrink the segments of every connection over it.
void icmp_lower_mtu(uint32_t faddr, const struct icmp_ctlarg *ctl)
{
	rtentry_t *rt = ip_rtfind((const uint8_t *)&faddr, 13, 0, 11, 0, ctl->ic_rtb);
	struct rt_data *rd = rt != nullptr ? rt->rt_data : nullptr;
	if (rd == nullptr || rd->rd_kind != RMX_KIND || rt->rt_nh == nullptr ||
	    rt->rt_nh->rnh_type == RNH_LOCAL)
		return;
	auto *rec = (struct rmx_rec *)rd;
	// Any locked metric on the route keeps ICMP from changing it.
	if (rec->rmx_locks != 0)
		return;
	int mtu = (int)ctl->ic_mtu;
	// Some routers report no MTU; the next smaller common size below the current one is tried
	// instead.
	if (mtu == 0)
		mtu = ip_next_mtu((int)rec->rmx_mtu, 1);
	// An MTU this small is not believed: the value stays and is locked, so later messages leave it
	// alone as well.
	if (mtu < MTU_FLOOR) {
		rec->rmx_locks |= RMX_LOCK_MTU;
	} else if ((uint32_t)mtu < rec->rmx_mtu) {
		kern_log(LOG_NOTICE_PRI, "MTU for %s reduced to %d\n", inet_ntoa(faddr), mtu);
		rec->rmx_mtu = (uint32_t)mtu;
		// Tells tcp_set_maxseg to keep this value instead of returning to the larger interface
		// MTU.
		rec->rmx_flags |= RMX_MTU_ICMP;
		rec->rmx_lastuse = (uint32_t)time_uptime;
	}
}

// Chooses the handler for each PCB. Dropping a connection in SYN_SENT needs both the tunable and a
// quoted segment; without them the error is only recorded.
struct inpcb *(*ctl_notify(int cmd, bool inner))(struct inpcb *, int)
{
	if (cmd == PRC_MSGSIZE)
		return tcp_mtudisc;
	if ((cmd == PRC_UNREACH_PORT || cmd == PRC_TIMXCEED_INTRANS || cmd == PRC_UNREACH_ADMIN_PROHIB) &&
	    tcp_icmp_may_rst && inner)
		return tcp_drop_syn_sent;
	return tcp_notify;
}

void ctl_one(int cmd, uint32_t faddr, const struct icmp_ctlarg *ctl, int error)
{
	const uint8_t *ip = ctl->ic_ip;
	const uint8_t *th = ip + (ip[0] & 0xf) * 4;
	uint32_t laddr;
	uint16_t lport, fport;
	// The quoted packet is one of ours, so its source address and port are the local side.
	memcpy(&laddr, ip + 12, 4);
	memcpy(&lport, th, 2);
	memcpy(&fport, th + 2, 2);
	uint16_t table = ctl->ic_rtb != nullptr ? ctl->ic_rtb->rtb_id : 0;
	// Held for writing because the handler may drop the connection and remove its PCB.
	INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, faddr, fport, laddr, lport, table, 0);
	if (inp == nullptr) {
		// No PCB matches, but the segment may belong to a handshake that still lives in the
		// syncache.
		if (syncache_unreach != nullptr)
			syncache_unreach(faddr, fport, laddr, lport, table, th);
		tcpstat.icmp_no_pcb++;
		INP_INFO_WUNLOCK(&tcbinfo);
		return;
	}
	INP_WLOCK(inp);
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if (!(inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) && inp->inp_socket != nullptr &&
	    tp != nullptr && seq_quoted(tp, ip)) {
		// The route has to change first, since tcp_mtudisc computes the new segment size from it.
		if (cmd == PRC_MSGSIZE)
			icmp_lower_mtu(faddr, ctl);
		inp = ctl_notify(cmd, true)(inp, error);
	}
	// A null result means the handler dropped the connection and its lock is already released.
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
}

} // namespace

extern "C" {

const uint8_t tcp_outflags[11] = {0x14, 0x00, 0x02, 0x12, 0x10, 0x10, 0x11, 0x11, 0x11, 0x10, 0x10};
const int tcp_backoff[13] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 512, 512, 512};
// Indexed by command; a 0 makes tcp_ctlinput ignore that command.
const uint8_t inetctlerrmap[22] = {0,  0,  0,  0,  0,  EMSGSIZE, EHOSTDOWN, EHOSTUNREACH,
				   EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED,
				   EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, EHOSTUNREACH, 0,
				   ENOPROTOOPT, ECONNREFUSED};

uint32_t tcp_pseudo_sum(uint32_t src, uint32_t dst, uint16_t len)
{
	return in_pseudo_sum(src, dst, IPPROTO_TCP, len);
}

// Fills IP and TCP headers with the fields that stay constant over a connection, for use as a
// template. The two headers need not be adjacent.
void tcpip_fillheaders(struct inpcb *inp, uint8_t *ip, struct tcphdr *th)
{
	memset(ip, 0, IP_HDR);
	ip[0] = 0x45;
	ip[1] = inp->inp_ip_tos;
	ip[8] = inp->inp_ip_ttl;
	ip[9] = IPPROTO_TCP;
	memcpy(ip + 12, &inp->inp_laddr, 4);
	memcpy(ip + 16, &inp->inp_faddr, 4);
	uint32_t s = tcp_pseudo_sum(inp->inp_laddr, inp->inp_faddr, 0);
	// Two folds are needed to reach 16 bits, as the first can carry: 0x2fffe gives 0x10000, and
	// the second brings it to 1.
	s = (s >> 16) + (s & 0xffff);
	s += s >> 16;
	uint16_t w = (uint16_t)s;
	memcpy(ip + 10, &w, 2);
	memset(th, 0, sizeof *th);
	th->th_sport = inp->inp_lport;
	th->th_dport = inp->inp_fport;
	th->th_off = 0x50;
}

// Returns the template's address inside an mbuf that the caller owns through mp. The TCP header
// starts at offset 40, not directly behind the IP header.
uint8_t *tcpip_maketemplate(struct inpcb *inp, struct mbuf **mp)
{
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	*mp = m;
	if (m == nullptr)
		return nullptr;
	m->m_len = TEMPLATE_TCP_OFF + TH_HDR;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)m->m_len);
	tcpip_fillheaders(inp, p, (struct tcphdr *)(p + TEMPLATE_TCP_OFF));
	return p;
}

// Builds and sends a segment without data. With m null it makes a bare acknowledgement from the
// template in ip and th; otherwise it takes over m, a received segment, and turns it around. tp
// may be null when there is no connection.
int tcp_respond(struct tcpcb *tp, uint8_t *ip, struct tcphdr *th, struct mbuf *m, uint32_t ack,
		uint32_t seq, int flags)
{
	struct inpcb *inp = tp != nullptr ? tp->t_inpcb : nullptr;
	uint32_t win = 0;
	rtentry_t *rt = inp != nullptr ? inp->inp_route : nullptr;
	if (tp != nullptr && !(flags & TH_RST)) {
		// Capped at what the 16-bit field can express with the connection's scale: a shift of 2
		// allows 65535 * 4. Resets keep a window of 0.
		win = recv_window(inp->inp_socket);
		uint32_t cap = (uint32_t)TCP_MAXWIN << tp->rcv_wind_shift;
		win = win > cap ? cap : win;
	}
	int optlen = 0;
	rtb_t *rtb = nullptr;
	bool held;
	// Must come before the mbuf is turned around, as it reads the original addresses and arrival
	// interface.
	void *key = response_key(tp, m, ip, &held);
	int room = key != nullptr ? SIG_OPTLEN : 0;
	if (m == nullptr) {
		m = response_from_template(inp, ip, (const uint8_t *)th, &optlen, room);
		flags = TH_ACK;
	} else {
		// Also read before room_behind, whose copy does not carry the arrival interface.
		if (tp == nullptr)
			rtb = arrival_table(m);
		m = room_behind(response_in_place(m, ip, (uint8_t *)th), room);
	}
	if (m == nullptr) {
		if (held)
			tcp_freekey(key);
		return ENOBUFS;
	}
	// The headers may have moved to another place or another mbuf, so the old pointers are
	// dropped.
	ip = mtod(m, uint8_t *);
	m->m_pkthdr.rcvif = 0;
	m->m_pkthdr.ifl_out = 0;
	const struct ip_optlist *ol =
	    optlen > 0 ? mtod(inp->inp_options, const struct ip_optlist *) : nullptr;
	if (ol != nullptr && ol->ol_srcroute != 0) {
		swap_source_route(ip, ol->ol_srcroute);
		// The cached route leads to the final destination, no longer the address the packet is
		// sent to.
		rt = nullptr;
	}
	uint8_t *t = ip + IP_HDR + optlen;
	be32enc(t + 4, seq);
	be32enc(t + 8, ack);
	t[12] = 0x50;
	t[13] = (uint8_t)flags;
	be16enc(t + 14, (uint16_t)(tp != nullptr ? win >> tp->rcv_wind_shift : win));
	// Checksum and urgent pointer are zero while the digest and then the checksum are computed.
	t[16] = t[17] = t[18] = t[19] = 0;
	if (flags & (TH_SYN | TH_FIN | TH_RST))
		tcpstat.snd_ctrl++;
	if (flags & TH_RST)
		tcpstat.snd_resets++;
	ip[0] = (uint8_t)(0x40 | (IP_HDR + optlen) / 4);
	ip[1] = inp != nullptr ? inp->inp_ip_tos : 0;
	ip[8] = inp != nullptr ? inp->inp_ip_ttl : (uint8_t)ip_defttl;
	ip[9] = IPPROTO_TCP;
	ip[6] = ip[7] = 0;
	be16enc(ip + 2, (uint16_t)m->m_pkthdr.len);
	uint32_t a, b;
	memcpy(&a, ip + 12, 4);
	memcpy(&b, ip + 16, 4);
	if (key != nullptr) {
		// Signing comes before the checksum, which covers the option as well, and it lengthens the
		// packet, so the IP length is written again.
		sign_response(m, ip, optlen, key);
		be16enc(ip + 2, (uint16_t)m->m_pkthdr.len);
		if (held)
			tcp_freekey(key);
	}
	int tcplen = m->m_pkthdr.len - IP_HDR - optlen;
	u_short s = in_checksum(m, tcplen, IP_HDR + optlen,
				tcp_pseudo_sum(a, b, (uint16_t)tcplen));
	memcpy(t + 16, &s, 2);
	int oflags = 0;
	struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	if (so != nullptr && (so->so_options & SO_DONTROUTE)) {
		rtb = in_rtb_lookup(AF_INET, inp, inp->inp_ifindex, 0, 0);
		oflags = IP_ROUTETOIF;
	}
	return tcp_ip_output(m, rtb, rt, oflags, inp);
}

// Answers a raw IP packet that nothing claimed, with h bytes of IP header and fields still in
// network order. It consumes m on every path.
void tcp_sendreset(struct mbuf *m, int h)
{
	// A failed m_pullup has already freed the chain, so there is nothing left to release.
	if (m->m_len < h + TH_HDR && (m = m_pullup(m, h + TH_HDR)) == nullptr) {
		tcpstat.rcv_short++;
		return;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	int tcplen = be16dec(ip + 2) - h;
	uint32_t src, dst;
	memcpy(&src, ip + 12, 4);
	memcpy(&dst, ip + 16, 4);
	// A damaged segment gets no reset, since its addresses or ports may be wrong.
	if (tcplen < TH_HDR || in_checksum(m, tcplen, h, tcp_pseudo_sum(src, dst, (uint16_t)tcplen))) {
		tcpstat.rcv_bad_sum++;
		m_freem(m);
		return;
	}
	// Drops IP options by sliding the 20-byte header up against TCP. With h = 24 it moves 4 bytes,
	// and m_data and the lengths follow.
	if (h > IP_HDR) {
		memmove(ip + (h - IP_HDR), ip, IP_HDR);
		m->m_data += h - IP_HDR;
		m->m_len -= h - IP_HDR;
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len -= h - IP_HDR;
		ip = mtod(m, uint8_t *);
		ip[0] = 0x45;
	}
	// One packet to a group could otherwise draw a reset from every host on the link.
	if ((m->m_flags & M_BMCAST_FLAG) || group_addr(src) || group_addr(dst)) {
		m_freem(m);
		return;
	}
	int t = (ip[IP_HDR + 12] >> 4) * 4;
	if (t < TH_HDR || t > tcplen) {
		tcpstat.rcv_bad_off++;
		m_freem(m);
		return;
	}
	if (m->m_len < IP_HDR + t && (m = m_pullup(m, IP_HDR + t)) == nullptr) {
		tcpstat.rcv_short++;
		return;
	}
	ip = mtod(m, uint8_t *);
	auto *th = (struct tcphdr *)(ip + IP_HDR);
	uint32_t dlen = (uint32_t)(tcplen - t);
	// A SYN takes one sequence number of its own, so one with seq 1000 and no data is answered
	// with ack 1001.
	if ((th->th_flags & (TH_SYN | TH_ACK)) == TH_SYN)
		dlen++;
	// If the segment had an ACK, the reset takes its sequence number from there, which the peer
	// will accept. Otherwise it must acknowledge the segment to be believed.
	if (th->th_flags & TH_ACK)
		tcp_respond(nullptr, ip, th, m, 0, be32dec(&th->th_ack), TH_RST);
	else
		tcp_respond(nullptr, ip, th, m, be32dec(&th->th_seq) + dlen, 0, TH_RST | TH_ACK);
}

// Records an ICMP error against a connection and drops it only when a handshake is clearly
// failing.
struct inpcb *tcp_notify(struct inpcb *inp, int error)
{
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr)
		return inp;
	// Routes may come back, so an established connection rides these errors out without even
	// noting them.
	if (tp->state == TCPS_ESTABLISHED &&
	    (error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN))
		return inp;
	// More than three retransmissions and an earlier error are both needed, so a single message
	// cannot end a handshake here.
	if (tp->state < TCPS_ESTABLISHED && tp->rexmt_shift > 3 && tp->soft_error != 0)
		return tcp_drop(tp, error) != nullptr ? inp : nullptr;
	// Kept for tcp_drop, which reports it in place of a plain timeout.
	tp->soft_error = error;
	return inp;
}

// Fails a connection attempt at once. In any other state the error is ignored, so established
// connections are not affected.
struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error)
{
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr ||
	    tp->state != TCPS_SYN_SENT)
		return inp;
	return tcp_drop(tp, error) != nullptr ? inp : nullptr;
}

// Recomputes the segment size after the route's MTU changed and resends if it did.
struct inpcb *tcp_mtudisc(struct inpcb *inp, int)
{
	auto *tp = (struct tcpcb *)inp->inp_ppcb;
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr)
		return inp;
	uint32_t old = tp->max_seg;
	tcp_msseval(tp);
	if (tp->max_seg != old) {
		tcpstat.mtu_resent++;
		// The timed segment is about to be sent again, and its acknowledgement could belong to
		// either copy, so the measurement is abandoned.
		tp->rtt_start_ticks = 0;
		// Segments of the old size were probably dropped on the path, so sending restarts at the
		// first unacknowledged byte without waiting for the timer.
		tp->snd_nxt = tp->snd_una;
		tcp_output(tp);
	}
	return inp;
}

void tcp_ctlinput(int cmd, struct sockaddr *sa, void *vip)
{
	if (sa == nullptr || sa->sa_family != AF_INET || cmd < 0 || cmd >= PRC_NCMDS)
		return;
	uint32_t faddr;
	memcpy(&faddr, ((struct sockaddr_in *)sa)->sin_addr, 4);
	if (faddr == 0)
		return;
	int error = inetctlerrmap[cmd];
	if (error == 0)
		return;
	auto *ctl = (const struct icmp_ctlarg *)vip;
	if (cmd == PRC_HOSTDEAD || ctl == nullptr || ctl->ic_ip == nullptr) {
		// Without a quoted segment no connection vouches for the message,
		// so a route's MTU is left alone.
		in_pcbnotifyall(&tcbinfo, faddr, error, ctl_notify(cmd, false));
		return;
	}
	ctl_one(cmd, faddr, ctl, error);
}

// Derives both sizes: max_seg_opts counts TCP options and max_seg only the data. syn is non-zero
// while the peer's answer about timestamps is still outstanding.
void tcp_set_maxseg(struct tcpcb *tp, int syn)
{
	struct inpcb *inp = tp->t_inpcb;
	rtentry_t *rt = inp->inp_route;
	struct rmx_rec *rec = route_metrics(inp);
	uint32_t m = 0;
	if (rt != nullptr && rec != nullptr) {
		rtb_t *rtb = conn_table(tp, (uint16_t)inp->inp_rtb_id);
		rnh_t *nh = rt->rt_nh != nullptr ? rt_get_minmtu_nexthop(rt, rt->rt_nh, rtb) : nullptr;
		uint32_t fam = nh != nullptr && nh->rnh_iff != nullptr ? in_ether_iff_mtu(nh->rnh_iff) : 0;
		if (rec->rmx_mtu == 0) {
			rec->rmx_mtu = m = fam;
		} else {
			m = rec->rmx_mtu;
			// The interface MTU wins when it is smaller or when the stored one did not come from
			// ICMP. With an interface at 1500, a stored 1400 stays only if RMX_MTU_ICMP is set.
			if (fam != 0 && (m > fam || !(rec->rmx_flags & RMX_MTU_ICMP)))
				rec->rmx_mtu = m = fam;
		}
	}
	uint32_t s;
	if (m != 0) {
		uint32_t ol = (uint32_t)ip_options_len(inp);
		if (m > ol)
			m -= ol;
		s = m > 40 ? m - 40 : 0;
		// A configured offer caps the size. Without one, and without path MTU discovery, a remote
		// peer gets the default, as nothing would report a segment too big for the path.
		if (tp->offer_mss != 0)
			s = s < tp->offer_mss ? s : tp->offer_mss;
		else if (!(tp->flags & TF_PMTUD) && s > (uint32_t)tcp_mssdflt &&
			 !peer_is_local(tp, conn_table(tp, (uint16_t)inp->inp_rtb_id)))
			s = (uint32_t)tcp_mssdflt;
	} else {
		s = tp->offer_mss != 0 ? tp->offer_mss : (uint32_t)tcp_mssdflt;
	}
	if (tp->peer_mss != 0) {
		uint32_t limit = tp->peer_mss + (table_mss_set(tp) ? 80 : 0);
		if (s > limit)
			s = tp->peer_mss;
	}
	tp->max_seg_opts = s > TCP_MINMSS_FLOOR ? s : TCP_MINMSS_FLOOR;
	uint32_t seg = tp->max_seg_opts;
	// Timestamps take 12 bytes and a signature 20, so 1460 leaves 1448, or 1428 with both.
	if ((tp->flags & (TF_REQ_TSTMP | TF_NOOPT)) == TF_REQ_TSTMP &&
	    (syn || (tp->flags & TF_RCVD_TSTMP)))
		seg -= 12;
	if ((tp->flags & TF_MD5_DIGEST) && !(tp->flags & TF_NOOPT))
		seg -= 20;
	// Large segments are cut to a multiple of 2048: 8948 becomes 8192.
	if (seg > 2048)
		seg &= ~2047u;
	if (table_mss_set(tp) && tp->table_mss < seg)
		seg = tp->table_mss;
	tp->max_seg = seg;
}

void tcp_msseval(struct tcpcb *tp)
{
	tcp_set_maxseg(tp, 0);
	struct socket *so = tp->t_inpcb->inp_socket;
	// Applied after the computation, as tcp_set_maxseg knows nothing of the socket and may have
	// raised the size above its send buffer.
	if (so != nullptr && so->so_snd.sb_hiwat < tp->max_seg)
		tp->max_seg = so->so_snd.sb_hiwat;
}

namespace {

// Bytes in flight over the mean of srtt and rtt_best (ticks x 32), in 64
// bits; a product beyond them is as large as any cap.
int64_t bandwidth_delay(int64_t est, const struct tcpcb *tp)
{
	// With 1000000 bytes a second and both times at 3200, which is 100 ms at hz 1000, the result
	// is 100000 bytes.
	int64_t half = ((int64_t)tp->srtt + tp->rtt_best) / 2;
	if (half > 0 && est > INT64_MAX / half)
		return INT64_MAX / 2;
	return est * half / (hz * 32);
}

} // namespace

// Estimates the bandwidth from acknowledged bytes per tick and limits the data in flight to about
// what the path holds, so that queues stay short.
void tcp_xmit_bandwidth_limit(struct tcpcb *tp, uint32_t ack)
{
	static int last_print;
	// On very short round trips the tick is too coarse to measure with, so the limit is lifted and
	// the estimate starts over.
	if (!tcp_inflight_enable || tp->rtt_low < tcp_inflight_rttthresh) {
		tp->inflight_wnd = TCP_MAXWIN_SHIFTED;
		tp->bandwidth_est = 0;
		return;
	}
	// No time has passed, and the division below needs a non-zero interval.
	if (ticks == tp->bw_start_ticks)
		return;
	int32_t elapsed = (int32_t)((uint32_t)ticks - (uint32_t)tp->bw_start_ticks);
	// 14600 bytes acknowledged over 10 ticks at hz 1000 are 1460000 bytes a second.
	int64_t bw = (int64_t)(int32_t)(ack - tp->bw_seq) * hz / elapsed;
	tp->bw_start_ticks = ticks;
	tp->bw_seq = ack;
	if (ticks == 0 || bw < 0)
		return;
	// Moving average in which a new sample weighs one sixteenth.
	int64_t est = (15 * (int64_t)tp->bandwidth_est + bw) >> 4;
	tp->bandwidth_est = (uint32_t)est;
	// The stab value is in tenths of a segment: the default 20 adds two segments, enough to notice
	// when more bandwidth appears.
	int64_t w = bandwidth_delay(est, tp) + (int64_t)tp->max_seg * tcp_inflight_stab / 10;
	if (tcp_inflight_debug > 0 &&
	    (int32_t)((uint32_t)ticks - (uint32_t)last_print) >= hz / tcp_inflight_debug) {
		last_print = ticks;
		printf("%p bw %ld rttbest %d srtt %d bwnd %ld\n", (void *)tp, (long)est,
		       (int)tp->rtt_best, tp->srtt, (long)w);
	}
	if (w < tcp_inflight_min)
		w = tcp_inflight_min;
	if ((uint64_t)w > (uint32_t)tcp_inflight_max)
		w = (uint32_t)tcp_inflight_max;
	// At least two segments stay allowed, even above tcp_inflight_max.
	uint32_t lo = 2 * tp->max_seg;
	tp->inflight_wnd = (uint32_t)w > lo ? (uint32_t)w : lo;
}

} // extern "C"

namespace {

// Whether the reader may see a block: a TIME_WAIT block by its record's
// credential, any other by its socket.
bool pcb_visible(struct ucred *cred, struct inpcb *inp)
{
	if (inp->inp_vflag & INP_TIMEWAIT) {
		auto *tw = (struct tcptw *)inp->inp_ppcb;
		return tw != nullptr && tw->tw_cred != nullptr && cr_cansee(cred, tw->tw_cred) == 0;
	}
	return inp->inp_socket != nullptr && cr_canseesocket(cred, inp->inp_socket) == 0;
}

void fill_xtcpcb(struct xtcpcb *xt, struct inpcb *inp)
{
	// Cleared first so that fields not filled in below reach the reader as zeros and not as old
	// heap contents.
	memset(xt, 0, sizeof *xt);
	xt->xt_len = sizeof *xt;
	memcpy(xt->xt_inp, inp, sizeof xt->xt_inp);
	if (inp->inp_vflag & INP_TIMEWAIT) {
		// The attached record is a tcptw, not a tcpcb, so only the state is written, at the place
		// where readers look for it.
		int32_t st = TCPS_TIME_WAIT;
		memcpy(xt->xt_tp + __builtin_offsetof(struct tcpcb, state), &st, 4);
	} else if (inp->inp_ppcb != nullptr) {
		memcpy(xt->xt_tp, inp->inp_ppcb, sizeof xt->xt_tp);
	}
	if (inp->inp_socket != nullptr) {
		sotoxsocket(inp->inp_socket, (struct xsocket *)xt->xt_socket);
	} else {
		int32_t proto = IPPROTO_TCP;
		memcpy(xt->xt_socket + XSO_PROTO_OFF, &proto, 4);
	}
}

// Writes the closing generation record. A reader that finds it different from the opening one
// knows that the table changed meanwhile.
int pcblist_trailer(struct sysctl_req *req, struct xinpgen *xig)
{
	INP_INFO_RLOCK(&tcbinfo);
	xig->xig_count = tcbinfo.ipi_count;
	xig->xig_gen = tcbinfo.ipi_gencnt;
	xig->xig_sogen = so_gencnt;
	INP_INFO_RUNLOCK(&tcbinfo);
	return SYSCTL_OUT(req, xig, sizeof *xig);
}

int tcp_pcblist(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr == nullptr) {
		// A size probe gets an eighth of slack for connections opened before the real call: 80 are
		// reported as room for 90, plus the two generation records.
		size_t n = tcbinfo.ipi_count;
		req->oldidx = (n + n / 8) * sizeof(struct xtcpcb) + 2 * sizeof(struct xinpgen);
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;
	INP_INFO_RLOCK(&tcbinfo);
	// Blocks with a later generation than this are left out, which keeps the list to one moment.
	uint64_t gencnt = tcbinfo.ipi_gencnt;
	u_int n = tcbinfo.ipi_count;
	INP_INFO_RUNLOCK(&tcbinfo);
	struct xinpgen xig = {sizeof xig, n, gencnt, so_gencnt};
	if (int e = SYSCTL_OUT(req, &xig, sizeof xig))
		return e;
	auto **list = (struct inpcb **)malloc((n > 0 ? n : 1) * sizeof(struct inpcb *), M_TEMP,
					      M_WAITOK);
	if (list == nullptr)
		return ENOMEM;
	u_int i = 0;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	LIST_FOREACH (inp, tcbinfo.ipi_listhead, inp_list) {
		if (i >= n)
			break;
		INP_RLOCK(inp);
		if (inp->inp_gencnt <= gencnt && pcb_visible(req->td->td_ucred, inp)) {
			// The reference keeps the block's memory valid after the table lock is dropped, as the
			// copying out below may sleep.
			in_pcbref(inp);
			list[i++] = inp;
		}
		INP_RUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
	auto *xt = (struct xtcpcb *)malloc(sizeof(struct xtcpcb), M_TEMP, M_WAITOK);
	int error = 0;
	// Runs to the end even after a failed copy, because each reference taken above has to be given
	// back.
	for (u_int k = 0; k < i; k++) {
		inp = list[k];
		INP_WLOCK(inp);
		// The block may have changed between the two passes; a newer generation means it is no
		// longer the one that was listed.
		bool live = inp->inp_gencnt <= gencnt;
		if (live)
			fill_xtcpcb(xt, inp);
		// in_pcbrele returns true when this was the last reference; block and lock are then gone.
		if (!in_pcbrele(inp))
			INP_WUNLOCK(inp);
		if (live)
			error = SYSCTL_OUT(req, xt, sizeof *xt);
	}
	free(xt, M_TEMP);
	free(list, M_TEMP);
	return error == 0 ? pcblist_trailer(req, &xig) : error;
}

// Finds the exact pair in table 0, with the foreign address first. A listener with a wildcard
// address does not match.
struct inpcb *lookup_pair(const struct sockaddr_in *f, const struct sockaddr_in *l)
{
	uint32_t fa, la;
	memcpy(&fa, f->sin_addr, 4);
	memcpy(&la, l->sin_addr, 4);
	return in_pcblookup_hash(&tcbinfo, fa, f->sin_port, la, l->sin_port, 0, 0);
}

int tcp_getcred(SYSCTL_HANDLER_ARGS)
{
	if (int e = priv_check(req->td, PRIV_ROOT))
		return e;
	struct sockaddr_in addrs[2];
	if (int e = SYSCTL_IN(req, addrs, sizeof addrs))
		return e;
	INP_INFO_RLOCK(&tcbinfo);
	// The reader passes the local address first and the foreign one second, the reverse of the
	// order sysctl_drop expects.
	struct inpcb *inp = lookup_pair(&addrs[1], &addrs[0]);
	int error = ENOENT;
	struct xucred xuc;
	if (inp != nullptr) {
		INP_RLOCK(inp);
		if (inp->inp_socket != nullptr) {
			error = cr_canseesocket(req->td->td_ucred, inp->inp_socket);
			// Copied to the stack so that the result can be written out once the locks are
			// released.
			if (error == 0)
				cru2x(inp->inp_socket->so_cred, &xuc);
		}
		INP_RUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&tcbinfo);
	return error == 0 ? SYSCTL_OUT(req, &xuc, sizeof xuc) : error;
}

constexpr int DROP_ADDR_AREA = 128;

// Drops one connection and gives up its lock on every path, either here or inside the function
// that closes it.
void drop_one(struct inpcb *inp)
{
	INP_WLOCK(inp);
	if (inp->inp_vflag & INP_TIMEWAIT) {
		auto *tw = (struct tcptw *)inp->inp_ppcb;
		if (tw != nullptr && tcp_twclose != nullptr) {
			tcp_twclose(tw, 0);
			return;
		}
	} else if (!(inp->inp_vflag & INP_DROPPED) && inp->inp_socket != nullptr &&
		   !(inp->inp_socket->so_options & SO_ACCEPTCONN) && inp->inp_ppcb != nullptr) {
		if (tcp_drop((struct tcpcb *)inp->inp_ppcb, ECONNABORTED) == nullptr)
			return;
	}
	INP_WUNLOCK(inp);
}

// Write-only: takes the foreign and then the local address, each at the start of its own 128-byte
// area, so 256 bytes are required.
int sysctl_drop(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr != nullptr)
		return EINVAL;
	if (req->newptr == nullptr)
		return EPERM;
	if (req->newlen < 2 * DROP_ADDR_AREA)
		return ENOMEM;
	uint8_t area[2 * DROP_ADDR_AREA];
	if (int e = SYSCTL_IN(req, area, sizeof area))
		return e;
	struct sockaddr_in f, l;
	memcpy(&f, area, sizeof f);
	memcpy(&l, area + DROP_ADDR_AREA, sizeof l);
	// The foreign family and both lengths are checked, so that anything not shaped like two IPv4
	// addresses is turned away before the lookup.
	if (f.sin_family != AF_INET || f.sin_len != sizeof f || l.sin_len != sizeof l)
		return EINVAL;
	INP_INFO_WLOCK(&tcbinfo);
	struct inpcb *inp = lookup_pair(&f, &l);
	int error = inp != nullptr ? 0 : ESRCH;
	if (inp != nullptr)
		drop_one(inp);
	INP_INFO_WUNLOCK(&tcbinfo);
	return error;
}

} // namespace

SYSCTL_PROC(_net_inet_tcp, 11, pcblist, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, tcp_pcblist,
	    "S,xtcpcb", "List of active TCP connections");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_PRISON,
	    nullptr, 0, tcp_getcred, "S,xucred", "Get the xucred of a TCP connection");
SYSCTL_PROC(_net_inet_tcp, 15, drop, CTLTYPE_STRUCT | CTLFLAG_WR | CTLFLAG_SKIP, nullptr, 0,
	    sysctl_drop, "", "Drop TCP connection");
