#pragma once
// Virtual-8086 mode: the kernel's real-mode BIOS calls and the monitor that
// emulates the privileged instructions of vm86 code.

#ifndef __ASSEMBLER__
#include "sys/types.h"
#endif

#include "i386/include/psl.h"

// Layout of the vm86 region at vm86paddr (three pages).
#define VM86_PTE_OFF 0x000      // 272-entry page table
#define VM86_PCB_OFF 0x440      // vm86pcb
#define VM86_EXT_OFF 0x6b0      // its extension
#define VM86_INTMAP_OFF 0x73c   // interrupt redirection map
#define VM86_IOMAP_OFF 0x75c    // I/O permission bitmap (8192 bytes)
#define VM86_IOMAP_END 0x275c   // its terminating 0xff byte
#define VM86_FRAMESIZE 88

// Byte offsets in a pcb used by the BIOS call entry code.
#define VM86_PCB_SCR_NEWPTD 8     // saved %esi: PDE of the vm86 page table
#define VM86_PCB_SCR_VMFRAME 12   // saved %ebp: frame address on the vm86 stack
#define VM86_PCB_SCR_STACK 16     // saved %esp: caller's stack during a call
#define VM86_PCB_SCR_PGTABLE 20   // saved %ebx: vm86 page table address
#define VM86_PCB_SCR_ARGFRAME 24  // saved %eip: the caller's frame
#define VM86_PCB_FLAGS 576
#define VM86_PCB_EXT 604
#define VM86_PCB_TSS0 616         // saved TSS descriptor, two words
#define VM86_PCB_TSS1 620
#define VM86_PCB_SIZE 624
#define PCB_VM86CALL 0x10         // pcb flag: in a kernel BIOS call

// Byte offsets in the per-CPU record used by the entry code.
#define PC_CURPCB 16
#define PC_TSS_GDT 168
// Offsets in the vm86 frame.
#define VMF_TRAPNO 44
// Selectors.
#define VM86_TSS_SEL 0x48  // GSEL(GPROC0_SEL, SEL_KPL)

#ifndef __ASSEMBLER__
// The vm86 register frame: the trap frame followed by the
// real-mode segment registers the processor pushes when it leaves vm86
// mode. 88 bytes; ip, cs, sp and ss use only their low 16 bits.
struct vm86frame {
	int vmf_fs;      // protected-mode selectors
	int vmf_es;
	int vmf_ds;
	int vmf_edi;
	int vmf_esi;
	int vmf_ebp;
	int vmf_isp;
	int vmf_ebx;
	int vmf_edx;
	int vmf_ecx;
	int vmf_eax;
	int vmf_trapno;  // interrupt number in, result out
	int vmf_err;
	int vmf_eip;
	int vmf_cs;
	int vmf_eflags;
	int vmf_esp;
	int vmf_ss;
	int vmf_vm86_es; // real-mode segment registers
	int vmf_vm86_ds;
	int vmf_vm86_fs;
	int vmf_vm86_gs;
};
static_assert(sizeof(struct vm86frame) == 88);
static_assert(__builtin_offsetof(struct vm86frame, vmf_trapno) == 44);
static_assert(__builtin_offsetof(struct vm86frame, vmf_eflags) == 60);

// Register halves, as the BIOS interfaces name them.
#define vmf_ax vmf_eax
#define vmf_bx vmf_ebx
#define vmf_cx vmf_ecx
#define vmf_dx vmf_edx
#define vmf_si vmf_esi
#define vmf_di vmf_edi
#define vmf_ip vmf_eip
#define vmf_sp vmf_esp
#define vmf_flags vmf_eflags
#define VM86_LOW16(x) ((x) & 0xffff)

// A call's pages: at most three, each mapped at a vm86 page number.
#define VM86_PMAPSIZE 3
#define VMAP_MALLOC 1 // the page was allocated by vm86_addpage

struct vm86context {
	int npages;
	struct vm86pmap {
		int flags;
		int pte_num;      // vm86 page number
		vm_offset_t kva;  // kernel address of the page
		uint32_t pte;     // saved vm86 page-table entry
	} pmap[VM86_PMAPSIZE];
};

// vm86 state inside a PCB extension (also for user vm86 processes).
struct vm86_kernel {
	caddr_t vm86_intmap;  // interrupt redirection map
	u_int vm86_eflags;    // virtual PSL_VIF and PSL_VIP kept in software
	int vm86_has_vme;     // CPU has and uses virtual-mode extensions
	int vm86_inited;      // set by VM86_INIT
	int vm86_debug;
	caddr_t vm86_sproc;   // unused
};
static_assert(sizeof(struct vm86_kernel) == 24);

// sysarch(I386_VM86) operations.
#define VM86_INIT 1
#define VM86_SET_VME 2
#define VM86_GET_VME 3
#define VM86_INTCALL 4

struct vm86_init_args {
	int debug;
	int cpu_type;
	u_char int_map[32];
};
static_assert(sizeof(struct vm86_init_args) == 40);

struct vm86_intcall_args {
	int intnum;
	struct vm86frame vmf;
};
static_assert(sizeof(struct vm86_intcall_args) == 92);

struct thread;

__BEGIN_DECLS
extern int in_vm86call;       // a kernel BIOS call is running
extern struct pcb *vm86pcb;   // the vm86 PCB, set by vm86_initialize

void vm86_initialize(void);
int vm86_intcall(int intnum, struct vm86frame *vmf);
int vm86_datacall(int intnum, struct vm86frame *vmf, struct vm86context *vmc);
vm_offset_t vm86_addpage(struct vm86context *vmc, int pagenum, vm_offset_t kva);
vm_offset_t vm86_getpage(struct vm86context *vmc, int pagenum);
vm_offset_t vm86_getaddr(struct vm86context *vmc, u_short sel, u_short off);
int vm86_getptr(struct vm86context *vmc, vm_offset_t kva, u_short *sel,
		u_short *off);
void vm86_prepcall(struct vm86frame *vmf);
// Trap handling: a general-protection or stack fault in vm86
// mode goes to vm86_emulate, which answers the signal to deliver (0 resume,
// 5 SIGTRAP, 9 SIGKILL, 10 SIGBUS); during a kernel BIOS call a non-zero
// answer goes to vm86_trap, which ends the call.
int vm86_emulate(struct vm86frame *vmf);
void vm86_trap(struct vm86frame *vmf) __dead2;

// Entry code (vm86bios.S).
int vm86_bioscall(struct vm86frame *vmf);
void vm86_biosret(struct vm86frame *vmf) __dead2;
__END_DECLS
#endif // !__ASSEMBLER__
