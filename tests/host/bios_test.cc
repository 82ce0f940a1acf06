// The firmware tables in low memory: signature search, the BIOS32
// directory and the PCI BIOS lookup, the PnP header, SMBIOS walks over
// hand-made tables (placed against the end of low memory where a walk
// that runs on would read past it), the OEM strings and the VPD text.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/bios.h"

namespace {

// SMBIOS structures, each with its formatted bytes and its string set.
struct SmbiosBuilder {
	std::vector<uint8_t> t;
	int n = 0;
	void add(uint8_t type, std::vector<uint8_t> formatted,
		 std::vector<std::string> strings = {})
	{
		t.push_back(type);
		t.push_back((uint8_t)(4 + formatted.size()));
		t.push_back((uint8_t)n);
		t.push_back(0);
		t.insert(t.end(), formatted.begin(), formatted.end());
		for (auto &s : strings) {
			t.insert(t.end(), s.begin(), s.end());
			t.push_back(0);
		}
		if (strings.empty())
			t.push_back(0);
		t.push_back(0);
		n++;
	}
	// A memory device: the 16-bit size lands at byte 12.
	void memory(uint16_t size)
	{
		std::vector<uint8_t> f(24, 0);
		f[12 - 4] = size & 0xff;
		f[13 - 4] = size >> 8;
		add(17, f);
	}
};

std::vector<uint8_t> entry_point(uint32_t table, uint16_t len, uint16_t count)
{
	std::vector<uint8_t> e(31, 0);
	memcpy(&e[0], "_SM_", 4);
	e[5] = 31;
	e[6] = 2;
	e[7] = 8;
	memcpy(&e[16], "_DMI_", 5);
	memcpy(&e[22], &len, 2);
	memcpy(&e[24], &table, 4);
	memcpy(&e[28], &count, 2);
	uint8_t sum = 0;
	for (uint8_t b : e)
		sum += b;
	e[4] = (uint8_t)-sum;
	return e;
}

class Bios : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		fake::lowmem_reset();
		env.load({});
		bootverbose = 0;
		SMBIOStable = nullptr;
		SMBIOSnb_struct = 0;
		bios32_SDCI = 0;
		PnPBIOStable = nullptr;
		PCIbios.base = PCIbios.len = PCIbios.entry = 0;
		PCIbios.ventry = 0;
	}
	void TearDown() override { kfix::leave(); }
	bool console_has(const char *s) { return fake::console.find(s) != std::string::npos; }
	// The table at `at` (0: against the end of low memory), announced with
	// `count` structures and `len` bytes (0: its own size).
	void smbios(const SmbiosBuilder &b, uint32_t at = 0, int count = -1, int len = 0)
	{
		if (at == 0)
			at = fake::lowmem_size - b.t.size();
		fake::lowmem_put(at, b.t.data(), b.t.size());
		auto e = entry_point(at, len ? len : b.t.size(), count < 0 ? b.n : count);
		fake::lowmem_put(0xf0000, e.data(), e.size());
		smbios_init();
	}
};

TEST_F(Bios, SignatureSearch)
{
	fake::lowmem_put(0xffff0, "ABCD", 4);
	fake::lowmem_put(0xe0108, "WXYZ", 4);
	EXPECT_EQ(bios_sigsearch(0xd0000, "ABCD", 4, 16, 0), 0u);
	EXPECT_EQ(bios_sigsearch(0x100001, "ABCD", 4, 16, 0), 0u);
	EXPECT_EQ(bios_sigsearch(0, "ABCD", 4, 16, 0), BIOS_PADDRTOVADDR(0xffff0));
	// On a 16-byte step only with the offset that reaches it.
	EXPECT_EQ(bios_sigsearch(0, "WXYZ", 4, 16, 0), 0u);
	EXPECT_EQ(bios_sigsearch(0, "WXYZ", 4, 16, 8), BIOS_PADDRTOVADDR(0xe0100));
	EXPECT_EQ(bios_sigsearch(0xe0200, "WXYZ", 4, 16, 8), 0u);
	// The compared bytes must end at or below 0xfffff.
	fake::lowmem_put(0xffffc, "QRST", 4);
	EXPECT_EQ(bios_sigsearch(0xffff0, "QRST", 4, 4, 0), BIOS_PADDRTOVADDR(0xffffc));
	EXPECT_EQ(bios_sigsearch(0xffff0, "QRST", 4, 4, 4), BIOS_PADDRTOVADDR(0xffff8));
	EXPECT_EQ(bios_sigsearch(0xffff0, "QRSTU", 5, 4, 0), 0u);
}

TEST_F(Bios, Bios32DirectoryAndPciLookup)
{
	uint8_t dir[16] = {'_', '3', '2', '_', 0x00, 0xd0, 0x0f, 0x00, 0, 1};
	uint8_t sum = 0;
	for (uint8_t b : dir)
		sum += b;
	dir[10] = (uint8_t)-sum;
	fake::lowmem_put(0xf0040, dir, sizeof(dir));
	uint32_t asked = 0;
	fake::bios32_answer = [&asked](struct bios_regs *r, uint32_t entry) {
		EXPECT_EQ(entry, BIOS_PADDRTOVADDR(0xfd000));
		asked = r->eax;
		r->eax = 0;
		r->ebx = 0xf0000;
		r->ecx = 0x10000;
		r->edx = 0xd1ca;
		return 0;
	};
	bootverbose = 1;
	bios32_init(nullptr);
	EXPECT_EQ(bios32_SDCI, BIOS_PADDRTOVADDR(0xfd000));
	EXPECT_EQ(asked, 0x49435024u);
	EXPECT_EQ(PCIbios.entry, 0xd1cau);
	EXPECT_EQ(PCIbios.ventry, BIOS_PADDRTOVADDR(0xfd1ca));
	EXPECT_TRUE(console_has("pcibios: PCI BIOS entry at 0xf0000+0xd1ca\n"));
	EXPECT_TRUE(console_has("Other BIOS signatures found:\n"));
	EXPECT_TRUE(console_has("bios32: Found BIOS32 Service Directory header at "));
	EXPECT_TRUE(console_has("bios32: Entry = 0xfd000 ("));
	EXPECT_TRUE(console_has(")  Rev = 0  Len = 1\n"));
	// Quietly when not booting verbosely.
	bootverbose = 0;
	fake::console.clear();
	bios32_init(nullptr);
	EXPECT_EQ(PCIbios.entry, 0xd1cau);
	EXPECT_EQ(fake::console, "");
	bootverbose = 1;
	// A status byte other than 0: no such service.
	fake::bios32_answer = [](struct bios_regs *r, uint32_t) {
		r->eax = 0x80;
		return 0;
	};
	struct bios32_SDentry e = {};
	memcpy(e.ident.name, "$ZZZ", 4);
	EXPECT_EQ(bios32_SDlookup(&e), 1);

	// "machdep.bios.pci=disable": the directory is found, $PCI never asked.
	PCIbios.ventry = 0;
	fake::bios32_calls = 0;
	env.load({"machdep.bios.pci=disable"});
	bios32_init(nullptr);
	EXPECT_EQ(fake::bios32_calls, 0);
	EXPECT_EQ(PCIbios.ventry, 0u);

	// A bad checksum, and an entry outside the BIOS area.
	bios32_SDCI = 0;
	dir[10]++;
	fake::lowmem_put(0xf0040, dir, sizeof(dir));
	fake::console.clear();
	bios32_init(nullptr);
	EXPECT_TRUE(console_has("bios32: Bad BIOS32 Service Directory\n"));
	EXPECT_EQ(bios32_SDCI, 0u);
	EXPECT_EQ(bios32_SDlookup(&e), 1);
}

// The start of a search as given at the bottom of the area; a signature
// must match whole, not by its first byte; a table must lie below 1 MB,
// and what follows it is not part of its sum.
TEST_F(Bios, SearchStartsAndTableBounds)
{
	fake::lowmem_put(0xe0108, "WXYZ", 4);
	EXPECT_EQ(bios_sigsearch(0xe0000, "WXYZ", 4, 16, 8), BIOS_PADDRTOVADDR(0xe0100));
	fake::lowmem_put(0xe0200, "ABXX", 4);
	fake::lowmem_put(0xe0300, "ABCD", 4);
	EXPECT_EQ(bios_sigsearch(0, "ABCD", 4, 16, 0), BIOS_PADDRTOVADDR(0xe0300));

	struct {
		uint32_t at;
		uint8_t len16;   // the directory's length, in 16-byte units
		uint8_t after;   // the byte after its 16 bytes
		uint32_t entry;  // its entry point
		bool good;
	} cases[] = {
	    {0xf0040, 1, 0x5a, 0xfd000, true},  // a byte after the table is not summed
	    {0xffff0, 1, 0, 0xfd000, true},     // ends on the last byte of the area
	    {0xffff0, 2, 0, 0xfd000, false},    // runs past it
	    // The entry point must lie in 0xe0000-0xfffff.
	    {0xf0040, 1, 0, 0xe0000, true},
	    {0xf0040, 1, 0, 0xfffff, true},
	    {0xf0040, 1, 0, 0xdffff, false},
	    {0xf0040, 1, 0, 0x100000, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.at);
		fake::lowmem_reset();
		fake::console.clear();
		bios32_SDCI = 0;
		uint8_t dir[16] = {'_', '3', '2', '_', 0, 0, 0, 0, 0, c.len16};
		memcpy(dir + 4, &c.entry, 4);
		dir[15] = 0x11; // the last reserved byte is summed too
		uint8_t sum = 0;
		for (uint8_t b : dir)
			sum += b;
		dir[10] = (uint8_t)-sum;
		fake::lowmem_put(c.at, dir, sizeof(dir));
		if (c.at + 16 < 0x100000)
			fake::lowmem_put(c.at + 16, &c.after, 1);
		bios32_init(nullptr);
		EXPECT_EQ(bios32_SDCI != 0, c.good);
		EXPECT_EQ(console_has("bios32: Bad BIOS32 Service Directory\n"), !c.good);
	}
}

TEST_F(Bios, PnpHeaderChecksum)
{
	uint8_t pnp[33] = {'$', 'P', 'n', 'P', 0x10, 33};
	fake::lowmem_put(0xf6060, pnp, sizeof(pnp));
	bios32_init(nullptr);
	EXPECT_TRUE(console_has("pnpbios: Bad PnP BIOS data checksum\n"));
	EXPECT_EQ(PnPBIOStable, nullptr);
	uint8_t sum = 0;
	for (uint8_t b : pnp)
		sum += b;
	pnp[8] = (uint8_t)-sum;
	fake::lowmem_put(0xf6060, pnp, sizeof(pnp));
	bios32_init(nullptr);
	EXPECT_EQ((void *)PnPBIOStable, (void *)BIOS_PADDRTOVADDR(0xf6060));
	PnPBIOStable = nullptr;
	env.load({"machdep.bios.pnp=disable"});
	bios32_init(nullptr);
	EXPECT_EQ(PnPBIOStable, nullptr);

	// The verbose description: entry (protected-mode base at 19, offset
	// at 17), revision nibbles, the event flag when the control word's
	// low bits are 1, the OEM device id when there is one.
	env.load({});
	struct {
		uint16_t control;
		uint32_t oem;
		bool event;
	} rows[] = {{0x0001, 0x1234abcd, true}, {0x0002, 0, false}, {0x0003, 0, false}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.control);
		uint8_t h[33] = {'$', 'P', 'n', 'P', 0x21, 33};
		memcpy(h + 6, &r.control, 2);
		const uint32_t evflag = 0x12345, pmbase = 0xf0000, oem = r.oem;
		const uint16_t pmoff = 0x1234;
		memcpy(h + 9, &evflag, 4);
		memcpy(h + 17, &pmoff, 2);
		memcpy(h + 19, &pmbase, 4);
		memcpy(h + 23, &oem, 4);
		uint8_t sum2 = 0;
		for (uint8_t b : h)
			sum2 += b;
		h[8] = (uint8_t)-sum2;
		fake::lowmem_put(0xf6060, h, sizeof(h));
		PnPBIOStable = nullptr;
		fake::console.clear();
		bootverbose = 1;
		bios32_init(nullptr);
		bootverbose = 0;
		EXPECT_TRUE(console_has("pnpbios: Found PnP BIOS data at "));
		EXPECT_TRUE(console_has("pnpbios: Entry = f0000:1234  Rev = 2.1\n"));
		EXPECT_EQ(console_has("pnpbios: Event flag at 12345\n"), r.event);
		EXPECT_EQ(console_has("pnpbios: OEM ID 1234abcd\n"), r.oem != 0);
		EXPECT_EQ(console_has("pnpbios: OEM ID"), r.oem != 0);
	}
}

TEST_F(Bios, SmbiosAccessors)
{
	SmbiosBuilder b;
	b.add(0, {1, 0, 0, 0, 2, 0}, {"Vendor", "KV1.2", "01/02/2026"}); // ver 2, date 3
	b.add(1, {1, 2, 0, 3}, {"Kestova", "RE-K1", "SN123"});
	b.add(2, {1, 0, 0, 2, 0, 0, 3}, {"BoardCo", "BB77", "Slot-A"});
	b.add(11, {2}, {"OEM-one", "OEM-two"});
	b.memory(0x8200);  // 512 KB
	b.memory(2048);    // 2 GB in MB
	b.memory(0xffff);  // unknown
	b.memory(0);       // empty slot
	b.memory(0x8201);  // 513 KB
	b.memory(1);       // 1 MB
	b.add(127, {});
	// The fields that name strings: version at byte 5, date at 8.
	b.t[5] = 2;
	b.t[8] = 3;
	smbios(b, 0xf1000);
	ASSERT_NE(SMBIOStable, nullptr);
	EXPECT_STREQ(smbios_biosversion(), "KV1.2");
	EXPECT_STREQ(smbios_biosdate(), "01/02/2026");
	EXPECT_STREQ(smbios_get_sysinfo_manuf(), "Kestova");
	EXPECT_STREQ(smbios_get_sysinfo_product(), "RE-K1");
	EXPECT_STREQ(smbios_get_sysinfo_serial_number(), "SN123");
	EXPECT_STREQ(smbios_whomadeit(), "BoardCo");
	EXPECT_STREQ(smbios_get_baseboardinfo_serial_number(), "BB77");
	EXPECT_STREQ(smbios_get_baseboardinfo_chassisloc(), "Slot-A");
	EXPECT_EQ(smbios_oemstring_count(), 2);
	EXPECT_STREQ(smbios_get_oemstring(2), "OEM-two");
	EXPECT_EQ(smbios_get_oemstring(3), nullptr);
	EXPECT_EQ(smbios_get_oemstring(0), nullptr);
	EXPECT_EQ(smbios_get_oemstring(-1), nullptr);
	EXPECT_EQ(smbios_get_sysinfo_manuf_count(), 1);
	EXPECT_EQ(get_smbios_whomadeit_count(), 1);
	EXPECT_EQ(smbios_mem_size(), 512ul + 2097152ul + 513ul + 1024ul);
	EXPECT_EQ(smbios_get_struct(3), nullptr);
}

// Tables that lie about themselves: each accessor stops inside the table.
TEST_F(Bios, SmbiosWalkBounds)
{
	struct Row {
		const char *what;
		std::function<void(SmbiosBuilder &)> make;
		int count; // -1: the real count
	};
	std::vector<Row> rows = {
	    {"count overstated", [](SmbiosBuilder &b) { b.add(1, {1}, {"M"}); }, 40},
	    {"formatted length past the end",
	     [](SmbiosBuilder &b) {
		     b.add(1, {1}, {"M"});
		     b.add(2, {1}, {"X"});
		     b.t[b.t.size() - 7] = 200;
	     },
	     -1},
	    {"no double zero",
	     [](SmbiosBuilder &b) {
		     b.add(2, {1}, {"BoardCo"});
		     b.t.pop_back();
		     b.t.back() = 'x';
	     },
	     -1},
	    {"formatted length below the header",
	     [](SmbiosBuilder &b) {
		     b.add(2, {1}, {"X"});
		     b.t[1] = 2;
	     },
	     -1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		fake::lowmem_reset();
		SmbiosBuilder b;
		r.make(b);
		smbios(b, 0, r.count);
		ASSERT_NE(SMBIOStable, nullptr);
		EXPECT_EQ(smbios_whomadeit(), nullptr);
		EXPECT_EQ(smbios_get_struct(17), nullptr);
		EXPECT_EQ(smbios_mem_size(), 0ul);
	}
	// The walk covers exactly the announced structures: the last is
	// found, one past the count is not.
	for (int count : {3, 2}) {
		SCOPED_TRACE(count);
		fake::lowmem_reset();
		SmbiosBuilder m;
		m.add(1, {1}, {"M"});
		m.add(2, {1}, {"X"});
		m.memory(0x8200);
		smbios(m, 0, count);
		ASSERT_NE(SMBIOStable, nullptr);
		EXPECT_EQ(smbios_get_struct(17) != nullptr, count == 3);
		EXPECT_EQ(smbios_mem_size(), count == 3 ? 512ul : 0ul);
		EXPECT_STREQ(smbios_whomadeit(), "X");
	}
	// A string set that runs to the table's end answers no string.
	fake::lowmem_reset();
	SmbiosBuilder b;
	b.add(11, {1}, {"A"});
	b.t.resize(b.t.size() - 2);
	b.t.push_back('B');
	smbios(b, 0, 1);
	ASSERT_NE(SMBIOStable, nullptr);
	EXPECT_EQ(smbios_get_string(1, SMBIOStable), nullptr);
}

TEST_F(Bios, SmbiosAbsentOrRefused)
{
	bootverbose = 1;
	smbios_init();
	EXPECT_TRUE(console_has("smbios: SMBIOS not present\n"));
	EXPECT_EQ(smbios_biosversion(), nullptr);
	EXPECT_EQ(smbios_mem_size(), 0ul);
	// A bad checksum.
	auto e = entry_point(0xf1000, 10, 1);
	e[4]++;
	fake::lowmem_put(0xf0000, e.data(), e.size());
	smbios_init();
	EXPECT_TRUE(console_has("smbios: Bad SMBIOS data checksum\n"));
	EXPECT_EQ(SMBIOStable, nullptr);
	// Above 1 GB: refused by the mapping.
	e = entry_point(0x40000000, 10, 1);
	fake::lowmem_put(0xf0000, e.data(), e.size());
	fake::console.clear();
	smbios_init();
	EXPECT_TRUE(console_has(" SMBIOS map failed  "));
	EXPECT_TRUE(console_has("Found SMBIOS Ver 2.8 at "));
	EXPECT_TRUE(console_has(" - Beyond mapped region\n"));
	EXPECT_EQ(SMBIOStable, nullptr);
}

TEST_F(Bios, OemStrings)
{
	// Two blanks, A, B, two control bytes, two blanks, C, a blank.
	fake::lowmem_put(0xe1000, "ANCH:  AB\x01\x02  C ", 16);
	fake::lowmem_put(0xe2000, "SECOND", 6);
	u_char buf[32];
	struct Req {
		struct bios_oem_range range;
		struct bios_oem_signature sig[3];
	};
	auto run = [&buf](Req &r, size_t size) {
		return bios_oem_strings((struct bios_oem *)&r, buf, size);
	};
	Req one = {{0xe0000, 0xf0000}, {{"ANCH:", 5, 11}, {nullptr, 0, 0}}};
	EXPECT_EQ(run(one, sizeof(buf)), 4);
	EXPECT_STREQ((char *)buf, "AB C");
	Req two = {{0xe0010, 0xf0000}, {{"ANCH:", 5, 11}, {"SECOND", -6, 9}, {nullptr, 0, 0}}};
	EXPECT_EQ(run(two, sizeof(buf)), 8);
	EXPECT_STREQ((char *)buf, "AB C SEC");
	Req missing = {{0xe0000, 0xf0000}, {{"NOPE", 0, 4}, {nullptr, 0, 0}}};
	EXPECT_EQ(run(missing, sizeof(buf)), 0);
	EXPECT_STREQ((char *)buf, "");
	struct {
		const char *what;
		Req req;
		size_t size;
		int want;
	} rows[] = {
	    {"size 1", one, 1, -1},
	    {"empty range", {{0xe1000, 0xe1000}, {{"ANCH:", 5, 11}, {nullptr, 0, 0}}}, 32, -3},
	    {"below the BIOS", {{0xd0000, 0xe2000}, {{"ANCH:", 5, 11}, {nullptr, 0, 0}}}, 32, -3},
	    {"past 1 MB", {{0xe0000, 0x100001}, {{"ANCH:", 5, 11}, {nullptr, 0, 0}}}, 32, -3},
	    {"offset past 1 MB", {{0xe0000, 0x100000}, {{"ANCH:", 5, 11}, {nullptr, 0, 0}}}, 32, -4},
	    {"offset below", {{0xe0000, 0xf0000}, {{"ANCH:", -5, 11}, {nullptr, 0, 0}}}, 32, -4},
	    {"too long", one, 11, -5},
	};
	for (auto &r : rows)
		EXPECT_EQ(run(r.req, r.size), r.want) << r.what;
	EXPECT_EQ(bios_oem_strings(nullptr, buf, 32), -1);
	EXPECT_EQ(bios_oem_strings((struct bios_oem *)&one, nullptr, 32), -1);
	EXPECT_TRUE(console_has("sys/i386/i386/bios: sig 'ANCH:' idx 0 + tot 11 = 11 > maxlen-1 10\n"));
	// The limits, each at its edge: the text fills the buffer but its
	// last byte; '~' is printable; an anchor must start before the
	// range's end less its length.
	fake::lowmem_put(0xe3000, "EDGE~xyz", 8);
	struct {
		const char *what;
		Req req;
		size_t size;
		int want;
		const char *text;
	} edges[] = {
	    {"size 2", {{0xe3000, 0xe4000}, {{"EDGE", 4, 1}, {nullptr, 0, 0}}}, 2, 1, "~"},
	    {"exactly the room", {{0xe3000, 0xe4000}, {{"EDGE", 0, 8}, {nullptr, 0, 0}}}, 9, 8,
	     "EDGE~xyz"},
	    {"anchor ending at the range's end",
	     {{0xe2ffc, 0xe3004}, {{"EDGE", 0, 4}, {nullptr, 0, 0}}}, 32, 0, ""},
	    {"anchor one byte earlier", {{0xe2ffc, 0xe3005}, {{"EDGE", 0, 4}, {nullptr, 0, 0}}}, 32,
	     4, "EDGE"},
	};
	for (auto &e : edges) {
		SCOPED_TRACE(e.what);
		memset(buf, 0x55, sizeof(buf));
		buf[sizeof(buf) - 1] = 0;
		int got = run(e.req, e.size);
		EXPECT_EQ(got, e.want);
		if (got >= 0 && e.want >= 0) {
			EXPECT_STREQ((char *)buf, e.text);
		}
	}
	// A copy that would run past 1 MB stops there.
	fake::lowmem_put(0xffff8, "TAIL", 4);
	Req tail = {{0xf0000, 0x100000}, {{"TAIL", 0, 20}, {nullptr, 0, 0}}};
	tail.sig[0].offset = -4;
	EXPECT_EQ(run(tail, sizeof(buf)), 4);
	EXPECT_STREQ((char *)buf, "TAIL");
}

TEST_F(Bios, VpdText)
{
	vpd_identify();
	EXPECT_STREQ(vpd_buffer, "");
	uint8_t block[64] = {};
	memcpy(block + 2, "VPD", 3);
	memcpy(block + 40, "RE-K1\x01X", 7);
	fake::lowmem_put(0xf8000, block, sizeof(block));
	fake::console.clear();
	vpd_identify();
	EXPECT_STREQ(vpd_buffer, "RE-K1");
	EXPECT_EQ(vpd_buffer[6], 'X');
	EXPECT_EQ(vpd_buffer[7], '\0');
	EXPECT_EQ(fake::console, "RE-K1X\n");
	// The printable range is 32 to 126; the text ends at its length.
	fake::console.clear();
	clean_buffer();
	vpd_decode((const uint8_t *)" ~\x1f\x7f!", 5);
	EXPECT_EQ(fake::console, " ~!\n");
	EXPECT_EQ(memcmp(vpd_buffer, " ~\0\0!\0", 6), 0);
	// A later search that finds nothing leaves the text empty.
	memset(vpd_buffer, 'x', sizeof(vpd_buffer));
	fake::lowmem_reset();
	vpd_identify();
	EXPECT_EQ(vpd_buffer[0], '\0');
	EXPECT_EQ(vpd_buffer[6], '\0');
	fake::console.clear();
	print_irqs(0x8421);
	EXPECT_EQ(fake::console, "0 5 10 15 ");
}

} // namespace
