// The VFS sysctl nodes from user space: the file-system type list in the
// exported 36-byte form and through the old vfs.generic interface, the
// vnode counters, kern.maxvnodes by number, debug.mpsafevfs read-only,
// and control requests by file-system id (vfs.ctl); quotactl on UFS
// answering EOPNOTSUPP.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

#ifndef CTL_VFS
#define CTL_VFS 3
#endif

struct xvfsconf {
	uint32_t ops;
	char name[16];
	int32_t typenum, refcount, flags;
	uint32_t next;
};
_Static_assert(sizeof(struct xvfsconf) == 36, "xvfsconf");

struct vfsidctl {
	int32_t vers;
	fsid_t fsid;
	char fstypename[16];
	int32_t op;
	uint32_t ptr, len;
	uint32_t spare[12];
};
_Static_assert(sizeof(struct vfsidctl) == 88, "vfsidctl");

static void case_conflist(void)
{
	static struct xvfsconf list[32];
	size_t len = sizeof list;
	CHECK_OK(sysctlbyname("vfs.conflist", list, &len, NULL, 0));
	CHECK(len > 0 && len % 36 == 0);
	int n = (int)(len / 36), ufs = -1, cd = -1, dev = -1, last = 0;
	for (int i = 0; i < n; i++) {
		CHECKF(list[i].ops == 0 && list[i].next == 0, "pointers of %s", list[i].name);
		CHECKF(list[i].typenum > last, "order at %s", list[i].name);
		last = list[i].typenum;
		if (strcmp(list[i].name, "ufs") == 0)
			ufs = i;
		if (strcmp(list[i].name, "cd9660") == 0)
			cd = i;
		if (strcmp(list[i].name, "devfs") == 0)
			dev = i;
	}
	T_REQUIRE(ufs >= 0 && cd >= 0 && dev >= 0);
	CHECK_EQ(list[dev].flags, 0x80000);   // synthetic: no storage behind it
	CHECK(list[cd].refcount >= 1);   // the root
	// The old interface: the count of types, one type by number, refusals.
	int mib[5] = {CTL_VFS, 0, 1, 0, 0};
	int maxconf = 0;
	len = sizeof maxconf;
	CHECK_OK(sysctl(mib, 3, &maxconf, &len, NULL, 0));
	CHECK(maxconf > last);
	struct xvfsconf one;
	len = sizeof one;
	mib[2] = 2;
	mib[3] = list[ufs].typenum;
	CHECK_OK(sysctl(mib, 4, &one, &len, NULL, 0));
	CHECK_STREQ(one.name, "ufs");
	mib[3] = 9999;
	CHECK_ERR(sysctl(mib, 4, &one, &len, NULL, 0), EOPNOTSUPP);
	CHECK_ERR(sysctl(mib, 3, &one, &len, NULL, 0), ENOTDIR);
	mib[2] = 7;
	CHECK_ERR(sysctl(mib, 3, &one, &len, NULL, 0), EOPNOTSUPP);
	// Without further names: one 48-byte old record per type.
	static char old[48 * 32];
	len = sizeof old;
	CHECK_OK(sysctl(mib, 2, old, &len, NULL, 0));
	CHECK_EQ(len, (size_t)n * 48);
	CHECK_STREQ(old + 48 * ufs + 4, "ufs");
}

// /dev as statfs shows it: a tree of nodes with nothing to count.
static void case_devfs_statfs(void)
{
	struct statfs sb;
	memset(&sb, 0xa5, sizeof sb);
	CHECK_OK(statfs("/dev", &sb));
	CHECK_STREQ(sb.f_fstypename, "devfs");
	CHECK_STREQ(sb.f_mntfromname, "devfs");
	const struct {
		const char *what;
		long long got, want;
	} fields[] = {
	    {"bsize", (long long)sb.f_bsize, 512},  {"iosize", (long long)sb.f_iosize, 512},
	    {"blocks", (long long)sb.f_blocks, 2},  {"bfree", (long long)sb.f_bfree, 0},
	    {"bavail", (long long)sb.f_bavail, 0},  {"files", (long long)sb.f_files, 0},
	    {"ffree", (long long)sb.f_ffree, 0},
	};
	for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++)
		CHECKF(fields[i].got == fields[i].want, "/dev %s: %lld, not %lld", fields[i].what,
		       fields[i].got, fields[i].want);
}

static void case_counters(void)
{
	unsigned long numv = 0, freev = 0, want = 0, maxv = 0;
	size_t len = sizeof numv;
	CHECK_OK(sysctlbyname("vfs.numvnodes", &numv, &len, NULL, 0));
	len = sizeof freev;
	CHECK_OK(sysctlbyname("vfs.freevnodes", &freev, &len, NULL, 0));
	len = sizeof want;
	CHECK_OK(sysctlbyname("vfs.wantfreevnodes", &want, &len, NULL, 0));
	int mib[2] = {CTL_KERN, 5};
	len = sizeof maxv;
	CHECK_OK(sysctl(mib, 2, &maxv, &len, NULL, 0));
	CHECK(numv > 0 && freev <= numv && maxv >= numv / 2 && want > 0);
	unsigned long m2 = 0;
	len = sizeof m2;
	CHECK_OK(sysctlbyname("kern.maxvnodes", &m2, &len, NULL, 0));
	CHECK_EQ(m2, maxv);
	// The boot sizes the vnode limit from kernel memory, physical pages and
	// the process limit, and keeps a quarter of it free; nothing in this
	// boot has set either knob.
	unsigned long kmem = 0;
	unsigned int pages = 0;
	int maxproc = 0;
	len = sizeof kmem;
	CHECK_OK(sysctlbyname("vm.kmem_size", &kmem, &len, NULL, 0));
	len = sizeof pages;
	CHECK_OK(sysctlbyname("vm.stats.vm.v_page_count", &pages, &len, NULL, 0));
	len = sizeof maxproc;
	CHECK_OK(sysctlbyname("kern.maxproc", &maxproc, &len, NULL, 0));
	unsigned int bymem = (unsigned int)(2u * (unsigned int)kmem) / 2000;
	unsigned int bypages = pages / 4 + (unsigned int)maxproc;
	unsigned long sized = bymem < bypages ? bymem : bypages;
	if (sized > 100000)
		sized = 100000;
	CHECKF(maxv == sized, "kern.maxvnodes %lu, sized %lu (kmem %lu pages %u maxproc %d)",
	       maxv, sized, kmem, pages, maxproc);
	CHECK_EQ(want, sized / 4);
	unsigned long minv = 0;
	len = sizeof minv;
	CHECK_OK(sysctlbyname("kern.minvnodes", &minv, &len, NULL, 0));
	CHECK_EQ(minv, want);
	int mpsafe = -1, one = 0;
	len = sizeof mpsafe;
	CHECK_OK(sysctlbyname("debug.mpsafevfs", &mpsafe, &len, NULL, 0));
	CHECK_EQ(mpsafe, 1);
	CHECK(sysctlbyname("debug.mpsafevfs", NULL, NULL, &one, sizeof one) == -1);
	CHECK_ERR(sysctlbyname("vfs.numvnodes", NULL, NULL, &numv, sizeof numv), EPERM);
}

static void case_ctl(void)
{
	scratch_enter(SCRATCH_UFS2);
	struct statfs sfs;
	CHECK_OK(statfs(".", &sfs));
	struct vfsidctl vc;
	memset(&vc, 0, sizeof vc);
	vc.vers = 1;
	vc.fsid = sfs.f_fsid;
	strcpy(vc.fstypename, "*");
	// UFS has no control operations of its own: the request reaches it.
	CHECK_ERR(sysctlbyname("vfs.ctl", NULL, NULL, &vc, sizeof vc), EOPNOTSUPP);
	strcpy(vc.fstypename, "ufs");
	CHECK_ERR(sysctlbyname("vfs.ctl", NULL, NULL, &vc, sizeof vc), EOPNOTSUPP);
	strcpy(vc.fstypename, "cd9660");
	CHECK_ERR(sysctlbyname("vfs.ctl", NULL, NULL, &vc, sizeof vc), EINVAL);
	strcpy(vc.fstypename, "*");
	vc.vers = 2;
	CHECK_ERR(sysctlbyname("vfs.ctl", NULL, NULL, &vc, sizeof vc), EINVAL);
	vc.vers = 1;
	vc.fsid.val[0] ^= 0x33333333;
	CHECK_ERR(sysctlbyname("vfs.ctl", NULL, NULL, &vc, sizeof vc), ENOENT);
	scratch_leave();
}

// Quotas: the routines are present but UFS's quota-control operation
// answers EOPNOTSUPP and nothing charges, so writing past what a limit
// would be still succeeds.
static void case_quotactl(void)
{
	scratch_enter(SCRATCH_UFS2);
	int fd = open("q.dat", O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	close(fd);
	// Q_QUOTAON, Q_GETQUOTA and Q_SYNC for users and groups.
	CHECK_ERR(quotactl(".", (1 << 8) | 0, 0, "q.dat"), EOPNOTSUPP);
	CHECK_ERR(quotactl(".", (1 << 8) | 1, 0, "q.dat"), EOPNOTSUPP);
	char dq[64];
	CHECK_ERR(quotactl(".", (3 << 8) | 0, 0, dq), EOPNOTSUPP);
	CHECK_ERR(quotactl(".", (6 << 8) | 0, 0, NULL), EOPNOTSUPP);
	CHECK_ERR(quotactl("nonexistent", (1 << 8) | 0, 0, "q.dat"), ENOENT);
	fd = open("big", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	static char buf[65536];
	for (int i = 0; i < 4; i++)
		CHECK(write(fd, buf, sizeof buf) == (ssize_t)sizeof buf);
	close(fd);
	CHECK_OK(unlink("big"));
	CHECK_OK(unlink("q.dat"));
	scratch_leave();
}

static const struct t_case cases[] = {
    {"quotactl", case_quotactl},
    {"conflist", case_conflist},
    {"devfs_statfs", case_devfs_statfs},
    {"counters", case_counters},
    {"ctl", case_ctl},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
