#pragma once
// Advisory byte-range locks of local file systems: POSIX locks owned by a
// process and whole-file locks owned by an open file.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/vnode_if.h"  // struct vop_advlock_args

struct flock;
struct vnode;

struct lockf;
TAILQ_HEAD(locklist, lockf);

struct lockf {
	short lf_flags;            // F_WAIT, F_FLOCK, F_POSIX
	short lf_type;             // F_RDLCK, F_UNLCK (requests), F_WRLCK
	off_t lf_start;            // first byte
	off_t lf_end;              // last byte, -1 to the end of file
	void *lf_id;               // owning process or file
	struct lockf **lf_head;    // the file's lock list
	struct lockf *lf_next;     // held: next on the list; waiting: the blocker
	struct locklist lf_blkhd;  // requests waiting behind this lock
	TAILQ_ENTRY(lockf) lf_block; // link in the blocker's queue
};

#define MAXDEPTH 50


__BEGIN_DECLS
extern int maxlockdepth;
extern const char lockstr[];  // wait message of a lock request
int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, u_quad_t size);
__END_DECLS
