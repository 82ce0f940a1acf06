// Unit, family, address, circuit and path requests: the errno of each step,
// the state kept in step with a family, filter bindings, and the call
// order of a recording device type.

#include <gtest/gtest.h>

#include "if_request_fixture.h"
#include "net/route/rt_table.h"
#include "netinet/in_local.h"
#include "netrtsock/if/rtsock_ifmsg.h"

namespace {

using iffix::trace;
using reqfix::Requests;
using Strs = std::vector<std::string>;

// --- units -------------------------------------------------------------------

TEST_F(Requests, UnitSteps)
{
	add_dev("qvt0");
	ifl_t *u0 = add_unit("qvt0", 0);
	ifl_t *u1 = add_unit("qvt0", 1);
	ASSERT_NE(u0, nullptr);
	ASSERT_NE(u1, nullptr);
	ASSERT_NE(add_fam("qvt0", 1, 2), nullptr);
	u1->ifl_stats_snap = malloc(124, M_IFSTAT, M_WAITOK | M_ZERO);
	u1->ifl_polstats_snap = malloc(248, M_IFLPOLSTAT, M_WAITOK | M_ZERO);
	ifd_t *plain = attached_dev("zz0"); // a device without unit operations
	(void)plain;
	ifl_t *stacked = add_unit("qvt0", 2);
	ifl_increment_uifl_count(stacked);

	struct Row {
		const char *what;
		int op;
		ifl_msg m;
		int want;
		ifl_t *found;
	};
	ifl_msg by_index = unit_msg("", 0);
	by_index.ifl_index.ifl_index = u0->ifl_index;
	ifl_msg lr7 = unit_msg("qvt0", 5);
	lr7.ifl_byte = 7;
	ifl_msg lr255 = unit_msg("qvt0", 6);
	lr255.ifl_byte = 255;
	ifl_msg snmp = unit_msg("", 0);
	u0->ifl_snmp_index = 91;
	ASSERT_EQ(itable32_insert(ifl_snmp_table, u0, 91), 0);
	snmp.ifl_aux3 = 91;
	ifl_msg session = unit_msg("", 0);
	session.ifl_session = 0x1234;
	ifl_msg genx = unit_msg("qvt0", 0);
	genx.ifl_hdr.rtm_flags = IFREQ_HDR_CMP_GEN;
	genx.ifl_gen = u0->ifl_gen + 1;
	Row rows[] = {
	    {"add without device", IFREQ_ADD, unit_msg("", 3), EINVAL, nullptr},
	    {"add with an unknown router", IFREQ_ADD, lr7, EINVAL, nullptr},
	    {"add on no device", IFREQ_ADD, unit_msg("qvt9", 0), ENOENT, nullptr},
	    {"add of an existing unit", IFREQ_ADD, unit_msg("qvt0", 0), EEXIST, u0},
	    {"get by device and unit", IFREQ_GET, unit_msg("qvt0", 1), 0, u1},
	    {"get by index", IFREQ_GET, by_index, 0, u0},
	    {"get by SNMP index", IFREQ_GET, snmp, 0, u0},
	    {"get by an unknown session", IFREQ_GET, session, ENOENT, nullptr},
	    {"generation mismatch", IFREQ_GET, genx, ENOENT, u0},
	    {"change of no unit", IFREQ_CHANGE, unit_msg("qvt0", 8), ENOENT, nullptr},
	    {"unit request on a plain device", IFREQ_NOUNIT, unit_msg("zz0", 0), EOPNOTSUPP,
	     nullptr},
	    {"delete with a family", IFREQ_DELETE, unit_msg("qvt0", 1), EBUSY, u1},
	    {"delete under a stacked unit", IFREQ_DELETE, unit_msg("qvt0", 2), EBUSY, stacked},
	    {"unknown operation", 9, unit_msg("qvt0", 0), EINVAL, u0},
	};
	for (Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifl_t *out = (ifl_t *)1;
		EXPECT_EQ(unit_req(r.op, r.m, &out), r.want);
		EXPECT_EQ(out, r.found);
	}
	// An info buffer of the element kind where TLVs are expected.
	uint8_t junk[8] = {};
	ifl_req bad{};
	bad.lr_info = {junk, 8, IFINFO_ELEMS};
	ifl_t *o = nullptr;
	EXPECT_EQ(unit_req(IFREQ_CHANGE, unit_msg("qvt0", 0), &o, &bad), EINVAL);
	EXPECT_EQ(u1->ifl_stats_snap, nullptr) << "freed before the refusal, and forgotten";
	EXPECT_EQ(u1->ifl_polstats_snap, nullptr);
	ifl_t *out = nullptr;
	EXPECT_EQ(unit_req(IFREQ_ADD, lr255, &out), 0) << "255 names no router";
	ifl_decrement_uifl_count(stacked);
	EXPECT_EQ(unit_req(IFREQ_DELETE, unit_msg("qvt0", 2), &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(ifl_find(ifd_find("qvt0", 4), 2), nullptr);
}

TEST_F(Requests, UnitChangeAndReplicaFlaps)
{
	add_dev("qvt0");
	ifl_t *u = add_unit("qvt0", 4);
	ifl_msg m = unit_msg("qvt0", 4);
	m.ifl_flags = 0x1;
	ifl_t *out = nullptr;
	trace().clear();
	EXPECT_EQ(unit_req(IFREQ_CHANGE, m, &out), 0);
	EXPECT_TRUE(u->ifl_kflags & IFL_KF_DOWN);
	EXPECT_EQ(trace(), (Strs{"ifl 2 4 0x1 +ifs"}));
	// On a replica the master's flap count is taken and announced, even
	// when the device refuses the change.
	replica(true);
	ifl_msg f = unit_msg("qvt0", 4);
	f.ifl_flaps = 9;
	f.ifl_flags = 0x1;
	u->ifl_dev->ifd_procs.iflconfig = [](ifd_t *, ifl_t *, int, void *, ifl_t **) {
		return EIO;
	};
	trace().clear();
	EXPECT_EQ(unit_req(IFREQ_CHANGE, f, &out), EIO);
	EXPECT_EQ(u->ifl_flap_count, 9);
	EXPECT_EQ(trace(), (Strs{"ifl 2 4 0x1 +ifs"}));
	u->ifl_dev->ifd_procs.iflconfig = qvt_iflconfig;
}

TEST_F(Requests, UnitGetNextSkipsAliases)
{
	add_dev("qvt0");
	ifl_t *a = add_unit("qvt0", 0);
	ifl_t *b = add_unit("qvt0", 1);
	ASSERT_EQ(ifl_alias_alloc(a, 0xffffffff), 0);
	ASSERT_NE(a->ifl_alias_index, 0u);
	EXPECT_EQ(itable32_lookup(iftable[0], a->ifl_alias_index), a);
	std::vector<ifl_t *> seen;
	ifl_msg m = unit_msg("", 0);
	for (int n = 0; n < 10; n++) {
		ifl_t *out = nullptr;
		if (unit_req(IFREQ_GETNEXT, m, &out) != 0)
			break;
		seen.push_back(out);
		m.ifl_index.ifl_index = out->ifl_index;
	}
	EXPECT_EQ(seen, (std::vector<ifl_t *>{a, b}));
	// Walking a device's units by number.
	ifl_t *out = nullptr;
	EXPECT_EQ(unit_req(IFREQ_GETNEXT, unit_msg("qvt0", 0), &out), 0);
	EXPECT_EQ(out, b);
	ifl_alias_free(a);
	EXPECT_EQ(a->ifl_alias_index, 0u);
}

TEST_F(Requests, ReplicaAliasNeedsTheRequestsIndex)
{
	add_dev("qvt0");
	ifl_t *a = add_unit("qvt0", 0);
	replica(true);
	// A request that carries no array: refused, no assertion.
	rtcb.rtcb_type = 6;
	rtcb.rtcb_addi = nullptr;
	EXPECT_EQ(ifl_alias_alloc(a, 0xffffffff), EINVAL);
	struct if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	addi[28] = {6, 28, 0x3000};
	rtcb.rtcb_addi = addi;
	EXPECT_EQ(ifl_alias_alloc(a, 0xffffffff), 0);
	EXPECT_EQ(a->ifl_alias_index, 0x3000u);
	// Out of range: freed again.
	addi[28].value = 0x3001;
	EXPECT_EQ(ifl_alias_alloc(a, 0x3000), ENOSPC);
	EXPECT_EQ(a->ifl_alias_index, 0u);
	rtcb.rtcb_addi = nullptr;
}

// A device type that records the order of its operations and can refuse
// its unit request.
int rec_iflrequest_error;
// Whether an additional-information array hangs on the request.
std::string addi_mark()
{
	return current_rtcb != nullptr && current_rtcb->rtcb_addi != nullptr ? " +addi" : " -addi";
}
int rec_ifdconfig(ifd_t *ifd, int op, void *msg)
{
	trace().push_back("ifdconfig " + std::to_string(op) + addi_mark());
	return qvt_ifdconfig(ifd, op, msg);
}
// The unit operations also record the request's index word, which the
// handler clears before each of them and sets to the unit's index before
// the delete; each operation scribbles on it to show that it is cleared
// again before the next.
std::string index_word(void *msg)
{
	auto *rec = (struct ifl_req *)msg;
	uint32_t w = rec->lr_index_word;
	rec->lr_index_word = 0xdead;
	return w == 0 ? "" : " w" + std::to_string(w);
}
int rec_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, void *msg, ifl_t **out)
{
	trace().push_back("iflconfig " + std::to_string(op) + index_word(msg));
	return qvt_iflconfig(ifd, ifl, op, msg, out);
}
int rec_iflrequest(ifl_t *, int op, void *msg)
{
	trace().push_back("iflrequest " + std::to_string(op) + index_word(msg));
	return rec_iflrequest_error;
}
int rec_add(int a, int b, int len, const char *name, void *msg, ifd_t **out)
{
	trace().push_back("add" + addi_mark());
	int e = qvt_ifdev_add(a, b, len, name, msg, out);
	if (e == 0) {
		(*out)->ifd_procs.ifdconfig = rec_ifdconfig;
		(*out)->ifd_procs.iflconfig = rec_iflconfig;
		(*out)->ifd_procs.iflrequest = rec_iflrequest;
	}
	return e;
}

TEST_F(Requests, RecordingTypeCallOrder)
{
	struct ifd_add_entry rt = {{}, "rec", rec_add};
	ifd_add_register(&rt);
	rts_ifdregister(1, iffix::rec_ifd, nullptr);
	rts_iflregister(1, iffix::rec_ifl, nullptr);
	rec_iflrequest_error = 0;
	trace().clear();
	ifd_t *d = add_dev("rec0");
	ASSERT_NE(d, nullptr);
	ifl_t *l = add_unit("rec0", 3);
	ASSERT_NE(l, nullptr);
	ifl_t *out = nullptr;
	const std::string idx = " w" + std::to_string(l->ifl_index);
	EXPECT_EQ(unit_req(IFREQ_CHANGE, unit_msg("rec0", 3), &out), 0);
	EXPECT_EQ(unit_req(IFREQ_DELETE, unit_msg("rec0", 3), &out), 0);
	EXPECT_EQ(trace(), (Strs{"add +addi", "iflconfig 1", "iflrequest 1", "iflconfig 2", "iflrequest 2",
				 "iflrequest 3", "iflconfig 3" + idx}));
	// A unit request that fails after the add takes the unit away again.
	trace().clear();
	rec_iflrequest_error = ENXIO;
	EXPECT_EQ(unit_req(IFREQ_ADD, unit_msg("rec0", 4), &out), ENXIO);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(trace(), (Strs{"iflconfig 1", "iflrequest 1", "iflconfig 3"}));
	EXPECT_EQ(ifl_find(d, 4), nullptr);
	rec_iflrequest_error = 0;
	ifd_t *dout = nullptr;
	trace().clear();
	EXPECT_EQ(dev_req(IFREQ_CHANGE, dev_msg("rec0"), &dout), 0);
	EXPECT_EQ(dev_req(IFREQ_DELETE, dev_msg("rec0"), &dout), 0);
	EXPECT_EQ(trace(), (Strs{"ifdconfig 2 +addi", "ifdconfig 3 -addi"}));
	ifd_add_unregister(&rt);
	rts_ifdregister(0, iffix::rec_ifd, nullptr);
	rts_iflregister(0, iffix::rec_ifl, nullptr);
}

// The device message's info-TLV attachment reaches the device type's
// configuration through the request record, with the count the message
// gives; a count of 0 or 255, or no attachment, hands over no TLVs.
struct if_info_buf seen_info;
uint8_t seen_count;
int info_ifdconfig(ifd_t *ifd, int op, void *msg)
{
	if (op == IFREQ_CHANGE) {
		auto *rec = (const ifd_req *)msg;
		seen_info = rec->dr_info;
		seen_count = rec->dr_info_count;
	}
	return qvt_ifdconfig(ifd, op, msg);
}
int info_add(int a, int b, int len, const char *name, void *msg, ifd_t **out)
{
	int e = qvt_ifdev_add(a, b, len, name, msg, out);
	if (e == 0)
		(*out)->ifd_procs.ifdconfig = info_ifdconfig;
	return e;
}

TEST_F(Requests, DeviceInfoTlvsReachTheDeviceType)
{
	struct ifd_add_entry it = {{}, "inf", info_add};
	ifd_add_register(&it);
	ASSERT_NE(add_dev("inf0"), nullptr);
	uint8_t tlvs[8] = {7, 0, 8, 0, 1, 2, 3, 4};
	rts_msg_info info{};
	info.code = 0x70000FF;
	((iftlv_generic *)info.body.raw)->generic_tlvs = {tlvs, sizeof tlvs};
	rts_msg_info *items[1] = {&info};
	struct {
		bool attached;
		uint8_t count;
		bool passed;
	} rows[] = {{true, 1, true}, {true, 3, true}, {true, 0, false}, {true, 255, false},
		    {false, 1, false}};
	for (const auto &r : rows) {
		ifdev_msg m = dev_msg("inf0");
		m.ifd_hdr.rtm_op = IFREQ_CHANGE;
		if (r.attached)
			m.ifd_hdr.rtm_info = {items, 1};
		m.ifd_info_count = r.count;
		seen_info = {(void *)1, 1, 0xee};
		seen_count = 0xee;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_ifdmproc(&m, &replies, &rtcb), 0) << int(r.count);
		if (r.passed) {
			EXPECT_EQ(seen_info.ifi_buf, (void *)tlvs) << int(r.count);
			EXPECT_EQ(seen_info.ifi_len, sizeof tlvs);
			EXPECT_EQ(seen_info.ifi_type, IFINFO_TLVS);
			EXPECT_EQ(seen_count, r.count);
		} else {
			EXPECT_EQ(seen_info.ifi_buf, nullptr) << int(r.count) << " " << r.attached;
			EXPECT_EQ(seen_info.ifi_len, 0);
			EXPECT_EQ(seen_count, 0);
		}
	}
	current_rtcb = &rtcb;
	ifd_add_unregister(&it);
}

// Every field a device request hands on reaches the device type's
// configuration in the record: the words a daemon sets, the three
// addresses' raw forms (an address of length 0 is none), the media and
// the indexes.
ifd_req seen_rec;
int pass_ifdconfig(ifd_t *ifd, int op, void *msg)
{
	if (op == IFREQ_CHANGE)
		seen_rec = *(const ifd_req *)msg;
	return qvt_ifdconfig(ifd, op, msg);
}
int pass_add(int a, int b, int len, const char *name, void *msg, ifd_t **out)
{
	int e = qvt_ifdev_add(a, b, len, name, msg, out);
	if (e == 0)
		(*out)->ifd_procs.ifdconfig = pass_ifdconfig;
	return e;
}

TEST_F(Requests, DeviceRequestFieldsReachTheDeviceType)
{
	struct ifd_add_entry it = {{}, "pas", pass_add};
	ifd_add_register(&it);
	ifd_t *d = add_dev("pas0");
	ASSERT_NE(d, nullptr);
	uint8_t ll[20] = {20, 18}, hw[20] = {20, 18, 1}, ll2[20] = {20, 18, 2}, empty[4] = {0};
	sockaddr_idl h_ll{}, h_hw{}, h_ll2{}, h_empty{};
	h_ll.sa = (struct sockaddr *)ll;
	h_hw.sa = (struct sockaddr *)hw;
	h_ll2.sa = (struct sockaddr *)ll2;
	h_empty.sa = (struct sockaddr *)empty;
	sockaddr_idl *i_ll[1] = {&h_ll}, *i_hw[1] = {&h_hw}, *i_ll2[1] = {&h_ll2}, *i_empty[1] = {&h_empty};
	struct {
		const char *what;
		sockaddr_idl **ll, **hw, **ll2;
		const void *want_ll, *want_hw, *want_ll2;
	} rows[] = {
	    {"all three", i_ll, i_hw, i_ll2, ll, hw, ll2},
	    {"none", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
	    {"length 0", i_empty, i_empty, i_ll2, nullptr, nullptr, ll2},
	};
	for (const auto &r : rows) {
		ifdev_msg m = dev_msg("pas0");
		m.ifd_hdr.rtm_op = 9; // change, answered as a get
		m.ifd_lladdr = {r.ll, r.ll != nullptr ? 1u : 0u};
		m.ifd_hwaddr = {r.hw, r.hw != nullptr ? 1u : 0u};
		m.ifd_lladdr2 = {r.ll2, r.ll2 != nullptr ? 1u : 0u};
		m.ifd_flags = 0x11;
		m.ifd_aux = 0x50002;
		m.ifd_aux2 = 0xa2a2;
		m.ifd_aux3 = 0xa3a3;
		m.ifd_word = 0xc0de;
		m.ifd_snmp_index.index = 0x515;
		m.ifd_parent_index = 0;
		m.ifd_gen = d->ifd_gen;
		seen_rec = {};
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_ifdmproc(&m, &replies, &rtcb), 0) << r.what;
		EXPECT_NE(replies, nullptr) << r.what;
		rtsm_mbuf_free(replies);
		EXPECT_EQ(seen_rec.dr_lladdr, r.want_ll) << r.what;
		EXPECT_EQ(seen_rec.dr_hwaddr, r.want_hw) << r.what;
		EXPECT_EQ(seen_rec.dr_lladdr2, r.want_ll2) << r.what;
		EXPECT_EQ(seen_rec.dr_media, &media) << r.what;
		EXPECT_EQ(seen_rec.dr_flags, 0x11u) << r.what;
		EXPECT_EQ(seen_rec.dr_reqflags, 2u) << "low 16 bits only: " << r.what;
		EXPECT_EQ(seen_rec.dr_aux2, 0xa2a2u) << r.what;
		EXPECT_EQ(seen_rec.dr_aux3, 0xa3a3u) << r.what;
		EXPECT_EQ(seen_rec.dr_word, 0xc0deu) << r.what;
		EXPECT_EQ(seen_rec.dr_snmp_index, 0x515u) << r.what;
		EXPECT_EQ(seen_rec.dr_gen, d->ifd_gen) << r.what;
		EXPECT_EQ(seen_rec.dr_msg, &m) << r.what;
	}
	ifd_add_unregister(&it);
}

// --- families ------------------------------------------------------------------

int table_unrefs;
int refuse_op(rtb_t *, int op, uint8_t, uint8_t)
{
	if (op == 3)
		table_unrefs++;
	return 1; // keeps the test's table
}

struct Families : Requests {
	rtb_t t5{}, t6{};
	rt_table_ops_t saved{};
	void SetUp() override
	{
		Requests::SetUp();
		rt_table_lists_init();
		t5.rtb_id = 5;
		t5.rtb_af = 2;
		t6.rtb_id = 6;
		t6.rtb_af = 2;
		ASSERT_EQ(ift_insert(&rt_table_list[2], &t5, 5), 0);
		ASSERT_EQ(ift_insert(&rt_table_list[2], &t6, 6), 0);
		saved = rt_table_ops[2];
		rt_table_ops[2].rto_op = refuse_op;
		table_unrefs = 0;
		add_dev("qvt0");
		add_unit("qvt0", 0);
		add_unit("qvt0", 1);
	}
	void TearDown() override
	{
		sweep();
		rt_table_ops[2] = saved;
		rt_table_lists_fini();
		Requests::TearDown();
	}
};

TEST_F(Families, Steps)
{
	iff_t *f = add_fam("qvt0", 0, 2, 5);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(t5.rtb_refcnt, 1u);
	ifd_t *plain = attached_dev("zz0");
	attached_unit(plain, 0);
	t6.rtb_flags = RTBF_DELETING;
	iff_msg genx = fam_msg("qvt0", 0, 2);
	genx.iff_hdr.rtm_flags = IFREQ_HDR_CMP_GEN;
	genx.iff_value64 = f->iff_gen + 1;
	struct Row {
		const char *what;
		int op;
		iff_msg m;
		int want;
		iff_t *found;
	} rows[] = {
	    {"family 76", IFREQ_ADD, fam_msg("qvt0", 0, 76), EINVAL, nullptr},
	    {"add of an existing family", IFREQ_ADD, fam_msg("qvt0", 0, 2, 5), EEXIST, f},
	    {"add on no unit", IFREQ_ADD, fam_msg("qvt0", 9, 2), ENOENT, nullptr},
	    {"add on a plain device", IFREQ_ADD, fam_msg("zz0", 0, 2), EOPNOTSUPP, nullptr},
	    {"add in a missing table", IFREQ_ADD, fam_msg("qvt0", 1, 2, 9), ENOENT, nullptr},
	    {"add in a table being deleted", IFREQ_ADD, fam_msg("qvt0", 1, 2, 6), ENOENT, nullptr},
	    {"get", IFREQ_GET, fam_msg("qvt0", 0, 2), 0, f},
	    {"get of no family", IFREQ_GET, fam_msg("qvt0", 0, 28), ENOENT, nullptr},
	    {"generation mismatch", IFREQ_GET, genx, ENOENT, f},
	    {"change of no family", IFREQ_CHANGE, fam_msg("qvt0", 1, 2), ENOENT, nullptr},
	    {"delete of no family", IFREQ_DELETE, fam_msg("qvt0", 1, 2), ENOENT, nullptr},
	    {"unknown operation", 9, fam_msg("qvt0", 0, 2), EINVAL, f},
	};
	for (Row &r : rows) {
		SCOPED_TRACE(r.what);
		iff_t *out = (iff_t *)1;
		EXPECT_EQ(fam_req(r.op, r.m, &out), r.want);
		EXPECT_EQ(out, r.found);
	}
	// Family 38 on table 36735, which does not exist, takes no reference.
	iff_t *iso = add_fam("qvt0", 1, 38, 36735);
	ASSERT_NE(iso, nullptr);
	iff_t *out = nullptr;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 1, 38), &out), 0);
	// The families that may name a table that does not exist.
	struct {
		uint8_t af;
		uint16_t table;
		int want;
	} others[] = {{38, 1, 0},	   {38, 36735, 0}, {38, 5, ENOENT},	{54, 77, 0},
		      {69, 36735, 0},	   {2, 1, ENOENT}, {28, 36735, ENOENT}, {53, 77, ENOENT},
		      {70, 1, ENOENT}};
	for (const auto &o : others) {
		iff_t *made = nullptr;
		EXPECT_EQ(fam_req(IFREQ_ADD, fam_msg("qvt0", 1, o.af, o.table), &made), o.want)
		    << (int)o.af << " " << o.table;
		if (made != nullptr)
			EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 1, o.af), &out), 0);
	}
	// A family with an address is busy.
	ifa_t a{};
	a.ifa_iff = f;
	f->iff_ifas = &a;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), EBUSY);
	f->iff_ifas = nullptr;
	// The last family of a table marked for deletion releases it.
	t5.rtb_flags = RTBF_DELETING;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(t5.rtb_refcnt, 0u);
	EXPECT_EQ(table_unrefs, 1);
}

// What a family request hands its device: the request's additional
// information hung for the operation (the object-index elements, and on a
// replica the generation at tag 13), the operation and the family, and
// the device's answer given back; a point change goes to the family point
// change alone, and without one is refused.
struct fam_ops_seen {
	int calls, op, pc_calls;
	iff_t *iff, *pc_iff;
	bool hung, pc_msg;
	uint32_t tag3, tag13;
	int answer, pc_answer;
} fam_ops;
int logged_iffconfig(ifl_t *ifl, iff_t *iff, int op, void *msg, iff_t **out, void *extra)
{
	fam_ops.calls++;
	fam_ops.op = op;
	fam_ops.iff = iff;
	auto *a = (const if_addi_entry *)(current_rtcb != nullptr ? current_rtcb->rtcb_addi : nullptr);
	fam_ops.hung = a != nullptr;
	fam_ops.tag3 = a != nullptr ? a[3].value : 0;
	fam_ops.tag13 = a != nullptr ? a[13].value : 0;
	if (fam_ops.answer != 0)
		return fam_ops.answer;
	return qvt_iffconfig(ifl, iff, op, msg, out, extra);
}
int logged_pointchange(ifl_t *, iff_t *iff, void *msg)
{
	fam_ops.pc_calls++;
	fam_ops.pc_iff = iff;
	fam_ops.pc_msg = msg != nullptr;
	return fam_ops.pc_answer;
}

TEST_F(Families, WhatTheDeviceIsAskedAndAnswers)
{
	ifd_t *d = ifd_find("qvt0", 4);
	ASSERT_NE(d, nullptr);
	d->ifd_procs.iffconfig = logged_iffconfig;
	rtb_t t0{};
	t0.rtb_af = 2;
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t0, 0), 0);
	reqfix::Elems el;
	el.entries = {{7, 3, 77}};
	struct {
		const char *what;
		int op;
		bool replica, pointchange, has_pc;
		uint16_t table;
		int answer, pc_answer;
		int want;
		int calls, pc_calls;
		uint32_t t5_refs, t0_refs;
	} rows[] = {
	    {"add", IFREQ_ADD, false, false, false, 5, 0, 0, 0, 1, 0, 1, 0},
	    {"add on a replica", IFREQ_ADD, true, false, false, 5, 0, 0, 0, 1, 0, 1, 0},
	    {"add in table 0 takes no reference", IFREQ_ADD, false, false, false, 0, 0, 0, 0, 1, 0,
	     0, 0},
	    {"add the device refuses", IFREQ_ADD, false, false, false, 5, EIO, 0, EIO, 1, 0, 0, 0},
	    {"change", IFREQ_CHANGE, false, false, false, 5, 0, 0, 0, 1, 0, 1, 0},
	    {"change the device refuses", IFREQ_CHANGE, false, false, false, 5, EIO, 0, EIO, 1, 0,
	     1, 0},
	    {"point change without the operation", IFREQ_CHANGE, false, true, false, 5, 0, 0,
	     EOPNOTSUPP, 0, 0, 1, 0},
	    {"point change", IFREQ_CHANGE, false, true, true, 5, 0, 0, 0, 0, 1, 1, 0},
	    {"point change refused", IFREQ_CHANGE, false, true, true, 5, 0, EIO, EIO, 0, 1, 1, 0},
	};
	for (const auto &r : rows) {
		iff_t *f = nullptr;
		if (r.op == IFREQ_CHANGE) {
			d->ifd_procs.iffconfig = qvt_iffconfig;
			f = add_fam("qvt0", 1, 2, 5);
			d->ifd_procs.iffconfig = logged_iffconfig;
			ASSERT_NE(f, nullptr) << r.what;
		}
		d->ifd_procs.iffpointchange = r.has_pc ? logged_pointchange : nullptr;
		replica(r.replica);
		fam_ops = {};
		fam_ops.answer = r.answer;
		fam_ops.pc_answer = r.pc_answer;
		iff_msg m = fam_msg("qvt0", 1, 2, r.table);
		m.iff_value64 = 0x4242;
		m.iff_aux = r.pointchange ? IFF_REQ_POINTCHANGE : 0;
		el.attach(m.iff_hdr);
		iff_t *out = nullptr;
		fake::console.clear();
		EXPECT_EQ(fam_req(r.op, m, &out), r.want) << r.what;
		replica(false);
		EXPECT_EQ(fam_ops.calls, r.calls) << r.what;
		EXPECT_EQ(fam_ops.pc_calls, r.pc_calls) << r.what;
		if (r.calls != 0) {
			EXPECT_EQ(fam_ops.op, r.op) << r.what;
			EXPECT_EQ(fam_ops.iff, r.op == IFREQ_ADD ? nullptr : f) << r.what;
			EXPECT_TRUE(fam_ops.hung) << r.what;
			EXPECT_EQ(fam_ops.tag3, 77u) << r.what << ": the object-index element";
			EXPECT_EQ(fam_ops.tag13, r.replica ? 0x4242u : 0u) << r.what;
		}
		if (r.pc_calls != 0) {
			EXPECT_EQ(fam_ops.pc_iff, f) << r.what;
			EXPECT_TRUE(fam_ops.pc_msg) << r.what;
		}
		if (r.has_pc == false && r.pointchange)
			EXPECT_NE(fake::console.find("IFF pointchange not supported on qvt0.1"),
				  std::string::npos)
			    << r.what;
		EXPECT_EQ(t5.rtb_refcnt, r.t5_refs) << r.what;
		EXPECT_EQ(t0.rtb_refcnt, r.t0_refs) << r.what;
		d->ifd_procs.iffconfig = qvt_iffconfig;
		if (iff_t *left = iff_find(ifl_find(d, 1), 2))
			EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 1, 2), &out), 0) << r.what;
		d->ifd_procs.iffconfig = logged_iffconfig;
		t5.rtb_refcnt = 0;
	}
	d->ifd_procs.iffconfig = qvt_iffconfig;
	d->ifd_procs.iffpointchange = nullptr;
	ift_remove(&rt_table_list[2], 0);
	// A change on a device without family operations.
	ifd_t *plain = attached_dev("zz0");
	ifl_t *pl = attached_unit(plain, 0);
	iff_t *pf = fam(2);
	ASSERT_EQ(iff_attach(pl, pf), 0);
	iff_t *out = nullptr;
	EXPECT_EQ(fam_req(IFREQ_CHANGE, fam_msg("zz0", 0, 2), &out), EOPNOTSUPP);
	iff_detach(pf);
}

// A family delete gives up its table's reference: a table being deleted
// is released with its last family, not while others remain, not while it
// is busy, and never for table 0. A table that went missing is logged and
// the delete goes on; a device without family operations refuses.
TEST_F(Families, DeleteGivesUpTheTable)
{
	rtb_t t0{};
	t0.rtb_af = 2;
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t0, 0), 0);
	struct {
		const char *what;
		uint16_t table;
		int families;
		uint16_t flags;
		int unrefs_after_first, unrefs_after_last;
	} rows[] = {
	    {"last family of a deleting table", 5, 1, RTBF_DELETING, 1, 1},
	    {"two families of a deleting table", 5, 2, RTBF_DELETING, 0, 1},
	    {"deleting but busy", 5, 1, RTBF_DELETING | RTBF_BUSY, 0, 0},
	    {"not deleting", 5, 1, 0, 0, 0},
	    {"table 0, deleting", 0, 1, RTBF_DELETING, 0, 0},
	};
	for (const auto &r : rows) {
		rtb_t &t = r.table == 0 ? t0 : t5;
		t.rtb_flags = 0;
		t.rtb_refcnt = 0;
		for (int u = 0; u < r.families; u++)
			ASSERT_NE(add_fam("qvt0", (uint32_t)u, 2, r.table), nullptr) << r.what;
		t.rtb_flags = r.flags;
		table_unrefs = 0;
		iff_t *out = nullptr;
		EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), 0) << r.what;
		EXPECT_EQ(table_unrefs, r.unrefs_after_first) << r.what;
		if (r.families > 1) {
			EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 1, 2), &out), 0) << r.what;
			EXPECT_EQ(table_unrefs, r.unrefs_after_last) << r.what;
		}
		t.rtb_flags = 0;
	}
	// The table gone from its list: logged, and the family still goes.
	ASSERT_NE(add_fam("qvt0", 0, 2, 5), nullptr);
	ift_remove(&rt_table_list[2], 5);
	fake::console.clear();
	iff_t *out = (iff_t *)1;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(iff_find(ifl_find(ifd_find("qvt0", 4), 0), 2), nullptr);
	EXPECT_NE(fake::console.find("iff_request: rtb is NULL"), std::string::npos);
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t5, 5), 0);
	ift_remove(&rt_table_list[2], 0);
	// A device without family operations.
	ifd_t *plain = attached_dev("zz0");
	ifl_t *pl = attached_unit(plain, 0);
	iff_t *pf = fam(2);
	ASSERT_EQ(iff_attach(pl, pf), 0);
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("zz0", 0, 2), &out), EOPNOTSUPP);
	iff_detach(pf);
}

// A unit the sender may not reach at its scope hides its families (a
// chassis-local unit outside a virtual chassis); a get changes nothing
// of the family it finds.
TEST_F(Families, UnitScopeAndGetsWithoutSideEffects)
{
	iff_t *f = add_fam("qvt0", 0, 2);
	ASSERT_NE(f, nullptr);
	ifl_t *u = f->iff_ifl;
	iff_t *out = nullptr;
	u->ifl_kflags |= IFL_KF_CHASSIS_LOCAL;
	EXPECT_EQ(fam_req(IFREQ_GET, fam_msg("qvt0", 0, 2), &out), ENOENT);
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), ENOENT);
	EXPECT_EQ(iff_find(u, 2), f) << "not deleted";
	u->ifl_kflags &= ~IFL_KF_CHASSIS_LOCAL;
	f->iff_flags = 0x100;
	for (int op : {IFREQ_GET, IFREQ_GETNEXT}) {
		EXPECT_EQ(fam_req(op, fam_msg("qvt0", 0, op == IFREQ_GET ? 2 : 1), &out), 0) << op;
		EXPECT_EQ(out, f) << op;
		EXPECT_EQ(f->iff_class_stats, nullptr) << op << ": a read makes no block";
	}
	f->iff_flags = 0;
}

// A request may name the unit by its index instead of device and number:
// the family then comes from the family's own index table, the unit from
// the units' one (family 0, or a family the unit lacks).
TEST_F(Families, NamedByUnitIndex)
{
	iff_t *f = add_fam("qvt0", 0, 2);
	ASSERT_NE(f, nullptr);
	ifd_t *d = ifd_find("qvt0", 4);
	ifl_t *u0 = ifl_find(d, 0), *u1 = ifl_find(d, 1);
	auto by_index = [&](uint32_t index, uint8_t af) {
		iff_msg m = fam_msg("", 0, af);
		m.iff_ifl_index.ifl_index = index;
		return m;
	};
	struct {
		const char *what;
		int op;
		iff_msg m;
		int want;
		iff_t *found;
		ifl_t *unit;
	} rows[] = {
	    {"get", IFREQ_GET, by_index(u0->ifl_index, 2), 0, f, u0},
	    {"get of a family the unit lacks", IFREQ_GET, by_index(u1->ifl_index, 2), ENOENT,
	     nullptr, nullptr},
	    {"get-next from family 0", IFREQ_GETNEXT, by_index(u0->ifl_index, 0), 0, f, u0},
	    {"add on the unit", IFREQ_ADD, by_index(u1->ifl_index, 28), 0, nullptr, u1},
	    {"no such unit", IFREQ_GET, by_index(999999, 2), ENOENT, nullptr, nullptr},
	    {"get-next on no unit", IFREQ_GETNEXT, by_index(999999, 0), ENOENT, nullptr, nullptr},
	};
	for (const auto &r : rows) {
		iff_t *out = nullptr;
		EXPECT_EQ(fam_req(r.op, r.m, &out), r.want) << r.what;
		if (r.found != nullptr)
			EXPECT_EQ(out, r.found) << r.what;
		if (r.unit != nullptr) {
			ASSERT_NE(out, nullptr) << r.what;
			EXPECT_EQ(out->iff_ifl, r.unit) << r.what;
		} else {
			EXPECT_EQ(out, nullptr) << r.what;
		}
	}
}

TEST_F(Families, GetNextAndClassStatistics)
{
	iff_t *f2 = add_fam("qvt0", 0, 2);
	iff_t *f28 = add_fam("qvt0", 0, 28);
	iff_t *out = nullptr;
	EXPECT_EQ(fam_req(IFREQ_GETNEXT, fam_msg("qvt0", 0, 2), &out), 0);
	EXPECT_EQ(out, f28);
	EXPECT_EQ(fam_req(IFREQ_GETNEXT, fam_msg("qvt0", 0, 28), &out), ENOENT);
	EXPECT_EQ(fam_req(IFREQ_GETNEXT, fam_msg("qvt0", 0, 1), &out), 0);
	EXPECT_EQ(out, f2);
	// Class statistics follow the flags: made, partly zeroed, freed.
	iff_msg m = fam_msg("qvt0", 0, 2);
	m.iff_value64b = 0x100 | 0x2000;
	ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
	ASSERT_NE(f2->iff_class_stats, nullptr);
	memset(f2->iff_class_stats, 0xab, 4048);
	m.iff_value64b = 0x100;
	ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
	auto *b = (const uint8_t *)f2->iff_class_stats;
	EXPECT_EQ(b[0], 0xab);
	EXPECT_EQ(b[2015], 0xab);
	EXPECT_EQ(b[2016], 0);
	EXPECT_EQ(b[4031], 0);
	EXPECT_EQ(b[4032], 0xab) << "the last 16 bytes stay";
	m.iff_value64b = 0;
	ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
	EXPECT_EQ(f2->iff_class_stats, nullptr);
	// Each kind switched off alone, the others kept: only its part zeroed.
	struct {
		uint64_t off;
		bool a, b, c; // parts still holding their counters
	} parts[] = {{0x100, false, true, true}, {0x2000, true, false, true},
		     {0x4000, true, true, false}};
	for (const auto &p : parts) {
		m.iff_value64b = 0x100 | 0x2000 | 0x4000;
		ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
		ASSERT_NE(f2->iff_class_stats, nullptr);
		auto *blk = (uint8_t *)f2->iff_class_stats;
		EXPECT_EQ(blk[0] | blk[4047], 0) << "made zeroed";
		memset(blk, 0xab, 4048);
		m.iff_value64b = (0x100 | 0x2000 | 0x4000) & ~p.off;
		ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
		ASSERT_EQ(f2->iff_class_stats, blk) << p.off;
		for (int at : {0, 2015})
			EXPECT_EQ(blk[at], p.a ? 0xab : 0) << p.off << " " << at;
		for (int at : {2016, 4031})
			EXPECT_EQ(blk[at], p.b ? 0xab : 0) << p.off << " " << at;
		for (int at : {4032, 4047})
			EXPECT_EQ(blk[at], p.c ? 0xab : 0) << p.off << " " << at;
		m.iff_value64b = 0x1;
		ASSERT_EQ(fam_req(IFREQ_CHANGE, m, &out), 0);
		EXPECT_EQ(f2->iff_class_stats, nullptr) << "none of the kinds: freed";
	}
	// A delete that the device refuses leaves no freed block behind.
	f2->iff_class_stats = malloc(4048, M_IFFCLASSSTAT, M_WAITOK | M_ZERO);
	f2->iff_rate_stats[0] = malloc(16, M_IFFRSTAT, M_WAITOK | M_ZERO);
	f2->iff_ifl->ifl_dev->ifd_procs.iffconfig = [](ifl_t *, iff_t *, int, void *, iff_t **,
						       void *) { return EIO; };
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), EIO);
	EXPECT_EQ(f2->iff_class_stats, nullptr);
	EXPECT_EQ(f2->iff_rate_stats[0], nullptr);
	f2->iff_ifl->ifl_dev->ifd_procs.iffconfig = qvt_iffconfig;
}

TEST_F(Families, OpaqueElementsAreKept)
{
	iff_msg m = fam_msg("qvt0", 0, 2);
	uint8_t v1[3] = {1, 2, 3};
	rts_opaque_info tlvs[1] = {};
	tlvs[0].opaque_type = 17;
	tlvs[0].opaque_data = {v1, 3};
	rts_msg_info info{};
	info.code = IFELEM_OPAQUE;
	auto *blk = (opaquetlv_block *)info.body.raw;
	blk->opaque_tlvs = {tlvs, 1};
	rts_msg_info *list[1] = {&info};
	m.iff_hdr.rtm_info = {list, 1};
	iff_t *f = nullptr;
	ASSERT_EQ(fam_req(IFREQ_ADD, m, &f), 0);
	ASSERT_NE(f->iff_opaque, nullptr);
	ASSERT_EQ(f->iff_opaque->oi_count, 1u);
	EXPECT_EQ(f->iff_opaque->oi_entries[0].oe_tag & 0xffff, 17u);
	EXPECT_EQ(memcmp(f->iff_opaque->oi_entries[0].oe_value, v1, 3), 0);
	iff_t *out = nullptr;
	// A delete the device refuses has freed the set already: the family
	// keeps no pointer to it.
	f->iff_ifl->ifl_dev->ifd_procs.iffconfig = [](ifl_t *, iff_t *, int, void *, iff_t **,
						      void *) { return EIO; };
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), EIO);
	EXPECT_EQ(f->iff_opaque, nullptr);
	f->iff_ifl->ifl_dev->ifd_procs.iffconfig = qvt_iffconfig;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), 0);
}

// An add the device carried out whose opaque elements fail returns that
// error with the family in place, whole: a second add finds it, and its
// delete goes through.
TEST_F(Families, AddWhoseOpaqueElementsFailKeepsTheFamily)
{
	iff_msg m = fam_msg("qvt0", 0, 2);
	rts_msg_info info{};
	info.code = IFELEM_OPAQUE;
	auto *blk = (opaquetlv_block *)info.body.raw;
	blk->opaque_tlvs = {nullptr, 0}; // an empty set: refused
	rts_msg_info *list[1] = {&info};
	m.iff_hdr.rtm_info = {list, 1};
	iff_t *f = nullptr;
	ASSERT_EQ(fam_req(IFREQ_ADD, m, &f), EINVAL);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->iff_opaque, nullptr);
	iff_t *got = nullptr;
	EXPECT_EQ(fam_req(IFREQ_GET, fam_msg("qvt0", 0, 2), &got), 0);
	EXPECT_EQ(got, f);
	EXPECT_EQ(fam_req(IFREQ_ADD, fam_msg("qvt0", 0, 2), &got), EEXIST);
	iff_t *out = nullptr;
	EXPECT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt0", 0, 2), &out), 0);
	EXPECT_EQ(fam_req(IFREQ_GET, fam_msg("qvt0", 0, 2), &got), ENOENT);
}

// The filter record, written at the byte offsets of its layout.
struct FilterRec {
	uint8_t b[116] = {};
	FilterRec &set(unsigned off, unsigned pbyte, uint8_t pmask, uint32_t v)
	{
		b[pbyte] |= pmask;
		memcpy(b + off, &v, 4);
		return *this;
	}
	FilterRec &blob(const void *p, uint32_t len)
	{
		memcpy(b + 108, &p, sizeof p);
		memcpy(b + 112, &len, 4);
		return *this;
	}
};

std::vector<std::pair<int, uint32_t>> entries(const iff_t *f)
{
	std::vector<std::pair<int, uint32_t>> v;
	if (f->iff_filters == nullptr)
		return v;
	auto *a = (const uint8_t *)f->iff_filters;
	uint16_t n;
	memcpy(&n, a, 2);
	for (uint16_t i = 0; i < n; i++) {
		uint32_t val;
		memcpy(&val, a + 4 + 8 * i + 4, 4);
		v.push_back({a[4 + 8 * i], val});
	}
	return v;
}

TEST_F(Families, FilterBindings)
{
	iff_t f{};
	uint32_t changed = 9;
	EXPECT_EQ(iff_copy_filter(nullptr, nullptr, &changed), 0);
	EXPECT_EQ(changed, 0u) << "nothing done, nothing changed";
	// Every value at its offset and presence bit, rebuilt in kind order.
	FilterRec all;
	all.set(4, 0, 0x01, 107).set(8, 0, 0x02, 101).set(12, 0, 0x04, 1129).set(16, 1, 0x40, 109)
	    .set(20, 0, 0x08, 102).set(24, 0, 0x10, 1130).set(28, 0, 0x40, 106)
	    .set(32, 2, 0x02, 103).set(36, 2, 0x04, 1131).set(40, 0, 0x80, 1301)
	    .set(56, 2, 0x40, 1305).set(64, 1, 0x04, 112).set(68, 1, 0x08, 1411)
	    .set(88, 3, 0x04, 1416).set(92, 0, 0x20, 108).set(100, 2, 0x01, 111)
	    .set(104, 3, 0x10, 1139);
	ASSERT_EQ(iff_copy_filter(&f, all.b, &changed), 0);
	EXPECT_EQ(changed, 1u);
	using E = std::vector<std::pair<int, uint32_t>>;
	EXPECT_EQ(entries(&f), (E{{7, 107}, {1, 101}, {129, 1129}, {141, 1411}, {141, 1416},
				  {130, 1130}, {131, 1131}, {139, 1139}, {2, 102}, {6, 106},
				  {3, 103}, {11, 111}, {12, 112}, {13, 1301}, {13, 1305}, {8, 108},
				  {9, 109}}));
	// The same value again changes nothing and keeps the array.
	void *before = f.iff_filters;
	FilterRec same;
	same.set(8, 0, 0x02, 101);
	ASSERT_EQ(iff_copy_filter(&f, same.b, &changed), 0);
	EXPECT_EQ(changed, 0u);
	EXPECT_EQ(f.iff_filters, before);
	// A record naming one binding keeps every other one the family holds.
	FilterRec one;
	one.set(8, 0, 0x02, 201);
	ASSERT_EQ(iff_copy_filter(&f, one.b, &changed), 0);
	EXPECT_EQ(changed, 1u);
	EXPECT_EQ(entries(&f), (E{{7, 107}, {1, 201}, {129, 1129}, {141, 1411}, {141, 1416},
				  {130, 1130}, {131, 1131}, {139, 1139}, {2, 102}, {6, 106},
				  {3, 103}, {11, 111}, {12, 112}, {13, 1301}, {13, 1305}, {8, 108},
				  {9, 109}}));
	// Two kind-13 values and a record setting the third slot: three, in
	// slot order; a value without its presence bit is not taken.
	iff_t g{};
	FilterRec two;
	two.set(40, 0, 0x80, 5).set(44, 1, 0x01, 6);
	ASSERT_EQ(iff_copy_filter(&g, two.b, &changed), 0);
	FilterRec third;
	third.set(48, 1, 0x02, 7);
	uint32_t stray = 99;
	memcpy(third.b + 52, &stray, 4);
	ASSERT_EQ(iff_copy_filter(&g, third.b, &changed), 0);
	EXPECT_EQ(entries(&g), (E{{13, 5}, {13, 6}, {13, 7}}));
	// A list record with a gap, sent twice: the values keep their slots,
	// so the second copy binds nothing twice and changes nothing.
	iff_t k{};
	FilterRec gap;
	gap.set(72, 1, 0x10, 21).set(80, 3, 0x01, 22).set(84, 3, 0x02, 23).set(88, 3, 0x04, 0);
	ASSERT_EQ(iff_copy_filter(&k, gap.b, &changed), 0);
	EXPECT_EQ(entries(&k), (E{{141, 21}, {141, 22}, {141, 23}}));
	before = k.iff_filters;
	ASSERT_EQ(iff_copy_filter(&k, gap.b, &changed), 0);
	EXPECT_EQ(changed, 0u);
	EXPECT_EQ(k.iff_filters, before);
	EXPECT_EQ(entries(&k), (E{{141, 21}, {141, 22}, {141, 23}}));
	iff_free_filter(&k);
	// The same for a list value of 1 in a later slot.
	iff_t k1{};
	FilterRec gap1;
	gap1.set(84, 3, 0x02, 1);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(iff_copy_filter(&k1, gap1.b, &changed), 0);
		EXPECT_EQ(changed, round == 0 ? 1u : 0u) << round;
		EXPECT_EQ(entries(&k1), (E{{141, 1}})) << round;
	}
	iff_free_filter(&k1);
	// Values take all 32 bits; without memory for the new array the old
	// one stays and the error is returned.
	iff_t w{};
	FilterRec wide;
	wide.set(20, 0, 0x08, 0x89abcdefu);
	ASSERT_EQ(iff_copy_filter(&w, wide.b, &changed), 0);
	EXPECT_EQ(entries(&w), (E{{2, 0x89abcdefu}}));
	void *kept = w.iff_filters;
	FilterRec more;
	more.set(20, 0, 0x08, 0xfedcba98u);
	fake::malloc_budget = 0;
	EXPECT_EQ(iff_copy_filter(&w, more.b, &changed), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(w.iff_filters, kept);
	EXPECT_EQ(entries(&w), (E{{2, 0x89abcdefu}}));
	iff_free_filter(&w);
	// Kind 10 is never taken from a record; zero values leave the array.
	FilterRec clear;
	clear.set(40, 0, 0x80, 0).set(44, 1, 0x01, 0).set(48, 1, 0x02, 0);
	memcpy(clear.b + 96, &stray, 4);
	ASSERT_EQ(iff_copy_filter(&g, clear.b, &changed), 0);
	EXPECT_EQ(g.iff_filters, nullptr);
	// The blob: copied when it differs.
	const char blob[] = "filter-blob";
	FilterRec bl;
	bl.blob(blob, sizeof blob);
	ASSERT_EQ(iff_copy_filter(&g, bl.b, &changed), 0);
	EXPECT_EQ(changed, 1u);
	ASSERT_EQ(g.iff_filter_blob_len, sizeof blob);
	EXPECT_NE(g.iff_filter_blob, (const void *)blob);
	ASSERT_EQ(iff_copy_filter(&g, bl.b, &changed), 0);
	EXPECT_EQ(changed, 0u);
	// A new blob replaces the old one (which goes); a one-byte blob is a
	// blob; without memory for the copy the old one stays.
	const char one_byte[] = {'x'};
	FilterRec b1;
	b1.blob(one_byte, 1);
	int allocs = fake::malloc_calls, frees = fake::free_calls;
	ASSERT_EQ(iff_copy_filter(&g, b1.b, &changed), 0);
	EXPECT_EQ(changed, 1u);
	EXPECT_EQ(fake::malloc_calls - allocs, fake::free_calls - frees) << "the old blob freed";
	ASSERT_EQ(g.iff_filter_blob_len, 1u);
	ASSERT_NE(g.iff_filter_blob, nullptr);
	EXPECT_EQ(*(const char *)g.iff_filter_blob, 'x');
	fake::malloc_budget = 0;
	EXPECT_EQ(iff_copy_filter(&g, bl.b, &changed), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(g.iff_filter_blob_len, 1u);
	EXPECT_EQ(*(const char *)g.iff_filter_blob, 'x');
	// An array entry of a kind the layer does not know.
	uint8_t *odd = (uint8_t *)malloc(12, M_IFFAMILY, M_WAITOK | M_ZERO);
	odd[0] = 1;
	odd[4] = 4; // kind 4
	iff_t h{};
	h.iff_filters = odd;
	EXPECT_EQ(iff_copy_filter(&h, same.b, &changed), EOPNOTSUPP);
	iff_free_filter(&f);
	iff_free_filter(&g);
	iff_free_filter(&h);
	EXPECT_EQ(g.iff_filter_blob_len, 0u);
}

// --- addresses ---------------------------------------------------------------

// What the family's operation saw: lengths and first address bytes in the
// record's order (destination, local, broadcast, the fourth prefix).
struct AddrCall {
	int op;
	in_ifa_args args;
	uint8_t first[4];
	// What an attach made in the operation would take as its number.
	int gen_err;
	uint32_t gen;
} last_addr;
ifa_t test_ifa;
uint8_t first_byte(const uint8_t *p) { return p != nullptr ? p[0] : 0; }
int test_ifarequest(iff_t *iff, int op, void *args, ifa_t **out)
{
	auto *a = (const in_ifa_args *)args;
	last_addr = {op, *a, {first_byte(a->ia_dst), first_byte(a->ia_local),
			     first_byte(a->ia_bcast), first_byte(a->ia_other)},
		     0, 0};
	test_ifa = {};
	test_ifa.ifa_iff = iff;
	last_addr.gen_err = ifa_check_gen_num(&test_ifa, &last_addr.gen);
	*out = &test_ifa;
	EXPECT_NE(current_rtcb->rtcb_addi, nullptr) << "the array hangs on the request";
	return 0;
}
const struct iff_procs test_fam_procs = {nullptr, nullptr, nullptr, nullptr, nullptr,
					 test_ifarequest};
const struct iff_procs no_addr_procs = {};

struct Addresses : Requests {
	iff_t *f = nullptr, *bare = nullptr;
	void SetUp() override
	{
		Requests::SetUp();
		add_dev("qvt0");
		add_unit("qvt0", 0);
		f = add_fam("qvt0", 0, 2, 0);
		f->iff_procs = &test_fam_procs;
		f->iff_table_id = 33;
		bare = add_fam("qvt0", 0, 28, 0);
		bare->iff_procs = &no_addr_procs;
	}
	ifa_msg addr_msg(uint8_t af, uint32_t unit = 0, uint16_t flags = 0)
	{
		ifa_msg m{};
		m.ifa_hdr.rtm_type = 8;
		m.ifa_ifd_name = name_bytes("qvt0");
		m.ifa_subunit = unit;
		m.ifa_af = af;
		m.ifa_flags = flags;
		return m;
	}
	int addr_req(int op, ifa_msg m, ifa_t **out)
	{
		reqfix::Heap h;
		const ifa_msg *d = reqfix::roundtrip(8u, m, h);
		rtcb.rtcb_type = 8;
		int e = ifa_request(op, d, out);
		EXPECT_EQ(rtcb.rtcb_addi, nullptr);
		return e;
	}
};

TEST_F(Addresses, Steps)
{
	uint8_t addr[24] = {192, 0, 2, 1};
	ifa_msg longp = addr_msg(2);
	longp.ifa_local = {161, {addr, 24}};
	uint8_t net[4] = {192, 0, 2, 0}, bc[4] = {255, 0, 2, 255}, mac[6] = {2, 0, 0, 0, 0, 1};
	ifa_msg okp = addr_msg(2, 0, 0x10 | 0x1);
	okp.ifa_local = {32, {addr, 4}};
	okp.ifa_dest = {24, {net, 4}};
	okp.ifa_bcast = {32, {bc, 4}};
	okp.ifa_local_entry = {48, {mac, 6}};
	okp.ifa_param = 24;
	ifa_msg spare = okp;
	uint8_t data[4] = {1, 2, 3, 4};
	spare.ifa_req_data = {data, 4};
	struct Row {
		const char *what;
		int op;
		ifa_msg m;
		int want;
	} rows[] = {
	    {"family 0", IFREQ_ADD, addr_msg(0), EINVAL},
	    {"family 76", IFREQ_ADD, addr_msg(76), EINVAL},
	    {"missing unit", IFREQ_ADD, addr_msg(2, 5), EAFNOSUPPORT},
	    {"missing family", IFREQ_ADD, addr_msg(30), EAFNOSUPPORT},
	    {"no address operation: get", IFREQ_GET, addr_msg(28), ENOENT},
	    {"no address operation: add", IFREQ_ADD, addr_msg(28), EOPNOTSUPP},
	    {"prefix above 160 bits", IFREQ_ADD, longp, EINVAL},
	    {"add", IFREQ_ADD, okp, 0},
	};
	for (Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifa_t *out = (ifa_t *)1;
		EXPECT_EQ(addr_req(r.op, r.m, &out), r.want);
		EXPECT_EQ(out, r.want == 0 ? &test_ifa : nullptr);
	}
	EXPECT_EQ(last_addr.op, IFREQ_ADD);
	const in_ifa_args &a = last_addr.args;
	EXPECT_EQ(a.ia_dst_len, 24);
	EXPECT_EQ(a.ia_local_len, 32);
	EXPECT_EQ(a.ia_bcast_len, 32);
	EXPECT_EQ(a.ia_other_len, 48);
	EXPECT_EQ(a.ia_plen, 24);
	EXPECT_EQ(a.ia_resvd16, 0);
	EXPECT_EQ(a.ia_resvd32, 0u);
	const uint8_t want_first[4] = {192, 192, 255, 2};
	EXPECT_EQ(0, memcmp(last_addr.first, want_first, 4));
	EXPECT_EQ(a.ia_flags, 0x1) << "a master drops the replica-only flag";
	// Request data fills the spare pair, which families refuse.
	ifa_t *sp = nullptr;
	EXPECT_EQ(addr_req(IFREQ_ADD, spare, &sp), 0);
	EXPECT_EQ(last_addr.args.ia_resvd16, 4);
	EXPECT_NE(last_addr.args.ia_resvd32, 0u);
	EXPECT_EQ(test_ifa.ifa_table_id, 33);
	replica(true);
	ifa_t *out = nullptr;
	okp.ifa_gen = 300;
	EXPECT_EQ(addr_req(IFREQ_CHANGE, okp, &out), 0);
	EXPECT_EQ(last_addr.args.ia_flags, 0x11);
	// A master family with locked addresses only answers reads.
	replica(false);
	f->iff_flags |= 0x1000000;
	EXPECT_EQ(addr_req(IFREQ_ADD, okp, &out), EOPNOTSUPP);
	EXPECT_EQ(addr_req(IFREQ_GET, okp, &out), 0);
	f->iff_flags &= ~(uint64_t)0x1000000;
	// A sender who may not write.
	rtcb.rtcb_slave_perms = 13;
	EXPECT_EQ(addr_req(IFREQ_ADD, okp, &out), ENOENT);
}

// The address's number travels from a replica's add or change to the
// attach the family's operation makes; the family numbers at the edges of
// the range; a change hands back the address with its table id.
TEST_F(Addresses, ReplicaNumberReachesTheAttach)
{
	uint8_t addr[4] = {192, 0, 2, 1};
	ifa_msg m = addr_msg(2);
	m.ifa_local = {32, {addr, 4}};
	m.ifa_gen = 900;
	replica(true);
	struct {
		int op;
		int err;
		uint32_t gen;
	} rows[] = {{IFREQ_ADD, 0, 900}, {IFREQ_CHANGE, 0, 900}, {IFREQ_GET, ENOENT, 128}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.op);
		ifa_t *out = nullptr;
		test_ifa.ifa_table_id = 0;
		ASSERT_EQ(addr_req(r.op, m, &out), 0);
		EXPECT_EQ(last_addr.gen_err, r.err);
		EXPECT_EQ(last_addr.gen, r.gen);
		EXPECT_EQ(out, &test_ifa);
		EXPECT_EQ(test_ifa.ifa_table_id, r.op == IFREQ_GET ? 0 : 33);
	}
	replica(false);
	struct {
		uint8_t af;
		int want;
	} fams[] = {{1, EAFNOSUPPORT}, {75, EAFNOSUPPORT}, {0, EINVAL}, {76, EINVAL}};
	for (auto &f : fams) {
		ifa_t *out = (ifa_t *)1;
		EXPECT_EQ(addr_req(IFREQ_ADD, addr_msg(f.af), &out), f.want) << int(f.af);
		EXPECT_EQ(out, nullptr);
	}
}

// --- circuits and paths --------------------------------------------------------

std::vector<std::string> vc_calls;
int vc_refuse;
int test_ifvcop(int, int kind, int, ifl_t *, uint32_t *num, int op, void *, int)
{
	// "+a" when the request's index array hangs on the request.
	vc_calls.push_back("op " + std::to_string(op) + " " + std::to_string(*num) + " k" +
			   std::to_string(kind) +
			   (current_rtcb && current_rtcb->rtcb_addi ? " +a" : ""));
	return vc_refuse;
}
int test_ifvcquery(ifl_t *, int op, ifvc_t *vc, int)
{
	vc_calls.push_back("query " + std::to_string(op) + " " + std::to_string(vc->ifvc_num));
	return 0;
}
ifvp_t test_vp;
std::string vp_hung; // per call: 'a' when the index array hangs on the request
int test_ifvpop(ifd_t *, ifvp_t **out, int, void *, int op, int, uint8_t *, int *err, int)
{
	vp_hung += current_rtcb && current_rtcb->rtcb_addi ? 'a' : '-';
	*out = op == IFREQ_GET ? &test_vp : nullptr;
	*err = op == IFREQ_GETNEXT ? EAGAIN : 0;
	return 0;
}

TEST_F(Requests, Circuits)
{
	ifd_t *d = add_dev("qvt0");
	ifl_t *l = add_unit("qvt0", 0);
	ifvc_t a{}, b{};
	ifvc_add(l, &a, 10);
	ifvc_add(l, &b, 20);
	ifvc_msg m{};
	m.ifl_index.ifl_index = l->ifl_index;
	ifvc_t *out = nullptr;
	// Without a circuit query: adds succeed, reads find nothing.
	EXPECT_EQ(ifvc_request(IFREQ_ADD, &m, 0, nullptr, nullptr, &out), 0);
	EXPECT_EQ(ifvc_request(IFREQ_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
	// A status device ORs the status bits into the circuit it names.
	d->ifd_media.ifm_link = 63;
	m.vpci = 20;
	m.ifvc_flags = 0x2;
	b.ifvc_state = 1;
	EXPECT_EQ(ifvc_request(IFREQ_CHANGE, &m, 0, nullptr, nullptr, &out), 0);
	EXPECT_EQ(b.ifvc_status, 0x2u);
	// Announced: the circuit went down, one flap.
	EXPECT_EQ(b.ifvc_state & 1, 0);
	EXPECT_EQ(b.ifvc_flap_count, 1u);
	// A change for a unit that is not there is no error.
	ifvc_msg gone{};
	gone.ifl_index.ifl_index = 9999;
	EXPECT_EQ(ifvc_request(IFREQ_CHANGE, &gone, 0, nullptr, nullptr, &out), 0);
	d->ifd_procs.ifvcquery = test_ifvcquery;
	d->ifd_procs.ifvcop = test_ifvcop;
	vc_calls.clear();
	vc_refuse = 0;
	m.ifvc_val6 = 3;
	struct Row {
		int op;
		uint32_t num;
		int want;
		ifvc_t *found;
	} rows[] = {{IFREQ_GET, 0xffffffff, ENOENT, nullptr},
		    {IFREQ_GETNEXT, 0xffffffff, 0, &a},
		    {IFREQ_GET, 10, 0, &a},
		    {IFREQ_GETNEXT, 10, 0, &b},
		    {IFREQ_DELETE, 10, ENOENT, nullptr},
		    {IFREQ_ADD, 30, 0, nullptr}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.op);
		m.vpci = r.num;
		EXPECT_EQ(ifvc_request(r.op, &m, 0, nullptr, nullptr, &out), r.want);
		EXPECT_EQ(out, r.found);
	}
	EXPECT_EQ(vc_calls, (Strs{"query 5 10", "op 4 10 k3", "query 4 10", "op 5 10 k3",
				  "query 5 20", "op 3 10 k3", "op 1 30 k3 +a"}));
	vc_calls.clear();
	m.vpci = 10;
	EXPECT_EQ(ifvc_request(IFREQ_CHANGE, &m, 0, nullptr, nullptr, &out), 0);
	EXPECT_EQ(vc_calls, (Strs{"op 2 10 k3 +a"}));
	// A device that queries circuits but has no circuit operation: adds
	// and changes are taken, reads find nothing.
	d->ifd_procs.ifvcop = nullptr;
	vc_calls.clear();
	struct {
		int op, want;
	} noop[] = {{IFREQ_ADD, 0}, {IFREQ_CHANGE, 0}, {IFREQ_GET, ENOENT}, {IFREQ_GETNEXT, ENOENT},
		    {IFREQ_DELETE, ENOENT}};
	for (auto &r : noop) {
		out = (ifvc_t *)1;
		EXPECT_EQ(ifvc_request(r.op, &m, 0, nullptr, nullptr, &out), r.want) << r.op;
		EXPECT_EQ(out, nullptr) << r.op;
	}
	EXPECT_TRUE(vc_calls.empty());
	d->ifd_procs.ifvcop = test_ifvcop;
	vc_refuse = 1;
	m.vpci = 10;
	EXPECT_EQ(ifvc_request(IFREQ_GET, &m, 0, nullptr, nullptr, &out), ENOENT);
	ifvc_remove(&a);
	ifvc_remove(&b);
}

TEST_F(Requests, Paths)
{
	ifd_t *d = add_dev("qvt0");
	ifvp_msg m{};
	m.ifd_index = d->ifd_index;
	ifvp_t *out = nullptr;
	EXPECT_EQ(ifvp_request(IFREQ_GET, &m, 0, nullptr, nullptr, &out), EINVAL)
	    << "no path capability";
	uint32_t word = 0x20;
	memcpy(d->ifd_devstats + IFD_TYPE_WORD, &word, 4);
	d->ifd_procs.ifvpop = test_ifvpop;
	EXPECT_EQ(ifvp_request(IFREQ_GET, &m, 0, nullptr, nullptr, &out), 0);
	EXPECT_EQ(out, &test_vp);
	EXPECT_EQ(ifvp_request(IFREQ_DELETE, &m, 0, nullptr, nullptr, &out), 0);
	EXPECT_EQ(ifvp_request(IFREQ_GETNEXT, &m, 0, nullptr, nullptr, &out), ENOENT);
	qvt_kernel_caps[7] = 1;
	EXPECT_EQ(ifvp_request(IFREQ_GETNEXT, &m, 0, nullptr, nullptr, &out), EAGAIN);
	qvt_kernel_caps[7] = 0;
	// The index array hangs for adds and changes only.
	vp_hung.clear();
	for (int op : {IFREQ_ADD, IFREQ_CHANGE, IFREQ_GET, IFREQ_DELETE})
		(void)ifvp_request(op, &m, 0, nullptr, nullptr, &out);
	EXPECT_EQ(vp_hung, "aa--");
	// A device with a path cannot be deleted.
	ifd_t *dout = nullptr;
	EXPECT_EQ(dev_req(IFREQ_DELETE, dev_msg("qvt0"), &dout), EBUSY);
	d->ifd_procs.ifvpop = nullptr;
	ifvp_msg none{};
	none.ifd_index = 999;
	EXPECT_EQ(ifvp_request(IFREQ_GET, &none, 0, nullptr, nullptr, &out), ENOENT);
}

} // namespace

// An address's next hops land at their tags; missing ones leave their
// entry empty, and the hardware token appears only with token operations.
TEST(AddressNhs, EntriesByTag)
{
	rnh_t local{}, bcast{}, recv{}, dest{};
	local.rnh_index = 101;
	bcast.rnh_index = 102;
	recv.rnh_index = 103;
	recv.rnh_hw_id = 0x5150;
	dest.rnh_index = 104;
	struct Row {
		const char *what;
		rnh_t *l, *b, *r, *d;
		bool tokens;
		uint32_t want[IFA_ADDI_ENTRIES];   // index at each tag, 0: empty
	} rows[] = {
	    {"all four", &local, &bcast, &recv, &dest, false, {101, 102, 103, 104}},
	    {"host address", &local, nullptr, nullptr, nullptr, false, {101}},
	    {"no broadcast", &local, nullptr, &recv, &dest, false, {101, 0, 103, 104}},
	    {"with tokens", &local, &bcast, &recv, &dest, true,
	     {101, 102, 103, 104, 0, 0, 0, 0, 0, 0, 0x5150}},
	    {"tokens, no receive", &local, nullptr, nullptr, nullptr, true, {101}},
	};
	struct hw_token_procs procs = {};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifa_t a{};
		a.ifa_local_nh = r.l;
		a.ifa_bcast_nh = r.b;
		a.ifa_bcast2_nh = r.r;
		a.ifa_dest_nh = r.d;
		hw_token_procs = r.tokens ? &procs : nullptr;
		struct if_addi_entry e[IFA_ADDI_ENTRIES] = {};
		ifa_get_iff_nhs(&a, e, nullptr);
		for (uint32_t t = 0; t < IFA_ADDI_ENTRIES; t++) {
			if (r.want[t] == 0) {
				EXPECT_EQ(e[t].kind, 0u) << "tag " << t;
				continue;
			}
			EXPECT_EQ(e[t].kind, 1u) << "tag " << t;
			EXPECT_EQ(e[t].tag, t);
			EXPECT_EQ(e[t].value, r.want[t]) << "tag " << t;
		}
	}
	hw_token_procs = nullptr;
}
