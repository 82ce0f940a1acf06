// Walks over next hops: the index-order walk, the traversal's control
// codes on a next hop without members, forwarding resolution limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_indr.h"
#include "rnh_fixture.h"

namespace {

struct RnhWalk : rnhfix::State {};

TEST_F(RnhWalk, IndexOrderWalkStopsAtTheFirstAnswer)
{
	std::vector<uint32_t> seen;
	auto collect = [](void *arg, rnh_t *nh) {
		((std::vector<uint32_t> *)arg)->push_back(nh->rnh_index);
		return 0;
	};
	EXPECT_EQ(rnh_walk(collect, NHID_RANGE_ANY, &seen), 0);
	// Three tables of eight permanent and one table next hop each.
	ASSERT_GE(seen.size(), 27u);
	EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
	int calls = 0;
	auto third = [](void *arg, rnh_t *) { return ++*(int *)arg == 3 ? 77 : 0; };
	EXPECT_EQ(rnh_walk(third, NHID_RANGE_ANY, &calls), 77);
	EXPECT_EQ(calls, 3);
	calls = 0;
	EXPECT_EQ(rnh_walk(third, NHID_RANGE_CHASSIS_LOCAL, &calls), 0);
	EXPECT_EQ(calls, 0);
}

TEST_F(RnhWalk, TraversalControlCodes)
{
	rnh_t *nh = rt_table_get(2, 0)->rtb_discard_nh;
	static int posts;
	auto post = [](rnh_t *, rnh_t *, void *) { return ++posts, 9; };
	struct Row {
		int pre;
		int want;
		int posts;
	} rows[] = {{0, 9, 1}, {1, 1, 0}, {2, 0, 0}, {3, 9, 1}, {4, 4, 0}};
	for (const Row &r : rows) {
		posts = 0;
		int code = r.pre;
		auto pre = [](rnh_t *, rnh_t *, void *acc) { return *(int *)acc; };
		EXPECT_EQ(rnh_traversal(nh, nullptr, &code, pre, post), r.want) << r.pre;
		EXPECT_EQ(posts, r.posts) << r.pre;
	}
	EXPECT_EQ(rnh_traverse(nullptr, &posts, [](rnh_t *, void *) { return 0; }), EINVAL);
	rnh_t *words[5] = {nullptr, nullptr, nullptr, nullptr, nh};
	EXPECT_EQ(rnh_traverse(nh, words, rnh_traverse_dup_check), EINVAL);
	words[4] = nullptr;
	EXPECT_EQ(rnh_traverse(nh, words, rnh_traverse_dup_check), 0);
}

// Skipping a subtree with its post-callback gives 0 when there is none.
TEST_F(RnhWalk, SkipWithPostAndNoPostCallback)
{
	rnh_t *nh = rt_table_get(2, 0)->rtb_discard_nh;
	int code = 3;
	auto pre = [](rnh_t *, rnh_t *, void *acc) { return *(int *)acc; };
	EXPECT_EQ(rnh_traversal(nh, nullptr, &code, pre, nullptr), 0);
	code = 0;
	EXPECT_EQ(rnh_traversal(nh, nullptr, &code, pre, nullptr), 0);
}

// The container address-destination request is a replica's only.
TEST_F(RnhWalk, ContainerAddressDestinationRequestOnAReplicaOnly)
{
	EXPECT_THROW(rnh_cont_ifa_dest_req(1, 2, 3), fake::Panic);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(rnh_cont_ifa_dest_req(1, 2, 3), 0);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
}

TEST_F(RnhWalk, ForwardingNextHop)
{
	rnh_t uni{};
	uni.rnh_type = RNH_UNICAST;
	EXPECT_EQ(rnh_get_forwarding_nh(&uni, 0), &uni);
	EXPECT_EQ(rnh_get_forwarding_nh(&uni, 6), nullptr);
	EXPECT_EQ(rnh_get_forwarding_nh(rt_table_get(2, 0)->rtb_discard_nh, 0), nullptr);
	// An indirect next hop forwards through its target, none without one.
	struct rnhindr indr{};
	indr.rnhi_common.rnh_type = RNH_INDIRECT;
	EXPECT_EQ(rnh_get_forwarding_nh(&indr.rnhi_common, 0), nullptr);
	indr.rnhi_nhs = &uni;
	EXPECT_EQ(rnh_get_forwarding_nh(&indr.rnhi_common, 0), &uni);

	// At most four steps: four indirect hops reach the unicast next hop,
	// five do not.
	struct rnhindr chain[5]{};
	for (int i = 0; i < 5; i++) {
		chain[i].rnhi_common.rnh_type = RNH_INDIRECT;
		chain[i].rnhi_nhs = i == 4 ? &uni : &chain[i + 1].rnhi_common;
	}
	EXPECT_EQ(rnh_get_forwarding_nh(&chain[1].rnhi_common, 0), &uni);
	EXPECT_EQ(rnh_get_forwarding_nh(&chain[0].rnhi_common, 0), nullptr);
}

} // namespace
