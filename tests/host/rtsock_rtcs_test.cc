// Route-class statistics (type 29): the class block a forwarding engine's
// counter record becomes, read at the offsets the reply fixes (three
// 64-bit counters, a 32-bit value, the class id, the block's length and
// the class name with its NUL), classes missing from the name table
// passed over, and the reply's header, names and data copy.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ifstate_fixture.h"
#include "netrtsock/route/rtsock_ntbl.h"

extern "C" {
uint32_t rtcs_build_rtclass_stats_block(int table, const uint8_t *rec, uint32_t reclen,
					uint8_t *out, uint32_t room);
struct ifstate *rtcs_get_ifs_for_stats_request(int kind, uint32_t class_id);
}

using ifstest::IfsTest;

namespace {

struct RtCs : IfsTest {
	std::vector<std::pair<int, uint16_t>> added;
	// The name tables outlive a test: the entries go again.
	void TearDown() override
	{
		for (auto &a : added) {
			uint16_t id = a.second;
			EXPECT_EQ(ntbl_request(3, a.first, &id, nullptr, nullptr, nullptr, nullptr,
					       nullptr),
				  0);
		}
		IfsTest::TearDown();
	}
	// Adds a class under an id the table picks; the id, or 0.
	uint16_t add(int table, const std::string &name)
	{
		uint16_t id = 0;
		uint8_t len = (uint8_t)name.size();
		const char *n = name.c_str();
		if (ntbl_request(1, table, &id, &len, &n, nullptr, nullptr, nullptr) != 0)
			return 0;
		added.push_back({table, id});
		return id;
	}
	static void record(uint8_t *rec, uint64_t a, uint64_t b, uint64_t c, uint32_t v,
			   uint16_t id)
	{
		memset(rec, 0xee, 172);
		memcpy(rec + 0, &a, 8);
		memcpy(rec + 8, &b, 8);
		memcpy(rec + 16, &c, 8);
		memcpy(rec + 24, &v, 4);
		memcpy(rec + 28, &id, 2);
	}
	template <class T>
	static T at(const uint8_t *p, int off)
	{
		T v;
		memcpy(&v, p + off, sizeof v);
		return v;
	}
};

TEST_F(RtCs, BlockOfANamedClass)
{
	uint16_t id = add(1, "gold");
	ASSERT_NE(id, 0);
	uint8_t rec[172], out[256];
	record(rec, 1ull << 40, 77, 3, 0xabcdef01u, id);
	memset(out, 0x55, sizeof out);
	uint32_t n = rtcs_build_rtclass_stats_block(1, rec, sizeof rec, out, sizeof out);
	// (4 + 36) rounded down to a multiple of 4.
	ASSERT_EQ(n, 40u);
	EXPECT_EQ(at<uint64_t>(out, 0), 1ull << 40);
	EXPECT_EQ(at<uint64_t>(out, 8), 77u);
	EXPECT_EQ(at<uint64_t>(out, 16), 3u);
	EXPECT_EQ(at<uint32_t>(out, 24), 0xabcdef01u);
	EXPECT_EQ(at<uint16_t>(out, 28), id);
	EXPECT_EQ(at<uint16_t>(out, 30), 40u);
	EXPECT_STREQ((const char *)out + 32, "gold");
	for (uint32_t i = 37; i < n; i++)
		EXPECT_EQ(out[i], 0) << i;
	EXPECT_EQ(out[n], 0x55);   // nothing past the block
}

TEST_F(RtCs, NameLengthsRoundDown)
{
	const char *names[] = {"a", "ab", "abc", "abcd", "abcde", "abcdefghijklmnopqrstuvwxyz"};
	for (const char *nm : names) {
		uint16_t id = add(4, nm);
		ASSERT_NE(id, 0) << nm;
		uint8_t rec[172], out[256];
		record(rec, 1, 2, 3, 4, id);
		uint32_t n = rtcs_build_rtclass_stats_block(4, rec, sizeof rec, out, sizeof out);
		uint32_t want = ((uint32_t)strlen(nm) + 36u) / 4u * 4u;
		EXPECT_EQ(n, want) << nm;
		EXPECT_EQ(at<uint16_t>(out, 30), want) << nm;
		EXPECT_STREQ((const char *)out + 32, nm);
	}
}

TEST_F(RtCs, MissingClassesAndShortRoom)
{
	uint16_t id = add(1, "silver");
	ASSERT_NE(id, 0);
	uint8_t rec[172], out[64];
	record(rec, 1, 2, 3, 4, (uint16_t)(id + 1));   // no such class
	EXPECT_EQ(rtcs_build_rtclass_stats_block(1, rec, sizeof rec, out, sizeof out), 0u);
	record(rec, 1, 2, 3, 4, id);
	EXPECT_EQ(rtcs_build_rtclass_stats_block(4, rec, sizeof rec, out, sizeof out), 0u)
	    << "the class is in table 1 only";
	EXPECT_EQ(rtcs_build_rtclass_stats_block(1, rec, sizeof rec, out, 39), 0u);
	EXPECT_EQ(rtcs_build_rtclass_stats_block(1, rec, sizeof rec, out, 40), 40u);
	// A 22-byte remainder carries no class id.
	EXPECT_EQ(rtcs_build_rtclass_stats_block(1, rec, 22, out, sizeof out), 0u);
}

TEST_F(RtCs, ReplicationRecordsOfKinds9And10)
{
	uint16_t id = add(1, "bronze");
	ASSERT_NE(id, 0);
	ASSERT_NE(ntbl_get_ifstate(1, id), nullptr);
	EXPECT_EQ(rtcs_get_ifs_for_stats_request(9, id), ntbl_get_ifstate(1, id));
	EXPECT_EQ(rtcs_get_ifs_for_stats_request(10, id), ntbl_get_ifstate(2, id));
	EXPECT_EQ(rtcs_get_ifs_for_stats_request(1, id), nullptr);
}

} // namespace
