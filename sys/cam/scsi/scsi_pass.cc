// The pass-through driver "pass": every device CAM finds gets a node
// "passN" through which a program sends whole CCBs (SCSI commands above
// all) to that device. The user's data buffer is mapped into the kernel
// while the command runs; transport-only requests belong to "xpt0".

#include "cam/scsi/scsi_pass.h"

#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" int bootverbose;

extern "C" {
struct periph_driver passdriver = {passinit, "pass", {}, 0};

struct cdevsw pass_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "pass";
	c.d_open = passopen;
	c.d_close = passclose;
	c.d_ioctl = passioctl;
	return c;
}();
}

namespace {

constexpr uint32_t PASS_ASYNC_PRIORITY = 5;
constexpr uint32_t DS_NO_BLOCKSIZE = 0x1;
constexpr uint32_t DS_TYPE_PASS_SCSI = 0x110;
constexpr uint32_t DS_PRIORITY_PASS = 48;
constexpr int GID_OPERATOR = 5;

struct pass_unit *softc_of(struct cam_periph *periph)
{
	return (struct pass_unit *)periph->softc;
}

uint32_t &ccb_state(union ccb *ccb)
{
	return *(uint32_t *)&ccb->ccb_h.periph_priv[0].field;
}

uint32_t set_async(struct xpt_path *path, uint32_t events, void *arg)
{
	union ccb csa;
	bzero(&csa, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, path, PASS_ASYNC_PRIORITY);
	csa.ccb_h.func_code = XPT_SET_ASYNC;
	csa.csa.event_enable = events;
	csa.csa.callback = passasync;
	csa.csa.callback_arg = arg;
	xpt_action(&csa);
	return csa.ccb_h.status;
}

void print_path_msg(struct cam_periph *periph, const char *msg)
{
	xpt_print_path(periph->path);
	printf("%s", msg);
}

// Function codes whose body hands the transport kernel pointers: a
// callback to run, or a CCB to abort.
bool takes_kernel_pointers(uint32_t func_code)
{
	return func_code == XPT_SET_ASYNC || func_code == XPT_ABORT_CCB;
}

// Target-mode requests stay with the SIM or move data for a remote
// initiator's command from an address they name: a target driver's, never
// a program's.
bool target_mode(uint32_t func_code)
{
	switch (func_code) {
	case XPT_TARGET_LUN_ENABLE:
	case XPT_TARGET_CMD:
	case XPT_TARGET_ACCEPT:
	case XPT_TARGET_CONTINUE:
	case XPT_TARGET_NOTIFY:
	case XPT_TARGET_NOTIFY_ACK:
		return true;
	default:
		return false;
	}
}

// Tagged openings a program sets stay within what the SIM offers a
// device: more overflowed the queue's count and no CCB was ever handed out
// for the device again.
int vet_openings(union ccb *ccb)
{
	if (!(ccb->crs.release_flags & RELSIM_ADJUST_OPENINGS))
		return 0;
	struct cam_sim *sim = ccb->ccb_h.path->bus->sim;
	if (ccb->crs.openings > (uint32_t)sim->max_tagged_dev_openings)
		return EINVAL;
	return 0;
}

// A user CCB as it may reach the SIM: no physical addresses, no sense by
// pointer, no data length without a direction, and a pointed-to CDB
// brought inline.
// Each retry runs the command again inside the ioctl, which no signal
// ends: a program's count is kept to what error recovery ever needs.
constexpr uint32_t PASS_MAX_RETRIES = 255;

int vet_user_ccb(union ccb *ccb)
{
	if (ccb->ccb_h.flags & PASS_USER_REFUSED_FLAGS)
		return EINVAL;
	if (ccb->ccb_h.retry_count > PASS_MAX_RETRIES)
		return EINVAL;
	if (takes_kernel_pointers(ccb->ccb_h.func_code) || target_mode(ccb->ccb_h.func_code))
		return EINVAL;
	if (ccb->ccb_h.func_code == XPT_REL_SIMQ)
		return vet_openings(ccb);
	if (ccb->ccb_h.func_code != XPT_SCSI_CMD)
		return 0;
	struct ccb_scsiio *csio = &ccb->csio;
	// No data direction, nothing mapped: a length would have the SIM move
	// bytes at the user's address as if it were the kernel's.
	if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE && csio->dxfer_len != 0)
		return EINVAL;
	if (!(ccb->ccb_h.flags & CAM_CDB_POINTER))
		return 0;
	if (csio->cdb_len > IOCDBLEN)
		return EINVAL;
	uint8_t cdb[IOCDBLEN];
	int error = copyin(csio->cdb_io.cdb_ptr, cdb, csio->cdb_len);
	if (error != 0)
		return error;
	bcopy(cdb, csio->cdb_io.cdb_bytes, csio->cdb_len);
	ccb->ccb_h.flags &= ~CAM_CDB_POINTER;
	return 0;
}

bool needs_mapping(union ccb *ccb)
{
	if (ccb->ccb_h.flags & CAM_DATA_PHYS)
		return false;
	if (ccb->ccb_h.func_code == XPT_MATCH_DEVICES)
		return true;
	return ccb->ccb_h.func_code == XPT_SCSI_CMD &&
	       (ccb->ccb_h.flags & CAM_DIR_MASK) != CAM_DIR_NONE;
}

} // namespace

extern "C" int pass_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		periphdriver_register(&passdriver);
		return 0;
	case MOD_UNLOAD:
		printf("pass module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t pass_mod = {"pass", pass_modevent, nullptr};
DECLARE_MODULE(pass, pass_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);

extern "C" void passinit(void)
{
	struct xpt_path *path;
	uint32_t status = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD,
					  CAM_LUN_WILDCARD);
	if (status == CAM_REQ_CMP) {
		status = set_async(path, ev_found_device, nullptr);
		xpt_free_path(path);
	}
	if (status != CAM_REQ_CMP)
		printf("pass: Failed to attach master async callback due to status 0x%x!\n",
		       status);
}

extern "C" void passasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg)
{
	auto *periph = (struct cam_periph *)callback_arg;
	if (code == ev_found_device) {
		auto *cgd = (union ccb *)arg;
		if (cgd == nullptr)
			return;
		uint32_t status = cam_periph_alloc(passregister, passoninvalidate, passcleanup,
						   passstart, "pass", CAM_PERIPH_BIO,
						   cgd->ccb_h.path, passasync, ev_found_device, cgd);
		if (status != CAM_REQ_CMP && status != CAM_REQ_INPROG) {
			const struct cam_status_entry *e =
			    cam_fetch_status_entry((cam_status)status);
			printf("passasync: Unable to attach new device due to status %#x: %s\n",
			       status, e != nullptr ? e->status_text : "Unknown");
		}
		return;
	}
	if (periph != nullptr)
		cam_periph_async(periph, code, path, arg);
}

extern "C" uint32_t passregister(struct cam_periph *periph, void *arg)
{
	if (periph == nullptr) {
		printf("passregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	auto *cgd = (struct ccb_getdev *)arg;
	if (cgd == nullptr) {
		printf("passregister: no getdev CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	auto *softc = (struct pass_unit *)malloc(sizeof(struct pass_unit), M_DEVBUF,
						  M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("passregister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	softc->pd_type = SID_TYPE(cgd->inq_data);
	periph->softc = softc;
	uint32_t flags = DS_NO_BLOCKSIZE;
	if (!(cgd->inq_data[7] & SID_CmdQue))
		flags |= DEVSTAT_NO_ORDERED_TAGS;
	softc->device_stats = devstat_new_entry("pass", (int)periph->unit_number, 0, flags,
						softc->pd_type | DS_TYPE_PASS_SCSI,
						DS_PRIORITY_PASS);
	softc->dev = make_dev(&pass_cdevsw, (int)periph->unit_number, 0, GID_OPERATOR, 0600,
			      "%s%d", periph->periph_name, periph->unit_number);
	softc->dev->si_drv1 = periph;
	set_async(periph->path, ev_lost_device, periph);
	if (bootverbose)
		xpt_announce_periph(periph, nullptr);
	return CAM_REQ_CMP;
}

extern "C" void passoninvalidate(struct cam_periph *periph)
{
	struct pass_unit *softc = softc_of(periph);
	set_async(periph->path, 0, periph);
	softc->flags |= PASS_FLAG_INVALID;
	if (bootverbose)
		print_path_msg(periph, "lost device\n");
}

extern "C" void passcleanup(struct cam_periph *periph)
{
	struct pass_unit *softc = softc_of(periph);
	devstat_remove_entry(softc->device_stats);
	destroy_dev(softc->dev);
	if (bootverbose)
		print_path_msg(periph, "removing device entry\n");
	free(softc, M_DEVBUF);
	periph->softc = nullptr;
}

extern "C" int passopen(struct cdev *dev, int flags, int, struct thread *td)
{
	auto *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr || (softc_of(periph)->flags & PASS_FLAG_INVALID))
		return ENXIO;
	int error = securelevel_gt(td->td_ucred, 1);
	if (error != 0)
		return error;
	if ((flags & (FREAD | FWRITE)) != (FREAD | FWRITE))
		return EPERM;
	if (flags & FNONBLOCK) {
		print_path_msg(periph, "can't do nonblocking access\n");
		return EINVAL;
	}
	error = cam_periph_lock(periph, PRIBIO | PCATCH);
	if (error != 0)
		return error;
	struct pass_unit *softc = softc_of(periph);
	if (!(softc->flags & PASS_FLAG_OPEN)) {
		if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
			cam_periph_unlock(periph);
			return ENXIO;
		}
		softc->flags |= PASS_FLAG_OPEN;
	}
	cam_periph_unlock(periph);
	return 0;
}

extern "C" int passclose(struct cdev *dev, int, int, struct thread *)
{
	auto *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr)
		return ENXIO;
	// The open reference keeps the peripheral; the lock waits its turn.
	cam_periph_lock(periph, PRIBIO);
	struct pass_unit *softc = softc_of(periph);
	bool was_open = softc->flags & PASS_FLAG_OPEN;
	softc->flags &= ~PASS_FLAG_OPEN;
	cam_periph_unlock(periph);
	if (was_open)
		cam_periph_release(periph);
	return 0;
}

extern "C" int passioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *)
{
	auto *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr)
		return ENXIO;
	if (cmd != CAMIOCOMMAND)
		return cam_periph_ioctl(periph, cmd, addr, passerror);
	auto *inccb = (union ccb *)addr;
	uint32_t fc = inccb->ccb_h.func_code;
	if (fc & XPT_FC_XPT_ONLY) {
		xpt_print_path(periph->path);
		printf("CCB function code %#x is restricted to the XPT device\n", fc);
		return ENODEV;
	}
	uint32_t priority = inccb->ccb_h.pinfo.priority;
	bool queued = (fc & (XPT_FC_QUEUED | XPT_FC_USER_CCB)) == XPT_FC_QUEUED;
	union ccb *ccb;
	if (queued) {
		ccb = cam_periph_getccb(periph, priority);
	} else {
		ccb = xpt_alloc_ccb();
		if (ccb != nullptr) {
			xpt_setup_ccb(&ccb->ccb_h, periph->path, priority);
			ccb_state(ccb) = PASS_CCB_WAITING;
		}
	}
	if (ccb == nullptr) {
		print_path_msg(periph, "unable to allocate CCB\n");
		return ENOMEM;
	}
	int error = passsendccb(periph, ccb, inccb);
	if (queued)
		xpt_release_ccb(ccb);
	else
		xpt_free_ccb(ccb);
	return error;
}

extern "C" int passsendccb(struct cam_periph *periph, union ccb *ccb, union ccb *inccb)
{
	xpt_merge_ccb(ccb, inccb);
	int error = vet_user_ccb(ccb);
	if (error != 0)
		return error;
	ccb->ccb_h.cbfcnp = passdone;
	struct cam_periph_map_info mapinfo;
	bzero(&mapinfo, sizeof(mapinfo));
	bool mapped = needs_mapping(ccb);
	if (mapped) {
		error = cam_periph_mapmem(ccb, &mapinfo);
		if (error != 0)
			return error;
	}
	struct pass_unit *softc = softc_of(periph);
	periph_error_t *recover =
	    (ccb->ccb_h.flags & CAM_PASS_ERR_RECOVER) ? passerror : nullptr;
	error = cam_periph_runccb(ccb, recover, CAM_RETRY_SELTO, SF_RETRY_UA,
				  softc->device_stats);
	if (mapped)
		cam_periph_unmapmem(ccb, &mapinfo);
	ccb->ccb_h.cbfcnp = nullptr;
	ccb->ccb_h.periph_priv[0] = inccb->ccb_h.periph_priv[0];
	ccb->ccb_h.periph_priv[1] = inccb->ccb_h.periph_priv[1];
	// The user's CDB pointer goes back as it came, not the copy we sent.
	if (inccb->ccb_h.func_code == XPT_SCSI_CMD && (inccb->ccb_h.flags & CAM_CDB_POINTER)) {
		ccb->ccb_h.flags |= CAM_CDB_POINTER;
		ccb->csio.cdb_io = inccb->csio.cdb_io;
	}
	bcopy(ccb, inccb, sizeof(union ccb));
	return error;
}

extern "C" void passstart(struct cam_periph *periph, union ccb *start_ccb)
{
	ccb_state(start_ccb) = PASS_CCB_WAITING;
	SLIST_INSERT_HEAD(&periph->ccb_list, &start_ccb->ccb_h, periph_links.sle);
	periph->immediate_priority = CAM_PRIORITY_NONE;
	wakeup(&periph->ccb_list);
}

extern "C" void passdone(struct cam_periph *, union ccb *done_ccb)
{
	if (ccb_state(done_ccb) == PASS_CCB_WAITING)
		wakeup(&done_ccb->ccb_h.cbfcnp);
	else
		xpt_release_ccb(done_ccb);
}

extern "C" int passerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	struct pass_unit *softc = softc_of(periph);
	return cam_periph_error(ccb, cam_flags, sense_flags, &softc->saved_ccb);
}
