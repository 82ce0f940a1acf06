// Mastership: the routing engine's role with the pieces of the core the
// boards' hooks use (the role variable, the alive interval, the relinquish
// request), and the platform's mastership slots that drive the control
// boards' mastership registers and poll the other routing engine.

#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "i386/include/clock.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {

// Keeps this routing engine's role and drives the mastership registers of the control boards,
// choosing offsets, width and quirks from a table keyed by product type. Becoming master loads the
// alive count, strobes, requests and waits for the grant; the refresh work then strobes while the
// grant holds and records a relinquish request once it is lost. An engine that is not master can
// run a callout that watches the other engine's master bit and signals registered processes when
// it drops. Product type 15 has no table entry and goes to the chassis-SMB functions instead.
int tnp_master_re = -1;
int refresh_timeout = 21;
int qvt_timo_master_relinquish, qvt_timo_master_relinquish_reason;
int qvt_switchover_on_failure;
int mastership_debug;
int qvt_ore_present, qvt_ore_alive, qvt_ore_slotid;
// Polling of the other engine runs only while this is 2 or less; a larger value makes the next
// arming attempt stop it.
int mastership_keepalive = 2;
// Counts refreshes in a row without a grant on the mcs and cb boards, and returns to 0 when a
// refresh finds the grant.
int not_master;

void tnp_set_master_re(int role)
{
	// The address of this variable is also the sleep channel for the waits on the grant.
	tnp_master_re = role;
	qvt_update_system_state1("tnp_set_master_re");
}

// Recorded for the next return to user mode; the first reason stays.
void mastership_relinquish(int reason)
{
	if (!qvt_timo_master_relinquish)
		qvt_timo_master_relinquish_reason = reason;
	qvt_timo_master_relinquish = 1;
}

} // extern "C"

// ---- The boards' registers ----

struct mst_board {
	// The four offsets are in bytes from the base that regs() returns, also for boards with 32-bit
	// registers.
	const char *name;
	uint16_t cfg, strobe, count, presence;
	uint8_t wide;          // 32-bit registers
	uint8_t presence_bit;
	uint16_t count_or;     // ORed into the alive count
	uint8_t avoid_hang;    // every write is followed by the hang-avoidance hook
};

// These values index the table below, so both must keep the same order.
enum { B_MCS, B_CB, B_VUF, B_RCB, B_OVB, B_SFCCB, B_VLTCB };
static const struct mst_board boards[] = {
	{"mcs", 0, 108, 112, 32, 0, 4, 0, 0},
	{"cb", 144, 148, 152, 32, 0, 4, 0, 0},
	{"vuf", 384, 400, 408, 200, 1, 5, 0x100, 0},
	{"rcb", 60, 64, 68, 20, 1, 29, 0, 1},
	{"ovb", 60, 64, 68, 20, 1, 29, 0x100, 1},
	{"sfccb", 60, 64, 68, 20, 1, 29, 0x100, 0},
	{"vltcb", 60, 64, 68, 20, 1, 26, 0x100, 0},
};

#define MST_REQUEST 0x01
#define MST_GRANTED 0x10
#define MST_OTHER_MASTER 0x40

static bool blade(void) { return qvt_re_xul_blade != 0; }

// The board in charge for the product, or null.
static const struct mst_board *board_for(uint32_t t)
{
	// Type 15 is absent because callers handle it first. Types 7, 8, 10 and 49 have a board only
	// when this is not a blade, so a null result is an ordinary case that callers must test.
	switch (t) {
	case 6: case 9: return &boards[B_MCS];
	case 7: case 8: case 10: return blade() ? nullptr : &boards[B_CB];
	case 12: case 13: return &boards[B_VUF];
	case 20: return &boards[B_RCB];
	case 21: case 33: case 34: case 47: case 48: return &boards[B_OVB];
	case 49: return blade() ? nullptr : &boards[B_SFCCB];
	case 85: case 90: return &boards[B_VLTCB];
	default: return nullptr;
	}
}

static struct wek_cb_ops_t *cb(void) { return wek->wek_ops->cb; }

static volatile uint8_t *regs(void)
{
	struct wek_cb_ops_t *c = cb();
	return c != nullptr && c->wek_cb_get_regp != nullptr
		   ? (volatile uint8_t *)c->wek_cb_get_regp()
		   : nullptr;
}

static uint32_t reg_read(const struct mst_board *b, int off)
{
	volatile uint8_t *r = regs();
	// Without a register base everything reads as 0, which callers see as no grant, no other
	// engine present and no other master.
	if (r == nullptr)
		return 0;
	return b->wide ? *(volatile uint32_t *)(r + off) : r[off];
}

static void reg_write(const struct mst_board *b, int off, uint32_t v)
{
	volatile uint8_t *r = regs();
	if (r == nullptr)
		return;
	// Narrow boards get only the low byte of the value, while wide ones take all 32 bits, which
	// leaves room for the 0x100 count flag.
	if (b->wide)
		*(volatile uint32_t *)(r + off) = v;
	else
		r[off] = (uint8_t)v;
	// The hook runs after the store, so each register write on the rcb and ovb boards is followed
	// by it when the hook exists.
	if (b->avoid_hang && cb()->wek_cb_avoid_fpga_pci_hang != nullptr)
		cb()->wek_cb_avoid_fpga_pci_hang();
}

static void ore_present_update(const struct mst_board *b)
{
	qvt_ore_present = (reg_read(b, b->presence) >> b->presence_bit) & 1;
}

static void clear_request(const struct mst_board *b)
{
	// Read, mask and write back keeps the other bits: 0x51 becomes 0x50.
	reg_write(b, b->cfg, reg_read(b, b->cfg) & ~MST_REQUEST);
}

static bool granted(const struct mst_board *b) { return reg_read(b, b->cfg) & MST_GRANTED; }

// ---- The other routing engine's poll ----

extern "C" {
struct callout mastership_poll_handle;
}
// Set while a callout is pending; it keeps a second arming from pushing the deadline back and
// tells poll_stop whether there is something to stop.
static int mastership_poll_callout_queued;
static bool poll_callout_ready;

static bool polling_product(void)
{
	// Narrower than board_for: types 13, 34 and 47 have a board but are not listed, so a keepalive
	// change neither starts nor stops their poll.
	uint32_t t = qvt_product_type;
	switch (t) {
	case 6: case 9: case 12: case 20: case 21: case 33: case 48: case 85: case 90:
		return true;
	case 7: case 8: case 10: case 49:
		return !blade();
	default:
		return false;
	}
}

static void poll_stop(void)
{
	if (mastership_poll_callout_queued) {
		callout_stop(&mastership_poll_handle);
		mastership_poll_callout_queued = 0;
	}
}

extern "C" void mastership_ore_poll_timeout(void)
{
	if (mastership_keepalive > 2) {
		poll_stop();
		return;
	}
	if (mastership_poll_callout_queued)
		return;
	// The callout is initialised on first arming only, since initialising it again could destroy
	// the state of a pending one.
	if (!poll_callout_ready) {
		callout_init(&mastership_poll_handle, 0);
		poll_callout_ready = true;
	}
	mastership_poll_callout_queued = 1;
	// Fires once after a twentieth of a second, 5 ticks at hz 100 and at least one tick; the
	// handler arms it again if needed.
	callout_reset(&mastership_poll_handle, hz / 20 > 0 ? hz / 20 : 1, mastership_ore_poll,
		      nullptr);
}

extern "C" int mastership_ore_poll_queued(void) { return mastership_poll_callout_queued; }

extern "C" int mastership_ore_master(void)
{
	const struct mst_board *b = board_for(qvt_product_type);
	// With no board the other engine counts as master, so no loss is ever reported.
	if (b == nullptr)
		return 1;
	return (reg_read(b, b->cfg) & MST_OTHER_MASTER) != 0;
}

static void signal_board_list(void)
{
	// The hook field holds the address of the list head, hence the double pointer; a null field
	// means an empty list.
	struct cb_sigp **head = (struct cb_sigp **)cb()->wek_cb_sigps;
	for (struct cb_sigp *s = head != nullptr ? *head : nullptr; s != nullptr; s = s->next) {
		// Entries for other signals, or with no process attached, are passed over.
		if (s->signo != 29 || s->proc == nullptr)
			continue;
		// psignal needs the process lock held by its caller.
		PROC_LOCK(s->proc);
		psignal(s->proc, 29);
		PROC_UNLOCK(s->proc);
	}
}

extern "C" void mastership_ore_poll(void *)
{
	// Cleared first because this callout has fired; otherwise the arming below would see it as
	// pending and the poll would end after one round.
	mastership_poll_callout_queued = 0;
	if (mastership_ore_master()) {
		mastership_ore_poll_timeout();
		return;
	}
	// The poll is not armed again after signalling, so one loss gives one round of signals until
	// something restarts it.
	signal_board_list();
	kern_log(LOG_NOTICE, "mastership: sent other RE mastership loss signal\n");
	if (mastership_debug)
		kern_log(LOG_NOTICE,
			 "mastership: other RE is not master. Signaled interested processes to "
			 "initiate mastership acquire on this RE (RE %d)\n",
			 qvt_re_slotid);
}

// ---- The slots ----

extern "C" void platform_mastership_init(void)
{
	uint32_t t = qvt_product_type;
	if (t == 15) {
		chsmb_init_mastership();
		return;
	}
	// Type 4 has no registers to prepare here and leaves before it would be logged as unknown.
	if (t == 4)
		return;
	const struct mst_board *b = board_for(t);
	if (b == nullptr) {
		kern_log(LOG_ERR, "platform_mastership_init: Unknown product_type 0x%08x\n", t);
		return;
	}
	bool loud = b == &boards[B_SFCCB] || b == &boards[B_VLTCB];
	if (loud)
		kern_log(LOG_ERR, "mastership: mastership_%s_init\n", b->name);
	// A request bit left set from before is dropped on the boards other than mcs, so that they
	// start without asking for mastership.
	if (b != &boards[B_MCS])
		clear_request(b);
	kern_log(loud ? LOG_ERR : LOG_INFO, "mastership: initial master_config 0x%x ch_prs 0x%x\n",
		 reg_read(b, b == &boards[B_MCS] ? 96 : b->cfg), reg_read(b, b->presence));
	ore_present_update(b);
}

static void debug_regs(const struct mst_board *b)
{
	if (mastership_debug || b == &boards[B_VLTCB])
		kern_log(b == &boards[B_VLTCB] ? LOG_ERR : LOG_DEBUG,
			 "%s: mstr_alive_cnt 0x%x mstr_alive 0x%x mstr_config  0x%x\n",
			 "platform_become_master", reg_read(b, b->count), reg_read(b, b->strobe),
			 reg_read(b, b->cfg));
}

static void timeout_message(const struct mst_board *b)
{
	uint32_t cfg = reg_read(b, b->cfg);
	if (b == &boards[B_MCS])
		kern_log(LOG_WARNING, "mastership: timed out becoming master\n");
	else if (b == &boards[B_CB])
		kern_log(LOG_WARNING, "mastership: timed out becoming master %x\n", cfg);
	else if (b == &boards[B_VUF] || b == &boards[B_RCB])
		kern_log(LOG_WARNING, "mastership: timeout becoming master mstr_conf=%x\n", cfg);
	else
		kern_log(LOG_WARNING, "mastership: timed out becoming master mstr_conf=%x\n", cfg);
}

static int board_become_master(const struct mst_board *b)
{
	debug_regs(b);
	// The count goes in before the strobe and the request. On vuf the default 21 becomes 0x115
	// with the flag ORed in.
	reg_write(b, b->count, (uint32_t)refresh_timeout | b->count_or);
	reg_write(b, b->strobe, 1);
	// The mcs board also uses bit 1, which mcs_relinquish may have set, so it is cleared as bit 0
	// is set: 0x12 becomes 0x11.
	if (b == &boards[B_MCS])
		reg_write(b, b->cfg, (reg_read(b, b->cfg) | 0x1) & ~0x2u);
	else
		reg_write(b, b->cfg, MST_REQUEST);
	debug_regs(b);
	const char *wmesg = b == &boards[B_MCS] || b == &boards[B_CB] ? "gmastr" : "master";
	bool ok = false;
	for (int i = 0; i < 20; i++) {
		if (granted(b)) {
			ok = true;
			break;
		}
		int error = tsleep(&tnp_master_re, PCATCH | PZERO, wmesg, hz / 20 > 0 ? hz / 20 : 1);
		if (error != 0 && error != EWOULDBLOCK)
			break;
	}
	// The grant may arrive during the last sleep, after the loop's final test, so it is checked
	// once more before giving up.
	if (!ok && granted(b))
		ok = true;
	if (ok) {
		if (b != &boards[B_VLTCB])
			kern_log(LOG_NOTICE, "mastership: routing engine %d became master\n",
				 qvt_re_slotid);
		// A master has no need to watch the other engine.
		poll_stop();
		return 0;
	}
	tnp_set_master_re(0);
	// The message reads the config register itself, so it must come before the request is cleared
	// to show the state at the timeout.
	timeout_message(b);
	clear_request(b);
	if (b != &boards[B_VLTCB])
		mastership_ore_poll_timeout();
	return EBUSY;
}

extern "C" int platform_become_master(void)
{
	uint32_t t = qvt_product_type;
	int r;
	if (t == 15) {
		r = chsmb_become_master();
	} else {
		const struct mst_board *b = board_for(t);
		// A product without a board has nothing to arbitrate, so taking mastership succeeds at
		// once.
		if (b == nullptr)
			return 0;
		r = board_become_master(b);
	}
	// Both paths have already set the role to 0 when they fail, so the address is worked out from
	// the backup state.
	if (r != 0)
		set_server_tnp_address_from_state();
	return r;
}

// A backup watches the other engine on every board that can show it; where
// there is no board the other engine always counts as master and a poll
// could never fire.
extern "C" int platform_become_backup(int old_state)
{
	if (old_state != 1 && board_for(qvt_product_type) != nullptr)
		mastership_ore_poll_timeout();
	return 0;
}

static void mcs_relinquish(const struct mst_board *b, int reason)
{
	// The grant is sampled before the request is dropped, since afterwards it may already be gone.
	bool was_master = granted(b);
	reg_write(b, b->cfg, reg_read(b, b->cfg) & ~0x1u);
	// Reason 2 on a granted engine sleeps one tick; other cases busy-wait 200 microseconds without
	// sleeping. Both give the board time to withdraw the grant before it is tested again.
	if (was_master && reason == 2)
		tsleep(&tnp_master_re, PZERO, "relenq", 1);
	else
		DELAY(200);
	// Bit 1 is set only if the grant outlasts the wait; the next attempt to become master clears
	// it.
	if (granted(b))
		reg_write(b, b->cfg, reg_read(b, b->cfg) | 0x2);
}

extern "C" void platform_relinquish_master(int reason)
{
	uint32_t t = qvt_product_type;
	if (t == 15) {
		chsmb_relinquish_master();
		return;
	}
	const struct mst_board *b = board_for(t);
	if (b == nullptr)
		return;
	if (b == &boards[B_MCS])
		mcs_relinquish(b, reason);
	else
		clear_request(b);
	if (t != 34 && t != 47)
		mastership_ore_poll_timeout();
}

extern "C" void platform_master_alive_interval(int seconds)
{
	uint32_t t = qvt_product_type;
	if (t == 15) {
		chsmb_update_master_alive_interval(seconds);
		return;
	}
	const struct mst_board *b = board_for(t);
	if (b == nullptr)
		return;
	// The seconds are clamped before the flag is added: 300 on vuf gives 0xff, then 0x1ff.
	uint32_t v = (uint32_t)(seconds > 255 ? 255 : seconds < 0 ? 0 : seconds) | b->count_or;
	if (b == &boards[B_SFCCB] || b == &boards[B_VLTCB])
		kern_log(LOG_WARNING, "mastership: setting %s_mstr_alive_cnt to 0x%08x\n", b->name,
			 v);
	reg_write(b, b->count, v);
}

static void lost_mastership(int since)
{
	kern_log(LOG_NOTICE, "mastership: Lost mastership, time since last refresh: %ld\n",
		 (long)since);
	mastership_relinquish(1);
}

extern "C" void platform_mastership_refresh_work(int now, int last)
{
	uint32_t t = qvt_product_type;
	// A failed access of the chassis SMB is counted there and logged
	// here; a lost grant has already been given up by the refresh itself.
	if (t == 15) {
		if (chsmb_refresh_mastership() != 0)
			kern_log(LOG_NOTICE,
				 "mastership: Lost mastership, time since last refresh: %ld\n",
				 (long)(now - last));
		return;
	}
	const struct mst_board *b = board_for(t);
	if (b == nullptr)
		return;
	ore_present_update(b);
	bool counts = b == &boards[B_MCS] || b == &boards[B_CB];
	if (granted(b)) {
		// The strobe is given only under a grant, so an engine that has lost mastership does not
		// keep its alive count going.
		reg_write(b, b->strobe, 1);
		if (counts)
			not_master = 0;
		return;
	}
	// On mcs and cb two misses in a row are forgiven and the third reports the loss; other boards
	// report the first one.
	if (counts && ++not_master <= 2)
		return;
	lost_mastership(now - last);
}

extern "C" void platform_boot_mastership_relinquish(void)
{
	if (qvt_product_type == 4)
		smb_w47_set_default();
}

extern "C" void platform_sysctl_mastership(int) {}

static int sysctl_mastership_keepalive(SYSCTL_HANDLER_ARGS)
{
	int v = mastership_keepalive;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// A plain read ends here with the current value already copied out; only a write goes on.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Stored before the poll is touched, because arming tests it: writing 3 makes the arming call
	// stop the poll instead.
	mastership_keepalive = v;
	kern_log(LOG_DEBUG, "mastership: keepalive %d secs\n", v);
	if (polling_product()) {
		if (tnp_master_re == 1)
			poll_stop();
		else
			mastership_ore_poll_timeout();
	}
	return 0;
}

SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, mastership_keepalive, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mastership_keepalive, "I", "Mastership keepalive interval");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_debug, CTLFLAG_RW, &mastership_debug, 0,
	   "Mastership debug level");
