// The transport's device tree: buses, targets and devices with their
// references and generations, paths into it, and the registered
// peripheral drivers.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMXPT, "CAM XPT", "CAM XPT buffers");

extern "C" {
struct xpt_busses_head xpt_busses = TAILQ_HEAD_INITIALIZER(xpt_busses);
// Goes up when a bus leaves the list, so a walk that kept the old number can tell that its
// position is stale.
u_int bus_generation;
struct xsoftc xsoftc;
struct cam_periph *xpt_periph;
// Ceiling for xpt_ccb_count, tested when a CCB is released: above it the CCB is freed, otherwise
// it is kept for reuse. Each device raises it by its devq_openings and lowers it again when freed,
// so from 16 a device with 4 openings makes it 20.
int xpt_max_ccbs = 16;
struct periph_driver **periph_drivers;
int nperiph_drivers;
}

// Peripheral drivers, each with its units, known to the device-match
// walks as well as to the peripherals themselves.
extern "C" void periphdriver_register(void *data)
{
	auto *drv = (struct periph_driver *)data;
	// Two extra slots: one for the new driver and one for the closing null. With 3 drivers
	// registered, 5 slots are made, the old ones fill 0 to 2, the new one takes 3 and slot 4 stays
	// null.
	auto **newdrivers = (struct periph_driver **)malloc(
	    sizeof(struct periph_driver *) * (nperiph_drivers + 2), M_TEMP, M_WAITOK | M_ZERO);
	if (periph_drivers != nullptr)
		bcopy(periph_drivers, newdrivers, sizeof(*newdrivers) * nperiph_drivers);
	newdrivers[nperiph_drivers] = drv;
	newdrivers[nperiph_drivers + 1] = nullptr;
	// The global is switched before the old array is freed, so it never points at freed memory.
	struct periph_driver **old = periph_drivers;
	periph_drivers = newdrivers;
	nperiph_drivers++;
	TAILQ_INIT(&drv->units);
	free(old, M_TEMP);
}

// Needs a path with a bus. A missing target or device is recorded as a wildcard, and the flags are
// cleared, so callers must set their own flags after this call.
extern "C" void xpt_setup_ccb(struct ccb_hdr *ccb_h, struct xpt_path *path, uint32_t priority)
{
	ccb_h->pinfo.priority = priority;
	ccb_h->path = path;
	ccb_h->path_id = path->bus->path_id;
	ccb_h->target_id = path->target != nullptr ? path->target->target_id
						   : CAM_TARGET_WILDCARD;
	if (path->device != nullptr) {
		ccb_h->target_lun = path->device->lun_id;
		// The generation breaks ties between equal priorities in the device's heap: of two CCBs
		// with the same priority, the one set up first is sent first.
		ccb_h->pinfo.generation = ++path->device->ccbq.queue.generation;
	} else {
		ccb_h->target_lun = CAM_LUN_WILDCARD;
	}
	ccb_h->pinfo.index = CAM_UNQUEUED_INDEX;
	ccb_h->flags = 0;
}

// Lookups: a hit gains one reference.

extern "C" struct xpt_bus *xpt_find_bus(path_id_t path_id)
{
	struct xpt_bus *bus;
	TAILQ_FOREACH(bus, &xpt_busses, links) {
		if (bus->path_id == path_id) {
			bus->refcount++;
			return bus;
		}
	}
	return nullptr;
}

extern "C" struct xpt_target *xpt_find_target(struct xpt_bus *bus, target_id_t target_id)
{
	struct xpt_target *target;
	TAILQ_FOREACH(target, &bus->et_entries, links) {
		if (target->target_id == target_id) {
			target->refcount++;
			return target;
		}
	}
	return nullptr;
}

extern "C" struct xpt_device *xpt_find_device(struct xpt_target *target, lun_id_t lun_id)
{
	struct xpt_device *device;
	TAILQ_FOREACH(device, &target->ed_entries, links) {
		if (device->lun_id == lun_id) {
			device->refcount++;
			return device;
		}
	}
	return nullptr;
}

// The caller receives the first reference. The target in turn holds one on its bus, which
// xpt_release_target gives back when it frees the target.
extern "C" struct xpt_target *xpt_alloc_target(struct xpt_bus *bus, target_id_t target_id)
{
	auto *target = (struct xpt_target *)malloc(sizeof(struct xpt_target), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (target == nullptr)
		return nullptr;
	TAILQ_INIT(&target->ed_entries);
	target->bus = bus;
	target->target_id = target_id;
	target->refcount = 1;
	// The list is kept in ascending id order. With targets 0, 3 and 6, a new 4 stops at 6 and goes
	// in before it; an id above all others goes to the tail.
	struct xpt_target *cur = TAILQ_FIRST(&bus->et_entries);
	while (cur != nullptr && cur->target_id < target_id)
		cur = TAILQ_NEXT(cur, links);
	if (cur != nullptr)
		TAILQ_INSERT_BEFORE(cur, target, links);
	else
		TAILQ_INSERT_TAIL(&bus->et_entries, target, links);
	bus->refcount++;
	bus->generation++;
	return target;
}

extern "C" struct xpt_device *xpt_alloc_device(struct xpt_bus *bus, struct xpt_target *target,
					       lun_id_t lun_id)
{
	struct cam_sim *sim = bus->sim;
	if (sim == &cam_dead_sim)
		return nullptr;
	struct cam_devq *devq = sim->devq;
	// Slots for the new device are made in the SIM's queues before the device exists, so its
	// entries can later be inserted without allocating. The failure branch below takes the slot
	// back.
	if (cam_devq_resize(devq, devq->alloc_queue.array_size + 1) != CAM_REQ_CMP)
		return nullptr;
	auto *device = (struct xpt_device *)malloc(sizeof(struct xpt_device), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (device == nullptr || cam_ccbq_init(&device->ccbq, sim->max_dev_openings) != 0) {
		free(device, M_CAMXPT);
		cam_devq_resize(devq, devq->alloc_queue.array_size - 1);
		return nullptr;
	}
	// Both entries start with no slot and the weakest priority. xpt_schedule_dev only accepts a
	// number lower than the stored one, so the first real priority offered wins.
	struct device_qentry *entries[] = {&device->alloc_ccb_entry, &device->send_ccb_entry};
	for (struct device_qentry *q : entries) {
		q->pinfo.priority = CAM_PRIORITY_NONE;
		q->pinfo.index = CAM_UNQUEUED_INDEX;
		q->device = device;
	}
	device->target = target;
	device->lun_id = lun_id;
	// The driver heap starts without slots; xpt_add_periph adds one for each peripheral.
	camq_init(&device->drvq, 0);
	SLIST_INIT(&device->asyncs);
	SLIST_INIT(&device->periphs);
	device->quirk = &xpt_quirk_table[xpt_quirk_table_size - 1];
	// While this flag is set, dropping the last reference frees the device. Once it is cleared the
	// device stays in the tree without references.
	device->flags = CAM_DEV_UNCONFIGURED;
	device->refcount = 1;
	callout_init(&device->callout, 0);
	struct xpt_device *cur = TAILQ_FIRST(&target->ed_entries);
	while (cur != nullptr && cur->lun_id < lun_id)
		cur = TAILQ_NEXT(cur, links);
	if (cur != nullptr)
		TAILQ_INSERT_BEFORE(cur, device, links);
	else
		TAILQ_INSERT_TAIL(&target->ed_entries, device, links);
	// The device keeps its target alive; xpt_release_device returns this reference last.
	target->refcount++;
	target->generation++;
	xpt_max_ccbs += device->ccbq.devq_openings;
	return device;
}

extern "C" void xpt_release_bus(struct xpt_bus *bus)
{
	// Both tests are needed: a bus that still has targets must stay, because they point back to
	// it.
	if (--bus->refcount == 0 && TAILQ_EMPTY(&bus->et_entries)) {
		TAILQ_REMOVE(&xpt_busses, bus, links);
		bus_generation++;
		free(bus, M_CAMXPT);
	}
}

extern "C" void xpt_release_target(struct xpt_bus *bus, struct xpt_target *target)
{
	if (--target->refcount == 0 && TAILQ_EMPTY(&target->ed_entries)) {
		TAILQ_REMOVE(&bus->et_entries, target, links);
		bus->generation++;
		free(target, M_CAMXPT);
		// The bus reference goes last, because the list head and generation changed above live in
		// the bus, and this call may free it.
		xpt_release_bus(bus);
	}
}

extern "C" void xpt_release_device(struct xpt_bus *bus, struct xpt_target *target,
				   struct xpt_device *device)
{
	// A configured device outlives its last reference. To get rid of one, CAM_DEV_UNCONFIGURED
	// must be set before that reference is dropped, since the flag is tested only here.
	if (--device->refcount != 0 || !(device->flags & CAM_DEV_UNCONFIGURED))
		return;
	// The entries are embedded in the device, so a heap still holding one would be left pointing
	// into freed memory.
	if (device->alloc_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX ||
	    device->send_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX)
		panic("Removing device while still queued for ccbs");
	if (device->flags & CAM_DEV_REL_TIMEOUT_PENDING)
		callout_stop(&device->callout);
	TAILQ_REMOVE(&target->ed_entries, device, links);
	target->generation++;
	xpt_max_ccbs -= device->ccbq.devq_openings;
	// A bus on the dead SIM has no queue whose slots could be given back.
	if (bus->sim != &cam_dead_sim) {
		struct cam_devq *devq = bus->sim->devq;
		cam_devq_resize(devq, devq->alloc_queue.array_size - 1);
	}
	camq_fini(&device->drvq);
	cam_ccbq_fini(&device->ccbq);
	free(device->serial_num, M_CAMXPT);
	free(device, M_CAMXPT);
	xpt_release_target(bus, target);
}

extern "C" int32_t xpt_add_periph(struct cam_periph *periph)
{
	struct xpt_device *device = periph->path->device;
	uint32_t status = CAM_REQ_CMP;
	if (device != nullptr) {
		// One slot for each attached peripheral is what lets xpt_schedule insert without checking
		// for room: a peripheral is in the heap at most once.
		status = camq_resize(&device->drvq, device->drvq.array_size + 1);
		SLIST_INSERT_HEAD(&device->periphs, periph, periph_links);
		device->generation++;
	}
	xsoftc.xpt_generation++;
	return (int32_t)status;
}

extern "C" void xpt_remove_periph(struct cam_periph *periph)
{
	struct xpt_device *device = periph->path->device;
	if (device != nullptr) {
		// A peripheral still waiting for a CCB leaves the queue with it.
		if (periph->pinfo.index > 0)
			camq_remove(&device->drvq, periph->pinfo.index);
		// The heap shrinks only after the entry has left it, so the entries that remain still fit.
		camq_resize(&device->drvq, device->drvq.array_size - 1);
		SLIST_REMOVE(&device->periphs, periph, cam_periph, periph_links);
		device->generation++;
	}
	xsoftc.xpt_generation++;
}

// A zero from tr_func ends the walk and is passed on; 1 means that the whole list was visited. The
// next bus is read first because tr_func may release the current one.
extern "C" int xpt_for_all_busses(xpt_busfunc_t *tr_func, void *arg)
{
	struct xpt_bus *bus, *next;
	for (bus = TAILQ_FIRST(&xpt_busses); bus != nullptr; bus = next) {
		next = TAILQ_NEXT(bus, links);
		if (tr_func(bus, arg) == 0)
			return 0;
	}
	return 1;
}

// Only the next device is read ahead. tr_func may drop the device it was given, but that device's
// target and bus must outlast the call. A zero from tr_func ends all three loops.
extern "C" int xpt_for_all_devices(xpt_devicefunc_t *tr_func, void *arg)
{
	struct xpt_bus *bus;
	struct xpt_target *target;
	struct xpt_device *device, *next;
	TAILQ_FOREACH(bus, &xpt_busses, links) {
		TAILQ_FOREACH(target, &bus->et_entries, links) {
			for (device = TAILQ_FIRST(&target->ed_entries); device != nullptr;
			     device = next) {
				next = TAILQ_NEXT(device, links);
				if (tr_func(device, arg) == 0)
					return 0;
			}
		}
	}
	return 1;
}

// Paths.

extern "C" uint32_t xpt_compile_path(struct xpt_path *new_path, struct cam_periph *perph,
				     path_id_t path_id, target_id_t target_id, lun_id_t lun_id)
{
	// The bus must already be registered, while target and device are created when not found.
	// Wildcard ids are treated like other ids and so get nodes of their own. Found or created,
	// each level leaves exactly one reference in the path.
	struct xpt_bus *bus = xpt_find_bus(path_id);
	struct xpt_target *target = nullptr;
	struct xpt_device *device = nullptr;
	uint32_t status = CAM_REQ_CMP;
	if (bus == nullptr) {
		status = CAM_PATH_INVALID;
	} else {
		target = xpt_find_target(bus, target_id);
		if (target == nullptr)
			target = xpt_alloc_target(bus, target_id);
		if (target == nullptr) {
			status = CAM_RESRC_UNAVAIL;
		} else {
			device = xpt_find_device(target, lun_id);
			if (device == nullptr)
				device = xpt_alloc_device(bus, target, lun_id);
			if (device == nullptr)
				status = CAM_RESRC_UNAVAIL;
		}
	}
	// No device is held on this branch, so only target and bus are given back. The target goes
	// first, since releasing it may need the bus.
	if (status != CAM_REQ_CMP) {
		if (target != nullptr)
			xpt_release_target(bus, target);
		if (bus != nullptr)
			xpt_release_bus(bus);
		bus = nullptr;
		target = nullptr;
	}
	// The fields are stored on failure too, with null nodes, so xpt_release_path on a failed path
	// does nothing.
	new_path->periph = perph;
	new_path->bus = bus;
	new_path->target = target;
	new_path->device = device;
	return status;
}

extern "C" uint32_t xpt_create_path(struct xpt_path **new_path_ptr, struct cam_periph *perph,
				    path_id_t path_id, target_id_t target_id, lun_id_t lun_id)
{
	// Memory is not zeroed, because xpt_compile_path writes all the fields whether it succeeds or
	// not.
	auto *path = (struct xpt_path *)malloc(sizeof(struct xpt_path), M_CAMXPT, M_NOWAIT);
	if (path == nullptr) {
		*new_path_ptr = nullptr;
		return CAM_RESRC_UNAVAIL;
	}
	uint32_t status = xpt_compile_path(path, perph, path_id, target_id, lun_id);
	// xpt_compile_path has already returned its references, so only the memory is left to free.
	if (status != CAM_REQ_CMP) {
		free(path, M_CAMXPT);
		path = nullptr;
	}
	*new_path_ptr = path;
	return status;
}

// Releases from device up to bus, because freeing a lower node touches the one above it. Each
// pointer is cleared once released, so a second call finds nothing to drop. The storage stays with
// the caller.
extern "C" void xpt_release_path(struct xpt_path *path)
{
	if (path->device != nullptr) {
		xpt_release_device(path->bus, path->target, path->device);
		path->device = nullptr;
	}
	if (path->target != nullptr) {
		xpt_release_target(path->bus, path->target);
		path->target = nullptr;
	}
	if (path->bus != nullptr) {
		xpt_release_bus(path->bus);
		path->bus = nullptr;
	}
}

extern "C" void xpt_free_path(struct xpt_path *path)
{
	xpt_release_path(path);
	free(path, M_CAMXPT);
}

// Returns 0 for the same nodes, 1 when path1 is the wider one, 2 when path2 is, and -1 when they
// differ without a wildcard. For bus 0 with wildcard target and lun against bus 0, target 3, lun
// 0, the target test gives 1 and the device test keeps it. Nodes are compared by pointer, and ids
// are read only where the pointers differ, so differing nodes must not be null.
extern "C" int xpt_path_comp(struct xpt_path *path1, struct xpt_path *path2)
{
	int retval = 0;
	if (path1->bus != path2->bus) {
		if (path1->bus->path_id == CAM_BUS_WILDCARD)
			retval = 1;
		else if (path2->bus->path_id == CAM_BUS_WILDCARD)
			retval = 2;
		else
			return -1;
	}
	if (path1->target != path2->target) {
		if (path1->target->target_id == CAM_TARGET_WILDCARD) {
			if (retval == 0)
				retval = 1;
		} else if (path2->target->target_id == CAM_TARGET_WILDCARD) {
			retval = 2;
		} else {
			return -1;
		}
	}
	if (path1->device != path2->device) {
		if (path1->device->lun_id == CAM_LUN_WILDCARD) {
			if (retval == 0)
				retval = 1;
		} else if (path2->device->lun_id == CAM_LUN_WILDCARD) {
			retval = 2;
		} else {
			return -1;
		}
	}
	return retval;
}

// Peripheral da unit 0 on SIM ahc unit 1, bus 0, target 3, lun 0 prints as "(da0:ahc1:0:3:0): ".
// Missing levels print as noperiph, nobus or X, so a partly filled path can be printed too.
extern "C" int xpt_path_string(struct xpt_path *path, char *str, size_t str_len)
{
	struct sbuf sb;
	sbuf_new(&sb, str, (int)str_len, 0);
	if (path == nullptr) {
		sbuf_printf(&sb, "(nopath): ");
	} else {
		if (path->periph != nullptr)
			sbuf_printf(&sb, "(%s%d:", path->periph->periph_name,
				    path->periph->unit_number);
		else
			sbuf_printf(&sb, "(noperiph:");
		if (path->bus != nullptr)
			sbuf_printf(&sb, "%s%d:%d:", path->bus->sim->sim_name,
				    path->bus->sim->unit_number, path->bus->sim->bus_id);
		else
			sbuf_printf(&sb, "nobus:");
		if (path->target != nullptr)
			sbuf_printf(&sb, "%d:", path->target->target_id);
		else
			sbuf_printf(&sb, "X:");
		if (path->device != nullptr)
			sbuf_printf(&sb, "%d): ", path->device->lun_id);
		else
			sbuf_printf(&sb, "X): ");
	}
	sbuf_finish(&sb);
	return sbuf_len(&sb);
}

extern "C" void xpt_print_path(struct xpt_path *path)
{
	char buf[80];
	xpt_path_string(path, buf, sizeof(buf));
	printf("%s", buf);
}

// Needs a path with a bus, as does xpt_path_sim. The target and lun readers answer with the
// wildcard when their node is null.
extern "C" path_id_t xpt_path_path_id(struct xpt_path *path)
{
	return path->bus->path_id;
}

extern "C" target_id_t xpt_path_target_id(struct xpt_path *path)
{
	return path->target != nullptr ? path->target->target_id : CAM_TARGET_WILDCARD;
}

extern "C" lun_id_t xpt_path_lun_id(struct xpt_path *path)
{
	return path->device != nullptr ? path->device->lun_id : CAM_LUN_WILDCARD;
}

extern "C" struct cam_sim *xpt_path_sim(struct xpt_path *path)
{
	return path->bus->sim;
}

extern "C" struct cam_periph *xpt_path_periph(struct xpt_path *path)
{
	return path->periph;
}

// What XPT_GET_DEVICE answers for a configured device, read from the tree
// by the sense texts, which the dispatcher's callers use.
extern "C" void xpt_path_inquiry(struct xpt_path *path, uint8_t *inq)
{
	// The path must have a device, and inq must have room for 256 bytes, which are written in
	// either case.
	struct xpt_device *dev = path->device;
	if (dev->flags & CAM_DEV_UNCONFIGURED)
		bzero(inq, 256);
	else
		bcopy(dev->inq_data, inq, 256);
}
