#pragma once
// Single instructions the kernel needs by name.

#include "sys/types.h"

#ifndef HOST_TEST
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
#else
// Host tests run device code against a recording stand-in of the ports
// (tests/host/fake_ports.cc).
extern "C" void host_outb(u_int port, u_char data);
extern "C" u_char host_inb(u_int port);
static inline void outb(u_int port, u_char data) { host_outb(port, data); }
static inline u_char inb(u_int port) { return host_inb(port); }
#endif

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

#ifndef HOST_TEST
static inline void outw(u_int port, u_short data)
{
	__asm__ __volatile__("outw %0, %w1" : : "a"(data), "Nd"(port));
}

static inline u_short inw(u_int port)
{
	u_short data;
	__asm__ __volatile__("inw %w1, %0" : "=a"(data) : "Nd"(port));
	return data;
}

static inline void outl(u_int port, u_int data)
{
	__asm__ __volatile__("outl %0, %w1" : : "a"(data), "Nd"(port));
}

static inline u_int inl(u_int port)
{
	u_int data;
	__asm__ __volatile__("inl %w1, %0" : "=a"(data) : "Nd"(port));
	return data;
}
#else
extern "C" void host_outw(u_int port, u_short data);
extern "C" u_short host_inw(u_int port);
extern "C" void host_outl(u_int port, u_int data);
extern "C" u_int host_inl(u_int port);
static inline void outw(u_int port, u_short data) { host_outw(port, data); }
static inline u_short inw(u_int port) { return host_inw(port); }
static inline void outl(u_int port, u_int data) { host_outl(port, data); }
static inline u_int inl(u_int port) { return host_inl(port); }
#endif

static inline void write_eflags(u_int ef)
{
	__asm__ __volatile__("pushl %0; popfl" : : "r"(ef) : "memory", "cc");
}

// Disable interrupts and return the previous EFLAGS for intr_restore.
static inline u_int intr_disable(void)
{
	u_int ef = read_eflags();
	disable_intr();
	return ef;
}

static inline void intr_restore(u_int ef) { write_eflags(ef); }

static inline void load_cr0(u_int v) { __asm__ __volatile__("movl %0, %%cr0" : : "r"(v) : "memory"); }
static inline void load_cr3(u_int v) { __asm__ __volatile__("movl %0, %%cr3" : : "r"(v) : "memory"); }
static inline void load_cr4(u_int v) { __asm__ __volatile__("movl %0, %%cr4" : : "r"(v) : "memory"); }

static inline u_int rcr2(void)
{
	u_int v;
	__asm__ __volatile__("movl %%cr2, %0" : "=r"(v));
	return v;
}

// Flush every non-global TLB entry.
static inline void invltlb(void) { load_cr3(rcr3()); }

static inline void invlpg(u_int addr)
{
	__asm__ __volatile__("invlpg %0" : : "m"(*(char *)addr) : "memory");
}

static inline void wbinvd(void) { __asm__ __volatile__("wbinvd" : : : "memory"); }
static inline void invd(void) { __asm__ __volatile__("invd" : : : "memory"); }

static inline uint64_t rdmsr(u_int msr)
{
	uint64_t v;
	__asm__ __volatile__("rdmsr" : "=A"(v) : "c"(msr));
	return v;
}

static inline void wrmsr(u_int msr, uint64_t v)
{
	__asm__ __volatile__("wrmsr" : : "A"(v), "c"(msr));
}

static inline uint64_t rdtsc(void)
{
	uint64_t v;
	__asm__ __volatile__("rdtsc" : "=A"(v));
	return v;
}

static inline void cpuid_count(u_int ax, u_int cx, u_int *p)
{
	__asm__ __volatile__("cpuid"
			     : "=a"(p[0]), "=b"(p[1]), "=c"(p[2]), "=d"(p[3])
			     : "0"(ax), "c"(cx));
}

// Descriptor-table registers: 6 bytes of limit and base.
static inline void lidt(void *rdp) { __asm__ __volatile__("lidt (%0)" : : "r"(rdp)); }
static inline void sidt(void *rdp) { __asm__ __volatile__("sidt (%0)" : : "r"(rdp) : "memory"); }
static inline void sgdt(void *rdp) { __asm__ __volatile__("sgdt (%0)" : : "r"(rdp) : "memory"); }

static inline u_short sldt(void)
{
	u_short sel;
	__asm__ __volatile__("sldt %0" : "=r"(sel));
	return sel;
}

static inline u_short str(void)
{
	u_short sel;
	__asm__ __volatile__("str %0" : "=r"(sel));
	return sel;
}

static inline void load_gs(u_int sel) { __asm__ __volatile__("movl %0, %%gs" : : "r"(sel)); }

static inline u_int rgs(void)
{
	u_int sel;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(sel));
	return sel;
}

static inline void breakpoint(void) { __asm__ __volatile__("int $3"); }
