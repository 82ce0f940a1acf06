// CPU naming from the identification words: the vendor
// table, the model tables of each vendor, the brand string and brand
// index, the class table, the quirk flags and the core counts.

#include <gtest/gtest.h>

#include <string.h>

#include "i386/include/identcpu.h"

namespace {

// Zeroes a record, fills in the identification words, lets identcpu_name derive the rest and
// returns the result by value, so one case's flags can't leak into the next. The defaults describe
// a part whose highest leaf is 1, with no brand string, brand index 0 and no Cyrix device word.
struct cpu_ident ident(u_int vendor, u_int id, u_int cpu, const char *brand = "",
		       u_int high = 1, u_int procinfo = 0, u_int did = 0)
{
	struct cpu_ident ci;
	memset(&ci, 0, sizeof(ci));
	ci.ci_vendor_id = vendor;
	ci.ci_cpu_id = id;
	ci.ci_cpu = cpu;
	ci.ci_cpu_high = high;
	ci.ci_procinfo = procinfo;
	ci.ci_cyrix_did = did;
	// strncpy adds no terminator when the source fills its count. Copying at most one byte less
	// than the array leaves the last byte as the memset set it, so a long brand is cut but still
	// ends in zero.
	strncpy(ci.ci_brand, brand, sizeof(ci.ci_brand) - 1);
	identcpu_name(&ci);
	return ci;
}

TEST(IdentCpu, VendorTable)
{
	EXPECT_EQ(identcpu_vendor_id("GenuineIntel"), 0x8086u);
	EXPECT_EQ(identcpu_vendor_id("AuthenticAMD"), 0x1022u);
	EXPECT_EQ(identcpu_vendor_id("CentaurHauls"), 0x111du);
	EXPECT_EQ(identcpu_vendor_id("Geode by NSC"), 0x100bu);
	EXPECT_EQ(identcpu_vendor_id("CyrixInstead"), 0x1078u);
	EXPECT_EQ(identcpu_vendor_id("GenuineTMx86"), 0x1279u);
	// The trailing blank belongs to the twelve-character vendor string here and in the UMC row;
	// trimming either literal would make the lookup miss.
	EXPECT_EQ(identcpu_vendor_id("SiS SiS SiS "), 0x1039u);
	EXPECT_EQ(identcpu_vendor_id("UMC UMC UMC "), 0x1060u);
	EXPECT_EQ(identcpu_vendor_id("NexGenDriven"), 0x1074u);
	EXPECT_EQ(identcpu_vendor_id("RiseRiseRise"), 0xdead2badu);
	// A thirteenth character makes the name unknown, so the lookup compares whole strings and not
	// a twelve-byte prefix. Zero is the answer for no match, and the empty string gets it too.
	EXPECT_EQ(identcpu_vendor_id("GenuineIntel "), 0u);
	EXPECT_EQ(identcpu_vendor_id(""), 0u);
}

TEST(IdentCpu, ClassTable)
{
	// Indexed by the CPU model code, so the order follows the numbering of the model constants. A
	// constant inserted in the middle shifts the later entries.
	const int want[] = {0, 1, 1, 2, 2, 3, 2, 4, 2, 2, 2, 4, 1, 2, 4, 4, 4};
	// The bound repeats the length of want by hand. Raise both together: a larger bound alone
	// reads past the array, and a longer array alone leaves its new entries unchecked.
	for (u_int i = 0; i < 17; i++)
		EXPECT_EQ(identcpu_class(i), want[i]) << i;
}

// The words QEMU's -cpu models report.
TEST(IdentCpu, QemuModels)
{
	// The id word packs stepping in bits 0-3, model in bits 4-7 and family in bits 8-11, so 0x480
	// is family 4, model 8, stepping 0.
	auto ci = ident(CPU_VENDOR_INTEL, 0x480, CPU_486);
	EXPECT_STREQ(ci.ci_model, "i486 DX4");
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_486);
	EXPECT_EQ(ci.ci_has_f00f_bug, 0);

	ci = ident(CPU_VENDOR_INTEL, 0x543, CPU_586);
	EXPECT_STREQ(ci.ci_model, "Pentium/P55C");
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_586);
	EXPECT_EQ(ci.ci_has_f00f_bug, 1);

	ci = ident(CPU_VENDOR_INTEL, 0x673, CPU_686);
	EXPECT_STREQ(ci.ci_model, "Pentium III/Pentium III Xeon/Celeron");
	// Naming also refines the model code: the case enters as CPU_686 and leaves as CPU_PIII, while
	// the class remains 686.
	EXPECT_EQ(ci.ci_cpu, (u_int)CPU_PIII);
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_686);

	// qemu32: family 6 model 6 is a Pentium II by the table; the brand
	// string wins.
	ci = ident(CPU_VENDOR_INTEL, 0x663, CPU_686, "QEMU Virtual CPU version 2.5+");
	EXPECT_STREQ(ci.ci_model, "QEMU Virtual CPU version 2.5+");
	// The brand replaces only the text. The model table has still run, since the code moved from
	// CPU_686 to CPU_PII.
	EXPECT_EQ(ci.ci_cpu, (u_int)CPU_PII);

	ci = ident(CPU_VENDOR_INTEL, 0x6e8, CPU_686,
		   "Genuine Intel(R) CPU           T2600  @ 2.16GHz");
	// The blanks inside the brand survive; only leading ones are dropped. The model code stays
	// CPU_686 here, so a good name doesn't imply a refined code.
	EXPECT_STREQ(ci.ci_model, "Genuine Intel(R) CPU           T2600  @ 2.16GHz");
	EXPECT_EQ(ci.ci_cpu, (u_int)CPU_686);

	ci = ident(CPU_VENDOR_AMD, 0x623, CPU_686, "QEMU Virtual CPU version 2.5+");
	EXPECT_STREQ(ci.ci_model, "QEMU Virtual CPU version 2.5+");
	// The same id without a brand shows what the brand covered up: the AMD table has no name for
	// this family 6 part.
	ci = ident(CPU_VENDOR_AMD, 0x623, CPU_686);
	EXPECT_STREQ(ci.ci_model, "AMD Unknown");
}

TEST(IdentCpu, IntelTable)
{
	struct {
		u_int id;
		const char *name;
		// The code expected after naming, not the one passed in. The loop works out the input from
		// the id.
		u_int cpu;
	} rows[] = {
	    {0x400, "i486 DX", CPU_486},
	    {0x410, "i486 DX", CPU_486},
	    {0x420, "i486 SX", CPU_486},
	    {0x430, "i486 DX2", CPU_486},
	    {0x440, "i486 SL", CPU_486},
	    {0x450, "i486 SX2", CPU_486},
	    {0x470, "i486 DX2 Write-Back Enhanced", CPU_486},
	    {0x480, "i486 DX4", CPU_486},
	    {0x490, "i486 ", CPU_486},
	    {0x500, "Pentium A-step", CPU_586},
	    {0x510, "Pentium/P5", CPU_586},
	    {0x520, "Pentium/P54C", CPU_586},
	    {0x530, "Pentium/P24T", CPU_586},
	    {0x570, "Pentium/P54C", CPU_586},
	    {0x580, "Pentium/P55C (quarter-micron)", CPU_586},
	    {0x600, "Pentium Pro A-step", CPU_686},
	    {0x610, "Pentium Pro", CPU_686},
	    {0x630, "Pentium II/Pentium II Xeon/Celeron", CPU_PII},
	    {0x650, "Pentium II/Pentium II Xeon/Celeron", CPU_PII},
	    {0x680, "Pentium III/Pentium III Xeon/Celeron", CPU_PIII},
	    {0x6a0, "Pentium III/Pentium III Xeon/Celeron", CPU_PIII},
	    {0x6b0, "Pentium III/Pentium III Xeon/Celeron", CPU_PIII},
	    {0x690, "Pentium M/Centrino", CPU_PM},
	    {0x6d0, "Unknown 80686", CPU_686},
	    {0xf20, "Pentium 4", CPU_P4},
	    {0x1480, "Overdrive i486 DX4", CPU_486},
	    {0x2520, "Dual Pentium/P54C", CPU_586},
	    {0x700, "unknown", CPU_686},
	};
	for (auto &r : rows) {
		// Picks the entry code from the family bits alone, as a caller would before naming. For
		// 0x2520 the mask leaves 0x500, so the type bits above the family don't matter and the row
		// enters as CPU_586; 0xf20 and 0x700 both enter as CPU_686.
		u_int cpu = (r.id & 0xf00) == 0x400 ? CPU_486
			    : (r.id & 0xf00) == 0x500 ? CPU_586 : CPU_686;
		auto ci = ident(CPU_VENDOR_INTEL, r.id, cpu);
		EXPECT_STREQ(ci.ci_model, r.name) << std::hex << r.id;
		EXPECT_EQ(ci.ci_cpu, r.cpu) << std::hex << r.id;
		// The flag follows the family for Intel parts, dual and overdrive types included. The
		// comparison yields 0 or 1, so the flag must hold exactly 1 when set, not just a nonzero
		// value.
		EXPECT_EQ(ci.ci_has_f00f_bug, (r.id & 0xf00) == 0x500) << std::hex << r.id;
	}
	// The class comes from the entry code's model, before naming moves it.
	auto ci = ident(CPU_VENDOR_INTEL, 0xf29, CPU_686);
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_686);
	// A 386 keeps the table's name.
	ci = ident(CPU_VENDOR_INTEL, 0x0, CPU_386, "", 0);
	// With highest leaf 0 and a zero id there is nothing to decode, so the name can only come from
	// the entry code.
	EXPECT_STREQ(ci.ci_model, "i386DX");
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_386);
}

TEST(IdentCpu, BrandIndex)
{
	// Without a brand string, the brand index names the part.
	auto ci = ident(CPU_VENDOR_INTEL, 0x686, CPU_686, "", 2, 0x02);
	// By the model table 0x686 would read as the long Pentium III name, as in the 0x680 row of
	// IntelTable; index 2 replaces it. The highest leaf is 2 in these cases, so the index is
	// looked at.
	EXPECT_STREQ(ci.ci_model, "Intel Pentium III");
	ci = ident(CPU_VENDOR_INTEL, 0xf12, CPU_686, "", 2, 0x08);
	EXPECT_STREQ(ci.ci_model, "Intel Pentium 4");
	ci = ident(CPU_VENDOR_INTEL, 0x686, CPU_686, "", 2, 0x01);
	EXPECT_STREQ(ci.ci_model, "Intel Celeron");
	// Empty slots and indexes past the table leave the model's name.
	ci = ident(CPU_VENDOR_INTEL, 0x686, CPU_686, "", 2, 0x04);
	EXPECT_STREQ(ci.ci_model, "Pentium III/Pentium III Xeon/Celeron");
	// Index 8 gave a name above and 9 doesn't, which pins the upper bound of the table lookup.
	ci = ident(CPU_VENDOR_INTEL, 0x686, CPU_686, "", 2, 0x09);
	EXPECT_STREQ(ci.ci_model, "Pentium III/Pentium III Xeon/Celeron");
	// No CPUID leaves: no brand index.
	ci = ident(CPU_VENDOR_INTEL, 0x686, CPU_686, "", 0, 0x02);
	// The brand index is the one that gave "Intel Pentium III" in the first case. Only the highest
	// leaf differs, so that value alone decides whether the index counts.
	EXPECT_STREQ(ci.ci_model, "Pentium III/Pentium III Xeon/Celeron");
	// Leading blanks of a brand string are skipped; an all-blank one is
	// not a name.
	ci = ident(CPU_VENDOR_INTEL, 0x6e8, CPU_686, "   Intel(R) Core(TM)");
	EXPECT_STREQ(ci.ci_model, "Intel(R) Core(TM)");
	ci = ident(CPU_VENDOR_INTEL, 0x673, CPU_686, "    ");
	EXPECT_STREQ(ci.ci_model, "Pentium III/Pentium III Xeon/Celeron");
}

TEST(IdentCpu, AmdTable)
{
	struct {
		u_int id;
		const char *name;
		int tsc_broken;
	} rows[] = {
	    {0x410, "AMD Standard Am486DX", 0},
	    {0x430, "AMD Enhanced Am486DX2 Write-Through", 0},
	    {0x470, "AMD Enhanced Am486DX2 Write-Back", 0},
	    {0x480, "AMD Enhanced Am486DX4/Am5x86 Write-Through", 0},
	    {0x490, "AMD Enhanced Am486DX4/Am5x86 Write-Back", 0},
	    {0x4e0, "AMD Am5x86 Write-Through", 0},
	    {0x4f0, "AMD Am5x86 Write-Back", 0},
	    {0x501, "AMD K5 model 0", 1},
	    {0x510, "AMD K5 model 1", 0},
	    {0x520, "AMD K5 PR166 (model 2)", 0},
	    {0x530, "AMD K5 PR200 (model 3)", 0},
	    {0x560, "AMD K6", 0},
	    {0x570, "AMD K6 266 (model 1)", 0},
	    {0x580, "AMD K6-2", 0},
	    {0x590, "AMD K6-III", 0},
	    {0x5a2, "AMD Geode LX", 0},
	    {0x6a0, "AMD Unknown", 0},
	};
	for (auto &r : rows) {
		// Each row enters as CPU_586, even the family 4 and family 6 ids. The right names still
		// come out, so the AMD table works from the id word and not from the entry code.
		auto ci = ident(CPU_VENDOR_AMD, r.id, CPU_586);
		EXPECT_STREQ(ci.ci_model, r.name) << std::hex << r.id;
		EXPECT_EQ(ci.ci_tsc_is_broken, r.tsc_broken) << std::hex << r.id;
		// The Geode flag is expected for the one row with that id, and the F00F flag stays clear
		// even for the family 5 rows because it belongs to Intel parts.
		EXPECT_EQ(ci.ci_geode_lx, r.id == 0x5a2);
		EXPECT_EQ(ci.ci_has_f00f_bug, 0);
	}
}

TEST(IdentCpu, CyrixTable)
{
	// The first four cases have a CPUID leaf and are named from the id word. The rows further down
	// set the highest leaf to 0, and there the device word decides.
	auto ci = ident(CPU_VENDOR_CYRIX, 0x440, CPU_486);
	EXPECT_STREQ(ci.ci_model, "Cyrix MediaGX");
	ci = ident(CPU_VENDOR_CYRIX, 0x520, CPU_M1);
	EXPECT_STREQ(ci.ci_model, "Cyrix 6x86");
	ci = ident(CPU_VENDOR_CYRIX, 0x540, CPU_M1SC);
	EXPECT_STREQ(ci.ci_model, "Cyrix GXm");
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_586);
	ci = ident(CPU_VENDOR_CYRIX, 0x600, CPU_M2);
	EXPECT_STREQ(ci.ci_model, "Cyrix 6x86MX");
	struct {
		u_int did;
		const char *name;
		int cls;
	} rows[] = {
	    {0x0000, "Cyrix 486SLC", CPUCLASS_486},
	    {0x0005, "Cyrix 486DRx", CPUCLASS_486},
	    {0x000b, "Cyrix 486DRu2", CPUCLASS_486},
	    {0x000c, "Cyrix Unknown", CPUCLASS_486},
	    {0x0010, "Cyrix 486S", CPUCLASS_486},
	    {0x001a, "Cyrix 486DX", CPUCLASS_486},
	    {0x001b, "Cyrix 486DX2", CPUCLASS_486},
	    {0x001f, "Cyrix 486DX4", CPUCLASS_486},
	    {0x0014, "Cyrix Unknown", CPUCLASS_486},
	    {0x0028, "Cyrix 5x86", CPUCLASS_486},
	    {0x0020, "Cyrix 6x86", CPUCLASS_486},
	    {0x0030, "Cyrix 6x86", CPUCLASS_486},
	    {0x0040, "Cyrix MediaGX", CPUCLASS_486},
	    {0x3040, "Cyrix GXm", CPUCLASS_586},
	    {0x0050, "Cyrix 6x86MX", CPUCLASS_486},
	    {0x00fd, "Cyrix Overdrive CPU", CPUCLASS_486},
	    {0x00fe, "Texas Instruments 486SXL", CPUCLASS_486},
	    {0x00ff, "Cyrix 486SLC/DLC", CPUCLASS_486},
	    {0x00f0, "Cyrix Unknown", CPUCLASS_486},
	    {0x0060, "Cyrix Unknown", CPUCLASS_486},
	};
	for (auto &r : rows) {
		// Id and entry code are the same for the whole table, so a difference between rows can
		// only come from the device word.
		ci = ident(CPU_VENDOR_CYRIX, 0x400, CPU_486DLC, "", 0, 0, r.did);
		EXPECT_STREQ(ci.ci_model, r.name) << std::hex << r.did;
		// The class stays at the entry code's 486 even for names such as 6x86. Only the GXm row
		// differs: 0x0040 and 0x3040 share their low byte, but the high byte turns MediaGX into
		// GXm and raises the class to 586.
		EXPECT_EQ(ci.ci_cpu_class, r.cls) << std::hex << r.did;
	}
}

TEST(IdentCpu, OtherVendors)
{
	auto ci = ident(CPU_VENDOR_CENTAUR, 0x540, CPU_586);
	EXPECT_STREQ(ci.ci_model, "IDT WinChip C6");
	EXPECT_EQ(ci.ci_tsc_is_broken, 1);
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x580, CPU_586).ci_model, "IDT WinChip 2");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x660, CPU_686).ci_model, "VIA C3 Samuel");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x677, CPU_686).ci_model, "VIA C3 Samuel 2");
	// Stepping matters for this model: 0x677 is still a Samuel 2 and 0x678 is already an Ezra.
	// Masking the stepping off before the lookup would merge the two.
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x678, CPU_686).ci_model, "VIA C3 Ezra");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x680, CPU_686).ci_model, "VIA C3 Ezra-T");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x690, CPU_686).ci_model, "VIA C3 Nehemiah");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x6a0, CPU_686).ci_model, "VIA C7 Esther");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x6d0, CPU_686).ci_model, "VIA C7 Esther");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x6f0, CPU_686).ci_model, "VIA Nano");
	EXPECT_STREQ(ident(CPU_VENDOR_CENTAUR, 0x6e0, CPU_686).ci_model, "VIA/IDT Unknown");

	EXPECT_STREQ(ident(CPU_VENDOR_RISE, 0x500, CPU_586).ci_model, "Rise mP6");
	EXPECT_STREQ(ident(CPU_VENDOR_RISE, 0x520, CPU_586).ci_model, "Rise Unknown");
	EXPECT_STREQ(ident(CPU_VENDOR_IBM, 0x400, CPU_BLUE).ci_model, "Blue Lightning CPU");

	ci = ident(CPU_VENDOR_NSC, 0x540, CPU_586);
	EXPECT_STREQ(ci.ci_model, "Geode SC1100");
	EXPECT_EQ(ci.ci_cpu, (u_int)CPU_GEODE1100);
	EXPECT_EQ(ci.ci_cpu_class, CPUCLASS_586);  // taken before the move
	EXPECT_EQ(ci.ci_tsc_is_broken, 1);
	// One stepping away from 0x540 the name is lost, so the match includes the stepping bits.
	EXPECT_STREQ(ident(CPU_VENDOR_NSC, 0x541, CPU_586).ci_model, "Geode/NSC unknown");

	// Unknown vendors keep the table name.
	EXPECT_STREQ(ident(0, 0x543, CPU_586).ci_model, "Pentium");
	EXPECT_STREQ(ident(CPU_VENDOR_NEXGEN, 0, CPU_NX586).ci_model, "NexGen 586");
	// The class follows the class table and not the name: a part called 586 is handled here as a
	// 386.
	EXPECT_EQ(ident(CPU_VENDOR_NEXGEN, 0, CPU_NX586).ci_cpu_class, CPUCLASS_386);
}

TEST(IdentCpu, Topology)
{
	int cores, logical;
	// Passed by address because the call may clear bits in it. Later cases set it again before
	// relying on its value.
	u_int feature = CPUID_HTT;
	// Intel: logical from leaf 1 EBX byte 2, cores from leaf 4.
	identcpu_topology(CPU_VENDOR_INTEL, &feature, 0x00020800, 0, 0, 10,
			  (1u << 26) | 0x21, &cores, &logical);
	// Bits 26 and up of the leaf 4 word hold the core count less one, so 1 there means two cores.
	// The low five bits are nonzero, which makes the word valid.
	EXPECT_EQ(cores, 2);
	EXPECT_EQ(logical, 2);
	EXPECT_EQ(feature, (u_int)CPUID_HTT);
	// Leaf 4 with no cache type: one core.
	identcpu_topology(CPU_VENDOR_INTEL, &feature, 0x00040800, 0, 0, 10, 0,
			  &cores, &logical);
	EXPECT_EQ(cores, 1);
	EXPECT_EQ(logical, 4);
	// Below leaf 4: one core; without HTT: one logical CPU.
	feature = 0;
	identcpu_topology(CPU_VENDOR_INTEL, &feature, 0x00040800, 0, 0, 2,
			  (3u << 26) | 1, &cores, &logical);
	// The same leaf 4 word would mean four cores, and byte 2 of the EBX word still says four
	// logical CPUs. Neither is used, because the highest leaf is 2 and the HTT bit is clear.
	EXPECT_EQ(cores, 1);
	EXPECT_EQ(logical, 1);
	// Leaf 4 counts from cpu_high 4 on; its cache type is the low five bits
	// of EAX (bit 5 is the cache level).
	static const struct {
		u_int high, leaf4;
		// Row by row: leaf 4 is within reach, so 3 + 1 = 4; leaf 3 is the highest, so 1; 0x20 has
		// its low five bits clear, so 1; 0x3f has them set, so 1 + 1 = 2. A mask one bit too wide
		// would break the third row.
		int cores;
	} leaf4_rows[] = {{4, (3u << 26) | 0x01, 4}, {3, (3u << 26) | 0x01, 1},
			  {4, (1u << 26) | 0x20, 1}, {4, (1u << 26) | 0x3f, 2}};
	for (auto &r : leaf4_rows) {
		feature = 0;
		identcpu_topology(CPU_VENDOR_INTEL, &feature, 0, 0, 0, r.high, r.leaf4,
				  &cores, &logical);
		EXPECT_EQ(cores, r.cores) << r.high << " " << std::hex << r.leaf4;
	}
	// AMD: HTT is dropped, cores from leaf 0x80000008 when CMP is set.
	feature = CPUID_HTT | CPUID_FPU;
	identcpu_topology(CPU_VENDOR_AMD, &feature, 0x00020000, 0x01, AMDID2_CMP, 1, 0,
			  &cores, &logical);
	// The low bits of the third word hold the core count less one, so 1 gives two. The logical
	// count stays 1 although byte 2 of EBX says 2, and only the HTT bit leaves the feature word.
	EXPECT_EQ(cores, 2);
	EXPECT_EQ(logical, 1);
	EXPECT_EQ(feature, (u_int)CPUID_FPU);
	feature = 0;
	identcpu_topology(CPU_VENDOR_AMD, &feature, 0, 0x03, 0, 1, 0, &cores, &logical);
	// A core field of 3 would mean four cores, but without the CMP bit it isn't read.
	EXPECT_EQ(cores, 1);
}

// The verbose banner's leaf-2 lines: every published descriptor byte has
// one and no other byte does (the known bytes typed again from the
// vendor's list, apart from the code's table), and the lines the vendor's
// wording fixes read as given.
TEST(IdentCpu, IntelDescriptors)
{
	static const u_int known[] = {
	    0x01, 0x02, 0x03, 0x04, 0x06, 0x08, 0x0a, 0x0c, 0x22, 0x23, 0x25,
	    0x29, 0x2c, 0x30, 0x39, 0x3b, 0x3c, 0x41, 0x42, 0x43, 0x44, 0x45,
	    0x46, 0x47, 0x50, 0x51, 0x52, 0x5b, 0x5c, 0x5d, 0x60, 0x66, 0x67,
	    0x68, 0x70, 0x71, 0x72, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7f,
	    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0xb0, 0xb3};
	// Walks the whole byte range, so both a missing descriptor and an extra one fail. A new
	// descriptor in the code's table needs its byte added to known as well.
	for (u_int code = 0; code < 256; code++) {
		bool is_known = false;
		for (u_int k : known)
			is_known |= k == code;
		const char *text = identcpu_intel_descriptor(code);
		if (is_known) {
			// ASSERT stops the test here because the next check reads through the pointer.
			ASSERT_NE(text, nullptr) << std::hex << code;
			EXPECT_NE(text[0], '\0') << std::hex << code;
		} else {
			EXPECT_EQ(text, nullptr) << std::hex << code;
		}
	}
	EXPECT_STREQ(identcpu_intel_descriptor(0x01),
		     "Instruction TLB: 4 KB pages, 4-way set associative, 32 entries");
	EXPECT_STREQ(identcpu_intel_descriptor(0x2c),
		     "1st-level data cache: 32 KB, 8-way set associative, 64 byte line size");
	EXPECT_STREQ(identcpu_intel_descriptor(0x7d),
		     "2nd-level cache: 2-MB, 8-way set associative, 64-byte line size");
	// A TLB byte names a TLB and a cache byte its level: the bytes of one
	// kind are not swapped with another's.
	for (u_int code : {0x01u, 0x02u, 0x50u, 0xb0u})
		EXPECT_EQ(strncmp(identcpu_intel_descriptor(code), "Instruction TLB", 15), 0);
	// The length given to strncmp is that of the literal without its terminator, which makes this
	// a prefix test. The codes must come from known, since a null description can't be compared.
	for (u_int code : {0x03u, 0x04u, 0x5bu, 0xb3u})
		EXPECT_EQ(strncmp(identcpu_intel_descriptor(code), "Data TLB", 8), 0);
	for (u_int code : {0x22u, 0x46u, 0x47u})
		EXPECT_EQ(strncmp(identcpu_intel_descriptor(code), "3rd-level", 9), 0);
	for (u_int code : {0x41u, 0x78u, 0x87u})
		EXPECT_EQ(strncmp(identcpu_intel_descriptor(code), "2nd-level", 9), 0);
}

} // namespace
