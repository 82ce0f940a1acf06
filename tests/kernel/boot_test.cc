// What the kernel received from the boot hand-off and what btext built:
// the boot record, flags, environment, module metadata, CPU identity and
// the bootstrap page tables.

#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/linker.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "i386/include/clock.h"
#include "i386/include/bootinfo.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/specialreg.h"

// The runner passes what it booted with as "ktest.*" environment values.
static u_long env_ulong(const char *name, u_long dflt)
{
	const char *v = getenv(name);
	return v ? strtoul(v, nullptr, 0) : dflt;
}

KTEST(boot_record)
{
	KT_CHECK_EQ(bootinfo.bi_version, 1);
	// A loader may pass a longer record; only the 84 known bytes are
	// taken (the signal-code sizes that follow stay intact).
	KT_CHECK_EQ(bootinfo.bi_size, env_ulong("ktest.bi_size", 84));
	KT_CHECK(bootinfo.bi_envp != 0);
	KT_CHECK(bootinfo.bi_modulep != 0);
	KT_CHECK(bootinfo.bi_kernend != 0);
	KT_CHECK(bootinfo.bi_kernend <= KERNend);
	KT_CHECK_EQ(kernelname[0], '/');
	KT_CHECK(strnlen(kernelname, sizeof(kernelname)) < sizeof(kernelname));
	const char *want = getenv("ktest.kernelname");
	if (want != nullptr)
		KT_CHECK_STREQ(kernelname, want);
}

// btext's first store: the BIOS warm-boot flag in the BIOS data area, so
// that a later reset through the BIOS skips the memory test.
KTEST(boot_warm_boot_flag)
{
	KT_CHECK_EQ(*(volatile uint16_t *)(KERNBASE + 0x472), 0x1234);
}

KTEST(boot_flags)
{
	u_long want = env_ulong("ktest.howto", 0);
	KT_CHECK_EQ(boothowto & ~RB_BOOTINFO, want);
	KT_CHECK(boothowto & RB_BOOTINFO);
	KT_CHECK_EQ(bootverbose, (want & RB_VERBOSE) ? 1 : 0);
}

KTEST(boot_environment)
{
	KT_CHECK_STREQ(getenv("ktest.probe"), "hello=world");
	KT_CHECK(getenv("ktest.absent") == nullptr);
	KT_CHECK(testenv("ktest.probe"));
	// The block ends with an empty string and holds only name=value.
	int n = 0;
	for (char *cp = kern_envp; cp != nullptr; cp = kernenv_next(cp)) {
		KT_CHECK(strchr(cp, '=') != nullptr);
		n++;
	}
	KT_CHECK(n >= 2);
}

KTEST(boot_modules)
{
	caddr_t k = preload_search_by_type("elf kernel");
	KT_REQUIRE(k != nullptr);
	KT_CHECK(k == preload_metadata);  // the kernel comes first
	caddr_t addr = preload_search_info(k, MODINFO_ADDR);
	KT_REQUIRE(addr != nullptr);
	KT_CHECK_EQ(*(uint32_t *)addr, 0xc0400000u);
	caddr_t dyn = preload_search_info(k, MODINFO_METADATA | MODINFOMD_DYNAMIC);
	KT_CHECK(dyn != nullptr);

	// Each module "ktest.modN" names is present with its size, and its
	// bytes follow the runner's pattern (byte i is (i * 7 + N) & 0xff).
	int n = (int)env_ulong("ktest.nmod", 0);
	caddr_t file = k;
	for (int i = 0; i < n; i++) {
		char key[32];
		snprintf(key, sizeof(key), "ktest.mod%d", i);
		const char *name = getenv(key);
		KT_REQUIRE(name != nullptr);
		file = preload_search_next_name(file);
		KT_REQUIRE(file != nullptr);
		KT_CHECK_STREQ((char *)file + 8, name);
		caddr_t p = preload_search_by_name(name);
		KT_REQUIRE(p == file);
		KT_CHECK_STREQ(preload_search_info(p, MODINFO_TYPE), "binary");
		snprintf(key, sizeof(key), "ktest.mod%d_size", i);
		uint32_t size = *(uint32_t *)preload_search_info(p, MODINFO_SIZE);
		KT_CHECK_EQ(size, env_ulong(key, 0));
		const uint8_t *img =
		    (const uint8_t *)*(uint32_t *)preload_search_info(p, MODINFO_ADDR);
		KT_CHECK((uintptr_t)img >= KERNBASE + 0x400000);
		KT_CHECK((uintptr_t)img + size <= KERNBASE + bootinfo.bi_kernend);
		uint32_t bad = 0;
		for (uint32_t j = 0; j < size; j++)
			if (img[j] != (uint8_t)(j * 7 + i))
				bad++;
		KT_CHECK_EQ(bad, 0);
	}
	KT_CHECK(preload_search_next_name(file) == nullptr);
}

KTEST(cpu_identity)
{
	const char *vendor = getenv("ktest.cpu_vendor");
	if (vendor != nullptr)
		KT_CHECK_STREQ(cpu_vendor, vendor);
	KT_CHECK_EQ(cpu, env_ulong("ktest.cpu_class", cpu));
	u_int regs[4];
	do_cpuid(0, regs);
	KT_CHECK_EQ(cpu_high, regs[0]);
	do_cpuid(1, regs);
	KT_CHECK_EQ(cpu_id, regs[0]);
	// initializecpu may take CLFLUSH away; the rest is CPUID's.
	KT_CHECK_EQ(cpu_feature & ~CPUID_CLFSH, regs[3] & ~CPUID_CLFSH);
	KT_CHECK_EQ(cpu_feature2, regs[2]);
	KT_CHECK_EQ((cpu_id >> 8) & 0xf, env_ulong("ktest.cpu_family", (cpu_id >> 8) & 0xf));
	KT_CHECK_EQ(pseflag, (cpu_feature & CPUID_PSE) ? PG_PS : 0);
	KT_CHECK_EQ(pgeflag, (cpu_feature & CPUID_PGE) ? PG_G : 0);
	KT_CHECK_EQ((rcr4() & CR4_PSE) != 0, pseflag != 0);
	KT_CHECK_EQ((rcr4() & CR4_VME) != 0, (cpu_feature & CPUID_VME) != 0);
}

KTEST(bootstrap_allocations)
{
	KT_CHECK_EQ(KERNend & PDRMASK, 0);
	KT_CHECK(KERNend >= (uint32_t)end - KERNBASE);
	KT_CHECK_EQ(KPTphys, KERNend);
	KT_CHECK_EQ(IdlePTD, KPTphys + NKPT * PAGE_SIZE);
	KT_CHECK_EQ(p0kpa, IdlePTD + PAGE_SIZE);
	KT_CHECK_EQ(proc0kstack, p0kpa + KERNBASE);
	KT_CHECK_EQ(vm86phystk, p0kpa + KSTACK_PAGES * PAGE_SIZE);
	KT_CHECK_EQ(vm86pa, vm86phystk + PAGE_SIZE);
	KT_CHECK_EQ(vm86paddr, vm86pa + KERNBASE);
	KT_CHECK_EQ(rcr3(), IdlePTD);
	KT_CHECK(rcr0() & 0x80000001);
	// Still on process 0's stack, below its pcb.
	uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
	KT_CHECK(sp > proc0kstack && sp < proc0kstack + KSTACK_PAGES * PAGE_SIZE - PCB_SIZE);
	KT_CHECK_EQ(*(uint32_t *)(proc0kstack + KSTACK_PAGES * PAGE_SIZE - PCB_SIZE), IdlePTD);
}

// The boot tables as pmap_bootstrap left them: the start-up identity map
// of slots 0-29 is gone, the kernel's slots still name the 30 tables, the
// kernel image's 4 MB entries are global where the CPU has global pages,
// and the pages getmemsize and vm86_initialize entered are writable.
KTEST(bootstrap_page_tables)
{
	// Through the recursive entry: the directory and the kernel's tables.
	const uint32_t *pd = (const uint32_t *)PTDmap;
	const uint32_t *kpt = (const uint32_t *)PTmap + KPTDI * NPTEPG;
	KT_CHECK_EQ(pd[PTDPTDI] & PG_FRAME, IdlePTD);
	for (int i = 0; i < NKPT; i++)
		KT_CHECK_EQ(pd[i], 0);
	KT_CHECK_EQ(pd[KPTDI] & PG_FRAME, KPTphys);
	KT_CHECK_EQ(pd[KPTDI] & (PG_V | PG_RW), PG_V | PG_RW);
	// Start-up may have grown the kernel map past the bootstrap tables;
	// the slot after the last table in use is still empty.
	KT_CHECK(nkpt >= NKPT);
	KT_CHECK_EQ(pd[KPTDI + nkpt] & PG_V, 0);
	uint32_t nbig = pseflag ? (KERNend - 0x400000) / NBPDR : 0;
	for (uint32_t i = 0; i < nbig; i++)
		KT_CHECK_EQ(pd[KPTDI + 1 + i] & ~(PG_A | PG_M),
			    (0x400000 + i * NBPDR) | PG_V | PG_RW | PG_PS | pgeflag);
	for (uint32_t i = 1 + nbig; i < NKPT; i++) {
		KT_CHECK_EQ(pd[KPTDI + i] & PG_FRAME, KPTphys + i * PAGE_SIZE);
		KT_CHECK_EQ(pd[KPTDI + i] & (PG_V | PG_RW), PG_V | PG_RW);
	}

	uint32_t bt = ((uint32_t)btext - KERNBASE) >> PAGE_SHIFT;
	uint32_t base = (uint32_t)basemem * 1024 >> PAGE_SHIFT;
	struct {
		uint32_t page;
		uint32_t bits;
	} cases[] = {
	    {0, PG_V | PG_RW},              // page 0
	    {1, PG_V | PG_RW},              // the BIOS map's buffer
	    {2, PG_V},                      // headers: read-only
	    {base - 1, PG_V},
	    {base, PG_V | PG_RW},           // above base memory: for the BIOS
	    {0x9f, PG_V | PG_RW},
	    {0xa0, PG_V | PG_RW},           // ISA hole
	    {0xff, PG_V | PG_RW},
	    {0x100, PG_V},
	    {bt - 1, PG_V},                 // dynamic symbol tables
	    {bt, PG_V | PG_RW},             // text
	    {IdlePTD >> PAGE_SHIFT, PG_V | PG_RW},
	    {p0kpa >> PAGE_SHIFT, PG_V | PG_RW},
	    {(p0kpa >> PAGE_SHIFT) + 2, PG_V | PG_RW},
	    {vm86phystk >> PAGE_SHIFT, PG_V | PG_RW},
	    {vm86pa >> PAGE_SHIFT, PG_V | PG_RW},       // entered by vm86_initialize
	    {(vm86pa >> PAGE_SHIFT) + 2, PG_V | PG_RW},
	    {(KPTphys >> PAGE_SHIFT), 0},   // reached through the recursive map
	};
	for (auto &c : cases) {
		// Pages of the kernel image under a 4 MB entry have no table entry.
		if (pseflag && c.page >= 0x400 && c.page < (KERNend >> PAGE_SHIFT))
			continue;
		uint32_t pte = kpt[c.page];
		if ((pte & (PG_V | PG_RW)) != c.bits)
			ktest_fail(kt__, __FILE__, __LINE__,
				   "page 0x%x: pte 0x%x, want bits 0x%x", c.page,
				   pte, c.bits);
		else if (c.bits != 0 && (pte & PG_FRAME) != c.page << PAGE_SHIFT)
			ktest_fail(kt__, __FILE__, __LINE__,
				   "page 0x%x maps 0x%x", c.page, pte & PG_FRAME);
	}
}

KTEST(signal_trampolines)
{
	KT_CHECK_EQ(szsigcode, 96);
	KT_CHECK_EQ(szkestova4_sigcode, 64);
	KT_CHECK_EQ(szosigcode, 32);
	KT_CHECK_EQ(kestova4_sigcode - sigcode, 32);
	KT_CHECK_EQ(osigcode - sigcode, 64);
	KT_CHECK_EQ(esigcode - sigcode, 96);
	// Each calls the handler at 16(%esp) and makes its return call.
	struct {
		const char *code;
		uint32_t sysno;
	} forms[] = {{sigcode, 417}, {kestova4_sigcode, 344}, {osigcode, 103}};
	for (auto &f : forms) {
		const uint8_t *p = (const uint8_t *)f.code;
		KT_CHECK(p[0] == 0xff && p[1] == 0x54 && p[2] == 0x24 && p[3] == 0x10);
		bool found = false;
		for (int i = 0; i + 5 <= 32; i++)
			if (p[i] == 0xb8 && *(const uint32_t *)(p + i + 1) == f.sysno &&
			    p[i + 6] == 0xcd && p[i + 7] == 0x80)
				found = true;
		KT_CHECK(found);
	}
}

KTEST(per_cpu_data)
{
	KT_CHECK(pcpu_find(0) == &__pcpu[0]);
	KT_CHECK(pcpu_find(1) == nullptr);
	KT_CHECK(cpuhead == &__pcpu[0]);
	KT_CHECK_EQ(__pcpu[0].pc_cpumask, 1);
	KT_CHECK_EQ(__pcpu[0].pc_acpi_id, 0xffffffffu);
	// Reached through %fs.
	KT_CHECK(PCPU_GET(prvspace) == &__pcpu[0]);
	KT_CHECK_EQ(PCPU_GET(cpuid), 0);
	u_short fs;
	__asm__ __volatile__("movw %%fs, %0" : "=r"(fs));
	KT_CHECK_EQ(fs, 0x08);
}

// The start-up banner as the message ring kept it: the clocks started
// before the CPU line (so it shows the measured TSC), then the real and
// available memory in that order, each number agreeing with the machine.
static char banner[16384];

static const char *after(const char *from, const char *what)
{
	const char *p = from != nullptr ? strstr(from, what) : nullptr;
	return p != nullptr ? p + strlen(what) : nullptr;
}

KTEST(boot_startup_lines)
{
	// The banner is written before anything can wrap the ring.
	KT_REQUIRE(msgbufp != nullptr && msgbufp->msg_magic == MSG_MAGIC);
	u_int n = msgbufp->msg_wseq;
	KT_REQUIRE(n < msgbufp->msg_size);
	if (n > sizeof(banner) - 1)
		n = sizeof(banner) - 1;
	// Without the ring's "<priority>" line prefixes.
	u_int len = 0;
	for (u_int i = 0; i < n; i++) {
		const char *c = msgbufp->msg_ptr + i;
		if (*c == '<' && (i == 0 || c[-1] == '\n')) {
			u_int j = i + 1;
			while (j < n && msgbufp->msg_ptr[j] >= '0' &&
			       msgbufp->msg_ptr[j] <= '9')
				j++;
			if (j < n && msgbufp->msg_ptr[j] == '>') {
				i = j;
				continue;
			}
		}
		banner[len++] = *c;
	}
	banner[len] = '\0';

	const char *i8254 = after(banner, "Timecounter \"i8254\" frequency ");
	const char *cpu = after(banner, "\nCPU: ");
	KT_REQUIRE(i8254 != nullptr && cpu != nullptr);
	KT_CHECK(i8254 < cpu);
	const char *eol = strchr(cpu, '\n');
	KT_REQUIRE(eol != nullptr);

	// 586 and 686 classes print the TSC rate the clock start-up measured.
	const char *mhz = strstr(cpu, "-MHz ");
	if (cpu_class >= CPUCLASS_586) {
		KT_REQUIRE(mhz != nullptr && mhz < eol);
		KT_CHECK(tsc_freq >= 1000000);
		char want[32];
		snprintf(want, sizeof(want), "(%ju.%02u-MHz ",
			 (uintmax_t)((tsc_freq + 4999) / 1000000),
			 (u_int)((tsc_freq + 4999) / 10000) % 100);
		const char *rate = mhz + strlen("-MHz ") - strlen(want);
		KT_REQUIRE(rate > cpu);
		KT_CHECK(strncmp(rate, want, strlen(want)) == 0);
	} else {
		KT_CHECK(mhz == nullptr || mhz > eol);
	}

	// The model, then the identification line from the processor's own
	// leaves: vendor, signature, stepping and the named feature word.
	char want[160];
	snprintf(want, sizeof(want), "%s (", cpu_model);
	KT_CHECK(strncmp(cpu, want, strlen(want)) == 0);
	KT_CHECK(strncmp(eol - strlen("-class CPU)"), "-class CPU)", 11) == 0);
	u_int id[4];
	char vendor[13];
	do_cpuid(0, id);
	memcpy(vendor, &id[1], 4);
	memcpy(vendor + 4, &id[3], 4);
	memcpy(vendor + 8, &id[2], 4);
	vendor[12] = '\0';
	do_cpuid(1, id);
	snprintf(want, sizeof(want), "\n  Origin = \"%s\"  Id = 0x%x  Stepping = %u\n  Features=0x",
		 vendor, id[0], id[0] & 0xf);
	KT_CHECK(strncmp(eol, want, strlen(want)) == 0);
	const char *features = eol + strlen(want);
	u_int shown = (u_int)strtoul(features, nullptr, 16);
	// AMD parts drop HTT after the line is printed.
	KT_CHECK(shown == cpu_feature || shown == (cpu_feature | (id[3] & CPUID_HTT)));
	if (cpu_feature & CPUID_FPU)
		KT_CHECK(strstr(features, "<FPU,") != nullptr);

	const char *real = after(eol, "\nreal memory  = ");
	KT_REQUIRE(real != nullptr);
	char *end;
	uint64_t real_bytes = strtouq(real, &end, 10);
	KT_CHECK_EQ(real_bytes, (uint64_t)Maxmem * PAGE_SIZE);
	KT_CHECK_EQ(realmem, Maxmem);
	KT_CHECK_EQ(strtouq(end + 2, nullptr, 10), real_bytes >> 20);

	const char *chunks = strstr(real, "\nPhysical memory chunk(s):\n");
	const char *avail = after(real, "\navail memory = ");
	KT_REQUIRE(avail != nullptr);
	if (bootverbose) {
		KT_CHECK(chunks != nullptr && chunks < avail);
		KT_CHECK(strstr(chunks, "\n0x0000000000001000 - ") != nullptr);
	} else {
		KT_CHECK(chunks == nullptr || chunks > avail);
	}
	uint64_t avail_bytes = strtouq(avail, &end, 10);
	KT_CHECK_EQ(strtouq(end + 2, nullptr, 10), avail_bytes >> 20);
	// What was free then: no more than real memory, and not less than
	// what is free now, after the rest of start-up took its share.
	KT_CHECK(avail_bytes <= real_bytes);
	KT_CHECK(avail_bytes >= (uint64_t)cnt.v_free_count * PAGE_SIZE);
	KT_CHECK(avail_bytes >= real_bytes / 2);
}
