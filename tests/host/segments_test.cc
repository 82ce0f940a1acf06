// The conversion between soft and hardware segment descriptors: field placement, round trips and the GDT template's entries.

#include <gtest/gtest.h>

#include <string.h>

#include "i386/include/segments.h"

namespace {

// Clears the whole structure first, so the spare fields are zero and only the named values reach
// the conversion.
struct soft_segment_descriptor soft(u_int base, u_int limit, int type, int dpl,
				    int p, int def32, int gran)
{
	struct soft_segment_descriptor ssd;
	memset(&ssd, 0, sizeof(ssd));
	ssd.ssd_base = base;
	ssd.ssd_limit = limit;
	ssd.ssd_type = type;
	ssd.ssd_dpl = dpl;
	ssd.ssd_p = p;
	ssd.ssd_def32 = def32;
	ssd.ssd_gran = gran;
	return ssd;
}

// Views the eight descriptor bytes as one number. On a little-endian host the first byte in memory
// is the lowest, so expected values read from base 31-24 on the left to limit 15-0 on the right.
uint64_t raw(const struct segment_descriptor &sd)
{
	uint64_t v;
	memcpy(&v, &sd, sizeof(v));
	return v;
}

TEST(Segments, FlatKernelCode)
{
	// Slot 4 of the GDT: the flat 4 GB ring-0 code segment.
	auto ssd = soft(0, 0xffffffff, SDT_MEMERA, SEL_KPL, 1, 1, 1);
	struct segment_descriptor sd;
	ssdtosd(&ssd, &sd);
	EXPECT_EQ(raw(sd), 0x00cf9b000000ffffull);
}

TEST(Segments, FlatUserData)
{
	auto ssd = soft(0, 0xfffff, SDT_MEMRWA, SEL_UPL, 1, 1, 1);
	struct segment_descriptor sd;
	ssdtosd(&ssd, &sd);
	// Privilege level 3 sets bits 5 and 6 of the access byte: 0x93 for ring 0 becomes 0xf3.
	EXPECT_EQ(raw(sd), 0x00cff3000000ffffull);
}

TEST(Segments, BaseSplitsSixteenEightEight)
{
	// A TSS at 0xc0812345, limit 0x67, byte granular, present, DPL 0.
	auto ssd = soft(0xc0812345, 0x67, SDT_SYS386TSS, SEL_KPL, 1, 0, 0);
	struct segment_descriptor sd;
	ssdtosd(&ssd, &sd);
	EXPECT_EQ(raw(sd), 0xc000898123450067ull);
	const uint8_t *b = (const uint8_t *)&sd;
	EXPECT_EQ(b[0], 0x67);  // limit 15-0
	EXPECT_EQ(b[1], 0x00);
	EXPECT_EQ(b[2], 0x45);  // base 15-0
	EXPECT_EQ(b[3], 0x23);
	EXPECT_EQ(b[4], 0x81);  // base 23-16
	EXPECT_EQ(b[5], 0x89);  // present, DPL 0, available 386 TSS
	EXPECT_EQ(b[6], 0x00);  // limit 19-16, flags
	EXPECT_EQ(b[7], 0xc0);  // base 31-24
}

TEST(Segments, LimitKeepsTwentyBits)
{
	// Bits above the 20th are dropped without an error: 0x12345678 & 0xfffff = 0x45678.
	auto ssd = soft(0x400, 0x12345678, SDT_MEMRWA, SEL_KPL, 1, 1, 1);
	struct segment_descriptor sd;
	ssdtosd(&ssd, &sd);
	struct soft_segment_descriptor back;
	sdtossd(&sd, &back);
	EXPECT_EQ(back.ssd_limit, 0x45678u);
	EXPECT_EQ(back.ssd_base, 0x400u);
}

TEST(Segments, RoundTrip)
{
	const u_int bases[] = {0, 0x400, 0xc0400000, 0xffffffff, 0x12345678};
	// No limit here exceeds 20 bits, since a larger one would not come back unchanged.
	const u_int limits[] = {0, 0x67, 0x87, 0xfff, 0xfffff};
	for (u_int base : bases)
		for (u_int limit : limits)
			for (int type : {SDT_SYSNULL, SDT_SYSLDT, SDT_SYS386TSS, SDT_MEMRWA,
					 SDT_MEMERA})
				for (int dpl = 0; dpl < 4; dpl++)
					for (int bits = 0; bits < 8; bits++) {
						// The three low bits of the counter are present, 32-bit default and
						// granularity: 5 means present, 16-bit, page granular.
						auto ssd = soft(base, limit, type, dpl,
								bits & 1, (bits >> 1) & 1,
								(bits >> 2) & 1);
						struct segment_descriptor sd;
						ssdtosd(&ssd, &sd);
						EXPECT_EQ(sd.sd_xx, 0u);
						struct soft_segment_descriptor back;
						// Preset to ones so that a field sdtossd leaves unwritten, the spare ones
						// included, cannot pass as zero.
						memset(&back, 0xff, sizeof(back));
						sdtossd(&sd, &back);
						EXPECT_EQ(back.ssd_base, base);
						EXPECT_EQ(back.ssd_limit, limit);
						EXPECT_EQ(back.ssd_type, (u_int)type);
						EXPECT_EQ(back.ssd_dpl, (u_int)dpl);
						EXPECT_EQ(back.ssd_p, (u_int)(bits & 1));
						EXPECT_EQ(back.ssd_def32, (u_int)((bits >> 1) & 1));
						EXPECT_EQ(back.ssd_gran, (u_int)((bits >> 2) & 1));
						EXPECT_EQ(back.ssd_xx, 0u);
						EXPECT_EQ(back.ssd_xx1, 0u);
					}
}

TEST(Segments, HardwareToSoft)
{
	// The GDT slot 8 descriptor as the processor sees it.
	uint64_t v = 0x00cf93000400ffffull;
	struct segment_descriptor sd;
	memcpy(&sd, &v, sizeof(sd));
	struct soft_segment_descriptor ssd;
	sdtossd(&sd, &ssd);
	EXPECT_EQ(ssd.ssd_base, 0x400u);
	EXPECT_EQ(ssd.ssd_limit, 0xfffffu);
	EXPECT_EQ(ssd.ssd_type, (u_int)SDT_MEMRWA);
	EXPECT_EQ(ssd.ssd_dpl, 0u);
	EXPECT_EQ(ssd.ssd_p, 1u);
	EXPECT_EQ(ssd.ssd_def32, 1u);
	EXPECT_EQ(ssd.ssd_gran, 1u);
}

} // namespace
