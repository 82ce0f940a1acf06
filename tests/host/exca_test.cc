// The ExCA slot layer on a register model: window placement and the
// register bytes each window gets, card offsets, attribute memory, I/O
// widths, reset and chip detection over the index/data pair.

#include <gtest/gtest.h>

#include <cstring>

#include "bus_fixture.h"
#include "fake_bus_space.h"
#include "fakes.h"

#include "sys/errno.h"
#include "sys/rman.h"
#include "dev/exca/excavar.h"

namespace {

constexpr uint32_t kHandle = 0x40000000;   // the bridge's register block
constexpr uint32_t kExca = 0x800;

// One slot's 256 registers; identification reads may depend on the
// vendor register (the Cirrus unlock) and register 0x1F may toggle.
struct Regs {
	uint8_t r[256] = {};
	int index = 0;
	int cirrus_id = -1;    // ident read while 0x3A has 0x40
	bool ibm_toggle = false;
	int toggle_reads = 0;
	int ready_after = 0;   // status reads before the ready bit shows
	int status_reads = 0;
	std::vector<int> index_writes;
	bool vendor_ro = false;   // a chip whose 0x3A is its id

	bool readonly(int reg) const
	{
		return reg == EXCA_CHIP_INFO ||
		       (reg == EXCA_VENDOR && vendor_ro);
	}

	uint8_t read(int reg)
	{
		if (reg == EXCA_IDENT && cirrus_id >= 0 && (r[EXCA_VENDOR] & 0x40))
			return (uint8_t)cirrus_id;
		if (reg == EXCA_CHIP_INFO && ibm_toggle)
			return (uint8_t)((toggle_reads++ % 2 == 0 ? 0xC0 : 0x00) |
					 (r[reg] & 0x20));
		if (reg == EXCA_IF_STATUS) {
			status_reads++;
			if (ready_after < 0 || status_reads <= ready_after)
				return 0;
			return EXCA_IF_STATUS_READY;
		}
		return r[reg];
	}
};

class ExcaTest : public ::testing::Test {
protected:
	Regs regs;
	struct exca_softc sc = {};
	struct rman rm = {};
	std::vector<struct resource *> held;
	device_t dev = nullptr;

	void SetUp() override
	{
		busfix::enter();
		dev = device_add_child(root_bus, "excat", -1);
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) -> uint32_t {
			if (a >= kHandle + kExca && a < kHandle + kExca + 256)
				return regs.read((int)(a - kHandle - kExca));
			return regs.read(regs.index);   // data port of the pair
		};
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			if (a >= kHandle + kExca && a < kHandle + kExca + 256) {
				regs.r[a - kHandle - kExca] = (uint8_t)v;
			} else if (a == 0x3e0) {
				regs.index = (int)v;
				regs.index_writes.push_back((int)v);
			} else if (!regs.readonly(regs.index & 0xff)) {
				regs.r[regs.index & 0xff] = (uint8_t)v;
			}
		};
		exca_init(&sc, dev, I386_BUS_SPACE_MEM, kHandle, kExca);
		rm.rm_type = RMAN_ARRAY;
		rm.rm_descr = "exca test memory";
		ASSERT_EQ(rman_init(&rm), 0);
		ASSERT_EQ(rman_manage_region(&rm, 0, 0xffffffff), 0);
	}
	void TearDown() override
	{
		for (auto *r : held)
			rman_release_resource(r);
		rman_fini(&rm);
		fake::bus_space.clear();
		device_delete_child(root_bus, dev);
	}
	struct resource *res(u_long start, u_long count)
	{
		struct resource *r = rman_reserve_resource(&rm, start,
							   start + count - 1,
							   count, 0, nullptr);
		EXPECT_NE(r, nullptr);
		rman_set_bustag(r, I386_BUS_SPACE_MEM);
		held.push_back(r);
		return r;
	}
	uint8_t at(int reg) { return regs.r[reg]; }
};

TEST_F(ExcaTest, SixthMemoryWindowFailsAndAFreedOneIsReused)
{
	sc.flags = EXCA_HAS_MEMREG_WIN;
	struct resource *r[6];
	for (int i = 0; i < 5; i++) {
		r[i] = res(0xd0000 + 0x10000 * i, 0x1000);
		EXPECT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r[i]), 0) << i;
	}
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x1f | 0x20);
	r[5] = res(0x200000, 0x1000);
	EXPECT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r[5]), 1);
	EXPECT_EQ(sc.memalloc, 0x1f);

	EXPECT_EQ(exca_mem_unmap_res(&sc, r[2]), 0);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x1b | 0x20);
	EXPECT_EQ(exca_mem_unmap_res(&sc, r[2]), 0);   // handle kept, bit clear
	EXPECT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r[5]), 0);
	EXPECT_EQ(sc.memalloc, 0x1f);
	// Window 2's start registers now hold 0x200000.
	EXPECT_EQ(at(0x20), 0x00);
	EXPECT_EQ(at(0x21), 0x02);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x1f | 0x20);
}

TEST_F(ExcaTest, OneByteWindowIsProgrammedAsOnePage)
{
	struct resource *r = res(0xd4000, 1);
	ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
	EXPECT_EQ(sc.mem[0].size, 1u);
	EXPECT_EQ(sc.mem[0].realsize, 4096u);
	EXPECT_EQ(at(0x10), 0xd4);
	EXPECT_EQ(at(0x11), 0x00);
	EXPECT_EQ(at(0x12), 0xd4);         // stop = start of the same page
	EXPECT_EQ(at(0x13), 0x80);         // wait states 2
	EXPECT_EQ(at(0x40), 0x00);
	// Card offset 0 - 0xd4 pages, modulo 2^14.
	EXPECT_EQ(at(0x14), (0x4000 - 0xd4) & 0xff);
	EXPECT_EQ(at(0x15), ((0x4000 - 0xd4) >> 8) & 0x3f);
}

// Sizes round up to whole pages, never past them: the stop register names
// the last page the resource reaches.
TEST_F(ExcaTest, WindowSizesRoundUpToWholePages)
{
	const struct {
		u_long count;
		uint32_t realsize;
		uint8_t stop_lsb;
	} rows[] = {
	    {1, 0x1000, 0xd4},    {0xfff, 0x1000, 0xd4}, {0x1000, 0x1000, 0xd4},
	    {0x1001, 0x2000, 0xd5}, {0x2000, 0x2000, 0xd5}, {0x2001, 0x3000, 0xd6},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.count);
		struct resource *r = res(0xd4000, row.count);
		ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
		EXPECT_EQ(sc.mem[0].size, (uint32_t)row.count);
		EXPECT_EQ(sc.mem[0].realsize, row.realsize);
		EXPECT_EQ(at(0x10), 0xd4);
		EXPECT_EQ(at(0x12), row.stop_lsb);
		EXPECT_EQ(exca_mem_unmap_res(&sc, r), 0);
		rman_release_resource(r);
		held.pop_back();
	}
}

TEST_F(ExcaTest, SetOffsetSplitsThePageAndGrowsTheWindow)
{
	struct resource *r = res(0xd0000, 0x1000);
	ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
	uint32_t delta = 0;
	EXPECT_EQ(exca_mem_set_offset(&sc, r, 0x2345, &delta), 0);
	EXPECT_EQ(delta, 0x345u);
	EXPECT_EQ(sc.mem[0].cardaddr, 0x2000u);
	EXPECT_EQ(sc.mem[0].realsize, 0x2000u);
	EXPECT_EQ(at(0x12), 0xd1);         // two pages now
	EXPECT_EQ(at(0x14), (0x2 - 0xd0) & 0xff);
	EXPECT_EQ(at(0x15), ((0x4000 + 0x2 - 0xd0) >> 8) & 0x3f);
	EXPECT_EQ(exca_mem_set_offset(&sc, r, 0x1000, nullptr), 0);
	EXPECT_EQ(sc.mem[0].realsize, 0x1000u);
}

TEST_F(ExcaTest, CardOffsetsBelowTheHostAddressWrap)
{
	sc.flags = EXCA_HAS_MEMREG_WIN;
	struct resource *r = res(0xf8001000, 0x1000);
	ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
	EXPECT_EQ(at(0x40), 0xf8);
	EXPECT_EQ(at(0x10), 0x01);
	EXPECT_EQ(at(0x11), 0x00);
	// (0 - 0xf8001) mod 2^14 = 0x3fff.
	EXPECT_EQ(at(0x14), 0xff);
	EXPECT_EQ(at(0x15), 0x3f);
	// Card address 0x5000: 5 - 1 pages, the page register not part of it.
	ASSERT_EQ(exca_mem_set_offset(&sc, r, 0x5000, nullptr), 0);
	EXPECT_EQ(at(0x14), 0x04);
	EXPECT_EQ(at(0x15), 0x00);
}

TEST_F(ExcaTest, AttributeMemoryBitFollowsTheKind)
{
	struct resource *r = res(0xd8000, 0x1000);
	ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
	uint8_t base = at(0x15);
	EXPECT_EQ(base & 0x40, 0);
	EXPECT_EQ(exca_mem_set_flags(&sc, r, EXCA_MAP_ATTRMEM), 0);
	EXPECT_EQ(at(0x15), base | 0x40);
	EXPECT_EQ(exca_mem_set_flags(&sc, r, EXCA_MAP_COMMON), 0);
	EXPECT_EQ(at(0x15), base);

	struct resource *other = res(0xe0000, 0x1000);
	fake::console.clear();
	EXPECT_EQ(exca_mem_set_flags(&sc, other, EXCA_MAP_ATTRMEM), ENOENT);
	EXPECT_NE(fake::console.find(
		      "set_res_flags: specified resource not active"),
		  std::string::npos);
	EXPECT_EQ(exca_mem_set_offset(&sc, other, 0, nullptr), ENOENT);
	EXPECT_NE(fake::console.find(
		      "set_memory_offset: specified resource not active"),
		  std::string::npos);
}

TEST_F(ExcaTest, HighMemoryNeedsThePageRegister)
{
	struct resource *r = res(0x1000000, 0x1000);
	fake::console.clear();
	EXPECT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 1);
	EXPECT_NE(fake::console.find("Does not support mapping above 24M."),
		  std::string::npos);
	EXPECT_EQ(sc.memalloc, 0);
	sc.flags = EXCA_HAS_MEMREG_WIN;
	EXPECT_EQ(exca_mem_map(&sc, EXCA_MAP_COMMON, r), 0);
	EXPECT_EQ(at(0x40), 0x01);
}

TEST_F(ExcaTest, IoWindowsWidthBitsAndRegisters)
{
	struct resource *a = res(0x300, 0x20);
	struct resource *b = res(0x3e0, 0x8);
	struct resource *c = res(0x400, 0x8);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_AUTO, a), 0);
	EXPECT_EQ(at(EXCA_IOCTL), 0x02);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_16, b), 0);
	EXPECT_EQ(at(EXCA_IOCTL), 0x12);   // window 0's nibble left alone
	EXPECT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_8, c), 1);
	EXPECT_EQ(at(0x08), 0x00);
	EXPECT_EQ(at(0x09), 0x03);
	EXPECT_EQ(at(0x0A), 0x1f);
	EXPECT_EQ(at(0x0B), 0x03);
	EXPECT_EQ(at(0x0C), 0xe0);
	EXPECT_EQ(at(0x0E), 0xe7);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0xc0);

	EXPECT_EQ(exca_io_unmap_res(&sc, a), 0);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x80);
	EXPECT_EQ(sc.io[0].size, 0u);      // handle zeroed
	EXPECT_EQ(exca_io_unmap_res(&sc, a), ENOENT);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_8, c), 0);
	EXPECT_EQ(at(EXCA_IOCTL), 0x10);   // window 0 now 8-bit
}

// A window holds a resource only when tag, start and size all agree: of
// two I/O windows of one size the one at the resource's start goes. A
// width the control nibble has no bits for is refused.
TEST_F(ExcaTest, IoWindowsAreFoundByStartAndSize)
{
	struct resource *a = res(0x300, 0x8);
	struct resource *b = res(0x340, 0x8);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_AUTO, a), 0);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_AUTO, b), 0);
	EXPECT_EQ(exca_io_unmap_res(&sc, b), 0);
	EXPECT_EQ(sc.ioalloc, 0x1);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x40);
	EXPECT_EQ(sc.io[0].addr, 0x300u);
	struct resource *wide = res(0x380, 0x8);
	EXPECT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_16 + 1, wide), 1);
	EXPECT_EQ(sc.ioalloc, 0x1);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x40);
}

TEST_F(ExcaTest, ResetReinstallsWindowsAndReportsANeverReadyCard)
{
	sc.flags = EXCA_HAS_MEMREG_WIN;
	struct resource *m = res(0xd0000, 0x1000);
	struct resource *io = res(0x300, 0x10);
	ASSERT_EQ(exca_mem_map(&sc, EXCA_MAP_ATTRMEM, m), 0);
	ASSERT_EQ(exca_io_map(&sc, EXCA_IO_WIDTH_16, io), 0);
	std::memset(regs.r, 0, sizeof(regs.r));   // the card lost everything
	regs.r[EXCA_ADDRWIN_ENABLE] = 0xff;       // but stray window bits
	regs.ready_after = 3;
	fake::console.clear();
	exca_reset(&sc, nullptr);
	EXPECT_EQ(regs.status_reads, 4);
	EXPECT_EQ(at(EXCA_PWRCTL), 0x80);
	EXPECT_EQ(at(EXCA_INTR), 0x10 | 0x40 | 0x20);
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x01 | 0x20 | 0x40);
	EXPECT_EQ(at(0x10), 0xd0);
	EXPECT_EQ(at(0x15) & 0x40, 0x40);
	EXPECT_EQ(at(EXCA_IOCTL), 0x01);
	EXPECT_EQ(fake::console.find("ready never happened"), std::string::npos);

	regs.ready_after = -1;
	regs.status_reads = 0;
	exca_reset(&sc, nullptr);
	EXPECT_NE(fake::console.find("ready never happened, status = 00\n"),
		  std::string::npos);
	EXPECT_EQ(regs.status_reads, 10000 + 1);  // the polls, then the message's
	EXPECT_EQ(at(EXCA_ADDRWIN_ENABLE), 0x01 | 0x20 | 0x40);
}

// Chip detection over the index/data pair at 0x3e0.
struct ChipCase {
	uint8_t ident;
	int cirrus_id;   // -1: no Cirrus answer
	uint8_t vendor;  // register 0x3A
	bool toggle;
	uint8_t chipinfo;
	int valid;
	int chipset;
};

TEST_F(ExcaTest, ChipDetectionTree)
{
	const ChipCase cases[] = {
	    {0xFF, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x00, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x92, -1, 0, false, 0, 0, EXCA_BOGUS},   // bits 5-4 not 0
	    {0x40, -1, 0, false, 0, 0, EXCA_BOGUS},   // not I/O and memory
	    {0x82, -1, 0, false, 0, 1, EXCA_I82365},
	    {0x83, 0x89, 0, false, 0, 1, EXCA_PD6710},
	    {0x83, 0x8a, 0, false, 0, 1, EXCA_PD6722},
	    {0x82, 0x8b, 0, false, 0, 1, EXCA_PD6729},
	    {0x82, 0x8c, 0, false, 0, 1, EXCA_PD6XXX},
	    {0x82, -1, 0xB2, false, 0, 1, EXCA_RF5C396},
	    {0x82, -1, 0x32, false, 0, 1, EXCA_RF5C296},
	    {0x82, -1, 0, true, 0x00, 1, EXCA_IBM},
	    {0x82, -1, 0, true, 0x20, 1, EXCA_IBM_KING},
	    {0x84, -1, 0, false, 0, 1, EXCA_I82365SL_DF},
	    {0x88, -1, 0, false, 0, 1, EXCA_VG365},
	    {0x89, -1, 0, false, 0, 1, EXCA_VG365},
	    {0x8a, -1, 0, false, 0, 1, EXCA_VG468},
	    {0x80, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x81, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x85, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x87, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x8b, -1, 0, false, 0, 0, EXCA_BOGUS},
	    {0x8f, -1, 0, false, 0, 0, EXCA_BOGUS},
	};
	for (const ChipCase &c : cases) {
		regs = Regs{};
		regs.r[EXCA_IDENT] = c.ident;
		regs.cirrus_id = c.cirrus_id;
		regs.r[EXCA_VENDOR] = c.vendor;
		regs.vendor_ro = c.vendor != 0;
		regs.ibm_toggle = c.toggle;
		regs.r[EXCA_CHIP_INFO] = c.chipinfo;
		struct exca_softc slot = {};
		exca_init(&slot, dev, I386_BUS_SPACE_IO, 0x3e0, 0);
		slot.getb = exca_io_getb;
		slot.putb = exca_io_putb;
		EXPECT_EQ(exca_valid_slot(&slot), c.valid) << std::hex << +c.ident;
		EXPECT_EQ(slot.chipset, c.chipset) << std::hex << +c.ident;
		if (c.cirrus_id >= 0) {   // the unlock bit is put back
			EXPECT_EQ(regs.r[EXCA_VENDOR] & 0x40, 0);
		}
		if (c.valid && (c.ident & 0x0e) == 0x02) {   // the unlock was sent
			const int unlock[] = {0x0E, 0x37};
			auto &w = regs.index_writes;
			EXPECT_NE(std::search(w.begin(), w.end(), unlock,
					      unlock + 2),
				  w.end());
		}
	}
}

TEST_F(ExcaTest, ProbeSlotsUsesFourOffsetsOnThePair)
{
	// Only slot 2 (offset 0x80) answers with a valid identification.
	fake::bus_space.read = [this](uint32_t, uint32_t, int) -> uint32_t {
		return regs.index == 0x80 ? 0x84 : 0xff;
	};
	struct exca_softc slots[4] = {};
	EXPECT_EQ(exca_probe_slots(dev, slots, I386_BUS_SPACE_IO, 0x3e0), 0);
	EXPECT_EQ(slots[1].offset, 0x40u);
	EXPECT_EQ(slots[2].chipset, EXCA_I82365SL_DF);
	EXPECT_EQ(slots[3].chipset, EXCA_BOGUS);
	fake::bus_space.read = [](uint32_t, uint32_t, int) -> uint32_t {
		return 0;
	};
	EXPECT_EQ(exca_probe_slots(dev, slots, I386_BUS_SPACE_IO, 0x3e0), ENXIO);
}

} // namespace
