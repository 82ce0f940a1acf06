/*
 * Calls into protected-mode BIOS code. bios32 far-calls a 32-bit entry
 * through bioscall_vector with six registers loaded from and stored back
 * to a register record; bios16_call runs a 16-bit entry on the small stack
 * bios16 prepared at virtual address 0, from a code segment based at the
 * page of bios16_jmp so that the BIOS's 16-bit far return comes back here.
 * The selectors are fixed GDT slots (checked against segments.h in bios.cc).
 */

#define KCSEL 0x20		/* kernel code */
#define KDSEL 0x28		/* kernel data */
#define KPSEL 0x08		/* per-CPU data */
#define BIOSCODE32SEL 0x68	/* the page of bios16_jmp, 32-bit */

	.data
	.p2align 2
	.globl	bioscall_vector
bioscall_vector:
	.long	0		/* offset */
	.word	0		/* selector */
	.p2align 2
bioscall_frame:	.long	0
bioscall_stack:	.long	0
bioscall_regs:	.long	0
bioscall_ret16:	.word	0

	.text
/* int bios32(struct bios_regs *regs, u_int offset, uint16_t selector) */
	.p2align 4
	.globl	bios32
	.type	bios32, @function
bios32:
	pushl	%ebp
	movl	16(%esp), %ebp
	movw	%bp, bioscall_vector+4
	movl	12(%esp), %ebp
	movl	%ebp, bioscall_vector
	movl	8(%esp), %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	0(%ebp), %eax
	movl	4(%ebp), %ebx
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	movl	16(%ebp), %esi
	movl	20(%ebp), %edi
	pushl	%ebp
	lcall	*bioscall_vector
	popl	%ebp
	movl	%eax, 0(%ebp)
	movl	%ebx, 4(%ebp)
	movl	%ecx, 8(%ebp)
	movl	%edx, 12(%ebp)
	movl	%esi, 16(%ebp)
	movl	%edi, 20(%ebp)
	movl	$0, %eax	/* the carry flag is the result */
	jnc	1f
	incl	%eax
1:
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	bios32, . - bios32

/* int bios16_call(struct bios_regs *regs, char *stack) */
	.p2align 4
	.globl	bios16_call
	.type	bios16_call, @function
bios16_call:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushfl
	cli
	movl	8(%ebp), %eax
	movl	%eax, bioscall_regs
	movl	%ebp, bioscall_frame
	movl	%esp, bioscall_stack
	leal	bios16_jmp, %eax
	andl	$0xfff, %eax		/* offset of bios16_jmp in its page */
	leal	(bios16_ret - bios16_jmp)(%eax), %ecx
	movw	%cx, bioscall_ret16
	movl	12(%ebp), %esp		/* the 16-bit stack */
	pushl	$BIOSCODE32SEL
	pushl	%eax
	lret

/* From here on the code segment is based at this page. */
	.globl	bios16_jmp
bios16_jmp:
	movl	bioscall_regs, %ebp
	movl	0(%ebp), %eax
	movl	4(%ebp), %ebx
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	movl	16(%ebp), %esi
	movl	20(%ebp), %edi
	pushw	$BIOSCODE32SEL		/* a 16-bit far return frame */
	pushw	bioscall_ret16
	pushw	bioscall_vector+4	/* and the entry, taken by lretw */
	pushw	bioscall_vector
	lretw
bios16_ret:
	pushfl				/* the BIOS's carry flag */
	pushl	%eax
	movl	$KDSEL, %eax		/* the BIOS may have loaded its own */
	movl	%eax, %ds
	movl	%eax, %es
	movl	$KPSEL, %eax
	movl	%eax, %fs
	movl	bioscall_regs, %eax
	movl	%ebx, 4(%eax)
	movl	%ecx, 8(%eax)
	movl	%edx, 12(%eax)
	movl	%esi, 16(%eax)
	movl	%edi, 20(%eax)
	popl	%ebx
	movl	%ebx, 0(%eax)
	popl	%ecx
	andl	$1, %ecx
	movl	bioscall_stack, %esp
	movl	bioscall_frame, %ebp
	pushl	$KCSEL
	pushl	$bios16_back
	lret
bios16_back:
	movl	%ecx, %eax
	popfl
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	bios16_call, . - bios16_call

	.section .note.GNU-stack, "", @progbits
