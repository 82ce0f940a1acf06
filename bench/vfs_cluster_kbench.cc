// Cold sequential reads and writes of a 2 MB file of 16 KB blocks laid end
// to end on the RAM device, with clustering (cluster_read with a
// sequential count, cluster_wbuild over the dirty run) and without (one
// transfer per block). Every pass starts by dropping the file's buffers
// and pages, in both columns alike. Run only with ktest.bench set.
// After it, the same through UFS on a memory disk beside the raw copy
// (bench_ufs_clustering_on_and_off).

#include "geom/geom.h"
#include "sys/devicestat.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "../tests/kernel/cluster_fixture.h"
#include "kbench.h"
#include "kbench_vfs.h"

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

// The same through UFS on a memory disk: the 4 MiB file kbench.py puts on
// the UFS1 volume (md1) written (cut to nothing, written in 64 KiB pieces,
// fsynced: every block newly allocated) and read cold (its buffers and
// pages dropped first) with clustering on and with the mount's
// noclusterw/noclusterr flags set, beside a raw copy of the same bytes to
// and from the blocks the file occupies (g_write_data/g_read_data on the
// mount's consumer); with the device transfers each pass took. Run only
// with ktest.bench and ktest.ufs_bench set (bench/kbench.py).

namespace {

constexpr int UFS_BYTES = 4 << 20;
constexpr int PIECE = 65536;
enum { CLUSTERED, UNCLUSTERED, RAW, SIDES };

u_char *ubuf;   // the file's bytes, taken when the benchmark runs
u_char upiece[PIECE];
int uerrors;

inline u_char ubyte(int i) { return (u_char)(i * 131 + (i >> 11)); }

void set_clustering(struct mount *mp, bool on)
{
	MNT_ILOCK(mp);
	if (on)
		mp->mnt_flag &= ~(MF_NOCLUSTERR | MF_NOCLUSTERW);
	else
		mp->mnt_flag |= MF_NOCLUSTERR | MF_NOCLUSTERW;
	MNT_IUNLOCK(mp);
}

void ufs_write_pass(struct vnode *vp)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 0;
	if (VOP_SETATTR(vp, &va, td->td_ucred, td) != 0)
		uerrors++;
	for (off_t off = 0; off < UFS_BYTES; off += PIECE) {
		struct iovec iov = {ubuf + off, PIECE};
		struct uio uio = {&iov, 1, off, PIECE, UIO_SYSSPACE, UIO_WRITE, td};
		if (VOP_WRITE(vp, &uio, 127 << 16, td->td_ucred) != 0 || uio.uio_resid != 0)
			uerrors++;
	}
	if (VOP_FSYNC(vp, MNT_WAIT, td) != 0)
		uerrors++;
	VOP_UNLOCK(vp, 0, td);
}

// Whether a read pass saw the file's bytes (the first of every piece, the
// last piece whole).
uint32_t useen;
bool ufs_read_right()
{
	uint32_t want = 0;
	for (int off = 0; off < UFS_BYTES; off += PIECE)
		want = want * 31 + ubyte(off);
	bool ok = useen == want;
	for (int i = 0; i < PIECE && ok; i++)
		ok = upiece[i] == ubyte(UFS_BYTES - PIECE + i);
	memset(upiece, 0, sizeof(upiece));
	return ok;
}

void ufs_read_pass(struct vnode *vp)
{
	useen = 0;
	for (off_t off = 0; off < UFS_BYTES; off += PIECE) {
		int resid;
		if (cdfix::read(vp, upiece, PIECE, off, &resid, 127) != 0 || resid != 0)
			uerrors++;
		useen = useen * 31 + upiece[0];
	}
}

// The same bytes to or from the blocks the file has now, block by block.
void raw_pass(struct vnode *vp, struct g_consumer *cp, bool write)
{
	int64_t bsize = VTOI(vp)->i_superblock->fs_block_size;
	useen = 0;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	for (int64_t lbn = 0; lbn * bsize < UFS_BYTES; lbn++) {
		int64_t blkno = -1;
		if (ufs_bmaparray(vp, lbn, &blkno, nullptr, nullptr, nullptr) != 0 || blkno < 0) {
			uerrors++;
			continue;
		}
		if (write) {
			if (g_write_data(cp, blkno * 512, ubuf + lbn * bsize, bsize) != 0)
				uerrors++;
			continue;
		}
		int e = 0;
		void *p = g_read_data(cp, blkno * 512, bsize, &e);
		if (p == nullptr || e != 0) {
			uerrors++;
			continue;
		}
		// The first byte of every piece, and the last piece whole.
		for (int64_t o = 0; o < bsize; o++) {
			int64_t at = lbn * bsize + o;
			if (at % PIECE == 0)
				useen = useen * 31 + ((u_char *)p)[o];
			if (at >= UFS_BYTES - PIECE)
				upiece[at - (UFS_BYTES - PIECE)] = ((u_char *)p)[o];
		}
		free(p, M_GEOM);
	}
	VOP_UNLOCK(vp, 0, curthread);
}

uint64_t device_ops(struct g_consumer *cp, int which)
{
	struct g_provider *pp = cp->provider;
	return pp != nullptr && pp->stat != nullptr ? pp->stat->operations[which] : 0;
}

uint64_t device_bytes(struct g_consumer *cp, int which)
{
	struct g_provider *pp = cp->provider;
	return pp != nullptr && pp->stat != nullptr ? pp->stat->bytes[which] : 0;
}

} // namespace

KTEST(bench_ufs_clustering_on_and_off)
{
	const char *name = ktest_getenv("ktest.ufs_bench");
	if (ktest_getenv("ktest.bench") == nullptr || name == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	if (ubuf == nullptr)
		ubuf = (u_char *)malloc(UFS_BYTES, M_TEMP, M_WAITOK);
	for (int i = 0; i < UFS_BYTES; i++)
		ubuf[i] = ubyte(i);
	cdfix::Mounted m = cdfix::mount_md("md1", nullptr, 0, "ufs", true);
	KT_REQUIRE(m.error == 0);
	int error = 0;
	struct vnode *vp = cdfix::lookup(name, &error);
	KT_REQUIRE(vp != nullptr);
	// Opened as a program would: the file gets its VM object, and only
	// buffers of pages cluster.
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	KT_REQUIRE(VOP_OPEN(vp, FREAD | FWRITE, td->td_ucred, td, -1) == 0);
	VOP_UNLOCK(vp, 0, td);
	KT_REQUIRE(vp->v_object != nullptr);
	struct g_consumer *cp = VFSTOUFS(m.mp)->um_geom_consumer;
	static const char *side_names[SIDES] = {"clustered", "unclustered", "md raw"};
	for (int dir = 0; dir < 2; dir++) {
		bool write = dir == 0;
		int which = write ? DEVSTAT_WRITE : DEVSTAT_READ;
		auto run = [&](int side) {
			set_clustering(m.mp, side == CLUSTERED);
			if (side == RAW)
				raw_pass(vp, cp, write);
			else if (write)
				ufs_write_pass(vp);
			else
				ufs_read_pass(vp);
		};
		int64_t t[SIDES][kbench::ROUNDS];
		uint64_t ops[SIDES] = {}, bytes[SIDES] = {};
		int failures = 0;
		for (int side = 0; side < SIDES; side++)
			run(side);  // warm-up
		for (int r = 0; r < kbench::ROUNDS; r++)
			for (int side = 0; side < SIDES; side++) {
				if (!write && kbench::drop_cache(vp) != 0)
					uerrors++;
				uint64_t o0 = device_ops(cp, which), b0 = device_bytes(cp, which);
				int64_t t0 = kbench::now_ns();
				run(side);
				t[side][r] = kbench::now_ns() - t0;
				ops[side] += device_ops(cp, which) - o0;
				bytes[side] += device_bytes(cp, which) - b0;
				if (!write && !ufs_read_right())
					failures++;
			}
		set_clustering(m.mp, true);
		KT_CHECK_EQ(uerrors, 0);
		KT_CHECK_EQ(failures, 0);
		KT_CHECK_EQ(VTOI(vp)->i_size, (uint64_t)UFS_BYTES);
		kbench::Figure f[SIDES];
		for (int side = 0; side < SIDES; side++)
			f[side] = kbench::figure(t[side]);
		const char *what = write ? "UFS1 4 MiB sequential write+fsync on md"
					 : "UFS1 4 MiB cold sequential read on md";
		kbench::report(what, "clustered", "md raw", UFS_BYTES, f[CLUSTERED], f[RAW]);
		kbench::report(what, "unclustered", "md raw", UFS_BYTES, f[UNCLUSTERED], f[RAW]);
		kbench::report(what, "clustered", "unclustered", UFS_BYTES, f[CLUSTERED],
			       f[UNCLUSTERED]);
		for (int side = 0; side < SIDES; side++)
			printf("bench: %s: %s %d device %s of %d KiB per pass\n", what,
			       side_names[side], (int)(ops[side] / kbench::ROUNDS),
			       write ? "writes" : "reads", (int)(bytes[side] / kbench::ROUNDS >> 10));
	}
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	VOP_CLOSE(vp, FREAD | FWRITE, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	cdfix::unmount(m);
}
