// Slow protocols, the LACP machines and aggregated Ethernet over test
// devices: frames from lacp_frames.py (Python's struct), the machines'
// transitions against that script's own transcription, two aggregates of
// this kernel running LACP with each other over linked member devices.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "fake_kmem.h"
#include "idl/idl_gen.h"
#include "fake_threads.h"
#include "if_fixture.h"
#include "kern_fixture.h"
#include "lacp_frames.h"
#include "mbuf_fixture.h"
#include "net/route/rt_table.h"
#include "net/if/if_local.h"
#include "net/link/if_agg.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/link/netisr.h"
#include "net/link/raw_if.h"
#include "sys/bit_vector.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

MALLOC_DECLARE(M_IFMADDR);

namespace {

struct rawif_rec {
	int type;
	std::vector<uint8_t> bytes;
	struct m_tag *tags;  // what is left of the packet's tags
};
std::vector<rawif_rec> rawif_seen;

std::vector<uint8_t> bytes_of(struct mbuf *m)
{
	std::vector<uint8_t> b((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)b.data());
	return b;
}

} // namespace

// The raw interface domain is not part of the host kernel library.
extern "C" void raw_if_input(struct mbuf *m, int type)
{
	rawif_seen.push_back({type, bytes_of(m), m->m_pkthdr.tags});
	m_freem(m);
}

namespace {

// Frames a member device sends: kept, or handed to the linked device.
struct wire {
	ifd_t *peer = nullptr;
	std::vector<std::vector<uint8_t>> sent;
	bool down = false;
};
std::map<ifd_t *, wire> wires;
std::map<ifd_t *, uint32_t> unit_of;
std::deque<std::pair<ifd_t *, std::vector<uint8_t>>> in_flight;

int capture(ifd_t *ifd, struct mbuf *m)
{
	wire &w = wires[ifd];
	w.sent.push_back(bytes_of(m));
	if (w.peer != nullptr && !w.down)
		in_flight.emplace_back(w.peer, w.sent.back());
	m_freem(m);
	return 0;
}

int mfilter_calls, mfilter_fail_at;
struct agg_mfilter_req mfilter_last;
int failing_mfilter(ifd_t *, void *req, const uint8_t *)
{
	auto *r = (struct agg_mfilter_req *)req;
	mfilter_last = *r;
	if (r->mr_op == 1 && ++mfilter_calls == mfilter_fail_at)
		return EIO;
	return 0;
}

class Lacp : public iffix::Objects {
protected:
	void SetUp() override
	{
		iffix::Objects::SetUp();
		kfix::mbufs();
		// The machines' timers: a wheel with room for every port's three.
		fake::locks_reset();
		mtx_unlock(&Giant);
		static std::vector<char> wheel;
		ncallout = 256;
		wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
		kern_timeout_callwheel_alloc(wheel.data());
		kern_timeout_callwheel_init();
		netisr_reset();
		ifq_init(&lacp_intrq, "lacp_intrq", 65000, 500);
		ifq_init(&ethoam_lfm_esmc_intrq, "ethoam_lfm_esmc_intrq", 65000, 500);
		rawif_seen.clear();
		wires.clear();
		unit_of.clear();
		in_flight.clear();
		mfilter_calls = mfilter_fail_at = 0;
		netratelimit = 0;
		saved_userspace = lacp_in_userspace;
		saved_vars = lacp_system_vars;
		lacp_system_vars = {};
		const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x0a};
		memcpy(lacp_system_vars.ls_mac, own, 6);
		lacp_system_vars.ls_sys_pri = 0x8000;
		mbufs0 = mbstat.m_mbufs;
	}
	void TearDown() override
	{
		for (ifd_t *a : aggs)
			agg_ext_detach(a);
		aggs.clear();
		agg_ptree_reset();
		for (auto &d : devs) {
			ifd_t *ifd = d.get();
			while (ifl_t *l = ifl_findnext(ifd, nullptr)) {
				struct ether_ifl_req r = {};
				ASSERT_EQ(ether_iflconfig(ifd, l, 3, &r, nullptr), 0);
			}
			if (auto *f = (struct i802_filter *)ifd->ifd_i802_filter) {
				i802_filter_free(f);
				free(f, M_IFMADDR);
				ifd->ifd_i802_filter = nullptr;
			}
		}
		ifqflush(&lacp_intrq);
		ifqflush(&ethoam_lfm_esmc_intrq);
		netratelimit = 0;
		lacp_in_userspace = saved_userspace;
		lacp_system_vars = saved_vars;
		for (struct ifqueue *q : {&autoconf_intrq, &ptp_intrq})
			if (mtx_initialized(&q->ifq_mtx))
				ifqflush(q);
		EXPECT_EQ(mbstat.m_mbufs, mbufs0) << "mbufs left";
		iffix::Objects::TearDown();
	}
	u_int mbufs0 = 0;

	ifd_t *edev(const char *name, uint8_t last)
	{
		ifd_t *d = dev(name);
		auto *rec = (struct ether_lladdr_rec *)d->ifd_lladdr_recs[0];
		const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
		memcpy(rec->la_addr, mac, 6);
		EXPECT_EQ(ether_ifattach(d), 0);
		d->ifd_procs.devoutput = capture;
		struct ether_ifl_req r = {};
		ifl_t *out = nullptr;
		EXPECT_EQ(ether_iflconfig(d, nullptr, 1, &r, &out), 0);
		unit_of[d] = out != nullptr ? out->ifl_index : 0;
		return d;
	}
	ifd_t *aggregate(const char *name, uint8_t last, uint16_t mode, uint16_t key)
	{
		ifd_t *a = edev(name, last);
		EXPECT_EQ(agg_ext_attach(a, mode, LACP_RATE_FAST, key), 0);
		aggs.push_back(a);
		return a;
	}
	struct agg_port *join(ifd_t *a, ifd_t *m, uint8_t link)
	{
		EXPECT_EQ(agg_member_join(a, m, link, 0x80), 0);
		return agg_port_of(m);
	}
	struct mbuf *frame(const std::vector<uint8_t> &b, ifd_t *on)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		size_t first = b.size() < 20 ? b.size() : 20;
		memcpy(m->m_data, b.data(), first);
		m->m_len = (int)first;
		if (first < b.size()) {
			struct mbuf *n = m_get(M_WAITOK, MT_DATA);
			memcpy(n->m_data, b.data() + first, b.size() - first);
			n->m_len = (int)(b.size() - first);
			m->m_next = n;
		}
		m->m_pkthdr.len = (int)b.size();
		m->m_pkthdr.rcvif = unit_of[on];
		return m;
	}
	// Receive and run the LACP soft interrupt once.
	void receive(const std::vector<uint8_t> &b, ifd_t *on)
	{
		slow_recv_dispatch(frame(b, on));
		struct mbuf dummy = {};
		lacp_softintr(&dummy);
	}
	// Carries what the linked devices sent, then lets time pass.
	void run(int ticks)
	{
		for (int t = 0; t < ticks; t++) {
			while (!in_flight.empty()) {
				auto [to, b] = in_flight.front();
				in_flight.pop_front();
				receive(b, to);
			}
			fake::tick(1);
		}
	}

	std::vector<ifd_t *> aggs;
	int saved_userspace = 1;
	struct lacp_system_vars saved_vars;
};

struct slow_row {
	const char *what;
	const std::vector<uint8_t> *frame;
	bool tagged_dev;
	int rawif_type;     // 0: none
	size_t rawif_len;
	int lacp_rx, illegal, unknown;
};

TEST_F(Lacp, LengthRulesOnMemberLinksWithUserSpaceLacp)
{
	lacp_in_userspace = 1;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m14 = edev("ge-0/0/1", 0x11);
	ifd_t *m18 = edev("ge-0/0/2", 0x12);
	m18->ifd_media.ifm_hdrlen = ETHER_VLAN_HDR_LEN;
	struct agg_port *p14 = join(a, m14, 0), *p18 = join(a, m18, 1);
	using namespace lacp_frames;
	const slow_row rows[] = {
	    {"124 bytes", &lacp_124, false, 5, 110, 1, 0, 0},
	    {"125 bytes", &lacp_125, false, 0, 0, 0, 1, 0},
	    {"123 bytes", &lacp_123, false, 0, 0, 0, 1, 0},
	    {"128 tagged on a tagged member", &lacp_128_tagged, true, 5, 110, 1, 0, 0},
	    // The subtype is read where an untagged PDU starts: the tag's.
	    {"128 tagged on an untagged member", &lacp_128_tagged, false, 0, 0, 0, 0, 1},
	    {"subtype 7", &subtype7, false, 0, 0, 0, 0, 1},
	    {"no subtype byte", &slow_short, false, 0, 0, 0, 0, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		rawif_seen.clear();
		struct agg_port *p = r.tagged_dev ? p18 : p14;
		uint32_t before[AGG_ST_N];
		memcpy(before, p->ap_stats, sizeof before);
		receive(*r.frame, r.tagged_dev ? m18 : m14);
		EXPECT_EQ(p->ap_stats[AGG_ST_LACP_RX] - before[AGG_ST_LACP_RX], (uint32_t)r.lacp_rx);
		EXPECT_EQ(p->ap_stats[AGG_ST_ILLEGAL_RX] - before[AGG_ST_ILLEGAL_RX],
			  (uint32_t)r.illegal);
		EXPECT_EQ(p->ap_stats[AGG_ST_UNKNOWN_RX] - before[AGG_ST_UNKNOWN_RX],
			  (uint32_t)r.unknown);
		if (r.rawif_type == 0) {
			EXPECT_TRUE(rawif_seen.empty());
			continue;
		}
		ASSERT_EQ(rawif_seen.size(), 1u);
		EXPECT_EQ(rawif_seen[0].type, r.rawif_type);
		ASSERT_EQ(rawif_seen[0].bytes.size(), r.rawif_len);
		// The PDU itself, without the link header.
		size_t hl = r.frame->size() - r.rawif_len;
		EXPECT_TRUE(std::equal(rawif_seen[0].bytes.begin(), rawif_seen[0].bytes.end(),
				       r.frame->begin() + (long)hl));
	}
	EXPECT_EQ(lacp_intrq.ifq_count, 0u);
	EXPECT_TRUE(wires[m14].sent.empty()) << "user space runs LACP: the kernel sends nothing";
}

TEST_F(Lacp, SlowFramesOffMembersAndOamGoWhereTheyBelong)
{
	ifd_t *plain = edev("ge-0/0/3", 0x13);
	using namespace lacp_frames;
	receive(lacp_124, plain);
	EXPECT_EQ(lacp_intrq.ifq_count, 0u) << "LACP off an aggregate member is dropped";
	slow_recv_dispatch(frame(esmc, plain));
	slow_recv_dispatch(frame(oam, plain));
	EXPECT_EQ(ethoam_lfm_esmc_intrq.ifq_count, 2u);
	struct mbuf *m = ifq_dequeue(&ethoam_lfm_esmc_intrq);
	i802_3ad_recv_esmc_pdu(m);
	ASSERT_EQ(rawif_seen.size(), 1u);
	EXPECT_EQ(rawif_seen[0].type, 27);
	EXPECT_EQ(rawif_seen[0].bytes, esmc);
}

TEST_F(Lacp, MarkerIsAnsweredOnTheSameLink)
{
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	auto *src2 = (struct ether_lladdr_rec *)m->ifd_lladdr_recs[1];
	src2->la_addr[5] = 0x99;
	struct agg_port *p = join(a, m, 0);
	using namespace lacp_frames;
	slow_recv_dispatch(frame(marker_info, m));
	ASSERT_EQ(wires[m].sent.size(), 1u);
	std::vector<uint8_t> want = marker_info;
	memcpy(want.data() + 6, src2->la_addr, 6);
	want[14 + 2] = 2;
	EXPECT_EQ(wires[m].sent[0], want);
	EXPECT_EQ(p->ap_stats[AGG_ST_MARKER_RX], 1u);
	EXPECT_EQ(p->ap_stats[AGG_ST_MARKER_RESP_TX], 1u);
	slow_recv_dispatch(frame(marker_resp_tlv, m));
	slow_recv_dispatch(frame(marker_bad_tlv, m));
	EXPECT_EQ(wires[m].sent.size(), 1u);
	EXPECT_EQ(p->ap_stats[AGG_ST_ILLEGAL_RX], 2u);
}

TEST_F(Lacp, OneRunTakes51AndDefersTheRest)
{
	lacp_in_userspace = 1;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	join(a, m, 0);
	for (int i = 0; i < 120; i++)
		slow_recv_dispatch(frame(lacp_frames::lacp_124, m));
	ASSERT_EQ(lacp_intrq.ifq_count, 120u);
	struct mbuf dummy = {};
	lacp_softintr(&dummy);
	EXPECT_EQ(rawif_seen.size(), 51u);
	EXPECT_EQ(lacp_intrq.ifq_count, 69u);
	EXPECT_NE(netratelimit & (1u << NETISR_LACP), 0u);
}

// Puts a port in a chosen state with chosen inputs, without timers.
void poke(struct agg_port *p, uint32_t rx, uint32_t mux, uint32_t per)
{
	lacp_cleanup(p);
	p->ap_rx_state = rx;
	p->ap_mux_state = mux;
	p->ap_per_state = per;
}

TEST_F(Lacp, MachinesFollowTheTransitionTables)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	struct agg_port *p = join(a, m, 0);
	std::vector<uint8_t> pdu(lacp_frames::lacp_124.begin() + 14, lacp_frames::lacp_124.end());
	const auto *lu = (const struct lacpdu *)pdu.data();
	for (const auto &r : lacp_frames::rx_table) {
		poke(p, r.s, LACP_MUX_DETACHED, LACP_PER_NO_PERIODIC);
		p->ap_port_enabled = r.pe;
		p->ap_lacp_enabled = r.le;
		p->ap_pdu_rx = r.pdu;
		p->ap_cw_expired = r.cw;
		lacp_receive_machine(p, r.pdu ? lu : nullptr);
		EXPECT_EQ(p->ap_rx_state, r.next) << "rx " << cto_rcv_states[r.s] << " pe " << +r.pe
						  << " le " << +r.le << " pdu " << +r.pdu << " cw "
						  << +r.cw;
		p->ap_pdu_rx = p->ap_cw_expired = 0;
	}
	for (const auto &r : lacp_frames::mux_table) {
		poke(p, LACP_RX_CURRENT, r.s, LACP_PER_NO_PERIODIC);
		p->ap_port_enabled = r.pe;
		p->ap_selected = r.sel;
		p->ap_ww_expired = r.ww;
		p->ap_partner_oper.lp_state = r.psync ? LACP_STATE_SYNC : 0;
		lacp_mux_machine(p);
		EXPECT_EQ(p->ap_mux_state, r.next) << "mux " << cto_mux_states[r.s] << " pe " << +r.pe
						   << " sel " << +r.sel << " ww " << +r.ww;
		p->ap_ww_expired = 0;
	}
	for (const auto &r : lacp_frames::per_table) {
		poke(p, LACP_RX_CURRENT, LACP_MUX_DETACHED, r.s);
		p->ap_port_enabled = r.pe;
		p->ap_lacp_enabled = r.le;
		p->ap_actor_oper_state = r.aact ? LACP_STATE_ACTIVITY : 0;
		p->ap_partner_oper.lp_state = (uint8_t)((r.pact ? LACP_STATE_ACTIVITY : 0) |
							(r.pshort ? LACP_STATE_TIMEOUT : 0));
		p->ap_per_expired = r.exp;
		lacp_periodic_transmission_machine(p, 0);
		EXPECT_EQ(p->ap_per_state, r.next) << "per " << cto_xmit_states[r.s];
		p->ap_per_expired = 0;
	}

}

TEST_F(Lacp, FirstLacpduIsTheStandardsFrame)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	((struct ether_lladdr_rec *)m->ifd_lladdr_recs[1])->la_addr[5] = 0x22;
	join(a, m, 1);
	EXPECT_TRUE(wires[m].sent.empty()) << "the first goes with the fast periodic timer";
	run(hz);
	ASSERT_EQ(wires[m].sent.size(), 1u);
	EXPECT_EQ(wires[m].sent[0], lacp_frames::sent_start);
	EXPECT_EQ(agg_port_of(m)->ap_stats[AGG_ST_LACP_TX], (uint32_t)wires[m].sent.size());
}

// The system identity a LACPDU carries comes from the two settings; a
// value the MAC parser refuses replaces the string and keeps the address.
TEST_F(Lacp, SystemIdentitySettingsReachTheLacpdu)
{
	kfix::sysctl_tree();
	lacp_in_userspace = 0;
	auto set_str = [](const char *v) {
		return kernel_sysctlbyname(curthread, "net.link.ether.lacp.system_mac_address", nullptr,
					   nullptr, (void *)v, strlen(v) + 1, nullptr, 0);
	};
	auto get_str = []() {
		char buf[64] = {};
		size_t len = sizeof buf;
		EXPECT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.lacp.system_mac_address", buf,
					      &len, nullptr, 0, nullptr, 0),
			  0);
		return std::string(buf);
	};
	int pri = 0x12345;   // kept in 16 bits
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.lacp.system_priority", nullptr,
				      nullptr, &pri, sizeof pri, nullptr, 0),
		  0);
	ASSERT_EQ(set_str("2:4:6:8:a:c"), 0);
	EXPECT_EQ(get_str(), "2:4:6:8:a:c");
	ASSERT_EQ(set_str("0:1"), 0);
	EXPECT_EQ(get_str(), "0:1") << "the string is replaced whole";
	int got = 0;
	size_t len = sizeof got;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.link.ether.lacp.system_priority", &got, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(got, 0x2345);

	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	join(a, m, 1);
	run(hz);
	ASSERT_EQ(wires[m].sent.size(), 1u);
	const std::vector<uint8_t> &f = wires[m].sent[0];
	ASSERT_EQ(f.size(), 124u);
	// Actor TLV: type 1, length 20, system priority, then the system.
	const std::vector<uint8_t> actor(f.begin() + 16, f.begin() + 26),
	    want = {1, 20, 0x23, 0x45, 2, 4, 6, 8, 0xa, 0xc};
	EXPECT_EQ(actor, want) << "the refused value left the parsed address";
}

// Two aggregates of this kernel, members linked pairwise.
TEST_F(Lacp, TwoKernelAggregatesReachCollectingDistributing)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *b = aggregate("ae1", 0x20, LACP_MODE_PASSIVE, 9);
	ifd_t *a1 = edev("ge-0/0/1", 0x11), *a2 = edev("ge-0/0/2", 0x12);
	ifd_t *b1 = edev("ge-1/0/1", 0x21), *b2 = edev("ge-1/0/2", 0x22);
	wires[a1].peer = b1;
	wires[b1].peer = a1;
	wires[a2].peer = b2;
	wires[b2].peer = a2;
	// Both systems share the MAC here; their keys differ, so neither
	// sees itself as looped back.
	struct agg_port *pa1 = join(a, a1, 0), *pa2 = join(a, a2, 1);
	struct agg_port *pb1 = join(b, b1, 0), *pb2 = join(b, b2, 1);
	run(5 * hz);
	for (struct agg_port *p : {pa1, pa2, pb1, pb2}) {
		EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST) << p->ap_name;
		EXPECT_EQ(p->ap_rx_state, (uint32_t)LACP_RX_CURRENT) << p->ap_name;
		EXPECT_TRUE(ae_check_if_link_up(p->ap_ifd)) << p->ap_name;
	}
	EXPECT_EQ(a->ifd_agg_ext->ae_selected, 2u);
	EXPECT_EQ(pa1->ap_partner_oper.lp_key, 9);
	EXPECT_EQ(pb1->ap_partner_oper.lp_key, 5);
	// Fast rate: about one LACPDU a second each way after the start.
	size_t n = wires[a1].sent.size();
	run(10 * hz);
	EXPECT_GE(wires[a1].sent.size() - n, 8u);
	EXPECT_LE(wires[a1].sent.size() - n, 14u);
	// The link goes quiet: after the short timeout the member leaves.
	wires[b1].down = true;
	wires[a1].down = true;
	run(8 * hz);
	EXPECT_NE(pa1->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	EXPECT_FALSE(ae_check_if_link_up(a1));
	EXPECT_EQ(pa2->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	EXPECT_TRUE(ae_check_if_link_up(a2));
}

TEST_F(Lacp, BothEndsPassiveSendNothing)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_PASSIVE, 5);
	ifd_t *b = aggregate("ae1", 0x20, LACP_MODE_PASSIVE, 9);
	ifd_t *a1 = edev("ge-0/0/1", 0x11), *b1 = edev("ge-1/0/1", 0x21);
	wires[a1].peer = b1;
	wires[b1].peer = a1;
	struct agg_port *pa = join(a, a1, 0);
	join(b, b1, 0);
	run(3 * hz);
	EXPECT_TRUE(wires[a1].sent.empty());
	EXPECT_TRUE(wires[b1].sent.empty());
	// The partner defaults are passive too: no periodic transmission.
	EXPECT_EQ(pa->ap_per_state, (uint32_t)LACP_PER_NO_PERIODIC);
}

TEST_F(Lacp, LoopedBackOrForeignKeyPortsAreNotSelected)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *b = aggregate("ae1", 0x20, LACP_MODE_ACTIVE, 5);
	ifd_t *a1 = edev("ge-0/0/1", 0x11), *b1 = edev("ge-1/0/1", 0x21);
	wires[a1].peer = b1;
	wires[b1].peer = a1;
	struct agg_port *pa = join(a, a1, 0);
	join(b, b1, 0);
	run(4 * hz);
	// Same system MAC and the same key: each sees itself.
	EXPECT_EQ(pa->ap_selected, (uint32_t)LACP_UNSELECTED);
	EXPECT_EQ(pa->ap_mux_state, (uint32_t)LACP_MUX_DETACHED);

	// A second link whose partner has another key stays out while the
	// first is attached.
	ifd_t *c = aggregate("ae2", 0x30, LACP_MODE_ACTIVE, 7);
	ifd_t *c1 = edev("ge-2/0/1", 0x31), *c2 = edev("ge-2/0/2", 0x32);
	ifd_t *d = aggregate("ae3", 0x40, LACP_MODE_ACTIVE, 8);
	ifd_t *e = aggregate("ae4", 0x50, LACP_MODE_ACTIVE, 11);
	ifd_t *d1 = edev("ge-3/0/1", 0x41), *e1 = edev("ge-4/0/1", 0x51);
	wires[c1].peer = d1;
	wires[d1].peer = c1;
	wires[c2].peer = e1;
	wires[e1].peer = c2;
	struct agg_port *pc1 = join(c, c1, 0);
	join(d, d1, 0);
	run(4 * hz);
	ASSERT_EQ(pc1->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	struct agg_port *pc2 = join(c, c2, 1);
	join(e, e1, 0);
	run(4 * hz);
	EXPECT_EQ(pc2->ap_selected, (uint32_t)LACP_UNSELECTED);
	EXPECT_EQ(pc2->ap_mux_state, (uint32_t)LACP_MUX_DETACHED);
	EXPECT_EQ(pc1->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
}

TEST_F(Lacp, UserSpaceRunsNoKernelTimer)
{
	lacp_in_userspace = 1;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	struct agg_port *p = join(a, m, 0);
	EXPECT_FALSE(p->ap_cw_running || p->ap_per_running || p->ap_ww_running);
	lacp_state_machines_all(p, nullptr);
	EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_DETACHED);
	// The daemon pushes collecting and distributing.
	struct lacp_state_rec r = {};
	r.sr_mode = LACP_MODE_ACTIVE;
	r.sr_actor_state = 0x3d;
	r.sr_partner_state = 0x3d;
	r.sr_partner_key = 9;
	r.sr_partner_sys[5] = 0x77;
	lacp_update_slave_state(m, &r);
	EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	EXPECT_EQ(p->ap_selected, (uint32_t)LACP_SELECTED);
	EXPECT_EQ(m->ifd_lacp_up, 1);
	EXPECT_TRUE(ae_check_if_link_up(m));
	EXPECT_EQ(a->ifd_agg_ext->ae_aggregator.ag_partner_key, 9u);
	r.sr_actor_state = 0x0d;
	lacp_update_slave_state(m, &r);
	EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_DETACHED);
	EXPECT_EQ(m->ifd_lacp_up, 0);
	EXPECT_EQ(a->ifd_agg_ext->ae_selected, 0u);
	EXPECT_FALSE(ae_check_if_link_up(m));
}

// The daemon's port state arrives as a decoded port-options record: its
// partner priority, key and port are 16-bit fields with other fields
// right after them, which the port and its aggregator must not take in.
TEST_F(Lacp, PushedPortOptionsFromTheCodec)
{
	static_assert(sizeof(lacp_port_options) == sizeof(struct lacp_state_rec));
	lacp_in_userspace = 1;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	struct agg_port *p = join(a, m, 0);
	lacp_port_options o = {};
	o.lpo_lacp_mode = LACP_MODE_ACTIVE;
	o.lpo_actor_state = 0x3d;
	o.lpo_partner_state = 0x3d;
	o.lpo_partner_sys_prio = 0x0102;
	o.lpo_partner_key = 9;
	o.lpo_partner_port = 0x0304;
	o.lpo_partner_sys[5] = 0x77;
	memset(o.lpo_opt13, 0xee, sizeof o.lpo_opt13);
	o.lpo_opt17 = 0xabcd;
	o.lpo_opt23 = 0x5a5a;
	std::vector<uint8_t> wire(tlv_encode_lacp_port_options_0(&o, nullptr, nullptr, 0));
	tlv_encode_lacp_port_options_0(&o, nullptr, wire.data(), (uint32_t)wire.size());
	lacp_port_options in = {};
	ASSERT_EQ(tlv_decode_lacp_port_options_0(&in, nullptr, wire.data(), (uint32_t)wire.size(), nullptr,
						  nullptr),
		  (int32_t)wire.size());
	struct lacp_state_rec r;
	memcpy(&r, &in, sizeof r);
	lacp_update_slave_state(m, &r);
	EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	EXPECT_EQ(p->ap_partner_oper.lp_sys_pri, 0x0102);
	EXPECT_EQ(p->ap_partner_oper.lp_key, 9);
	EXPECT_EQ(p->ap_partner_oper.lp_port, 0x0304);
	const struct agg_aggregator &ag = a->ifd_agg_ext->ae_aggregator;
	EXPECT_EQ(ag.ag_partner_sys_pri, 0x0102u);
	EXPECT_EQ(ag.ag_partner_key, 9u);
	// The aggregator and the port name the same partner.
	EXPECT_EQ(record_pdu_agg(p), 1);
}

TEST_F(Lacp, LinkUpWithAndWithoutLacp)
{
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	struct agg_port *p = join(a, m, 0);
	EXPECT_EQ(ae_check_if_link_up(nullptr), 0);
	EXPECT_EQ(ae_check_if_link_up(a), 0) << "not a member";
	p->ap_mux_state = LACP_MUX_ATTACHED;
	EXPECT_EQ(ae_check_if_link_up(m), 0);
	a->ifd_agg_ext->ae_mode = LACP_MODE_DISABLED;
	EXPECT_EQ(ae_check_if_link_up(m), 1);
	m->ifd_flags |= 0x8;
	EXPECT_EQ(ae_check_if_link_up(m), 0);
}

TEST_F(Lacp, FiltersOnAMemberAreAllOrNothing)
{
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	auto *af = (struct i802_filter *)a->ifd_i802_filter;
	const uint8_t groups[3][6] = {{0x01, 0, 0x5e, 0, 0, 1}, {0x01, 0, 0x5e, 0, 0, 2},
				      {0x01, 0, 0x5e, 0, 0, 3}};
	for (auto &g : groups) {
		int program = 0;
		ASSERT_EQ(i802_filter_add(af, 48, g, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	}
	auto entries = [](struct i802_filter *f) {
		std::vector<std::string> v;
		for (struct i802_entry *e = f->if_root; e != nullptr; e = e->ie_next)
			v.push_back(std::string((const char *)e->ie_addr, 6) + "/" +
				    std::to_string(e->ie_plen) + "x" + std::to_string(e->ie_refcnt));
		return v;
	};
	auto *mf = (struct i802_filter *)m->ifd_i802_filter;
	auto before = entries(mf);
	m->ifd_procs.mfilter = failing_mfilter;
	mfilter_fail_at = 3;
	EXPECT_EQ(ae_cifd_filters(a, m, nullptr, 1), EIO);
	EXPECT_EQ(entries(mf), before);
	mfilter_calls = 0;
	mfilter_fail_at = 0;
	EXPECT_EQ(ae_cifd_filters(a, m, nullptr, 1), 0);
	EXPECT_EQ(entries(mf).size(), before.size() + 3);
	EXPECT_EQ(ae_cifd_filters(a, m, nullptr, 3), 0);
	EXPECT_EQ(entries(mf), before);
}

// Only a new entry on the member goes to its hardware; an address it
// already holds, by reference or under an exclusive flag alone, gains a
// reference.
TEST_F(Lacp, MemberHardwareHearsOnlyNewAddresses)
{
	ifd_t *m = edev("ge-0/0/2", 0x12);
	auto *mf = (struct i802_filter *)m->ifd_i802_filter;
	m->ifd_procs.mfilter = failing_mfilter;
	const uint8_t held[6] = {0x01, 0, 0x5e, 0, 0, 7}, excl[6] = {0x01, 0, 0x5e, 0, 0, 8},
		      fresh[6] = {0x01, 0, 0x5e, 0, 0, 9};
	int program = 0;
	ASSERT_EQ(i802_filter_add(mf, 48, held, 0, M_NOWAIT, &program, nullptr, nullptr), 0);
	struct i802_entry *xe = nullptr;
	ASSERT_EQ(i802_filter_add(mf, 48, excl, 0x40, M_NOWAIT, &program, &xe, nullptr), 0);
	ASSERT_EQ(xe->ie_refcnt, 0);
	mfilter_calls = 0;
	EXPECT_EQ(ae_cifd_add_mac(m, nullptr, 48, held), 0);
	EXPECT_EQ(ae_cifd_add_mac(m, nullptr, 48, excl), 0);
	EXPECT_EQ(mfilter_calls, 0) << "no new entry";
	EXPECT_EQ(xe->ie_refcnt, 1);
	EXPECT_EQ(ae_cifd_add_mac(m, nullptr, 48, fresh), 0);
	EXPECT_EQ(mfilter_calls, 1);
	EXPECT_EQ(mfilter_last.mr_op, 1);
	EXPECT_EQ(mfilter_last.mr_index, -1);
	EXPECT_EQ(mfilter_last.mr_plen, 48);
	// A refusal is undone and logged with the address.
	const uint8_t refused[6] = {0x01, 0, 0x5e, 0, 0, 0x0a};
	mfilter_fail_at = 2;
	int keep_level = configured_log_level;
	configured_log_level = LOG_WARNING;
	fake::console.clear();
	EXPECT_EQ(ae_cifd_add_mac(m, nullptr, 48, refused), EIO);
	configured_log_level = keep_level;
	EXPECT_NE(fake::console.find("ae_cifd_add_mac: ge-0/0/2: err=5, plen=48, macaddr=01:00:5e:00:00:0a"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(mfilter_last.mr_op, 3) << "the entry left the hardware again";
	mfilter_fail_at = 0;
	// No filter on the member: 22; no filter on the aggregate: nothing to copy.
	void *keep = m->ifd_i802_filter;
	m->ifd_i802_filter = nullptr;
	EXPECT_EQ(ae_cifd_add_mac(m, nullptr, 48, fresh), EINVAL);
	m->ifd_i802_filter = keep;
	ifd_t bare{};
	EXPECT_EQ(ae_cifd_filters(&bare, m, nullptr, 1), 0);
}

// What a received PDU says of the partner's synchronisation, rule by
// rule as the text gives it: in sync when (the PDU's partner information
// describes this actor and its actor is in sync, or its actor is an
// individual link in sync) and (its actor is active, or this actor is and
// the PDU's partner is); a PDU not describing this actor is a mismatch.
TEST_F(Lacp, RecordedPduPartnerSynchronisation)
{
	const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x10};
	memcpy(lacp_system_vars.ls_mac, mac, 6);
	lacp_system_vars.ls_sys_pri = 0x8000;
	enum : uint8_t { ACT = 0x01, AGG = 0x04, SYN = 0x08 };
	struct Row {
		bool describes_us;
		uint8_t their_state, we_active, their_view_of_us_active;
		bool sync;
	} rows[] = {
	    {true, SYN | AGG | ACT, 0, 0, true},   {false, SYN | AGG | ACT, 0, 0, false},
	    {false, SYN | ACT, 0, 0, true},        {true, AGG | ACT, 0, 0, false},
	    {true, SYN | AGG, 1, 1, true},         {true, SYN | AGG, 1, 0, false},
	    {true, SYN | AGG, 0, 1, false},        {false, ACT, 0, 0, false},
	};
	for (const Row &r : rows) {
		struct agg_ext agg{};
		struct agg_port p{};
		p.ap_agg = &agg;
		p.ap_actor_port = 3;
		p.ap_actor_port_pri = 0x80;
		p.ap_actor_oper_key = 7;
		p.ap_actor_oper_state = (uint8_t)(AGG | (r.we_active ? ACT : 0));
		struct lacpdu pdu{};
		auto put = [](uint8_t *t, const uint8_t *sys, uint16_t syspri, uint16_t key,
			      uint16_t portpri, uint16_t port, uint8_t state) {
			t[0] = (uint8_t)(syspri >> 8), t[1] = (uint8_t)syspri;
			memcpy(t + 2, sys, 6);
			t[8] = (uint8_t)(key >> 8), t[9] = (uint8_t)key;
			t[10] = (uint8_t)(portpri >> 8), t[11] = (uint8_t)portpri;
			t[12] = (uint8_t)(port >> 8), t[13] = (uint8_t)port;
			t[14] = state;
		};
		const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x20};
		put(pdu.lu_actor, peer, 1, 9, 1, 5, r.their_state);
		put(pdu.lu_partner, mac, 0x8000, r.describes_us ? 7 : 8, 0x80, 3,
		    (uint8_t)(AGG | (r.their_view_of_us_active ? ACT : 0)));
		record_pdu(&p, &pdu);
		EXPECT_EQ((p.ap_partner_oper.lp_state & SYN) != 0, r.sync)
		    << r.describes_us << " " << (int)r.their_state << " " << (int)r.we_active;
		EXPECT_EQ(p.ap_partner_mismatch, r.describes_us ? 0u : 1u);
		EXPECT_EQ(p.ap_partner_sync_trans, r.sync ? 1u : 0u);
		EXPECT_EQ(p.ap_partner_oper.lp_key, 9);
		EXPECT_EQ(p.ap_actor_oper_state & 0x40, 0) << "not defaulted";
		// The same PDU again: in sync already, no new transition.
		record_pdu(&p, &pdu);
		EXPECT_EQ(p.ap_partner_sync_trans, r.sync ? 1u : 0u);
	}
	// A partner whose system differs from ours in the last byte only is
	// not a loop.
	struct agg_ext agg{};
	struct agg_port q{};
	q.ap_agg = &agg;
	q.ap_actor_oper_key = 7;
	uint8_t near[6];
	memcpy(near, mac, 6);
	near[5] ^= 1;
	memcpy(q.ap_partner_oper.lp_sys, near, 6);
	q.ap_partner_oper.lp_key = 7;
	EXPECT_TRUE(lacp_mux_can_we_select_port(&q));
	memcpy(q.ap_partner_oper.lp_sys, mac, 6);
	EXPECT_FALSE(lacp_mux_can_we_select_port(&q)) << "looped back";
}

TEST_F(Lacp, BundleTreeSlotsAndListeners)
{
	EXPECT_EQ(agg_ptree_link("ae9", 1, 1), 0) << "unknown bundle";
	for (uint32_t id = 1; id <= agg_max_links; id++)
		ASSERT_EQ(agg_ptree_handle_link("ae9", id, 1), 1) << id;
	EXPECT_EQ(agg_ptree_link("ae9", 100, 1), 0) << "every slot is used";
	EXPECT_EQ(agg_ptree_link("ae9", 3, 1), 1) << "already there";
	EXPECT_EQ(agg_ptree_link("ae9", 3, 3), 1);
	EXPECT_EQ(agg_ptree_link("ae9", 100, 1), 1) << "the freed slot";
	agg_ptree_mark_link_bundled(100, "ae9", 1);
	struct agg_bnode *b = agg_get_bnode_from_name("ae9");
	ASSERT_NE(b, nullptr);
	bool found = false;
	for (auto &l : b->bn_links)
		found |= l.bl_id == 100 && l.bl_bundled == 1;
	EXPECT_TRUE(found);
	bit_vector_set(&b->bn_listeners, 4);
	agg_ptree_adjust_state(4);
	EXPECT_FALSE(bit_vector_isset(b->bn_listeners, 4));
	// An 18-character name is the longest; one more is refused.
	EXPECT_EQ(agg_ptree_handle_link("ae-abcdefghijklmno", 1, 1), 1);
	EXPECT_NE(agg_get_bnode_from_name("ae-abcdefghijklmno"), nullptr);
	EXPECT_EQ(agg_ptree_handle_link("ae-abcdefghijklmnop", 1, 1), 0);
	EXPECT_EQ(agg_ptree_bundle("ae9", 3), 1);
	EXPECT_EQ(agg_get_bnode_from_name("ae9"), nullptr);
}

TEST_F(Lacp, RedundantBundleChassisChoice)
{
	ifd_t *a = aggregate("reth0", 0x10, LACP_MODE_DISABLED, 5);
	ifd_t *m = edev("ge-3/0/1", 0x11);
	EXPECT_EQ(reth_get_fpc(m), 3);
	struct agg_port *p = join(a, m, 0);
	EXPECT_EQ(reth_update_child_link_active_state(m), 0) << "not redundant: nothing";
	a->ifd_agg_ext->ae_reth = 1;
	a->ifd_agg_ext->ae_reth_state = 0;
	EXPECT_EQ(reth_update_child_link_active_state(m), 0);
	EXPECT_EQ(p->ap_active & 0x80, 0);
	EXPECT_EQ(reth_update_child_link_active_state(a), -1) << "not a member";
}

} // namespace

namespace {

std::vector<int> tag_types(struct mbuf *m)
{
	std::vector<int> v;
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next)
		v.push_back(t->m_tag_id);
	return v;
}

std::vector<std::vector<int>> sent_tags;
int capture_tags(ifd_t *ifd, struct mbuf *m)
{
	sent_tags.push_back(tag_types(m));
	return capture(ifd, m);
}

TEST_F(Lacp, CfmAndLfmReachTheirDaemons)
{
	ifd_t *d = edev("ge-0/0/5", 0x15);
	uint32_t idx = unit_of[d];
	uint32_t before[ETHOAM_NSTATS];
	memcpy(before, ethoamstat, sizeof before);
	ifq_init(&ethoam_cfm_intrq, "ethoam_cfm_intrq", 65000, 500);
	using namespace lacp_frames;
	// CFM on a VLAN unit: the prefix gives the 18-byte header and the unit.
	struct mbuf *m = frame(cfm_ccm, d);
	ASSERT_EQ(ethoam_cfm_recv_input(&m, 18, idx), 0);
	ASSERT_NE(m, nullptr);
	ifq_append(&ethoam_cfm_intrq, m);
	struct mbuf dummy = {};
	ethoam_cfm_softintr(&dummy);
	ASSERT_EQ(rawif_seen.size(), 1u);
	EXPECT_EQ(rawif_seen[0].type, 9);
	ASSERT_EQ(rawif_seen[0].bytes.size(), cfm_ccm.size() + 8);
	uint32_t w[2];
	memcpy(w, rawif_seen[0].bytes.data(), 8);
	EXPECT_EQ(w[0], 18u);
	EXPECT_EQ(w[1], idx);
	EXPECT_TRUE(std::equal(cfm_ccm.begin(), cfm_ccm.end(), rawif_seen[0].bytes.begin() + 8));
	EXPECT_EQ(ethoamstat[ETHOAM_CFM_RX] - before[ETHOAM_CFM_RX], 1u);
	EXPECT_EQ(ethoamstat[ETHOAM_CFM_DELIVERED] - before[ETHOAM_CFM_DELIVERED], 1u);

	// LFM and ESMC share a queue; a frame whose unit went away is dropped.
	rawif_seen.clear();
	slow_recv_dispatch(frame(lfm, d));
	slow_recv_dispatch(frame(esmc, d));
	struct mbuf *gone = frame(lfm, d);
	gone->m_pkthdr.rcvif = 4242;
	ifq_append(&ethoam_lfm_esmc_intrq, gone);
	ethoam_lfm_esmc_softintr(&dummy);
	ASSERT_EQ(rawif_seen.size(), 2u);
	EXPECT_EQ(rawif_seen[0].type, 8);
	EXPECT_EQ(rawif_seen[0].bytes, lfm);
	EXPECT_EQ(rawif_seen[1].type, 27);
	EXPECT_EQ(ethoamstat[ETHOAM_LFM_DELIVERED] - before[ETHOAM_LFM_DELIVERED], 1u);
	EXPECT_EQ(ethoamstat[ETHOAM_LFM_DROP] - before[ETHOAM_LFM_DROP], 1u);
	ifqflush(&ethoam_cfm_intrq);
}

// The CFM flood request as user space leaves it (tag 41: type, sub-type,
// three value bytes; tag 51; tag 80) turned into tag 40, each byte of the
// key typed from the text.
TEST_F(Lacp, CfmFloodRequestKeys)
{
	ifd_t *d = edev("ge-0/0/7", 0x17);
	auto *u = (ifl_t *)itable32_lookup(iftable[0], unit_of[d]);
	ASSERT_NE(u, nullptr);
	// The unit's family 50 names table 77, whose .local. unit has index 0x01020304.
	iff_t *bridge = fam(50);
	bridge->iff_table_id = 77;
	iff_add(u, bridge);
	static rtb_t table;
	table = {};
	table.rtb_id = 77;
	ASSERT_EQ(ift_insert(&rt_table_list[50], &table, 77), 0);
	patricia_root_init(&ifd_local.ifd_ifls, 0, 4, 0);
	ifl_t local{};
	local.ifl_subunit = 77;
	local.ifl_index = 0x01020304;
	ifl_add(&ifd_local, &local);
	struct wek_props_t *p = wek->wek_props;
	uint8_t features = p->l2_features[1];

	auto request = [&](uint16_t type, uint16_t sub, std::vector<uint8_t> v3, int t51, int t80) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		struct m_tag *t = m_tag_alloc(0, 41, 8, M_NOWAIT);
		uint8_t *b = (uint8_t *)m_tag_data(t);
		memset(b, 0, 8);
		memcpy(b, &type, 2);
		memcpy(b + 2, &sub, 2);
		memcpy(b + 4, v3.data(), 3);
		m_tag_prepend(m, t);
		for (auto [ty, v] : {std::pair{51, t51}, std::pair{80, t80}}) {
			if (v < 0)
				continue;
			struct m_tag *x = m_tag_alloc(0, ty, 2, M_NOWAIT);
			uint16_t w = (uint16_t)v;
			memcpy(m_tag_data(x), &w, 2);
			m_tag_prepend(m, x);
		}
		return m;
	};
	auto key_of = [](struct mbuf *m) {
		struct m_tag *t = m_tag_locate(m, 0, 40, nullptr);
		if (t == nullptr)
			return std::vector<uint8_t>{};
		auto *b = (const uint8_t *)m_tag_data(t);
		return std::vector<uint8_t>(b, b + t->m_tag_len);
	};

	// Type 1, sub-type 7, the platform feature bit: the 12-byte key.
	p->l2_features[1] = features | 0x4;
	struct mbuf *m = request(1, 7, {0xab, 0xcd, 0xef}, 0x1234, 0x177);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), 0);
	// 0xabcdef >> 5 = 0x55e6f: bytes 4-5 0x5e 0x6f, bits 16-18 (5) at the
	// top of byte 6; tag 80's low byte in byte 7; tag 51 in bytes 9-10.
	EXPECT_EQ(key_of(m), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x5e, 0x6f, 0xa0, 0x77, 0,
						   0x12, 0x34, 0}));
	EXPECT_NE(m->m_flags & 0x80, 0);
	EXPECT_EQ(m_tag_locate(m, 0, 41, nullptr), nullptr);
	EXPECT_EQ(m_tag_locate(m, 0, 80, nullptr), nullptr);
	m_freem(m);
	// Without tags 51 and 80: 0x8000 and 0.
	m = request(1, 7, {0, 0, 0x20}, -1, -1);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), 0);
	EXPECT_EQ(key_of(m), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0, 0x01, 0, 0, 0, 0x80, 0, 0}));
	m_freem(m);
	// Type 3 without family 40 follows type 1's rule.
	m = request(3, 7, {0, 0, 0x40}, -1, -1);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), 0);
	EXPECT_EQ(key_of(m).size(), 12u);
	m_freem(m);
	// Refusals: another sub-type, another type, no feature bit, no tag 41.
	for (auto [type, sub] : {std::pair{1, 6}, std::pair{1, 8}, std::pair{2, 7}, std::pair{4, 7},
				 std::pair{5, 7}, std::pair{0, 7}}) {
		m = request((uint16_t)type, (uint16_t)sub, {0, 0, 0}, -1, -1);
		EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), EOPNOTSUPP) << type << " " << sub;
		EXPECT_TRUE(key_of(m).empty());
		m_freem(m);
	}
	p->l2_features[1] = features & ~0x4;
	m = request(1, 7, {0, 0, 0}, -1, -1);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), EOPNOTSUPP) << "no feature bit";
	m_freem(m);
	m = m_gethdr(M_NOWAIT, MT_DATA);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), EOPNOTSUPP) << "no tag 41";
	m_freem(m);
	// Type 3 on a unit with family 40: the 8-byte record of the unit.
	iff_t *f40 = fam(40);
	iff_add(u, f40);
	m = request(3, 0, {0, 0, 0}, -1, 0x1ab);
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(m, u), 0);
	uint32_t ui = u->ifl_index;
	EXPECT_EQ(key_of(m), (std::vector<uint8_t>{(uint8_t)(ui >> 24), (uint8_t)(ui >> 16),
						   (uint8_t)(ui >> 8), (uint8_t)ui, 0xab, 0, 0, 0}));
	EXPECT_NE(m->m_flags & 0x80, 0);
	EXPECT_EQ(m_tag_locate(m, 0, 80, nullptr), nullptr);
	m_freem(m);

	p->l2_features[1] = features;
	iff_remove(f40);
	iff_remove(bridge);
	ifl_remove(&local);
	ift_remove(&rt_table_list[50], 77);
}

TEST_F(Lacp, OamOutputAndFloodRequests)
{
	ifd_t *d = edev("ge-0/0/6", 0x16);
	d->ifd_procs.devoutput = capture_tags;
	sent_tags.clear();
	uint32_t before[ETHOAM_NSTATS];
	memcpy(before, ethoamstat, sizeof before);
	using namespace lacp_frames;
	struct mbuf *m = frame(cfm_ccm, d);
	m->m_nh_word = unit_of[d];
	EXPECT_EQ(ethoam_cfm_proto_output(m), 0);
	ASSERT_EQ(sent_tags.size(), 1u);
	EXPECT_TRUE(sent_tags[0].empty()) << "no flood request, no flood tags";
	// A flood of type 5 is not supported: refused, freed, counted.
	m = frame(cfm_ccm, d);
	m->m_nh_word = unit_of[d];
	m->m_flags |= RAWIF_M_FLOOD;
	struct m_tag *t = m_tag_alloc(0, 41, 8, M_WAITOK);
	uint16_t type = 5;
	memset(m_tag_data(t), 0, 8);
	memcpy(m_tag_data(t), &type, 2);
	m_tag_prepend(m, t);
	EXPECT_EQ(ethoam_cfm_proto_output(m), EOPNOTSUPP);
	EXPECT_EQ(sent_tags.size(), 1u);
	EXPECT_EQ(ethoamstat[ETHOAM_CFM_FLOOD_FAIL] - before[ETHOAM_CFM_FLOOD_FAIL], 1u);
	// LFM output marks the frame and sends it; an unknown unit is ENOENT.
	m = frame(lfm, d);
	m->m_nh_word = unit_of[d];
	EXPECT_EQ(ethoam_lfm_proto_output(m), 0);
	ASSERT_EQ(sent_tags.size(), 2u);
	EXPECT_EQ(sent_tags[1], std::vector<int>{37});
	m = frame(lfm, d);
	m->m_nh_word = 4242;
	EXPECT_EQ(ethoam_lfm_proto_output(m), ENOENT);
	EXPECT_EQ(ethoam_lfm_proto_output(nullptr), ENOBUFS);
	// LACP from user space: tag 39, counted on the member's port.
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	struct agg_port *p = join(a, d, 0);
	m = frame(lacp_124, d);
	m->m_nh_word = unit_of[d];
	EXPECT_EQ(lacp_proto_output(m), 0);
	EXPECT_EQ(sent_tags.back(), std::vector<int>{39});
	EXPECT_EQ(p->ap_stats[AGG_ST_LACP_TX], 1u);
}

TEST_F(Lacp, AutoconfigurationQueueAndTags)
{
	ifd_t *d = edev("ge-0/0/7", 0x17);
	ifl_t *u = ifl_findnext(d, nullptr);
	ifq_init(&autoconf_intrq, "autoconf_intrq", 200000, 200);
	using namespace lacp_frames;
	u->ifl_flags |= 0x2;
	EXPECT_EQ(autoconf_input(d, u, frame(lfm, d)), 0);
	EXPECT_EQ(autoconf_intrq.ifq_count, 0u);
	u->ifl_flags &= ~0x2u;
	for (int i = 0; i < 200; i++) {
		struct mbuf *m = frame(lfm, d);
		if (i % 3 != 2)
			m_tag_prepend(m, m_tag_alloc(0, i % 3 == 0 ? 52 : 53, 0, M_WAITOK));
		ASSERT_EQ(autoconf_input(d, u, m), 0) << i;
	}
	EXPECT_EQ(autoconf_input(d, u, frame(lfm, d)), ENOBUFS) << "the 201st";
	struct mbuf dummy = {};
	// Untagged frames do not count towards the limit of a run.
	autoconfintr(&dummy);
	ASSERT_EQ(rawif_seen.size(), 51u);
	EXPECT_EQ(rawif_seen[0].type, 18);
	EXPECT_EQ(rawif_seen[1].type, 19);
	ifqflush(&autoconf_intrq);
}

// The start-up steps size both queues from their constants and register
// their handlers; each drain run takes as many frames as its knob says;
// autoconfiguration frames count on the unit's input counters; PTP output
// goes to the unit's device and counts only what the device took.
TEST_F(Lacp, AutoconfAndPtpQueuesKnobsAndOutput)
{
	autoconf_init(nullptr);
	ptp_init(nullptr);
	struct {
		struct ifqueue *q;
		u_int proto;
		const char *name;
		void (*handler)(struct mbuf *);
	} inits[] = {{&autoconf_intrq, 11, "autoconf", autoconfintr},
		     {&ptp_intrq, 24, "ptp", ptpintr}};
	for (auto &i : inits) {
		SCOPED_TRACE(i.name);
		EXPECT_EQ(i.q->ifq_maxcount, 200u);
		EXPECT_EQ(i.q->ifq_maxlen, 200000u);
		const struct netisr_proto *np = &netisr_proto[i.proto];
		ASSERT_NE(np->np_name, nullptr);
		EXPECT_STREQ(np->np_name, i.name);
		EXPECT_EQ(np->np_handler, i.handler);
		EXPECT_EQ(np->np_qlimit, 200u);
	}
	netisr_reset(); // the host has no netisr thread to hand frames to

	ifd_t *d = edev("ge-0/0/9", 0x19);
	ifl_t *u = ifl_findnext(d, nullptr);
	ASSERT_NE(u->ifl_stats, nullptr);
	auto *st = (uint64_t *)u->ifl_stats; // in bytes, out bytes, in packets, out packets
	using namespace lacp_frames;
	uint64_t before[4];
	memcpy(before, st, sizeof before);
	// The knobs, by name: their defaults, then smaller runs.
	kfix::sysctl_tree();
	auto knob = [](const char *name, int set) {
		int v = -1;
		size_t len = sizeof v;
		EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, set >= 0 ? &set : nullptr,
					      set >= 0 ? sizeof set : 0, nullptr, 0),
			  0)
		    << name;
		return v;
	};
	int saved_ac = knob("net.autoconf.autoconf_max_intr_pkts", 3);
	int saved_ptp = knob("net.link.ether.ptp_max_intr_pkts", 2);
	EXPECT_EQ(saved_ac, 50);
	EXPECT_EQ(saved_ptp, 500);
	for (int i = 0; i < 10; i++) {
		struct mbuf *m = frame(lfm, d);
		m_tag_prepend(m, m_tag_alloc(0, 52, 0, M_WAITOK));
		ASSERT_EQ(autoconf_input(d, u, m), 0);
		ifq_append(&ptp_intrq, frame(ptp_eth, d));
	}
	EXPECT_EQ(st[0] - before[0], 10 * lfm.size());
	EXPECT_EQ(st[2] - before[2], 10u);
	EXPECT_EQ(st[1], before[1]);
	EXPECT_EQ(st[3], before[3]);
	// A run stops after one frame more than its knob, and leaves the
	// rest to the net daemon. The frames go up without the tag that
	// diverted them.
	struct mbuf dummy = {};
	netratelimit = 0;
	autoconfintr(&dummy);
	ASSERT_EQ(rawif_seen.size(), 4u);
	for (auto &r : rawif_seen)
		EXPECT_EQ(r.tags, nullptr);
	EXPECT_EQ(autoconf_intrq.ifq_count, 6u);
	EXPECT_TRUE(netratelimit & (1u << 11));
	ptpintr(&dummy);
	EXPECT_EQ(ptp_intrq.ifq_count, 7u);
	EXPECT_TRUE(netratelimit & (1u << 24));
	knob("net.autoconf.autoconf_max_intr_pkts", saved_ac);
	knob("net.link.ether.ptp_max_intr_pkts", saved_ptp);
	ifqflush(&autoconf_intrq);
	ifqflush(&ptp_intrq);
	netratelimit = 0;

	// Only the unit's flag 0x2 and the device's flag 0x2 drop a frame;
	// the byte limit counts as the packet limit does.
	struct {
		uint32_t ifl_flags, ifd_flags;
		bool queued;
	} flags[] = {{0x2, 0, false}, {0, 0x2, false}, {0x1, 0, true}, {0, 0x1, true},
		     {0x4, 0x4, true}};
	for (auto &f : flags) {
		uint32_t was_l = u->ifl_flags, was_d = d->ifd_flags;
		u->ifl_flags |= f.ifl_flags;
		d->ifd_flags |= f.ifd_flags;
		EXPECT_EQ(autoconf_input(d, u, frame(lfm, d)), 0);
		EXPECT_EQ(autoconf_intrq.ifq_count, f.queued ? 1u : 0u)
		    << f.ifl_flags << "/" << f.ifd_flags;
		u->ifl_flags = was_l;
		d->ifd_flags = was_d;
		ifqflush(&autoconf_intrq);
	}
	std::vector<uint8_t> big(1250, 0x5a);
	for (int i = 0; i < 160; i++) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 0;
		ASSERT_EQ(m_append(m, (int)big.size(), (const char *)big.data()), 1);
		ASSERT_EQ(autoconf_input(d, u, m), 0) << i;
	}
	EXPECT_EQ(autoconf_intrq.ifq_len, 200000u);
	EXPECT_EQ(autoconf_input(d, u, frame(lfm, d)), ENOBUFS) << "200000 bytes queued";
	ifqflush(&autoconf_intrq);

	// Output: sent and counted; a device error is returned and counts
	// nothing; no unit, no device output or no packet are refused.
	memcpy(before, st, sizeof before);
	struct mbuf *m = frame(ptp_eth, d);
	m->m_nh_word = unit_of[d];
	size_t n = wires[d].sent.size();
	EXPECT_EQ(ptp_proto_output(m), 0);
	ASSERT_EQ(wires[d].sent.size(), n + 1);
	EXPECT_EQ(wires[d].sent.back(), ptp_eth);
	EXPECT_EQ(st[1] - before[1], ptp_eth.size());
	EXPECT_EQ(st[3] - before[3], 1u);
	EXPECT_EQ(st[0], before[0]);
	EXPECT_EQ(st[2], before[2]);
	d->ifd_procs.devoutput = [](ifd_t *, struct mbuf *f) {
		m_freem(f);
		return EIO;
	};
	m = frame(ptp_eth, d);
	m->m_nh_word = unit_of[d];
	EXPECT_EQ(ptp_proto_output(m), EIO);
	EXPECT_EQ(st[3] - before[3], 1u);
	EXPECT_EQ(st[1] - before[1], ptp_eth.size());
	d->ifd_procs.devoutput = nullptr;
	m = frame(ptp_eth, d);
	m->m_nh_word = unit_of[d];
	EXPECT_EQ(ptp_proto_output(m), ENOENT);
	d->ifd_procs.devoutput = capture;
	fake::console.clear();
	m = frame(ptp_eth, d);
	m->m_nh_word = 4242;
	EXPECT_EQ(ptp_proto_output(m), ENOENT);
	EXPECT_NE(fake::console.find("ptp_proto_output: Invalid ifl index 4242\n"),
		  std::string::npos) << fake::console;
	EXPECT_EQ(ptp_proto_output(nullptr), ENOBUFS);
	EXPECT_EQ(wires[d].sent.size(), n + 1);
}

TEST_F(Lacp, PtpCookieMovesIntoATag)
{
	ifd_t *d = edev("ge-0/0/8", 0x18);
	using namespace lacp_frames;
	struct mbuf *m = frame(ptp_eth, d);
	ASSERT_EQ(ptp_cookie_in_mbuf(m), 0);
	struct m_tag *t = m_tag_locate(m, 0, PTP_COOKIE_TAG, nullptr);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->m_tag_len, PTP_COOKIE_LEN);
	EXPECT_TRUE(std::equal(ptp_eth.begin() + 14, ptp_eth.begin() + 32,
			       (const uint8_t *)m_tag_data(t)));
	// A second pass (a frame wrapped twice) reuses the tag.
	std::vector<uint8_t> again(ptp_eth.begin(), ptp_eth.begin() + 14);
	std::vector<uint8_t> rest = bytes_of(m);
	again.insert(again.end(), rest.begin(), rest.end());
	struct mbuf *m2 = frame(again, d);
	m_tag_prepend(m2, m_tag_copy(t, M_WAITOK));
	ASSERT_EQ(ptp_cookie_in_mbuf(m2), 0);
	EXPECT_EQ(tag_types(m2), std::vector<int>{PTP_COOKIE_TAG});
	EXPECT_EQ(bytes_of(m2).size(), ptp_eth.size() - 14);
	m_freem(m);
	m_freem(m2);
	// Shorter than header and cookie: dropped and counted, nothing read.
	uint32_t shorts = ptp_short_drops;
	EXPECT_EQ(ptp_input_process(frame(ptp_short, d)), EINVAL);
	EXPECT_EQ(ptp_short_drops - shorts, 1u);
	EXPECT_EQ(ptp_input_process(frame(ipv6_type, d)), 0);
	d->ifd_flags |= 0x1;
	EXPECT_EQ(ptp_input(d, frame(ptp_eth, d)), EINVAL);
	EXPECT_EQ(ptp_input(d, nullptr), EINVAL);
}

} // namespace

namespace {

struct cfg_seen {
	int op = 0;
	std::vector<uint8_t> mac;
	uint32_t flags = 0, word = 0;
} cfg;

int record_cfg(ifd_t *, int op, void *req)
{
	cfg.op = op;
	struct raw_req {
		const void *media;
		const uint8_t *sdl;
		uint32_t word;
		uint8_t pad[8];
		void *reserved;
		uint32_t flags;
	};
	auto *r = (const raw_req *)req;
	// The record: 18 bytes, family 18, six address bytes after the header.
	EXPECT_EQ(r->sdl[0], 18);
	EXPECT_EQ(r->sdl[1], 18);
	EXPECT_EQ(r->sdl[10], 6);
	cfg.mac.assign(r->sdl + 12, r->sdl + 18);
	cfg.flags = r->flags;
	cfg.word = r->word;
	EXPECT_EQ(r->reserved, nullptr);
	return 0;
}

TEST_F(Lacp, MemberTakesTheAggregatesAddress)
{
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	EXPECT_EQ(ae_update_cifd_macaddr(a, m), 0) << "no configuration slot";
	m->ifd_procs.ifdconfig = record_cfg;
	m->ifd_flags = 0xffffffffu;
	m->ifd_cfg_word = 0x77;
	cfg = {};
	EXPECT_EQ(ae_update_cifd_macaddr(a, m), 0);
	EXPECT_EQ(cfg.op, 2);
	EXPECT_EQ(cfg.mac, (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x10}));
	EXPECT_EQ(cfg.flags, 0xe680af06u);
	EXPECT_EQ(cfg.word, 0x77u);
	m->ifd_flags = 0;
}

} // namespace

namespace {

// One side turns to the slow rate: its current-while restarts at 90 s,
// and the other side, seeing a long timeout, sends every 30 s.
TEST_F(Lacp, SlowRateOnOneSide)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *b = aggregate("ae1", 0x20, LACP_MODE_ACTIVE, 9);
	ifd_t *a1 = edev("ge-0/0/1", 0x11), *b1 = edev("ge-1/0/1", 0x21);
	wires[a1].peer = b1;
	wires[b1].peer = a1;
	struct agg_port *pa = join(a, a1, 0), *pb = join(b, b1, 0);
	run(5 * hz);
	ASSERT_EQ(pb->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	struct lacp_aggr_cfg slow = {LACP_MODE_ACTIVE, LACP_RATE_SLOW, 9};
	lacp_process_aggr_event(pb, &slow);
	EXPECT_EQ(pb->ap_actor_oper_state & LACP_STATE_TIMEOUT, 0);
	ASSERT_TRUE(pb->ap_cw_running);
	EXPECT_EQ(pb->ap_cw_timer.callout->c_time - ticks, 90 * hz);
	run(3 * hz);
	EXPECT_EQ(pa->ap_partner_oper.lp_state & LACP_STATE_TIMEOUT, 0);
	EXPECT_EQ(pa->ap_per_state, (uint32_t)LACP_PER_SLOW);
	size_t n = wires[a1].sent.size();
	run(20 * hz);
	EXPECT_LE(wires[a1].sent.size() - n, 1u) << "slow periodic: none or one in 20 s";
	EXPECT_EQ(pa->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	EXPECT_EQ(pb->ap_mux_state, (uint32_t)LACP_MUX_COLL_DIST);
	// The member goes down: a port event takes it out of the aggregate.
	a1->ifd_flags |= IFD_F_HARDDOWN;
	lacp_process_port_event(pa);
	EXPECT_EQ(pa->ap_rx_state, (uint32_t)LACP_RX_PORT_DISABLED);
	EXPECT_EQ(pa->ap_mux_state, (uint32_t)LACP_MUX_DETACHED);
	EXPECT_EQ(a->ifd_agg_ext->ae_selected, 0u);
	a1->ifd_flags &= ~(uint32_t)IFD_F_HARDDOWN;
}

} // namespace

namespace {

struct m_tag *flood_tag(uint16_t type, uint16_t sub, uint32_t value24)
{
	struct m_tag *t = m_tag_alloc(0, 41, 8, M_WAITOK);
	auto *p = (uint8_t *)m_tag_data(t);
	memset(p, 0, 8);
	memcpy(p, &type, 2);
	memcpy(p + 2, &sub, 2);
	p[4] = (uint8_t)(value24 >> 16);
	p[5] = (uint8_t)(value24 >> 8);
	p[6] = (uint8_t)value24;
	return t;
}

// Flood type 3 on a unit with family 40: a tag 40 naming the unit, the
// port byte from tag 80, and tag 38 for the forwarding path.
TEST_F(Lacp, CfmFloodOverABridgedUnit)
{
	ifd_t *d = edev("ge-0/0/9", 0x19);
	d->ifd_procs.devoutput = capture_tags;
	sent_tags.clear();
	ifl_t *u = ifl_findnext(d, nullptr);
	ASSERT_EQ(iff_attach(u, fam(40)), 0);
	uint32_t before[ETHOAM_NSTATS];
	memcpy(before, ethoamstat, sizeof before);
	struct mbuf *m = frame(lacp_frames::cfm_ccm, d);
	m->m_nh_word = u->ifl_index;
	m->m_flags |= RAWIF_M_FLOOD;
	m_tag_prepend(m, flood_tag(3, 0, 0));
	struct m_tag *t80 = m_tag_alloc(0, 80, 2, M_WAITOK);
	uint16_t port = 0x1234;
	memcpy(m_tag_data(t80), &port, 2);
	m_tag_prepend(m, t80);
	// Capture the tag 40 payload before the frame goes.
	struct mbuf *probe = m;
	EXPECT_EQ(etheroam_cfm_prepare_flood_request(probe, u), 0);
	struct m_tag *t40 = m_tag_locate(probe, 0, 40, nullptr);
	ASSERT_NE(t40, nullptr);
	const auto *k = (const uint8_t *)m_tag_data(t40);
	EXPECT_EQ((uint32_t)k[0] << 24 | k[1] << 16 | k[2] << 8 | k[3], u->ifl_index);
	EXPECT_EQ(k[4], 0x34);
	EXPECT_EQ(m_tag_locate(probe, 0, 41, nullptr), nullptr);
	EXPECT_EQ(m_tag_locate(probe, 0, 80, nullptr), nullptr);
	EXPECT_NE(probe->m_flags & 0x80, 0);
	// The same request through the output: flood counted, tag 38 added.
	m_tag_delete(probe, t40);
	m_tag_prepend(probe, flood_tag(3, 0, 0));
	EXPECT_EQ(ethoam_cfm_proto_output(probe), 0);
	ASSERT_EQ(sent_tags.size(), 1u);
	EXPECT_NE(std::find(sent_tags[0].begin(), sent_tags[0].end(), 38), sent_tags[0].end());
	EXPECT_NE(std::find(sent_tags[0].begin(), sent_tags[0].end(), 40), sent_tags[0].end());
	EXPECT_EQ(ethoamstat[ETHOAM_CFM_FLOOD] - before[ETHOAM_CFM_FLOOD], 1u);
	// Type 1 needs the platform's flood feature (or its simulation).
	m = frame(lacp_frames::cfm_ccm, d);
	m->m_nh_word = u->ifl_index;
	m->m_flags |= RAWIF_M_FLOOD;
	m_tag_prepend(m, flood_tag(1, 7, 0x123456));
	EXPECT_EQ(ethoam_cfm_proto_output(m), EOPNOTSUPP);
	EXPECT_EQ(ethoamstat[ETHOAM_CFM_FLOOD_FAIL] - before[ETHOAM_CFM_FLOOD_FAIL], 1u);
	iff_detach(u->ifl_iffs);
}

} // namespace

// Selection: the reference port is the first other enabled
// port not DETACHED; a port joins it only with the same keys, partner
// system and the aggregation bits on both.
TEST_F(Lacp, ReferencePortDecidesSelection)
{
	lacp_in_userspace = 1;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m0 = edev("ge-0/0/0", 0x11), *m1 = edev("ge-0/0/1", 0x12), *m2 = edev("ge-0/0/2", 0x13);
	struct agg_port *p0 = join(a, m0, 0), *p1 = join(a, m1, 1), *p2 = join(a, m2, 2);
	ASSERT_TRUE(p0 && p1 && p2);
	const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x99};
	for (struct agg_port *p : {p0, p1, p2}) {
		p->ap_port_enabled = 1;
		p->ap_mux_state = LACP_MUX_DETACHED;
		p->ap_actor_oper_key = 5;
		p->ap_actor_oper_state |= LACP_STATE_AGGREGATION;
		p->ap_partner_oper.lp_key = 9;
		p->ap_partner_oper.lp_state |= LACP_STATE_AGGREGATION;
		memcpy(p->ap_partner_oper.lp_sys, peer, 6);
		p->ap_ntt = 0;
	}
	// Nobody past DETACHED: no reference, the port is selectable.
	EXPECT_EQ(get_first_child_port(p2), nullptr);
	EXPECT_TRUE(lacp_mux_can_we_select_port(p2));
	EXPECT_EQ(p2->ap_ntt, 1);
	// p1 attached: it is the reference for p0 and p2, not for itself.
	p1->ap_mux_state = LACP_MUX_ATTACHED;
	EXPECT_EQ(get_first_child_port(p2), p1);
	EXPECT_EQ(get_first_child_port(p0), p1);
	EXPECT_EQ(get_first_child_port(p1), nullptr);
	// A disabled port is skipped.
	p0->ap_mux_state = LACP_MUX_COLL_DIST;
	p0->ap_port_enabled = 0;
	EXPECT_EQ(get_first_child_port(p2), p1);
	p0->ap_port_enabled = 1;
	EXPECT_EQ(get_first_child_port(p2), p0);
	EXPECT_TRUE(lacp_mux_can_we_select_port(p2));
	// Each mismatch refuses, and sets no NTT.
	auto refuses = [&](auto change, auto undo) {
		p2->ap_ntt = 0;
		change();
		bool sel = lacp_mux_can_we_select_port(p2);
		undo();
		return !sel && p2->ap_ntt == 0;
	};
	EXPECT_TRUE(refuses([&] { p2->ap_partner_oper.lp_key = 10; }, [&] { p2->ap_partner_oper.lp_key = 9; }));
	EXPECT_TRUE(refuses([&] { p2->ap_actor_oper_key = 6; }, [&] { p2->ap_actor_oper_key = 5; }));
	EXPECT_TRUE(refuses([&] { p2->ap_partner_oper.lp_sys[5] = 0x98; },
			    [&] { p2->ap_partner_oper.lp_sys[5] = 0x99; }));
	EXPECT_TRUE(refuses([&] { p0->ap_actor_oper_state &= ~LACP_STATE_AGGREGATION; },
			    [&] { p0->ap_actor_oper_state |= LACP_STATE_AGGREGATION; }));
	EXPECT_TRUE(refuses([&] { p2->ap_partner_oper.lp_state &= ~LACP_STATE_AGGREGATION; },
			    [&] { p2->ap_partner_oper.lp_state |= LACP_STATE_AGGREGATION; }));
	// Loopback: the partner is this system with our own key.
	EXPECT_TRUE(refuses(
		[&] {
			memcpy(p2->ap_partner_oper.lp_sys, lacp_system_vars.ls_mac, 6);
			p2->ap_partner_oper.lp_key = 5;
			p0->ap_mux_state = LACP_MUX_DETACHED;
			p1->ap_mux_state = LACP_MUX_DETACHED;
		},
		[&] {}));
}

// The bundle name lives in the container family of an aggregate unit, not in
// any other family, and a plain Ethernet unit has none.
TEST_F(Lacp, BundleNameOfContainerFamilies)
{
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *plain = edev("ge-0/0/3", 0x13);
	ifl_t *al = ifl_findnext(a, nullptr), *pl = ifl_findnext(plain, nullptr);
	ASSERT_NE(al, nullptr);
	ASSERT_NE(pl, nullptr);

	struct agg_family_ext ext = {};
	strcpy(ext.afe_bundle, "bundle-ae0");
	ext.afe_byte = 0x5a;
	auto with_family = [&](ifl_t *ifl, uint8_t af, auto check) {
		iff_t f = {};
		f.iff_af = af;
		f.iff_ifl = ifl;
		f.iff_ext = &ext;
		iff_t *saved = ifl->ifl_iffs;
		ifl->ifl_iffs = &f;
		check(&f);
		ifl->ifl_iffs = saved;
	};
	for (uint8_t af : {45, 46, 52, 59, 62, 72})
		with_family(al, af, [&](iff_t *f) {
			uint8_t b = 0;
			EXPECT_STREQ(agg_get_bundle_name_iff(f, &b), "bundle-ae0") << int(af);
			EXPECT_EQ(b, 0x5a) << int(af);
			b = 0;
			EXPECT_STREQ(agg_get_bundle_name(al, &b), "bundle-ae0") << int(af);
			EXPECT_EQ(b, 0x5a) << int(af);
		});
	for (uint8_t af : {2, 43, 44, 49, 60})
		with_family(al, af, [&](iff_t *f) {
			uint8_t b = 7;
			EXPECT_EQ(agg_get_bundle_name_iff(f, &b), nullptr) << int(af);
			EXPECT_EQ(agg_get_bundle_name(al, &b), nullptr) << int(af);
			EXPECT_EQ(b, 7) << int(af);
		});
	EXPECT_EQ(agg_get_bundle_name(pl, nullptr), nullptr);
	// A container family without its record names nothing.
	with_family(al, 59, [&](iff_t *f) {
		f->iff_ext = nullptr;
		EXPECT_EQ(agg_get_bundle_name_iff(f, nullptr), nullptr);
		EXPECT_EQ(agg_get_bundle_name(al, nullptr), nullptr);
	});
	ext.afe_bundle[0] = 0;
	with_family(al, 59, [&](iff_t *f) { EXPECT_EQ(agg_get_bundle_name_iff(f, nullptr), nullptr); });
	EXPECT_EQ(agg_get_bundle_name(nullptr, nullptr), nullptr);
	EXPECT_EQ(agg_get_bundle_name_iff(nullptr, nullptr), nullptr);
}

// The values a port starts with, the EXPIRED state's actions, which
// differences in a PDU's view of the actor ask for a transmission, and
// the state a daemon pushes in user-space mode (its flags word forced to
// copy the states too). Values typed from the protocol's description.
TEST_F(Lacp, PortDefaultsExpiredActionsNttAndPushedStates)
{
	lacp_in_userspace = 0;
	ifd_t *a = aggregate("ae0", 0x10, LACP_MODE_ACTIVE, 5);
	ifd_t *m = edev("ge-0/0/1", 0x11);
	struct agg_port *p = join(a, m, 2);
	EXPECT_EQ(p->ap_actor_admin_state, 0x44 | LACP_STATE_TIMEOUT | LACP_STATE_ACTIVITY)
	    << "0x44, then the fast, active configuration";
	EXPECT_EQ(p->ap_actor_admin_key, 5);
	EXPECT_EQ(p->ap_actor_port, 3);
	EXPECT_EQ(p->ap_actor_port_pri, 0x80);
	const struct lacp_peer &pa = p->ap_partner_admin;
	EXPECT_EQ(pa.lp_sys_pri, 1);
	EXPECT_EQ(pa.lp_key, 5);
	EXPECT_EQ(pa.lp_port, 3);
	EXPECT_EQ(pa.lp_port_pri, 1);
	EXPECT_EQ(pa.lp_state, 0x46);
	EXPECT_EQ(memcmp(pa.lp_sys, "\0\0\0\0\0\0", 6), 0);

	// EXPIRED: the partner out of sync with a short timeout, the actor
	// expired, current-while running.
	poke(p, LACP_RX_EXPIRED, LACP_MUX_DETACHED, LACP_PER_NO_PERIODIC);
	p->ap_partner_oper.lp_state = LACP_STATE_SYNC;
	p->ap_actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
	process_recv_states(p, nullptr);
	EXPECT_EQ(p->ap_partner_oper.lp_state, LACP_STATE_TIMEOUT);
	EXPECT_NE(p->ap_actor_oper_state & LACP_STATE_EXPIRED, 0);
	EXPECT_TRUE(p->ap_cw_running);
	lacp_cleanup(p);

	// NTT: the PDU's partner fields against the actor; of the state only
	// activity, timeout and aggregation count.
	struct lacpdu pdu = {};
	uint8_t *v = pdu.lu_partner;
	auto fill = [&](uint8_t state) {
		v[0] = 0x80, v[1] = 0x00;
		memcpy(v + 2, lacp_system_vars.ls_mac, 6);
		v[8] = 0, v[9] = 5;
		v[10] = 0, v[11] = 0x80;
		v[12] = 0, v[13] = 3;
		v[14] = state;
	};
	struct {
		uint8_t flip;
		int ntt;
	} rows[] = {{0, 0}, {LACP_STATE_SYNC, 0}, {LACP_STATE_COLLECTING, 0},
		    {LACP_STATE_DEFAULTED, 0}, {LACP_STATE_ACTIVITY, 1}, {LACP_STATE_TIMEOUT, 1},
		    {LACP_STATE_AGGREGATION, 1}};
	for (const auto &r : rows) {
		SCOPED_TRACE(+r.flip);
		fill((uint8_t)(p->ap_actor_oper_state ^ r.flip));
		p->ap_ntt = 0;
		update_ntt(p, &pdu);
		EXPECT_EQ(p->ap_ntt, r.ntt);
	}
	fill(p->ap_actor_oper_state);
	v[13] = 4;
	p->ap_ntt = 0;
	update_ntt(p, &pdu);
	EXPECT_EQ(p->ap_ntt, 1) << "another port number";

	// User space: the record's machine states are taken even when its
	// flags ask for nothing.
	lacp_in_userspace = 1;
	struct lacp_state_rec s = {};
	s.sr_mode = LACP_MODE_ACTIVE;
	s.sr_flags = 0;
	s.sr_actor_state = 0x0d;
	s.sr_partner_state = 0x0f;
	s.sr_rx_state = LACP_RX_DEFAULTED;
	s.sr_mux_state = LACP_MUX_ATTACHED;
	s.sr_per_state = LACP_PER_SLOW;
	lacp_update_slave_state(m, &s);
	EXPECT_EQ(p->ap_rx_state, (uint32_t)LACP_RX_DEFAULTED);
	EXPECT_EQ(p->ap_mux_state, (uint32_t)LACP_MUX_ATTACHED);
	EXPECT_EQ(p->ap_per_state, (uint32_t)LACP_PER_SLOW);
	EXPECT_EQ(p->ap_actor_oper_state, 0x0d);
	EXPECT_EQ(p->ap_partner_oper.lp_state, 0x0f);
}
