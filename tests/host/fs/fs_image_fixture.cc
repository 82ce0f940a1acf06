// The image harness: block reads from the image in place of the buffer
// cache (this program is linked so that these definitions win over the
// kernel's), the consumer open and close, the mount on /mnt and the
// listing form of the outside tools.

#include "fs_image_fixture.h"
#include "file_bytes.h"

#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/lock.h"
#include "sys/sx.h"
#include "sys/ucred.h"
#include "vm/uma.h"
#include "ufs/ffs/softdep.h"

#include "sys/pcpu.h"
#include "sys/signal.h"

// What the kernel library leaves to the program that links it.
extern "C" {
struct pcpu __pcpu[MAXCPU];
void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = ~0u; }
void psignal(struct proc *, int) {}
void userret(struct thread *, struct trapframe *, uint64_t) {}
}

extern "C" struct sx topology_lock;
extern "C" struct mtx devmtx;
extern "C" struct vfsconf cd9660_vfsconf;
extern "C" struct vfsconf ufs_vfsconf;
extern "C" uma_zone_t acl_zone;
extern "C" void aclinit(void *);

namespace fsimg {

Image &image()
{
	static Image im;
	return im;
}

std::vector<unsigned char> read_file(const std::string &path)
{
	return file_bytes(path);
}

// The C library's environment, not the kernel's.
#undef getenv
std::string image_dir()
{
	const char *d = getenv("FS_IMAGE_DIR");
	return d != nullptr ? d : "";
}

} // namespace fsimg

using fsimg::image;

// ---- The medium ---------------------------------------------------------------

static void image_strategy(struct bufobj *, struct buf *bp)
{
	fsimg::Image &im = image();
	int64_t off = bp->b_iooffset;
	long len = bp->b_bcount;
	bp->b_resid = 0;
	bp->b_error = 0;
	bp->b_ioflags &= (uint8_t)~BIO_ERROR;
	if (bp->b_iocmd == BIO_WRITE) {
		im.writes.push_back({off, len});
		if (im.record && off >= 0 && off + len <= (int64_t)im.bytes.size() &&
		    !(im.fail_write_offset >= off && im.fail_write_offset < off + len))
			im.log.push_back({off, std::vector<unsigned char>(bp->b_data, bp->b_data + len)});
		if (im.absorb_writes_past_end && off >= 0 && off + len > (int64_t)im.bytes.size() &&
		    im.fail_write_offset < 0) {
			if (off < (int64_t)im.bytes.size())
				memcpy(im.bytes.data() + off, bp->b_data, im.bytes.size() - (size_t)off);
			bp->b_flags |= B_DONE;
			return;
		}
		if ((im.fail_write_offset >= off && im.fail_write_offset < off + len) || off < 0 ||
		    off + len > (int64_t)im.bytes.size()) {
			bp->b_error = EIO;
			bp->b_ioflags |= BIO_ERROR;
			bp->b_resid = len;
			return;
		}
		memcpy(im.bytes.data() + off, bp->b_data, (size_t)len);
		bp->b_flags |= B_DONE;
		return;
	}
	im.reads++;
	im.offsets.push_back(off);
	if (im.fail_offset >= off && im.fail_offset < off + len) {
		bp->b_error = EIO;
		bp->b_ioflags |= BIO_ERROR;
		bp->b_resid = len;
		return;
	}
	int64_t have = (int64_t)im.bytes.size() - off;
	if (off < 0 || have <= 0) {
		memset(bp->b_data, 0, (size_t)len);
		bp->b_error = EIO;
		bp->b_ioflags |= BIO_ERROR;
		bp->b_resid = len;
		return;
	}
	long n = have < len ? (long)have : len;
	memcpy(bp->b_data, im.bytes.data() + off, (size_t)n);
	if (n < len)
		memset(bp->b_data + n, 0, (size_t)(len - n));
	bp->b_flags |= B_DONE;
}

static struct buf_ops image_bufops = {"image", nullptr, image_strategy, nullptr};

extern "C" {

struct buf_ops *g_vfs_bufops = &image_bufops;
static struct bufobj *opened_bufobj;  // the disk's, while open

int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr)
{
	fsimg::Image &im = image();
	im.opened_as = fsname;
	im.opened_for_write = wr;
	if (im.open_error != 0) {
		*cpp = nullptr;
		return im.open_error;
	}
	im.opens++;
	static char consumer_token;
	*cpp = (struct g_consumer *)&consumer_token;
	opened_bufobj = &vp->v_bufobj;
	vp->v_bufobj.bo_ops = &image_bufops;
	vp->v_bufobj.bo_private = *cpp;
	vp->v_bufobj.bo_bsize = 512;
	return 0;
}

// The close writes and drops the disk's buffers, as GEOM's does.
void g_vfs_close(struct g_consumer *, struct thread *td)
{
	image().closes++;
	if (image().delayed && opened_bufobj != nullptr)
		bufobj_invalbuf(opened_bufobj, V_SAVE, td, 0, 0);
	opened_bufobj = nullptr;
}

// Access changes of the consumer g_vfs_open handed out (updates between
// read-only and read-write): the write count follows them.
int g_access(struct g_consumer *, int, int dcw, int)
{
	fsimg::Image &im = image();
	if (im.opened_for_write + dcw < 0)
		return EINVAL;
	im.opened_for_write += dcw;
	return 0;
}

// ---- The delayed-write cache -------------------------------------------------
// Buffers hang on their vnode's clean and dirty lists as in the kernel, so
// the file system's own walks (fsync, the soft-update flushes, vinvalbuf)
// find them; a buffer handed out is locked until released.

static std::set<struct buf *> &cache()
{
	static std::set<struct buf *> c;
	return c;
}

static struct buf *new_buf(int size)
{
	auto *bp = (struct buf *)malloc(sizeof(struct buf), M_TEMP, M_WAITOK | M_ZERO);
	LIST_INIT(&bp->b_dep);
	BUF_LOCKINIT(bp);
	bp->b_data = (caddr_t)malloc((size_t)(size > 0 ? size : 1), M_TEMP, M_WAITOK | M_ZERO);
	bp->b_bcount = size;
	bp->b_bufsize = size;
	return bp;
}

static void free_buf(struct buf *bp)
{
	free(bp->b_data, M_TEMP);
	free(bp, M_TEMP);
}

// The cached buffer of the block, locked (made when absent, without data).
static struct buf *cache_get(struct vnode *vp, int64_t blkno, int size)
{
	struct bufobj *bo = &vp->v_bufobj;
	BO_LOCK(bo);
	struct buf *bp = gbincore(bo, blkno);
	BO_UNLOCK(bo);
	if (bp != nullptr) {
		// One thread: a buffer asked for again while held is a fault.
		EXPECT_EQ(BUF_REFCNT(bp), 0) << "block " << blkno << " asked for while held";
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		if (bp->b_bcount != size)
			allocbuf(bp, size);
		// As the kernel's getblk: valid data shows as B_CACHE, and B_DONE
		// is cleared for the next I/O.
		bp->b_flags |= B_CACHE;
		bp->b_flags &= ~B_DONE;
		return bp;
	}
	bp = new_buf(size);
	BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
	bp->b_lblkno = blkno;
	bp->b_blkno = blkno;
	BO_LOCK(bo);
	bgetvp(vp, bp);
	BO_UNLOCK(bo);
	cache().insert(bp);
	return bp;
}

// (Buffers of the cache stay out of the count of those held: the file
// system locks dirty ones itself to write them.)
static void cache_release(struct buf *bp)
{
	bp->b_flags &= ~B_REMFREE;
	if (bp->b_iocmd == BIO_WRITE && (bp->b_ioflags & BIO_ERROR) && !(bp->b_flags & B_INVAL)) {
		// A failed write stays to be written again.
		bp->b_ioflags &= ~BIO_ERROR;
		bdirty(bp);
	} else if ((bp->b_flags & (B_NOCACHE | B_INVAL)) || (bp->b_ioflags & BIO_ERROR) ||
		   ((bp->b_flags & B_RELBUF) && !(bp->b_flags & B_DELWRI))) {
		// Records on a buffer thrown away are lost ordering: the hook
		// panics, as the kernel's release does.
		if (!LIST_EMPTY(&bp->b_dep) && bioops.deallocate_dependencies != nullptr)
			bioops.deallocate_dependencies(bp);
		bp->b_flags &= ~B_DELWRI;
		BUF_UNLOCK(bp);
		brelvp(bp);
		cache().erase(bp);
		free_buf(bp);
		return;
	}
	bp->b_flags &= ~(B_ASYNC | B_RELBUF | B_NOCACHE);
	BUF_UNLOCK(bp);
}

// A write of a held buffer: the start hook (in the file system's
// strategy), the medium, the completion hook, the release.
static void cache_write_start(struct buf *bp)
{
	bp->b_flags &= ~B_DONE;
	bp->b_ioflags &= (uint8_t)~BIO_ERROR;
	bundirty(bp);
	bp->b_iocmd = BIO_WRITE;
	if (bp->b_vp->v_type == VCHR) {
		bp->b_iooffset = bp->b_blkno * 512;
		bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	} else {
		VOP_STRATEGY(bp->b_vp, bp);
	}
}

static int cache_write_finish(struct buf *bp)
{
	if (!LIST_EMPTY(&bp->b_dep) && bioops.write_complete != nullptr)
		bioops.write_complete(bp);
	bp->b_flags |= B_DONE;
	int error = (bp->b_ioflags & BIO_ERROR) ? (bp->b_error != 0 ? bp->b_error : EIO) : 0;
	cache_release(bp);
	return error;
}

static int cache_write(struct buf *bp)
{
	cache_write_start(bp);
	return cache_write_finish(bp);
}

} // extern "C"

namespace fsimg {

std::vector<struct buf *> dirty_buffers()
{
	std::vector<struct buf *> v;
	for (struct buf *bp : cache())
		if (bp->b_flags & B_DELWRI)
			v.push_back(bp);
	return v;
}

int write_dirty(struct buf *bp)
{
	EXPECT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0) << "dirty buffer held";
	return cache_write(bp);
}

void start_write(struct buf *bp)
{
	EXPECT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0) << "dirty buffer held";
	cache_write_start(bp);
}

int finish_write(struct buf *bp) { return cache_write_finish(bp); }

size_t cached_buffers() { return cache().size(); }

std::string describe_cache()
{
	std::string s;
	for (struct buf *bp : cache())
		s += "vnode type " + std::to_string(bp->b_vp->v_type) + " block " +
		     std::to_string(bp->b_lblkno) + " at " + std::to_string(bp->b_blkno) +
		     ((bp->b_flags & B_DELWRI) ? " dirty" : "") +
		     (LIST_EMPTY(&bp->b_dep) ? "" : " with records") + "\n";
	return s;
}

bool dirty_buffers_hold(struct buf *bp)
{
	return cache().count(bp) != 0 && (bp->b_flags & B_DELWRI);
}

} // namespace fsimg

extern "C" {

// A buffer of its own for every read, released by brelse; reads of the
// disk node go to the medium, reads of a file system's vnodes through
// its strategy operation. With the cache a buffer read before is found
// again.
int bread(struct vnode *vp, int64_t blkno, int size, struct ucred *, struct buf **bpp)
{
	struct buf *bp;
	// As the kernel's: a size no buffer can hold gets no buffer.
	if (size < 0 || size > MAXBSIZE) {
		*bpp = nullptr;
		return EINVAL;
	}
	if (image().delayed) {
		bp = cache_get(vp, blkno, size);
		*bpp = bp;
		if (bp->b_flags & B_CACHE)
			return 0;
	} else {
		bp = new_buf(size);
		bp->b_lblkno = blkno;
		bp->b_blkno = blkno;
		bp->b_vp = vp;
		bp->b_bufobj = &vp->v_bufobj;
		image().live_buffers++;
		*bpp = bp;
	}
	bp->b_iocmd = BIO_READ;
	if (vp->v_type == VCHR) {
		bp->b_iooffset = blkno * 512;
		vp->v_bufobj.bo_ops->bop_strategy(&vp->v_bufobj, bp);
	} else {
		VOP_STRATEGY(vp, bp);
	}
	if (bp->b_ioflags & BIO_ERROR) {
		// A failed read is not kept.
		if (image().delayed)
			bp->b_flags |= B_INVAL;
		return bp->b_error != 0 ? bp->b_error : EIO;
	}
	if (image().delayed)
		bp->b_flags |= B_CACHE;
	return 0;
}

int breadn(struct vnode *vp, int64_t blkno, int size, int64_t *, int *, int,
	   struct ucred *cred, struct buf **bpp)
{
	return bread(vp, blkno, size, cred, bpp);
}

void brelse(struct buf *bp)
{
	if (cache().count(bp) != 0) {
		cache_release(bp);
		return;
	}
	// Without the cache nothing keeps a buffer: records still on it would
	// dangle, so the hook panics, as the kernel's release of a buffer
	// thrown away does.
	if (!LIST_EMPTY(&bp->b_dep) && bioops.deallocate_dependencies != nullptr)
		bioops.deallocate_dependencies(bp);
	image().live_buffers--;
	free_buf(bp);
}

// Buffers here sit on no free queue: the mark alone, which the release
// clears.
void bremfree(struct buf *bp) { bp->b_flags |= B_REMFREE; }

void bqrelse(struct buf *bp) { brelse(bp); }

void g_vfs_strategy(struct bufobj *bo, struct buf *bp) { image_strategy(bo, bp); }

// Direct reads of the disk (a snapshot's readblock) come from the image
// too, with its read fault.
struct bio *g_alloc_bio(void)
{
	return (struct bio *)malloc(sizeof(struct bio), M_TEMP, M_WAITOK | M_ZERO);
}

void g_destroy_bio(struct bio *bip) { free(bip, M_TEMP); }

// Writes here finish before they return: no write is ever running.
void waitrunningbufspace(void) {}

// Every request here is done when it returns.
int biowait(struct bio *bip, const char *)
{
	if (bip->bio_error != 0)
		return bip->bio_error;
	return (bip->bio_flags & BIO_ERROR) ? EIO : 0;
}

void g_io_request(struct bio *bip, struct g_consumer *)
{
	struct buf b;
	memset(&b, 0, sizeof(b));
	b.b_iocmd = bip->bio_cmd == BIO_WRITE ? BIO_WRITE : BIO_READ;
	b.b_iooffset = bip->bio_offset;
	b.b_bcount = (long)bip->bio_length;
	b.b_data = bip->bio_data;
	image_strategy(nullptr, &b);
	bip->bio_error = b.b_error;
	if (b.b_error != 0)
		bip->bio_flags |= BIO_ERROR;
	bip->bio_flags |= BIO_DONE;
}

// A buffer of the block, not read (without the cache, there is nothing to
// find it in).
struct buf *getblk(struct vnode *vp, int64_t blkno, int size, int, int, int)
{
	if (size < 0 || size > MAXBSIZE)
		return nullptr;
	if (image().delayed)
		return cache_get(vp, blkno, size);
	struct buf *bp = new_buf(size);
	bp->b_lblkno = blkno;
	bp->b_blkno = blkno;
	bp->b_vp = vp;
	bp->b_bufobj = &vp->v_bufobj;
	image().live_buffers++;
	return bp;
}

struct buf *incore(struct bufobj *bo, int64_t blkno)
{
	if (!image().delayed)
		return nullptr;
	BO_LOCK(bo);
	struct buf *bp = gbincore(bo, blkno);
	BO_UNLOCK(bo);
	return bp;
}

int bufwait(struct buf *bp)
{
	return (bp->b_ioflags & BIO_ERROR) ? (bp->b_error != 0 ? bp->b_error : EIO) : 0;
}

void vfs_busy_pages(struct buf *, int) {}
// A cached buffer moves between its vnode's clean and dirty lists.
void bundirty(struct buf *bp)
{
	bool moves = (bp->b_flags & B_DELWRI) && cache().count(bp) != 0;
	bp->b_flags &= ~B_DELWRI;
	if (moves)
		reassignbuf(bp);
}
void bdirty(struct buf *bp)
{
	bool moves = !(bp->b_flags & B_DELWRI) && cache().count(bp) != 0;
	bp->b_flags |= B_DELWRI;
	if (moves)
		reassignbuf(bp);
}
void bufdone(struct buf *bp) { bp->b_flags |= B_DONE; }
void vfs_bio_clrbuf(struct buf *bp) { memset(bp->b_data, 0, (size_t)bp->b_bcount); }

// Every write goes to the medium now, through the vnode's strategy.
static int image_write(struct buf *bp)
{
	bp->b_iocmd = BIO_WRITE;
	if (bp->b_vp->v_type == VCHR) {
		bp->b_iooffset = bp->b_blkno * 512;
		image_strategy(&bp->b_vp->v_bufobj, bp);
	} else {
		VOP_STRATEGY(bp->b_vp, bp);
	}
	int error = bufwait(bp);
	brelse(bp);
	return error;
}

// With the cache a write goes through the hooks, and a delayed write waits.
static int any_write(struct buf *bp)
{
	return cache().count(bp) != 0 ? cache_write(bp) : image_write(bp);
}

int bwrite(struct buf *bp) { return any_write(bp); }
int bawrite(struct buf *bp) { return any_write(bp); }
int bufwrite(struct buf *bp) { return any_write(bp); }
void bdwrite(struct buf *bp)
{
	if (cache().count(bp) == 0) {
		(void)image_write(bp);
		return;
	}
	bdirty(bp);
	bp->b_flags |= B_CACHE;
	cache_release(bp);
}
int vfs_bio_awrite(struct buf *bp) { return any_write(bp); }
void cluster_write(struct vnode *, struct buf *bp, uint64_t, int) { (void)any_write(bp); }
int buf_dirty_count_severe(void) { return 0; }

// A buffer grows or shrinks in place; new bytes are zero.
int allocbuf(struct buf *bp, int size)
{
	auto *data = (caddr_t)malloc((size_t)(size > 0 ? size : 1), M_TEMP, M_WAITOK | M_ZERO);
	memcpy(data, bp->b_data, (size_t)(size < bp->b_bufsize ? size : bp->b_bufsize));
	free(bp->b_data, M_TEMP);
	bp->b_data = data;
	bp->b_bcount = bp->b_bufsize = size;
	return 1;
}

// The cache's buffers past a new length are dropped (without the cache
// there are none).
int vtruncbuf(struct vnode *vp, struct ucred *, struct thread *, int64_t length, int blksize)
{
	int64_t first = (length + blksize - 1) / blksize;
	std::vector<struct buf *> gone;
	for (struct buf *bp : cache())
		if (bp->b_vp == vp && bp->b_lblkno >= first)
			gone.push_back(bp);
	for (struct buf *bp : gone) {
		BUF_LOCK(bp, LK_EXCLUSIVE, nullptr);
		bp->b_flags |= B_INVAL | B_RELBUF;
		bp->b_flags &= ~B_ASYNC;
		cache_release(bp);
	}
	return 0;
}

// No VM objects: file data lives in the buffers alone.
int vnode_create_vobject_off(struct vnode *, int64_t, struct thread *) { return 0; }
void vnode_destroy_vobject(struct vnode *) {}
void vnode_pager_setsize(struct vnode *, int64_t) {}

int cluster_read(struct vnode *vp, uint64_t, int64_t lblkno, long size, struct ucred *cred,
		 long, int, struct buf **bpp)
{
	return bread(vp, lblkno, (int)size, cred, bpp);
}

} // extern "C"

// ---- The fixture ----------------------------------------------------------

namespace fsimg {

void FsImageFixture::SetUp()
{
	NameiFixture::SetUp();
	if (!mtx_initialized(&devmtx))
		mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	if (!(topology_lock.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&topology_lock, "GEOM topology");
	// Soft-update volumes take the records' lock, which a boot sets up
	// from its start-up list; nothing here runs that list.
	if (!mtx_initialized(&lk))
		mtx_init(&lk, "Softdep Lock", nullptr, MTX_DEF);
	// The ACL zone too (a volume may ask for ACLs).
	if (acl_zone == nullptr)
		aclinit(nullptr);
	if (vfs_byname("cd9660") == nullptr)
		vfs_register(&cd9660_vfsconf);
	if (vfs_byname("ufs") == nullptr)
		vfs_register(&ufs_vfsconf);
	image() = Image();
	disksw.d_flags = D_DISK;
	disksw.d_name = "md";
	diskdev.si_devsw = &disksw;
	diskdev.si_name = diskdev.__si_namebuf;
	// A device number unlike its unit number (0).
	diskpriv.inode = 4242;
	strlcpy(diskdev.__si_namebuf, "md0", sizeof(diskdev.__si_namebuf));
	devdir = testfs::mkdir(A, A->root, "dev");
	devnode = testfs::add(A, devdir, "md0", VCHR);
	devnode->rdev = &diskdev;
	devnode->mode = 0640;
	mntnode = testfs::mkdir(A, A->root, "mnt");
}

void FsImageFixture::TearDown()
{
	// A plain unmount fails while a test still holds one of its vnodes.
	if (mp != nullptr && unmount(0) != 0) {
		ADD_FAILURE() << "vnodes left in use";
		EXPECT_EQ(unmount(MF_FORCE), 0);
	}
	EXPECT_EQ(image().live_buffers, 0) << "buffers left unreleased";
	EXPECT_EQ(image().opens, image().closes) << "consumer left open";
	NameiFixture::TearDown();
}

int FsImageFixture::mount(const char *type,
			  const std::vector<std::pair<std::string, const char *>> &opts,
			  int flags)
{
	struct vfsconf *vfsp = vfs_byname(type);
	if (vfsp == nullptr)
		return ENODEV;
	std::vector<struct iovec> iov;
	std::vector<std::string> keep;
	keep.reserve(opts.size() * 2 + 2);
	auto add = [&](const std::string &name, const char *value) {
		keep.push_back(name);
		iov.push_back({(void *)keep.back().c_str(), keep.back().size() + 1});
		if (value == nullptr) {
			iov.push_back({nullptr, 0});
		} else {
			keep.push_back(value);
			iov.push_back({(void *)keep.back().c_str(), keep.back().size() + 1});
		}
	};
	bool has_from = false;
	for (auto &o : opts)
		has_from |= o.first == "from";
	if (!has_from)
		add("from", "/dev/md0");
	for (auto &o : opts)
		if (o.first != "from" || o.second != nullptr)
			add(o.first, o.second);
	struct uio auio{};
	auio.uio_iov = iov.data();
	auio.uio_iovcnt = (int)iov.size();
	auio.uio_segflg = UIO_SYSSPACE;
	struct vfsoptlist *optlist;
	int error = vfs_buildopts(&auio, &optlist);
	if (error != 0)
		return error;

	struct vnode *covered;
	EXPECT_EQ(lookup("/mnt", &covered), 0);
	struct mount *nmp;
	vfs_mount_alloc(covered, vfsp, "/mnt", td, &nmp);
	nmp->mnt_optnew = optlist;
	nmp->mnt_flag |= flags;
	console.clear();
	fake::console.clear();
	error = nmp->mnt_op->vfs_mount(nmp, td);
	console = fake::console;
	if (error != 0) {
		EXPECT_EQ(nmp->mnt_data, nullptr) << "private data left on a failed mount";
		vfs_freeopts(nmp->mnt_optnew);
		nmp->mnt_optnew = nullptr;
		vfs_mount_destroy(nmp, td);
		vrele(covered);
		return error;
	}
	nmp->mnt_opt = nmp->mnt_optnew;
	nmp->mnt_optnew = nullptr;
	covered->v_mountedhere = nmp;  // the lookup's reference is the mount's
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, nmp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_unbusy(nmp, td);
	mp = nmp;
	return 0;
}

int FsImageFixture::unmount(int flags)
{
	cache_purgevfs(mp);
	int error = dounmount(mp, flags, td);
	if (error == 0)
		mp = nullptr;
	return error;
}

int FsImageFixture::lookup(const std::string &path, struct vnode **vpp, bool follow)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, follow ? FOLLOWLINK : 0, UIO_SYSSPACE, path.c_str(), td);
	int error = namei(&nd);
	*vpp = nullptr;
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	*vpp = nd.ni_vp;
	return 0;
}

bool FsImageFixture::load(const std::string &name)
{
	std::string dir = image_dir();
	if (dir.empty())
		return false;
	image().bytes = read_file(dir + "/" + name);
	return !image().bytes.empty();
}

void FsImageFixture::compare_with_oracle(const std::string &oracle_file, bool times,
					 std::string (*target)(struct vnode *))
{
	std::map<std::string, std::string> oracle = read_oracle(oracle_file);
	ASSERT_FALSE(oracle.empty()) << oracle_file;
	for (auto &[path, line] : oracle) {
		struct vnode *vp;
		int e = lookup("/mnt" + path, &vp, false);
		EXPECT_EQ(e, 0) << path;
		if (e != 0)
			continue;
		std::string want = line, link;
		size_t arrow = line.find(" -> '");
		if (arrow != std::string::npos)
			link = line.substr(arrow + 5, line.size() - arrow - 6);
		if (vp->v_type == VLNK && target != nullptr)
			link = target(vp);
		std::string got = lsdl(vp, path, link);
		if (!times) {
			want = without_time(want);
			got = without_time(got);
		}
		EXPECT_EQ(got, want);
		vrele(vp);
	}
}

// ---- The listing form -------------------------------------------------------

std::string without_time(const std::string &line)
{
	// mode, links, owner, group, size, then three words of time.
	size_t pos = 0;
	for (int field = 0; field < 5; field++) {
		pos = line.find_first_not_of(' ', pos);
		pos = line.find(' ', pos);
		if (pos == std::string::npos)
			return line;
	}
	size_t start = pos;
	for (int field = 0; field < 3; field++) {
		pos = line.find_first_not_of(' ', pos);
		pos = line.find(' ', pos);
		if (pos == std::string::npos)
			return line;
	}
	return line.substr(0, start) + line.substr(pos);
}

std::string lsdl(struct vnode *vp, const std::string &path, const std::string &target)
{
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, curthread->td_ucred, curthread);
	if (error != 0)
		return "getattr error " + std::to_string(error);
	char mode[11];
	const char *types = "?pc?d?b?-?l?s???";
	mode[0] = vp->v_type == VREG   ? '-'
		  : vp->v_type == VDIR ? 'd'
		  : vp->v_type == VLNK ? 'l'
		  : vp->v_type == VCHR ? 'c'
		  : vp->v_type == VBLK ? 'b'
		  : vp->v_type == VFIFO ? 'p'
		  : vp->v_type == VSOCK ? 's'
					: types[0];
	const char *rwx = "rwxrwxrwx";
	for (int i = 0; i < 9; i++)
		mode[1 + i] = (va.va_mode & (0400 >> i)) ? rwx[i] : '-';
	mode[10] = 0;
	time_t t = va.va_mtime.tv_sec;
	struct tm tm;
	gmtime_r(&t, &tm);
	char when[32];
	time_t now = time(nullptr);
	// The listing shows the year for times more than half a year away.
	if (t > now - 15552000 && t < now + 15552000)
		strftime(when, sizeof(when), "%b %e %H:%M", &tm);
	else
		strftime(when, sizeof(when), "%b %e  %Y", &tm);
	char line[1400];
	int64_t size = vp->v_type == VDIR ? 0 : va.va_size;
	snprintf(line, sizeof(line), "%s %4d %-8u %-8u %8lld %s '%s'", mode, va.va_nlink,
		 (unsigned)va.va_uid, (unsigned)va.va_gid, (long long)size, when, path.c_str());
	std::string s = line;
	if (vp->v_type == VLNK)
		s += " -> '" + target + "'";
	return s;
}

std::string oracle_path(const std::string &line)
{
	size_t q = line.find(" '");
	if (q == std::string::npos)
		return "";
	size_t e = line.find('\'', q + 2);
	return line.substr(q + 2, e - q - 2);
}

std::map<std::string, std::string> read_oracle(const std::string &file)
{
	std::map<std::string, std::string> m;
	std::ifstream f(file);
	std::string line;
	while (std::getline(f, line))
		if (!line.empty() && line[0] != ' ')
			m[oracle_path(line)] = line;
	return m;
}

} // namespace fsimg
