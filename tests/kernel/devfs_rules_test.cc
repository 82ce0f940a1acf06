// devfs rules on the running kernel, through the rule ioctls on a mount's
// root directory: a stored rule applied hides the memory-disk control node
// from the listing, a unit attached afterwards is hidden as populate makes
// it once the ruleset is the mount's, and vfs.devfs.rule_depth is there.

#include "fs/devfs/devfs.h"
#include "geom/geom.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mdioctl.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);

namespace {

bool listed(struct vnode *dir, const char *name)
{
	static char buf[8192];
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, curthread};
	int eof = 0;
	if (VOP_READDIR(dir, &uio, curthread->td_ucred, &eof, nullptr, nullptr) != 0)
		return false;
	size_t used = sizeof(buf) - (size_t)uio.uio_resid;
	for (size_t p = 0; p < used;) {
		auto *dp = (struct dirent *)(buf + p);
		if (strlen(name) == dp->d_namlen && memcmp(dp->d_name, name, dp->d_namlen) == 0)
			return true;
		p += dp->d_reclen;
	}
	return false;
}

int rule_ioctl(struct vnode *dir, u_long cmd, void *arg)
{
	return VOP_IOCTL(dir, cmd, arg, FREAD, curthread->td_ucred, curthread);
}

struct devfs_rule hide_rule(devfs_rid id, const char *pattern)
{
	struct devfs_rule r;
	memset(&r, 0, sizeof(r));
	r.dr_magic = DEVFS_RULE_MAGIC;
	r.dr_id = id;
	r.dr_icond = DEVFS_RULE_COND_PATH;
	strlcpy(r.dr_pathptrn, pattern, sizeof(r.dr_pathptrn));
	r.dr_iacts = DEVFS_RULE_ACT_VISIBILITY;
	r.dr_bacts = DEVFS_RULE_HIDE;
	return r;
}

} // namespace

KTEST(devfs_rules_on_a_mount)
{
	struct thread *td = curthread;
	u_int depth = 0;
	size_t len = sizeof(depth);
	KT_CHECK_EQ(kernel_sysctlbyname(td, "vfs.devfs.rule_depth", &depth, &len, nullptr, 0,
					nullptr, 0), 0);
	KT_CHECK_EQ(depth, 1u);

	g_waitidle();  // the memory-disk class makes its control node from the event thread
	struct vfsconf *vfsp = vfs_byname("devfs");
	KT_REQUIRE(vfsp != nullptr);
	struct mount *mp;
	vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp);
	KT_REQUIRE(mp->mnt_op->vfs_mount(mp, td) == 0);
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_unbusy(mp, td);
	struct vnode *root;
	KT_REQUIRE(VFS_ROOT(mp, LK_EXCLUSIVE, &root, td) == 0);
	VOP_UNLOCK(root, 0, td);

	KT_CHECK(listed(root, "mdctl"));
	struct devfs_rule r = hide_rule(mkrid(40, 0), "mdctl");
	KT_CHECK_EQ(rule_ioctl(root, DEVFSIO_RULE_ADD, &r), 0);
	KT_CHECK(listed(root, "mdctl"));  // stored, not yet applied
	devfs_rsnum rs = 40;
	KT_CHECK_EQ(rule_ioctl(root, DEVFSIO_RULESET_APPLY, &rs), 0);
	KT_CHECK(!listed(root, "mdctl"));

	// The mount's ruleset hides a new unit as populate makes its entry.
	KT_CHECK_EQ(rule_ioctl(root, DEVFSIO_RULESET_USE, &rs), 0);
	r = hide_rule(mkrid(0, 0), "md[0-9]*");
	KT_CHECK_EQ(rule_ioctl(root, DEVFSIO_RULE_ADD, &r), 0);
	struct md_ioctl a;
	memset(&a, 0, sizeof(a));
	a.md_version = MDIOVERSION;
	a.md_type = MD_TYPE_MALLOC;
	a.md_mediasize = 4096;
	a.md_options = MD_AUTOUNIT;
	KT_REQUIRE(mdctlioctl(nullptr, MDCTL_ATTACH, (caddr_t)&a, FREAD | FWRITE, td) == 0);
	g_waitidle();
	char name[16];
	snprintf(name, sizeof(name), "md%u", a.md_unit);
	KT_CHECK(!listed(root, name));
	struct md_ioctl d;
	memset(&d, 0, sizeof(d));
	d.md_version = MDIOVERSION;
	d.md_unit = a.md_unit;
	KT_CHECK_EQ(mdctlioctl(nullptr, MDCTL_DETACH, (caddr_t)&d, FREAD | FWRITE, td), 0);
	g_waitidle();

	// Not a rule command (the descriptor layer makes it ENOTTY); the rules
	// go, and the ruleset with them at unmount.
	KT_CHECK_EQ(rule_ioctl(root, 0x20004499UL, &rs), -3);
	devfs_rid ids[] = {mkrid(40, 100), mkrid(40, 200)};
	for (devfs_rid id : ids)
		KT_CHECK_EQ(rule_ioctl(root, DEVFSIO_RULE_DELETE, &id), 0);
	vrele(root);
	KT_CHECK_EQ(dounmount(mp, 0, td), 0);
}
