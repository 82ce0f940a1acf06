// The routing-engine board drivers on the GPIO layer: their "gpio" ioctl
// records, the event-signal lists and the board inits a model's gpio_init
// hook names.
#pragma once

#include <stdint.h>

#include "dev/ctlboard/gpio.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/lock.h"
#include "sys/mutex.h"

#ifndef NSIG
#define NSIG 32 // the signals a board posts: 1..NSIG-1
#endif

struct proc;
struct cdev;
struct thread;

// Events a registered process can ask for.
#define GPIO_EV_BUTTON1 0x01
#define GPIO_EV_BUTTON2 0x02
#define GPIO_EV_CF_IN 0x20
#define GPIO_EV_CF_OUT 0x40
#define GPIO_EV_PWRBTN 0x80
#define GPIO_EV_GPI_HIGH 0x100
#define GPIO_EV_GPI_LOW 0x200

// Group 'p' commands.
#define GPIO_SET_LED 0xC0087001u
#define GPIO_GET_LED 0xC0087002u
#define GPIO_UART_SELECT 0xC0017003u
#define GPIO_SLOT_RESET 0xC0017004u
#define GPIO_BUTTON 0xC0147005u
#define GPIO_REGISTER 0xC0087006u
#define GPIO_COLLECT 0xC0047007u
#define GPIO_CPLD_GET 0xC0047008u
#define GPIO_CPLD_SET 0xC0047009u
#define GPIO_PWRBTN_REARM 0xC004700Au
#define GPIO_DS2502_ROM 0xC0087009u
#define GPIO_DS2502_MEM 0xC080700Au
#define GPIO_DS2432_ROM 0xC01C700Bu
#define GPIO_PSU_STATUS 0xC008700Du
#define GPIO_SYSALARM_SET 0xC001700Eu
#define GPIO_SYSALARM_GET 0xC001700Fu
#define GPIO_HAALARM_SET 0xC0047010u
#define GPIO_HAALARM_GET 0xC0047011u
#define GPIO_CF_SERVICE 0x20007008u // no argument: act on a flash-slot change

struct gpio_led_req {
	uint32_t led, state;
};
static_assert(sizeof(struct gpio_led_req) == 8, "LED number, state");

struct gpio_tv32 {
	int32_t sec, usec;
};
struct gpio_button_req {
	uint32_t button;
	struct gpio_tv32 pressed, released;
};
static_assert(sizeof(struct gpio_button_req) == 20, "button, two timevals");

struct gpio_sig_req {
	uint32_t mask, signo;
};
static_assert(sizeof(struct gpio_sig_req) == 8, "event mask, signal");

struct gpio_psu_req {
	uint32_t level[2];
};
static_assert(sizeof(struct gpio_psu_req) == 8, "two input levels");

struct gpio_sigp {
	struct proc *proc;
	uint32_t mask, pending, signo;
	struct gpio_sigp *next;
};

// The Emerson power button's 4-second hold.
struct emerson_timer_rec {
	struct mtx mtx;
	struct callout callout;
};

__BEGIN_DECLS
extern struct emerson_timer_rec emerson_gpio_timer;
extern struct gpio_sigp *gpio_kontron_sigps, *gpio_emerson_sigps, *fenwald_gpio_sigps;
extern uint32_t fenwald_pending_events;
// The halt a power-button press ends in when nobody listens (a test
// model may stand a recorder there).
extern void (*gpio_board_halt)(int howto);

// The list operations every board shares. Register refuses signals outside
// 1..NSIG-1 (the number is posted later from the interrupt path).
int gpio_sigp_register(struct gpio_sigp **head, struct proc *p, const struct gpio_sig_req *r);
void gpio_sigp_collect(struct gpio_sigp *head, struct proc *p, uint32_t also, uint32_t *out);
void gpio_sigp_remove(struct gpio_sigp **head, struct proc *p);
// Posts to every node whose mask meets the events; replace: pending := the
// events, else the matched bits are ORed in. The count of processes posted.
int gpio_sigp_deliver(struct gpio_sigp *head, uint32_t events, int replace);
void gpio_board_now(struct gpio_tv32 *tv);

void gpio_kontron_remove_sigp(void *arg, struct proc *p);
void gpio_emerson_remove_sigp(void *arg, struct proc *p);
void fenwald_gpio_remove_sigp(void *arg, struct proc *p);

void gpio_kontron_init(void);
void gpio_kontron_q7_init(void);
void gpio_emerson_init(void);
int gpio_kontron_ioctl(struct cdev *dev, unsigned long cmd, char *data, int flags,
		       struct thread *td);
int gpio_emerson_ioctl(struct cdev *dev, unsigned long cmd, char *data, int flags,
		       struct thread *td);
void gpio_kontron_sci_handler(void);
void gpio_emerson_sci_handler(void);
void gpio_kontron_power_off(void *arg, int howto);
// Emerson's "shutdown_final": the LED register off.
void gpio_emerson_led_off(void *arg, int howto);

void gpio_corvane_r61x5_init(void);
void gpio_corvane_rx155_init(void);
void gpio_intel_fw1_init(void);
void gpio_celestica_fw1_init(void);
int gpio_common_ioctl(struct cdev *dev, unsigned long cmd, char *data, int flags,
		      struct thread *td);
int r61x5_reset(int slot);
int rx155_reset(int slot);
int gpio_intel_fw1_reset(int slot);
int gpio_celestica_fw1_reset(int slot);
int r61x5_gpio_set_led(uint32_t led, uint32_t state);
int rx155_gpio_set_led(uint32_t led, uint32_t state);
int r61x5_gpio_reset_slot(int slot);
int rx155_gpio_reset_slot(int slot);
int fenwald_gpio_reset_slot(int slot);
void r61x5_gpio_sci_handle(void);
void rx155_gpio_sci_handle(void);
void fenwald_gpio_sci_handle(void);
void r61x5_set_led_shutdown_states(void *arg, int howto);
void rx155_set_led_shutdown_states(void *arg, int howto);
void gpio_set_led_shutdown_states(void *arg, int howto);
// 0 raises the r61x5's CPLD access line, anything else lowers it.
void r61x5_access_cpld(int arg);
void dumpdev_led(int unit, int on);
void gpio_set_cf_led_on_panic(void *arg, int howto);
extern int g_r61x5_gpio_inited;

// The removable CompactFlash slot (gpio_cf.cc). r61x5_series_gpi[2] is the
// r61x5's detect state: 1 while the slot is empty.
extern uint32_t r61x5_series_gpi[3];
void r61x5_series_cf_event(int presence, int quiet);
void fenwald_cf_event(int presence, int quiet);
int r61x5_series_cf_check_debounce(int *presence);
int r61x5_series_cf_probe(void);
void r61x5_cf_wakeup(void);
void r61x5_cf_sci(void);
void fenwald_cf_wakeup(uint32_t level);
void fenwald_cf_changed(uint32_t empty);
int r61x5_cf_service(void);
int fenwald_cf_service(uint32_t state);
extern const struct gpio_pindesc *fenwald_led_pins;
__END_DECLS
