// Forwarding-engine device hooks: the token used list released in the
// order tokens were recorded backwards, per index, with the tag rule; the
// multicast next hops held back from the engines; the aggregate knob.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "net/nexthop/rnh_indr.h"
#include "netpfe/pfe_device.h"
#include "sys/hbtree.h"

namespace {

// The release hook takes no context argument, so its calls are collected in this global as (index,
// token, valid_tag); it outlives each test, hence the clear in SetUp.
std::vector<std::tuple<uint32_t, uint32_t, int>> released;

void record_release(uint32_t index, uint32_t token, int valid_tag)
{
	released.emplace_back(index, token, valid_tag);
}

struct PfeTokens : ::testing::Test {
	struct hw_token_procs procs{};
	struct hw_token_procs *saved = nullptr;
	void SetUp() override
	{
		released.clear();
		// hw_token_procs is both a struct tag and a global pointer. The pointer must be put back
		// in TearDown, because procs dies with the fixture.
		saved = hw_token_procs;
		procs.index_release = record_release;
		hw_token_procs = &procs;
	}
	void TearDown() override
	{
		hw_token_procs = saved;
		// The list is global too, so a test has to clean up every index it adds.
		EXPECT_EQ(rnh_token_hbt_list, nullptr) << "a used list outlived its case";
	}
	// Callers reuse one rnh_t for several adds, so the expected releases hold only if index and
	// token are taken at the call, not read later through nh.
	static void add(rnh_t *nh, uint32_t index, uint32_t token)
	{
		nh->rnh_index = index;
		nh->rnh_hw_id = token;
		EXPECT_EQ(es_rnh_token_usedlist_add(nh), 0);
	}
};

TEST_F(PfeTokens, CleanupReleasesNewestFirstAndOnlyThatIndex)
{
	rnh_t nh{};
	add(&nh, 100, 7);
	add(&nh, 100, 9);
	add(&nh, 5, 11);
	// 0xfffffff0 - 5 is 0xffffffeb, which is -21 as a signed int and would order this index below
	// 5.
	add(&nh, 0xfffffff0u, 12); // far from 5: a raw difference wraps
	EXPECT_GT(hbt_validate(rnh_token_hbt_list), 0);
	es_rnh_token_usedlist_cleanup(100);
	using R = std::tuple<uint32_t, uint32_t, int>;
	EXPECT_EQ(released, (std::vector<R>{R{100, 9, 0}, R{100, 7, 0}}));
	released.clear();
	es_rnh_token_usedlist_cleanup(100); // no record any more
	// Index 6 was never added, though its neighbour 5 is still recorded.
	es_rnh_token_usedlist_cleanup(6);
	EXPECT_TRUE(released.empty());
	es_rnh_token_usedlist_cleanup(0xfffffff0u);
	es_rnh_token_usedlist_cleanup(5);
	EXPECT_EQ(released, (std::vector<R>{R{0xfffffff0u, 12, 0}, R{5, 11, 0}}));
}

TEST_F(PfeTokens, TagKindDecidesTheValidTagFlag)
{
	struct Row {
		uint8_t kind;
		// 13 and 14 sit on either side of the upper limit, 1 and 0 on either side of the lower.
		int valid;
	} rows[] = {{1, 1}, {13, 1}, {14, 0}, {0, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.kind);
		released.clear();
		struct rnh_tagged t{};
		t.common.rnh_kflags = RNHKF_IS_TAG;
		t.rnh_tag.rt_kind = r.kind;
		add(&t.common, 40, 3);
		es_rnh_token_usedlist_cleanup(40);
		// Stops here on an empty vector, before released[0] is read.
		ASSERT_EQ(released.size(), 1u);
		EXPECT_EQ(std::get<2>(released[0]), r.valid);
	}
	// An untagged next hop's byte there is not a tag.
	released.clear();
	struct rnh_tagged u{};
	// Kind 5 lies inside the valid range, so the expected 0 comes from the clear RNHKF_IS_TAG.
	u.rnh_tag.rt_kind = 5;
	add(&u.common, 41, 4);
	es_rnh_token_usedlist_cleanup(41);
	ASSERT_EQ(released.size(), 1u);
	EXPECT_EQ(std::get<2>(released[0]), 0);
}

TEST(PfeDevice, MulticastNextHopsHeldBack)
{
	rnh_t multirt{}, ucast{};
	multirt.rnh_type = RNH_MULTIRT;
	ucast.rnh_type = RNH_UNICAST;
	// The first two rows stop; the next three each change one condition of the first (kflags, af,
	// type of the forwarding next hop) and pass.
	struct Row {
		uint8_t type, af;
		rnh_t *fwd;
		uint32_t kflags;
		int stop;
	} rows[] = {
	    {RNH_INDIRECT, 2, &multirt, 0, 1},
	    {RNH_INDIRECT, 28, &multirt, 0, 1},
	    {RNH_INDIRECT, 2, &multirt, 0x20000, 0},
	    {RNH_INDIRECT, 3, &multirt, 0, 0},
	    {RNH_INDIRECT, 2, &ucast, 0, 0},
	    {RNH_UNICAST, 2, nullptr, 0, 0},
	};
	for (const Row &r : rows) {
		struct rnhindr x{};
		x.rnhi_common.rnh_type = r.type;
		x.rnhi_common.rnh_af = r.af;
		x.rnhi_common.rnh_kflags = r.kflags;
		x.rnhi_nhs = r.fwd;
		EXPECT_EQ(es_stop_snd_l3mc_nh_to_pfe(&x.rnhi_common), r.stop)
			<< "type " << (int)r.type << " af " << (int)r.af << " kflags " << r.kflags;
	}
}

TEST(PfeDevice, AggregateKnobRoundTrip)
{
	// Starts nonzero so that the get must really store the 0.
	uint32_t v = 0xdead;
	if_pfe_zilk_10g_ae_lb_knob_get(&v);
	EXPECT_EQ(v, 0u);
	const uint32_t on = 1;
	if_pfe_zilk_10g_ae_lb_knob_set(&on);
	if_pfe_zilk_10g_ae_lb_knob_get(&v);
	EXPECT_EQ(v, 1u);
	// Also returns the global knob to 0 for later tests.
	const uint32_t off = 0;
	if_pfe_zilk_10g_ae_lb_knob_set(&off);
	EXPECT_EQ(zilk_10g_ae_lb, 0u);
}

} // namespace
