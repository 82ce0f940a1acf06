// UUIDs: the text form, the two byte-order encodings, and generation
// (counts refused, consecutive times, version, variant and node bits).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/timetc.h"
#include "sys/uuid.h"

extern "C" {
extern struct mtx uuid_mutex, arc4_mtx;
void arc4_init(const void *dummy);
}

namespace {

// All sixteen bytes differ, so any swapped or misplaced byte shows in the text and in the
// encodings.
const struct uuid sample = {0x01020304, 0x0506, 0x1708, 0x89, 0x0a,
			    {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};

TEST(Uuid, TextForms)
{
	char buf[UUID_TEXT_SIZE];
	struct uuid zero = {};
	snprintf_uuid(buf, sizeof(buf), &zero);
	EXPECT_STREQ(buf, "00000000-0000-0000-0000-000000000000");
	snprintf_uuid(buf, sizeof(buf), &sample);
	EXPECT_STREQ(buf, "01020304-0506-1708-890a-0b0c0d0e0f10");
	char sbbuf[64];
	struct sbuf sb;
	sbuf_new(&sb, sbbuf, sizeof(sbbuf), SBUF_FIXEDLEN);
	sbuf_printf(&sb, "<");
	sbuf_printf_uuid(&sb, &sample);
	sbuf_printf(&sb, ">");
	sbuf_finish(&sb);
	EXPECT_STREQ(sbuf_data(&sb), "<01020304-0506-1708-890a-0b0c0d0e0f10>");
}

TEST(Uuid, EncodingsRoundTripInTheirByteOrders)
{
	struct Case {
		void (*enc)(void *, const struct uuid *);
		void (*dec)(void const *, struct uuid *);
		unsigned char want[16];
	} cases[] = {
	    {le_uuid_enc, le_uuid_dec,
	     {4, 3, 2, 1, 6, 5, 8, 0x17, 0x89, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}},
	    {be_uuid_enc, be_uuid_dec,
	     {1, 2, 3, 4, 5, 6, 0x17, 8, 0x89, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}},
	};
	for (const Case &c : cases) {
		unsigned char out[16];
		c.enc(out, &sample);
		EXPECT_EQ(memcmp(out, c.want, 16), 0);
		struct uuid back;
		// The fill makes a field that the decoder leaves unset differ from the sample.
		memset(&back, 0xee, sizeof(back));
		c.dec(out, &back);
		EXPECT_EQ(memcmp(&back, &sample, sizeof(back)), 0);
	}
}

// Joins the 60-bit time from 32, 16 and 12 bits. The mask drops the version, the top four bits:
// 0x1708 adds only 0x708.
uint64_t time_of(const struct uuid &u)
{
	return (uint64_t)u.time_low | (uint64_t)u.time_mid << 32 |
	       (uint64_t)(u.time_hi_and_version & 0x0fff) << 48;
}

TEST(Uuid, GenerationReservesConsecutiveTimes)
{
	kfix::enter();
	// The locks are global and another test in the same process may have set them up already, so
	// each is initialised only once.
	if (!mtx_initialized(&uuid_mutex))
		mtx_init(&uuid_mutex, "UUID generator mutex lock", nullptr, MTX_DEF);
	if (!mtx_initialized(&arc4_mtx))
		arc4_init(nullptr);
	// The destination is null, so a bad count has to be refused before anything is stored.
	for (int count : {0, -5, UUIDGEN_MAX + 1}) {
		struct uuidgen_args a = {nullptr, count};
		EXPECT_EQ(uuidgen(nullptr, &a), EINVAL) << count;
		EXPECT_EQ(kern_uuidgen(nullptr, count), EINVAL) << count;
	}
	struct uuid u[3], v[1];
	ASSERT_EQ(kern_uuidgen(u, 3), 0);
	ASSERT_EQ(kern_uuidgen(v, 1), 0);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(u[i].time_hi_and_version >> 12, 1);
		// The variant is the top two bits, which must be 10.
		EXPECT_EQ(u[i].clock_seq_hi_and_reserved & 0xc0, 0x80);
		EXPECT_EQ(u[i].node[0] & 1, 1);
		// One call for three takes three successive ticks: t, t + 1 and t + 2.
		EXPECT_EQ(time_of(u[i]), time_of(u[0]) + (uint64_t)i);
		EXPECT_EQ(memcmp(u[i].node, u[0].node, 6), 0);
		EXPECT_EQ(u[i].clock_seq_low, u[0].clock_seq_low);
	}
	// A later call never goes back in time.
	EXPECT_GE(time_of(v[0]), time_of(u[0]));
	kfix::leave();
}

// The time is 100-ns intervals since 1582-10-15 (the Unix epoch is
// 0x01b21dd213814000 of them later), read from the wall clock at the
// call; every node is a multicast one, whatever the random bytes.
TEST(Uuid, TimeFollowsTheWallClockAndEveryNodeIsMulticast)
{
	kfix::enter();
	if (!mtx_initialized(&uuid_mutex))
		mtx_init(&uuid_mutex, "UUID generator mutex lock", nullptr, MTX_DEF);
	if (!mtx_initialized(&arc4_mtx))
		arc4_init(nullptr);
	// The boot time is shared by the whole process and is put back at the end.
	struct bintime saved = boottimebin;
	boottimebin.sec = 1700000000;
	boottimebin.frac = 0x6000000000000000ULL;   // 0.375 s
	// The upper 32 bits of the fraction are scaled to ticks: 0.375 s gives 3750000. The product
	// stays below 2^56, so it cannot overflow.
	auto ticks = [](const struct bintime &b) {
		return (uint64_t)b.sec * 10000000 + 0x01b21dd213814000ULL +
		       ((10000000ULL * (uint32_t)(b.frac >> 32)) >> 32);
	};
	// A multicast bit left to chance would pass one round in two; 64 rounds make it all but
	// certain to show.
	for (int i = 0; i < 64; i++) {
		struct bintime before, after;
		struct uuid u[1];
		bintime(&before);
		ASSERT_EQ(kern_uuidgen(u, 1), 0);
		bintime(&after);
		// The clock is read on both sides of the call, so the UUID's time must lie between the
		// readings, ends included.
		EXPECT_GE(time_of(u[0]), ticks(before));
		EXPECT_LE(time_of(u[0]), ticks(after));
		EXPECT_EQ(u[0].node[0] & 1, 1) << i;
	}
	boottimebin = saved;
	kfix::leave();
}

} // namespace
