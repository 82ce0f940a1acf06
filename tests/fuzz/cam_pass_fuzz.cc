// User CCBs as a program hands them to the pass-through nodes and the
// transport node: passioctl and xptioctl on whole 608-byte CCBs from the
// input, over the software SIM with two memory disks and their "pass" and
// "da" peripherals. Every field is the input's except the user pointers
// (data, CDB, patterns, matches), which point into buffers of this
// program as a mapped user buffer would; user memory is mapped one to one
// (the host has no user address space) with the kernel's length rules.
// Input: node (0 pass, 1 xpt), command, pointer choices, then the CCB.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fake_threads.h"

#include "../kernel/cam_softsim.h"

#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_pass.h"
#include "sys/errno.h"
#include "i386/include/pmap_consts.h"
#include "sys/pcpu.h"

struct pcpu __pcpu[MAXCPU];
extern "C" void cpu_pcpu_init(struct pcpu *pcpu, int, size_t)
{
	pcpu->pc_acpi_id = ~0u;
}
extern "C" void userret(struct thread *, struct trapframe *, uint64_t) {}
extern "C" int xptioctl(struct cdev *, u_long, caddr_t, int, struct thread *);
extern "C" void camisr(void *);

// The host has no software-interrupt thread: a sleeper runs the
// completions that thread would have run, and the clock moves (probes
// and recovery wait on callouts) until what it waits for has happened. A
// wait that never ends would hang the kernel.
int sleeps_this_input;
std::vector<struct cdev *> pass_nodes;
struct cdev *xpt_dev;

bool ccb_done(union ccb *ccb)
{
	return ccb->ccb_h.pinfo.index == CAM_UNQUEUED_INDEX &&
	       (ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_INPROG;
}

extern "C" int msleep(void *ident, struct mtx *, int, const char *wmesg, int)
{
	bool ccb_wait = strcmp(wmesg, "cbwait") == 0;
	auto *ccb = (union ccb *)((uint8_t *)ident - offsetof(struct ccb_hdr, cbfcnp));
	for (int round = 0; round < 20000; round++) {
		for (int i = 0; i < 100000 && xpt_done_pending(); i++)
			camisr(nullptr);
		if (!ccb_wait || ccb_done(ccb))
			break;
		fake::tick(1);
	}
	if ((ccb_wait && !ccb_done(ccb)) || ++sleeps_this_input > 1000) {
		fprintf(stderr, "endless sleep on \"%s\"\n", wmesg);
		for (struct cdev *d : pass_nodes) {
			auto *p = (struct cam_periph *)d->si_drv1;
			struct xpt_device *dev = p->path->device;
			struct cam_devq *q = p->path->bus->sim->devq;
			fprintf(stderr,
				"dev frozen %u openings %d held %d active %d; highpower %d; "
				"sim alloc %d send %d frozen %u/%u; periph prio %u idx %d\n",
				dev->qfrozen_cnt, dev->ccbq.devq_openings, dev->ccbq.held,
				dev->ccbq.dev_active, num_highpower, q->alloc_openings,
				q->send_openings, q->alloc_queue.qfrozen_cnt,
				q->send_queue.qfrozen_cnt, p->pinfo.priority, p->pinfo.index);
		}
		__builtin_trap();
	}
	return 0;
}

// Identity mapping of "user" buffers with the kernel's refusals.
extern "C" int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo)
{
	uint32_t lens[2] = {0, 0};
	const void *ptrs[2] = {nullptr, nullptr};
	int n = 0;
	switch (ccb->ccb_h.func_code) {
	case XPT_MATCH_DEVICES:
		if (ccb->cdm.match_buf_len == 0)
			return EINVAL;
		if (ccb->cdm.pattern_buf_len > 0) {
			ptrs[n] = ccb->cdm.patterns;
			lens[n++] = ccb->cdm.pattern_buf_len;
		}
		ptrs[n] = ccb->cdm.matches;
		lens[n++] = ccb->cdm.match_buf_len;
		break;
	case XPT_SCSI_CMD:
	case XPT_TARGET_CONTINUE:
		if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE)
			return 0;
		ptrs[n] = ccb->csio.data_ptr;
		lens[n++] = ccb->csio.dxfer_len;
		break;
	default:
		return EINVAL;
	}
	for (int i = 0; i < n; i++) {
		if ((uint64_t)lens[i] + ((uintptr_t)ptrs[i] & PAGE_MASK) > DFLTPHYS)
			return E2BIG;
		if (ptrs[i] == nullptr)
			return EACCES;
	}
	mapinfo->num_bufs_used = n;
	return 0;
}

extern "C" void cam_periph_unmapmem(union ccb *, struct cam_periph_map_info *mapinfo)
{
	mapinfo->num_bufs_used = 0;
}

namespace {

softsim::sim_state sim;
path_id_t pid;
uint8_t media[2][64 * 512];

void scan_lun(target_id_t t, lun_id_t l)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, xpt_periph, pid, t, l) != CAM_REQ_CMP)
		return;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = XPT_ONE_LUN_SCAN;
	ccb->ccb_h.cbfcnp = [](struct cam_periph *, union ccb *) {};
	xpt_action(ccb);
	for (int i = 0; i < 100000 && xpt_done_pending(); i++)
		camisr(nullptr);
	xpt_free_ccb(ccb);
	xpt_free_path(p);
}

void setup_once()
{
	static bool up;
	if (up)
		return;
	up = true;
	fake::locks_reset();
	xpt_module_init();
	pass_modevent(nullptr, MOD_LOAD, nullptr);
	passinit();
	sim.max_target = 3;
	sim.max_lun = 1;
	sim.initiator_id = 7;
	sim.hba_inquiry = PI_TAG_ABLE;
	sim.hba_misc = PIM_NOBUSRESET;
	softsim::make_sim(&sim, "softsim", 0);
	xpt_bus_register(sim.sim, 0);
	pid = cam_sim_path(sim.sim);
	for (int t = 0; t < 2; t++) {
		sim.targets[t].selectable = true;
		sim.targets[t].luns[0] =
		    softsim::memdisk("ACME", "PASS", media[t], sizeof(media[t]), 64);
		scan_lun(t, 0);
	}
	struct cam_periph *periph;
	TAILQ_FOREACH(periph, &passdriver.units, unit_links)
		pass_nodes.push_back(((struct pass_unit *)periph->softc)->dev);
	if (pass_nodes.empty())
		__builtin_trap();
	static struct cdev xdev;
	xdev.si_drv0 = 0;
	xpt_dev = &xdev;
}

// Buffers a "user" CCB's pointers are pointed at.
alignas(4096) uint8_t data_buf[DFLTPHYS + 4096];
uint8_t cdb_buf[64];
struct dev_match_pattern pattern_buf[8];
alignas(4096) uint8_t match_buf[DFLTPHYS];

void point_user_pointers(union ccb *ccb, uint8_t how)
{
	uint32_t fc = ccb->ccb_h.func_code;
	if (fc == XPT_MATCH_DEVICES) {
		if (ccb->cdm.pattern_buf_len > sizeof(pattern_buf))
			ccb->cdm.pattern_buf_len = sizeof(pattern_buf);
		ccb->cdm.patterns = (how & 1) ? pattern_buf : nullptr;
		ccb->cdm.matches = (how & 2) ? (dev_match_result *)match_buf : nullptr;
		if (ccb->cdm.match_buf_len > sizeof(match_buf))
			ccb->cdm.match_buf_len = sizeof(match_buf) - (how & 4);
		memcpy(pattern_buf, ccb->whole + 400, 200); // patterns from the CCB's tail
		return;
	}
	// Every other body: the SCSI I/O fields at their places.
	ccb->csio.data_ptr = (how & 1) ? data_buf + (how & 0x30) : nullptr;
	if (ccb->csio.dxfer_len > DFLTPHYS + 512)
		ccb->csio.dxfer_len = DFLTPHYS + 512; // past the limit, by a little
	if (ccb->csio.dxfer_len + (how & 0x30) > sizeof(data_buf))
		ccb->csio.dxfer_len = sizeof(data_buf) - (how & 0x30);
	if (ccb->ccb_h.flags & CAM_CDB_POINTER) {
		memcpy(cdb_buf, ccb->whole + 500, sizeof(cdb_buf));
		ccb->csio.cdb_io.cdb_ptr = (how & 2) ? cdb_buf : (uint8_t *)(uintptr_t)(how & 8);
	}
}

u_long command(uint8_t k)
{
	switch (k % 4) {
	case 0:
	case 1:
		return CAMIOCOMMAND;
	case 2:
		return CAMGETPASSTHRU;
	default:
		return 0xC2601504;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	setup_once();
	if (size < 3)
		return 0;
	union ccb ccb;
	memset(&ccb, 0, sizeof(ccb));
	size_t n = size - 3 < sizeof(ccb) ? size - 3 : sizeof(ccb);
	memcpy(&ccb, data + 3, n);
	point_user_pointers(&ccb, data[2]);
	// A program that freezes its device's queue waits for its own release
	// (or another program's): nothing here would end that wait.
	ccb.ccb_h.flags &= ~CAM_DEV_QFREEZE;
	u_long cmd = command(data[1]);
	sleeps_this_input = 0;
	int error;
	if (data[0] & 1) {
		error = xptioctl(xpt_dev, cmd, (caddr_t)&ccb, 0, curthread);
	} else {
		struct cdev *dev = pass_nodes[(data[0] >> 1) % pass_nodes.size()];
		error = passioctl(dev, cmd, (caddr_t)&ccb, 0, curthread);
	}
	// Whatever ran is done: nothing left queued, the disks still answer.
	if (xpt_done_pending())
		__builtin_trap();
	(void)error;
	return 0;
}
