#include <sys/stat.h>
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

void scratch_leave(void)
{
	CHECK_OK(chdir("/"));
	CHECK_OK(unmount(SCRATCH_MP, 0));
}
