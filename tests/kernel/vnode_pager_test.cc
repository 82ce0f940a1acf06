// The vnode pager on the running kernel. In every configuration a file of
// the test's own small file system lies block for block on a memory disk:
// its pages read through the pager (one clustered transfer per run of
// blocks, a hole as zeros, the page past the end zeroed; also through a
// kernel mapping of the object) match the disk's node, and dirty pages
// written back through VOP_WRITE, into buffers over the same pages, reach
// the disk; a failed write leaves them dirty. In the runner's "cd9660"
// configuration the files of the xorriso image are read page by page
// through their vnodes' objects, then through a mapping, and compared with
// the digests the runner computed (ktest.cd9660_f<i>=path,size,digest).

#include "crypto/sha2/sha2.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sf_buf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vnode_pager.h"
#include "cd9660_fixture.h"

extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);

namespace {

// ---- A file laid on a memory disk ------------------------------------------

// Logical block b is disk sector b * (bsize / 512), except the hole.
struct blkfile {
	struct vnode *devvp = nullptr;
	struct g_consumer *cp = nullptr;
	int bsize = 0;
	int64_t size = 0;
	int64_t hole = -1;
	int write_error = 0;
	int writes = 0;
	struct mount mnt{};
};
blkfile *BF;

int64_t bf_blocks() { return (BF->size + BF->bsize - 1) / BF->bsize; }

int bf_bmap(struct vop_bmap_args *ap)
{
	if (ap->a_bop != nullptr)
		*ap->a_bop = &BF->devvp->v_bufobj;
	if (ap->a_bnp == nullptr)
		return 0;
	int64_t bn = ap->a_bn, n = bf_blocks();
	int runa = 0, runb = 0;
	if (bn == BF->hole || bn >= n) {
		*ap->a_bnp = -1;
	} else {
		*ap->a_bnp = bn * (BF->bsize / DEV_BSIZE);
		int64_t end = BF->hole > bn ? BF->hole : n;
		int64_t start = BF->hole >= 0 && BF->hole < bn ? BF->hole + 1 : 0;
		runa = (int)(end - bn - 1);
		runb = (int)(bn - start);
	}
	if (ap->a_runp != nullptr)
		*ap->a_runp = runa;
	if (ap->a_runb != nullptr)
		*ap->a_runb = runb;
	return 0;
}

int bf_strategy(struct vop_strategy_args *ap)
{
	struct buf *bp = ap->a_bp;
	if (bp->b_blkno == bp->b_lblkno)
		VOP_BMAP(ap->a_vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
	if (bp->b_blkno == -1) {
		vfs_bio_clrbuf(bp);
		bufdone(bp);
		return 0;
	}
	bp->b_iooffset = bp->b_blkno * DEV_BSIZE;
	struct bufobj *bo = &BF->devvp->v_bufobj;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

// Writes go through buffers of the file's own blocks; with the pager's
// no-copy transfer the data already sits in the object's pages.
int bf_write(struct vop_write_args *ap)
{
	struct uio *uio = ap->a_uio;
	BF->writes++;
	if (BF->write_error)
		return BF->write_error;
	while (uio->uio_resid > 0) {
		int64_t lbn = uio->uio_offset / BF->bsize;
		int on = (int)(uio->uio_offset % BF->bsize);
		int n = BF->bsize - on < uio->uio_resid ? BF->bsize - on : (int)uio->uio_resid;
		struct buf *bp;
		int error = bread(ap->a_vp, lbn, BF->bsize, NOCRED, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		error = uiomove(bp->b_data + on, n, uio);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		error = bwrite(bp);
		if (error != 0)
			return error;
	}
	return 0;
}

int bf_getattr(struct vop_getattr_args *ap)
{
	vattr_null(ap->a_vap);
	ap->a_vap->va_type = VREG;
	ap->a_vap->va_size = (uint64_t)BF->size;
	ap->a_vap->va_blocksize = BF->bsize;
	return 0;
}

int bf_reclaim(struct vop_reclaim_args *ap)
{
	vnode_destroy_vobject(ap->a_vp);
	return 0;
}

struct vop_vector bf_vnodeops = {
	.vop_default = &default_vnodeops,
	.vop_getattr = bf_getattr,
	.vop_write = bf_write,
	.vop_reclaim = bf_reclaim,
	.vop_bmap = bf_bmap,
	.vop_strategy = bf_strategy,
};

struct vop_vector bf_devops = {
	.vop_default = &default_vnodeops,
	.vop_reclaim = [](struct vop_reclaim_args *a) {
		vnode_destroy_vobject(a->a_vp);
		return 0;
	},
};

int md_ctl(u_long cmd, struct md_ioctl *m)
{
	return mdctlioctl(nullptr, cmd, (caddr_t)m, FREAD | FWRITE, curthread);
}

int raw(struct cdev *dev, enum uio_rw rw, void *buf, size_t len, off_t off)
{
	struct iovec iov = {buf, len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, rw, curthread};
	return rw == UIO_READ ? dev->si_devsw->d_read(dev, &uio, 0)
			      : dev->si_devsw->d_write(dev, &uio, 0);
}

// Reads the count afresh: faults taken by plain loads bump it unseen.
u_int vnodein() { return *(volatile u_int *)&cnt.v_vnodein; }

uint8_t pattern(int64_t off) { return (uint8_t)(off * 7 + off / PAGE_SIZE * 13 + 1); }

// Busy pages first .. first + n - 1 of the object, fresh.
void alloc_run(vm_object_t obj, vm_pindex_t first, int n, vm_page_t *ma)
{
	VM_OBJECT_LOCK(obj);
	for (int i = 0; i < n; i++) {
		while ((ma[i] = vm_page_alloc(obj, first + i, VM_ALLOC_NORMAL)) == nullptr) {
			VM_OBJECT_UNLOCK(obj);
			vm_wait();
			VM_OBJECT_LOCK(obj);
		}
	}
	VM_OBJECT_UNLOCK(obj);
}

void unbusy(vm_object_t obj, vm_page_t m)
{
	VM_OBJECT_LOCK(obj);
	vm_page_wakeup(m);
	VM_OBJECT_UNLOCK(obj);
}

bool resident(vm_object_t obj, vm_pindex_t pi)
{
	VM_OBJECT_LOCK(obj);
	bool r = vm_page_lookup(obj, pi) != nullptr;
	VM_OBJECT_UNLOCK(obj);
	return r;
}

// Gone, or (held by a buffer) no longer valid.
bool dropped(vm_object_t obj, vm_pindex_t pi)
{
	VM_OBJECT_LOCK(obj);
	vm_page_t m = vm_page_lookup(obj, pi);
	bool r = m == nullptr || m->valid == 0;
	VM_OBJECT_UNLOCK(obj);
	return r;
}

// Whether bytes [from, to) of page m equal the disk image (or zeros).
bool page_matches(vm_page_t m, const uint8_t *disk, int from, int to)
{
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	auto *p = (const uint8_t *)sf_buf_kva(sf);
	bool ok = true;
	for (int i = from; i < to && ok; i++)
		ok = p[i] == (disk != nullptr ? disk[i] : 0);
	sf_buf_free(sf);
	return ok;
}

} // namespace

KTEST(vnode_pager_file_on_a_memory_disk)
{
	struct thread *td = curthread;
	const int disk_bytes = 64 * PAGE_SIZE;
	// The memory-disk class (its configuration lock among it) starts from
	// the event thread: a case run first would otherwise take that lock
	// before it is made, and sleep on it for ever.
	g_waitidle();
	struct md_ioctl mdr;
	memset(&mdr, 0, sizeof(mdr));
	mdr.md_type = MD_TYPE_MALLOC;
	mdr.md_mediasize = disk_bytes;
	mdr.md_options = MD_AUTOUNIT;
	KT_REQUIRE(md_ctl(MDCTL_ATTACH, &mdr) == 0);
	char name[16];
	snprintf(name, sizeof(name), "md%u", mdr.md_unit);
	g_waitidle();
	struct cdev *dev = devfs_find(name);
	KT_REQUIRE(dev != nullptr);
	auto *disk = (uint8_t *)malloc(disk_bytes, M_TEMP, M_WAITOK);
	for (int i = 0; i < disk_bytes; i++)
		disk[i] = pattern(i);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, td) == 0);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, disk, disk_bytes, 0), 0);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);

	// 16 KB blocks (4 pages); block 3 a hole; the file ends 904 bytes
	// into page 37.
	static blkfile bf;
	bf = blkfile{};
	BF = &bf;
	bf.bsize = 16384;
	bf.size = 9 * 16384 + 5000;
	bf.hole = 3;
	bf.mnt.mnt_stat.f_iosize = (uint64_t)bf.bsize;
	bf.mnt.mnt_kern_flag = MKF_MPSAFE;
	KT_REQUIRE(getnewvnode("vnptest", nullptr, &bf_devops, &bf.devvp) == 0);
	bf.devvp->v_type = VCHR;
	bf.devvp->v_rdev = dev;
	g_topology_lock();
	int error = g_vfs_open(bf.devvp, &bf.cp, "vnptest", 1);
	g_topology_unlock();
	KT_REQUIRE(error == 0);
	// The device vnode has pages of its own, the medium's size.
	KT_REQUIRE(bf.devvp->v_object != nullptr);
	KT_CHECK_EQ(bf.devvp->v_object->size, (vm_pindex_t)(disk_bytes / PAGE_SIZE));

	struct vnode *vp;
	KT_REQUIRE(getnewvnode("vnptest", nullptr, &bf_vnodeops, &vp) == 0);
	vp->v_type = VREG;
	vp->v_mount = &bf.mnt;
	vp->v_bufobj.bo_bsize = bf.bsize;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	KT_CHECK_EQ(vnode_create_vobject_off(vp, 0, td), 0);  // size from getattr
	VOP_UNLOCK(vp, 0, td);
	vm_object_t obj = vp->v_object;
	KT_REQUIRE(obj != nullptr);
	KT_CHECK_EQ(obj->type, OBJTYPE_VNODE);
	KT_CHECK_EQ(obj->un_pager.vnp.vnp_size, (uint64_t)bf.size);
	KT_CHECK_EQ(obj->size, 38);

	// Reads: (first page, pages asked, requested one) -> the pages read
	// in one transfer; the others are given back.
	struct Row {
		vm_pindex_t first;
		int n, req;
		int read_from, read_to;   // pages the transfer covers
		bool hole;
	} rows[] = {
		{0, 8, 2, 0, 8, false},     // blocks 0-1: one run
		{10, 8, 6, 16, 18, false},  // block 2's tail and the hole go
		{13, 1, 0, 0, 0, true},     // inside the hole: zeros
		{36, 2, 1, 36, 38, false},  // the file's end
	};
	for (const Row &r : rows) {
		vm_page_t ma[8];
		alloc_run(obj, r.first, r.n, ma);
		u_int ins = cnt.v_vnodein, pgs = cnt.v_vnodepgsin;
		VM_OBJECT_LOCK(obj);
		int rv = vm_pager_get_pages(obj, ma, r.n, r.req);
		VM_OBJECT_UNLOCK(obj);
		KT_CHECK_EQ(rv, PAGER_OK);
		vm_page_t req = ma[r.req];
		if (r.hole) {
			KT_CHECK_EQ(cnt.v_vnodein, ins);
			KT_CHECK_EQ(req->valid, VM_PAGE_BITS_ALL);
			KT_CHECK_EQ(req->dirty, 0);
			KT_CHECK(page_matches(req, nullptr, 0, PAGE_SIZE));
			unbusy(obj, req);
			continue;
		}
		KT_CHECK_EQ(cnt.v_vnodein, ins + 1);
		KT_CHECK_EQ(cnt.v_vnodepgsin, pgs + (u_int)(r.read_to - r.read_from));
		for (int i = 0; i < r.n; i++) {
			vm_pindex_t pi = r.first + (vm_pindex_t)i;
			bool read = (int)pi >= r.read_from && (int)pi < r.read_to;
			KT_CHECK_EQ(resident(obj, pi), read);
			if (!read)
				continue;
			vm_page_t m = ma[i];
			int64_t off = (int64_t)pi * PAGE_SIZE;
			int valid = off + PAGE_SIZE <= bf.size ? PAGE_SIZE : (int)(bf.size - off);
			if (!page_matches(m, disk + off, 0, valid))
				printf("vnode pager: page %u differs from the disk\n", (u_int)pi);
			KT_CHECK(page_matches(m, disk + off, 0, valid));
			if (valid < PAGE_SIZE) {
				// The transfer ends on a sector; the rest reads as zeros.
				int end = (valid + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
				KT_CHECK(page_matches(m, nullptr, end, PAGE_SIZE));
				KT_CHECK_EQ(m->valid, vm_page_bits(0, valid));
			} else {
				KT_CHECK_EQ(m->valid, VM_PAGE_BITS_ALL);
			}
			KT_CHECK_EQ(m->dirty, 0);
		}
		unbusy(obj, req);
	}
	// Asked again, a valid page is answered without I/O.
	{
		vm_page_t m;
		VM_OBJECT_LOCK(obj);
		m = vm_page_lookup(obj, 1);
		KT_REQUIRE(m != nullptr);
		vm_page_busy(m);
		u_int ins = cnt.v_vnodein;
		KT_CHECK_EQ(vm_pager_get_pages(obj, &m, 1, 0), PAGER_OK);
		KT_CHECK_EQ(cnt.v_vnodein, ins);
		vm_page_wakeup(m);
		VM_OBJECT_UNLOCK(obj);
	}

	// Write-back: new bytes in pages 1, 2 and 16 reach the disk, and the
	// pages are clean afterwards.
	auto dirty = [&](vm_pindex_t pi, uint8_t salt) {
		VM_OBJECT_LOCK(obj);
		vm_page_t m = vm_page_lookup(obj, pi);
		VM_OBJECT_UNLOCK(obj);
		KT_REQUIRE(m != nullptr);
		struct sf_buf *sf = sf_buf_alloc(m, 0);
		auto *p = (uint8_t *)sf_buf_kva(sf);
		for (int i = 0; i < PAGE_SIZE; i++) {
			p[i] = (uint8_t)(p[i] ^ salt ^ i);
			disk[pi * PAGE_SIZE + i] = p[i];
		}
		sf_buf_free(sf);
		// As a write fault would leave it.
		VM_OBJECT_LOCK(obj);
		vm_page_dirty(m);
		vm_object_set_writeable_dirty(obj);
		VM_OBJECT_UNLOCK(obj);
	};
	// The file system holds the disk exclusively: read it back through
	// its consumer meanwhile, through the node once it lets go.
	auto on_disk = [&](off_t off, int len, const uint8_t *want) {
		int err = 0;
		auto *back = (uint8_t *)g_read_data(bf.cp, off, len, &err);
		bool same = back != nullptr && err == 0 && memcmp(back, want, len) == 0;
		if (back != nullptr)
			free(back, M_GEOM);
		return same;
	};
	auto is_dirty = [&](vm_pindex_t pi) {
		VM_OBJECT_LOCK(obj);
		vm_page_t m = vm_page_lookup(obj, pi);
		bool d = m != nullptr && m->dirty != 0;
		VM_OBJECT_UNLOCK(obj);
		return d;
	};
	auto clean = [&]() {
		VM_OBJECT_LOCK(obj);
		vm_object_page_clean(obj, 0, 0, CLEAN_SYNC);
		VM_OBJECT_UNLOCK(obj);
	};
	dirty(1, 0x5a);
	dirty(2, 0xa5);
	dirty(16, 0x3c);
	u_int outs = cnt.v_vnodeout;
	clean();
	KT_CHECK(cnt.v_vnodeout > outs);
	KT_CHECK(on_disk(0, disk_bytes, disk));
	KT_CHECK(!is_dirty(1) && !is_dirty(2) && !is_dirty(16));

	// A failed write keeps the page dirty and the disk as it was; the next
	// clean writes it.
	auto *before = (uint8_t *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK);
	memcpy(before, disk + 5 * PAGE_SIZE, PAGE_SIZE);
	dirty(5, 0x77);
	bf.write_error = EIO;
	bf.writes = 0;
	clean();
	KT_CHECK(bf.writes > 0);
	KT_CHECK(is_dirty(5));
	KT_CHECK(on_disk(5 * PAGE_SIZE, PAGE_SIZE, before));
	bf.write_error = 0;
	clean();
	KT_CHECK(!is_dirty(5));
	KT_CHECK(on_disk(0, disk_bytes, disk));
	free(before, M_TEMP);

	// Shrinking the file drops the pages past it and zeroes the tail.
	vnode_pager_setsize(vp, 16 * PAGE_SIZE + 100);
	KT_CHECK(dropped(obj, 17) && dropped(obj, 20));
	KT_CHECK_EQ(obj->size, 17);
	{
		VM_OBJECT_LOCK(obj);
		vm_page_t m = vm_page_lookup(obj, 16);
		VM_OBJECT_UNLOCK(obj);
		KT_REQUIRE(m != nullptr);
		KT_CHECK(page_matches(m, disk + 16 * PAGE_SIZE, 0, 100));
		KT_CHECK(page_matches(m, nullptr, 100, PAGE_SIZE));
	}

	// A fresh object mapped into the kernel faults the file in through
	// the pager: the disk's bytes, the hole and the end as zeros.
	bf.size = 16 * PAGE_SIZE + 100;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	vnode_destroy_vobject(vp);
	vnode_create_vobject(vp, 0, td);
	VOP_UNLOCK(vp, 0, td);
	obj = vp->v_object;
	KT_REQUIRE(obj != nullptr);
	{
		vm_size_t len = 17 * PAGE_SIZE;
		vm_offset_t addr = vm_map_min(kernel_map);
		vm_object_reference(obj);
		vm_map_lock(kernel_map);
		int rv = VMR_NO_SPACE;
		if (vm_map_findspace(kernel_map, addr, len, &addr) == 0)
			rv = vm_map_insert(kernel_map, obj, 0, addr, addr + len, VM_PROT_READ,
			    VM_PROT_READ, 0);
		vm_map_unlock(kernel_map);
		KT_REQUIRE(rv == VMR_SUCCESS);
		u_int ins = vnodein();
		// Volatile: the compiler cannot see the faults.
		auto *p = (const volatile uint8_t *)addr;
		int bad = -1;
		for (int i = 0; i < (int)bf.size && bad < 0; i++) {
			bool hole = i / bf.bsize == bf.hole;
			if (p[i] != (hole ? 0 : disk[i]))
				bad = i;
		}
		for (int i = 16 * PAGE_SIZE + DEV_BSIZE; i < (int)len && bad < 0; i++)
			if (p[i] != 0)
				bad = i;
		if (bad >= 0)
			printf("vnode pager: mapped byte %d differs\n", bad);
		KT_CHECK_EQ(bad, -1);
		KT_CHECK(vnodein() > ins);
		KT_CHECK_EQ(vm_map_remove(kernel_map, addr, addr + len), VMR_SUCCESS);
	}

	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	vp->v_mount = nullptr;
	vgone(vp);  // reclaim destroys the object
	KT_CHECK(vp->v_object == nullptr);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	g_topology_lock();
	g_vfs_close(bf.cp, td);
	g_topology_unlock();
	// What the pages wrote is what the disk's node reads.
	{
		auto *back = (uint8_t *)malloc(disk_bytes, M_TEMP, M_WAITOK);
		KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD, 0, td), 0);
		KT_CHECK_EQ(raw(dev, UIO_READ, back, disk_bytes, 0), 0);
		KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD, 0, td), 0);
		KT_CHECK(memcmp(back, disk, disk_bytes) == 0);
		free(back, M_TEMP);
	}
	vn_lock(bf.devvp, LK_EXCLUSIVE | LK_RETRY, td);
	bf.devvp->v_rdev = nullptr;
	vgone(bf.devvp);
	VOP_UNLOCK(bf.devvp, 0, td);
	vrele(bf.devvp);
	BF = nullptr;
	free(disk, M_TEMP);
	struct md_ioctl det;
	memset(&det, 0, sizeof(det));
	det.md_unit = mdr.md_unit;
	g_waitidle();
	KT_CHECK_EQ(md_ctl(MDCTL_DETACH, &det), 0);
}

namespace {

int cd_split(const char *s, char *buf, size_t len, const char **fields, int n)
{
	strlcpy(buf, s, len);
	int k = 0;
	char *p = buf;
	while (k < n) {
		fields[k++] = p;
		char *c = strchr(p, ',');
		if (c == nullptr)
			break;
		*c = 0;
		p = c + 1;
	}
	return k;
}

void cd_hex(const uint8_t *d, char *out)
{
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
		out[2 * i] = digits[d[i] >> 4];
		out[2 * i + 1] = digits[d[i] & 15];
	}
	out[2 * SHA256_DIGEST_LENGTH] = 0;
}

} // namespace

KTEST(cd9660_files_page_in_through_the_vnode_pager)
{
	const char *units = ktest_getenv("ktest.cd9660_units");
	const char *n = ktest_getenv("ktest.cd9660_files");
	if (units == nullptr || n == nullptr)
		KT_SKIP("no cd9660 image");
	struct thread *td = curthread;
	// md0 is the xorriso image.
	cdfix::Mounted mnt = cdfix::mount_md("md0");
	KT_REQUIRE(mnt.error == 0);
	int files = (int)strtol(n, nullptr, 10);
	for (int i = 0; i < files; i++) {
		char key[32], line[300];
		const char *f[3];
		snprintf(key, sizeof(key), "ktest.cd9660_f%d", i);
		const char *word = ktest_getenv(key);
		KT_REQUIRE(word != nullptr);
		KT_REQUIRE(cd_split(word, line, sizeof(line), f, 3) == 3);
		int error;
		struct vnode *vp = cdfix::lookup(f[0], &error);
		KT_CHECK_EQ(error, 0);
		if (vp == nullptr)
			continue;
		int64_t size = strtol(f[1], nullptr, 10);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		KT_CHECK_EQ(vnode_create_vobject(vp, 0, td), 0);
		VOP_UNLOCK(vp, 0, td);
		vm_object_t obj = vp->v_object;
		KT_REQUIRE(obj != nullptr);
		KT_CHECK_EQ(obj->un_pager.vnp.vnp_size, (uint64_t)size);
		int npages = (int)((size + PAGE_MASK) / PAGE_SIZE);
		KT_CHECK_EQ(obj->size, npages);

		SHA256_CTX ctx;
		SHA256_Init(&ctx);
		bool tails_zero = true;
		for (int pi = 0; pi < npages; pi++) {
			// Ask for a few pages at once now and then: only the
			// requested one stays on this small-block file system.
			int want = pi + 3 <= npages && pi % 5 == 1 ? 3 : 1;
			vm_page_t ma[3];
			alloc_run(obj, (vm_pindex_t)pi, want, ma);
			VM_OBJECT_LOCK(obj);
			int rv = vm_pager_get_pages(obj, ma, want, 0);
			VM_OBJECT_UNLOCK(obj);
			KT_CHECK_EQ(rv, PAGER_OK);
			for (int k = 1; k < want; k++)
				KT_CHECK(!resident(obj, (vm_pindex_t)(pi + k)));
			vm_page_t m = ma[0];
			int64_t off = (int64_t)pi * PAGE_SIZE;
			int len = off + PAGE_SIZE <= size ? PAGE_SIZE : (int)(size - off);
			KT_CHECK_EQ(m->valid, VM_PAGE_BITS_ALL);
			struct sf_buf *sf = sf_buf_alloc(m, 0);
			auto *p = (const uint8_t *)sf_buf_kva(sf);
			SHA256_Update(&ctx, p, (size_t)len);
			for (int b = len; b < PAGE_SIZE; b++)
				tails_zero = tails_zero && p[b] == 0;
			sf_buf_free(sf);
			unbusy(obj, m);
		}
		uint8_t d[SHA256_DIGEST_LENGTH];
		char got[2 * SHA256_DIGEST_LENGTH + 1];
		SHA256_Final(d, &ctx);
		cd_hex(d, got);
		if (strcmp(got, f[2]) != 0)
			printf("vnode pager: %s digest %s\n", f[0], got);
		KT_CHECK_STREQ(got, f[2]);
		KT_CHECK(tails_zero);

		// Again through a fresh object mapped into the kernel: touching
		// the mapping faults the pages in through the pager.
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		vnode_destroy_vobject(vp);
		KT_CHECK(vp->v_object == nullptr);
		vnode_create_vobject(vp, 0, td);
		VOP_UNLOCK(vp, 0, td);
		obj = vp->v_object;
		KT_REQUIRE(obj != nullptr);
		if (npages > 0) {
			vm_size_t len = (vm_size_t)npages * PAGE_SIZE;
			vm_offset_t addr = vm_map_min(kernel_map);
			vm_object_reference(obj);
			vm_map_lock(kernel_map);
			int rv = VMR_NO_SPACE;
			if (vm_map_findspace(kernel_map, addr, len, &addr) == 0)
				rv = vm_map_insert(kernel_map, obj, 0, addr, addr + len,
				    VM_PROT_READ, VM_PROT_READ, 0);
			vm_map_unlock(kernel_map);
			KT_CHECK_EQ(rv, VMR_SUCCESS);
			if (rv != VMR_SUCCESS) {
				vm_object_deallocate(obj);
			} else {
				u_int ins = vnodein();
				auto *p = (const volatile uint8_t *)addr;
				SHA256_Init(&ctx);
				SHA256_Update(&ctx, (const uint8_t *)p, (size_t)size);
				SHA256_Final(d, &ctx);
				cd_hex(d, got);
				KT_CHECK_STREQ(got, f[2]);
				for (vm_size_t b = (vm_size_t)size; b < len; b++)
					tails_zero = tails_zero && p[b] == 0;
				KT_CHECK(tails_zero);
				KT_CHECK(vnodein() > ins);
				KT_CHECK_EQ(vm_map_remove(kernel_map, addr, addr + len),
				    VMR_SUCCESS);
			}
		}
		// The object goes with the vnode when the volume is unmounted.
		vrele(vp);
	}
	cdfix::unmount(mnt);
}
