// The kernel half of the NTP clock model: a phase-locked loop with a
// frequency-locked mode, fed offsets by a time daemon through ntp_adjtime,
// turned once a second into the timecounters' adjustment; leap seconds;
// and the older adjtime slew. No PPS signal feeds the loop here.
//
// Phase and frequency are l_fp values: 64 bits, the integer part (ns or
// ns/s) in the high word. Every product and shift is done in 64 bits:
// 32-bit intermediates overflow for ordinary inputs (a frequency of 33 ppm,
// an offset above 134 ms).

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/timex.h"

namespace {
// Multiplies instead of shifting left so that negative values work: lfp(-1) is -2^32. v must fit
// in 32 signed bits or the product overflows.
constexpr int64_t lfp(int64_t v) { return v * ((int64_t)1 << 32); }
// The integer part, toward zero.
constexpr int64_t lfp_int(int64_t v) { return v < 0 ? -(-v >> 32) : v >> 32; }
// A right shift rounding toward zero.
constexpr int64_t rshift(int64_t v, int n) { return v < 0 ? -(-v >> n) : v >> n; }

// Adds saturating at the 64-bit limits; the frequency is clamped far
// inside them afterwards, so a saturated sum clamps as the exact one would.
int64_t sat_add(int64_t a, int64_t b)
{
	int64_t r;
	// Only operands of the same sign can overflow, so the sign of b tells which limit was passed.
	if (__builtin_add_overflow(a, b, &r))
		return b < 0 ? INT64_MIN : INT64_MAX;
	return r;
}

int64_t sat_mul(int64_t a, int64_t b)
{
	int64_t r;
	if (__builtin_mul_overflow(a, b, &r))
		return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
	return r;
}
} // namespace

extern "C" {
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
int time_tai;
int time_monitor;
int time_constant;
const int time_precision = 1;
int time_maxerror = MAXPHASE / 1000;
int time_esterror = MAXPHASE / 1000;
int time_reftime;
int64_t time_offset;
int64_t time_freq;
int64_t time_adj;
// What is left of an adjtime request, in plain microseconds, unlike the l_fp values above.
int64_t time_adjtime;

// The clock counts as in error when unsynchronised, faulty, or using a
// PPS discipline the signal does not support.
static int ntp_is_time_error(void)
{
	int s = time_status;
	return (s & (STA_UNSYNC | STA_CLOCKERR)) ||
	       ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
	       ((s & STA_PPSTIME) && (s & STA_PPSJITTER)) ||
	       ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR)));
}

// Sets *adjustment to the rate for the coming second and may change *newsec to carry out a leap.
// One call arms the leap and a later one performs it, so STA_INS or STA_DEL must be set at least
// one call ahead.
void ntp_update_second(int64_t *adjustment, int32_t *newsec)
{
	time_maxerror += MAXFREQ / 1000;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS)
			time_state = TIME_INS;
		else if (time_status & STA_DEL)
			time_state = TIME_DEL;
		break;
	case TIME_INS: // 23:59:59 repeats as 23:59:60
		// Clearing the flag cancels a leap that hasn't happened yet. When *newsec reaches 86400 it
		// is set back to 86399, so that second is counted twice.
		if (!(time_status & STA_INS)) {
			time_state = TIME_OK;
		} else if (*newsec % 86400 == 0) {
			(*newsec)--;
			time_state = TIME_OOP;
			time_tai++;
		}
		break;
	case TIME_DEL: // 23:59:59 is skipped
		// The reverse case: a *newsec of 86399 is moved on to 86400.
		if (!(time_status & STA_DEL)) {
			time_state = TIME_OK;
		} else if ((*newsec + 1) % 86400 == 0) {
			(*newsec)++;
			time_tai--;
			time_state = TIME_WAIT;
		}
		break;
	case TIME_OOP:
		time_state = TIME_WAIT;
		break;
	// Stays here until both flags are cleared; going straight to TIME_OK would arm the same leap
	// again.
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	// Each second works off a fixed fraction of what remains, so the offset decays exponentially.
	// With a total shift of 4, 1600 ns gives 100 ns now and leaves 1500. A larger time_constant
	// slows this down.
	int64_t ftemp = rshift(time_offset, SHIFT_PLL + time_constant);
	time_offset -= ftemp;
	time_adj = ftemp + time_freq;

	// The slew is added on top of the loop. It runs at 5000 microseconds per second while more
	// than a second is left, otherwise at 500 or less: a request of 1200 takes three calls, 500,
	// 500 and 200.
	if (time_adjtime != 0) {
		int64_t rate;
		if (time_adjtime > 1000000)
			rate = 5000;
		else if (time_adjtime < -1000000)
			rate = -5000;
		else if (time_adjtime > 500)
			rate = 500;
		else if (time_adjtime < -500)
			rate = -500;
		else
			rate = time_adjtime;
		time_adjtime -= rate;
		time_adj += lfp(rate * 1000);
	}
	*adjustment = time_adj;
}

// One measured offset (ns) into the loop.
void hardupdate(int64_t offset)
{
	if (!(time_status & STA_PLL))
		return;
	if (!((time_status & STA_PPSTIME) && (time_status & STA_PPSSIGNAL))) {
		if (offset > MAXPHASE)
			offset = MAXPHASE;
		else if (offset < -MAXPHASE)
			offset = -MAXPHASE;
		time_monitor = (int)offset;
		// The new measurement replaces what was left of the previous one.
		time_offset = lfp(time_monitor);
	}
	if ((time_status & STA_PPSFREQ) && (time_status & STA_PPSSIGNAL)) {
		time_reftime = time_second;
		return;
	}
	// On the first update, or under STA_FREQHOLD, the interval comes out as 0 and the frequency is
	// left as it was.
	if ((time_status & STA_FREQHOLD) || time_reftime == 0)
		time_reftime = time_second;
	int64_t mtemp = (int64_t)time_second - time_reftime;
	// The phase-locked term, offset times interval. The shift is doubled, so one step more in
	// time_constant divides its effect by four.
	int64_t ftemp = rshift(lfp(time_monitor), (SHIFT_PLL + 2 + time_constant) << 1);
	time_freq = sat_add(time_freq, sat_mul(ftemp, mtemp));
	time_status &= ~STA_MODE;
	// The frequency-locked term is added to the one above, not put in its place. It needs an
	// interval of at least MINSEC and STA_FLL, or one beyond MAXSEC whatever the flag says.
	if (mtemp >= MINSEC && ((time_status & STA_FLL) || mtemp > MAXSEC)) {
		// The factor 16 keeps four fraction bits through the division, and the extra 4 in the
		// shift takes it out again: 1000 ns over 300 s gives 53, or about 3.3, where plain
		// division gives 3.
		ftemp = rshift(lfp((int64_t)time_monitor * 16 / mtemp), SHIFT_FLL + 4);
		time_freq = sat_add(time_freq, ftemp);
		time_status |= STA_MODE;
	}
	time_reftime = time_second;
	if (time_freq > lfp(MAXFREQ))
		time_freq = lfp(MAXFREQ);
	else if (time_freq < lfp(-MAXFREQ))
		time_freq = lfp(-MAXFREQ);
}

static void ntp_init(void *dummy __unused)
{
	time_offset = 0;
	time_freq = 0;
}
SYSINIT(ntpclocks, SI_SUB_CLOCKS, SI_ORDER_MIDDLE, ntp_init, nullptr);

// Applies the fields named in modes, then fills ntv with the resulting state; with modes at 0 it
// only reads and needs no privilege. The order counts: status, time constant, unit and frequency
// are settled before MOD_OFFSET, since hardupdate and the scaling of the offset depend on them.
int kern_ntp_adjtime(struct thread *td, struct timex *ntv)
{
	uint32_t modes = ntv->modes;
	if (modes != 0) {
		int error = suser(td);
		if (error != 0)
			return error;
	}
	mtx_lock(&Giant);
	if (modes & MOD_MAXERROR)
		time_maxerror = ntv->maxerror;
	if (modes & MOD_ESTERROR)
		time_esterror = ntv->esterror;
	if (modes & MOD_STATUS) {
		// Read-only bits survive a status change, except when the PLL is switched off: then the
		// whole word is reset first.
		if ((time_status & STA_PLL) && !(ntv->status & STA_PLL)) {
			time_state = TIME_OK;
			time_status = STA_UNSYNC;
		}
		time_status &= STA_RONLY;
		time_status |= ntv->status & ~STA_RONLY;
	}
	if (modes & MOD_TIMECONST) {
		if (ntv->constant < 0)
			time_constant = 0;
		else if (ntv->constant > MAXTC)
			time_constant = MAXTC;
		else
			time_constant = ntv->constant;
	}
	if ((modes & MOD_TAI) && ntv->constant > 0)
		time_tai = ntv->constant;
	if (modes & MOD_NANO)
		time_status |= STA_NANO;
	if (modes & MOD_MICRO)
		time_status &= ~STA_NANO;
	if (modes & MOD_CLKB)
		time_status |= STA_CLK;
	if (modes & MOD_CLKA)
		time_status &= ~STA_CLK;
	if (modes & MOD_FREQUENCY) {
		// freq is in ppm with 16 fraction bits, and 1 ppm is 1000 ns/s, so 65536 gives 1000 here.
		// This whole number serves for the range test; the value stored below keeps the fraction.
		int64_t freq = ((int64_t)ntv->freq * 1000) >> 16;
		if (freq > MAXFREQ)
			time_freq = lfp(MAXFREQ);
		else if (freq < -MAXFREQ)
			time_freq = lfp(-MAXFREQ);
		else
			time_freq = (int64_t)ntv->freq * 65536000;
	}
	if (modes & MOD_OFFSET) {
		if (time_status & STA_NANO)
			hardupdate(ntv->offset);
		else
			hardupdate((int64_t)ntv->offset * 1000);
	}

	// The PPS fields go back as the caller gave them.
	if (time_status & STA_NANO)
		ntv->offset = (int32_t)lfp_int(time_offset);
	else
		ntv->offset = (int32_t)(lfp_int(time_offset) / 1000);
	// Divides first, because multiplying first would overflow 64 bits above about 33 ppm. A
	// frequency of 1000 ns/s reads back as 65536.
	ntv->freq = (int32_t)lfp_int((time_freq / 1000) * 65536);
	ntv->maxerror = time_maxerror;
	ntv->esterror = time_esterror;
	ntv->status = time_status;
	ntv->constant = time_constant;
	ntv->precision = (time_status & STA_NANO) ? time_precision : time_precision / 1000;
	ntv->tolerance = MAXFREQ * SCALE_PPM;
	// A clock in error shows up as TIME_ERROR in the result; the call itself still succeeds.
	td->td_retval[0] = ntp_is_time_error() ? TIME_ERROR : time_state;
	mtx_unlock(&Giant);
	return 0;
}

struct ntp_adjtime_args {
	struct timex *tp;
};

int ntp_adjtime(struct thread *td, void *v)
{
	auto uap = (struct ntp_adjtime_args *)v;
	struct timex ntv;
	int error = copyin(uap->tp, &ntv, sizeof(ntv));
	if (error != 0)
		return error;
	error = kern_ntp_adjtime(td, &ntv);
	if (error != 0)
		return error;
	return copyout(&ntv, uap->tp, sizeof(ntv));
}

void kern_ntp_gettime(struct ntptimeval *ntvp)
{
	nanotime(&ntvp->time);
	ntvp->maxerror = time_maxerror;
	ntvp->esterror = time_esterror;
	ntvp->tai = time_tai;
	ntvp->time_state = ntp_is_time_error() ? TIME_ERROR : time_state;
}

struct ntp_gettime_args {
	struct ntptimeval *ntvp;
};

int ntp_gettime(struct thread *td __unused, void *v)
{
	auto uap = (struct ntp_gettime_args *)v;
	struct ntptimeval ntv;
	mtx_lock(&Giant);
	kern_ntp_gettime(&ntv);
	mtx_unlock(&Giant);
	return copyout(&ntv, uap->ntvp, sizeof(ntv));
}

static int ntp_sysctl(SYSCTL_HANDLER_ARGS)
{
	struct ntptimeval ntv;
	kern_ntp_gettime(&ntv);
	return SYSCTL_OUT(req, &ntv, sizeof(ntv));
}

// Privilege is needed even to read. The remainder of the old request is reported before a new
// delta replaces it.
int kern_adjtime(struct thread *td, struct timeval *delta, struct timeval *olddelta)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	if (olddelta != nullptr) {
		olddelta->tv_sec = (int32_t)(time_adjtime / 1000000);
		olddelta->tv_usec = (int32_t)(time_adjtime % 1000000);
		// Brings the microseconds into the range 0 to 999999: -1500000 splits into -1 and -500000,
		// then becomes -2 and 500000.
		if (olddelta->tv_usec < 0) {
			olddelta->tv_usec += 1000000;
			olddelta->tv_sec--;
		}
	}
	if (delta != nullptr)
		time_adjtime = (int64_t)delta->tv_sec * 1000000 + delta->tv_usec;
	mtx_unlock(&Giant);
	return 0;
}

struct adjtime_args {
	struct timeval *delta;
	struct timeval *olddelta;
};

int adjtime(struct thread *td, void *v)
{
	auto uap = (struct adjtime_args *)v;
	struct timeval delta, olddelta, *deltap = nullptr;
	int error;
	if (uap->delta != nullptr) {
		error = copyin(uap->delta, &delta, sizeof(delta));
		if (error != 0)
			return error;
		deltap = &delta;
	}
	// The old value is fetched every time but copied out only on request. If that copy fails, the
	// new adjustment is already in force.
	error = kern_adjtime(td, deltap, &olddelta);
	if (error == 0 && uap->olddelta != nullptr)
		error = copyout(&olddelta, uap->olddelta, sizeof(olddelta));
	return error;
}
} // extern "C"

SYSCTL_NODE(_kern, OID_AUTO, ntp_pll, CTLFLAG_RW, nullptr, "");
SYSCTL_PROC(_kern_ntp_pll, OID_AUTO, gettime, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr,
	    sizeof(struct ntptimeval), ntp_sysctl, "S,ntptimeval", "");

#ifndef HOST_TEST
#include "sys/sysent.h"
#include "sys/syscall.h"
static void ntptime_sysent(void *dummy __unused)
{
	// Marked SYF_MPSAFE, as these three calls take Giant themselves around the clock state.
	sysent[SYS_adjtime] = {SYF_MPSAFE | 2, adjtime, 0, 0, 0, 0};
	sysent[SYS_ntp_adjtime] = {SYF_MPSAFE | 1, ntp_adjtime, 0, 0, 0, 0};
	sysent[SYS_ntp_gettime] = {SYF_MPSAFE | 1, ntp_gettime, 0, 0, 0, 0};
}
SYSINIT(ntptime_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, ntptime_sysent, nullptr);
#endif
