#pragma once
// The common head of every lock (lock_object) and the lock-class table
//. mtx, sx and rwlock all begin with a lock_object.

#include "sys/types.h"

struct lock_object;

struct lock_class {
	const char *lc_name;
	u_int lc_flags;                            // constant per class; unread
	void (*lc_ddb_show)(struct lock_object *); // debugger "show lock" tail
};

// Class flag words (lc_flags).
#define LC_SLEEPLOCK 0x00000001
#define LC_SPINLOCK 0x00000002
#define LC_SLEEPABLE 0x00000004
#define LC_RECURSABLE 0x00000008
#define LC_UPGRADABLE 0x00000010

struct lock_object {
	const char *lo_name;  // the lock's name
	const char *lo_type;  // type name; the name when none is given
	u_int lo_flags;       // LO_* bits below, class index in bits 24-27
	void *lo_witness[3];  // reserved for lock-order checking (unused)
};
static_assert(sizeof(void *) != 4 || sizeof(struct lock_object) == 24);

// lock_object flag bits.
#define LO_CLASSFLAGS 0x0000ffff  // bits of a class's own (sx/rw options)
#define LO_INITIALIZED 0x00010000 // lock_init ran, lock_destroy not yet
#define LO_WITNESS 0x00020000     // lock checking wanted
#define LO_QUIET 0x00040000
#define LO_RECURSABLE 0x00080000
#define LO_SLEEPABLE 0x00100000
#define LO_UPGRADABLE 0x00200000
#define LO_DUPOK 0x00400000
#define LO_CLASSMASK 0x0f000000   // index into lock_classes
#define LO_CLASSSHIFT 24
#define LO_NOPROFILE 0x10000000

#define LOCK_CLASS_MAX 15         // lookups search slots 0..14

#define LO_CLASSINDEX(lock) (((lock)->lo_flags & LO_CLASSMASK) >> LO_CLASSSHIFT)
#define LOCK_CLASS(lock) (lock_classes[LO_CLASSINDEX(lock)])

#define LOCK_FILE __FILE__
#define LOCK_LINE __LINE__

__BEGIN_DECLS
extern struct lock_class lock_class_mtx_spin;  // slot 0
extern struct lock_class lock_class_mtx_sleep; // slot 1
extern struct lock_class lock_class_sx;        // slot 2
extern struct lock_class lock_class_rw;        // slot 3
extern struct lock_class *lock_classes[LOCK_CLASS_MAX + 1];

void lock_init(struct lock_object *lock, struct lock_class *klass,
	       const char *name, const char *type, int flags);
void lock_destroy(struct lock_object *lock);

// Debugger "show lock ADDR": class, name, type, then the class's routine.
void db_show_lock(struct lock_object *lock);
__END_DECLS
