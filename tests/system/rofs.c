// Changes refused on the read-only root: each call that would create,
// rename, link, remove or write gives EROFS, and the errors found on the
// way there win (ENOTDIR, EEXIST, EISDIR, ETXTBSY, ENOENT where a lookup
// ends before the last name); an ordinary user meets EACCES on root's
// private files; sync passes over the root and never fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "t.h"

enum op { OPEN, RENAME, LINK, UNLINK, MKDIR, RMDIR, SYMLINK, MKFIFO, MKNOD };

struct row {
	enum op op;
	const char *a, *b;
	int flags; // open flags or mode
	int err;
};

static const char *const op_names[] = {"open", "rename", "link", "unlink", "mkdir",
				       "rmdir", "symlink", "mkfifo", "mknod"};

static int run(const struct row *r)
{
	switch (r->op) {
	case OPEN: {
		int fd = open(r->a, r->flags, 0644);
		if (fd >= 0)
			close(fd);
		return fd >= 0 ? 0 : -1;
	}
	case RENAME: return rename(r->a, r->b);
	case LINK: return link(r->a, r->b);
	case UNLINK: return unlink(r->a);
	case MKDIR: return mkdir(r->a, (mode_t)r->flags);
	case RMDIR: return rmdir(r->a);
	case SYMLINK: return symlink(r->b, r->a);
	case MKFIFO: return mkfifo(r->a, (mode_t)r->flags);
	case MKNOD: return mknod(r->a, (mode_t)r->flags, 0);
	}
	return -2;
}

static void check_table(const struct row *rows, int n)
{
	for (int i = 0; i < n; i++) {
		errno = 0;
		int rc = run(&rows[i]);
		int e = errno;
		if (rows[i].err == 0)
			CHECKF(rc == 0, "%s %s %s: %s", op_names[rows[i].op], rows[i].a,
			       rows[i].b ? rows[i].b : "", strerror(e));
		else
			CHECKF(rc == -1 && e == rows[i].err, "%s %s %s: %d %s, want %s",
			       op_names[rows[i].op], rows[i].a, rows[i].b ? rows[i].b : "", rc,
			       strerror(e), strerror(rows[i].err));
	}
}

static void case_create(void)
{
	static const struct row rows[] = {
	    {OPEN, "/newfile", 0, O_WRONLY | O_CREAT, EROFS},
	    {OPEN, "/bin/t/newfile", 0, O_RDWR | O_CREAT | O_EXCL, EROFS},
	    // cd9660 answers a create-type lookup of any missing name with
	    // EROFS, a missing directory on the way too.
	    {OPEN, "/nodir/newfile", 0, O_WRONLY | O_CREAT, EROFS},
	    {OPEN, "/sbin/init/newfile", 0, O_WRONLY | O_CREAT, ENOTDIR},
	    {OPEN, "/sbin/init", 0, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
	    {MKDIR, "/newdir", 0, 0755, EROFS},
	    {MKDIR, "/newdir/", 0, 0755, EROFS},
	    {MKDIR, "/bin", 0, 0755, EEXIST},
	    {MKDIR, "/sbin/init", 0, 0755, EEXIST},
	    {MKDIR, "/nodir/newdir", 0, 0755, EROFS},
	    {SYMLINK, "/newlink", "/sbin/init", 0, EROFS},
	    {SYMLINK, "/sbin/init", "/x", 0, EEXIST},
	    {MKFIFO, "/newfifo", 0, 0644, EROFS},
	    {MKFIFO, "/fifo", 0, 0644, EEXIST},
	    {MKNOD, "/newnode", 0, S_IFCHR | 0644, EROFS},
	};
	check_table(rows, T_COUNT(rows));
}

static void case_write_existing(void)
{
	static const struct row rows[] = {
	    {OPEN, "/data/odd", 0, O_WRONLY, EROFS},
	    {OPEN, "/data/odd", 0, O_RDWR, EROFS},
	    {OPEN, "/data/odd", 0, O_RDONLY | O_TRUNC, EROFS},
	    {OPEN, "/data/odd", 0, O_WRONLY | O_APPEND, EROFS},
	    // A running program's text is busy before the file system is
	    // asked.
	    {OPEN, "/sbin/init", 0, O_WRONLY, ETXTBSY},
	    {OPEN, "/bin", 0, O_WRONLY, EISDIR},
	    {OPEN, "/bin", 0, O_RDWR, EISDIR},
	    {OPEN, "/bin", 0, O_RDONLY, 0},
	    {OPEN, "/sbin/init", 0, O_RDONLY, 0},
	    {OPEN, "/sbin/init", 0, O_RDONLY | O_CREAT, 0},
	};
	check_table(rows, T_COUNT(rows));
	// A file opened for reading refuses writes.
	int fd = open("/sbin/init", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(fd);
}

static void case_rename_link_remove(void)
{
	static const struct row rows[] = {
	    {RENAME, "/sbin/init", "/sbin/init2", 0, EROFS},
	    {RENAME, "/bin/t", "/bin/u", 0, EROFS},
	    {RENAME, "/sbin/init", "/bin", 0, EROFS},
	    // Removing or renaming the last name of a path on a read-only
	    // mount is refused before the name is looked for.
	    {RENAME, "/nonexistent", "/x", 0, EROFS},
	    {RENAME, "/nodir/x", "/y", 0, ENOENT},
	    {LINK, "/sbin/init", "/init2", 0, EROFS},
	    {LINK, "/sbin/init", "/bin", 0, EEXIST},
	    {LINK, "/nonexistent", "/x", 0, ENOENT},
	    {LINK, "/sbin/init", "/nodir/x", 0, EROFS},
	    {UNLINK, "/sbin/init", 0, 0, EROFS},
	    {UNLINK, "/nonexistent", 0, 0, EROFS},
	    {UNLINK, "/nodir/x", 0, 0, ENOENT},
	    {UNLINK, "/sbin/init/x", 0, 0, ENOTDIR},
	    {RMDIR, "/bin/t", 0, 0, EROFS},
	    {RMDIR, "/nonexistent", 0, 0, EROFS},
	    {RMDIR, "/nodir/x", 0, 0, ENOENT},
	    {RMDIR, "/sbin/init/x", 0, 0, ENOTDIR},
	};
	check_table(rows, T_COUNT(rows));
	// Nothing moved.
	struct stat sb;
	CHECK_OK(stat("/sbin/init", &sb));
	CHECK_OK(stat("/bin/t", &sb));
	CHECK_ERR(stat("/init2", &sb), ENOENT);
}

// Root's private files stay closed to an ordinary user; root reads them.
static void case_eacces(void)
{
	int fd = open("/data/secret", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	T_REQUIRE(setuid(1001) == 0);
	CHECK_ERR(open("/data/secret", O_RDONLY), EACCES);
	CHECK_ERR(open("/data/private/inside", O_RDONLY), EACCES);
	// The user's own file is readable to it, not writable on this root.
	fd = open("/data/owned", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(open("/data/owned", O_WRONLY), EROFS);
	// Without write permission on the directory, the answer is still
	// the read-only file system's.
	CHECK_ERR(open("/data/newfile", O_WRONLY | O_CREAT, 0644), EROFS);
	CHECK_ERR(unlink("/data/secret"), EROFS);
}

// sync asks nothing of the caller and never fails: it passes over the
// read-only root (which stays as it was) and flushes what is writable.
int __sys_sync(void);

static void case_sync(void)
{
	struct stat before, after;
	CHECK_OK(stat("/data/odd", &before));
	errno = 0;
	CHECK_EQ(__sys_sync(), 0);
	CHECK_EQ(errno, 0);
	sync();
	CHECK_OK(stat("/data/odd", &after));
	CHECK_EQ(after.st_size, before.st_size);
	CHECK_EQ(after.st_mtimespec.tv_sec, before.st_mtimespec.tv_sec);
	T_REQUIRE(setuid(1001) == 0);
	CHECK_EQ(__sys_sync(), 0);
}

static const struct t_case cases[] = {
    {"create", case_create},
    {"write_existing", case_write_existing},
    {"rename_link_remove", case_rename_link_remove},
    {"eacces", case_eacces},
    {"sync", case_sync},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
