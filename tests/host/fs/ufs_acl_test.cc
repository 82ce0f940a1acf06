// UFS ACLs on a writable makefs volume: the inode mode stays the
// authority for the base entries in both directions and across a
// remount, the type and delete rules, the refusals (flags, read-only,
// not the owner, no ACL option) and stored attributes that are no ACL.

#include "fakes.h"
#include "fs_image_fixture.h"

#include <cstring>
#include <initializer_list>

#include "sys/acl.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

using namespace fsimg;

namespace {

constexpr int ACLS_OPTION = 0x08000000;   // the mount's ACL flag
constexpr uid_t U = ACL_UNDEFINED_ID;

struct Row { acl_tag_t tag; uid_t id; acl_perm_t perm; };

struct acl make(std::initializer_list<Row> rows)
{
	struct acl a;
	memset(&a, 0, sizeof(a));
	for (const Row &r : rows)
		a.acl_entry[a.acl_count++] = {r.tag, r.id, r.perm, 0};
	return a;
}

int perm_of(const struct acl &a, acl_tag_t tag, uid_t id = U)
{
	for (int i = 0; i < a.acl_count; i++)
		if (a.acl_entry[i].ae_tag == tag && (id == U || a.acl_entry[i].ae_id == id))
			return a.acl_entry[i].ae_perm;
	return -1;
}

struct UfsAclFixture : FsImageFixture {
	struct vnode *node(const std::string &path)
	{
		struct vnode *vp;
		return lookup("/mnt" + path, &vp) == 0 ? vp : nullptr;
	}
	bool mount_rw(bool acls = true)
	{
		if (!load("ufs2.img"))
			return false;
		EXPECT_EQ(mount("ufs", {}, 0), 0) << console;
		if (acls && mp != nullptr)
			mp->mnt_flag |= ACLS_OPTION;
		return mp != nullptr;
	}
	int get(struct vnode *vp, int type, struct acl *a, struct ucred *cred = nullptr)
	{
		memset(a, 0x5a, sizeof(*a));
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_GETACL(vp, type, a, cred ? cred : td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int set(struct vnode *vp, int type, struct acl *a, struct ucred *cred = nullptr)
	{
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETACL(vp, type, a, cred ? cred : td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int check(struct vnode *vp, int type, struct acl *a)
	{
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_ACLCHECK(vp, type, a, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int chmod(struct vnode *vp, mode_t mode)
	{
		struct vattr va;
		vattr_null(&va);
		va.va_mode = mode;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	// A system-namespace attribute written as it is, bypassing the ACL code.
	int put_attr(struct vnode *vp, const char *name, const void *data, size_t n)
	{
		struct iovec iov = {const_cast<void *>(data), n};
		struct uio uio = {&iov, 1, 0, (int)n, UIO_SYSSPACE, UIO_WRITE, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETEXTATTR(vp, 2, name, &uio, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int mode_of(struct vnode *vp) { return VTOI(vp)->i_file_mode & 07777; }
};

TEST_F(UfsAclFixture, ModeIsTheAuthorityBothWays)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/README");
	ASSERT_NE(vp, nullptr);
	ASSERT_EQ(chmod(vp, 0754), 0);
	struct acl a;
	// Never had an ACL: the three base entries of the mode.
	ASSERT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(a.acl_count, 3);
	EXPECT_EQ(perm_of(a, ACL_USER_OBJ), 7);
	EXPECT_EQ(perm_of(a, ACL_GROUP_OBJ), 5);
	EXPECT_EQ(perm_of(a, ACL_OTHER), 4);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(a.acl_entry[i].ae_id, U) << i;
	EXPECT_EQ(a.acl_entry[3].ae_tag, 0u);   // the rest zeroed
	EXPECT_EQ(a.acl_entry[31].ae_perm, 0);

	// Setting one sets the permission bits: group bits from the mask.
	struct acl s = make({{ACL_USER_OBJ, U, 6}, {ACL_USER, 1001, 7}, {ACL_GROUP_OBJ, U, 4},
			     {ACL_MASK, U, 2}, {ACL_OTHER, U, 1}});
	VTOI(vp)->i_state &= ~INODE_CHANGED;
	ASSERT_EQ(set(vp, ACL_TYPE_ACCESS, &s), 0);
	EXPECT_EQ(mode_of(vp), 0621);
	EXPECT_NE(VTOI(vp)->i_state & INODE_CHANGED, 0) << "the inode is not marked changed";
	ASSERT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(a.acl_count, 5);
	EXPECT_EQ(perm_of(a, ACL_USER, 1001), 7);
	EXPECT_EQ(perm_of(a, ACL_GROUP_OBJ), 4);   // behind the mask, as stored
	EXPECT_EQ(perm_of(a, ACL_MASK), 2);

	// A chmod changes what the next read shows for owner, mask and other;
	// a set-id bit stays in the mode when an ACL is set.
	ASSERT_EQ(chmod(vp, 04750), 0);
	ASSERT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(perm_of(a, ACL_USER_OBJ), 7);
	EXPECT_EQ(perm_of(a, ACL_MASK), 5);
	EXPECT_EQ(perm_of(a, ACL_GROUP_OBJ), 4);
	EXPECT_EQ(perm_of(a, ACL_OTHER), 0);
	EXPECT_EQ(perm_of(a, ACL_USER, 1001), 7);
	s = make({{ACL_USER_OBJ, U, 4}, {ACL_GROUP_OBJ, U, 4}, {ACL_OTHER, U, 4}});
	ASSERT_EQ(set(vp, ACL_TYPE_ACCESS, &s), 0);
	EXPECT_EQ(mode_of(vp), 04444);
	// Every permission bit comes from the list, none stays from the mode.
	ASSERT_EQ(chmod(vp, 0777), 0);
	s = make({{ACL_USER_OBJ, U, 0}, {ACL_GROUP_OBJ, U, 0}, {ACL_OTHER, U, 0}});
	ASSERT_EQ(set(vp, ACL_TYPE_ACCESS, &s), 0);
	EXPECT_EQ(mode_of(vp), 0);
	ASSERT_EQ(chmod(vp, 04444), 0);
	// Without a mask the mode's group bits go to the owning-group entry.
	ASSERT_EQ(chmod(vp, 0640), 0);
	ASSERT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(perm_of(a, ACL_GROUP_OBJ), 4);
	EXPECT_EQ(perm_of(a, ACL_OTHER), 0);
	EXPECT_EQ(perm_of(a, ACL_USER_OBJ), 6);

	// Both survive a remount: the attribute and the mode are on disk.
	s = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP, 30, 6}, {ACL_GROUP_OBJ, U, 1},
		  {ACL_MASK, U, 6}, {ACL_OTHER, U, 5}});
	ASSERT_EQ(set(vp, ACL_TYPE_ACCESS, &s), 0);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
	mp->mnt_flag |= ACLS_OPTION;
	vp = node("/README");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(mode_of(vp), 0765);
	ASSERT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(a.acl_count, 5);
	EXPECT_EQ(perm_of(a, ACL_GROUP, 30), 6);
	EXPECT_EQ(perm_of(a, ACL_GROUP_OBJ), 1);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(UfsAclFixture, TypesAndDeletes)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *file = node("/README"), *dir = node("/dir");
	ASSERT_NE(file, nullptr);
	ASSERT_NE(dir, nullptr);
	struct acl base = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 0}});
	struct acl bad = make({{ACL_USER_OBJ, U, 7}, {ACL_OTHER, U, 0}});
	struct acl a;
	struct { const char *what; int got; int want; } rows[] = {
	    {"get default of a file", get(file, ACL_TYPE_DEFAULT, &a), EINVAL},
	    {"get type 7", get(file, 7, &a), EINVAL},
	    {"check access on a file", check(file, ACL_TYPE_ACCESS, &base), 0},
	    {"check access on a directory", check(dir, ACL_TYPE_ACCESS, &base), 0},
	    {"check default on a file", check(file, ACL_TYPE_DEFAULT, &base), EINVAL},
	    {"check default on a directory", check(dir, ACL_TYPE_DEFAULT, &base), 0},
	    {"check type 5", check(dir, 5, &base), EINVAL},
	    {"check a list without its group", check(file, ACL_TYPE_ACCESS, &bad), EINVAL},
	    {"set a list without its group", set(file, ACL_TYPE_ACCESS, &bad), EINVAL},
	    {"set default on a file", set(file, ACL_TYPE_DEFAULT, &base), EINVAL},
	    {"set type 5", set(dir, 5, &base), EINVAL},
	    {"delete the access type", set(file, ACL_TYPE_ACCESS, nullptr), EINVAL},
	    {"delete default of a file", set(file, ACL_TYPE_DEFAULT, nullptr), ENOTDIR},
	    {"delete type 5", set(dir, 5, nullptr), EINVAL},
	    {"delete a default never set", set(dir, ACL_TYPE_DEFAULT, nullptr), 0},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
	// No default yet: an empty list.
	ASSERT_EQ(get(dir, ACL_TYPE_DEFAULT, &a), 0);
	EXPECT_EQ(a.acl_count, 0);
	EXPECT_EQ(a.acl_entry[0].ae_tag, 0u);
	// A default is handed back as stored: the directory's mode does not
	// enter it, and setting it leaves the mode alone.
	int mode = mode_of(dir);
	struct acl d = make({{ACL_USER_OBJ, U, 1}, {ACL_USER, 1001, 6}, {ACL_GROUP_OBJ, U, 2},
			     {ACL_MASK, U, 3}, {ACL_OTHER, U, 4}});
	ASSERT_EQ(set(dir, ACL_TYPE_DEFAULT, &d), 0);
	EXPECT_EQ(mode_of(dir), mode);
	ASSERT_EQ(get(dir, ACL_TYPE_DEFAULT, &a), 0);
	EXPECT_EQ(a.acl_count, 5);
	EXPECT_EQ(perm_of(a, ACL_USER_OBJ), 1);
	EXPECT_EQ(perm_of(a, ACL_MASK), 3);
	EXPECT_EQ(perm_of(a, ACL_OTHER), 4);
	// The access list of the directory is its own, from its mode.
	ASSERT_EQ(get(dir, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(a.acl_count, 3);
	EXPECT_EQ(perm_of(a, ACL_USER_OBJ), (mode >> 6) & 7);
	// Deleting it removes it; deleting again still succeeds.
	EXPECT_EQ(set(dir, ACL_TYPE_DEFAULT, nullptr), 0);
	ASSERT_EQ(get(dir, ACL_TYPE_DEFAULT, &a), 0);
	EXPECT_EQ(a.acl_count, 0);
	EXPECT_EQ(set(dir, ACL_TYPE_DEFAULT, nullptr), 0);
	vrele(file);
	vrele(dir);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(UfsAclFixture, Refusals)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/two_k"), *dir = node("/dir");
	ASSERT_NE(vp, nullptr);
	ASSERT_NE(dir, nullptr);
	struct acl base = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 0}});
	struct ufs_inode *ip = VTOI(vp), *dp = VTOI(dir);
	int mode = mode_of(vp);
	for (uint32_t flags : {FILE_USER_IMMUTABLE, FILE_USER_APPEND, FILE_SYS_IMMUTABLE,
			       FILE_SYS_APPEND}) {
		ip->i_user_flags = flags;
		EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base), EPERM) << std::hex << flags;
		dp->i_user_flags = flags;
		EXPECT_EQ(set(dir, ACL_TYPE_DEFAULT, nullptr), EPERM) << std::hex << flags;
	}
	// Flags that restrict nothing here leave the set alone: no-dump,
	// opaque, and the no-unlink pair.
	for (uint32_t flags : {0x1u, (uint32_t)FILE_USER_OPAQUE, 0x10u, 0x100000u}) {
		ip->i_user_flags = flags;
		EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base), 0) << std::hex << flags;
	}
	ip->i_user_flags = dp->i_user_flags = 0;
	ASSERT_EQ(chmod(vp, mode), 0);
	EXPECT_EQ(mode_of(vp), mode);
	// The trusted-only flag refuses a thread that runs no trusted program
	// once the securelevel is raised.
	int saved = securelevel;
	ip->i_user_flags = FILE_TRUSTED_ONLY;
	securelevel = 1;
	EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base), EPERM);
	securelevel = saved;
	ip->i_user_flags = 0;
	// Only the owner (or privilege) administers.
	struct ucred *other = crdup(td->td_ucred);
	other->cr_uid = other->cr_ruid = other->cr_svuid = ip->i_owner_uid + 1;
	EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base, other), EPERM);
	EXPECT_EQ(set(dir, ACL_TYPE_DEFAULT, nullptr, other), EPERM);
	struct acl a;
	EXPECT_EQ(get(vp, ACL_TYPE_ACCESS, &a, other), 0);   // reading is anybody's
	crfree(other);
	EXPECT_EQ(mode_of(vp), mode);
	vrele(vp);
	vrele(dir);
	EXPECT_EQ(unmount(), 0);

	// Read-only: the check still answers, a set does not.
	ASSERT_EQ(mount("ufs", {}, MF_RDONLY), 0) << console;
	mp->mnt_flag |= ACLS_OPTION;
	vp = node("/two_k");
	dir = node("/dir");
	ASSERT_NE(vp, nullptr);
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(check(vp, ACL_TYPE_ACCESS, &base), 0);
	EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base), EROFS);
	EXPECT_EQ(set(dir, ACL_TYPE_DEFAULT, nullptr), EROFS);
	EXPECT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	vrele(vp);
	vrele(dir);
	EXPECT_EQ(unmount(), 0);

	// Without the option none of the three is there, read-only or not.
	for (int flags : {0, MF_RDONLY}) {
		ASSERT_EQ(mount("ufs", {}, flags), 0) << console;
		vp = node("/two_k");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(get(vp, ACL_TYPE_ACCESS, &a), EOPNOTSUPP) << flags;
		EXPECT_EQ(set(vp, ACL_TYPE_ACCESS, &base), EOPNOTSUPP) << flags;
		EXPECT_EQ(check(vp, ACL_TYPE_ACCESS, &base), EOPNOTSUPP) << flags;
		EXPECT_EQ(mode_of(vp), mode);
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
}

// Stored attributes that are no ACL are reported and refused, never used
// (a record the mode helpers would panic on included).
TEST_F(UfsAclFixture, StoredAttributesThatAreNoAcl)
{
	if (!mount_rw())
		GTEST_SKIP() << "no makefs images";
	struct vnode *vp = node("/README"), *dir = node("/dir");
	ASSERT_NE(vp, nullptr);
	ASSERT_NE(dir, nullptr);
	struct acl no_group = make({{ACL_USER_OBJ, U, 7}, {ACL_OTHER, U, 0}});
	struct acl bad_tag = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {0x40, U, 0},
				   {ACL_OTHER, U, 0}});
	struct acl too_many = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 0}});
	too_many.acl_count = 40;
	struct acl good = make({{ACL_USER_OBJ, U, 7}, {ACL_GROUP_OBJ, U, 5}, {ACL_OTHER, U, 0}});
	std::vector<unsigned char> short_one(200, 0);
	memcpy(short_one.data(), &good, short_one.size());
	struct { const char *what; const void *data; size_t n; const char *message; } rows[] = {
	    {"200 bytes", short_one.data(), short_one.size(),
	     "ufs_getacl(): Loaded invalid ACL (200 bytes)\n"},
	    {"no owning group", &no_group, sizeof(no_group), "ufs_getacl(): Loaded invalid ACL"},
	    {"unknown tag", &bad_tag, sizeof(bad_tag), "ufs_getacl(): Loaded invalid ACL"},
	    {"40 entries", &too_many, sizeof(too_many), "ufs_getacl(): Loaded invalid ACL"},
	};
	struct acl a;
	for (auto &r : rows) {
		fake::console.clear();
		ASSERT_EQ(put_attr(vp, POSIX1E_ACL_ACCESS_EXTATTR_NAME, r.data, r.n), 0) << r.what;
		EXPECT_EQ(get(vp, ACL_TYPE_ACCESS, &a), EPERM) << r.what;
		EXPECT_NE(fake::console.find(r.message), std::string::npos) << r.what << ": " << fake::console;
		fake::console.clear();
		ASSERT_EQ(put_attr(dir, POSIX1E_ACL_DEFAULT_EXTATTR_NAME, r.data, r.n), 0) << r.what;
		EXPECT_EQ(get(dir, ACL_TYPE_DEFAULT, &a), EPERM) << r.what;
		EXPECT_NE(fake::console.find(r.message), std::string::npos) << r.what << ": " << fake::console;
	}
	// A stored empty default is an empty default, handed back as it is.
	struct acl empty = make({});
	ASSERT_EQ(put_attr(dir, POSIX1E_ACL_DEFAULT_EXTATTR_NAME, &empty, sizeof(empty)), 0);
	EXPECT_EQ(get(dir, ACL_TYPE_DEFAULT, &a), 0);
	EXPECT_EQ(a.acl_count, 0);
	// A whole, sound record reads again.
	ASSERT_EQ(put_attr(vp, POSIX1E_ACL_ACCESS_EXTATTR_NAME, &good, sizeof(good)), 0);
	EXPECT_EQ(get(vp, ACL_TYPE_ACCESS, &a), 0);
	EXPECT_EQ(a.acl_count, 3);
	vrele(vp);
	vrele(dir);
	EXPECT_EQ(unmount(), 0);
}

} // namespace
