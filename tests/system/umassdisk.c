// A USB stick through umass, CAM and "da", as a program uses a disk:
// the size, a CRC-32 of every MiB (the harness compares them with the
// image it gave QEMU), a block written at 1 MiB (checked in the image
// after QEMU exits), then reads until the harness pulls the stick, which
// must end them with an error.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "crc32.h"
#include "t.h"

#define DIOCGSECTORSIZE 0x40046480
#define DIOCGMEDIASIZE 0x40086481
#define MIB (1024 * 1024)

static unsigned char buf[65536];

// Only under umass_boots.py, which writes the mode file, is da0 a stick.
static int stick_boot(void)
{
	if (access("/etc/umassdisk.mode", R_OK) == 0)
		return 1;
	printf("umassdisk: no stick in this boot, not checked\n");
	return 0;
}

// The stick attaches after the boot's own devices: wait for its node.
static int open_stick(int flags)
{
	for (int i = 0; i < 150; i++) {
		int fd = open("/dev/da0", flags);
		if (fd >= 0)
			return fd;
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	t_fail(__FILE__, __LINE__, "no /dev/da0: errno %d", errno);
	return -1;
}

static void case_size_and_contents(void)
{
	if (!stick_boot())
		return;
	int fd = open_stick(O_RDONLY);
	T_REQUIRE(fd >= 0);
	unsigned sector = 0;
	long long size = 0;
	CHECK_OK(ioctl(fd, DIOCGSECTORSIZE, &sector));
	CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
	CHECK_EQ(sector, 512u);
	printf("@umass size %lld\n", size);
	for (long long off = 0; off < size; off += MIB) {
		uint32_t crc = 0;
		for (int k = 0; k < MIB / (int)sizeof buf; k++) {
			ssize_t n = pread(fd, buf, sizeof buf, off + (long long)k * sizeof buf);
			CHECKF(n == (ssize_t)sizeof buf, "read at %lld: %d errno %d", off, (int)n, errno);
			if (n != (ssize_t)sizeof buf)
				break;
			crc = crc32_update(crc, buf, sizeof buf);
		}
		printf("@umass crc %lld %08x\n", off, crc);
	}
	close(fd);
}

static void case_write(void)
{
	if (!stick_boot())
		return;
	int fd = open_stick(O_RDWR);
	T_REQUIRE(fd >= 0);
	memset(buf, 0, 512);
	strcpy((char *)buf, "written through umass, CAM and da");
	for (int i = 64; i < 512; i++)
		buf[i] = (unsigned char)(i ^ 0x5a);
	CHECK_EQ(pwrite(fd, buf, 512, MIB), 512);
	memset(buf, 0, 512);
	CHECK_EQ(pread(fd, buf, 512, MIB), 512);
	CHECK(strcmp((char *)buf, "written through umass, CAM and da") == 0);
	CHECK_OK(close(fd));
}

// The harness says whether it pulls the stick in this boot.
static int pulled_boot(void)
{
	char mode[16] = "";
	int fd = open("/etc/umassdisk.mode", O_RDONLY);
	if (fd >= 0) {
		if (read(fd, mode, sizeof mode - 1) < 0)
			mode[0] = 0;
		close(fd);
	}
	return strncmp(mode, "pull", 4) == 0;
}

static void case_unplug(void)
{
	if (!stick_boot() || !pulled_boot())
		return;
	int fd = open_stick(O_RDONLY);
	T_REQUIRE(fd >= 0);
	printf("@umass unplug\n");
	fflush(stdout);
	int error = 0;
	struct timespec now, until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += 15;
	for (long long off = 0;; off = (off + 65536) % (2 * MIB)) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec > until.tv_sec)
			break;
		if (pread(fd, buf, 65536, off) != 65536) {
			error = errno;
			break;
		}
	}
	printf("umassdisk: read ended with errno %d\n", error);
	// A transfer caught by the unplug ends with the bus's verdict on a
	// target that is gone (EINVAL); later ones find the disk invalid.
	CHECK(error == EIO || error == ENXIO || error == EINVAL);
	close(fd);
}

static const struct t_case cases[] = {
    {"size_and_contents", case_size_and_contents},
    {"write", case_write},
    {"unplug", case_unplug},
};

int main(int argc, char **argv) { return t_main(argc, argv, cases, T_COUNT(cases)); }
