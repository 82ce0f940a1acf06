// Transport start-up, bus registration and removal, the transport's own
// handling of async events, bus and lun scanning and boot-time
// configuration.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// Brings up the transport layer, adds and removes buses, and finds the devices on them. xpt_init
// registers the transport's own bus and hooks in xpt_config, which counts the other buses, then
// resets them where possible and scans them; when the last is done the peripheral drivers are
// initialised. A bus scan is one request that xpt_scan_bus splits into lun scans, each of which
// completes back into the same function to choose the next lun or target. Completion rests on
// counters, so every bus or target must be counted off exactly once.
int cam_srch_hi;
// Buses whose boot-time scan is not over yet. xpt_finishconfig ends the configuration when this
// reaches zero.
int busses_to_config;
// Used just to decide whether the settle message is worth printing.
int busses_to_reset;
// Allocated by xpt_init and freed by xpt_finishconfig; null once configuration is over or if the
// hook could not be established.
struct intr_config_hook *xpt_config_hook;
}
TUNABLE_INT("kern.cam.cam_srch_hi", &cam_srch_hi);

SYSCTL_DECL(_kern_cam);

// Works on a copy, so a rejected value never reaches cam_srch_hi. A plain read has no newptr and
// leaves before the range check; a write must be 0 or 1.
static int sysctl_cam_search_luns(SYSCTL_HANDLER_ARGS)
{
	int v = cam_srch_hi;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != 0 && v != 1)
		return EINVAL;
	cam_srch_hi = v;
	return 0;
}
SYSCTL_PROC(_kern_cam, OID_AUTO, cam_srch_hi, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_cam_search_luns, "I", "allow search above LUN 7 for SCSI3 and greater devices");

namespace {

// Runs a path inquiry and returns its bare status. The status is read as soon as xpt_action
// returns, so no callback is set, and on CAM_REQ_CMP the caller finds the answer in ccb->cpi.
uint32_t path_inquiry(struct xpt_path *path, union ccb *ccb)
{
	xpt_setup_ccb(&ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(ccb);
	return ccb->ccb_h.status & CAM_STATUS_MASK;
}

// Completion for the scans xpt_scan_lun starts on its own account. The path was compiled into
// memory from malloc, so it is released first and then freed, and the CCB goes last because the
// path pointer is read from it.
void xptscandone(struct cam_periph *, union ccb *done_ccb)
{
	xpt_release_path(done_ccb->ccb_h.path);
	free(done_ccb->ccb_h.path, M_TEMP);
	free(done_ccb, M_TEMP);
}

// Action routine of the transport's own SIM. There is no hardware behind it, so it answers a path
// inquiry with zero limits and refuses everything else; either way the CCB must be handed to
// xpt_done.
void xptaction(struct cam_sim *sim, union ccb *work_ccb)
{
	if (work_ccb->ccb_h.func_code != XPT_PATH_INFO) {
		work_ccb->ccb_h.status = CAM_REQ_INVALID;
		xpt_done(work_ccb);
		return;
	}
	struct ccb_pathinq *cpi = &work_ccb->cpi;
	cpi->version_num = 1;
	cpi->hba_inquiry = 0;
	cpi->target_sprt = 0;
	cpi->hba_misc = 0;
	cpi->hba_eng_cnt = 0;
	cpi->max_target = 0;
	cpi->max_lun = 0;
	cpi->initiator_id = 0;
	strlcpy(cpi->sim_vid, "Kestova", SIM_IDLEN);
	strlcpy(cpi->hba_vid, "", HBA_IDLEN);
	strlcpy(cpi->dev_name, sim->sim_name, DEV_IDLEN);
	cpi->unit_number = sim->unit_number;
	cpi->bus_id = sim->bus_id;
	cpi->base_transfer_speed = 0;
	cpi->ccb_h.status = CAM_REQ_CMP;
	xpt_done(work_ccb);
}

void xptpoll(struct cam_sim *) {}

// Publishes the periph in xpt_periph, which the scan code passes as the owner of the paths it
// creates. xpt_init therefore has to allocate this periph before any scan starts.
uint32_t xptregister(struct cam_periph *periph, void *)
{
	if (periph == nullptr) {
		printf("xptregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	periph->softc = nullptr;
	xpt_periph = periph;
	return CAM_REQ_CMP;
}

// The SCSI transport's side of every bus.
const struct xpt_transport scsi_transport = {
    .scan_bus = xpt_scan_bus,
    .scan_lun = xpt_scan_lun,
    .set_transfer_settings = xpt_set_transfer_settings,
    .start_tags = xpt_start_tags,
    .dev_async = xpt_dev_async,
};

bool path_id_used(path_id_t id)
{
	struct xpt_bus *bus;
	TAILQ_FOREACH(bus, &xpt_busses, links)
		if (bus->path_id == id)
			return true;
	return false;
}

// Finds the lowest number that is neither registered nor reserved by a hint. With buses 0 and 1
// registered and an "at" hint for scbus2, it steps over 0 and 1, finds the hint at 2, and returns
// 3 if that is free.
path_id_t xptnextfreepathid(void)
{
	path_id_t pathid = 0;
	for (;;) {
		// Checked again after each skipped hint, because the number that follows may itself be
		// taken.
		while (path_id_used(pathid))
			pathid++;
		// A wired "scbus" hint keeps its number for its controller.
		const char *strval;
		if (resource_string_value("scbus", (int)pathid, "at", &strval) != 0)
			return pathid;
		pathid++;
	}
}

} // namespace

// Picks the path id for a controller's bus, honouring hints. If scbus 4 has "at" set to foo0 and
// "bus" set to 1, then unit 0 of foo with sim_bus 1 gets id 4. When no hint fits, the id is
// assigned dynamically.
extern "C" path_id_t xptpathid(const char *sim_name, int sim_unit, int sim_bus)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%s%d", sim_name, sim_unit);
	int i = 0, dunit;
	const char *dname;
	while (resource_find_match(&i, &dname, &dunit, "at", buf) == 0) {
		// Other kinds of device can be attached to the same controller, and their hints say
		// nothing about bus numbers.
		if (strcmp(dname, "scbus") != 0 || dunit < 0)
			continue;
		int val;
		if (resource_int_value("scbus", dunit, "bus", &val) == 0) {
			if (sim_bus == val)
				return (path_id_t)dunit;
		} else if (sim_bus == 0) {
			// A hint without a bus number is taken to mean the controller's first bus, 0. For a
			// higher bus it is ambiguous, so the search is given up.
			return (path_id_t)dunit;
		} else {
			printf("Ambiguous scbus configuration for %s%d bus %d, cannot wire down.  "
			       "The kernel config entry for scbus%d should specify a controller "
			       "bus.\nScbus will be assigned dynamically.\n",
			       sim_name, sim_unit, sim_bus, dunit);
			break;
		}
	}
	return xptnextfreepathid();
}

extern "C" int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus)
{
	// Must be set before xptpathid is called, which uses it to tell apart the buses of one
	// controller.
	sim->bus_id = bus;
	auto *new_bus = (struct xpt_bus *)malloc(sizeof(struct xpt_bus), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (new_bus == nullptr)
		return CAM_RESRC_UNAVAIL;
	// The transport's own SIM already carries its fixed id from xpt_init and must keep it.
	if (strcmp(sim->sim_name, "xpt") != 0)
		sim->path_id = xptpathid(sim->sim_name, (int)sim->unit_number, (int)sim->bus_id);
	TAILQ_INIT(&new_bus->et_entries);
	new_bus->path_id = sim->path_id;
	new_bus->sim = sim;
	// This reference belongs to the registration itself; xpt_bus_deregister gives it up.
	new_bus->refcount = 1;
	new_bus->transport = &scsi_transport;
	// Keeps the list sorted by ascending path id. With 0, 2 and 5 present, a new 3 stops at 5 and
	// goes in before it; a new 9 runs off the end and becomes the tail.
	struct xpt_bus *cur = TAILQ_FIRST(&xpt_busses);
	while (cur != nullptr && cur->path_id < new_bus->path_id)
		cur = TAILQ_NEXT(cur, links);
	if (cur != nullptr)
		TAILQ_INSERT_BEFORE(cur, new_bus, links);
	else
		TAILQ_INSERT_TAIL(&xpt_busses, new_bus, links);
	bus_generation++;
	// Announces the bus together with its path inquiry. The bus is already on the list by now,
	// which the path lookup needs. If the path or the CCB cannot be had, just the announcement is
	// lost and the registration stands.
	if (sim->path_id != CAM_XPT_PATH_ID) {
		struct xpt_path path;
		if (xpt_compile_path(&path, nullptr, sim->path_id, CAM_TARGET_WILDCARD,
				     CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
			union ccb *cpi = xpt_alloc_ccb_nowait();
			if (cpi != nullptr) {
				path_inquiry(&path, cpi);
				xpt_async(ev_path_registered, &path, cpi);
				xpt_free_ccb(cpi);
			}
			xpt_release_path(&path);
		}
	}
	return 0;
}

namespace {

// Takes the next device off the SIM's queues, those waiting to send before those waiting for a
// CCB. Index 1 is the head of a CAM queue.
struct device_qentry *next_queued(struct cam_devq *devq)
{
	if (devq->send_queue.entries > 0)
		return (struct device_qentry *)camq_remove(&devq->send_queue, 1);
	if (devq->alloc_queue.entries > 0)
		return (struct device_qentry *)camq_remove(&devq->alloc_queue, 1);
	return nullptr;
}

// Everything the device has queued or waiting goes to the dead SIM.
void drain_device(struct xpt_device *dev)
{
	// Goes round until a pass moves nothing, because rescheduling a periph may put new CCBs on the
	// device's queue and completing one may queue the periph again.
	for (;;) {
		bool moved = false;
		if (dev->ccbq.queue.entries > 0) {
			auto *h = (struct ccb_hdr *)camq_remove(&dev->ccbq.queue, 1);
			// The CCB is booked as active, with the counts of active CCBs and openings adjusted,
			// before the dead SIM sees it, so that it completes like any command that was really
			// sent.
			TAILQ_INSERT_TAIL(&dev->ccbq.active_ccbs, h, xpt_links.tqe);
			h->pinfo.index = CAM_ACTIVE_INDEX;
			dev->ccbq.dev_active++;
			dev->ccbq.dev_openings--;
			cam_dead_sim.sim_action(&cam_dead_sim, (union ccb *)h);
			moved = true;
		}
		if (dev->drvq.entries > 0) {
			auto *periph = (struct cam_periph *)camq_remove(&dev->drvq, 1);
			// The priority is saved before it is reset, since xpt_schedule must be given the old
			// one.
			uint32_t prio = periph->pinfo.priority;
			periph->pinfo.priority = CAM_PRIORITY_NONE;
			xpt_schedule(periph, prio);
			moved = true;
		}
		if (!moved)
			return;
	}
}

int drain_bus_device(struct xpt_device *dev, void *arg)
{
	if (dev->target->bus == (struct xpt_bus *)arg)
		drain_device(dev);
	// Returning 1 keeps the walk over the devices going.
	return 1;
}

} // namespace

// Takes a bus out of service. The loss is announced first, then the dead SIM replaces the real
// one, and only then are the queues emptied, so whatever is still waiting completes through the
// dead SIM and not on hardware that is going away. Success is CAM_REQ_CMP here, whereas
// xpt_bus_register returns 0.
extern "C" int32_t xpt_bus_deregister(path_id_t pathid)
{
	struct xpt_path bus_path;
	uint32_t status = xpt_compile_path(&bus_path, nullptr, pathid, CAM_TARGET_WILDCARD,
					   CAM_LUN_WILDCARD);
	if (status != CAM_REQ_CMP)
		return (int32_t)status;
	xpt_async(ev_lost_device, &bus_path, nullptr);
	xpt_async(ev_path_deregistered, &bus_path, nullptr);
	struct xpt_bus *bus = bus_path.bus;
	// Fetched before the SIM is swapped; afterwards bus->sim no longer leads to the old queue.
	struct cam_devq *devq = bus->sim->devq;
	bus->sim = &cam_dead_sim;
	struct device_qentry *q;
	while ((q = next_queued(devq)) != nullptr) {
		q->pinfo.priority = CAM_PRIORITY_NONE;
		drain_device(q->device);
	}
	// A frozen device is on neither queue; its CCBs would wait for ever.
	xpt_for_all_devices(drain_bus_device, bus);
	// Completion handlers can start new work or take new references, so the announcements are
	// repeated after each pass until nothing is left to complete.
	while (xpt_done_pending()) {
		camisr(nullptr);
		xpt_async(ev_lost_device, &bus_path, nullptr);
		xpt_async(ev_path_deregistered, &bus_path, nullptr);
	}
	xpt_release_bus(bus); // the registration's reference
	xpt_release_path(&bus_path);
	// Dropping the last references may itself have queued completions.
	while (xpt_done_pending())
		camisr(nullptr);
	return CAM_REQ_CMP;
}

// Handles events for one specific device. Wildcard targets and luns are placeholders with no
// device behind them, so they are left alone.
extern "C" void xpt_dev_async(uint32_t async_code, struct xpt_bus *bus,
			      struct xpt_target *target, struct xpt_device *device,
			      void *async_arg)
{
	if (target->target_id == CAM_TARGET_WILDCARD || device->lun_id == CAM_LUN_WILDCARD)
		return;
	struct xpt_path newpath;
	switch (async_code) {
	case ev_bus_reset:
	case ev_device_reset:
		if (xpt_compile_path(&newpath, nullptr, bus->path_id, target->target_id,
				     device->lun_id) == CAM_REQ_CMP) {
			xpt_toggle_tags(&newpath);
			xpt_release_path(&newpath);
		}
		break;
	case ev_inquiry_changed:
		if (xpt_compile_path(&newpath, nullptr, bus->path_id, target->target_id,
				     device->lun_id) == CAM_REQ_CMP) {
			// newpath lives on this stack frame and can be released straight after the call,
			// because with no request CCB xpt_scan_lun compiles a path of its own.
			xpt_scan_lun(newpath.periph, &newpath, CAM_EXPECT_INQ_CHANGE, nullptr);
			xpt_release_path(&newpath);
		}
		break;
	case ev_lost_device:
		// Just marks the device; nothing is freed here, as paths may still refer to it.
		device->flags |= CAM_DEV_UNCONFIGURED;
		break;
	case ev_transfer_negotiation:
		if (async_arg != nullptr)
			xpt_set_transfer_settings((struct ccb_trans_settings *)async_arg, device, 1);
		break;
	default:
		break;
	}
}

// Probes one lun. With a request CCB, the caller owns it and gets it back through xpt_done on
// every outcome. Without one, a CCB and a path are allocated here and xptscandone frees them.
extern "C" void xpt_scan_lun(struct cam_periph *periph, struct xpt_path *path, uint32_t flags,
			     union ccb *request_ccb)
{
	(void)periph;
	union ccb *cpi = xpt_alloc_ccb_nowait();
	uint32_t status = cpi != nullptr ? path_inquiry(path, cpi) : (uint32_t)CAM_RESRC_UNAVAIL;
	// Copied out because the inquiry CCB is freed before the result is used.
	bool noinit = cpi != nullptr && (cpi->cpi.hba_misc & PIM_NOINITIATOR);
	xpt_free_ccb(cpi);
	if (status != CAM_REQ_CMP || noinit) {
		if (request_ccb != nullptr) {
			// A controller that cannot act as initiator has nothing to scan, which counts as
			// success and not as an error.
			request_ccb->ccb_h.status = noinit ? (uint32_t)CAM_REQ_CMP : status;
			xpt_done(request_ccb);
		}
		return;
	}
	if (request_ccb == nullptr) {
		request_ccb = (union ccb *)malloc(sizeof(union ccb), M_TEMP, M_NOWAIT | M_ZERO);
		if (request_ccb == nullptr) {
			xpt_print_path(path);
			printf("xpt_scan_lun: can't allocate CCB, can't continue\n");
			return;
		}
		auto *new_path = (struct xpt_path *)malloc(sizeof(struct xpt_path), M_TEMP, M_NOWAIT);
		if (new_path == nullptr) {
			xpt_print_path(path);
			printf("xpt_scan_lun: can't allocate path, can't continue\n");
			free(request_ccb, M_TEMP);
			return;
		}
		// Built from ids and not shared with the caller's path, which may be gone by the time the
		// probe completes.
		if (xpt_compile_path(new_path, xpt_periph, path->bus->path_id,
				     path->target->target_id,
				     path->device->lun_id) != CAM_REQ_CMP) {
			xpt_print_path(path);
			printf("xpt_scan_lun: can't compile path, can't continue\n");
			free(request_ccb, M_TEMP);
			free(new_path, M_TEMP);
			return;
		}
		xpt_setup_ccb(&request_ccb->ccb_h, new_path, CAM_PRIORITY_NORMAL);
		request_ccb->ccb_h.cbfcnp = xptscandone;
		request_ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
		request_ccb->crcn.flags = flags;
	}
	// One probe at a time per device: a second request joins the running probe's list and is left
	// for it to answer.
	struct cam_periph *old_periph = cam_periph_find(path, "probe");
	if (old_periph != nullptr) {
		auto *softc = (struct probe_context *)old_periph->softc;
		TAILQ_INSERT_TAIL(&softc->request_ccbs, &request_ccb->ccb_h, periph_links.tqe);
		return;
	}
	status = cam_periph_alloc(proberegister, nullptr, probecleanup, probestart, "probe",
				  CAM_PERIPH_BIO, request_ccb->ccb_h.path, nullptr, 0, request_ccb);
	if (status != CAM_REQ_CMP) {
		xpt_print_path(path);
		printf("xpt_scan_lun: cam_alloc_periph returned an error, can't continue probe\n");
		// Completing the request also cleans up in the self-allocated case, since its callback is
		// xptscandone.
		request_ccb->ccb_h.status = status;
		xpt_done(request_ccb);
	}
}

namespace {

// Ends a bus scan and completes the original request. last_ccb is the lun CCB still in hand, or
// null if there is none. The request and the status are copied out before scan_info is freed, and
// xpt_done comes last, when the scan holds nothing more.
void scan_finished(struct bus_scan_state *scan_info, union ccb *last_ccb)
{
	if (last_ccb != nullptr) {
		xpt_free_path(last_ccb->ccb_h.path);
		xpt_free_ccb(last_ccb);
	}
	union ccb *req = scan_info->request_ccb;
	// A status of 0 means no failure was recorded, since CAM status codes for finished requests
	// are not 0.
	uint32_t status = scan_info->status != 0 ? scan_info->status : (uint32_t)CAM_REQ_CMP;
	xpt_free_ccb((union ccb *)scan_info->cpi);
	free(scan_info, M_TEMP);
	req->ccb_h.status = status;
	xpt_done(req);
}

// Sends one lun scan whose completion comes back to xpt_scan_bus. The scan state travels in the
// CCB's private field, and priority and flags are taken from the original request.
void issue_lun_scan(struct bus_scan_state *scan_info, union ccb *ccb, struct xpt_path *path)
{
	union ccb *req = scan_info->request_ccb;
	xpt_setup_ccb(&ccb->ccb_h, path, req->ccb_h.pinfo.priority);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = xpt_scan_bus;
	ccb->ccb_h.periph_priv[0].ptr = scan_info;
	ccb->crcn.flags = req->crcn.flags;
	xpt_action(ccb);
}

// Starts lun 0 of a target; the status of a failed path creation.
uint32_t start_target(struct bus_scan_state *scan_info, u_int target)
{
	struct xpt_path *path;
	uint32_t status = xpt_create_path(&path, xpt_periph, scan_info->cpi->ccb_h.path_id,
					  target, 0);
	if (status != CAM_REQ_CMP) {
		printf("xpt_scan_bus: xpt_create_path failed with status %#x, bus scan halted\n",
		       status);
		return status;
	}
	issue_lun_scan(scan_info, xpt_alloc_ccb(), path);
	return CAM_REQ_CMP;
}

void start_bus_scan(union ccb *request_ccb)
{
	// Kept for the whole scan: scan_info->cpi points into it, and scan_finished casts that pointer
	// back to free it.
	union ccb *work_ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&work_ccb->ccb_h, request_ccb->ccb_h.path, request_ccb->ccb_h.pinfo.priority);
	work_ccb->ccb_h.func_code = XPT_PATH_INFO;
	xpt_action(work_ccb);
	uint32_t status = work_ccb->ccb_h.status & CAM_STATUS_MASK;
	if (status != CAM_REQ_CMP || (work_ccb->cpi.hba_misc & PIM_NOINITIATOR)) {
		// For a controller that cannot be an initiator the inquiry status is already CAM_REQ_CMP,
		// so the request succeeds without a scan.
		request_ccb->ccb_h.status = status;
		xpt_free_ccb(work_ccb);
		xpt_done(request_ccb);
		return;
	}
	auto *scan_info = (struct bus_scan_state *)malloc(sizeof(struct bus_scan_state), M_TEMP,
							   M_WAITOK | M_ZERO);
	scan_info->request_ccb = request_ccb;
	scan_info->cpi = &work_ccb->cpi;
	struct ccb_pathinq *cpi = scan_info->cpi;
	if (cpi->hba_misc & PIM_SEQSCAN) {
		// With the initiator at 0 the first target to try is 1.
		u_int first = cpi->initiator_id == 0 ? 1 : 0;
		// In sequential mode the counter holds the target being scanned; in parallel mode, below,
		// it holds the number of targets still unfinished.
		scan_info->counter = (int)first;
		if (first > cpi->max_target) {
			scan_finished(scan_info, nullptr);
			return;
		}
		status = start_target(scan_info, first);
		if (status != CAM_REQ_CMP) {
			scan_info->status = status;
			scan_finished(scan_info, nullptr);
		}
		return;
	}
	// Set in full before the first target is started, as a lun scan may complete at any time after
	// that. With max_target 15 and initiator 7 it is 16 - 1 = 15.
	scan_info->counter = (int)cpi->max_target + 1;
	if (cpi->initiator_id <= cpi->max_target)
		scan_info->counter--;
	int to_start = scan_info->counter;
	for (u_int i = 0; i <= cpi->max_target; i++) {
		if (i == cpi->initiator_id)
			continue;
		status = start_target(scan_info, i);
		to_start--;
		if (status != CAM_REQ_CMP) {
			// Targets not started will not come back.
			scan_info->status = status;
			// Takes off the failed target and those never tried. With max_target 7 and initiator 7
			// the counter starts at 7; a failure at target 2 leaves to_start at 4, so 5 come off
			// and the 2 for targets 0 and 1 remain. If those have already completed, the counter
			// is 0 and the scan must end here.
			scan_info->counter -= to_start + 1;
			if (scan_info->counter == 0)
				scan_finished(scan_info, nullptr);
			return;
		}
	}
}

// NOHILUNS overrides everything, then HILUNS allows. Without either flag, both a revision above 2
// and cam_srch_hi are needed.
bool lun_allowed_above_7(struct xpt_device *first)
{
	uint8_t q = first->quirk->quirks;
	if (q & CAM_QUIRK_NOHILUNS)
		return false;
	return (q & CAM_QUIRK_HILUNS) || (SID_ANSI_REV(first->inq_data) > 2 && cam_srch_hi);
}

// The next lun to scan on the target, or -1.
int64_t next_lun(union ccb *ccb, struct xpt_target *target, lun_id_t lun)
{
	struct xpt_device *dev = ccb->ccb_h.path->device;
	// A lun that is present lets the search go on without cam_srch_hi; a gap above lun 7 needs it.
	// Take a revision 3 device with luns 0 to 9, no flags and cam_srch_hi 0: each present lun
	// leads to the next, lun 10 is missing, and the search stops there.
	if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
		uint8_t q = dev->quirk->quirks;
		if (q & CAM_QUIRK_NOLUNS)
			return -1;
		if (lun <= 6 || (q & CAM_QUIRK_HILUNS) ||
		    (!(q & CAM_QUIRK_NOHILUNS) && SID_ANSI_REV(dev->inq_data) > 2))
			return (int64_t)lun + 1;
		return -1;
	}
	struct xpt_device *first = TAILQ_FIRST(&target->ed_entries);
	if (first == nullptr)
		return -1;
	// True if the target has any entry besides a lone lun 0. When lun 0 is missing and nothing
	// else is known, higher luns are not tried.
	bool another = first->lun_id != 0 || TAILQ_NEXT(first, links) != nullptr;
	if (lun == 0 && !another)
		return -1;
	if (lun <= 6 || lun_allowed_above_7(first))
		return (int64_t)lun + 1;
	return -1;
}

void lun_scan_done(union ccb *request_ccb)
{
	// Read before the CCB is set up again for another function.
	auto *scan_info = (struct bus_scan_state *)request_ccb->ccb_h.periph_priv[0].ptr;
	struct xpt_path *path = request_ccb->ccb_h.path;
	path_id_t path_id = path->bus->path_id;
	target_id_t target_id = path->target->target_id;
	lun_id_t lun = path->device->lun_id;
	// The finished scan CCB is reused to ask whether the device is now there; next_lun decides
	// from that status.
	xpt_setup_ccb(&request_ccb->ccb_h, path, request_ccb->ccb_h.pinfo.priority);
	request_ccb->ccb_h.func_code = XPT_GET_DEVICE;
	xpt_action(request_ccb);
	int64_t next = next_lun(request_ccb, path->target, lun);
	struct ccb_pathinq *cpi = scan_info->cpi;
	struct xpt_path *newpath;
	if (next >= 0 && (uint64_t)next <= cpi->max_lun) {
		uint32_t status = xpt_create_path(&newpath, xpt_periph, path_id, target_id,
						  (lun_id_t)next);
		if (status == CAM_REQ_CMP) {
			// The old path is given up only once the new one exists, because on failure the code
			// below still needs it.
			xpt_free_path(path);
			issue_lun_scan(scan_info, request_ccb, newpath);
			return;
		}
		// A failure here ends this target alone. No error is recorded in scan_info, so the scan as
		// a whole can still succeed.
		printf("xpt_scan_bus: xpt_create_path failed with status %#x, halting LUN scan\n",
		       status);
	}
	// This target is done.
	if (!(cpi->hba_misc & PIM_SEQSCAN)) {
		xpt_free_path(path);
		xpt_free_ccb(request_ccb);
		if (--scan_info->counter == 0)
			scan_finished(scan_info, nullptr);
		return;
	}
	// Moves to the next target and steps over the initiator: with initiator 7, target 6 is
	// followed by 8.
	scan_info->counter++;
	if ((u_int)scan_info->counter == cpi->initiator_id)
		scan_info->counter++;
	if ((u_int)scan_info->counter > cpi->max_target) {
		scan_finished(scan_info, request_ccb);
		return;
	}
	uint32_t status = xpt_create_path(&newpath, xpt_periph, path_id,
					  (target_id_t)scan_info->counter, 0);
	if (status != CAM_REQ_CMP) {
		printf("xpt_scan_bus: xpt_create_path failed with status %#x, bus scan halted\n",
		       status);
		scan_info->status = status;
		// The CCB still carries the old path, and scan_finished frees both.
		scan_finished(scan_info, request_ccb);
		return;
	}
	xpt_free_path(path);
	issue_lun_scan(scan_info, request_ccb, newpath);
}

} // namespace

// Both the entry point and the completion callback of a bus scan; the function code tells which. A
// whole-bus request starts the scan, a finished lun scan moves it on.
extern "C" void xpt_scan_bus(struct cam_periph *, union ccb *request_ccb)
{
	switch (request_ccb->ccb_h.func_code) {
	case XPT_WHOLE_BUS_SCAN:
		start_bus_scan(request_ccb);
		break;
	case XPT_ONE_LUN_SCAN:
		lun_scan_done(request_ccb);
		break;
	default:
		break;
	}
}

namespace {

int xptconfigbuscountfunc(struct xpt_bus *bus, void *)
{
	if (bus->path_id == CAM_XPT_PATH_ID)
		return 1;
	// Counted even if the path below cannot be made, since xptconfigfunc visits this bus as well
	// and counts it off.
	busses_to_config++;
	struct xpt_path path;
	if (xpt_compile_path(&path, nullptr, bus->path_id, CAM_TARGET_WILDCARD,
			     CAM_LUN_WILDCARD) != CAM_REQ_CMP)
		return 1;
	union ccb *ccb = xpt_alloc_ccb();
	if (path_inquiry(&path, ccb) == CAM_REQ_CMP && (ccb->cpi.hba_inquiry & PI_NEGOTIATES) &&
	    !(ccb->cpi.hba_misc & PIM_NOBUSRESET))
		busses_to_reset++;
	xpt_free_ccb(ccb);
	xpt_release_path(&path);
	return 1;
}

int xptconfigfunc(struct xpt_bus *bus, void *)
{
	if (bus->path_id == CAM_XPT_PATH_ID)
		return 1;
	union ccb *work_ccb = xpt_alloc_ccb();
	struct xpt_path *path;
	uint32_t status = xpt_create_path(&path, xpt_periph, bus->path_id, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD);
	if (status != CAM_REQ_CMP) {
		printf("xptconfigfunc: xpt_create_path failed with status %#x for bus %d\n", status,
		       bus->path_id);
		printf("xptconfigfunc: halting bus configuration\n");
		xpt_free_ccb(work_ccb);
		// xpt_finishconfig counts a bus off only when given a CCB, so with null it has to be done
		// here first.
		busses_to_config--;
		xpt_finishconfig(xpt_periph, nullptr);
		return 0;
	}
	status = path_inquiry(path, work_ccb);
	if (status != CAM_REQ_CMP) {
		printf("xptconfigfunc: CPI failed on bus %d with status %d\n", bus->path_id, status);
		// The bus is skipped, and counted as done.
		xpt_free_path(path);
		xpt_free_ccb(work_ccb);
		busses_to_config--;
		xpt_finishconfig(xpt_periph, nullptr);
		return 1;
	}
	bool can_negotiate = (work_ccb->cpi.hba_inquiry & PI_NEGOTIATES) != 0;
	if (!(work_ccb->cpi.hba_misc & PIM_NOBUSRESET) && can_negotiate) {
		xpt_setup_ccb(&work_ccb->ccb_h, path, CAM_PRIORITY_NORMAL);
		work_ccb->ccb_h.func_code = XPT_RESET_BUS;
		// No callback is needed: the reset's status is taken when xpt_action returns, and
		// xpt_finishconfig is called directly below.
		work_ccb->ccb_h.cbfcnp = nullptr;
		xpt_action(work_ccb);
	} else {
		// Passes the bus off as already reset. The status is still CAM_REQ_CMP from the inquiry,
		// so xpt_finishconfig goes straight on to the scan.
		work_ccb->ccb_h.func_code = XPT_RESET_BUS;
	}
	xpt_finishconfig(xpt_periph, work_ccb);
	return 1;
}

} // namespace

extern "C" void xpt_config(void *)
{
	busses_to_config = 0;
	busses_to_reset = 0;
	// All buses are counted before any is started. Otherwise a bus that finished quickly could
	// bring the count to zero while others were still to come.
	xpt_for_all_busses(xptconfigbuscountfunc, nullptr);
	if (busses_to_config == 0) {
		// With no buses the drivers still need their init calls and the boot hook must still be
		// released.
		xpt_finishconfig(xpt_periph, nullptr);
		return;
	}
	if (busses_to_reset > 0 && scsi_delay >= 2000)
		printf("Waiting %d seconds for SCSI devices to settle\n", scsi_delay / 1000);
	xpt_for_all_busses(xptconfigfunc, nullptr);
}

// Runs up to twice per bus: after the reset it turns the same CCB into a whole-bus scan that calls
// back here, and after the scan, or a failed reset, it counts the bus off. A null CCB just checks
// whether everything is done.
extern "C" void xpt_finishconfig(struct cam_periph *, union ccb *done_ccb)
{
	if (done_ccb != nullptr) {
		if (done_ccb->ccb_h.func_code == XPT_RESET_BUS &&
		    (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
			done_ccb->ccb_h.func_code = XPT_WHOLE_BUS_SCAN;
			done_ccb->ccb_h.cbfcnp = xpt_finishconfig;
			done_ccb->crcn.flags = 0;
			xpt_action(done_ccb);
			return;
		}
		xpt_free_path(done_ccb->ccb_h.path);
		busses_to_config--;
	}
	if (busses_to_config == 0) {
		// Drivers are initialised after the last scan, when the devices are already known, and the
		// hook is released last.
		for (int i = 0; i < nperiph_drivers; i++)
			if (periph_drivers[i]->init != nullptr)
				periph_drivers[i]->init();
		xpt_for_all_devices(xptpassannouncefunc, nullptr);
		if (xpt_config_hook != nullptr) {
			config_intrhook_disestablish(xpt_config_hook);
			free(xpt_config_hook, M_TEMP);
			xpt_config_hook = nullptr;
		}
	}
	if (done_ccb != nullptr)
		xpt_free_ccb(done_ccb);
}

extern "C" void xpt_init(void *)
{
	struct cam_devq *devq = cam_simq_alloc(16);
	struct cam_sim *xpt_sim =
	    cam_sim_alloc(xptaction, xptpoll, "xpt", nullptr, 0, 0, 0, devq);
	xpt_max_ccbs = 16;
	// Set before registration, which sorts the bus by this id and leaves it alone for the SIM
	// named "xpt".
	xpt_sim->path_id = CAM_XPT_PATH_ID;
	xpt_bus_register(xpt_sim, 0);
	struct xpt_path *path;
	uint32_t status = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD);
	if (status != CAM_REQ_CMP) {
		printf("xpt_init: xpt_create_path failed with status %#x, failing attach\n",
		       status);
		return;
	}
	cam_periph_alloc(xptregister, nullptr, nullptr, nullptr, "xpt", CAM_PERIPH_BIO, path,
			 nullptr, 0, xpt_sim);
	xpt_free_path(path);
	// xpt_periph was filled in by xptregister during the allocation above, so this has to follow
	// it.
	xpt_sim->softc = xpt_periph;
	xpt_config_hook = (struct intr_config_hook *)malloc(sizeof(struct intr_config_hook),
							    M_TEMP, M_NOWAIT | M_ZERO);
	if (xpt_config_hook == nullptr) {
		printf("xpt_init: Cannot malloc config hook - failing attach\n");
		return;
	}
	// The scan is put off to this hook instead of being run here.
	xpt_config_hook->ich_func = xpt_config;
	if (config_intrhook_establish(xpt_config_hook) != 0) {
		free(xpt_config_hook, M_TEMP);
		xpt_config_hook = nullptr;
		printf("xpt_init: config_intrhook_establish failed - failing attach\n");
	}
	xpt_cambio_init();
}

// Module events.

extern "C" int cam_module_event_handler(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		xpt_init(nullptr);
		return 0;
	case MOD_UNLOAD:
		// Once loaded, the module refuses to be unloaded.
		return EBUSY;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t cam_moduledata = {"cam", cam_module_event_handler, nullptr};
DECLARE_MODULE(cam, cam_moduledata, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
