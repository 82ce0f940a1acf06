// devfs vnodes through path lookup: hiding by remove and showing again by
// mknod, user symbolic links, directory reads whose offsets skip hidden
// entries, and the attributes of fresh directories and devices.

#include "devfs_fixture.h"

#include "sys/file.h"
#include "sys/timetc.h"

namespace {

using devfix::Devfs;

struct DevfsNodes : Devfs {
	struct cdevsw sw = devfix::make_sw("nod");
	std::vector<struct cdev *> devs;
	struct mount *mp = nullptr;

	void SetUp() override
	{
		Devfs::SetUp();
		for (const char *n : {"d0", "d1", "d2", "sub/e", "sub/deep/f"})
			devs.push_back(make_dev(&sw, (int)devs.size(), 0, 0, 0640, "%s", n));
		mp = mount();
		set_root(mp);
	}

	void TearDown() override
	{
		Devfs::TearDown();
		for (struct cdev *d : devs)
			destroy_dev(d);
	}

	// namei for a change of the last component; the directory is locked.
	struct Change {
		struct nameidata nd;
		int error;
	};
	void change(Change &c, const char *path, u_long op)
	{
		NDINIT(&c.nd, op, LOCKDIR | LOCKRESULT, UIO_SYSSPACE, path, td);
		c.error = namei(&c.nd);
	}
	void done(Change &c)
	{
		if (c.nd.ni_vp != nullptr)
			vput(c.nd.ni_vp);
		if (c.nd.ni_dvp != nullptr)
			vput(c.nd.ni_dvp);
		NDFREE(&c.nd, NDFREE_ONLY_PATHBUF);
	}

	int remove(const char *path)
	{
		Change c;
		change(c, path, NAMEI_DELETE);
		if (c.error != 0)
			return c.error;
		int error = VOP_REMOVE(c.nd.ni_dvp, c.nd.ni_vp, &c.nd.ni_cnd);
		done(c);
		return error;
	}

	int mknod(const char *path)
	{
		Change c;
		change(c, path, NAMEI_CREATE);
		if (c.error != 0)
			return c.error;
		EXPECT_EQ(c.nd.ni_vp, nullptr);
		struct vattr va;
		vattr_null(&va);
		va.va_type = VCHR;
		va.va_mode = 0666; // ignored
		struct vnode *vp = nullptr;
		int error = VOP_MKNOD(c.nd.ni_dvp, &vp, &c.nd.ni_cnd, &va);
		if (error == 0)
			vput(vp);
		done(c);
		return error;
	}

	int symlink(const char *path, const char *target)
	{
		Change c;
		change(c, path, NAMEI_CREATE);
		if (c.error != 0)
			return c.error;
		struct vattr va;
		vattr_null(&va);
		struct vnode *vp = nullptr;
		int error = VOP_SYMLINK(c.nd.ni_dvp, &vp, &c.nd.ni_cnd, &va,
					(char *)target);
		if (error == 0)
			vput(vp);
		done(c);
		return error;
	}

	struct vattr attr(const char *path)
	{
		struct vattr va{};
		struct vnode *vp;
		EXPECT_EQ(lookup(path, &vp), 0) << path;
		if (vp != nullptr) {
			EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
			vput(vp);
		}
		return va;
	}

	int chmod(const char *path, u_short mode)
	{
		struct vnode *vp;
		int error = lookup(path, &vp);
		if (error != 0)
			return error;
		struct vattr va;
		vattr_null(&va);
		va.va_mode = mode;
		error = VOP_SETATTR(vp, &va, td->td_ucred, td);
		vput(vp);
		return error;
	}

	std::vector<Entry> list(const char *path, off_t off = 0, off_t *end = nullptr)
	{
		struct vnode *vp;
		EXPECT_EQ(lookup(path, &vp), 0) << path;
		if (vp == nullptr)
			return {};
		auto es = readdir(vp, off, end);
		vput(vp);
		return es;
	}
};

TEST_F(DevfsNodes, RemoveHidesAndMknodShowsAgain)
{
	EXPECT_EQ(names(list("/")), ". .. d0 d1 d2 sub");
	ASSERT_EQ(chmod("/d1", 0604), 0);
	EXPECT_EQ(remove("/d1"), 0);
	EXPECT_EQ(exists("/d1"), ENOENT);
	EXPECT_EQ(names(list("/")), ". .. d0 d2 sub");
	// Only a hidden name can be made; mknod creates nothing new.
	EXPECT_EQ(mknod("/nosuch"), ENOENT);
	EXPECT_EQ(mknod("/d1"), 0);
	EXPECT_EQ(attr("/d1").va_mode, 0604);
	EXPECT_EQ(names(list("/")), ". .. d0 d1 d2 sub");

	// A user's link is deleted for good.
	ASSERT_EQ(symlink("/sub/ln", "../d0"), 0);
	struct vattr va = attr("/sub/ln");
	EXPECT_EQ(va.va_type, VLNK);
	EXPECT_EQ(va.va_size, 5);
	EXPECT_EQ(va.va_mode, 0755);
	EXPECT_EQ(names(list("/sub")), ". .. e deep ln");
	EXPECT_EQ(remove("/sub/ln"), 0);
	EXPECT_EQ(exists("/sub/ln"), ENOENT);
	EXPECT_EQ(mknod("/sub/ln"), ENOENT);
	EXPECT_EQ(names(list("/sub")), ". .. e deep");

	// "." and ".." as the last component of a change, and rename.
	Change c;
	change(c, "/sub/.", NAMEI_DELETE);
	EXPECT_EQ(c.error, EINVAL);
	done(c);
	change(c, "/d0", NAMEI_RENAME);
	EXPECT_EQ(c.error, EOPNOTSUPP);
	done(c);
	EXPECT_EQ(exists("/.."), 0); // the process root stops the climb
}

TEST_F(DevfsNodes, ReaddirOffsetsSkipHiddenEntries)
{
	ASSERT_EQ(remove("/d0"), 0);
	auto all = list("/");
	ASSERT_EQ(names(all), ". .. d1 d2 sub");
	// "." and ".." give the directory's and the parent's numbers.
	EXPECT_EQ(all[0].fileno, (uint32_t)DEVFS_ROOT_INODE);
	EXPECT_EQ(all[1].fileno, (uint32_t)DEVFS_ROOT_INODE);
	EXPECT_EQ(all[2].fileno, dev2udev(devs[1]));
	// Offsets count only what is shown: d1 starts right after "..".
	EXPECT_EQ(all[2].off, all[1].off + 12);
	off_t end;
	auto from_d2 = list("/", all[3].off, &end);
	EXPECT_EQ(names(from_d2), "d2 sub");
	EXPECT_EQ(end, all[4].off + 12);
	auto sub = list("/sub");
	ASSERT_EQ(names(sub), ". .. e deep");
	EXPECT_EQ(sub[0].fileno, all[4].fileno);
	EXPECT_EQ(sub[1].fileno, (uint32_t)DEVFS_ROOT_INODE);
	EXPECT_EQ(sub[3].type, DEVFS_DT_DIR);
	EXPECT_EQ(sub[2].type, DEVFS_DT_CHR);

	// A buffer too small for the next entry ends the read there.
	struct vnode *vp;
	ASSERT_EQ(lookup("/", &vp), 0);
	auto first = readdir(vp, 0, &end, 24);
	EXPECT_EQ(names(first), ". ..");
	EXPECT_EQ(end, 24);
	vput(vp);
}

TEST_F(DevfsNodes, FreshDirectoriesAndNeverStampedTimes)
{
	struct timeval saved = boottime;
	boottime = {1234, 5678};
	struct vattr sub = attr("/sub");
	EXPECT_EQ(sub.va_type, VDIR);
	EXPECT_EQ(sub.va_size, 512);
	EXPECT_EQ(sub.va_bytes, 512u);
	EXPECT_EQ(sub.va_nlink, 3); // 2 and "deep"
	EXPECT_EQ(sub.va_mode, 0555);
	EXPECT_EQ(attr("/sub/deep").va_nlink, 2);
	EXPECT_EQ(attr("/").va_fileid, (uint32_t)DEVFS_ROOT_INODE);

	struct vattr dev = attr("/d2");
	EXPECT_EQ(dev.va_type, VCHR);
	EXPECT_EQ(dev.va_size, 0);
	EXPECT_EQ(dev.va_mode, 0640);
	EXPECT_EQ(dev.va_rdev, dev2udev(devs[2]));
	EXPECT_EQ(dev.va_fileid, dev2udev(devs[2]));
	EXPECT_EQ(dev.va_atime.tv_sec, 1234);
	EXPECT_EQ(dev.va_atime.tv_nsec, 5678000);
	EXPECT_EQ(devs[2]->si_atime.tv_sec, 1234); // kept

	// A directory's modification time set by hand is stamped over.
	struct vnode *vp;
	ASSERT_EQ(lookup("/sub", &vp), 0);
	struct vattr va;
	vattr_null(&va);
	va.va_mtime.tv_sec = 5;
	va.va_mtime.tv_nsec = 0;
	EXPECT_EQ(VOP_SETATTR(vp, &va, td->td_ucred, td), 0);
	vattr_null(&va);
	va.va_fileid = 99;
	EXPECT_EQ(VOP_SETATTR(vp, &va, td->td_ucred, td), EINVAL);
	vput(vp);
	EXPECT_NE(attr("/sub").va_mtime.tv_sec, 5);
	boottime = saved;
}

} // namespace

namespace {

TEST_F(DevfsNodes, DiskOpensAtSecureLevel2AndTheMaximumTransfer)
{
	struct cdevsw dsw = devfix::make_sw("dsk", D_DISK);
	struct cdev *disk = make_dev(&dsw, 0, 0, 0, 0640, "dsk0");
	int saved = securelevel;
	struct vnode *vp;
	ASSERT_EQ(lookup("/dsk0", &vp), 0);
	struct {
		int level, mode, error;
	} rows[] = {{1, FWRITE, 0}, {2, FWRITE, EPERM}, {2, FREAD, 0}};
	for (auto &r : rows) {
		securelevel = r.level;
		int opens = devfix::counts.opens;
		EXPECT_EQ(VOP_OPEN(vp, r.mode, td->td_ucred, td, -1), r.error)
		    << r.level << " " << r.mode;
		EXPECT_EQ(devfix::counts.opens - opens, r.error == 0 ? 1 : 0);
		if (r.error == 0) {
			EXPECT_EQ(VOP_CLOSE(vp, r.mode, td->td_ucred, td), 0);
		}
	}
	securelevel = saved;
	EXPECT_EQ(devfix::counts.closes, 2);
	// A device that set no maximum I/O size gets 64 KiB at its first open;
	// one that set its own keeps it.
	EXPECT_EQ(disk->si_iosize_max, 65536);
	vput(vp);
	destroy_dev(disk);
	disk = make_dev(&dsw, 1, 0, 0, 0640, "dsk1");
	disk->si_iosize_max = 8192;
	ASSERT_EQ(lookup("/dsk1", &vp), 0);
	ASSERT_EQ(VOP_OPEN(vp, FREAD, td->td_ucred, td, -1), 0);
	EXPECT_EQ(disk->si_iosize_max, 8192);
	EXPECT_EQ(VOP_CLOSE(vp, FREAD, td->td_ucred, td), 0);
	vput(vp);
	destroy_dev(disk);
}

} // namespace
