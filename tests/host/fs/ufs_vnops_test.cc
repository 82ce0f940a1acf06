// UFS's shared vnode operations on a writable makefs volume: what stat
// reports as the file's device, and how device nodes' times are marked
// for writing with and without soft updates; the volume's statistics with
// pending frees and the reserve; a suspension and the file system's own
// writes still in flight, and a removed file kept until a suspension ends;
// the inode write leaving a device node's times owed to reclaim; a zero
// generation replaced on read.

#include "fake_threads.h"
#include "fs_image_fixture.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/ucred.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {
void ufs_itimes(struct vnode *vp);
extern int timestamp_precision;
int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred);
}

using namespace fsimg;

namespace {

constexpr int MODE_CHR = 0020000, MODE_BLK = 0060000;   // the mode's type bits

struct UfsVnopsFixture : FsImageFixture {
	struct vnode *node(const std::string &path)
	{
		struct vnode *vp;
		return lookup("/mnt" + path, &vp, false) == 0 ? vp : nullptr;
	}
	bool mount_rw()
	{
		if (!load("ufs2.img"))
			return false;
		EXPECT_EQ(mount("ufs", {}, 0), 0) << console;
		return mp != nullptr;
	}
	struct vattr attrs(struct vnode *vp)
	{
		struct vattr va;
		vattr_null(&va);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		VOP_UNLOCK(vp, 0, td);
		return va;
	}
};

// Every node of the volume names the disk it lives on, not the mount's
// own identity.
TEST_F(UfsVnopsFixture, FileSystemIdIsTheDisksNumber)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	const uint32_t disk = dev2udev(&diskdev);
	ASSERT_EQ(kern_mkfifo(td, "/mnt/ff", UIO_SYSSPACE, 0644), 0);
	for (const char *path : {"", "/README", "/dir", "/rel_link", "/ff"}) {
		struct vnode *vp = node(path);
		ASSERT_NE(vp, nullptr) << path;
		EXPECT_EQ(attrs(vp).va_fsid, disk) << path;
		vrele(vp);
	}
	EXPECT_EQ(unmount(), 0);
}

// A device node's times are written lazily only where soft updates do
// not order the inode writes; regular files are always marked modified.
TEST_F(UfsVnopsFixture, DeviceTimesLazyOnlyWithoutSoftUpdates)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(kern_mknod(td, "/mnt/cdev", UIO_SYSSPACE, MODE_CHR | 0600, 0x0305), 0);
	ASSERT_EQ(kern_mknod(td, "/mnt/bdev", UIO_SYSSPACE, MODE_BLK | 0600, 0x0306), 0);
	struct vnode *c = node("/cdev"), *b = node("/bdev"), *f = node("/README");
	ASSERT_NE(c, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(c->v_type, VCHR);
	ASSERT_EQ(b->v_type, VBLK);
	const uint64_t saved = mp->mnt_flag;
	struct { struct vnode *vp; bool softdep; int want; } rows[] = {
	    {c, false, INODE_LAZY_MODIFIED}, {b, false, INODE_LAZY_MODIFIED},
	    {f, false, INODE_MODIFIED},      {c, true, INODE_MODIFIED},
	    {b, true, INODE_MODIFIED},       {f, true, INODE_MODIFIED},
	};
	for (auto &r : rows) {
		struct ufs_inode *ip = VTOI(r.vp);
		ip->i_state &= ~(INODE_MODIFIED | INODE_LAZY_MODIFIED);
		ip->i_state |= INODE_ACCESSED;
		if (r.softdep)
			mp->mnt_flag |= MF_SOFT_UPDATES;
		else
			mp->mnt_flag &= ~MF_SOFT_UPDATES;
		ufs_itimes(r.vp);
		mp->mnt_flag = saved;
		EXPECT_EQ(ip->i_state & (INODE_MODIFIED | INODE_LAZY_MODIFIED), r.want)
		    << r.vp->v_type << " softdep " << r.softdep;
		EXPECT_EQ(ip->i_state & INODE_ACCESSED, 0);
	}
	vrele(c);
	vrele(b);
	vrele(f);
	EXPECT_EQ(unmount(), 0);
}

// The inode write settles the marked times the way the vnode operations
// do: a device node's access time on a volume without soft updates stays
// owed (no write now), a regular file's is written at once, and the owed
// time still reaches the disk when the vnode goes.
TEST_F(UfsVnopsFixture, InodeWriteLeavesDeviceTimesOwed)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(kern_mknod(td, "/mnt/cdev", UIO_SYSSPACE, MODE_CHR | 0600, 0x0305), 0);
	struct vnode *c = node("/cdev"), *f = node("/README");
	ASSERT_NE(c, nullptr);
	ASSERT_NE(f, nullptr);
	struct { struct vnode *vp; bool written; int owed; } rows[] = {
	    {c, false, INODE_LAZY_MODIFIED},
	    {f, true, 0},
	};
	for (auto &r : rows) {
		struct ufs_inode *ip = VTOI(r.vp);
		ASSERT_EQ(ip->i_mount_rec->um_update(r.vp, 1), 0);
		image().writes.clear();
		ip->i_state |= INODE_ACCESSED;
		EXPECT_EQ(ip->i_mount_rec->um_update(r.vp, 0), 0);
		EXPECT_EQ(!image().writes.empty(), r.written) << r.vp->v_type;
		EXPECT_EQ(ip->i_state & (INODE_MODIFIED | INODE_LAZY_MODIFIED), r.owed)
		    << r.vp->v_type;
	}
	struct ufs_inode *ip = VTOI(c);
	struct ufs_superblock *fs = ip->i_superblock;
	const uint32_t ino = ip->i_inum;
	const int64_t atime = DIP(ip, di_access_sec);
	const int32_t ansec = DIP(ip, di_access_nsec);
	const size_t off = (size_t)fsbtodb(fs, ino_to_fsba(fs, ino)) * 512 +
			   ino_to_fsbo(fs, ino) * sizeof(struct ufs2_disk_inode);
	vrele(c);
	vrele(f);
	EXPECT_EQ(unmount(), 0);
	ASSERT_LE(off + sizeof(struct ufs2_disk_inode), image().bytes.size());
	struct ufs2_disk_inode d;
	memcpy(&d, image().bytes.data() + off, sizeof d);
	EXPECT_EQ(d.di_access_sec, atime);
	EXPECT_EQ(d.di_access_nsec, ansec);
}

// Frees still pending count as free (converted from sectors), the
// reserve comes off what is available, which goes below zero on a full
// volume; pending inodes count as free ones.
TEST_F(UfsVnopsFixture, StatfsCountsPendingFreesAndTheReserve)
{
	if (!load("ufs1.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, MF_RDONLY), 0) << console;
	struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
	ASSERT_EQ(fs->fs_frags_per_block, 8);          // 8192/1024
	ASSERT_EQ(fs->fs_frag_to_sector_shift, 1);     // two sectors a fragment
	const struct ufs_superblock saved = *fs;
	const int64_t reserve = fs->fs_data_frags * fs->fs_min_free_pct / 100;
	ASSERT_GT(reserve, 40);
	struct {
		int64_t blocks, frags, pending_sectors;
		int32_t inodes, pending_inodes;
		uint64_t bfree;
		int64_t bavail_plus_reserve;
		uint64_t ffree;
	} rows[] = {
	    {10, 3, 0, 7, 0, 83, 83, 7},
	    {10, 3, 10, 7, 4, 88, 88, 11},      // 10 sectors pending: 5 fragments
	    {0, 2, 11, 0, 1, 7, 7, 1},          // a half fragment is not counted
	    {0, 0, 0, 0, 0, 0, 0, 0},           // full: minus the reserve
	};
	for (auto &r : rows) {
		fs->fs_totals.cnt_free_blocks = r.blocks;
		fs->fs_totals.cnt_free_frags = r.frags;
		fs->fs_totals.cnt_free_inodes = r.inodes;
		fs->fs_pending_blocks = r.pending_sectors;
		fs->fs_pending_inodes = r.pending_inodes;
		struct statfs st{};
		ASSERT_EQ(ffs_statfs(mp, &st, td), 0);
		EXPECT_EQ(st.f_version, 0x20030518u);
		EXPECT_EQ(st.f_bsize, 1024u);
		EXPECT_EQ(st.f_iosize, 8192u);
		EXPECT_EQ(st.f_blocks, (uint64_t)fs->fs_data_frags);
		EXPECT_EQ(st.f_bfree, r.bfree) << r.blocks << "/" << r.frags;
		EXPECT_EQ(st.f_bavail, r.bavail_plus_reserve - reserve) << r.blocks << "/" << r.frags;
		EXPECT_EQ(st.f_files, (uint64_t)fs->fs_inodes_per_cg * fs->fs_cg_count - 2);
		EXPECT_EQ(st.f_ffree, r.ffree) << r.inodes;
		EXPECT_EQ(st.f_namemax, 255u);
	}
	EXPECT_LT(rows[3].bavail_plus_reserve - reserve, 0);
	fs->fs_totals = saved.fs_totals;
	fs->fs_pending_blocks = saved.fs_pending_blocks;
	fs->fs_pending_inodes = saved.fs_pending_inodes;
	EXPECT_EQ(unmount(), 0);
}

// The trusted-only rule: refused unless the process runs a trusted
// program, or the unjailed superuser at securelevel 0 or below; the flag
// absent, anybody; no thread or no credential, nobody.
TEST_F(UfsVnopsFixture, TrustedOnlyRule)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *prog = node("/README");
	ASSERT_NE(prog, nullptr);
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "prison", nullptr, MTX_DEF);
	struct ucred root = *td->td_ucred, user = root, jailed_root = root;
	root.cr_uid = root.cr_ruid = 0;
	user.cr_uid = user.cr_ruid = 1001;
	jailed_root.cr_uid = jailed_root.cr_ruid = 0;
	jailed_root.cr_prison = &pr;
	struct proc *p = td->td_proc;
	struct vnode *saved_text = p->p_textvp;
	int saved_level = securelevel;
	const uint32_t T = FILE_TRUSTED_ONLY;
	enum Text { NONE, PLAIN, TRUSTED };
	struct { const char *what; uint32_t flags; int level; struct ucred *cred; Text text; int want; } rows[] = {
	    {"no flag, a user", FILE_USER_IMMUTABLE, 1, &user, NONE, 0},
	    {"root at level 0", T, 0, &root, NONE, 0},
	    {"root at level -1", T, -1, &root, PLAIN, 0},
	    {"root at level 1", T, 1, &root, PLAIN, 1},
	    {"root at level 1, no program", T, 1, &root, NONE, 1},
	    {"root at level 1, trusted", T, 1, &root, TRUSTED, 0},
	    {"a user at level 0", T, 0, &user, PLAIN, 1},
	    {"a user, trusted", T, 1, &user, TRUSTED, 0},
	    {"jailed root at level 0", T, 0, &jailed_root, PLAIN, 1},
	    {"jailed root, trusted", T, 0, &jailed_root, TRUSTED, 0},
	    {"among other flags", T | FILE_USER_APPEND, 0, &user, PLAIN, 1},
	};
	for (auto &r : rows) {
		securelevel = r.level;
		p->p_textvp = r.text == NONE ? nullptr : prog;
		if (r.text == TRUSTED)
			prog->v_vflag |= 0x800;
		else
			prog->v_vflag &= ~0x800;
		EXPECT_EQ(ufs_untrusted_immutable_check(r.flags, td, r.cred), r.want) << r.what;
	}
	prog->v_vflag &= ~0x800;
	p->p_textvp = saved_text;
	securelevel = 0;
	// Nobody to judge: refused, flag or not.
	EXPECT_EQ(ufs_untrusted_immutable_check(0, nullptr, &root), 1);
	EXPECT_EQ(ufs_untrusted_immutable_check(0, td, nullptr), 1);
	EXPECT_EQ(ufs_untrusted_immutable_check(T, nullptr, &root), 1);
	// A thread without a process is not trusted.
	td->td_proc = nullptr;
	EXPECT_EQ(ufs_untrusted_immutable_check(T, td, &user), 1);
	EXPECT_EQ(ufs_untrusted_immutable_check(0, td, &user), 0);
	td->td_proc = p;
	securelevel = saved_level;
	mtx_destroy(&pr.pr_mtx);
	vrele(prog);
	EXPECT_EQ(unmount(), 0);
}

// A suspension completes only once the writes the file system itself
// still makes (secondary writes) are done, with soft updates or without.
TEST_F(UfsVnopsFixture, SuspensionWaitsForSecondaryWrites)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mp->mnt_flag & MF_SOFT_UPDATES, 0);
	struct mount *wmp = mp;
	ASSERT_EQ(vn_start_secondary_write(nullptr, &wmp, VW_WAIT), 0);
	int result = -1;
	struct mount *smp = mp;
	fake::KThread *k = fake::spawn("suspender", 100, [&] { result = vfs_write_suspend(smp); });
	fake::run();
	EXPECT_FALSE(fake::done(k)) << "suspended with a secondary write in flight";
	EXPECT_EQ(mp->mnt_kern_flag & MKF_SUSPENDED, 0);
	vn_finished_secondary_write(wmp);
	fake::run();
	ASSERT_TRUE(fake::done(k)) << fake::panic_of(k);
	EXPECT_EQ(result, 0);
	EXPECT_NE(mp->mnt_kern_flag & MKF_SUSPENDED, 0);
	// New secondary writes wait now.
	wmp = mp;
	EXPECT_EQ(vn_start_secondary_write(nullptr, &wmp, VW_NOWAIT), EWOULDBLOCK);
	vfs_write_resume(mp);
	EXPECT_EQ(mp->mnt_kern_flag & (MKF_SUSPEND | MKF_SUSPENDED), 0);
	EXPECT_EQ(unmount(), 0);
}

// The last close of a removed file during a suspension keeps the file
// (the vnode owes its inactivation); once the suspension ends the owed
// inactivation frees it.
TEST_F(UfsVnopsFixture, RemovedFileFreedOnlyAfterTheSuspension)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/README");
	ASSERT_NE(vp, nullptr);
	for (const char *name : {"/mnt/README", "/mnt/dir/hardlink"})
		ASSERT_EQ(kern_unlink(td, name, UIO_SYSSPACE), 0);
	struct ufs_inode *ip = VTOI(vp);
	ASSERT_EQ(ip->i_link_count, 0);
	int result = -1;
	struct mount *smp = mp;
	fake::KThread *k = fake::spawn("suspender", 100, [&] { result = vfs_write_suspend(smp); });
	fake::run();
	ASSERT_TRUE(fake::done(k)) << fake::panic_of(k);
	ASSERT_EQ(result, 0);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_INACTIVE(vp, td), 0);
	EXPECT_NE(ip->i_file_mode, 0) << "freed while suspended";
	EXPECT_NE(vp->v_iflag & VI_INACTIVEDUE, 0);
	vfs_write_resume(mp);
	vp->v_iflag &= ~VI_INACTIVEDUE;
	EXPECT_EQ(VOP_INACTIVE(vp, td), 0);
	EXPECT_EQ(ip->i_file_mode, 0) << "not freed after the suspension";
	EXPECT_EQ(vp->v_iflag & VI_INACTIVEDUE, 0);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

// An inode read with generation 0 gets a fresh one (never 0); only a
// writable mount stores it for the disk, a read-only one keeps it in memory.
TEST_F(UfsVnopsFixture, ZeroGenerationReplacedOnRead)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/README");
	ASSERT_NE(vp, nullptr);
	DIP_SET(VTOI(vp), di_generation, 0);
	VTOI(vp)->i_generation = 0;
	ASSERT_EQ(VTOI(vp)->i_mount_rec->um_update(vp, 1), 0);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	struct { uint64_t flags; bool stored; } rows[] = {{MF_RDONLY, false}, {0, true}};
	for (auto &r : rows) {
		ASSERT_EQ(mount("ufs", {}, r.flags), 0) << console;
		vp = node("/README");
		ASSERT_NE(vp, nullptr);
		struct ufs_inode *ip = VTOI(vp);
		EXPECT_NE(ip->i_generation, 0);
		EXPECT_EQ(DIP(ip, di_generation), r.stored ? (int32_t)ip->i_generation : 0)
		    << r.flags;
		EXPECT_EQ((ip->i_state & INODE_MODIFIED) != 0, r.stored) << r.flags;
		vrele(vp);
		ASSERT_EQ(unmount(), 0);
	}
}

// Attributes as the inode holds them, after the pending time marks are
// applied: both formats, each node type.
TEST_F(UfsVnopsFixture, AttributesOfEachTypeAndFormat)
{
	for (const char *image : {"ufs1.img", "ufs2.img"}) {
		if (!load(image))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		const bool ufs2 = strcmp(image, "ufs2.img") == 0;
		ASSERT_EQ(kern_mknod(td, "/mnt/c", UIO_SYSSPACE, MODE_CHR | 0640, 0x0305), 0);
		ASSERT_EQ(kern_mknod(td, "/mnt/b", UIO_SYSSPACE, MODE_BLK | 0600, 0x0a07), 0);
		ASSERT_EQ(kern_mkfifo(td, "/mnt/f", UIO_SYSSPACE, 0604), 0);
		struct { const char *path; enum vtype type; int mode; uint32_t rdev; } rows[] = {
		    {"/big", VREG, -1, 0}, {"/dir", VDIR, -1, 0}, {"/rel_link", VLNK, -1, 0},
		    {"/c", VCHR, 0640, 0x0305}, {"/b", VBLK, 0600, 0x0a07}, {"/f", VFIFO, 0604, 0},
		};
		for (auto &r : rows) {
			struct vnode *vp = node(r.path);
			ASSERT_NE(vp, nullptr) << image << r.path;
			struct ufs_inode *ip = VTOI(vp);
			struct vattr va = attrs(vp);
			EXPECT_EQ(va.va_type, r.type) << image << r.path;
			EXPECT_EQ(va.va_mode, (u_short)(ip->i_file_mode & 07777)) << r.path;
			if (r.mode >= 0) {
				EXPECT_EQ(va.va_mode, r.mode) << image << r.path;
			}
			if (r.type == VCHR || r.type == VBLK) {
				EXPECT_EQ(va.va_rdev, r.rdev) << image << r.path;
			}
			EXPECT_EQ(va.va_bytes, (uint64_t)DIP(ip, di_block_count) * 512) << r.path;
			EXPECT_EQ(va.va_fileid, ip->i_inum);
			EXPECT_EQ(va.va_nlink, ip->i_eff_links);
			EXPECT_EQ(va.va_size, (int64_t)ip->i_size);
			EXPECT_EQ(va.va_blocksize, (uint32_t)mp->mnt_stat.f_iosize);
			if (ufs2) {
				EXPECT_EQ(va.va_birthtime.tv_sec, ip->i_disk_inode.din2->di_birth_sec);
			} else {
				EXPECT_EQ(va.va_birthtime.tv_sec, 0) << r.path;
				EXPECT_EQ(va.va_birthtime.tv_nsec, 0) << r.path;
			}
			vrele(vp);
		}
		struct vnode *big = node("/big");
		ASSERT_NE(big, nullptr);
		EXPECT_GT(DIP(VTOI(big), di_block_count), 0);
		vrele(big);
		// Both formats describe themselves.
		struct statfs st{};
		EXPECT_EQ(ffs_statfs(mp, &st, td), 0) << image;
		EXPECT_EQ(st.f_bsize, (uint64_t)VFSTOUFS(mp)->um_superblock->fs_frag_size) << image;
		EXPECT_EQ(unmount(), 0);
	}
}

// The time marks become the current time in the inode, each mark its own
// field; an update raises the revision; a read-only mount keeps the
// times and still clears the marks. getattr applies them first.
TEST_F(UfsVnopsFixture, TimeMarksBecomeTimes)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/README");
	ASSERT_NE(vp, nullptr);
	struct ufs_inode *ip = VTOI(vp);
	ASSERT_EQ(timestamp_precision, 0);
	struct timespec now;
	vfs_timestamp(&now);
	const int64_t old = now.tv_sec - 1000;
	auto old_times = [&] {
		DIP_SET(ip, di_access_sec, old);
		DIP_SET(ip, di_modify_sec, old);
		DIP_SET(ip, di_change_sec, old);
		DIP_SET(ip, di_access_nsec, 123);
		DIP_SET(ip, di_modify_nsec, 123);
		DIP_SET(ip, di_change_nsec, 123);
	};
	struct { int marks; bool a, m, c; } rows[] = {
	    {INODE_ACCESSED, true, false, false},
	    {INODE_UPDATED, false, true, false},
	    {INODE_CHANGED, false, false, true},
	    {INODE_ACCESSED | INODE_UPDATED | INODE_CHANGED, true, true, true},
	};
	for (auto &r : rows) {
		old_times();
		uint64_t rev = ip->i_mod_revision;
		ip->i_state |= r.marks;
		ufs_itimes(vp);
		EXPECT_EQ(DIP(ip, di_access_sec) >= now.tv_sec, r.a) << r.marks;
		EXPECT_EQ(DIP(ip, di_modify_sec) >= now.tv_sec, r.m) << r.marks;
		EXPECT_EQ(DIP(ip, di_change_sec) >= now.tv_sec, r.c) << r.marks;
		// Whole seconds at the default precision: the nanoseconds go too.
		EXPECT_EQ(DIP(ip, di_access_nsec), r.a ? 0 : 123) << r.marks;
		EXPECT_EQ(DIP(ip, di_modify_nsec), r.m ? 0 : 123) << r.marks;
		EXPECT_EQ(DIP(ip, di_change_nsec), r.c ? 0 : 123) << r.marks;
		EXPECT_EQ(ip->i_mod_revision, rev + (r.m ? 1 : 0)) << r.marks;
		EXPECT_EQ(ip->i_state & (INODE_ACCESSED | INODE_UPDATED | INODE_CHANGED), 0);
	}
	// getattr reports the marks as times.
	old_times();
	ip->i_state |= INODE_ACCESSED;
	struct vattr va = attrs(vp);
	EXPECT_GE(va.va_atime.tv_sec, now.tv_sec);
	EXPECT_EQ(va.va_mtime.tv_sec, old);
	// Read-only: nothing is written, the marks go.
	const uint64_t saved = mp->mnt_flag;
	mp->mnt_flag |= MF_RDONLY;
	old_times();
	ip->i_state |= INODE_ACCESSED | INODE_UPDATED | INODE_CHANGED;
	ufs_itimes(vp);
	mp->mnt_flag = saved;
	EXPECT_EQ(DIP(ip, di_access_sec), old);
	EXPECT_EQ(DIP(ip, di_modify_sec), old);
	EXPECT_EQ(DIP(ip, di_change_sec), old);
	EXPECT_EQ(ip->i_state & (INODE_ACCESSED | INODE_UPDATED | INODE_CHANGED), 0);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

} // namespace
