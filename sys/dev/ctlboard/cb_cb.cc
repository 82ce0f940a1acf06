// The Corvane control board's register commands and its type setting.
#include "dev/ctlboard/cb_ports.h"

#include "dev/ctlboard/cb_mbus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Serves the control board's register commands and runs a kernel process that turns latched button
// and clock interrupts into events and signals. About once a second the process reads the pending
// sources, polls those slaves over the GBUS, records what it finds in the softc's button_events
// and clock_events and signals the registered processes. The event commands of the ioctl handler
// read and clear the same two fields. A pass does nothing until enable_craft_interrupts has set
// craft_ints_enabled; the process calls it each time bit 0x10 of register 0x90 comes up.
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, cb_type, CTLFLAG_RD, &cb_hsk_type, 0, "CB type");

// Indexed like cb_sources: the first holds the current run of failures, the second sums the
// failures of runs that a later success ended.
uint32_t gbus_errs[5], accumulated_gbus_errs[5];

namespace {

// The control boards' and SCGs' button events: device 0x34 has two more
// buttons per control board.
uint32_t board_event_bits(void) { return cb_pci_dev_id == 0x34 ? 0x0FF : 0x0C3; }

constexpr uint32_t FPM_EVENT = 0x100, CLOCK_EVENTS = 0xF00000;

// Folds both event fields into one word: bit 0 for the FPM button, bit 19 for any board or SCG
// button, bits 20 to 23 for the clocks. With button_events 0x101 and clock_events 0x100000 the
// result is 0x180001.
uint32_t event_word(const struct cb_softc *sc)
{
	return ((sc->button_events & FPM_EVENT) ? 1u : 0) |
	       ((sc->button_events & board_event_bits()) ? 1u << 19 : 0) | sc->clock_events;
}

// Takes the layout event_word returns, so a caller can hand back the word it read. Bit 19 drops
// all board and SCG buttons together.
void clear_events(struct cb_softc *sc, uint32_t w)
{
	if (w & (1u << 19))
		sc->button_events &= (uint16_t)~board_event_bits();
	if (w & 1)
		sc->button_events &= (uint16_t)~FPM_EVENT;
	sc->clock_events &= ~(w & CLOCK_EVENTS);
}

} // namespace

// cb's own register commands; CB_NOT_MINE sends the rest to the frame's.
extern "C" int cb_cb_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	auto *b = reinterpret_cast<uint8_t *>(data);
	auto *w = reinterpret_cast<uint32_t *>(data);
	switch (cmd) {
	// Command numbers follow the BSD ioctl encoding: 0x40036D01 copies 3 bytes out, group 'm',
	// number 1; a leading 0x8 copies in. A case must not touch more of data than that size.
	case 0x40036D01:
		b[0] = (uint8_t)cb_rd(sc, 0x24, 1);
		b[1] = (uint8_t)cb_rd(sc, 0x20, 1);
		b[2] = (uint8_t)cb_rd(sc, 0x28, 1);
		return 0;
	case 0x40086D02:
		w[0] = cb_rd(sc, 0x30, 4);
		w[1] = cb_rd(sc, 0x34, 2);
		return 0;
	case 0x80086D03:
		cb_wr(sc, 0x30, 4, w[0]);
		cb_wr(sc, 0x34, 2, w[1] & 0xFFFF);
		return 0;
	case 0x40016D04: b[0] = (uint8_t)cb_rd(sc, 0x90, 1); return 0;
	case 0x80016D05: cb_wr(sc, 0x90, 1, b[0]); return 0;
	case 0x40016D06: b[0] = (uint8_t)cb_rd(sc, 0x9C, 1); return 0;
	case 0x40016D0A: b[0] = (uint8_t)cb_rd(sc, 0xD0, 1); return 0;
	case 0x80016D0B: cb_wr(sc, 0xD0, 1, b[0]); return 0;
	case 0x40046D12: *w = (uint8_t)cb_rd(sc, 0xE0, 1); return 0;
	case 0x40026D0C: *reinterpret_cast<uint16_t *>(data) = sc->button_events; return 0;
	case 0x40046D0E: *w = event_word(sc); return 0;
	case 0x80046D0F: clear_events(sc, *w); return 0;
	}
	return CB_NOT_MINE;
}

// The poll process: once the chassis daemon opened "cb", button presses
// and clock interrupts latched in the control boards, SCGs and FPM become
// events and signals. A source failing ten GBUS cycles in a row is dropped.

namespace {

struct cb_source {
	const char *name;
	uint16_t slave;
	uint16_t bit; // in the GBUS interrupt sources
};
constexpr cb_source cb_sources[5] = {{"CB0", 0xC000, 0x100},
				     {"CB1", 0xC800, 0x200},
				     {"SCGA", 0xD000, 0x400},
				     {"SCGB", 0xD800, 0x800},
				     {"FPM", 0xE000, 0x1000}};
// Indexes cb_sources and both error arrays, so the order must match the table.
enum { SRC_CB0, SRC_CB1, SRC_SCGA, SRC_SCGB, SRC_FPM };

constexpr uint32_t LERR = 0x130, ENABLE = 0x138, INT_VAL = 0x230, INT_MSK = 0x238;

volatile uint8_t *slave_reg(struct cb_softc *sc, uint32_t slave, uint32_t reg)
{
	return sc->regp + slave + reg;
}

// Every answer of a polled source's cycle goes into its counters.
bool counted(int i, int error)
{
	if (error != 0) {
		gbus_errs[i]++;
		return false;
	}
	accumulated_gbus_errs[i] += gbus_errs[i];
	gbus_errs[i] = 0;
	return true;
}

// A failed read leaves zero in *v, so callers can test bits without looking at the result.
bool src_read(struct cb_softc *sc, int i, uint32_t reg, const char *op, uint32_t *v)
{
	*v = 0;
	uint32_t got = 0;
	if (!counted(i, gbus_read_word(op, slave_reg(sc, cb_sources[i].slave, reg), &got)))
		return false;
	*v = got;
	return true;
}

bool src_write(struct cb_softc *sc, int i, uint32_t reg, const char *op, uint32_t v)
{
	return counted(i, gbus_write_word(op, slave_reg(sc, cb_sources[i].slave, reg), v));
}

bool src_polled(int i, uint32_t sources)
{
	// Only a successful counted cycle resets the count, so a source that reached ten is not taken
	// up again by these checks.
	return (sources & cb_sources[i].bit) != 0 && gbus_errs[i] <= 9;
}

void src_error_limit(int i)
{
	// Callers return early for a source already dropped, so this logs once, when the limit is
	// crossed.
	if (gbus_errs[i] >= 10)
		kern_log(LOG_ERR, "Too many gbus errors on the %s. Not polling button!",
			 cb_sources[i].name);
}

void button_check(struct cb_softc *sc, int i, uint32_t sources, uint32_t button, uint32_t event)
{
	if (!src_polled(i, sources))
		return;
	uint32_t v;
	src_read(sc, i, LERR, "GET LERR [1]", &v);
	// The event is recorded only if the write back to LERR succeeded; after a failure it is left
	// to a later pass.
	if ((v & button) && src_write(sc, i, LERR, "SET LERR INT", button)) {
		sc->button_events |= (uint16_t)event;
		kern_log(LOG_DEBUG, "%s button pressed!\n", cb_sources[i].name);
	}
	src_error_limit(i);
}

// The clock bit stays masked once seen; the daemon re-enables it.
void clock_check(struct cb_softc *sc, int i, uint32_t sources, uint32_t bit, uint32_t flag)
{
	if (!src_polled(i, sources))
		return;
	uint32_t val, msk;
	src_read(sc, i, INT_VAL, "GET INT VAL", &val);
	src_read(sc, i, INT_MSK, "GET INT MSK", &msk);
	// If either read failed its value is zero and nothing is written, so a mask that was never
	// read can't overwrite the real one.
	if ((val & bit) && (msk & bit)) {
		src_write(sc, i, INT_MSK, "SET INT MSK", msk & ~bit);
		if (src_write(sc, i, INT_VAL, "SET INT VAL", bit)) {
			sc->clock_events |= flag;
			kern_log(LOG_DEBUG, "%s BITSINTR, val=0x%x\n", cb_sources[i].name, bit);
		}
	}
	src_error_limit(i);
}

void board_checks(struct cb_softc *sc, int i, uint32_t sources)
{
	// CB0 gets event bits 0x01, 0x04 and 0x10, CB1 the next bit up: 0x02, 0x08 and 0x20.
	uint32_t shift = i == SRC_CB0 ? 0 : 1;
	button_check(sc, i, sources, 0x08, 0x001u << shift);
	if (cb_pci_dev_id == 0x34) {
		button_check(sc, i, sources, 0x02, 0x004u << shift);
		button_check(sc, i, sources, 0x01, 0x010u << shift);
	}
}

void scg_checks(struct cb_softc *sc, int i, uint32_t sources)
{
	// SCGA (n = 0) uses clock flags 0x100000 and 0x200000, SCGB (n = 1) 0x400000 and 0x800000,
	// which together fill CLOCK_EVENTS.
	uint32_t n = (uint32_t)(i - SRC_SCGA);
	button_check(sc, i, sources, 0x08, 0x040u << n);
	clock_check(sc, i, sources, 0x20, 0x100000u << (2 * n));
	clock_check(sc, i, sources, 0x40, 0x200000u << (2 * n));
}

void post_to_registrants(void)
{
	for (struct cb_sigp *n = cb_sigps; n != nullptr; n = n->next) {
		if (!(n->mask & 1))
			continue;
		// The process lock is held across both the state test and the signal, so the process can't
		// become a zombie in between.
		PROC_LOCK(n->proc);
		if (n->proc->p_stat != PRS_ZOMBIE)
			psignal(n->proc, (int)n->signo);
		PROC_UNLOCK(n->proc);
	}
}

// One pass over the sources the GBUS reports; previous is last pass's SCG
// presence (an SCG just inserted waits a pass).
void poll_pass(struct cb_softc *sc, uint32_t scgs, uint32_t previous)
{
	uint32_t sources = cb_rd(sc, 0x0C, 2) & 0x1F00;
	if (sources == 0 || !(cb_rd(sc, 0x90, 1) & 0x10) || !sc->sig_registered ||
	    !sc->craft_ints_enabled)
		return;
	uint32_t slot = cb_rd(sc, 0x20, 1);
	// Bit 0x04 selects CB1 over CB0 and bit 0x08 adds the other one: slot 0x04 polls only CB1,
	// 0x0C polls both.
	bool other = slot & 0x08, in1 = slot & 0x04;
	if (!in1 || other)
		board_checks(sc, SRC_CB0, sources);
	if (in1 || other)
		board_checks(sc, SRC_CB1, sources);
	if (qvt_product_type != 10) {
		if (scgs & previous & 1)
			scg_checks(sc, SRC_SCGA, sources);
		if (scgs & previous & 2)
			scg_checks(sc, SRC_SCGB, sources);
	}
	if (slot & 0x40)
		button_check(sc, SRC_FPM, sources, 0x20, FPM_EVENT);
	// Written after the slaves were handled, and with just the bits read at the start, so a source
	// that came up meanwhile is not included.
	cb_wr(sc, 0x0C, 2, sources);
	uint32_t wanted = cb_pci_dev_id == 0x34 ? 0x1FF : 0x1C3;
	// Events stay set until clear_events drops them, so a later pass that gets this far signals
	// again.
	if ((sc->button_events & wanted) || sc->clock_events)
		post_to_registrants();
}

bool cb_poll_ready(void) { return cb_opened > 0 && cb_attached > 0 && cb_softcp != nullptr; }

void cb_int_poll(void)
{
	mtx_lock(&Giant);
	// No timeout here: the process sleeps until a wakeup on &cb_softcp, then tests the condition
	// again. msleep gives up Giant while it sleeps.
	while (!cb_poll_ready())
		msleep(&cb_softcp, &Giant, 88, "cb-poll", 0);
	struct cb_softc *sc = cb_softcp;
	sc->craft_ints_enabled = 0;
	bool rearm = true;
	uint32_t previous = 0;
	for (;;) {
		// Arms once per rise of the bit: seeing it clear sets rearm, and the next time it is set
		// the slaves are enabled again.
		if (!(cb_rd(sc, 0x90, 1) & 0x10))
			rearm = true;
		else if (rearm) {
			enable_craft_interrupts();
			rearm = false;
		}
		msleep(&cb_softcp, &Giant, 88, "cb-int", hz);
		uint32_t scgs = cb_rd(sc, 0x28, 1);
		poll_pass(sc, scgs, previous);
		previous = scgs;
	}
}

struct proc *cb_poll_proc;
struct kproc_desc cb_poll_kp = {"cb_poll", cb_int_poll, &cb_poll_proc};

} // namespace

// The GBUS sources the poll process reads: every latched button of the
// boards present enabled; the answers are not looked at.
extern "C" void enable_craft_interrupts(void)
{
	struct cb_softc *sc = cb_softcp;
	if (sc == nullptr)
		return;
	cb_wr(sc, 0x10, 2, 0x1F00);
	uint32_t slot = cb_rd(sc, 0x20, 1);
	if (slot & 0x40)
		(void)gbus_write_word("ENABLE INT", slave_reg(sc, 0xE000, ENABLE), 0xFFFFFFDF);
	uint32_t in1 = (slot >> 2) & 1;
	// The board in this slot comes first, the other second: in1 = 1 gives 0xC800, 0xC000. The loop
	// reaches the second only if slot bit 0x08 is set.
	const uint32_t boards[2] = {0xC000 + 0x800 * in1, 0xC800 - 0x800 * in1};
	for (int k = 0; k < ((slot & 0x08) ? 2 : 1); k++) {
		(void)gbus_write_word("SET LERR INT", slave_reg(sc, boards[k], LERR), 0xFF);
		(void)gbus_write_word("ENABLE INT", slave_reg(sc, boards[k], ENABLE), 0xFFFFFFF4);
	}
	if (qvt_product_type != 10) {
		uint32_t scgs = cb_rd(sc, 0x28, 1);
		for (int n = 0; n < 2; n++) {
			if (!(scgs & (1u << n)))
				continue;
			uint32_t b = 0xD000 + 0x800 * (uint32_t)n;
			(void)gbus_write_word("ENABLE INT", slave_reg(sc, b, ENABLE), 0xFFFFFFF7);
			(void)gbus_write_word("SET LERR INT", slave_reg(sc, b, LERR), 0xFF);
		}
	}
	sc->craft_ints_enabled = 1;
}

SYSINIT(cb_poll, (enum sysinit_sub_id)0xED00000, (enum sysinit_elem_order)0xfffffff, kproc_start,
	&cb_poll_kp);
