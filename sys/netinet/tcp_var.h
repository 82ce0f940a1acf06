#pragma once
// TCP's counters, as net.inet.tcp.stats exports them: a reader knows a
// counter only by its place, so the order is fixed; the unnamed words are
// never counted but keep their places.

#include "sys/types.h"

struct tcpstat {
	uint32_t conn_attempts;           // 0
	uint32_t accepts;                 // 1
	uint32_t connects;                // 2
	uint32_t drops;                   // 3
	uint32_t conn_drops;              // 4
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
	uint32_t out_err85;               // 95
};
static_assert(sizeof(struct tcpstat) == 384);
static_assert(__builtin_offsetof(struct tcpstat, closed) == 6 * 4);
static_assert(__builtin_offsetof(struct tcpstat, pred_dat) == 51 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sc_added) == 64 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sc_recv_cookie) == 78 * 4);
static_assert(__builtin_offsetof(struct tcpstat, sack_recovery) == 82 * 4);
static_assert(__builtin_offsetof(struct tcpstat, rcv_bcast_drop) == 364);
static_assert(__builtin_offsetof(struct tcpstat, out_err85) == 95 * 4);

__BEGIN_DECLS
extern struct tcpstat tcpstat;
__END_DECLS
