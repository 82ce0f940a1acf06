// The kernel/user shared page: one page of kernel memory that the
// timekeeping code keeps a copy of its state in, for user programs that
// read the time without a system call. Mapping it into processes comes
// with the process address spaces; here the page is made and laid out.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_kushmem.h"
#include "vm/vm_map.h"

static_assert(TC_SHARED_TH_OFF + sizeof(struct timehands) == TC_SHARED_GEN_OFF);
static_assert(TC_SHARED_TC_OFF + sizeof(struct timecounter) <= TC_SHARED_BOOTTIME_OFF);

extern "C" {
caddr_t ku_shmemp;

void kushmem_time_init(void)
{
	if (ku_shmemp == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "ku_shmemp",
		      __FILE__, 123);
	ku_timecounterp = (struct timecounter *)(ku_shmemp + TC_SHARED_TC_OFF);
	ku_boottimep = (struct timeval *)(ku_shmemp + TC_SHARED_BOOTTIME_OFF);
	ku_timehandp = (struct timehands *)(ku_shmemp + TC_SHARED_TH_OFF);
	// The generation first: the time code copies in once it is non-zero.
	*(volatile uint16_t *)ku_shmemp = TC_SHARED_MAGIC;
	*(volatile uint8_t *)(ku_shmemp + 2) = TC_SHARED_VERSION;
	auto *gen = (volatile u_int *)(ku_shmemp + TC_SHARED_GEN_OFF);
	*gen = 1;
	ku_generationp = gen;
}

void kushmem_md_init(void)
{
	kushmem_time_init();
}

void kushmem_init(void)
{
	vm_offset_t page = kmem_alloc(kernel_map, PAGE_SIZE);
	if (page == 0)
		panic("%s: failed to allocate kernel-user shared page", "kushmem_init");
	ku_shmemp = (caddr_t)page;
	bzero(ku_shmemp, PAGE_SIZE);
	kushmem_md_init();
}
}
