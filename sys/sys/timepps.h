#pragma once
// The pulse-per-second interface (RFC 2783) for drivers that timestamp
// pulse edges: the driver captures the timecounter in its interrupt
// (pps_capture) and turns the capture into a timestamp (pps_event).

#include "sys/types.h"
#include "sys/time.h"

struct timehands;
struct timecounter;

#define PPS_API_VERS_1 1

#define PPS_CAPTUREASSERT 0x01
#define PPS_CAPTURECLEAR 0x02
#define PPS_CAPTUREBOTH 0x03
#define PPS_OFFSETASSERT 0x10
#define PPS_OFFSETCLEAR 0x20
#define PPS_TSFMT_TSPEC 0x1000

typedef u_int pps_seq_t;

union pps_timeu {
	struct timespec tspec;
	uint32_t longpad[3];
};
static_assert(sizeof(union pps_timeu) == 12);

struct pps_info {
	pps_seq_t assert_sequence;
	pps_seq_t clear_sequence;
	union pps_timeu assert_tu;
	union pps_timeu clear_tu;
	int current_mode;
};
static_assert(sizeof(struct pps_info) == 36);

struct pps_params {
	int api_version;
	int mode;
	union pps_timeu assert_off_tu;
	union pps_timeu clear_off_tu;
};
static_assert(sizeof(struct pps_params) == 32);

struct pps_fetch_args {
	int tsformat;
	struct pps_info pps_info_buf;
	struct timespec timeout;
};
static_assert(sizeof(struct pps_fetch_args) == 48);

struct pps_kcbind_args {
	int kernel_consumer;
	int edge;
	int tsformat;
};
static_assert(sizeof(struct pps_kcbind_args) == 12);

#define PPS_IOC_CREATE 0x20003101
#define PPS_IOC_DESTROY 0x20003102
#define PPS_IOC_SETPARAMS 0x80203103
#define PPS_IOC_GETPARAMS 0x40203104
#define PPS_IOC_GETCAP 0x40043105
#define PPS_IOC_FETCH 0xc0303106
#define PPS_IOC_KCBIND 0x800c3107

// The driver's PPS state.
struct pps_state {
	struct timehands *capth;
	u_int capgen;
	u_int capcount;
	struct pps_params ppsparam;
	struct pps_info ppsinfo;
	int kcmode;
	int ppscap;
	struct timecounter *ppstc;
	u_int ppscount[3];   // last assert, last clear, at the last counter change
};

__BEGIN_DECLS
void pps_init(struct pps_state *pps);
void pps_capture(struct pps_state *pps);
void pps_event(struct pps_state *pps, int event);
int pps_ioctl(u_long cmd, caddr_t data, struct pps_state *pps);
__END_DECLS
