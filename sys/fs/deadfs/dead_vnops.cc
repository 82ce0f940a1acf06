// Reclaimed vnodes: what is left of a vnode whose file system let go of it
// while it was still referenced (revoke, forced unmount, a deleted device
// entry). Every later operation fails in a defined way; calls that would
// change the name space are programming errors.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/poll.h"
#include "sys/vnode.h"

extern "C" {

static int dead_lookup(struct vop_lookup_args *ap)
{
	*ap->a_vpp = nullptr;
	return ENOTDIR;
}

static int dead_open(struct vop_open_args *)
{
	return ENXIO;
}

// A revoked terminal reads as end of file, so its readers stop quietly.
static int dead_read(struct vop_read_args *ap)
{
	return (ap->a_vp->v_vflag & VV_ISTTY) ? 0 : EIO;
}

static int dead_write(struct vop_write_args *)
{
	return EIO;
}

// The request goes on only when the vnode has been given a live vector
// meanwhile; handing it to this same vector again would never end.
static int dead_ioctl(struct vop_ioctl_args *ap)
{
	if (ap->a_vp->v_op == &dead_vnodeops)
		return ENOTTY;
	return VOP_IOCTL_AP(ap);
}

static int dead_bmap(struct vop_bmap_args *ap)
{
	if (ap->a_vp->v_op == &dead_vnodeops)
		return EIO;
	return VOP_BMAP_AP(ap);
}

static int dead_poll(struct vop_poll_args *)
{
	return POLLHUP;
}

static int dead_getwritemount(struct vop_getwritemount_args *ap)
{
	*ap->a_mpp = nullptr;
	return 0;
}

#define DEAD_PANIC(op) [](struct vop_##op##_args *a) { return vop_panic(&a->a_gen); }
#define DEAD_EBADF(op) [](struct vop_##op##_args *a) { return vop_ebadf(&a->a_gen); }
#define DEAD_NULL(op) [](struct vop_##op##_args *a) { return vop_null(&a->a_gen); }

struct vop_vector dead_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_bypass = nullptr,
	.vop_lookup = dead_lookup,
	.vop_create = DEAD_PANIC(create),
	.vop_mknod = DEAD_PANIC(mknod),
	.vop_open = dead_open,
	.vop_access = DEAD_EBADF(access),
	.vop_getattr = DEAD_EBADF(getattr),
	.vop_setattr = DEAD_EBADF(setattr),
	.vop_read = dead_read,
	.vop_write = dead_write,
	.vop_ioctl = dead_ioctl,
	.vop_poll = dead_poll,
	.vop_remove = DEAD_PANIC(remove),
	.vop_link = DEAD_PANIC(link),
	.vop_rename = DEAD_PANIC(rename),
	.vop_mkdir = DEAD_PANIC(mkdir),
	.vop_rmdir = DEAD_PANIC(rmdir),
	.vop_symlink = DEAD_PANIC(symlink),
	.vop_readdir = DEAD_EBADF(readdir),
	.vop_readlink = DEAD_EBADF(readlink),
	.vop_inactive = DEAD_NULL(inactive),
	.vop_reclaim = DEAD_NULL(reclaim),
	.vop_bmap = dead_bmap,
	.vop_getwritemount = dead_getwritemount,
	.vop_pathconf = DEAD_EBADF(pathconf),
	.vop_advlock = DEAD_EBADF(advlock),
};

} // extern "C"
