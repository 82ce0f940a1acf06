// Interface device, unit, family and address delete messages as a replication client reads them:
// built from the identity and prefixes the record kept at detach, encoded
// in IDR form by the generated codec, equal to the bytes an independent
// encoder (ifdel_ref.py) lays out from the address message's fields.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_kmem.h"
#include "idl/idl_gen.h"
#include "ifdel_ref.h"
#include "kern_fixture.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"

namespace {

struct IfDel : ::testing::Test {
	void SetUp() override
	{
		kfix::enter();
		fake::kmem_boot();
		// The zone pointer is global, so mbuf_init runs only while it is still null; a later test
		// in the same process reuses the zone already set up.
		if (zone_mbuf == nullptr)
			mbuf_init(nullptr);
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse: the message cache is drained before kfix::leave ends what
		// kfix::enter began.
		rtsm_cache_drain();
		kfix::leave();
	}
	// Wraps the chain as the body of an envelope and encodes that. The body points at the first
	// buffer's data rather than a copy, so the chain must stay alive until this returns; the type
	// must match the builder that made the chain, here 5 for device, 6 for unit, 7 for family and
	// 8 for address.
	static std::vector<uint8_t> idr(struct mbuf *chain, int type)
	{
		rts_msg env{};
		env.type = (uint32_t)type;
		env.body.ref = mtod(chain, void *);
		std::vector<uint8_t> out(2048);
		uint32_t n = idr_encode_rts_msg_0(&env, out.data(), (uint32_t)out.size());
		// Trims the 2048-byte scratch space to the length the encoder returned; a return of 0
		// leaves an empty vector, which then fails the callers' size check.
		out.resize(n);
		return out;
	}
};

// Compares only the common prefix, then adds both sizes if they differ. Got {01, 02} against want
// {01, 03, 04} gives " @1 got 0x02 want 0x03 sizes 2 3"; equal inputs give an empty string.
std::string differences(const std::vector<uint8_t> &got, const uint8_t *want, size_t len)
{
	std::string out;
	char b[48];
	for (size_t i = 0; i < got.size() && i < len; i++)
		if (got[i] != want[i]) {
			snprintf(b, sizeof b, " @%zu got 0x%02x want 0x%02x", i, got[i], want[i]);
			out += b;
		}
	if (got.size() != len)
		out += " sizes " + std::to_string(got.size()) + " " + std::to_string(len);
	return out;
}

TEST_F(IfDel, DeviceDeletesMatchTheReference)
{
	for (size_t i = 0; i < ifd_del_ncases; i++) {
		const IfdDelCase &c = ifd_del_cases[i];
		SCOPED_TRACE(c.name);
		struct rts_obj_ifstate kept{};
		strlcpy(kept.roi_name, c.dev_name, sizeof kept.roi_name);
		kept.roi_dev_index = c.dev_index;
		struct mbuf *chain = nullptr;
		// A failed ASSERT leaves the whole test, skipping the remaining cases, while the EXPECT
		// below lets the loop go on.
		ASSERT_EQ(rts_ifddelmput(&kept, &chain), 0);
		ASSERT_NE(chain, nullptr);
		std::vector<uint8_t> got = idr(chain, 5);
		// The encoded bytes are already a separate copy, so the chain can go before the
		// comparison.
		rtsm_mbuf_free(chain);
		// Sizes are compared first, so memcmp never reads past the shorter buffer.
		EXPECT_TRUE(got.size() == c.len && memcmp(got.data(), c.bytes, c.len) == 0)
		    << differences(got, c.bytes, c.len);
	}
}

TEST_F(IfDel, UnitDeletesMatchTheReference)
{
	for (size_t i = 0; i < ifl_del_ncases; i++) {
		const IflDelCase &c = ifl_del_cases[i];
		SCOPED_TRACE(c.name);
		struct rts_obj_ifstate kept{};
		strlcpy(kept.roi_name, c.dev_name, sizeof kept.roi_name);
		kept.roi_unit = c.unit;
		kept.roi_dev_index = c.dev_index;
		kept.roi_ifl_index = c.ifl_index;
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_ifldelmput(&kept, &chain), 0);
		ASSERT_NE(chain, nullptr);
		std::vector<uint8_t> got = idr(chain, 6);
		rtsm_mbuf_free(chain);
		EXPECT_TRUE(got.size() == c.len && memcmp(got.data(), c.bytes, c.len) == 0)
		    << differences(got, c.bytes, c.len);
	}
}

TEST_F(IfDel, FamilyDeletesMatchTheReference)
{
	for (size_t i = 0; i < iff_del_ncases; i++) {
		const IffDelCase &c = iff_del_cases[i];
		SCOPED_TRACE(c.name);
		// Zeroed afresh for each case, so nothing carries over from the previous one.
		struct rts_obj_ifstate kept{};
		strlcpy(kept.roi_name, c.dev_name, sizeof kept.roi_name);
		kept.roi_unit = c.unit;
		kept.roi_dev_index = c.dev_index;
		kept.roi_ifl_index = c.ifl_index;
		kept.roi_af = c.af;
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_iffdelmput(&kept, &chain), 0);
		ASSERT_NE(chain, nullptr);
		std::vector<uint8_t> got = idr(chain, 7);
		rtsm_mbuf_free(chain);
		EXPECT_TRUE(got.size() == c.len && memcmp(got.data(), c.bytes, c.len) == 0)
		    << differences(got, c.bytes, c.len);
	}
}

TEST_F(IfDel, AddressDeletesMatchTheReference)
{
	for (size_t i = 0; i < ifa_del_ncases; i++) {
		const IfaDelCase &c = ifa_del_cases[i];
		SCOPED_TRACE(c.name);
		struct rts_obj_ifstate kept{};
		strlcpy(kept.roi_name, c.dev_name, sizeof kept.roi_name);
		kept.roi_unit = c.unit;
		kept.roi_dev_index = c.dev_index;
		kept.roi_ifl_index = c.ifl_index;
		kept.roi_af = c.af;
		// The order ties the reference's prefixes to the record: 0 is destination, 1 local, 2
		// broadcast.
		struct rts_ifa_prefix *p[3] = {&kept.roi_prefixes.rps_dest,
					       &kept.roi_prefixes.rps_local,
					       &kept.roi_prefixes.rps_bcast};
		for (int k = 0; k < 3; k++) {
			p[k]->rp_plen = c.prefixes[k].plen;
			// Copies the full address field whatever the prefix length, so bytes beyond the prefix
			// reach the builder too.
			memcpy(p[k]->rp_addr, c.prefixes[k].addr, sizeof p[k]->rp_addr);
		}
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_ifadelmput(&kept, &chain), 0);
		ASSERT_NE(chain, nullptr);
		std::vector<uint8_t> got = idr(chain, 8);
		rtsm_mbuf_free(chain);
		EXPECT_TRUE(got.size() == c.len && memcmp(got.data(), c.bytes, c.len) == 0)
		    << differences(got, c.bytes, c.len);
	}
}

} // namespace
