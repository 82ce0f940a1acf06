#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "t.h"
#include "ufs_scratch.h"

int nmount(struct iovec *iov, unsigned n, int flags);
int unmount(const char *path, int flags);

int scratch_mount(const char *dev, const char *on)
{
	struct iovec iov[6] = {
	    {(void *)"fstype", 7}, {(void *)"ufs", 4},
	    {(void *)"fspath", 7}, {(void *)on, strlen(on) + 1},
	    {(void *)"from", 5},   {(void *)dev, strlen(dev) + 1},
	};
	return nmount(iov, 6, 0);
}

void scratch_enter(const char *dev)
{
	T_REQUIRE(scratch_mount(dev, SCRATCH_MP) == 0);
	T_REQUIRE(chdir(SCRATCH_MP) == 0);
}

#define MNT_FORCE 0x80000

void scratch_leave(void)
{
	CHECK_OK(chdir("/"));
	// A plain unmount does not wait for the mount's busy lock: the
	// soft-updates flusher or the syncer holding the volume for a moment
	// gives EBUSY, so that one is tried again after a pause.
	int r, e = 0;
	for (int tries = 0; (r = unmount(SCRATCH_MP, 0)) != 0 && (e = errno) == EBUSY && tries < 20;
	     tries++) {
		struct timespec pause = {0, 250 * 1000 * 1000};
		nanosleep(&pause, NULL);
	}
	// A volume left mounted failed every later case that mounts it: this
	// case's failure is reported, and the volume is taken away by force.
	if (r != 0) {
		CHECKF(0, "unmount(%s): %s", SCRATCH_MP, strerror(e));
		unmount(SCRATCH_MP, MNT_FORCE);
	}
}

int scratch_sb_flag(const char *dev, int32_t bits, int on)
{
	int fd = open(dev, O_RDWR);
	if (fd < 0)
		return -1;
	static const long where[] = {65536, 8192};
	int done = -1;
	for (unsigned i = 0; i < 2 && done != 0; i++) {
		static unsigned char sb[8192];
		if (pread(fd, sb, sizeof sb, where[i]) != (ssize_t)sizeof sb)
			continue;
		uint32_t magic;
		memcpy(&magic, sb + 1372, 4);
		if (magic != 0x19540119 && magic != 0x011954)
			continue;
		int32_t flags;
		memcpy(&flags, sb + 1312, 4);
		flags = on ? (flags | bits) : (flags & ~bits);
		memcpy(sb + 1312, &flags, 4);
		if (pwrite(fd, sb, sizeof sb, where[i]) == (ssize_t)sizeof sb)
			done = 0;
	}
	close(fd);
	return done;
}
