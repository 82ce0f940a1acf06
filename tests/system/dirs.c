// Root and working directories from user space: chroot confines lookups
// (".." stops at the new root), its refusals (an ordinary user, a file,
// open directories under each setting of
// kern.chroot_allow_open_directories), fchdir, and umask.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int unmount(const char *path, int flags);

#define KNOB "kern.chroot_allow_open_directories"

static int knob_set(int v)
{
	int old;
	size_t len = sizeof(old);
	if (sysctlbyname(KNOB, &old, &len, &v, sizeof(v)) != 0)
		return -1;
	return old;
}

static void case_confined(void)
{
	struct stat sb;
	T_REQUIRE(chroot("/data") == 0);
	// Still in the old working directory until it changes.
	CHECK_OK(chdir("/"));
	CHECK_OK(stat("/big", &sb));
	CHECK(S_ISREG(sb.st_mode));
	CHECK_ERR(stat("/bin/probe", &sb), ENOENT);
	CHECK_ERR(stat("/../../bin/probe", &sb), ENOENT);
	CHECK_OK(stat("../../big", &sb));
	char buf[64];
	CHECK(getcwd(buf, sizeof(buf)) != NULL && strcmp(buf, "/") == 0);
	// A second change is relative to the first root.
	T_REQUIRE(chroot("private") == 0);
	CHECK_OK(stat("/inside", &sb));
	CHECK_ERR(stat("/big", &sb), ENOENT);
}

static void case_refused(void)
{
	CHECK_ERR(chroot("/data/big"), ENOTDIR);
	CHECK_ERR(chroot("/nonexistent"), ENOENT);
	T_REQUIRE(setuid(1001) == 0);
	CHECK_ERR(chroot("/data"), EPERM);
	// Nothing changed: the whole tree is still there.
	struct stat sb;
	CHECK_OK(stat("/bin/probe", &sb));
}

// An open directory descriptor under each setting of the knob: from the
// system root, then again from inside a changed root.
static void case_open_dirs(void)
{
	static const struct {
		int knob, from_root, inside;
	} rows[] = {
	    {0, EPERM, EPERM},
	    {1, 0, EPERM},
	    {2, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		pid_t pid = fork();
		T_REQUIRE(pid >= 0);
		if (pid == 0) {
			int fd = open("/data", O_RDONLY);
			int old = knob_set(rows[i].knob);
			int r1 = chroot("/data") == 0 ? 0 : errno;
			int r2 = -1;
			if (r1 == 0)
				r2 = chroot("/private") == 0 ? 0 : errno;
			knob_set(old);
			close(fd);
			_exit((r1 == rows[i].from_root && (r1 != 0 || r2 == rows[i].inside)) ? 0
											     : 1);
		}
		int st;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "knob %d: status %#x", rows[i].knob,
		       st);
	}
	// A directory open on descriptor 0 counts like any other.
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		int fd = open("/data", O_RDONLY);
		if (fd < 0 || dup2(fd, 0) != 0)
			_exit(2);
		close(fd);
		int old = knob_set(0);
		int r = chroot("/data") == -1 && errno == EPERM ? 0 : 1;
		knob_set(old);
		_exit(r);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "descriptor 0: status %#x", st);
	// Without an open directory every setting allows it.
	int old = knob_set(0);
	CHECK_OK(chroot("/data"));
	knob_set(old);
}

// The boots from disks have no scratch volume; the main boot checks
// what needs one.
static bool have_scratch(const char *what)
{
	if (access(SCRATCH_UFS2, F_OK) == 0)
		return true;
	printf("dirs: no scratch volume in this boot, %s not checked\n", what);
	return false;
}

// The test is of the effective user; and each root change gives back
// the root it replaces (the volume of an old root unmounts after).
static void case_roots_given_back(void)
{
	if (!have_scratch("the release of a replaced root"))
		return;
	T_REQUIRE(scratch_mount(SCRATCH_UFS2, SCRATCH_MP) == 0);
	CHECK_OK(mkdir(SCRATCH_MP "/cr", 0755));
	CHECK_OK(mkdir(SCRATCH_MP "/cr/sub", 0755));
	pid_t pid = fork();
	T_REQUIRE(pid >= 0);
	if (pid == 0) {
		if (setreuid(1001, 0) != 0)
			_exit(2);
		if (chroot(SCRATCH_MP "/cr") != 0)
			_exit(3);
		if (chroot("/sub") != 0)
			_exit(4);
		// The first root is still held as the limit of ".."; exit
		// gives that and the new root back.
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %#x", st);
	CHECK_OK(rmdir(SCRATCH_MP "/cr/sub"));
	CHECK_OK(rmdir(SCRATCH_MP "/cr"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static void case_fchdir(void)
{
	int fd = open("/data", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_OK(chdir("/"));
	CHECK_OK(fchdir(fd));
	struct stat sb;
	CHECK_OK(stat("big", &sb));
	int f = open("/data/big", O_RDONLY);
	CHECK_ERR(fchdir(f), ENOTDIR);
	CHECK_ERR(fchdir(99), EBADF);
	T_REQUIRE(setuid(1001) == 0);
	CHECK_ERR(open("/data/private", O_RDONLY), EACCES);
	CHECK_ERR(chdir("/data/private"), EACCES);
}

// The first root change also sets the directory that ".." never leaves;
// a later chroot moves the root and leaves that one, so a process that
// kept a directory between the two stops at the first root.
static void case_jail_dir(void)
{
	int old = knob_set(2);   // keep the open directory through both
	T_REQUIRE(chroot("/data") == 0);
	int top = open("/", O_RDONLY);
	T_REQUIRE(top >= 0);
	T_REQUIRE(chroot("/private") == 0);
	knob_set(old);
	struct stat sb;
	CHECK_ERR(stat("/big", &sb), ENOENT);
	CHECK_OK(fchdir(top));
	CHECK_OK(stat("big", &sb));
	CHECK_OK(stat("../big", &sb));
	CHECK_OK(stat("../../private/inside", &sb));
	CHECK_ERR(stat("../bin/probe", &sb), ENOENT);
	CHECK_ERR(stat("../data/big", &sb), ENOENT);
	close(top);
}

// A descriptor of a directory that a file system was mounted on after
// it was opened: fchdir lands in the mounted file system's root.
static void case_fchdir_covered(void)
{
	if (!have_scratch("fchdir over a mount"))
		return;
	int fd = open(SCRATCH_MP, O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct stat covered, here, root;
	CHECK_OK(fstat(fd, &covered));
	T_REQUIRE(scratch_mount(SCRATCH_UFS2, SCRATCH_MP) == 0);
	CHECK_OK(stat(SCRATCH_MP, &root));
	CHECK(root.st_dev != covered.st_dev);
	int m = open(SCRATCH_MP "/fcmark", O_CREAT | O_WRONLY, 0644);
	CHECK_OK(m);
	close(m);
	CHECK_OK(fchdir(fd));
	// A name is looked up in the working directory itself: only the
	// mounted root holds this one.
	CHECK_OK(stat("fcmark", &here));
	CHECK(here.st_dev == root.st_dev);
	CHECK_OK(unlink(SCRATCH_MP "/fcmark"));
	close(fd);
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static void case_umask(void)
{
	mode_t first = umask(022);
	CHECK_EQ(umask(017777), 022);
	CHECK_EQ(umask(first), 07777);
	CHECK_EQ(umask(first), first);
}

static const struct t_case cases[] = {
    {"confined", case_confined},
    {"refused", case_refused},
    {"open_dirs", case_open_dirs},
    {"fchdir", case_fchdir},
    {"roots_given_back", case_roots_given_back},
    {"jail_dir", case_jail_dir},
    {"fchdir_covered", case_fchdir_covered},
    {"umask", case_umask},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
