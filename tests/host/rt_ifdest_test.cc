// Interface-destination requests on an Ethernet unit's IPv4 family with
// two subnets (one of two addresses): gets and get-nexts by destination
// prefix, the lookups' errors, and marking a destination down and up again
// with the interface routes below it and the address group's flags.

#include "inet_unit_fixture.h"
#include "net/route/rt_ifdest.h"
#include "netrtsock/if/rtsock_if.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t IFX = 710;
const uint8_t A1[4] = {192, 0, 2, 2}, A2[4] = {192, 0, 2, 3}, N1[4] = {192, 0, 2, 0};
const uint8_t B1[4] = {198, 51, 100, 1}, N2[4] = {198, 51, 100, 0};
const uint8_t HOSTRT[4] = {192, 0, 2, 77};

struct IfDest : inetunit::Unit {
	rtentry_t *below = nullptr;

	void SetUp() override
	{
		make_unit(IFX);
		ASSERT_EQ(add(A1, N1), 0);
		ASSERT_EQ(add(A2, N1), 0);
		ASSERT_EQ(add(B1, N2), 0);
		// an interface route of the unit inside the first subnet
		ifa_t *a = addr(A1);
		ASSERT_NE(a, nullptr);
		below = rt_add(rtb(), 32, HOSTRT, 0, 9, IFX, 0, a->ifa_dest_nh, nullptr);
		ASSERT_NE(below, nullptr);
	}
	void TearDown() override
	{
		if (below != nullptr)
			rt_delete(rtb(), below);
		inetunit::Unit::TearDown();
	}
	int req(int op, const uint8_t *prefix, uint16_t plen, ifa_t **out, int down = 0,
		uint32_t ifx = IFX, int af = 2)
	{
		return rt_ifdest_request(op, ifx, 0, 0, nullptr, 0, af, down, plen, prefix, out);
	}
};

TEST_F(IfDest, GetsByDestinationAndErrors)
{
	ifa_t *head1 = addr(A1)->ifa_run_head, *head2 = addr(B1)->ifa_run_head;
	ASSERT_EQ(addr(A2)->ifa_run_head, head1);
	ASSERT_NE(head1, head2);
	ifa_t *first = iff->iff_ifas;
	ifa_t *other = first->ifa_run_head == head1 ? head2 : head1;
	const uint8_t *first_net = first->ifa_run_head == head1 ? N1 : N2;
	const uint8_t *other_net = first_net == N1 ? N2 : N1;
	const uint8_t ABSENT[4] = {203, 0, 113, 0};
	struct Row {
		const char *what;
		int op;
		const uint8_t *prefix;
		uint16_t plen;
		uint32_t ifx;
		int af;
		int err;
		ifa_t *out;
	} rows[] = {
	    {"get the first subnet", 4, N1, 24, IFX, 2, 0, head1},
	    {"get the second subnet", 4, N2, 24, IFX, 2, 0, head2},
	    {"next after the first listed group", 5, first_net, 24, IFX, 2, 0, other},
	    {"nothing after the last group", 5, other_net, 24, IFX, 2, ENOENT, nullptr},
	    {"a length the route lacks", 4, N1, 23, IFX, 2, ENOENT, nullptr},
	    {"an absent prefix", 4, ABSENT, 24, IFX, 2, ENOENT, nullptr},
	    {"the family's first address", 5, nullptr, 0, IFX, 2, 0, first},
	    {"no prefix but a get", 4, nullptr, 0, IFX, 2, EINVAL, nullptr},
	    {"an unknown op", 3, N1, 24, IFX, 2, EOPNOTSUPP, nullptr},
	    {"family 0", 4, N1, 24, IFX, 0, EINVAL, nullptr},
	    {"family 76", 4, N1, 24, IFX, 76, EINVAL, nullptr},
	    {"a family the unit lacks", 4, N1, 24, IFX, 24, 47, nullptr},
	    {"an unknown unit", 4, N1, 24, IFX + 1, 2, 47, nullptr},
	    {"no unit at all", 4, N1, 24, 0, 2, 47, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifa_t *out = (ifa_t *)1;
		EXPECT_EQ(req(r.op, r.prefix, r.plen, &out, 0, r.ifx, r.af), r.err);
		EXPECT_EQ(out, r.out);
	}
	// A device index that names no device.
	ifa_t *out = nullptr;
	EXPECT_EQ(rt_ifdest_request(4, 0, 999, 0, nullptr, 0, 2, 0, 24, N1, &out), ENOENT);
}

int dest_reports;
ifa_t *dest_reported;
int count_dest(void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	EXPECT_EQ(event, 2);
	dest_reports++;
	dest_reported = (ifa_t *)obj;
	return 0;
}

TEST_F(IfDest, DownAndUpFollowTheRoutesAndTheGroup)
{
	// Each state set is announced once to destination listeners, by the
	// request itself; reads are not.
	dest_reports = 0;
	ASSERT_EQ(rts_ifdest_register(0, count_dest, nullptr), 1);
	struct Unreg {
		~Unreg() { rts_ifdest_register(1, count_dest, nullptr); }
	} unreg;
	rtentry_t *sub = addr(A1)->ifa_dest_nh->rnh_rt, *sub2 = addr(B1)->ifa_dest_nh->rnh_rt;
	ASSERT_EQ(sub->rt_type, RTT_IF);
	ASSERT_EQ(below->rt_type, 9);
	ASSERT_EQ(req(2, N1, 24, nullptr, 1), 0);
	EXPECT_EQ(sub->rt_type, RTT_IF_DOWN);
	EXPECT_EQ(below->rt_type, 12);
	EXPECT_TRUE(addr(A1)->ifa_flags & IFA_F_DEST_DOWN);
	EXPECT_TRUE(addr(A2)->ifa_flags & IFA_F_DEST_DOWN);
	EXPECT_FALSE(addr(B1)->ifa_flags & IFA_F_DEST_DOWN);
	EXPECT_EQ(sub2->rt_type, RTT_IF);
	EXPECT_EQ(dest_reports, 1);
	EXPECT_EQ(dest_reported, addr(A1)->ifa_run_head);
	ifa_t *got = nullptr;
	ASSERT_EQ(req(4, N1, 24, &got, 0), 0);
	EXPECT_EQ(dest_reports, 1);
	ASSERT_EQ(req(2, N1, 24, nullptr, 0), 0);
	EXPECT_EQ(dest_reports, 2);
	EXPECT_EQ(sub->rt_type, RTT_IF);
	EXPECT_EQ(below->rt_type, 9);
	EXPECT_FALSE(addr(A1)->ifa_flags & IFA_F_DEST_DOWN);
	EXPECT_FALSE(addr(A2)->ifa_flags & IFA_F_DEST_DOWN);
	// A unit with flag 0x10 keeps the routes below as they are.
	ifl.ifl_flags |= 0x10;
	ASSERT_EQ(req(2, N1, 24, nullptr, 1), 0);
	EXPECT_EQ(sub->rt_type, RTT_IF_DOWN);
	EXPECT_EQ(below->rt_type, 9);
	ASSERT_EQ(req(2, N1, 24, nullptr, 0), 0);
	ifl.ifl_flags &= ~0x10u;
	EXPECT_EQ(sub->rt_type, RTT_IF);
}

} // namespace
