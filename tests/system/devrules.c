// devfs from user space, on a devfs mount of its own (/devrules): the
// rule ioctls on a directory descriptor, their numbering, refusals and
// listings; rules and rulesets applied on demand hiding, showing and
// changing nodes, includes followed one level, a mount's ruleset hiding
// a device made afterwards; removing, re-making, linking, renaming and
// changing nodes, the descriptor ioctls and locks of an open node; the
// other mount (/dev) untouched; names by device number (kern.devname)
// and the registry's generation.

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "t.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

#define MP "/devrules"

struct devfs_rule {
	uint32_t magic, id, conditions, dswflags;
	char pattern[200];
	uint32_t actions, visibility, uid, gid;
	uint16_t mode, include;
};
_Static_assert(sizeof(struct devfs_rule) == 236, "devfs_rule layout");
_Static_assert(offsetof(struct devfs_rule, actions) == 216, "devfs_rule layout");
_Static_assert(offsetof(struct devfs_rule, include) == 234, "devfs_rule layout");

#define RULE_MAGIC 0xdb0a087a
#define COND_PATH 0x2
#define ACT_VISIBILITY 0x1
#define ACT_UID 0x2
#define ACT_MODE 0x8
#define ACT_INCLUDE 0x10
#define HIDE 0x1
#define UNHIDE 0x2

#define RULE_ADD 0xc0ec4400UL
#define RULE_DELETE 0x80044401UL
#define RULE_APPLY 0x80ec4402UL
#define RULE_APPLY_ID 0x80044403UL
#define RULE_GET_NEXT 0xc0ec4404UL
#define RULESET_USE 0x8002440aUL
#define RULESET_APPLY 0x8002440bUL
#define RULESET_GET_NEXT 0xc002440cUL

// The memory-disk control device's request (436 bytes).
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
#define MD_MALLOC 0
#define MD_AUTOUNIT 0x04

static uint32_t rid(unsigned set, unsigned num) { return set << 16 | num; }

static struct devfs_rule rule(uint32_t id, const char *pattern, uint32_t actions)
{
	struct devfs_rule r;
	memset(&r, 0, sizeof(r));
	r.magic = RULE_MAGIC;
	r.id = id;
	if (pattern != NULL) {
		r.conditions = COND_PATH;
		strlcpy(r.pattern, pattern, sizeof(r.pattern));
	}
	r.actions = actions;
	return r;
}

static struct devfs_rule hide(uint32_t id, const char *pattern)
{
	struct devfs_rule r = rule(id, pattern, ACT_VISIBILITY);
	r.visibility = HIDE;
	return r;
}

static int mount_devfs(void)
{
	const char *kv[] = {"fstype", "devfs", "fspath", MP, "from", "devfs"};
	struct iovec iov[6];
	for (int i = 0; i < 6; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = strlen(kv[i]) + 1;
	}
	return nmount(iov, 6, 0);
}

static int dirfd_;

static void setup(void)
{
	T_REQUIRE(mount_devfs() == 0);
	dirfd_ = open(MP, O_RDONLY);
	T_REQUIRE(dirfd_ >= 0);
}

static void teardown(void)
{
	close(dirfd_);
	CHECK_OK(unmount(MP, 0));
}

static int visible(const char *name)
{
	char p[64];
	snprintf(p, sizeof(p), MP "/%s", name);
	struct stat sb;
	return stat(p, &sb) == 0;
}

// Whether a listing of the mount's root shows name.
static int listed(const char *name)
{
	int fd = open(MP, O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[4096];
	int n, found = 0;
	while ((n = getdents(fd, buf, sizeof(buf))) > 0)
		for (int off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (strcmp(d->d_name, name) == 0)
				found = 1;
			off += d->d_reclen;
		}
	close(fd);
	return found;
}

static int next_rule(uint32_t id, uint32_t *out)
{
	struct devfs_rule r = rule(id, NULL, 0);
	int rc = ioctl(dirfd_, RULE_GET_NEXT, &r);
	*out = r.id;
	return rc;
}

static void case_numbering_and_refusals(void)
{
	setup();
	struct devfs_rule r = hide(rid(10, 0), "nothing*");
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	// The ruleset part comes back, not the number chosen.
	CHECK_EQ(r.id, rid(10, 0));
	r = hide(rid(10, 0), "nothing*");
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	uint32_t id;
	CHECK_OK(next_rule(rid(10, 0), &id));
	CHECK_EQ(id, rid(10, 100));
	CHECK_OK(next_rule(id, &id));
	CHECK_EQ(id, rid(10, 200));
	CHECK_ERR(next_rule(id, &id), ENOENT);
	r = hide(rid(10, 100), "x");
	CHECK_ERR(ioctl(dirfd_, RULE_ADD, &r), EEXIST);
	// No ruleset part and none in use on the mount.
	r = hide(0, "x");
	CHECK_ERR(ioctl(dirfd_, RULE_ADD, &r), EIO);
	r = hide(rid(10, 300), "x");
	r.magic = 0x12345678;
	CHECK_ERR(ioctl(dirfd_, RULE_ADD, &r), 73);
	r = rule(rid(10, 300), NULL, ACT_INCLUDE);
	r.include = 999;
	CHECK_ERR(ioctl(dirfd_, RULE_ADD, &r), ESRCH);
	r = hide(rid(11, 65500), "x");
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	r = hide(rid(11, 0), "x");
	CHECK_ERR(ioctl(dirfd_, RULE_ADD, &r), ERANGE);
	// Rulesets list in order.
	uint16_t set = 0;
	int saw10 = 0, saw11 = 0;
	while (ioctl(dirfd_, RULESET_GET_NEXT, &set) == 0) {
		saw10 |= set == 10;
		saw11 |= set == 11 && saw10;
	}
	CHECK(saw10 && saw11);
	CHECK_ERR(ioctl(dirfd_, 0x20004499UL, 0), ENOTTY);
	// Only a privileged caller.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		uint16_t s = 0;
		_exit(ioctl(dirfd_, RULESET_GET_NEXT, &s) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Deleting every rule frees the rulesets nothing uses.
	const uint32_t ids[] = {rid(10, 100), rid(10, 200), rid(11, 65500)};
	for (int i = 0; i < T_COUNT(ids); i++)
		CHECK_OK(ioctl(dirfd_, RULE_DELETE, &ids[i]));
	id = rid(10, 100);
	CHECK_ERR(ioctl(dirfd_, RULE_DELETE, &id), ENOENT);
	set = 9;
	while (ioctl(dirfd_, RULESET_GET_NEXT, &set) == 0)
		CHECKF(set != 10 && set != 11, "ruleset %u left after its rules", set);
	teardown();
}

static void case_apply_hides_shows_and_changes(void)
{
	setup();
	T_REQUIRE(visible("md0") && visible("mdctl") && visible("console"));
	struct devfs_rule r = hide(rid(20, 0), "md*");
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	uint16_t set = 20;
	CHECK_OK(ioctl(dirfd_, RULESET_APPLY, &set));
	CHECK(!visible("md0") && !visible("mdctl") && visible("console"));
	CHECK(!listed("md0") && !listed("mdctl") && listed("console"));
	// The other mount keeps its nodes.
	struct stat sb;
	CHECK_OK(stat("/dev/md0", &sb));
	// A rule applied without storing it: shown again, mode and owner set.
	r = rule(rid(20, 0), "md0", ACT_VISIBILITY | ACT_MODE | ACT_UID);
	r.visibility = UNHIDE;
	r.mode = 0604;
	r.uid = 7;
	CHECK_OK(ioctl(dirfd_, RULE_APPLY, &r));
	CHECK_OK(stat(MP "/md0", &sb));
	CHECK_EQ(sb.st_mode, S_IFCHR | 0604);
	CHECK_EQ(sb.st_uid, 7u);
	CHECK(listed("md0") && !visible("mdctl"));
	// Hide and unhide together leave it shown.
	r = hide(rid(21, 0), "mdctl");
	r.visibility = HIDE | UNHIDE;
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	uint32_t id = rid(21, 100);
	CHECK_OK(ioctl(dirfd_, RULE_APPLY_ID, &id));
	CHECK(visible("mdctl"));
	id = rid(21, 200);
	CHECK_ERR(ioctl(dirfd_, RULE_APPLY_ID, &id), ENOENT);
	set = 99;
	CHECK_ERR(ioctl(dirfd_, RULESET_APPLY, &set), ESRCH);
	// Includes: 23 -> 22 -> 20; the default depth follows one level.
	r = rule(rid(22, 0), NULL, ACT_INCLUDE);
	r.include = 20;
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	r = rule(rid(23, 0), NULL, ACT_INCLUDE);
	r.include = 22;
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	set = 23;
	CHECK_OK(ioctl(dirfd_, RULESET_APPLY, &set));
	CHECK(visible("md0") && visible("mdctl"));
	set = 22;
	CHECK_OK(ioctl(dirfd_, RULESET_APPLY, &set));
	CHECK(!visible("md0") && !visible("mdctl"));
	const uint32_t ids[] = {rid(23, 100), rid(22, 100), rid(21, 100), rid(20, 100)};
	for (int i = 0; i < T_COUNT(ids); i++)
		CHECK_OK(ioctl(dirfd_, RULE_DELETE, &ids[i]));
	teardown();
}

static void case_mount_ruleset_hides_new_devices(void)
{
	setup();
	struct devfs_rule r = hide(rid(30, 0), "md[1-9]*");
	CHECK_OK(ioctl(dirfd_, RULE_ADD, &r));
	uint16_t set = 30;
	CHECK_OK(ioctl(dirfd_, RULESET_USE, &set));
	int ctl = open("/dev/mdctl", O_RDWR);
	T_REQUIRE(ctl >= 0);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_MALLOC;
	m.md_mediasize = 65536;
	m.md_sectorsize = 512;
	m.md_options = MD_AUTOUNIT;
	T_REQUIRE(ioctl(ctl, MDCTL_ATTACH, &m) == 0);
	char name[16], dev[32];
	snprintf(name, sizeof(name), "md%u", m.md_unit);
	snprintf(dev, sizeof(dev), "/dev/%s", name);
	struct stat sb;
	CHECKF(stat(dev, &sb) == 0, "%s: %s", dev, strerror(errno));
	CHECKF(!visible(name) && !listed(name), "%s shown on the mount with the ruleset", name);
	CHECK(visible("md0"));
	unsigned unit = m.md_unit;
	memset(&m, 0, sizeof(m));
	m.md_unit = unit;
	CHECK_OK(ioctl(ctl, MDCTL_DETACH, &m));
	close(ctl);
	set = 0;
	CHECK_OK(ioctl(dirfd_, RULESET_USE, &set));
	uint32_t d = rid(30, 100);
	CHECK_OK(ioctl(dirfd_, RULE_DELETE, &d));
	set = 29;
	CHECK(ioctl(dirfd_, RULESET_GET_NEXT, &set) != 0 || set != 30);
	teardown();
}

#define FIODTYPE 0x4004667aUL
#define FIODGNAME 0x80086678UL

struct fiodgname_arg {
	int len;
	void *buf;
};

static void case_node_operations(void)
{
	setup();
	struct stat sb, dsb;
	// Removing a device node hides it; mknod shows it again as it was.
	CHECK_OK(chmod(MP "/md0", 0640));
	CHECK_OK(chown(MP "/md0", 3, 5));
	CHECK_OK(unlink(MP "/md0"));
	CHECK_ERR(stat(MP "/md0", &sb), ENOENT);
	CHECK(!listed("md0"));
	CHECK_OK(stat("/dev/md0", &sb));
	CHECK_ERR(mknod(MP "/nosuchdev", S_IFCHR | 0600, 0), ENOENT);
	// Only a character node shows a hidden name again.
	CHECK_ERR(mknod(MP "/md0", S_IFBLK | 0600, 0), EOPNOTSUPP);
	CHECK_ERR(stat(MP "/md0", &sb), ENOENT);
	CHECK_OK(mknod(MP "/md0", S_IFCHR | 0666, 0));
	CHECK_OK(stat(MP "/md0", &sb));
	CHECK_EQ(sb.st_mode, S_IFCHR | 0640);
	CHECK(sb.st_uid == 3 && sb.st_gid == 5);
	CHECK(listed("md0"));
	CHECK_ERR(mknod(MP "/md0", S_IFCHR | 0600, 0), EEXIST);
	// A symbolic link of the user's goes for good when removed.
	CHECK_OK(symlink("md0", MP "/disk"));
	char buf[64];
	CHECK_EQ(readlink(MP "/disk", buf, sizeof(buf)), 3);
	CHECK(memcmp(buf, "md0", 3) == 0);
	CHECK_OK(lstat(MP "/disk", &sb));
	CHECK(S_ISLNK(sb.st_mode) && sb.st_size == 3);
	CHECK_OK(stat(MP "/disk", &dsb));
	CHECK(S_ISCHR(dsb.st_mode));
	CHECK_OK(unlink(MP "/disk"));
	CHECK_ERR(lstat(MP "/disk", &sb), ENOENT);
	CHECK_ERR(mknod(MP "/disk", S_IFCHR | 0600, 0), ENOENT);
	CHECK_ERR(rename(MP "/md0", MP "/md0x"), EOPNOTSUPP);
	// The root directory: size 512, times stamped when set.
	CHECK_OK(stat(MP, &sb));
	CHECK(S_ISDIR(sb.st_mode) && sb.st_size == 512 && sb.st_nlink >= 2);
	CHECK(sb.st_mtimespec.tv_sec > 0 && sb.st_atimespec.tv_sec > 0);
	struct timeval tv[2] = {{1000, 0}, {1000, 0}};
	CHECK_OK(utimes(MP, tv));
	CHECK_OK(stat(MP, &sb));
	CHECK(sb.st_atimespec.tv_sec == 1000 && sb.st_mtimespec.tv_sec > 1000);
	CHECK_ERR(chflags(MP "/md0", 1), EINVAL);
	// The descriptor of an open node: its type and name, no locks.
	int fd = open(MP "/md0", O_RDONLY);
	T_REQUIRE(fd >= 0);
	int type = -1;
	CHECK_OK(ioctl(fd, FIODTYPE, &type));
	CHECK(type >= 0 && type <= 0xffff);
	char name[16];
	struct fiodgname_arg ga = {sizeof(name), name};
	CHECK_OK(ioctl(fd, FIODGNAME, &ga));
	CHECK(strcmp(name, "md0") == 0);
	ga.len = 3;
	CHECK_ERR(ioctl(fd, FIODGNAME, &ga), EINVAL);
	ga.len = 4;   // "md0" and its NUL, exactly
	CHECK_OK(ioctl(fd, FIODGNAME, &ga));
	int nfd = open(MP "/null", O_RDONLY);
	T_REQUIRE(nfd >= 0);
	CHECK_ERR(ioctl(nfd, 0x20006463UL, NULL), ENOTTY);   // no command of the driver's
	close(nfd);
	CHECK_ERR(flock(fd, LOCK_EX | LOCK_NB), EOPNOTSUPP);
	struct flock fl = {0, 0, 0, F_RDLCK, SEEK_SET};
	CHECK_ERR(fcntl(fd, F_SETLK, &fl), EINVAL);
	close(fd);
	CHECK_OK(chmod(MP "/md0", 0640));
	CHECK_OK(chown(MP "/md0", 0, 0));
	// Not the owner: no mode change, no symbolic link.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		_exit(chmod(MP "/md0", 0666) == -1 && errno == EPERM &&
			      symlink("x", MP "/userlink") == -1 && errno == EPERM
			  ? 0
			  : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The owner may move a node to a group of its own, and anyone with
	// write access may set its times to now; giving a node away, a group
	// not one's own and times of one's choosing are the owner's or
	// privileged.
	CHECK_OK(chown(MP "/md0", 1001, 0));
	CHECK_OK(chmod(MP "/zero", 0644));
	pid = fork();
	if (pid == 0) {
		gid_t g[2] = {1001, 20};
		if (setgroups(2, g) != 0 || setgid(1001) != 0 || setuid(1001) != 0)
			_exit(255);
		struct timeval t2[2] = {{2000, 0}, {2000, 0}};
		int bad = 0;
		bad |= (chown(MP "/md0", -1, 20) != 0) << 0;
		bad |= !(chown(MP "/md0", -1, 5) == -1 && errno == EPERM) << 1;
		bad |= !(chown(MP "/md0", 0, -1) == -1 && errno == EPERM) << 2;
		bad |= (utimes(MP "/null", NULL) != 0) << 3;
		bad |= !(utimes(MP "/null", t2) == -1 && errno == EPERM) << 4;
		bad |= !(utimes(MP "/zero", NULL) == -1 && errno == EACCES) << 5;
		bad |= (utimes(MP "/md0", t2) != 0) << 6;
		_exit(bad);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECKF(WIFEXITED(status) && WEXITSTATUS(status) == 0, "owner rules: status %#x", status);
	CHECK_OK(stat(MP "/md0", &sb));
	CHECK(sb.st_uid == 1001 && sb.st_gid == 20);
	CHECK_OK(chmod(MP "/zero", 0666));
	teardown();
}

// The file number a listing gives each name of dir (0: not listed).
static ino_t listed_ino(const char *dir, const char *name)
{
	int fd = open(dir, O_RDONLY);
	T_REQUIRE(fd >= 0);
	static char buf[4096];
	int n;
	ino_t ino = 0;
	while ((n = getdents(fd, buf, sizeof(buf))) > 0)
		for (int off = 0; off < n;) {
			struct dirent *d = (struct dirent *)(buf + off);
			if (strcmp(d->d_name, name) == 0)
				ino = d->d_fileno;
			off += d->d_reclen;
		}
	CHECKF(n == 0, "%s: the listing ended with %d (errno %d)", dir, n, errno);
	close(fd);
	return ino;
}

// A listing numbers "." and ".." (and a subdirectory's own name) as the
// directories they stand for; a device's times move with the I/O on its
// descriptors: a read that moves bytes stamps the access time, a write
// the change time and, equal to it, the modification time; a read of
// nothing stamps nothing.
static void case_listing_numbers_and_device_times(void)
{
	setup();
	struct stat root, sub, sb;
	CHECK_OK(stat(MP, &root));
	CHECK_OK(stat(MP "/fd", &sub));
	CHECK(S_ISDIR(sub.st_mode) && sub.st_ino != root.st_ino);
	CHECK_EQ(listed_ino(MP, "."), root.st_ino);
	CHECK_EQ(listed_ino(MP, "fd"), sub.st_ino);
	CHECK_EQ(listed_ino(MP "/fd", "."), sub.st_ino);
	CHECK_EQ(listed_ino(MP "/fd", ".."), root.st_ino);

	// The figures of a directory and of a device node.
	struct statfs sfs;
	CHECK_OK(statfs(MP, &sfs));
	static const struct {
		const char *path;
		off_t size;
		int64_t blocks;
	} figures[] = {{MP, 512, 1}, {MP "/zero", 0, 0}};
	for (int i = 0; i < T_COUNT(figures); i++) {
		CHECK_OK(stat(figures[i].path, &sb));
		CHECKF(sb.st_size == figures[i].size && sb.st_blocks == figures[i].blocks &&
			   sb.st_gen == 0 && sb.st_flags == 0,
		       "%s: size %lld blocks %lld gen %u flags %#x", figures[i].path,
		       (long long)sb.st_size, (long long)sb.st_blocks, (unsigned)sb.st_gen,
		       (unsigned)sb.st_flags);
		CHECKF((uint32_t)sb.st_dev == (uint32_t)sfs.f_fsid.val[0], "%s: dev %#x, fsid %#x",
		       figures[i].path, (unsigned)sb.st_dev, (unsigned)sfs.f_fsid.val[0]);
		// No labels here (query 63), and the standard answers beside it.
		CHECK_EQ(pathconf(figures[i].path, 63), 0);
		CHECK_EQ(pathconf(figures[i].path, 1), 32767);
	}
	CHECK_OK(stat(MP, &sb));
	CHECK_EQ(sb.st_rdev, 0);
	// A buffer too small for the first entry is refused, not taken for
	// the end; the listing then starts where it was.
	int dfd = open(MP, O_RDONLY);
	T_REQUIRE(dfd >= 0);
	char small[8];
	CHECK_ERR(getdents(dfd, small, sizeof small), EINVAL);
	static char dbuf[512];
	CHECK(getdents(dfd, dbuf, sizeof dbuf) > 0);
	CHECK_STREQ(((struct dirent *)dbuf)->d_name, ".");
	close(dfd);
	// A device nobody read or wrote shows the boot time, to the
	// microsecond.
	struct timeval boot;
	size_t blen = sizeof boot;
	CHECK_OK(sysctlbyname("kern.boottime", &boot, &blen, NULL, 0));
	CHECK_OK(stat(MP "/mdctl", &sb));
	CHECKF(sb.st_atimespec.tv_sec == boot.tv_sec &&
		   sb.st_atimespec.tv_nsec == boot.tv_usec * 1000 &&
		   sb.st_mtimespec.tv_sec == boot.tv_sec && sb.st_ctimespec.tv_sec == boot.tv_sec,
	       "mdctl: %lld.%09ld, booted %lld.%06ld", (long long)sb.st_atimespec.tv_sec,
	       (long)sb.st_atimespec.tv_nsec, (long long)boot.tv_sec, (long)boot.tv_usec);

	struct timeval old[2] = {{1000, 0}, {1000, 0}};
	CHECK_OK(utimes(MP "/zero", old));
	CHECK_OK(stat(MP "/zero", &sb));
	CHECK(sb.st_atimespec.tv_sec == 1000 && sb.st_mtimespec.tv_sec == 1000);
	int fd = open(MP "/zero", O_RDWR);
	T_REQUIRE(fd >= 0);
	char c[4];
	CHECK_EQ(read(fd, c, 0), 0);
	CHECK_OK(fstat(fd, &sb));
	CHECK_EQ(sb.st_atimespec.tv_sec, 1000);
	CHECK_EQ(read(fd, c, sizeof c), (ssize_t)sizeof c);
	CHECK_OK(fstat(fd, &sb));
	CHECK(sb.st_atimespec.tv_sec > 1000);
	CHECK_EQ(sb.st_mtimespec.tv_sec, 1000);
	CHECK_EQ(write(fd, c, sizeof c), (ssize_t)sizeof c);
	CHECK_OK(fstat(fd, &sb));
	CHECK(sb.st_mtimespec.tv_sec > 1000);
	CHECK(sb.st_mtimespec.tv_sec == sb.st_ctimespec.tv_sec &&
	      sb.st_mtimespec.tv_nsec == sb.st_ctimespec.tv_nsec);
	close(fd);
	teardown();
}

static void case_devname_and_generation(void)
{
	struct stat sb;
	T_REQUIRE(stat("/dev/mdctl", &sb) == 0);
	uint32_t dev = (uint32_t)sb.st_rdev;
	char name[64];
	size_t len = sizeof(name);
	CHECK_OK(sysctlbyname("kern.devname", name, &len, &dev, sizeof(dev)));
	CHECK_EQ(len, 6u);
	CHECK(strcmp(name, "mdctl") == 0);
	uint32_t bad = 0xffffffffu;
	len = sizeof(name);
	CHECK_ERR(sysctlbyname("kern.devname", name, &len, &bad, sizeof(bad)), EINVAL);
	bad = 0x7ffffff0u;
	len = sizeof(name);
	CHECK_ERR(sysctlbyname("kern.devname", name, &len, &bad, sizeof(bad)), ENOENT);
	// Any user may ask.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1001) != 0)
			_exit(2);
		char n2[64];
		size_t l2 = sizeof(n2);
		_exit(sysctlbyname("kern.devname", n2, &l2, &dev, sizeof(dev)) == 0 &&
			      strcmp(n2, "mdctl") == 0
			  ? 0
			  : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Making and destroying a device moves the generation on.
	unsigned gen0 = 0, gen1 = 0, gen2 = 0;
	len = sizeof(gen0);
	CHECK_OK(sysctlbyname("vfs.devfs.generation", &gen0, &len, NULL, 0));
	int ctl = open("/dev/mdctl", O_RDWR);
	T_REQUIRE(ctl >= 0);
	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_MALLOC;
	m.md_mediasize = 65536;
	m.md_sectorsize = 512;
	m.md_options = MD_AUTOUNIT;
	T_REQUIRE(ioctl(ctl, MDCTL_ATTACH, &m) == 0);
	len = sizeof(gen1);
	CHECK_OK(sysctlbyname("vfs.devfs.generation", &gen1, &len, NULL, 0));
	CHECK(gen1 != gen0);
	char path[32];
	snprintf(path, sizeof(path), "/dev/md%u", m.md_unit);
	CHECK_OK(stat(path, &sb));
	dev = (uint32_t)sb.st_rdev;
	len = sizeof(name);
	CHECK_OK(sysctlbyname("kern.devname", name, &len, &dev, sizeof(dev)));
	CHECK(strcmp(name, path + 5) == 0);
	unsigned unit = m.md_unit;
	memset(&m, 0, sizeof(m));
	m.md_unit = unit;
	CHECK_OK(ioctl(ctl, MDCTL_DETACH, &m));
	close(ctl);
	len = sizeof(gen2);
	CHECK_OK(sysctlbyname("vfs.devfs.generation", &gen2, &len, NULL, 0));
	CHECK(gen2 != gen1);
	CHECK_ERR(stat(path, &sb), ENOENT);
}

#define MNT_FORCE 0x80000
#define MNT_UPDATE 0x10000

static void case_mount_figures_and_busy_unmount(void)
{
	setup();
	struct statfs sf;
	CHECK_OK(statfs(MP, &sf));
	CHECK(strcmp(sf.f_fstypename, "devfs") == 0);
	CHECK(sf.f_bsize == 512 && sf.f_iosize == 512 && sf.f_blocks == 2);
	CHECK(sf.f_bfree == 0 && sf.f_files == 0);
	// An update of the mount is refused.
	const char *kv[] = {"fstype", "devfs", "fspath", MP, "from", "devfs"};
	struct iovec iov[6];
	for (int i = 0; i < 6; i++) {
		iov[i].iov_base = (void *)kv[i];
		iov[i].iov_len = strlen(kv[i]) + 1;
	}
	CHECK_ERR(nmount(iov, 6, MNT_UPDATE), EOPNOTSUPP);
	// A node held open keeps the mount, forced or not.
	int fd = open(MP "/mdctl", O_RDONLY);
	T_REQUIRE(fd >= 0);
	CHECK_ERR(unmount(MP, 0), EBUSY);
	CHECK_ERR(unmount(MP, MNT_FORCE), EBUSY);
	close(fd);
	teardown();
}

static const struct t_case cases[] = {
    {"numbering_and_refusals", case_numbering_and_refusals},
    {"apply_hides_shows_and_changes", case_apply_hides_shows_and_changes},
    {"mount_ruleset_hides_new_devices", case_mount_ruleset_hides_new_devices},
    {"node_operations", case_node_operations},
    {"listing_numbers_and_device_times", case_listing_numbers_and_device_times},
    {"devname_and_generation", case_devname_and_generation},
    {"mount_figures_and_busy_unmount", case_mount_figures_and_busy_unmount},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
