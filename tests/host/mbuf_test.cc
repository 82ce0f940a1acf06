// Mbufs over the real zone allocator: sizing from memory, the throttle's
// pauses and log lines, the failure log, every chain operation against
// the same operation on a flat byte array (with an allocation failure
// injected at each step), packet tags and the debug quarantine.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "mbuf_fixture.h"
#include "vm/uma_int.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/watchdog.h"
#include "vm/uma.h"

extern "C" int mb_fail_countdown;

namespace {

using Bytes = std::vector<unsigned char>;

struct Counts {
	u_int mbufs, clusts;
	bool operator==(const Counts &o) const { return mbufs == o.mbufs && clusts == o.clusts; }
};
Counts counts() { return {mbstat.m_mbufs, mbstat.m_mclusts}; }

// A failure is logged once a minute from the last one logged, by any case:
// each case that wants its first failure logged starts past all of them.
int32_t past_every_logged_failure()
{
	static int32_t next = 0;
	next += 100000;
	return next;
}

class Mbuf : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset(); // and a callout wheel for the load monitor
		mtx_unlock(&Giant);
		kfix::enter();
		kfix::sysctl_tree();
		kfix::mbufs();
		mb_fail_countdown = -1;
		max_linkhdr = 16;
		max_protohdr = 40;
		base = counts();
	}
	void TearDown() override
	{
		mb_fail_countdown = -1;
		m_mbuf_debug.enabled = 0;
		fake::malloc_budget = -1;
		EXPECT_EQ(base, counts()) << "an mbuf or cluster was not given back";
		kfix::leave();
	}
	int sysctl_int(const char *name, const int *newv, int *oldv = nullptr)
	{
		int o = 0;
		size_t len = sizeof(o);
		int e = kernel_sysctlbyname(&kfix::thread(), name, &o, &len, newv,
					    newv ? sizeof(*newv) : 0, nullptr, 0);
		if (oldv)
			*oldv = o;
		return e;
	}
	Counts base{};
};

// A chain from a recipe: 'P' plain, 'H' packet header, 'C' cluster (packet
// zone), 'E' a cluster attached to a plain mbuf; each with its length.
struct Piece {
	char kind;
	int len;
};

struct mbuf *build(const std::vector<Piece> &recipe, Bytes &flat, unsigned char seed = 1)
{
	struct mbuf *top = nullptr, **tail = &top;
	for (auto &p : recipe) {
		struct mbuf *m;
		bool first = top == nullptr;
		switch (p.kind) {
		case 'H': m = m_gethdr(M_WAITOK, MT_DATA); break;
		case 'C': m = m_getcl(M_WAITOK, MT_DATA, first ? M_PKTHDR : 0); break;
		case 'E':
			m = mb_alloc_mbuf(M_WAITOK, MT_DATA, 0);
			mb_attach_cluster(m, M_WAITOK);
			break;
		default: m = m_get(M_WAITOK, MT_DATA); break;
		}
		for (int i = 0; i < p.len; i++) {
			unsigned char b = (unsigned char)(seed + flat.size() * 7 + (flat.size() >> 8));
			m->m_data[i] = (char)b;
			flat.push_back(b);
		}
		m->m_len = p.len;
		*tail = m;
		tail = &m->m_next;
	}
	if (top->m_flags & M_PKTHDR)
		top->m_pkthdr.len = (int)flat.size();
	return top;
}

int recipe_len(const std::vector<Piece> &recipe)
{
	int n = 0;
	for (auto &p : recipe)
		n += p.len;
	return n;
}

Bytes flatten(const struct mbuf *m)
{
	Bytes b;
	for (; m != nullptr; m = m->m_next)
		b.insert(b.end(), (const unsigned char *)m->m_data,
			 (const unsigned char *)m->m_data + m->m_len);
	return b;
}

// Invariants of any chain: sane lengths, data inside its storage, one
// header at most (first) with a matching total.
void check_chain(const struct mbuf *m, const char *what)
{
	SCOPED_TRACE(what);
	ASSERT_NE(nullptr, m);
	int total = 0;
	for (const struct mbuf *n = m; n != nullptr; n = n->m_next) {
		EXPECT_GE(n->m_len, 0);
		if (n != m) {
			EXPECT_FALSE(n->m_flags & M_PKTHDR);
		}
		const char *lo = (n->m_flags & M_EXT) ? n->m_ext.ext_buf : (const char *)n + 24;
		const char *hi = (n->m_flags & M_EXT) ? n->m_ext.ext_buf + n->m_ext.ext_size
						      : (const char *)n + MSIZE;
		EXPECT_GE(n->m_data, lo);
		EXPECT_LE(n->m_data + n->m_len, hi);
		total += n->m_len;
	}
	if (m->m_flags & M_PKTHDR) {
		EXPECT_EQ(total, m->m_pkthdr.len);
	}
}

const std::vector<std::vector<Piece>> fixtures = {
    {{'H', 150}, {'P', 232}, {'C', 2048}, {'P', 7}, {'E', 2000}, {'P', 100}},
    {{'C', 2048}, {'C', 1500}, {'P', 232}},
    {{'P', 199}, {'P', 1}, {'E', 2049 - 200}, {'P', 232}},
    {{'H', 200}, {'P', 0}, {'P', 31}, {'C', 2048}},
};

std::vector<int> offsets(int end)
{
	std::vector<int> v;
	for (int o : {0, 1, 199, 200, 201, 231, 232, 2047, 2049})
		if (o <= end)
			v.push_back(o);
	v.push_back(end);
	return v;
}

// --- Sizing and the throttle ------------------------------------------------------

TEST_F(Mbuf, ClusterCountFollowsMemory)
{
	u_int pages = cnt.v_page_count;
	struct {
		u_int pages, clusters;
	} cases[] = {{131072, 20485}, {262144, 30000}, {1 << 20, 30000}, {0, 10000},
		     // 25 pages are exactly 2 x 51200 bytes; 249987 pages hold
		     // 19998.96 of them; 250013 pages hold 20001, past the cap.
		     {25, 10002},       {249987, 29998}, {250013, 30000}};
	for (auto &c : cases) {
		cnt.v_page_count = c.pages;
		EXPECT_EQ(c.clusters, qvt_get_nmbclusters()) << c.pages;
	}
	cnt.v_page_count = pages;
}

// The limits as start-up leaves them: the default from maxusers or the
// tunables, raised to what the memory asks for, four mbufs per cluster
// unless set, and the three cluster thresholds of Ethernet input.
TEST_F(Mbuf, LimitsFromTunablesAndMemory)
{
	int nc = nmbclusters, nm = nmbufs, mu = maxusers;
	u_int pages = cnt.v_page_count;
	int lo = m_ncl_sys_thresh_low, med = m_ncl_sys_thresh_medium, hi = m_ncl_sys_thresh_high;
	kfix::EnvBlock env;
	struct {
		int maxusers;
		std::vector<std::string> env;
		int clusters, mbufs, low, medium, high;
	} rows[] = {
	    {16, {}, 20485, 81940, 2918, 2150, 921},
	    // 1024 + 64 x 1000 beats the memory's 20485.
	    {1000, {}, 65024, 260096, 9265, 6827, 2925},
	    {16, {"kern.ipc.nmbclusters=50000"}, 50000, 200000, 7125, 5250, 2250},
	    // A tunable below the memory's count is raised to it.
	    {16, {"kern.ipc.nmbclusters=100"}, 20485, 81940, 2918, 2150, 921},
	    {16, {"kern.ipc.nmbufs=12345"}, 20485, 12345, 2918, 2150, 921},
	};
	for (auto &r : rows) {
		env.load(r.env);
		maxusers = r.maxusers;
		cnt.v_page_count = 131072;
		nmbufs = 0;
		tunable_mbinit(nullptr);
		mb_size_limits();
		std::string what = std::to_string(r.maxusers) + (r.env.empty() ? "" : " " + r.env[0]);
		EXPECT_EQ(r.clusters, nmbclusters) << what;
		EXPECT_EQ(r.mbufs, nmbufs) << what;
		EXPECT_EQ(r.low, m_ncl_sys_thresh_low) << what;
		EXPECT_EQ(r.medium, m_ncl_sys_thresh_medium) << what;
		EXPECT_EQ(r.high, m_ncl_sys_thresh_high) << what;
	}
	env.load({});
	nmbclusters = nc;
	nmbufs = nm;
	maxusers = mu;
	cnt.v_page_count = pages;
	m_ncl_sys_thresh_low = lo;
	m_ncl_sys_thresh_medium = med;
	m_ncl_sys_thresh_high = hi;
}

TEST_F(Mbuf, ThresholdsFromTheLimits)
{
	int nc = nmbclusters, nm = nmbufs;
	struct mb_throttle_levels ml = mbuf_load_levels, cl = mcl_load_levels;
	nmbclusters = 20485;
	nmbufs = 4 * nmbclusters;
	u_int mt = mbstat.m_mbuf_throttle, ct = mbstat.m_mcl_throttle;
	mbstat.m_mbuf_throttle = mbstat.m_mcl_throttle = 7;
	mb_throttle_init();
	EXPECT_EQ(0u, mbstat.m_mbuf_throttle);
	EXPECT_EQ(0u, mbstat.m_mcl_throttle);
	mbstat.m_mbuf_throttle = mt;
	mbstat.m_mcl_throttle = ct;
	EXPECT_EQ(81940, nmbufs);
	EXPECT_EQ(73746u, mbuf_load_levels.low);
	EXPECT_EQ(77023u, mbuf_load_levels.medium);
	EXPECT_EQ(79481u, mbuf_load_levels.high);
	EXPECT_EQ(18436u, mcl_load_levels.low);
	nmbclusters = nc;
	nmbufs = nm;
	mbuf_load_levels = ml;
	mcl_load_levels = cl;
}

std::vector<int> paused;
u_int *pause_counter;
std::vector<u_int> counter_script;
int record_pause(const char *wmesg, int timo)
{
	EXPECT_STREQ("mbuf throttle", wmesg);
	paused.push_back(timo);
	if (!counter_script.empty()) {
		*pause_counter = counter_script.front();
		counter_script.erase(counter_script.begin());
	}
	return EWOULDBLOCK;
}

TEST_F(Mbuf, ThrottlePausesPerLevelAndRound)
{
	struct {
		int level, round, ticks;
	} cases[] = {{0, 0, 0},   {1, 0, 10},  {1, 1, 0},   {2, 0, 150}, {2, 1, 100},
		     {2, 2, 50},  {2, 3, 0},   {3, 0, 150}, {3, 9, 150}};
	for (auto &c : cases)
		EXPECT_EQ(c.ticks, mb_throttle_pause(c.level, c.round) > 0
				       ? mb_throttle_pause(c.level, c.round)
				       : 0)
		    << c.level << "/" << c.round;

	struct proc p{};
	kfix::thread().td_proc = &p;
	struct mb_throttle_levels saved = mbuf_load_levels;
	u_int inuse = mbstat.m_mbufs;
	mbuf_load_levels.low = 1000;
	mbuf_load_levels.medium = 2000;
	mbuf_load_levels.high = 3000;
	mb_pause = record_pause;
	pause_counter = &mbstat.m_mbufs;
	struct {
		u_int inuse;
		std::vector<u_int> script;
		int how;
		int pflag;
		std::vector<int> pauses;
	} runs[] = {
	    {500, {}, M_WAITOK, 0, {}},
	    {1500, {}, M_WAITOK, 0, {10}},
	    {2500, {}, M_WAITOK, 0, {150, 100, 50}},
	    {3500, {3500, 3500, 2500}, M_WAITOK, 0, {150, 150, 150}},
	    {3500, {3500, 1500}, M_WAITOK, 0, {150, 150}},
	    {3500, {}, M_NOWAIT, 0, {}},
	    {3500, {}, M_WAITOK, P_KTHREAD, {}},
	    {3500, {}, M_WAITOK, P_SYSTEM, {}},
	};
	for (auto &r : runs) {
		paused.clear();
		counter_script = r.script;
		p.p_flag = r.pflag;
		mbstat.m_mbufs = r.inuse;
		u_int calls = mbstat.m_mbuf_throttle;
		EXPECT_EQ(0, mbuf_throttle(r.how, MT_DATA));
		EXPECT_EQ(r.pauses, paused) << r.inuse;
		EXPECT_EQ(calls + (r.how == M_WAITOK && !r.pflag), mbstat.m_mbuf_throttle);
	}
	mbstat.m_mbufs = inuse;
	// Clusters: the same rules over the cluster count and its own levels.
	struct mb_throttle_levels csaved = mcl_load_levels;
	u_int cinuse = mbstat.m_mclusts;
	mcl_load_levels.low = 100;
	mcl_load_levels.medium = 200;
	mcl_load_levels.high = 300;
	pause_counter = &mbstat.m_mclusts;
	struct {
		u_int inuse;
		int how, pflag;
		std::vector<int> pauses;
	} cruns[] = {
	    {250, M_WAITOK, 0, {150, 100, 50}},
	    {150, M_WAITOK, 0, {10}},
	    {50, M_WAITOK, 0, {}},
	    {350, M_NOWAIT, 0, {}},
	    {350, M_WAITOK, P_SYSTEM, {}},
	};
	for (auto &r : cruns) {
		paused.clear();
		counter_script.clear();
		p.p_flag = r.pflag;
		mbstat.m_mclusts = r.inuse;
		u_int calls = mbstat.m_mcl_throttle, mcalls = mbstat.m_mbuf_throttle;
		EXPECT_EQ(0, mcl_throttle(r.how, MT_DATA));
		EXPECT_EQ(r.pauses, paused) << "clusters " << r.inuse;
		EXPECT_EQ(calls + (r.how == M_WAITOK && !r.pflag), mbstat.m_mcl_throttle);
		EXPECT_EQ(mcalls, mbstat.m_mbuf_throttle);
	}
	mbstat.m_mclusts = cinuse;
	callout_stop(&mcl_load_levels.monitor);
	mcl_load_levels = csaved;
	mb_pause = pause;
	callout_stop(&mbuf_load_levels.monitor);
	mbuf_load_levels = saved;
	kfix::thread().td_proc = nullptr;
}

TEST_F(Mbuf, MonitorLogsEachLevelChangeOnce)
{
	struct mb_throttle_levels lv{};
	lv.name = "Mbuf";
	lv.low = 10;
	lv.medium = 20;
	lv.high = 30;
	callout_init(&lv.monitor, 0);
	// Each threshold is the first count of its level.
	struct {
		u_int count;
		int level;
	} edges[] = {{0, 0}, {9, 0}, {10, 1}, {19, 1}, {20, 2}, {29, 2}, {30, 3}, {1000, 3}};
	for (auto &e : edges) {
		EXPECT_EQ(e.level, mb_load_level(&lv, e.count)) << e.count;
		callout_stop(&lv.monitor);
	}
	mb_load_level(&lv, 0);
	callout_stop(&lv.monitor);
	int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	fake::console.clear();
	EXPECT_EQ(3, mb_load_level(&lv, 31));
	EXPECT_NE(std::string::npos,
		  fake::console.find("Mbuf: High Utililization Level: (High) Block low priority "
				     "requests\n"));
	EXPECT_TRUE(callout_pending(&lv.monitor)); // polls every 5 s above Normal
	fake::console.clear();
	EXPECT_EQ(2, mb_load_level(&lv, 25)); // callout pending: nothing logged yet
	EXPECT_EQ("", fake::console);
	callout_stop(&lv.monitor);
	mb_load_level(&lv, 25);
	EXPECT_NE(std::string::npos, fake::console.find("(Medium) Throttle low priority requests "
							"(150 ms)"));
	callout_stop(&lv.monitor);
	fake::console.clear();
	mb_load_level(&lv, 0);
	EXPECT_NE(std::string::npos, fake::console.find("(Normal) No Throttling"));
	EXPECT_FALSE(callout_pending(&lv.monitor));
	configured_log_level = saved_level;
}

TEST_F(Mbuf, ZoneFailuresLoggedOncePerMinute)
{
	int32_t saved = time_uptime;
	fake::console.clear();
	time_uptime = past_every_logged_failure();
	mb_uma_zalloc_fail(zone_clust);
	time_uptime = time_uptime + 10;
	mb_uma_zalloc_fail(zone_clust);
	time_uptime = time_uptime + 60;
	mb_uma_zalloc_fail(zone_jumbo9);
	std::string c = fake::console;
	auto first = c.find("mbuf cluster zone alloc fail: (count ");
	ASSERT_NE(std::string::npos, first);
	auto third = c.find("mbuf jumbo 9K cluster zone alloc fail: (count ");
	ASSERT_NE(std::string::npos, third);
	// Exactly two lines: the second failure was within the minute.
	int lines = 0;
	for (size_t pos = 0; (pos = c.find("zone alloc fail", pos)) != std::string::npos; pos++)
		lines++;
	EXPECT_EQ(2, lines);
	int n1 = atoi(c.c_str() + first + strlen("mbuf cluster zone alloc fail: (count "));
	int n3 = atoi(c.c_str() + third + strlen("mbuf jumbo 9K cluster zone alloc fail: (count "));
	EXPECT_EQ(n1 + 2, n3);
	EXPECT_STREQ("mbuf unknown", mb_zone_str(nullptr));
	// The minute's edge: 59 s after the last message stays quiet, 60 s logs.
	time_uptime = time_uptime + 1000;
	mb_uma_zalloc_fail(zone_mbuf);
	fake::console.clear();
	time_uptime = time_uptime + 59;
	mb_uma_zalloc_fail(zone_mbuf);
	EXPECT_EQ("", fake::console);
	time_uptime = time_uptime + 1;
	mb_uma_zalloc_fail(zone_mbuf);
	EXPECT_NE(std::string::npos, fake::console.find("mbuf zone alloc fail: (count "));
	time_uptime = saved;
}

// The cache-balancing drains, with M the per-CPU cache capacity.
TEST_F(Mbuf, DrainRulesMoveCachedItemsBetweenZones)
{
	struct mbstat saved = mbstat;
	struct mb_throttle_levels ml = mbuf_load_levels, cl = mcl_load_levels;
	const u_int M = mbstat.m_cpu_cache_max;
	mbuf_load_levels.low = 1000;
	mcl_load_levels.low = 500;
	struct {
		void (*rule)();
		u_int mbuf_cached, pack_cached, clust_cached, mbufs, clusts;
		int mbuf_drained, pack_drained;
	} cases[] = {
	    // A: few cached mbufs, many cached packets, mbufs near the threshold.
	    {mb_drain_rule_a, M - 1, M + 1, 0, 1000, 0, 0, 1},
	    {mb_drain_rule_a, M, M + 1, 0, 1000, 0, 0, 0},
	    {mb_drain_rule_a, M - 1, M, 0, 1000, 0, 0, 0},
	    {mb_drain_rule_a, M - 1, M + 1, 0, 1000 - (M + 1), 0, 0, 0},
	    // B: the other way round.
	    {mb_drain_rule_b, M + 1, M - 1, 0, 1000, 0, 1, 0},
	    {mb_drain_rule_b, M + 1, M, 0, 1000, 0, 0, 0},
	    {mb_drain_rule_b, M, M - 1, 0, 1000, 0, 0, 0},
	    // C: few cached clusters against many cached packets.
	    {mb_drain_rule_c, 0, M + 1, M - 1, 0, 500, 0, 1},
	    {mb_drain_rule_c, 0, M + 1, M, 0, 500, 0, 0},
	    {mb_drain_rule_c, 0, M + 1, M - 1, 0, 500 - (M + 1), 0, 0},
	};
	int moved_mbuf = 0, moved_pack = 0, moved_clust = 0;
	for (auto &c : cases) {
		mbstat.m_mbuf_cached = c.mbuf_cached;
		mbstat.m_pack_cached = c.pack_cached;
		mbstat.m_clust_cached = c.clust_cached;
		mbstat.m_mbufs = c.mbufs;
		mbstat.m_mclusts = c.clusts;
		u_int md = mbstat.m_mbuf_drained, pd = mbstat.m_pack_drained;
		struct mbstat before = mbstat;
		c.rule();
		// A real drain gives cached items back: keep what it moved.
		moved_mbuf += (int)(mbstat.m_mbuf_cached - before.m_mbuf_cached);
		moved_pack += (int)(mbstat.m_pack_cached - before.m_pack_cached);
		moved_clust += (int)(mbstat.m_clust_cached - before.m_clust_cached);
		EXPECT_EQ(md + c.mbuf_drained, mbstat.m_mbuf_drained) << (&c - cases);
		EXPECT_EQ(pd + c.pack_drained, mbstat.m_pack_drained) << (&c - cases);
	}
	u_int md = mbstat.m_mbuf_drained, pd = mbstat.m_pack_drained;
	mbstat = saved;
	mbstat.m_mbuf_drained = md;
	mbstat.m_pack_drained = pd;
	mbstat.m_mbuf_cached += moved_mbuf;
	mbstat.m_pack_cached += moved_pack;
	mbstat.m_clust_cached += moved_clust;
	mbuf_load_levels = ml;
	mcl_load_levels = cl;
}

// The wrappers: the throttle asked from the Low threshold on while it is
// enabled (and the allocation still made), the cache-balancing rule run
// before the allocation, and a failure logged with the zone's label.
TEST_F(Mbuf, WrappersThrottleDrainAndLogFailures)
{
	struct mbstat saved = mbstat;
	struct mb_throttle_levels ml = mbuf_load_levels, cl = mcl_load_levels;
	int enable = mbuf_throttle_enable;
	struct proc p{};
	kfix::thread().td_proc = &p;
	mb_pause = record_pause;
	pause_counter = nullptr;
	counter_script.clear();
	mbuf_load_levels.low = 1000;
	mbuf_load_levels.medium = mbuf_load_levels.high = 5000;
	mcl_load_levels.low = 500;
	mcl_load_levels.medium = mcl_load_levels.high = 5000;
	const u_int M = mbstat.m_cpu_cache_max;
	enum { MBUF, PACKET, CLUSTER };
	struct {
		int kind, enable;
		u_int inuse;      // mbufs (MBUF) or clusters (PACKET, CLUSTER) in use
		int throttled;    // the throttle was asked
	} rows[] = {
	    {MBUF, 1, 999, 0}, {MBUF, 1, 1000, 1}, {MBUF, 0, 1000, 0},
	    {PACKET, 1, 499, 0}, {PACKET, 1, 500, 1}, {PACKET, 0, 2000, 0},
	    {CLUSTER, 1, 499, 0}, {CLUSTER, 1, 500, 1}, {CLUSTER, 0, 2000, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.kind << " " << r.enable << " " << r.inuse);
		mbuf_throttle_enable = r.enable;
		paused.clear();
		struct mbstat before = mbstat;
		u_int *count = r.kind == MBUF ? &mbstat.m_mbufs : &mbstat.m_mclusts;
		u_int real = *count;
		*count = r.inuse;
		struct mbuf *m = nullptr;
		if (r.kind == MBUF) {
			m = mb_alloc_mbuf(M_WAITOK, MT_DATA, 0);
		} else if (r.kind == PACKET) {
			m = mb_alloc_packet(M_WAITOK, MT_DATA, 0);
		} else {
			*count = real;
			m = mb_alloc_mbuf(M_WAITOK, MT_DATA, 0);
			ASSERT_NE(m, nullptr);
			real = *count;
			*count = r.inuse;
			mb_attach_cluster(m, M_WAITOK);
		}
		*count += real - r.inuse;   // what the allocation itself added
		ASSERT_NE(m, nullptr) << "throttling delays, it never fails";
		EXPECT_EQ(r.kind == MBUF ? 0 : M_EXT, m->m_flags & M_EXT);
		u_int asked = r.kind == MBUF ? mbstat.m_mbuf_throttle - before.m_mbuf_throttle
					     : mbstat.m_mcl_throttle - before.m_mcl_throttle;
		EXPECT_EQ((u_int)r.throttled, asked);
		EXPECT_EQ(r.throttled ? std::vector<int>{10} : std::vector<int>{}, paused);
		m_freem(m);
	}
	mbuf_throttle_enable = 0;

	// Each wrapper runs its own rule first: A before an mbuf (the packet
	// zone drained), B before a packet (the mbuf zone), C before a cluster.
	struct {
		int kind;
		u_int mbuf_cached, pack_cached, clust_cached, mbufs, clusts;
		u_int *drained;
	} drains[] = {
	    {MBUF, M - 1, M + 1, 0, 1000, 0, &mbstat.m_pack_drained},
	    {PACKET, M + 1, M - 1, 0, 1000, 0, &mbstat.m_mbuf_drained},
	    {CLUSTER, 0, M + 1, M - 1, 0, 500, &mbstat.m_pack_drained},
	};
	for (auto &d : drains) {
		SCOPED_TRACE(d.kind);
		struct mbstat keep = mbstat;
		mbstat.m_mbuf_cached = d.mbuf_cached;
		mbstat.m_pack_cached = d.pack_cached;
		mbstat.m_clust_cached = d.clust_cached;
		mbstat.m_mbufs = d.mbufs;
		mbstat.m_mclusts = d.clusts;
		struct mbstat fake0 = mbstat;
		u_int before = *d.drained;
		struct mbuf *m = nullptr;
		if (d.kind == MBUF) {
			m = mb_alloc_mbuf(M_WAITOK, MT_DATA, 0);
		} else if (d.kind == PACKET) {
			m = mb_alloc_packet(M_WAITOK, MT_DATA, 0);
		} else {
			m = mb_alloc_mbuf(M_WAITOK, MT_DATA, 0);
			before = *d.drained;
			mb_attach_cluster(m, M_WAITOK);
		}
		EXPECT_EQ(before + 1, *d.drained);
		ASSERT_NE(m, nullptr);
		m_freem(m);
		// The counters were set by hand: keep what a real drain moved.
		struct mbstat now = mbstat;
		mbstat = keep;
		mbstat.m_mbuf_drained = now.m_mbuf_drained;
		mbstat.m_pack_drained = now.m_pack_drained;
		mbstat.m_mbuf_cached += now.m_mbuf_cached - fake0.m_mbuf_cached;
		mbstat.m_pack_cached += now.m_pack_cached - fake0.m_pack_cached;
		mbstat.m_clust_cached += now.m_clust_cached - fake0.m_clust_cached;
		mbstat.m_mbufs += now.m_mbufs - fake0.m_mbufs;
		mbstat.m_mclusts += now.m_mclusts - fake0.m_mclusts;
	}

	// A failure is logged with the zone's label and the running count.
	int32_t up = time_uptime;
	time_uptime = past_every_logged_failure();
	int saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	struct {
		int kind;
		const char *label;
	} fails[] = {{MBUF, "mbuf zone alloc fail: (count "}, {PACKET, "mbuf packet zone alloc fail: (count "}};
	for (auto &f : fails) {
		fake::console.clear();
		time_uptime = time_uptime + 61;
		mb_fail_countdown = 0;
		struct mbuf *m = f.kind == MBUF ? mb_alloc_mbuf(M_WAITOK, MT_DATA, 0)
						: mb_alloc_packet(M_WAITOK, MT_DATA, 0);
		mb_fail_countdown = -1;
		EXPECT_EQ(m, nullptr);
		EXPECT_NE(std::string::npos, fake::console.find(f.label)) << fake::console;
	}
	configured_log_level = saved_level;
	time_uptime = up;
	(void)saved;
	mbuf_throttle_enable = enable;
	mb_pause = pause;
	callout_stop(&mbuf_load_levels.monitor);
	callout_stop(&mcl_load_levels.monitor);
	mbuf_load_levels = ml;
	mcl_load_levels = cl;
	kfix::thread().td_proc = nullptr;
}

int grown;
void note_growth(void *) { grown++; }

TEST_F(Mbuf, NmbclustersOnlyGrows)
{
	grown = 0;
	eventhandler_tag tag = EVENTHANDLER_REGISTER(nmbclusters_change, note_growth, nullptr,
						     EVENTHANDLER_PRI_ANY);
	int cur = nmbclusters;
	EXPECT_EQ(EINVAL, sysctl_int("kern.ipc.nmbclusters", &cur));
	int lower = cur - 1;
	EXPECT_EQ(EINVAL, sysctl_int("kern.ipc.nmbclusters", &lower));
	int higher = cur + 100;
	EXPECT_EQ(0, grown);
	EXPECT_EQ(0, sysctl_int("kern.ipc.nmbclusters", &higher));
	EXPECT_EQ(higher, nmbclusters);
	EXPECT_EQ(1, grown); // the listeners heard of it
	// The cluster zone's limit in vm.zone followed.
	std::string text(1 << 16, '\0');
	size_t len = text.size();
	ASSERT_EQ(0, kernel_sysctlbyname(&kfix::thread(), "vm.zone", text.data(), &len, nullptr,
					 0, nullptr, 0));
	auto at = text.find("\nmbuf_cluster:");
	ASSERT_NE(std::string::npos, at) << text;
	unsigned size = 0, limit = 0;
	ASSERT_EQ(2, sscanf(text.c_str() + at + strlen("\nmbuf_cluster:"), " %u, %u", &size,
			    &limit));
	EXPECT_EQ(2048u, size);
	EXPECT_GE(limit, (unsigned)higher);
	EVENTHANDLER_DEREGISTER(nmbclusters_change, tag);
	nmbclusters = cur;
	uma_zone_set_max(zone_clust, cur);
}

TEST_F(Mbuf, WatchdogReportsMbufExhaustion)
{
	int saved = nmbufs;
	struct watchdog_msg msg{};
	nmbufs = 1000000;
	mbuf_watchdog_panic(nullptr, &msg);
	EXPECT_EQ(0u, msg.wd_count);
	// Enough mbufs that the zone's own counts (not only its caches) move.
	std::vector<struct mbuf *> ms;
	for (int i = 0; i < 600; i++)
		ms.push_back(m_get(M_WAITOK, MT_DATA));
	ASSERT_GT(uma_zone_used(zone_mbuf), 0u);
	nmbufs = 0; // anything in use is above 90 per cent
	msg.wd_len = 251; // no room for the tag
	mbuf_watchdog_panic(nullptr, &msg);
	EXPECT_EQ(1u, msg.wd_count);
	EXPECT_EQ(251u, msg.wd_len);
	msg.wd_len = 250; // room for the tag exactly
	mbuf_watchdog_panic(nullptr, &msg);
	EXPECT_EQ(255u, msg.wd_len);
	msg.wd_len = 3;
	mbuf_watchdog_panic(nullptr, &msg);
	EXPECT_EQ(8u, msg.wd_len);
	EXPECT_EQ(std::string(" MBUF"), std::string(msg.wd_msg + 3));
	// Reported only above 9 x (nmbufs / 10) in use.
	for (int more = 0; more < 4096 && uma_zone_used(zone_mbuf) % 9 != 0; more++)
		ms.push_back(m_get(M_WAITOK, MT_DATA));
	u_int used = uma_zone_used(zone_mbuf);
	ASSERT_EQ(0u, used % 9);
	struct {
		int nmbufs;
		u_int count;
	} edges[] = {{(int)(10 * (used / 9)), 0}, {(int)(10 * (used / 9)) - 10, 1}};
	for (auto &e : edges) {
		struct watchdog_msg w{};
		nmbufs = e.nmbufs;
		mbuf_watchdog_panic(nullptr, &w);
		EXPECT_EQ(e.count, w.wd_count) << used << " in use, nmbufs " << e.nmbufs;
	}
	for (auto m : ms)
		m_freem(m);
	nmbufs = saved;
}

// --- Chain operations against a flat array ------------------------------------------

TEST_F(Mbuf, CopydataAndGetptrMatchTheFlatBytes)
{
	for (auto &f : fixtures) {
		Bytes flat;
		struct mbuf *m = build(f, flat);
		int end = (int)flat.size();
		for (int off : offsets(end))
			for (int len : {0, 1, 200, 2049, end - off}) {
				if (off + len > end || len < 0)
					continue;
				Bytes got(len + 1, 0xee);
				m_copydata(m, off, len, (caddr_t)got.data());
				EXPECT_TRUE(std::equal(flat.begin() + off, flat.begin() + off + len,
						       got.begin()))
				    << off << "+" << len;
				EXPECT_EQ(0xee, got[len]);
			}
		Bytes junk(8);
		EXPECT_EQ(1, m_copydata_nopanic(m, end - 3, 4, (caddr_t)junk.data()));
		EXPECT_EQ(1, m_copydata_nopanic(m, -1, 1, (caddr_t)junk.data()));
		EXPECT_EQ(1, m_copydata_nopanic(m, end + 1, 0, (caddr_t)junk.data()));
		EXPECT_EQ(1, m_copydata_nopanic(m, end + 300, 1, (caddr_t)junk.data()));
		EXPECT_EQ(0, m_copydata_nopanic(m, end, 0, (caddr_t)junk.data()));
		EXPECT_THROW(m_copydata(m, end, 1, (caddr_t)junk.data()), fake::Panic);
		for (int off : offsets(end)) {
			int inner = -1;
			struct mbuf *n = m_getptr(m, off, &inner);
			ASSERT_NE(nullptr, n) << off;
			EXPECT_EQ(flat.size() > (size_t)off ? flat[off] : 0,
				  off < end ? (unsigned char)n->m_data[inner] : 0);
		}
		int inner;
		EXPECT_EQ(nullptr, m_getptr(m, end + 1, &inner));
		EXPECT_EQ(nullptr, m_getptr(m, -1, &inner));
		struct mbuf *last;
		EXPECT_EQ((u_int)end, m_length(m, &last));
		EXPECT_EQ(nullptr, last->m_next);
		m_freem(m);
	}
}

// m_apply hands every piece of the range to the function, in order, and
// stops at the first piece the function answers non-zero for.
TEST_F(Mbuf, ApplyWalksTheRangeInPieces)
{
	struct Seen {
		Bytes bytes;
		int calls = 0, stop_at = -1;
	};
	auto collect = [](void *arg, void *data, u_int len) -> int {
		Seen *s = (Seen *)arg;
		s->bytes.insert(s->bytes.end(), (unsigned char *)data, (unsigned char *)data + len);
		return ++s->calls == s->stop_at ? 7 : 0;
	};
	for (auto &f : fixtures) {
		Bytes flat;
		struct mbuf *m = build(f, flat);
		int end = (int)flat.size();
		for (int off : offsets(end))
			for (int len : {0, 1, 232, 2049, end - off}) {
				if (off + len > end)
					continue;
				Seen seen;
				EXPECT_EQ(0, m_apply(m, off, len, collect, &seen)) << off << "+" << len;
				EXPECT_TRUE(Bytes(flat.begin() + off, flat.begin() + off + len) == seen.bytes)
				    << off << "+" << len;
			}
		Seen first, second;
		first.stop_at = 1;
		second.stop_at = 2;
		EXPECT_EQ(7, m_apply(m, 0, end, collect, &first));
		EXPECT_EQ(1, first.calls);
		EXPECT_EQ(7, m_apply(m, 0, end, collect, &second));
		EXPECT_EQ(2, second.calls);
		m_freem(m);
	}
}

// m_print: every mbuf of a chain without a header; with one, the mbufs
// its total length covers; the bytes shown limited by maxlen.
TEST_F(Mbuf, PrintShowsTheChainAndItsBytes)
{
	struct {
		const char *name;
		bool hdr;
		int maxlen;
		const char *has, *lacks;
	} rows[] = {
	    {"no header, all bytes", false, -1, ", 61-61-61\n", "bytes unaccounted"},
	    {"no header, two bytes", false, 2, ", 61-61\n", "61-61-61"},
	    {"no header, none", false, 0, "len: 3, next: ", ", 61"},
	    {"header covering the first mbuf", true, -1, ", 61-61-61\n", "bytes unaccounted"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct mbuf *m = r.hdr ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
		struct mbuf *n = m_get(M_WAITOK, MT_DATA);
		memcpy(m->m_data, "aaa", 3);
		m->m_len = 3;
		memcpy(n->m_data, "bb", 2);
		n->m_len = 2;
		m->m_next = n;
		if (r.hdr)
			m->m_pkthdr.len = 3;
		fake::console.clear();
		m_print(m, r.maxlen);
		EXPECT_NE(std::string::npos, fake::console.find(r.has)) << fake::console;
		EXPECT_EQ(std::string::npos, fake::console.find(r.lacks)) << fake::console;
		// Without a header every mbuf; with one, those its length covers.
		EXPECT_EQ(!r.hdr, std::string::npos != fake::console.find("len: 2, next: "));
		m_freem(m);
	}
}

TEST_F(Mbuf, CopymSharesClustersAndCopiesTheRest)
{
	for (auto &f : fixtures) {
		Bytes flat;
		struct mbuf *m = build(f, flat);
		int end = (int)flat.size();
		for (int off : offsets(end))
			for (int len : {1, 201, 2049, (int)M_COPYALL}) {
				if (off >= end)
					continue;
				struct mbuf *c = m_copym(m, off, len, M_NOWAIT);
				ASSERT_NE(nullptr, c);
				int want = len == M_COPYALL ? end - off : std::min(len, end - off);
				Bytes exp(flat.begin() + off, flat.begin() + off + want);
				EXPECT_EQ(exp, flatten(c)) << off << "+" << len;
				if (off == 0 && (m->m_flags & M_PKTHDR)) {
					check_chain(c, "copy");
					EXPECT_EQ(c->m_pkthdr.len, want) << len;
				} else {
					// Only a copy from the start carries the header.
					EXPECT_FALSE(c->m_flags & M_PKTHDR) << off << "+" << len;
				}
				for (struct mbuf *n = c; n; n = n->m_next)
					if (n->m_flags & M_EXT) {
						EXPECT_GE(*n->m_ext.ref_cnt, 2u);
					}
				m_freem(c);
			}
		EXPECT_EQ(flat, flatten(m));
		for (struct mbuf *n = m; n; n = n->m_next)
			if ((n->m_flags & M_EXT) && n->m_ext.ref_cnt) {
				EXPECT_EQ(1u, *n->m_ext.ref_cnt);
			}
		u_int fails = mbstat.m_mcfail;
		EXPECT_EQ(nullptr, m_copym(m, end, 5, M_NOWAIT));
		EXPECT_EQ(fails + 1, mbstat.m_mcfail);
		// Offsets before the start or past the end, a negative length.
		EXPECT_EQ(nullptr, m_copym(m, -1, 5, M_NOWAIT));
		EXPECT_EQ(nullptr, m_copym(m, end + 10, 5, M_NOWAIT));
		EXPECT_EQ(nullptr, m_copym(m, 0, -1, M_NOWAIT));
		EXPECT_EQ(fails + 4, mbstat.m_mcfail);
		m_freem(m);
	}
}

TEST_F(Mbuf, SharedClusterReturnsWithTheLastUser)
{
	Bytes flat;
	struct mbuf *m = build({{'C', 2048}}, flat);
	struct mbuf *c = m_copypacket(m, M_NOWAIT);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(m->m_ext.ref_cnt, c->m_ext.ref_cnt);
	EXPECT_EQ(2u, *c->m_ext.ref_cnt);
	u_int packs = mbstat.m_pack_cached;
	m_freem(m); // the copy keeps the cluster
	EXPECT_EQ(flat, flatten(c));
	m_freem(c); // the last user takes it back to the packet zone
	EXPECT_EQ(packs + 1, mbstat.m_pack_cached);
}

TEST_F(Mbuf, SplitAtEveryOffset)
{
	for (auto &f : fixtures) {
		int end = recipe_len(f);
		std::vector<int> ats = offsets(end);
		// Just past the first mbuf: more than a header mbuf holds is
		// left of the plain mbuf split there.
		ats.push_back(f[0].len + 1);
		ats.push_back(f[0].len + 20);
		for (int at : ats) {
			if (at > end)
				continue;
			Bytes flat;
			struct mbuf *m = build(f, flat, 3);
			struct mbuf *t = m_split(m, at, M_NOWAIT);
			if (at == end && !(m->m_flags & M_PKTHDR) && t == nullptr) {
				m_freem(m);
				continue;
			}
			ASSERT_NE(nullptr, t) << at;
			EXPECT_EQ(Bytes(flat.begin(), flat.begin() + at), flatten(m)) << at;
			EXPECT_EQ(Bytes(flat.begin() + at, flat.end()), flatten(t)) << at;
			if (m->m_flags & M_PKTHDR) {
				check_chain(m, "head");
				check_chain(t, "tail");
			}
			m_freem(m);
			m_freem(t);
		}
	}
	// Without a header, a split at an mbuf boundary only unlinks.
	Bytes flat;
	struct mbuf *m = build({{'P', 100}, {'P', 50}}, flat);
	struct mbuf *second = m->m_next;
	Counts before = counts();
	EXPECT_EQ(second, m_split(m, 100, M_NOWAIT));
	EXPECT_EQ(before, counts());
	EXPECT_EQ(nullptr, m->m_next);
	m_freem(m);
	m_freem(second);
}

TEST_F(Mbuf, AdjTrimsHeadAndTail)
{
	for (auto &f : fixtures) {
		int end = recipe_len(f);
		for (int n : offsets(end)) {
			for (int sign : {1, -1}) {
				Bytes flat;
				struct mbuf *m = build(f, flat);
				m_adj(m, sign * n);
				Bytes exp = sign > 0 ? Bytes(flat.begin() + n, flat.end())
						     : Bytes(flat.begin(), flat.end() - n);
				EXPECT_EQ(exp, flatten(m)) << sign * n;
				if (m->m_flags & M_PKTHDR)
					check_chain(m, "adj");
				m_freem(m);
			}
		}
	}
	// -5 with 3 bytes in the last mbuf cuts into the previous one.
	Bytes flat;
	struct mbuf *m = build({{'H', 100}, {'P', 3}}, flat);
	m_adj(m, -5);
	EXPECT_EQ(98, m->m_len);
	EXPECT_EQ(nullptr, m->m_next);
	EXPECT_EQ(98, m->m_pkthdr.len);
	m_freem(m);
}

// m_pullup's new first mbuf: a cluster only past 200 bytes, the header
// moved into it; a lone mbuf too short fails and is freed.
TEST_F(Mbuf, PullupShapesItsFirstMbuf)
{
	struct {
		const char *name;
		std::vector<Piece> src;
		int len;
		bool ok, ext;
	} rows[] = {
	    {"200 bytes behind a cluster", {{'C', 100}, {'P', 150}}, 200, true, false},
	    {"201 bytes behind a cluster", {{'C', 100}, {'P', 150}}, 201, true, true},
	    {"in place in a header mbuf", {{'H', 20}, {'P', 150}}, 100, true, false},
	    {"a lone mbuf too short", {{'H', 20}}, 30, false, false},
	    {"a lone mbuf long enough", {{'H', 40}}, 30, true, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		Counts before = counts();
		Bytes flat;
		struct mbuf *m = build(r.src, flat);
		struct mbuf *p = m_pullup(m, r.len);
		if (!r.ok) {
			EXPECT_EQ(nullptr, p);
			EXPECT_EQ(before, counts());
			continue;
		}
		ASSERT_NE(nullptr, p);
		EXPECT_GE(p->m_len, r.len);
		EXPECT_EQ(r.ext, (p->m_flags & M_EXT) != 0);
		EXPECT_TRUE(p->m_flags & M_PKTHDR);
		EXPECT_EQ((int)flat.size(), p->m_pkthdr.len);
		EXPECT_EQ(flat, flatten(p));
		check_chain(p, "pullup");
		m_freem(p);
		EXPECT_EQ(before, counts());
	}
}

// m_pulldown refuses a range it cannot make contiguous, or one outside
// the chain, and frees the chain it was given.
TEST_F(Mbuf, PulldownRefusalsFreeTheChain)
{
	struct {
		int off, len;
	} rows[] = {{0, MCLBYTES + 1}, {0, -1}, {-1, 4}, {400, 1}, {390, 20}};
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
		Counts before = counts();
		Bytes flat;
		struct mbuf *m = build({{'H', 150}, {'P', 232}}, flat);
		int offp = -1;
		EXPECT_EQ(nullptr, m_pulldown(m, r.off, r.len, &offp));
		EXPECT_EQ(before, counts());
	}
}

TEST_F(Mbuf, PullupAndPulldownMakeRangesContiguous)
{
	for (auto &f : fixtures) {
		int end = recipe_len(f);
		for (int len : {1, 199, 200, 201, 231, 232, 2047, 2048, 2049}) {
			Bytes flat;
			struct mbuf *m = build(f, flat);
			u_int f16 = mbstat.m_mpfail, f40 = mbstat.m_mpfail_clust;
			struct mbuf *p = m_pullup(m, len);
			if (len > end || len > MCLBYTES) {
				EXPECT_EQ(nullptr, p) << len; // and the chain is gone
				EXPECT_EQ(f16 + f40 + 1, mbstat.m_mpfail + mbstat.m_mpfail_clust);
				continue;
			}
			ASSERT_NE(nullptr, p) << len;
			EXPECT_GE(p->m_len, len);
			EXPECT_EQ(flat, flatten(p)) << len;
			m_freem(p);
		}
		for (int off : offsets(end))
			for (int len : {1, 20, 200, 233, 2048}) {
				if (off + len > end)
					continue;
				Bytes flat;
				struct mbuf *m = build(f, flat);
				int offp = -1;
				struct mbuf *n = m_pulldown(m, off, len, &offp);
				ASSERT_NE(nullptr, n) << off << "+" << len;
				ASSERT_LE(offp + len, n->m_len);
				EXPECT_TRUE(std::equal(flat.begin() + off, flat.begin() + off + len,
						       (unsigned char *)n->m_data + offp))
				    << off << "+" << len;
				EXPECT_EQ(flat, flatten(m)) << off << "+" << len;
				m_freem(m);
			}
	}
	Bytes flat;
	struct mbuf *m = build({{'H', 100}, {'P', 200}}, flat);
	struct mbuf *p = m_pullup(m, 201);
	ASSERT_NE(nullptr, p);
	EXPECT_TRUE(p->m_flags & M_EXT); // 201 bytes take a cluster
	m_freem(p);
	m = build({{'H', 100}, {'C', 2048}}, flat);
	u_int f16 = mbstat.m_mpfail;
	EXPECT_EQ(nullptr, m_pullup(m, 2049));
	EXPECT_EQ(f16 + 1, mbstat.m_mpfail);
}

// A range inside a shared jumbo buffer with more than a cluster after it:
// the range is copied out, the rest stays shared, nothing is lost. A
// pull-up whose own allocation fails counts as one that took no cluster.
// A range that runs past its mbuf into a short next one with room in
// front, and on into a third: the bytes end up in one mbuf all the same.
TEST_F(Mbuf, PulldownAcrossAShortMbufWithLeadingRoom)
{
	for (int off : {222, 231})
		for (int len : {12, 30, 40}) {
			Bytes flat;
			struct mbuf *m = build({{'P', 232}, {'P', 0}, {'P', 50}}, flat);
			struct mbuf *mid = m->m_next;
			m_align(mid, 5); // five bytes at the end: room in front
			for (int i = 0; i < 5; i++)
				mid->m_data[i] = (char)(0xa0 + i);
			mid->m_len = 5;
			flat.insert(flat.begin() + 232, {0xa0, 0xa1, 0xa2, 0xa3, 0xa4});
			int offp = -1;
			struct mbuf *n = m_pulldown(m, off, len, &offp);
			ASSERT_NE(nullptr, n) << off << "+" << len;
			ASSERT_LE(offp + len, n->m_len) << off << "+" << len;
			EXPECT_TRUE(std::equal(flat.begin() + off, flat.begin() + off + len,
					       (unsigned char *)n->m_data + offp))
			    << off << "+" << len;
			EXPECT_EQ(flat, flatten(m)) << off << "+" << len;
			m_freem(m);
		}
}

TEST_F(Mbuf, PulldownInASharedJumboAndPullupFailureCounts)
{
	for (int off : {10, 1000, 2047, 4000})
		for (int len : {1, 20, 96}) {
			Bytes flat;
			struct mbuf *m = build({{'H', 100}}, flat);
			struct mbuf *j = m_getjcl(M_WAITOK, MT_DATA, 0, MJUMPAGESIZE);
			ASSERT_NE(nullptr, j);
			j->m_len = MJUMPAGESIZE;
			for (int i = 0; i < j->m_len; i++)
				j->m_data[i] = (char)(i * 7 + 3);
			flat.insert(flat.end(), (unsigned char *)j->m_data,
				    (unsigned char *)j->m_data + j->m_len);
			m->m_next = j;
			m->m_pkthdr.len = (int)flat.size();
			struct mbuf *other = m_copypacket(m, M_WAITOK); // shares the jumbo
			ASSERT_NE(nullptr, other);
			int offp = -1;
			struct mbuf *n = m_pulldown(m, 100 + off, len, &offp);
			ASSERT_NE(nullptr, n) << off << "+" << len;
			ASSERT_LE(offp + len, n->m_len);
			EXPECT_TRUE(std::equal(flat.begin() + 100 + off,
					       flat.begin() + 100 + off + len,
					       (unsigned char *)n->m_data + offp));
			EXPECT_EQ(flat, flatten(m)) << off << "+" << len;
			EXPECT_EQ(flat, flatten(other)) << off << "+" << len;
			m_freem(other);
			m_freem(m);
		}
	Bytes flat;
	struct mbuf *m = build({{'H', 100}, {'P', 200}}, flat);
	u_int f16 = mbstat.m_mpfail, f40 = mbstat.m_mpfail_clust;
	mb_fail_countdown = 0;
	EXPECT_EQ(nullptr, m_pullup(m, 300));
	mb_fail_countdown = -1;
	EXPECT_EQ(f16 + 1, mbstat.m_mpfail);
	EXPECT_EQ(f40, mbstat.m_mpfail_clust);
}

TEST_F(Mbuf, CopybackAppendCatAndPrepend)
{
	for (auto &f : fixtures) {
		int end = recipe_len(f);
		std::vector<int> offs = offsets(end + 300);
		offs.push_back(end - 1);    // inside the last mbuf, writing past it
		offs.push_back(end - 50);
		for (int off : offs)
			for (int len : {1, 231, 2049}) {
				Bytes flat;
				struct mbuf *m = build(f, flat);
				Bytes src(len);
				for (int i = 0; i < len; i++)
					src[i] = (unsigned char)(0x80 ^ i);
				m_copyback(m, off, len, (caddr_t)src.data());
				Bytes exp = flat;
				if ((int)exp.size() < off + len)
					exp.resize(off + len, 0);
				std::copy(src.begin(), src.end(), exp.begin() + off);
				EXPECT_EQ(exp, flatten(m)) << off << "+" << len;
				if (m->m_flags & M_PKTHDR) {
					EXPECT_EQ((int)exp.size(), m->m_pkthdr.len);
				}
				m_freem(m);
			}
		Bytes flat;
		struct mbuf *m = build(f, flat);
		Bytes more(3000, 0x5a);
		EXPECT_EQ(1, m_append(m, (int)more.size(), (const char *)more.data()));
		flat.insert(flat.end(), more.begin(), more.end());
		EXPECT_EQ(flat, flatten(m));
		if (m->m_flags & M_PKTHDR)
			check_chain(m, "append");
		Bytes flat2;
		struct mbuf *n = build({{'P', 10}, {'C', 300}}, flat2, 9);
		m_cat(m, n);
		flat.insert(flat.end(), flat2.begin(), flat2.end());
		EXPECT_EQ(flat, flatten(m));
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.len = (int)flat.size();
		m = m_prepend(m, 14, M_NOWAIT);
		ASSERT_NE(nullptr, m);
		EXPECT_EQ(14, m->m_len);
		memset(m->m_data, 0x11, 14);
		flat.insert(flat.begin(), 14, 0x11);
		EXPECT_EQ(flat, flatten(m));
		EXPECT_EQ(0u, ((uintptr_t)m->m_data) & 3);
		m_freem(m);
	}
}

// m_prepend: the header moves into the new first mbuf, whose data is
// placed so that len bytes end at 200, rounded down to 4.
TEST_F(Mbuf, PrependMovesTheHeaderAndAlignsItsData)
{
	struct {
		bool hdr;
		int len, lead;
	} rows[] = {{true, 20, 180}, {true, 23, 176}, {true, 200, 0}, {false, 20, 180},
		    {false, 23, 176}};
	for (auto &r : rows) {
		SCOPED_TRACE(std::string(r.hdr ? "header " : "plain ") + std::to_string(r.len));
		Bytes flat;
		struct mbuf *m = build({{r.hdr ? 'H' : 'P', 40}}, flat);
		struct mbuf *old = m;
		m = m_prepend(m, r.len, M_NOWAIT);
		ASSERT_NE(nullptr, m);
		EXPECT_EQ(old, m->m_next);
		EXPECT_EQ(r.len, m->m_len);
		EXPECT_EQ(r.lead, m_leadingspace(m));
		EXPECT_EQ(r.hdr, (m->m_flags & M_PKTHDR) != 0);
		EXPECT_FALSE(old->m_flags & M_PKTHDR);
		if (r.hdr) {
			EXPECT_EQ(40, m->m_pkthdr.len);   // the caller adds its own bytes
		}
		m_freem(m);
	}
}

// Writing past the data's end uses a buffer's room only where the
// buffer is the chain's own: a shared cluster is left to its other user.
TEST_F(Mbuf, AppendAndCopybackKeepOffSharedBuffers)
{
	for (bool shared : {false, true}) {
		SCOPED_TRACE(shared ? "shared cluster" : "own cluster");
		Bytes flat;
		struct mbuf *m = build({{'C', 100}}, flat);
		struct mbuf *other = shared ? m_copym(m, 0, M_COPYALL, M_NOWAIT) : nullptr;
		Bytes add(50, 0x33);
		EXPECT_EQ(1, m_append(m, (int)add.size(), (const char *)add.data()));
		EXPECT_EQ(shared, m->m_next != nullptr);
		EXPECT_EQ(100, m->m_len + (shared ? 0 : -50));
		Bytes back(20, 0x44);
		m_copyback(m, 150, (int)back.size(), (caddr_t)back.data());
		flat.insert(flat.end(), add.begin(), add.end());
		flat.insert(flat.end(), back.begin(), back.end());
		EXPECT_EQ(flat, flatten(m));
		EXPECT_EQ(170, m->m_pkthdr.len);
		if (other != nullptr) {
			EXPECT_EQ(Bytes(flat.begin(), flat.begin() + 100), flatten(other));
			EXPECT_EQ(100, other->m_len);
			m_freem(other);
		}
		m_freem(m);
	}
	// Nothing is written for a negative offset or length.
	Bytes flat;
	struct mbuf *m = build({{'H', 10}}, flat);
	char junk[4] = {9, 9, 9, 9};
	m_copyback(m, -1, 4, junk);
	m_copyback(m, 0, -1, junk);
	EXPECT_EQ(flat, flatten(m));
	EXPECT_EQ(10, m->m_pkthdr.len);
	m_freem(m);
}

TEST_F(Mbuf, DeepCopiesDefragAndUnshare)
{
	for (auto &f : fixtures) {
		Bytes flat;
		struct mbuf *m = build(f, flat);
		if (!(m->m_flags & M_PKTHDR)) {
			EXPECT_EQ(m, m_defrag(m, M_NOWAIT)); // no header: returned as is
			m_freem(m);
			continue;
		}
		struct mbuf *d = m_dup(m, M_NOWAIT);
		ASSERT_NE(nullptr, d);
		EXPECT_EQ(flat, flatten(d));
		check_chain(d, "dup");
		for (struct mbuf *n = d; n; n = n->m_next)
			if (n->m_flags & M_EXT) {
				EXPECT_EQ(nullptr, n->m_ext.ref_cnt);
			}
		m_freem(d);
		struct mbuf *c = m_copypacket(m, M_NOWAIT);
		ASSERT_NE(nullptr, c);
		EXPECT_EQ(flat, flatten(c));
		struct mbuf *u = m_unshare(c, M_NOWAIT);
		ASSERT_NE(nullptr, u);
		EXPECT_EQ(flat, flatten(u));
		for (struct mbuf *n = u; n; n = n->m_next)
			EXPECT_TRUE(m_writable(n));
		check_chain(u, "unshare");
		m_freem(u);
		struct mbuf *g = m_defrag(m, M_NOWAIT);
		ASSERT_NE(nullptr, g);
		EXPECT_EQ(flat, flatten(g));
		check_chain(g, "defrag");
		m_freem(g);
	}
}

// m_copyup: a new first mbuf with the header, its data dstoff bytes in,
// holding at least len bytes; a length past its room or more than the
// chain holds frees the chain and counts the failure.
TEST_F(Mbuf, CopyupMakesTheFirstBytesContiguous)
{
	struct {
		const char *name;
		std::vector<Piece> src;
		int len, dstoff;
		bool ok;
	} rows[] = {
	    {"from the header mbuf", {{'H', 150}, {'P', 100}}, 20, 8, true},
	    {"across mbufs", {{'H', 10}, {'P', 5}, {'P', 100}}, 40, 0, true},
	    {"exactly the room", {{'H', 150}, {'P', 100}}, 192, 8, true},
	    {"past the room", {{'H', 150}, {'P', 100}}, 193, 8, false},
	    {"more than the chain", {{'H', 30}, {'P', 20}}, 60, 0, false},
	    {"a negative offset", {{'H', 30}}, 10, -1, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		Counts before = counts();
		Bytes flat;
		struct mbuf *m = build(r.src, flat);
		u_int fails = MSFail;
		struct mbuf *c = m_copyup(m, r.len, r.dstoff);
		if (!r.ok) {
			EXPECT_EQ(nullptr, c);
			EXPECT_EQ(fails + 1, MSFail);
			EXPECT_EQ(before, counts());
			continue;
		}
		ASSERT_NE(nullptr, c);
		EXPECT_EQ(fails, MSFail);
		EXPECT_EQ(c->m_pktdat + r.dstoff, c->m_data);
		EXPECT_GE(c->m_len, r.len);
		EXPECT_TRUE(c->m_flags & M_PKTHDR);
		EXPECT_EQ((int)flat.size(), c->m_pkthdr.len);
		EXPECT_EQ(flat, flatten(c));
		check_chain(c, "copyup");
		m_freem(c);
		EXPECT_EQ(before, counts());
	}
}

// m_dup's copy: a cluster for 201 bytes or more still to copy, else a
// plain mbuf (200 bytes behind the header, 232 later); only the first
// carries the header.
TEST_F(Mbuf, DupShapesItsCopy)
{
	struct Shape {
		bool ext;
		int len;
	};
	struct {
		std::vector<Piece> src;
		std::vector<Shape> want;
	} rows[] = {
	    {{{'H', 200}}, {{false, 200}}},
	    {{{'H', 150}, {'P', 51}}, {{true, 201}}},
	    {{{'C', 2048}, {'P', 52}}, {{true, 2048}, {false, 52}}},
	    {{{'C', 2048}, {'P', 200}}, {{true, 2048}, {false, 200}}},
	    {{{'C', 2048}, {'P', 201}}, {{true, 2048}, {true, 201}}},
	};
	for (auto &r : rows) {
		Bytes flat;
		struct mbuf *m = build(r.src, flat);
		SCOPED_TRACE(flat.size());
		struct mbuf *d = m_dup(m, M_NOWAIT);
		ASSERT_NE(nullptr, d);
		EXPECT_EQ(flat, flatten(d));
		check_chain(d, "dup");
		size_t i = 0;
		for (struct mbuf *n = d; n; n = n->m_next, i++) {
			ASSERT_LT(i, r.want.size());
			EXPECT_EQ((n->m_flags & M_EXT) != 0, r.want[i].ext) << i;
			EXPECT_EQ(n->m_len, r.want[i].len) << i;
			EXPECT_EQ((n->m_flags & M_PKTHDR) != 0, n == d) << i;
		}
		EXPECT_EQ(i, r.want.size());
		m_freem(d);
		m_freem(m);
	}
}

// m_copypacket copies data that is not shared to the same place in the
// new mbuf as in the old.
TEST_F(Mbuf, CopypacketKeepsWhereTheDataStarts)
{
	Bytes flat;
	struct mbuf *m = build({{'H', 150}, {'P', 100}, {'C', 300}}, flat);
	m->m_data += 10;
	m->m_len -= 10;
	m->m_next->m_data += 20;
	m->m_next->m_len -= 20;
	m->m_pkthdr.len -= 30;
	struct mbuf *c = m_copypacket(m, M_NOWAIT);
	ASSERT_NE(nullptr, c);
	for (struct mbuf *a = m, *b = c; a; a = a->m_next, b = b->m_next) {
		ASSERT_NE(nullptr, b);
		EXPECT_EQ(a->m_data - m_storage_start(a), b->m_data - m_storage_start(b));
		EXPECT_EQ(a->m_len, b->m_len);
	}
	EXPECT_EQ(flatten(m), flatten(c));
	m_freem(c);
	m_freem(m);
}

// Every operation with a failure injected at each of its allocations: on
// failure the input is freed (operations that consume it) or left whole.
TEST_F(Mbuf, AllocationFailureLeavesInputConsumedOrWhole)
{
	// Each run frees everything itself when the operation succeeds.
	struct Op {
		const char *name;
		bool consumes;
		std::function<bool(struct mbuf *)> run;
	};
	auto both = [](struct mbuf *m, struct mbuf *r) {
		if (r == nullptr)
			return false;
		m_freem(r);
		m_freem(m);
		return true;
	};
	auto result = [](struct mbuf *r) {
		if (r == nullptr)
			return false;
		m_freem(r);
		return true;
	};
	Op ops[] = {
	    {"m_copym", false, [&](struct mbuf *m) { return both(m, m_copym(m, 1, M_COPYALL, M_NOWAIT)); }},
	    {"m_copypacket", false, [&](struct mbuf *m) { return both(m, m_copypacket(m, M_NOWAIT)); }},
	    {"m_dup", false, [&](struct mbuf *m) { return both(m, m_dup(m, M_NOWAIT)); }},
	    {"m_split", false, [&](struct mbuf *m) { return both(m, m_split(m, 201, M_NOWAIT)); }},
	    {"m_split, rest in a further mbuf", false,
	     [&](struct mbuf *m) { return both(m, m_split(m, 151, M_NOWAIT)); }},
	    {"m_defrag", false, [&](struct mbuf *m) { return result(m_defrag(m, M_NOWAIT)); }},
	    {"m_prepend", true, [&](struct mbuf *m) { return result(m_prepend(m, 20, M_NOWAIT)); }},
	    {"m_pullup", true, [&](struct mbuf *m) { return result(m_pullup(m, 300)); }},
	    {"m_pulldown", true, [&](struct mbuf *m) {
		     if (m_pulldown(m, 190, 100, nullptr) == nullptr)
			     return false;
		     m_freem(m);
		     return true;
	     }},
	    {"m_copyup", true, [&](struct mbuf *m) { return result(m_copyup(m, 100, 8)); }},
	    {"m_devget", false, [&](struct mbuf *m) {
		     Bytes bytes = flatten(m);
		     return both(m, m_devget((char *)bytes.data(), (int)bytes.size(), 0, 1, nullptr));
	     }},
	    {"m_getm", false, [&](struct mbuf *m) {
		     if (m_getm(m, 4500, M_NOWAIT, MT_DATA) == nullptr)
			     return false;
		     m_freem(m);
		     return true;
	     }},
	};
	const std::vector<Piece> f = {{'H', 150}, {'P', 232}, {'C', 2048}, {'P', 7}};
	for (auto &op : ops) {
		bool succeeded = false;
		int failures = 0;
		for (int k = 0; k < 12 && !succeeded; k++) {
			Bytes flat;
			struct mbuf *m = build(f, flat);
			Counts before = counts();
			mb_fail_countdown = k;
			succeeded = op.run(m);
			mb_fail_countdown = -1;
			if (succeeded)
				break;
			failures++;
			if (op.consumes) {
				EXPECT_EQ(base, counts()) << op.name << " at " << k;
			} else {
				EXPECT_EQ(before, counts()) << op.name << " at " << k;
				EXPECT_EQ(flat, flatten(m)) << op.name << " at " << k;
				m_freem(m);
			}
		}
		EXPECT_TRUE(succeeded) << op.name;
		EXPECT_GT(failures, 0) << op.name;
	}
	// m_unshare consumes the shared copy it is given.
	bool succeeded = false;
	for (int k = 0; k < 12 && !succeeded; k++) {
		Bytes flat;
		struct mbuf *m = build(f, flat);
		Counts before = counts();
		struct mbuf *c = m_copypacket(m, M_NOWAIT);
		ASSERT_NE(nullptr, c);
		mb_fail_countdown = k;
		struct mbuf *u = m_unshare(c, M_NOWAIT);
		mb_fail_countdown = -1;
		if (u != nullptr) {
			succeeded = true;
			EXPECT_EQ(flat, flatten(u));
			m_freem(u);
		} else {
			EXPECT_EQ(before, counts()) << "m_unshare at " << k;
		}
		EXPECT_EQ(flat, flatten(m));
		m_freem(m);
	}
	EXPECT_TRUE(succeeded);
}

TEST_F(Mbuf, TheNumbersOfTheSizes)
{
	// m_getm of 4500: two full clusters and a 404-byte remainder (> 201).
	struct mbuf *g = m_getm(nullptr, 4500, M_WAITOK, MT_DATA);
	ASSERT_NE(nullptr, g);
	int n = 0;
	for (struct mbuf *x = g; x; x = x->m_next, n++) {
		EXPECT_TRUE(x->m_flags & M_EXT);
		EXPECT_EQ(0, x->m_len);
	}
	EXPECT_EQ(3, n);
	m_freem(g);
	g = m_getm(nullptr, 2048 + 201, M_WAITOK, MT_DATA);
	EXPECT_FALSE(g->m_next->m_flags & M_EXT);
	m_freem(g);

	// m_uiotombuf with align 100 and 3000 bytes: 1948 in the first cluster.
	Bytes src(3000);
	for (int i = 0; i < 3000; i++)
		src[i] = (unsigned char)(i * 13);
	struct iovec iov = {src.data(), src.size()};
	struct uio uio{};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = 3000;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_WRITE;
	struct mbuf *u = m_uiotombuf(&uio, M_WAITOK, 0, 100);
	ASSERT_NE(nullptr, u);
	EXPECT_EQ(1948, u->m_len);
	EXPECT_EQ(3000, u->m_pkthdr.len);
	EXPECT_EQ(src, flatten(u));
	m_freem(u);
	EXPECT_EQ(nullptr, m_uiotombuf(&uio, M_WAITOK, 0, 200));

	// m_devget refuses an offset of 201.
	EXPECT_EQ(nullptr, m_devget((char *)src.data(), 100, 201, 0, nullptr));
	struct mbuf *d = m_devget((char *)src.data(), 1000, 0, 7, nullptr);
	ASSERT_NE(nullptr, d);
	EXPECT_EQ(7u, d->m_pkthdr.rcvif);
	EXPECT_EQ(Bytes(src.begin(), src.begin() + 1000), flatten(d));
	check_chain(d, "devget");
	m_freem(d);
	d = m_devget((char *)src.data(), 100, 0, 0, nullptr);
	EXPECT_EQ(d->m_pktdat + 16, d->m_data); // max_linkhdr in front
	m_freem(d);

	// The shapes m_devget gives a packet: a header mbuf (with room for a
	// link header in front when that fits) or a cluster first; later
	// plain mbufs or clusters by what is left.
	struct Shape {
		bool ext;
		int len, lead;
	};
	const int lh = max_linkhdr;
	struct {
		int total, off;
		std::vector<Shape> want;
	} rows[] = {
	    {100, 0, {{false, 100, lh}}},
	    {100, 10, {{false, 100, lh + 10}}},
	    {200, 0, {{false, 200 - lh, lh}, {false, lh, 0}}},
	    {300, 5, {{true, 300, 5}}},
	    {195, 10, {{true, 195, 10}}},
	    {180, 10, {{false, 200 - lh - 10, lh + 10}, {false, 180 - (200 - lh - 10), 0}}},
	    {2049, 0, {{true, 2048, 0}, {false, 1, 0}}},
	    {2248, 0, {{true, 2048, 0}, {false, 200, 0}}},
	    {2249, 0, {{true, 2048, 0}, {true, 201, 0}}},
	};
	Bytes big(3000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (unsigned char)(i * 13 + 1);
	// A driver's own copy function does the copying when given.
	static int copies;
	copies = 0;
	d = m_devget((char *)big.data(), 2100, 0, 3, [](char *from, caddr_t to, u_int len) {
		copies++;
		memcpy(to, from, len);
	});
	ASSERT_NE(nullptr, d);
	EXPECT_EQ(Bytes(big.begin(), big.begin() + 2100), flatten(d));
	EXPECT_EQ(2, copies);
	m_freem(d);
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.total) + "@" + std::to_string(r.off));
		d = m_devget((char *)big.data(), r.total, r.off, 3, nullptr);
		ASSERT_NE(nullptr, d);
		EXPECT_EQ(Bytes(big.begin(), big.begin() + r.total), flatten(d));
		EXPECT_EQ(r.total, d->m_pkthdr.len);
		size_t i = 0;
		for (struct mbuf *n = d; n; n = n->m_next, i++) {
			ASSERT_LT(i, r.want.size());
			EXPECT_EQ(r.want[i].ext, (n->m_flags & M_EXT) != 0) << i;
			EXPECT_EQ(r.want[i].len, n->m_len) << i;
			EXPECT_EQ(r.want[i].lead, m_leadingspace(n)) << i;
		}
		EXPECT_EQ(r.want.size(), i);
		m_freem(d);
	}
}

// m_uiotombuf gives no packet on any failure; the error form tells a bad
// user address (the copy's EFAULT, also in a later piece) from no mbufs.
TEST_F(Mbuf, UioToMbufTellsWhy)
{
	Bytes src(3000, 0x33);
	struct Row {
		const char *what;
		bool second_bad;   // the second iovec's address faults
		bool first_bad;
		int fail_at;       // mbuf allocation that fails, -1 none
		int align;
		int want;
	} rows[] = {
	    {"copies", false, false, -1, 0, 0},
	    {"bad address", false, true, -1, 0, EFAULT},
	    {"bad address in a later piece", true, false, -1, 0, EFAULT},
	    {"no first mbuf", false, false, 0, 0, ENOBUFS},
	    {"no second mbuf", false, false, 1, 0, ENOBUFS},
	    {"align past the header", false, false, -1, 200, EINVAL},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct iovec iov[2] = {{r.first_bad ? (void *)8 : src.data(), 2500},
				       {r.second_bad ? (void *)16 : src.data() + 2500, 500}};
		struct uio uio{};
		uio.uio_iov = iov;
		uio.uio_iovcnt = 2;
		uio.uio_resid = 3000;
		uio.uio_segflg = UIO_USERSPACE;
		uio.uio_rw = UIO_WRITE;
		int error = -1;
		mb_fail_countdown = r.fail_at;
		struct mbuf *m = m_uiotombuf_error(&uio, M_NOWAIT, 0, r.align, &error);
		mb_fail_countdown = -1;
		EXPECT_EQ(r.want, error);
		EXPECT_EQ(r.want == 0, m != nullptr);
		if (m != nullptr) {
			EXPECT_EQ(src, flatten(m));
			m_freem(m);
		}
		EXPECT_EQ(base, counts()) << "a failure kept an mbuf";
	}
}

TEST_F(Mbuf, ExternalBuffersAndPrint)
{
	static int freed;
	freed = 0;
	static char buf[500];
	struct mbuf *m = m_get(M_WAITOK, MT_DATA);
	m_extadd(m, buf, sizeof(buf), [](void *, void *) { freed++; }, nullptr, 0, EXT_SFBUF);
	ASSERT_TRUE(m->m_flags & M_EXT);
	EXPECT_EQ(1u, *m->m_ext.ref_cnt);
	m->m_len = 10;
	struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
	EXPECT_EQ(2u, *m->m_ext.ref_cnt);
	m_freem(m);
	EXPECT_EQ(0, freed);
	m_freem(c);
	EXPECT_EQ(1, freed);

	fake::console.clear();
	Bytes flat;
	m = build({{'H', 2}, {'P', 0}}, flat);
	m->m_pkthdr.len = 5;
	m_print(m, -1);
	EXPECT_NE(std::string::npos, fake::console.find("len: 2, next: "));
	EXPECT_NE(std::string::npos, fake::console.find("<pkthdr>, "));
	EXPECT_NE(std::string::npos, fake::console.find("3 bytes unaccounted for.\n"));
	m_freem(m);
}

// A buffer whose counter its owner keeps (type 400): the counter is used
// as it is and never freed with the buffer.
TEST_F(Mbuf, CallerKeptCounterStaysTheCallers)
{
	static int freed;
	freed = 0;
	static char buf[300];
	static volatile u_int owned;
	struct mbuf *m = m_get(M_WAITOK, MT_DATA);
	m->m_ext.ref_cnt = &owned;
	m_extadd(m, buf, sizeof(buf), [](void *, void *) { freed++; }, nullptr, 0, EXT_EXTREF);
	ASSERT_TRUE(m->m_flags & M_EXT);
	EXPECT_EQ(&owned, m->m_ext.ref_cnt);
	EXPECT_EQ(1u, owned);
	m_freem(m); // a freed static counter would stop the sanitizer here
	EXPECT_EQ(1, freed);
	EXPECT_EQ(0u, owned);
}

// Alignment puts len bytes at the end of the storage, on a 4-byte
// boundary below it; moving a header takes its tags along.
TEST_F(Mbuf, AlignAndHeaderMove)
{
	struct {
		int flags;
		bool cluster;
		int len, lead;
	} rows[] = {{M_PKTHDR, false, 10, 188}, {0, false, 10, 220}, {0, false, 7, 224},
		    {M_PKTHDR, true, 1001, 1044}, {0, false, 232, 0}};
	for (auto &r : rows) {
		struct mbuf *m = r.cluster ? m_getcl(M_WAITOK, MT_DATA, r.flags)
					   : m_get(M_WAITOK, MT_DATA);
		if (!r.cluster && r.flags) {
			m_freem(m);
			m = m_gethdr(M_WAITOK, MT_DATA);
		}
		m_align(m, r.len);
		EXPECT_EQ(r.lead, m_leadingspace(m)) << r.len;
		m_freem(m);
	}
	struct mbuf *from = m_gethdr(M_WAITOK, MT_DATA), *to = m_gethdr(M_WAITOK, MT_DATA);
	struct m_tag *t = m_tag_alloc(7, 1, 4, M_WAITOK);
	m_tag_prepend(from, t);
	m_move_pkthdr(to, from);
	EXPECT_EQ(t, to->m_pkthdr.tags);
	EXPECT_EQ(nullptr, from->m_pkthdr.tags);
	EXPECT_FALSE(from->m_flags & M_PKTHDR);
	m_freem(from);
	m_freem(to);
}

// The header's flags and data start follow the header to its new mbuf,
// moved or copied: the carried bits and the receiver's own ext bit; an
// mbuf without external storage starts its data at the header's area.
TEST_F(Mbuf, HeaderFlagsFollowTheHeader)
{
	const int carried = M_PKTHDR | M_EOR | M_PROTO1 | 0x100000;
	for (bool dup : {false, true})
		for (bool ext : {false, true}) {
			SCOPED_TRACE(std::string(dup ? "copied" : "moved") +
				     (ext ? " into a cluster mbuf" : " into a plain mbuf"));
			struct mbuf *from = m_gethdr(M_WAITOK, MT_DATA);
			from->m_flags |= M_EOR | M_PROTO1 | 0x100000 | 0x200000;
			from->m_pkthdr.len = 77;
			struct mbuf *to = ext ? m_getjcl(M_WAITOK, MT_DATA, 0, MJUMPAGESIZE)
					      : m_get(M_WAITOK, MT_DATA);
			caddr_t extdata = to->m_data;
			to->m_data += 4;   // wherever it pointed before
			if (dup)
				ASSERT_EQ(m_dup_pkthdr(to, from, M_NOWAIT), 1);
			else
				m_move_pkthdr(to, from);
			EXPECT_EQ(to->m_flags, carried | (ext ? M_EXT : 0));
			EXPECT_EQ(to->m_data, ext ? extdata + 4 : to->m_pktdat);
			EXPECT_EQ(to->m_pkthdr.len, 77);
			EXPECT_EQ((from->m_flags & M_PKTHDR) != 0, dup);
			m_freem(from);
			m_freem(to);
		}
}

// External buffers go back to their own zones when their last user is
// freed, through the debugging free or without it; while shared, none
// does.
static u_int64_t in_use(uma_zone_t z)
{
	u_int64_t allocs = 0, frees = 0;
	uma_zone_sumstat(z, nullptr, &allocs, &frees);
	return allocs - frees;
}

TEST_F(Mbuf, ExternalBuffersReturnToTheirZones)
{
	struct {
		int size;
		uma_zone_t *zone;
	} rows[] = {{MJUMPAGESIZE, &zone_jumbop}, {MJUM9BYTES, &zone_jumbo9},
		    {MJUM16BYTES, &zone_jumbo16}};
	for (auto &r : rows)
		for (bool debug : {true, false}) {
			SCOPED_TRACE(std::to_string(r.size) + (debug ? " freed" : " freed without debugging"));
			u_int64_t bufs = in_use(*r.zone), mbufs = in_use(zone_mbuf);
			struct mbuf *m = m_getjcl(M_WAITOK, MT_DATA, M_PKTHDR, r.size);
			ASSERT_NE(nullptr, m);
			m->m_len = 100;
			m->m_pkthdr.len = 100;
			struct mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
			ASSERT_NE(nullptr, c);
			EXPECT_EQ(bufs + 1, in_use(*r.zone));
			if (debug)
				m_freem(m);
			else
				EXPECT_EQ(nullptr, m_free_no_debug(m));
			EXPECT_EQ(bufs + 1, in_use(*r.zone));   // the copy holds it
			if (debug)
				m_freem(c);
			else
				EXPECT_EQ(nullptr, m_free_no_debug(c));
			EXPECT_EQ(bufs, in_use(*r.zone));
			EXPECT_EQ(mbufs, in_use(zone_mbuf));
		}
}

// --- Tags and the debug quarantine -------------------------------------------------

TEST_F(Mbuf, TagsCopyLocateAndDelete)
{
	struct mbuf *a = m_gethdr(M_WAITOK, MT_DATA), *b = m_gethdr(M_WAITOK, MT_DATA);
	EXPECT_EQ(nullptr, m_tag_alloc(0, 1, -1, M_NOWAIT));
	// The length is a 16-bit field: its largest value fits, one more
	// would not.
	struct m_tag *big = m_tag_alloc(0, 1, 0xffff, M_NOWAIT);
	ASSERT_NE(nullptr, big);
	EXPECT_EQ(0xffff, big->m_tag_len);
	m_tag_free_default(big);
	EXPECT_EQ(nullptr, m_tag_alloc(0, 1, 0x10000, M_NOWAIT));
	for (int type : {0x00c, 0x80c, 0x00d}) {
		struct m_tag *t = m_tag_alloc(7, type, 4, M_WAITOK);
		*(int *)m_tag_data(t) = type;
		m_tag_prepend(a, t);
	}
	m_tag_prepend(b, m_tag_alloc(9, 1, 0, M_WAITOK));
	ASSERT_EQ(1, m_tag_copy_chain(b, a, M_NOWAIT)); // replaces b's own
	EXPECT_EQ(nullptr, m_tag_locate(b, 9, 1, nullptr));
	std::vector<int> order;
	for (struct m_tag *t = b->m_pkthdr.tags; t; t = t->m_tag_next)
		order.push_back(*(int *)m_tag_data(t));
	EXPECT_EQ((std::vector<int>{0x00d, 0x80c, 0x00c}), order);
	struct m_tag *first = m_tag_locate(b, 7, 0x80c, nullptr);
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(nullptr, m_tag_locate(b, 7, 0x80c, first));
	m_tag_delete_nonpersistent(b);
	ASSERT_NE(nullptr, b->m_pkthdr.tags);
	EXPECT_EQ(0x80c, b->m_pkthdr.tags->m_tag_id);
	EXPECT_EQ(nullptr, b->m_pkthdr.tags->m_tag_next);
	// A failed copy leaves the target with no tags at all.
	fake::malloc_budget = 1;
	EXPECT_EQ(0, m_tag_copy_chain(b, a, M_NOWAIT));
	fake::malloc_budget = -1;
	EXPECT_EQ(nullptr, b->m_pkthdr.tags);
	struct mbuf *d = m_dup(a, M_NOWAIT); // the header copy takes the tags
	ASSERT_NE(nullptr, d);
	EXPECT_NE(nullptr, m_tag_locate(d, 7, 0x00d, nullptr));
	m_freem(d);
	m_freem(a); // the destructor deletes the tags
	m_freem(b);
}

TEST_F(Mbuf, QuarantineKeepsTheNewestAndPanicsOnDoubleFree)
{
	int two = 2, saved_max = m_mbuf_debug.max_pending, one = 1, zero = 0;
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.max_pending", &two));
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &one));
	struct mbuf *m[3];
	for (auto &x : m)
		x = m_get(M_WAITOK, MT_DATA);
	caddr_t data1 = m[1]->m_data;
	for (auto &x : m)
		m_free(x);
	EXPECT_EQ(2u, m_mbuf_debug.num_pending);
	EXPECT_EQ(m[1], m_mbuf_debug.head);
	EXPECT_EQ(m[2], m_mbuf_debug.tail);
	for (int i : {1, 2}) {
		EXPECT_EQ(MT_FREED, m[i]->m_type);
		EXPECT_EQ(MB_DEAD, m[i]->m_data);
	}
	// The last 12 bytes: former type, depth, former data, trace pointer.
	auto tail = (const uint8_t *)m[1] + MSIZE - 12;
	EXPECT_EQ(MT_DATA, *(const uint16_t *)tail);
	EXPECT_EQ(12, *(const uint16_t *)(tail + 2));
	EXPECT_EQ((uint32_t)(uintptr_t)data1, *(const uint32_t *)(tail + 4));
	EXPECT_EQ((uint32_t)(uintptr_t)(tail - 48), *(const uint32_t *)(tail + 8));
	EXPECT_EQ(base.mbufs + 2, mbstat.m_mbufs); // m[0] went back for real
	try {
		m_free(m[2]);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ("freeing free mbuf", p.what());
	}
	if (mtx_owned(&mbuf_debug_lock))
		mtx_unlock(&mbuf_debug_lock);
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &zero));
	EXPECT_EQ(0u, m_mbuf_debug.num_pending);
	EXPECT_EQ(nullptr, m_mbuf_debug.head);
	m_mbuf_debug.max_pending = saved_max;
}

// The freeing stack is kept in the mbuf itself: as many return addresses
// as the depth asks, in the words just before the 12-byte record.
TEST_F(Mbuf, QuarantinedMbufHoldsTheFreeingTrace)
{
	int one = 1, zero = 0, saved = m_mbuf_debug.trace_depth;
	for (int depth : {1, 4}) {
		SCOPED_TRACE(depth);
		ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.trace_depth", &depth));
		ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &one));
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		memset((char *)m + MSIZE - 64, 0, 64);
		m_free(m);
		auto *info = (const uint8_t *)m + MSIZE - 12;
		auto *trace = (const uint32_t *)info - depth;
		EXPECT_EQ(depth, *(const uint16_t *)(info + 2));
		EXPECT_EQ((uint32_t)(uintptr_t)trace, *(const uint32_t *)(info + 8));
		for (int i = 0; i < depth; i++)
			EXPECT_NE(0u, trace[i]) << i;
		EXPECT_EQ(0u, trace[-1]); // nothing past the depth
		ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &zero));
	}
	m_mbuf_debug.trace_depth = saved;
}

TEST_F(Mbuf, LoweringTheMaximumReleasesTheOldest)
{
	int one = 1, zero = 0, ten = 10, saved = m_mbuf_debug.max_pending;
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &one));
	std::vector<struct mbuf *> ms;
	for (int i = 0; i < 50; i++)
		ms.push_back(m_get(M_WAITOK, MT_DATA));
	for (auto x : ms)
		m_free(x);
	EXPECT_EQ(50u, m_mbuf_debug.num_pending);
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.max_pending", &ten));
	EXPECT_EQ(10u, m_mbuf_debug.num_pending);
	EXPECT_EQ(ms[40], m_mbuf_debug.head);
	ASSERT_EQ(0, sysctl_int("kern.ipc.mbufdbg.pend_free", &zero));
	m_mbuf_debug.max_pending = saved;
}

// A negative maximum would read as no bound at all where the free path
// compares it with the count: refused, the old bound kept.
TEST_F(Mbuf, NegativeMaximumIsRefused)
{
	int saved = m_mbuf_debug.max_pending;
	for (int v : {-1, -2000}) {
		m_mbuf_debug.max_pending = 7;
		EXPECT_EQ(EINVAL, sysctl_int("kern.ipc.mbufdbg.max_pending", &v)) << v;
		EXPECT_EQ(7, m_mbuf_debug.max_pending) << v;
	}
	int zero = 0;
	EXPECT_EQ(0, sysctl_int("kern.ipc.mbufdbg.max_pending", &zero));
	EXPECT_EQ(0, m_mbuf_debug.max_pending);
	m_mbuf_debug.max_pending = saved;
}

TEST_F(Mbuf, TraceDepthBounds)
{
	int saved = m_mbuf_debug.trace_depth;
	struct {
		int v, err;
	} cases[] = {{30, 0}, {0, 0}, {31, EPERM}, {-1, EINVAL}, {-1000, EINVAL}};
	for (auto &c : cases) {
		m_mbuf_debug.trace_depth = 5;
		EXPECT_EQ(c.err, sysctl_int("kern.ipc.mbufdbg.trace_depth", &c.v)) << c.v;
		EXPECT_EQ(c.err ? 5 : c.v, m_mbuf_debug.trace_depth) << c.v;
	}
	m_mbuf_debug.trace_depth = saved;
}

} // namespace
