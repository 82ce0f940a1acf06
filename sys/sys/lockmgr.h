#pragma once
// lockmgr locks: the long-term shared/exclusive lock of vnodes
// and buffers, guarded by an interlock from the lockbuilder mutex pool.

#include "sys/types.h"

struct mtx;
struct thread;

// The lockmgr_lock record, under its traditional name.
struct lock {
	struct mtx *lk_interlock;   // guards every other field
	int lk_flags;               // LK_* state and behaviour bits
	int lk_sharecount;
	int lk_waitcount;           // threads sleeping in a request
	short lk_exclusivecount;    // exclusive holder's recursion depth
	short lk_prio;              // msleep priority of every wait
	const char *lk_wmesg;
	int lk_timo;                // ticks for timed waits
	struct thread *lk_lockholder; // LK_NOPROC, LK_KERNPROC or a thread
	struct lock *lk_newlock;    // waiters being transferred there
};
static_assert(sizeof(void *) != 4 || sizeof(struct lock) == 36);

// Request types (bits 0-3 of the flags argument of lockmgr).
#define LK_TYPE_MASK 0x0000000f
#define LK_SHARED 0x00000001
#define LK_EXCLUSIVE 0x00000002
#define LK_UPGRADE 0x00000003
#define LK_EXCLUPGRADE 0x00000004
#define LK_DOWNGRADE 0x00000005
#define LK_RELEASE 0x00000006
#define LK_DRAIN 0x00000007
// Behaviour flags, fixed at lockinit and also accepted per request.
#define LK_EXTFLG_MASK 0x00000ff0
#define LK_NOWAIT 0x00000010
#define LK_SLEEPFAIL 0x00000020
#define LK_CANRECURSE 0x00000040
#define LK_NOSHARE 0x00000080
#define LK_TIMELOCK 0x00000100
// Request-only flags.
#define LK_INTERLOCK 0x00002000  // release the caller's interlock
#define LK_INTERNAL 0x00200000  // the lock's interlock is already held
// State bits.
#define LK_WANT_UPGRADE 0x00010000
#define LK_WANT_EXCL 0x00020000
#define LK_HAVE_EXCL 0x00040000
#define LK_WAITDRAIN 0x00080000
#define LK_DRAINING 0x00100000 // "drained", set with LK_HAVE_EXCL by a drain
#define LK_DRAINED LK_DRAINING
#define LK_SHARE_NONZERO 0x01000000
#define LK_WAIT_NONZERO 0x02000000
#define LK_ALL (LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | \
		LK_SHARE_NONZERO | LK_WAIT_NONZERO) // 0x3070000

// Special holders.
#define LK_NOPROC ((struct thread *)-1)
#define LK_KERNPROC ((struct thread *)-2)

// lockstatus results.
#define LK_STATUS_NONE 0
#define LK_STATUS_SHARED LK_SHARED     // 1
#define LK_STATUS_EXCLUSIVE LK_EXCLUSIVE // 2
#define LK_EXCLOTHER 0x00000008        // held exclusively by another

__BEGIN_DECLS
void lockinit(struct lock *lk, int prio, const char *wmesg, int timo, int flags);
void lockdestroy(struct lock *lk);
int lockmgr(struct lock *lk, u_int flags, struct mtx *interlock, struct thread *td);
int lockstatus(struct lock *lk, struct thread *td);
int lockcount(struct lock *lk);
int lockwaiters(struct lock *lk);
void transferlockers(struct lock *from, struct lock *to);
void lockmgr_printinfo(struct lock *lk);
__END_DECLS
