#pragma once
// Kernel profiling: the parameter record user-space profiling tools read
// through kern.prof, and its states.

#include "sys/types.h"

#define GMON_PROF_ON 0
#define GMON_PROF_OFF 3
#define GMON_PROF_NOBUF 5        // no tables allocated yet

#define GPROF_STATE 0            // kern.prof components
#define GPROF_COUNT 1
#define GPROF_FROMS 2
#define GPROF_TOS 3
#define GPROF_GMONPARAM 4

#define HISTFRACTION 8           // one 16-bit counter per 16 bytes of text
#define HISTCOUNTER_BYTES 2
#define HASHFRACTION 8
#define ARCDENSITY 2             // arc limit: 2 % of the text size
#define MINARCS 50
#define MAXARCS 65534

struct tostruct {
	uintptr_t selfpc;
	long count;
	uint16_t link;
	uint16_t pad;
};
static_assert(sizeof(void *) != 4 || sizeof(struct tostruct) == 12);

struct gmonparam {
	int state;
	uint16_t *kcount;        // histogram
	u_long kcountsize;
	uint16_t *froms;         // call sites
	u_long fromssize;
	struct tostruct *tos;    // arcs; also the start of the block
	u_long tossize;
	long tolimit;
	uintptr_t lowpc;
	uintptr_t highpc;
	u_long textsize;
	u_long hashfraction;
	int profrate;
	int spare[10];
	int histcounter_type;
};
static_assert(sizeof(void *) != 4 || sizeof(struct gmonparam) == 96);
static_assert(sizeof(void *) != 4 ||
	      __builtin_offsetof(struct gmonparam, profrate) == 48);
static_assert(sizeof(void *) != 4 ||
	      __builtin_offsetof(struct gmonparam, histcounter_type) == 92);

// The arc limit for a text size.
static inline long gmon_tolimit(u_long textsize)
{
	long limit = (long)(textsize * ARCDENSITY / 100);
	if (limit < MINARCS)
		return MINARCS;
	if (limit > MAXARCS)
		return MAXARCS;
	return limit;
}

// The even byte offset of a pc's counter in a profil(2) buffer, or -1 when
// the pc lies below the offset or past the buffer.
static inline long profil_offset(uintptr_t pc, u_long off, u_long scale,
				 u_long size)
{
	if (pc < off)
		return -1;
	uint64_t i = ((uint64_t)(pc - off) * scale) >> 16;
	i &= ~(uint64_t)1;
	if (i >= size)
		return -1;
	return (long)i;
}

struct thread;

__BEGIN_DECLS
extern struct gmonparam _gmonparam;
extern int cpu_hog_profiling_enable;
extern uint32_t *snap_prof_kcount_queue;
extern u_long snap_prof_kcount_queue_size;
extern uint32_t *snap_prof_froms_queue;
extern u_long snap_prof_froms_queue_size;

int kminit(void);
void kmfree(void);
int kmstart_snap_profiling(void);
void kmstop_snap_profiling(void);
void kmclear_snap_profiling(void);
void kmupetext(uintptr_t nhighpc);
void kmprof_tick(uintptr_t pc);
void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks);
void addupc_task(struct thread *td, uintptr_t pc, u_int ticks);
__END_DECLS
