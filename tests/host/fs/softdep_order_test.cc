// Soft-update write order, checked as a crash would leave the disk. The
// image harness keeps a delayed-write cache: a run of name-space and file
// operations leaves its buffers dirty, they go out one at a time in a
// chosen order (each through the start and completion hooks, which roll
// back what may not reach the disk yet), and every write the medium takes
// is logged. The disk as it stood after each prefix of the log is then
// read by fsck's own scanner (a reader written apart from the kernel):
// no name of a free or never-written inode, no written inode free in its
// map, no pointer to a free or shared fragment or past the volume, no link
// count below the names. What a
// crash may leave behind is allowed: inodes and fragments in use that
// nothing reaches, link and block counts too high, stale totals.

#include "fs_image_fixture.h"
#include "fakes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {
#include "../../system/ufs_scan.h"
#include "../../../user/sbin/newfs_ufs.h"
int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg);
int kern_link(struct thread *td, const char *path, const char *link, enum uio_seg segflg);
int kern_symlink(struct thread *td, const char *path, const char *link, enum uio_seg segflg);
int kern_truncate(struct thread *td, const char *path, enum uio_seg pathseg, int64_t length);
extern int ffs_dobkgrdwrite;
}

namespace {

using fsimg::image;

// The order the dirty buffers go out in: each pass writes the first of
// them by the key, then looks again (a write can dirty others).
enum Order { LowFirst, HighFirst, DevFirst };
const char *order_name[] = {"low blocks first", "high blocks first", "metadata first"};

struct SoftdepOrder : fsimg::FsImageFixture {
	int saved_bkgrd = 0;

	void SetUp() override
	{
		FsImageFixture::SetUp();
		// Copies written in the background need the kernel's buffers.
		saved_bkgrd = ffs_dobkgrdwrite;
		ffs_dobkgrdwrite = 0;
		// The hooks UFS's registration installed are what is tested.
		ASSERT_EQ(bioops.io_initiation, &softdep_disk_io_initiation);
		ASSERT_EQ(bioops.write_complete, &softdep_disk_write_complete);
	}
	void TearDown() override
	{
		FsImageFixture::TearDown();
		EXPECT_EQ(fsimg::cached_buffers(), 0u) << "buffers left in the cache";
		image().delayed = false;
		ffs_dobkgrdwrite = saved_bkgrd;
	}

	// A makefs volume made a clean soft-updates one.
	bool load_su(const char *name)
	{
		if (!load(name))
			return false;
		auto &b = image().bytes;
		for (size_t off : {65536u, 8192u}) {
			uint32_t m;
			memcpy(&m, &b[off + 1372], 4);
			if (m != 0x19540119 && m != 0x011954)
				continue;
			b[off + 209] = 1;
			uint32_t flags;
			memcpy(&flags, &b[off + 1312], 4);
			flags |= 0x02;
			memcpy(&b[off + 1312], &flags, 4);
			return true;
		}
		ADD_FAILURE() << "no superblock in " << name;
		return false;
	}

	static std::string at(const std::string &p) { return "/mnt" + p; }

	// Creates (or opens) a regular file and writes data at off.
	int write_file(const std::string &p, off_t off, const std::string &data)
	{
		std::string path = at(p);
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
		int flags = FREAD | FWRITE | 0x200; // O_CREAT
		int e = vn_open(&nd, &flags, 0644, -1);
		if (e != 0)
			return e;
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		struct vnode *vp = nd.ni_vp;
		struct iovec iov = {(void *)data.data(), data.size()};
		struct uio uio = {&iov, 1, off, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
		e = VOP_WRITE(vp, &uio, 0, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		int c = vn_close(vp, flags, td->td_ucred, td);
		return e != 0 ? e : c;
	}

	// A key that places a buffer on the disk: the device block of
	// metadata, the file's block for file buffers (by inode, then block).
	static std::pair<int, int64_t> key(struct buf *bp, Order o)
	{
		bool dev = bp->b_vp->v_type == VCHR;
		int64_t where = dev ? bp->b_blkno
				    : (int64_t)VTOI(bp->b_vp)->i_inum * 1000000 + bp->b_lblkno;
		if (o == HighFirst)
			where = -where;
		return {o == DevFirst ? (dev ? 0 : 1) : 0, where};
	}

	// Writes the delayed buffers round by round: each round every buffer
	// dirty at its start, one at a time in the order (a buffer a write
	// rolled back is dirty again and waits for the next round), then the
	// work the writes made ready; until nothing waits.
	void drain(Order o)
	{
		for (int round = 0; round < 200; round++) {
			std::vector<struct buf *> dirty = fsimg::dirty_buffers();
			if (dirty.empty()) {
				if (softdep_process_worklist(mp, 1) == 0 &&
				    fsimg::dirty_buffers().empty())
					return;
				continue;
			}
			std::sort(dirty.begin(), dirty.end(), [o](struct buf *a, struct buf *b) {
				return key(a, o) < key(b, o);
			});
			for (struct buf *bp : dirty) {
				if (fsimg::dirty_buffers_hold(bp)) {
					EXPECT_EQ(fsimg::write_dirty(bp), 0);
				}
			}
		}
		std::string left;
		for (struct buf *bp : fsimg::dirty_buffers())
			left += " " + std::to_string(bp->b_vp->v_type) + ":" + std::to_string(bp->b_lblkno) +
				"/" + std::to_string(bp->b_blkno) + (LIST_EMPTY(&bp->b_dep) ? "" : "+deps");
		ADD_FAILURE() << "the writes never settle:" << left;
	}

	// The records still held by the mount, for a failure's message.
	std::string records_left()
	{
		std::string s;
		struct ufs_mount *ump = VFSTOUFS(mp);
		for (u_long i = 0; i <= inodedep_hash; i++) {
			struct inodedep *p;
			LIST_FOREACH(p, &inodedep_hashtbl[i], ind_hash_link)
				if (p->ind_superblock == ump->um_superblock)
					s += " inodedep " + std::to_string(p->ind_ino) + " state " +
					     std::to_string(p->ind_list.item_state) +
					     (LIST_EMPTY(&p->ind_pending_adds) ? "" : " adds") +
					     (LIST_EMPTY(&p->ind_after_buf_write) ? "" : " bufwait") +
					     (LIST_EMPTY(&p->ind_after_inode_write) ? "" : " inowait") +
					     (TAILQ_EMPTY(&p->ind_blk_updates) ? "" : " blks") +
					     (TAILQ_EMPTY(&p->ind_new_blk_updates) ? "" : " newblks") +
					     (p->ind_bitmap_buf == nullptr ? "" : " bitmap");
		}
		for (u_long i = 0; i <= pagedep_hash; i++) {
			struct pagedep *p;
			LIST_FOREACH(p, &pagedep_hashtbl[i], pgd_hash_link)
				if (p->pgd_list.item_mount == mp)
					s += " pagedep state " + std::to_string(p->pgd_list.item_state);
		}
		struct worklist *wk;
		LIST_FOREACH(wk, &ump->um_sd_pending, item_link)
			s += std::string(" pending ") + softdep_type_name(wk->item_type);
		return std::to_string(ump->um_sd_dep_count) + " records:" + s;
	}

	// fsck's scanner over the disk as it stood after each prefix of the
	// log (base: the disk before the first write).
	void check_prefixes(const std::vector<unsigned char> &base, const std::string &what)
	{
		const auto &log = image().log;
		int fd = memfd_create("softdep_order", 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, base.data(), base.size(), 0), (ssize_t)base.size());
		struct scan sc {};
		int bad = 0;
		for (size_t k = 0; k <= log.size() && bad < 3; k++) {
			if (k > 0) {
				auto &w = log[k - 1];
				ASSERT_EQ(pwrite(fd, w.second.data(), w.second.size(), w.first),
					  (ssize_t)w.second.size());
			}
			ASSERT_EQ(ufs_scan(fd, &sc), 0) << what << ": unreadable after write " << k;
			std::string fault = sc.faults != 0 ? sc.first_fault : "";
			for (uint32_t i = 2; i < sc.ninodes && fault.empty(); i++) {
				const struct scan_inode &n = sc.ino[i];
				if (n.used && n.mode != 0 && n.reached && n.nlink < (int)n.names)
					fault = "inode " + std::to_string(i) + ": " +
						std::to_string(n.names) + " names, link count " +
						std::to_string(n.nlink);
				// An inode goes out initialised only once its map has it,
				// and is cleared before its map lets it go.
				if (!n.used && n.mode != 0)
					fault = "inode " + std::to_string(i) + ": written, free in its map";
			}
			if (!fault.empty()) {
				bad++;
				ADD_FAILURE() << what << ": after write " << k << " of " << log.size()
					      << " (at byte " << (k > 0 ? log[k - 1].first : 0)
					      << "): " << fault;
			}
		}
		ufs_scan_free(&sc);
		close(fd);
	}

	// Mounts the volume with soft updates, settles what the mount wrote,
	// runs the work with the cache holding every write back, writes it out
	// in the order, unmounts, and checks every prefix of the writes.
	void run(const char *img, Order o, const std::function<void()> &work)
	{
		std::string what = std::string(img) + ", " + order_name[o];
		SCOPED_TRACE(what);
		ASSERT_TRUE(load_su(img));
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_TRUE(mp->mnt_flag & MF_SOFT_UPDATES);
		drain(o);
		std::vector<unsigned char> base = image().bytes;
		image().log.clear();
		image().record = true;
		work();
		drain(o);
		ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left() << fsimg::describe_cache();
		ASSERT_EQ(unmount(), 0);
		image().record = false;
		EXPECT_EQ(fsimg::cached_buffers(), 0u) << fsimg::describe_cache();
		EXPECT_GT(image().log.size(), 10u) << "the work wrote next to nothing";
		check_prefixes(base, what);
		// Once all is written the volume is whole: nothing leaked either.
		int fd = memfd_create("softdep_final", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		EXPECT_EQ(sc.nlost_inodes, 0u);
		EXPECT_EQ(sc.nmiscount, 0u);
		EXPECT_EQ(sc.lost_frags, 0u);
		ufs_scan_free(&sc);
		close(fd);
	}
};

// Creating: files with data, directories, links and long symbolic links
// (a block of their own), in one directory and below new ones.
void create_work(SoftdepOrder &t)
{
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(t.write_file("/f" + std::to_string(i), 0, std::string(1000 + i * 700, 'a' + i)), 0);
	ASSERT_EQ(kern_mkdir(t.td, "/mnt/n1", UIO_SYSSPACE, 0755), 0);
	ASSERT_EQ(kern_mkdir(t.td, "/mnt/n1/n2", UIO_SYSSPACE, 0755), 0);
	ASSERT_EQ(t.write_file("/n1/n2/inner", 0, std::string(9000, 'z')), 0);
	ASSERT_EQ(kern_link(t.td, "/mnt/f1", "/mnt/n1/f1link", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_symlink(t.td, std::string(300, 'L').c_str(), "/mnt/n1/longlink", UIO_SYSSPACE), 0);
	// A file grown past its fragments into whole blocks and an indirect.
	ASSERT_EQ(t.write_file("/grow", 0, "x"), 0);
	ASSERT_EQ(t.write_file("/grow", 1, std::string(5000, 'y')), 0);
	ASSERT_EQ(t.write_file("/grow", 100000, "end"), 0);
}

// Removing and moving: files, a tree, renames over names and across
// directories, a truncation; what is freed must not be named on disk.
void remove_work(SoftdepOrder &t)
{
	create_work(t);
	ASSERT_EQ(kern_unlink(t.td, "/mnt/f0", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_unlink(t.td, "/mnt/n1/n2/inner", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_rmdir(t.td, "/mnt/n1/n2", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_rename(t.td, "/mnt/f2", "/mnt/f3", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_rename(t.td, "/mnt/f4", "/mnt/n1/moved", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_mkdir(t.td, "/mnt/n3", UIO_SYSSPACE, 0755), 0);
	ASSERT_EQ(kern_rename(t.td, "/mnt/n1", "/mnt/n3/d1", UIO_SYSSPACE), 0);
	ASSERT_EQ(kern_truncate(t.td, "/mnt/grow", UIO_SYSSPACE, 100), 0);
	ASSERT_EQ(kern_unlink(t.td, "/mnt/README", UIO_SYSSPACE), 0);
	// Space freed above is taken again at once.
	ASSERT_EQ(t.write_file("/again", 0, std::string(20000, 'q')), 0);
}

// A full volume whose only free space is a truncated file's blocks, still
// held by soft updates (the inode's new, empty form is on disk, the work
// that frees them is queued and not yet run): a new block is not refused,
// the allocator first has the pending frees done. The disk is whole after.
TEST_F(SoftdepOrder, FullVolumeTakesBlocksStillBeingFreed)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		ASSERT_TRUE(load_su(img) || !load(img));
		if (image().bytes.empty())
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		std::string block((size_t)fs->fs_block_size, 'f');
		ASSERT_EQ(write_file("/victim", 0, std::string(block.size() * 20, 'v')), 0);
		// Fill the rest (the test runs as root: the reserve too).
		off_t off = 0;
		int e;
		while ((e = write_file("/filler", off, block)) == 0)
			off += (off_t)block.size();
		ASSERT_EQ(e, ENOSPC);
		drain(LowFirst);
		ASSERT_EQ(kern_truncate(td, "/mnt/victim", UIO_SYSSPACE, 0), 0);
		EXPECT_GT(fs->fs_pending_blocks, 0);
		// One round of writes and no more: the freeing waits on the list.
		for (struct buf *bp : fsimg::dirty_buffers()) {
			if (fsimg::dirty_buffers_hold(bp)) {
				EXPECT_EQ(fsimg::write_dirty(bp), 0);
			}
		}
		EXPECT_GT(VFSTOUFS(mp)->um_sd_pending_count, 0u);
		EXPECT_GT(fs->fs_pending_blocks, 0);
		console.clear();
		fake::console.clear();
		EXPECT_EQ(write_file("/late", 0, block + block), 0) << fake::console;
		EXPECT_EQ(fake::console.find("filesystem full"), std::string::npos) << fake::console;
		drain(LowFirst);
		// Everything counted as being freed has been freed.
		EXPECT_EQ(fs->fs_pending_blocks, 0);
		EXPECT_EQ(fs->fs_pending_inodes, 0);
		ASSERT_EQ(unmount(), 0);
		int fd = memfd_create("softdep_full", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		EXPECT_EQ(sc.lost_frags, 0u);
		ufs_scan_free(&sc);
		close(fd);
	}
}

// fsync of a new file makes its name durable: the disk as it stands
// right after the call (nothing else written) reaches the file from the
// root through its directory, with its inode and link count, and checks
// clean but for leaks (new directories elsewhere stay pending). Then the device's bitmap flush writes every group
// buffer that carries records and leaves the others.
TEST_F(SoftdepOrder, FsyncMakesTheNameDurable)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		ASSERT_TRUE(load_su(img) || !load(img));
		if (image().bytes.empty())
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		drain(LowFirst);
		ASSERT_EQ(kern_mkdir(td, "/mnt/p1", UIO_SYSSPACE, 0755), 0);
		ASSERT_EQ(kern_mkdir(td, "/mnt/p1/p2", UIO_SYSSPACE, 0755), 0);
		ASSERT_EQ(write_file("/p1/p2/other", 0, std::string(700, 'o')), 0);
		ASSERT_EQ(write_file("/dir/leaf", 0, std::string(5000, 'l')), 0);
		struct vnode *vp;
		ASSERT_EQ(lookup("/mnt/dir/leaf", &vp), 0);
		uint32_t ino = VTOI(vp)->i_inum;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_FSYNC(vp, MNT_WAIT, td), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		int fd = memfd_create("softdep_fsync", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		ASSERT_LT(ino, sc.ninodes);
		EXPECT_TRUE(sc.ino[ino].reached) << "the name is not on disk";
		EXPECT_TRUE(sc.ino[ino].used);
		EXPECT_EQ(sc.ino[ino].nlink, 1);
		ufs_scan_free(&sc);
		close(fd);
		// New allocations again; then only the group buffers go out.
		ASSERT_EQ(write_file("/p1/more", 0, std::string(3000, 'm')), 0);
		struct vnode *devvp = VFSTOUFS(mp)->um_dev_vnode;
		auto group_with_records = [&]() {
			int n = 0;
			for (struct buf *bp : fsimg::dirty_buffers())
				if (bp->b_vp == devvp && !LIST_EMPTY(&bp->b_dep) &&
				    LIST_FIRST(&bp->b_dep)->item_type == D_BMSAFEMAP)
					n++;
			return n;
		};
		EXPECT_GT(group_with_records(), 0);
		size_t writes = image().writes.size();
		softdep_fsync_mountdev(devvp);
		EXPECT_EQ(group_with_records(), 0);
		EXPECT_GT(image().writes.size(), writes);
		drain(LowFirst);
		ASSERT_EQ(unmount(), 0);
	}
}

// A name that starts a new fragment of its directory, linked to a file
// already on disk (so nothing of the file's own sync writes the group the
// fragment came from): the fsync of the file writes the directory's inode
// and syncs the directory before its block, so the disk, read by fsck's
// scanner as it stands right after the fsync, reaches the file through a
// block the directory claims.
TEST_F(SoftdepOrder, FsyncOfANameInANewDirectoryBlock)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		if (!load_su(img))
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(kern_mkdir(td, "/mnt/nbig", UIO_SYSSPACE, 0755), 0);
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		// Two 212-byte entries fill each 512-byte chunk: the directory
		// ends exactly at its first fragment's end.
		auto long_name = [](int i) { return "/nbig/" + std::to_string(100 + i) + std::string(200, 'n'); };
		int n = 2 * (int)fs->fs_frag_size / 512;
		for (int i = 0; i < n; i++)
			ASSERT_EQ(write_file(long_name(i), 0, "x"), 0);
		struct vnode *dvp;
		ASSERT_EQ(lookup("/mnt/nbig", &dvp), 0);
		ASSERT_EQ(VTOI(dvp)->i_size, (uint64_t)fs->fs_frag_size);
		drain(LowFirst);
		ASSERT_EQ(kern_link(td, at(long_name(0)).c_str(), at(long_name(n)).c_str(), UIO_SYSSPACE), 0);
		ASSERT_GT(VTOI(dvp)->i_size, (uint64_t)fs->fs_frag_size);
		vrele(dvp);
		bool newblk = false;
		for (u_long i = 0; i <= pagedep_hash; i++) {
			struct pagedep *p;
			LIST_FOREACH(p, &pagedep_hashtbl[i], pgd_hash_link)
				if (p->pgd_list.item_mount == mp &&
				    (p->pgd_list.item_state & SD_NEW_DIR_BLOCK))
					newblk = true;
		}
		ASSERT_TRUE(newblk) << "the link did not start a new block";
		struct vnode *vp;
		ASSERT_EQ(lookup(at(long_name(n)), &vp), 0);
		uint32_t ino = VTOI(vp)->i_inum;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_FSYNC(vp, MNT_WAIT, td), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		int fd = memfd_create("softdep_newblk", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		ASSERT_LT(ino, sc.ninodes);
		EXPECT_EQ(sc.ino[ino].names, 2u) << "the new name is not on disk";
		EXPECT_EQ(sc.ino[ino].nlink, 2);
		ufs_scan_free(&sc);
		close(fd);
		drain(LowFirst);
		ASSERT_EQ(unmount(), 0);
	}
}

// A directory's fsync whose new entry's inode map cannot be written: the
// error of pushing the directory page's dependencies ends the sync and
// reaches the caller.
TEST_F(SoftdepOrder, FsyncOfADirectoryReportsItsEntriesWriteError)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		if (!load_su(img))
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(kern_mkdir(td, "/mnt/sdio", UIO_SYSSPACE, 0755), 0);
		drain(LowFirst);
		ASSERT_EQ(write_file("/sdio/child", 0, ""), 0);
		struct vnode *vp, *dvp;
		ASSERT_EQ(lookup("/mnt/sdio/child", &vp), 0);
		struct inodedep *idp;
		mtx_lock(&lk);
		ASSERT_NE(inodedep_lookup(mp, VTOI(vp)->i_inum, 0, &idp), 0);
		ASSERT_NE(idp->ind_bitmap_buf, nullptr);
		int64_t map = idp->ind_bitmap_buf->b_blkno * 512;
		mtx_unlock(&lk);
		vrele(vp);
		ASSERT_EQ(lookup("/mnt/sdio", &dvp), 0);
		image().fail_write_offset = map;
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_FSYNC(dvp, MNT_WAIT, td), EIO);
		VOP_UNLOCK(dvp, 0, td);
		image().fail_write_offset = -1;
		vrele(dvp);
		drain(LowFirst);
		ASSERT_EQ(unmount(), 0);
	}
}

// Blocks of a file moved into one cluster, as the cluster writer asks
// before writing them, under soft updates: the pointers take the new,
// contiguous blocks, the old ones are freed only once the new pointers
// are on disk, every prefix of the writes checks consistent, and the file
// reads back with the cluster's contents.
TEST_F(SoftdepOrder, ClusterReallocationKeepsTheWriteOrder)
{
	for (const char *img : {"ufs1.img", "ufs2.img"})
	for (Order o : {LowFirst, HighFirst}) {
		std::string what = std::string(img) + ", " + order_name[o];
		SCOPED_TRACE(what);
		ASSERT_TRUE(load_su(img) || !load(img));
		if (image().bytes.empty())
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		ASSERT_GT(fs->fs_cluster_sum_size, 0);
		int64_t bs = fs->fs_block_size;
		// Two files written in turn, so neither lies in one run.
		for (int k = 0; k < 6; k++) {
			ASSERT_EQ(write_file("/ia", k * bs, std::string((size_t)bs, (char)('a' + k))), 0);
			ASSERT_EQ(write_file("/ib", k * bs, std::string((size_t)bs, 'z')), 0);
		}
		drain(o);
		std::vector<unsigned char> base = image().bytes;
		image().log.clear();
		image().record = true;
		struct vnode *vp;
		ASSERT_EQ(lookup("/mnt/ia", &vp), 0);
		struct ufs_inode *ip = VTOI(vp);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		std::vector<struct buf *> kids;
		std::vector<int64_t> old;
		for (int64_t lbn = 1; lbn <= 4; lbn++) {
			struct buf *bp;
			ASSERT_EQ(bread(vp, lbn, (int)bs, NOCRED, &bp), 0);
			memset(bp->b_data, 'A' + (int)lbn, (size_t)bs);
			kids.push_back(bp);
			old.push_back(DIP(ip, di_direct[lbn]));
		}
		ASSERT_NE(old[1], old[0] + fs->fs_frags_per_block) << "the file is one run already";
		struct cluster_save cs {};
		cs.bs_nchildren = (int)kids.size();
		cs.bs_children = kids.data();
		EXPECT_EQ(VOP_REALLOCBLKS(vp, &cs), 0);
		int64_t first = DIP(ip, di_direct[1]);
		for (int64_t lbn = 1; lbn <= 4; lbn++) {
			EXPECT_EQ(DIP(ip, di_direct[lbn]), first + (lbn - 1) * fs->fs_frags_per_block);
			EXPECT_NE(DIP(ip, di_direct[lbn]), old[(size_t)lbn - 1]);
			EXPECT_EQ(kids[(size_t)lbn - 1]->b_blkno,
				  fsbtodb(fs, DIP(ip, di_direct[lbn])));
		}
		for (struct buf *bp : kids)
			bdwrite(bp);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		drain(o);
		ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
		ASSERT_EQ(unmount(), 0);
		image().record = false;
		check_prefixes(base, what + ", reallocation");
		// What the file holds now, read through a fresh mount.
		image().delayed = false;
		ASSERT_EQ(mount("ufs", {}, MF_RDONLY), 0) << console;
		ASSERT_EQ(lookup("/mnt/ia", &vp), 0);
		std::string got((size_t)(6 * bs), '\0');
		struct iovec iov = {got.data(), got.size()};
		struct uio uio = {&iov, 1, 0, (int)got.size(), UIO_SYSSPACE, UIO_READ, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_READ(vp, &uio, 0, NOCRED), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		for (int k = 0; k < 6; k++) {
			char want = (k >= 1 && k <= 4) ? (char)('A' + k) : (char)('a' + k);
			EXPECT_EQ(got.substr((size_t)(k * bs), (size_t)bs), std::string((size_t)bs, want))
			    << "block " << k;
		}
		ASSERT_EQ(unmount(), 0);
		// The old blocks went back: nothing is left over.
		int fd = memfd_create("softdep_realloc", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		EXPECT_EQ(sc.lost_frags, 0u);
		ufs_scan_free(&sc);
		close(fd);
	}
}

// The same below an indirect block: the moved pointers sit in the indirect
// block, whose disk copy names the old blocks until it is written again.
// The group bitmap and the new blocks' contents go out first and the
// pending work runs before the indirect block's next write: the old
// blocks stay allocated until then.
TEST_F(SoftdepOrder, ClusterReallocationBelowAnIndirectBlockKeepsTheWriteOrder)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		ASSERT_TRUE(load_su(img) || !load(img));
		if (image().bytes.empty())
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		struct vnode *devvp = VFSTOUFS(mp)->um_dev_vnode;
		int64_t bs = fs->fs_block_size;
		// Two files written in turn past their direct blocks.
		for (int k = 0; k < UFS_NDADDR + 5; k++) {
			ASSERT_EQ(write_file("/ia", k * bs, std::string((size_t)bs, (char)('a' + k))), 0);
			ASSERT_EQ(write_file("/ib", k * bs, std::string((size_t)bs, 'z')), 0);
		}
		drain(LowFirst);
		std::vector<unsigned char> base = image().bytes;
		image().log.clear();
		image().record = true;
		struct vnode *vp;
		ASSERT_EQ(lookup("/mnt/ia", &vp), 0);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		std::vector<struct buf *> kids;
		for (int64_t lbn = UFS_NDADDR + 1; lbn <= UFS_NDADDR + 4; lbn++) {
			struct buf *bp;
			ASSERT_EQ(bread(vp, lbn, (int)bs, NOCRED, &bp), 0);
			memset(bp->b_data, 'A' + (int)lbn, (size_t)bs);
			kids.push_back(bp);
		}
		int64_t old = dbtofsb(fs, kids[0]->b_blkno);
		struct cluster_save cs {};
		cs.bs_nchildren = (int)kids.size();
		cs.bs_children = kids.data();
		EXPECT_EQ(VOP_REALLOCBLKS(vp, &cs), 0);
		ASSERT_NE(dbtofsb(fs, kids[0]->b_blkno), old) << "nothing moved";
		for (struct buf *bp : kids)
			bdwrite(bp);
		VOP_UNLOCK(vp, 0, td);
		// Bitmaps, then the moved contents, then the pending work, then
		// the bitmaps again; the indirect block waits.
		auto groups = [&] {
			for (struct buf *bp : fsimg::dirty_buffers())
				if (bp->b_vp == devvp && !LIST_EMPTY(&bp->b_dep) &&
				    LIST_FIRST(&bp->b_dep)->item_type == D_BMSAFEMAP) {
					EXPECT_EQ(fsimg::write_dirty(bp), 0);
				}
		};
		groups();
		for (struct buf *bp : fsimg::dirty_buffers())
			if (bp->b_vp == vp && bp->b_lblkno >= 0) {
				EXPECT_EQ(fsimg::write_dirty(bp), 0);
			}
		(void)softdep_process_worklist(mp, 1);
		for (struct buf *bp : fsimg::dirty_buffers())
			if (bp->b_vp == devvp) {
				EXPECT_EQ(fsimg::write_dirty(bp), 0);
			}
		vrele(vp);
		drain(LowFirst);
		ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
		ASSERT_EQ(unmount(), 0);
		image().record = false;
		check_prefixes(base, std::string(img) + ", reallocation below an indirect block");
		int fd = memfd_create("softdep_realloc_ind", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		EXPECT_EQ(sc.lost_frags, 0u);
		ufs_scan_free(&sc);
		close(fd);
	}
}

// A file cut inside its indirect range at a hole: the cut fills the hole
// first (a new pointer in the indirect block, held back in its safe copy)
// and then drops the pointers past it and frees their blocks. The dropped
// pointers must leave the disk's copy of the indirect block first, safe
// copy or not.
TEST_F(SoftdepOrder, CutAtAHoleBelowAnIndirectBlockKeepsTheWriteOrder)
{
	for (const char *img : {"ufs1.img", "ufs2.img"})
		for (Order o : {LowFirst, HighFirst, DevFirst}) {
			std::string what = std::string(img) + ", " + order_name[o];
			SCOPED_TRACE(what);
			ASSERT_TRUE(load_su(img) || !load(img));
			if (image().bytes.empty())
				GTEST_SKIP() << "no makefs images";
			image().delayed = true;
			ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
			int64_t bs = VFSTOUFS(mp)->um_superblock->fs_block_size;
			const int64_t hole = UFS_NDADDR + 3;
			for (int64_t k = 0; k < UFS_NDADDR + 8; k++)
				if (k != hole) {
					ASSERT_EQ(write_file("/f", k * bs, std::string((size_t)bs, 'f')), 0);
				}
			drain(o);
			std::vector<unsigned char> base = image().bytes;
			image().log.clear();
			image().record = true;
			ASSERT_EQ(kern_truncate(td, "/mnt/f", UIO_SYSSPACE, hole * bs + 100), 0);
			drain(o);
			ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
			ASSERT_EQ(unmount(), 0);
			image().record = false;
			check_prefixes(base, what);
			if (HasFailure())
				return;
		}
}

// A volume of two groups (newfs's): a file whose far blocks hang from
// indirect blocks whose bitmaps lie in the other group, so the order
// between the two groups' maps and the indirect blocks' safe images shows.
TEST_F(SoftdepOrder, IndirectBlocksAcrossGroupsKeepTheWriteOrder)
{
	for (Order o : {LowFirst, HighFirst, DevFirst}) {
		SCOPED_TRACE(order_name[o]);
		const int64_t bytes = 24 << 20;
		int fd = memfd_create("softdep_newfs", 0);
		ASSERT_EQ(ftruncate(fd, bytes), 0);
		newfs_opts no{};
		no.soft_updates = 1, no.bsize = 4096, no.fsize = 512, no.density = 8192;
		newfs_info info{};
		char err[160];
		ASSERT_EQ(newfs_ufs(fd, bytes, &no, 1700000000, 9, &info, err, sizeof err), 0) << err;
		ASSERT_GE(info.ncg, 2);
		image().bytes.resize((size_t)bytes);
		ASSERT_EQ(pread(fd, image().bytes.data(), (size_t)bytes, 0), (ssize_t)bytes);
		close(fd);
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_TRUE(mp->mnt_flag & MF_SOFT_UPDATES);
		// The indirect blocks are on disk before the recorded work: new
		// pointers in them are what the safe images hold back.
		std::string blk(4096, 'x');
		ASSERT_EQ(write_file("/far", 0, blk), 0);
		const int64_t far[] = {(int64_t)60 << 10, (int64_t)3 << 20, (int64_t)7 << 20,
				       (int64_t)11 << 20};
		for (int64_t off : far)
			ASSERT_EQ(write_file("/far", off, blk), 0);
		drain(o);
		std::vector<unsigned char> base = image().bytes;
		image().log.clear();
		image().record = true;
		for (int64_t off : far)
			ASSERT_EQ(write_file("/far", off + (64 << 10), blk + blk), 0);
		ASSERT_EQ(kern_mkdir(td, "/mnt/d", UIO_SYSSPACE, 0755), 0);
		ASSERT_EQ(write_file("/d/near", 0, std::string(9000, 'n')), 0);
		drain(o);
		ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
		ASSERT_EQ(unmount(), 0);
		image().record = false;
		check_prefixes(base, order_name[o]);
	}
}

// The crash workload's churn (sucrash's own generator: appends, truncations
// that grow and cut through holes, renames over names, directories made
// and removed, removals) on a volume that runs full, with a few dirty
// buffers going out in a shuffled order between the operations and the
// pending work run now and then, as the syncer and the flush process
// would: every prefix of the writes checks as a crash would leave it.
struct Churn {
	SoftdepOrder &t;
	std::mt19937 writer;
	unsigned rnd_state = 12345;
	Churn(SoftdepOrder &t, unsigned seed) : t(t), writer(seed) {}
	unsigned rnd(unsigned n)
	{
		rnd_state = rnd_state * 1103515245u + 12345u;
		return (rnd_state >> 8) % n;
	}
	static std::string name(const char *kind, unsigned n)
	{
		char b[16];
		snprintf(b, sizeof b, "/w/%s%02u", kind, n);
		return b;
	}
	int64_t size_of(const std::string &p)
	{
		struct vnode *vp;
		if (t.lookup(SoftdepOrder::at(p), &vp) != 0)
			return -1;
		int64_t n = (int64_t)VTOI(vp)->i_size;
		vrele(vp);
		return n;
	}
	static std::string bytes(unsigned len, unsigned seed)
	{
		std::string s(len, '\0');
		for (unsigned i = 0; i < len; i++)
			s[i] = (char)(i * 13 + seed);
		return s;
	}
	// Some of the dirty buffers out, in no particular order, or the
	// pending work; now and then everything (sync).
	void writes(unsigned step)
	{
		std::vector<struct buf *> dirty = fsimg::dirty_buffers();
		std::shuffle(dirty.begin(), dirty.end(), writer);
		size_t n = step % 150 == 149 ? dirty.size() : writer() % 4;
		for (size_t i = 0; i < n && i < dirty.size(); i++)
			if (fsimg::dirty_buffers_hold(dirty[i])) {
				EXPECT_EQ(fsimg::write_dirty(dirty[i]), 0);
			}
		if (writer() % 4 == 0)
			(void)softdep_process_worklist(t.mp, 0);
	}
	void step(unsigned step)
	{
		unsigned slot = rnd(8);
		std::string a = name("t", slot);
		struct thread *td = t.td;
		switch (rnd(7)) {
		case 0:
		case 1: {
			int64_t sz = size_of(a);
			int64_t at = sz > 30000 || sz < 0 ? 0 : sz;
			if (at == 0 && sz > 0) {
				ASSERT_EQ(kern_truncate(td, SoftdepOrder::at(a).c_str(), UIO_SYSSPACE, 0), 0);
			}
			int e = t.write_file(a, at, bytes(1000 + rnd(15000), step));
			ASSERT_TRUE(e == 0 || e == ENOSPC) << e;
			break;
		}
		case 2: {
			int e = kern_unlink(td, SoftdepOrder::at(a).c_str(), UIO_SYSSPACE);
			ASSERT_TRUE(e == 0 || e == ENOENT) << e;
			break;
		}
		case 3: {
			int64_t len = rnd(3) == 0 ? 0 : rnd(20000);
			int e = kern_truncate(td, SoftdepOrder::at(a).c_str(), UIO_SYSSPACE, len);
			ASSERT_TRUE(e == 0 || e == ENOENT || e == ENOSPC) << e;
			break;
		}
		case 4: {
			std::string b = name("t", rnd(8));
			int e = kern_rename(td, SoftdepOrder::at(a).c_str(), SoftdepOrder::at(b).c_str(),
					    UIO_SYSSPACE);
			ASSERT_TRUE(e == 0 || e == ENOENT || e == ENOSPC) << e;
			break;
		}
		case 5: {
			std::string d = name("d", slot % 4);
			int e = kern_mkdir(td, SoftdepOrder::at(d).c_str(), UIO_SYSSPACE, 0755);
			if (e == 0) {
				e = t.write_file(d + "/f", 0, bytes(5000 + rnd(15000), step));
				ASSERT_TRUE(e == 0 || e == ENOSPC) << e;
			} else {
				ASSERT_TRUE(e == EEXIST || e == ENOSPC) << e;
			}
			break;
		}
		default: {
			std::string d = name("d", slot % 4);
			int e = kern_unlink(td, SoftdepOrder::at(d + "/f").c_str(), UIO_SYSSPACE);
			if (e == 0) {
				ASSERT_EQ(kern_rmdir(td, SoftdepOrder::at(d).c_str(), UIO_SYSSPACE), 0);
			} else {
				ASSERT_EQ(e, ENOENT);
			}
			break;
		}
		}
	}
};

TEST_F(SoftdepOrder, ChurnOnAFullVolumeKeepsEveryPrefixConsistent)
{
	for (const char *img : {"ufs1.img", "ufs2.img"})
		for (unsigned seed : {1u, 2u, 3u}) {
			std::string what = std::string(img) + ", writer " + std::to_string(seed);
			SCOPED_TRACE(what);
			if (!load_su(img))
				GTEST_SKIP() << "no makefs images";
			image().delayed = true;
			ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
			ASSERT_EQ(kern_mkdir(td, "/mnt/w", UIO_SYSSPACE, 0755), 0);
			drain(LowFirst);
			std::vector<unsigned char> base = image().bytes;
			image().log.clear();
			image().record = true;
			Churn c(*this, seed);
			for (unsigned s = 0; s < 1200 && !HasFatalFailure(); s++) {
				c.step(s);
				c.writes(s);
			}
			ASSERT_FALSE(HasFatalFailure());
			drain(LowFirst);
			ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
			ASSERT_EQ(unmount(), 0);
			image().record = false;
			check_prefixes(base, what);
		}
}

// A fragment run moved to a larger one: its record finishes while the
// inode block is on its way to the disk with the old run (the new run's
// contents land meanwhile). That write carried the old pointer, so the
// old run may be freed only after the next one, which carries the new:
// every prefix of the writes checks consistent, whatever the group
// bitmap's writes in between.
TEST_F(SoftdepOrder, MovedRunIsFreedOnlyAfterTheWriteWithItsReplacement)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		if (!load_su(img))
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		struct vnode *devvp = VFSTOUFS(mp)->um_dev_vnode;
		// A short file with a neighbour right behind its run.
		ASSERT_EQ(write_file("/a", 0, std::string(700, 'a')), 0);
		ASSERT_EQ(write_file("/b", 0, std::string(700, 'b')), 0);
		drain(LowFirst);
		std::vector<unsigned char> base = image().bytes;
		image().log.clear();
		image().record = true;
		struct vnode *vp;
		ASSERT_EQ(lookup("/mnt/a", &vp), 0);
		struct ufs_inode *ip = VTOI(vp);
		int64_t old_run = DIP(ip, di_direct[0]);
		ASSERT_EQ(write_file("/a", 700, std::string(2 * fs->fs_frag_size, 'A')), 0);
		ASSERT_NE(DIP(ip, di_direct[0]), old_run) << "the run grew in place";
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		ASSERT_EQ(ip->i_mount_rec->um_update(vp, 0), 0);
		VOP_UNLOCK(vp, 0, td);
		int64_t iblk = fsbtodb(fs, ino_to_fsba(fs, ip->i_inum));
		struct buf *ibp = nullptr, *data = nullptr;
		std::vector<struct buf *> groups;
		for (struct buf *bp : fsimg::dirty_buffers()) {
			if (bp->b_vp == devvp && bp->b_blkno == iblk)
				ibp = bp;
			else if (bp->b_vp == vp && bp->b_lblkno == 0)
				data = bp;
			else if (bp->b_vp == devvp && !LIST_EMPTY(&bp->b_dep) &&
				 LIST_FIRST(&bp->b_dep)->item_type == D_BMSAFEMAP)
				groups.push_back(bp);
		}
		ASSERT_NE(ibp, nullptr);
		ASSERT_NE(data, nullptr);
		ASSERT_FALSE(groups.empty());
		// The new run's bitmap first: only its contents keep the record.
		for (struct buf *bp : groups)
			EXPECT_EQ(fsimg::write_dirty(bp), 0);
		fsimg::start_write(ibp);
		EXPECT_EQ(fsimg::write_dirty(data), 0);
		EXPECT_EQ(fsimg::finish_write(ibp), 0);
		// The pending work runs and the group goes out before the inode
		// block's next write.
		(void)softdep_process_worklist(mp, 1);
		for (struct buf *bp : fsimg::dirty_buffers())
			if (bp->b_vp == devvp && bp->b_blkno != iblk) {
				EXPECT_EQ(fsimg::write_dirty(bp), 0);
			}
		vrele(vp);
		drain(LowFirst);
		ASSERT_EQ(VFSTOUFS(mp)->um_sd_dep_count, 0u) << records_left();
		ASSERT_EQ(unmount(), 0);
		image().record = false;
		check_prefixes(base, img);
		// Once all is out the old run is free again.
		int fd = memfd_create("softdep_moved", 0);
		ASSERT_EQ(pwrite(fd, image().bytes.data(), image().bytes.size(), 0),
			  (ssize_t)image().bytes.size());
		struct scan sc {};
		ASSERT_EQ(ufs_scan(fd, &sc), 0);
		EXPECT_EQ(sc.faults, 0u) << sc.first_fault;
		EXPECT_EQ(sc.lost_frags, 0u);
		ufs_scan_free(&sc);
		close(fd);
	}
}

TEST_F(SoftdepOrder, EveryPrefixOfCreatingWritesIsConsistent)
{
	for (const char *img : {"ufs1.img", "ufs2.img"})
		for (Order o : {LowFirst, HighFirst, DevFirst}) {
			if (!load(img))
				GTEST_SKIP() << "no makefs images";
			run(img, o, [this] { create_work(*this); });
			if (HasFatalFailure())
				return;
		}
}

TEST_F(SoftdepOrder, EveryPrefixOfRemovingWritesIsConsistent)
{
	for (const char *img : {"ufs1.img", "ufs2.img"})
		for (Order o : {LowFirst, HighFirst, DevFirst}) {
			if (!load(img))
				GTEST_SKIP() << "no makefs images";
			run(img, o, [this] { remove_work(*this); });
			if (HasFatalFailure())
				return;
		}
}

} // namespace
