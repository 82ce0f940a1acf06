// Opening existing files by path (vn_open) and closing them (vn_close)
// over an in-memory file system: the access each open asks for, what it
// refuses, the writer count and the lock and reference it hands back.

#include "namei_fixture.h"

#include "sys/file.h"

namespace {

struct VnOpen : NameiFixture {
	testfs::node *f = nullptr, *d = nullptr;
	void SetUp() override
	{
		NameiFixture::SetUp();
		f = testfs::mkfile(A, A->root, "f");
		d = testfs::mkdir(A, A->root, "d");
		testfs::mklink(A, A->root, "l", "f");
	}
};

TEST_F(VnOpen, FlagsAndRefusals)
{
	constexpr int O_APPEND = 0x8, O_NOFOLLOW = 0x100, O_CREAT = 0x200,
		      O_TRUNC = 0x400;
	struct {
		const char *path;
		int flags;
		int error;
		bool dir;   // the result is d, not f
	} rows[] = {
	    {"/f", FREAD, 0, false},
	    {"/f", FREAD | FWRITE, 0, false},
	    {"/f", FWRITE | O_APPEND, 0, false},
	    {"/f", FREAD | 0x40000000, 0, false},     // passed on as it is
	    {"/l", FREAD, 0, false},                  // the link is followed
	    {"/l", FREAD | O_NOFOLLOW, EMLINK, false},
	    {"/d", FREAD, 0, true},
	    {"/d", FWRITE, EISDIR, true},
	    {"/d", FREAD | O_TRUNC, EISDIR, true},
	    {"/none", FREAD, ENOENT, false},
	    {"/none/x", FWRITE | O_CREAT, ENOENT, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.path << " " << std::hex << r.flags);
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, r.path, td);
		int flags = r.flags;
		ASSERT_EQ(vn_open(&nd, &flags, 0, -1), r.error);
		EXPECT_FALSE(mtx_owned(&Giant));
		if (r.error != 0)
			continue;
		struct vnode *vp = nd.ni_vp;
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(vp->v_data, r.dir ? (void *)d : (void *)f);
		EXPECT_TRUE(VOP_ISLOCKED(vp, td) != 0);
		EXPECT_EQ(vp->v_writecount, (r.flags & FWRITE) ? 1 : 0);
		EXPECT_EQ(flags, r.flags);
		NDFREE(&nd, NDFREE_ONLY_PATHBUF);
		VOP_UNLOCK(vp, 0, td);
		vref(vp);   // kept past the close to read its count
		EXPECT_EQ(vn_close(vp, r.flags, td->td_ucred, td), 0);
		EXPECT_EQ(vp->v_writecount, 0);
		vrele(vp);
	}
}

} // namespace
