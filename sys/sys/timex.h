#pragma once
// The kernel clock discipline's user interface: the timex record of
// ntp_adjtime, the ntptimeval record of ntp_gettime, and their bits.

#include "sys/types.h"
#include "sys/time.h"

#define MAXPHASE 500000000L // largest phase offset the loop takes, ns
#define MAXFREQ 500000L     // largest frequency offset, ns/s
#define MINSEC 256          // shortest update interval for the FLL, s
#define MAXSEC 2048         // longest update interval for the PLL alone, s
#define MAXTC 10            // largest time constant
#define SHIFT_PLL 4
#define SHIFT_FLL 2
#define SCALE_PPM 65        // 2^16 / 1000, the record's parts per million

#ifdef HOST_TEST
// The host tests' C library has its own values; the kernel's hold here.
#undef MOD_OFFSET
#undef MOD_FREQUENCY
#undef MOD_MAXERROR
#undef MOD_ESTERROR
#undef MOD_STATUS
#undef MOD_TIMECONST
#undef MOD_TAI
#undef MOD_MICRO
#undef MOD_NANO
#undef MOD_CLKB
#undef MOD_CLKA
#undef STA_RONLY
#endif
// Modes of ntp_adjtime.
#define MOD_OFFSET 0x0001
#define MOD_FREQUENCY 0x0002
#define MOD_MAXERROR 0x0004
#define MOD_ESTERROR 0x0008
#define MOD_STATUS 0x0010
#define MOD_TIMECONST 0x0020
#define MOD_PPSMAX 0x0040
#define MOD_TAI 0x0080
#define MOD_MICRO 0x1000
#define MOD_NANO 0x2000
#define MOD_CLKB 0x4000
#define MOD_CLKA 0x8000

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00 // read-only to the caller

// Leap states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#ifdef HOST_TEST // the C library has records of these names
#define ntptimeval k_ntptimeval
#define timex k_timex
#endif

struct ntptimeval {
	struct timespec time; // wall clock
	int32_t maxerror;     // us
	int32_t esterror;     // us
	int32_t tai;          // TAI - UTC, s
	int32_t time_state;
};
static_assert(sizeof(struct ntptimeval) == 24);

struct timex {
	uint32_t modes;
	int32_t offset;    // ns or us
	int32_t freq;      // ppm with a 16-bit fraction
	int32_t maxerror;  // us
	int32_t esterror;  // us
	int32_t status;
	int32_t constant;
	int32_t precision;
	int32_t tolerance;
	int32_t ppsfreq;
	int32_t jitter;
	int32_t shift;
	int32_t stabil;
	int32_t jitcnt;
	int32_t calcnt;
	int32_t errcnt;
	int32_t stbcnt;
};
static_assert(sizeof(struct timex) == 68);
static_assert(__builtin_offsetof(struct timex, tolerance) == 32);
static_assert(__builtin_offsetof(struct timex, stbcnt) == 64);

// The host tests link against the C library, whose calls of these names
// stay its own.
#ifdef HOST_TEST
#define ntp_adjtime k_ntp_adjtime
#define ntp_gettime k_ntp_gettime
#define adjtime k_adjtime
#endif

struct thread;
__BEGIN_DECLS
// Clock state (kern_ntptime.cc); l_fp values carry 32 fraction bits.
extern int time_state, time_status, time_tai, time_monitor, time_constant;
extern int time_maxerror, time_esterror, time_reftime;
extern int64_t time_offset, time_freq, time_adj, time_adjtime;

void ntp_update_second(int64_t *adjustment, int32_t *newsec);
void hardupdate(int64_t offset);
int kern_ntp_adjtime(struct thread *td, struct timex *ntv);
void kern_ntp_gettime(struct ntptimeval *ntvp);
int kern_adjtime(struct thread *td, struct timeval *delta, struct timeval *olddelta);
int ntp_adjtime(struct thread *td, void *uap);
int ntp_gettime(struct thread *td, void *uap);
int adjtime(struct thread *td, void *uap);
__END_DECLS
