// Timecounters. All kernel time comes from one free-running counter: the
// timehands ring holds the offset and scale that turn its readings into
// uptime, and tc_windup fills the record after the published one every
// tc_tick ticks, then publishes it with a new generation, so readers take
// no lock and retry on a torn read. The wall clock is uptime plus the boot
// time; stepping the clock moves only the boot time.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timepps.h"

// Readers take the published record, add the scaled count since its offset and convert the result;
// the get variants skip the counter read and return the time of the last wind-up. A counter chosen
// by tc_init or by the hardware entry only sets the timecounter pointer, and the next tc_windup
// moves the records over to it. tc_ticktock drives the wind-ups, which must come more often than
// the counter wraps. Pulse capture uses the same records and generations to time an external
// event.
#define LARGE_STEP 200   // seconds; a bigger step does not replay NTP seconds

// Host tests keep their hand-set clock for microuptime (tests/host).
#ifdef HOST_TEST
#define HOST_WEAK __attribute__((weak))
#else
#define HOST_WEAK
#endif

// Keeps the compiler from moving memory accesses across this point; it emits no instruction.
static inline void tc_barrier(void) { __asm__ __volatile__("" ::: "memory"); }

extern "C" {
// The clock discipline's once-a-second hook; none until it exists.
__attribute__((weak)) void ntp_update_second(int64_t *adjustment, int32_t *newsec);

// Each read moves time forward by one count, so the clock advances even before a real counter
// exists.
static u_int dummy_get_timecount(struct timecounter *)
{
	static u_int now;
	return ++now;
}

static struct timecounter dummy_timecounter = {
    dummy_get_timecount, nullptr, ~0u, 1000000, "dummy", -1000000,
    nullptr, nullptr, {}};

// th0 .. th9, a ring; only th0 is valid at load.
#define TH_EMPTY(next) {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &ths[next]}
// th0 starts at an uptime of one second with a scale of about 2^64 / 1000000, so each count of the
// dummy is a microsecond. Its generation is 1 because 0 marks a record that cannot be read.
static struct timehands ths[10] = {
    {&dummy_timecounter, 0, (uint64_t)-1 / 1000000, 0, {1, 0}, {0, 0}, {0, 0}, 1,
     &ths[1]},
    TH_EMPTY(2), TH_EMPTY(3), TH_EMPTY(4), TH_EMPTY(5), TH_EMPTY(6),
    TH_EMPTY(7), TH_EMPTY(8), TH_EMPTY(9), TH_EMPTY(0)};
#undef TH_EMPTY

static struct timehands *volatile timehands = &ths[0];
struct timecounter *volatile timecounter = &dummy_timecounter;
struct timecounter *timecounters = &dummy_timecounter;

struct bintime boottimebin;
struct timeval boottime;
volatile int32_t time_second = 1;
volatile int32_t time_uptime;
int tc_tick;
int timestepwarnings;
static u_int tc_refresh_collisions;
uint64_t (*cpu_ticks)(void) = tc_cpu_ticks;

// Destinations in the shared page. tc_refresh_shared_times does nothing while the generation
// pointer is null, and leaves out any part whose pointer is null.
struct timecounter *ku_timecounterp;
struct timeval *ku_boottimep;
struct timehands *ku_timehandp;
volatile u_int *ku_generationp;

static u_int nbinuptime, nnanouptime, nmicrouptime, nbintime, nnanotime,
    nmicrotime, ngetbinuptime, ngetnanouptime, ngetmicrouptime, ngetbintime,
    ngetnanotime, ngetmicrotime, nsetclock;
}

static_assert(sizeof(boottime) == 8);

static int sysctl_kern_boottime(SYSCTL_HANDLER_ARGS)
{
	struct timeval bt;

	// Seconds and microseconds are two words, so the pair is copied without letting another thread
	// in between.
	critical_enter();
	bt = boottime;
	critical_exit();
	return SYSCTL_OUT(req, &bt, sizeof(bt));
}
SYSCTL_PROC(_kern, OID_AUTO, boottime, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0,
	    sysctl_kern_boottime, "S,timeval", "System boottime");

SYSCTL_NODE(_kern, OID_AUTO, timecounter, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tick, CTLFLAG_RD, &tc_tick, 0, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, stepwarnings, CTLFLAG_RW,
	   &timestepwarnings, 0, "");
SYSCTL_UINT(_kern_timecounter, OID_AUTO, tc_refresh_collisions, CTLFLAG_RD,
	    &tc_refresh_collisions, 0, "");

#define TC_STATS(foo)                                                          \
	SYSCTL_UINT(_kern_timecounter, OID_AUTO, foo, CTLFLAG_RD, &foo, 0, "")
TC_STATS(nbinuptime);
TC_STATS(nnanouptime);
TC_STATS(nmicrouptime);
TC_STATS(nbintime);
TC_STATS(nnanotime);
TC_STATS(nmicrotime);
TC_STATS(ngetbinuptime);
TC_STATS(ngetnanouptime);
TC_STATS(ngetmicrouptime);
TC_STATS(ngetbintime);
TC_STATS(ngetnanotime);
TC_STATS(ngetmicrotime);
TC_STATS(nsetclock);
#undef TC_STATS

static inline u_int tc_delta(struct timehands *th)
{
	struct timecounter *tc = th->th_counter;
	// The mask makes the difference right across one wrap: with an 8-bit mask, an offset of 250
	// and a reading of 4 give 10. After more than one wrap, whole periods would be lost.
	return (tc->tc_get_timecount(tc) - th->th_offset_count) & tc->tc_counter_mask;
}

extern "C" void binuptime(struct bintime *bt)
{
	struct timehands *th;
	u_int gen;
	struct bintime r;

	nbinuptime++;
	do {
		th = timehands;
		// The generation is read before the data and compared after it. Zero means that the record
		// is being filled, and a change means that it was reused, so in both cases r is thrown
		// away and the loop starts from the newest record.
		gen = th->th_generation;
		tc_barrier();
		r = th->th_offset;
		bintime_addx(&r, th->th_scale * tc_delta(th));
		tc_barrier();
	} while (gen == 0 || gen != th->th_generation);
	*bt = r;
}

extern "C" void nanouptime(struct timespec *tsp)
{
	struct bintime bt;

	nnanouptime++;
	binuptime(&bt);
	bintime2timespec(&bt, tsp);
}

// Weak only in host builds, where a test may supply its own definition.
extern "C" HOST_WEAK void microuptime(struct timeval *tvp)
{
	struct bintime bt;

	nmicrouptime++;
	binuptime(&bt);
	bintime2timeval(&bt, tvp);
}

extern "C" void bintime(struct bintime *bt)
{
	nbintime++;
	binuptime(bt);
	bintime_add(bt, &boottimebin);
}

extern "C" void nanotime(struct timespec *tsp)
{
	struct bintime bt;

	nnanotime++;
	bintime(&bt);
	bintime2timespec(&bt, tsp);
}

extern "C" void microtime(struct timeval *tvp)
{
	struct bintime bt;

	nmicrotime++;
	bintime(&bt);
	bintime2timeval(&bt, tvp);
}

// Reads no hardware, so it is cheap, but the result stands still between wind-ups and can lag
// binuptime by up to tc_tick ticks.
extern "C" void getbinuptime(struct bintime *bt)
{
	struct timehands *th;
	u_int gen;
	struct bintime r;

	ngetbinuptime++;
	do {
		th = timehands;
		gen = th->th_generation;
		tc_barrier();
		r = th->th_offset;
		tc_barrier();
	} while (gen == 0 || gen != th->th_generation);
	*bt = r;
}

extern "C" void getnanouptime(struct timespec *tsp)
{
	struct bintime bt;

	ngetnanouptime++;
	getbinuptime(&bt);
	bintime2timespec(&bt, tsp);
}

extern "C" HOST_WEAK void getmicrouptime(struct timeval *tvp)
{
	struct bintime bt;

	ngetmicrouptime++;
	getbinuptime(&bt);
	bintime2timeval(&bt, tvp);
}

extern "C" void getbintime(struct bintime *bt)
{
	struct timehands *th;
	u_int gen;
	struct bintime r;

	ngetbintime++;
	do {
		th = timehands;
		gen = th->th_generation;
		tc_barrier();
		r = th->th_offset;
		tc_barrier();
	} while (gen == 0 || gen != th->th_generation);
	bintime_add(&r, &boottimebin);
	*bt = r;
}

// The wall-clock value was already converted during the wind-up, so it is only copied here.
extern "C" void getnanotime(struct timespec *tsp)
{
	struct timehands *th;
	u_int gen;
	struct timespec r;

	ngetnanotime++;
	do {
		th = timehands;
		gen = th->th_generation;
		tc_barrier();
		r = th->th_nanotime;
		tc_barrier();
	} while (gen == 0 || gen != th->th_generation);
	*tsp = r;
}

extern "C" void getmicrotime(struct timeval *tvp)
{
	struct timehands *th;
	u_int gen;
	struct timeval r;

	ngetmicrotime++;
	do {
		th = timehands;
		gen = th->th_generation;
		tc_barrier();
		r = th->th_microtime;
		tc_barrier();
	} while (gen == 0 || gen != th->th_generation);
	*tvp = r;
}

// Copies into the shared page under its generation word; an overlapping
// refresh is skipped and counted.
static void tc_refresh_shared_times(struct timecounter *tc, struct timeval *bt,
				    struct timehands *th)
{
	if (ku_generationp == nullptr)
		return;
	// The exchange both claims the page and marks it unreadable. Getting 0 back means that someone
	// else holds it, and the word must then be left alone. A null argument means that the part has
	// not changed.
	u_int ogen = __atomic_exchange_n(ku_generationp, 0u, __ATOMIC_SEQ_CST);
	if (ogen == 0) {
		tc_refresh_collisions++;
		return;
	}
	tc_barrier();
	if (tc != nullptr && ku_timecounterp != nullptr)
		memcpy(ku_timecounterp, tc, sizeof(*tc));
	if (bt != nullptr && ku_boottimep != nullptr)
		memcpy(ku_boottimep, bt, sizeof(*bt));
	if (th != nullptr && ku_timehandp != nullptr)
		memcpy(ku_timehandp, th, sizeof(*th));
	tc_barrier();
	*ku_generationp = (ogen == 0xffffffffu) ? 1 : ogen + 1;
}

static void tc_windup(void)
{
	struct bintime bt;
	struct timehands *th, *tho;
	uint64_t scale;
	u_int delta, ncount, ogen;
	int i;
	int32_t t;
	bool boottime_changed = false, tc_changed = false;

	tho = timehands;
	th = tho->th_next;
	ogen = th->th_generation;
	th->th_generation = 0;
	tc_barrier();
	// The copy stops short of th_generation, so the zero just stored there and the ring link
	// survive.
	memcpy(th, tho, __builtin_offsetof(struct timehands, th_generation));

	delta = tc_delta(th);
	// The new counter is read right after the old one so that both readings stand for nearly the
	// same instant; the changeover below starts from this count.
	if (th->th_counter != timecounter)
		ncount = timecounter->tc_get_timecount(timecounter);
	else
		ncount = 0;
	th->th_offset_count += delta;
	th->th_offset_count &= th->th_counter->tc_counter_mask;
	// Whole seconds first, so that the product cannot overflow.
	while (delta > th->th_counter->tc_frequency) {
		// At 1000000 Hz, a delta of 2500000 becomes two whole seconds and 500000 counts.
		delta -= (u_int)th->th_counter->tc_frequency;
		th->th_offset.sec++;
	}
	// A delta equal to the frequency, with the scale adjusted slightly upwards, makes the product
	// pass 2^64 and wrap to a small number. A large delta with a small product reveals this, and
	// the lost second is added.
	if (delta > th->th_counter->tc_frequency / 2 &&
	    th->th_scale * delta < ((uint64_t)1 << 63))
		th->th_offset.sec++;
	bintime_addx(&th->th_offset, th->th_scale * delta);

	if (th->th_counter->tc_poll_pps != nullptr)
		th->th_counter->tc_poll_pps(th->th_counter);

	bt = th->th_offset;
	bintime_add(&bt, &boottimebin);
	// Wall seconds passed since the previous record, hence the number of calls to the NTP hook.
	// After a step of 300 seconds the hook runs twice and not 300 times.
	i = bt.sec - tho->th_microtime.tv_sec;
	if (i > LARGE_STEP)
		i = 2;
	for (; i > 0 && ntp_update_second != nullptr; i--) {
		int32_t nsec = t = bt.sec;
		ntp_update_second(&th->th_adjustment, &nsec);
		bt.sec = nsec;
		if (bt.sec != t) {
			// The hook may change the second it is given. The difference goes into the boot time,
			// so the wall clock jumps while uptime runs on evenly.
			boottimebin.sec += bt.sec - t;
			boottime_changed = true;
		}
	}
	if (boottime_changed)
		bintime2timeval(&boottimebin, &boottime);
	bintime2timeval(&bt, &th->th_microtime);
	bintime2timespec(&bt, &th->th_nanotime);

	// Comes after the offset was brought up to date with the old counter; from here on the record
	// counts from ncount on the new one.
	if (th->th_counter != timecounter) {
		th->th_counter = timecounter;
		th->th_offset_count = ncount;
		tc_changed = true;
	}

	// 2^64 does not fit in 64 bits, so half of it is divided and the result doubled: at 1000000
	// Hz, 9223372036854 * 2. Dividing the adjustment by 1024 before multiplying keeps the product
	// small, so 4096 adds 8796.
	scale = (uint64_t)1 << 63;
	scale += (uint64_t)((th->th_adjustment / 1024) * 2199);
	scale /= th->th_counter->tc_frequency;
	th->th_scale = scale * 2;

	// Zero is reserved for records that cannot be read, so the count skips it when it wraps.
	if (++ogen == 0)
		ogen = 1;
	tc_barrier();
	th->th_generation = ogen;
	time_second = th->th_microtime.tv_sec;
	time_uptime = th->th_offset.sec;
	timehands = th;
	// A reader that fetched an older record before a counter change goes
	// on extrapolating the old counter, which the new record continues
	// only approximately (the two were read at different instants and
	// need not agree in rate): a reader stalled across the change could
	// then step uptime back.  Retire the older records so it retries.
	if (tc_changed) {
		tc_barrier();
		for (struct timehands *o = th->th_next; o != th; o = o->th_next) {
			u_int g = o->th_generation;
			// Records at generation 0 were never filled and must stay unreadable.
			if (g != 0)
				o->th_generation = g + 1 == 0 ? 1 : g + 1;
		}
	}
	tc_refresh_shared_times(tc_changed ? th->th_counter : nullptr,
				boottime_changed ? &boottime : nullptr, th);
}

extern "C" void tc_init(struct timecounter *tc)
{
	u_int u;

	// Wraps per second plus a tenth. 100000000 Hz on a 16-bit counter gives 1525, then 1677, so
	// with hz at 1000 the counter could wrap between ticks and is marked down to -2000.
	u = (u_int)(tc->tc_frequency / tc->tc_counter_mask);
	u *= 11;
	u /= 10;
	if (u > (u_int)hz && tc->tc_quality >= 0) {
		tc->tc_quality = -2000;
		if (bootverbose) {
			printf("Timecounter \"%s\" frequency %ju Hz", tc->tc_name,
			       (uintmax_t)tc->tc_frequency);
			printf(" -- Insufficient hz, needs at least %u\n", u);
		}
	} else if (tc->tc_quality >= 0 || bootverbose) {
		printf("Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
		       (uintmax_t)tc->tc_frequency, tc->tc_quality);
	}

	// Counters that are not picked are listed too, so the hardware entry can still select them by
	// name.
	tc->tc_next = timecounters;
	timecounters = tc;
	if (tc->tc_quality < 0)
		return;
	if (tc->tc_quality < timecounter->tc_quality)
		return;
	// At equal quality the higher frequency wins, and on a full tie the newcomer does.
	if (tc->tc_quality == timecounter->tc_quality &&
	    tc->tc_frequency < timecounter->tc_frequency)
		return;
	(void)tc->tc_get_timecount(tc);
	(void)tc->tc_get_timecount(tc);
	timecounter = tc;
	strlcpy(tc->tc_name_copy, tc->tc_name, sizeof(tc->tc_name_copy));
}

extern "C" uint64_t tc_getfrequency(void)
{
	// Asks the published record and not timecounter, which may already name a counter that the
	// next wind-up has yet to adopt.
	return timehands->th_counter->tc_frequency;
}

extern "C" void tc_setclock(struct timespec *ts)
{
	struct timespec ts2;
	struct bintime bt, bt2;

	// The clock interrupt winds up too: taken inside this wind-up it would
	// fill the same record, leaving this one a count older than the one it
	// subtracts (an hour's step on a 32-bit counter), and could change the
	// boot time between the read and the write here.
	spinlock_enter();
	nsetclock++;
	binuptime(&bt2);
	timespec2bintime(ts, &bt);
	// The new boot time is the requested time minus uptime: setting 1000 at an uptime of 100 gives
	// 900. bt2 then becomes the old wall time for the log, so it must be added up before
	// boottimebin is replaced.
	bintime_sub(&bt, &bt2);
	bintime_add(&bt2, &boottimebin);
	boottimebin = bt;
	bintime2timeval(&bt, &boottime);
	tc_refresh_shared_times(nullptr, &boottime, nullptr);

	// Winding up at once refreshes the stored wall times, which getnanotime and getmicrotime would
	// otherwise return unchanged until the next regular wind-up.
	tc_windup();
	spinlock_exit();
	if (timestepwarnings) {
		bintime2timespec(&bt2, &ts2);
		kern_log(LOG_INFO, "Time stepped from %jd.%09ld to %jd.%09ld\n",
			 (intmax_t)ts2.tv_sec, (long)ts2.tv_nsec, (intmax_t)ts->tv_sec,
			 (long)ts->tv_nsec);
	}
}

extern "C" void tc_ticktock(void)
{
	static int count;

	// tc_tick is 0 until inittimecounter has run, so up to then every call winds up.
	if (++count < tc_tick)
		return;
	count = 0;
	tc_windup();
}

static void inittimecounter(void *dummy __unused)
{
	u_int p;

	if (hz > 1000)
		tc_tick = (hz + 500) / 1000;
	else
		tc_tick = 1;
	p = (u_int)((uint64_t)tc_tick * 1000000 / hz);
	if (bootverbose)
		printf("Timecounters tick every %d.%03u msec\n", p / 1000, p % 1000);
	(void)timecounter->tc_get_timecount(timecounter);
	(void)timecounter->tc_get_timecount(timecounter);
}
SYSINIT(timecounter, SI_SUB_CLOCKS, SI_ORDER_SECOND, inittimecounter, nullptr);

static int sysctl_kern_timecounter_hardware(SYSCTL_HANDLER_ARGS)
{
	char newname[32];
	struct timecounter *newtc, *tc;
	int error;

	tc = timecounter;
	strlcpy(newname, tc->tc_name, sizeof(newname));
	// Works on a local copy, so a rejected name changes nothing. The string handler sends the
	// current name first and takes a new one of at most 31 characters.
	error = sysctl_handle_string(oidp, &newname[0], sizeof(newname), req);
	if (error != 0 || req->newptr == nullptr || strcmp(newname, tc->tc_name) == 0)
		return error;
	for (newtc = timecounters; newtc != nullptr; newtc = newtc->tc_next) {
		if (strcmp(newname, newtc->tc_name) != 0)
			continue;
		(void)newtc->tc_get_timecount(newtc);
		(void)newtc->tc_get_timecount(newtc);
		// No quality test here, so a counter that tc_init passed over can be chosen. The records
		// change at the next wind-up.
		timecounter = newtc;
		return 0;
	}
	return EINVAL;
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, hardware, CTLTYPE_STRING | CTLFLAG_RW,
	    nullptr, 0, sysctl_kern_timecounter_hardware, "A", "");

static int sysctl_kern_timecounter_choice(SYSCTL_HANDLER_ARGS)
{
	char buf[32];
	const char *spc = "";
	struct timecounter *tc;
	int error = 0;

	for (tc = timecounters; error == 0 && tc != nullptr; tc = tc->tc_next) {
		int n = snprintf(buf, sizeof(buf), "%s%s(%d)", spc, tc->tc_name,
				 tc->tc_quality);
		// snprintf returns the length it wanted to write, so an entry that was cut must be limited
		// to the 31 characters really in buf.
		if (n > (int)sizeof(buf) - 1)
			n = (int)sizeof(buf) - 1;
		error = SYSCTL_OUT(req, buf, (size_t)n);
		spc = " ";
	}
	return error;
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, choice, CTLTYPE_STRING | CTLFLAG_RD,
	    nullptr, 0, sysctl_kern_timecounter_choice, "A", "");

// A 64-bit tick count from the current counter, extended in software.
extern "C" uint64_t tc_cpu_ticks(void)
{
	static uint64_t base;
	static u_int last;
	struct timecounter *tc = timehands->th_counter;
	u_int u = tc->tc_get_timecount(tc) & tc->tc_counter_mask;

	// A reading below the last one is taken as a wrap: with a 32-bit mask, going from 0xfffffff0
	// to 0x10 adds 2^32 to base. It must be called at least once in each period, or a wrap goes
	// unseen.
	if (u < last)
		base += (uint64_t)tc->tc_counter_mask + 1;
	last = u;
	return u + base;
}

// Pulse-per-second capture (RFC 2783). Nothing here feeds the pulses into
// the clock discipline.

extern "C" void pps_init(struct pps_state *pps)
{
	// The driver sets its capture bits beforehand; the matching offset capabilities are derived
	// from them here.
	pps->ppscap |= PPS_TSFMT_TSPEC;
	if (pps->ppscap & PPS_CAPTUREASSERT)
		pps->ppscap |= PPS_OFFSETASSERT;
	if (pps->ppscap & PPS_CAPTURECLEAR)
		pps->ppscap |= PPS_OFFSETCLEAR;
}

// Takes just the raw count, so it can run right at the pulse and leave the arithmetic to
// pps_event. A generation that changed during the read is stored as 0, which makes pps_event drop
// the pulse.
extern "C" void pps_capture(struct pps_state *pps)
{
	struct timehands *th = timehands;

	pps->capgen = th->th_generation;
	pps->capth = th;
	pps->capcount = th->th_counter->tc_get_timecount(th->th_counter);
	if (pps->capgen != th->th_generation)
		pps->capgen = 0;
}

extern "C" void pps_event(struct pps_state *pps, int event)
{
	struct bintime bt;
	struct timespec ts, *tsp, *osp;
	u_int tcount, *pcount;
	int foff;
	pps_seq_t *pseq;

	if (pps->capgen == 0 || pps->capgen != pps->capth->th_generation)
		return;
	if (event == PPS_CAPTUREASSERT) {
		tsp = &pps->ppsinfo.assert_tu.tspec;
		osp = &pps->ppsparam.assert_off_tu.tspec;
		foff = pps->ppsparam.mode & PPS_OFFSETASSERT;
		pcount = &pps->ppscount[0];
		pseq = &pps->ppsinfo.assert_sequence;
	} else {
		tsp = &pps->ppsinfo.clear_tu.tspec;
		osp = &pps->ppsparam.clear_off_tu.tspec;
		foff = pps->ppsparam.mode & PPS_OFFSETCLEAR;
		pcount = &pps->ppscount[1];
		pseq = &pps->ppsinfo.clear_sequence;
	}

	// A new counter: its counts cannot be compared with the old ones yet.
	if (pps->ppstc != pps->capth->th_counter) {
		pps->ppstc = pps->capth->th_counter;
		*pcount = pps->capcount;
		pps->ppscount[2] = pps->capcount;
		// The first pulse after a change only records its count; the timestamp and the sequence
		// number stay as they were.
		return;
	}

	tcount = pps->capcount - pps->capth->th_offset_count;
	tcount &= pps->capth->th_counter->tc_counter_mask;
	bt = pps->capth->th_offset;
	bintime_addx(&bt, pps->capth->th_scale * tcount);
	bintime_add(&bt, &boottimebin);
	bintime2timespec(&bt, &ts);

	// Checked again after the arithmetic: if the record was reused meanwhile, ts may mix two
	// states, so the event is dropped before anything is stored.
	if (pps->capgen != pps->capth->th_generation)
		return;

	*pcount = pps->capcount;
	(*pseq)++;
	*tsp = ts;
	if (foff) {
		tsp->tv_sec += osp->tv_sec;
		tsp->tv_nsec += osp->tv_nsec;
		// 900000000 ns plus an offset of 200000000 becomes 100000000 ns and one more second. One
		// correction is enough as long as the offset's nanosecond part is under a second in size.
		if (tsp->tv_nsec < 0) {
			tsp->tv_nsec += 1000000000;
			tsp->tv_sec -= 1;
		} else if (tsp->tv_nsec >= 1000000000) {
			tsp->tv_nsec -= 1000000000;
			tsp->tv_sec += 1;
		}
	}
}

extern "C" int pps_ioctl(u_long cmd, caddr_t data, struct pps_state *pps)
{
	struct pps_params *app;
	struct pps_fetch_args *fapi;

	switch (cmd) {
	case PPS_IOC_CREATE:
	case PPS_IOC_DESTROY:
		return 0;
	case PPS_IOC_SETPARAMS:
		app = (struct pps_params *)data;
		// A mode bit outside the driver's capabilities refuses the whole set, and the old
		// parameters stay.
		if (app->mode & ~pps->ppscap)
			return EINVAL;
		pps->ppsparam = *app;
		return 0;
	case PPS_IOC_GETPARAMS:
		app = (struct pps_params *)data;
		*app = pps->ppsparam;
		app->api_version = PPS_API_VERS_1;
		return 0;
	case PPS_IOC_GETCAP:
		*(int *)data = pps->ppscap;
		return 0;
	case PPS_IOC_FETCH:
		fapi = (struct pps_fetch_args *)data;
		if (fapi->tsformat && fapi->tsformat != PPS_TSFMT_TSPEC)
			return EINVAL;
		// Fetch returns the latest pulses at once and cannot wait for one, so any nonzero timeout
		// is refused.
		if (fapi->timeout.tv_sec || fapi->timeout.tv_nsec)
			return EOPNOTSUPP;
		pps->ppsinfo.current_mode = pps->ppsparam.mode;
		fapi->pps_info_buf = pps->ppsinfo;
		return 0;
	case PPS_IOC_KCBIND:
		return EOPNOTSUPP;
	default:
		return -3; // not ours: the caller tries its own commands
	}
}
