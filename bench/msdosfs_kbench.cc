// Appending a 100 MiB file and reading it back on FAT32 beside the same on
// UFS2: bench/fat_kbench.py boots once per file system with the volume as
// md1 holding an empty file "big"; each pass cuts the file to nothing,
// appends it again in 64 KiB pieces (IO_APPEND) and syncs, then reads it
// back in the same pieces. The FAT cache's walk counters (fc_lmdistance,
// fc_largedistance) over the FAT32 passes show whether chain walks stay
// short. Linked into the test kernel and run only when booted with
// ktest.bench and ktest.fat_bench (the file system's type) set.

#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "kbench.h"

namespace {

constexpr int64_t FILE_BYTES = 64 << 20;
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

} // namespace

// "name: best/median MB/s over ROUNDS passes".
void report(const char *name, const char *type, int64_t *t)
{
	kbench::Figure f = kbench::figure(t, ROUNDS);
	printf("bench: %s: %s %d/%d MB/s (best/median of %d passes)\n", name, type,
	       kbench::mbps(FILE_BYTES, f.min), kbench::mbps(FILE_BYTES, f.median), ROUNDS);
}

KTEST(bench_msdosfs_append_read)
{
	// The file system of md1: "msdosfs" (FAT32) or "ufs" (UFS2), one per
	// boot, as the bootstrap page tables hold one such volume at a time.
	const char *type = ktest_getenv("ktest.fat_bench");
	if (ktest_getenv("ktest.bench") == nullptr || type == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the images");
	bool fat = strcmp(type, "msdosfs") == 0;
	if (piece == nullptr)
		piece = (u_char *)malloc(PIECE, M_TEMP, M_WAITOK | M_ZERO);
	int error = 0;
	cdfix::Mounted m = cdfix::mount_md("md1", nullptr, 0, type, true);
	KT_REQUIRE(m.error == 0);
	struct vnode *vp = cdfix::lookup("big", &error);
	KT_REQUIRE(vp != nullptr);
	int before[LMMAX];
	for (int i = 0; i < LMMAX; i++)
		before[i] = fc_lmdistance[i];
	int large = fc_largedistance;
	int64_t tw[ROUNDS], tr[ROUNDS];
	for (int r = 0; r < ROUNDS; r++) {
		int64_t t0 = kbench::now_ns();
		append_file(vp);
		tw[r] = kbench::now_ns() - t0;
		t0 = kbench::now_ns();
		read_file(vp);
		tr[r] = kbench::now_ns() - t0;
	}
	KT_CHECK_EQ(errors, 0);
	const char *label = fat ? "fat32" : "ufs2";
	report("64 MiB append", label, tw);
	report("64 MiB read back", label, tr);
	if (fat) {
		KT_CHECK_EQ(VTODE(vp)->msn_file_size, (uint32_t)FILE_BYTES);
		// The walks pcbmap made past its cache, by distance (0..LMMAX-1),
		// and those longer.
		printf("bench: FAT32 chain walks: fc_lmdistance");
		for (int i = 0; i < LMMAX; i++)
			printf(" %d", fc_lmdistance[i] - before[i]);
		printf(", fc_largedistance %d\n", fc_largedistance - large);
	}
	vrele(vp);
	cdfix::unmount(m);
}
