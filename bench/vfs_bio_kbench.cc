// Warm reads through the buffer cache on the running kernel: a 4 MB file of
// the test file system read with bread/brelse in 16 KB and 64 KB blocks,
// each block's bytes copied out as a read would, against copying the same
// bytes straight from the device's store. Linked into the test kernel and
// run only when booted with ktest.bench set (bench/kbench.py).

#include "sys/ktest.h"
#include "../tests/kernel/bio_ramdev.h"
#include "kbench.h"

using namespace biotest;

namespace {

constexpr int FILE_BYTES = 4 << 20;

inline uint32_t first_word(const char *p)
{
	uint32_t w;
	memcpy(&w, p, sizeof(w));
	return w;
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
		uint32_t want = 0;
		for (int i = 0; i < nblocks; i++)
			want += first_word(rd.store + (size_t)i * bs);
		int errors = 0;
		// Checked outside the timing: each block's first word summed as it
		// went by, and the last block, which stays in the buffer, whole.
		uint32_t seen = 0;
		auto cached = [&] {
			seen = 0;
			for (int i = 0; i < nblocks; i++) {
				struct buf *bp;
				if (bread(file.vp, i, bs, NOCRED, &bp) != 0)
					errors++;
				bcopy(bp->b_data, out, (size_t)bs);
				brelse(bp);
				seen += first_word(out);
			}
		};
		auto copied = [&] {
			seen = 0;
			for (int i = 0; i < nblocks; i++) {
				bcopy(rd.store + (size_t)i * bs, out, (size_t)bs);
				seen += first_word(out);
			}
		};
		auto check = [&] {
			bool ok = seen == want &&
				  memcmp(out, rd.store + FILE_BYTES - bs, (size_t)bs) == 0;
			memset(out, 0, (size_t)bs);
			return ok;
		};
		cached();   // cold: fills the cache
		int reads = rd.reads;
		kbench::Figure fc, fm;
		int failures = 0;
		kbench::interleaved(cached, check, copied, check, &fc, &fm, &failures);
		KT_CHECK_EQ(rd.reads, reads);   // every pass came from the cache
		KT_CHECK_EQ(errors, 0);
		KT_CHECK_EQ(failures, 0);
		char name[48];
		snprintf(name, sizeof(name), "vfs_bio warm reads, %d KB blocks", bs / 1024);
		kbench::report(name, "buffer cache", "bcopy", FILE_BYTES, fc, fm);
	}
}
