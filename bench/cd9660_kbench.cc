// Sequential reads through cd9660 on the running kernel: a 4 MiB file of
// the image kbench.py preloads as md0, read in 64 KiB pieces through the
// read operation, against g_read_data of the same extent on the mount's
// consumer. Linked into the test kernel and run only when booted with
// ktest.bench set and the image present (bench/kbench.py).

#include "geom/geom.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/time.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_node.h"
#include "../tests/kernel/cd9660_fixture.h"

namespace {

constexpr int FILE_BYTES = 4 << 20;
constexpr int PIECE = 65536;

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

KTEST(bench_cd9660_sequential_read)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.cd9660_bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench and the image");
	cdfix::Mounted m = cdfix::mount_md();
	KT_REQUIRE(m.error == 0);
	int error;
	struct vnode *vp = cdfix::lookup(ktest_getenv("ktest.cd9660_bench"), &error);
	KT_REQUIRE(vp != nullptr);
	struct cd9660_node *ip = VTOCD(vp);
	KT_REQUIRE(ip->cdn_size == FILE_BYTES);
	struct cd9660_mount_data *imp = ip->cdn_mount_data;
	off_t extent = (off_t)ip->cdn_start_block << imp->cdm_block_shift;
	static char out[PIECE];
	int errors = 0;

	int64_t fs_rate = rate([&] {
		for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
			int resid;
			if (cdfix::read(vp, out, PIECE, off, &resid, 127) != 0 || resid != 0)
				errors++;
		}
	});
	int64_t geom_rate = rate([&] {
		for (off_t off = 0; off < FILE_BYTES; off += PIECE) {
			int e = 0;
			void *p = g_read_data(imp->cdm_consumer, extent + off, PIECE, &e);
			if (p == nullptr || e != 0) {
				errors++;
				continue;
			}
			bcopy(p, out, PIECE);
			free(p, M_GEOM);
		}
	});
	KT_CHECK_EQ(errors, 0);
	int64_t ratio100 = fs_rate * 100 / (geom_rate ? geom_rate : 1);
	printf("bench: cd9660 4 MiB sequential read: %d MB/s, g_read_data %d MB/s, "
	       "ratio %d.%02d\n", (int)(fs_rate >> 20), (int)(geom_rate >> 20),
	       (int)(ratio100 / 100), (int)(ratio100 % 100));
	vrele(vp);
	cdfix::unmount(m);
}
