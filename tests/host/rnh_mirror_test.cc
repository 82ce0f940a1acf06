// Mirror next hops: without a family the ifl index names the target (also
// after a change back to none), the family's next-hop list holds the ones
// with a family and tells them when it goes, kind 29's destination with
// its address bound, and the request rules.

#include <gtest/gtest.h>

#include "idl/idl_gen.h"
#include "net/if/if_local.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_mirror.h"
#include "net/nexthop/rnh_request.h"
#include "rnh_fixture.h"
#include "sys/libkern.h"
#include "sys/socket.h"

namespace {

struct RnhMirror : rnhfix::State {
	iff_t *fam0 = nullptr, *fam1 = nullptr;
	rnh_limd_info dest{};
	sockaddr_idl addr1{}, addr2{};
	uint8_t sa1[20] = {}, sa2[20] = {};
	void SetUp() override
	{
		rnhfix::State::SetUp();
		fam0 = iff_find(local_ifl_find(0), 2);
		fam1 = iff_find(local_ifl_find(1), 2);
		ASSERT_NE(fam0, nullptr);
		ASSERT_NE(fam1, nullptr);
		sa1[0] = 8, sa1[1] = 2, sa1[4] = 10, sa1[7] = 1;
		sa2[0] = 8, sa2[1] = 2, sa2[4] = 10, sa2[7] = 2;
		addr1.sa = (struct sockaddr *)sa1;
		addr2.sa = (struct sockaddr *)sa2;
		for (int i = 0; i < 8; i++)
			dest.limd_octets[i] = (uint8_t)(0xa0 + i);
		dest.limd_val16a = 0x1234;
		dest.limd_val16b = 0x5678;
		dest.limd_val8a = 7;
		dest.limd_af = 28;
		dest.limd_addr1 = {&addr1, 1};
		dest.limd_addr2 = {&addr2, 1};
		dest.limd_val8b = 9;
	}
	struct rnh_req req(uint32_t op, uint8_t kind, uint8_t af, uint32_t ifl_index)
	{
		struct rnh_req r{};
		r.rnh_req_op = op;
		r.rnh_req_type = kind;
		r.rnh_req_af = af;
		r.rnh_req_ifl_index = ifl_index;
		r.rnh_req_val1 = 77;
		if (kind == RNH_LIMD)
			r.rnh_req_members = &dest;
		return r;
	}
	// On the family's list: the list exists and the next hop is linked
	// into one.
	static bool on_list(const iff_t *iff, const rnh_t *nh)
	{
		return rnh_iff_find_list(iff->iff_ifl->ifl_index, iff->iff_af) != nullptr &&
		       nh->rnh_iff == iff && ((const struct rnh_li *)nh)->rli_link.ril_prevp != nullptr;
	}
	static int count_kind(void *arg, rnh_t *nh)
	{
		if (nh->rnh_type == RNH_LIMD)
			++*(int *)arg;
		return 0;
	}
	int mirrors()
	{
		int n = 0;
		rnh_walk(count_kind, NHID_RANGE_REGULAR, &n);
		return n;
	}
	uint32_t ifl0() { return fam0->iff_ifl->ifl_index; }
	uint32_t ifl1() { return fam1->iff_ifl->ifl_index; }
};

TEST_F(RnhMirror, WithoutAFamilyTheIflIndexNamesTheTarget)
{
	struct rnh_req r = req(RNH_REQ_ADD, RNH_LI, 0, 4711);
	r.rnh_req_uflags = 0x2000 | 0x10;
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_li_request(&r, nullptr, &nh), 0);
	ASSERT_NE(nh, nullptr);
	EXPECT_EQ(nh->rnh_type, RNH_LI);
	EXPECT_EQ(nh->rnh_uflags, 0x2000u) << "only the request's flag 0x2000 is taken";
	EXPECT_EQ(nh->rnh_val1, 77u);
	EXPECT_EQ(nh->rnh_iff, nullptr);
	EXPECT_EQ(nh->rnh_ifl_index, 4711u);
	EXPECT_EQ(nh->rnh_refcnt, 1u);
	EXPECT_EQ(nh->rnh_kflags, (uint32_t)RNHKF_ADDERS);
	EXPECT_EQ(nh->rnh_output, ifoutput_discard);
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_LI) << "attached and announced";
	EXPECT_NE(nh->rnh_gen, 0u);

	// Family 51 on a change means none: the new index is kept, announced.
	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE, RNH_LI, RNH_LI_NO_IFF_AF, 4712);
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_ifl_index, 4712u);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_LI);

	// To a family and back to none: the list takes it, lets it go, and the
	// index names the target again.
	r = req(RNH_REQ_CHANGE, RNH_LI, 2, ifl0());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_iff, fam0);
	EXPECT_TRUE(on_list(fam0, nh));
	r = req(RNH_REQ_CHANGE, RNH_LI, 2, ifl1());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_iff, fam1);
	EXPECT_EQ(rnh_iff_find_list(ifl0(), 2), nullptr) << "left on the old family's list";
	EXPECT_TRUE(on_list(fam1, nh));
	r = req(RNH_REQ_CHANGE, RNH_LI, RNH_LI_NO_IFF_AF, 99);
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_iff, nullptr);
	EXPECT_EQ(nh->rnh_ifl_index, 99u);
	EXPECT_EQ(rnh_iff_find_list(ifl1(), 2), nullptr);

	uint32_t index = nh->rnh_index;
	r = req(RNH_REQ_DELETE, RNH_LI, 0, 0);
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
}

TEST_F(RnhMirror, RequestRules)
{
	struct Row {
		const char *what;
		uint32_t op;
		uint8_t kind, af;
		int want;
	} rows[] = {
	    {"add with family 51", RNH_REQ_ADD, RNH_LI, RNH_LI_NO_IFF_AF, ENOENT},
	    {"add with family 76", RNH_REQ_ADD, RNH_LI2, 76, ENOENT},
	    {"add of 29 without a family", RNH_REQ_ADD, RNH_LIMD, 0, ENOENT},
	    {"change without a next hop", RNH_REQ_CHANGE, RNH_LI, 2, 0},
	    {"delete without a next hop", RNH_REQ_DELETE, RNH_LI, 2, EINVAL},
	    {"op 4", RNH_REQ_GET, RNH_LI, 2, EOPNOTSUPP},
	};
	for (const Row &w : rows) {
		struct rnh_req r = req(w.op, w.kind, w.af, ifl0());
		rnh_t *nh = nullptr;
		EXPECT_EQ(rnh_li_request(&r, nullptr, &nh), w.want) << w.what;
		EXPECT_EQ(nh, nullptr) << w.what;
	}
	// A change to family 0 finds no family.
	struct rnh_req r = req(RNH_REQ_ADD, RNH_LI, 2, ifl0());
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_li_request(&r, nullptr, &nh), 0);
	r = req(RNH_REQ_CHANGE, RNH_LI, 0, ifl0());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), ENOENT);
	EXPECT_EQ(nh->rnh_iff, fam0);
	r = req(RNH_REQ_DELETE, RNH_LI, 0, 0);
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(rnh_iff_find_list(ifl0(), 2), nullptr) << "freed off its family's list";

	// The family list refuses a next hop without a family or without a
	// unit, and says so.
	struct rnh_li lone {};
	lone.rli_common.rnh_index = 4242;
	fake::console.clear();
	EXPECT_EQ(rnh_iff_add_nh(&lone.rli_common), EINVAL);
	EXPECT_NE(fake::console.find("rnh_iff_add_nh: no IFF for 4242\r\n"), std::string::npos)
	    << fake::console;
	iff_t unitless{};
	unitless.iff_af = 2;
	lone.rli_common.rnh_iff = &unitless;
	fake::console.clear();
	EXPECT_EQ(rnh_iff_add_nh(&lone.rli_common), EINVAL);
	EXPECT_NE(fake::console.find("rnh_iff_add_nh: no IFL for 4242 \r\n"), std::string::npos)
	    << fake::console;
}

TEST_F(RnhMirror, DestinationAndItsAddressBound)
{
	struct rnh_req r = req(RNH_REQ_ADD, RNH_LIMD, 2, ifl0());
	rnh_t *nh = nullptr;
	ASSERT_EQ(rnh_li_request(&r, nullptr, &nh), 0);
	auto *m = (struct rnh_limd *)nh;
	EXPECT_EQ(m->rlm_af, 2) << "the request's family on an add";
	EXPECT_EQ(m->rlm_byte_a, 7);
	EXPECT_EQ(m->rlm_val1, 0x1234);
	EXPECT_EQ(m->rlm_val2, 0x5678);
	EXPECT_EQ(m->rlm_byte_c, 9);
	EXPECT_EQ(memcmp(m->rlm_octets, dest.limd_octets, 8), 0);
	EXPECT_EQ(memcmp(m->rlm_addr1, sa1, 8), 0);
	EXPECT_EQ(memcmp(m->rlm_addr2, sa2, 8), 0);
	EXPECT_TRUE(on_list(fam0, nh));

	// An address of 16 bytes is whole; a shorter one after it leaves no
	// trace of it; a missing one is no error.
	for (int i = 0; i < 16; i++)
		sa1[i] = (uint8_t)(0x30 + i);
	sa1[0] = 16;
	r = req(RNH_REQ_CHANGE, RNH_LIMD, 2, ifl0());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(memcmp(m->rlm_addr1, sa1, 16), 0);
	sa1[0] = 4;
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	const uint8_t four[16] = {4, 0x31, 0x32, 0x33};
	EXPECT_EQ(memcmp(m->rlm_addr1, four, 16), 0);
	dest.limd_addr1 = {nullptr, 0};
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	dest.limd_addr1 = {&addr1, 1};

	// Another family: off the old list, on the new one, announced.
	nh->rnh_rptd_type = 0xee;
	r = req(RNH_REQ_CHANGE, RNH_LIMD, 2, ifl1());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_EQ(nh->rnh_iff, fam1);
	EXPECT_TRUE(on_list(fam1, nh));
	EXPECT_EQ(rnh_iff_find_list(ifl0(), 2), nullptr);
	EXPECT_EQ(nh->rnh_rptd_type, RNH_LIMD);
	r = req(RNH_REQ_CHANGE, RNH_LIMD, 2, ifl0());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);
	EXPECT_TRUE(on_list(fam0, nh));

	// A change takes the destination's own family byte; an address of 17
	// bytes is refused, what was copied before it stays.
	dest.limd_val16a = 0x4321;
	sa2[0] = 17;
	r = req(RNH_REQ_CHANGE, RNH_LIMD, 2, ifl0());
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), EINVAL);
	EXPECT_EQ(m->rlm_af, 28);
	EXPECT_EQ(m->rlm_val1, 0x4321);
	EXPECT_EQ(m->rlm_addr2[0], 8) << "the refused address overwrote the old one";

	// The family going away leaves it without interface, still indexed.
	rnh_iff_delete_notify(fam0);
	EXPECT_EQ(nh->rnh_iff, nullptr);
	EXPECT_EQ(rnh_lookup_check(nh->rnh_index), nh);
	r = req(RNH_REQ_DELETE, RNH_LIMD, 0, 0);
	EXPECT_EQ(rnh_li_request(&r, nh, nullptr), 0);

	// An add with a 17-byte address leaves nothing behind.
	r = req(RNH_REQ_ADD, RNH_LIMD, 2, ifl0());
	nh = nullptr;
	EXPECT_EQ(rnh_li_request(&r, nullptr, &nh), EINVAL);
	EXPECT_EQ(nh, nullptr);
	EXPECT_EQ(mirrors(), 0);
	EXPECT_EQ(rnh_iff_find_list(ifl0(), 2), nullptr);
}

} // namespace
