// The two memory-range drivers over a model of their registers (the
// host's MSR table): what each update and removal writes, what start-up
// decodes, the refusals, and which processors each driver claims. The
// K6 register exists in no emulator; the P6 rows are also checked on
// QEMU's processor by tests/kernel/memrange_test.cc.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/memrange.h"

MALLOC_DECLARE(M_MEMDESC);

namespace fake {
extern std::map<u_int, uint64_t> msr_table;
}

extern "C" {
struct mem_range_softc mem_range_softc;
char cpu_vendor[20];
extern u_int cpu_id, cpu_feature;
extern int mtrrs_disabled;
void i686_mem_drvinit(void *);
void k6_mem_drvinit(void *);
}

namespace {
constexpr u_int UWCCR = 0xc0000085;

struct mem_range_desc desc(uint64_t base, uint64_t len, int flags)
{
	struct mem_range_desc d;
	memset(&d, 0, sizeof(d));
	d.mr_base = base;
	d.mr_len = len;
	d.mr_flags = flags;
	strcpy(d.mr_owner, "test");
	return d;
}

struct MemRange : ::testing::Test {
	struct mem_range_softc sc = {};
	void SetUp() override { fake::msr_table.clear(); }
	void TearDown() override { free(sc.mr_desc, M_MEMDESC); }
	int set(const struct mem_range_ops &ops, uint64_t base, uint64_t len, int flags, int action)
	{
		struct mem_range_desc d = desc(base, len, flags);
		return ops.set(&sc, &d, &action);
	}
};
} // namespace

TEST_F(MemRange, K6DecodesBothHalves)
{
	// Low half: 128 KB write-combining at 4 MB; high half: 1 MB
	// uncacheable at 16 MB (mask 0x7ff8).
	fake::msr_table[UWCCR] = 0x0101ffe1'0041fffeULL;
	k6_mrops.init(&sc);
	ASSERT_EQ(sc.mr_ndesc, 2);
	EXPECT_EQ(sc.mr_desc[0].mr_base, 0x400000u);
	EXPECT_EQ(sc.mr_desc[0].mr_len, 0x20000u);
	EXPECT_EQ(sc.mr_desc[0].mr_flags, MDF_WRITECOMBINE);
	EXPECT_EQ(sc.mr_desc[1].mr_base, 0x1000000u);
	EXPECT_EQ(sc.mr_desc[1].mr_len, 0x100000u);
	EXPECT_EQ(sc.mr_desc[1].mr_flags, MDF_UNCACHEABLE);
}

TEST_F(MemRange, K6UpdatesAndRemovesOneHalf)
{
	fake::msr_table[UWCCR] = 0;
	k6_mrops.init(&sc);
	EXPECT_EQ(set(k6_mrops, 0x400000, 0x20000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	EXPECT_EQ(fake::msr_table[UWCCR], 0x0041fffeULL);
	EXPECT_EQ(set(k6_mrops, 0x1000000, 0x100000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), 0);
	EXPECT_EQ(fake::msr_table[UWCCR], 0x0101ffe1'0041fffeULL);
	// Both halves used.
	EXPECT_EQ(set(k6_mrops, 0x2000000, 0x20000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), ENOSPC);
	EXPECT_EQ(set(k6_mrops, 0x400000, 0x20000, MDF_UNCACHEABLE, MEMRANGE_SET_UPDATE), EEXIST);
	// The removal clears its half only.
	EXPECT_EQ(set(k6_mrops, 0x400000, 0x20000, 0, MEMRANGE_SET_REMOVE), 0);
	EXPECT_EQ(fake::msr_table[UWCCR], 0x0101ffe1'00000000ULL);
	EXPECT_EQ(set(k6_mrops, 0x400000, 0x20000, 0, MEMRANGE_SET_REMOVE), ENOENT);
	EXPECT_EQ(set(k6_mrops, 0x400000, 0x20000, 0, 9), EOPNOTSUPP);
}

TEST_F(MemRange, K6Refusals)
{
	fake::msr_table[UWCCR] = 0;
	k6_mrops.init(&sc);
	static const struct {
		uint64_t base, len;
		int flags, err;
	} rows[] = {
	    {0x10000, 0x20000, MDF_WRITECOMBINE, EINVAL},  // base not 128 KB aligned
	    {0x400000, 0x10000, MDF_WRITECOMBINE, EINVAL}, // shorter than 128 KB
	    {0x400000, 0x30000, MDF_WRITECOMBINE, EINVAL}, // not a power of two
	    {0x400000, 0x20000, MDF_WRITETHROUGH, EOPNOTSUPP},
	    {0x400000, 0x20000, MDF_WRITEBACK, EOPNOTSUPP},
	};
	for (const auto &r : rows)
		EXPECT_EQ(set(k6_mrops, r.base, r.len, r.flags, MEMRANGE_SET_UPDATE), r.err)
		    << std::hex << r.base << " " << r.len << " " << r.flags;
	EXPECT_EQ(fake::msr_table[UWCCR], 0u);
}

TEST_F(MemRange, P6VariableAndFixedRegisters)
{
	fake::msr_table[0xfe] = 0x508;   // 8 variable pairs, fixed ranges
	fake::msr_table[0x2ff] = 0xc06;  // enabled, fixed enabled, write-back
	// The firmware's uncacheable hole at 3 GB.
	fake::msr_table[0x200] = 0xc0000000;
	fake::msr_table[0x201] = 0xfc0000800ULL;
	i686_mrops.init(&sc);
	ASSERT_EQ(sc.mr_ndesc, 88 + 8);
	EXPECT_EQ(sc.mr_desc[88].mr_flags & (MDF_ATTRMASK | MDF_ACTIVE | MDF_FIRMWARE),
		  MDF_UNCACHEABLE | MDF_ACTIVE | MDF_FIRMWARE);
	EXPECT_EQ(sc.mr_desc[88].mr_len, 0x40000000u);
	EXPECT_STREQ(sc.mr_desc[88].mr_owner, "BIOS");
	// 4 MB write-combining at 0xe0000000 overlaps the uncacheable hole.
	EXPECT_EQ(set(i686_mrops, 0xe0000000, 0x400000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE),
		  EINVAL);
	EXPECT_EQ(set(i686_mrops, 0x80000000, 0x400000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	EXPECT_EQ(fake::msr_table[0x202], 0x80000001ULL);
	EXPECT_EQ(fake::msr_table[0x203], 0xfffc00800ULL);
	EXPECT_EQ(fake::msr_table[0x2ff], 0xc06u); // enabled again after the write
	// Write-back inside the uncacheable hole is allowed.
	EXPECT_EQ(set(i686_mrops, 0xc0000000, 0x1000, MDF_WRITEBACK, MEMRANGE_SET_UPDATE), 0);
	EXPECT_EQ(fake::msr_table[0x204], 0xc0000006ULL);
	EXPECT_EQ(fake::msr_table[0x205], 0xffffff800ULL);
	// The fixed 4 KB ranges at 0xc0000: one type byte each.
	EXPECT_EQ(set(i686_mrops, 0xc0000, 0x2000, MDF_WRITEPROTECT, MEMRANGE_SET_UPDATE), 0);
	EXPECT_EQ(fake::msr_table[0x268], 0x0505u);
	EXPECT_EQ(set(i686_mrops, 0xc0000, 0x1000, 0, MEMRANGE_SET_REMOVE), EPERM);
	// Removal zeroes the pair.
	EXPECT_EQ(set(i686_mrops, 0x80000000, 0x400000, 0, MEMRANGE_SET_REMOVE), 0);
	EXPECT_EQ(fake::msr_table[0x202], 0u);
	EXPECT_EQ(fake::msr_table[0x203], 0u);
}

// What the firmware set is marked so, until a program changes it; a
// variable range the firmware left that is no valid power-of-two range is
// marked bogus; a removed range has no owner; another processor gets the
// same registers and the boot processor's default-type register.
TEST_F(MemRange, P6FirmwareBogusOwnerAndOtherProcessor)
{
	fake::msr_table[0xfe] = 0x508;
	fake::msr_table[0x2ff] = 0xc06;
	fake::msr_table[0x200] = 0xc0000000;     // 1 GB at 3 GB: valid
	fake::msr_table[0x201] = 0xfc0000800ULL;
	fake::msr_table[0x202] = 0x1006;         // 8 KB at 4 KB: misaligned
	fake::msr_table[0x203] = 0xfffffe800ULL;
	i686_mrops.init(&sc);
	ASSERT_EQ(sc.mr_ndesc, 88 + 8);
	const int fixedc0000 = 8 + 16;
	static const struct {
		int index;
		int flags;           // of MDF_FIRMWARE | MDF_BOGUS | MDF_ACTIVE
	} boot[] = {
	    {0, MDF_FIRMWARE | MDF_ACTIVE},
	    {fixedc0000, MDF_FIRMWARE | MDF_ACTIVE},
	    {88, MDF_FIRMWARE | MDF_ACTIVE},
	    {89, MDF_FIRMWARE | MDF_ACTIVE | MDF_BOGUS},
	    {90, 0},
	};
	for (auto &r : boot) {
		SCOPED_TRACE(r.index);
		EXPECT_EQ(sc.mr_desc[r.index].mr_flags & (MDF_FIRMWARE | MDF_BOGUS | MDF_ACTIVE),
			  r.flags);
	}
	ASSERT_EQ(set(i686_mrops, 0xc0000, 0x1000, MDF_WRITEPROTECT, MEMRANGE_SET_UPDATE), 0);
	const struct mem_range_desc &low = sc.mr_desc[fixedc0000];
	EXPECT_EQ(low.mr_flags, MDF_FIXBASE | MDF_FIXLEN | MDF_FIXACTIVE | MDF_ACTIVE |
				    MDF_WRITEPROTECT);
	EXPECT_STREQ(low.mr_owner, "test");
	EXPECT_TRUE(sc.mr_desc[fixedc0000 + 1].mr_flags & MDF_FIRMWARE);
	EXPECT_STREQ(sc.mr_desc[fixedc0000 + 1].mr_owner, "BIOS");

	ASSERT_EQ(set(i686_mrops, 0x80000000, 0x400000, MDF_WRITECOMBINE, MEMRANGE_SET_UPDATE), 0);
	EXPECT_STREQ(sc.mr_desc[90].mr_owner, "test");
	ASSERT_EQ(set(i686_mrops, 0x80000000, 0x400000, 0, MEMRANGE_SET_REMOVE), 0);
	EXPECT_EQ(sc.mr_desc[90].mr_flags & MDF_ACTIVE, 0);
	EXPECT_STREQ(sc.mr_desc[90].mr_owner, "");

	// Another processor coming up with MTRRs off and other registers.
	auto boot_regs = fake::msr_table;
	fake::msr_table[0x2ff] = 0x6;
	fake::msr_table[0x200] = 0;
	fake::msr_table[0x268] = 0;
	i686_mrops.initAP(&sc);
	EXPECT_EQ(fake::msr_table, boot_regs);
}

TEST_F(MemRange, DriverChoice)
{
	u_int saved_id = cpu_id, saved_feature = cpu_feature;
	char saved_vendor[20];
	memcpy(saved_vendor, cpu_vendor, sizeof(saved_vendor));
	static const struct {
		const char *vendor;
		u_int id, feature;
		struct mem_range_ops *want;
	} rows[] = {
	    {"GenuineIntel", 0x663, 0x1000, &i686_mrops},
	    {"GenuineIntel", 0xf29, 0x1000, &i686_mrops},
	    {"AuthenticAMD", 0x6a0, 0x1000, &i686_mrops},
	    {"GenuineIntel", 0x663, 0, nullptr},      // no MTRRs
	    {"GenuineIntel", 0x543, 0x1000, nullptr}, // family 5
	    {"CyrixInstead", 0x663, 0x1000, nullptr},
	    {"AuthenticAMD", 0x590, 0, &k6_mrops},    // K6-III
	    {"AuthenticAMD", 0x588, 0, &k6_mrops},    // K6-2, stepping 8
	    {"AuthenticAMD", 0x587, 0, nullptr},      // K6-2, earlier stepping
	    {"AuthenticAMD", 0x570, 0, nullptr},      // K6
	};
	for (const auto &r : rows) {
		strcpy(cpu_vendor, r.vendor);
		cpu_id = r.id;
		cpu_feature = r.feature;
		mem_range_softc.mr_op = nullptr;
		i686_mem_drvinit(nullptr);
		k6_mem_drvinit(nullptr);
		EXPECT_EQ(mem_range_softc.mr_op, r.want) << r.vendor << std::hex << " " << r.id;
	}
	strcpy(cpu_vendor, "GenuineIntel");
	cpu_id = 0x663;
	cpu_feature = 0x1000;
	mtrrs_disabled = 1;
	mem_range_softc.mr_op = nullptr;
	i686_mem_drvinit(nullptr);
	EXPECT_EQ(mem_range_softc.mr_op, nullptr);
	mtrrs_disabled = 0;
	cpu_id = saved_id;
	cpu_feature = saved_feature;
	memcpy(cpu_vendor, saved_vendor, sizeof(saved_vendor));
}
