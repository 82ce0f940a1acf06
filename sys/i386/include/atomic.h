#pragma once
// Atomic operations of the one-processor i386 kernel. Each is a single
// read-modify-write instruction, so an interrupt cannot split it; none
// carries the bus-lock prefix, since no other processor shares memory.

#include "sys/types.h"

// *dst = src when *dst == expect; 1 on success, 0 when *dst differed.
static inline int atomic_cmpset_int(volatile u_int *dst, u_int expect, u_int src)
{
	u_char res;
	__asm__ __volatile__("cmpxchgl %3,%1\n\tsete %0"
			     : "=q"(res), "+m"(*dst), "+a"(expect)
			     : "r"(src)
			     : "memory", "cc");
	return res;
}

static inline int atomic_cmpset_ptr(volatile uintptr_t *dst, uintptr_t expect,
				    uintptr_t src)
{
	static_assert(sizeof(uintptr_t) == sizeof(u_int));
	return atomic_cmpset_int((volatile u_int *)dst, (u_int)expect, (u_int)src);
}

static inline void atomic_store_rel_ptr(volatile uintptr_t *dst, uintptr_t v)
{
	__asm__ __volatile__("" : : : "memory");
	*dst = v;
}

static inline uintptr_t atomic_load_acq_ptr(volatile uintptr_t *p)
{
	uintptr_t v = *p;
	__asm__ __volatile__("" : : : "memory");
	return v;
}

static inline void atomic_add_int(volatile u_int *p, u_int v)
{
	__asm__ __volatile__("addl %1,%0" : "+m"(*p) : "ir"(v) : "cc", "memory");
}

static inline void atomic_subtract_int(volatile u_int *p, u_int v)
{
	__asm__ __volatile__("subl %1,%0" : "+m"(*p) : "ir"(v) : "cc", "memory");
}

static inline void atomic_set_int(volatile u_int *p, u_int v)
{
	__asm__ __volatile__("orl %1,%0" : "+m"(*p) : "ir"(v) : "cc", "memory");
}

static inline void atomic_clear_int(volatile u_int *p, u_int v)
{
	__asm__ __volatile__("andl %1,%0" : "+m"(*p) : "ir"(~v) : "cc", "memory");
}

// One processor pause in a retry loop.
static inline void cpu_spinwait(void) { __asm__ __volatile__("pause"); }
