// TCP's connection record and start-up pieces: the hash-size tunable, a
// new record's defaults, and initial sequence numbers against Python's
// MD5 of the four-tuple and an injected secret.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "sys/protosw.h"
#include "netinet/in_rmx.h"
#include "sys/errno.h"
#include "sys/socketvar.h"
#include "netinet/tcp_var.h"
#include "sys/kernel.h"
#include "sys/random.h"
#include "sys/sysctl.h"
#include "sys/endian.h"
#include "vm/uma.h"
#include "sys/domain.h"
#include "sys/rwlock.h"
#include "sys/callout.h"
#include "vm/uma_int.h"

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

// The record's first 368 bytes as the connection list exports them, its
// flag bits and state numbers, typed apart from the header.
#define AT(f, off) {offsetof(struct tcpcb, f), off, #f}
TEST(TcpcbLayout, EveryFieldFlagAndStateInItsPlace)
{
	const struct {
		size_t got, want;
		const char *name;
	} fields[] = {
	    AT(reass_queue, 0x00), AT(reass_count, 0x04), AT(dup_acks, 0x08),
	    AT(timer_rexmt, 0x0c), AT(timer_persist, 0x10), AT(timer_keep, 0x14),
	    AT(timer_2msl, 0x18), AT(timer_delack, 0x1c), AT(t_inpcb, 0x20), AT(state, 0x24),
	    AT(flags, 0x28), AT(snd_una, 0x2c), AT(snd_high, 0x30), AT(snd_nxt, 0x34),
	    AT(snd_up, 0x38), AT(snd_wl1, 0x3c), AT(snd_wl2, 0x40), AT(iss, 0x44), AT(irs, 0x48),
	    AT(rcv_nxt, 0x4c), AT(rcv_adv, 0x50), AT(rcv_wnd, 0x54), AT(rcv_up, 0x58),
	    AT(snd_wnd, 0x5c), AT(cwnd, 0x60), AT(inflight_wnd, 0x64), AT(ssthresh, 0x68),
	    AT(bandwidth_est, 0x6c), AT(recover, 0x70), AT(max_seg_opts, 0x74),
	    AT(offer_mss, 0x78), AT(peer_mss, 0x7c), AT(last_rcv_ticks, 0x80),
	    AT(start_ticks, 0x84), AT(rtt_start_ticks, 0x88), AT(rtt_seq, 0x8c),
	    AT(bw_start_ticks, 0x90), AT(bw_seq, 0x94), AT(rto, 0x98), AT(max_seg, 0x9c),
	    AT(srtt, 0xa0), AT(rttvar, 0xa4), AT(rexmt_shift, 0xa8), AT(rto_min, 0xac),
	    AT(rtt_best, 0xb0), AT(rtt_samples, 0xb4), AT(max_snd_wnd, 0xb8),
	    AT(soft_error, 0xbc), AT(oob_flags, 0xc0), AT(oob_byte, 0xc1),
	    AT(snd_wind_shift, 0xc2), AT(rcv_wind_shift, 0xc3), AT(req_rcv_shift, 0xc4),
	    AT(peer_wind_shift, 0xc5), AT(ts_recent, 0xc8), AT(ts_recent_age, 0xcc),
	    AT(last_ack_sent, 0xd0), AT(cwnd_prev, 0xd4), AT(ssthresh_prev, 0xd8),
	    AT(recover_prev, 0xdc), AT(bad_rexmt_win, 0xe0), AT(limited_sent, 0xe4),
	    AT(reserved, 0xe8), AT(sack_on, 0xf4), AT(sack_hole_count, 0xf8),
	    AT(sack_holes, 0xfc), AT(sack_fack, 0x104), AT(rcv_sack_count, 0x108),
	    AT(rcv_sack_blocks, 0x10c), AT(sack_new_data, 0x13c), AT(sack_next_hole, 0x140),
	    AT(sack_rexmit_bytes, 0x144), AT(rtt_low, 0x148), AT(keep_idle, 0x14c),
	    AT(keep_intvl, 0x150), AT(keep_count, 0x154), AT(max_idle, 0x158),
	    AT(auth_key, 0x15c), AT(scope_ifl_idx, 0x160), AT(scope_ifl_set, 0x164),
	    AT(table_mss, 0x166), AT(syncache_entries, 0x168),
	};
	for (const auto &f : fields)
		EXPECT_EQ(f.got, f.want) << f.name;
	EXPECT_EQ(sizeof(struct tcpcb), 368u);
	EXPECT_EQ(sizeof(((struct tcpcb *)nullptr)->rcv_sack_blocks), 48u);
	const struct {
		uint32_t got, want;
	} flags[] = {
	    {TF_ACKNOW, 0x1}, {TF_DELACK, 0x2}, {TF_NODELAY, 0x4}, {TF_NOOPT, 0x8},
	    {TF_SENTFIN, 0x10}, {TF_REQ_SCALE, 0x20}, {TF_RCVD_SCALE, 0x40},
	    {TF_REQ_TSTMP, 0x80}, {TF_RCVD_TSTMP, 0x100}, {TF_SACK_PERMIT, 0x200},
	    {TF_NEEDSYN, 0x400}, {TF_NEEDFIN, 0x800}, {TF_NOPUSH, 0x1000},
	    {TF_MORETOCOME, 0x10000}, {TF_RELEASE_ROUTE, 0x20000}, {TF_LASTIDLE, 0x40000},
	    {TF_RXWIN0SENT, 0x80000}, {TF_FASTRECOVERY, 0x100000}, {TF_WASFRECOVERY, 0x200000},
	    {TF_FORCEDATA, 0x800000}, {TF_MD5_DIGEST, 0x1000000}, {TF_PMTUD, 0x2000000},
	    {TF_REXMT_TIMEOUT, 0x4000000}, {TF_AUTH_DIGEST, 0x8000000},
	    {TF_ACTIVE_OPEN, 0x10000000},
	};
	for (const auto &f : flags)
		EXPECT_EQ(f.got, f.want);
	const int states[] = {TCPS_CLOSED,     TCPS_LISTEN,     TCPS_SYN_SENT, TCPS_SYN_RECEIVED,
			      TCPS_ESTABLISHED, TCPS_CLOSE_WAIT, TCPS_FIN_WAIT_1, TCPS_CLOSING,
			      TCPS_LAST_ACK,    TCPS_FIN_WAIT_2, TCPS_TIME_WAIT};
	for (int i = 0; i < 11; i++)
		EXPECT_EQ(states[i], i);
}
#undef AT

// TCP's entry of the protocol table: stream, flags 0x2c, its own hooks and
// no output, old user-request or fast-timer slot.
TEST(TcpProto, EntryOfTheProtocolTable)
{
	const struct protosw *pr = nullptr;
	for (const struct protosw &e : inetsw)
		if (e.pr_protocol == 6)
			pr = &e;
	ASSERT_NE(pr, nullptr);
	EXPECT_EQ(pr->pr_type, 1);
	EXPECT_EQ(pr->pr_flags, 0x2c);
	EXPECT_EQ(pr->pr_input, &tcp_input);
	EXPECT_EQ(pr->pr_ctlinput, &tcp_ctlinput);
	EXPECT_EQ(pr->pr_ctloutput, &tcp_ctloutput);
	EXPECT_EQ(pr->pr_init, &tcp_init);
	EXPECT_EQ(pr->pr_slowtimo, &tcp_slowtimo);
	EXPECT_EQ(pr->pr_drain, &tcp_drain);
	EXPECT_EQ(pr->pr_usrreqs, &tcp_usrreqs);
	EXPECT_EQ(pr->pr_output, nullptr);
	EXPECT_EQ(pr->pr_ousrreq, nullptr);
	EXPECT_EQ(pr->pr_fasttimo, nullptr);
}

// The tick raises the offset to at least 10485 past its value one tick
// before (unsigned, as the offset wraps), and re-arms every hz / 100;
// tcp_fini stops it.
TEST_F(Tcb, IsnTickAdvancesTheOffsetAndRearms)
{
	static std::vector<char> wheel;
	ncallout = 64;
	wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(wheel.data());
	kern_timeout_callwheel_init();
	callout_init(&isn_callout, 1);
	const struct {
		uint32_t old_off, off, want;
	} rows[] = {
	    {1000, 1005, 11485},
	    {1000, 11485, 11485},
	    {1000, 20000, 20000},
	    {0xffffff00u, 0xffffff10u, 0xffffff10u},  // old + 10485 wraps below it
	    {0xffffd000u, 0xffffd010u, 0xffffd000u + 10485u},
	};
	for (const auto &r : rows) {
		isn_offset_old = r.old_off;
		isn_offset = r.off;
		tcp_isn_tick(nullptr);
		EXPECT_EQ(isn_offset, r.want) << r.old_off << " " << r.off;
		EXPECT_EQ(isn_offset_old, r.want);
		EXPECT_TRUE(callout_pending(&isn_callout));
		EXPECT_EQ(isn_callout.c_time - ticks, hz / 100);
		EXPECT_EQ(isn_callout.c_func, &tcp_isn_tick);
	}
	tcp_fini(nullptr);
	EXPECT_FALSE(callout_pending(&isn_callout));
}

// The secret is drawn when never set, and again once the reseed interval
// (seconds) has passed; with the interval 0 it is kept.
TEST_F(Tcb, IsnSecretReseedsByInterval)
{
	struct inpcb inp{};
	struct tcpcb tp{};
	tp.t_inpcb = &inp;
	int saved_ticks = ticks;
	ticks = 50000;
	uint8_t seen[32];
	const struct {
		int last, interval;
		bool drawn;
	} rows[] = {
	    {0, 0, true},                // never set
	    {50000 - 500, 0, false},     // no interval: never again
	    {50000 - 500, 5, false},     // 5 s = 500 ticks: not past yet
	    {50000 - 501, 5, true},
	    {50000 - 100, 1, false},
	};
	for (const auto &r : rows) {
		memset(isn_secret, 0xee, sizeof isn_secret);
		memcpy(seen, isn_secret, sizeof seen);
		isn_last_reseed = r.last;
		tcp_isn_reseed_interval = r.interval;
		tcp_new_isn(&tp);
		bool drawn = memcmp(seen, isn_secret, sizeof seen) != 0;
		EXPECT_EQ(drawn, r.drawn) << r.last << " " << r.interval;
		EXPECT_EQ(isn_last_reseed, r.drawn ? ticks : r.last);
	}
	tcp_isn_reseed_interval = 0;
	ticks = saved_ticks;
}

// The secret comes from the entropy source's reader; a reader that gives
// fewer bytes leaves no stale tail behind.
static u_int isn_reader_limit;
static u_int isn_reader(void *buf, u_int count)
{
	u_int n = count < isn_reader_limit ? count : isn_reader_limit;
	for (u_int i = 0; i < n; i++)
		((uint8_t *)buf)[i] = (uint8_t)(0xa0 + i);
	return n;
}

TEST_F(Tcb, IsnSecretIsReadFromTheEntropySource)
{
	struct inpcb inp{};
	struct tcpcb tp{};
	tp.t_inpcb = &inp;
	random_reap_t *was_reap = reap_func;
	random_read_t *was_read = read_func;
	random_yarrow_init_harvester(nullptr, &isn_reader);
	for (u_int limit : {32u, 10u, 0u}) {
		isn_reader_limit = limit;
		memset(isn_secret, 0xee, sizeof isn_secret);
		isn_last_reseed = 0;
		tcp_new_isn(&tp);
		for (u_int i = 0; i < limit; i++)
			EXPECT_EQ(isn_secret[i], (uint8_t)(0xa0 + i)) << limit << " " << i;
		if (limit < sizeof isn_secret) {
			uint8_t stale[32];
			memset(stale, 0xee, sizeof stale);
			EXPECT_NE(memcmp(isn_secret + limit, stale, sizeof isn_secret - limit), 0)
			    << limit;
		}
	}
	random_yarrow_init_harvester(was_reap, was_read);
}

// A connection made from a listener takes its MSS ceiling and its path
// MTU switch, and the PCB-level inheritance.
TEST_F(Tcb, InheritFromTheListener)
{
	struct inpcb lis{}, inp{};
	struct tcpcb *ltp = tcp_newtcpcb(&lis), *tp = tcp_newtcpcb(&inp);
	ASSERT_NE(ltp, nullptr);
	ASSERT_NE(tp, nullptr);
	ltp->offer_mss = 1000;
	ltp->flags &= ~TF_PMTUD;
	lis.inp_ip_ttl = 7;
	EXPECT_EQ(tcp_pcbinherit(&lis, &inp), 0);
	EXPECT_EQ(tp->offer_mss, 1000u);
	EXPECT_EQ(tp->flags & TF_PMTUD, 0u);
	EXPECT_EQ(tp->flags & (TF_REQ_SCALE | TF_REQ_TSTMP), ltp->flags & (TF_REQ_SCALE | TF_REQ_TSTMP));
	EXPECT_EQ(inp.inp_ip_ttl, 7);
	ltp->flags |= TF_PMTUD;
	tp->flags &= ~TF_PMTUD;
	tcp_pcbinherit(&lis, &inp);
	EXPECT_NE(tp->flags & TF_PMTUD, 0u);
	uma_zfree(tcpcb_zone, (struct tcpcb_mem *)ltp);
	uma_zfree(tcpcb_zone, (struct tcpcb_mem *)tp);
}

// A new socket limit reaches the PCB zone and the record zone, and the
// TCP PCB lock is "tcpinp" with flags 17.
TEST_F(Tcb, ZoneLimitsFollowMaxsocketsAndPcbLock)
{
	uma_zone_t keep_pcb = tcbinfo.ipi_zone, keep_tcb = tcpcb_zone;
	int keep_max = maxsockets;
	uma_zone_t pcbz = uma_zcreate("t_inpcb", sizeof(struct inpcb), nullptr, nullptr,
				      tcp_inpcb_init, nullptr, UMA_ALIGN_INT, 0);
	uma_zone_t tcbz = uma_zcreate("t_tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr,
				      nullptr, nullptr, UMA_ALIGN_INT, 0);
	uma_zone_t refp = uma_zcreate("r_inpcb", sizeof(struct inpcb), nullptr, nullptr, nullptr,
				      nullptr, UMA_ALIGN_INT, 0);
	uma_zone_t reft = uma_zcreate("r_tcpcb", sizeof(struct tcpcb_mem), nullptr, nullptr,
				      nullptr, nullptr, UMA_ALIGN_INT, 0);
	uma_zone_t keep_tw = tcptw_zone;
	int keep_maxtw = maxtcptw;
	uma_zone_t twz = uma_zcreate("t_tcptw", sizeof(struct tcptw), nullptr, nullptr, nullptr,
				     nullptr, UMA_ALIGN_INT, 0);
	uma_zone_t reftw = uma_zcreate("r_tcptw", sizeof(struct tcptw), nullptr, nullptr,
				       nullptr, nullptr, UMA_ALIGN_INT, 0);
	tcbinfo.ipi_zone = pcbz;
	tcpcb_zone = tcbz;
	tcptw_zone = twz;
	maxtcptw = 0;
	maxsockets = 7700;
	tcp_zone_change(nullptr);
	uma_zone_set_max(refp, 7700);
	uma_zone_set_max(reft, 7700);
	uma_zone_set_max(reftw, tcptw_auto_size());
	EXPECT_NE(0u, twz->uz_keg->uk_maxpages) << "the TIME_WAIT zone follows too";
	EXPECT_EQ(reftw->uz_keg->uk_maxpages, twz->uz_keg->uk_maxpages);
	tcptw_zone = keep_tw;
	maxtcptw = keep_maxtw;
	EXPECT_NE(0u, pcbz->uz_keg->uk_maxpages);
	EXPECT_EQ(refp->uz_keg->uk_maxpages, pcbz->uz_keg->uk_maxpages);
	EXPECT_EQ(reft->uz_keg->uk_maxpages, tcbz->uz_keg->uk_maxpages);
	auto *inp = (struct inpcb *)uma_zalloc(pcbz, M_NOWAIT);
	ASSERT_NE(inp, nullptr);
	EXPECT_STREQ(inp->inp_lock.lock_object.lo_name, "tcpinp");
	struct rwlock ref{};
	rw_init_flags(&ref, "ref", 17);
	EXPECT_EQ(inp->inp_lock.lock_object.lo_flags, ref.lock_object.lo_flags);
	uma_zfree(pcbz, inp);
	tcbinfo.ipi_zone = keep_pcb;
	tcpcb_zone = keep_tcb;
	maxsockets = keep_max;
}

namespace {
int discarded_fired;
void discarded_timer(void *) { discarded_fired++; }
} // namespace

// A new record's idle and bandwidth clocks start now; discarding it stops
// whatever of its five timers is armed.
TEST_F(Tcb, DiscardStopsEveryTimer)
{
	int saved_ticks = ticks;
	ticks = 4321;
	static std::vector<char> wheel;
	ncallout = 64;
	wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(wheel.data());
	kern_timeout_callwheel_init();  // softclock starts from now
	struct inpcb inp{};
	struct tcpcb *tp = tcp_newtcpcb(&inp);
	ASSERT_NE(tp, nullptr);
	EXPECT_EQ(tp->last_rcv_ticks, 4321);
	EXPECT_EQ(tp->bw_start_ticks, 4321);
	struct callout *timers[5] = {tp->timer_rexmt, tp->timer_persist, tp->timer_keep,
				     tp->timer_2msl, tp->timer_delack};
	for (int i = 0; i < 5; i++)
		callout_reset(timers[i], 1 + i, discarded_timer, nullptr);
	discarded_fired = 0;
	tcp_discardcb(tp);
	EXPECT_EQ(inp.inp_ppcb, nullptr);
	fake::tick(10);
	EXPECT_EQ(discarded_fired, 0);
	ticks = softticks = saved_ticks;
}

// Discarding a record returns its SACK holes to the global count.
TEST_F(Tcb, DiscardFreesTheSackHoles)
{
	kfix::sysctl_tree();
	if (sack_hole_zone == nullptr)
		sack_hole_zone = uma_zcreate("sackhole", TCP_SACKHOLE_SIZE, nullptr, nullptr,
					     nullptr, nullptr, UMA_ALIGN_INT, 0);
	auto global = [] {
		int v = -1;
		size_t len = sizeof v;
		EXPECT_EQ(0, kernel_sysctlbyname(curthread, "net.inet.tcp.sack.globalholes", &v,
						 &len, nullptr, 0, nullptr, 0));
		return v;
	};
	int before = global();
	struct inpcb inp{};
	struct tcpcb *tp = tcp_newtcpcb(&inp);
	ASSERT_NE(tp, nullptr);
	tp->sack_on = 1;
	tp->snd_una = 1000;
	tp->snd_high = 1000 + 10000;
	uint8_t raw[16];
	be32enc(raw, 1010);
	be32enc(raw + 4, 1020);
	be32enc(raw + 8, 1030);
	be32enc(raw + 12, 1040);
	struct tcpopt to{};
	to.to_sacks = raw;
	to.to_nsacks = 2;
	tcp_sack_doack(tp, &to, 1000);
	ASSERT_EQ(tp->sack_hole_count, 2);
	EXPECT_EQ(global(), before + 2);
	tcp_discardcb(tp);
	EXPECT_EQ(global(), before);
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
