// Uptime. The timecounters (hands wound by hardclock, counters chosen by
// quality) are not here yet; until they are, uptime is read straight from
// the hardware. With a TSC its rate is measured once against i8254 counter 2
// (gated through port 0x61) or taken from the machine layer's calibration.
// Without one, counter 2 runs free and is extended in software on every
// read, which loses whole 55 ms periods if nobody reads the clock for that
// long: time then runs slow but never backwards.
//
// Uptime starts at one second at the first read, early in start-up, so that
// no reading is ever zero.

#include "sys/time.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/specialreg.h"

#define TIMER_FREQ 1193182   // i8254 input clock, Hz
#define IO_TIMER_CNTR2 0x42
#define IO_TIMER_MODE 0x43
#define TIMER_SEL2 0x80      // counter 2
#define TIMER_LATCH 0x00     // latch the count for reading
#define TIMER_16BIT 0x30     // low byte then high byte
#define TIMER_INTTC 0x00     // mode 0: count down once, OUT rises at 0
#define TIMER_RATEGEN 0x04   // mode 2: reload and count forever
#define IO_PPI 0x61
#define PPI_GATE2 0x01       // counter 2 counts while set
#define PPI_SPKR 0x02        // speaker follows counter 2 while set
#define PPI_OUT2 0x20        // counter 2 output

namespace {

bool tc_ready;
bool tc_use_tsc;
uint64_t tc_freq;        // counts per second of the source in use
uint64_t tc_base;        // TSC at the first read
uint64_t pit_total;      // counter 2 counts since the first read
uint16_t pit_last;

uint16_t pit_read2()
{
	outb(IO_TIMER_MODE, TIMER_SEL2 | TIMER_LATCH);
	u_int lo = inb(IO_TIMER_CNTR2);
	u_int hi = inb(IO_TIMER_CNTR2);
	return (uint16_t)(lo | hi << 8);
}

// TSC counts during one 50 ms run of counter 2, scaled to a second; 0 when
// the counter's output never rises.
uint64_t calibrate_tsc()
{
	const u_int ticks = TIMER_FREQ / 20;
	u_char ppi = inb(IO_PPI);
	outb(IO_PPI, ppi & ~(PPI_SPKR | PPI_GATE2));
	outb(IO_TIMER_MODE, TIMER_SEL2 | TIMER_16BIT | TIMER_INTTC);
	outb(IO_TIMER_CNTR2, ticks & 0xff);
	outb(IO_TIMER_CNTR2, ticks >> 8);
	uint64_t t0 = rdtsc();
	outb(IO_PPI, (ppi & ~PPI_SPKR) | PPI_GATE2);
	u_int spins = 0;
	while ((inb(IO_PPI) & PPI_OUT2) == 0)
		if (++spins == 100000000)
			break;
	uint64_t t1 = rdtsc();
	outb(IO_PPI, ppi & ~PPI_SPKR);
	if (spins == 100000000 || t1 <= t0)
		return 0;
	return (t1 - t0) * TIMER_FREQ / ticks;
}

void pit_start_free_running()
{
	u_char ppi = inb(IO_PPI);
	outb(IO_PPI, (ppi & ~PPI_SPKR) | PPI_GATE2);
	outb(IO_TIMER_MODE, TIMER_SEL2 | TIMER_16BIT | TIMER_RATEGEN);
	outb(IO_TIMER_CNTR2, 0);  // 65536
	outb(IO_TIMER_CNTR2, 0);
	pit_last = pit_read2();
	pit_total = 0;
}

// Called with interrupts off, which on one processor also keeps every
// other user of the i8254 port sequences out.
void tc_setup()
{
	if (cpu_feature & CPUID_TSC) {
		tc_freq = tsc_freq != 0 ? tsc_freq : calibrate_tsc();
		if (tc_freq != 0) {
			tc_use_tsc = true;
			tc_base = rdtsc();
		}
	}
	if (!tc_use_tsc) {
		tc_freq = TIMER_FREQ;
		pit_start_free_running();
	}
	tc_ready = true;
}

uint64_t tc_counts()
{
	if (tc_use_tsc)
		return rdtsc() - tc_base;
	uint16_t now = pit_read2();
	pit_total += (uint16_t)(pit_last - now);  // counts down
	pit_last = now;
	return pit_total;
}

} // namespace

extern "C" void microuptime(struct timeval *tvp)
{
	u_int ef = intr_disable();
	if (!tc_ready)
		tc_setup();
	uint64_t c = tc_counts();
	intr_restore(ef);
	uint64_t sec = c / tc_freq;
	uint64_t rem = c % tc_freq;
	tvp->tv_sec = (int32_t)(sec + 1);
	tvp->tv_usec = (int32_t)(rem * 1000000 / tc_freq);
}

// No clock interrupt winds a cheap copy yet: read the precise time.
extern "C" void getmicrouptime(struct timeval *tvp)
{
	microuptime(tvp);
}
