// The machine side of the memory nodes (reads and writes through a
// one-page window, mappings, the memory-range commands), the I/O node
// "io" that lets its opener use I/O instructions, and moving data
// between a uio and physical pages through temporary send-file mappings,
// for code that holds pages but no mapping of them.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/memrange.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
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

// The memory-range table, kept by the driver that matched the processor
// (none: both range commands are unsupported).
struct mem_range_softc mem_range_softc;
MALLOC_DECLARE(M_MEMDESC);

extern "C" int mem_range_attr_get(struct mem_range_desc *mrd, int *arg)
{
	if (mem_range_softc.mr_op == nullptr)
		return EOPNOTSUPP;
	if (*arg == 0) {
		*arg = mem_range_softc.mr_ndesc;
		return 0;
	}
	memcpy(mrd, mem_range_softc.mr_desc, (size_t)*arg * sizeof(struct mem_range_desc));
	return 0;
}

extern "C" int mem_range_attr_set(struct mem_range_desc *mrd, int *arg)
{
	if (mem_range_softc.mr_op == nullptr)
		return EOPNOTSUPP;
	return mem_range_softc.mr_op->set(&mem_range_softc, mrd, arg);
}

static int memrange_get(struct mem_range_op *mo)
{
	int nd = mo->mo_arg[0] < mem_range_softc.mr_ndesc ? mo->mo_arg[0]
							  : mem_range_softc.mr_ndesc;
	if (nd <= 0) {
		mo->mo_arg[0] = mem_range_softc.mr_ndesc;
		return 0;
	}
	auto md = (struct mem_range_desc *)malloc((size_t)nd * sizeof(struct mem_range_desc),
						  M_MEMDESC, M_WAITOK);
	int error = mem_range_attr_get(md, &nd);
	if (error == 0)
		error = copyout(md, mo->mo_desc, (size_t)nd * sizeof(*md));
	free(md, M_MEMDESC);
	mo->mo_arg[0] = nd;
	return error;
}

static int memrange_set(struct mem_range_op *mo)
{
	struct mem_range_desc md;
	int error = copyin(mo->mo_desc, &md, sizeof(md));
	if (error != 0)
		return error;
	md.mr_owner[sizeof(md.mr_owner) - 1] = '\0';
	return mem_range_attr_set(&md, &mo->mo_arg[0]);
}

extern "C" int memioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *)
{
	auto mo = (struct mem_range_op *)data;

	if (cmd != MEMRANGE_GET && cmd != MEMRANGE_SET)
		return ENOTTY;
	if (mem_range_softc.mr_op == nullptr)
		return EOPNOTSUPP;
	if (mem_range_softc.mr_ndesc == 0)
		return ENXIO;
	return cmd == MEMRANGE_GET ? memrange_get(mo) : memrange_set(mo);
}

// The matched driver reads its registers when the memory device starts.
extern "C" void dev_mem_md_init(void)
{
	if (mem_range_softc.mr_op != nullptr)
		mem_range_softc.mr_op->init(&mem_range_softc);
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

// ---- The I/O node ----------------------------------------------------------

#include "sys/module.h"
#include "i386/include/frame.h"
#include "i386/include/psl.h"

extern "C" int io_modevent(module_t mod, int type, void *data);

static struct cdev *iodev;

static struct cdevsw io_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = D_NEEDGIANT,
	.d_name = "io",
	.d_open = ioopen,
	.d_close = ioclose,
};

// A process whose executable is marked trusted may write "mem" (and open
// "io") at any security level.
extern "C" bool trusted_executable(struct thread *td)
{
	struct proc *p = td->td_proc;
	bool trusted = false;

	PROC_LOCK(p);
	if (p->p_textvp != nullptr && (p->p_textvp->v_vflag & VV_TRUSTED))
		trusted = true;
	PROC_UNLOCK(p);
	return trusted;
}

// The opener's saved flags get I/O privilege level 3.
extern "C" int ioopen(struct cdev *, int, int, struct thread *td)
{
	int error;

	if ((error = suser(td)) != 0)
		return error;
	if (!trusted_executable(td) && (error = securelevel_gt(td->td_ucred, 0)) != 0)
		return error;
	td->td_frame->tf_eflags |= PSL_IOPL;
	return 0;
}

extern "C" int ioclose(struct cdev *, int, int, struct thread *td)
{
	td->td_frame->tf_eflags &= ~PSL_IOPL;
	return 0;
}

extern "C" int io_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		if (bootverbose)
			printf("io: <I/O>\n");
		iodev = make_dev(&io_cdevsw, CDEV_MINOR_IO, 0, 0, 0600, "io");
		return 0;
	case MOD_UNLOAD:
		destroy_dev(iodev);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t io_mod = {"io", io_modevent, nullptr};
DECLARE_MODULE(io, io_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
