// Lookups of user paths: absolute and relative names, "." and "..", slashes,
// the lookup errors, symbolic links kept by Rock Ridge, and the current
// directory with chdir, fchdir and getcwd.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"

// Checks one path through stat (or lstat): the error, or the node type.
struct path_row {
	const char *path;
	int err;        // 0: found
	unsigned type;  // S_IF* when found
	int nofollow;
};

static void check_rows(const struct path_row *rows, int n)
{
	for (int i = 0; i < n; i++) {
		const struct path_row *r = &rows[i];
		struct stat sb;
		memset(&sb, 0, sizeof(sb));
		errno = 0;
		int rc = r->nofollow ? lstat(r->path, &sb) : stat(r->path, &sb);
		if (r->err != 0)
			CHECKF(rc == -1 && errno == r->err, "%.60s: %d %s, want %s", r->path, rc,
			       strerror(errno), strerror(r->err));
		else
			CHECKF(rc == 0 && (sb.st_mode & S_IFMT) == r->type,
			       "%.60s: %d %s, mode 0%o, want type 0%o", r->path, rc,
			       strerror(errno), sb.st_mode, r->type);
	}
}

static char long_name[300], long_path[1100];

static void case_absolute(void)
{
	memset(long_name, 0, sizeof(long_name));
	memset(long_name, 'n', 257);
	long_name[0] = '/'; // a name of 256 bytes
	memset(long_path, 0, sizeof(long_path));
	for (int i = 0; i < 1060; i += 2)
		memcpy(long_path + i, "/.", 2);
	static const struct path_row rows[] = {
	    {"/", 0, S_IFDIR, 0},
	    {"/bin", 0, S_IFDIR, 0},
	    {"/bin/t", 0, S_IFDIR, 0},
	    {"/sbin/init", 0, S_IFREG, 0},
	    {"//sbin///init", 0, S_IFREG, 0},
	    {"/bin/../sbin/./init", 0, S_IFREG, 0},
	    {"/bin/t/", 0, S_IFDIR, 0},
	    {"/bin/t/.", 0, S_IFDIR, 0},
	    {"/sbin/init/", ENOTDIR, 0, 0},
	    {"/sbin/init/x", ENOTDIR, 0, 0},
	    {"/sbin/init/..", ENOTDIR, 0, 0},
	    {"/sbin/init/.", ENOTDIR, 0, 0},
	    {"/bin/t/../../sbin/../bin/t", 0, S_IFDIR, 0},
	    {"/nonexistent", ENOENT, 0, 0},
	    {"/bin/nonexistent/x", ENOENT, 0, 0},
	    {"", ENOENT, 0, 0},
	};
	check_rows(rows, T_COUNT(rows));
	const struct path_row toolong[] = {
	    {long_name, ENAMETOOLONG, 0, 0},
	    {long_path, ENAMETOOLONG, 0, 0},
	};
	check_rows(toolong, T_COUNT(toolong));
	CHECK_ERR(open(long_name, O_RDONLY), ENAMETOOLONG);
	// 255 bytes is the longest name: not found, but not too long.
	long_name[256] = 0;
	CHECK_ERR(stat(long_name, &(struct stat){0}), ENOENT);
}

// ".." of the root is the root; ".." of a mount's root leaves the mount.
static void case_dotdot(void)
{
	struct stat root, a, b, dev;
	CHECK_OK(stat("/", &root));
	CHECK_OK(stat("/..", &a));
	CHECK_OK(stat("/../../..", &b));
	CHECK(a.st_ino == root.st_ino && a.st_dev == root.st_dev);
	CHECK(b.st_ino == root.st_ino && b.st_dev == root.st_dev);
	CHECK_OK(stat("/dev", &dev));
	CHECK(dev.st_dev != root.st_dev);
	CHECK_OK(stat("/dev/..", &a));
	CHECKF(a.st_ino == root.st_ino && a.st_dev == root.st_dev,
	       "/dev/.. is %u/%u, / is %u/%u", a.st_dev, a.st_ino, root.st_dev, root.st_ino);
	CHECK_OK(stat("/dev/../sbin/init", &a));
}

static void check_cwd(const char *want)
{
	char buf[256];
	memset(buf, 'x', sizeof(buf));
	char *p = getcwd(buf, sizeof(buf));
	CHECKF(p != NULL && strcmp(buf, want) == 0, "getcwd: %s (%s), want %s",
	       p ? buf : "NULL", strerror(errno), want);
}

static void case_relative_and_cwd(void)
{
	check_cwd("/");
	CHECK_OK(chdir("/bin"));
	check_cwd("/bin");
	static const struct path_row rows[] = {
	    {"t", 0, S_IFDIR, 0},
	    {"./t/", 0, S_IFDIR, 0},
	    {"../sbin/init", 0, S_IFREG, 0},
	    {"..", 0, S_IFDIR, 0},
	    {"nonexistent", ENOENT, 0, 0},
	};
	check_rows(rows, T_COUNT(rows));
	CHECK_OK(chdir("t"));
	check_cwd("/bin/t");
	CHECK_OK(chdir("../.."));
	check_cwd("/");
	// Failures leave the current directory where it was.
	CHECK_OK(chdir("/sbin"));
	CHECK_ERR(chdir("/sbin/init"), ENOTDIR);
	CHECK_ERR(chdir("nonexistent"), ENOENT);
	CHECK_ERR(chdir(""), ENOENT);
	check_cwd("/sbin");
	int fd = open("/bin/t", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_OK(fchdir(fd));
	check_cwd("/bin/t");
	close(fd);
	fd = open("/sbin/init", O_RDONLY);
	CHECK_ERR(fchdir(fd), ENOTDIR);
	close(fd);
	CHECK_ERR(fchdir(99), EBADF);
	check_cwd("/bin/t");
	// Entering devfs and coming back out of it.
	CHECK_OK(chdir("/dev"));
	check_cwd("/dev");
	CHECK_OK(chdir(".."));
	check_cwd("/");
	// A buffer too small for the name, and one too small for anything.
	char small[4];
	CHECK_OK(chdir("/bin/t"));
	CHECK_ERR(__getcwd(small, sizeof(small)), ENOMEM);
	CHECK_ERR(__getcwd(small, 1), EINVAL);
}

// A search-denied directory stops an ordinary user's lookups.
static void case_search_denied(void)
{
	struct stat sb;
	CHECK_OK(stat("/data/private/inside", &sb));
	T_REQUIRE(setuid(1001) == 0);
	CHECK_ERR(stat("/data/private/inside", &sb), EACCES);
	CHECK_ERR(chdir("/data/private"), EACCES);
	CHECK_OK(stat("/data/private", &sb));
}

static void case_symlinks(void)
{
	static const struct path_row rows[] = {
	    {"/lnk/abs", 0, S_IFREG, 0},
	    {"/lnk/abs", 0, S_IFLNK, 1},
	    {"/lnk/rel", 0, S_IFDIR, 0},
	    {"/lnk/rel/t", 0, S_IFDIR, 0},
	    {"/lnk/rel/../sbin/init", 0, S_IFREG, 0},
	    {"/lnk/dangling", ENOENT, 0, 0},
	    {"/lnk/dangling", 0, S_IFLNK, 1},
	    {"/lnk/loop1", ELOOP, 0, 0},
	    {"/lnk/loop1", 0, S_IFLNK, 1},
	    // A trailing slash after a link stays for its target: a link to
	    // a file with a slash after it is no directory; to one, it is.
	    {"/lnk/abs/", ENOTDIR, 0, 0},
	    {"/lnk/abs/", ENOTDIR, 0, 1},
	    {"/lnk/rel/", 0, S_IFDIR, 0},
	    {"/lnk/rel/", 0, S_IFDIR, 1},
	    {"/lnk/dangling/", ENOENT, 0, 0},
	    {"/lnk/abs/x", ENOTDIR, 0, 0},
	};
	check_rows(rows, T_COUNT(rows));
	struct {
		const char *path, *target;
	} const links[] = {
	    {"/lnk/abs", "/sbin/init"},
	    {"/lnk/rel", "../bin"},
	    {"/lnk/dangling", "/nonexistent"},
	    {"/lnk/loop1", "loop2"},
	};
	for (int i = 0; i < T_COUNT(links); i++) {
		char buf[64];
		memset(buf, 0, sizeof(buf));
		ssize_t n = readlink(links[i].path, buf, sizeof(buf));
		CHECKF(n == (ssize_t)strlen(links[i].target) && strcmp(buf, links[i].target) == 0,
		       "readlink %s: %d \"%s\", want \"%s\"", links[i].path, (int)n, buf,
		       links[i].target);
	}
	char buf[4];
	CHECK_EQ(readlink("/lnk/abs", buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "/sbi", 4) == 0);
	CHECK_ERR(readlink("/sbin/init", buf, sizeof(buf)), EINVAL);
	CHECK_ERR(readlink("/lnk/nonexistent", buf, sizeof(buf)), ENOENT);
	// The link and its target are one file.
	struct stat a, b;
	CHECK_OK(stat("/lnk/abs", &a));
	CHECK_OK(stat("/sbin/init", &b));
	CHECK(a.st_ino == b.st_ino && a.st_size == b.st_size);
	CHECK_OK(chdir("/lnk/rel"));
	check_cwd("/bin");
}

static const struct t_case cases[] = {
    {"absolute", case_absolute},
    {"dotdot", case_dotdot},
    {"relative_and_cwd", case_relative_and_cwd},
    {"search_denied", case_search_denied},
    {"symlinks", case_symlinks},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
