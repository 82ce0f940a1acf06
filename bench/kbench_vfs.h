#pragma once
// File-system helpers of the in-kernel benchmarks.

#include "sys/proc.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_object.h"

namespace kbench {

// Drops the file's buffers and pages, so the next read goes to the device;
// vinvalbuf's error.
inline int drop_cache(struct vnode *vp)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	int e = vinvalbuf(vp, V_SAVE, NOCRED, td, 0, 0);
	if (vp->v_object != nullptr) {
		VM_OBJECT_LOCK(vp->v_object);
		vm_object_page_remove(vp->v_object, 0, 0, 0);
		VM_OBJECT_UNLOCK(vp->v_object);
	}
	VOP_UNLOCK(vp, 0, td);
	return e;
}

} // namespace kbench
