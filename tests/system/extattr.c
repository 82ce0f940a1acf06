// Extended attributes from user space on the UFS2 scratch volume: set,
// get, list and delete by path, link and descriptor, size queries with
// null buffers, short buffers, name limits, the two-block limit, records
// moving when one changes size (read back after a remount), access by
// namespace, and UFS1 refusing attributes.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define NS EXTATTR_NAMESPACE_USER

static int mkfile(const char *path)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd >= 0)
		write(fd, "data\n", 5);
	return fd;
}

static void case_set_get_list_delete(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("ea");
	T_REQUIRE(fd >= 0);
	CHECK_EQ(extattr_set_file("ea", NS, "ab", "xyz", 3), 3);
	CHECK_EQ(extattr_set_file("ea", NS, "c", "", 0), 0);
	CHECK_EQ(extattr_get_file("ea", NS, "ab", NULL, 0), 3);   // size only
	char buf[64];
	memset(buf, 0, sizeof buf);
	CHECK_EQ(extattr_get_file("ea", NS, "ab", buf, 2), 2);    // cut short
	CHECK(memcmp(buf, "xy", 2) == 0 && buf[2] == 0);
	CHECK_EQ(extattr_get_file("ea", NS, "ab", buf, sizeof buf), 3);
	CHECK(memcmp(buf, "xyz", 3) == 0);
	// Names with their length bytes; the size query adds them up.
	CHECK_EQ(extattr_list_file("ea", NS, NULL, 0), 5);
	CHECK_EQ(extattr_list_fd(fd, NS, buf, sizeof buf), 5);
	CHECK(memcmp(buf, "\002ab\001c", 5) == 0);
	CHECK_EQ(extattr_list_file("ea", EXTATTR_NAMESPACE_SYSTEM, NULL, 0), 0);
	CHECK_ERR(extattr_get_file("ea", EXTATTR_NAMESPACE_SYSTEM, "ab", NULL, 0), ENOATTR);
	CHECK_OK(extattr_delete_file("ea", NS, "ab"));
	CHECK_ERR(extattr_get_file("ea", NS, "ab", NULL, 0), ENOATTR);
	CHECK_ERR(extattr_delete_file("ea", NS, "ab"), ENOATTR);
	CHECK_EQ(extattr_list_file("ea", NS, NULL, 0), 2);
	CHECK_OK(extattr_delete_fd(fd, NS, "c"));
	CHECK_EQ(extattr_list_file("ea", NS, NULL, 0), 0);
	close(fd);
	CHECK_OK(unlink("ea"));
	scratch_leave();
}

static void case_links_and_descriptors(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("target");
	T_REQUIRE(fd >= 0);
	CHECK_OK(symlink("target", "link"));
	CHECK_EQ(extattr_set_link("link", NS, "who", "link", 4), 4);
	CHECK_EQ(extattr_set_file("link", NS, "who", "file", 4), 4);
	char buf[8] = {0};
	CHECK_EQ(extattr_get_link("link", NS, "who", buf, sizeof buf), 4);
	CHECK(memcmp(buf, "link", 4) == 0);
	CHECK_EQ(extattr_get_fd(fd, NS, "who", buf, sizeof buf), 4);
	CHECK(memcmp(buf, "file", 4) == 0);
	CHECK_EQ(extattr_list_link("link", NS, NULL, 0), 4);
	CHECK_OK(extattr_delete_link("link", NS, "who"));
	CHECK_ERR(extattr_get_link("link", NS, "who", NULL, 0), ENOATTR);
	CHECK_EQ(extattr_get_file("link", NS, "who", NULL, 0), 4);   // the target's stays
	// A negative length is refused before anything changes.
	CHECK_ERR(extattr_set_fd(fd, NS, "neg", "x", (size_t)-1), EINVAL);
	CHECK_ERR(extattr_get_fd(fd, NS, "neg", NULL, 0), ENOATTR);
	CHECK_ERR(extattr_get_fd(fd, NS, "who", buf, (size_t)-1), EINVAL);
	CHECK_ERR(extattr_get_fd(99, NS, "who", NULL, 0), EBADF);
	CHECK_ERR(extattr_get_file("nothere", NS, "who", NULL, 0), ENOENT);
	close(fd);
	CHECK_OK(unlink("link"));
	CHECK_OK(unlink("target"));
	scratch_leave();
}

static void case_names(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("names");
	T_REQUIRE(fd >= 0);
	char name[300];
	memset(name, 'n', sizeof name);
	name[254] = 0;
	CHECK_EQ(extattr_set_fd(fd, NS, name, "v", 1), 1);
	CHECK_EQ(extattr_get_fd(fd, NS, name, NULL, 0), 1);
	CHECK_EQ(extattr_list_fd(fd, NS, NULL, 0), 255);
	name[254] = 'n';
	name[255] = 0;
	CHECK_ERR(extattr_set_fd(fd, NS, name, "v", 1), ENAMETOOLONG);
	CHECK_ERR(extattr_get_fd(fd, NS, name, NULL, 0), ENAMETOOLONG);
	CHECK_ERR(extattr_set_fd(fd, NS, "", "v", 1), EINVAL);
	CHECK_ERR(extattr_delete_fd(fd, NS, ""), EINVAL);
	close(fd);
	CHECK_OK(unlink("names"));
	scratch_leave();
}

static void fill(char *p, size_t n, int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (char)(i * 7 + (size_t)seed);
}

// A value changing size moves the records behind it; all read back the
// same after the volume is unmounted and mounted again.
static void case_resize_and_remount(void)
{
	static char big[6000], got[6000], mid[100];
	fill(big, sizeof big, 3);
	fill(mid, sizeof mid, 5);
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("resize");
	T_REQUIRE(fd >= 0);
	CHECK_EQ(extattr_set_fd(fd, NS, "a", "1", 1), 1);
	CHECK_EQ(extattr_set_fd(fd, NS, "b", "22", 2), 2);
	CHECK_EQ(extattr_set_fd(fd, NS, "c", mid, sizeof mid), (ssize_t)sizeof mid);
	CHECK_EQ(extattr_set_fd(fd, NS, "a", big, sizeof big), (ssize_t)sizeof big);  // grows
	CHECK_EQ(extattr_get_fd(fd, NS, "b", got, sizeof got), 2);
	CHECK(memcmp(got, "22", 2) == 0);
	CHECK_EQ(extattr_set_fd(fd, NS, "b", "4444", 4), 4);                          // same record size
	CHECK_EQ(extattr_set_fd(fd, NS, "a", "x", 1), 1);                             // shrinks
	CHECK_EQ(extattr_set_fd(fd, NS, "a", big, 3000), 3000);
	close(fd);
	scratch_leave();
	scratch_enter(SCRATCH_UFS2);
	CHECK_EQ(extattr_get_file("resize", NS, "a", got, sizeof got), 3000);
	CHECK(memcmp(got, big, 3000) == 0);
	CHECK_EQ(extattr_get_file("resize", NS, "b", got, sizeof got), 4);
	CHECK(memcmp(got, "4444", 4) == 0);
	CHECK_EQ(extattr_get_file("resize", NS, "c", got, sizeof got), (ssize_t)sizeof mid);
	CHECK(memcmp(got, mid, sizeof mid) == 0);
	CHECK_EQ(extattr_list_file("resize", NS, NULL, 0), 6);
	// Deleting every attribute leaves an empty area, also after a remount.
	CHECK_OK(extattr_delete_file("resize", NS, "a"));
	CHECK_OK(extattr_delete_file("resize", NS, "b"));
	CHECK_OK(extattr_delete_file("resize", NS, "c"));
	scratch_leave();
	scratch_enter(SCRATCH_UFS2);
	CHECK_EQ(extattr_list_file("resize", NS, NULL, 0), 0);
	struct stat sb;
	CHECK_OK(stat("resize", &sb));
	CHECK_OK(unlink("resize"));
	scratch_leave();
}

// The area holds two blocks: a set past them fails and keeps the rest.
static void case_two_block_limit(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("limit");
	T_REQUIRE(fd >= 0);
	struct statfs sfs;
	CHECK_OK(statfs(".", &sfs));
	size_t two = 2 * (size_t)sfs.f_iosize;
	char *v = malloc(two + 64);
	T_REQUIRE(v != NULL);
	fill(v, two + 64, 9);
	CHECK_EQ(extattr_set_fd(fd, NS, "keep", "k", 1), 1);
	CHECK_ERR(extattr_set_fd(fd, NS, "huge", v, two), ENOSPC);
	CHECK_ERR(extattr_get_fd(fd, NS, "huge", NULL, 0), ENOATTR);
	// The largest that fits next to "keep" (24 bytes) and its own header (16).
	size_t fits = two - 24 - 16;
	CHECK_EQ(extattr_set_fd(fd, NS, "huge", v, fits), (ssize_t)fits);
	CHECK_ERR(extattr_set_fd(fd, NS, "more", "m", 1), ENOSPC);
	CHECK_EQ(extattr_get_fd(fd, NS, "keep", NULL, 0), 1);
	CHECK_OK(extattr_delete_fd(fd, NS, "huge"));
	CHECK_EQ(extattr_set_fd(fd, NS, "more", "m", 1), 1);
	close(fd);
	CHECK_OK(unlink("limit"));
	scratch_leave();
}

static int child_as(uid_t uid, int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(uid) != 0)
			_exit(99);
		_exit(fn());
	}
	int st = -1;
	waitpid(pid, &st, 0);
	return st;
}

static int other_user(void)
{
	char buf[8];
	if (extattr_get_file("/ufs/perm", NS, "u", buf, sizeof buf) != 1)
		return 1;
	if (extattr_set_file("/ufs/perm", NS, "u", "y", 1) != -1 || errno != EACCES)
		return 2;
	if (extattr_get_file("/ufs/perm", EXTATTR_NAMESPACE_SYSTEM, "s", NULL, 0) != -1 ||
	    errno != EPERM)
		return 3;
	if (extattr_set_file("/ufs/perm", 7, "s", "y", 1) != -1 || errno != EPERM)
		return 4;
	return 0;
}

// The user namespace follows the file's access; the system one is root's.
static void case_access(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = mkfile("perm");
	T_REQUIRE(fd >= 0);
	CHECK_EQ(extattr_set_fd(fd, NS, "u", "x", 1), 1);
	CHECK_EQ(extattr_set_fd(fd, EXTATTR_NAMESPACE_SYSTEM, "s", "x", 1), 1);
	CHECK_EQ(child_as(1001, other_user), 0);
	close(fd);
	CHECK_OK(unlink("perm"));
	scratch_leave();
}

static void case_ufs1_refuses(void)
{
	scratch_enter(SCRATCH_UFS1);
	int fd = mkfile("old");
	T_REQUIRE(fd >= 0);
	CHECK_ERR(extattr_set_fd(fd, NS, "a", "1", 1), EOPNOTSUPP);
	CHECK_ERR(extattr_get_fd(fd, NS, "a", NULL, 0), EOPNOTSUPP);
	CHECK_ERR(extattr_list_fd(fd, NS, NULL, 0), EOPNOTSUPP);
	CHECK_ERR(extattr_delete_fd(fd, NS, "a"), EOPNOTSUPP);
	// No attribute back-end to start or stop on either format.
	CHECK_ERR(extattrctl(".", 1, NULL, NS, "a"), EOPNOTSUPP);
	CHECK_ERR(extattrctl(".", 1, "nothere", NS, "a"), ENOENT);
	// The file named to the command is given back whether the file
	// system refuses it or the path is missing: nothing holds or locks
	// it after (the unlink and the unmount would wait or fail).
	int cmd = mkfile("cmd");
	T_REQUIRE(cmd >= 0);
	close(cmd);
	CHECK_ERR(extattrctl(".", 1, "cmd", NS, "a"), EOPNOTSUPP);
	CHECK_ERR(extattrctl("nothere", 1, "cmd", NS, "a"), ENOENT);
	CHECK_OK(unlink("cmd"));
	close(fd);
	CHECK_OK(unlink("old"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"set_get_list_delete", case_set_get_list_delete},
    {"links_and_descriptors", case_links_and_descriptors},
    {"names", case_names},
    {"resize_and_remount", case_resize_and_remount},
    {"two_block_limit", case_two_block_limit},
    {"access", case_access},
    {"ufs1_refuses", case_ufs1_refuses},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
