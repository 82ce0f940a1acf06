// The FFS vnode operations that move file data (read, write, fsync,
// page-in, the lock pass-through), the vectors of UFS1 and UFS2 files and
// FIFOs, and the buffer operations of a UFS disk: the write routine with
// background copies of busy buffers and the strategy routine before GEOM.

#include "sys/types.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "geom/geom_vfs.h"
#include "vm/vm.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vnode_pager.h"
#include "fs/fifofs/fifo.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

int ffs_dobkgrdwrite = 1;
SYSCTL_INT(_debug, OID_AUTO, dobkgrdwrite, CTLFLAG_RW, &ffs_dobkgrdwrite, 0,
	   "Do background writes (honoring the BV_BKGRDWRITE flag)?");

struct buf_ops ffs_ops = {"FFS", ffs_bufwrite, ffs_geom_strategy, bufsync};

#define SEQ_COUNT(ioflag) ((int)((u_int)(ioflag) >> IOF_SEQ_SHIFT))

static bool ffs_nodeps(struct buf *bp)
{
	return LIST_EMPTY(&bp->b_dep);
}

static int ffs_read(struct vop_read_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag, seqcount = SEQ_COUNT(ioflag);
	int64_t orig_resid = uio->uio_resid;
	int error = 0;
	if (ioflag & IO_EXT)
		panic("ffs_read+IO_EXT");
	if (orig_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset < ip->i_size &&
	    (uint64_t)uio->uio_offset >= fs->fs_max_file_size)
		return EOVERFLOW;
	struct buf *bp = nullptr;
	while (uio->uio_resid > 0) {
		int64_t bytesinfile = (int64_t)ip->i_size - uio->uio_offset;
		if (bytesinfile <= 0)
			break;
		int64_t lbn = lblkno(fs, uio->uio_offset);
		int64_t nextlbn = lbn + 1;
		long size = (long)blksize(fs, ip->i_size, lbn);
		long blkoffset = (long)blkoff(fs, uio->uio_offset);
		long xfersize = fs->fs_block_size - blkoffset;
		if (uio->uio_resid < xfersize)
			xfersize = (long)uio->uio_resid;
		if (bytesinfile < xfersize)
			xfersize = (long)bytesinfile;
		if ((uint64_t)lblktosize(fs, nextlbn) >= ip->i_size) {
			error = bread(vp, lbn, (int)size, NOCRED, &bp);
		} else if (!(vp->v_mount->mnt_flag & MF_NOCLUSTERR)) {
			error = cluster_read(vp, ip->i_size, lbn, size, NOCRED,
					     blkoffset + uio->uio_resid, seqcount, &bp);
		} else if (seqcount > 1) {
			int nextsize = (int)blksize(fs, ip->i_size, nextlbn);
			error = breadn(vp, lbn, (int)size, &nextlbn, &nextsize, 1, NOCRED, &bp);
		} else {
			error = bread(vp, lbn, (int)size, NOCRED, &bp);
		}
		if (error != 0) {
			brelse(bp);
			bp = nullptr;
			break;
		}
		if (ioflag & IO_DIRECT)
			bp->b_flags |= B_DIRECT;
		long valid = size - bp->b_resid;
		if (valid < xfersize)
			xfersize = valid;
		if (xfersize <= 0)
			break;
		error = uiomove((char *)bp->b_data + blkoffset, (int)xfersize, uio);
		if (error != 0)
			break;
		if ((ioflag & (IO_VMIO | IO_DIRECT)) && ffs_nodeps(bp)) {
			bp->b_flags |= B_RELBUF;
			brelse(bp);
		} else {
			bqrelse(bp);
		}
		bp = nullptr;
	}
	if (bp != nullptr) {
		if ((ioflag & (IO_VMIO | IO_DIRECT)) && ffs_nodeps(bp)) {
			bp->b_flags |= B_RELBUF;
			brelse(bp);
		} else {
			bqrelse(bp);
		}
	}
	if (error != 0 && uio->uio_resid == orig_resid)
		return error;
	if (!(vp->v_mount->mnt_flag & MF_NOATIME))
		ip->i_state |= INODE_ACCESSED;
	return error;
}

// The write-back choice of one written piece.
static void ffs_write_out(struct vnode *vp, struct buf *bp, int ioflag, int64_t uio_off,
			  int seqcount)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	if (ioflag & IO_SYNC) {
		(void)bwrite(bp);
	} else if (ffs_pages_short() || buf_dirty_count_severe() || (ioflag & IO_ASYNC)) {
		bp->b_flags |= B_CLUSTEROK;
		bawrite(bp);
	} else if (blkoff(fs, uio_off) == 0) {
		bp->b_flags |= B_CLUSTEROK;
		if (!(vp->v_mount->mnt_flag & MF_NOCLUSTERW))
			cluster_write(vp, bp, ip->i_size, seqcount);
		else
			bawrite(bp);
	} else if (ioflag & IO_DIRECT) {
		bp->b_flags |= B_CLUSTEROK;
		bawrite(bp);
	} else {
		bp->b_flags |= B_CLUSTEROK;
		bdwrite(bp);
	}
}

static int ffs_write_checks(struct vnode *vp, struct uio *uio, int ioflag)
{
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	switch (vp->v_type) {
	case VREG:
		if (ioflag & IO_APPEND)
			uio->uio_offset = (int64_t)ip->i_size;
		if ((ip->i_user_flags & (FILE_USER_APPEND | FILE_SYS_APPEND)) &&
		    (uint64_t)uio->uio_offset != ip->i_size)
			return EPERM;
		break;
	case VLNK:
		break;
	case VDIR:
		panic("ffs_write: dir write");
	default:
		panic("ffs_write: type %p %d (%d,%d)", vp, (int)vp->v_type,
		      (int)uio->uio_offset, (int)uio->uio_resid);
	}
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > fs->fs_max_file_size)
		return EFBIG;
	struct thread *td = uio->uio_td;
	if (vp->v_type == VREG && td != nullptr) {
		struct proc *p = td->td_proc;
		PROC_LOCK(p);
		if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid >
		    (uint64_t)lim_cur(p, RLIMIT_FSIZE)) {
			psignal(p, SIGXFSZ);
			PROC_UNLOCK(p);
			return EFBIG;
		}
		PROC_UNLOCK(p);
	}
	return 0;
}

static int ffs_write(struct vop_write_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag, seqcount = SEQ_COUNT(ioflag);
	struct ufs_inode *ip = VTOI(vp);
	struct ufs_superblock *fs = ip->i_superblock;
	if (ioflag & IO_EXT)
		panic("ffs_write+IO_EXT");
	int error = ffs_write_checks(vp, uio, ioflag);
	if (error != 0)
		return error;
	int64_t resid = uio->uio_resid;
	uint64_t osize = ip->i_size;
	int flags = (seqcount > 127 ? 127 : seqcount) << BA_SEQSHIFT;
	if ((ioflag & IO_SYNC) && !(vp->v_mount->mnt_flag & MF_ASYNC))
		flags |= BA_SYNC;
	while (uio->uio_resid > 0) {
		int64_t lbn = lblkno(fs, uio->uio_offset);
		long blkoffset = (long)blkoff(fs, uio->uio_offset);
		long xfersize = fs->fs_block_size - blkoffset;
		if (uio->uio_resid < xfersize)
			xfersize = (long)uio->uio_resid;
		if ((uint64_t)uio->uio_offset + (uint64_t)xfersize > ip->i_size)
			vnode_pager_setsize(vp, uio->uio_offset + xfersize);
		if (xfersize < fs->fs_block_size)
			flags |= BA_ZEROFILL;
		else
			flags &= ~BA_ZEROFILL;
		struct buf *bp;
		error = ip->i_mount_rec->um_balloc(vp, uio->uio_offset, (int)xfersize,
						   ap->a_cred, flags, &bp);
		if (error != 0) {
			vnode_pager_setsize(vp, (int64_t)ip->i_size);
			break;
		}
		if (!(bp->b_flags & B_CACHE) && xfersize == fs->fs_block_size)
			bzero(bp->b_data, (size_t)bp->b_bufsize);
		if (ioflag & IO_DIRECT)
			bp->b_flags |= B_DIRECT;
		if ((ioflag & (IO_SYNC | IO_INVAL)) == (IO_SYNC | IO_INVAL))
			bp->b_flags |= B_NOCACHE;
		if ((uint64_t)uio->uio_offset + (uint64_t)xfersize > ip->i_size) {
			ip->i_size = (uint64_t)(uio->uio_offset + xfersize);
			DIP_SET(ip, di_byte_size, ip->i_size);
		}
		long size = (long)blksize(fs, ip->i_size, lbn) - bp->b_resid;
		if (size < xfersize)
			xfersize = size;
		error = uiomove((char *)bp->b_data + blkoffset, (int)xfersize, uio);
		if ((ioflag & (IO_VMIO | IO_DIRECT)) && ffs_nodeps(bp))
			bp->b_flags |= B_RELBUF;
		ffs_write_out(vp, bp, ioflag, uio->uio_offset, seqcount);
		if (error != 0 || xfersize == 0)
			break;
		ip->i_state |= INODE_CHANGED | INODE_UPDATED;
	}
	if (resid > uio->uio_resid && ap->a_cred != nullptr &&
	    priv_check_cred(ap->a_cred, PRIV_ROOT, 1) != 0) {
		ip->i_file_mode &= (uint16_t)~(ISUID | ISGID);
		DIP_SET(ip, di_file_mode, ip->i_file_mode);
	}
	if (error != 0) {
		if (ioflag & IO_UNIT) {
			(void)ffs_truncate(vp, (int64_t)osize, IO_NORMAL_DATA | (ioflag & IO_SYNC),
					   ap->a_cred, uio->uio_td);
			uio->uio_offset -= resid - uio->uio_resid;
			uio->uio_resid = resid;
		}
	} else if (resid > uio->uio_resid && (ioflag & IO_SYNC)) {
		error = ffs_update(vp, 1);
	}
	return error;
}

// Without soft updates the allocation maps (the cylinder groups) are
// delayed writes, while the names and block pointers that need them go
// out at once: a crash then leaves names of inodes, and pointers to
// blocks, that the maps mark free, which fsck here cannot mend, so the
// volume would not mount. A waiting fsync writes them out too, so the
// file it returns for is on the disk with all that its next mount needs.
static int ffs_sync_maps(struct vnode *vp, struct thread *td)
{
	struct vnode *devvp = VFSTOUFS(vp->v_mount)->um_dev_vnode;
	// A snapshot's lock is taken by the device's own writes (their copy
	// on write): it must not wait for the device. Its creation syncs the
	// whole volume anyway.
	if (VTOI(vp)->i_user_flags & FILE_SYS_SNAPSHOT)
		return 0;
	if (VOP_ISLOCKED(devvp, td) == LK_EXCLUSIVE)
		return 0; // the device's own flush is under way: it writes them
	vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = VOP_FSYNC(devvp, MNT_WAIT, td);
	VOP_UNLOCK(devvp, 0, td);
	return error;
}

static int ffs_fsync(struct vop_fsync_args *ap)
{
	struct vnode *vp = ap->a_vp;
	int error = ffs_syncvnode(vp, ap->a_waitfor);
	if (error != 0 || ap->a_waitfor != MNT_WAIT)
		return error;
	// The names of the file too, with soft updates; without them the
	// names went out when made, the maps they need now.
	if (DOINGSOFTDEP(vp))
		return softdep_fsync(vp);
	return ffs_sync_maps(vp, ap->a_td);
}

// The shared tables take the default lock.
static int ffs_lock(struct vop_lock_args *ap)
{
	return vop_stdlock(ap);
}

static int ffs_getpages(struct vop_getpages_args *ap)
{
	vm_page_t mreq = ap->a_m[ap->a_reqpage];
	int pcount = (ap->a_count + PAGE_SIZE - 1) / PAGE_SIZE;
	if (mreq->valid != 0) {
		if (mreq->valid != VM_PAGE_BITS_ALL)
			vm_page_zero_invalid(mreq, 1);
		mtx_lock(&vm_page_queue_mtx);
		for (int i = 0; i < pcount; i++)
			if (i != ap->a_reqpage)
				vm_page_free(ap->a_m[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return PAGER_OK;
	}
	return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int ffs_bufwrite(struct buf *bp)
{
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return 0;
	}
	if (BUF_REFCNT(bp) == 0 && panicstr == nullptr)
		panic("bufwrite: buffer is not busy???");
	struct bufobj *bo = bp->b_bufobj;
	if (bo->bo_mtx != nullptr)
		BO_LOCK(bo);
	if (bp->b_objflags & BV_BKGRDINPROG) {
		if (bp->b_flags & B_ASYNC) {
			if (bo->bo_mtx != nullptr)
				BO_UNLOCK(bo);
			bdwrite(bp);
			return 0;
		}
		bp->b_objflags |= BV_BKGRDWAIT;
		msleep(&bp->b_objflags, bo->bo_mtx, 76, "bwrbg", 0);
		if (bp->b_objflags & BV_BKGRDINPROG)
			panic("bufwrite: still writing");
	}
	if (bo->bo_mtx != nullptr)
		BO_UNLOCK(bo);
	bundirty(bp);
	// A copy goes to the disk, with the soft-update records, and the
	// buffer stays free for the allocators meanwhile.
	if (ffs_dobkgrdwrite && (bp->b_listflags & BX_BKGRDWRITE) && (bp->b_flags & B_ASYNC) &&
	    !ffs_pages_short() && !buf_dirty_count_severe()) {
		struct buf *newbp = geteblk((int)bp->b_bufsize);
		bcopy(bp->b_data, newbp->b_data, (size_t)bp->b_bufsize);
		newbp->b_lblkno = bp->b_lblkno;
		newbp->b_listflags |= BX_BKGRDMARKER;
		BO_LOCK(bo);
		bp->b_objflags |= BV_BKGRDINPROG;
		bgetvp(bp->b_vp, newbp);
		BO_UNLOCK(bo);
		newbp->b_bufobj = bo;
		newbp->b_blkno = bp->b_blkno;
		newbp->b_offset = bp->b_offset;
		newbp->b_iodone = ffs_backgroundwritedone;
		newbp->b_flags |= B_ASYNC;
		newbp->b_flags &= ~B_INVAL;
		if (!LIST_EMPTY(&bp->b_dep))
			softdep_move_dependencies(bp, newbp);
		bqrelse(bp);
		bp = newbp;
	}
	return bufwrite(bp);
}

void ffs_backgroundwritedone(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	BO_LOCK(bo);
	struct buf *origbp = gbincore(bo, bp->b_lblkno);
	if (origbp == nullptr)
		panic("backgroundwritedone: lost buffer");
	bufobj_wrefl(bo);
	BO_UNLOCK(bo);
	bool failed = (bp->b_ioflags & BIO_ERROR) != 0;
	if (!LIST_EMPTY(&bp->b_dep) && bioops.write_complete != nullptr)
		bioops.write_complete(bp);
	// What the write did not finish goes back to the buffer, which is
	// written again when the copy failed (the copy itself is dropped).
	if (!LIST_EMPTY(&bp->b_dep))
		softdep_return_dependencies(bp, origbp);
	if (failed) {
		bp->b_ioflags &= ~BIO_ERROR;
		bundirty(bp);
		if (BUF_LOCK(origbp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0) {
			bremfree(origbp);
			bdirty(origbp);
			bqrelse(origbp);
		} else {
			// Its holder releases it onto the dirty queue.
			bdirty(origbp);
		}
	}
	bp->b_flags |= B_NOCACHE;
	bp->b_flags &= ~B_CACHE;
	bp->b_iodone = nullptr;
	bufdone(bp);
	BO_LOCK(bo);
	origbp->b_objflags &= ~BV_BKGRDINPROG;
	if (origbp->b_objflags & BV_BKGRDWAIT) {
		origbp->b_objflags &= ~BV_BKGRDWAIT;
		wakeup(&origbp->b_objflags);
	}
	BO_UNLOCK(bo);
}

// Copy-on-write of a write's blocks; a cluster's own running bytes stay
// out of the count while its members are copied.
static int ffs_cow_members(struct vnode *devvp, struct buf *bp)
{
	if (!(bp->b_flags & B_CLUSTER))
		return ffs_copyonwrite(devvp, bp);
	long space = bp->b_runningbufspace;
	runningbufwakeup(bp);
	struct buf *tbp;
	int error = 0;
	TAILQ_FOREACH(tbp, &bp->b_cluster.cluster_head, b_cluster.cluster_entry) {
		error = ffs_copyonwrite(devvp, tbp);
		if (error != 0 && error != EOPNOTSUPP)
			break;
		error = 0;
	}
	bp->b_runningbufspace = space;
	runningbufspace += space;
	return error;
}

void ffs_geom_strategy(struct bufobj *bo, struct buf *bp)
{
	if (bp->b_iocmd == BIO_WRITE) {
		struct vnode *vp = bp->b_vp;
		if (!(bp->b_flags & B_VALIDSUSPWRT) && vp != nullptr && vp->v_mount != nullptr &&
		    (vp->v_mount->mnt_kern_flag & MKF_SUSPENDED))
			panic("ffs_geom_strategy: bad I/O");
		bp->b_flags &= ~B_VALIDSUSPWRT;
		struct vnode *devvp = bo->bo_vnode;
		if (devvp != nullptr && (devvp->v_vflag & VV_SNAPSHOT_COW) &&
		    devvp->v_rdev != nullptr && devvp->v_rdev->cdev_snap_device != nullptr) {
			int error = ffs_cow_members(devvp, bp);
			if (error != 0 && error != EOPNOTSUPP) {
				bp->b_error = error;
				bp->b_ioflags |= BIO_ERROR;
				bufdone(bp);
				return;
			}
		}
		if (bioops.io_initiation != nullptr) {
			// A cluster's own buffer carries none: its members may.
			if (bp->b_flags & B_CLUSTER) {
				struct buf *tbp;
				TAILQ_FOREACH(tbp, &bp->b_cluster.cluster_head, b_cluster.cluster_entry)
					if (!LIST_EMPTY(&tbp->b_dep))
						bioops.io_initiation(tbp);
			} else if (!LIST_EMPTY(&bp->b_dep))
				bioops.io_initiation(bp);
		}
	}
	g_vfs_strategy(bo, bp);
}

struct vop_vector ffs_vnodeops1 = {
    .vop_default = &ufs_vnodeops,
    .vop_read = ffs_read,
    .vop_write = ffs_write,
    .vop_fsync = ffs_fsync,
    .vop_lock = ffs_lock,
    .vop_reallocblks = ffs_reallocblks,
    .vop_getpages = ffs_getpages,
};

// The attribute-area operations of UFS2 arrive with that area's code.
struct vop_vector ffs_vnodeops2 = {
    .vop_default = &ufs_vnodeops,
    .vop_read = ffs_read,
    .vop_write = ffs_write,
    .vop_fsync = ffs_fsync,
    .vop_lock = ffs_lock,
    .vop_reallocblks = ffs_reallocblks,
    .vop_getpages = ffs_getpages,
    .vop_closeextattr = ffs_closeextattr,
    .vop_getextattr = ffs_getextattr,
    .vop_listextattr = ffs_listextattr,
    .vop_openextattr = ffs_openextattr,
    .vop_deleteextattr = ffs_deleteextattr,
    .vop_setextattr = ffs_setextattr,
};

struct vop_vector ffs_fifoops1 = {
    .vop_default = &ufs_fifoops,
    .vop_fsync = ffs_fsync,
    .vop_reallocblks = ffs_reallocblks,
};

struct vop_vector ffs_fifoops2 = {
    .vop_default = &ufs_fifoops,
    .vop_fsync = ffs_fsync,
    .vop_lock = ffs_lock,
    .vop_strategy = ffsext_strategy,
    .vop_reallocblks = ffs_reallocblks,
    .vop_closeextattr = ffs_closeextattr,
    .vop_getextattr = ffs_getextattr,
    .vop_listextattr = ffs_listextattr,
    .vop_openextattr = ffs_openextattr,
    .vop_deleteextattr = ffs_deleteextattr,
    .vop_setextattr = ffs_setextattr,
};

} // extern "C"
