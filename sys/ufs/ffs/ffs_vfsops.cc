// The file-system type "ufs": mounting a UFS1 or UFS2 volume on a disk
// (superblock search and checks, the summary area, the per-mount
// record), updates between read-only and read-write, reload, unmount,
// sync, the superblock write-back and the statistics.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "vm/uma.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

// Connects UFS1 and UFS2 volumes to the kernel's mount layer through the ufs_vfsops table. A new
// mount goes from ffs_mount to ffs_mountfs, which opens the disk, finds and checks the superblock,
// and builds a ufs_mount record with an in-core superblock and its summary arrays; ffs_unmount
// takes these down. Update mounts switch an existing record between read-only and read-write or
// reread it from disk. The in-core superblock is the shared state: its read-only, clean, modified
// and pending fields decide what may be written, and ffs_sbupdate carries them back to the volume.
// Write access to the disk is therefore taken before the first superblock write and given up only
// after the last one.
MALLOC_DECLARE(M_UFSMNT);

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

extern uma_zone_t uma_inode, uma_ufs1, uma_ufs2;

SYSCTL_INT(_debug, OID_AUTO, bigcgs, CTLFLAG_RW, &ffs_bigcgs, 0, "");

int ffs_mount(struct mount *mp, struct thread *td);
int ffs_cmount(struct mntarg *ma, void *data, int flags, struct thread *td);
int ffs_unmount(struct mount *mp, int mntflags, struct thread *td);
int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int ffs_sync(struct mount *mp, int waitfor, struct thread *td);
int ffs_init(struct vfsconf *vfc);
int ffs_uninit(struct vfsconf *vfc);
int ffs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
		   const char *attrname, struct thread *td);
int ffs_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td);
int ffs_reload(struct mount *mp, struct thread *td);
int ffs_flushfiles(struct mount *mp, int flags, struct thread *td);

struct vfsops ufs_vfsops = {
    .vfs_mount = ffs_mount,
    .vfs_cmount = ffs_cmount,
    .vfs_unmount = ffs_unmount,
    .vfs_root = ufs_root,
    .vfs_quotactl = ufs_quotactl,
    .vfs_statfs = ffs_statfs,
    .vfs_sync = ffs_sync,
    .vfs_vget = ffs_vget,
    .vfs_fhtovp = ffs_fhtovp,
    .vfs_checkexp = nullptr,
    .vfs_vptofh = ffs_vptofh,
    .vfs_init = ffs_init,
    .vfs_uninit = ffs_uninit,
    .vfs_extattrctl = ffs_extattrctl,
};

struct vfsconf ufs_vfsconf = {VFS_VERSION, "ufs", &ufs_vfsops, -1, 0, 0, nullptr, {}};
static moduledata_t ufs_mod = {"ufs", (modeventhand_t)vfs_modevent, &ufs_vfsconf};
DECLARE_MODULE(ufs, ufs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

// Options accepted by this file system in addition to what the option layer itself allows;
// ffs_mount fails with EINVAL when the filter finds another name. The null entry ends the list.
static const char *ffs_opts[] = {"acls", "async", "atime", "clusterr", "clusterw", "exec",
				 "export", "force", "from", "multilabel", "snapshot", "suid",
				 "suiddir", "symfollow", "sync", "update", "union", nullptr};

// The old-style argument block: the device path and the export block.
struct ufs_args {
	char *fspec;
	struct export_args export_;
};
#if !defined(HOST_TEST) || defined(__i386__)
// ffs_cmount copies exactly this many bytes from the caller, so the layout is a binary interface
// and must not change. The check is left out of host tests on other machines, where pointer sizes
// may differ.
static_assert(sizeof(struct ufs_args) == 112);
#endif

// Translates the old argument block into named options and restarts the mount through
// kernel_mount. fspec is still a user address after the copyin, which is why it goes through
// mount_argsu, while the export block is already a kernel copy. That copy lives in args, so args
// has to stay in scope until kernel_mount returns.
int ffs_cmount(struct mntarg *ma, void *data, int flags, struct thread *)
{
	if (data == nullptr)
		return EINVAL;
	struct ufs_args args;
	int error = copyin(data, &args, sizeof(args));
	if (error != 0)
		return error;
	ma = mount_argsu(ma, "from", args.fspec, MAXPATHLEN);
	ma = mount_arg(ma, "export", &args.export_, sizeof(args.export_));
	return kernel_mount(ma, flags);
}

// GEOM calls need the topology lock, and Giant must not be held while waiting for it. The three
// wrappers here therefore drop Giant first and pick it up again last; keep that nesting in new
// calls.
static int ffs_geom_open(struct vnode *devvp, struct g_consumer **cpp, int wr)
{
	int error;
	DROP_GIANT();
	g_topology_lock();
	error = g_vfs_open(devvp, cpp, "ffs", wr);
	g_topology_unlock();
	PICKUP_GIANT();
	return error;
}

// r, w and e are changes to the consumer's access counts, not new values: (0, 1, 0) adds a writer
// and (0, -1, 0) gives it back.
static int ffs_geom_access(struct g_consumer *cp, int r, int w, int e)
{
	int error;
	DROP_GIANT();
	g_topology_lock();
	error = g_access(cp, r, w, e);
	g_topology_unlock();
	PICKUP_GIANT();
	return error;
}

// The disk's buffers go back to their own back end once closed.
static void ffs_geom_close(struct g_consumer *cp, struct vnode *devvp, struct thread *td)
{
	DROP_GIANT();
	g_topology_lock();
	g_vfs_close(cp, td);
	g_topology_unlock();
	PICKUP_GIANT();
	// ffs_mountfs takes any other operations table here as a sign that the disk is already
	// mounted. Without this reset the device could not be mounted again after an unmount or a
	// failed mount.
	devvp->v_bufobj.bo_ops = &buf_ops_bio;
	devvp->v_bufobj.bo_private = devvp;
}

// Decides whether a volume that was not unmounted cleanly may still be written. Soft updates order
// metadata writes so that a crash should cost only unreclaimed blocks and inodes, hence no check
// is demanded for them unless SBF_NEEDS_CHECK records real damage. MF_FORCE overrides both
// conditions.
static bool ffs_unclean_allowed(struct ufs_superblock *fs, struct mount *mp)
{
	return (mp->mnt_flag & MF_FORCE) ||
	       ((fs->fs_flag_word & SBF_SOFT_UPDATES) && !(fs->fs_flag_word & SBF_NEEDS_CHECK));
}

static void ffs_denied(struct ufs_superblock *fs)
{
	printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n",
	       fs->fs_mount_path);
}

int softdep_flushfiles(struct mount *mp, int flags, struct thread *td)
{
	// Flushing files can queue new dependency work, and doing that work can dirty vnodes again, so
	// the two steps alternate until a round finds the work list empty. Ten rounds is the limit.
	for (int round = 0; round < 10; round++) {
		int error = ffs_flushfiles(mp, flags, td);
		if (error != 0)
			return error;
		int count;
		if ((error = softdep_flushworklist(mp, &count, td)) != 0)
			return error;
		if (count == 0)
			return softdep_waitidle(mp);
	}
	// Work that keeps appearing during an unmount is treated as a broken invariant and panics. On
	// a live mount, as in a downgrade, other activity may be the cause, so the caller gets EBUSY
	// and can try again.
	if (mp->mnt_kern_flag & MKF_UNMOUNTING)
		panic("softdep_flushfiles: looping");
	return EBUSY;
}

// The files of a mount, and with soft updates their pending work too.
static int ffs_flush_mount(struct mount *mp, int flags, struct thread *td)
{
	if (mp->mnt_flag & MF_SOFT_UPDATES)
		return softdep_flushfiles(mp, flags, td);
	return ffs_flushfiles(mp, flags, td);
}

// Read-write to read-only.
static int ffs_downgrade(struct mount *mp, struct thread *td)
{
	// The write reference from vn_start_write is held across the sync, the flush and the
	// superblock update, so a suspension of the file system can't fall between them. Each exit
	// after it must call vn_finished_write.
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct mount *wmp = mp;
	int error;
	if ((error = vn_start_write(nullptr, &wmp, VW_WAIT)) != 0)
		return error;
	if ((error = ffs_sync(mp, MNT_WAIT, td)) != 0) {
		vn_finished_write(wmp);
		return error;
	}
	int flags = FLUSH_WRITERS | ((mp->mnt_flag & MF_FORCE) ? FLUSH_FORCE : 0);
	if ((error = ffs_flush_mount(mp, flags, td)) != 0) {
		vn_finished_write(wmp);
		return error;
	}
	// After a complete flush no freed block or inode should still be waiting. Leftover counts are
	// reported and zeroed so that they don't reach the disk with the superblock below.
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: %s: blocks %jd files %d\n", fs->fs_mount_path, "update error",
		       (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
	// The clean flag must be set before ffs_sbupdate, because that call is what puts it on disk. A
	// volume that was unclean when mounted, or was found damaged since, keeps a zero flag so that
	// the next mount still notices.
	if (!(fs->fs_flag_word & (SBF_UNCLEAN | SBF_NEEDS_CHECK)))
		fs->fs_clean_flag = 1;
	if ((error = ffs_sbupdate(ump, MNT_WAIT, 0)) != 0) {
		fs->fs_read_only = 0;
		// The mount stays writable after a failed update, so the in-core superblock must not go on
		// claiming to be clean.
		fs->fs_clean_flag = 0;
		vn_finished_write(wmp);
		return error;
	}
	vn_finished_write(wmp);
	// Write access goes only after the final superblock write has succeeded. fs_read_only follows
	// for the same reason: ffs_sbupdate and ffs_sync panic when they find a read-only superblock
	// in the wrong state.
	ffs_geom_access(ump->um_geom_consumer, 0, -1, 0);
	fs->fs_read_only = 1;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_RDONLY;
	MNT_IUNLOCK(mp);
	return 0;
}

// Soft updates on a volume that asks for them.
static int ffs_start_softdep(struct vnode *devvp, struct mount *mp, struct ufs_superblock *fs,
			     struct ucred *cred)
{
	if (!(fs->fs_flag_word & SBF_SOFT_UPDATES))
		return 0;
	return softdep_mount(devvp, mp, fs, cred);
}

// Read-only to read-write.
static int ffs_upgrade(struct mount *mp, struct thread *td)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vnode *devvp = ump->um_dev_vnode;
	int error;
	// A caller without the privilege needs both read and write permission on the device node
	// itself, since the mount was possibly made with read permission alone.
	if (priv_check(td, PRIV_ROOT) != 0) {
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
		error = VOP_ACCESS(devvp, VREAD | VWRITE, td->td_ucred, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error != 0)
			return error;
	}
	// The unclean mark is worked out afresh from the clean flag, which a reload may have changed
	// since the mount.
	fs->fs_flag_word &= ~SBF_UNCLEAN;
	if (fs->fs_clean_flag == 0) {
		fs->fs_flag_word |= SBF_UNCLEAN;
		if (!ffs_unclean_allowed(fs, mp)) {
			ffs_denied(fs);
			return EPERM;
		}
		printf("WARNING: %s was not %s\n", fs->fs_mount_path, "properly dismounted");
	}
	struct g_consumer *cp = ump->um_geom_consumer;
	// A read-only root mount gave up its exclusive count in ffs_mountfs. If ecount is 0 it is
	// taken back here together with the write count; otherwise only the writer is added.
	if ((error = ffs_geom_access(cp, 0, 1, cp->ecount == 0 ? 1 : 0)) != 0)
		return error;
	struct mount *wmp = mp;
	if ((error = vn_start_write(nullptr, &wmp, VW_WAIT)) != 0)
		return error;
	// Must precede ffs_sbupdate, which panics on a superblock still marked read-only. The cleared
	// clean flag then reaches the disk before soft updates or snapshots start, so a crash from
	// here on shows up as an unclean volume.
	fs->fs_read_only = 0;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_RDONLY;
	MNT_IUNLOCK(mp);
	fs->fs_clean_flag = 0;
	error = ffs_sbupdate(ump, MNT_WAIT, 0);
	if (error == 0)
		error = ffs_start_softdep(devvp, mp, fs, td->td_ucred);
	if (error == 0 && fs->fs_snapshot_inodes[0] != 0)
		ffs_snapshot_mount(mp);
	vn_finished_write(wmp);
	return error;
}

// Applies the changes of an update mount. The return value has three meanings: a positive errno is
// a failure, 0 means the request is complete, and -1 tells ffs_mount to go on and check that the
// named device is the mounted one.
static int ffs_update_mount(struct mount *mp, struct thread *td, char *fspec)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vfsoptlist *opts = mp->mnt_optnew;
	int error;
	bool want_ro = vfs_flagopt(opts, "ro", nullptr, 0) != 0;
	// The order of these three steps matters. ffs_reload accepts only a read-only mount, so one
	// update can downgrade and then reload; an upgrade comes last and thus starts from the
	// reloaded superblock.
	if (!fs->fs_read_only && want_ro && (error = ffs_downgrade(mp, td)) != 0)
		return error;
	if ((mp->mnt_flag & MF_RELOAD) && (error = ffs_reload(mp, td)) != 0)
		return error;
	if (fs->fs_read_only && !want_ro && (error = ffs_upgrade(mp, td)) != 0)
		return error;
	// An update asking for asynchronous writes does not get them under
	// soft updates, which order the writes themselves.
	MNT_ILOCK(mp);
	if (mp->mnt_flag & MF_SOFT_UPDATES)
		mp->mnt_flag &= ~MF_ASYNC;
	if (fs->fs_flag_word & SBF_ACLS)
		mp->mnt_flag |= 0x08000000;
	MNT_IUNLOCK(mp);
	void *exp;
	int len;
	// An export block of the wrong size, or one whose first int is zero, is not handled here, and
	// the update goes on to the steps below.
	if (vfs_getopt(opts, "export", &exp, &len) == 0 && len == (int)sizeof(struct export_args) &&
	    *(int *)exp != 0)
		return vfs_export(mp, (struct export_args *)exp);
	if (mp->mnt_flag & MF_SNAPSHOT)
		return ffs_snapshot(mp, fspec);
	return -1;
}

int ffs_mount(struct mount *mp, struct thread *td)
{
	struct vfsoptlist *opts = mp->mnt_optnew;
	int error;
	if (vfs_filteropt(opts, ffs_opts) != 0)
		return EINVAL;
	// The inode zones are created by the first mount, with uma_inode serving as the mark for all
	// three, and later mounts share them.
	if (uma_inode == nullptr) {
		uma_inode = uma_zcreate("FFS inode", sizeof(struct ufs_inode), nullptr, nullptr,
					nullptr, nullptr, UMA_ALIGN_PTR, 0);
		uma_ufs1 = uma_zcreate("FFS1 dinode", sizeof(struct ufs1_disk_inode), nullptr,
				       nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
		uma_ufs2 = uma_zcreate("FFS2 dinode", sizeof(struct ufs2_disk_inode), nullptr,
				       nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	}
	// The option layer reports a missing "from" as no error: it must not
	// become a mount with nothing behind it.
	char *fspec = vfs_getopts(opts, "from", &error);
	if (fspec == nullptr)
		return error != 0 ? error : ENOENT;
	if (mp->mnt_flag & MF_UPDATE) {
		error = ffs_update_mount(mp, td, fspec);
		if (error >= 0)
			return error;
	}
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, fspec, td);
	if ((error = namei(&nd)) != 0)
		return error;
	// Frees only the path buffer. The vnode stays locked and referenced, so each exit before
	// ffs_mountfs needs vput, which drops both.
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	struct vnode *devvp = nd.ni_vp;
	if (!vn_isdisk(devvp, &error)) {
		vput(devvp);
		return error;
	}
	if (priv_check(td, PRIV_ROOT) != 0) {
		int mode = (mp->mnt_flag & MF_RDONLY) ? VREAD : VREAD | VWRITE;
		if ((error = VOP_ACCESS(devvp, mode, td->td_ucred, td)) != 0) {
			vput(devvp);
			return error;
		}
	}
	// An update can't move a mount to another disk. The existing mount already holds its own
	// device reference, so the one from this lookup is dropped whether or not the vnodes match.
	if (mp->mnt_flag & MF_UPDATE) {
		error = devvp != VFSTOUFS(mp)->um_dev_vnode ? EINVAL : 0;
		vput(devvp);
		if (error != 0)
			return error;
	} else if ((error = ffs_mountfs(devvp, mp, td)) != 0) {
		// ffs_mountfs has unlocked the vnode on all its paths, so only the reference is left to
		// drop. On success that reference stays with the mount as um_dev_vnode until ffs_unmount
		// releases it.
		vrele(devvp);
		return error;
	}
	vfs_mountedfrom(mp, fspec);
	return 0;
}

// The superblock search: the first copy that passes both rules, then the
// geometry checks; the buffer holding it is returned.
static int ffs_find_sb(struct vnode *devvp, struct buf **bpp, int64_t *loc)
{
	// bread wants 512-byte sectors, so the byte offsets 65536, 8192, 0 and 262144 become sectors
	// 128, 16, 0 and 512. A read error ends the search at once; only a copy that is no candidate
	// moves it on to the next place.
	for (int i = 0; sblock_try[i] != -1; i++) {
		struct buf *bp;
		int error = bread(devvp, sblock_try[i] / 512, SBLOCK_READ_SIZE, NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		auto *fs = (struct ufs_superblock *)bp->b_data;
		if (ffs_sb_candidate(fs, sblock_try[i]) != 0) {
			brelse(bp);
			continue;
		}
		// A copy with the right magic but impossible sizes ends the search as well: the volume is
		// refused and later locations are not tried.
		if (ffs_sb_geometry(fs) != 0) {
			printf("ffs_mountfs: superblock at %d has inconsistent geometry\n",
			       sblock_try[i]);
			brelse(bp);
			return EINVAL;
		}
		*bpp = bp;
		*loc = sblock_try[i];
		// The buffer is still held here, and the caller must release it.
		return 0;
	}
	return EINVAL;
}

// Size of the single block behind the in-core arrays: the summary area, one int32_t per group if
// cluster summaries are in use, and one byte per group. With a 4096-byte summary, 10 groups and
// clusters this is 4096 + 40 + 10 = 4146. ffs_mountfs splits the block in the same order, so
// change both together.
static size_t ffs_summary_alloc_size(struct ufs_superblock *fs)
{
	size_t size = (size_t)fs->fs_summary_size;
	if (fs->fs_cluster_sum_size > 0)
		size += (size_t)fs->fs_cg_count * sizeof(int32_t);
	return size + (size_t)fs->fs_cg_count;
}

// Moves the summary area between disk and memory, one file system block at a time, with a shorter
// last piece. For 20480 bytes in 2048-byte fragments, 8 to a block, frags is 10: the first pass
// moves 8 fragments (16384 bytes) and the second, at i = 8, the remaining 2 (4096 bytes).
static int ffs_summary_io(struct vnode *devvp, struct ufs_superblock *fs, int write, int waitfor,
			  int suspended)
{
	auto *space = (u_char *)FS_CSP(fs);
	int64_t frags = howmany(fs->fs_summary_size, fs->fs_frag_size);
	int error = 0;
	for (int64_t i = 0; i < frags; i += fs->fs_frags_per_block) {
		int64_t n = frags - i < fs->fs_frags_per_block ? frags - i : fs->fs_frags_per_block;
		int size = (int)(n * fs->fs_frag_size);
		int64_t dblk = fsbtodb(fs, fs->fs_summary_addr + i);
		struct buf *bp;
		if (!write) {
			if ((error = bread(devvp, dblk, size, NOCRED, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			int64_t left = fs->fs_summary_size - i * fs->fs_frag_size;
			bcopy(bp->b_data, space, (size_t)(left < size ? left : size));
			brelse(bp);
		} else {
			bp = getblk(devvp, dblk, size, 0, 0, 0);
			if (bp == nullptr)
				return EIO;
			int64_t left = fs->fs_summary_size - i * fs->fs_frag_size;
			bzero(bp->b_data, (size_t)size);
			bcopy(space, bp->b_data, (size_t)(left < size ? left : size));
			if (suspended)
				bp->b_flags |= B_VALIDSUSPWRT;
			// Asynchronous writes report nothing here. Synchronous ones are attempted for all
			// blocks even after a failure, and the last error is returned.
			if (waitfor != MNT_WAIT) {
				bawrite(bp);
			} else {
				int e = bwrite(bp);
				if (e != 0)
					error = e;
			}
		}
		space += size;
	}
	return error;
}

int ffs_read_summary(struct vnode *devvp, struct ufs_superblock *fs)
{
	// The summary area lies inside the volume, as its reads must.
	int64_t frags = howmany(fs->fs_summary_size, fs->fs_frag_size);
	// Subtracting on the right avoids an overflow in addr + frags. With 1000 fragments in the
	// volume and a summary of 10, the highest start allowed is 990.
	if (fs->fs_summary_addr < 0 || fs->fs_summary_addr > fs->fs_total_frags - frags)
		return EINVAL;
	int error = ffs_summary_io(devvp, fs, 0, 0, 0);
	if (error != 0)
		return error;
	// Each group starts with the largest cluster length as its assumed maximum, so none is ruled
	// out before its map has been looked at.
	if (fs->fs_cluster_sum_size > 0)
		for (int i = 0; i < fs->fs_cg_count; i++)
			FS_MAXCLUSTER(fs)[i] = fs->fs_cluster_sum_size;
	return 0;
}

// The checks of an unclean volume at mount (0 or EPERM).
static int ffs_check_clean(struct ufs_superblock *fs, struct mount *mp, int ronly)
{
	// Works on the superblock still in the disk buffer, before ffs_mountfs copies it, so the
	// cleared modified mark and pending counts carry over into the in-core copy.
	fs->fs_modified = 0;
	fs->fs_flag_word &= ~(SBF_DIR_INDEX | SBF_UNCLEAN);
	if (fs->fs_clean_flag == 0) {
		fs->fs_flag_word |= SBF_UNCLEAN;
		if (!ronly && !ffs_unclean_allowed(fs, mp)) {
			ffs_denied(fs);
			return EPERM;
		}
		// The name printed is the one stored on the volume by an earlier mount; ffs_mountfs fills
		// in the current mount point only later.
		printf("WARNING: %s was not properly dismounted\n", fs->fs_mount_path);
		if ((mp->mnt_flag & MF_FORCE) &&
		    (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0)) {
			printf("%s: lost blocks %jd files %d\n", fs->fs_mount_path,
			       (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
			fs->fs_pending_blocks = 0;
			fs->fs_pending_inodes = 0;
		}
	}
	// Reached by clean volumes, and by unclean ones whose counts were not dropped above. Either
	// way a successful return leaves both counts at zero, and only the message differs.
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: mount pending error: blocks %jd files %d\n", fs->fs_mount_path,
		       (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
	return 0;
}

// Uses the identity stored in the superblock so that the file system id stays the same from mount
// to mount. If either half is zero, or a mounted file system already has that id, as with a second
// copy of the same volume, a new id is generated.
static void ffs_set_fsid(struct mount *mp, struct ufs_superblock *fs)
{
	fsid_t id;
	id.val[0] = fs->fs_ident[0];
	id.val[1] = fs->fs_ident[1];
	// The look-up takes no reference on a mount it finds.
	if (id.val[0] != 0 && id.val[1] != 0 && vfs_getvfs(&id) == nullptr)
		mp->mnt_stat.f_fsid = id;
	else
		vfs_getnewfsid(mp);
}

// Expects devvp locked and referenced, and unlocks it on every path. The reference passes to the
// mount only when 0 is returned.
int ffs_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	int ronly = (mp->mnt_flag & MF_RDONLY) != 0;
	struct cdev *dev = devvp->v_rdev;
	struct g_consumer *cp;
	struct buf *bp = nullptr;
	struct ufs_mount *ump = nullptr;
	struct ufs_superblock *fs;
	int64_t loc = 0;
	// A disk another file system is mounted on keeps its buffer back end.
	if (devvp->v_bufobj.bo_ops != &buf_ops_bio) {
		VOP_UNLOCK(devvp, 0, td);
		return EBUSY;
	}
	int error = ffs_geom_open(devvp, &cp, ronly ? 0 : 1);
	// Dropping the exclusive count on a read-only root lets fsck open the same disk for writing
	// while it is mounted. ffs_upgrade takes the count back.
	if (error == 0 && ronly && (mp->mnt_flag & MF_ROOT))
		ffs_geom_access(cp, 0, 0, -1);
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	if (dev == nullptr) {
		error = ENODEV;
		goto out;
	}
	if (dev->si_iosize_max != 0)
		mp->mnt_iosize_max = dev->si_iosize_max;
	if (mp->mnt_iosize_max > 131072)
		mp->mnt_iosize_max = 131072;
	// From here the device's buffers go through this consumer, so this must come before the first
	// bread in ffs_find_sb. ffs_geom_close undoes it on the failure path.
	devvp->v_bufobj.bo_private = cp;
	devvp->v_bufobj.bo_ops = &ffs_ops;

	if ((error = ffs_find_sb(devvp, &bp, &loc)) != 0)
		goto out;
	fs = (struct ufs_superblock *)bp->b_data;
	if ((error = ffs_check_clean(fs, mp, ronly)) != 0)
		goto out;
	ump = (struct ufs_mount *)malloc(sizeof(*ump), M_UFSMNT, M_WAITOK | M_ZERO);
	ump->um_geom_consumer = cp;
	ump->um_bufobj = &devvp->v_bufobj;
	ump->um_superblock = (struct ufs_superblock *)malloc((size_t)fs->fs_sb_size, M_UFSMNT,
							    M_WAITOK);
	if (fs->fs_magic_number == UFS1_MAGIC) {
		ump->um_fs_kind = UFS_KIND_1;
		ump->um_balloc = ffs_balloc_ufs1;
		ump->um_vnodeops = &ffs_vnodeops1;
		ump->um_fifoops = &ffs_fifoops1;
	} else {
		ump->um_fs_kind = UFS_KIND_2;
		ump->um_balloc = ffs_balloc_ufs2;
		ump->um_vnodeops = &ffs_vnodeops2;
		ump->um_fifoops = &ffs_fifoops2;
	}
	ump->um_blkatoff = ffs_blkatoff;
	ump->um_truncate = ffs_truncate;
	ump->um_update = ffs_update;
	ump->um_valloc = ffs_valloc;
	ump->um_vfree = ffs_vfree;
	ump->um_ifree = ffs_ifree;
	ump->um_blkfree = ffs_blkfree;
	ump->um_freefile = ffs_freefile;
	ump->um_syncvnode = ffs_syncvnode;
	ump->um_snapremove = ffs_snapremove;
	ump->um_request_cleanup = request_cleanup;
	mtx_init(&ump->um_fs_lock, "FFS", "FFS Lock", MTX_DEF);
	// Only fs_sb_size bytes are allocated and copied, although the search read SBLOCK_READ_SIZE.
	// The geometry checks keep fs_sb_size within that read.
	bcopy(bp->b_data, ump->um_superblock, (size_t)fs->fs_sb_size);
	// Later reads and writes ask for this sector with fs_sb_size bytes. A cached buffer of the
	// larger search size would clash with them, so it is discarded on release.
	if (fs->fs_sb_size < SBLOCK_READ_SIZE)
		bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	// Tells the error path that the buffer is gone; fs pointed into it and must now move to the
	// in-core copy.
	bp = nullptr;
	fs = ump->um_superblock;
	// Must run before the summary is read: on a UFS1 volume in the old form, the summary address
	// and volume size used by ffs_read_summary are first filled in here from the old fields.
	ffs_oldfscompat_read(fs, ump, loc);
	fs->fs_read_only = (int8_t)ronly;
	{
		// One allocation serves all the arrays, and only its start, kept in fs_summary_array, may
		// be freed. The superblock has 32-bit slots for these pointers, so the address must fit in
		// 32 bits.
		auto *space = (u_char *)malloc(ffs_summary_alloc_size(fs), M_UFSMNT,
					       M_WAITOK | M_ZERO);
		fs->fs_summary_array = (uint32_t)(uintptr_t)space;
		u_char *next = space + fs->fs_summary_size;
		if (fs->fs_cluster_sum_size > 0) {
			fs->fs_max_cluster_array = (uint32_t)(uintptr_t)next;
			next += fs->fs_cg_count * sizeof(int32_t);
		} else {
			fs->fs_max_cluster_array = 0;
		}
		fs->fs_contig_dirs = (uint32_t)(uintptr_t)next;
		fs->fs_active_map = 0;
		if ((error = ffs_read_summary(devvp, fs)) != 0) {
			free(space, M_UFSMNT);
			goto out;
		}
	}
	mp->mnt_data = ump;
	ffs_set_fsid(mp, fs);
	mp->mnt_maxsymlinklen = fs->fs_max_short_symlink;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	if (fs->fs_flag_word & SBF_MULTILABEL)
		printf("WARNING: %s: multilabel flag on fs but no MAC support\n",
		       fs->fs_mount_path);
	if (fs->fs_flag_word & SBF_ACLS) {
		MNT_ILOCK(mp);
		mp->mnt_flag |= 0x08000000;
		MNT_IUNLOCK(mp);
	}
	ump->um_vfs_mount = mp;
	ump->um_device = dev;
	ump->um_dev_vnode = devvp;
	ump->um_ptrs_per_indir = (uint32_t)fs->fs_ptrs_per_indir;
	ump->um_ptr_to_sector_shift = (uint32_t)fs->fs_frag_to_sector_shift;
	ump->um_seq_inc = (uint32_t)fs->fs_frags_per_block;
	bzero(fs->fs_mount_path, UFS_MAXMNTLEN);
	strlcpy(fs->fs_mount_path, mp->mnt_stat.f_mntonname, UFS_MAXMNTLEN);
	if (mp->mnt_flag & MF_ROOT)
		mp->mnt_time = fs->fs_write_time;
	// A failure here comes after the arrays were attached, so they are freed by hand; the code at
	// out releases only the superblock copy and the mount record.
	if (!ronly && (error = ffs_start_softdep(devvp, mp, fs, td->td_ucred)) != 0) {
		free(FS_CSP(fs), M_UFSMNT);
		mp->mnt_data = nullptr;
		goto out;
	}
	if (!ronly && fs->fs_snapshot_inodes[0] != 0)
		ffs_snapshot_mount(mp);
	if (!ronly) {
		// Writing a zero clean flag before the mount returns means a crash at any later time
		// leaves the volume marked as not properly dismounted.
		fs->fs_modified = 1;
		fs->fs_clean_flag = 0;
		(void)ffs_sbupdate(ump, MNT_WAIT, 0);
	}
	MNT_ILOCK(mp);
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	return 0;
out:
	if (bp != nullptr)
		brelse(bp);
	ffs_geom_close(cp, devvp, td);
	// ump is set only after the superblock was accepted, and its mutex and superblock copy exist
	// by the time any later step can jump here.
	if (ump != nullptr) {
		mtx_destroy(&ump->um_fs_lock);
		free(ump->um_superblock, M_UFSMNT);
		free(ump, M_UFSMNT);
	}
	mp->mnt_data = nullptr;
	return error;
}

// Refreshes each live vnode after the superblock was reread: its cached data is thrown away and
// its inode loaded again from disk. The loop label expects the mount interlock to be held, and
// each jump back retakes it first.
static int ffs_reload_vnodes(struct mount *mp, struct thread *td)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vnode *vp, *mvp;
	bool softdep = mp->mnt_flag & MF_SOFT_UPDATES;
	int deps = 0, accdeps = 0;
	MNT_ILOCK(mp);
loop:
	if (softdep) {
		MNT_IUNLOCK(mp);
		softdep_get_depcounts(mp, &deps, &accdeps);
		MNT_ILOCK(mp);
	}
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (vp->v_iflag & VI_DOOMED) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		// vget releases the vnode interlock and may sleep, during which the list can change. On
		// failure the marker is removed and the walk starts over, which merely repeats work for
		// vnodes already reloaded.
		if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK, td) != 0) {
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
		// A read-only mount should have no dirty buffers, so failing to discard them is treated as
		// a broken invariant.
		if (vinvalbuf(vp, 0, NOCRED, td, 0, 0) != 0)
			panic("ffs_reload: dirty2");
		struct ufs_inode *ip = VTOI(vp);
		struct buf *bp;
		int error = bread(ump->um_dev_vnode, fsbtodb(fs, ino_to_fsba(fs, ip->i_inum)),
				  fs->fs_block_size, NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			vput(vp);
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			MNT_IUNLOCK(mp);
			return error;
		}
		ffs_load_inode(bp, ip, fs, ip->i_inum);
		if (DOINGSOFTDEP(vp))
			softdep_load_inodeblock(ip);
		else
			ip->i_eff_links = ip->i_link_count;
		brelse(bp);
		vput(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	return 0;
}

int ffs_reload(struct mount *mp, struct thread *td)
{
	if (!(mp->mnt_flag & MF_RDONLY))
		return EINVAL;
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct vnode *devvp = ump->um_dev_vnode;
	struct ufs_superblock *fs = ump->um_superblock;
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
	// Cached device buffers must go first, or the reads below would return the old contents
	// instead of what is now on disk.
	if (vinvalbuf(devvp, 0, NOCRED, td, 0, 0) != 0)
		panic("ffs_reload: dirty1");
	VOP_UNLOCK(devvp, 0, td);
	struct buf *bp;
	int error = bread(devvp, fs->fs_sblockloc / 512, fs->fs_sb_size, NOCRED, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	auto *newfs = (struct ufs_superblock *)bp->b_data;
	if ((newfs->fs_magic_number != UFS1_MAGIC && newfs->fs_magic_number != UFS2_MAGIC) ||
	    newfs->fs_block_size > SBLOCK_MAX_BSIZE || newfs->fs_block_size < SBLOCK_MIN_SIZE ||
	    ffs_sb_geometry(newfs) != 0 || newfs->fs_sb_size != fs->fs_sb_size ||
	    newfs->fs_cg_count != fs->fs_cg_count ||
	    newfs->fs_summary_size != fs->fs_summary_size ||
	    newfs->fs_cluster_sum_size != fs->fs_cluster_sum_size) {
		// The in-core arrays were sized from the old geometry.
		brelse(bp);
		return EIO;
	}
	// These fields hold memory addresses and mount state, so the values read from disk mean
	// nothing. They are carried over before the copy, which would otherwise lose the arrays.
	newfs->fs_summary_array = fs->fs_summary_array;
	newfs->fs_max_cluster_array = fs->fs_max_cluster_array;
	newfs->fs_contig_dirs = fs->fs_contig_dirs;
	newfs->fs_active_map = fs->fs_active_map;
	newfs->fs_read_only = 1;
	newfs->fs_sblockloc = fs->fs_sblockloc;
	// The messages keep naming the mount point.
	bcopy(fs->fs_mount_path, newfs->fs_mount_path, UFS_MAXMNTLEN);
	// Copies into the existing superblock and does not replace it, because the mount record and
	// the inodes keep pointers to it. The copy is raw disk data, so the old-format conversion has
	// to run again afterwards.
	bcopy(newfs, fs, (size_t)fs->fs_sb_size);
	brelse(bp);
	mp->mnt_maxsymlinklen = fs->fs_max_short_symlink;
	ffs_oldfscompat_read(fs, ump, fs->fs_sblockloc);
	UFS_LOCK(ump);
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: reload pending error: blocks %jd files %d\n", fs->fs_mount_path,
		       (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
	UFS_UNLOCK(ump);
	if ((error = ffs_read_summary(devvp, fs)) != 0)
		return error;
	error = ffs_reload_vnodes(mp, td);
	return error;
}

int ffs_flushfiles(struct mount *mp, int flags, struct thread *td)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	int error;
	if (ump->um_dev_vnode->v_vflag & VV_SNAPSHOT_COW) {
		// The snapshots go once the other files are flushed; the second
		// pass then takes their vnodes too.
		if ((error = vflush(mp, 0, flags | FLUSH_SKIPSYSTEM, td)) != 0)
			return error;
		ffs_snapshot_unmount(mp);
		flags |= FLUSH_FORCE;
	}
	if ((error = vflush(mp, 0, flags, td)) != 0)
		return error;
	// The device vnode comes last because flushing the files writes their metadata into its
	// buffers.
	vn_lock(ump->um_dev_vnode, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_FSYNC(ump->um_dev_vnode, MNT_WAIT, td);
	VOP_UNLOCK(ump->um_dev_vnode, 0, td);
	return error;
}

int ffs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	int flags = (mntflags & MF_FORCE) ? FLUSH_FORCE : 0;
	// A forced unmount of a volume whose disk went away (ENXIO) goes on:
	// what could not be written never will be, and the mount would
	// otherwise stay until the next boot.
	bool lost = false;
	// The result is sticky: once a forced unmount has seen ENXIO, any later error is accepted too,
	// since writes to the vanished disk can fail in other ways.
	auto gone = [mntflags, &lost](int e) {
		lost |= (mntflags & MF_FORCE) && e == ENXIO;
		return lost;
	};
	int error = ffs_flush_mount(mp, flags, td);
	if (error != 0 && !gone(error))
		return error;
	UFS_LOCK(ump);
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: unmount pending error: blocks %jd files %d\n", fs->fs_mount_path,
		       (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
	UFS_UNLOCK(ump);
	if (!fs->fs_read_only) {
		if (!(fs->fs_flag_word & (SBF_UNCLEAN | SBF_NEEDS_CHECK)))
			fs->fs_clean_flag = 1;
		if ((error = ffs_sbupdate(ump, MNT_WAIT, 0)) != 0 && !gone(error)) {
			fs->fs_clean_flag = 0;
			return error;
		}
	}
	if (lost) {
		// The device vnode's dirty buffers would keep the syncer (and
		// every shutdown) trying to write them.
		struct vnode *devvp = ump->um_dev_vnode;
		vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
		vinvalbuf(devvp, 0, NOCRED, td, 0, 0);
		VOP_UNLOCK(devvp, 0, td);
	}
	ffs_geom_close(ump->um_geom_consumer, ump->um_dev_vnode, td);
	vrele(ump->um_dev_vnode);
	mtx_destroy(&ump->um_fs_lock);
	// FS_CSP reads the pointer out of fs, so the arrays must be freed before the superblock. This
	// one call also frees the cluster and directory arrays carved from the same block.
	free(FS_CSP(fs), M_UFSMNT);
	free(fs, M_UFSMNT);
	free(ump, M_UFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

// Called with the vnode interlock held. A vnode needs work if its inode has a pending time or
// change mark or if it has dirty buffers. The null test covers a vnode that has no inode attached.
static bool ffs_vnode_needs_sync(struct vnode *vp)
{
	if (vp->v_type == VNON || (vp->v_iflag & VI_DOOMED))
		return false;
	struct ufs_inode *ip = VTOI(vp);
	if (ip == nullptr)
		return false;
	return (ip->i_state & INODE_TIMES_MASK) != 0 || vp->v_bufobj.bo_dirty.bv_cnt != 0;
}

int ffs_sync(struct mount *mp, int waitfor, struct thread *td)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	struct vnode *vp, *mvp, *devvp = ump->um_dev_vnode;
	int error, allerror = 0, suspended = 0;
	// Nothing may modify a read-only superblock; a set mark means some path wrote without
	// checking.
	if (fs->fs_modified != 0 && fs->fs_read_only != 0) {
		printf("fs = %s\n", fs->fs_mount_path);
		panic("ffs_sync: rofs mod");
	}
	bool suspend = waitfor == MNT_SUSPEND;
	if (suspend)
		waitfor = MNT_WAIT;
	// LK_SLEEPFAIL makes vget fail after sleeping for the lock, because the vnode may have changed
	// identity meanwhile. Passes that don't wait add LK_NOWAIT and thus skip busy vnodes.
	int lockreq = LK_EXCLUSIVE | LK_INTERLOCK | LK_SLEEPFAIL;
	if (waitfor != MNT_WAIT)
		lockreq |= LK_NOWAIT;
	bool softdep = mp->mnt_flag & MF_SOFT_UPDATES;
	int secwrites, secaccwrites, deps = 0, accdeps = 0;
	MNT_ILOCK(mp);
loop:
	// What a suspension checks against once the vnodes are done.
	secwrites = mp->mnt_secondary_writes;
	secaccwrites = mp->mnt_secondary_accwrites;
	if (softdep) {
		MNT_IUNLOCK(mp);
		softdep_get_depcounts(mp, &deps, &accdeps);
		MNT_ILOCK(mp);
	}
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (!ffs_vnode_needs_sync(vp)) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		if ((error = vget(vp, lockreq, td)) != 0) {
			MNT_ILOCK(mp);
			// The vnode went away or the lock request slept, so the position in the list can't be
			// relied on and the walk restarts. Other errors just skip this vnode.
			if (error == ENOENT || error == ENOLCK) {
				__mnt_vnode_markerfree(&mvp, mp);
				goto loop;
			}
			continue;
		}
		// An error doesn't stop the pass: the remaining vnodes are still written, and the last
		// error seen is returned.
		if ((error = ffs_syncvnode(vp, waitfor)) != 0)
			allerror = error;
		vput(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	if (softdep && waitfor == MNT_WAIT) {
		int count = 0;
		if ((error = softdep_flushworklist(mp, &count, td)) != 0)
			allerror = error;
		else if (count != 0 && allerror == 0) {
			MNT_ILOCK(mp);
			goto loop;
		}
	}
	if (waitfor != 3) {
		mtx_lock(&devvp->v_interlock);
		// Inode blocks and maps are written through the device vnode, so it is checked only after
		// the file vnodes, whose sync may have dirtied it.
		bool busy = devvp->v_bufobj.bo_numoutput > 0 || devvp->v_bufobj.bo_dirty.bv_cnt > 0;
		if (busy) {
			mtx_unlock(&devvp->v_interlock);
			vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
			if ((error = VOP_FSYNC(devvp, waitfor, td)) != 0)
				allerror = error;
			VOP_UNLOCK(devvp, 0, td);
			// Completions re-dirty rolled-back buffers: go round
			// until the soft-update work is done; a suspension goes
			// round until the disk is idle.
			if ((softdep || suspend) && waitfor == MNT_WAIT && allerror == 0) {
				MNT_ILOCK(mp);
				goto loop;
			}
		} else if (suspend) {
			// Soft updates or not, the file system's own writes still
			// in flight (secondary writes) must be done first; the check
			// returns with the mount interlock held.
			if (softdep_check_suspend(mp, devvp, deps, accdeps, secwrites,
						  secaccwrites) != 0) {
				mtx_unlock(&devvp->v_interlock);
				goto loop;
			}
			mtx_unlock(&devvp->v_interlock);
			mp->mnt_kern_flag |= MKF_SUSPEND2 | MKF_SUSPENDED;
			MNT_IUNLOCK(mp);
			suspended = 1;
		} else {
			mtx_unlock(&devvp->v_interlock);
		}
	}
	// Once the file system is marked suspended, ordinary writes are held back. Passing suspended
	// on marks the summary and superblock buffers as allowed through, so this last update can
	// finish.
	if (fs->fs_modified != 0 && (error = ffs_sbupdate(ump, waitfor, suspended)) != 0)
		allerror = error;
	return allerror;
}

int ffs_sbupdate(struct ufs_mount *ump, int waitfor, int suspended)
{
	struct ufs_superblock *fs = ump->um_superblock;
	struct mount *mp = ump->um_vfs_mount;
	struct vnode *devvp = ump->um_dev_vnode;
	// Writing through a read-only superblock is accepted only while a read-only mount is being
	// updated, that is, with both flags set.
	if (fs->fs_read_only && (mp->mnt_flag & (MF_RDONLY | MF_UPDATE)) != (MF_RDONLY | MF_UPDATE))
		panic("ffs_sbupdate: write read-only filesystem");
	// The locked superblock buffer is taken before anything is written, so it also serializes
	// concurrent updates until the write or the release.
	struct buf *sbbp = getblk(devvp, fs->fs_sblockloc / 512, fs->fs_sb_size, 0, 0, 0);
	if (sbbp == nullptr)
		return EIO;
	// The summary goes out before the superblock. If it fails, the superblock is not written and
	// fs_modified stays set, so a later sync tries again.
	int error = ffs_summary_io(devvp, fs, 1, waitfor, suspended);
	if (error != 0) {
		brelse(sbbp);
		return error;
	}
	ffs_fix_sblockloc(fs);
	fs->fs_modified = 0;
	fs->fs_write_time = time_second;
	bcopy(fs, sbbp->b_data, (size_t)fs->fs_sb_size);
	// The conversion is applied to the buffer, not to fs: it puts back on-disk values, such as the
	// saved maximum file size, that the in-core copy must not take on.
	ffs_oldfscompat_write((struct ufs_superblock *)sbbp->b_data, ump);
	if (suspended)
		sbbp->b_flags |= B_VALIDSUSPWRT;
	if (waitfor != MNT_WAIT)
		return bawrite(sbbp);
	return bwrite(sbbp);
}

int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *fs = ump->um_superblock;
	if (fs->fs_magic_number != UFS1_MAGIC && fs->fs_magic_number != UFS2_MAGIC)
		panic("ffs_statfs");
	sbp->f_version = 0x20030518;
	sbp->f_bsize = (uint64_t)fs->fs_frag_size;
	sbp->f_iosize = (uint64_t)fs->fs_block_size;
	sbp->f_blocks = (uint64_t)fs->fs_data_frags;
	UFS_LOCK(ump);
	// Pending blocks are counted in 512-byte sectors and become fragments by the shift: with
	// 2048-byte fragments the shift is 2, so 8 sectors count as 2 fragments. They are reported as
	// free although their release has not finished.
	int64_t pending = fs->fs_pending_blocks >> fs->fs_frag_to_sector_shift;
	// The totals come from the volume: wrap, never overflow.
	uint64_t free_frags = (uint64_t)fs->fs_totals.cnt_free_blocks * (uint64_t)fs->fs_frags_per_block +
			      (uint64_t)fs->fs_totals.cnt_free_frags + (uint64_t)pending;
	uint64_t reserve = (uint64_t)fs->fs_data_frags * (uint64_t)fs->fs_min_free_pct / 100;
	sbp->f_bfree = free_frags;
	// May be negative once the reserve is in use. With 1000 data fragments and 8 percent reserved,
	// reserve is 80; 50 free fragments then give -30, which the signed cast recovers from the
	// wrapped difference.
	sbp->f_bavail = (int64_t)(free_frags - reserve);
	// Inodes 0 and 1 are never given to files, as the root directory is inode 2, so they are left
	// out of the total.
	sbp->f_files = ufs_total_inodes(fs) - 2;
	sbp->f_ffree = fs->fs_totals.cnt_free_inodes + fs->fs_pending_inodes;
	UFS_UNLOCK(ump);
	sbp->f_namemax = 255;
	return 0;
}

int ffs_init(struct vfsconf *vfc)
{
	softdep_initialize();
	return ufs_init(vfc);
}

int ffs_uninit(struct vfsconf *vfc)
{
	// Takes things down in the reverse order of ffs_init. Soft updates are shut down even if
	// ufs_uninit fails, and its error is still the one returned.
	int error = ufs_uninit(vfc);
	softdep_uninitialize();
	return error;
}

int ffs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
		   const char *attrname, struct thread *td)
{
	return vfs_stdextattrctl(mp, cmd, filename_vp, attrnamespace, attrname, td);
}

} // extern "C"
