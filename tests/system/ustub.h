// System calls for the freestanding test programs: int $0x80 with the
// arguments on the stack above a return-address slot, the carry flag
// marking an error (returned here as a negative errno).
#pragma once

#define SYS_exit 1
#define SYS_fork 2
#define SYS_wait4 7
#define SYS_getpid 20
#define SYS_getuid 24
#define SYS_geteuid 25
#define SYS_kill 37
#define SYS_reboot 55
#define SYS_execve 59
#define SYS_sigaction 416

static inline int usys(int n, int a, int b, int c, int d)
{
	int ret, edx;
	__asm__ __volatile__("pushl %5\n\t"
			     "pushl %4\n\t"
			     "pushl %3\n\t"
			     "pushl %2\n\t"
			     "pushl $0\n\t"
			     "int $0x80\n\t"
			     "jnc 1f\n\t"
			     "negl %%eax\n"
			     "1:\taddl $20, %%esp"
			     : "=a"(ret), "=d"(edx)
			     : "r"(a), "r"(b), "r"(c), "r"(d), "0"(n)
			     : "memory", "ecx", "cc");
	(void)edx;
	return ret;
}

// fork: the child sees 0.
static inline int ufork(void)
{
	int ret, edx;
	__asm__ __volatile__("pushl $0\n\t"
			     "int $0x80\n\t"
			     "jnc 1f\n\t"
			     "negl %%eax\n"
			     "1:\taddl $4, %%esp"
			     : "=a"(ret), "=d"(edx)
			     : "0"(SYS_fork)
			     : "memory", "ecx", "cc");
	return edx != 0 ? 0 : ret;
}

static __attribute__((noreturn)) inline void uexit(int status)
{
	usys(SYS_exit, status, 0, 0, 0);
	for (;;)
		;
}

static inline int ustreq(const char *a, const char *b)
{
	while (*a != 0 && *a == *b)
		a++, b++;
	return *a == *b;
}
