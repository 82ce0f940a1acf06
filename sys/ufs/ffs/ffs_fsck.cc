// The on-line check-and-repair interface: eleven write-only vfs.ffs nodes
// through which a checker in user space adjusts link and block counts,
// frees leaked blocks and inodes, changes the superblock flags and
// corrects the summary totals of a mounted volume named by a descriptor.
// A request naming inodes or fragments outside the volume, or freeing
// what the maps already show free, is refused: the frees below would
// otherwise panic on it.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/lockmgr.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

#define FFS_CMD_VERSION 0x19790518
static constexpr int EBADRPC_ = 72;

// The record written to every node.
struct fsck_cmd {
	int32_t version;
	int32_t handle;
	int64_t value;
	int64_t size;
	int64_t spare;
};
static_assert(sizeof(struct fsck_cmd) == 32);
static_assert(__builtin_offsetof(struct fsck_cmd, value) == 8);
static_assert(__builtin_offsetof(struct fsck_cmd, size) == 16);

enum {
	FFS_ADJ_REFCNT = 1, FFS_ADJ_BLKCNT, FFS_BLK_FREE, FFS_DIR_FREE, FFS_FILE_FREE,
	FFS_SET_FLAGS, FFS_ADJ_NDIR, FFS_ADJ_NBFREE, FFS_ADJ_NIFREE, FFS_ADJ_NFFREE,
	FFS_ADJ_NUMCLUSTERS,
};

static int fsck_inode(struct mount *mp, int op, const struct fsck_cmd *cmd)
{
	struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
	if (cmd->value < UFS_ROOTINO || (uint64_t)cmd->value >= ufs_total_inodes(fs))
		return EINVAL;
	struct vnode *vp;
	int error = ffs_vget(mp, (uint32_t)cmd->value, LK_EXCLUSIVE, &vp);
	if (error != 0)
		return error;
	struct ufs_inode *ip = VTOI(vp);
	if (op == FFS_ADJ_REFCNT) {
		// A count the 16-bit field cannot hold, or below nothing, would
		// part the disk count from the effective one (a panic at the
		// next update).
		int64_t links = 0, eff = 0;
		if (__builtin_add_overflow((int64_t)ip->i_link_count, cmd->size, &links) ||
		    __builtin_add_overflow((int64_t)ip->i_eff_links, cmd->size, &eff) || links < 0 ||
		    links > INT16_MAX || eff < 0 || eff > INT16_MAX) {
			vput(vp);
			return EINVAL;
		}
		ip->i_link_count = (int16_t)links;
		DIP_SET(ip, di_link_count, ip->i_link_count);
		ip->i_eff_links += (int32_t)cmd->size;
		ip->i_state |= INODE_CHANGED;
		if (DOINGSOFTDEP(vp))
			softdep_change_linkcnt(ip);
	} else {
		// The count as its field holds it: 32 bits in UFS1, 64 in UFS2.
		int64_t count = 0;
		if (__builtin_add_overflow((int64_t)DIP(ip, di_block_count), cmd->size, &count) ||
		    (I_IS_UFS1(ip) && (count < INT32_MIN || count > INT32_MAX))) {
			vput(vp);
			return EINVAL;
		}
		DIP_SET(ip, di_block_count, count);
		ip->i_state |= INODE_CHANGED;
	}
	vput(vp);
	return 0;
}

static int fsck_freeblks(struct ufs_mount *ump, const struct fsck_cmd *cmd)
{
	struct ufs_superblock *fs = ump->um_superblock;
	int64_t blkno = cmd->value;
	int32_t blkcnt = (int32_t)cmd->size;
	if (blkcnt <= 0)
		return 0;
	// Checked whole first: a request is done entirely or not at all.
	for (int64_t b = blkno, left = blkcnt; left > 0;) {
		int64_t piece = fs->fs_frags_per_block - b % fs->fs_frags_per_block;
		piece = piece < left ? piece : left;
		if (ffs_checkfreeblks(fs, ump->um_dev_vnode, b, piece))
			return EINVAL;
		b += piece;
		left -= piece;
	}
	while (blkcnt > 0) {
		int64_t piece = fs->fs_frags_per_block - blkno % fs->fs_frags_per_block;
		piece = piece < blkcnt ? piece : blkcnt;
		ffs_blkfree(ump, fs, ump->um_dev_vnode, blkno, (long)(piece * fs->fs_frag_size),
			    UFS_ROOTINO);
		blkno += piece;
		blkcnt -= (int32_t)piece;
	}
	return 0;
}

static int fsck_freefiles(struct ufs_mount *ump, const struct fsck_cmd *cmd, int mode)
{
	struct ufs_superblock *fs = ump->um_superblock;
	int64_t ino = cmd->value, n = cmd->size;
	if (n > 0 && (ino < 0 || n > (int64_t)ufs_total_inodes(fs) ||
		      (uint64_t)(ino + n) > ufs_total_inodes(fs)))
		return EINVAL;
	for (int64_t i = 0; i < n; i++)
		if (ffs_checkfreefile(fs, ump->um_dev_vnode, (uint32_t)(ino + i)))
			return EINVAL;
	for (; n > 0; n--, ino++) {
		int error = ffs_freefile(ump, fs, ump->um_dev_vnode, (uint32_t)ino, mode);
		if (error != 0)
			return error;
	}
	return 0;
}

static int fsck_total(struct ufs_mount *ump, int op, int64_t delta)
{
	struct ufs_summary_totals *t = &ump->um_superblock->fs_totals;
	UFS_LOCK(ump);
	int64_t *c;
	switch (op) {
	case FFS_ADJ_NDIR: c = &t->cnt_dirs; break;
	case FFS_ADJ_NBFREE: c = &t->cnt_free_blocks; break;
	case FFS_ADJ_NIFREE: c = &t->cnt_free_inodes; break;
	case FFS_ADJ_NFFREE: c = &t->cnt_free_frags; break;
	default: c = &t->cnt_free_clusters; break;
	}
	// A total the 64-bit counter cannot hold is refused.
	int64_t sum = 0;
	int error = __builtin_add_overflow(*c, delta, &sum) ? EINVAL : 0;
	if (error == 0) {
		*c = sum;
		ump->um_superblock->fs_modified = 1;
	}
	UFS_UNLOCK(ump);
	return error;
}

static int fsck_apply(struct mount *mp, int op, const struct fsck_cmd *cmd)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	switch (op) {
	case FFS_ADJ_REFCNT:
	case FFS_ADJ_BLKCNT:
		return fsck_inode(mp, op, cmd);
	case FFS_BLK_FREE:
		return fsck_freeblks(ump, cmd);
	case FFS_DIR_FREE:
		return fsck_freefiles(ump, cmd, IFDIR);
	case FFS_FILE_FREE:
		return fsck_freefiles(ump, cmd, IFREG);
	case FFS_SET_FLAGS:
		if (cmd->size > 0)
			fs->fs_flag_word |= (uint32_t)cmd->value;
		else
			fs->fs_flag_word &= ~(uint32_t)cmd->value;
		fs->fs_modified = 1;
		return 0;
	case FFS_ADJ_NDIR:
	case FFS_ADJ_NBFREE:
	case FFS_ADJ_NIFREE:
	case FFS_ADJ_NFFREE:
	case FFS_ADJ_NUMCLUSTERS:
		return fsck_total(ump, op, cmd->value);
	default:
		return EINVAL;
	}
}

// One record's action on a writable UFS mount (the handler's checks of
// the record and descriptor done): for the fuzz target.
int ffs_fsck_record(struct mount *mp, int op, int64_t value, int64_t size)
{
	struct fsck_cmd cmd = {FFS_CMD_VERSION, -1, value, size, 0};
	return fsck_apply(mp, op, &cmd);
}

static int sysctl_ffs_fsck(SYSCTL_HANDLER_ARGS)
{
	(void)arg1;
	(void)arg2;
	struct fsck_cmd cmd;
	if (req->newlen > sizeof(cmd))
		return EBADRPC_;
	int error = SYSCTL_IN(req, &cmd, sizeof(cmd));
	if (error != 0)
		return error;
	if (cmd.version != FFS_CMD_VERSION)
		return ERPCMISMATCH;
	struct thread *td = curthread;
	struct file *fp;
	if ((error = getvnode(td->td_proc->p_fd, cmd.handle, &fp)) != 0)
		return error;
	struct mount *mp;
	vn_start_write(fp->f_vnode, &mp, VW_WAIT);
	if (mp == nullptr || strncmp(mp->mnt_stat.f_fstypename, "ufs", MFSNAMELEN) != 0)
		error = EINVAL;
	else if (mp->mnt_flag & MF_RDONLY)
		error = EROFS;
	else
		error = fsck_apply(mp, oidp->oid_number, &cmd);
	fdrop(fp, td);
	vn_finished_write(mp);
	return error;
}

SYSCTL_DECL(_vfs_ffs);
SYSCTL_PROC(_vfs_ffs, FFS_ADJ_REFCNT, adjrefcnt, CTLFLAG_WR | CTLTYPE_STRUCT, nullptr, 0,
	    sysctl_ffs_fsck, "S,fsck", "Adjust Inode Reference Count");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_BLKCNT, adjblkcnt, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust Inode Used Blocks Count");
SYSCTL_NODE(_vfs_ffs, FFS_BLK_FREE, freeblks, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Free Range of Blocks");
SYSCTL_NODE(_vfs_ffs, FFS_DIR_FREE, freedirs, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Free Range of Directory Inodes");
SYSCTL_NODE(_vfs_ffs, FFS_FILE_FREE, freefiles, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Free Range of File Inodes");
SYSCTL_NODE(_vfs_ffs, FFS_SET_FLAGS, setflags, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Change Filesystem Flags");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NDIR, adjndir, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust number of directories");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NBFREE, adjnbfree, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust number of free blocks");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NIFREE, adjnifree, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust number of free inodes");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NFFREE, adjnffree, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust number of free frags");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NUMCLUSTERS, adjnumclusters, CTLFLAG_WR, sysctl_ffs_fsck,
	    "Adjust number of free clusters");

} // extern "C"
