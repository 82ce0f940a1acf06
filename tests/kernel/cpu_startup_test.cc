// What the CPU start-up step leaves behind besides its banner (the banner
// itself is checked in boot_test.cc): the kernel/user shared page, kept
// up to date by the time code, and the buffer cache's queues and limits.

#include "sys/buf.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "vm/vm.h"
#include "vm/kushmem.h"
#include "vm/vm_page.h"

extern "C" {
extern vm_page_t bogus_page;
extern long lorunningspace, hirunningspace, maxbufspace;
extern int numfreebuffers, hifreebuffers, lofreebuffers;
extern struct mtx bqlock, rbreqlock, nblock, bdlock, bdonelock;
}

KTEST(cpu_startup_shared_page)
{
	KT_REQUIRE(ku_shmemp != nullptr);
	KT_CHECK_EQ((uintptr_t)ku_shmemp & PAGE_MASK, 0);
	KT_CHECK_EQ(*(volatile uint16_t *)ku_shmemp, 0x1234);
	KT_CHECK_EQ(((volatile uint8_t *)ku_shmemp)[2], 1);
	KT_CHECK_EQ(((volatile uint8_t *)ku_shmemp)[3], 0);
	KT_CHECK((caddr_t)ku_timecounterp == ku_shmemp + 4);
	KT_CHECK((caddr_t)ku_boottimep == ku_shmemp + 56);
	KT_CHECK((caddr_t)ku_timehandp == ku_shmemp + 64);
	KT_CHECK((caddr_t)ku_generationp == ku_shmemp + 124);
	// Nothing past the last field.
	bool rest_zero = true;
	for (int i = 128; i < PAGE_SIZE; i++)
		rest_zero &= ku_shmemp[i] == 0;
	KT_CHECK(rest_zero);

	// The clock's wind-ups copy the current counter and time base in
	// under a changing generation.
	u_int gen = *ku_generationp;
	KT_CHECK(gen != 0);
	// The next wind-up, however late the clock ticks come (at most ~5 s).
	for (int i = 0; i < 500 && *ku_generationp == gen; i++)
		DELAY(10000);
	u_int gen2 = *ku_generationp;
	KT_CHECK(gen2 != 0 && gen2 != gen);
	KT_CHECK(ku_timecounterp->tc_get_timecount == timecounter->tc_get_timecount);
	KT_CHECK_EQ(ku_timecounterp->tc_frequency, timecounter->tc_frequency);
	KT_CHECK_EQ(ku_boottimep->tv_sec, boottime.tv_sec);
}

KTEST(cpu_startup_buffer_cache)
{
	// A wired page of no object, for reads over valid pages.
	KT_REQUIRE(bogus_page != nullptr);
	KT_CHECK(bogus_page->object == nullptr);
	KT_CHECK(bogus_page->wire_count >= 1);
	KT_CHECK_STREQ(mtx_name(&bqlock), "buf queue lock");
	KT_CHECK_STREQ(mtx_name(&rbreqlock), "runningbufspace lock");
	KT_CHECK_STREQ(mtx_name(&nblock), "needsbuffer lock");
	KT_CHECK_STREQ(mtx_name(&bdlock), "buffer daemon lock");
	KT_CHECK_STREQ(mtx_name(&bdonelock), "bdone lock");
	KT_CHECK_EQ(lorunningspace, 524288);
	KT_CHECK_EQ(hirunningspace, 1048576);
	// The limits follow the header count (none until the cache sizes it).
	KT_CHECK_EQ(maxbufspace, (long)nbuf * 16384);
	KT_CHECK_EQ(numfreebuffers, nbuf);
	KT_CHECK_EQ(lofreebuffers, nbuf / 18 + 5);
	KT_CHECK_EQ(hifreebuffers, 2 * lofreebuffers);
}
