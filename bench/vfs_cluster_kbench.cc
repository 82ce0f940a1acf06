// Cold sequential reads and writes of a 2 MB file of 16 KB blocks laid end
// to end on the RAM device, with clustering (cluster_read with a
// sequential count, cluster_wbuild over the dirty run) and without (one
// transfer per block). Every pass starts by dropping the file's buffers
// and pages, in both columns alike. Run only with ktest.bench set.

#include "sys/ktest.h"
#include "../tests/kernel/cluster_fixture.h"
#include "kbench.h"

using namespace biotest;

namespace {

constexpr int NBLK = 128;
constexpr int FILE_BYTES = NBLK * BS;

} // namespace

KTEST(bench_vfs_cluster_cold_transfers)
{
	if (ktest_getenv("ktest.bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench");
	ClusterFile f(NBLK);
	fill(rd.store, FILE_BYTES, 3);
	int errors = 0;
	auto read_pass = [&](bool clustered) {
		f.drop();
		for (int i = 0; i < NBLK; i++) {
			struct buf *bp;
			int e = clustered ? cluster_read(f.vp, FILE_BYTES, i, BS, NOCRED, BS, 127, &bp)
					  : bread(f.vp, i, BS, NOCRED, &bp);
			errors += e != 0 || !same(bp->b_data, 64, (char)(3 + i * BS * 13));
			brelse(bp);
		}
	};
	auto write_pass = [&](bool clustered) {
		f.drop();
		for (int i = 0; i < NBLK; i++) {
			struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
			fill(bp->b_data, BS, 9 + i);
			vfs_bio_set_validclean(bp, 0, BS);
			if (clustered)
				bp->b_flags |= B_CLUSTEROK;
			bdwrite(bp);
		}
		if (clustered)
			cluster_wbuild(f.vp, BS, 0, NBLK);
		else
			for (int i = 0; i < NBLK; i++) {
				struct buf *bp = getblk(f.vp, i, BS, 0, 0, 0);
				if (bp->b_flags & B_DELWRI)
					bawrite(bp);
				else
					brelse(bp);
			}
		wait_for([&] { return f.bo()->bo_numoutput == 0; });
	};
	auto ok = [&] { return errors == 0; };
	kbench::Figure fc, fs;
	int failures = 0;
	int reads = rd.reads;
	kbench::interleaved([&] { read_pass(true); }, ok, [&] { read_pass(false); }, ok, &fc, &fs,
			    &failures);
	KT_CHECK_EQ(failures, 0);
	KT_CHECK(rd.reads > reads);
	kbench::report("cold sequential reads, 16 KB blocks", "clustered", "block by block",
		       FILE_BYTES, fc, fs);
	int writes = rd.writes;
	kbench::interleaved([&] { write_pass(true); }, ok, [&] { write_pass(false); }, ok, &fc,
			    &fs, &failures);
	KT_CHECK_EQ(failures, 0);
	KT_CHECK(rd.writes > writes);
	KT_CHECK(same(rd.store + (NBLK - 1) * BS, BS, 9 + NBLK - 1));
	kbench::report("sequential writes, 16 KB blocks", "clustered", "block by block",
		       FILE_BYTES, fc, fs);
}
