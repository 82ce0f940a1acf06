// SCSI commands through the pass-through node of a USB stick (QEMU's
// usb-storage behind EHCI, under umass_boots.py; mpt_boots.py runs it on
// a scsi-hd behind the Fusion-MPT adapter too): da0 mapped to its pass
// unit by /dev/xpt0, INQUIRY, TEST UNIT READY and READ CAPACITY answered
// by the stick, and READ(10) of every MiB whose CRC-32s the harness
// compares with the image it gave QEMU.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "crc32.h"
#include "t.h"

#define CAMIOCOMMAND 0xC2601502UL
#define CAMGETPASSTHRU 0xC2601503UL
#define MIB (1024 * 1024)
#define CHUNK 65536

typedef unsigned char ccb_t[608];

static unsigned char buf[CHUNK] __attribute__((aligned(4096)));

static void put32(ccb_t c, int off, unsigned v) { memcpy(c + off, &v, 4); }
static unsigned get32(const ccb_t c, int off)
{
	unsigned v;
	memcpy(&v, c + off, 4);
	return v;
}

// A SCSI I/O CCB: header fields at 44 (code), 68 (flags), 88 (timeout);
// data pointer 104, length 108, sense length 144, CDB length 145, CDB 156.
static void scsi(ccb_t c, const unsigned char *cdb, int len, void *data, unsigned n, unsigned dir)
{
	memset(c, 0, sizeof(ccb_t));
	put32(c, 0, 1);
	put32(c, 44, 0x901);
	put32(c, 68, dir);
	put32(c, 88, 10000);
	put32(c, 104, (unsigned)(unsigned long)data);
	put32(c, 108, n);
	c[144] = 32;
	c[145] = (unsigned char)len;
	memcpy(c + 156, cdb, len);
}

static unsigned be32(const unsigned char *p)
{
	return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

static int open_pass(void)
{
	for (int i = 0; i < 150 && access("/dev/da0", F_OK) != 0; i++) {
		struct timespec ts = {0, 100000000};
		nanosleep(&ts, NULL);
	}
	int x = open("/dev/xpt0", O_RDWR);
	if (x < 0)
		return -1;
	ccb_t c;
	memset(c, 0, sizeof(c));
	strcpy((char *)c + 96, "da");
	int r = ioctl(x, CAMGETPASSTHRU, c);
	close(x);
	if (r < 0)
		return -1;
	char path[32];
	snprintf(path, sizeof(path), "/dev/pass%u", get32(c, 112));
	return open(path, O_RDWR);
}

static void case_stick(void)
{
	if (access("/etc/umasspass.mode", R_OK) != 0) {
		printf("umasspass: no stick in this boot, not checked\n");
		return;
	}
	int fd = open_pass();
	T_REQUIRE(fd >= 0);
	ccb_t c;
	static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	scsi(c, inquiry, 6, buf, 36, 0x40);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	CHECK_EQ(get32(c, 48) & 0x3f, 1u);
	CHECK(memcmp(buf + 8, "QEMU", 4) == 0);
	// A fresh stick may first report its power-on as a unit attention.
	static const unsigned char tur[6] = {0};
	int ready = 0;
	for (int i = 0; i < 4 && !ready; i++) {
		scsi(c, tur, 6, NULL, 0, 0xc0);
		CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
		ready = (get32(c, 48) & 0x3f) == 1;
	}
	CHECK(ready);
	static const unsigned char rcap[10] = {0x25};
	scsi(c, rcap, 10, buf, 8, 0x40);
	CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
	unsigned blocks = be32(buf) + 1, bs = be32(buf + 4);
	CHECK_EQ(bs, 512u);
	printf("@umass passsize %u\n", blocks * bs);
	for (unsigned mib = 0; mib * MIB < blocks * bs; mib++) {
		uint32_t crc = 0;
		for (unsigned off = 0; off < MIB; off += CHUNK) {
			unsigned lba = (mib * MIB + off) / 512, n = CHUNK / 512;
			unsigned char cdb[10] = {0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba,
						 0, n >> 8, n, 0};
			scsi(c, cdb, 10, buf, CHUNK, 0x40);
			CHECKF(ioctl(fd, CAMIOCOMMAND, c) == 0 && (get32(c, 48) & 0x3f) == 1,
			       "read at %u: status %#x", lba, get32(c, 48));
			crc = crc32_update(crc, buf, CHUNK);
		}
		printf("@umass passcrc %u %08x\n", mib * MIB, (unsigned)crc);
	}
	// Blocks of their own (the image's MiBs repeat): two 4 KiB blocks at
	// odd places, as da0 reads them.
	int da = open("/dev/da0", O_RDONLY);
	CHECK(da >= 0);
	static unsigned char want[4096];
	static const unsigned blk[] = {37, 1000};
	for (unsigned i = 0; da >= 0 && i < 2; i++) {
		unsigned lba = blk[i] * 8;
		unsigned char cdb[10] = {0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba, 0, 0, 8, 0};
		scsi(c, cdb, 10, buf, 4096, 0x40);
		CHECK_OK(ioctl(fd, CAMIOCOMMAND, c));
		CHECKF(pread(da, want, 4096, (off_t)blk[i] * 4096) == 4096, "da0 block %u", blk[i]);
		CHECKF(memcmp(buf, want, 4096) == 0, "block %u differs from da0's", blk[i]);
	}
	if (da >= 0)
		close(da);
	close(fd);
}

static const struct t_case cases[] = {{"stick", case_stick}};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
