// The mount calls over a file-system type whose mount operation records
// what it was given: option words to flags, the read-only endings, the
// argument checks, unprivileged mounts, the old mount call, the unmount
// rules and the root names ("type:device") the root mount takes.

#include "namei_fixture.h"

#include "sys/eventhandler.h"
#include "sys/sx.h"

namespace {

struct Seen {
	int calls = 0;
	int flags[2] = {};
	std::string fstype, fspath, from;
};
Seen seen;
int refuse_rw;   // the medium refuses writing: EROFS unless read-only
int fail_with;   // the mount operation fails with this
bool update_rw;  // an update without "ro" makes the mount writable
std::vector<testfs::fs *> made;

int ct_mount(struct mount *mp, struct thread *)
{
	seen.flags[seen.calls < 2 ? seen.calls : 1] = mp->mnt_flag;
	seen.calls++;
	int e;
	const char *s;
	seen.fstype = (s = vfs_getopts(mp->mnt_optnew, "fstype", &e)) ? s : "";
	seen.fspath = (s = vfs_getopts(mp->mnt_optnew, "fspath", &e)) ? s : "";
	seen.from = (s = vfs_getopts(mp->mnt_optnew, "from", &e)) ? s : "";
	if (fail_with != 0)
		return fail_with;
	if (refuse_rw && !(mp->mnt_flag & MF_RDONLY))
		return EROFS;
	if (mp->mnt_flag & MF_UPDATE) {
		if (update_rw && !vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0))
			mp->mnt_flag &= ~MF_RDONLY;
		return 0;
	}
	testfs::fs *f = testfs::newfs();
	testfs::mkdir(f, f->root, "dev");
	f->mp = mp;
	mp->mnt_data = f;
	vfs_getnewfsid(mp);
	made.push_back(f);
	return 0;
}

int unmount_saw_flags;  // the mount's flags as the unmount operation saw them

int ct_unmount(struct mount *mp, int flags, struct thread *td)
{
	unmount_saw_flags = mp->mnt_flag;
	int error = vflush(mp, 0, (flags & MF_FORCE) ? FLUSH_FORCE : 0, td);
	if (error == 0)
		static_cast<testfs::fs *>(mp->mnt_data)->mp = nullptr;
	return error;
}

// The old call's form: the type turns its data block into one more option.
int ct_cmount(struct mntarg *ma, void *data, int flags, struct thread *)
{
	ma = mount_arg(ma, "from", data, -1);
	return kernel_mount(ma, flags);
}

struct vfsops ct_ops = {
    .vfs_mount = ct_mount,
    .vfs_cmount = ct_cmount,
    .vfs_unmount = ct_unmount,
    .vfs_root = testfs::vfs_root,
    .vfs_statfs = testfs::vfs_statfs,
};
struct vfsconf ct_conf = {VFS_VERSION, "calltest", &ct_ops, -1, 0, 0, nullptr, {}};
// A second name of the same operations, for the root names.
struct vfsops ufs_ops = ct_ops;
struct vfsconf ufs_conf = {VFS_VERSION, "ufs", &ufs_ops, -1, 0, 0, nullptr, {}};

struct mount *unmounted;
void on_unmounted(void *, struct mount *mp, struct thread *)
{
	unmounted = mp;
	// Already off the list when announced.
	struct mount *m;
	TAILQ_FOREACH(m, &mountlist, mnt_list)
		EXPECT_NE(m, mp);
}

struct MountCalls : NameiFixture {
	testfs::node *mnt = nullptr;
	int saved_usermount = usermount;

	void SetUp() override
	{
		NameiFixture::SetUp();
		// Mounts move the processes whose directories they cover.
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		if (!mtx_initialized(&fdesc_mtx))
			mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
		fd.fd_holdcnt = 1;
		LIST_INSERT_HEAD(&allproc, td->td_proc, p_list);
		for (struct vfsconf *c : {&ct_conf, &ufs_conf})
			if (vfs_byname(c->vfc_name) == nullptr) {
				ASSERT_EQ(vfs_register(c), 0);
			}
		mnt = testfs::mkdir(A, A->root, "mnt");
		testfs::mkfile(A, A->root, "file");
		seen = Seen{};
		refuse_rw = fail_with = 0;
		update_rw = false;
	}

	void TearDown() override
	{
		// Every mount but the fixture's own top, newest first.
		for (;;) {
			struct mount *mp = TAILQ_LAST(&mountlist, mntlist);
			if (mp == nullptr || mp == A->mp)
				break;
			ASSERT_EQ(dounmount(mp, MF_FORCE, td), 0);
		}
		for (testfs::fs *f : made)
			testfs::destroy(f);
		made.clear();
		// The types go again: other suites register these names too.
		for (struct vfsconf *c : {&ct_conf, &ufs_conf})
			if (vfs_byname(c->vfc_name) == c) {
				EXPECT_EQ(vfs_unregister(c), 0);
			}
		LIST_REMOVE(td->td_proc, p_list);
		usermount = saved_usermount;
		NameiFixture::TearDown();
	}

	// nmount's road in kernel space: name/value pairs, a value "" is none.
	int donmount(std::vector<std::pair<std::string, std::string>> kv, int flags = 0)
	{
		std::vector<struct iovec> iov;
		for (auto &[k, v] : kv) {
			iov.push_back({&k[0], k.size() + 1});
			iov.push_back({v.empty() ? nullptr : &v[0], v.empty() ? 0 : v.size() + 1});
		}
		struct uio uio{};
		uio.uio_iov = iov.data();
		uio.uio_iovcnt = (int)iov.size();
		uio.uio_segflg = UIO_SYSSPACE;
		return vfs_donmount(td, flags, &uio);
	}

	struct mount *last() { return TAILQ_LAST(&mountlist, mntlist); }

	int do_unmount(const char *path, int flags = 0)
	{
		struct unmount_args a = {const_cast<char *>(path), flags};
		return unmount(td, &a);
	}
};

TEST_F(MountCalls, OptionWordsSetTheirFlags)
{
	struct Row {
		std::vector<std::string> words;
		int want;  // flags the mount operation sees
	} rows[] = {
	    {{}, 0},
	    {{"ro"}, MF_RDONLY},
	    {{"rdonly"}, MF_RDONLY},
	    {{"noro"}, 0},
	    // The table's order decides, not the request's: "rw" comes last.
	    {{"rw", "ro"}, 0},
	    {{"ro", "rw"}, 0},
	    {{"async"}, MF_ASYNC},
	    {{"async", "noasync"}, 0},
	    {{"force"}, MF_FORCE},
	    {{"noatime"}, 0},
	    {{"noclusterr", "noclusterw"}, MF_NOCLUSTERR | (int)MF_NOCLUSTERW},
	    {{"noexec", "nosuid", "nosymfollow"}, MF_NOEXEC | MF_NOSUID | MF_NOSYMFOLLOW},
	    {{"sync", "union", "suiddir"}, MF_SYNC | MF_UNION | MF_SUIDDIR},
	};
	for (const Row &r : rows) {
		seen = Seen{};
		std::vector<std::pair<std::string, std::string>> kv = {{"fstype", "calltest"},
									{"fspath", "/mnt"}};
		std::string what;
		for (const std::string &w : r.words) {
			kv.push_back({w, ""});
			what += w + " ";
		}
		ASSERT_EQ(donmount(kv), 0) << what;
		ASSERT_EQ(seen.calls, 1) << what;
		// Every mount is MF_NOATIME, asked for or not.
		EXPECT_EQ(seen.flags[0], r.want | MF_NOATIME) << what;
		struct mount *mp = last();
		EXPECT_EQ(mp->mnt_flag, (r.want & ~MF_FORCE) | MF_NOATIME) << what;
		EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/mnt");
		EXPECT_EQ(mp->mnt_vnodecovered->v_mountedhere, mp);
		ASSERT_EQ(dounmount(mp, 0, td), 0) << what;
	}
}

TEST_F(MountCalls, ReadOnlyEndingsAndFailures)
{
	// A medium that refuses writing is mounted again read-only.
	refuse_rw = 1;
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), 0);
	EXPECT_EQ(seen.calls, 2);
	EXPECT_FALSE(seen.flags[0] & MF_RDONLY);
	EXPECT_TRUE(seen.flags[1] & MF_RDONLY);
	EXPECT_TRUE(last()->mnt_flag & MF_RDONLY);
	ASSERT_EQ(dounmount(last(), 0, td), 0);

	// A failing mount leaves nothing behind.
	refuse_rw = 0;
	fail_with = ENXIO;
	seen = Seen{};
	struct mount *before = last();
	int refs = ct_conf.vfc_refcount;
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), ENXIO);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(last(), before);
	EXPECT_EQ(ct_conf.vfc_refcount, refs);
	struct vnode *vp = vnode_of(A, mnt);
	EXPECT_EQ(vp->v_mountedhere, nullptr);
	EXPECT_FALSE(vp->v_iflag & VI_MOUNTING);
	vrele(vp);
}

TEST_F(MountCalls, RequestsAreChecked)
{
	std::string t14(14, 't'), t13(13, 't'), p86 = "/" + std::string(85, 'p'),
	    p85 = "/" + std::string(84, 'p');
	struct Row {
		std::vector<std::pair<std::string, std::string>> kv;
		int want;
	} rows[] = {
	    {{{"fspath", "/mnt"}}, EINVAL},
	    {{{"fstype", "calltest"}, {"fspath", ""}}, EINVAL},
	    {{{"fstype", t14}, {"fspath", "/mnt"}}, ENAMETOOLONG},
	    {{{"fstype", t13}, {"fspath", "/mnt"}}, ENODEV},
	    {{{"fstype", "calltest"}, {"fspath", p86}}, ENAMETOOLONG},
	    {{{"fstype", "calltest"}, {"fspath", p85}}, ENOENT},
	    {{{"fstype", "calltest"}, {"fspath", "/nowhere"}}, ENOENT},
	    {{{"fstype", "calltest"}, {"fspath", "/file"}}, ENOTDIR},
	    // An update needs the root of a file system.
	    {{{"fstype", "calltest"}, {"fspath", "/mnt"}, {"update", ""}}, EINVAL},
	};
	for (const Row &r : rows) {
		seen = Seen{};
		EXPECT_EQ(donmount(r.kv), r.want) << r.kv[0].second;
		EXPECT_EQ(seen.calls, 0);
	}
	EXPECT_EQ(last(), A->mp);
}

TEST_F(MountCalls, UpdatesKeepTheMountAndRestoreOnFailure)
{
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}, {"from", "a"}}), 0);
	struct mount *mp = last();
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}, {"update", ""},
			    {"ro", ""}}),
		  0);
	EXPECT_EQ(last(), mp);
	EXPECT_TRUE(seen.flags[1] & MF_UPDATE);
	// The old options carry over into the updated list.
	EXPECT_EQ(seen.from, "a");
	EXPECT_EQ(mp->mnt_flag, MF_RDONLY | MF_NOATIME);
	fail_with = EIO;
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}, {"update", ""},
			    {"async", ""}}),
		  EIO);
	EXPECT_EQ(mp->mnt_flag, MF_RDONLY | MF_NOATIME);
}

TEST_F(MountCalls, UnprivilegedUsersNeedUsermount)
{
	mnt->uid = 1001;
	struct ucred *root = td->td_ucred, *user = crdup(root);
	user->cr_uid = 1001;
	td->td_ucred = user;
	usermount = 0;
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), EPERM);
	usermount = 1;
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}, {"suiddir", ""}}),
		  EPERM);
	EXPECT_EQ(seen.calls, 0);
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), 0);
	EXPECT_EQ(seen.flags[0], MF_NOSUID | MF_USER_MOUNTED | MF_NOATIME);
	// The mounter may take its own mount down again.
	EXPECT_EQ(do_unmount("/mnt"), 0);
	// Not on someone else's directory.
	mnt->uid = 0;
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), EPERM);
	td->td_ucred = root;
	crfree(user);
}

TEST_F(MountCalls, TheOldCallBuildsTheOptions)
{
	char type[] = "calltest", path[] = "/mnt", from[] = "/dev/md9";
	struct mount_args a = {type, path, MF_RDONLY | MF_NOEXEC | MF_ROOT, from};
	ASSERT_EQ(mount(td, &a), 0);
	EXPECT_EQ(seen.fstype, "calltest");
	EXPECT_EQ(seen.fspath, "/mnt");
	EXPECT_EQ(seen.from, "/dev/md9");
	struct mount *mp = last();
	// MF_ROOT is never a user's to ask for.
	EXPECT_EQ(mp->mnt_flag, MF_RDONLY | MF_NOEXEC | MF_NOATIME);
	EXPECT_EQ(vfs_getopt(mp->mnt_opt, "ro", nullptr, nullptr), 0);
	EXPECT_EQ(vfs_getopt(mp->mnt_opt, "noexec", nullptr, nullptr), 0);
	EXPECT_EQ(vfs_getopt(mp->mnt_opt, "suid", nullptr, nullptr), 0);

	a.data = nullptr;
	EXPECT_EQ(mount(td, &a), EINVAL);
	a.data = from;
	char nosuch[] = "nosuchfs", tfs[] = "testfs";
	a.type = nosuch;
	EXPECT_EQ(mount(td, &a), ENODEV);
	testfs::registered();
	a.type = tfs;
	EXPECT_EQ(mount(td, &a), EOPNOTSUPP);
}

TEST_F(MountCalls, NmountChecksItsVector)
{
	struct iovec iov[4] = {};
	struct Row {
		u_int count;
		int flags;
	} rows[] = {{3, 0}, {2, 0}, {0, 0}, {4, MF_ROOT}};
	for (const Row &r : rows) {
		struct nmount_args a = {iov, r.count, r.flags};
		EXPECT_EQ(nmount(td, &a), EINVAL) << r.count;
	}
}

TEST_F(MountCalls, UnmountRules)
{
	EXPECT_EQ(do_unmount("/mnt"), EINVAL);                 // not a mount point
	EXPECT_EQ(do_unmount("FSID:1:2", UNMOUNT_BY_FSID), ENOENT);
	EXPECT_EQ(do_unmount("FSID:x", UNMOUNT_BY_FSID), EINVAL);

	// Two mounts on one path: the later one goes first.
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), 0);
	struct mount *first = last();
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}), 0);
	struct mount *second = last();
	ASSERT_NE(first, second);
	EXPECT_EQ(second->mnt_vnodecovered->v_mount, first);

	eventhandler_init(nullptr);
	eventhandler_tag tag = EVENTHANDLER_REGISTER(vfs_unmounted, on_unmounted, nullptr, 0);
	unmounted = nullptr;
	EXPECT_EQ(do_unmount("/mnt"), 0);
	EXPECT_EQ(unmounted, second);
	EXPECT_EQ(last(), first);

	// A vnode in use keeps an unforced unmount out; a forced one goes on.
	struct vnode *busy = root_of(static_cast<testfs::fs *>(first->mnt_data));
	EXPECT_EQ(do_unmount("/mnt"), EBUSY);
	EXPECT_EQ(last(), first);
	EXPECT_FALSE(first->mnt_kern_flag & MKF_UNMOUNTING);
	char id[64];
	snprintf(id, sizeof(id), "FSID:%d:%d", first->mnt_stat.f_fsid.val[0],
		 first->mnt_stat.f_fsid.val[1]);
	EXPECT_EQ(do_unmount(id, UNMOUNT_BY_FSID | MF_FORCE), 0);
	EXPECT_EQ(unmounted, first);
	EXPECT_EQ(last(), A->mp);
	vrele(busy);
	EVENTHANDLER_DEREGISTER(vfs_unmounted, tag);
}

TEST_F(MountCalls, UpdatesAndUnmountsOfBusyMounts)
{
	ASSERT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}, {"from", "a"}}), 0);
	struct mount *mp = last();
	auto update = [&](std::vector<std::pair<std::string, std::string>> more) {
		std::vector<std::pair<std::string, std::string>> kv = {
		    {"fstype", "calltest"}, {"fspath", "/mnt"}, {"update", ""}};
		kv.insert(kv.end(), more.begin(), more.end());
		return donmount(kv);
	};
	// A writable mount has a syncer vnode; read-only it has none.
	EXPECT_NE(mp->mnt_syncer, nullptr);
	EXPECT_EQ(update({{"ro", ""}}), 0);
	EXPECT_EQ(mp->mnt_syncer, nullptr);
	// Reloading is for read-only mounts only. Writable again (the file
	// system clears the flag) it gets its syncer vnode back.
	update_rw = true;
	EXPECT_EQ(update({{"noro", ""}}), 0);
	EXPECT_FALSE(mp->mnt_flag & MF_RDONLY);
	EXPECT_NE(mp->mnt_syncer, nullptr);
	EXPECT_EQ(donmount({{"fstype", "calltest"}, {"fspath", "/mnt"}}, MF_UPDATE | MF_RELOAD),
		  EOPNOTSUPP);
	// A busy mount is not unmounted without force.
	ASSERT_EQ(vfs_busy(mp, 0, nullptr, td), 0);
	EXPECT_NE(dounmount(mp, 0, td), 0);
	EXPECT_EQ(last(), mp);
	EXPECT_FALSE(mp->mnt_kern_flag & (MKF_UNMOUNTING | MKF_UNMOUNT_FORCED));
	vfs_unbusy(mp, td);
	// One unmount at a time.
	mp->mnt_kern_flag |= MKF_UNMOUNTING;
	EXPECT_EQ(dounmount(mp, MF_FORCE, td), EBUSY);
	mp->mnt_kern_flag &= ~MKF_UNMOUNTING;
	// Asynchronous writes are off while unmounting, and back when the
	// unmount fails (a vnode in use).
	EXPECT_EQ(update({{"async", ""}}), 0);
	ASSERT_TRUE(mp->mnt_flag & MF_ASYNC);
	struct vnode *busy = root_of(static_cast<testfs::fs *>(mp->mnt_data));
	EXPECT_EQ(dounmount(mp, 0, td), EBUSY);
	EXPECT_FALSE(unmount_saw_flags & MF_ASYNC);
	EXPECT_TRUE(mp->mnt_flag & MF_ASYNC);
	EXPECT_NE(mp->mnt_syncer, nullptr);
	vrele(busy);
	EXPECT_EQ(dounmount(mp, 0, td), 0);
	EXPECT_EQ(last(), A->mp);
}

// ---- Root names ------------------------------------------------------------

TEST_F(MountCalls, RootNamesAreSplit)
{
	fail_with = ENXIO;  // nothing is mounted: only the request is looked at
	struct Row {
		const char *name;
		int want;
		const char *type, *from;
	} rows[] = {
	    {"ufs:", ENXIO, "ufs", "root_device"},
	    {"ufs", ENXIO, "ufs", "root_device"},
	    {"ufs:/dev/md0", ENXIO, "ufs", "/dev/md0"},
	    {"ufs:/dev/md0 junk", ENXIO, "ufs", "/dev/md0"},
	    {"calltest:md0", ENXIO, "calltest", "md0"},
	    // Types are lower-case letters and digits, registered ones only.
	    {"UFS:/dev/md0", EINVAL, nullptr, nullptr},
	    {":/dev/md0", EINVAL, nullptr, nullptr},
	    {"", EINVAL, nullptr, nullptr},
	    {"testfs1:x", ENODEV, nullptr, nullptr},
	    {nullptr, EINVAL, nullptr, nullptr},
	};
	for (const Row &r : rows) {
		seen = Seen{};
		EXPECT_EQ(vfs_mountroot_try(r.name), r.want) << (r.name ? r.name : "none");
		EXPECT_EQ(seen.calls, r.type != nullptr ? 1 : 0);
		if (r.type == nullptr)
			continue;
		EXPECT_EQ(seen.fstype, r.type);
		EXPECT_EQ(seen.from, r.from);
		EXPECT_EQ(seen.fspath, "/");
		EXPECT_EQ(seen.flags[0], MF_RDONLY | MF_ROOT | MF_NOATIME);
	}
	EXPECT_EQ(last(), A->mp);
}

TEST_F(MountCalls, ARootMountCoversTheOldRoot)
{
	ASSERT_EQ(vfs_mountroot_try("ufs:"), 0);
	struct mount *mp = last();
	EXPECT_TRUE(mp->mnt_flag & MF_ROOT);
	EXPECT_EQ(mp->mnt_vnodecovered, rootA);
	// The process moved to the new root with it.
	EXPECT_EQ(fd.fd_cdir->v_mount, mp);
	EXPECT_EQ(fd.fd_rdir->v_mount, mp);
	EXPECT_EQ(do_unmount("/"), EINVAL);
}

} // namespace
