// Family requests that name a donor (records 183 and 195, through the
// message codec): the new family is bound, cached source address and
// option included, refused and gone again when the donor or its address is
// missing, and unbound when it is deleted.

#include <gtest/gtest.h>

#include <cstring>

#include "if_request_fixture.h"
#include "net/if/if_unnum.h"
#include "net/route/route.h"
#include "netinet/in_var.h"

namespace {

struct UnnumReq : reqfix::Requests {
	rts_msg_info info[2]{};
	rts_msg_info *items[2] = {&info[0], &info[1]};
	uint8_t bytes[4] = {};
	void SetUp() override
	{
		reqfix::Requests::SetUp();
		iff_unnum_init(16382);
	}
	void TearDown() override
	{
		reqfix::Requests::TearDown();
		iff_unnum_fini();
	}
	iff_msg borrower_msg(uint32_t unit, uint32_t donor, uint16_t plen, const uint8_t *addr,
			     uint32_t option)
	{
		iff_msg m = fam_msg("qvt3", unit, 2);
		info[0] = {};
		info[0].code = 183;
		auto *u = (iff_tlv_unnum_info *)info[0].body.raw;
		u->unnum_donor_index.ifl_index = donor;
		strcpy(u->unnum_donor_name, "qvt3.0");
		if (addr != nullptr)
			memcpy(bytes, addr, 4);
		u->unnum_donor_addr = {plen, {addr != nullptr ? bytes : nullptr, addr != nullptr ? 4u : 0u}};
		info[1] = {};
		info[1].code = 195;
		memcpy(info[1].body.raw, &option, 4);
		m.iff_hdr.rtm_info = {items, 2};
		return m;
	}
};

TEST_F(UnnumReq, AFamilyNamingADonorIsBoundWithIt)
{
	ASSERT_NE(add_dev("qvt3"), nullptr);
	ifl_t *dl = add_unit("qvt3", 0);
	ifl_t *bl = add_unit("qvt3", 1);
	ASSERT_TRUE(dl && bl);
	iff_t *df = add_fam("qvt3", 0, 2);
	ASSERT_NE(df, nullptr);
	// The donor's address, as its address requests would leave it.
	struct sockaddr_in sin = {16, 2, 0, {10, 7, 0, 1}, {}};
	rnh_t lnh{};
	lnh.rnh_type = RNH_LOCAL;
	lnh.rnh_addr = (struct sockaddr *)&sin;
	ifa_t a{};
	a.ifa_local_nh = &lnh;
	a.ifa_iff = df;
	a.ifa_plen = 32;
	a.ifa_flags = IFAF_CURRENT_PRIMARY;
	df->iff_ifas = df->iff_primary_ifa = &a;
	const uint8_t held[4] = {10, 7, 0, 1}, other[4] = {10, 7, 0, 2};
	struct {
		const char *what;
		uint32_t donor;
		uint16_t plen;
		const uint8_t *addr;
		int result;
	} refused[] = {
	    {"no such donor unit", 99999, 0, nullptr, ENXIO},
	    {"an address the donor lacks", dl->ifl_index, 32, other, ENXIO},
	    {"a length past the address", dl->ifl_index, 24, held, ENXIO},
	};
	for (auto &r : refused) {
		iff_t *out = nullptr;
		EXPECT_EQ(fam_req(IFREQ_ADD, borrower_msg(1, r.donor, r.plen, r.addr, 1), &out),
			  r.result)
		    << r.what;
		EXPECT_EQ(iff_find(bl, 2), nullptr) << r.what << ": the family is gone again";
		EXPECT_FALSE(iff_is_unnum_donor(df)) << r.what;
	}
	// The address named, the family is bound to it; this unit has no
	// route table for the donor's local routes, so the donor lends from
	// an empty address list here (the kernel case binds with addresses).
	df->iff_ifas = nullptr;
	iff_t *bf = nullptr;
	EXPECT_EQ(fam_req(IFREQ_ADD, borrower_msg(1, dl->ifl_index, 32, held, 0x101), &bf), ENXIO);
	ASSERT_EQ(fam_req(IFREQ_ADD, borrower_msg(1, dl->ifl_index, 0, nullptr, 0x101), &bf), 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_TRUE(bf->iff_flags & IFF_F_UNNUMBERED);
	auto *un = (struct iff_unnum *)bf->iff_unnum;
	ASSERT_NE(un, nullptr);
	EXPECT_EQ(un->iff_un_donor_idx, dl->ifl_index);
	EXPECT_EQ(un->iff_un_option, 0x01) << "the low byte";
	EXPECT_EQ(un->iff_un_donor_ifa, nullptr);
	EXPECT_EQ(iff_primary_addr(bf), &a) << "the donor's primary";
	EXPECT_EQ(df->iff_scope & 0x7, 0x5);
	// A family without the records stays numbered.
	ifl_t *pl = add_unit("qvt3", 2);
	iff_t *plain = add_fam("qvt3", 2, 2);
	ASSERT_TRUE(pl && plain);
	EXPECT_EQ(plain->iff_unnum, nullptr);
	EXPECT_FALSE(plain->iff_flags & IFF_F_UNNUMBERED);
	// Deleting the borrower unbinds it.
	iff_t *out = bf;
	ASSERT_EQ(fam_req(IFREQ_DELETE, fam_msg("qvt3", 1, 2), &out), 0);
	EXPECT_FALSE(iff_is_unnum_donor(df));
	EXPECT_EQ(iff_unnum_donor_find(df), nullptr);
	df->iff_ifas = df->iff_primary_ifa = nullptr;
}

} // namespace
