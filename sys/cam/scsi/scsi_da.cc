// The SCSI direct-access disk driver "da": reads the capacity of each
// direct-access lun, offers it as a GEOM disk, turns bios into READ/WRITE
// commands of the smallest CDB that fits, recovers through the common CAM
// recovery, sends periodic ordered tags, flushes the cache at close and
// shutdown, writes dumps by polling, and checks the routing engine's boot
// list when a disk attaches.

#include "cam/scsi/scsi_da.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/re_info.h"
#include "sys/callout.h"
#include "sys/devicestat.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
// Used for bios; probes, cache flushes and dumps pass their own retry counts.
int da_retry_count = 4;
// In seconds, while CCB timeouts are in milliseconds: 60 gives 60000 for a bio, 30000 for a dump
// write, and a 15-second period for dasendorderedtag.
int da_default_timeout = 60;
// Holds a unit from daregister until daoninvalidate. dashutdown and dasendorderedtag walk it, so a
// unit must leave it before dacleanup frees the softc.
struct da_softc_list softc_list;
}
TUNABLE_INT("kern.cam.da.retry_count", &da_retry_count);
TUNABLE_INT("kern.cam.da.default_timeout", &da_default_timeout);

SYSCTL_DECL(_kern_cam);
SYSCTL_NODE(_kern_cam, OID_AUTO, da, CTLFLAG_RD, nullptr, "CAM Direct Access Disk driver");
SYSCTL_INT(_kern_cam_da, OID_AUTO, retry_count, CTLFLAG_RW, &da_retry_count, 0,
	   "Normal I/O retry count");
SYSCTL_INT(_kern_cam_da, OID_AUTO, default_timeout, CTLFLAG_RW, &da_default_timeout, 0,
	   "Normal I/O timeout (in seconds)");

#define DA_RW 0x1
#define DA_FIXED SIP_MEDIA_FIXED
#define DA_REM SIP_MEDIA_REMOVABLE

// cam_quirkmatch returns the first row that fits and daregister takes the quirks of that row
// alone. A disk with two quirks therefore needs both bits in one row, and a narrow pattern must
// stand before a wider one with other bits.
extern "C" const struct da_quirk_row da_quirk_table[DA_QUIRK_ROWS] = {
    {{0, DA_REM, "FUJITSU", "M2513A", "*"}, DA_Q_NO_SYNC_CACHE},
    {{7, DA_REM, "FUJITSU", "M2513A", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "FUJITSU", "M2954*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "MICROP", "2217*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "MICROP", "2112*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "NEC", "D3847*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "QUANTUM", "MAVERICK 540S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "QUANTUM", "LPS525S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "QUANTUM", "LPS540S", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "QUANTUM", "VIKING 4*", "*"}, DA_Q_NO_6_BYTE},
    {{0, DA_FIXED, "QUANTUM", "VIKING 2*", "*"}, DA_Q_NO_6_BYTE},
    {{0, DA_FIXED, "CONNER", "CP3500*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_FIXED, "COMPAQ", "RAID*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "EXATEL", "i-BEAD10*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "Generic*", "USB Flash Disk*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "CREATIVE", "NOMAD_MUVO", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{0, DA_REM, "JUNGSOFT", "NEXDISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "FreeDik*", "Mini Data Drive", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "SigmaTel", "MSCN", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{0, DA_REM, "NEUROS", "dig. audio comp.", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "SEAGRAND", "NP-900*", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{0, DA_REM, "iRiver", "iFP*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "FL", "Nex*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "ACTIONS*", "USB DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "TEAC", "FD-05*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "Kingston", "DataTraveler II+", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "Motorola", "Motorola Phone", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "GENERIC", "USB DISK DEVICE", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "USB2.0*", "(FS) FLASH DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "USB-DISK", "FreeDik-FlashUsb", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "Kingston", "DataTraveler 2.0", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "CREATIVE", "MuVo Slim", "*"}, DA_Q_NO_SYNC_CACHE | DA_Q_NO_PREVENT},
    {{0, DA_REM, "Generic*", "MUSIC DISK", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "SanDisk", "Micro Cruzer", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "TOSHIBA", "TransMemory", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "*", "USB DISK*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "Generic*", "STORAGE DEVICE*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "CAMERA*", "4MP-9J6*", "*"}, DA_Q_NO_SYNC_CACHE},
    {{0, DA_REM, "iriver", "H10*", "*"}, DA_Q_NO_SYNC_CACHE},
};

extern "C" {
struct periph_driver dadriver = {dainit, "da", {}, 0};
}

namespace {

struct callout dasendorderedtag_ch;
// Set after the async callback is in place, so a failed dainit can be tried again while a call
// after a successful one does nothing.
bool da_inited;

struct da_unit *softc_of(struct cam_periph *periph)
{
	return (struct da_unit *)periph->softc;
}

// SCSI sends the high byte first: 00 02 00 00 gives 0x20000, or 131072. The casts keep a first
// byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint64_t be64(const uint8_t *p)
{
	return ((uint64_t)be32(p) << 32) | be32(p + 4);
}

// Registers daasync for the given events with periph as its argument. The request is carried out
// inside xpt_action, which is why the CCB can be on the stack and its status can be returned at
// once. An event mask of 0 takes the registration away, as daoninvalidate does.
uint32_t set_async(uint32_t events, struct cam_periph *periph, struct xpt_path *path)
{
	union ccb csa;
	bzero(&csa, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, path, CAM_PRIORITY_BOOKKEEPING);
	csa.ccb_h.func_code = XPT_SET_ASYNC;
	csa.csa.event_enable = events;
	csa.csa.callback = daasync;
	csa.csa.callback_arg = periph;
	xpt_action(&csa);
	return csa.ccb_h.status;
}

void print_sync_failure(struct cam_periph *periph, union ccb *ccb)
{
	xpt_print_path(periph->path);
	printf("Synchronize cache failed, status == 0x%x, scsi status == 0x%x\n",
	       ccb->ccb_h.status, ccb->csio.scsi_status);
}

// True if the device itself rejected the command. The cache flushes use it to stay silent about a
// disk that does not know SYNCHRONIZE CACHE. The valid bit is tested first because the sense bytes
// mean nothing without it.
bool illegal_request(union ccb *ccb)
{
	return (ccb->ccb_h.status & CAM_AUTOSNS_VALID) &&
	       SSD_KEY(ccb->csio.sense_data.bytes) == SSD_KEY_ILLEGAL_REQUEST;
}

// A polled SYNCHRONIZE CACHE of the whole disk in a CCB on the stack.
void polled_sync(struct cam_periph *periph, uint32_t timeout)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	// DUMP makes dadone leave the CCB alone: it belongs to this stack frame and must not be
	// released or put on a list.
	da_ccb_state(&ccb.ccb_h) = DA_CCB_DUMP;
	scsi_synchronize_cache(&ccb.csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE,
			       timeout);
	// Returns after the command has ended, so the stack CCB outlives it, and no sleep or interrupt
	// is needed at shutdown or in a dump.
	xpt_polled_action(&ccb);
	if ((ccb.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
		if ((ccb.ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
		    ccb.csio.scsi_status == SCSI_STATUS_CHECK_COND) {
			if (!illegal_request(&ccb))
				scsi_sense_print(&ccb.csio);
		} else {
			print_sync_failure(periph, &ccb);
		}
	}
	// A failed command can leave the device queue frozen. Without the release, later commands
	// would not reach the disk.
	if (ccb.ccb_h.status & CAM_DEV_QFRZN)
		cam_release_devq(ccb.ccb_h.path, 0, 0, 0, 0);
}

// Records the size and asks the SIM for a matching geometry. Callers must check the size with
// capacity_usable first, since a nonzero secsize is what opens the unit to I/O in start_normal.
void dasetgeom(struct cam_periph *periph, uint32_t block_len, uint64_t maxsector)
{
	struct da_unit *softc = softc_of(periph);
	struct da_params *dp = &softc->params;
	dp->secsize = block_len;
	// READ CAPACITY gives the address of the last block, not a count: 2097151 means 2097152
	// sectors.
	dp->sectors = maxsector + 1;
	union ccb ccg;
	bzero(&ccg, sizeof(ccg));
	xpt_setup_ccb(&ccg.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	ccg.ccb_h.func_code = XPT_GEOMETRY;
	ccg.ccg.block_size = dp->secsize;
	ccg.ccg.volume_size = dp->sectors;
	ccg.ccg.heads = 0;
	ccg.ccg.secs_per_track = 0;
	ccg.ccg.cylinders = 0;
	xpt_action(&ccg);
	dp->heads = ccg.ccg.heads;
	dp->secs_per_track = ccg.ccg.secs_per_track;
	dp->cylinders = ccg.ccg.cylinders;
}

// A READ CAPACITY answer: the last block and the block length.
void read_capacity_answer(const uint8_t *rcap, bool sixteen, uint64_t *maxsector,
			  uint32_t *block_len)
{
	// The long form has 8 bytes of address and 4 of length, 12 together; the short form has 4 and
	// 4. The caller's buffer must hold that many.
	if (sixteen) {
		*maxsector = be64(rcap);
		*block_len = be32(rcap + 8);
	} else {
		*maxsector = be32(rcap);
		*block_len = be32(rcap + 4);
	}
}

// A size the disk can be used with: GEOM and every layer above divide
// offsets by the sector size and take it for a power of two, and the
// media size (sectors x sector size) must fit a signed 64-bit offset.
bool capacity_usable(uint64_t maxsector, uint32_t block_len)
{
	// A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is
	// 512 and is refused.
	if (block_len == 0 || (block_len & (block_len - 1)) != 0)
		return false;
	// Wraps to 0 when the address is all ones, which the next line refuses.
	uint64_t sectors = maxsector + 1;
	// Dividing the limit instead of multiplying the sizes avoids an overflow. With 512-byte
	// blocks, up to 2^54 - 1 sectors pass.
	return sectors != 0 && sectors <= (uint64_t)INT64_MAX / block_len;
}

// Runs from daregister for a new unit. Nothing is checked unless this_re is set and its da_quirk
// is nonzero. A missing disk is reported, and it attaches all the same.
void boot_list_check(struct cam_periph *periph)
{
	if (this_re == nullptr || this_re->da_quirk == 0)
		return;
	// The model's table has a word for four disks only; later units are
	// not checked.
	if (periph->unit_number >= 4)
		return;
	int code = (int)this_re->ad_boot_unit[periph->unit_number];
	if (vemor_is_in_bootmask(code))
		return;
	// With use_boot_mask set the list is left as it is; otherwise the report is followed by
	// qvt_set_bootdevs(0).
	if (use_boot_mask) {
		printf("da%d: missing in Boot List\n", periph->unit_number);
	} else {
		printf("da%d: missing in Boot List, restoringBoot List to default\n",
		       periph->unit_number);
		qvt_set_bootdevs(0);
	}
}

// Adapter for cam_quirkmatch, which passes untyped pointers and takes a result of 0 for a match.
int quirk_cmp(void *key, void *row)
{
	return scsi_inquiry_match((const uint8_t *)key, &((const struct da_quirk_row *)row)->inq_pat);
}

// Works on a copy, so start_io does not see a raw number from user space. Writing 8 stores 10, and
// writing 100 stores 16.
int dacmdsizesysctl(SYSCTL_HANDLER_ARGS)
{
	int value = *(int *)arg1;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	// A null newptr is a plain read, which must leave the stored value untouched.
	if (error != 0 || req->newptr == nullptr)
		return error;
	*(int *)arg1 = da_normalise_cmd_size(value);
	return 0;
}

// Ends a capacity probe of either width. It holds the reply buffer from start_probe, the CCB, and
// the periph lock taken in daregister. A retry keeps the three of them, the step to PROBE2 keeps
// the lock, and the other paths give them back at the end.
void probe_done(struct cam_periph *periph, union ccb *done_ccb)
{
	struct da_unit *softc = softc_of(periph);
	struct ccb_scsiio *csio = &done_ccb->csio;
	uint8_t *rcap = csio->data_ptr;
	bool sixteen = (da_ccb_state(&done_ccb->ccb_h) & DA_CCB_TYPE_MASK) == DA_CCB_PROBE2;
	char *announce = softc->announce_buf;
	// An empty string means that there is nothing to announce, and then no sysctl task is queued
	// either.
	announce[0] = '\0';
	if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
		uint64_t maxsector;
		uint32_t block_len;
		read_capacity_answer(rcap, sixteen, &maxsector, &block_len);
		// The short command answers 0xffffffff when the last block does not fit in 32 bits. PROBE2
		// makes dastart issue the 16-byte command with a larger buffer of its own, so this one is
		// freed.
		if (!sixteen && maxsector == 0xffffffff) {
			free(rcap, M_TEMP);
			xpt_release_ccb(done_ccb);
			softc->state = DA_STATE_PROBE2;
			xpt_schedule(periph, CAM_PRIORITY_BOOKKEEPING);
			return;
		}
		if (!capacity_usable(maxsector, block_len)) {
			// Every later transfer divides by it: no size at all.
			snprintf(announce, sizeof(softc->announce_buf),
				 "Attempt to query device size failed: block length %u, last block %ju",
				 block_len, (uintmax_t)maxsector);
		} else {
			dasetgeom(periph, block_len, maxsector);
			struct da_params *dp = &softc->params;
			// 2097152 sectors of 512 bytes are 2^30 bytes, and the shift by 20 prints 1024MB.
			// capacity_usable has made sure that the product fits.
			snprintf(announce, sizeof(softc->announce_buf),
				 "%juMB (%ju %u byte sectors: %dH %dS/T %dC)",
				 (uintmax_t)((dp->sectors * dp->secsize) >> 20),
				 (uintmax_t)dp->sectors, dp->secsize, dp->heads, dp->secs_per_track,
				 (int)dp->cylinders);
		}
	} else {
		// A unit attention, usual after power-on or a reset, is retried. SF_NO_PRINT leaves the
		// messages to the code below.
		int error = daerror(done_ccb, CAM_RETRY_SELTO, SF_RETRY_UA | SF_NO_PRINT);
		// The command is on its way again and will come back here, so the CCB and rcap are still
		// in use.
		if (error == -1)
			return;
		if (error != 0) {
			if (done_ccb->ccb_h.status & CAM_DEV_QFRZN)
				cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
			const uint8_t *s = csio->sense_data.bytes;
			bool have_sense = (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID) &&
					  !(done_ccb->ccb_h.flags & CAM_SENSE_PTR);
			// Byte 7 counts the sense bytes after it: length 5 is needed to reach byte 12 and
			// length 6 to reach byte 13. Shorter sense gives 0.
			int asc = s[7] > 4 ? s[12] : 0, ascq = s[7] > 5 ? s[13] : 0;
			if (!have_sense) {
				xpt_print_path(periph->path);
				printf("got CAM status %#x\n", done_ccb->ccb_h.status);
				xpt_print_path(periph->path);
				printf("fatal error, failed to attach to device\n");
				cam_periph_invalidate(periph);
			} else if (asc == 0x25 || SSD_ERRCODE(s) != SSD_CURRENT_ERROR) {
				// ASC 0x25 says that the logical unit is not supported, and sense that is not a
				// current error does not explain this command. In both cases the unit is given up.
				scsi_sense_print(csio);
				xpt_print_path(periph->path);
				printf("fatal error, failed to attach to device\n");
				cam_periph_invalidate(periph);
			} else {
				// The unit stays attached without a size, as for a drive with no medium in it.
				// Bios fail with ENXIO until daopen has read a capacity.
				uint8_t inq[256];
				bcopy(periph->path->device->inq_data, inq, sizeof(inq));
				const char *key_desc, *asc_desc;
				scsi_sense_desc(SSD_KEY(s), asc, ascq, inq, &key_desc, &asc_desc);
				snprintf(announce, sizeof(softc->announce_buf),
					 "Attempt to query device size failed: %s, %s", key_desc,
					 asc_desc);
			}
		}
	}
	free(rcap, M_TEMP);
	if (announce[0] != '\0' && !(periph->flags & CAM_PERIPH_INVALID)) {
		xpt_announce_periph(periph, announce);
		// The task holds the peripheral until the tree is made.
		if (cam_periph_acquire(periph) == CAM_REQ_CMP &&
		    taskqueue_enqueue(taskqueue_thread, &softc->sysctl_task) != 0)
			cam_periph_release(periph);
	}
	// Switches dastart to bios and waiters. This precedes the unlock because an open waiting for
	// the lock goes on to cam_periph_getccb, which needs start_normal to hand it a CCB.
	softc->state = DA_STATE_NORMAL;
	xpt_release_ccb(done_ccb);
	cam_periph_unlock(periph);
}

// Finishes one bio. Except for a retry, the paths meet at the end, where the CCB leaves the
// pending list, the count drops, and the bio and the CCB are given back.
void io_done(struct cam_periph *periph, union ccb *done_ccb)
{
	struct da_unit *softc = softc_of(periph);
	struct ccb_scsiio *csio = &done_ccb->csio;
	struct bio *bp = da_ccb_bio(&done_ccb->ccb_h);
	if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
		uint32_t sf = (da_ccb_state(&done_ccb->ccb_h) & DA_CCB_RETRY_UA) ? SF_RETRY_UA : 0;
		int error = daerror(done_ccb, CAM_RETRY_SELTO, sf);
		// The same CCB goes out again, so it stays on pending_ccbs and in outstanding_cmds, and
		// the bio stays unfinished.
		if (error == -1)
			return;
		if (error != 0) {
			// The device or its medium is gone. The flag makes dastrategy and dadump refuse work
			// until daopen clears it.
			if (error == ENXIO) {
				xpt_print_path(periph->path);
				printf("Invalidating pack\n");
				softc->flags |= DA_FLAG_PACK_INVALID;
			}
			// The failure takes the waiting bios with it: they end with EIO, while this one gets
			// the errno from recovery.
			bioq_flush(&softc->bio_queue, nullptr, EIO);
			bp->bio_error = error;
			bp->bio_resid = bp->bio_bcount;
			bp->bio_flags |= BIO_ERROR;
		} else {
			bp->bio_resid = (int32_t)csio->resid;
			bp->bio_error = 0;
			// Recovery can succeed with data left over. On a 65536-byte bio a resid of 512 means
			// that 65024 bytes moved, and the bio still ends with EIO.
			if (bp->bio_resid != 0) {
				bp->bio_error = EIO;
				bp->bio_flags |= BIO_ERROR;
			}
		}
		if (done_ccb->ccb_h.status & CAM_DEV_QFRZN)
			cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
	} else {
		// A frozen queue belongs to a failure. Success with the freeze bit set breaks a CAM rule,
		// and going on would leave the queue stopped.
		if (done_ccb->ccb_h.status & CAM_DEV_QFRZN)
			panic("REQ_CMP with QFRZN");
		bp->bio_resid = (int32_t)csio->resid;
		if (csio->resid > 0) {
			// A short transfer is an error the caller must see.
			bp->bio_error = EIO;
			bp->bio_flags |= BIO_ERROR;
		}
	}
	// Must precede xpt_release_ccb: the link is inside the CCB, which can be reused as soon as it
	// is released.
	LIST_REMOVE(&done_ccb->ccb_h, periph_links.le);
	// Noted for dasendorderedtag: a queue that has drained holds no old command that newer ones
	// could keep overtaking.
	if (--softc->outstanding_cmds == 0)
		softc->flags |= DA_FLAG_WENT_IDLE;
	biodone(bp);
	xpt_release_ccb(done_ccb);
}

// A SIM or a device that takes no 6-byte READ/WRITE: the command goes
// again as its 10-byte form, and so does every later one.
int cmd6workaround(union ccb *ccb)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	struct da_unit *softc = softc_of(periph);
	// The CDB is rewritten in place, which needs its bytes inside the CCB. Returning 0 leaves the
	// error to the common recovery.
	if (ccb->ccb_h.flags & CAM_CDB_POINTER)
		return 0;
	uint8_t *cdb = ccb->csio.cdb_io.cdb_bytes;
	// A 10-byte command leaves here, so a rewritten one that fails again goes to the common
	// recovery instead of looping.
	if (cdb[0] != READ_6 && cdb[0] != WRITE_6)
		return 0;
	// start_io and dadump read this, so the 6-byte form is not chosen again unless the sysctl
	// lowers the size.
	softc->minimum_cmd_size = 10;
	uint32_t lba = ((uint32_t)(cdb[1] & 0x1f) << 16) | ((uint32_t)cdb[2] << 8) | cdb[3];
	// In the 6-byte form a count of 0 means 256 blocks.
	uint32_t count = cdb[4] == 0 ? 256 : cdb[4];
	uint8_t control = cdb[5];
	uint8_t op = cdb[0] == READ_6 ? READ_10 : WRITE_10;
	// The fields are copied out first because the new CDB overwrites the same bytes. 08 01 23 45
	// 00 00 becomes 28 00 00 01 23 45 00 01 00 00: block 0x12345, count 256.
	bzero(cdb, IOCDBLEN);
	cdb[0] = op;
	cdb[2] = (uint8_t)(lba >> 24);
	cdb[3] = (uint8_t)(lba >> 16);
	cdb[4] = (uint8_t)(lba >> 8);
	cdb[5] = (uint8_t)lba;
	cdb[7] = (uint8_t)(count >> 8);
	cdb[8] = (uint8_t)count;
	cdb[9] = control;
	ccb->csio.cdb_len = 10;
	// Saved because the next line overwrites the status together with its freeze bit. The queue is
	// released after the CCB is back in it, so that the command can start.
	bool frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
	ccb->ccb_h.status = CAM_REQUEUE_REQ;
	xpt_action(ccb);
	if (frozen)
		cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
	// Tells the callers that the CCB is in flight again and must not be touched.
	return -1;
}

void start_io(struct cam_periph *periph, union ccb *start_ccb, struct bio *bp)
{
	struct da_unit *softc = softc_of(periph);
	uint8_t tag_code = MSG_SIMPLE_Q_TAG;
	// One request from dasendorderedtag yields one ordered tag. The device must finish the earlier
	// commands before it, which keeps an old one from being passed over until it times out.
	if (softc->flags & DA_FLAG_NEED_OTAG) {
		softc->flags &= ~DA_FLAG_NEED_OTAG;
		softc->ordered_tag_count++;
		tag_code = MSG_ORDERED_Q_TAG;
	}
	// start_normal refuses bios while secsize is 0, so the divisor is valid. 65536 bytes at 512
	// give 128 blocks.
	uint32_t secsize = softc->params.secsize;
	scsi_read_write(&start_ccb->csio, (uint32_t)da_retry_count, dadone, tag_code,
			bp->bio_cmd == BIO_READ, 0, softc->minimum_cmd_size, (uint64_t)bp->bio_block,
			(uint32_t)bp->bio_bcount / secsize, (uint8_t *)bp->bio_data,
			(uint32_t)bp->bio_bcount, SSD_FULL_SIZE,
			(uint32_t)da_default_timeout * 1000);
	da_ccb_state(&start_ccb->ccb_h) = DA_CCB_BUFFER_IO;
	// Set by a bus or device reset and used up by the first bio sent after it; daasync marks the
	// commands already pending.
	if (softc->flags & DA_FLAG_RETRY_UA) {
		softc->flags &= ~DA_FLAG_RETRY_UA;
		da_ccb_state(&start_ccb->ccb_h) |= DA_CCB_RETRY_UA;
	}
	// The bookkeeping comes before xpt_action because the command can complete, and io_done can
	// run, before that call returns.
	LIST_INSERT_HEAD(&softc->pending_ccbs, &start_ccb->ccb_h, periph_links.le);
	softc->outstanding_cmds++;
	da_ccb_bio(&start_ccb->ccb_h) = bp;
	xpt_action(start_ccb);
}

// Gives a fresh CCB either to a thread waiting in cam_periph_getccb or to the first queued bio,
// and releases it if neither is there.
void start_normal(struct cam_periph *periph, union ccb *start_ccb)
{
	struct da_unit *softc = softc_of(periph);
	// Lower numbers are more urgent. The waiter gets its CCB in WAITING state, so that dadone
	// wakes the thread instead of looking for a bio.
	if (periph->immediate_priority <= start_ccb->ccb_h.pinfo.priority) {
		da_ccb_state(&start_ccb->ccb_h) = DA_CCB_WAITING;
		SLIST_INSERT_HEAD(&periph->ccb_list, &start_ccb->ccb_h, periph_links.sle);
		// The waiter is served. Without this reset the following CCBs would also go to ccb_list,
		// and bios would starve.
		periph->immediate_priority = CAM_PRIORITY_NONE;
		wakeup(&periph->ccb_list);
	} else {
		struct bio *bp = bioq_first(&softc->bio_queue);
		// A disk whose size is unknown takes no I/O.
		while (bp != nullptr && softc->params.secsize == 0) {
			bioq_remove(&softc->bio_queue, bp);
			biofinish(bp, nullptr, ENXIO);
			bp = bioq_first(&softc->bio_queue);
		}
		if (bp == nullptr) {
			xpt_release_ccb(start_ccb);
		} else {
			bioq_remove(&softc->bio_queue, bp);
			start_io(periph, start_ccb, bp);
		}
	}
	// A CCB carries one bio, so another is asked for while bios remain.
	if (bioq_first(&softc->bio_queue) != nullptr)
		xpt_schedule(periph, CAM_PRIORITY_NORMAL);
}

void start_probe(union ccb *start_ccb, bool sixteen)
{
	// The start routine must not sleep, hence M_NOWAIT. The buffer passes to probe_done, which
	// frees it.
	auto *rcap = (uint8_t *)malloc(sixteen ? 12 : 8, M_TEMP, M_NOWAIT | M_ZERO);
	if (rcap == nullptr) {
		printf("dastart: Couldn't malloc read_capacity data\n");
		// The unit stays unprobed; the CCB goes back.
		xpt_release_ccb(start_ccb);
		return;
	}
	if (sixteen) {
		// Address 0 with reladr and pmi 0 asks for the capacity of the whole unit.
		scsi_read_capacity_16(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, 0, 0, rcap,
				      SSD_FULL_SIZE, 60000);
		da_ccb_state(&start_ccb->ccb_h) = DA_CCB_PROBE2;
	} else {
		scsi_read_capacity(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap,
				   SSD_FULL_SIZE, 5000);
		da_ccb_state(&start_ccb->ccb_h) = DA_CCB_PROBE;
	}
	xpt_action(start_ccb);
}

// Rounds up to a CDB length that READ and WRITE have: 0 gives 6, 7 gives 10, 11 gives 12, and 13
// or 99 gives 16.
int normalise(int v)
{
	if (v <= 6)
		return 6;
	if (v <= 10)
		return 10;
	if (v <= 12)
		return 12;
	return 16;
}

} // namespace

extern "C" int da_normalise_cmd_size(int value)
{
	return normalise(value);
}

extern "C" void dainit(void)
{
	if (da_inited)
		return;
	SLIST_INIT(&softc_list);
	struct xpt_path *path;
	// The wildcards make the registration cover devices on whatever bus they appear. The null
	// periph passed below marks it as the driver's own and not that of a unit.
	uint32_t status = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD);
	if (status == CAM_REQ_CMP) {
		status = set_async(ev_found_device, nullptr, path);
		xpt_free_path(path);
	}
	if (status != CAM_REQ_CMP) {
		printf("da: Failed to attach master async callback due to status 0x%x!\n", status);
		return;
	}
	da_inited = true;
	callout_init(&dasendorderedtag_ch, 0);
	// The first tick comes after a fixed 15 seconds; from then on dasendorderedtag rearms itself
	// from da_default_timeout.
	callout_reset(&dasendorderedtag_ch, 15 * hz, dasendorderedtag, nullptr);
	// First at shutdown_final: the caches are flushed before any other
	// final handler (power-off, reset, LEDs) may cut the disks off.
	if (EVENTHANDLER_REGISTER(shutdown_final, dashutdown, nullptr, EVENTHANDLER_PRI_FIRST) ==
	    nullptr)
		printf("dainit: shutdown event registration failed!\n");
}

extern "C" int da_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		periphdriver_register(&dadriver);
		return 0;
	// The async callback, the callout and the shutdown handler from dainit stay registered and
	// point into this code, so it has to remain loaded.
	case MOD_UNLOAD:
		printf("da module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t da_mod = {"da", da_modevent, nullptr};
DECLARE_MODULE(da, da_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);

// Serves two registrations: the driver's, with a null periph, for new devices, and that of a unit
// for resets and loss. Apart from the early returns, an event for a unit also goes on to
// cam_periph_async.
extern "C" void daasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg)
{
	auto *periph = (struct cam_periph *)callback_arg;
	switch (code) {
	case ev_found_device: {
		auto *cgd = (union ccb *)arg;
		if (cgd == nullptr)
			break;
		uint8_t type = SID_TYPE(cgd->cgd.inq_data);
		// Direct access, optical memory and simplified direct access; devices of other types are
		// left to other drivers.
		if (type != 0 && type != 7 && type != 14)
			break;
		uint32_t status = cam_periph_alloc(daregister, daoninvalidate, dacleanup, dastart,
						   "da", CAM_PERIPH_BIO, cgd->ccb_h.path, daasync,
						   ev_found_device, cgd);
		// CAM_REQ_INPROG means that an earlier periph on this path is still going away and the new
		// one follows later, so it is not reported.
		if (status != CAM_REQ_CMP && status != CAM_REQ_INPROG)
			printf("daasync: Unable to attach to new device due to status 0x%x\n",
			       status);
		return;
	}
	case ev_bus_reset:
	case ev_device_reset: {
		if (periph == nullptr)
			return;
		struct da_unit *softc = softc_of(periph);
		// After a reset the disk answers with a unit attention. The flag covers the next bio sent,
		// and the loop covers those already in flight.
		softc->flags |= DA_FLAG_RETRY_UA;
		struct ccb_hdr *h;
		LIST_FOREACH(h, &softc->pending_ccbs, periph_links.le)
			da_ccb_state(h) |= DA_CCB_RETRY_UA;
		break;
	}
	default:
		break;
	}
	// The common handling, which invalidates the periph when its device is lost.
	if (periph != nullptr)
		cam_periph_async(periph, code, path, arg);
}

// Sets up a periph fresh from cam_periph_alloc and returns with the capacity probe still under
// way. The error returns come before the softc is linked to anything, so they have nothing to
// undo.
extern "C" uint32_t daregister(struct cam_periph *periph, void *arg)
{
	TUNABLE_INT_FETCH("kern.use_boot_mask", &use_boot_mask);
	if (periph == nullptr) {
		printf("daregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	auto *cgd = (union ccb *)arg;
	if (cgd == nullptr) {
		printf("daregister: no getdev CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	boot_list_check(periph);
	auto *softc = (struct da_unit *)malloc(sizeof(struct da_unit), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("daregister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	const uint8_t *inq = cgd->cgd.inq_data;
	LIST_INIT(&softc->pending_ccbs);
	bioq_init(&softc->bio_queue);
	softc->state = DA_STATE_PROBE;
	softc->periph = periph;
	if (SID_IS_REMOVABLE(inq))
		softc->flags |= DA_FLAG_PACK_REMOVABLE;
	if (inq[7] & SID_CmdQue_BYTE7)
		softc->flags |= DA_FLAG_TAGGED_QUEUING;
	periph->softc = softc;
	auto *row = (const struct da_quirk_row *)cam_quirkmatch(
	    (void *)inq, (void *)da_quirk_table, DA_QUIRK_ROWS, sizeof(*da_quirk_table), quirk_cmp);
	softc->quirks = row != nullptr ? row->quirks : 0;
	union ccb cpi;
	bzero(&cpi, sizeof(cpi));
	xpt_setup_ccb(&cpi.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	cpi.ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(&cpi);
	// The controller can rule out 6-byte commands even for a disk that would take them.
	if (cpi.ccb_h.status == CAM_REQ_CMP && (cpi.cpi.hba_misc & PIM_NO_6_BYTE))
		softc->quirks |= DA_Q_NO_6_BYTE;
	TASK_INIT(&softc->sysctl_task, 0, dasysctlinit, periph);
	// Type 14 starts at 10 as well, since the simplified command set has no 6-byte READ or WRITE.
	softc->minimum_cmd_size =
	    ((softc->quirks & DA_Q_NO_6_BYTE) || SID_TYPE(inq) == 14) ? 10 : 6;
	char name[48];
	snprintf(name, sizeof(name), "kern.cam.da.%d.minimum_cmd_size", periph->unit_number);
	// A loader tunable for the unit overrides the value from the quirks; normalise then turns a
	// setting such as 8 into a real CDB length.
	TUNABLE_INT_FETCH(name, &softc->minimum_cmd_size);
	softc->minimum_cmd_size = normalise(softc->minimum_cmd_size);
	SLIST_INSERT_HEAD(&softc_list, softc, links);
	struct disk *dp = disk_alloc();
	softc->disk = dp;
	dp->d_open = daopen;
	dp->d_close = daclose;
	dp->d_strategy = dastrategy;
	dp->d_dump = dadump;
	dp->d_name = "da";
	dp->d_drv1 = periph;
	dp->d_maxsize = DFLTPHYS;
	dp->d_unit = periph->unit_number;
	dp->d_flags = DISK_GIANT;
	disk_create(dp, DISK_VERSION);
	set_async(ev_bus_reset | ev_device_reset | ev_lost_device, periph, periph->path);
	// Held until the capacity is known: opens wait for it.
	cam_periph_lock(periph, PRIBIO);
	// Asks for the CCB that starts the probe: dastart will find DA_STATE_PROBE.
	xpt_schedule(periph, CAM_PRIORITY_BOOKKEEPING);
	return CAM_REQ_CMP;
}

// Runs when the device is lost, while opens may still hold the periph. It stops new work, and
// dacleanup frees the memory after the last reference is gone.
extern "C" void daoninvalidate(struct cam_periph *periph)
{
	struct da_unit *softc = softc_of(periph);
	set_async(0, periph, periph->path);
	// Set before the flush, so that dastrategy queues nothing new behind it.
	softc->flags |= DA_FLAG_PACK_INVALID;
	bioq_flush(&softc->bio_queue, nullptr, ENXIO);
	SLIST_REMOVE(&softc_list, softc, da_unit, links);
	disk_gone(softc->disk);
	xpt_print_path(periph->path);
	printf("lost device\n");
}

extern "C" void dacleanup(struct cam_periph *periph)
{
	struct da_unit *softc = softc_of(periph);
	xpt_print_path(periph->path);
	printf("removing device entry\n");
	// The context exists only if dasysctlinit got that far. It goes before the softc because the
	// argument of its handler points into the softc.
	if ((softc->flags & DA_FLAG_SCTX_INIT) && sysctl_ctx_free(&softc->sysctl_ctx) != 0) {
		xpt_print_path(periph->path);
		printf("can't remove sysctl context\n");
	}
	disk_destroy(softc->disk);
	free(softc, M_DEVBUF);
	periph->softc = nullptr;
}

// CAM calls this with a CCB that now belongs to the driver. Each branch must send it, hand it to a
// waiter or release it, or the CCB would be lost to the device.
extern "C" void dastart(struct cam_periph *periph, union ccb *start_ccb)
{
	struct da_unit *softc = softc_of(periph);
	switch (softc->state) {
	case DA_STATE_NORMAL:
		start_normal(periph, start_ccb);
		break;
	case DA_STATE_PROBE:
		start_probe(start_ccb, false);
		break;
	case DA_STATE_PROBE2:
		start_probe(start_ccb, true);
		break;
	default:
		xpt_release_ccb(start_ccb);
		break;
	}
}

extern "C" void dadone(struct cam_periph *periph, union ccb *done_ccb)
{
	// The state was chosen when the command was built. It is masked because DA_CCB_RETRY_UA shares
	// the field.
	switch (da_ccb_state(&done_ccb->ccb_h) & DA_CCB_TYPE_MASK) {
	case DA_CCB_PROBE:
	case DA_CCB_PROBE2:
		probe_done(periph, done_ccb);
		break;
	case DA_CCB_BUFFER_IO:
		io_done(periph, done_ccb);
		break;
	case DA_CCB_WAITING:
		// cam_periph_runccb sleeps on this address. The woken thread still owns the CCB and
		// releases it.
		wakeup(&done_ccb->ccb_h.cbfcnp);
		break;
	case DA_CCB_DUMP:
	default:
		break;
	}
}

// Tries the 6-byte workaround first and then the common CAM recovery. The result is -1 if the
// command is in flight again, 0 if it needs no more work, and otherwise an errno.
extern "C" int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	struct da_unit *softc = softc_of(periph);
	uint32_t code = ccb->ccb_h.status & CAM_STATUS_MASK;
	int error = 0;
	// Here the SIM refused the CDB. The next case is a refusal by the device, read from sense
	// bytes that must be inside the CCB and not behind a pointer.
	if (code == CAM_REQ_INVALID) {
		error = cmd6workaround(ccb);
	} else if (code == CAM_SCSI_STATUS_ERROR && (ccb->ccb_h.status & CAM_AUTOSNS_VALID) &&
		   ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
		   !(ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS)) &&
		   SSD_KEY(ccb->csio.sense_data.bytes) == SSD_KEY_ILLEGAL_REQUEST) {
		error = cmd6workaround(ccb);
	}
	if (error == -1)
		return -1;
	// saved_ccb gives the recovery a place to keep the original command while the CCB carries a
	// recovery command.
	return cam_periph_error(ccb, cam_flags, sense_flags | SF_RETRY_UA, &softc->saved_ccb);
}

// Sorts the bio into the queue and returns; start_normal builds the command when a CCB is free.
// There is no return value, so a refusal has to finish the bio with ENXIO.
extern "C" void dastrategy(struct bio *bp)
{
	auto *periph = (struct cam_periph *)bp->bio_disk->d_drv1;
	if (periph == nullptr || periph->softc == nullptr) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	struct da_unit *softc = softc_of(periph);
	if (softc->flags & DA_FLAG_PACK_INVALID) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	bioq_disksort(&softc->bio_queue, bp);
	xpt_schedule(periph, CAM_PRIORITY_NORMAL);
}

// Reads the size again at open, where the thread may sleep. The caller holds the periph lock. On
// failure the earlier params stay as they were.
extern "C" int dagetcapacity(struct cam_periph *periph)
{
	struct da_unit *softc = softc_of(periph);
	// Sized for the long reply, so that one buffer serves both commands.
	auto *rcap = (uint8_t *)malloc(12, M_TEMP, M_WAITOK | M_ZERO);
	union ccb *ccb = cam_periph_getccb(periph, CAM_PRIORITY_NORMAL);
	scsi_read_capacity(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap, SSD_FULL_SIZE, 60000);
	da_ccb_bio(&ccb->ccb_h) = nullptr;
	int error = cam_periph_runccb(ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA,
				      softc->disk->d_devstat);
	uint64_t maxsector = 0;
	uint32_t block_len = 0;
	if (error == 0) {
		read_capacity_answer(rcap, false, &maxsector, &block_len);
		// Same overflow mark as in probe_done. The CCB is reused here, since this thread keeps it
		// until the release below.
		if (maxsector == 0xffffffff) {
			bzero(rcap, 12);
			scsi_read_capacity_16(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, 0, 0, rcap,
					      SSD_FULL_SIZE, 60000);
			error = cam_periph_runccb(ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA,
						  softc->disk->d_devstat);
			if (error == 0)
				read_capacity_answer(rcap, true, &maxsector, &block_len);
		}
	}
	if (error == 0 && !capacity_usable(maxsector, block_len))
		error = ENXIO;
	if (error == 0)
		dasetgeom(periph, block_len, maxsector);
	xpt_release_ccb(ccb);
	free(rcap, M_TEMP);
	return error;
}

// Allows or prevents removal of the medium. Nothing is sent if DA_FLAG_PACK_LOCKED already agrees
// with the request.
extern "C" void daprevent(struct cam_periph *periph, int action)
{
	struct da_unit *softc = softc_of(periph);
	bool locked = (softc->flags & DA_FLAG_PACK_LOCKED) != 0;
	if ((action == PR_ALLOW && !locked) || (action == PR_PREVENT && locked))
		return;
	union ccb *ccb = cam_periph_getccb(periph, CAM_PRIORITY_NORMAL);
	scsi_prevent(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, (uint8_t)action, SSD_FULL_SIZE,
		     5000);
	int error = cam_periph_runccb(ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA, nullptr);
	// The flag follows the drive: after a failed command it keeps its old value, so the next call
	// tries again.
	if (error == 0) {
		if (action == PR_ALLOW)
			softc->flags &= ~DA_FLAG_PACK_LOCKED;
		else
			softc->flags |= DA_FLAG_PACK_LOCKED;
	}
	xpt_release_ccb(ccb);
}

extern "C" int daopen(struct disk *dp)
{
	auto *periph = (struct cam_periph *)dp->d_drv1;
	if (periph == nullptr)
		return ENXIO;
	// Waits for a probe that still holds the lock; PCATCH lets a signal end the wait.
	int error = cam_periph_lock(periph, PRIBIO | PCATCH);
	if (error != 0)
		return error;
	// This reference keeps the periph in place while the disk is open; daclose drops it.
	if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
		cam_periph_unlock(periph);
		return ENXIO;
	}
	struct da_unit *softc = softc_of(periph);
	softc->flags |= DA_FLAG_OPEN;
	// An open starts afresh after an earlier ENXIO, for example with another medium in the drive.
	softc->flags &= ~DA_FLAG_PACK_INVALID;
	error = dagetcapacity(periph);
	if (error == 0) {
		struct da_params *p = &softc->params;
		dp->d_sectorsize = p->secsize;
		// The product fits off_t because capacity_usable has checked it.
		dp->d_mediasize = (off_t)(p->secsize * p->sectors);
		dp->d_fwsectors = p->secs_per_track;
		dp->d_fwheads = p->heads;
		if (dp->d_devstat != nullptr) {
			dp->d_devstat->block_size = p->secsize;
			dp->d_devstat->flags &= ~0x4u;
		}
		if ((softc->flags & DA_FLAG_PACK_REMOVABLE) && !(softc->quirks & DA_Q_NO_PREVENT))
			daprevent(periph, PR_PREVENT);
	} else {
		// A failed open is not followed by a close, so the flag and the reference are undone here.
		softc->flags &= ~DA_FLAG_OPEN;
		cam_periph_release(periph);
	}
	cam_periph_unlock(periph);
	return error;
}

extern "C" int daclose(struct disk *dp)
{
	auto *periph = (struct cam_periph *)dp->d_drv1;
	if (periph == nullptr)
		return ENXIO;
	if (cam_periph_lock(periph, PRIBIO) != 0)
		return ENXIO;
	struct da_unit *softc = softc_of(periph);
	if (!(softc->quirks & DA_Q_NO_SYNC_CACHE)) {
		union ccb *ccb = cam_periph_getccb(periph, CAM_PRIORITY_NORMAL);
		scsi_synchronize_cache(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE,
				       300000);
		// Without an error function the outcome is read from the status below. A failed flush is
		// reported, and the close goes on.
		cam_periph_runccb(ccb, nullptr, 0, SF_RETRY_UA, dp->d_devstat);
		uint32_t code = ccb->ccb_h.status & CAM_STATUS_MASK;
		if (code != CAM_REQ_CMP) {
			if (code == CAM_SCSI_STATUS_ERROR) {
				if (!illegal_request(ccb))
					scsi_sense_print(&ccb->csio);
			} else {
				print_sync_failure(periph, ccb);
			}
		}
		if (ccb->ccb_h.status & CAM_DEV_QFRZN)
			cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
		xpt_release_ccb(ccb);
	}
	// Comes after the flush, so that the medium cannot be taken out while data is still in the
	// cache.
	if (softc->flags & DA_FLAG_PACK_REMOVABLE) {
		if (!(softc->quirks & DA_Q_NO_PREVENT))
			daprevent(periph, PR_ALLOW);
		if (dp->d_devstat != nullptr)
			dp->d_devstat->flags |= 0x4u;
	}
	softc->flags &= ~DA_FLAG_OPEN;
	cam_periph_unlock(periph);
	// Comes last, because it may drop the final reference and so free the periph and the softc.
	cam_periph_release(periph);
	return 0;
}

// Covers the disks that are still open, since daclose has flushed the closed ones. Each flush may
// take 60 * 60 * 1000 ms, one hour.
extern "C" void dashutdown(void *, int)
{
	struct da_unit *softc;
	SLIST_FOREACH(softc, &softc_list, links) {
		if (!(softc->flags & DA_FLAG_OPEN) || (softc->quirks & DA_Q_NO_SYNC_CACHE))
			continue;
		polled_sync(softc->periph, 60 * 60 * 1000);
	}
}

// Writes one piece of a kernel dump, or flushes the cache when length is 0, which ends the dump.
// It polls because the system can no longer schedule threads or rely on interrupts.
extern "C" int dadump(void *arg, void *virtual_, vm_offset_t, off_t offset, size_t length)
{
	auto *dp = (struct disk *)arg;
	auto *periph = (struct cam_periph *)dp->d_drv1;
	if (periph == nullptr || periph->softc == nullptr)
		return ENXIO;
	struct da_unit *softc = softc_of(periph);
	uint32_t secsize = softc->params.secsize;
	if ((softc->flags & DA_FLAG_PACK_INVALID) || secsize == 0)
		return ENXIO;
	if (length > 0) {
		union ccb ccb;
		bzero(&ccb, sizeof(ccb));
		xpt_setup_ccb(&ccb.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
		da_ccb_state(&ccb.ccb_h) = DA_CCB_DUMP;
		// offset and length are in bytes: 1048576 and 65536 at 512 become block 2048 and 128
		// blocks. The ordered tag keeps the pieces in sequence.
		scsi_read_write(&ccb.csio, 1, dadone, MSG_ORDERED_Q_TAG, 0, 0,
				softc->minimum_cmd_size, (uint64_t)offset / secsize,
				(uint32_t)(length / secsize), (uint8_t *)virtual_, (uint32_t)length,
				SSD_FULL_SIZE, (uint32_t)da_default_timeout * 500);
		xpt_polled_action(&ccb);
		if ((ccb.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
			printf("Aborting dump due to I/O error.\n");
			if ((ccb.ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR)
				scsi_sense_print(&ccb.csio);
			else
				printf("status == 0x%x, scsi status == 0x%x\n", ccb.ccb_h.status,
				       ccb.csio.scsi_status);
			if (ccb.ccb_h.status & CAM_DEV_QFRZN)
				cam_release_devq(ccb.ccb_h.path, 0, 0, 0, 0);
			return EIO;
		}
		return 0;
	}
	if (!(softc->quirks & DA_Q_NO_SYNC_CACHE))
		polled_sync(periph, 300000);
	return 0;
}

// Asks for an ordered tag on a unit that sent none in the last period and did not drain. Under
// steady load one tick sets the flag and start_io counts the tag; the next tick sees 1 and resets
// it, and the one after sees 0 and asks again.
extern "C" void dasendorderedtag(void *)
{
	struct da_unit *softc;
	SLIST_FOREACH(softc, &softc_list, links) {
		if (softc->ordered_tag_count == 0 && !(softc->flags & DA_FLAG_WENT_IDLE))
			softc->flags |= DA_FLAG_NEED_OTAG;
		// Cleared while commands are running, so that the next period has to show an idle moment
		// of its own. With nothing outstanding the unit still counts as idle.
		if (softc->outstanding_cmds > 0)
			softc->flags &= ~DA_FLAG_WENT_IDLE;
		softc->ordered_tag_count = 0;
	}
	// A quarter of the I/O timeout, so that an ordered tag goes out well before a passed-over
	// command would expire.
	callout_reset(&dasendorderedtag_ch, da_default_timeout * hz / 4, dasendorderedtag,
		      nullptr);
}

extern "C" void dasysctlinit(void *context, int)
{
	auto *periph = (struct cam_periph *)context;
	struct da_unit *softc = softc_of(periph);
	mtx_lock(&Giant);
	// The unit can be lost between the enqueue in probe_done and this run. DA_FLAG_SCTX_INIT keeps
	// the tree from being built twice and tells dacleanup to free it.
	if (softc != nullptr && !(periph->flags & CAM_PERIPH_INVALID) &&
	    !(softc->flags & DA_FLAG_SCTX_INIT)) {
		char unit[16], descr[32];
		snprintf(unit, sizeof(unit), "%d", periph->unit_number);
		snprintf(descr, sizeof(descr), "CAM DA unit %d", periph->unit_number);
		sysctl_ctx_init(&softc->sysctl_ctx);
		softc->flags |= DA_FLAG_SCTX_INIT;
		softc->sysctl_tree = SYSCTL_ADD_NODE(&softc->sysctl_ctx,
						     SYSCTL_STATIC_CHILDREN(_kern_cam_da), OID_AUTO,
						     unit, CTLFLAG_RD, nullptr, descr);
		if (softc->sysctl_tree == nullptr)
			printf("dasysctlinit: unable to allocate sysctl tree\n");
		else
			SYSCTL_ADD_PROC(&softc->sysctl_ctx, SYSCTL_CHILDREN(softc->sysctl_tree),
					OID_AUTO, "minimum_cmd_size", CTLTYPE_INT | CTLFLAG_RW,
					&softc->minimum_cmd_size, 0, dacmdsizesysctl, "I",
					"Minimum CDB size");
	}
	// Gives back the reference from probe_done. It may be the last one, so periph and softc are
	// not used after it.
	cam_periph_release(periph);
	mtx_unlock(&Giant);
}
