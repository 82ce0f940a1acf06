// The ATA statistics text of kern.atastats and the log, the response-time
// ring, and the names of commands and sense keys in messages.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus_fixture.h"

#include "dev/ata/ata-all.h"
#include "sys/sysctl.h"

namespace {

// Collects what a sysctl request's output routine receives, one write at
// a time.
struct Sink {
	// Static because the request holds a plain function pointer, so out() has no object to write
	// to; the fixture clears it around each test.
	static std::vector<std::string> writes;
	static int out(struct sysctl_req *req, const void *p, size_t l)
	{
		// Built from pointer and length, so a NUL byte inside the written range stays in the
		// string and the search for '\0' can find it.
		writes.emplace_back((const char *)p, l);
		req->oldidx += l;
		return 0;
	}
};
std::vector<std::string> Sink::writes;

class AtaStats : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The records are global to the program, so a mark or counter from another test would show
		// up in this one's output.
		memset(ata_stats, 0, sizeof(ata_stats));
		Sink::writes.clear();
	}
	void TearDown() override
	{
		memset(ata_stats, 0, sizeof(ata_stats));
		Sink::writes.clear();
	}
	static int dump()
	{
		struct sysctl_req req = {};
		req.oldfunc = Sink::out;
		return ata_dump_stats(&req, 1);
	}
	static std::string text()
	{
		std::string s;
		for (const auto &w : Sink::writes)
			s += w;
		return s;
	}
};

TEST_F(AtaStats, NoDiskGivesNoText)
{
	EXPECT_EQ(dump(), 0);
	EXPECT_TRUE(Sink::writes.empty());
}

TEST_F(AtaStats, PresentRecordPrintsSixteenLinesWithoutNul)
{
	struct ata_stat_rec &s = ata_stats[1];
	s.present = 1;
	// The value lies above 4294967296, so a counter cut to 32 bits would print 705032704 instead.
	s.r_success = 5000000000ull; // 64-bit counters print whole
	s.w_fail = 7;
	s.reinit_fail = 2;
	s.transxn_err = 9;
	s.dma_start_err = 4;
	// Microseconds are cut to milliseconds, not rounded: 4567 prints as .004, and the 999999 below
	// as 1.999, not 2.000.
	s.r_samples[2] = {3, 4567};
	s.w_samples[0] = {0, 250000};
	s.c_max = {1, 999999};
	EXPECT_EQ(dump(), 0);
	// One write for each line, so the index below is the line number: 0 is the heading, 10 to 14
	// the five samples, 15 the maxima. ASSERT stops the test here, since a shorter list would make
	// those indexes run past the end.
	ASSERT_EQ(Sink::writes.size(), 16u);
	for (const auto &w : Sink::writes)
		EXPECT_EQ(w.find('\0'), std::string::npos);
	EXPECT_EQ(Sink::writes[0], "\nDevice 1 stats\n");
	EXPECT_EQ(Sink::writes[1], "r_success = 5000000000 w_success = 0 c_success = 0\n");
	EXPECT_EQ(Sink::writes[3], "r_fail = 0 w_fail = 7 c_fail = 0\n");
	EXPECT_EQ(Sink::writes[5],
		  "direct_reqs = 0 requed_reqs = 0 retry_fail_reqs = 0 reinit_fail 2\n");
	EXPECT_EQ(Sink::writes[8],
		  "mcr_err = 0 id_err = 0 mc_err = 0 uncorr_err = 0 transxn_err = 9\n");
	EXPECT_EQ(Sink::writes[9],
		  "busy_timeout = 0 cmd_issue_err = 0 dma_load_err = 0 dma_start_err = 4\n");
	EXPECT_EQ(Sink::writes[10], "Sample 0: r=0.000s w=0.250s c=0.000s\n");
	EXPECT_EQ(Sink::writes[12], "Sample 2: r=3.004s w=0.000s c=0.000s\n");
	EXPECT_EQ(Sink::writes[15], "Max response time: r=0.000s w=0.000s c=1.999s\n");
}

TEST_F(AtaStats, OnlyPresentRecordsInUnitOrder)
{
	// Marked in descending order, so the ascending output must come from the table and not from
	// the order of marking.
	ata_stats[2].present = 1;
	ata_stats[0].present = 1;
	dump();
	std::string t = text();
	size_t d0 = t.find("\nDevice 0 stats\n"), d2 = t.find("\nDevice 2 stats\n");
	ASSERT_NE(d0, std::string::npos);
	ASSERT_NE(d2, std::string::npos);
	EXPECT_LT(d0, d2);
	EXPECT_EQ(t.find("Device 1"), std::string::npos);
}

TEST_F(AtaStats, SampleRingWrapsAndMaximumOnlyGrows)
{
	struct ata_stat_rec &s = ata_stats[0];
	// Direction 1 is writes. Samples 1 to 5 fill slots 0 to 4, the index wraps to 0, and the sixth
	// overwrites slot 0 and leaves the index at 1. Only the third has whole seconds, 9.003 s in
	// all.
	for (int i = 1; i <= 6; i++) {
		struct timeval tv = {i == 3 ? 9 : 0, i * 1000};
		ata_stats_sample(&s, 1, &tv);
	}
	EXPECT_EQ(s.w_samples[0].tv_usec, 6000); // the sixth took slot 0
	EXPECT_EQ(s.w_samples[1].tv_usec, 2000);
	EXPECT_EQ(s.w_samples[4].tv_usec, 5000); // five slots, the last one used
	EXPECT_EQ(s.w_idx, 1);
	// The three short samples after the third do not lower it; 9 s with 3000 us also outranks 6000
	// us, so seconds are compared first.
	EXPECT_EQ(s.w_max.tv_sec, 9);
	EXPECT_EQ(s.w_max.tv_usec, 3000);
	EXPECT_EQ(s.r_idx, 0);
}

TEST_F(AtaStats, DirectionsAndUnitsPastTheTable)
{
	struct ata_request r = {};
	r.flags = ATA_R_READ;
	EXPECT_EQ(ata_stats_dir(&r), 0);
	// The DMA bit has no say in the direction, and a request that neither reads nor writes falls
	// to 2.
	r.flags = ATA_R_WRITE | ATA_R_DMA;
	EXPECT_EQ(ata_stats_dir(&r), 1);
	r.flags = ATA_R_CONTROL;
	EXPECT_EQ(ata_stats_dir(&r), 2);
	ata_stats_fail(nullptr, 0); // a unit past the table counts nowhere
	ata_stats_timeout(&ata_stats[2], 2);
	EXPECT_EQ(ata_stats[2].c_intr_timeout, 1u);
	EXPECT_EQ(ata_stats_of(nullptr), nullptr);
}

// The record is the disk's by its unit; disks from unit 3 on have none, so
// their requests touch no other disk's counters.
TEST_F(AtaStats, RecordOfADiskByItsUnit)
{
	busfix::enter();
	const struct {
		int unit;
		struct ata_stat_rec *want;
	} rows[] = {
	    {0, &ata_stats[0]}, {1, &ata_stats[1]}, {2, &ata_stats[2]}, {3, nullptr}, {7, nullptr},
	};
	for (const auto &r : rows) {
		device_t dev = device_add_child(root_bus, "ad", r.unit);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(device_get_unit(dev), r.unit);
		EXPECT_EQ(ata_stats_of(dev), r.want) << "unit " << r.unit;
		device_delete_child(root_bus, dev);
	}
}

struct AtaCmd {
	uint8_t command;
	uint16_t feature;
	const char *name;
};

TEST(AtaNames, AtaCommandsAndSetFeatures)
{
	const AtaCmd cases[] = {
	    {0x00, 0, "NOP"},
	    {0x25, 0, "READ_DMA48"},
	    {0x39, 0, "WRITE_MUL48"},
	    {0xc0, 0, "CFA ERASE"},
	    {0xc8, 0, "READ_DMA"},
	    {0xea, 0, "FLUSHCACHE48"},
	    {0xec, 0, "ATA_IDENTIFY"},
	    {0xef, 0x03, "SETFEATURES SET TRANSFER MODE"},
	    {0xef, 0xaa, "SETFEATURES ENABLE RCACHE"},
	    {0xef, 0x66, "SETFEATURES 0x66"},
	    {0xe0, 0, "unknown CMD (0xe0)"},
	    {0x21, 0, "unknown CMD (0x21)"},
	};
	for (const auto &c : cases) {
		struct ata_request r = {};
		r.u.ata.command = c.command;
		r.u.ata.feature = c.feature;
		EXPECT_STREQ(ata_cmd2str(&r), c.name) << std::hex << int(c.command);
	}
}

TEST(AtaNames, PacketCommandsNameTheFailedOneDuringSense)
{
	struct ata_request r = {};
	r.flags = ATA_R_ATAPI;
	r.u.atapi.ccb[0] = 0x5b;
	EXPECT_STREQ(ata_cmd2str(&r), "CLOSE_TRACK/SESSION");
	r.u.atapi.ccb[0] = 0xff;
	EXPECT_STREQ(ata_cmd2str(&r), "POLL_DSC");
	// a REQUEST SENSE replaced the packet: the saved code is named
	r.u.atapi.ccb[0] = 0x03;
	// With 0x03 in the packet and a non-zero sense[2], the name comes from this saved code, 0x28;
	// once sense[2] is 0 again, the same packet is named as REQUEST_SENSE itself.
	r.u.atapi.saved_cmd = 0x28;
	r.u.atapi.sense[2] = 0x05;
	EXPECT_STREQ(ata_cmd2str(&r), "READ_BIG");
	r.u.atapi.sense[2] = 0;
	EXPECT_STREQ(ata_cmd2str(&r), "REQUEST_SENSE");
	r.u.atapi.ccb[0] = 0x07;
	EXPECT_STREQ(ata_cmd2str(&r), "unknown CMD (0x07)");
}

TEST(AtaNames, SenseKeys)
{
	EXPECT_STREQ(ata_skey2str(0), "NO SENSE");
	EXPECT_STREQ(ata_skey2str(6), "UNIT ATTENTION");
	EXPECT_STREQ(ata_skey2str(11), "ABORTED COMMAND");
	EXPECT_STREQ(ata_skey2str(15), "RESERVED");
	EXPECT_STREQ(ata_skey2str(16), "UNKNOWN");
	EXPECT_STREQ(ata_skey2str(0xff), "UNKNOWN");
}

} // namespace

namespace {

struct Split {
	// Expected vendors end in a blank, even where the model had '-' or, for the ST prefix, no
	// vendor at all.
	const char *model, *vendor, *product;
};

TEST(AtaDisk, ModelSplitsIntoVendorAndProduct)
{
	const Split cases[] = {
	    {"QEMU HARDDISK", "QEMU ", "HARDDISK"},
	    {"WDC WD800BB-00CAA1", "WDC ", "WD800BB-00CAA1"}, // the blank wins over '-'
	    {"HTS548020M9AT00", "", "HTS548020M9AT00"},
	    {"ST380011A", "Seagate ", "ST380011A"},
	    {"SanDisk-SDCFX", "SanDisk ", "SDCFX"},
	    {"X 0123456789012345678901234567890123456789", "X ",
	     "01234567890123456789012345678901234567"}, // 40 less the vendor's 2
	    {"", "", ""},
	};
	for (const auto &c : cases) {
		char vendor[64], product[64];
		ad_split_model(c.model, vendor, sizeof(vendor), product, sizeof(product));
		EXPECT_STREQ(vendor, c.vendor) << c.model;
		EXPECT_STREQ(product, c.product) << c.model;
	}
}

// A model filling its 40 bytes has no terminator: nothing past the field
// is read.
TEST(AtaDisk, ModelFillingItsFieldStopsAtFortyBytes)
{
	char field[64];
	// The bytes past 40 hold 'Z', so a read beyond the field would show as extra letters in the
	// product.
	memset(field, 'Z', sizeof(field));
	memcpy(field, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", 40);
	char vendor[64], product[64];
	ad_split_model(field, vendor, sizeof(vendor), product, sizeof(product));
	EXPECT_STREQ(vendor, "");
	EXPECT_STREQ(product, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
}

TEST(AtaDisk, VersionIsTheHighestBit)
{
	EXPECT_EQ(ad_version(0), 0);
	// All ones is taken as no version reported, like 0; otherwise the highest set bit counts:
	// 0x007e has bits 1 to 6 set, giving 6.
	EXPECT_EQ(ad_version(0xffff), 0);
	EXPECT_EQ(ad_version(0x007e), 6);
	EXPECT_EQ(ad_version(0x8000), 15);
	EXPECT_EQ(ad_version(0x0002), 1);
}

struct Capacity {
	uint64_t lba28, lba48;
	bool has48;
	uint64_t want;
};

TEST(AtaDisk, CapacityRules)
{
	const Capacity cases[] = {
	    {0x0fffffff, 268435456, true, 268435456},  // above 268,435,455: the 48-bit size
	    {0x0fffffff, 268435455, true, 0x0fffffff}, // exactly 268,435,455: 28-bit stands
	    {0x0fffffff, 500000000, false, 0x0fffffff}, // no 48-bit support
	    {16384, 0, true, 16384},
	};
	for (const auto &c : cases) {
		uint16_t p[256] = {};
		p[1] = 16383; // the cylinder count that means "ask LBA"
		p[3] = 16;
		p[6] = 63;
		p[80] = 0x007e;
		p[60] = (uint16_t)c.lba28;
		p[61] = (uint16_t)(c.lba28 >> 16);
		p[83] = c.has48 ? 0x0400 : 0;
		// Four words, lowest first: 268435456 is 0x10000000, so word 101 holds 0x1000 and the
		// other three 0.
		for (int w = 0; w < 4; w++)
			p[100 + w] = (uint16_t)(c.lba48 >> (16 * w));
		uint64_t cap = 0;
		uint8_t heads = 0, sectors = 0;
		int chs = -1;
		ad_geometry(p, &cap, &heads, &sectors, &chs);
		// In the last row 16384 wins although cylinders, heads and sectors multiply to 16514064,
		// because the cylinder count is 16383.
		EXPECT_EQ(cap, c.want) << c.lba28 << " " << c.lba48;
		EXPECT_EQ(heads, 16);
		EXPECT_EQ(sectors, 63);
		EXPECT_EQ(chs, 0);
	}
}

TEST(AtaDisk, OldDevicesUseCylindersHeadsAndSectors)
{
	uint16_t p[256] = {};
	p[1] = 1000;
	p[3] = 8;
	p[6] = 32;
	uint64_t cap = 0;
	uint8_t heads = 0, sectors = 0;
	int chs = 0;
	ad_geometry(p, &cap, &heads, &sectors, &chs);
	EXPECT_EQ(cap, 1000u * 8 * 32);
	EXPECT_EQ(chs, 1); // version 0 and no LBA size
	// the current geometry, when valid, takes over
	p[53] = 0x01;
	// With bit 0 of word 53 set, words 55 and 56 replace the 8 heads and 32 sectors, and words 57
	// and 58, low word first, give the capacity: 1234.
	p[55] = 4;
	p[56] = 16;
	p[57] = 1234;
	// Version 4 and a non-zero LBA size together clear chs; the LBA size of 100 is below 1234, so
	// it does not replace the capacity.
	p[80] = 0x0010;
	p[60] = 100;
	ad_geometry(p, &cap, &heads, &sectors, &chs);
	EXPECT_EQ(heads, 4);
	EXPECT_EQ(sectors, 16);
	EXPECT_EQ(cap, 1234u);
	EXPECT_EQ(chs, 0);
}

} // namespace
