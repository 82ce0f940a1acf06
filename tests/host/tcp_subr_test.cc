// TCP's connection record and start-up pieces: the hash-size tunable, a
// new record's defaults, and initial sequence numbers against Python's
// MD5 of the four-tuple and an injected secret.

#include <gtest/gtest.h>

#include <cstring>

#include "kern_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "sys/errno.h"
#include "sys/socketvar.h"
#include "netinet/tcp_var.h"
#include "sys/kernel.h"
#include "vm/uma.h"

extern "C" void arc4_init(const void *dummy);
extern "C" struct mtx arc4_mtx;

namespace {

struct Tcb : ::testing::Test {
	int saved_send = tcp_send_mssdflt, saved_1323 = tcp_do_rfc1323, saved_hz = hz;
	void SetUp() override
	{
		kfix::enter();
		hz = 100;
		if (tcpcb_zone == nullptr)
			tcpcb_zone = uma_zcreate("tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr,
						 nullptr, nullptr, UMA_ALIGN_INT, 0);
		if (!mtx_initialized(&arc4_mtx))
			arc4_init(nullptr);
		if (!mtx_initialized(&isn_mtx))
			mtx_init(&isn_mtx, "isn_mtx", nullptr, MTX_DEF);
		tcp_keepidle = 7200 * hz;
		tcp_keepintvl = 75 * hz;
		tcp_rexmit_min = hz;
	}
	void TearDown() override
	{
		tcp_send_mssdflt = saved_send;
		tcp_do_rfc1323 = saved_1323;
		hz = saved_hz;
	}
};

TEST(TcpHash, TunableMustBeAPowerOfTwo)
{
	EXPECT_EQ(tcp_hashsize(1, 1000), 512);
	EXPECT_EQ(tcp_hashsize(1, 1024), 1024);
	EXPECT_EQ(tcp_hashsize(1, 0), 512);
	EXPECT_EQ(tcp_hashsize(0, 77), 512);
}

TEST_F(Tcb, NewRecordDefaults)
{
	struct inpcb inp{};
	struct tcpcb *tp = tcp_newtcpcb(&inp);
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(inp.inp_ppcb, tp);
	EXPECT_EQ(tp->t_inpcb, &inp);
	EXPECT_EQ(tp->state, TCPS_CLOSED);
	EXPECT_EQ(tp->flags, (uint32_t)(TF_REQ_SCALE | TF_REQ_TSTMP | TF_PMTUD));
	EXPECT_EQ(tp->flags, 0x20000a0u);
	EXPECT_EQ(tp->rttvar, 12 * hz);
	EXPECT_EQ(tp->rto, 3 * hz);
	EXPECT_EQ(tp->srtt, 0);
	EXPECT_EQ(tp->max_idle, 8 * 75 * hz);
	EXPECT_EQ(tp->keep_idle, 7200 * hz);
	EXPECT_EQ(tp->keep_count, 8);
	EXPECT_EQ(tp->cwnd, 0x3fffc000u);
	EXPECT_EQ(tp->ssthresh, 0x3fffc000u);
	EXPECT_EQ(tp->inflight_wnd, 0x3fffc000u);
	EXPECT_EQ(tp->max_seg, 512u);
	EXPECT_EQ(tp->max_seg_opts, 512u);
	EXPECT_EQ(tp->offer_mss, 0u);
	EXPECT_EQ(tp->rto_min, (uint32_t)hz);
	EXPECT_EQ(tp->sack_on, tcp_do_sack);
	// The five timers are the item's own, in pointer order.
	auto *tm = (struct tcpcb_mem *)tp;
	EXPECT_EQ(tp->timer_rexmt, &tm->timers[0]);
	EXPECT_EQ(tp->timer_delack, &tm->timers[4]);
	uma_zfree(tcpcb_zone, tm);
	tcp_send_mssdflt = 1;
	tcp_do_rfc1323 = 0;
	tp = tcp_newtcpcb(&inp);
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->offer_mss, 512u);
	EXPECT_EQ(tp->flags, (uint32_t)TF_PMTUD);
	uma_zfree(tcpcb_zone, (struct tcpcb_mem *)tp);
}

// 0x0a205f26: the first word (as the i386 reads it) of Python's
// hashlib.md5(fport, lport, faddr, laddr as stored, then bytes 0..31).
TEST_F(Tcb, IsnIsTheDigestPlusAGrowingOffset)
{
	struct inpcb inp{};
	const uint8_t fport[2] = {0x1f, 0x90}, lport[2] = {0x00, 0x50};
	const uint8_t fa[4] = {192, 0, 2, 1}, la[4] = {192, 0, 2, 2};
	memcpy(&inp.inp_fport, fport, 2);
	memcpy(&inp.inp_lport, lport, 2);
	memcpy(&inp.inp_faddr, fa, 4);
	memcpy(&inp.inp_laddr, la, 4);
	struct tcpcb tp{};
	tp.t_inpcb = &inp;
	for (int i = 0; i < 32; i++)
		isn_secret[i] = (uint8_t)i;
	isn_last_reseed = 1;
	tcp_isn_reseed_interval = 0;
	uint32_t before = isn_offset;
	uint32_t a = tcp_new_isn(&tp);
	EXPECT_EQ(a - isn_offset, 0x0a205f26u);
	EXPECT_GE(isn_offset - before, 4096u);
	EXPECT_LE(isn_offset - before, 8191u);
	uint32_t b = tcp_new_isn(&tp);
	EXPECT_GE(b - a, 4096u);
	EXPECT_LE(b - a, 8191u);
}

// Drops by state: a synchronized connection is closed (and reset by
// output) and counts as a drop, an embryonic one as a connection drop; a
// time-out reports the softer error noted before.
TEST_F(Tcb, DropRows)
{
	struct Row {
		int state, error, soft, want_error;
		bool synced;
	} rows[] = {
	    {TCPS_SYN_SENT, ECONNREFUSED, 0, ECONNREFUSED, false},
	    {TCPS_ESTABLISHED, ECONNRESET, 0, ECONNRESET, true},
	    {TCPS_SYN_RECEIVED, ETIMEDOUT, 0, ETIMEDOUT, true},
	    {TCPS_ESTABLISHED, ETIMEDOUT, EHOSTUNREACH, EHOSTUNREACH, true},
	    {TCPS_SYN_SENT, ECONNRESET, EHOSTUNREACH, ECONNRESET, false},
	};
	for (const Row &r : rows) {
		struct socket so{};
		mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
		mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
		struct inpcb inp{};
		inp.inp_socket = &so;
		struct tcpcb *tp = tcp_newtcpcb(&inp);
		ASSERT_NE(tp, nullptr);
		tp->state = r.state;
		tp->soft_error = r.soft;
		struct tcpstat before = tcpstat;
		EXPECT_EQ(tcp_drop(tp, r.error), tp);
		EXPECT_EQ(so.so_error, r.want_error) << r.state << " " << r.error;
		EXPECT_EQ(tcpstat.drops - before.drops, r.synced ? 1u : 0u);
		EXPECT_EQ(tcpstat.conn_drops - before.conn_drops, r.synced ? 0u : 1u);
		EXPECT_EQ(tcpstat.closed - before.closed, 1u);
		EXPECT_EQ(tp->state, r.synced ? TCPS_CLOSED : r.state);
		EXPECT_NE(inp.inp_vflag & INP_DROPPED, 0);
		EXPECT_NE(so.so_state & SS_DISCONNECTED, 0);
		tcp_discardcb(tp);
		EXPECT_EQ(inp.inp_ppcb, nullptr);
		mtx_destroy(&so.so_rcv.sb_mtx);
		mtx_destroy(&so.so_snd.sb_mtx);
	}
}

// The estimates go into the route clone's record only after 16 samples;
// the threshold for 3000 bytes at a 1460-byte segment is two segments of
// 1500, averaged with what was stored.
TEST_F(Tcb, MetricsFolding)
{
	struct rmx_rec rec{};
	struct tcpcb tp{};
	tp.srtt = 32 * 10;     // ten ticks
	tp.rttvar = 16 * 4;    // four ticks
	tp.ssthresh = 3000;
	tp.max_seg = 1460;
	rec.rmx_ssthresh = 4000;
	tp.rtt_samples = 15;
	tcp_fold_metrics(&tp, &rec, 65536);
	EXPECT_EQ(rec.rmx_rtt, 0u);
	EXPECT_EQ(rec.rmx_ssthresh, 4000u);
	tp.rtt_samples = 16;
	tcp_fold_metrics(&tp, &rec, 65536);
	uint32_t rtt = (uint32_t)(1000000 / (hz * 32)) * 320u;
	EXPECT_EQ(rec.rmx_rtt, rtt);
	EXPECT_EQ(rec.rmx_rttvar, (uint32_t)(1000000 / (hz * 16)) * 64u);
	EXPECT_EQ(rec.rmx_ssthresh, (4000u + 3000u) / 2);
	// Again: the mean with what is stored now; a locked value stays.
	rec.rmx_locks = RMX_LOCK_RTT;
	rec.rmx_rtt = 2 * rtt;
	tcp_fold_metrics(&tp, &rec, 65536);
	EXPECT_EQ(rec.rmx_rtt, 2 * rtt);
	EXPECT_EQ(rec.rmx_ssthresh, (3500u + 3000u) / 2);
	// Nothing stored, not locked, and not worth it against a small buffer.
	struct rmx_rec fresh{};
	tcp_fold_metrics(&tp, &fresh, 4000);
	EXPECT_EQ(fresh.rmx_ssthresh, 0u);
	tcp_fold_metrics(&tp, &fresh, 65536);
	EXPECT_EQ(fresh.rmx_ssthresh, 3000u);
}

} // namespace

// The bandwidth-delay window over long smoothed and best RTTs (their sum
// past 31 bits) and a large estimate reaches the cap rather than wrapping
// to the floor.
TEST(TcpBandwidth, LongRttsReachTheCap)
{
	kfix::enter();
	int saved_ticks = ticks, saved_hz = hz;
	ticks = 100000;
	hz = 1000;
	const struct {
		int32_t srtt;
		uint32_t rtt_best, est;
	} cases[] = {
		{INT32_MAX / 2, 0xf0000000u, 100000000u},
		{INT32_MAX, 0x7fffffffu, 0xffffffffu},
		{INT32_MAX, 0xffffffffu, 0xffffffffu},
		{1 << 20, 1u << 21, 0xffffffffu},
	};
	for (const auto &c : cases) {
		struct tcpcb tp{};
		tp.srtt = c.srtt;
		tp.rtt_best = c.rtt_best;
		tp.bandwidth_est = c.est;
		tp.rtt_low = tcp_inflight_rttthresh + 1;
		tp.max_seg = 1460;
		tp.bw_start_ticks = ticks - hz;
		tp.bw_seq = 1000;
		tcp_xmit_bandwidth_limit(&tp, 1000 + 1000000);
		EXPECT_EQ(tp.inflight_wnd, (uint32_t)tcp_inflight_max) << c.srtt << " " << c.rtt_best;
	}
	ticks = saved_ticks;
	hz = saved_hz;
}
