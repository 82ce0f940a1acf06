// Battery-backed CMOS with and without the board maker's checksum, and
// the BIOS flash windows the memory-device driver writes through.

#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"

#include "dev/pci/pcivar.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/pmap.h"

#include "sys/mutex.h"
#include "sys/systm.h"

// The clock code reads the RTC through the same ports: both hold
// clock_lock across an index/data pair so neither sees the other's index.
static inline void cmos_lock(void) { mtx_lock_spin(&clock_lock); }
static inline void cmos_unlock(void) { mtx_unlock_spin(&clock_lock); }

#define CMOS_CKSUM_HI 0x7d
#define CMOS_CKSUM_LO 0x7e

// Raw accesses, the caller holding the lock. The slow form lets 2 us pass
// between any two port accesses: within a register access here, and
// between register accesses in the callers (`settle`).
static inline void settle(bool slow)
{
	if (slow)
		DELAY(2);
}

static u_char cmos_read(int reg, int ip, int dp, bool slow)
{
	outb(ip, reg);
	settle(slow);
	return inb(dp);
}

static void cmos_write(int reg, u_char v, int ip, int dp, bool slow)
{
	outb(ip, reg);
	settle(slow);
	outb(dp, v);
}

// Takes the slow form on index port 0x70 only; any other index port is read without the 2 us gaps.
extern "C" u_char qvtre_cmos_in(int reg, int index_port, int data_port)
{
	cmos_lock();
	u_char v = cmos_read(reg, index_port, data_port, index_port == 0x70);
	cmos_unlock();
	return v;
}

// The checksum is the 16-bit sum of the covered bytes: a byte changing
// from old to new moves it by new - old.
static void cmos_cksum_adjust(u_char oldv, u_char newv, int ip, int dp)
{
	// With a stored sum of 0x12f0 and a byte going from 0x10 to 0x30, the sum becomes 0x1310, so a
	// carry can change both checksum bytes. Each register access needs a settle before it, as the
	// previous one has only just ended.
	settle(true);
	uint16_t hi = cmos_read(CMOS_CKSUM_HI, ip, dp, true);
	settle(true);
	uint16_t sum = (uint16_t)(hi << 8 | cmos_read(CMOS_CKSUM_LO, ip, dp, true));
	sum = (uint16_t)(sum + newv - oldv);
	settle(true);
	cmos_write(CMOS_CKSUM_HI, (u_char)(sum >> 8), ip, dp, true);
	settle(true);
	cmos_write(CMOS_CKSUM_LO, (u_char)sum, ip, dp, true);
}

// Replaces the bits of `mask` and keeps the others: old 0x1c, mask 0xf0, value 0x35 give 0x3c.
// Kind 0 is the slow form that also keeps the checksum in step, kind 1 the fast form without it,
// and any other kind writes nothing. The lock stays held from the first read to the last checksum
// byte, so the byte and its sum change together.
extern "C" void qvtre_cmos_out(int reg, int mask, int value, int ip, int dp, int kind)
{
	if (kind != 0 && kind != 1)
		return;
	bool slow = kind == 0;
	cmos_lock();
	u_char oldv = cmos_read(reg, ip, dp, slow);
	u_char newv = (u_char)((oldv & ~mask) | (value & mask));
	settle(slow);
	cmos_write(reg, newv, ip, dp, slow);
	if (kind == 0)
		cmos_cksum_adjust(oldv, newv, ip, dp);
	cmos_unlock();
}

extern "C" u_char re_cmos_in(int reg)
{
	outb(0x70, reg);
	return inb(0x71);
}

// Read-modify-write with no delays, which leaves the checksum bytes as they are. The index is
// written again before the data write, so each data access follows its own index write.
extern "C" void re_cmos_out(int reg, int mask, int value)
{
	outb(0x70, reg);
	u_char oldv = inb(0x71);
	outb(0x70, reg);
	outb(0x71, (u_char)((oldv & ~mask) | (value & mask)));
}

// ---- Flash windows ----

extern "C" device_t bios_dev __attribute__((weak));

// `bios_dev` is a weak symbol: if no driver defines it, its address is null and reading it would
// fault, so the address is tested first.
static device_t flash_bridge(void) { return &bios_dev != nullptr ? bios_dev : nullptr; }

// Returns 0 without a bridge, which enable_spi_pch1 takes to mean that there is no register block.
static uint32_t bridge_read(int reg, int width)
{
	device_t d = flash_bridge();
	return d != nullptr ? pci_read_config(d, reg, width) : 0;
}

static void bridge_write(int reg, uint32_t v, int width)
{
	device_t d = flash_bridge();
	if (d != nullptr)
		pci_write_config(d, reg, v, width);
}

// The chipset's protection bit: port (power-management base + 0x30),
// bit 0; cleared while the flash is open.
static void flash_protect(bool on)
{
	// Without this return the base would read as 0 and the code would touch I/O port 0x30. With
	// 0x401 in register 0x40, bit 0 is stripped and the port is 0x430.
	if (flash_bridge() == nullptr)
		return;
	u_int port = (bridge_read(0x40, 4) & ~1u) + 0x30;
	u_int v = inl(port);
	outl(port, on ? (v | 1u) : (v & ~1u));
}

static void bridge_bit(int reg, int width, uint32_t bits, bool on)
{
	uint32_t v = bridge_read(reg, width);
	bridge_write(reg, on ? (v | bits) : (v & ~bits), width);
}

// The mask is the size less one: 0xfffff gives 0x100000, which is also the answer while no model
// record is set.
static uint32_t flash_size(void)
{
	return this_re != nullptr ? this_re->flash_mask + 1 : 0x100000;
}

// Picks the steps for qvtre_mmopen and qvtre_mmclose: 4 maps a window and lifts the protection
// bit, 2 only switches bridge bits, 0 does nothing.
extern "C" int find_mm_type(void)
{
	switch (qvt_re_type) {
	case 7: case 8: case 9: case 11: case 12: case 13: case 14: case 15: case 16: case 17:
	case 18: case 21: case 128:
		return 4;
	case 5: case 10:
		return 2;
	default:
		return 0;
	}
}

// Maps the top megabyte below 4 GB; a failure gives back the caller's
// previous mapping.
static int flash_map_top(vm_offset_t *mapping, vm_offset_t *previous, uint32_t prev_size)
{
	void *va = pmap_mapdev(0xffb00000u, 0x100000);
	if (va == nullptr) {
		// `previous` may be null or point at zero; either way there is nothing to give back.
		if (previous != nullptr && *previous != 0) {
			pmap_unmapdev(*previous, prev_size);
			*previous = 0;
		}
		return 6;
	}
	*mapping = (vm_offset_t)va;
	return 0;
}

// The mapping comes first, so a failure returns with the bridge and the protection bit still
// closed. For kinds 2 and 0, `*mapping` is left untouched.
extern "C" int qvtre_mmopen(vm_offset_t *mapping, vm_offset_t *previous)
{
	int kind = find_mm_type();
	if (kind == 2) {
		bridge_bit(0x4c, 4, 0x00c40000u, true);
	} else if (kind == 4) {
		int error = flash_map_top(mapping, previous, flash_size());
		if (error != 0)
			return error;
		bridge_bit(0x4e, 2, 1, true);
		flash_protect(false);
	}
	return 0;
}

extern "C" int qvtre_mmclose(vm_offset_t *mapping)
{
	int kind = find_mm_type();
	if (kind == 2) {
		bridge_bit(0x4c, 4, 0x00c40000u, false);
	} else if (kind == 4) {
		if (*mapping != 0)
			pmap_unmapdev(*mapping, 0xffffe);
		*mapping = 0;
		bridge_bit(0x4e, 2, 1, false);
		flash_protect(true);
	}
	return 0;
}

// Same order as kind 4 of qvtre_mmopen, but the enable bit is in bridge register 0xdc and the
// engine type is not consulted.
extern "C" int re_qzp_mmopen(vm_offset_t *mapping, vm_offset_t *previous)
{
	int error = flash_map_top(mapping, previous, flash_size());
	if (error != 0)
		return error;
	bridge_bit(0xdc, 2, 1, true);
	flash_protect(false);
	return 0;
}

extern "C" int re_qzp_mmclose(vm_offset_t *mapping)
{
	if (*mapping != 0)
		pmap_unmapdev(*mapping, 0x100000);
	*mapping = 0;
	bridge_bit(0xdc, 1, 1, false);
	flash_protect(true);
	return 0;
}

// These boards need no step here: both calls report success and leave the mapping words alone.
extern "C" int re_30_mmopen(vm_offset_t *, vm_offset_t *) { return 0; }
extern "C" int re_30_mmclose(vm_offset_t *) { return 0; }

// ---- SPI flash controller ----

#define SPI_OPS {0x02, 0x03, 0xd8, 0x05, 0xab, 0x01, 0x9f, 0x60}
// Matched by vendor and device in qvtre_spi_mmconfig. The rows share the same opcodes, types and
// prefixes, so row 0 can serve before the chip's id is known.
const struct spi_flashchip spi_flashchips[5] = {
	{0x1f, 0x4700, SPI_OPS, 0x463b, {0x06, 0x00}},
	{0x1f, 0x4701, SPI_OPS, 0x463b, {0x06, 0x00}},
	{0x37, 0x3016, SPI_OPS, 0x463b, {0x06, 0x00}},
	{0x20, 0x7116, SPI_OPS, 0x463b, {0x06, 0x00}},
	{0x20, 0x2017, SPI_OPS, 0x463b, {0x06, 0x00}},
};
const struct spi_flashchip *spi_flash_device;
// Zero while the controller is closed. It points 0x3800 into the block mapped at `spi_rcba`, and
// that base is the address to unmap.
vm_offset_t spibar;
static vm_offset_t spi_rcba;

#define SPI_HSFS 0x04
#define SPI_HSFS_FLOCKDN 0x8000
#define SPI_PREOP 0x94
#define SPI_OPTYPE 0x96
#define SPI_OPMENU 0x98

// Needs `spibar` mapped. The volatile accesses make every register write happen, in this order and
// at this width.
static void pch_spi_program_opcodes(const struct spi_flashchip *chip)
{
	volatile uint8_t *b = (volatile uint8_t *)spibar;
	b[SPI_PREOP] = chip->prefix[0];
	b[SPI_PREOP + 1] = chip->prefix[1];
	*(volatile uint16_t *)(b + SPI_OPTYPE) = chip->optype;
	for (int i = 0; i < 8; i++)
		b[SPI_OPMENU + i] = chip->opcodes[i];
	spi_flash_device = chip;
}

static bool spi_locked(void)
{
	return (*(volatile uint16_t *)(spibar + SPI_HSFS) & SPI_HSFS_FLOCKDN) != 0;
}

static int enable_spi_pch1(void)
{
	// The low 14 bits are not part of the address: 0xfed1c001 gives base 0xfed1c000.
	uint32_t rcba = bridge_read(0xf0, 4) & ~0x3fffu;
	void *va = rcba != 0 ? pmap_mapdev(rcba, 0x4000) : nullptr;
	if (va == nullptr)
		return 6;
	spi_rcba = (vm_offset_t)va;
	spibar = spi_rcba + 0x3800;
	// A set lock-down bit makes the opcode registers read-only, so the menu already there is kept
	// and `spi_flash_device` does not change.
	if (!spi_locked())
		pch_spi_program_opcodes(&spi_flashchips[0]);
	return 0;
}

extern "C" int qvtre_spi_mmopen(vm_offset_t *mapping, vm_offset_t *)
{
	bridge_bit(0xdc, 2, 1, true);
	flash_protect(false);
	int error = enable_spi_pch1();
	if (error != 0)
		return error;
	*mapping = spibar;
	return 0;
}

extern "C" int qvtre_spi_mmclose(vm_offset_t *mapping)
{
	bridge_bit(0xdc, 2, 1, false);
	flash_protect(true);
	if (spi_rcba != 0)
		pmap_unmapdev(spi_rcba, 0x4000);
	// Both words go back to zero, so a later close does not unmap again and qvtre_spi_mmconfig
	// does nothing.
	spi_rcba = spibar = 0;
	*mapping = 0;
	return 0;
}

extern "C" int qvtre_spi_mmconfig(const uint8_t *id)
{
	if (spibar == 0)
		return 0;
	// The device id comes high byte first: 0x1f, 0x47, 0x01 is vendor 0x1f, device 0x4701, the
	// second row. An unknown id keeps the current opcodes and still returns 0.
	uint16_t dev = (uint16_t)(id[1] << 8 | id[2]);
	for (const struct spi_flashchip &c : spi_flashchips)
		if (c.vendor == id[0] && c.device == dev) {
			pch_spi_program_opcodes(&c);
			break;
		}
	return 0;
}
