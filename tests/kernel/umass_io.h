#pragma once
// SCSI commands through CAM to a mass-storage SIM for the kernel cases and
// the in-kernel benchmark: the request handed to xpt_action and waited
// for (its completion runs in "cambio").

#include "cam/cam_ccb.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "dev/usb/umass.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace umass_io {

inline int wait_chan;

inline void nap(int ticks)
{
	tsleep(&wait_chan, 0, "ktumass", ticks);
}

// Unit `unit` of the driver once attached (exploration may still run).
inline struct umass_softc *umass_unit(int unit, int tries = 100)
{
	for (int i = 0; i < tries; i++) {
		devclass_t dc = devclass_find("umass");
		device_t dev = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
		if (dev != nullptr && device_is_attached(dev)) {
			auto *sc = static_cast<struct umass_softc *>(device_get_softc(dev));
			if (sc->umass_sim != nullptr && sc->transfer_state.state == TSTATE_IDLE)
				return sc;
		}
		nap(hz / 10 + 1);
	}
	return nullptr;
}

inline void io_done(struct cam_periph *, union ccb *ccb)
{
	*static_cast<volatile bool *>(ccb->ccb_h.periph_priv[0].ptr) = true;
}

struct io_result {
	uint32_t status; // CAM status, masked; CAM_CMD_TIMEOUT when no answer came
	uint32_t resid;
	uint8_t scsi_status;
	uint8_t sense_key;
};

// One SCSI command through CAM to target 0, LUN 0 of the SIM's bus.
inline io_result scsi_io(path_id_t pid, const uint8_t *cdb, int cdblen, void *buf, uint32_t len,
		  uint32_t dir)
{
	io_result r = {CAM_PATH_INVALID, 0, 0, 0};
	struct xpt_path *p;
	mtx_lock(&Giant);
	uint32_t st = xpt_create_path(&p, nullptr, pid, 0, 0);
	mtx_unlock(&Giant);
	if (st != CAM_REQ_CMP)
		return r;
	union ccb *ccb = xpt_alloc_ccb();
	volatile bool done = false;
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_SCSI_CMD;
	ccb->ccb_h.flags = dir;
	ccb->ccb_h.timeout = 10000;
	ccb->ccb_h.cbfcnp = io_done;
	ccb->ccb_h.periph_priv[0].ptr = const_cast<bool *>(&done);
	ccb->csio.cdb_len = (uint8_t)cdblen;
	memcpy(ccb->csio.cdb_io.cdb_bytes, cdb, (size_t)cdblen);
	ccb->csio.data_ptr = static_cast<uint8_t *>(buf);
	ccb->csio.dxfer_len = len;
	ccb->csio.sense_len = SSD_FULL_SIZE;
	mtx_lock(&Giant);
	xpt_action(ccb);
	mtx_unlock(&Giant);
	for (int i = 0; i < 30 * hz && !done; i++)
		nap(1);
	if (!done) {
		r.status = CAM_CMD_TIMEOUT; // still the SIM's: neither is freed
		return r;
	}
	r.status = ccb->ccb_h.status & CAM_STATUS_MASK;
	r.resid = ccb->csio.resid;
	r.scsi_status = ccb->csio.scsi_status;
	r.sense_key = ccb->csio.sense_data.bytes[2] & 0x0f;
	xpt_free_ccb(ccb);
	mtx_lock(&Giant);
	xpt_free_path(p);
	mtx_unlock(&Giant);
	return r;
}

inline io_result rw10(path_id_t pid, bool rd, uint32_t lba, uint16_t count, void *buf)
{
	const uint8_t cdb[10] = {(uint8_t)(rd ? 0x28 : 0x2a), 0, (uint8_t)(lba >> 24),
				 (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
				 (uint8_t)(count >> 8), (uint8_t)count, 0};
	return scsi_io(pid, cdb, 10, buf, count * 512u, rd ? CAM_DIR_IN : CAM_DIR_OUT);
}

inline path_id_t sim_path(struct umass_softc *sc)
{
	return cam_sim_path(sc->umass_sim);
}

} // namespace umass_io
