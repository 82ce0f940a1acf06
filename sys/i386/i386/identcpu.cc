// CPU identification: the vendor and extended CPUID
// information (finishidentcpu), the processor's name and the "CPU:" banner
// (printcpuinfo), with the verbose cache and TLB descriptions.
//
// The naming tables and identcpu_name, which turns the identification
// words into a model name, need no machine and are also built for the
// host tests.

#include "sys/systm.h"
#include "i386/include/identcpu.h"
#include "i386/include/md_var.h"

// Turns CPUID words, Cyrix device registers and the vendor string into a CPU code, a class, a
// model name and a few quirk flags. finishidentcpu runs first: it settles the vendor id and the
// extended words in globals and, for Cyrix and IBM parts, probes the hardware. printcpuinfo then
// copies those globals into a struct cpu_ident, lets identcpu_name work on that struct alone, and
// copies the results back before printing the banner. panicifcpuunsupported relies on the class
// stored there, so it belongs after the banner. The vendor-specific cache and TLB reports run
// last, and only when bootverbose is set.
static const struct {
	const char *name;
	int cpu_class;
} i386_cpus[] = {
    {"Intel 80286", CPUCLASS_286},    {"i386SX", CPUCLASS_386},
    {"i386DX", CPUCLASS_386},         {"i486SX", CPUCLASS_486},
    {"i486DX", CPUCLASS_486},         {"Pentium", CPUCLASS_586},
    {"Cyrix 486", CPUCLASS_486},      {"Pentium Pro", CPUCLASS_686},
    {"Cyrix 5x86", CPUCLASS_486},     {"Cyrix 6x86", CPUCLASS_486},
    {"Blue Lightning", CPUCLASS_486}, {"Cyrix 6x86MX", CPUCLASS_686},
    {"NexGen 586", CPUCLASS_386},     {"Cyrix 486S/DX", CPUCLASS_486},
    {"Pentium II", CPUCLASS_686},     {"Pentium III", CPUCLASS_686},
    {"Pentium 4", CPUCLASS_686},
};
// A row's position is the CPU code used to index it, so rows must not be reordered or inserted in
// the middle. The assertion notices a changed count but not a changed order.
static_assert(nitems(i386_cpus) == 17);

// There is no row for IBM: that vendor id is assigned by set_blue_lightning after a hardware
// probe, not by matching a string.
static const struct {
	const char *vendor;
	u_int vendor_id;
} cpu_vendors[] = {
    {INTEL_VENDOR_ID, CPU_VENDOR_INTEL},     {AMD_VENDOR_ID, CPU_VENDOR_AMD},
    {CENTAUR_VENDOR_ID, CPU_VENDOR_CENTAUR}, {NSC_VENDOR_ID, CPU_VENDOR_NSC},
    {CYRIX_VENDOR_ID, CPU_VENDOR_CYRIX},     {TRANSMETA_VENDOR_ID, CPU_VENDOR_TRANSMETA},
    {SIS_VENDOR_ID, CPU_VENDOR_SIS},         {UMC_VENDOR_ID, CPU_VENDOR_UMC},
    {NEXGEN_VENDOR_ID, CPU_VENDOR_NEXGEN},   {RISE_VENDOR_ID, CPU_VENDOR_RISE},
};
static_assert(nitems(cpu_vendors) == 10);

#define MAX_BRAND_INDEX 8
// Indexed by the brand index from CPUID leaf 1. The null entries are indexes without a name here,
// and intel_name must test for them before copying. Index 2, for example, gives "Intel Pentium
// III".
static const char *const cpu_brandtable[MAX_BRAND_INDEX + 1] = {
    nullptr, "Intel Celeron", "Intel Pentium III", "Intel Pentium III Xeon",
    nullptr, nullptr,         nullptr,             nullptr,
    "Intel Pentium 4",
};

// The match is exact and case-sensitive over the whole string. A vendor that is not listed,
// including an empty string, yields 0.
extern "C" u_int identcpu_vendor_id(const char *vendor)
{
	for (auto &v : cpu_vendors)
		if (strcmp(vendor, v.vendor) == 0)
			return v.vendor_id;
	return 0;
}

// Codes past the end of the table are taken as 686 class, so a newer CPU code needs no row here to
// get a usable class.
extern "C" int identcpu_class(u_int cpu)
{
	return cpu < nitems(i386_cpus) ? i386_cpus[cpu].cpu_class : CPUCLASS_686;
}

// Appends to the model name, which must already be a terminated string. strlcat cuts an overlong
// name at the buffer size and keeps the terminator, so callers need not check lengths.
static void cat(struct cpu_ident *ci, const char *s)
{
	strlcat(ci->ci_model, s, sizeof(ci->ci_model));
}

// Builds the name in pieces from the signature: type prefix, then family, then model. It also
// refines ci_cpu for later family 6 parts and for family 0xf. For example, id 0x0683 has no
// prefix, family 0x600 and model 0x80, which gives "Pentium III/Pentium III Xeon/Celeron" and
// CPU_PIII.
static void intel_name(struct cpu_ident *ci)
{
	u_int id = ci->ci_cpu_id;
	// Families up to 3 keep the table name that identcpu_name has already stored. The return must
	// come before the buffer is cleared, or these parts would end up without a name.
	if ((id & 0xf00) <= 0x300)
		return;
	ci->ci_model[0] = '\0';
	// These two bits hold the processor type. Type 0, an ordinary part, adds no prefix.
	switch (id & 0x3000) {
	case 0x1000:
		cat(ci, "Overdrive ");
		break;
	case 0x2000:
		cat(ci, "Dual ");
		break;
	}
	switch (id & 0xf00) {
	case 0x400:
		cat(ci, "i486 ");
		// A model without a case adds nothing, so the name stays "i486 ".
		switch (id & 0xf0) {
		case 0x00:
		case 0x10:
			cat(ci, "DX");
			break;
		case 0x20:
			cat(ci, "SX");
			break;
		case 0x30:
			cat(ci, "DX2");
			break;
		case 0x40:
			cat(ci, "SL");
			break;
		case 0x50:
			cat(ci, "SX2");
			break;
		case 0x70:
			cat(ci, "DX2 Write-Back Enhanced");
			break;
		case 0x80:
			cat(ci, "DX4");
			break;
		}
		break;
	case 0x500:
		cat(ci, "Pentium");
		switch (id & 0xf0) {
		case 0x00:
			cat(ci, " A-step");
			break;
		case 0x10:
			cat(ci, "/P5");
			break;
		case 0x20:
			cat(ci, "/P54C");
			break;
		case 0x30:
			cat(ci, "/P24T");
			break;
		case 0x40:
			cat(ci, "/P55C");
			break;
		case 0x70:
			cat(ci, "/P54C");
			break;
		case 0x80:
			cat(ci, "/P55C (quarter-micron)");
			break;
		}
		// Every Pentium has the locked-cmpxchg8b erratum.
		ci->ci_has_f00f_bug = 1;
		break;
	case 0x600:
		switch (id & 0xf0) {
		case 0x00:
			cat(ci, "Pentium Pro A-step");
			break;
		case 0x10:
			cat(ci, "Pentium Pro");
			break;
		case 0x30:
		case 0x50:
		case 0x60:
			cat(ci, "Pentium II/Pentium II Xeon/Celeron");
			// The class is not recomputed after this change; identcpu_name derived it from the
			// code that came in.
			ci->ci_cpu = CPU_PII;
			break;
		case 0x70:
		case 0x80:
		case 0xa0:
		case 0xb0:
			cat(ci, "Pentium III/Pentium III Xeon/Celeron");
			ci->ci_cpu = CPU_PIII;
			break;
		case 0x90:
			cat(ci, "Pentium M/Centrino");
			ci->ci_cpu = CPU_PM;
			break;
		default:
			cat(ci, "Unknown 80686");
			break;
		}
		break;
	case 0xf00:
		cat(ci, "Pentium 4");
		ci->ci_cpu = CPU_P4;
		break;
	default:
		cat(ci, "unknown");
		break;
	}
	// Without a brand string, the brand index may name the part.
	if (ci->ci_cpu_high > 0 && ci->ci_brand[0] == '\0') {
		// The index is bounded before use because the table has just nine entries. A name found
		// here goes into ci_brand, not ci_model; the last step of identcpu_name then lets it
		// replace the family name built above.
		u_int bi = ci->ci_procinfo & CPUID_BRAND_INDEX;
		if (bi <= MAX_BRAND_INDEX && cpu_brandtable[bi] != nullptr)
			strlcpy(ci->ci_brand, cpu_brandtable[bi], sizeof(ci->ci_brand));
	}
}

// Family and model are matched together and the stepping is masked off, so id 0x58c is looked up
// as 0x580 and becomes "AMD K6-2".
static void amd_name(struct cpu_ident *ci)
{
	strlcpy(ci->ci_model, "AMD ", sizeof(ci->ci_model));
	switch (ci->ci_cpu_id & 0xff0) {
	case 0x410:
		cat(ci, "Standard Am486DX");
		break;
	case 0x430:
		cat(ci, "Enhanced Am486DX2 Write-Through");
		break;
	case 0x470:
		cat(ci, "Enhanced Am486DX2 Write-Back");
		break;
	case 0x480:
		cat(ci, "Enhanced Am486DX4/Am5x86 Write-Through");
		break;
	case 0x490:
		cat(ci, "Enhanced Am486DX4/Am5x86 Write-Back");
		break;
	case 0x4e0:
		cat(ci, "Am5x86 Write-Through");
		break;
	case 0x4f0:
		cat(ci, "Am5x86 Write-Back");
		break;
	case 0x500:
		cat(ci, "K5 model 0");
		// Just a flag in the struct; printcpuinfo carries it over to the global tsc_is_broken.
		ci->ci_tsc_is_broken = 1;
		break;
	case 0x510:
		cat(ci, "K5 model 1");
		break;
	case 0x520:
		cat(ci, "K5 PR166 (model 2)");
		break;
	case 0x530:
		cat(ci, "K5 PR200 (model 3)");
		break;
	case 0x560:
		cat(ci, "K6");
		break;
	case 0x570:
		cat(ci, "K6 266 (model 1)");
		break;
	case 0x580:
		cat(ci, "K6-2");
		break;
	case 0x590:
		cat(ci, "K6-III");
		break;
	case 0x5a0:
		cat(ci, "Geode LX");
		ci->ci_geode_lx = 1;  // the caller sets bit 0x20 of MSR 0x1900
		break;
	default:
		cat(ci, "Unknown");
		break;
	}
}

// Tries the CPUID signature first and falls back to the device id from identifycyrix when the
// signature is absent or not listed. In that id the low byte is DIR0, which selects the name, and
// the next byte is DIR1. A DIR0 of 0x1b goes to case 0x10, then 0x0b, and gives "Cyrix 486DX2".
static void cyrix_name(struct cpu_ident *ci)
{
	static const char *const dir00[] = {
	    "486SLC", "486DLC", "486SLC2", "486DLC2", "486SRx",  "486DRx",
	    "486SRx2", "486DRx2", "486SRu", "486DRu",  "486SRu2", "486DRu2"};
	u_int did = ci->ci_cyrix_did;

	strlcpy(ci->ci_model, "Cyrix ", sizeof(ci->ci_model));
	switch (ci->ci_cpu_id & 0xff0) {
	case 0x440:
		cat(ci, "MediaGX");
		return;
	case 0x520:
		cat(ci, "6x86");
		return;
	case 0x540:
		// Overrides the class that identcpu_name took from the table before calling this function.
		ci->ci_cpu_class = CPUCLASS_586;
		cat(ci, "GXm");
		return;
	case 0x600:
		cat(ci, "6x86MX");
		return;
	}
	switch (did & 0xf0) {
	case 0x00:
		// The list has twelve names, so low nibbles 0x0c to 0x0f have to be caught here rather
		// than read past its end.
		if ((did & 0x0f) < nitems(dir00))
			cat(ci, dir00[did & 0x0f]);
		else
			cat(ci, "Unknown");
		break;
	case 0x10:
		switch (did & 0x0f) {
		case 0x00:
			// Also reached for the value 0x10 that identifycyrix stores when CCR2 responds but
			// CCR3 does not.
			cat(ci, "486S");
			break;
		case 0x01:
			cat(ci, "486S2");
			break;
		case 0x02:
			cat(ci, "486Se");
			break;
		case 0x03:
			cat(ci, "486S2e");
			break;
		case 0x0a:
			cat(ci, "486DX");
			break;
		case 0x0b:
			cat(ci, "486DX2");
			break;
		case 0x0f:
			cat(ci, "486DX4");
			break;
		default:
			cat(ci, "Unknown");
			break;
		}
		break;
	case 0x20:
		cat(ci, (did & 0x08) ? "5x86" : "6x86");
		break;
	case 0x30:
		cat(ci, "6x86");
		break;
	case 0x40:
		// The top nibble of DIR1 separates two parts that share this DIR0 range: an id of 0x3042
		// is a GXm of 586 class, while 0x2042 is a MediaGX and keeps the table's class.
		if ((did & 0xf000) == 0x3000) {
			ci->ci_cpu_class = CPUCLASS_586;
			cat(ci, "GXm");
		} else {
			cat(ci, "MediaGX");
		}
		break;
	case 0x50:
		cat(ci, "6x86MX");
		break;
	case 0xf0:
		switch (did & 0x0f) {
		case 0x0d:
			cat(ci, "Overdrive CPU");
			break;
		case 0x0e:
			// Copies instead of appending, because the "Cyrix " prefix must not stay in front of
			// another maker's name.
			strlcpy(ci->ci_model, "Texas Instruments 486SXL",
				sizeof(ci->ci_model));
			break;
		case 0x0f:
			// Also reached for 0xff, the value identifycyrix stores when neither CCR2 nor CCR3 can
			// be toggled.
			cat(ci, "486SLC/DLC");
			break;
		default:
			cat(ci, "Unknown");
			break;
		}
		break;
	default:
		cat(ci, "Unknown");
		break;
	}
}

// Each name already contains its maker, so the result is copied over the table name instead of
// being appended to a prefix.
static void centaur_name(struct cpu_ident *ci)
{
	const char *name;
	switch (ci->ci_cpu_id & 0xff0) {
	case 0x540:
		name = "IDT WinChip C6";
		ci->ci_tsc_is_broken = 1;
		break;
	case 0x580:
		name = "IDT WinChip 2";
		break;
	case 0x660:
		name = "VIA C3 Samuel";
		break;
	case 0x670:
		// One model number covers two parts, told apart by stepping: 0x673 is a Samuel 2 and 0x678
		// an Ezra.
		name = (ci->ci_cpu_id & 0xf) < 8 ? "VIA C3 Samuel 2" : "VIA C3 Ezra";
		break;
	case 0x680:
		name = "VIA C3 Ezra-T";
		break;
	case 0x690:
		name = "VIA C3 Nehemiah";
		break;
	case 0x6a0:
	case 0x6d0:
		name = "VIA C7 Esther";
		break;
	case 0x6f0:
		name = "VIA Nano";
		break;
	default:
		name = "VIA/IDT Unknown";
		break;
	}
	strlcpy(ci->ci_model, name, sizeof(ci->ci_model));
}

// Works purely on the struct: the caller fills in the identification words and ci_brand, and reads
// back the name, class, CPU code and flags. The quirk flags are only ever set here, never cleared,
// so the struct must arrive with them zeroed.
extern "C" void identcpu_name(struct cpu_ident *ci)
{
	// Must come before the vendor switch, because cyrix_name may replace the class for a GXm.
	ci->ci_cpu_class = identcpu_class(ci->ci_cpu);
	strlcpy(ci->ci_model,
		ci->ci_cpu < nitems(i386_cpus) ? i386_cpus[ci->ci_cpu].name : "",
		sizeof(ci->ci_model));

	// Vendors without a case, and an unknown vendor, keep the table name stored just above.
	switch (ci->ci_vendor_id) {
	case CPU_VENDOR_INTEL:
		intel_name(ci);
		break;
	case CPU_VENDOR_AMD:
		amd_name(ci);
		break;
	case CPU_VENDOR_CYRIX:
		cyrix_name(ci);
		break;
	case CPU_VENDOR_RISE:
		strlcpy(ci->ci_model, "Rise ", sizeof(ci->ci_model));
		cat(ci, ((ci->ci_cpu_id & 0xff0) == 0x500) ? "mP6" : "Unknown");
		break;
	case CPU_VENDOR_CENTAUR:
		centaur_name(ci);
		break;
	case CPU_VENDOR_IBM:
		strlcpy(ci->ci_model, "Blue Lightning CPU", sizeof(ci->ci_model));
		break;
	case CPU_VENDOR_NSC:
		// The stepping is part of this comparison, unlike in the other vendors' lookups, so 0x541
		// is reported as unknown.
		if ((ci->ci_cpu_id & 0xfff) == 0x540) {
			strlcpy(ci->ci_model, "Geode SC1100", sizeof(ci->ci_model));
			ci->ci_cpu = CPU_GEODE1100;
			ci->ci_tsc_is_broken = 1;
		} else {
			strlcpy(ci->ci_model, "Geode/NSC unknown", sizeof(ci->ci_model));
		}
		break;
	}

	// A brand string, past its leading blanks, names the part best.
	const char *brand = ci->ci_brand;
	// Some parts right-justify the brand string with spaces. The blanks are skipped only for the
	// copy; ci_brand keeps them. A brand that is empty or all blanks leaves the model name alone.
	while (*brand == ' ')
		brand++;
	if (*brand != '\0')
		strlcpy(ci->ci_model, brand, sizeof(ci->ci_model));
}

// The cores and logical processors per package the banner reports.
extern "C" void identcpu_topology(u_int vendor_id, u_int *feature, u_int procinfo,
				  u_int procinfo2, u_int amd_feature2_word,
				  u_int cpu_high_word, u_int leaf4_eax, int *cores,
				  int *logical)
{
	*logical = (*feature & CPUID_HTT) ? (procinfo & CPUID_HTT_CORES) >> 16 : 1;
	*cores = 1;
	// Clears HTT in the caller's own feature word, not in a copy, and reports one logical
	// processor. The low byte of procinfo2 holds the core count less one, so 1 means two cores.
	if (vendor_id == CPU_VENDOR_AMD) {
		*feature &= ~CPUID_HTT;
		*logical = 1;
		if (amd_feature2_word & AMDID2_CMP)
			*cores = (procinfo2 & 0xff) + 1;
	} else if (vendor_id == CPU_VENDOR_INTEL && cpu_high_word >= 4) {
		// A zero type field in the low five bits means leaf 4 described no cache, so the core
		// count stays 1. Otherwise the top six bits hold the count less one: 0x04000121 gives 1 +
		// 1 = 2 cores.
		if ((leaf4_eax & 0x1f) != 0)
			*cores = (leaf4_eax >> 26) + 1;
	}
	// HTT can be set while the count field is 0. Both results are therefore at least 1, which lets
	// printcpuinfo divide one by the other.
	if (*logical == 0)
		*logical = 1;
}

// The leaf-2 cache and TLB descriptor bytes the processor vendor
// publishes, one line of the verbose banner each. Unknown bytes (0 is
// the null descriptor, 0x40 "no second-level cache") print nothing.
static const struct {
	uint8_t code;
	const char *text;
} intel_descriptors[] = {
    {0x01, "Instruction TLB: 4 KB pages, 4-way set associative, 32 entries"},
    {0x02, "Instruction TLB: 4 MB pages, fully associative, 2 entries"},
    {0x03, "Data TLB: 4 KB pages, 4-way set associative, 64 entries"},
    {0x04, "Data TLB: 4 MB pages, 4-way set associative, 8 entries"},
    {0x06, "1st-level instruction cache: 8 KB, 4-way set associative, 32 byte line size"},
    {0x08, "1st-level instruction cache: 16 KB, 4-way set associative, 32 byte line size"},
    {0x0a, "1st-level data cache: 8 KB, 2-way set associative, 32 byte line size"},
    {0x0c, "1st-level data cache: 16 KB, 4-way set associative, 32 byte line size"},
    {0x22, "3rd-level cache: 512 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x23, "3rd-level cache: 1 MB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x25, "3rd-level cache: 2 MB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x29, "3rd-level cache: 4 MB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x2c, "1st-level data cache: 32 KB, 8-way set associative, 64 byte line size"},
    {0x30, "1st-level instruction cache: 32 KB, 8-way set associative, 64 byte line size"},
    {0x39, "2nd-level cache: 128 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x3b, "2nd-level cache: 128 KB, 2-way set associative, sectored cache, 64 byte line size"},
    {0x3c, "2nd-level cache: 256 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x41, "2nd-level cache: 128 KB, 4-way set associative, 32 byte line size"},
    {0x42, "2nd-level cache: 256 KB, 4-way set associative, 32 byte line size"},
    {0x43, "2nd-level cache: 512 KB, 4-way set associative, 32 byte line size"},
    {0x44, "2nd-level cache: 1 MB, 4-way set associative, 32 byte line size"},
    {0x45, "2nd-level cache: 2 MB, 4-way set associative, 32 byte line size"},
    {0x46, "3rd-level cache: 4 MB, 4-way set associative, 64 byte line size"},
    {0x47, "3rd-level cache: 8 MB, 8-way set associative, 64 byte line size"},
    {0x50, "Instruction TLB: 4 KB, 2 MB or 4 MB pages, fully associative, 64 entries"},
    {0x51, "Instruction TLB: 4 KB, 2 MB or 4 MB pages, fully associative, 128 entries"},
    {0x52, "Instruction TLB: 4 KB, 2 MB or 4 MB pages, fully associative, 256 entries"},
    {0x5b, "Data TLB: 4 KB or 4 MB pages, fully associative, 64 entries"},
    {0x5c, "Data TLB: 4 KB or 4 MB pages, fully associative, 128 entries"},
    {0x5d, "Data TLB: 4 KB or 4 MB pages, fully associative, 256 entries"},
    {0x60, "1st-level data cache: 16 KB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x66, "1st-level data cache: 8 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x67, "1st-level data cache: 16 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x68, "1st-level data cache: 32 KB, 4-way set associative, sectored cache, 64 byte line size"},
    {0x70, "Trace cache: 12K-uops, 8-way set associative"},
    {0x71, "Trace cache: 16K-uops, 8-way set associative"},
    {0x72, "Trace cache: 32K-uops, 8-way set associative"},
    {0x78, "2nd-level cache: 1 MB, 4-way set associative, 64 byte line size"},
    {0x79, "2nd-level cache: 128 KB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x7a, "2nd-level cache: 256 KB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x7b, "2nd-level cache: 512 KB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x7c, "2nd-level cache: 1 MB, 8-way set associative, sectored cache, 64 byte line size"},
    {0x7d, "2nd-level cache: 2-MB, 8-way set associative, 64-byte line size"},
    {0x7f, "2nd-level cache: 512-KB, 2-way set associative, 64-byte line size"},
    {0x82, "2nd-level cache: 256 KB, 8-way set associative, 32 byte line size"},
    {0x83, "2nd-level cache: 512 KB, 8-way set associative, 32 byte line size"},
    {0x84, "2nd-level cache: 1 MB, 8-way set associative, 32 byte line size"},
    {0x85, "2nd-level cache: 2 MB, 8-way set associative, 32 byte line size"},
    {0x86, "2nd-level cache: 512 KB, 4-way set associative, 64 byte line size"},
    {0x87, "2nd-level cache: 1 MB, 8-way set associative, 64 byte line size"},
    {0xb0, "Instruction TLB: 4 KB pages, 4-way set associative, 128 entries"},
    {0xb3, "Data TLB: 4 KB pages, 4-way set associative, 128 entries"},
};
static_assert(nitems(intel_descriptors) == 52);

// The table is searched from the start for each byte. A null result means "print nothing", which
// print_INTEL_TLB relies on.
extern "C" const char *identcpu_intel_descriptor(u_int code)
{
	for (auto &d : intel_descriptors)
		if (d.code == code)
			return d.text;
	return nullptr;
}

#ifndef HOST_TEST
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/segments.h"
#include "i386/include/specialreg.h"

extern "C" {
// Highest extended CPUID leaf. It stays 0 when there are none, so the comparisons that guard the
// extended leaves then all fail.
u_int cpu_exthigh;
u_int cpu_vendor_id;
int cpu_class;
char cpu_model[128];
// Room for exactly three CPUID leaves of sixteen bytes each; the copy loop in printcpuinfo depends
// on this size.
char cpu_brand[48];
u_int amd_feature;
u_int amd_feature2;
u_int amd_pminfo;
u_int cpu_procinfo2;
u_int cyrix_did;
// This flag and tsc_is_broken are raised by printcpuinfo from the result of identcpu_name and are
// not valid before it has run.
int has_f00f_bug;
int tsc_is_broken;
int hw_clockrate;
int hw_instruction_sse;
u_int cpu_clflush_line_size = 32;
int hw_clflush_disable = -1;
u_int via_feature_rng;
u_int via_feature_xcrypt;
}

SYSCTL_STRING(_hw, HW_MODEL, model, CTLFLAG_RD, cpu_model, 0, "Machine model");
SYSCTL_INT(_hw, OID_AUTO, clockrate, CTLFLAG_RD, &hw_clockrate, 0,
	   "CPU instruction clock rate");
SYSCTL_INT(_hw, OID_AUTO, instruction_sse, CTLFLAG_RD, &hw_instruction_sse, 0,
	   "SIMD/MMX2 instructions available in CPU");
SYSCTL_UINT(_hw, OID_AUTO, via_feature_rng, CTLFLAG_RD, &via_feature_rng, 0,
	    "VIA C3/C7 RNG feature available in CPU");
SYSCTL_UINT(_hw, OID_AUTO, via_feature_xcrypt, CTLFLAG_RD, &via_feature_xcrypt, 0,
	    "VIA C3/C7 xcrypt feature available in CPU");

extern "C" u_int find_cpu_vendor_id(void)
{
	return identcpu_vendor_id(cpu_vendor);
}

// Asks for the highest extended leaf once. cpu_vendor_id and cpu_high must already be set: the
// first call counts as done even if it finds nothing, so calling too early would leave cpu_exthigh
// at 0 for good.
extern "C" void init_exthigh(void)
{
	static int done = 0;
	u_int regs[4];

	if (done)
		return;
	done = 1;
	if (cpu_high == 0)
		return;
	if (cpu_vendor_id == CPU_VENDOR_INTEL || cpu_vendor_id == CPU_VENDOR_AMD ||
	    cpu_vendor_id == CPU_VENDOR_TRANSMETA ||
	    cpu_vendor_id == CPU_VENDOR_CENTAUR || cpu_vendor_id == CPU_VENDOR_NSC) {
		do_cpuid(0x80000000, regs);
		// A processor without extended leaves may answer with unrelated data. A value below the
		// base of the range is taken as "none".
		if (regs[0] >= 0x80000000)
			cpu_exthigh = regs[0];
	}
}

// IBM Blue Lightning: RDMSR 0x1002 faults differently on it. The two
// handlers record which exception occurred and step over the instruction.
extern "C" {
// The assembly handlers below store to this variable by its plain symbol name, so it needs C
// linkage and must not become static.
int trap_by_rdmsr;
void bluetrap6(void);
void bluetrap13(void);
}
// A fault saves the address of the faulting instruction, so without the added 2 the iret would run
// rdmsr again and fault endlessly. An invalid opcode pushes no error code, while a protection
// fault does; it has to be popped before the saved address is on top of the stack. The two stored
// constants only need to differ from each other and from 0.
__asm__(
    "	.text\n"
    "	.p2align 2\n"
    "	.type bluetrap6, @function\n"
    "bluetrap6:\n"
    "	ss\n"
    "	movl $0xa8c1d, trap_by_rdmsr\n"
    "	addl $2, (%esp)\n"            // rdmsr is two bytes
    "	iret\n"
    "	.size bluetrap6, . - bluetrap6\n"
    "	.type bluetrap13, @function\n"
    "bluetrap13:\n"
    "	ss\n"
    "	movl $0xa89c4, trap_by_rdmsr\n"
    "	popl %eax\n"                  // the error code
    "	addl $2, (%esp)\n"
    "	iret\n"
    "	.size bluetrap13, . - bluetrap13\n");

// 0 when RDMSR raised an invalid opcode, 2 a general-protection fault, 1
// when it ran (a Blue Lightning).
static int identblue(void)
{
	// Cleared first, because a value still 0 after the instruction is what shows that no fault
	// occurred.
	trap_by_rdmsr = 0;
	setidt(IDT_UD, bluetrap6, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
	setidt(IDT_GP, bluetrap13, SDT_SYS386TGT, SEL_KPL, GSEL(GCODE_SEL, SEL_KPL));
	// The instruction is spelled out as its two opcode bytes, the length the handlers skip. The
	// "memory" clobber makes the compiler reload trap_by_rdmsr afterwards instead of assuming the
	// 0 stored above. eax is lost on either path, through rdmsr itself or the popped error code.
	__asm__ __volatile__("movl $0x1002, %%ecx; .byte 0x0f, 0x32"
			     :
			     :
			     : "eax", "ecx", "edx", "memory");
	if (trap_by_rdmsr == 0xa8c1d)
		return 0;
	if (trap_by_rdmsr == 0xa89c4)
		return 2;
	return 1;
}

// The Cyrix device id: DIR0 | DIR1 << 8 when CCR3 can be toggled, else
// 0x10 when CCR2 could be, else 0xff.
static void identifycyrix(void)
{
	// Interrupts stay off while the configuration registers hold test values. Restoring the saved
	// flags, rather than simply enabling interrupts, keeps the caller's state if they were already
	// off.
	u_int eflags = read_eflags();
	disable_intr();
	int ccr2_test = 0, dir_test = 0;

	u_char ccr2 = read_cyrix_reg(CCR2);
	write_cyrix_reg(CCR2, ccr2 ^ CCR2_LOCK_NW);
	read_cyrix_reg(CCR2);
	if (read_cyrix_reg(CCR2) != ccr2)
		ccr2_test = 1;
	write_cyrix_reg(CCR2, ccr2);

	u_char ccr3 = read_cyrix_reg(CCR3);
	write_cyrix_reg(CCR3, ccr3 ^ CCR3_MAPEN3);
	read_cyrix_reg(CCR3);
	if (read_cyrix_reg(CCR3) != ccr3)
		dir_test = 1;
	write_cyrix_reg(CCR3, ccr3);

	if (dir_test) {
		// DIR0 forms the low byte and DIR1 the next one, so DIR0 0x53 with DIR1 0x14 is stored as
		// 0x1453.
		cyrix_did = read_cyrix_reg(DIR0);
		cyrix_did |= read_cyrix_reg(DIR1) << 8;
	} else if (ccr2_test) {
		cyrix_did = 0x0010;
	} else {
		cyrix_did = 0x00ff;
	}
	write_eflags(eflags);
}

// These three change together: the string feeds the "Origin" text, the id selects the name in
// identcpu_name, and cpu supplies the class.
static void set_blue_lightning(void)
{
	strcpy(cpu_vendor, "IBM");
	cpu_vendor_id = CPU_VENDOR_IBM;
	cpu = CPU_BLUE;
}

// Must run before printcpuinfo, which reads the globals set here. Extended words are gathered for
// Intel and AMD only; for other vendors they keep their initial values.
extern "C" void finishidentcpu(void)
{
	u_int regs[4];

	cpu_vendor_id = find_cpu_vendor_id();

	// Leaves above 3 may be hidden by the BIOS (MSR 0x1a0 bit 22).
	if (cpu_vendor_id == CPU_VENDOR_INTEL && cpu_high > 0 && cpu_high < 4 &&
	    ((CPUID_TO_FAMILY(cpu_id) == 0xf && CPUID_TO_MODEL(cpu_id) >= 0x3) ||
	     (CPUID_TO_FAMILY(cpu_id) == 0x6 && CPUID_TO_MODEL(cpu_id) >= 0xe))) {
		uint64_t msr = rdmsr(MSR_IA32_MISC_ENABLE);
		if (msr & MISC_ENABLE_LIMIT_CPUID) {
			msr &= ~(uint64_t)MISC_ENABLE_LIMIT_CPUID;
			wrmsr(MSR_IA32_MISC_ENABLE, msr);
			// The highest leaf has to be read again after the limit is lifted. Otherwise cpu_high
			// would stay below 4 and printcpuinfo would never ask leaf 4 for the core count.
			do_cpuid(0, regs);
			cpu_high = regs[0];
		}
	}

	if (cpu_vendor_id == CPU_VENDOR_INTEL || cpu_vendor_id == CPU_VENDOR_AMD) {
		init_exthigh();
		// Each test compares with the number just below the leaf it guards. With cpu_exthigh at
		// 0x80000004, for instance, only 0x80000001 is read and the power and core-count words
		// stay 0.
		if (cpu_exthigh > 0x80000000) {
			do_cpuid(0x80000001, regs);
			// This leaf repeats some standard feature bits. Those already present in cpu_feature
			// are dropped, so the banner's AMD line does not list them a second time.
			amd_feature = regs[3] & ~(cpu_feature & AMD_FEATURE_REPEATS);
			amd_feature2 = regs[2];
		}
		if (cpu_exthigh > 0x80000006) {
			do_cpuid(0x80000007, regs);
			amd_pminfo = regs[3];
		}
		if (cpu_exthigh > 0x80000007) {
			do_cpuid(0x80000008, regs);
			cpu_procinfo2 = regs[2];
		}
	} else if (cpu_vendor_id == CPU_VENDOR_CYRIX) {
		if (cpu == CPU_486) {
			// A Cyrix-looking 486 may be an IBM Blue Lightning.
			if (identblue() == 1) {
				// Returns before identifycyrix, so the Cyrix configuration registers are not
				// touched on an IBM part.
				set_blue_lightning();
				return;
			}
		}
		identifycyrix();
		if ((cpu_id & 0xf00) == 0x600) {
			cpu = CPU_M2;
		} else {
			// Without a family 6 signature, the high nibble of DIR0 decides.
			switch (cyrix_did & 0xf0) {
			case 0x00:
			case 0xf0:
				cpu = CPU_486DLC;
				break;
			case 0x10:
				cpu = CPU_CY486DX;
				break;
			case 0x20:
				// cyrix_name tests the same bit, so the code and the name agree: 0x28 is CPU_M1SC
				// and "5x86", 0x20 is CPU_M1 and "6x86".
				cpu = (cyrix_did & 0x08) ? CPU_M1SC : CPU_M1;
				break;
			case 0x30:
				cpu = CPU_M1;
				break;
			case 0x40:
				cpu = CPU_M1SC; // MediaGX
				break;
			default:
				cpu = CPU_M2;
				// Enable CPUID (CCR4 bit 0x80) and read it again.
				u_int eflags = read_eflags();
				disable_intr();
				u_char ccr3 = read_cyrix_reg(CCR3);
				// CCR4 can be reached only while CCR3 maps the extended registers in, so this
				// write must come before the CCR4 update and the old CCR3 must be restored after
				// it.
				write_cyrix_reg(CCR3, CCR3_MAPEN0);
				write_cyrix_reg(CCR4, read_cyrix_reg(CCR4) | CCR4_CPUID);
				write_cyrix_reg(CCR3, ccr3);
				write_eflags(eflags);
				// CPUID was off until now, so the words gathered earlier do not describe this
				// part. printcpuinfo uses the new ones to choose the name and to decide whether to
				// print the feature lines.
				do_cpuid(0, regs);
				cpu_high = regs[0];
				do_cpuid(1, regs);
				cpu_id = regs[0];
				cpu_feature = regs[3];
				break;
			}
		}
	} else if (cpu == CPU_486 && cpu_vendor[0] == '\0') {
		if (identblue() == 1)
			set_blue_lightning();
	}
}

// Reads the class that printcpuinfo stores, so it has to be called after it. By then the banner
// has already named the processor.
extern "C" void panicifcpuunsupported(void)
{
	if (cpu_class == CPUCLASS_286 || cpu_class == CPUCLASS_386)
		panic("CPU class not configured");
}

// Format for %b: the first byte is the number base (octal 20, so hexadecimal), followed by pairs
// of a bit number counted from 1 and its name. The value 0x11 has bits 1 and 5 set and prints as
// 11<FPU,TSC>. Placeholder names such as <b20> count from 0, which is why that one follows \025.
static const char features_fmt[] =
    "\020"
    "\001FPU\002VME\003DE\004PSE\005TSC\006MSR\007PAE\010MCE"
    "\011CX8\012APIC\013oldMTRR\014SEP\015MTRR\016PGE\017MCA\020CMOV"
    "\021PAT\022PSE36\023PN\024CLFLUSH\025<b20>\026DTS\027ACPI\030MMX"
    "\031FXSR\032SSE\033SSE2\034SS\035HTT\036TM\037IA64\040PBE";
static const char features2_fmt[] =
    "\020"
    "\001SSE3\002<b1>\003DTES64\004MON\005DS_CPL\006VMX\007SMX\010EST"
    "\011TM2\012SSSE3\013CNXT-ID\014<b11>\015<b12>\016CX16\017xTPR\020PDCM"
    "\021<b16>\022<b17>\023DCA\024SSE4.1\025SSE4.2\026x2APIC\027MOVBE"
    "\030POPCNT\031<b24>\032<b25>\033XSAVE\034OSXSAVE\035<b28>\036<b29>"
    "\037<b30>\040<b31>";
// An octal escape ends after three digits, so \0373DNow!+ is bit 31 followed by the name
// "3DNow!+". A shorter escape there would absorb the leading 3 of the name.
static const char amd_features_fmt[] =
    "\020"
    "\001<s0>\002<s1>\003<s2>\004<s3>\005<s4>\006<s5>\007<s6>\010<s7>"
    "\011<s8>\012<s9>\013<b10>\014SYSCALL\015<s12>\016<s13>\017<s14>"
    "\020<s15>\021<s16>\022<s17>\023<b18>\024MP\025NX\026<b21>\027MMX+"
    "\030<s23>\031<s24>\032FFXSR\033Page1GB\034RDTSCP\035<b28>\036LM"
    "\0373DNow!+\0403DNow!";
static const char amd_features2_fmt[] =
    "\020"
    "\001LAHF\002CMP\003SVM\004ExtAPIC\005CR8\006ABM\007SSE4A\010MAS"
    "\011Prefetch\012OSVW\013IBS\014SSE5\015SKINIT\016WDT\017<b14>"
    "\020<b15>\021<b16>\022<b17>\023<b18>\024<b19>\025<b20>\026<b21>"
    "\027<b22>\030<b23>\031<b24>\032<b25>\033<b26>\034<b27>\035<b28>"
    "\036<b29>\037<b30>\040<b31>";

// printf with the kernel's %b conversion, which the compiler's format
// checker does not know.
static void bprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

static void print_via_padlock_info(void)
{
	u_int regs[4];
	do_cpuid(0xc0000000, regs);
	// The first leaf of this range reports its highest member; a smaller answer means there is no
	// feature leaf to read.
	if (regs[0] < 0xc0000001)
		return;
	do_cpuid(0xc0000001, regs);
	bprintf("\n  VIA Padlock Features=0x%b", regs[3],
	       "\020\004RNG\010AES\012AES-CTR\014SHA1,SHA256\016RSA");
}

static void print_INTEL_TLB(u_int data)
{
	const char *text = identcpu_intel_descriptor(data);
	if (text != nullptr)
		printf("\n%s", text);
}

static void print_INTEL_info(void)
{
	u_int regs[4];
	if (cpu_high >= 2) {
		u_int rounds = 0, regnum = 0;
		do {
			do_cpuid(0x2, regs);
			// The low byte of the first register says how many times leaf 2 must be run. It is
			// taken on the first pass only, since regnum is 4 when the loop comes round again.
			// Stopping at 0 also keeps the unsigned countdown below from wrapping.
			if (regnum == 0 && (rounds = (regs[0] & 0xff)) == 0)
				break; // we have a buggy CPU
			for (regnum = 0; regnum <= 3; ++regnum) {
				// The top bit set marks a register that holds no descriptors.
				if (regs[regnum] & (1u << 31))
					continue;
				// The low byte of the first register is the repeat count, not a descriptor. A
				// first register of 0x665b5001 means one round and yields the descriptors 0x50,
				// 0x5b and 0x66.
				if (regnum != 0)
					print_INTEL_TLB(regs[regnum] & 0xff);
				print_INTEL_TLB((regs[regnum] >> 8) & 0xff);
				print_INTEL_TLB((regs[regnum] >> 16) & 0xff);
				print_INTEL_TLB((regs[regnum] >> 24) & 0xff);
			}
		} while (--rounds > 0);
	}
	if (cpu_exthigh >= 0x80000006) {
		do_cpuid(0x80000006, regs);
		u_int nwaycode = (regs[2] >> 12) & 0x0f;
		// Even codes 2, 4, 6 and 8 stand for 2, 4, 8 and 16 ways; codes outside that range print
		// as 0. A third register of 0x08006040 reads as 2048 kbytes, code 6 for 8-way, and 64
		// bytes per line.
		u_int nway = (nwaycode >= 0x02 && nwaycode <= 0x08) ? 1u << (nwaycode / 2) : 0;
		printf("\nL2 cache: %u kbytes, %u-way associative, %u bytes/line",
		       (regs[2] >> 16) & 0xffff, nway, regs[2] & 0xff);
	}
	// Every entry above begins with a newline instead of ending with one, so the last line still
	// has to be closed.
	printf("\n");
}

// Ends the line that its caller began. The value 255 is the code for full associativity, not a
// number of ways.
static void print_AMD_assoc(int i)
{
	if (i == 255)
		printf(", fully associative\n");
	else
		printf(", %d-way associative\n", i);
}

static void print_AMD_info(void)
{
	u_int regs[4];
	if (cpu_exthigh > 0x80000004) {
		// Each register packs several fields. In the second one the upper half describes the data
		// TLB and the lower half the instruction TLB; the third and fourth describe the L1 data
		// and instruction caches in the same layout.
		do_cpuid(0x80000005, regs);
		printf("Data TLB: %d entries", (regs[1] >> 16) & 0xff);
		print_AMD_assoc(regs[1] >> 24);
		printf("Instruction TLB: %d entries", regs[1] & 0xff);
		print_AMD_assoc((regs[1] >> 8) & 0xff);
		printf("L1 data cache: %d kbytes", regs[2] >> 24);
		printf(", %d bytes/line", regs[2] & 0xff);
		printf(", %d lines/tag", (regs[2] >> 8) & 0xff);
		print_AMD_assoc((regs[2] >> 16) & 0xff);
		printf("L1 instruction cache: %d kbytes", regs[3] >> 24);
		printf(", %d bytes/line", regs[3] & 0xff);
		printf(", %d lines/tag", (regs[3] >> 8) & 0xff);
		print_AMD_assoc((regs[3] >> 16) & 0xff);
		if (cpu_exthigh > 0x80000005) {
			do_cpuid(0x80000006, regs);
			printf("L2 internal cache: %d kbytes", regs[2] >> 16);
			printf(", %d bytes/line", regs[2] & 0xff);
			printf(", %d lines/tag", (regs[2] >> 8) & 0x0f);
			print_AMD_assoc((regs[2] >> 12) & 0x0f);
		}
	}
	// The write-allocate register has a different layout from model 8 stepping 8 onwards, so the
	// stepping matters here: 0x588 takes this branch and 0x580 the older one below. Other families
	// must not reach either rdmsr.
	if (((cpu_id & 0xf00) == 0x500) &&
	    (((cpu_id & 0x0f0) > 0x80) ||
	     (((cpu_id & 0x0f0) == 0x80) && (cpu_id & 0x00f) > 0x07))) {
		// K6-2(new core [Stepping 8-F]), K6-III or later
		uint64_t amd_whcr = rdmsr(MSR_K6_WHCR);
		if (!(amd_whcr & (0x3ff << 22))) {
			printf("Write Allocate Disable\n");
		} else {
			printf("Write Allocate Enable Limit: %dM bytes\n",
			       (u_int32_t)((amd_whcr & (0x3ff << 22)) >> 22) * 4);
			printf("Write Allocate 15-16M bytes: %s\n",
			       (amd_whcr & (1 << 16)) ? "Enable" : "Disable");
		}
	} else if (((cpu_id & 0xf00) == 0x500) &&
		   ((cpu_id & 0x0f0) > 0x50)) {
		// K6, K6-2(old core)
		uint64_t amd_whcr = rdmsr(MSR_K6_WHCR);
		if (!(amd_whcr & (0x7f << 1))) {
			printf("Write Allocate Disable\n");
		} else {
			// The limit is a seven-bit field starting at bit 1, in units of 4 MB: a register value
			// of 0x20 holds 16 and prints as 64M.
			printf("Write Allocate Enable Limit: %dM bytes\n",
			       (u_int32_t)((amd_whcr & (0x7f << 1)) >> 1) * 4);
			printf("Write Allocate 15-16M bytes: %s\n",
			       (amd_whcr & 0x0001) ? "Enable" : "Disable");
			printf("Hardware Write Allocate Control: %s\n",
			       (amd_whcr & 0x0100) ? "Enable" : "Disable");
		}
	}
	// Opteron Rev E shows a bug as in very rare occasions a read memory
	// barrier is not performed as expected if it is followed by a
	// non-eliminated page fault.
	if (CPUID_TO_FAMILY(cpu_id) == 0xf && CPUID_TO_MODEL(cpu_id) >= 0x20 &&
	    CPUID_TO_MODEL(cpu_id) <= 0x3f)
		printf("WARNING: This architecture revision has known SMP "
		       "hardware bugs which may cause random instability\n");
}

static void print_transmeta_info(void)
{
	u_int regs[4], nreg;
	do_cpuid(0x80860000, regs);
	// Kept separately because regs is overwritten by the queries that follow, while the later
	// range checks still need this limit.
	nreg = regs[0];
	if (nreg >= 0x80860001) {
		do_cpuid(0x80860001, regs);
		printf("  Processor revision %u.%u.%u.%u\n", (regs[1] >> 24) & 0xff,
		       (regs[1] >> 16) & 0xff, (regs[1] >> 8) & 0xff, regs[1] & 0xff);
	}
	if (nreg >= 0x80860002) {
		do_cpuid(0x80860002, regs);
		printf("  Code Morphing Software revision %u.%u.%u-%u-%u\n",
		       (regs[1] >> 24) & 0xff, (regs[1] >> 16) & 0xff,
		       (regs[1] >> 8) & 0xff, regs[1] & 0xff, regs[0]);
	}
	if (nreg >= 0x80860006) {
		// Four leaves of sixteen bytes fill 64 characters, and the extra byte holds the
		// terminator, which the CPU is not bound to supply.
		char info[65];
		do_cpuid(0x80860003, (u_int *)&info[0]);
		do_cpuid(0x80860004, (u_int *)&info[16]);
		do_cpuid(0x80860005, (u_int *)&info[32]);
		do_cpuid(0x80860006, (u_int *)&info[48]);
		info[64] = 0;
		printf("  %s\n", info);
	}
}

// Completes the identification as well as printing it: cpu, cpu_class, cpu_model, the quirk flags
// and hw_clockrate are all settled here. It needs the results of finishidentcpu and, for 586 and
// 686 parts, a measured tsc_freq.
extern "C" void printcpuinfo(void)
{
	struct cpu_ident ci;
	u_int regs[4];

	// identcpu_name only raises flags, so whatever was on the stack would otherwise be taken for
	// quirks.
	bzero(&ci, sizeof(ci));
	cpu_class = identcpu_class(cpu);
	printf("CPU: ");

	// finishidentcpu makes this call for Intel and AMD only. Here it also covers Transmeta,
	// Centaur and NSC, and does nothing if it has already run.
	init_exthigh();
	if (cpu_exthigh >= 0x80000004) {
		u_int *brand = (u_int *)cpu_brand;
		// Three leaves of sixteen bytes fill cpu_brand completely, so there is no room for a
		// fourth.
		for (u_int i = 0x80000002; i < 0x80000002 + 3; i++) {
			do_cpuid(i, regs);
			memcpy(brand, regs, sizeof(regs));
			brand += sizeof(regs) / sizeof(regs[0]);
		}
		// Costs the 48th character at most, but guarantees a terminator for the strlcpy below,
		// which reads its source to the end.
		cpu_brand[sizeof(cpu_brand) - 1] = '\0';
	}

	ci.ci_vendor_id = cpu_vendor_id;
	ci.ci_cpu_id = cpu_id;
	ci.ci_cpu_high = cpu_high;
	ci.ci_procinfo = cpu_procinfo;
	ci.ci_cyrix_did = cyrix_did;
	ci.ci_cpu = cpu;
	strlcpy(ci.ci_brand, cpu_brand, sizeof(ci.ci_brand));
	identcpu_name(&ci);
	// Copied back because the naming step may have refined the code, for example to CPU_PIII or
	// CPU_GEODE1100.
	cpu = ci.ci_cpu;
	cpu_class = ci.ci_cpu_class;
	strlcpy(cpu_model, ci.ci_model, sizeof(cpu_model));
	// The brand may have been empty before and filled from the brand index by intel_name.
	strlcpy(cpu_brand, ci.ci_brand, sizeof(cpu_brand));
	// Only ever raised here, so a flag set earlier is not lost when this pass finds nothing.
	if (ci.ci_has_f00f_bug)
		has_f00f_bug = 1;
	if (ci.ci_tsc_is_broken)
		tsc_is_broken = 1;
	if (ci.ci_geode_lx)
		wrmsr(MSR_LX_CPU_CONF, rdmsr(MSR_LX_CPU_CONF) | 0x20);

	printf("%s (", cpu_model);
	switch (cpu_class) {
	case CPUCLASS_286:
		printf("286");
		break;
	case CPUCLASS_386:
		printf("386");
		break;
	case CPUCLASS_486:
		printf("486");
		bzero_vector = i486_bzero;
		break;
	case CPUCLASS_586:
	case CPUCLASS_686:
		hw_clockrate = (tsc_freq + 5000) / 1000000;
		// Adding 4999 rounds to hundredths of a megahertz. For 2394567890 Hz, the whole part is
		// 2394 and the second division gives 239457, whose last two digits are 57, so it prints
		// "2394.57-MHz".
		printf("%jd.%02d-MHz ", (intmax_t)((tsc_freq + 4999) / 1000000),
		       (u_int)((tsc_freq + 4999) / 10000) % 100);
		printf("%s", cpu_class == CPUCLASS_586 ? "586" : "686");
		break;
	default:
		printf("Unknown"); // will panic below...
	}
	printf("-class CPU)\n");

	if (*cpu_vendor)
		printf("  Origin = \"%s\"", cpu_vendor);
	if (cpu_id)
		printf("  Id = 0x%x", cpu_id);

	// These parts take the stepping from the CPUID signature. A Cyrix part qualifies from family 6
	// upward; the earlier ones are described by their device id in the branch further down.
	if (cpu_vendor_id == CPU_VENDOR_INTEL || cpu_vendor_id == CPU_VENDOR_AMD ||
	    cpu_vendor_id == CPU_VENDOR_TRANSMETA || cpu_vendor_id == CPU_VENDOR_RISE ||
	    cpu_vendor_id == CPU_VENDOR_CENTAUR || cpu_vendor_id == CPU_VENDOR_NSC ||
	    (cpu_vendor_id == CPU_VENDOR_CYRIX && ((cpu_id & 0xf00) > 0x500))) {
		printf("  Stepping = %u", cpu_id & 0xf);
		if (cpu_vendor_id == CPU_VENDOR_CYRIX)
			printf("  DIR=0x%04x", cyrix_did);
		if (cpu_high > 0) {
			// The feature words must be printed before identcpu_topology runs, because that call
			// clears HTT in cpu_feature on AMD and the line would no longer show it.
			bprintf("\n  Features=0x%b", cpu_feature, features_fmt);
			if (cpu_feature2 != 0)
				bprintf("\n  Features2=0x%b", cpu_feature2, features2_fmt);
			if (amd_feature != 0)
				bprintf("\n  AMD Features=0x%b", amd_feature, amd_features_fmt);
			if (amd_feature2 != 0)
				bprintf("\n  AMD Features2=0x%b", amd_feature2,
				       amd_features2_fmt);
			if (cpu_vendor_id == CPU_VENDOR_CENTAUR)
				print_via_padlock_info();

			// Zero serves as "no leaf 4", for which identcpu_topology reports a single core.
			u_int leaf4 = 0;
			if (cpu_vendor_id == CPU_VENDOR_INTEL && cpu_high >= 4) {
				cpuid_count(4, 0, regs);
				leaf4 = regs[0];
			}
			int cores, logical;
			identcpu_topology(cpu_vendor_id, &cpu_feature, cpu_procinfo,
					  cpu_procinfo2, amd_feature2, cpu_high, leaf4,
					  &cores, &logical);
			if (cores > 1)
				printf("\n  Cores per package: %d", cores);
			// The logical count is per package, so it is divided by the cores: 4 logical on 2
			// cores prints 2. On an AMD dual-core the division gives 0 and the line is omitted.
			if (logical / cores > 1)
				printf("\n  Logical CPUs per core: %d", logical / cores);
		}
	} else if (cpu_vendor_id == CPU_VENDOR_CYRIX) {
		printf("  DIR=0x%04x", cyrix_did);
		// DIR1 holds the stepping in its high nibble and the revision in its low one: a device id
		// of 0x1453 prints stepping 1 and revision 4.
		printf("  Stepping=%u", (cyrix_did & 0xf000) >> 12);
		printf("  Revision=%u", (cyrix_did & 0x0f00) >> 8);
		if (cpu == CPU_M1 && cyrix_did < 0x1700)
			printf("\n  CPU cache: write-through mode");
	}
	// Closes the line left open by the identification text above, which is empty when there is
	// neither a vendor string nor a signature.
	if (*cpu_vendor || cpu_id)
		printf("\n");

	if (!bootverbose)
		return;
	if (cpu_vendor_id == CPU_VENDOR_AMD)
		print_AMD_info();
	else if (cpu_vendor_id == CPU_VENDOR_INTEL)
		print_INTEL_info();
	else if (cpu_vendor_id == CPU_VENDOR_TRANSMETA)
		print_transmeta_info();
}
#endif // !HOST_TEST
