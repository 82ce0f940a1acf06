// Mbuf zones, statistics and the load throttle. Every mbuf the network
// code takes comes through the wrappers here, so the load levels, the
// cache-balancing drains and mbuf debugging apply everywhere.

#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/domain.h"
#include "sys/protosw.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/vmmeter.h"
#include "sys/watchdog.h"
#include "vm/uma.h"


extern "C" {
// Ceiling of the cluster zone. tunable_mbinit sets it, mb_size_limits may raise it from the memory
// size, and the sysctl handler lets it grow but not shrink.
int nmbclusters;
// Zero means not set; mb_size_limits then derives it from nmbclusters.
int nmbufs;
// mb_jumbo_zone sets no maximum while the value is zero.
int nmbjumbop, nmbjumbo9, nmbjumbo16;
int mbuf_throttle_enable;  // the platform start-up turns it on
int m_ncl_sys_thresh_low, m_ncl_sys_thresh_medium, m_ncl_sys_thresh_high;
// Shared accounting. The zone callbacks move each item between a cached and an in-use counter, and
// the throttle and drain rules decide from those counters, so a callback that misses one skews
// both.
struct mbstat mbstat;
// Until mb_throttle_init fills in the thresholds they are zero, and mb_load_level then answers 3
// for whatever count it gets.
struct mb_throttle_levels mbuf_load_levels = {"Mbuf", 0, 0, 0, 0, 0, {}};
struct mb_throttle_levels mcl_load_levels = {"Cluster", 0, 0, 0, 0, 0, {}};
// zone_pack is a secondary zone over zone_mbuf: its items are mbufs that keep a cluster attached
// while they sit in the cache.
uma_zone_t zone_mbuf, zone_clust, zone_pack;
uma_zone_t zone_jumbop, zone_jumbo9, zone_jumbo16;
// mb_throttle sleeps through this pointer, so replacing it changes how throttled requests wait.
int (*mb_pause)(const char *wmesg, int timo) = pause;
}

MALLOC_DEFINE(M_MBUF, "mbextcnt", "mbuf external reference counters");

SYSCTL_NODE(_kern, OID_AUTO, ipc, CTLFLAG_RW, nullptr, "IPC");

// Runs at the tunables stage, before mbuf_init uses the limits. With maxusers at 384 the default
// is 1024 + 24576 = 25600 clusters; a tunable that is not set leaves its variable as it was.
extern "C" void tunable_mbinit(void *)
{
	nmbclusters = 1024 + maxusers * 64;
	TUNABLE_INT_FETCH("kern.ipc.nmbclusters", &nmbclusters);
	TUNABLE_INT_FETCH("kern.ipc.nmbufs", &nmbufs);
}
SYSINIT(tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY, tunable_mbinit, nullptr);
// The platform start-up leaves throttling on; the tunable may turn it off.
TUNABLE_INT("kern.ipc.mbuf_throttle_enable", &mbuf_throttle_enable);

// Works on a copy, so a refused or failed write leaves the limit untouched.
static int sysctl_nmbclusters(SYSCTL_HANDLER_ARGS)
{
	int newv = nmbclusters;
	int error = sysctl_handle_int(oidp, &newv, 0, req);
	// A plain read has no new value and ends here.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Writing the current value is refused as well: at 25600, the smallest value accepted is
	// 25601.
	if (newv <= nmbclusters)
		return EINVAL;
	nmbclusters = newv;
	if (zone_clust != nullptr)
		uma_zone_set_max(zone_clust, nmbclusters);
	// Announced after the zone limit is raised, so listeners already find the new maximum in
	// force.
	EVENTHANDLER_INVOKE(nmbclusters_change);
	return 0;
}
SYSCTL_PROC(_kern_ipc, OID_AUTO, nmbclusters, CTLTYPE_UINT | CTLFLAG_RW, &nmbclusters, 0,
	    sysctl_nmbclusters, "IU", "Maximum number of mbuf clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbufs, CTLFLAG_RW, &nmbufs, 0, "Maximum number of mbufs allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbop, CTLFLAG_RW, &nmbjumbop, 0,
	   "Maximum number of mbuf page size jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo9, CTLFLAG_RW, &nmbjumbo9, 0,
	   "Maximum number of mbuf 9k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo16, CTLFLAG_RW, &nmbjumbo16, 0,
	   "Maximum number of mbuf 16k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_throttle_enable, CTLFLAG_RW, &mbuf_throttle_enable, 0,
	   "Throttle mbuf/cluster allocation at high load");
SYSCTL_STRUCT(_kern_ipc, OID_AUTO, mbstat, CTLFLAG_RD, &mbstat, mbstat,
	      "Mbuf general information and statistics");

// One cluster for each 51200 bytes of memory, capped at 20000, plus 10000, so the answer lies
// between 10000 and 30000. With 65536 pages, 268435456 / 51200 gives 5242, and the result is
// 15242.
extern "C" u_int qvt_get_nmbclusters(void)
{
	// Widened before the multiplication, since 1048576 pages of 4096 bytes already overflow 32
	// bits.
	uint64_t bytes = (uint64_t)cnt.v_page_count * 4096;
	u_int n = (u_int)(bytes / 51200);
	return (n > 20000 ? 20000 : n) + 10000;
}

// --- Constructors -------------------------------------------------------------

static void mb_init_pkthdr(struct mbuf *m)
{
	m->m_pkthdr.rcvif = 0;
	m->m_pkthdr.ifl_out = 0;
	m->m_pkthdr.len = 0;
	m->m_pkthdr.layer[1] = m->m_pkthdr.layer[2] = m->m_pkthdr.layer[3] = 0;
	// Has to be cleared: the destructors walk this chain for any mbuf with M_PKTHDR set.
	m->m_pkthdr.tags = nullptr;
}

// Zone init and fini run when an item enters or leaves the zone's cache, not on each allocation,
// so they count cached items. The constructor and destructor then move an item between cached and
// in use.
static int mb_zinit_mbuf(void *, int, int)
{
	mbstat.m_mbuf_cached++;
	return 0;
}
static void mb_zfini_mbuf(void *, int) { mbstat.m_mbuf_cached--; }
static int mb_zinit_clust(void *, int, int)
{
	mbstat.m_clust_cached++;
	return 0;
}
static void mb_zfini_clust(void *, int) { mbstat.m_clust_cached--; }

// Needs a non-null mb_args, which carries the flags and type from the wrapper.
static int mb_ctor_mbuf(void *mem, int, void *arg, int)
{
	struct mbuf *m = (struct mbuf *)mem;
	struct mb_args *a = (struct mb_args *)arg;
	mbstat.m_mbuf_cached--;
	mbstat.m_mbufs++;
	// The counters are already updated here, but the header stays unset. The caller must fill it
	// in, as mb_dtor_mbuf reads m_flags.
	if (a->type == MT_NOINIT)
		return 0;
	m->m_next = m->m_nextpkt = nullptr;
	m->m_len = 0;
	m->m_flags = a->flags;
	m->m_type = a->type;
	if (a->flags & M_PKTHDR) {
		m->m_data = m->m_pktdat;
		mb_init_pkthdr(m);
	} else {
		m->m_data = m->m_dat;
	}
	return 0;
}

// Tags are separate allocations hanging off the header, so they go before the mbuf returns to the
// cache.
static void mb_dtor_mbuf(void *mem, int, void *)
{
	struct mbuf *m = (struct mbuf *)mem;
	if (m->m_flags & M_PKTHDR)
		m_tag_delete_chain(m, nullptr);
	mbstat.m_mbufs--;
	mbstat.m_mbuf_cached++;
}

// Serves the standard and the jumbo zones. With an mbuf as argument the new cluster is attached to
// it; with null the caller gets a bare cluster.
static int mb_ctor_clust(void *mem, int size, void *arg, int)
{
	struct mbuf *m = (struct mbuf *)arg;
	if (m != nullptr) {
		m->m_ext.ext_buf = (caddr_t)mem;
		m->m_data = (caddr_t)mem;
		// Added to the flags already there, so a packet header mbuf keeps M_PKTHDR.
		m->m_flags |= M_EXT;
		m->m_ext.ext_free = nullptr;
		m->m_ext.ext_args = nullptr;
		m->m_ext.ext_size = size;
		// The item size of the zone is the only sign of which zone is calling, so a new cluster
		// size needs a case here.
		switch (size) {
		case MCLBYTES: m->m_ext.ext_type = EXT_CLUSTER; break;
		case MJUMPAGESIZE: m->m_ext.ext_type = EXT_JUMBOP; break;
		case MJUM9BYTES: m->m_ext.ext_type = EXT_JUMBO9; break;
		case MJUM16BYTES: m->m_ext.ext_type = EXT_JUMBO16; break;
		default: panic("unknown cluster size");
		}
		m->m_ext.ref_cnt = nullptr;
		m->m_pkthdr.ifl_out = 0;
	}
	// Jumbo clusters pass through here too, but only standard clusters enter these counters;
	// mb_dtor_clust makes the same test to keep them balanced.
	if (size == MCLBYTES) {
		mbstat.m_mclusts++;
		mbstat.m_clust_cached--;
	}
	return 0;
}

static void mb_dtor_clust(void *, int size, void *)
{
	if (size == MCLBYTES) {
		mbstat.m_mclusts--;
		mbstat.m_clust_cached++;
	}
}

// Builds a packet once, when it enters the packet cache. Failing here makes the zone give up the
// mbuf too.
static int mb_zinit_pack(void *mem, int, int how)
{
	struct mbuf *m = (struct mbuf *)mem;
	m->m_ext.ext_buf = nullptr;
	// Passing m lets mb_ctor_clust attach the cluster and set ext_buf.
	if (uma_zalloc_arg(zone_clust, m, how) == nullptr)
		return ENOMEM;
	// Must follow the allocation, because mb_ctor_clust has just written EXT_CLUSTER.
	m->m_ext.ext_type = EXT_PACKET;
	// mb_ctor_clust counted the cluster as in use, but it is only cached inside a packet. The net
	// effect is one fewer cached cluster and one more cached packet.
	mbstat.m_mclusts--;
	mbstat.m_pack_cached++;
	return 0;
}

// Undoes mb_zinit_pack. Freeing the cluster runs mb_dtor_clust, which takes one off m_mclusts for
// a cluster that was not counted as in use; the increment below puts it back.
static void mb_zfini_pack(void *mem, int)
{
	struct mbuf *m = (struct mbuf *)mem;
	uma_zfree_arg(zone_clust, m->m_ext.ext_buf, nullptr);
	m->m_ext.ext_buf = nullptr;
	mbstat.m_mclusts++;
	mbstat.m_pack_cached--;
}

static int mb_ctor_pack(void *mem, int, void *arg, int)
{
	struct mbuf *m = (struct mbuf *)mem;
	struct mb_args *a = (struct mb_args *)arg;
	m->m_next = m->m_nextpkt = nullptr;
	// The cluster stays attached from one use to the next, so only the data pointer is set back to
	// its start.
	m->m_data = m->m_ext.ext_buf;
	m->m_len = 0;
	m->m_flags = a->flags | M_EXT;
	m->m_type = a->type;
	m->m_ext.ref_cnt = nullptr;
	if (a->flags & M_PKTHDR)
		mb_init_pkthdr(m);
	// A packet in use counts as one mbuf and one cluster, so it weighs on both load levels.
	mbstat.m_mbufs++;
	mbstat.m_mclusts++;
	mbstat.m_pack_cached--;
	return 0;
}

static void mb_dtor_pack(void *mem, int, void *)
{
	struct mbuf *m = (struct mbuf *)mem;
	if (m->m_flags & M_PKTHDR)
		m_tag_delete_chain(m, nullptr);
	mbstat.m_mbufs--;
	mbstat.m_mclusts--;
	mbstat.m_pack_cached++;
}

// --- Start-up -----------------------------------------------------------------

extern "C" void mb_throttle_init(void)
{
	struct {
		struct mb_throttle_levels *lv;
		u_int limit;
	} both[] = {{&mbuf_load_levels, (u_int)nmbufs}, {&mcl_load_levels, (u_int)nmbclusters}};
	for (auto &b : both) {
		// Needs the final limits. For 25600 clusters the levels start at 23040, 24064 and 24832.
		b.lv->low = b.limit * 90 / 100;
		b.lv->medium = b.limit * 94 / 100;
		b.lv->high = b.limit * 97 / 100;
		b.lv->level = 0;
		b.lv->logged = 0;
		callout_init(&b.lv->monitor, 0);
	}
	mbstat.m_mbuf_throttle = 0;
	mbstat.m_mcl_throttle = 0;
}

// The limits from the tunables and the memory: the cluster count raised
// to what the memory asks for, mbufs four per cluster unless set, and the
// cluster thresholds Ethernet input reads.
extern "C" void mb_size_limits(void)
{
	u_int q = qvt_get_nmbclusters();
	// A tunable below the memory-based figure is raised too: 10000 set by hand becomes 15242 on
	// the 65536-page machine.
	if (q > (u_int)nmbclusters)
		nmbclusters = (int)q;
	if (nmbufs == 0)
		nmbufs = 4 * nmbclusters;
	// For 25600 clusters x is 3840 and the thresholds are 3648, 2688 and 1152: they fall from low
	// to high, opposite to the load levels.
	u_int x = (u_int)nmbclusters * 15 / 100;
	m_ncl_sys_thresh_low = (int)(x * 95 / 100);
	m_ncl_sys_thresh_medium = (int)(x * 70 / 100);
	m_ncl_sys_thresh_high = (int)(x * 30 / 100);
}

static uma_zone_t mb_jumbo_zone(const char *name, int size, int limit)
{
	uma_zone_t z = uma_zcreate(name, size, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr,
				   UMA_ALIGN_INT, UMA_ZONE_REFCNT);
	if (limit > 0)
		uma_zone_set_max(z, limit);
	return z;
}

extern "C" void mbuf_init(void *)
{
	// Made once: new zones would strand the packets cached in the old
	// packet zone, whose clusters the new cluster zone cannot take back.
	KASSERT(zone_mbuf == nullptr, ("mbuf_init: the mbuf zones exist"));
	// The alignment argument is a mask, so each mbuf starts on a multiple of MSIZE.
	zone_mbuf = uma_zcreate("mbuf", MSIZE, mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr,
				MSIZE - 1, UMA_ZONE_MAXBUCKET);
	zone_clust = uma_zcreate("mbuf_cluster", MCLBYTES, mb_ctor_clust, mb_dtor_clust,
				 nullptr, nullptr, UMA_ALIGN_INT, UMA_ZONE_REFCNT);
	// Installed before the first allocation, or items would enter the cache uncounted.
	uma_zone_set_zinit(zone_mbuf, mb_zinit_mbuf);
	uma_zone_set_zfini(zone_mbuf, mb_zfini_mbuf);
	uma_zone_set_zinit(zone_clust, mb_zinit_clust);
	uma_zone_set_zfini(zone_clust, mb_zfini_clust);
	// Must come before the zone maximums, which use the values it settles.
	mb_size_limits();
	uma_zone_set_max(zone_mbuf, nmbufs);
	mtx_init(&mbuf_debug_lock, "mbuf debug", nullptr, MTX_DEF);
	if (nmbclusters > 0)
		uma_zone_set_max(zone_clust, nmbclusters);
	// Created after zone_mbuf, from which it draws its mbufs.
	zone_pack = uma_zsecond_create("mbuf_packet", mb_ctor_pack, mb_dtor_pack, mb_zinit_pack,
				       mb_zfini_pack, zone_mbuf);
	zone_jumbop = mb_jumbo_zone("mbuf_jumbo_pagesize", MJUMPAGESIZE, nmbjumbop);
	zone_jumbo9 = mb_jumbo_zone("mbuf_jumbo_9k", MJUM9BYTES, nmbjumbo9);
	zone_jumbo16 = mb_jumbo_zone("mbuf_jumbo_16k", MJUM16BYTES, nmbjumbo16);
	EVENTHANDLER_REGISTER(vm_lowmem, mb_reclaim, nullptr, EVENTHANDLER_PRI_FIRST);

	// Clearing the counters is correct only while the zones hand out nothing; a later call would
	// lose items in use.
	bzero(&mbstat, sizeof(mbstat));
	mbstat.m_msize = MSIZE;
	mbstat.m_mclbytes = MCLBYTES;
	mbstat.m_minclsize = MINCLSIZE;
	mbstat.m_mlen = MLEN;
	mbstat.m_mhlen = MHLEN;
	mbstat.m_numtypes = MT_NTYPES;
	// Set after the clearing; the drain rules use it as their measure of a small or a large cache.
	mbstat.m_cpu_cache_max = uma_zone_max_entries_in_cpu_caches();
	EVENTHANDLER_REGISTER(watchdog_panic_event, mbuf_watchdog_panic, nullptr,
			      EVENTHANDLER_PRI_ANY);
	mb_throttle_init();
}
SYSINIT(mbuf, SI_SUB_MBUF, SI_ORDER_FIRST, mbuf_init, nullptr);

// --- Load levels and throttling ----------------------------------------------

extern "C" void mb_throttle_monitor(void *arg)
{
	static const struct {
		int pri;
		const char *text;
	} msgs[] = {
	    {LOG_INFO, "(Normal) No Throttling"},
	    {LOG_WARNING, "(Low) Throttling low priority requests (10 ms)"},
	    {LOG_CRIT, "(Medium) Throttle low priority requests (150 ms)"},
	    {LOG_ALERT, "(High) Block low priority requests"},
	};
	struct mb_throttle_levels *lv = (struct mb_throttle_levels *)arg;
	// Remembering the reported level keeps a steady load from logging every five seconds.
	if (lv->level != lv->logged) {
		int pri = LOG_ERR;
		const char *text = "Unknown";
		if (lv->level >= 0 && lv->level <= 3) {
			pri = msgs[lv->level].pri;
			text = msgs[lv->level].text;
		}
		kern_log(pri, "%s: High Utililization Level: %s\n", lv->name, text);
		lv->logged = lv->level;
	}
	if (lv->level != 0)
		callout_reset(&lv->monitor, 5 * hz, mb_throttle_monitor, lv);
}

// Each threshold belongs to the level above it: with 23040, 24064 and 24832, a count of 23039 is
// level 0 and 23040 is level 1.
extern "C" int mb_load_level(struct mb_throttle_levels *lv, u_int count)
{
	lv->level = count < lv->low ? 0 : count < lv->medium ? 1 : count < lv->high ? 2 : 3;
	// With no timer pending the monitor runs at once, so the first rise is logged immediately;
	// later changes wait for the timer.
	if (!callout_pending(&lv->monitor))
		mb_throttle_monitor(lv);
	return lv->level;
}

// Ticks to pause at a level in a round; zero or less lets the request on.
extern "C" int mb_throttle_pause(int level, int round)
{
	switch (level) {
	// Level 1 waits 10 ticks once. Level 2 waits 150, 100 and 50 ticks, then goes on in round 3.
	case 1: return (1 - round) * 10;
	case 2: return (3 - round) * 50;
	// Does not shrink with the round, so a request at level 3 waits until the load falls.
	case 3: return 150;
	default: return 0;
	}
}

// M_NOWAIT callers may not sleep, and system processes and kernel threads are not held back, nor
// is code that runs without a process.
static bool mb_exempt(int how)
{
	if (how & M_NOWAIT)
		return true;
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	return p == nullptr || (p->p_flag & (P_SYSTEM | P_KTHREAD)) != 0;
}

// Takes a pointer so that each round sees the current count. If level 3 drops to level 2 in round
// 5, the pause is (3 - 5) * 50, negative, and the request goes on.
static int mb_throttle(struct mb_throttle_levels *lv, const u_int *inuse)
{
	for (int round = 0;; round++) {
		int t = mb_throttle_pause(mb_load_level(lv, *inuse), round);
		if (t <= 0)
			return 0;
		mb_pause("mbuf throttle", t);
	}
}

extern "C" int mbuf_throttle(int how, short)
{
	if (mb_exempt(how))
		return 0;
	// Counts requests that reach the level check, even those that need no pause.
	mbstat.m_mbuf_throttle++;
	return mb_throttle(&mbuf_load_levels, &mbstat.m_mbufs);
}

extern "C" int mcl_throttle(int how, short)
{
	if (mb_exempt(how))
		return 0;
	mbstat.m_mcl_throttle++;
	return mb_throttle(&mcl_load_levels, &mbstat.m_mclusts);
}

// --- Cache balancing between the mbuf and the packet zone ---------------------

extern "C" void mb_drain_rule_a(void)
{
	u_int max = mbstat.m_cpu_cache_max;
	if (mbstat.m_mbuf_cached < max &&
	    mbstat.m_pack_cached + mbstat.m_mbufs > mbuf_load_levels.low &&
	    mbstat.m_pack_cached > max) {
		mbstat.m_pack_drained++;
		uma_zone_drain_cache(zone_pack);
	}
}

// The mirror case before a packet allocation: idle plain mbufs are released so that packets can be
// built from them.
extern "C" void mb_drain_rule_b(void)
{
	u_int max = mbstat.m_cpu_cache_max;
	if (mbstat.m_pack_cached < max &&
	    mbstat.m_mbuf_cached + mbstat.m_mbufs > mbuf_load_levels.low &&
	    mbstat.m_mbuf_cached > max) {
		mbstat.m_mbuf_drained++;
		uma_zone_drain_cache(zone_mbuf);
	}
}

// Before a cluster is attached, idle packets give up their clusters, judged against the cluster
// levels.
extern "C" void mb_drain_rule_c(void)
{
	u_int max = mbstat.m_cpu_cache_max;
	if (mbstat.m_clust_cached < max &&
	    mbstat.m_pack_cached + mbstat.m_mclusts > mcl_load_levels.low &&
	    mbstat.m_pack_cached > max) {
		mbstat.m_pack_drained++;
		uma_zone_drain_cache(zone_pack);
	}
}

// --- The allocation wrappers -------------------------------------------------

#ifdef HOST_TEST
// Host tests fail the allocation this many wrapper calls from now (0 the
// next one), as an empty zone would; negative is off.
extern "C" {
int mb_fail_countdown = -1;
}
// The decrement leaves -1 after the failure, so it strikes once: from 2, two calls pass and the
// third fails.
static bool mb_injected_failure() { return mb_fail_countdown >= 0 && mb_fail_countdown-- == 0; }
#else
static bool mb_injected_failure() { return false; }
#endif

extern "C" struct mbuf *mb_alloc_mbuf(int how, short type, int flags)
{
	if (mbstat.m_mbufs >= mbuf_load_levels.low && mbuf_throttle_enable &&
	    mbuf_throttle(how, type) != 0)
		return nullptr;
	mb_drain_rule_a();
	// May live on the stack, as the constructor reads it before uma_zalloc_arg returns.
	struct mb_args args = {flags, (uint16_t)type};
	struct mbuf *m = mb_injected_failure() ? nullptr
					       : (struct mbuf *)uma_zalloc_arg(zone_mbuf, &args, how);
	if (m == nullptr)
		mb_uma_zalloc_fail(zone_mbuf);
	return m;
}

extern "C" struct mbuf *mb_alloc_packet(int how, short type, int flags)
{
	// Packets are throttled by the cluster count, not the mbuf count.
	if (mbstat.m_mclusts >= mcl_load_levels.low && mbuf_throttle_enable &&
	    mcl_throttle(how, type) != 0)
		return nullptr;
	mb_drain_rule_b();
	struct mb_args args = {flags, (uint16_t)type};
	struct mbuf *m = mb_injected_failure() ? nullptr
					       : (struct mbuf *)uma_zalloc_arg(zone_pack, &args, how);
	if (m == nullptr)
		mb_uma_zalloc_fail(zone_pack);
	return m;
}

// Returns nothing: success shows in m itself, where mb_ctor_clust sets M_EXT and ext_buf.
extern "C" void mb_attach_cluster(struct mbuf *m, int how)
{
	if (mbstat.m_mclusts >= mcl_load_levels.low && mbuf_throttle_enable &&
	    mcl_throttle(how, m->m_type) != 0)
		return;
	mb_drain_rule_c();
	m->m_ext.ext_buf = nullptr;
	if (!mb_injected_failure())
		uma_zalloc_arg(zone_clust, m, how);
}

extern "C" struct mbuf *mb_free_one(struct mbuf *m)
{
	if (m_mbuf_debug.enabled)
		return m_free_debug(m);
	// Read before the mbuf is released; callers use the result to walk a chain.
	struct mbuf *n = m->m_next;
	m->m_data = MB_DEAD;
	if (m->m_flags & M_EXT)
		mb_free_ext(m);
	else
		uma_zfree(zone_mbuf, m);
	return n;
}

static uma_zone_t mb_jumbo_by_size(const char *caller, int size)
{
	switch (size) {
	case MCLBYTES: return zone_clust;
	case MJUMPAGESIZE: return zone_jumbop;
	case MJUM9BYTES: return zone_jumbo9;
	case MJUM16BYTES: return zone_jumbo16;
	default: panic("%s: m_getjcl: invalid cluster type", caller);
	}
}

// With a null m this returns a bare cluster that the caller must attach or free.
extern "C" void *m_cljget(struct mbuf *m, int how, int size)
{
	uma_zone_t z = mb_jumbo_by_size("m_cljget", size);
	if (m != nullptr)
		m->m_ext.ext_buf = nullptr;
	void *buf = uma_zalloc_arg(z, m, how);
	if (buf == nullptr)
		mb_uma_zalloc_fail(z);
	return buf;
}

extern "C" struct mbuf *m_getjcl(int how, short type, int flags, int size)
{
	uma_zone_t z = mb_jumbo_by_size("m_getjcl", size);
	// Standard clusters come ready attached from the packet zone, so no second allocation is
	// needed.
	if (size == MCLBYTES)
		return mb_alloc_packet(how, type, flags);
	struct mbuf *m = mb_alloc_mbuf(how, type, flags);
	if (m == nullptr)
		return nullptr;
	if (uma_zalloc_arg(z, m, how) == nullptr) {
		mb_uma_zalloc_fail(z);
		// The mbuf has no cluster yet, so it goes back to the mbuf zone and the caller gets both
		// or nothing.
		mb_free_one(m);
		return nullptr;
	}
	return m;
}

// --- Failures, low memory and the watchdog ------------------------------------

extern "C" const char *mb_zone_str(uma_zone_t zone)
{
	if (zone == zone_mbuf) return "mbuf";
	if (zone == zone_pack) return "mbuf packet";
	if (zone == zone_clust) return "mbuf cluster";
	if (zone == zone_jumbop) return "mbuf jumbo 4K cluster";
	if (zone == zone_jumbo9) return "mbuf jumbo 9K cluster";
	if (zone == zone_jumbo16) return "mbuf jumbo 16K cluster";
	return "mbuf unknown";
}

static int mb_fail_count;
static int32_t mb_fail_time;

extern "C" void mb_uma_zalloc_fail(uma_zone_t zone)
{
	mb_fail_count++;
	// Logs the first failure, then at most one a minute; the count printed is the total since
	// start-up.
	if (mb_fail_count == 1 || time_uptime - mb_fail_time >= 60) {
		kern_log(LOG_ERR, "%s zone alloc fail: (count %d)\n", mb_zone_str(zone),
			 mb_fail_count);
		mb_fail_time = time_uptime;
	}
}

// Called on low memory: lets each protocol that has a drain routine give back what it holds. The
// end pointer is exclusive.
extern "C" void mb_reclaim(void *)
{
	mbstat.m_drain++;
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_drain != nullptr)
				pr->pr_drain();
}

extern "C" void mbuf_watchdog_panic(void *, struct watchdog_msg *msg)
{
	static const char tag[] = " MBUF";
	// Speaks up only above nine tenths of the limit: with 102400 mbufs, above 92160. Dividing
	// first keeps the product within an int.
	if (uma_zone_used(zone_mbuf) <= (u_int)(9 * (nmbufs / 10)))
		return;
	printf("WATCHDOG_TIMER : %s\n", tag);
	// The tag is five characters and a null, so this test leaves room for all six bytes. The
	// length grows by five, and the next tag overwrites the null.
	if (msg->wd_len + 5 < sizeof(msg->wd_msg)) {
		bcopy(tag, msg->wd_msg + msg->wd_len, sizeof(tag));
		msg->wd_len += 5;
	}
	msg->wd_count++;
}
