// The ATA disks from user space (tests/system/run.py attaches three
// images holding its sector pattern to the PIIX3 channels): ad0, ad1 and
// ad2 with their sizes; raw reads of every size class against the host's
// pattern; a pattern written through /dev/ad0 that the host finds in the
// image afterwards; the same bytes by DMA and by PIO; IDENTIFY through
// the command ioctl; the channel list and re-initialisation of /dev/ata;
// kern.atastats after the traffic.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

#define DIOCGMEDIASIZE 0x40086481UL
#define IOCATAREQUEST 0xc0386164UL
#define IOCATAGMODE 0x40046166UL
#define IOCATASMODE 0x80046167UL
#define IOCATAREINIT 0x80046102UL
#define IOCATADEVICES 0xc4446105UL

#define WRITE_LBA 6144 // the host checks these sectors
#define WRITE_SECTORS 256

struct ata_cmd_rec {
	union {
		struct {
			unsigned char command;
			unsigned char feature;
			unsigned short spare;
			unsigned long long lba __attribute__((packed));
			unsigned short count;
		} __attribute__((packed)) ata;
		struct {
			unsigned char ccb[16];
			unsigned char sense[18];
		} atapi;
	} u;
	char *data;
	int count;
	int flags;
	int timeout;
	int error;
};
_Static_assert(sizeof(struct ata_cmd_rec) == 56, "command record");

struct ata_devices_rec {
	int channel;
	char name[2][32];
	unsigned char params[2][512];
};

static unsigned char pattern(unsigned lba, int i, int seed)
{
	if (seed == 0)
		return (unsigned char)(lba + i * 31 + (lba >> 8));
	return (unsigned char)(lba * 7 + i * 3 + 0xa5);
}

static int holds(const unsigned char *buf, unsigned lba, int bytes, int seed)
{
	for (int off = 0; off < bytes; off++)
		if (buf[off] != pattern(lba + off / 512, off % 512, seed))
			return 0;
	return 1;
}

static unsigned char big[131072];

static void case_disks(void)
{
	const char *names[] = {"/dev/ad0", "/dev/ad1", "/dev/ad2"};
	for (int i = 0; i < T_COUNT(names); i++) {
		int fd = open(names[i], O_RDONLY);
		T_REQUIRE(fd >= 0);
		long long size = 0;
		CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
		CHECK_EQ(size, 8LL << 20);
		CHECK_OK(close(fd));
	}
	CHECK_ERR(open("/dev/ad3", O_RDONLY), ENOENT);
}

static void case_reads(void)
{
	static const struct {
		unsigned lba;
		int bytes;
	} sizes[] = {{64, 512}, {65, 1024}, {100, 4096}, {333, 16384}, {1000, 65536},
		     {2000, 131072}};
	const char *names[] = {"/dev/ad0", "/dev/ad1", "/dev/ad2"};
	for (int d = 0; d < T_COUNT(names); d++) {
		int fd = open(names[d], O_RDONLY);
		T_REQUIRE(fd >= 0);
		for (int i = 0; i < T_COUNT(sizes); i++) {
			memset(big, 0, sizeof(big));
			CHECKF(pread(fd, big, sizes[i].bytes, (off_t)sizes[i].lba * 512) ==
				   sizes[i].bytes,
			       "%s %d bytes", names[d], sizes[i].bytes);
			CHECKF(holds(big, sizes[i].lba, sizes[i].bytes, 0), "%s %d bytes at %u",
			       names[d], sizes[i].bytes, sizes[i].lba);
		}
		CHECK_OK(close(fd));
	}
}

// Sets the disk's transfer mode; the mode now in force.
static int set_mode(int fd, int mode)
{
	int now = -1;
	CHECK_OK(ioctl(fd, IOCATASMODE, &mode));
	CHECK_OK(ioctl(fd, IOCATAGMODE, &now));
	return now;
}

static void case_write_dma_and_pio(void)
{
	int fd = open("/dev/ad0", O_RDWR);
	T_REQUIRE(fd >= 0);
	for (int s = 0; s < WRITE_SECTORS; s += 128) {
		for (int off = 0; off < 65536; off++)
			big[off] = pattern(WRITE_LBA + s + off / 512, off % 512, 1);
		CHECK_EQ(pwrite(fd, big, 65536, (off_t)(WRITE_LBA + s) * 512), 65536);
	}
	int mode = -1;
	CHECK_OK(ioctl(fd, IOCATAGMODE, &mode));
	CHECK(mode > 0x0f); // the disks run by DMA
	for (int pass = 0; pass < 2; pass++) {
		if (pass == 1)
			CHECK_EQ(set_mode(fd, 0x0c), 0x0c); // PIO4
		for (int s = 0; s < WRITE_SECTORS; s += 128) {
			memset(big, 0, 65536);
			CHECK_EQ(pread(fd, big, 65536, (off_t)(WRITE_LBA + s) * 512), 65536);
			CHECKF(holds(big, WRITE_LBA + s, 65536, 1), "pass %d at %d", pass, s);
		}
	}
	CHECK(set_mode(fd, mode) > 0x0f);
	CHECK_OK(close(fd));
}

static void case_identify(void)
{
	int fd = open("/dev/ad1", O_RDONLY);
	T_REQUIRE(fd >= 0);
	static unsigned short id[256];
	struct ata_cmd_rec r;
	memset(&r, 0, sizeof(r));
	r.u.ata.command = 0xec;
	r.data = (char *)id;
	r.count = sizeof(id);
	r.flags = 0x2; // read
	r.timeout = 10;
	CHECK_OK(ioctl(fd, IOCATAREQUEST, &r));
	CHECK_EQ(r.error, 0);
	// the model, words 27-46, byte-swapped
	char model[9];
	for (int i = 0; i < 4; i++) {
		model[2 * i] = (char)(id[27 + i] >> 8);
		model[2 * i + 1] = (char)id[27 + i];
	}
	model[8] = 0;
	CHECK_STREQ(model, "QEMU HAR");
	CHECK(id[83] & 0x0400); // 48-bit addressing
	// a request larger than the device moves at once is refused
	r.count = 1 << 20;
	CHECK_ERR(ioctl(fd, IOCATAREQUEST, &r), EINVAL);
	CHECK_OK(close(fd));
}

static void case_channel_list_and_reinit(void)
{
	int fd = open("/dev/ata", O_RDWR);
	T_REQUIRE(fd >= 0);
	static struct ata_devices_rec list;
	memset(&list, 0, sizeof(list));
	list.channel = 0;
	CHECK_OK(ioctl(fd, IOCATADEVICES, &list));
	CHECK_STREQ(list.name[0], "ad0");
	CHECK_STREQ(list.name[1], "ad1");
	int ch = 0;
	CHECK_OK(ioctl(fd, IOCATAREINIT, &ch));
	CHECK_OK(close(fd));
	// the disks survive the re-initialisation
	int d = open("/dev/ad1", O_RDONLY);
	T_REQUIRE(d >= 0);
	CHECK_EQ(pread(d, big, 4096, 64 * 512), 4096);
	CHECK(holds(big, 64, 4096, 0));
	CHECK_OK(close(d));
}

static void case_stats(void)
{
	static char text[8192];
	size_t len = sizeof(text) - 1;
	CHECK_OK(sysctlbyname("kern.atastats", text, &len, 0, 0));
	text[len] = 0;
	CHECK(strstr(text, "\nDevice 0 stats\n") != 0);
	CHECK(strstr(text, "\nDevice 2 stats\n") != 0);
	char *d0 = strstr(text, "r_success = ");
	CHECK(d0 != 0 && d0[12] != '0');
	// Profiling is off until switched on, and can be switched.
	int prof = -1, on = 1, off = 0;
	size_t plen = sizeof(prof);
	CHECK_OK(sysctlbyname("kern.ataprof", &prof, &plen, 0, 0));
	CHECK_EQ(prof, 0);
	CHECK_OK(sysctlbyname("kern.ataprof", 0, 0, &on, sizeof(on)));
	plen = sizeof(prof);
	CHECK_OK(sysctlbyname("kern.ataprof", &prof, &plen, 0, 0));
	CHECK_EQ(prof, 1);
	CHECK_OK(sysctlbyname("kern.ataprof", 0, 0, &off, sizeof(off)));
}

static const struct t_case cases[] = {
    {"disks", case_disks},
    {"reads", case_reads},
    {"write_dma_and_pio", case_write_dma_and_pio},
    {"identify", case_identify},
    {"channel_list_and_reinit", case_channel_list_and_reinit},
    {"stats", case_stats},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
