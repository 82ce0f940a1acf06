#pragma once
// The per-mount record of a UFS volume and the seven operations through
// which the shared UFS code reaches the format layer.

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "ufs/ffs/softdep.h"

struct mount;
struct cdev;
struct g_consumer;
struct bufobj;
struct vnode;
struct ufs_superblock;
struct ufs_inode;
struct ucred;
struct buf;
struct thread;

#define UFS_KIND_1 1
#define UFS_KIND_2 2

struct ufs_mount {
	struct mount *um_vfs_mount;
	struct cdev *um_device;
	struct g_consumer *um_geom_consumer;
	struct bufobj *um_bufobj;
	struct vnode *um_dev_vnode;
	uint32_t um_fs_kind;
	struct ufs_superblock *um_superblock;
	uint32_t um_ptrs_per_indir;
	uint32_t um_ptr_to_sector_shift;
	uint32_t um_seq_inc;
	struct mtx um_fs_lock;
	uint32_t um_sd_dying_indirs; // freed indirect blocks whose indirdep lives on
	struct workhead um_sd_pending;
	struct worklist *um_sd_pending_tail;
	uint32_t um_sd_pending_count;
	uint32_t um_sd_busy_count;
	uint32_t um_sd_dep_count;
	uint32_t um_sd_dep_total;
	uint32_t um_sd_idle_wanted;
	struct vnode *um_quota_vnodes[2];
	struct ucred *um_quota_creds[2];
	int32_t um_quota_btime[2];
	int32_t um_quota_itime[2];
	uint8_t um_quota_flags[2];
	uint64_t um_saved_max_file_size;
	int um_snap_creating;  // a snapshot is being taken (under um_fs_lock)
	int (*um_balloc)(struct vnode *, int64_t, int, struct ucred *, int, struct buf **);
	int (*um_blkatoff)(struct vnode *, int64_t, char **, struct buf **);
	int (*um_truncate)(struct vnode *, int64_t, int, struct ucred *, struct thread *);
	int (*um_update)(struct vnode *, int);
	int (*um_valloc)(struct vnode *, int, struct ucred *, struct vnode **);
	int (*um_vfree)(struct vnode *, uint32_t, int);
	void (*um_ifree)(struct ufs_mount *, struct ufs_inode *);
	// Freeing blocks and inodes, writing a file out and dropping a removed
	// snapshot: soft updates and the snapshot code below the allocator and
	// the inode code reach them here.
	void (*um_blkfree)(struct ufs_mount *, struct ufs_superblock *, struct vnode *, int64_t, long,
			   uint32_t);
	int (*um_freefile)(struct ufs_mount *, struct ufs_superblock *, struct vnode *, uint32_t, int);
	int (*um_syncvnode)(struct vnode *, int);
	void (*um_snapremove)(struct vnode *);
	// The flush process's cleanup: the soft-update records and directory
	// code below it ask for it here when over their limits.
	int (*um_request_cleanup)(struct mount *, int);
	// The vnode operations of the volume's kind, for its files and FIFOs.
	struct vop_vector *um_vnodeops;
	struct vop_vector *um_fifoops;
};

#define VFSTOUFS(mp) ((struct ufs_mount *)((mp)->mnt_data))
#define UFS_LOCK(ump) mtx_lock(&(ump)->um_fs_lock)
#define UFS_UNLOCK(ump) mtx_unlock(&(ump)->um_fs_lock)
