// Mount records and options: option lists (sanitize, merge, filter and the
// queries), kernel argument vectors, the marker walk, busying during an
// unmount, vflush, file-system ids, shutdown's unmount and the destruction
// of a record that still has references.

#include "namei_fixture.h"

#include <functional>

namespace {

using testfs::node;

struct Mount : NameiFixture {};

// A kernel-space uio over name/value pairs; an empty value is no value.
// get() points the vectors at the pairs where they are now.
struct Pairs {
	std::vector<std::string> store;
	std::vector<struct iovec> iov;
	struct uio uio{};

	Pairs(std::initializer_list<std::pair<std::string, std::string>> kv)
	{
		for (auto &[k, v] : kv) {
			store.push_back(k);
			store.push_back(v);
		}
	}

	struct uio *get()
	{
		iov.clear();
		for (size_t i = 0; i < store.size(); i++) {
			size_t len = i % 2 == 0 || !store[i].empty() ? store[i].size() + 1 : 0;
			iov.push_back({&store[i][0], len});
		}
		uio.uio_iov = iov.data();
		uio.uio_iovcnt = (int)iov.size();
		uio.uio_segflg = UIO_SYSSPACE;
		return &uio;
	}
};

std::string names(struct vfsoptlist *l)
{
	std::string s;
	struct vfsopt *o;
	TAILQ_FOREACH(o, l, link) {
		s += s.empty() ? "" : ",";
		s += o->name;
	}
	return s;
}

TEST_F(Mount, OptionListsAreBuiltAndSanitized)
{
	struct Row {
		std::vector<std::pair<std::string, std::string>> kv;
		std::string want;
	};
	Row rows[] = {
	    {{{"ro", ""}, {"noro", ""}}, "noro"},
	    {{{"noro", ""}, {"ro", ""}}, "ro"},
	    {{{"ro", ""}, {"rw", ""}}, "ro,rw"},
	    {{{"async", ""}, {"fspath", "/x"}, {"noasync", ""}, {"async", ""}}, "fspath,async"},
	};
	for (Row &r : rows) {
		Pairs in{};
		for (auto &[k, v] : r.kv) {
			in.store.push_back(k);
			in.store.push_back(v);
		}
		struct vfsoptlist *l;
		ASSERT_EQ(vfs_buildopts(in.get(), &l), 0);
		EXPECT_EQ(names(l), r.want);
		vfs_freeopts(l);
	}
}

TEST_F(Mount, MalformedOptionsAreRefused)
{
	std::string big(65537, 'v');
	std::string half(40000, 'v');
	struct Row {
		const char *what;
		std::function<void(Pairs &)> spoil;
	} rows[] = {
	    {"odd count", [](Pairs &p) { p.uio.uio_iovcnt = 3; }},
	    {"name without NUL", [](Pairs &p) { p.iov[0].iov_len -= 1; }},
	    {"empty name", [](Pairs &p) { p.iov[0].iov_len = 0; }},
	    {"empty name at a null base", [](Pairs &p) { p.iov[0] = {nullptr, 0}; }},
	    {"value too long", [&](Pairs &p) { p.iov[1] = {&big[0], big.size()}; }},
	    {"total too long", [&](Pairs &p) {
		     p.iov[1] = {&half[0], half.size()};
		     p.iov[3] = {&half[0], half.size()};
	     }},
	};
	for (const Row &r : rows) {
		Pairs p{{"ro", ""}, {"fspath", "/x"}};
		p.get();
		r.spoil(p);
		struct vfsoptlist *l = nullptr;
		EXPECT_EQ(vfs_buildopts(&p.uio, &l), EINVAL) << r.what;
		EXPECT_EQ(l, nullptr);
	}
}

TEST_F(Mount, UpdatesMergeOverTheOldOptions)
{
	struct Row {
		Pairs next, old;
		std::string want;
	};
	Row rows[] = {
	    {Pairs{{"noasync", ""}}, Pairs{{"async", ""}, {"ro", ""}}, "ro"},
	    {Pairs{{"rw", ""}}, Pairs{{"rw", ""}, {"from", "/dev/x"}}, "rw,from"},
	    // "rw" and "ro" (or "rdonly") undo each other as "noro" and "ro"
	    // do, else an update to read-write would keep the old "ro".
	    {Pairs{{"rw", ""}}, Pairs{{"ro", ""}, {"from", "/dev/x"}}, "rw,from"},
	    {Pairs{{"rw", ""}}, Pairs{{"rdonly", ""}}, "rw"},
	    {Pairs{{"ro", ""}}, Pairs{{"rw", ""}}, "ro"},
	    {Pairs{{"rdonly", ""}}, Pairs{{"rw", ""}}, "rdonly"},
	    {Pairs{{"noro", ""}}, Pairs{{"ro", ""}, {"async", ""}}, "async"},
	    // Only a whole "no" undoes, and an old "no" name is kept beside
	    // the name it negates.
	    {Pairs{{"nxasync", ""}}, Pairs{{"async", ""}}, "nxasync,async"},
	    {Pairs{{"async", ""}}, Pairs{{"noasync", ""}}, "async,noasync"},
	    {Pairs{{"rx", ""}}, Pairs{{"ro", ""}}, "rx,ro"},
	    {Pairs{{"async", ""}}, Pairs{{"rw", ""}}, "async,rw"},
	};
	for (Row &r : rows) {
		struct vfsoptlist *n, *o;
		ASSERT_EQ(vfs_buildopts(r.next.get(), &n), 0);
		ASSERT_EQ(vfs_buildopts(r.old.get(), &o), 0);
		vfs_mergeopts(n, o);
		EXPECT_EQ(names(n), r.want);
		vfs_freeopts(o);  // the merged values are copies
		int error;
		if (r.want.find("from") != std::string::npos) {
			EXPECT_STREQ(vfs_getopts(n, "from", &error), "/dev/x");
		}
		vfs_freeopts(n);
	}
}

// Two names are one option when equal or when one is "no" and the other.
TEST_F(Mount, EqualOptionsAreTheNameAndItsNo)
{
	struct Row {
		const char *a, *b;
		int want;
	} rows[] = {
	    {"ro", "ro", 1},   {"noro", "ro", 1},   {"ro", "noro", 1},  {"ro", "rw", 0},
	    {"nxro", "ro", 0}, {"ro", "nxro", 0},   {"nono", "no", 1},  {"noro", "noro", 1},
	    {"n", "", 0},      {"noro", "nxro", 0},
	};
	for (const Row &r : rows)
		EXPECT_EQ(vfs_equalopts(r.a, r.b), r.want) << r.a << " " << r.b;
}

TEST_F(Mount, FilterAcceptsGlobalAndOwnNamesWithOrWithoutNo)
{
	const char *legal[] = {"acls", nullptr};
	struct Row {
		Pairs in;
		int error;
		const char *said;
	};
	Row rows[] = {
	    {Pairs{{"noexec", ""}, {"ro", ""}, {"fspath", "/m"}}, 0, ""},
	    {Pairs{{"acls", ""}, {"noacls", ""}}, 0, ""},
	    {Pairs{{"nofoo", ""}}, EINVAL, "mount option <foo> is unknown\n"},
	    {Pairs{{"exec", ""}, {"bar", ""}}, EINVAL, "mount option <bar> is unknown\n"},
	};
	for (Row &r : rows) {
		struct vfsoptlist *l;
		ASSERT_EQ(vfs_buildopts(r.in.get(), &l), 0);
		fake::console.clear();
		EXPECT_EQ(vfs_filteropt(l, legal), r.error);
		EXPECT_EQ(fake::console, r.said);
		vfs_freeopts(l);
	}
}

TEST_F(Mount, OptionQueries)
{
	char raw[3] = {'a', 'b', 'c'};
	Pairs p{{"fspath", "/mnt"}, {"ro", ""}, {"size", "42"}, {"from", ""}};
	p.get();
	p.iov[7] = {raw, sizeof(raw)};  // a value that is no string
	struct vfsoptlist *l;
	ASSERT_EQ(vfs_buildopts(&p.uio, &l), 0);
	void *buf;
	int len, error, w = 0x10;
	EXPECT_EQ(vfs_getopt(l, "fspath", &buf, &len), 0);
	EXPECT_EQ(len, 5);
	EXPECT_EQ(vfs_getopt(l, "nope", &buf, &len), ENOENT);
	EXPECT_STREQ(vfs_getopts(l, "fspath", &error), "/mnt");
	EXPECT_EQ(error, 0);
	EXPECT_EQ(vfs_getopts(l, "nope", &error), nullptr);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(vfs_getopts(l, "ro", &error), nullptr);  // no value
	EXPECT_EQ(error, EINVAL);
	EXPECT_EQ(vfs_getopts(l, "from", &error), nullptr);
	EXPECT_EQ(error, EINVAL);
	EXPECT_EQ(vfs_flagopt(l, "ro", &w, 0x1), 1);
	EXPECT_EQ(w, 0x11);
	EXPECT_EQ(vfs_flagopt(l, "rw", &w, 0x10), 0);
	EXPECT_EQ(w, 0x1);
	int size = 0;
	EXPECT_EQ(vfs_scanopt(l, "size", "%d", &size), 1);
	EXPECT_EQ(size, 42);
	EXPECT_EQ(vfs_scanopt(l, "from", "%d", &size), 0);
	EXPECT_EQ(vfs_scanopt(l, "ro", "%d", &size), 0);
	char copy[3];
	EXPECT_EQ(vfs_copyopt(l, "from", copy, 3), 0);
	EXPECT_EQ(memcmp(copy, raw, 3), 0);
	EXPECT_EQ(vfs_copyopt(l, "from", copy, 2), EINVAL);
	EXPECT_EQ(vfs_copyopt(l, "nope", copy, 3), ENOENT);
	vfs_freeopts(l);
}

TEST_F(Mount, ArgumentVectorsBecomeOptionLists)
{
	const char user[] = "/dev/md0";
	struct mntarg *ma = mount_arg(nullptr, "fstype", "testfs", -1);
	ma = mount_argb(ma, 1, "noatime");   // set: without its "no"
	ma = mount_argb(ma, 0, "noexec");    // clear: with it
	ma = mount_argf(ma, "size", "%d-%s", 7, "k");
	ma = mount_argsu(ma, "from", user, 64);
	ma = mount_argsu(ma, "skipped", nullptr, 64);
	ASSERT_EQ(ma->error, 0);
	EXPECT_EQ(ma->len, 10);
	struct uio uio{};
	uio.uio_iov = ma->v;
	uio.uio_iovcnt = ma->len;
	uio.uio_segflg = UIO_SYSSPACE;
	struct vfsoptlist *l;
	ASSERT_EQ(vfs_buildopts(&uio, &l), 0);
	EXPECT_EQ(names(l), "fstype,atime,noexec,size,from");
	int error;
	EXPECT_STREQ(vfs_getopts(l, "size", &error), "7-k");
	EXPECT_STREQ(vfs_getopts(l, "from", &error), "/dev/md0");
	vfs_freeopts(l);
	// A failed user copy is kept and stops further additions.
	ma = mount_argsu(ma, "bad", reinterpret_cast<const void *>(16), 64);
	EXPECT_EQ(ma->error, EFAULT);
	ma = mount_arg(ma, "late", "x", -1);
	EXPECT_EQ(ma->len, 10);
	free_mntarg(ma);
}

TEST_F(Mount, MarkerWalkSkipsMarkersAndKeepsNoneAtTheEnd)
{
	struct mount *mp = A->mp;
	// Only markers: nothing to visit, no marker kept.
	struct vnode marker{};
	marker.v_type = VMARKER;
	MNT_ILOCK(mp);
	ASSERT_TRUE(TAILQ_EMPTY(&mp->mnt_nvnodelist) ||
		    TAILQ_FIRST(&mp->mnt_nvnodelist) == rootA);
	MNT_IUNLOCK(mp);
	// The fixture's root vnode is the one real vnode so far.
	node *f = testfs::mkfile(A, A->root, "f");
	struct vnode *fv = vnode_of(A, f);
	MNT_ILOCK(mp);
	TAILQ_INSERT_HEAD(&mp->mnt_nvnodelist, &marker, v_nmntvnodes);
	std::vector<struct vnode *> seen;
	struct vnode *mvp;
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr;
	     vp = __mnt_vnode_next(&mvp, mp))
		seen.push_back(vp);
	EXPECT_EQ(mvp, nullptr);
	EXPECT_EQ(mp->mnt_markercnt, 0);
	EXPECT_EQ(mp->mnt_holdcnt, 0);
	EXPECT_EQ(seen.size(), 2u);
	// Remove the real vnodes for a moment: a list of markers only.
	TAILQ_REMOVE(&mp->mnt_nvnodelist, rootA, v_nmntvnodes);
	TAILQ_REMOVE(&mp->mnt_nvnodelist, fv, v_nmntvnodes);
	EXPECT_EQ(__mnt_vnode_first(&mvp, mp), nullptr);
	EXPECT_EQ(mvp, nullptr);
	EXPECT_EQ(mp->mnt_holdcnt, 0);
	TAILQ_REMOVE(&mp->mnt_nvnodelist, &marker, v_nmntvnodes);
	TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, rootA, v_nmntvnodes);
	TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, fv, v_nmntvnodes);
	MNT_IUNLOCK(mp);
	vrele(fv);
}

TEST_F(Mount, BusyingDuringAnUnmountFails)
{
	struct mount *mp = A->mp;
	struct mtx il;
	mtx_init(&il, "caller interlock", nullptr, MTX_DEF);
	MNT_ILOCK(mp);
	mp->mnt_kern_flag |= MKF_UNMOUNTING;
	MNT_IUNLOCK(mp);

	mtx_lock(&il);
	EXPECT_EQ(vfs_busy(mp, LK_NOWAIT, &il, td), ENOENT);
	EXPECT_TRUE(mtx_owned(&il));  // still the caller's
	mtx_unlock(&il);
	EXPECT_EQ(mp->mnt_ref, 1);    // the root vnode's only

	int result = -1;
	bool relocked = false;
	auto *k = fake::spawn("busier", 100, [&] {
		mtx_lock(&il);
		result = vfs_busy(mp, 0, &il, curthread);
		relocked = mtx_owned(&il);
		mtx_unlock(&il);
	});
	EXPECT_EQ(fake::run(), 1);  // asleep until the unmount ends
	EXPECT_EQ(result, -1);
	EXPECT_TRUE(mp->mnt_kern_flag & MKF_WAITER);
	// The unmount gives up: its end wakes the waiter, which still fails.
	MNT_ILOCK(mp);
	mp->mnt_kern_flag &= ~(MKF_UNMOUNTING | MKF_WAITER);
	wakeup(mp);
	MNT_IUNLOCK(mp);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_TRUE(fake::done(k));
	EXPECT_EQ(result, ENOENT);
	EXPECT_TRUE(relocked);
	EXPECT_EQ(mp->mnt_ref, 1);
	// Afterwards busying works again.
	EXPECT_EQ(vfs_busy(mp, LK_NOWAIT, nullptr, td), 0);
	vfs_unbusy(mp, td);
	mtx_destroy(&il);
}

TEST_F(Mount, FlushWritersLeavesReadersAlone)
{
	node *rd = testfs::mkfile(A, A->root, "reader");
	node *wr = testfs::mkfile(A, A->root, "writer");
	node *gone = testfs::mkfile(A, A->root, "unlinked");
	struct vnode *rv = vnode_of(A, rd), *wv = vnode_of(A, wr), *gv = vnode_of(A, gone);
	wv->v_writecount = 1;
	gone->nlink = 0;
	EXPECT_EQ(vflush(A->mp, 0, FLUSH_WRITERS | FLUSH_FORCE, td), 0);
	EXPECT_EQ(rv->v_type, VREG);  // in use only for reading: kept
	EXPECT_EQ(wv->v_type, VBAD);
	EXPECT_EQ(gv->v_type, VBAD);
	EXPECT_EQ(rootA->v_type, VDIR);
	wv->v_writecount = 0;
	for (struct vnode *vp : {rv, wv, gv})
		vrele(vp);
	// Without force a vnode in use keeps the mount busy, quietly unless
	// debug.busyprt asks for each busy vnode.
	rv = vnode_of(A, rd);
	fake::console.clear();
	EXPECT_EQ(vflush(A->mp, 0, 0, td), EBUSY);
	EXPECT_EQ(rv->v_type, VREG);
	EXPECT_EQ(fake::console.find("vflush: busy vnode"), std::string::npos) << fake::console;
	kfix::sysctl_tree();
	auto busyprt = [](int v) {
		return kernel_sysctlbyname(curthread, "debug.busyprt", nullptr, nullptr, &v, sizeof v,
					   nullptr, 0);
	};
	ASSERT_EQ(busyprt(1), 0);
	EXPECT_EQ(vflush(A->mp, 0, 0, td), EBUSY);
	EXPECT_NE(fake::console.find("vflush: busy vnode"), std::string::npos) << fake::console;
	ASSERT_EQ(busyprt(0), 0);
	fake::console.clear();
	vrele(rv);
}

// System vnodes stay when asked; of the vnodes in use with writers only
// regular files go; the root references are given back only on success.
TEST_F(Mount, FlushSkipsSystemVnodesAndWritersOtherThanFiles)
{
	node *sys = testfs::mkfile(A, A->root, "quota");
	node *dir = testfs::mkdir(A, A->root, "d");
	node *file = testfs::mkfile(A, A->root, "f");
	struct vnode *sv = vnode_of(A, sys), *dv = vnode_of(A, dir), *fv = vnode_of(A, file);
	sv->v_vflag |= VV_SYSTEM;
	sv->v_writecount = 1;  // would go as a writer but for the skip
	dv->v_writecount = 1;  // writers on a vnode that is no regular file
	fv->v_writecount = 1;
	EXPECT_EQ(vflush(A->mp, 0, FLUSH_SKIPSYSTEM | FLUSH_WRITERS | FLUSH_FORCE, td), 0);
	EXPECT_EQ(sv->v_type, VREG);
	EXPECT_EQ(dv->v_type, VDIR);
	EXPECT_EQ(fv->v_type, VBAD);
	// Without the skip, a system vnode with writers goes like any other.
	EXPECT_EQ(vflush(A->mp, 0, FLUSH_FORCE | FLUSH_WRITERS, td), 0);
	EXPECT_EQ(sv->v_type, VBAD);
	sv->v_writecount = dv->v_writecount = fv->v_writecount = 0;
	for (struct vnode *vp : {sv, dv, fv})
		vrele(vp);
	// A busy flush keeps the caller's root references.
	struct vnode *busy = vnode_of(A, dir);
	int refs = vrefcnt(rootA);
	EXPECT_EQ(vflush(A->mp, 1, 0, td), EBUSY);
	EXPECT_EQ(vrefcnt(rootA), refs);
	EXPECT_EQ(rootA->v_type, VDIR);
	vrele(busy);
}

TEST_F(Mount, FlushReclaimsARootHeldOnlyByTheCaller)
{
	// The fixture's references to the root are the caller's one.
	set_dirs(nullptr, nullptr, nullptr);
	EXPECT_EQ(vrefcnt(rootA), 1);
	u_long nv = numvnodes;
	int listed = A->mp->mnt_nvnodelistsize;
	EXPECT_EQ(vflush(A->mp, 1, 0, td), 0);  // takes the caller's reference
	EXPECT_EQ(A->mp->mnt_nvnodelistsize, 0);
	EXPECT_EQ(numvnodes, nv - (u_long)listed);  // the root destroyed too
	rootA = nullptr;
}

TEST_F(Mount, IdsOfTwoMountsOfOneTypeDiffer)
{
	testfs::fs *B = fresh();
	testfs::mount_fs(B, nullptr, 0, "/b");
	fsid_t a = A->mp->mnt_stat.f_fsid, b = B->mp->mnt_stat.f_fsid;
	EXPECT_EQ(a.val[1], testfs::conf.vfc_typenum);
	EXPECT_EQ(b.val[1], testfs::conf.vfc_typenum);
	EXPECT_EQ((uint32_t)a.val[0] >> 24, (uint32_t)testfs::conf.vfc_typenum);
	EXPECT_EQ(a.val[0] & 0xff00, 0xff00);  // major number 255
	uint32_t ca = (a.val[0] & 0xff) | ((a.val[0] >> 8) & 0xff00);
	uint32_t cb = (b.val[0] & 0xff) | ((b.val[0] >> 8) & 0xff00);
	EXPECT_EQ((cb - ca) & 0xffff, 1u);
	EXPECT_EQ(vfs_getvfs(&a), A->mp);
	EXPECT_EQ(vfs_getvfs(&b), B->mp);
	fsid_t none = {{0, 0}};
	EXPECT_EQ(vfs_getvfs(&none), nullptr);
	struct statfs sb;
	EXPECT_EQ(__vfs_statfs(B->mp, &sb, td), 0);
	EXPECT_STREQ(sb.f_fstypename, "testfs");
	EXPECT_STREQ(sb.f_mntonname, "/b");
	EXPECT_EQ(sb.f_namemax, 255u);
}

// A new record: busy from birth, the type's visible flags, the mounter
// as owner, the largest transfer and a hash seed of its own; the
// mounted-from name is set afresh.
TEST_F(Mount, ANewRecordCarriesItsTypeAndItsMounter)
{
	testfs::registered();
	struct vfsconf *vfsp = vfs_byname("testfs");
	ASSERT_NE(vfsp, nullptr);
	int flags = vfsp->vfc_flags;
	vfsp->vfc_flags = MF_NOATIME | MF_UPDATE | MF_FORCE;  // request bits stay out
	struct ucred *saved = td->td_ucred;
	struct ucred *user = crget();
	user->cr_uid = user->cr_ruid = 1001;
	td->td_ucred = user;
	int refs = vfsp->vfc_refcount;
	struct mount *mp, *mp2;
	ASSERT_EQ(vfs_mount_alloc(nullptr, vfsp, "/new", td, &mp), 0);
	ASSERT_EQ(vfs_mount_alloc(nullptr, vfsp, "/new2", td, &mp2), 0);
	td->td_ucred = saved;
	vfsp->vfc_flags = flags;
	EXPECT_EQ(vfsp->vfc_refcount, refs + 2);
	EXPECT_EQ(lockstatus(&mp->mnt_lock, nullptr), LK_SHARED);  // born busy
	EXPECT_EQ(mp->mnt_flag, MF_NOATIME);
	EXPECT_EQ(mp->mnt_stat.f_owner, 1001u);
	EXPECT_EQ(mp->mnt_cred->cr_uid, 1001u);
	EXPECT_NE(mp->mnt_cred, user);  // a copy of its own
	EXPECT_EQ(mp->mnt_iosize_max, 65536);
	EXPECT_EQ(mp->mnt_stat.f_type, (uint32_t)vfsp->vfc_typenum);
	EXPECT_STREQ(mp->mnt_stat.f_fstypename, "testfs");
	EXPECT_STREQ(mp->mnt_stat.f_mntonname, "/new");
	EXPECT_NE(mp->mnt_hashseed, mp2->mnt_hashseed);
	memset(mp->mnt_stat.f_mntfromname, 'x', sizeof(mp->mnt_stat.f_mntfromname));
	vfs_mountedfrom(mp, "/dev/md9");
	EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/dev/md9");
	for (size_t i = strlen("/dev/md9"); i < sizeof(mp->mnt_stat.f_mntfromname); i++)
		EXPECT_EQ(mp->mnt_stat.f_mntfromname[i], 0) << i;
	crfree(user);
	vfs_mount_destroy(mp, td);
	vfs_mount_destroy(mp2, td);
	EXPECT_EQ(vfsp->vfc_refcount, refs);
}

int busy_unmount(struct mount *, int, struct thread *) { return EBUSY; }

TEST_F(Mount, ShutdownUnmountsEverythingAndReportsTheBusy)
{
	static struct vfsops busyops = {.vfs_unmount = busy_unmount};
	static struct vfsconf stuck = {VFS_VERSION, "stuckfs", &busyops, -1, 0, 0, nullptr, {}};
	static struct vfsconf devfs = {VFS_VERSION, "devfs", &busyops, -1, 0, 0, nullptr, {}};
	for (struct vfsconf *c : {&stuck, &devfs})
		if (vfs_byname(c->vfc_name) == nullptr) {
			ASSERT_EQ(vfs_register(c), 0);
		}
	std::vector<struct mount *> kept;
	for (struct vfsconf *c : {&stuck, &devfs}) {
		struct mount *mp;
		vfs_mount_alloc(nullptr, c, c == &devfs ? "/dev" : "/stuck", td, &mp);
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		kept.push_back(mp);
	}
	set_dirs(nullptr, nullptr, nullptr);
	vrele(rootA);
	rootA = nullptr;
	fake::console.clear();
	vfs_unmountall();
	EXPECT_TRUE(TAILQ_EMPTY(&mountlist));
	EXPECT_EQ(fake::console, "unmount of /stuck failed (BUSY)\n");
	A->mp = nullptr;  // unmounted with the rest
	for (struct mount *mp : kept) {
		// A failed unmount gives back only the syncer vnode it took;
		// these never had one (its mount reference hung the destroy).
		EXPECT_EQ(mp->mnt_syncer, nullptr) << mp->mnt_stat.f_mntonname;
		ASSERT_EQ(lockmgr(&mp->mnt_lock, LK_EXCLUSIVE, nullptr, td), 0);
		vfs_mount_destroy(mp, td);
	}
}

TEST_F(Mount, DestroyLeavesARecordWithLateReferencesToTheirRelease)
{
	testfs::fs *B = fresh();
	struct mount *mp = testfs::mount_fs(B, nullptr, 0, "/late");
	B->mp = nullptr;
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_ref(mp);  // somebody's late reference
	ASSERT_EQ(lockmgr(&mp->mnt_lock, LK_EXCLUSIVE, nullptr, td), 0);
	bool destroyed = false;
	auto *clock = fake::spawn("clock", 120, [&] {
		while (!destroyed) {
			fake::tick(hz);
			fake::yield();
		}
	});
	fake::console.clear();
	vfs_mount_destroy(mp, td);  // three one-second waits, then gives up
	destroyed = true;
	fake::run();
	EXPECT_TRUE(fake::done(clock));
	EXPECT_EQ(fake::console, "Mount point /late had 1 dangling refs\n");
	EXPECT_EQ(mp->mnt_ref, 1);  // still valid memory
	vfs_rel(mp);                // frees it (a leak or a late write would show)
}

} // namespace
