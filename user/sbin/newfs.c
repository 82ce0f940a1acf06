// newfs: an empty UFS2 volume (soft updates unless -n) on a memory disk
// or a blank disk, sized by the device unless -s says (newfs_ufs.c lays
// it out). What was on the device is gone.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "fsck_opts.h"
#include "newfs_ufs.h"

// Settles the volume's size in bytes, then hands the open device to newfs_ufs, which writes the
// layout. The size comes from the media-size ioctl, or from fstat when that fails, and -s can only
// lower it. Bad usage exits with 2, a failure to open, size or lay out the device with 1.
#define DIOCGMEDIASIZE 0x40086481UL   // _IOR('d', 129, off_t)

int fsync(int fd);

int main(int argc, char **argv)
{
	struct newfs_opts o;
	char err[160];
	if (newfs_parse(argc, argv, &o, err, sizeof err) != 0) {
		printf("newfs: %s\n"
		       "usage: newfs [-U|-n] [-b BLOCK] [-f FRAGMENT] [-i BYTES_PER_INODE] "
		       "[-s SECTORS] DEVICE\n"
		       "  -U  soft updates (the default)   -n  without soft updates\n"
		       "  -b  block size (16384)   -f  fragment size (2048)\n"
		       "  -i  bytes of data per inode (16384)   -s  the volume's size in sectors\n",
		       err);
		return 2;
	}
	int fd = open(o.dev, O_RDWR);
	if (fd < 0) {
		printf("newfs: %s: %s\n", o.dev, strerror(errno));
		return 1;
	}
	int64_t bytes = 0;
	if (ioctl(fd, DIOCGMEDIASIZE, &bytes) != 0) {
		struct stat st;
		if (fstat(fd, &st) != 0 || st.st_size <= 0) {
			printf("newfs: %s: its size cannot be read\n", o.dev);
			return 1;
		}
		bytes = st.st_size;
	}
	// Zero keeps the device's size; -s 20480 gives 20480 * 512 = 10485760 bytes.
	if (o.sectors != 0) {
		if (o.sectors * 512 > bytes) {
			printf("newfs: %s: %lld sectors asked for, it has %lld\n", o.dev,
			       (long long)o.sectors, (long long)(bytes / 512));
			return 1;
		}
		bytes = o.sectors * 512;
	}
	struct timeval tv;
	gettimeofday(&tv, NULL);
	struct newfs_info info;
	// << binds tighter than ^, so the process id is shifted up 16 bits before the microseconds are
	// mixed in.
	if (newfs_ufs(fd, bytes, &o, tv.tv_sec, (uint32_t)(tv.tv_usec ^ getpid() << 16), &info,
		      err, sizeof err) != 0) {
		printf("newfs: %s: %s\n", o.dev, err);
		return 1;
	}
	fsync(fd);
	close(fd);
	// The size shown is what was laid out, which is smaller than bytes if a short last group was
	// dropped; 5120 fragments of 2048 bytes print as 10 MiB.
	printf("newfs: %s: UFS2%s, %lld MiB in %d group%s of %d fragments, %d inodes each; "
	       "%lld free blocks\n", o.dev, o.soft_updates ? " with soft updates" : "",
	       (long long)(info.frags * o.fsize >> 20), info.ncg, info.ncg == 1 ? "" : "s",
	       info.fpg, info.ipg, (long long)info.free_blocks);
	return 0;
}
