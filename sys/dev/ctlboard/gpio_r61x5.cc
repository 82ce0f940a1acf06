// The r61x5, rx155 and fenwald (Intel and Celestica) routing-engine boards:
// status and alarm LEDs, slot resets, console UART steering, front-panel
// buttons, monitored inputs, the power button, rx155's 1-wire memories and
// power-supply inputs. One board runs; its record says which pins serve
// what.
#include "dev/ctlboard/gpio_board.h"

#include "dev/ctlboard/onewire.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

struct gpio_sigp *fenwald_gpio_sigps;
int g_r61x5_gpio_inited;
const struct gpio_pindesc *fenwald_led_pins;
// The storage layer's dump-device LED hook, when it has one.
extern "C" __attribute__((weak)) void (*ad_set_led)(int unit, int on);

namespace {

constexpr gpio_pindesc NONE = {GPIO_NO_CHIP, 0};

enum board_kind { R61X5, RX155, INTEL_FW1, CELESTICA_FW1 };

// Tables are indexed directly, led[] by LED number minus one, reset[] and uart_map[] by slot. NONE
// marks a pin the board lacks; init_leds and shutdown_leds skip such an LED and get_led refuses it
// with EINVAL.
struct board {
	enum board_kind kind;
	gpio_pindesc led[10];
	int nled;
	gpio_pindesc reset[7];
	int nreset, reset_first; // the ioctl's first slot
	gpio_pindesc uart[3];
	gpio_pindesc uart_ext;
	int nuart; // slots the UART command takes, 0 none
	// Three-bit code per slot, bit 0 going to uart[0]. The Intel table leaves it empty because
	// uart_select computes the code from the slot number.
	uint8_t uart_map[7];
	gpio_pindesc eeti[2];
	gpio_pindesc gpi[3];
	int ngpi;
	gpio_pindesc sci;
	gpio_pindesc gpo[3];
	int ngpo;
	// Raw pin states handed straight to led_set, so the 0/3 exchange of mapped_set_led does not
	// apply. A 3 for led[2] here has the effect of asking for LED 3 in state 0.
	uint8_t led_init[10], led_shut[10];
	int delay_us; // the button's settle time
};

constexpr board r61x5_board = {
	R61X5,
	{{0, 25}, {0, 28}, {1, 22}, {0, 19}, {0, 18}, {0, 27}, {1, 23}, {1, 24}, {1, 20}, {0, 0}},
	10,
	{{0, 23}, {0, 32}, {0, 34}, {0, 20}, {0, 21}, {0, 22}},
	6, 1,
	{{1, 14}, {1, 15}, {1, 16}},
	{1, 13},
	6,
	{7, 0, 1, 2, 3, 4},
	{{1, 21}, NONE},
	{{0, 8}, {0, 11}, {0, 7}},
	3,
	{0, 13},
	{{0, 16}, {1, 11}, {1, 12}},
	3,
	{3, 1, 3, 0, 0, 3, 3, 0, 0, 0},
	{1, 3, 3, 0, 0, 3, 3, 0, 0, 0},
	1000,
};

// The NONE at the head of the reset pins keeps slot numbers usable as indexes: the ioctl's slots
// run from 1 to 6, and slot 1 is pin 19 of chip 0.
constexpr board rx155_board = {
	RX155,
	{{0, 28}, {0, 27}, {0, 25}, {1, 16}, {1, 17}, {1, 10}, {1, 12}, {1, 14}, {1, 15}, {0, 0}},
	10,
	{NONE, {0, 19}, {0, 33}, {0, 32}, {0, 18}, {0, 20}, {0, 34}},
	7, 1,
	{{1, 22}, {1, 23}, {1, 24}},
	{0, 48},
	7,
	{7, 4, 2, 0, 5, 3, 1},
	{{0, 7}, NONE},
	{{1, 21}, {1, 20}, NONE},
	2,
	{0, 12},
	{NONE, NONE, NONE},
	0,
	{0, 1, 3, 0, 0, 0, 0, 0, 0, 0},
	{3, 3, 3, 0, 0, 0, 0, 0, 0, 0},
	100,
};

constexpr board intel_fw1_board = {
	INTEL_FW1,
	{{0, 28}, {0, 27}, {1, 60}, {1, 41}, {1, 61}, {0, 25}},
	6,
	{{1, 14}, {0, 19}, {0, 20}, {0, 21}, {0, 22}, {0, 23}, {0, 24}},
	7, 0,
	{{1, 35}, {1, 32}, {1, 34}},
	NONE,
	7,
	{},
	{{1, 21}, {1, 22}},
	{{1, 10}, {1, 33}, NONE},
	2,
	{0, 12},
	{{1, 13}, NONE, NONE},
	1,
	{3, 1, 0, 0, 0, 0},
	{3, 0, 0, 0, 0, 0},
	0,
};

constexpr board celestica_fw1_board = {
	CELESTICA_FW1,
	{{0, 28}, {0, 27}, {1, 60}, {1, 41}, {1, 61}, NONE},
	6,
	{{0, 19}},
	1, 0,
	{NONE, NONE, NONE},
	NONE,
	0,
	{},
	{{1, 21}, NONE},
	{NONE, NONE, NONE},
	2,
	{0, 13},
	{NONE, NONE, NONE},
	0,
	{3, 1, 0, 0, 0, 0},
	{3, 0, 0, 0, 0, 0},
	0,
};

constexpr gpio_pindesc RX155_ONEWIRE = {0, 24};
// The same two pins as this board's gpi[] entries, so wakeup_pins has already made them inputs by
// the time a power-supply request reads them.
constexpr gpio_pindesc RX155_PSU[2] = {{1, 21}, {1, 20}};

// Null until start() runs. The ioctl and interrupt paths use it unchecked, so each init sets it
// before registering its handlers; r61x5_access_cpld and gpio_set_cf_led_on_panic test it
// themselves.
const board *cur;
// Level found by the latest power_button() call, kept so that a request about button 3 can be
// answered outside the interrupt.
uint32_t pwrbtn_lvl;
// pressed is not read from a pin: the interrupt handlers flip it at each button event, counting
// from the released state that start() sets.
struct button_state {
	uint8_t pressed;
	gpio_tv32 pressed_at, released_at;
} fenwald_buttons[2];
// Last level seen on each monitored input, the baseline fenwald_input compares with to tell a real
// change from a repeated event.
uint32_t fenwald_gpi[2];

bool present(gpio_pindesc d) { return d.chip != GPIO_NO_CHIP; }
// The first three panel LEDs have their on and off states exchanged at the pin. States 0 and 3
// trade places, and other values such as blinking pass through unchanged.
uint32_t swap03(uint32_t s) { return s == 0 ? 3 : s == 3 ? 0 : s; }

void led_set(int i, uint32_t state) { gpio_set_led(cur->led[i], state); }

// LED numbers 1.. on the r61x5 and rx155 panels, some of which drive
// two pins (alarm colours share LEDs 3 and 7).
int mapped_set_led(uint32_t n, uint32_t state)
{
	switch (n) {
	case 1:
	case 2:
		led_set((int)n - 1, swap03(state));
		return 0;
	// Shares its position with led[6], the other alarm colour. Lighting this one first puts that
	// one out, while turning this one off leaves led[6] as it was.
	case 3:
		if (state == GPIO_LED_ON)
			led_set(6, 0);
		led_set(2, swap03(state));
		return 0;
	// LEDs 4 and 5 exclude each other: setting either one, even to off, also writes 0 to its
	// partner.
	case 4:
		led_set(3, state);
		led_set(4, 0);
		return 0;
	case 5:
		led_set(4, state);
		led_set(3, 0);
		return 0;
	case 7:
	case 8:
	case 9:
		led_set((int)n - 1, state);
		return 0;
	// Sets both alarm pins together, led[2] through the exchange. State 3 writes 3 to led[6] and 0
	// to led[2]; state 0 writes 0 to led[6] and 3 to led[2].
	case 10:
		led_set(6, state);
		led_set(2, swap03(state));
		return 0;
	}
	// LED 6 also ends here. Its pin, led[5], is driven by dumpdev_led and not by requests on these
	// panels.
	return EINVAL;
}

int plain_set_led(uint32_t n, uint32_t state)
{
	if (n < 1 || n > 6 || state > GPIO_LED_ON || !present(cur->led[n - 1]))
		return EINVAL;
	led_set((int)n - 1, state);
	return 0;
}

// Returns the state at the pin, without undoing the exchange made by mapped_set_led. A caller that
// set LED 1 to 0 reads back what the pin holds for 3.
int get_led(uint32_t n, uint32_t *state)
{
	if (n < 1 || (int)n > cur->nled || !present(cur->led[n - 1]))
		return EINVAL;
	*state = 0;
	gpio_get_led(cur->led[n - 1], state);
	return 0;
}

int sysalarm_set(uint8_t v)
{
	// Indexed by the alarm value. Value 1 asks for LED 3 in state 3, which leaves led[2] at 0;
	// value 2 asks for LED 10 in state 3, which lights led[6] too; value 0 puts both out.
	static const struct { uint32_t led, state; } rows[3] = {{10, 0}, {3, 3}, {10, 3}};
	if (v > 2)
		return EINVAL;
	return mapped_set_led(rows[v].led, rows[v].state);
}

// Works on raw pin states, so a nonzero led[2] means the alarm is off. After sysalarm_set(2),
// led[2] reads 0 and led[6] reads on, which gives 2 again; with both at 0 the answer is 1.
int sysalarm_get(uint8_t *v)
{
	uint32_t l3, l7;
	int error = get_led(3, &l3);
	if (error == 0)
		error = get_led(7, &l7);
	if (error != 0)
		return error;
	*v = l3 != 0 ? 0 : l7 == GPIO_LED_ON ? 2 : 1;
	return 0;
}

// Bit 0 stands for LED 9 and bit 1 for LED 8, and both are written on every call: bits = 2 turns
// LED 9 off and LED 8 on. haalarm_get uses the same layout and leaves *bits alone on error.
int haalarm_set(uint32_t bits)
{
	int error = mapped_set_led(9, bits & 1 ? GPIO_LED_ON : 0);
	return error != 0 ? error : mapped_set_led(8, bits & 2 ? GPIO_LED_ON : 0);
}

int haalarm_get(uint32_t *bits)
{
	uint32_t l9 = 0, l8 = 0;
	int error = get_led(9, &l9);
	if (error == 0)
		error = get_led(8, &l8);
	if (error == 0)
		*bits = (l9 == GPIO_LED_ON ? 1u : 0u) | (l8 == GPIO_LED_ON ? 2u : 0u);
	return error;
}

int uart_select(uint32_t slot)
{
	if ((int)slot >= cur->nuart)
		return EINVAL;
	// The cast and the three-bit loop make Intel slot 0 come out as 7, since (uint8_t)(0 - 1) is
	// 255 and its low bits are 111. Slot 6 gives 5. On the r61x5, slot 0 maps to 7 as well and
	// slot 3 to 2.
	uint32_t code = cur->kind == INTEL_FW1 ? (uint8_t)(slot - 1) : cur->uart_map[slot];
	for (int i = 0; i < 3; i++)
		gpio_set_level(cur->uart[i], (code >> i) & 1);
	// The extra pin tells slot 0 from the others, with opposite senses: high for slot 0 on the
	// r61x5, low for slot 0 on the rx155.
	if (cur->kind == R61X5)
		gpio_set_level(cur->uart_ext, slot == 0);
	else if (cur->kind == RX155)
		gpio_set_level(cur->uart_ext, slot != 0);
	return 0;
}

// The pulse on a slot's reset line, bracketed by a module's slot lock.
int reset_slot(int first, int s)
{
	if (s < first || s >= cur->nreset)
		return EINVAL;
	// The lock hook may set skip, which suppresses only the matching unlock; the reset pulse is
	// sent either way.
	int skip = 0;
	if (gpio_slot_lock != nullptr)
		gpio_slot_lock(s, &skip);
	// The line is active low here: down for 100 microseconds, then back up.
	gpio_set_level(cur->reset[s], 0);
	DELAY(100);
	gpio_set_level(cur->reset[s], 1);
	if (gpio_slot_unlock != nullptr && skip == 0)
		gpio_slot_unlock(s);
	return 0;
}

int button(struct gpio_button_req *b)
{
	bool two = cur->kind == INTEL_FW1 || cur->kind == CELESTICA_FW1;
	// Button 3 is the power button, for which no press time is recorded. While its level is 1 both
	// times are the moment of the request; otherwise both are zero.
	if (b->button == 3) {
		b->pressed = {0, 0};
		if (pwrbtn_lvl == 1)
			gpio_board_now(&b->pressed);
		b->released = b->pressed;
		return 0;
	}
	if (b->button < 1 || b->button > (two ? 2u : 1u) || !present(cur->eeti[b->button - 1]))
		return EINVAL;
	const button_state &e = fenwald_buttons[b->button - 1];
	b->pressed = e.pressed_at;
	// A zero release time tells the caller that the button is still held, and hides the release
	// time left from the previous press.
	b->released = e.pressed ? gpio_tv32{0, 0} : e.released_at;
	return 0;
}

bool has(enum board_kind k, const enum board_kind *set, int n)
{
	for (int i = 0; i < n; i++)
		if (set[i] == k)
			return true;
	return false;
}

int rx155_onewire(unsigned long cmd, char *data)
{
	switch (cmd) {
	case GPIO_DS2502_ROM:
		return gpio_ds2502_get_contents(&RX155_ONEWIRE, reinterpret_cast<uint8_t *>(data),
						nullptr) == 0 ? 0 : EIO;
	case GPIO_DS2502_MEM:
		return gpio_ds2502_get_contents(&RX155_ONEWIRE, nullptr,
						reinterpret_cast<uint8_t *>(data)) == 0 ? 0 : EIO;
	case GPIO_DS2432_ROM:
		return gpio_ds2432_read_serial(&RX155_ONEWIRE,
					       reinterpret_cast<struct ds2432_rom_req *>(data)) == 0
			       ? 0 : EIO;
	}
	// Only the power-supply request gets this far, because board_ioctl passes in four commands and
	// the other three return above.
	auto *psu = reinterpret_cast<struct gpio_psu_req *>(data);
	gpio_get_level(RX155_PSU[0], &psu->level[0]);
	gpio_get_level(RX155_PSU[1], &psu->level[1]);
	return 0;
}

// The commands of the running board; ENOTTY hands the rest to the
// common handler.
int board_ioctl(unsigned long cmd, char *data)
{
	// The boards whose LEDs go through mapped_set_led and which take the alarm commands; the other
	// two use plain_set_led and answer ENOTTY to those commands.
	const enum board_kind panel[2] = {R61X5, RX155};
	bool mapped = has(cur->kind, panel, 2);
	auto *led = reinterpret_cast<struct gpio_led_req *>(data);
	switch (cmd) {
	case GPIO_UART_SELECT:
		return cur->nuart != 0 ? uart_select(*reinterpret_cast<uint8_t *>(data)) : ENOTTY;
	case GPIO_SLOT_RESET:
		return reset_slot(cur->reset_first, *reinterpret_cast<uint8_t *>(data));
	case GPIO_SET_LED:
		return mapped ? mapped_set_led(led->led, led->state) : plain_set_led(led->led, led->state);
	case GPIO_GET_LED:
		return get_led(led->led, &led->state);
	case GPIO_BUTTON:
		return button(reinterpret_cast<struct gpio_button_req *>(data));
	case GPIO_CF_SERVICE:
		if (cur->kind == R61X5)
			return r61x5_cf_service();
		if (cur->kind == INTEL_FW1)
			return fenwald_cf_service(fenwald_gpi[0]);
		break;
	}
	if (mapped) {
		switch (cmd) {
		case GPIO_SYSALARM_SET: return sysalarm_set(*reinterpret_cast<uint8_t *>(data));
		case GPIO_SYSALARM_GET: return sysalarm_get(reinterpret_cast<uint8_t *>(data));
		case GPIO_HAALARM_SET: return haalarm_set(*reinterpret_cast<uint32_t *>(data));
		case GPIO_HAALARM_GET: return haalarm_get(reinterpret_cast<uint32_t *>(data));
		}
	}
	if (cur->kind == RX155 && (cmd == GPIO_DS2502_ROM || cmd == GPIO_DS2502_MEM ||
				   cmd == GPIO_DS2432_ROM || cmd == GPIO_PSU_STATUS))
		return rx155_onewire(cmd, data);
	return ENOTTY;
}

int any_board_ioctl(struct cdev *dev, unsigned long cmd, char *data, int flags,
		    struct thread *td)
{
	// ENOTTY alone means "not mine". An EINVAL from a board command is final, so a bad slot or LED
	// never reaches the common handler.
	int error = board_ioctl(cmd, data);
	return error == ENOTTY ? gpio_common_ioctl(dev, cmd, data, flags, td) : error;
}

void shutdown_leds(void *, int)
{
	for (int i = 0; i < cur->nled; i++)
		if (present(cur->led[i]))
			led_set(i, cur->led_shut[i]);
}

void init_leds(void)
{
	for (int i = 0; i < cur->nled; i++)
		if (present(cur->led[i]))
			led_set(i, cur->led_init[i]);
	// From here on dumpdev_led can reach the running board's pins; before this it does nothing.
	fenwald_led_pins = cur->led;
}

void enable_event(gpio_pindesc d, int settle_us)
{
	if (!present(d))
		return;
	gpio_select_polarity(d, 1);
	if (settle_us != 0)
		DELAY(settle_us);
	// Clearing comes after the polarity change and the settling time, so an event latched by
	// either is dropped before the input is enabled.
	gpio_sci_handle(d, GPIO_SCI_CLEAR, nullptr);
	gpio_sci_handle(d, GPIO_SCI_ENABLE, nullptr);
}

// Buttons and monitored inputs as event inputs, then only the power button
// on the chipset.
void wakeup_pins(void)
{
	gpio_init_pins(cur->eeti, 1, GPIO_USE_ALT2, 2);
	gpio_init_pins(cur->gpi, 1, GPIO_USE_GPIO, cur->ngpi);
	// Whole-chip request: the super-I/O handler acts on it before it looks at the pin, so pin 0,
	// which no group has, will do. It runs before the inputs are enabled one by one in
	// wakeup_init.
	gpio_sci_handle(gpio_pindesc{1, 0}, GPIO_SCI_DISABLE_ALL, nullptr);
}

// r61x5_wakeup_init, rx155_wakeup_init and fenwald_wakeup_init in one.
void wakeup_init(void)
{
	wakeup_pins();
	if (cur->kind == R61X5 || cur->kind == RX155) {
		// The flash-detect input raises events of its own from here on.
		if (cur->kind == R61X5 && present(cur->gpi[2])) {
			r61x5_cf_wakeup();
			DELAY(100);
			gpio_sci_handle(cur->gpi[2], GPIO_SCI_CLEAR, nullptr);
			gpio_sci_handle(cur->gpi[2], GPIO_SCI_ENABLE, nullptr);
		}
		enable_event(cur->eeti[0], cur->kind == R61X5 ? 100 : 0);
	} else {
		for (int i = 0; i < 2; i++) {
			gpio_pindesc d = cur->gpi[i];
			if (!present(d))
				continue;
			uint32_t lvl = 0;
			gpio_get_level(d, &lvl);
			// The polarity follows the level found now, and that level becomes the baseline for
			// fenwald_input. An input that starts high gets polarity 1 and a stored 1.
			gpio_select_polarity(d, lvl == 1);
			fenwald_gpi[i] = lvl == 1;
			if (i == 0 && cur->kind == INTEL_FW1)
				fenwald_cf_wakeup(lvl);
			gpio_sci_handle(d, GPIO_SCI_ENABLE, nullptr);
		}
		for (int i = 0; i < 2; i++)
			if (present(cur->eeti[i]))
				gpio_sci_handle(cur->eeti[i], GPIO_SCI_ENABLE, nullptr);
	}
	gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_PWRBTN_ONLY, nullptr);
	if (cur->kind == R61X5)
		r61x5_access_cpld(0);
}

void sci_pin_init(void)
{
	gpio_select_io(cur->sci, 1);
	gpio_select_usage(cur->sci, GPIO_USE_GPIO);
	gpio_select_polarity(cur->sci, 1);
	gpio_sci_handle(cur->sci, GPIO_SCI_ENABLE, nullptr);
}

// v starts at 0, so a request that fails or writes nothing counts as no event.
bool sci_status(gpio_pindesc d)
{
	uint32_t v = 0;
	gpio_sci_handle(d, GPIO_SCI_STATUS, &v);
	return v == 1;
}

// Only the time of the new state is replaced; the other keeps its value from the previous press.
void stamp(button_state &e, bool pressed)
{
	e.pressed = pressed;
	gpio_board_now(pressed ? &e.pressed_at : &e.released_at);
}

const char pwrbtn_msg[] = "\nPower button pressed, system will be halted now.\n";

// The power button: true when pressed (the event is set and LED 1 blinks).
bool power_button(uint32_t *events)
{
	gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_PWRBTN_STATUS, &pwrbtn_lvl);
	if (pwrbtn_lvl != 1)
		return false;
	kern_log(5, "%s", pwrbtn_msg);
	led_set(0, GPIO_LED_BLINK);
	*events = GPIO_EV_PWRBTN;
	return true;
}

// Pending input events go out together with the new ones. If the power button was pressed and no
// process was signalled, nobody is there to shut the system down, so it is halted and powered off
// here.
void deliver(uint32_t events, bool pwrbtn)
{
	int posted = gpio_sigp_deliver(fenwald_gpio_sigps, events | fenwald_pending_events, 0);
	if (pwrbtn && posted == 0) {
		printf("%s", pwrbtn_msg);
		gpio_board_halt(HOWTO_HALT | HOWTO_POWEROFF);
	}
}

// r61x5 and rx155: button 1 toggles its polarity to see the release.
void panel_sci(void)
{
	uint32_t events = 0;
	// A power button press takes precedence: the other sources are neither read nor cleared in
	// that interrupt.
	bool pwr = power_button(&events);
	if (!pwr) {
		gpio_pindesc b = cur->eeti[0];
		if (present(b) && sci_status(b)) {
			button_state &e = fenwald_buttons[0];
			// Uses the state from before this event. On a press e.pressed is still 0, so polarity
			// 0 is set to catch the release; on the release polarity 1 is restored for the next
			// press. The event is cleared after the delay because flipping the polarity can raise
			// another.
			gpio_select_polarity(b, e.pressed ? 1 : 0);
			DELAY(cur->delay_us);
			gpio_sci_handle(b, GPIO_SCI_CLEAR, nullptr);
			stamp(e, !e.pressed);
			events = GPIO_EV_BUTTON1;
		}
		if (cur->kind == R61X5)
			r61x5_cf_sci();
		gpio_sci_handle(cur->sci, GPIO_SCI_CLEAR, nullptr);
	}
	deliver(events, pwr);
}

void fenwald_input(int i)
{
	gpio_pindesc d = cur->gpi[i];
	// Polarity 0 gives the plain level, read after 50 ms for the input to settle. The polarity is
	// then set to match that level, as in wakeup_init, and the event cleared last so that these
	// changes leave none behind.
	gpio_select_polarity(d, 0);
	DELAY(50000);
	uint32_t lvl = 0;
	gpio_get_level(d, &lvl);
	uint32_t state = lvl == 1;
	gpio_select_polarity(d, state);
	if (i == 1 && state != fenwald_gpi[1]) {
		// The low and high events exclude each other: a new level withdraws the opposite event if
		// still pending, so a collector sees only the latest one.
		fenwald_pending_events &= ~(state ? GPIO_EV_GPI_LOW : GPIO_EV_GPI_HIGH);
		fenwald_pending_events |= state ? GPIO_EV_GPI_HIGH : GPIO_EV_GPI_LOW;
	}
	if (i == 0 && cur->kind == INTEL_FW1 && state != fenwald_gpi[0])
		fenwald_cf_changed(state);
	fenwald_gpi[i] = state;
	gpio_sci_handle(d, GPIO_SCI_CLEAR, nullptr);
}

void fenwald_sci(void)
{
	uint32_t events = 0;
	bool pwr = power_button(&events);
	if (!pwr) {
		// Without an event on the sci pin the interrupt was not for this board's inputs, and
		// nothing is delivered, not even pending events.
		if (!sci_status(cur->sci))
			return;
		for (int i = 0; i < 2; i++) {
			gpio_pindesc b = cur->eeti[i];
			if (!present(b) || !sci_status(b))
				continue;
			gpio_sci_handle(b, GPIO_SCI_CLEAR, nullptr);
			stamp(fenwald_buttons[i], !fenwald_buttons[i].pressed);
			// Button 1 is bit 0 and button 2 is bit 1, so both can be reported by one interrupt.
			events |= 1u << i;
		}
		for (int i = 0; i < 2; i++)
			if (present(cur->gpi[i]) && sci_status(cur->gpi[i]))
				fenwald_input(i);
		gpio_sci_handle(cur->sci, GPIO_SCI_CLEAR, nullptr);
	}
	deliver(events, pwr);
}

// Runs its body once however often a board is initialised, so handlers do not pile up. The LED
// handlers all look at cur when called, so the one registered first serves a later board too.
void common_tail(void (*leds)(void *, int))
{
	static bool once;
	if (once)
		return;
	once = true;
	EVENTHANDLER_REGISTER(process_exit, fenwald_gpio_remove_sigp, nullptr, 10000);
	EVENTHANDLER_REGISTER(shutdown_final, leds, nullptr, 0);
}

void start(const board *b)
{
	cur = b;
	fenwald_pending_events = 0;
	for (auto &e : fenwald_buttons)
		e = {};
}

// r61x5 and rx155 share the order of their start-up.
void panel_init(const board *b)
{
	wakeup_init();
	gpio_init_pins(b->gpo, 0, GPIO_USE_GPIO, b->ngpo);
	sci_pin_init();
	for (int i = 0; i < b->nled; i++) {
		gpio_pindesc d = b->led[i];
		gpio_select_io(d, 0);
		gpio_select_usage(d, GPIO_USE_GPIO);
		// These pin numbers pick out led[0] to led[2], the LEDs that swap03 serves. The test
		// ignores the chip, so a new LED with one of these pin numbers on either chip would get
		// polarity 0 as well.
		bool plain = b->kind == R61X5 ? d.pin == 25 || d.pin == 28 || d.pin == 22
					     : d.pin == 25 || d.pin == 27 || d.pin == 28;
		gpio_select_polarity(d, plain ? 0 : 1);
	}
	gpio_init_pins(b->reset, 0, GPIO_USE_GPIO, b->nreset);
	gpio_init_pins(b->uart, 0, GPIO_USE_GPIO, 3);
	gpio_init_pins(&b->uart_ext, 0, GPIO_USE_GPIO, 1);
	// Starts with the extra pin as uart_select leaves it for a slot other than 0: high on the
	// rx155, low on the r61x5.
	gpio_set_level(b->uart_ext, b->kind == RX155);
	init_leds();
	led_set(2, GPIO_LED_ON); // system alarm off
	led_set(6, GPIO_LED_OFF);
	common_tail(b->kind == R61X5 ? r61x5_set_led_shutdown_states : rx155_set_led_shutdown_states);
}

void fenwald_init(const board *b)
{
	wakeup_init();
	gpio_init_pins(&b->sci, 1, GPIO_USE_GPIO, 1);
	gpio_init_pins(b->gpo, 0, GPIO_USE_GPIO, b->ngpo);
	gpio_select_polarity(b->sci, 1);
	gpio_sci_handle(b->sci, GPIO_SCI_ENABLE, nullptr);
	gpio_init_pins(b->led, 0, GPIO_USE_LED, b->nled);
	gpio_init_pins(b->reset, 0, GPIO_USE_GPIO, b->nreset);
	gpio_init_pins(b->uart, 0, GPIO_USE_GPIO, 3);
	init_leds();
}

} // namespace

// Called at process exit, so that deliver does not go on signalling a registered process that has
// gone. The list is changed with Giant held.
extern "C" void fenwald_gpio_remove_sigp(void *, struct proc *p)
{
	mtx_lock(&Giant);
	gpio_sigp_remove(&fenwald_gpio_sigps, p);
	mtx_unlock(&Giant);
}

extern "C" int gpio_common_ioctl(struct cdev *, unsigned long cmd, char *data, int,
				 struct thread *td)
{
	if (cmd == GPIO_REGISTER)
		return gpio_sigp_register(&fenwald_gpio_sigps, td->td_proc,
					  reinterpret_cast<struct gpio_sig_req *>(data));
	if (cmd == GPIO_COLLECT) {
		gpio_sigp_collect(fenwald_gpio_sigps, td->td_proc, fenwald_pending_events,
				  reinterpret_cast<uint32_t *>(data));
		return 0;
	}
	return ENOTTY;
}

extern "C" int r61x5_reset(int slot) { return fenwald_gpio_reset_slot(slot); }
extern "C" int rx155_reset(int slot) { return fenwald_gpio_reset_slot(slot); }
extern "C" int gpio_intel_fw1_reset(int slot) { return fenwald_gpio_reset_slot(slot); }
extern "C" int gpio_celestica_fw1_reset(int slot) { return fenwald_gpio_reset_slot(slot); }

extern "C" void dumpdev_led(int unit, int on)
{
	// Unit 2 alone drives the sixth LED. The null test covers calls made before init_leds has run.
	if (unit == 2 && fenwald_led_pins != nullptr)
		gpio_set_led(fenwald_led_pins[5], on ? GPIO_LED_ON : GPIO_LED_OFF);
}

// Registered twice on the Intel board: with a non-null argument after the disks are synced, to
// light the LED if a dump is to follow, and with null at the final stage, to put it out.
extern "C" void gpio_set_cf_led_on_panic(void *arg, int howto)
{
	if (cur == nullptr)
		return;
	if (arg == nullptr) {
		led_set(5, GPIO_LED_OFF);
		return;
	}
	if ((howto & HOWTO_DUMP) && !(howto & HOWTO_HALT) && !cold && dumper.dumper != nullptr)
		led_set(5, GPIO_LED_ON);
}

extern "C" {
int gpio_r61x5_ioctl(struct cdev *d, unsigned long c, char *p, int f, struct thread *t)
{
	return any_board_ioctl(d, c, p, f, t);
}
int gpio_intel_fw1_ioctl(struct cdev *d, unsigned long c, char *p, int f, struct thread *t)
{
	return any_board_ioctl(d, c, p, f, t);
}
int gpio_celestica_fw1_ioctl(struct cdev *d, unsigned long c, char *p, int f, struct thread *t)
{
	return any_board_ioctl(d, c, p, f, t);
}
int gpio_rx155_ioctl(struct cdev *d, unsigned long c, char *p, int f, struct thread *t)
{
	return any_board_ioctl(d, c, p, f, t);
}
void r61x5_gpio_sci_handle(void) { panel_sci(); }
void rx155_gpio_sci_handle(void) { panel_sci(); }
void fenwald_gpio_sci_handle(void) { fenwald_sci(); }
void r61x5_sci_handler(void) { r61x5_gpio_sci_handle(); }
void rx155_sci_handler(void) { rx155_gpio_sci_handle(); }
void gpio_intel_fw1_sci_handler(void) { fenwald_gpio_sci_handle(); }
void gpio_celestica_fw1_sci_handler(void) { fenwald_gpio_sci_handle(); }
int r61x5_gpio_set_led(uint32_t led, uint32_t state) { return mapped_set_led(led, state); }
int rx155_gpio_set_led(uint32_t led, uint32_t state) { return mapped_set_led(led, state); }
int r61x5_gpio_reset_slot(int slot) { return reset_slot(1, slot); }
int rx155_gpio_reset_slot(int slot) { return reset_slot(1, slot); }
int fenwald_gpio_reset_slot(int slot) { return reset_slot(0, slot); }
void r61x5_set_led_shutdown_states(void *a, int howto) { shutdown_leds(a, howto); }
void rx155_set_led_shutdown_states(void *a, int howto) { shutdown_leds(a, howto); }
void gpio_set_led_shutdown_states(void *a, int howto) { shutdown_leds(a, howto); }
// An argument of 0 drives the pin high and anything else drives it low.
void r61x5_access_cpld(int arg)
{
	if (cur != nullptr)
		gpio_set_level(cur->gpo[2], arg == 0);
}
}

extern "C" void gpio_corvane_r61x5_init(void)
{
	start(&r61x5_board);
	gpio_platform_register(gpio_r61x5_ioctl, r61x5_sci_handler, r61x5_reset);
	panel_init(&r61x5_board);
	// Set last, once the pins, LEDs and handlers are all in place.
	g_r61x5_gpio_inited = 1;
}

extern "C" void gpio_corvane_rx155_init(void)
{
	start(&rx155_board);
	gpio_platform_register(gpio_rx155_ioctl, rx155_sci_handler, rx155_reset);
	panel_init(&rx155_board);
	// The 1-wire line released high.
	gpio_init_pins(&RX155_ONEWIRE, 0, GPIO_USE_GPIO, 1);
	gpio_select_polarity(RX155_ONEWIRE, 0);
	gpio_set_level(RX155_ONEWIRE, 1);
	// The hook is a weak symbol, so its address is null when the storage layer does not define it;
	// the address is tested, not the pointer stored there.
	if (&ad_set_led != nullptr)
		ad_set_led = dumpdev_led;
}

extern "C" void gpio_intel_fw1_init(void)
{
	static bool once;
	start(&intel_fw1_board);
	gpio_platform_register(gpio_intel_fw1_ioctl, gpio_intel_fw1_sci_handler,
			       gpio_intel_fw1_reset);
	fenwald_init(&intel_fw1_board);
	// The length of 24 takes in the terminating zero after 23 characters, so only the exact name
	// matches. It has to follow fenwald_init, whose init_leds turns this LED off.
	if (strncmp(currbootdev, "removable-compact-flash", 24) == 0)
		led_set(5, GPIO_LED_ON);
	if (&ad_set_led != nullptr)
		ad_set_led = dumpdev_led;
	common_tail(gpio_set_led_shutdown_states);
	if (!once) {
		EVENTHANDLER_REGISTER(shutdown_post_sync, gpio_set_cf_led_on_panic, (void *)1, 0);
		EVENTHANDLER_REGISTER(shutdown_final, gpio_set_cf_led_on_panic, nullptr, 0);
	}
	once = true;
}

extern "C" void gpio_celestica_fw1_init(void)
{
	start(&celestica_fw1_board);
	gpio_pindesc p17 = {1, 17};
	gpio_init_pins(&p17, 1, GPIO_USE_GPIO, 1);
	gpio_platform_register(gpio_celestica_fw1_ioctl, gpio_celestica_fw1_sci_handler,
			       gpio_celestica_fw1_reset);
	fenwald_init(&celestica_fw1_board);
	common_tail(gpio_set_led_shutdown_states);
}
