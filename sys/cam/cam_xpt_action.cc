// The dispatcher: xpt_action for every function code, the allocation and
// send queues with their openings, freezing and releasing, completion in
// the "cambio" software interrupt and polled execution.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "i386/include/clock.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

extern "C" {
// CCBs made by xpt_get_ccb and not yet freed, including those idle on ccb_freeq.
int xpt_ccb_count;
// High-power commands that may still be started. One is taken for each such CCB sent and returned
// by complete_one.
int num_highpower = 4;
}

namespace {

// Idle CCBs kept for reuse. They keep their old contents, so a CCB taken from here is not zeroed.
SLIST_HEAD(, ccb_hdr) ccb_freeq = SLIST_HEAD_INITIALIZER(ccb_freeq);
// High-power CCBs waiting for budget. Each is still in its device's heap while linked here, and
// its device carries one freeze on its account.
TAILQ_HEAD(, ccb_hdr) highpowerq = TAILQ_HEAD_INITIALIZER(highpowerq);

// Null for the dead SIM; callers take that to mean there is nothing to schedule or run.
struct cam_devq *devq_of(struct xpt_bus *bus)
{
	return bus->sim == &cam_dead_sim ? nullptr : bus->sim->devq;
}

// The heap must not be empty, since camq_first returns null then.
uint32_t first_priority(struct camq *q)
{
	return camq_first(q)->priority;
}

// Queues the device for a CCB when it has openings and a waiting peripheral, at the priority of
// its most urgent one. Returns 1 only if the device was newly queued, which tells the caller to
// run the queue.
int schedule_dev_allocq(struct xpt_bus *bus, struct xpt_device *dev)
{
	struct cam_devq *devq = devq_of(bus);
	if (devq == nullptr || dev->ccbq.devq_openings <= 0 || dev->drvq.entries == 0)
		return 0;
	if (dev->flags & CAM_DEV_RESIZE_QUEUE_NEEDED) {
		// Finishes a reduction begun by xpt_dev_ccbq_resize. The size is the current total, so 3
		// free openings and 5 active CCBs give 8.
		cam_ccbq_resize(&dev->ccbq, dev->ccbq.dev_openings + dev->ccbq.dev_active);
		dev->flags &= ~CAM_DEV_RESIZE_QUEUE_NEEDED;
	}
	return xpt_schedule_dev(&devq->alloc_queue, &dev->alloc_ccb_entry.pinfo,
				first_priority(&dev->drvq));
}

int schedule_dev_sendq(struct xpt_bus *bus, struct xpt_device *dev)
{
	struct cam_devq *devq = devq_of(bus);
	// A device that is frozen, has no openings or has nothing pending stays out of the send queue.
	// The code that ends such a state must call this again, as release_devq_device and
	// complete_one do.
	if (devq == nullptr || dev->qfrozen_cnt != 0 || dev->ccbq.dev_openings <= 0 ||
	    cam_ccbq_pending_ccb_count(&dev->ccbq) == 0)
		return 0;
	return xpt_schedule_dev(&devq->send_queue, &dev->send_ccb_entry.pinfo,
				first_priority(&dev->ccbq.queue));
}

// Turns one opening into one active CCB. The sum of dev_active and dev_openings does not change,
// and xpt_dev_ccbq_resize relies on it as the device's total.
void make_active(struct xpt_device *dev, struct ccb_hdr *ccb_h)
{
	TAILQ_INSERT_TAIL(&dev->ccbq.active_ccbs, ccb_h, xpt_links.tqe);
	ccb_h->pinfo.index = CAM_ACTIVE_INDEX;
	dev->ccbq.dev_active++;
	dev->ccbq.dev_openings--;
}

// Searches by pointer, because a CCB that was never sent has no valid links in this list to test.
bool is_active(struct xpt_device *dev, struct ccb_hdr *ccb_h)
{
	struct ccb_hdr *h;
	TAILQ_FOREACH(h, &dev->ccbq.active_ccbs, xpt_links.tqe)
		if (h == ccb_h)
			return true;
	return false;
}

// A SIM that freezes while handling a CCB gets that CCB back to requeue.
void mark_requeue(struct xpt_device *dev)
{
	if (dev == nullptr)
		return;
	// make_active appends just before sim_action runs, so the tail is the CCB being handed over.
	// If its status has already been set, it is left alone.
	struct ccb_hdr *last = TAILQ_LAST(&dev->ccbq.active_ccbs, ccb_hdr_tailq);
	if (last != nullptr && (last->status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
		last->status = CAM_REQUEUE_REQ;
}

void release_devq_device(struct xpt_device *dev, u_int count, int run_queue)
{
	if (dev->qfrozen_cnt == 0)
		return;
	// Releasing more than is held must not wrap the unsigned count: 5 asked with 2 held releases
	// 2.
	if (count > dev->qfrozen_cnt)
		count = dev->qfrozen_cnt;
	dev->qfrozen_cnt -= count;
	if (dev->qfrozen_cnt != 0)
		return;
	dev->flags &= ~CAM_DEV_REL_ON_COMPLETE;
	// A time-out left armed would fire later and release a freeze taken after this one.
	if (dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) {
		callout_stop(&dev->callout);
		dev->flags &= ~CAM_DEV_REL_TIMEOUT_PENDING;
	}
	struct xpt_bus *bus = dev->target->bus;
	if (schedule_dev_sendq(bus, dev) && run_queue)
		xpt_run_dev_sendq(bus);
}

void release_devq_timeout(void *arg)
{
	auto *dev = (struct xpt_device *)arg;
	// Cleared before the release, so release_devq_device does not try to stop the callout that is
	// now running.
	dev->flags &= ~CAM_DEV_REL_TIMEOUT_PENDING;
	release_devq_device(dev, 1, 1);
}

void queue_on_device(union ccb *ccb)
{
	struct xpt_path *path = ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	struct xpt_bus *bus = path->bus;
	if (bus->sim == &cam_dead_sim) {
		// The held count drops here as on a live SIM; completion adds it back.
		dev->ccbq.held--;
		make_active(dev, &ccb->ccb_h);
		bus->sim->sim_action(bus->sim, ccb);
		return;
	}
	// A CCB counts as held while its peripheral has it. Here it moves to the device's heap;
	// complete_one or an abort makes it held again.
	dev->ccbq.held--;
	camq_insert(&dev->ccbq.queue, &ccb->ccb_h.pinfo);
	if (schedule_dev_sendq(bus, dev))
		xpt_run_dev_sendq(bus);
}

void action_scsi(union ccb *ccb)
{
	struct ccb_scsiio *csio = &ccb->csio;
	struct xpt_device *dev = ccb->ccb_h.path->device;
	// Devices of SCSI-2 and earlier read the lun from the top three bits of CDB byte 1, so lun 3
	// sets 0x60. Only luns up to 7 fit there. A CDB passed by pointer is not altered.
	if (SID_ANSI_REV(dev->inq_data) <= 2 && dev->lun_id <= 7 &&
	    !(ccb->ccb_h.flags & CAM_CDB_POINTER))
		csio->cdb_io.cdb_bytes[1] |= (uint8_t)(dev->lun_id << 5);
	csio->scsi_status = 0;
}

void action_get_device(union ccb *ccb)
{
	struct xpt_device *dev = ccb->ccb_h.path->device;
	struct ccb_getdev *cgd = &ccb->cgd;
	if (dev->flags & CAM_DEV_UNCONFIGURED) {
		ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		return;
	}
	bcopy(dev->inq_data, cgd->inq_data, sizeof(cgd->inq_data));
	cgd->serial_num_len = dev->serial_num_len;
	if (dev->serial_num_len > 0) {
		bcopy(dev->serial_num, cgd->serial_num, dev->serial_num_len);
		cgd->serial_num[dev->serial_num_len] = '\0';
	}
	ccb->ccb_h.status = CAM_REQ_CMP;
}

void action_periph_list(union ccb *ccb)
{
	struct ccb_getdevlist *cgdl = &ccb->cgdl;
	struct xpt_device *dev = ccb->ccb_h.path->device;
	// Index 0 starts a new walk and accepts any generation. Later calls must bring back the
	// generation stored below; if peripherals came or went meanwhile, the index no longer marks
	// the same place and the caller starts over.
	if (cgdl->index != 0 && cgdl->generation != dev->generation) {
		cgdl->status = CAM_GDEVLIST_LIST_CHANGED;
		return;
	}
	struct cam_periph *p = SLIST_FIRST(&dev->periphs);
	for (u_int i = 0; p != nullptr && i < cgdl->index; i++)
		p = SLIST_NEXT(p, periph_links);
	if (p == nullptr) {
		cgdl->status = CAM_GDEVLIST_ERROR;
		return;
	}
	strlcpy(cgdl->periph_name, p->periph_name, DEV_IDLEN);
	cgdl->unit_number = p->unit_number;
	cgdl->status = SLIST_NEXT(p, periph_links) != nullptr ? CAM_GDEVLIST_MORE_DEVS
								: CAM_GDEVLIST_LAST_DEVICE;
	cgdl->index++;
	cgdl->generation = dev->generation;
	ccb->ccb_h.status = CAM_REQ_CMP;
}

void action_rel_simq(union ccb *ccb)
{
	struct ccb_relsim *crs = &ccb->crs;
	struct xpt_path *path = ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	if (dev == nullptr) {
		ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		return;
	}
	if ((crs->release_flags & RELSIM_ADJUST_OPENINGS) && crs->openings > 0 &&
	    xpt_device_supports_tags(dev->inq_data)) {
		xpt_dev_ccbq_resize(path, (int)crs->openings);
		if (bootverbose) {
			xpt_print_path(path);
			printf("tagged openings now %d\n", crs->openings);
		}
	}
	if (crs->release_flags & RELSIM_RELEASE_AFTER_TIMEOUT) {
		if (dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) {
			// One time-out covers both: this request keeps no count.
			callout_stop(&dev->callout);
		} else {
			// In this function the flag means that the release has been put off, so the count is
			// not dropped at the end.
			ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
		}
		// Milliseconds become ticks: 500 ms at hz 100 is 50 ticks. The product is taken in 64
		// bits, since it could overflow 32.
		callout_reset(&dev->callout, (int)((uint64_t)crs->release_timeout * hz / 1000),
			      release_devq_timeout, dev);
		dev->flags |= CAM_DEV_REL_TIMEOUT_PENDING;
	}
	if ((crs->release_flags & RELSIM_RELEASE_AFTER_CMDCMPLT) &&
	    !(dev->flags & CAM_DEV_REL_ON_COMPLETE)) {
		dev->flags |= CAM_DEV_REL_ON_COMPLETE;
		ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
	}
	// With nothing active no completion would come to end the freeze, so the request then falls
	// through to the immediate release.
	if ((crs->release_flags & RELSIM_RELEASE_AFTER_QEMPTY) &&
	    !(dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) && dev->ccbq.dev_active != 0) {
		dev->flags |= CAM_DEV_REL_ON_QUEUE_EMPTY;
		ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
	}
	if (!(ccb->ccb_h.flags & CAM_DEV_QFREEZE))
		xpt_release_devq(path, 1, 1);
	crs->qfrozen_cnt = dev->qfrozen_cnt;
	ccb->ccb_h.status = CAM_REQ_CMP;
}

struct async_walk {
	struct async_registration *reg;
};

// Tells one listener about one configured device. The path and CCB exist only during the callback,
// so the listener must copy what it keeps. If either cannot be had, this device is passed over;
// returning 1 keeps the walk going.
int found_device_cb(struct xpt_device *device, void *arg)
{
	auto *reg = (struct async_registration *)arg;
	if (device->flags & CAM_DEV_UNCONFIGURED)
		return 1;
	struct xpt_path path;
	struct xpt_target *t = device->target;
	if (xpt_compile_path(&path, nullptr, t->bus->path_id, t->target_id, device->lun_id) !=
	    CAM_REQ_CMP)
		return 1;
	union ccb *ccb = xpt_alloc_ccb_nowait();
	if (ccb != nullptr) {
		xpt_setup_ccb(&ccb->ccb_h, &path, CAM_PRIORITY_NORMAL);
		ccb->ccb_h.func_code = XPT_GET_DEVICE;
		xpt_action(ccb);
		reg->callback(reg->callback_arg, ev_found_device, &path, ccb);
		xpt_free_ccb(ccb);
	}
	xpt_release_path(&path);
	return 1;
}

// Does for a bus what found_device_cb does for a device, with a wildcard target and lun because
// the event concerns the bus as a whole.
int path_registered_cb(struct xpt_bus *bus, void *arg)
{
	auto *reg = (struct async_registration *)arg;
	struct xpt_path path;
	if (xpt_compile_path(&path, nullptr, bus->path_id, CAM_TARGET_WILDCARD,
			     CAM_LUN_WILDCARD) != CAM_REQ_CMP)
		return 1;
	union ccb *ccb = xpt_alloc_ccb_nowait();
	if (ccb != nullptr) {
		xpt_setup_ccb(&ccb->ccb_h, &path, CAM_PRIORITY_NORMAL);
		ccb->ccb_h.func_code = XPT_PATH_INFO;
		xpt_action(ccb);
		reg->callback(reg->callback_arg, ev_path_registered, &path, ccb);
		xpt_free_ccb(ccb);
	}
	xpt_release_path(&path);
	return 1;
}

void action_set_async(union ccb *ccb)
{
	struct ccb_setasync *csa = &ccb->csa;
	struct xpt_device *dev = ccb->ccb_h.path->device;
	struct async_registration *cur;
	// Callback and argument together identify a registration, so one function may be registered
	// several times with different arguments.
	SLIST_FOREACH(cur, &dev->asyncs, links) {
		if (cur->callback == csa->callback && cur->callback_arg == csa->callback_arg)
			break;
	}
	uint32_t added = csa->event_enable;
	if (cur != nullptr) {
		// Only newly enabled events are replayed below. If the old mask was 0x1 and the new one is
		// 0x3, added becomes 0x2.
		added &= ~cur->event_enable;
		if (csa->event_enable == 0) {
			SLIST_REMOVE(&dev->asyncs, cur, async_registration, links);
			free(cur, M_CAMXPT);
			struct xpt_path *p = ccb->ccb_h.path;
			// Drops the registration's reference without letting the release free the device. With
			// one reference for the path and one for the registration, the count goes 2, 3, 2, 1.
			dev->refcount++; // the path keeps its own reference
			xpt_release_device(p->bus, p->target, dev);
			dev->refcount--;
			ccb->ccb_h.status = CAM_REQ_CMP;
			return;
		}
		cur->event_enable = csa->event_enable;
	} else {
		cur = (struct async_registration *)malloc(sizeof(*cur), M_CAMXPT, M_NOWAIT);
		if (cur == nullptr) {
			ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
			return;
		}
		cur->event_enable = csa->event_enable;
		cur->callback = csa->callback;
		cur->callback_arg = csa->callback_arg;
		SLIST_INSERT_HEAD(&dev->asyncs, cur, links);
		// The registration keeps the device in memory until it is removed with an empty event
		// mask.
		dev->refcount++;
	}
	// Replays what is already present, so a listener that registers late still hears of existing
	// devices and buses.
	if (added & ev_found_device)
		xpt_for_all_devices(found_device_cb, cur);
	if (added & ev_path_registered)
		xpt_for_all_busses(path_registered_cb, cur);
	ccb->ccb_h.status = CAM_REQ_CMP;
}

void action_device_stats(union ccb *ccb)
{
	struct xpt_device *dev = ccb->ccb_h.path->device;
	struct ccb_getdevstats *cgds = &ccb->cgds;
	if (dev->flags & CAM_DEV_UNCONFIGURED) {
		ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		return;
	}
	struct xpt_target *tar = dev->target;
	cgds->dev_openings = dev->ccbq.dev_openings;
	cgds->dev_active = dev->ccbq.dev_active;
	cgds->devq_openings = dev->ccbq.devq_openings;
	cgds->devq_queued = dev->ccbq.queue.entries;
	cgds->held = dev->ccbq.held;
	cgds->maxtags = (int)dev->quirk->maxtags;
	cgds->mintags = (int)dev->quirk->mintags;
	struct timeval *a = &tar->last_reset, *b = &tar->bus->last_reset;
	// A bus reset also resets its targets, so the later of the two times is reported; microseconds
	// decide when the seconds are equal.
	bool bus_later = b->tv_sec > a->tv_sec ||
			 (b->tv_sec == a->tv_sec && b->tv_usec > a->tv_usec);
	cgds->last_reset = bus_later ? *b : *a;
	ccb->ccb_h.status = CAM_REQ_CMP;
}

void action_abort(union ccb *ccb)
{
	union ccb *abort_ccb = ccb->cab.abort_ccb;
	struct ccb_hdr *ah = &abort_ccb->ccb_h;
	// A positive index means the CCB is still in its device's heap and the SIM has not seen it. It
	// can be taken out and completed here.
	if ((ah->func_code & XPT_FC_DEV_QUEUED) == XPT_FC_DEV_QUEUED && ah->pinfo.index > 0) {
		struct xpt_device *dev = ah->path->device;
		camq_remove(&dev->ccbq.queue, ah->pinfo.index);
		dev->ccbq.held++; // off the device queue: held again
		// CAM_DEV_QFRZN tells the owner that one freeze came with this status, which the next call
		// takes. complete_one undoes it if the CCB has CAM_DEV_QFRZDIS set.
		ah->status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
		xpt_freeze_devq(ah->path, 1);
		xpt_done(abort_ccb);
		ccb->ccb_h.status = CAM_REQ_CMP;
		return;
	}
	// Neither queued nor with the SIM, so there is nothing to remove and no completion is posted;
	// the CCB is only marked.
	if (ah->pinfo.index == CAM_UNQUEUED_INDEX && !(ah->status & CAM_SIM_QUEUED)) {
		ah->status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
		xpt_freeze_devq(ah->path, 1);
		ccb->ccb_h.status = CAM_REQ_CMP;
		return;
	}
	// Already finished and waiting for its callback, so it is too late to abort.
	if (ah->pinfo.index == CAM_DONEQ_INDEX) {
		ccb->ccb_h.status = CAM_UA_ABORT;
		return;
	}
	// What is left has gone to the SIM, and only the SIM can take it back.
	struct cam_sim *sim = ccb->ccb_h.path->bus->sim;
	sim->sim_action(sim, ccb);
}

void to_sim(union ccb *ccb)
{
	struct cam_sim *sim = ccb->ccb_h.path->bus->sim;
	sim->sim_action(sim, ccb);
}

} // namespace

// Up to revision 3 the CmdQue bit alone decides. Later revisions support tags when exactly one of
// CmdQue and BQue is set, so both set or both clear gives 0.
extern "C" int xpt_device_supports_tags(const uint8_t *inq)
{
	bool cmdque = (inq[7] & SID_CmdQue_BYTE7) != 0;
	if (SID_ANSI_REV(inq) <= 3)
		return cmdque;
	return cmdque != ((inq[6] & SID_BQue) != 0);
}

extern "C" void xpt_action(union ccb *start_ccb)
{
	struct ccb_hdr *h = &start_ccb->ccb_h;
	// Must come before the dispatch: the SIM may finish the CCB inside this call, and a later
	// store would wipe out its result.
	h->status = CAM_REQ_INPROG;
	switch (h->func_code) {
	case XPT_NOP:
		if (h->flags & CAM_DEV_QFREEZE)
			xpt_freeze_devq(h->path, 1);
		h->status = CAM_REQ_CMP;
		break;
	case XPT_SCSI_CMD:
		action_scsi(start_ccb);
		[[fallthrough]];
	case XPT_TARGET_CMD:
	case XPT_TARGET_CONTINUE:
		// A CCB that is sent again still has the residuals of its last run, so they are cleared
		// before it is queued.
		start_ccb->csio.sense_resid = 0;
		start_ccb->csio.resid = 0;
		[[fallthrough]];
	case XPT_RESET_DEV:
	case XPT_ENGINE_RUN:
		queue_on_device(start_ccb);
		break;
	case XPT_GET_DEVICE:
		action_get_device(start_ccb);
		break;
	case XPT_PERIPH_LIST:
		action_periph_list(start_ccb);
		break;
	case XPT_REL_SIMQ:
		action_rel_simq(start_ccb);
		break;
	case XPT_SET_ASYNC:
		action_set_async(start_ccb);
		break;
	case XPT_DEBUG_CTL:
		h->status = CAM_FUNC_NOTAVAIL;
		break;
	case XPT_BUS_STATS:
		start_ccb->cpis.last_reset = h->path->bus->last_reset;
		h->status = CAM_REQ_CMP;
		break;
	case XPT_DEVICE_STATS:
		action_device_stats(start_ccb);
		break;
	case XPT_ABORT_CCB:
		action_abort(start_ccb);
		break;
	case XPT_GEOMETRY:
		// Without a block size or volume size no geometry can be worked out, so zeroes are
		// answered here and the SIM is not asked.
		if (start_ccb->ccg.block_size == 0 || start_ccb->ccg.volume_size == 0) {
			start_ccb->ccg.cylinders = 0;
			start_ccb->ccg.heads = 0;
			start_ccb->ccg.secs_per_track = 0;
			h->status = CAM_REQ_CMP;
		} else {
			to_sim(start_ccb);
		}
		break;
	case XPT_MATCH_DEVICES:
		xpt_dev_match(start_ccb);
		break;
	// Negotiation and scans are the transport's, above: reached through the bus.
	case XPT_SET_TRANSFER:
		h->path->bus->transport->set_transfer_settings(&start_ccb->cts, h->path->device, 0);
		break;
	case XPT_WHOLE_BUS_SCAN:
		h->path->bus->transport->scan_bus(h->path->periph, start_ccb);
		break;
	case XPT_ONE_LUN_SCAN:
		h->path->bus->transport->scan_lun(h->path->periph, h->path, start_ccb->crcn.flags,
						  start_ccb);
		break;
	case XPT_PATH_INFO:
	case XPT_GET_TRANSFER:
	case XPT_RESET_BUS:
	case XPT_ENGINE_INFO:
	case XPT_TARGET_LUN_ENABLE:
	case XPT_TARGET_ACCEPT:
	case XPT_TARGET_NOTIFY:
	case XPT_TARGET_NOTIFY_ACK:
		to_sim(start_ccb);
		break;
	default:
		h->status = CAM_PROVIDE_FAIL;
		// Callers of queued functions wait for the callback; for other codes the status alone is
		// the answer.
		if (h->func_code & XPT_FC_QUEUED)
			xpt_done(start_ccb);
		break;
	}
}

extern "C" int xpt_schedule_dev(struct camq *queue, struct queue_pinfo *pinfo,
				uint32_t new_priority)
{
	// A queued entry can only become more urgent: queued at 5, a request for 1 moves it and a
	// request for 7 changes nothing. It returns 0 because no new entry was added.
	if (pinfo->index > 0) {
		if (new_priority < pinfo->priority)
			camq_change_priority(queue, pinfo->index, new_priority);
		return 0;
	}
	if (new_priority < pinfo->priority)
		pinfo->priority = new_priority;
	// A fresh generation places the device behind others of equal priority, so devices take turns.
	pinfo->generation = ++queue->generation;
	camq_insert(queue, pinfo);
	return 1;
}

extern "C" void xpt_schedule(struct cam_periph *perph, uint32_t new_priority)
{
	struct xpt_path *path = perph->path;
	struct xpt_device *dev = path->device;
	if (perph->pinfo.index > 0) {
		if (new_priority < perph->pinfo.priority)
			camq_change_priority(&dev->drvq, perph->pinfo.index, new_priority);
		return;
	}
	// The dead SIM has no allocation queue, so the peripheral gets its CCB at once and can go on
	// to see its request handled by that SIM.
	if (path->bus->sim == &cam_dead_sim) {
		union ccb *ccb = xpt_get_ccb(dev);
		if (ccb != nullptr) {
			xpt_setup_ccb(&ccb->ccb_h, path, new_priority);
			perph->periph_start(perph, ccb);
		}
		return;
	}
	perph->pinfo.priority = new_priority;
	perph->pinfo.generation = ++dev->drvq.generation;
	camq_insert(&dev->drvq, &perph->pinfo);
	if (schedule_dev_allocq(path->bus, dev))
		xpt_run_dev_allocq(path->bus);
}

extern "C" union ccb *xpt_get_ccb(struct xpt_device *device)
{
	struct ccb_hdr *h = SLIST_FIRST(&ccb_freeq);
	if (h != nullptr) {
		SLIST_REMOVE_HEAD(&ccb_freeq, xpt_links.sle);
	} else {
		h = (struct ccb_hdr *)malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO);
		// Returns before the counters change, so a failed call leaves nothing to undo.
		if (h == nullptr)
			return nullptr;
		callout_handle_init(&h->timeout_ch);
		xpt_ccb_count++;
	}
	// The CCB now uses one of the device's openings and is held by the peripheral. xpt_release_ccb
	// reverses both counts.
	device->ccbq.devq_openings--;
	device->ccbq.held++;
	return (union ccb *)h;
}

extern "C" void xpt_run_dev_allocq(struct xpt_bus *bus)
{
	struct cam_devq *devq = devq_of(bus);
	if (devq == nullptr)
		return;
	struct camq *q = &devq->alloc_queue;
	// The count also guards against recursion. periph_start may call back into this function; the
	// inner call raises the count from 1 to 2, skips the loop and returns, and the outer loop then
	// serves what was added.
	q->qfrozen_cnt++;
	while (q->entries > 0 && devq->alloc_openings > 0 && q->qfrozen_cnt <= 1) {
		auto *qinfo = (struct device_qentry *)camq_remove(q, 1);
		struct xpt_device *dev = qinfo->device;
		// Without this reset, the next scheduling would inherit the old priority, since
		// xpt_schedule_dev only ever lowers the number.
		qinfo->pinfo.priority = CAM_PRIORITY_NONE;
		union ccb *work_ccb = xpt_get_ccb(dev);
		if (work_ccb == nullptr)
			break; // rescheduled when a CCB comes back
		devq->alloc_openings--;
		devq->alloc_active++;
		// One CCB serves one peripheral. If more are waiting, the device is queued again below
		// with a new generation.
		auto *drv = (struct cam_periph *)camq_remove(&dev->drvq, 1);
		uint32_t prio = drv->pinfo.priority;
		drv->pinfo.priority = CAM_PRIORITY_NONE;
		xpt_setup_ccb(&work_ccb->ccb_h, drv->path, prio);
		drv->periph_start(drv, work_ccb);
		if (dev->drvq.entries > 0 && dev->ccbq.devq_openings > 0)
			schedule_dev_allocq(bus, dev);
	}
	q->qfrozen_cnt--;
}

extern "C" void xpt_run_dev_sendq(struct xpt_bus *bus)
{
	struct cam_devq *devq = devq_of(bus);
	if (devq == nullptr)
		return;
	struct camq *q = &devq->send_queue;
	q->qfrozen_cnt++;
	while (q->entries > 0 && devq->send_openings > 0 && q->qfrozen_cnt <= 1) {
		auto *qinfo = (struct device_qentry *)camq_remove(q, 1);
		struct xpt_device *dev = qinfo->device;
		qinfo->pinfo.priority = CAM_PRIORITY_NONE;
		// The freeze came after the device was queued. Dropping it loses nothing, because
		// release_devq_device queues it again.
		if (dev->qfrozen_cnt > 0)
			continue;
		if (cam_ccbq_pending_ccb_count(&dev->ccbq) == 0) {
			printf("device on run queue with no ccbs???\n");
			continue;
		}
		// Only looked at, not removed: a high-power CCB without budget has to stay at its place in
		// the heap.
		struct ccb_hdr *h = cam_ccbq_peek_ccb(&dev->ccbq, 1);
		if (h->flags & CAM_HIGH_POWER) {
			if (num_highpower <= 0) {
				// This freeze keeps the device out of the send queue until complete_one has budget
				// to return, takes the CCB off highpowerq and releases the freeze.
				dev->qfrozen_cnt++;
				TAILQ_INSERT_TAIL(&highpowerq, h, xpt_links.tqe);
				continue;
			}
			num_highpower--;
		}
		camq_remove(&dev->ccbq.queue, 1);
		make_active(dev, h);
		devq->send_openings--;
		devq->send_active++;
		// Queues the device for its next CCB. If the flag below or the SIM then freezes it, the
		// frozen test drops it when its turn comes.
		schedule_dev_sendq(bus, dev);
		if (h->flags & CAM_DEV_QFREEZE)
			dev->qfrozen_cnt++;
		if (h->func_code == XPT_SCSI_CMD) {
			union ccb *c = (union ccb *)h;
			if ((dev->inq_flags & SID_CmdQue) && c->csio.tag_action != 0)
				h->flags |= CAM_TAG_ACTION_VALID;
			else
				h->flags &= ~CAM_TAG_ACTION_VALID;
		}
		// Set only around sim_action, so that a call to xpt_freeze_simq from inside the SIM can
		// find the CCB to requeue.
		devq->active_dev = dev;
		bus->sim->sim_action(bus->sim, (union ccb *)h);
		devq->active_dev = nullptr;
	}
	q->qfrozen_cnt--;
}

// Takes back a CCB obtained through xpt_get_ccb. The path is read first, because the CCB may be
// freed before the queues are served.
extern "C" void xpt_release_ccb(union ccb *free_ccb)
{
	struct xpt_path *path = free_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	struct xpt_bus *bus = path->bus;
	dev->ccbq.held--;
	dev->ccbq.devq_openings++;
	if (xpt_ccb_count > xpt_max_ccbs) {
		free(free_ccb, M_CAMXPT);
		xpt_ccb_count--;
	} else {
		SLIST_INSERT_HEAD(&ccb_freeq, &free_ccb->ccb_h, xpt_links.sle);
	}
	struct cam_devq *devq = devq_of(bus);
	if (devq == nullptr)
		return;
	devq->alloc_openings++;
	devq->alloc_active--;
	if (dev->alloc_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX)
		schedule_dev_allocq(bus, dev);
	// A count other than zero means a run is in progress or the queue is frozen. A run in progress
	// sees the returned opening in its own loop test.
	if (devq->alloc_queue.qfrozen_cnt == 0 && devq->alloc_queue.entries > 0 &&
	    devq->alloc_openings > 0)
		xpt_run_dev_allocq(bus);
}

extern "C" union ccb *xpt_alloc_ccb(void)
{
	return (union ccb *)malloc(sizeof(union ccb), M_CAMXPT, M_WAITOK | M_ZERO);
}

extern "C" union ccb *xpt_alloc_ccb_nowait(void)
{
	return (union ccb *)malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO);
}

extern "C" void xpt_free_ccb(union ccb *free_ccb)
{
	free(free_ccb, M_CAMXPT);
}

// Copies the request but not the identity: priority, path, status and queue links stay the
// master's. The address one past the header is where the rest of the union starts, so the bcopy
// covers everything after it.
extern "C" void xpt_merge_ccb(union ccb *master_ccb, union ccb *slave_ccb)
{
	master_ccb->ccb_h.retry_count = slave_ccb->ccb_h.retry_count;
	master_ccb->ccb_h.func_code = slave_ccb->ccb_h.func_code;
	master_ccb->ccb_h.timeout = slave_ccb->ccb_h.timeout;
	master_ccb->ccb_h.flags = slave_ccb->ccb_h.flags;
	bcopy(&(&slave_ccb->ccb_h)[1], &(&master_ccb->ccb_h)[1],
	      sizeof(union ccb) - sizeof(struct ccb_hdr));
}

extern "C" int xpt_dev_ccbq_resize(struct xpt_path *path, int newopenings)
{
	struct xpt_device *dev = path->device;
	// The present total is active plus free. With 5 active, 11 free and 8 asked for, the
	// difference is -8, and the heap is resized again at the next allocation.
	int diff = newopenings - (dev->ccbq.dev_active + dev->ccbq.dev_openings);
	uint32_t result = cam_ccbq_resize(&dev->ccbq, newopenings);
	if (result == CAM_REQ_CMP && diff < 0)
		dev->flags |= CAM_DEV_RESIZE_QUEUE_NEEDED;
	if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) || (dev->inq_flags & SID_CmdQue))
		dev->tag_saved_openings = (u_int)newopenings;
	xpt_max_ccbs += diff;
	return (int)result;
}

extern "C" uint32_t xpt_freeze_devq(struct xpt_path *path, u_int count)
{
	struct xpt_device *dev = path->device;
	dev->qfrozen_cnt += count;
	mark_requeue(dev);
	return dev->qfrozen_cnt;
}

extern "C" uint32_t xpt_freeze_simq(struct cam_sim *sim, u_int count)
{
	// This is the count that xpt_run_dev_sendq tests. A freeze from inside sim_action takes it
	// from 1 to 2, so the loop ends when the SIM returns.
	sim->devq->send_queue.qfrozen_cnt += count;
	mark_requeue(sim->devq->active_dev);
	return sim->devq->send_queue.qfrozen_cnt;
}

extern "C" void xpt_release_devq(struct xpt_path *path, u_int count, int run_queue)
{
	release_devq_device(path->device, count, run_queue);
}

extern "C" void xpt_release_simq(struct cam_sim *sim, int run_queue)
{
	struct camq *sendq = &sim->devq->send_queue;
	if (sendq->qfrozen_cnt == 0)
		return;
	if (--sendq->qfrozen_cnt != 0)
		return;
	// The queue is already released, so a time-out still armed must not take away a later freeze.
	if (sim->flags & CAM_SIM_REL_TIMEOUT_PENDING) {
		untimeout(xpt_release_simq_timeout, sim, sim->c_handle);
		sim->flags &= ~CAM_SIM_REL_TIMEOUT_PENDING;
	}
	if (run_queue) {
		// The lookup adds a reference that keeps the bus in place during the run, which may
		// complete or release much else; it is given back afterwards.
		struct xpt_bus *bus = xpt_find_bus(sim->path_id);
		if (bus != nullptr) {
			xpt_run_dev_sendq(bus);
			xpt_release_bus(bus);
		}
	}
}

// A SIM that froze its queue for a while arms this with its handle and
// flag 0x1.
extern "C" void xpt_release_simq_timeout(void *arg)
{
	auto *sim = (struct cam_sim *)arg;
	// Cleared first, so xpt_release_simq does not cancel the time-out that is running.
	sim->flags &= ~CAM_SIM_REL_TIMEOUT_PENDING;
	xpt_release_simq(sim, 1);
}

namespace {

void complete_one(struct ccb_hdr *h)
{
	h->pinfo.index = CAM_UNQUEUED_INDEX;
	struct xpt_path *path = h->path;
	struct xpt_bus *bus = path->bus;
	int runq = 0;
	// Only a request the send queue made active took a high-power unit:
	// the flag alone (a user's request, one refused before it was sent)
	// would grow the budget.
	bool was_sent = !(h->func_code & XPT_FC_USER_CCB) && is_active(path->device, h);
	if ((h->flags & CAM_HIGH_POWER) && was_sent) {
		num_highpower++;
		// The returned unit goes to the longest waiter. It leaves highpowerq before the release,
		// because the release may send it, and make_active uses the same links.
		struct ccb_hdr *send = TAILQ_FIRST(&highpowerq);
		if (send != nullptr) {
			TAILQ_REMOVE(&highpowerq, send, xpt_links.tqe);
			release_devq_device(send->path->device, 1, 1);
		}
	}
	if (!(h->func_code & XPT_FC_USER_CCB)) {
		struct xpt_device *dev = path->device;
		struct cam_devq *devq = devq_of(bus);
		// Reverses make_active and the send counters of xpt_run_dev_sendq. The dead SIM has no
		// devq, so only the device's own counts change there.
		if (was_sent) {
			TAILQ_REMOVE(&dev->ccbq.active_ccbs, h, xpt_links.tqe);
			dev->ccbq.dev_active--;
			dev->ccbq.dev_openings++;
			// Finished: held again. One refused before it was queued
			// never stopped being held.
			dev->ccbq.held++;
			if (devq != nullptr) {
				devq->send_active--;
				devq->send_openings++;
			}
		}
		// A CCB returned for requeueing was not carried out, so it does not count as the
		// completion being waited for. The queue-empty test relies on dev_active having been
		// lowered above.
		if (((dev->flags & CAM_DEV_REL_ON_COMPLETE) &&
		     (h->status & CAM_STATUS_MASK) != CAM_REQUEUE_REQ) ||
		    ((dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) && dev->ccbq.dev_active == 0)) {
			dev->flags &= ~CAM_DEV_REL_ON_QUEUE_EMPTY;
			xpt_release_devq(path, 1, 1);
		}
		// Switching tags on is the transport's negotiation, reached through the bus.
		if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) && --dev->tag_delay_count == 0)
			bus->transport->start_tags(path);
		if (dev->send_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX)
			runq = schedule_dev_sendq(bus, dev);
	}
	if (h->status & CAM_RELEASE_SIMQ) {
		xpt_release_simq(bus->sim, 1);
		h->status &= ~CAM_RELEASE_SIMQ;
		// xpt_release_simq has run the send queue itself if that was due, so a second run is not
		// needed.
		runq = 0;
	}
	// The peripheral asked not to deal with freezes, so the one that came with this status is
	// released here. The bit is cleared so that it is not released twice.
	if ((h->flags & CAM_DEV_QFRZDIS) && (h->status & CAM_DEV_QFRZN)) {
		xpt_release_devq(path, 1, 1);
		h->status &= ~CAM_DEV_QFRZN;
	} else if (runq) {
		xpt_run_dev_sendq(bus);
	}
	// Must come last: the callback may free the CCB or send it again, so h must not be touched
	// afterwards.
	h->cbfcnp(path->periph, (union ccb *)h);
}

} // namespace

extern "C" void camisr(void *)
{
	struct cam_bioq_head queue;
	TAILQ_INIT(&queue);
	xpt_bioq_lock();
	// The whole list is taken in one step and handled without the lock, so callbacks can complete
	// more CCBs. The list uses sim_links, which lets a CCB be here and on active_ccbs, linked by
	// xpt_links, together.
	TAILQ_CONCAT(&queue, &cam_bioq, sim_links.tqe);
	mtx_unlock(&cam_bioq_lock);
	struct ccb_hdr *h;
	while ((h = TAILQ_FIRST(&queue)) != nullptr) {
		// Unlinked before completion, since the callback may free the CCB.
		TAILQ_REMOVE(&queue, h, sim_links.tqe);
		complete_one(h);
	}
}

extern "C" void xpt_cambio_init(void)
{
	xpt_bioq_lock();
	mtx_unlock(&cam_bioq_lock);
	swi_add(nullptr, "cambio", camisr, &cam_bioq, SWI_CAMBIO, 0, &cambio_ih);
}

extern "C" void xpt_polled_action(union ccb *start_ccb)
{
	struct xpt_path *path = start_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	struct cam_sim *sim = path->bus->sim;
	struct cam_devq *devq = devq_of(path->bus);
	int64_t passes = start_ccb->ccb_h.timeout;
	// Takes one opening in advance so that other work cannot use it. With 0 free the count becomes
	// -1 and the loop waits; one completion brings it to 0, and the restore below leaves 1 for
	// this CCB.
	dev->ccbq.devq_openings--;
	dev->ccbq.dev_openings--;
	while (((devq != nullptr && devq->send_openings <= 0) || dev->ccbq.dev_openings < 0) &&
	       passes > 0) {
		passes--;
		DELAY(1000);
		sim->sim_poll(sim);
		// The software interrupt may not run while polling, so finished CCBs are processed by a
		// direct call.
		camisr(nullptr);
	}
	dev->ccbq.devq_openings++;
	dev->ccbq.dev_openings++;
	// No opening was found, or the timeout was zero from the start. The CCB has not been sent.
	if (passes == 0) {
		start_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
		return;
	}
	xpt_action(start_ccb);
	while (--passes > 0) {
		sim->sim_poll(sim);
		camisr(nullptr);
		if ((start_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_INPROG)
			break;
		DELAY(50);
	}
	// The break above leaves passes above zero, so zero here means that the loop ran out.
	if (passes == 0)
		start_ccb->ccb_h.status = CAM_CMD_TIMEOUT;
}
