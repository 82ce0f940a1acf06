// Swap devices: the swapon and swapoff calls, the disk back end (one
// consumer of the geom "swap" per disk) and the file back end, the forced
// page-in that empties a device before it goes, and the vm.* swap nodes.

#include "geom/geom.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/swap_pager.h"
#include "vm/vm_page.h"

// Puts disks and files into service as swap and takes them out again. kern_swapon looks up the
// path and picks a back end, which checks for duplicates, opens its target and registers it
// through swaponsomething with a strategy and a close routine. The pager later sends transfers to
// that strategy routine. kern_swapoff first closes the allocator to new blocks, then has the pager
// read everything back, and either removes the device or reopens it. Both calls run one at a time
// under swdev_syscall_active, while the device list itself is guarded by sw_dev_mtx.
#define SYS_swapon 85
#define SYS_swapoff 424

// A file-system type whose files live on another machine.
static constexpr int VFCF_NETWORK = 0x20000;
// Pages that must be left over, beyond the device's own size, before swapoff is tried.
static constexpr int NSWAP_LOWAT = 128;

// Tested and set with Giant held. Giant alone would not do, since it is given up whenever the call
// sleeps.
static int swdev_syscall_active;

static g_orphan_t swapgeom_orphan;
static sw_strategy_t swapgeom_strategy;
static sw_close_t swapgeom_close;
static sw_strategy_t swapdev_strategy;
static sw_close_t swapdev_close;

extern "C" struct g_class g_swap_class;
struct g_class g_swap_class = {
    "SWAP", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, swapgeom_orphan, nullptr, {}, {}};
DECLARE_GEOM_CLASS(g_swap_class, g_swap);

// --- The disk back end -------------------------------------------------------

static void swapgeom_done(struct bio *bio)
{
	auto *bp = (struct buf *)bio->bio_caller2;
	bp->b_ioflags = bio->bio_flags;
	if (bio->bio_error)
		bp->b_ioflags |= BIO_ERROR;
	// A short transfer shows up as a residue: 8192 bytes asked and 4096 completed leave 4096.
	bp->b_resid = bp->b_bcount - (long)bio->bio_completed;
	bp->b_error = bio->bio_error;
	g_destroy_bio(bio);
	bufdone(bp);
}

static void swapgeom_strategy(struct buf *bp, struct swdevt *sp)
{
	// swapgeom_orphan may clear the identity at any time, so it is read once under the lock and
	// the local copy is used from there on.
	mtx_lock(&sw_dev_mtx);
	auto *cp = (struct g_consumer *)sp->sw_id;
	mtx_unlock(&sw_dev_mtx);
	if (cp == nullptr) {
		// The disk is gone.
		bp->b_error = ENXIO;
		bp->b_ioflags |= BIO_ERROR;
		bufdone(bp);
		return;
	}
	struct bio *bio = g_alloc_bio();
	bio->bio_caller2 = bp;
	bio->bio_cmd = bp->b_iocmd;
	bio->bio_data = bp->b_data;
	// Block numbers are global across devices and count pages. With sw_first at 1001, block 1011
	// is the device's page 10, at byte 40960 with 4096-byte pages.
	bio->bio_offset = (bp->b_blkno - sp->sw_first) * PAGE_SIZE;
	bio->bio_length = bp->b_bcount;
	bio->bio_done = swapgeom_done;
	g_io_request(bio, cp);
}

// Called by geom when the disk goes away. Clearing sw_id makes later transfers fail with ENXIO,
// while the record stays listed and sw_cp still names the consumer for the close.
static void swapgeom_orphan(struct g_consumer *cp)
{
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list)
		if (sp->sw_id == cp)
			sp->sw_id = nullptr;
	mtx_unlock(&sw_dev_mtx);
}

static void swapgeom_close_ev(void *arg, int flags __unused)
{
	auto *cp = (struct g_consumer *)arg;
	// A provider that refuses even the close keeps the consumer.
	if (g_access(cp, -1, -1, 0) != 0)
		return;
	g_detach(cp);
	g_destroy_consumer(cp);
}

static void swapgeom_close(struct thread *td __unused, struct swdevt *sw)
{
	// The consumer is closed even after its disk went away (the record's
	// identity is cleared then), so the disk's geom can go too.
	g_waitfor_event(swapgeom_close_ev, sw->sw_cp, M_WAITOK, nullptr);
	// The reference swapon's lookup took.
	vrele(sw->sw_vp);
}

namespace {
// Carries the arguments to the geom event thread and its result back; it lives on the stack of
// swapongeom, which waits for the event.
struct swh0h0 {
	struct cdev *dev;
	struct vnode *vp;
	int error;
};
} // namespace

// Runs as a geom event, where consumers may be created and attached. Results go back through
// swh->error, because the event itself returns nothing.
static void swapongeom_ev(void *arg, int flags __unused)
{
	auto *swh = (struct swh0h0 *)arg;
	swh->error = 0;
	struct g_provider *pp = g_dev_getprovider(swh->dev);
	if (pp == nullptr) {
		swh->error = ENODEV;
		return;
	}
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list) {
		auto *cp = (struct g_consumer *)sp->sw_id;
		// The strategy is compared first because sw_id is a consumer for disks but a vnode for
		// files.
		if (sp->sw_strategy == swapgeom_strategy && cp != nullptr &&
		    cp->provider == pp) {
			mtx_unlock(&sw_dev_mtx);
			swh->error = EBUSY;
			return;
		}
	}
	mtx_unlock(&sw_dev_mtx);
	// One geom serves every swap disk; it is made for the first and found again for later ones.
	struct g_geom *gp = LIST_FIRST(&g_swap_class.geom);
	if (gp == nullptr)
		gp = g_new_geomf(&g_swap_class, "swap");
	struct g_consumer *cp = g_new_consumer(gp);
	g_attach(cp, pp);
	// Opens for reading and writing. Each failure after this point must give the access back
	// before the consumer is detached and destroyed.
	int error = g_access(cp, 1, 1, 0);
	if (error == 0) {
		error = swaponsomething(swh->vp, cp, (u_long)(pp->mediasize / DEV_BSIZE),
		    swapgeom_strategy, swapgeom_close, dev2udev(swh->dev));
		if (error != 0)
			g_access(cp, -1, -1, 0);
	}
	if (error != 0) {
		g_detach(cp);
		g_destroy_consumer(cp);
		swh->error = error;
		return;
	}
	// The record is listed already; it keeps its consumer for the close.
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list)
		if (sp->sw_id == cp)
			sp->sw_cp = cp;
	mtx_unlock(&sw_dev_mtx);
}

static int swapongeom(struct thread *td, struct vnode *vp)
{
	struct swh0h0 swh;
	// The vnode stays locked until the event has finished, so the device taken from v_rdev stays
	// attached to it meanwhile.
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	swh.dev = vp->v_rdev;
	swh.vp = vp;
	swh.error = 0;
	int error = g_waitfor_event(swapongeom_ev, &swh, M_WAITOK, nullptr);
	// The first error tells whether the event ran at all, the second what it came to.
	if (error == 0)
		error = swh.error;
	VOP_UNLOCK(vp, 0, td);
	return error;
}

// --- The file back end --------------------------------------------------------

static void swapdev_strategy(struct buf *bp, struct swdevt *sp)
{
	auto *vp2 = (struct vnode *)sp->sw_id;
	// Turns a global page block into a sector within the file. With 8 sectors to a page, the
	// device's page 10 becomes sector 80, and b_iooffset below becomes byte 40960 again.
	bp->b_blkno = (bp->b_blkno - sp->sw_first) * (PAGE_SIZE / DEV_BSIZE);
	// Keeps the vnode for the length of the transfer; swp_pager_async_iodone drops this hold.
	vhold(vp2);
	// Writes in progress are counted per buffer object, so the count has to move to the file's
	// object before the buffer does.
	if (bp->b_iocmd == BIO_WRITE) {
		if (bp->b_bufobj != nullptr)
			bufobj_wdrop(bp->b_bufobj);
		bufobj_wref(&vp2->v_bufobj);
	}
	bp->b_bufobj = &vp2->v_bufobj;
	bp->b_vp = vp2;
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
}

static void swapdev_close(struct thread *td, struct swdevt *sp)
{
	VOP_CLOSE(sp->sw_vp, FREAD | FWRITE, td->td_ucred, td);
	// Gives back the reference from the path lookup, which the device has kept since swapon
	// succeeded.
	vrele(sp->sw_vp);
}

static int swaponvp(struct thread *td, struct vnode *vp, u_long nblks)
{
	if (nblks == 0)
		return ENXIO;
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	TAILQ_FOREACH(sp, &swtailq, sw_list) {
		if (sp->sw_id == vp) {
			mtx_unlock(&sw_dev_mtx);
			return EBUSY;
		}
	}
	mtx_unlock(&sw_dev_mtx);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int error = VOP_OPEN(vp, FREAD | FWRITE, td->td_ucred, td, -1);
	VOP_UNLOCK(vp, 0, td);
	if (error != 0)
		return error;
	// A file has no device number, so -1 is recorded in its place.
	error = swaponsomething(vp, vp, nblks, swapdev_strategy, swapdev_close,
	    (uint32_t)-1);
	if (error != 0) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		VOP_CLOSE(vp, FREAD | FWRITE, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
	}
	return error;
}

// --- The calls ----------------------------------------------------------------

static void syscall_enter(const char *wmesg)
{
	// tsleep gives up Giant while asleep, so another call may get in before this one wakes; hence
	// the loop.
	while (swdev_syscall_active)
		tsleep(&swdev_syscall_active, 159, wmesg, 0);
	swdev_syscall_active = 1;
}

static void syscall_leave(void)
{
	swdev_syscall_active = 0;
	wakeup_one(&swdev_syscall_active);
}

extern "C" int kern_swapon(struct thread *td, const char *path, int pathseg)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	syscall_enter("swpon");
	if (swap_zone == nullptr) {
		error = ENOMEM;
		goto done;
	}
	{
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, OPENING | FOLLOWLINK, (enum uio_seg)pathseg,
		    path, td);
		error = namei(&nd);
		if (error != 0)
			goto done;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		struct vnode *vp = nd.ni_vp;
		// When the vnode is no disk, vn_isdisk leaves its reason in error. That error stands if
		// the file doesn't qualify below either, so a local file is refused with it.
		if (vn_isdisk(vp, &error)) {
			error = swapongeom(td, vp);
		} else if (vp->v_type == VREG && vp->v_mount != nullptr &&
			   vp->v_mount->mnt_vfc != nullptr &&
			   (vp->v_mount->mnt_vfc->vfc_flags & VFCF_NETWORK)) {
			struct vattr attr;
			error = VOP_GETATTR(vp, &attr, td->td_ucred, td);
			if (error == 0)
				error = swaponvp(td, vp, (u_long)(attr.va_size / DEV_BSIZE));
		}
		// On success the device keeps the lookup's reference.
		if (error != 0)
			vrele(vp);
	}
done:
	syscall_leave();
	mtx_unlock(&Giant);
	return error;
}

extern "C" int kern_swapoff(struct thread *td, const char *path, int pathseg)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	syscall_enter("swpoff");
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, (enum uio_seg)pathseg, path, td);
	error = namei(&nd);
	if (error == 0) {
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		// This lookup takes a reference of its own, dropped at the end whatever happens. The
		// device's reference goes separately, in its close routine.
		struct vnode *vp = nd.ni_vp;
		struct swdevt *sp;
		mtx_lock(&sw_dev_mtx);
		TAILQ_FOREACH(sp, &swtailq, sw_list)
			if (sp->sw_vp == vp)
				break;
		mtx_unlock(&sw_dev_mtx);
		if (sp == nullptr) {
			error = EINVAL;
		} else if ((long)cnt.v_free_count + (long)cnt.v_cache_count + (long)swap_pager_avail <
			   (long)sp->sw_nblks + NSWAP_LOWAT) {
			error = ENOMEM;
		} else {
			mtx_lock(&sw_dev_mtx);
			// Both steps happen under one hold of the lock: the flag makes the allocator skip this
			// device, and filling its block map takes its free blocks out of the available count.
			sp->sw_flags |= SW_CLOSING;
			// Filled dmmax blocks at a time: with 32, a device of 100 pages goes as 32, 32, 32 and
			// 4. blist_fill answers how many were still free, so blocks in use aren't subtracted a
			// second time.
			for (int dvbase = 0; dvbase < sp->sw_nblks; dvbase += dmmax) {
				int blk = sp->sw_nblks - dvbase;
				if (blk > dmmax)
					blk = dmmax;
				swap_pager_avail -= (int)blist_fill(sp->sw_blist, dvbase, blk);
			}
			mtx_unlock(&sw_dev_mtx);
			error = swap_pager_swapoff(sp);
			if (error != 0)
				swp_pager_reopen(sp);   // the device stays in service
			else
				swp_pager_remove(td, sp);
		}
		vrele(vp);
	}
	syscall_leave();
	mtx_unlock(&Giant);
	return error;
}

namespace {
struct swapon_args {
	char *name;
};
} // namespace

extern "C" int swapon(struct thread *td, void *v)
{
	auto *uap = (struct swapon_args *)v;
	return kern_swapon(td, uap->name, UIO_USERSPACE);
}

extern "C" int swapoff(struct thread *td, void *v)
{
	auto *uap = (struct swapon_args *)v;
	return kern_swapoff(td, uap->name, UIO_USERSPACE);
}

static void swap_sysent(void *dummy __unused)
{
	// One argument each. Marked MPSAFE, so the dispatcher doesn't take Giant; the calls take it
	// themselves.
	sysent[SYS_swapon] = {SYF_MPSAFE | 1, swapon, 0, 0, 0, 0};
	sysent[SYS_swapoff] = {SYF_MPSAFE | 1, swapoff, 0, 0, 0, 0};
}
SYSINIT(swap_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, swap_sysent, nullptr);

// --- Nodes --------------------------------------------------------------------

extern "C" int sysctl_vm_swap_info(SYSCTL_HANDLER_ARGS)
{
	auto *name = (int *)arg1;
	if (arg2 != 1)
		return EINVAL;
	int n = name[0];
	struct swdevt *sp;
	mtx_lock(&sw_dev_mtx);
	// Counts the index down along the list. An index past the last device ends with a null record
	// and ENOENT, which is how a program listing the devices knows to stop.
	TAILQ_FOREACH(sp, &swtailq, sw_list)
		if (n-- == 0)
			break;
	if (sp == nullptr) {
		mtx_unlock(&sw_dev_mtx);
		return ENOENT;
	}
	struct xswdev xs;
	xs.xsw_version = XSWDEV_VERSION;
	xs.xsw_dev = sp->sw_dev;
	xs.xsw_flags = sp->sw_flags;
	xs.xsw_nblks = sp->sw_nblks;
	xs.xsw_used = sp->sw_used;
	// The values were copied under the lock; copying out to the user may sleep and so waits until
	// it is released.
	mtx_unlock(&sw_dev_mtx);
	return SYSCTL_OUT(req, &xs, sizeof(xs));
}

extern "C" int sysctl_reset_swap_peak(SYSCTL_HANDLER_ARGS)
{
	int val = 0;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	// Writing 1 is the one request that succeeds; the rest ends in the handler's error or EINVAL.
	if (error == 0 && req->newptr != nullptr && val == 1) {
		mtx_lock(&sw_dev_mtx);
		peak_swap_used = cur_swap_used;
		// Kept in a local so that the message is printed without the lock.
		int peak = peak_swap_used;
		mtx_unlock(&sw_dev_mtx);
		kern_log(6, "Peak swap counter is reset to %d.\n", peak);
		return error;
	}
	return error != 0 ? error : EINVAL;
}

SYSCTL_NODE(_vm, OID_AUTO, swap_info, CTLFLAG_RD, sysctl_vm_swap_info,
    "Swap statistics by device");
SYSCTL_INT(_vm, OID_AUTO, nswapdev, CTLFLAG_RD, &nswapdev, 0, "Number of swap devices");
SYSCTL_INT(_vm, OID_AUTO, dmmax, CTLFLAG_RD, &dmmax, 0, "Maximum size of a swap block");
SYSCTL_INT(_vm, OID_AUTO, swap_async_max, CTLFLAG_RW, &swap_async_max, 0,
    "Maximum running async swap ops");
SYSCTL_INT(_vm, OID_AUTO, cur_swap_used, CTLFLAG_RD, &cur_swap_used, 0,
    "Current swap space utilization (in pages");
SYSCTL_INT(_vm, OID_AUTO, peak_swap_used, CTLFLAG_RD, &peak_swap_used, 0,
    "Max swap space utilization (in pages");
SYSCTL_PROC(_vm, OID_AUTO, reset_swap_peak, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_reset_swap_peak, "I", "Reset swap peak mark");
