// Writes under snapshots on the running kernel, in one run: the first
// 256 KiB of the 4 MiB file kbench.py puts on the UFS1 volume (md1)
// overwritten in place and flushed with 0, 1 and 3 snapshots taken just
// before (every block then goes through copy-on-write into each of them),
// beside a raw write of the same bytes to the same blocks. The snapshots
// are taken and removed outside the timing; their creation time and the
// time writes stayed suspended (debug.collectsnapstats, on the console)
// are reported too. Run only when booted with ktest.bench and
// ktest.ufs_bench set (bench/kbench.py).

#include "geom/geom.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysproto.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_snapshot.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "kbench.h"

namespace {

constexpr int BYTES = 256 << 10;
constexpr int PIECE = 65536;
constexpr int SIDES = 4;  // 0, 1, 3 snapshots, raw
constexpr int NSNAP[3] = {0, 1, 3};

u_char piece[BYTES];
int errs;

void overwrite(struct vnode *vp)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	for (off_t off = 0; off < BYTES; off += PIECE) {
		struct iovec iov = {piece + off, PIECE};
		struct uio uio = {&iov, 1, off, PIECE, UIO_SYSSPACE, UIO_WRITE, td};
		if (VOP_WRITE(vp, &uio, 127 << 16, td->td_ucred) != 0 || uio.uio_resid != 0)
			errs++;
	}
	if (VOP_FSYNC(vp, MNT_WAIT, td) != 0)
		errs++;
	VOP_UNLOCK(vp, 0, td);
}

void overwrite_raw(struct vnode *vp, struct g_consumer *cp)
{
	int64_t bsize = VTOI(vp)->i_superblock->fs_block_size;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	for (int64_t lbn = 0; lbn * bsize < BYTES; lbn++) {
		int64_t blkno = -1;
		if (ufs_bmaparray(vp, lbn, &blkno, nullptr, nullptr, nullptr) != 0 || blkno < 0 ||
		    g_write_data(cp, blkno * 512, piece + lbn * bsize, bsize) != 0)
			errs++;
	}
	VOP_UNLOCK(vp, 0, curthread);
}

char snapname[3][16];

// Takes n snapshots; the time of each creation goes to *made.
void take(struct mount *mp, int n, int64_t *made, int *nmade)
{
	for (int k = 0; k < n; k++) {
		int64_t t0 = kbench::now_ns();
		if (ffs_snapshot(mp, snapname[k]) != 0)
			errs++;
		if (*nmade < 64)
			made[(*nmade)++] = kbench::now_ns() - t0;
	}
}

void drop(int n)
{
	for (int k = 0; k < n; k++)
		if (kern_unlink(curthread, snapname[k], UIO_SYSSPACE) != 0)
			errs++;
}

} // namespace

KTEST(bench_ufs_snapshot_write)
{
	const char *name = ktest_getenv("ktest.ufs_bench");
	if (ktest_getenv("ktest.bench") == nullptr || name == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	for (int i = 0; i < BYTES; i++)
		piece[i] = (u_char)(i * 7 + (i >> 9));
	for (int k = 0; k < 3; k++)
		snprintf(snapname[k], sizeof(snapname[k]), "benchsnap%d", k);
	cdfix::Mounted m = cdfix::mount_md("md1", nullptr, 0, "ufs", true);
	KT_REQUIRE(m.error == 0);
	int error = 0;
	struct vnode *vp = cdfix::lookup(name, &error);
	KT_REQUIRE(vp != nullptr);
	struct g_consumer *raw = VFSTOUFS(m.mp)->um_geom_consumer;
	int saved = collectsnapstats;
	collectsnapstats = 1;
	int64_t t[SIDES][kbench::ROUNDS], made[64];
	int nmade = 0;
	for (int r = 0; r < kbench::ROUNDS; r++)
		for (int side = 0; side < SIDES; side++) {
			int n = side < 3 ? NSNAP[side] : 0;
			take(m.mp, n, made, &nmade);
			int64_t t0 = kbench::now_ns();
			if (side < 3)
				overwrite(vp);
			else
				overwrite_raw(vp, raw);
			t[side][r] = kbench::now_ns() - t0;
			drop(n);
		}
	collectsnapstats = saved;
	KT_CHECK_EQ(errs, 0);
	kbench::Figure f[SIDES];
	for (int side = 0; side < SIDES; side++)
		f[side] = kbench::figure(t[side]);
	kbench::report("UFS1 256 KiB overwrite, no snapshot", "ufs1", "md raw", BYTES, f[0], f[3]);
	kbench::report("UFS1 256 KiB overwrite, 1 snapshot", "ufs1", "md raw", BYTES, f[1], f[3]);
	kbench::report("UFS1 256 KiB overwrite, 3 snapshots", "ufs1", "md raw", BYTES, f[2], f[3]);
	if (nmade > 0) {
		kbench::Figure c = kbench::figure(made, nmade);
		printf("bench: UFS1 6 MB snapshot creation: %d/%d ms (best/median of %d)\n",
		       (int)(c.min / 1000000), (int)(c.median / 1000000), nmade);
	}
	vrele(vp);
	cdfix::unmount(m);
}
