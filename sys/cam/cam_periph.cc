// Peripheral life cycle (allocation with unit numbers from the device
// hints, references, invalidation), the open/close lock, synchronous
// commands, queue freeze helpers, user-buffer mapping for pass-through
// requests and the get-pass-through ioctl. Recovery of failed commands is
// in cam_periph_error.cc.

#include "cam/cam_periph.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/buf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vm/vm_pager.h"

// Manages peripheral instances from creation to release and supplies the helpers with which
// drivers run commands. cam_periph_alloc picks a unit number, creates a path, links the instance
// into its driver's unit list and runs the constructor. The reference count and the invalid flag
// together decide its end: camperiphfree runs when the count is zero and the instance is invalid,
// whichever comes last. To run a command, a driver takes a CCB from cam_periph_getccb and passes
// it to cam_periph_runccb, which waits, consults an error routine and releases a frozen queue. For
// requests with buffers in user memory, cam_periph_mapmem comes before the command and
// cam_periph_unmapmem after it.
MALLOC_DEFINE(M_CAMPERIPH, "CAM periph", "CAM peripheral buffers");

extern "C" {
// All three are in milliseconds. A loader tunable gives the starting value and the sysctl can
// change it at run time.
int periph_selto_delay = 1000;
int periph_noresrc_delay = 500;
int periph_busy_delay = 500;
}
TUNABLE_INT("kern.cam.periph_selto_delay", &periph_selto_delay);
TUNABLE_INT("kern.cam.periph_noresrc_delay", &periph_noresrc_delay);
TUNABLE_INT("kern.cam.periph_busy_delay", &periph_busy_delay);
SYSCTL_DECL(_kern_cam);
SYSCTL_INT(_kern_cam, OID_AUTO, periph_selto_delay, CTLFLAG_RW, &periph_selto_delay, 0,
	   "Delay between retries of a command after a selection time-out (ms)");
SYSCTL_INT(_kern_cam, OID_AUTO, periph_noresrc_delay, CTLFLAG_RW, &periph_noresrc_delay, 0,
	   "Delay between retries of a command the SIM had no resources for (ms)");
SYSCTL_INT(_kern_cam, OID_AUTO, periph_busy_delay, CTLFLAG_RW, &periph_busy_delay, 0,
	   "Delay between retries of a command refused as busy (ms)");

namespace {

struct periph_driver *find_driver(const char *name)
{
	for (int i = 0; i < nperiph_drivers; i++)
		if (strcmp(periph_drivers[i]->driver_name, name) == 0)
			return periph_drivers[i];
	return nullptr;
}

// Sets *who only when it returns true.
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

// Returns the first usable unit from newunit upwards. A wired device may take a unit that a hint
// reserves; an unwired one steps over it. With unit 0 in use and unit 1 reserved, an unwired
// search from 0 returns 2.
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
				// Having lost its own unit, the device continues as an unwired one, so it can't
				// take a unit reserved for another.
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

// Looks for a hint that wires this address to a unit. A hint matches if none of its "at", "target"
// and "lun" values disagrees and at least one is present. A hint for scbus0 and target 3 without a
// lun matches each LUN of that target: the first gets the unit, the next is reported as a
// duplicate and goes on unwired.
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
		// A hint with none of the three keys would otherwise match whatever device comes along.
		if (keyed)
			return camperiphnextunit(p_drv, (u_int)dunit, 1, pathid, target, lun);
	}
	return camperiphnextunit(p_drv, 0, 0, pathid, target, lun);
}

// Keeps the list in ascending unit order. The generation changes with each insertion and removal,
// so a walker that saved it can tell that its position is stale.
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

// Final teardown, reached from cam_periph_release or cam_periph_invalidate once the periph is
// invalid and has no references. The destructor goes first, while the periph is still listed and
// its path still valid.
void camperiphfree(struct cam_periph *periph)
{
	struct periph_driver *drv = find_driver(periph->periph_name);
	if (drv == nullptr) {
		printf("camperiphfree: attempt to free non-existant periph\n");
		return;
	}
	if (periph->periph_dtor != nullptr)
		periph->periph_dtor(periph);
	// Must come before the deferred callback. That callback may call cam_periph_alloc for the same
	// path, which would find this instance if it were still listed and refuse the request.
	TAILQ_REMOVE(&drv->units, periph, unit_links);
	drv->generation++;
	xpt_remove_periph(periph);
	// A device arrived at this path while the old instance was dying, and its event is delivered
	// now. The argument is built afresh: path data for a registered path, device data for a found
	// device, null for other events.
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
	// The path goes only now because the destructor and the deferred callback may both use it.
	xpt_free_path(periph->path);
	free(periph, M_CAMPERIPH);
}

} // namespace

// With a null name the units of each driver are searched and the first one on an equal path is
// returned, so the order of the drivers decides between several.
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
		// An invalid instance still occupies the path. The callback and event are stored in it and
		// camperiphfree replays them after the last release. There is room for one such event, so
		// a second attempt is rejected.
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
	// M_NOWAIT makes failure an ordinary outcome, and M_ZERO supplies the cleared flags that the
	// rest of the life cycle starts from.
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
	// Only the pointer is kept, so the string must outlive the periph; camperiphfree finds the
	// driver by it.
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
	// The periph is fully linked before its constructor runs. If that fails, the steps are undone
	// in reverse order but periph_dtor is not called, so a failing constructor has to release what
	// it acquired itself.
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

// A count of zero alone doesn't free a periph; it must be invalid as well. The caller must not
// touch the periph after giving up its reference.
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
	// Set after periph_oninval has returned, so that a reference dropped inside that callback
	// can't free the periph while it is still in use. Being set, it also keeps the callback from
	// running a second time.
	periph->flags |= CAM_PERIPH_INVALID;
	// Cancels a stored arrival, since the device that arrived is now gone too.
	periph->flags &= ~CAM_PERIPH_NEW_DEV_FOUND;
	if (periph->refcount == 0)
		camperiphfree(periph);
}

// The no-op CCB exists only to carry the freeze flag. Each freeze adds to a count and needs its
// own cam_release_devq.
extern "C" void cam_freeze_devq(struct xpt_path *path)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_NOP;
	ccb.ccb_h.flags = CAM_DEV_QFREEZE;
	xpt_action(&ccb);
}

// Returns the queue's freeze count. With getcount_only the request carries CAM_DEV_QFREEZE, which
// makes it report the count without lowering it.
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
	// If the clock was set back, the event counts as having just happened, which limits the wait
	// to duration_ms.
	if (elapsed_ms < 0)
		elapsed_ms = 0;
	if (elapsed_ms < (int64_t)duration_ms) {
		// The release is paired with this freeze and takes effect when its timer runs out, so no
		// later call is needed to restart the queue.
		cam_freeze_devq(periph->path);
		cam_release_devq(periph->path, RELSIM_RELEASE_AFTER_TIMEOUT, 0,
				 (uint32_t)(duration_ms - elapsed_ms), 0);
	}
}

// The time of the last reset comes from the transport's device statistics, so a call long after
// the reset freezes nothing.
extern "C" void cam_periph_bus_settle(struct cam_periph *periph, u_int bus_settle)
{
	union ccb cgds;
	bzero(&cgds, sizeof(cgds));
	xpt_setup_ccb(&cgds.ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	cgds.ccb_h.func_code = XPT_DEVICE_STATS;
	xpt_action(&cgds);
	cam_periph_freeze_after_event(periph, &cgds.cgds.last_reset, bus_settle);
}

extern "C" void cam_periph_async(struct cam_periph *periph, uint32_t code,
				 struct xpt_path *path, void *arg)
{
	(void)path;
	(void)arg;
	switch (code) {
	case ev_bus_reset:
	case ev_device_reset:
		cam_periph_bus_settle(periph, (u_int)scsi_delay);
		break;
	case ev_lost_device:
		cam_periph_invalidate(periph);
		break;
	default:
		break;
	}
}

// Takes a reference before waiting, so the periph can't be freed while the caller sleeps. On
// success the reference is kept until cam_periph_unlock; on an error it is given back. The result
// is ENXIO for a null periph or one invalidated during the wait, or else the error from tsleep.
extern "C" int cam_periph_lock(struct cam_periph *periph, int priority)
{
	if (cam_periph_acquire(periph) != CAM_REQ_CMP)
		return ENXIO;
	while (periph->flags & CAM_PERIPH_LOCKED) {
		// Set again on each pass: cam_periph_unlock clears it and wakes all sleepers, and those
		// that don't get the lock must ask anew.
		periph->flags |= CAM_PERIPH_LOCK_WANTED;
		int error = tsleep(periph, priority, "caplck", 0);
		if (error != 0) {
			cam_periph_release(periph);
			return error;
		}
		if (periph->flags & CAM_PERIPH_INVALID) {
			cam_periph_release(periph);
			return ENXIO;
		}
	}
	periph->flags |= CAM_PERIPH_LOCKED;
	return 0;
}

extern "C" void cam_periph_unlock(struct cam_periph *periph)
{
	periph->flags &= ~CAM_PERIPH_LOCKED;
	if (periph->flags & CAM_PERIPH_LOCK_WANTED) {
		periph->flags &= ~CAM_PERIPH_LOCK_WANTED;
		wakeup(periph);
	}
	// Comes last because it may free the periph.
	cam_periph_release(periph);
}

// Asks the scheduler for a CCB and sleeps until there is one on ccb_list. A smaller number is a
// more urgent priority, so immediate_priority is only ever lowered here.
extern "C" union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority)
{
	while (SLIST_FIRST(&periph->ccb_list) == nullptr) {
		if (periph->immediate_priority > priority)
			periph->immediate_priority = priority;
		xpt_schedule(periph, priority);
		// xpt_schedule may supply the CCB before it returns. Sleeping then would mean waiting for
		// a wakeup that has already happened.
		if (SLIST_FIRST(&periph->ccb_list) != nullptr)
			break;
		tsleep(&periph->ccb_list, PRIBIO, "cgticb", 0);
	}
	struct ccb_hdr *h = SLIST_FIRST(&periph->ccb_list);
	SLIST_REMOVE_HEAD(&periph->ccb_list, periph_links.sle);
	return (union ccb *)h;
}

extern "C" void cam_periph_ccbwait(union ccb *ccb)
{
	// An immediate request is finished when xpt_action returns, whatever
	// its status (a peripheral-list miss leaves it 0): xpt_done never
	// completes one, so nothing would wake its waiter.
	if (!(ccb->ccb_h.func_code & XPT_FC_QUEUED))
		return;
	// The sleep is on the address of cbfcnp, so the completion callback of the CCB must wake that
	// same address.
	if (ccb->ccb_h.pinfo.index != CAM_UNQUEUED_INDEX ||
	    (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
		tsleep(&ccb->ccb_h.cbfcnp, PRIBIO, "cbwait", 0);
}

// Starts the CCB and waits for its end. When the error routine returns -1 (ERESTART) the command
// is on its way again and the loop waits once more; another value becomes the result. Without an
// error routine the result is 0 whatever the status, so such a caller has to look at ccb_h.status.
extern "C" int cam_periph_runccb(union ccb *ccb, periph_error_t *error_routine,
				 uint32_t camflags, uint32_t sense_flags, struct devstat *ds)
{
	bool scsi = ccb->ccb_h.func_code == XPT_SCSI_CMD;
	if (ds != nullptr && scsi)
		devstat_start_transaction(ds, nullptr);
	xpt_action(ccb);
	int error = 0;
	do {
		cam_periph_ccbwait(ccb);
		if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP)
			error = 0;
		else if (error_routine != nullptr)
			error = error_routine(ccb, camflags, sense_flags);
		else
			error = 0;
	} while (error == -1);
	// The command came back with the device queue frozen, and further commands would stay held
	// until this freeze is released.
	if (ccb->ccb_h.status & CAM_DEV_QFRZN)
		cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
	if (ds != nullptr && scsi) {
		uint32_t dir = ccb->ccb_h.flags & CAM_DIR_MASK;
		devstat_trans_flags how = dir == CAM_DIR_NONE  ? DEVSTAT_NO_DATA
					  : dir == CAM_DIR_OUT ? DEVSTAT_WRITE
							       : DEVSTAT_READ;
		devstat_end_transaction(ds, ccb->csio.dxfer_len,
					(devstat_tag_type)(ccb->csio.tag_action & 0x3), how, nullptr,
					nullptr);
	}
	return error;
}

extern "C" int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, caddr_t addr,
				periph_error_t *error_routine)
{
	(void)error_routine;
	if (cmd != CAMGETPASSTHRU)
		return ENOTTY;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, periph->path, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_PERIPH_LIST;
	ccb->cgdl.index = 0;
	ccb->cgdl.status = CAM_GDEVLIST_MORE_DEVS;
	bool found = false;
	// A list that keeps changing under us is walked again, but not forever.
	for (int restarts = 0; ccb->cgdl.status == CAM_GDEVLIST_MORE_DEVS;) {
		xpt_action(ccb);
		// The last entry arrives with a status other than MORE_DEVS, yet its name is valid and is
		// compared too.
		if (ccb->cgdl.status != CAM_GDEVLIST_LIST_CHANGED &&
		    ccb->cgdl.status != CAM_GDEVLIST_ERROR &&
		    strcmp(ccb->cgdl.periph_name, "pass") == 0) {
			found = true;
			break;
		}
		// Starts over from index 0 at most 999 times. On the 1000th such answer the status is left
		// alone, which ends the loop with found still false.
		if ((ccb->cgdl.status == CAM_GDEVLIST_LIST_CHANGED ||
		     ccb->cgdl.status == CAM_GDEVLIST_ERROR) &&
		    ++restarts < 1000) {
			ccb->cgdl.index = 0;
			ccb->cgdl.status = CAM_GDEVLIST_MORE_DEVS;
		}
	}
	// Finding no "pass" instance is not an error: the call still returns 0 and the empty name
	// tells the caller.
	if (!found) {
		ccb->cgdl.periph_name[0] = '\0';
		ccb->cgdl.unit_number = 0;
	}
	// addr must have room for a whole union ccb, not just for the list request.
	bcopy(ccb, addr, sizeof(union ccb));
	xpt_free_ccb(ccb);
	return 0;
}

namespace {

// A nonzero p_lock keeps the process from being swapped out while its buffers are mapped into the
// kernel. cam_periph_mapmem takes the hold and cam_periph_unmapmem drops it.
void proc_hold(struct proc *p)
{
	PROC_LOCK(p);
	p->p_lock++;
	PROC_UNLOCK(p);
}

void proc_drop(struct proc *p)
{
	PROC_LOCK(p);
	p->p_lock--;
	PROC_UNLOCK(p);
}

// Puts the user address back into the CCB before the pbuf is returned, since bp must not be read
// after relpbuf.
void unmap_one(struct buf *bp, uint8_t **ptr)
{
	*ptr = (uint8_t *)bp->b_saveaddr;
	vunmapbuf(bp);
	relpbuf(bp, nullptr);
}

} // namespace

// Replaces the user pointers in the CCB with kernel mappings of the same memory. num_bufs_used
// must be 0 on entry because it is counted up from there. Either all buffers get mapped, or those
// already mapped are undone and an error is returned.
extern "C" int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo)
{
	uint8_t **data_ptrs[CAM_PERIPH_MAXMAPS];
	uint32_t lengths[CAM_PERIPH_MAXMAPS];
	uint32_t dirs[CAM_PERIPH_MAXMAPS];
	int numbufs;
	switch (ccb->ccb_h.func_code) {
	case XPT_MATCH_DEVICES:
		if (ccb->cdm.match_buf_len == 0) {
			printf("cam_periph_mapmem: invalid match buffer length 0\n");
			return EINVAL;
		}
		// Patterns go in slot 0 and matches in slot 1. cam_periph_unmapmem rebuilds the same order
		// from the number of buffers, so the two must agree.
		if (ccb->cdm.pattern_buf_len > 0) {
			data_ptrs[0] = (uint8_t **)&ccb->cdm.patterns;
			lengths[0] = ccb->cdm.pattern_buf_len;
			dirs[0] = CAM_DIR_OUT;
			data_ptrs[1] = (uint8_t **)&ccb->cdm.matches;
			lengths[1] = ccb->cdm.match_buf_len;
			dirs[1] = CAM_DIR_IN;
			numbufs = 2;
		} else {
			data_ptrs[0] = (uint8_t **)&ccb->cdm.matches;
			lengths[0] = ccb->cdm.match_buf_len;
			dirs[0] = CAM_DIR_IN;
			numbufs = 1;
		}
		break;
	case XPT_SCSI_CMD:
	case XPT_TARGET_CONTINUE:
		if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE)
			return 0;
		data_ptrs[0] = &ccb->csio.data_ptr;
		lengths[0] = ccb->csio.dxfer_len;
		dirs[0] = ccb->ccb_h.flags & CAM_DIR_MASK;
		numbufs = 1;
		break;
	default:
		return EINVAL;
	}
	for (int i = 0; i < numbufs; i++) {
		// The offset within the first page counts, because whole pages are mapped: with a DFLTPHYS
		// of 65536, a 65536-byte buffer that starts 512 bytes into a page spans 66048 and is
		// refused. Checking before the hold and the first pbuf leaves nothing to undo here.
		uint64_t span = (uint64_t)lengths[i] + ((vm_offset_t)*data_ptrs[i] & PAGE_MASK);
		if (span > DFLTPHYS) {
			printf("cam_periph_mapmem: attempt to map %lu bytes, which is greater "
			       "than DFLTPHYS(%d)\n",
			       (u_long)span, DFLTPHYS);
			return E2BIG;
		}
	}
	struct proc *p = curthread->td_proc;
	proc_hold(p);
	for (int i = 0; i < numbufs; i++) {
		struct buf *bp = getpbuf(nullptr);
		// Hands the pbuf's own kernel address to vmapbuf, which swaps the two: afterwards b_data
		// is the kernel mapping and b_saveaddr the user address that unmap_one puts back.
		bp->b_saveaddr = bp->b_data;
		bp->b_data = (caddr_t)*data_ptrs[i];
		bp->b_bufsize = lengths[i];
		bp->b_bcount = lengths[i];
		// Data out: the device reads user memory; data in: it writes it.
		bp->b_iocmd = dirs[i] == CAM_DIR_OUT ? BIO_WRITE : BIO_READ;
		if (vmapbuf(bp) < 0) {
			// This pbuf was never mapped, so it only gets its own address back before it returns
			// to the pool. The earlier ones need the full unmap_one.
			bp->b_data = (caddr_t)bp->b_saveaddr;
			relpbuf(bp, nullptr);
			for (int j = 0; j < i; j++)
				unmap_one(mapinfo->bp[j], data_ptrs[j]);
			mapinfo->num_bufs_used = 0;
			proc_drop(p);
			return EACCES;
		}
		mapinfo->bp[i] = bp;
		*data_ptrs[i] = (uint8_t *)bp->b_data;
		mapinfo->num_bufs_used++;
	}
	return 0;
}

// Has to run in the process that called cam_periph_mapmem, because the hold is dropped on the
// current one. It also needs the CCB's function code unchanged, as that selects the pointers to
// restore.
extern "C" void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo)
{
	uint8_t **data_ptrs[CAM_PERIPH_MAXMAPS];
	int numbufs = mapinfo->num_bufs_used;
	switch (ccb->ccb_h.func_code) {
	case XPT_MATCH_DEVICES:
		if (numbufs == 2) {
			data_ptrs[0] = (uint8_t **)&ccb->cdm.patterns;
			data_ptrs[1] = (uint8_t **)&ccb->cdm.matches;
		} else {
			data_ptrs[0] = (uint8_t **)&ccb->cdm.matches;
		}
		break;
	case XPT_SCSI_CMD:
	case XPT_TARGET_CONTINUE:
		data_ptrs[0] = &ccb->csio.data_ptr;
		break;
	default:
		numbufs = 0;
		break;
	}
	for (int i = 0; i < numbufs; i++)
		unmap_one(mapinfo->bp[i], data_ptrs[i]);
	// Leaves mapinfo ready for another cam_periph_mapmem, which counts up from 0.
	mapinfo->num_bufs_used = 0;
	proc_drop(curthread->td_proc);
}
