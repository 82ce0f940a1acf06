// Reads through the "da" disk driver on the running kernel beside the same
// reads of a memory disk: 64 KiB sequential and 4 KiB random reads of
// 4 MiB, through the device nodes, of da on the software SIM's memory
// target and of md0 (the cd9660 image kbench.py preloads), in interleaved
// rounds: what the CAM path costs over a memory disk. Linked into the test
// kernel and run only when booted with ktest.bench (bench/kbench.py).

#include "sys/systm.h"
#include "../tests/kernel/cam_softsim.h"
#include "cam/scsi/scsi_da.h"
#include "geom/geom.h"
#include "kbench.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace {

// Sets up a software SCSI bus with one memory-backed disk, has CAM scan it, and reads the
// resulting da device and md0 in alternating rounds. Two reader objects, one per device, run the
// same access patterns through raw_read and count their own errors. Setup has to go in order:
// target, scan, periph lookup, then the device node. Teardown closes the devices before the bus
// goes, and frees the memory last.
constexpr int BYTES = 4 << 20;
constexpr int SEQ = 65536;
constexpr int RND = 4096;
// One random pass moves 512 * 4096 bytes = 2 MiB, the byte count given to its report.
constexpr int RANDOM_READS = 512;

// Set by the scan's completion callback and polled by the test; volatile makes the loop read it
// again each time.
volatile bool scanned;

// Calls the device's read entry directly with a one-segment kernel-space request. Returns the
// driver's error, or -1 when the read succeeded but came up short.
int raw_read(struct cdev *dev, void *buf, size_t len, off_t off)
{
	struct iovec iov = {buf, len};
	struct uio uio = {&iov, 1, off, (int)len, UIO_SYSSPACE, UIO_READ, curthread};
	int error = dev->si_devsw->d_read(dev, &uio, 0);
	return error != 0 ? error : (uio.uio_resid != 0 ? -1 : 0);
}

// One device's side of the comparison. buf must hold SEQ bytes, the larger of the two read sizes;
// errors accumulates over all passes, while sum restarts with each.
struct reader {
	struct cdev *dev;
	uint8_t *buf;
	int errors;
	uint32_t sum;
	void sequential()
	{
		sum = 0;
		for (int off = 0; off < BYTES; off += SEQ) {
			if (raw_read(dev, buf, SEQ, off) != 0)
				errors++;
			sum = sum * 31 + buf[SEQ - 1];
		}
	}
	void random()
	{
		sum = 0;
		// The constant seed gives both devices the same offsets in every round.
		uint32_t x = 12345;
		for (int i = 0; i < RANDOM_READS; i++) {
			x = x * 1103515245 + 12345;
			// Drops the low bits, which repeat quickly in such a generator. The block number is 0
			// to 1023, so the last possible read starts at 4190208 and ends exactly at 4 MiB.
			off_t off = (off_t)((x >> 8) % (BYTES / RND)) * RND;
			if (raw_read(dev, buf, RND, off) != 0)
				errors++;
			sum = sum * 31 + buf[0];
		}
	}
};

} // namespace

KTEST(bench_da_against_md)
{
	if (ktest_getenv("ktest.bench") == nullptr)
		KT_SKIP("benchmarks run only with ktest.bench");
	g_waitidle();
	struct cdev *md = devfs_find("md0");
	KT_REQUIRE(md != nullptr);
	static softsim::sim_state s;
	auto *media = (uint8_t *)malloc(BYTES, M_TEMP, M_WAITOK);
	mtx_lock(&Giant);
	bzero(&s, sizeof(s));
	s.max_target = 0;
	s.initiator_id = 7;
	s.hba_misc = PIM_NOBUSRESET;
	KT_REQUIRE(softsim::make_sim(&s, "softsim", 30) != nullptr);
	KT_REQUIRE(xpt_bus_register(s.sim, 0) == 0);
	path_id_t pid = cam_sim_path(s.sim);
	// The target must answer before the scan below starts, or no da device would attach.
	s.targets[0].selectable = true;
	s.targets[0].luns[0] = softsim::memdisk("ACME", "BENCH", media, BYTES, BYTES / 512);
	struct xpt_path *p;
	KT_REQUIRE(xpt_create_path(&p, xpt_periph, pid, 0, 0) == CAM_REQ_CMP);
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = [](struct cam_periph *, union ccb *) { scanned = true; };
	// Cleared before xpt_action, because the callback may run before that call returns.
	scanned = false;
	xpt_action(ccb);
	for (int i = 0; i < 5000 && !scanned; i++)
		pause("dabench", 1);
	xpt_free_ccb(ccb);
	// The lookup needs the path, so it comes before xpt_free_path.
	struct cam_periph *periph = cam_periph_find(p, "da");
	xpt_free_path(p);
	KT_REQUIRE(periph != nullptr);
	char name[16];
	// Uses the unit number actually assigned, as another da disk may already exist.
	snprintf(name, sizeof(name), "da%u", periph->unit_number);
	mtx_unlock(&Giant);
	// The node appears through GEOM's event queue, so let that drain before looking it up.
	g_waitidle();
	struct cdev *da = devfs_find(name);
	KT_REQUIRE(da != nullptr);
	KT_REQUIRE(da->si_devsw->d_open(da, FREAD, 0, curthread) == 0);
	KT_REQUIRE(md->si_devsw->d_open(md, FREAD, 0, curthread) == 0);
	reader rd = {da, (uint8_t *)malloc(SEQ, M_TEMP, M_WAITOK), 0, 0};
	reader rm = {md, (uint8_t *)malloc(SEQ, M_TEMP, M_WAITOK), 0, 0};
	int failures = 0;
	kbench::Figure sd, sm, nd, nm;
	// Always passes: failed reads are counted in each reader's errors instead.
	auto ok = [] { return true; };
	kbench::interleaved([&] { rd.sequential(); }, ok, [&] { rm.sequential(); }, ok, &sd, &sm,
			    &failures);
	kbench::interleaved([&] { rd.random(); }, ok, [&] { rm.random(); }, ok, &nd, &nm,
			    &failures);
	KT_CHECK_EQ(rd.errors, 0);
	KT_CHECK_EQ(rm.errors, 0);
	kbench::report("4 MiB in 64 KiB sequential reads", "da", "md0", BYTES, sd, sm);
	kbench::report("512 random 4 KiB reads", "da", "md0", RANDOM_READS * RND, nd, nm);
	da->si_devsw->d_close(da, FREAD, 0, curthread);
	md->si_devsw->d_close(md, FREAD, 0, curthread);
	mtx_lock(&Giant);
	xpt_bus_deregister(pid);
	cam_sim_free(s.sim, 1);
	mtx_unlock(&Giant);
	g_waitidle();
	free(rd.buf, M_TEMP);
	free(rm.buf, M_TEMP);
	// The target's backing store, so it outlives the bus and its SIM.
	free(media, M_TEMP);
}
