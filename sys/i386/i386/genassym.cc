// Record offsets and constants for the assembly files. This file is not
// part of the kernel: the build compiles it to assembly and turns every
// "@ASSYM NAME VALUE" line into "#define NAME VALUE" in assym.h, so the
// entry stubs and support routines follow the C++ layouts.

#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "i386/include/frame.h"
#include "i386/include/pcb.h"
#include "i386/include/pcb_ext.h"
#include "i386/include/pmap.h"
#include "i386/include/psl.h"
#include "i386/include/segments.h"
#include "i386/include/trap.h"

// Turns C++ layouts and constants into text that the build can pick out of the compiler's assembly
// output. The macro puts each value into an asm statement; the "n" constraint demands a
// compile-time constant, and %c0 prints it without the $ of an immediate operand. The leading
// newline gives every record a line of its own. The function below holds the whole list, and its
// records do not depend on each other's order.
#define ASSYM(name, value)                                                     \
	__asm__ __volatile__("\n@ASSYM " #name " %c0" : : "n"((unsigned long)(value)))

// The statements produce marker lines and not instructions, so this function is compiled for its
// text and not to be run. A renamed or removed field stops the build here instead of leaving
// assembly code with a stale offset.
extern "C" void genassym(void)
{
	// Trap frame.
	ASSYM(TF_FS, offsetof(struct trapframe, tf_fs));
	ASSYM(TF_ES, offsetof(struct trapframe, tf_es));
	ASSYM(TF_DS, offsetof(struct trapframe, tf_ds));
	ASSYM(TF_EDI, offsetof(struct trapframe, tf_edi));
	ASSYM(TF_ESI, offsetof(struct trapframe, tf_esi));
	ASSYM(TF_EBP, offsetof(struct trapframe, tf_ebp));
	ASSYM(TF_EBX, offsetof(struct trapframe, tf_ebx));
	ASSYM(TF_EDX, offsetof(struct trapframe, tf_edx));
	ASSYM(TF_ECX, offsetof(struct trapframe, tf_ecx));
	ASSYM(TF_EAX, offsetof(struct trapframe, tf_eax));
	ASSYM(TF_TRAPNO, offsetof(struct trapframe, tf_trapno));
	ASSYM(TF_ERR, offsetof(struct trapframe, tf_err));
	ASSYM(TF_EIP, offsetof(struct trapframe, tf_eip));
	ASSYM(TF_CS, offsetof(struct trapframe, tf_cs));
	ASSYM(TF_EFLAGS, offsetof(struct trapframe, tf_eflags));
	ASSYM(TF_ESP, offsetof(struct trapframe, tf_esp));
	ASSYM(TF_SS, offsetof(struct trapframe, tf_ss));
	// The full frame size, including %esp and %ss, which the i386 pushes only when a trap changes
	// privilege level.
	ASSYM(TF_SIZE, sizeof(struct trapframe));

	// Process control block.
	ASSYM(PCB_CR3, offsetof(struct pcb, pcb_cr3));
	ASSYM(PCB_EDI, offsetof(struct pcb, pcb_edi));
	ASSYM(PCB_ESI, offsetof(struct pcb, pcb_esi));
	ASSYM(PCB_EBP, offsetof(struct pcb, pcb_ebp));
	ASSYM(PCB_ESP, offsetof(struct pcb, pcb_esp));
	ASSYM(PCB_EBX, offsetof(struct pcb, pcb_ebx));
	ASSYM(PCB_EIP, offsetof(struct pcb, pcb_eip));
	ASSYM(PCB_FLAGS, offsetof(struct pcb, pcb_flags));
	ASSYM(PCB_ONFAULT, offsetof(struct pcb, pcb_onfault));
	ASSYM(PCB_GS, offsetof(struct pcb, pcb_gs));
	ASSYM(PCB_PSL, offsetof(struct pcb, pcb_psl));
	ASSYM(PCB_EXT, offsetof(struct pcb, pcb_ext));
	ASSYM(PCB_VM86, offsetof(struct pcb, pcb_vm86));
	ASSYM(PCB_SIZEOF, sizeof(struct pcb));
	// A bit value to test against PCB_FLAGS, not an offset; the same holds for PCB_DBREGS_FLAG and
	// the two TDF_ records.
	ASSYM(PCB_VM86CALL_FLAG, PCB_VM86CALL);
	ASSYM(PCB_DR0, offsetof(struct pcb, pcb_dr0));
	ASSYM(PCB_DR1, offsetof(struct pcb, pcb_dr1));
	ASSYM(PCB_DR2, offsetof(struct pcb, pcb_dr2));
	ASSYM(PCB_DR3, offsetof(struct pcb, pcb_dr3));
	ASSYM(PCB_DR6, offsetof(struct pcb, pcb_dr6));
	ASSYM(PCB_DR7, offsetof(struct pcb, pcb_dr7));
	ASSYM(PCB_SAVEFPU, offsetof(struct pcb, pcb_save));
	ASSYM(PCB_SAVEFPU_SIZE, sizeof(union savefpu));
	ASSYM(PCB_FSD, offsetof(struct pcb, pcb_fsd));
	ASSYM(PCB_GSD, offsetof(struct pcb, pcb_gsd));
	ASSYM(PCB_SWITCHOUT, offsetof(struct pcb, pcb_switchout));
	ASSYM(PCB_DBREGS_FLAG, PCB_DBREGS);
	// Relative to the pcb_ext structure, so the PCB_EXT pointer has to be loaded first.
	ASSYM(PCB_EXT_TSSD, offsetof(struct pcb_ext, ext_tssd));
	ASSYM(PM_ACTIVE, offsetof(struct pmap, pm_active));
	ASSYM(TSS_ESP0, offsetof(struct i386tss, tss_esp0));
	ASSYM(GPROC0_SEL_K, GSEL(GPROC0_SEL, SEL_KPL));

	// Thread.
	ASSYM(TD_PCB, offsetof(struct thread, td_pcb));
	ASSYM(TD_FLAGS, offsetof(struct thread, td_flags));
	ASSYM(TD_PROC, offsetof(struct thread, td_proc));
	// Relative to the process, which is reached from a thread through TD_PROC.
	ASSYM(P_MD, offsetof(struct proc, p_md));
	ASSYM(TD_FRAME, offsetof(struct thread, td_frame));
	ASSYM(TDF_ASTPENDING_FLAG, TDF_ASTPENDING);
	ASSYM(TDF_NEEDRESCHED_FLAG, TDF_NEEDRESCHED);

	// Per-CPU record, %fs-relative in the kernel.
	ASSYM(PC_CURTHREAD, offsetof(struct pcpu, pc_curthread));
	ASSYM(PC_CURPCB, offsetof(struct pcpu, pc_curpcb));
	ASSYM(PC_FPCURTHREAD, offsetof(struct pcpu, pc_fpcurthread));
	ASSYM(PC_PRVSPACE, offsetof(struct pcpu, pc_prvspace));
	ASSYM(PC_COMMON_TSS, offsetof(struct pcpu, pc_common_tss));
	ASSYM(PC_COMMON_TSSD, offsetof(struct pcpu, pc_common_tssd));
	ASSYM(PCPU_TSS_GDT, offsetof(struct pcpu, pc_tss_gdt));
	ASSYM(PC_FSGS_GDT, offsetof(struct pcpu, pc_fsgs_gdt));
	ASSYM(PC_CURRENTLDT, offsetof(struct pcpu, pc_currentldt));
	ASSYM(PC_CURPMAP, offsetof(struct pcpu, pc_curpmap));
	ASSYM(PC_CPUID, offsetof(struct pcpu, pc_cpuid));
	ASSYM(PC_CPUMASK, offsetof(struct pcpu, pc_cpumask));

	// Selectors.
	ASSYM(KCSEL, GSEL(GCODE_SEL, SEL_KPL));
	// Selectors are values to load into segment registers: a descriptor table index together with
	// a privilege level, here the kernel's.
	ASSYM(KDSEL, GSEL(GDATA_SEL, SEL_KPL));
	ASSYM(KPSEL, GSEL(GPRIV_SEL, SEL_KPL));
	// The two privilege bits of a selector, for telling a user %cs from a kernel one.
	ASSYM(SEL_RPL_MASK, 3);

	// User memory.
	ASSYM(VM_MAXUSER_ADDRESS, VM_MAXUSER_ADDRESS);
	// The # operator takes the argument unexpanded, so the record keeps the name EFAULT while the
	// value becomes its number.
	ASSYM(EFAULT, EFAULT);
	ASSYM(ENAMETOOLONG, ENAMETOOLONG);
}
