/*
 * First code of the kernel. The loader enters btext with paging off at
 * the physical load address, so until paging is on every data reference
 * goes through R(), the physical address of a kernel symbol.
 */

#include "i386/include/pmap_consts.h"

#define R(x) ((x) - KERNBASE)

/* Boot arguments, relative to btext's frame pointer. */
#define BA_RET 4
#define BA_HOWTO 8
#define BA_BOOTDEV 12
#define BA_FIFTH 24
#define BA_BOOTINFO 28

/* Boot information record offsets. */
#define BI_VERSION 0
#define BI_KERNELNAME 4
#define BI_SIZE 48
#define BI_EXTMEM 60
#define BI_SYMTAB 64
#define BI_ESYMTAB 68
#define BI_KERNEND 72

	.section .data.locore, "aw"
	.p2align 12
	.globl tmpstk, bootinfo
tmpstk:
	.space 8192			/* temporary stack, grows down from bootinfo */
bootinfo:
	.space BOOTINFO_MAXSIZE

	.data
	.p2align 2
	.globl boothowto, bootdev, cpu, cpu_high, cpu_id, cpu_procinfo
	.globl cpu_feature, cpu_feature2, cpu_vendor
	.globl KERNend, physfree, KPTphys, IdlePTD, p0kpa, proc0kstack
	.globl vm86phystk, vm86pa, vm86paddr, pseflag, pgeflag
	.globl szsigcode, szkestova4_sigcode, szosigcode
/* Written by btext, read by the machine start-up. */
boothowto:	.long 0
bootdev:	.long 0
cpu:		.long 0
cpu_high:	.long 0
cpu_id:		.long 0
cpu_procinfo:	.long 0
cpu_feature:	.long 0
cpu_feature2:	.long 0
cpu_vendor:	.space 20
KERNend:	.long 0
physfree:	.long 0
KPTphys:	.long 0
IdlePTD:	.long 0
p0kpa:		.long 0
proc0kstack:	.long 0
vm86phystk:	.long 0
vm86pa:		.long 0
vm86paddr:	.long 0
pseflag:	.long 0
pgeflag:	.long 0
szsigcode:	.long 96
szkestova4_sigcode: .long 64
szosigcode:	.long 32

	.bss
	.globl kernelname
kernelname:
	.space 1024

	.section .rodata
nofit_msg:
	.asciz "btext: the kernel and its loaded data do not fit in the bootstrap page tables\r\n"
nomem_msg:
	.asciz "btext: the kernel, its loaded data and the bootstrap page tables do not fit in memory\r\n"

/* Allocate n zeroed pages at physfree; the physical address lands in %esi. */
#define ALLOCPAGES(n)				\
	movl	R(physfree), %esi;		\
	movl	$((n) * PAGE_SIZE), %eax;	\
	addl	%esi, %eax;			\
	movl	%eax, R(physfree);		\
	movl	%esi, %edi;			\
	movl	$((n) * PAGE_SIZE) / 4, %ecx;	\
	xorl	%eax, %eax;			\
	cld;					\
	rep stosl

	.section .text.btext, "ax"
	.globl btext
	.type btext, @function
btext:
	movw	$0x1234, 0x472			/* BIOS warm boot: skip the memory test */
	pushl	%ebp
	movl	%esp, %ebp
	pushl	$0x2				/* interrupts off, direction up */
	popfl
	movl	%ds, %eax
	movl	%eax, %fs
	movl	%eax, %gs

	movl	$R(edata), %edi			/* clear .bss */
	movl	$R(end), %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	cld
	rep stosb

	call	recover_bootinfo

	movl	$R(bootinfo), %esp
	call	identify_cpu
	call	create_pagetables

	testl	$CPUID_VME, R(cpu_feature)
	jz	1f
	movl	%cr4, %eax
	orl	$CR4_VME, %eax
	movl	%eax, %cr4
1:
	movl	R(IdlePTD), %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	orl	$0x80000001, %eax		/* paging and protection */
	movl	%eax, %cr0
	pushl	$begin				/* jump to the kernel's own addresses */
	ret

/* Now running at virtual addresses. */
begin:
	movl	proc0kstack, %eax
	leal	(KSTACK_PAGES * PAGE_SIZE - PCB_SIZE)(%eax), %esp
	xorl	%ebp, %ebp			/* ends every stack trace */
	movl	IdlePTD, %esi
	movl	%esi, (KSTACK_PAGES * PAGE_SIZE - PCB_SIZE)(%eax) /* pcb_cr3 */
	pushl	physfree
	call	init386
	addl	$4, %esp
	call	mi_startup
0:	hlt
	jmp	0b
	.size btext, . - btext

/*
 * Take the boot arguments and the boot information record. Runs inside
 * btext's frame; a bad record version unwinds that frame and returns 1.
 */
recover_bootinfo:
	cmpl	$0, BA_RET(%ebp)		/* old disk boot blocks */
	je	olddiskboot
	cmpl	$0, BA_FIFTH(%ebp)		/* old diskless netboot */
	je	newboot
0:	hlt
	jmp	0b

newboot:
	movl	BA_BOOTINFO(%ebp), %ebx
	cmpl	$BOOTINFO_VERSION, BI_VERSION(%ebx)
	je	1f
	movl	$1, %eax
	leave
	ret
1:
	movl	BI_KERNELNAME(%ebx), %esi
	testl	%esi, %esi
	jz	3f
	movl	$R(kernelname), %edi
	movl	$1024, %ecx
	cmpb	$'/', (%esi)
	je	2f
	movb	$'/', (%edi)
	incl	%edi
	decl	%ecx
2:
	cld
	rep movsb
	movb	$0, R(kernelname) + 1023	/* a long name must still end */
3:
	movl	$12, %ecx
	testl	$RB_BOOTINFO, BA_HOWTO(%ebp)
	jz	4f
	movl	BI_SIZE(%ebx), %ecx
4:
	cmpl	$BOOTINFO_MAXSIZE, %ecx
	jbe	5f
	movl	$BOOTINFO_MAXSIZE, %ecx
5:
	movl	%ebx, %esi
	movl	$R(bootinfo), %edi
	cld
	rep movsb

olddiskboot:
	movl	BA_HOWTO(%ebp), %eax
	movl	%eax, R(boothowto)
	movl	BA_BOOTDEV(%ebp), %eax
	movl	%eax, R(bootdev)
	ret

/* Find the processor class without assuming the identification instruction. */
identify_cpu:
	pushfl					/* can the alignment-check flag move? */
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x40000, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	xorl	%ecx, %eax
	pushl	%ecx
	popfl
	testl	$0x40000, %eax
	jnz	try486

	/* A 386-class part; a NexGen leaves the zero flag set across div. */
	movl	$0x5555, %eax
	xorl	%edx, %edx
	movl	$2, %ecx
	divl	%ecx
	jz	trynexgen
	movl	$2, R(cpu)
	ret
trynexgen:
	movl	$12, R(cpu)
	movl	$0x4778654e, R(cpu_vendor)	/* "NexGenDriven" */
	movl	$0x72446e65, R(cpu_vendor) + 4
	movl	$0x6e657669, R(cpu_vendor) + 8
	movb	$0, R(cpu_vendor) + 12
	ret

try486:
	pushfl					/* can the identification flag move? */
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x200000, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	xorl	%ecx, %eax
	pushl	%ecx
	popfl
	testl	$0x200000, %eax
	jnz	trycpuid

	movl	$4, R(cpu)
	/* Cyrix parts leave the carry flag alone across div. */
	movl	$0x5555, %eax
	xorl	%edx, %edx
	movl	$2, %ecx
	clc
	divl	%ecx
	jc	1f
	movl	$0x69727943, R(cpu_vendor)	/* "CyrixInstead" */
	movl	$0x736e4978, R(cpu_vendor) + 4
	movl	$0x64616574, R(cpu_vendor) + 8
	movb	$0, R(cpu_vendor) + 12
1:	ret

trycpuid:
	pushl	%ebx
	xorl	%eax, %eax
	cpuid
	movl	%eax, R(cpu_high)
	movl	%ebx, R(cpu_vendor)
	movl	%edx, R(cpu_vendor) + 4
	movl	%ecx, R(cpu_vendor) + 8
	movb	$0, R(cpu_vendor) + 12

	movl	$1, %eax
	cpuid
	movl	%eax, R(cpu_id)
	movl	%ebx, R(cpu_procinfo)
	movl	%edx, R(cpu_feature)
	movl	%ecx, R(cpu_feature2)
	popl	%ebx

	shrl	$8, %eax
	andl	$15, %eax
	cmpl	$5, %eax
	jb	1f
	je	2f
	movl	$7, R(cpu)			/* 686 */
	ret
1:	movl	$4, R(cpu)			/* 486 */
	ret
2:	movl	$5, R(cpu)			/* 586 */
	ret

/*
 * Fill %ecx page-table entries in the table at %ebx, one per page starting
 * at the physical address in %eax, with the bits already or-ed into %eax.
 */
fillkpt:
	pushl	%edx
1:	movl	%eax, %edx
	shrl	$PAGE_SHIFT, %edx
	movl	%eax, (%ebx, %edx, 4)
	addl	$PAGE_SIZE, %eax
	loop	1b
	popl	%edx
	ret

create_pagetables:
	movl	$R(end), %esi			/* the first address past the kernel */
	movl	R(bootinfo) + BI_ESYMTAB, %eax
	testl	%eax, %eax
	jz	1f
	movl	%eax, %esi
	addl	$KERNBASE, R(bootinfo) + BI_SYMTAB
	addl	$KERNBASE, R(bootinfo) + BI_ESYMTAB
1:
	movl	R(bootinfo) + BI_KERNEND, %eax
	testl	%eax, %eax
	jz	2f
	movl	%eax, %esi
2:
	addl	$PDRMASK, %esi
	andl	$~PDRMASK, %esi
	movl	%esi, R(KERNend)
	movl	%esi, R(physfree)

	/* Everything allocated below must be mapped by the bootstrap tables,
	   and so must pmap_bootstrap's windows after it, which start at the
	   next 4 MB boundary where the processor has large pages. */
	leal	(BOOTSTRAP_PAGES * PAGE_SIZE)(%esi), %eax
	testl	$CPUID_PSE, R(cpu_feature)
	jz	9f
	addl	$PDRMASK, %eax
	andl	$~PDRMASK, %eax
9:	addl	$(BOOTSTRAP_WINDOW_PAGES * PAGE_SIZE), %eax
	cmpl	$(NKPT * NBPDR), %eax
	jbe	3f
	movl	$R(nofit_msg), %esi
	call	early_puts
0:	cli
	hlt
	jmp	0b
3:
	/* And in the memory the loader found, when it says (KB above 1 MB;
	   from 4 GB up every placement fits). */
	movl	R(bootinfo) + BI_EXTMEM, %eax
	testl	%eax, %eax
	jz	.Lmem_ok
	cmpl	$0x3ff000, %eax
	jae	.Lmem_ok
	shll	$10, %eax
	addl	$0x100000, %eax
	leal	(BOOTSTRAP_PAGES * PAGE_SIZE)(%esi), %ecx
	cmpl	%eax, %ecx
	jbe	.Lmem_ok
	movl	$R(nomem_msg), %esi
	call	early_puts
0:	cli
	hlt
	jmp	0b
.Lmem_ok:
	ALLOCPAGES(NKPT)
	movl	%esi, R(KPTphys)
	ALLOCPAGES(1)
	movl	%esi, R(IdlePTD)
	ALLOCPAGES(KSTACK_PAGES)
	movl	%esi, R(p0kpa)
	addl	$KERNBASE, %esi
	movl	%esi, R(proc0kstack)
	ALLOCPAGES(1)
	movl	%esi, R(vm86phystk)
	ALLOCPAGES(3)
	movl	%esi, R(vm86pa)
	addl	$KERNBASE, %esi
	movl	%esi, R(vm86paddr)

	movl	R(KPTphys), %ebx

	/* Page 0 writable. */
	movl	$(PG_V | PG_RW), %eax
	movl	$1, %ecx
	call	fillkpt

	/* Up to btext: headers and dynamic symbol tables, read-only. */
	movl	$(PAGE_SIZE | PG_V), %eax
	movl	$R(btext) + PAGE_MASK, %ecx
	shrl	$PAGE_SHIFT, %ecx
	decl	%ecx
	call	fillkpt

	/* Large and global pages where the processor has them. */
	testl	$CPUID_PSE, R(cpu_feature)
	jz	4f
	movl	$PG_PS, R(pseflag)
	movl	%cr4, %eax
	orl	$CR4_PSE, %eax
	movl	%eax, %cr4
4:
	testl	$CPUID_PGE, R(cpu_feature)
	jz	5f
	movl	$PG_G, R(pgeflag)
	movl	%cr4, %eax
	orl	$CR4_PGE, %eax
	movl	%eax, %cr4
5:
	/* btext to KERNend: text, data, bss and the loader's data, writable. */
	movl	$R(btext) + PAGE_MASK, %eax
	andl	$~PAGE_MASK, %eax
	movl	R(KERNend), %ecx
	subl	%eax, %ecx
	shrl	$PAGE_SHIFT, %ecx
	orl	$(PG_V | PG_RW), %eax
	call	fillkpt

	movl	R(IdlePTD), %eax		/* the page directory */
	orl	$(PG_V | PG_RW), %eax
	movl	$1, %ecx
	call	fillkpt

	movl	R(p0kpa), %eax			/* process 0's kernel stack */
	orl	$(PG_V | PG_RW), %eax
	movl	$KSTACK_PAGES, %ecx
	call	fillkpt

	movl	$(0xa0000 | PG_V | PG_RW), %eax	/* the ISA hole */
	movl	$96, %ecx
	call	fillkpt

	movl	R(vm86phystk), %eax		/* the vm86 stack */
	orl	$(PG_V | PG_RW), %eax
	movl	$1, %ecx
	call	fillkpt

	/* vm86 page table: page 0 and the ISA hole, user-accessible. */
	movl	R(vm86pa), %ebx
	movl	$(PG_V | PG_RW | PG_U), %eax
	movl	$1, %ecx
	call	fillkpt
	movl	$(0xa0000 | PG_V | PG_RW | PG_U), %eax
	movl	$96, %ecx
	call	fillkpt

	/* Directory: the same tables map low memory 1:1 and the kernel. */
	movl	R(IdlePTD), %ebx
	movl	R(KPTphys), %eax
	orl	$(PG_V | PG_RW), %eax
	xorl	%edx, %edx
6:	movl	%eax, (%ebx, %edx, 4)
	movl	%eax, (KPTDI * 4)(%ebx, %edx, 4)
	addl	$PAGE_SIZE, %eax
	incl	%edx
	cmpl	$NKPT, %edx
	jb	6b

	/* With large pages the kernel proper is mapped 4 MB at a time. */
	cmpl	$0, R(pseflag)
	je	8f
	movl	$(0x400000 | PG_V | PG_RW | PG_PS), %eax
	movl	$(KPTDI + 1), %edx
7:	movl	%eax, %ecx
	andl	$PG_FRAME, %ecx
	cmpl	R(KERNend), %ecx
	jae	8f
	movl	%eax, (%ebx, %edx, 4)
	addl	$NBPDR, %eax
	incl	%edx
	jmp	7b
8:
	/* The recursive entry through which page tables appear in memory. */
	movl	R(IdlePTD), %eax
	orl	$(PG_V | PG_RW), %eax
	movl	%eax, (PTDPTDI * 4)(%ebx)
	ret

/* Write the NUL-terminated string at physical %esi to the first serial port. */
early_puts:
	movw	$0x3fd, %dx
1:	inb	%dx, %al
	testb	$0x20, %al
	jz	1b
	movb	(%esi), %al
	testb	%al, %al
	jz	2f
	movw	$0x3f8, %dx
	outb	%al, %dx
	incl	%esi
	movw	$0x3fd, %dx
	jmp	1b
2:	ret

/*
 * Signal trampolines, copied into each process by exec. The handler is
 * called with the frame the signal code built; then the saved context is
 * handed back through the return system call.
 */
/*
 * One 32-byte trampoline: ctx is where the saved context lies on the
 * frame, eflags and gs its offsets of the saved flags and %gs.
 */
.macro SIGCODE name, ctx, eflags, gs, sysno
\name:
	call	*16(%esp)
	leal	\ctx(%esp), %eax		/* the saved context */
	pushl	%eax
	testl	$0x20000, \eflags(%eax)	/* no %gs for vm86 contexts */
	jnz	1f
	movw	\gs(%eax), %gs
1:	movl	$\sysno, %eax
	pushl	%eax				/* room for the return address */
	int	$0x80
0:	jmp	0b
	.p2align 5, 0xf4
.endm

	.text
	.p2align 5
	.globl sigcode, kestova4_sigcode, osigcode, esigcode
	SIGCODE sigcode, 32, 84, 20, 417
	SIGCODE kestova4_sigcode, 20, 84, 20, 344
	SIGCODE osigcode, 20, 24, 68, 103
esigcode:

	.section .note.GNU-stack, "", @progbits
