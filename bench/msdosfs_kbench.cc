// Appending a 100 MiB file and reading it back on FAT32 (md1) beside the
// same on UFS2 (md2), both memory disks bench/fat_kbench.py preloads with
// an empty file "big": each pass cuts the file to nothing, appends it
// again in 64 KiB pieces (IO_APPEND) and syncs, then reads it back in the
// same pieces. The two file systems run in interleaved rounds; the FAT
// cache's walk counters (fc_lmdistance, fc_largedistance) over the FAT32
// passes show whether chain walks stay short. Linked into the test kernel
// and run only when booted with ktest.bench and ktest.fat_bench set.

#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "kbench.h"

namespace {

constexpr int64_t FILE_BYTES = 100 << 20;
constexpr int PIECE = 65536;
constexpr int ROUNDS = 3;

inline u_char file_byte(int64_t i) { return (u_char)(i * 131 + (i >> 11)); }

u_char *piece;
int errors;

void append_file(struct vnode *vp)
{
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 0;
	if (VOP_SETATTR(vp, &va, td->td_ucred, td) != 0)
		errors++;
	for (int64_t off = 0; off < FILE_BYTES; off += PIECE) {
		for (int i = 0; i < PIECE; i += 4096)
			piece[i] = file_byte(off + i);
		struct iovec iov = {piece, PIECE};
		struct uio uio = {&iov, 1, 0, PIECE, UIO_SYSSPACE, UIO_WRITE, td};
		if (VOP_WRITE(vp, &uio, IO_APPEND | (127 << 16), td->td_ucred) != 0 ||
		    uio.uio_resid != 0)
			errors++;
	}
	if (VOP_FSYNC(vp, MNT_WAIT, td) != 0)
		errors++;
	VOP_UNLOCK(vp, 0, td);
}

void read_file(struct vnode *vp)
{
	for (int64_t off = 0; off < FILE_BYTES; off += PIECE) {
		int resid;
		if (cdfix::read(vp, piece, PIECE, off, &resid, 127) != 0 || resid != 0)
			errors++;
		for (int i = 0; i < PIECE; i += 4096)
			if (piece[i] != file_byte(off + i))
				errors++;
	}
}

kbench::Figure figure(int64_t *t)
{
	for (int i = 1; i < ROUNDS; i++)
		for (int j = i; j > 0 && t[j - 1] > t[j]; j--) {
			int64_t x = t[j];
			t[j] = t[j - 1];
			t[j - 1] = x;
		}
	return kbench::Figure{t[0], t[ROUNDS / 2]};
}

} // namespace

KTEST(bench_msdosfs_append_read)
{
	const char *name = ktest_getenv("ktest.fat_bench");
	if (ktest_getenv("ktest.bench") == nullptr || name == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	if (piece == nullptr)
		piece = (u_char *)malloc(PIECE, M_TEMP, M_WAITOK | M_ZERO);
	cdfix::Mounted m[2];
	struct vnode *vp[2] = {};
	const char *units[2] = {"md1", "md2"};
	const char *types[2] = {"msdosfs", "ufs"};
	int error = 0;
	for (int i = 0; i < 2; i++) {
		m[i] = cdfix::mount_md(units[i], nullptr, 0, types[i], true);
		KT_REQUIRE(m[i].error == 0);
		vp[i] = cdfix::lookup(name, &error);
		KT_REQUIRE(vp[i] != nullptr);
	}
	int before[LMMAX];
	for (int i = 0; i < LMMAX; i++)
		before[i] = fc_lmdistance[i];
	int large = fc_largedistance;
	int64_t tw[2][ROUNDS], tr[2][ROUNDS];
	for (int r = 0; r < ROUNDS; r++)
		for (int side = 0; side < 2; side++) {
			int64_t t0 = kbench::now_ns();
			append_file(vp[side]);
			tw[side][r] = kbench::now_ns() - t0;
			t0 = kbench::now_ns();
			read_file(vp[side]);
			tr[side][r] = kbench::now_ns() - t0;
		}
	KT_CHECK_EQ(errors, 0);
	KT_CHECK_EQ(VTODE(vp[0])->msn_file_size, (uint32_t)FILE_BYTES);
	kbench::Figure w0 = figure(tw[0]), w1 = figure(tw[1]);
	kbench::Figure r0 = figure(tr[0]), r1 = figure(tr[1]);
	kbench::report("100 MiB append", "fat32", "ufs2", FILE_BYTES, w0, w1);
	kbench::report("100 MiB read back", "fat32", "ufs2", FILE_BYTES, r0, r1);
	// The walks pcbmap made from its cache, by distance (0..LMMAX-1), and
	// those longer.
	printf("bench: FAT32 chain walks: fc_lmdistance");
	for (int i = 0; i < LMMAX; i++)
		printf(" %d", fc_lmdistance[i] - before[i]);
	printf(", fc_largedistance %d\n", fc_largedistance - large);
	for (int i = 1; i >= 0; i--) {
		vrele(vp[i]);
		cdfix::unmount(m[i]);
	}
}
