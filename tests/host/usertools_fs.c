// statfs and getfsstat for the host build of df: with DF_FIXTURE set, two
// mounts (a CD image root and a UFS2 data disk), a path under /data on
// the second, any other absolute path on the first; else ENOENT.
// getfsstat with MNT_NOWAIT gives the data disk's figures as they were
// stored at mount (nearly empty), statfs its figures now.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mount.h>

static void fill(struct statfs *f, int which, int stored)
{
	memset(f, 0, sizeof(*f));
	if (which == 0) {
		f->f_bsize = 2048;
		f->f_blocks = 2843;
		strcpy(f->f_fstypename, "cd9660");
		strcpy(f->f_mntfromname, "/dev/md0");
		strcpy(f->f_mntonname, "/");
	} else {
		f->f_bsize = 4096;
		f->f_blocks = 262144;
		f->f_bfree = stored ? 262000 : 250000;
		f->f_bavail = stored ? 248000 : 236000;
		f->f_files = 65536;
		f->f_ffree = 65000;
		strcpy(f->f_fstypename, "ufs");
		strcpy(f->f_mntfromname, "/dev/ad0");
		strcpy(f->f_mntonname, "/data");
	}
}

int statfs(const char *path, struct statfs *buf)
{
	if (getenv("DF_FIXTURE") == NULL || path[0] != '/') {
		errno = ENOENT;
		return -1;
	}
	fill(buf, strncmp(path, "/data", 5) == 0, 0);
	return 0;
}

int getfsstat(struct statfs *buf, long size, int flags)
{
	if (getenv("DF_FIXTURE") == NULL) {
		errno = ENOSYS;
		return -1;
	}
	int n = 0;
	for (; buf != NULL && n < 2 && (long)((n + 1) * sizeof(*buf)) <= size; n++)
		fill(&buf[n], n, (flags & 3) == MNT_NOWAIT);
	return buf == NULL ? 2 : n;
}
