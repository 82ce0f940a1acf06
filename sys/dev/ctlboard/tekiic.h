// The ID EEPROMs (AT24C32 and smaller) on a two-wire bus the kernel
// drives by register bits, the "tekiic" node and the routing-engine name.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

// The two wires behind an index/data register pair.
struct at24c32_regs {
	uint16_t index_port, data_port;
	uint8_t reg, sda_out, sda_in, scl;
};

// put_sda, put_scl, get_sda.
struct at24c32_io {
	void (*put_sda)(int v);
	void (*put_scl)(int v);
	int (*get_sda)(void);
};

#define TEKIIC_SLOTS 10
#define TEKIIC_BUF 4096
#define RE_F_TEKIIC_SHARED (1u << 14) // the wires are the SMBus controller's too
#define RE_F_TEKIIC_LEDS (1u << 15)   // PCMCIA slot LEDs
#define RE_F_TEKIIC (1u << 16)        // the board has the EEPROM

__BEGIN_DECLS
extern const struct at24c32_regs at24c32_regs_teknor, at24c32_regs_force3, at24c32_regs_force4;
extern const struct at24c32_io teknor_io_primitives, force_io_primitives;
extern int tekiic_busy, tekiic_trace, tekiic_devsw_installed;

// Installs the driver for a board: its flags, wires and bit access.
void tekiic_setup(uint32_t flags, const struct at24c32_regs *regs, const struct at24c32_io *io);
void tekiic_drvinit(void *);
void at24c32_tristate(void);
void at24c32_reset(void);
int at24c32_read(int dev, uint32_t offset, int flag, uint32_t count, uint8_t *buf);
int at24c32_write(int dev, uint32_t offset, int flag, uint32_t count, const uint8_t *buf);
void force4_pcmcia_slot_led_set(int slot, uint32_t state);
uint8_t force4_pcmcia_slot_led_get(void);
void set_re_name(void);
__END_DECLS
