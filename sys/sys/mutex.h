#pragma once
// Mutexes: spin mutexes (held with interrupts disabled, never
// sleep) and sleep mutexes (contenders block on a turnstile and lend their
// priority to the owner); Giant, sched_lock and the mutex pools.

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "i386/include/atomic.h"

struct thread;

struct mtx {
	struct lock_object lock_object; // common head
	volatile uintptr_t mtx_lock;    // owner and state, see MTX_* below
	u_int mtx_recurse;              // acquisitions beyond the first
};
static_assert(sizeof(void *) != 4 || sizeof(struct mtx) == 32);

// Options of mtx_init (one bit each).
#define MTX_DEF 0x00000000       // sleep mutex
#define MTX_SPIN 0x00000001      // spin mutex
#define MTX_QUIET 0x00000002     // lock flag LO_QUIET
#define MTX_RECURSE 0x00000004   // recursion allowed (LO_RECURSABLE)
#define MTX_NOWITNESS 0x00000008 // no lock checking (LO_WITNESS stays clear)
#define MTX_DUPOK 0x00000010     // duplicates allowed (LO_DUPOK)
#define MTX_NOPROFILE 0x00000020 // LO_NOPROFILE

// Lock word encoding. The owner is a thread pointer (low bits free).
#define MTX_RECURSED 0x00000001  // sleep mutex: recursion count non-zero
#define MTX_CONTESTED 0x00000002 // sleep mutex: threads block on the turnstile
#define MTX_UNOWNED 0x00000004   // free
#define MTX_FLAGMASK (MTX_RECURSED | MTX_CONTESTED | MTX_UNOWNED)
#define MTX_DESTROYED (MTX_CONTESTED | MTX_UNOWNED) // 6

#define mtx_owner(m) ((struct thread *)((m)->mtx_lock & ~(uintptr_t)MTX_FLAGMASK))
#define mtx_unowned(m) ((m)->mtx_lock == MTX_UNOWNED)
#define mtx_destroyed(m) ((m)->mtx_lock == MTX_DESTROYED)
#define mtx_owned(m) (mtx_owner(m) == curthread)
#define mtx_recursed(m) ((m)->mtx_recurse != 0)
#define mtx_name(m) ((m)->lock_object.lo_name)
#define mtx_initialized(m) (((m)->lock_object.lo_flags & LO_INITIALIZED) != 0)

// mtx_assert conditions.
#define MA_OWNED 0x01
#define MA_NOTOWNED 0x02
#define MA_RECURSED 0x04
#define MA_NOTRECURSED 0x08

// Statically declared mutexes are initialised at start-up step 0x1b00000.
struct mtx_args {
	struct mtx *ma_mtx;
	const char *ma_desc;
	int ma_opts;
};

#define MTX_SYSINIT(name, mtx, desc, opts)                                     \
	static struct mtx_args name##_mtx_args = {(mtx), (desc), (opts)};      \
	SYSINIT(name##_mtx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, \
		&name##_mtx_args);                                             \
	SYSUNINIT(name##_mtx_sysuninit, SI_SUB_LOCK, SI_ORDER_MIDDLE,          \
		  mtx_destroy, (mtx))

// Mutex pools: mutexes handed out by address hash or round robin.
struct mtx_pool {
	int mtx_pool_size;           // number of mutexes, a power of two
	int mtx_pool_mask;           // size - 1
	int mtx_pool_shift;          // 32 - log2(size)
	int mtx_pool_next;           // round-robin index handed out next
	struct mtx mtx_pool_ary[1];  // size mutexes (allocated behind)
};

#define MTX_POOL_LOCKBUILDER_SIZE 128
#define MTX_POOL_SLEEP_SIZE 128

__BEGIN_DECLS
extern struct mtx Giant;      // recursive sleep mutex "Giant"
extern struct mtx sched_lock; // recursive spin mutex "sched lock"
extern struct mtx devmtx;     // "cdev"
extern struct mtx_pool *mtxpool_lockbuilder; // static, from step 0x900000
extern struct mtx_pool *mtxpool_sleep;       // from step 0x1ac0000
extern int kern_sched_preemption;            // kernel preemption on

// Entry points of the critical section and interrupt-disabled section
// (kern_switch.cc, vm_machdep.cc).
void critical_enter(void);
void critical_exit(void);
void spinlock_enter(void);
void spinlock_exit(void);

void mutex_init(void);
void mtx_init(struct mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(struct mtx *m);
void mtx_sysinit(void *arg);

void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
int _mtx_trylock(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_sleep(struct mtx *m, uintptr_t tid, int opts, const char *file,
		     int line);
void _mtx_unlock_sleep(struct mtx *m, int opts, const char *file, int line);
void _mtx_assert(struct mtx *m, int what, const char *file, int line);

void db_show_mtx(struct lock_object *lock);

struct mtx_pool *mtx_pool_create(const char *mtx_name, int pool_size, int opts);
void mtx_pool_destroy(struct mtx_pool **poolp);
struct mtx *mtx_pool_find(struct mtx_pool *pool, void *ptr);
struct mtx *mtx_pool_alloc(struct mtx_pool *pool);
void mtx_pool_setup_static(void *dummy);
void mtx_pool_setup_dynamic(void *dummy);
__END_DECLS

// The inline fast paths: one compare-and-exchange, slow path on failure.
static inline void __mtx_lock(struct mtx *m, int opts, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;
	if (!atomic_cmpset_ptr(&m->mtx_lock, MTX_UNOWNED, tid))
		_mtx_lock_sleep(m, tid, opts, file, line);
}

static inline void __mtx_unlock(struct mtx *m, int opts, const char *file, int line)
{
	uintptr_t tid = (uintptr_t)curthread;
	if (!atomic_cmpset_ptr(&m->mtx_lock, tid, MTX_UNOWNED))
		_mtx_unlock_sleep(m, opts, file, line);
}

#define mtx_lock(m) __mtx_lock((m), 0, LOCK_FILE, LOCK_LINE)
#define mtx_lock_flags(m, opts) __mtx_lock((m), (opts), LOCK_FILE, LOCK_LINE)
#define mtx_unlock(m) __mtx_unlock((m), 0, LOCK_FILE, LOCK_LINE)
#define mtx_unlock_flags(m, opts) __mtx_unlock((m), (opts), LOCK_FILE, LOCK_LINE)
#define mtx_lock_spin(m) _mtx_lock_spin_flags((m), 0, LOCK_FILE, LOCK_LINE)
#define mtx_lock_spin_flags(m, opts)                                           \
	_mtx_lock_spin_flags((m), (opts), LOCK_FILE, LOCK_LINE)
#define mtx_unlock_spin(m) _mtx_unlock_spin_flags((m), 0, LOCK_FILE, LOCK_LINE)
#define mtx_unlock_spin_flags(m, opts)                                         \
	_mtx_unlock_spin_flags((m), (opts), LOCK_FILE, LOCK_LINE)
#define mtx_trylock(m) _mtx_trylock((m), 0, LOCK_FILE, LOCK_LINE)
#define mtx_trylock_flags(m, opts) _mtx_trylock((m), (opts), LOCK_FILE, LOCK_LINE)
#define mtx_assert(m, what) _mtx_assert((m), (what), LOCK_FILE, LOCK_LINE)

#define mtx_pool_lock(pool, ptr) mtx_lock(mtx_pool_find((pool), (ptr)))
#define mtx_pool_lock_spin(pool, ptr) mtx_lock_spin(mtx_pool_find((pool), (ptr)))
#define mtx_pool_unlock(pool, ptr) mtx_unlock(mtx_pool_find((pool), (ptr)))
#define mtx_pool_unlock_spin(pool, ptr) mtx_unlock_spin(mtx_pool_find((pool), (ptr)))

// Giant is given up completely across a sleep and taken back to the same
// depth: DROP_GIANT() ... PICKUP_GIANT() in one block.
#define DROP_GIANT()                                                           \
	do {                                                                   \
		int _giantcnt = 0;                                             \
		while (mtx_owned(&Giant)) {                                    \
			_giantcnt++;                                           \
			mtx_unlock(&Giant);                                    \
		}
#define PICKUP_GIANT()                                                         \
		while (_giantcnt--)                                            \
			mtx_lock(&Giant);                                      \
	} while (0)
