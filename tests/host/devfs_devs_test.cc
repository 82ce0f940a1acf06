// The device registry and the per-mount trees over fake devices and two
// mounts: slashed names, populate after creations and destructions, the
// record kept while a mount still shows it, inode numbers, aliases, the
// entry array, a device under a name that is not a directory, and
// kern.devname.

#include "devfs_fixture.h"
#include "kern_fixture.h"

#include <map>

#include "sys/sysctl.h"
#include "sys/unr.h"

extern "C" struct sx sx_rules;

namespace {

using devfix::Devfs;

int devname(struct thread *td, uint32_t ud, std::string *name)
{
	char buf[SPECNAMELEN + 1] = {};
	size_t len = sizeof(buf), got = 0;
	int error = kernel_sysctlbyname(td, "kern.devname", buf, &len, &ud,
					sizeof(ud), &got, 0);
	*name = error == 0 ? std::string(buf, got) : "";
	return error;
}

// Each row acts on the registry or on a mount, then checks one mount's
// tree (directories with their children in braces) as it reads then.
TEST_F(Devfs, PopulateFollowsTheRegistryInEachMount)
{
	kfix::sysctl_tree();
	struct cdevsw sw = devfix::make_sw("tbl");
	struct mount *m[2] = {mount(), mount("/dev2")};
	std::map<std::string, struct cdev *> devs;

	enum Op { MAKE, ALIAS, DESTROY, POPULATE };
	struct Row {
		Op op;
		const char *name;   // device (ALIAS: "alias=target")
		int mnt;            // the mount populated and checked
		const char *tree;
	} rows[] = {
	    {MAKE, "a/b/c", 0, "a/{b/{c}}"},
	    {MAKE, "a/b/d", 0, "a/{b/{c d}}"},
	    {POPULATE, nullptr, 1, "a/{b/{c d}}"},
	    // Made and gone between two populates: never shown.
	    {MAKE, "ghost", -1, nullptr},
	    {DESTROY, "ghost", 0, "a/{b/{c d}}"},
	    // Gone from the first mount to catch up only; the directories stay.
	    {DESTROY, "a/b/c", 0, "a/{b/{d}}"},
	    {ALIAS, "foo/bar=a/b/d", 0, "a/{b/{d}} foo/{bar@}"},
	    // The walk does not go through the device x: x/y is left out.
	    {MAKE, "x", 0, "a/{b/{d}} foo/{bar@} x"},
	    {MAKE, "x/y", 0, "a/{b/{d}} foo/{bar@} x"},
	    {MAKE, "z", 0, "a/{b/{d}} foo/{bar@} x z"},
	    {POPULATE, nullptr, 1, "a/{b/{d}} foo/{bar@} x z"},
	};
	int unit = 0;
	struct cdev *gone = nullptr;
	for (const Row &r : rows) {
		std::string name = r.name != nullptr ? r.name : "";
		switch (r.op) {
		case MAKE:
			devs[name] = make_dev(&sw, unit++, 0, 0, 0640, "%s", name.c_str());
			ASSERT_NE(devs[name], nullptr) << name;
			break;
		case ALIAS: {
			auto eq = name.find('=');
			std::string target = name.substr(eq + 1);
			name = name.substr(0, eq);
			devs[name] = make_dev_alias(devs[target], "%s", name.c_str());
			ASSERT_NE(devs[name], nullptr);
			break;
		}
		case DESTROY:
			gone = devs[name];
			destroy_dev(gone);
			break;
		case POPULATE:
			break;
		}
		if (r.mnt < 0)
			continue;
		populate(m[r.mnt]);
		EXPECT_EQ(tree(m[r.mnt]), r.tree) << "after " << name;
		// The ghost held no entry anywhere: unlisted at once.
		if (name == "ghost") {
			EXPECT_FALSE(listed(gone));
		}
	}

	struct devfs_dirent *root = dm(m[0])->root_dir;
	struct devfs_dirent *a = child(root, "a"), *b = child(a, "b");
	EXPECT_EQ(a->mode, 0555);
	EXPECT_EQ(a->uid, 0u);
	EXPECT_EQ(a->gid, 0u);
	EXPECT_EQ(a->link_count, 3);   // itself, "." and b's ".."
	EXPECT_EQ(b->link_count, 2);   // a/b/d raised nothing
	EXPECT_GT(a->inode, (uint32_t)DEVFS_ROOT_INODE);
	EXPECT_NE(a->inode, b->inode);
	struct devfs_dirent *d = child(b, "d");
	EXPECT_EQ(d->inode, dev2udev(devs["a/b/d"]));
	EXPECT_EQ(d->mode, 0640);
	EXPECT_EQ(d->dirent->d_type, DEVFS_DT_CHR);
	struct devfs_dirent *bar = child(child(root, "foo"), "bar");
	EXPECT_EQ(bar->mode, 0755);
	EXPECT_EQ(bar->uid, 0u);
	EXPECT_STREQ(bar->symlink_target, "a/b/d"); // the full name, unchanged
	EXPECT_EQ(root->inode, (uint32_t)DEVFS_ROOT_INODE);
	EXPECT_EQ(dm(m[1])->root_dir->inode, (uint32_t)DEVFS_ROOT_INODE);

	for (const char *n : {"a/b/d", "x", "x/y", "z"}) // the alias goes with a/b/d
		destroy_dev(devs[n]);
}

TEST_F(Devfs, ADestroyedDeviceStaysListedUntilEveryMountCaughtUp)
{
	kfix::sysctl_tree();
	struct cdevsw sw = devfix::make_sw("two");
	struct mount *m1 = mount(), *m2 = mount("/dev2");
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "two0");
	populate(m1);
	populate(m2);
	uint32_t ino = dev2udev(dev);
	struct cdev_priv *cdp = cdev2priv(dev);
	EXPECT_EQ(cdp->in_use, 2u);
	// The second mount's index grew the entry array to index + 1 slots.
	u_int i2 = dm(m2)->mount_index;
	EXPECT_NE(dm(m1)->mount_index, i2);
	EXPECT_EQ(cdp->max_dirent, i2);
	EXPECT_NE(cdp->dirents, &cdp->dirent0);
	EXPECT_NE(cdp->dirents[i2], nullptr);

	dev_ref(dev); // watch the record past its destruction
	destroy_dev(dev);
	populate(m1);
	EXPECT_EQ(child(dm(m1)->root_dir, "two0"), nullptr);
	EXPECT_NE(child(dm(m2)->root_dir, "two0"), nullptr);
	EXPECT_TRUE(listed(dev));
	EXPECT_EQ(dev2udev(dev), ino);
	std::string name;
	EXPECT_EQ(devname(td, ino, &name), 0);
	EXPECT_EQ(name, std::string("two0") + '\0');

	populate(m2);
	EXPECT_FALSE(listed(dev));
	EXPECT_EQ(devname(td, ino, &name), ENOENT);
	EXPECT_EQ(devname(td, (uint32_t)-1, &name), EINVAL);
	int frees = fake::free_calls;
	dev_rel(dev); // the last reference: the block and its number go
	EXPECT_GT(fake::free_calls, frees);

	// The lowest free number is handed out again.
	struct cdev *again = make_dev(&sw, 1, 0, 0, 0600, "two1");
	EXPECT_LE(dev2udev(again), ino);
	EXPECT_EQ(devfs_inos->low, (u_int)DEVFS_ROOT_INODE + 1);
	destroy_dev(again);
}

TEST_F(Devfs, MountsAreIndependentAndUnmountLetsGoOfEverything)
{
	struct cdevsw sw = devfix::make_sw("ind");
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "ind0");
	struct mount *m1 = mount(), *m2 = mount("/dev2");
	populate(m1);
	populate(m2);
	child(dm(m1)->root_dir, "ind0")->flags |= DEVFS_DE_HIDDEN;
	EXPECT_EQ(tree(m1), "ind0(hidden)");
	EXPECT_EQ(tree(m2), "ind0");

	struct statfs sb;
	EXPECT_EQ(VFS_STATFS(m1, &sb, td), 0);
	EXPECT_EQ(sb.f_blocks, 2u);
	EXPECT_EQ(sb.f_bsize, 512u);
	EXPECT_EQ(sb.f_files, 0u);
	EXPECT_STREQ(m1->mnt_stat.f_mntfromname, "devfs");
	EXPECT_TRUE(m1->mnt_flag & MF_LOCAL);

	// A referenced vnode keeps the mount, even against a forced unmount.
	set_root(m1);
	struct vnode *vp;
	EXPECT_EQ(lookup("/ind0", &vp), ENOENT);
	set_root(m2);
	ASSERT_EQ(lookup("/ind0", &vp), 0);
	VOP_UNLOCK(vp, 0, td);
	set_root(nullptr);
	EXPECT_EQ(unmount(m2, MF_FORCE), EBUSY);
	vrele(vp);
	u_int idx = dm(m1)->mount_index;
	EXPECT_EQ(unmount(m1), 0);
	EXPECT_EQ(cdev2priv(dev)->in_use, 1u);
	EXPECT_EQ(cdev2priv(dev)->dirents[idx], nullptr);
	// The next mount takes the free index and starts with empty slots.
	struct mount *m3 = mount("/dev3");
	EXPECT_EQ(dm(m3)->mount_index, idx);
	populate(m3);
	EXPECT_EQ(tree(m3), "ind0");
	EXPECT_EQ(unmount(m2), 0);
	EXPECT_EQ(unmount(m3), 0);
	EXPECT_EQ(cdev2priv(dev)->in_use, 0u);
	destroy_dev(dev);
}

// Directories made for slashed names give their numbers back when the
// tree goes: the next mount's directories get the same ones.
TEST_F(Devfs, DirectoryNumbersGoBackWithTheTree)
{
	struct cdevsw sw = devfix::make_sw("dirs");
	struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "q/r/s");
	uint32_t nums[2][2];
	for (auto &n : nums) {
		struct mount *m = mount();
		populate(m);
		struct devfs_dirent *q = child(dm(m)->root_dir, "q");
		ASSERT_NE(q, nullptr);
		n[0] = q->inode;
		n[1] = child(q, "r")->inode;
		EXPECT_EQ(child(child(q, "r"), "s")->inode, dev2udev(dev));
		EXPECT_EQ(unmount(m), 0);
	}
	EXPECT_EQ(nums[1][0], nums[0][0]);
	EXPECT_EQ(nums[1][1], nums[0][1]);
	destroy_dev(dev);
}

// An operation that dropped the lock while holding the record outlives an
// unmount in between, and the last hold frees the record.
TEST_F(Devfs, TheLastHoldFreesAnUnmountedRecord)
{
	struct mount *mp = mount();
	struct devfs_mount_data *d = dm(mp);
	struct devfs_dirent *de = devfs_newdirent("x", 1);
	sx_xlock(&d->lock);
	de->hold_count++; // as devfs_allocv does before letting the lock go
	d->hold_count++;
	sx_xunlock(&d->lock);
	ASSERT_EQ(unmount(mp), 0);
	EXPECT_EQ(d->mount, nullptr);
	EXPECT_EQ(d->hold_count, 1);
	sx_xlock(&d->lock);
	EXPECT_EQ(devfs_allocv_drop_refs(0, d, de), 2); // record and lock gone
	EXPECT_EQ(de->hold_count, 1);
	devfs_dirent_free(de);
}

// What a reader of a devfs mount sees of it as a file system: every
// statistic fixed (a device tree has no blocks or files to count), an id
// of its own by which the mount is found again, and a ruleset it used let
// go at unmount (an empty one then goes away).
TEST_F(Devfs, StatisticsIdAndRulesetOfAMount)
{
	struct mount *m1 = mount(), *m2 = mount("/dev2");
	struct statfs sb;
	memset(&sb, 0xa5, sizeof(sb));
	ASSERT_EQ(VFS_STATFS(m1, &sb, td), 0);
	const struct {
		const char *what;
		uint64_t got, want;
	} fields[] = {
	    {"flags", sb.f_flags, 0},      {"bsize", sb.f_bsize, 512},
	    {"iosize", sb.f_iosize, 512},  {"blocks", sb.f_blocks, 2},
	    {"bfree", sb.f_bfree, 0},      {"bavail", (uint64_t)sb.f_bavail, 0},
	    {"files", sb.f_files, 0},      {"ffree", (uint64_t)sb.f_ffree, 0},
	};
	for (const auto &f : fields)
		EXPECT_EQ(f.got, f.want) << f.what;

	fsid_t id1 = m1->mnt_stat.f_fsid, id2 = m2->mnt_stat.f_fsid;
	EXPECT_TRUE(id1.val[0] != id2.val[0] || id1.val[1] != id2.val[1]);
	EXPECT_EQ(vfs_getvfs(&id1), m1);
	EXPECT_EQ(vfs_getvfs(&id2), m2);

	// The rule ioctl runs with the mount's lock held, as its vnode op does.
	if (!(sx_rules.lock_object.lo_flags & LO_INITIALIZED))
		sx_init(&sx_rules, "DEVFS ruleset lock");
	auto rioctl = [&](struct mount *mp, u_long cmd, devfs_rsnum *rsp) {
		sx_xlock(&dm(mp)->lock);
		int error = devfs_rules_ioctl(dm(mp), cmd, (caddr_t)rsp, td);
		sx_xunlock(&dm(mp)->lock);
		return error;
	};
	devfs_rsnum rs = 4242;
	ASSERT_EQ(rioctl(m2, DEVFSIO_RULESET_USE, &rs), 0);
	devfs_rsnum next = rs - 1;
	ASSERT_EQ(rioctl(m1, DEVFSIO_RULESET_GET_NEXT, &next), 0);
	EXPECT_EQ(next, rs);
	EXPECT_EQ(unmount(m2), 0);
	next = rs - 1;
	int error = rioctl(m1, DEVFSIO_RULESET_GET_NEXT, &next);
	EXPECT_TRUE(error == ENOENT || next != rs) << "ruleset " << rs << " kept by a gone mount";
	EXPECT_EQ(unmount(m1), 0);
}

TEST_F(Devfs, UpdateAndRootMountsAreRefused)
{
	for (int flag : {MF_UPDATE, MF_ROOT}) {
		struct mount *mp;
		ASSERT_EQ(vfs_mount_alloc(nullptr, &devfs_vfsconf, "/dev", td, &mp), 0);
		mp->mnt_flag |= flag;
		EXPECT_EQ(mp->mnt_op->vfs_mount(mp, td), EOPNOTSUPP);
		vfs_mount_destroy(mp, td);
	}
}

} // namespace
