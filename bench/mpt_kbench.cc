// A SCSI disk on QEMU's mptsas1068 through the Fusion-MPT SIM, CAM and
// "da", beside the PIIX3 disk ad0 and the memory disk md0: 64 KiB
// sequential and 4 KiB random reads of 4 MiB through the device nodes
// (against md0 and ad0), then the same writes (against ad0; md0 holds the
// image other benchmarks read), in interleaved rounds. Linked into the
// test kernel and run only when booted with ktest.bench and
// ktest.mpt_bench set (bench/kbench.py gives QEMU the controller).

#include "sys/systm.h"
#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/mpt/mpt.h"
#include "geom/geom.h"
#include "kbench.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace {

// Times raw transfers on three disks by calling their device switch routines directly, without
// file descriptors. The test finds and opens the devices, gives each a side with its own buffer,
// and runs the sides in pairs through kbench::interleaved, da always first. Failed transfers add
// up in side::errors, which is checked once after all passes.
constexpr int BYTES = 4 << 20;
// The da and ad0 passes, writes included, stay between 1 MiB and 5 MiB, so the start of each disk
// is left alone.
constexpr off_t FIRST = 1 << 20;
constexpr int SEQ = 65536;
constexpr int RND = 4096;
// 512 transfers of 4 KiB move 2 MiB per pass, at offsets spread over the 4 MiB range.
constexpr int RANDOM_OPS = 512;

// Returns the driver's error, or -1 for a transfer that ended short without one, so 0 means every
// byte moved.
int raw(struct cdev *dev, void *buf, size_t len, off_t off, bool write)
{
	struct iovec iov = {buf, len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, write ? UIO_WRITE : UIO_READ,
			  curthread};
	int error = write ? dev->si_devsw->d_write(dev, &uio, 0) : dev->si_devsw->d_read(dev, &uio, 0);
	return error != 0 ? error : (uio.uio_resid != 0 ? -1 : 0);
}

struct side {
	struct cdev *dev;
	off_t base;
	uint8_t *buf;
	int errors;
	void sequential(bool write)
	{
		for (int off = 0; off < BYTES; off += SEQ)
			if (raw(dev, buf, SEQ, base + off, write) != 0)
				errors++;
	}
	void random(bool write)
	{
		// Restarting from the same seed makes each side and each round visit the same offsets.
		uint32_t x = 12345;
		for (int i = 0; i < RANDOM_OPS; i++) {
			x = x * 1103515245 + 12345;
			// The low bits of this generator repeat quickly, so they are shifted out. The
			// remainder picks one of 1024 blocks: the first x is 3554416254, which gives block 22
			// and offset 90112.
			off_t off = (off_t)((x >> 8) % (BYTES / RND)) * RND;
			if (raw(dev, buf, RND, base + off, write) != 0)
				errors++;
		}
	}
};

// The da unit on mpt0's target 0.
struct cdev *mpt_da()
{
	devclass_t dc = devclass_find("mpt");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (dev == nullptr)
		return nullptr;
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(device_get_softc(dev));
	if (mpt->sim == nullptr)
		return nullptr;
	// Giant is held while the CAM path is created and the peripheral looked up.
	mtx_lock(&Giant);
	struct xpt_path *p;
	struct cam_periph *periph = nullptr;
	if (xpt_create_path(&p, nullptr, cam_sim_path(mpt->sim), 0, 0) == CAM_REQ_CMP) {
		periph = cam_periph_find(p, "da");
		xpt_free_path(p);
	}
	mtx_unlock(&Giant);
	if (periph == nullptr)
		return nullptr;
	char name[16];
	snprintf(name, sizeof(name), "da%u", periph->unit_number);
	return devfs_find(name);
}

bool open_rw(struct cdev *d, int flags)
{
	// The null test comes first, so a device that was not found counts as a failed open.
	return d != nullptr && d->si_devsw->d_open(d, flags, 0, curthread) == 0;
}

} // namespace

KTEST(bench_mpt_da_against_ad_and_md)
{
	if (ktest_getenv("ktest.bench") == nullptr || ktest_getenv("ktest.mpt_bench") == nullptr)
		KT_SKIP("not an mpt benchmark boot");
	// Waits until GEOM has handled its pending events, so that the disks' nodes are there to be
	// looked up.
	g_waitidle();
	struct cdev *da = mpt_da(), *ad = devfs_find("ad0"), *md = devfs_find("md0");
	KT_REQUIRE(open_rw(da, FREAD | FWRITE));
	KT_REQUIRE(open_rw(ad, FREAD | FWRITE));
	KT_REQUIRE(open_rw(md, FREAD));
	side sd = {da, FIRST, (uint8_t *)malloc(SEQ, M_TEMP, M_WAITOK | M_ZERO), 0};
	side sa = {ad, FIRST, (uint8_t *)malloc(SEQ, M_TEMP, M_WAITOK | M_ZERO), 0};
	// md0 starts at 0 and is opened for reading only; no write pass uses this side.
	side sm = {md, 0, (uint8_t *)malloc(SEQ, M_TEMP, M_WAITOK | M_ZERO), 0};
	int failures = 0;
	// There is no data to compare after a round; raw's results are counted in the sides instead.
	auto ok = [] { return true; };
	kbench::Figure a, b;
	kbench::interleaved([&] { sd.sequential(false); }, ok, [&] { sm.sequential(false); }, ok, &a,
			    &b, &failures);
	kbench::report("4 MiB in 64 KiB sequential reads", "da/mpt", "md0", BYTES, a, b);
	// da is timed again for each peer, so both figures in a report come from the same interleaved
	// rounds.
	kbench::interleaved([&] { sd.sequential(false); }, ok, [&] { sa.sequential(false); }, ok, &a,
			    &b, &failures);
	kbench::report("4 MiB in 64 KiB sequential reads", "da/mpt", "ad0/piix3", BYTES, a, b);
	kbench::interleaved([&] { sd.random(false); }, ok, [&] { sm.random(false); }, ok, &a, &b,
			    &failures);
	kbench::report("512 random 4 KiB reads", "da/mpt", "md0", RANDOM_OPS * RND, a, b);
	kbench::interleaved([&] { sd.random(false); }, ok, [&] { sa.random(false); }, ok, &a, &b,
			    &failures);
	kbench::report("512 random 4 KiB reads", "da/mpt", "ad0/piix3", RANDOM_OPS * RND, a, b);
	// Writes send whatever the last read left in each buffer, so the earlier contents of the 4 MiB
	// range are lost.
	kbench::interleaved([&] { sd.sequential(true); }, ok, [&] { sa.sequential(true); }, ok, &a,
			    &b, &failures);
	kbench::report("4 MiB in 64 KiB sequential writes", "da/mpt", "ad0/piix3", BYTES, a, b);
	kbench::interleaved([&] { sd.random(true); }, ok, [&] { sa.random(true); }, ok, &a, &b,
			    &failures);
	kbench::report("512 random 4 KiB writes", "da/mpt", "ad0/piix3", RANDOM_OPS * RND, a, b);
	KT_CHECK_EQ(sd.errors, 0);
	KT_CHECK_EQ(sa.errors, 0);
	KT_CHECK_EQ(sm.errors, 0);
	// Each close passes the same access flags as its open.
	da->si_devsw->d_close(da, FREAD | FWRITE, 0, curthread);
	ad->si_devsw->d_close(ad, FREAD | FWRITE, 0, curthread);
	md->si_devsw->d_close(md, FREAD, 0, curthread);
	free(sd.buf, M_TEMP);
	free(sa.buf, M_TEMP);
	free(sm.buf, M_TEMP);
}
