// Sequential reads through cd9660 on the running kernel: a 4 MiB file of
// the image kbench.py preloads as md0, opened and read in 64 KiB pieces
// through the read operation (the pages a pass leaves serve the next),
// against g_read_data of the same extent on the mount's consumer. Linked into the test kernel and run only when booted with
// ktest.bench set and the image present (bench/kbench.py).

#include "geom/geom.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_node.h"
#include "../tests/kernel/cd9660_fixture.h"
#include "kbench.h"

namespace {

constexpr int FILE_BYTES = 4 << 20;
constexpr int PIECE = 65536;

// The file's byte at offset i, as kbench.py writes it.
inline u_char file_byte(int i) { return (u_char)(i * 131 + (i >> 11)); }

} // namespace

KTEST(bench_cd9660_sequential_read)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.cd9660_bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the image");
	cdfix::Mounted m = cdfix::mount_md();
	KT_REQUIRE(m.error == 0);
	int error;
	struct vnode *vp = cdfix::lookup(ktest_getenv("ktest.cd9660_bench"), &error);
	KT_REQUIRE(vp != nullptr);
	// Opened as a reader's open(2) would: the file's pages come with it,
	// and only buffers of pages cluster.
	struct thread *td = curthread;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	error = VOP_OPEN(vp, FREAD, td->td_ucred, td, -1);
	VOP_UNLOCK(vp, 0, td);
	KT_REQUIRE(error == 0);
	struct cd9660_node *ip = VTOCD(vp);
	KT_REQUIRE(ip->cdn_size == FILE_BYTES);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	off_t extent = (off_t)ip->cdn_start_block << imp->cdm_block_shift;
	static u_char out[PIECE];
	int errors = 0;
	// Checked outside the timing: the first byte of every piece as it went
	// by, and the last piece whole.
	uint32_t seen = 0, want = 0;
	for (int off = 0; off < FILE_BYTES; off += PIECE)
		want = want * 31 + file_byte(off);

	auto fs = [&] {
		seen = 0;
		for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
			int resid;
			if (cdfix::read(vp, out, PIECE, off, &resid, 127) != 0 || resid != 0)
				errors++;
			seen = seen * 31 + out[0];
		}
	};
	auto geom = [&] {
		seen = 0;
		for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
			int e = 0;
			void *p = g_read_data(imp->cdm_consumer, extent + off, PIECE, &e);
			if (p == nullptr || e != 0) {
				errors++;
				continue;
			}
			bcopy(p, out, PIECE);
			free(p, M_GEOM);
			seen = seen * 31 + out[0];
		}
	};
	auto check = [&] {
		bool ok = seen == want;
		for (int i = 0; i < PIECE && ok; i++)
			ok = out[i] == file_byte(FILE_BYTES - PIECE + i);
		memset(out, 0, sizeof(out));
		return ok;
	};
	kbench::Figure ff, fg;
	int failures = 0;
	kbench::interleaved(fs, check, geom, check, &ff, &fg, &failures);
	KT_CHECK_EQ(errors, 0);
	KT_CHECK_EQ(failures, 0);
	kbench::report("cd9660 4 MiB sequential read", "cd9660", "g_read_data", FILE_BYTES, ff, fg);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	VOP_CLOSE(vp, FREAD, td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	cdfix::unmount(m);
}
