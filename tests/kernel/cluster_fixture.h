#pragma once
// A file of the test file system whose blocks lie end to end on the RAM
// device (block n at device block n * BS / 512, the rest of the file
// contiguous), with a VM object so its buffers are VMIO: the fixture of
// the clustering cases and benchmark.

#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "bio_ramdev.h"

namespace biotest {

inline int cluster_nblk;  // blocks of the open ClusterFile

inline int contig_bmap(struct vop_bmap_args *a)
{
	if (a->a_bop != nullptr)
		*a->a_bop = &a->a_vp->v_bufobj;
	if (a->a_bnp != nullptr)
		*a->a_bnp = a->a_bn * (BS / DEV_BSIZE);
	if (a->a_runp != nullptr)
		*a->a_runp = a->a_bn < cluster_nblk - 1 ? (int)(cluster_nblk - 1 - a->a_bn) : 0;
	if (a->a_runb != nullptr)
		*a->a_runb = 0;
	return 0;
}

inline struct vop_vector contig_vnodeops = {
    .vop_default = &bio_vnodeops,
    .vop_bmap = contig_bmap,
};

struct ClusterFile : File {
	vm_object_t obj;
	explicit ClusterFile(int nblk)
	{
		cluster_nblk = nblk;
		obj = vm_object_allocate(OBJTYPE_DEFAULT, (vm_pindex_t)nblk * BS / PAGE_SIZE);
		vp->v_object = obj;
		vp->v_op = &contig_vnodeops;
	}
	~ClusterFile()
	{
		drop();
		vp->v_object = nullptr;
		vm_object_deallocate(obj);
	}
	// Forgets every buffer and page: the next reads go to the device.
	void drop()
	{
		vinvalbuf(vp, 0, NOCRED, curthread, 0, 0);
		VM_OBJECT_LOCK(obj);
		vm_object_page_remove(obj, 0, 0, 0);
		VM_OBJECT_UNLOCK(obj);
	}
	bool idle(int64_t lbn)
	{
		struct buf *b = incore(bo(), lbn);
		return b != nullptr && (b->b_flags & B_CACHE) && lockcount(&b->b_lock) == 0;
	}
};

} // namespace biotest
