#pragma once
// Machine-dependent globals set by the entry code and machine start-up.

#include "i386/include/segments.h"
#include "sys/types.h"

struct soft_segment_descriptor;
struct i386tss;
struct trapframe;
struct mtx;

__BEGIN_DECLS
// Written by btext.
extern u_int cpu;
extern u_int cpu_high;
extern u_int cpu_id;
extern u_int cpu_procinfo;
extern u_int cpu_feature;
extern u_int cpu_feature2;
extern char cpu_vendor[20];
extern uint32_t KERNend;
extern uint32_t physfree;
extern uint32_t KPTphys;
extern uint32_t IdlePTD;
extern uint32_t p0kpa;
extern uint32_t proc0kstack;
extern uint32_t vm86phystk;
extern uint32_t vm86pa;
extern uint32_t vm86paddr;
extern int pseflag;
extern int pgeflag;
extern char btext[], etext[], edata[], end[];
extern char sigcode[], kestova4_sigcode[], osigcode[], esigcode[];
extern int szsigcode, szkestova4_sigcode, szosigcode;
extern char tmpstk[];

void init386(int first);
// A user %fs or %gs segment: flat 4 GB from base (sys_machdep.cc).
struct segment_descriptor user_base_descriptor(u_int base);
void ssdtosd(const struct soft_segment_descriptor *ssd,
	     struct segment_descriptor *sd);
void sdtossd(const struct segment_descriptor *sd,
	     struct soft_segment_descriptor *ssd);
void platform_early_bootinit(void);

// Low-level support (support.S). The copy vectors hold the
// routines copyin, copyout, bcopy and bzero use; CPU identification may
// install others.
extern int (*copyin_vector)(const void *udaddr, void *kaddr, size_t len);
extern int (*copyout_vector)(const void *kaddr, void *udaddr, size_t len);
extern void (*bcopy_vector)(const void *from, void *to, size_t len);
extern void (*bzero_vector)(void *buf, size_t len);
int generic_copyin(const void *udaddr, void *kaddr, size_t len);
int generic_copyout(const void *kaddr, void *udaddr, size_t len);
void i686_pagezero(void *addr);
void reset_dbregs(void);
register_t get_current_fp(void);

// Machine start-up (machdep.cc).
extern int basemem;
extern long Maxmem;
extern long physmem;
extern long realmem;
extern u_int private_tss;
extern int cpu_idle_hlt;
extern void (*cpu_idle_hook)(void);
extern struct i386tss dblfault_tss;
extern char dblfault_stack[];
extern struct trapframe proc0_tf;
extern struct mtx icu_lock;
void cpu_setregs(void);
void cpu_idle(void);
void cpu_idle_default(void);
void cpu_halt(void) __dead2;
void cpu_boot(int howto);
void f00f_hack(void *unused);

// CPU identification and set-up (identcpu.cc, initcpu.cc).
extern u_int cpu_exthigh;
extern u_int cpu_vendor_id;
extern int cpu_class;
extern char cpu_model[128];
extern char cpu_brand[48];
extern u_int amd_feature;
extern u_int amd_feature2;
extern u_int amd_pminfo;
extern u_int cpu_procinfo2;
extern u_int cyrix_did;
extern int has_f00f_bug;
extern int tsc_is_broken;
extern int hw_clockrate;
extern u_int cpu_clflush_line_size;
extern int hw_clflush_disable;
extern int hw_instruction_sse;
extern u_int via_feature_rng;
extern u_int via_feature_xcrypt;
void finishidentcpu(void);
void initializecpu(void);
void printcpuinfo(void);
void panicifcpuunsupported(void);
void init_exthigh(void);
u_int find_cpu_vendor_id(void);
void i486_bzero(void *buf, size_t len);

// Entry stubs (exception.S), installed by init386.
void Xdiv(void), Xdbg(void), Xnmi(void), Xbpt(void), Xofl(void), Xbnd(void);
void Xill(void), Xdna(void), Xfpusegm(void), Xtss(void), Xmissing(void);
void Xstk(void), Xprot(void), Xpage(void), Xrsvd(void), Xfpu(void);
void Xalign(void), Xmchk(void), Xxmm(void);
void Xint0x80_syscall(void), Xlcall_syscall(void);
__END_DECLS

// Processor models in `cpu` (the rows of identcpu's i386_cpus, plus the
// two printcpuinfo may set past it).
#define CPU_286 0
#define CPU_386SX 1
#define CPU_386 2
#define CPU_486SX 3
#define CPU_486 4
#define CPU_586 5
#define CPU_486DLC 6
#define CPU_686 7
#define CPU_M1SC 8       // Cyrix 5x86
#define CPU_M1 9         // Cyrix 6x86
#define CPU_BLUE 10      // IBM Blue Lightning
#define CPU_M2 11        // Cyrix 6x86MX
#define CPU_NX586 12
#define CPU_CY486DX 13
#define CPU_PII 14
#define CPU_PIII 15
#define CPU_P4 16
#define CPU_GEODE1100 17
#define CPU_PM 18

// Processor classes in `cpu_class`.
#define CPUCLASS_286 0
#define CPUCLASS_386 1
#define CPUCLASS_486 2
#define CPUCLASS_586 3
#define CPUCLASS_686 4

// cpu_vendor_id values (PCI vendor ids where there is one).
#define CPU_VENDOR_NSC 0x100b
#define CPU_VENDOR_IBM 0x1014
#define CPU_VENDOR_AMD 0x1022
#define CPU_VENDOR_SIS 0x1039
#define CPU_VENDOR_UMC 0x1060
#define CPU_VENDOR_NEXGEN 0x1074
#define CPU_VENDOR_CYRIX 0x1078
#define CPU_VENDOR_IDT 0x111d
#define CPU_VENDOR_CENTAUR CPU_VENDOR_IDT
#define CPU_VENDOR_TRANSMETA 0x1279
#define CPU_VENDOR_INTEL 0x8086
#define CPU_VENDOR_RISE 0xdead2bad
