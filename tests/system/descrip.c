// Descriptors from user space: dup, dup2 and fcntl's duplication, flags
// and status, close-on-exec across exec, F_GETLK seeing another
// process's lock, and whole-file locks.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

static void case_dup_lowest(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int a = dup(p[0]);
	CHECK(a > p[1]);
	CHECK_OK(close(p[0]));
	// The lowest free number comes first.
	CHECK_EQ(dup(p[1]), p[0]);
	CHECK_ERR(dup(-1), EBADF);
	CHECK_ERR(dup(500), EBADF);
}

// Pipe ends are open for reading and writing; a file of the read-only
// root opened O_RDONLY tells the two apart by F_GETFL.
static void case_dup2(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int f = open("/bin/script", O_RDONLY);
	T_REQUIRE(f >= 0);
	CHECK_EQ(fcntl(p[0], F_GETFL) & O_ACCMODE, O_RDWR);
	// Onto a free number, onto an open one (closed first), onto itself.
	CHECK_EQ(dup2(f, 20), 20);
	CHECK_EQ(dup2(f, p[0]), p[0]);
	CHECK_EQ(dup2(p[1], p[1]), p[1]);
	CHECK_EQ(fcntl(p[0], F_GETFL) & O_ACCMODE, O_RDONLY);
	CHECK_EQ(fcntl(20, F_GETFL) & O_ACCMODE, O_RDONLY);
	CHECK_EQ(fcntl(p[1], F_GETFL) & O_ACCMODE, O_RDWR);
	CHECK_ERR(dup2(-1, 5), EBADF);
	CHECK_ERR(dup2(p[1], -1), EBADF);
	CHECK_ERR(dup2(p[1], getdtablesize()), EMFILE);
	// Onto itself the close-on-exec flag stays; a new number never has it.
	CHECK_OK(fcntl(p[1], F_SETFD, FD_CLOEXEC));
	CHECK_EQ(dup2(p[1], p[1]), p[1]);
	CHECK_EQ(fcntl(p[1], F_GETFD), FD_CLOEXEC);
	CHECK_EQ(dup2(p[1], 21), 21);
	CHECK_EQ(fcntl(21, F_GETFD), 0);
	CHECK_ERR(dup2(300, 301), EBADF);
	// Onto itself, a closed number is still an error.
	CHECK_ERR(dup2(40, 40), EBADF);
}

static void case_fcntl_dupfd_and_flags(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	int d = fcntl(p[0], F_DUPFD, 30);
	CHECK_EQ(d, 30);
	CHECK_EQ(fcntl(p[0], F_DUPFD, 30), 31);
	CHECK_ERR(fcntl(p[0], F_DUPFD, -1), EINVAL);
	CHECK_ERR(fcntl(p[0], F_DUPFD, getdtablesize()), EINVAL);
	// The descriptor flag is per descriptor, the status flags per file.
	CHECK_EQ(fcntl(p[0], F_GETFD), 0);
	CHECK_OK(fcntl(p[0], F_SETFD, FD_CLOEXEC));
	CHECK_EQ(fcntl(p[0], F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(30, F_GETFD), 0);
	CHECK_OK(fcntl(p[0], F_SETFL, O_NONBLOCK));
	CHECK(fcntl(30, F_GETFL) & O_NONBLOCK);
	CHECK_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
	char c;
	CHECK_ERR(read(30, &c, 1), EAGAIN);
	CHECK_OK(fcntl(30, F_SETFL, 0));
	CHECK_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
	// The access mode is not F_SETFL's to change.
	int f = open("/bin/script", O_RDONLY);
	T_REQUIRE(f >= 0);
	CHECK_OK(fcntl(f, F_SETFL, O_RDWR | O_APPEND));
	CHECK_EQ(fcntl(f, F_GETFL), O_RDONLY | O_APPEND);
	CHECK_ERR(fcntl(99, F_GETFD), EBADF);
	CHECK_ERR(fcntl(p[0], 12345), EINVAL);
}

static void case_bad_descriptors(void)
{
	int f = open("/bin/script", O_RDONLY);
	T_REQUIRE(f >= 0);
	char c = 'x';
	CHECK_ERR(write(f, &c, 1), EBADF);
	CHECK_EQ(read(f, &c, 1), 1);
	CHECK_EQ(c, '#');
	CHECK_OK(close(f));
	CHECK_ERR(close(f), EBADF);
	CHECK_ERR(close(-1), EBADF);
	CHECK_ERR(read(f, &c, 1), EBADF);
	CHECK_ERR(write(1000, &c, 1), EBADF);
}

// Exec of probe: the descriptors without close-on-exec stay, the others go.
static void case_close_on_exec(void)
{
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_EQ(dup2(p[0], 10), 10);
	CHECK_EQ(dup2(p[0], 11), 11);
	CHECK_EQ(dup2(p[1], 12), 12);
	CHECK_OK(fcntl(11, F_SETFD, FD_CLOEXEC));
	CHECK_OK(fcntl(12, F_SETFD, FD_CLOEXEC));
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"probe", "fds", "10", "--", "11", "12", NULL};
		execve("/bin/probe", argv, NULL);
		_exit(99);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	       "probe: status 0x%x (exit N: argument N wrong)", status);
	// The flag was the child's to lose: here it is still set.
	CHECK_EQ(fcntl(11, F_GETFD), FD_CLOEXEC);
}

// A read lock on a file of the root, seen from a child by F_GETLK.
static void case_getlk(void)
{
	int fd = open("/bin/script", O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct flock fl = {0, 0, 0, F_WRLCK, SEEK_SET};
	CHECK_OK(fcntl(fd, F_GETLK, &fl));
	CHECK_EQ(fl.l_type, F_UNLCK);
	struct flock rd = {2, 5, 0, F_RDLCK, SEEK_SET};
	CHECK_OK(fcntl(fd, F_SETLK, &rd));
	// A write lock on a read-only descriptor is refused.
	struct flock wr = {0, 1, 0, F_WRLCK, SEEK_SET};
	CHECK_ERR(fcntl(fd, F_SETLK, &wr), EBADF);
	pid_t parent = getpid();
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		int cfd = open("/bin/script", O_RDONLY);
		struct flock q = {0, 0, 0, F_WRLCK, SEEK_SET};
		int r = fcntl(cfd, F_GETLK, &q);
		// A read lock elsewhere in the file conflicts with nothing.
		struct flock q2 = {10, 4, 0, F_WRLCK, SEEK_SET};
		int r2 = fcntl(cfd, F_GETLK, &q2);
		struct flock q3 = {0, 0, 0, F_RDLCK, SEEK_SET};
		int r3 = fcntl(cfd, F_GETLK, &q3);
		dprintf(p[1], "%d %d %d %lld %lld %d %d %d %d", r, q.l_type, q.l_pid,
			q.l_start, q.l_len, r2, q2.l_type, r3, q3.l_type);
		_exit(0);
	}
	close(p[1]);
	char buf[128] = {0};
	ssize_t n = read(p[0], buf, sizeof(buf) - 1);
	CHECK(n > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	char want[128];
	snprintf(want, sizeof(want), "0 %d %d 2 5 0 %d 0 %d", F_RDLCK, parent, F_UNLCK, F_UNLCK);
	CHECK_STREQ(buf, want);
	CHECK_ERR(fcntl(fd, F_GETLK, NULL), EFAULT);
	struct flock bad = {0, 0, 0, 99, SEEK_SET};
	CHECK_ERR(fcntl(fd, F_GETLK, &bad), EINVAL);
}

// Whole-file locks belong to the open file: another open of the same
// file waits (or with LOCK_NB gets EAGAIN), a duplicate shares the lock,
// and open's O_EXLOCK/O_SHLOCK take them at open time.
static void case_flock(void)
{
	const char *path = "/bin/script";
	int fd = open(path, O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_OK(flock(fd, LOCK_EX));
	int other = open(path, O_RDONLY);
	T_REQUIRE(other >= 0);
	CHECK_ERR(flock(other, LOCK_SH | LOCK_NB), EAGAIN);
	CHECK_ERR(flock(other, LOCK_EX | LOCK_NB), EAGAIN);
	CHECK_ERR(open(path, O_RDONLY | O_SHLOCK | O_NONBLOCK), EAGAIN);
	// The duplicate is the same open file: it holds the lock already.
	int dupfd = dup(fd);
	CHECK_OK(flock(dupfd, LOCK_EX | LOCK_NB));
	CHECK_OK(flock(dupfd, LOCK_UN));
	CHECK_OK(flock(other, LOCK_SH | LOCK_NB));
	// Shared locks go together; an exclusive one does not join them.
	int third = open(path, O_RDONLY | O_SHLOCK | O_NONBLOCK);
	CHECK(third >= 0);
	CHECK_ERR(open(path, O_RDONLY | O_EXLOCK | O_NONBLOCK), EAGAIN);
	CHECK_ERR(flock(fd, LOCK_EX | LOCK_NB), EAGAIN);
	// Closing the last descriptor of an open file lets its lock go.
	CHECK_OK(close(other));
	CHECK_OK(close(third));
	CHECK_OK(flock(fd, LOCK_EX | LOCK_NB));
	// Without a lock type the call is refused as a bad descriptor is.
	CHECK_ERR(flock(fd, 0), EBADF);
	CHECK_ERR(flock(-1, LOCK_SH), EBADF);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	CHECK_ERR(flock(p[0], LOCK_SH), EOPNOTSUPP);
}

static int sysint(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	return sysctlbyname(name, &v, &len, NULL, 0) == 0 ? v : -1;
}

// A child opens files until it is refused: the system's count of open
// files then, or -1 when the refusal was not ENFILE.
static int fill_file_table(uid_t uid)
{
	volatile int *seen = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0);
	if (seen == MAP_FAILED)
		return -2;
	*seen = -3;
	pid_t pid = fork();
	if (pid == 0) {
		if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
			_exit(1);
		while (open("/", O_RDONLY) >= 0)
			;
		*seen = errno == ENFILE ? sysint("kern.openfiles") : -1;
		_exit(0);
	}
	waitpid(pid, NULL, 0);
	int n = *seen;
	munmap((void *)seen, 4096);
	return n;
}

// The system's file table: an ordinary user is refused with ENFILE a
// twentieth short of kern.maxfiles, root may take the rest; once those
// files are closed, opening works again. (Another process may open or
// close a file meanwhile: a count a little off is not a fault.)
static void case_file_table_full(void)
{
	int maxfiles = sysint("kern.maxfiles");
	T_REQUIRE(maxfiles > 0);
	if (getdtablesize() < maxfiles)
		t_skip("a process may hold only %d of %d files", getdtablesize(), maxfiles);
	int user = maxfiles - maxfiles / 20;
	int n = fill_file_table(1);
	CHECKF(n >= user - 2 && n <= user + 2, "an ordinary user stopped at %d open files, want %d",
	       n, user);
	n = fill_file_table(0);
	CHECKF(n >= maxfiles - 2 && n <= maxfiles, "root stopped at %d open files, want %d", n,
	       maxfiles);
	int fd = open("/", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

static const struct t_case cases[] = {
	{"dup_lowest", case_dup_lowest},
	{"dup2", case_dup2},
	{"fcntl_dupfd_and_flags", case_fcntl_dupfd_and_flags},
	{"bad_descriptors", case_bad_descriptors},
	{"close_on_exec", case_close_on_exec},
	{"getlk", case_getlk},
	{"flock", case_flock},
	{"file_table_full", case_file_table_full},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
