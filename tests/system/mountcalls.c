// Mounting and unmounting as a person at the shell meets it: the refusals
// and their errnos, a busy unmount and a forced one, a mount over the
// directory a process works in and a forced unmount under one, two
// mounts stacked on one path, one mounted inside another, the flags
// a mount request leaves read back through statfs (and kept through a
// refused update), a medium that refuses writing mounted read-only,
// and the permission rules for ordinary users.

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int chown(const char *path, uid_t owner, gid_t group);
int unmount(const char *path, int flags);
int mount(const char *type, const char *path, int flags, void *data);

#define MNT_RDONLY 0x1
#define MNT_NOEXEC 0x4
#define MNT_NOSUID 0x8
#define MNT_ROOT 0x4000
#define MNT_USER 0x8000
#define MNT_UPDATE 0x10000
#define MNT_FORCE 0x80000
#define MNT_NOATIME 0x10000000
#define MNT_BYFSID 0x8000000
#define MNT_SUIDDIR 0x100000

// nmount of name/value strings, ending with a null name.
static int mnt(int flags, const char *const *words)
{
	struct iovec iov[32];
	unsigned n = 0;
	for (; words[n] != NULL; n++) {
		iov[n].iov_base = (void *)words[n];
		iov[n].iov_len = strlen(words[n]) + 1;
	}
	return nmount(iov, n, flags);
}

static int ufs_on(const char *dev, const char *on, const char *extra, int flags)
{
	const char *w[] = {"fstype", "ufs", "fspath", on, "from", dev,
			   extra, extra != NULL ? "" : NULL, NULL};
	return mnt(flags, w);
}

static void statfs_of(const char *path, struct statfs *sb)
{
	memset(sb, 0, sizeof(*sb));
	CHECKF(statfs(path, sb) == 0, "statfs %s: errno %d", path, errno);
}

static void case_refusals(void)
{
	static const char long_type[] = "abcdefghijklmno";  // 15 + NUL
	// A type of 14 characters and its NUL is too long; one less is a
	// type looked for. A path of 86 and its NUL is too long, 85 is
	// looked up.
	static const char type14[] = "abcdefghijklmn", type13[] = "abcdefghijklm";
	static char path86[87], path85[86];
	memset(path86, 'p', 86);
	path86[0] = '/';
	memset(path85, 'p', 85);
	path85[0] = '/';
	static const struct {
		const char *what;
		int flags;
		const char *w[10];
		int err;
	} rows[] = {
	    {"one option", 0, {"fstype", "ufs", NULL}, EINVAL},
	    {"odd count", 0, {"fstype", "ufs", "fspath", NULL}, EINVAL},
	    {"no fspath", 0, {"fstype", "ufs", "from", SCRATCH_UFS1, NULL}, EINVAL},
	    {"no fstype", 0, {"fspath", SCRATCH_MP, "from", SCRATCH_UFS1, NULL}, EINVAL},
	    {"root flag", MNT_ROOT, {"fstype", "ufs", "fspath", SCRATCH_MP, NULL}, EINVAL},
	    {"unknown type", 0, {"fstype", "nosuchfs", "fspath", SCRATCH_MP, NULL}, ENODEV},
	    {"long type", 0, {"fstype", long_type, "fspath", SCRATCH_MP, NULL}, ENAMETOOLONG},
	    {"type of 14", 0, {"fstype", type14, "fspath", SCRATCH_MP, NULL}, ENAMETOOLONG},
	    {"type of 13", 0, {"fstype", type13, "fspath", SCRATCH_MP, NULL}, ENODEV},
	    {"path of 86", 0, {"fstype", "ufs", "fspath", path86, NULL}, ENAMETOOLONG},
	    {"path of 85", 0, {"fstype", "ufs", "fspath", path85, NULL}, ENOENT},
	    {"missing point", 0, {"fstype", "ufs", "fspath", "/nothere/x", NULL}, ENOENT},
	    // No device at all: refused, not a mount with nothing behind it.
	    {"no from", 0, {"fstype", "ufs", "fspath", SCRATCH_MP, NULL}, ENOENT},
	    {"file as point", 0, {"fstype", "ufs", "fspath", "/bin/t/ufs", "from", SCRATCH_UFS1, NULL},
	     ENOTDIR},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		errno = 0;
		int r = mnt(rows[i].flags, rows[i].w);
		CHECKF(r == -1 && errno == rows[i].err, "%s: %d errno %d, want %d", rows[i].what, r,
		       errno, rows[i].err);
	}
	// Unmounting what is not a mount: by path EINVAL, by id ENOENT.
	CHECK_ERR(unmount("/", 0), EINVAL);
	CHECK_ERR(unmount("/etc", 0), EINVAL);
	CHECK_ERR(unmount(SCRATCH_MP, 0), EINVAL);
	CHECK_ERR(unmount("FSID:1:2", MNT_BYFSID), ENOENT);
	CHECK_ERR(unmount("FSID:1", MNT_BYFSID), EINVAL);
	// An option longer than 64 KB.
	static char big[65538];
	memset(big, 'b', sizeof(big) - 1);
	const char *w[] = {"fstype", "ufs", "fspath", SCRATCH_MP, "from", big, NULL};
	CHECK_ERR(mnt(0, w), EINVAL);
	// The old call: no data block, a type no module provides, a type
	// without the old call's conversion.
	char data[64] = {0};
	CHECK_ERR(mount("ufs", SCRATCH_MP, 0, NULL), EINVAL);
	CHECK_ERR(mount("nosuchfs", SCRATCH_MP, 0, data), ENODEV);
	CHECK_ERR(mount("procfs", SCRATCH_MP, 0, data), EOPNOTSUPP);
	// Nothing was left mounted by any of them.
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK(strcmp(sb.f_mntonname, SCRATCH_MP) != 0);
}

// A mount in use is refused without force and stays as it was; force
// takes it away under an open file.
static void case_busy(void)
{
	scratch_enter(SCRATCH_UFS1);
	CHECK_ERR(unmount(SCRATCH_MP, 0), EBUSY);
	int fd = open("busyfile", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "abc", 3), 3);
	CHECK_OK(chdir("/"));
	CHECK_ERR(unmount(SCRATCH_MP, 0), EBUSY);
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntonname, SCRATCH_MP);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS1);
	// Still usable after the refusal.
	CHECK_EQ(write(fd, "def", 3), 3);
	struct stat st;
	CHECK_OK(stat(SCRATCH_MP "/busyfile", &st));
	CHECK_EQ(st.st_size, 6);
	CHECK_OK(unmount(SCRATCH_MP, MNT_FORCE));
	statfs_of(SCRATCH_MP, &sb);
	CHECK(strcmp(sb.f_mntonname, SCRATCH_MP) != 0);
	close(fd);
	// What was written before the force is on the volume.
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	CHECK_OK(stat(SCRATCH_MP "/busyfile", &st));
	CHECK_EQ(st.st_size, 6);
	CHECK_OK(unlink(SCRATCH_MP "/busyfile"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// A process working in the directory mounted over finds itself in the
// new mount's root, and that keeps the mount busy until it leaves.
static void case_over_cwd(void)
{
	struct stat before, here, root;
	T_REQUIRE(chdir(SCRATCH_MP) == 0);
	CHECK_OK(stat(".", &before));
	int pfd[2];
	T_REQUIRE(pipe(pfd) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		// The child works in the directory too: it reports where "." is
		// once the parent has mounted.
		char c;
		close(pfd[1]);
		(void)read(pfd[0], &c, 1);
		struct stat s, r;
		int ok = stat(".", &s) == 0 && stat(SCRATCH_MP, &r) == 0 && s.st_dev == r.st_dev &&
			 s.st_ino == r.st_ino;
		_exit(ok ? 0 : 1);
	}
	close(pfd[0]);
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	CHECK_EQ(write(pfd[1], "x", 1), 1);
	close(pfd[1]);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child's cwd not moved: %#x", st);
	CHECK_OK(stat(".", &here));
	CHECK_OK(stat(SCRATCH_MP, &root));
	CHECK(here.st_dev == root.st_dev && here.st_ino == root.st_ino);
	CHECK(here.st_dev != before.st_dev);
	CHECK_ERR(unmount(SCRATCH_MP, 0), EBUSY);
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// Two file systems on one path: the later hides the earlier, and
// unmounting the path takes the later one away first.
static void case_stacked(void)
{
	int n = getfsstat(NULL, 0, MNT_NOWAIT);
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	if (scratch_mount(SCRATCH_UFS2, SCRATCH_MP) != 0) {
		t_fail(__FILE__, __LINE__, "second mount: errno %d", errno);
		CHECK_OK(unmount(SCRATCH_MP, 0));
		t_end();
	}
	CHECK_EQ(getfsstat(NULL, 0, MNT_NOWAIT), n + 2);
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS2);
	CHECK_OK(unmount(SCRATCH_MP, 0));
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS1);
	CHECK_STREQ(sb.f_mntonname, SCRATCH_MP);
	// By id: the one left, found by the id statfs gives.
	char id[64];
	snprintf(id, sizeof(id), "FSID:%d:%d", sb.f_fsid.val[0], sb.f_fsid.val[1]);
	CHECK_OK(unmount(id, MNT_BYFSID));
	CHECK_EQ(getfsstat(NULL, 0, MNT_NOWAIT), n);
	statfs_of(SCRATCH_MP, &sb);
	CHECK(strcmp(sb.f_mntonname, SCRATCH_MP) != 0);
}

// The flags a request leaves on the mount, read back by statfs: the
// option words, noatime on every mount, never the request bits; an
// update replaces the changeable ones.
static void case_flags(void)
{
	static const struct {
		const char *what;
		int flags;
		const char *w[12];
		uint64_t set, clear;
	} rows[] = {
	    {"plain", 0,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, NULL},
	     MNT_NOATIME, MNT_RDONLY | MNT_NOEXEC | MNT_NOSUID | MNT_UPDATE},
	    {"noexec nosuid", 0,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, "noexec", "", "nosuid",
	      "", NULL},
	     MNT_NOEXEC | MNT_NOSUID | MNT_NOATIME, MNT_RDONLY},
	    {"update to ro", MNT_UPDATE,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, "ro", "", NULL},
	     MNT_RDONLY | MNT_NOATIME, MNT_NOEXEC | MNT_NOSUID | MNT_UPDATE},
	    {"update to rw", MNT_UPDATE,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, "noro", "", "nosuid",
	      "", NULL},
	     MNT_NOSUID | MNT_NOATIME, MNT_RDONLY | MNT_UPDATE},
	    {"update to ro again", MNT_UPDATE,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, "ro", "", NULL},
	     MNT_RDONLY | MNT_NOATIME, MNT_UPDATE},
	    // "rw" undoes the "ro" the mount carries, as "noro" does.
	    {"update with rw", MNT_UPDATE,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, "rw", "", NULL},
	     MNT_NOATIME, MNT_RDONLY | MNT_UPDATE},
	    {"ro by flag", MNT_RDONLY,
	     {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1, NULL},
	     MNT_RDONLY | MNT_NOATIME, MNT_NOEXEC},
	};
	bool mounted = false;
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		if (mounted && !(rows[i].flags & MNT_UPDATE)) {
			CHECK_OK(unmount(SCRATCH_MP, 0));
			mounted = false;
		}
		if (mnt(rows[i].flags, rows[i].w) != 0) {
			t_fail(__FILE__, __LINE__, "%s: errno %d", rows[i].what, errno);
			continue;
		}
		mounted = true;
		struct statfs sb;
		statfs_of(SCRATCH_MP, &sb);
		CHECKF((sb.f_flags & rows[i].set) == rows[i].set && (sb.f_flags & rows[i].clear) == 0,
		       "%s: flags %#llx", rows[i].what, (unsigned long long)sb.f_flags);
		// The mount table agrees with statfs.
		struct statfs all[16];
		int n = getfsstat(all, sizeof(all), MNT_NOWAIT);
		int seen = 0;
		for (int j = 0; j < n; j++)
			if (strcmp(all[j].f_mntonname, SCRATCH_MP) == 0) {
				seen++;
				CHECKF(all[j].f_flags == sb.f_flags, "%s: getfsstat %#llx", rows[i].what,
				       (unsigned long long)all[j].f_flags);
			}
		CHECK_EQ(seen, 1);
	}
	if (mounted)
		CHECK_OK(unmount(SCRATCH_MP, 0));
}

// A forced unmount moves a process working in the mount's root back to
// the directory it covered.
static void case_forced_cwd(void)
{
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	int go[2], ready[2];
	T_REQUIRE(pipe(go) == 0 && pipe(ready) == 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		close(go[1]);
		close(ready[0]);
		if (chdir(SCRATCH_MP) != 0)
			_exit(10);
		(void)write(ready[1], "r", 1);
		(void)read(go[0], &c, 1);
		struct stat s, r, top;
		if (stat(".", &s) != 0)
			_exit(11);
		if (stat(SCRATCH_MP, &r) != 0 || stat("/", &top) != 0)
			_exit(12);
		_exit(s.st_dev == r.st_dev && s.st_ino == r.st_ino && s.st_dev == top.st_dev ? 0
											   : 13);
	}
	close(go[0]);
	close(ready[1]);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_ERR(unmount(SCRATCH_MP, 0), EBUSY);
	CHECK_OK(unmount(SCRATCH_MP, MNT_FORCE));
	CHECK_EQ(write(go[1], "g", 1), 1);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child's cwd after the force: %#x", st);
	close(go[1]);
	close(ready[0]);
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK(strcmp(sb.f_mntonname, SCRATCH_MP) != 0);
}

// A mount with another mounted inside it is busy; the inner one goes
// first.
static void case_nested(void)
{
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	(void)mkdir(SCRATCH_MP "/inner", 0755);
	if (scratch_mount(SCRATCH_UFS2, SCRATCH_MP "/inner") != 0) {
		t_fail(__FILE__, __LINE__, "inner mount: errno %d", errno);
		CHECK_OK(unmount(SCRATCH_MP, 0));
		t_end();
	}
	CHECK_ERR(unmount(SCRATCH_MP, 0), EBUSY);
	struct statfs sb;
	statfs_of(SCRATCH_MP "/inner", &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS2);
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS1);
	CHECK_OK(unmount(SCRATCH_MP "/inner", 0));
	CHECK_OK(rmdir(SCRATCH_MP "/inner"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// Updates that are refused, and one the file system refuses, leave the
// mount's flags as they were.
static void case_update_refused(void)
{
	const char *first[] = {"fstype", "ufs", "fspath", SCRATCH_MP, "from", SCRATCH_UFS1,
			       "nosuid", "", NULL};
	T_REQUIRE(mnt(0, first) == 0);
	struct statfs before, after;
	statfs_of(SCRATCH_MP, &before);
	(void)mkdir(SCRATCH_MP "/sub", 0755);
	static const struct {
		const char *what;
		int flags;
		const char *on, *extra;
		int err;
	} rows[] = {
	    {"not a mount's root", MNT_UPDATE, SCRATCH_MP "/sub", "noexec", EINVAL},
	    {"reload of a writable mount", MNT_UPDATE | 0x40000, SCRATCH_MP, NULL, EOPNOTSUPP},
	    {"unknown option", MNT_UPDATE, SCRATCH_MP, "bogus", EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const char *w[] = {"fstype", "ufs", "fspath", rows[i].on, "from", SCRATCH_UFS1,
				   "noexec", "", rows[i].extra, rows[i].extra != NULL ? "" : NULL,
				   NULL};
		errno = 0;
		int r = mnt(rows[i].flags, w);
		CHECKF(r == -1 && errno == rows[i].err, "%s: %d errno %d, want %d", rows[i].what, r,
		       errno, rows[i].err);
		statfs_of(SCRATCH_MP, &after);
		CHECKF(after.f_flags == before.f_flags, "%s: flags %#llx, were %#llx", rows[i].what,
		       (unsigned long long)after.f_flags, (unsigned long long)before.f_flags);
	}
	// The mount still writes.
	CHECK_OK(rmdir(SCRATCH_MP "/sub"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// The memory-disk control record (see mdctl.c).
struct md_ioctl {
	unsigned md_version, md_unit;
	int md_type;
	char *md_file;
	int64_t md_mediasize;
	unsigned md_sectorsize, md_options;
	uint64_t md_base;
	int md_fwheads, md_fwsectors;
	int64_t md_offset;
	int md_pad[95];
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct md_ioctl) == 436, "md_ioctl layout");
#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL
#define MD_VNODE 2
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08

// A medium that refuses writing, mounted without "ro": the mount is
// made read-only rather than refused, and writes through it are EROFS.
static void case_ro_medium(void)
{
	static const char image[] = "/img/bad/base.iso";
	struct stat st;
	if (stat(image, &st) != 0) {
		printf("ro_medium: no %s on this root, nothing to check\n", image);
		return;
	}
	int ctl = open("/dev/mdctl", O_RDWR);
	T_REQUIRE(ctl >= 0);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_VNODE;
	m.md_file = (char *)image;
	m.md_options = MD_AUTOUNIT | MD_READONLY;
	T_REQUIRE(ioctl(ctl, MDCTL_ATTACH, &m) == 0);
	char dev[32];
	snprintf(dev, sizeof(dev), "/dev/md%u", m.md_unit);
	struct timespec tenth = {0, 100000000};
	for (int i = 0; i < 100 && stat(dev, &st) != 0; i++)
		nanosleep(&tenth, NULL);
	const char *w[] = {"fstype", "cd9660", "fspath", "/mnt", "from", dev, NULL};
	int r = mnt(0, w);
	CHECKF(r == 0, "mount of %s: errno %d", dev, errno);
	if (r == 0) {
		struct statfs sb;
		statfs_of("/mnt", &sb);
		CHECK_STREQ(sb.f_fstypename, "cd9660");
		CHECKF((sb.f_flags & (MNT_RDONLY | MNT_NOATIME)) == (MNT_RDONLY | MNT_NOATIME),
		       "flags %#llx", (unsigned long long)sb.f_flags);
		CHECK_ERR(open("/mnt/newfile", O_CREAT | O_WRONLY, 0644), EROFS);
		CHECK_OK(unmount("/mnt", 0));
	}
	struct md_ioctl dt;
	memset(&dt, 0, sizeof(dt));
	dt.md_unit = m.md_unit;
	CHECK_OK(ioctl(ctl, MDCTL_DETACH, &dt));
	close(ctl);
}

// Processes unmount the same mount at once: one succeeds, the others are
// told it is busy or no longer mounted; none touches the record the first
// one freed. Dirty data makes the winner sleep in its sync.
static void case_racing_unmounts(void)
{
	static char buf[8192];
	for (int round = 0; round < 6; round++) {
		if (scratch_mount(SCRATCH_UFS2, "/mnt") != 0) {
			t_fail(__FILE__, __LINE__, "round %d: mount: errno %d", round, errno);
			return;
		}
		int fd = open("/mnt/race", O_CREAT | O_RDWR | O_TRUNC, 0644);
		CHECK(fd >= 0);
		for (int i = 0; i < 8 && fd >= 0; i++) {
			memset(buf, round + i, sizeof(buf));
			CHECK_EQ(write(fd, buf, sizeof(buf)), (ssize_t)sizeof(buf));
		}
		if (fd >= 0)
			close(fd);
		int go[2];
		T_REQUIRE(pipe(go) == 0);
		pid_t pids[4];
		for (int k = 0; k < 4; k++) {
			pids[k] = fork();
			if (pids[k] == 0) {
				char c;
				close(go[1]);
				(void)read(go[0], &c, 1);
				int r = unmount("/mnt", 0);
				_exit(r == 0 ? 0 : errno == EBUSY ? 1 : errno == EINVAL ? 2 : 3);
			}
		}
		close(go[0]);
		close(go[1]);
		int won = 0, odd = 0;
		for (int k = 0; k < 4; k++) {
			int st;
			CHECK_EQ(waitpid(pids[k], &st, 0), pids[k]);
			int code = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
			won += code == 0;
			odd += code > 2;
		}
		CHECKF(won == 1 && odd == 0, "round %d: %d unmounted, %d odd", round, won, odd);
		struct statfs sb;
		statfs_of("/mnt", &sb);
		if (strcmp(sb.f_mntonname, "/mnt") == 0) {
			t_fail(__FILE__, __LINE__, "round %d: still mounted", round);
			CHECK_OK(unmount("/mnt", 0));
		}
	}
	if (scratch_mount(SCRATCH_UFS2, "/mnt") == 0) {
		CHECK_OK(unlink("/mnt/race"));
		CHECK_OK(unmount("/mnt", 0));
	}
}

static int set_usermount(int v)
{
	int old = 0;
	size_t len = sizeof(old);
	if (sysctlbyname("vfs.usermount", &old, &len, &v, sizeof(v)) != 0)
		return -1;
	return old;
}

// An ordinary user may neither mount nor unmount while vfs.usermount is
// 0; with it set, still not over a directory of someone else's nor take
// away the superuser's mount.
static void case_user(void)
{
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	for (int um = 0; um < 2; um++) {
		int old = set_usermount(um);
		CHECK(old >= 0);
		pid_t pid = fork();
		if (pid == 0) {
			if (setuid(1001) != 0)
				_exit(10);
			errno = 0;
			if (ufs_on(SCRATCH_UFS2, "/mnt", NULL, 0) != -1 || errno != EPERM)
				_exit(11);
			errno = 0;
			if (unmount(SCRATCH_MP, 0) != -1 || errno != EPERM)
				_exit(12);
			_exit(0);
		}
		int st;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "usermount %d: child %#x", um, st);
		set_usermount(old);
	}
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS1);
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// With vfs.usermount set an ordinary user mounts over a directory of
// its own: the mount carries nosuid and the user-mounted mark whatever
// was asked, "suiddir" is refused, and the user may take the mount away.
static void case_user_mounts(void)
{
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	(void)mkdir(SCRATCH_MP "/own", 0755);
	CHECK_OK(chown(SCRATCH_MP "/own", 1001, 1001));
	int old = set_usermount(1);
	CHECK(old >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(10);
		const char *dev[] = {"fstype", "devfs", "fspath", SCRATCH_MP "/own", NULL};
		if (mnt(0, dev) != 0)
			_exit(11);
		// The mount table's flags (devfs's own statistics carry none).
		struct statfs all[16];
		int n = getfsstat(all, sizeof(all), MNT_NOWAIT), found = 0;
		for (int i = 0; i < n; i++)
			if (strcmp(all[i].f_mntonname, SCRATCH_MP "/own") == 0) {
				found = 1;
				if ((all[i].f_flags & (MNT_NOSUID | MNT_USER)) != (MNT_NOSUID | MNT_USER))
					_exit(13);
			}
		if (!found)
			_exit(12);
		if (unmount(SCRATCH_MP "/own", 0) != 0)
			_exit(14);
		errno = 0;
		if (mnt(MNT_SUIDDIR, dev) != -1 || errno != EPERM)
			_exit(15);
		const char *suiddir[] = {"fstype", "devfs", "fspath", SCRATCH_MP "/own", "suiddir", "",
					 NULL};
		errno = 0;
		if (mnt(0, suiddir) != -1 || errno != EPERM)
			_exit(16);
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child %#x", st);
	set_usermount(old);
	struct statfs sb;
	statfs_of(SCRATCH_MP "/own", &sb);
	if (strcmp(sb.f_mntonname, SCRATCH_MP "/own") == 0)
		CHECK_OK(unmount(SCRATCH_MP "/own", 0));
	CHECK_OK(rmdir(SCRATCH_MP "/own"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

// This program's transcription of the jail record (see jails.c).
struct jail_req {
	uint32_t version;
	const char *path;
	const char *hostname;
	uint32_t ip;
};
int jail(struct jail_req *j);

// A jailed superuser may neither mount nor unmount, even with
// vfs.usermount letting ordinary users do both.
static void case_jailed(void)
{
	T_REQUIRE(scratch_mount(SCRATCH_UFS1, SCRATCH_MP) == 0);
	int old = set_usermount(1);
	CHECK(old >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct jail_req j = {0, "/", "mountcalls", 0x7f000001u};
		if (jail(&j) < 0)
			_exit(10);
		const char *dev[] = {"fstype", "devfs", "fspath", SCRATCH_MP, NULL};
		errno = 0;
		if (mnt(0, dev) != -1 || errno != EPERM)
			_exit(11);
		errno = 0;
		if (unmount(SCRATCH_MP, 0) != -1 || errno != EPERM)
			_exit(12);
		errno = 0;
		if (unmount(SCRATCH_MP, MNT_FORCE) != -1 || errno != EPERM)
			_exit(13);
		_exit(0);
	}
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECKF(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child %#x", st);
	set_usermount(old);
	struct statfs sb;
	statfs_of(SCRATCH_MP, &sb);
	CHECK_STREQ(sb.f_mntfromname, SCRATCH_UFS1);
	CHECK_OK(unmount(SCRATCH_MP, 0));
}

static const struct t_case cases[] = {
    {"refusals", case_refusals},
    {"busy", case_busy},
    {"over_cwd", case_over_cwd},
    {"stacked", case_stacked},
    {"flags", case_flags},
    {"forced_cwd", case_forced_cwd},
    {"nested", case_nested},
    {"update_refused", case_update_refused},
    {"ro_medium", case_ro_medium},
    {"racing_unmounts", case_racing_unmounts},
    {"user", case_user},
    {"user_mounts", case_user_mounts},
    {"jailed", case_jailed},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
