// Operations that vnode vectors share and the default vector every chain
// ends in: an operation nobody implements returns EOPNOTSUPP.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/vnode.h"

extern "C" {

// The vnode pager and the buffer completion come with their own code.
int vnode_pager_generic_getpages(struct vnode *vp, struct vm_page **m, int count,
				 int reqpage) __attribute__((weak));
// Weak like its neighbours: when nothing linked in defines one of these functions, its address is
// null, so each caller below tests the address before calling.
int vnode_pager_generic_putpages(struct vnode *vp, struct vm_page **m, int count,
				 int sync, int *rtvals) __attribute__((weak));
void bufdone(struct buf *bp) __attribute__((weak));
int vfs_kqfilter(struct vop_kqfilter_args *ap) __attribute__((weak));
int vn_pollrecord(struct vnode *vp, struct thread *td, int events) __attribute__((weak));

int vop_eopnotsupp(struct vop_generic_args *) { return EOPNOTSUPP; }
int vop_ebadf(struct vop_generic_args *) { return EBADF; }
int vop_enotty(struct vop_generic_args *) { return ENOTTY; }
int vop_einval(struct vop_generic_args *) { return EINVAL; }
int vop_null(struct vop_generic_args *) { return 0; }

int vop_panic(struct vop_generic_args *ap)
{
	// a_desc describes the operation that was called, so the message names it whatever argument
	// structure carried the call.
	panic("filesystem goof: vop_panic[%s]", ap->a_desc->vdesc_name);
}

int vop_nolookup(struct vop_lookup_args *ap)
{
	*ap->a_vpp = nullptr;
	return ENOTDIR;
}

// The lock is reached through the v_vnlock pointer, and unlock and islocked below must use the
// same pointer to agree with it. v_interlock is passed for callers that set LK_INTERLOCK: lockmgr
// then releases it for them.
int vop_stdlock(struct vop_lock_args *ap)
{
	struct vnode *vp = ap->a_vp;
	return lockmgr(vp->v_vnlock, ap->a_flags, &vp->v_interlock, ap->a_td);
}

int vop_stdunlock(struct vop_unlock_args *ap)
{
	struct vnode *vp = ap->a_vp;
	// LK_RELEASE is added here, so callers pass only extra flags, such as the 0 in vfs_stdsync.
	return lockmgr(vp->v_vnlock, ap->a_flags | LK_RELEASE, &vp->v_interlock,
		       ap->a_td);
}

int vop_stdislocked(struct vop_islocked_args *ap)
{
	return lockstatus(ap->a_vp->v_vnlock, ap->a_td);
}

int vop_stdgetwritemount(struct vop_getwritemount_args *ap)
{
	*ap->a_mpp = ap->a_vp->v_mount;
	return 0;
}

// Maps a logical block to 512-byte units. With an f_iosize of 16384, per is 32 and block 3 becomes
// 96; a vnode without a mount gets 0. A null result pointer means the caller does not want that
// value, and run lengths of 0 promise no contiguous neighbours.
int vop_stdbmap(struct vop_bmap_args *ap)
{
	struct vnode *vp = ap->a_vp;
	if (ap->a_bop != nullptr)
		*ap->a_bop = &vp->v_bufobj;
	if (ap->a_bnp != nullptr) {
		int64_t per = vp->v_mount != nullptr ? vp->v_mount->mnt_stat.f_iosize / 512 : 0;
		*ap->a_bnp = ap->a_bn * per;
	}
	if (ap->a_runp != nullptr)
		*ap->a_runp = 0;
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	return 0;
}

// Events from 0x200 up are the extended ones no default vnode answers.
#define POLL_EXTENDED 0xfe00

// One extended bit rejects the whole request. Otherwise the plain read and write events are
// reported ready at once and other bits are dropped: POLLIN | POLLPRI gives POLLIN.
int vop_nopoll(struct vop_poll_args *ap)
{
	if (ap->a_events & POLL_EXTENDED)
		return POLLNVAL;
	return ap->a_events & (POLLIN | POLLOUT | POLLRDNORM);
}

int vop_stdpoll(struct vop_poll_args *ap)
{
	// Unlike vop_nopoll, this hands a request with extended events to vn_pollrecord; without that
	// function nothing is reported ready.
	if (ap->a_events & POLL_EXTENDED) {
		if (vn_pollrecord == nullptr)
			return 0;
		return vn_pollrecord(ap->a_vp, ap->a_td, ap->a_events);
	}
	return ap->a_events & (POLLIN | POLLOUT | POLLRDNORM);
}

int vop_stdkqfilter(struct vop_kqfilter_args *ap)
{
	if (vfs_kqfilter == nullptr)
		return EOPNOTSUPP;
	return vfs_kqfilter(ap);
}

int vop_stdgetpages(struct vop_getpages_args *ap)
{
	if (vnode_pager_generic_getpages == nullptr)
		return EOPNOTSUPP;
	return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int vop_stdputpages(struct vop_putpages_args *ap)
{
	if (vnode_pager_generic_putpages == nullptr)
		return EOPNOTSUPP;
	return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync,
					    ap->a_rtvals);
}

int vop_nostrategy(struct vop_strategy_args *ap)
{
	printf("No strategy for buffer at %p\n", ap->a_bp);
	vn_printf(ap->a_vp, "%s\n", "vnode");
	// The buffer has to be completed although no I/O took place, or whoever waits for it would
	// keep waiting. The error is set first because completion may hand the buffer on to someone
	// else.
	ap->a_bp->b_ioflags |= BIO_ERROR;
	ap->a_bp->b_error = EOPNOTSUPP;
	if (bufdone != nullptr)
		bufdone(ap->a_bp);
	else if (ap->a_bp->b_iodone != nullptr)
		ap->a_bp->b_iodone(ap->a_bp);
	return EOPNOTSUPP;
}

// default_vnodeops answers pathconf with EINVAL and does not use this, so a vector has to name it
// to get these limits. On EINVAL *a_retval is left untouched.
int vop_stdpathconf(struct vop_pathconf_args *ap)
{
	switch (ap->a_name) {
	case 1: *ap->a_retval = 32767; return 0;  // link maximum
	case 2:                                   // canonical input
	case 3: *ap->a_retval = 255; return 0;    // input
	case 6: *ap->a_retval = 512; return 0;    // pipe buffer
	case 7: *ap->a_retval = 1; return 0;      // chown restricted
	case 9: *ap->a_retval = 255; return 0;    // disable character
	default: return EINVAL;
	}
}

// Revoking a vnode that is no device node has nothing to cut off; a
// device node on a file system without its own revoke is a programming
// error.
int vop_stdrevoke(struct vop_revoke_args *ap)
{
	if (ap->a_vp->v_type != VCHR || ap->a_vp->v_rdev == nullptr)
		return 0;
	return vop_panic(&ap->a_gen);
}

static bool vnode_has_dirty_buffers(struct vnode *vp)
{
	return vp->v_bufobj.bo_dirty.bv_cnt > 0;
}

// Writes every dirty buffer it can lock; in wait mode (1) waits for the
// writes and tries again while buffers stay dirty without an error.
int vop_stdfsync(struct vop_fsync_args *ap)
{
	struct vnode *vp = ap->a_vp;
	struct bufobj *bo = &vp->v_bufobj;
	struct buf *bp;
	// Bounds wait mode: the count is lowered after each pass that leaves dirty buffers, so the
	// 1000th such pass gives up.
	int retries = 1000;
	int error = 0;

	mtx_lock(&vp->v_interlock);
loop1:
	// Each pass starts with clean marks, so every buffer is tried again, and with b_error at 0, so
	// an error seen after the wait belongs to this pass.
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink) {
		bp->b_flags &= ~B_SCANNED;
		bp->b_error = 0;
	}
loop2:
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink) {
		if (bp->b_flags & B_SCANNED)
			continue;
		// Marked before the lock attempt: the scan restarts from the head after every write, and a
		// busy buffer without the mark would be tried again each time.
		bp->b_flags |= B_SCANNED;
		if (lockmgr(&bp->b_lock, LK_EXCLUSIVE | LK_NOWAIT, nullptr, curthread) != 0)
			continue;
		// Starting a write may sleep, so the interlock is dropped; the buffer lock just taken now
		// protects the buffer.
		mtx_unlock(&vp->v_interlock);
		if ((bp->b_flags & B_DELWRI) == 0)
			panic("fsync: not dirty");
		if (vp->v_object != nullptr && (bp->b_flags & B_CLUSTEROK)) {
			vfs_bio_awrite(bp);
		} else {
			// bawrite needs the buffer off its free queue first, while vfs_bio_awrite sees to that
			// itself and may join neighbouring dirty buffers into one write.
			bremfree(bp);
			bawrite(bp);
		}
		mtx_lock(&vp->v_interlock);
		// The list may have changed while the interlock was dropped, so bp is no longer a valid
		// place to continue from.
		goto loop2;
	}
	if (ap->a_waitfor == 1) {
		// The dirty count means something only once the started writes are finished. If a buffer
		// is still dirty with b_error set, no further pass is made, and the caller gets EAGAIN,
		// not the buffer's own error.
		bufobj_wwait(bo, 0, 0);
		if (bo->bo_dirty.bv_cnt > 0) {
			bool failed = false;
			TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_bolink)
				if (bp->b_error != 0)
					failed = true;
			if (!failed && --retries > 0)
				goto loop1;
			vn_printf(vp, "fsync: giving up on dirty\n");
			error = EAGAIN;
		}
	}
	mtx_unlock(&vp->v_interlock);
	return error;
}

// The generic sync: fsync every vnode of the mount that has dirty buffers.
int vfs_stdsync(struct mount *mp, int waitfor, struct thread *td)
{
	struct vnode *vp, *mvp;
	int error, allerror = 0;
	// LK_INTERLOCK makes vget take over the v_interlock held since the dirty check, so no path
	// below unlocks it. Without waitfor 1 a busy vnode is skipped instead of waited for.
	int lockreq = LK_EXCLUSIVE | LK_INTERLOCK;
	if (waitfor != 1)
		lockreq |= LK_NOWAIT;

	MNT_ILOCK(mp);
loop:
	// mvp is a marker that keeps the walk's place in the mount's list while the mount interlock is
	// dropped for the fsync.
	for (vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		mtx_lock(&vp->v_interlock);
		if (!vnode_has_dirty_buffers(vp)) {
			mtx_unlock(&vp->v_interlock);
			continue;
		}
		MNT_IUNLOCK(mp);
		if ((error = vget(vp, lockreq, td)) != 0) {
			MNT_ILOCK(mp);
			// ENOENT means the vnode went away while being acquired, so the walk starts over,
			// freeing its old marker first. Other vget errors skip the vnode and are not reported.
			if (error == ENOENT) {
				__mnt_vnode_markerfree(&mvp, mp);
				goto loop;
			}
			continue;
		}
		error = VOP_FSYNC(vp, waitfor, td);
		// The walk goes on after a failure, and the last error is the one returned.
		if (error != 0)
			allerror = error;
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	return allerror;
}

// The null vop_default ends the chain, and vop_bypass answers for operations without an entry. The
// lambdas adapt typed arguments to the shared functions by passing the generic head a_gen. Fsync
// succeeds here without writing; a vector that wants its buffers written has to name vop_stdfsync
// itself.
struct vop_vector default_vnodeops = {
	.vop_default = nullptr,
	.vop_bypass = vop_eopnotsupp,
	.vop_islocked = vop_stdislocked,
	.vop_lookup = vop_nolookup,
	.vop_open = [](struct vop_open_args *a) { return vop_null(&a->a_gen); },
	.vop_close = [](struct vop_close_args *a) { return vop_null(&a->a_gen); },
	.vop_lease = [](struct vop_lease_args *a) { return vop_null(&a->a_gen); },
	.vop_ioctl = [](struct vop_ioctl_args *a) { return vop_enotty(&a->a_gen); },
	.vop_poll = vop_nopoll,
	.vop_kqfilter = vop_stdkqfilter,
	.vop_revoke = vop_stdrevoke,
	.vop_fsync = [](struct vop_fsync_args *a) { return vop_null(&a->a_gen); },
	.vop_readlink = [](struct vop_readlink_args *a) { return vop_einval(&a->a_gen); },
	.vop_inactive = [](struct vop_inactive_args *a) { return vop_null(&a->a_gen); },
	.vop_lock = vop_stdlock,
	.vop_unlock = vop_stdunlock,
	.vop_bmap = vop_stdbmap,
	.vop_strategy = vop_nostrategy,
	.vop_getwritemount = vop_stdgetwritemount,
	.vop_pathconf = [](struct vop_pathconf_args *a) { return vop_einval(&a->a_gen); },
	.vop_advlock = [](struct vop_advlock_args *a) { return vop_einval(&a->a_gen); },
	.vop_getpages = vop_stdgetpages,
	.vop_putpages = vop_stdputpages,
};

} // extern "C"
