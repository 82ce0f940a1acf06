// The lock-class table and the common lock head.

#include "sys/lock.h"
#include "sys/systm.h"
#include "ddb/ddb.h"

extern "C" {

struct lock_class *lock_classes[LOCK_CLASS_MAX + 1] = {
    &lock_class_mtx_spin,
    &lock_class_mtx_sleep,
    &lock_class_sx,
    &lock_class_rw,
};

void lock_init(struct lock_object *lock, struct lock_class *klass,
	       const char *name, const char *type, int flags)
{
	int i;

	// Find the class among the first 15 slots; a stranger leaves the
	// index bits as they were.
	for (i = 0; i < LOCK_CLASS_MAX; i++)
		if (lock_classes[i] == klass) {
			lock->lo_flags = (lock->lo_flags & ~LO_CLASSMASK) |
					 ((u_int)i << LO_CLASSSHIFT);
			break;
		}
	lock->lo_name = name;
	lock->lo_type = type != nullptr ? type : name;
	lock->lo_flags |= (u_int)flags | LO_INITIALIZED;
}

void lock_destroy(struct lock_object *lock)
{
	lock->lo_flags &= ~LO_INITIALIZED;
}

void db_show_lock(struct lock_object *lock)
{
	struct lock_class *klass = LOCK_CLASS(lock);

	if (klass != &lock_class_mtx_spin && klass != &lock_class_mtx_sleep &&
	    klass != &lock_class_sx && klass != &lock_class_rw) {
		db_printf("Unknown lock class\n");
		return;
	}
	db_printf(" class: %s\n", klass->lc_name);
	db_printf(" name: %s\n", lock->lo_name);
	if (lock->lo_type != nullptr && lock->lo_type != lock->lo_name &&
	    strcmp(lock->lo_type, lock->lo_name) != 0)
		db_printf(" type: %s\n", lock->lo_type);
	klass->lc_ddb_show(lock);
}

} // extern "C"

DB_SHOW_COMMAND(lock, db_show_lock_cmd)
{
	if (!have_addr)
		return;
	db_show_lock((struct lock_object *)(uintptr_t)addr);
}
