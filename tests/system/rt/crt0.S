#include "sys/syscall.h"

/* Program entry. exec leaves the stack as argc, the argument vector, a
 * null, the environment vector, a null, then the auxiliary vector's pairs;
 * %esp points at argc. __start (libc.c) takes that address; %ebx and
 * %edx as exec left them are kept for programs that check them. */
	.text
	.globl _start
	.type _start,@function
_start:
	movl %ebx, __entry_ebx
	movl %edx, __entry_edx
	movl %esp, %eax
	andl $-16, %esp
	subl $12, %esp
	pushl %eax
	call __start
	hlt
	.size _start,.-_start

/* The system-call stubs end here on an error (carry set): %eax is the
 * error number. */
	.globl __cerror
	.type __cerror,@function
__cerror:
	movl %eax, errno
	movl $-1, %eax
	movl $-1, %edx
	ret
	.size __cerror,.-__cerror

/* Calls whose second result word matters. fork, vfork and rfork: the
 * child sees %edx != 0 and gets 0. */
	.globl __rt_fork
	.type __rt_fork,@function
__rt_fork:
	movl $SYS_fork, %eax
	int $0x80
	jc __cerror
	testl %edx, %edx
	jz 1f
	xorl %eax, %eax
1:	ret
	.size __rt_fork,.-__rt_fork

	.globl __rt_vfork
	.type __rt_vfork,@function
__rt_vfork:
	popl %ecx		/* the child would return over the parent's frame */
	movl $SYS_vfork, %eax
	int $0x80
	pushl %ecx
	jc __cerror
	testl %edx, %edx
	jz 1f
	xorl %eax, %eax
1:	ret
	.size __rt_vfork,.-__rt_vfork

	.globl __rt_rfork
	.type __rt_rfork,@function
__rt_rfork:
	movl $SYS_rfork, %eax
	int $0x80
	jc __cerror
	testl %edx, %edx
	jz 1f
	xorl %eax, %eax
1:	ret
	.size __rt_rfork,.-__rt_rfork

/* pipe: the two descriptors come back in %eax and %edx. */
	.globl pipe
	.type pipe,@function
pipe:
	movl $SYS_pipe, %eax
	int $0x80
	jc __cerror
	movl 4(%esp), %ecx
	movl %eax, (%ecx)
	movl %edx, 4(%ecx)
	xorl %eax, %eax
	ret
	.size pipe,.-pipe

	.section .note.GNU-stack,"",@progbits
