// Hardware tokens of Ethernet units and their addresses: a unit takes one
// with its first layer-3 family and gives it back with its last (or when
// the family could not be made); a family's addresses take one on their
// next hop when the family's token flag turns on, and give it back when
// it turns off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inet_unit_fixture.h"
#include "net/nexthop/rnh.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t IFX = 731;
const uint8_t A1[4] = {192, 0, 2, 2}, N1[4] = {192, 0, 2, 0};
const uint8_t B1[4] = {198, 51, 100, 1}, N2[4] = {198, 51, 100, 0};

std::vector<std::string> calls;
int alloc_error, skip_unit;
uint32_t next_token = 77;

int unit_skip(struct ifl *) { return skip_unit; }
int unit_alloc(struct ifl *, uint32_t *t)
{
	calls.push_back("alloc");
	if (alloc_error != 0)
		return alloc_error;
	*t = next_token;
	return 0;
}
int unit_release(struct ifl *, uint32_t t)
{
	calls.push_back("release " + std::to_string(t));
	return 0;
}
int addr_alloc(struct ifa *, rnh_t *, uint32_t *t)
{
	calls.push_back("addr alloc");
	*t = 0x5150;
	return 0;
}
void addr_release(struct ifa *, rnh_t *nh, int op)
{
	calls.push_back("addr release " + std::to_string(op));
	nh->rnh_hw_id = 0;
}

struct HwToken : inetunit::Unit {
	struct hw_token_procs procs = {};
	ifd_t dev2{};
	ifl_t bare{};

	void SetUp() override
	{
		make_unit(IFX);
		procs.ifl_skip = unit_skip;
		procs.ifl_alloc = unit_alloc;
		procs.ifl_release = unit_release;
		procs.ifa_alloc = addr_alloc;
		procs.ifa_release = addr_release;
		calls.clear();
		alloc_error = skip_unit = 0;
		strcpy(dev2.ifd_name, "fxp1");
		dev2.ifd_media.ifm_mtu = 1514;
		dev2.ifd_media.ifm_hdrlen = 14;
		bare.ifl_dev = &dev2;
		bare.ifl_mtu = 1514;
		bare.ifl_index = IFX + 1;
	}
	void TearDown() override
	{
		hw_token_procs = nullptr;
		inetunit::Unit::TearDown();
	}
};

// Families 2 and 54 on a unit without one: only the layer-3 family takes
// the unit's token, and its delete gives that token back.
TEST_F(HwToken, UnitTokenFollowsTheLayerThreeFamilies)
{
	hw_token_procs = &procs;
	struct ether_iff_req mreq = {};
	mreq.fr_af = 54;
	iff_t *m = nullptr;
	ASSERT_EQ(ether_iffconfig(&bare, nullptr, 1, &mreq, &m, nullptr), 0);
	EXPECT_TRUE(calls.empty()) << "not a layer-3 family";
	// A layer-3 family this device cannot carry: the token taken for it
	// goes back with the failure.
	mreq.fr_af = 28;
	iff_t *none = nullptr;
	EXPECT_EQ(ether_iffconfig(&bare, nullptr, 1, &mreq, &none, nullptr), EPFNOSUPPORT);
	EXPECT_EQ(calls, (std::vector<std::string>{"alloc", "release 77"}));
	EXPECT_EQ(bare.ifl_channel, 0xffffffffu);
	calls.clear();
	// The allocation's error comes back and no family is made.
	alloc_error = ENOSPC;
	struct in_ether_iff_req ireq{};
	ireq.ir_base.fr_af = 2;
	iff_t *f = nullptr;
	EXPECT_EQ(ether_iffconfig(&bare, nullptr, 1, &ireq, &f, nullptr), ENOSPC);
	EXPECT_EQ(iff_find(&bare, 2), nullptr);
	alloc_error = 0;
	calls.clear();
	ASSERT_EQ(ether_iffconfig(&bare, nullptr, 1, &ireq, &f, nullptr), 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"alloc"}));
	EXPECT_EQ(bare.ifl_channel, 77u);
	// The non-layer-3 family leaving keeps the token.
	calls.clear();
	ASSERT_EQ(ether_iffconfig(&bare, m, 3, &mreq, &m, nullptr), 0);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(bare.ifl_channel, 77u);
	ASSERT_EQ(ether_iffconfig(&bare, f, 3, &ireq, &f, nullptr), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"release 77"}));
	EXPECT_EQ(bare.ifl_channel, 0xffffffffu);
	EXPECT_EQ(iff_find(&bare, 2), nullptr);
}

// A unit the module skips, or no table at all: no token calls.
TEST_F(HwToken, SkippedUnitsAndNoTable)
{
	struct in_ether_iff_req ireq{};
	ireq.ir_base.fr_af = 2;
	for (int table = 0; table < 2; table++) {
		SCOPED_TRACE(table);
		hw_token_procs = table ? &procs : nullptr;
		skip_unit = table;
		bare.ifl_channel = 5;
		iff_t *f = nullptr;
		ASSERT_EQ(ether_iffconfig(&bare, nullptr, 1, &ireq, &f, nullptr), 0);
		ASSERT_EQ(ether_iffconfig(&bare, f, 3, &ireq, &f, nullptr), 0);
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(bare.ifl_channel, 5u);
	}
}

// The family's token flag (second flag word 0x400000) turning on gives
// each address's next hop a token; turning off releases it; a change that
// leaves the flag alone calls nothing.
TEST_F(HwToken, AddressTokensFollowTheFamilyFlag)
{
	ASSERT_EQ(add(A1, N1), 0);
	ASSERT_EQ(add(B1, N2), 0);
	std::vector<rnh_t *> nhs;
	for (ifa_t *a = iff->iff_ifas; a != nullptr; a = a->ifa_next)
		if (a->ifa_dest_nh != nullptr)
			nhs.push_back(a->ifa_dest_nh);
	ASSERT_EQ(nhs.size(), 2u);
	hw_token_procs = &procs;
	struct in_ether_iff_req ireq{};
	ireq.ir_base.fr_af = 2;
	ireq.ir_base.fr_flags = (uint32_t)iff->iff_flags;
	ireq.ir_base.fr_flags2 = (uint32_t)(iff->iff_flags >> 32) | IFF_F2_HW_TOKEN;
	iff_t *out = iff;
	ASSERT_EQ(ether_iffconfig(&ifl, iff, 2, &ireq, &out, nullptr), 0);
	ASSERT_NE(iff->iff_flags >> 32 & IFF_F2_HW_TOKEN, 0u);
	EXPECT_EQ(calls, (std::vector<std::string>{"addr alloc", "addr alloc"}));
	for (rnh_t *nh : nhs)
		EXPECT_EQ(nh->rnh_hw_id, 0x5150u);
	calls.clear();
	ASSERT_EQ(ether_iffconfig(&ifl, iff, 2, &ireq, &out, nullptr), 0);
	EXPECT_TRUE(calls.empty()) << "flag unchanged";
	ireq.ir_base.fr_flags2 &= ~IFF_F2_HW_TOKEN;
	ASSERT_EQ(ether_iffconfig(&ifl, iff, 2, &ireq, &out, nullptr), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"addr release 2", "addr release 2"}));
	for (rnh_t *nh : nhs)
		EXPECT_EQ(nh->rnh_hw_id, 0u);
}

} // namespace
