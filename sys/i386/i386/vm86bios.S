/*
 * The low half of the kernel's vm86 BIOS calls.
 *
 * vm86_bioscall(frame) copies the caller's vm86 frame onto the vm86 stack,
 * makes the vm86 PCB current, loads the vm86 task state (its ring-0 stack
 * and all-open I/O bitmap), installs the vm86 page table as directory
 * entry 0 and enters vm86 mode through doreti. The BIOS call ends when the
 * stub's hlt traps: vm86_trap calls vm86_biosret(frame), which copies the
 * frame back, undoes every switch and returns the frame's trap number
 * from vm86_bioscall. The vm86 PCB serves as the scratch area; the offsets
 * are checked against the C layouts in vm86.cc.
 */

#include "i386/include/pmap_consts.h"
#include "i386/include/vm86.h"

#define SCR_NEWPTD	VM86_PCB_SCR_NEWPTD
#define SCR_VMFRAME	VM86_PCB_SCR_VMFRAME
#define SCR_STACK	VM86_PCB_SCR_STACK
#define SCR_PGTABLE	VM86_PCB_SCR_PGTABLE
#define SCR_ARGFRAME	VM86_PCB_SCR_ARGFRAME
#define SCR_TSS0	VM86_PCB_TSS0
#define SCR_TSS1	VM86_PCB_TSS1

	.text
	.p2align 4
	.globl	vm86_bioscall
	.type	vm86_bioscall, @function
vm86_bioscall:
	movl	vm86pcb, %edx			/* scratch area */
	movl	4(%esp), %eax
	movl	%eax, SCR_ARGFRAME(%edx)	/* the caller's frame */
	pushl	%ebx
	pushl	%ebp
	pushl	%esi
	pushl	%edi
	pushl	%gs
	/*
	 * The caller's interrupt state comes back at vm86_biosret (vm86 mode
	 * runs with interrupts on). vm86_call has already saved the FPU
	 * owner's state, so no thread owns the FPU here.
	 */
	pushfl
	cli

	movl	SCR_VMFRAME(%edx), %ebx		/* the frame on the vm86 stack */
	movl	%ebx, %edi
	movl	SCR_ARGFRAME(%edx), %esi
	movl	$VM86_FRAMESIZE / 4, %ecx
	cld
	rep movsl

	movl	%fs:PC_CURPCB, %eax
	pushl	%eax				/* the caller's PCB */
	movl	%edx, %fs:PC_CURPCB		/* the vm86 PCB is current */

	movl	%fs:PC_TSS_GDT, %ebx		/* GDT slot of the task state */
	movl	0(%ebx), %eax
	movl	%eax, SCR_TSS0(%edx)		/* save its descriptor ... */
	movl	4(%ebx), %eax
	andl	$~0x200, %eax			/* ... as available, not busy */
	movl	%eax, SCR_TSS1(%edx)
	movl	VM86_PCB_EXT(%edx), %edi	/* the vm86 TSS descriptor */
	movl	0(%edi), %eax
	movl	%eax, 0(%ebx)
	movl	4(%edi), %eax
	movl	%eax, 4(%ebx)
	movl	$VM86_TSS_SEL, %esi
	ltr	%si

	movl	%cr3, %eax
	pushl	%eax				/* the caller's address space */
	movl	IdlePTD, %ecx
	movl	%ecx, %ebx
	addl	$KERNBASE, %ebx			/* the boot directory */
	movl	0(%ebx), %eax
	pushl	%eax				/* its entry 0 */
	pushl	%ebx				/* and where it lives */
	movl	%esp, SCR_STACK(%edx)

	movl	SCR_NEWPTD(%edx), %eax
	movl	%eax, 0(%ebx)			/* the vm86 page table at 0 */
	movl	%ecx, %cr3

	movl	SCR_VMFRAME(%edx), %esp		/* onto the vm86 stack */
	pushl	%esp
	call	vm86_prepcall
	addl	$4, %esp
	movl	$1, in_vm86call
	jmp	doreti				/* into vm86 mode */
	.size	vm86_bioscall, . - vm86_bioscall

	.p2align 4
	.globl	vm86_biosret
	.type	vm86_biosret, @function
vm86_biosret:
	movl	vm86pcb, %edx
	movl	4(%esp), %esi			/* the frame at the trap */
	movl	SCR_ARGFRAME(%edx), %edi	/* back into the caller's */
	movl	$VM86_FRAMESIZE / 4, %ecx
	cld
	rep movsl

	movl	SCR_STACK(%edx), %esp		/* the caller's stack */
	popl	%ebx
	popl	%eax
	movl	%eax, 0(%ebx)			/* directory entry 0 */
	popl	%eax
	movl	%eax, %cr3			/* address space */
	movl	$0, in_vm86call

	movl	%fs:PC_TSS_GDT, %ebx
	movl	SCR_TSS0(%edx), %eax
	movl	%eax, 0(%ebx)			/* the task-state descriptor */
	movl	SCR_TSS1(%edx), %eax
	movl	%eax, 4(%ebx)
	movl	$VM86_TSS_SEL, %esi
	ltr	%si

	popl	%eax
	movl	%eax, %fs:PC_CURPCB		/* the caller's PCB */
	movl	SCR_ARGFRAME(%edx), %edx
	movl	VMF_TRAPNO(%edx), %eax		/* the result */
	popfl
	popl	%gs
	popl	%edi
	popl	%esi
	popl	%ebp
	popl	%ebx
	ret
	.size	vm86_biosret, . - vm86_biosret

	.section .note.GNU-stack, "", @progbits
