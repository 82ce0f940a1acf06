// Ethernet input over test devices (frames from ether_frames.py), the
// VLAN-id tree against a std::map model, unit configuration, and the
// loopback device's operations.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ether_frames.h"
#include "lacp_frames.h"
#include "fake_kmem.h"
#include "if_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "mbuf_fixture.h"
#include "net/link/if_agg.h"
#include "net/link/if_ae_type.h"
#include "net/link/if_ether.h"
#include "net/link/if_i802.h"
#include "net/link/if_loop.h"
#include "net/if/if_stack.h"
#include "net/if/if_sul.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh.h"
#include "net/link/netisr.h"
#include "net/route/rt_table.h"
#include "netinet/in_ether.h"
#include "netinet/ip_output.h"
#include "net/if/if_info.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_ifmsg.h"
#include "idl/idl_gen.h"
#include "net/lookup/ift.h"
#include "sys/endian.h"
#include "sys/mbuf.h"

MALLOC_DECLARE(M_IFMADDR);
MALLOC_DECLARE(M_RNODE);

namespace {

struct seen_rec {
	std::string who;
	uint32_t rcvif;
	int len;
	uint32_t flags;
	std::vector<uint8_t> tag54;
	std::vector<uint8_t> bytes;  // the whole packet
	std::vector<int> tags;       // types, in list order
	std::vector<uint8_t> tag93;  // a time-stamp cookie
};
std::vector<seen_rec> seen;

void record(const char *who, struct mbuf *m)
{
	seen_rec r{who, m->m_pkthdr.rcvif, m->m_pkthdr.len, m->m_flags, {}, {}, {}, {}};
	if (struct m_tag *t = m_tag_locate(m, 0, 54, nullptr))
		r.tag54.assign((uint8_t *)m_tag_data(t), (uint8_t *)m_tag_data(t) + 6);
	r.bytes.resize((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)r.bytes.data());
	for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_next) {
		r.tags.push_back(t->m_tag_id);
		if (t->m_tag_id == 93)
			r.tag93.assign((uint8_t *)m_tag_data(t), (uint8_t *)m_tag_data(t) + t->m_tag_len);
	}
	seen.push_back(r);
	m_freem(m);
}

} // namespace

extern "C" int ip_recv_input(struct mbuf *m)
{
	record("ip", m);
	return 0;
}
extern "C" int i802_3_slow_recv_input(struct mbuf *m)
{
	record("slow", m);
	return 0;
}

namespace {

int accept_unit(const char *, uint32_t) { return 1; }

struct vtag_rec : ether_vlan_tag {
	explicit vtag_rec(uint16_t outer, uint16_t inner = ETHER_VID_NONE, uint16_t ntags = 1,
			  uint8_t len = sizeof(ether_vlan_tag))
	    : ether_vlan_tag{}
	{
		vt_len = len;
		vt_outer_vid = __builtin_bswap16(outer);
		vt_inner_vid = __builtin_bswap16(inner);
		vt_outer_tpid = vt_inner_tpid = __builtin_bswap16(0x8100);
		vt_ntags = __builtin_bswap16(ntags);
	}
};

class Ether : public iffix::Objects {
protected:
	void SetUp() override
	{
		iffix::Objects::SetUp();
		kfix::mbufs();
		netisr_reset();
		ifq_init(&arpintrq, "arpintrq", 65000, 500);
		ifq_init(&tnpintrq, "tnpintrq", 65000, 500);
		ifq_init(&ethoam_cfm_intrq, "ethoam_cfm_intrq", 65000, 500);
		seen.clear();
		wek->wek_props->ifl_unit_perm_hook = accept_unit;
		mbufs0 = mbstat.m_mbufs;
	}
	u_int mbufs0 = 0;
	void TearDown() override
	{
		for (auto &d : devs) {
			ifd_t *ifd = d.get();
			while (ifl_t *l = ifl_findnext(ifd, nullptr)) {
				while (iff_t *f = l->ifl_iffs)
					iff_detach(f);
				ASSERT_EQ(ether_iflconfig(ifd, l, 3, &req0(), nullptr), 0);
			}
			if (auto *f = (struct i802_filter *)ifd->ifd_i802_filter) {
				i802_filter_free(f);
				free(f, M_IFMADDR);
				ifd->ifd_i802_filter = nullptr;
			}
		}
		ifqflush(&arpintrq);
		ifqflush(&tnpintrq);
		ifqflush(&ethoam_cfm_intrq);
		EXPECT_EQ(mbstat.m_mbufs, mbufs0) << "mbufs left";
		wek->wek_props->ifl_unit_perm_hook = nullptr;
		iffix::Objects::TearDown();
	}
	static struct ether_ifl_req &req0()
	{
		static struct ether_ifl_req r;
		r = {};
		return r;
	}
	ifd_t *edev(const char *name, uint16_t port = 0)
	{
		ifd_t *d = dev(name, port);
		EXPECT_EQ(ether_ifattach(d), 0);
		return d;
	}
	ifl_t *eunit(ifd_t *d, uint32_t unit, const ether_vlan_tag *tag = nullptr, int want = 0)
	{
		struct ether_ifl_req r = {};
		r.er_unit = unit;
		r.er_tag = tag;
		r.er_index = 0;
		ifl_t *out = nullptr;
		EXPECT_EQ(ether_iflconfig(d, nullptr, 1, &r, &out), want) << unit;
		return out;
	}
	iff_t *family(ifl_t *l, uint8_t af)
	{
		iff_t *f = fam(af);
		EXPECT_EQ(iff_attach(l, f), 0);
		return f;
	}
	static struct mbuf *frame(const std::vector<uint8_t> &bytes, uint32_t hint = 0)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		struct mbuf *top = m;
		size_t off = 0;
		// Two pieces, so reads across the first mbuf's end show up.
		size_t first = bytes.size() < 9 ? bytes.size() : 9;
		memcpy(m->m_data, bytes.data(), first);
		m->m_len = (int)first;
		off = first;
		if (off < bytes.size()) {
			struct mbuf *n = m_get(M_WAITOK, MT_DATA);
			memcpy(n->m_data, bytes.data() + off, bytes.size() - off);
			n->m_len = (int)(bytes.size() - off);
			m->m_next = n;
		}
		top->m_pkthdr.len = (int)bytes.size();
		top->m_pkthdr.rcvif = hint;
		return top;
	}
};

struct input_row {
	const char *what;
	const std::vector<uint8_t> *frame;
	int result;
	const char *consumer;   // "" none
	int noproto, no_ifl, bad_tag, arpq;
};

TEST_F(Ether, InputOnAnUntaggedDevice)
{
	ifd_t *d = edev("ge-0/0/0");
	ifl_t *u0 = eunit(d, 0);
	ASSERT_NE(u0, nullptr);
	family(u0, 2);
	using namespace ether_frames;
	input_row rows[] = {
	    {"ipv4", &untagged_ip, 0, "ip", 0, 0, 0, 0},
	    {"group ipv4", &untagged_ip_group, 0, "ip", 0, 0, 0, 0},
	    {"igmp from 0", &igmp_src0, 0, "ip", 0, 0, 0, 0},
	    {"tag on untagged", &tagged_on_untagged, 0, "", 0, 0, 1, 0},
	    {"802.3 length 64", &len_8023, 0, "", 1, 0, 0, 0},
	    {"802.3 length 1500", &len_1500, 0, "", 1, 0, 0, 0},
	    {"type 0x8870", &type_8870, 0, "", 1, 0, 0, 0},
	    {"unknown type", &unknown_type, 0, "", 1, 0, 0, 0},
	    {"arp", &arp, 0, "", 0, 0, 0, 1},
	    {"tnp without family 38", &tnp, 0, "", 1, 0, 0, 0},
	    {"vccp without its queue", &vccp, 0, "", 1, 0, 0, 0},
	    {"10-byte frame", &short_10, 0, "", 1, 0, 0, 0},
	    {"ip header cut short", &short_ip_hdr, 0, "", 1, 0, 0, 0},
	    {"lacp untagged", &lacp, 0, "slow", 0, 0, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		seen.clear();
		uint64_t np = IFD_IN_NOPROTO(d), ni = IFD_IN_NO_IFL(d), bt = IFD_IN_BAD_TAG(d);
		uint32_t aq = arpintrq.ifq_count;
		EXPECT_EQ(ether_input(d, frame(*r.frame)), r.result);
		EXPECT_EQ(IFD_IN_NOPROTO(d) - np, (uint64_t)r.noproto);
		EXPECT_EQ(IFD_IN_NO_IFL(d) - ni, (uint64_t)r.no_ifl);
		EXPECT_EQ(IFD_IN_BAD_TAG(d) - bt, (uint64_t)r.bad_tag);
		EXPECT_EQ(arpintrq.ifq_count - aq, (uint32_t)r.arpq);
		if (*r.consumer == '\0') {
			EXPECT_TRUE(seen.empty());
			continue;
		}
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].who, r.consumer);
		EXPECT_EQ(seen[0].rcvif, u0->ifl_index);
	}
	// IPv4 arrives without its link header; the group bit is marked; the
	// IGMP sender's MAC rides along.
	seen.clear();
	ether_input(d, frame(ether_frames::untagged_ip_group));
	ether_input(d, frame(ether_frames::igmp_src0));
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].len, (int)ether_frames::untagged_ip_group.size() - 14);
	EXPECT_TRUE(seen[0].flags & M_GROUPADDR);
	EXPECT_EQ(seen[1].tag54, std::vector<uint8_t>({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
	// The unit's counters.
	auto *st = (uint64_t *)u0->ifl_stats;
	EXPECT_GT(st[2], 0u);
	// A hinted frame, and a device that is down.
	seen.clear();
	EXPECT_EQ(ether_input(d, frame(ether_frames::untagged_ip, u0->ifl_index)), 0);
	EXPECT_EQ(seen.size(), 1u);
	d->ifd_flags |= 1;
	EXPECT_EQ(ether_input(d, frame(ether_frames::untagged_ip)), 0);
	EXPECT_EQ(seen.size(), 1u);
	d->ifd_flags &= ~1u;
}

TEST_F(Ether, InputOnATaggedDevice)
{
	ifd_t *d = edev("ge-0/0/1");
	vtag_rec none(ETHER_VID_NONE), v100(100, ETHER_VID_NONE);
	ifl_t *special = eunit(d, ETHER_UNIT_SPECIAL, &none);
	ifl_t *u = eunit(d, 5, &v100);
	ASSERT_NE(u, nullptr);
	ASSERT_NE(special, nullptr);
	EXPECT_EQ(d->ifd_media.ifm_hdrlen, 18);
	EXPECT_EQ(u->ifl_type, IFL_TYPE_ETHER_VLAN);
	family(u, 2);
	using namespace ether_frames;
	input_row rows[] = {
	    {"vlan 100", &vlan100_ip, 0, "ip", 0, 0, 0, 0},
	    {"vlan 200 has no unit", &vlan200_ip, ENETDOWN, "", 0, 1, 0, 0},
	    {"untagged lacp, no aggregate", &lacp, 0, "", 0, 0, 0, 0},
	    {"untagged oam", &oam, 0, "slow", 0, 0, 0, 0},
	    {"untagged esmc", &esmc, 0, "slow", 0, 0, 0, 0},
	    {"tag cut short", &short_tag_16, 0, "", 1, 0, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		seen.clear();
		uint64_t np = IFD_IN_NOPROTO(d), ni = IFD_IN_NO_IFL(d);
		EXPECT_EQ(ether_input(d, frame(*r.frame)), r.result);
		EXPECT_EQ(IFD_IN_NOPROTO(d) - np, (uint64_t)r.noproto);
		EXPECT_EQ(IFD_IN_NO_IFL(d) - ni, (uint64_t)r.no_ifl);
		if (*r.consumer == '\0') {
			EXPECT_TRUE(seen.empty());
			continue;
		}
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].who, r.consumer);
		EXPECT_EQ(seen[0].rcvif, std::string(r.consumer) == "ip" ? u->ifl_index
									 : special->ifl_index);
	}
	seen.clear();
	ether_input(d, frame(ether_frames::vlan100_ip));
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, (int)ether_frames::vlan100_ip.size() - 18);
}

// Short of clusters, only internal traffic comes in: TNP, and IPv4 of a
// unit whose table is the first private one; IPv4 of table 0 and ARP are
// dropped and counted. With clusters to spare all of them pass.
TEST_F(Ether, ClusterShortageLetsOnlyInternalTrafficIn)
{
	rt_table_lists_init();
	rtb_t t0{}, tpriv{};
	tpriv.rtb_id = 1;
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t0, 0), 0);
	ASSERT_EQ(ift_insert(&rt_table_list[2], &tpriv, 3), 0);
	ifd_t *d = edev("ge-0/0/6"), *d2 = edev("ge-0/0/8");
	ifl_t *pub = eunit(d, 0), *priv = eunit(d2, 0);
	ASSERT_NE(pub, nullptr);
	ASSERT_NE(priv, nullptr);
	family(pub, 2);
	family(pub, 38);
	family(priv, 2)->iff_table_id = 3;
	const int saved_n = nmbclusters, saved_low = m_ncl_sys_thresh_low;
	using namespace ether_frames;
	const struct {
		const char *what;
		const std::vector<uint8_t> *frame;
		ifl_t *unit;
		bool passes_short;   // delivered while clusters are short
	} rows[] = {
	    {"ipv4 of table 0", &untagged_ip, pub, false},
	    {"ipv4 of the first private table", &untagged_ip, priv, true},
	    {"tnp", &tnp, pub, true},
	    {"arp", &arp, pub, false},
	};
	for (bool shortage : {false, true}) {
		m_ncl_sys_thresh_low = 100;
		nmbclusters = (int)mbstat.m_mclusts + (shortage ? 99 : 100);
		for (const auto &r : rows) {
			SCOPED_TRACE(std::string(r.what) + (shortage ? ", short" : ""));
			seen.clear();
			uint32_t tq = tnpintrq.ifq_count, aq = arpintrq.ifq_count;
			u_int kept = mbstat.m_ether;
			EXPECT_EQ(ether_input(r.unit->ifl_dev, frame(*r.frame)), 0);
			size_t got = seen.size() + (tnpintrq.ifq_count - tq) + (arpintrq.ifq_count - aq);
			bool passes = !shortage || r.passes_short;
			EXPECT_EQ(got, passes ? 1u : 0u);
			EXPECT_EQ(mbstat.m_ether - kept, passes ? 0u : 1u);
			if (!seen.empty()) {
				EXPECT_EQ(seen[0].rcvif, r.unit->ifl_index);
			}
		}
	}
	nmbclusters = saved_n;
	m_ncl_sys_thresh_low = saved_low;
	ifqflush(&tnpintrq);
	ifqflush(&arpintrq);
	ift_remove(&rt_table_list[2], 0);
	ift_remove(&rt_table_list[2], 3);
}

// A driver that names the unit of every frame (link type 44): the unit's
// encapsulation says where the type is; a down unit or one the driver
// names wrongly loses the frame.
TEST_F(Ether, DriverNamedUnits)
{
	ifd_t *d = edev("ge-0/0/7");
	ifl_t *u = eunit(d, 0);
	ASSERT_NE(u, nullptr);
	family(u, 2);
	d->ifd_media.ifm_link = 44;
	using namespace ether_frames;
	const struct {
		const char *what;
		const std::vector<uint8_t> *frame;
		uint8_t encaps;
		uint32_t flags;
		bool named;    // the frame names u (else an index of no unit)
		int result;
		int ip_len;    // the packet IPv4 gets, -1 none
		int no_ifl;
	} rows[] = {
	    {"untagged encapsulation", &untagged_ip, 14, 0, true, 0,
	     (int)untagged_ip.size() - 14, 0},
	    {"tagged encapsulation", &vlan100_ip, 57, 0, true, 0, (int)vlan100_ip.size() - 18, 0},
	    {"other encapsulation", &untagged_ip, 1, 0, true, 0, -1, 0},
	    {"unit down", &untagged_ip, 14, 0x8, true, ENETDOWN, -1, 0},
	    {"unit flag 0x1", &untagged_ip, 14, 0x1, true, ENETDOWN, -1, 0},
	    {"unit flag 0x2", &untagged_ip, 14, 0x2, true, ENETDOWN, -1, 0},
	    {"no such unit", &untagged_ip, 14, 0, false, ENETDOWN, -1, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		seen.clear();
		u->ifl_encaps = r.encaps;
		uint32_t flags = u->ifl_flags;
		u->ifl_flags |= r.flags;
		uint64_t ni = IFD_IN_NO_IFL(d);
		u_int mbufs = mbstat.m_mbufs;
		EXPECT_EQ(ether_input(d, frame(*r.frame, r.named ? u->ifl_index : 0xfffff0)),
			  r.result);
		EXPECT_EQ(mbstat.m_mbufs, mbufs) << "the frame was not consumed";
		u->ifl_flags = flags;
		EXPECT_EQ(IFD_IN_NO_IFL(d) - ni, (uint64_t)r.no_ifl);
		ASSERT_EQ(seen.size(), r.ip_len >= 0 ? 1u : 0u);
		if (r.ip_len >= 0) {
			EXPECT_EQ(seen[0].who, "ip");
			EXPECT_EQ(seen[0].len, r.ip_len);
			EXPECT_EQ(seen[0].rcvif, u->ifl_index);
		}
	}
	d->ifd_media.ifm_link = 0;
}

TEST_F(Ether, TaggedLacpOnAnAggregateMember)
{
	ifd_t *agg = dev("ae0");
	ifd_t *d = edev("ge-0/0/2", 24);
	vtag_rec v4094(4094);
	ifl_t *u = eunit(d, 0, &v4094, 0);
	ASSERT_NE(u, nullptr);
	d->ifd_agg_parent = agg;
	// IPv4 on the LACP VLAN is no slow-protocol frame.
	std::vector<uint8_t> ip_vlan4094 = ether_frames::vlan100_ip;
	be16enc(&ip_vlan4094[14], 4094);
	struct {
		const std::vector<uint8_t> *f;
		size_t slow;
	} rows[] = {{&ether_frames::lacp_vlan4094, 1}, {&ether_frames::lacp_vlan4093, 0},
		    {&ether_frames::lacp, 0}, {&ip_vlan4094, 0}};
	for (auto &r : rows) {
		seen.clear();
		EXPECT_EQ(ether_input(d, frame(*r.f)), 0);
		EXPECT_EQ(seen.size(), r.slow);
	}
	d->ifd_agg_parent = nullptr;
}

// Untagged slow-protocol frames on a double-tagged device go to its unit
// 32767 as on a single-tagged one: OAM and ESMC always, LACP only on an
// aggregate member.
TEST_F(Ether, UntaggedSlowFramesOnADoubleTaggedDevice)
{
	ifd_t *d = edev("ge-0/0/9");
	vtag_rec none(ETHER_VID_NONE);
	ifl_t *special = eunit(d, ETHER_UNIT_SPECIAL, &none);
	ASSERT_NE(special, nullptr);
	d->ifd_media.ifm_hdrlen = 22;
	using namespace ether_frames;
	const struct {
		const std::vector<uint8_t> *f;
		size_t slow;
	} rows[] = {{&oam, 1}, {&esmc, 1}, {&lacp, 0}};
	for (const auto &r : rows) {
		seen.clear();
		EXPECT_EQ(ether_input(d, frame(*r.f)), 0);
		ASSERT_EQ(seen.size(), r.slow);
		if (r.slow != 0) {
			EXPECT_EQ(seen[0].who, "slow");
			EXPECT_EQ(seen[0].rcvif, special->ifl_index);
		}
	}
}

TEST_F(Ether, DoubleTaggedLookupMatchesBothIdsAndTagProtocols)
{
	ifd_t *d = edev("ge-0/0/3");
	ifl_t *u = unit(7);
	u->ifl_dev = d;
	vtag_rec q(10, 20, 2);
	ASSERT_EQ(ether_vid_add(u, &q, nullptr, nullptr, 0), 0);
	ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_DERIVE, 1), 0);
	d->ifd_media.ifm_hdrlen = 22;
	family(u, 2);
	seen.clear();
	EXPECT_EQ(ether_input(d, frame(ether_frames::qinq_10_20_ip)), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, (int)ether_frames::qinq_10_20_ip.size() - 22);
	EXPECT_EQ(ether_input(d, frame(ether_frames::qinq_10_21_ip)), ENETDOWN);
	EXPECT_EQ(IFD_IN_NO_IFL(d), 1u);
	while (iff_t *f = u->ifl_iffs)
		iff_detach(f);
	ASSERT_EQ(ether_vid_delete(u, u, &q, 0), 0);
	free(u->ifl_vlan_tag, M_RNODE);
	u->ifl_vlan_tag = nullptr;
	EXPECT_EQ(d->ifd_vid_tree, nullptr);
	ifl_detach(u, 0, 0);
	u->ifl_dev = nullptr;
}

TEST_F(Ether, VlanTreeAgainstAMapModel)
{
	ifd_t *d = edev("ge-0/0/4");
	std::mt19937 rng(94);
	std::map<uint32_t, ifl_t *> model;
	std::vector<ifl_t *> pool;
	for (int i = 0; i < 64; i++) {
		ifl_t *l = unit((uint32_t)i + 1);
		l->ifl_dev = d;
		pool.push_back(l);
	}
	std::map<ifl_t *, vtag_rec> tags;
	for (int step = 0; step < 3000; step++) {
		ifl_t *l = pool[rng() % pool.size()];
		auto it = tags.find(l);
		if (it == tags.end()) {
			uint16_t vid = (uint16_t)(1 + rng() % 4094);
			bool two = rng() % 3 == 0;
			vtag_rec t(vid, two ? (uint16_t)(rng() % 4095) : ETHER_VID_NONE, two ? 2 : 1);
			uint32_t key = ether_vid_key(&t);
			int want = model.count(key) ? EADDRINUSE : 0;
			ASSERT_EQ(ether_vid_add(l, &t, nullptr, nullptr, 0), want) << step;
			if (want == 0) {
				model[key] = l;
				tags.emplace(l, t);
			}
		} else {
			uint32_t key = ether_vid_key(&it->second);
			ASSERT_EQ(ether_vid_delete(l, l, &it->second, 0), 0) << step;
			free(l->ifl_vlan_tag, M_RNODE);
			l->ifl_vlan_tag = nullptr;
			model.erase(key);
			tags.erase(it);
		}
		for (auto &[k, owner] : model) {
			struct vlan_node *vn = ether_vid_lookup(d, k);
			ASSERT_NE(vn, nullptr) << step << " key " << k;
			ASSERT_EQ(vn->vn_ifl, owner);
		}
		for (int probe = 0; probe < 4; probe++) {
			uint32_t k = (rng() % 4096) | 0xfff0000u;
			ASSERT_EQ(ether_vid_lookup(d, k) != nullptr, model.count(k) == 1);
		}
		size_t visits = 0;
		ether_vid_walk(d, [](struct vlan_node *, void *a) { ++*(size_t *)a; }, &visits);
		ASSERT_EQ(visits, model.size()) << step;
		if (model.size() == 1) {
			ASSERT_EQ(d->ifd_vid_tree->vn_bit, VN_LEAF_BIT);
		}
	}
	for (auto &[l, t] : tags) {
		ASSERT_EQ(ether_vid_delete(l, l, &t, 0), 0);
		free(l->ifl_vlan_tag, M_RNODE);
		l->ifl_vlan_tag = nullptr;
	}
	EXPECT_EQ(d->ifd_vid_tree, nullptr);
	for (ifl_t *l : pool)
		l->ifl_dev = nullptr;
}

// The key: outer id low, and the inner id high only when the record
// counts tags; no record is 0xfff.
TEST_F(Ether, VlanKeys)
{
	struct {
		uint16_t outer, inner, ntags;
		uint32_t key;
	} rows[] = {
	    {7, 0x123, 0, 7},
	    {7, 0x123, 1, 0x01230007},
	    {7, ETHER_VID_NONE, 1, 0x0fff0007},
	    {4094, 1, 2, 0x00010ffe},
	};
	for (auto &r : rows) {
		vtag_rec t(r.outer, r.inner, r.ntags);
		EXPECT_EQ(ether_vid_key(&t), r.key) << r.outer << "/" << r.inner << "/" << r.ntags;
	}
	EXPECT_EQ(ether_vid_key(nullptr), 0xfffu);
}

TEST_F(Ether, VlanTreeEdges)
{
	ifd_t *d = edev("ge-0/0/5");
	ifl_t *a = unit(1), *b = unit(2);
	a->ifl_dev = b->ifl_dev = d;
	vtag_rec v100(100), v200(200);
	ASSERT_EQ(ether_vid_add(a, &v100, nullptr, nullptr, 0), 0);
	EXPECT_EQ(ether_vid_add(b, &v100, nullptr, nullptr, 0), EADDRINUSE);
	EXPECT_EQ(ether_vid_add(a, &v100, nullptr, nullptr, 0), EADDRINUSE)
	    << "one node per key, also for the same unit";
	ASSERT_EQ(ether_vid_add(b, &v200, nullptr, nullptr, 0), 0);
	// Keys that differ only in their top byte (the inner ids 0x100 and
	// 0x200 over one outer id) split on bit 25.
	ifl_t *c = unit(3), *e = unit(4);
	c->ifl_dev = e->ifl_dev = d;
	vtag_rec in1(5, 0x100, 2), in2(5, 0x200, 2);
	ASSERT_EQ(ether_vid_add(c, &in1, nullptr, nullptr, 0), 0);
	ASSERT_EQ(ether_vid_add(e, &in2, nullptr, nullptr, 0), 0);
	EXPECT_EQ(ether_vid_lookup(d, 0x01000005u), c->ifl_stats);
	EXPECT_EQ(ether_vid_lookup(d, 0x02000005u), e->ifl_stats);
	EXPECT_NE(ether_vid_lookup(d, 0x02000005u), nullptr);
	ASSERT_EQ(ether_vid_delete(c, c, &in1, 0), 0);
	ASSERT_EQ(ether_vid_delete(e, e, &in2, 0), 0);
	// Deleting the first-added (leaf-only) node leaves a one-node tree.
	ASSERT_EQ(ether_vid_delete(a, a, &v100, 0), 0);
	ASSERT_NE(d->ifd_vid_tree, nullptr);
	EXPECT_EQ(d->ifd_vid_tree->vn_bit, VN_LEAF_BIT);
	EXPECT_EQ(d->ifd_vid_tree->vn_ifl, b);
	EXPECT_EQ(ether_vid_delete(a, a, &v100, 0), ENOENT);
	ASSERT_EQ(ether_vid_delete(b, b, &v200, 0), 0);
	EXPECT_EQ(d->ifd_vid_tree, nullptr);
	for (ifl_t *l : {a, b, c, e}) {
		free(l->ifl_vlan_tag, M_RNODE);
		l->ifl_vlan_tag = nullptr;
		l->ifl_dev = nullptr;
	}
}

namespace vhook {
struct call {
	int op, flag;
	uint32_t vid, repl;
	bool operator==(const call &o) const
	{
		return op == o.op && flag == o.flag && vid == o.vid && repl == o.repl;
	}
};
std::vector<call> calls;
int refuse;
uint32_t assign; // the channel the hardware hands out, 0 none
int hook(ifl_t *, int op, int flag, struct ether_vlan_hook_arg *a)
{
	calls.push_back({op, flag, a->va_vid, a->va_repl});
	if (op == 1 && assign != 0)
		*a->va_chan = assign;
	return op == 1 ? refuse : 0;
}
} // namespace vhook

// The device's VLAN hook on a unit's add and delete: a master's channel
// from the hardware and the unit's mark, a refusal undone, a replica's
// channel replayed from the request's additional information (an entry
// per link, or the VLAN word) or refused without it.
TEST_F(Ether, VlanHookChannelsAndReplication)
{
	ifd_t *d = edev("ge-0/0/7");
	int32_t *caps = qvt_cap_p;
	qvt_cap_p = qvt_kernel_caps;
	// Additional information: 12-byte entries, a link's channel at byte 8
	// of entry link + 1, the VLAN channel at byte 32.
	uint32_t addi[30] = {};
	addi[2 + 3 * 1] = 0x501;  // link 0
	addi[2 + 3 * 3] = 0x503;  // link 2
	addi[2 + 3 * 8] = 0x508;  // link 7, the last of agg_max_links (8)
	addi[8] = 0x7700;         // byte 32
	routecb_t cb = {};
	cb.rtcb_type = 6;
	cb.rtcb_addi = addi;
	cb.rtcb_req_flag = 1;
	struct Row {
		const char *what;
		int replica, needs_info, refuse, has_link_info, chan_out, replay;
		uint32_t link, assign;
		int result;
		uint32_t chan;   // the node's channel (what the out word gets)
		bool called, marked;
	} rows[] = {
	    {"master", 0, 1, 0, 0, 1, 1, 0, 0x44, 0, 0x44, true, true},
	    {"master refused", 0, 0, 5, 0, 1, 1, 0, 0x44, 5, 0, true, false},
	    {"replica, no information", 1, 1, 0, 0, 1, 1, 0, 0, EINVAL, 0, false, false},
	    {"replica, hook needs none", 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, true, false},
	    {"replica, link 2", 1, 1, 0, 1, 1, 1, 2, 0, 0, 0x503, true, false},
	    {"replica, the last link", 1, 1, 0, 1, 1, 1, 7, 0, 0, 0x508, true, false},
	    {"replica, link past the links", 1, 1, 0, 1, 1, 1, 8, 0, 0, 0x7700, true, false},
	    {"replica, no channel asked", 1, 1, 0, 1, 0, 1, 0, 0, 0, 0x7700, true, false},
	    // A request that is not a replay has no channel to give.
	    {"replica, not a replay", 1, 1, 0, 1, 1, 0, 2, 0, 0, 0, true, false},
	};
	uint16_t vid = 300;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct ether_vlan_hook vh = {(int16_t)(row.needs_info ? -1 : 0), vhook::hook};
		d->ifd_vlan_hook = &vh;
		replica(row.replica);
		current_rtcb = &cb;
		cb.rtcb_req_flag = (uint8_t)row.replay;
		vhook::calls.clear();
		vhook::refuse = row.refuse;
		vhook::assign = row.assign;
		ifl_t *u = unit(vid);
		u->ifl_dev = d;
		vtag_rec t(vid);
		struct ether_ifl_req r = {};
		r.er_repl = 0x99;
		r.er_has_link_info = (uint8_t)row.has_link_info;
		uint32_t chan = 0xdead;
		uint32_t flags0 = u->ifl_flags;
		int got = ether_vid_add(u, &t, &r, row.chan_out ? &chan : nullptr, row.link);
		current_rtcb = nullptr;
		EXPECT_EQ(got, row.result);
		struct vlan_node *vn = ether_vid_lookup(d, vid | 0xfff0000u);
		EXPECT_EQ(vn != nullptr, row.result == 0);
		EXPECT_EQ(vhook::calls.empty(), !row.called);
		if (row.called) {
			EXPECT_EQ(vhook::calls[0], (vhook::call{1, 0, vid | 0xfff0000u, 0x99}));
		}
		EXPECT_EQ(u->ifl_flags ^ flags0, row.marked ? 0x4000u : 0u);
		if (row.result != 0) {
			EXPECT_EQ(u->ifl_vlan_tag, nullptr) << "the tag copy went with the node";
			EXPECT_EQ(u->ifl_stats, nullptr);
		} else {
			EXPECT_EQ(vn->vn_chan, row.chan);
			if (row.chan_out) {
				EXPECT_EQ(chan, row.chan);
			}
			EXPECT_EQ(ether_vid_find(d, &t), (uint16_t)row.chan);
			vhook::calls.clear();
			ASSERT_EQ(ether_vid_delete(u, u, &t, 0x55), 0);
			EXPECT_EQ(vhook::calls, (std::vector<vhook::call>{{2, 0, vid | 0xfff0000u, 0x55}}));
			EXPECT_EQ(u->ifl_stats, nullptr);
			free(u->ifl_vlan_tag, M_RNODE);
			u->ifl_vlan_tag = nullptr;
		}
		u->ifl_dev = nullptr;
		vid++;
	}
	EXPECT_EQ(d->ifd_vid_tree, nullptr);

	// Without a request the hook's replication word is 0.
	replica(false);
	struct ether_vlan_hook vh = {0, vhook::hook};
	d->ifd_vlan_hook = &vh;
	vhook::calls.clear();
	vhook::refuse = 0;
	vhook::assign = 0;
	ifl_t *u = unit(vid);
	u->ifl_dev = d;
	vtag_rec t(vid);
	ASSERT_EQ(ether_vid_add(u, &t, nullptr, nullptr, 0), 0);
	EXPECT_EQ(vhook::calls, (std::vector<vhook::call>{{1, 0, vid | 0xfff0000u, 0}}));
	ASSERT_EQ(ether_vid_delete(u, u, &t, 0), 0);
	free(u->ifl_vlan_tag, M_RNODE);
	u->ifl_vlan_tag = nullptr;
	u->ifl_dev = nullptr;
	qvt_cap_p = caps;
	d->ifd_vlan_hook = nullptr;
}

// Channels of units stacked on a parent (no tree node): the hook's
// channel on a master, a replica's replayed link channel, the caller's
// flag bit 0, the hook's refusal, and the delete with the given channel.
TEST_F(Ether, StackedUnitChannels)
{
	ifd_t *d = edev("ge-0/0/9");
	ifl_t *phy = unit(0), *up = unit(1);
	phy->ifl_dev = d;
	int32_t *caps = qvt_cap_p;
	qvt_cap_p = qvt_kernel_caps;
	uint32_t addi[30] = {};
	addi[2 + 3 * 3] = 0x603;  // link 2
	addi[2 + 3 * 9] = 0x609;  // what a link past agg_max_links would read
	routecb_t cb = {};
	cb.rtcb_type = 6;
	cb.rtcb_addi = addi;
	cb.rtcb_req_flag = 1;
	struct ether_vlan_hook vh = {0, vhook::hook};
	struct Row {
		const char *what;
		bool hook;
		int replica, flag, refuse, with_req;
		uint32_t link, assign;
		int result;
		uint32_t chan;
		std::vector<vhook::call> calls;
	} rows[] = {
	    {"no hook", false, 0, 1, 0, 1, 0, 0x66, 0, 0, {}},
	    {"master", true, 0, 3, 0, 1, 0, 0x66, 0, 0x66, {{1, 1, 0xfff, 0x99}}},
	    {"master, flag bit 0 clear", true, 0, 2, 0, 0, 0, 0x66, 0, 0x66, {{1, 0, 0xfff, 0}}},
	    {"refused", true, 0, 0, 9, 1, 0, 0, 9, 0, {{1, 0, 0xfff, 0x99}}},
	    {"replica, link 2", true, 1, 0, 0, 1, 2, 0, 0, 0x603, {{1, 0, 0xfff, 0x99}}},
	    {"replica, no link", true, 1, 0, 0, 1, 8, 0, 0, 0, {{1, 0, 0xfff, 0x99}}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		d->ifd_vlan_hook = row.hook ? &vh : nullptr;
		replica(row.replica);
		current_rtcb = &cb;
		vhook::calls.clear();
		vhook::refuse = row.refuse;
		vhook::assign = row.assign;
		struct ether_ifl_req r = {};
		r.er_repl = 0x99;
		uint32_t chan = 0xdead;
		EXPECT_EQ(ether_chan_add(phy, up, row.flag, row.with_req ? &r : nullptr, &chan, row.link),
			  row.result);
		current_rtcb = nullptr;
		EXPECT_EQ(vhook::calls, row.calls);
		if (row.result == 0) {
			EXPECT_EQ(chan, row.chan);
		}
		vhook::calls.clear();
		ether_chan_delete(phy, up, row.flag, 0x123, 0x55);
		if (row.hook) {
			EXPECT_EQ(vhook::calls,
				  (std::vector<vhook::call>{{2, row.flag & 1, 0xfff, 0x55}}));
		} else {
			EXPECT_TRUE(vhook::calls.empty());
		}
	}
	replica(false);
	uint32_t chan = 0;
	ifl_t *lone = unit(2);
	EXPECT_EQ(ether_chan_add(lone, up, 0, nullptr, &chan, 0), EFAULT);
	ether_chan_delete(lone, up, 0, 1, 1);
	qvt_cap_p = caps;
	d->ifd_vlan_hook = nullptr;
	phy->ifl_dev = nullptr;
}

// Who a node belongs to: a unit adding its own VLAN gets the node as its
// counters (type word 5) and the tag copy; a stacked unit named by the
// request owns the node and takes the copy only when it has no record.
// Without a device nothing is added; a tag copy that cannot be had undoes
// the node.
TEST_F(Ether, VlanNodeOwnersAndFailures)
{
	ifd_t *d = edev("ge-0/0/8");
	ifl_t *self = unit(1), *link = unit(2), *upper = unit(3), *kept = unit(4);
	for (ifl_t *l : {self, link})
		l->ifl_dev = d;
	vtag_rec t1(11), t2(12), t3(13);
	ASSERT_EQ(ether_vid_add(self, &t1, nullptr, nullptr, 0), 0);
	struct vlan_node *vn = ether_vid_lookup(d, ether_vid_key(&t1));
	ASSERT_NE(vn, nullptr);
	EXPECT_EQ(self->ifl_stats, vn);
	uint32_t type = 0;
	memcpy(&type, vn->vn_stats + 112, sizeof type);
	EXPECT_EQ(type, 5u);
	ASSERT_NE(self->ifl_vlan_tag, nullptr);
	EXPECT_EQ(self->ifl_vlan_tag->vt_outer_vid, t1.vt_outer_vid);

	struct ether_ifl_req r = {};
	r.er_stacked = upper;
	ASSERT_EQ(ether_vid_add(link, &t2, &r, nullptr, 0), 0);
	vn = ether_vid_lookup(d, ether_vid_key(&t2));
	ASSERT_NE(vn, nullptr);
	EXPECT_EQ(vn->vn_ifl, upper);
	EXPECT_EQ(upper->ifl_vlan_tag, vn->vn_tag) << "the owner had no record";
	EXPECT_EQ(link->ifl_stats, nullptr);
	EXPECT_EQ(upper->ifl_stats, nullptr);
	vtag_rec mine(99);
	kept->ifl_vlan_tag = &mine;
	r.er_stacked = kept;
	ASSERT_EQ(ether_vid_add(link, &t3, &r, nullptr, 0), 0);
	vn = ether_vid_lookup(d, ether_vid_key(&t3));
	ASSERT_NE(vn, nullptr);
	struct ether_vlan_tag *t3copy = vn->vn_tag;
	EXPECT_EQ(kept->ifl_vlan_tag, &mine) << "the owner's own record stays";
	kept->ifl_vlan_tag = nullptr;
	ASSERT_EQ(ether_vid_delete(link, kept, &t3, 0), 0);
	free(t3copy, M_RNODE);
	ASSERT_EQ(ether_vid_delete(link, upper, &t2, 0), 0);

	// No device: nothing to add to, nothing to delete from.
	ifl_t *lone = unit(5);
	EXPECT_EQ(ether_vid_add(lone, &t2, nullptr, nullptr, 0), EFAULT);
	EXPECT_EQ(ether_vid_delete(lone, lone, &t2, 0), EINVAL);
	// The node comes (it may wait); its tag copy does not.
	fake::malloc_budget = 1;
	EXPECT_EQ(ether_vid_add(link, &t2, nullptr, nullptr, 0), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(ether_vid_lookup(d, ether_vid_key(&t2)), nullptr);
	EXPECT_EQ(link->ifl_vlan_tag, nullptr);

	// Service numbers live in the node; an absent key has none.
	EXPECT_EQ(ether_get_ifl_servno(d, &t1), 0u);
	ether_ifl_servno_update(d, &t1, 77);
	ether_ifl_servno_update(d, &t2, 78);
	EXPECT_EQ(ether_get_ifl_servno(d, &t1), 77u);
	EXPECT_EQ(ether_get_ifl_servno(d, &t2), 0u);
	fake::console.clear();
	EXPECT_EQ(ether_vid_find(d, &t2), 0xffff);
	EXPECT_EQ(fake::console, "ether_vid_find: ge-0/0/8: vlan not found\n");

	ASSERT_EQ(ether_vid_delete(self, self, &t1, 0), 0);
	EXPECT_EQ(self->ifl_stats, nullptr);
	EXPECT_EQ(d->ifd_vid_tree, nullptr);
	fake::console.clear();
	EXPECT_EQ(ether_vid_find(d, &t1), 0xffff);
	EXPECT_EQ(fake::console, "ether_vid_find: ge-0/0/8: vid_tree NULL\n");
	for (ifl_t *l : {self, upper}) {
		free(l->ifl_vlan_tag, M_RNODE);
		l->ifl_vlan_tag = nullptr;
	}
	for (ifl_t *l : {self, link})
		l->ifl_dev = nullptr;
}

TEST_F(Ether, DeviceChangeVisitsEveryVlanOnce)
{
	ifd_t *d = edev("ge-0/0/6");
	std::vector<vtag_rec> tags;
	for (int i = 0; i < 20; i++)
		tags.emplace_back((uint16_t)(100 + i * 37));
	for (int i = 0; i < 20; i++)
		ASSERT_NE(eunit(d, (uint32_t)i + 1, &tags[(size_t)i]), nullptr);
	d->ifd_media.ifm_mtu = 9000;
	iffix::trace().clear();
	ether_ifchange(d, 0x2);
	int mtu_changes = 0;
	for (auto &line : iffix::trace())
		mtu_changes += line.rfind("ifl 2 ", 0) == 0 && line.find(" 0x8 ") != std::string::npos;
	EXPECT_EQ(mtu_changes, 20);
	EXPECT_EQ(d->ifd_kflags & 0x02, 0x02) << "the device is up";
}

// The device's kernel up flag follows its down flags on a state change only.
TEST_F(Ether, DeviceUpFlagFollowsItsDownFlags)
{
	struct row {
		const char *what;
		uint32_t change, flags;
		uint16_t devflags;
		uint8_t kflags_before;
		bool up_after;
	} rows[] = {
	    {"state change, nothing down", 0x2, 0, 0, 0, true},
	    {"state change, flag 0x1", 0x2, 0x1, 0, 0x02, false},
	    {"state change, flag 0x8", 0x2, 0x8, 0, 0x02, false},
	    {"state change, flag 0x10 is not a down flag", 0x2, 0x10, 0, 0, true},
	    {"state change, device down", 0x2, 0, 0x8, 0x02, false},
	    {"state change, hard down", 0x2, 0, 0x1000, 0x02, false},
	    {"state change, other device flag", 0x2, 0, 0x4, 0, true},
	    {"other change leaves it", 0x4, 0x1, 0, 0x02, true},
	    {"change bit 0x1 leaves it", 0x1, 0, 0, 0, false},
	};
	ifd_t *d = edev("ge-0/0/7");
	uint32_t f0 = d->ifd_flags, df0 = d->ifd_devflags;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		d->ifd_flags = (f0 & ~0x1fu) | r.flags;
		d->ifd_devflags = (uint16_t)((df0 & ~0x100cu) | r.devflags);
		d->ifd_kflags = (uint8_t)((d->ifd_kflags & ~0x02) | r.kflags_before);
		ether_ifchange(d, r.change);
		EXPECT_EQ((d->ifd_kflags & 0x02) != 0, r.up_after);
	}
	d->ifd_flags = f0;
	d->ifd_devflags = df0;
	// Only the state, MTU and address changes reach the units.
	ifl_t *u = eunit(d, 0);
	ASSERT_NE(u, nullptr);
	uint32_t mtu = u->ifl_mtu;
	d->ifd_media.ifm_mtu = mtu + 100;
	ether_ifchange(d, 0x1);
	EXPECT_EQ(u->ifl_mtu, mtu);
	ether_ifchange(d, 0x4);
	EXPECT_EQ(u->ifl_mtu, mtu + 100);
}

TEST_F(Ether, UnitConfiguration)
{
	ifd_t *ge = edev("ge-1/0/0"), *me = edev("me0");
	wek->wek_props->ifl_unit_perm_hook = nullptr;
	eunit(ge, 1, nullptr, EINVAL);
	ifl_t *m1 = eunit(me, 1);
	ASSERT_NE(m1, nullptr);
	eunit(me, 2, nullptr, EEXIST);
	vtag_rec two(10, 20, 2), shortrec(30, ETHER_VID_NONE, 0, 52), three(5, 6, 3);
	eunit(ge, 3, &two, EOPNOTSUPP);
	eunit(ge, 3, &shortrec, EINVAL);
	eunit(ge, 3, &three, EINVAL);
	vtag_rec v7(7), v8(8);
	ifl_t *u = eunit(ge, 3, &v7);
	ASSERT_NE(u, nullptr);
	iff_t *f = family(u, 2);
	struct ether_ifl_req r = {};
	r.er_unit = 3;
	r.er_tag = &v8;
	EXPECT_EQ(ether_iflconfig(ge, u, 2, &r, nullptr), EINVAL) << "still has IPv4";
	EXPECT_NE(ether_vid_lookup(ge, ether_vid_key(&v7)), nullptr);
	EXPECT_EQ(ether_iflconfig(ge, u, 3, &r, nullptr), 56);
	iff_detach(f);
	EXPECT_EQ(ether_iflconfig(ge, u, 2, &r, nullptr), 0);
	EXPECT_EQ(ether_vid_lookup(ge, ether_vid_key(&v7)), nullptr);
	EXPECT_NE(ether_vid_lookup(ge, ether_vid_key(&v8)), nullptr);
	r.er_word = 0x55;
	iffix::trace().clear();
	EXPECT_EQ(ether_iflconfig(ge, u, 2, &r, nullptr), 0);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_NE(iffix::trace().back().find("0x20"), std::string::npos);
	r.er_query = 1;
	r.er_answer = 9;
	EXPECT_EQ(ether_iflconfig(ge, u, 4, &r, nullptr), 0);
	EXPECT_EQ(r.er_answer, 0);
	EXPECT_EQ(ether_iflconfig(ge, u, 9, &r, nullptr), EOPNOTSUPP);
	// Families by address family.
	struct ether_iff_req fr = {};
	iff_t *out = nullptr;
	fr.fr_af = 7;
	EXPECT_EQ(ether_iffconfig(u, nullptr, 1, &fr, &out, nullptr), EPFNOSUPPORT);
	fr.fr_af = 54;
	ASSERT_EQ(ether_iffconfig(u, nullptr, 1, &fr, &out, nullptr), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(iff_find(u, 54), out);
	EXPECT_EQ(ether_iffconfig(u, out, 3, &fr, &out, nullptr), 0);
	EXPECT_EQ(iff_find(u, 54), nullptr);
}

// An IPv4 family of an Ethernet unit reports its ARP aging interval in
// its family message (kind 2, code 0x2000002), through the family info
// hook the Ethernet layer installs; without bit 0 of the mask it is left out.
TEST_F(Ether, Ipv4FamilyMessageCarriesTheArpAge)
{
	rt_table_lists_init();
	rtb_t t0{};
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t0, 0), 0);
	ifd_t *me = edev("me0");
	ifl_t *u = eunit(me, 1);
	ASSERT_NE(u, nullptr);
	std::vector<arp_info_tlv> age = {{2, 1200}};
	struct arp_info_list al = {age.data(), 1};
	struct in_ether_iff_req req{};
	req.ir_base.fr_af = 2;
	req.ir_arp_info = &al;
	iff_t *f = nullptr;
	ASSERT_EQ(ether_iffconfig(u, nullptr, 1, &req, &f, nullptr), 0);
	ASSERT_NE(f, nullptr);
	// Reports of an add, a change and a query carry it; a delete's does
	// not, nor does a message without bit 0.
	const struct {
		int op;
		uint32_t mask;
		bool age;
	} rows[] = {{4, 1, true}, {1, 1, true}, {2, 1, true}, {3, 1, false}, {4, 0, false}};
	for (const auto &row : rows) {
		struct mbuf *list = nullptr;
		ASSERT_EQ(rts_iffmput(row.op, 0, f, row.mask, 0, &list, nullptr), 0) << row.op;
		ASSERT_NE(list, nullptr);
		const auto *m = mtod(list, const iff_msg *);
		const rts_msg_info *a = rts_if_attachment(&m->iff_hdr, 0x2000002);
		if (!row.age) {
			EXPECT_EQ(a, nullptr) << row.op << " " << row.mask;
		} else if (a == nullptr) {
			ADD_FAILURE() << "no aging attachment in op " << row.op;
		} else {
			uint32_t v;
			memcpy(&v, a->body.raw, sizeof v);
			EXPECT_EQ(v, 1200u);
		}
		rtsm_mbuf_free(list);
	}
	rtsm_cache_drain();
	EXPECT_EQ(ether_iffconfig(u, f, 3, &req, &f, nullptr), 0);
	ift_remove(&rt_table_list[2], 0);
}

// A unit's ARP options arrive as attachments of its request: the proxy
// mode (269) while the request's flags turn proxy ARP on, and the answer
// to off-subnet senders (301); a change of either is a change of the
// unit's information (0x10).
TEST_F(Ether, UnitArpOptionsComeFromItsRequest)
{
	ifd_t *d = edev("ge-1/0/5");
	rts_msg_info mode = {}, resp = {};
	mode.code = 269;
	resp.code = 301;
	rts_msg_info *items[2];
	rts_hdr h = {};
	h.rtm_info.items = items;
	constexpr uint32_t PROXY = 0x100000;
	struct {
		const char *what;
		int op;
		uint32_t flags;
		int mode, resp;   // -1: no attachment
		uint16_t arp;     // ARP flags 0x118 after
		bool info_change;
	} rows[] = {
	    {"add: second mode, answer", 1, PROXY, 2, 1, 0x110, false},
	    {"change: first mode, no 301 clears", 2, PROXY, 1, -1, 0x008, true},
	    {"change: another mode value leaves it", 2, PROXY, 9, 0, 0x008, true},
	    {"change: 301 other value leaves it", 2, PROXY, -1, 7, 0x008, false},
	    {"change: 301 sets it", 2, PROXY, -1, 1, 0x108, true},
	    {"change: proxy off clears the mode", 2, 0, 2, 1, 0x100, false},
	};
	ifl_t *u = nullptr;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		h.rtm_info.count = 0;
		mode.body.raw[0] = (uint8_t)r.mode;
		resp.body.raw[0] = (uint8_t)r.resp;
		if (r.mode >= 0)
			items[h.rtm_info.count++] = &mode;
		if (r.resp >= 0)
			items[h.rtm_info.count++] = &resp;
		struct ether_ifl_req q = {};
		q.er_unit = 0;
		q.er_flags = r.flags;
		q.er_hdr = &h;
		iffix::trace().clear();
		if (r.op == 1) {
			ASSERT_EQ(ether_iflconfig(d, nullptr, 1, &q, &u), 0);
			ASSERT_NE(u, nullptr);
		} else {
			ASSERT_EQ(ether_iflconfig(d, u, 2, &q, nullptr), 0);
		}
		EXPECT_EQ(u->ifl_arp_flags & 0x118, r.arp);
		if (r.op == 2) {
			bool info = false;
			for (auto &t : iffix::trace()) {
				int ev = 0;
				unsigned unit = 0, mask = 0;
				if (sscanf(t.c_str(), "ifl %d %u %x", &ev, &unit, &mask) == 3 && ev == 2)
					info |= (mask & 0x10) != 0;
			}
			EXPECT_EQ(info, r.info_change);
		}
	}
	EXPECT_EQ(ether_iflconfig(d, u, 3, &req0(), nullptr), 0);
}

// A unit of a shared uplink takes its binding from the unit message's
// element 238 and the flag of its side; without the element it is not
// made; its delete lets the binding go.
TEST_F(Ether, SharedUplinkUnitsTakeTheirBinding)
{
	nhid_init(wek->wek_props->nh_index_private, wek->wek_props->nh_index_reserved);
	ifd_t *own = edev("ge-1/0/1"), *other = edev("ge-1/0/2");
	if_pfe_sul_info owner_side = {1, 0}, other_side = {0, 0};
	struct sul_elems e1 = {&owner_side, nullptr, nullptr}, e2 = {&other_side, nullptr, nullptr};
	ASSERT_EQ(sul_ifd_info_setup(own, &e1), 0);
	ASSERT_EQ(sul_ifd_info_setup(other, &e2), 0);
	std::string name = "psd1";
	if_pfe_sul_params p = {};
	p.owner_name = idl_bytes{(uint8_t *)name.data(), 5};
	rts_msg_info a = {};
	a.code = 238;
	memcpy(a.body.raw, &p, sizeof p);
	rts_msg_info *items[1] = {&a};
	rts_hdr with = {}, bare = {};
	with.rtm_info = {items, 1};
	struct ether_ifl_req r = {};
	r.er_hdr = &bare;
	ifl_t *u = nullptr, *v = nullptr;
	EXPECT_EQ(ether_iflconfig(own, nullptr, 1, &r, &u), ENOENT) << "no element 238";
	EXPECT_EQ(ifl_findnext(own, nullptr), nullptr);
	r.er_hdr = &with;
	ASSERT_EQ(ether_iflconfig(own, nullptr, 1, &r, &u), 0);
	ASSERT_NE(u->ifl_sul, nullptr);
	EXPECT_STREQ(((struct ifl_sul *)u->ifl_sul)->sl_owner, "psd1");
	EXPECT_EQ(((struct ifl_sul *)u->ifl_sul)->sl_token_valid, 1) << "the owner's own token";
	EXPECT_EQ(u->ifl_flags & 0xa, 0x2u);
	ASSERT_EQ(ether_iflconfig(other, nullptr, 1, &r, &v), 0);
	EXPECT_EQ(v->ifl_flags & 0xa, 0x8u);
	// Families: a unit that is not the owner hands the given family back
	// and builds none; the owner unit builds it.
	struct ether_iff_req fr = {};
	fr.fr_af = 54;
	iff_t given = {}, *fout = &given;
	EXPECT_EQ(ether_iffconfig(u, nullptr, 1, &fr, &fout, nullptr), 0);
	EXPECT_EQ(fout, nullptr);
	EXPECT_EQ(iff_find(u, 54), nullptr);
	fr.fr_af = 7;
	EXPECT_EQ(ether_iffconfig(u, &given, 2, &fr, &fout, nullptr), 0) << "no dispatch at all";
	EXPECT_EQ(fout, &given);
	// A change on the side that does not own the unit keeps its flags;
	// the owner's side takes them.
	struct ether_ifl_req c = {};
	c.er_hdr = &with;
	c.er_flags = 0x5;
	uint32_t before = u->ifl_flags;
	ASSERT_EQ(ether_iflconfig(own, u, 2, &c, nullptr), 0);
	EXPECT_EQ(u->ifl_flags, before);
	ASSERT_EQ(ether_iflconfig(other, v, 2, &c, nullptr), 0);
	EXPECT_EQ(v->ifl_flags & 0x4, 0x4u);
	fr.fr_af = 54;
	fout = nullptr;
	ASSERT_EQ(ether_iffconfig(v, nullptr, 1, &fr, &fout, nullptr), 0);
	ASSERT_NE(fout, nullptr);
	EXPECT_EQ(iff_find(v, 54), fout);
	EXPECT_EQ(ether_iffconfig(v, fout, 3, &fr, &fout, nullptr), 0);
	EXPECT_EQ(iff_find(v, 54), nullptr);
	// A device that is no shared uplink ignores the element.
	ifd_t *plain = edev("ge-1/0/3");
	ifl_t *w = eunit(plain, 0);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->ifl_sul, nullptr);
	EXPECT_EQ(ether_iflconfig(own, u, 3, &r, nullptr), 0);
	EXPECT_EQ(ether_iflconfig(other, v, 3, &r, nullptr), 0);
	sul_ifd_free(own);
	sul_ifd_free(other);
	nhid_fini();
}

namespace ccc {
std::vector<std::pair<int, uintptr_t>> calls;
int hook(ifl_t *, int op, int flag, struct ether_vlan_hook_arg *arg)
{
	calls.push_back({op == 32 && flag == 0x2000 ? 1 : 0, (uintptr_t)arg});
	return 0;
}
} // namespace ccc

// A replica's port-based cross-connect unit takes its loss-of-signal mark
// through the change that tells the device's VLAN hook; a master's unit
// just takes the flag.
TEST_F(Ether, CrossConnectLossOfSignalOnChange)
{
	ifd_t *d = edev("ge-3/0/0");
	struct ether_vlan_hook vh = {0, ccc::hook};
	d->ifd_vlan_hook = &vh;
	struct ether_encaps_rec enc = {0, 3, 27, 0x1234};
	struct ether_ifl_req r = {};
	r.er_encaps = &enc;
	ifl_t *u = nullptr;
	ASSERT_EQ(ether_iflconfig(d, nullptr, 1, &r, &u), 0);
	ASSERT_EQ(u->ifl_encaps, 27);
	EXPECT_EQ(u->ifl_encaps_word, 0x1234) << "the record's 16-bit word";
	EXPECT_EQ(u->ifl_mtu, d->ifd_media.ifm_mtu) << "MTU 0 takes the device's";
	int32_t *caps = qvt_cap_p;
	qvt_cap_p = qvt_kernel_caps;
	// A master's configurable flags leave the mark out.
	struct Row {
		int replica;
		uint32_t flags, want;
		std::vector<std::pair<int, uintptr_t>> calls;
	} rows[] = {
	    {1, IFF_CCCDOWN, IFF_CCCDOWN, {{1, 1}}},
	    {1, IFF_CCCDOWN, IFF_CCCDOWN, {}},
	    {1, 0, 0, {{1, 0}}},
	    {0, IFF_CCCDOWN, 0, {}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << row.replica << " " << row.flags);
		qvt_kernel_caps[QVT_CAP_IS_REP0] = row.replica;
		ccc::calls.clear();
		r.er_flags = row.flags;
		EXPECT_EQ(ether_iflconfig(d, u, 2, &r, nullptr), 0);
		EXPECT_EQ(ccc::calls, row.calls);
		EXPECT_EQ(u->ifl_flags & IFF_CCCDOWN, row.want);
	}
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	qvt_cap_p = caps;
	d->ifd_vlan_hook = nullptr;
}

// A MAC change hands the device hook the bare address: an aggregate's hook
// must not read it as a configuration record (its flags word lies past the
// address record's end).
TEST_F(Ether, MacChangeOfAnAggregateReadsNoRecord)
{
	ifd_t *d = edev("ae0");
	d->ifd_procs.ifdconfig = ae_type_ifdconfig;
	uint32_t flags = d->ifd_flags;
	std::vector<uint8_t> rec = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 2, 0, 0, 0, 0, 9};
	uint32_t chg = 0;
	EXPECT_EQ(ether_ifdpointchange_field(d, rec.data(), 8, &chg), 0);
	EXPECT_EQ(chg, 8u);
	EXPECT_EQ(d->ifd_flags, flags);
	EXPECT_EQ(ether_mac_change_addr, nullptr);
	d->ifd_procs.ifdconfig = nullptr;
}

// A driver's point change hands each field and flag it does not handle to
// the device's generic step for that one item: another item of the same
// message is not applied or refused along with it.
TEST_F(Ether, PointChangeOtherItemsGoToTheGenericStep)
{
	ifd_t *d = edev("ge-2/0/1");
	d->ifd_snmp_index = 5;
	if_pointchange_msg m{};
	m.pc_mask = IFD_PC_SNMP | 0x4;   // 0x4 is a field no device supports
	m.pc_snmp_index = 77;
	uint32_t chg = 0;
	EXPECT_EQ(ether_ifdpointchange_field(d, &m, IFD_PC_SNMP, &chg), 0);
	EXPECT_EQ(d->ifd_snmp_index, 77u);
	EXPECT_EQ(chg & IFD_CHG_SNMP, (uint32_t)IFD_CHG_SNMP);
	chg = 0;
	EXPECT_EQ(ether_ifdpointchange_field(d, &m, 0x4, &chg), EOPNOTSUPP);
	EXPECT_EQ(d->ifd_snmp_index, 77u);
	uint32_t flags = d->ifd_flags;
	EXPECT_EQ(ether_ifdpointchange_flag(d, &m, 0x10, 1), EOPNOTSUPP);
	EXPECT_EQ(d->ifd_flags, flags);
}

TEST_F(Ether, MacPointChangeAndTags)
{
	ifd_t *d = edev("ge-2/0/0");
	uint8_t rec[20] = {17, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 1, 2, 3, 4, 5, 6};
	uint32_t chg = 0;
	EXPECT_EQ(ether_ifdpointchange_field(d, rec, 8, &chg), EINVAL);
	rec[0] = 18;
	rec[9] = 2;   // a two-byte name the record is too short for
	EXPECT_EQ(ether_ifdpointchange_field(d, rec, 8, &chg), EINVAL);
	rec[9] = 0;
	EXPECT_EQ(ether_ifdpointchange_field(d, rec, 8, &chg), 0);
	EXPECT_EQ(chg, 8u);
	// Tag removal refuses an untagged frame; insertion and removal agree.
	uint16_t vid = 0;
	EXPECT_EQ(ether_vlan_header_to_ether_header(frame(ether_frames::untagged_ip), &vid),
		  nullptr);
	struct mbuf *m = ether_header_to_ether_vlan_header(77, frame(ether_frames::untagged_ip));
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->m_pkthdr.len, (int)ether_frames::untagged_ip.size() + 4);
	m = ether_vlan_header_to_ether_header(m, &vid);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(vid, 77);
	std::vector<uint8_t> back((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)back.data());
	EXPECT_EQ(back, ether_frames::untagged_ip);
	m_freem(m);
	// A locally generated IPv4 frame on a tagged unit leaves with priority 6.
	vtag_rec v9(9);
	ifl_t *u = eunit(d, 1, &v9);
	ASSERT_NE(u, nullptr);
	m = frame(ether_frames::vlan100_ip);
	m->m_flags |= M_LOCALGEN;
	m = ether_set_vlan_user_prior(u, m);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(mtod(m, uint8_t *)[14] >> 5, 6);
	m_freem(m);
	EXPECT_NE(ether_aton("0:1:a:bb:c:ff"), nullptr);
	EXPECT_EQ(ether_aton("0:1:a:bb:c"), nullptr) << "fewer than six fields";
}

// The 802.1p priority a tagged frame leaves with, typed from the rules for
// sent frames: who made it, its types, its IPv4 header and the DSCP map.
struct prio_row {
	const char *what;
	bool local;          // locally generated
	uint32_t extra_flags;
	uint16_t outer, tci, inner;
	uint8_t ipver, tos;
	size_t len;          // whole frame
	bool dscp_on;
	uint8_t map_entry;   // at the frame's DSCP
	int want_prio;       // -1: the frame is left as it came
};

TEST_F(Ether, SentTaggedFramePriority)
{
	const prio_row rows[] = {
	    {"local IPv4, DSCP feature off", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, false, 0x13, 6},
	    {"local IPv4, valid map entry", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x13, 3},
	    {"local IPv4, map entry below 16", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x05, 6},
	    {"local IPv4 of 38 bytes", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 38, true, 0x12, 2},
	    {"local ARP with the feature", true, 0, 0x8100, 0x0064, 0x0806, 0, 0, 60, true, 0x13, 6},
	    {"local type 0x0800, not version 4", true, 0, 0x8100, 0x0064, 0x0800, 6, 0xb8, 60, true, 0x13, -1},
	    {"local short IPv4, feature on", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 37, true, 0x13, -1},
	    {"local short IPv4, feature off", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 37, false, 0x13, 6},
	    {"forwarded IPv4 takes its precedence", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xa0, 60, false, 0x13, 5},
	    {"forwarded IPv4, valid map entry", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x12, 2},
	    {"forwarded IPv4, map entry below 16", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x0f, 5},
	    {"forwarded IPv4, precedence 7", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xe0, 60, false, 0, 7},
	    {"forwarded IPv4, precedence 1", false, 0, 0x8100, 0x0064, 0x0800, 4, 0x20, 60, false, 0, 1},
	    {"forwarded IPv4, map entry 16 is valid", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x10, -1},
	    {"forwarded IPv4, odd map entry", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, true, 0x11, 1},
	    {"forwarded IPv4, VLAN id above 255", false, 0, 0x8100, 0x0164, 0x0800, 4, 0xa0, 60, false, 0, 5},
	    {"forwarded type 0x0800, not version 4", false, 0, 0x8100, 0x0064, 0x0800, 6, 0xa0, 60, false, 0, -1},
	    {"forwarded short IPv4", false, 0, 0x8100, 0x0064, 0x0800, 4, 0xa0, 37, false, 0, -1},
	    {"forwarded ARP", false, 0, 0x8100, 0x0064, 0x0806, 0, 0xa0, 60, false, 0, -1},
	    {"forwarded 802.3 length", false, 0, 0x8100, 0x0064, 0x05db, 4, 0xa0, 60, false, 0, -1},
	    {"forwarded type 0x8870", false, 0, 0x8100, 0x0064, 0x8870, 4, 0xa0, 60, false, 0, -1},
	    {"slow protocols", true, 0, 0x8809, 0x0064, 0x0800, 4, 0xb8, 60, false, 0, -1},
	    {"priority already set", true, 0, 0x8100, 0x2064, 0x0800, 4, 0xb8, 60, false, 0, 1},
	    {"CFM inside the tag", true, 0, 0x8100, 0x0064, 0x8902, 4, 0xb8, 60, false, 0, -1},
	    {"marked to keep its priority", true, M_NOPRIO, 0x8100, 0x0064, 0x0800, 4, 0xb8, 60, false, 0, -1},
	    {"17 bytes", true, 0, 0x8100, 0x0064, 0x0800, 4, 0xb8, 17, false, 0, -1},
	    {"18 bytes", true, 0, 0x8100, 0x0064, 0x0806, 4, 0xb8, 18, false, 0, 6},
	};
	ifd_t *d = edev("ge-2/0/1");
	vtag_rec v100(100);
	ifl_t *u = eunit(d, 1, &v100);
	ASSERT_NE(u, nullptr);
	uint32_t feature0 = lt_feature_status;
	for (const prio_row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<uint8_t> b(r.len < 60 ? 60 : r.len, 0);
		for (int i = 0; i < 12; i++)
			b[i] = (uint8_t)(0x10 + i);
		b[12] = (uint8_t)(r.outer >> 8), b[13] = (uint8_t)r.outer;
		b[14] = (uint8_t)(r.tci >> 8), b[15] = (uint8_t)r.tci;
		b[16] = (uint8_t)(r.inner >> 8), b[17] = (uint8_t)r.inner;
		b[18] = (uint8_t)(r.ipver << 4 | 5), b[19] = r.tos;
		b.resize(r.len);
		memset(dscp_to_802_1_map, 0, sizeof dscp_to_802_1_map);
		dscp_to_802_1_map[r.tos >> 2] = r.map_entry;
		lt_feature_status = r.dscp_on ? (feature0 | 0x4) : (feature0 & ~0x4u);
		struct mbuf *m = frame(b);
		m->m_flags |= (r.local ? M_LOCALGEN : 0) | r.extra_flags;
		m = ether_set_vlan_user_prior(u, m);
		ASSERT_NE(m, nullptr);
		std::vector<uint8_t> out((size_t)m->m_pkthdr.len);
		m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)out.data());
		m_freem(m);
		std::vector<uint8_t> want = b;
		if (r.want_prio >= 0 && r.len > 15)
			want[14] = (uint8_t)((want[14] & 0x1f) | r.want_prio << 5);
		EXPECT_EQ(out, want);
	}
	// The internal unit's frames keep theirs.
	lt_feature_status = feature0 & ~0x4u;
	uint32_t unit = u->ifl_subunit;
	u->ifl_subunit = ETHER_UNIT_SPECIAL;
	std::vector<uint8_t> b(60, 0);
	b[12] = 0x81, b[14] = 0x00, b[15] = 0x64, b[16] = 0x08, b[18] = 0x45;
	struct mbuf *m = frame(b);
	m->m_flags |= M_LOCALGEN;
	m = ether_set_vlan_user_prior(u, m);
	u->ifl_subunit = unit;
	ASSERT_NE(m, nullptr);
	std::vector<uint8_t> out((size_t)m->m_pkthdr.len);
	m_copydata(m, 0, m->m_pkthdr.len, (caddr_t)out.data());
	m_freem(m);
	EXPECT_EQ(out, b);
	lt_feature_status = feature0;
	memset(dscp_to_802_1_map, 0, sizeof dscp_to_802_1_map);
}

TEST_F(Ether, TopologyTables)
{
	void *table = nullptr;
	int changed = 0;
	uint8_t data[40] = {1, 2, 3};
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data, 2, data, 33, 0, &changed),
		  EINVAL) << "longer than the node's area";
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data, 2, data, 32, 0, &changed), 0);
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data, 2, data, 8, 2, &changed), 0);
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data + 1, 2, data, 8, 1, &changed),
		  ENOENT);
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data, 2, data, 8, 1, &changed), 0);
	EXPECT_EQ(table, nullptr);
	EXPECT_EQ(iff_topology_do_action(nullptr, &table, 5, data, 2, data, 8, 7, &changed),
		  EOPNOTSUPP);
	// A family of an aggregate that updates its topology itself: a change
	// only updates nodes that exist; adds still make them.
	ifd_t *ae = edev("ae7");
	ae->ifd_media.ifm_porttype = 29;
	ASSERT_EQ(agg_ext_attach(ae, LACP_MODE_ACTIVE, LACP_RATE_SLOW, 1), 0);
	ae->ifd_agg_ext->ae_topo_update = 1;
	ifl_t *u = eunit(ae, 0);
	ASSERT_NE(u, nullptr);
	iff_t *f = family(u, 2);
	changed = 0;
	EXPECT_EQ(iff_topology_do_action(f, &table, 5, data, 2, data, 8, 2, &changed), 0);
	EXPECT_EQ(table, nullptr) << "no node made";
	EXPECT_EQ(changed, 0);
	ASSERT_EQ(iff_topology_do_action(f, &table, 5, data, 2, data, 8, 0, &changed), 0);
	ASSERT_NE(table, nullptr);
	uint8_t other[8] = {9, 9, 7};
	changed = 0;
	EXPECT_EQ(iff_topology_do_action(f, &table, 5, other, 2, other, 8, 2, &changed), 0);
	EXPECT_EQ(changed, 0) << "absent key not added";
	EXPECT_EQ(iff_topology_do_action(f, &table, 5, other, 2, other, 8, 1, &changed), ENOENT);
	uint8_t upd[8] = {1, 2, 0x55};
	EXPECT_EQ(iff_topology_do_action(f, &table, 5, upd, 2, upd, 8, 2, &changed), 0);
	EXPECT_EQ(changed, 1);
	// Without the flag the same change adds the node.
	ae->ifd_agg_ext->ae_topo_update = 0;
	changed = 0;
	EXPECT_EQ(iff_topology_do_action(f, &table, 5, other, 2, other, 8, 2, &changed), 0);
	EXPECT_EQ(changed, 1);
	iff_topo_patricia_tree_delete(&table);
	EXPECT_EQ(table, nullptr);
	iff_detach(f);
	ASSERT_EQ(ether_iflconfig(ae, u, 3, &req0(), nullptr), 0);
	agg_ext_detach(ae);
}

TEST_F(Ether, FilterInitAndCounts)
{
	struct i802_filter f;
	uint8_t grp_dev[6] = {1, 0, 0, 0, 0, 1}, dev[6] = {0, 1, 2, 3, 4, 5};
	EXPECT_EQ(i802_filter_init(&f, grp_dev, M_NOWAIT), EINVAL);
	ASSERT_EQ(i802_filter_init(&f, dev, M_NOWAIT), 0);
	uint8_t mc[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
	int prog = -1;
	struct i802_entry *e = nullptr;
	ASSERT_EQ(i802_filter_add(&f, 48, mc, 0, M_NOWAIT, &prog, &e, nullptr), 0);
	EXPECT_EQ(prog, 1);
	ASSERT_EQ(i802_filter_add(&f, 48, mc, 0, M_NOWAIT, &prog, &e, nullptr), 0);
	EXPECT_EQ(prog, 0);
	EXPECT_EQ(e->ie_refcnt, 2);
	e->ie_hwidx = 7;
	int hw = 0;
	void *sub = nullptr;
	ASSERT_EQ(i802_filter_remove(&f, 48, mc, 0, &prog, &hw, &sub), 0);
	EXPECT_EQ(prog, 0);
	ASSERT_EQ(i802_filter_remove(&f, 48, mc, 0, &prog, &hw, &sub), 0);
	EXPECT_EQ(prog, 1);
	EXPECT_EQ(hw, 7);
	uint8_t all[6] = {1, 0, 0, 0, 0, 0}, mc5[6] = {0x01, 0x00, 0x5e, 0, 0, 5};
	ASSERT_EQ(i802_filter_add(&f, 1, all, 0, M_NOWAIT, &prog, nullptr, nullptr), 0);
	EXPECT_TRUE(f.if_mode & I802M_ALLGROUP);
	ASSERT_EQ(i802_filter_add(&f, 48, mc5, 0, M_NOWAIT, &prog, nullptr, nullptr), 0);
	EXPECT_EQ(prog, 0) << "covered by the one-bit prefix";
	EXPECT_EQ(i802_filter_add(&f, 48, dev, I802E_DEVADDR, M_NOWAIT, &prog, nullptr, nullptr),
		  EEXIST);
	EXPECT_EQ(i802_filter_add(&f, 48, dev, I802E_SA, M_NOWAIT, &prog, nullptr, nullptr), 0);
	EXPECT_EQ(i802_filter_add(&f, 48, dev, I802E_SA, M_NOWAIT, &prog, nullptr, nullptr), EEXIST);
	EXPECT_EQ(i802_filter_add(&f, 48, mc, I802E_DEVADDR, M_NOWAIT, &prog, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(i802_filter_add(&f, 0, dev, I802E_DEVADDR, M_NOWAIT, &prog, nullptr, nullptr),
		  EINVAL);
	uint16_t before = f.if_gcast_count;
	EXPECT_EQ(i802_filter_remove(&f, 48, mc, 0, &prog, &hw, &sub), ENOENT);
	EXPECT_EQ(f.if_gcast_count, before);
	i802_filter_free(&f);
}

// Units of a device whose units filter apart get their own filter on the
// device address, which the unit's removal frees.
TEST_F(Ether, PerUnitFilters)
{
	uint8_t saved = wek->wek_props->if_flags;
	struct {
		const char *name;
		uint16_t port;
		uint16_t kflags;
		uint8_t platform;
		bool own;
	} rows[] = {
	    {"ge-2/0/0", 116, 0, WEK_IF_I802_116, true},
	    {"ge-2/0/1", 116, 0, 0, false},
	    {"ge-2/0/2", 0, IFD_KF_I802_PER_IFL, 0, true},
	    {"ge-2/0/3", 0, 0, WEK_IF_I802_116, false},
	    {"ge-2/0/4", 80, IFD_KF_I802_PER_IFL, WEK_IF_I802_116, false},
	};
	for (auto &r : rows) {
		wek->wek_props->if_flags = r.platform;
		ifd_t *d = edev(r.name);
		d->ifd_media.ifm_porttype = r.port;
		d->ifd_kflags |= r.kflags;
		ifl_t *u = eunit(d, 0);
		ASSERT_NE(u, nullptr) << r.name;
		auto *f = (struct i802_filter *)u->ifl_i802_filter;
		EXPECT_EQ(f != nullptr, r.own) << r.name;
		if (r.port != 80) {
			EXPECT_EQ(ifd_i802_filter_list(d, u),
				  r.own ? (void *)f : d->ifd_i802_filter) << r.name;
		}
		if (f != nullptr) {
			const uint8_t *mac =
			    ((const struct ether_lladdr_rec *)d->ifd_lladdr)->la_addr;
			struct i802_entry *dev_entry = i802_filter_match(f, mac);
			ASSERT_NE(dev_entry, nullptr);
			EXPECT_TRUE(dev_entry->ie_flags & I802E_DEVADDR);
			EXPECT_EQ(f->if_ucast_count, 1);
			EXPECT_EQ(f->if_gcast_count, 1);
		}
		EXPECT_EQ(ether_iflconfig(d, u, 3, &req0(), nullptr), 0);
	}
	wek->wek_props->if_flags = saved;
}

// PTP input from a driver: a frame of type 0x88f7 reaches IPv4 without
// its 32 leading bytes and with its cookie in a tag of type 93, however
// the driver cut it into mbufs; an IPv4 frame takes the Ethernet path;
// other types are dropped; a device that is down or not running takes
// nothing.
TEST_F(Ether, PtpFramesReachIpv4WithTheirCookie)
{
	ifd_t *d = edev("ge-0/0/9");
	ifl_t *u0 = eunit(d, 0);
	ASSERT_NE(u0, nullptr);
	family(u0, 2);
	const std::vector<uint8_t> &ptp = lacp_frames::ptp_eth;
	const std::vector<uint8_t> ip(ptp.begin() + 32, ptp.end());
	const std::vector<uint8_t> cookie(ptp.begin() + 14, ptp.begin() + 32);
	ASSERT_EQ(ip[0], 0x45);
	// The first mbuf ends inside the link header, at its end, inside the
	// cookie, at its end, after it, or holds it all.
	auto cut = [](const std::vector<uint8_t> &b, size_t first, int tag) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		memcpy(m->m_data, b.data(), first);
		m->m_len = (int)first;
		if (first < b.size()) {
			struct mbuf *n = m_get(M_WAITOK, MT_DATA);
			memcpy(n->m_data, b.data() + first, b.size() - first);
			n->m_len = (int)(b.size() - first);
			m->m_next = n;
		}
		m->m_pkthdr.len = (int)b.size();
		if (tag != 0) {
			struct m_tag *t = m_tag_alloc(0, tag, tag == 93 ? 18 : 0, M_WAITOK);
			if (tag == 93)
				memset(m_tag_data(t), 0xee, 18);
			m_tag_prepend(m, t);
		}
		return m;
	};
	struct {
		size_t first;
		int tag;                // a tag the driver left on the frame
		std::vector<int> tags;  // the tags IPv4 sees
	} rows[] = {
	    {1, 0, {93}},   {13, 0, {93}}, {14, 0, {93}}, {15, 0, {93}},
	    {31, 0, {93}},  {32, 0, {93}}, {33, 0, {93}}, {ptp.size(), 0, {93}},
	    {33, 93, {93}}, // the driver's cookie tag is filled, not doubled
	    {33, 7, {93, 7}}, // a new cookie tag goes first
	};
	for (auto &r : rows) {
		for (bool from_driver : {false, true}) {
			SCOPED_TRACE(testing::Message() << r.first << " " << r.tag << " " << from_driver);
			seen.clear();
			struct mbuf *m = cut(ptp, r.first, r.tag);
			EXPECT_EQ(from_driver ? ptp_input(d, m) : ptp_input_process(m), 0);
			ASSERT_EQ(seen.size(), 1u);
			EXPECT_EQ(seen[0].who, "ip");
			EXPECT_EQ(seen[0].len, (int)ip.size());
			EXPECT_EQ(seen[0].bytes, ip);
			EXPECT_EQ(seen[0].tags, r.tags);
			EXPECT_EQ(seen[0].tag93, cookie);
		}
	}
	// No memory for the cookie's tag: the frame is dropped with ENOMEM.
	seen.clear();
	struct mbuf *m = cut(ptp, 33, 0);
	fake::malloc_budget = 0;
	EXPECT_EQ(ptp_input_process(m), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_TRUE(seen.empty());
	// An IPv4 frame from the driver is Ethernet input.
	seen.clear();
	EXPECT_EQ(ptp_input(d, frame(ether_frames::untagged_ip)), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, (int)ether_frames::untagged_ip.size() - 14);
	EXPECT_EQ(seen[0].rcvif, u0->ifl_index);
	EXPECT_TRUE(seen[0].tags.empty());
	// Whatever Ethernet input makes of an IPv4 frame, the driver hears
	// 0: here an autoconfiguration frame meets a full queue.
	uint32_t saved_max = autoconf_intrq.ifq_maxcount;
	autoconf_intrq.ifq_maxcount = 0;
	struct mbuf *tagged = frame(ether_frames::untagged_ip, u0->ifl_index);
	m_tag_prepend(tagged, m_tag_alloc(0, 52, 0, M_WAITOK));
	struct mbuf *again = frame(ether_frames::untagged_ip, u0->ifl_index);
	m_tag_prepend(again, m_tag_alloc(0, 52, 0, M_WAITOK));
	ASSERT_EQ(ether_input(d, again), ENOBUFS) << "the queue is full";
	EXPECT_EQ(ptp_input(d, tagged), 0);
	autoconf_intrq.ifq_maxcount = saved_max;
	seen.clear();
	// Another type is dropped with 0, whichever way it comes.
	seen.clear();
	EXPECT_EQ(ptp_input(d, frame(lacp_frames::ipv6_type)), 0);
	EXPECT_EQ(ptp_input_process(frame(lacp_frames::ipv6_type)), 0);
	EXPECT_EQ(ptp_input_process(frame(ether_frames::untagged_ip)), 0);
	EXPECT_TRUE(seen.empty());
	// Either of the device's two low flags refuses the frame.
	for (uint32_t flag : {0x1u, 0x2u}) {
		d->ifd_flags |= flag;
		EXPECT_EQ(ptp_input(d, cut(ptp, 20, 0)), EINVAL) << flag;
		EXPECT_EQ(ptp_input(d, frame(ether_frames::untagged_ip)), EINVAL) << flag;
		d->ifd_flags &= ~flag;
	}
	d->ifd_flags |= 0x4;
	EXPECT_EQ(ptp_input(d, cut(ptp, 20, 0)), 0);
	d->ifd_flags &= ~0x4u;
	EXPECT_EQ(seen.size(), 1u);
}

// The device-type word Ethernet attach writes is the one its readers take:
// a packet leaving through an Ethernet device's next hop is marked for
// layer-3 output unless it is ICMP.
TEST_F(Ether, AttachedTypeWordReachesItsReaders)
{
	ifd_t *d = edev("fe-7/0/0");
	ifl_t *u = eunit(d, 0);
	ASSERT_NE(u, nullptr);
	iff_t *f = family(u, 2);
	rnh_t nh{};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = f;
	static const struct {
		uint8_t proto;
		bool marked;
	} rows[] = {{6, true}, {17, true}, {1, false}};
	for (const auto &r : rows) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		memset(m->m_data, 0, 20);
		m->m_data[0] = 0x45;
		m->m_data[9] = (char)r.proto;
		m->m_len = m->m_pkthdr.len = 20;
		ip_l3output_required(m, &nh);
		EXPECT_EQ((m->m_flags & M_L3OUTPUT) != 0, r.marked) << (int)r.proto;
		m_freem(m);
	}
}

TEST_F(Ether, LoopbackOperations)
{
	ifd_t *lo = dev("lo-test");
	lo->ifd_procs.iflconfig = loop_iflconfig;
	ASSERT_EQ(ifd_attach(lo), 0);
	struct ether_ifl_req r = {};
	r.er_unit = 1;
	ifl_t *u = nullptr;
	ASSERT_EQ(loop_iflconfig(lo, nullptr, 1, &r, &u), 0);
	ASSERT_NE(u, nullptr);
	struct ether_iff_req fr = {};
	fr.fr_af = 51;
	iff_t *out = nullptr;
	EXPECT_EQ(loop_iffconfig(u, nullptr, 1, &fr, &out, nullptr), EPROTONOSUPPORT);
	fr.fr_af = 2;
	fr.fr_table_id = 999;
	EXPECT_EQ(loop_iffconfig(u, nullptr, 1, &fr, &out, nullptr), ENOENT);
	r.er_word = 0x77;
	iffix::trace().clear();
	EXPECT_EQ(loop_iflconfig(lo, u, 2, &r, nullptr), 0);
	ASSERT_FALSE(iffix::trace().empty());
	EXPECT_NE(iffix::trace().back().find("0x20"), std::string::npos);
	EXPECT_EQ(loop_iflconfig(lo, u, 3, &r, nullptr), 0);
	fake::console.clear();
	EXPECT_EQ(if_loop_modevent(nullptr, 1, nullptr), EINVAL);
	EXPECT_NE(fake::console.find("if_loop module unload - not possible"), std::string::npos);
	EXPECT_EQ(if_loop_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
	struct loop_ifd_req dr = {};
	dr.lr_word20 = 1;
	EXPECT_EQ(loop_ifdconfig(lo, 2, &dr), EINVAL);
	// Device changes: the client-settable flags (bit 0x1 is not one) and
	// the 32-bit value, each with its own change bit; a repeat is quiet.
	struct {
		uint32_t flags, value;
		const char *mask;
	} rows[] = {{0x5, 0, "0x2 "}, {0x5, 9, "0x2000"}, {0x5, 9, nullptr}, {0x5, 0, nullptr}};
	for (const auto &row : rows) {
		dr = {};
		dr.lr_flags = row.flags;
		dr.lr_value32 = row.value;
		iffix::trace().clear();
		EXPECT_EQ(loop_ifdconfig(lo, 2, &dr), 0);
		if (row.mask == nullptr) {
			EXPECT_TRUE(iffix::trace().empty()) << row.value;
			continue;
		}
		ASSERT_FALSE(iffix::trace().empty()) << row.value;
		EXPECT_NE(iffix::trace().back().find(row.mask), std::string::npos)
		    << iffix::trace().back();
	}
	EXPECT_EQ(lo->ifd_flags & 0x5, 0x4u);
}

} // namespace

// Flushing a queue frees every packet and counts each as dropped, leaving
// the byte and packet counts at zero.
TEST_F(Ether, FlushEmptiesTheQueueAndCountsDrops)
{
	struct ifqueue q{};
	q.ifq_maxlen = 1 << 20;
	q.ifq_maxcount = 100;
	mtx_init(&q.ifq_mtx, "test ifq", nullptr, MTX_DEF);
	for (int len : {10, 20, 30}) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = len;
		ASSERT_EQ(ifq_enqueue(&q, m), 0);
	}
	EXPECT_EQ(q.ifq_len, 60u);
	EXPECT_EQ(q.ifq_count, 3u);
	q.ifq_drops = 4;
	ifqflush(&q);
	EXPECT_EQ(q.ifq_head, nullptr);
	EXPECT_EQ(q.ifq_tail, nullptr);
	EXPECT_EQ(q.ifq_len, 0u);
	EXPECT_EQ(q.ifq_count, 0u);
	EXPECT_EQ(q.ifq_drops, 7);
	mtx_destroy(&q.ifq_mtx);
}
