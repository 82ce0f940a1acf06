#pragma once
// Mounted file systems. Only what the file-write path reads so far; the
// record grows with the virtual file system layer.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct vnode;

#define MNTK_MPSAFE 0x20000000  // its vnode operations need no Giant

struct mount {
	int mnt_kern_flag;           // MNTK_* and MKF_* bits
	struct mtx mnt_mtx;          // the mount interlock
	int mnt_ref;                 // references, one per vnode on the list
	TAILQ_HEAD(, vnode) mnt_nvnodelist; // its vnodes
	int mnt_nvnodelistsize;
	u_int mnt_hashseed;          // mixed into the vnode hash
	struct {
		long f_iosize;       // optimal transfer size
	} mnt_stat;
};

#define MKF_NOEVENTS 0x80000000  // no kqueue events on its vnodes
#define MNT_ILOCK(mp) mtx_lock(&(mp)->mnt_mtx)
#define MNT_IUNLOCK(mp) mtx_unlock(&(mp)->mnt_mtx)

__BEGIN_DECLS
// With this set, file systems whose mount is MNTK_MPSAFE run without Giant.
extern int mpsafe_vfs;
__END_DECLS

// Whether calls on a vnode of mp must hold Giant.
#define VFS_NEEDSGIANT(mp)                                                     \
	(!mpsafe_vfs || (mp) == nullptr || !((mp)->mnt_kern_flag & MNTK_MPSAFE))
