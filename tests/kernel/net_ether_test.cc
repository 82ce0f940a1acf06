// Netisr, the net daemon, the loopback device and Ethernet input inside the
// running kernel.

#include "net/if/if_attach.h"
#include "net/if/pic.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/if_loop.h"
#include "net/link/netisr.h"
#include "net/route/rt_table.h"
#include "netinet/in_local.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

volatile int handled;
volatile int in_thread_with_giant;

void test_handler(struct mbuf *m)
{
	handled = handled + 1;
	if (mtx_owned(&Giant))
		in_thread_with_giant = in_thread_with_giant + 1;
	m_freem(m);
}

struct mbuf *frame(const uint8_t *bytes, int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	memcpy(m->m_data, bytes, (size_t)len);
	m->m_len = m->m_pkthdr.len = len;
	return m;
}

int ifl_events, iff_events;
uint32_t last_ifl_mask;

int count_ifl(void *, int, void *, uintptr_t mask, uintptr_t, uintptr_t)
{
	ifl_events++;
	last_ifl_mask = (uint32_t)mask;
	return 0;
}
int count_iff(void *, int, void *, uintptr_t, uintptr_t, uintptr_t)
{
	iff_events++;
	return 0;
}

} // namespace

KTEST(net_loopback_is_lo0_at_index_6)
{
	ifd_t *lo = ifd_find("lo0", 3);
	KT_REQUIRE(lo != nullptr);
	KT_CHECK(lo == &lodev);
	KT_CHECK_EQ(lo->ifd_index, 6);
	KT_CHECK_EQ(lo->ifd_gen, 7u);
	KT_CHECK_EQ(lo->ifd_media.ifm_iftype, 24);
	KT_CHECK_EQ(if_loop_modevent(nullptr, 1, nullptr), EINVAL);
	KT_CHECK_EQ(lo->ifd_devflags, 0x103);
	KT_CHECK_EQ(lo->ifd_media.ifm_type, 1);
	KT_CHECK_EQ(lo->ifd_media.ifm_mtu, 0xffffffffu);
	uint32_t type_word = 0;
	memcpy(&type_word, lo->ifd_devstats + IF_STATS_TYPE_WORD, 4);
	KT_CHECK_EQ(type_word, 3u);
}

// A loopback unit takes the device's value when its request has none; an
// IPv4 family on it becomes its table's loopback family, and leaves it so.
KTEST(net_loopback_unit_value_and_table_family)
{
	rtb_t *rtb = rt_table_get(2, 0);
	KT_REQUIRE(rtb != nullptr);
	struct iff *was = rtb->rtb_loop_iff;
	uint64_t value = lodev.ifd_value;
	lodev.ifd_value = 0x1122334455667788ull;
	struct ether_ifl_req r = {};
	r.er_unit = 4711;
	ifl_t *u = nullptr;
	int e = loop_iflconfig(&lodev, nullptr, 1, &r, &u);
	lodev.ifd_value = value;
	KT_REQUIRE(e == 0 && u != nullptr);
	KT_CHECK_EQ(u->ifl_value, 0x1122334455667788ull);
	struct ether_iff_req fr = {};
	fr.fr_af = 2;
	fr.fr_table_id = 0;
	iff_t *f = nullptr;
	KT_CHECK_EQ(loop_iffconfig(u, nullptr, 1, &fr, &f, nullptr), 0);
	if (f != nullptr) {
		KT_CHECK(rtb->rtb_loop_iff == f);
		KT_CHECK(f->iff_procs == &in_loop_procs);
		KT_CHECK_EQ(loop_iffconfig(u, f, 3, &fr, nullptr, nullptr), 0);
		KT_CHECK(rtb->rtb_loop_iff == nullptr);
	}
	rtb->rtb_loop_iff = was;
	KT_CHECK_EQ(loop_iflconfig(&lodev, u, 3, &r, nullptr), 0);
}

// The protocol input queues' mutexes, by the names their owners give.
KTEST(net_input_queue_mutex_names)
{
	KT_CHECK_STREQ(mtx_name(&arpintrq.ifq_mtx), "arp_intrq");
	KT_CHECK_STREQ(mtx_name(&tnpintrq.ifq_mtx), "tnpintrq");
	KT_CHECK_STREQ(mtx_name(&autoconf_intrq.ifq_mtx), "autoconf_intrq");
	KT_CHECK_STREQ(mtx_name(&ptp_intrq.ifq_mtx), "ptp_inq");
}

// The autoconfiguration and PTP queues as start-up made them, and an
// autoconfiguration frame taken off its queue by the netisr thread.
// Start-up made the card table, after the interface tables.
KTEST(net_card_table_made_at_start_up)
{
	KT_CHECK(pic_table != nullptr);
}

KTEST(net_autoconf_frames_reach_the_netisr_thread)
{
	KT_REQUIRE(netisr_proto[11].np_name != nullptr);
	KT_CHECK_STREQ(netisr_proto[11].np_name, "autoconf");
	KT_CHECK(netisr_proto[11].np_handler == autoconfintr);
	KT_CHECK_EQ(netisr_proto[11].np_qlimit, 200u);
	struct ifqueue *queues[] = {&autoconf_intrq, &ptp_intrq};
	for (struct ifqueue *q : queues) {
		KT_CHECK_EQ(q->ifq_maxcount, 200u);
		KT_CHECK_EQ(q->ifq_maxlen, 200000u);
	}
	static ifd_t dev;
	static ifl_t unit;
	static const uint8_t bytes[60] = {0x01, 0x80, 0xc2, 0, 0, 0x02};
	mtx_lock(&Giant);
	KT_CHECK_EQ(autoconf_intrq.ifq_count, 0u);
	struct mbuf *m = frame(bytes, sizeof bytes);
	m_tag_prepend(m, m_tag_alloc(0, 52, 0, M_WAITOK));
	KT_CHECK_EQ(autoconf_input(&dev, &unit, m), 0);
	mtx_unlock(&Giant);
	for (int waited = 0; autoconf_intrq.ifq_count != 0 && waited < 30 * hz; waited += hz / 10)
		pause("ktauto", hz / 10);
	KT_CHECK_EQ(autoconf_intrq.ifq_count, 0u);
}

KTEST(net_netisr_thread_and_daemon_drain_a_rate_limited_protocol)
{
	KT_REQUIRE(nws_count == 1);
	KT_REQUIRE(nws[0].nws_intr_event != nullptr);
	struct intr_handler *ih = TAILQ_FIRST(&nws[0].nws_intr_event->ie_handlers);
	KT_REQUIRE(ih != nullptr);
	KT_CHECK(strcmp(ih->ih_name, "netisr 0") == 0);
	KT_CHECK(strstr(nws[0].nws_intr_event->ie_fullname, "netisr 0") != nullptr);
	KT_REQUIRE(netdaemon_proc != nullptr);
	// The daemon sets the threshold when it first runs.
	for (int waited = 0; netdaemon_prio != 2 && waited < 30 * hz; waited += hz / 10)
		pause("ktnetd", hz / 10);
	KT_CHECK_EQ(netdaemon_prio, 2u);
	// A test protocol with IPv4's settings, on a number nothing uses.
	struct netisr_handler nh = ip_nh;
	nh.nh_name = "kt";
	nh.nh_proto = 20;
	nh.nh_handler = test_handler;
	nh.nh_qlimit = 2000;
	netisr_register(&nh);
	handled = 0; in_thread_with_giant = 0;
	uint32_t daemon_runs = netdaemon_stats[20];
	// Queue everything before the thread can run.
	mtx_lock(&Giant);
	for (int i = 0; i < 1200; i++)
		netisr_dispatch(20, frame((const uint8_t *)"x", 1));
	mtx_unlock(&Giant);
	for (int waited = 0; handled < 1200 && waited < 60 * hz; waited += hz / 10)
		pause("ktnet", hz / 10);
	KT_CHECK_EQ(handled, 1200);
	KT_CHECK_EQ(in_thread_with_giant, 1200);
	KT_CHECK(netdaemon_stats[20] > daemon_runs);
	KT_CHECK_EQ(nws[0].nws_work[20].nw_len, 0u);
	KT_CHECK_EQ(netratelimit & (1u << 20), 0u);
	netisr_unregister(&nh);
}

KTEST(net_ether_units_families_and_input_on_a_test_device)
{
	ifl_events = iff_events = 0;
	KT_REQUIRE(rts_iflregister(0, count_ifl, nullptr) == 1);
	KT_REQUIRE(rts_iffregister(0, count_iff, nullptr) == 1);
	mtx_lock(&Giant);
	auto *d = (ifd_t *)malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO);
	strlcpy(d->ifd_name, "kt-ether0", sizeof d->ifd_name);
	d->ifd_media.ifm_slot = IFM_SLOT_NONE;
	KT_CHECK_EQ(ether_ifattach(d), 0);
	KT_CHECK(d->ifd_procs.input == ether_input);
	struct ether_ifl_req r = {};
	ifl_t *u = nullptr;
	KT_CHECK_EQ(d->ifd_procs.iflconfig(d, nullptr, 1, &r, &u), 0);
	KT_REQUIRE(u != nullptr);
	KT_CHECK_EQ(ifl_events, 1);
	r.er_word = 0x99;
	KT_CHECK_EQ(d->ifd_procs.iflconfig(d, u, 2, &r, nullptr), 0);
	KT_CHECK_EQ(last_ifl_mask, 0x20u);
	struct ether_iff_req fr = {};
	fr.fr_af = 54;
	iff_t *f = nullptr;
	KT_CHECK_EQ(d->ifd_procs.iffconfig(u, nullptr, 1, &fr, &f, nullptr), 0);
	KT_CHECK(f != nullptr);
	KT_CHECK_EQ(iff_events, 1);
	// Frames: an unknown type is no protocol (and counted on the unit), a
	// tag on this untagged device a bad tag, a short frame no protocol.
	static const uint8_t unknown[60] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x12, 0x34};
	static const uint8_t tagged[60] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0, 0, 5,
					   0x08, 0};
	KT_CHECK_EQ(d->ifd_procs.input(d, frame(unknown, 60)), 0);
	KT_CHECK_EQ(IFD_IN_NOPROTO(d), 1u);
	KT_CHECK_EQ(d->ifd_procs.input(d, frame(tagged, 60)), 0);
	KT_CHECK_EQ(IFD_IN_BAD_TAG(d), 1u);
	KT_CHECK_EQ(d->ifd_procs.input(d, frame(unknown, 12)), 0);
	KT_CHECK_EQ(IFD_IN_NOPROTO(d), 2u);
	auto *st = (uint64_t *)u->ifl_stats;
	KT_CHECK_EQ(st[2], 1u);
	KT_CHECK_EQ(d->ifd_procs.iffconfig(u, f, 3, &fr, &f, nullptr), 0);
	KT_CHECK_EQ(d->ifd_procs.iflconfig(d, u, 3, &r, nullptr), 0);
	ifd_detach(d);
	mtx_unlock(&Giant);
	rts_iflregister(1, count_ifl, nullptr);
	rts_iffregister(1, count_iff, nullptr);
	KT_CHECK_EQ(iff_events, 2);
	KT_CHECK_EQ(ifl_events, 3);
}
