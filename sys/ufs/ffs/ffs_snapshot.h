#pragma once
// Snapshots: the per-disk record their copy-on-write shares, the block
// markers a snapshot keeps in place of addresses, and the entry points
// the rest of FFS calls.

#include "sys/types.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/queue.h"

struct vnode;
struct mount;
struct buf;
struct ufs_inode;
struct ufs_superblock;
struct ufs_mount;

#define SNAP_BLK_NOCOPY 1
#define SNAP_BLK_SNAPFILE 2

struct ufs_snap_device {
	TAILQ_HEAD(, ufs_inode) sn_snapshots;
	int64_t sn_hint_count;
	int64_t *sn_hint_list;
	struct lock sn_shared_lock;
};

// One accounting callback of the expunge walk (32- or 64-bit pointers).
typedef int (*snap_acct_fn)(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
			    int64_t lblkno, int expungetype);

__BEGIN_DECLS
extern int snapdebug, collectsnapstats, dopersistence;
int ffs_snapshot(struct mount *mp, char *snapfile);
int cgaccount(int cg, struct vnode *vp, struct buf *nbp, int passno);
void process_deferred_inactive(struct mount *mp);
int ffs_copyonwrite(struct vnode *devvp, struct buf *bp);
int ffs_snapblkfree(struct ufs_superblock *fs, struct vnode *devvp, int64_t bno, long size,
		    uint32_t inum);
void ffs_snapremove(struct vnode *vp);
void ffs_snapgone(struct ufs_inode *ip);
void ffs_snapshot_mount(struct mount *mp);
void ffs_snapshot_unmount(struct mount *mp);
int readblock(struct vnode *vp, struct buf *bp, int64_t lbn);
int expunge_ufs1(struct vnode *snapvp, struct ufs_inode *cancelip, struct ufs_superblock *fs,
		 snap_acct_fn acctfunc, int expungetype);
int expunge_ufs2(struct vnode *snapvp, struct ufs_inode *cancelip, struct ufs_superblock *fs,
		 snap_acct_fn acctfunc, int expungetype);
int indiracct_ufs1(struct vnode *snapvp, struct vnode *cancelvp, int level, int32_t blkno,
		   int64_t lbn, int64_t rlbn, int64_t remblks, int64_t blksperindir,
		   struct ufs_superblock *fs, snap_acct_fn acctfunc, int expungetype);
int indiracct_ufs2(struct vnode *snapvp, struct vnode *cancelvp, int level, int64_t blkno,
		   int64_t lbn, int64_t rlbn, int64_t remblks, int64_t blksperindir,
		   struct ufs_superblock *fs, snap_acct_fn acctfunc, int expungetype);
int snapacct_ufs1(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		  int64_t lblkno, int expungetype);
int snapacct_ufs2(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		  int64_t lblkno, int expungetype);
int mapacct_ufs1(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		 int64_t lblkno, int expungetype);
int mapacct_ufs2(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		 int64_t lblkno, int expungetype);
int fullacct_ufs1(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		  int64_t lblkno, int expungetype);
int fullacct_ufs2(struct vnode *vp, void *first, void *end, struct ufs_superblock *fs,
		  int64_t lblkno, int expungetype);
// The hints list a snapshot's creation installs first: the superblock,
// the group headers and the summary blocks in ascending order. Returns
// the number of entries written (entry 0 included) into list[0..cap).
int64_t ffs_snap_prelim_list(struct ufs_superblock *fs, int64_t *list, int64_t cap);
// 1 when a hints list read from a snapshot file (count C, then C - 1
// block numbers) is fit to use: 1 <= C <= room / 8, ascending entries.
int ffs_snap_hints_ok(const int64_t *list, int64_t count, int64_t room);
// 1 when block lbn is among entries 1 .. count - 1 of a hints list.
int ffs_snap_hint_find(const int64_t *list, int64_t count, int64_t lbn);
// Removes inode number ino from the superblock's snapshot slots, keeping
// them packed (the later entries move down one slot).
void snap_slot_remove(struct ufs_superblock *fs, uint32_t ino);
__END_DECLS
