// Kontron and Emerson routing-engine boards: the power LED, the power
// button (a signal to registered processes, else an orderly halt with
// power-off), and the event-signal lists all board drivers share.
#include "dev/ctlboard/gpio_board.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/time.h"

// Serves two board families from one pattern: an init registers an ioctl and an SCI handler, the
// SCI handler notices the power button, and the press goes to registered processes as a signal or,
// when there are none, ends in gpio_board_halt. Kontron acts on the latched press at once, while
// Emerson starts a timer and acts only if the button is still down four seconds later. Each family
// has its own list of registered processes, handled by the shared gpio_sigp functions. Exit hooks
// take a dying process off its list, so delivery does not follow a stale proc pointer.
static_assert(sizeof(struct gpio_sigp) == 20, "proc, mask, pending, signal, next on i386");

struct gpio_sigp *gpio_kontron_sigps, *gpio_emerson_sigps;
void (*gpio_board_halt)(int howto) = shutdown_nice;

extern "C" {
// These four describe the default board; gpio_kontron_q7_init replaces them before anything uses
// them. The offset is relative to the chipset's GPIO base, and the pin is a bit number counted
// from there.
struct gpio_pindesc kontron_power_led_pin = {0, 19};
uint32_t kontron_cpld_pwrbtn_off = 0x39;
uint32_t kontron_cpld_pwrbtn_pin = 3;
int kontron_power_led_inverted_logic = 1;
eventhandler_tag gpio_exit_tag;
struct emerson_timer_rec emerson_gpio_timer;
}

// ---- the event-signal lists ----

extern "C" void gpio_sigp_remove(struct gpio_sigp **head, struct proc *p)
{
	// Walking the links rather than the nodes lets the head be unlinked like any other node.
	// Stopping at the first match is enough, since register keeps at most one node per process.
	for (struct gpio_sigp **pp = head; *pp != nullptr; pp = &(*pp)->next) {
		struct gpio_sigp *n = *pp;
		if (n->proc == p) {
			*pp = n->next;
			free(n, M_DEVBUF);
			return;
		}
	}
}

extern "C" int gpio_sigp_register(struct gpio_sigp **head, struct proc *p,
				  const struct gpio_sig_req *r)
{
	if (r->signo < 1 || r->signo >= NSIG)
		return EINVAL;
	// Registering again replaces the old mask and signal and drops events not yet collected.
	gpio_sigp_remove(head, p);
	auto *n = static_cast<struct gpio_sigp *>(malloc(sizeof(struct gpio_sigp), M_DEVBUF, M_NOWAIT));
	if (n == nullptr)
		return ENOMEM;
	n->proc = p;
	n->mask = r->mask;
	n->pending = 0;
	n->signo = r->signo;
	n->next = *head;
	*head = n;
	return 0;
}

// Hands over the caller's events and resets them, so each is reported once; a process not on the
// list gets 0. The mask is applied here because a replacing delivery stores unrequested bits too:
// mask 0x80 with pending 0xA0 gives 0x80.
extern "C" void gpio_sigp_collect(struct gpio_sigp *head, struct proc *p, uint32_t also,
				  uint32_t *out)
{
	*out = 0;
	for (struct gpio_sigp *n = head; n != nullptr; n = n->next)
		if (n->proc == p) {
			*out = (n->pending | also) & n->mask;
			n->pending = 0;
			return;
		}
}

extern "C" int gpio_sigp_deliver(struct gpio_sigp *head, uint32_t events, int replace)
{
	int posted = 0;
	for (struct gpio_sigp *n = head; n != nullptr; n = n->next) {
		if ((n->mask & events) == 0)
			continue;
		// With mask 0x80, pending 0 and events 0xA0, replacing stores 0xA0 and merging stores
		// 0x80. Replacing also discards what was still pending.
		n->pending = replace ? events : n->pending | (events & n->mask);
		PROC_LOCK(n->proc);
		psignal(n->proc, (int)n->signo);
		PROC_UNLOCK(n->proc);
		posted++;
	}
	// Zero tells the SCI and timer code that nobody was signalled and the board must halt by
	// itself.
	return posted;
}

extern "C" void gpio_board_now(struct gpio_tv32 *tv)
{
	struct timeval now;
	getmicrotime(&now);
	tv->sec = (int32_t)now.tv_sec;
	tv->usec = (int32_t)now.tv_usec;
}

namespace {

void remove_locked(struct gpio_sigp **head, struct proc *p)
{
	mtx_lock(&Giant);
	gpio_sigp_remove(head, p);
	mtx_unlock(&Giant);
}

// Register and collect, the two list commands every board answers.
int sigp_ioctl(struct gpio_sigp **head, unsigned long cmd, char *data, struct thread *td,
	       uint32_t also, bool *handled)
{
	*handled = true;
	// The result is final only when handled is true; otherwise the caller goes on to its own
	// commands and ignores the ENOTTY.
	if (cmd == GPIO_REGISTER)
		return gpio_sigp_register(head, td->td_proc,
					  reinterpret_cast<struct gpio_sig_req *>(data));
	if (cmd == GPIO_COLLECT) {
		gpio_sigp_collect(*head, td->td_proc, also, reinterpret_cast<uint32_t *>(data));
		return 0;
	}
	*handled = false;
	return ENOTTY;
}

const char pwrbtn_msg[] = "\nPower button pressed, system will be halted now.\n";

// Converts between logical and inverted LED states: OFF and ON trade places and the blink states
// stay. Applying it twice gives the state back.
uint32_t swap03(uint32_t s) { return s == 0 ? 3 : s == 3 ? 0 : s; }

// The sleep type has to be in place before bit 5 triggers the transition, and the messages come
// before that because power may be gone afterwards.
void sleep_and_power_off(uint32_t pm)
{
	uint32_t slp = 7, en = 1;
	gpio_getset_bits(1, pm + 5, 2, 3, &slp);
	printf("\n");
	printf("The operating system has halted.\n");
	printf("Turning the system power off.\n\n");
	gpio_getset_pin(1, pm + 5, 5, &en);
}

// ---- Kontron ----

uint32_t kontron_pwrbtn_lvl;

void kontron_led(uint32_t state)
{
	gpio_set_led(kontron_power_led_pin, kontron_power_led_inverted_logic ? swap03(state) : state);
}

void kontron_cpld(int set, uint32_t *v)
{
	gpio_getset_pin(set, gpio_iobase[0] + kontron_cpld_pwrbtn_off, kontron_cpld_pwrbtn_pin, v);
}

// Both times are the moment of the request while the last SCI saw a press, and zero otherwise.
void button_now(bool pressed, struct gpio_button_req *b)
{
	b->pressed = {0, 0};
	if (pressed)
		gpio_board_now(&b->pressed);
	b->released = b->pressed;
}

// ---- Emerson ----

constexpr uint16_t EMERSON_INDEX = 0x100, EMERSON_DATA = 0x101;
constexpr uint8_t EMERSON_LED = 0x1A;
uint32_t emerson_pwrbtn_lvl;

// Assembles the register from four byte reads, lowest port first: bytes 04 00 FF FF give
// 0xFFFF0004. The four accesses are separate, not one 32-bit cycle.
uint32_t in32(uint32_t port)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++)
		v |= (uint32_t)gpio_inb((uint16_t)(port + i)) << (8 * i);
	return v;
}

void out32(uint32_t port, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		gpio_outb((uint16_t)(port + i), (uint8_t)(v >> (8 * i)));
}

void emerson_led_set(uint32_t state)
{
	// The index port selects which register the data port reaches, so it is written first. Only
	// the low byte of state is stored.
	gpio_outb(EMERSON_INDEX, EMERSON_LED);
	(void)gpio_inb(EMERSON_DATA);
	gpio_outb(EMERSON_DATA, (uint8_t)state);
}

uint32_t emerson_led_get(void)
{
	gpio_outb(EMERSON_INDEX, EMERSON_LED);
	return gpio_inb(EMERSON_DATA);
}

// The input is active low: a clear bit 10 in the level register means pressed and gives 1.
uint32_t emerson_button(void) { return (in32(gpio_iobase[0] + 0x0C) & (1u << 10)) == 0; }

// Changes bit 26 alone and writes the other enable bits back as read.
void emerson_event(bool on)
{
	uint32_t port = gpio_pmbase[0] + 0x28, v = in32(port);
	out32(port, on ? v | (1u << 26) : v & ~(1u << 26));
}

// The boards' button, CPLD and power-off registers sit at the chipset's
// I/O and power-management bases: without the chipset those are 0, where
// the DMA and interrupt controllers answer instead.
bool chipset_found(const char *board)
{
	if (gpio_chip_callbacks[0] != nullptr && gpio_iobase[0] != 0 && gpio_pmbase[0] != 0)
		return true;
	printf("gpio: no chipset GPIO, the %s board driver is not started\n", board);
	return false;
}

// Runs four seconds after a press and samples the button again. If it is still down, the event
// stays disabled after the signal, and a listener turns it on again with GPIO_PWRBTN_REARM. If it
// is up, the event is enabled here.
void emerson_timer(void *)
{
	callout_stop(&emerson_gpio_timer.callout);
	mtx_lock(&emerson_gpio_timer.mtx);
	if (emerson_button()) {
		kern_log(5, "%s", pwrbtn_msg);
		if (gpio_sigp_deliver(gpio_emerson_sigps, GPIO_EV_PWRBTN, 1) == 0) {
			printf("%s", pwrbtn_msg);
			emerson_led_set(2);
			gpio_board_halt(HOWTO_HALT | HOWTO_POWEROFF);
		}
	} else {
		emerson_event(true);
	}
	mtx_unlock(&emerson_gpio_timer.mtx);
}

} // namespace

extern "C" void gpio_kontron_remove_sigp(void *, struct proc *p)
{
	remove_locked(&gpio_kontron_sigps, p);
}

extern "C" void gpio_emerson_led_off(void *, int) { emerson_led_set(0); }

extern "C" void gpio_emerson_remove_sigp(void *, struct proc *p)
{
	remove_locked(&gpio_emerson_sigps, p);
}

extern "C" int gpio_kontron_ioctl(struct cdev *, unsigned long cmd, char *data, int,
				  struct thread *td)
{
	bool handled;
	int error = sigp_ioctl(&gpio_kontron_sigps, cmd, data, td, 0, &handled);
	if (handled)
		return error;
	auto *led = reinterpret_cast<struct gpio_led_req *>(data);
	auto *word = reinterpret_cast<uint32_t *>(data);
	switch (cmd) {
	case GPIO_SET_LED:
		kontron_led(led->state);
		return 0;
	case GPIO_GET_LED: {
		uint32_t s = 0;
		gpio_get_led(kontron_power_led_pin, &s);
		led->state = swap03(s);
		return 0;
	}
	case GPIO_BUTTON:
		button_now(kontron_pwrbtn_lvl == 1, reinterpret_cast<struct gpio_button_req *>(data));
		return 0;
	case GPIO_CPLD_GET:
		kontron_cpld(0, word);
		return 0;
	case GPIO_CPLD_SET: {
		uint32_t v = *word != 0;
		kontron_cpld(1, &v);
		return 0;
	}
	}
	return ENOTTY;
}

extern "C" void gpio_kontron_sci_handler(void)
{
	// This request also clears the latched press. The level is kept for GPIO_BUTTON and drops to 0
	// on the next SCI that was not a press.
	gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_PWRBTN_STATUS, &kontron_pwrbtn_lvl);
	if (kontron_pwrbtn_lvl == 0)
		return;
	kern_log(5, "%s", pwrbtn_msg);
	// A listener takes over the shutdown decision, so the LED, the CPLD bit and the halt are left
	// alone.
	if (gpio_sigp_deliver(gpio_kontron_sigps, GPIO_EV_PWRBTN, 1) != 0)
		return;
	printf("%s", pwrbtn_msg);
	kontron_led(GPIO_LED_BLINK);
	uint32_t one = 1;
	kontron_cpld(1, &one);
	gpio_board_halt(HOWTO_HALT | HOWTO_POWEROFF);
}

// A halt or reboot without power-off only turns the LED off.
extern "C" void gpio_kontron_power_off(void *, int howto)
{
	kontron_led(GPIO_LED_OFF);
	if (howto & HOWTO_POWEROFF)
		sleep_and_power_off(gpio_pmbase[0]);
}

extern "C" void gpio_kontron_init(void)
{
	if (!chipset_found("Kontron"))
		return;
	// The handler is registered before the button event is enabled, so the first press already
	// reaches it.
	gpio_platform_register(gpio_kontron_ioctl, gpio_kontron_sci_handler, nullptr);
	gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_PWRBTN_ONLY, nullptr);
	kontron_led(GPIO_LED_ON);
	// The tag doubles as a run-once flag: a repeated init must not add the exit and shutdown hooks
	// twice.
	if (gpio_exit_tag == nullptr) {
		gpio_exit_tag =
			EVENTHANDLER_REGISTER(process_exit, gpio_kontron_remove_sigp, nullptr, 10000);
		EVENTHANDLER_REGISTER(shutdown_final, gpio_kontron_power_off, nullptr, 20000);
	}
}

extern "C" void gpio_kontron_q7_init(void)
{
	kontron_power_led_pin = {0, 15};
	// Bit 8 from offset 0x0C is bit 0 of the byte at 0x0D, within the chipset's pin level
	// register.
	kontron_cpld_pwrbtn_off = 0x0C;
	kontron_cpld_pwrbtn_pin = 8;
	kontron_power_led_inverted_logic = 0;
	gpio_kontron_init();
}

extern "C" int gpio_emerson_ioctl(struct cdev *, unsigned long cmd, char *data, int,
				  struct thread *td)
{
	bool handled;
	int error = sigp_ioctl(&gpio_emerson_sigps, cmd, data, td, 0, &handled);
	if (handled)
		return error;
	auto *led = reinterpret_cast<struct gpio_led_req *>(data);
	switch (cmd) {
	case GPIO_SET_LED:
		emerson_led_set(led->state);
		return 0;
	case GPIO_GET_LED:
		led->state = emerson_led_get();
		return 0;
	case GPIO_CPLD_GET:
		*reinterpret_cast<uint32_t *>(data) = emerson_button();
		return 0;
	// Accepted without effect, so callers written for the Kontron command do not get ENOTTY.
	case GPIO_CPLD_SET:
		return 0;
	case GPIO_PWRBTN_REARM:
		emerson_event(true);
		return 0;
	}
	return ENOTTY;
}

extern "C" void gpio_emerson_sci_handler(void)
{
	uint32_t level = emerson_button();
	// An SCI that finds the button unchanged is ignored, which keeps a running hold timer from
	// being started afresh.
	if (level == emerson_pwrbtn_lvl)
		return;
	emerson_pwrbtn_lvl = level;
	emerson_event(false);
	out32(gpio_pmbase[0] + 0x20, 0xFFFF0004);
	if (level == 1) {
		// The second argument marks the callout as running without Giant; emerson_timer takes the
		// record's own mutex instead. With hz at 100 the hold is 400 ticks.
		callout_init(&emerson_gpio_timer.callout, 1);
		callout_reset(&emerson_gpio_timer.callout, 4 * hz, emerson_timer, nullptr);
	} else {
		mtx_lock(&emerson_gpio_timer.mtx);
		callout_stop(&emerson_gpio_timer.callout);
		mtx_unlock(&emerson_gpio_timer.mtx);
		emerson_event(true);
	}
}

extern "C" void gpio_emerson_init(void)
{
	static bool once;
	if (!chipset_found("Emerson"))
		return;
	// The mutex must exist before the SCI handler is registered, because both the handler and the
	// timer lock it. It may be initialised only once, hence the flag, which stays false when no
	// chipset is found so that a later call can still do the full set-up.
	if (!once)
		mtx_init(&emerson_gpio_timer.mtx, "gpio timer callout mtx", nullptr, MTX_DEF);
	gpio_platform_register(gpio_emerson_ioctl, gpio_emerson_sci_handler, nullptr);
	uint32_t st = gpio_pmbase[0] + 0x20;
	out32(st, in32(st) | 0xFFFF0000u);
	emerson_event(true);
	emerson_led_set(GPIO_LED_ON);
	if (!once) {
		EVENTHANDLER_REGISTER(shutdown_final, gpio_emerson_led_off, nullptr, 20000);
		EVENTHANDLER_REGISTER(process_exit, gpio_emerson_remove_sigp, nullptr, 10000);
	}
	once = true;
}
