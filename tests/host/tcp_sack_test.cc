// The SACK scoreboard against the range-set model of tcp_sack_model.h
// (random acknowledgements and blocks), the refusal past the hole limit,
// what output resends from and where snd_nxt skips to, and the
// receiver's block list rows.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "fakes.h"
#include "kern_fixture.h"
#include "tcp_sack_model.h"

namespace {

struct TcpSack : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		sackmodel::zone();
	}
};

TEST_F(TcpSack, ScoreboardFollowsTheModel)
{
	std::mt19937 rng(7);
	for (int run = 0; run < 300; run++) {
		std::vector<uint8_t> bytes(1 + rng() % 120);
		for (auto &b : bytes)
			b = (uint8_t)rng();
		std::string why;
		ASSERT_TRUE(sackmodel::run_bytes(bytes.data(), bytes.size(), &why)) << "run " << run
										 << ": " << why;
	}
}

// Named steps: a block inside a hole splits it; one at or below the
// acknowledgement, or reaching beyond snd_high, is ignored; the
// cumulative acknowledgement eats holes from below.
TEST_F(TcpSack, EdgeRows)
{
	sackmodel::Run r;
	std::string why;
	ASSERT_TRUE(r.step(0, {{{10, 2, 0}}}, &why)) << why;   // hole 1000-2000
	ASSERT_TRUE(r.step(0, {{{4, 2, 0}}}, &why)) << why;    // splits it
	EXPECT_EQ(sackmodel::scoreboard(r.tp).size(), 2u);
	ASSERT_TRUE(r.step(0, {{{60, 10, 0}}}, &why)) << why;  // beyond snd_high
	EXPECT_EQ(r.tp->sack_fack, 2200u);
	ASSERT_TRUE(r.step(5, {{{2, 1, 0}}}, &why)) << why;    // at or below the ack
	ASSERT_TRUE(r.step(7, {}, &why)) << why;
	EXPECT_TRUE(sackmodel::scoreboard(r.tp).empty());
}

// A split hole's upper part takes a resend point that had passed the
// block; the retransmitted count follows.
TEST_F(TcpSack, SplitKeepsTheResendPoint)
{
	sackmodel::Run r;
	std::string why;
	ASSERT_TRUE(r.step(0, {{{20, 1, 0}}}, &why)) << why;   // hole 1000-3000
	void *h = r.tp->sack_holes[0];
	((uint32_t *)h)[2] = 2500;                               // resent up to 2500
	((uint32_t *)h)[3] = r.tp->snd_high;                     // with all sent before it
	r.tp->sack_rexmit_bytes = 1500;
	ASSERT_TRUE(r.step(0, {{{10, 2, 0}}}, &why)) << why;   // SACKs 2000-2200
	auto holes = sackmodel::scoreboard(r.tp);
	ASSERT_EQ(holes.size(), 2u);
	EXPECT_EQ(holes[0].rxmit, 2000u);
	EXPECT_EQ(holes[1].start, 2200u);
	EXPECT_EQ(holes[1].rxmit, 2500u);
	EXPECT_EQ(r.tp->sack_rexmit_bytes, 1000 + 300);
	int bytes = -1;
	auto *out = (uint32_t *)tcp_sack_output(r.tp, &bytes);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out[0], 2200u);   // the first hole was resent whole
	EXPECT_EQ(bytes, 1300);
	r.tp->snd_nxt = 2100;       // inside SACKed data
	tcp_sack_adjust(r.tp);
	EXPECT_EQ(r.tp->snd_nxt, 2200u);
	r.tp->snd_nxt = 3050;       // in the highest SACKed block
	tcp_sack_adjust(r.tp);
	EXPECT_EQ(r.tp->snd_nxt, 3100u);
}

TEST_F(TcpSack, HoleLimitRefusesAndFackStillAdvances)
{
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	tp->sack_on = 1;
	tp->snd_una = 1000;
	tp->snd_high = 1000 + 10000 * 10;
	uint32_t over = tcpstat.sack_sb_overflow;
	uint8_t raw[32];
	struct tcpopt to{};
	to.to_sacks = raw;
	uint32_t s = 1010;
	for (int i = 0; i < 140; i++, s += 20) {
		be32enc(raw, s);
		be32enc(raw + 4, s + 10);
		to.to_nsacks = 1;
		tcp_sack_doack(tp, &to, 1000);
	}
	EXPECT_EQ(tp->sack_hole_count, 128);
	EXPECT_GT(tcpstat.sack_sb_overflow, over);
	// A refused hole leaves its block untracked, but a block reaching
	// from below the highest SACKed byte still raises it.
	uint32_t fack = tp->sack_fack;
	be32enc(raw, fack + 10);
	be32enc(raw + 4, fack + 20);
	be32enc(raw + 8, fack - 5);
	be32enc(raw + 12, fack + 5);
	to.to_nsacks = 2;
	tcp_sack_doack(tp, &to, 1000);
	EXPECT_EQ(tp->sack_hole_count, 128);
	EXPECT_EQ(tp->sack_fack, fack + 5);
	tcp_free_sackholes(tp);
	EXPECT_EQ(tp->sack_hole_count, 0);
}

// A resend still unacknowledged once data sent after it is SACKed was lost
// again: its hole goes back to be resent, the resent count with it. A
// block of data sent before the resend leaves it standing.
TEST_F(TcpSack, ResendLostAgainIsResentFromSackBlocks)
{
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	tp->sack_on = 1;
	tp->snd_una = 1000;
	tp->snd_high = 2000;
	uint8_t raw[16];
	struct tcpopt to{};
	to.to_sacks = raw;
	auto sack = [&](uint32_t s, uint32_t e) {
		be32enc(raw, s);
		be32enc(raw + 4, e);
		to.to_nsacks = 1;
		tcp_sack_doack(tp, &to, 1000);
	};
	sack(1100, 1500); // hole 1000-1100
	int bytes = -1;
	auto *h = (uint32_t *)tcp_sack_output(tp, &bytes);
	ASSERT_NE(h, nullptr);
	// Output resends it whole with 2000 the highest sequence sent.
	h[2] = 1100;
	h[3] = tp->snd_high;
	tp->sack_rexmit_bytes = 100;
	tp->sack_next_hole = nullptr;
	tp->snd_high = 2200;
	uint32_t lost = tcp_sack_lost_rexmits;
	sack(1100, 2000); // all sent before the resend
	EXPECT_EQ(h[2], 1100u);
	EXPECT_EQ(tp->sack_rexmit_bytes, 100);
	EXPECT_EQ(tcp_sack_output(tp, &bytes), nullptr);
	sack(1100, 2100); // 2000-2100 went after it: the resend was lost
	EXPECT_EQ(h[2], 1000u);
	EXPECT_EQ(tp->sack_rexmit_bytes, 0);
	EXPECT_EQ(tcp_sack_lost_rexmits, lost + 1);
	EXPECT_EQ(tcp_sack_output(tp, &bytes), h);
	EXPECT_EQ(bytes, 0);
	EXPECT_EQ(tp->sack_next_hole, (void *)h);
	// Resent again after 2200 went out, it stands until later data is.
	h[2] = 1100;
	h[3] = 2200;
	tp->sack_rexmit_bytes = 100;
	sack(1100, 2200);
	EXPECT_EQ(h[2], 1100u);
	tcp_free_sackholes(tp);
}

// Receiver blocks: newest first, at most six, merged when touching, gone
// once rcv_nxt passes them.
TEST_F(TcpSack, ReceiverBlockRows)
{
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	tp->rcv_nxt = 100;
	for (uint32_t i = 0; i < 7; i++)
		tcp_update_sack_list(tp, 200 + 100 * i, 250 + 100 * i);
	ASSERT_EQ(tp->rcv_sack_count, 6);
	EXPECT_EQ(tp->rcv_sack_blocks[0].start, 800u);
	EXPECT_EQ(tp->rcv_sack_blocks[5].start, 300u);
	tcp_update_sack_list(tp, 250, 300);   // joins 300-350 and what it touches
	EXPECT_EQ(tp->rcv_sack_blocks[0].start, 250u);
	EXPECT_EQ(tp->rcv_sack_blocks[0].end, 350u);
	tp->rcv_nxt = 360;                    // the gap below is filled
	tcp_update_sack_list(tp, 900, 950);
	for (int i = 0; i < tp->rcv_sack_count; i++)
		EXPECT_GT(tp->rcv_sack_blocks[i].start, 360u);
	EXPECT_EQ(tp->rcv_sack_blocks[0].start, 900u);
	EXPECT_EQ(tp->rcv_sack_blocks[0].end, 950u);
	EXPECT_EQ(tp->rcv_sack_blocks[1].start, 800u);
	EXPECT_EQ(tp->rcv_sack_count, 6);
	tcp_clean_sackreport(tp);
	EXPECT_EQ(tp->rcv_sack_count, 0);
}

// The next-hole hint follows the holes: the first one made, the next one
// when the hinted hole goes; output then logs no mismatch. A hint left
// behind (snd_una passed its resend point) is logged at priority 3 with
// the first message, and the computed hole is still the answer.
TEST_F(TcpSack, NextHoleHintAndItsMismatchMessage)
{
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	tp->sack_on = 1;
	tp->snd_una = 1000;
	tp->snd_high = 2000;
	uint8_t raw[16];
	struct tcpopt to{};
	to.to_sacks = raw;
	auto ack = [&](uint32_t a, uint32_t s, uint32_t e) {
		be32enc(raw, s);
		be32enc(raw + 4, e);
		to.to_nsacks = 1;
		tcp_sack_doack(tp, &to, a);
		tp->snd_una = a;
	};
	const char *lagging = "tcp_sack_output: Computed sack hole not the same as cached value";
	const char *bytes_msg = "Computed sack_bytes_retransmitted";
	ack(1000, 1100, 1200);   // hole 1000-1100
	ack(1000, 1300, 1400);   // hole 1200-1300
	auto holes = sackmodel::scoreboard(tp);
	ASSERT_EQ(holes.size(), 2u);
	fake::console.clear();
	int bytes = -1;
	auto *h = (uint32_t *)tcp_sack_output(tp, &bytes);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h[0], 1000u);
	EXPECT_EQ(fake::console.find(lagging), std::string::npos) << fake::console;
	// The cumulative acknowledgement takes the hinted hole.
	ack(1100, 1300, 1400);
	ASSERT_EQ(sackmodel::scoreboard(tp).size(), 1u);
	h = (uint32_t *)tcp_sack_output(tp, &bytes);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h[0], 1200u);
	EXPECT_EQ(fake::console.find(lagging), std::string::npos) << fake::console;
	// A third hole; then snd_una passes the hinted hole's resend point.
	ack(1100, 1500, 1600);   // hole 1400-1500
	tp->snd_una = 1250;
	h = (uint32_t *)tcp_sack_output(tp, &bytes);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h[0], 1400u) << "the computed hole";
	EXPECT_EQ(bytes, 0);
	EXPECT_NE(fake::console.find(lagging), std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find(bytes_msg), std::string::npos) << fake::console;
	tcp_free_sackholes(tp);
}

// The system-wide hole limit: a hole is refused, and counted, once the
// holes of all connections reach it; the count follows holes made and
// freed.
TEST_F(TcpSack, SystemHoleLimit)
{
	kfix::sysctl_tree();
	auto knob = [](const char *name, const int *set = nullptr) {
		int old = -1;
		size_t len = sizeof old;
		EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), name, &old, &len, (void *)set,
					      set != nullptr ? sizeof *set : 0, nullptr, 0),
			  0)
		    << name;
		return old;
	};
	EXPECT_EQ(knob("net.inet.tcp.sack.globalmaxholes"), 65536);
	EXPECT_EQ(knob("net.inet.tcp.sack.maxholes"), 128);
	int held = knob("net.inet.tcp.sack.globalholes");
	int limit = held + 2;
	int saved = knob("net.inet.tcp.sack.globalmaxholes", &limit);
	struct tcpcb_mem mem {};
	struct tcpcb *tp = &mem.tcb;
	tp->sack_on = 1;
	tp->snd_una = 1000;
	tp->snd_high = 5000;
	uint8_t raw[32];
	struct tcpopt to{};
	to.to_sacks = raw;
	uint32_t over = tcpstat.sack_sb_overflow;
	for (uint32_t s = 1100; s <= 1500; s += 200) {   // three holes asked for
		be32enc(raw, s);
		be32enc(raw + 4, s + 100);
		to.to_nsacks = 1;
		tcp_sack_doack(tp, &to, 1000);
	}
	EXPECT_EQ(tp->sack_hole_count, 2);
	EXPECT_EQ(tcpstat.sack_sb_overflow, over + 1);
	EXPECT_EQ(knob("net.inet.tcp.sack.globalholes"), held + 2);
	tcp_free_sackholes(tp);
	EXPECT_EQ(knob("net.inet.tcp.sack.globalholes"), held);
	knob("net.inet.tcp.sack.globalmaxholes", &saved);
}

} // namespace
