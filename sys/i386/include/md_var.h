#pragma once
// Machine-dependent globals set by the entry code and machine start-up.

#include "sys/types.h"

struct segment_descriptor;
struct soft_segment_descriptor;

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
void ssdtosd(const struct soft_segment_descriptor *ssd,
	     struct segment_descriptor *sd);
void sdtossd(const struct segment_descriptor *sd,
	     struct soft_segment_descriptor *ssd);
void platform_early_bootinit(void) __attribute__((weak));
__END_DECLS

// CPU classes in `cpu`.
#define CPU_386 2
#define CPU_486 4
#define CPU_586 5
#define CPU_686 7
#define CPU_NX586 12
