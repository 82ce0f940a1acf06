// Snapshots on the makefs volumes of the image harness: creation marks
// free blocks as needing no copy and writes an ascending hints list past
// the image; copy-on-write copies a block's old bytes, and a failed read
// of them leaves the block owed; a freed whole block is claimed, a freed
// fragment run copied; remount reactivates the snapshot, and removal
// takes the disk's record down and leaves a volume the independent
// checker finds clean. The snapshot's image is a volume the checker and,
// for UFS1, sleuthkit (fls, icat) read with the files as at creation.

#include "fs_image_fixture.h"
#include "ufs_check.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include "fakes.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ffs/ffs_snapshot_int.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" struct mtx rbreqlock;
extern "C" u_long numvnodes;

namespace {

std::string sh(const std::string &cmd, int *rc)
{
	std::string out;
	FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
	if (f == nullptr) {
		*rc = -1;
		return out;
	}
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	*rc = pclose(f);
	return out;
}

struct SnapshotFixture : fsimg::FsImageFixture {
	struct vnode *node(const std::string &path)
	{
		struct vnode *vp;
		return lookup("/mnt" + path, &vp) == 0 ? vp : nullptr;
	}
	struct ufs_superblock *fs() { return VFSTOUFS(mp)->um_superblock; }
	struct vnode *devvp() { return VFSTOUFS(mp)->um_dev_vnode; }
	// The snapshot's pointer for block lbn.
	int64_t pointer(struct vnode *snap, int64_t lbn)
	{
		vn_lock(snap, LK_EXCLUSIVE | LK_RETRY, td);
		struct snap_slot s;
		int64_t v = snap_lookup(snap, lbn, 0, &s) == 0 ? snap_get(&s) : -1;
		snap_release(&s);
		VOP_UNLOCK(snap, 0, td);
		return v;
	}
	// Fragment address of a file's logical block.
	int64_t frag_of(struct vnode *vp, int64_t lbn)
	{
		int64_t bn = -1;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(ufs_bmaparray(vp, lbn, &bn, nullptr, nullptr, nullptr), 0);
		VOP_UNLOCK(vp, 0, td);
		return dbtofsb(fs(), bn);
	}
	std::vector<unsigned char> read_at(struct vnode *vp, off_t off, size_t len)
	{
		std::vector<unsigned char> out(len);
		struct iovec iov = {out.data(), len};
		struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, UIO_READ, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_READ(vp, &uio, 0, NOCRED), 0);
		VOP_UNLOCK(vp, 0, td);
		out.resize(len - (size_t)uio.uio_resid);
		return out;
	}
	// A write of block lbn of the disk as it reaches the device strategy.
	int cow(int64_t lbn)
	{
		struct buf b;
		memset(&b, 0, sizeof(b));
		b.b_vp = devvp();
		b.b_blkno = fsbtodb(fs(), lbn * fs()->fs_frags_per_block);
		b.b_bcount = fs()->fs_block_size;
		return ffs_copyonwrite(devvp(), &b);
	}
	int truncate(struct vnode *vp, off_t len)
	{
		struct vattr va;
		vattr_null(&va);
		va.va_size = len;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int64_t numblks() { return howmany(fs()->fs_total_frags, fs()->fs_frags_per_block); }
};

TEST_F(SnapshotFixture, CreateCopyClaimRemountRemove)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), 0) << console;
		const std::vector<unsigned char> created = fsimg::image().bytes;
		auto created_block = [&](int64_t lbn) {
			int64_t bs = fs()->fs_block_size;
			return std::vector<unsigned char>(created.begin() + lbn * bs,
							  created.begin() + (lbn + 1) * bs);
		};
		struct vnode *snap = node("/snap");
		ASSERT_NE(snap, nullptr);
		struct ufs_inode *sip = VTOI(snap);
		EXPECT_TRUE(sip->i_user_flags & FILE_SYS_SNAPSHOT);
		EXPECT_EQ(sip->i_file_mode, IFREG | 0400);
		EXPECT_TRUE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		ASSERT_NE(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], sip->i_inum);

		// The hints list past the image: count, then ascending blocks,
		// among them the superblock's and group 0's header block.
		int64_t img = numblks() * fs()->fs_block_size;
		auto head = read_at(snap, img, 8);
		ASSERT_EQ(head.size(), 8u);
		int64_t c;
		memcpy(&c, head.data(), 8);
		EXPECT_EQ((int64_t)sip->i_size, img + 8 * c);
		auto raw = read_at(snap, img, (size_t)c * 8);
		std::vector<int64_t> list(c);
		memcpy(list.data(), raw.data(), raw.size());
		EXPECT_TRUE(ffs_snap_hints_ok(list.data(), c, 8 * c));
		EXPECT_TRUE(ffs_snap_hint_find(list.data(), c, fs()->fs_sblockloc >> fs()->fs_block_shift));
		EXPECT_TRUE(ffs_snap_hint_find(list.data(), c, cgtod(fs(), 0) >> fs()->fs_frags_per_block_shift));
		struct ufs_snap_device *sn = devvp()->v_rdev->cdev_snap_device;
		EXPECT_EQ(sn->sn_hint_count, c);
		// The list names exactly the blocks holding the snapshot's copies.
		{
			std::vector<int64_t> copies;
			for (int64_t l = 0; l < numblks(); l++)
				if (pointer(snap, l) > SNAP_BLK_SNAPFILE)
					copies.push_back(l);
			EXPECT_EQ(std::vector<int64_t>(list.begin() + 1, list.end()), copies);
		}

		// The last block of the volume is free: no copy needed.
		EXPECT_EQ(pointer(snap, numblks() - 2), SNAP_BLK_NOCOPY);

		// Copy-on-write of a block of a file: the snapshot now holds the
		// old bytes; a second write copies nothing more.
		struct vnode *big = node("/dind");
		ASSERT_NE(big, nullptr);
		int64_t b0 = frag_of(big, 0) >> fs()->fs_frags_per_block_shift;
		EXPECT_EQ(pointer(snap, b0), 0);
		auto before = created_block(b0);
		EXPECT_EQ(cow(b0), 0);
		int64_t at = pointer(snap, b0);
		EXPECT_GT(at, SNAP_BLK_SNAPFILE);
		EXPECT_EQ(read_at(snap, b0 * fs()->fs_block_size, before.size()), before);
		EXPECT_EQ(cow(b0), 0);
		EXPECT_EQ(pointer(snap, b0), at);
		// A write to a listed block never looks further.
		EXPECT_EQ(cow(list[1]), 0);

		// The old bytes cannot be read: the write fails and the block
		// stays owed (no zero-filled copy left behind).
		int64_t b1 = frag_of(big, 1) >> fs()->fs_frags_per_block_shift;
		int64_t blocks = DIP(sip, di_block_count);
		fsimg::image().fail_offset = b1 * fs()->fs_block_size + 100;
		EXPECT_EQ(cow(b1), EIO);
		fsimg::image().fail_offset = -1;
		EXPECT_EQ(pointer(snap, b1), 0);
		EXPECT_EQ(DIP(sip, di_block_count), blocks);

		// Freed whole blocks are claimed by the snapshot, which keeps
		// them; a freed fragment run is copied and then freed.
		// The harness writes device buffers past the device strategy:
		// the inode blocks the truncations rewrite get their copies here.
		struct vnode *small = node("/two_k");
		ASSERT_NE(small, nullptr);
		for (uint32_t ino : {VTOI(big)->i_inum, VTOI(small)->i_inum})
			EXPECT_EQ(cow(ino_to_fsba(fs(), ino) >> fs()->fs_frags_per_block_shift), 0);
		int64_t f2 = frag_of(big, 2);
		auto old2 = created_block(f2 >> fs()->fs_frags_per_block_shift);
		EXPECT_EQ(truncate(big, 0), 0);
		EXPECT_EQ(pointer(snap, f2 >> fs()->fs_frags_per_block_shift), f2);
		EXPECT_GT(DIP(sip, di_block_count), blocks + 200 * fs()->fs_block_size / 512);
		int64_t f3 = frag_of(small, 0);
		int64_t l3 = f3 >> fs()->fs_frags_per_block_shift;
		EXPECT_EQ(truncate(small, 0), 0);
		EXPECT_GT(pointer(snap, l3), SNAP_BLK_SNAPFILE);
		EXPECT_NE(pointer(snap, l3), f3 - (f3 % fs()->fs_frags_per_block));
		// The file's fragments read as at creation (the block may also
		// hold the summary area, which the snapshot keeps as its image's).
		{
			auto got = read_at(snap, l3 * fs()->fs_block_size, (size_t)fs()->fs_block_size);
			size_t at = (size_t)(f3 % fs()->fs_frags_per_block) * (size_t)fs()->fs_frag_size;
			ASSERT_EQ(got.size(), (size_t)fs()->fs_block_size);
			for (size_t i = 0; i < 2048; i++)
				EXPECT_EQ(got[at + i], (unsigned char)((i * 7) & 0xff)) << i;
		}
		EXPECT_EQ(read_at(snap, (f2 >> fs()->fs_frags_per_block_shift) * fs()->fs_block_size,
				  old2.size()),
			  old2);
		// The snapshot's image is itself a volume: the independent
		// checker finds it consistent, and on UFS1 sleuthkit reads the
		// files back as they were (the live ones are empty now).
		auto whole = read_at(snap, 0, (size_t)img);
		ASSERT_EQ(whole.size(), (size_t)img);
		{
			ufscheck::Reader rd(whole);
			ASSERT_TRUE(rd.ok());
			ufscheck::Report r = rd.check();
			EXPECT_TRUE(r.problems.empty()) << r.problems.front();
			EXPECT_EQ(r.leaked, 0);
		}
		int rc = 0;
		sh("command -v fls && command -v icat", &rc);
		if (fs()->fs_magic_number == UFS1_MAGIC && rc == 0) {
			char path[] = "/tmp/snapimgXXXXXX";
			int fd = mkstemp(path);
			ASSERT_GE(fd, 0);
			FILE *out = fdopen(fd, "wb");
			ASSERT_NE(out, nullptr);
			ASSERT_EQ(fwrite(whole.data(), 1, whole.size(), out), whole.size());
			fclose(out);
			std::string list = sh(std::string("fls -r -p ") + path, &rc);
			EXPECT_EQ(rc, 0);
			auto inode_of = [&](const std::string &name) -> std::string {
				size_t at = list.find("\t" + name + "\n");
				if (at == std::string::npos)
					return "";
				size_t start = list.rfind('\n', at);
				start = start == std::string::npos ? 0 : start + 1;
				std::string line = list.substr(start, at - start);
				size_t colon = line.find(':');
				size_t sp = line.rfind(' ', colon);
				return line.substr(sp + 1, colon - sp - 1);
			};
			std::string ino2k = inode_of("two_k"), inodind = inode_of("dind");
			ASSERT_FALSE(ino2k.empty()) << list;
			ASSERT_FALSE(inodind.empty()) << list;
			std::string got = sh(std::string("icat ") + path + " " + ino2k, &rc);
			ASSERT_EQ(got.size(), 2048u);
			for (size_t i = 0; i < got.size(); i++)
				ASSERT_EQ((unsigned char)got[i], (unsigned char)((i * 7) & 0xff)) << i;
			got = sh(std::string("icat ") + path + " " + inodind, &rc);
			ASSERT_EQ(got.size(), (size_t)(12 + 512 + 20) * 4096);
			for (size_t i = 0; i < got.size(); i++)
				ASSERT_EQ((unsigned char)got[i], (unsigned char)((i * 131 + (i >> 12)) & 0xff))
				    << i;
			std::remove(path);
		}
		vrele(small);
		vrele(big);
		vrele(snap);

		// Unmount takes the record down; a read-write mount puts it back.
		struct vnode *dev = devvp();
		ASSERT_EQ(unmount(), 0);
		EXPECT_FALSE(dev->v_vflag & VV_SNAPSHOT_COW);
		EXPECT_EQ(dev->v_rdev->cdev_snap_device, nullptr);
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		EXPECT_TRUE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		ASSERT_NE(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device->sn_hint_count, c);

		// Removal: the record and the flag go, the slot is free.
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_FALSE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], 0u);
		ASSERT_EQ(unmount(), 0);
		// Every block the snapshot held is free again.
		ufscheck::Reader rd(fsimg::image().bytes);
		ASSERT_TRUE(rd.ok());
		ufscheck::Report r = rd.check();
		EXPECT_TRUE(r.problems.empty()) << r.problems.front();
		EXPECT_EQ(r.leaked, 0);
	}
}

// Two files open with no name left, whose block pointers (damaged) name
// one block: taking the second out of the snapshot's view finds the block
// already accounted for. The snapshot fails with EIO and the volume is
// marked for a check; nothing stops the machine.
TEST_F(SnapshotFixture, SharedBlockOfUnlinkedFilesFailsTheSnapshot)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		std::string data((size_t)fs()->fs_block_size * 3, 'd');
		struct vnode *vps[2];
		for (int i = 0; i < 2; i++) {
			std::string path = "/mnt/u" + std::to_string(i);
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
			int flags = FREAD | FWRITE | 0x200; // O_CREAT
			ASSERT_EQ(vn_open(&nd, &flags, 0644, -1), 0);
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			vps[i] = nd.ni_vp;
			struct iovec iov = {(void *)data.data(), data.size()};
			struct uio uio = {&iov, 1, 0, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
			ASSERT_EQ(VOP_WRITE(vps[i], &uio, 0, td->td_ucred), 0);
			VOP_UNLOCK(vps[i], 0, td);
			ASSERT_EQ(kern_unlink(td, path.c_str(), UIO_SYSSPACE), 0);
		}
		struct ufs_inode *a = VTOI(vps[0]), *b = VTOI(vps[1]);
		int64_t own = DIP(b, di_direct[1]);
		DIP_SET(b, di_direct[1], DIP(a, di_direct[1]));
		console.clear();
		fake::console.clear();
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), EIO);
		EXPECT_NE(fake::console.find(fs()->fs_magic_number == UFS1_MAGIC ? "snapacct_ufs1: bad block"
									  : "snapacct_ufs2: bad block"),
			  std::string::npos)
		    << fake::console;
		EXPECT_TRUE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], 0u);
		EXPECT_FALSE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		DIP_SET(b, di_direct[1], own);
		vrele(vps[0]);
		vrele(vps[1]);
		ASSERT_EQ(unmount(), 0);
	}
}

// A fragment run freed inside a block that the older of two snapshots
// still needs while the younger one marks it as a snapshot file's block:
// damaged pointers. The free fails with EIO (the run stays allocated) and
// the volume is marked for a check; nothing stops the machine.
TEST_F(SnapshotFixture, InconsistentMarksFailTheFreeNotTheMachine)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s1"), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s2"), 0) << console;
		struct vnode *s1 = node("/s1"), *s2 = node("/s2");
		ASSERT_NE(s1, nullptr);
		ASSERT_NE(s2, nullptr);
		int64_t lbn = numblks() - 2;
		auto set = [&](struct vnode *snap, int64_t v) {
			vn_lock(snap, LK_EXCLUSIVE | LK_RETRY, td);
			struct snap_slot sl;
			ASSERT_EQ(snap_lookup(snap, lbn, 0, &sl), 0);
			snap_set(&sl, v);
			VOP_UNLOCK(snap, 0, td);
		};
		set(s1, 0);
		set(s2, SNAP_BLK_SNAPFILE);
		fake::console.clear();
		EXPECT_EQ(ffs_snapblkfree(fs(), devvp(), lbn * fs()->fs_frags_per_block,
					  fs()->fs_frag_size, 99),
			  EIO);
		EXPECT_NE(fake::console.find("inconsistent block type"), std::string::npos)
		    << fake::console;
		EXPECT_TRUE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
		// The older snapshot got its copy; the younger one's mark stays.
		EXPECT_GT(pointer(s1, lbn), SNAP_BLK_SNAPFILE);
		EXPECT_EQ(pointer(s2, lbn), SNAP_BLK_SNAPFILE);
		vrele(s1);
		vrele(s2);
		for (const char *p : {"/mnt/s1", "/mnt/s2"})
			EXPECT_EQ(kern_unlink(td, p, UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}


// A file open with no name left and an older snapshot both leave a new
// snapshot's view: the unlinked file's inode is free there (mode 0, no
// size, no blocks) and its blocks need no copy; the older snapshot is an
// empty file of its mode whose blocks the new one marks as a snapshot
// file's and leaves out of its hints list. Both images check clean. A
// block both snapshots need is read from the disk once; a whole block
// freed while both need it goes to the older, and when the older is
// removed the younger takes it over. The creator's positive nice value is
// back afterwards.
TEST_F(SnapshotFixture, UnlinkedFilesAndOlderSnapshotsLeaveTheView)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		const bool ufs2 = fs()->fs_magic_number != UFS1_MAGIC;
		const int64_t bs = fs()->fs_block_size;
		// The dinode fields as laid out on disk, read from a snapshot.
		struct Din {
			unsigned mode;
			uint64_t size;
			int64_t blocks;
			uint32_t flags;
			bool ptrs_zero;
		};
		auto din = [&](struct vnode *snap, uint32_t ino) {
			int64_t dsz = ufs2 ? 256 : 128;
			off_t off = (off_t)ino_to_fsba(fs(), ino) * fs()->fs_frag_size +
				    (off_t)ino_to_fsbo(fs(), ino) * dsz;
			auto d = read_at(snap, off, (size_t)dsz);
			Din r{};
			EXPECT_EQ(d.size(), (size_t)dsz);
			if (d.size() != (size_t)dsz)
				return r;
			auto u32 = [&](int o) { uint32_t v; memcpy(&v, &d[o], 4); return v; };
			auto u64 = [&](int o) { uint64_t v; memcpy(&v, &d[o], 8); return v; };
			r.mode = d[0] | (d[1] << 8);
			r.size = u64(ufs2 ? 16 : 8);
			r.blocks = ufs2 ? (int64_t)u64(24) : (int32_t)u32(104);
			r.flags = u32(ufs2 ? 88 : 100);
			int at = ufs2 ? 112 : 40, len = ufs2 ? 120 : 60;
			r.ptrs_zero = std::all_of(d.begin() + at, d.begin() + at + len,
						  [](unsigned char c) { return c == 0; });
			return r;
		};
		auto make = [&](const std::string &path, size_t len, bool unlink) {
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
			int flags = FREAD | FWRITE | 0x200; // O_CREAT
			EXPECT_EQ(vn_open(&nd, &flags, 0644, -1), 0);
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			std::string data(len, 'u');
			struct iovec iov = {(void *)data.data(), data.size()};
			struct uio uio = {&iov, 1, 0, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
			EXPECT_EQ(VOP_WRITE(nd.ni_vp, &uio, 0, td->td_ucred), 0);
			VOP_UNLOCK(nd.ni_vp, 0, td);
			if (unlink)
				EXPECT_EQ(kern_unlink(td, path.c_str(), UIO_SYSSPACE), 0);
			return nd.ni_vp;
		};
		auto image_clean = [&](struct vnode *snap) {
			auto whole = read_at(snap, 0, (size_t)(numblks() * bs));
			ufscheck::Reader rd(whole);
			ASSERT_TRUE(rd.ok());
			ufscheck::Report r = rd.check();
			EXPECT_TRUE(r.problems.empty()) << r.problems.front();
			EXPECT_EQ(r.leaked, 0);
		};
		auto hints = [&](struct vnode *snap) {
			int64_t img = numblks() * bs, c = 0;
			auto head = read_at(snap, img, 8);
			EXPECT_EQ(head.size(), 8u);
			if (head.size() == 8)
				memcpy(&c, head.data(), 8);
			std::vector<int64_t> list((size_t)c);
			auto raw = read_at(snap, img, (size_t)c * 8);
			memcpy(list.data(), raw.data(), raw.size());
			return list;
		};
		struct vnode *gone = make("/mnt/gone", (size_t)bs * 5, true);
		// One whole block and a tail of three fragments, the last one part
		// used; and a file of three fragments only.
		struct vnode *tail = make("/mnt/tail", (size_t)(bs + 2 * fs()->fs_frag_size + 100), true);
		struct vnode *small = make("/mnt/small", (size_t)(2 * fs()->fs_frag_size + 100), true);
		// Past the direct blocks: one file with its indirect block, one
		// whose size reaches there over a hole (no indirect block).
		struct vnode *wide = make("/mnt/wide", (size_t)bs * 14, true);
		struct vnode *sparse = make("/mnt/sparse", (size_t)bs, true);
		VTOI(sparse)->i_size = (uint64_t)bs * 14;
		DIP_SET(VTOI(sparse), di_byte_size, VTOI(sparse)->i_size);
		ASSERT_EQ(DIP(VTOI(sparse), di_indirect[0]), 0);
		std::vector<int64_t> wblocks;
		for (int64_t l = 0; l < 14; l++)
			wblocks.push_back(frag_of(wide, l) >> fs()->fs_frags_per_block_shift);
		wblocks.push_back(DIP(VTOI(wide), di_indirect[0]) >> fs()->fs_frags_per_block_shift);
		// Whether inode ino is marked used in a copy of the volume: the
		// group header's used-inode map (its offset at byte 92).
		auto inode_used = [&](const std::vector<unsigned char> &img, uint32_t ino) {
			int64_t ipg = fs()->fs_inodes_per_cg;
			size_t cg = (size_t)cgtod(fs(), (int)(ino / ipg)) * (size_t)fs()->fs_frag_size;
			uint32_t off;
			memcpy(&off, &img[cg + 92], 4);
			int64_t i = ino % ipg;
			return (img[cg + off + (size_t)(i / 8)] >> (i % 8)) & 1;
		};
		struct vnode *kept = make("/mnt/kept", (size_t)bs * 2, false);
		uint32_t gino = VTOI(gone)->i_inum;
		std::vector<int64_t> gblocks;
		for (int64_t l = 0; l < 5; l++)
			gblocks.push_back(frag_of(gone, l) >> fs()->fs_frags_per_block_shift);

		td->td_proc->p_nice = 10;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s1"), 0) << console;
		EXPECT_EQ(td->td_proc->p_nice, 10);
		td->td_proc->p_nice = 0;
		struct vnode *s1 = node("/s1");
		ASSERT_NE(s1, nullptr);
		for (int64_t b : gblocks)
			EXPECT_EQ(pointer(s1, b), SNAP_BLK_NOCOPY) << b;
		Din g = din(s1, gino);
		EXPECT_EQ(g.mode, 0u);
		EXPECT_EQ(g.size, 0u);
		EXPECT_EQ(g.blocks, 0);
		EXPECT_TRUE(g.ptrs_zero);
		EXPECT_EQ(pointer(s1, frag_of(tail, 0) >> fs()->fs_frags_per_block_shift), SNAP_BLK_NOCOPY);
		Din t = din(s1, VTOI(tail)->i_inum);
		EXPECT_EQ(t.mode, 0u);
		EXPECT_EQ(t.blocks, 0);
		EXPECT_EQ(din(s1, VTOI(small)->i_inum).mode, 0u);
		for (int64_t b : wblocks)
			EXPECT_EQ(pointer(s1, b), SNAP_BLK_NOCOPY) << b;
		EXPECT_EQ(din(s1, VTOI(sparse)->i_inum).mode, 0u);
		// The tail's fragments are free in the image, the rest of their
		// block as it was; the inodes are free there and used on the disk.
		image_clean(s1);
		{
			auto whole = read_at(s1, 0, (size_t)(numblks() * bs));
			for (struct vnode *v : {gone, tail, small, wide, sparse}) {
				EXPECT_EQ(inode_used(whole, VTOI(v)->i_inum), 0) << VTOI(v)->i_inum;
				EXPECT_EQ(inode_used(fsimg::image().bytes, VTOI(v)->i_inum), 1);
			}
		}

		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s2"), 0) << console;
		struct vnode *s2 = node("/s2");
		ASSERT_NE(s2, nullptr);
		// The older snapshot's own blocks: its copy of the unlinked
		// file's inode block and its first indirect block.
		int64_t ilbn = ino_to_fsba(fs(), gino) >> fs()->fs_frags_per_block_shift;
		int64_t s1copy = pointer(s1, ilbn);
		ASSERT_GT(s1copy, SNAP_BLK_SNAPFILE);
		int64_t s1ind = DIP(VTOI(s1), di_indirect[0]);
		ASSERT_GT(s1ind, 0);
		std::vector<int64_t> list2 = hints(s2);
		for (int64_t own : {s1copy, s1ind}) {
			int64_t l = own >> fs()->fs_frags_per_block_shift;
			EXPECT_EQ(pointer(s2, l), SNAP_BLK_SNAPFILE) << l;
			EXPECT_FALSE(ffs_snap_hint_find(list2.data(), (int64_t)list2.size(), l)) << l;
		}
		EXPECT_TRUE(ffs_snap_hint_find(list2.data(), (int64_t)list2.size(), ilbn));
		for (int64_t b : gblocks)
			EXPECT_EQ(pointer(s2, b), SNAP_BLK_NOCOPY) << b;
		Din o = din(s2, VTOI(s1)->i_inum);
		EXPECT_EQ(o.mode, (unsigned)(IFREG | 0400));
		EXPECT_EQ(o.size, 0u);
		EXPECT_EQ(o.blocks, 0);
		EXPECT_EQ(o.flags & FILE_SYS_SNAPSHOT, 0u);
		EXPECT_TRUE(o.ptrs_zero);
		EXPECT_EQ(din(s2, gino).mode, 0u);
		image_clean(s2);
		// The newest snapshot's list serves the disk.
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device->sn_hint_count, (int64_t)list2.size());

		// A write of a block both need: one disk read, two copies.
		int64_t k0 = frag_of(kept, 0) >> fs()->fs_frags_per_block_shift;
		int64_t k1f = frag_of(kept, 1);
		int64_t k1 = k1f >> fs()->fs_frags_per_block_shift;
		size_t reads = fsimg::image().offsets.size();
		EXPECT_EQ(cow(k0), 0);
		const auto &offs = fsimg::image().offsets;
		EXPECT_EQ(std::count(offs.begin() + (long)reads, offs.end(), k0 * bs), 1);
		EXPECT_GT(pointer(s1, k0), SNAP_BLK_SNAPFILE);
		EXPECT_GT(pointer(s2, k0), SNAP_BLK_SNAPFILE);
		EXPECT_NE(pointer(s1, k0), pointer(s2, k0));
		std::vector<unsigned char> us((size_t)bs, 'u');
		EXPECT_EQ(read_at(s1, k0 * bs, (size_t)bs), us);
		EXPECT_EQ(read_at(s2, k0 * bs, (size_t)bs), us);

		// A whole block freed: the older claims it, the younger waits.
		EXPECT_EQ(cow(ino_to_fsba(fs(), VTOI(kept)->i_inum) >> fs()->fs_frags_per_block_shift), 0);
		int64_t s2count = DIP(VTOI(s2), di_block_count);
		EXPECT_EQ(truncate(kept, bs), 0);
		// The claimed block stays allocated on the disk: its fragments
		// are used in the group's free map (its offset at byte 96).
		{
			auto &img = fsimg::image().bytes;
			int64_t fpg = fs()->fs_frags_per_cg;
			size_t cg = (size_t)cgtod(fs(), (int)(k1f / fpg)) * (size_t)fs()->fs_frag_size;
			uint32_t off;
			memcpy(&off, &img[cg + 96], 4);
			for (int64_t fr = k1f % fpg; fr < k1f % fpg + fs()->fs_frags_per_block; fr++)
				EXPECT_EQ((img[cg + off + (size_t)(fr / 8)] >> (fr % 8)) & 1, 0) << fr;
		}
		EXPECT_EQ(pointer(s1, k1), k1f);
		EXPECT_EQ(pointer(s2, k1), 0);
		// Removing the older hands the block on; the disk keeps its record.
		vrele(s1);
		EXPECT_EQ(kern_unlink(td, "/mnt/s1", UIO_SYSSPACE), 0);
		ASSERT_NE(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_TRUE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		EXPECT_EQ(pointer(s2, k1), k1f);
		EXPECT_EQ(DIP(VTOI(s2), di_block_count), s2count + bs / 512);
		// The older snapshot's own blocks, freed with it, need no copy now.
		EXPECT_EQ(pointer(s2, s1ind >> fs()->fs_frags_per_block_shift), SNAP_BLK_NOCOPY);
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], VTOI(s2)->i_inum);
		EXPECT_EQ(fs()->fs_snapshot_inodes[1], 0u);

		vrele(s2);
		vrele(gone);
		vrele(tail);
		vrele(small);
		vrele(wide);
		vrele(sparse);
		vrele(kept);
		EXPECT_EQ(kern_unlink(td, "/mnt/s2", UIO_SYSSPACE), 0);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device, nullptr);
		ASSERT_EQ(unmount(), 0);
		// Every block went back exactly once.
		ufscheck::Reader rd(fsimg::image().bytes);
		ASSERT_TRUE(rd.ok());
		ufscheck::Report r = rd.check();
		EXPECT_TRUE(r.problems.empty()) << r.problems.front();
		EXPECT_EQ(r.leaked, 0);
	}
}


// Creation refuses a 21st snapshot (no file made) and a name that exists
// (the directory stays usable, "." included); activation at mount drops
// a listed inode that is no snapshot and empties and drops one of the old
// format (no hints list past the image), moving the later slots down.
TEST_F(SnapshotFixture, RefusedCreationsAndDroppedSlots)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		for (int i = 0; i < UFS_MAXSNAP; i++)
			fs()->fs_snapshot_inodes[i] = 1000 + (uint32_t)i;
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/s21"), ENOSPC);
		EXPECT_EQ(node("/s21"), nullptr);
		for (int i = 0; i < UFS_MAXSNAP; i++)
			fs()->fs_snapshot_inodes[i] = 0;
		// The refusals and a creation leave the directory unlocked and
		// with the references it had.
		struct vnode *root = node("");
		ASSERT_NE(root, nullptr);
		int uses = root->v_usecount;
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/two_k"), EEXIST);
		EXPECT_EQ(lockstatus(root->v_vnlock, nullptr), 0);
		EXPECT_EQ(root->v_usecount, uses);
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/."), EEXIST);
		EXPECT_EQ(lockstatus(root->v_vnlock, nullptr), 0);
		EXPECT_EQ(root->v_usecount, uses);
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/s"), 0) << console;
		EXPECT_EQ(lockstatus(root->v_vnlock, nullptr), 0);
		EXPECT_EQ(root->v_usecount, uses);
		vrele(root);
		struct vnode *snap = node("/s"), *plain = node("/two_k");
		ASSERT_NE(snap, nullptr);
		ASSERT_NE(plain, nullptr);
		uint32_t sino = VTOI(snap)->i_inum, pino = VTOI(plain)->i_inum;
		int64_t hc = devvp()->v_rdev->cdev_snap_device->sn_hint_count;
		// An old-format snapshot: flagged, exactly the image's size.
		struct vnode *old = nullptr;
		{
			struct nameidata nd;
			NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/mnt/old", td);
			int flags = FREAD | FWRITE | 0x200; // O_CREAT
			ASSERT_EQ(vn_open(&nd, &flags, 0600, -1), 0);
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			old = nd.ni_vp;
			VOP_UNLOCK(old, 0, td);
		}
		ASSERT_EQ(truncate(old, (off_t)(numblks() * fs()->fs_block_size)), 0);
		struct ufs_inode *oip = VTOI(old);
		oip->i_user_flags |= FILE_SYS_SNAPSHOT;
		DIP_SET(oip, di_user_flags, oip->i_user_flags);
		oip->i_state |= INODE_CHANGED | INODE_UPDATED;
		uint32_t oino = oip->i_inum;
		vrele(old);
		vrele(plain);
		vrele(snap);
		// An inode number past the volume cannot be had: its slot stays.
		uint32_t bad = (uint32_t)(fs()->fs_inodes_per_cg * fs()->fs_cg_count + 5);
		fs()->fs_snapshot_inodes[0] = bad;
		fs()->fs_snapshot_inodes[1] = pino;
		fs()->fs_snapshot_inodes[2] = oino;
		fs()->fs_snapshot_inodes[3] = sino;
		fs()->fs_modified = 1;
		ASSERT_EQ(unmount(), 0);
		console.clear();
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		EXPECT_NE(console.find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(pino)),
			  std::string::npos)
		    << console;
		EXPECT_NE(console.find("ffs_snapshot_mount: old format snapshot inode " +
				       std::to_string(oino)),
			  std::string::npos)
		    << console;
		EXPECT_NE(console.find("ffs_snapshot_mount: vget failed 22\n"), std::string::npos)
		    << console;
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], bad);
		EXPECT_EQ(fs()->fs_snapshot_inodes[1], sino);
		EXPECT_EQ(fs()->fs_snapshot_inodes[2], 0u);
		EXPECT_EQ(fs()->fs_snapshot_inodes[3], 0u);
		EXPECT_TRUE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		ASSERT_NE(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device->sn_hint_count, hc);
		old = node("/old");
		ASSERT_NE(old, nullptr);
		EXPECT_EQ(VTOI(old)->i_size, 0u);
		vrele(old);
		EXPECT_EQ(kern_unlink(td, "/mnt/s", UIO_SYSSPACE), 0);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device, nullptr);
		ASSERT_EQ(unmount(), 0);
	}
}


// The group copies: a quiet volume needs no recopy while suspended (the
// statistics say "redo 0"); a recopy resets the no-copy mark of a block
// allocated since the first copy, marks a block freed since as needing
// none, leaves the volume's last block (copied when the file was sized)
// alone and marks the copy fit to write while writes are suspended. In a
// first copy a used block marked as needing no copy is a broken invariant.
TEST_F(SnapshotFixture, GroupCopiesAndRecopies)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		fake::console.clear();
		collectsnapstats = 1;
		int error = ffs_snapshot(mp, (char *)"/mnt/snap");
		collectsnapstats = 0;
		ASSERT_EQ(error, 0) << console;
		EXPECT_NE(fake::console.find(": suspended "), std::string::npos) << fake::console;
		EXPECT_NE(fake::console.find(" sec, redo 0 of " + std::to_string(fs()->fs_cg_count) + "\n"),
			  std::string::npos)
		    << fake::console;
		struct vnode *snap = node("/snap");
		ASSERT_NE(snap, nullptr);
		const int64_t bs = fs()->fs_block_size, last = numblks() - 1;
		// The last block holds the disk's bytes as they were.
		int64_t lastcopy = pointer(snap, last);
		EXPECT_GT(lastcopy, SNAP_BLK_SNAPFILE);
		std::vector<unsigned char> disk(fsimg::image().bytes.begin() + last * bs,
						fsimg::image().bytes.begin() + (last + 1) * bs);
		EXPECT_EQ(read_at(snap, last * bs, (size_t)bs), disk);

		auto set = [&](int64_t lbn, int64_t v) {
			vn_lock(snap, LK_EXCLUSIVE | LK_RETRY, td);
			struct snap_slot sl;
			ASSERT_EQ(snap_lookup(snap, lbn, 0, &sl), 0);
			snap_set(&sl, v);
			VOP_UNLOCK(snap, 0, td);
		};
		// Runs cgaccount over group cg's block of the snapshot; the flags
		// the copy's buffer carried.
		std::string panicked;
		auto account = [&](int cg, int passno, long *flags) {
			vn_lock(snap, LK_EXCLUSIVE | LK_RETRY, td);
			struct buf *bp = nullptr;
			int e = VFSTOUFS(mp)->um_balloc(snap, cgtod(fs(), cg) << fs()->fs_frag_shift,
							(int)bs, td->td_ucred, 0, &bp);
			EXPECT_EQ(e, 0);
			if (e == 0) {
				try {
					e = cgaccount(cg, snap, bp, passno);
				} catch (const fake::Panic &p) {
					// Locks are let go only once the panic is over.
					panicked = p.what();
					panicstr = nullptr;
				}
				*flags = bp->b_flags;
				bawrite(bp);
			}
			VOP_UNLOCK(snap, 0, td);
			return e;
		};
		struct vnode *big = node("/dind");
		ASSERT_NE(big, nullptr);
		int64_t used = frag_of(big, 0) >> fs()->fs_frags_per_block_shift;
		int64_t freeb = last - 1;
		ASSERT_EQ(pointer(snap, freeb), SNAP_BLK_NOCOPY);
		set(used, SNAP_BLK_NOCOPY);
		set(freeb, 0);
		long flags = 0;
		// The group of a block: groups are fs_frags_per_cg fragments long.
		auto group = [&](int64_t b) { return (int)(b * fs()->fs_frags_per_block / fs()->fs_frags_per_cg); };
		EXPECT_EQ(account(group(used), 2, &flags), 0);
		EXPECT_TRUE(flags & B_VALIDSUSPWRT);
		EXPECT_EQ(pointer(snap, used), 0);
		if (group(freeb) != group(used))
			EXPECT_EQ(account(group(freeb), 2, &flags), 0);
		EXPECT_EQ(pointer(snap, freeb), SNAP_BLK_NOCOPY);
		EXPECT_EQ(pointer(snap, last), lastcopy);
		// A header that is not one (its magic number at byte 4) fails the
		// copy with EIO.
		{
			auto &img = fsimg::image().bytes;
			size_t at = (size_t)cgtod(fs(), 0) * (size_t)fs()->fs_frag_size + 4;
			img[at] ^= 0xff;
			EXPECT_EQ(account(0, 2, &flags), EIO);
			img[at] ^= 0xff;
		}
		// A first copy: a block in use (the boot area of group 0) that
		// reads as needing no copy has been lost.
		set(3, SNAP_BLK_NOCOPY);
		account(0, 1, &flags);
		EXPECT_EQ(panicked, "ffs_snapshot: lost direct block");
		set(3, 0);
		vrele(big);
		vrele(snap);
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}

// A failure after the file was made (the volume's last block cannot be
// read) leaves the file under its name, empty, with no slot, no mark and
// no record; the name can be used again once removed.
TEST_F(SnapshotFixture, FailedCreationLeavesAnEmptyFile)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		snap_readblock_fault = EIO;
		int error = ffs_snapshot(mp, (char *)"/mnt/snap");
		snap_readblock_fault = 0;
		EXPECT_EQ(error, EIO);
		struct vnode *snap = node("/snap");
		ASSERT_NE(snap, nullptr);
		EXPECT_EQ(VTOI(snap)->i_size, 0u);
		EXPECT_EQ(VTOI(snap)->i_file_mode, IFREG | 0400);
		EXPECT_EQ(VTOI(snap)->i_user_flags & FILE_SYS_SNAPSHOT, 0u);
		EXPECT_EQ(DIP(VTOI(snap), di_block_count), 0);
		EXPECT_EQ(fs()->fs_snapshot_inodes[0], 0u);
		EXPECT_FALSE(devvp()->v_vflag & VV_SNAPSHOT_COW);
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_EQ(fs()->fs_active_map, 0u);
		vrele(snap);
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), 0) << console;
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}


// Copy-on-write by the owner of the buffer: a file's write is copied like
// the disk's own metadata (the traces name the inode or "fs metadata"),
// a snapshot file's own write never is, and a disk without snapshots
// copies nothing. The written buffer's running bytes come back as they
// were.
TEST_F(SnapshotFixture, CopyOnWriteByBufferOwner)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), 0) << console;
		struct vnode *snap = node("/snap"), *big = node("/dind");
		ASSERT_NE(snap, nullptr);
		ASSERT_NE(big, nullptr);
		const int64_t bs = fs()->fs_block_size;
		const std::vector<unsigned char> before = fsimg::image().bytes;
		// The running-buffer lock the buffer layer sets up at boot.
		if (!mtx_initialized(&rbreqlock))
			mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
		auto write_of = [&](struct vnode *owner, int64_t lbn, int64_t blk) {
			struct buf b;
			memset(&b, 0, sizeof(b));
			b.b_vp = owner;
			b.b_lblkno = lbn;
			b.b_blkno = fsbtodb(fs(), blk * fs()->fs_frags_per_block);
			b.b_bcount = bs;
			b.b_runningbufspace = bs;
			long saved = runningbufspace, hi = hirunningspace;
			runningbufspace = 5 * bs;
			hirunningspace = 64 * bs;
			int e = ffs_copyonwrite(devvp(), &b);
			EXPECT_EQ(runningbufspace, 5 * bs);
			EXPECT_EQ(b.b_runningbufspace, bs);
			runningbufspace = saved;
			hirunningspace = hi;
			return e;
		};
		auto old_block = [&](int64_t blk) {
			return std::vector<unsigned char>(before.begin() + blk * bs, before.begin() + (blk + 1) * bs);
		};
		uint32_t sino = VTOI(snap)->i_inum, bino = VTOI(big)->i_inum;
		int64_t b3 = frag_of(big, 3) >> fs()->fs_frags_per_block_shift;
		int64_t b4 = frag_of(big, 4) >> fs()->fs_frags_per_block_shift;
		int64_t b5 = frag_of(big, 5) >> fs()->fs_frags_per_block_shift;
		for (int64_t b : {b3, b4, b5})
			ASSERT_EQ(pointer(snap, b), 0) << b;

		fake::console.clear();
		snapdebug = 1;
		EXPECT_EQ(write_of(big, 3, b3), 0);
		EXPECT_EQ(write_of(devvp(), b4, b4), 0);
		snapdebug = 0;
		EXPECT_GT(pointer(snap, b3), SNAP_BLK_SNAPFILE);
		EXPECT_EQ(read_at(snap, b3 * bs, (size_t)bs), old_block(b3));
		EXPECT_GT(pointer(snap, b4), SNAP_BLK_SNAPFILE);
		std::string file_trace = "Copyonwrite: snapino " + std::to_string(sino) + " lbn " +
					 std::to_string(b3) + " for inum " + std::to_string(bino) +
					 " lblkno 3 to blkno ";
		std::string meta_trace = "Copyonwrite: snapino " + std::to_string(sino) + " lbn " +
					 std::to_string(b4) + " for fs metadata lblkno " +
					 std::to_string(b4) + " to blkno ";
		EXPECT_NE(fake::console.find(file_trace), std::string::npos) << fake::console;
		EXPECT_NE(fake::console.find(meta_trace), std::string::npos) << fake::console;

		// The snapshot's own buffers go out as they are.
		EXPECT_EQ(write_of(snap, b5, b5), 0);
		EXPECT_EQ(pointer(snap, b5), 0);

		vrele(snap);
		vrele(big);
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		ASSERT_EQ(devvp()->v_rdev->cdev_snap_device, nullptr);
		EXPECT_EQ(write_of(devvp(), b5, b5), 0);
		ASSERT_EQ(unmount(), 0);
	}
}

// A freed fragment run inside a block two snapshots need: the first copy
// is read from the disk, the second taken from it, both hold the block's
// old bytes (traced with snapdebug) and the run is the caller's to free.
// When the old bytes cannot be read the free fails and the block stays
// owed.
TEST_F(SnapshotFixture, FreedFragmentsAreCopiedIntoEverySnapshot)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s1"), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s2"), 0) << console;
		struct vnode *s1 = node("/s1"), *s2 = node("/s2"), *big = node("/dind");
		ASSERT_NE(s1, nullptr);
		ASSERT_NE(s2, nullptr);
		ASSERT_NE(big, nullptr);
		const int64_t bs = fs()->fs_block_size;
		// Two fragments inside a whole block of a file, which both need.
		int64_t f = frag_of(big, 6) + 2, l = f >> fs()->fs_frags_per_block_shift;
		ASSERT_EQ(pointer(s1, l), 0);
		ASSERT_EQ(pointer(s2, l), 0);
		std::vector<unsigned char> old(fsimg::image().bytes.begin() + l * bs,
					       fsimg::image().bytes.begin() + (l + 1) * bs);
		// A failed read first: nothing is taken, the free is refused.
		int64_t c1 = DIP(VTOI(s1), di_block_count);
		fsimg::image().fail_offset = l * bs + 10;
		EXPECT_EQ(ffs_snapblkfree(fs(), devvp(), f, fs()->fs_frag_size, 77), EIO);
		fsimg::image().fail_offset = -1;
		EXPECT_EQ(pointer(s1, l), 0);
		EXPECT_EQ(DIP(VTOI(s1), di_block_count), c1);

		size_t reads = fsimg::image().offsets.size();
		fake::console.clear();
		snapdebug = 1;
		EXPECT_EQ(ffs_snapblkfree(fs(), devvp(), f, 2 * fs()->fs_frag_size, 77), 0);
		snapdebug = 0;
		const auto &offs = fsimg::image().offsets;
		EXPECT_EQ(std::count(offs.begin() + (long)reads, offs.end(), l * bs), 1);
		int64_t p1 = pointer(s1, l), p2 = pointer(s2, l);
		EXPECT_GT(p1, SNAP_BLK_SNAPFILE);
		EXPECT_GT(p2, SNAP_BLK_SNAPFILE);
		EXPECT_NE(p1, p2);
		EXPECT_EQ(read_at(s1, l * bs, (size_t)bs), old);
		EXPECT_EQ(read_at(s2, l * bs, (size_t)bs), old);
		for (struct vnode *sv : {s1, s2}) {
			std::string trace = "Copyonremove: snapino " + std::to_string(VTOI(sv)->i_inum) +
					    " lbn " + std::to_string(l) + " for inum 77 size " +
					    std::to_string(2 * fs()->fs_frag_size) + " to blkno ";
			EXPECT_NE(fake::console.find(trace), std::string::npos) << fake::console;
		}
		vrele(big);
		vrele(s1);
		vrele(s2);
		for (const char *p : {"/mnt/s1", "/mnt/s2"})
			EXPECT_EQ(kern_unlink(td, p, UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}


// The hints list is read back at mount from past the image: a count that
// the file cannot hold or a list out of order is refused with the
// message ("read_1", "read_2"), the snapshot stays active and every write
// is still checked; a list of the count alone is taken.
TEST_F(SnapshotFixture, DamagedHintsListAtMount)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), 0) << console;
		struct vnode *snap = node("/snap");
		ASSERT_NE(snap, nullptr);
		int64_t count = devvp()->v_rdev->cdev_snap_device->sn_hint_count;
		ASSERT_GT(count, 2);
		// Where the list lies on the disk.
		int64_t at = frag_of(snap, numblks()) * fs()->fs_frag_size;
		vrele(snap);
		ASSERT_EQ(unmount(), 0);
		auto &img = fsimg::image().bytes;
		std::vector<unsigned char> good(img.begin() + at, img.begin() + at + count * 8);
		auto put = [&](int64_t index, int64_t v) { memcpy(&img[(size_t)(at + 8 * index)], &v, 8); };
		struct Case {
			const char *what;
			int64_t index, value;
			const char *message; // null: the list is taken
		} cases[] = {
		    {"no count", 0, 0, "ffs_snapshot_mount: read_1 failed 22\n"},
		    {"more than the file holds", 0, count + 1, "ffs_snapshot_mount: read_1 failed 22\n"},
		    {"out of order", 2, 0, "ffs_snapshot_mount: read_2 failed 22\n"},
		    {"the count alone", 0, 1, nullptr},
		};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.what);
			std::copy(good.begin(), good.end(), img.begin() + at);
			put(c.index, c.value);
			ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
			struct ufs_snap_device *sn = devvp()->v_rdev->cdev_snap_device;
			ASSERT_NE(sn, nullptr);
			EXPECT_TRUE(devvp()->v_vflag & VV_SNAPSHOT_COW);
			if (c.message != nullptr) {
				EXPECT_NE(console.find(c.message), std::string::npos) << console;
				EXPECT_EQ(sn->sn_hint_list, nullptr);
				EXPECT_EQ(sn->sn_hint_count, 0);
			} else {
				EXPECT_EQ(console.find("ffs_snapshot_mount: read_"), std::string::npos) << console;
				EXPECT_EQ(sn->sn_hint_count, 1);
			}
			EXPECT_EQ(TAILQ_FIRST(&sn->sn_snapshots), VTOI(node("/snap")));
			vrele(ITOV(TAILQ_FIRST(&sn->sn_snapshots)));
			ASSERT_EQ(unmount(), 0);
		}
		std::copy(good.begin(), good.end(), img.begin() + at);
		// A mount and unmount of the volume with its snapshot leave no
		// vnode behind (the list's reference goes with the unmount).
		u_long vnodes = numvnodes;
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		ASSERT_EQ(unmount(), 0);
		EXPECT_EQ(numvnodes, vnodes);
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		EXPECT_EQ(devvp()->v_rdev->cdev_snap_device->sn_hint_count, count);
		EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}


// More damaged pointers met while taking files out of a new snapshot's
// view: an unlinked file naming a block past the volume fails the
// snapshot with EIO and a message naming the format's walk, marks the
// volume for a check and stops nothing.
TEST_F(SnapshotFixture, DamagedPointersFailTheSnapshot)
{
	struct Case {
		const char *what;
		const char *message; // %d: the format, 1 or 2
	} cases[] = {
	    {"block past the volume", "snapacct_ufs%d: bad block"},
	};
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(name) + ": " + c.what);
			if (!load(name))
				GTEST_SKIP() << "no makefs images";
			ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
			const bool ufs2 = fs()->fs_magic_number != UFS1_MAGIC;
			struct ufs_inode *victim = nullptr;
			int64_t saved = 0;
			struct vnode *held = nullptr;
			if (c.message[0] == 's') {
				struct nameidata nd;
				NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/mnt/u", td);
				int flags = FREAD | FWRITE | 0x200; // O_CREAT
				ASSERT_EQ(vn_open(&nd, &flags, 0644, -1), 0);
				NDFREE(&nd, NDFREE_ONLY_PATHBUF);
				held = nd.ni_vp;
				std::string data((size_t)fs()->fs_block_size * 2, 'd');
				struct iovec iov = {(void *)data.data(), data.size()};
				struct uio uio = {&iov, 1, 0, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
				ASSERT_EQ(VOP_WRITE(held, &uio, 0, td->td_ucred), 0);
				VOP_UNLOCK(held, 0, td);
				ASSERT_EQ(kern_unlink(td, "/mnt/u", UIO_SYSSPACE), 0);
				victim = VTOI(held);
				saved = DIP(victim, di_direct[1]);
				DIP_SET(victim, di_direct[1], fs()->fs_total_frags + 3 * fs()->fs_frags_per_block);
			} else {
				ASSERT_EQ(ffs_snapshot(mp, (char *)"/mnt/s1"), 0) << console;
				held = node("/s1");
				ASSERT_NE(held, nullptr);
				victim = VTOI(held);
				saved = DIP(victim, di_indirect[0]);
				ASSERT_NE(saved, 0);
				DIP_SET(victim, di_indirect[0], 0);
			}
			fake::console.clear();
			EXPECT_EQ(ffs_snapshot(mp, (char *)"/mnt/snap"), EIO);
			char msg[64];
			snprintf(msg, sizeof(msg), c.message, ufs2 ? 2 : 1);
			EXPECT_NE(fake::console.find(msg), std::string::npos) << fake::console;
			EXPECT_TRUE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
			if (c.message[0] == 's') {
				EXPECT_EQ(fs()->fs_snapshot_inodes[0], 0u);
				EXPECT_FALSE(devvp()->v_vflag & VV_SNAPSHOT_COW);
				DIP_SET(victim, di_direct[1], saved);
				vrele(held);
			} else {
				EXPECT_EQ(fs()->fs_snapshot_inodes[1], 0u);
				DIP_SET(victim, di_indirect[0], saved);
				vrele(held);
				EXPECT_EQ(kern_unlink(td, "/mnt/s1", UIO_SYSSPACE), 0);
			}
			EXPECT_EQ(kern_unlink(td, "/mnt/snap", UIO_SYSSPACE), 0);
			ASSERT_EQ(unmount(), 0);
		}
	}
}


// A third snapshot takes the two older ones out of its view: the second
// one's markers (its pointers of 1 and 2) are no blocks, and both older
// snapshots' own blocks read as a snapshot file's in the third, whose
// image checks clean.
TEST_F(SnapshotFixture, ThirdSnapshotPassesOverTheMarkersOfTheSecond)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(name);
		if (!load(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		for (const char *p : {"/mnt/s1", "/mnt/s2", "/mnt/s3"})
			ASSERT_EQ(ffs_snapshot(mp, (char *)p), 0) << p << console;
		struct vnode *s1 = node("/s1"), *s2 = node("/s2"), *s3 = node("/s3");
		ASSERT_NE(s1, nullptr);
		ASSERT_NE(s2, nullptr);
		ASSERT_NE(s3, nullptr);
		for (struct vnode *older : {s1, s2}) {
			int64_t ind = DIP(VTOI(older), di_indirect[0]);
			ASSERT_GT(ind, 0);
			EXPECT_EQ(pointer(s3, ind >> fs()->fs_frags_per_block_shift), SNAP_BLK_SNAPFILE);
		}
		auto whole = read_at(s3, 0, (size_t)(numblks() * fs()->fs_block_size));
		ufscheck::Reader rd(whole);
		ASSERT_TRUE(rd.ok());
		ufscheck::Report r = rd.check();
		EXPECT_TRUE(r.problems.empty()) << r.problems.front();
		EXPECT_EQ(r.leaked, 0);
		vrele(s1);
		vrele(s2);
		vrele(s3);
		for (const char *p : {"/mnt/s3", "/mnt/s2", "/mnt/s1"})
			EXPECT_EQ(kern_unlink(td, p, UIO_SYSSPACE), 0);
		ASSERT_EQ(unmount(), 0);
	}
}

} // namespace
