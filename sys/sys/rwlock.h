/*
 * Encodes a whole lock in one state word: in read mode it counts readers, in write mode it holds
 * the owner's value, and the low four bits are flags in both. The macros at the end pass the
 * caller's file and line to the underscore functions. A lock has to be initialised, directly or
 * through RW_SYSINIT, before it is taken.
 */
#pragma once
// Reader/writer locks for short non-sleeping sections; waiters
// block on the lock's turnstile (writers queue 0, readers queue 1).

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"

struct thread;

struct rwlock {
	struct lock_object lock_object; // class lock_class_rw
	volatile uintptr_t rw_lock;     // state word, see RW_LOCK_* below
	u_int rw_recurse;               // extra write acquisitions
};
static_assert(sizeof(void *) != 4 || sizeof(struct rwlock) == 32);

// Lock word.
#define RW_LOCK_READ 0x01            // read mode; readers in bits 4-31
#define RW_LOCK_READ_WAITERS 0x02
#define RW_LOCK_WRITE_WAITERS 0x04
#define RW_LOCK_RECURSED 0x08
#define RW_LOCK_FLAGMASK 0x0f
#define RW_LOCK_WAITERS (RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS)
#define RW_READERS_SHIFT 4
#define RW_ONE_READER (1 << RW_READERS_SHIFT)
// Meaningful in read mode alone; in write mode the same bits belong to the owner value.
#define RW_READERS(x) ((x) >> RW_READERS_SHIFT)
// Three readers give 0x31, and adding RW_ONE_READER for a fourth gives 0x41.
#define RW_READERS_LOCK(x) ((uintptr_t)(x) << RW_READERS_SHIFT | RW_LOCK_READ)
// Read mode with no readers, so going from free to one reader is the same step as any other, 0x01
// to 0x11.
#define RW_UNLOCKED RW_READERS_LOCK(0) // 1
// Lacks the read bit and has no owner, so it differs from the free word and from a word with
// readers.
#define RW_DESTROYED (RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS) // 6
// Masks the flags off, so an owner value must have its low four bits clear: 0xc0001008 gives
// 0xc0001000, with RW_LOCK_RECURSED removed.
#define RW_OWNER(x) ((x) & RW_LOCK_READ ? 0 : (x) & ~(uintptr_t)RW_LOCK_FLAGMASK)

// Options of rw_init_flags.
#define RW_DUPOK 0x01
#define RW_NOPROFILE 0x02
#define RW_NOWITNESS 0x04
#define RW_QUIET 0x08
#define RW_RECURSE 0x10  // _rw_try_wlock may recurse
#define RW_SLEEPABLE 0x20 // lock flag LO_SLEEPABLE

// rw_assert conditions.
#define RA_LOCKED 0x01
#define RA_RLOCKED 0x02
#define RA_WLOCKED 0x04
#define RA_UNLOCKED 0x08

struct rw_args {
	struct rwlock *ra_rw;
	const char *ra_desc;
};

// The argument record is static because rw_sysinit receives a single pointer and runs later, at
// the lock stage of start-up. The name is pasted into identifiers, so it must be unique within a
// source file.
#define RW_SYSINIT(name, rw, desc)                                             \
	static struct rw_args name##_rw_args = {(rw), (desc)};                 \
	SYSINIT(name##_rw_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, rw_sysinit,   \
		&name##_rw_args);                                              \
	SYSUNINIT(name##_rw_sysuninit, SI_SUB_LOCK, SI_ORDER_MIDDLE,           \
		  rw_destroy, (rw))

__BEGIN_DECLS
void rw_init_flags(struct rwlock *rw, const char *name, int opts);
void rw_destroy(struct rwlock *rw);
void rw_sysinit(void *arg);
// rw_unlock relies on this answer to choose between the write and the read release.
int rw_wowned(struct rwlock *rw);
void _rw_wlock(struct rwlock *rw, const char *file, int line);
void _rw_wunlock(struct rwlock *rw, const char *file, int line);
void _rw_rlock(struct rwlock *rw, const char *file, int line);
void _rw_runlock(struct rwlock *rw, const char *file, int line);
int _rw_try_rlock(struct rwlock *rw, const char *file, int line);
int _rw_try_wlock(struct rwlock *rw, const char *file, int line);
int _rw_try_upgrade(struct rwlock *rw, const char *file, int line);
void _rw_downgrade(struct rwlock *rw, const char *file, int line);
void _rw_wlock_hard(struct rwlock *rw, uintptr_t tid, const char *file, int line);
void _rw_wunlock_hard(struct rwlock *rw, uintptr_t tid, const char *file, int line);
void _rw_assert(struct rwlock *rw, int what, const char *file, int line);
void db_show_rwlock(struct lock_object *lock);
__END_DECLS

#define rw_init(rw, name) rw_init_flags((rw), (name), 0)
#define rw_wlock(rw) _rw_wlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_wunlock(rw) _rw_wunlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_rlock(rw) _rw_rlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_runlock(rw) _rw_runlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_try_rlock(rw) _rw_try_rlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_try_wlock(rw) _rw_try_wlock((rw), LOCK_FILE, LOCK_LINE)
#define rw_try_upgrade(rw) _rw_try_upgrade((rw), LOCK_FILE, LOCK_LINE)
#define rw_downgrade(rw) _rw_downgrade((rw), LOCK_FILE, LOCK_LINE)
#define rw_unlock(rw)                                                          \
	do {                                                                   \
		if (rw_wowned(rw))                                             \
			rw_wunlock(rw);                                        \
		else                                                           \
			rw_runlock(rw);                                        \
	} while (0)
#define rw_assert(rw, what) _rw_assert((rw), (what), LOCK_FILE, LOCK_LINE)
#define rw_initialized(rw) (((rw)->lock_object.lo_flags & LO_INITIALIZED) != 0)
