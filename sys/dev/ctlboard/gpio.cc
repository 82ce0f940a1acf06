// GPIO framework: the three chip slots, the forwarding functions, the
// board driver's hooks and the "gpio" node.
#include "dev/ctlboard/gpio.h"

#include "dev/qvthost/qvthost.h"
#include "i386/include/cpufunc.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"

uint32_t gpio_iobase[GPIO_CHIPS], gpio_pmbase[GPIO_CHIPS];
const struct gpio_callbacks *gpio_chip_callbacks[GPIO_CHIPS];
gpio_ioctl_fn *gpio_platform_ioctl;
void (*gpio_platform_sci_handler)(void);
int (*gpio_reset_hook)(int slot);
void (*gpio_slot_lock)(int slot, int *skip_unlock);
void (*gpio_slot_unlock)(int slot);
const struct gpio_port_io *gpio_port_io;

extern "C" uint8_t gpio_inb(uint16_t port)
{
	return gpio_port_io != nullptr ? gpio_port_io->in(port) : inb(port);
}

extern "C" void gpio_outb(uint16_t port, uint8_t v)
{
	if (gpio_port_io != nullptr)
		gpio_port_io->out(port, v);
	else
		outb(port, v);
}

extern "C" void gpio_getset_pin(int set, uint32_t base, uint32_t pin, uint32_t *value)
{
	uint16_t port = (uint16_t)(base + pin / 8);
	uint8_t bit = (uint8_t)(1u << (pin % 8)), b = gpio_inb(port);
	if (!set) {
		*value = (b & bit) != 0;
		return;
	}
	gpio_outb(port, *value ? (uint8_t)(b | bit) : (uint8_t)(b & ~bit));
}

extern "C" void gpio_clear_pin(uint32_t base, uint32_t pin)
{
	gpio_outb((uint16_t)(base + pin / 8), (uint8_t)(1u << (pin % 8)));
}

extern "C" void gpio_getset_bits(int set, uint32_t port, int first, int count, uint32_t *value)
{
	uint8_t mask = (uint8_t)(((1u << count) - 1) << first), b = gpio_inb((uint16_t)port);
	if (!set)
		*value = (uint32_t)(b & mask) >> first;
	else
		gpio_outb((uint16_t)port, (uint8_t)((b & ~mask) | ((*value << first) & mask)));
}

extern "C" void gpio_chip_register(int slot, uint32_t iobase, uint32_t pmbase,
				   const struct gpio_callbacks *ops)
{
	if (slot < 0 || slot >= GPIO_CHIPS)
		return;
	gpio_iobase[slot] = iobase;
	gpio_pmbase[slot] = pmbase;
	gpio_chip_callbacks[slot] = ops;
}

extern "C" void gpio_platform_register(gpio_ioctl_fn *ioctl, void (*sci)(void),
				       int (*reset)(int))
{
	gpio_platform_ioctl = ioctl;
	gpio_platform_sci_handler = sci;
	gpio_reset_hook = reset;
}

namespace {

// The chip behind a descriptor; null for chip 3 and for a slot no driver
// filled (requests there go nowhere, quietly).
const struct gpio_callbacks *chip_of(struct gpio_pindesc d)
{
	if (d.chip < 0 || d.chip >= GPIO_CHIPS)
		return nullptr;
	return gpio_chip_callbacks[d.chip];
}

} // namespace

#define GPIO_FORWARD(fn, op, type)                                                     \
	extern "C" int fn(struct gpio_pindesc d, type v)                               \
	{                                                                              \
		const struct gpio_callbacks *c = chip_of(d);                           \
		return c != nullptr && c->op != nullptr ? c->op(d.pin, v) : 0;         \
	}

GPIO_FORWARD(gpio_select_io, select_io, uint32_t)
GPIO_FORWARD(gpio_select_usage, select_usage, uint32_t)
GPIO_FORWARD(gpio_select_polarity, select_polarity, uint32_t)
GPIO_FORWARD(gpio_set_level, set_level, uint32_t)
GPIO_FORWARD(gpio_set_led, set_led, uint32_t)
GPIO_FORWARD(gpio_get_led, get_led, uint32_t *)
GPIO_FORWARD(gpio_get_level, get_level, uint32_t *)

extern "C" int gpio_sci_handle(struct gpio_pindesc d, int request, uint32_t *value)
{
	const struct gpio_callbacks *c = chip_of(d);
	return c != nullptr && c->sci_handle != nullptr ? c->sci_handle(d.pin, request, value) : 0;
}

extern "C" void gpio_init_pins(const struct gpio_pindesc *pins, uint32_t io, uint32_t usage,
			       int count)
{
	for (int i = 0; i < count; i++) {
		if (pins[i].chip == GPIO_NO_CHIP)
			continue;
		gpio_select_io(pins[i], io);
		gpio_select_usage(pins[i], usage);
	}
}

namespace {

int gpioopen(struct cdev *, int, int, struct thread *td)
{
	int error = suser(td);
	if (error == 0)
		error = securelevel_gt(td->td_ucred, 1);
	return error;
}

int gpioclose(struct cdev *, int, int, struct thread *) { return 0; }

int gpioioctl(struct cdev *dev, u_long cmd, caddr_t data, int flags, struct thread *td)
{
	return gpio_platform_ioctl != nullptr ? gpio_platform_ioctl(dev, cmd, data, flags, td) : 0;
}

constexpr struct cdevsw make_gpio_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "gpio";
	c.d_open = gpioopen;
	c.d_close = gpioclose;
	c.d_ioctl = gpioioctl;
	return c;
}
constinit struct cdevsw gpio_cdevsw = make_gpio_cdevsw();
struct cdev *gpio_cdev;

} // namespace

extern "C" void gpio_make_node(void)
{
	if (gpio_cdev == nullptr)
		gpio_cdev = make_dev(&gpio_cdevsw, 0, 0, 0, 0640, "gpio");
}
