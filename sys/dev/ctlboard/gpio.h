// The GPIO pin layer between the chip drivers (chipset and super-I/O) and
// the board drivers, and the "gpio" node whose ioctls the board driver
// serves.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

struct cdev;
struct thread;

#define GPIO_CHIPS 3
#define GPIO_NO_CHIP 3 // a descriptor naming no pin

// One pin: chip slot 0 (chipset), 1 (super-I/O), 2 (unused) or 3 (none).
struct gpio_pindesc {
	int32_t chip;
	uint8_t pin;
};
static_assert(sizeof(struct gpio_pindesc) == 8, "chip slot, pin number");

// Usage codes.
#define GPIO_USE_NATIVE 0
#define GPIO_USE_GPIO 1
#define GPIO_USE_LED 2
#define GPIO_USE_ALT2 3
#define GPIO_USE_ALT1 7

// LED states.
#define GPIO_LED_OFF 0
#define GPIO_LED_BLINK 1
#define GPIO_LED_BLINK2 2
#define GPIO_LED_ON 3

// Event (SCI) requests.
#define GPIO_SCI_ENABLE 0
#define GPIO_SCI_DISABLE 1
#define GPIO_SCI_DISABLE_ALL 2
#define GPIO_SCI_CLEAR 3
#define GPIO_SCI_STATUS 4
#define GPIO_SCI_PWRBTN_ONLY 5
#define GPIO_SCI_PWRBTN_STATUS 6

// A chip's pin operations, in this order.
struct gpio_callbacks {
	int (*select_io)(uint8_t pin, uint32_t value);
	int (*select_usage)(uint8_t pin, uint32_t value);
	int (*select_polarity)(uint8_t pin, uint32_t value);
	int (*set_level)(uint8_t pin, uint32_t value);
	int (*set_led)(uint8_t pin, uint32_t state);
	int (*get_led)(uint8_t pin, uint32_t *state);
	int (*get_level)(uint8_t pin, uint32_t *level);
	int (*sci_handle)(uint8_t pin, int request, uint32_t *value);
};

typedef int gpio_ioctl_fn(struct cdev *dev, unsigned long cmd, char *data, int flags,
			  struct thread *td);

// 8-bit port access of the chip drivers; a test model may stand behind it
// (null: the ports themselves).
struct gpio_port_io {
	uint8_t (*in)(uint16_t port);
	void (*out)(uint16_t port, uint8_t v);
};

__BEGIN_DECLS
extern uint32_t gpio_iobase[GPIO_CHIPS], gpio_pmbase[GPIO_CHIPS];
extern const struct gpio_callbacks *gpio_chip_callbacks[GPIO_CHIPS];
extern gpio_ioctl_fn *gpio_platform_ioctl;
extern void (*gpio_platform_sci_handler)(void);
extern int (*gpio_reset_hook)(int slot);
extern void (*gpio_slot_lock)(int slot, int *skip_unlock);
extern void (*gpio_slot_unlock)(int slot);
extern const struct gpio_port_io *gpio_port_io;

void gpio_chip_register(int slot, uint32_t iobase, uint32_t pmbase,
			const struct gpio_callbacks *ops);
void gpio_platform_register(gpio_ioctl_fn *ioctl, void (*sci)(void), int (*reset)(int));

// Forwarding: nothing (0) for chip 3 or an empty slot, else the chip's answer.
int gpio_select_io(struct gpio_pindesc d, uint32_t value);
int gpio_select_usage(struct gpio_pindesc d, uint32_t value);
int gpio_select_polarity(struct gpio_pindesc d, uint32_t value);
int gpio_set_level(struct gpio_pindesc d, uint32_t value);
int gpio_set_led(struct gpio_pindesc d, uint32_t state);
int gpio_get_led(struct gpio_pindesc d, uint32_t *state);
int gpio_get_level(struct gpio_pindesc d, uint32_t *level);
int gpio_sci_handle(struct gpio_pindesc d, int request, uint32_t *value);
void gpio_init_pins(const struct gpio_pindesc *pins, uint32_t io, uint32_t usage, int count);

// The chips: chipset first, then super-I/O.
void gpio_chip_init(void);
void gpio_lpc_dev_init(void);
const struct gpio_callbacks *gpio_ich_ops(uint32_t devid);
void gpio_sio_dev_init(void);
// The node (made once).
void gpio_make_node(void);
void gpio_drvinit(void *);

uint8_t gpio_inb(uint16_t port);
void gpio_outb(uint16_t port, uint8_t v);
// A bit of the byte at base + pin / 8; a field of one byte.
void gpio_getset_pin(int set, uint32_t base, uint32_t pin, uint32_t *value);
void gpio_getset_bits(int set, uint32_t port, int first, int count, uint32_t *value);
// Writes only the one bit of a write-one-to-clear byte.
void gpio_clear_pin(uint32_t base, uint32_t pin);

void ichx_sci_handler(void *arg);
void ichx_power_off(void *arg, int howto);
__END_DECLS
