/*
 * Lays out the data an event queue works on and the calls that drive it. Registering a kevent
 * yields a knote, which embeds that record and can sit on three lists at once: its queue's lookup
 * list, its event source's knlist and the queue's pending list. A source reports through knote()
 * with a hint, the filter's f_event judges it, and kqueue_scan hands fired records out through the
 * copy operations. The knlist has the source's own lock, while kn_status is guarded by the
 * queue's.
 */
#pragma once
// Kernel event queues: the user's event record, registrations (knotes),
// the knote list of an event source, a filter's operations and the queue.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"
#include "sys/taskqueue.h"

struct kevent {
	uint32_t ident;
	int16_t filter;
	uint16_t flags;
	uint32_t fflags;
	int32_t data;
	uint32_t udata;
};
// 4 + 2 + 2 + 4 + 4 + 4 = 20 with no padding. The record crosses the user boundary in arrays, so a
// changed size would shift every element after the first.
static_assert(sizeof(struct kevent) == 20);

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_AIO (-3)
#define EVFILT_VNODE (-4)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)
#define EVFILT_NETDEV (-8)
#define EVFILT_FS (-9)
#define EVFILT_MEM (-14)            // memory pressure (no descriptor)
#define EVFILT_LOWMEM EVFILT_MEM
// Filter numbers run downwards from -1, so ~filt makes a table index: -1 gives 0 and -14 gives 13,
// the last of 14 slots.
#define EVFILT_SYSCOUNT 14
#ifndef NOTE_LOWAT
#define NOTE_LOWAT 0x0001          // read and write filters: kn_sdata is the low-water mark
#endif

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_SYSFLAGS 0xF000
#define EV_TRACKED 0x2000
#define EV_FLAG1 EV_TRACKED
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// Process filter: events in the hint's top bits, the rest the child's pid.
#define NOTE_EXIT 0x80000000
#define NOTE_FORK 0x40000000
#define NOTE_EXEC 0x20000000
// A fork hint for pid 1234 is 0x400004d2: this mask yields NOTE_FORK and the next one yields
// 0x4d2. Pids above 0xfffff would lose their upper bits.
#define NOTE_PCTRLMASK 0xf0000000
#define NOTE_PDATAMASK 0x000fffff
// These three share bits with the pid field, so they have meaning in fflags but cannot be tested
// in a hint.
#define NOTE_TRACK 0x00000001
#define NOTE_TRACKERR 0x00000002
#define NOTE_CHILD 0x00000004

struct knote;
SLIST_HEAD(klist, knote);
TAILQ_HEAD(kqlist, knote);

struct filterops {
	// Chooses where kn_link goes: nonzero means the list indexed by descriptor, zero the hash
	// chain picked by KN_HASH.
	int f_isfd;                      // ident is a descriptor of the caller
	int (*f_attach)(struct knote *kn);
	void (*f_detach)(struct knote *kn);
	int (*f_event)(struct knote *kn, long hint);
};

struct knlist {
	struct klist kl_list;
	void (*kl_lock)(void *);
	void (*kl_unlock)(void *);
	int (*kl_locked)(void *);
	void *kl_lockarg;
};

struct knote {
	SLIST_ENTRY(knote) kn_link;      // kqueue descriptor list or hash chain
	SLIST_ENTRY(knote) kn_selnext;   // the source's knlist
	struct knlist *kn_knlist;        // null while detached
	TAILQ_ENTRY(knote) kn_tqe;       // pending queue
	struct kqueue *kn_kq;
	struct kevent kn_kevent;
	int kn_status;                   // KN_*, under the kqueue lock
	// NOTE_EXIT lands on the sign bit of this int, so test it with a mask, never by comparing with
	// zero.
	int kn_sfflags;                  // fflags given at registration
	intptr_t kn_sdata;               // data given at registration
	// The members share storage, so kn_fp is meaningful only on a knote whose filter stored a
	// file.
	union {
		struct file *p_fp;
		struct proc *p_proc;
	} kn_ptr;
	struct filterops *kn_fop;
	void *kn_hook;
};
#define kn_id kn_kevent.ident
#define kn_filter kn_kevent.filter
#define kn_flags kn_kevent.flags
#define kn_fflags kn_kevent.fflags
#define kn_data kn_kevent.data
#define kn_fp kn_ptr.p_fp

#define KN_ACTIVE 0x01
#define KN_QUEUED 0x02
#define KN_DISABLED 0x04
#define KN_DETACHED 0x08
#define KN_INFLUX 0x10
#define KN_MARKER 0x20
#define KN_KQUEUE 0x40
#define KN_HASKQLOCK 0x80

struct filedesc;
struct sigio;

#define KQ_SEL 0x01
#define KQ_SLEEP 0x02
#define KQ_FLUXWAIT 0x04
#define KQ_ASYNC 0x08
#define KQ_CLOSING 0x10
#define KQ_TASKSCHED 0x20
#define KQ_TASKDRAIN 0x40

#define KN_HASHSIZE 64
// The mask must be a power of two minus one. With 64 chains, ident 0x1234 gives 0x1234 ^ 0x12 =
// 0x1226, and & 63 leaves chain 38. The macro evaluates val twice.
#define KN_HASH(val, mask) (((val) ^ ((val) >> 8)) & (mask))

// How kern_kevent moves records: user copies for the system call, others
// for kernel callers.
struct kevent_copyops {
	void *arg;
	int (*k_copyout)(void *arg, struct kevent *kevp, int count);
	int (*k_copyin)(void *arg, struct kevent *kevp, int count);
};

struct file;
struct proc;
struct thread;
struct timespec;
struct kqueue;

__BEGIN_DECLS
extern struct mtx knlist_lock;
extern struct mtx kq_global;
// A nonzero islocked says the caller already holds the list's lock.
void knote(struct knlist *list, long hint, int islocked);
void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *),
		 void (*kl_unlock)(void *), int (*kl_locked)(void *));
void knlist_destroy(struct knlist *knl);
int knlist_empty(struct knlist *knl);
void knlist_add(struct knlist *knl, struct knote *kn, int islocked);
void knlist_remove(struct knlist *knl, struct knote *kn, int islocked);
void knote_enqueue(struct knote *kn);
void kqueue_wakeup(struct kqueue *kq);
void knlist_remove_inevent(struct knlist *knl, struct knote *kn);
void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked, int killkn);
void knlist_eof_filter(struct knlist *knl, short filter);
void knlist_proc_exit(struct knlist *knl, struct thread *td);
void knote_fdclose(struct thread *td, int fd);
void knote_fork(struct knlist *list, int pid);
struct knote *knote_alloc(int waitok);
void knote_free(struct knote *kn);
void knote_drop(struct knote *kn, struct thread *td);
void knote_init(void *dummy);
int kqueue_add_filteropts(int filt, struct filterops *filtops);
int kqueue_del_filteropts(int filt);
struct filterops *kqueue_fo_find(int filt);
void kqueue_fo_release(int filt);
int kqueue_aquire(struct file *fp, struct kqueue **kqp);
void kqueue_release(struct kqueue *kq, int locked);
int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td, int waitok);
int kqueue_expand(struct kqueue *kq, struct filterops *fops, uintptr_t ident, int waitok);
int kqueue_scan(struct kqueue *kq, int maxevents, struct kevent_copyops *k_ops,
		const struct timespec *tsp, struct kevent *keva, struct thread *td);
int kern_kevent(struct thread *td, int fd, int nchanges, int nevents,
		struct kevent_copyops *k_ops, const struct timespec *timeout);
int timertoticks(intptr_t data);
extern struct fileops kqueueops;
extern struct filterops null_filtops, file_filtops, kqread_filtops, proc_filtops,
    timer_filtops;
extern int kq_calloutmax, kq_ncallouts;
__END_DECLS

#define KNOTE_LOCKED(list, hint) knote(list, hint, 1)
#define KNOTE_UNLOCKED(list, hint) knote(list, hint, 0)
