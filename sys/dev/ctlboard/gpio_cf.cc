// The removable CompactFlash slot of the r61x5 and Intel fenwald boards:
// the card sits on the secondary IDE channel ("ata" unit 1) and a GPIO
// input tells whether one is there. The SCI handlers note changes; the
// service ioctl (or, for a fenwald removal, a task) reconfigures the IDE
// controller and attaches or detaches the channel.
#include "dev/ctlboard/gpio_board.h"

#include "dev/ata/ata-all.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

uint32_t r61x5_series_gpi[3];
// The fenwald board's events not yet collected; the slot posts its own.
uint32_t fenwald_pending_events;

namespace {

constexpr gpio_pindesc R61X5_DETECT = {0, 7}, R61X5_SCI = {0, 13};
constexpr gpio_pindesc FW_DETECT = {1, 10}, FW_POWER = {1, 13}, FW_LED6 = {0, 25};
constexpr uint32_t SEC_MODE = 3u << 18, SEC_FLOAT = 1u << 18;
constexpr uint32_t RE_F_CF_TIMING = 0x80000u; // default secondary timing when the primary reads 0
constexpr uint16_t CF_TIMING = 0xE307;
constexpr int DEBOUNCE_TRIES = 10;

int sleep_chan;
const char cf_msg[] = "\nRemovable Compact Flash: %s\n";

uint32_t sci_status(gpio_pindesc d)
{
	uint32_t v = 0;
	gpio_sci_handle(d, GPIO_SCI_STATUS, &v);
	return v;
}

void sci_clear(gpio_pindesc d) { gpio_sci_handle(d, GPIO_SCI_CLEAR, nullptr); }

// Polarity and state word follow each other: 1 while the slot is empty.
void r61x5_set_empty(uint32_t empty)
{
	gpio_select_polarity(R61X5_DETECT, empty);
	r61x5_series_gpi[2] = empty;
}

// The controller (atapci 0) and the channel (ata 1); why names the one missing.
device_t find_dev(const char *cls, int unit, const char *no_class, const char *no_unit,
		  const char **why)
{
	devclass_t dc = devclass_find(cls);
	device_t dev = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
	if (dev == nullptr)
		*why = dc == nullptr ? no_class : no_unit;
	return dev;
}

device_t find_pci(const char **why)
{
	return find_dev("atapci", 0, "atapci class not found", "ata controller not found", why);
}

device_t find_ata1(const char **why)
{
	return find_dev("ata", 1, "ata class not found", "ata1 device not found", why);
}

// Both primary and secondary take the primary's timings; slaves alike.
void copy_timings(device_t pci)
{
	uint32_t t = pci_read_config(pci, 0x40, 2);
	uint32_t s = pci_read_config(pci, 0x42, 2);
	if (t == 0 && this_re != nullptr && (this_re->re_flags & RE_F_CF_TIMING))
		t = CF_TIMING;
	if (s != t)
		pci_write_config(pci, 0x42, t, 2);
	uint32_t v = pci_read_config(pci, 0x44, 1);
	if ((v & 0xF) != ((v >> 4) & 0xF))
		pci_write_config(pci, 0x44, (v | v << 4) & 0xFF, 1);
}

// The secondary channel out of float, then unit 1 probed and attached.
void attach_card(device_t pci, uint32_t cfg, device_t ata1, bool rebid)
{
	pci_write_config(pci, 0x54, cfg & ~SEC_MODE, 4);
	copy_timings(pci);
	if (rebid)
		set_dev_rebid_flag(ata1);
	device_probe_and_attach(ata1);
}

void pause_tick(void)
{
	int t = hz / 20;
	if (t < 1)
		DELAY(50000);
	else
		msleep(&sleep_chan, nullptr, PZERO, "rcfslp", t);
}

struct task fenwald_detach_task;

void fenwald_detach_run(void *, int)
{
	mtx_lock(&Giant);
	fenwald_cf_event(0, 0);
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int r61x5_series_cf_probe(void)
{
	const char *why = nullptr;
	device_t dev = find_ata1(&why);
	auto *ch = dev != nullptr ? (struct ata_channel *)device_get_softc(dev) : nullptr;
	// A detached channel has no record (or its lock is gone).
	if (dev != nullptr && (ch == nullptr || ch->regs[ATA_ALTSTAT].res == nullptr ||
			       ch->regs[ATA_DRIVE].res == nullptr ||
			       !mtx_initialized(&ch->state_lock) || mtx_destroyed(&ch->state_lock)))
		why = "ata1 channel not found";
	if (why != nullptr) {
		printf("\nRemovable Compact Flash: %s\n", why);
		return -1;
	}
	// The channel's own drive and alternate-status registers (0x176 and
	// 0x17A on the r61x5's wiring; elsewhere where the controller maps them).
	mtx_lock(&ch->state_lock);
	ATA_IDX_OUTB(ch, ATA_DRIVE, ATA_D_IBM);
	DELAY(10);
	uint8_t st = (uint8_t)ATA_IDX_INB(ch, ATA_ALTSTAT);
	mtx_unlock(&ch->state_lock);
	if (st == 0 || (st & 0xF8) == 0xF8 || st == 0xA5)
		return 0;
	return 1;
}

extern "C" int r61x5_series_cf_check_debounce(int *presence)
{
	for (int i = 0; i < DEBOUNCE_TRIES; i++) {
		pause_tick();
		if (sci_status(R61X5_DETECT) != 1)
			return 0;
		int p = r61x5_series_cf_probe();
		if (p < 0)
			return -1;
		*presence = p;
		DELAY(1000);
		r61x5_set_empty(p ? 0 : 1);
		DELAY(1000);
		sci_clear(R61X5_DETECT);
		DELAY(1000);
		if (sci_status(R61X5_DETECT) == 0)
			return 0;
	}
	return -1;
}

extern "C" void r61x5_series_cf_event(int presence, int quiet)
{
	if (!quiet) {
		if (r61x5_series_cf_check_debounce(&presence) != 0) {
			printf("\nRemovable Compact Flash: error while probing, please make sure "
			       "the card is inserted properly\n");
			sci_clear(R61X5_DETECT);
			DELAY(100);
			sci_clear(R61X5_SCI);
			DELAY(100);
			gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_PWRBTN_ONLY, nullptr);
			DELAY(100);
			return;
		}
		printf("\nRemovable Compact Flash %s\n", presence == 1 ? "inserted" : "removed");
	}
	const char *why = nullptr;
	device_t pci = find_pci(&why);
	uint32_t cfg = pci != nullptr ? pci_read_config(pci, 0x54, 4) : 0;
	device_t ata1 = pci != nullptr ? find_ata1(&why) : nullptr;
	if (ata1 == nullptr) {
		printf(cf_msg, why);
		return;
	}
	if (presence == 1) {
		attach_card(pci, cfg, ata1, true);
	} else if (!quiet) {
		int error = device_detach(ata1);
		if (error != 0)
			kern_log(4, "%s: device_detach failed: %d \n", "r61x5_series_cf_event", error);
	}
}

extern "C" void fenwald_cf_event(int presence, int quiet)
{
	if (!quiet)
		printf("\nRemovable Compact Flash %s\n", presence == 1 ? "inserted" : "removed");
	const char *why = nullptr;
	device_t pci = find_pci(&why);
	uint32_t cfg = pci != nullptr ? pci_read_config(pci, 0x54, 4) : 0;
	device_t ata1 = pci != nullptr ? find_ata1(&why) : nullptr;
	if (ata1 == nullptr)
		return;
	if (presence == 1) {
		gpio_set_level(FW_POWER, 1);
		attach_card(pci, cfg, ata1, false);
		return;
	}
	if (!quiet) {
		int error = device_detach(ata1);
		if (error != 0)
			kern_log(4, "%s: device_detach failed %d \n", "fenwald_cf_event", error);
	}
	gpio_set_led(FW_LED6, GPIO_LED_OFF);
	pci_write_config(pci, 0x54, cfg | SEC_FLOAT, 4);
	gpio_set_level(FW_POWER, 0);
}

extern "C" void r61x5_cf_wakeup(void)
{
	if (sci_status(R61X5_DETECT) == 1) {
		r61x5_set_empty(1);
		r61x5_series_cf_event(0, 1);
	} else {
		r61x5_set_empty(0);
	}
}

extern "C" void r61x5_cf_sci(void)
{
	if (sci_status(R61X5_DETECT) == 1) {
		bool was_in = r61x5_series_gpi[2] == 0;
		r61x5_set_empty(was_in ? 1 : 0);
		fenwald_pending_events &= ~(was_in ? GPIO_EV_CF_IN : GPIO_EV_CF_OUT);
		fenwald_pending_events |= was_in ? GPIO_EV_CF_OUT : GPIO_EV_CF_IN;
	} else {
		kern_log(4, "%s: spurious removable-flash insertion/removal event\n",
			 "r61x5_gpio_sci_handle");
	}
	DELAY(1000);
	sci_clear(R61X5_DETECT);
	DELAY(1000);
}

extern "C" void fenwald_cf_wakeup(uint32_t level)
{
	if (level == 1)
		fenwald_cf_event(0, 1);
}

// The removal is acted on at once, but from a task: detaching a channel
// sleeps and takes locks the interrupt thread must not.
extern "C" void fenwald_cf_changed(uint32_t empty)
{
	fenwald_pending_events &= ~(empty ? GPIO_EV_CF_IN : GPIO_EV_CF_OUT);
	fenwald_pending_events |= empty ? GPIO_EV_CF_OUT : GPIO_EV_CF_IN;
	if (empty) {
		static bool inited;
		if (!inited)
			TASK_INIT(&fenwald_detach_task, 0, fenwald_detach_run, nullptr);
		inited = true;
		taskqueue_enqueue(taskqueue_thread, &fenwald_detach_task);
	}
}

extern "C" int r61x5_cf_service(void)
{
	if (fenwald_pending_events & GPIO_EV_CF_IN) {
		fenwald_pending_events &= ~GPIO_EV_CF_IN;
		if (r61x5_series_gpi[2] == 0)
			r61x5_series_cf_event(1, 0);
	} else if (fenwald_pending_events & GPIO_EV_CF_OUT) {
		fenwald_pending_events &= ~GPIO_EV_CF_OUT;
		r61x5_series_cf_event(0, 0);
	}
	return 0;
}

extern "C" int fenwald_cf_service(uint32_t state)
{
	if (fenwald_pending_events & GPIO_EV_CF_IN) {
		fenwald_pending_events &= ~GPIO_EV_CF_IN;
		if (state == 0)
			fenwald_cf_event(1, 0);
	} else if (fenwald_pending_events & GPIO_EV_CF_OUT) {
		fenwald_pending_events &= ~GPIO_EV_CF_OUT; // the task detached it
	}
	return 0;
}
