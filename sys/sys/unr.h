#pragma once
// Unit-number allocator: the lowest free integer of a range, in memory that
// grows with the fragmentation of the allocated set, not with its size.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/malloc.h"

struct mtx;

// One item of the list: a run of allocated units (ptr = the header), a run
// of free units (ptr = nullptr) or a bitmap of up to 120 (ptr = its record).
struct unr {
	TAILQ_ENTRY(unr) list;
	u_int len;   // units covered
	void *ptr;
};

#define UNR_NBITS 120  // units in one bitmap record

// A bitmap record, carved from an item-sized allocation.
struct unrb {
	u_char busy;             // bits set
	u_char map[UNR_NBITS / 8];   // bit k % 8 of byte k / 8: unit k, 1 = allocated
};
static_assert(sizeof(struct unrb) <= sizeof(struct unr));
static_assert(sizeof(struct unrb) == 16);

TAILQ_HEAD(unrhd, unr);

struct unrhdr {
	struct unrhd head;  // items after the first allocated units
	u_int low;          // lowest unit
	u_int high;         // highest unit
	u_int busy;         // units allocated
	u_int alloc;        // item and bitmap records in use
	u_int first;        // allocated units at the start, before the list
	u_int last;         // free units at the end, after the list
	struct mtx *mtx;
};
static_assert(sizeof(void *) != 4 || sizeof(struct unr) == 16);
static_assert(sizeof(void *) != 4 || sizeof(struct unrhdr) == 36);

MALLOC_DECLARE(M_UNIT);

__BEGIN_DECLS
extern struct mtx unitmtx;  // for headers created without a mutex

struct unrhdr *new_unrhdr(int low, int high, struct mtx *mutex);
void delete_unrhdr(struct unrhdr *uh);
int alloc_unr(struct unrhdr *uh);
int alloc_unrl(struct unrhdr *uh);
void free_unr(struct unrhdr *uh, u_int item);
__END_DECLS
