// Swap on the running kernel. In the runner's "swap" configuration an
// image preloaded as md0 becomes the swap device: swap objects are paged
// out through the pager, their pages dropped and faulted back with a
// pattern per page intact; swapoff brings everything back into memory;
// and once md0 is destroyed, page-ins fail with ENXIO. The steps run in
// this order in one case and lean on what the one before left.

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/linker.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "geom/geom.h"
#include "vm/swap_pager.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "testfs.h"

extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);
extern "C" struct sysctl_oid sysctl__vm_swap_info;
extern "C" int swapon(struct thread *, void *);
extern "C" int swapoff(struct thread *, void *);

namespace {

constexpr int NPAGES = 40;

// "/" is a test file system holding /dev/md0 from the first step to the
// last (the swap device keeps the vnode swapon found).
struct DevRoot {
	testfs::fs *top = nullptr;
	testfs::node *devdir = nullptr;
	testfs::node *file = nullptr;
	struct vnode *saved[3] = {};
	bool ok = false;

	void setup()
	{
		if (ok)
			return;
		struct thread *td = curthread;
		struct filedesc *fdp = td->td_proc->p_fd;
		g_waitidle();
		struct cdev *dev = devfs_find("md0");
		if (dev == nullptr)
			return;
		top = testfs::newfs();
		testfs::node *d = devdir = testfs::mkdir(top, top->root, "dev");
		testfs::node *n = testfs::add(top, d, "md0", VCHR);
		n->rdev = dev;
		testfs::add(top, d, "notswap", VCHR)->rdev = dev;
		file = testfs::mkfile(top, top->root, "file");
		testfs::mount_fs(top, nullptr, 0, "/");
		struct vnode *vp;
		VFS_ROOT(top->mp, LK_EXCLUSIVE, &vp, td);
		VOP_UNLOCK(vp, 0, td);
		saved[0] = fdp->fd_cdir;
		saved[1] = fdp->fd_rdir;
		saved[2] = fdp->fd_jdir;
		fdp->fd_cdir = fdp->fd_rdir = vp;
		fdp->fd_jdir = nullptr;
		ok = true;
	}
	void teardown()
	{
		if (top == nullptr)
			return;
		ok = false;
		struct filedesc *fdp = curthread->td_proc->p_fd;
		struct vnode *vp = fdp->fd_rdir;
		fdp->fd_cdir = saved[0];
		fdp->fd_rdir = saved[1];
		fdp->fd_jdir = saved[2];
		vrele(vp);
		testfs::destroy(top);
		top = nullptr;
	}
};
DevRoot root;

bool configured()
{
	return getenv("ktest.swap") != nullptr;
}

// The page daemon sizes the pager when it first runs.
bool pager_ready()
{
	for (int i = 0; i < 50 && swap_zone == nullptr; i++)
		tsleep(&swap_zone, PRIBIO, "ktswp", hz / 10);
	return swap_zone != nullptr;
}

int vm_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return v;
}

int swap_info(int n, struct xswdev *xs, u_int namelen = 3)
{
	int mib[4] = {CTL_VM, sysctl__vm_swap_info.oid_number, n, 0};
	size_t len = sizeof(*xs);
	return kernel_sysctl(curthread, mib, namelen, xs, &len, nullptr, 0, nullptr, 0);
}

uint32_t word(int page, int i)
{
	return 0x5a000000u ^ ((uint32_t)page << 12) ^ (uint32_t)i * 2654435761u;
}

// Fills page p of the object with its pattern; the page is left valid,
// dirty and not busy.
void fill(vm_object_t o, int p)
{
	VM_OBJECT_LOCK(o);
	vm_page_t m = vm_page_grab(o, p, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	VM_OBJECT_UNLOCK(o);
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	auto *w = (uint32_t *)sf_buf_kva(sf);
	for (int i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = word(p, i);
	sf_buf_free(sf);
	VM_OBJECT_LOCK(o);
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_dirty(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_activate(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
}

bool intact(vm_page_t m, int p)
{
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	auto *w = (uint32_t *)sf_buf_kva(sf);
	bool ok = true;
	for (int i = 0; i < PAGE_SIZE / 4 && ok; i++)
		ok = w[i] == word(p, i);
	sf_buf_free(sf);
	return ok;
}

// Writes the resident pages first .. first + n - 1 as the object flush
// does: busy for I/O and counted as paging while the pager has them.
void put(vm_object_t o, int first, int n, int *rtvals)
{
	vm_page_t ma[NPAGES];
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < n; i++) {
		ma[i] = vm_page_lookup(o, first + i);
		vm_page_io_start(ma[i]);
		rtvals[i] = PAGER_AGAIN;
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_add(o, (short)n);
	vm_pager_put_pages(o, ma, n, 0, rtvals);
	VM_OBJECT_UNLOCK(o);
}

// Drops every resident page: what is left is only on swap.
void drop(vm_object_t o)
{
	VM_OBJECT_LOCK(o);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_t m;
	while ((m = TAILQ_FIRST(&o->page_list)) != nullptr)
		vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);
}

vm_object_t paged_out_object()
{
	vm_object_t o = vm_pager_allocate(OBJTYPE_SWAP, nullptr,
	    (uint64_t)NPAGES * PAGE_SIZE, VM_PROT_ALL, 0);
	for (int p = 0; p < NPAGES; p++)
		fill(o, p);
	int rtvals[NPAGES];
	put(o, 0, NPAGES, rtvals);
	drop(o);
	return o;
}

vm_object_t kept;   // paged out by one case, brought back by the next

} // namespace

static void page_through(struct ktest_case *kt__)
{
	KT_REQUIRE(pager_ready());
	KT_CHECK(sysent[85].sy_call == swapon);
	KT_CHECK(sysent[424].sy_call == swapoff);
	root.setup();
	KT_REQUIRE(root.ok);
	struct thread *td = curthread;
	struct xswdev xs;
	KT_CHECK_EQ(swap_info(0, &xs), ENOENT);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 0);
	KT_CHECK_EQ(kern_swapon(td, "/file", UIO_SYSSPACE), ENOTBLK);  // a local file
	KT_CHECK_EQ(kern_swapoff(td, "/dev/md0", UIO_SYSSPACE), EINVAL);
	KT_REQUIRE(kern_swapon(td, "/dev/md0", UIO_SYSSPACE) == 0);
	KT_CHECK_EQ(kern_swapon(td, "/dev/md0", UIO_SYSSPACE), EBUSY);
	KT_CHECK_EQ(kern_swapon(td, "/dev/notswap", UIO_SYSSPACE), EBUSY);  // same disk
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 1);
	KT_CHECK_EQ(vm_int("vm.dmmax"), 32);
	int pages = (int)(g_provider_by_name("md0")->mediasize / PAGE_SIZE);
	KT_CHECK_EQ(swap_info(0, &xs), 0);
	KT_CHECK_EQ(xs.xsw_version, 1u);
	KT_CHECK_EQ(xs.xsw_nblks, pages);
	KT_CHECK_EQ(xs.xsw_used, 0);
	KT_CHECK_EQ(xs.xsw_flags, 0);
	KT_CHECK(xs.xsw_dev != (uint32_t)-1);
	KT_CHECK_EQ(swap_info(1, &xs), ENOENT);
	KT_CHECK_EQ(swap_info(0, &xs, 4), EINVAL);
	KT_CHECK_EQ(swap_pager_avail, pages);

	// Written synchronously (not the page daemon): pages clean afterwards.
	vm_object_t o = vm_pager_allocate(OBJTYPE_SWAP, nullptr,
	    (uint64_t)NPAGES * PAGE_SIZE, VM_PROT_ALL, 0);
	for (int p = 0; p < NPAGES; p++)
		fill(o, p);
	int rtvals[NPAGES];
	put(o, 0, NPAGES, rtvals);
	bool pend = true, clean = true;
	VM_OBJECT_LOCK(o);
	for (int p = 0; p < NPAGES; p++) {
		pend &= rtvals[p] == PAGER_PEND;
		vm_page_t m = vm_page_lookup(o, p);
		clean &= m != nullptr && m->dirty == 0 && m->busy == 0 &&
		    !(m->flags & PG_SWAPPING_IN);
	}
	KT_CHECK_EQ(o->paging_in_progress, 0);
	int before = -1, after = -1;
	KT_CHECK(swap_pager_haspage(o, 20, &before, &after));
	KT_CHECK(before >= 4);    // pages 16 .. 31 went in one run
	KT_CHECK_EQ(after, 7);
	VM_OBJECT_UNLOCK(o);
	KT_CHECK(pend);
	KT_CHECK(clean);
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), NPAGES);
	KT_CHECK_EQ(swap_info(0, &xs), 0);
	KT_CHECK_EQ(xs.xsw_used, NPAGES);
	drop(o);
	KT_CHECK_EQ(o->resident_page_count, 0);

	// Faulted back through a kernel mapping of the object.
	vm_offset_t addr = vm_map_min(kernel_map);
	vm_object_reference(o);
	KT_REQUIRE(vm_map_find(kernel_map, o, 0, &addr, NPAGES * PAGE_SIZE, 1,
		       VM_PROT_ALL, VM_PROT_ALL, 0) == VMR_SUCCESS);
	// Faults change the count behind the compiler's back.
	auto swapin = [] { return *(volatile u_int *)&cnt.v_swapin; };
	u_int swapins = swapin();
	bool same = true;
	for (int p = 0; p < NPAGES; p++) {
		auto *w = (volatile uint32_t *)(addr + p * PAGE_SIZE);
		for (int i = 0; i < PAGE_SIZE / 4 && same; i += 97)
			same = w[i] == word(p, i);
	}
	KT_CHECK(same);
	KT_CHECK(swapin() > swapins);
	KT_CHECK(swapin() < swapins + NPAGES);   // read in clusters
	KT_CHECK_EQ(vm_map_remove(kernel_map, addr, addr + NPAGES * PAGE_SIZE),
		    VMR_SUCCESS);

	// The blocks die with the object.
	vm_object_deallocate(o);
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), 0);
	KT_CHECK_EQ(vm_int("vm.peak_swap_used"), NPAGES);
	KT_CHECK_EQ(swap_pager_avail, pages);

	// The peak reset: 1 only, and never on a plain read.
	int one = 1, two = 2, v = -1;
	size_t len = sizeof(v);
	KT_CHECK_EQ(kernel_sysctlbyname(td, "vm.reset_swap_peak", nullptr, nullptr, &one,
					sizeof(one), nullptr, 0), 0);
	KT_CHECK_EQ(vm_int("vm.peak_swap_used"), 0);
	KT_CHECK_EQ(kernel_sysctlbyname(td, "vm.reset_swap_peak", nullptr, nullptr, &two,
					sizeof(two), nullptr, 0), EINVAL);
	KT_CHECK_EQ(kernel_sysctlbyname(td, "vm.reset_swap_peak", &v, &len, nullptr, 0,
					nullptr, 0), EINVAL);

	// A new vm.swap_async_max waits for the next write, which clamps it
	// to half the pbufs and resizes the asynchronous class.
	struct { int set, after; } asyncs[] = {{1000, nswbuf / 2}, {0, 1}, {4, 4}};
	for (auto &a : asyncs) {
		KT_CHECK_EQ(kernel_sysctlbyname(td, "vm.swap_async_max", nullptr, nullptr,
						&a.set, sizeof(a.set), nullptr, 0), 0);
		KT_CHECK_EQ(vm_int("vm.swap_async_max"), a.set);
		vm_object_t w = paged_out_object();
		KT_CHECK_EQ(vm_int("vm.swap_async_max"), a.after);
		KT_CHECK_EQ(nsw_wcount_async_max, a.after);
		KT_CHECK_EQ(nsw_wcount_async, a.after);
		vm_object_deallocate(w);
	}
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), 0);

	kept = paged_out_object();
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), NPAGES);
}

static void swap_off(struct ktest_case *kt__)
{
	KT_REQUIRE(kept != nullptr);
	root.setup();
	KT_REQUIRE(root.ok);
	struct thread *td = curthread;
	KT_CHECK_EQ(kept->resident_page_count, 0);
	// The object stays locked throughout (as by a fault or a pager that
	// holds it): every pass leaves its blocks, and after the extra passes
	// swapoff gives up with EBUSY and puts the device back in service,
	// blocks and all, instead of panicking the machine.
	struct xswdev xs;
	KT_REQUIRE(swap_info(0, &xs) == 0);
	int pages = xs.xsw_nblks;
	VM_OBJECT_LOCK(kept);
	int error = kern_swapoff(td, "/dev/md0", UIO_SYSSPACE);
	VM_OBJECT_UNLOCK(kept);
	KT_CHECK_EQ(error, EBUSY);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 1);
	KT_CHECK_EQ(swap_info(0, &xs), 0);
	KT_CHECK_EQ(xs.xsw_flags, 0);
	KT_CHECK_EQ(xs.xsw_used, NPAGES);
	KT_CHECK_EQ(swap_pager_avail, pages - NPAGES);
	KT_CHECK_EQ(kept->resident_page_count, 0);
	// New blocks come from it again.
	vm_object_t again = paged_out_object();
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), 2 * NPAGES);
	vm_object_deallocate(again);
	KT_REQUIRE(kern_swapoff(td, "/dev/md0", UIO_SYSSPACE) == 0);
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), 0);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 0);
	KT_CHECK_EQ(swap_pager_avail, 0);
	KT_CHECK_EQ(swap_pager_full, 2);
	KT_CHECK_EQ(swap_info(0, &xs), ENOENT);
	// Every page is in memory, dirty, with its pattern.
	bool ok = true;
	VM_OBJECT_LOCK(kept);
	KT_CHECK_EQ(kept->resident_page_count, NPAGES);
	for (int p = 0; p < NPAGES && ok; p++) {
		vm_page_t m = vm_page_lookup(kept, p);
		ok = m != nullptr && m->valid == VM_PAGE_BITS_ALL &&
		    m->dirty == VM_PAGE_BITS_ALL && intact(m, p);
	}
	KT_CHECK_EQ(kept->un_pager.swp.swp_bcount, 0);
	VM_OBJECT_UNLOCK(kept);
	KT_CHECK(ok);
	vm_object_deallocate(kept);
	kept = nullptr;
	// The disk's consumer is gone with the device: md0 is free again.
	g_waitidle();
	struct g_provider *pp = g_provider_by_name("md0");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->wcount, 0);
}

static void destroyed_disk(struct ktest_case *kt__)
{
	root.setup();
	KT_REQUIRE(root.ok);
	struct thread *td = curthread;
	// md0 again, over the same memory, as a unit that may be destroyed
	// while open.
	g_waitidle();
	caddr_t mod = nullptr;
	u_char *base = nullptr;
	while ((mod = preload_search_next_name(mod)) != nullptr)
		if (strcmp((char *)mod + 8, "swap.img") == 0)
			base = *(u_char **)preload_search_info(mod, MODINFO_ADDR);
	KT_REQUIRE(base != nullptr);
	struct g_provider *pp = g_provider_by_name("md0");
	KT_REQUIRE(pp != nullptr);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	KT_REQUIRE(mdctlioctl(nullptr, MDCTL_DETACH, (caddr_t)&m, FREAD | FWRITE, td) == 0);
	m.md_version = MDIOVERSION;
	m.md_type = MD_TYPE_PRELOAD;
	m.md_options = MD_FORCE;
	m.md_mediasize = pp->mediasize;
	m.md_base = (uintptr_t)base;
	KT_REQUIRE(mdctlioctl(nullptr, MDCTL_ATTACH, (caddr_t)&m, FREAD | FWRITE, td) == 0);
	g_waitidle();
	testfs::add(root.top, root.devdir, "mdf", VCHR)->rdev = devfs_find("md0");
	KT_REQUIRE(kern_swapon(td, "/dev/mdf", UIO_SYSSPACE) == 0);
	vm_object_t o = paged_out_object();
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), NPAGES);

	memset(&m, 0, sizeof(m));
	KT_CHECK_EQ(mdctlioctl(nullptr, MDCTL_DETACH, (caddr_t)&m, FREAD | FWRITE, td), 0);
	g_waitidle();

	// A page-in fails with ENXIO: the requested page stays invalid, the
	// others of its run are freed.
	VM_OBJECT_LOCK(o);
	vm_page_t run[3];
	for (int k = 0; k < 3; k++)
		run[k] = vm_page_grab(o, 4 + k, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	KT_CHECK_EQ(vm_pager_get_pages(o, run, 3, 1), PAGER_ERROR);
	KT_CHECK_EQ(run[1]->valid, 0);
	KT_CHECK(vm_page_lookup(o, 4) == nullptr);
	KT_CHECK(vm_page_lookup(o, 6) == nullptr);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(run[1]);
	mtx_unlock(&vm_page_queue_mtx);
	VM_OBJECT_UNLOCK(o);

	// swapoff cannot read the pages back: EIO, and the device stays in
	// service with its blocks.
	KT_CHECK_EQ(kern_swapoff(td, "/dev/mdf", UIO_SYSSPACE), EIO);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 1);
	struct xswdev xs;
	KT_CHECK_EQ(swap_info(0, &xs), 0);
	KT_CHECK_EQ(xs.xsw_flags, 0);
	KT_CHECK_EQ(xs.xsw_used, NPAGES);
	int pages = xs.xsw_nblks;
	KT_CHECK_EQ(swap_pager_avail, pages - NPAGES);

	// Once the object is gone there is nothing to bring back.
	vm_object_deallocate(o);
	KT_CHECK_EQ(vm_int("vm.cur_swap_used"), 0);
	KT_CHECK_EQ(kern_swapoff(td, "/dev/mdf", UIO_SYSSPACE), 0);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 0);
	KT_CHECK_EQ(swap_pager_avail, 0);
}

// A file of a network file system (the test type flagged as one for the
// step) as a swap device: refused while empty, then added and removed.
static void file_backend(struct ktest_case *kt__)
{
	struct thread *td = curthread;
	KT_REQUIRE(root.top != nullptr && root.top->mp != nullptr);
	struct vfsconf *vfc = root.top->mp->mnt_vfc;
	int flags = vfc->vfc_flags;
	vfc->vfc_flags |= 0x20000;
	KT_CHECK_EQ(kern_swapon(td, "/file", UIO_SYSSPACE), ENXIO);
	root.file->size = 64 * PAGE_SIZE;
	KT_CHECK_EQ(kern_swapon(td, "/file", UIO_SYSSPACE), 0);
	KT_CHECK_EQ(kern_swapon(td, "/file", UIO_SYSSPACE), EBUSY);
	struct xswdev xs;
	KT_CHECK_EQ(swap_info(0, &xs), 0);
	KT_CHECK_EQ(xs.xsw_dev, 0xffffffffu);
	KT_CHECK_EQ(xs.xsw_nblks, 64);
	KT_CHECK_EQ(swap_pager_avail, 64);
	KT_CHECK_EQ(kern_swapoff(td, "/file", UIO_SYSSPACE), 0);
	KT_CHECK_EQ(vm_int("vm.nswapdev"), 0);
	KT_CHECK_EQ(swap_pager_avail, 0);
	vfc->vfc_flags = flags;
}

KTEST(swap_device_life)
{
	if (!configured())
		KT_SKIP("no swap image");
	page_through(kt__);
	if (!kt__->kt_failed)
		swap_off(kt__);
	if (!kt__->kt_failed)
		destroyed_disk(kt__);
	if (!kt__->kt_failed)
		file_backend(kt__);
	root.teardown();
}
