// Media lists: matching under the mask, set media (driver called or not,
// restored on its error), get media's count rules, the rate table.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fakes.h"
#include "net/if/if_media.h"
#include "sys/errno.h"

namespace {

// Shared by the driver callbacks and the tests. SetUp zeroes both, so counts do not carry over
// from one case to the next.
int changes, change_error;
// The call is counted even when it returns an error, so changes tells how often the driver was
// asked, not how often it agreed.
int on_change(ifd_t *)
{
	changes++;
	return change_error;
}
void on_status(ifd_t *, struct ifmediareq *r)
{
	r->ifm_status = 0x3;
	r->ifm_active = 0x26;
}

class IfMedia : public ::testing::Test {
protected:
	ifd_t ifd{};
	struct ifmedia_list ifm{};
	void SetUp() override
	{
		changes = change_error = 0;
		// Bits set in the mask are ignored when words are compared: under 0xff00, 0x120 and 0x20
		// are the same medium, while 0x21 is another.
		ifmedia_init(&ifm, 0xff00, on_change, on_status);
	}
	// Also runs after a case that has already emptied the list, so removal has to work on an empty
	// one.
	void TearDown() override { ifmedia_removeall(&ifm); }
	int set(uint32_t word)
	{
		struct ifmedia_setreq r = {};
		r.ifr_media = word;
		return ifmedia_ioctl(&ifd, &r, &ifm, SIOCSIFMEDIA);
	}
	// Fills eight words with a marker first, so a caller can tell copied words from untouched
	// ones. The count is handed back on failure too, since some errors still change it.
	int get(int32_t count, std::vector<uint32_t> *out, int32_t *count_after)
	{
		struct ifmediareq r = {};
		out->assign(8, 0xdeadbeef);
		r.ifm_count = count;
		r.ifm_ulist = out->data();
		int e = ifmedia_ioctl(&ifd, &r, &ifm, SIOCGIFMEDIA);
		*count_after = r.ifm_count;
		return e;
	}
};

TEST_F(IfMedia, MatchUnderTheMaskTakesTheEarliestAdded)
{
	ifmedia_add(&ifm, 0x20, 0, nullptr);
	ifmedia_add(&ifm, 0x120, 0, nullptr);
	// Both entries match and the newer 0x120 is at the head, so stopping at the first hit would
	// give the wrong one.
	struct ifmedia_entry *e = ifmedia_match(&ifm, 0x20, ifm.ifm_mask);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->ifm_media, 0x20u);
	EXPECT_EQ(ifmedia_match(&ifm, 0x21, ifm.ifm_mask), nullptr);
	EXPECT_EQ(ifm.ifm_list->ifm_media, 0x120u);     // newest first
	EXPECT_EQ(ifm.ifm_list->ifm_next->ifm_prevp, &ifm.ifm_list->ifm_next);
}

TEST_F(IfMedia, SetMediaCallsTheDriverUnlessASubtypeIsInForce)
{
	const struct ifmedia_entry l[] = {{nullptr, nullptr, 0x20, 1, nullptr},
					  {nullptr, nullptr, 0x26, 2, nullptr}};
	ifmedia_list_add(&ifm, l, 2);
	// No entry matches, so the driver is not asked: the count of 2 below comes from the two 0x20
	// requests alone.
	EXPECT_EQ(set(0x77), ENXIO);
	EXPECT_EQ(set(0x20), 0);                         // subtype 0: always called
	EXPECT_EQ(set(0x20), 0);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(set(0x26), 0);
	EXPECT_EQ(set(0x26), 0);                         // subtype 6 in force: not called
	EXPECT_EQ(changes, 3);
	// 0x30 has zero in its low four bits. If only those counted as the subtype, the second request
	// below would call the driver again and changes would be 5.
	ifmedia_add(&ifm, 0x30, 3, nullptr);             // subtype 0x10: the fifth bit counts
	EXPECT_EQ(set(0x30), 0);
	EXPECT_EQ(set(0x30), 0);
	EXPECT_EQ(changes, 4);
	EXPECT_EQ(set(0x26), 0);
	EXPECT_EQ(changes, 5);
	// From here the driver refuses. The selected entry and the stored word must both return to
	// 0x26.
	change_error = EIO;
	EXPECT_EQ(set(0x20), EIO);                       // restored on the driver's error
	EXPECT_EQ(ifm.ifm_cur->ifm_media, 0x26u);
	EXPECT_EQ(ifm.ifm_media, 0x26u);
	EXPECT_EQ(ifmedia_ioctl(&ifd, nullptr, &ifm, SIOCSIFMEDIA), EINVAL);
	struct ifmedia_setreq r = {};
	EXPECT_EQ(ifmedia_ioctl(&ifd, &r, &ifm, 0xc04c6999u), EINVAL);
}

TEST_F(IfMedia, GetMediaCounts)
{
	for (uint32_t w : {0x23u, 0x26u, 0x2bu})
		ifmedia_add(&ifm, w, 0, nullptr);
	ifmedia_set(&ifm, 0x26);
	std::vector<uint32_t> words;
	int32_t count;
	struct {
		int32_t asked;
		int error;
		int32_t after;
		size_t copied;
	} rows[] = {{2, E2BIG, 2, 2}, {0, 0, 3, 0}, {5, 0, 3, 3}, {-1, EINVAL, -1, 0}};
	for (auto &row : rows) {
		EXPECT_EQ(get(row.asked, &words, &count), row.error) << row.asked;
		EXPECT_EQ(count, row.after) << row.asked;
		const uint32_t order[] = {0x2b, 0x26, 0x23};  // list order, newest first
		for (size_t i = 0; i < 8; i++)
			EXPECT_EQ(words[i], i < row.copied ? order[i] : 0xdeadbeef) << row.asked;
	}
	// No memory for the words: ENOMEM, the count already lowered. A
	// copy-out failure takes the place of E2BIG; the count is still set.
	fake::malloc_budget = 0;
	EXPECT_EQ(get(5, &words, &count), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(count, 3);
	for (int32_t asked : {2, 3}) {
		struct ifmediareq bad = {};
		bad.ifm_count = asked;
		bad.ifm_ulist = (uint32_t *)16;
		EXPECT_EQ(ifmedia_ioctl(&ifd, &bad, &ifm, SIOCGIFMEDIA), EFAULT) << asked;
		EXPECT_EQ(bad.ifm_count, asked);
	}
	// A zero count needs no word buffer, so the null list pointer is never written through.
	struct ifmediareq r = {};
	ASSERT_EQ(ifmedia_ioctl(&ifd, &r, &ifm, SIOCGIFMEDIA), 0);
	EXPECT_EQ(r.ifm_current, 0x26u);
	EXPECT_EQ(r.ifm_mask, 0xff00u);
	EXPECT_EQ(r.ifm_status, 0x3u);                   // the driver's answer
	EXPECT_EQ(r.ifm_active, 0x26u);
	ifmedia_removeall(&ifm);
	// Without a status callback the request must still succeed.
	ifm.ifm_status = nullptr;
	r = {};
	ASSERT_EQ(ifmedia_ioctl(&ifd, &r, &ifm, SIOCGIFMEDIA), 0);
	EXPECT_EQ(r.ifm_current, 2u);                    // nothing selected
	EXPECT_EQ(r.ifm_count, 0);
}

TEST(IfMediaRate, EveryLowByteAgainstTheTable)
{
	// Typed apart from the driver's table, by rate.
	std::map<uint32_t, uint64_t> want;
	// Both ends are included.
	auto span = [&](uint32_t a, uint32_t b, uint64_t r) {
		for (uint32_t t = a; t <= b; t++)
			want[t] = r;
	};
	span(0x23, 0x25, 10000000);
	span(0x26, 0x2a, 100000000);
	span(0x2b, 0x2b, 1000000000);
	span(0x2c, 0x2d, 10000000);
	span(0x2e, 0x30, 1000000000);
	span(0x31, 0x31, 1000000);
	// Ten gigabits does not fit in 32 bits, hence the 64-bit rates.
	span(0x32, 0x34, 10000000000ull);
	span(0x35, 0x35, 2500000000ull);
	span(0x43, 0x43, 4000000);
	span(0x44, 0x44, 16000000);
	span(0x45, 0x45, 4000000);
	span(0x46, 0x46, 16000000);
	span(0x63, 0x65, 100000000);
	span(0x83, 0x83, 1000000);
	span(0x84, 0x84, 2000000);
	span(0x85, 0x85, 1000000);
	span(0x86, 0x86, 2000000);
	span(0x87, 0x87, 5500000);
	span(0x88, 0x88, 11000000);
	span(0x89, 0x89, 22000000);
	const uint64_t wifi[] = {6, 9, 12, 18, 24, 36, 48, 54, 72};
	// Runs from 0x8a to 0x92; the last, i = 8, is 72000000.
	for (uint32_t i = 0; i < 9; i++)
		want[0x8a + i] = wifi[i] * 1000000;
	for (uint32_t t = 0; t < 256; t++) {
		// Checks with count first, as indexing would insert the missing key. Bytes outside the
		// table must give rate 0.
		uint64_t r = want.count(t) ? want[t] : 0;
		EXPECT_EQ(ifmedia_baudrate(t), r) << std::hex << t;
		// Bits above the low byte must not affect the rate.
		EXPECT_EQ(ifmedia_baudrate(0xabcd00 | t), r) << std::hex << t;
	}
	EXPECT_EQ(ifmedia_baudrate(0x135), 2500000000ull);
}

} // namespace
