/*
 * Finds a FAT test volume by taking its serial number from FAT_IMAGES and comparing it with the
 * boot sectors of /dev/md1 to /dev/md23, then mounts the matching device at FAT_MP.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "fat_images.h"
#include "fat_scratch.h"
#include "t.h"

int nmount(struct iovec *iov, unsigned n, int flags);

static unsigned rd16(const unsigned char *p) { return p[0] | p[1] << 8; }
static uint32_t rd32(const unsigned char *p) { return rd16(p) | (uint32_t)rd16(p + 2) << 16; }

int fat_scratch_disk(const char *name, char *dev, unsigned n)
{
	uint32_t serial = 0;
	for (int i = 0; i < T_COUNT(FAT_IMAGES); i++)
		if (strcmp(FAT_IMAGES[i].name, name) == 0)
			serial = FAT_IMAGES[i].serial;
	// Serial 0 stands for an unknown name, so an image needs a nonzero serial to be found.
	if (serial == 0)
		return -1;
	for (int unit = 1; unit < 24; unit++) {
		unsigned char bs[512];
		snprintf(dev, n, "/dev/md%d", unit);
		int fd = open(dev, O_RDONLY);
		if (fd < 0)
			continue;
		ssize_t got = pread(fd, bs, sizeof bs, 0);
		close(fd);
		if (got != (ssize_t)sizeof bs || bs[510] != 0x55 || bs[511] != 0xaa)
			continue;
		// FAT32 leaves the 16-bit sectors-per-FAT field at 22 zero; its longer parameter block
		// moves the serial from 39 to 67.
		int fat32 = rd16(bs + 22) == 0;
		if (rd32(bs + (fat32 ? 67 : 39)) == serial)
			return 0;
	}
	return -1;
}

int fat_scratch_mount(const char *name)
{
	char dev[32];
	if (fat_scratch_disk(name, dev, sizeof dev) != 0)
		return -1;
	// Long names need "win95"; the masks are decimal, 511 = 0777.
	struct iovec iov[12] = {
	    {(void *)"fstype", 7}, {(void *)"msdosfs", 8},
	    {(void *)"fspath", 7}, {(void *)FAT_MP, sizeof FAT_MP},
	    {(void *)"from", 5},   {(void *)dev, strlen(dev) + 1},
	    {(void *)"win95", 6},  {NULL, 0},
	    {(void *)"mask", 5},   {(void *)"511", 4},
	    {(void *)"dirmask", 8}, {(void *)"511", 4},
	};
	// nmount counts iovecs, not options: six name and value pairs make 12.
	return nmount(iov, 12, 0);
}
