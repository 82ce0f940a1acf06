// CPU set-up: the vendor- and model-specific register
// settings initializecpu applies once CPU identification is complete, the
// CLFLUSH policy, and the 486 zeroing routine the banner may install.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

// Caches off (CD and NW) with the CR0 value before, for restoring.
static u_int caches_off(void)
{
	u_int cr0 = rcr0();
	load_cr0(cr0 | CR0_CD | CR0_NW);
	wbinvd();
	return cr0;
}

// IBM/TI/Cyrix 486DLC: the cache on for all memory.
static void init_486dlc(void)
{
	u_int eflags = read_eflags();
	disable_intr();
	invd();
	u_char ccr0 = read_cyrix_reg(CCR0);
	ccr0 |= CCR0_NC1 | CCR0_BARB;
	write_cyrix_reg(CCR0, ccr0);
	invd();
	write_eflags(eflags);
}

// Cyrix 486S/DX: the suspend-on-halt and write-back bits as they are.
static void init_cy486dx(void)
{
	u_int eflags = read_eflags();
	disable_intr();
	invd();
	u_char ccr2 = read_cyrix_reg(CCR2);
	write_cyrix_reg(CCR2, ccr2);
	write_eflags(eflags);
}

// Cyrix 5x86.
static void init_5x86(void)
{
	u_int eflags = read_eflags();
	disable_intr();
	u_int cr0 = caches_off();

	write_cyrix_reg(CCR2, (read_cyrix_reg(CCR2) | CCR2_WB | CCR2_WT1) & ~CCR2_SUSP_HLT);
	u_char ccr3 = read_cyrix_reg(CCR3);
	write_cyrix_reg(CCR3, CCR3_MAPEN0);
	u_char ccr4 = read_cyrix_reg(CCR4);
	ccr4 |= CCR4_DTE | CCR4_MEM;
	ccr4 &= ~(CCR4_IOMASK | CCR4_FASTFPE);
	write_cyrix_reg(CCR4, ccr4);
	u_char pcr0 = read_cyrix_reg(PCR0);
	pcr0 |= PCR0_LSSER;
	pcr0 &= ~(PCR0_RSTK | PCR0_BTB | PCR0_LOOP);
	write_cyrix_reg(PCR0, pcr0);
	write_cyrix_reg(CCR3, ccr3);

	(void)read_cyrix_reg(0x80); // dummy
	write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) & ~CCR2_LOCK_NW);
	load_cr0((cr0 & ~CR0_CD) | CR0_NW);
	write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) | CCR2_LOCK_NW);
	write_eflags(eflags);
}

// Cyrix 6x86 and 6x86MX share most of their set-up.
static void init_6x86_common(bool mx)
{
	u_int eflags = read_eflags();
	disable_intr();
	u_int cr0 = caches_off();

	write_cyrix_reg(CCR0, read_cyrix_reg(CCR0) | CCR0_NC1);
	write_cyrix_reg(CCR1, read_cyrix_reg(CCR1) & ~CCR1_NO_LOCK);
	write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) & ~CCR2_SUSP_HLT);
	u_char ccr3 = read_cyrix_reg(CCR3);
	write_cyrix_reg(CCR3, CCR3_MAPEN0);
	u_char ccr4 = read_cyrix_reg(CCR4);
	ccr4 &= ~CCR4_IOMASK;
	ccr4 |= 7;         // the low three bits: I/O recovery time
	if (!mx)
		ccr4 |= CCR4_DTE;
	write_cyrix_reg(CCR4, ccr4);
	write_cyrix_reg(CCR3, ccr3);

	write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) & ~CCR2_LOCK_NW);
	if (mx || (cyrix_did & 0xff00) > 0x1600)
		load_cr0(cr0 & ~(CR0_CD | CR0_NW));  // write-back
	else
		load_cr0((cr0 & ~CR0_CD) | CR0_NW);  // write-through
	write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) | CCR2_LOCK_NW);
	write_eflags(eflags);
}

static void init_6x86(void) { init_6x86_common(false); }
static void init_6x86MX(void) { init_6x86_common(true); }

// IBM Blue Lightning: clock tripling and the cache for all memory.
static void init_bluelightning(void)
{
	u_int eflags = read_eflags();
	disable_intr();
	load_cr0(rcr0() | CR0_CD | CR0_NW);
	invd();
	wrmsr(0x1000, 0x1c92);                          // FP operand can be cacheable
	wrmsr(0x1001, ((uint64_t)0xd0 << 32) | 0x3ff); // the cacheable ranges
	wrmsr(0x1002, 0x3000000);                       // clock tripling
	load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
	invd();
	write_eflags(eflags);
}

// Pentium Pro B0 and earlier: the local APIC off.
static void init_ppro(void)
{
	uint64_t apicbase = rdmsr(MSR_APICBASE);
	apicbase &= ~(uint64_t)APICBASE_ENABLED;
	wrmsr(MSR_APICBASE, apicbase);
}

// VIA C3 and later: the random-number generator and the crypto units on.
static void init_via(void)
{
	u_int regs[4];
	do_cpuid(0xc0000000, regs);
	if (regs[0] <= 0xc0000000)
		return;
	do_cpuid(0xc0000001, regs);
	u_int val = regs[3];

	if (val & VIA_CPUID_HAS_RNG) {
		if (!(val & VIA_CPUID_DO_RNG))
			wrmsr(MSR_VIA_RNG, rdmsr(MSR_VIA_RNG) | VIA_RNG_ENABLE);
		via_feature_rng = 1;
	}
	struct {
		u_int has, on, feature;
	} units[] = {
	    {VIA_CPUID_HAS_ACE, VIA_CPUID_DO_ACE, VIA_HAS_AES},
	    {VIA_CPUID_HAS_ACE2, VIA_CPUID_DO_ACE2, VIA_HAS_AESCTR},
	    {VIA_CPUID_HAS_PHE, VIA_CPUID_DO_PHE, VIA_HAS_SHA},
	    {VIA_CPUID_HAS_PMM, VIA_CPUID_DO_PMM, VIA_HAS_MM},
	};
	for (auto &u : units) {
		if (!(val & u.has))
			continue;
		if (!(val & u.on))
			wrmsr(MSR_VIA_ACE, rdmsr(MSR_VIA_ACE) | VIA_ACE_ENABLE);
		via_feature_xcrypt |= u.feature;
	}
}

// This kernel keeps SSE off (hw.instruction_sse stays 0).
static void enable_sse(void) {}
static void init_mendocino(void) {}

extern "C" void initializecpu(void)
{
	switch (cpu) {
	case CPU_486DLC:
		init_486dlc();
		break;
	case CPU_CY486DX:
		init_cy486dx();
		break;
	case CPU_M1SC:
		init_5x86();
		break;
	case CPU_M1:
		init_6x86();
		break;
	case CPU_M2:
		init_6x86MX();
		break;
	case CPU_BLUE:
		init_bluelightning();
		break;
	case CPU_686:
		if (cpu_vendor_id == CPU_VENDOR_INTEL) {
			switch (cpu_id & 0xff0) {
			case 0x610:
				init_ppro();
				break;
			case 0x660:
				init_mendocino();
				break;
			}
		} else if (cpu_vendor_id == CPU_VENDOR_CENTAUR) {
			switch (cpu_id & 0xff0) {
			case 0x690:
				if ((cpu_id & 0xf) < 3)
					break;
				[[fallthrough]];
			case 0x6a0:
			case 0x6d0:
			case 0x6f0:
				init_via();
				break;
			}
		}
		break;
	default:
		break;
	}
	enable_sse();

	// CLFLUSH: its line size, and off where it is not to be trusted.
	if (cpu_feature & CPUID_CLFSH)
		cpu_clflush_line_size = ((cpu_procinfo >> 8) & 0xff) * 8;
	TUNABLE_INT_FETCH("hw.clflush_disable", &hw_clflush_disable);
	if (cpu_vendor_id == CPU_VENDOR_INTEL && !(cpu_feature & CPUID_SS) &&
	    hw_clflush_disable == -1)
		cpu_feature &= ~CPUID_CLFSH;
	if (hw_clflush_disable == 1)
		cpu_feature &= ~CPUID_CLFSH;
}

// The 486's zeroing routine: whole words with rep stosl, the tail by bytes.
extern "C" void i486_bzero(void *buf, size_t len)
{
	u_int words = len / 4, bytes = len % 4;
	__asm__ __volatile__("cld; rep stosl; movl %3, %%ecx; rep stosb"
			     : "+D"(buf), "+c"(words)
			     : "a"(0), "r"(bytes)
			     : "memory", "cc");
}
