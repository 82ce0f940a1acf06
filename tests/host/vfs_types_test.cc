// File-system types, the vnode hash and the permission check.

#include <gtest/gtest.h>

#include <string>

#include "fake_threads.h"
#include "fakes.h"
#include "vnode_fixture.h"

#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

struct VfsTypes : ::testing::Test {
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		while (mtx_owned(&Giant))
			mtx_unlock(&Giant);
	}
};

int inits;
struct Type {
	struct vfsops ops{};
	struct vfsconf vfc{};
	Type(const char *name, u_int version = VFS_VERSION)
	{
		ops.vfs_init = [](struct vfsconf *) {
			inits++;
			return 0;
		};
		vfc.vfc_version = version;
		strlcpy(vfc.vfc_name, name, sizeof(vfc.vfc_name));
		vfc.vfc_vfsops = &ops;
		vfc.vfc_typenum = -1;
	}
};

TEST_F(VfsTypes, RegistryNumbersAndFindsTypes)
{
	Type a("ufs"), b("memfs"), c("cdfs"), dup("memfs"), old("oldfs", VFS_VERSION + 1);
	int base = maxvfsconf;
	inits = 0;
	EXPECT_EQ(vfs_register(&a.vfc), 0);
	EXPECT_EQ(vfs_register(&b.vfc), 0);
	EXPECT_EQ(a.vfc.vfc_typenum, base);
	EXPECT_EQ(b.vfc.vfc_typenum, base + 1);
	EXPECT_EQ(inits, 2);
	EXPECT_EQ(vfs_register(&dup.vfc), EEXIST);
	fake::console.clear();
	EXPECT_EQ(vfs_register(&old.vfc), EINVAL);
	EXPECT_EQ(fake::console, "ERROR: filesystem oldfs, unsupported ABI version 19660121\n");
	EXPECT_EQ(vfs_byname("ffs"), &a.vfc);
	EXPECT_EQ(vfs_byname("memfs"), &b.vfc);
	EXPECT_EQ(vfs_byname("oldfs"), nullptr);
	// Empty slots answer with the defaults; mount stays empty.
	struct vnode *vp = nullptr;
	EXPECT_EQ(b.ops.vfs_root(nullptr, 0, &vp, nullptr), EOPNOTSUPP);
	EXPECT_EQ(b.ops.vfs_sync(nullptr, 0, nullptr), 0);
	EXPECT_EQ(b.ops.vfs_mount, nullptr);
	// A type with mounts stays; the highest number is reused once it goes.
	b.vfc.vfc_refcount = 1;
	EXPECT_EQ(vfs_unregister(&b.vfc), EBUSY);
	b.vfc.vfc_refcount = 0;
	EXPECT_EQ(vfs_unregister(&b.vfc), 0);
	EXPECT_EQ(vfs_byname("memfs"), nullptr);
	EXPECT_EQ(vfs_register(&c.vfc), 0);
	EXPECT_EQ(c.vfc.vfc_typenum, base + 1);
	EXPECT_EQ(vfs_unregister(&dup.vfc), EINVAL);
	EXPECT_EQ(vfs_unregister(&c.vfc), 0);
	EXPECT_EQ(vfs_unregister(&a.vfc), 0);
	EXPECT_EQ(maxvfsconf, base);
	EXPECT_EQ(vfs_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

// A vfs.<name> node takes the type's number; the blank attribute record
// is ready once any type registered; the default extattrctl unlocks.
TEST_F(VfsTypes, RegistrationNumbersItsNodeAndFillsTheDefaults)
{
	struct sysctl_ctx_list ctx;
	sysctl_ctx_init(&ctx);
	struct sysctl_oid *oid = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_vfs), OID_AUTO,
						 "nodefs", CTLFLAG_RW, nullptr, "");
	ASSERT_NE(oid, nullptr);
	Type t("nodefs");
	ASSERT_EQ(vfs_register(&t.vfc), 0);
	EXPECT_EQ(oid->oid_number, t.vfc.vfc_typenum);
	EXPECT_EQ(va_null.va_type, VNON);
	EXPECT_EQ(va_null.va_size, (int64_t)VA_UNSET);
	EXPECT_EQ(va_null.va_mode, (u_short)VA_UNSET);
	EXPECT_EQ(va_null.va_vaflags, 0);
	struct vnode *vp = test_vnode(VREG);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	EXPECT_EQ(t.ops.vfs_extattrctl(nullptr, 0, vp, 1, "x", curthread), EOPNOTSUPP);
	EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	EXPECT_EQ(t.ops.vfs_extattrctl(nullptr, 0, nullptr, 1, "x", curthread), EOPNOTSUPP);
	test_vnode_free(vp);
	EXPECT_EQ(vfs_unregister(&t.vfc), 0);
	sysctl_ctx_free(&ctx);
}

// The node hash of a small file system: the inode number is the hash.
struct vop_vector hashed_ops = {
	.vop_default = &default_vnodeops,
	.vop_inactive =
	    [](struct vop_inactive_args *a) {
		    vrecycle(a->a_vp, a->a_td);
		    return 0;
	    },
	.vop_reclaim =
	    [](struct vop_reclaim_args *a) {
		    vfs_hash_remove(a->a_vp);
		    return 0;
	    },
};

TEST_F(VfsTypes, HashInsertionRaceKeepsTheFirstVnode)
{
	vfs_core_once();
	struct mount mp{};
	mtx_init(&mp.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	TAILQ_INIT(&mp.mnt_nvnodelist);
	mp.mnt_hashseed = 0x9e3779b9;
	struct thread *td = curthread;
	struct vnode *found = &*reinterpret_cast<struct vnode *>(8);
	EXPECT_EQ(vfs_hash_get(&mp, 42, LK_EXCLUSIVE, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, nullptr);

	struct vnode *first = test_vnode(VREG, &hashed_ops, &mp);
	EXPECT_EQ(vfs_hash_insert(first, 42, LK_EXCLUSIVE, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, nullptr);
	VOP_UNLOCK(first, 0, td);
	// The loser gets the winner back, referenced and locked; its own
	// vnode is reclaimed without ever being found.
	u_long nv = numvnodes;
	struct vnode *second = test_vnode(VREG, &hashed_ops, &mp);
	EXPECT_EQ(vfs_hash_insert(second, 42, LK_EXCLUSIVE, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, first);
	EXPECT_EQ(first->v_usecount, 2);
	EXPECT_EQ(VOP_ISLOCKED(first, td), LK_EXCLUSIVE);
	EXPECT_EQ(numvnodes, nv);  // second is gone
	EXPECT_EQ(mp.mnt_nvnodelistsize, 1);
	vput(first);
	// Another mount or hash value finds nothing; a reject by the compare
	// callback neither.
	struct mount other{};
	EXPECT_EQ(vfs_hash_get(&other, 42, LK_EXCLUSIVE, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, nullptr);
	auto reject = [](struct vnode *, void *) { return 1; };
	EXPECT_EQ(vfs_hash_get(&mp, 42, LK_EXCLUSIVE, td, &found, reject, nullptr), 0);
	EXPECT_EQ(found, nullptr);
	vfs_hash_rehash(first, 43);
	EXPECT_EQ(vfs_hash_get(&mp, 43, 0, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, first);
	EXPECT_EQ(VOP_ISLOCKED(first, td), 0);
	vrele(found);
	vrele(first);  // the creator's use: inactive recycles it
	EXPECT_EQ(vfs_hash_get(&mp, 43, 0, td, &found, nullptr, nullptr), 0);
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(mp.mnt_nvnodelistsize, 0);
	mtx_destroy(&mp.mnt_mtx);
}

TEST_F(VfsTypes, VaccessGrantsByOneClass)
{
	struct ucred cr{};
	cr.cr_ref = 1;
	cr.cr_ngroups = 1;
	cr.cr_groups[0] = 20;
	struct Case {
		uid_t uid;
		gid_t file_gid;
		int mode, want, rc, privused;
	} cases[] = {
		{100, 5, 0400, VREAD, 0, 0},
		{100, 5, 0077, VREAD, EACCES, 0},       // the owner is not judged as group
		{100, 5, 0200, VWRITE | VAPPEND, 0, 0},
		{100, 5, 0, VADMIN, 0, 0},              // the owner administers
		{200, 5, 0777, VADMIN, EPERM, 0},
		{200, 5, 0775, VWRITE, EACCES, 0},      // other bits without write
		{200, 20, 0070, VREAD | VEXEC | VWRITE, 0, 0},
		{200, 20, 0707, VREAD, EACCES, 0},      // group, not other
		{200, 5, 0001, VEXEC, 0, 0},
		{0, 5, 0, VREAD | VWRITE | VADMIN, 0, 1}, // the super-user
	};
	for (const Case &c : cases) {
		cr.cr_uid = c.uid;
		cr.cr_ruid = c.uid;
		int used = -1;
		EXPECT_EQ(vaccess(VREG, c.mode, 100, c.file_gid, c.want, &cr, &used), c.rc)
		    << c.uid << " " << std::oct << c.mode;
		EXPECT_EQ(used, c.privused);
	}
	EXPECT_EQ(vaccess(VDIR, 0, 100, 5, VEXEC, &cr, nullptr), 0);
}

TEST_F(VfsTypes, DeviceCountsOfVnodesWithoutDevices)
{
	struct vnode vn{};
	vn.v_type = VCHR;
	EXPECT_EQ(vcount(&vn), 0);  // no device: no users, no crash
	int err = 0;
	EXPECT_EQ(vn_isdisk(&vn, &err), 0);
	EXPECT_EQ(err, ENXIO);
	vn.v_type = VREG;
	EXPECT_EQ(vn_isdisk(&vn, &err), 0);
	EXPECT_EQ(err, ENOTBLK);
}

} // namespace
