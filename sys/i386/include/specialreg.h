#pragma once
// Bits of the i386 control registers, CPUID words and model-specific
// registers that the machine layer names.

#include "i386/include/cpufunc.h"

// CR0
#define CR0_PE 0x00000001  // protected mode
#define CR0_MP 0x00000002  // monitor coprocessor
#define CR0_EM 0x00000004  // emulate coprocessor
#define CR0_TS 0x00000008  // task switched
#define CR0_ET 0x00000010  // extension type
#define CR0_NE 0x00000020  // numeric error
#define CR0_WP 0x00010000  // write protect in ring 0
#define CR0_AM 0x00040000  // alignment mask
#define CR0_NW 0x20000000  // not write-through
#define CR0_CD 0x40000000  // cache disable
#define CR0_PG 0x80000000  // paging

// CR4
#define CR4_VME 0x00000001
#define CR4_PVI 0x00000002
#define CR4_TSD 0x00000004
#define CR4_DE 0x00000008
#define CR4_PSE 0x00000010
#define CR4_PAE 0x00000020
#define CR4_MCE 0x00000040
#define CR4_PGE 0x00000080
#define CR4_PCE 0x00000100
#define CR4_FXSR 0x00000200
#define CR4_XMM 0x00000400

// CPUID leaf 1 EDX (cpu_feature)
#define CPUID_FPU 0x00000001
#define CPUID_VME 0x00000002
#define CPUID_DE 0x00000004
#define CPUID_PSE 0x00000008
#define CPUID_TSC 0x00000010
#define CPUID_MSR 0x00000020
#define CPUID_PAE 0x00000040
#define CPUID_MCE 0x00000080
#define CPUID_CX8 0x00000100
#define CPUID_APIC 0x00000200
#define CPUID_B10 0x00000400
#define CPUID_SEP 0x00000800
#define CPUID_MTRR 0x00001000
#define CPUID_PGE 0x00002000
#define CPUID_MCA 0x00004000
#define CPUID_CMOV 0x00008000
#define CPUID_PAT 0x00010000
#define CPUID_PSE36 0x00020000
#define CPUID_PSN 0x00040000
#define CPUID_CLFSH 0x00080000
#define CPUID_B20 0x00100000
#define CPUID_DS 0x00200000
#define CPUID_ACPI 0x00400000
#define CPUID_MMX 0x00800000
#define CPUID_FXSR 0x01000000
#define CPUID_SSE 0x02000000
#define CPUID_XMM 0x02000000
#define CPUID_SSE2 0x04000000
#define CPUID_SS 0x08000000
#define CPUID_HTT 0x10000000
#define CPUID_TM 0x20000000
#define CPUID_IA64 0x40000000
#define CPUID_PBE 0x80000000

// CPUID leaf 1 ECX (cpu_feature2)
#define CPUID2_SSE3 0x00000001
#define CPUID2_MON 0x00000008
#define CPUID2_VMX 0x00000020
#define CPUID2_EST 0x00000080
#define CPUID2_SSSE3 0x00000200
#define CPUID2_CX16 0x00002000

// The leaf-1 EDX bits that leaf 0x80000001 EDX repeats on AMD parts.
#define AMD_FEATURE_REPEATS 0x0183f3ff

// CPUID 0x80000001 EDX (amd_feature) and ECX (amd_feature2)
#define AMDID_SYSCALL 0x00000800
#define AMDID_MP 0x00080000
#define AMDID_NX 0x00100000
#define AMDID_EXT_MMX 0x00400000
#define AMDID_FFXSR 0x01000000
#define AMDID_PAGE1GB 0x04000000
#define AMDID_RDTSCP 0x08000000
#define AMDID_LM 0x20000000
#define AMDID_EXT_3DNOW 0x40000000
#define AMDID_3DNOW 0x80000000
#define AMDID2_LAHF 0x00000001
#define AMDID2_CMP 0x00000002
#define AMDID2_SVM 0x00000004

// CPUID leaf 1 field extraction.
#define CPUID_STEPPING 0x0000000f
#define CPUID_MODEL 0x000000f0
#define CPUID_FAMILY 0x00000f00
#define CPUID_EXT_MODEL 0x000f0000
#define CPUID_EXT_FAMILY 0x0ff00000
#define CPUID_TO_MODEL(id)                                                     \
	((((id) & CPUID_MODEL) >> 4) |                                         \
	 ((((id) & CPUID_FAMILY) >= 0x600) ? (((id) & CPUID_EXT_MODEL) >> 12) : 0))
#define CPUID_TO_FAMILY(id)                                                    \
	((((id) & CPUID_FAMILY) >> 8) +                                        \
	 ((((id) & CPUID_FAMILY) == 0xf00) ? (((id) & CPUID_EXT_FAMILY) >> 20) : 0))

// cpu_procinfo (leaf-1 EBX)
#define CPUID_BRAND_INDEX 0x000000ff
#define CPUID_CLFUSH_SIZE 0x0000ff00
#define CPUID_HTT_CORES 0x00ff0000

// Model-specific registers
#define MSR_P5_MC_ADDR 0x000
#define MSR_P5_MC_TYPE 0x001
#define MSR_TSC 0x010
#define MSR_APICBASE 0x01b
#define APICBASE_ENABLED 0x00000800
#define MSR_IA32_MISC_ENABLE 0x1a0
#define MISC_ENABLE_LIMIT_CPUID 0x00400000 // bit 22: CPUID leaves capped at 3
#define MSR_BBL_CR_CTL3 0x11e
#define MSR_K6_WHCR 0xc0000082
#define MSR_LX_CPU_CONF 0x1900 // Geode LX: bit 0x20 set at identification
#define MSR_VIA_RNG 0x110b
#define VIA_RNG_ENABLE 0x00000040
#define MSR_VIA_ACE 0x1107
#define VIA_ACE_ENABLE 0x10000000

// VIA/Centaur CPUID 0xc0000001 EDX
#define VIA_CPUID_HAS_RNG 0x00000004
#define VIA_CPUID_DO_RNG 0x00000008
#define VIA_CPUID_HAS_ACE 0x00000040
#define VIA_CPUID_DO_ACE 0x00000080
#define VIA_CPUID_HAS_ACE2 0x00000100
#define VIA_CPUID_DO_ACE2 0x00000200
#define VIA_CPUID_HAS_PHE 0x00000400
#define VIA_CPUID_DO_PHE 0x00000800
#define VIA_CPUID_HAS_PMM 0x00001000
#define VIA_CPUID_DO_PMM 0x00002000
#define VIA_HAS_AES 1
#define VIA_HAS_SHA 2
#define VIA_HAS_MM 4
#define VIA_HAS_AESCTR 8

// Cyrix configuration registers (index written to port 0x22, data at 0x23)
#define CCR0 0xc0
#define CCR0_NC0 0x01
#define CCR0_NC1 0x02
#define CCR0_A20M 0x04
#define CCR0_KEN 0x08
#define CCR0_FLUSH 0x10
#define CCR0_BARB 0x20
#define CCR0_CO 0x40
#define CCR0_SUSPEND 0x80
#define CCR1 0xc1
#define CCR1_RPL 0x01
#define CCR1_SMI 0x02
#define CCR1_SMAC 0x04
#define CCR1_MMAC 0x08
#define CCR1_NO_LOCK 0x10
#define CCR1_SM3 0x80
#define CCR2 0xc2
#define CCR2_WB 0x02
#define CCR2_SADS 0x02
#define CCR2_LOCK_NW 0x04
#define CCR2_SUSP_HLT 0x08
#define CCR2_WT1 0x10
#define CCR2_WPR1 0x10
#define CCR2_BARB 0x20
#define CCR2_BWRT 0x40
#define CCR2_USE_SUSP 0x80
#define CCR3 0xc3
#define CCR3_SMILOCK 0x01
#define CCR3_NMI 0x02
#define CCR3_LINBRST 0x04
#define CCR3_SMMMODE 0x08
#define CCR3_MAPEN0 0x10
#define CCR3_MAPEN1 0x20
#define CCR3_MAPEN2 0x40
#define CCR3_MAPEN3 0x80
#define CCR4 0xe8
#define CCR4_IOMASK 0x07
#define CCR4_MEM 0x08
#define CCR4_DTE 0x10
#define CCR4_FASTFPE 0x20
#define CCR4_CPUID 0x80
#define CCR5 0xe9
#define PCR0 0x20
#define PCR0_RSTK 0x01
#define PCR0_BTB 0x02
#define PCR0_LOOP 0x04
#define PCR0_AIS 0x08
#define PCR0_MLR 0x10
#define PCR0_BTBRT 0x40
#define PCR0_LSSER 0x80
#define DIR0 0xfe
#define DIR1 0xff

// Cyrix configuration register access (interrupts must be off).
static inline u_char read_cyrix_reg(u_char reg)
{
	outb(0x22, reg);
	return inb(0x23);
}

static inline void write_cyrix_reg(u_char reg, u_char data)
{
	outb(0x22, reg);
	outb(0x23, data);
}
