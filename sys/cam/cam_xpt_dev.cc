// The transport node "xpt0": device-tree matching, bus and lun scans, bus
// resets, path and engine inquiries for user programs, and finding the
// pass-through node of a peripheral; the transport's peripheral driver
// that makes the node, with its module.

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
d_open_t xptopen;
d_close_t xptclose;
d_ioctl_t xptioctl;

// The lambda sets members by name on a zeroed struct. D_NEEDGIANT makes the kernel hold Giant
// around open, close and ioctl, which keeps the plain updates of xsoftc.flags from interleaving.
struct cdevsw xpt_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "xpt";
	c.d_open = xptopen;
	c.d_close = xptclose;
	c.d_ioctl = xptioctl;
	return c;
}();
}

namespace {

struct cdev *xpt_node;

// The unit is the low eight bits: 0 for xpt0, while a value of 0x102 would give 2.
int unit_of(struct cdev *dev)
{
	return (int)(dev->si_drv0 & 0xff);
}

// A transport request run on a CCB of its own on the user's path: set up
// at the user's priority, merged, completed by xptdone and copied back.
int run_on_path(union ccb *inccb, union ccb *ccb)
{
	// The path is built from the numeric ids in the user's header; the path pointer in that header
	// is not used.
	struct xpt_path *path;
	if (xpt_create_path(&path, xpt_periph, inccb->ccb_h.path_id, inccb->ccb_h.target_id,
			    inccb->ccb_h.target_lun) != CAM_REQ_CMP)
		return EINVAL;
	xpt_setup_ccb(&ccb->ccb_h, path, inccb->ccb_h.pinfo.priority);
	xpt_merge_ccb(ccb, inccb);
	// Set after the merge, so completion goes to xptdone whatever the merge copied.
	ccb->ccb_h.cbfcnp = xptdone;
	// Sleeps until xptdone wakes it. The return value is dropped, so 0 from this function means
	// the request was run; how it ended is in the status copied back.
	cam_periph_runccb(ccb, nullptr, 0, 0, nullptr);
	bcopy(ccb, inccb, sizeof(union ccb));
	xpt_free_path(path);
	return 0;
}

// Takes the same steps as run_on_path, but with a CCB on the stack and no sleep. What is copied
// back is the state xpt_action left on return, so the request has to be finished by then.
int debug_ctl(union ccb *inccb)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	struct xpt_path *path;
	if (xpt_create_path(&path, xpt_periph, inccb->ccb_h.path_id, inccb->ccb_h.target_id,
			    inccb->ccb_h.target_lun) != CAM_REQ_CMP)
		return EINVAL;
	xpt_setup_ccb(&ccb.ccb_h, path, inccb->ccb_h.pinfo.priority);
	xpt_merge_ccb(&ccb, inccb);
	ccb.ccb_h.cbfcnp = xptdone;
	xpt_action(&ccb);
	bcopy(&ccb, inccb, sizeof(union ccb));
	xpt_free_path(path);
	return 0;
}

// Works on the caller's CCB itself, because the pattern and result buffers it describes are user
// memory. cam_periph_mapmem makes them reachable from the kernel just for the length of
// xpt_action.
int match_devices(union ccb *inccb)
{
	// The mapping is made from virtual addresses, so a CCB that gives physical ones is refused
	// before anything is changed.
	if (inccb->ccb_h.flags & CAM_DATA_PHYS)
		return EINVAL;
	// The transport's own path stands in during the call, and the old pointer is put back whether
	// or not the mapping worked.
	struct xpt_path *old_path = inccb->ccb_h.path;
	inccb->ccb_h.path = xpt_periph->path;
	struct cam_periph_map_info mapinfo;
	bzero(&mapinfo, sizeof(mapinfo));
	int error = cam_periph_mapmem(inccb, &mapinfo);
	if (error == 0) {
		xpt_action(inccb);
		cam_periph_unmapmem(inccb, &mapinfo);
	}
	inccb->ccb_h.path = old_path;
	return error;
}

int allocated_request(union ccb *inccb)
{
	// The CCB is freed on both outcomes, also when run_on_path fails to make a path and returns
	// EINVAL.
	union ccb *ccb = xpt_alloc_ccb();
	int error = run_on_path(inccb, ccb);
	xpt_free_ccb(ccb);
	return error;
}

// Scans and resets are of a SIM's bus; the transport's own has no
// devices, and a probe sent there never finishes.
bool transport_bus(union ccb *inccb)
{
	return inccb->ccb_h.path_id == CAM_XPT_PATH_ID;
}

int execute(union ccb *inccb)
{
	switch (inccb->ccb_h.func_code) {
	case XPT_DEBUG_CTL:
		return debug_ctl(inccb);
	case XPT_MATCH_DEVICES:
		return match_devices(inccb);
	case XPT_RESET_BUS:
	case XPT_WHOLE_BUS_SCAN:
		// These two act on a whole bus, so both ids must be wildcards: target 3 with the wildcard
		// lun is EINVAL.
		if (inccb->ccb_h.target_id != CAM_TARGET_WILDCARD ||
		    inccb->ccb_h.target_lun != CAM_LUN_WILDCARD || transport_bus(inccb))
			return EINVAL;
		return allocated_request(inccb);
	case XPT_ONE_LUN_SCAN:
		// One lun: a wildcard would leave the probe waiting forever.
		if (inccb->ccb_h.target_id == CAM_TARGET_WILDCARD ||
		    inccb->ccb_h.target_lun == CAM_LUN_WILDCARD || transport_bus(inccb))
			return EINVAL;
		return allocated_request(inccb);
	case XPT_PATH_INFO:
	case XPT_ENGINE_INFO:
		return allocated_request(inccb);
	default:
		return EOPNOTSUPP;
	}
}

struct periph_driver *driver_named(const char *name)
{
	for (int i = 0; i < nperiph_drivers; i++)
		if (strcmp(periph_drivers[i]->driver_name, name) == 0)
			return periph_drivers[i];
	return nullptr;
}

// The peripheral of that driver and unit; the walk starts over when the
// peripheral set changes under it.
struct cam_periph *find_unit(struct periph_driver *drv, uint32_t unit)
{
	for (;;) {
		// The generation is compared at steps 100, 200 and so on, not at each peripheral. A
		// mismatch leaves the inner loop, and the outer one reads the new generation and walks
		// again from the head; a match at step 40 returns at once.
		u_int gen = xsoftc.xpt_generation;
		int steps = 0;
		struct cam_periph *periph;
		bool restart = false;
		TAILQ_FOREACH(periph, &drv->units, unit_links) {
			if (++steps % 100 == 0 && gen != xsoftc.xpt_generation) {
				restart = true;
				break;
			}
			if (periph->unit_number == unit)
				return periph;
		}
		if (!restart)
			return nullptr;
	}
}

// Name and unit are cleared as well, since the same fields held the question and would otherwise
// look like an answer.
void not_found(struct ccb_getdevlist *cgdl)
{
	cgdl->ccb_h.status = CAM_REQ_CMP_ERR;
	cgdl->status = CAM_GDEVLIST_ERROR;
	cgdl->periph_name[0] = '\0';
	cgdl->unit_number = 0;
}

// Takes a name and unit such as da and 1, finds that peripheral, then searches the peripherals
// attached to the same device for one named pass. The answer overwrites the question in the CCB.
int get_passthru(union ccb *ccb)
{
	struct ccb_getdevlist *cgdl = &ccb->cgdl;
	if (cgdl->periph_name[0] == '\0')
		return EINVAL;
	char name[DEV_IDLEN];
	strlcpy(name, cgdl->periph_name, sizeof(name));
	struct periph_driver *drv = driver_named(name);
	struct cam_periph *periph = drv != nullptr ? find_unit(drv, cgdl->unit_number) : nullptr;
	if (periph == nullptr) {
		not_found(cgdl);
		return ENOENT;
	}
	struct xpt_device *device = periph->path->device;
	// Position of the pass entry in the device's list. With da1 first and pass3 second it ends as
	// 1, and the status is CAM_GDEVLIST_LAST_DEVICE if nothing follows pass3.
	uint32_t index = 0;
	struct cam_periph *p;
	SLIST_FOREACH(p, &device->periphs, periph_links) {
		if (strcmp(p->periph_name, "pass") == 0)
			break;
		index++;
	}
	// Null here means the walk ran off the end: the named peripheral exists, but its device has no
	// pass entry.
	if (p == nullptr) {
		printf("xptioctl: pass driver is not in the kernel\n");
		printf("xptioctl: put \"device pass0\" in your kernel config file\n");
		not_found(cgdl);
		return ENOENT;
	}
	strlcpy(cgdl->periph_name, p->periph_name, sizeof(cgdl->periph_name));
	cgdl->unit_number = p->unit_number;
	cgdl->status = SLIST_NEXT(p, periph_links) != nullptr ? CAM_GDEVLIST_MORE_DEVS
							      : CAM_GDEVLIST_LAST_DEVICE;
	cgdl->generation = device->generation;
	cgdl->index = index;
	cgdl->ccb_h.path_id = p->path->bus->path_id;
	cgdl->ccb_h.target_id = p->path->target->target_id;
	cgdl->ccb_h.target_lun = p->path->device->lun_id;
	cgdl->ccb_h.status = CAM_REQ_CMP;
	return 0;
}

} // namespace

// The null test keeps a second call from making another node. Unit 0 is what unit_of must yield
// for open, close and ioctl to accept the node, and mode 0600 leaves access to its owner, uid 0.
extern "C" void xpt_periph_init(void)
{
	if (xpt_node == nullptr)
		xpt_node = make_dev(&xpt_cdevsw, 0, 0, 5, 0600, "xpt0");
}

// The address must stay the one cam_periph_runccb sleeps on, or run_on_path would not wake.
extern "C" void xptdone(struct cam_periph *, union ccb *done_ccb)
{
	wakeup(&done_ccb->ccb_h.cbfcnp);
}

extern "C" int xptopen(struct cdev *dev, int flags, int, struct thread *)
{
	if ((flags & (FREAD | FWRITE)) != (FREAD | FWRITE))
		return EPERM;
	if (flags & FNONBLOCK) {
		printf("xpt%d: can't do nonblocking access\n", unit_of(dev));
		return ENODEV;
	}
	if (unit_of(dev) != 0) {
		printf("xptopen: got invalid xpt unit %d\n", unit_of(dev));
		return ENXIO;
	}
	// A single bit, not a count: further opens set it again, and the kernel calls close only when
	// the last user is gone.
	xsoftc.flags |= XPT_FLAG_OPEN;
	return 0;
}

extern "C" int xptclose(struct cdev *dev, int, int, struct thread *)
{
	if (unit_of(dev) != 0) {
		printf("xptclose: got invalid xpt unit %d\n", unit_of(dev));
		return ENXIO;
	}
	xsoftc.flags &= ~XPT_FLAG_OPEN;
	return 0;
}

// The ioctl layer passes a kernel copy of the CCB, so the handlers answer by writing to it in
// place. Pointers inside it are still user addresses.
extern "C" int xptioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *)
{
	if (unit_of(dev) != 0) {
		printf("xptioctl: got invalid xpt unit %d\n", unit_of(dev));
		return ENXIO;
	}
	switch (cmd) {
	case CAMIOCOMMAND:
		return execute((union ccb *)addr);
	case CAMGETPASSTHRU:
		return get_passthru((union ccb *)addr);
	default:
		return ENOTTY;
	}
}

// The transport's own peripheral driver, whose start makes the node, and
// the probe's, registered after it.

struct periph_driver xpt_driver = {xpt_periph_init, "xpt", {}, 0};

// Loading cannot be undone: unload is refused, so the registered driver struct stays in place.
static int xpt_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		periphdriver_register(&xpt_driver);
		return 0;
	case MOD_UNLOAD:
		printf("xpt module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static int probe_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		periphdriver_register(&probe_driver);
		return 0;
	case MOD_UNLOAD:
		printf("probe module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t xpt_mod = {"xpt", xpt_modevent, nullptr};
static moduledata_t probe_mod = {"probe", probe_modevent, nullptr};
DECLARE_MODULE(xpt, xpt_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
DECLARE_MODULE(probe, probe_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);

// Host tests load the transport by hand, once per program whichever
// suite comes first.
extern "C" void xpt_module_init(void)
{
	static bool loaded;
	if (loaded)
		return;
	loaded = true;
	// Neither of the first two handlers reads its module argument, so null will do.
	xpt_modevent(nullptr, MOD_LOAD, nullptr);
	probe_modevent(nullptr, MOD_LOAD, nullptr);
	cam_module_event_handler(nullptr, MOD_LOAD, nullptr);
}
