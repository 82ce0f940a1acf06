// Warm reads through the buffer cache on the running kernel: a 4 MB file of
// the test file system read with bread/brelse in 16 KB and 64 KB blocks,
// each block's bytes copied out as a read would, against copying the same
// bytes straight from the device's store. Linked into the test kernel and
// run only when booted with ktest.bench set (bench/kbench.py).

#include "sys/ktest.h"
#include "sys/time.h"
#include "../tests/kernel/bio_ramdev.h"

using namespace biotest;

namespace {

constexpr int FILE_BYTES = 4 << 20;

int64_t now_ns()
{
	struct timespec ts;
	nanouptime(&ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Bytes per second of `pass`, run until at least half a second has gone.
template <class F> int64_t rate(F pass)
{
	int64_t bytes = 0, t0 = now_ns(), t;
	do {
		pass();
		bytes += FILE_BYTES;
		t = now_ns();
	} while (t - t0 < 500000000);
	return bytes * 1000 / ((t - t0) / 1000000);
}

} // namespace

KTEST(bench_vfs_bio_warm_reads)
{
	if (ktest_getenv("ktest.bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench");
	static char out[MAXBSIZE];
	static const int sizes[] = {16384, 65536};
	for (int bs : sizes) {
		File file(bs);
		fill(rd.store, FILE_BYTES, 1);
		int nblocks = FILE_BYTES / bs;
		int errors = 0;
		auto cached = [&] {
			for (int i = 0; i < nblocks; i++) {
				struct buf *bp;
				if (bread(file.vp, i, bs, NOCRED, &bp) != 0)
					errors++;
				bcopy(bp->b_data, out, (size_t)bs);
				brelse(bp);
			}
		};
		cached();   // cold: fills the cache
		int reads = rd.reads;
		int64_t cache_rate = rate(cached);
		KT_CHECK_EQ(rd.reads, reads);   // every pass came from the cache
		KT_CHECK_EQ(errors, 0);
		int64_t copy_rate = rate([&] {
			for (int i = 0; i < nblocks; i++)
				bcopy(rd.store + (size_t)i * bs, out, (size_t)bs);
		});
		int64_t ratio100 = cache_rate * 100 / (copy_rate ? copy_rate : 1);
		printf("bench: vfs_bio warm reads, %d KB blocks: %d MB/s, memcpy %d MB/s, "
		       "ratio %d.%02d\n", bs / 1024, (int)(cache_rate >> 20),
		       (int)(copy_rate >> 20), (int)(ratio100 / 100), (int)(ratio100 % 100));
	}
}
