/*
 * User-memory access and low-level support.
 *
 * Every user-access routine stores its fault exit in the current pcb's
 * fault-recovery field before it touches user memory and clears it
 * afterwards. A kernel fault on user memory that cannot be resolved (a
 * page fault vm_fault cannot satisfy, a protection or segment fault) then
 * resumes at that exit instead of panicking (see trap.cc), and the
 * routine returns its failure value: EFAULT, or -1 for the single values.
 *
 * A user range is valid when it does not wrap around 4 GB and ends at or
 * below VM_MAXUSER_ADDRESS (0xbfc00000); a single value of n bytes must
 * start at or below VM_MAXUSER_ADDRESS - n.
 */

#include "assym.h"

#define PCPU(member) %fs:PC_##member

#define ENTRY(name)					\
	.p2align 4;					\
	.globl name;					\
	.type name, @function;				\
name:

#define ALIAS(alias, name)				\
	.globl alias;					\
	.type alias, @function;				\
	.set alias, name

/* Arm and disarm the fault exit; %reg is clobbered. */
#define SET_ONFAULT(label, reg)				\
	movl	PCPU(CURPCB), reg;			\
	movl	$label, PCB_ONFAULT(reg)
#define CLR_ONFAULT(reg)				\
	movl	PCPU(CURPCB), reg;			\
	movl	$0, PCB_ONFAULT(reg)

	.data
	.p2align 2
	.globl	copyin_vector, copyout_vector, bcopy_vector, bzero_vector
/* CPU identification may install other routines here. */
copyin_vector:	.long	generic_copyin
copyout_vector:	.long	generic_copyout
bcopy_vector:	.long	bcopy
bzero_vector:	.long	bzero

	.text

/* copyin(user source, kernel destination, length): 0 or EFAULT. */
ENTRY(copyin)
	jmp	*copyin_vector

/* copyout(kernel source, user destination, length): 0 or EFAULT. */
ENTRY(copyout)
	jmp	*copyout_vector

ENTRY(generic_copyin)
	SET_ONFAULT(copyin_fault, %eax)
	pushl	%esi
	pushl	%edi
	movl	12(%esp), %esi		/* user source */
	movl	16(%esp), %edi		/* kernel destination */
	movl	20(%esp), %ecx		/* length */
	movl	%esi, %edx
	addl	%ecx, %edx
	jc	copyin_fault		/* wraps around 4 GB */
	cmpl	$VM_MAXUSER_ADDRESS, %edx
	ja	copyin_fault		/* ends past the user limit */
	movl	%ecx, %edx
	shrl	$2, %ecx
	cld
	rep movsl
	movl	%edx, %ecx
	andl	$3, %ecx
	rep movsb
	popl	%edi
	popl	%esi
	CLR_ONFAULT(%edx)
	xorl	%eax, %eax
	ret
	.p2align 4
copyin_fault:
	popl	%edi
	popl	%esi
	CLR_ONFAULT(%edx)
	movl	$EFAULT, %eax
	ret
	.size	generic_copyin, . - generic_copyin

ENTRY(generic_copyout)
	SET_ONFAULT(copyout_fault, %eax)
	pushl	%esi
	pushl	%edi
	movl	12(%esp), %esi		/* kernel source */
	movl	16(%esp), %edi		/* user destination */
	movl	20(%esp), %ecx		/* length */
	testl	%ecx, %ecx
	jz	copyout_done		/* nothing to copy: success at once */
	movl	%edi, %edx
	addl	%ecx, %edx
	jc	copyout_fault
	cmpl	$VM_MAXUSER_ADDRESS, %edx
	ja	copyout_fault
	/*
	 * CR0.WP is set, so a write to a read-only user page
	 * faults here too and copy-on-write is honoured.
	 */
	movl	%ecx, %edx
	shrl	$2, %ecx
	cld
	rep movsl
	movl	%edx, %ecx
	andl	$3, %ecx
	rep movsb
copyout_done:
	popl	%edi
	popl	%esi
	CLR_ONFAULT(%edx)
	xorl	%eax, %eax
	ret
	.p2align 4
copyout_fault:
	popl	%edi
	popl	%esi
	CLR_ONFAULT(%edx)
	movl	$EFAULT, %eax
	ret
	.size	generic_copyout, . - generic_copyout

/*
 * copyinstr(user source, kernel destination, maximum, optional out count):
 * copies up to the maximum bytes, stopping after the NUL, which is copied.
 * 0 when the NUL was copied; when the maximum went without one, EFAULT if
 * the source reached the user limit, else ENAMETOOLONG; EFAULT on a fault.
 * The count stored is the bytes copied, the NUL included.
 */
ENTRY(copyinstr)
	pushl	%esi
	pushl	%edi
	SET_ONFAULT(copyinstr_fault, %ecx)
	movl	12(%esp), %esi		/* user source */
	movl	16(%esp), %edi		/* kernel destination */
	movl	20(%esp), %edx		/* maximum */
	movl	$VM_MAXUSER_ADDRESS, %eax
	subl	%esi, %eax
	jbe	copyinstr_fault		/* at or above the limit: no room */
	cmpl	%edx, %eax
	jae	1f
	movl	%eax, %edx		/* room < maximum: maximum = room */
	movl	%eax, 20(%esp)
1:
	incl	%edx
	cld
2:
	decl	%edx
	jz	3f
	lodsb
	stosb
	orb	%al, %al
	jnz	2b
	/* The NUL was copied. */
	decl	%edx
	xorl	%eax, %eax
	jmp	copyinstr_done
3:
	/* The maximum went without a NUL. */
	cmpl	$VM_MAXUSER_ADDRESS, %esi
	jae	copyinstr_fault
	movl	$ENAMETOOLONG, %eax
	jmp	copyinstr_done
	.p2align 4
copyinstr_fault:
	movl	$EFAULT, %eax
copyinstr_done:
	CLR_ONFAULT(%ecx)
	/* Copied = maximum - bytes left (%edx counts one ahead of a fault). */
	movl	20(%esp), %ecx
	subl	%edx, %ecx
	movl	24(%esp), %edx
	testl	%edx, %edx
	jz	4f
	movl	%ecx, (%edx)
4:
	popl	%edi
	popl	%esi
	ret
	.size	copyinstr, . - copyinstr

/*
 * copystr(kernel source, kernel destination, maximum, optional out count):
 * as copyinstr without range checks or recovery; 0 or ENAMETOOLONG.
 */
ENTRY(copystr)
	pushl	%esi
	pushl	%edi
	movl	12(%esp), %esi
	movl	16(%esp), %edi
	movl	20(%esp), %edx
	incl	%edx
	cld
1:
	decl	%edx
	jz	2f
	lodsb
	stosb
	orb	%al, %al
	jnz	1b
	decl	%edx
	xorl	%eax, %eax
	jmp	3f
2:
	movl	$ENAMETOOLONG, %eax
3:
	movl	20(%esp), %ecx
	subl	%edx, %ecx
	movl	24(%esp), %edx
	testl	%edx, %edx
	jz	4f
	movl	%ecx, (%edx)
4:
	popl	%edi
	popl	%esi
	ret
	.size	copystr, . - copystr

/*
 * Single values: fetches return the value (zero-extended) or -1, stores 0
 * or -1. A fetched -1 cannot be told from a failure.
 */
ENTRY(fuword)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 4, %edx
	ja	fusufault
	movl	(%edx), %eax
	movl	$0, PCB_ONFAULT(%ecx)
	ret
	.size	fuword, . - fuword
ALIAS(fuword32, fuword)

ENTRY(fuword16)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 2, %edx
	ja	fusufault
	movzwl	(%edx), %eax
	movl	$0, PCB_ONFAULT(%ecx)
	ret
	.size	fuword16, . - fuword16

ENTRY(fubyte)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 1, %edx
	ja	fusufault
	movzbl	(%edx), %eax
	movl	$0, PCB_ONFAULT(%ecx)
	ret
	.size	fubyte, . - fubyte

ENTRY(suword)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 4, %edx
	ja	fusufault
	movl	8(%esp), %eax
	movl	%eax, (%edx)
	xorl	%eax, %eax
	movl	%eax, PCB_ONFAULT(%ecx)
	ret
	.size	suword, . - suword
ALIAS(suword32, suword)

ENTRY(suword16)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 2, %edx
	ja	fusufault
	movw	8(%esp), %ax
	movw	%ax, (%edx)
	xorl	%eax, %eax
	movl	%eax, PCB_ONFAULT(%ecx)
	ret
	.size	suword16, . - suword16

ENTRY(subyte)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 1, %edx
	ja	fusufault
	movb	8(%esp), %al
	movb	%al, (%edx)
	xorl	%eax, %eax
	movl	%eax, PCB_ONFAULT(%ecx)
	ret
	.size	subyte, . - subyte

/*
 * casuptr(user address, old, new): one compare-exchange (not bus-locked:
 * one processor). Returns the word found, equal to old when new was
 * stored, or -1 on a bad address or a fault.
 */
ENTRY(casuptr)
	SET_ONFAULT(fusufault, %ecx)
	movl	4(%esp), %edx
	cmpl	$VM_MAXUSER_ADDRESS - 4, %edx
	ja	fusufault
	movl	8(%esp), %eax		/* old */
	movl	12(%esp), %ecx		/* new */
	cmpxchgl %ecx, (%edx)		/* %eax = the word found */
	CLR_ONFAULT(%ecx)
	ret
	.size	casuptr, . - casuptr

	.p2align 4
fusufault:
	CLR_ONFAULT(%ecx)
	movl	$-1, %eax
	ret

/* Access at interrupt time is not supported. */
ENTRY(fuswintr)
	movl	$-1, %eax
	ret
	.size	fuswintr, . - fuswintr
ALIAS(suswintr, fuswintr)

/*
 * Kernel jump buffer: %ebx, %esp, %ebp, %esi, %edi, return %eip.
 * setjmp returns 0; longjmp returns 1 from the matching setjmp.
 */
ENTRY(setjmp)
	movl	4(%esp), %eax
	movl	%ebx, 0(%eax)
	movl	%esp, 4(%eax)
	movl	%ebp, 8(%eax)
	movl	%esi, 12(%eax)
	movl	%edi, 16(%eax)
	movl	(%esp), %edx
	movl	%edx, 20(%eax)
	xorl	%eax, %eax
	ret
	.size	setjmp, . - setjmp

ENTRY(longjmp)
	movl	4(%esp), %eax
	movl	0(%eax), %ebx
	movl	4(%eax), %esp
	movl	8(%eax), %ebp
	movl	12(%eax), %esi
	movl	16(%eax), %edi
	movl	20(%eax), %edx
	movl	%edx, (%esp)
	movl	$1, %eax
	ret
	.size	longjmp, . - longjmp

/* The caller's frame pointer, for stack traces. */
ENTRY(get_current_fp)
	movl	%ebp, %eax
	ret
	.size	get_current_fp, . - get_current_fp

/* DR7 first, disabling every breakpoint, then DR0-DR3 and DR6. */
ENTRY(reset_dbregs)
	xorl	%eax, %eax
	movl	%eax, %dr7
	movl	%eax, %dr0
	movl	%eax, %dr1
	movl	%eax, %dr2
	movl	%eax, %dr3
	movl	%eax, %dr6
	ret
	.size	reset_dbregs, . - reset_dbregs

/*
 * i686_pagezero(page): zero one page without dirtying a page that is
 * already zero: find the first non-zero word and zero from there to the
 * end of the page; with none, write nothing.
 */
ENTRY(i686_pagezero)
	pushl	%edi
	movl	8(%esp), %edi
	movl	$1024, %ecx
	xorl	%eax, %eax
	cld
	repe scasl
	jz	1f			/* every word was zero */
	subl	$4, %edi		/* back to the first non-zero word */
	incl	%ecx			/* words from it to the end */
	rep stosl
1:
	popl	%edi
	ret
	.size	i686_pagezero, . - i686_pagezero

/*
 * Out-of-line atomic operations for modules: one read-modify-write
 * instruction each, without the bus lock (one processor; an instruction
 * cannot be interrupted halfway). (address, value) arguments.
 */
#define ATOMIC_RMW(name, insn, reg, prep)		\
ENTRY(name)						\
	movl	4(%esp), %edx;				\
	movl	8(%esp), %eax;				\
	prep;						\
	insn	reg, (%edx);				\
	ret;						\
	.size	name, . - name

ATOMIC_RMW(atomic_set_char, orb, %al, )
ATOMIC_RMW(atomic_set_short, orw, %ax, )
ATOMIC_RMW(atomic_set_int, orl, %eax, )
ALIAS(atomic_set_long, atomic_set_int)
ATOMIC_RMW(atomic_clear_char, andb, %al, notl %eax)
ATOMIC_RMW(atomic_clear_short, andw, %ax, notl %eax)
ATOMIC_RMW(atomic_clear_int, andl, %eax, notl %eax)
ALIAS(atomic_clear_long, atomic_clear_int)
ATOMIC_RMW(atomic_add_char, addb, %al, )
ATOMIC_RMW(atomic_add_short, addw, %ax, )
ATOMIC_RMW(atomic_add_int, addl, %eax, )
ALIAS(atomic_add_long, atomic_add_int)
ATOMIC_RMW(atomic_subtract_char, subb, %al, )
ATOMIC_RMW(atomic_subtract_short, subw, %ax, )
ATOMIC_RMW(atomic_subtract_int, subl, %eax, )
ALIAS(atomic_subtract_long, atomic_subtract_int)

/* Loads with acquire and stores with release are plain accesses here. */
ENTRY(atomic_load_acq_char)
	movl	4(%esp), %edx
	movzbl	(%edx), %eax
	ret
	.size	atomic_load_acq_char, . - atomic_load_acq_char
ENTRY(atomic_load_acq_short)
	movl	4(%esp), %edx
	movzwl	(%edx), %eax
	ret
	.size	atomic_load_acq_short, . - atomic_load_acq_short
ENTRY(atomic_load_acq_int)
	movl	4(%esp), %edx
	movl	(%edx), %eax
	ret
	.size	atomic_load_acq_int, . - atomic_load_acq_int
ALIAS(atomic_load_acq_long, atomic_load_acq_int)

ENTRY(atomic_store_rel_char)
	movl	4(%esp), %edx
	movb	8(%esp), %al
	movb	%al, (%edx)
	ret
	.size	atomic_store_rel_char, . - atomic_store_rel_char
ENTRY(atomic_store_rel_short)
	movl	4(%esp), %edx
	movw	8(%esp), %ax
	movw	%ax, (%edx)
	ret
	.size	atomic_store_rel_short, . - atomic_store_rel_short
ENTRY(atomic_store_rel_int)
	movl	4(%esp), %edx
	movl	8(%esp), %eax
	movl	%eax, (%edx)
	ret
	.size	atomic_store_rel_int, . - atomic_store_rel_int
ALIAS(atomic_store_rel_long, atomic_store_rel_int)

/* atomic_cmpset_int(address, expected, new): 1 when stored, else 0. */
ENTRY(atomic_cmpset_int)
	movl	4(%esp), %edx
	movl	8(%esp), %eax
	movl	12(%esp), %ecx
	cmpxchgl %ecx, (%edx)
	sete	%al
	movzbl	%al, %eax
	ret
	.size	atomic_cmpset_int, . - atomic_cmpset_int

/* atomic_fetchadd_int(address, value): the old value. */
ENTRY(atomic_fetchadd_int)
	movl	4(%esp), %edx
	movl	8(%esp), %eax
	xaddl	%eax, (%edx)
	ret
	.size	atomic_fetchadd_int, . - atomic_fetchadd_int

	.section .note.GNU-stack, "", @progbits
