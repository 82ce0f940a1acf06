// The chipset's GPIO (Intel ICH LPC bridges): pins, LEDs, general-purpose
// input events and the power button through the ACPI block, the SCI on
// line 11 and the soft power-off.
#include "dev/ctlboard/gpio.h"

#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Drives the pins of an Intel chipset bridge as chip slot 0 of the pin layer. Start-up takes the
// bridge in bios_dev, looks its PCI id up in a table, reads the GPIO and power-management port
// bases from config space and registers them with that model's operations. Those are templates
// over one flag, which decides whether a second bank (pins 32-63) exists. Interrupts go straight
// to the registered board handler, which comes back through sci_handle to read or clear events.
// lpc_dev stays null until a listed bridge is found; event routing and power-off depend on it.
extern "C" device_t bios_dev;
extern "C" {
device_t lpc_dev;
const uint32_t gpio_on = 1;
}

namespace {

enum ich_reg : uint32_t { USE = 0x00, IO = 0x04, LVL = 0x0C, BLINK = 0x18, INV = 0x2C,
			  USE2 = 0x30, IO2 = 0x34, LVL2 = 0x38 };

uint32_t base(void) { return gpio_iobase[0]; }
uint32_t pm(void) { return gpio_pmbase[0]; }

// A pin's bit in one of the two banks; false for a pin past the chip.
bool bank(uint32_t pin, bool ich6, uint32_t lo, uint32_t hi, uint32_t *reg, uint32_t *bit)
{
	if (pin < 32) {
		*reg = lo, *bit = pin;
		return true;
	}
	// The second bank needs the flag, a pin up to 63 and a nonzero register; select_polarity
	// passes 0 because inversion has one bank. Pin 40 with LVL and LVL2 gives register 0x38, bit
	// 8, which gpio_getset_pin finds as bit 0 of the byte at base + 0x39.
	if (!ich6 || pin > 63 || hi == 0)
		return false;
	*reg = hi, *bit = pin - 32;
	return true;
}

int getset(bool ich6, int set, uint8_t pin, uint32_t lo, uint32_t hi, uint32_t *v)
{
	uint32_t reg, bit;
	if (!bank(pin, ich6, lo, hi, &reg, &bit))
		return EINVAL;
	gpio_getset_pin(set, base() + reg, bit, v);
	return 0;
}

bool can_blink(bool ich6, uint8_t pin)
{
	if (pin == 25 || pin == 27 || pin == 28)
		return true;
	return !ich6 && (pin == 15 || pin == 18 || pin == 19);
}

template <bool ICH6> int select_io(uint8_t pin, uint32_t v)
{
	uint32_t b = v != 0;
	return getset(ICH6, 1, pin, IO, IO2, &b);
}

template <bool ICH6> int select_usage(uint8_t pin, uint32_t v)
{
	uint32_t b = v != 0;
	return getset(ICH6, 1, pin, USE, USE2, &b);
}

// On two-bank chips a pin above 31 is accepted with no effect; on the others it gets EINVAL from
// bank.
template <bool ICH6> int select_polarity(uint8_t pin, uint32_t v)
{
	if (ICH6 && pin >= 32)
		return 0;
	uint32_t b = v != 0;
	return getset(ICH6, 1, pin, INV, 0, &b);
}

template <bool ICH6> int set_level(uint8_t pin, uint32_t v)
{
	uint32_t b = v != 0;
	return getset(ICH6, 1, pin, LVL, LVL2, &b);
}

template <bool ICH6> int get_level(uint8_t pin, uint32_t *v) { return getset(ICH6, 0, pin, LVL, LVL2, v); }

// A pin that cannot blink gets just a level: states 1, 2 and 3 all set it, so a blink request
// shows as a steady level. For the others the level is set only for ON and the blink bit for
// either blink state, so OFF clears both.
template <bool ICH6> int set_led(uint8_t pin, uint32_t state)
{
	if (!can_blink(ICH6, pin))
		return set_level<ICH6>(pin, state);
	uint32_t on = state == GPIO_LED_ON, blink = state == GPIO_LED_BLINK || state == GPIO_LED_BLINK2;
	gpio_getset_pin(1, base() + LVL, pin, &on);
	gpio_getset_pin(1, base() + BLINK, pin, &blink);
	return 0;
}

// The blink bit is read first because set_led leaves the level at 0 while blinking, which would
// read as OFF. Both blink states come back as GPIO_LED_BLINK. A pin past the chip yields OFF
// together with EINVAL.
template <bool ICH6> int get_led(uint8_t pin, uint32_t *state)
{
	uint32_t blink = 0, level = 0;
	if (can_blink(ICH6, pin))
		gpio_getset_pin(0, base() + BLINK, pin, &blink);
	if (blink) {
		*state = GPIO_LED_BLINK;
		return 0;
	}
	int e = get_level<ICH6>(pin, &level);
	*state = level ? GPIO_LED_ON : GPIO_LED_OFF;
	return e;
}

// The general-purpose input events (inputs 0-15) and the power button.
int sci_handle(uint32_t status, uint8_t pin, int request, uint32_t *value)
{
	uint32_t one = gpio_on;
	// These three requests concern the whole block, so they are answered before pin is looked at.
	switch (request) {
	case GPIO_SCI_DISABLE_ALL:
		gpio_outb((uint16_t)(pm() + 0x2E), 0);
		gpio_outb((uint16_t)(pm() + 0x2F), 0);
		return 0;
	case GPIO_SCI_PWRBTN_ONLY:
		gpio_outb((uint16_t)(pm() + 0x02), 0);
		gpio_outb((uint16_t)(pm() + 0x03), 0);
		// With the other fixed events masked, bit 8 enables the power button again, and bit 0 of
		// the control register makes power-management events raise the SCI.
		gpio_getset_pin(1, pm() + 0x02, 8, &one);
		gpio_getset_pin(1, pm() + 0x04, 0, &one);
		return 0;
	// Reading consumes the event: a set bit is cleared here, so the next request gives 0 until
	// another press is latched.
	case GPIO_SCI_PWRBTN_STATUS: {
		uint32_t v = 0;
		gpio_getset_pin(0, pm() + 0x00, 8, &v);
		if (v)
			gpio_clear_pin(pm() + 0x00, 8); // the other status bits stay
		if (value != nullptr)
			*value = v;
		return 0;
	}
	}
	// Higher inputs have no event bits. The call succeeds without touching *value, so a caller
	// must preset it.
	if (pin > 15)
		return 0;
	switch (request) {
	case GPIO_SCI_ENABLE: {
		gpio_getset_pin(1, pm() + 0x2E, pin, &one);
		// Each input has a two-bit route field, and 2 selects the SCI. Input 7 owns bits 14-15, so
		// 0x8000 is ORed in and the other inputs keep their routes.
		uint32_t route = pci_read_config(lpc_dev, 0xB8, 4);
		pci_write_config(lpc_dev, 0xB8, route | 2u << (2 * pin), 4);
		return 0;
	}
	case GPIO_SCI_DISABLE: {
		uint32_t zero = 0;
		gpio_getset_pin(1, pm() + 0x2E, pin, &zero);
		return 0;
	}
	case GPIO_SCI_CLEAR:
		// Only this input's bit: writing back the byte would clear every
		// other pending event in it.
		gpio_clear_pin(pm() + status, pin);
		return 0;
	case GPIO_SCI_STATUS:
		if (value != nullptr)
			gpio_getset_pin(0, pm() + status, pin, value);
		return 0;
	}
	return EINVAL;
}

int gpio_ich2_sci_handle(uint8_t pin, int request, uint32_t *value)
{
	return sci_handle(0x2C, pin, request, value);
}

// Only the status offset differs from the ICH2 variant; both find the enable bits at 0x2E.
int gpio_ich4_sci_handle(uint8_t pin, int request, uint32_t *value)
{
	return sci_handle(0x2A, pin, request, value);
}

#define ICH_OPS(x, sci)                                                                   \
	{select_io<x>, select_usage<x>, select_polarity<x>, set_level<x>, set_led<x>,     \
	 get_led<x>, get_level<x>, sci}

} // namespace

extern "C" {
const struct gpio_callbacks gpio_ich2_callbacks = ICH_OPS(false, gpio_ich2_sci_handle);
const struct gpio_callbacks gpio_ich4_callbacks = ICH_OPS(false, gpio_ich4_sci_handle);
const struct gpio_callbacks gpio_ich6_callbacks = ICH_OPS(true, gpio_ich4_sci_handle);
const struct gpio_callbacks gpio_ibexpeak_callbacks = ICH_OPS(false, gpio_ich4_sci_handle);
}

namespace {

struct ich_id {
	uint16_t device;
	uint8_t gpio_reg;
	const struct gpio_callbacks *ops;
};
const ich_id ich_ids[] = {
	{0x2440, 0x58, &gpio_ich2_callbacks},     {0x24C0, 0x58, &gpio_ich4_callbacks},
	{0x25A1, 0x58, &gpio_ich4_callbacks},     {0x24D0, 0x58, &gpio_ich6_callbacks},
	{0x2640, 0x48, &gpio_ich6_callbacks},     {0x2916, 0x48, &gpio_ich6_callbacks},
	{0x3B00, 0x48, &gpio_ibexpeak_callbacks}, {0x3B14, 0x48, &gpio_ibexpeak_callbacks},
};

const ich_id *ich_lookup(uint32_t devid)
{
	// The vendor is in the low half and the device in the high half: 0x24C08086 passes this check
	// and matches the 0x24C0 entry.
	if ((devid & 0xFFFF) != 0x8086)
		return nullptr;
	for (const auto &id : ich_ids)
		if (id.device == devid >> 16)
			return &id;
	return nullptr;
}

struct resource *sci_irq;
void *sci_cookie;

void gpio_ichx_dev_init(device_t dev, const ich_id &id)
{
	// Bit 0 of a base register marks port space and is not part of the address: 0x0481 means port
	// 0x0480.
	uint32_t acpi = pci_read_config(dev, 0x40, 4) & ~1u;
	uint32_t gpio = pci_read_config(dev, id.gpio_reg, 4) & ~1u;
	// Pins and power-off are set up before the interrupt, so they still work when a step below
	// fails and only events are lost.
	gpio_chip_register(0, gpio, acpi, id.ops);
	EVENTHANDLER_REGISTER(shutdown_final, ichx_power_off, nullptr, 20010);
	lpc_dev = dev;
	const char *who = "gpio_ichx_dev_init";
	if (bus_set_resource(dev, SYS_RES_IRQ, 0, 11, 1) != 0) {
		printf("%s: can't set the interrupt resource\n", who);
		return;
	}
	int rid = 0;
	sci_irq = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0ul, 1, RF_SHAREABLE | RF_ACTIVE);
	if (sci_irq == nullptr) {
		printf("%s: can't allocate interrupt\n", who);
		return;
	}
	if (bus_setup_intr(dev, sci_irq, INTR_TYPE_MISC, ichx_sci_handler, nullptr, &sci_cookie) !=
	    0) {
		printf("%s: can't set interrupt handler\n", who);
		return;
	}
	pci_write_config(dev, 0x44, pci_read_config(dev, 0x44, 1) | 0x02, 1);
}

} // namespace

// The pin operations a bridge of this PCI id gets; null for an unlisted one.
extern "C" const struct gpio_callbacks *gpio_ich_ops(uint32_t devid)
{
	const ich_id *id = ich_lookup(devid);
	return id != nullptr ? id->ops : nullptr;
}

extern "C" void gpio_lpc_dev_init(void)
{
	device_t dev = bios_dev;
	if (dev == nullptr) {
		if (bootverbose)
			printf("Did not find the PCI-ISA bridge for GPIO initialization\n");
		return;
	}
	uint32_t devid = pci_get_devid(dev);
	const ich_id *id = ich_lookup(devid);
	if (id == nullptr) {
		printf("%s, Unknown device: 0x%08x\n", "gpio_lpc_dev_init", devid);
		return;
	}
	gpio_ichx_dev_init(dev, *id);
}

extern "C" void ichx_sci_handler(void *)
{
	// Boards register after the chips are up, so an interrupt in between finds this null.
	if (gpio_platform_sci_handler != nullptr)
		gpio_platform_sci_handler();
}

// Priority 20010 places this after the boards' own shutdown_final handlers at 20000. The sleep
// type goes in first: 7 in the three bits from bit 2 is 0x1C. Setting bit 5 then starts the
// transition, so the messages have to be printed before it.
extern "C" void ichx_power_off(void *, int howto)
{
	if (!(howto & 0x4000) || lpc_dev == nullptr || pci_get_device(lpc_dev) == 0x25A1)
		return;
	gpio_sci_handle(gpio_pindesc{0, 0}, GPIO_SCI_DISABLE_ALL, nullptr);
	uint32_t slp = 7, en = 1;
	gpio_getset_bits(1, pm() + 5, 2, 3, &slp);
	printf("\n");
	printf("The operating system has halted.\n");
	printf("Turning the system power off.\n\n");
	gpio_getset_pin(1, pm() + 5, 5, &en);
}
