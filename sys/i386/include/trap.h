#pragma once
// Trap numbers: pushed by the entry stubs for the
// vectors of init386's table, and the codes that go with the signals the
// trap path posts.

#include "sys/signal.h"

#define T_PRIVINFLT 1    // privileged instruction (invalid opcode, vector 6)
#define T_BPTFLT 3       // breakpoint instruction (vector 3)
#define T_ARITHTRAP 6    // FPU error (vector 16)
#define T_PROTFLT 9      // general protection (vector 13)
#define T_TRCTRAP 10     // trace trap (vector 1)
#define T_PAGEFLT 12     // page fault (vector 14)
#define T_ALIGNFLT 14    // alignment check (vector 17)
#define T_DIVIDE 18      // integer divide (vector 0)
#define T_NMI 19         // non-maskable interrupt (vector 2)
#define T_OFLOW 20       // overflow (vector 4)
#define T_BOUND 21       // bound range (vector 5)
#define T_DNA 22         // FPU device not available (vector 7)
#define T_DOUBLEFLT 23   // double fault (vector 8, the task gate)
#define T_FPOPFLT 24     // FPU operand fetch (vector 9)
#define T_TSSFLT 25      // invalid TSS (vector 10)
#define T_SEGNPFLT 26    // segment not present (vector 11)
#define T_STKFLT 27      // stack fault (vector 12)
#define T_MCHK 28        // machine check (vector 18)
#define T_XMMFLT 29      // SIMD floating point (vector 19)
#define T_RESERVED 30    // reserved and unknown vectors
#define T_MAXTRAP 30     // the last number trap_msg names

// Page-fault error code bits.
#define PGEX_P 0x01      // protection violation (else page not present)
#define PGEX_W 0x02      // write access (else read)
#define PGEX_U 0x04      // from user mode (else supervisor)

// Signal codes the trap path posts with its signals.
#undef ILL_PRIVIN_FAULT
#define ILL_PRIVIN_FAULT T_PRIVINFLT  // SIGILL: privileged instruction
#undef ILL_COPROC_FAULT
#define ILL_COPROC_FAULT T_FPOPFLT    // SIGILL: FPU operand fetch
#undef FPE_INTOVF
#define FPE_INTOVF 1                  // SIGFPE: integer overflow
#undef FPE_INTDIV
#define FPE_INTDIV 2                  // SIGFPE: integer divide
#undef FPE_FPU_NP_TRAP
#define FPE_FPU_NP_TRAP 6             // SIGFPE: FPU not available
#undef FPE_FLTSUB
#define FPE_FLTSUB 8                  // SIGFPE: bounds check
#undef BUS_SEGM_FAULT
#define BUS_SEGM_FAULT T_RESERVED     // SIGBUS: code = error code + 30

#ifndef __ASSEMBLER__
#include "sys/types.h"

struct trapframe;
struct thread;
struct timeval;

#ifdef HOST_TEST
// The C library's <unistd.h> has a syscall of its own.
#define syscall k_syscall
#endif

__BEGIN_DECLS
extern const char *const trap_msg[T_MAXTRAP + 1];

// Knobs of the trap path ("machdep.*"; panic_on_nmi is also a tunable).
extern int kdb_on_nmi;             // go to the debugger on an NMI (1)
extern int panic_on_nmi;           // panic on a hardware-failure NMI (1)
extern int prot_fault_translation; // not consulted by the trap path (0)
// Set by the chipset ECC checkers for a multi-bit memory error.
extern int qvt_re_eccmbe_nmi;
extern char qvt_re_eccmbe_buf[160];
// Uptime of the last watchdog pet (the maker's); only the seconds count.
extern struct timeval lastwdogtime;

void trap(struct trapframe *frame);
void syscall(struct trapframe *frame);
int trap_pfault(struct trapframe *frame, int usermode, vm_offset_t eva);
void trap_fatal(struct trapframe *frame, vm_offset_t eva);
void dblfault_handler(void) __dead2;
void log_bad_page_fault(struct trapframe *frame, vm_offset_t eva);
void trap_frame_dump(struct trapframe *frame);
void get_mapping_info(vm_offset_t va, uint32_t *ptepde, uint32_t *ptepte);
int user_dbreg_trap(void);

// How the trap path treats a trap from user mode, as a table row: the
// signal and code, or 0 when another routine decides (page faults, FPU,
// vm86, NMI). Exposed for tests.
struct trap_user_action {
	int signo;
	int code;
};
struct trap_user_action trap_user_signal(int type, int err);
__END_DECLS
#endif
