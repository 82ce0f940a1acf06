// Interface messages as their builders make them: header words of each
// family, the family's filter slots from its binding array (list kinds in
// order, six at most), and the prefix message's length and padding.

#include <gtest/gtest.h>

#include <vector>

#include "rtsock_fixture.h"

#include "idl/idl_gen.h"
#include "net/if/if_attach.h"
#include "net/if/if_local.h"
#include "ifstate_fixture.h"
#include "net/if/if_info.h"
#include "net/if/if_request.h"
#include "net/route/ksdb.h"
#include "net/route/route.h"
#include "netinet/in_var.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_ifmsg.h"

namespace {

using rtstest::RtsTest;

struct RtsIfPut : RtsTest {
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	ifa_t a{};
	struct mbuf *list = nullptr;
	uint8_t binds[4 + 8 * 16] = {};
	void SetUp() override
	{
		RtsTest::SetUp();
		strcpy(d.ifd_name, "qvth0");
		d.ifd_index = 9;
		l.ifl_dev = &d;
		l.ifl_index = 70;
		l.ifl_subunit = 3;
		f.iff_ifl = &l;
		f.iff_af = 2;
		a.ifa_iff = &f;
	}
	void TearDown() override
	{
		while (list != nullptr) {
			struct mbuf *n = list->m_nextpkt;
			list->m_nextpkt = nullptr;
			rtsm_mbuf_free(list);
			list = n;
		}
		RtsTest::TearDown();
	}
	template <typename T> const T &last()
	{
		struct mbuf *m = list;
		while (m->m_nextpkt != nullptr)
			m = m->m_nextpkt;
		return *mtod(m, const T *);
	}
	// A binding array: u16 count, then {kind, 3 pad, value} entries.
	void bind(std::initializer_list<std::pair<uint8_t, uint32_t>> b)
	{
		uint8_t *p = binds;
		uint16_t n = (uint16_t)b.size();
		memcpy(p, &n, 2);
		int i = 0;
		for (auto [k, v] : b) {
			p[4 + 8 * i] = k;
			memcpy(p + 8 + 8 * i, &v, 4);
			i++;
		}
		f.iff_filters = p;
	}
};


// A built device message, field by field, from a device whose members all
// differ: what a listening daemon reads of it. The fields the kernel owns
// but does not fill (opaque, spare, the three aux words) stay 0.
TEST_F(RtsIfPut, DeviceMessageFields)
{
	ifd_t parent{}, agg{};
	parent.ifd_index = 4;
	agg.ifd_index = 21;
	strcpy(d.ifd_name, "ge-0/0/1");
	d.ifd_devflags = 0x8421;
	d.ifd_flags = 0x10203040;
	d.ifd_change_time = {1000, 250};
	d.ifd_flap_time = {2000, 500};
	d.ifd_gen = 77;
	d.ifd_level = 2;
	d.ifd_parent = &parent;
	d.ifd_agg_parent = &agg;
	d.ifd_snmp_index = 531;
	d.ifd_flap_count = 0xfedc;
	d.ifd_cfg_word = 0xc0ffee;
	d.ifd_media.ifm_mtu = 9192;
	ASSERT_EQ(rts_ifdmput(2, 0, &d, 0, &list), 0);
	const ifdev_msg &m = last<ifdev_msg>();
	struct Row {
		const char *field;
		uint64_t got, want;
	} rows[] = {
	    {"version", m.ifd_hdr.rtm_version, 106},
	    {"type", m.ifd_hdr.rtm_type, 5},
	    {"op", m.ifd_hdr.rtm_op, 2},
	    {"msglen", m.ifd_hdr.rtm_msglen, 148},
	    {"hdrlen", m.ifd_hdr.rtm_hdrlen, 148},
	    {"seq", m.ifd_hdr.rtm_seq, 0},
	    {"opaque", m.ifd_opaque, 0},
	    {"index", m.ifd_index, 9},
	    {"dev flags", m.ifd_dev_flags, 0x8421},
	    {"flags", m.ifd_flags, 0x10203040},
	    {"spare", m.ifd_spare, 0},
	    {"change sec", m.ifd_change_time.tv_sec, 1000},
	    {"change usec", m.ifd_change_time.tv_usec, 250},
	    {"time2 sec", m.ifd_time2.tv_sec, 2000},
	    {"time2 usec", m.ifd_time2.tv_usec, 500},
	    {"gen", m.ifd_gen, 77},
	    {"depth", m.ifd_depth, 2},
	    {"parent", m.ifd_parent_index, 4},
	    {"aggregate", m.ifd_agg_index, 21},
	    {"aux", m.ifd_aux, 0},
	    {"snmp", m.ifd_snmp_index.index, 531},
	    {"info count", m.ifd_info_count, 0},
	    {"name length", m.ifd_name.len, 9},
	    {"media items", m.ifd_media.count, 1},
	    {"media mtu", m.ifd_media.count ? m.ifd_media.items[0].ifm_mtu : 0, 9192},
	    {"flaps", m.ifd_flaps, 0xfedc},
	    {"aux2", m.ifd_aux2, 0},
	    {"aux3", m.ifd_aux3, 0},
	    {"word", m.ifd_word, 0xc0ffee},
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.field;
	ASSERT_NE(m.ifd_name.data, nullptr);
	EXPECT_EQ(memcmp(m.ifd_name.data, "ge-0/0/1", 9), 0);

	// Without parent or aggregate the two indexes are 0.
	d.ifd_parent = nullptr;
	d.ifd_agg_parent = nullptr;
	ASSERT_EQ(rts_ifdmput(4, 3, &d, 0, &list), 0);
	const ifdev_msg &n = last<ifdev_msg>();
	EXPECT_EQ(n.ifd_parent_index, 0u);
	EXPECT_EQ(n.ifd_agg_index, 0u);
	EXPECT_EQ(n.ifd_hdr.rtm_seq, 3u);

	// The name goes with its NUL and is cut to 59 characters: a name that
	// fills the device's 60 bytes loses its last one.
	struct Name {
		size_t chars;
		uint32_t len;
	} names[] = {{0, 1}, {1, 2}, {59, 60}, {60, 60}};
	for (const Name &c : names) {
		memset(d.ifd_name, 'n', sizeof d.ifd_name);
		if (c.chars < sizeof d.ifd_name)
			d.ifd_name[c.chars] = 0;
		ASSERT_EQ(rts_ifdmput(4, 0, &d, 0, &list), 0);
		const ifdev_msg &k = last<ifdev_msg>();
		ASSERT_EQ(k.ifd_name.len, c.len) << c.chars;
		ASSERT_NE(k.ifd_name.data, nullptr);
		EXPECT_EQ(k.ifd_name.data[c.len - 1], 0) << c.chars;
		for (uint32_t i = 0; i + 1 < c.len; i++)
			ASSERT_EQ(k.ifd_name.data[i], 'n') << c.chars;
	}
}

// A device message carries the device's first address record as its
// link-level address (field 17) and its second as the hardware address
// (field 18), no third (field 19); with bit 0 of the mask its filter
// bindings as attachment 245, count and 8-byte entries.
TEST_F(RtsIfPut, DeviceAddressesAndFilterBindings)
{
	alignas(4) uint8_t cur[20] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 2, 0, 0, 0, 0, 1};
	alignas(4) uint8_t hw[20] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0, 0xa, 0xb, 0, 0, 2};
	d.ifd_lladdr = (struct sockaddr *)cur;
	d.ifd_lladdr2 = (struct sockaddr *)hw;
	dfw_bind bb[2] = {{1, 0x11223344}, {0x81, 7}};
	struct dfw_apply_holder h = {bb, 2};
	d.ifd_apply_info = &h;
	ASSERT_EQ(rts_ifdmput(4, 1, &d, 0, &list), 0);
	const ifdev_msg &m0 = last<ifdev_msg>();
	ASSERT_EQ(m0.ifd_lladdr.count, 1u);
	EXPECT_EQ(memcmp(m0.ifd_lladdr.items[0]->sa, cur, 18), 0);
	ASSERT_EQ(m0.ifd_hwaddr.count, 1u);
	EXPECT_EQ(memcmp(m0.ifd_hwaddr.items[0]->sa, hw, 18), 0);
	EXPECT_EQ(m0.ifd_lladdr2.count, 0u);
	for (uint32_t i = 0; i < m0.ifd_hdr.rtm_info.count; i++)
		EXPECT_NE(m0.ifd_hdr.rtm_info.items[i]->code, 245u);
	ASSERT_EQ(rts_ifdmput(4, 2, &d, 1, &list), 0);
	const ifdev_msg &m1 = last<ifdev_msg>();
	const rts_msg_info *att = nullptr;
	for (uint32_t i = 0; i < m1.ifd_hdr.rtm_info.count; i++)
		if (m1.ifd_hdr.rtm_info.items[i]->code == 245)
			att = m1.ifd_hdr.rtm_info.items[i];
	ASSERT_NE(att, nullptr);
	dfw_apply_info ai;
	memcpy(&ai, att->body.raw, sizeof ai);
	ASSERT_EQ(ai.dfw_binds.count, 2u);
	EXPECT_EQ(ai.dfw_binds.items[0].dfwb_val1, 1);
	EXPECT_EQ(ai.dfw_binds.items[0].dfwb_val2, 0x11223344u);
	EXPECT_EQ(ai.dfw_binds.items[1].dfwb_val1, 0x81);
	EXPECT_EQ(ai.dfw_binds.items[1].dfwb_val2, 7u);
	d.ifd_apply_info = nullptr;
}


// With bit 0x10 of the change mask a unit message carries the unit's
// filter bindings as attachment 245; without it, none.
TEST_F(RtsIfPut, UnitFilterBindings)
{
	dfw_bind bb[1] = {{0x81, 0x5566}};
	struct dfw_apply_holder h = {bb, 1};
	l.ifl_apply_info = &h;
	auto find = [](const ifl_msg &m) -> const rts_msg_info * {
		for (uint32_t i = 0; i < m.ifl_hdr.rtm_info.count; i++)
			if (m.ifl_hdr.rtm_info.items[i]->code == 245)
				return m.ifl_hdr.rtm_info.items[i];
		return nullptr;
	};
	ASSERT_EQ(rts_iflmput(4, 1, &l, 0, &list, nullptr), 0);
	EXPECT_EQ(find(last<ifl_msg>()), nullptr);
	ASSERT_EQ(rts_iflmput(4, 2, &l, 0x10, &list, nullptr), 0);
	const rts_msg_info *att = find(last<ifl_msg>());
	ASSERT_NE(att, nullptr);
	dfw_apply_info ai;
	memcpy(&ai, att->body.raw, sizeof ai);
	ASSERT_EQ(ai.dfw_binds.count, 1u);
	EXPECT_EQ(ai.dfw_binds.items[0].dfwb_val1, 0x81);
	EXPECT_EQ(ai.dfw_binds.items[0].dfwb_val2, 0x5566u);
	EXPECT_EQ(last<ifl_msg>().ifl_phy_dev_index, 9);
	l.ifl_apply_info = nullptr;
}


// An IRB unit's message (bit 0x10) carries its multichassis status and
// the MACs it answers with, after the info TLVs and before the filter
// bindings: flags 1 and a zero PMAC without one of its own, flags 3 with.
TEST_F(RtsIfPut, IrbUnitStatusAndMacs)
{
	// The byte after the address is no part of it.
	alignas(4) uint8_t mac[20] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0,
				      0x00, 0x05, 0x86, 0x71, 0x12, 0x34, 0x99};
	d.ifd_lladdr = (struct sockaddr *)mac;
	dfw_bind bb[1] = {{1, 9}};
	struct dfw_apply_holder h = {bb, 1};
	l.ifl_apply_info = &h;
	l.ifl_irb_mcae_status = 5;
	auto codes = [](const ifl_msg &m) {
		std::vector<uint32_t> v;
		for (uint32_t i = 0; i < m.ifl_hdr.rtm_info.count; i++)
			v.push_back(m.ifl_hdr.rtm_info.items[i]->code);
		return v;
	};
	auto body = [](const ifl_msg &m, uint32_t code) -> const void * {
		for (uint32_t i = 0; i < m.ifl_hdr.rtm_info.count; i++)
			if (m.ifl_hdr.rtm_info.items[i]->code == code)
				return m.ifl_hdr.rtm_info.items[i]->body.raw;
		return nullptr;
	};
	// Not an IRB device: none.
	ASSERT_EQ(rts_iflmput(4, 1, &l, 0x10, &list, nullptr), 0);
	EXPECT_EQ(codes(last<ifl_msg>()), (std::vector<uint32_t>{0x70000FF, 245}));
	d.ifd_media.ifm_porttype = 80;
	ASSERT_EQ(rts_iflmput(4, 2, &l, 0, &list, nullptr), 0);
	EXPECT_TRUE(codes(last<ifl_msg>()).empty()) << "without bit 0x10";
	ASSERT_EQ(rts_iflmput(4, 3, &l, 0x10, &list, nullptr), 0);
	const ifl_msg &m = last<ifl_msg>();
	EXPECT_EQ(codes(m), (std::vector<uint32_t>{0x70000FF, 308, 340, 245}));
	if_irb_mcae_status st;
	memcpy(&st, body(m, 308), sizeof st);
	EXPECT_EQ(st.irbms_status, 5);
	if_irb_pmac_options o;
	memcpy(&o, body(m, 340), sizeof o);
	EXPECT_EQ(o.irbpm_flags, 1u);
	const uint8_t want_mac[6] = {0x00, 0x05, 0x86, 0x71, 0x12, 0x34}, zero[6] = {};
	EXPECT_EQ(memcmp(o.irbpm_mac, want_mac, 6), 0);
	EXPECT_EQ(memcmp(o.irbpm_peer_mac, zero, 6), 0);
	const uint8_t pmac[6] = {0x02, 0, 0, 0, 0, 0x77};
	memcpy(l.ifl_irb_mac, pmac, 6);
	l.ifl_irb_mac_set = 1;
	ASSERT_EQ(rts_iflmput(4, 4, &l, 0x10, &list, nullptr), 0);
	memcpy(&o, body(last<ifl_msg>(), 340), sizeof o);
	EXPECT_EQ(o.irbpm_flags, 3u);
	EXPECT_EQ(memcmp(o.irbpm_peer_mac, pmac, 6), 0);
	// A device without a link-level address: the unit's own MAC alone.
	d.ifd_lladdr = nullptr;
	ASSERT_EQ(rts_iflmput(4, 5, &l, 0x10, &list, nullptr), 0);
	memcpy(&o, body(last<ifl_msg>(), 340), sizeof o);
	EXPECT_EQ(o.irbpm_flags, 2u);
	EXPECT_EQ(memcmp(o.irbpm_mac, zero, 6), 0);
	l.ifl_apply_info = nullptr;
}

// Circuit and path reports reach the sockets listening to them (indexes
// 18 and 22), carrying what the device's operation wrote; one the device
// cannot complete reaches nobody.
int vc_fill(int, int, int, ifl_t *, uint32_t *, int, void *data, int put)
{
	if (put == IFV_OP_PUT)
		((ifvc_msg *)((struct ifv_put_desc *)data)->ipd_msg)->ifvc_val18 = 0xabcd;
	return 0;
}
int vc_refuse(int, int, int, ifl_t *, uint32_t *, int, void *, int put)
{
	return put == IFV_OP_PUT ? EIO : 0;
}

TEST_F(RtsIfPut, CircuitAndPathReportsReachTheirListeners)
{
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ASSERT_EQ(listen(so, 1ULL << 18 | 1ULL << 22), 0);
	d.ifd_procs.ifvcop = vc_fill;
	ifvc_t vc{};
	ifvc_add(&l, &vc, 33);
	ifvp_t vp{};
	vp.ifvp_dev = &d;
	vp.ifvp_num = 8;
	ifvc_attached(&vc);
	ifvp_attached(&vp);
	auto decode = [](const std::string &r, rts_msg *out) {
		return idr_decode_rts_msg_0(out, (const uint8_t *)r.data(), (uint32_t)r.size(),
					    kernel_idl_alloc, nullptr) > 0;
	};
	rts_msg out{};
	std::string r = record(so);
	ASSERT_TRUE(decode(r, &out));
	EXPECT_EQ(out.type, 27u);
	const auto *c = (const ifvc_msg *)out.body.ref;
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->ifvc_hdr.rtm_op, 1);
	EXPECT_EQ(c->ifvc_val6, 1) << "selector 1";
	EXPECT_EQ(c->vpci, 33u);
	EXPECT_EQ(c->ifvc_val18, 0xabcdu) << "the device's part";
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	out = {};
	r = record(so);
	ASSERT_TRUE(decode(r, &out));
	EXPECT_EQ(out.type, 46u);
	const auto *p = (const ifvp_msg *)out.body.ref;
	EXPECT_EQ(p->avpi, 8);
	EXPECT_EQ(p->ifvp_val4, 1) << "selector 1";
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	EXPECT_EQ(record(so), "");
	d.ifd_procs.ifvcop = vc_refuse;
	ifvc_changed(&vc);
	EXPECT_EQ(record(so), "") << "a message the device could not complete";
	d.ifd_procs.ifvcop = nullptr;
	// Circuit and path live on this stack: their records must not outlive
	// the case (a later client would reach them).
	ifvc_detaching(&vc);
	ifvc_remove(&vc);
	ifvp_detaching(&vp);
}

// Unit reports reach unit listeners (index 1) with the change mask
// deciding the attachments; units of the local pseudo device reach none.
// A unit of type 41 names its own device as the physical one.
TEST_F(RtsIfPut, UnitReportsSkipTheLocalDevice)
{
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ASSERT_EQ(listen(so, 1ULL << 1), 0);
	l.ifl_type = 41;
	auto heard = [&](rts_msg *out) {
		std::string r = record(so);
		if (r.empty())
			return false;
		return idr_decode_rts_msg_0(out, (const uint8_t *)r.data(), (uint32_t)r.size(),
					    kernel_idl_alloc, nullptr) > 0;
	};
	rts_iflreport(2, &l, 0x10);
	rts_msg out{};
	ASSERT_TRUE(heard(&out));
	EXPECT_EQ(out.type, 6u);
	const auto *m = (const ifl_msg *)out.body.ref;
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->ifl_hdr.rtm_op, 2);
	EXPECT_EQ(m->ifl_index.ifl_index, 70u);
	EXPECT_EQ(m->ifl_dev_index, 9);
	EXPECT_EQ(m->ifl_phy_dev_index, 9);
	bool info = false;
	for (uint32_t i = 0; i < m->ifl_hdr.rtm_info.count; i++)
		info |= m->ifl_hdr.rtm_info.items[i]->code == 0x70000FF;
	EXPECT_TRUE(info);
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	ifl_t loc{};
	loc.ifl_dev = &ifd_local;
	loc.ifl_index = 71;
	rts_iflreport(2, &loc, 0x10);
	out = {};
	EXPECT_FALSE(heard(&out)) << "a unit of the local pseudo device";
	rts_iflreport(2, &l, 0);
	out = {};
	ASSERT_TRUE(heard(&out));
	EXPECT_EQ(((const ifl_msg *)out.body.ref)->ifl_hdr.rtm_info.count, 0u);
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	l.ifl_type = 0;
}

// A unit message names the client session bound to the unit's index.
TEST_F(RtsIfPut, UnitSession)
{
	ASSERT_EQ(rts_iflmput(4, 1, &l, 0, &list, nullptr), 0);
	EXPECT_EQ(last<ifl_msg>().ifl_session, 0u);
	ksdb_init();
	struct ksdb_client *c = nullptr;
	ASSERT_EQ(ksdb_client_session_add(0x1122334455667788ull, l.ifl_index, &c), 0);
	ASSERT_EQ(rts_iflmput(4, 2, &l, 0, &list, nullptr), 0);
	EXPECT_EQ(last<ifl_msg>().ifl_session, 0x1122334455667788ull);
	ksdb_fini();
}

TEST_F(RtsIfPut, HeaderWordsOfEachFamily)
{
	struct row {
		int type, version;
		uint32_t len;
		const rts_hdr *h;
	};
	ASSERT_EQ(rts_ifdmput(4, 5, &d, 0, &list), 0);
	const rts_hdr *hd = &last<ifdev_msg>().ifd_hdr;
	ASSERT_EQ(rts_iflmput(4, 5, &l, 0, &list, nullptr), 0);
	const rts_hdr *hl = &last<ifl_msg>().ifl_hdr;
	ASSERT_EQ(rts_iffmput(4, 5, &f, 0, 0, &list, nullptr), 0);
	const rts_hdr *hf = &last<iff_msg>().iff_hdr;
	ASSERT_EQ(rts_ifamput(4, 5, &a, 0, &list, nullptr), 0);
	const rts_hdr *ha = &last<ifa_msg>().ifa_hdr;
	for (const row &r : {row{5, 106, 148, hd}, row{6, 107, 184, hl}, row{7, 102, 252, hf},
			     row{8, 101, 144, ha}}) {
		EXPECT_EQ(r.h->rtm_type, r.type);
		EXPECT_EQ(r.h->rtm_version, r.version);
		EXPECT_EQ(r.h->rtm_msglen, r.len);
		EXPECT_EQ(r.h->rtm_hdrlen, r.len);
		EXPECT_EQ(r.h->rtm_seq, 5u);
	}
	EXPECT_EQ(last<ifa_msg>().ifa_ifl_index.ifl_index, 70u);
	EXPECT_STREQ((const char *)last<ifa_msg>().ifa_ifd_name.data, "qvth0");
}

// Circuit and path messages carry the kernel-filled fields (no device here
// has the hooks that write the rest); without a device name none is built.
TEST_F(RtsIfPut, CircuitAndPathMessages)
{
	ifvc_t vc{};
	vc.ifvc_ifl = &l;
	vc.ifvc_num = 33;
	vc.ifvc_flap_count = 4;
	ASSERT_EQ(rts_ifvcmput(4, 6, 1, &vc, &list), 0);
	const ifvc_msg &c = last<ifvc_msg>();
	EXPECT_EQ(c.ifvc_hdr.rtm_type, 27);
	EXPECT_EQ(c.ifvc_hdr.rtm_version, 113);
	EXPECT_EQ(c.ifvc_hdr.rtm_msglen, 240u);
	EXPECT_EQ(c.ifvc_hdr.rtm_hdrlen, 240u);
	EXPECT_EQ(c.ifvc_hdr.rtm_flags, 0);
	EXPECT_EQ(c.ifvc_hdr.rtm_seq, 6u);
	EXPECT_EQ(c.ifl_subunit, 3u);
	EXPECT_EQ(c.ifl_index.ifl_index, 70u);
	EXPECT_EQ(c.ifd_index, 9);
	EXPECT_EQ(c.ifvc_val6, 1);
	EXPECT_EQ(c.vpci, 33u);
	EXPECT_EQ(c.ifvc_flaps, 4);
	EXPECT_STREQ((const char *)c.ifd_name.data, "qvth0");
	ifvp_t vp{};
	vp.ifvp_dev = &d;
	vp.ifvp_num = 12;
	ASSERT_EQ(rts_ifvpmput(5, 7, 2, &vp, &list), 0);
	const ifvp_msg &p = last<ifvp_msg>();
	EXPECT_EQ(p.ifvp_hdr.rtm_type, 46);
	EXPECT_EQ(p.ifvp_hdr.rtm_version, 100);
	EXPECT_EQ(p.ifvp_hdr.rtm_msglen, 248u);
	EXPECT_EQ(p.ifd_index, 9);
	EXPECT_EQ(p.ifvp_val4, 2);
	EXPECT_EQ(p.avpi, 12);
	EXPECT_STREQ((const char *)p.ifd_name.data, "qvth0");
	d.ifd_name[0] = 0;
	EXPECT_EQ(rts_ifvcmput(4, 6, 1, &vc, &list), ENOBUFS);
	EXPECT_EQ(rts_ifvpmput(4, 6, 1, &vp, &list), ENOBUFS);
	vc.ifvc_ifl = nullptr;
	EXPECT_EQ(rts_ifvcmput(4, 6, 1, &vc, &list), ENOBUFS);
}

// Circuit and path records: the identity kept at detach names the object in
// its delete message (the unit's and device's records kept as the parents
// that are released after it), and the info blocks are 12 and 4 bytes.
TEST_F(RtsIfPut, CircuitAndPathDeletesFromKeptIdentity)
{
	ifstest::start_library();
	const struct ifstate_methods *vcm = rts_ifstate_registry[RTS_IFSTATE_IFVC].ire_methods;
	const struct ifstate_methods *vpm = rts_ifstate_registry[RTS_IFSTATE_IFVP].ire_methods;
	ASSERT_NE(vcm, nullptr);
	ASSERT_NE(vpm, nullptr);
	// The owners' records, present (their objects live).
	struct rts_obj_ifstate unit_rec{}, dev_rec{};
	l.ifl_ifstate = &unit_rec.roi_ifs;
	d.ifd_ifstate = &dev_rec.roi_ifs;
	unit_rec.roi_ifs.rts_ifs_ptr = &l.ifl_ifstate;
	dev_rec.roi_ifs.rts_ifs_ptr = &d.ifd_ifstate;
	ifvc_t vc{};
	vc.ifvc_ifl = &l;
	vc.ifvc_num = 41;
	ifvp_t vp{};
	vp.ifvp_dev = &d;
	vp.ifvp_num = 6;
	ASSERT_EQ(rts_ifvc_ifstate_attach(&vc), 0);
	ASSERT_EQ(rts_ifvp_ifstate_attach(&vp), 0);
	ASSERT_NE(vc.ifvc_ifstate, nullptr);
	ASSERT_NE(vp.ifvp_ifstate, nullptr);
	struct rts_obj_ifstate *cr = RTS_OBJ_IFSTATE(vc.ifvc_ifstate);
	struct rts_obj_ifstate *pr = RTS_OBJ_IFSTATE(vp.ifvp_ifstate);
	EXPECT_EQ(12, vcm->ifstate_info(vc.ifvc_ifstate->rts_ifs_ptr, IFS_INFO(&cr->roi_ifs), nullptr));
	EXPECT_EQ(4, vpm->ifstate_info(vp.ifvp_ifstate->rts_ifs_ptr, IFS_INFO(&pr->roi_ifs), nullptr));
	// No client holds them: each is freed as it is deleted; the owners'
	// records stay.
	rts_ifvc_ifstate_detach(&vc);
	rts_ifvp_ifstate_detach(&vp);
	EXPECT_EQ(vc.ifvc_ifstate, nullptr);
	EXPECT_EQ(vp.ifvp_ifstate, nullptr);
	EXPECT_EQ(unit_rec.roi_ifs.rts_ifs_refcnt, 0u) << "the child reference given back";
	// The deletes from an identity as the detach keeps it.
	struct rts_obj_ifstate kept_c{}, kept_p{};
	strcpy(kept_c.roi_name, "qvth0");
	kept_c.roi_unit = 3, kept_c.roi_ifl_index = 70, kept_c.roi_dev_index = 9, kept_c.roi_num = 41;
	strcpy(kept_p.roi_name, "qvth0");
	kept_p.roi_dev_index = 9, kept_p.roi_num = 6;
	ASSERT_EQ(rts_ifvcdelmput(&kept_c, &list), 0);
	const ifvc_msg &c = last<ifvc_msg>();
	EXPECT_EQ(c.ifvc_hdr.rtm_type, 27);
	EXPECT_EQ(c.ifvc_hdr.rtm_op, 3);
	EXPECT_EQ(c.ifvc_hdr.rtm_msglen, 240u);
	EXPECT_EQ(c.vpci, 41u);
	EXPECT_EQ(c.ifl_index.ifl_index, 70u);
	EXPECT_EQ(c.ifl_subunit, 3u);
	EXPECT_EQ(c.ifd_index, 9);
	EXPECT_STREQ((const char *)c.ifd_name.data, "qvth0");
	ASSERT_EQ(rts_ifvpdelmput(&kept_p, &list), 0);
	const ifvp_msg &p = last<ifvp_msg>();
	EXPECT_EQ(p.ifvp_hdr.rtm_type, 46);
	EXPECT_EQ(p.ifvp_hdr.rtm_op, 3);
	EXPECT_EQ(p.ifvp_hdr.rtm_msglen, 248u);
	EXPECT_EQ(p.avpi, 6);
	EXPECT_EQ(p.ifd_index, 9);
	EXPECT_STREQ((const char *)p.ifd_name.data, "qvth0");
}

// A circuit request's forwarding-engine instruction is installed while it
// is served and cleared after; one already installed is a broken invariant.
TEST_F(RtsIfPut, CircuitRequestInstruction)
{
	struct socket *so = rts();
	ASSERT_NE(so, nullptr);
	ifvc_msg m{};
	m.ifvc_hdr.rtm_type = 27;
	m.ifvc_hdr.rtm_op = 4;
	m.ifd_name = {(uint8_t *)"qvtnone", 8};
	struct mbuf *replies = nullptr;
	EXPECT_EQ(rts_ifvcmproc(&m, &replies, cb(so)), ENOENT);
	EXPECT_EQ(cb(so)->rtcb_pfestati, nullptr);
	EXPECT_EQ(replies, nullptr);
	for (int op : {3, 7, 0}) {
		m.ifvc_hdr.rtm_op = (uint8_t)op;
		EXPECT_EQ(rts_ifvcmproc(&m, &replies, cb(so)), EOPNOTSUPP) << op;
	}
	ifvp_msg pm{};
	pm.ifvp_hdr.rtm_op = 7;
	EXPECT_EQ(rts_ifvpmproc(&pm, &replies, cb(so)), EOPNOTSUPP);
	int dummy = 0;
	cb(so)->rtcb_pfestati = &dummy;
	m.ifvc_hdr.rtm_op = 4;
	EXPECT_THROW(rts_ifvcmproc(&m, &replies, cb(so)), fake::Panic);
	cb(so)->rtcb_pfestati = nullptr;
}

// An address message names its prefixes from the next hops (a route's
// prefix, or a next hop's own IPv4 address as a host) and, when changed,
// carries the next hops' indexes at their tags.
TEST_F(RtsIfPut, AddressPrefixesAndIndexes)
{
	alignas(rtentry_t) uint8_t rtbuf[sizeof(rtentry_t) + 4] = {};
	auto *rt = (rtentry_t *)rtbuf;
	rt->rt_plen = 24;
	const uint8_t net[4] = {198, 51, 100, 0};
	memcpy(rt->rt_prefix, net, 4);
	struct sockaddr_in sin = {16, 2, 0, {198, 51, 100, 7}, {}};
	rnh_t local{}, dest{};
	local.rnh_addr = (struct sockaddr *)&sin;
	local.rnh_index = 41;
	dest.rnh_rt = rt;
	dest.rnh_index = 42;
	a.ifa_local_nh = &local;
	a.ifa_dest_nh = &dest;
	a.ifa_plen = 24;
	ASSERT_EQ(rts_ifamput(2, 0, &a, 0, &list, nullptr), 0);
	{
		const ifa_msg &m = last<ifa_msg>();
		EXPECT_EQ(m.ifa_param, 24);
		EXPECT_EQ(m.ifa_local.plen, 32);
		ASSERT_EQ(m.ifa_local.addr.len, 4u);
		EXPECT_EQ(0, memcmp(m.ifa_local.addr.data, sin.sin_addr, 4));
		EXPECT_EQ(m.ifa_dest.plen, 24);
		ASSERT_EQ(m.ifa_dest.addr.len, 4u);
		EXPECT_EQ(0, memcmp(m.ifa_dest.addr.data, net, 4));
		EXPECT_EQ(m.ifa_bcast.plen, 0) << "no broadcast next hop";
		EXPECT_EQ(m.ifa_hdr.rtm_info.count, 0u) << "an unchanged address has no indexes";
	}
	ASSERT_EQ(rts_ifamput(2, 0, &a, 1, &list, nullptr), 0);
	const ifa_msg &m = last<ifa_msg>();
	ASSERT_EQ(m.ifa_hdr.rtm_info.count, 1u);
	const rts_msg_info *info = m.ifa_hdr.rtm_info.items[0];
	EXPECT_EQ(info->code, 104u);
	auto *seq = (const iftlv_type_id_idx_seq *)info->body.raw;
	ASSERT_EQ(seq->type_id_idx_list.count, (uint32_t)IFA_ADDI_ENTRIES);
	const iftlv_type_id_idx_idl *e = seq->type_id_idx_list.items;
	EXPECT_EQ(e[0].iftlv_type, 1u);
	EXPECT_EQ(e[0].iftlv_idx, 41u);
	EXPECT_EQ(e[1].iftlv_type, 0u) << "no broadcast next hop";
	EXPECT_EQ(e[3].iftlv_id, 3u);
	EXPECT_EQ(e[3].iftlv_idx, 42u);
}


// With bit 0 of the mask a family message carries, after its opaque TLVs
// (0x7000001), the 24-entry index attachment (104) and, when the device's
// family hook has TLVs, those as 0x70000FF with their length and count; a
// replica leaves the filter mask as the master sent it.
TEST_F(RtsIfPut, FamilyAttachmentsInOrder)
{
	static uint8_t val[3] = {7, 8, 9};
	struct rts_opaque_entry oe = {0x00020005, val, 3};
	struct rts_opaque_set os = {&oe, 1};
	f.iff_opaque = &os;
	// Asked for the size, then to write (kind 0), then handed the message
	// with the written length (kind 3), where it adds one of its own. Every
	// call has the operation and one scratch area, zeroed at the start; the
	// writing calls have the index entries, the last the dependency list.
	static int calls;
	static void *scratch0;
	static bool args_ok;
	static struct ifstate_sll_node *deplist;
	deplist = nullptr;
	calls = 0;
	scratch0 = nullptr;
	args_ok = true;
	d.ifd_procs.iffinfo = [](int op, iff_t *, void *buf, struct if_addi_entry *entries,
				 void *deps, void *scratch) -> int {
		calls++;
		if (op != 5 || scratch == nullptr)
			args_ok = false;
		if (buf == nullptr) {
			scratch0 = scratch;
			static const uint8_t zero[IFF_INFO_SCRATCH] = {};
			if (entries != nullptr || deps != nullptr ||
			    memcmp(scratch, zero, sizeof zero) != 0)
				args_ok = false;
			memset(scratch, 0x5a, IFF_INFO_SCRATCH);
			return 8;
		}
		if (scratch != scratch0 || ((uint8_t *)scratch)[IFF_INFO_SCRATCH - 1] != 0x5a ||
		    entries == nullptr)
			args_ok = false;
		auto *ifi = (struct if_info_buf *)buf;
		if (ifi->ifi_type == IFINFO_UNUSED && ifi->ifi_len == 8) {
			if (deps != nullptr)
				args_ok = false;
			memset(ifi->ifi_buf, 0xab, 8);
			ifi->ifi_type = 1;
		} else if (ifi->ifi_type == IFINFO_ELEMS && ifi->ifi_len == 8) {
			if (deps != &deplist)
				args_ok = false;
			auto *m = (struct rtsm_msg *)ifi->ifi_buf;
			uint32_t v = 77;
			return rtsm_info_put(m->rm_hdr, 0x2000002, &v, sizeof v, &m->rm_chain);
		}
		return 0;
	};
	ASSERT_EQ(rts_iffmput(5, 0, &f, 1, 0, &list, &deplist), 0);
	ifstate_sll_free(deplist);
	EXPECT_EQ(calls, 3);
	EXPECT_TRUE(args_ok) << "operation, entries, dependency list or scratch area";
	const iff_msg &m = last<iff_msg>();
	ASSERT_EQ(m.iff_hdr.rtm_info.count, 4u);
	EXPECT_EQ(m.iff_hdr.rtm_info.items[0]->code, 0x7000001u);
	EXPECT_EQ(m.iff_hdr.rtm_info.items[1]->code, 0x2000002u);
	EXPECT_EQ(m.iff_hdr.rtm_info.items[2]->code, 104u);
	EXPECT_EQ(m.iff_hdr.rtm_info.items[3]->code, 0x70000FFu);
	opaquetlv_block ob;
	memcpy(&ob, m.iff_hdr.rtm_info.items[0]->body.raw, sizeof ob);
	ASSERT_EQ(ob.opaque_tlvs.count, 1u);
	EXPECT_EQ(ob.opaque_tlvs.items[0].opaque_type, 5);
	EXPECT_EQ(ob.opaque_tlvs.items[0].opaque_subtype, 2);
	ASSERT_EQ(ob.opaque_tlvs.items[0].opaque_data.len, 3u);
	EXPECT_EQ(ob.opaque_tlvs.items[0].opaque_data.data[2], 9);
	iftlv_type_id_idx_seq seq;
	memcpy(&seq, m.iff_hdr.rtm_info.items[2]->body.raw, sizeof seq);
	EXPECT_EQ(seq.type_id_idx_list.count, 24u);
	EXPECT_EQ(m.iff_info_len, 8u);
	EXPECT_EQ(m.iff_info_count, 1);
	// Without bit 0: the opaque TLVs alone.
	ASSERT_EQ(rts_iffmput(4, 0, &f, 0, 0, &list, nullptr), 0);
	EXPECT_EQ(last<iff_msg>().iff_hdr.rtm_info.count, 1u);
	bind({{1, 0x11}});
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	ASSERT_EQ(rts_iffmput(4, 0, &f, 1, 0, &list, nullptr), 0);
	EXPECT_EQ(last<iff_msg>().iff_filters.filter_mask, 0u);
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
	f.iff_opaque = nullptr;
	d.ifd_procs.iffinfo = nullptr;
}

// A family hook that changes the written length when handed the message
// breaks what the message already says of its TLVs: a panic.
TEST_F(RtsIfPut, FamilyHookChangingItsLengthPanics)
{
	// The message under construction, freed here as a panic leaves it.
	static struct mbuf *building;
	building = nullptr;
	d.ifd_procs.iffinfo = [](int, iff_t *, void *buf, struct if_addi_entry *, void *,
				 void *) -> int {
		if (buf == nullptr)
			return 8;
		auto *ifi = (struct if_info_buf *)buf;
		if (ifi->ifi_type == IFINFO_ELEMS) {
			building = ((struct rtsm_msg *)ifi->ifi_buf)->rm_chain;
			ifi->ifi_len = 12;
		}
		return 0;
	};
	try {
		(void)rts_iffmput(4, 0, &f, 1, 0, &list, nullptr);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_EQ(std::string(p.what()).rfind("Assertion save_len == ifi.ifi_len (file ", 0),
			  0u)
		    << p.what();
	}
	rtsm_mbuf_free(building);
	d.ifd_procs.iffinfo = nullptr;
}

TEST_F(RtsIfPut, FilterSlotsFromTheBindings)
{
	// Kind 1 and kind 13 twice: elements 3, 11 and 12.
	bind({{1, 0x11}, {13, 0x21}, {13, 0x22}});
	ASSERT_EQ(rts_iffmput(4, 0, &f, 1, 0, &list, nullptr), 0);
	const iff_msg &m = last<iff_msg>();
	EXPECT_EQ(m.iff_filter_len, 116);
	EXPECT_EQ(m.iff_filters.filter_type1, 0x11u);
	EXPECT_EQ(m.iff_filters.filter_list13_1, 0x21u);
	EXPECT_EQ(m.iff_filters.filter_list13_2, 0x22u);
	EXPECT_EQ(m.iff_filters.filter_list13_3, 0u);
	EXPECT_EQ(m.iff_filters.filter_mask, 0x1FE7FFFFu);
}

TEST_F(RtsIfPut, SeventhListBindingIsDropped)
{
	bind({{13, 1}, {13, 2}, {13, 3}, {13, 4}, {13, 5}, {13, 6}, {13, 7}, {7, 9}});
	ASSERT_EQ(rts_iffmput(4, 0, &f, 0, 0, &list, nullptr), 0);
	const iffilter &x = last<iff_msg>().iff_filters;
	const uint32_t got[6] = {x.filter_list13_1, x.filter_list13_2, x.filter_list13_3,
				 x.filter_list13_4, x.filter_list13_5, x.filter_list13_6};
	for (uint32_t i = 0; i < 6; i++)
		EXPECT_EQ(got[i], i + 1);
	EXPECT_EQ(x.filter_type7, 9u) << "bindings after the dropped one still count";
	EXPECT_EQ(x.filter_mask, 0u) << "no mask without bit 0";
}

TEST_F(RtsIfPut, FamilyWithoutUnitIsRefused)
{
	iff_t lone{};
	EXPECT_EQ(rts_iffmput(4, 0, &lone, 0, 0, &list, nullptr), EINVAL);
	EXPECT_EQ(rts_iffmput(4, 0, nullptr, 0, 0, &list, nullptr), EINVAL);
	EXPECT_EQ(list, nullptr);
}

TEST_F(RtsIfPut, PrefixMessageLengths)
{
	// 24 header bytes, then the prefix with its NUL padded to 4.
	struct { const char *p; uint32_t len; } rows[] = {{"ae", 28}, {"qvt", 28}, {"reth", 32},
							   {"fab01", 32}};
	for (auto &r : rows) {
		struct ifd_add_entry e{};
		strcpy(e.ia_prefix, r.p);
		uint8_t buf[64];
		memset(buf, 0xee, sizeof buf);
		EXPECT_EQ(rts_ifdamlen(&e), r.len) << r.p;
		ASSERT_EQ(rts_ifdamput(5, 77, &e, buf), r.len) << r.p;
		EXPECT_EQ(buf[4], 99);
		EXPECT_EQ(buf[5], 17);
		EXPECT_EQ(buf[6], 5);
		EXPECT_EQ(buf[23], strlen(r.p) + 1);
		EXPECT_STREQ((const char *)buf + 24, r.p);
		for (uint32_t i = 24 + (uint32_t)strlen(r.p); i < r.len; i++)
			EXPECT_EQ(buf[i], 0) << r.p << " byte " << i;
		EXPECT_EQ(buf[r.len], 0xee) << "nothing past the length";
	}
}

TEST(RtsIfAutoconf, NamePrefixes)
{
	ifd_t d{};
	for (const char *n : {"ae0", "ge-0/0/0", "et-1", "reth3", "fab0", "xe-2"}) {
		strcpy(d.ifd_name, n);
		EXPECT_TRUE(ifd_supports_autoconf(&d)) << n;
	}
	for (const char *n : {"qvt0", "lo0", "e", "fa"}) {
		strcpy(d.ifd_name, n);
		EXPECT_FALSE(ifd_supports_autoconf(&d)) << n;
	}
}

} // namespace

namespace {

// A device's replication message per client: the device message for its
// other change kinds, the alarm message (type 20) only for a client that
// follows alarms (ifstate type 25), with the changed bits the XOR of the
// current word and the one last sent to that client (all set bits for a
// client never sent one).
struct IfdAlarm : RtsTest {
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
	}
};

TEST_F(IfdAlarm, MessagesPerClientAndChangedBits)
{
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_IFSTATE_IFD].ire_methods;
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(RTS_IFD_KINDS, rts_ifstate_registry[RTS_IFSTATE_IFD].ire_kinds);
	ifd_t ifd{};
	strcpy(ifd.ifd_name, "qvt7");
	ifd.ifd_index = 9;
	ifd.ifd_media.ifm_slot = 255;
	struct rts_obj_ifstate rec{};
	rec.roi_ifs.rts_ifs_type = RTS_IFSTATE_IFD;
	ifd.ifd_ifstate = &rec.roi_ifs;
	rec.roi_ifs.rts_ifs_ptr = &ifd.ifd_ifstate;
	alignas(8) uint8_t kinds[sizeof(struct ifs_flag_block) +
				 RTS_IFD_KINDS * sizeof(ifs_client_map)] = {};
	rec.roi_kinds = (struct ifs_flag_block *)kinds;
	struct rts_ifd_alarm alarm{};
	std::vector<uint32_t> sent((size_t)ifs_max_clients);
	alarm.ra_sent = sent.data();
	alarm.ra_kind = 3;
	rec.roi_alarm = &alarm;
	struct Row {
		const char *what;
		bool follows_alarms;
		uint32_t kinds, word;
		bool device_msg, alarm_msg;
		uint32_t changed;
	} rows[] = {
	    {"first alarm", true, 32, 0x5, false, true, 0x5},
	    {"next alarm: the bits that changed", true, 32, 0x6, false, true, 0x3},
	    {"link change and alarm", true, 32 | 2, 0x6, true, true, 0},
	    {"link change alone", true, 2, 0x6, true, false, 0},
	    {"alarm, client not following them", false, 32, 0x9, false, false, 0},
	    {"nothing pending", true, 0, 0x9, false, false, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct socket *so = rts();
		ASSERT_NE(so, nullptr);
		uint64_t interests = (1ull << RTS_IFSTATE_IFD) |
				     (r.follows_alarms ? 1ull << RTS_IFSTATE_IFD_ALARM : 0);
		ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, 0, interests, 0, 0, 0,
						     0, "rpd", 0xffff));
		auto *cl = (struct ifstate_client *)cb(so)->rtcb_ifs_client;
		// Every row's client gets the same index: the sent words carry over.
		alarm.ra_word = r.word;
		ASSERT_EQ(0, rts_ifstate_flags_set_interesting(rec.roi_kinds, RTS_IFD_KINDS, r.kinds,
							       cl->rts_ifcl_num, RTS_IFSTATE_IFD));
		ASSERT_EQ(0, m->asyncmsg(2, IFS_INFO(&rec.roi_ifs), &cb(so)->rtcb_ifs_client,
					 rec.roi_ifs.rts_ifs_ptr));
		rts_ifstate_flags_unset_interesting(cl, &rec.roi_ifs, 0x7f);
		std::vector<std::string> got;
		for (std::string one; !(one = record(so)).empty();)
			got.push_back(one);
		ASSERT_EQ(got.size(), (size_t)r.device_msg + r.alarm_msg);
		if (r.device_msg) {
			EXPECT_NE(20, hdr(got[0]).rtm_type) << "the device's envelope message first";
		}
		if (r.alarm_msg) {
			const std::string &a = got.back();
			ASSERT_EQ(a.size(), 48u + 124 + 8);
			EXPECT_EQ(20, hdr(a).rtm_type);
			EXPECT_EQ(101, hdr(a).rtm_version);
			EXPECT_EQ(2, hdr(a).rtm_op);
			EXPECT_EQ(48, hdr(a).rtm_hdrlen);
			uint16_t index, kind, namelen, medialen;
			uint32_t w1, w2;
			memcpy(&index, a.data() + 24, 2);
			memcpy(&kind, a.data() + 26, 2);
			memcpy(&w1, a.data() + 28, 4);
			memcpy(&w2, a.data() + 32, 4);
			memcpy(&namelen, a.data() + 36, 2);
			memcpy(&medialen, a.data() + 38, 2);
			EXPECT_EQ(9, index);
			EXPECT_EQ(3, kind);
			EXPECT_EQ(r.word, w1);
			EXPECT_EQ(r.changed, w2);
			EXPECT_EQ(5, namelen);
			EXPECT_EQ(124, medialen);
			EXPECT_EQ(std::string("qvt7"), std::string(a.data() + 48));
		}
		rts_ifstate_client_close(cl);
		cb(so)->rtcb_ifs_client = nullptr;
		close(so);
	}
	for (int i = 0; i < RTS_IFD_KINDS; i++)
		ifs_map_free(&rec.roi_kinds->ifb_maps[i], RTS_IFSTATE_IFD);
}

// A unit's accumulated change flags go with every change message until
// the last client with the change pending has read it.
TEST_F(IfdAlarm, UnitChangeFlagsStartAgainOnceAllRead)
{
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_IFSTATE_IFL].ire_methods;
	ASSERT_NE(m, nullptr);
	ifd_t ifd{};
	strcpy(ifd.ifd_name, "qvt8");
	ifd.ifd_index = 11;
	ifl_t ifl{};
	ifl.ifl_dev = &ifd;
	ifl.ifl_index = 90;
	struct rts_obj_ifstate rec{};
	rec.roi_ifs.rts_ifs_type = RTS_IFSTATE_IFL;
	ifl.ifl_ifstate = &rec.roi_ifs;
	rec.roi_ifs.rts_ifs_ptr = &ifl.ifl_ifstate;
	ifs_client_map *chg = &rec.roi_ifs.rts_ifs_ops[IFS_OP_CHG];
	ASSERT_EQ(0, ifs_map_alloc(chg, RTS_IFSTATE_IFL));
	struct socket *a = rts(), *b = rts();
	for (struct socket *so : {a, b})
		ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, 0,
						     1ull << RTS_IFSTATE_IFL, 0, 0, 0, 0, "rpd",
						     0xffff));
	auto *cb_b = (struct ifstate_client *)cb(b)->rtcb_ifs_client;
	rec.roi_mask = 0x10;
	ifs_map_set(chg, RTS_IFSTATE_IFL, cb_b->rts_ifcl_num);
	ASSERT_EQ(0, m->asyncmsg(2, IFS_INFO(&rec.roi_ifs), &cb(a)->rtcb_ifs_client,
				 rec.roi_ifs.rts_ifs_ptr));
	EXPECT_EQ(rec.roi_mask, 0x10u) << "the other client has the change still to read";
	ifs_map_clear(chg, RTS_IFSTATE_IFL, cb_b->rts_ifcl_num);
	ASSERT_EQ(0, m->asyncmsg(2, IFS_INFO(&rec.roi_ifs), &cb(b)->rtcb_ifs_client,
				 rec.roi_ifs.rts_ifs_ptr));
	EXPECT_EQ(rec.roi_mask, 0u);
	rec.roi_mask = 0x10;
	ASSERT_EQ(0, m->asyncmsg(1, IFS_INFO(&rec.roi_ifs), &cb(b)->rtcb_ifs_client,
				 rec.roi_ifs.rts_ifs_ptr));
	EXPECT_EQ(rec.roi_mask, 0x10u) << "an add leaves them";
	for (struct socket *so : {a, b}) {
		rts_ifstate_client_close((struct ifstate_client *)cb(so)->rtcb_ifs_client);
		cb(so)->rtcb_ifs_client = nullptr;
	}
	ifs_map_free(chg, RTS_IFSTATE_IFL);
}

// A family left out of replication is left out for every client type but
// the user daemons', its add and its delete alike.
TEST_F(IfdAlarm, IgnoredFamiliesReachOnlyClientTypeZero)
{
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_IFSTATE_IFF].ire_methods;
	ASSERT_NE(m, nullptr);
	ifd_t ifd{};
	strcpy(ifd.ifd_name, "qvt9");
	ifd.ifd_index = 12;
	ifl_t ifl{};
	ifl.ifl_dev = &ifd;
	ifl.ifl_index = 91;
	struct Row {
		uint8_t af;
		int ctype;
		bool sent;
	} const rows[] = {
	    {43, 0, true}, {43, 1, false}, {59, 1, false}, {2, 1, true}, {2, 0, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "family " << int(r.af) << " client type " << r.ctype);
		iff_t iff{};
		iff.iff_ifl = &ifl;
		iff.iff_af = r.af;
		struct rts_obj_ifstate rec{};
		rec.roi_ifs.rts_ifs_type = RTS_IFSTATE_IFF;
		iff.iff_ifstate = &rec.roi_ifs;
		rec.roi_ifs.rts_ifs_ptr = &iff.iff_ifstate;
		rec.roi_dev_index = ifd.ifd_index;
		rec.roi_ifl_index = ifl.ifl_index;
		rec.roi_af = r.af;
		strcpy(rec.roi_name, ifd.ifd_name);
		struct socket *so = rts();
		ASSERT_NE(so, nullptr);
		ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, r.ctype,
						     1ull << RTS_IFSTATE_IFF, 0, 0, 0, 0, "c", 0xffff));
		for (int op : {1, 3}) {
			EXPECT_EQ(m->asyncmsg(op, IFS_INFO(&rec.roi_ifs), &cb(so)->rtcb_ifs_client,
					      op == 3 ? nullptr : rec.roi_ifs.rts_ifs_ptr),
				  r.sent ? 0 : -1)
			    << "op " << op;
			EXPECT_EQ(!record(so).empty(), r.sent) << "op " << op;
		}
		// A family of the device of index 0 never had a live message: no
		// delete either.
		rec.roi_dev_index = 0;
		EXPECT_EQ(m->asyncmsg(3, IFS_INFO(&rec.roi_ifs), &cb(so)->rtcb_ifs_client, nullptr),
			  -1);
		EXPECT_TRUE(record(so).empty());
		// Nor has a family of the local pseudo device.
		ifl_t local{};
		local.ifl_dev = &ifd_local;
		iff.iff_ifl = &local;
		EXPECT_EQ(m->asyncmsg(1, IFS_INFO(&rec.roi_ifs), &cb(so)->rtcb_ifs_client,
				      rec.roi_ifs.rts_ifs_ptr),
			  -1);
		EXPECT_TRUE(record(so).empty());
		rts_ifstate_client_close((struct ifstate_client *)cb(so)->rtcb_ifs_client);
		cb(so)->rtcb_ifs_client = nullptr;
		close(so);
	}
}

// Alarm messages are 48 bytes, the media copy and the name in words (16
// for a name of 60 characters).
TEST(IfdAlarmLen, NameWords)
{
	ifd_t ifd{};
	struct {
		size_t namelen;
		uint32_t len;
	} rows[] = {{1, 176}, {3, 176}, {4, 180}, {59, 232}, {60, 236}};
	for (auto r : rows) {
		memset(ifd.ifd_name, 'a', sizeof ifd.ifd_name);
		ifd.ifd_name[r.namelen] = 0;
		EXPECT_EQ(r.len, rts_ifdalmlen(&ifd)) << r.namelen;
	}
}

// A new client and an address kept from reports: not replayed as an add; a
// kernel client hears one marked for it as a change.
struct IfaRetro : ifstest::IfsTest {};

TEST_F(IfaRetro, KeptAddressesAndKernelClients)
{
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_IFSTATE_IFA].ire_methods;
	ASSERT_NE(m, nullptr);
	ASSERT_NE(m->retrospect, nullptr);
	struct Row {
		const char *what;
		int op;
		uint16_t flags;
		uint32_t client_type;
		bool add_kept, chg_set;
	} rows[] = {
	    {"reported address", 1, 0x200, 1, true, false},
	    {"kept from reports", 1, 0x2000, 1, false, false},
	    {"kept, marked, kernel client", 1, 0x2200, 1, false, true},
	    {"kept, marked, daemon", 1, 0x2200, 0, false, false},
	    {"not a replay", 3, 0x2200, 1, true, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		struct rts_obj_ifstate rec{};
		rec.roi_ifs.rts_ifs_type = RTS_IFSTATE_IFA;
		ifa_t ifa{};
		ifa.ifa_flags = r.flags;
		ifa.ifa_ifstate = &rec.roi_ifs;
		rec.roi_ifs.rts_ifs_ptr = &ifa.ifa_ifstate;
		struct ifstate_client cl{};
		cl.rts_ifcl_num = 2;
		cl.rts_ifcl_type = r.client_type;
		ifs_client_map *ops = rec.roi_ifs.rts_ifs_ops;
		ASSERT_EQ(ifs_map_alloc(&ops[IFS_OP_ADD], RTS_IFSTATE_IFA), 0);
		ASSERT_EQ(ifs_map_alloc(&ops[IFS_OP_CHG], RTS_IFSTATE_IFA), 0);
		ifs_map_set(&ops[IFS_OP_ADD], RTS_IFSTATE_IFA, 2);
		m->retrospect(r.op, rec.roi_ifs.rts_ifs_ptr, IFS_INFO(&rec.roi_ifs), &cl);
		EXPECT_EQ(ifs_map_test(&ops[IFS_OP_ADD], RTS_IFSTATE_IFA, 2) != 0, r.add_kept);
		EXPECT_EQ(ifs_map_test(&ops[IFS_OP_CHG], RTS_IFSTATE_IFA, 2) != 0, r.chg_set);
		EXPECT_EQ(rec.roi_mask, r.chg_set ? 2u : 0u);
		ifs_map_free(&ops[IFS_OP_ADD], RTS_IFSTATE_IFA);
		ifs_map_free(&ops[IFS_OP_CHG], RTS_IFSTATE_IFA);
	}
}

} // namespace

namespace {

// A device or unit deleted and made again under the same name while a
// client has the old delete still to read: the new object's add waits
// behind that delete (its record's dependency), and the old record's free
// lifts the wait from the new one.
struct PeerObjects : IfdAlarm {};

TEST_F(PeerObjects, ReusedIdentityWaitsForTheOldDelete)
{
	rtsock_peer_unconsumed_obj_init();
	for (int kind : {0, 1}) {
		SCOPED_TRACE(kind);
		void *owner = nullptr;
		ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType,
						     (1ULL << RTS_IFSTATE_IFD) |
							 (1ULL << RTS_IFSTATE_IFL),
						     0, 0, 0, 0, "peer", 0xffff));
		auto *cl = (struct ifstate_client *)owner;
		ifd_t dev{};
		strcpy(dev.ifd_name, "qvt5");
		ASSERT_EQ(0, rts_ifd_ifstate_attach(&dev));
		ifl_t old{}, again{};
		old.ifl_dev = again.ifl_dev = &dev;
		old.ifl_subunit = again.ifl_subunit = 3;
		old.ifl_gen = 1;
		again.ifl_gen = 2;
		ifd_t olddev = dev, newdev{};
		strcpy(newdev.ifd_name, "qvt5");
		if (kind == 0) {
			olddev.ifd_ifstate = nullptr;
			ASSERT_EQ(0, rts_ifd_ifstate_attach(&olddev));
		} else {
			ASSERT_EQ(0, rts_ifl_ifstate_attach(&dev, &old));
		}
		struct ifstate **old_slot = kind == 0 ? &olddev.ifd_ifstate : &old.ifl_ifstate;
		struct ifstate **new_slot = kind == 0 ? &newdev.ifd_ifstate : &again.ifl_ifstate;
		struct ifstate *old_rec = *old_slot;
		// The client has read everything so far.
		for (struct ifstate *r; (r = rts_ifstate_get_next(cl)) != nullptr;)
			rts_ifstate_dispose(r, cl);
		rtsock_peer_unconsumed_obj_add(kind, "qvt5", &old.ifl_subunit, nullptr, 1, old_rec);
		if (kind == 0)
			rts_ifd_ifstate_detach(&olddev);
		else
			rts_ifl_ifstate_detach(&old, -1, 0);
		if (kind == 0)
			ASSERT_EQ(0, rts_ifd_ifstate_attach(&newdev));
		else
			ASSERT_EQ(0, rts_ifl_ifstate_attach(&dev, &again));
		ASSERT_EQ(0, rtsock_peer_unconsumed_obj_update(kind, "qvt5", &again.ifl_subunit,
							       nullptr, *new_slot));
		(*new_slot)->rts_ifs_flags |= RTS_IFSTATE_ID_PENDING_DEL;
		const struct ifstate_methods *m = rts_ifstate_registry[kind].ire_methods;
		EXPECT_EQ(old_rec, m->get_parent(cl, new_slot)) << "the old delete first";
		EXPECT_EQ(old_rec, rts_ifstate_get_next(cl));
		rts_ifstate_dispose(old_rec, cl);
		EXPECT_EQ(0, (*new_slot)->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL)
		    << "lifted when the old record went";
		EXPECT_EQ(nullptr, rtsock_peer_unconsumed_get_node_list(kind, "qvt5",
									 &again.ifl_subunit, nullptr));
		EXPECT_EQ(*new_slot, rts_ifstate_get_next(cl));
		rts_ifstate_dispose(*new_slot, cl);
		EXPECT_EQ(nullptr, m->get_parent(cl, new_slot));
		rts_ifstate_client_close(cl);
		if (kind == 0) {
			rts_ifd_ifstate_detach(&newdev);
		} else {
			rts_ifl_ifstate_detach(&again, -1, 0);
		}
		rts_ifd_ifstate_detach(&dev);
	}
}

} // namespace

#include "net/route/rtsock.h"
#include "sys/sysctl.h"

namespace {

// The interface dump's unit step: its families and addresses whatever the
// family component of the request named, each numbered in turn; a unit of
// another logical router is left out with everything under it.
std::vector<std::pair<int, uint32_t>> dumped;   // message type, sequence
int take_dump(struct sysctl_req *, const void *p, size_t len)
{
	rts_msg out{};
	EXPECT_GT(idr_decode_rts_msg_0(&out, (const uint8_t *)p, (uint32_t)len, kernel_idl_alloc,
				       nullptr),
		  0);
	auto *h = (const rts_hdr *)out.body.ref;
	dumped.push_back({(int)out.type, h != nullptr ? h->rtm_seq : 0});
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	return 0;
}

TEST_F(RtsIfPut, UnitDumpTakesEveryFamily)
{
	iff_t f6{};
	f6.iff_ifl = &l;
	f6.iff_af = 28;
	f.iff_next = &f6;
	l.ifl_iffs = &f;
	f.iff_ifas = &a;
	struct sysctl_req req{};
	char sink[1];
	req.oldptr = sink;
	req.oldfunc = take_dump;
	struct rts_walkarg w{};
	w.w_family = 2;   // a device dump does not test the family
	w.w_lr = 255;
	w.w_mask = 0xf;
	w.w_req = &req;
	w.w_buf = (uint8_t *)malloc(256, M_SYSCTL, M_WAITOK);
	w.w_size = 256;
	dumped.clear();
	EXPECT_EQ(0, sysctl_dumpifl(&l, &w));
	std::vector<std::pair<int, uint32_t>> want = {{6, 1}, {7, 2}, {8, 3}, {7, 4}};
	EXPECT_EQ(want, dumped);
	// A unit of another logical router: nothing of it.
	dumped.clear();
	l.ifl_lr_id = 4;
	w.w_lr = 3;
	EXPECT_EQ(0, sysctl_dumpifl(&l, &w));
	EXPECT_TRUE(dumped.empty());
	free(w.w_buf, M_SYSCTL);
	l.ifl_iffs = nullptr;
	f.iff_next = nullptr;
	f.iff_ifas = nullptr;
}

// The dump's circuit step: with bit 0x40000 a get message of selector 1
// numbered count + 1, counting it; without the bit, once an error is held,
// or when the message cannot be built, nothing (and no error stored).
std::vector<std::pair<uint32_t, uint32_t>> circuits;   // sequence, selector
int take_circuit(struct sysctl_req *, const void *p, size_t len)
{
	rts_msg out{};
	EXPECT_GT(idr_decode_rts_msg_0(&out, (const uint8_t *)p, (uint32_t)len, kernel_idl_alloc,
				       nullptr),
		  0);
	EXPECT_EQ(out.type, 27u);
	if (auto *m = (const ifvc_msg *)out.body.ref)
		circuits.push_back({m->ifvc_hdr.rtm_seq, (uint32_t)m->ifvc_val6});
	idr_release_rts_msg_0(&out, kernel_idl_free, nullptr);
	return 0;
}

TEST_F(RtsIfPut, CircuitDumpStep)
{
	ifvc_t vc{};
	vc.ifvc_ifl = &l;
	vc.ifvc_num = 33;
	struct sysctl_req req{};
	char sink[1];
	req.oldptr = sink;
	req.oldfunc = take_circuit;
	struct rts_walkarg w{};
	w.w_lr = 255;
	w.w_req = &req;
	w.w_buf = (uint8_t *)malloc(512, M_SYSCTL, M_WAITOK);
	w.w_size = 512;
	struct {
		const char *what;
		uint64_t mask;
		int error;
		bool named;
		bool emitted;
	} rows[] = {
	    {"circuits asked", 0x40000, 0, true, true},
	    {"not asked", 0xf, 0, true, false},
	    {"an error held", 0x40000, 5, true, false},
	    {"cannot be built", 0x40000, 0, false, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		circuits.clear();
		w.w_mask = r.mask;
		w.w_error = r.error;
		w.w_count = 7;
		d.ifd_name[0] = r.named ? 'q' : 0;
		EXPECT_EQ(sysctl_dumpifvc(&vc, &w), r.error);
		EXPECT_EQ(w.w_error, r.error);
		if (r.emitted) {
			ASSERT_EQ(circuits.size(), 1u);
			EXPECT_EQ(circuits[0].first, 8u);
			EXPECT_EQ(circuits[0].second, 1u);
			EXPECT_EQ(w.w_count, 8u);
		} else {
			EXPECT_TRUE(circuits.empty());
			EXPECT_EQ(w.w_count, 7u);
		}
	}
	d.ifd_name[0] = 'q';
	free(w.w_buf, M_SYSCTL);
}

} // namespace

namespace {

// A unit's change flags gather what its changes named, but not the
// kernel-side kind 128; the change is queued all the same.
TEST_F(PeerObjects, UnitChangeFlagsLeaveOutKernelChanges)
{
	ifd_t dev{};
	strcpy(dev.ifd_name, "qvt6");
	ifl_t ifl{};
	ifl.ifl_dev = &dev;
	ASSERT_EQ(0, rts_ifl_ifstate_attach(&dev, &ifl));
	auto *r = RTS_OBJ_IFSTATE(ifl.ifl_ifstate);
	EXPECT_EQ(0x347bu, r->roi_mask);
	r->roi_mask = 0;
	uint32_t changes = r->roi_changes;
	EXPECT_EQ(0, rts_ifl_ifstate_change(&ifl, 128));
	EXPECT_EQ(0u, r->roi_mask);
	EXPECT_EQ(changes + 1, r->roi_changes);
	EXPECT_EQ(0, rts_ifl_ifstate_change(&ifl, 0x10));
	EXPECT_EQ(0x10u, r->roi_mask);
	rts_ifl_ifstate_detach(&ifl, -1, 0);
}

} // namespace

namespace {

// The interface layer keeps an info-TLV blob's length in 16 bits: a device,
// unit or family request whose blob is longer is refused, never applied cut
// to its low 16 bits.
TEST_F(RtsIfPut, InfoBlobsPastSixteenBitsAreRefused)
{
	std::vector<uint8_t> blob(0x10000 + 8, 0);
	rts_msg_info info{};
	info.code = 0x70000FF;
	auto *g = (iftlv_generic *)info.body.raw;
	g->generic_tlvs = {blob.data(), (uint32_t)blob.size()};
	rts_msg_info *items[1] = {&info};
	routecb_t cb{};
	struct mbuf *replies = nullptr;
	ifdev_msg dm{};
	dm.ifd_hdr.rtm_op = 2;
	dm.ifd_hdr.rtm_info = {items, 1};
	dm.ifd_info_count = 1;
	static char name[] = "qvth0";
	dm.ifd_name = {(uint8_t *)name, sizeof name};
	EXPECT_EQ(rts_ifdmproc(&dm, &replies, &cb), EINVAL);
	ifl_msg lm{};
	lm.ifl_hdr.rtm_op = 2;
	lm.ifl_hdr.rtm_info = {items, 1};
	lm.ifl_info_count = 1;
	EXPECT_EQ(rts_iflmproc(&lm, &replies, &cb), EINVAL);
	iff_msg fm{};
	fm.iff_hdr.rtm_op = 2;
	fm.iff_hdr.rtm_info = {items, 1};
	fm.iff_info_count = 1;
	fm.iff_info_len = blob.size();
	EXPECT_EQ(rts_iffmproc(&fm, &replies, &cb), EINVAL);
	EXPECT_EQ(replies, nullptr);
}

} // namespace

namespace {

// A device's info-TLV hook as the device layer calls it: asked for the
// size (no descriptor), asked to write (a descriptor of its data), then
// handed the chain (size 4, count 3) to add attachments of its own.
struct InfoHook {
	static inline int size, sized, written, chained, chain_result;
	static int hook(struct ifd *, void *buf)
	{
		if (buf == nullptr) {
			sized++;
			return size;
		}
		auto *d = (struct if_info_buf *)buf;
		if (d->ifi_len == 4 && d->ifi_type == IFINFO_ELEMS) {
			chained++;
			auto *m = (struct rtsm_msg *)d->ifi_buf;
			EXPECT_NE(m->rm_hdr, nullptr);
			EXPECT_NE(m->rm_chain, nullptr);
			return chain_result;
		}
		written++;
		memset(d->ifi_buf, 0xc5, d->ifi_len);
		d->ifi_type = 2;
		return 0;
	}
};

} // namespace

// When a device message carries the device's info TLVs: with bit 0 of the
// mask, or for a name of the kinds that configure themselves in any event
// but a delete. A hook of size 0 adds none; the count stays only with bit
// 0 and an attachment; the hook always gets the chain afterwards, and a
// failure there fails the build and leaves the caller's list alone.
TEST_F(RtsIfPut, DeviceInfoTlvs)
{
	struct Row {
		const char *what, *name;
		int op;
		uint32_t mask;
		int size, chain_result;
		int result;
		bool attached;
		uint8_t count;
		int chained;
	} rows[] = {
	    {"plain name, no mask bit", "qvth0", 4, 0, 8, 0, 0, false, 0, 0},
	    {"plain name, mask bit", "qvth0", 4, 1, 8, 0, 0, true, 2, 1},
	    {"autoconf name, change", "ge-0/0/1", 2, 0, 8, 0, 0, true, 0, 1},
	    {"autoconf name, delete", "ge-0/0/1", 3, 0, 8, 0, 0, false, 0, 0},
	    {"autoconf name, delete, mask bit", "xe-1/0/0", 3, 1, 8, 0, 0, true, 2, 1},
	    {"size 0", "qvth0", 4, 1, 0, 0, 0, false, 0, 1},
	    {"the chain refused", "qvth0", 4, 1, 8, ENOMEM, ENOMEM, false, 0, 1},
	};
	d.ifd_procs.ifdinfo = InfoHook::hook;
	for (const Row &r : rows) {
		strcpy(d.ifd_name, r.name);
		InfoHook::size = r.size;
		InfoHook::chain_result = r.chain_result;
		InfoHook::sized = InfoHook::written = InfoHook::chained = 0;
		struct mbuf *before = list;
		int got = rts_ifdmput(r.op, 1, &d, r.mask, &list);
		EXPECT_EQ(got, r.result) << r.what;
		EXPECT_EQ(InfoHook::chained, r.chained) << r.what;
		if (got != 0) {
			EXPECT_EQ(list, before) << r.what;
			continue;
		}
		const ifdev_msg &m = last<ifdev_msg>();
		const rts_msg_info *att = rts_if_attachment(&m.ifd_hdr, 0x70000FF);
		EXPECT_EQ(att != nullptr, r.attached) << r.what;
		EXPECT_EQ(m.ifd_info_count, r.count) << r.what;
		if (att != nullptr) {
			EXPECT_EQ(InfoHook::written, 1) << r.what;
			auto *g = (const iftlv_generic *)att->body.raw;
			ASSERT_EQ(g->generic_tlvs.len, (uint32_t)r.size) << r.what;
			EXPECT_EQ(g->generic_tlvs.data[0], 0xc5) << r.what;
			EXPECT_EQ(g->generic_tlvs.data[r.size - 1], 0xc5) << r.what;
		}
	}
	d.ifd_procs.ifdinfo = nullptr;
	strcpy(d.ifd_name, "qvth0");
}
