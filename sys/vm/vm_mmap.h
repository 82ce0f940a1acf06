#pragma once
// The mapping engine and the argument arithmetic of the memory calls. The
// arithmetic is kept here, free of locks and maps, so that the calls and
// the host tests run the same code.

#include "sys/types.h"
#include "sys/errno.h"
#include "sys/mman.h"
#include "vm/vm.h"
#include "i386/include/pmap_consts.h"

struct vnode;
struct cdev;
struct thread;
struct vm_object;

// Handle types of vm_mmap.
#define MMAP_HANDLE_ANON 0
#define MMAP_HANDLE_VNODE 2
#define MMAP_HANDLE_DEVICE 3

__BEGIN_DECLS
extern int max_proc_mmap;

int vm_mmap(vm_map_t map, vm_offset_t *addr, vm_size_t size, vm_prot_t prot,
	    vm_prot_t maxprot, int flags, int handle_type, void *handle,
	    uint64_t foff);
int vm_mmap_pusage(vm_map_t map, vm_offset_t *addr, vm_size_t size,
		   vm_prot_t prot, vm_prot_t maxprot, int flags,
		   int handle_type, void *handle, uint64_t foff);
int vm_mmap_vnode(struct thread *td, vm_size_t objsize, vm_prot_t prot,
		  vm_prot_t *maxprotp, int *flagsp, struct vnode *vp,
		  uint64_t *foffp, struct vm_object **objp);
int vm_mmap_cdev(struct thread *td, vm_size_t objsize, vm_prot_t prot,
		 vm_prot_t *maxprotp, int *flagsp, struct cdev *cdev,
		 uint64_t *foffp, struct vm_object **objp);
__END_DECLS

namespace mmap_args {

constexpr vm_offset_t page_mask = PAGE_SIZE - 1;

// The first checks of mmap on its raw arguments: the flags it may fix up
// (a stack is anonymous at offset 0), the page offset of the file offset,
// the page-rounded size, and for a fixed mapping the page-aligned start
// inside [map_min, ceiling]. Returns 0 or EINVAL.
struct request {
	vm_offset_t addr;
	vm_size_t len;
	int prot;
	int flags;
	int fd;
	uint64_t pos;
	// Results.
	vm_offset_t pageoff;
	vm_size_t size;
};

inline int check(request &r, vm_offset_t map_min, vm_offset_t ceiling)
{
	if ((int32_t)r.len < 0)
		return EINVAL;
	if ((r.flags & MAP_ANON) && r.fd != -1)
		return EINVAL;
	if (r.flags & MAP_STACK) {
		if (r.fd != -1 ||
		    (r.prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE))
			return EINVAL;
		r.flags |= MAP_ANON;
		r.pos = 0;
	}
	r.pageoff = (vm_offset_t)(r.pos & page_mask);
	vm_size_t sz = r.len + r.pageoff;
	if (sz < r.len || sz + page_mask < sz)
		return EINVAL;   // the rounded size would wrap
	r.size = (sz + page_mask) & ~page_mask;
	if (r.flags & MAP_FIXED) {
		vm_offset_t a = r.addr - r.pageoff;
		if ((a & page_mask) != 0 || r.addr < r.pageoff || a < map_min)
			return EINVAL;
		if (a + r.size < a || a + r.size > ceiling)
			return EINVAL;
		r.addr = a;
	}
	return 0;
}

// A hint of 0, or one inside [rounded text start, rounded data start +
// data hard limit), moves to the end of that window so the break area
// stays free.
inline vm_offset_t hint(vm_offset_t addr, vm_offset_t text_start,
			vm_offset_t data_start, uint64_t data_max)
{
	vm_offset_t lo = (text_start + page_mask) & ~page_mask;
	uint64_t hi64 = (uint64_t)((data_start + page_mask) & ~page_mask) + data_max;
	vm_offset_t hi = hi64 > 0xffffffffull ? (vm_offset_t)0xfffff000u
					      : (vm_offset_t)hi64;
	if (addr == 0 || (addr >= lo && addr < hi))
		return (hi + page_mask) & ~page_mask;
	return addr;
}

// munmap, mprotect, minherit and msync: the address drops to its page and
// the length grows by the same amount, then rounds up. false on a wrap.
inline bool page_range(vm_offset_t addr, vm_size_t len, vm_offset_t *start,
		       vm_size_t *size)
{
	vm_offset_t off = addr & page_mask;
	vm_size_t sz = len + off;
	if (sz < len || sz + page_mask < sz)
		return false;
	sz = (sz + page_mask) & ~page_mask;
	vm_offset_t a = addr - off;
	if (a + sz < a)
		return false;
	*start = a;
	*size = sz;
	return true;
}

// mlock, munlock and madvise: the address rounded down, the end rounded
// up. false when the range or its rounded end wraps.
inline bool round_range(vm_offset_t addr, vm_size_t len, vm_offset_t *start,
			vm_offset_t *end)
{
	vm_offset_t e = addr + len;
	if (e < addr || e + page_mask < e)
		return false;
	*start = addr & ~page_mask;
	*end = (e + page_mask) & ~page_mask;
	return true;
}

// The old mmap's protection bits (index = old bits) and flags.
inline int old_prot(int oprot)
{
	static const int table[8] = {0, 4, 2, 6, 1, 5, 3, 7};
	return table[oprot & 7];
}

inline int old_flags(int oflags)
{
	int f = 0;
	if (oflags & 0x2)
		f |= MAP_ANON;
	if (oflags & 0x20)
		f |= MAP_PRIVATE;
	f |= (oflags & 0x10) ? MAP_SHARED : MAP_PRIVATE;
	if (oflags & 0x100)
		f |= MAP_FIXED;
	return f;
}

} // namespace mmap_args
