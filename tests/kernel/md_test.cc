// The memory disk on the running kernel: malloc, swap and preload units
// created through the control device's ioctl, their providers and nodes,
// the option refusals, MDCTL_LIST over 100 units, and (in the runner's
// "md" configuration) the preloaded image that became md0 with its
// slices, and the configuration dumps printed for the runner to check.

#include "dev/memdisk/md_var.h"
#include "geom/geom.h"
#include "geom/geom_int.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/filedesc.h"
#include "sys/uio.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"
#include "vm/uma_int.h"
#include "testfs.h"

extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);
extern "C" char *rootdevnames[2];

namespace {

int ctl(u_long cmd, struct md_ioctl *m)
{
	return mdctlioctl(nullptr, cmd, (caddr_t)m, FREAD | FWRITE, curthread);
}

struct md_ioctl rec(int type, int unit, off_t size, unsigned opts = 0, unsigned ss = 0)
{
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = type;
	m.md_unit = (unsigned)unit;
	m.md_mediasize = size;
	m.md_options = opts;
	m.md_sectorsize = ss;
	return m;
}

int detach(int unit, unsigned opts = 0)
{
	struct md_ioctl m = rec(0, unit, 0, opts);
	return ctl(MDCTL_DETACH, &m);
}

int raw(struct cdev *dev, enum uio_rw rw, void *buf, size_t len, off_t off)
{
	struct iovec iov = {buf, len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, rw, curthread};
	return rw == UIO_READ ? dev->si_devsw->d_read(dev, &uio, 0)
			      : dev->si_devsw->d_write(dev, &uio, 0);
}

struct cdev *node(int unit)
{
	char name[16];
	snprintf(name, sizeof(name), "md%d", unit);
	g_waitidle();
	return devfs_find(name);
}

// A request straight to a unit's node consumer, waited for.
int bio_on(struct cdev *dev, int cmd, off_t off, void *buf, off_t len)
{
	static int done;
	done = 0;
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = (uint8_t)cmd;
	bp->bio_offset = off;
	bp->bio_length = len;
	bp->bio_data = (caddr_t)buf;
	bp->bio_done = [](struct bio *) {
		done = 1;
		wakeup(&done);
	};
	g_io_request(bp, (struct g_consumer *)dev->si_drv2);
	for (int i = 0; i < 50 && !done; i++)
		tsleep(&done, PRIBIO, "ktmd", hz / 10);
	int error = done ? bp->bio_error : -1;
	g_destroy_bio(bp);
	return error;
}

} // namespace

KTEST(md_malloc_units)
{
	g_waitidle();  // the class loads from the event thread
	struct md_ioctl m = rec(MD_TYPE_MALLOC, 0, 1000, MD_AUTOUNIT);
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	int u = (int)m.md_unit;
	struct md_ioctl again = rec(MD_TYPE_MALLOC, u, 4096);
	KT_CHECK_EQ(ctl(MDCTL_ATTACH, &again), EBUSY);
	char name[16];
	snprintf(name, sizeof(name), "md%d", u);
	struct g_provider *pp = g_provider_by_name(name);
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, 1024);
	KT_CHECK_EQ(pp->sectorsize, 512);
	struct md_ioctl q = rec(0, u, 0);
	KT_CHECK_EQ(ctl(MDCTL_QUERY, &q), 0);
	KT_CHECK_EQ(q.md_type, MD_TYPE_MALLOC);
	KT_CHECK_EQ(q.md_mediasize, 1024);
	g_waitidle();
	KT_CHECK_EQ(detach(u), 0);
	KT_CHECK(g_provider_by_name(name) == nullptr);
	KT_CHECK_EQ(ctl(MDCTL_QUERY, &q), ENOENT);

	// A compressing unit of 1024 + 1 sectors: written, read back, deleted.
	m = rec(MD_TYPE_MALLOC, 60, 1025 * 512 - 100, MD_COMPRESS);
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	struct cdev *dev = node(60);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(2048, M_TEMP, M_WAITOK);
	for (int i = 0; i < 1024; i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	memset(buf + 1024, 0xab, 512);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 1536, 0), 0);
	memset(buf, 0x11, 512);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 512, 1024 * 512), 0);  // the last sector
	memset(buf, 0, 2048);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 2048, 0), 0);
	bool ok = true;
	for (int i = 0; i < 1024; i++)
		ok &= buf[i] == (unsigned char)(i * 7 + 3);
	for (int i = 1024; i < 1536; i++)
		ok &= buf[i] == 0xab;
	for (int i = 1536; i < 2048; i++)
		ok &= buf[i] == 0;  // never written
	KT_CHECK(ok);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 1024 * 512), 0);
	KT_CHECK(buf[0] == 0x11 && buf[511] == 0x11);
	KT_CHECK_EQ(bio_on(dev, BIO_DELETE, 0, buf, 512), 0);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 0), 0);
	KT_CHECK(buf[0] == 0 && buf[511] == 0);
	// The fwheads attribute without hints.
	int v = 0;
	KT_CHECK_EQ(g_getattr("GEOM::fwheads", (struct g_consumer *)dev->si_drv2, &v), EOPNOTSUPP);
	// Open: detach needs force.
	KT_CHECK_EQ(detach(60), EBUSY);
	KT_CHECK_EQ(detach(60, MD_FORCE), EINVAL);  // options in a detach record
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	KT_CHECK_EQ(detach(60), 0);
	free(buf, M_TEMP);
}

KTEST(md_attach_refusals_and_swap_unit)
{
	g_waitidle();  // the class loads from the event thread
	struct {
		const char *what;
		int type;
		off_t size;
		unsigned opts;
		unsigned ss;
		int error;
	} cases[] = {
	    {"malloc with force", MD_TYPE_MALLOC, 4096, MD_FORCE, 0, EINVAL},
	    {"malloc sector size 1000", MD_TYPE_MALLOC, 4096, 0, 1000, EINVAL},
	    {"preload with reserve", MD_TYPE_PRELOAD, 4096, MD_RESERVE, 0, EINVAL},
	    {"preload of any address", MD_TYPE_PRELOAD, 4096, 0, 0, EINVAL},
	    {"swap of 6000 bytes", MD_TYPE_SWAP, 6000, 0, 0, EDOM},
	    {"swap reserve without swap", MD_TYPE_SWAP, 8192, MD_RESERVE, 0, EDOM},
	    {"type 4", 4, 4096, 0, 0, EINVAL},
	};
	for (auto &c : cases) {
		struct md_ioctl m = rec(c.type, 61, c.size, c.opts, c.ss);
		m.md_base = (uintptr_t)&cases;
		int e = ctl(MDCTL_ATTACH, &m);
		if (e != c.error)
			printf("md case %s: %d\n", c.what, e);
		KT_CHECK_EQ(e, c.error);
		struct md_ioctl p = rec(0, 61, 0);
		KT_CHECK_EQ(ctl(MDCTL_PROBE, &p), ENOENT);  // nothing left behind
	}
	struct md_ioctl bad = rec(0, 61, 0);
	bad.md_version = 1;
	KT_CHECK_EQ(ctl(MDCTL_PROBE, &bad), EINVAL);
	KT_CHECK_EQ(ctl(0xC1B46D04UL, &bad), EINVAL);  // the version comes first
	bad.md_version = 0;
	KT_CHECK_EQ(ctl(0xC1B46D04UL, &bad), -3);

	// A swap-backed unit of 64 KB, written across a page boundary.
	struct md_ioctl m = rec(MD_TYPE_SWAP, 62, 65536);
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	struct cdev *dev = node(62);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(8192, M_TEMP, M_WAITOK);
	for (int i = 0; i < 8192; i++)
		buf[i] = (unsigned char)(i ^ (i >> 8));
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 8192, 4096 - 512), 0);
	memset(buf, 0, 8192);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 8192, 4096 - 512), 0);
	bool ok = true;
	for (int i = 0; i < 8192; i++)
		ok &= buf[i] == (unsigned char)(i ^ (i >> 8));
	KT_CHECK(ok);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 0), 0);
	KT_CHECK(buf[0] == 0 && buf[511] == 0);
	int pages = 0;
	size_t size = sizeof(pages);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "vm.md_resident_pages", &pages, &size,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK(pages >= 3);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	KT_CHECK_EQ(detach(62), 0);
	free(buf, M_TEMP);
}

KTEST(md_list_of_100_units)
{
	g_waitidle();  // the class loads from the event thread
	int first = -1;
	for (int i = 0; i < 100; i++) {
		struct md_ioctl m = rec(MD_TYPE_MALLOC, 0, 4096, MD_AUTOUNIT);
		KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
		if (first < 0)
			first = (int)m.md_unit;
	}
	struct md_ioctl l = rec(0, 0, 0);
	KT_CHECK_EQ(ctl(MDCTL_LIST, &l), 0);
	KT_CHECK_EQ(l.md_pad[0], 93);
	KT_CHECK_EQ(l.md_pad[1], first + 99);  // newest first
	KT_CHECK_EQ(l.md_pad[93], first + 7);
	KT_CHECK_EQ(l.md_pad[94], -1);
	g_waitidle();  // tasting opens the new units for a moment
	for (int i = 0; i < 100; i++)
		KT_CHECK_EQ(detach(first + i), 0);
}

// The runner's "md" configuration preloads an sfdisk-partitioned image.
KTEST(md_preloaded_image)
{
	g_waitidle();  // the class loads from the event thread
	const char *want = getenv("ktest.md_size");
	if (want == nullptr) {
		ktest_skip("no preloaded image");
		return;
	}
	struct g_provider *pp = g_provider_by_name("md0");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, (off_t)strtoul(want, nullptr, 0));
	KT_CHECK_STREQ(rootdevnames[0], "ufs:/dev/md0");
	struct cdev *dev = node(0);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(512, M_TEMP, M_WAITOK);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 0), 0);
	KT_CHECK(buf[510] == 0x55 && buf[511] == 0xaa);
	free(buf, M_TEMP);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD, 0, curthread), 0);

	// The image may be attached again only at its exact place, once free.
	caddr_t mod = preload_search_by_type("md_image");
	KT_REQUIRE(mod != nullptr);
	uintptr_t base = (uintptr_t)*(caddr_t *)preload_search_info(mod, MODINFO_ADDR);
	size_t len = *(size_t *)preload_search_info(mod, MODINFO_SIZE);
	struct md_ioctl m = rec(MD_TYPE_PRELOAD, 63, (off_t)len);
	m.md_base = base;
	KT_CHECK_EQ(ctl(MDCTL_ATTACH, &m), EINVAL);  // md0 holds it
	m.md_mediasize = (off_t)len - 512;
	KT_CHECK_EQ(ctl(MDCTL_ATTACH, &m), EINVAL);

	// A disk holding a copy of the image, for the text dump (which starts
	// from the disks).
	static unsigned char *copy;
	copy = (unsigned char *)malloc(len, M_TEMP, M_WAITOK);
	memcpy(copy, (void *)base, len);
	struct disk *dp = disk_alloc();
	dp->d_name = "ktd";
	dp->d_unit = 9;
	dp->d_sectorsize = 512;
	dp->d_mediasize = (off_t)len;
	dp->d_maxsize = 65536;
	dp->d_strategy = [](struct bio *bp) {
		if (bp->bio_cmd == BIO_READ)
			memcpy(bp->bio_data, copy + bp->bio_offset, (size_t)bp->bio_bcount);
		else if (bp->bio_cmd == BIO_WRITE)
			memcpy(copy + bp->bio_offset, bp->bio_data, (size_t)bp->bio_bcount);
		bp->bio_resid = 0;
		biodone(bp);
	};
	disk_create(dp, DISK_VERSION);
	g_waitidle();
	tsleep(&copy, PRIBIO, "ktmdtaste", hz / 5);
	g_waitidle();

	// The dumps, between markers, for the runner to check.
	static char out[32768];
	const char *names[] = {"kern.geom.conftxt", "kern.geom.confxml", "kern.geom.confdot"};
	for (const char *n : names) {
		size_t size = sizeof(out);
		KT_CHECK_EQ(kernel_sysctlbyname(curthread, n, out, &size, nullptr, 0, nullptr, 0), 0);
		printf("<<%s\n%s>>%s\n", n, out, n);
	}
	disk_gone(dp);
	disk_destroy(dp);
	g_waitidle();
	tsleep(&copy, PRIBIO, "ktmdgone", hz / 5);
	free(copy, M_TEMP);
}

// The runner's second image (1000 bytes) became md1; attached again through
// the control device at its exact place, the rounded-up last sector stays
// inside the image.
KTEST(md_preloaded_odd_image_reattached)
{
	g_waitidle();
	if (getenv("ktest.md_size") == nullptr) {
		ktest_skip("no preloaded image");
		return;
	}
	struct g_provider *pp = g_provider_by_name("md1");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, 1000);
	caddr_t mod = nullptr;
	u_char *base = nullptr;
	while ((mod = preload_search_next_name(mod)) != nullptr)
		if (strcmp((char *)mod + 8, "odd.img") == 0)
			base = *(u_char **)preload_search_info(mod, MODINFO_ADDR);
	KT_REQUIRE(base != nullptr);
	KT_CHECK_EQ(detach(1), 0);
	struct md_ioctl m = rec(MD_TYPE_PRELOAD, 1, 999);
	m.md_base = (uintptr_t)base;
	KT_CHECK_EQ(ctl(MDCTL_ATTACH, &m), EINVAL);  // not its size
	m.md_mediasize = 1000;
	// the image's own place and size, but sectors no provider can have
	const unsigned bad_sectors[] = {1000, 3, 768, 2 * MAXPHYS};
	for (unsigned ss : bad_sectors) {
		m.md_sectorsize = ss;
		KT_CHECK_EQ(ctl(MDCTL_ATTACH, &m), EINVAL);
		struct md_ioctl p = rec(0, 1, 0);
		KT_CHECK_EQ(ctl(MDCTL_PROBE, &p), ENOENT);
	}
	m.md_sectorsize = 0;
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	pp = g_provider_by_name("md1");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, 1024);
	u_char behind[24];
	memcpy(behind, base + 1000, sizeof(behind));
	struct cdev *dev = node(1);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(512, M_TEMP, M_WAITOK);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 512), 0);
	bool ok = true;
	for (int i = 0; i < 512; i++)
		ok &= buf[i] == (i < 488 ? (unsigned char)((512 + i) * 7 + 1) : 0);
	KT_CHECK(ok);
	memset(buf, 0xee, 512);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 512, 512), 0);
	KT_CHECK(base[999] == 0xee);
	KT_CHECK_EQ(memcmp(behind, base + 1000, sizeof(behind)), 0);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	free(buf, M_TEMP);
}

// ---- Units over a file --------------------------------------------------

#define MDV_VA 0x33000000u  // one user page for the file's path

static pt_entry_t mdv_ptable[NPTEPG] __aligned(PAGE_SIZE);
static char mdv_page[PAGE_SIZE] __aligned(PAGE_SIZE);

// The attach record's path is read from user memory.
static char *mdv_path(const char *path)
{
	static bool mapped;
	if (!mapped) {
		auto pa = [](const void *va) { return (vm_paddr_t)((vm_offset_t)va - KERNBASE); };
		mdv_ptable[(MDV_VA >> PAGE_SHIFT) & (NPTEPG - 1)] =
		    pa(mdv_page) | PG_V | PG_RW | PG_U;
		PTD_base[MDV_VA >> PDRSHIFT] = pa(mdv_ptable) | PG_V | PG_RW | PG_U;
		invltlb();
		mapped = true;
	}
	strlcpy(mdv_page, path, PAGE_SIZE);
	return (char *)(uintptr_t)MDV_VA;
}

// A unit over an 8-sector file of the test file system: sectors read
// through the provider come from the file, sectors written land in it,
// and detaching closes the file. A missing file, a directory opened for
// writing and a read-only directory are refused without leaving a unit.
KTEST(md_vnode_unit)
{
	g_waitidle();
	struct thread *td = curthread;
	testfs::fs *f = testfs::newfs();
	testfs::mount_fs(f, nullptr, 0, "/");
	testfs::node *img = testfs::mkfile(f, f->root, "disk.img");
	testfs::mkdir(f, f->root, "dir");
	for (int i = 0; i < 4096; i++)
		img->data[i] = (char)(i * 5 + 1);
	img->size = 4096;
	struct vnode *root;
	KT_REQUIRE(testfs::vget(f->mp, f->root, &root) == 0);
	VOP_UNLOCK(root, 0, td);
	struct vnode *saved = rootvnode;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *saved_cdir = fdp->fd_cdir;
	rootvnode = root;
	fdp->fd_cdir = root;

	struct md_ioctl m = rec(MD_TYPE_VNODE, 63, 0);
	m.md_file = mdv_path("/disk.img");
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	struct g_provider *pp = g_provider_by_name("md63");
	KT_REQUIRE(pp != nullptr);
	KT_CHECK_EQ(pp->mediasize, 4096);
	struct md_ioctl q = rec(0, 63, 0);
	q.md_file = mdv_path("");  // the query writes the file's name back
	KT_CHECK_EQ(ctl(MDCTL_QUERY, &q), 0);
	KT_CHECK_EQ(q.md_type, MD_TYPE_VNODE);
	KT_CHECK_STREQ(mdv_page, "/disk.img");
	struct cdev *dev = node(63);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, td) == 0);
	auto *buf = (unsigned char *)malloc(1024, M_TEMP, M_WAITOK);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 1024, 2 * 512), 0);
	bool ok = true;
	for (int i = 0; i < 1024; i++)
		ok &= buf[i] == (unsigned char)((1024 + i) * 5 + 1);
	KT_CHECK(ok);
	memset(buf, 0xc3, 512);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 512, 5 * 512), 0);
	ok = true;
	for (int i = 0; i < 4096; i++)
		ok &= (unsigned char)img->data[i] ==
		      (i / 512 == 5 ? 0xc3 : (unsigned char)(i * 5 + 1));
	KT_CHECK(ok);
	KT_CHECK_EQ(img->size, 4096);
	KT_CHECK_EQ(bio_on(dev, BIO_READ, 5 * 512, buf + 512, 512), 0);
	KT_CHECK(buf[512] == 0xc3 && buf[1023] == 0xc3);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	g_waitidle();
	KT_CHECK_EQ(detach(63), 0);
	KT_CHECK(g_provider_by_name("md63") == nullptr);
	free(buf, M_TEMP);

	// A file shorter than a sector, and an empty one given a size, are
	// disks too: the first sector's read comes back short, not failed.
	testfs::node *small = testfs::mkfile(f, f->root, "small.img");
	memset(small->data, 0x5a, 100);
	small->size = 100;
	testfs::mkfile(f, f->root, "empty.img");
	// A compressed image of no chunks: the 8-byte header alone.
	testfs::node *none = testfs::mkfile(f, f->root, "none.cmp");
	none->size = 8;
	struct {
		const char *path;
		off_t size;
		unsigned opts;
		off_t provider;
	} short_files[] = {
	    {"/small.img", 0, 0, 512},
	    {"/empty.img", 8192, 0, 8192},
	    {"/none.cmp", 0, MD_CMPIMAGE | MD_READONLY, 0},
	};
	for (auto &c : short_files) {
		m = rec(MD_TYPE_VNODE, 63, c.size, c.opts);
		m.md_file = mdv_path(c.path);
		int e = ctl(MDCTL_ATTACH, &m);
		if (e != 0)
			printf("md vnode %s: %d\n", c.path, e);
		KT_CHECK_EQ(e, 0);
		if (e != 0)
			continue;
		pp = g_provider_by_name("md63");
		KT_CHECK(pp != nullptr && pp->mediasize == c.provider);
		g_waitidle();
		KT_CHECK_EQ(detach(63), 0);
	}

	struct {
		const char *path;
		unsigned opts;
		int error;
	} refused[] = {
	    {"/none.img", 0, ENOENT},
	    {"/dir", 0, EISDIR},
	    {"/dir", MD_READONLY, EINVAL},
	};
	for (auto &c : refused) {
		m = rec(MD_TYPE_VNODE, 63, 0, c.opts);
		m.md_file = mdv_path(c.path);
		int e = ctl(MDCTL_ATTACH, &m);
		if (e != c.error)
			printf("md vnode %s %#x: %d\n", c.path, c.opts, e);
		KT_CHECK_EQ(e, c.error);
		struct md_ioctl p = rec(0, 63, 0);
		KT_CHECK_EQ(ctl(MDCTL_PROBE, &p), ENOENT);
	}

	fdp->fd_cdir = saved_cdir;
	rootvnode = saved;
	vrele(root);
	testfs::destroy(f);
}

namespace {

// Calls into the test file system (whose mounts are not MP-safe) made
// without Giant.
int giantless;
int (*real_getattr)(struct vop_getattr_args *);
int (*real_read)(struct vop_read_args *);

void note_giant()
{
	if (!mtx_owned(&Giant))
		giantless++;
}

int giant_getattr(struct vop_getattr_args *a)
{
	note_giant();
	return real_getattr(a);
}

int giant_read(struct vop_read_args *a)
{
	note_giant();
	return real_read(a);
}

int giant_close(struct vop_close_args *a)
{
	note_giant();
	return vop_close_call(testfs::vnodeops.vop_default, a);
}

} // namespace

// A file-backed unit on a file system that is not MP-safe calls into it
// only under Giant: at attach (the attributes, the first sector, a
// compressed image's table), from its thread and when it is destroyed.
KTEST(md_vnode_unit_holds_giant_for_its_file_system)
{
	g_waitidle();
	struct thread *td = curthread;
	testfs::fs *f = testfs::newfs();
	testfs::mount_fs(f, nullptr, 0, "/");
	KT_REQUIRE(VFS_NEEDSGIANT(f->mp));
	testfs::node *img = testfs::mkfile(f, f->root, "plain.img");
	for (int i = 0; i < 2048; i++)
		img->data[i] = (char)(i * 3);
	img->size = 2048;
	// a compressed image of one 512-byte chunk, a stored DEFLATE block
	testfs::node *cmp = testfs::mkfile(f, f->root, "cmp.img");
	const uint8_t head[21] = {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 16, 0, 0, 2, 5,
				  0x01, 0x00, 0x02, 0xff, 0xfd};
	memcpy(cmp->data, head, sizeof(head));
	for (int i = 0; i < 512; i++)
		cmp->data[21 + i] = (char)(i ^ 0x5a);
	cmp->size = 16 + 517;
	struct vnode *root;
	KT_REQUIRE(testfs::vget(f->mp, f->root, &root) == 0);
	VOP_UNLOCK(root, 0, td);
	struct vnode *saved = rootvnode;
	struct filedesc *fdp = td->td_proc->p_fd;
	struct vnode *saved_cdir = fdp->fd_cdir;
	rootvnode = root;
	fdp->fd_cdir = root;
	real_getattr = testfs::vnodeops.vop_getattr;
	real_read = testfs::vnodeops.vop_read;
	testfs::vnodeops.vop_getattr = giant_getattr;
	testfs::vnodeops.vop_read = giant_read;
	testfs::vnodeops.vop_close = giant_close;
	giantless = 0;
	// requests come from user space without Giant
	int held = 0;
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		held++;
	}

	const struct {
		const char *path;
		unsigned opts;
	} units[] = {{"/plain.img", 0}, {"/cmp.img", MD_CMPIMAGE | MD_READONLY}};
	auto *buf = (unsigned char *)malloc(512, M_TEMP, M_WAITOK);
	for (auto &u : units) {
		struct md_ioctl m = rec(MD_TYPE_VNODE, 64, 0, u.opts);
		m.md_file = mdv_path(u.path);
		KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
		struct cdev *dev = node(64);
		KT_REQUIRE(dev != nullptr);
		KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD, 0, td) == 0);
		if (u.opts) {
			KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 0), 0);
			if (!(buf[1] == (1 ^ 0x5a) && buf[511] == (unsigned char)(511 ^ 0x5a)))
				printf("cmp read %02x %02x %02x %02x\n", buf[0], buf[1], buf[2], buf[511]);
			KT_CHECK(buf[1] == (1 ^ 0x5a) && buf[511] == (unsigned char)(511 ^ 0x5a));
		} else {
			KT_CHECK_EQ(raw(dev, UIO_READ, buf, 512, 512), 0);
			KT_CHECK(buf[1] == (unsigned char)(513 * 3));
		}
		KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD, 0, td), 0);
		g_waitidle();
		KT_CHECK_EQ(detach(64), 0);
		KT_CHECK(!mtx_owned(&Giant));
	}
	KT_CHECK_EQ(giantless, 0);
	free(buf, M_TEMP);
	while (held-- > 0)
		mtx_lock(&Giant);

	testfs::vnodeops.vop_getattr = real_getattr;
	testfs::vnodeops.vop_read = real_read;
	testfs::vnodeops.vop_close = nullptr;
	fdp->fd_cdir = saved_cdir;
	rootvnode = saved;
	vrele(root);
	testfs::destroy(f);
}

// A malloc unit stores an item only for a sector written with mixed
// bytes: a uniform sector of a compressing unit replaces its item, a
// delete gives it back; the geometry hints of the attach are answered.
KTEST(md_malloc_items_and_hints)
{
	g_waitidle();
	struct md_ioctl m = rec(MD_TYPE_MALLOC, 59, 64 * 512, MD_COMPRESS);
	m.md_fwsectors = 63;
	m.md_fwheads = 16;
	KT_REQUIRE(ctl(MDCTL_ATTACH, &m) == 0);
	struct g_provider *pp = g_provider_by_name("md59");
	KT_REQUIRE(pp != nullptr);
	auto *sc = (struct md_s *)pp->geom->softc;
	KT_REQUIRE(sc != nullptr && sc->uma != nullptr);
	auto live = [&] {
		u_int64_t allocs = 0, frees = 0;
		uma_zone_sumstat(sc->uma, nullptr, &allocs, &frees);
		return (int64_t)(allocs - frees);
	};
	struct cdev *dev = node(59);
	KT_REQUIRE(dev != nullptr);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread) == 0);
	auto *buf = (unsigned char *)malloc(1024, M_TEMP, M_WAITOK);
	for (int i = 0; i < 1024; i++)
		buf[i] = (unsigned char)(i * 13 + 1);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 1024, 8 * 512), 0);
	KT_CHECK_EQ(live(), 2);
	memset(buf, 0x77, 512);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 512, 20 * 512), 0); // no item
	KT_CHECK_EQ(live(), 2);
	KT_CHECK_EQ(raw(dev, UIO_WRITE, buf, 512, 8 * 512), 0);	 // the item goes
	KT_CHECK_EQ(live(), 1);
	KT_CHECK_EQ(bio_on(dev, BIO_DELETE, 9 * 512, buf, 512), 0);
	KT_CHECK_EQ(live(), 0);
	KT_CHECK_EQ(raw(dev, UIO_READ, buf, 1024, 8 * 512), 0);
	bool ok = true;
	for (int i = 0; i < 1024; i++)
		ok &= buf[i] == (i < 512 ? 0x77 : 0);
	KT_CHECK(ok);
	int v = 0;
	KT_CHECK_EQ(g_getattr("GEOM::fwsectors", (struct g_consumer *)dev->si_drv2, &v), 0);
	KT_CHECK_EQ(v, 63);
	KT_CHECK_EQ(g_getattr("GEOM::fwheads", (struct g_consumer *)dev->si_drv2, &v), 0);
	KT_CHECK_EQ(v, 16);
	KT_CHECK_EQ(g_getattr("GEOM::candelete", (struct g_consumer *)dev->si_drv2, &v),
		    EOPNOTSUPP);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	free(buf, M_TEMP);
	g_waitidle();
	KT_CHECK_EQ(detach(59), 0);
}
