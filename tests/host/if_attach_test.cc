// Interface attach, detach and change: call traces, refusals, primary
// families, generations, promiscuous mode and point changes.

#include <gtest/gtest.h>

#include "idl/idl_gen.h"
#include "if_fixture.h"
#include "fake_time.h"
#include "sys/timetc.h"

namespace {

using iffix::trace;
using Strs = std::vector<std::string>;

struct Attach : iffix::Objects {
	void hooks()
	{
		wek->wek_props->ifd_hook = iffix::dev_hook;
		wek->wek_props->platform_vectors = iffix::vec_hook;
		wek->wek_props->ifl_hook = iffix::unit_hook;
	}
};

TEST_F(Attach, DeviceUnitFamilyTracesInOrder)
{
	hooks();
	ifd_t *d = attached_dev("ge-0/0/0", 0);
	ifl_t *l = attached_unit(d, 5);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	EXPECT_EQ(trace(), (Strs{"hook ifd 1 ge-0/0/0", "vec ifd 1 ge-0/0/0",
				 "ifd 1 ge-0/0/0 0x618e -ifs", "hook ifl 1 5", "ifl 1 5 0x347b -ifs",
				 "iff 1 2 -ifs"}));
	EXPECT_NE(d->ifd_ifstate, nullptr);
	EXPECT_NE(l->ifl_ifstate, nullptr);
	EXPECT_NE(f->iff_ifstate, nullptr);
	EXPECT_EQ(ifd_count, 1u);
	EXPECT_EQ(ifl_count, 1u);
	EXPECT_EQ(ifd_find("ge-0/0/0", 8), d);
	EXPECT_EQ(ifunit("ge-0/0/0.5", 10), l);
	EXPECT_EQ(iff_find(l, 2), f);
	EXPECT_EQ(itable32_lookup(iftable[2], l->ifl_index), f);
	EXPECT_EQ(f->iff_scope, IFF_SCOPE_PUBLIC);
	EXPECT_EQ(d->ifd_procs.ifdpointchange, if_generic_ifdpointchange);

	trace().clear();
	iff_detach(f);
	ifl_detach(l, 0, 0);
	ifd_detach(d);
	EXPECT_EQ(trace(), (Strs{"iff 3 2 +ifs", "hook ifl 3 5", "ifl 3 5 0x347b +ifs",
				 "ifd 3 ge-0/0/0 0x618e +ifs", "hook ifd 3 ge-0/0/0",
				 "vec ifd 3 ge-0/0/0"}));
	EXPECT_EQ(d->ifd_ifstate, nullptr);
	EXPECT_EQ(l->ifl_ifstate, nullptr);
	EXPECT_EQ(l->ifl_index, 0u);
	EXPECT_EQ(d->ifd_index, 0u);
	EXPECT_EQ(f->iff_ifl, nullptr);
	EXPECT_EQ(ifd_find("ge-0/0/0", 8), nullptr);
	EXPECT_EQ(ifd_count, 0u);
	EXPECT_EQ(ifl_count, 0u);
}

TEST_F(Attach, RefusalsLeaveWhatWasDone)
{
	hooks();
	// Each step that refuses: what it returns and what stays behind.
	struct Case {
		const char *what;
		int ifd_hook, vec_hook;
		uint16_t index_taken;
		int want;
		Strs trace;
	} cases[] = {
	    {"device hook", 6, 0, 0, 6, {"hook ifd 1 xe-1"}},
	    {"vector hook", 0, 16, 0, 16, {"hook ifd 1 xe-1", "vec ifd 1 xe-1"}},
	    {"index in use", 0, 0, 40, EEXIST, {"hook ifd 1 xe-1", "vec ifd 1 xe-1"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		trace().clear();
		iffix::hook_refuse_ifd = c.ifd_hook;
		iffix::hook_refuse_vec = c.vec_hook;
		ifd_t dummy{};
		if (c.index_taken) {
			ASSERT_EQ(ift_insert(&ifdevtable, &dummy, c.index_taken), 0);
		}
		ifd_t *d = dev("xe-1");
		d->ifd_flags = 0x2;
		d->ifd_index = c.index_taken;
		EXPECT_EQ(ifd_attach(d), c.want);
		EXPECT_EQ(trace(), c.trace);
		EXPECT_EQ(ifd_find("xe-1", 4), nullptr);
		EXPECT_EQ(d->ifd_kflags & IFD_KF_DOWN, IFD_KF_DOWN) << "flags step ran";
		EXPECT_EQ(d->ifd_ifstate, nullptr);
		if (c.index_taken)
			ift_remove(&ifdevtable, c.index_taken);
		d->ifd_index = 0;
	}
	iffix::hook_refuse_ifd = iffix::hook_refuse_vec = 0;

	// A unit refused by the platform is not indexed or linked.
	ifd_t *d = attached_dev("xe-2");
	iffix::hook_refuse_ifl = 1;
	ifl_t *l = unit(1);
	EXPECT_EQ(ifl_attach(d, l, IFL_PFE_ID_DERIVE, 1), 1);
	EXPECT_EQ(ifl_find(d, 1), nullptr);
	EXPECT_EQ(l->ifl_index, 0u);
	EXPECT_EQ(l->ifl_dev, nullptr);
	iffix::hook_refuse_ifl = 0;

	// A family whose number has no table is refused before linking.
	ifl_t *u = attached_unit(d, 2);
	iff_t *f = fam(80);
	EXPECT_EQ(iff_attach(u, f), EAFNOSUPPORT);
	EXPECT_EQ(u->ifl_iffs, nullptr);
}

TEST_F(Attach, DetachWithChildrenPanics)
{
	ifd_t *top = attached_dev("ctl0");
	ifd_t *child = attached_dev("ctl0-a", 0, top);
	EXPECT_THROW(ifd_detach(top), fake::Panic);
	ifl_t *l = attached_unit(child, 0);
	EXPECT_THROW(ifd_detach(child), fake::Panic);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	EXPECT_THROW(ifl_detach(l, 0, 0), fake::Panic);
	ifa_t a{};
	f->iff_ifas = &a;
	EXPECT_THROW(iff_detach(f), fake::Panic);
	f->iff_ifas = nullptr;
}

TEST_F(Attach, ChangeAnnouncements)
{
	ifd_t *d = attached_dev("ge-1");
	ifl_t *l = attached_unit(d, 0);
	trace().clear();
	// Device: a link change flips the derived down bit and counts a flap.
	d->ifd_flags = 0x4;
	ifd_change(d, IFD_CHG_LINK);
	EXPECT_EQ(d->ifd_kflags & IFD_KF_DOWN, IFD_KF_DOWN);
	EXPECT_EQ(d->ifd_flap_count, 1);
	ifd_change(d, 0);
	EXPECT_EQ(RTS_OBJ_IFSTATE(d->ifd_ifstate)->roi_changes, 1u) << "a zero mask announces nothing";
	// Unit: state change, then a keep-down device swallows the low bits.
	l->ifl_flags = 0x8;
	ifl_change(l, IFL_CHG_STATE | IFL_CHG_FLAGS10);
	EXPECT_EQ(l->ifl_kflags & IFL_KF_DOWN, IFL_KF_DOWN);
	EXPECT_EQ(l->ifl_flap_count, 1);
	EXPECT_TRUE(l->ifl_flags & IFL_F_CHANGE_10);
	d->ifd_flags |= 0x400;
	l->ifl_flags |= 0x1;
	ifl_change(l, IFL_CHG_STATE);
	EXPECT_EQ(l->ifl_flags & 0x3, 0u);
	EXPECT_EQ(trace(), (Strs{"ifd 2 ge-1 0x2 +ifs", "ifl 2 0 0x11 +ifs"}));
	// The record starts with every change flag and gathers the new ones.
	EXPECT_EQ(RTS_OBJ_IFSTATE(l->ifl_ifstate)->roi_mask, RTS_IFL_ALL_CHANGES | 0x11u);
	// A replica leaves the flap state of public units as the master sent it.
	replica(true);
	l->ifl_flags = 0;
	d->ifd_flags = 0;
	ifl_change(l, IFL_CHG_STATE);
	EXPECT_EQ(l->ifl_kflags & IFL_KF_DOWN, IFL_KF_DOWN);
	l->ifl_kflags |= IFL_KF_PRIVATE;
	ifl_change(l, IFL_CHG_STATE);
	EXPECT_EQ(l->ifl_kflags & IFL_KF_DOWN, 0);
	replica(false);
}

// A unit's flap on an Ethernet-like device (media types 3 and 39) tells
// each of its families; on other devices nobody is told. The flap time is
// boot time plus up-time, carried into whole seconds.
std::vector<uint32_t> fam_changes;
int record_ifchange(iff_t *, int how, uint32_t mask)
{
	fam_changes.push_back(mask | (uint32_t)how << 24);
	return 0;
}

TEST_F(Attach, UnitFlapsTellTheFamiliesOfEthernetDevices)
{
	struct iff_procs procs {};
	procs.ifchange = record_ifchange;
	struct timeval saved_boot = boottime;
	int64_t saved_up = fake::uptime_us;
	boottime = {100, 700000};
	fake::uptime_us = 5600000;
	struct {
		uint8_t media;
		bool told;
	} rows[] = {{3, true}, {39, true}, {5, false}, {4, false}, {38, false}, {40, false}};
	int n = 0;
	for (const auto &r : rows) {
		ifd_t *d = attached_dev(("fl-" + std::to_string(n++)).c_str());
		d->ifd_media.ifm_type = r.media;
		ifl_t *l = attached_unit(d, 0);
		iff_t f{};
		f.iff_procs = &procs;
		f.iff_ifl = l;
		l->ifl_iffs = &f;
		fam_changes.clear();
		l->ifl_flags = 0x1;
		ifl_change(l, IFL_CHG_STATE);
		EXPECT_EQ(l->ifl_flap_count, 1) << int(r.media);
		EXPECT_EQ(fam_changes, r.told ? std::vector<uint32_t>{IFL_CHG_STATE} : std::vector<uint32_t>{})
		    << int(r.media);
		EXPECT_EQ(l->ifl_flap_time.tv_sec, 106);
		EXPECT_EQ(l->ifl_flap_time.tv_usec, 300000);
		l->ifl_iffs = nullptr;
	}
	// Exactly a second of microseconds carries too.
	fake::uptime_us = 5300000;
	ifd_t *d = attached_dev("fl-carry");
	ifl_t *l = attached_unit(d, 0);
	l->ifl_flags = 0x1;
	ifl_change(l, IFL_CHG_STATE);
	EXPECT_EQ(l->ifl_flap_time.tv_sec, 106);
	EXPECT_EQ(l->ifl_flap_time.tv_usec, 0);
	boottime = saved_boot;
	fake::uptime_us = saved_up;
}

TEST_F(Attach, ResetHarddown)
{
	ifd_t *d = attached_dev("ge-3");
	d->ifd_flags = 0x1 | 0x100;
	d->ifd_devflags = IFD_DEVF_HARDDOWN;
	ifd_change(d, IFD_CHG_LINK);
	trace().clear();
	EXPECT_EQ(ifd_reset_harddown(""), 0);
	EXPECT_EQ(ifd_reset_harddown("nosuch"), EINVAL);
	std::string longname(61, 'a');
	EXPECT_EQ(ifd_reset_harddown(longname.c_str()), EINVAL);
	kfix::sysctl_tree();
	const char *name = "ge-3";
	ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.ifd_reset_harddown", nullptr, nullptr, name,
				      strlen(name) + 1, nullptr, 0),
		  0);
	EXPECT_EQ(d->ifd_flags, 0x100u);
	EXPECT_EQ(d->ifd_devflags, 0);
	EXPECT_EQ(d->ifd_kflags & IFD_KF_DOWN, 0);
	EXPECT_EQ(trace(), (Strs{"ifd 2 ge-3 0x2 +ifs"}));
}

// Primary family: scores by flags and unit, ties to the lowest unit index,
// a delete promotes the best one left.
TEST_F(Attach, PrimaryFamilyScores)
{
	struct Row {
		uint64_t iff_flags;
		uint32_t ifl_flags;
		uint32_t unit;
		bool loop;
		int score;
	} rows[] = {
	    {0x1, 0, 0, false, 13}, {0x1, 0x40, 0, false, 10}, {0x1, 0x10, 0, false, 11},
	    {0, 0, 0, false, 7},    {0, 0x50, 3, false, 1},    {0x1, 0, 2, true, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.score);
		*iff_primary_of(2, 0) = {};
		ifd_t *d = attached_dev(("d" + std::to_string(devs.size())).c_str());
		if (r.loop)
			d->ifd_devflags |= IFD_DEVF_LOOPBACK;
		ifl_t *l = attached_unit(d, r.unit, r.ifl_flags);
		iff_t *f = fam(2, r.iff_flags);
		ASSERT_EQ(iff_attach(l, f), 0);
		EXPECT_EQ(iff_primary_of(2, 0)->ip_score, r.score);
		EXPECT_EQ(iff_primary_of(2, 0)->ip_iff, r.score ? f : nullptr);
		iff_detach(f);
	}

	// Three candidates: the first two tie; the lower unit index wins when
	// the primary goes.
	*iff_primary_of(2, 0) = {};
	ifd_t *d = attached_dev("ge-9");
	ifl_t *a = attached_unit(d, 1), *b = attached_unit(d, 2), *c = attached_unit(d, 0);
	ASSERT_LT(a->ifl_index, b->ifl_index);
	iff_t *fa = fam(2), *fb = fam(2), *fc = fam(2);
	ASSERT_EQ(iff_attach(b, fb), 0);
	ASSERT_EQ(iff_attach(a, fa), 0);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_iff, fb) << "an equal score does not take over";
	ASSERT_EQ(iff_attach(c, fc), 0);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_iff, fc);
	EXPECT_TRUE(fc->iff_flags & IFF_F_PRIMARY);
	EXPECT_FALSE(fb->iff_flags & IFF_F_PRIMARY);
	iff_detach(fc);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_iff, fa);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_score, 6);
	EXPECT_TRUE(fa->iff_flags & IFF_F_PRIMARY);
	iff_detach(fa);
	iff_detach(fb);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_iff, nullptr);
	EXPECT_EQ(iff_primary_of(2, 0)->ip_score, 0);
	// Ignored families keep out of it.
	iff_t *fx = fam(59, 0x1);
	ASSERT_EQ(iff_attach(a, fx), 0);
	EXPECT_EQ(iff_primary_of(59, 0)->ip_iff, nullptr);
}

// Two tables of one family keep a primary each: a better family in table
// 5 does not take table 0's mark, and a delete in table 5 promotes only
// among table 5's families. A family whose table does not exist uses the
// family's static pair.
TEST_F(Attach, PrimaryFamilyPerTable)
{
	rt_table_lists_init();
	rtb_t t0{}, t5{};
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t0, 0), 0);
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t5, 5), 0);
	*iff_primary_of(2, 7) = {};
	ifd_t *d = attached_dev("ge-4");
	ifl_t *a = attached_unit(d, 0), *b = attached_unit(d, 1), *c = attached_unit(d, 2);
	ifl_t *e = attached_unit(d, 3);
	iff_t *fa = fam(2), *fb = fam(2, 0x1), *fc = fam(2), *fe = fam(2);
	fb->iff_table_id = fc->iff_table_id = 5;
	fe->iff_table_id = 7;
	ASSERT_EQ(iff_attach(a, fa), 0);
	ASSERT_EQ(iff_attach(b, fb), 0);
	ASSERT_EQ(iff_attach(c, fc), 0);
	ASSERT_EQ(iff_attach(e, fe), 0);
	// Scores: fa 1+3+2+1 (unit 0), fb 7+3+2, fc and fe 1+3+2.
	EXPECT_EQ(t0.rtb_primary.ip_iff, fa);
	EXPECT_EQ(t0.rtb_primary.ip_score, 7);
	EXPECT_EQ(t5.rtb_primary.ip_iff, fb);
	EXPECT_EQ(t5.rtb_primary.ip_score, 12);
	EXPECT_EQ(iff_primary_of(2, 7)->ip_iff, fe);
	EXPECT_EQ(iff_primary_of(2, 7)->ip_score, 6);
	EXPECT_TRUE(fa->iff_flags & IFF_F_PRIMARY) << "table 5's better family took it";
	EXPECT_TRUE(fb->iff_flags & IFF_F_PRIMARY);
	EXPECT_FALSE(fc->iff_flags & IFF_F_PRIMARY);
	EXPECT_TRUE(fe->iff_flags & IFF_F_PRIMARY);

	iff_detach(fb);
	EXPECT_EQ(t5.rtb_primary.ip_iff, fc);
	EXPECT_EQ(t5.rtb_primary.ip_score, 6);
	EXPECT_TRUE(fc->iff_flags & IFF_F_PRIMARY);
	EXPECT_EQ(t0.rtb_primary.ip_iff, fa);
	EXPECT_TRUE(fa->iff_flags & IFF_F_PRIMARY);
	iff_detach(fc);
	EXPECT_EQ(t5.rtb_primary.ip_iff, nullptr);
	EXPECT_EQ(t5.rtb_primary.ip_score, 0);
	EXPECT_EQ(t0.rtb_primary.ip_iff, fa);

	// A table made after its family: the family's next check moves it to
	// the table's pair and the static pair lets go of it.
	rtb_t t7{};
	ASSERT_EQ(ift_insert(&rt_table_list[2], &t7, 7), 0);
	iff_change(fe);
	EXPECT_EQ(t7.rtb_primary.ip_iff, fe);
	EXPECT_EQ(iff_primary_of(2, RTB_ID_ANY)->ip_iff, nullptr);
	iff_detach(fe);
	EXPECT_EQ(t7.rtb_primary.ip_iff, nullptr);
	iff_detach(fa);
	EXPECT_EQ(t0.rtb_primary.ip_iff, nullptr);
	rt_table_lists_fini();
}

struct Gen : iffix::Objects {
	routecb_t rtcb{};
	struct if_addi_entry addi[IFL_ADDI_ENTRIES]{};
	void serve(uint8_t type)
	{
		rtcb = {};
		rtcb.rtcb_type = type;
		current_rtcb = &rtcb;
	}
	void TearDown() override
	{
		current_rtcb = nullptr;
		iffix::Objects::TearDown();
	}
};

TEST_F(Gen, ReplicaTakesTheMastersNumbers)
{
	replica(true);
	struct Row {
		uint32_t gen, want_gen, counter;
	} rows[] = {{500, 500, 501}, {200, 200, 501}, {0, 128, 501}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.gen);
		serve(5);
		memset(addi, 0, sizeof addi);
		struct ifdev_msg msg{};
		msg.ifd_gen = r.gen;
		EXPECT_EQ(ifd_set_addi_gen_num(&msg, addi), r.gen ? 0 : EINVAL);
		ifd_t *d = attached_dev(("r" + std::to_string(r.gen)).c_str());
		EXPECT_EQ(d->ifd_gen, r.want_gen);
		EXPECT_EQ(ifd_generation, r.counter);
		current_rtcb = nullptr;
	}
	// Without a generation element: 128, counters unchanged.
	ifl_t *l = attached_unit(devs[0].get(), 7);
	EXPECT_EQ(l->ifl_gen, 128u);
	EXPECT_EQ(ifl_generation, 129u);
	// A private family skips the check and takes the private counter.
	ifl_t *p = unit(8);
	p->ifl_kflags = IFL_KF_PRIVATE;
	ASSERT_EQ(ifl_attach(devs[0].get(), p, IFL_PFE_ID_DERIVE, 1), 0);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(p, f), 0);
	EXPECT_EQ(f->iff_gen, 1u);
	EXPECT_EQ(iff_priv_generation, 2u);
}

TEST_F(Gen, MasterCountsAndKeeps)
{
	ifd_t *a = attached_dev("m0");
	EXPECT_EQ(a->ifd_gen, 129u);
	ifd_detach(a);
	ASSERT_EQ(ifd_attach(a), 0);
	EXPECT_EQ(a->ifd_gen, 129u) << "a kept number is not renewed";
	EXPECT_EQ(ifd_generation, 130u);
	ifl_t *l = attached_unit(a, 0);
	EXPECT_EQ(l->ifl_gen, 129u);
	// The family's number travels as two words.
	replica(true);
	serve(7);
	struct iff_msg fm{};
	fm.iff_value64 = 0x1234;
	ASSERT_EQ(iff_set_addi_gen_num(&fm, addi), 0);
	EXPECT_EQ(rtcb.rtcb_addi, addi);
	EXPECT_EQ(addi[13].value, 0x1234u);
	EXPECT_EQ(addi[12].kind, 7u);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	EXPECT_EQ(f->iff_gen, 0x1234u);
	// The wrong message family is no replicated number.
	serve(6);
	rtcb.rtcb_addi = addi;
	rtcb.rtcb_req_flag = 1;
	uint32_t g = 0;
	ifd_t x{};
	EXPECT_EQ(ifd_check_gen_num(&x, &g), ENOENT);
	EXPECT_EQ(g, 128u);
}

// A replica's number at or above the counter moves the counter past it,
// so that numbers given after a switchover never repeat one in use.
TEST_F(Gen, ReplicaNumberAtTheCounterMovesIt)
{
	replica(true);
	struct {
		uint32_t counter, gen, want;
	} rows[] = {{300, 299, 300}, {300, 300, 301}, {300, 301, 302}};
	for (auto &r : rows) {
		ifd_generation = r.counter;
		ifd_t d{};
		ifd_assign_gen_num(&d, r.gen);
		EXPECT_EQ(d.ifd_gen, r.gen);
		EXPECT_EQ(ifd_generation, r.want) << r.gen;
	}
}

// Private objects number from their own counters, on a master as on a
// replica; a chassis-local one is not private.
TEST_F(Gen, PrivateObjectsTakeThePrivateCounters)
{
	for (bool rep : {false, true}) {
		SCOPED_TRACE(rep ? "replica" : "master");
		replica(rep);
		if_generations_reset();
		ifd_t d{};
		d.ifd_kflags = IFD_KF_PRIVATE;
		ifd_assign_gen_num(&d, 500);
		EXPECT_EQ(d.ifd_gen, 1u);
		EXPECT_EQ(ifd_priv_generation, 2u);
		ifd_t c{};
		c.ifd_kflags = IFD_KF_CHASSIS_LOCAL;
		ifd_assign_gen_num(&c, 500);
		EXPECT_EQ(c.ifd_gen, rep ? 500u : 129u);
		ifl_t l{};
		l.ifl_kflags = IFL_KF_PRIVATE;
		ifl_assign_gen_num(&l, 500);
		EXPECT_EQ(l.ifl_gen, 1u);
		EXPECT_EQ(ifl_priv_generation, 2u);
		iff_t f{};
		f.iff_scope = IFF_SCOPE_PRIVATE;
		iff_assign_gen_num(&f, 500);
		EXPECT_EQ(f.iff_gen, 1u);
		EXPECT_EQ(iff_priv_generation, 2u);
		ifa_t a{};
		a.ifa_iff = &f;
		ifa_assign_gen_num(&a, 500);
		EXPECT_EQ(a.ifa_gen, 1u);
		EXPECT_EQ(ifa_priv_generation, 2u);
		EXPECT_EQ(ifa_generation, 129u);
	}
	if_generations_reset();
}

// Where each object's replicated number sits in the request's array, typed
// apart from the code: message family, object kind, the high word's tag and
// the generation's tag.
TEST_F(Gen, ArrayEntriesFollowTheTagTable)
{
	replica(true);
	struct Row {
		const char *what;
		uint8_t type;
		uint32_t kind, hi, lo;
		// The verbose lines: a zero number in the request, no number
		// at attach, a zero number at attach.
		const char *set_zero, *none, *zero;
	} rows[] = {
	    {"device", 5, 5, 3, 4, "ifd_set_addi_gen_num: invalid generation number 0 for ifd index 0\n",
	     "ifd_check_gen_num: No replicated generation number for ifd index 7\n",
	     "ifd_check_gen_num: Invalid replicated generation number for ifd index 7\n"},
	    {"unit", 6, 6, 23, 24, "ifl_set_addi_gen_num: invalid generation number 0 for ifl index 0\n",
	     "ifl_check_gen_num: No replicated generation number for ifl index 9\n",
	     "ifl_check_gen_num: invalid generation number for ifl index 9\n"},
	    {"family", 7, 7, 12, 13, "iff_set_addi_gen_num: invalid generation number 0 for family 0\n",
	     "iff_check_gen_num: No replication generation for iff family 2 ifl index 9\n",
	     "iff_check_gen_num: invalid generation for iff family 2 ifl index 9\n"},
	    {"address", 8, 8, 7, 8, "ifa_set_addi_gen_num: invalid generation number for ifl 0 family 0\n",
	     "ifa_check_gen_num: No generation number for family 2 ifl index 9\n",
	     "ifa_check_gen_num: invalid generation for family 2 ifl index 9\n"},
	};
	ifd_t d{};
	d.ifd_index = 7;
	ifl_t l{};
	l.ifl_index = 9;
	iff_t f{};
	f.iff_ifl = &l;
	f.iff_af = 2;
	ifa_t a{};
	a.ifa_iff = &f;
	uint32_t saved_flags = kernel_debug_flags;
	auto logged = [](const char *line) {
		return fake::console.find(line) != std::string::npos;
	};
	auto set = [&](const Row &r, uint32_t gen) {
		switch (r.type) {
		case 5: {
			struct ifdev_msg m{};
			m.ifd_gen = gen;
			return ifd_set_addi_gen_num(&m, addi);
		}
		case 6: {
			struct ifl_msg m{};
			m.ifl_gen = gen;
			return ifl_set_addi_gen_num(&m, addi);
		}
		case 7: {
			struct iff_msg m{};
			m.iff_value64 = gen;
			return iff_set_addi_gen_num(&m, addi);
		}
		default: {
			struct ifa_msg m{};
			m.ifa_gen = gen;
			return ifa_set_addi_gen_num(&m, addi);
		}
		}
	};
	auto check = [&](const Row &r, uint32_t *gen) {
		switch (r.type) {
		case 5: return ifd_check_gen_num(&d, gen);
		case 6: return ifl_check_gen_num(&l, gen);
		case 7: return iff_check_gen_num(&l, &f, gen);
		default: return ifa_check_gen_num(&a, gen);
		}
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		// The request side writes both entries at their tags.
		serve(r.type);
		memset(addi, 0, sizeof addi);
		ASSERT_EQ(set(r, 4242), 0);
		EXPECT_EQ(rtcb.rtcb_addi, addi);
		EXPECT_EQ(addi[r.lo].kind, r.kind);
		EXPECT_EQ(addi[r.lo].tag, r.lo);
		EXPECT_EQ(addi[r.lo].value, 4242u);
		EXPECT_EQ(addi[r.hi].kind, r.kind);
		EXPECT_EQ(addi[r.hi].tag, r.hi);
		EXPECT_EQ(addi[r.hi].value, 0u);
		// The attach side reads an array laid out by the table alone, as
		// the master's index elements fill it.
		memset(addi, 0, sizeof addi);
		addi[r.lo] = {r.kind, r.lo, 777};
		addi[r.hi] = {r.kind, r.hi, 0};
		uint32_t g = 0;
		EXPECT_EQ(check(r, &g), 0);
		EXPECT_EQ(g, 777u);
		// Another message family's request is not this object's.
		for (uint8_t other : {uint8_t(r.type - 1), uint8_t(r.type + 1)}) {
			rtcb.rtcb_type = other;
			g = 0;
			EXPECT_EQ(check(r, &g), ENOENT) << int(other);
			EXPECT_EQ(g, 128u);
		}
		rtcb.rtcb_type = r.type;
		// An entry of another kind, or with a zero generation; the
		// lines only with verbose replication messages (flag 0x4).
		for (uint32_t flags : {0x0u, 0x3u, 0x4u}) {
			kernel_debug_flags = flags;
			fake::console.clear();
			addi[r.lo] = {r.kind + 1, r.lo, 777};
			EXPECT_EQ(check(r, &g), ENOENT);
			EXPECT_EQ(logged(r.none), flags == 0x4) << fake::console;
			addi[r.lo] = {r.kind, r.lo, 0};
			g = 0;
			EXPECT_EQ(check(r, &g), EINVAL);
			EXPECT_EQ(g, 128u);
			EXPECT_EQ(logged(r.zero), flags == 0x4) << fake::console;
			EXPECT_EQ(set(r, 0), EINVAL);
			EXPECT_EQ(logged(r.set_zero), flags == 0x4) << fake::console;
		}
		kernel_debug_flags = saved_flags;
		// The request of another message family keeps its array as it
		// was: the positions mean other things there.
		serve(r.type == 8 ? 7 : r.type + 1);
		memset(addi, 0, sizeof addi);
		ASSERT_EQ(set(r, 4242), 0);
		for (const auto &e : addi)
			EXPECT_TRUE(e.kind == 0 && e.tag == 0 && e.value == 0);
		current_rtcb = nullptr;
	}
}

int dev_config_calls, dev_config_error;
uint32_t dev_config_flags;
int test_ifdconfig(ifd_t *, int op, void *rec)
{
	EXPECT_EQ(op, 2);
	dev_config_calls++;
	dev_config_flags = ((struct ifd_config_rec *)rec)->cr_flags;
	return dev_config_error;
}

TEST_F(Attach, PromiscuousCounting)
{
	ifd_t *d = attached_dev("ge-4");
	d->ifd_procs.ifdconfig = test_ifdconfig;
	dev_config_calls = dev_config_error = 0;
	EXPECT_EQ(ifpromisc(d, 1), 0);
	EXPECT_EQ(ifpromisc(d, 1), 0);
	EXPECT_EQ(dev_config_calls, 1) << "the second holder only counts";
	EXPECT_EQ(dev_config_flags, 0x100u);
	EXPECT_EQ(ifpromisc(d, 0), 0);
	EXPECT_EQ(ifpromisc(d, 0), 0);
	EXPECT_EQ(dev_config_calls, 2);
	EXPECT_EQ(dev_config_flags, 0u);

	// An "off" with no holder never wraps the count.
	EXPECT_EQ(ifpromisc(d, 0), 0);
	EXPECT_EQ(d->ifd_promisc_count, 0);
	d->ifd_flags = 0x100;
	EXPECT_EQ(ifpromisc(d, 1), 0);
	d->ifd_flags = 0;
	EXPECT_EQ(ifpromisc(d, 0), 0);
	EXPECT_EQ(d->ifd_promisc_count, 0);
	EXPECT_EQ(dev_config_calls, 2);

	// A refused first "on" is not counted and is returned; down refuses.
	dev_config_error = EIO;
	EXPECT_EQ(ifpromisc(d, 1), EIO);
	EXPECT_EQ(d->ifd_promisc_count, 0);
	dev_config_error = 0;
	d->ifd_flags = 0x2;
	EXPECT_EQ(ifpromisc(d, 1), ENETDOWN);
	d->ifd_flags = 0x1;
	EXPECT_EQ(ifpromisc(d, 1), ENETDOWN) << "hard down refuses too";
	d->ifd_flags = 0x4;
	EXPECT_EQ(ifpromisc(d, 1), 0) << "only the two low bits refuse";
	EXPECT_EQ(ifpromisc(d, 0), 0);
}

TEST_F(Attach, PointChangeRows)
{
	ifd_t *d = attached_dev("ge-5");
	ifl_t *l = attached_unit(d, 3);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	uint8_t tlvbuf[16];
	auto subset = [&](uint8_t n, uint8_t set) {
		struct iftlv h = {IFTLV_SUBSET_IIF, 6};
		memset(tlvbuf, 0, sizeof tlvbuf);
		memcpy(tlvbuf, &h, 4);
		tlvbuf[4] = n;
		tlvbuf[5] = set;
		return if_info_buf{tlvbuf, 8, IFINFO_TLVS};
	};
	enum Kind { D, L, F };
	struct Row {
		const char *what;
		Kind kind;
		uint32_t mask;
		uint64_t flags_changed;
		uint32_t snmp;
		int tlv_subset;   // -1: none
		int want;
		std::string trace; // empty: nothing announced
	} rows[] = {
	    {"device snmp", D, 0x2000, 0, 77, -1, 0, "ifd 2 ge-5 0x2000 +ifs"},
	    {"device flag", D, 0x1, 0x4, 0, -1, EOPNOTSUPP, ""},
	    {"device field", D, 0x2000 | 0x40, 0, 78, -1, EOPNOTSUPP, ""},
	    {"unit snmp", L, 32, 0, 5, -1, 0, "ifl 2 3 0x20 +ifs"},
	    {"unit field", L, 0x80, 0, 0, -1, EOPNOTSUPP, ""},
	    {"unit subset 2 on", L, 0, 0, 0, 2, 0, "ifl 2 3 0x2001 +ifs"},
	    {"unit subset 16", L, 0, 0, 0, 16, EINVAL, ""},
	    {"family mark", F, 0x1, 0x4, 0, -1, 0, "iff 2 2 +ifs"},
	    {"family flag", F, 0x1, 0x8, 0, -1, EOPNOTSUPP, ""},
	    {"family tlv", F, 0, 0, 0, 3, EOPNOTSUPP, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		trace().clear();
		struct if_pointchange_msg m{};
		m.pc_mask = r.mask;
		m.pc_flags_changed = r.flags_changed;
		m.pc_flags = (uint64_t)IFF_F_HI_CONN_PROT << 32;
		m.pc_snmp_index = r.snmp;
		if (r.tlv_subset >= 0)
			m.pc_info = subset((uint8_t)r.tlv_subset, 1);
		int e = r.kind == D   ? d->ifd_procs.ifdpointchange(d, &m)
			: r.kind == L ? d->ifd_procs.iflpointchange(d, l, &m)
				      : d->ifd_procs.iffpointchange(l, f, &m);
		EXPECT_EQ(e, r.want);
		EXPECT_EQ(trace(), r.trace.empty() ? Strs{} : Strs{r.trace});
	}
	EXPECT_EQ(d->ifd_snmp_index, 77u);
	EXPECT_EQ(l->ifl_subset_iif, 1u << 2);
	EXPECT_TRUE(l->ifl_flags & IFL_F_SUBSET_IIF);
	EXPECT_TRUE((f->iff_flags >> 32) & IFF_F_HI_CONN_PROT);
	EXPECT_NE(fake::console.find("pointchange for field 00000040 not supported on IFD ge-5\n"),
		  std::string::npos);
	// The last subset going clears the flag.
	struct if_pointchange_msg m{};
	m.pc_info = subset(2, 0);
	trace().clear();
	EXPECT_EQ(if_generic_iflpointchange(d, l, &m), 0);
	EXPECT_EQ(l->ifl_subset_iif, 0);
	EXPECT_FALSE(l->ifl_flags & IFL_F_SUBSET_IIF);
	EXPECT_EQ(trace(), (Strs{"ifl 2 3 0x2001 +ifs"}));
}

int rec_any(void *tag, int ev, void *, uintptr_t a, uintptr_t b, uintptr_t)
{
	trace().push_back(std::string((const char *)tag) + " " + std::to_string(ev) + " " +
			  std::to_string(a) + " " + std::to_string(b));
	return 0;
}

// Addresses, circuits, paths, alarms and the kernel's own changes.
TEST_F(Attach, SmallerObjectsTraces)
{
	char A[] = "ifa", AL[] = "ifal", VC[] = "ifvc", VP[] = "ifvp", ALM[] = "alm";
	rts_ifaregister(0, rec_any, A);
	rts_ifalocalregister(0, rec_any, AL);
	rts_ifvcregister(0, rec_any, VC);
	rts_ifvpregister(0, rec_any, VP);
	rts_ifdalmregister(0, rec_any, ALM);
	ifd_t *d = attached_dev("so-1");
	ifl_t *l = attached_unit(d, 0);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	trace().clear();
	ifa_t a{}, quiet{};
	a.ifa_iff = quiet.ifa_iff = f;
	quiet.ifa_flags = IFA_F_NOREPORT;
	ifa_attached(&a);
	ifa_attached(&quiet);
	EXPECT_EQ(a.ifa_gen, 129u);
	EXPECT_EQ(quiet.ifa_gen, 130u);
	ifa_changed_secondary(&a);
	EXPECT_EQ(RTS_OBJ_IFSTATE(a.ifa_ifstate)->roi_mask, 6u);
	ifa_detaching(&a);
	ifa_detaching(&quiet);
	EXPECT_EQ(a.ifa_ifstate, nullptr);
	// On a unit without index the address-list listeners hear it.
	uint32_t idx = l->ifl_index;
	l->ifl_index = 0;
	ifa_t b{};
	b.ifa_iff = f;
	ifal_attached(&b);
	ifa_changed(&b);
	ifal_detaching(&b);
	l->ifl_index = idx;
	ifvc_t vc{};
	ifvc_add(l, &vc, 100);
	EXPECT_EQ(ifvc_find(l, 100), &vc);
	ifvc_attached(&vc);
	ifvc_changed(&vc);
	EXPECT_EQ(vc.ifvc_state & 1, 1);
	EXPECT_EQ(vc.ifvc_flap_count, 1);
	vc.ifvc_status = 0x2;
	ifvc_changed(&vc);
	EXPECT_EQ(vc.ifvc_flap_count, 2);
	ifvc_detaching(&vc);
	ifvc_remove(&vc);
	EXPECT_THROW(ifvc_remove(&vc), fake::Panic);
	EXPECT_EQ(vc.ifvc_ifstate, nullptr);
	EXPECT_THROW(ifvc_changed(nullptr), fake::Panic);
	ifvp_t vp{};
	ifvp_attached(&vp);
	ifvp_changed(&vp);
	ifvp_detaching(&vp);
	ifdalarm_change(d, 7, 8, 9);
	ifl_kern_change(l, 0x40);
	iff_kern_change(f);
	EXPECT_EQ(trace(), (Strs{"ifa 1 0 0", "ifa 2 0 0", "ifa 3 0 0", "ifal 1 0 0", "ifal 2 0 0",
				 "ifal 3 0 0", "ifvc 1 1 0", "ifvc 2 1 0", "ifvc 2 1 0", "ifvc 3 1 0",
				 "ifvp 1 1 0", "ifvp 2 1 0", "ifvp 3 1 0", "alm 2 7 8",
				 "ifl 2 0 0x40 +ifs", "iff 2 2 +ifs"}));
	// The alarm lands in the device record's side area.
	const struct rts_ifd_alarm *alm = RTS_OBJ_IFSTATE(d->ifd_ifstate)->roi_alarm;
	ASSERT_NE(alm, nullptr);
	EXPECT_EQ(alm->ra_kind, 7);
	EXPECT_EQ(alm->ra_word, 8u);
	rts_ifaregister(1, rec_any, A);
	rts_ifalocalregister(1, rec_any, AL);
	rts_ifvcregister(1, rec_any, VC);
	rts_ifvpregister(1, rec_any, VP);
	rts_ifdalmregister(1, rec_any, ALM);
}

TEST_F(Attach, ReporterArrayHoldsEight)
{
	auto fn = [](void *, int, void *, uintptr_t, uintptr_t, uintptr_t) { return 0; };
	int args[8];
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(rts_ifdregister(0, fn, &args[i]), 1);
	EXPECT_EQ(rts_ifdregister(0, fn, &args[7]), 0) << "full";
	EXPECT_EQ(rts_ifdlisteners, 8);
	EXPECT_EQ(rts_ifdregister(1, fn, &args[3]), 1);
	EXPECT_EQ(rts_ifdregister(1, fn, &args[3]), 0) << "absent";
	EXPECT_EQ(rts_ifdreporters[4].rr_arg, &args[4]) << "order kept";
	for (int i = 0; i < 7; i++)
		rts_ifdregister(1, fn, &args[i]);
	EXPECT_EQ(rts_ifdlisteners, 1);
}

} // namespace
