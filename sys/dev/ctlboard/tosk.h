// The boot flashes ("uflash", "bios"): memory-mapped windows with a block
// lock map, or the BIOS flash behind the chipset's SPI controller.
#pragma once

#include <stdint.h>

#include "sys/cdefs.h"

#define RE_F_BIOS_FLASH 0x1000 // a BIOS flash is offered
#define RE_F_BIOS_SPI 0x2000   // behind the SPI controller
#define TOSK_LOCKMAP 0x100000
#define SPI_DATA_MAX 64
#define SPI_PAGE 256

// Register access of the SPI controller; a test model may stand behind it
// (null: the registers at spibar).
struct tosk_spi_io {
	uint32_t (*rd)(uint32_t off, int width);
	void (*wr)(uint32_t off, int width, uint32_t v);
};

__BEGIN_DECLS
extern const struct tosk_spi_io *tosk_spi_io;
// 0 on success, 1 on failure.
int run_opcode(int index, uint32_t addr, int count, uint8_t *buf, int timeout_us);
int spi_read(uint8_t *buf, int count, uint32_t addr);
int spi_write(const uint8_t *buf, int count, uint32_t addr);
int spi_erase(void);
int spi_rdid(uint8_t *buf, int count);
int spi_block_erase(void);
uint32_t get_bios_offset(void);
uint32_t get_bios_size(void);
__END_DECLS
