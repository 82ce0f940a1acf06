// The partition classes on the running kernel: a RAM disk carrying an
// MBR with a labelled slice shows its slices and partitions as providers
// with device nodes, a read through a partition's node lands at the
// partition's place on the disk, and a new sector 0 written through a
// slice node's ioctl reconfigures the slices.

#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/diskmbr.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

constexpr off_t kSize = 4 << 20;

struct SliceDisk {
	struct disk *dp;
	unsigned char *media;
};

void sd_strategy(struct bio *bp)
{
	auto *t = (SliceDisk *)bp->bio_disk->d_drv1;
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, t->media + bp->bio_offset, (size_t)bp->bio_bcount);
	else if (bp->bio_cmd == BIO_WRITE)
		memcpy(t->media + bp->bio_offset, bp->bio_data, (size_t)bp->bio_bcount);
	bp->bio_resid = 0;
	biodone(bp);
}

void put_dos(unsigned char *sec0, int i, uint8_t typ, uint32_t start, uint32_t size)
{
	struct dos_partition dp = {0, 0, 1, 0, typ, 0xfe, 0xff, 0xff, start, size};
	dos_partition_enc(sec0 + DOSPARTOFF + 16 * i, &dp);
	sec0[510] = 0x55;
	sec0[511] = 0xaa;
}

} // namespace

KTEST(geom_slices_and_partitions_of_a_disk)
{
	static SliceDisk t;
	t.media = (unsigned char *)malloc(kSize, M_TEMP, M_WAITOK | M_ZERO);
	put_dos(t.media, 0, DOSPTYP_386BSD, 64, 4096);
	put_dos(t.media, 1, 0x83, 5000, 1000);
	struct disklabel dl = {};
	dl.d_magic = dl.d_magic2 = DISKMAGIC;
	dl.d_secsize = 512;
	dl.d_npartitions = 3;
	dl.d_partitions[0] = {1024, 64 + 16, 0, 7, 8, 0};
	dl.d_partitions[2] = {4096, 64, 0, 0, 0, 0};
	bsd_disklabel_le_enc(t.media + 65 * 512, &dl);
	// A mark where partition a starts.
	memcpy(t.media + 80 * 512, "slice-a", 8);

	t.dp = disk_alloc();
	t.dp->d_name = "ktd";
	t.dp->d_unit = 9;
	t.dp->d_strategy = sd_strategy;
	t.dp->d_sectorsize = 512;
	t.dp->d_mediasize = kSize;
	t.dp->d_maxsize = 131072;
	t.dp->d_drv1 = &t;
	disk_create(t.dp, DISK_VERSION);
	g_waitidle();

	const char *names[] = {"ktd9s1", "ktd9s2", "ktd9s1a", "ktd9s1c"};
	for (const char *n : names) {
		KT_CHECK(g_provider_by_name(n) != nullptr);
		KT_CHECK(devfs_find(n) != nullptr);
	}
	KT_CHECK(g_provider_by_name("ktd9s1b") == nullptr);
	KT_CHECK_EQ(g_provider_by_name("ktd9s1a")->mediasize, 1024 * 512);

	struct cdev *a = devfs_find("ktd9s1a");
	KT_REQUIRE(a != nullptr);
	KT_REQUIRE(a->si_devsw->d_open(a, FREAD, 0, curthread) == 0);
	char buf[512];
	struct iovec iov = {buf, sizeof buf};
	struct uio uio = {&iov, 1, 0, (int)sizeof buf, UIO_SYSSPACE, UIO_READ, curthread};
	KT_CHECK_EQ(a->si_devsw->d_read(a, &uio, 0), 0);
	KT_CHECK_STREQ(buf, "slice-a");
	KT_CHECK_EQ(a->si_devsw->d_close(a, FREAD, 0, curthread), 0);
	g_waitidle();

	// Slice 2 grows through the ioctl of slice 1's node.
	struct cdev *s1 = devfs_find("ktd9s1");
	KT_REQUIRE(s1 != nullptr);
	unsigned char sec0[512];
	memcpy(sec0, t.media, 512);
	put_dos(sec0, 1, 0x83, 5000, 2000);
	KT_REQUIRE(s1->si_devsw->d_open(s1, FREAD | FWRITE, 0, curthread) == 0);
	KT_CHECK_EQ(s1->si_devsw->d_ioctl(s1, DIOCSMBR, (caddr_t)sec0, FREAD, curthread), EPERM);
	KT_CHECK_EQ(s1->si_devsw->d_ioctl(s1, DIOCSMBR, (caddr_t)sec0, FREAD | FWRITE,
			curthread),
	    0);
	KT_CHECK_EQ(s1->si_devsw->d_close(s1, FREAD | FWRITE, 0, curthread), 0);
	g_waitidle();
	struct g_provider *s2 = g_provider_by_name("ktd9s2");
	KT_REQUIRE(s2 != nullptr);
	KT_CHECK_EQ(s2->mediasize, 2000 * 512);
	KT_CHECK_EQ(memcmp(t.media, sec0, 512), 0);

	disk_gone(t.dp);
	disk_destroy(t.dp);
	g_waitidle();
	tsleep(&t, PRIBIO, "ktdgone", hz / 5);
	KT_CHECK(devfs_find("ktd9s1a") == nullptr);
	free(t.media, M_TEMP);
}
