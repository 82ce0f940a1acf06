// "memsim": a SIM whose one target is a direct-access disk held in memory,
// the loader's "da_image" module. It lets a machine without a SCSI adapter
// carry a "da" disk (a disk image handed over by the boot loader, as a
// memory disk is); without such a module it does nothing. The disk answers
// INQUIRY, TEST UNIT READY, READ CAPACITY(10)/(16), READ/WRITE of every
// CDB size, SYNCHRONIZE CACHE, PREVENT ALLOW, START STOP UNIT, MODE SENSE
// and REQUEST SENSE; anything else is an illegal request.

#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/scsi/scsi_all.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

// Serves SCSI commands from a range of memory and completes each request before the action routine
// returns. At boot memsim_attach finds the preloaded image, fills in the single static disk record
// and registers a SIM for it. From then on memsim_action passes SCSI commands to scsi, answers the
// adapter-level requests itself and ends each request with xpt_done. Errors go through
// check_condition, whose sense data stays in the disk record until REQUEST SENSE reads it or
// another error replaces it.
constexpr uint32_t BLOCK = 512;

struct memsim {
	struct cam_sim *sim;
	uint8_t *media;
	uint64_t blocks;
	uint8_t sense[SSD_FULL_SIZE]; // for REQUEST SENSE
};

memsim the_disk;

// Reads n big-endian bytes, the order of CDB fields: 00 01 02 with n = 3 gives 258. n may be at
// most 8, or the top bytes are shifted out.
uint64_t be(const uint8_t *p, int n)
{
	uint64_t v = 0;
	for (int i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

void put_be(uint8_t *p, uint64_t v, int n)
{
	for (int i = n - 1; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

// Copies no more than the request's buffer holds and records the unused room: 36 bytes into a
// 64-byte buffer leave resid 28. The status is left to the caller.
void give(struct ccb_scsiio *csio, const uint8_t *buf, uint32_t n)
{
	if (n > csio->dxfer_len)
		n = csio->dxfer_len;
	bcopy(buf, csio->data_ptr, n);
	csio->resid = csio->dxfer_len - n;
}

void check_condition(memsim *m, struct ccb_scsiio *csio, uint8_t key, uint8_t asc)
{
	bzero(m->sense, sizeof(m->sense));
	m->sense[0] = SSD_CURRENT_ERROR;
	m->sense[2] = key;
	// Ten more bytes follow byte 7, which makes up the 18 that REQUEST SENSE returns.
	m->sense[7] = 10;
	m->sense[12] = asc;
	// Assigns the whole status word, so the autosense flag can only be added after this.
	csio->ccb_h.status = CAM_SCSI_STATUS_ERROR;
	csio->scsi_status = SCSI_STATUS_CHECK_COND;
	if (!(csio->ccb_h.flags & CAM_DIS_AUTOSENSE)) {
		bcopy(m->sense, csio->sense_data.bytes, sizeof(m->sense));
		csio->ccb_h.status |= CAM_AUTOSNS_VALID;
	}
}

void rw(memsim *m, struct ccb_scsiio *csio, uint64_t lba, uint64_t count, bool read)
{
	// Subtracting after lba is known to be in range avoids the wraparound that lba + count could
	// hit with a 64-bit address. On 100 blocks, lba 98 with count 3 fails because 3 > 2.
	if (lba > m->blocks || count > m->blocks - lba ||
	    count * BLOCK > csio->dxfer_len) {
		check_condition(m, csio, SSD_KEY_ILLEGAL_REQUEST, 0x21);
		return;
	}
	uint8_t *at = m->media + lba * BLOCK;
	if (read)
		bcopy(at, csio->data_ptr, (size_t)(count * BLOCK));
	else
		bcopy(csio->data_ptr, at, (size_t)(count * BLOCK));
	csio->resid = csio->dxfer_len - (uint32_t)(count * BLOCK);
	csio->ccb_h.status = CAM_REQ_CMP;
}

void inquiry(struct ccb_scsiio *csio, const uint8_t *cdb)
{
	uint8_t inq[36];
	bzero(inq, sizeof(inq));
	if (cdb[1] & SI_EVPD) {
		check_condition(&the_disk, csio, SSD_KEY_ILLEGAL_REQUEST, 0x24);
		return;
	}
	inq[2] = 3;
	inq[3] = 2;
	// Counts the bytes after this one: 36 - 5 = 31. The strings below are padded with spaces and
	// have no terminator.
	inq[4] = 31;
	memcpy(inq + 8, "Kestova ", 8);
	memcpy(inq + 16, "Memory Disk     ", 16);
	memcpy(inq + 32, "1.0 ", 4);
	give(csio, inq, sizeof(inq));
	csio->ccb_h.status = CAM_REQ_CMP;
}

void scsi(memsim *m, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	const uint8_t *cdb = (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr
								  : csio->cdb_io.cdb_bytes;
	if (ccb->ccb_h.target_id != 0) {
		ccb->ccb_h.status = CAM_SEL_TIMEOUT;
		return;
	}
	if (ccb->ccb_h.target_lun != 0) {
		ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		return;
	}
	uint8_t buf[32];
	bzero(buf, sizeof(buf));
	csio->resid = 0;
	// Success is the default; a case that fails overwrites it through check_condition.
	ccb->ccb_h.status = CAM_REQ_CMP;
	switch (cdb[0]) {
	case TEST_UNIT_READY:
	case SYNCHRONIZE_CACHE:
	case PREVENT_ALLOW:
	case START_STOP_UNIT:
		break;
	case INQUIRY:
		inquiry(csio, cdb);
		break;
	case REQUEST_SENSE:
		give(csio, m->sense, 18);
		// Sense is reported once. What remains has key 0, so the next REQUEST SENSE finds no
		// error.
		bzero(m->sense, sizeof(m->sense));
		m->sense[0] = SSD_CURRENT_ERROR;
		break;
	case MODE_SENSE_6:
		// A header and an empty control page.
		buf[0] = 15;
		// The length in buf[0] leaves itself out: 4 header bytes, 2 bytes of page header and 10 of
		// page make 16, less 1 is 15.
		buf[4] = SMS_CONTROL_MODE_PAGE;
		buf[5] = 0x0a;
		give(csio, buf, 16);
		break;
	case READ_CAPACITY:
		// This is the address of the last block, not the count. A larger disk reports 0xffffffff,
		// which tells the initiator to use READ CAPACITY(16).
		put_be(buf, m->blocks - 1 > 0xffffffffu ? 0xffffffffu : m->blocks - 1, 4);
		put_be(buf + 4, BLOCK, 4);
		give(csio, buf, 8);
		break;
	case SERVICE_ACTION_IN:
		if ((cdb[1] & 0x1f) != SRC16_SERVICE_ACTION) {
			check_condition(m, csio, SSD_KEY_ILLEGAL_REQUEST, 0x24);
			break;
		}
		put_be(buf, m->blocks - 1, 8);
		put_be(buf + 8, BLOCK, 4);
		give(csio, buf, 12);
		break;
	case READ_6:
	case WRITE_6:
		// The 6-byte CDBs have a 21-bit address, and a length of 0 means 256 blocks. In the longer
		// CDBs below, 0 transfers nothing.
		rw(m, csio, be(cdb + 1, 3) & 0x1fffff, cdb[4] == 0 ? 256 : cdb[4],
		   cdb[0] == READ_6);
		break;
	case READ_10:
	case WRITE_10:
		rw(m, csio, be(cdb + 2, 4), be(cdb + 7, 2), cdb[0] == READ_10);
		break;
	case READ_12:
	case WRITE_12:
		rw(m, csio, be(cdb + 2, 4), be(cdb + 6, 4), cdb[0] == READ_12);
		break;
	case READ_16:
	case WRITE_16:
		rw(m, csio, be(cdb + 2, 8), be(cdb + 10, 4), cdb[0] == READ_16);
		break;
	default:
		check_condition(m, csio, SSD_KEY_ILLEGAL_REQUEST, 0x20);
		break;
	}
}

void memsim_action(struct cam_sim *sim, union ccb *ccb)
{
	auto *m = (memsim *)cam_sim_softc(sim);
	switch (ccb->ccb_h.func_code) {
	case XPT_SCSI_CMD:
		scsi(m, ccb);
		break;
	case XPT_PATH_INFO: {
		struct ccb_pathinq *cpi = &ccb->cpi;
		cpi->version_num = 1;
		cpi->hba_misc = PIM_NOBUSRESET | PIM_SEQSCAN;
		// Target 0 and LUN 0 are the only address that scsi accepts, so these limits must change
		// together with its tests.
		cpi->max_target = 0;
		cpi->max_lun = 0;
		cpi->initiator_id = 7;
		cpi->base_transfer_speed = 3300;
		strlcpy(cpi->sim_vid, "Kestova", SIM_IDLEN);
		strlcpy(cpi->hba_vid, "memory", HBA_IDLEN);
		strlcpy(cpi->dev_name, cam_sim_name(sim), DEV_IDLEN);
		cpi->unit_number = cam_sim_unit(sim);
		cpi->bus_id = cam_sim_bus(sim);
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case XPT_GEOMETRY:
		cam_calc_geometry(&ccb->ccg, 1);
		break;
	case XPT_RESET_BUS:
	case XPT_GET_TRANSFER:
	case XPT_SET_TRANSFER:
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	default:
		ccb->ccb_h.status = CAM_REQ_INVALID;
		break;
	}
	xpt_done(ccb);
}

// Every command completes in the action routine.
void memsim_poll(struct cam_sim *) {}

void memsim_attach(void *)
{
	caddr_t mod = preload_search_by_type("da_image");
	if (mod == nullptr)
		return;
	auto *addr = (caddr_t *)preload_search_info(mod, MODINFO_ADDR);
	auto *size = (size_t *)preload_search_info(mod, MODINFO_SIZE);
	// An image of at least one block keeps blocks - 1 from wrapping in the capacity replies. A
	// partial block at the end is dropped: 1300 bytes give 2 blocks.
	if (addr == nullptr || size == nullptr || *size < BLOCK)
		return;
	memsim *m = &the_disk;
	m->media = (uint8_t *)*addr;
	m->blocks = *size / BLOCK;
	m->sense[0] = SSD_CURRENT_ERROR;
	struct cam_devq *devq = cam_simq_alloc(4);
	if (devq == nullptr)
		return;
	mtx_lock(&Giant);
	m->sim = cam_sim_alloc(memsim_action, memsim_poll, "memsim", m, 0, 1, 4, devq);
	if (m->sim == nullptr) {
		// Without a SIM the queue still belongs to this function; below, cam_sim_free with 1 frees
		// the queue along with the SIM.
		cam_simq_free(devq);
	} else if (xpt_bus_register(m->sim, 0) != CAM_SUCCESS) {
		cam_sim_free(m->sim, 1);
		m->sim = nullptr;
	} else {
		printf("memsim0: %ju blocks of %u bytes at %p\n", (uintmax_t)m->blocks, BLOCK,
		       m->media);
	}
	mtx_unlock(&Giant);
}

} // namespace

// After the transport is up, before its configuration scans the buses.
SYSINIT(memsim, SI_SUB_CONFIGURE, SI_ORDER_THIRD, memsim_attach, nullptr);
