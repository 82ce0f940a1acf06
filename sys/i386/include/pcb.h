#pragma once
// The process control block: a thread's machine context, the
// top 624 bytes of its kernel stack. The entry code (locore.S) stores
// IdlePTD at offset 0 of thread 0's and sizes it with PCB_SIZE
// (pmap_consts.h); assembly reaches the fields through assym.h.

#include "sys/types.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/segments.h"

// FPU save area; its layout is the FPU's (FXSAVE or FNSAVE).
union savefpu {
	uint8_t sv_raw[512];
	uint32_t sv_words[128];
} __aligned(16);
static_assert(sizeof(union savefpu) == 512);

struct pcb_ext;

struct pcb {
	int pcb_cr3;                  // physical address of the page directory
	int pcb_edi;                  // callee-saved registers at the switch;
	int pcb_esi;                  // for a new thread %esi = function and
	int pcb_ebp;                  // %ebx = argument of fork_trampoline
	int pcb_esp;
	int pcb_ebx;
	int pcb_eip;                  // where cpu_switch resumes the thread
	int pcb_dr0;                  // user debug registers (PCB_DBREGS)
	int pcb_dr1;
	int pcb_dr2;
	int pcb_dr3;
	int pcb_dr6;
	int pcb_dr7;
	union savefpu pcb_save;       // 16-byte aligned, after 12 bytes of pad
	u_int pcb_flags;              // PCB_* below
	caddr_t pcb_onfault;          // fault-recovery address
	int pcb_gs;                   // user %gs selector
	struct segment_descriptor pcb_fsd; // copied into GDT slot 2 at a switch
	struct segment_descriptor pcb_gsd; // copied into GDT slot 3 (user TLS)
	struct pcb_ext *pcb_ext;      // private TSS and I/O bitmap, or none
	int pcb_psl;                  // saved EFLAGS, restored by cpu_switch
	void (*pcb_switchout)(void);  // called when switching away, if set
	u_int pcb_vm86[2];            // saved TSS descriptor (vm86 PCB only)
};
static_assert(sizeof(struct pcb) == PCB_SIZE);
static_assert(sizeof(struct pcb) == 624);
static_assert(__builtin_offsetof(struct pcb, pcb_cr3) == 0);
static_assert(__builtin_offsetof(struct pcb, pcb_edi) == 4);
static_assert(__builtin_offsetof(struct pcb, pcb_esi) == 8);
static_assert(__builtin_offsetof(struct pcb, pcb_ebp) == 12);
static_assert(__builtin_offsetof(struct pcb, pcb_esp) == 16);
static_assert(__builtin_offsetof(struct pcb, pcb_ebx) == 20);
static_assert(__builtin_offsetof(struct pcb, pcb_eip) == 24);
static_assert(__builtin_offsetof(struct pcb, pcb_dr0) == 28);
static_assert(__builtin_offsetof(struct pcb, pcb_dr7) == 48);
static_assert(__builtin_offsetof(struct pcb, pcb_save) == 64);
static_assert(__builtin_offsetof(struct pcb, pcb_flags) == 576);
static_assert(__builtin_offsetof(struct pcb, pcb_onfault) == 580);
static_assert(__builtin_offsetof(struct pcb, pcb_gs) == 584);
static_assert(__builtin_offsetof(struct pcb, pcb_fsd) == 588);
static_assert(__builtin_offsetof(struct pcb, pcb_gsd) == 596);
static_assert(__builtin_offsetof(struct pcb, pcb_ext) == 604);
static_assert(__builtin_offsetof(struct pcb, pcb_psl) == 608);
static_assert(__builtin_offsetof(struct pcb, pcb_switchout) == 612);
static_assert(__builtin_offsetof(struct pcb, pcb_vm86) == 616);

// pcb_flags.
#define PCB_EXECCLR 0x01      // cleared by exec_setregs; set by nothing
#define PCB_DBREGS 0x02       // the debug registers are in use
#define PCB_NPXTRAP 0x04      // an FPU trap is pending
#define PCB_NPXINITDONE 0x08  // the FPU state is initialised
#define PCB_VM86CALL 0x10     // in a kernel vm86 BIOS call
