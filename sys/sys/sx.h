#pragma once
// Shared/exclusive locks: sx, whose waiters sleep on the
// lock's sleep queue (readers queue 1, writers queue 0), and the maker's
// spin-based yux lock.

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/kernel.h"
#include "sys/mutex.h"

struct thread;

struct sx {
	struct lock_object lock_object; // class lock_class_sx
	volatile uintptr_t sx_lock;     // state word, see SX_LOCK_* below
	u_int sx_recurse;               // extra exclusive acquisitions
};
static_assert(sizeof(void *) != 4 || sizeof(struct sx) == 32);

// Lock word.
#define SX_LOCK_SHARED 0x01            // shared mode; sharers in bits 4-31
#define SX_LOCK_SHARED_WAITERS 0x02
#define SX_LOCK_EXCLUSIVE_WAITERS 0x04
#define SX_LOCK_RECURSED 0x08
#define SX_LOCK_FLAGMASK 0x0f
#define SX_SHARERS_SHIFT 4
#define SX_ONE_SHARER (1 << SX_SHARERS_SHIFT)
#define SX_SHARERS(x) ((x) >> SX_SHARERS_SHIFT)
#define SX_SHARERS_LOCK(x) ((uintptr_t)(x) << SX_SHARERS_SHIFT | SX_LOCK_SHARED)
#define SX_LOCK_UNLOCKED SX_SHARERS_LOCK(0)  // 1
#define SX_LOCK_DESTROYED (SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS) // 6
#define SX_OWNER(x) ((x) & SX_LOCK_SHARED ? 0 : (x) & ~(uintptr_t)SX_LOCK_FLAGMASK)

// Sleep-queue indexes.
#define SQ_EXCLUSIVE_QUEUE 0
#define SQ_SHARED_QUEUE 1

// Options of sx_init_flags.
#define SX_DUPOK 0x01
#define SX_NOPROFILE 0x02
#define SX_NOWITNESS 0x04
#define SX_QUIET 0x08
#define SX_ADAPTIVESPIN 0x10 // copied into the lock flags; no effect
#define SX_RECURSE 0x20      // _sx_try_xlock may recurse
// Lock-time option.
#define SX_INTERRUPTIBLE 0x40

// sx_assert conditions.
#define SA_LOCKED 0x01
#define SA_SLOCKED 0x02
#define SA_XLOCKED 0x04
#define SA_UNLOCKED 0x08
#define SA_RECURSED 0x10
#define SA_NOTRECURSED 0x20

struct sx_args {
	struct sx *sa_sx;
	const char *sa_desc;
};

#define SX_SYSINIT(name, sxa, desc)                                            \
	static struct sx_args name##_sx_args = {(sxa), (desc)};                \
	SYSINIT(name##_sx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit,   \
		&name##_sx_args);                                              \
	SYSUNINIT(name##_sx_sysuninit, SI_SUB_LOCK, SI_ORDER_MIDDLE,           \
		  sx_destroy, (sxa))

// The maker's spin-based shared/exclusive lock (exported for modules).
struct yux {
	struct mtx yux_mtx;      // "qvt spin mutex", options 0xf
	int yux_shared_count;
	int yux_excl_count;      // exclusive owner's depth
	int yux_shared_waiters;  // also the readers' wait channel
	int yux_excl_waiters;    // also the writers' wait channel
	struct thread *yux_owner;
};

struct yux_args {
	struct yux *ya_yux;
};

#define YUX_SYSINIT(name, yuxp)                                                \
	static struct yux_args name##_yux_args = {(yuxp)};                     \
	SYSINIT(name##_yux_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, yux_sysinit, \
		&name##_yux_args)

__BEGIN_DECLS
void sx_sysinit(void *arg);
void sx_init_flags(struct sx *sx, const char *description, int opts);
void sx_destroy(struct sx *sx);
int _sx_slock(struct sx *sx, int opts, const char *file, int line);
int _sx_xlock(struct sx *sx, int opts, const char *file, int line);
int _sx_try_slock(struct sx *sx, const char *file, int line);
int _sx_try_xlock(struct sx *sx, const char *file, int line);
void _sx_sunlock(struct sx *sx, const char *file, int line);
void _sx_xunlock(struct sx *sx, const char *file, int line);
int _sx_try_upgrade(struct sx *sx, const char *file, int line);
void _sx_downgrade(struct sx *sx, const char *file, int line);
int _sx_xlock_hard(struct sx *sx, uintptr_t tid, int opts, const char *file,
		   int line);
int _sx_slock_hard(struct sx *sx, int opts, const char *file, int line);
void _sx_xunlock_hard(struct sx *sx, uintptr_t tid, const char *file, int line);
void _sx_sunlock_hard(struct sx *sx, const char *file, int line);
void _sx_assert(struct sx *sx, int what, const char *file, int line);
void db_show_sx(struct lock_object *lock);
int sx_chain(struct thread *td, struct thread **ownerp);

void yux_init(struct yux *lock);
void yux_sysinit(void *arg);
void yux_slock(struct yux *lock);
void yux_sunlock(struct yux *lock);
void yux_xlock(struct yux *lock);
void yux_xunlock(struct yux *lock);
__END_DECLS

#define sx_init(sx, desc) sx_init_flags((sx), (desc), 0)
#define sx_xlock(sx) (void)_sx_xlock((sx), 0, LOCK_FILE, LOCK_LINE)
#define sx_xlock_sig(sx) _sx_xlock((sx), SX_INTERRUPTIBLE, LOCK_FILE, LOCK_LINE)
#define sx_xunlock(sx) _sx_xunlock((sx), LOCK_FILE, LOCK_LINE)
#define sx_slock(sx) (void)_sx_slock((sx), 0, LOCK_FILE, LOCK_LINE)
#define sx_slock_sig(sx) _sx_slock((sx), SX_INTERRUPTIBLE, LOCK_FILE, LOCK_LINE)
#define sx_sunlock(sx) _sx_sunlock((sx), LOCK_FILE, LOCK_LINE)
#define sx_try_slock(sx) _sx_try_slock((sx), LOCK_FILE, LOCK_LINE)
#define sx_try_xlock(sx) _sx_try_xlock((sx), LOCK_FILE, LOCK_LINE)
#define sx_try_upgrade(sx) _sx_try_upgrade((sx), LOCK_FILE, LOCK_LINE)
#define sx_downgrade(sx) _sx_downgrade((sx), LOCK_FILE, LOCK_LINE)
#define sx_xholder(sx) ((struct thread *)SX_OWNER((sx)->sx_lock))
#define sx_xlocked(sx) (sx_xholder(sx) == curthread)
#define sx_unlock(sx)                                                          \
	do {                                                                   \
		if (sx_xlocked(sx))                                            \
			sx_xunlock(sx);                                        \
		else                                                           \
			sx_sunlock(sx);                                        \
	} while (0)
#define sx_assert(sx, what) _sx_assert((sx), (what), LOCK_FILE, LOCK_LINE)
