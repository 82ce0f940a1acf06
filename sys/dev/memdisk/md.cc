// The memory disk: units "md%d" of the GEOM class "MD" over kernel memory,
// a preloaded image, a regular file or a swap-backed VM object, one kernel
// thread per unit, and the control device "mdctl".
// A preload unit attached through "mdctl" must name exactly a preloaded
// "md_image"/"mfs_root" module that no unit uses yet: a request can no
// longer map arbitrary kernel memory as a disk.

#include "dev/memdisk/md_var.h"
#include "geom/geom.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sf_buf.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/uma.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

#ifndef IO_SYNC
#define IO_SYNC 0x0004
#endif
#ifndef IO_DIRECT
#define IO_DIRECT 0x0100
#endif

MALLOC_DEFINE(M_MD, "MD disk", "Memory Disk");
MALLOC_DEFINE(M_MDSECT, "MD sectors", "Memory Disk Sectors");

extern "C" {
int md_malloc_wait = 1;
// Swap space reservation, present once swap devices exist.
int swap_pager_reserve(vm_object_t, vm_pindex_t, vm_size_t) __attribute__((weak));
extern int swap_pager_avail __attribute__((weak));
}
SYSCTL_INT(_vm, OID_AUTO, md_malloc_wait, CTLFLAG_RW, &md_malloc_wait, 0,
    "Allow malloc to wait for memory allocations");

static LIST_HEAD(, md_s) md_softc_list = LIST_HEAD_INITIALIZER(md_softc_list);
static struct sx md_sx;
static struct cdev *status_dev;

static int s_write(struct md_indir *ip, off_t offset, uintptr_t ptr);

#define NINDIR (PAGE_SIZE / sizeof(uintptr_t))
#define NMASK (NINDIR - 1)
static const int nshift = 10;

struct md_indir {
	uintptr_t *array;
	u_int total;
	u_int used;
	u_int shift;
};
static_assert(NINDIR == 1024);

static struct md_indir *new_indir(u_int shift)
{
	int w = md_malloc_wait ? M_WAITOK : M_NOWAIT;
	auto *ip = (struct md_indir *)malloc(sizeof(struct md_indir), M_MD, w | M_ZERO);
	if (ip == nullptr)
		return nullptr;
	ip->array = (uintptr_t *)malloc(sizeof(uintptr_t) * NINDIR, M_MDSECT, w | M_ZERO);
	if (ip->array == nullptr) {
		free(ip, M_MD);
		return nullptr;
	}
	ip->total = NINDIR;
	ip->shift = shift;
	return ip;
}

static void del_indir(struct md_indir *ip)
{
	free(ip->array, M_MDSECT);
	free(ip, M_MD);
}

static void destroy_indir(struct md_s *sc, struct md_indir *ip)
{
	for (u_int i = 0; i < NINDIR; i++) {
		if (!ip->array[i])
			continue;
		if (ip->shift)
			destroy_indir(sc, (struct md_indir *)ip->array[i]);
		else if (ip->array[i] > 255)
			uma_zfree(sc->uma, (void *)ip->array[i]);
	}
	del_indir(ip);
}

static struct md_indir *dimension(off_t size)
{
	off_t rcnt = size;
	u_int layer = 0;
	while (rcnt > (off_t)NINDIR) {
		rcnt /= NINDIR;
		layer++;
	}
	auto *ip = (struct md_indir *)malloc(sizeof(struct md_indir), M_MD, M_WAITOK | M_ZERO);
	ip->array = (uintptr_t *)malloc(sizeof(uintptr_t) * NINDIR, M_MDSECT, M_WAITOK | M_ZERO);
	ip->total = NINDIR;
	ip->shift = layer * nshift;
	return ip;
}

static uintptr_t s_read(struct md_indir *ip, off_t offset)
{
	if (md_debug > 1)
		printf("s_read(%jd)\n", (intmax_t)offset);
	while (ip->shift) {
		u_int idx = (u_int)((offset >> ip->shift) & NMASK);
		if (!ip->array[idx])
			return 0;
		ip = (struct md_indir *)ip->array[idx];
	}
	return ip->array[offset & NMASK];
}

static int s_write(struct md_indir *ip, off_t offset, uintptr_t ptr)
{
	struct md_indir *lip[10];
	int li = 0;
	if (md_debug > 1)
		printf("s_write(%jd, %p)\n", (intmax_t)offset, (void *)ptr);
	lip[li++] = ip;
	while (ip->shift) {
		u_int idx = (u_int)((offset >> ip->shift) & NMASK);
		if (!ip->array[idx]) {
			struct md_indir *c = new_indir(ip->shift - nshift);
			if (c == nullptr)
				return ENOSPC;
			ip->array[idx] = (uintptr_t)c;
			ip->used++;
		}
		ip = (struct md_indir *)ip->array[idx];
		lip[li++] = ip;
	}
	u_int idx = (u_int)(offset & NMASK);
	if (ip->array[idx])
		ip->used--;
	ip->array[idx] = ptr;
	if (ptr)
		ip->used++;
	// Free emptied blocks upward, never the root.
	while (--li > 0) {
		struct md_indir *c = lip[li];
		if (c->used != 0)
			break;
		struct md_indir *parent = lip[li - 1];
		u_int pidx = (u_int)((offset >> parent->shift) & NMASK);
		del_indir(c);
		parent->array[pidx] = 0;
		parent->used--;
	}
	return 0;
}

// --- request routines -------------------------------------------------------

static int mdstart_malloc(struct md_s *sc, struct bio *bp)
{
	u_char *dst = (u_char *)bp->bio_data;
	off_t secno = bp->bio_offset / sc->sectorsize;
	off_t nsec = bp->bio_length / sc->sectorsize;
	int error = 0;
	for (; nsec-- > 0; secno++, dst += sc->sectorsize) {
		uintptr_t osp = s_read(sc->indir, secno);
		if (bp->bio_cmd == BIO_DELETE) {
			if (osp != 0)
				error = s_write(sc->indir, secno, 0);
			if (osp > 255)
				uma_zfree(sc->uma, (void *)osp);
		} else if (bp->bio_cmd == BIO_READ) {
			if (osp == 0)
				memset(dst, 0, sc->sectorsize);
			else if (osp <= 255)
				memset(dst, (int)osp, sc->sectorsize);
			else
				memcpy(dst, (void *)osp, sc->sectorsize);
		} else if (bp->bio_cmd == BIO_WRITE) {
			unsigned i = 1;
			u_char uc = dst[0];
			if (sc->flags & MD_COMPRESS)
				for (; i < sc->sectorsize && dst[i] == uc; i++)
					;
			if ((sc->flags & MD_COMPRESS) && i == sc->sectorsize) {
				if (osp != uc)
					error = s_write(sc->indir, secno, uc);
				if (error == 0 && osp > 255)
					uma_zfree(sc->uma, (void *)osp);
			} else if (osp > 255) {
				memcpy((void *)osp, dst, sc->sectorsize);
			} else {
				void *sp = uma_zalloc(sc->uma, md_malloc_wait ? M_WAITOK : M_NOWAIT);
				if (sp == nullptr) {
					error = ENOSPC;
					break;
				}
				memcpy(sp, dst, sc->sectorsize);
				error = s_write(sc->indir, secno, (uintptr_t)sp);
				if (error != 0)
					uma_zfree(sc->uma, sp);
			}
		} else {
			error = EOPNOTSUPP;
		}
		if (error != 0)
			break;
	}
	bp->bio_resid = 0;
	return error;
}

// The provider is rounded up to whole sectors: the bytes past the image
// read as zeros and writes to them are dropped, never reaching the memory
// behind the image.
static int mdstart_preload(struct md_s *sc, struct bio *bp)
{
	size_t off = (size_t)bp->bio_offset, len = (size_t)bp->bio_length;
	size_t in = off >= sc->pl_len ? 0 : (len < sc->pl_len - off ? len : sc->pl_len - off);
	if (bp->bio_cmd == BIO_READ) {
		memcpy(bp->bio_data, sc->pl_ptr + off, in);
		memset(bp->bio_data + in, 0, len - in);
	} else if (bp->bio_cmd == BIO_WRITE) {
		memcpy(sc->pl_ptr + off, bp->bio_data, in);
	}
	bp->bio_resid = 0;
	return 0;
}

static int mdstart_vnode(struct md_s *sc, struct bio *bp)
{
	struct thread *td = curthread;
	struct vnode *vp = sc->vnode;
	if ((sc->flags & MD_CMPIMAGE) && vp != nullptr) {
		vn_read_compressed_block(sc, bp);
		return (bp->bio_flags & BIO_ERROR) ? bp->bio_error : 0;
	}
	if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE)
		return EOPNOTSUPP;
	int resid = 0, error;
	if (bp->bio_cmd == BIO_READ) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = vn_rdwr(UIO_READ, vp, bp->bio_data, (int)bp->bio_length,
				bp->bio_offset, UIO_SYSSPACE, IO_NODELOCKED | IO_DIRECT,
				sc->cred, NOCRED, &resid, td);
		VOP_UNLOCK(vp, 0, td);
	} else {
		struct mount *mp = nullptr;
		vn_start_write(vp, &mp, VW_WAIT);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		error = vn_rdwr(UIO_WRITE, vp, bp->bio_data, (int)bp->bio_length,
				bp->bio_offset, UIO_SYSSPACE,
				IO_NODELOCKED | ((sc->flags & MD_ASYNC) ? 0 : IO_SYNC),
				sc->cred, NOCRED, &resid, td);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	bp->bio_resid = resid;
	return error;
}

static int mdstart_swap(struct md_s *sc, struct bio *bp)
{
	if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE) {
		bp->bio_resid = 0;
		return 0;
	}
	u_char *p = (u_char *)bp->bio_data;
	vm_pindex_t first = (vm_pindex_t)(bp->bio_offset / PAGE_SIZE);
	int offs = (int)(bp->bio_offset % PAGE_SIZE);
	vm_pindex_t last = (vm_pindex_t)((bp->bio_offset + bp->bio_length - 1) / PAGE_SIZE);
	int lastend = (int)((bp->bio_offset + bp->bio_length - 1) % PAGE_SIZE) + 1;
	int rv = PAGER_OK;
	vm_object_t obj = sc->object;
	VM_OBJECT_LOCK(obj);
	vm_object_pip_add(obj, 1);
	for (vm_pindex_t i = first; i <= last; i++) {
		int len = (i == last ? lastend : PAGE_SIZE) - offs;
		vm_page_t m = vm_page_grab(obj, i, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
		VM_OBJECT_UNLOCK(obj);
		struct sf_buf *sf = sf_buf_alloc(m, 0);
		VM_OBJECT_LOCK(obj);
		bool whole = len == PAGE_SIZE;
		if (m->valid != VM_PAGE_BITS_ALL &&
		    (bp->bio_cmd == BIO_READ || !whole)) {
			rv = vm_pager_get_pages(obj, &m, 1, 0);
			if (rv == PAGER_ERROR) {
				sf_buf_free(sf);
				vm_page_wakeup(m);
				break;
			}
			if (m->valid != VM_PAGE_BITS_ALL)
				vm_page_zero_invalid(m, 1);
			rv = PAGER_OK;
		}
		u_char *kva = (u_char *)sf_buf_kva(sf) + offs;
		if (bp->bio_cmd == BIO_READ) {
			memcpy(p, kva, (size_t)len);
		} else {
			memcpy(kva, p, (size_t)len);
			m->valid = VM_PAGE_BITS_ALL;
		}
		sf_buf_free(sf);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(m);
		vm_page_activate(m);
		if (bp->bio_cmd == BIO_WRITE)
			vm_page_dirty(m);
		mtx_unlock(&vm_page_queue_mtx);
		p += len;
		offs = 0;
	}
	vm_object_pip_wakeup(obj);
	obj->flags |= OBJ_WRITEABLE | OBJ_MAYBE_DIRTY;
	VM_OBJECT_UNLOCK(obj);
	bp->bio_resid = 0;
	return rv == PAGER_ERROR ? ENOSPC : 0;
}

// --- the class ----------------------------------------------------------------

static g_init_t g_md_init;
static g_fini_t g_md_fini;
static g_start_t g_md_start;
static g_access_t g_md_access;
static g_ioctl_t g_md_ioctl;

struct g_class g_md_class = {
    "MD", G_VERSION, nullptr, nullptr, nullptr, g_md_init, g_md_fini, nullptr,
    g_md_start, nullptr, nullptr, g_md_access, nullptr, g_md_ioctl, {}, {}};
DECLARE_GEOM_CLASS(g_md_class, g_md);

static int g_md_access(struct g_provider *pp, int r, int w, int e)
{
	auto *sc = (struct md_s *)pp->geom->softc;
	// A destroyed unit still lets its last consumers close.
	if (sc == nullptr)
		return r <= 0 && w <= 0 && e <= 0 ? 0 : ENXIO;
	r += pp->rcount;
	w += pp->wcount;
	e += pp->ecount;
	if ((sc->flags & MD_READONLY) != 0 && w > 0)
		return EROFS;
	if ((pp->rcount + pp->wcount + pp->ecount) == 0 && (r + w + e) > 0)
		sc->opencount = 1;
	else if ((pp->rcount + pp->wcount + pp->ecount) > 0 && (r + w + e) == 0)
		sc->opencount = 0;
	return 0;
}

static void g_md_start(struct bio *bp)
{
	auto *sc = (struct md_s *)bp->bio_to->geom->softc;
	mtx_lock(&sc->queue_mtx);
	bioq_disksort(&sc->bio_queue, bp);
	mtx_unlock(&sc->queue_mtx);
	wakeup(sc);
}

static int g_md_ioctl(struct g_provider *pp, u_long cmd, void *, int, struct thread *)
{
	auto *sc = (struct md_s *)pp->geom->softc;
	if (sc == nullptr)
		return ENXIO;
	if (cmd == MD_CLASS_IOCTL_4 && sc->vnode == nullptr)
		return ENXIO;
	return -3;
}

static void md_kthread(void *arg)
{
	auto *sc = (struct md_s *)arg;
	mtx_lock_spin(&sched_lock);
	sched_prio(curthread, PRIBIO);
	mtx_unlock_spin(&sched_lock);
	bool giant = sc->type == MD_VNODE;
	if (giant)
		mtx_lock(&Giant);
	for (;;) {
		if (sc->flags & MD_STATE_SHUTDOWN) {
			sc->procp = nullptr;
			wakeup(&sc->procp);
			if (giant)
				mtx_unlock(&Giant);
			kthread_exit(0);
		}
		mtx_lock(&sc->queue_mtx);
		struct bio *bp = bioq_takefirst(&sc->bio_queue);
		if (bp == nullptr) {
			msleep(sc, &sc->queue_mtx, PRIBIO | PDROP, "mdwait", 0);
			continue;
		}
		mtx_unlock(&sc->queue_mtx);
		if (bp->bio_cmd == BIO_GETATTR) {
			if (sc->fwsectors && sc->fwheads &&
			    (g_handleattr_int(bp, "GEOM::fwsectors", sc->fwsectors) ||
			     g_handleattr_int(bp, "GEOM::fwheads", sc->fwheads)))
				continue;
			g_io_deliver(bp, EOPNOTSUPP);
			continue;
		}
		int error = sc->start(sc, bp);
		if (error != -1) {
			bp->bio_completed = bp->bio_length;
			g_io_deliver(bp, error);
		}
	}
}

static struct md_s *mdfind(int unit)
{
	struct md_s *sc;
	LIST_FOREACH(sc, &md_softc_list, list)
		if (sc->unit == unit)
			return sc;
	return nullptr;
}

static struct md_s *mdnew(int unit, int *errp, int type)
{
	struct md_s *sc;
	if (unit == -1) {
		int max = -1;
		LIST_FOREACH(sc, &md_softc_list, list)
			if (sc->unit > max)
				max = sc->unit;
		unit = max + 1;
	} else if (mdfind(unit) != nullptr) {
		*errp = EBUSY;
		return nullptr;
	}
	sc = (struct md_s *)malloc(sizeof(*sc), M_MD, M_WAITOK | M_ZERO);
	sc->type = type;
	bioq_init(&sc->bio_queue);
	mtx_init(&sc->queue_mtx, "md bio queue", nullptr, MTX_DEF);
	sc->unit = unit;
	snprintf(sc->name, sizeof(sc->name), "md%d", unit);
	LIST_INSERT_HEAD(&md_softc_list, sc, list);
	int error = kthread_create(md_kthread, sc, &sc->procp, 0, 0, "%s", sc->name);
	if (error != 0) {
		LIST_REMOVE(sc, list);
		mtx_destroy(&sc->queue_mtx);
		free(sc, M_MD);
		*errp = error;
		return nullptr;
	}
	*errp = 0;
	return sc;
}

static void mdinit(struct md_s *sc)
{
	g_topology_lock();
	struct g_geom *gp = g_new_geomf(&g_md_class, "md%d", sc->unit);
	gp->softc = sc;
	struct g_provider *pp = g_new_providerf(gp, "md%d", sc->unit);
	pp->mediasize = sc->mediasize;
	pp->sectorsize = sc->sectorsize;
	sc->gp = gp;
	sc->pp = pp;
	g_error_provider(pp, 0);
	g_topology_unlock();
}

static int mdsetcred(struct md_s *sc, struct ucred *cred)
{
	if (sc->cred != nullptr)
		crfree(sc->cred);
	sc->cred = crhold(cred);
	if (sc->vnode == nullptr)
		return 0;
	// Only a failed read refuses the file: one shorter than a sector
	// (or empty, given a size) is still a disk.
	char *tmp = (char *)malloc(sc->sectorsize, M_TEMP, M_WAITOK);
	int resid = 0;
	int error = vnread_file(sc, tmp, 0, sc->sectorsize, &resid);
	free(tmp, M_TEMP);
	return error;
}

static int mddestroy(struct md_s *sc, struct thread *td)
{
	if (sc->gp != nullptr) {
		sc->gp->softc = nullptr;
		g_topology_lock();
		g_wither_geom(sc->gp, ENXIO);
		g_topology_unlock();
		sc->gp = nullptr;
		sc->pp = nullptr;
	}
	sc->flags |= MD_STATE_SHUTDOWN;
	wakeup(sc);
	while (sc->procp != nullptr)
		tsleep(&sc->procp, PRIBIO, "mddestroy", hz / 10);
	mtx_destroy(&sc->queue_mtx);
	if (sc->vnode != nullptr) {
		bool giant = md_vfs_giant(sc->vnode);
		vn_close(sc->vnode, (sc->flags & MD_READONLY) ? FREAD : (FREAD | FWRITE),
			 sc->cred, td);
		md_vfs_drop(giant);
	}
	if (sc->cred != nullptr)
		crfree(sc->cred);
	if (sc->object != nullptr)
		vm_object_deallocate(sc->object);
	if (sc->indir != nullptr)
		destroy_indir(sc, sc->indir);
	if (sc->uma != nullptr)
		uma_zdestroy(sc->uma);
	vn_free_compression(sc);
	LIST_REMOVE(sc, list);
	free(sc, M_MD);
	return 0;
}

static int mdcreate_malloc(struct md_s *sc, struct md_ioctl *mdio)
{
	if (mdio->md_options & ~(MD_AUTOUNIT | MD_COMPRESS | MD_RESERVE))
		return EINVAL;
	if (mdio->md_sectorsize != 0 && (mdio->md_sectorsize & (mdio->md_sectorsize - 1)) != 0)
		return EINVAL;
	if (mdio->md_options & MD_RESERVE)
		mdio->md_options &= ~MD_COMPRESS;
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = mdio->md_fwheads;
	sc->flags = mdio->md_options & (MD_COMPRESS | MD_FORCE);
	off_t size = sc->mediasize;
	if (size % sc->sectorsize)
		size += sc->sectorsize - size % sc->sectorsize;
	sc->indir = dimension(size / sc->sectorsize);
	sc->uma = uma_zcreate(sc->name, sc->sectorsize, nullptr, nullptr, nullptr, nullptr,
			      0x1ff, 0);
	if (mdio->md_options & MD_RESERVE) {
		off_t nsectors = sc->mediasize / sc->sectorsize;
		for (off_t u = 0; u < nsectors; u++) {
			void *sp = uma_zalloc(sc->uma, md_malloc_wait ? M_WAITOK
								      : (M_NOWAIT | M_ZERO));
			if (sp == nullptr)
				return ENOMEM;
			int error = s_write(sc->indir, u, (uintptr_t)sp);
			if (error != 0) {
				uma_zfree(sc->uma, sp);
				return error;
			}
		}
	}
	return 0;
}

// The preloaded images no unit uses: a request may attach only one of
// these, at its exact base and size.
static bool md_preload_free(uintptr_t base, size_t len)
{
	caddr_t mod = nullptr;
	bool found = false;
	while ((mod = preload_search_next_name(mod)) != nullptr) {
		auto *type = (char *)preload_search_info(mod, MODINFO_TYPE);
		auto *addr = (caddr_t *)preload_search_info(mod, MODINFO_ADDR);
		auto *size = (size_t *)preload_search_info(mod, MODINFO_SIZE);
		if (type == nullptr || addr == nullptr || size == nullptr)
			continue;
		if (strcmp(type, "md_image") != 0 && strcmp(type, "mfs_root") != 0)
			continue;
		if ((uintptr_t)*addr == base && *size == len) {
			found = true;
			break;
		}
	}
	if (!found)
		return false;
	struct md_s *sc;
	LIST_FOREACH(sc, &md_softc_list, list)
		if (sc->type == MD_PRELOAD && (uintptr_t)sc->pl_ptr == base)
			return false;
	return true;
}

static int mdcreate_preload(struct md_s *sc, struct md_ioctl *mdio)
{
	if (mdio->md_options & ~(MD_AUTOUNIT | MD_FORCE))
		return EINVAL;
	uintptr_t base = (uintptr_t)(uint32_t)mdio->md_base;
	size_t len = (size_t)(uint32_t)mdio->md_mediasize;
	if (len == 0 || !md_preload_free(base, len))
		return EINVAL;
	sc->flags = mdio->md_options & MD_FORCE;
	sc->pl_ptr = (u_char *)base;
	sc->pl_len = len;
	return 0;
}

static int mdcreate_vnode_opened(struct md_s *sc, struct md_ioctl *mdio, struct thread *td,
				 struct vnode *vp, int flags);

static int mdcreate_vnode(struct md_s *sc, struct md_ioctl *mdio, struct thread *td)
{
	size_t done;
	int error = copyinstr(mdio->md_file, sc->file, sizeof(sc->file), &done);
	if (error != 0)
		return error;
	int flags = FREAD | ((mdio->md_options & MD_READONLY) ? 0 : FWRITE);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, sc->file, td);
	error = vn_open(&nd, &flags, 0, -1);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	// from the open to the end, as the file's file system asks
	bool giant = md_vfs_giant(nd.ni_vp);
	error = mdcreate_vnode_opened(sc, mdio, td, nd.ni_vp, flags);
	md_vfs_drop(giant);
	return error;
}

static int mdcreate_vnode_opened(struct md_s *sc, struct md_ioctl *mdio, struct thread *td,
				 struct vnode *vp, int flags)
{
	int error = 0;
	struct vattr vattr;
	if (vp->v_type != VREG ||
	    (error = VOP_GETATTR(vp, &vattr, td->td_ucred, td)) != 0) {
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, flags, td->td_ucred, td);
		return error != 0 ? error : EINVAL;
	}
	VOP_UNLOCK(vp, 0, td);
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = mdio->md_fwheads;
	sc->flags = mdio->md_options & (MD_FORCE | MD_ASYNC | MD_CMPIMAGE);
	if (!(flags & FWRITE))
		sc->flags |= MD_READONLY;
	sc->vnode = vp;
	error = mdsetcred(sc, td->td_ucred);
	if (error != 0) {
		sc->vnode = nullptr;
		vn_close(vp, flags, td->td_ucred, td);
		return error;
	}
	if (sc->mediasize == 0)
		sc->mediasize = vattr.va_size;
	if (sc->flags & MD_CMPIMAGE) {
		error = vninit_compression(sc);
		if (error != 0) {
			sc->vnode = nullptr;
			vn_close(vp, flags, td->td_ucred, td);
			return error;
		}
	}
	return 0;
}

static int mdcreate_swap(struct md_s *sc, struct md_ioctl *mdio, struct thread *td)
{
	if (sc->mediasize == 0 || (sc->mediasize % PAGE_SIZE) != 0)
		return EDOM;
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = mdio->md_fwheads;
	vm_pindex_t npage = (vm_pindex_t)(sc->mediasize / PAGE_SIZE);
	sc->object = vm_pager_allocate(OBJTYPE_SWAP, nullptr, (uint64_t)npage * PAGE_SIZE,
				       VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE, 0);
	if (sc->object == nullptr)
		return ENOMEM;
	sc->flags = mdio->md_options & MD_FORCE;
	if (mdio->md_options & MD_RESERVE) {
		// Without swap devices there is no space to reserve.
		if (swap_pager_reserve == nullptr ||
		    swap_pager_reserve(sc->object, 0, (vm_size_t)npage) < 0) {
			vm_object_deallocate(sc->object);
			sc->object = nullptr;
			return EDOM;
		}
	}
	int error = mdsetcred(sc, td->td_ucred);
	if (error != 0) {
		vm_object_deallocate(sc->object);
		sc->object = nullptr;
	}
	return error;
}

// Sizes an attach can serve: none negative, a sector a transfer can hold,
// and memory-backed units no larger than the memory that would back them
// (a reserving unit past it would sleep for pages for ever).
static int md_attach_sizes(const struct md_ioctl *mdio)
{
	off_t size = mdio->md_mediasize;
	u_int secsize = mdio->md_sectorsize ? mdio->md_sectorsize : DEV_BSIZE;
	// every provider's sector is a power of two a transfer can hold
	if ((secsize & (secsize - 1)) != 0 || secsize > MAXPHYS)
		return EINVAL;
	if (mdio->md_type == MD_PRELOAD)
		return 0; // only the low 32 bits count, checked against the image
	if (size < 0 || mdio->md_offset < 0)
		return EINVAL;
	if (size > INT64_MAX - (off_t)secsize)
		return EINVAL;
	if (mdio->md_type == MD_MALLOC && (uint64_t)size > vm_kmem_size)
		return ENOMEM;
	uint64_t pages = (uint64_t)cnt.v_page_count +
			 (&swap_pager_avail != nullptr ? (uint64_t)(u_int)swap_pager_avail : 0);
	if (mdio->md_type == MD_SWAP && (uint64_t)size / PAGE_SIZE > pages)
		return ENOMEM;
	return 0;
}

static int xmdctlioctl(struct cdev *, u_long cmd, caddr_t addr, int, struct thread *td)
{
	auto *mdio = (struct md_ioctl *)addr;
	if (mdio->md_version != MDIOVERSION)
		return EINVAL;
	struct md_s *sc;
	int error;
	switch (cmd) {
	case MDCTL_ATTACH: {
		if (mdio->md_type < 0 || mdio->md_type > MD_SWAP)
			return EINVAL;
		error = md_attach_sizes(mdio);
		if (error != 0)
			return error;
		int unit = (mdio->md_options & MD_AUTOUNIT) ? -1 : (int)mdio->md_unit;
		sc = mdnew(unit, &error, mdio->md_type);
		if (sc == nullptr)
			return error;
		if (mdio->md_options & MD_AUTOUNIT)
			mdio->md_unit = (unsigned)sc->unit;
		if (mdio->md_offset != 0)
			sc->offset = mdio->md_offset;
		sc->mediasize = mdio->md_mediasize;
		sc->sectorsize = mdio->md_sectorsize ? mdio->md_sectorsize : DEV_BSIZE;
		switch (sc->type) {
		case MD_MALLOC:
			sc->start = mdstart_malloc;
			error = mdcreate_malloc(sc, mdio);
			break;
		case MD_PRELOAD:
			sc->start = mdstart_preload;
			error = mdcreate_preload(sc, mdio);
			break;
		case MD_VNODE:
			sc->start = mdstart_vnode;
			error = mdcreate_vnode(sc, mdio, td);
			break;
		default:
			sc->start = mdstart_swap;
			error = mdcreate_swap(sc, mdio, td);
			break;
		}
		if (error != 0) {
			mddestroy(sc, td);
			return error;
		}
		if (sc->mediasize % sc->sectorsize)
			sc->mediasize += sc->sectorsize - sc->mediasize % sc->sectorsize;
		mdinit(sc);
		return 0;
	}
	case MDCTL_DETACH:
		if (mdio->md_mediasize != 0 || mdio->md_options != 0)
			return EINVAL;
		sc = mdfind((int)mdio->md_unit);
		if (sc == nullptr)
			return ENOENT;
		if (sc->opencount != 0 && !(sc->flags & MD_FORCE))
			return EBUSY;
		return mddestroy(sc, td);
	case MDCTL_QUERY:
		sc = mdfind((int)mdio->md_unit);
		if (sc == nullptr)
			return ENOENT;
		mdio->md_type = sc->type;
		mdio->md_options = sc->flags;
		mdio->md_mediasize = sc->mediasize;
		mdio->md_sectorsize = sc->sectorsize;
		if (sc->type == MD_VNODE)
			return copyout(sc->file, mdio->md_file, strlen(sc->file) + 1);
		return 0;
	case MDCTL_LIST: {
		int i = 1;
		LIST_FOREACH(sc, &md_softc_list, list) {
			if (i == MDNPAD - 1) {
				mdio->md_pad[i] = -1;
				break;
			}
			mdio->md_pad[i++] = sc->unit;
		}
		mdio->md_pad[0] = i - 1;
		return 0;
	}
	case MDCTL_PROBE:
		if (mdio->md_mediasize != 0 || mdio->md_options != 0)
			return EINVAL;
		return mdfind((int)mdio->md_unit) != nullptr ? 0 : ENOENT;
	default:
		return -3;
	}
}

extern "C" int mdctlioctl(struct cdev *dev, u_long cmd, caddr_t addr, int flags,
			  struct thread *td)
{
	if (md_debug)
		printf("mdctlioctl(%s %lx %p %x %p)\n", dev ? devtoname(dev) : MDCTL_NAME, cmd, addr,
		       flags, td);
	sx_xlock(&md_sx);
	int error = xmdctlioctl(dev, cmd, addr, flags, td);
	sx_xunlock(&md_sx);
	return error;
}

static struct cdevsw mdctl_cdevsw = {
    D_VERSION, 0, MD_NAME, nullptr, nullptr, nullptr, nullptr, nullptr, mdctlioctl,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr,
    {}, {}, 0, nullptr};

static void md_preloaded(u_char *image, size_t length)
{
	int error;
	struct md_s *sc = mdnew(-1, &error, MD_PRELOAD);
	if (sc == nullptr)
		return;
	sc->mediasize = (off_t)length;
	sc->sectorsize = DEV_BSIZE;
	sc->pl_ptr = image;
	sc->pl_len = length;
	sc->start = mdstart_preload;
	if (sc->unit == 0)
		rootdevnames[0] = (char *)"ufs:/dev/md0";
	mdinit(sc);
}

static void g_md_init(struct g_class *)
{
	sx_init(&md_sx, "MD config lock");
	g_topology_unlock();
	caddr_t mod = nullptr;
	while ((mod = preload_search_next_name(mod)) != nullptr) {
		// The name is the record the search stopped at: kind and size
		// words, then the text.
		auto *name = (char *)mod + 2 * sizeof(uint32_t);
		auto *type = (char *)preload_search_info(mod, MODINFO_TYPE);
		if (name == nullptr || type == nullptr)
			continue;
		if (strcmp(type, "md_image") != 0 && strcmp(type, "mfs_root") != 0)
			continue;
		auto *c = (caddr_t *)preload_search_info(mod, MODINFO_ADDR);
		auto *l = (size_t *)preload_search_info(mod, MODINFO_SIZE);
		if (c == nullptr || l == nullptr)
			continue;
		u_char *ptr = (u_char *)*c;
		size_t len = *l;
		int unit = 0;
		struct md_s *sc;
		LIST_FOREACH(sc, &md_softc_list, list)
			if (sc->unit >= unit)
				unit = sc->unit + 1;
		printf("%s%d: Preloaded image <%s> %d bytes at %p\n", MD_NAME, unit, name,
		       (int)len, ptr);
		sx_xlock(&md_sx);
		md_preloaded(ptr, len);
		sx_xunlock(&md_sx);
	}
	status_dev = make_dev(&mdctl_cdevsw, 0xffff00ff, 0, 0, 0600, MDCTL_NAME);
	g_topology_lock();
}

static void g_md_fini(struct g_class *)
{
	sx_destroy(&md_sx);
	if (status_dev != nullptr)
		destroy_dev(status_dev);
}

static int sysctl_md_resident_pages(SYSCTL_HANDLER_ARGS)
{
	int n = 0;
	struct md_s *sc;
	sx_slock(&md_sx);
	LIST_FOREACH(sc, &md_softc_list, list)
		if (sc->type == MD_SWAP && sc->object != nullptr)
			n += sc->object->resident_page_count;
	sx_sunlock(&md_sx);
	return sysctl_handle_int(oidp, &n, 0, req);
}
SYSCTL_PROC(_vm, OID_AUTO, md_resident_pages, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_md_resident_pages, "I", "Resident pages of swap-backed memory disks");
