// Mbufs on the machine: the mbuf step made its six zones and sized them
// from memory, the wrappers hand out working buffers, shared clusters
// come back to their zone, and an exhausted zone fails no-wait requests.

#include "sys/ktest.h"
#include "sys/domain.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"

KTEST(mbuf_zones_listed_and_sized)
{
	KT_REQUIRE(zone_mbuf != nullptr && zone_pack != nullptr && zone_jumbo16 != nullptr);
	size_t len = 32768;
	auto text = (char *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vm.zone", text, &len, nullptr, 0, nullptr, 0) ==
		   0);
	// The listing cuts names to 12 columns.
	static const char *const names[] = {"\nmbuf:", "\nmbuf_cluste", "\nmbuf_packet",
					    "\nmbuf_jumbo_p", "\nmbuf_jumbo_9", "\nmbuf_jumbo_1"};
	for (const char *n : names)
		KT_CHECK(strstr(text, n) != nullptr);
	free(text, M_TEMP);
	KT_CHECK(nmbclusters >= (int)qvt_get_nmbclusters());
	KT_CHECK_EQ(nmbufs, 4 * nmbclusters);
	KT_CHECK_EQ(mbuf_load_levels.low, (u_int)nmbufs * 90 / 100);
	KT_CHECK_EQ(mbstat.m_msize, 256);
	KT_CHECK_EQ(mbstat.m_numtypes, 111);
	KT_CHECK(mbstat.m_cpu_cache_max >= 256);
	struct mbstat st;
	size_t sl = sizeof(st);
	KT_CHECK(kernel_sysctlbyname(curthread, "kern.ipc.mbstat", &st, &sl, nullptr, 0, nullptr,
				     0) == 0);
	KT_CHECK_EQ(sl, 96);
}

typedef void (*vm_lowmem_handler_t)(void *, int);
EVENTHANDLER_DECLARE(vm_lowmem, vm_lowmem_handler_t);

// What the mbuf step set up beside the zones: the zone limits vm.zone
// lists, the cached counts the zone init and fini keep (mbstat words 76
// and 80), and the protocol drain on the VM's low-memory event.
KTEST(mbuf_limits_cached_counts_and_low_memory_drain)
{
	size_t len = 32768;
	auto text = (char *)malloc(len, M_TEMP, M_WAITOK | M_ZERO);
	KT_REQUIRE(kernel_sysctlbyname(curthread, "vm.zone", text, &len, nullptr, 0, nullptr, 0) ==
		   0);
	static const struct {
		const char *line;
		u_int size;
		int *limit;
	} zones[] = {{"\nmbuf:", 256, &nmbufs}, {"\nmbuf_cluster:", 2048, &nmbclusters}};
	for (const auto &z : zones) {
		const char *at = strstr(text, z.line);
		KT_REQUIRE(at != nullptr);
		const char *p = at + strlen(z.line);
		u_int size = (u_int)strtoul(p, (char **)&p, 10);
		KT_REQUIRE(*p == ',');
		u_int limit = (u_int)strtoul(p + 1, nullptr, 10);
		KT_CHECK_EQ(size, z.size);
		if (limit < (u_int)*z.limit)
			ktest_fail(kt__, __FILE__, __LINE__, "%s limit %u below %d", z.line + 1,
				   limit, *z.limit);
	}
	free(text, M_TEMP);

	// Items made by the zones and not handed out: never more than the
	// limits, with buffers out and back (a count that went below zero
	// wraps past them).
	struct mbuf *m = m_get(M_WAITOK, MT_DATA);
	KT_REQUIRE(m != nullptr);
	mb_attach_cluster(m, M_WAITOK);
	KT_REQUIRE(m->m_flags & M_EXT);
	struct mbuf *n = m_get(M_WAITOK, MT_DATA);
	KT_REQUIRE(n != nullptr);
	KT_CHECK(mbstat.m_mbuf_cached <= (u_int)nmbufs);
	KT_CHECK(mbstat.m_clust_cached <= (u_int)nmbclusters);
	m_free(m);
	m_free(n);
	KT_CHECK(mbstat.m_mbuf_cached <= (u_int)nmbufs);
	KT_CHECK(mbstat.m_clust_cached <= (u_int)nmbclusters);

	u_int drains = mbstat.m_drain;
	EVENTHANDLER_INVOKE(vm_lowmem, 0);
	KT_CHECK_EQ(mbstat.m_drain, drains + 1);
}

KTEST(mbuf_cluster_shared_and_returned)
{
	u_int mb0 = mbstat.m_mbufs, cl0 = mbstat.m_mclusts;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	KT_REQUIRE(m != nullptr);
	KT_CHECK((m->m_flags & M_EXT) && m->m_ext.ext_type == EXT_PACKET);
	for (int i = 0; i < 2048; i++)
		m->m_data[i] = (char)i;
	m->m_len = m->m_pkthdr.len = 2048;
	struct mbuf *c = m_copym(m, 100, M_COPYALL, M_NOWAIT);
	KT_REQUIRE(c != nullptr);
	KT_CHECK(c->m_ext.ref_cnt == m->m_ext.ref_cnt && *c->m_ext.ref_cnt == 2);
	KT_CHECK_EQ((u_char)c->m_data[0], 100);
	KT_CHECK_EQ(mbstat.m_mbufs, mb0 + 2);
	m_freem(m);
	m_freem(c);
	KT_CHECK_EQ(mbstat.m_mbufs, mb0);
	KT_CHECK_EQ(mbstat.m_mclusts, cl0);
}

KTEST(mbuf_exhausted_zone_fails_nowait)
{
	void *bufs[16];
	int n = 0;
	uma_zone_set_max(zone_jumbo16, 2);
	while (n < 16 && (bufs[n] = m_cljget(nullptr, M_NOWAIT, MJUM16BYTES)) != nullptr)
		n++;
	KT_CHECK(n >= 1 && n < 16);
	struct mbuf *m = m_getjcl(M_NOWAIT, MT_DATA, 0, MJUM16BYTES);
	KT_CHECK(m == nullptr);
	for (int i = 0; i < n; i++)
		uma_zfree(zone_jumbo16, bufs[i]);
	uma_zone_set_max(zone_jumbo16, 0);
	m = m_getjcl(M_NOWAIT, MT_DATA, 0, MJUM16BYTES);
	KT_REQUIRE(m != nullptr);
	KT_CHECK(m->m_ext.ext_type == EXT_JUMBO16 && m->m_ext.ext_size == MJUM16BYTES);
	m_freem(m);
}

extern "C" struct callout pffast_callout, pfslow_callout;

KTEST(domains_finalized_with_their_timers)
{
	KT_CHECK_EQ(domain_init_status, 2);
	KT_CHECK(socket_zone != nullptr);
	KT_CHECK(max_linkhdr >= 16);
	// Armed (one of them may be running just now, waiting for Giant).
	KT_CHECK(callout_active(&pffast_callout) && pffast_callout.c_func == pffasttimo);
	KT_CHECK(callout_active(&pfslow_callout) && pfslow_callout.c_func == pfslowtimo);
}

// The mbuf debugging settings as a booted system offers them: off, with
// information collected, a 12-deep trace and room for 2000 pending.
KTEST(mbuf_debug_settings_start_as_documented)
{
	struct {
		const char *name;
		int want;
	} rows[] = {
	    {"kern.ipc.mbufdbg.pend_free", 0},   {"kern.ipc.mbufdbg.info_enable", 1},
	    {"kern.ipc.mbufdbg.trace_depth", 12}, {"kern.ipc.mbufdbg.max_pending", 2000},
	    {"kern.ipc.mbufdbg.num_pending", 0},
	};
	for (auto &r : rows) {
		int v = -1;
		size_t len = sizeof(v);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, r.name, &v, &len, nullptr, 0, nullptr, 0), 0);
		KT_CHECK_EQ(len, sizeof(v));
		if (v != r.want)
			printf("%s = %d\n", r.name, v);
		KT_CHECK_EQ(v, r.want);
	}
}
