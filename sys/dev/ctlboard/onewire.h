// Dallas 1-wire identity memories (DS2432, DS2502) behind a DS2482-type
// I2C-to-1-wire bridge on the I2C or SMBus, and their checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/cdefs.h"

// The DS2432 ROM request of the I2C and SMBus devices.
struct ds2432_rom_req {
	uint32_t unused0, unused1;
	uint32_t addr;  // the bridge's slave address
	uint32_t bus;   // I2C bus, or the SMBus mux group (127: none)
	uint32_t unused2;
	uint8_t rom[8]; // out
};
static_assert(sizeof(struct ds2432_rom_req) == 28, "five words and the ROM id");

#define OW_READ_ROM 0x33
#define OW_SKIP_ROM 0xCC
#define OW_READ_MEM 0xF0
#define DS2502_MEM 128

__BEGIN_DECLS
// The 1-wire CRC-8 (x^8 + x^5 + x^4 + 1, least significant bit first).
uint8_t ds2432_calc_crc8(const uint8_t *buf, size_t len);
// The DS2502 page check: a table for a 16-bit polynomial and the CRC of a
// page's data bytes taken from the last down to the first.
void init_crc_table(uint16_t *table, uint16_t poly);
uint16_t ds2502_gen_crc(const uint16_t *table, const uint8_t *data, size_t len);

extern void (*ds2502_error_vect)(const char *fmt, ...);
extern uint8_t ds2502_iic_rom[8], ds2502_iic_mem[DS2502_MEM];
extern int ds2502_iic_valid;

int ds2502_reset(void);
int ds2502_read_contents(int unit, uint8_t *rom, uint8_t *mem);
int iic_ds2502_read_contents(struct thread *td);
int iic_smb_ds2432_read_rom(uint32_t addr, uint32_t bus, int smbus, uint8_t *rom);

extern int (*iic_ds2432_write_vec)(uint32_t addr, uint32_t bus, int cmd, uint8_t data);
extern int (*iic_ds2432_read_vec)(uint32_t addr, uint32_t bus, uint8_t *data);
extern int (*smb_ds2432_write_vec)(uint32_t addr, uint32_t group, int cmd, uint8_t data);
extern int (*smb_ds2432_read_vec)(uint32_t addr, uint32_t group, uint8_t *data);
void iic_ds2502_platform_init(void *);
void iic_ds2432_platform_init(void *);
void smb_ds2432_platform_init(void *);
// The serial-number chip on bit 3 of port 0x193: its ROM id as 16 hex
// digits, byte 7 first, into 17 bytes; the CRC-8 of all 8 bytes (0: valid).
int dallas_get_serialid(char *buf);
// The DS2432 bit-banged on a GPIO pin (low: the pin an output at 0; high:
// the pin an input, pulled up): its ROM id into the record (0, 6 absent,
// 5 bad CRC), and 32 bytes of its memory (EINVAL above page 3).
struct gpio_pindesc;
int gpio_ds2432_read_serial(const struct gpio_pindesc *pin, struct ds2432_rom_req *rec);
int gpio_ds2432_read_mem(const struct gpio_pindesc *pin, int page, uint8_t *buf);
// The DS2502 bit-banged on a GPIO pin: read once (two attempts, pages and
// ROM id checked) into a cache; 1 when unreadable. The save form reads
// without marking the cache valid (0 or -1).
int gpio_ds2502_get_contents(const struct gpio_pindesc *pin, uint8_t *rom, uint8_t *mem);
int gpio_ds2502_read_save_contents(const struct gpio_pindesc *pin);
void gpio_ds2502_ow_write_byte(uint8_t b);
uint8_t gpio_ds2502_ow_read_byte(void);
extern uint8_t gpio_ds2502_rom[8], gpio_ds2502_mem[DS2502_MEM];
extern int gpio_ds2502_valid;
__END_DECLS
