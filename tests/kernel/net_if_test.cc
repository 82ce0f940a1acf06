// Interface objects inside the real kernel: attach and detach under Giant
// with a recording reporter.

#include "idl/idl_gen.h"
#include "net/if/if_attach.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/if/if_info.h"
#include "net/if/if_stack.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/if/if_purge.h"
#include "net/lookup/itable32.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

struct rec {
	int n;
	int ev[8];
	uint32_t mask[8];
	bool had_ifs[8];
};
rec seen;

int record(void *, int ev, void *obj, uintptr_t mask, uintptr_t, uintptr_t)
{
	if (seen.n < 8) {
		seen.ev[seen.n] = ev;
		seen.mask[seen.n] = (uint32_t)mask;
		seen.had_ifs[seen.n] = ((ifd_t *)obj)->ifd_ifstate != nullptr;
	}
	seen.n++;
	return 0;
}

int record_ifl(void *a, int ev, void *obj, uintptr_t mask, uintptr_t b, uintptr_t c)
{
	(void)obj;
	static ifd_t none;
	return record(a, ev, &none, mask, b, c);
}

} // namespace

KTEST(net_if_attach_detach_under_giant)
{
	// Interface start-up makes the tables; until it exists the test does.
	bool mine = ifl_idx_mgr == nullptr;
	if (mine)
		KT_REQUIRE(if_tables_init() == 0);
	seen = {};
	KT_REQUIRE(rts_ifdregister(0, record, nullptr) == 1);
	KT_REQUIRE(rts_iflregister(0, record_ifl, nullptr) == 1);
	mtx_lock(&Giant);
	auto *d = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	auto *l = (ifl_t *)malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(d->ifd_name, "kt-0/0/0", sizeof d->ifd_name);
	d->ifd_media.ifm_slot = IFM_SLOT_NONE;
	l->ifl_subunit = 3;
	KT_CHECK_EQ(ifd_attach(d), 0);
	KT_CHECK(d->ifd_index != 0);
	KT_CHECK_EQ(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1), 0);
	KT_CHECK(ifunit("kt-0/0/0.3", 10) == l);
	ifd_t twin{};
	strlcpy(twin.ifd_name, "kt-twin", sizeof twin.ifd_name);
	twin.ifd_index = d->ifd_index;
	KT_CHECK_EQ(ifd_attach(&twin), EEXIST);
	ifl_detach(l, 0, 0);
	ifd_detach(d);
	mtx_unlock(&Giant);
	KT_CHECK(ifd_find("kt-0/0/0", 8) == nullptr);
	KT_CHECK_EQ(seen.n, 4);
	KT_CHECK_EQ(seen.ev[0], 1);
	KT_CHECK_EQ(seen.mask[0], 0x618eu);
	KT_CHECK(!seen.had_ifs[0]);
	KT_CHECK_EQ(seen.mask[1], 0x347bu);
	KT_CHECK_EQ(seen.ev[3], 3);
	KT_CHECK(seen.had_ifs[3]);
	KT_CHECK(d->ifd_ifstate == nullptr);
	rts_ifdregister(1, record, nullptr);
	rts_iflregister(1, record_ifl, nullptr);
	free(l, M_IFLOGICAL);
	free(d, M_IFDEVICE);
	if (mine)
		if_tables_fini();
}

KTEST(net_if_mbuf_paths)
{
	bool mine = ifl_idx_mgr == nullptr;
	if (mine)
		KT_REQUIRE(if_tables_init() == 0);
	mtx_lock(&Giant);
	// The stacked-unit tag: made once, then reused.
	auto *d = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	auto *l = (ifl_t *)malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO);
	strlcpy(d->ifd_name, "kt-1", sizeof d->ifd_name);
	d->ifd_media.ifm_slot = IFM_SLOT_NONE;
	KT_REQUIRE(ifd_attach(d) == 0);
	KT_REQUIRE(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1) == 0);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_REQUIRE(m != nullptr);
	m->m_len = m->m_pkthdr.len = 60;
	KT_CHECK(ifl_get_stackifl_from_mbuf(m) == nullptr);
	KT_CHECK_EQ(ifl_store_stackifl_in_mbuf(m, 77), 0);
	KT_CHECK_EQ(ifl_store_stackifl_in_mbuf(m, l->ifl_index), 0);
	KT_CHECK(ifl_get_stackifl_from_mbuf(m) == l);
	KT_CHECK(m->m_pkthdr.tags != nullptr && m->m_pkthdr.tags->m_tag_next == nullptr);
	struct mbuf *m2 = m_gethdr(M_WAITOK, MT_DATA);
	m2->m_len = m2->m_pkthdr.len = 40;
	m->m_nextpkt = m2;
	uint64_t bytes = 0, pkts = 0;
	KT_CHECK_EQ(ifget_pkt_counts_from_mbuf(m, &bytes, &pkts), 0);
	KT_CHECK_EQ(bytes, 100u);
	KT_CHECK_EQ(pkts, 2u);
	m->m_nextpkt = nullptr;
	KT_CHECK_EQ(ifoutput_discard(nullptr, m2), EHOSTUNREACH);
	KT_CHECK_EQ(ifoutput_discard(nullptr, m), EHOSTUNREACH);
	ifl_detach(l, 0, 0);
	ifd_detach(d);
	mtx_unlock(&Giant);
	free(l, M_IFLOGICAL);
	free(d, M_IFDEVICE);

	// Reply buffers: the first is the head, later small ones go second and
	// storage above a cluster is its own length at the end; 33
	// records take two blocks; the object-index element lands in the
	// last buffer while it has room.
	struct rtsm_msg msg = {};
	void *root = rtsm_mbuf_alloc(&msg.rm_chain, 100, RTSM_PKTHDR, 1);
	KT_REQUIRE(root != nullptr);
	KT_CHECK(mtod(msg.rm_chain, void *) == root);
	void *big = rtsm_mbuf_alloc(&msg.rm_chain, 5000, 0, 1);
	KT_REQUIRE(big != nullptr);
	KT_CHECK(mtod(msg.rm_chain->m_next, void *) == big);
	void *huge = rtsm_mbuf_alloc(&msg.rm_chain, 20000, 0, 1);
	KT_REQUIRE(huge != nullptr);
	KT_CHECK(mtod(msg.rm_chain->m_next->m_next, void *) == huge);
	KT_CHECK_EQ(msg.rm_chain->m_next->m_next->m_ext.ext_size, 20000u);
	rts_hdr hdr = {};
	msg.rm_hdr = &hdr;
	for (int i = 0; i < 31; i++)
		KT_REQUIRE(rtsm_info_add(&hdr, (void *)(uintptr_t)(i + 1), &msg.rm_chain) == 0);
	KT_CHECK_EQ(hdr.rtm_info.count, 31u);
	struct if_addi_entry e[2] = {{5, 4, 500}, {5, 3, 0}};
	struct if_info_buf b = {&msg, 0, IFINFO_ELEMS};
	KT_CHECK_EQ(if_info_obj_index_idl(&b, 2, e), 0);
	KT_CHECK_EQ(hdr.rtm_info.count, 32u);
	auto *el = (struct if_info_elem *)hdr.rtm_info.items[31];
	KT_CHECK_EQ(el->ie_type, 104u);
	KT_CHECK_EQ(el->ie_count, 2u);
	KT_CHECK_EQ(el->ie_entries[0].value, 500u);
	struct if_info_buf tlvs = {nullptr, 0, IFINFO_TLVS};
	KT_CHECK_EQ(if_info_obj_index_idl(&tlvs, 2, e), 0);
	m_freem(msg.rm_chain);
	if (mine)
		if_tables_fini();
}

namespace {

int timer_calls;
ifd_t *timer_ifd;

void timer_note(ifd_t *ifd)
{
	timer_calls++;
	timer_ifd = ifd;
}

} // namespace

KTEST(net_iftimer_counts_down_and_calls_with_the_device)
{
	ifd_t *lo = (ifd_t *)ift_lookup(&ifdevtable, 6);
	KT_REQUIRE(lo != nullptr);
	// Due in two seconds on lo0; idle; due on an index no device has.
	static struct iftimer due, idle, stray;
	due = {nullptr, timer_note, 6, 2};
	idle = {nullptr, timer_note, 6, 0};
	stray = {nullptr, timer_note, 4000, 1};
	timer_calls = 0;
	timer_ifd = nullptr;
	mtx_lock(&Giant);
	iftimer_add(&due);
	iftimer_add(&idle);
	iftimer_add(&stray);
	mtx_unlock(&Giant);
	for (int i = 0; i < 100 && timer_calls == 0; i++)
		pause("kttimer", hz / 10);
	pause("kttimer", hz + hz / 2);     // one more pass calls nothing more
	int stray_left = stray.it_count, idle_left = idle.it_count;
	mtx_lock(&Giant);
	iftimer_remove(&due);
	iftimer_remove(&idle);
	iftimer_remove(&stray);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(timer_calls, 1);
	KT_CHECK(timer_ifd == lo);
	KT_CHECK_EQ(stray_left, 0);        // counted down, nobody to call
	KT_CHECK_EQ(idle_left, 0);
}

KTEST(net_purge_process_empties_the_pending_table)
{
	KT_REQUIRE(kern_pir_proc != nullptr && rnh_cont_pend_table != nullptr);
	mtx_lock(&Giant);
	for (uint32_t i = 1; i <= 120; i++)
		KT_REQUIRE(itable32_insert(rnh_cont_pend_table, malloc(16, M_DEVBUF, M_WAITOK),
					   i) == 0);
	uint32_t purged = total_kern_pir_purged_rnh_cont_pend_table_entries;
	uint32_t done = total_kern_pir_purges_processed;
	purge_initiation_request |= KERN_PIR_PURGE_CONT_PEND;
	wakeup(&purge_initiation_request);
	mtx_unlock(&Giant);
	for (int i = 0; i < 300 && total_kern_pir_purges_processed == done; i++)
		pause("ktpurge", hz / 10);
	KT_CHECK_EQ(total_kern_pir_purges_processed, done + 1);
	KT_CHECK_EQ(total_kern_pir_purged_rnh_cont_pend_table_entries, purged + 120);
	KT_CHECK_EQ(purge_initiation_request, 0u);
	// A request for something else is dropped.
	mtx_lock(&Giant);
	purge_initiation_request |= 0x2;
	wakeup(&purge_initiation_request);
	mtx_unlock(&Giant);
	for (int i = 0; i < 300 && purge_initiation_request != 0; i++)
		pause("ktpurge", hz / 10);
	KT_CHECK_EQ(purge_initiation_request, 0u);
	KT_CHECK_EQ(total_kern_pir_purges_processed, done + 1);
}

namespace {

int net_uint(const char *name, uint32_t *v, const uint32_t *nv = nullptr)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(curthread, name, v, &len, (void *)nv, nv ? sizeof(*nv) : 0,
				   nullptr, 0);
}

} // namespace

// What an operator meets: the request word and the counters under "net.",
// a purge asked for by writing the word, and a request for anything else
// dropped by the process.
KTEST(net_purge_requested_through_its_sysctl)
{
	KT_REQUIRE(kern_pir_proc != nullptr && rnh_cont_pend_table != nullptr);
	struct {
		const char *name;
		int64_t want;   // -1: any value
	} rows[] = {
	    {"net.purge_initiation_request", 0},
	    {"net.total_kern_pir_purged_rnh_cont_pend_table_entries", -1},
	    {"net.total_kern_pir_purges_processed", -1},
	    {"net.kern_pir_max_ticks_to_run", 50},
	    {"net.kern_pir_seconds_to_sleep", 1},
	    {"net.total_kern_pir_enforced_sleeps", -1},
	};
	for (auto &r : rows) {
		uint32_t v = 0;
		KT_CHECK_EQ(net_uint(r.name, &v), 0);
		if (r.want >= 0)
			KT_CHECK_EQ(v, (uint32_t)r.want);
	}
	mtx_lock(&Giant);
	for (uint32_t i = 1; i <= 30; i++)
		KT_REQUIRE(itable32_insert(rnh_cont_pend_table, malloc(16, M_DEVBUF, M_WAITOK),
					   i) == 0);
	mtx_unlock(&Giant);
	uint32_t purged = 0, done = 0, v = 0;
	KT_CHECK_EQ(net_uint("net.total_kern_pir_purged_rnh_cont_pend_table_entries", &purged), 0);
	KT_CHECK_EQ(net_uint("net.total_kern_pir_purges_processed", &done), 0);
	// Writing 0 asks for nothing.
	const uint32_t zero = 0, one = 1, two = 2;
	KT_CHECK_EQ(net_uint("net.purge_initiation_request", &v, &zero), 0);
	KT_CHECK_EQ(purge_initiation_request, 0u);
	KT_CHECK_EQ(net_uint("net.purge_initiation_request", &v, &one), 0);
	for (int i = 0; i < 300 && total_kern_pir_purges_processed == done; i++)
		pause("ktpurge", hz / 10);
	uint32_t now = 0;
	KT_CHECK_EQ(net_uint("net.total_kern_pir_purges_processed", &now), 0);
	KT_CHECK_EQ(now, done + 1);
	KT_CHECK_EQ(net_uint("net.total_kern_pir_purged_rnh_cont_pend_table_entries", &now), 0);
	KT_CHECK_EQ(now, purged + 30);
	KT_CHECK(itable32_getnext(rnh_cont_pend_table, nullptr, &v, ITABLE_WALK_ALL) == nullptr);
	KT_CHECK_EQ(net_uint("net.purge_initiation_request", &v), 0);
	KT_CHECK_EQ(v, 0u);
	// Writing 2 wakes the process, which drops it and purges nothing.
	KT_CHECK_EQ(net_uint("net.purge_initiation_request", &v, &two), 0);
	for (int i = 0; i < 300 && purge_initiation_request != 0; i++)
		pause("ktpurge", hz / 10);
	KT_CHECK_EQ(purge_initiation_request, 0u);
	KT_CHECK_EQ(net_uint("net.total_kern_pir_purges_processed", &now), 0);
	KT_CHECK_EQ(now, done + 1);
}
