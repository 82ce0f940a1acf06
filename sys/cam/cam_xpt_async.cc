// Async events: each one goes, device by device over the devices its
// path covers, to the transport's own handling and then to the callbacks
// registered there (XPT_SET_ASYNC), and to those on the transport's
// wildcard device. Below the SCSI transport, whose handling it reaches
// through the bus.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "sys/time.h"

namespace {

// Calls each registration that asks for the event; the next one is read
// before a call, which may remove the current one.
void async_bcast(struct xpt_device *dev, uint32_t code, struct xpt_path *path, void *arg)
{
	struct async_registration *cur, *next;
	for (cur = SLIST_FIRST(&dev->asyncs); cur != nullptr; cur = next) {
		next = SLIST_NEXT(cur, links);
		if (cur->event_enable & code)
			cur->callback(cur->callback_arg, code, path, arg);
	}
}

} // namespace

extern "C" void xpt_async(uint32_t async_code, struct xpt_path *path, void *async_arg)
{
	struct xpt_bus *bus = path->bus;
	if (async_code == ev_bus_reset)
		microtime(&bus->last_reset);
	// Each record is held while its handlers run, so it can be let go of
	// (a lost unconfigured device) only after its successor is read.
	bus->refcount++;
	struct xpt_target *target = TAILQ_FIRST(&bus->et_entries);
	while (target != nullptr) {
		if (path->target != target && path->target->target_id != CAM_TARGET_WILDCARD &&
		    target->target_id != CAM_TARGET_WILDCARD) {
			target = TAILQ_NEXT(target, links);
			continue;
		}
		target->refcount++;
		if (async_code == ev_device_reset)
			microtime(&path->target->last_reset);
		struct xpt_device *device = TAILQ_FIRST(&target->ed_entries);
		while (device != nullptr) {
			if (path->device != device && path->device->lun_id != CAM_LUN_WILDCARD &&
			    device->lun_id != CAM_LUN_WILDCARD) {
				device = TAILQ_NEXT(device, links);
				continue;
			}
			device->refcount++;
			// The transport above handles the event first, through the bus.
			bus->transport->dev_async(async_code, bus, target, device, async_arg);
			async_bcast(device, async_code, path, async_arg);
			struct xpt_device *next = TAILQ_NEXT(device, links);
			xpt_release_device(bus, target, device);
			device = next;
		}
		struct xpt_target *tnext = TAILQ_NEXT(target, links);
		xpt_release_target(bus, target);
		target = tnext;
	}
	if (xpt_periph != nullptr && bus != xpt_periph->path->bus)
		async_bcast(xpt_periph->path->device, async_code, path, async_arg);
	xpt_release_bus(bus);
}
