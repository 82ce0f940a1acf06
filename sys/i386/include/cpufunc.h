#pragma once
// Single instructions the kernel needs by name.

#include "sys/types.h"

static inline void outb(u_int port, u_char data)
{
	__asm__ __volatile__("outb %0, %w1" : : "a"(data), "Nd"(port));
}

static inline u_char inb(u_int port)
{
	u_char data;
	__asm__ __volatile__("inb %w1, %0" : "=a"(data) : "Nd"(port));
	return data;
}

static inline void disable_intr(void) { __asm__ __volatile__("cli" : : : "memory"); }
static inline void enable_intr(void) { __asm__ __volatile__("sti"); }
static inline void halt(void) { __asm__ __volatile__("hlt"); }

static inline u_int read_eflags(void)
{
	u_int ef;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(ef));
	return ef;
}

static inline u_int rcr0(void)
{
	u_int v;
	__asm__ __volatile__("movl %%cr0, %0" : "=r"(v));
	return v;
}

static inline u_int rcr3(void)
{
	u_int v;
	__asm__ __volatile__("movl %%cr3, %0" : "=r"(v));
	return v;
}

static inline u_int rcr4(void)
{
	u_int v;
	__asm__ __volatile__("movl %%cr4, %0" : "=r"(v));
	return v;
}

static inline void do_cpuid(u_int ax, u_int *p)
{
	__asm__ __volatile__("cpuid"
			     : "=a"(p[0]), "=b"(p[1]), "=c"(p[2]), "=d"(p[3])
			     : "0"(ax));
}

static inline void lldt(u_short sel) { __asm__ __volatile__("lldt %0" : : "r"(sel)); }
static inline void ltr(u_short sel) { __asm__ __volatile__("ltr %0" : : "r"(sel)); }
