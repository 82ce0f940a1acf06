// UFS's shared vnode operations on a writable makefs volume: what stat
// reports as the file's device, and how device nodes' times are marked
// for writing with and without soft updates.

#include "fs_image_fixture.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

extern "C" void ufs_itimes(struct vnode *vp);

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

} // namespace
