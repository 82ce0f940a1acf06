// TNP input under libFuzzer, over the host tests' kernel library: node 4
// on a model fxp0 that knows neighbour 5 takes a run of arbitrary frames
// (each a 2-byte length, then the frame) through the input queue, with
// reassembly across frames, or through hello input directly when the
// mode byte's low bit is set. Every frame is consumed, the queues end
// empty, the per-version counts match the learned entries, and whatever
// the frames taught is taken down again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "net/link/if_ether.h"
#include "net/if/if_gen.h"
#include "net/if/if_local.h"
#include "net/lookup/itable32.h"
#include "net/link/netisr.h"
#include "netinet/in_local.h"
#include "netinet/ip_var.h"
#include "nettnp/tnp.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/timetc.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

ifd_t dev;
ifl_t u_ifl;
iff_t *u_iff;
constexpr uint32_t IFX = 700;
const uint8_t OWN[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
const uint8_t PEER[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x57};

int capture(ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void wheel()
{
	static char *mem;
	ncallout = 256;
	mem = (char *)calloc(1, (size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr));
	kern_timeout_callwheel_alloc(mem);
	kern_timeout_callwheel_init();
}

void learn_peer()
{
	struct tnp_nbr_rec rec{};
	rec.nr_mtu = __builtin_bswap16(1500);
	rec.nr_hopcount = 1;
	rec.nr_addr = 5;
	if (tnp_neighbor_add(&rec, 3, PEER, 0, &u_ifl, 0) == nullptr)
		abort();
}

void setup()
{
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	platform_properties_defaults();
	if_generations_reset();
	if (ifinit_tables() != 0)
		abort();
	ip_rttable_init();
	wheel();
	auto *rec = (struct ether_lladdr_rec *)dev.ifd_lladdr_recs[0];
	memcpy(rec->la_addr, OWN, 6);
	dev.ifd_media.ifm_mtu = 1514;
	dev.ifd_procs.devoutput = capture;
	strcpy(dev.ifd_name, "fxp0");
	u_ifl.ifl_dev = &dev;
	u_ifl.ifl_index = IFX;
	if (itable32_insert(iftable[0], &u_ifl, IFX) != 0)
		abort();
	ifq_init(&tnplocalq, "tnplocalq", 1250000, 4166);
	ifq_init(&tnpintrq, "tnpintrq", 1250000, 4166);
	// Replies to our own address go through the netisr queue: its
	// workstream and lock must exist, as at boot.
	netisr_maxthreads = -1;
	netisr_defaultthreads = 1;
	netisr_init(nullptr);
	tnp_init();
	struct tnp_iff_req r{};
	r.tr_base.fr_af = AF_TNP;
	if (tnp_ether_iffconfig(&u_ifl, nullptr, 1, &r, &u_iff, nullptr) != 0)
		abort();
	const uint8_t l[4] = {0, 0, 0, 4};
	struct in_ifa_args a{};
	a.ia_local_len = 32;
	a.ia_local = l;
	ifa_t *out = nullptr;
	if (tnp_ifarequest(u_iff, 1, &a, &out) != 0)
		abort();
	// Neighbour 5 stays: it never expires (expiry 0 counts as learned).
	learn_peer();
	time_uptime = 1000;
}

// Back to node 4, its broadcast entry and neighbour 5.
void restore()
{
	for (auto &n : tnp_neighbor_table) {
		if (n.nb_addr == 0)
			continue;
		tnp_dropQ(&n.nb_fragq);
		if (n.nb_addr != 4 && n.nb_addr != 5 && n.nb_addr != TNP_BCAST)
			tnp_neighbor_delete(&n);
	}
	for (auto &n : tnp_backup_neighbor_table)
		if (n.nb_addr != 0)
			abort();
	uint64_t learned[4] = {};
	for (auto &n : tnp_neighbor_table)
		if (n.nb_addr != 0 && !n.nb_local && n.nb_version >= 1 && n.nb_version <= 3)
			learned[n.nb_version]++;
	for (int v = 1; v <= 3; v++)
		if (learned[v] != tnp_neighbor_count[v]) {
			fprintf(stderr, "version %d: %llu entries, count %llu\n", v,
				(unsigned long long)learned[v], (unsigned long long)tnp_neighbor_count[v]);
			for (auto &n : tnp_neighbor_table)
				if (n.nb_addr != 0)
					fprintf(stderr, "  %#x v%d local %d\n", n.nb_addr, n.nb_version, n.nb_local);
			abort();
		}
	if (tnp_neighbor_lookup(5, nullptr) == nullptr) {
		learn_peer();
	}
	tnp_addr_chassis_server = 0;
}

struct mbuf *packet(const uint8_t *p, size_t n)
{
	struct mbuf *m = n > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		abort();
	// Split the bytes over two mbufs now and then, as the driver may.
	size_t first = n > 40 && (n & 1) ? 20 : n;
	memcpy(mtod(m, uint8_t *), p, first);
	m->m_len = (int)first;
	m->m_pkthdr.len = (int)n;
	if (first < n) {
		struct mbuf *t = m_getcl(M_NOWAIT, MT_DATA, 0);
		memcpy(mtod(t, uint8_t *), p + first, n - first);
		t->m_len = (int)(n - first);
		m->m_next = t;
	}
	m->m_pkthdr.rcvif = IFX;
	return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		setup();
		ready = true;
	}
	if (size < 1 || size > 20000)
		return 0;
	uint8_t mode = data[0];
	tnp_detect_collisions = (mode >> 1) & 1;
	qvt_kernel_caps[QVT_CAP_MASTER] = (mode >> 2) & 1;
	size_t off = 1;
	while (off + 2 <= size) {
		size_t n = (size_t)(data[off] << 8 | data[off + 1]) % 1600;
		off += 2;
		if (n > size - off)
			n = size - off;
		struct mbuf *m = packet(data + off, n);
		off += n;
		if (mode & 1) {
			// Hello input is handed a packet that begins with its header.
			uint8_t eh[14] = {};
			memcpy(eh + 6, PEER, 6);
			if (n < 8) {
				m_freem(m);
				continue;
			}
			tnp_hello_input(m, eh);
		} else {
			ifq_append(&tnpintrq, m);
			tnpintr(nullptr);
		}
		if (tnpintrq.ifq_count != 0)
			abort();
		tnpintr(nullptr);
		if (tnplocalq.ifq_count != 0)
			abort();
	}
	restore();
	return 0;
}
