// Peripheral life cycle (allocation with unit numbers from the device
// hints, references, invalidation), queue freeze helpers and the recovery
// of failed commands the transport's own probe relies on.

#include "cam/cam_periph.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_CAMPERIPH, "CAM periph", "CAM peripheral buffers");

extern "C" {
struct periph_driver **periph_drivers;
int nperiph_drivers;
int periph_selto_delay = 1000;
int periph_noresrc_delay = 500;
int periph_busy_delay = 500;
}

extern "C" void periphdriver_register(void *data)
{
	auto *drv = (struct periph_driver *)data;
	auto **newdrivers = (struct periph_driver **)malloc(
	    sizeof(struct periph_driver *) * (nperiph_drivers + 2), M_TEMP, M_WAITOK | M_ZERO);
	if (periph_drivers != nullptr)
		bcopy(periph_drivers, newdrivers, sizeof(*newdrivers) * nperiph_drivers);
	newdrivers[nperiph_drivers] = drv;
	newdrivers[nperiph_drivers + 1] = nullptr;
	struct periph_driver **old = periph_drivers;
	periph_drivers = newdrivers;
	nperiph_drivers++;
	TAILQ_INIT(&drv->units);
	free(old, M_TEMP);
}

namespace {

struct periph_driver *find_driver(const char *name)
{
	for (int i = 0; i < nperiph_drivers; i++)
		if (strcmp(periph_drivers[i]->driver_name, name) == 0)
			return periph_drivers[i];
	return nullptr;
}

bool unit_taken(struct periph_driver *drv, u_int unit, struct cam_periph **who)
{
	struct cam_periph *p;
	TAILQ_FOREACH(p, &drv->units, unit_links) {
		if (p->unit_number == unit) {
			*who = p;
			return true;
		}
	}
	return false;
}

// A hint of the driver reserves the unit for a wired device.
bool unit_reserved(const char *dname, u_int unit)
{
	const char *strval;
	int val;
	if (resource_int_value(dname, (int)unit, "target", &val) == 0)
		return true;
	if (resource_string_value(dname, (int)unit, "at", &strval) == 0 &&
	    strcmp(strval, "scbus") != 0)
		return true;
	return false;
}

u_int camperiphnextunit(struct periph_driver *p_drv, u_int newunit, int wired,
			path_id_t pathid, target_id_t target, lun_id_t lun)
{
	struct cam_periph *who;
	for (;;) {
		if (unit_taken(p_drv, newunit, &who)) {
			if (wired) {
				xpt_print_path(who->path);
				printf("Duplicate Wired Device entry!\n");
				xpt_print_path(who->path);
				printf("Second device (%s device at scbus%d target %d lun %d) will "
				       "not be wired\n",
				       p_drv->driver_name, pathid, target, lun);
				wired = 0;
			}
			newunit++;
			continue;
		}
		if (wired || !unit_reserved(p_drv->driver_name, newunit))
			return newunit;
		newunit++;
	}
}

u_int camperiphunit(struct periph_driver *p_drv, path_id_t pathid, target_id_t target,
		    lun_id_t lun)
{
	char pathbuf[32];
	const char *dname = p_drv->driver_name;
	snprintf(pathbuf, sizeof(pathbuf), "scbus%d", pathid);
	int i = 0, dunit;
	const char *strval;
	int val;
	while (resource_find_dev(&i, dname, &dunit, nullptr, nullptr) == 0) {
		bool keyed = false;
		if (resource_string_value(dname, dunit, "at", &strval) == 0) {
			if (strcmp(strval, pathbuf) != 0)
				continue;
			keyed = true;
		}
		if (resource_int_value(dname, dunit, "target", &val) == 0) {
			if ((target_id_t)val != target)
				continue;
			keyed = true;
		}
		if (resource_int_value(dname, dunit, "lun", &val) == 0) {
			if ((lun_id_t)val != lun)
				continue;
			keyed = true;
		}
		if (keyed)
			return camperiphnextunit(p_drv, (u_int)dunit, 1, pathid, target, lun);
	}
	return camperiphnextunit(p_drv, 0, 0, pathid, target, lun);
}

void insert_by_unit(struct periph_driver *drv, struct cam_periph *periph)
{
	struct cam_periph *cur = TAILQ_FIRST(&drv->units);
	while (cur != nullptr && cur->unit_number < periph->unit_number)
		cur = TAILQ_NEXT(cur, unit_links);
	if (cur != nullptr)
		TAILQ_INSERT_BEFORE(cur, periph, unit_links);
	else
		TAILQ_INSERT_TAIL(&drv->units, periph, unit_links);
	drv->generation++;
}

void camperiphfree(struct cam_periph *periph)
{
	struct periph_driver *drv = find_driver(periph->periph_name);
	if (drv == nullptr) {
		printf("camperiphfree: attempt to free non-existant periph\n");
		return;
	}
	if (periph->periph_dtor != nullptr)
		periph->periph_dtor(periph);
	TAILQ_REMOVE(&drv->units, periph, unit_links);
	drv->generation++;
	xpt_remove_periph(periph);
	if (periph->flags & CAM_PERIPH_NEW_DEV_FOUND) {
		union ccb ccb;
		void *arg = nullptr;
		bzero(&ccb, sizeof(ccb));
		if (periph->deferred_ac == ev_path_registered) {
			xpt_setup_ccb(&ccb.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
			ccb.ccb_h.func_code = XPT_PATH_INFO;
			xpt_action(&ccb);
			arg = &ccb;
		} else if (periph->deferred_ac == ev_found_device) {
			xpt_setup_ccb(&ccb.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
			ccb.ccb_h.func_code = XPT_GET_DEVICE;
			xpt_action(&ccb);
			arg = &ccb;
		}
		periph->deferred_callback(nullptr, periph->deferred_ac, periph->path, arg);
	}
	xpt_free_path(periph->path);
	free(periph, M_CAMPERIPH);
}

} // namespace

extern "C" struct cam_periph *cam_periph_find(struct xpt_path *path, const char *name)
{
	for (int i = 0; i < nperiph_drivers; i++) {
		struct periph_driver *drv = periph_drivers[i];
		if (name != nullptr && strcmp(drv->driver_name, name) != 0)
			continue;
		struct cam_periph *p;
		TAILQ_FOREACH(p, &drv->units, unit_links) {
			if (xpt_path_comp(p->path, path) == 0)
				return p;
		}
		if (name != nullptr)
			return nullptr;
	}
	return nullptr;
}

extern "C" uint32_t cam_periph_alloc(periph_ctor_t *periph_ctor,
				     periph_oninv_t *periph_oninvalidate,
				     periph_dtor_t *periph_dtor, periph_start_t *periph_start,
				     const char *name, cam_periph_type type,
				     struct xpt_path *path, ac_callback_t *ac_callback,
				     uint32_t code, void *arg)
{
	struct cam_periph *periph = cam_periph_find(path, name);
	if (periph != nullptr) {
		if ((periph->flags & CAM_PERIPH_INVALID) &&
		    !(periph->flags & CAM_PERIPH_NEW_DEV_FOUND)) {
			periph->flags |= CAM_PERIPH_NEW_DEV_FOUND;
			periph->deferred_callback = ac_callback;
			periph->deferred_ac = code;
			return CAM_REQ_INPROG;
		}
		printf("cam_periph_alloc: attempt to re-allocate valid device %s%d rejected\n",
		       periph->periph_name, periph->unit_number);
		return CAM_REQ_INVALID;
	}
	periph = (struct cam_periph *)malloc(sizeof(*periph), M_CAMPERIPH, M_NOWAIT | M_ZERO);
	if (periph == nullptr)
		return CAM_RESRC_UNAVAIL;
	struct periph_driver *drv = find_driver(name);
	if (drv == nullptr) {
		free(periph, M_CAMPERIPH);
		return CAM_DEV_NOT_THERE;
	}
	path_id_t path_id = xpt_path_path_id(path);
	target_id_t target_id = xpt_path_target_id(path);
	lun_id_t lun_id = xpt_path_lun_id(path);
	periph->pinfo.priority = CAM_PRIORITY_NONE;
	periph->pinfo.index = CAM_UNQUEUED_INDEX;
	periph->periph_start = periph_start;
	periph->periph_dtor = periph_dtor;
	periph->periph_oninval = periph_oninvalidate;
	periph->type = type;
	periph->periph_name = name;
	periph->immediate_priority = CAM_PRIORITY_NONE;
	periph->refcount = 0;
	SLIST_INIT(&periph->ccb_list);
	periph->unit_number = camperiphunit(drv, path_id, target_id, lun_id);
	uint32_t status = xpt_create_path(&periph->path, periph, path_id, target_id, lun_id);
	if (status != CAM_REQ_CMP) {
		free(periph, M_CAMPERIPH);
		return status;
	}
	status = (uint32_t)xpt_add_periph(periph);
	if (status != CAM_REQ_CMP) {
		xpt_free_path(periph->path);
		free(periph, M_CAMPERIPH);
		return status;
	}
	insert_by_unit(drv, periph);
	status = periph_ctor(periph, arg);
	if (status != CAM_REQ_CMP) {
		TAILQ_REMOVE(&drv->units, periph, unit_links);
		drv->generation++;
		xpt_remove_periph(periph);
		xpt_free_path(periph->path);
		free(periph, M_CAMPERIPH);
	}
	return status;
}

extern "C" uint32_t cam_periph_acquire(struct cam_periph *periph)
{
	if (periph == nullptr)
		return CAM_REQ_CMP_ERR;
	periph->refcount++;
	return CAM_REQ_CMP;
}

extern "C" void cam_periph_release(struct cam_periph *periph)
{
	if (periph == nullptr)
		return;
	if (--periph->refcount == 0 && (periph->flags & CAM_PERIPH_INVALID))
		camperiphfree(periph);
}

extern "C" void cam_periph_invalidate(struct cam_periph *periph)
{
	if (!(periph->flags & CAM_PERIPH_INVALID) && periph->periph_oninval != nullptr)
		periph->periph_oninval(periph);
	periph->flags |= CAM_PERIPH_INVALID;
	periph->flags &= ~CAM_PERIPH_NEW_DEV_FOUND;
	if (periph->refcount == 0)
		camperiphfree(periph);
}

extern "C" void cam_freeze_devq(struct xpt_path *path)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_NOP;
	ccb.ccb_h.flags = CAM_DEV_QFREEZE;
	xpt_action(&ccb);
}

extern "C" uint32_t cam_release_devq(struct xpt_path *path, uint32_t relsim_flags,
				     uint32_t openings, uint32_t timeout, int getcount_only)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_REL_SIMQ;
	ccb.ccb_h.flags = getcount_only ? CAM_DEV_QFREEZE : 0;
	ccb.crs.release_flags = relsim_flags;
	ccb.crs.openings = openings;
	ccb.crs.release_timeout = timeout;
	xpt_action(&ccb);
	return ccb.crs.qfrozen_cnt;
}

extern "C" void cam_periph_freeze_after_event(struct cam_periph *periph,
					      struct timeval *event_time, u_int duration_ms)
{
	if (event_time->tv_sec == 0 && event_time->tv_usec == 0)
		return;
	struct timeval now;
	microtime(&now);
	int64_t elapsed_ms = (int64_t)(now.tv_sec - event_time->tv_sec) * 1000 +
			     (now.tv_usec - event_time->tv_usec) / 1000;
	if (elapsed_ms < 0)
		elapsed_ms = 0;
	if (elapsed_ms < (int64_t)duration_ms) {
		cam_freeze_devq(periph->path);
		cam_release_devq(periph->path, RELSIM_RELEASE_AFTER_TIMEOUT, 0,
				 (uint32_t)(duration_ms - elapsed_ms), 0);
	}
}

namespace {

struct recovery {
	uint32_t relsim_flags;
	uint32_t openings;
	uint32_t timeout;
	const char *text;
};

int counted_retry(union ccb *ccb, recovery *r)
{
	if (ccb->ccb_h.retry_count > 0) {
		ccb->ccb_h.retry_count--;
		return -1;
	}
	r->text = "Retries Exausted";
	return EIO;
}

void verbose(const char *msg)
{
	if (bootverbose)
		printf("%s", msg);
}

int sense_error(union ccb *ccb, uint32_t sense_flags, recovery *r)
{
	struct cam_periph *periph = ccb->ccb_h.path->periph;
	if (periph != nullptr && (periph->flags & CAM_PERIPH_RECOVERY_INPROG))
		return -1;
	if (!(ccb->ccb_h.status & CAM_AUTOSNS_VALID)) {
		r->text = "No recovery CCB supplied";
		return EIO;
	}
	const uint8_t *sense = ccb->csio.sense_data.bytes;
	switch (SSD_KEY(sense)) {
	case SSD_KEY_NO_SENSE:
		return 0;
	case SSD_KEY_UNIT_ATTENTION:
		if (sense_flags & SF_RETRY_UA)
			return counted_retry(ccb, r);
		return EIO;
	case SSD_KEY_NOT_READY:
		return counted_retry(ccb, r);
	case SSD_KEY_ILLEGAL_REQUEST:
		return EINVAL;
	default:
		return EIO;
	}
}

int scsi_status_error(union ccb *ccb, uint32_t sense_flags, recovery *r)
{
	switch (ccb->csio.scsi_status) {
	case 0x00:
	case 0x04:
	case 0x10:
	case 0x14:
		return 0;
	case 0x02:
	case 0x22:
		return sense_error(ccb, sense_flags, r);
	case 0x18:
		xpt_print_path(ccb->ccb_h.path);
		printf("Reservation Conflict\n");
		return EIO;
	case SCSI_STATUS_QUEUE_FULL: {
		struct xpt_device *dev = ccb->ccb_h.path->device;
		if (dev->ccbq.dev_active > 0) {
			u_int openings = (u_int)dev->ccbq.dev_active;
			if (openings < dev->quirk->mintags)
				openings = dev->quirk->mintags;
			r->openings = openings;
			r->relsim_flags = openings < (u_int)(dev->ccbq.dev_active +
							      dev->ccbq.dev_openings)
					      ? RELSIM_ADJUST_OPENINGS
					      : RELSIM_RELEASE_AFTER_CMDCMPLT;
			r->timeout = 0;
			verbose("Queue Full\n");
			return -1;
		}
		[[fallthrough]];
	}
	case SCSI_STATUS_BUSY:
		verbose("Device Busy\n");
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT | RELSIM_RELEASE_AFTER_CMDCMPLT;
			r->timeout = 1000;
			return -1;
		}
		return EIO;
	default:
		xpt_print_path(ccb->ccb_h.path);
		printf("SCSI Status 0x%x\n", ccb->csio.scsi_status);
		return EIO;
	}
}

int status_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags, recovery *r)
{
	uint32_t code = ccb->ccb_h.status & CAM_STATUS_MASK;
	switch (code) {
	case CAM_REQ_CMP:
		return 0;
	case CAM_UA_ABORT:
	case CAM_UA_TERMIO:
	case CAM_MSG_REJECT_REC:
		return EIO;
	case CAM_REQ_CMP_ERR:
		verbose("Request completed with CAM_REQ_CMP_ERR\n");
		return counted_retry(ccb, r);
	case CAM_UNEXP_BUSFREE:
		verbose("Unexpected Bus Free\n");
		return counted_retry(ccb, r);
	case CAM_UNCOR_PARITY:
		verbose("Uncorrected Parity Error\n");
		return counted_retry(ccb, r);
	case CAM_DATA_RUN_ERR:
		verbose("Data Overrun\n");
		return counted_retry(ccb, r);
	case CAM_CMD_TIMEOUT:
		verbose("Command timed out\n");
		return counted_retry(ccb, r);
	case CAM_SCSI_STATUS_ERROR:
		return scsi_status_error(ccb, sense_flags, r);
	case CAM_AUTOSENSE_FAIL:
		xpt_print_path(ccb->ccb_h.path);
		printf("AutoSense Failed\n");
		return EIO;
	case CAM_SEL_TIMEOUT:
		if ((camflags & CAM_RETRY_SELTO) && ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			verbose("Selection Timeout\n");
			r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
			r->timeout = (uint32_t)periph_selto_delay;
			return -1;
		} else {
			struct xpt_path *newpath;
			if (xpt_create_path(&newpath, xpt_path_periph(ccb->ccb_h.path),
					    xpt_path_path_id(ccb->ccb_h.path),
					    xpt_path_target_id(ccb->ccb_h.path),
					    CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
				xpt_async(ev_lost_device, newpath, nullptr);
				xpt_free_path(newpath);
			}
			return ENXIO;
		}
	case CAM_SCSI_BUS_RESET:
		verbose("Bus Reset issued\n");
		return -1;
	case CAM_BDR_SENT:
		verbose("Bus Device Reset sent\n");
		return -1;
	case CAM_REQUEUE_REQ:
		verbose("Request Requeued\n");
		return -1;
	case CAM_RESRC_UNAVAIL:
		r->timeout = (uint32_t)periph_noresrc_delay;
		[[fallthrough]];
	case CAM_BUSY:
		if (r->timeout == 0)
			r->timeout = (uint32_t)periph_busy_delay;
		r->relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
		[[fallthrough]];
	default:
		if (code == CAM_REQ_INVALID || code == CAM_PATH_INVALID ||
		    code == CAM_DEV_NOT_THERE || code == CAM_NO_HBA || code == CAM_PROVIDE_FAIL ||
		    code == CAM_REQ_TOO_BIG || code == CAM_LUN_INVALID || code == CAM_TID_INVALID)
			return EINVAL;
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			if (bootverbose)
				printf("CAM Status 0x%x\n", code);
			return -1;
		}
		r->text = "Retries Exhausted";
		return EIO;
	}
}

} // namespace

extern "C" int cam_periph_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags,
				union ccb *save_ccb)
{
	(void)save_ccb;
	recovery r = {0, 0, 0, nullptr};
	bool selto = (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SEL_TIMEOUT &&
		     !(camflags & CAM_RETRY_SELTO);
	int error = status_error(ccb, camflags, sense_flags, &r);
	bool frozen = false;
	if (error == 0 || error == -1) {
		frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
		ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
	}
	if (error == -1) {
		if (r.text == nullptr)
			r.text = "Retrying Command";
		xpt_action(ccb);
	}
	if (frozen)
		cam_release_devq(ccb->ccb_h.path, r.relsim_flags, r.openings, r.timeout, 0);
	if (error != 0 && bootverbose && !selto && !(sense_flags & SF_NO_PRINT)) {
		if (error != -1) {
			xpt_print_path(ccb->ccb_h.path);
			printf("error %d\n", error);
		}
		xpt_print_path(ccb->ccb_h.path);
		printf("%s\n", r.text != nullptr ? r.text : "Unretryable Error");
	}
	return error;
}
