// The link-layer control paths under libFuzzer, over the host tests'
// kernel library: arbitrary frames into slow-protocol input (LACP with
// the kernel's machines or for user space, markers, LFM, ESMC), CFM input
// with its prefix, PTP input with its cookie and autoconfiguration, on an
// aggregate member link that is untagged or tagged. The first byte picks
// the path and modes, the second where the frame is split over two
// mbufs. Every frame must be consumed and every queue left empty.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_threads.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/if/if_gen.h"
#include "net/link/if_i802.h"
#include "net/if/if_local.h"
#include "net/link/netisr.h"
#include "net/if/if_request.h"
#include "net/lookup/itable32.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
// Consumers outside the paths under test.
void raw_if_input(struct mbuf *m, int) { m_freem(m); }
int ip_recv_input(struct mbuf *m)
{
	m_freem(m);
	return 0;
}
}

namespace {

ifd_t ae, member;
ifl_t unit;
struct i802_filter ae_filter, member_filter;
constexpr uint32_t IFX = 900;

int sink(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void setup()
{
	ifstest::start_library();
	fake::reset();
	fake::locks_reset();
	// Room for the LACP timers; each run stops them again.
	static char *wheel;
	ncallout = 64;
	wheel = (char *)calloc(1, (size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr));
	kern_timeout_callwheel_alloc(wheel);
	kern_timeout_callwheel_init();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x60};
	for (ifd_t *d : {&ae, &member}) {
		for (auto &r : d->ifd_lladdr_recs)
			memcpy(((struct ether_lladdr_rec *)r)->la_addr, mac, 6);
		d->ifd_procs.devoutput = sink;
		d->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	}
	strcpy(member.ifd_name, "ge-0/0/0");
	strcpy(ae.ifd_name, "ae0");
	if (i802_filter_init(&ae_filter, mac, M_NOWAIT) != 0 ||
	    i802_filter_init(&member_filter, mac, M_NOWAIT) != 0)
		abort();
	ae.ifd_i802_filter = &ae_filter;
	member.ifd_i802_filter = &member_filter;
	unit.ifl_dev = &member;
	unit.ifl_index = IFX;
	if (itable32_insert(iftable[0], &unit, IFX) != 0)
		abort();
	memcpy(lacp_system_vars.ls_mac, mac, 6);
	for (struct ifqueue *q : {&lacp_intrq, &ethoam_lfm_esmc_intrq, &ethoam_cfm_intrq,
				  &autoconf_intrq, &ptp_intrq})
		ifq_init(q, "fuzzq", 1u << 20, 1000);
	if (agg_ext_attach(&ae, LACP_MODE_ACTIVE, LACP_RATE_FAST, 5) != 0)
		abort();
}

void join(bool kernel_lacp)
{
	lacp_in_userspace = kernel_lacp ? 0 : 1;
	if (agg_member_join(&ae, &member, 0, 0x80) != 0)
		abort();
}

struct mbuf *frame(const uint8_t *p, size_t n, size_t split)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (split > n || split > MHLEN)
		split = n < (size_t)MHLEN ? n : MHLEN;
	memcpy(mtod(m, uint8_t *), p, split);
	m->m_len = (int)split;
	struct mbuf *last = m;
	for (size_t off = split; off < n;) {
		struct mbuf *c = m_get(M_NOWAIT, MT_DATA);
		size_t k = n - off < (size_t)MLEN ? n - off : MLEN;
		memcpy(mtod(c, uint8_t *), p + off, k);
		c->m_len = (int)k;
		last->m_next = c;
		last = c;
		off += k;
	}
	m->m_pkthdr.len = (int)n;
	m->m_pkthdr.rcvif = IFX;
	return m;
}

void drain_all()
{
	struct mbuf dummy = {};
	for (int i = 0; i < 50; i++) {
		lacp_softintr(&dummy);
		ethoam_lfm_esmc_softintr(&dummy);
		ethoam_cfm_softintr(&dummy);
		autoconfintr(&dummy);
		ptpintr(&dummy);
	}
	for (struct ifqueue *q : {&lacp_intrq, &ethoam_lfm_esmc_intrq, &ethoam_cfm_intrq,
				  &autoconf_intrq, &ptp_intrq})
		if (q->ifq_count != 0 || q->ifq_head != nullptr)
			abort();
	netratelimit = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size < 2 || size > 1600)
		return 0;
	uint8_t mode = data[0];
	size_t split = data[1];
	const uint8_t *p = data + 2;
	size_t n = size - 2;
	member.ifd_media.ifm_hdrlen = (mode & 0x2) ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
	join(mode & 0x1);
	struct mbuf *m = frame(p, n, split);
	switch ((mode >> 2) & 0x7) {
	case 0:
	case 5:
		slow_recv_dispatch(m);
		break;
	case 1:
		if (ethoam_cfm_recv_input(&m, (mode & 0x2) ? 18 : 14, IFX) == 0)
			ifq_enqueue(&ethoam_cfm_intrq, m);
		break;
	case 2:
		ptp_input_process(m);
		break;
	case 3:
		if (mode & 0x20)
			m_tag_prepend(m, m_tag_alloc(0, (mode & 0x40) ? 52 : 53, 0, M_NOWAIT));
		autoconf_input(&member, &unit, m);
		break;
	case 4:
		i802_3ad_recv_marker_pdu(m);
		break;
	default:
		ifq_enqueue(&ptp_intrq, m);
		break;
	}
	drain_all();
	agg_member_leave(&member);
	return 0;
}
