// Exports: the default entry and its anonymous credentials, addresses that
// are checked and dropped, the single public export with its index name,
// unexporting, and the default export check.

#include "namei_fixture.h"

namespace {

int ex_vptofh(struct vnode *vp, struct fid *fhp)
{
	auto *n = static_cast<testfs::node *>(vp->v_data);
	fhp->fid_len = sizeof(struct fid);
	bcopy(&n->ino, fhp->fid_data, sizeof(n->ino));
	return 0;
}

struct vfsops ex_ops = {
    .vfs_unmount = testfs::vfs_unmount,
    .vfs_root = testfs::vfs_root,
    .vfs_statfs = testfs::vfs_statfs,
    .vfs_vptofh = ex_vptofh,
};
struct vfsconf ex_conf = {VFS_VERSION, "exptest", &ex_ops, -1, 0, 0, nullptr, {}};

struct Export : NameiFixture {
	void SetUp() override
	{
		NameiFixture::SetUp();
		if (vfs_byname("exptest") == nullptr) {
			ASSERT_EQ(vfs_register(&ex_conf), 0);
		}
		bzero(&nfs_pub, sizeof(nfs_pub));
	}

	void TearDown() override
	{
		(void)vfs_setpublicfs(nullptr, nullptr, nullptr);
		NameiFixture::TearDown();
		if (vfs_byname("exptest") == &ex_conf) {
			EXPECT_EQ(vfs_unregister(&ex_conf), 0);
		}
	}

	// A mount of its own instance, on mountlist (unmounted by the fixture).
	struct mount *mk(const char *path)
	{
		testfs::fs *f = fresh();
		struct mount *mp;
		vfs_mount_alloc(nullptr, &ex_conf, path, td, &mp);
		mp->mnt_data = f;
		f->mp = mp;
		vfs_getnewfsid(mp);
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		return mp;
	}

	static struct export_args args(int flags, int ngroups = 2, int addrlen = 0)
	{
		struct export_args a{};
		a.ex_flags = flags;
		a.ex_anon.cr_version = XUCRED_VERSION;
		a.ex_anon.cr_uid = 65534;
		a.ex_anon.cr_ngroups = (short)ngroups;
		for (int i = 0; i < NGROUPS; i++)
			a.ex_anon.cr_groups[i] = 100 + i;
		a.ex_addrlen = (u_char)addrlen;
		return a;
	}
};

TEST_F(Export, TheExchangeFormatIsFixed)
{
	static_assert(sizeof(struct export_args) == 108);
	static_assert(offsetof(struct export_args, ex_anon) + offsetof(struct xucred, cr_ngroups) ==
		      16);
	static_assert(offsetof(struct export_args, ex_indexfile) == 104);
}

TEST_F(Export, TheDefaultEntryTakesTheAnonymousCredentials)
{
	struct mount *mp = mk("/e");
	int exflags;
	struct ucred *anon;
	EXPECT_EQ(vfs_stdcheckexp(mp, nullptr, &exflags, &anon), EACCES);

	struct export_args a = args(MF_EXPORTED, NGROUPS);
	ASSERT_EQ(vfs_export(mp, &a), 0);
	EXPECT_EQ(mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT),
		  MF_EXPORTED | MF_DEFAULT_EXPORT);
	ASSERT_EQ(VFS_CHECKEXP(mp, nullptr, &exflags, &anon), 0);
	EXPECT_EQ(exflags, MF_EXPORTED);
	EXPECT_EQ(anon->cr_uid, 65534u);
	EXPECT_EQ(anon->cr_ref, 1u);
	ASSERT_EQ(anon->cr_ngroups, NGROUPS);
	for (int i = 0; i < NGROUPS; i++)
		EXPECT_EQ(anon->cr_groups[i], (gid_t)(100 + i));
	EXPECT_EQ(anon->cr_prison, nullptr);

	// Addresses are accepted up to 232 bytes and leave the default entry
	// alone.
	struct Row {
		int addrlen, ngroups, version, want;
	} rows[] = {
	    {16, 2, 0, 0},    {232, 2, 0, 0},    {233, 2, 0, EINVAL},
	    {0, NGROUPS + 1, 0, EINVAL},          {0, 2, 1, EINVAL},
	};
	for (const Row &r : rows) {
		struct export_args b = args(MF_EXPORTED, r.ngroups, r.addrlen);
		b.ex_anon.cr_uid = 7;
		b.ex_anon.cr_version = r.version;
		EXPECT_EQ(vfs_export(mp, &b), r.want) << r.addrlen << " " << r.ngroups;
		ASSERT_EQ(vfs_stdcheckexp(mp, nullptr, &exflags, &anon), 0);
		EXPECT_EQ(anon->cr_uid, 65534u) << r.addrlen;
		EXPECT_EQ(anon->cr_ngroups, NGROUPS);
	}

	// No groups at all is a valid mapping; it replaces the entry's.
	struct export_args none = args(MF_EXPORTED, 0);
	none.ex_anon.cr_uid = 65533;
	ASSERT_EQ(vfs_export(mp, &none), 0);
	ASSERT_EQ(vfs_stdcheckexp(mp, nullptr, &exflags, &anon), 0);
	EXPECT_EQ(anon->cr_uid, 65533u);
	EXPECT_EQ(anon->cr_ngroups, 0);

	struct export_args u = args(MF_UNEXPORT);
	ASSERT_EQ(vfs_export(mp, &u), 0);
	EXPECT_EQ(mp->mnt_export, nullptr);
	EXPECT_EQ(mp->mnt_flag & (MF_EXPORTED | MF_DEFAULT_EXPORT), 0);
	EXPECT_EQ(vfs_stdcheckexp(mp, nullptr, &exflags, &anon), EACCES);
	EXPECT_EQ(vfs_export(mp, &u), ENOENT);
}

TEST_F(Export, OnlyOneMountIsThePublicExport)
{
	struct mount *m1 = mk("/p1"), *m2 = mk("/p2");
	char index[] = "index.html";
	struct export_args a = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	a.ex_indexfile = index;
	ASSERT_EQ(vfs_export(m1, &a), 0);
	EXPECT_TRUE(m1->mnt_flag & MF_PUBLIC_EXPORT);
	ASSERT_TRUE(nfs_pub.np_valid);
	EXPECT_EQ(nfs_pub.np_mount, m1);
	EXPECT_STREQ(nfs_pub.np_index, "index.html");
	EXPECT_EQ(nfs_pub.np_handle.fh_fsid.val[0], m1->mnt_stat.f_fsid.val[0]);
	EXPECT_EQ(nfs_pub.np_handle.fh_fsid.val[1], m1->mnt_stat.f_fsid.val[1]);
	uint32_t ino;
	bcopy(nfs_pub.np_handle.fh_fid.fid_data, &ino, sizeof(ino));
	EXPECT_EQ(ino, static_cast<testfs::fs *>(m1->mnt_data)->root->ino);

	struct export_args b = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	EXPECT_EQ(vfs_export(m2, &b), EBUSY);
	EXPECT_FALSE(m2->mnt_flag & (MF_PUBLIC_EXPORT | MF_EXPORTED));

	// Its unmount gives the public export up.
	testfs::fs *f1 = static_cast<testfs::fs *>(m1->mnt_data);
	ASSERT_EQ(dounmount(m1, 0, td), 0);
	f1->mp = nullptr;
	EXPECT_FALSE(nfs_pub.np_valid);
	EXPECT_EQ(nfs_pub.np_index, nullptr);
	EXPECT_EQ(vfs_export(m2, &b), 0);
	EXPECT_EQ(nfs_pub.np_mount, m2);
}

// An unexport gives the public export up only when it is that mount's;
// a public export made again keeps no index name of the last time and no
// bytes of an earlier handle.
TEST_F(Export, UnexportAndRenewalOfThePublicExport)
{
	struct mount *m1 = mk("/q1"), *m2 = mk("/q2");
	char index[] = "index.html";
	struct export_args pub = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	pub.ex_indexfile = index;
	memset(&nfs_pub.np_handle, 0xff, sizeof(nfs_pub.np_handle));
	ASSERT_EQ(vfs_export(m1, &pub), 0);
	const unsigned char *fid = (const unsigned char *)nfs_pub.np_handle.fh_fid.fid_data;
	for (size_t i = sizeof(uint32_t); i < sizeof(nfs_pub.np_handle.fh_fid.fid_data); i++)
		EXPECT_EQ(fid[i], 0) << "handle byte " << i;
	struct export_args plain = args(MF_EXPORTED);
	ASSERT_EQ(vfs_export(m2, &plain), 0);
	struct export_args u = args(MF_UNEXPORT);
	ASSERT_EQ(vfs_export(m2, &u), 0);
	EXPECT_TRUE(nfs_pub.np_valid) << "another mount's unexport gave the public export up";
	EXPECT_EQ(nfs_pub.np_mount, m1);
	EXPECT_STREQ(nfs_pub.np_index, "index.html");
	// Made public again without an index name: none is left.
	struct export_args again = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	ASSERT_EQ(vfs_export(m1, &again), 0);
	EXPECT_EQ(nfs_pub.np_index, nullptr);
	// Its own unexport gives it up, and another mount may take it.
	ASSERT_EQ(vfs_export(m1, &u), 0);
	EXPECT_FALSE(nfs_pub.np_valid);
	EXPECT_FALSE(m1->mnt_flag & (MF_PUBLIC_EXPORT | MF_EXPORTED));
	struct export_args pub2 = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	EXPECT_EQ(vfs_export(m2, &pub2), 0);
	EXPECT_EQ(nfs_pub.np_mount, m2);
}

TEST_F(Export, AnIndexNameWithASlashIsRefused)
{
	struct mount *mp = mk("/s");
	char bad[] = "sub/index.html";
	struct export_args a = args(MF_EXPORTED | MF_PUBLIC_EXPORT);
	a.ex_indexfile = bad;
	EXPECT_EQ(vfs_export(mp, &a), EINVAL);
	EXPECT_EQ(nfs_pub.np_index, nullptr);
	EXPECT_FALSE(nfs_pub.np_valid);
	EXPECT_FALSE(mp->mnt_flag & MF_PUBLIC_EXPORT);
	// A name that does not fit is the copy's error: 255 characters fit
	// the 256-byte buffer with their NUL, 256 do not.
	std::string longname(300, 'i');
	a.ex_indexfile = &longname[0];
	EXPECT_EQ(vfs_export(mp, &a), ENAMETOOLONG);
	EXPECT_EQ(nfs_pub.np_index, nullptr);
	std::string most(255, 'm'), over(256, 'o');
	a.ex_indexfile = &over[0];
	EXPECT_EQ(vfs_export(mp, &a), ENAMETOOLONG);
	EXPECT_EQ(nfs_pub.np_index, nullptr);
	a.ex_indexfile = &most[0];
	ASSERT_EQ(vfs_export(mp, &a), 0);
	ASSERT_NE(nfs_pub.np_index, nullptr);
	EXPECT_EQ(std::string(nfs_pub.np_index), most);
}

} // namespace
