// ATA chips QEMU lacks, from user space, on the register models of
// tests/system/modules/atamodel.cc (CMD 649, SiI 3112, Promise PDC20262 and
// PDC20268, PDC20376 (MIO) and PDC20621 (SX4), Marvell 88SX6041, SiI 3132 at
// PCI slot 31): "ad" attaches on every
// channel of each chip (the Marvell's four ports), and on the PC Card
// disk behind the bridge model as ad3;
// IDENTIFY through the command ioctl names the chip's disk, and the
// driver's copy of it agrees; every sector
// read back by DMA holds the model's pattern; a pattern written by DMA
// reads back by DMA and, with the disk switched to PIO4, by PIO; a pattern
// written by PIO reads back by DMA. The model's counters show which path
// each command took, channel by channel.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "t.h"

int kldload(const char *file);

#define DIOCGMEDIASIZE 0x40086481UL
#define IOCATAREQUEST 0xc0386164UL
#define IOCATAGPARM 0x42006165UL
#define IOCATAGMODE 0x40046166UL
#define IOCATASMODE 0x80046167UL

#define CHIPS 8
#define CHANNELS 4
#define DISK_BYTES (1 << 20)
#define SPOT 1024   // first sector the write cases use
#define SPOT_SECTORS 128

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

// The model's counters of one channel (atadm::stats).
struct dstats {
	int identifies, resets, dma_reads, dma_writes, pio_reads, pio_writes, flushes,
	    set_features, aborted, irqs;
	uint32_t last_xfer_mode;
	int engine, wraps, chip_resets;
};

static const char *const models[CHIPS] = {"KM CMD649 DISK", "KM SII3112 DISK",
					  "KM PDC20262 DISK", "KM PDC20268 DISK", "KM MV6041 DISK",
					  "KM SII3132 DISK", "KM PDC20376 DISK", "KM PDC20621 DISK"};
static const int nch[CHIPS] = {2, 2, 2, 2, 4, 2, 3, 4};

static int units[CHIPS][CHANNELS];
static int card_unit = -1;

// The chips' functions would stay for every later program of a full run
// (the PCI listing counts one storage function): the program runs only in
// a boot that selects it (system_test_alone; ctest system_atachips).
static void loaded(void)
{
	static int done;
	if (done)
		return;
	int r = kldload("/boot/modules/atamodel.ko");
	if (r < 0 && errno != EEXIST)
		t_fail(__FILE__, __LINE__, "kldload: %s", strerror(errno));
	static char text[256];
	size_t len = sizeof(text) - 1;
	CHECK_OK(sysctlbyname("debug.atamodel.disks", text, &len, NULL, 0));
	text[len] = 0;
	char *p = text;
	for (int f = 0; f < CHIPS; f++) {
		char *end;
		CHECK_EQ(strtol(p, &end, 10), f);
		T_REQUIRE(end != p);
		for (int c = 0; c < CHANNELS; c++) {
			p = end;
			units[f][c] = (int)strtol(p, &end, 10);
			T_REQUIRE(end != p);
		}
		T_REQUIRE(*end == '\n');
		p = end + 1;
	}
	char *end;
	CHECK_EQ(strtol(p, &end, 10), CHIPS);
	T_REQUIRE(end != p);
	card_unit = (int)strtol(end, &p, 10);
	T_REQUIRE(p != end);
	done = 1;
}

#define ALL (CHIPS * CHANNELS)

// The chips' channels (the card's come after them).
static void stats(struct dstats *st)
{
	static struct dstats all[ALL + CHANNELS];
	size_t len = sizeof(all);
	CHECK_OK(sysctlbyname("debug.atamodel.stats", all, &len, NULL, 0));
	CHECK_EQ(len, sizeof(all));
	memcpy(st, all, sizeof(struct dstats) * ALL);
}

static int open_disk(int f, int c, int flags)
{
	char name[32];
	snprintf(name, sizeof(name), "/dev/ad%d", f == CHIPS ? card_unit : units[f][c]);
	int fd = open(name, flags);
	if (fd < 0)
		t_fail(__FILE__, __LINE__, "open %s: %s", name, strerror(errno));
	return fd;
}

static int model_sector(const uint32_t *w, int f, int c, uint32_t s)
{
	if (w[0] != (0xa7a00000u | (uint32_t)f << 12 | (uint32_t)c << 8) || w[1] != s)
		return 0;
	for (int i = 2; i < 128; i++)
		if (w[i] != s * 2654435761u + (uint32_t)i)
			return 0;
	return 1;
}

static void case_attach(void)
{
	loaded();
	for (int f = 0; f < CHIPS; f++)
		for (int c = 0; c < CHANNELS; c++) {
			if (c >= nch[f]) {
				CHECK_EQ(units[f][c], -1);
				continue;
			}
			CHECKF(units[f][c] >= 0, "chip %d channel %d has no disk", f, c);
			if (units[f][c] < 0)
				continue;
			int fd = open_disk(f, c, O_RDONLY);
			long long size = 0;
			CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
			CHECK_EQ(size, (long long)DISK_BYTES);
			int mode = -1;
			CHECK_OK(ioctl(fd, IOCATAGMODE, &mode));
			CHECKF(mode > 0x0f, "chip %d runs mode %#x", f, mode); // DMA
			CHECK_OK(close(fd));
		}
}

static void case_identify(void)
{
	loaded();
	static unsigned short id[256];
	for (int f = 0; f < CHIPS; f++) {
		int fd = open_disk(f, 1, O_RDONLY);
		struct ata_cmd_rec r;
		memset(&r, 0, sizeof(r));
		r.u.ata.command = 0xec;
		r.data = (char *)id;
		r.count = sizeof(id);
		r.flags = 0x2;
		r.timeout = 10;
		CHECK_OK(ioctl(fd, IOCATAREQUEST, &r));
		CHECK_EQ(r.error, 0);
		char model[41];
		for (int i = 0; i < 20; i++) {
			model[2 * i] = (char)(id[27 + i] >> 8);
			model[2 * i + 1] = (char)id[27 + i];
		}
		int n = 40;
		while (n > 0 && model[n - 1] == ' ')
			n--;
		model[n] = 0;
		CHECK_STREQ(model, models[f]);
		CHECK_EQ(id[60] | id[61] << 16, DISK_BYTES / 512);
		// The driver's own copy from attach: the words as the device
		// sent them, the model in reading order without its blanks.
		static unsigned char parm[512];
		memset(parm, 0xa5, sizeof(parm));
		CHECK_OK(ioctl(fd, IOCATAGPARM, parm));
		CHECK_EQ(memcmp(parm, id, 20), 0);
		CHECK_EQ(memcmp(parm + 94, (unsigned char *)id + 94, sizeof(parm) - 94), 0);
		CHECK_EQ(strncmp((char *)parm + 54, models[f], 40), 0);
		CHECK_EQ(parm[54 + strlen(models[f])], 0);
		CHECK_OK(close(fd));
	}
}

static uint32_t big[65536 / 4];
// 16 reads a disk; the Marvell's 32 (its 32-entry request ring wraps).
static int read_chunk(int f)
{
	return f == 4 ? 32768 : 65536;
}

static void case_dma_reads(void)
{
	loaded();
	struct dstats before[ALL], after[ALL];
	stats(before);
	for (int f = 0; f < CHIPS; f++)
		for (int c = 0; c < nch[f]; c++) {
			int fd = open_disk(f, c, O_RDONLY);
			int chunk = read_chunk(f);
			for (int off = 0; off < DISK_BYTES; off += chunk) {
				memset(big, 0, sizeof(big));
				CHECK_EQ(pread(fd, big, chunk, off), (ssize_t)chunk);
				for (int s = 0; s < chunk / 512; s++)
					CHECKF(model_sector(big + 128 * s, f, c,
							    (uint32_t)(off / 512 + s)),
					       "chip %d channel %d sector %d", f, c, off / 512 + s);
			}
			CHECK_OK(close(fd));
		}
	stats(after);
	for (int i = 0; i < ALL; i++) {
		if (i % CHANNELS >= nch[i / CHANNELS])
			continue;
		CHECKF(after[i].dma_reads - before[i].dma_reads >= DISK_BYTES / read_chunk(i / CHANNELS),
		       "channel %d: %d DMA reads", i, after[i].dma_reads - before[i].dma_reads);
		CHECK_EQ(after[i].aborted, before[i].aborted);
	}
	// The chips' own engines carried the reads: the Marvell's ring (and
	// its in-pointer wrapped), the SiI's request blocks, the Promise MIO
	// and SX4 packets; the MIO and SX4 channels were reset through the
	// chip's reset register.
	for (int f = 4; f < CHIPS; f++)
		for (int c = 0; c < nch[f]; c++) {
			const struct dstats *a = &after[CHANNELS * f + c], *b = &before[CHANNELS * f + c];
			CHECKF(a->engine - b->engine >= DISK_BYTES / read_chunk(f), "chip %d channel %d", f, c);
			if (f == 4)
				CHECKF(a->wraps > b->wraps, "Marvell port %d", c);
			if (f >= 6)
				CHECKF(a->chip_resets > 0, "Promise chip %d channel %d", f, c);
		}
}

static void fill(uint32_t *buf, int words, uint32_t seed)
{
	for (int i = 0; i < words; i++)
		buf[i] = seed * 0x9e3779b9u + (uint32_t)i * 0x01000193u;
}

static int holds(const uint32_t *buf, int words, uint32_t seed)
{
	for (int i = 0; i < words; i++)
		if (buf[i] != seed * 0x9e3779b9u + (uint32_t)i * 0x01000193u)
			return 0;
	return 1;
}

static int set_mode(int fd, int mode)
{
	int now = -1;
	CHECK_OK(ioctl(fd, IOCATASMODE, &mode));
	CHECK_OK(ioctl(fd, IOCATAGMODE, &now));
	return now;
}

// One chip channel's round: a DMA write read back by DMA and by PIO, a PIO
// write read back by DMA; the counters moved on that channel only.
static void write_round(int f, int c)
{
	const int bytes = SPOT_SECTORS * 512;
	int i = CHANNELS * f + c;
	struct dstats s0[ALL], s1[ALL], s2[ALL];
	uint32_t seed = (uint32_t)(0x100 * f + c + 1);
	int fd = open_disk(f, c, O_RDWR);
	int mode = -1;
	CHECK_OK(ioctl(fd, IOCATAGMODE, &mode));
	stats(s0);
	fill(big, bytes / 4, seed);
	CHECK_EQ(pwrite(fd, big, bytes, (off_t)SPOT * 512), bytes);
	memset(big, 0, sizeof(big));
	CHECK_EQ(pread(fd, big, bytes, (off_t)SPOT * 512), bytes);
	CHECKF(holds(big, bytes / 4, seed), "chip %d channel %d by DMA", f, c);
	stats(s1);
	CHECK(s1[i].dma_writes > s0[i].dma_writes);
	CHECK_EQ(s1[i].pio_reads, s0[i].pio_reads);
	CHECK_EQ(set_mode(fd, 0x0c), 0x0c); // PIO4
	memset(big, 0, sizeof(big));
	CHECK_EQ(pread(fd, big, bytes, (off_t)SPOT * 512), bytes);
	CHECKF(holds(big, bytes / 4, seed), "chip %d channel %d by PIO", f, c);
	fill(big, bytes / 4, seed + 0x80);
	CHECK_EQ(pwrite(fd, big, bytes, (off_t)(SPOT + SPOT_SECTORS) * 512), bytes);
	CHECK(set_mode(fd, mode) > 0x0f);
	memset(big, 0, sizeof(big));
	CHECK_EQ(pread(fd, big, bytes, (off_t)(SPOT + SPOT_SECTORS) * 512), bytes);
	CHECKF(holds(big, bytes / 4, seed + 0x80), "chip %d channel %d PIO write", f, c);
	stats(s2);
	CHECK(s2[i].pio_reads > s1[i].pio_reads);
	CHECK(s2[i].pio_writes > s1[i].pio_writes);
	CHECK_EQ(s2[i].dma_writes, s1[i].dma_writes);
	CHECK_EQ(s2[i].aborted, s0[i].aborted);
	int other = CHANNELS * f + (c ^ 1);
	CHECK_EQ(s2[other].dma_writes, s0[other].dma_writes);
	CHECK_OK(close(fd));
}

static void case_dma_and_pio_writes(void)
{
	loaded();
	for (int f = 0; f < CHIPS; f++)
		for (int c = 0; c < nch[f]; c++)
			write_round(f, c);
}

// The PC Card disk: ad3 (the card unit), IDENTIFY, its sectors by PIO
// (the front end has no DMA), a pattern written and read back.
static void case_pccard_disk(void)
{
	loaded();
	CHECK_EQ(card_unit, 3);
	T_REQUIRE(card_unit >= 0);
	struct dstats s0[ALL + CHANNELS], s1[ALL + CHANNELS];
	size_t len = sizeof(s0);
	CHECK_OK(sysctlbyname("debug.atamodel.stats", s0, &len, NULL, 0));
	CHECK_EQ(len, sizeof(s0));
	int fd = open_disk(CHIPS, 0, O_RDWR);
	long long size = 0;
	CHECK_OK(ioctl(fd, DIOCGMEDIASIZE, &size));
	CHECK_EQ(size, (long long)DISK_BYTES);
	int mode = -1;
	CHECK_OK(ioctl(fd, IOCATAGMODE, &mode));
	CHECK(mode <= 0x0f); // PIO
	static unsigned short id[256];
	struct ata_cmd_rec r;
	memset(&r, 0, sizeof(r));
	r.u.ata.command = 0xec;
	r.data = (char *)id;
	r.count = sizeof(id);
	r.flags = 0x2;
	r.timeout = 10;
	CHECK_OK(ioctl(fd, IOCATAREQUEST, &r));
	CHECK_EQ(id[27], ('K' << 8) | 'M');
	for (int off = 0; off < 256 * 1024; off += 65536) {
		CHECK_EQ(pread(fd, big, 65536, off), 65536);
		for (int s = 0; s < 128; s++)
			CHECKF(model_sector(big + 128 * s, CHIPS, 0, (uint32_t)(off / 512 + s)),
			       "card sector %d", off / 512 + s);
	}
	fill(big, 16384, 0xcafe);
	CHECK_EQ(pwrite(fd, big, 65536, (off_t)SPOT * 512), 65536);
	memset(big, 0, sizeof(big));
	CHECK_EQ(pread(fd, big, 65536, (off_t)SPOT * 512), 65536);
	CHECK(holds(big, 16384, 0xcafe));
	len = sizeof(s1);
	CHECK_OK(sysctlbyname("debug.atamodel.stats", s1, &len, NULL, 0));
	CHECK(s1[ALL].pio_reads > s0[ALL].pio_reads);
	CHECK(s1[ALL].pio_writes > s0[ALL].pio_writes);
	CHECK_EQ(s1[ALL].dma_reads, 0);
	CHECK_EQ(s1[ALL].aborted, s0[ALL].aborted);
	CHECK_OK(close(fd));
}

static int card_ctl(void)
{
	int v = -1;
	size_t len = sizeof(v);
	CHECK_OK(sysctlbyname("debug.atamodel.card_ctl", &v, &len, NULL, 0));
	return v;
}

// A card's disk node comes once GEOM's event thread has run: open it
// when it is there (ten seconds at most on a loaded host).
static int open_card_disk(const char *name, int flags)
{
	int fd = -1;
	for (int i = 0; i < 200 && (fd = open(name, flags)) < 0 && errno == ENOENT; i++) {
		struct timespec ts = {0, 50 * 1000 * 1000};
		nanosleep(&ts, NULL);
	}
	return fd;
}

// The card swapped for one that names itself only by its product strings
// (8 ports and a 1-port control range): ad3 again, its control register
// where the second range lies; then the disk card (16 ports, control at
// 14) back. The disk's sectors hold what was written before.
static void case_pccard_windows(void)
{
	loaded();
	int kind = 2;
	CHECK_OK(sysctlbyname("debug.atamodel.card", NULL, NULL, &kind, sizeof(kind)));
	char text[256];
	size_t len = sizeof(text) - 1;
	CHECK_OK(sysctlbyname("debug.atamodel.disks", text, &len, NULL, 0));
	text[len] = 0;
	char want[32];
	snprintf(want, sizeof(want), "\n%d 3 -1 -1 -1\n", CHIPS);
	CHECK(strstr(text, want) != NULL);
	CHECK_EQ(card_ctl(), 8);
	int fd = open_card_disk("/dev/ad3", O_RDWR);
	T_REQUIRE(fd >= 0);
	CHECK_EQ(pread(fd, big, 65536, 0), 65536);
	for (int s = 0; s < 128; s++)
		CHECKF(model_sector(big + 128 * s, CHIPS, 0, (uint32_t)s), "sector %d", s);
	fill(big, 16384, 0xbeef);
	CHECK_EQ(pwrite(fd, big, 65536, (off_t)(SPOT + 256) * 512), 65536);
	CHECK_OK(close(fd));
	kind = 1;
	CHECK_OK(sysctlbyname("debug.atamodel.card", NULL, NULL, &kind, sizeof(kind)));
	CHECK_EQ(card_ctl(), 14);
	fd = open_card_disk("/dev/ad3", O_RDONLY);
	T_REQUIRE(fd >= 0);
	memset(big, 0, sizeof(big));
	CHECK_EQ(pread(fd, big, 65536, (off_t)(SPOT + 256) * 512), 65536);
	CHECK(holds(big, 16384, 0xbeef));
	CHECK_OK(close(fd));
	kind = 3;
	CHECK_ERR(sysctlbyname("debug.atamodel.card", NULL, NULL, &kind, sizeof(kind)), EINVAL);
}

static const struct t_case cases[] = {
    {"pccard_disk", case_pccard_disk},
    {"pccard_windows", case_pccard_windows},
    {"attach", case_attach},
    {"identify", case_identify},
    {"dma_reads", case_dma_reads},
    {"dma_and_pio_writes", case_dma_and_pio_writes},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
