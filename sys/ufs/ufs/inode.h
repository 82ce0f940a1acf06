/*
 * Joins a vnode to its in-core inode: v_data leads one way and i_owner_vnode the other, through
 * VTOI and ITOV. Several scalar fields, such as i_size and i_file_mode, duplicate a value in the
 * disk copy behind i_disk_inode, so code that changes one also stores it with DIP_SET and sets
 * bits in i_state that ask for a later write. The mount's um_fs_kind decides which union pointer
 * is in use.
 */
#pragma once
// The in-core inode: the private data of every UFS vnode, holding a copy
// of its on-disk inode and the fields every writer keeps in step.

#include "sys/types.h"
#include "sys/queue.h"
#include "ufs/ufs/dinode.h"

struct vnode;
struct cdev;
struct ufs_mount;
struct ufs_superblock;
struct lockf;
struct ufs_dquot;

// i_state.
#define INODE_ACCESSED 0x0001
#define INODE_CHANGED 0x0002
#define INODE_UPDATED 0x0004
#define INODE_MODIFIED 0x0008
#define INODE_RENAMING 0x0010
// Lies outside INODE_TIMES_MASK; ufs_reclaim turns it into INODE_MODIFIED so the inode is written
// before it is freed.
#define INODE_LAZY_MODIFIED 0x0040
#define INODE_SPACE_COUNTED 0x0080
#define INODE_TIMES_MASK 0x000f

// i_user_flags.
#define FILE_USER_APPEND 0x00000004
#define FILE_USER_OPAQUE 0x00000008
#define FILE_SYS_APPEND 0x00040000
#define FILE_SYS_SNAPSHOT 0x00200000
#define FILE_USER_IMMUTABLE 0x00000002
#define FILE_SYS_IMMUTABLE 0x00020000
#define FILE_TRUSTED_ONLY 0x10000000
#define FILE_IMMUTABLE_OR_APPEND 0x00060006
#define FILE_SYS_RESTRICT 0x00160000
#define FILE_FLAGS_USER 0x0000ffff

struct ufs_inode {
	TAILQ_ENTRY(ufs_inode) i_snap_link;
	struct vnode *i_owner_vnode;
	struct ufs_mount *i_mount_rec;
	uint32_t i_state;
	struct cdev *i_device;
	uint32_t i_inum;
	// With soft updates this drops as soon as a name is removed, ahead of i_link_count; otherwise
	// ufs_droplink lowers both together.
	int32_t i_eff_links;
	struct ufs_superblock *i_superblock;
	struct ufs_dquot *i_quota_recs[2];
	uint64_t i_mod_revision;
	struct lockf *i_lock_list;
	// Left by ufs_lookup for the ufs_direnter or ufs_dirremove that follows. For a create, 0 asks
	// for a new chunk; for a removal, 0 means the entry starts its chunk, and another value is the
	// distance back to the previous entry.
	int32_t i_dir_count;
	int32_t i_dir_end;
	int32_t i_dir_cache_off;
	int32_t i_dir_off;
	uint32_t i_dir_ino;
	uint32_t i_dir_reclen;
	void *i_snap_blocklist;
	void *i_extattr_area;
	uint32_t i_extattr_len;
	int32_t i_extattr_error;
	uint16_t i_file_mode;
	int16_t i_link_count;
	uint64_t i_size;
	uint32_t i_user_flags;
	int64_t i_generation;
	uint32_t i_owner_uid;
	uint32_t i_owner_gid;
	union {
		struct ufs1_disk_inode *din1;
		struct ufs2_disk_inode *din2;
	} i_disk_inode;
};

#define VTOI(vp) ((struct ufs_inode *)(vp)->v_data)
#define ITOV(ip) ((ip)->i_owner_vnode)
#define I_IS_UFS1(ip) ((ip)->i_mount_rec->um_fs_kind == UFS_KIND_1)
// The vnode's mount runs soft updates.
#define DOINGSOFTDEP(vp) (((vp)->v_mount->mnt_flag & MF_SOFT_UPDATES) != 0)
#define I_IS_UFS2(ip) ((ip)->i_mount_rec->um_fs_kind == UFS_KIND_2)
// A field of the inode copy, whichever the form.
#define DIP(ip, field) \
	(I_IS_UFS1(ip) ? (int64_t)(ip)->i_disk_inode.din1->field : (int64_t)(ip)->i_disk_inode.din2->field)
#define DIP_SET(ip, field, val)                                            \
	do {                                                               \
		if (I_IS_UFS1(ip))                                         \
			(ip)->i_disk_inode.din1->field = (val);            \
		else                                                       \
			(ip)->i_disk_inode.din2->field = (val);            \
	} while (0)

// The file handle.
struct ufs_fid {
	uint16_t ufid_len;
	uint16_t ufid_pad;
	uint32_t ufid_ino;
	int32_t ufid_gen;
};
static_assert(sizeof(struct ufs_fid) == 12);
