#pragma once
// A register-free SIM for the transport's tests: a table of scripted SCSI
// targets that answer TEST UNIT READY, INQUIRY (standard and the serial
// number page), MODE SENSE of the control page, with injectable CAM
// status, sense, busy and queue-full answers and selection time-outs.
// A lun given a media buffer is a memory-backed disk: READ/WRITE of every
// CDB size, READ CAPACITY(10)/(16), SYNCHRONIZE CACHE, PREVENT ALLOW,
// START STOP UNIT and REQUEST SENSE.
// Completions are given at once, or held for the test to give later.
// Shared by the host tests and the kernel tests.

#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace softsim {

constexpr int MAX_TARGETS = 16;
constexpr int MAX_LUNS = 16;
constexpr int MAX_HELD = 64;
constexpr int LOG_LEN = 256;

struct lun_script {
	bool present;
	uint8_t type;         // peripheral device type
	uint8_t version;      // ANSI version
	uint8_t flags7;       // inquiry byte 7 (0x02 tags, 0x10 sync, 0x20/0x40 wide)
	uint8_t addl_len;     // inquiry additional length (31 for 36 bytes)
	bool removable;
	char vendor[9], product[17], revision[5];
	char serial[64];      // empty: no serial-number page
	uint8_t serial_page_len; // overrides the page length byte when non-zero
	uint8_t ctrl_byte3;   // control mode page byte 3
	// Faults, each given to the next commands: CAM status, busy, check
	// condition with the sense key, queue full.
	uint32_t fail_status;
	int fail_count;
	uint8_t fail_opcode;  // when non-zero, only that command gets the faults
	uint8_t scsi_status;
	uint8_t sense_key;
	int scsi_fail_count;
	uint8_t asc, ascq;    // of the scripted check conditions
	bool no_autosense;    // check conditions leave the sense for REQUEST SENSE
	// Raw answers instead of the ones made from the fields above (for
	// fuzzing what a device may send): inquiry, serial page, mode page.
	const uint8_t *raw[3];
	uint32_t raw_len[3];
	// The memory disk: bytes past media_len read as zeroes and are not kept.
	uint8_t *media;
	uint64_t media_len;
	uint64_t blocks;      // capacity reported
	uint32_t block_size;
	bool refuse6;         // READ/WRITE(6) answered CAM_REQ_INVALID by the SIM
	bool freeze_on_fault; // a refused or faulted command freezes the device queue
	uint8_t prevent;      // last PREVENT ALLOW argument
	int syncs, start_units, reads, writes;
	uint8_t pending_key, pending_asc, pending_ascq;
};

// Data moved to the request's buffer: a request of no length may carry no
// buffer at all.
inline void copy_out(const void *src, void *dst, size_t n)
{
	if (n != 0)
		bcopy(src, dst, n);
}

inline bool give_raw(const lun_script &l, int which, struct ccb_scsiio *csio)
{
	if (l.raw[which] == nullptr)
		return false;
	uint32_t n = csio->dxfer_len < l.raw_len[which] ? csio->dxfer_len : l.raw_len[which];
	copy_out(l.raw[which], csio->data_ptr, n);
	csio->resid = csio->dxfer_len - n;
	return true;
}

struct target_script {
	bool selectable; // false: every command gets a selection time-out
	lun_script luns[MAX_LUNS];
};

struct log_entry {
	uint8_t opcode;
	uint8_t evpd;
	uint8_t target, lun;
	uint32_t flags;
	uint8_t cdb_len;
	uint8_t tag;
	uint32_t retries;
	uint8_t cdb[16]; // as the target got it
};

struct sim_state {
	struct cam_sim *sim;
	target_script targets[MAX_TARGETS];
	uint32_t max_target, max_lun, initiator_id;
	uint8_t hba_inquiry, hba_misc;
	uint32_t base_speed;
	bool hold;                 // keep completions for give_held
	union ccb *held[MAX_HELD];
	int nheld;
	log_entry log[LOG_LEN];
	int nlog;
	int resets;
	int freeze_in_action;      // freezes the SIM queue while taking the next command
	struct ccb_trans_settings user, current;
	int polls;
};

inline void fill_inquiry(const lun_script &l, uint8_t *buf, uint32_t len, uint32_t *resid)
{
	uint8_t inq[256];
	bzero(inq, sizeof(inq));
	if (!l.present) {
		inq[0] = 0x7f; // qualifier 3: no lun here
		inq[2] = l.version;
	} else {
		inq[0] = l.type & 0x1f;
		inq[1] = l.removable ? 0x80 : 0;
		inq[2] = l.version;
		inq[3] = 2;
		inq[4] = l.addl_len;
		inq[7] = l.flags7;
		memset(inq + 8, ' ', 28);
		bcopy(l.vendor, inq + 8, strnlen(l.vendor, 8));
		bcopy(l.product, inq + 16, strnlen(l.product, 16));
		bcopy(l.revision, inq + 32, strnlen(l.revision, 4));
	}
	uint32_t avail = l.present ? (uint32_t)l.addl_len + 5 : 36;
	if (avail > 256)
		avail = 256;
	uint32_t n = len < avail ? len : avail;
	copy_out(inq, buf, n);
	*resid = len - n;
}

inline void fill_serial(const lun_script &l, uint8_t *buf, uint32_t len, uint32_t *resid)
{
	uint8_t page[260];
	bzero(page, sizeof(page));
	size_t sl = strlen(l.serial);
	page[1] = 0x80;
	page[3] = l.serial_page_len != 0 ? l.serial_page_len : (uint8_t)sl;
	bcopy(l.serial, page + 4, sl);
	uint32_t avail = 4 + (uint32_t)sl;
	uint32_t n = len < avail ? len : avail;
	copy_out(page, buf, n);
	*resid = len - n;
}

inline void fill_sense(uint8_t *s, uint8_t key, uint8_t asc, uint8_t ascq)
{
	bzero(s, SSD_FULL_SIZE);
	s[0] = 0x70;
	s[2] = key;
	s[7] = 10;
	s[12] = asc;
	s[13] = ascq;
}

inline void set_sense(struct ccb_scsiio *csio, uint8_t key, uint8_t asc = 0, uint8_t ascq = 0)
{
	fill_sense(csio->sense_data.bytes, key, asc, ascq);
	csio->ccb_h.status |= CAM_AUTOSNS_VALID;
}

inline void check_condition(struct ccb_scsiio *csio, uint8_t key, uint8_t asc, uint8_t ascq)
{
	csio->ccb_h.status = CAM_SCSI_STATUS_ERROR;
	csio->scsi_status = SCSI_STATUS_CHECK_COND;
	set_sense(csio, key, asc, ascq);
}

// As a SIM does on a failed command: the device's queue stays frozen
// until the driver releases it.
inline void freeze_if_asked(const lun_script &l, union ccb *ccb)
{
	if (!l.freeze_on_fault)
		return;
	xpt_freeze_devq(ccb->ccb_h.path, 1);
	ccb->ccb_h.status |= CAM_DEV_QFRZN;
}

inline void put_be(uint8_t *p, uint64_t v, int n)
{
	for (int i = n - 1; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

inline uint64_t get_be(const uint8_t *p, int n)
{
	uint64_t v = 0;
	for (int i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

inline void give(struct ccb_scsiio *csio, const uint8_t *buf, uint32_t n)
{
	if (n > csio->dxfer_len)
		n = csio->dxfer_len;
	copy_out(buf, csio->data_ptr, n);
	csio->resid = csio->dxfer_len - n;
}

// A READ or WRITE on the memory disk; false: the caller answers the error.
inline bool media_rw(lun_script &l, struct ccb_scsiio *csio, uint64_t lba, uint64_t count,
		     bool read)
{
	if (l.block_size == 0 || lba > l.blocks || count > l.blocks - lba) {
		check_condition(csio, SSD_KEY_ILLEGAL_REQUEST, 0x21, 0x00);
		return false;
	}
	uint64_t off = lba * l.block_size, len = count * l.block_size;
	if (len > csio->dxfer_len)
		len = csio->dxfer_len;
	uint32_t moved = (uint32_t)len;
	if (len > 0 && off + len <= l.media_len) {
		if (read)
			bcopy(l.media + off, csio->data_ptr, (size_t)len);
		else
			bcopy(csio->data_ptr, l.media + off, (size_t)len);
		len = 0;
	}
	for (uint64_t i = 0; i < len; i++) {
		uint64_t at = off + i;
		if (read)
			csio->data_ptr[i] = at < l.media_len ? l.media[at] : 0;
		else if (at < l.media_len)
			l.media[at] = csio->data_ptr[i];
	}
	csio->resid = csio->dxfer_len - moved;
	if (read)
		l.reads++;
	else
		l.writes++;
	return true;
}

// The commands of the memory disk; false when the opcode is not one.
inline bool disk_command(lun_script &l, union ccb *ccb, const uint8_t *cdb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	uint8_t buf[32] = {};
	bool rd = true;
	switch (cdb[0]) {
	case WRITE_6:
		rd = false;
		[[fallthrough]];
	case READ_6:
		if (l.refuse6) {
			ccb->ccb_h.status = CAM_REQ_INVALID;
			freeze_if_asked(l, ccb);
			return true;
		}
		if (!media_rw(l, csio, ((cdb[1] & 0x1fu) << 16) | (cdb[2] << 8) | cdb[3],
			      cdb[4] == 0 ? 256 : cdb[4], rd))
			return true;
		break;
	case WRITE_10:
		rd = false;
		[[fallthrough]];
	case READ_10:
		if (!media_rw(l, csio, get_be(cdb + 2, 4), get_be(cdb + 7, 2), rd))
			return true;
		break;
	case WRITE_12:
		rd = false;
		[[fallthrough]];
	case READ_12:
		if (!media_rw(l, csio, get_be(cdb + 2, 4), get_be(cdb + 6, 4), rd))
			return true;
		break;
	case WRITE_16:
		rd = false;
		[[fallthrough]];
	case READ_16:
		if (!media_rw(l, csio, get_be(cdb + 2, 8), get_be(cdb + 10, 4), rd))
			return true;
		break;
	case READ_CAPACITY: {
		uint64_t last = l.blocks == 0 ? 0 : l.blocks - 1;
		put_be(buf, last > 0xffffffffu ? 0xffffffffu : last, 4);
		put_be(buf + 4, l.block_size, 4);
		give(csio, buf, 8);
		break;
	}
	case SERVICE_ACTION_IN:
		if ((cdb[1] & 0x1f) != SRC16_SERVICE_ACTION)
			return false;
		put_be(buf, l.blocks == 0 ? 0 : l.blocks - 1, 8);
		put_be(buf + 8, l.block_size, 4);
		give(csio, buf, 12);
		break;
	case SYNCHRONIZE_CACHE:
		l.syncs++;
		break;
	case PREVENT_ALLOW:
		l.prevent = cdb[4];
		break;
	case START_STOP_UNIT:
		l.start_units++;
		break;
	case REQUEST_SENSE:
		fill_sense(buf, l.pending_key, l.pending_asc, l.pending_ascq);
		l.pending_key = l.pending_asc = l.pending_ascq = 0;
		give(csio, buf, 18);
		break;
	default:
		return false;
	}
	ccb->ccb_h.status = CAM_REQ_CMP;
	return true;
}

inline void run_scsi(sim_state *s, union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	uint32_t t = ccb->ccb_h.target_id, lun = ccb->ccb_h.target_lun;
	const uint8_t *cdb = (ccb->ccb_h.flags & CAM_CDB_POINTER) ? csio->cdb_io.cdb_ptr
								  : csio->cdb_io.cdb_bytes;
	if (s->nlog < LOG_LEN)
		s->log[s->nlog++] = {cdb[0],	  (uint8_t)(cdb[1] & 1), (uint8_t)t,
				     (uint8_t)lun, ccb->ccb_h.flags,	csio->cdb_len,
				     csio->tag_action, ccb->ccb_h.retry_count, {}};
	if (s->nlog <= LOG_LEN)
		bcopy(cdb, s->log[s->nlog - 1].cdb, csio->cdb_len < 16 ? csio->cdb_len : 16);
	if (t >= MAX_TARGETS || !s->targets[t].selectable) {
		ccb->ccb_h.status = CAM_SEL_TIMEOUT;
		return;
	}
	if (lun >= MAX_LUNS) {
		ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		return;
	}
	lun_script &l = s->targets[t].luns[lun];
	bool faulted = l.fail_opcode == 0 || l.fail_opcode == cdb[0];
	if (l.fail_count > 0 && faulted) {
		l.fail_count--;
		ccb->ccb_h.status = l.fail_status;
		return;
	}
	if (l.scsi_fail_count > 0 && faulted) {
		l.scsi_fail_count--;
		ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR;
		freeze_if_asked(l, ccb);
		csio->scsi_status = l.scsi_status;
		if (l.scsi_status == SCSI_STATUS_CHECK_COND) {
			if (l.no_autosense) {
				bzero(&csio->sense_data, sizeof(csio->sense_data));
				l.pending_key = l.sense_key;
				l.pending_asc = l.asc;
				l.pending_ascq = l.ascq;
			} else {
				set_sense(csio, l.sense_key, l.asc, l.ascq);
			}
		}
		return;
	}
	csio->resid = 0;
	if (l.media != nullptr && disk_command(l, ccb, cdb))
		return;
	switch (cdb[0]) {
	case TEST_UNIT_READY:
		break;
	case INQUIRY:
		if (give_raw(l, (cdb[1] & SI_EVPD) ? 1 : 0, csio))
			break;
		if (cdb[1] & SI_EVPD) {
			if (!l.present || l.serial[0] == '\0') {
				ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR;
				csio->scsi_status = SCSI_STATUS_CHECK_COND;
				set_sense(csio, SSD_KEY_ILLEGAL_REQUEST);
				return;
			}
			fill_serial(l, csio->data_ptr, csio->dxfer_len, &csio->resid);
		} else {
			fill_inquiry(l, csio->data_ptr, csio->dxfer_len, &csio->resid);
		}
		break;
	case MODE_SENSE_6: {
		if (give_raw(l, 2, csio))
			break;
		uint8_t page[16] = {15, 0, 0, 0, 0x0a, 0x0a, 0, l.ctrl_byte3};
		uint32_t n = csio->dxfer_len < 12 ? csio->dxfer_len : 12;
		copy_out(page, csio->data_ptr, n);
		csio->resid = csio->dxfer_len - n;
		break;
	}
	default:
		ccb->ccb_h.status = CAM_SCSI_STATUS_ERROR;
		csio->scsi_status = SCSI_STATUS_CHECK_COND;
		set_sense(csio, SSD_KEY_ILLEGAL_REQUEST);
		return;
	}
	ccb->ccb_h.status = CAM_REQ_CMP;
}

inline void path_info(sim_state *s, union ccb *ccb)
{
	struct ccb_pathinq *cpi = &ccb->cpi;
	cpi->version_num = 1;
	cpi->hba_inquiry = s->hba_inquiry;
	cpi->hba_misc = s->hba_misc;
	cpi->max_target = s->max_target;
	cpi->max_lun = s->max_lun;
	cpi->initiator_id = s->initiator_id;
	cpi->base_transfer_speed = s->base_speed;
	strlcpy(cpi->sim_vid, "Kestova", SIM_IDLEN);
	strlcpy(cpi->hba_vid, "softsim", HBA_IDLEN);
	strlcpy(cpi->dev_name, s->sim->sim_name, DEV_IDLEN);
	cpi->unit_number = s->sim->unit_number;
	cpi->bus_id = s->sim->bus_id;
	ccb->ccb_h.status = CAM_REQ_CMP;
}

inline void action(struct cam_sim *sim, union ccb *ccb)
{
	auto *s = (sim_state *)cam_sim_softc(sim);
	switch (ccb->ccb_h.func_code) {
	case XPT_SCSI_CMD:
		if (s->freeze_in_action > 0) {
			s->freeze_in_action--;
			xpt_freeze_simq(sim, 1);
			// The transport marked this CCB for requeueing.
			ccb->ccb_h.status |= CAM_RELEASE_SIMQ;
			xpt_done(ccb);
			return;
		}
		ccb->ccb_h.status |= CAM_SIM_QUEUED;
		if (s->hold && s->nheld < MAX_HELD) {
			s->held[s->nheld++] = ccb;
			return;
		}
		run_scsi(s, ccb);
		xpt_done(ccb);
		return;
	case XPT_PATH_INFO:
		path_info(s, ccb);
		break;
	case XPT_RESET_BUS:
		s->resets++;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case XPT_GET_TRANSFER:
		if (ccb->cts.flags & CCB_TRANS_USER_SETTINGS) {
			uint32_t f = ccb->cts.flags;
			ccb->cts.valid = s->user.valid;
			ccb->cts.sync_period = s->user.sync_period;
			ccb->cts.sync_offset = s->user.sync_offset;
			ccb->cts.bus_width = s->user.bus_width;
			ccb->cts.flags = (s->user.flags & ~0x3u) | (f & 0x3u);
		} else {
			ccb->cts.valid = s->current.valid;
			ccb->cts.sync_period = s->current.sync_period;
			ccb->cts.sync_offset = s->current.sync_offset;
			ccb->cts.bus_width = s->current.bus_width;
			ccb->cts.flags = (s->current.flags & ~0x3u) | CCB_TRANS_CURRENT_SETTINGS;
		}
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case XPT_SET_TRANSFER:
		s->current.valid |= ccb->cts.valid;
		s->current.sync_period = ccb->cts.sync_period;
		s->current.sync_offset = ccb->cts.sync_offset;
		s->current.bus_width = ccb->cts.bus_width;
		s->current.flags = ccb->cts.flags;
		ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case XPT_GEOMETRY:
		cam_calc_geometry(&ccb->ccg, 1);
		break;
	case XPT_ABORT_CCB:
		ccb->ccb_h.status = CAM_UA_ABORT;
		break;
	default:
		ccb->ccb_h.status = CAM_REQ_INVALID;
		break;
	}
	xpt_done(ccb);
}

inline void poll(struct cam_sim *sim)
{
	auto *s = (sim_state *)cam_sim_softc(sim);
	s->polls++;
}

// Answers one held command and completes it.
inline void give_one(sim_state *s, int i)
{
	union ccb *ccb = s->held[i];
	s->held[i] = s->held[--s->nheld];
	run_scsi(s, ccb);
	xpt_done(ccb);
}

// Answers and completes the held commands, oldest first.
inline int give_held(sim_state *s)
{
	int n = s->nheld;
	for (int i = 0; i < n; i++) {
		run_scsi(s, s->held[i]);
		xpt_done(s->held[i]);
	}
	s->nheld = 0;
	return n;
}

inline lun_script disk(const char *vendor, const char *product, const char *serial,
		       uint8_t version = 3, uint8_t flags7 = 0x02)
{
	lun_script l = {};
	l.present = true;
	l.type = 0;
	l.version = version;
	l.flags7 = flags7;
	l.addl_len = 31;
	strlcpy(l.vendor, vendor, sizeof(l.vendor));
	strlcpy(l.product, product, sizeof(l.product));
	strlcpy(l.revision, "1.0", sizeof(l.revision));
	strlcpy(l.serial, serial, sizeof(l.serial));
	return l;
}

// The SIM's queue pair and record; the state stays the caller's.
inline struct cam_sim *make_sim(sim_state *s, const char *name, int unit, int openings = 8,
				int tagged = 32)
{
	struct cam_devq *devq = cam_simq_alloc(openings);
	if (devq == nullptr)
		return nullptr;
	s->sim = cam_sim_alloc(action, poll, name, s, (uint32_t)unit, 1, tagged, devq);
	if (s->sim == nullptr)
		cam_simq_free(devq);
	return s->sim;
}

// A memory disk of `blocks` blocks of `bs` bytes over the caller's buffer.
inline lun_script memdisk(const char *vendor, const char *product, uint8_t *media,
			  uint64_t media_len, uint64_t blocks, uint32_t bs = 512)
{
	lun_script l = disk(vendor, product, "");
	l.media = media;
	l.media_len = media_len;
	l.blocks = blocks;
	l.block_size = bs;
	return l;
}

inline int count_log(const sim_state *s, uint8_t opcode, int evpd = -1)
{
	int n = 0;
	for (int i = 0; i < s->nlog; i++)
		if (s->log[i].opcode == opcode && (evpd < 0 || s->log[i].evpd == evpd))
			n++;
	return n;
}

} // namespace softsim
