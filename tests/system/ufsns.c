// The name-space operations of UFS from user space, on the two makefs
// volumes after the others (md9 UFS1, md10 UFS2): one workload of
// creates, appends, renames of files and directories (across directories,
// over existing files and empty directories), hard and symbolic links
// (short ones in the inode, long ones as data), nodes, mkdir/rmdir,
// unlink, chmod/chown/chflags/utimes and truncate, a directory of many
// chunks and a sparse file cut back, with the refusals met
// on the way (EEXIST, ENOTEMPTY, EINVAL, EISDIR, ENOTDIR, EXDEV, EPERM);
// the harness reads the unmounted volumes back on the host (sleuthkit
// for UFS1) and compares them with ufsns_tree.py's expected tree.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int unmount(const char *path, int flags);

#define MP SCRATCH_MP
#define do_mount scratch_mount

static void lcg(int seed, unsigned char *out, int n)
{
	uint32_t x = (uint32_t)seed;
	for (int i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		out[i] = (unsigned char)(x >> 16);
	}
}

static int write_lcg(const char *path, int flags, int mode, int seed, int n)
{
	static unsigned char buf[4096];
	lcg(seed, buf, n);
	int fd = open(path, flags, mode);
	if (fd < 0)
		return -1;
	int w = (int)write(fd, buf, (size_t)n);
	close(fd);
	return w == n ? 0 : -1;
}

static struct stat st_of(const char *path)
{
	struct stat sb;
	memset(&sb, 0, sizeof(sb));
	if (lstat(path, &sb) != 0)
		sb.st_mode = 0;
	return sb;
}

#define LONG_TARGET                                                                      \
	"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL" \
	"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL" \
	"LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"

// The refusals that change nothing, in a scratch directory removed again.
static void refusals(const char *other)
{
	static const struct {
		const char *from, *to;
		int error;
	} renames[] = {
	    {"d1", "full", ENOTEMPTY},             // onto a non-empty directory
	    {"d1", "d1/sub", EINVAL},              // into its own descendant
	    {"d1", "trunc", ENOTDIR},              // a directory onto a file
	    {"trunc", "d1", EISDIR},               // a file onto a directory
	    {"nothere", "x", ENOENT},
	};
	CHECK_OK(mkdir("d1/sub", 0755));
	for (unsigned i = 0; i < sizeof(renames) / sizeof(renames[0]); i++)
		CHECKF(rename(renames[i].from, renames[i].to) == -1 && errno == renames[i].error,
		       "rename %s %s: %s, want %s", renames[i].from, renames[i].to, strerror(errno),
		       strerror(renames[i].error));
	CHECK_OK(rmdir("d1/sub"));
	CHECK_ERR(mkdir("d1", 0755), EEXIST);
	CHECK_ERR(link("d1/f", "d1/moved"), EEXIST);
	CHECK_ERR(link("d1", "dirlink"), EPERM);
	CHECK_ERR(rmdir("full"), ENOTEMPTY);
	CHECK_ERR(rmdir("trunc"), ENOTDIR);
	CHECK_ERR(rmdir("d1/."), EINVAL);
	CHECK_ERR(unlink("d1"), EPERM);
	CHECK_ERR(symlink("x", "over"), EEXIST);
	// Across mounts.
	char path[64];
	snprintf(path, sizeof(path), "%s/x", other);
	CHECK_ERR(rename("trunc", path), EXDEV);
	CHECK_ERR(link("trunc", path), EXDEV);
	// Flags refuse removal, renaming and linking.
	CHECK_OK(chflags("full/x", UF_NOUNLINK));
	CHECK_ERR(unlink("full/x"), EPERM);
	CHECK_ERR(rename("full/x", "full/y"), EPERM);
	CHECK_OK(chflags("full/x", UF_IMMUTABLE));
	CHECK_ERR(link("full/x", "full/y"), EPERM);
	CHECK_ERR(open("full/x", O_WRONLY), EPERM);
	CHECK_OK(chflags("full/x", 0));
	CHECK_OK(chflags("full", UF_APPEND));
	CHECK_ERR(unlink("full/x"), EPERM);
	CHECK_OK(chflags("full", 0));
}

// A directory of many chunks: 300 names of one file, every third
// removed, 20 more packed into the freed space.
static void big_directory(void)
{
	CHECK_OK(mkdir("big", 0755));
	CHECK_OK(write_lcg("big/src", O_CREAT | O_WRONLY, 0644, 205, 50));
	char name[80];
	for (int i = 0; i < 300; i++) {
		snprintf(name, sizeof(name), "big/entry-%03d-of-a-directory-many-chunks-long", i);
		CHECK_OK(link("big/src", name));
	}
	for (int i = 0; i < 300; i += 3) {
		snprintf(name, sizeof(name), "big/entry-%03d-of-a-directory-many-chunks-long", i);
		CHECK_OK(unlink(name));
	}
	long size = (long)st_of("big").st_size;
	for (int i = 0; i < 20; i++) {
		snprintf(name, sizeof(name), "big/refill-%02d", i);
		CHECK_OK(link("big/src", name));
	}
	CHECK_EQ((long)st_of("big").st_size, size);
	CHECK_EQ(st_of("big/src").st_nlink, 221);
}

// A sparse file out to the double-indirect tree, cut back into the
// single-indirect one (to less than the volume: sleuthkit reads no
// sparse file longer than its volume).
static void sparse_file(void)
{
	CHECK_OK(write_lcg("sparse", O_CREAT | O_WRONLY, 0644, 204, 10));
	int fd = open("sparse", O_WRONLY);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(pwrite(fd, "tail", 4, 40L << 20), 4);
	CHECK_EQ(st_of("sparse").st_size, (40L << 20) + 4);
	CHECK_OK(ftruncate(fd, (200L << 10) + 7));
	close(fd);
	CHECK_EQ(st_of("sparse").st_size, (200L << 10) + 7);
}

static void workload(const char *dev)
{
	T_REQUIRE(do_mount(dev, MP) == 0);
	T_REQUIRE(chdir(MP) == 0);
	umask(022);
	// Create and append.
	CHECK_OK(write_lcg("new", O_CREAT | O_EXCL | O_WRONLY, 0640, 201, 3000));
	CHECK_ERR(open("new", O_CREAT | O_EXCL | O_WRONLY, 0640), EEXIST);
	CHECK_OK(write_lcg("new", O_WRONLY | O_APPEND, 0, 202, 2000));
	CHECK_EQ(st_of("new").st_size, 5000);
	CHECK_OK(mkdir("d1", 0755));
	CHECK_OK(write_lcg("d1/f", O_CREAT | O_WRONLY, 0600, 203, 100));
	// Renames: across directories, over a file, a directory to a new
	// parent, a directory over an empty one, within one directory.
	struct stat keep = st_of("keep");
	CHECK_OK(rename("new", "d1/moved"));
	CHECK_OK(rename("keep", "over"));
	CHECK_EQ(st_of("over").st_ino, keep.st_ino);
	CHECK_ERR(lstat("keep", &keep), ENOENT);
	CHECK_OK(rename("olddir", "dir2/olddir2"));
	CHECK_EQ(st_of("dir2").st_nlink, 3);
	CHECK_EQ(st_of("dir2/olddir2/..").st_ino, st_of("dir2").st_ino);
	CHECK_OK(rename("dir2/olddir2/sub", "emptydir"));
	CHECK_EQ(st_of("emptydir/..").st_ino, st_of(".").st_ino);
	CHECK_EQ(st_of("dir2/olddir2").st_nlink, 2);
	CHECK_OK(rename("dir2/olddir2/a", "dir2/olddir2/b"));
	// Links and nodes.
	CHECK_OK(link("d1/f", "hard"));
	CHECK_EQ(st_of("d1/f").st_nlink, 2);
	CHECK_OK(symlink("d1/f", "short"));
	CHECK_OK(symlink(LONG_TARGET, "long"));
	char buf[256];
	CHECK_EQ(readlink("long", buf, sizeof(buf)), 200);
	CHECK_EQ(readlink("short", buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "d1/f", 4) == 0);
	CHECK_EQ(st_of("short").st_blocks, 0);
	CHECK(st_of("long").st_blocks > 0);
	CHECK_OK(mkfifo("fifo", 0644));
	CHECK_OK(mknod("chr", S_IFCHR | 0600, 0x1234));
	CHECK_EQ(st_of("chr").st_rdev, 0x1234);
	CHECK(S_ISCHR(st_of("chr").st_mode));
	CHECK_OK(mkdir("gone", 0700));
	CHECK_OK(rmdir("gone"));
	CHECK_OK(unlink("victim"));
	// Attributes and size.
	CHECK_OK(chmod("hard", 0604));
	CHECK_OK(chown("d1/moved", 1001, 20));
	CHECK_OK(chflags("over", UF_NODUMP));
	CHECK_EQ(st_of("over").st_flags, UF_NODUMP);
	CHECK_OK(chflags("over", 0));
	struct timeval tv[2] = {{1600000000, 0}, {1609459200, 0}};
	CHECK_OK(utimes("over", tv));
	CHECK_EQ(st_of("over").st_mtimespec.tv_sec, 1609459200);
	CHECK_OK(truncate("trunc", 5000));
	CHECK_EQ(st_of("trunc").st_size, 5000);
	big_directory();
	sparse_file();
	CHECK_EQ(st_of(".").st_nlink, 7);
	T_REQUIRE(chdir("/") == 0);
}

static void run_on(const char *dev, const char *other)
{
	// The other volume is mounted inside this one for the EXDEV rows.
	workload(dev);
	T_REQUIRE(chdir(MP) == 0);
	T_REQUIRE(mkdir("mnt", 0755) == 0);
	T_REQUIRE(do_mount(other, MP "/mnt") == 0);
	refusals(MP "/mnt");
	CHECK_OK(unmount(MP "/mnt", 0));
	CHECK_OK(rmdir("mnt"));
	T_REQUIRE(chdir("/") == 0);
	CHECK_OK(unmount(MP, 0));
}

static void case_ufs1(void) { run_on("/dev/md9", "/dev/md10"); }
static void case_ufs2(void) { run_on("/dev/md10", "/dev/md9"); }

static const struct t_case cases[] = {
    {"ufs1", case_ufs1},
    {"ufs2", case_ufs2},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
