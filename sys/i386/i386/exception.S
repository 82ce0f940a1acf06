/*
 * Entry stubs: the first and last instructions of every
 * exception and system call. Each stub completes the trap frame of
 * (frame.h) that the processor began (error code, trap number, general
 * registers, %ds, %es, %fs), switches to the kernel's data segments, calls
 * one C handler with the frame's address and leaves through doreti, which
 * runs pending asynchronous traps on the way back to user mode and turns
 * faults of the return path itself into ordinary user traps.
 *
 * The local-APIC stubs (Xapic_isr*, Xtimerint, Xspuriousint) live with
 * their controller; the vm86 BIOS-call entry (vm86_bioscall, vm86_biosret) with the vm86 code.
 */

#include "assym.h"
#include "i386/include/psl.h"
#include "i386/include/trap.h"

#define PCPU(member) %fs:PC_##member

#define IDTVEC(name)					\
	.p2align 4;					\
	.globl X##name;					\
	.type X##name, @function;			\
X##name:

/* Push the trap number and join the common save sequence. */
#define TRAP(a)						\
	pushl	$(a);					\
	jmp	alltraps

/* Kernel data segments: %ds and %es flat, %fs the per-CPU segment. */
#define SET_KERNEL_SREGS				\
	movl	$KDSEL, %eax;				\
	movl	%eax, %ds;				\
	movl	%eax, %es;				\
	movl	$KPSEL, %eax;				\
	movl	%eax, %fs

/*
 * Unwind rules for the stretch of a stub where its trap frame is complete,
 * so that gdb's backtraces go from the C handler through the stub to what
 * the trap interrupted. The CFA is the end of the frame's kernel part
 * (&tf_esp), which is where the interrupted kernel stack went on; below it
 * the frame holds the interrupted registers. A frame from user or vm86
 * mode unwinds to its %eip with %ebp 0, which gdb takes for the outermost
 * frame: the user stack is not the kernel's to walk. "pushed" is what the
 * stub has pushed below the frame at the instruction that follows.
 */
	.cfi_sections .debug_frame
#if TF_ESP - TF_CS != 8 || TF_ESP - TF_EFLAGS != 4 || TF_ESP - TF_EBP != 44
#error the %ebp rule below spells the frame's offsets out
#endif
#if PSL_VM != 0x20000
#error the %ebp rule below spells PSL_VM out
#endif
#define FRAME_CFI(pushed)					\
	.cfi_startproc simple;					\
	.cfi_def_cfa %esp, TF_ESP + (pushed);			\
	.cfi_offset %eax, TF_EAX - TF_ESP;			\
	.cfi_offset %ecx, TF_ECX - TF_ESP;			\
	.cfi_offset %edx, TF_EDX - TF_ESP;			\
	.cfi_offset %ebx, TF_EBX - TF_ESP;			\
	.cfi_offset %esi, TF_ESI - TF_ESP;			\
	.cfi_offset %edi, TF_EDI - TF_ESP;			\
	.cfi_offset 8, TF_EIP - TF_ESP;				\
	.cfi_offset 9, TF_EFLAGS - TF_ESP;			\
	/* %ebp := (tf_cs & 3 || tf_eflags & PSL_VM) ? 0 : tf_ebp:	\
	   DW_CFA_val_expression, register 5, 29 bytes, CFA pushed:	\
	   dup lit8 minus deref lit3 and, over lit4 minus deref	\
	   const4u PSL_VM and or, bra +7, const1u 44 minus deref	\
	   skip +2, drop lit0 */					\
	.cfi_escape 0x16, 0x05, 0x1d,				\
		0x12, 0x38, 0x1c, 0x06, 0x33, 0x1a,		\
		0x14, 0x34, 0x1c, 0x06,				\
		0x0c, 0x00, 0x00, 0x02, 0x00, 0x1a, 0x21,	\
		0x28, 0x07, 0x00,				\
		0x08, 0x2c, 0x1c, 0x06, 0x2f, 0x02, 0x00,	\
		0x13, 0x30

	.text

/*
 * The 19 exception stubs of the vector table init386 installs. The processor
 * pushes an error code for vectors 8, 10-14 and 17; the others push 0 for
 * it. Xrsvd fills every vector no other stub claims.
 */
IDTVEC(div)
	pushl	$0
	TRAP(T_DIVIDE)
IDTVEC(dbg)
	pushl	$0
	TRAP(T_TRCTRAP)
IDTVEC(nmi)
	pushl	$0
	TRAP(T_NMI)
IDTVEC(bpt)
	pushl	$0
	TRAP(T_BPTFLT)
IDTVEC(ofl)
	pushl	$0
	TRAP(T_OFLOW)
IDTVEC(bnd)
	pushl	$0
	TRAP(T_BOUND)
IDTVEC(ill)
	pushl	$0
	TRAP(T_PRIVINFLT)
IDTVEC(dna)
	pushl	$0
	TRAP(T_DNA)
IDTVEC(fpusegm)
	pushl	$0
	TRAP(T_FPOPFLT)
IDTVEC(tss)
	TRAP(T_TSSFLT)
IDTVEC(missing)
	TRAP(T_SEGNPFLT)
IDTVEC(stk)
	TRAP(T_STKFLT)
IDTVEC(prot)
	TRAP(T_PROTFLT)
IDTVEC(page)
	TRAP(T_PAGEFLT)
IDTVEC(mchk)
	pushl	$0
	TRAP(T_MCHK)
IDTVEC(rsvd)
	pushl	$0
	TRAP(T_RESERVED)
IDTVEC(fpu)
	pushl	$0
	TRAP(T_ARITHTRAP)
IDTVEC(align)
	TRAP(T_ALIGNFLT)
IDTVEC(xmm)
	pushl	$0
	TRAP(T_XMMFLT)

/*
 * The shared save sequence: general registers in push-all order, then
 * %ds, %es, %fs. alltraps_with_regs_pushed is entered directly by the
 * doreti fault labels, which rebuild the frame themselves.
 */
	.p2align 4
	.globl	alltraps, alltraps_with_regs_pushed, calltrap
	.type	alltraps, @function
alltraps:
	pushal
	pushl	%ds
	pushl	%es
	pushl	%fs
alltraps_with_regs_pushed:
	SET_KERNEL_SREGS
	cld
calltrap:
	FRAME_CFI(0)
	pushl	%esp			/* the frame */
	.cfi_adjust_cfa_offset 4
	call	trap
	addl	$4, %esp
	.cfi_adjust_cfa_offset -4
	jmp	doreti
	.cfi_endproc
	.size	alltraps, . - alltraps

/*
 * System call through the far call of the LDT call gate (slots 0, 4, 16).
 * The gate left %eip, %cs, one copied parameter word, the user %esp and
 * %ss; the first two instructions move EFLAGS into the parameter word's
 * slot so the frame looks like an interrupt frame (trap recognises a
 * trace trap at Xlcall_syscall and Xlcall_syscall + 1: pushfl is one
 * byte). The error code is the instruction's length, 7.
 *
 * Both system-call stubs store 0 in the trap-number slot rather than leave
 * it as the stack held it: a stale 19 there (the last user-mode entry on
 * this stack was an NMI) would make doreti skip the asynchronous traps on
 * the call's way back to user mode.
 */
IDTVEC(lcall_syscall)
	pushfl
	popl	8(%esp)			/* EFLAGS over the parameter word */
	pushl	$7			/* tf_err: length of lcall $7,$0 */
	pushl	$0			/* tf_trapno */
	pushal
	pushl	%ds
	pushl	%es
	pushl	%fs
	SET_KERNEL_SREGS
	cld
	FRAME_CFI(0)
	pushl	%esp
	.cfi_adjust_cfa_offset 4
	call	syscall
	addl	$4, %esp
	.cfi_adjust_cfa_offset -4
	jmp	doreti
	.cfi_endproc
	.size	Xlcall_syscall, . - Xlcall_syscall

/* System call through vector 0x80 (trap gate, DPL 3). */
IDTVEC(int0x80_syscall)
	pushl	$2			/* tf_err: length of int $0x80 */
	pushl	$0			/* tf_trapno */
	pushal
	pushl	%ds
	pushl	%es
	pushl	%fs
	SET_KERNEL_SREGS
	cld
	FRAME_CFI(0)
	pushl	%esp
	.cfi_adjust_cfa_offset 4
	call	syscall
	addl	$4, %esp
	.cfi_adjust_cfa_offset -4
	jmp	doreti
	.cfi_endproc
	.size	Xint0x80_syscall, . - Xint0x80_syscall

/*
 * The sixteen 8259A inputs (interrupt gates, so interrupts stay off until
 * a handler enables them): error code and trap number 0, then the common
 * save sequence; atpic_handle_intr(line, frame).
 */
#define INTR(irq_num)					\
IDTVEC(atpic_intr##irq_num)				\
	pushl	$0;					\
	pushl	$0;					\
	pushal;						\
	pushl	%ds;					\
	pushl	%es;					\
	pushl	%fs;					\
	SET_KERNEL_SREGS;				\
	cld;						\
	FRAME_CFI(0);					\
	pushl	%esp;		/* the frame */		\
	pushl	$irq_num;				\
	.cfi_adjust_cfa_offset 8;			\
	call	atpic_handle_intr;			\
	addl	$8, %esp;				\
	.cfi_adjust_cfa_offset -8;			\
	jmp	doreti;					\
	.cfi_endproc;					\
	.size	Xatpic_intr##irq_num, . - Xatpic_intr##irq_num

	INTR(0)
	INTR(1)
	INTR(2)
	INTR(3)
	INTR(4)
	INTR(5)
	INTR(6)
	INTR(7)
	INTR(8)
	INTR(9)
	INTR(10)
	INTR(11)
	INTR(12)
	INTR(13)
	INTR(14)
	INTR(15)

/*
 * First return of a new thread: cpu_switch resumes here with
 * the function in %esi and its argument in %ebx, the new thread's frame
 * at the stack pointer. fork_exit comes with processes; no
 * thread can be created before it exists.
 */
	.weak	fork_exit
	.p2align 4
	.globl	fork_trampoline
	.type	fork_trampoline, @function
fork_trampoline:
	FRAME_CFI(0)
	.cfi_undefined 8		/* the first frame of the thread */
	pushl	%esp			/* the frame */
	pushl	%ebx			/* argument */
	pushl	%esi			/* function */
	.cfi_adjust_cfa_offset 12
	call	fork_exit
	addl	$12, %esp
	.cfi_adjust_cfa_offset -12
	jmp	doreti
	.cfi_endproc
	.size	fork_trampoline, . - fork_trampoline

/*
 * The common exit, entered by jump with the stack pointer at a complete
 * frame. The asynchronous-trap test runs with interrupts disabled and the
 * register restore follows with them still disabled, so that a wake-up
 * posted after the test is seen by the next entry's doreti.
 */
	.p2align 4
	.globl	doreti, doreti_exit
	.type	doreti, @function
doreti:
	FRAME_CFI(0)
	/* No asynchronous trap on the way out of an NMI. */
	cmpl	$T_NMI, TF_TRAPNO(%esp)
	je	doreti_exit
	/* PSL_VM first: in vm86 mode the segment registers carry no RPL. */
	testl	$PSL_VM, TF_EFLAGS(%esp)
	jz	doreti_notvm86
	movl	PCPU(CURPCB), %ecx
	testl	$PCB_VM86CALL_FLAG, PCB_FLAGS(%ecx)
	jz	doreti_ast		/* a user vm86 program */
	jmp	doreti_exit		/* a kernel BIOS call */
doreti_notvm86:
	testb	$SEL_RPL_MASK, TF_CS(%esp)
	jz	doreti_exit		/* back to the kernel */
doreti_ast:
	cli
	movl	PCPU(CURTHREAD), %eax
	testl	$(TDF_ASTPENDING_FLAG | TDF_NEEDRESCHED_FLAG), TD_FLAGS(%eax)
	jz	doreti_exit
	sti
	pushl	%esp			/* the frame */
	.cfi_adjust_cfa_offset 4
	call	ast
	addl	$4, %esp
	.cfi_adjust_cfa_offset -4
	jmp	doreti_ast

doreti_exit:
	.globl	doreti_popl_fs
doreti_popl_fs:
	.cfi_endproc
	popl	%fs
	.globl	doreti_popl_es
doreti_popl_es:
	popl	%es
	.globl	doreti_popl_ds
doreti_popl_ds:
	popl	%ds
	popal
	addl	$8, %esp		/* trap number and error code */
	.globl	doreti_iret
doreti_iret:
	iret

/*
 * Faults on the way out. When a segment pop or the final iret faults (a
 * bad user selector or user frame), trap moves the faulting %eip to the
 * matching label below. Each label rebuilds exactly what had already been
 * popped, so the frame is again the one the thread tried to return to,
 * and delivers it as a general-protection trap from user mode.
 */
	.p2align 4
	.globl	doreti_iret_fault
doreti_iret_fault:
	subl	$8, %esp		/* trap number and error code */
	pushal
	pushl	%ds
	.globl	doreti_popl_ds_fault
doreti_popl_ds_fault:
	pushl	%es
	.globl	doreti_popl_es_fault
doreti_popl_es_fault:
	pushl	%fs
	.globl	doreti_popl_fs_fault
doreti_popl_fs_fault:
	movl	$0, TF_ERR(%esp)
	movl	$T_PROTFLT, TF_TRAPNO(%esp)
	jmp	alltraps_with_regs_pushed
	.size	doreti, . - doreti

	.section .note.GNU-stack, "", @progbits
