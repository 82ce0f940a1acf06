// The pass-through driver and the transport node in the running kernel
// over the software SIM: a pass node for every device type, the
// get-pass-through answers both nodes give (with the failure records a
// user program never sees, the ioctl's error keeping them in the
// kernel), requests without data through /dev/passN (device query, TEST
// UNIT READY on a ready and a not-ready lun), and the node going with its
// device.

#include "cam/scsi/scsi_pass.h"
#include "cam/cam_xpt_internal.h"
#include "cam_softsim.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" int xptioctl(struct cdev *, u_long, caddr_t, int, struct thread *);

namespace {

volatile bool scan_done;

void mark_scan(struct cam_periph *, union ccb *)
{
	scan_done = true;
}

void settle()
{
	for (int i = 0; i < 5000 && xpt_done_pending(); i++)
		pause("pastst", 1);
	pause("pastst", 2);
}

softsim::sim_state sim;
path_id_t pid;

bool sim_up()
{
	bzero(&sim, sizeof(sim));
	sim.max_target = 3;
	sim.max_lun = 0;
	sim.initiator_id = 7;
	sim.hba_misc = PIM_NOBUSRESET;
	if (softsim::make_sim(&sim, "softsim", 24) == nullptr)
		return false;
	if (xpt_bus_register(sim.sim, 0) != 0)
		return false;
	pid = cam_sim_path(sim.sim);
	return true;
}

void scan(int t)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, xpt_periph, pid, t, 0) != CAM_REQ_CMP)
		return;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = mark_scan;
	scan_done = false;
	xpt_action(ccb);
	for (int i = 0; i < 5000 && !scan_done; i++)
		pause("pastst", 1);
	xpt_free_ccb(ccb);
	xpt_free_path(p);
	settle();
}

struct cam_periph *periph_at(int t, const char *name)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, nullptr, pid, t, 0) != CAM_REQ_CMP)
		return nullptr;
	struct cam_periph *periph = cam_periph_find(p, name);
	xpt_free_path(p);
	return periph;
}

struct cdev *node_of(struct cam_periph *periph)
{
	char name[16];
	snprintf(name, sizeof(name), "pass%u", periph->unit_number);
	return devfs_find(name);
}

int passthru(const char *name, uint32_t unit, union ccb *c)
{
	bzero(c, sizeof(*c));
	strlcpy(c->cgdl.periph_name, name, sizeof(c->cgdl.periph_name));
	c->cgdl.unit_number = unit;
	struct cdev xdev = {};
	return xptioctl(&xdev, CAMGETPASSTHRU, (caddr_t)c, 0, curthread);
}

int send(struct cdev *dev, union ccb *c)
{
	return dev->si_devsw->d_ioctl(dev, CAMIOCOMMAND, (caddr_t)c, 0, curthread);
}

void header(union ccb *c, uint32_t func, uint32_t flags)
{
	bzero(c, sizeof(*c));
	c->ccb_h.pinfo.priority = CAM_PRIORITY_NORMAL;
	c->ccb_h.func_code = (xpt_opcode)func;
	c->ccb_h.flags = flags;
	c->ccb_h.timeout = 5000;
}

} // namespace

KTEST(pass_nodes_and_passthru_answers)
{
	static union ccb c;
	mtx_lock(&Giant);
	KT_REQUIRE(sim_up());
	sim.targets[1].selectable = true;
	sim.targets[1].luns[0] = softsim::disk("ACME", "PASS DISK", "P1");
	sim.targets[2].selectable = true;
	sim.targets[2].luns[0] = softsim::disk("ACME", "PROCESSOR", "P2");
	sim.targets[2].luns[0].type = 3; // processor: no "da", still a pass node
	scan(1);
	scan(2);
	struct cam_periph *da = periph_at(1, "da"), *p1 = periph_at(1, "pass"),
			  *p2 = periph_at(2, "pass");
	KT_REQUIRE(da != nullptr && p1 != nullptr && p2 != nullptr);
	KT_CHECK(periph_at(2, "da") == nullptr);
	KT_CHECK(node_of(p1) != nullptr && node_of(p2) != nullptr);
	auto *u2 = (struct pass_unit *)p2->softc;
	KT_CHECK_EQ(u2->pd_type, 3);
	// "da" N is pass M of the same lun
	KT_CHECK_EQ(passthru("da", da->unit_number, &c), 0);
	KT_CHECK_STREQ(c.cgdl.periph_name, "pass");
	KT_CHECK_EQ(c.cgdl.unit_number, p1->unit_number);
	KT_CHECK_EQ(c.ccb_h.status, (uint32_t)CAM_REQ_CMP);
	KT_CHECK_EQ(c.ccb_h.path_id, pid);
	KT_CHECK_EQ(c.ccb_h.target_id, 1u);
	KT_CHECK_EQ(c.ccb_h.target_lun, 0u);
	KT_CHECK(c.cgdl.status == CAM_GDEVLIST_LAST_DEVICE ||
		 c.cgdl.status == CAM_GDEVLIST_MORE_DEVS);
	// a pass node's own answer is itself
	KT_CHECK_EQ(passthru("pass", p2->unit_number, &c), 0);
	KT_CHECK_EQ(c.cgdl.unit_number, p2->unit_number);
	// no such driver, no such unit: the failure record
	static const struct {
		const char *name;
		uint32_t unit;
	} missing[] = {{"zz", 0}, {"da", 77}};
	for (const auto &m : missing) {
		KT_CHECK_EQ(passthru(m.name, m.unit, &c), ENOENT);
		KT_CHECK_EQ(c.ccb_h.status, (uint32_t)CAM_REQ_CMP_ERR);
		KT_CHECK_EQ(c.cgdl.status, (uint32_t)CAM_GDEVLIST_ERROR);
		KT_CHECK_EQ(c.cgdl.periph_name[0], '\0');
		KT_CHECK_EQ(c.cgdl.unit_number, 0u);
	}
	KT_CHECK_EQ(passthru("", 0, &c), EINVAL);
	// the device gone: its pass node with it
	sim.targets[2].selectable = false;
	scan(2);
	for (int i = 0; i < 500 && periph_at(2, "pass") != nullptr; i++)
		pause("pastst", 1);
	KT_CHECK(periph_at(2, "pass") == nullptr);
	xpt_bus_deregister(pid);
	cam_sim_free(sim.sim, 1);
	settle();
	mtx_unlock(&Giant);
}

KTEST(pass_requests_without_data)
{
	static union ccb c;
	mtx_lock(&Giant);
	KT_REQUIRE(sim_up());
	sim.targets[1].selectable = true;
	sim.targets[1].luns[0] = softsim::disk("ACME", "PASS PROC", "P1");
	sim.targets[1].luns[0].type = 3; // no "da" to send commands of its own
	scan(1);
	struct cam_periph *p = periph_at(1, "pass");
	KT_REQUIRE(p != nullptr);
	struct cdev *dev = node_of(p);
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread), 0);
	// the device query (not queued): its inquiry data
	header(&c, XPT_GET_DEVICE, 0);
	KT_CHECK_EQ(send(dev, &c), 0);
	KT_CHECK_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	KT_CHECK(memcmp(c.cgd.inq_data + 8, "ACME", 4) == 0);
	// the peripheral list, then its misses (not queued, CCB status left
	// 0): the call comes back with the list status instead of sleeping
	// for ever
	header(&c, XPT_PERIPH_LIST, 0);
	KT_CHECK_EQ(send(dev, &c), 0);
	KT_CHECK_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	KT_CHECK_EQ(c.cgdl.index, 1u);
	uint32_t gen = c.cgdl.generation;
	const struct {
		uint32_t index, generation, list_status;
	} misses[] = {{40, gen, CAM_GDEVLIST_ERROR}, {1, gen + 1, CAM_GDEVLIST_LIST_CHANGED}};
	for (const auto &m : misses) {
		header(&c, XPT_PERIPH_LIST, 0);
		c.cgdl.index = m.index;
		c.cgdl.generation = m.generation;
		KT_CHECK_EQ(send(dev, &c), 0);
		KT_CHECK_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_INPROG);
		KT_CHECK_EQ(c.cgdl.status, m.list_status);
	}
	// TEST UNIT READY through the device queue
	header(&c, XPT_SCSI_CMD, CAM_DIR_NONE);
	c.csio.cdb_len = 6;
	c.csio.sense_len = SSD_FULL_SIZE;
	KT_CHECK_EQ(send(dev, &c), 0);
	KT_CHECK_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_REQ_CMP);
	// not ready: the check condition and its sense come back in the CCB
	sim.targets[1].luns[0].scsi_status = SCSI_STATUS_CHECK_COND;
	sim.targets[1].luns[0].sense_key = SSD_KEY_NOT_READY;
	sim.targets[1].luns[0].asc = 0x04;
	sim.targets[1].luns[0].scsi_fail_count = 1;
	header(&c, XPT_SCSI_CMD, CAM_DIR_NONE);
	c.csio.cdb_len = 6;
	c.csio.sense_len = SSD_FULL_SIZE;
	c.ccb_h.periph_priv[0].field = 0x1234; // given back as it came
	KT_CHECK_EQ(send(dev, &c), 0);
	KT_CHECK_EQ(c.ccb_h.status & CAM_STATUS_MASK, (uint32_t)CAM_SCSI_STATUS_ERROR);
	KT_CHECK(c.ccb_h.status & CAM_AUTOSNS_VALID);
	KT_CHECK_EQ(SSD_KEY(c.csio.sense_data.bytes), SSD_KEY_NOT_READY);
	KT_CHECK_EQ(c.ccb_h.periph_priv[0].field, 0x1234ul);
	// refused: target-mode requests, which a program could otherwise
	// leave queued in a SIM or have move data from an address it names
	static const xpt_opcode target_codes[] = {XPT_TARGET_LUN_ENABLE, XPT_TARGET_CMD,
						  XPT_TARGET_ACCEPT,     XPT_TARGET_CONTINUE,
						  XPT_TARGET_NOTIFY,     XPT_TARGET_NOTIFY_ACK};
	for (xpt_opcode fc : target_codes) {
		header(&c, fc, CAM_DIR_IN);
		KT_CHECK_EQ(send(dev, &c), EINVAL);
	}
	// refused on a pass node: transport-only codes
	header(&c, XPT_WHOLE_BUS_SCAN, 0);
	KT_CHECK_EQ(send(dev, &c), ENODEV);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread), 0);
	// read-only and non-blocking opens
	KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD, 0, curthread), EPERM);
	KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD | FWRITE | FNONBLOCK, 0, curthread), EINVAL);
	// the security level: above 1 no program reaches a device's raw commands
	int saved_level = securelevel;
	static const struct {
		int level, want;
	} levels[] = {{1, 0}, {2, EPERM}, {3, EPERM}};
	for (const auto &l : levels) {
		securelevel = l.level;
		KT_CHECK_EQ(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, curthread), l.want);
		if (l.want == 0)
			dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, curthread);
	}
	securelevel = saved_level;
	sim.targets[1].selectable = false;
	xpt_bus_deregister(pid);
	cam_sim_free(sim.sim, 1);
	settle();
	mtx_unlock(&Giant);
}
