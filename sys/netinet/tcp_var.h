/*
 * Gives TCP's parts one shared set of record layouts, state numbers, flag bits and sequence
 * arithmetic, along with the prototypes they call each other by. A live connection is kept in a
 * tcpcb, allocated together with its five timers, and shrinks to a tcptw in TIME_WAIT. Received
 * segments are described by tcphdr and tcpopt. Counters and connection records are also read from
 * outside as raw bytes, so their layouts are pinned by compile-time asserts. A build with 4-byte
 * pointers checks the pointer-bearing records too; other builds skip those checks.
 */
#pragma once
// TCP's counters, as net.inet.tcp.stats exports them: a reader knows a
// counter only by its place, so the order is fixed; the unnamed words are
// never counted but keep their places.

#include "sys/types.h"
#include "sys/callout.h"
#include "sys/queue.h"

struct inpcb;
struct mbuf;

// Ninety-six 32-bit words with no padding, so a counter's byte offset is its number times 4. A
// counter inserted in the middle would shift those behind it and give readers the wrong values
// under the old places. Counters wrap at 2^32, so rates have to come from unsigned differences
// between two readings.
struct tcpstat {
	uint32_t conn_attempts;           // 0
	uint32_t accepts;                 // 1
	uint32_t connects;                // 2
	uint32_t drops;                   // 3
	uint32_t conn_drops;              // 4
	// Holds place 5, so that the next counter stays at byte 24.
	uint32_t w5;                      // 5
	uint32_t closed;                  // 6
	uint32_t segs_timed;              // 7
	uint32_t rtt_updated;             // 8
	uint32_t delayed_acks;            // 9
	uint32_t timeout_drops;           // 10
	uint32_t rexmt_timeouts;          // 11
	uint32_t persist_timeouts;        // 12
	uint32_t keep_timeouts;           // 13
	uint32_t keep_probes;             // 14
	uint32_t keep_drops;              // 15
	uint32_t snd_total;               // 16
	uint32_t snd_pack;                // 17
	uint32_t snd_byte;                // 18
	uint32_t snd_rexmit_pack;         // 19
	uint32_t snd_rexmit_byte;         // 20
	uint32_t snd_rexmit_bad;          // 21
	uint32_t snd_acks;                // 22
	uint32_t snd_probe;               // 23
	uint32_t snd_urg;                 // 24
	uint32_t snd_winup;               // 25
	uint32_t snd_ctrl;                // 26
	uint32_t rcv_total;               // 27
	uint32_t rcv_pack;                // 28
	uint32_t rcv_byte;                // 29
	uint32_t rcv_bad_sum;             // 30
	uint32_t rcv_bad_off;             // 31
	uint32_t rcv_mem_drop;            // 32
	uint32_t rcv_short;               // 33
	uint32_t rcv_dup_pack;            // 34
	uint32_t rcv_dup_byte;            // 35
	uint32_t rcv_part_dup_pack;       // 36
	uint32_t rcv_part_dup_byte;       // 37
	uint32_t rcv_oo_pack;             // 38
	uint32_t rcv_oo_byte;             // 39
	uint32_t rcv_pack_after_win;      // 40
	uint32_t rcv_byte_after_win;      // 41
	uint32_t rcv_after_close;         // 42
	uint32_t rcv_win_probe;           // 43
	uint32_t rcv_dup_ack;             // 44
	uint32_t rcv_ack_too_much;        // 45
	uint32_t rcv_ack_pack;            // 46
	uint32_t rcv_ack_byte;            // 47
	uint32_t rcv_win_upd;             // 48
	uint32_t paws_drop;               // 49
	uint32_t pred_ack;                // 50
	uint32_t pred_dat;                // 51
	uint32_t w52;                     // 52
	uint32_t cached_rtt;              // 53
	uint32_t cached_rttvar;           // 54
	uint32_t cached_ssthresh;         // 55
	uint32_t used_rtt;                // 56
	uint32_t used_rttvar;             // 57
	uint32_t used_ssthresh;           // 58
	uint32_t persist_drops;           // 59
	uint32_t bad_syn;                 // 60
	uint32_t mtu_resent;              // 61
	uint32_t listen_drop;             // 62
	uint32_t bad_rst;                 // 63
	uint32_t sc_added;                // 64
	uint32_t sc_retransmitted;        // 65
	uint32_t sc_dupsyn;               // 66
	uint32_t sc_dropped;              // 67
	uint32_t sc_completed;            // 68
	uint32_t sc_bucket_overflow;      // 69
	uint32_t sc_cache_overflow;       // 70
	uint32_t sc_reset;                // 71
	uint32_t sc_stale;                // 72
	uint32_t sc_aborted;              // 73
	uint32_t sc_bad_ack;              // 74
	uint32_t sc_unreach;              // 75
	uint32_t sc_zonefail;             // 76
	uint32_t w77;                     // 77
	uint32_t sc_recv_cookie;          // 78
	uint32_t sc_aborted_listen;       // 79
	uint32_t w80;                     // 80
	uint32_t w81;                     // 81
	uint32_t sack_recovery;           // 82
	uint32_t sack_rexmits;            // 83
	uint32_t sack_rexmit_bytes;       // 84
	uint32_t sack_rcv_blocks;         // 85
	uint32_t sack_send_blocks;        // 86
	uint32_t sack_sb_overflow;        // 87
	uint32_t rst_challenge_ack;       // 88
	uint32_t syn_challenge_ack;       // 89
	uint32_t snd_resets;              // 90
	uint32_t rcv_bcast_drop;          // 91
	uint32_t icmp_no_pcb;             // 92
	uint32_t auth_drop;               // 93
	uint32_t w94;                     // 94
	// The digits in the name are not its place: this is word 95, at byte 380, the last one.
	uint32_t out_err85;               // 95
};
// 96 words of 4 bytes make 384.
static_assert(sizeof(struct tcpstat) == 384);
// These asserts pin a few names along the record, so an insertion or removal before one of them
// stops the build. Two counters swapped between pinned names, such as rcv_dup_pack and
// rcv_dup_byte, would still compile and silently trade places for readers.
static_assert(__builtin_offsetof(struct tcpstat, closed) == 6 * 4);
static_assert(__builtin_offsetof(struct tcpstat, pred_dat) == 51 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sc_added) == 64 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sc_recv_cookie) == 78 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sack_recovery) == 82 * 4);
// Word 91, and 91 * 4 = 364.
static_assert(__builtin_offsetof(struct tcpstat, rcv_bcast_drop) == 364);
static_assert(__builtin_offsetof(struct tcpstat, out_err85) == 95 * 4);


// A connection's record; its first 368 bytes are exported whole by the
// connection list, so the layout below, padding included, is fixed.
struct tcp_sack_block {
	// Two sequence numbers, 8 bytes with no padding; the tcpcb counts on that size for its array
	// of six.
	uint32_t start, end;
};

// The offsets hold for 4-byte pointers, where the record is 368 bytes, the same size as xt_tp in
// xtcpcb. With wider pointers the fields move, so code that exports the record there cannot rely
// on these offsets. A new field has to take over padding or reserved words, or the asserts below
// fail.
struct tcpcb {
	struct mbuf *reass_queue;
	int32_t reass_count;
	int32_t dup_acks;
	// The five timer pointers stand in the same order as the TT_ numbers and the timers of
	// tcpcb_mem. Keep the three in step when changing one.
	struct callout *timer_rexmt;
	struct callout *timer_persist;
	struct callout *timer_keep;
	struct callout *timer_2msl;
	struct callout *timer_delack;
	struct inpcb *t_inpcb;
	int32_t state;
	uint32_t flags;
	// Sequence numbers wrap at 2^32, so order among them has to be tested with the SEQ_ macros and
	// not with plain comparison.
	uint32_t snd_una, snd_high, snd_nxt, snd_up, snd_wl1, snd_wl2;
	uint32_t iss, irs, rcv_nxt, rcv_adv, rcv_wnd, rcv_up, snd_wnd;
	uint32_t cwnd, inflight_wnd, ssthresh, bandwidth_est, recover;
	uint32_t max_seg_opts, offer_mss, peer_mss;
	int32_t last_rcv_ticks, start_ticks, rtt_start_ticks;
	uint32_t rtt_seq;
	int32_t bw_start_ticks;
	uint32_t bw_seq;
	int32_t rto;
	uint32_t max_seg;
	int32_t srtt, rttvar, rexmt_shift;
	uint32_t rto_min, rtt_best, rtt_samples, max_snd_wnd;
	int32_t soft_error;
	// Six single bytes from 0xc0 to 0xc5. A window shift is at most TCP_MAX_WINSHIFT, 14, so a
	// byte holds it easily.
	uint8_t oob_flags, oob_byte, snd_wind_shift, rcv_wind_shift, req_rcv_shift, peer_wind_shift;
	// The padding names carry their hexadecimal offset: bytes 0xc6 and 0xc7 bring the next 32-bit
	// field to 0xc8. Spelling the padding out keeps the layout visible rather than leaving it to
	// the compiler.
	uint8_t pad_c6[2];
	uint32_t ts_recent;
	int32_t ts_recent_age;
	uint32_t last_ack_sent, cwnd_prev, ssthresh_prev, recover_prev;
	int32_t bad_rexmt_win;
	uint8_t limited_sent;
	uint8_t pad_e5[3];
	// Twelve bytes from 0xe8 to 0xf3 that keep sack_on at 0xf4.
	uint32_t reserved[3];
	int32_t sack_on, sack_hole_count;
	void *sack_holes[2];
	uint32_t sack_fack;
	int32_t rcv_sack_count;
	// Six blocks of 8 bytes fill 0x10c to 0x13b, which is why sack_new_data is expected at 0x13c.
	// Changing the number of blocks moves everything behind them.
	struct tcp_sack_block rcv_sack_blocks[6];
	uint32_t sack_new_data;
	void *sack_next_hole;
	int32_t sack_rexmit_bytes, rtt_low, keep_idle, keep_intvl, keep_count, max_idle;
	void *auth_key;
	uint32_t scope_ifl_idx;
	uint8_t scope_ifl_set;
	// One byte at 0x165, so that the 16-bit table_mss falls on the even offset 0x166.
	uint8_t pad_165;
	uint16_t table_mss;
	void *syncache_entries[2];
};
// The first operand is true wherever pointers are not 4 bytes, so there the assert passes whatever
// the size is. A layout change has to be built for a 4-byte-pointer target to be checked.
static_assert(sizeof(void *) != 4 || sizeof(struct tcpcb) == 368);
// Checks one field's offset under the same pointer-size condition. The pinned fields are spread
// over the record so that a failure points at the stretch that moved.
#define TCB_AT(f, off) static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct tcpcb, f) == (off))
TCB_AT(timer_delack, 0x1c);
TCB_AT(t_inpcb, 0x20);
TCB_AT(flags, 0x28);
TCB_AT(snd_wnd, 0x5c);
TCB_AT(cwnd, 0x60);
TCB_AT(max_seg_opts, 0x74);
TCB_AT(last_rcv_ticks, 0x80);
TCB_AT(rto, 0x98);
TCB_AT(max_seg, 0x9c);
TCB_AT(rto_min, 0xac);
TCB_AT(soft_error, 0xbc);
TCB_AT(oob_flags, 0xc0);
TCB_AT(peer_wind_shift, 0xc5);
TCB_AT(ts_recent, 0xc8);
TCB_AT(bad_rexmt_win, 0xe0);
TCB_AT(limited_sent, 0xe4);
TCB_AT(sack_on, 0xf4);
TCB_AT(sack_holes, 0xfc);
TCB_AT(sack_fack, 0x104);
TCB_AT(rcv_sack_blocks, 0x10c);
TCB_AT(sack_new_data, 0x13c);
TCB_AT(sack_next_hole, 0x140);
TCB_AT(keep_idle, 0x14c);
TCB_AT(max_idle, 0x158);
TCB_AT(auth_key, 0x15c);
TCB_AT(scope_ifl_idx, 0x160);
TCB_AT(scope_ifl_set, 0x164);
TCB_AT(table_mss, 0x166);
TCB_AT(syncache_entries, 0x168);
#undef TCB_AT

// One zone item: the record, then its five timers in pointer order.
struct tcpcb_mem {
	// As the first member, the record has the same address as the whole item, so a pointer to one
	// converts to a pointer to the other. Moving it would break that.
	struct tcpcb tcb;
	struct callout timers[5];
};

// What is left of a connection in TIME_WAIT.
struct ucred;
// With 4-byte pointers: 4 for the block, 16 for four sequence numbers, 4 for the two halves, 4 for
// the credential, 12 for three times, 8 for the list links and 8 for flags and key, 56 in all.
struct tcptw {
	struct inpcb *tw_inpcb;
	uint32_t snd_nxt, rcv_nxt, iss, irs;
	uint16_t last_win, tw_so_options;
	struct ucred *tw_cred;
	uint32_t t_recent;
	int32_t t_starttime;
	int32_t tw_time;
	TAILQ_ENTRY(tcptw) tw_2msl;
	uint32_t tw_flags;
	void *tw_key;
};
static_assert(sizeof(void *) != 4 || sizeof(struct tcptw) == 56);

// States; code compares their numbers.
#define TCPS_CLOSED 0
// The order carries meaning: states below TCPS_ESTABLISHED have not finished the handshake, and a
// new state squeezed in between would change what range tests cover.
#define TCPS_LISTEN 1
#define TCPS_SYN_SENT 2
#define TCPS_SYN_RECEIVED 3
#define TCPS_ESTABLISHED 4
#define TCPS_CLOSE_WAIT 5
#define TCPS_FIN_WAIT_1 6
#define TCPS_CLOSING 7
#define TCPS_LAST_ACK 8
// Numbered after CLOSING and LAST_ACK although a connection reaches it from FIN_WAIT_1. That puts
// the two states in which our FIN has been acknowledged, this one and TIME_WAIT, together at the
// top, where one comparison covers both.
#define TCPS_FIN_WAIT_2 9
#define TCPS_TIME_WAIT 10

// flags
#define TF_ACKNOW 0x1
// Each flag is one bit of the tcpcb's flags word. That word lies at 0x28 inside the exported part,
// so readers outside the kernel see these values, and renumbering a flag changes what they are
// told. The unused bits are 0x2000, 0x4000, 0x8000, 0x400000 and those above 0x10000000.
#define TF_DELACK 0x2
#define TF_NODELAY 0x4
#define TF_NOOPT 0x8
#define TF_SENTFIN 0x10
#define TF_REQ_SCALE 0x20
// Window scaling takes effect only when both ends sent the option in their SYN, so the request
// flag alone does not allow shifting a window. The timestamp pair below works the same way.
#define TF_RCVD_SCALE 0x40
#define TF_REQ_TSTMP 0x80
#define TF_RCVD_TSTMP 0x100
#define TF_SACK_PERMIT 0x200
#define TF_NEEDSYN 0x400
#define TF_NEEDFIN 0x800
#define TF_NOPUSH 0x1000
#define TF_MORETOCOME 0x10000
#define TF_RELEASE_ROUTE 0x20000
#define TF_LASTIDLE 0x40000
#define TF_RXWIN0SENT 0x80000
#define TF_FASTRECOVERY 0x100000
#define TF_WASFRECOVERY 0x200000
#define TF_FORCEDATA 0x800000
#define TF_MD5_DIGEST 0x1000000
#define TF_PMTUD 0x2000000
#define TF_REXMT_TIMEOUT 0x4000000
#define TF_AUTH_DIGEST 0x8000000
#define TF_ACTIVE_OPEN 0x10000000

// Option record of a received segment.
struct tcpopt {
	uint32_t to_flags;
	uint32_t to_tsval;
	uint32_t to_tsecr;
	uint16_t to_mss;
	uint8_t to_wscale;
	uint8_t to_nsacks;
	uint8_t *to_sacks;
	uint8_t to_digest[28];
	uint8_t to_digest_len;
	uint8_t to_keyid;
};
#define TOF_TS 0x1
#define TOF_MSS 0x10
#define TOF_SCALE 0x20
#define TOF_SIGNATURE 0x40
#define TOF_SACKPERM 0x100
#define TOF_AUTH 0x200

// The largest value the 16-bit th_win can carry without scaling.
#define TCP_MAXWIN 65535
// The largest shift the window scale option allows. It keeps a window below 2^30, well inside the
// half of the sequence space within which the SEQ_ macros can tell before from after.
#define TCP_MAX_WINSHIFT 14
// The data offset counts 4-byte words in four bits, so a header is at most 15 * 4 = 60 bytes; less
// the fixed 20, that leaves 40 for options.
#define TCP_MAXOLEN 40
#define TCP_MINMSS_FLOOR 64

// Segment flags.
#define TH_FIN 0x01
// SYN and FIN each take up one sequence number, as if they were a byte of data, so length and
// acknowledgement arithmetic has to count them.
#define TH_SYN 0x02
#define TH_RST 0x04
#define TH_PUSH 0x08
#define TH_ACK 0x10
#define TH_URG 0x20

// TCP header, fields in network order on the wire; input converts the
// four numbers to host order in place.
struct tcphdr {
	uint16_t th_sport, th_dport;
	uint32_t th_seq, th_ack;
	// The header length in bytes is (th_off >> 4) * 4: 0x50 gives 20, a header without options,
	// and 0xf0 gives 60. A value below 5 in the nibble cannot be valid, as it would end inside the
	// fixed header.
	uint8_t th_off;     // data offset in the high nibble
	uint8_t th_flags;
	uint16_t th_win, th_sum, th_urp;
};
static_assert(sizeof(struct tcphdr) == 20);

// The unsigned difference read as signed gives the order across the wrap: for a = 0x10 and b =
// 0xfffffff0 it is 0x20, so a is after b although it is the smaller number. This holds while the
// two are less than 2^31 apart; at exactly 2^31 each one tests as less than the other. Both
// arguments should be uint32_t, or the difference is not taken modulo 2^32.
#define SEQ_LT(a, b) ((int32_t)((a) - (b)) < 0)
#define SEQ_LEQ(a, b) ((int32_t)((a) - (b)) <= 0)
#define SEQ_GT(a, b) ((int32_t)((a) - (b)) > 0)
#define SEQ_GEQ(a, b) ((int32_t)((a) - (b)) >= 0)

// One exported connection (net.inet.tcp.pcblist).
struct xtcpcb {
	// Apart from the first word the parts are plain byte arrays, so the record has the same 748
	// bytes whatever the pointer size: 4 + 260 + 368 + 108 + 8.
	uint32_t xt_len;
	uint8_t xt_inp[260];
	uint8_t xt_tp[368];
	uint8_t xt_socket[108];
	uint8_t xt_pad[8];
};
static_assert(sizeof(struct xtcpcb) == 748);
static_assert(__builtin_offsetof(struct xtcpcb, xt_tp) == 264);
static_assert(__builtin_offsetof(struct xtcpcb, xt_socket) == 632);
static_assert(__builtin_offsetof(struct xtcpcb, xt_pad) == 740);

// TCP_MAXWIN shifted by TCP_MAX_WINSHIFT: 65535 << 14 is 0x3fffc000, the largest window that can
// be expressed.
#define TCP_MAXWIN_SHIFTED 0x3fffc000u
#define TCP_RTT_SAMPLES_MIN 16  // samples before a connection's estimates are kept
#define INP_SOCKREF 0x40        // inp_vflag: the block holds the socket reference

struct inpcbinfo;
struct uma_zone;

__BEGIN_DECLS
extern struct tcpstat tcpstat;
extern struct inpcbinfo tcbinfo;
extern struct uma_zone *tcpcb_zone, *sack_hole_zone;
// A scoreboard hole: start, end, resend point, the highest sequence sent
// when it was last resent, and its list links.
#define TCP_SACKHOLE_SIZE (4 * sizeof(uint32_t) + 2 * sizeof(void *))
// Resends found lost again from SACK blocks (net.inet.tcp.sack.lostrexmits).
extern int tcp_sack_lost_rexmits;
extern int tcp_mssdflt, tcp_do_rfc1323, tcp_send_mssdflt, tcp_do_sack, path_mtu_discovery;
extern int tcp_tcbhashsize, tcp_keepinit, tcp_keepidle, tcp_keepintvl, tcp_keepcnt;
extern int tcp_maxpersistidle, tcp_msl, tcp_rexmit_min, tcp_rexmit_slop, tcp_delacktime;
extern int tcp_inflight_rttthresh, tcp_isn_reseed_interval;
extern uint32_t isn_offset, isn_offset_old;
extern uint8_t isn_secret[32];
extern int isn_last_reseed;
extern struct mtx isn_mtx;
extern struct callout isn_callout;

extern int tcp_minmss, tcp_do_rfc3390, tcp_do_rfc1323_paws, tcp_delack_enabled;
extern int tcp_do_newreno, tcp_do_rfc3042, tcp_drop_synfin, tcp_log_in_vain, tcp_blackhole;
extern int tcp_rst_syn_ack, tcp_insecure_rst, tcp_icmp_may_rst, tcp_local_ss_fltsz, tcp_ss_fltsz;
extern int tcp_bump_retrans, tcp_always_bump_prec, tcp_sendspace, tcp_recvspace;
extern int tcp_inflight_enable, tcp_inflight_debug, tcp_inflight_min, tcp_inflight_max;
extern int tcp_inflight_stab, tcp_timer_race, tcp_always_keepalive, tcp_debug_mode;
// Eleven entries, one for each state number from TCPS_CLOSED, 0, to TCPS_TIME_WAIT, 10. A new
// state needs an entry here as well.
extern const uint8_t tcp_outflags[11];
// Thirteen entries, so an index has to stay within 0 to 12.
extern const int tcp_backoff[13];
// Maps a control command to an errno. UDP uses it as well: udp_ctlinput checks the command against
// 22 before indexing and takes a zero entry to mean that the command is ignored.
extern const uint8_t inetctlerrmap[22];
extern void (*tcp_platform_dependent)(struct tcpcb *tp, struct mbuf *m);
// What output hands its segments to; ip_output unless a test joins two
// endpoints through it.
extern int (*tcp_ip_output)(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags,
			    void *pcb);

void tcp_init(void);
void tcp_choose_platform_hook(uint32_t product_type);
void tcp_input(struct mbuf *m, int off);
int tcp_output(struct tcpcb *tp);
void tcp_setpersist(struct tcpcb *tp);
// Connection timers: started with a tick count, stopped with 0; active
// from the start until stopped or run out.
enum { TT_REXMT, TT_PERSIST, TT_KEEP, TT_2MSL, TT_DELACK };
bool tcp_timer_active(struct tcpcb *tp, int which);
void tcp_timer_activate(struct tcpcb *tp, int which, int delta);
void tcp_parse_mtag(struct tcpcb *tp, struct mbuf *m);
void tcp_xmit_timer(struct tcpcb *tp, int rtt);
void tcp_dooptions(struct tcpopt *to, uint8_t *cp, int cnt, int is_syn);
int tcp_mssopt(struct tcpcb *tp);
void tcp_mss(struct tcpcb *tp, int offer);
int tcp_auth_ok(struct mbuf *m, const uint8_t *ip, uint8_t *th, struct tcpopt *to, int tlen,
		int hdrlen, uint32_t tflags, uint32_t oflags, void *key);
int tcp_digest_ok(struct mbuf *m, const uint8_t *ip, uint8_t *th, int tlen, int hdrlen,
		  struct tcpopt *to, void *key, int kind);
void tcpip_fillheaders(struct inpcb *inp, uint8_t *ip, struct tcphdr *th);
uint8_t *tcpip_maketemplate(struct inpcb *inp, struct mbuf **mp);
int tcp_respond(struct tcpcb *tp, uint8_t *ip, struct tcphdr *th, struct mbuf *m, uint32_t ack,
		uint32_t seq, int flags);
void tcp_sendreset(struct mbuf *m, int hlen);
void tcp_ctlinput(int cmd, struct sockaddr *sa, void *vip);
// These three share the shape of udp_notify, which UDP passes to in_pcbnotifyall. In that
// convention the returned block tells the caller that it still holds the lock; udp_ctlinput does
// not unlock after a null return.
struct inpcb *tcp_notify(struct inpcb *inp, int error);
struct inpcb *tcp_drop_syn_sent(struct inpcb *inp, int error);
struct inpcb *tcp_mtudisc(struct inpcb *inp, int error);
void tcp_set_maxseg(struct tcpcb *tp, int syn);
void tcp_msseval(struct tcpcb *tp);
void tcp_xmit_bandwidth_limit(struct tcpcb *tp, uint32_t ack);
uint32_t tcp_pseudo_sum(uint32_t src, uint32_t dst, uint16_t len);
struct tcpcb *tcp_close(struct tcpcb *tp);
struct tcpcb *tcp_drop(struct tcpcb *tp, int error);
void tcp_discardcb(struct tcpcb *tp);
void tcp_drain(void);
struct rmx_rec;
void tcp_fold_metrics(struct tcpcb *tp, struct rmx_rec *rec, uint32_t sndbuf_hiwat);
int tcp_hashsize(int tunable_present, int value);
struct tcpcb *tcp_newtcpcb(struct inpcb *inp);
uint32_t tcp_new_isn(struct tcpcb *tp);
void tcp_isn_tick(void *arg);
void tcp_fini(void *arg);
void tcp_zone_change(void *arg);
int tcp_inpcb_init(void *mem, int size, int flags);
int tcp_pcbinherit(struct inpcb *listener, struct inpcb *inp);
// Segment digests (tcp_digest.cc): the RFC 2385 signature into res (16
// bytes) over the segment whose TCP header is th; 0, or -1 without a key.
int tcp_compute_digest(struct mbuf *m, const uint8_t *ip, uint8_t *th, int tlen, int hdrlen,
		       uint8_t *res, void *key, int kind);
void *tcp_getkey(uint16_t table, uint32_t laddr, uint32_t faddr);
void tcp_freekey(void *key);
int tcp_setkey(uint16_t table, uint32_t laddr, uint32_t faddr, const void *secret, int len);
// The later TCP files' start-up and clean-up.
void tcp_tw_init(void);
void tcp_tw_zone_change(void);
void syncache_init(void);
void syncache_clean_tcpcb(struct tcpcb *tp);
void tcp_reass_init(void);
void tcp_reass_flush(struct tcpcb *tp);
int tcp_reass(struct tcpcb *tp, struct tcphdr *th, int *tlenp, struct mbuf *m);
void tcp_clean_sackreport(struct tcpcb *tp);
int tcptw_auto_size(void);
extern struct uma_zone *tcptw_zone, *tcp_reass_zone;
extern int maxtcptw, tcp_reass_maxseg;
void tcp_free_sackholes(struct tcpcb *tp);
void tcp_update_sack_list(struct tcpcb *tp, uint32_t start, uint32_t end);
void tcp_sack_doack(struct tcpcb *tp, struct tcpopt *to, uint32_t ack);
// True when more than two segments above snd_una are SACKed and it is not.
int tcp_sack_una_lost(struct tcpcb *tp);
void *tcp_sack_output(struct tcpcb *tp, int *sack_bytes_rexmt);
void tcp_sack_adjust(struct tcpcb *tp);
void tcp_sack_partialack(struct tcpcb *tp, uint32_t ack);

// Timers, TIME_WAIT records and the user requests.
extern const int tcp_syn_backoff[13];
extern const int tcp_totbackoff;
int tcp_rexmtval(struct tcpcb *tp);
void tcp_timer_rexmt(void *tp);
void tcp_timer_persist(void *tp);
void tcp_timer_keep(void *tp);
void tcp_timer_2msl(void *tp);
void tcp_timer_delack(void *tp);
void tcp_slowtimo(void);
void tcp_twstart(struct tcpcb *tp);
int tcp_twcheck(struct inpcb *inp, struct tcpopt *to, struct tcphdr *th, struct mbuf *m,
		int tlen);
int tcp_twrespond(struct tcptw *tw, int flags);
void tcp_twclose(struct tcptw *tw, int reuse);
void tcp_tw_2msl_reset(struct tcptw *tw, int requeue);
void tcp_tw_2msl_stop(struct tcptw *tw);
struct tcptw *tcp_tw_2msl_scan(int reuse);
struct tcpcb *tcp_usrclosed(struct tcpcb *tp);
void tcp_disconnect(struct tcpcb *tp);
void tcp_reset_keepalive_timer(struct tcpcb *tp);
struct socket;
struct sockopt;
int tcp_ctloutput(struct socket *so, struct sockopt *sopt);
void tcp_fill_info(struct tcpcb *tp, void *rec);
// Weak, so a kernel linked without it still links and the name's address is then null. Callers
// test the address before calling, as udp_ctloutput does.
int ip_ctloutput(struct socket *so, struct sockopt *sopt) __attribute__((weak));
int tcpmss_set_mssinfo(struct tcpcb *tp, const uint8_t *rec, int len);
int tcpmss_get_mss_value(int af, const char *table, uint32_t addr, uint16_t port, int lr);
struct rtb;
int tcpmss_rtb_aux_delete(struct rtb *rtb);
extern struct pr_usrreqs tcp_usrreqs;
__END_DECLS

// TCP-level socket options.
#define TCP_NODELAY 0x1
#define TCP_MAXSEG 0x2
#define TCP_NOPUSH 0x4
#define TCP_NOOPT 0x8
#define TCP_INFO 0x20
#define TCP_PATH_MTU 0x40
#define TCP_SCOPE_IFL 0x80
#define TCP_SCOPE_IFL_SET 0x100
#define TCP_TABLE_MSS 0x200
#define TCP_CONN_STATE 0x400
#define TCP_KA_IDLE 0x800
#define TCP_KA_INTERVAL 0x1000
#define TCP_KA_COUNT 0x2000
#define TCP_REPLICATION_SOCK 0x40000
// This system's own: installs (length 0 removes) a segment-digest key for
// a table and address pair; privileged.
#define TCP_DIGEST_KEY 0x1000000

// A listener's SYN cache is searched by this key; addresses and ports in
// network order.
struct syncache_key {
	// The single dscp byte leaves a padding byte before fport, and the whole key is 16 bytes. Code
	// that hashes or compares keys as raw bytes has to zero the key first, or the stray byte makes
	// equal keys differ.
	uint32_t faddr, laddr;
	uint8_t dscp;
	uint16_t fport, lport;
	uint16_t table;
};
