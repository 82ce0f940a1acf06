// Opening, creating, naming and listing files as ordinary programs meet
// them: open's flags (access mode 3, create, exclusive, truncate, the lock
// requests), creat, mknod and mkfifo, the path limits of lookups, mkdir
// and rmdir, rename and unlink, and directory listings read in pieces,
// on the UFS scratch volume and on a FAT volume, each in a directory of
// its own that the case removes again.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <thr.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fat_scratch.h"
#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);
int fsync(int fd);
int __sys_ocreat(const char *path, int mode);
int undelete(const char *path);

#define S_IFWHT_ 0160000   // a whiteout: a name that hides nothing

static int mkfile(const char *path, const char *body)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	if (fd < 0)
		return -1;
	if (body != NULL && write(fd, body, strlen(body)) != (ssize_t)strlen(body)) {
		close(fd);
		return -1;
	}
	close(fd);
	return 0;
}

static off_t size_of(const char *path)
{
	struct stat sb;
	return stat(path, &sb) == 0 ? sb.st_size : -1;
}

// The lowest free descriptor.
static int next_fd(void)
{
	int fd = dup(0);
	if (fd >= 0)
		close(fd);
	return fd;
}

// Runs fn in a child as user 1001; its exit status (0: as wanted).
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

// Runs fn in a child as it is; its exit status (0: as wanted).
static int in_child(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int st = -1;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

// ---- The FAT volume -------------------------------------------------------

// Mounts the FAT16 volume with long names and enters a directory of the
// case's own on it.
static void fat_enter(const char *dir)
{
	char dev[32];
	if (fat_scratch_disk("fat16", dev, sizeof dev) != 0)
		t_skip("no FAT16 volume preloaded");
	T_REQUIRE(fat_scratch_mount("fat16") == 0);
	T_REQUIRE(chdir(FAT_MP) == 0);
	T_REQUIRE(mkdir(dir, 0755) == 0);
	T_REQUIRE(chdir(dir) == 0);
}

static void fat_leave(const char *dir)
{
	CHECK_OK(chdir(FAT_MP));
	CHECK_OK(rmdir(dir));
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(FAT_MP, 0));
}

static void ufs_enter(const char *dir)
{
	scratch_enter(SCRATCH_UFS2);
	T_REQUIRE(mkdir(dir, 0755) == 0);
	T_REQUIRE(chdir(dir) == 0);
}

static void ufs_leave(const char *dir)
{
	CHECK_OK(chdir(".."));
	CHECK_OK(rmdir(dir));
	scratch_leave();
}

// ---- What both file systems must do ----------------------------------------

// open, creat and their flags in the current directory.
static void open_rows(void)
{
	umask(0);
	// Access mode 3 is refused and uses no descriptor.
	int lowest = next_fd();
	CHECK_ERR(open("f", O_RDWR | O_WRONLY | O_CREAT, 0644), EINVAL);
	CHECK_EQ(next_fd(), lowest);
	CHECK_ERR(size_of("f"), ENOENT);

	CHECK_OK(mkfile("f", "twelve bytes"));
	CHECK_ERR(open("f", O_CREAT | O_EXCL | O_RDWR, 0644), EEXIST);
	CHECK_EQ(size_of("f"), 12);
	// Creating an existing file without O_EXCL opens it as it is.
	int fd = open("f", O_CREAT | O_RDWR, 0644);
	CHECK_OK(fd);
	CHECK_EQ(size_of("f"), 12);
	close(fd);

	// O_TRUNC with read-only access truncates, and the descriptor stays
	// read-only.
	fd = open("f", O_RDONLY | O_TRUNC);
	CHECK_OK(fd);
	CHECK_EQ(size_of("f"), 0);
	CHECK_ERR(write(fd, "x", 1), EBADF);
	close(fd);

	// creat: write-only, created or truncated.
	CHECK_OK(mkfile("f", "something"));
	fd = __sys_ocreat("f", 0600);
	CHECK_OK(fd);
	CHECK_EQ(size_of("f"), 0);
	char c;
	CHECK_ERR(read(fd, &c, 1), EBADF);
	CHECK_EQ(write(fd, "abc", 3), 3);
	close(fd);
	fd = __sys_ocreat("g", 0600);
	CHECK_OK(fd);
	CHECK_EQ(size_of("g"), 0);
	close(fd);

	// O_APPEND writes at the end wherever the offset was.
	fd = open("f", O_WRONLY | O_APPEND);
	CHECK_OK(fd);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(write(fd, "de", 2), 2);
	close(fd);
	CHECK_EQ(size_of("f"), 5);
	char buf[8] = {0};
	fd = open("f", O_RDONLY);
	CHECK_EQ(read(fd, buf, sizeof buf), 5);
	CHECK_STREQ(buf, "abcde");
	close(fd);

	// Directories: not for writing or truncating; O_CREAT of an existing
	// one only opens it.
	CHECK_OK(mkdir("d", 0755));
	CHECK_ERR(open("d", O_WRONLY), EISDIR);
	CHECK_ERR(open("d", O_RDWR), EISDIR);
	CHECK_ERR(open("d", O_RDONLY | O_TRUNC), EISDIR);
	CHECK_ERR(open("d", O_WRONLY | O_CREAT, 0644), EISDIR);
	CHECK_ERR(open("d", O_RDONLY | O_CREAT | O_EXCL, 0644), EEXIST);
	CHECK_EQ(next_fd(), lowest);
	fd = open("d", O_RDONLY | O_CREAT, 0644);
	CHECK_OK(fd);
	struct stat sb;
	CHECK_OK(fstat(fd, &sb));
	CHECK(S_ISDIR(sb.st_mode));
	close(fd);
	// A slash after a file, or a missing directory in the middle.
	CHECK_ERR(open("f/", O_RDONLY), ENOTDIR);
	CHECK_ERR(open("f/x", O_RDONLY | O_CREAT, 0644), ENOTDIR);
	CHECK_ERR(open("nodir/x", O_RDONLY | O_CREAT, 0644), ENOENT);
	CHECK_ERR(open("new/", O_RDWR | O_CREAT, 0644), ENOENT);
	CHECK_ERR(size_of("new"), ENOENT);
	CHECK_ERR(open("", O_RDONLY), ENOENT);
	CHECK_ERR(open("nothere", O_RDONLY), ENOENT);

	CHECK_OK(rmdir("d"));
	CHECK_OK(unlink("f"));
	CHECK_OK(unlink("g"));
}

// The whole-file locks an open may take.
static void lock_rows(void)
{
	CHECK_OK(mkfile("l", NULL));
	int a = open("l", O_RDONLY | O_EXLOCK | O_NONBLOCK);
	CHECK_OK(a);
	int lowest = next_fd();
	CHECK_ERR(open("l", O_RDONLY | O_EXLOCK | O_NONBLOCK), EWOULDBLOCK);
	CHECK_ERR(open("l", O_RDONLY | O_SHLOCK | O_NONBLOCK), EWOULDBLOCK);
	// The refused opens closed their descriptors again.
	CHECK_EQ(next_fd(), lowest);
	// The last close gives the lock back.
	close(a);
	a = open("l", O_RDONLY | O_SHLOCK | O_NONBLOCK);
	int b = open("l", O_RDWR | O_SHLOCK | O_NONBLOCK);
	CHECK_OK(a);
	CHECK_OK(b);
	CHECK_ERR(open("l", O_RDONLY | O_EXLOCK | O_NONBLOCK), EWOULDBLOCK);
	close(a);
	close(b);
	// Without O_NONBLOCK the second opener waits for the first to close.
	a = open("l", O_RDONLY | O_EXLOCK);
	CHECK_OK(a);
	int p[2];
	T_REQUIRE(pipe(p) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		// Never outlives the case, whatever the open does.
		struct itimerval it = {{0, 0}, {5, 0}};
		setitimer(ITIMER_REAL, &it, NULL);
		// The inherited descriptor shares the lock: only the parent's
		// holds it.
		close(a);
		close(p[0]);
		write(p[1], "w", 1);
		int fd = open("l", O_RDONLY | O_EXLOCK);
		write(p[1], fd >= 0 ? "o" : "e", 1);
		_exit(0);
	}
	close(p[1]);
	char c = 0;
	CHECK_EQ(read(p[0], &c, 1), 1);
	// The child is in (or about to be in) its open: nothing may come yet.
	struct timespec ts = {0, 300000000};
	nanosleep(&ts, NULL);
	fcntl(p[0], F_SETFL, O_NONBLOCK);
	CHECK_ERR(read(p[0], &c, 1), EAGAIN);
	fcntl(p[0], F_SETFL, 0);
	close(a);
	CHECK_EQ(read(p[0], &c, 1), 1);
	CHECK_EQ(c, 'o');
	int st;
	waitpid(pid, &st, 0);
	close(p[0]);
	CHECK_OK(unlink("l"));
}

static void *open_reader(void *arg)
{
	*(int *)arg = open("cf", O_RDONLY);
	return NULL;
}

// A descriptor closed by another thread while its open still waits: the
// open returns the number all the same and keeps nothing open behind it.
static void case_close_during_open(void)
{
	ufs_enter("cd");
	CHECK_OK(mkfifo("cf", 0600));
	signal(SIGPIPE, SIG_IGN);
	int n = next_fd();
	int got = -2;
	struct rt_thread t = {0};   // no stack yet: the library maps one
	T_REQUIRE(rt_thread_start(&t, open_reader, &got, 0) == 0);
	// The slot is taken once the open has its descriptor; it then waits
	// for a writer.
	for (int i = 0; i < 2000 && fcntl(n, F_GETFD) == -1; i++) {
		struct timespec ts = {0, 5000000};
		nanosleep(&ts, NULL);
	}
	T_REQUIRE(fcntl(n, F_GETFD) != -1);
	CHECK_OK(close(n));
	CHECK_EQ(dup2(0, n), n);   // the number now names something else
	int w = open("cf", O_WRONLY);
	CHECK_OK(w);
	rt_thread_join(&t);
	CHECK_EQ(got, n);
	// The reader the open made was closed again: nobody reads the FIFO.
	CHECK_ERR(write(w, "x", 1), EPIPE);
	struct stat a, b;
	CHECK_OK(fstat(n, &a));
	CHECK_OK(fstat(0, &b));
	CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
	close(w);
	close(n);
	CHECK_OK(unlink("cf"));
	ufs_leave("cd");
}

// mkdir and rmdir, their modes and refusals.
static void dir_rows(int modes)
{
	umask(022);
	CHECK_OK(mkdir("m", 07777));
	struct stat sb;
	CHECK_OK(stat("m", &sb));
	CHECK(S_ISDIR(sb.st_mode));
	if (modes)
		CHECK_EQ(sb.st_mode & 07777, 0755);
	CHECK_ERR(mkdir("m", 0755), EEXIST);
	CHECK_ERR(mkdir("m/", 0755), EEXIST);
	CHECK_OK(mkdir("t/", 0755));   // a trailing slash names the directory
	CHECK_OK(stat("t", &sb));
	CHECK(S_ISDIR(sb.st_mode));
	CHECK_OK(mkdir("t/in//", 0755));
	CHECK_ERR(mkdir("nodir/x", 0755), ENOENT);
	CHECK_OK(mkfile("m/file", "x"));
	CHECK_ERR(mkdir("m/file", 0755), EEXIST);
	CHECK_ERR(mkdir("m/file/x", 0755), ENOTDIR);
	CHECK_ERR(mkdir("", 0755), ENOENT);

	CHECK_ERR(rmdir("m/file"), ENOTDIR);
	CHECK_ERR(rmdir("m/file/"), ENOTDIR);
	CHECK_ERR(rmdir("m"), ENOTEMPTY);
	CHECK_ERR(rmdir("m/."), EINVAL);
	CHECK_ERR(rmdir("m/.."), EINVAL);
	CHECK_ERR(rmdir("nothere"), ENOENT);
	CHECK_OK(unlink("m/file"));
	CHECK_OK(rmdir("m/"));
	CHECK_ERR(stat("m", &sb), ENOENT);
	CHECK_ERR(rmdir("t"), ENOTEMPTY);
	CHECK_OK(rmdir("t/in"));
	CHECK_OK(rmdir("t"));
}

// rename and unlink between files and directories.
static void rename_rows(void)
{
	CHECK_OK(mkfile("a", "first"));
	CHECK_OK(mkfile("b", "second!"));
	CHECK_OK(mkdir("d", 0755));
	CHECK_OK(mkdir("e", 0755));
	CHECK_OK(mkfile("e/x", "x"));

	// A file replaces another.
	CHECK_OK(rename("a", "b"));
	CHECK_ERR(size_of("a"), ENOENT);
	CHECK_EQ(size_of("b"), 5);
	// Into a directory, and back under a new name.
	CHECK_OK(rename("b", "d/b"));
	CHECK_EQ(size_of("d/b"), 5);
	CHECK_OK(rename("d/b", "c"));
	CHECK_EQ(size_of("c"), 5);
	// Type mismatches and a directory onto one that is not empty.
	CHECK_ERR(rename("c", "d"), EISDIR);
	CHECK_ERR(rename("d", "c"), ENOTDIR);
	CHECK_ERR(rename("d", "e"), ENOTEMPTY);
	CHECK_ERR(rename("c/", "z"), ENOTDIR);
	CHECK_ERR(rename("nothere", "z"), ENOENT);
	CHECK_ERR(rename("c", "nodir/z"), ENOENT);
	// "." and ".." are no names to move, nor a directory into itself.
	CHECK_ERR(rename("d/.", "z"), EINVAL);
	CHECK_ERR(rename("d/..", "z"), EINVAL);
	CHECK_ERR(rename("c", "d/.."), EINVAL);
	CHECK_ERR(rename("e", "e/sub"), EINVAL);
	// The root as the new name: no directory replaces it, and a file is
	// told it names a directory.
	CHECK_ERR(rename("d", "/"), EINVAL);
	CHECK_ERR(rename("c", "/"), EISDIR);
	CHECK_OK(mkdir("e/sub", 0755));
	CHECK_ERR(rename("e", "e/sub/deeper"), EINVAL);
	CHECK_OK(rmdir("e/sub"));
	// A directory replaces an empty one.
	CHECK_OK(rename("e", "d"));
	CHECK_ERR(size_of("e"), ENOENT);
	CHECK_EQ(size_of("d/x"), 1);
	// The moved directory's ".." is its new parent.
	CHECK_OK(mkdir("p", 0755));
	CHECK_OK(rename("d", "p/d"));
	struct stat up, parent;
	CHECK_OK(stat("p/d/..", &up));
	CHECK_OK(stat("p", &parent));
	CHECK(up.st_ino == parent.st_ino);

	CHECK_ERR(unlink("p"), EPERM);
	CHECK_ERR(unlink("p/."), EPERM);
	CHECK_ERR(unlink("c/"), ENOTDIR);
	CHECK_ERR(unlink("nothere"), ENOENT);
	CHECK_OK(unlink("p/d/x"));
	CHECK_OK(rmdir("p/d"));
	CHECK_OK(rmdir("p"));
	CHECK_OK(unlink("c"));
}

// Truncation, seeking past the end and synchronisation.
static void size_rows(void)
{
	CHECK_OK(mkfile("s", "0123456789"));
	CHECK_OK(truncate("s", 4));
	CHECK_EQ(size_of("s"), 4);
	CHECK_OK(truncate("s", 70000));
	CHECK_EQ(size_of("s"), 70000);
	int fd = open("s", O_RDWR);
	T_REQUIRE(fd >= 0);
	char buf[16];
	CHECK_EQ(pread(fd, buf, 8, 0), 8);
	CHECK(memcmp(buf, "0123\0\0\0\0", 8) == 0);
	CHECK_EQ(pread(fd, buf, 4, 69996), 4);
	CHECK(memcmp(buf, "\0\0\0\0", 4) == 0);
	// A write past the end leaves zeros between.
	CHECK_EQ(lseek(fd, 80000, SEEK_SET), 80000);
	CHECK_EQ(write(fd, "end", 3), 3);
	CHECK_EQ(size_of("s"), 80003);
	CHECK_EQ(pread(fd, buf, 4, 79999), 4);
	CHECK(memcmp(buf, "\0end", 4) == 0);
	CHECK_EQ(lseek(fd, -3, SEEK_END), 80000);
	CHECK_OK(fsync(fd));
	CHECK_OK(ftruncate(fd, 0));
	CHECK_EQ(size_of("s"), 0);
	CHECK_EQ(read(fd, buf, 1), 0);
	close(fd);
	CHECK_OK(mkdir("sd", 0755));
	CHECK_ERR(truncate("sd", 0), EISDIR);
	CHECK_ERR(truncate("s", -1), EINVAL);
	CHECK_OK(rmdir("sd"));
	CHECK_OK(unlink("s"));
}

// Names a directory listing holds, read n bytes at a time; every read's
// base is the offset before it. Returns how many names were found.
static int list_dir(const char *path, int n, char names[][16], int max)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	static char buf[8192];
	int found = 0;
	for (;;) {
		off_t before = lseek(fd, 0, SEEK_CUR);
		long base = -1;
		int got = getdirentries(fd, buf, n, &base);
		if (got < 0) {
			found = -1;
			break;
		}
		CHECKF(base == (long)before, "read of %d bytes: base %ld, offset was %ld", n, base,
		       (long)before);
		if (got == 0)
			break;
		for (int off = 0; off < got;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (d->d_reclen == 0)
				break;
			// An entry holds its name, its NUL and zeros up to its
			// length: nothing of the kernel's memory.
			for (int k = 8 + d->d_namlen; k < d->d_reclen && off + k < got; k++)
				if (buf[off + k] != 0) {
					t_fail(__FILE__, __LINE__,
					       "%s: entry \"%.*s\": byte %d of %d is %#x", path,
					       d->d_namlen, d->d_name, k, d->d_reclen,
					       (unsigned char)buf[off + k]);
					break;
				}
			if (d->d_fileno != 0 && found < max) {
				snprintf(names[found], 16, "%.*s", d->d_namlen, d->d_name);
				found++;
			}
			off += d->d_reclen;
		}
	}
	close(fd);
	return found;
}

static int has_name(char names[][16], int n, const char *name)
{
	int k = 0;
	for (int i = 0; i < n; i++)
		k += strcmp(names[i], name) == 0;
	return k;
}

// A count past what a read can return is refused on every file system,
// not taken for the end of the directory.
static void huge_count_rows(const char *dir)
{
	int fd = open(dir, O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[1024];
	static const unsigned counts[] = {0x80000000u, 0xfffffff0u, 0x7ffffff0u};
	for (int i = 0; i < T_COUNT(counts); i++) {
		long base;
		errno = 0;
		int n = getdirentries(fd, buf, counts[i], &base);
		if (counts[i] > 0x7fffffffu)
			CHECKF(n == -1 && errno == EINVAL, "%s: count %#x: %d, %s", dir, counts[i], n,
			       strerror(errno));
		else
			CHECKF(n > 0, "%s: count %#x: %d, %s", dir, counts[i], n, strerror(errno));
		lseek(fd, 0, SEEK_SET);
	}
	close(fd);
}

// A buffer too small for the next entry is refused, not taken for the
// end of the directory, and the position stays where it was.
static void small_buffer_rows(const char *dir)
{
	int fd = open(dir, O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[1024];
	long base;
	errno = 0;
	int n = getdirentries(fd, buf, 8, &base);
	CHECKF(n == -1 && errno == EINVAL, "%s: 8-byte buffer: %d, %s", dir, n, strerror(errno));
	CHECK_EQ(lseek(fd, 0, SEEK_CUR), 0);
	n = getdirentries(fd, buf, sizeof buf, &base);
	CHECKF(n > 0, "%s: then %d, %s", dir, n, strerror(errno));
	close(fd);
}

// Listings of a directory of many names, whole and in small pieces.
static void listing_rows(void)
{
	enum { N = 60 };
	CHECK_OK(mkdir("ls", 0755));
	char p[40];
	for (int i = 0; i < N; i++) {
		snprintf(p, sizeof p, "ls/name%02d", i);
		CHECK_OK(mkfile(p, NULL));
	}
	static char names[N + 8][16];
	static const int sizes[] = {8192, 4096, 512};
	for (int s = 0; s < T_COUNT(sizes); s++) {
		memset(names, 0, sizeof names);
		int n = list_dir("ls", sizes[s], names, N + 8);
		CHECKF(n == N + 2, "reads of %d bytes: %d names", sizes[s], n);
		CHECKF(has_name(names, n, ".") == 1 && has_name(names, n, "..") == 1,
		       "reads of %d bytes: no . or ..", sizes[s]);
		for (int i = 0; i < N; i++) {
			snprintf(p, sizeof p, "name%02d", i);
			CHECKF(has_name(names, n, p) == 1, "reads of %d bytes: %s %d times", sizes[s],
			       p, has_name(names, n, p));
		}
	}
	// Seeking back to a read's base reads the same entries again.
	int fd = open("ls", O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char one[512], two[512];
	long base0, base1, again;
	int n0 = getdirentries(fd, one, sizeof one, &base0);
	int n1 = getdirentries(fd, one, sizeof one, &base1);
	CHECK(n0 > 0 && n1 > 0);
	CHECK(base1 > base0);
	CHECK_EQ(lseek(fd, base1, SEEK_SET), base1);
	CHECK_EQ(getdirentries(fd, two, sizeof two, &again), n1);
	CHECK_EQ(again, base1);
	CHECK(memcmp(one, two, n1) == 0);
	close(fd);
	for (int i = 0; i < N; i++) {
		snprintf(p, sizeof p, "ls/name%02d", i);
		CHECK_OK(unlink(p));
	}
	CHECK_OK(rmdir("ls"));
}

// ---- UFS ------------------------------------------------------------------

static void case_ufs_open(void)
{
	ufs_enter("op");
	open_rows();
	umask(0);
	// O_CREAT never sets the sticky bit; the set-id bits it keeps.
	int fd = open("sticky", O_CREAT | O_RDWR, 01777);
	CHECK_OK(fd);
	close(fd);
	struct stat sb;
	CHECK_OK(stat("sticky", &sb));
	CHECK_EQ(sb.st_mode, S_IFREG | 0777);
	fd = open("setid", O_CREAT | O_RDWR, 06755);
	close(fd);
	CHECK_OK(stat("setid", &sb));
	CHECK_EQ(sb.st_mode, S_IFREG | 06755);
	// Symbolic links: O_EXCL never follows one, O_NOFOLLOW refuses one.
	CHECK_OK(symlink("target", "dangling"));
	CHECK_ERR(open("dangling", O_CREAT | O_EXCL | O_RDWR, 0644), EEXIST);
	CHECK_ERR(lstat("target", &sb), ENOENT);
	CHECK_ERR(open("dangling", O_RDONLY | O_NOFOLLOW), EMLINK);
	fd = open("dangling", O_CREAT | O_RDWR, 0644);   // made through the link
	CHECK_OK(fd);
	close(fd);
	CHECK_OK(lstat("target", &sb));
	CHECK(S_ISREG(sb.st_mode));
	CHECK_OK(unlink("dangling"));
	CHECK_OK(unlink("target"));
	CHECK_OK(unlink("sticky"));
	CHECK_OK(unlink("setid"));
	ufs_leave("op");
}

static void case_ufs_locks(void)
{
	ufs_enter("lk");
	lock_rows();
	ufs_leave("lk");
}

static int mknod_user(void)
{
	// Refused before the lookup: the missing directory is not reported.
	if (mknod("/nodir/x", S_IFCHR | 0600, 0) != -1 || errno != EPERM)
		return 1;
	if (mknod("/nodir/x", S_IFMT | 0600, 0) != -1 || errno != EPERM)
		return 2;
	// A FIFO is anyone's.
	if (mkfifo("userfifo", 0600) != 0)
		return 3;
	return unlink("userfifo") == 0 ? 0 : 4;
}

// A new file keeps its set-group-id bit only when its group (the
// directory's) is one of the creator's, or the creator is the superuser.
static int setgid_user(void)
{
	gid_t g = 1001;
	if (setgroups(1, &g) != 0 || setgid(1001) != 0 || setuid(1001) != 0)
		return 1;
	static const struct {
		const char *path;
		int mode;
	} rows[] = {
	    {"sg_other", 0755},      // group 0: not the user's
	    {"sgdir/sg_own", 02755}, // group 1001: the user's
	};
	for (int i = 0; i < T_COUNT(rows); i++) {
		int fd = open(rows[i].path, O_CREAT | O_WRONLY, 02755);
		if (fd < 0)
			return 2 + 2 * i;
		close(fd);
		struct stat sb;
		if (stat(rows[i].path, &sb) != 0 || (sb.st_mode & 07777) != rows[i].mode)
			return 3 + 2 * i;
	}
	return 0;
}

// The test is of the effective user: a program whose real user is not
// the superuser but whose effective one is may make nodes.
static int mknod_effective_root(void)
{
	if (setreuid(1001, 0) != 0 || getuid() != 1001 || geteuid() != 0)
		return 1;
	if (mknod("erwh", S_IFWHT_, 0) != 0)
		return 2;
	return mknod("erc", S_IFCHR | 0600, 7) == 0 ? 0 : 3;
}

static void case_ufs_nodes(void)
{
	ufs_enter("nd");
	CHECK_OK(chmod(".", 0777));
	umask(0);
	CHECK_OK(mknod("c", S_IFCHR | 01640, 0x1234));
	struct stat sb;
	CHECK_OK(stat("c", &sb));
	CHECK_EQ(sb.st_mode, S_IFCHR | 01640);   // the sticky bit survives
	CHECK_EQ(sb.st_rdev, 0x1234);
	CHECK_OK(mknod("b", S_IFBLK | 0600, 0x55));
	CHECK_OK(stat("b", &sb));
	CHECK((sb.st_mode & S_IFMT) == S_IFBLK && sb.st_rdev == 0x55);
	CHECK_ERR(mknod("c", S_IFCHR | 0600, 1), EEXIST);
	// Types that mknod does not make, after the lookup.
	CHECK_ERR(mknod("r", S_IFREG | 0600, 0), EINVAL);
	CHECK_ERR(mknod("p", S_IFIFO | 0600, 0), EINVAL);
	CHECK_ERR(mknod("c", S_IFREG | 0600, 0), EEXIST);
	CHECK_ERR(lstat("r", &sb), ENOENT);
	CHECK_OK(mkfifo("fifo", 01666));
	CHECK_OK(lstat("fifo", &sb));
	CHECK_EQ(sb.st_mode, S_IFIFO | 01666);
	CHECK_ERR(mkfifo("fifo", 0600), EEXIST);
	CHECK_ERR(mkfifo("c", 0600), EEXIST);
	CHECK_ERR(mkfifo("nodir/f", 0600), ENOENT);
	CHECK_OK(mkdir("sgdir", 0777));
	CHECK_OK(chown("sgdir", 0, 1001));
	CHECK_OK(chmod("sgdir", 0777));
	CHECK_EQ(in_child(setgid_user), 0);
	int sfd = open("sg_made", O_CREAT | O_WRONLY, 02755);
	CHECK_OK(sfd);
	close(sfd);
	CHECK_OK(stat("sg_made", &sb));
	CHECK_EQ(sb.st_mode & 07777, 02755);
	CHECK_OK(unlink("sg_made"));
	CHECK_OK(unlink("sg_other"));
	CHECK_OK(unlink("sgdir/sg_own"));
	CHECK_OK(rmdir("sgdir"));
	umask(077);
	CHECK_OK(mkfifo("masked", 0666));
	CHECK_OK(lstat("masked", &sb));
	CHECK_EQ(sb.st_mode, S_IFIFO | 0600);
	CHECK_EQ(as_user(mknod_user), 0);
	CHECK_EQ(in_child(mknod_effective_root), 0);
	CHECK_OK(undelete("erwh"));
	CHECK_OK(unlink("erc"));
	// The shell's "> fifo": truncation means nothing to a FIFO and must
	// not fail the open.
	int rd = open("fifo", O_RDONLY | O_NONBLOCK);
	CHECK_OK(rd);
	int wr = open("fifo", O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
	CHECK_OK(wr);
	CHECK_EQ(write(wr, "p", 1), 1);
	char ch = 0;
	CHECK_EQ(read(rd, &ch, 1), 1);
	CHECK_EQ(ch, 'p');
	close(wr);
	close(rd);
	// A whiteout is no file; undelete takes it away, refuses a name that
	// exists, and finds nothing where there is neither.
	CHECK_OK(mknod("wh", S_IFWHT_, 0));
	CHECK_ERR(lstat("wh", &sb), ENOENT);
	CHECK_ERR(mknod("c", S_IFWHT_, 0), EEXIST);
	CHECK_OK(undelete("wh"));
	CHECK_ERR(undelete("wh"), ENOENT);
	CHECK_ERR(undelete("c"), EEXIST);
	CHECK_ERR(undelete("nothere"), ENOENT);
	CHECK_ERR(undelete("nodir/wh"), ENOENT);
	// A name made over a whiteout is an ordinary file.
	CHECK_OK(mknod("wh", S_IFWHT_, 0));
	CHECK_OK(mkfile("wh", "x"));
	CHECK_EQ(size_of("wh"), 1);
	// and opaque (a union above it would not look below), as is a
	// directory made over one; names made elsewhere are not.
	CHECK_OK(lstat("wh", &sb));
	CHECK(sb.st_flags & UF_OPAQUE);
	CHECK_OK(mknod("whd", S_IFWHT_, 0));
	CHECK_OK(mkdir("whd", 0755));
	CHECK_OK(lstat("whd", &sb));
	CHECK(sb.st_flags & UF_OPAQUE);
	CHECK_OK(rmdir("whd"));
	CHECK_OK(lstat("c", &sb));
	CHECK(!(sb.st_flags & UF_OPAQUE));
	CHECK_ERR(undelete("wh"), EEXIST);
	CHECK_OK(unlink("wh"));
	CHECK_ERR(lstat("wh", &sb), ENOENT);
	CHECK_OK(unlink("masked"));
	CHECK_OK(unlink("fifo"));
	CHECK_OK(unlink("b"));
	CHECK_OK(unlink("c"));
	ufs_leave("nd");
}

static void case_ufs_dirs(void)
{
	ufs_enter("dr");
	dir_rows(1);
	// An immutable directory stays, as does one whose parent may only
	// grow.
	static const struct {
		const char *flagged, *victim;
		unsigned long flags;
	} kept[] = {
	    {"im", "im", UF_IMMUTABLE},
	    {"ap", "ap/c", UF_APPEND},
	};
	for (int i = 0; i < T_COUNT(kept); i++) {
		CHECK_OK(mkdir(kept[i].flagged, 0755));
		if (strcmp(kept[i].victim, kept[i].flagged) != 0)
			CHECK_OK(mkdir(kept[i].victim, 0755));
		CHECK_OK(chflags(kept[i].flagged, kept[i].flags));
		CHECK_ERR(rmdir(kept[i].victim), EPERM);
		CHECK_OK(chflags(kept[i].flagged, 0));
		CHECK_OK(rmdir(kept[i].victim));
		if (strcmp(kept[i].victim, kept[i].flagged) != 0)
			CHECK_OK(rmdir(kept[i].flagged));
	}
	ufs_leave("dr");
	// The root of a mounted file system is no directory to remove, nor a
	// name to unlink.
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(mkdir("vfsopen-mnt", 0755));
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP "/vfsopen-mnt") == 0);
	CHECK_ERR(rmdir("vfsopen-mnt"), EBUSY);
	CHECK_ERR(rmdir(SCRATCH_MP "/vfsopen-mnt/"), EBUSY);
	CHECK_ERR(unlink("vfsopen-mnt"), EPERM);
	CHECK_ERR(rename("vfsopen-mnt", "vfsopen-moved"), EXDEV);
	CHECK_ERR(lstat("vfsopen-moved", &(struct stat){0}), ENOENT);
	CHECK_OK(unmount(SCRATCH_MP "/vfsopen-mnt", 0));
	CHECK_OK(rmdir("vfsopen-mnt"));
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
	// A descriptor of the directory under a mount stands for the mounted
	// file system's root.
	int fd = open(SCRATCH_MP, O_RDONLY);
	T_REQUIRE(fd >= 0);
	struct stat under;
	CHECK_OK(fstat(fd, &under));
	T_REQUIRE(scratch_mount(SCRATCH_UFS2, SCRATCH_MP) == 0);
	struct stat root;
	CHECK_OK(stat(SCRATCH_MP, &root));
	CHECK(root.st_dev != under.st_dev);
	CHECK_OK(fchdir(fd));
	struct stat here;
	CHECK_OK(stat(".", &here));
	CHECKF(here.st_dev == root.st_dev && here.st_ino == root.st_ino,
	       "fchdir: in %u/%u, the mounted root is %u/%u", here.st_dev, here.st_ino,
	       root.st_dev, root.st_ino);
	close(fd);
	scratch_leave();
}

static void case_ufs_rename(void)
{
	ufs_enter("rn");
	rename_rows();
	// Across file systems: the UFS1 volume beside it.
	CHECK_OK(mkfile("x", NULL));
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, FAT_MP) == 0);
	CHECK_ERR(rename("x", FAT_MP "/vfsopen-x"), EXDEV);
	CHECK_ERR(link("x", FAT_MP "/vfsopen-x"), EXDEV);
	CHECK_ERR(lstat(FAT_MP "/vfsopen-x", &(struct stat){0}), ENOENT);
	CHECK_OK(unmount(FAT_MP, 0));
	CHECK_OK(unlink("x"));
	ufs_leave("rn");
}

static void case_ufs_size(void)
{
	ufs_enter("sz");
	size_rows();
	ufs_leave("sz");
}

static void case_ufs_listing(void)
{
	ufs_enter("li");
	listing_rows();
	ufs_leave("li");
}

static int refusals_as_user(void)
{
	int bad = 0;
	struct stat sb;
	struct timeval tv[2] = {{1, 0}, {2, 0}};
	bad |= !(open("private/f", O_RDONLY) == -1 && errno == EACCES);
	bad |= !(open("ro", O_WRONLY) == -1 && errno == EACCES) << 1;
	bad |= !(open("ro", O_RDONLY | O_TRUNC) == -1 && errno == EACCES) << 2;
	bad |= !(stat("private/f", &sb) == -1 && errno == EACCES) << 3;
	bad |= !(access("ro", W_OK) == -1 && errno == EACCES) << 4;
	bad |= !(chmod("ro", 0777) == -1 && errno == EPERM) << 5;
	bad |= !(chown("ro", 1001, 1001) == -1 && errno == EPERM) << 6;
	bad |= !(utimes("ro", tv) == -1 && errno == EPERM) << 7;
	bad |= !(truncate("ro", 0) == -1 && errno == EACCES) << 8;
	bad |= !(unlink("private/f") == -1 && errno == EACCES) << 9;
	bad |= !(rename("private/f", "g") == -1 && errno == EACCES) << 10;
	bad |= !(mkdir("private/d", 0755) == -1 && errno == EACCES) << 11;
	bad |= !(chdir("private") == -1 && errno == EACCES) << 12;
	bad |= !(chroot(".") == -1 && errno == EPERM) << 13;
	bad |= !(link("ro", "private/l") == -1 && errno == EACCES) << 14;
	bad |= !(symlink("x", "private/s") == -1 && errno == EACCES) << 15;
	return bad == 0 ? 0 : 1;
}

// Refused calls of every family hold nothing: the volume unmounts after
// them, and the names they were refused for are still as they were.
static void case_ufs_refusals_release(void)
{
	ufs_enter("rr");
	CHECK_OK(chmod(".", 0777));
	CHECK_OK(mkdir("private", 0700));
	CHECK_OK(mkfile("private/f", "x"));
	CHECK_OK(mkfile("ro", "x"));
	CHECK_OK(chmod("ro", 0444));
	CHECK_OK(mkdir("d", 0755));
	CHECK_OK(mkfile("d/x", NULL));
	CHECK_OK(symlink("ro", "sl"));
	struct stat sb;
	char buf[8];
	long base;
	CHECK_ERR(link("d", "d2"), EPERM);
	CHECK_ERR(link("ro", "d"), EEXIST);
	CHECK_ERR(link("nothere", "x"), ENOENT);
	CHECK_ERR(link("ro", "ro/x"), ENOTDIR);
	CHECK_ERR(symlink("x", "d"), EEXIST);
	CHECK_ERR(symlink("x", "nodir/x"), ENOENT);
	CHECK_ERR(readlink("ro", buf, sizeof buf), EINVAL);
	CHECK_ERR(readlink("d", buf, sizeof buf), EINVAL);
	CHECK_ERR(stat("ro/", &sb), ENOTDIR);
	CHECK_ERR(chdir("ro"), ENOTDIR);
	CHECK_ERR(chroot("ro"), ENOTDIR);
	CHECK_ERR(pathconf("ro", 9999), EINVAL);
	CHECK_ERR(truncate("d", 0), EISDIR);
	CHECK_ERR(open("sl", O_RDONLY | O_NOFOLLOW), EMLINK);
	CHECK_ERR(open("d", O_RDWR), EISDIR);
	int fd = open("ro", O_RDONLY);
	CHECK_ERR(ftruncate(fd, 0), EINVAL);
	CHECK_ERR(fchdir(fd), ENOTDIR);
	CHECK_ERR(getdirentries(fd, buf, sizeof buf, &base), EINVAL);
	close(fd);
	fd = open("d", O_RDONLY);
	CHECK_ERR(getdirentries(fd, buf, 4, &base), EINVAL);   // no room for an entry
	close(fd);
	CHECK_ERR(mknod("ro", S_IFCHR | 0600, 0), EEXIST);
	CHECK_ERR(mknod("new", S_IFREG | 0600, 0), EINVAL);
	CHECK_ERR(undelete("ro"), EEXIST);
	CHECK_ERR(rmdir("d"), ENOTEMPTY);
	CHECK_ERR(rename("d", "d/x/y"), ENOTDIR);
	CHECK_EQ(as_user(refusals_as_user), 0);
	CHECK_OK(stat("private/f", &sb));
	CHECK_EQ(sb.st_size, 1);
	CHECK_OK(stat("ro", &sb));
	CHECK_EQ(sb.st_mode, S_IFREG | 0444);
	CHECK_EQ(sb.st_uid, 0);
	CHECK_OK(unlink("sl"));
	CHECK_OK(unlink("d/x"));
	CHECK_OK(rmdir("d"));
	CHECK_OK(unlink("ro"));
	CHECK_OK(unlink("private/f"));
	CHECK_OK(rmdir("private"));
	ufs_leave("rr");
}

static int lookup_shared(int v)
{
	int old = -1;
	size_t len = sizeof(old);
	if (sysctlbyname("vfs.lookup_shared", &old, &len, &v, sizeof(v)) != 0)
		return -1;
	return old;
}

static void shared_lookup_rows(void)
{
	ufs_enter("sh");
	open_rows();
	dir_rows(1);
	rename_rows();
	listing_rows();
	CHECK_OK(mkfile("f", "x"));
	CHECK_OK(symlink("f", "l"));
	struct stat sb;
	CHECK_OK(stat("l", &sb));
	CHECK_OK(stat("./l", &sb));
	CHECK_OK(stat("../sh/l", &sb));
	CHECK_OK(unlink("l"));
	CHECK_OK(unlink("f"));
	ufs_leave("sh");
	char dev[32];
	if (fat_scratch_disk("fat16", dev, sizeof dev) == 0) {
		fat_enter("VFSSHARE");
		open_rows();
		rename_rows();
		listing_rows();
		fat_leave("VFSSHARE");
	}
}

// The same calls with lookups that lock shared where they may; the knob
// is put back whatever the rows do.
static void case_ufs_shared_lookups(void)
{
	int old = lookup_shared(1);
	T_REQUIRE(old >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		shared_lookup_rows();
		t_end();
	}
	int st = -1;
	waitpid(pid, &st, 0);
	lookup_shared(old);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the rows under shared lookups: status %#x",
	       st);
}

// ---- Lookup limits ----------------------------------------------------------

// "./" repeated, then name: a path of exactly len bytes.
static void padded(char *out, size_t len, const char *name)
{
	size_t nl = strlen(name);
	size_t i = 0;
	while (i + nl < len) {
		out[i] = (i % 2 == 0) ? '.' : '/';
		i++;
	}
	// An odd pad ends in "." and needs its slash: use "//" there.
	if (i > 0 && out[i - 1] == '.')
		out[i - 1] = '/';
	memcpy(out + i, name, nl + 1);
}

static void case_lookup_limits(void)
{
	ufs_enter("lm");
	CHECK_OK(mkfile("f", NULL));
	static char path[1100];
	struct stat sb;
	padded(path, 1023, "f");
	CHECK_EQ(strlen(path), 1023);
	CHECK_OK(stat(path, &sb));
	padded(path, 1024, "f");
	CHECK_EQ(strlen(path), 1024);
	CHECK_ERR(stat(path, &sb), ENAMETOOLONG);
	// Components of 255 bytes are names; of 256, too long.
	char name[260];
	memset(name, 'n', 255);
	name[255] = 0;
	CHECK_OK(mkfile(name, NULL));
	CHECK_OK(stat(name, &sb));
	CHECK_OK(unlink(name));
	memset(name, 'n', 256);
	name[256] = 0;
	CHECK_ERR(open(name, O_CREAT | O_RDWR, 0644), ENAMETOOLONG);
	CHECK_ERR(mkdir(name, 0755), ENAMETOOLONG);

	// 32 links in a row resolve; a 33rd is a loop.
	char a[16], b[16];
	for (int i = 1; i <= 33; i++) {
		snprintf(a, sizeof a, "l%d", i);
		snprintf(b, sizeof b, "l%d", i - 1);
		CHECK_OK(symlink(i == 1 ? "f" : b, a));
	}
	CHECK_OK(stat("l32", &sb));
	CHECK(S_ISREG(sb.st_mode));
	CHECK_ERR(stat("l33", &sb), ELOOP);
	CHECK_ERR(open("l33", O_RDONLY), ELOOP);
	CHECK_OK(lstat("l33", &sb));
	for (int i = 1; i <= 33; i++) {
		snprintf(a, sizeof a, "l%d", i);
		CHECK_OK(unlink(a));
	}

	// A link whose text and the rest of the path reach 1024 bytes.
	static char text[1024];
	padded(text, 1000, "f");
	CHECK_OK(symlink(text, "long"));
	CHECK_OK(stat("long", &sb));
	CHECK_OK(mkdir("d", 0755));
	CHECK_OK(mkfile("d/g", NULL));
	padded(text, 1000, "d");
	CHECK_OK(symlink(text, "longd"));
	CHECK_OK(stat("longd/g", &sb));
	// 1000 bytes of text and "/" + 22 bytes + NUL after it: 1024.
	CHECK_ERR(stat("longd/gggggggggggggggggggggg", &sb), ENAMETOOLONG);
	CHECK_ERR(stat("longd/ggggggggggggggggggggg", &sb), ENOENT);
	CHECK_OK(unlink("long"));
	CHECK_OK(unlink("longd"));
	CHECK_OK(unlink("d/g"));
	CHECK_OK(rmdir("d"));
	CHECK_OK(unlink("f"));
	ufs_leave("lm");
}

// A link with an absolute text, in a changed root, starts at that root.
static void case_chroot_links(void)
{
	ufs_enter("cr");
	CHECK_OK(mkdir("top", 0755));
	CHECK_OK(mkdir("top/bin", 0755));
	CHECK_OK(mkfile("top/bin/only-here", NULL));
	CHECK_OK(symlink("/bin", "top/abs"));
	CHECK_OK(symlink("/../../bin", "top/up"));
	pid_t pid = fork();
	if (pid == 0) {
		if (chroot("top") != 0 || chdir("/") != 0)
			_exit(1);
		struct stat sb;
		if (stat("/abs/only-here", &sb) != 0)
			_exit(2);
		if (stat("/up/only-here", &sb) != 0)
			_exit(3);
		if (stat("/abs/probe", &sb) == 0 || errno != ENOENT)
			_exit(4);
		_exit(0);
	}
	int st;
	waitpid(pid, &st, 0);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "chrooted child: status %#x", st);
	CHECK_OK(unlink("top/abs"));
	CHECK_OK(unlink("top/up"));
	CHECK_OK(unlink("top/bin/only-here"));
	CHECK_OK(rmdir("top/bin"));
	CHECK_OK(rmdir("top"));
	ufs_leave("cr");
}

// ---- FAT ------------------------------------------------------------------

static void case_fat_open(void)
{
	fat_enter("VFSOPEN");
	open_rows();
	fat_leave("VFSOPEN");
}

static void case_fat_locks(void)
{
	fat_enter("VFSLOCK");
	lock_rows();
	fat_leave("VFSLOCK");
}

static void case_fat_dirs(void)
{
	fat_enter("VFSDIRS");
	dir_rows(0);
	fat_leave("VFSDIRS");
}

static void case_fat_rename(void)
{
	fat_enter("VFSREN");
	rename_rows();
	fat_leave("VFSREN");
}

static void case_fat_size(void)
{
	fat_enter("VFSSIZE");
	size_rows();
	fat_leave("VFSSIZE");
}

static void case_fat_listing(void)
{
	fat_enter("VFSLIST");
	listing_rows();
	fat_leave("VFSLIST");
}

// What FAT cannot hold is refused and leaves no name behind; names are
// found whatever their case.
static void case_fat_refusals(void)
{
	fat_enter("VFSREF");
	CHECK_OK(mkfile("file.txt", "body"));
	struct stat sb;
	CHECK_ERR(symlink("file.txt", "sl"), EOPNOTSUPP);
	CHECK_ERR(link("file.txt", "hard"), EOPNOTSUPP);
	CHECK_ERR(mkfifo("fifo", 0644), EINVAL);
	static const char *const gone[] = {"sl", "hard", "fifo"};
	for (int i = 0; i < T_COUNT(gone); i++)
		CHECKF(lstat(gone[i], &sb) == -1 && errno == ENOENT, "%s: left behind", gone[i]);
	CHECK_EQ(size_of("FILE.TXT"), 4);
	CHECK_EQ(size_of("File.Txt"), 4);
	CHECK_ERR(open("FILE.TXT", O_CREAT | O_EXCL | O_RDWR, 0644), EEXIST);
	CHECK_ERR(mkdir("FILE.TXT", 0755), EEXIST);
	// Long names up to 255 characters.
	char name[260];
	memset(name, 'q', 255);
	name[255] = 0;
	CHECK_OK(mkfile(name, NULL));
	CHECK_OK(stat(name, &sb));
	CHECK_OK(unlink(name));
	memset(name, 'q', 256);
	name[256] = 0;
	CHECK_ERR(open(name, O_CREAT | O_RDWR, 0644), ENAMETOOLONG);
	CHECK_OK(unlink("file.txt"));
	fat_leave("VFSREF");
}

// A relative link at the root of a mounted file system climbs out of it.
static void case_mount_links(void)
{
	scratch_enter(SCRATCH_UFS2);
	CHECK_OK(symlink("../sbin/init", "vfsopen-up"));
	struct stat sb, init;
	CHECK_OK(stat(SCRATCH_MP "/vfsopen-up", &sb));
	CHECK_OK(stat("/sbin/init", &init));
	CHECK(sb.st_ino == init.st_ino && sb.st_dev == init.st_dev);
	CHECK_OK(chdir("/"));
	CHECK_OK(stat("ufs/vfsopen-up", &sb));
	CHECK(sb.st_ino == init.st_ino);
	CHECK_OK(unlink(SCRATCH_MP "/vfsopen-up"));
	scratch_leave();
}

// The read-only root's listings carry names only, like any other.
static void case_huge_counts(void)
{
	huge_count_rows("/");
	huge_count_rows("/dev");
	small_buffer_rows("/");
	small_buffer_rows("/dev");
	ufs_enter("hc");
	huge_count_rows(".");
	small_buffer_rows(".");
	ufs_leave("hc");
	fat_enter("VFSHUGE");
	huge_count_rows(".");
	small_buffer_rows(".");
	fat_leave("VFSHUGE");
}

static void case_root_listing(void)
{
	static char names[400][16];
	static const char *const dirs[] = {"/", "/bin", "/bin/t", "/sbin"};
	for (int i = 0; i < T_COUNT(dirs); i++) {
		int n = list_dir(dirs[i], 512, names, 400);
		CHECKF(n > 2, "%s: %d names", dirs[i], n);
	}
}

static int mount_with(const char *dev, const char *on, int flags)
{
	struct iovec iov[6] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)on, strlen(on) + 1},
	    {(void *)"from", 5},   {(void *)dev, strlen(dev) + 1},
	};
	return nmount(iov, 6, flags);
}

#define MNT_UNION_ 0x20
#define MNT_NOSYMFOLLOW_ 0x400000

// A union mount shows the covered directory's names under its own; a
// no-symlink-follow mount keeps its links unfollowed.
static void case_mount_lookups(void)
{
	ufs_enter("ml");
	CHECK_OK(mkdir("u", 0755));
	CHECK_OK(mkfile("u/vfsopen-under", "under"));
	T_REQUIRE(mount_with(SCRATCH_UFS1, SCRATCH_MP "/ml/u", MNT_UNION_) == 0);
	CHECK_OK(mkfile("u/vfsopen-over", "over!"));
	CHECK_EQ(size_of("u/vfsopen-under"), 5);
	CHECK_EQ(size_of("u/vfsopen-over"), 5);
	CHECK_ERR(size_of("u/vfsopen-neither"), ENOENT);
	struct stat a, b;
	CHECK_OK(stat("u/vfsopen-under", &a));
	CHECK_OK(stat("u/vfsopen-over", &b));
	CHECK(a.st_dev != b.st_dev);
	CHECK_OK(unlink("u/vfsopen-over"));
	CHECK_OK(unmount(SCRATCH_MP "/ml/u", 0));
	CHECK_ERR(size_of("u/vfsopen-over"), ENOENT);
	CHECK_OK(unlink("u/vfsopen-under"));

	T_REQUIRE(mount_with(SCRATCH_UFS1, SCRATCH_MP "/ml/u", MNT_NOSYMFOLLOW_) == 0);
	CHECK_OK(symlink("/sbin/init", "u/vfsopen-sl"));
	CHECK_ERR(stat("u/vfsopen-sl", &a), EACCES);
	CHECK_ERR(open("u/vfsopen-sl", O_RDONLY), EACCES);
	CHECK_OK(lstat("u/vfsopen-sl", &a));
	CHECK(S_ISLNK(a.st_mode));
	char buf[16] = {0};
	CHECK_EQ(readlink("u/vfsopen-sl", buf, sizeof buf), 10);
	CHECK_OK(unlink("u/vfsopen-sl"));
	CHECK_OK(unmount(SCRATCH_MP "/ml/u", 0));
	CHECK_OK(rmdir("u"));
	ufs_leave("ml");
}

// ---- devfs ----------------------------------------------------------------

static void case_devfs(void)
{
	umask(022);
	// The shell's redirection to a device: created-or-truncated opens an
	// existing node as it is.
	int fd = open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0666);
	CHECK_OK(fd);
	CHECK_EQ(write(fd, "gone", 4), 4);
	CHECK_OK(fsync(fd));
	CHECK_OK(ftruncate(fd, 0));
	close(fd);
	int lowest = next_fd();
	CHECK_ERR(open("/dev/null", O_WRONLY | O_CREAT | O_EXCL, 0666), EEXIST);
	CHECK_EQ(next_fd(), lowest);
	struct stat sb;
	CHECK_OK(stat("/dev/null", &sb));
	CHECK((sb.st_mode & S_IFMT) == S_IFCHR);
	CHECK_OK(access("/dev/null", R_OK | W_OK));
	CHECK_ERR(stat("/dev/null/", &sb), ENOTDIR);
	CHECK_ERR(stat("/dev/null/x", &sb), ENOTDIR);
	CHECK_ERR(mkdir("/dev/null/x", 0755), ENOTDIR);
	// Files, directories and hard links are not made here; nothing is
	// left behind by the refusals.
	CHECK(open("/dev/vfsopen-file", O_WRONLY | O_CREAT, 0644) == -1);
	CHECK(mkdir("/dev/vfsopen-dir", 0755) == -1);
	CHECK(link("/dev/null", "/dev/vfsopen-hard") == -1);
	CHECK_EQ(next_fd(), lowest);
	CHECK_ERR(lstat("/dev/vfsopen-file", &sb), ENOENT);
	CHECK_ERR(lstat("/dev/vfsopen-dir", &sb), ENOENT);
	CHECK_ERR(lstat("/dev/vfsopen-hard", &sb), ENOENT);
	// Symbolic links are.
	CHECK_OK(symlink("null", "/dev/vfsopen-link"));
	CHECK_ERR(symlink("zero", "/dev/vfsopen-link"), EEXIST);
	char buf[16] = {0};
	CHECK_EQ(readlink("/dev/vfsopen-link", buf, sizeof buf), 4);
	CHECK_STREQ(buf, "null");
	CHECK_OK(stat("/dev/vfsopen-link", &sb));
	CHECK((sb.st_mode & S_IFMT) == S_IFCHR);
	CHECK_OK(lstat("/dev/vfsopen-link", &sb));
	CHECK(S_ISLNK(sb.st_mode));
	CHECK(rename("/dev/vfsopen-link", "/dev/vfsopen-moved") == -1);
	CHECK_ERR(lstat("/dev/vfsopen-moved", &sb), ENOENT);
	fd = open("/dev/vfsopen-link", O_WRONLY);
	CHECK_OK(fd);
	close(fd);
	CHECK_ERR(rmdir("/dev/vfsopen-link"), ENOTDIR);
	CHECK_OK(unlink("/dev/vfsopen-link"));
	CHECK_ERR(lstat("/dev/vfsopen-link", &sb), ENOENT);
	// The listing, whole and in small pieces.
	static char whole[200][16], part[200][16];
	int n = list_dir("/dev", 8192, whole, 200);
	CHECK(n > 3 && has_name(whole, n, "null") == 1 && has_name(whole, n, ".") == 1);
	static const int sizes[] = {512, 64};
	for (int s = 0; s < T_COUNT(sizes); s++) {
		memset(part, 0, sizeof part);
		int m = list_dir("/dev", sizes[s], part, 200);
		CHECKF(m == n, "reads of %d bytes: %d names, not %d", sizes[s], m, n);
		for (int i = 0; i < n && i < m; i++)
			CHECKF(has_name(part, m, whole[i]) == 1, "reads of %d bytes: %s %d times",
			       sizes[s], whole[i], has_name(part, m, whole[i]));
	}
	CHECK_OK(chdir("/dev"));
	CHECK_OK(stat("null", &sb));
	CHECK_OK(stat("../dev/./null", &sb));
}

// "/dev/fd/N" and "/dev/stdin": an open of the node is a duplicate of
// descriptor N, with no more access than N has; a refused open keeps no
// descriptor.
static void case_fd_nodes(void)
{
	int saved = dup(0);
	T_REQUIRE(saved >= 0);
	ufs_enter("fn");
	CHECK_OK(mkfile("f", "0123456789"));
	int f = open("f", O_RDONLY);
	T_REQUIRE(f >= 0);
	T_REQUIRE(dup2(f, 0) == 0);
	close(f);
	static const char *const nodes[] = {"/dev/fd/0", "/dev/stdin"};
	for (int i = 0; i < T_COUNT(nodes); i++) {
		int d = open(nodes[i], O_RDONLY);
		CHECKF(d > 0, "%s: %d (%d)", nodes[i], d, errno);
		if (d <= 0)
			continue;
		struct stat a, b;
		CHECK_OK(fstat(d, &a));
		CHECK_OK(fstat(0, &b));
		CHECK(a.st_ino == b.st_ino && a.st_dev == b.st_dev);
		// One file behind both numbers: one offset.
		CHECK_EQ(lseek(d, 3 + i, SEEK_SET), 3 + i);
		CHECK_EQ(lseek(0, 0, SEEK_CUR), 3 + i);
		close(d);
	}
	int lowest = next_fd();
	CHECK_ERR(open("/dev/fd/0", O_RDWR), EACCES);
	CHECK_ERR(open("/dev/stdin", O_WRONLY), EACCES);
	CHECK_EQ(next_fd(), lowest);
	T_REQUIRE(dup2(saved, 0) == 0);
	close(saved);
	CHECK_OK(unlink("f"));
	ufs_leave("fn");
}

static const struct t_case cases[] = {
    {"ufs_open", case_ufs_open},
    {"ufs_locks", case_ufs_locks},
    {"ufs_nodes", case_ufs_nodes},
    {"close_during_open", case_close_during_open},
    {"ufs_dirs", case_ufs_dirs},
    {"ufs_rename", case_ufs_rename},
    {"ufs_size", case_ufs_size},
    {"ufs_listing", case_ufs_listing},
    {"ufs_refusals_release", case_ufs_refusals_release},
    {"ufs_shared_lookups", case_ufs_shared_lookups},
    {"lookup_limits", case_lookup_limits},
    {"chroot_links", case_chroot_links},
    {"fat_open", case_fat_open},
    {"fat_locks", case_fat_locks},
    {"fat_dirs", case_fat_dirs},
    {"fat_rename", case_fat_rename},
    {"fat_size", case_fat_size},
    {"fat_listing", case_fat_listing},
    {"fat_refusals", case_fat_refusals},
    {"mount_links", case_mount_links},
    {"mount_lookups", case_mount_lookups},
    {"root_listing", case_root_listing},
    {"huge_counts", case_huge_counts},
    {"devfs", case_devfs},
    {"fd_nodes", case_fd_nodes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
