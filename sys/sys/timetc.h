#pragma once
// Timecounters: the free-running hardware counters that all kernel time is
// derived from, and the ring of timehands that turn a reading into uptime.
// Both records are also the layout of the page shared with user processes.

#include "sys/types.h"
#include "sys/time.h"

struct timecounter;
typedef u_int timecounter_get_t(struct timecounter *);
typedef void timecounter_pps_t(struct timecounter *);

struct timecounter {
	timecounter_get_t *tc_get_timecount;
	timecounter_pps_t *tc_poll_pps;
	u_int tc_counter_mask;          // counts wrap at mask + 1
	uint64_t tc_frequency;          // counts per second
	const char *tc_name;
	int tc_quality;                 // higher is better; negative: never chosen
	void *tc_priv;
	struct timecounter *tc_next;    // registration list, newest first
	char tc_name_copy[16];          // filled when tc_init selects it
} __packed __aligned(4);

struct timehands {
	struct timecounter *th_counter;
	int64_t th_adjustment;          // ns/s with a 32-bit binary fraction
	uint64_t th_scale;              // 2^-64 s per count
	u_int th_offset_count;
	struct bintime th_offset;       // uptime at th_offset_count
	struct timeval th_microtime;    // wall clock at the last wind-up
	struct timespec th_nanotime;
	volatile u_int th_generation;   // 0 while rewritten
	struct timehands *th_next;
} __packed __aligned(4);

#ifndef HOST_TEST
static_assert(sizeof(struct timecounter) == 52);
static_assert(__builtin_offsetof(struct timecounter, tc_frequency) == 12);
static_assert(__builtin_offsetof(struct timecounter, tc_name_copy) == 36);
static_assert(sizeof(struct timehands) == 60);
static_assert(__builtin_offsetof(struct timehands, th_scale) == 12);
static_assert(__builtin_offsetof(struct timehands, th_offset) == 24);
static_assert(__builtin_offsetof(struct timehands, th_microtime) == 36);
static_assert(__builtin_offsetof(struct timehands, th_generation) == 52);
#endif

// The shared time page.
#define TC_SHARED_MAGIC 0x1234
#define TC_SHARED_VERSION 1
#define TC_SHARED_TC_OFF 4
#define TC_SHARED_BOOTTIME_OFF 56
#define TC_SHARED_TH_OFF 64
#define TC_SHARED_GEN_OFF 124

__BEGIN_DECLS
extern struct timecounter *volatile timecounter;
extern struct timecounter *timecounters;
extern struct bintime boottimebin;
extern struct timeval boottime;
extern volatile int32_t time_second;
extern volatile int32_t time_uptime;
extern int tc_tick;
extern int timestepwarnings;
extern uint64_t (*cpu_ticks)(void);
// Pointers into the shared page, set by its set-up; null without one.
extern struct timecounter *ku_timecounterp;
extern struct timeval *ku_boottimep;
extern struct timehands *ku_timehandp;
extern volatile u_int *ku_generationp;

void tc_init(struct timecounter *tc);
void tc_setclock(struct timespec *ts);
void tc_ticktock(void);
uint64_t tc_getfrequency(void);
uint64_t tc_cpu_ticks(void);
__END_DECLS
