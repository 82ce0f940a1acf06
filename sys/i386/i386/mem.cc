// The machine side of the memory nodes (reads and writes through a
// one-page window, mappings, the memory-range commands), and moving data
// between a uio and physical pages through temporary send-file mappings,
// for code that holds pages but no mapping of them.

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/vm.h"
#include "vm/vm_page.h"
#include "i386/include/pmap.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/cpufunc.h"
#include "i386/include/memdev.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/sx.h"
#include "vm/vm_extern.h"

extern "C" caddr_t ptvmmap;

// Serialises every use of the ptvmmap window.
static struct sx memsxlock;

static void memdev_init(void *)
{
	sx_init(&memsxlock, "/dev/mem lock");
}
SYSINIT(memdev, SI_SUB_LOCK, SI_ORDER_ANY, memdev_init, nullptr);

extern "C" int memrw(struct cdev *dev, struct uio *uio, int)
{
	int error = 0;
	int minor = dev2unit(dev);

	if (minor != CDEV_MINOR_MEM && minor != CDEV_MINOR_KMEM)
		return EIO;
	if (minor == CDEV_MINOR_KMEM && uio->uio_resid > 0) {
		if (uio->uio_offset < (off_t)VM_MAXUSER_ADDRESS)
			return EFAULT;
		if (!kernacc((void *)(vm_offset_t)uio->uio_offset, (u_int)uio->uio_resid,
			uio->uio_rw == UIO_READ ? VM_PROT_READ : VM_PROT_WRITE))
			return EFAULT;
	}
	while (uio->uio_resid > 0 && error == 0) {
		struct iovec *iov = uio->uio_iov;
		if (iov->iov_len == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			if (uio->uio_iovcnt < 0)
				panic("memrw");
			continue;
		}
		vm_paddr_t pa;
		if (minor == CDEV_MINOR_MEM) {
			pa = (vm_paddr_t)uio->uio_offset & ~(vm_paddr_t)PAGE_MASK;
		} else {
			pa = pmap_extract(kernel_pmap, (vm_offset_t)uio->uio_offset);
			if (pa == 0)
				return EFAULT;
			pa &= ~(vm_paddr_t)PAGE_MASK;
		}
		u_int o = (u_int)uio->uio_offset & PAGE_MASK;
		u_int c = PAGE_SIZE - o;
		if (c > iov->iov_len)
			c = (u_int)iov->iov_len;
		sx_xlock(&memsxlock);
		pmap_kenter((vm_offset_t)ptvmmap, pa);
		invlpg((u_int)ptvmmap);
		error = uiomove(ptvmmap + o, (int)c, uio);
		pmap_qremove((vm_offset_t)ptvmmap, 1);
		sx_xunlock(&memsxlock);
	}
	return error;
}

// Whether the current page tables map the address (4 MB entries too).
static bool kva_mapped(vm_offset_t va)
{
	pd_entry_t pde = pdir_pde(PTD_base, va);
	if ((pde & PG_V) == 0)
		return false;
	return (pde & PG_PS) != 0 || (*vtopte(va) & PG_V) != 0;
}

// "mem" maps the offset as a physical address; "kmem" maps the page
// behind a kernel address. An unmapped kernel address is refused rather
// than handed out as physical page 0.
extern "C" int memmmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int)
{
	if (dev2unit(dev) == CDEV_MINOR_MEM) {
		*paddr = offset;
	} else if (dev2unit(dev) == CDEV_MINOR_KMEM) {
		if (!kva_mapped(offset))
			return -1;
		*paddr = pmap_kextract(offset);
	}
	return 0;
}

// No memory-range driver runs on this machine: both range commands are
// unsupported.
extern "C" int memioctl(struct cdev *, u_long cmd, caddr_t, int, struct thread *)
{
	switch (cmd) {
	case MEMRANGE_GET:
	case MEMRANGE_SET:
		return EOPNOTSUPP;
	default:
		return ENOTTY;
	}
}

// Memory-range set-up: nothing to set up without a range driver.
extern "C" void dev_mem_md_init(void)
{
}

extern "C" int uiomove_fromphys(struct vm_page **ma, vm_offset_t offset, int n,
				struct uio *uio)
{
	struct thread *td = curthread;
	int save = td->td_pflags & TDP_DEADLKTREAT;
	int error = 0;

	td->td_pflags |= TDP_DEADLKTREAT;
	while (n > 0 && uio->uio_resid) {
		struct iovec *iov = uio->uio_iov;
		u_int cnt = (u_int)iov->iov_len;
		if (cnt == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		if (cnt > (u_int)n)
			cnt = (u_int)n;
		vm_offset_t page_offset = offset & PAGE_MASK;
		if (cnt > PAGE_SIZE - page_offset)
			cnt = PAGE_SIZE - page_offset;
		// One processor: the mapping cannot be used elsewhere meanwhile.
		struct sf_buf *sf = sf_buf_alloc(ma[offset >> PAGE_SHIFT], 0);
		char *cp = (char *)sf_buf_kva(sf) + page_offset;
		switch (uio->uio_segflg) {
		case UIO_USERSPACE:
			if (ticks - PCPU_GET(switchticks) >= hogticks)
				uio_yield();
			if (uio->uio_rw == UIO_READ)
				error = copyout(cp, iov->iov_base, cnt);
			else
				error = copyin(iov->iov_base, cp, cnt);
			break;
		case UIO_SYSSPACE:
			if (uio->uio_rw == UIO_READ)
				bcopy(cp, iov->iov_base, cnt);
			else
				bcopy(iov->iov_base, cp, cnt);
			break;
		case UIO_NOCOPY:
			break;
		}
		sf_buf_free(sf);
		if (error)
			break;
		iov->iov_base = (char *)iov->iov_base + cnt;
		iov->iov_len -= cnt;
		uio->uio_resid -= (int)cnt;
		uio->uio_offset += cnt;
		offset += cnt;
		n -= (int)cnt;
	}
	if (save == 0)
		td->td_pflags &= ~TDP_DEADLKTREAT;
	return error;
}
