// Sequential 64 KiB transfers through the ATA disk driver on the running
// kernel: 4 MiB of ad0 (the PIIX3 disk kbench.py attaches) read and then
// written by bus-master DMA against the same by PIO (READ/WRITE MULTIPLE),
// in interleaved rounds. Linked into the test kernel and run only when
// booted with ktest.bench and ktest.ata_bench set (bench/kbench.py).

#include "dev/ata/ata-all.h"
#include "sys/bio.h"
#include "sys/disk.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "kbench.h"

namespace {

constexpr int BYTES = 4 << 20;
constexpr int PIECE = 65536;
constexpr uint64_t FIRST = 2048; // sectors from 1 MiB on

int transfer(struct disk *dp, int cmd, uint64_t lba, void *buf)
{
	struct bio bp;
	bzero(&bp, sizeof(bp));
	bp.bio_cmd = (uint8_t)cmd;
	bp.bio_disk = dp;
	bp.bio_offset = (off_t)(lba * 512);
	bp.bio_block = (int64_t)lba;
	bp.bio_bcount = PIECE;
	bp.bio_length = PIECE;
	bp.bio_data = (caddr_t)buf;
	ad_strategy(&bp);
	return biowait(&bp, "atabench");
}

} // namespace

KTEST(bench_ata_sequential)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.ata_bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the disk");
	devclass_t dc = devclass_find("ad");
	device_t ad = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	KT_REQUIRE(ad != nullptr);
	struct disk *dp = ad_get_disk(ad);
	KT_REQUIRE(dp != nullptr && dp->d_mediasize >= (off_t)(FIRST * 512 + BYTES));
	auto *atadev = (struct ata_device *)device_get_softc(ad);
	int dma_mode = atadev->mode;
	KT_REQUIRE(dma_mode > ATA_PIO_MAX);
	auto *buf = (uint8_t *)malloc(PIECE, M_TEMP, M_WAITOK);
	int errors = 0;
	uint32_t seen = 0;
	auto pass = [&](int cmd, int mode) {
		atadev->mode = mode;
		seen = 0;
		for (int off = 0; off < BYTES; off += PIECE) {
			if (cmd == BIO_WRITE)
				memset(buf, (off / PIECE) & 0xff, PIECE);
			if (transfer(dp, cmd, FIRST + off / 512, buf) != 0)
				errors++;
			seen = seen * 31 + buf[PIECE - 1];
		}
		atadev->mode = dma_mode;
	};
	uint32_t want = 0;
	for (int off = 0; off < BYTES; off += PIECE)
		want = want * 31 + ((off / PIECE) & 0xff);
	auto written = [&] { return seen == want; };
	kbench::Figure wd, wp, rd, rp;
	int failures = 0;
	kbench::interleaved([&] { pass(BIO_WRITE, dma_mode); }, written,
			    [&] { pass(BIO_WRITE, ATA_PIO_MAX); }, written, &wd, &wp, &failures);
	kbench::interleaved([&] { pass(BIO_READ, dma_mode); }, written,
			    [&] { pass(BIO_READ, ATA_PIO_MAX); }, written, &rd, &rp, &failures);
	KT_CHECK_EQ(errors, 0);
	KT_CHECK_EQ(failures, 0);
	kbench::report("ad0 4 MiB sequential write (PIIX3)", "DMA", "PIO", BYTES, wd, wp);
	kbench::report("ad0 4 MiB sequential read (PIIX3)", "DMA", "PIO", BYTES, rd, rp);
	free(buf, M_TEMP);
}
