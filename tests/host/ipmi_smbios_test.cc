// The SMBIOS IPMI description: type-38 structures decoded (register
// spacing, I/O or memory base, the modifier's address bit, SSIF
// addresses, interrupts), the structure walk kept inside the table, and
// the entry point's anchor and checksum.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "dev/ctlboard/ipmi.h"

namespace {

// A type-38 structure of the given formatted length.
std::vector<uint8_t> t38(uint8_t type, uint64_t base, uint8_t mod, uint8_t irq, uint8_t len = 18,
			 uint8_t slave = 0x20)
{
	// len must be at least 7, since bytes 0 to 6 are written without a check; the shortest used
	// here is 8.
	std::vector<uint8_t> s(len, 0);
	s[0] = 38;
	s[1] = len;
	s[4] = type;
	s[6] = slave;
	// Low byte first, and cut off where the structure ends: with len 8 no byte of the base is
	// stored, with 18 all eight are.
	for (int i = 0; i < 8 && 8 + i < len; i++)
		s[8 + i] = (uint8_t)(base >> (8 * i));
	// A length of 17 keeps the modifier but has no interrupt byte, which the "no irq byte" row
	// uses.
	if (len > 16)
		s[16] = mod;
	if (len > 17)
		s[17] = irq;
	return s;
}

struct Row {
	const char *name;
	std::vector<uint8_t> s;
	// In order: interface type, address, register spacing, I/O flag, interrupt.
	ipmi_get_info want;
	const char *message;   // on the console, or null for none
};

TEST(IpmiSmbios, TypeThirtyEightTable)
{
	// Bit 0 of the base marks I/O and is not part of the address, whose lowest bit comes from
	// modifier bit 4: 0xca3 gives 0xca2 with modifier 0x00 and 0xca3 with 0x10. The modifier's top
	// two bits give the spacing: 0x00 is 1, 0x40 is 4, 0x80 is 16, and 0xc0 is invalid. SSIF
	// addresses are halved, 0x84 to 0x42; 0x1234 does not fit, so the slave address 0x22 gives
	// 0x11.
	const Row rows[] = {
		{"kcs io spacing 1", t38(1, 0xca3, 0x00, 0), {1, 0xca2, 1, 1, 0}, nullptr},
		{"kcs io lsb from modifier", t38(1, 0xca3, 0x10, 0), {1, 0xca3, 1, 1, 0}, nullptr},
		{"smic io spacing 4", t38(2, 0xca9, 0x40, 5), {2, 0xca8, 4, 1, 5}, nullptr},
		{"kcs memory spacing 16", t38(1, 0xfe000000, 0x80, 15), {1, 0xfe000000, 16, 0, 15},
		 nullptr},
		{"memory above 4 GB", t38(1, 0x100000010ull, 0x90, 0), {1, 0x100000011ull, 16, 0, 0},
		 nullptr},
		{"invalid spacing", t38(1, 0xca3, 0xc0, 3), {0, 0, 0, 0, 0},
		 "SMBIOS: Invalid register spacing\n"},
		{"ssif address", t38(4, 0x84, 0, 0), {4, 0x42, 0, 0, 0}, nullptr},
		{"ssif bad address", t38(4, 0x1234, 0, 0, 18, 0x22), {4, 0x11, 0, 0, 0},
		 "SMBIOS: Invalid SSIF SMBus address, using BMC I2C slave address instead\n"},
		{"non-isa irq", t38(1, 0xca3, 0, 16), {1, 0xca2, 1, 1, 0},
		 "SMBIOS: Non-ISA IRQ 16 for IPMI\n"},
		{"no irq byte", t38(1, 0xca3, 0x40, 0, 17), {1, 0xca2, 4, 1, 0}, nullptr},
		{"bt", t38(3, 0xe4, 0, 0), {3, 0, 0, 0, 0}, nullptr},
		{"unknown type", t38(9, 0xca3, 0, 0), {0, 0, 0, 0, 0}, nullptr},
	};
	for (const auto &r : rows) {
		fake::console.clear();
		ipmi_get_info got;
		// Filled with a pattern so that a field the decoder leaves unwritten fails the comparison,
		// even where 0 is expected.
		memset(&got, 0x5a, sizeof(got));
		smbios_t38_proc_info(r.s.data(), &got);
		EXPECT_EQ(got.iface_type, r.want.iface_type) << r.name;
		EXPECT_EQ(got.address, r.want.address) << r.name;
		EXPECT_EQ(got.offset, r.want.offset) << r.name;
		EXPECT_EQ(got.io_mode, r.want.io_mode) << r.name;
		EXPECT_EQ(got.irq, r.want.irq) << r.name;
		// A null message demands an empty console, so an unexpected warning fails the row too.
		EXPECT_EQ(fake::console, r.message ? r.message : "") << r.name;
	}
}

// A table: structures with their string sets.
struct Table {
	std::vector<uint8_t> b;
	void add(std::vector<uint8_t> s, const std::vector<std::string> &strings)
	{
		// Strings follow the formatted part, each with its NUL, and one more NUL ends the set. A
		// structure without strings still needs two NULs, hence the extra one.
		b.insert(b.end(), s.begin(), s.end());
		for (const auto &str : strings)
			b.insert(b.end(), str.c_str(), str.c_str() + str.size() + 1);
		if (strings.empty())
			b.push_back(0);
		b.push_back(0);
	}
};

std::vector<uint8_t> plain(uint8_t type, uint8_t len)
{
	std::vector<uint8_t> s(len, 0);
	s[0] = type;
	s[1] = len;
	return s;
}

TEST(IpmiSmbios, WalkFindsTheDescriptionPastOtherStructures)
{
	Table t;
	t.add(plain(0, 0x18), {"vendor", "1.0"});
	t.add(plain(1, 0x1b), {});
	std::vector<std::string> many;
	for (int i = 0; i < 25; i++)
		many.push_back("s" + std::to_string(i));   // more than the 19 kept
	t.add(plain(11, 5), many);
	t.add(t38(1, 0xca3, 0, 0), {});
	t.add(plain(127, 4), {});
	ipmi_get_info got;
	// The description is the fourth of the five structures, so a count of 5 reaches it and 3 does
	// not.
	smbios_run_table(t.b.data(), t.b.size(), 5, &got);
	EXPECT_EQ(got.iface_type, 1);
	EXPECT_EQ(got.address, 0xca2u);
	// The count stops the walk before it.
	smbios_run_table(t.b.data(), t.b.size(), 3, &got);
	// got still held the first walk's result, so reading 0 shows that a walk finding nothing
	// clears it.
	EXPECT_EQ(got.iface_type, 0);
}

// The firmware's count and lengths are not trusted: each table is copied
// into a buffer of exactly its size (ASan catches a read past it).
TEST(IpmiSmbios, WalkStaysInsideTheTable)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> b;
		int n;
	};
	Table ok;
	ok.add(t38(1, 0xca3, 0, 0), {});
	// The string set is a lone 'x' with no NUL, so a search for its end meets the end of the table
	// first.
	std::vector<uint8_t> unterminated = plain(0, 0x18);
	unterminated.push_back('x');
	// Claims 64 bytes of which 32 are there.
	std::vector<uint8_t> overlong = plain(0, 0x40);
	overlong.resize(0x20);
	// Length 2 is less than the four header bytes; stepping by it would land inside the same
	// structure.
	std::vector<uint8_t> short_hdr = {38, 2, 0, 0, 0, 0};
	// Claims 18 bytes but stops at 12, in the middle of the base at bytes 8 to 15.
	std::vector<uint8_t> short_t38 = t38(1, 0xca3, 0, 0, 18);
	short_t38.resize(12);
	// Complete with its terminators, but it ends just where the base would begin.
	std::vector<uint8_t> tiny_t38 = t38(1, 0xca3, 0, 0, 8);
	tiny_t38.push_back(0);
	tiny_t38.push_back(0);
	const Case cases[] = {
		{"count past the end", ok.b, 1000},
		{"unterminated strings", unterminated, 5},
		{"formatted length past the end", overlong, 5},
		{"length below the header", short_hdr, 5},
		{"type 38 cut by the table end", short_t38, 5},
		{"type 38 shorter than its base", tiny_t38, 5},
		{"three bytes", {38, 18, 0}, 5},
	};
	for (const auto &c : cases) {
		// A vector may own spare capacity that hides a small overrun; this allocation ends with
		// the last byte.
		auto *buf = new uint8_t[c.b.size()];
		memcpy(buf, c.b.data(), c.b.size());
		ipmi_get_info got;
		smbios_run_table(buf, c.b.size(), c.n, &got);
		// Only the first case holds a whole description, to be found although the count claims
		// 1000 structures.
		if (&c == &cases[0])
			EXPECT_EQ(got.iface_type, 1) << c.name;
		else
			EXPECT_EQ(got.iface_type, 0) << c.name;
		delete[] buf;
	}
}

std::vector<uint8_t> entry(uint32_t table, uint16_t len, uint16_t n)
{
	std::vector<uint8_t> e(31, 0);
	memcpy(e.data(), "_SM_", 4);
	e[5] = 31;
	e[6] = 2;
	e[7] = 4;
	memcpy(&e[16], "_DMI_", 5);
	// Table length, table address and structure count follow, each low byte first: 0x1234 is
	// stored as 34 12.
	e[22] = (uint8_t)len;
	e[23] = (uint8_t)(len >> 8);
	for (int i = 0; i < 4; i++)
		e[24 + i] = (uint8_t)(table >> (8 * i));
	e[28] = (uint8_t)n;
	e[29] = (uint8_t)(n >> 8);
	// Summed last, while e[4] is still 0. Storing the negated sum there makes all 31 bytes add up
	// to 0 modulo 256.
	uint8_t sum = 0;
	for (auto v : e)
		sum = (uint8_t)(sum + v);
	e[4] = (uint8_t)-sum;
	return e;
}

TEST(IpmiSmbios, EntryPointOnSixteenByteSteps)
{
	std::vector<uint8_t> area(0x200, 0xff);
	auto e = entry(0x7fe0000, 0x1234, 42);
	// Off a 16-byte boundary: not seen.
	memcpy(&area[0x38], e.data(), e.size());
	uint32_t pa = 0;
	uint16_t len = 0, n = 0;
	// 0x38 is 56, which is 8 past a 16-byte step, so a valid entry there is passed over.
	EXPECT_EQ(ipmi_smbios_entry(area.data(), area.size(), &pa, &len, &n), 0);
	memcpy(&area[0x100], e.data(), e.size());
	ASSERT_EQ(ipmi_smbios_entry(area.data(), area.size(), &pa, &len, &n), 1);
	EXPECT_EQ(pa, 0x7fe0000u);
	EXPECT_EQ(len, 0x1234);
	EXPECT_EQ(n, 42);
	// Turns the length byte 0x34 into 0x35, so the bytes now add up to 1.
	area[0x100 + 22] ^= 1;   // checksum broken
	EXPECT_EQ(ipmi_smbios_entry(area.data(), area.size(), &pa, &len, &n), 0);
	// An entry whose length runs past the area is refused.
	std::vector<uint8_t> edge(0x120, 0);
	memcpy(&edge[0x100], e.data(), e.size());
	// Only 32 bytes remain from 0x100 to the end of edge, and the entry now claims 64.
	edge[0x105] = 0x40;
	EXPECT_EQ(ipmi_smbios_entry(edge.data(), edge.size(), &pa, &len, &n), 0);
}

} // namespace
