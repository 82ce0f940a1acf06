/*
 * The context switch. cpu_switch saves the callee-saved registers of the
 * outgoing thread in its pcb and resumes the incoming one where its pcb
 * says; cpu_throw resumes a thread without saving the (dying) caller;
 * savectx stores the caller's context for dumps and debuggers.
 *
 * Both switch routines run with interrupts disabled inside sched_lock's
 * spin section. %cr3 is reloaded whenever the new thread's directory is
 * not the live one, the task register only when a private TSS is
 * involved.
 */

#include "assym.h"

#define PCPU(member) %fs:PC_##member

#define ENTRY(name)					\
	.p2align 4;					\
	.globl name;					\
	.type name, @function;				\
name:

#define END(name) .size name, . - name

	.weak	npxsave

	.text

/* cpu_switch(old, new) */
ENTRY(cpu_switch)
	movl	4(%esp), %ecx		/* old */
	movl	TD_PCB(%ecx), %edx
	movl	(%esp), %eax		/* the return address */
	movl	%eax, PCB_EIP(%edx)
	movl	%ebx, PCB_EBX(%edx)
	movl	%esp, PCB_ESP(%edx)
	movl	%ebp, PCB_EBP(%edx)
	movl	%esi, PCB_ESI(%edx)
	movl	%edi, PCB_EDI(%edx)
	xorl	%eax, %eax
	movw	%gs, %ax
	movl	%eax, PCB_GS(%edx)
	pushfl
	popl	PCB_PSL(%edx)

	movl	PCB_SWITCHOUT(%edx), %eax
	testl	%eax, %eax
	jz	1f
	call	*%eax
	movl	4(%esp), %ecx
	movl	TD_PCB(%ecx), %edx
1:
	testl	$PCB_DBREGS_FLAG, PCB_FLAGS(%edx)
	jz	2f
	movl	%dr7, %eax
	movl	%eax, PCB_DR7(%edx)
	andl	$0x0000fc00, %eax	/* breakpoints off while others run */
	movl	%eax, %dr7
	movl	%dr6, %eax
	movl	%eax, PCB_DR6(%edx)
	movl	%dr3, %eax
	movl	%eax, PCB_DR3(%edx)
	movl	%dr2, %eax
	movl	%eax, PCB_DR2(%edx)
	movl	%dr1, %eax
	movl	%eax, PCB_DR1(%edx)
	movl	%dr0, %eax
	movl	%eax, PCB_DR0(%edx)
2:
	/* Lazy FPU switching: save only the owner's state. */
	cmpl	PCPU(FPCURTHREAD), %ecx
	jne	3f
	movl	$npxsave, %eax
	testl	%eax, %eax
	jz	3f
	leal	PCB_SAVEFPU(%edx), %eax
	pushl	%eax
	call	npxsave
	addl	$4, %esp
	movl	$0, PCPU(FPCURTHREAD)
3:
	movl	8(%esp), %ecx		/* new */
	movl	TD_PCB(%ecx), %edx

	/*
	 * Threads of the live address space keep %cr3. Kernel-only threads
	 * go back to the kernel's directory too: code that edits the
	 * current directory through PTD_base must find the kernel's.
	 */
	movl	PCB_CR3(%edx), %eax
	movl	%cr3, %ebx
	cmpl	%eax, %ebx
	je	sw1
	movl	%eax, %cr3
	pushl	%edx
	pushl	%ecx
	call	cpu_switch_pmap
	popl	%ecx
	popl	%edx
	jmp	sw1
END(cpu_switch)

/* cpu_throw(old or null, new): never returns. */
ENTRY(cpu_throw)
	movl	4(%esp), %eax
	testl	%eax, %eax
	jz	1f
	movl	PCPU(CURPMAP), %ebx
	testl	%ebx, %ebx
	jz	1f
	movl	PCPU(CPUMASK), %eax
	notl	%eax
	andl	%eax, PM_ACTIVE(%ebx)
1:
	movl	8(%esp), %ecx		/* new */
	movl	TD_PCB(%ecx), %edx
	movl	PCB_CR3(%edx), %eax
	movl	%eax, %cr3
	pushl	%edx
	pushl	%ecx
	call	cpu_switch_pmap
	popl	%ecx
	popl	%edx
	/* fall into sw1 */

/* The common tail: %ecx = new thread, %edx = its pcb. */
sw1:
	/* Task state. */
	movl	PCB_EXT(%edx), %edi
	testl	%edi, %edi
	jz	4f
	movl	PCPU(CPUMASK), %eax
	orl	%eax, private_tss
	movl	%fs:PCPU_TSS_GDT, %ebx
	movl	PCB_EXT_TSSD(%edi), %eax
	movl	%eax, 0(%ebx)
	movl	PCB_EXT_TSSD+4(%edi), %eax
	andl	$~0x200, %eax		/* not busy, or ltr faults */
	movl	%eax, 4(%ebx)
	movl	$GPROC0_SEL_K, %esi
	ltr	%si
	jmp	5f
4:
	leal	-16(%edx), %eax		/* room for the vm86 segment registers */
	movl	%eax, PCPU(COMMON_TSS) + TSS_ESP0
	movl	PCPU(CPUID), %eax
	btrl	%eax, private_tss
	jnc	5f
	movl	%fs:PCPU_TSS_GDT, %ebx
	movl	PCPU(COMMON_TSSD), %eax
	movl	%eax, 0(%ebx)
	movl	PCPU(COMMON_TSSD) + 4, %eax
	andl	$~0x200, %eax
	movl	%eax, 4(%ebx)
	movl	$GPROC0_SEL_K, %esi
	ltr	%si
5:
	/* The user %fs and %gs descriptors into GDT slots 2 and 3. */
	movl	PCPU(FSGS_GDT), %edi
	movl	PCB_FSD(%edx), %eax
	movl	%eax, 0(%edi)
	movl	PCB_FSD+4(%edx), %eax
	movl	%eax, 4(%edi)
	movl	PCB_GSD(%edx), %eax
	movl	%eax, 8(%edi)
	movl	PCB_GSD+4(%edx), %eax
	movl	%eax, 12(%edi)

	/* The new thread's registers and stack. */
	movl	PCB_EBX(%edx), %ebx
	movl	PCB_ESP(%edx), %esp
	movl	PCB_EBP(%edx), %ebp
	movl	PCB_ESI(%edx), %esi
	movl	PCB_EDI(%edx), %edi
	movl	PCB_EIP(%edx), %eax
	movl	%eax, (%esp)
	pushl	PCB_PSL(%edx)
	popfl

	movl	%edx, PCPU(CURPCB)
	movl	%ecx, PCPU(CURTHREAD)

	/* The process's user LDT, or the default one. */
	movl	TD_PROC(%ecx), %eax
	cmpl	$0, P_MD(%eax)
	jne	61f
	movl	_default_ldt, %eax
	cmpl	PCPU(CURRENTLDT), %eax
	je	6f
	lldt	%ax
	movl	%eax, PCPU(CURRENTLDT)
	jmp	6f
61:
	addl	$P_MD, %eax
	pushl	%eax
	call	set_user_ldt
	addl	$4, %esp
6:
	/* A bad selector faults here; trap clears it and this is retried. */
	.globl	cpu_switch_load_gs
cpu_switch_load_gs:
	movl	PCPU(CURPCB), %edx
	movw	PCB_GS(%edx), %gs

	testl	$PCB_DBREGS_FLAG, PCB_FLAGS(%edx)
	jz	7f
	movl	PCB_DR6(%edx), %eax
	movl	%eax, %dr6
	movl	PCB_DR3(%edx), %eax
	movl	%eax, %dr3
	movl	PCB_DR2(%edx), %eax
	movl	%eax, %dr2
	movl	PCB_DR1(%edx), %eax
	movl	%eax, %dr1
	movl	PCB_DR0(%edx), %eax
	movl	%eax, %dr0
	movl	%dr7, %eax
	andl	$0x0000fc00, %eax
	movl	PCB_DR7(%edx), %ecx
	andl	$0xffff03ff, %ecx
	orl	%ecx, %eax
	movl	%eax, %dr7
7:
	ret
END(cpu_throw)

/* savectx(pcb): the caller's context, and the FPU owner's state. */
ENTRY(savectx)
	movl	4(%esp), %ecx
	movl	(%esp), %eax
	movl	%eax, PCB_EIP(%ecx)
	movl	%cr3, %eax
	movl	%eax, PCB_CR3(%ecx)
	movl	%ebx, PCB_EBX(%ecx)
	movl	%esp, PCB_ESP(%ecx)
	movl	%ebp, PCB_EBP(%ecx)
	movl	%esi, PCB_ESI(%ecx)
	movl	%edi, PCB_EDI(%ecx)
	xorl	%eax, %eax
	movw	%gs, %ax
	movl	%eax, PCB_GS(%ecx)
	pushfl
	popl	PCB_PSL(%ecx)

	pushfl
	cli
	movl	PCPU(FPCURTHREAD), %eax
	testl	%eax, %eax
	jz	1f
	movl	$npxsave, %edx
	testl	%edx, %edx
	jz	1f
	pushl	%ecx
	movl	TD_PCB(%eax), %eax
	leal	PCB_SAVEFPU(%eax), %eax
	pushl	%eax
	call	npxsave
	popl	%eax			/* the owner's save area */
	popl	%ecx
	pushl	%esi
	pushl	%edi
	movl	%eax, %esi
	leal	PCB_SAVEFPU(%ecx), %edi
	movl	$PCB_SAVEFPU_SIZE / 4, %ecx
	cld
	rep movsl
	popl	%edi
	popl	%esi
1:
	popfl
	ret
END(savectx)

	.section .note.GNU-stack, "", @progbits
