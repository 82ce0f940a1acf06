// The super-I/O's GPIO (SMSC parts, the 47M172 and the other one): found
// through the configuration ports 0x2E/0x2F; pins are group * 10 + bit.
#include "dev/ctlboard/gpio.h"

#include "dev/qvthost/re_info.h"
#include "sys/errno.h"
#include "sys/systm.h"

// Pins per group, for groups 1 to 6. Config registers are laid out one per pin in this order, so
// split() adds up the counts of earlier groups to find a pin's place.
extern "C" const uint8_t smc_pins_count[6] = {8, 8, 8, 4, 8, 2};

namespace {

// Register offsets of one part.
struct smc_part {
	bool m172;
	uint8_t data, config;
	int status_base, status_sign; // status at base + status_base + sign * group
	int enable_base;              // enable at base + enable_base + sign * group
};
// For group 1 the 47M172 has status at base + 9 and enable at base + 13, going down with each
// group; the other part has them at base + 5 and base + 11, going up.
constexpr smc_part M172 = {true, 52, 32, 10, -1, 14};
constexpr smc_part OTHER = {false, 74, 35, 4, 1, 10};

uint32_t base(void) { return gpio_iobase[1]; }

// Group and bit of a pin; false for a pin no group has.
bool split(uint8_t pin, uint32_t *group, uint32_t *bit, uint32_t *before)
{
	*group = pin / 10u, *bit = pin % 10u;
	// Rejects numbers such as 9, 19 or 44. Pin 42 passes as group 4, bit 2, with 8 + 8 + 8 = 24
	// pins before it, so its config register on the other part is base + 35 + 24 + 2 = base + 61.
	if (*group < 1 || *group > 6 || *bit >= smc_pins_count[*group - 1])
		return false;
	*before = 0;
	for (uint32_t g = 1; g < *group; g++)
		*before += smc_pins_count[g - 1];
	return true;
}

uint32_t config_port(const smc_part &p, uint32_t before, uint32_t bit)
{
	return base() + p.config + before + bit;
}

int config_bits(const smc_part &p, uint8_t pin, int first, int count, uint32_t v)
{
	uint32_t g, b, s;
	if (!split(pin, &g, &b, &s))
		return EINVAL;
	gpio_getset_bits(1, config_port(p, s, b), first, count, &v);
	return 0;
}

uint32_t status_port(const smc_part &p, uint32_t g) { return base() + (uint32_t)(p.status_base + p.status_sign * (int)g); }
uint32_t enable_port(const smc_part &p, uint32_t g) { return base() + (uint32_t)(p.enable_base + p.status_sign * (int)g); }

uint32_t usage_code(const smc_part &p, uint8_t pin, uint32_t v)
{
	switch (v) {
	case GPIO_USE_GPIO: return 0;
	// On the other part only pins 60 and up have an LED function. The rest stay plain GPIO, and
	// set_led drives them by level.
	case GPIO_USE_LED: return p.m172 || pin >= 60 ? 1 : 0;
	case GPIO_USE_ALT1: return 1;
	case GPIO_USE_ALT2: return 2;
	}
	return v & 3;
}

// The callbacks receive no part, so each is compiled once per part. In the config register, bit 0
// is direction, bit 1 polarity and bits 2 and 3 usage.
template <const smc_part &P> int select_io(uint8_t pin, uint32_t v) { return config_bits(P, pin, 0, 1, v != 0); }
template <const smc_part &P> int select_polarity(uint8_t pin, uint32_t v)
{
	// Pin 28 of the 47M172 is left alone here and in set_led, yet success is returned.
	if (P.m172 && pin == 28)
		return 0;
	return config_bits(P, pin, 1, 1, v != 0);
}
template <const smc_part &P> int select_usage(uint8_t pin, uint32_t v)
{
	return config_bits(P, pin, 2, 2, usage_code(P, pin, v));
}

template <const smc_part &P> int level(uint8_t pin, int set, uint32_t *v)
{
	uint32_t g, b, s;
	if (!split(pin, &g, &b, &s))
		return EINVAL;
	gpio_getset_pin(set, base() + P.data + g, b, v);
	return 0;
}
template <const smc_part &P> int set_level(uint8_t pin, uint32_t v)
{
	uint32_t b = v != 0;
	return level<P>(pin, 1, &b);
}
template <const smc_part &P> int get_level(uint8_t pin, uint32_t *v) { return level<P>(pin, 0, v); }

bool led_pin(const smc_part &p, uint8_t pin) { return !p.m172 && (pin == 60 || pin == 61); }

template <const smc_part &P> int set_led(uint8_t pin, uint32_t state)
{
	if (P.m172 && pin == 28)
		return 0;
	if (led_pin(P, pin)) {
		// Pins 60 and 61 have their own registers, at base + 93 and base + 94, whose low two bits
		// hold the state.
		gpio_getset_bits(1, base() + 33 + pin, 0, 2, &state);
		return 0;
	}
	// Any nonzero state becomes a high level, so a plain pin cannot blink and get_led reports it
	// only as on or off.
	return set_level<P>(pin, state);
}

template <const smc_part &P> int get_led(uint8_t pin, uint32_t *state)
{
	if (led_pin(P, pin)) {
		gpio_getset_bits(0, base() + 33 + pin, 0, 2, state);
		return 0;
	}
	uint32_t v = 0;
	int e = get_level<P>(pin, &v);
	*state = v ? GPIO_LED_ON : GPIO_LED_OFF;
	return e;
}

// A pin's pending event and the summary bit, each written alone: the
// others pending in the same bytes stay.
void clear_event(const smc_part &p, uint32_t g, uint32_t b)
{
	gpio_clear_pin(status_port(p, g), b);
	gpio_clear_pin(base(), 0);
}

template <const smc_part &P> int sci_handle(uint8_t pin, int request, uint32_t *value)
{
	if (request == GPIO_SCI_DISABLE_ALL) {
		for (uint32_t i = 10; i <= 14; i++)
			gpio_outb((uint16_t)(base() + i), 0);
		return 0;
	}
	// The power button is not on this chip. The request succeeds and *value stays untouched, so
	// callers should preset it.
	if (request == GPIO_SCI_PWRBTN_ONLY || request == GPIO_SCI_PWRBTN_STATUS)
		return 0;
	uint32_t g, b, s, one = 1, zero = 0;
	if (!split(pin, &g, &b, &s))
		return EINVAL;
	switch (request) {
	case GPIO_SCI_ENABLE:
		// An old event is cleared first, or it would fire as soon as the pin is enabled.
		clear_event(P, g, b);
		gpio_getset_pin(1, enable_port(P, g), b, &one);
		return 0;
	case GPIO_SCI_DISABLE: gpio_getset_pin(1, enable_port(P, g), b, &zero); return 0;
	case GPIO_SCI_CLEAR: clear_event(P, g, b); return 0;
	case GPIO_SCI_STATUS:
		if (value != nullptr)
			gpio_getset_pin(0, status_port(P, g), b, value);
		return 0;
	}
	return EINVAL;
}

// The entries are positional and must follow the field order of struct gpio_callbacks.
#define SMC_OPS(P)                                                                        \
	{select_io<P>, select_usage<P>, select_polarity<P>, set_level<P>, set_led<P>,     \
	 get_led<P>, get_level<P>, sci_handle<P>}

} // namespace

extern "C" {
const struct gpio_callbacks gpio_smc_47M172_callbacks = SMC_OPS(M172);
const struct gpio_callbacks gpio_smc_callbacks = SMC_OPS(OTHER);
}

namespace {

// The register number goes to 0x2E and the data through 0x2F, so the two accesses must stay
// together.
uint8_t cfg_rd(uint8_t reg)
{
	gpio_outb(0x2E, reg);
	return gpio_inb(0x2F);
}

void cfg_wr(uint8_t reg, uint8_t v)
{
	gpio_outb(0x2E, reg);
	gpio_outb(0x2F, v);
}

// The runtime-register block's base, or 0 when the part is not there.
uint32_t smc_runtime_base(uint8_t want_id)
{
	// Opens the configuration registers; 0xAA closes them on both ways out, and a new early return
	// would need it too.
	gpio_outb(0x2E, 0x55);
	if (cfg_rd(0x20) != want_id) {
		gpio_outb(0x2E, 0xAA);
		return 0;
	}
	cfg_wr(0x07, 0x0A);
	if (cfg_rd(0x30) == 0)
		cfg_wr(0x30, 1);
	// High byte first: 0x08 and 0x00 give 0x800. A base of 0 reads as "not there" to both callers.
	uint32_t b = (uint32_t)cfg_rd(0x60) << 8 | cfg_rd(0x61);
	gpio_outb(0x2E, 0xAA);
	return b;
}

void gpio_smc_47M172_init(void)
{
	uint32_t b = smc_runtime_base(0x14);
	if (b == 0)
		return;
	gpio_chip_register(1, b, 0, &gpio_smc_47M172_callbacks);
	uint32_t one = 1;
	gpio_getset_pin(1, b + 4, 0, &one);
}

void gpio_smc_dev_init(void)
{
	uint32_t b = smc_runtime_base(0x59);
	if (b == 0)
		return;
	// Comes before the pin calls below, which reach this part as chip 1 through the registered
	// callbacks.
	gpio_chip_register(1, b, 0, &gpio_smc_callbacks);
	gpio_pindesc p42 = {1, 42};
	gpio_select_io(p42, 0);
	gpio_select_usage(p42, GPIO_USE_ALT1);
	uint32_t one = 1;
	gpio_getset_pin(1, b + 2, 0, &one);
}

} // namespace

extern "C" void gpio_sio_dev_init(void)
{
	const struct re_info_t *re = qvt_get_re_info();
	// Without board information the id is 0, which selects the other part. A part whose id does
	// not match is not registered.
	uint32_t id = re != nullptr ? re->model_id : 0;
	if (id == 447 || id == 449 || id == 496 || id == 497)
		gpio_smc_47M172_init();
	else
		gpio_smc_dev_init();
}
