#pragma once
// The layout of the kernel/user shared page as user programs see it, and
// the reader's side of its generation protocol. Plain C, so that user
// programs take it as it stands.

#include <stdint.h>

#define KUSHMEM_MAGIC_OFF 0      // 16 bits: 0x1234
#define KUSHMEM_VERSION_OFF 2    // 8 bits: 1
#define KUSHMEM_TC_OFF 4         // the timecounter record, 13 words
#define KUSHMEM_BOOTTIME_OFF 56  // boot time: seconds, microseconds
#define KUSHMEM_TH_OFF 64        // the time base record, 15 words
#define KUSHMEM_GEN_OFF 124      // generation: 0 while the kernel writes
#define KUSHMEM_DATA_LEN 120     // the bytes the generation guards (4..124)

// Copies the guarded bytes (offsets 4 to 123) into dst and answers 1
// when the copy is whole: the generation was non-zero before the copy and
// unchanged after it. 0 means an update was under way or came between;
// the caller tries again.
static inline int kushmem_copy(const volatile unsigned char *page,
			       unsigned char *dst)
{
	const volatile uint32_t *gen =
	    (const volatile uint32_t *)(page + KUSHMEM_GEN_OFF);
	uint32_t g1 = *gen;
	if (g1 == 0)
		return 0;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	for (int i = 0; i < KUSHMEM_DATA_LEN; i++)
		dst[i] = page[KUSHMEM_TC_OFF + i];
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return *gen == g1;
}
