// TCP's counters by place: a second transcription of the record, typed
// apart from the header as (place, name) pairs, must agree with it.

#include <gtest/gtest.h>

#include <cstddef>

#include "netinet/tcp_var.h"

namespace {

// The offset comes from the compiler's layout of the header's struct while the index is typed by
// hand, so the two can disagree; #f keeps the field name for the failure message.
#define AT(i, f) {i, offsetof(struct tcpstat, f), #f}
struct Place {
	int index;
	size_t offset;
	const char *name;
};
// Indexes count four-byte words, not fields, so they skip 5, 52, 77, 80, 81 and 94. A new counter
// taking one of those places needs a row here, and its index removed from the gap list in the
// test.
const Place places[] = {
    AT(0, conn_attempts), AT(1, accepts), AT(2, connects), AT(3, drops), AT(4, conn_drops),
    AT(6, closed), AT(7, segs_timed), AT(8, rtt_updated), AT(9, delayed_acks),
    AT(10, timeout_drops), AT(11, rexmt_timeouts), AT(12, persist_timeouts),
    AT(13, keep_timeouts), AT(14, keep_probes), AT(15, keep_drops), AT(16, snd_total),
    AT(17, snd_pack), AT(18, snd_byte), AT(19, snd_rexmit_pack), AT(20, snd_rexmit_byte),
    AT(21, snd_rexmit_bad), AT(22, snd_acks), AT(23, snd_probe), AT(24, snd_urg),
    AT(25, snd_winup), AT(26, snd_ctrl), AT(27, rcv_total), AT(28, rcv_pack), AT(29, rcv_byte),
    AT(30, rcv_bad_sum), AT(31, rcv_bad_off), AT(32, rcv_mem_drop), AT(33, rcv_short),
    AT(34, rcv_dup_pack), AT(35, rcv_dup_byte), AT(36, rcv_part_dup_pack),
    AT(37, rcv_part_dup_byte), AT(38, rcv_oo_pack), AT(39, rcv_oo_byte),
    AT(40, rcv_pack_after_win), AT(41, rcv_byte_after_win), AT(42, rcv_after_close),
    AT(43, rcv_win_probe), AT(44, rcv_dup_ack), AT(45, rcv_ack_too_much), AT(46, rcv_ack_pack),
    AT(47, rcv_ack_byte), AT(48, rcv_win_upd), AT(49, paws_drop), AT(50, pred_ack),
    AT(51, pred_dat), AT(53, cached_rtt), AT(54, cached_rttvar), AT(55, cached_ssthresh),
    AT(56, used_rtt), AT(57, used_rttvar), AT(58, used_ssthresh), AT(59, persist_drops),
    AT(60, bad_syn), AT(61, mtu_resent), AT(62, listen_drop), AT(63, bad_rst), AT(64, sc_added),
    AT(65, sc_retransmitted), AT(66, sc_dupsyn), AT(67, sc_dropped), AT(68, sc_completed),
    AT(69, sc_bucket_overflow), AT(70, sc_cache_overflow), AT(71, sc_reset), AT(72, sc_stale),
    AT(73, sc_aborted), AT(74, sc_bad_ack), AT(75, sc_unreach), AT(76, sc_zonefail),
    AT(78, sc_recv_cookie), AT(79, sc_aborted_listen), AT(82, sack_recovery),
    AT(83, sack_rexmits), AT(84, sack_rexmit_bytes), AT(85, sack_rcv_blocks),
    AT(86, sack_send_blocks), AT(87, sack_sb_overflow), AT(88, rst_challenge_ack),
    AT(89, syn_challenge_ack), AT(90, snd_resets), AT(91, rcv_bcast_drop), AT(92, icmp_no_pcb),
    AT(93, auth_drop), AT(95, out_err85),
};
#undef AT

TEST(TcpStats, EveryCounterInItsPlace)
{
	// 96 words of 4 bytes; growth or loss at the tail shows here even when every named offset
	// still matches.
	EXPECT_EQ(sizeof(struct tcpstat), 384u);
	// One flag per word of the record, indexed straight from the table, so a row's index must stay
	// below 96.
	bool named[96] = {};
	for (const Place &p : places) {
		// For example, snd_total at index 16 must sit at byte 64, and out_err85 at 95 fills the
		// last word, at byte 380. A field inserted in the middle fails every row after it, so the
		// first name printed shows where the shift began.
		EXPECT_EQ(p.offset, (size_t)p.index * 4) << p.name;
		named[p.index] = true;
	}
	// The places nothing counts.
	for (int i : {5, 52, 77, 80, 81, 94})
		EXPECT_FALSE(named[i]) << i;
	// 96 words less the six gaps; a row left out of the table would otherwise go unnoticed, as the
	// loop checks just the rows present.
	EXPECT_EQ(sizeof places / sizeof places[0], 90u);
}

} // namespace
