// The memory system calls: mapping files, devices and anonymous memory,
// unmapping, protection, inheritance, advice, residency, wiring, write-back
// and the break; vm_mmap, the mapping engine other kernel code uses too;
// and the sysctl nodes that bound them.

#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mman.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/timetc.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/kushmem.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_mmap.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pageout.h"
#include "vm/vm_pager.h"

// Carries out the memory system calls on the calling process's map. Calls on a range first have
// their addresses rounded and checked, then pass them to a vm_map operation and turn its VMR
// result into an errno. Both mmap calls meet in kern_mmap, which works out the permissions an open
// file allows and calls vm_mmap; mmap_common behind it finds the object, places the mapping and
// sets its inheritance. The MAP_WIREFUTURE flag that mlockall leaves on the map is shared state:
// later mmap and obreak calls wire new memory because of it.
static_assert(MMAP_HANDLE_ANON == OBJTYPE_DEFAULT &&
	      MMAP_HANDLE_VNODE == OBJTYPE_VNODE &&
	      MMAP_HANDLE_DEVICE == OBJTYPE_DEVICE);
// User protection bits are masked with VM_PROT_ALL and cast straight to vm_prot_t, so the two sets
// of values must agree.
static_assert(PROT_READ == VM_PROT_READ && PROT_WRITE == VM_PROT_WRITE &&
	      PROT_EXEC == VM_PROT_EXECUTE);
// The range check in madvise uses MADV_PROTECT as its upper bound, which works only while it
// directly follows the last advice value.
static_assert(MADV_PROTECT == MADV_CORE + 1);

// Immutable, append-only and snapshot files refuse shared writable maps.
#define MMAP_NOWRITE_FLAGS 0x260006u

extern "C" {
// Zero turns the limit off. It is compared with the number of entries in the map, so anonymous
// mappings count as well as files.
int max_proc_mmap;
}

SYSCTL_INT(_vm, OID_AUTO, max_proc_mmap, CTLFLAG_RW, &max_proc_mmap, 0,
	   "Maximum number of memory-mapped files per process");

// 6800 is a hundred times the 68 bytes of a map entry. A kmem of 200 MB gives 209715200 / 6800 =
// 30840 entries.
static void vmmapentry_rsrc_init(void *dummy __unused)
{
	// One hundredth of the map entries that would fit in kmem.
	max_proc_mmap = (int)(vm_kmem_size / 6800);
}
SYSINIT(vmmersrc, SI_SUB_KVM_RSRC, SI_ORDER_FIRST, vmmapentry_rsrc_init, nullptr);

// The highest end address allowed to the process's ABI. It is read afresh on each call, since the
// max_user_mmap sysctl can change it.
static inline vm_offset_t abi_ceiling(struct proc *p)
{
	return p->p_sysent->sv_maxmapaddr;
}

static int map_result_errno(int rv)
{
	// VMR_INVALID_ARGUMENT and VMR_FAILURE both end up as EINVAL. Callers that need another errno
	// for a result, such as msync, do their own translation.
	switch (rv) {
	case VMR_SUCCESS:
		return 0;
	case VMR_INVALID_ADDRESS:
	case VMR_NO_SPACE:
		return ENOMEM;
	case VMR_PROTECTION_FAILURE:
		return EACCES;
	default:
		return EINVAL;
	}
}

// ---- The mapping engine ------------------------------------------------

extern "C" int vm_mmap_cdev(struct thread *td __unused, vm_size_t objsize,
			    vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
			    struct cdev *cdev, uint64_t *foffp,
			    struct vm_object **objp)
{
	// The reference keeps the driver's switch in place while its flags are read; null means that
	// the device has gone. Only the copied flags are used afterwards, so it is dropped at once.
	struct cdevsw *csw = dev_refthread(cdev);
	if (csw == nullptr)
		return ENXIO;
	u_int dflags = csw->d_flags;
	dev_relthread(cdev);
	// Such a driver wants plain anonymous memory. MAP_ANON, set through flagsp, makes mmap_common
	// drop the file offset and expect no object.
	if (dflags & D_MMAP_ANON) {
		*maxprotp = VM_PROT_ALL;
		*flagsp |= MAP_ANON;
		*objp = nullptr;
		return 0;
	}
	if ((*maxprotp & VM_PROT_WRITE) == 0 && (prot & VM_PROT_WRITE))
		return EACCES;
	if ((*flagsp & MAP_SHARED) == 0)
		return EINVAL;
	vm_object_t obj = vm_pager_allocate(OBJTYPE_DEVICE, cdev, objsize, prot, *foffp);
	if (obj == nullptr)
		return EINVAL;
	*flagsp |= MAP_SHARED;
	*objp = obj;
	return 0;
}

extern "C" int vm_mmap_vnode(struct thread *td, vm_size_t objsize,
			     vm_prot_t prot, vm_prot_t *maxprotp, int *flagsp,
			     struct vnode *vp, uint64_t *foffp,
			     struct vm_object **objp)
{
	// Remembers whether this call took Giant itself, so that the exits release it only then and a
	// caller who already held it keeps it.
	bool giant = VFS_NEEDSGIANT(vp->v_mount) && !mtx_owned(&Giant);
	if (giant)
		mtx_lock(&Giant);
	int error = vget(vp, LK_EXCLUSIVE, td);
	if (error != 0) {
		if (giant)
			mtx_unlock(&Giant);
		return error;
	}
	int type = OBJTYPE_VNODE;
	void *handle = vp;
	struct vattr va;
	vm_object_t obj;
	// A regular file can be mapped only through the object already attached to its vnode; without
	// one the call fails with EINVAL.
	if (vp->v_type == VREG) {
		obj = vp->v_object;
		if (obj == nullptr) {
			error = EINVAL;
			goto out;
		}
		if (obj->handle != vp && obj->handle != nullptr) {
			// A stacked file system: map the vnode below.
			auto *lower = (struct vnode *)obj->handle;
			// The upper vnode is released before vp is changed, because the exit at out puts only
			// the vnode that vp then names.
			vput(vp);
			vp = lower;
			error = vget(vp, LK_EXCLUSIVE, td);
			if (error != 0) {
				if (giant)
					mtx_unlock(&Giant);
				return error;
			}
			// The pager must be given the lower vnode too, not the one first passed in.
			handle = vp;
		}
	} else if (vp->v_type == VCHR) {
		struct cdevsw *csw = dev_refthread(vp->v_rdev);
		if (csw == nullptr) {
			error = ENXIO;
			goto out;
		}
		u_int dflags = csw->d_flags;
		dev_relthread(vp->v_rdev);
		if (dflags & D_MMAP_ANON) {
			*maxprotp = VM_PROT_ALL;
			*flagsp |= MAP_ANON;
			*objp = nullptr;
			// error is still 0 from vget, so this exit reports success with no object.
			goto out;
		}
		if ((*maxprotp & VM_PROT_WRITE) == 0 && (prot & VM_PROT_WRITE)) {
			error = EACCES;
			goto out;
		}
		if ((*flagsp & MAP_SHARED) == 0) {
			error = EINVAL;
			goto out;
		}
		*flagsp |= MAP_SHARED;
		handle = vp->v_rdev;
		type = OBJTYPE_DEVICE;
	} else {
		error = EINVAL;
		goto out;
	}
	error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	if (error != 0)
		goto out;
	// Private mappings pass, since their writes go to copies. A shared one that asks for write is
	// refused, and a read-only one loses write from maxprot, so that mprotect cannot add it later.
	if ((*flagsp & MAP_SHARED) && (va.va_flags & MMAP_NOWRITE_FLAGS)) {
		if (prot & VM_PROT_WRITE) {
			error = EPERM;
			goto out;
		}
		*maxprotp &= ~VM_PROT_WRITE;
	}
	if (vp->v_type == VREG) {
		// The object covers the file, not the caller's request: a file of 5000 bytes gives 8192. A
		// file with no links left also gets MAP_NOSYNC, which mmap_common turns into
		// MI_DISABLE_SYNCER.
		objsize = round_page((vm_size_t)va.va_size);
		if (va.va_nlink == 0)
			*flagsp |= MAP_NOSYNC;
	}
	obj = vm_pager_allocate(type, handle, objsize, prot, *foffp);
	if (obj == nullptr) {
		error = type == OBJTYPE_DEVICE ? EINVAL : ENOMEM;
		goto out;
	}
	*objp = obj;
	// Reached only on success, so a refused mapping does not touch the access time.
	vfs_mark_atime(vp, td);
out:
	vput(vp);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

// Works in a fixed order: limits, address, object, entry flags, placement, then inheritance and
// wiring. addr is a hint or a fixed address on entry and the chosen address on return. Until the
// map has accepted the object, each failure after its creation must drop the reference here.
// pusage skips the RLIMIT_VMEM test and the ABI ceiling.
static int mmap_common(vm_map_t map, vm_offset_t *addr, vm_size_t size,
		       vm_prot_t prot, vm_prot_t maxprot, int flags,
		       int handle_type, void *handle, uint64_t foff, bool pusage)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	vm_object_t object = nullptr;
	int docow = 0, rv, error;
	bool fitit;

	if (size == 0)
		return 0;
	if ((flags & (MAP_NOCORE | MAP_CORE)) == (MAP_NOCORE | MAP_CORE))
		return EINVAL;
	size = round_page(size);
	if (!pusage && p != nullptr) {
		PROC_LOCK(p);
		uint64_t vmem = (uint64_t)lim_cur(p, RLIMIT_VMEM);
		PROC_UNLOCK(p);
		// Adding in 64 bits keeps two large 32-bit sizes from wrapping below the limit. A
		// MAP_FIXED request is charged in full, as the range it replaces is not yet removed.
		if ((uint64_t)map->size + size > vmem)
			return ENOMEM;
	}
	if (foff & PAGE_MASK)
		return EINVAL;

	if ((flags & MAP_FIXED) == 0) {
		fitit = true;
		*addr = round_page(*addr);
	} else {
		if (*addr != trunc_page(*addr))
			return EINVAL;
		// The address must be used exactly as given, so whatever lies there is removed to make
		// room. An error further down does not bring the old mapping back.
		fitit = false;
		(void)vm_map_remove(map, *addr, *addr + size);
	}

	switch (handle_type) {
	case MMAP_HANDLE_ANON:
		if (handle != nullptr)
			return EINVAL;
		break;
	case MMAP_HANDLE_DEVICE:
		error = vm_mmap_cdev(td, size, prot, &maxprot, &flags,
				     (struct cdev *)handle, &foff, &object);
		if (error != 0)
			return error;
		break;
	case MMAP_HANDLE_VNODE:
		error = vm_mmap_vnode(td, size, prot, &maxprot, &flags,
				      (struct vnode *)handle, &foff, &object);
		if (error != 0)
			return error;
		break;
	default:
		return EINVAL;
	}

	if (flags & MAP_ANON) {
		// A device that maps as anonymous memory leaves no object.
		foff = 0;
	} else {
		docow |= MI_PREFAULT_PARTIAL;
	}
	// A private mapping of an object must not write through to it. Anonymous memory has no source
	// to protect and needs no such flag.
	if ((flags & (MAP_ANON | MAP_SHARED)) == 0)
		docow |= MI_COPY_ON_WRITE;
	if (flags & MAP_NOSYNC)
		docow |= MI_DISABLE_SYNCER;
	if (flags & MAP_NOCORE)
		docow |= MI_DISABLE_COREDUMP;
	if (flags & MAP_CORE)
		docow |= MI_ENABLE_COREDUMP;

	// Physically contiguous memory is for root, or for the kernel when there is no current thread;
	// it must be anonymous and no longer than vm_phys_contig_count pages.
	if (flags & MAP_PHYS_CONTIG) {
		error = td != nullptr ? suser(td) : 0;
		if (error == 0 && atop(size) > vm_phys_contig_count)
			error = ENOMEM;
		if (error == 0 && (flags & MAP_ANON) == 0)
			error = EINVAL;
		if (error != 0) {
			if (object != nullptr)
				vm_object_deallocate(object);
			return error;
		}
		docow |= MI_PHYS_CONTIG;
	}

	// A reservation only holds address space. With maxprot set to none as well, mprotect cannot
	// later make it accessible.
	if (flags & MAP_RESERVE) {
		if (prot != VM_PROT_NONE) {
			if (object != nullptr)
				vm_object_deallocate(object);
			return EINVAL;
		}
		docow |= MI_ACCOUNTED;
		maxprot = VM_PROT_NONE;
	} else {
		// Read implies execute on this machine.
		if (prot & VM_PROT_READ)
			prot |= VM_PROT_EXECUTE;
		// Widened in the same way, so that prot stays within maxprot.
		if (maxprot & VM_PROT_READ)
			maxprot |= VM_PROT_EXECUTE;
	}

	// The pmap may move a hint to a better start for this object and size. A MAP_FIXED address
	// skips this step.
	if (fitit)
		*addr = pmap_addr_hint(object, *addr, size);

	if (flags & MAP_STACK)
		rv = vm_map_stack(map, *addr, size, prot, maxprot,
				  docow | MI_STACK_GROWS_DOWN);
	else
		rv = vm_map_find(map, object, foff, addr, size, fitit, prot,
				 maxprot, docow);
	// The map did not take over the object, so its reference is still ours to drop.
	if (rv != VMR_SUCCESS) {
		if (object != nullptr)
			vm_object_deallocate(object);
		return map_result_errno(rv);
	}

	// Tested only after placement, because vm_map_find may have picked an address different from
	// the hint.
	if (!pusage && p != nullptr && *addr + size > abi_ceiling(p)) {
		// Placed beyond what the ABI lets a process reach.
		(void)vm_map_remove(map, *addr, *addr + size);
		kushmem_reattach(p);
		return ENOMEM;
	}
	// New entries default to VM_INHERIT_COPY, which would give a forked child its own copy instead
	// of the shared pages.
	if (flags & MAP_SHARED) {
		rv = vm_map_inherit(map, *addr, *addr + size, VM_INHERIT_SHARE);
		if (rv != VMR_SUCCESS) {
			(void)vm_map_remove(map, *addr, *addr + size);
			return map_result_errno(rv);
		}
	}
	// The wiring result is ignored: the mapping stands even if its pages could not be wired.
	if (map->flags & MAP_WIREFUTURE)
		(void)vm_map_wire(map, *addr, *addr + size,
				  VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES);
	return 0;
}

extern "C" int vm_mmap(vm_map_t map, vm_offset_t *addr, vm_size_t size,
		       vm_prot_t prot, vm_prot_t maxprot, int flags,
		       int handle_type, void *handle, uint64_t foff)
{
	return mmap_common(map, addr, size, prot, maxprot, flags, handle_type,
			   handle, foff, false);
}

// For callers whose mapping should not be held to the process's address-space limit or ABI
// ceiling; otherwise the same as vm_mmap.
extern "C" int vm_mmap_pusage(vm_map_t map, vm_offset_t *addr, vm_size_t size,
			      vm_prot_t prot, vm_prot_t maxprot, int flags,
			      int handle_type, void *handle, uint64_t foff)
{
	return mmap_common(map, addr, size, prot, maxprot, flags, handle_type,
			   handle, foff, true);
}

// ---- mmap and the old mmap ---------------------------------------------

namespace {

// Mirrors the argument words as the caller pushed them: pad fills the sixth word, and pos takes
// the last two, at byte 24. The 32 bytes match the count of 8 words in the system-call table.
struct mmap_sysargs {
	void *addr;
	size_t len;
	int prot;
	int flags;
	int fd;
	int pad;
	uint64_t pos;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct mmap_sysargs) == 32);

struct ommap_sysargs {
	void *addr;
	int len;
	int prot;
	int flags;
	int fd;
	int32_t pos;
};
static_assert(sizeof(struct ommap_sysargs) == 24);

int kern_mmap(struct thread *td, vm_offset_t uaddr, size_t len, int prot,
	      int flags, int fd, uint64_t pos)
{
	struct proc *p = td->td_proc;
	struct vmspace *vms = p->p_vmspace;
	// check works on r in place, which is why flags, pos and the address are read back from it
	// afterwards instead of from the parameters.
	mmap_args::request r = {uaddr, len, prot & VM_PROT_ALL, flags, fd, pos, 0, 0};

	int error = mmap_args::check(r, vm_map_min(&vms->map), abi_ceiling(p));
	if (error != 0)
		return error;
	flags = r.flags;
	pos = r.pos;
	vm_offset_t addr = r.addr;
	if ((flags & MAP_FIXED) == 0) {
		// The process lock covers the limit read. The hard limit is used here, not the current
		// one, as the soft limit may still be raised up to it.
		PROC_LOCK(p);
		uint64_t dmax = (uint64_t)lim_max(p, RLIMIT_DATA);
		PROC_UNLOCK(p);
		addr = mmap_args::hint(addr, vms->text_start, vms->data_start, dmax);
	}

	struct file *fp = nullptr;
	void *handle = nullptr;
	int handle_type = MMAP_HANDLE_ANON;
	vm_prot_t maxprot;
	if (flags & MAP_ANON) {
		maxprot = VM_PROT_ALL;
		pos = 0;
	} else {
		// The reference taken here is held until done, so each exit from now on has to go through
		// that label.
		error = fget(td, fd, &fp);
		if (error != 0)
			return error;
		if (fp->f_type != DTYPE_VNODE || fp->f_vnode == nullptr) {
			error = EINVAL;
			goto done;
		}
		struct vnode *vp = fp->f_vnode;
		if (fp->f_flag & FNOTRUNC_0100)
			flags |= MAP_NOSYNC;
		// maxprot collects what the open file could ever allow, not only what is asked for now,
		// since mprotect is later held to it.
		maxprot = VM_PROT_NONE;
		if (vp->v_mount == nullptr ||
		    (vp->v_mount->mnt_flag & MF_NOEXEC) == 0)
			maxprot |= VM_PROT_EXECUTE;
		if (fp->f_flag & FREAD)
			maxprot |= VM_PROT_READ;
		else if (r.prot & VM_PROT_READ) {
			error = EACCES;
			goto done;
		}
		// Shared writes reach the file and need it open for writing. Private ones do not, so write
		// is allowed even on a read-only descriptor; character devices are the exception and still
		// need FWRITE.
		if (flags & MAP_SHARED) {
			if (fp->f_flag & FWRITE)
				maxprot |= VM_PROT_WRITE;
			else if (r.prot & VM_PROT_WRITE) {
				error = EACCES;
				goto done;
			}
		} else if (vp->v_type != VCHR || (fp->f_flag & FWRITE)) {
			maxprot |= VM_PROT_WRITE;
		}
		handle = vp;
		handle_type = MMAP_HANDLE_VNODE;
		// mmap_common accepts page-aligned offsets only. With pos 0x1234 and pageoff 0x234, the
		// mapping starts at file offset 0x1000 and the caller gets the chosen address plus 0x234,
		// which is the byte asked for.
		pos -= r.pageoff;
	}

	// The allowance grows with the number of references to the address space: a limit of 1000 with
	// two references refuses at 2000 entries.
	if (max_proc_mmap != 0 &&
	    vms->map.nentries >= max_proc_mmap * vms->refs) {
		error = ENOMEM;
		goto done;
	}
	error = vm_mmap(&vms->map, &addr, r.size, (vm_prot_t)r.prot, maxprot,
			flags, handle_type, handle, pos);
	if (error == 0)
		td->td_retval[0] = (register_t)(addr + r.pageoff);
done:
	if (fp != nullptr)
		fdrop(fp, td);
	return error;
}

} // namespace

extern "C" int mmap(struct thread *td, void *v)
{
	auto uap = static_cast<struct mmap_sysargs *>(v);
	return kern_mmap(td, (vm_offset_t)uap->addr, uap->len, uap->prot,
			 uap->flags, uap->fd, uap->pos);
}

extern "C" int ommap(struct thread *td, void *v)
{
	auto uap = static_cast<struct ommap_sysargs *>(v);
	// The old offset is a signed 32-bit value and is sign-extended: -4096 becomes
	// 0xfffffffffffff000. Protection and flags are translated first, so kern_mmap sees current
	// values only.
	return kern_mmap(td, (vm_offset_t)uap->addr, (size_t)uap->len,
			 mmap_args::old_prot(uap->prot),
			 mmap_args::old_flags(uap->flags), uap->fd,
			 (uint64_t)(int64_t)uap->pos);
}

// ---- Ranges: unmap, protection, inheritance, write-back, advice ------------

namespace {
// Shared by the calls that take a range. munmap, mlock and munlock are entered in the table with
// two words, so arg must not be read there.
struct range_args {
	void *addr;
	size_t len;
	int arg;
};
} // namespace

extern "C" int munmap(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	struct proc *p = td->td_proc;
	vm_map_t map = &p->p_vmspace->map;
	vm_offset_t addr;
	vm_size_t size;

	if (uap->len == 0 ||
	    !mmap_args::page_range((vm_offset_t)uap->addr, uap->len, &addr, &size))
		return EINVAL;
	if (addr < vm_map_min(map) || addr + size > abi_ceiling(p))
		return EINVAL;
	// One exclusive lock spans the check and the delete; otherwise another thread could open a
	// hole between them.
	vm_map_lock(map);
	// The whole range must be mapped: a hole refuses it all.
	if (!vm_map_check_protection(map, addr, addr + size, VM_PROT_NONE)) {
		vm_map_unlock(map);
		return EINVAL;
	}
	(void)vm_map_delete(map, addr, addr + size);
	vm_map_unlock(map);
	return 0;
}

extern "C" int mprotect(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	vm_offset_t addr;
	vm_size_t size;
	vm_prot_t prot = (vm_prot_t)(uap->arg & VM_PROT_ALL);

	if (!mmap_args::page_range((vm_offset_t)uap->addr, uap->len, &addr, &size))
		return EINVAL;
	if (prot & VM_PROT_READ)
		prot |= VM_PROT_EXECUTE;
	// The last argument, 0, changes the current protection and not the maximum. Asking for more
	// than the maximum comes back as EACCES.
	switch (vm_map_protect(&td->td_proc->p_vmspace->map, addr, addr + size,
			       prot, 0)) {
	case VMR_SUCCESS:
		return 0;
	case VMR_PROTECTION_FAILURE:
		return EACCES;
	default:
		return EINVAL;
	}
}

extern "C" int minherit(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	vm_offset_t addr;
	vm_size_t size;

	if (!mmap_args::page_range((vm_offset_t)uap->addr, uap->len, &addr, &size))
		return EINVAL;
	// The value is narrowed to one byte below. Without this test, 256 would turn into 0, which is
	// VM_INHERIT_SHARE.
	if (uap->arg < 0 || uap->arg > 255)
		return EINVAL;
	switch (vm_map_inherit(&td->td_proc->p_vmspace->map, addr, addr + size,
			       (vm_inherit_t)uap->arg)) {
	case VMR_SUCCESS:
		return 0;
	case VMR_PROTECTION_FAILURE:
		return EACCES;
	default:
		return EINVAL;
	}
}

extern "C" int msync(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	vm_offset_t addr;
	vm_size_t size;
	int flags = uap->arg;

	if (!mmap_args::page_range((vm_offset_t)uap->addr, uap->len, &addr, &size))
		return EINVAL;
	if ((flags & (MS_ASYNC | MS_INVALIDATE)) == (MS_ASYNC | MS_INVALIDATE))
		return EINVAL;
	// Write-back is synchronous unless MS_ASYNC is given, so flags of 0 waits. An invalid-argument
	// result means EBUSY here, unlike in map_result_errno.
	switch (vm_map_sync(&td->td_proc->p_vmspace->map, addr, addr + size,
			    (flags & MS_ASYNC) == 0, (flags & MS_INVALIDATE) != 0)) {
	case VMR_SUCCESS:
		return 0;
	case VMR_INVALID_ARGUMENT:
		return EBUSY;
	default:
		return EINVAL;
	}
}

extern "C" int madvise(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	struct proc *p = td->td_proc;
	vm_map_t map = &p->p_vmspace->map;
	vm_offset_t start, end;

	// This advice concerns the whole process, so it is handled before the address and length are
	// looked at.
	if (uap->arg == MADV_PROTECT) {
		int error = suser(td);
		if (error != 0)
			return error;
		PROC_LOCK(p);
		p->p_flag |= P_PROTECTED;
		PROC_UNLOCK(p);
		return 0;
	}
	if (uap->arg < 0 || uap->arg > MADV_PROTECT)
		return EINVAL;
	vm_offset_t a = (vm_offset_t)uap->addr;
	// The middle test catches a length that wraps past the top of the address space, which would
	// otherwise slip under the ceiling.
	if (a < vm_map_min(map) || a + uap->len < a ||
	    a + uap->len > abi_ceiling(p))
		return EINVAL;
	if (!mmap_args::round_range(a, uap->len, &start, &end))
		return EINVAL;
	if (vm_map_madvise(map, start, end, uap->arg) != VMR_SUCCESS)
		return EINVAL;
	return 0;
}

// ---- Residency ------------------------------------------------------------

namespace {
struct mincore_args {
	void *addr;
	size_t len;
	char *vec;
};

// The caller holds the map lock and passes an entry with an object. This process's own translation
// answers first; failing that, the entry's object is searched, without following backing objects,
// and the result uses the OTHER bits.
int page_residency(vm_map_t map, vm_map_entry_t e, vm_offset_t addr)
{
	int info = pmap_mincore(vm_map_pmap(map), addr);
	if (info != 0)
		return info;
	vm_object_t obj = e->object.vm_object;
	// With an entry offset of 0x2000 and an address 0x3000 past its start, the sum 0x5000 gives
	// page index 5.
	vm_pindex_t pindex = (vm_pindex_t)((e->offset + (addr - e->start)) >> PAGE_SHIFT);
	VM_OBJECT_LOCK(obj);
	vm_page_t m = vm_page_lookup(obj, pindex);
	if (m != nullptr && m->valid != 0) {
		info = MINCORE_INCORE;
		mtx_lock(&vm_page_queue_mtx);
		if (m->dirty || pmap_is_modified(m))
			info |= MINCORE_MODIFIED_OTHER;
		// pmap_ts_referenced clears the hardware reference bits as it reads them, so the finding
		// is saved in PG_REFERENCED for the page daemon.
		if ((m->flags & PG_REFERENCED) || pmap_ts_referenced(m)) {
			vm_page_flag_set(m, PG_REFERENCED);
			info |= MINCORE_REFERENCED_OTHER;
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	VM_OBJECT_UNLOCK(obj);
	return info;
}
} // namespace

extern "C" int mincore(struct thread *td, void *v)
{
	auto uap = static_cast<struct mincore_args *>(v);
	struct proc *p = td->td_proc;
	vm_map_t map = &p->p_vmspace->map;
	vm_offset_t first = trunc_page((vm_offset_t)uap->addr);
	vm_size_t rlen = round_page(uap->len);
	// Rounding up can wrap: a length of 0xfffff001 becomes 0.
	if (rlen < uap->len)
		return EINVAL;
	vm_offset_t end = first + rlen;
	if (end < first || end > abi_ceiling(p))
		return EINVAL;
	char *vec = uap->vec;
	long last = -1;   // the last byte stored
	vm_offset_t addr = first;

restart:
	vm_map_lock_read(map);
	// Each exclusive lock changes the version. While it stays the same, entry is still valid after
	// the lock has been dropped and retaken.
	u_int version = map->version;
	vm_map_entry_t entry;
	// On a miss the lookup gives the entry before addr, so the walk starts at the one after it.
	if (!vm_map_lookup_entry(map, addr, &entry))
		entry = entry->next;
	for (; entry != &map->header && entry->start < end; entry = entry->next) {
		if ((entry->entry_flags & EF_SUBMAP) ||
		    entry->object.vm_object == nullptr)
			continue;
		if (addr < entry->start)
			addr = entry->start;
		vm_offset_t cend = entry->end < end ? entry->end : end;
		for (; addr < cend; addr += PAGE_SIZE) {
			int info = page_residency(map, entry, addr);
			// Storing to user memory can fault, and the fault needs this map's lock, so the lock
			// is dropped first. The EFAULT returns therefore have nothing to unlock.
			vm_map_unlock_read(map);
			long idx = (long)atop(addr - first);
			// Pages in holes are skipped by the walk and filled in here as zeros. If the last byte
			// stored was 0 and the next page found is 3, bytes 1 and 2 are written first.
			while (last + 1 < idx) {
				if (subyte(vec + ++last, 0) != 0)
					return EFAULT;
			}
			if (subyte(vec + idx, info) != 0)
				return EFAULT;
			last = idx;
			vm_map_lock_read(map);
			// The map changed while unlocked, so entry may be gone. This page is already reported,
			// and the search resumes at the next one.
			if (map->version != version) {
				vm_map_unlock_read(map);
				addr += PAGE_SIZE;
				goto restart;
			}
		}
	}
	vm_map_unlock_read(map);
	long npages = (long)atop(rlen);
	while (last + 1 < npages) {
		if (subyte(vec + ++last, 0) != 0)
			return EFAULT;
	}
	return 0;
}

// ---- Wiring ----------------------------------------------------------------

// The system's wired-page ceiling, set when the page daemon starts.
static inline u_int max_wired(void)
{
	// Before the ceiling is set this yields 0, so mlock refuses any request of at least one page.
	return vm_page_max_wired > 0 ? (u_int)vm_page_max_wired : 0;
}

extern "C" int mlock(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	struct proc *p = td->td_proc;
	vm_offset_t start, end;

	int error = suser(td);
	if (error != 0)
		return error;
	if (!mmap_args::round_range((vm_offset_t)uap->addr, uap->len, &start, &end))
		return EINVAL;
	u_int npages = (u_int)atop(end - start);
	if (npages > max_wired())
		return ENOMEM;
	vm_map_t map = &p->p_vmspace->map;
	PROC_LOCK(p);
	rlim_t lim = lim_cur(p, RLIMIT_MEMLOCK);
	// The request is added to what the process has wired already: 10 pages plus 6 make 65536
	// bytes, which passes a limit of 65536. Limits of 4 GB or more are not enforced.
	uint64_t want = ((uint64_t)npages + (uint64_t)pmap_wired_count(vm_map_pmap(map))) *
			PAGE_SIZE;
	PROC_UNLOCK(p);
	if (lim < (rlim_t)0x100000000LL && want > (uint64_t)lim)
		return ENOMEM;
	// A request too big by itself gets ENOMEM above; one that fails only because of what is wired
	// at present gets EAGAIN, as it may succeed later.
	if ((uint64_t)npages + cnt.v_wire_count > max_wired())
		return EAGAIN;
	if (vm_map_wire(map, start, end, VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES) !=
	    VMR_SUCCESS)
		return ENOMEM;
	return 0;
}

extern "C" int munlock(struct thread *td, void *v)
{
	auto uap = static_cast<struct range_args *>(v);
	vm_offset_t start, end;

	int error = suser(td);
	if (error != 0)
		return error;
	if (!mmap_args::round_range((vm_offset_t)uap->addr, uap->len, &start, &end))
		return EINVAL;
	if (vm_map_unwire(&td->td_proc->p_vmspace->map, start, end,
			  VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES) != VMR_SUCCESS)
		return ENOMEM;
	return 0;
}

extern "C" int mlockall(struct thread *td, void *v)
{
	int how = *static_cast<int *>(v);
	vm_map_t map = &td->td_proc->p_vmspace->map;

	if (how == 0 || (how & ~(MCL_CURRENT | MCL_FUTURE)) != 0)
		return EINVAL;
	int error = suser(td);
	if (error != 0)
		return error;
	// The flag is set before current memory is wired, so a mapping made in between is not missed.
	// It stays set even if the wiring below fails.
	if (how & MCL_FUTURE) {
		vm_map_lock(map);
		map->flags |= MAP_WIREFUTURE;
		vm_map_unlock(map);
	}
	if (how & MCL_CURRENT) {
		// The range is the whole address space, which normally has gaps, so holes are accepted
		// here, unlike in mlock.
		if (vm_map_wire(map, vm_map_min(map), vm_map_max(map),
				VM_MAP_WIRE_USER | VM_MAP_WIRE_HOLESOK) != VMR_SUCCESS)
			return EAGAIN;
	}
	return 0;
}

extern "C" int munlockall(struct thread *td, void *v __unused)
{
	vm_map_t map = &td->td_proc->p_vmspace->map;

	int error = suser(td);
	if (error != 0)
		return error;
	vm_map_lock(map);
	// Cleared before unwiring, so that mappings made meanwhile are no longer wired.
	map->flags &= ~MAP_WIREFUTURE;
	vm_map_unlock(map);
	(void)vm_map_unwire(map, vm_map_min(map), vm_map_max(map),
			    VM_MAP_WIRE_USER | VM_MAP_WIRE_HOLESOK);
	return 0;
}

// ---- The break ------------------------------------------------------------

namespace {
// One notice per 300 seconds for each of the two break messages.
struct notice_timer {
	// Tells a first notice from one sent at uptime 0. With last alone, messages in the first 300
	// seconds after boot would be held back.
	bool sent;
	int32_t last;
	bool due()
	{
		int32_t now = time_uptime;
		// After a notice at 1000 seconds, 1299 is still silent and 1300 may log again.
		if (sent && now - last <= 299)
			return false;
		sent = true;
		last = now;
		return true;
	}
};
// Shared by all processes, so one noisy process uses up the interval for the others. With two
// timers, neither message silences the other.
notice_timer datalimit_notice, dataalarm_notice;
} // namespace

extern "C" int obreak(struct thread *td, void *v)
{
	vm_offset_t nsize = *static_cast<vm_offset_t *>(v);
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	vm_map_t map = &vm->map;

	PROC_LOCK(p);
	uint64_t datalim = (uint64_t)lim_cur(p, RLIMIT_DATA);
	uint64_t vmemlim = (uint64_t)lim_cur(p, RLIMIT_VMEM);
	PROC_UNLOCK(p);

	vm_offset_t nw = round_page(nsize);
	if (nw < nsize)
		return ENOMEM;   // rounds past the top of the address space
	vm_map_lock(map);
	// vm->data counts pages, so the present break is rebuilt from the rounded data start plus that
	// many pages.
	vm_offset_t base = round_page(vm->data_start);
	vm_offset_t old = base + (vm_offset_t)vm->data * PAGE_SIZE;

	if (nw > base) {
		uint64_t used = nw - base;
		if (used > datalim) {
			// Only growth is logged, but a break over the limit is refused even when it shrinks
			// the data. due() comes last because a true result starts a new interval.
			if (nw > old && datalimit_notice.due())
				kern_log(LOG_NOTICE,
				    "Process (%d,%s) attempted to exceed RLIMIT_DATA: "
				    "attempted %ju KB Max %jd KB\n",
				    p->p_pid, p->p_comm, (uintmax_t)(used / 1024),
				    (intmax_t)(datalim / 1024));
			vm_map_unlock(map);
			return ENOMEM;
		}
		if (nw > vm_map_max(map)) {
			vm_map_unlock(map);
			return ENOMEM;
		}
	} else if (nw < base) {
		vm_map_unlock(map);
		return EINVAL;
	}

	if (nw > old) {
		uint64_t used = nw - base;
		// The notice starts above seven eighths of the limit: 448 MB of 512 MB. Subtracting an
		// eighth avoids a multiplication that could overflow with an unlimited value.
		if (used > datalim - datalim / 8 && dataalarm_notice.due())
			kern_log(LOG_NOTICE,
			    "Process (%d,%s) has exceeded 85%% of RLIMIT_DATA: "
			    "used %ju KB Max %jd KB\n",
			    p->p_pid, p->p_comm, (uintmax_t)(used / 1024),
			    (intmax_t)(datalim / 1024));
		if ((uint64_t)map->size + (nw - old) > vmemlim) {
			vm_map_unlock(map);
			return ENOMEM;
		}
		// Fails if something is already mapped between the old break and the new one, and the
		// break then stays where it was.
		if (vm_map_insert(map, nullptr, 0, old, nw, VM_PROT_ALL,
				  VM_PROT_ALL, 0) != VMR_SUCCESS) {
			vm_map_unlock(map);
			return ENOMEM;
		}
		vm->data += (int32_t)atop(nw - old);
		if (map->flags & MAP_WIREFUTURE) {
			if (bootverbose)
				printf("obreak: MAP_WIREFUTURE set\n");
			// vm_map_wire takes the map lock itself, so it must be released first.
			vm_map_unlock(map);
			(void)vm_map_wire(map, old, nw,
					  VM_MAP_WIRE_USER | VM_MAP_WIRE_NOHOLES);
			return 0;
		}
	} else if (nw < old) {
		(void)vm_map_delete(map, nw, old);
		// Kept in step with the map, since the next call derives the old break from it.
		vm->data -= (int32_t)atop(old - nw);
	}
	vm_map_unlock(map);
	return 0;
}

// ---- The small calls -------------------------------------------------------

extern "C" int ogetpagesize(struct thread *td, void *v __unused)
{
	td->td_retval[0] = PAGE_SIZE;
	return 0;
}

extern "C" int sbrk(struct thread *td __unused, void *v __unused)
{
	return EOPNOTSUPP;
}

extern "C" int sstk(struct thread *td __unused, void *v __unused)
{
	return EOPNOTSUPP;
}

extern "C" int ovadvise(struct thread *td __unused, void *v __unused)
{
	return EINVAL;
}

// ---- sysctl nodes ---------------------------------------------------------

static int sysctl_max_user_mmap(SYSCTL_HANDLER_ARGS)
{
	// The ceiling belongs to the ABI, so a write changes it for each process that shares this
	// sysentvec.
	struct sysentvec *sv = req->td->td_proc->p_sysent;
	u_long val = sv->sv_maxmapaddr;
	int error = SYSCTL_OUT(req, &val, sizeof(val));
	// Without a new value this is a plain read and ends here.
	if (error != 0 || req->newptr == nullptr)
		return error;
	error = SYSCTL_IN(req, &val, sizeof(val));
	if (error != 0)
		return error;
	sv->sv_maxmapaddr = (vm_offset_t)val;
	return 0;
}
SYSCTL_PROC(_vm, OID_AUTO, max_user_mmap, CTLTYPE_ULONG | CTLFLAG_RW, nullptr, 0,
	    sysctl_max_user_mmap, "LU", "Highest address a user mapping may reach");

// Physical addresses of the caller's pages, one word per page from the
// given address on. Root only, at most VTOP_MAX_WORDS words, and the whole
// range translated is checked, not only the buffer's length of it.
#define VTOP_MAX_WORDS 1024

static int sysctl_vtop(SYSCTL_HANDLER_ARGS)
{
	struct thread *td = req->td;
	vm_offset_t va;

	// The address arrives as the new value and the results leave as the old one, so both buffers
	// are required.
	if (req->newptr == nullptr || req->newlen < sizeof(va) ||
	    req->oldptr == nullptr || req->oldlen < sizeof(u_int))
		return EINVAL;
	int error = suser(td);
	if (error != 0)
		return error;
	error = SYSCTL_IN(req, &va, sizeof(va));
	if (error != 0)
		return error;
	size_t words = req->oldlen / sizeof(u_int);
	if (words > VTOP_MAX_WORDS)
		return EINVAL;
	// Exactly the pages translated: from va's page on, one per word.
	vm_offset_t first = trunc_page(va);
	// Three words cover 12288 bytes. The cap on words keeps this product at 4 MB or less.
	vm_size_t span = (vm_size_t)words * PAGE_SIZE;
	if (first + span < first || !useracc((void *)first, span, VM_PROT_READ))
		return EINVAL;
	auto *out = (u_int *)malloc(words * sizeof(u_int), M_SYSCTL, M_WAITOK | M_ZERO);
	if (out == nullptr)
		return ENOMEM;
	pmap_t pmap = vm_map_pmap(&td->td_proc->p_vmspace->map);
	for (size_t i = 0; i < words; i++) {
		// Stops at the first page without a translation; the remaining words stay 0 from M_ZERO
		// and are still copied out.
		vm_paddr_t pa = pmap_extract(pmap, va + i * PAGE_SIZE);
		if (pa == 0)
			break;
		// Puts the offset within the page back on the frame: a frame at 0x1234000 with va ending
		// in 0x010 gives 0x1234010.
		out[i] = (u_int)(trunc_page(pa) | (va & PAGE_MASK));
	}
	error = SYSCTL_OUT(req, out, words * sizeof(u_int));
	free(out, M_SYSCTL);
	return error;
}
SYSCTL_PROC(_vm, OID_AUTO, vtop, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_vtop, "IU", "Physical addresses of the caller's pages");

// ---- The system-call table -------------------------------------------------

static void vm_mmap_sysent(void *dummy __unused)
{
	// The first field is the number of 4-byte argument words, combined with flags. It must match
	// the argument structs above: 8 for mmap's 32 bytes, 6 for ommap's 24.
	sysent[SYS_obreak] = {1, obreak, 0, 0, 0, 0};
	sysent[SYS_ogetpagesize] = {SYF_MPSAFE | 0, ogetpagesize, 0, 0, 0, 0};
	sysent[SYS_msync] = {3, msync, 0, 0, 0, 0};
	sysent[SYS_omsync] = {3, msync, 0, 0, 0, 0};
	sysent[SYS_sbrk] = {SYF_MPSAFE | 1, sbrk, 0, 0, 0, 0};
	sysent[SYS_sstk] = {SYF_MPSAFE | 1, sstk, 0, 0, 0, 0};
	sysent[SYS_ommap] = {6, ommap, 0, 0, 0, 0};
	sysent[SYS_ovadvise] = {SYF_MPSAFE | 1, ovadvise, 0, 0, 0, 0};
	sysent[SYS_munmap] = {2, munmap, 0, 0, 0, 0};
	sysent[SYS_mprotect] = {3, mprotect, 0, 0, 0, 0};
	sysent[SYS_madvise] = {3, madvise, 0, 0, 0, 0};
	sysent[SYS_mincore] = {3, mincore, 0, 0, 0, 0};
	sysent[SYS_mmap] = {8, mmap, 0, 0, 0, 0};
	sysent[SYS_mlock] = {2, mlock, 0, 0, 0, 0};
	sysent[SYS_munlock] = {2, munlock, 0, 0, 0, 0};
	sysent[SYS_minherit] = {3, minherit, 0, 0, 0, 0};
	sysent[SYS_mlockall] = {1, mlockall, 0, 0, 0, 0};
	sysent[SYS_munlockall] = {0, munlockall, 0, 0, 0, 0};
}
SYSINIT(vm_mmap_sysent, SI_SUB_INTRINSIC, SI_ORDER_ANY, vm_mmap_sysent, nullptr);
