// Netisr and the net daemon on a hand-run software interrupt: queuing,
// limits, the burst limit's hand-over to the daemon, own-queue and Giant
// protocols, the daemon's order and budget, and RDP port profiling.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fake_swi.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "net/link/netisr.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

std::vector<std::string> calls;
bool giant_seen;

void ip_handler(struct mbuf *m)
{
	calls.push_back("ip");
	m_freem(m);
}
void arp_handler(struct mbuf *m)
{
	calls.push_back(m == nullptr ? "arp-" : "arp+");
	giant_seen = mtx_owned(&Giant);
	m_freem(m);
}

class Netisr : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::enter();
		kfix::mbufs();
		netisr_reset();
		nws_count = 0;
		fake::swis.clear();
		fake::swi_scheduled = 0;
		netisr_maxthreads = -1;
		netisr_defaultthreads = 1;
		netisr_init(nullptr);
		calls.clear();
		giant_seen = false;
		ip = ip_nh;
		ip.nh_handler = ip_handler;
		arp = arp_nh;
		arp.nh_handler = arp_handler;
	}
	void TearDown() override
	{
		netisr_reset();
		kfix::leave();
	}
	static struct mbuf *pkt()
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 60;
		return m;
	}
	static int queue_n(u_int proto, int n)
	{
		int err = 0;
		for (int i = 0; i < n; i++)
			err = netisr_dispatch(proto, pkt());
		return err;
	}
	static void run_thread() { swi_net(&nws[0]); }
	struct netisr_handler ip{}, arp{};
};

TEST_F(Netisr, OneThreadNamedNetisr0AtTheNetworkLevel)
{
	ASSERT_EQ(fake::swis.size(), 1u);
	EXPECT_EQ(fake::swis[0].name, "netisr 0");
	EXPECT_EQ(fake::swis[0].pri, SWI_NET);
	EXPECT_EQ(fake::swis[0].flags, 0) << "not MP-safe while debug.mpsafenet is 0";
	EXPECT_EQ(nws_count, 1u);
}

// The Part's numbers: queue limits at registration, the burst limit with
// and without the daemon, and the 1,001st packet.
TEST_F(Netisr, QueueLimitsAtRegistration)
{
	struct {
		u_int asked, got;
	} rows[] = {{0, 256}, {20000, 10240}, {1000, 1000}, {10240, 10240}, {10241, 10240}};
	for (auto r : rows) {
		ip.nh_qlimit = r.asked;
		netisr_register(&ip);
		u_int q = 0;
		netisr_getqlimit(&ip, &q);
		EXPECT_EQ(q, r.got) << r.asked;
		EXPECT_EQ(nws[0].nws_work[2].nw_qlimit, r.got);
	}
	EXPECT_EQ(netisr_setqlimit(&ip, 10241), EINVAL);
	EXPECT_EQ(netisr_setqlimit(&ip, 2000), 0);
	EXPECT_EQ(nws[0].nws_work[2].nw_qlimit, 2000u);
}

TEST_F(Netisr, TheThousandAndFirstIpPacketIsDropped)
{
	netisr_register(&ip);
	EXPECT_EQ(queue_n(2, 1000), 0);
	uint32_t wasted = net_rx_wasted;
	EXPECT_EQ(netisr_dispatch(2, pkt()), ENOBUFS);
	EXPECT_EQ(net_rx_wasted, wasted + 1); // what drivers watch for overload
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 1000u);
	EXPECT_EQ(nws[0].nws_work[2].nw_qdrops, 1u);
	EXPECT_EQ(isrstat.isrs_drop, 1u);
	EXPECT_EQ(isrstat.isrs_queued, 1000u);
	uint64_t drops = 0;
	netisr_getqdrops(&ip, &drops);
	EXPECT_EQ(drops, 1u);
	EXPECT_TRUE(calls.empty()) << "with the defaults nothing runs in the caller";
	EXPECT_EQ(fake::swi_scheduled, 1) << "signalled once, then scheduled";
	run_thread();
	EXPECT_EQ(calls.size(), 1000u);
	EXPECT_EQ(isrstat.isrs_swi_count, 1u) << "one protocol run";
	EXPECT_EQ(nws[0].nws_work[2].nw_handled, 1000u);
	EXPECT_EQ(nws[0].nws_work[2].nw_watermark, 1000u);
}

TEST_F(Netisr, BurstLimitHandsTheRestToTheDaemon)
{
	struct {
		uint32_t prio;
		size_t handled;
		u_int left;
		bool limited;
	} rows[] = {{2, 500, 700, true}, {NETISR_MAXPROT, 1200, 0, false}};
	for (auto r : rows) {
		SCOPED_TRACE(r.prio);
		netisr_reset();
		calls.clear();
		netisr_register(&ip);
		ASSERT_EQ(netisr_setqlimit(&ip, 2000), 0);
		netdaemon_prio = r.prio;
		EXPECT_EQ(queue_n(2, 1200), 0);
		run_thread();
		EXPECT_EQ(calls.size(), r.handled);
		EXPECT_EQ(nws[0].nws_work[2].nw_len, r.left);
		EXPECT_EQ((netratelimit & 4) != 0, r.limited);
		EXPECT_EQ((netdaemon_isr & 4) != 0, r.limited);
		EXPECT_EQ(nws[0].nws_work[2].nw_handled, r.limited ? 0u : 1200u);
		if (!r.limited)
			continue;
		// Later packets go to the queue without waking the thread.
		int before = fake::swi_scheduled;
		EXPECT_EQ(queue_n(2, 3), 0);
		EXPECT_EQ(fake::swi_scheduled, before);
		EXPECT_EQ(nws[0].nws_work[2].nw_len, 703u);
		EXPECT_EQ(nws[0].nws_pendingbits & 4, 0u);
		// The daemon drains the rest, 500 at a time.
		uint64_t now = 0;
		netdaemon_maxrun = 0;
		calls.clear();
		EXPECT_EQ(netdaemon_run_marked(&now, 0), 0);
		EXPECT_EQ(calls.size(), 703u);
		EXPECT_EQ(netratelimit, 0u);
		EXPECT_EQ(netdaemon_stats[2], 2u);
		netdaemon_stats[2] = 0;
		netdaemon_maxrun = 100;
	}
}

// What arrives while a burst is being handled queues behind the burst's
// leftovers, which keep their order; a dispatch while rate limited marks
// the protocol's work for the daemon.
std::vector<uint32_t> seen;
void marking_handler(struct mbuf *m)
{
	seen.push_back(m->m_pkthdr.len);
	if (seen.size() == 1)
		for (uint32_t late = 9000; late < 9002; late++) {
			struct mbuf *n = m_gethdr(M_WAITOK, MT_DATA);
			n->m_len = 60;
			n->m_pkthdr.len = late;
			EXPECT_EQ(netisr_dispatch(2, n), 0);
		}
	m_freem(m);
}

TEST_F(Netisr, LeftoversGoBackInFrontOfLaterArrivals)
{
	ip.nh_handler = marking_handler;
	ip.nh_burst = 3;
	netisr_register(&ip);
	netdaemon_prio = 2;
	seen.clear();
	for (uint32_t i = 0; i < 5; i++) {
		struct mbuf *m = pkt();
		m->m_pkthdr.len = 100 + i;
		ASSERT_EQ(netisr_dispatch(2, m), 0);
	}
	run_thread();
	EXPECT_EQ(seen, (std::vector<uint32_t>{100, 101, 102}));
	std::vector<uint32_t> queued;
	for (struct mbuf *m = nws[0].nws_work[2].nw_head; m != nullptr; m = m->m_nextpkt)
		queued.push_back(m->m_pkthdr.len);
	EXPECT_EQ(queued, (std::vector<uint32_t>{103, 104, 9000, 9001}));
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 4u);
	EXPECT_EQ(nws[0].nws_work[2].nw_tail->m_pkthdr.len, 9001u);
	// Rate limited: a dispatch defers to the daemon, not to the thread.
	netdaemon_isr = 0;
	int before = fake::swi_scheduled;
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_EQ(netdaemon_isr, 1u << 2);
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 5u);
	EXPECT_EQ(nws[0].nws_pendingbits & 4, 0u);
	EXPECT_EQ(fake::swi_scheduled, before);
	// An own-queue protocol's packet sits on its own queue already: the
	// deferral only marks the work.
	netisr_register(&arp);
	netdaemon_isr = 0;
	struct mbuf *own = pkt();
	EXPECT_EQ(netisr_defer_dispatch(5, own, 1), 0);
	EXPECT_EQ(netdaemon_isr, 1u << 5);
	EXPECT_EQ(nws[0].nws_work[5].nw_queued, 0u);
	EXPECT_EQ(nws[0].nws_pendingbits & (1u << 5), 0u);
	m_freem(own);
	// Below the threshold the same protocol is not deferred.
	netdaemon_isr = 0;
	netdaemon_prio = 3;
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_EQ(netdaemon_isr, 0u);
}

TEST_F(Netisr, OwnQueueProtocolGetsNoPacketAndRunsUnderGiant)
{
	netisr_register(&arp);
	struct mbuf *m = pkt();
	EXPECT_EQ(netisr_dispatch(5, m), 0);
	EXPECT_EQ(nws[0].nws_work[5].nw_len, 0u);
	EXPECT_EQ(nws[0].nws_pendingbits, 1u << 5);
	EXPECT_EQ(isrstat.isrs_queued, 0u);
	run_thread();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0], "arp-");
	EXPECT_TRUE(giant_seen);
	EXPECT_FALSE(mtx_owned(&Giant));
	m_freem(m);
}

TEST_F(Netisr, DirectDispatchOnlyWhenAllowed)
{
	netisr_register(&ip);
	netisr_register(&arp);
	netisr_direct = 1;
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_TRUE(calls.empty()) << "debug.mpsafenet 0 still queues";
	debug_mpsafenet = 1;
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_TRUE(calls.empty()) << "behind the queued work";
	run_thread();
	EXPECT_EQ(calls.size(), 2u);
	calls.clear();
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_EQ(calls.size(), 1u) << "hybrid dispatch in the caller";
	EXPECT_EQ(nws[0].nws_work[2].nw_hybrid_dispatched, 1u);
	struct mbuf *m = pkt();
	EXPECT_EQ(netisr_dispatch(5, m), 0);
	EXPECT_EQ(calls.size(), 1u) << "policy 4 is always queued";
	m_freem(m);
	debug_mpsafenet = 0;
}

// Unregistering frees what is queued and withdraws the request to the
// thread, which would otherwise spin on a pending bit over an empty queue.
TEST_F(Netisr, UnregisterDrainsAndWithdrawsPendingWork)
{
	netisr_register(&ip);
	netisr_register(&arp);
	struct mbuf *m = pkt();
	EXPECT_EQ(queue_n(2, 3), 0);
	EXPECT_EQ(netisr_dispatch(5, m), 0);
	EXPECT_EQ(nws[0].nws_pendingbits, (1u << 2) | (1u << 5));
	netisr_unregister(&ip);
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 0u);
	EXPECT_EQ(nws[0].nws_work[2].nw_head, nullptr);
	EXPECT_EQ(netisr_proto[2].np_name, nullptr);
	EXPECT_EQ(nws[0].nws_pendingbits, 1u << 5) << "the other protocol's request stays";
	run_thread();
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0], "arp-");
	EXPECT_EQ(nws[0].nws_pendingbits, 0u);
	m_freem(m);
}

std::vector<u_int> drained;
int postisr_runs;
bool postisr_giant;

// The drained hook after every run over a protocol's queue; the post-run
// hook only after a Giant protocol's run, with Giant still held.
TEST_F(Netisr, HooksAfterEachRun)
{
	drained.clear();
	postisr_runs = 0;
	ip.nh_drainedcpu = [](u_int cpu) { drained.push_back(cpu); };
	netisr_register(&ip);
	netisr_register(&arp);
	tarno_register_postisr_fn([] {
		postisr_runs++;
		postisr_giant = mtx_owned(&Giant);
	});
	struct mbuf *m = pkt();
	EXPECT_EQ(queue_n(2, 2), 0);
	EXPECT_EQ(netisr_dispatch(5, m), 0);
	run_thread();
	EXPECT_EQ(calls.size(), 3u);
	EXPECT_EQ(drained, std::vector<u_int>{0}) << "once per run, not per packet";
	EXPECT_EQ(postisr_runs, 1) << "the Giant protocol's run only";
	EXPECT_TRUE(postisr_giant);
	EXPECT_FALSE(mtx_owned(&Giant));
	m_freem(m);
}

// Forced direct dispatch runs the handler in the caller and counts it
// there; a thread that finds a direct dispatch under way leaves its work.
TEST_F(Netisr, ForcedDirectDispatchAndTheDispatchingThread)
{
	netisr_register(&ip);
	netisr_direct = 1;
	debug_mpsafenet = 1;
	netisr_direct_force = 1;
	EXPECT_EQ(netisr_dispatch(2, pkt()), 0);
	EXPECT_EQ(calls.size(), 1u);
	const struct netisr_work &w = nws[0].nws_work[2];
	EXPECT_EQ(w.nw_dispatched, 1u);
	EXPECT_EQ(w.nw_handled, 1u);
	EXPECT_EQ(w.nw_hybrid_dispatched, 0u);
	EXPECT_EQ(isrstat.isrs_directed, 1u);
	netisr_direct_force = 0;
	netisr_direct = 0;
	debug_mpsafenet = 0;
	calls.clear();
	EXPECT_EQ(queue_n(2, 1), 0);
	nws[0].nws_flags |= NWS_DISPATCHING;
	run_thread();
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(nws[0].nws_pendingbits, 1u << 2);
	nws[0].nws_flags &= ~NWS_DISPATCHING;
	run_thread();
	EXPECT_EQ(calls.size(), 1u);
}

// While a protocol is rate limited its packets count on its own record
// only: neither the global queued count nor the thread hears of them.
TEST_F(Netisr, QueuedWhileRateLimited)
{
	netisr_register(&ip);
	netratelimit = 1u << 2;
	EXPECT_EQ(queue_n(2, 4), 0);
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 4u);
	EXPECT_EQ(nws[0].nws_work[2].nw_queued, 4u);
	EXPECT_EQ(isrstat.isrs_queued, 0u);
	EXPECT_EQ(nws[0].nws_pendingbits, 0u);
	EXPECT_EQ(fake::swi_scheduled, 0);
}

// The threshold follows net.netdaemon_enabled; the budget-sleep warning
// comes when the sleeps pass the mark, then only 500 sleeps later.
TEST_F(Netisr, DaemonThresholdAndSleepWarning)
{
	kfix::sysctl_tree();
	auto set = [](int v) {
		return kernel_sysctlbyname(&kfix::thread(), "net.netdaemon_enabled", nullptr, nullptr,
					   &v, sizeof v, nullptr, 0);
	};
	ASSERT_EQ(set(0), 0);
	EXPECT_EQ(netdaemon_prio, (uint32_t)NETISR_MAXPROT);
	ASSERT_EQ(set(7), 0);
	EXPECT_EQ(netdaemon_prio, 2u);
	ASSERT_EQ(set(1), 0);
	netdaemon_prio = NETISR_MAXPROT;

	// The mark lives as long as the daemon: each run starts far above
	// where an earlier run left it.
	static uint32_t next_base = 1000000;
	const uint32_t base = next_base;
	next_base += 10000;
	int keep_level = configured_log_level;
	configured_log_level = LOG_WARNING;
	struct {
		uint32_t sleeps;
		bool warned;
	} rows[] = {{base, true}, {base + 1, false}, {base + 500, false}, {base + 501, true},
		    {base + 502, false}};
	for (auto r : rows) {
		fake::console.clear();
		netdaemon_stats[NETISR_MAXPROT] = r.sleeps;
		uint64_t now = 0;
		netdaemon_maxrun = 0;
		EXPECT_EQ(netdaemon_run_marked(&now, 0), 0);
		bool warned = fake::console.find("netdaemon: excessive interrupt rate, slept " +
						 std::to_string(r.sleeps) + " ticks") !=
			      std::string::npos;
		EXPECT_EQ(warned, r.warned) << r.sleeps << ": " << fake::console;
	}
	configured_log_level = keep_level;
	netdaemon_stats[NETISR_MAXPROT] = 0;
	netdaemon_maxrun = 100;
}

// "show netisr": the CPU on its first line only, one line per protocol
// with a handler, in protocol order.
TEST_F(Netisr, ShowNetisr)
{
	netisr_register(&ip);
	netisr_register(&arp);
	EXPECT_EQ(queue_n(2, 3), 0);
	fake::console.clear();
	netisr_show();
	EXPECT_EQ(fake::console,
		  "CPU  Proto   Len WMark   Max     Disp    HDisp     Drop    Queue\n"
		  "  0     ip     3     3  1000        0        0        0        3\n"
		  "       arp     0     0    50        0        0        0        0\n");
}

// Start-up brings the tunables into range and says what it changed.
TEST_F(Netisr, StartupForcesTunablesIntoRange)
{
	struct {
		int mpsafe, maxthreads, defaultthreads;
		u_int defaultqlimit;
		const char *said;
		int max_after, def_after;
		u_int q_after;
	} rows[] = {
	    {0, 4, 1, 256, "netisr_init: !debug_mpsafenet, forcing maxthreads from 4 to 1\n", 1, 1, 256},
	    {1, 4, 1, 256, "netisr_init: forcing maxthreads from 4 to 1\n", 1, 1, 256},
	    {0, -1, 3, 256, "netisr_init: forcing defaultthreads from 3 to 1\n", 1, 1, 256},
	    {0, 0, 0, 256, "", 1, 1, 256},
	    {0, 1, 1, 20000, "netisr_init: forcing defaultqlimit from 20000 to 10240\n", 1, 1, 10240},
	};
	for (auto &r : rows) {
		netisr_adjust_threads(0);
		debug_mpsafenet = r.mpsafe;
		netisr_maxthreads = r.maxthreads;
		netisr_defaultthreads = r.defaultthreads;
		netisr_defaultqlimit = r.defaultqlimit;
		fake::console.clear();
		netisr_init(nullptr);
		EXPECT_EQ(fake::console, r.said) << r.maxthreads << " " << r.defaultthreads;
		EXPECT_EQ(netisr_maxthreads, r.max_after);
		EXPECT_EQ(netisr_defaultthreads, r.def_after);
		EXPECT_EQ(netisr_defaultqlimit, r.q_after);
		EXPECT_EQ(nws_count, 1u);
	}
	debug_mpsafenet = 0;
	netisr_defaultqlimit = NETISR_DEFAULTQLIMIT;
}

// A second registration under a number replaces the first and frees what
// the first left queued.
TEST_F(Netisr, RegisteringAgainFreesTheOldQueue)
{
	netisr_register(&ip);
	EXPECT_EQ(queue_n(2, 3), 0);
	u_int live = mbstat.m_mbufs;
	struct netisr_handler again = ip;
	again.nh_name = "ip2";
	again.nh_qlimit = 10;
	netisr_register(&again);
	EXPECT_EQ(mbstat.m_mbufs, live - 3);
	EXPECT_EQ(nws[0].nws_work[2].nw_len, 0u);
	EXPECT_EQ(nws[0].nws_work[2].nw_head, nullptr);
	EXPECT_EQ(nws[0].nws_work[2].nw_qlimit, 10u);
	EXPECT_STREQ(netisr_proto[2].np_name, "ip2");
	EXPECT_EQ(nws[0].nws_pendingbits, 0u);
	run_thread();
	EXPECT_TRUE(calls.empty());
}

TEST_F(Netisr, RegisteringNumberOutOfRangePanics)
{
	ip.nh_proto = 32;
	EXPECT_THROW(netisr_register(&ip), fake::Panic);
}

TEST_F(Netisr, DaemonRunsLowestNumberFirstAndAgainWhileOverBurst)
{
	netisr_register(&ip);
	netisr_register(&arp);
	ASSERT_EQ(netisr_setqlimit(&ip, 2000), 0);
	netdaemon_prio = 2;
	queue_n(2, 1200);
	struct mbuf *m = pkt();
	netisr_queue(5, m);
	netdaemon_isr = (1u << 5) | (1u << 2);
	netratelimit = 1u << 2;
	netdaemon_maxrun = 0;
	uint64_t now = 0;
	netdaemon_run_marked(&now, 0);
	ASSERT_EQ(calls.size(), 1201u);
	EXPECT_EQ(calls[1199], "ip");
	EXPECT_EQ(calls[1200], "arp-");
	EXPECT_EQ(netdaemon_stats[2], 3u);
	EXPECT_EQ(netdaemon_stats[5], 1u);
	netdaemon_stats[2] = netdaemon_stats[5] = 0;
	netdaemon_maxrun = 100;
	m_freem(m);
}

TEST_F(Netisr, DaemonBudget)
{
	struct {
		int maxrun;
		uint64_t now, last;
		bool sleep;
	} rows[] = {{100, 100, 0, false}, {100, 101, 0, true}, {100, 250, 200, false},
		    {0, 100000, 0, false}, {-5, 100000, 0, false}, {1, 2, 0, true}};
	for (auto r : rows) {
		netdaemon_maxrun = r.maxrun;
		EXPECT_EQ(netdaemon_budget_exceeded(r.now, r.last) != 0, r.sleep)
		    << r.maxrun << " " << r.now << " " << r.last;
	}
	netdaemon_maxrun = 100;
}

} // namespace

// RDP port profiling through its nodes: counts only while profiling is on
// and the arrays exist, the report lists the ports over the rate, the
// arrays go when profiling is switched off.
TEST_F(Netisr, RdpProfilingNodes)
{
	kfix::sysctl_tree();
	auto set = [](const char *name, int v) {
		return kernel_sysctlbyname(&kfix::thread(), name, nullptr, nullptr, &v, sizeof v,
					   nullptr, 0);
	};
	auto report = [] {
		char buf[512] = {};
		size_t len = sizeof buf - 1;
		EXPECT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.isr.rdp_intr_count", buf, &len,
					      nullptr, 0, nullptr, 0),
			  0);
		return std::string(buf);
	};
	int rate = 0;
	size_t len = sizeof rate;
	ASSERT_EQ(kernel_sysctlbyname(&kfix::thread(), "net.isr.rdp_intr_rate", &rate, &len, nullptr,
				      0, nullptr, 0),
		  0);
	EXPECT_EQ(rate, 100);
	isrstat.isrs_swi_count = 7;
	tnp_rdp_intr_cntr(520, 1000);   // off: nothing to count into
	EXPECT_EQ(report(), "7 swi intr");
	ASSERT_EQ(set("net.isr.rdp_intr_profile", 1), 0);
	ASSERT_NE(to_rdp_port, nullptr);
	ASSERT_NE(from_rdp_port, nullptr);
	for (int i = 0; i < 101; i++)
		tnp_rdp_intr_cntr(520, 1000);
	for (int i = 0; i < 100; i++)
		tnp_rdp_intr_cntr(7, 520);
	// Port 520: 101 in, 100 out; 1000: 101 out; 7 stays at the rate.
	EXPECT_EQ(report(), "7 swi intr\nport:  520\t       101\t100\nport: 1000\t         0\t101");
	ASSERT_EQ(set("net.isr.rdp_intr_rate", 200), 0);
	EXPECT_EQ(report(), "7 swi intr");
	ASSERT_EQ(set("net.isr.rdp_intr_rate", 100), 0);
	ASSERT_EQ(set("net.isr.rdp_intr_profile", 0), 0);
	EXPECT_EQ(to_rdp_port, nullptr);
	EXPECT_EQ(from_rdp_port, nullptr);
	EXPECT_EQ(report(), "7 swi intr");
	isrstat.isrs_swi_count = 0;
}
