// The class "VFS": one geom per mounted file system ("ufs.ad0s1a"), its
// consumer opened exclusively on the provider behind the device vnode and
// installed as the back end of the vnode's buffer object.

#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

static g_orphan_t g_vfs_orphan;

extern "C" struct g_class g_vfs_class;
struct g_class g_vfs_class = {
    "VFS", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, g_vfs_orphan, nullptr, {}, {}};
DECLARE_GEOM_CLASS(g_vfs_class, g_vfs);

static struct buf_ops __g_vfs_bufops = {"GEOM_VFS", bufwrite, g_vfs_strategy, bufsync};
extern "C" {
struct buf_ops *g_vfs_bufops = &__g_vfs_bufops;
}

// A file system keeps its geom until it unmounts.
static void g_vfs_orphan(struct g_consumer *) {}

static void g_vfs_done(struct bio *bip)
{
	static struct timeval last;
	static const struct timeval one_second = {1, 0};
	auto *bp = (struct buf *)bip->bio_caller2;
	if (bip->bio_error) {
		// At most one report a second.
		if (ratecheck(&last, &one_second)) {
			printf("g_vfs_done():");
			g_print_bio(bip);
			printf("error = %d\n", bip->bio_error);
		}
	}
	bp->b_error = bip->bio_error;
	bp->b_ioflags = bip->bio_flags;
	if (bip->bio_error)
		bp->b_ioflags |= BIO_ERROR;
	bp->b_resid = bp->b_bcount - (long)bip->bio_completed;
	g_destroy_bio(bip);
	// Giant only for file systems that still run under it.
	if (!mpsafe_vfs)
		mtx_lock(&Giant);
	bufdone(bp);
	if (!mpsafe_vfs)
		mtx_unlock(&Giant);
}

extern "C" void g_vfs_strategy(struct bufobj *bo, struct buf *bp)
{
	auto *cp = (struct g_consumer *)bo->bo_private;
	struct bio *bip = g_alloc_bio();
	bip->bio_cmd = bp->b_iocmd;
	bip->bio_offset = bp->b_iooffset;
	bip->bio_data = bp->b_data;
	bip->bio_done = g_vfs_done;
	bip->bio_caller2 = bp;
	bip->bio_length = bp->b_bcount;
	g_io_request(bip, cp);
}

extern "C" int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr)
{
	g_topology_assert();
	*cpp = nullptr;
	struct g_provider *pp = g_dev_getprovider(vp->v_rdev);
	if (pp == nullptr)
		return ENOENT;
	struct g_geom *gp = g_new_geomf(&g_vfs_class, "%s.%s", fsname, pp->name);
	struct g_consumer *cp = g_new_consumer(gp);
	g_attach(cp, pp);
	int error = g_access(cp, 1, wr, 1);
	if (error != 0) {
		g_wither_geom(gp, ENXIO);
		return error;
	}
	// The device's pages: an object as large as the medium.
	bool giant = VFS_NEEDSGIANT(vp->v_mount);
	if (giant)
		mtx_lock(&Giant);
	vnode_create_vobject_off(vp, pp->mediasize, curthread);
	if (giant)
		mtx_unlock(&Giant);
	*cpp = cp;
	struct bufobj *bo = &vp->v_bufobj;
	bo->bo_ops = g_vfs_bufops;
	bo->bo_private = cp;
	bo->bo_bsize = (int)pp->sectorsize;
	gp->softc = bo;
	return 0;
}

extern "C" void g_vfs_close(struct g_consumer *cp, struct thread *td)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	auto *bo = (struct bufobj *)gp->softc;
	bufobj_invalbuf(bo, V_SAVE, td, 0, 0);
	g_wither_geom_close(gp, ENXIO);
}
