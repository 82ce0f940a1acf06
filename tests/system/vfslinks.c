// Links, renames and removal from user space on UFS: the hard-link
// policy knobs against an ordinary user and the super-user, a symbolic
// link's text, and the refusals of unlink and rename.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

static int knob(const char *name, int v)
{
	int old = -1;
	size_t len = sizeof(old);
	if (sysctlbyname(name, &old, &len, &v, sizeof(v)) != 0)
		return -1;
	return old;
}

static int mkfile(const char *path, int mode)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, mode);
	if (fd >= 0)
		close(fd);
	return fd >= 0 ? 0 : -1;
}

// Runs fn as user 1001 (group 1001) in a child; its exit status.
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		setgid(1001);
		setuid(1001);
		_exit(fn());
	}
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

static int try_link(void)
{
	// 0: linked; 1: refused with EPERM; 2: anything else.
	if (link("theirs", "mine") == 0) {
		unlink("mine");
		return 0;
	}
	return errno == EPERM ? 1 : 2;
}

static void case_hardlink_policy(void)
{
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(mkdir("hl", 0777));
	CHECK_OK(chmod("hl", 0777));  // whatever the creation mask: the user may add names
	CHECK_OK(chdir("hl"));
	CHECK_OK(mkfile("theirs", 0644));
	CHECK_OK(chown("theirs", 7, 7));  // neither the user's nor its group's
	struct Row {
		int uid, gid;  // the knobs
		int user;      // what user 1001 gets
	} rows[] = {
	    {0, 0, 0},
	    {1, 0, 1},
	    {0, 1, 1},
	    {1, 1, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int ou = knob("security.bsd.hardlink_check_uid", rows[i].uid);
		int og = knob("security.bsd.hardlink_check_gid", rows[i].gid);
		T_REQUIRE(ou >= 0 && og >= 0);
		CHECKF(as_user(try_link) == rows[i].user, "knobs %d %d", rows[i].uid, rows[i].gid);
		CHECKF(try_link() == 0, "super-user, knobs %d %d", rows[i].uid, rows[i].gid);
	}
	// The user's own file in its own group passes both checks.
	CHECK_OK(chown("theirs", 1001, 1001));
	CHECK_EQ(as_user(try_link), 0);
	knob("security.bsd.hardlink_check_uid", 0);
	knob("security.bsd.hardlink_check_gid", 0);
	CHECK_OK(unlink("theirs"));
	CHECK_OK(chdir(".."));
	CHECK_OK(rmdir("hl"));
	scratch_leave();
}

static void case_symlinks(void)
{
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(symlink("some/where", "sl"));
	struct stat sb;
	CHECK_OK(lstat("sl", &sb));
	CHECK(S_ISLNK(sb.st_mode));
	char buf[32];
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(readlink("sl", buf, sizeof(buf)), 10);
	CHECK_STREQ(buf, "some/where");
	CHECK_EQ(readlink("sl", buf, 4), 4);  // cut to the buffer
	CHECK_OK(mkfile("plain", 0644));
	CHECK_ERR(readlink("plain", buf, sizeof(buf)), EINVAL);
	CHECK_ERR(symlink("x", "plain"), EEXIST);
	// A text as long as a path buffer does not fit.
	static char longtext[1100];
	memset(longtext, 'a', sizeof(longtext) - 1);
	CHECK_ERR(symlink(longtext, "toolong"), ENAMETOOLONG);
	CHECK_ERR(lstat("toolong", &sb), ENOENT);
	// A slash after a link to a file names no directory: neither the link
	// nor its target is removed, nor a file made through a dangling one.
	CHECK_OK(symlink("plain", "tofile"));
	CHECK_ERR(unlink("tofile/"), ENOTDIR);
	CHECK_ERR(stat("tofile/", &sb), ENOTDIR);
	CHECK_OK(stat("plain", &sb));
	CHECK_OK(lstat("tofile", &sb));
	CHECK_OK(symlink("made", "dangling"));
	CHECK_ERR(open("dangling/", O_CREAT | O_WRONLY, 0644), ENOENT);
	CHECK_ERR(lstat("made", &sb), ENOENT);
	CHECK_OK(unlink("dangling"));
	CHECK_OK(unlink("tofile"));
	CHECK_OK(unlink("sl"));
	CHECK_OK(unlink("plain"));
	scratch_leave();
}

static void case_refusals(void)
{
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(mkdir("rd", 0755));
	CHECK_OK(mkdir("rd/sub", 0755));
	CHECK_OK(mkfile("rf", 0644));
	CHECK_OK(link("rf", "rf2"));
	// unlink: directories, "." and ".." are not its business.
	CHECK_ERR(unlink("rd"), EPERM);
	CHECK_ERR(unlink("rd/."), EPERM);
	CHECK_ERR(unlink("rd/sub/.."), EPERM);  // a lookup that refuses the name
	CHECK_ERR(unlink("nothere"), ENOENT);
	// rename: types must agree; a directory may not go inside itself.
	CHECK_ERR(rename("rd", "rf"), ENOTDIR);
	CHECK_ERR(rename("rf", "rd"), EISDIR);
	CHECK_ERR(rename("rd", "rd/sub/in"), EINVAL);
	// Two names of one file: nothing happens, both stay.
	CHECK_OK(rename("rf", "rf2"));
	struct stat sb;
	CHECK_OK(stat("rf", &sb));
	CHECK_OK(stat("rf2", &sb));
	CHECK_EQ(sb.st_nlink, 1 + 1);
	// A directory may be renamed to a name with a trailing slash.
	CHECK_OK(rename("rd/sub", "rd/moved/"));
	CHECK_OK(stat("rd/moved", &sb));
	CHECK(S_ISDIR(sb.st_mode));
	CHECK_OK(rmdir("rd/moved"));
	CHECK_OK(rmdir("rd"));
	CHECK_OK(unlink("rf"));
	CHECK_OK(unlink("rf2"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"hardlink_policy", case_hardlink_policy},
    {"symlinks", case_symlinks},
    {"refusals", case_refusals},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
