// Clustered reads and writes on the UFS scratch volumes (md1 UFS1 with 4 KB
// blocks, md4 UFS2 with 32 KB blocks and little room): a file written sequentially under
// each write-behind mode and read back, after a remount, sequentially and
// at random offsets under two read-ahead limits, keeps every byte; the two
// knobs show their defaults and refuse an ordinary user.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#define FILE_MAX (512 * 1024)
static unsigned file_size;

static unsigned char pattern(unsigned off, int seed)
{
	return (unsigned char)((off * 7u) ^ (off >> 9) ^ (unsigned)seed);
}

static int get_int(const char *name, int *v)
{
	size_t len = sizeof *v;
	return sysctlbyname(name, v, &len, NULL, 0);
}

static int set_int(const char *name, int v)
{
	return sysctlbyname(name, NULL, NULL, &v, sizeof v);
}

static void write_file(const char *path, int seed, unsigned chunk)
{
	static unsigned char buf[65536];
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	T_REQUIRE(fd >= 0);
	for (unsigned off = 0; off < file_size; off += chunk) {
		unsigned n = file_size - off < chunk ? file_size - off : chunk;
		for (unsigned i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		ssize_t w = write(fd, buf, n);
		if (w != (ssize_t)n) {
			t_fail(__FILE__, __LINE__, "%s at %u: %d, %s", path, off, (int)w, strerror(errno));
			t_end();
		}
	}
	CHECK_OK(fsync(fd));
	CHECK_OK(close(fd));
}

// The number of bytes that differ.
static unsigned check_range(int fd, unsigned off, unsigned len, int seed)
{
	static unsigned char buf[65536];
	if (pread(fd, buf, len, off) != (ssize_t)len)
		return len;
	unsigned bad = 0;
	for (unsigned i = 0; i < len; i++)
		bad += buf[i] != pattern(off + i, seed);
	return bad;
}

static void check_file(const char *path, int seed)
{
	int fd = open(path, O_RDONLY);
	T_REQUIRE(fd >= 0);
	unsigned bad = 0;
	for (unsigned off = 0; off < file_size; off += 65536)
		bad += check_range(fd, off, 65536, seed);
	// Random offsets and lengths: a reader that is not sequential.
	unsigned x = 12345;
	for (int i = 0; i < 40; i++) {
		x = x * 1103515245u + 12345u;
		unsigned off = (x >> 8) % file_size, len = 1 + (x % 20000);
		if (off + len > file_size)
			len = file_size - off;
		bad += check_range(fd, off, len, seed);
	}
	char past;
	CHECK(pread(fd, &past, 1, file_size) == 0);
	CHECK_OK(close(fd));
	CHECKF(bad == 0, "%s: %u bytes differ", path, bad);
}

static void run_volume(const char *dev)
{
	static const struct {
		int write_behind, read_max;
		unsigned chunk;
	} rows[] = {{1, 8, 8192}, {0, 8, 65536}, {2, 1, 4096}, {1, 1, 65536}, {2, 8, 1000 * 8}};
	int wb, rm;
	T_REQUIRE(get_int("vfs.write_behind", &wb) == 0 && get_int("vfs.read_max", &rm) == 0);
	for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
		CHECK_OK(set_int("vfs.write_behind", rows[i].write_behind));
		CHECK_OK(set_int("vfs.read_max", rows[i].read_max));
		scratch_enter(dev);
		// As much as the volume can spare, up to 512 KB.
		struct statfs sf;
		CHECK_OK(statfs(".", &sf));
		unsigned long room = (unsigned long)sf.f_bavail * sf.f_bsize / 4 * 3 & ~65535ul;
		file_size = room < FILE_MAX ? (unsigned)room : FILE_MAX;
		T_REQUIRE(file_size >= 65536);
		write_file("clustered", (int)i, rows[i].chunk);
		scratch_leave();
		scratch_enter(dev);  // a remount: everything is read from the device
		check_file("clustered", (int)i);
		CHECK_OK(unlink("clustered"));
		scratch_leave();
	}
	CHECK_OK(set_int("vfs.write_behind", wb));
	CHECK_OK(set_int("vfs.read_max", rm));
}

static void case_ufs1(void) { run_volume(SCRATCH_UFS1); }
static void case_ufs2(void) { run_volume(SCRATCH_UFS2); }

static void case_knobs(void)
{
	int v = -1;
	CHECK_OK(get_int("vfs.read_max", &v));
	CHECK(v == 8);
	CHECK_OK(get_int("vfs.write_behind", &v));
	CHECK(v == 1);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		int u = -1;
		int ok = get_int("vfs.read_max", &u) == 0 && u == 8 &&
			 set_int("vfs.read_max", 2) == -1 && errno == EPERM &&
			 set_int("vfs.write_behind", 0) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

static const struct t_case cases[] = {
    {"knobs", case_knobs},
    {"ufs1", case_ufs1},
    {"ufs2", case_ufs2},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
