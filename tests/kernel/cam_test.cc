// The CAM transport in the running kernel over the software SIM: the
// transport came up at boot; a bus is registered, scanned through the
// "cambio" software interrupt, probed and announced; a changed serial
// number is lost and found again; polled requests time out; and the
// deregistered bus's commands end on the dead SIM.

#include "cam/scsi/scsi_da.h"
#include "cam_softsim.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

// Totals that on_event keeps from the moment bench_up zeroes them. A loss at target 0, lun 0
// raises both lost and lost00, so a test can tell that disk's loss from losses on other paths.
struct events {
	int found, lost;
	int lost00;
};

events ev;
// One flag serves whichever command is outstanding, so a caller clears it before waiting for a new
// completion. It is volatile because wait_done polls it while mark_done sets it from the
// completion side.
volatile bool done_flag;

void on_event(void *, uint32_t code, struct xpt_path *path, void *)
{
	if (code == ev_found_device)
		ev.found++;
	if (code == ev_lost_device) {
		ev.lost++;
		if (xpt_path_target_id(path) == 0 && xpt_path_lun_id(path) == 0)
			ev.lost00++;
	}
}

void mark_done(struct cam_periph *, union ccb *)
{
	done_flag = true;
}

// Completions run in "cambio"; Giant is given up while waiting.
bool wait_done()
{
	// The wait is bounded at 5000 one-tick pauses, so a completion that never comes yields false
	// rather than a hung test.
	for (int i = 0; i < 5000 && !done_flag; i++)
		pause("camtst", 1);
	// The flag may already be true while other completions are still queued, so these are drained
	// as well. With a stale true flag the first loop falls through and this drain is the whole
	// wait.
	for (int i = 0; i < 5000 && xpt_done_pending(); i++)
		pause("camtst", 1);
	return done_flag;
}

struct bench {
	softsim::sim_state s;
	path_id_t pid;
	struct xpt_path *xpath;
};

// Callback and argument are the same on each call, so bench_down can pass mask 0 to turn off the
// registration that bench_up made.
void set_async(bench *b, uint32_t mask)
{
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, b->xpath, CAM_PRIORITY_NORMAL);
	ccb.ccb_h.func_code = XPT_SET_ASYNC;
	ccb.csa.event_enable = mask;
	ccb.csa.callback = on_event;
	ccb.csa.callback_arg = &ev;
	xpt_action(&ccb);
}

// The disk driver would attach to these disks and send its own commands;
// the transport's cases count theirs alone.
void da_master_async(uint32_t mask)
{
	// The mask is 0 while a bench is up and ev_found_device again once it is down. If no path can
	// be made, the registration stays as it was.
	struct xpt_path *p;
	if (xpt_create_path(&p, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) !=
	    CAM_REQ_CMP)
		return;
	union ccb ccb;
	bzero(&ccb, sizeof(ccb));
	xpt_setup_ccb(&ccb.ccb_h, p, CAM_PRIORITY_BOOKKEEPING);
	ccb.ccb_h.func_code = XPT_SET_ASYNC;
	ccb.csa.event_enable = mask;
	ccb.csa.callback = daasync;
	ccb.csa.callback_arg = nullptr;
	xpt_action(&ccb);
	xpt_free_path(p);
}

// Callers hold Giant. Disks must be put in place after this call, since it clears the whole bench,
// including scripts left in a static bench by an earlier run.
bool bench_up(bench *b)
{
	da_master_async(0);
	bzero(b, sizeof(*b));
	bzero(&ev, sizeof(ev));
	b->s.max_target = 7;
	b->s.max_lun = 7;
	b->s.initiator_id = 7;
	b->s.hba_inquiry = PI_TAG_ABLE | PI_SDTR_ABLE;
	b->s.hba_misc = PIM_NOBUSRESET;
	b->s.base_speed = 3300;
	if (softsim::make_sim(&b->s, "softsim", 9) == nullptr)
		return false;
	if (xpt_bus_register(b->s.sim, 0) != 0)
		return false;
	b->pid = cam_sim_path(b->s.sim);
	if (xpt_create_path(&b->xpath, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD,
			    CAM_LUN_WILDCARD) != CAM_REQ_CMP)
		return false;
	set_async(b, ev_found_device | ev_lost_device);
	return true;
}

// The order matters: held commands go back while the SIM still exists, the bus is deregistered
// before its SIM is freed, and xpath is freed last of the bench's objects because set_async still
// needs it.
void bench_down(bench *b)
{
	softsim::give_held(&b->s);
	xpt_bus_deregister(b->pid);
	cam_sim_free(b->s.sim, 1);
	set_async(b, 0);
	xpt_free_path(b->xpath);
	da_master_async(ev_found_device);
}

uint32_t run_scan(bench *b, xpt_opcode code, target_id_t t, lun_id_t l, uint32_t flags)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, xpt_periph, b->pid, t, l) != CAM_REQ_CMP)
		return CAM_PATH_INVALID;
	union ccb *ccb = xpt_alloc_ccb();
	xpt_setup_ccb(&ccb->ccb_h, p, CAM_PRIORITY_NORMAL);
	ccb->ccb_h.func_code = code;
	ccb->ccb_h.cbfcnp = mark_done;
	ccb->crcn.flags = flags;
	// Cleared before the submit; clearing it afterwards could wipe out a completion that had
	// already arrived.
	done_flag = false;
	xpt_action(ccb);
	// CAM_CMD_TIMEOUT here means that wait_done gave up. Otherwise the CCB's status is returned
	// unmasked, and it has to be read before the CCB is freed.
	uint32_t st = wait_done() ? ccb->ccb_h.status : (uint32_t)CAM_CMD_TIMEOUT;
	xpt_free_ccb(ccb);
	xpt_free_path(p);
	return st;
}

// The answer is the status of XPT_GET_DEVICE, not whether a path could be made. The reply stays in
// out, so a caller can go on to read fields such as the serial number.
bool configured(bench *b, target_id_t t, lun_id_t l, union ccb *out)
{
	struct xpt_path *p;
	if (xpt_create_path(&p, nullptr, b->pid, t, l) != CAM_REQ_CMP)
		return false;
	bzero(out, sizeof(*out));
	xpt_setup_ccb(&out->ccb_h, p, CAM_PRIORITY_NORMAL);
	out->ccb_h.func_code = XPT_GET_DEVICE;
	xpt_action(out);
	xpt_free_path(p);
	return out->ccb_h.status == CAM_REQ_CMP;
}

// This changes the simulated hardware and nothing else; the transport learns of the disk at the
// next scan. The indexes are not checked, so t and l must lie within the SIM's arrays.
void put(bench *b, int t, int l, const softsim::lun_script &s)
{
	b->s.targets[t].selectable = true;
	b->s.targets[t].luns[l] = s;
}

} // namespace

extern void *cambio_ih;

// "cambio" is a Giant software interrupt at level 5 (handler priority
// 36 + 4 x level), below the network and task-queue levels.
KTEST(cam_completion_swi_level_and_flags)
{
	auto *ih = (struct intr_handler *)cambio_ih;
	KT_REQUIRE(ih != nullptr);
	KT_CHECK_STREQ(ih->ih_name, "cambio");
	KT_CHECK_EQ((int)ih->ih_pri, 36 + 4 * 5);
	KT_CHECK_EQ(ih->ih_flags & IH_MPSAFE, 0);
}

KTEST(cam_transport_up_at_boot)
{
	mtx_lock(&Giant);
	KT_CHECK(xpt_periph != nullptr);
	struct xpt_bus *bus = xpt_find_bus(CAM_XPT_PATH_ID);
	KT_CHECK(bus != nullptr);
	if (bus != nullptr) {
		KT_CHECK_STREQ(bus->sim->sim_name, "xpt");
		// Gives back the reference taken by xpt_find_bus, hence the null check around it.
		xpt_release_bus(bus);
	}
	mtx_unlock(&Giant);
}

KTEST(cam_scan_probe_and_deregister)
{
	static bench b;
	mtx_lock(&Giant);
	KT_CHECK(bench_up(&b));
	put(&b, 0, 0, softsim::disk("ACME", "KDISK0", "K0"));
	put(&b, 3, 0, softsim::disk("ACME", "KDISK3", "K3"));
	put(&b, 3, 2, softsim::disk("ACME", "KDISK3L2", "K32"));
	softsim::lun_script busy = softsim::disk("ACME", "KBUSY", "KB");
	busy.scsi_status = SCSI_STATUS_BUSY;
	// One BUSY answer and then normal service: target 5 must still end up configured, which shows
	// that the probe retries.
	busy.scsi_fail_count = 1;
	put(&b, 5, 0, busy);
	KT_CHECK_EQ(run_scan(&b, XPT_WHOLE_BUS_SCAN, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, 0),
		    CAM_REQ_CMP);
	static union ccb cgd;
	KT_CHECK(configured(&b, 0, 0, &cgd));
	KT_CHECK(configured(&b, 3, 0, &cgd));
	KT_CHECK(configured(&b, 3, 2, &cgd));
	// cgd holds the latest query's reply, here target 3 lun 2, so this check must come before the
	// next configured call overwrites it.
	KT_CHECK_STREQ((const char *)cgd.cgd.serial_num, "K32");
	KT_CHECK(configured(&b, 5, 0, &cgd));
	KT_CHECK(!configured(&b, 1, 0, &cgd));
	// The four are 0/0, 3/0, 3/2 and 5/0, each announced once.
	KT_CHECK_EQ(ev.found, 4);
	// A command queued behind a freeze ends on the dead SIM.
	struct xpt_path *p;
	KT_CHECK_EQ(xpt_create_path(&p, nullptr, b.pid, 0, 0), CAM_REQ_CMP);
	cam_freeze_devq(p);
	union ccb *c = xpt_alloc_ccb();
	xpt_setup_ccb(&c->ccb_h, p, CAM_PRIORITY_NORMAL);
	scsi_test_unit_ready(&c->csio, 0, mark_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 1000);
	xpt_action(c);
	// A positive index shows that the command is still in a queue, held there by the freeze, and
	// has not reached the SIM.
	KT_CHECK(c->ccb_h.pinfo.index > 0);
	bench_down(&b);
	// Nothing waits between bench_down and this check, so the command must have been ended by the
	// time bench_down returns.
	KT_CHECK_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_DEV_NOT_THERE);
	xpt_free_ccb(c);
	xpt_free_path(p);
	mtx_unlock(&Giant);
}

KTEST(cam_rescan_serial_change_is_lost_then_found)
{
	static bench b;
	mtx_lock(&Giant);
	KT_CHECK(bench_up(&b));
	put(&b, 0, 0, softsim::disk("ACME", "KRESCAN", "SER-A"));
	KT_CHECK_EQ(run_scan(&b, XPT_ONE_LUN_SCAN, 0, 0, 0), CAM_REQ_CMP);
	KT_CHECK_EQ(ev.found, 1);
	// Rescanning an unchanged disk must be silent: found stays at 1 and lost00 at 0.
	KT_CHECK_EQ(run_scan(&b, XPT_ONE_LUN_SCAN, 0, 0, 0), CAM_REQ_CMP);
	KT_CHECK_EQ(ev.found, 1);
	KT_CHECK_EQ(ev.lost00, 0);
	// The script is edited in place so that the serial number is the sole difference. The next
	// scan must then report one loss and a second find, taking found from 1 to 2.
	strlcpy(b.s.targets[0].luns[0].serial, "SER-B", sizeof(b.s.targets[0].luns[0].serial));
	KT_CHECK_EQ(run_scan(&b, XPT_ONE_LUN_SCAN, 0, 0, 0), CAM_REQ_CMP);
	KT_CHECK_EQ(ev.lost00, 1);
	KT_CHECK_EQ(ev.found, 2);
	bench_down(&b);
	mtx_unlock(&Giant);
}

KTEST(cam_polled_action_times_out)
{
	static bench b;
	mtx_lock(&Giant);
	KT_CHECK(bench_up(&b));
	put(&b, 0, 0, softsim::disk("ACME", "KPOLL", "P"));
	KT_CHECK_EQ(run_scan(&b, XPT_ONE_LUN_SCAN, 0, 0, 0), CAM_REQ_CMP);
	struct xpt_path *p;
	KT_CHECK_EQ(xpt_create_path(&p, nullptr, b.pid, 0, 0), CAM_REQ_CMP);
	union ccb *c = xpt_alloc_ccb();
	xpt_setup_ccb(&c->ccb_h, p, CAM_PRIORITY_NORMAL);
	scsi_test_unit_ready(&c->csio, 0, mark_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 0);
	xpt_polled_action(c);
	// With a timeout of 0 there is no time to poll in, so the request is refused with
	// CAM_RESRC_UNAVAIL; the same CCB succeeds below once it has 100 ms.
	KT_CHECK_EQ(c->ccb_h.status, CAM_RESRC_UNAVAIL);
	c->ccb_h.timeout = 100;
	xpt_polled_action(c);
	KT_CHECK_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	// The SIM now keeps the command instead of completing it, so the 20 ms run out.
	b.s.hold = true;
	c->ccb_h.timeout = 20;
	xpt_polled_action(c);
	KT_CHECK_EQ(c->ccb_h.status, CAM_CMD_TIMEOUT);
	// The SIM still has the CCB after the timeout. It must be handed back and its completion
	// drained before the CCB is freed.
	softsim::give_held(&b.s);
	wait_done();
	xpt_free_ccb(c);
	xpt_free_path(p);
	bench_down(&b);
	mtx_unlock(&Giant);
}

KTEST(cam_srch_hi_sysctl_takes_only_a_switch)
{
	int v = 2;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.cam.cam_srch_hi", nullptr, nullptr, &v,
					sizeof(v), nullptr, 0),
		    EINVAL);
	// The rejected 2 must leave the variable at its initial 0.
	KT_CHECK_EQ(cam_srch_hi, 0);
	v = 1;
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.cam.cam_srch_hi", nullptr, nullptr, &v,
					sizeof(v), nullptr, 0),
		    0);
	KT_CHECK_EQ(cam_srch_hi, 1);
	// Starts at a value the sysctl cannot hold, so a read that stored nothing would be noticed.
	int got = -1;
	size_t len = sizeof(got);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.cam.cam_srch_hi", &got, &len, nullptr, 0,
					nullptr, 0),
		    0);
	KT_CHECK_EQ(got, 1);
	// The switch is global to the kernel, so it is put back for whatever runs next.
	cam_srch_hi = 0;
}

KTEST(cam_sequential_scan_quirks_and_high_luns)
{
	static bench b;
	mtx_lock(&Giant);
	KT_CHECK(bench_up(&b));
	// These settings override those of bench_up and must be in place before the scan. With the
	// initiator at 0, the targets left to scan are 1 to 3.
	b.s.hba_misc |= PIM_SEQSCAN;
	b.s.initiator_id = 0;
	b.s.max_target = 3;
	b.s.max_lun = 15;
	// Target 1: quirk 0x1, lun 0 only. Target 2: quirk 0x2, no serial read.
	// Target 3: SCSI-3 with luns 0-8 answering goes past lun 7.
	put(&b, 1, 0, softsim::disk("VMware", "Virtual disk", "V0"));
	put(&b, 1, 1, softsim::disk("VMware", "Virtual disk", "V1"));
	put(&b, 2, 0, softsim::disk("Maxtor", "1394 storage", "M0"));
	for (int l = 0; l <= 8; l++)
		put(&b, 3, l, softsim::disk("ACME", "HILUN", "H", 3));
	KT_CHECK_EQ(run_scan(&b, XPT_WHOLE_BUS_SCAN, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, 0),
		    CAM_REQ_CMP);
	static union ccb cgd;
	KT_CHECK(configured(&b, 1, 0, &cgd));
	KT_CHECK(!configured(&b, 1, 1, &cgd));
	KT_CHECK(configured(&b, 2, 0, &cgd));
	KT_CHECK_EQ(cgd.cgd.serial_num_len, 0);
	KT_CHECK(configured(&b, 3, 8, &cgd));
	int last = -1, bad = 0;
	// Sequential scanning means that logged targets never go backwards and never include the
	// initiator's id 0. A log of 1, 1, 2, 3 gives no bad entries, while 1, 2, 1 gives one.
	for (int i = 0; i < b.s.nlog; i++) {
		if (b.s.log[i].target == 0 || b.s.log[i].target < last)
			bad++;
		last = b.s.log[i].target;
	}
	KT_CHECK_EQ(bad, 0);
	bench_down(&b);
	mtx_unlock(&Giant);
}

namespace {

struct xpt_path *dev_path(bench *b, int t)
{
	struct xpt_path *p = nullptr;
	xpt_create_path(&p, nullptr, b->pid, t, 0);
	return p;
}

// Builds the command without sending it; the caller submits and later frees it. The extra flags
// are ORed in after the fill, which sets the header's flags itself.
union ccb *tur(struct xpt_path *p, uint32_t flags)
{
	union ccb *c = xpt_alloc_ccb();
	xpt_setup_ccb(&c->ccb_h, p, CAM_PRIORITY_NORMAL);
	scsi_test_unit_ready(&c->csio, 0, mark_done, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 1000);
	c->ccb_h.flags |= flags;
	return c;
}

} // namespace

KTEST(cam_high_power_budget_and_tag_delay)
{
	static bench b;
	mtx_lock(&Giant);
	KT_CHECK(bench_up(&b));
	for (int t = 0; t < 5; t++)
		put(&b, t, 0, softsim::disk("ACME", "KHP", "P"));
	KT_CHECK_EQ(run_scan(&b, XPT_WHOLE_BUS_SCAN, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, 0),
		    CAM_REQ_CMP);
	b.s.hold = true;
	struct xpt_path *p[5];
	union ccb *c[5];
	for (int t = 0; t < 5; t++) {
		p[t] = dev_path(&b, t);
		c[t] = tur(p[t], CAM_HIGH_POWER);
		xpt_action(c[t]);
	}
	// Five high-power commands meet a budget of four: four reach the SIM, and the fifth leaves
	// target 4's queue frozen once.
	KT_CHECK_EQ(b.s.nheld, 4);
	KT_CHECK_EQ(p[4]->device->qfrozen_cnt, 1);
	softsim::give_one(&b.s, 0);
	// Clearing after give_one loses nothing: mark_done runs in "cambio", which needs Giant, and
	// Giant is held here until wait_done pauses.
	done_flag = false;
	wait_done();
	// One finished and the waiting fifth took its place: 4 - 1 + 1 = 4, with target 4 thawed.
	KT_CHECK_EQ(b.s.nheld, 4);
	KT_CHECK_EQ(p[4]->device->qfrozen_cnt, 0);
	softsim::give_held(&b.s);
	wait_done();
	// All five have completed, so the whole budget is back.
	KT_CHECK_EQ(num_highpower, 4);
	b.s.hold = false;
	// Tags asked for: on after five completions.
	static union ccb cts;
	bzero(&cts, sizeof(cts));
	xpt_setup_ccb(&cts.ccb_h, p[0], CAM_PRIORITY_NORMAL);
	cts.ccb_h.func_code = XPT_SET_TRANSFER;
	cts.cts.valid = CCB_TRANS_TQ_VALID | CCB_TRANS_DISC_VALID;
	cts.cts.flags = CCB_TRANS_TAG_ENB | CCB_TRANS_DISC_ENB | CCB_TRANS_CURRENT_SETTINGS;
	xpt_action(&cts);
	struct xpt_device *d = p[0]->device;
	KT_CHECK(d->flags & CAM_DEV_TAG_AFTER_COUNT);
	for (int i = 0; i < 5; i++) {
		// Checked before each of the five commands, so tagging must still be off after four
		// completions and on after the fifth.
		KT_CHECK(!(d->inq_flags & SID_CmdQue));
		union ccb *x = tur(p[0], 0);
		done_flag = false;
		xpt_action(x);
		wait_done();
		xpt_free_ccb(x);
	}
	KT_CHECK(d->inq_flags & SID_CmdQue);
	// Switching tags on must leave no freeze behind on the device.
	KT_CHECK_EQ(d->qfrozen_cnt, 0);
	for (int t = 0; t < 5; t++) {
		xpt_free_ccb(c[t]);
		xpt_free_path(p[t]);
	}
	bench_down(&b);
	mtx_unlock(&Giant);
}
