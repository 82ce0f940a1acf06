// The vnode pager: VM objects backed by files and disks. A vnode's object
// holds the file's cached pages; reads map pages to disk blocks through
// VOP_BMAP and read a run of them with one pbuf, writes go through
// VOP_WRITE without copying.

#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vnode_pager.h"

// Write flags of VOP_WRITE beyond the vn_rdwr ones.
#ifndef IO_ASYNC
#define IO_ASYNC 0x0010
#endif
#ifndef IO_VMIO
#define IO_VMIO 0x0020
#endif
#ifndef IO_INVAL
#define IO_INVAL 0x0040
#endif
#ifndef IO_SYNC
#define IO_SYNC 0x0080
#endif
#ifndef OFF_TO_IDX
// OFF_TO_IDX rounds down, so offset 5000 gives page 1 with 4096-byte pages, and a caller that
// needs a page count must round up first. IDX_TO_OFF widens the index before shifting, so high
// bits are not lost.
#define OFF_TO_IDX(off) ((vm_pindex_t)(((vm_ooffset_t)(off)) >> PAGE_SHIFT))
#define IDX_TO_OFF(idx) (((vm_ooffset_t)(idx)) << PAGE_SHIFT)
#endif

extern "C" {
int nfs_mount_type = -1;
void pmap_qenter(vm_offset_t va, struct vm_page **m, int count);
void pmap_qremove(vm_offset_t va, int count);
}

static vm_object_t vnode_pager_alloc(void *handle, uint64_t size, vm_prot_t,
    uint64_t);
static void vnode_pager_dealloc(vm_object_t object);
static int vnode_pager_getpages(vm_object_t object, vm_page_t *m, int count,
    int reqpage);
static void vnode_pager_putpages(vm_object_t object, vm_page_t *m, int count,
    int flags, int *rtvals);
static int vnode_pager_haspage(vm_object_t object, vm_pindex_t pindex,
    int *before, int *after);

// Filled by position, so the order must follow struct pagerops; the first and last slots have no
// routine here.
struct pagerops vnodepagerops = {
    nullptr, vnode_pager_alloc, vnode_pager_dealloc, vnode_pager_getpages,
    vnode_pager_putpages, vnode_pager_haspage, nullptr,
};

static bool vp_doomed(struct vnode *vp) { return (vp->v_iflag & VI_DOOMED) != 0; }

// The mount's I/O size wins, then the buffer object's block size, then DEV_BSIZE. The result is
// not zero, which the divisions in the callers rely on.
static int vp_iosize(struct vnode *vp)
{
	if (vp->v_mount != nullptr && vp->v_mount->mnt_stat.f_iosize != 0)
		return (int)vp->v_mount->mnt_stat.f_iosize;
	return vp->v_bufobj.bo_bsize > 0 ? vp->v_bufobj.bo_bsize : DEV_BSIZE;
}

// Giant around file-system calls on mounts that are not MP-safe.
struct vfs_giant {
	// Keeps the answer found at construction, so the destructor unlocks exactly what was locked
	// even if the vnode's mount changes during the call.
	bool held;
	explicit vfs_giant(struct vnode *vp) : held(VFS_NEEDSGIANT(vp->v_mount))
	{
		if (held)
			mtx_lock(&Giant);
	}
	~vfs_giant()
	{
		if (held)
			mtx_unlock(&Giant);
	}
};

static void free_page(vm_page_t m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// Each call adds one reference to the object and one to the vnode, so the two counts must also be
// dropped in pairs. The size in bytes matters only when an object is created; an existing one
// keeps its own.
static vm_object_t vnode_pager_alloc(void *handle, uint64_t size, vm_prot_t,
    uint64_t)
{
	if (handle == nullptr)
		return nullptr;
	auto *vp = (struct vnode *)handle;
	vm_object_t object;

	// A dying object cannot be reused, so sleep until vnode_pager_dealloc wakes the waiters. PDROP
	// returns with the object unlocked, and v_object is read afresh because it may be null or a
	// new object by then. The loop ends with a live object locked, or with null and no lock held.
	while ((object = vp->v_object) != nullptr) {
		VM_OBJECT_LOCK(object);
		if (!(object->flags & OBJ_DEAD))
			break;
		vm_object_set_flag(object, OBJ_DEADWAIT);
		msleep(object, VM_OBJECT_MTX(object), PDROP | 68, "vadead", 0);
	}
	if (vp->v_usecount == 0)
		panic("vnode_pager_alloc: no vnode reference");
	if (object == nullptr) {
		object = vm_object_allocate(OBJTYPE_VNODE,
		    (vm_pindex_t)OFF_TO_IDX(round_page(size)));
		object->un_pager.vnp.vnp_size = (vm_ooffset_t)size;
		object->handle = handle;
		if (VFS_NEEDSGIANT(vp->v_mount))
			vm_object_set_flag(object, OBJ_NEEDS_GIANT);
		vp->v_object = object;
	} else {
		object->ref_count++;
		VM_OBJECT_UNLOCK(object);
	}
	vref(vp);
	return object;
}

static void vnode_pager_dealloc(vm_object_t object)
{
	auto *vp = (struct vnode *)object->handle;
	if (vp == nullptr)
		panic("vnode_pager_dealloc: pager already dealloced");
	// Paging in progress must drain before the handle is cleared, because the page-in and page-out
	// routines take the vnode from it. The change of type to OBJTYPE_DEAD is also what
	// vnode_pager_lock looks for after a failed vget.
	vm_object_pip_wait(object, "vnpdea");
	object->handle = nullptr;
	object->type = OBJTYPE_DEAD;
	if (object->flags & OBJ_DEADWAIT) {
		vm_object_clear_flag(object, OBJ_DEADWAIT);
		wakeup(object);
	}
	vp->v_object = nullptr;
	vp->v_vflag &= ~VV_TEXT;
}

// Expects the vnode locked. Files, disks and, if vmiodirenable is set, directories get an object.
// The result is 0 on every path, even when the attributes cannot be read, so whether an object
// exists shows only in v_object.
extern "C" int vnode_create_vobject_off(struct vnode *vp, int64_t size,
    struct thread *td)
{
	bool disk = vp->v_type == VCHR && vn_isdisk(vp, nullptr);
	if (vp->v_type != VREG && !disk && !(vp->v_type == VDIR && vmiodirenable))
		return 0;
	vm_object_t object;
	while ((object = vp->v_object) != nullptr) {
		VM_OBJECT_LOCK(object);
		if (!(object->flags & OBJ_DEAD)) {
			VM_OBJECT_UNLOCK(object);
			return 0;
		}
		// The vnode lock is given up for the sleep so that whoever is tearing the object down can
		// take it. The object lock stays held from the flag test until msleep drops it, so the
		// wake-up cannot slip in between. Afterwards v_object is checked again.
		VOP_UNLOCK(vp, 0, td);
		vm_object_set_flag(object, OBJ_DEADWAIT);
		msleep(object, VM_OBJECT_MTX(object), PDROP | 68, "vodead", 0);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	}
	if (size == 0) {
		if (disk) {
			size = (int64_t)0x7FFFFFFF * PAGE_SIZE;
		} else {
			struct vattr va;
			if (VOP_GETATTR(vp, &va, td != nullptr ? td->td_ucred : nullptr,
				td) != 0)
				return 0;
			size = (int64_t)va.va_size;
		}
	}
	object = vnode_pager_alloc(vp, (uint64_t)size, 0, 0);
	// The vnode's object pointer is the only link kept.
	VM_OBJECT_LOCK(object);
	// Undoes both references vnode_pager_alloc took; a kept vnode reference would hold the vnode
	// in use for as long as the object exists. vrele may sleep, so it must wait until the object
	// mutex is released.
	object->ref_count--;
	VM_OBJECT_UNLOCK(object);
	vrele(vp);
	return 0;
}

// The size argument is ignored: passing 0 makes the size come from the vnode's attributes, or from
// the fixed disk size.
extern "C" int vnode_create_vobject(struct vnode *vp, int64_t, struct thread *td)
{
	return vnode_create_vobject_off(vp, 0, td);
}

extern "C" void vnode_destroy_vobject(struct vnode *vp)
{
	vm_object_t obj = vp->v_object;
	if (obj == nullptr)
		return;
	VM_OBJECT_LOCK(obj);
	// Without references the object can be terminated at once, unless that is already under way.
	// With references left it is only cut off from its vnode, and the holders keep the structure.
	if (obj->ref_count == 0) {
		if (obj->flags & OBJ_DEAD)
			VM_OBJECT_UNLOCK(obj);
		else
			vm_object_terminate(obj);  // unlocks and frees it
	} else {
		vm_pager_deallocate(obj);
		VM_OBJECT_UNLOCK(obj);
	}
	vp->v_object = nullptr;
}

// Brings the object in line with a new file size. Shrinking from 10000 to 5000 bytes with
// 4096-byte pages gives nobjsize 2, removes page 2, and clears page 1 from byte 904 for 3192
// bytes. Growing only updates the two sizes; pages are brought in when they are asked for.
extern "C" void vnode_pager_setsize(struct vnode *vp, int64_t nsize)
{
	vm_object_t object = vp->v_object;
	if (object == nullptr)
		return;
	VM_OBJECT_LOCK(object);
	if ((vm_ooffset_t)nsize == object->un_pager.vnp.vnp_size) {
		VM_OBJECT_UNLOCK(object);
		return;
	}
	vm_pindex_t nobjsize = OFF_TO_IDX((vm_ooffset_t)nsize + PAGE_MASK);
	if ((vm_ooffset_t)nsize < object->un_pager.vnp.vnp_size) {
		if (nobjsize < object->size)
			vm_object_page_remove(object, nobjsize, object->size, false);
		int off = (int)(nsize & PAGE_MASK);
		vm_page_t m;
		if (off != 0 &&
		    (m = vm_page_lookup(object, OFF_TO_IDX(nsize))) != nullptr &&
		    m->valid != 0) {
			int size = PAGE_SIZE - off;
			// Bytes past the new end must be cleared now: if the file grew again, the old contents
			// would reappear as file data. Removing the mappings makes later accesses fault the
			// page in again.
			pmap_zero_page_area(m, off, size);
			pmap_remove_all(m);
			vm_page_set_validclean(m, off, size);
			// Dirty bits left mean the page as a whole must be written.
			if (m->dirty != 0)
				m->dirty = VM_PAGE_BITS_ALL;
		}
	}
	object->un_pager.vnp.vnp_size = (vm_ooffset_t)nsize;
	object->size = nobjsize;
	VM_OBJECT_UNLOCK(object);
}

static int vnode_pager_haspage(vm_object_t object, vm_pindex_t pindex,
    int *before, int *after)
{
	auto *vp = (struct vnode *)object->handle;
	if (vp == nullptr || vp_doomed(vp) ||
	    IDX_TO_OFF(pindex) >= object->un_pager.vnp.vnp_size)
		return false;
	int bsize = vp_iosize(vp);
	int pagesperblock = 0, blocksperpage = 0;
	daddr_t reqblock;
	if (bsize >= PAGE_SIZE) {
		pagesperblock = bsize / PAGE_SIZE;
		reqblock = (daddr_t)(pindex / (vm_pindex_t)pagesperblock);
	} else {
		blocksperpage = PAGE_SIZE / bsize;
		reqblock = (daddr_t)(pindex * (vm_pindex_t)blocksperpage);
	}
	daddr_t bn = -1;
	int err;
	// The file system may sleep in VOP_BMAP, which is not allowed with the object mutex held. The
	// file size can change meanwhile, so the code below reads it again after relocking.
	VM_OBJECT_UNLOCK(object);
	{
		vfs_giant g(vp);
		err = VOP_BMAP(vp, reqblock, nullptr, &bn, after, before);
	}
	VM_OBJECT_LOCK(object);
	// A failed block map answers true, since false would report that the file has no data here.
	// The before and after counts are not converted to pages on this path.
	if (err)
		return true;
	if (bn == -1)
		return false;
	if (pagesperblock > 0) {
		// VOP_BMAP counts in blocks, the caller wants pages. With 16384-byte blocks, page 6 lies
		// in block 1 at poff 2; one contiguous block before gives 1 * 4 + 2 = 6 pages, and two
		// after give 2 * 4 + 1 = 9.
		int poff = (int)(pindex - (vm_pindex_t)reqblock * pagesperblock);
		if (before) {
			*before *= pagesperblock;
			*before += poff;
		}
		if (after) {
			// Pages of the same block that lie past the file's end are not counted: for page 6 in
			// a 27000-byte file, page 7 would start at 28672, so numafter drops from 1 to 0.
			int numafter = pagesperblock - poff - 1;
			if (IDX_TO_OFF(pindex + numafter) > object->un_pager.vnp.vnp_size)
				numafter = (int)(OFF_TO_IDX(object->un_pager.vnp.vnp_size) -
				    pindex);
			*after *= pagesperblock;
			*after += numafter;
		}
	} else {
		if (before)
			*before /= blocksperpage;
		if (after)
			*after /= blocksperpage;
	}
	return true;
}

// The disk address of a file offset; *error tells a block-map failure
// from a hole.
static int64_t vnode_pager_addr_err(struct vnode *vp, vm_ooffset_t address,
    int *run, int *error)
{
	*error = 0;
	if ((int64_t)address < 0 || vp_doomed(vp))
		return -1;
	// With 16384-byte blocks, address 40960 is block 2 plus 8192 bytes. If VOP_BMAP reports 3
	// further contiguous blocks, the run is (3 + 1) * 4 - 2 = 14 pages counted from this address,
	// and with 512-byte device blocks the result is block + 16. Blocks smaller than a page give a
	// run of 0.
	int bsize = vp_iosize(vp);
	daddr_t vblock = (daddr_t)(address / (vm_ooffset_t)bsize);
	int voffset = (int)(address % (vm_ooffset_t)bsize);
	daddr_t block = -1;
	int err = VOP_BMAP(vp, vblock, nullptr, &block, run, nullptr);
	if (err) {
		*error = err;
		return -1;
	}
	if (block == -1)
		return -1;
	if (run != nullptr) {
		*run += 1;
		*run *= bsize / PAGE_SIZE;
		*run -= voffset / PAGE_SIZE;
	}
	return block + voffset / DEV_BSIZE;
}

// Drops the error code, so a caller sees -1 for a hole and for a failed block map alike.
extern "C" int64_t vnode_pager_addr(struct vnode *vp, vm_ooffset_t address,
    int *run)
{
	int error;
	return vnode_pager_addr_err(vp, address, run, &error);
}

static int vnode_pager_getpages(vm_object_t object, vm_page_t *m, int count,
    int reqpage)
{
	auto *vp = (struct vnode *)object->handle;
	int rtval;
	// Called and left with the object locked; the lock is dropped because the file system sleeps
	// for its I/O.
	VM_OBJECT_UNLOCK(object);
	{
		vfs_giant g(vp);
		rtval = VOP_GETPAGES(vp, m, count * PAGE_SIZE, reqpage, 0);
	}
	VM_OBJECT_LOCK(object);
	return rtval;
}

static void vnode_pager_putpages(vm_object_t object, vm_page_t *m, int count,
    int flags, int *rtvals)
{
	auto *vp = (struct vnode *)object->handle;
	// When free and cached pages run short, the write is made synchronous, so that the pages are
	// written by the time the call returns instead of staying tied up in pending I/O.
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_pageout_free_min)
		flags |= PAGER_PUT_SYNC;
	VM_OBJECT_UNLOCK(object);
	VOP_PUTPAGES(vp, m, count * PAGE_SIZE, flags, rtvals, 0);
	VM_OBJECT_LOCK(object);
}

// One pbuf read of size bytes at disk block blkno into the window of pages.
static int vnode_pager_read_pbuf(struct bufobj *bo, vm_page_t *m, int npages,
    daddr_t blkno, int size, caddr_t into, const char *wmesg)
{
	// Works in two ways. With a null `into`, the pages are mapped at the pbuf's own address and
	// the transfer goes there. Otherwise the caller has already mapped the target, and b_data is
	// pointed at it for the length of the read.
	struct buf *bp = getpbuf(&vnode_pbuf_freecnt);
	vm_offset_t kva = (vm_offset_t)bp->b_data;
	if (into == nullptr)
		pmap_qenter(kva, m, npages);
	for (int i = 0; i < npages && i < 32; i++)
		bp->b_pages[i] = m[i];
	bp->b_npages = into == nullptr ? npages : 0;
	bp->b_iocmd = BIO_READ;
	bp->b_iodone = bdone;
	struct ucred *cred = curthread->td_ucred;
	if (cred != nullptr) {
		bp->b_rcred = crhold(cred);
		bp->b_wcred = crhold(cred);
	}
	bp->b_blkno = blkno;
	pbgetbo(bo, bp);
	if (into != nullptr)
		bp->b_data = into;
	bp->b_bcount = size;
	bp->b_bufsize = size;
	bp->b_runningbufspace = size;
	mtx_lock(&rbreqlock);
	runningbufspace += bp->b_runningbufspace;
	mtx_unlock(&rbreqlock);
	bp->b_iooffset = (int64_t)blkno * DEV_BSIZE;
	(*bo->bo_ops->bop_strategy)(bo, bp);
	bwait(bp, 68, wmesg);
	int error = (bp->b_ioflags & BIO_ERROR) ? EIO : 0;
	// The pbuf goes back to a shared pool, so its own address must be restored and the page
	// mappings removed before relpbuf; the next user would otherwise transfer into this caller's
	// memory.
	bp->b_data = (caddr_t)kva;
	if (into == nullptr)
		pmap_qremove(kva, npages);
	bp->b_npages = 0;
	pbrelbo(bp);
	relpbuf(bp, &vnode_pbuf_freecnt);
	return error;
}

// Fills one page block by block, for file systems whose blocks are at most half a page and may be
// scattered on disk. The object must be unlocked on entry; it is locked just around each update of
// the valid bits.
extern "C" int vnode_pager_input_smlfs(vm_object_t object, vm_page_t m)
{
	auto *vp = (struct vnode *)object->handle;
	if (vp_doomed(vp))
		return PAGER_BAD;
	int bsize = vp_iosize(vp);
	struct bufobj *bo = nullptr;
	VOP_BMAP(vp, 0, &bo, nullptr, nullptr, nullptr);
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	caddr_t kva = (caddr_t)sf_buf_kva(sf);
	int error = 0;
	for (int i = 0; i < PAGE_SIZE / bsize; i++) {
		// Parts already valid are left alone, since reading the disk over them could replace newer
		// data. Blocks finished before an error stay marked valid too.
		if (vm_page_bits(i * bsize, bsize) & m->valid)
			continue;
		vm_ooffset_t address = IDX_TO_OFF(m->pindex) + (vm_ooffset_t)(i * bsize);
		int64_t fileaddr = -1;
		if (address < object->un_pager.vnp.vnp_size) {
			// A block the map cannot answer for is no hole: zeros
			// there would stand in for data.
			fileaddr = vnode_pager_addr_err(vp, address, nullptr, &error);
			if (error)
				break;
		}
		if (fileaddr == -1) {
			VM_OBJECT_LOCK(object);
			vm_page_set_validclean(m, i * bsize, bsize);
			VM_OBJECT_UNLOCK(object);
			memset(kva + i * bsize, 0, bsize);
			continue;
		}
		if (bo == nullptr) {
			error = EIO;
			break;
		}
		error = vnode_pager_read_pbuf(bo, &m, 1, fileaddr, bsize,
		    kva + i * bsize, "vnsrd");
		if (error)
			break;
		VM_OBJECT_LOCK(object);
		vm_page_set_validclean(m, i * bsize, bsize);
		VM_OBJECT_UNLOCK(object);
	}
	sf_buf_free(sf);
	// Filling the page through the kernel mapping can set its modified bit, and a page just read
	// must not look dirty.
	pmap_clear_modify(m);
	return error ? PAGER_ERROR : PAGER_OK;
}

// Reads one page through VOP_READ, for file systems that offer no block map. The object is locked
// on entry and on return, except when released around the read.
extern "C" int vnode_pager_input_old(vm_object_t object, vm_page_t m)
{
	auto *vp = (struct vnode *)object->handle;
	vm_ooffset_t foff = IDX_TO_OFF(m->pindex);
	vm_ooffset_t vsize = object->un_pager.vnp.vnp_size;
	if (foff >= vsize)
		return PAGER_BAD;
	int size = PAGE_SIZE;
	if (foff + PAGE_SIZE > vsize)
		size = (int)(vsize - foff);
	VM_OBJECT_UNLOCK(object);
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	caddr_t kva = (caddr_t)sf_buf_kva(sf);
	struct iovec aiov = {kva, (size_t)size};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_offset = (off_t)foff;
	auio.uio_segflg = UIO_SYSSPACE;
	auio.uio_rw = UIO_READ;
	auio.uio_resid = size;
	auio.uio_td = curthread;
	int error = VOP_READ(vp, &auio, 0, curthread->td_ucred);
	if (!error) {
		// For page 1 of a 5000-byte file, 904 bytes are asked for and the remaining 3192 are
		// zeroed, so the whole page can be marked valid. A read that yields nothing is an error,
		// not a page of zeros.
		int count = size - auio.uio_resid;
		if (count == 0)
			error = EINVAL;
		else if (count != PAGE_SIZE)
			memset(kva + count, 0, PAGE_SIZE - count);
	}
	sf_buf_free(sf);
	VM_OBJECT_LOCK(object);
	pmap_clear_modify(m);
	m->dirty = 0;
	if (!error)
		m->valid = VM_PAGE_BITS_ALL;
	return error ? PAGER_ERROR : PAGER_OK;
}

// Frees pages [from, to) of m, skipping the requested one.
static void free_range(vm_object_t object, vm_page_t *m, int from, int to,
    int reqpage)
{
	VM_OBJECT_LOCK(object);
	for (int i = from; i < to; i++)
		if (i != reqpage)
			free_page(m[i]);
	VM_OBJECT_UNLOCK(object);
}

// Past the doomed check, the caller gets back only the requested page: the neighbours are freed on
// the way, or after a good read are queued and released. The object must be unlocked on entry.
extern "C" int vnode_pager_generic_getpages(struct vnode *vp, vm_page_t *m,
    int bytecount, int reqpage)
{
	vm_object_t object = vp->v_object;
	int count = bytecount / PAGE_SIZE;
	if (vp_doomed(vp))
		return PAGER_BAD;

	struct bufobj *bo = nullptr;
	if (VOP_BMAP(vp, 0, &bo, nullptr, nullptr, nullptr) != 0) {
		free_range(object, m, 0, count, reqpage);
		atomic_add_int(&cnt.v_vnodein, 1);
		atomic_add_int(&cnt.v_vnodepgsin, 1);
		VM_OBJECT_LOCK(object);
		int r = vnode_pager_input_old(object, m[reqpage]);
		VM_OBJECT_UNLOCK(object);
		return r;
	}
	int bsize = vp_iosize(vp);
	// A page made of two or more blocks may be spread over the disk, so one transfer cannot be
	// assumed to cover it. Mounts of type nfs_mount_type are exempt and take the clustered path.
	if (PAGE_SIZE / bsize >= 2 && (vp->v_mount == nullptr ||
	    vp->v_mount->mnt_vfc == nullptr ||
	    vp->v_mount->mnt_vfc->vfc_typenum != nfs_mount_type)) {
		free_range(object, m, 0, count, reqpage);
		atomic_add_int(&cnt.v_vnodein, 1);
		atomic_add_int(&cnt.v_vnodepgsin, 1);
		return vnode_pager_input_smlfs(object, m[reqpage]);
	}

	VM_OBJECT_LOCK(object);
	if (m[reqpage]->valid == VM_PAGE_BITS_ALL) {
		for (int i = 0; i < count; i++)
			if (i != reqpage)
				free_page(m[i]);
		VM_OBJECT_UNLOCK(object);
		return PAGER_OK;
	}
	// The page is read whole, so old partial valid bits are dropped; after a failed read nothing
	// in it counts as valid.
	m[reqpage]->valid = 0;
	VM_OBJECT_UNLOCK(object);

	// One pbuf maps at most MAXPHYS: keep a window around the request.
	const int maxpages = MAXPHYS / PAGE_SIZE;
	if (count > maxpages) {
		// The window is centred on the request, then pushed back inside the array. With 32 pages
		// to a window, 40 pages and request 36, lo goes from 20 to 8, and the request becomes
		// index 28.
		int lo = reqpage - maxpages / 2;
		if (lo < 0)
			lo = 0;
		if (lo + maxpages > count)
			lo = count - maxpages;
		free_range(object, m, 0, lo, reqpage);
		free_range(object, m, lo + maxpages, count, reqpage);
		m += lo;
		reqpage -= lo;
		count = maxpages;
	}

	// The run of pages contiguous on disk around the requested one.
	int64_t firstaddr = -1;
	// At the top of each pass `first` equals i, and all pages below it are freed. With 8 pages and
	// request 5, a run of 3 at page 0 is freed, a hole at 3 is freed, and a run of 10 at page 4
	// covers the request. That leaves 4 pages with the request at index 1.
	int first = 0;
	for (int i = 0; i < count; i++) {
		int runpg = 0, err = 0;
		vm_ooffset_t foff = IDX_TO_OFF(m[i]->pindex);
		firstaddr = vnode_pager_addr_err(vp, foff, &runpg, &err);
		if (firstaddr == -1) {
			if (i != reqpage) {
				free_range(object, m, i, i + 1, reqpage);
				first = i + 1;
				continue;
			}
			// The requested page: a block-map failure is an error, a
			// hole (or the file's end) reads as zeros.
			free_range(object, m, first, count, reqpage);
			VM_OBJECT_LOCK(object);
			if (err != 0) {
				VM_OBJECT_UNLOCK(object);
				printf("vnode_pager_getpages: I/O read error\n");
				return PAGER_ERROR;
			}
			pmap_zero_page(m[i]);
			m[i]->valid = VM_PAGE_BITS_ALL;
			m[i]->dirty = 0;
			pmap_clear_modify(m[i]);
			VM_OBJECT_UNLOCK(object);
			return PAGER_OK;
		}
		// Small blocks yield a run of 0. Without this floor, i += runpg - 1 would step back and
		// the loop would look at the same page forever.
		if (runpg < 1)
			runpg = 1;
		if (i + runpg > reqpage) {
			if (i + runpg < count) {
				free_range(object, m, i + runpg, count, reqpage);
				count = i + runpg;
			}
			first = i;
			break;
		}
		free_range(object, m, i, i + runpg, reqpage);
		i += runpg - 1;
		first = i + 1;
	}
	m += first;
	count -= first;
	reqpage -= first;

	vm_ooffset_t foff = IDX_TO_OFF(m[0]->pindex);
	vm_ooffset_t vsize = object->un_pager.vnp.vnp_size;
	int size = count * PAGE_SIZE;
	if (foff + (vm_ooffset_t)size > vsize)
		size = (int)(vsize - foff);
	// The transfer must be whole sectors, and the mask needs a power of two. Three pages at offset
	// 8192 in a 17000-byte file give 8808 bytes, rounded to 9216 for 512-byte sectors; the last
	// page is then zeroed from byte 1024. The clamp below keeps a large sector size from running
	// past the mapped pages.
	int secmask = (bo != nullptr && bo->bo_bsize > 0 ? bo->bo_bsize : DEV_BSIZE) - 1;
	size = (size + secmask) & ~secmask;
	if (size > count * PAGE_SIZE)
		size = count * PAGE_SIZE;

	atomic_add_int(&cnt.v_vnodein, 1);
	atomic_add_int(&cnt.v_vnodepgsin, count);
	int error = vnode_pager_read_pbuf(bo, m, count, firstaddr, size, nullptr,
	    "vnread");
	// The window's tail past the transfer reads as zeros.
	if (!error && size < count * PAGE_SIZE) {
		for (int i = size / PAGE_SIZE; i < count; i++) {
			int off = i == size / PAGE_SIZE ? (size & PAGE_MASK) : 0;
			pmap_zero_page_area(m[i], off, PAGE_SIZE - off);
		}
	}

	VM_OBJECT_LOCK(object);
	mtx_lock(&vm_page_queue_mtx);
	vm_ooffset_t tfoff = foff;
	for (int i = 0; i < count; i++, tfoff += PAGE_SIZE) {
		vm_page_t mt = m[i];
		if (!error) {
			if (tfoff + PAGE_SIZE <= vsize) {
				mt->valid = VM_PAGE_BITS_ALL;
				mt->dirty = 0;
				pmap_clear_modify(mt);
			} else {
				// Only the part inside the file is marked valid: 17000 - 16384 = 616 bytes in that
				// example.
				vm_page_set_validclean(mt, 0, (int)(vsize - tfoff));
			}
		}
		// The requested page is left as it is for the caller, who still owns it; only neighbours
		// are freed or woken.
		if (i == reqpage)
			continue;
		if (error) {
			// The queue lock is already held here, hence vm_page_free and not free_page, which
			// would take it again.
			vm_page_free(mt);
			continue;
		}
		if (mt->flags & PG_WANTED)
			vm_page_activate(mt);
		else
			vm_page_deactivate(mt);
		vm_page_wakeup(mt);
	}
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(object);
	if (error) {
		printf("vnode_pager_getpages: I/O read error\n");
		return PAGER_ERROR;
	}
	return PAGER_OK;
}

extern "C" int vnode_pager_generic_putpages(struct vnode *vp, vm_page_t *m,
    int bytecount, int flags, int *rtvals)
{
	// Shared by all calls, so the limit of one report a second spans all vnodes.
	static struct timeval lastfail;
	static int curfail;
	vm_object_t object = vp->v_object;
	int count = bytecount / PAGE_SIZE;

	for (int i = 0; i < count; i++)
		rtvals[i] = PAGER_AGAIN;
	if ((int64_t)m[0]->pindex < 0) {
		printf("vnode_pager_putpages: attempt to write meta-data!!! -- 0x%lx(%lx)\n",
		    (u_long)m[0]->pindex, (u_long)m[0]->dirty);
		rtvals[0] = PAGER_BAD;
		return PAGER_BAD;
	}

	int maxsize = count * PAGE_SIZE;
	int ncount = count;
	vm_ooffset_t poffset = IDX_TO_OFF(m[0]->pindex);
	VM_OBJECT_LOCK(object);
	vm_ooffset_t vsize = object->un_pager.vnp.vnp_size;
	if (poffset + (vm_ooffset_t)maxsize > vsize) {
		if (vsize > poffset) {
			// Three pages at offset 4096 in a 10000-byte file leave 5904 bytes and ncount 2. The
			// second page is marked clean from byte 1808 on, as nothing past the file's end can be
			// written, and the third page gets PAGER_BAD.
			maxsize = (int)(vsize - poffset);
			ncount = (maxsize + PAGE_MASK) / PAGE_SIZE;
			if (maxsize & PAGE_MASK) {
				mtx_lock(&vm_page_queue_mtx);
				int pgoff = maxsize & PAGE_MASK;
				vm_page_clear_dirty(m[ncount - 1], pgoff, PAGE_SIZE - pgoff);
				mtx_unlock(&vm_page_queue_mtx);
			}
		} else {
			maxsize = 0;
			ncount = 0;
		}
		for (int i = ncount; i < count; i++)
			rtvals[i] = PAGER_BAD;
	}
	VM_OBJECT_UNLOCK(object);

	int ioflags = IO_VMIO | (0x7f << 16);
	if (flags & (PAGER_PUT_SYNC | PAGER_PUT_INVAL))
		ioflags |= IO_SYNC;
	else if (!(flags & PAGER_CLUSTER_OK))
		ioflags |= IO_ASYNC;
	if (flags & PAGER_PUT_INVAL)
		ioflags |= IO_INVAL;

	// The null base goes with UIO_NOCOPY: the data already sits in the object's pages, so there is
	// no buffer to copy from.
	struct iovec aiov = {nullptr, (size_t)maxsize};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_offset = (off_t)poffset;
	auio.uio_segflg = UIO_NOCOPY;
	auio.uio_rw = UIO_WRITE;
	auio.uio_resid = maxsize;
	auio.uio_td = nullptr;
	int error = VOP_WRITE(vp, &auio, ioflags, curthread->td_ucred);
	atomic_add_int(&cnt.v_vnodeout, 1);
	atomic_add_int(&cnt.v_vnodepgsout, ncount);

	if (error) {
		if (ppsratecheck(&lastfail, &curfail, 1)) {
			printf("vnode_pager_putpages: I/O error %d\n", error);
			if (auio.uio_resid)
				printf("vnode_pager_putpages: residual I/O %d at %lu\n",
				    auio.uio_resid, (u_long)m[0]->pindex);
		}
	} else if (auio.uio_resid && ppsratecheck(&lastfail, &curfail, 1)) {
		printf("vnode_pager_putpages: residual I/O %d at %lu\n",
		    auio.uio_resid, (u_long)m[0]->pindex);
	}
	// Only pages wholly written count as clean; after an error none
	// does, so the rest stay dirty and are written again later.
	int written = error ? 0 : maxsize - auio.uio_resid;
	for (int i = 0; i < ncount; i++) {
		// The last page ends at maxsize, not at the page boundary. With 5904 bytes to write and
		// 1000 left over, written is 4904: the first page passes and the second, ending at 5904,
		// does not.
		int end = (i + 1) * PAGE_SIZE < maxsize ? (i + 1) * PAGE_SIZE : maxsize;
		rtvals[i] = end <= written ? PAGER_OK : PAGER_ERROR;
	}
	return rtvals[0];
}

// The caller holds first_object's lock and has it again on return, but it is dropped around vget,
// so anything read from the object before must be checked again. A vnode returned carries a
// reference and a shared lock that the caller must release.
extern "C" struct vnode *vnode_pager_lock(vm_object_t first_object)
{
	if (first_object == nullptr)
		return nullptr;
	vm_object_t object = first_object;
	while (object->type != OBJTYPE_VNODE) {
		vm_object_t backing = object->backing_object;
		if (backing == nullptr) {
			if (object != first_object)
				VM_OBJECT_UNLOCK(object);
			return nullptr;
		}
		// The backing object is locked before the current one is let go, so the chain cannot
		// change between the two steps. first_object stays locked throughout the walk.
		VM_OBJECT_LOCK(backing);
		if (object != first_object)
			VM_OBJECT_UNLOCK(object);
		object = backing;
	}
	while (!(object->flags & OBJ_DEAD)) {
		auto *vp = (struct vnode *)object->handle;
		// Taking the interlock before the object lock is released leaves no gap in which the vnode
		// could be recycled. LK_INTERLOCK hands it to vget, which releases it.
		mtx_lock(&vp->v_interlock);
		VM_OBJECT_UNLOCK(object);
		if (object != first_object)
			VM_OBJECT_UNLOCK(first_object);
		if (vget(vp, LK_CANRECURSE | LK_INTERLOCK | LK_RETRY | LK_SHARED,
			curthread) == 0) {
			VM_OBJECT_LOCK(first_object);
			return vp;
		}
		VM_OBJECT_LOCK(first_object);
		if (object != first_object)
			VM_OBJECT_LOCK(object);
		// While unlocked, the object may have lost its vnode through vnode_pager_dealloc, and its
		// handle would then be null; the type is tested before the loop uses the handle again.
		if (object->type != OBJTYPE_VNODE) {
			if (object != first_object)
				VM_OBJECT_UNLOCK(object);
			return nullptr;
		}
		printf("vnode_pager_lock: retrying\n");
	}
	if (object != first_object)
		VM_OBJECT_UNLOCK(object);
	return nullptr;
}
