// The small services file systems share: administering a mount, marking
// the access time, copying directory entries into a read, and the
// standard fsync and sync while vnodes have no buffers.

#include "namei_fixture.h"

#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/time.h"
#include "sys/buf.h"
#include "sys/sysproto.h"
#include "sys/jail.h"
#include "sys/ucred.h"

namespace {

struct VfsUtil : NameiFixture {};

int setattrs, touched;
int record_setattr(struct vop_setattr_args *a)
{
	setattrs++;
	touched += (a->a_vap->va_vaflags & VA_TOUCHATIME) != 0;
	return 0;
}

TEST_F(VfsUtil, AccessTimeIsMarkedUnlessTheMountSaysNo)
{
	static struct vop_vector ops = {.vop_default = &testfs::vnodeops,
					.vop_setattr = record_setattr};
	struct Row {
		int mntflag;
		int marks;
	} rows[] = {{0, 1}, {MF_RDONLY, 0}, {MF_NOATIME, 0}};
	for (const Row &r : rows) {
		struct vnode *vp = test_vnode(VREG, &ops, A->mp);
		A->mp->mnt_flag = r.mntflag;
		setattrs = touched = 0;
		vfs_mark_atime(vp, td);
		EXPECT_EQ(setattrs, r.marks) << r.mntflag;
		EXPECT_EQ(touched, r.marks) << r.mntflag;
		A->mp->mnt_flag = 0;
		test_vnode_free(vp);
	}
}

TEST_F(VfsUtil, AUserMountIsAdministeredByItsMounter)
{
	struct ucred *saved = td->td_ucred;
	struct ucred *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	td->td_ucred = user;
	struct mount *mp = A->mp;
	EXPECT_EQ(vfs_suser(mp, td), EPERM);
	mp->mnt_flag |= MF_USER_MOUNTED;
	uid_t owner = mp->mnt_cred->cr_uid;
	mp->mnt_cred->cr_uid = 1001;
	EXPECT_EQ(vfs_suser(mp, td), 0);
	mp->mnt_cred->cr_uid = 1002;
	EXPECT_EQ(vfs_suser(mp, td), EPERM);
	td->td_ucred = saved;
	EXPECT_EQ(vfs_suser(mp, td), 0);  // the super-user
	mp->mnt_cred->cr_uid = owner;
	mp->mnt_flag &= ~MF_USER_MOUNTED;
	crfree(user);
}

// Extended attributes by namespace: the kernel passes, users go by the
// file's access check, the system namespace takes the super-user.
int access_calls;
TEST_F(VfsUtil, ExtendedAttributeChecksByNamespace)
{
	static struct vop_vector ops = {
	    .vop_default = &testfs::vnodeops,
	    .vop_access = [](struct vop_access_args *a) {
		    access_calls++;
		    return a->a_mode == VREAD ? 0 : EACCES;
	    }};
	struct vnode *vp = test_vnode(VREG, &ops, A->mp);
	struct ucred *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	struct Row {
		int ns;
		struct ucred *cred;
		int access;
		int want, asks;
	} rows[] = {
	    {1, nullptr, VWRITE, 0, 0},        // kernel-internal
	    {1, user, VREAD, 0, 1},            // user namespace: the file decides
	    {1, user, VWRITE, EACCES, 1},
	    {2, user, VREAD, EPERM, 0},        // system namespace: privilege
	    {2, td->td_ucred, VWRITE, 0, 0},
	    {3, td->td_ucred, VREAD, EPERM, 0},  // no such namespace
	};
	for (const Row &r : rows) {
		access_calls = 0;
		EXPECT_EQ(extattr_check_cred(vp, r.ns, r.cred, td, r.access), r.want) << r.ns;
		EXPECT_EQ(access_calls, r.asks) << r.ns;
	}
	crfree(user);
	test_vnode_free(vp);
}

// Disks are character devices whose switch says so.
TEST_F(VfsUtil, DiskTestAndTimes)
{
	struct cdevsw disk{}, tty{};
	disk.d_flags = D_DISK;
	struct cdev dev{};
	struct vnode vn{};
	vn.v_type = VCHR;
	vn.v_rdev = &dev;
	int err = -1;
	EXPECT_EQ(vn_isdisk(&vn, &err), 0);  // no switch
	EXPECT_EQ(err, ENXIO);
	dev.si_devsw = &tty;
	EXPECT_EQ(vn_isdisk(&vn, &err), 0);
	EXPECT_EQ(err, ENOTBLK);
	dev.si_devsw = &disk;
	EXPECT_EQ(vn_isdisk(&vn, &err), 1);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(vn_isdisk(&vn, nullptr), 1);
	// The device's users, through any of its vnodes.
	dev.si_usecount = 3;
	EXPECT_EQ(count_dev(&dev), 3);
	EXPECT_EQ(vcount(&vn), 3);
	vn.v_type = VREG;
	EXPECT_EQ(vcount(&vn), 0);
	EXPECT_EQ(vn_isdisk(&vn, &err), 0);
	EXPECT_EQ(err, ENOTBLK);
	vn.v_type = VCHR;

	// Timestamps at each precision; any unknown one is nanoseconds.
	int saved = timestamp_precision;
	struct timespec ts;
	// Seconds, then the tick clock: the time between two readings of it.
	struct timespec tb, ta;
	timestamp_precision = 0;
	ts = {123456789, 5};
	getnanotime(&tb);
	vfs_timestamp(&ts);
	getnanotime(&ta);
	EXPECT_EQ(ts.tv_nsec, 0);
	EXPECT_GE(ts.tv_sec, tb.tv_sec);
	EXPECT_LE(ts.tv_sec, ta.tv_sec);
	timestamp_precision = 1;
	ts = {123456789, 5};
	getnanotime(&tb);
	vfs_timestamp(&ts);
	getnanotime(&ta);
	EXPECT_GE((int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec,
		  (int64_t)tb.tv_sec * 1000000000 + tb.tv_nsec);
	EXPECT_LE((int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec,
		  (int64_t)ta.tv_sec * 1000000000 + ta.tv_nsec);
	timestamp_precision = 2;
	struct timeval before, after;
	microtime(&before);
	vfs_timestamp(&ts);
	microtime(&after);
	int64_t ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
	EXPECT_EQ(ts.tv_nsec % 1000, 0);
	EXPECT_GE(ns, ((int64_t)before.tv_sec * 1000000 + before.tv_usec) * 1000);
	EXPECT_LE(ns, ((int64_t)after.tv_sec * 1000000 + after.tv_usec) * 1000);
	timestamp_precision = 7;
	struct timespec t0, t1;
	nanotime(&t0);
	vfs_timestamp(&ts);
	nanotime(&t1);
	ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
	EXPECT_GE(ns, (int64_t)t0.tv_sec * 1000000000 + t0.tv_nsec);
	EXPECT_LE(ns, (int64_t)t1.tv_sec * 1000000000 + t1.tv_nsec);
	timestamp_precision = saved;

	// A fresh file revision: the uptime's seconds over the top of its fraction.
	struct bintime b0, b1;
	getbinuptime(&b0);
	uint64_t rev = init_va_filerev();
	getbinuptime(&b1);
	uint64_t lo = ((uint64_t)(uint32_t)b0.sec << 32) + (b0.frac >> 32);
	uint64_t hi = ((uint64_t)(uint32_t)b1.sec << 32) + (b1.frac >> 32);
	EXPECT_GE(rev, lo);
	EXPECT_LE(rev, hi);
}

// The generic sync fsyncs the vnodes with dirty buffers and keeps the last
// error; without waiting it passes over a vnode someone holds locked.
int fsyncs;
TEST_F(VfsUtil, GenericSyncPassesOverLockedVnodes)
{
	static struct vop_vector ops = {
	    .vop_default = &testfs::vnodeops,
	    .vop_fsync = [](struct vop_fsync_args *) {
		    fsyncs++;
		    return EIO;
	    }};
	struct vnode *clean = test_vnode(VREG, &ops, A->mp);
	struct vnode *vp = test_vnode(VREG, &ops, A->mp);
	struct buf bp{};
	mtx_lock(&vp->v_interlock);
	bgetvp(vp, &bp);
	mtx_unlock(&vp->v_interlock);
	bp.b_flags |= B_DELWRI;
	reassignbuf(&bp);
	// Held by another owner: a lazy sync passes over it.
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	vp->v_vnlock->lk_lockholder = LK_KERNPROC;
	fsyncs = 0;
	EXPECT_EQ(vfs_stdsync(A->mp, MNT_LAZY, td), 0);
	EXPECT_EQ(fsyncs, 0);
	vp->v_vnlock->lk_lockholder = td;
	VOP_UNLOCK(vp, 0, td);
	EXPECT_EQ(vfs_stdsync(A->mp, MNT_LAZY, td), EIO);
	EXPECT_EQ(fsyncs, 1);  // the clean vnode is not asked
	bp.b_flags &= ~B_DELWRI;
	reassignbuf(&bp);
	brelvp(&bp);
	test_vnode_free(vp);
	test_vnode_free(clean);
}

// The syncer vnode's lazy fsync writes back the pages of the mount's
// vnodes, syncs the file system with the asynchronous flag off and comes
// round again; other modes do nothing.
TEST_F(VfsUtil, SyncerVnodeFlushesPagesAndSyncsLazily)
{
	ASSERT_EQ(vfs_allocate_syncvnode(A->mp), 0);
	struct vnode *syncvp = A->mp->mnt_syncer;
	ASSERT_NE(syncvp, nullptr);
	EXPECT_EQ(syncvp->v_type, VNON);
	testfs::node *n = testfs::mkfile(A, A->root, "paged");
	struct vnode *vp = vnode_of(A, n);
	mtx_lock(&vp->v_interlock);
	vp->v_iflag |= VI_DIRTYPAGES;
	mtx_unlock(&vp->v_interlock);
	vrele(vp);  // unused: the page flush takes and drops it again
	vrele(vnode_of(A, testfs::mkfile(A, A->root, "clean")));  // no dirty pages: left alone
	// Off the wheel for now: the fsync puts it back a round ahead.
	mtx_lock(&syncvp->v_interlock);
	vn_syncer_remove_from_worklist(&syncvp->v_bufobj);
	mtx_unlock(&syncvp->v_interlock);
	int inact = testfs::inactives;
	int syncs = A->syncs;
	A->mp->mnt_flag |= MF_ASYNC;
	vn_lock(syncvp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_FSYNC(syncvp, MNT_WAIT, td), 0);
	EXPECT_EQ(A->syncs, syncs);
	EXPECT_FALSE(syncvp->v_bufobj.bo_flag & BO_ONWORKLST);
	EXPECT_EQ(VOP_FSYNC(syncvp, MNT_LAZY, td), 0);
	VOP_UNLOCK(syncvp, 0, td);
	EXPECT_EQ(A->syncs, syncs + 1);
	EXPECT_EQ(A->sync_wait, MNT_LAZY);
	EXPECT_FALSE(A->sync_async);
	EXPECT_TRUE(A->mp->mnt_flag & MF_ASYNC);
	EXPECT_EQ(testfs::inactives, inact + 1);
	EXPECT_TRUE(syncvp->v_bufobj.bo_flag & BO_ONWORKLST);
	A->mp->mnt_flag &= ~MF_ASYNC;
	vrele(syncvp);  // the mount's use: the vnode reclaims itself
	EXPECT_EQ(A->mp->mnt_syncer, nullptr);
}

// The old 256-byte statistics record, read back by the offsets of its
// layout: counts past 2^31 - 1 are clamped, negative signed counts kept,
// names cut with a NUL.
TEST_F(VfsUtil, OldStatisticsRecordClampsAndCuts)
{
	struct statfs sb{};
	sb.f_bsize = 512;
	sb.f_iosize = 4096;
	sb.f_blocks = 1ULL << 40;
	sb.f_bfree = 5;
	sb.f_bavail = -3;
	sb.f_files = 1ULL << 31;
	sb.f_ffree = INT64_MAX;
	sb.f_fsid.val[0] = 0x11223344;
	sb.f_fsid.val[1] = 9;
	sb.f_owner = 1001;
	sb.f_type = 7;
	sb.f_flags = (1ULL << 36) | 0x1001;
	sb.f_syncwrites = 12;
	sb.f_asyncwrites = 0x80000000ULL;
	sb.f_syncreads = 14;
	sb.f_asyncreads = 15;
	strlcpy(sb.f_fstypename, "testfs", sizeof(sb.f_fstypename));
	memset(sb.f_mntonname, 'a', 85);
	strlcpy(sb.f_mntfromname, "/dev/md4", sizeof(sb.f_mntfromname));
	alignas(4) unsigned char o[256];
	memset(o, 0xa5, sizeof(o));
	cvtstatfs(&sb, reinterpret_cast<struct ostatfs *>(o));
	auto w = [&](int off) {
		int32_t v;
		memcpy(&v, o + off, 4);
		return v;
	};
	struct { int off; int32_t want; } words[] = {
	    {0, 0}, {4, 512}, {8, 4096}, {12, INT32_MAX}, {16, 5}, {20, -3},
	    {24, INT32_MAX}, {28, INT32_MAX}, {32, 0x11223344}, {36, 9}, {40, 1001},
	    {44, 7}, {48, 0x1001}, {52, 12}, {56, INT32_MAX}, {156, 14}, {160, 15},
	    {246, 0}, {250, 0},
	};
	for (auto &r : words)
		EXPECT_EQ(w(r.off), r.want) << "offset " << r.off;
	EXPECT_STREQ(reinterpret_cast<char *>(o + 60), "testfs");
	EXPECT_EQ(strlen(reinterpret_cast<char *>(o + 76)), 79u);  // 85 cut to 79 and NUL
	EXPECT_EQ(o[76 + 78], 'a');
	EXPECT_EQ(o[164], 0);
	EXPECT_EQ(o[165], 0);
	EXPECT_STREQ(reinterpret_cast<char *>(o + 166), "/dev/md4");
}

TEST_F(VfsUtil, DirectoryEntriesFillTheReadAndItsCookies)
{
	char buf[64];
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio{};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = 26;  // room for one 16-byte entry, then 10 bytes
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	int ncookies = 0;
	u_long *cookies = nullptr;
	struct vop_readdir_args ap{};
	ap.a_uio = &uio;
	ap.a_ncookies = &ncookies;
	ap.a_cookies = &cookies;
	struct dirent de{};
	de.d_fileno = 7;
	de.d_reclen = 16;
	de.d_namlen = 3;
	memcpy(de.d_name, "one", 4);
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x100000020LL), 0);
	EXPECT_EQ(uio.uio_resid, 10);
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x40), ENAMETOOLONG);
	EXPECT_EQ(uio.uio_resid, 10);  // nothing copied
	uio.uio_resid = 16;
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x40), 0);
	ASSERT_EQ(ncookies, 2);
	EXPECT_EQ(cookies[0], 0x20u);  // the low 32 bits of the offset
	EXPECT_EQ(cookies[1], 0x40u);
	EXPECT_EQ(memcmp(buf + 8, "one", 4), 0);
	free(cookies, M_TEMP);
	// Without cookies only the record moves.
	uio.uio_resid = 16;
	ap.a_ncookies = nullptr;
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x60), 0);
	EXPECT_EQ(uio.uio_resid, 0);
}

// A copy that faults gives the cookies up: none are left to the caller.
TEST_F(VfsUtil, AFaultingDirectoryCopyDropsTheCookies)
{
	struct iovec iov = {(void *)(uintptr_t)64, 64};   // below the first page: faults
	struct uio uio{};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = 64;
	uio.uio_segflg = UIO_USERSPACE;
	uio.uio_rw = UIO_READ;
	uio.uio_td = td;
	int ncookies = 3;
	u_long *cookies = static_cast<u_long *>(malloc(3 * sizeof(u_long), M_TEMP, M_WAITOK));
	struct vop_readdir_args ap{};
	ap.a_uio = &uio;
	ap.a_ncookies = &ncookies;
	ap.a_cookies = &cookies;
	struct dirent de{};
	de.d_fileno = 7;
	de.d_reclen = 16;
	de.d_namlen = 3;
	memcpy(de.d_name, "one", 4);
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x20), EFAULT);
	EXPECT_EQ(ncookies, 0);
	EXPECT_EQ(cookies, nullptr);   // freed (the leak check sees it otherwise)
	// Without an array yet, nothing to free.
	ncookies = 0;
	EXPECT_EQ(vfs_read_dirent(&ap, &de, 0x20), EFAULT);
	EXPECT_EQ(cookies, nullptr);
	EXPECT_EQ(ncookies, 0);
}

// The permission check over every single mode bit, for the owner, a group
// member, anybody else, the superuser and a jailed superuser (who passes
// only through the file privileges 310-314, which its jail grants).
TEST_F(VfsUtil, PermissionBitsByClassAndPrivilege)
{
	const uid_t owner = 100;
	const gid_t group = 50;
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "prison", nullptr, MTX_DEF);
	struct ucred own = *td->td_ucred, member = own, other = own, root = own, jroot = own;
	own.cr_uid = owner;
	own.cr_ngroups = 1;
	own.cr_groups[0] = 1;
	member.cr_uid = 200;
	member.cr_ngroups = 2;
	member.cr_groups[0] = 1;
	member.cr_groups[1] = group;
	other.cr_uid = 300;
	other.cr_ngroups = 1;
	other.cr_groups[0] = 1;
	root.cr_uid = 0;
	root.cr_ngroups = 1;
	root.cr_groups[0] = 0;
	jroot = root;
	jroot.cr_prison = &pr;
	const int R = VREAD, W = VWRITE, X = VEXEC, A = VADMIN, AP = VAPPEND;
	struct { struct ucred *c; int shift; } classes[] = {{&own, 6}, {&member, 3}, {&other, 0}};
	for (auto &cl : classes) {
		for (int bit = 0; bit < 9; bit++) {
			u_short mode = (u_short)(1 << bit);
			// What the class's own three bits grant: 4 read, 2 write (and
			// append), 1 execute; the owner administers too.
			int mine = (mode >> cl.shift) & 7;
			int granted = (mine & 4 ? R : 0) | (mine & 2 ? W | AP : 0) | (mine & 1 ? X : 0) |
				      (cl.shift == 6 ? A : 0);
			for (int req : {R, W, X, A, AP, R | W, W | AP}) {
				int used = 7;
				int want = (req & granted) == req ? 0 : (req & A) ? EPERM : EACCES;
				EXPECT_EQ(vaccess(VREG, mode, owner, group, req, cl.c, &used), want)
				    << std::oct << mode << " shift " << cl.shift << " req " << req;
				EXPECT_EQ(used, 0) << std::oct << mode << " req " << req;
			}
		}
	}
	// Both superusers get everything on a mode of 0, with the mark; the
	// jailed one through the privileges.
	for (struct ucred *c : {&root, &jroot}) {
		for (enum vtype type : {VREG, VDIR}) {
			for (int req : {R, W, X, A, AP, R | W | X | A}) {
				int used = 7;
				EXPECT_EQ(vaccess(type, 0, owner, group, req, c, &used), 0)
				    << (c == &jroot) << " " << req;
				EXPECT_EQ(used, 1) << (c == &jroot) << " " << req;
				EXPECT_EQ(vaccess(type, 0, owner, group, req, c, nullptr), 0);
			}
		}
		// Granted by the bits: no mark.
		int used = 7;
		EXPECT_EQ(vaccess(VREG, 0004, owner, group, R, c, &used), 0);
		EXPECT_EQ(used, 0);
	}
	mtx_destroy(&pr.pr_mtx);
}

TEST_F(VfsUtil, StandardFsyncAndSyncFinishWithoutBuffers)
{
	static struct vop_vector ops = {.vop_default = &testfs::vnodeops,
					.vop_fsync = vop_stdfsync};
	struct vnode *vp = test_vnode(VREG, &ops, A->mp);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	for (int mode : {1, 2, 3})
		EXPECT_EQ(VOP_FSYNC(vp, mode, td), 0) << mode;
	VOP_UNLOCK(vp, 0, td);
	EXPECT_EQ(vfs_stdsync(A->mp, 1, td), 0);
	EXPECT_EQ(A->mp->mnt_holdcnt, 0);
	test_vnode_free(vp);
}

// A dirty buffer someone else holds cannot be written: waiting, the
// standard fsync gives up with EAGAIN and prints the vnode under its own
// line; without waiting it just returns.
TEST_F(VfsUtil, StandardFsyncGivesUpOnABufferItCannotWrite)
{
	static struct vop_vector ops = {.vop_default = &testfs::vnodeops,
					.vop_fsync = vop_stdfsync};
	struct vnode *vp = test_vnode(VREG, &ops, A->mp);
	struct buf bp{};
	BUF_LOCKINIT(&bp);
	mtx_lock(&vp->v_interlock);
	bgetvp(vp, &bp);
	mtx_unlock(&vp->v_interlock);
	bp.b_flags |= B_DELWRI;
	reassignbuf(&bp);
	BUF_LOCK(&bp, LK_EXCLUSIVE, nullptr);
	bp.b_lock.lk_lockholder = LK_KERNPROC;  // held by an I/O in flight
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	for (int mode : {2, 3})
		EXPECT_EQ(VOP_FSYNC(vp, mode, td), 0) << mode;
	fake::console.clear();
	EXPECT_EQ(VOP_FSYNC(vp, 1, td), EAGAIN);
	EXPECT_EQ(fake::console.rfind("fsync: giving up on dirty\n", 0), 0u) << fake::console;
	VOP_UNLOCK(vp, 0, td);
	EXPECT_TRUE(bp.b_flags & B_DELWRI);  // left dirty
	bp.b_lock.lk_lockholder = td;
	BUF_UNLOCK(&bp);
	bp.b_flags &= ~B_DELWRI;
	reassignbuf(&bp);
	brelvp(&bp);
	test_vnode_free(vp);
}

} // namespace
