#pragma once
// The decisions of process swapping, kernel-stack sizing and user-buffer
// wiring, kept apart from the locking around them so that each rule can be
// checked on its own.

#include "sys/types.h"
#include "sys/errno.h"

// Scheduling flag of a process whose stacks are being swapped out.
#ifndef PS_SWAPPINGOUT
#define PS_SWAPPINGOUT 0x00200
#endif

#define VM_KSTACK_DEFAULT_PAGES 3
#define VM_KSTACK_MAX_PAGES 32

// A thread better than this priority (numerically below) pins its process.
#define VM_SWAPOUT_PRI_LIMIT 88

// Inhibitors, scheduling classes and flags the rules read.
#define VM_SW_TDI_SUSPENDED 0x1
#define VM_SW_TDI_SLEEPING 0x2
#define VM_SW_PRI_REALTIME 2
#define VM_SW_PRI_FIFO_BIT 8

// Pages of a new kernel stack asked for with `pages`.
static inline int vm_kstack_pages(int pages)
{
	if (pages <= 1)
		return VM_KSTACK_DEFAULT_PAGES;
	return pages > VM_KSTACK_MAX_PAGES ? VM_KSTACK_MAX_PAGES : pages;
}

// A thread that keeps its process in memory: a good priority, or one that
// is neither suspended nor sleeping.
static inline bool vm_swapout_thread_pins(int priority, int inhibitors)
{
	return priority < VM_SWAPOUT_PRI_LIMIT ||
	    (inhibitors & (VM_SW_TDI_SUSPENDED | VM_SW_TDI_SLEEPING)) == 0;
}

// Whether a thread group lets its process be swapped out; its sleep time is
// folded into *minslp. `pinned` says whether one of its threads pins it.
static inline bool vm_swapout_group_allows(int pri_class, u_int slptime, bool pinned,
					   int action, u_int thresh1, u_int thresh2,
					   u_int *minslp)
{
	if ((pri_class & ~VM_SW_PRI_FIFO_BIT) == VM_SW_PRI_REALTIME)
		return false;
	if (slptime < thresh1 || pinned)
		return false;
	if ((action & 0x1) == 0 && !((action & 0x2) && slptime >= thresh2))
		return false;
	if (slptime < *minslp)
		*minslp = slptime;
	return true;
}

// After every group allowed it: swap the process out?
static inline bool vm_swapout_decide(int action, u_int minslp, u_int thresh2)
{
	return (action & 0x1) || ((action & 0x2) && minslp > thresh2);
}

// The swapper's priority of a swapped-out thread.
static inline int vm_swapin_priority(u_int swtime, u_int slptime, int nice, bool swapinreq)
{
	int pri = (int)swtime + (int)slptime;
	if (!swapinreq)
		pri -= nice * 8;
	return pri;
}

// The checks of vslock before any wiring: EINVAL for a wrapping range,
// ENOMEM beyond the wired-page limit or the locked-memory limit (which
// allows everything at 4 GB or more). npages receives the page count.
static inline int vm_vslock_check(uintptr_t addr, size_t len, u_int max_wired,
				  u_int already_wired, uint64_t lock_limit, u_int *npages)
{
	const uintptr_t pmask = 4095;
	uintptr_t end = addr + len;
	if (end < addr)
		return EINVAL;
	uintptr_t rend = (end + pmask) & ~pmask;
	if (rend < end)
		return EINVAL;
	uintptr_t start = addr & ~pmask;
	u_int n = (u_int)((rend - start) >> 12);
	if (rend == 0 && end != 0)
		return EINVAL;
	*npages = n;
	if (n > max_wired)
		return ENOMEM;
	if (lock_limit < 0x100000000ULL &&
	    ((uint64_t)n + already_wired) * 4096 > lock_limit)
		return ENOMEM;
	return 0;
}

// The watchdog report's swap note: while processes are swapped out, " SWAP"
// joins the text when it fits in the 255 characters, and the cause is
// counted either way. Answers whether a note was due.
template <class Msg>
static inline bool vm_watchdog_swap_note(Msg *msg, int swapped)
{
	if (swapped <= 0)
		return false;
	if (msg->wd_len + 5 < sizeof(msg->wd_msg)) {
		for (int i = 0; i < 6; i++)
			msg->wd_msg[msg->wd_len + i] = " SWAP"[i];
		msg->wd_len += 5;
	}
	msg->wd_count++;
	return true;
}

