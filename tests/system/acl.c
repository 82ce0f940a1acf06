// POSIX.1e ACLs from user space on the UFS2 scratch volume with the ACL
// flag in its superblock: a file without an ACL reads as three entries
// from its mode, setacl and chmod keep each other in step, named entries
// are enforced against other users (the group best-match refusal too),
// default ACLs are inherited by create and mkdir, and the validity check
// refuses malformed lists. Without the flag the calls answer EOPNOTSUPP.

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define SBF_ACLS 0x10
int setgroups(int n, const gid_t *groups);

static struct acl mk(const uint32_t (*rows)[3], int n)
{
	struct acl a;
	memset(&a, 0, sizeof a);
	a.acl_cnt = n;
	for (int i = 0; i < n; i++) {
		a.acl_entry[i].ae_tag = rows[i][0];
		a.acl_entry[i].ae_id = rows[i][1];
		a.acl_entry[i].ae_perm = (uint16_t)rows[i][2];
	}
	return a;
}

static const struct acl_entry *find(const struct acl *a, uint32_t tag, uint32_t id)
{
	for (int i = 0; i < a->acl_cnt; i++)
		if (a->acl_entry[i].ae_tag == tag && (id == ACL_UNDEFINED_ID || a->acl_entry[i].ae_id == id))
			return &a->acl_entry[i];
	return NULL;
}

static int perm_of(const struct acl *a, uint32_t tag, uint32_t id)
{
	const struct acl_entry *e = find(a, tag, id);
	return e != NULL ? e->ae_perm : -1;
}

static void acl_enter(void)
{
	T_REQUIRE(scratch_sb_flag(SCRATCH_UFS2, SBF_ACLS, 1) == 0);
	scratch_enter(SCRATCH_UFS2);
}

static void acl_leave(void)
{
	scratch_leave();
	CHECK_OK(scratch_sb_flag(SCRATCH_UFS2, SBF_ACLS, 0));
}

static int mode_of(const char *path)
{
	struct stat sb;
	if (stat(path, &sb) != 0)
		return -1;
	return sb.st_mode & 07777;
}

static void case_mode_is_the_acl(void)
{
	acl_enter();
	int fd = open("plain", O_CREAT | O_TRUNC | O_RDWR, 0640);
	T_REQUIRE(fd >= 0);
	struct acl a;
	memset(&a, 0x5a, sizeof a);
	CHECK_OK(__acl_get_fd(fd, ACL_TYPE_ACCESS, &a));
	CHECK_EQ(a.acl_cnt, 3);
	CHECK_EQ(perm_of(&a, ACL_USER_OBJ, ACL_UNDEFINED_ID), ACL_READ | ACL_WRITE);
	CHECK_EQ(perm_of(&a, ACL_GROUP_OBJ, ACL_UNDEFINED_ID), ACL_READ);
	CHECK_EQ(perm_of(&a, ACL_OTHER, ACL_UNDEFINED_ID), 0);
	CHECK_EQ(a.acl_entry[0].ae_id, ACL_UNDEFINED_ID);
	CHECK_EQ(a.acl_entry[3].ae_tag, 0u);   // the rest is zero
	// A named user with a mask: the mask becomes the group bits.
	static const uint32_t rows[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER, 1001, 6},
					   {ACL_GROUP_OBJ, 0, 4}, {ACL_MASK, 0, 6},
					   {ACL_OTHER, 0, 1}};
	struct acl s = mk(rows, 5);
	CHECK_OK(__acl_set_file("plain", ACL_TYPE_ACCESS, &s));
	CHECK_EQ(mode_of("plain"), 0761);
	CHECK_OK(fchmod(fd, 0604));
	CHECK_OK(__acl_get_file("plain", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(a.acl_cnt, 5);
	CHECK_EQ(perm_of(&a, ACL_USER_OBJ, ACL_UNDEFINED_ID), 6);
	CHECK_EQ(perm_of(&a, ACL_MASK, ACL_UNDEFINED_ID), 0);
	CHECK_EQ(perm_of(&a, ACL_GROUP_OBJ, ACL_UNDEFINED_ID), 4);   // kept behind the mask
	CHECK_EQ(perm_of(&a, ACL_USER, 1001), 6);
	CHECK_EQ(perm_of(&a, ACL_OTHER, ACL_UNDEFINED_ID), 4);
	// A directory without a default ACL has an empty one; deleting it is fine.
	CHECK_OK(mkdir("nodflt", 0755));
	CHECK_OK(__acl_get_file("nodflt", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 0);
	CHECK_OK(__acl_delete_file("nodflt", ACL_TYPE_DEFAULT));
	CHECK_ERR(__acl_get_file("plain", ACL_TYPE_DEFAULT, &a), EINVAL);
	CHECK_ERR(__acl_delete_file("plain", ACL_TYPE_DEFAULT), ENOTDIR);
	CHECK_ERR(__acl_delete_file("plain", ACL_TYPE_ACCESS), EINVAL);
	CHECK_ERR(__acl_get_file("plain", 7, &a), EINVAL);
	close(fd);
	// Kept across a remount.
	scratch_leave();
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(__acl_get_link("plain", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(perm_of(&a, ACL_USER, 1001), 6);
	CHECK_OK(unlink("plain"));
	CHECK_OK(rmdir("nodflt"));
	acl_leave();
}

static int try_open(const char *path, int flags)
{
	int fd = open(path, flags);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

static int as_user(uid_t uid, const gid_t *groups, int ngroups, const char *path, int flags)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ngroups > 0 && setgroups(ngroups, groups) != 0)
			_exit(98);
		if (setuid(uid) != 0)
			_exit(99);
		_exit(try_open(path, flags));
	}
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static void case_enforced(void)
{
	acl_enter();
	int fd = open("guarded", O_CREAT | O_TRUNC | O_RDWR, 0600);
	T_REQUIRE(fd >= 0);
	close(fd);
	static const uint32_t rows[][3] = {{ACL_USER_OBJ, 0, 6}, {ACL_USER, 1001, 4},
					   {ACL_GROUP_OBJ, 0, 0}, {ACL_GROUP, 20, 4},
					   {ACL_GROUP, 30, 2}, {ACL_MASK, 0, 6},
					   {ACL_OTHER, 0, 6}};
	struct acl s = mk(rows, 7);
	CHECK_OK(__acl_set_file("guarded", ACL_TYPE_ACCESS, &s));
	const gid_t g1001[] = {1001}, both[] = {40, 20, 30}, g20[] = {40, 20};
	const char *p = "/ufs/guarded";
	struct { uid_t uid; const gid_t *g; int ng; int flags; int want; } rows2[] = {
	    {1001, g1001, 1, O_RDONLY, 0},        // the named user reads
	    {1001, g1001, 1, O_WRONLY, EACCES},   // ... and never falls back to other
	    {1001, both, 3, O_WRONLY, EACCES},    // not even through its groups
	    {1002, g20, 2, O_RDONLY, 0},          // a group entry grants read
	    {1002, g20, 2, O_WRONLY, EACCES},     // ... and decides: other is not asked
	    {1002, both, 3, O_WRONLY, 0},         // group 30 grants write
	    {1002, both, 3, O_RDWR, EACCES},      // no single entry grants both
	    {1003, g1001, 1, O_RDWR, 0},          // no entry matches: other
	};
	for (unsigned i = 0; i < sizeof rows2 / sizeof rows2[0]; i++)
		CHECKF(as_user(rows2[i].uid, rows2[i].g, rows2[i].ng, p, rows2[i].flags) ==
			       rows2[i].want,
		       "row %u", i);
	CHECK_OK(unlink("guarded"));
	acl_leave();
}

static void case_inherited(void)
{
	acl_enter();
	CHECK_OK(mkdir("parent", 0777));
	static const uint32_t rows[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER, 1001, 6},
					   {ACL_GROUP_OBJ, 0, 5}, {ACL_MASK, 0, 7},
					   {ACL_OTHER, 0, 0}};
	struct acl d = mk(rows, 5), a;
	CHECK_ERR(__acl_set_file("parent", 9, &d), EINVAL);
	CHECK_OK(__acl_set_file("parent", ACL_TYPE_DEFAULT, &d));
	CHECK_OK(__acl_get_file("parent", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 5);
	// A new file takes its mode from the request and the default ACL.
	umask(0);
	int fd = open("parent/child", O_CREAT | O_RDWR, 04666);
	T_REQUIRE(fd >= 0);
	close(fd);
	CHECK_EQ(mode_of("parent/child"), 04660);   // set-id bits kept, the rest masked
	CHECK_OK(__acl_get_file("parent/child", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(a.acl_cnt, 5);
	CHECK_EQ(perm_of(&a, ACL_USER, 1001), 6);
	CHECK_EQ(perm_of(&a, ACL_MASK, ACL_UNDEFINED_ID), 6);
	CHECK_ERR(__acl_get_file("parent/child", ACL_TYPE_DEFAULT, &a), EINVAL);
	// A new directory takes both, and hands the default on.
	CHECK_OK(mkdir("parent/sub", 0750));
	CHECK_EQ(mode_of("parent/sub"), 0750);
	CHECK_OK(__acl_get_file("parent/sub", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 5);
	CHECK_EQ(perm_of(&a, ACL_USER, 1001), 6);
	CHECK_OK(__acl_get_file("parent/sub", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(perm_of(&a, ACL_MASK, ACL_UNDEFINED_ID), 5);
	const gid_t g1001[] = {1001}, g1002[] = {1002};
	CHECK_EQ(as_user(1001, g1001, 1, "/ufs/parent/child", O_RDWR), 0);
	CHECK_EQ(as_user(1002, g1002, 1, "/ufs/parent/child", O_RDONLY), EACCES);
	// Without a default ACL nothing is inherited.
	CHECK_OK(__acl_delete_file("parent", ACL_TYPE_DEFAULT));
	fd = open("parent/plain", O_CREAT | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	close(fd);
	CHECK_OK(__acl_get_file("parent/plain", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(a.acl_cnt, 3);
	CHECK_EQ(mode_of("parent/plain"), 0644);
	CHECK_OK(unlink("parent/plain"));
	CHECK_OK(unlink("parent/child"));
	CHECK_OK(rmdir("parent/sub"));
	CHECK_OK(rmdir("parent"));
	acl_leave();
}

static void case_check_rows(void)
{
	acl_enter();
	int fd = open("rows", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	static const uint32_t base[][3] = {{ACL_USER_OBJ, 5, 7}, {ACL_GROUP_OBJ, 6, 5},
					   {ACL_OTHER, 0, 4}};
	static const uint32_t named_nomask[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER, 9, 7},
						   {ACL_GROUP_OBJ, 0, 5}, {ACL_OTHER, 0, 4}};
	static const uint32_t named_mask[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER, 9, 7},
						 {ACL_GROUP_OBJ, 0, 5}, {ACL_MASK, 3, 7},
						 {ACL_OTHER, 0, 4}};
	static const uint32_t bad_perm[][3] = {{ACL_USER_OBJ, 0, 8}, {ACL_GROUP_OBJ, 0, 5},
					       {ACL_OTHER, 0, 4}};
	static const uint32_t undef_user[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER, ACL_UNDEFINED_ID, 7},
						 {ACL_GROUP_OBJ, 0, 5}, {ACL_MASK, 0, 7},
						 {ACL_OTHER, 0, 4}};
	static const uint32_t two_owners[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_USER_OBJ, 0, 7},
						 {ACL_GROUP_OBJ, 0, 5}, {ACL_OTHER, 0, 4}};
	static const uint32_t no_other[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_GROUP_OBJ, 0, 5}};
	static const uint32_t bad_tag[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_GROUP_OBJ, 0, 5},
					      {ACL_OTHER, 0, 4}, {0x40, 0, 0}};
	struct { const uint32_t (*rows)[3]; int n; int want; } t[] = {
	    {base, 3, 0}, {named_nomask, 4, EINVAL}, {named_mask, 5, 0}, {bad_perm, 3, EINVAL},
	    {undef_user, 5, EINVAL}, {two_owners, 4, EINVAL}, {no_other, 2, EINVAL},
	    {bad_tag, 4, EINVAL}, {base, 0, EINVAL}, {base, 33, EINVAL},
	};
	for (unsigned i = 0; i < sizeof t / sizeof t[0]; i++) {
		struct acl a = mk(t[i].rows, t[i].n > 5 ? 3 : t[i].n);
		a.acl_cnt = t[i].n;
		int r = __acl_aclcheck_fd(fd, ACL_TYPE_ACCESS, &a);
		CHECKF((t[i].want == 0 && r == 0) || (r == -1 && errno == t[i].want), "row %u", i);
		r = __acl_set_fd(fd, ACL_TYPE_ACCESS, &a);
		CHECKF((t[i].want == 0 && r == 0) || (r == -1 && errno == t[i].want), "set row %u", i);
	}
	// A default ACL only on directories.
	struct acl a = mk(base, 3);
	CHECK_ERR(__acl_aclcheck_file("rows", ACL_TYPE_DEFAULT, &a), EINVAL);
	CHECK_OK(__acl_aclcheck_file(".", ACL_TYPE_DEFAULT, &a));
	CHECK_ERR(__acl_aclcheck_link("rows", 5, &a), EINVAL);
	CHECK_ERR(__acl_set_fd(fd, ACL_TYPE_ACCESS, (struct acl *)8), EFAULT);
	close(fd);
	// Only the owner (or root) may set an ACL.
	static const uint32_t open_rows[][3] = {{ACL_USER_OBJ, 0, 6}, {ACL_GROUP_OBJ, 0, 6},
						{ACL_OTHER, 0, 6}};
	a = mk(open_rows, 3);
	CHECK_OK(__acl_set_file("rows", ACL_TYPE_ACCESS, &a));
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1001);
		struct acl b = mk(open_rows, 3);
		_exit(__acl_set_file("/ufs/rows", ACL_TYPE_ACCESS, &b) == -1 && errno == EPERM ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
	CHECK_OK(unlink("rows"));
	acl_leave();
}

// The file forms act on what a final symbolic link names, the link forms
// on the link itself; the descriptor forms on the open node.
static void case_links(void)
{
	acl_enter();
	int fd = open("target", O_CREAT | O_TRUNC | O_RDWR, 0640);
	T_REQUIRE(fd >= 0);
	close(fd);
	CHECK_OK(mkdir("tdir", 0750));
	// A link's own mode is 0777 less the creation mask (stat shows 0777).
	mode_t old_mask = umask(022);
	CHECK_OK(symlink("target", "flink"));
	CHECK_OK(symlink("tdir", "dlink"));
	umask(old_mask);
	struct acl a;
	CHECK_OK(__acl_get_file("flink", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(perm_of(&a, ACL_USER_OBJ, ACL_UNDEFINED_ID), 6);
	CHECK_EQ(perm_of(&a, ACL_GROUP_OBJ, ACL_UNDEFINED_ID), 4);
	CHECK_EQ(perm_of(&a, ACL_OTHER, ACL_UNDEFINED_ID), 0);
	CHECK_OK(__acl_get_link("flink", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(perm_of(&a, ACL_USER_OBJ, ACL_UNDEFINED_ID), 7);
	CHECK_EQ(perm_of(&a, ACL_GROUP_OBJ, ACL_UNDEFINED_ID), 5);
	CHECK_EQ(perm_of(&a, ACL_OTHER, ACL_UNDEFINED_ID), 5);
	// A default ACL through a link to a directory, never on the link.
	static const uint32_t base[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_GROUP_OBJ, 0, 5},
					   {ACL_OTHER, 0, 0}};
	struct acl d = mk(base, 3);
	CHECK_OK(__acl_aclcheck_file("dlink", ACL_TYPE_DEFAULT, &d));
	CHECK_ERR(__acl_aclcheck_link("dlink", ACL_TYPE_DEFAULT, &d), EINVAL);
	CHECK_ERR(__acl_set_link("dlink", ACL_TYPE_DEFAULT, &d), EINVAL);
	CHECK_OK(__acl_set_file("dlink", ACL_TYPE_DEFAULT, &d));
	CHECK_OK(__acl_get_file("tdir", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 3);
	CHECK_ERR(__acl_delete_link("dlink", ACL_TYPE_DEFAULT), ENOTDIR);
	CHECK_OK(__acl_get_file("tdir", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 3);
	CHECK_OK(__acl_delete_file("dlink", ACL_TYPE_DEFAULT));
	CHECK_OK(__acl_get_file("tdir", ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 0);
	// Setting through the link changes the target's mode, the link's stays.
	static const uint32_t ro[][3] = {{ACL_USER_OBJ, 0, 4}, {ACL_GROUP_OBJ, 0, 4},
					 {ACL_OTHER, 0, 4}};
	struct acl s = mk(ro, 3);
	CHECK_OK(__acl_set_file("flink", ACL_TYPE_ACCESS, &s));
	CHECK_EQ(mode_of("target"), 0444);
	CHECK_OK(__acl_get_link("flink", ACL_TYPE_ACCESS, &a));
	CHECK_EQ(perm_of(&a, ACL_OTHER, ACL_UNDEFINED_ID), 5);
	// The descriptor forms on a directory.
	int dfd = open("tdir", O_RDONLY);
	T_REQUIRE(dfd >= 0);
	CHECK_OK(__acl_aclcheck_fd(dfd, ACL_TYPE_DEFAULT, &d));
	CHECK_OK(__acl_set_fd(dfd, ACL_TYPE_DEFAULT, &d));
	CHECK_OK(__acl_get_fd(dfd, ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 3);
	CHECK_OK(__acl_delete_fd(dfd, ACL_TYPE_DEFAULT));
	CHECK_OK(__acl_get_fd(dfd, ACL_TYPE_DEFAULT, &a));
	CHECK_EQ(a.acl_cnt, 0);
	CHECK_ERR(__acl_delete_fd(dfd, ACL_TYPE_ACCESS), EINVAL);
	close(dfd);
	CHECK_OK(unlink("flink"));
	CHECK_OK(unlink("dlink"));
	CHECK_OK(unlink("target"));
	CHECK_OK(rmdir("tdir"));
	acl_leave();
}

#define NOTE_WRITE_ 0x2
#define NOTE_ATTRIB_ 0x8

// A set ACL is an attribute change to the node's kqueue listeners; a
// refused one is no change at all.
static void case_attrib_event(void)
{
	acl_enter();
	int fd = open("watched", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	CHECK_OK(mkdir("wdir", 0755));
	int dfd = open("wdir", O_RDONLY);
	T_REQUIRE(dfd >= 0);
	int kq = kqueue();
	T_REQUIRE(kq >= 0);
	struct kevent ev[2], got[2];
	EV_SET(&ev[0], fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_ATTRIB_ | NOTE_WRITE_, 0, 0);
	EV_SET(&ev[1], dfd, EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_ATTRIB_, 0, 0);
	CHECK_OK(kevent(kq, ev, 2, NULL, 0, NULL));
	struct timespec zero = {0, 0};
	CHECK_EQ(kevent(kq, NULL, 0, got, 2, &zero), 0);
	static const uint32_t rows[][3] = {{ACL_USER_OBJ, 0, 6}, {ACL_USER, 1001, 4},
					   {ACL_GROUP_OBJ, 0, 4}, {ACL_MASK, 0, 4},
					   {ACL_OTHER, 0, 0}};
	struct acl s = mk(rows, 5);
	CHECK_OK(__acl_set_fd(fd, ACL_TYPE_ACCESS, &s));
	CHECK_EQ(kevent(kq, NULL, 0, got, 2, &zero), 1);
	CHECK_EQ(got[0].ident, (uint32_t)fd);
	CHECK_EQ(got[0].fflags, NOTE_ATTRIB_);
	struct acl bad = mk(rows, 4);   // no other entry
	CHECK_ERR(__acl_set_fd(fd, ACL_TYPE_ACCESS, &bad), EINVAL);
	CHECK_EQ(kevent(kq, NULL, 0, got, 2, &zero), 0);
	// Setting and deleting a directory's default ACL.
	CHECK_OK(__acl_set_fd(dfd, ACL_TYPE_DEFAULT, &s));
	CHECK_EQ(kevent(kq, NULL, 0, got, 2, &zero), 1);
	CHECK_EQ(got[0].ident, (uint32_t)dfd);
	CHECK_EQ(got[0].fflags, NOTE_ATTRIB_);
	CHECK_OK(__acl_delete_fd(dfd, ACL_TYPE_DEFAULT));
	CHECK_EQ(kevent(kq, NULL, 0, got, 2, &zero), 1);
	CHECK_EQ(got[0].ident, (uint32_t)dfd);
	close(kq);
	close(dfd);
	close(fd);
	CHECK_OK(unlink("watched"));
	CHECK_OK(rmdir("wdir"));
	acl_leave();
}

static void case_without_the_flag(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = open("noacl", O_CREAT | O_TRUNC | O_RDWR, 0644);
	T_REQUIRE(fd >= 0);
	struct acl a;
	CHECK_ERR(__acl_get_fd(fd, ACL_TYPE_ACCESS, &a), EOPNOTSUPP);
	static const uint32_t base[][3] = {{ACL_USER_OBJ, 0, 7}, {ACL_GROUP_OBJ, 0, 5},
					   {ACL_OTHER, 0, 4}};
	a = mk(base, 3);
	CHECK_ERR(__acl_set_fd(fd, ACL_TYPE_ACCESS, &a), EOPNOTSUPP);
	CHECK_ERR(__acl_aclcheck_fd(fd, ACL_TYPE_ACCESS, &a), EOPNOTSUPP);
	CHECK_ERR(__acl_delete_fd(fd, ACL_TYPE_DEFAULT), EOPNOTSUPP);
	CHECK_ERR(__acl_get_fd(99, ACL_TYPE_ACCESS, &a), EBADF);
	CHECK_ERR(__acl_get_file("nothere", ACL_TYPE_ACCESS, &a), ENOENT);
	close(fd);
	CHECK_OK(unlink("noacl"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"mode_is_the_acl", case_mode_is_the_acl},
    {"enforced", case_enforced},
    {"inherited", case_inherited},
    {"check_rows", case_check_rows},
    {"links", case_links},
    {"attrib_event", case_attrib_event},
    {"without_the_flag", case_without_the_flag},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
