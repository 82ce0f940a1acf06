// Device, unit, family, address, circuit and path requests: one table per
// handler with the errno of each step, call traces of a recording device
// type, the device-type registry, and the family filter bindings.

#include <gtest/gtest.h>

#include "if_request_fixture.h"
#include "net/route/rt_table.h"

namespace {

using iffix::trace;
using reqfix::Heap;
using reqfix::Requests;
using Strs = std::vector<std::string>;

// --- device requests -----------------------------------------------------

TEST_F(Requests, DeviceSteps)
{
	ifd_t *a = add_dev("qvt0");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(ifd_find("qvt0", 4), a);
	ifd_t *u = add_dev("qvt1");
	ASSERT_NE(add_unit("qvt1", 0), nullptr);
	u->ifd_stats = malloc(244, M_IFSTAT, M_WAITOK | M_ZERO);
	ifd_t *s = add_dev("qvt2");
	s->ifd_snmp_index = 77;
	ASSERT_EQ(itable32_insert(ifd_snmp_table, s, 77), 0);

	struct Row {
		const char *what;
		int op;
		ifdev_msg m;
		int want;
		ifd_t *found;
	};
	ifdev_msg snmp = dev_msg("");
	snmp.ifd_snmp_index.index = 77;
	ifdev_msg second = dev_msg("qvt9");
	second.ifd_parent_index = 999;
	ifdev_msg genx = dev_msg("qvt0");
	genx.ifd_hdr.rtm_flags = IFREQ_HDR_CMP_GEN;
	genx.ifd_gen = a->ifd_gen + 5;
	ifdev_msg gen_ok = genx;
	gen_ok.ifd_gen = a->ifd_gen;
	ifdev_msg no_nul = dev_msg("");
	no_nul.ifd_name = name_bytes(std::string(60, 'q'), false);
	ifdev_msg by_index = dev_msg("", a->ifd_index);
	ifd_t *z = attached_dev("zz1"); // a device of no type, with no operations
	ifd_t *bare = dev("qvt16");
	ifd_add(bare); // listed, never indexed
	ifdev_msg bare_m = dev_msg("qvt16");
	Row rows[] = {
	    {"add of an existing name", IFREQ_ADD, dev_msg("qvt0"), EEXIST, a},
	    {"add that no type matches", IFREQ_ADD, dev_msg("zz0"), EINVAL, nullptr},
	    {"add without a name", IFREQ_ADD, dev_msg(""), EINVAL, nullptr},
	    {"unknown second index", IFREQ_ADD, second, EINVAL, nullptr},
	    {"name without its NUL", IFREQ_GET, no_nul, EINVAL, nullptr},
	    {"get by name", IFREQ_GET, dev_msg("qvt0"), 0, a},
	    {"get by index", IFREQ_GET, by_index, 0, a},
	    {"get by SNMP index", IFREQ_GET, snmp, 0, s},
	    {"get of no device", IFREQ_GET, dev_msg("qvt7"), ENOENT, nullptr},
	    {"generation mismatch", IFREQ_GET, genx, ENOENT, a},
	    {"generation that matches", IFREQ_GET, gen_ok, 0, a},
	    {"change of no device", IFREQ_CHANGE, dev_msg("qvt7"), ENOENT, nullptr},
	    {"delete of no device", IFREQ_DELETE, dev_msg("qvt7"), ENOENT, nullptr},
	    {"delete with a unit", IFREQ_DELETE, dev_msg("qvt1"), EBUSY, u},
	    {"change without a change operation", IFREQ_CHANGE, dev_msg("zz1"), EOPNOTSUPP, z},
	    {"delete without a change operation", IFREQ_DELETE, dev_msg("zz1"), EOPNOTSUPP, z},
	    {"delete of a device without index", IFREQ_DELETE, bare_m, EINVAL, bare},
	    {"unknown operation", 9, dev_msg("qvt0"), EINVAL, a},
	};
	uint32_t count = ifd_count;
	for (Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifd_t *out = (ifd_t *)1;
		EXPECT_EQ(dev_req(r.op, r.m, &out), r.want);
		EXPECT_EQ(out, r.found);
	}
	EXPECT_EQ(ifd_count, count) << "no refused request made or removed a device";
	ifd_remove(bare);
	// The refused delete still freed the statistics block, and forgot it.
	EXPECT_EQ(u->ifd_stats, nullptr);
	EXPECT_EQ(ifd_find("qvt1", 4), u);
}

TEST_F(Requests, DeviceNameLengths)
{
	struct Row {
		size_t len;
		bool nul;
		int want;
	} rows[] = {{59, true, 0}, {60, false, EINVAL}, {63, true, EINVAL}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.len);
		ifdev_msg m = dev_msg("");
		m.ifd_name = name_bytes("qvt" + std::string(r.len - 3, 'x'), r.nul);
		ifd_t *d = nullptr;
		EXPECT_EQ(dev_req(IFREQ_ADD, m, &d), r.want);
		EXPECT_EQ(d != nullptr, r.want == 0);
	}
}

TEST_F(Requests, DeviceChangeDeleteAndRecreate)
{
	ifd_t *d = add_dev("qvt0", 40);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->ifd_index, 40);
	uint32_t gen = d->ifd_gen;
	ifdev_msg m = dev_msg("qvt0");
	m.ifd_flags = IFD_F_HARDDOWN;
	ifd_t *out = nullptr;
	EXPECT_EQ(dev_req(IFREQ_CHANGE, m, &out), 0);
	EXPECT_EQ(out, d);
	EXPECT_EQ(d->ifd_flags & IFD_F_HARDDOWN, (uint32_t)IFD_F_HARDDOWN);
	EXPECT_TRUE(d->ifd_kflags & IFD_KF_DOWN);
	// A point change goes to the device's point-change operation.
	struct if_pointchange_msg pc{};
	pc.pc_mask = IFD_PC_SNMP;
	pc.pc_snmp_index = 55;
	ifd_req over{};
	over.dr_pc = &pc;
	over.dr_reqflags = IFD_REQ_POINTCHANGE;
	EXPECT_EQ(dev_req(IFREQ_CHANGE, dev_msg("qvt0"), &out, &over), 0);
	EXPECT_EQ(d->ifd_snmp_index, 55u);
	EXPECT_EQ(dev_req(IFREQ_DELETE, dev_msg("qvt0"), &out), 0);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(ifd_find("qvt0", 4), nullptr);
	EXPECT_EQ(ift_lookup(&ifdevtable, 40), nullptr);
	// The same name again is a new device with a new generation.
	ifd_t *again = add_dev("qvt0");
	ASSERT_NE(again, nullptr);
	EXPECT_GT(again->ifd_gen, gen);
}

TEST_F(Requests, DeviceGetNext)
{
	ifd_t *a = add_dev("qvt0", 10);
	ifd_t *b = add_dev("qvt1", 12);
	ifd_t *c = add_dev("qvt2", 11);
	// By index: upward from the index given.
	ifd_t *out = nullptr;
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("", 10), &out), 0);
	EXPECT_EQ(out, c);
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("", 12), &out), ENOENT);
	// By name: hierarchy order, skipping devices without an index.
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("qvt0"), &out), 0);
	EXPECT_EQ(out, b);
	ifd_t *bare = dev("qvt15");
	ifd_add(bare); // listed, never indexed
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("qvt1"), &out), 0);
	EXPECT_EQ(out, c) << "qvt15 has no index";
	ifd_remove(bare);
	// A chassis-local device is not shown outside virtual-chassis mode.
	c->ifd_kflags |= IFD_KF_CHASSIS_LOCAL;
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("", 10), &out), 0);
	EXPECT_EQ(out, b);
	EXPECT_EQ(dev_req(IFREQ_GETNEXT, dev_msg("qvt1"), &out), ENOENT);
	c->ifd_kflags &= ~IFD_KF_CHASSIS_LOCAL;
	(void)a;
}

// Senders with slave permissions 13 may read but not write; the add
// exemption holds for "lc" names on a platform with words 30 and 3.
int lc_adds;
int lc_add(int, int, int, const char *, void *, ifd_t **)
{
	lc_adds++;
	return 0;
}

TEST_F(Requests, DevicePermissions)
{
	ifd_t *a = add_dev("qvt0");
	rtcb.rtcb_slave_perms = 13;
	struct ifd_add_entry lc = {{}, "lc", lc_add};
	ifd_add_register(&lc);
	struct Row {
		int op;
		const char *name;
		int want;
	} rows[] = {{IFREQ_ADD, "qvt5", ENOENT},  {IFREQ_CHANGE, "qvt0", ENOENT},
		    {IFREQ_DELETE, "qvt0", ENOENT}, {IFREQ_GET, "qvt0", 0},
		    {IFREQ_ADD, "lc-0/0/0", ENOENT}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.op);
		ifd_t *out = nullptr;
		EXPECT_EQ(dev_req(r.op, dev_msg(r.name), &out), r.want);
	}
	qvt_kernel_caps[30] = qvt_kernel_caps[3] = 1;
	ifd_t *out = nullptr;
	lc_adds = 0;
	EXPECT_EQ(dev_req(IFREQ_ADD, dev_msg("lc-0/0/0"), &out), 0);
	EXPECT_EQ(lc_adds, 1);
	EXPECT_EQ(dev_req(IFREQ_ADD, dev_msg("qvt5"), &out), ENOENT);
	qvt_kernel_caps[30] = qvt_kernel_caps[3] = 0;
	ifd_add_unregister(&lc);
	EXPECT_EQ(ifd_find("qvt0", 4), a);
}

TEST_F(Requests, DeviceReplicaTakesNumberAndTimes)
{
	replica(true);
	ifdev_msg m = dev_msg("qvt0");
	m.ifd_gen = 700;
	m.ifd_change_time = {1000, 5};
	m.ifd_time2 = {2000, 6};
	ifd_t *d = nullptr;
	ASSERT_EQ(dev_req(IFREQ_ADD, m, &d), 0);
	EXPECT_EQ(d->ifd_gen, 700u);
	EXPECT_EQ(d->ifd_change_time.tv_sec, 1000);
	EXPECT_EQ(d->ifd_flap_time.tv_sec, 2000);
	EXPECT_EQ(ifd_generation, 701u);
}

TEST_F(Requests, DeviceAddMarksAnIncarnationAPeerHolds)
{
	// A peer still holds the device's old incarnation: the new one is
	// marked pending delete.
	rtsock_peer_unconsumed_obj_add(0, "qvt0", nullptr, nullptr, 5, nullptr);
	ifd_t *d = add_dev("qvt0");
	ASSERT_NE(d, nullptr);
	ASSERT_NE(d->ifd_ifstate, nullptr);
	EXPECT_TRUE(d->ifd_ifstate->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL);
	ifd_t *e = add_dev("qvt1");
	EXPECT_FALSE(e->ifd_ifstate->rts_ifs_flags & RTS_IFSTATE_ID_PENDING_DEL);
	rtsock_peer_unconsumed_obj_free(0, "qvt0", nullptr, nullptr, nullptr);
}

// --- the device-type registry ----------------------------------------------

int none_add(int, int, int, const char *, void *, ifd_t **)
{
	return 0;
}

TEST_F(Requests, TypeRegistry)
{
	struct ifd_add_entry ge = {{}, "ge", none_add}, gex = {{}, "ge-x", none_add};
	ifd_add_register(&ge);
	ifd_add_register(&gex);
	EXPECT_EQ(ifd_add_find(8, "ge-0/0/0"), &ge);
	EXPECT_EQ(ifd_add_find(6, "ge-x12"), &gex) << "the longest prefix wins";
	EXPECT_EQ(ifd_add_find(4, "xe-0"), nullptr);
	struct ifd_add_entry *e = nullptr;
	EXPECT_EQ(ifd_add_request(IFREQ_GET, 4, "qvt7", &e), 0);
	EXPECT_STREQ(e->ia_prefix, "qvt");
	EXPECT_EQ(ifd_add_request(IFREQ_GET, 0, "", &e), ENOENT);
	// Get-next walks the prefixes in key order.
	std::vector<std::string> seen;
	for (int len = 0, n = 0; ifd_add_request(IFREQ_GETNEXT, len, e ? e->ia_prefix : "", &e) == 0 &&
				 n < 10;
	     n++) {
		seen.push_back(e->ia_prefix);
		len = (int)strlen(e->ia_prefix);
	}
	EXPECT_EQ(seen, (Strs{"ge", "ge-x", "qvt"}));
	EXPECT_EQ(ifd_add_request(IFREQ_ADD, 2, "ge", &e), EOPNOTSUPP);
	// Broken registrations panic with their texts.
	struct ifd_add_entry bad = {{}, "", none_add}, nofn = {{}, "zz", nullptr};
	EXPECT_THROW(ifd_add_register(&bad), fake::Panic);
	EXPECT_THROW(ifd_add_register(&nofn), fake::Panic);
	EXPECT_THROW(ifd_add_register(&ge), fake::Panic);
	struct ifd_add_entry never = {{}, "nv", none_add};
	EXPECT_THROW(ifd_add_unregister(&never), fake::Panic);
	ifd_add_unregister(&gex);
	ifd_add_unregister(&ge);
	// Aggregatable prefixes: a duplicate is only logged.
	struct if_aggregatable_entry ae = {{}, "ae"}, dup = {{}, "ae"};
	if_aggregatable_if_add_register(&ae);
	if_aggregatable_if_add_register(&dup);
	EXPECT_TRUE(is_aggregatable_if("ae7", 3));
	EXPECT_FALSE(is_aggregatable_if("xe7", 3));
	struct if_aggregatable_entry empty = {{}, ""};
	EXPECT_THROW(if_aggregatable_if_add_register(&empty), fake::Panic);
	if_aggregatable_if_add_unregister(&ae);
	EXPECT_FALSE(is_aggregatable_if("ae7", 3));
}

TEST_F(Requests, PicRule)
{
	ifmedia_t m{};
	struct pic_card *pic = (struct pic_card *)1;
	EXPECT_EQ(ifd_find_pic(nullptr, &pic), EINVAL);
	struct Row {
		uint8_t slot;
		uint16_t port;
		uint8_t link;
		bool replica;
		int want;
	} rows[] = {{255, 5, 0, false, 0},  {1, 29, 0, false, 0}, {1, 162, 0, false, 0},
		    {1, 5, 70, false, 0},   {1, 5, 0, false, ENOENT}, {1, 5, 0, true, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.port);
		replica(r.replica);
		m.ifm_slot = r.slot;
		m.ifm_porttype = r.port;
		m.ifm_link = r.link;
		EXPECT_EQ(ifd_find_pic(&m, &pic), r.want);
		EXPECT_EQ(pic, nullptr) << "no card table yet";
	}
}

} // namespace
