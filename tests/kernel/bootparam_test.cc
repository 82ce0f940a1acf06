// Boot parameters out of range: the runner boots with a bad value and
// says, as "ktest.*" words, what the kernel must have kept instead.

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "i386/include/clock.h"
#include "i386/include/md_var.h"
#include "i386/include/pmap.h"

static long want(const char *name, long dflt)
{
	char *v = getenv(name);
	long n = v ? (long)strtoul(v, nullptr, 0) : dflt;
	freeenv(v);
	return n;
}

KTEST(bootparam_values_hold)
{
	KT_CHECK_EQ(hz, want("ktest.hz", 1000));
	KT_CHECK_EQ(tick, 1000000 / hz);
	// Timer 0's count is what the rate asks, within its 16 bits: a
	// wrapped count would run the clock many times too fast.
	long count = (1193182 + hz / 2) / hz;
	KT_CHECK_EQ(timer0_max_count, count);
	KT_CHECK(timer0_max_count <= 0xffff);

	long nc = want("ktest.ncallout", 0);
	if (nc != 0)
		KT_CHECK_EQ(ncallout, nc);
	KT_CHECK(ncallout > 0);
	// The callout table and its wheel take at most an eighth of memory.
	KT_CHECK((uint64_t)ncallout * sizeof(struct callout) +
		     (uint64_t)callwheelsize * sizeof(struct callout_tailq) <=
		 ptoa((uint64_t)physmem) / 8);
	KT_CHECK(callwheelsize >= ncallout);
	KT_CHECK(lockable_mem_ratio > 0);
	KT_CHECK(maxproc > 0 && maxfiles > 0 && nbuf >= 0);
	// The kmem map is sized from the cluster count without wrapping, and
	// never past twice physical memory.
	KT_CHECK(vm_kmem_size >= 16 * PAGE_SIZE);
	KT_CHECK(vm_kmem_size <= 2 * ptoa((uint64_t)cnt.v_page_count));
}

// A timer rate whose count would not fit timer 0's 16 bits at this clock
// rate, or would stop it, is refused; the clock keeps its count.
KTEST(bootparam_timer_rate_refused)
{
	int before = timer0_max_count;
	// Nothing, a count of 1, and one far past 16 bits at any rate.
	const u_int bad[] = {0, (u_int)hz, 0xffffffff};
	for (u_int b : bad) {
		u_int v = b;
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, "machdep.i8254_freq", nullptr, nullptr,
						&v, sizeof(v), nullptr, 0),
			    EINVAL);
		KT_CHECK_EQ(timer0_max_count, before);
	}
}
