// USB mass storage on QEMU's usb-storage (the "umass-ehci" and
// "umass-uhci" configurations of run.py): the driver attached at boot and
// CAM's start-up scan found the disk with the model's INQUIRY strings; READ
// CAPACITY, READ(10) of the whole image compared with the pattern run.py
// wrote, WRITE(10) read back (run.py finds it in the image file after QEMU
// exits), SYNCHRONIZE CACHE answered locally, and a hot device_del from the
// monitor during reads: a read ends with an error and the driver detaches.

#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/usb/umass.h"
#include "dev/usb/usbdivar.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "umass_io.h"

using namespace umass_io;

namespace {

char umass_kind[16];

bool umass_boot()
{
	umass_kind[0] = 0;
	return getenv_string("ktest.umass", umass_kind, sizeof(umass_kind)) && umass_kind[0] != 0;
}

int kint(const char *name, int dflt)
{
	int v;
	return getenv_int(name, &v) ? v : dflt;
}

// The pattern run.py writes: byte j of block b; and the one written here.
uint8_t image_byte(uint32_t b, uint32_t j)
{
	return (uint8_t)(b * 29 + j * 7 + (b >> 5));
}

uint8_t written_byte(uint32_t b, uint32_t j)
{
	return (uint8_t)(b * 3 + j * 11 + 0x5a);
}

constexpr uint32_t WRITE_LBA = 1000, WRITE_BLOCKS = 8;
constexpr uint16_t CHUNK = 128; // blocks per read: 64 KiB

} // namespace

// The device goes away: defined first, so it runs last (the case set
// runs a file's cases from the last defined).
KTEST(umass_unplugged_during_reads)
{
	if (!umass_boot())
		KT_SKIP("no usb-storage in this boot");
	struct umass_softc *sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	path_id_t pid = sim_path(sc);
	auto *buf = static_cast<uint8_t *>(malloc(CHUNK * 512, M_TEMP, M_WAITOK));
	io_result r = {CAM_REQ_CMP, 0, 0, 0};
	int reads = 0;
	printf("ktest: unplug the usb storage\n");
	for (int i = 0; i < 20000 && r.status == CAM_REQ_CMP; i++, reads++)
		r = rw10(pid, true, (uint32_t)(i % 16) * CHUNK, CHUNK, buf);
	free(buf, M_TEMP);
	printf("umass: %d reads before the error, status %#x\n", reads, r.status);
	KT_CHECK(r.status != CAM_REQ_CMP);
	KT_CHECK(r.status != CAM_CMD_TIMEOUT);
	// The driver detaches; the bus is gone from CAM. On UHCI the hub's
	// detach notice asks the vanished device for its serial number and
	// waits out two control time-outs first.
	bool gone = false;
	int t0 = ticks;
	for (int i = 0; i < 300 && !gone; i++) {
		devclass_t dc = devclass_find("umass");
		device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
		gone = dev == nullptr || !device_is_attached(dev);
		if (!gone)
			nap(hz / 10 + 1);
	}
	printf("umass: detached %d ms after the error\n", (ticks - t0) * 1000 / hz);
	KT_CHECK(gone);
	struct xpt_path *p;
	mtx_lock(&Giant);
	uint32_t st = xpt_create_path(&p, nullptr, pid, 0, 0);
	if (st == CAM_REQ_CMP)
		xpt_free_path(p);
	mtx_unlock(&Giant);
	KT_CHECK(st != CAM_REQ_CMP);
}

// Detached and attached again after start-up: the driver asks CAM to scan
// its new bus 200 ms on, which finds the disk again.
KTEST(umass_attach_again_rescans_the_bus)
{
	if (!umass_boot())
		KT_SKIP("no usb-storage in this boot");
	struct umass_softc *sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	device_t dev = sc->sc_dev;
	mtx_lock(&Giant);
	int e = device_detach(dev);
	mtx_unlock(&Giant);
	KT_REQUIRE(e == 0);
	mtx_lock(&Giant);
	e = device_probe_and_attach(dev);
	mtx_unlock(&Giant);
	KT_REQUIRE(e == 0);
	sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	union ccb cgd;
	bool found = false;
	for (int i = 0; i < 50 && !found; i++) {
		nap(hz / 10 + 1);
		struct xpt_path *p;
		mtx_lock(&Giant);
		if (xpt_create_path(&p, nullptr, sim_path(sc), 0, 0) == CAM_REQ_CMP) {
			bzero(&cgd, sizeof(cgd));
			xpt_setup_ccb(&cgd.ccb_h, p, CAM_PRIORITY_NORMAL);
			cgd.ccb_h.func_code = XPT_GET_DEVICE;
			xpt_action(&cgd);
			found = cgd.ccb_h.status == CAM_REQ_CMP;
			xpt_free_path(p);
		}
		mtx_unlock(&Giant);
	}
	KT_CHECK(found);
	if (found)
		KT_CHECK(memcmp(cgd.cgd.inq_data + 8, "QEMU    QEMU HARDDISK   ", 24) == 0);
	KT_CHECK(!callout_pending(&sc->cam_scsi_rescan_ch));
}

KTEST(umass_attached_and_found_by_cam)
{
	if (!umass_boot())
		KT_SKIP("no usb-storage in this boot");
	struct umass_softc *sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	KT_CHECK_EQ(sc->proto, UMASS_PROTO_SCSI | UMASS_PROTO_BBB);
	KT_CHECK_EQ(sc->maxlun, 0);
	KT_CHECK_STREQ(cam_sim_name(sc->umass_sim), "umass-sim");
	bool high = strcmp(umass_kind, "ehci") == 0;
	KT_CHECK_EQ(usbd_get_speed(sc->sc_udev), high ? USB_SPEED_HIGH : USB_SPEED_FULL);
	// CAM's start-up scan probed LUN 0: the usb-storage's SCSI disk.
	struct xpt_path *p;
	mtx_lock(&Giant);
	KT_REQUIRE(xpt_create_path(&p, nullptr, sim_path(sc), 0, 0) == CAM_REQ_CMP);
	union ccb cgd;
	bzero(&cgd, sizeof(cgd));
	xpt_setup_ccb(&cgd.ccb_h, p, CAM_PRIORITY_NORMAL);
	cgd.ccb_h.func_code = XPT_GET_DEVICE;
	xpt_action(&cgd);
	union ccb cpi;
	bzero(&cpi, sizeof(cpi));
	xpt_setup_ccb(&cpi.ccb_h, p, CAM_PRIORITY_NORMAL);
	cpi.ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(&cpi);
	xpt_free_path(p);
	mtx_unlock(&Giant);
	KT_CHECK_EQ(cgd.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	KT_CHECK_EQ(cgd.cgd.inq_data[0] & 0x1f, 0);
	KT_CHECK(memcmp(cgd.cgd.inq_data + 8, "QEMU    ", 8) == 0);
	KT_CHECK(memcmp(cgd.cgd.inq_data + 16, "QEMU HARDDISK   ", 16) == 0);
	KT_CHECK_STREQ(cpi.cpi.hba_vid, "USB SCSI");
	KT_CHECK_EQ(cpi.cpi.base_transfer_speed, high ? 40000u : 1000u);
	// Our own INQUIRY says the same.
	uint8_t inq[36];
	const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	io_result r = scsi_io(sim_path(sc), inquiry, 6, inq, sizeof(inq), CAM_DIR_IN);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	KT_CHECK(memcmp(inq + 8, "QEMU    QEMU HARDDISK   ", 24) == 0);
}

KTEST(umass_capacity_and_whole_image_read)
{
	if (!umass_boot())
		KT_SKIP("no usb-storage in this boot");
	struct umass_softc *sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	uint32_t blocks = (uint32_t)kint("ktest.umass_blocks", 2048);
	uint8_t cap[8];
	const uint8_t readcap[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	io_result r = scsi_io(sim_path(sc), readcap, 10, cap, sizeof(cap), CAM_DIR_IN);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	uint32_t last = (uint32_t)cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3];
	uint32_t bsize = (uint32_t)cap[4] << 24 | cap[5] << 16 | cap[6] << 8 | cap[7];
	KT_CHECK_EQ(last, blocks - 1);
	KT_CHECK_EQ(bsize, 512u);
	auto *buf = static_cast<uint8_t *>(malloc(CHUNK * 512, M_TEMP, M_WAITOK));
	int bad = 0, failed = 0;
	for (uint32_t b = 0; b < blocks; b += CHUNK) {
		uint16_t n = (uint16_t)(blocks - b < CHUNK ? blocks - b : CHUNK);
		r = rw10(sim_path(sc), true, b, n, buf);
		if (r.status != CAM_REQ_CMP || r.resid != 0) {
			failed++;
			continue;
		}
		for (uint32_t i = 0; i < n; i++) {
			if (b + i >= WRITE_LBA && b + i < WRITE_LBA + WRITE_BLOCKS)
				continue; // written by the next case, in a boot before
			for (uint32_t j = 0; j < 512; j++)
				bad += buf[i * 512 + j] != image_byte(b + i, j);
		}
	}
	free(buf, M_TEMP);
	KT_CHECK_EQ(failed, 0);
	KT_CHECK_EQ(bad, 0);
}

KTEST(umass_write_read_back_and_local_sync)
{
	if (!umass_boot())
		KT_SKIP("no usb-storage in this boot");
	struct umass_softc *sc = umass_unit(0);
	KT_REQUIRE(sc != nullptr);
	static uint8_t buf[WRITE_BLOCKS * 512];
	for (uint32_t i = 0; i < WRITE_BLOCKS; i++)
		for (uint32_t j = 0; j < 512; j++)
			buf[i * 512 + j] = written_byte(WRITE_LBA + i, j);
	io_result r = rw10(sim_path(sc), false, WRITE_LBA, WRITE_BLOCKS, buf);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	memset(buf, 0, sizeof(buf));
	r = rw10(sim_path(sc), true, WRITE_LBA, WRITE_BLOCKS, buf);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	int bad = 0;
	for (uint32_t i = 0; i < WRITE_BLOCKS; i++)
		for (uint32_t j = 0; j < 512; j++)
			bad += buf[i * 512 + j] != written_byte(WRITE_LBA + i, j);
	KT_CHECK_EQ(bad, 0);
	// SYNCHRONIZE CACHE never reaches the device: its tag stays.
	uint32_t tag, tag2;
	memcpy(&tag, sc->cbw.dCBWTag, 4);
	const uint8_t sync[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	r = scsi_io(sim_path(sc), sync, 10, nullptr, 0, CAM_DIR_NONE);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
	memcpy(&tag2, sc->cbw.dCBWTag, 4);
	KT_CHECK_EQ(tag2, tag);
	// An unsupported command is the device's to refuse: check condition
	// with its sense fetched.
	const uint8_t bogus[6] = {0xc7, 0, 0, 0, 0, 0};
	r = scsi_io(sim_path(sc), bogus, 6, nullptr, 0, CAM_DIR_NONE);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_SCSI_STATUS_ERROR);
	KT_CHECK_EQ(r.scsi_status, 2);
	KT_CHECK_EQ(r.sense_key, 5);
	r = rw10(sim_path(sc), true, 0, 1, buf);
	KT_CHECK_EQ(r.status, (uint32_t)CAM_REQ_CMP);
}
