// File handles from user space on the UFS2 scratch volume: getfh and
// lgetfh, then fhopen, fhstat and both fhstatfs forms by the superuser;
// every call refused to an ordinary user; a handle of no mounted file
// system or of a removed file is stale; fhopen's refusals and its
// truncation.

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

static struct fhandle fh_of(const char *path)
{
	struct fhandle fh;
	memset(&fh, 0x77, sizeof fh);
	if (getfh(path, &fh) != 0)
		memset(&fh, 0, sizeof fh);
	return fh;
}

static int mkfile(const char *path, const char *text)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd < 0)
		return -1;
	write(fd, text, strlen(text));
	close(fd);
	return 0;
}

static void case_by_handle(void)
{
	scratch_enter(SCRATCH_UFS2);
	T_REQUIRE(mkfile("named", "by handle\n") == 0);
	struct fhandle fh = fh_of("named");
	struct statfs sfs;
	CHECK_OK(statfs(".", &sfs));
	CHECK(fh.fh_fsid.val[0] == sfs.f_fsid.val[0] && fh.fh_fsid.val[1] == sfs.f_fsid.val[1]);
	CHECK(fh.fh_fid.fid_len > 0 && fh.fh_fid.fid_len <= 20);
	// Bytes the file system leaves alone are cleared.
	for (unsigned i = fh.fh_fid.fid_len; i < 20; i++)
		CHECKF(((unsigned char *)&fh.fh_fid)[i] == 0, "byte %u", i);
	struct stat sb, hsb;
	CHECK_OK(stat("named", &sb));
	CHECK_OK(fhstat(&fh, &hsb));
	CHECK(hsb.st_ino == sb.st_ino && hsb.st_size == sb.st_size && hsb.st_dev == sb.st_dev);
	int fd = fhopen(&fh, O_RDONLY);
	CHECK(fd >= 0);
	char buf[32] = {0};
	CHECK_EQ(read(fd, buf, sizeof buf), 10);
	CHECK(memcmp(buf, "by handle\n", 10) == 0);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(fd);
	struct statfs hfs;
	CHECK_OK(fhstatfs(&fh, &hfs));
	CHECK(hfs.f_fsid.val[0] == sfs.f_fsid.val[0] && hfs.f_blocks == sfs.f_blocks);
	CHECK_STREQ(hfs.f_mntonname, SCRATCH_MP);
	struct ostatfs ofs;
	CHECK_OK(kestova4_fhstatfs(&fh, &ofs));
	CHECK(ofs.f_fsid.val[0] == sfs.f_fsid.val[0]);
	// lgetfh names the link itself.
	CHECK_OK(symlink("named", "alias"));
	struct fhandle lfh, ffh;
	CHECK_OK(lgetfh("alias", &lfh));
	CHECK_OK(getfh("alias", &ffh));
	CHECK(memcmp(&ffh, &fh, sizeof fh) == 0);
	CHECK_OK(fhstat(&lfh, &hsb));
	CHECK(S_ISLNK(hsb.st_mode));
	CHECK_ERR(fhopen(&lfh, O_RDONLY), EMLINK);
	CHECK_OK(unlink("alias"));
	CHECK_OK(unlink("named"));
	scratch_leave();
}

static void case_refusals(void)
{
	scratch_enter(SCRATCH_UFS2);
	T_REQUIRE(mkfile("trunc", "0123456789") == 0);
	CHECK_OK(mkdir("fhdir", 0755));
	struct fhandle fh = fh_of("trunc"), dh = fh_of("fhdir");
	CHECK_ERR(fhopen(&fh, O_RDWR | O_CREAT), EINVAL);
	CHECK_ERR(fhopen(&fh, 3), EINVAL);
	CHECK_ERR(fhopen(&dh, O_WRONLY), EISDIR);
	int fd = fhopen(&dh, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	// O_TRUNC with a read-only mode still truncates.
	fd = fhopen(&fh, O_RDONLY | O_TRUNC);
	CHECK(fd >= 0);
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_size, 0);
	close(fd);
	// A lock that cannot be had leaves no descriptor behind.
	int lk = fhopen(&fh, O_RDWR | O_EXLOCK);
	CHECK(lk >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		int r = fhopen(&fh, O_RDONLY | O_EXLOCK | O_NONBLOCK);
		_exit(r == -1 && errno == EAGAIN ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
	close(lk);
	// Another file system id, and a removed file, are stale.
	struct fhandle bad = fh;
	bad.fh_fsid.val[0] ^= 0x5a5a5a5a;
	struct statfs sfs;
	CHECK_ERR(fhopen(&bad, O_RDONLY), ESTALE);
	CHECK_ERR(fhstat(&bad, &sb), ESTALE);
	CHECK_ERR(fhstatfs(&bad, &sfs), ESTALE);
	CHECK_OK(unlink("trunc"));
	CHECK_ERR(fhopen(&fh, O_RDONLY), ESTALE);
	CHECK_ERR(fhstat(&fh, &sb), ESTALE);
	CHECK_ERR(getfh("nothere", &bad), ENOENT);
	CHECK_ERR(getfh(".", (struct fhandle *)8), EFAULT);
	CHECK_OK(rmdir("fhdir"));
	scratch_leave();
}

// Whether an exec of path fails with ETXTBSY (1), or gets past the
// check (0: the program ran or failed otherwise).
static int exec_text_busy(const char *path)
{
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {(char *)path, NULL}, *envp[] = {NULL};
		int fd = open("/dev/null", O_WRONLY);
		dup2(fd, 1);
		dup2(fd, 2);
		execve(path, argv, envp);
		_exit(errno == ETXTBSY ? 100 : 101);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) && WEXITSTATUS(st) == 100;
}

// With every descriptor taken an open by handle fails and must give
// back what it raised on the vnode.
static int fhopen_without_descriptors(const struct fhandle *fh)
{
	struct rlimit rl = {8, 8};
	if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
		return 1;
	while (open("/dev/null", O_RDONLY) >= 0)
		;
	return fhopen(fh, O_WRONLY) == -1 && errno == EMFILE ? 0 : 2;
}

// The checks fhopen makes of the file itself, and what an open by
// handle holds: a running program's image refuses writing; an immutable
// file refuses it to the superuser too; a writer keeps the file from
// being executed until it closes; a lock taken at open goes with the
// last close.
static void case_open_checks(void)
{
	struct fhandle self = fh_of("/bin/t/fhandle");
	CHECK_ERR(fhopen(&self, O_WRONLY), ETXTBSY);
	CHECK_ERR(fhopen(&self, O_RDONLY | O_TRUNC), ETXTBSY);
	scratch_enter(SCRATCH_UFS2);
	T_REQUIRE(mkfile("frozen", "ice") == 0);
	struct fhandle fh = fh_of("frozen");
	CHECK_OK(chflags("frozen", UF_IMMUTABLE));
	CHECK_ERR(fhopen(&fh, O_WRONLY), EPERM);
	CHECK_ERR(fhopen(&fh, O_RDONLY | O_TRUNC), EPERM);
	int fd = fhopen(&fh, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(chflags("frozen", 0));
	CHECK_OK(unlink("frozen"));
	// A socket's name is no file to open.
	int so = socket(AF_LOCAL, SOCK_STREAM, 0);
	T_REQUIRE(so >= 0);
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof sun);
	sun.sun_family = AF_LOCAL;
	strlcpy(sun.sun_path, SCRATCH_MP "/sock", sizeof sun.sun_path);
	T_REQUIRE(bind(so, (struct sockaddr *)&sun, sizeof sun) == 0);
	struct fhandle sh = fh_of("sock");
	CHECK_ERR(fhopen(&sh, O_RDONLY), EOPNOTSUPP);
	CHECK_ERR(fhopen(&sh, O_RDWR), EOPNOTSUPP);
	close(so);
	CHECK_OK(unlink("sock"));

	// A program of our own, to execute.
	int in = open("/bin/probe", O_RDONLY), out = open("prog", O_CREAT | O_WRONLY, 0755);
	T_REQUIRE(in >= 0 && out >= 0);
	static char buf[8192];
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0)
		T_REQUIRE(write(out, buf, (size_t)n) == n);
	close(in);
	close(out);
	struct fhandle ph = fh_of("prog");
	int w = fhopen(&ph, O_WRONLY);
	CHECK(w >= 0);
	CHECK_EQ(exec_text_busy(SCRATCH_MP "/prog"), 1);
	close(w);
	CHECK_EQ(exec_text_busy(SCRATCH_MP "/prog"), 0);
	int r = fhopen(&ph, O_RDONLY);
	CHECK(r >= 0);
	CHECK_EQ(exec_text_busy(SCRATCH_MP "/prog"), 0);
	close(r);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fhopen_without_descriptors(&ph));
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(exec_text_busy(SCRATCH_MP "/prog"), 0);

	int lk = fhopen(&ph, O_RDONLY | O_EXLOCK);
	CHECK(lk >= 0);
	close(lk);
	lk = open("prog", O_RDONLY | O_EXLOCK | O_NONBLOCK);
	CHECK(lk >= 0);
	close(lk);
	CHECK_OK(unlink("prog"));
	scratch_leave();
}

static int ordinary(void)
{
	struct fhandle fh;
	struct stat sb;
	struct statfs sfs;
	char osb[256];
	memset(&fh, 0, sizeof fh);
	if (getfh("/ufs/mine", &fh) != -1 || errno != EPERM)
		return 1;
	if (lgetfh("/ufs/mine", &fh) != -1 || errno != EPERM)
		return 2;
	int fd = open("/ufs/fh.bin", O_RDONLY);
	if (fd < 0 || read(fd, &fh, sizeof fh) != (ssize_t)sizeof fh)
		return 3;
	close(fd);
	if (fhopen(&fh, O_RDONLY) != -1 || errno != EPERM)
		return 4;
	if (fhstat(&fh, &sb) != -1 || errno != EPERM)
		return 5;
	if (fhstatfs(&fh, &sfs) != -1 || errno != EPERM)
		return 6;
	if (kestova4_fhstatfs(&fh, osb) != -1 || errno != EPERM)
		return 7;
	return 0;
}

static void case_superuser_only(void)
{
	scratch_enter(SCRATCH_UFS2);
	T_REQUIRE(mkfile("mine", "x") == 0);
	CHECK_OK(chown("mine", 1001, 20));
	struct fhandle fh = fh_of("mine");
	int fd = open("fh.bin", O_CREAT | O_TRUNC | O_WRONLY, 0644);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(write(fd, &fh, sizeof fh), (ssize_t)sizeof fh);
	close(fd);
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1001);
		_exit(ordinary());
	}
	int st;
	waitpid(pid, &st, 0);
	CHECK_EQ(st, 0);
	CHECK_OK(unlink("fh.bin"));
	CHECK_OK(unlink("mine"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"by_handle", case_by_handle},
    {"refusals", case_refusals},
    {"superuser_only", case_superuser_only},
    {"open_checks", case_open_checks},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
