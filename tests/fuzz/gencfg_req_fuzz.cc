// Blob requests under libFuzzer over the host tests' kernel library. The
// first byte picks the path: bit 0 the statistics request (type 86, the
// rest of the input is its message as the socket hands it over), else a
// decoded type-72 message made from the input (operation, major type
// from a table of rows, flags, id, key, data, a fuzzed dependency array
// and peer records, and a presence map for the optional fields); bit 1
// makes this routing engine a replica. Blobs live on across inputs and a
// replication client drains them after each one. Every request leaves
// the request context as it found it, answers a known errno, and the
// per-type size counters never run below zero.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "ifstate_fixture.h"
#include "kern_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/segments.h"
#include "net/nexthop/nhid.h"
#include "netrtsock/feature/rtsock_gencfg.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"

extern "C" {
struct pcpu __pcpu[MAXCPU];
struct segment_descriptor gdt[NGDT];
void cpu_pcpu_init(struct pcpu *, int, size_t) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

namespace {

struct ifstate_client *client;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	ifstest::start_library();
	fake::reset();
	kfix::enter();
	// Next-hop dependencies look their targets up as the kernel would.
	nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
	rts_gencfg_init(nullptr);
	void *owner = nullptr;
	if (rts_ifstate_client_open(&owner, ifstest::kModelClientType, 1ULL << RTS_GENCFG_IFSTATE_TYPE,
				    0, 0, 0, 0, "fuzz", 0xffff) != 0)
		abort();
	client = (struct ifstate_client *)owner;
}

routecb_t writer()
{
	routecb_t cb{};
	cb.rtcb_slave_perms = (decltype(cb.rtcb_slave_perms))~0u;
	cb.rtcb_master_perms = (decltype(cb.rtcb_master_perms))~0u;
	cb.rtcb_local_perms = (decltype(cb.rtcb_local_perms))~0u;
	return cb;
}

bool known(int r)
{
	switch (r) {
	case -1: case 0: case ENOENT: case ENOMEM: case EEXIST: case EINVAL: case EMSGSIZE:
	case ENOBUFS: case EOPNOTSUPP:
		return true;
	}
	return false;
}

// Reads the input front to back; past its end every byte is 0.
struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t u8() { return n != 0 ? (n--, *p++) : 0; }
	uint32_t u32() { return u8() | u8() << 8 | u8() << 16 | (uint32_t)u8() << 24; }
	const uint8_t *take(size_t want, size_t *got)
	{
		*got = want < n ? want : n;
		const uint8_t *r = p;
		p += *got;
		n -= *got;
		return r;
	}
};

void free_list(struct mbuf *list)
{
	while (list != nullptr) {
		struct mbuf *n = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		rtsm_mbuf_free(list);
		list = n;
	}
}

int blob_request(Input &in)
{
	static const uint16_t majors[] = {0, 1, 2, 3, 13, 29, 49, 50, 8192, 65535};
	gencfg_msg m = {};
	m.gencfg_hdr.rtm_version = RTS_GENCFG_VERSION;
	m.gencfg_hdr.rtm_type = RTS_GENCFG_MSG_TYPE;
	m.gencfg_hdr.rtm_op = (uint8_t)(in.u8() % 10);
	m.gencfg_major_type = majors[in.u8() % 10];
	m.gencfg_minor_type = in.u8() % 4;
	m.gencfg_flags = in.u32();
	m.gencfg_id = in.u8() % 32;
	size_t keylen = in.u8() % 4, datalen = (size_t)in.u8() * 23, got;
	size_t ndeps = in.u8() % 5, npeers = in.u8() | ((in.u8() & 1) << 8);
	m.gencfg_mem_mgr = in.u8() % 3;
	m.gencfg_peer_index = (uint16_t)in.u8();
	m.gencfg_peer2_index = (uint16_t)in.u8();
	m.gencfg_peer_flags = in.u8();
	uint8_t present = in.u8();
	const uint8_t *key = in.take(keylen, &got);
	m.gencfg_key = {(uint8_t *)key, (uint32_t)got};
	const uint8_t *data = in.take(datalen, &got);
	m.gencfg_blob = {(uint8_t *)data, (uint32_t)got};
	std::vector<gencfg_depinfo> deps(ndeps);
	for (auto &d : deps) {
		d.dep_flags = in.u8();
		d.dep_type = in.u8() % 64;
		d.dep_major_type = majors[in.u8() % 10];
		d.dep_minor_type = in.u8() % 4;
		d.dep_handle = in.u32(); // the kernel must clear it
		const uint8_t *dd = in.take(in.u8() % 9, &got);
		d.dep_key = {(uint8_t *)dd, (uint32_t)got};
	}
	m.gencfg_deps = {deps.data(), (uint32_t)deps.size()};
	std::vector<gencfg_peerinfo> peers(npeers);
	std::vector<gencfg_peerinfo_map> pmaps(npeers);
	for (size_t i = 0; i < npeers; i++) {
		peers[i].peer_index = (uint16_t)in.u8();
		peers[i].peer_type = in.u8();
		pmaps[i].bits0 = in.u8();
	}
	m.gencfg_peers = {peers.data(), (uint32_t)peers.size()};
	gencfg_msg_map map = {};
	map.bits2 = present & 1;
	map.bits3 = (present >> 1) & 1;
	map.gencfg_peers_items = pmaps.data();
	routecb_t cb = writer();
	if (present & 4)
		cb.rtcb_cur_map = &map;
	struct mbuf *list = nullptr;
	int r = rts_gencfgmproc(&m, &list, &cb);
	if (cb.rtcb_pfestati != nullptr || cb.rtm_type != 0)
		abort();
	free_list(list);
	return r;
}

int stats_request(Input &in)
{
	if (in.n < 64 || in.n > 4096)
		return 0;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	m_copyback(m, 0, (int)in.n, (caddr_t)in.p);
	struct mbuf *rep = nullptr;
	routecb_t cb = writer();
	int r = rts_gencfg_statsmproc(m, &rep, &cb);
	if (cb.rtcb_pfestati != nullptr || (r == -1) != (rep != nullptr))
		abort();
	if (rep != nullptr) {
		uint32_t len;
		m_copydata(rep, 8, 4, (caddr_t)&len);
		if (len != (uint32_t)rep->m_pkthdr.len)
			abort();
	}
	if (rep != m)
		m_freem(rep);
	m_freem(m);
	return r;
}

void drain()
{
	while (struct ifstate *r = rts_ifstate_get_next(client)) {
		uint8_t info[300];
		char line[200];
		if (rts_gencfg_methods.ifstate_info(r->rts_ifs_ptr, IFS_INFO(r), info) > (int)sizeof info)
			abort();
		rts_gencfg_methods.log(r, "F", line, sizeof line, 1);
		rts_ifstate_dispose(r, client);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup();
	if (size < 1 || size > 8192)
		return 0;
	Input in{data + 1, size - 1};
	qvt_cap_p[QVT_CAP_IS_REP0] = (data[0] >> 1) & 1;
	int r = (data[0] & 1) ? stats_request(in) : blob_request(in);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	if (!known(r) || current_rtcb != nullptr)
		abort();
	drain();
	for (const auto &s : gencfg_blob_stats)
		if (s.gbs_total_size > (1u << 30) || s.gbs_data_size > (1u << 30) ||
		    s.gbs_ext_size > (1u << 30))
			abort();
	return 0;
}
