// Next hops through their whole life on master and replica, the hold-count
// RED state and its knobs, route tables with their checks and undo, logical
// routers, reserved indexes, and interface start-up's ".local." device.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/nexthop/assoc.h"
#include "net/nexthop/rnh_request.h"
#include "net/route/route.h"
#include "netinet/in_local.h"
#include "netrtsock/core/rtsock.h"
#include "net/if/if_unnum.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/route/ksdb.h"
#include "rnh_fixture.h"

using rnhfix::State;
using rnhfix::name_router;
using rnhfix::table_req;

namespace {

// A next hop of the common size on a ".local." family, attached.
rnh_t *made(uint32_t index = 0, uint8_t flags = 0, int scope = RNH_SCOPE_REGULAR)
{
	rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, scope);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_flags = flags;
	nh->rnh_output = discard_output;
	rnh_attach(nh);
	return nh;
}

bool indexed(uint32_t idx, const rnh_t *nh)
{
	return (const rnh_t *)nhid_lookup_idx(idx) == nh;
}

struct FwdMaster : State {};
struct FwdReplica : State {
	void SetUp() override { start(true, true); }
};

} // namespace

TEST_F(FwdMaster, AllocationFrozenAndTakenIndexGiveNothing)
{
	rnh_freeze();
	int calls = fake::malloc_calls;
	EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 0, 0), nullptr);
	EXPECT_EQ(fake::malloc_calls, calls);
	EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 4000, 0), nullptr);
	EXPECT_EQ(nhid_lookup_idx(4000), nullptr);
	rnh_unfreeze();
	rnh_t *a = made(4000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 4000, 0), nullptr);
	EXPECT_TRUE(indexed(4000, a));
	rnh_t *p = made(0, 0, RNH_SCOPE_PRIVATE);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(rnh_is_private(p));
	EXPECT_EQ(rnh_get_nhid_range(p), NHID_RANGE_PRIVATE);
	EXPECT_LT(p->rnh_index, nhid_get_public_base());
	rnh_detach(a);
	rnh_detach(p);
	EXPECT_EQ(nhid_lookup_idx(4000), nullptr);
}

TEST_F(FwdMaster, IndexAllocationInsideReadsIsRefused)
{
	for (uint8_t op : {4, 5, 6}) {
		Serving s(2, op);
		EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 0, 0), nullptr) << int(op);
	}
	Serving s(2, 1);
	rnh_t *nh = made();
	ASSERT_NE(nh, nullptr);
	rnh_detach(nh);
}

TEST_F(FwdMaster, DetachUnreferencedFreesReferencedBecomesDeadDiscard)
{
	ifl_t *ifl = local_ifl_find(0);
	iff_t *iff = iff_find(ifl, 2);
	ASSERT_NE(iff, nullptr);
	rnh_t *nh = rnh_alloc(sizeof(rnh_t));
	ASSERT_NE(nh, nullptr);
	uint32_t idx = nh->rnh_index;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_flags = RNHF_REFCNT;
	nh->rnh_output = discard_output;
	rnh_attach(nh);
	EXPECT_EQ(nh->rnh_af, 2);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_UNICAST);
	rnh_ref(nh);
	rnh_detach(nh);
	EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_DISCARD);
	EXPECT_EQ(nh->rnh_flags, RNHF_DEAD);
	EXPECT_EQ(nh->rnh_output, (int (*)(rnh_t *, struct mbuf *, int))ifoutput_discard);
	EXPECT_EQ(nh->rnh_iff, nullptr);
	auto *rec = (struct rnh_discard_rec *)nh->rnh_opaque;
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->rd_hdr.ro_type, RNH_OPAQUE_DISCARD);
	EXPECT_EQ(rec->rd_hdr.ro_len, 100);
	EXPECT_EQ(rec->rd_iff, iff);
	EXPECT_EQ(rec->rd_af, 2);
	EXPECT_STREQ(rec->rd_name, ".local.");
	EXPECT_TRUE(indexed(idx, nh));
	rnh_unref(nh);  // the last reference frees it
	EXPECT_EQ(nhid_lookup_idx(idx), nullptr);

	rnh_t *owned = made();
	uint32_t oidx = owned->rnh_index;
	rnh_detach(owned);
	EXPECT_EQ(nhid_lookup_idx(oidx), nullptr);
}

TEST_F(FwdMaster, GenerationsCountFromOne)
{
	TearDown();
	start(false, false);
	rnh_t *a = made(), *b = made();
	EXPECT_EQ(a->rnh_gen, 1u);
	EXPECT_EQ(b->rnh_gen, 2u);
	rnh_detach(a);
	rnh_detach(b);
}

TEST_F(FwdReplica, ParkUnparkAndFreeAfterTheMastersDelete)
{
	rnh_t *nh = made(5000, RNHF_REFCNT);
	ASSERT_NE(nh, nullptr);
	rnh_ref(nh);
	rnh_unref(nh);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5000), nh);  // parked, not freed
	rnh_ref(nh);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5000), nullptr);
	nh->rnh_kflags |= RNHKF_DELETED;
	rnh_unref(nh);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5000), nullptr);
	EXPECT_EQ(nhid_lookup_idx(5000), nullptr);

	// An owned next hop detached unreferenced waits for the master too.
	rnh_t *owned = made(5001);
	rnh_detach(owned);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5001), owned);
	EXPECT_EQ(owned->rnh_flags, RNHF_DEAD);
	// Switchover: the parked ones go.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rnh_noref_cleanup();
	EXPECT_EQ(nhid_lookup_idx(5001), nullptr);
}

// However a parked next hop goes, it leaves the parking table: through
// its own release function after the master's delete, or freed outright.
int own_frees;
void own_free(rnh_t *)
{
	own_frees++; // the owner keeps the object for now
}

TEST_F(FwdReplica, EveryReleaseLeavesTheParkingTable)
{
	rnh_t *a = made(5200, RNHF_REFCNT);
	ASSERT_NE(a, nullptr);
	a->rnh_free_fn = own_free;
	rnh_ref(a);
	rnh_unref(a);
	ASSERT_EQ(itable32_lookup(rnhnoreftable, 5200), a);
	// The master's delete: the last reference now releases it.
	a->rnh_kflags |= RNHKF_DELETED;
	rnh_ref(a);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5200), nullptr);
	own_frees = 0;
	// Parked again by hand as an unreferenced delete would find it.
	ASSERT_EQ(itable32_insert(rnhnoreftable, a, 5200), 0);
	rnh_unref(a);
	EXPECT_EQ(own_frees, 1);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5200), nullptr);
	rnh_free(a);

	rnh_t *b = made(5201, RNHF_REFCNT);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b->rnh_ifstate, nullptr);
	rnh_ref(b);
	rnh_unref(b);
	ASSERT_EQ(itable32_lookup(rnhnoreftable, 5201), b);
	rnh_free(b);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5201), nullptr);
	EXPECT_EQ(nhid_lookup_idx(5201), nullptr);
}

TEST_F(FwdReplica, ReplicatedGenerationsRaiseTheCounter)
{
	struct if_addi_entry addi[75] = {};
	addi[RNH_ADDI_GEN_SLOT] = {2, RNH_ADDI_GEN_SLOT, 900};
	uint32_t before = rnh_generation;
	rnh_t *a;
	{
		Serving s(2, 1, addi);
		a = made(6000);
	}
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->rnh_gen, 900u);
	EXPECT_EQ(rnh_generation, 900u);
	addi[RNH_ADDI_GEN_SLOT].value = 10;  // lower: taken, counter kept
	rnh_t *b;
	{
		Serving s(2, 1, addi);
		b = made(6001);
	}
	EXPECT_EQ(b->rnh_gen, 10u);
	EXPECT_EQ(rnh_generation, 900u);
	EXPECT_GT(900u, before);
	a->rnh_kflags |= RNHKF_DELETED;
	b->rnh_kflags |= RNHKF_DELETED;
	rnh_detach(a);
	rnh_detach(b);
}

TEST_F(FwdReplica, PublicIndexesComeFromTheMasterOrFailCleanly)
{
	// No index, or one in use: refused, logged, no stop.
	EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR), nullptr);
	rnh_t *a = made(7000);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(rnh_alloc2(sizeof(rnh_t), 7000, RNH_SCOPE_REGULAR), nullptr);
	rnh_t *p = made(0, 0, RNH_SCOPE_PRIVATE);  // private ones are local
	ASSERT_NE(p, nullptr);
	rnh_t *dead = nullptr;
	EXPECT_EQ(rnh_alloc_dead_nexthop(nullptr, 0, &dead), EINVAL);
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_EQ(rnh_alloc_dead_nexthop(t0, 7100, &dead), 0);
	EXPECT_EQ(dead->rnh_type, RNH_DISCARD);
	EXPECT_EQ(dead->rnh_flags, RNHF_DEAD);
	EXPECT_EQ(dead->rnh_table_id, 0);
	rnh_t *again = nullptr;
	EXPECT_EQ(rnh_alloc_dead_nexthop(t0, 7100, &again), 0);
	EXPECT_EQ(again, dead);
	EXPECT_EQ(rnh_alloc_dead_nexthop(t0, 7000, &again), 0);
	EXPECT_EQ(again, a);
	a->rnh_kflags |= RNHKF_DELETED;
	dead->rnh_kflags |= RNHKF_DELETED;
	rnh_detach(a);
	rnh_detach(dead);
	rnh_detach(p);
}

TEST_F(FwdMaster, ReportedKinds)
{
	ifd_t dev{};
	dev.ifd_index = 9;
	ifl_t unit{};
	unit.ifl_dev = &dev;
	iff_t fam{};
	fam.iff_ifl = &unit;
	fam.iff_af = 2;
	iff_t *local = iff_find(local_ifl_find(0), 2);
	struct {
		uint8_t type;
		iff_t *iff;
		uint32_t fam_flags;
		int backup;
		int want;
	} cases[] = {
	    {RNH_UNICAST, &fam, 0x400000, 0, RNH_BCAST}, {RNH_HOLD, &fam, 0, 0, RNH_HOLD},
	    {RNH_HOLD, &fam, 0, 1, RNH_UNICAST},         {RNH_DISCARD, local, 0, 1, RNH_DISCARD},
	    {RNH_DISCARD, &fam, 0, 1, RNH_UNICAST},      {RNH_REJECT, local, 0, 1, RNH_REJECT},
	    {RNH_REJECT, &fam, 0, 1, RNH_UNICAST},       {RNH_RECEIVE, &fam, 0, 1, RNH_RECEIVE},
	    {RNH_REJECT, nullptr, 0, 1, RNH_REJECT},
	};
	for (const auto &c : cases) {
		rnh_t nh{};
		nh.rnh_type = c.type;
		nh.rnh_iff = c.iff;
		nh.rnh_fam_flags = c.fam_flags;
		EXPECT_EQ(rnh_get_backup_rnh_type(nullptr, &nh, c.backup), c.want)
		    << int(c.type) << " backup " << c.backup;
	}
}

TEST_F(FwdMaster, ReportedKindsOfInterfaceRoutes)
{
	// A discard or reject of an interface route (types 7 to 12) stays
	// itself; under other routes it reports as unicast.
	ifd_t dev{};
	dev.ifd_index = 9;
	ifl_t unit{};
	unit.ifl_dev = &dev;
	iff_t fam{};
	fam.iff_ifl = &unit;
	fam.iff_af = 2;
	struct {
		uint8_t nh_type, rt_type;
		int want;
	} cases[] = {
	    {RNH_DISCARD, 7, RNH_DISCARD}, {RNH_DISCARD, 12, RNH_DISCARD},
	    {RNH_DISCARD, 1, RNH_UNICAST}, {RNH_DISCARD, 13, RNH_UNICAST},
	    {RNH_REJECT, 10, RNH_REJECT},  {RNH_REJECT, 6, RNH_UNICAST},
	};
	for (const auto &c : cases) {
		rnh_t nh{};
		nh.rnh_type = c.nh_type;
		nh.rnh_iff = &fam;
		rtentry_t rt{};
		rt.rt_type = c.rt_type;
		rt.rt_nh = &nh;
		EXPECT_EQ(rnh_get_backup_rnh_type(&rt, &nh, 1), c.want)
		    << int(c.nh_type) << " under route type " << int(c.rt_type);
	}
}

TEST_F(FwdMaster, TagsAndScopes)
{
	rnh_t *plain = made();
	EXPECT_EQ(rnh_get_tag(plain), &null_tag);
	EXPECT_EQ(rnh_get_tag(nullptr), nullptr);
	EXPECT_EQ(rnh_compare_tag(plain, &null_tag), 1);
	size_t off = sizeof(struct rnh_tagged);
	rnh_t *t = rnh_alloc2_with_tag(off + 16, 0, RNH_SCOPE_REGULAR, 0);
	ASSERT_NE(t, nullptr);
	uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct rnh_tag tag = {};
	tag.rt_kind = 3;
	tag.rt_size = 0x01;  // 8 bytes
	tag.rt_data = data;
	rnh_set_tag(t, &tag, off);
	EXPECT_TRUE(rnh_has_valid_tag(t));
	EXPECT_EQ(rnh_compare_tag(t, &tag), 0);
	data[7] = 9;
	EXPECT_EQ(rnh_compare_tag(t, &tag), 1);
	EXPECT_EQ(rnh_alloc2_with_tag(sizeof(rnh_t), 0, 0, 0), nullptr);
	EXPECT_THROW(rnh_set_tag(plain, &tag, off), fake::Panic);
	for (int k = 0; k <= 32; k++)
		EXPECT_EQ(decoupled_rtnh_supported(k),
			  k == 2 || k == 3 || k == 4 || (k >= 28 && k <= 31))
		    << k;
	rnh_free(t);
	rnh_detach(plain);
}

// RED over the hold count.
TEST_F(FwdMaster, HoldBandAndAverage)
{
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->ru_red.red_min, 2000u);
	EXPECT_EQ(r->ru_red.red_max, 4000u);
	EXPECT_EQ(r->ru_red.red_pshift, 14);  // log2(2000 * 16)
	for (uint32_t c : {0u, 1999u}) {
		r->ru_count = c;
		red_average(&r->ru_red);  // weight 1: the average is the count
		EXPECT_EQ(r->ru_red.red_avg, c);
		for (int i = 0; i < 50; i++)
			EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
	}
	r->ru_count = 4000;
	red_average(&r->ru_red);
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 1);
	rnh_rusage_enable = 0;
	EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
	rnh_rusage_enable = 1;
	EXPECT_EQ(rnh_rusage_red_mark(RNH_DISCARD), 0);  // no record
	EXPECT_EQ(rnh_rusage_red_mark(40), 0);

	// avg(n) = C - (C - avg(n-1)) * 3/4, rounded as a logical shift.
	struct red_state rs;
	uint32_t counter = 1000;
	ASSERT_EQ(red_init(&rs, &counter, 100, 2000, 4, 8, 0), 0);
	EXPECT_EQ(rs.red_wshift, 2);
	const uint32_t steps[] = {250, 437, 577, 682, 761};
	for (uint32_t want : steps) {
		red_average(&rs);
		EXPECT_EQ(rs.red_avg, want);
	}
	EXPECT_EQ(red_init(&rs, nullptr, 1, 2, 1, 1, 0), EINVAL);
	EXPECT_EQ(red_init(&rs, &counter, 5, 4, 1, 1, 0), EINVAL);
	ASSERT_EQ(red_init(&rs, &counter, 0, 1600, 0, 0, 0), 0);
	EXPECT_EQ(rs.red_min, 100u);
}

TEST_F(FwdMaster, HoldCountFollowsKindChanges)
{
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	uint32_t base = r->ru_count;
	rnh_t *nh = rnh_alloc(sizeof(rnh_t));
	nh->rnh_type = RNH_HOLD;
	nh->rnh_output = discard_output;
	rnh_attach(nh);
	EXPECT_EQ(r->ru_count, base + 1);
	EXPECT_EQ(r->ru_red.red_avg, base + 1) << "weight 1: the average follows the count";
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_HOLD);
	rnh_change(nh);
	EXPECT_EQ(r->ru_count, base + 1);
	nh->rnh_type = RNH_DISCARD;
	rnh_change(nh);
	EXPECT_EQ(r->ru_count, base);
	EXPECT_EQ(r->ru_red.red_avg, base);
	nh->rnh_type = RNH_HOLD;
	rnh_change(nh);
	rnh_detach(nh);  // unreferenced: freed, its hold gone
	EXPECT_EQ(r->ru_count, base);
}

TEST_F(FwdMaster, HoldDropProfileKnob)
{
	kfix::sysctl_tree();
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	r->ru_count = 3000;
	red_average(&r->ru_red);
	int two = 2;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_hold_drop_profile", nullptr, nullptr,
				      &two, sizeof two, nullptr, 0),
		  0);
	EXPECT_EQ(r->ru_red.red_min, 1000u);
	EXPECT_EQ(r->ru_red.red_avg, 0u);
	short bad = 3;
	EXPECT_NE(kernel_sysctlbyname(curthread, "net.rnh_hold_drop_profile", nullptr, nullptr,
				      &bad, sizeof bad, nullptr, 0),
		  0);
	rnh_rusage_hold_drop_factor = 1;
	int idx = 999999, got = 0;
	EXPECT_EQ(kernel_sysctlbyname(curthread, "net.rnh_dump", nullptr, nullptr, &idx,
				      sizeof idx, nullptr, 0),
		  EINVAL);
	idx = 31;  // table 0's first permanent next hop
	EXPECT_EQ(kernel_sysctlbyname(curthread, "net.rnh_dump", nullptr, nullptr, &idx,
				      sizeof idx, nullptr, 0),
		  0);
	EXPECT_NE(fake::console.find("rnh_index       = 31\n"), std::string::npos);
	size_t len = sizeof got;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.itable_range_size", &got, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(got, 2);
}

// Reserved indexes and formulas with the platform's defaults.
TEST_F(FwdMaster, ReservedIndexes)
{
	EXPECT_EQ(rt_reserved_nh_table_idx_alloc(28, 2), 22u);
	EXPECT_EQ(rt_reserved_nh_perm_alloc(3, 28, 2), 202u);
	// By hand from the formulas (start 1, ten families, three tables):
	// table 1 of family 2 is 1 + 10; its slot 7 is 1 + 30 + 80 + 7; the
	// link-local pair of table T starts at 1 + 270 + 2T.
	EXPECT_EQ(rt_reserved_nh_table_idx_alloc(2, 1), 11u);
	EXPECT_EQ(rt_reserved_nh_perm_alloc(7, 2, 1), 118u);
	EXPECT_EQ(rt_reserved_nh_link_local_alloc(0, 0), 271u);
	EXPECT_EQ(rt_reserved_nh_link_local_alloc(1, 2), 276u);
	EXPECT_EQ(rt_table_id_reserved(36735), 0);
	EXPECT_EQ(rt_table_id_reserved(1), 2);
	EXPECT_EQ(rt_table_af_reserved_nh_offset(17), -1); // not in the list
	EXPECT_EQ(rt_table_af_reserved_nh_offset(50), 9);
	EXPECT_EQ(rt_table_af_ext_reserved_nh_offset(), -1); // no extended families
	EXPECT_EQ(rt_table_max_ext_af_with_reserved_nexthops(), 0);
	// The extended ids count from position 4, only with the platform's flag.
	struct wek_props_t *wp = wek->wek_props;
	auto saved_n = wp->rtb_id_resvd_n;
	auto saved_ext = wp->ext_resv_priv_range;
	wp->rtb_id_resvd_n = 5;
	wp->ext_resv_priv_range = 0;
	EXPECT_EQ(rt_table_id_reserved(36736), 5);
	EXPECT_EQ(rt_table_id_ext_reserved(36736), 0);
	wp->ext_resv_priv_range = 1;
	EXPECT_EQ(rt_table_id_ext_reserved(36735), 4);
	EXPECT_EQ(rt_table_id_ext_reserved(36736), 5);
	EXPECT_EQ(rt_table_id_ext_reserved(2), 0);
	wp->rtb_id_resvd_n = 4;
	EXPECT_EQ(rt_table_id_ext_reserved(36736), 0);
	wp->rtb_id_resvd_n = saved_n;
	wp->ext_resv_priv_range = saved_ext;
	std::set<uint32_t> seen;
	size_t n = 0;
	const int32_t *fams = wek->wek_props->af_reserved_nh_table;
	for (uint32_t p = 0; p < wek->wek_props->af_count; p++) {
		for (uint16_t id = 0; id < 3; id++) {
			seen.insert(rt_reserved_nh_table_idx_alloc(fams[p], id));
			for (int k = 0; k < RT_NPERM; k++)
				seen.insert(rt_reserved_nh_perm_alloc(k, fams[p], id));
			n += 1 + RT_NPERM;
		}
	}
	for (uint16_t id = 0; id < 3; id++)
		for (int a = 0; a < 2; a++, n++)
			seen.insert(rt_reserved_nh_link_local_alloc(a, id));
	EXPECT_EQ(seen.size(), n);
	EXPECT_LT(*seen.rbegin(), 320u);
	EXPECT_GT(*seen.begin(), 0u);
	EXPECT_THROW(rt_reserved_nh_table_idx_alloc(1, 0), fake::Panic);
	uint32_t idx;
	EXPECT_THROW(rtb_table_nh_index_to_use(2, 7, &idx), fake::Panic);
}

TEST_F(FwdReplica, StartUpTablesTakeTheirReservedIndexes)
{
	for (uint16_t id = 0; id < 3; id++) {
		rtb_t *t = rt_table_get(2, id);
		ASSERT_NE(t, nullptr) << id;
		ASSERT_NE(t->rtb_table_nh, nullptr);
		EXPECT_EQ(t->rtb_table_nh->rnh_index, rt_reserved_nh_table_idx_alloc(2, id));
		EXPECT_EQ(t->rtb_table_nh->rnh_refcnt, 1u);
		const int types[RT_NPERM] = {12, 11, 9, 0, 14, 1, 8, 16};
		for (int k = 0; k < RT_NPERM; k++) {
			rnh_t *nh = nullptr;
			ASSERT_EQ(rt_table_getnh(t, types[k], &nh), 0);
			ASSERT_NE(nh, nullptr);
			EXPECT_EQ(nh->rnh_index, rt_reserved_nh_perm_alloc(k, 2, id));
			EXPECT_EQ(nh->rnh_table_id, id);
			EXPECT_EQ(nh->rnh_type, types[k]);
		}
	}
	EXPECT_EQ(rt_table_get(2, 1)->rtb_flags & 0x20, 0x20);
	EXPECT_STREQ(rt_table_get(2, 2)->rtb_name, "__corvane_private2__");
	rnh_t *nh = nullptr;
	EXPECT_EQ(rt_table_getnh(rt_table_get(2, 0), RNH_TABLE, &nh), EOPNOTSUPP);
	EXPECT_EQ(nh, nullptr);
}

// A family that registers tables and does nothing of its own.
static int plain_op(rtb_t *, int op, uint8_t, uint8_t)
{
	return op == 1 || op == 3 ? 0 : EOPNOTSUPP;
}

TEST_F(FwdMaster, TableRequestFailures)
{
	std::string longname(RTB_NAMELEN, 'n');
	char lrname[200];
	memset(lrname, 'l', sizeof lrname);
	struct Row {
		const char *what;
		int op;
		void (*edit)(struct rt_table_req &r);
		int want;
	} rows[] = {
	    {"family 0", 1, [](auto &r) { r.rtr_af = 0; }, EINVAL},
	    {"family 76", 1, [](auto &r) { r.rtr_af = 76; }, EINVAL},
	    {"no operations", 1, [](auto &r) { r.rtr_af = 3; }, EPROTONOSUPPORT},
	    {"no name", 1, [](auto &r) { r.rtr_namelen = 0; r.rtr_name[0] = 0; }, EDESTADDRREQ},
	    {"id in use", 1, [](auto &r) { r.rtr_id = 0; }, EEXIST},
	    {"name in use", 1, [](auto &r) { strlcpy(r.rtr_name, "default", 129); r.rtr_namelen = 7; },
	     EEXIST},
	    {"offset 17", 1, [](auto &r) { r.rtr_dstoff = 17; }, EINVAL},
	    {"offset -3", 1, [](auto &r) { r.rtr_dstoff = -3; }, EINVAL},
	    {"router unspecified", 1, [](auto &r) { r.rtr_lrid = 0xff; }, EDESTADDRREQ},
	    {"IPv4 offset 3", 1, [](auto &r) { r.rtr_dstoff = 3; }, EINVAL},
	    {"IPv4 flags 8", 1, [](auto &r) { r.rtr_tflags = 8; }, EINVAL},
	    {"IPv4 default local", 1, [](auto &r) { r.rtr_def_nh_type = RNH_LOCAL; }, EINVAL},
	    {"reserved id, other index", 1, [](auto &r) { r.rtr_id = 1; r.rtr_nh_index = 5; },
	     EINVAL},
	    {"unsupported op 0", 0, [](auto &) {}, EOPNOTSUPP},
	    {"unsupported op 6", 6, [](auto &) {}, EOPNOTSUPP},
	    {"unsupported op 8", 8, [](auto &) {}, EOPNOTSUPP},
	    {"change missing", 2, [](auto &) {}, ENOENT},
	    {"change nothing", 2, [](auto &r) { r.rtr_id = 0; }, EOPNOTSUPP},
	    {"delete missing", 3, [](auto &) {}, ENOENT},
	    {"get missing", 4, [](auto &) {}, ENOENT},
	    {"op 7 missing", 7, [](auto &) {}, ENOENT},
	    {"get next past the last", 5, [](auto &r) { r.rtr_id = 2; }, ENOENT},
	};
	uint32_t tables = 0;
	route_table_walk([](void *a, int, rtb_t *) { ++*(uint32_t *)a; return 0; }, 2, &tables);
	for (const Row &row : rows) {
		struct rt_table_req r = table_req(2, 40, "fresh");
		r.rtr_lrid = 7;
		row.edit(r);
		rtb_t *out = nullptr;
		EXPECT_EQ(rt_table_request(row.op, &r, &out, nullptr), row.want) << row.what;
		EXPECT_EQ(lr_find(7), nullptr) << row.what;
		EXPECT_EQ(rt_table_name_find(2, 0, "fresh"), nullptr) << row.what;
		EXPECT_EQ(local_ifl_find(40), nullptr) << row.what;
	}
	// Names that do not fit with their NUL.
	struct rt_table_req r = table_req(2, 40, "x");
	memcpy(r.rtr_name, longname.data(), RTB_NAMELEN);
	r.rtr_namelen = RTB_NAMELEN;
	EXPECT_EQ(rt_table_request(1, &r, nullptr, nullptr), EINVAL);
	r = table_req(2, 40, "x");
	r.rtr_lrid = 7;
	r.rtr_lr_name = lrname;
	r.rtr_lr_namelen = sizeof lrname;
	EXPECT_EQ(rt_table_request(1, &r, nullptr, nullptr), EINVAL);
	EXPECT_EQ(lr_find(7), nullptr);
	uint32_t after = 0;
	route_table_walk([](void *a, int, rtb_t *) { ++*(uint32_t *)a; return 0; }, 2, &after);
	EXPECT_EQ(after, tables);
	EXPECT_EQ(rt_table_if_request(1, 0, 1, 0, nullptr, nullptr), ENOPROTOOPT);
}

TEST_F(FwdMaster, FailedTableNextHopUndoesTheAdd)
{
	ASSERT_EQ(name_router(9), 0);
	struct rt_table_req r = table_req(2, 41, "undone");
	r.rtr_lrid = 9;
	r.rtr_nh_index = 31;  // table 0's multicast next hop has it
	uint32_t live = 0;
	for (uint32_t i = 1; i < 4000; i++)
		live += nhid_lookup_idx(i) != nullptr;
	EXPECT_EQ(rt_table_request(1, &r, nullptr, nullptr), ENOMEM);
	EXPECT_EQ(rt_table_get(2, 41), nullptr);
	EXPECT_EQ(rt_table_name_find(2, 0, "undone"), nullptr);
	EXPECT_EQ(lr_find(9), nullptr);
	EXPECT_EQ(local_ifl_find(41), nullptr);
	uint32_t now = 0;
	for (uint32_t i = 1; i < 4000; i++)
		now += nhid_lookup_idx(i) != nullptr;
	EXPECT_EQ(now, live);
}

TEST_F(FwdMaster, OneNameOneIdInEveryFamily)
{
	rt_table_register(28, rt_table_alloc, plain_op, nullptr, nullptr);
	struct rt_table_req r = table_req(2, RTB_ID_ANY, "red");
	rtb_t *v4 = nullptr, *other = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &v4, nullptr), 0);
	r.rtr_af = 28;
	ASSERT_EQ(rt_table_request(1, &r, &other, nullptr), 0);
	EXPECT_EQ(other->rtb_id, v4->rtb_id);
	EXPECT_FALSE(rt_table_id_reserved(v4->rtb_id));
	EXPECT_EQ(rt_table_request(1, &r, nullptr, nullptr), EEXIST);
	// The unit is shared and goes with the last family's table.
	uint16_t id = v4->rtb_id;
	ifl_t *unit = local_ifl_find(id);
	ASSERT_NE(unit, nullptr);
	EXPECT_NE(iff_find(unit, 2), nullptr);
	EXPECT_NE(iff_find(unit, 28), nullptr);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(local_ifl_find(id), unit);
	r.rtr_af = 2;
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(local_ifl_find(id), nullptr);
	// A name of its own gets an id no reserved table has.
	struct rt_table_req b = table_req(28, RTB_ID_ANY, "blue");
	rtb_t *blue = nullptr;
	ASSERT_EQ(rt_table_request(1, &b, &blue, nullptr), 0);
	EXPECT_GE(blue->rtb_id, 3);
	EXPECT_EQ(rt_table_request(3, &b, nullptr, nullptr), 0);
}

TEST_F(FwdMaster, DeleteWaitsForBindingsAndRoutes)
{
	struct rt_table_req r = table_req(2, 50, "bound");
	rtb_t *t = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	ASSERT_EQ(rt_table_if_request(1, 2, 1, 50, nullptr, nullptr), 0);
	EXPECT_EQ(t->rtb_refcnt, 1u);
	rtb_t *got = nullptr;
	EXPECT_EQ(rt_table_if_request(4, 2, 1, 0, nullptr, &got), 0);
	EXPECT_EQ(got, t);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), EBUSY);
	EXPECT_TRUE(t->rtb_flags & RTBF_DELETING);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), ENOENT);
	EXPECT_EQ(rt_table_request(7, &r, nullptr, nullptr), ENOENT);
	EXPECT_EQ(rt_table_if_request(1, 2, 2, 50, nullptr, nullptr), EDESTADDRREQ);
	EXPECT_EQ(rt_table_if_request(3, 2, 1, 0, nullptr, nullptr), 0);  // last release frees
	EXPECT_EQ(rt_table_get(2, 50), nullptr);
	EXPECT_EQ(local_ifl_find(50), nullptr);
	EXPECT_EQ(rt_table_if_request(4, 2, 1, 0, nullptr, nullptr), ENOENT);

	// Routes other than the permanent ones hold the table too: deleting
	// the last of them frees it.
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	static const uint8_t net[4] = {10, 0, 0, 0};
	rtentry_t *rt = rt_add(t, 8, net, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), EBUSY);
	EXPECT_EQ(rt_table_get(2, 50), t);
	EXPECT_EQ(rt_delete(t, rt), 0);
	EXPECT_EQ(rt_table_get(2, 50), nullptr);

	// A multicast-capable table has five permanent routes: they alone
	// still let it go, and its table next hop stops forwarding at the
	// delete, not at the free.
	r.rtr_tflags = 1;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	ASSERT_NE(t->rtb_table_nh, nullptr);
	EXPECT_EQ(t->rtb_table_nh->rnh_type, RNH_TABLE);
	rt = rt_add(t, 8, net, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), EBUSY);
	ASSERT_EQ(rt_table_get(2, 50), t);
	EXPECT_EQ(t->rtb_table_nh->rnh_type, RNH_DISCARD);
	EXPECT_EQ(rt_delete(t, rt), 0);
	EXPECT_EQ(rt_table_get(2, 50), nullptr);
}

// What table, binding and route listeners hear while a table is made,
// bound, deleted while in use and freed.
TEST_F(FwdMaster, TableEventsReachTheirListeners)
{
	struct ev {
		int event;
		uintptr_t a, b;
		bool operator==(const ev &o) const { return event == o.event && a == o.a && b == o.b; }
	};
	static std::vector<ev> tabs, binds, routes;
	tabs.clear();
	binds.clear();
	routes.clear();
	auto on_tab = [](void *, int e, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		tabs.push_back({e, ((rtb_t *)obj)->rtb_id, 0});
		return 0;
	};
	auto on_bind = [](void *, int e, void *obj, uintptr_t af, uintptr_t ifx, uintptr_t) {
		binds.push_back({e, ((rtb_t *)obj)->rtb_id, af * 1000 + ifx});
		return 0;
	};
	auto on_route = [](void *, int e, void *obj, uintptr_t, uintptr_t, uintptr_t) {
		auto *rt = (rtentry_t *)obj;
		routes.push_back({e, rt->rt_type, rt->rt_plen});
		return 0;
	};
	struct listening {
		rts_reporter_fn t, b, r;
		~listening()
		{
			rts_rtbregister(1, t, nullptr);
			rts_ifrtbregister(1, b, nullptr);
			rts_rtregister(1, r, nullptr);
		}
	} l{on_tab, on_bind, on_route};
	ASSERT_EQ(rts_rtbregister(0, on_tab, nullptr), 1);
	ASSERT_EQ(rts_ifrtbregister(0, on_bind, nullptr), 1);
	ASSERT_EQ(rts_rtregister(0, on_route, nullptr), 1);

	struct rt_table_req r = table_req(2, 60, "heard");
	struct rt_table_req r2 = table_req(2, 61, "heard2");
	rtb_t *t = nullptr, *t2 = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	ASSERT_EQ(rt_table_request(1, &r2, &t2, nullptr), 0);
	EXPECT_EQ(tabs, (std::vector<ev>{{1, 60, 0}, {1, 61, 0}}));
	// The new table's permanent and zero-length routes are announced.
	size_t perm_adds = 0;
	for (const ev &e : routes) {
		EXPECT_EQ(e.event, 1);
		EXPECT_TRUE(e.a == RTT_PERM || e.b == 0) << e.a << "/" << e.b;
		perm_adds += e.a == RTT_PERM && e.b != 0;
	}
	EXPECT_GT(perm_adds, 0u);

	// A new binding, a move and an unbinding.
	ASSERT_EQ(rt_table_if_request(1, 2, 1, 60, nullptr, nullptr), 0);
	ASSERT_EQ(rt_table_if_request(2, 2, 1, 61, nullptr, nullptr), 0);
	ASSERT_EQ(rt_table_if_request(3, 2, 1, 0, nullptr, nullptr), 0);
	EXPECT_EQ(binds, (std::vector<ev>{{1, 60, 2001}, {2, 61, 2001}, {3, 61, 2001}}));

	// Deleted while a route holds it: announced as changed, then freed
	// with the route, its permanent routes reported deleted one by one.
	static const uint8_t net[4] = {10, 0, 0, 0};
	rtentry_t *rt = rt_add(t, 8, net, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	tabs.clear();
	routes.clear();
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), EBUSY);
	EXPECT_EQ(tabs, (std::vector<ev>{{2, 60, 0}}));
	EXPECT_EQ(rt_delete(t, rt), 0);
	EXPECT_EQ(rt_table_get(2, 60), nullptr);
	EXPECT_EQ(tabs, (std::vector<ev>{{2, 60, 0}, {3, 60, 0}}));
	size_t perm_dels = 0;
	for (const ev &e : routes)
		perm_dels += e.event == 3 && e.a == RTT_PERM && e.b != 0;
	EXPECT_EQ(perm_dels, perm_adds / 2);
	EXPECT_EQ(rt_table_request(3, &r2, nullptr, nullptr), 0);
}

TEST_F(FwdMaster, ChangeWithNothingToChange)
{
	struct rt_table_req r = table_req(2, 52, "still");
	ASSERT_EQ(rt_table_request(1, &r, nullptr, nullptr), 0);
	r.rtr_flags = RTBR_REPL_CHANGE;  // counts only on a replica
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), EOPNOTSUPP);
	r.rtr_chg_mask = 1;
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), 0);
	r.rtr_id = 53;  // none such: bit 0 makes it no error
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), 0);
	r.rtr_chg_mask = 0;
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), ENOENT);
}

// A table change: change-mask bit 0 rewrites both replication arrays and
// is announced; the table flags of family 50 go to the family's change
// operation (with the new flags) when they differ, busy counting as done.
int fam50_calls, fam50_op, fam50_answer;
uint8_t fam50_flags;
int fam50_op_fn(rtb_t *, int op, uint8_t flags, uint8_t)
{
	if (op == 2) {
		fam50_calls++;
		fam50_op = op;
		fam50_flags = flags;
		return fam50_answer;
	}
	return 0;
}

TEST_F(FwdMaster, TableChangeRewritesAndAsksTheFamily)
{
	static std::vector<int> tabs;
	tabs.clear();
	auto on_tab = [](void *, int e, void *, uintptr_t, uintptr_t, uintptr_t) {
		tabs.push_back(e);
		return 0;
	};
	ASSERT_EQ(rts_rtbregister(0, on_tab, nullptr), 1);
	struct rt_table_req r = table_req(2, 62, "changed");
	rtb_t *t = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	tabs.clear();
	const uint32_t ext[4] = {5, 6, 7, 8};
	r.rtr_chg_mask = 1;
	r.rtr_repl[0] = 0x11;
	r.rtr_repl[3] = 0x44;
	r.rtr_repl_ext = ext;
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), 0);
	EXPECT_EQ(t->rtb_repl[0], 0x11u);
	EXPECT_EQ(t->rtb_repl[3], 0x44u);
	EXPECT_EQ(t->rtb_repl_ext[0], 5u);
	EXPECT_EQ(t->rtb_repl_ext[3], 8u);
	EXPECT_EQ(tabs, (std::vector<int>{2}));
	// Table TLVs are stored through the family's procedure, and announced
	// when change-mask bit 1 asks for it.
	struct rtb_tlv_entry tl[1] = {{10, {0x1234, 0}}};
	struct rt_table_ctx ctx = {0, tl, 1, 0, 0};
	for (uint32_t mask : {0u, 2u}) {
		r.rtr_chg_mask = mask;
		tl[0].rte_value[0] = 0x1234 + mask;
		tabs.clear();
		EXPECT_EQ(rt_table_request(2, &r, nullptr, &ctx), 0) << mask;
		EXPECT_EQ(t->rtb_tlv10, 0x1234 + mask) << mask;
		EXPECT_EQ(tabs, mask ? std::vector<int>{2} : std::vector<int>{}) << mask;
	}
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);

	// Family 50 with a change operation of its own.
	rt_table_ops_t saved = rt_table_ops[50];
	rt_table_register(50, rt_table_alloc, fam50_op_fn, nullptr, nullptr);
	struct rt_table_req f = table_req(50, 63, "fam50");
	ASSERT_EQ(rt_table_request(1, &f, &t, nullptr), 0);
	struct {
		const char *what;
		uint32_t valid, tflags;
		int answer;
		int want, calls;
	} rows[] = {
	    {"new flags", 1, 3, 0, 0, 1},
	    {"the same flags again", 1, 3, 0, EOPNOTSUPP, 0},
	    {"flags not valid", 0, 5, 0, EOPNOTSUPP, 0},
	    {"busy counts as done", 1, 6, EBUSY, EBUSY, 1},
	    {"refused", 1, 7, EIO, EIO, 1},
	};
	for (const auto &row : rows) {
		f.rtr_chg_mask = 0;
		f.rtr_tflags_valid = row.valid;
		f.rtr_tflags = row.tflags;
		fam50_calls = 0;
		fam50_answer = row.answer;
		tabs.clear();
		EXPECT_EQ(rt_table_request(2, &f, nullptr, nullptr), row.want) << row.what;
		EXPECT_EQ(fam50_calls, row.calls) << row.what;
		if (row.calls != 0)
			EXPECT_EQ(fam50_flags, row.tflags) << row.what;
		bool announced = row.want == 0 || row.want == EBUSY;
		EXPECT_EQ(tabs, announced ? std::vector<int>{2} : std::vector<int>{}) << row.what;
		if (row.answer == 0 && row.calls != 0)
			t->rtb_tflags = row.tflags;  // the family's operation stores them
	}
	// Its tables have no TLV procedure: TLVs are refused.
	{
		struct rtb_tlv_entry one[1] = {{13, {1, 0}}};
		struct rt_table_ctx c50 = {0, one, 1, 0, 0};
		f.rtr_tflags_valid = 0;
		EXPECT_EQ(rt_table_request(2, &f, nullptr, &c50), EINVAL);
	}
	// Another family's flags never reach its operation.
	struct rt_table_req g = table_req(2, 64, "fam2");
	ASSERT_EQ(rt_table_request(1, &g, nullptr, nullptr), 0);
	g.rtr_tflags_valid = 1;
	g.rtr_tflags = 1;
	fam50_calls = 0;
	EXPECT_EQ(rt_table_request(2, &g, nullptr, nullptr), EOPNOTSUPP);
	EXPECT_EQ(fam50_calls, 0);
	EXPECT_EQ(rt_table_request(3, &g, nullptr, nullptr), 0);
	fam50_answer = 0;
	EXPECT_EQ(rt_table_request(3, &f, nullptr, nullptr), 0);
	rt_table_ops[50] = saved;
	rts_rtbregister(1, on_tab, nullptr);
}

// The deferred free: 16 while references remain or the table is not
// being deleted, 45 while its family still refuses the delete, and the
// table freed (0) once nothing holds it.
TEST_F(FwdMaster, DeferredFreeAnswers)
{
	struct rt_table_req r = table_req(2, 65, "deferred");
	rtb_t *t = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	EXPECT_EQ(rt_table_unref(t), EBUSY) << "not being deleted";
	ASSERT_EQ(rt_table_if_request(1, 2, 1, 65, nullptr, nullptr), 0);
	int e = rt_table_request(3, &r, nullptr, nullptr);
	EXPECT_TRUE(e == 0 || e == EBUSY) << e;
	ASSERT_EQ(rt_table_get(2, 65), t) << "kept for its binding";
	EXPECT_TRUE(t->rtb_flags & RTBF_DELETING);
	EXPECT_EQ(rt_table_unref(t), EBUSY) << "still bound";
	// The binding goes while a route keeps the family refusing.
	static const uint8_t net[4] = {10, 9, 0, 0};
	rtentry_t *rt = rt_add(t, 16, net, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ(rt_table_if_request(3, 2, 1, 0, nullptr, nullptr), 0);
	ASSERT_EQ(rt_table_get(2, 65), t);
	EXPECT_EQ(rt_table_unref(t), EOPNOTSUPP) << "the family refuses";
	ASSERT_EQ(rt_table_get(2, 65), t);
	EXPECT_EQ(rt_delete(t, rt), 0);
	EXPECT_EQ(rt_table_get(2, 65), nullptr) << "freed with its last route";
}

TEST_F(FwdReplica, ReplicatedChangeFlagCountsAsAChange)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	struct rt_table_req r = table_req(2, 0, t->rtb_name);
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), EOPNOTSUPP);
	r.rtr_flags = RTBR_REPL_CHANGE;
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), 0);
}

TEST_F(FwdMaster, DefaultTablesHandOver)
{
	rtb_t *a = nullptr, *b = nullptr, *c = nullptr;
	ASSERT_EQ(name_router(5), 0);
	struct rt_table_req r = table_req(2, 100, "lr5-a");
	r.rtr_lrid = 5;
	r.rtr_lr_name = "five";
	r.rtr_lr_namelen = 4;
	ASSERT_EQ(rt_table_request(1, &r, &a, nullptr), 0);
	struct rt_table_req rb = r;
	rb.rtr_id = 101;
	strlcpy(rb.rtr_name, "lr5-b", sizeof rb.rtr_name);
	ASSERT_EQ(rt_table_request(1, &rb, &b, nullptr), 0);
	EXPECT_EQ(lr_get_default_rtb(5, 2), a);
	struct rt_table_req rc = r;
	rc.rtr_id = 102;
	strlcpy(rc.rtr_name, "lr5-c", sizeof rc.rtr_name);
	rc.rtr_flags = RTBR_MAKE_DEFAULT;
	ASSERT_EQ(rt_table_request(1, &rc, &c, nullptr), 0);
	EXPECT_EQ(lr_get_default_rtb(5, 2), c);
	EXPECT_EQ(lr_find(5)->lr_references, 6u);  // three tables and their local units
	EXPECT_EQ(rt_table_default[2], rt_table_get(2, 0));
	EXPECT_EQ(lr_get_default_rtb(5, 28), nullptr);
	EXPECT_EQ(lr_get_default_rtb(77, 2), rt_table_get(2, 0));  // router 0's
	// The highest-numbered default leaves none, though others remain.
	EXPECT_EQ(rt_table_request(3, &rc, nullptr, nullptr), 0);
	EXPECT_EQ(lr_get_default_rtb_id(5, 2), 0);
	EXPECT_EQ(match_lr_index(5, 2, 100, 1, 0), 1);
	EXPECT_EQ(match_lr_index(0, 2, 100, 1, 0), 0);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_request(3, &rb, nullptr, nullptr), 0);
	EXPECT_EQ(lr_find(5), nullptr);  // the last table freed its router

	// A default with a later table of its router hands over to it; the
	// other router's tables between them are passed over.
	ASSERT_EQ(rt_table_request(1, &r, &a, nullptr), 0);
	struct rt_table_req other = table_req(2, 101, "lr0-x");
	rtb_t *x = nullptr;
	ASSERT_EQ(rt_table_request(1, &other, &x, nullptr), 0);
	rc.rtr_flags = 0;
	ASSERT_EQ(rt_table_request(1, &rc, &c, nullptr), 0);
	EXPECT_EQ(lr_get_default_rtb(5, 2), a);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
	EXPECT_EQ(lr_get_default_rtb(5, 2), c);
	EXPECT_EQ(lr_get_default_rtb_id(5, 2), 102);
	EXPECT_EQ(rt_table_request(3, &rc, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_request(3, &other, nullptr, nullptr), 0);
}

// A router's record: refused without its name-table lock, with a name
// longer than the field, or without memory, each leaving the lock free.
TEST_F(FwdMaster, LogicalRouterRecordRefusals)
{
	lr_t *lr = nullptr;
	EXPECT_EQ(lr_alloc(7, 4, "lr-7", &lr), EINVAL) << "no name entry to lock";
	ASSERT_EQ(name_router(7), 0);
	char name[RTB_NAMELEN + 1];
	memset(name, 'n', sizeof name);
	EXPECT_EQ(lr_alloc(7, RTB_NAMELEN, name, &lr), EINVAL);
	fake::malloc_budget = 0;
	EXPECT_EQ(lr_alloc(7, 4, name, &lr), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(lr_find(7), nullptr);
	ASSERT_EQ(lr_alloc(7, RTB_NAMELEN - 1, name, &lr), 0) << "the lock was left free";
	EXPECT_EQ(lr_find(7), lr);
	EXPECT_EQ(lr->lr_id, 7);
	EXPECT_EQ(0, memcmp(lr->lr_name, name, RTB_NAMELEN - 1));
	EXPECT_EQ(lr->lr_name[RTB_NAMELEN - 1], 0);
	// A table leaving a router that no table holds is a broken invariant.
	rtb_t t{};
	t.rtb_lrid = 7;
	try {
		lr_rtb_unref(&t);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find("lr->lr_references > 0"), std::string::npos);
	}
	lr_free(lr);
	lr_unlock(7);
}

// Router 0's default hands over to router 0's next table; the system-wide
// default to the next table of any router.
TEST_F(FwdMaster, MainRoutersDefaultSkipsOtherRoutersTables)
{
	const int af = 40;
	lr_t *five = nullptr;
	ASSERT_EQ(name_router(5), 0);
	ASSERT_EQ(lr_alloc(5, 4, "five", &five), 0);
	rtb_t t10{}, t11{}, t12{};
	t10.rtb_id = 10, t11.rtb_id = 11, t12.rtb_id = 12;
	t10.rtb_af = t11.rtb_af = t12.rtb_af = af;
	t11.rtb_lrid = 5;
	for (rtb_t *t : {&t10, &t11, &t12})
		ASSERT_EQ(ift_insert(&rt_table_list[af], t, t->rtb_id), 0);
	lr_t *main = lr_find(0);
	ASSERT_NE(main, nullptr);
	rtb_t *saved_main = main->lr_default[af], *saved_sys = rt_table_default[af];
	main->lr_default[af] = nullptr;
	rt_table_default[af] = nullptr;
	lr_rtb_update_default(&t10, 1, 0);
	lr_rtb_update_default(&t11, 1, 0);
	lr_rtb_update_default(&t12, 1, 0);
	EXPECT_EQ(main->lr_default[af], &t10);
	EXPECT_EQ(five->lr_default[af], &t11);
	EXPECT_EQ(rt_table_default[af], &t10);
	EXPECT_TRUE(lr_rtb_is_default(&t10));
	EXPECT_TRUE(lr_rtb_is_default(&t11));
	EXPECT_FALSE(lr_rtb_is_default(&t12));
	EXPECT_TRUE(lr_rtb_id_is_default(10, af));
	EXPECT_FALSE(lr_rtb_id_is_default(12, af));
	EXPECT_FALSE(lr_rtb_id_is_default(99, af));
	ift_remove(&rt_table_list[af], 10);
	lr_rtb_update_default(&t10, 3, 0);
	EXPECT_EQ(main->lr_default[af], &t12);
	EXPECT_EQ(rt_table_default[af], &t11);
	// A table that is neither default moves neither.
	rtb_t t13{};
	t13.rtb_id = 13, t13.rtb_af = af;
	ASSERT_EQ(ift_insert(&rt_table_list[af], &t13, 13), 0);
	lr_rtb_update_default(&t13, 1, 0);
	ift_remove(&rt_table_list[af], 13);
	lr_rtb_update_default(&t13, 3, 0);
	EXPECT_EQ(main->lr_default[af], &t12);
	EXPECT_EQ(rt_table_default[af], &t11);
	for (rtb_t *t : {&t11, &t12})
		ift_remove(&rt_table_list[af], t->rtb_id);
	main->lr_default[af] = saved_main;
	rt_table_default[af] = saved_sys;
	lr_free(five);
	lr_unlock(5);
}

// The routing socket's router match, with its debug lines only under
// lrdebug bit 0.
TEST_F(FwdMaster, RouterMatchAndItsDebugLines)
{
	int saved = lrdebug, saved_level = configured_log_level;
	configured_log_level = LOG_DEBUG; // level 7 lines reach the console
	for (int dbg : {0, 1}) {
		lrdebug = dbg;
		fake::console.clear();
		EXPECT_EQ(match_lr_index(5, 2, 0, MATCH_LR_ID, 5), 1);
		EXPECT_EQ(fake::console.find("match_lr_index(): matched any route table for lr 5") !=
			      std::string::npos,
			  dbg != 0);
		EXPECT_EQ(match_lr_index(5, 2, 0, MATCH_LR_ID, 3), 0);
		EXPECT_EQ(fake::console.find("match_lr_index(): rlrid 3 does not match slrid 5") !=
			      std::string::npos,
			  dbg != 0);
	}
	lrdebug = saved;
	configured_log_level = saved_level;
	try {
		(void)match_lr_index(5, 2, 0, 3, 5);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(std::string(p.what()).find("matchtype == MATCH_LR_ID"), std::string::npos);
	}
}

TEST_F(FwdMaster, TableTlvs)
{
	rtb_t *t = rt_table_get(2, 0);
	struct rtb_tlv_entry set[] = {{10, {0x1234, 0}}, {13, {7, 0}}, {18, {99, 0}}, {5, {1, 0}}};
	EXPECT_EQ(rtb_tlv_info(1, t, set, 4), 4);
	struct rtb_tlv_entry got[3] = {};
	EXPECT_EQ(rtb_tlv_info(255, t, got, 2), 2);
	EXPECT_EQ(got[0].rte_type, 10u);
	EXPECT_EQ(got[0].rte_value[0], 0x1234u);
	EXPECT_EQ(got[1].rte_type, 13u);
	EXPECT_EQ(got[2].rte_type, 0u);
	EXPECT_EQ(rtb_tlv_info(255, t, nullptr, 0), 3);
	EXPECT_EQ(rtb_tlv_info(7, t, nullptr, 0), -1);
	// Each type to its field, each read back whole with a zero second word.
	EXPECT_EQ(t->rtb_tlv13, 7);
	EXPECT_EQ(t->rtb_l3domain, 99u);
	struct rtb_tlv_entry all[4];
	memset(all, 0xee, sizeof all);
	EXPECT_EQ(rtb_tlv_info(255, t, all, 0), 3);
	const uint32_t want[3][2] = {{10, 0x1234}, {13, 7}, {18, 99}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(all[i].rte_type, want[i][0]) << i;
		EXPECT_EQ(all[i].rte_value[0], want[i][1]) << i;
		EXPECT_EQ(all[i].rte_value[1], 0u) << i;
	}
	// A layer-3 domain reaches the platform's hook only under its flag.
	static std::vector<std::vector<uint32_t>> heard;
	heard.clear();
	auto hook = [](int op, uint32_t v, uint16_t id) {
		heard.push_back({(uint32_t)op, v, id});
		return 0;
	};
	auto saved_hook = wek->wek_props->l3domain_hook;
	uint8_t saved_flag = wek->wek_props->rtb_tlv_flag;
	wek->wek_props->l3domain_hook = hook;
	struct rtb_tlv_entry dom[1] = {{18, {123, 0}}};
	for (uint8_t flag : {0, 1}) {
		wek->wek_props->rtb_tlv_flag = flag;
		EXPECT_EQ(rtb_tlv_info(1, t, dom, 1), 1);
	}
	EXPECT_EQ(heard, (std::vector<std::vector<uint32_t>>{{1, 123, t->rtb_id}}));
	wek->wek_props->l3domain_hook = saved_hook;
	wek->wek_props->rtb_tlv_flag = saved_flag & 1;
}

// Interface start-up.
TEST_F(FwdReplica, LocalDeviceAndItsUnits)
{
	EXPECT_EQ(ift_lookup(&ifdevtable, 0), &ifd_local);
	EXPECT_STREQ(ifd_local.ifd_name, ".local.");
	const uint32_t gens[3] = {1, 2, 2};
	for (uint32_t u = 0; u < 3; u++) {
		ifl_t *ifl = local_ifl_find((uint16_t)u);
		ASSERT_NE(ifl, nullptr) << u;
		EXPECT_EQ(ifl->ifl_index, u);
		EXPECT_EQ(ifl->ifl_gen, gens[u]);
		EXPECT_EQ(ifl->ifl_flags, 0x10u);
		EXPECT_NE(iff_find(ifl, 2), nullptr);
	}
	EXPECT_EQ(local_ifl_find(0)->ifl_local_channel, 1);
	EXPECT_EQ(local_iflconfig(&ifd_local, 1, 3, nullptr, nullptr, 0), EISCONN);
	EXPECT_EQ(local_iflconfig(&ifd_local, 1, 9, nullptr, nullptr, 0), EOPNOTSUPP);
	// A family that cannot attach is refused, not fatal.
	struct local_iff_msg m = {76, 1};
	EXPECT_EQ(local_iffconfig(local_ifl_find(1), nullptr, 1, &m, nullptr), EAFNOSUPPORT);
	struct local_iff_msg two = {2, 1};
	fake::malloc_budget = 0;
	EXPECT_EQ(local_iffconfig(local_ifl_find(1), nullptr, 1, &two, nullptr), ENOMEM);
	fake::malloc_budget = -1;
	struct local_iff_msg none = {5, 33};
	EXPECT_EQ(local_iffconfig(nullptr, nullptr, 1, &none, nullptr), ENOENT);
	EXPECT_EQ(rnhtable_public_entry_start, 512u);
}

// The ".local." device as start-up builds it, its units' chassis-local
// records, and the interface layer's read-only index reports.
TEST_F(FwdMaster, LocalDeviceRecordAndIndexReports)
{
	EXPECT_EQ(ifd_find(".local.", 7), &ifd_local);
	EXPECT_EQ(ifd_local.ifd_index, 0);
	EXPECT_EQ(ifd_local.ifd_devflags, 0x103);
	EXPECT_EQ(ifd_local.ifd_flags, 0x10u);
	EXPECT_EQ(ifd_local.ifd_media.ifm_mtu, 0xffffffffu);
	EXPECT_EQ(ifd_local.ifd_media.ifm_words[0], 0xffffffffu);
	EXPECT_EQ(ifd_local.ifd_media.ifm_words[1], 0xffffffffu);
	EXPECT_EQ(ifd_local.ifd_media.ifm_type, 1);
	EXPECT_EQ(ifd_local.ifd_media.ifm_link, 255);
	uint32_t devtype = 0;
	memcpy(&devtype, &ifd_local.ifd_devstats[IFD_TYPE_WORD], 4);
	EXPECT_EQ(devtype, 3u);
	EXPECT_EQ(ifd_local.ifd_kflags, IFD_KF_PRIVATE);
	EXPECT_EQ(ifd_local.ifd_gen, 1u);
	EXPECT_NE(ifd_local.ifd_ifstate, nullptr) << "its replication record, never reported";
	// The unnumbered donor tables and the session database are made too.
	for (struct itable32 *t : iff_donor_table)
		EXPECT_EQ(t->maxindex, 16382u);
	EXPECT_NE(ksdb_client_session_table, nullptr);
	EXPECT_NE(ksdb_ifl2sid_table, nullptr);
	// Units take the device's MTU; each has its record under its channel
	// (tables 0, 1, 2: channels 1, 0, 2).
	const uint16_t chans[3] = {1, 0, 2};
	for (uint16_t u = 0; u < 3; u++) {
		ifl_t *ifl = local_ifl_find(u);
		ASSERT_NE(ifl, nullptr);
		EXPECT_EQ(ifl->ifl_mtu, 0xffffffffu) << u;
		EXPECT_EQ(ifl->ifl_lr_id, 0) << u;
		EXPECT_EQ(ifl->ifl_local_channel, chans[u]) << u;
		uint16_t ch = chans[u];
		auto *rec = (struct iflocal_ch *)itable16_lookup(iflocal_ch_tbl, &ch);
		ASSERT_NE(rec, nullptr) << u;
		EXPECT_EQ(rec->ic_index, ifl->ifl_index) << u;
		EXPECT_EQ(rec->ic_channel, chans[u]) << u;
	}
	EXPECT_EQ(iflocal_ch_tbl->maxindex, 8192u);
	EXPECT_NE(local_ifl_find(0)->ifl_ifstate, nullptr) << "unit 0 has its replication record";

	kfix::sysctl_tree();
	uint32_t dev[2] = {};
	size_t len = sizeof dev;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.ifdev_table_indexes", dev, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(len, sizeof dev);
	EXPECT_EQ(dev[1], ift_get_maxindex(&ifdevtable));
	uint32_t ifl[76][2] = {};
	len = sizeof ifl;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.ifl_table_indexes", ifl, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(len, 608u);
	EXPECT_EQ(ifl[0][1], iftable[0]->maxindex);
	EXPECT_EQ(ifl[0][0], 2u) << "units 0, 1 and 2 of the reserved tables";
	EXPECT_EQ(ifl[2][1], iftable[2]->maxindex);
	// The highest index in use is reported at most 129 below the top.
	const uint32_t top = iftable[5]->maxindex;
	ifl_t probe{};
	ASSERT_EQ(itable32_insert(iftable[5], &probe, top), 0);
	len = sizeof ifl;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.ifl_table_indexes", ifl, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(ifl[5][0], top - 129);
	itable32_remove(iftable[5], top);

	// net.transit_re keeps any non-zero value as 1.
	int v = 5, got = 0;
	len = sizeof got;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.transit_re", &got, &len, &v, sizeof v,
				      nullptr, 0),
		  0);
	EXPECT_EQ(got, 1) << "the old value";
	EXPECT_EQ(rt_pfe_transit_host, 1);
	v = 0;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.transit_re", nullptr, nullptr, &v, sizeof v,
				      nullptr, 0),
		  0);
	EXPECT_EQ(rt_pfe_transit_host, 0);
	v = 9;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.transit_re", nullptr, nullptr, &v, sizeof v,
				      nullptr, 0),
		  0);
	EXPECT_EQ(rt_pfe_transit_host, 1);
}

std::vector<std::string> local_family_reports;
int record_local_family(void *, int ev, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	auto *f = (iff_t *)obj;
	local_family_reports.push_back(std::to_string(ev) + " af " + std::to_string(f->iff_af) +
				       " table " + std::to_string(f->iff_table_id));
	return 0;
}

// The unit and family operations route tables use on ".local.".
TEST_F(FwdMaster, LocalUnitsAndFamiliesOfTables)
{
	// A unit: number and router from the message, the device's MTU,
	// flags 0x10, the caller's channel and the record under it.
	struct local_ifl_msg m = {40, 0, 0, 0};
	ifl_t *u = nullptr;
	ASSERT_EQ(local_iflconfig(&ifd_local, 40, 1, &m, &u, 77), 0);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(ifl_find(&ifd_local, 40), u);
	EXPECT_EQ(u->ifl_subunit, 40u);
	EXPECT_EQ(u->ifl_mtu, ifd_local.ifd_media.ifm_mtu);
	EXPECT_EQ(u->ifl_flags, 0x10u);
	EXPECT_EQ(u->ifl_local_channel, 77);
	EXPECT_NE(u->ifl_index, 0u);
	EXPECT_EQ(itable32_lookup(iftable[0], u->ifl_index), u);
	uint16_t ch = 77;
	auto *rec = (struct iflocal_ch *)itable16_lookup(iflocal_ch_tbl, &ch);
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->ic_index, u->ifl_index);
	EXPECT_EQ(rec->ic_channel, 77);
	// With capability word 2 the channel comes from the table's public
	// range instead.
	qvt_kernel_caps[2] = 1;
	struct local_ifl_msg m2 = {41, 0, 0, 0};
	ifl_t *u2 = nullptr;
	ASSERT_EQ(local_iflconfig(&ifd_local, 41, 1, &m2, &u2, 78), 0);
	qvt_kernel_caps[2] = 0;
	EXPECT_NE(u2->ifl_local_channel, 78);
	ch = u2->ifl_local_channel;
	rec = (struct iflocal_ch *)itable16_lookup(iflocal_ch_tbl, &ch);
	ASSERT_NE(rec, nullptr);
	EXPECT_EQ(rec->ic_index, u2->ifl_index);
	ch = 78;
	EXPECT_EQ(itable16_lookup(iflocal_ch_tbl, &ch), nullptr);
	struct local_ifl_msg m3 = {42, 0, 0, 0};
	fake::malloc_budget = 0;
	EXPECT_EQ(local_iflconfig(&ifd_local, 42, 1, &m3, nullptr, 79), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(ifl_find(&ifd_local, 42), nullptr);

	// A family: number and table from the message, entered under its
	// unit's index, the next family generation, the unit's scope, its
	// replication record, and a report to local-family listeners.
	local_family_reports.clear();
	ASSERT_EQ(rts_ifflocalregister(0, record_local_family, nullptr), 1);
	uint32_t g0 = iff_generation;
	struct local_iff_msg fm = {2, 40};
	iff_t *f = nullptr;
	ASSERT_EQ(local_iffconfig(u, nullptr, 1, &fm, &f), 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->iff_af, 2);
	EXPECT_EQ(f->iff_table_id, 40);
	EXPECT_EQ(f->iff_ifl, u);
	EXPECT_EQ(iff_find(u, 2), f);
	EXPECT_EQ(itable32_lookup(iftable[2], u->ifl_index), f);
	EXPECT_EQ(f->iff_gen, g0);
	EXPECT_EQ(iff_generation, g0 + 1);
	uint8_t want = (u->ifl_kflags & IFL_KF_PRIVATE)		? IFF_SCOPE_PRIVATE
		       : (u->ifl_kflags & IFL_KF_CHASSIS_LOCAL) ? IFF_SCOPE_LOCAL
								: IFF_SCOPE_PUBLIC;
	EXPECT_EQ(f->iff_scope & 0x70, want);
	EXPECT_NE(f->iff_ifstate, nullptr);
	EXPECT_EQ(local_family_reports, (std::vector<std::string>{"1 af 2 table 40"}));
	EXPECT_EQ(local_iflconfig(&ifd_local, 40, 3, nullptr, nullptr, 0), EISCONN);

	// Family 57 on a virtual-chassis platform takes the configured scope.
	struct wek_props_t *p = wek->wek_props;
	struct Row {
		uint8_t af, vc, scope, want;
	} rows[] = {{57, 1, 1, IFF_SCOPE_PRIVATE}, {57, 1, 2, IFF_SCOPE_LOCAL},
		    {57, 1, 0, IFF_SCOPE_PUBLIC},  {57, 0, 2, want},
		    {56, 1, 2, want}};
	for (const Row &r : rows) {
		p->vc_flag = r.vc;
		p->vc_scope = r.scope;
		struct local_iff_msg vm = {r.af, 41};
		iff_t *vf = nullptr;
		ASSERT_EQ(local_iffconfig(u2, nullptr, 1, &vm, &vf), 0);
		EXPECT_EQ(vf->iff_scope & 0x70, r.want) << (int)r.af << " " << (int)r.vc << " " << (int)r.scope;
		EXPECT_EQ(local_iffconfig(u2, vf, 3, nullptr, nullptr), 0);
	}
	p->vc_flag = 0;
	p->vc_scope = 0;

	// Family delete: reported, out of the table and the unit, freed.
	local_family_reports.clear();
	EXPECT_EQ(local_iffconfig(u, f, 3, nullptr, nullptr), 0);
	EXPECT_EQ(local_family_reports, (std::vector<std::string>{"3 af 2 table 40"}));
	EXPECT_EQ(itable32_lookup(iftable[2], u->ifl_index), nullptr);
	EXPECT_EQ(iff_find(u, 2), nullptr);
	rts_ifflocalregister(1, record_local_family, nullptr);

	// Unit delete: detached, its channel record gone.
	EXPECT_EQ(local_iflconfig(&ifd_local, 40, 3, nullptr, nullptr, 0), 0);
	EXPECT_EQ(ifl_find(&ifd_local, 40), nullptr);
	ch = 77;
	EXPECT_EQ(itable16_lookup(iflocal_ch_tbl, &ch), nullptr);
	EXPECT_EQ(local_iflconfig(&ifd_local, 40, 3, nullptr, nullptr, 0), ENOENT);
	EXPECT_EQ(local_iflconfig(&ifd_local, 41, 3, nullptr, nullptr, 0), 0);
}

TEST_F(FwdMaster, PermanentNextHopsOfTableZero)
{
	rtb_t *t = rt_table_get(2, 0);
	EXPECT_EQ(t->rtb_discard_nh->rnh_flags, RNHF_DEFER);
	EXPECT_EQ(t->rtb_discard_nh->rnh_output, discard_output);
	EXPECT_EQ(t->rtb_recv_nh->rnh_fam_byte, 1);
	EXPECT_EQ(t->rtb_table_nh->rnh_flags, RNHF_REFCNT | RNHF_DEFER);
	EXPECT_EQ(t->rtb_table_nh->rnh_index, 1u);
	EXPECT_EQ(t->rtb_mcast_nh->rnh_index, 31u);
	EXPECT_EQ(rnh_table_alloc(t, nullptr, 0), t->rtb_table_nh);
}

// The reserved-range records and the choices made from them: only the two
// ranges exist, an unreserved id inside a range gets no computed index, and
// the link-local pair of the second range counts from its own first id.
TEST_F(FwdMaster, ReservedRangesAndTheirUse)
{
	struct rt_resvd_range r = {};
	EXPECT_EQ(rt_resvd_table_get_range_with_tid(&r, 2), 0);
	EXPECT_EQ(r.rr_start, 1u);
	EXPECT_EQ(r.rr_first_id, 0u);
	EXPECT_EQ(r.rr_count, 3u);
	EXPECT_EQ(rt_resvd_table_get_range_with_tid(&r, 36735), ENOENT); // not in force
	EXPECT_EQ(rt_resvd_table_get_range_with_tid(&r, 500), ENOENT);
	EXPECT_EQ(rt_resvd_table_get_range_with_af(&r, 0), ENOENT);
	const struct rt_resvd_range saved[2] = {rt_resvd_ranges[0], rt_resvd_ranges[1]};
	set_resv_nh_range_start_idx(2, 7);
	set_resv_nh_range_start_idx(-1, 7);
	EXPECT_EQ(rt_resvd_ranges[0].rr_start, saved[0].rr_start);
	EXPECT_EQ(rt_resvd_ranges[1].rr_start, saved[1].rr_start);
	set_resv_nh_range_start_idx(0, 100);
	EXPECT_EQ(rt_reserved_nh_table_idx_alloc(2, 0), 100u);
	rt_resvd_ranges[0] = saved[0];
	struct wek_props_t *wp = wek->wek_props;
	auto saved_n = wp->rtb_id_resvd_n;
	wp->rtb_id_resvd_n = 5;
	const uint32_t s1 = rt_resvd_ranges[1].rr_start;
	EXPECT_EQ(rt_reserved_nh_link_local_alloc(0, 36735), s1 + 9 * 10 * 2);
	EXPECT_EQ(rt_reserved_nh_link_local_alloc(1, 36736), s1 + 9 * 10 * 2 + 1 + 2);
	wp->rtb_id_resvd_n = saved_n;
	uint32_t idx = 77;
	rtb_t t{};
	t.rtb_af = 2;
	t.rtb_id = 36735; // in a range, but not reserved with the defaults
	rtb_perm_nh_index_to_use(&t, 3, &idx);
	EXPECT_EQ(idx, 0u);
	t.rtb_id = 2;
	rtb_perm_nh_index_to_use(&t, 3, &idx);
	EXPECT_EQ(idx, 1u + 30 + 160 + 0 + 3);
	struct mbuf *m = m_get(M_WAITOK, MT_DATA);
	EXPECT_EQ(discard_output(nullptr, m, 0), 0);
}

// A table next hop takes the scope of the family it is made for, is
// published, and goes with its table's link.
TEST_F(FwdMaster, TableNextHopScopeAndRelease)
{
	rtb_t t{};
	t.rtb_af = 2;
	t.rtb_id = 4321;
	iff_t fam{};
	fam.iff_af = 2;
	struct {
		uint8_t scope_bits;
		int want;
	} rows[] = {{IFF_SCOPE_PRIVATE, RNH_SCOPE_PRIVATE}, {0, RNH_SCOPE_REGULAR}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.want);
		fam.iff_scope = r.scope_bits;
		rnh_t *nh = rnh_table_alloc(&t, &fam, 0);
		ASSERT_NE(nh, nullptr);
		EXPECT_EQ(rnh_get_scope(nh), r.want);
		EXPECT_EQ(nh->rnh_type, RNH_TABLE);
		EXPECT_EQ(nh->rnh_table_id, 4321);
		EXPECT_EQ(nh->rnh_rptd_type, RNH_TABLE); // attached
		EXPECT_EQ(t.rtb_table_nh, nh);
		EXPECT_EQ(rnh_table_alloc(&t, &fam, 0), nh);
		rnh_table_free(nh);
		EXPECT_EQ(t.rtb_table_nh, nullptr);
	}
	rnh_t *p = rt_table_rnh_perm_alloc(&fam, discard_output, RNH_DISCARD, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->rnh_rptd_type, RNH_DISCARD); // attached
	EXPECT_EQ(p->rnh_iff, &fam);
	EXPECT_EQ(rnh_get_scope(p), RNH_SCOPE_REGULAR);
	t.rtb_discard_nh = p;
	rt_table_delete_all_perm_nh(&t);
	EXPECT_EQ(t.rtb_discard_nh, nullptr);
}

TEST_F(FwdReplica, ReplicatedAddTakesTheMastersIndexes)
{
	struct if_addi_entry objs[RT_NPERM + 1];
	for (uint32_t k = 0; k < RT_NPERM; k++)
		objs[k] = {1, k, 9000 + k};
	objs[RT_NPERM] = {1, 12, 1};  // past the table's ten slots: unpacking stops
	struct rtb_req_obj obj = {RTB_OBJ_ADDI, RT_NPERM + 1, objs};
	struct rt_table_req r = table_req(2, 70, "replicated");
	r.rtr_objs = &obj;
	r.rtr_nobjs = 1;
	r.rtr_nh_index = 9100;
	r.rtr_repl[0] = 0xabcd;
	struct rt_table_ctx ctx = {1, nullptr, 0, 0, 0};
	rtb_t *t = nullptr;
	{
		Serving s(1, 1);
		ASSERT_EQ(rt_table_request(1, &r, &t, &ctx), 0);
		EXPECT_EQ(s.rtcb.rtcb_addi, nullptr);  // the request's own array is back
	}
	const int types[RT_NPERM] = {12, 11, 9, 0, 14, 1, 8, 16};
	for (int k = 0; k < RT_NPERM; k++) {
		rnh_t *nh = nullptr;
		ASSERT_EQ(rt_table_getnh(t, types[k], &nh), 0);
		EXPECT_EQ(nh->rnh_index, 9000u + (uint32_t)k);
	}
	EXPECT_EQ(t->rtb_table_nh->rnh_index, 9100u);
	EXPECT_EQ(t->rtb_repl[0], 0xabcdu);
	// Without the objects a replica has no index to give them.
	struct rt_table_req bare = table_req(2, 71, "bare");
	EXPECT_EQ(rt_table_request(1, &bare, nullptr, nullptr), ENOMEM);
	EXPECT_EQ(rt_table_get(2, 71), nullptr);
	EXPECT_EQ(local_ifl_find(71), nullptr);
}

TEST_F(FwdMaster, ExtendedRangesAndLaterReservedTables)
{
	TearDown();
	start(false, false, [](struct wek_props_t *p) {
		p->ext_resv_priv_range = 1;
		p->rtb_id_resvd_n = 5;
		p->nh_extended_base = 131070;
		p->vc_flag = 1;
		p->vc_mode = 1;
		p->ip_init_flag = 1;
	});
	EXPECT_EQ(ift_get_maxindex(&rt_table_list[2]), (uint32_t)RTB_ID_EXT_MAX);
	// The device table's second range: 64 reserved and 64 private at 65407.
	EXPECT_EQ(ifdevtable.range[1].start, 65407u);
	EXPECT_EQ(ifdevtable.range[1].nres, 64u);
	EXPECT_EQ(ifdevtable.range[1].npriv, 64u);
	EXPECT_EQ(ifdevtable.range[1].nlocal, 0u);
	if_platform_set_ext_ranges();
	ip_rttable_init();
	uint32_t top = iftable[0]->maxindex;
	// Every unit table: 64 reserved and 64 private from 128 below its top.
	for (int af : {0, 2, 75}) {
		EXPECT_EQ(iftable[af]->range[1].start, top - 128) << af;
		EXPECT_EQ(iftable[af]->range[1].nres, 64u) << af;
		EXPECT_EQ(iftable[af]->range[1].npriv, 64u) << af;
	}
	for (uint16_t id : {36735, 36736}) {
		ifl_t *ifl = local_ifl_find(id);
		ASSERT_NE(ifl, nullptr) << id;
		EXPECT_EQ(ifl->ifl_index, top - 128 + (id - 36735u));
		EXPECT_EQ(ifl->ifl_gen, 2u);
	}
	EXPECT_EQ(rt_table_id_reserved(36735), 4);
	EXPECT_EQ(rt_table_id_ext_reserved(36736), 5);
	EXPECT_EQ(rt_resvd_ranges[1].rr_start, 131070u - 1536);
	// IPv4 makes them when the platform asks for them.
	rtb_t *t = rt_table_get(2, 36735);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->rtb_name, "__corvane_private3__");
	EXPECT_EQ(t->rtb_flags & 0x20, 0x20);
	EXPECT_EQ(t->rtb_table_nh->rnh_index, 129534u);
	EXPECT_EQ(t->rtb_mcast_nh->rnh_index, 129534u + 20);
	rtb_t *t4 = rt_table_get(2, 36736);
	ASSERT_NE(t4, nullptr);
	EXPECT_EQ(t4->rtb_table_nh->rnh_index, 129534u + 10);
}

TEST_F(FwdMaster, PostPlatformWidening)
{
	wek->wek_props->pfe_local_idx = 1;
	wek->wek_props->ifl_index_size = 0x8000;
	ifinit_post_platform_init();
	EXPECT_EQ(iftable[2]->maxindex, 0x8000u);
	EXPECT_EQ(rt_table_if_request(1, 2, 2, 0, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_if_request(1, 2, 1, 1, nullptr, nullptr), 0);
	uint32_t next = 0;
	rtb_t *bound = nullptr;
	ASSERT_EQ(rt_table_if_request(5, 2, 1, 0, &next, &bound), 0);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(bound, rt_table_get(2, 0));
	EXPECT_EQ(rt_table_if_request(5, 2, 2, 0, &next, &bound), ENOENT);
	EXPECT_EQ(rt_table_if_request(2, 2, 2, 1, nullptr, nullptr), 0);  // moved
	EXPECT_EQ(rt_table_get(2, 0)->rtb_refcnt, 0u);
	EXPECT_EQ(rt_table_get(2, 1)->rtb_refcnt, 2u);
	EXPECT_EQ(rt_table_if_request(3, 2, 1, 0, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_if_request(3, 2, 2, 0, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_get(2, 1)->rtb_refcnt, 0u);
	EXPECT_EQ(rt_table_if_request(1, 2, 4000, 0, nullptr, nullptr), ENOENT);
}

// Engine-local unit indexes once the platform knows its sizes: the unit
// tables and the donor tables widen and the manager takes the unit-index
// parameter, the per-engine count plus 2 and the number of engines; a
// manager that cannot follow turns the platform's flag off.
TEST_F(FwdMaster, PostPlatformEngineLocalIndexes)
{
	struct wek_props_t *p = wek->wek_props;
	p->pfe_local_idx = 1;
	p->ifl_index_size = 0x8000;
	p->ifl_index_base = 0x4000 - 2;
	ifinit_post_platform_init();
	EXPECT_EQ(p->pfe_local_idx, 1);
	ASSERT_EQ(ifl_idx_mgr->pfe_local, 1);
	EXPECT_EQ(ifl_idx_mgr->global_map->size, 0x8000);
	EXPECT_EQ(ifl_idx_mgr->all_pfe_map->size, 0x4000);
	EXPECT_EQ(ifl_idx_mgr->max_pfe_count, qvt_router_max_fpc_slots * qvt_router_max_pfe_per_fpc);
	for (struct itable32 *t : iff_donor_table)
		EXPECT_EQ(t->maxindex, 0x8000u);
	EXPECT_EQ(iftable[75]->maxindex, 0x8000u);
}

TEST_F(FwdMaster, PostPlatformFailureTurnsEngineLocalIndexesOff)
{
	struct wek_props_t *p = wek->wek_props;
	p->pfe_local_idx = 1;
	p->ifl_index_size = 0x8001;   // a bitmap wants a power of two
	p->ifl_index_base = 0x4000 - 2;
	fake::console.clear();
	ifinit_post_platform_init();
	EXPECT_EQ(p->pfe_local_idx, 0);
	EXPECT_EQ(ifl_idx_mgr->pfe_local, 0);
	EXPECT_NE(fake::console.find("ifinit_post_platform_init: ifl_index_mgr_post_init returned 12"),
		  std::string::npos)
	    << fake::console;
}

TEST_F(FwdMaster, IndexKnobs)
{
	kfix::sysctl_tree();
	uint32_t w[4] = {};
	size_t len = sizeof w;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_public_range", w, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(len, 16u);
	EXPECT_EQ(w[0], 512u);
	uint32_t t[2] = {};
	len = sizeof t;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.nhid_table_indexes", t, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(t[1], nhid_get_rnhtable_maxindex());
	EXPECT_LT(t[0], t[1] - 1536);
	int seed = 0x12345;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_pplb_hashseed", nullptr, nullptr, &seed,
				      sizeof seed, nullptr, 0),
		  0);
	EXPECT_EQ(rnh_pplb_get_hash_seed(), 0x2345);
	rnh_pplb_hashseed = 0;
	uint32_t v = 1, back = 0;
	route_on_private_nh_set(&v);
	route_on_private_nh_get(&back);
	EXPECT_EQ(back, 1u);
	route_private_rnh = 0;
}

extern "C" void arc4_init(const void *dummy);
extern "C" struct mtx arc4_mtx;

// The RED set-up rules, typed from their description: a scale of 0 means
// 8, a weight of 0 means 1, a minimum of 0 means the maximum / 16, equal
// thresholds are a band of one value, and a probability shift above 32 is
// refused.
TEST(RedState, InitRules)
{
	uint32_t counter = 0;
	struct {
		uint32_t min, max, weight, scale;
		int err;
		uint32_t want_min, wshift, pshift;
	} rows[] = {
	    {100, 1600, 0, 0, 0, 100, 0, 13},          // floor(log2(1500 * 8))
	    {0, 1024, 1, 0, 0, 64, 0, 12},             // 960 * 8: 7680
	    {100, 1124, 1, 0, 0, 100, 0, 13},          // 1024 * 8: 8192, not 7 * 1024
	    {100, 1921, 1, 0, 0, 100, 0, 13},          // 1821 * 8: 14568, not 9 * 1821
	    {100, 2000, 4, 1, 0, 100, 2, 10},          // floor(log2(1900))
	    {0, 1600, 1, 16, 0, 100, 0, 14},           // minimum 1600 / 16
	    {100, 100, 1, 16, 0, 100, 0, 0},           // a product of 0
	    {100, 101, 1, 2, 0, 100, 0, 1},            // a product of 2
	    {0, 0x80000000u, 0x80000000u, 2, 0, 0x8000000u, 31, 31},
	    {0, 0x80000000u, 1, 4, 0, 0x8000000u, 0, 32},  // (2^31 - 2^27) * 4
	    {0, 0x80000000u, 1, 5, EINVAL, 0, 0, 0},   // shift 33
	    {0, 0xffffffffu, 1, 0xffffffffu, EINVAL, 0, 0, 0},
	    {101, 100, 1, 1, EINVAL, 0, 0, 0},
	};
	for (auto &r : rows) {
		struct red_state rs;
		memset(&rs, 0xa5, sizeof rs);
		int e = red_init(&rs, &counter, r.min, r.max, r.weight, r.scale, 0);
		EXPECT_EQ(e, r.err) << r.min << "-" << r.max << " scale " << r.scale;
		if (e != 0 || r.err != 0)
			continue;
		EXPECT_EQ(rs.red_min, r.want_min) << r.min << "-" << r.max;
		EXPECT_EQ(rs.red_max, r.max);
		EXPECT_EQ(rs.red_wshift, r.wshift) << r.min << "-" << r.max;
		EXPECT_EQ(rs.red_pshift, r.pshift) << r.min << "-" << r.max << " scale " << r.scale;
		EXPECT_EQ(rs.red_avg, 0u);
		EXPECT_EQ(rs.red_count, 0);
	}
	// The largest weight moves the average by the top bit of the gap.
	struct red_state rs;
	counter = 0xffffffffu;
	ASSERT_EQ(red_init(&rs, &counter, 0, 0x80000000u, 0x80000000u, 2, 0), 0);
	red_average(&rs);
	EXPECT_EQ(rs.red_avg, 1u);
}

// Marking at the band's edges: an average equal to the minimum is inside
// the band; leaving the band above forgets the run, so the first packet
// back in the band only draws a threshold; the scale of the draw follows
// the probability shift (13 here: a gap of 1 gives floor(log2(1 << 19))).
TEST(RedState, MarkAtTheEdges)
{
	if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
		arc4_init(nullptr);
	uint32_t counter = 0;
	struct red_state rs;
	ASSERT_EQ(red_init(&rs, &counter, 100, 1600, 1, 8, 0), 0);
	ASSERT_EQ(rs.red_pshift, 13);
	rs.red_avg = 100;
	rs.red_count = -1;
	EXPECT_EQ(red_mark(&rs), 0);
	EXPECT_EQ(rs.red_count, 0) << "the minimum is in the band";
	rs.red_rand = 0;
	EXPECT_EQ(red_mark(&rs), 1);
	rs.red_avg = 1600;
	EXPECT_EQ(red_mark(&rs), 1);
	EXPECT_EQ(rs.red_count, -1);
	rs.red_avg = 101;
	rs.red_rand = 0;
	EXPECT_EQ(red_mark(&rs), 0) << "back in the band: a draw, no mark";
	EXPECT_EQ(rs.red_count, 0);
	rs.red_rand = 3u << 19;
	EXPECT_EQ(red_mark(&rs), 0);
	EXPECT_EQ(red_mark(&rs), 0);
	EXPECT_EQ(red_mark(&rs), 1) << "the third packet reaches 3";
}

// Kinds above 31 and unknown operations are logged and change no count.
TEST_F(FwdMaster, UsageUpdateRefusesStrangeKinds)
{
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	ASSERT_NE(r, nullptr);
	uint32_t base = r->ru_count;
	rnh_t nh{};
	struct {
		int op, type, prev;
		const char *log;
	} rows[] = {
	    {RNH_RUSAGE_ADD, 40, RNH_HOLD, "rnh_rusage_update: rnh type 40/6 unexpected\n"},
	    {RNH_RUSAGE_CHANGE, RNH_HOLD, 40, "rnh_rusage_update: rnh type 6/40 unexpected\n"},
	    {RNH_RUSAGE_DELETE, 32, 32, "rnh_rusage_update: rnh type 32/32 unexpected\n"},
	    {9, RNH_HOLD, RNH_HOLD, "rnh_rusage_update: op 9 invalid\n"},
	    {RNH_RUSAGE_ADD, 31, 31, nullptr},  // the last kind is a kind
	};
	for (auto &row : rows) {
		fake::console.clear();
		nh.rnh_type = (uint8_t)row.type;
		nh.rnh_rptd_type = (uint8_t)row.prev;
		rnh_rusage_update(row.op, &nh);
		EXPECT_EQ(r->ru_count, base) << row.type;
		if (row.log != nullptr)
			EXPECT_NE(fake::console.find(row.log), std::string::npos) << row.log;
		else
			EXPECT_EQ(fake::console.find("rnh_rusage_update"), std::string::npos);
	}
}

// The knobs' defaults, typed from their descriptions; the dump node reads
// as 0 and a read prints nothing; the hold drop profile re-initialises the
// hold band for every factor that is not negative, 0 included, and leaves
// it alone for a negative one.
TEST_F(FwdMaster, KnobDefaultsAndTheProfileRange)
{
	kfix::sysctl_tree();
	struct {
		const char *name;
		int value;
	} defaults[] = {
	    {"net.rnh_rusage_enable", 1}, {"net.rnh_hold_drop_profile", 1},
	    {"net.rnh_pplb_hashseed", 0}, {"net.route_private_rnh", 0},
	    {"net.itable_range_size", 2}, {"net.rnh_dump", 0},
	};
	for (auto &d : defaults) {
		int v = -7;
		size_t len = sizeof v;
		fake::console.clear();
		ASSERT_EQ(kernel_sysctlbyname(curthread, d.name, &v, &len, nullptr, 0, nullptr, 0), 0)
		    << d.name;
		EXPECT_EQ(v, d.value) << d.name;
		EXPECT_EQ(fake::console.find("rnh_index"), std::string::npos) << d.name;
	}
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	ASSERT_NE(r, nullptr);
	struct {
		int factor;
		uint32_t min;
	} rows[] = {{0, 4000}, {1, 2000}, {3, 500}, {-1, 500}, {33, 2000}};
	for (auto &row : rows) {
		r->ru_red.red_avg = 1234;
		int f = row.factor;
		ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_hold_drop_profile", nullptr, nullptr,
					      &f, sizeof f, nullptr, 0),
			  0);
		EXPECT_EQ(r->ru_red.red_min, row.min) << row.factor;
		EXPECT_EQ(r->ru_red.red_avg, row.factor >= 0 ? 0u : 1234u) << row.factor;
		EXPECT_EQ(r->ru_red.red_max, 4000u);
		EXPECT_EQ(r->ru_red.red_wshift, 0);
		if (row.factor >= 0) {
			EXPECT_EQ(r->ru_red.red_pshift,
				  (uint8_t)(31 - __builtin_clz((4000 - row.min) * 16 | 1)))
			    << row.factor;
		}
	}
	rnh_rusage_hold_drop_factor = 1;
	rnh_rusage_init();
}

// The public ranges of the next-hop table as installed at start-up:
// public from 512 up to the highest index 131070, no second range.
TEST_F(FwdMaster, PublicRangesAndTheHighestPublicEntry)
{
	kfix::sysctl_tree();
	uint32_t w[4] = {9, 9, 9, 9};
	size_t len = sizeof w;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_public_range", w, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(w[0], 512u);
	EXPECT_EQ(w[1], 131070u);
	EXPECT_EQ(w[2], 0u);
	EXPECT_EQ(w[3], 0u);
	// The highest public entry is reported as it is while it stays below
	// the top 1536 indexes, else as the table's highest index - 1537.
	static rnh_t probe;
	struct {
		uint32_t idx, want;
	} rows[] = {{129000, 129000}, {129534, 131070 - 1537}, {131000, 131070 - 1537}};
	for (auto &row : rows) {
		ASSERT_EQ(nhid_insert_idx(&probe, row.idx), 0) << row.idx;
		uint32_t t[2] = {};
		len = sizeof t;
		ASSERT_EQ(kernel_sysctlbyname(curthread, "net.nhid_table_indexes", t, &len, nullptr,
					      0, nullptr, 0),
			  0);
		EXPECT_EQ(t[1], 131070u);
		EXPECT_EQ(t[0], row.want) << row.idx;
		nhid_remove_idx(row.idx);
	}
	// A second range takes the top of the first one's public area; its
	// own public area starts behind its private one.
	ASSERT_EQ(nhid_add_range(100000, 0, 64, 0), 0);
	len = sizeof w;
	ASSERT_EQ(kernel_sysctlbyname(curthread, "net.rnh_public_range", w, &len, nullptr, 0,
				      nullptr, 0),
		  0);
	EXPECT_EQ(w[0], 512u);
	EXPECT_EQ(w[1], 100000u);
	EXPECT_EQ(w[2], 100064u);
	EXPECT_EQ(w[3], 131070u);
}

TEST_F(FwdMaster, TableAddOutOfMemoryLeavesNothingBehind)
{
	uint32_t tables = 0;
	route_table_walk([](void *a, int, rtb_t *) { ++*(uint32_t *)a; return 0; }, 2, &tables);
	ASSERT_EQ(name_router(4), 0);
	int e = ENOMEM;
	int budget = 0;
	for (; budget < 200 && e != 0; budget++) {
		struct rt_table_req r = table_req(2, 80, "short");
		r.rtr_lrid = 4;
		r.rtr_lr_name = "four";
		r.rtr_lr_namelen = 4;
		// What a failure leaves unreachable, the leak checker reports.
		fake::malloc_budget = budget;
		e = rt_table_request(1, &r, nullptr, nullptr);
		fake::malloc_budget = -1;
		if (e == 0)
			break;
		EXPECT_EQ(e, ENOMEM) << budget;
		EXPECT_EQ(rt_table_get(2, 80), nullptr) << budget;
		EXPECT_EQ(lr_find(4), nullptr) << budget;
		EXPECT_EQ(local_ifl_find(80), nullptr) << budget;
	}
	EXPECT_EQ(e, 0);
	EXPECT_GT(budget, 5);
	uint32_t after = 0;
	route_table_walk([](void *a, int, rtb_t *) { ++*(uint32_t *)a; return 0; }, 2, &after);
	EXPECT_EQ(after, tables + 1);
}

TEST_F(FwdMaster, LocalFamilyNextHopRequests)
{
	rtb_t *t = rt_table_get(2, 0);
	iff_t *iff = iff_find(local_ifl_find(0), 2);
	ASSERT_EQ(iff->iff_procs, &ipnull_procs);
	// Address requests on a table's local unit are the local family's own.
	EXPECT_EQ(iff->iff_procs->ifarequest, &in_ifalrequest);
	struct {
		int kind;
		uint8_t info;
		int want;
		rnh_t *nh;
	} cases[] = {
	    {RNH_RECEIVE, 0, 0, t->rtb_recv_nh},  {RNH_PROHIBIT, 0, 0, t->rtb_prohibit_nh},
	    {RNH_TABLE, 0, 0, t->rtb_table_nh},   {RNH_RECEIVE, 1, EINVAL, nullptr},
	    {RNH_MULTIRT, 0, EINVAL, nullptr},     {RNH_UNILIST, 0, EOPNOTSUPP, nullptr},
	    {30, 0, EOPNOTSUPP, nullptr},
	};
	for (const auto &c : cases) {
		rnh_t *out = nullptr;
		EXPECT_EQ(iff->iff_procs->nhrequest(t, iff, c.kind, 0, 0, nullptr, 0, 0, c.info,
						    nullptr, nullptr, &out),
			  c.want)
		    << c.kind;
		EXPECT_EQ(out, c.nh) << c.kind;
	}
}

// A table next hop asked of a table's local family is that table's, not
// the one of the table the request came through.
TEST_F(FwdMaster, LocalFamilyTableNextHopOfItsOwnTable)
{
	struct rt_table_req r = table_req(2, 60, "target");
	rtb_t *t60 = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t60, nullptr), 0);
	rtb_t *t0 = rt_table_get(2, 0), *t1 = rt_table_get(2, 1);
	ASSERT_NE(t60->rtb_table_nh, nullptr);
	ASSERT_NE(t0->rtb_table_nh, nullptr);
	struct {
		rtb_t *through;
		uint16_t unit;
		rnh_t *want;
	} cases[] = {
	    {t0, 60, t60->rtb_table_nh},
	    {t1, 60, t60->rtb_table_nh},
	    {t60, 60, t60->rtb_table_nh},
	    {t60, 0, t0->rtb_table_nh},
	    {nullptr, 60, t60->rtb_table_nh},
	};
	for (const auto &c : cases) {
		iff_t *iff = iff_find(local_ifl_find(c.unit), 2);
		ASSERT_NE(iff, nullptr) << c.unit;
		rnh_t *out = nullptr;
		EXPECT_EQ(iff->iff_procs->nhrequest(c.through, iff, RNH_TABLE, 0, 0, nullptr, 0, 0, 0,
						    nullptr, nullptr, &out),
			  0)
		    << c.unit;
		EXPECT_EQ(out, c.want) << "unit " << c.unit << " through table "
				       << (c.through != nullptr ? c.through->rtb_id : -1);
	}
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
}

// A route's table next hop without an index comes first from the local
// unit the next-hop interface index names, in the family its target-table
// attachment gives; without that pair, from the local unit of the table
// the route goes in (whose own next hop leads back and is refused).
TEST_F(FwdMaster, RouteTableNextHopFromTheNamedLocalUnit)
{
	struct rt_table_req r = table_req(2, 61, "named");
	rtb_t *t61 = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t61, nullptr), 0);
	rtb_t *t0 = rt_table_get(2, 0), *t1 = rt_table_get(2, 1);
	ASSERT_NE(t1, nullptr);
	ASSERT_NE(t61->rtb_table_nh, nullptr);
	ASSERT_NE(t1->rtb_table_nh, nullptr);
	ifl_t *l61 = local_ifl_find(61), *l0 = local_ifl_find(0);
	ASSERT_NE(l61, nullptr);
	ASSERT_NE(l0, nullptr);
	const uint8_t inet = 2, none = 60; // a family the unit does not have
	struct {
		const char *what;
		rtb_t *into;
		uint32_t ifindex;
		const uint8_t *target; // the attachment's family, or none
		int want;
		rnh_t *nh;
		bool marked;
	} cases[] = {
	    {"named unit and family", t0, l61->ifl_index, &inet, 0, t61->rtb_table_nh, true},
	    {"named unit, into another table", t1, l61->ifl_index, &inet, 0, t61->rtb_table_nh,
	     true},
	    {"named unit leading back", t61, l61->ifl_index, &inet, EINVAL, nullptr, false},
	    // The table's own local unit: its own next hop, which leads back.
	    {"no attachment", t1, l61->ifl_index, nullptr, EINVAL, nullptr, false},
	    {"no index", t1, 0, &inet, EINVAL, nullptr, false},
	    {"a family the unit lacks", t1, l61->ifl_index, &none, EINVAL, nullptr, false},
	    {"the table's own unit named", t0, l0->ifl_index, &inet, EINVAL, nullptr, false},
	};
	static const uint8_t key[4] = {198, 51, 100, 0};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct rnh_tlv tlv = {0x5000009, 1, c.target, nullptr};
		struct rt_req q = {};
		q.rq_plen = 24;
		q.rq_prefix = key;
		q.rq_type = 1;
		q.rq_nh_type = RNH_TABLE;
		q.rq_nh_ifindex = c.ifindex;
		q.rq_tlvs = c.target != nullptr ? &tlv : nullptr;
		rtentry_t *rt = nullptr;
		ASSERT_EQ(rt_request(c.into, 1, &q, nullptr, &rt, nullptr, nullptr, nullptr), c.want);
		if (c.want != 0)
			continue;
		ASSERT_NE(rt, nullptr);
		EXPECT_EQ(rt->rt_nh, c.nh);
		EXPECT_EQ((rt->rt_kflags & 0x400) != 0, c.marked);
		struct rt_req d = q;
		d.rq_nh_type = 0;
		d.rq_tlvs = nullptr;
		EXPECT_EQ(rt_request(c.into, 3, &d, nullptr, &rt, nullptr, nullptr, nullptr), 0);
	}
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
}

namespace {
std::vector<uint32_t> reported_units;
int note_unit(void *, int ev, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	if (ev == 1)
		reported_units.push_back(((ifl_t *)obj)->ifl_subunit);
	return 0;
}
} // namespace

TEST_F(FwdMaster, OnlyAttachedLocalUnitsAreReported)
{
	TearDown();
	reported_units.clear();
	ASSERT_EQ(rts_iflregister(0, note_unit, nullptr), 1);
	start(false, false);
	rts_iflregister(1, note_unit, nullptr);
	EXPECT_EQ(reported_units, (std::vector<uint32_t>{1, 2}));
}

TEST_F(FwdMaster, GetNextByIdAndByName)
{
	struct {
		uint16_t id;
		const char *name;
		const char *want;
	} cases[] = {
	    {0, "", "__corvane_private1__"},
	    {1, "", "__corvane_private2__"},
	    {RTB_ID_ANY, "", "__corvane_private1__"},
	    {RTB_ID_ANY, "__corvane_private1__", "__corvane_private2__"},
	    {RTB_ID_ANY, "__corvane_private2__", "default"},
	    {RTB_ID_ANY, "default", nullptr},
	};
	for (const auto &c : cases) {
		struct rt_table_req r = table_req(2, c.id, c.name);
		rtb_t *out = nullptr;
		int e = rt_table_request(5, &r, &out, nullptr);
		if (c.want == nullptr) {
			EXPECT_EQ(e, ENOENT) << c.name;
			continue;
		}
		ASSERT_EQ(e, 0) << c.id << " " << c.name;
		EXPECT_STREQ(out->rtb_name, c.want) << c.id << " " << c.name;
	}
	struct rt_table_req r = table_req(2, 1, "x");
	rtb_t *out = nullptr;
	EXPECT_EQ(rt_table_request(4, &r, &out, nullptr), 0);
	EXPECT_EQ(out, rt_table_get(2, 1));
	r = table_req(2, 9, "x");
	r.rtr_chg_mask = 1;
	EXPECT_EQ(rt_table_request(4, &r, &out, nullptr), 0);  // absent, asked softly
	EXPECT_EQ(out, nullptr);
	r = table_req(2, 2, "x");
	r.rtr_chg_mask = 1;
	r.rtr_repl[1] = 5;
	EXPECT_EQ(rt_table_request(2, &r, nullptr, nullptr), 0);
	EXPECT_EQ(rt_table_get(2, 2)->rtb_repl[1], 5u);
}


namespace {
int token_calls, token_result;
uint32_t token_w1, token_w2;
int fake_token_init(void *, uint32_t w1, uint32_t w2, uint32_t *out)
{
	token_calls++;
	token_w1 = w1;
	token_w2 = w2;
	*out = 77;
	return token_result;
}
struct released {
	uint32_t index, token;
	int valid_tag;
};
std::vector<released> releases;
void fake_index_release(uint32_t index, uint32_t token, int valid_tag)
{
	releases.push_back({index, token, valid_tag});
}
} // namespace

// The platform's token at attach: asked inside a next-hop request or for a
// next hop made for a route, never otherwise; a refusal is logged and the
// attach goes on. A next hop freed before it was ever announced gives its
// index and token back to the platform; an announced one does not.
TEST_F(FwdMaster, TokensAtAttachAndIndexReleaseOnDelete)
{
	token_calls = 0;
	token_result = 0;
	wek->wek_props->token_init = fake_token_init;
	rnh_t *plain = made();
	EXPECT_EQ(token_calls, 0);
	EXPECT_EQ(plain->rnh_hw_id, 0u);
	rnh_t *in_req;
	{
		Serving s(2, 1);
		in_req = made();
	}
	EXPECT_EQ(token_calls, 1);
	EXPECT_EQ(token_w1, 0u);
	EXPECT_EQ(in_req->rnh_hw_id, 77u);
	{
		Serving s(1, 1);  // a route request is no next-hop request
		rnh_t *other = made();
		EXPECT_EQ(token_calls, 1);
		rnh_detach(other);
	}
	rtentry_t rt{};
	rnh_t *for_route = rnh_alloc(sizeof(rnh_t));
	ASSERT_NE(for_route, nullptr);
	for_route->rnh_rt = &rt;
	for_route->rnh_output = discard_output;
	token_result = EIO;
	EXPECT_EQ(rnh_attach(for_route), 0);
	EXPECT_EQ(token_calls, 2);
	EXPECT_NE(for_route->rnh_ifstate, nullptr);  // announced all the same
	wek->wek_props->token_init = nullptr;

	static struct hw_token_procs procs;
	procs = {};
	procs.index_release = fake_index_release;
	hw_token_procs = &procs;
	releases.clear();
	rnh_t *never = rnh_alloc(sizeof(rnh_t));
	ASSERT_NE(never, nullptr);
	uint32_t nidx = never->rnh_index;
	never->rnh_hw_id = 31;
	rnh_free(never);
	ASSERT_EQ(releases.size(), 1u);
	EXPECT_EQ(releases[0].index, nidx);
	EXPECT_EQ(releases[0].token, 31u);
	EXPECT_EQ(releases[0].valid_tag, 0);
	EXPECT_EQ(nhid_lookup_idx(nidx), nullptr);
	rnh_detach(plain);
	rnh_detach(in_req);
	rnh_detach(for_route);
	EXPECT_EQ(releases.size(), 1u);
	hw_token_procs = nullptr;
}

// What a detach and the last reference undo: the route-table reference the
// next hop held, and associations nobody ended.
TEST_F(FwdMaster, DetachGivesBackTheTableReferenceAndNorefEndsAssociations)
{
	ifl_t *ifl = local_ifl_find(0);
	iff_t *iff = iff_find(ifl, 2);
	rtb_t *rtb = rt_table_get(2, 0);
	ASSERT_NE(iff, nullptr);
	ASSERT_NE(rtb, nullptr);
	rnh_t *nh = rnh_alloc(sizeof(rnh_t));
	ASSERT_NE(nh, nullptr);
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_flags = RNHF_REFCNT | RNHF_NOFAMFREE;
	nh->rnh_output = discard_output;
	nh->rnh_table_id = 0;
	nh->rnh_kflags |= RNHKF_TABLE_REF;
	rtb->rtb_refcnt++;
	uint32_t refs = rtb->rtb_refcnt;
	rnh_attach(nh);
	rnh_ref(nh);
	rnh_detach(nh);
	EXPECT_EQ(rtb->rtb_refcnt, refs - 1);
	EXPECT_FALSE(nh->rnh_kflags & RNHKF_TABLE_REF);

	// An association still hung on the next hop goes with its last
	// reference.
	struct assoc_event_t *ev = nullptr;
	ASSERT_EQ(assoc_add_event(&nh->rnh_assoc, nh, ASSOC_EVENT_MEMBER_CHANGE, &ev, 4, nullptr), 0);
	int allocs = fake::malloc_calls, frees = fake::free_calls;
	uint32_t idx = nh->rnh_index;
	rnh_unref(nh);
	EXPECT_EQ(nhid_lookup_idx(idx), nullptr);
	// The event, its hash and the next hop with its saved identity.
	EXPECT_GE(fake::free_calls - frees, 4 + (fake::malloc_calls - allocs));
	EXPECT_EQ(rtb->rtb_refcnt, refs - 1);
}

// Extended indexes near the top are refused where the platform limits them.
TEST_F(FwdMaster, LimitedExtendedIndexesStopBelowTheTop)
{
	// The highest extended index, within the limit's band.
	uint32_t high = nhid_get_extended_base() + nhid_get_rnhtable_ext_maxindex() - 0x10;
	ASSERT_GT(high, nhid_get_rnh_maxindex() - 0x10000);
	wek->wek_props->nh_limited_ext_index = 1;
	EXPECT_EQ(rnh_alloc2_with_tag(sizeof(struct rnh_tagged), high, 0, 1), nullptr);
	EXPECT_EQ(nhid_lookup_idx(high), nullptr);
	wek->wek_props->nh_limited_ext_index = 0;
	rnh_t *nh = rnh_alloc2_with_tag(sizeof(struct rnh_tagged), high + 1, 0, 1);
	ASSERT_NE(nh, nullptr);
	EXPECT_TRUE(nh->rnh_kflags & RNHKF_IS_TAG);
	EXPECT_EQ(nh->rnh_index, high + 1);
	rnh_free(nh);
}

// An in-service upgrade in progress frees what a replica would park,
// unless clients added it.
TEST_F(FwdReplica, UpgradeInProgressFreesUnaddedNextHopsOnDetach)
{
	int saved = sysctl_issu_state;
	sysctl_issu_state = 100;
	rnh_t *a = made(5100), *b = made(5101);
	b->rnh_kflags |= RNHKF_ADDERS;
	rnh_detach(a);
	rnh_detach(b);
	EXPECT_EQ(nhid_lookup_idx(5100), nullptr);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5100), nullptr);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5101), b);
	sysctl_issu_state = 192;
	rnh_t *c = made(5102);
	rnh_detach(c);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5102), c);
	sysctl_issu_state = saved;
}

// The upgrade states 49 to 191 free an unadded next hop on detach; the
// states just outside park it.
TEST_F(FwdReplica, UpgradeStateBoundsOfTheDetach)
{
	int saved = sysctl_issu_state;
	struct {
		int state;
		bool parked;
	} rows[] = {{0, true}, {48, true}, {49, false}, {191, false}, {192, true}};
	uint32_t idx = 5110;
	for (const auto &r : rows) {
		sysctl_issu_state = r.state;
		rnh_t *nh = made(idx);
		rnh_detach(nh);
		EXPECT_EQ(itable32_lookup(rnhnoreftable, idx) != nullptr, r.parked) << r.state;
		EXPECT_EQ(nhid_lookup_idx(idx) != nullptr, r.parked) << r.state;
		idx++;
	}
	sysctl_issu_state = saved;
}

// Scope and index range by kernel flags (values as typed from the
// definition: ranges 2 private, 16 chassis-local, 8 otherwise; NULL
// counts as private).
TEST_F(FwdMaster, ScopeAndIndexRangeOfEachKind)
{
	struct {
		uint32_t kflags;
		bool null;
		int scope;
		uint8_t range;
		int priv, local;
	} rows[] = {
	    {0, true, 1, 2, 1, 0},
	    {RNHKF_PRIVATE, false, 1, 2, 1, 0},
	    {RNHKF_PRIVATE | RNHKF_CHASSIS_LOCAL, false, 1, 2, 1, 1},
	    {RNHKF_CHASSIS_LOCAL, false, 2, 16, 0, 1},
	    {0, false, 0, 8, 0, 0},
	};
	for (const auto &r : rows) {
		rnh_t nh{};
		nh.rnh_kflags = r.kflags;
		const rnh_t *p = r.null ? nullptr : &nh;
		EXPECT_EQ(rnh_get_scope(p), r.scope) << r.kflags << r.null;
		EXPECT_EQ(rnh_get_nhid_range(p), r.range) << r.kflags << r.null;
		EXPECT_EQ(rnh_is_private(p) != 0, r.priv != 0);
		EXPECT_EQ(rnh_is_chassis_local(p) != 0, r.local != 0);
	}
}

// Small readers of the common part.
TEST_F(FwdMaster, EngineBridgeAndOpaqueReaders)
{
	rnh_t *nh = made();
	uint8_t pfe = 0;
	EXPECT_EQ(rnh_set_pfe(nh, nullptr), EINVAL);
	EXPECT_EQ(rnh_set_pfe(nh, &pfe), 0);
	EXPECT_EQ(nh->rnh_pfe, 0);
	pfe = 3;
	EXPECT_EQ(rnh_set_pfe(nh, &pfe), 0);
	pfe = 4;
	EXPECT_EQ(rnh_set_pfe(nh, &pfe), 0);
	EXPECT_EQ(nh->rnh_pfe, 3);  // set once

	ifl_t *ifl = local_ifl_find(0);
	iff_t *iff = iff_find(ifl, 2);
	ASSERT_NE(iff, nullptr);
	nh->rnh_iff = iff;
	uint8_t saved = ifl->ifl_dev->ifd_media.ifm_link;
	ifl->ifl_dev->ifd_media.ifm_link = 33;
	EXPECT_TRUE(rnh_has_bridge_comp(nh));
	nh->rnh_flags |= RNHF_NOFAMFREE;
	EXPECT_FALSE(rnh_has_bridge_comp(nh));
	nh->rnh_flags &= ~RNHF_NOFAMFREE;
	ifl->ifl_dev->ifd_media.ifm_link = saved;
	EXPECT_FALSE(rnh_has_bridge_comp(nh));
	uint8_t af = 0;
	EXPECT_EQ(rnh_get_af(nh, &af), 0);
	EXPECT_EQ(af, 2);
	EXPECT_EQ(rnh_get_af(nullptr, &af), EINVAL);
	nh->rnh_iff = nullptr;

	static const char one[] = "abc", six[] = "opaque";
	struct rnh_tlv t3 = {0x2000006, sizeof six, six, nullptr};
	struct rnh_tlv t2 = {0x2000002, 2, "zz", &t3};
	struct rnh_tlv t1 = {0x2000001, sizeof one, one, &t2};
	void *data = (void *)1;
	uint32_t len = 9;
	EXPECT_EQ(rnh_get_opaque_data(nullptr, 0x2000001, &data, &len), ENOENT);
	EXPECT_EQ(rnh_get_opaque_data(&t1, 0x2000006, &data, &len), 0);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(len, sizeof six);
	EXPECT_EQ(memcmp(data, six, sizeof six), 0);
	free(data, M_RTNEXTHOP);
	EXPECT_EQ(rnh_get_opaque_data(&t1, 0x2000002, &data, &len), 0);  // carries none
	EXPECT_EQ(data, nullptr);
	EXPECT_EQ(len, 0u);
	struct rnh_tlv only2 = {0x2000002, 2, "zz", nullptr};
	EXPECT_EQ(rnh_get_opaque_data(&only2, 0x2000001, &data, &len), 0);
	EXPECT_EQ(data, nullptr);
	rnh_detach(nh);
}

// Replicated family, unit and engine corrections, as the user flags allow:
// 0x20 refuses the family (for every member after it), 0x8 lets the next
// hop's own family be replaced at once.
TEST_F(FwdReplica, CorrectionsFollowTheUserFlags)
{
	struct Row {
		const char *what;
		uint32_t uflags;
		uint8_t af0;
		uint8_t tlv_af;
		uint32_t tlv_ifl;
		uint8_t pfe;
		uint8_t want_af;
		bool fixed;
		uint32_t want_ifl;
	} rows[] = {
		{"family and unit", 0, 0, 28, 7, 0, 28, true, 7},
		{"family refused", 0x20, 2, 28, 7, 1, 2, false, 7},
		{"own family replaced", 0x8, 2, 28, 0, 0, 28, true, 0},
		{"nothing to apply", 0, 2, 0, 0, 0, 2, false, 0},
		{"engine only", 0x20, 2, 0, 0, 3, 2, false, 0},
		{"other user bits change nothing", 0x1, 2, 28, 7, 0, 28, true, 7},
	};
	uint32_t idx = 5300;
	for (const Row &r : rows) {
		rnh_t *nh = made(idx++);
		ASSERT_NE(nh, nullptr);
		nh->rnh_uflags = r.uflags;
		nh->rnh_af = r.af0;
		struct rnh_req_tlv el[3] = {};
		el[0] = {RNH_TLV_AF, 5, nullptr, 0};   // the last of a type counts
		el[1] = {RNH_TLV_AF, r.tlv_af, nullptr, 0};
		el[2] = {RNH_TLV_IFL_INDEX, r.tlv_ifl, nullptr, 0};
		EXPECT_EQ(fixup_nh_af_iflidx_and_pfe_idl(nh, el, 3, RNH_TLV_AF, RNH_TLV_IFL_INDEX, r.pfe),
			  0)
			<< r.what;
		EXPECT_EQ(nh->rnh_af, r.want_af) << r.what;
		EXPECT_EQ((nh->rnh_kflags & RNHKF_AF_FIXED) != 0, r.fixed) << r.what;
		EXPECT_EQ(nh->rnh_ifl_index, r.want_ifl) << r.what;
		EXPECT_EQ(nh->rnh_pfe, r.pfe) << r.what;
		nh->rnh_kflags |= RNHKF_DELETED;
		rnh_detach(nh);
	}

	// A member refusing the family takes it from those walked after it.
	rnh_t *a = made(5350), *b = made(5351);
	a->rnh_uflags = 0x20;
	a->rnh_af = b->rnh_af = 2;
	struct rnh_fixup_rec rec = {0, 28, 0, 0, 0};
	EXPECT_EQ(rnh_set_af_flags_and_pfe(a, &rec), 0);
	EXPECT_EQ(rec.rf_af, 0);
	EXPECT_EQ(rnh_set_af_flags_and_pfe(b, &rec), 0);
	EXPECT_EQ(b->rnh_af, 2);
	EXPECT_EQ(rnh_set_af_flags_and_pfe(nullptr, &rec), EINVAL);
	a->rnh_kflags |= RNHKF_DELETED;
	b->rnh_kflags |= RNHKF_DELETED;
	rnh_detach(a);
	rnh_detach(b);
}

// A correction announces a next hop whose unit or family it changed, and
// only those.
TEST_F(FwdReplica, CorrectionsAnnounceWhatTheyChange)
{
	static int reports;
	reports = 0;
	rts_reporter_fn fn = [](void *, int ev, void *, uintptr_t, uintptr_t, uintptr_t) {
		reports += ev == 2;
		return 0;
	};
	rts_nhregister(0, fn, nullptr);
	// The unit's element first; a row without a family element gives one
	// element only.
	struct Row {
		const char *what;
		uint32_t uflags;
		bool with_af;
		uint8_t tlv_af;
		uint32_t tlv_ifl;
		int want;
	} rows[] = {
		{"the same unit, no family", 0, false, 0, 7, 0},
		{"another unit, no family", 0, false, 0, 9, 1},
		{"another family", 0, true, 28, 0, 1},
		{"own family replaced", 0x8, true, 28, 0, 1},
		{"own family again", 0x8, true, 2, 0, 0},
	};
	uint32_t idx = 5460;
	for (const Row &r : rows) {
		rnh_t *nh = made(idx++);
		ASSERT_NE(nh, nullptr);
		nh->rnh_af = 2;
		nh->rnh_ifl_index = 7;
		nh->rnh_uflags = r.uflags;
		struct rnh_req_tlv el[2] = {};
		el[0] = {RNH_TLV_IFL_INDEX, r.tlv_ifl, nullptr, 0};
		el[1] = {RNH_TLV_AF, r.tlv_af, nullptr, 0};
		reports = 0;
		EXPECT_EQ(fixup_nh_af_iflidx_and_pfe_idl(nh, el, r.with_af ? 2 : 1, RNH_TLV_AF,
							 RNH_TLV_IFL_INDEX, 0),
			  0)
			<< r.what;
		EXPECT_EQ(reports, r.want) << r.what;
		EXPECT_EQ(nh->rnh_af, r.with_af && r.tlv_af != 0 ? r.tlv_af : 2) << r.what;
		EXPECT_EQ((nh->rnh_kflags & RNHKF_AF_FIXED) != 0, r.with_af && r.tlv_af != 0) << r.what;
		nh->rnh_kflags |= RNHKF_DELETED;
		rnh_detach(nh);
	}
	rts_nhregister(1, fn, nullptr);
}

// A replica's patterns: adders that leave give their references back, a
// delete empties the pattern, a change without flags asks nothing, and
// the steps apply the master's family where the flags say.
TEST_F(FwdReplica, PatternsGiveBackReferencesAndStepsFollowTheFlags)
{
	rnh_t *nh = made(5470, RNHF_REFCNT);
	ASSERT_NE(nh, nullptr);
	ASSERT_EQ(update_nh_adders(nh, (1ull << 1) | (1ull << 2), 1), 0);
	EXPECT_EQ(nh->rnh_refcnt, 2u);
	// One in, two out: one reference given back.
	ASSERT_EQ(update_nh_adders(nh, 1ull << 3, 1), 0);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(rnh_get_pattern_from_idx(nh->rnh_adders_idx), 1ull << 3);
	nh->rnh_kflags |= RNHKF_ADDERS;
	EXPECT_EQ(rnh_dc_delete_processing(3, nh), 0);
	EXPECT_EQ(nh->rnh_adders_idx, 0) << "the delete leaves the empty pattern";
	EXPECT_EQ(nh->rnh_refcnt, 0u);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5470), nh) << "unreferenced: parked";
	// An equal empty pattern lets go of a reference-counted next hop only.
	rnh_t *owned = made(5471);
	ASSERT_NE(owned, nullptr);
	EXPECT_EQ(update_nh_adders(owned, 0, 1), 0);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5471), nullptr);
	// A change of a next hop with neither flag does nothing.
	EXPECT_EQ(rnh_dc_change_processing(owned, nullptr), 0);
	// With the family fixed, a change applies the master's family.
	owned->rnh_kflags |= RNHKF_AF_FIXED;
	owned->rnh_uflags = 0x8;
	owned->rnh_af = 2;
	struct rnh_req_tlv el = {RNH_TLV_AF, 28, nullptr, 0};
	struct rnh_req_tlvs tl = {0, 0, &el, 1};
	EXPECT_EQ(rnh_dc_change_processing(owned, &tl), 0);
	EXPECT_EQ(owned->rnh_af, 28);
	EXPECT_EQ(owned->rnh_pfe, 0) << "no engine of its own yet";
	// An add that brings no pattern sets no engine for a fixed family.
	rnh_t *fixed = made(5472);
	ASSERT_NE(fixed, nullptr);
	fixed->rnh_kflags |= RNHKF_AF_FIXED;
	EXPECT_EQ(rnh_dc_post_add_processing(3, fixed, &tl), 0);
	EXPECT_EQ(fixed->rnh_pfe, 0);
	for (rnh_t *x : {owned, fixed}) {
		x->rnh_kflags |= RNHKF_DELETED;
		rnh_detach(x);
	}
}

// Client 63 is the last adder bit.
TEST_F(FwdMaster, ClientSixtyThreeAddsAndDeletes)
{
	rnh_t *nh = made(0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(rnh_dc_post_add_processing(63, nh, nullptr), 0);
	EXPECT_TRUE(is_nh_adder(nh, 63));
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(rnh_dc_post_add_processing(63, nh, nullptr), EACCES);
	EXPECT_EQ(rnh_dc_post_add_processing(64, nh, nullptr), EINVAL);
	EXPECT_EQ(rnh_dc_delete_processing(63, nh), 0);
	EXPECT_FALSE(is_nh_adder(nh, 63));
	EXPECT_EQ(nh->rnh_refcnt, 0u);
	nh->rnh_kflags |= RNHKF_DELETED;
	rnh_detach(nh);
}

// The master's empty pattern again, for a next hop nobody holds, lets it go
// (parked until the master deletes it); a replica's delete of a next hop
// without adders is served only for reference-counted ones.
TEST_F(FwdReplica, EmptyPatternsAndDeletesWithoutAdders)
{
	rnh_t *nh = made(5400, RNHF_REFCNT);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(update_nh_adders(nh, 0, 1), 0);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5400), nh);

	rnh_t *owned = made(5401);
	EXPECT_EQ(rnh_dc_delete_processing(1, owned), EOPNOTSUPP);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5401), nullptr);
	rnh_t *counted = made(5402, RNHF_REFCNT);
	EXPECT_EQ(rnh_dc_delete_processing(1, counted), 0);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 5402), counted);
	owned->rnh_kflags |= RNHKF_DELETED;
	rnh_detach(owned);
}

// Inside the band the mark comes once the packets since the last one reach
// the random threshold scaled down by how deep the average is in the band:
// at 3000 of 2000-4000 (shift 14) the scale is floor(log2(1000 << 18)) = 27.
TEST_F(FwdMaster, HoldBandMarksAtTheScaledThreshold)
{
	// The thresholds come from arc4random, whose lock start-up makes.
	if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
		arc4_init(nullptr);
	struct rnh_rusage_rec *r = rnh_rusage[RNH_HOLD];
	ASSERT_NE(r, nullptr);
	r->ru_count = 3000;
	r->ru_red.red_avg = 3000;
	r->ru_red.red_count = -1;
	EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);  // the first in the band draws
	EXPECT_EQ(r->ru_red.red_count, 0);
	for (uint32_t threshold : {5u, 1u, 9u}) {
		r->ru_red.red_rand = threshold << 27 | 0x7ffffff;
		for (uint32_t i = 1; i < threshold; i++) {
			EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0) << threshold << " " << i;
			EXPECT_EQ(r->ru_red.red_count, (int32_t)i);
		}
		EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 1) << threshold;
		EXPECT_EQ(r->ru_red.red_count, 0);
	}
	// Leaving the band below forgets the run.
	r->ru_red.red_avg = 1000;
	EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
	EXPECT_EQ(r->ru_red.red_count, -1);
	r->ru_count = 0;
	r->ru_red.red_avg = 0;
}

namespace {

// A binding message as a daemon writes it, bytes placed by the offsets
// of its published layout (not the code's structure).
struct mbuf *binding_msg(uint8_t op, uint8_t af, uint32_t ifl, uint16_t table, uint32_t len = 36,
			 uint16_t hdrlen = 24, uint32_t seq = 77)
{
	uint8_t b[64] = {};
	// Bytes the reply must not repeat: the reserved word, the sender, the
	// spare byte and the padding.
	memset(b, 0x5a, 4);
	memset(b + 16, 0x5a, 4);
	b[22] = 0x5a;
	memset(b + 31, 0x5a, 3);
	b[4] = 104;
	b[5] = 30;
	b[6] = op;
	memcpy(b + 8, &len, 4);
	memcpy(b + 12, &seq, 4);
	memcpy(b + 20, &hdrlen, 2);
	memcpy(b + 24, &ifl, 4);
	memcpy(b + 28, &table, 2);
	b[30] = af;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m_append(m, (int)(len < sizeof b ? len : sizeof b), (caddr_t)b);
	return m;
}

} // namespace

// The binding message's refusals in the order they are checked, a get
// and a get-next answered with the 36-byte reply (type byte 1, version
// 104, header length 184, the request's sequence), and the errors of
// the binding itself passed back.
TEST_F(FwdMaster, BindingMessageRequestsAndReplies)
{
	struct rt_table_req r = table_req(2, 52, "bindmsg");
	rtb_t *t = nullptr;
	ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
	routecb_t cb{};
	auto run = [&](struct mbuf *m, struct mbuf **reply) {
		*reply = nullptr;
		int e = rts_ifrtbmproc(m, reply, &cb);
		if (*reply != m)   // the reply may reuse the request's buffer
			m_freem(m);
		return e;
	};
	static const struct {
		const char *what;
		uint8_t op, af;
		uint32_t len;
		uint16_t hdrlen, table;
		int error;
	} rows[] = {
	    {"header longer than the message", 1, 2, 36, 40, 52, EMSGSIZE},
	    {"header below 24 bytes", 1, 2, 36, 23, 52, EINVAL},
	    {"add answering as a get", 8, 2, 36, 24, 52, EOPNOTSUPP},
	    {"change answering as a get", 9, 2, 36, 24, 52, EOPNOTSUPP},
	    {"family 0", 1, 0, 36, 24, 52, ENOPROTOOPT},
	    {"family 76", 1, 76, 36, 24, 52, ENOPROTOOPT},
	    {"no such table", 1, 2, 36, 24, 99, EDESTADDRREQ},
	    {"get of an unbound interface", 4, 2, 36, 24, 0, ENOENT},
	    // Families 1 and 75 pass the message's check; the binding
	    // service answers for them.
	    {"family 1", 4, 1, 36, 24, 0, ENOENT},
	    {"family 75", 4, 75, 36, 24, 0, ENOENT},
	    {"shorter than the binding", 1, 2, 30, 24, 52, EMSGSIZE},
	    {"header as long as the message", 1, 2, 36, 36, 52, 0},
	    {"bind", 1, 2, 36, 24, 52, 0},
	};
	for (const auto &row : rows) {
		struct mbuf *reply;
		EXPECT_EQ(run(binding_msg(row.op, row.af, 1, row.table, row.len, row.hdrlen), &reply),
			  row.error)
		    << row.what;
		EXPECT_EQ(reply, nullptr) << row.what;
	}
	EXPECT_EQ(cb.rtm_type, 0) << "the request context is left";
	for (uint8_t op : {4, 5}) {
		struct mbuf *reply;
		ASSERT_EQ(run(binding_msg(op, 2, op == 4 ? 1 : 0, 0), &reply), -1) << int(op);
		ASSERT_NE(reply, nullptr);
		ASSERT_EQ(m_length(reply, nullptr), 36u);
		uint8_t b[36];
		m_copydata(reply, 0, 36, (caddr_t)b);
		m_freem(reply);
		uint32_t seq, ifl;
		uint16_t hdrlen, table;
		memcpy(&seq, b + 12, 4);
		memcpy(&hdrlen, b + 20, 2);
		memcpy(&ifl, b + 24, 4);
		memcpy(&table, b + 28, 2);
		EXPECT_EQ(b[4], 104) << int(op);
		EXPECT_EQ(b[5], 1) << int(op);
		EXPECT_EQ(b[6], op);
		EXPECT_EQ(b[7], 0);
		EXPECT_EQ(seq, 77u);
		EXPECT_EQ(hdrlen, 184);
		EXPECT_EQ(ifl, 1u);
		EXPECT_EQ(table, 52);
		EXPECT_EQ(b[30], 2);
		for (int i : {0, 1, 2, 3, 16, 17, 18, 19, 22, 23, 31, 32, 33})
			EXPECT_EQ(b[i], 0) << "byte " << i;
	}
	struct mbuf *reply;
	EXPECT_EQ(run(binding_msg(3, 2, 1, 0), &reply), 0);
	EXPECT_EQ(reply, nullptr);
	EXPECT_EQ(run(binding_msg(4, 2, 1, 0), &reply), ENOENT);
	EXPECT_EQ(rt_table_request(3, &r, nullptr, nullptr), 0);
}
