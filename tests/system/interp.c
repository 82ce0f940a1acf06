// A stand-in run-time linker for the exec tests: loaded by the kernel as
// a program's interpreter, it checks that the auxiliary vector names its
// own load address as the interpreter base and the program's entry, then
// jumps to that entry with the stack it was given. Exits 40 and up when a
// check fails. Its entry is interp_start, not the runtime's.

#include <unistd.h>

#define INTERP_BASE 0x28000000u

extern char interp_start[];

__attribute__((used)) static unsigned find_entry(unsigned *sp)
{
	int argc = (int)sp[0];
	unsigned *p = &sp[1 + argc + 1];
	while (*p != 0)
		p++;
	p++;
	unsigned base = 0, entry = 0;
	for (; p[0] != 0; p += 2) {
		if (p[0] == 7)
			base = p[1];
		if (p[0] == 9)
			entry = p[1];
	}
	if (base != INTERP_BASE || (unsigned)interp_start < base ||
	    (unsigned)interp_start >= base + 0x1000)
		_exit(40);
	if (entry == 0 || entry == (unsigned)interp_start)
		_exit(41);
	return entry;
}

__asm__(".globl interp_start\n"
	"interp_start:\n"
	"	movl %esp, %esi\n"
	"	pushl %esi\n"
	"	call find_entry\n"
	"	movl %esi, %esp\n"
	"	xorl %edx, %edx\n"
	"	xorl %ebx, %ebx\n"
	"	jmp *%eax\n");
