// Test module: register-level models of the chipset and super-I/O GPIO.
// Loading it first runs the chip discovery on the machine itself (QEMU has
// no listed LPC bridge and nothing at 0x2E), then stands an ICH4 LPC bridge
// at bus 0 slot 22 (ACPI base at 0x40, GPIO base at 0x58, event routing at
// 0xB8, ACPI control at 0x44) and an SMSC super-I/O (device id 0x59) behind
// the configuration ports, runs the discovery again on them and makes the
// "gpio" node. The GPIO block keeps plain bytes; in the ACPI block the
// power-management status (+0x00/+0x01) and the input event status
// (+0x2A/+0x2B) clear the bits written; in the super-I/O runtime block the
// summary status (+0) and the group event status (+5 to +10) do.
//   debug.gpiomodel.real_chips  chip slots the machine's own discovery filled
//   debug.gpiomodel.regs        read: struct gpio_regs below
//   debug.gpiomodel.poke        (space << 16) | (offset << 8) | bits: OR bits
//                               into a byte (0 GPIO, 1 ACPI, 2 super-I/O)
//   debug.gpiomodel.op          write and read back a struct gpio_op: one
//                               call of the forwarding functions
//   debug.gpiomodel.clear       the same form: clear the bits
//   debug.gpiomodel.board_init  run a board driver's init: 1 Kontron, 2 q7,
//                               3 Emerson (its input status at ACPI +0x20
//                               clears on one instead), 4 r61x5, 5 rx155,
//                               6 Intel fenwald, 7 Celestica fenwald; 0
//                               registers none. Halts are recorded, not
//                               made, and slot locks counted (slot 5 asks
//                               to skip the unlock)
//   debug.gpiomodel.sci         raise the SCI (ichx_sci_handler)
//   debug.gpiomodel.board_log   read: struct board_log
//   debug.gpiomodel.reset_hook  write a slot: the board's reset hook
//   debug.gpiomodel.board_call  (which << 16) | argument: the dump-device
//                               and flash LED hooks, the chipset's and the
//                               Kontron power-off (see sysctl_board_call)
//   debug.gpiomodel.bounce      (pin << 16) | count: the next count clears
//                               of chipset input event pin (0-15) leave it
//                               raised again (a bouncing detect input)
//   debug.gpiomodel.sio         (as_47m172 << 8) | device id: run the
//                               super-I/O discovery again (see sysctl_sio)
//   debug.gpiomodel.handlers    read: the handlers' priorities on their
//                               event lists (see sysctl_handlers)
//   debug.gpiomodel.board       1: register a board ioctl handler that
//                               answers the command's low byte as an errno
//                               (0 with the same command unregisters)
// Two-wire ID EEPROMs at the bit level: an AT24C32 (device 0, two address
// bytes, 32-byte write pages that wrap) and a 256-byte memory (device 6,
// one address byte, 8-byte pages), the others not answering; the wires are
// bits 0 (SDA) and 1 (SCL) of port 0x193, or register 0x0B behind the
// index/data ports 0x100/0x101 (SDA out bit 2, in bit 0, SCL bit 1), whose
// register 3 holds the slot LEDs.
// A second bridge, the ICH8/9 LPC (0x2916) at slot 21, decodes 0x2E/0x2F
// for a Winbond monitor (configuration mode after 0x87 twice; logical
// device 0x0B with its window at 0x290: index 0x295, data 0x296, bank
// register 0x4E selecting banks 0-7 of 256 registers; device 0x0A is
// selected at first, and every other device's window is at 0xA80).
//   debug.gpiomodel.wb          1: attach the monitor's node over it (2:
//                               over the ICH4 bridge, which is refused)
//   debug.gpiomodel.wb_poke     (bank << 16) | (reg << 8) | value
//   debug.gpiomodel.wb_regs     read: the eight banks, bridge 0x82, then 1
//                               while the chip is in configuration mode
//   debug.gpiomodel.tekiic      1: install "tekiic" on port 0x193 (3: its
//                               wires shared with the SMBus host, on a record
//                               copy with flag 0x4000), 2: on
//                               the register pair with the slot LEDs
//   debug.gpiomodel.smb_cfg_log read: a count and the SMBus host
//                               configuration bytes (0:1.3 0xD2) written;
//                               write: clear
//   debug.gpiomodel.eeprom      read: the AT24C32's 4096 bytes
//   debug.gpiomodel.force_regs  read: the 256 registers behind 0x100/0x101
// A 1-wire serial-number chip on bit 3 of port 0x193 (a low pulse over
// 300 µs resets it and it answers with presence; written bits are low
// short pulses for 1, long ones for 0 (see ow_edge); after command 0x0F it sends its
// 8 id bytes, least significant bit first, holding the line low through a
// read slot for a 0):
//   debug.gpiomodel.dallas      write: the 8 id bytes; read: struct
//                               dallas_run, one dallas_get_serialid call
//   debug.gpiomodel.ds2432      a DS2432 on chipset GPIO pin 6 (line low
//                               while the pin is an output at 0); write:
//                               ROM id and 128 memory bytes; read: struct
//                               ds2432_run, ROM, page 1 and page 4 reads
//   debug.gpiomodel.ds2502      the same pin with a DS2502 (ROM id after
//                               0x33, then commands; after 0xF0 and two
//                               address bytes a CRC-8, the memory, a CRC-8);
//                               read: struct ds2502_run
// A chipset SPI controller with a 64 KB flash behind it (identification
// 0x20 0x16 0x71, programs wrapping inside 256-byte pages, 64 KB erase
// blocks, BIOS region 0-64 KB), reached through tosk_spi_io:
//   debug.gpiomodel.tosk        1: the running model record becomes a copy
//                               offering an SPI BIOS flash of 64 KB and no
//                               user flash, 0: the original comes back;
//                               2: a BIOS flash mapped over the top 256 KiB
//                               below 4 GiB with re_30's do-nothing hooks,
//                               3: the same with a 1 MiB block-lock map and
//                               a 64 KiB user flash over the window's start
//   debug.gpiomodel.lock_byte   (index << 8) | value: set a lock-map byte
//   debug.gpiomodel.ow_arm      P: the DS2432 stays armed on chipset pin P
//                               (0-31) for a board's command; 0: off
//   debug.gpiomodel.ide_timing  the first value written to 0:1.1 register
//                               0x42 since it was set to -1 (-1: none yet)
//   debug.gpiomodel.ide_mode    the first value written to 0:1.1 register
//                               0x54 (32 bits) since it was set to -1
//   debug.gpiomodel.cf_flag     1: the record's flag 0x80000 set in a copy,
//                               2: cleared, 0: the record back
//   debug.gpiomodel.ich         a bridge's PCI device id: chip 0 runs its
//                               pin operations (0x24C0, the ICH4, at load)
//   debug.gpiomodel.re_name     id: set_re_name on a copy of the record with
//                               model id 0, the identity id in bytes 4-5
//                               of the 256-byte memory (-1: it does not
//                               answer); debug.gpiomodel.re_name_got: the
//                               name chosen (hw.re.name is put back)
//   debug.gpiomodel.bootdev     the running boot device's name (currbootdev)
//   debug.gpiomodel.lock_close_err the mapped close hook's answer
//   debug.gpiomodel.tosk_fail   1: cycles never finish, 2: they end in error
//   debug.gpiomodel.spi_id      the identification bytes (0x201671 at load)
//   debug.gpiomodel.tosk_log    read: struct spi_log; write: clear it

#include "dev/ctlboard/gpio.h"
#include "dev/ctlboard/gpio_board.h"
#include "dev/ctlboard/onewire.h"
#include "dev/ctlboard/tekiic.h"
#include "dev/ctlboard/tosk.h"
#include "dev/qvthost/re_info.h"
#include "dev/ctlboard/wb.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "i386/include/psl.h"

extern "C" device_t bios_dev;

namespace {

constexpr int SLOT = 22;
constexpr uint16_t ACPI = 0x1000, GPIO = 0x1180, SIO = 0x0E00;

struct gpio_regs {
	uint8_t gpio[64];
	uint8_t acpi[64];
	uint8_t sio[128];
	uint8_t sio_cfg[256];
	uint32_t route;   // configuration 0xB8
	uint8_t acpi_ctl; // configuration 0x44
	uint8_t pad[3];
};

gpio_regs r;
bool emerson_acpi;
uint8_t sio_index;
bool sio_config_mode;
bool sio_m172; // the runtime block laid out as the 47M172's
uint16_t command;
int real_chips;

uint32_t cfg_dword(int reg)
{
	switch (reg & ~3) {
	case 0x00: return 0x24C08086;
	case 0x04: return command;
	case 0x08: return 0x06010002; // PCI-ISA bridge
	case 0x40: return ACPI | 1;
	case 0x44: return r.acpi_ctl;
	case 0x58: return GPIO | 1;
	case 0xB8: return r.route;
	}
	return 0;
}

constexpr int WB_SLOT = 21;
constexpr uint16_t WB_BASE = 0x290;

// Configuration registers below 0x30 are the chip's; from 0x30 on each
// logical device (register 0x07) has its own, so a window read with
// another device selected is that device's (a decoy at 0xA80).
constexpr uint16_t WB_DECOY = 0xA80;
struct wb_model {
	uint8_t mon[8][256];
	uint16_t cfg82;
	uint8_t cfg[256];
	uint8_t ld[16][256];
	uint8_t index, mon_index;
	int keys;
	bool mode;
} wbm;

uint32_t wb_cfg_dword(int reg)
{
	switch (reg & ~3) {
	case 0x00: return 0x29168086;
	case 0x08: return 0x06010002;
	case 0x80: return (uint32_t)wbm.cfg82 << 16;
	}
	return 0;
}

int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus == 0 && slot == WB_SLOT && func == 0) {
		uint32_t v = wb_cfg_dword(reg) >> (8 * (reg & 3));
		*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
		return 1;
	}
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = cfg_dword(reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

// The first write to the IDE function's secondary timing (0:1.1, 0x42)
// since debug.gpiomodel.ide_timing was cleared: -1 while none came.
int ide_timing_first = -1;

// The first 32-bit write to the IDE function's I/O configuration (0:1.1,
// 0x54) since debug.gpiomodel.ide_mode was set to -1.
int ide_mode_last = -1;

// The SMBus host configuration bytes (PIIX4 function 0:1.3, 0xD2) written
// since debug.gpiomodel.smb_cfg_log was cleared: a count, then up to 8.
int smb_cfg_log[9];

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (bus == 0 && slot == 1 && func == 3 && reg == 0xD0 && bytes == 4 && smb_cfg_log[0] < 8)
		smb_cfg_log[1 + smb_cfg_log[0]++] = (int)((data >> 16) & 0xFF);
	if (bus == 0 && slot == 1 && func == 1 && reg == 0x42 && ide_timing_first < 0)
		ide_timing_first = (int)(data & 0xFFFF);
	if (bus == 0 && slot == 1 && func == 1 && reg == 0x54 && bytes == 4 && ide_mode_last == -1)
		ide_mode_last = (int)data;
	if (bus == 0 && slot == WB_SLOT && func == 0) {
		if (reg == 0x82 && bytes == 2)
			wbm.cfg82 = (uint16_t)data;
		return 1;
	}
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_write != nullptr ? prev_write(bus, slot, func, reg, data, bytes) : 0;
	if (reg == 0xB8 && bytes == 4)
		r.route = data;
	else if (reg == 0x44 && bytes == 1)
		r.acpi_ctl = (uint8_t)data;
	else if (reg == 0x04)
		command = (uint16_t)data;
	return 1;
}

int bounce_pin, bounce_left;
int ich_ops = 0x24C0; // debug.gpiomodel.ich

uint8_t *byte_at(uint16_t port, bool *w1c)
{
	*w1c = false;
	if (port >= GPIO && port < GPIO + 64)
		return &r.gpio[port - GPIO];
	if (port >= ACPI && port < ACPI + 64) {
		uint16_t o = port - ACPI;
		// The Emerson board's chipset keeps its input status at +0x20.
		uint16_t st = ich_ops == 0x2440 ? 0x2C : 0x2A; // the ICH2's input status
		*w1c = o <= 1 || (emerson_acpi ? o >= 0x20 && o <= 0x23 : o == st || o == st + 1);
		return &r.acpi[o];
	}
	if (port >= SIO && port < SIO + 128) {
		uint16_t o = port - SIO;
		// Event status: base + 4 + group (the 47M172: base + 10 - group,
		// groups 1-5 here; its base + 4 is the init's own bit).
		*w1c = o == 0 || (sio_m172 ? o >= 5 && o <= 9 : o >= 5 && o <= 10);
		return &r.sio[o];
	}
	return nullptr;
}

// The two-wire bus and its EEPROMs.
struct ee_bus {
	int scl, sda_m, sda_s; // set at load: nothing runs constructors of module globals
	enum { IDLE, RX, ACK, TX, MACK } st;
	enum { CTRL, ADDR_HI, ADDR_LO, DATA } phase;
	int bits, dev, npend;
	uint8_t shift, cur;
	bool reading, tx_next;
	uint16_t addr, wstart;
	uint8_t pend[64];
	uint8_t mem0[4096], mem6[256];
	uint8_t port193, idx, force[256];
} eb;

// A 1-wire slave: the serial-number chip on bit 3 of port 0x193 (sends
// its id after 0x0F), or a DS2432 (its ROM id after 0x33; after 0xCC,
// 0xF0 and two address bytes its memory from that address).
struct ow_slave {
	bool ds2432, ds2502;
	bool then_cmd;   // the ROM id sent, commands follow (DS2502)
	uint8_t buf[130];
	int64_t t0;      // the last falling edge
	int state;       // 0 idle, 1 taking command bytes, 2 sending
	int presence;    // holding the line low after a reset
	int cur;         // the bit of the current read slot
	int nbits, idx, resets, cmd_seen, nbytes;
	int pending, low_us; // a written bit waiting for its high time
	int64_t t_rise;
	int pulse_us[9]; // the reset's and the first command bits' low times
	uint8_t cmd, bytes[4], id[8], mem[128];
	const uint8_t *src;
	int src_bits;
};
ow_slave dm, gs;

// Time in TSC ticks when calibrated (the uptime clock may stand still with
// interrupts off), else in ns of uptime.
int64_t stamp()
{
	if (tsc_freq != 0)
		return (int64_t)rdtsc();
	struct timespec ts;
	nanouptime(&ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int since_us(int64_t t0)
{
	uint32_t d = (uint32_t)(stamp() - t0); // pulses are far below a second
	uint32_t per_us = tsc_freq != 0 ? (uint32_t)(tsc_freq >> 6) / 15625u : 1000u; // 10^6 = 64 * 15625
	return (int)(d / (per_us != 0 ? per_us : 1u));
}

void ow_byte_done(ow_slave &m)
{
	m.bytes[m.nbytes++] = m.cmd;
	if (m.nbytes == 1)
		m.cmd_seen = m.cmd;
	m.cmd = 0, m.nbits = 0;
	int send = 0;
	if (m.ds2502) {
		if (m.bytes[0] == 0x33) {
			m.state = 2, m.idx = 0, m.src = m.id, m.src_bits = 64, m.then_cmd = true;
		} else if (m.bytes[0] == 0xF0 && m.nbytes == 3) {
			unsigned a = (m.bytes[1] | m.bytes[2] << 8) & 127u, n = 128 - a;
			m.buf[0] = ds2432_calc_crc8(m.bytes, 3);
			memcpy(m.buf + 1, m.mem + a, n);
			m.buf[1 + n] = ds2432_calc_crc8(m.mem + a, n);
			m.state = 2, m.idx = 0, m.src = m.buf, m.src_bits = (int)(n + 2) * 8;
		} else if (m.bytes[0] != 0xF0)
			m.state = 0;
		return;
	}
	if (!m.ds2432)
		send = m.bytes[0] == 0x0F ? 1 : -1;
	else if (m.bytes[0] == 0x33)
		send = 1;
	else if (m.bytes[0] == 0xCC && m.nbytes == 4 && m.bytes[1] == 0xF0)
		send = 2;
	else if (m.bytes[0] != 0xCC || m.nbytes == 4)
		send = -1;
	if (send != 0) {
		m.state = send > 0 ? 2 : 0;
		m.idx = 0;
		if (send == 1)
			m.src = m.id, m.src_bits = 64;
		else if (send == 2) {
			unsigned a = (m.bytes[2] | m.bytes[3] << 8) & 127u;
			m.src = m.mem + a, m.src_bits = (int)(128 - a) * 8;
		}
	}
}

// A written bit is told at the next falling edge: a low under 10 µs is a
// 1, one of 55 µs or more a 0, one between a 1 when shorter than the high
// after it (the emulator can stretch a short pulse by tens of µs).
// debug.gpiomodel.ow_irq_us: what an interrupt taken inside a time slot
// costs the slot. A master that keeps interrupts enabled through a slot
// has its low pulse stretched by that much, and reads a 0 the slave has
// already stopped driving as a 1 (0: the model ignores it).
int ow_irq_us;

bool slot_interruptible(void) { return ow_irq_us > 0 && (read_eflags() & PSL_I) != 0; }

void ow_edge(ow_slave &m, int old, int v)
{
	if (old && !v) {
		if (m.state == 2 && m.then_cmd && m.idx >= m.src_bits) {
			m.state = 1, m.nbytes = 0, m.nbits = 0, m.cmd = 0, m.pending = 0;
			m.then_cmd = false;
		}
		if (m.state == 1 && m.pending) {
			m.pending = 0;
			int one = m.low_us < 10 ? 1 : m.low_us >= 55 ? 0 : m.low_us < since_us(m.t_rise);
			m.cmd = (uint8_t)(m.cmd | one << m.nbits);
			if (++m.nbits == 8)
				ow_byte_done(m);
		}
		m.t0 = stamp();
		m.presence = 0;
		if (m.state == 2) {
			m.cur = m.idx < m.src_bits ? (m.src[m.idx / 8] >> (m.idx % 8)) & 1 : 1;
			m.idx++;
		}
	} else if (!old && v) {
		int us = since_us(m.t0) + (slot_interruptible() ? ow_irq_us : 0);
		int k = m.nbytes * 8 + m.nbits;
		if (m.state == 1 && k < 8)
			m.pulse_us[1 + k] = us;
		if (us > 300) {
			m.pulse_us[0] = us;
			m.state = 1, m.nbits = 0, m.nbytes = 0, m.cmd = 0, m.presence = 1, m.cur = 1;
			m.pending = 0;
			m.resets++;
		} else if (m.state == 1) {
			m.low_us = us;
			m.t_rise = stamp();
			m.pending = 1;
		}
	}
}

int ow_pulls_low(const ow_slave &m) { return m.presence || (m.state == 2 && m.cur == 0); }
// The line as the master samples it: a 0 bit held past its time is gone.
int ow_sample_low(const ow_slave &m)
{
	return m.presence || (m.state == 2 && m.cur == 0 && !slot_interruptible());
}

void dallas_edge(int old, int v) { ow_edge(dm, old, v); }
int dallas_low() { return ow_sample_low(dm); }

// The DS2432 on GPIO pin 6 while armed: the line is low when the pin is an
// output (+0x04 bit clear) at level 0 (+0x0C bit clear).
int ow_pin = 6; // another pin while debug.gpiomodel.ow_arm holds it
bool gs_armed;
uint8_t ow_bit(int reg) { return (uint8_t)((r.gpio[reg + ow_pin / 8] >> (ow_pin % 8)) & 1); }
int gs_line() { return ow_bit(0x04) || ow_bit(0x0C); }

// The slave's pin as a GPIO input (the line pulled up), ready for a run.
void ow_pin_ready(void)
{
	r.gpio[0x00 + ow_pin / 8] |= (uint8_t)(1u << (ow_pin % 8));
	r.gpio[0x04 + ow_pin / 8] |= (uint8_t)(1u << (ow_pin % 8));
}

int line(void) { return eb.sda_m & eb.sda_s; }
uint8_t *ee_mem(void) { return eb.dev == 0 ? eb.mem0 : eb.mem6; }
uint32_t ee_size(void) { return eb.dev == 0 ? 4096 : 256; }
uint32_t ee_page(void) { return eb.dev == 0 ? 32 : 8; }

void ee_stop(void)
{
	uint32_t pg = ee_page(), base = eb.wstart & ~(pg - 1);
	for (int i = 0; i < eb.npend; i++) // a page write wraps inside its page
		ee_mem()[(base | ((eb.wstart + (uint32_t)i) & (pg - 1))) % ee_size()] = eb.pend[i];
	eb.npend = 0;
	eb.st = ee_bus::IDLE;
	eb.sda_s = 1;
}

bool ee6_absent; // the 256-byte memory stops answering

void ee_byte(uint8_t b)
{
	bool ack = true;
	eb.tx_next = false;
	switch (eb.phase) {
	case ee_bus::CTRL:
		eb.dev = (b >> 1) & 7;
		ack = (b & 0xF0) == 0xA0 && (eb.dev == 0 || (eb.dev == 6 && !ee6_absent));
		eb.reading = b & 1;
		eb.tx_next = ack && eb.reading; // the address the write half set
		eb.phase = eb.dev == 0 ? ee_bus::ADDR_HI : ee_bus::ADDR_LO;
		eb.npend = 0;
		break;
	case ee_bus::ADDR_HI: eb.addr = (uint16_t)((b & 0x0F) << 8); eb.phase = ee_bus::ADDR_LO; break;
	case ee_bus::ADDR_LO:
		eb.addr = (uint16_t)((eb.addr & 0xF00) | b);
		eb.wstart = eb.addr;
		eb.phase = ee_bus::DATA;
		break;
	case ee_bus::DATA:
		if (eb.npend < 64)
			eb.pend[eb.npend++] = b;
		break;
	}
	eb.st = ack ? ee_bus::ACK : ee_bus::IDLE;
	eb.sda_s = ack ? 0 : 1;
}

void ee_load(void)
{
	eb.cur = ee_mem()[eb.addr % ee_size()];
	eb.addr = (uint16_t)((eb.addr + 1) % ee_size());
	eb.bits = 0;
	eb.sda_s = eb.cur >> 7;
	eb.st = ee_bus::TX;
}

void ee_rising(void)
{
	if (eb.st == ee_bus::RX) {
		eb.shift = (uint8_t)(eb.shift << 1 | line());
		eb.bits++;
	} else if (eb.st == ee_bus::MACK) {
		eb.bits = line(); // 0: the master wants more
	}
}

void ee_falling(void)
{
	switch (eb.st) {
	case ee_bus::RX:
		if (eb.bits == 8)
			ee_byte(eb.shift);
		return;
	case ee_bus::ACK:
		eb.sda_s = 1;
		if (eb.tx_next) {
			ee_load();
		} else {
			eb.st = ee_bus::RX;
			eb.bits = 0;
			eb.shift = 0;
		}
		return;
	case ee_bus::TX:
		if (++eb.bits < 8) {
			eb.sda_s = (eb.cur >> (7 - eb.bits)) & 1;
		} else {
			eb.sda_s = 1;
			eb.st = ee_bus::MACK;
		}
		return;
	case ee_bus::MACK:
		if (eb.bits == 0)
			ee_load();
		else
			eb.st = ee_bus::IDLE;
		return;
	default:
		return;
	}
}

void ee_wires(int sda, int scl)
{
	int old_line = line(), old_scl = eb.scl;
	eb.sda_m = sda;
	if (old_scl && scl) {
		int nl = line();
		if (old_line && !nl) { // start
			eb.st = ee_bus::RX;
			eb.phase = ee_bus::CTRL;
			eb.bits = 0;
			eb.shift = 0;
			eb.sda_s = 1;
		} else if (!old_line && nl && eb.st != ee_bus::TX) {
			ee_stop();
		}
	}
	eb.scl = scl;
	if (!old_scl && scl)
		ee_rising();
	if (old_scl && !scl)
		ee_falling();
}

bool ee_port_in(uint16_t port, uint8_t *v)
{
	if (port == 0x193) {
		*v = (uint8_t)((eb.port193 & ~3u) | (uint32_t)line() | (uint32_t)eb.scl << 1);
		if (dallas_low())
			*v &= (uint8_t)~0x08u;
		return true;
	}
	if (port == 0x101) {
		*v = eb.idx == 0x0B ? (uint8_t)((eb.force[0x0B] & ~1u) | (uint32_t)line())
				    : eb.force[eb.idx];
		return true;
	}
	return false;
}

bool ee_port_out(uint16_t port, uint8_t v)
{
	if (port == 0x193) {
		uint8_t was = eb.port193;
		eb.port193 = v;
		dallas_edge((was >> 3) & 1, (v >> 3) & 1);
		ee_wires(v & 1, (v >> 1) & 1);
		return true;
	}
	if (port == 0x100) {
		eb.idx = v;
		return true;
	}
	if (port == 0x101) {
		eb.force[eb.idx] = v;
		if (eb.idx == 0x0B)
			ee_wires((v >> 2) & 1, (v >> 1) & 1);
		return true;
	}
	return false;
}

bool sio_ldn_reg(uint8_t i) { return i == 0x30 || i == 0x60 || i == 0x61; }

// The Winbond side of 0x2E/0x2F and its monitor window.
bool wb_in(uint16_t port, uint8_t *v)
{
	if (port == 0x2F && wbm.mode) {
		*v = wbm.index >= 0x30 ? wbm.ld[wbm.cfg[0x07] & 15][wbm.index] : wbm.cfg[wbm.index];
		return true;
	}
	if (port == WB_BASE + 6) {
		uint8_t b = wbm.mon[0][0x4E] & 7;
		*v = wbm.mon_index == 0x4E ? wbm.mon[0][0x4E] : wbm.mon[b][wbm.mon_index];
		return true;
	}
	return false;
}

bool wb_out(uint16_t port, uint8_t v)
{
	if (port == 0x2E && !sio_config_mode) {
		if (v == 0x87 && !wbm.mode) {
			wbm.mode = ++wbm.keys >= 2;
			return true;
		}
		wbm.keys = 0;
		if (v == 0xAA && wbm.mode) {
			wbm.mode = false;
			return true;
		}
		if (wbm.mode) {
			wbm.index = v;
			return true;
		}
		return false;
	}
	if (port == 0x2F && wbm.mode) {
		if (wbm.index >= 0x30)
			wbm.ld[wbm.cfg[0x07] & 15][wbm.index] = v;
		else if (wbm.index != 0x20 && wbm.index != 0x21)
			wbm.cfg[wbm.index] = v;
		return true;
	}
	if (port == WB_BASE + 5) {
		wbm.mon_index = v;
		return true;
	}
	if (port == WB_BASE + 6) {
		uint8_t b = wbm.mon[0][0x4E] & 7;
		if (wbm.mon_index == 0x4E)
			wbm.mon[0][0x4E] = v;
		else
			wbm.mon[b][wbm.mon_index] = v;
		return true;
	}
	return false;
}

uint8_t io_in(uint16_t port)
{
	uint8_t ev;
	if (ee_port_in(port, &ev) || wb_in(port, &ev))
		return ev;
	if (port == 0x2F) {
		if (!sio_config_mode)
			return 0xFF;
		// Activation and base belong to the selected logical device: only
		// the runtime block (0x0A) has one here.
		if (sio_ldn_reg(sio_index) && r.sio_cfg[0x07] != 0x0A)
			return 0;
		return r.sio_cfg[sio_index];
	}
	bool w1c;
	uint8_t *b = byte_at(port, &w1c);
	if (gs_armed && port == GPIO + 0x0C + ow_pin / 8) { // the pin reads the line
		uint8_t m = (uint8_t)(1u << (ow_pin % 8));
		return gs_line() && !ow_sample_low(gs) ? (uint8_t)(*b | m) : (uint8_t)(*b & ~m);
	}
	return b != nullptr ? *b : 0xFF;
}

void io_out(uint16_t port, uint8_t v)
{
	if (ee_port_out(port, v) || wb_out(port, v))
		return;
	if (port == 0x2E) {
		if (v == 0x55)
			sio_config_mode = true;
		else if (v == 0xAA)
			sio_config_mode = false;
		else
			sio_index = v;
		return;
	}
	if (port == 0x2F) {
		if (sio_config_mode && sio_index != 0x20 &&
		    (!sio_ldn_reg(sio_index) || r.sio_cfg[0x07] == 0x0A))
			r.sio_cfg[sio_index] = v;
		return;
	}
	bool w1c;
	uint8_t *b = byte_at(port, &w1c);
	int before = gs_line();
	if (b != nullptr)
		*b = w1c ? (uint8_t)(*b & ~v) : v;
	if (b != nullptr && w1c && bounce_left > 0 && b == &r.acpi[0x2A + bounce_pin / 8] &&
	    ((v >> (bounce_pin % 8)) & 1)) {
		bounce_left--;
		*b |= (uint8_t)(1 << (bounce_pin % 8));
	}
	if (gs_armed)
		ow_edge(gs, before, gs_line());
}

const struct gpio_port_io model_io = {io_in, io_out};

int sysctl_regs(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &r, sizeof(r)); }

int sysctl_poke(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int space = (v >> 16) & 0xFF, off = (v >> 8) & 0xFF;
	uint8_t *base[3] = {r.gpio, r.acpi, r.sio};
	int size[3] = {64, 64, 128};
	if (space > 2 || off >= size[space])
		return EINVAL;
	if (oidp->oid_arg2 != 0)
		base[space][off] &= (uint8_t)~v;
	else
		base[space][off] |= (uint8_t)v;
	return 0;
}

// One call of the forwarding layer, as the board drivers make it.
struct gpio_op {
	int32_t chip;
	uint32_t pin;
	int32_t op;      // 0-7 the operations in table order, 8 gpio_init_pins
	int32_t request; // sci_handle
	uint32_t value;
	int32_t result;
};

int run_op(gpio_op &o)
{
	gpio_pindesc d = {o.chip, (uint8_t)o.pin};
	switch (o.op) {
	case 0: return gpio_select_io(d, o.value);
	case 1: return gpio_select_usage(d, o.value);
	case 2: return gpio_select_polarity(d, o.value);
	case 3: return gpio_set_level(d, o.value);
	case 4: return gpio_set_led(d, o.value);
	case 5: return gpio_get_led(d, &o.value);
	case 6: return gpio_get_level(d, &o.value);
	case 7: return gpio_sci_handle(d, o.request, &o.value);
	case 8: {
		// Pins 1, 2 (absent), 4 of the chipset made GPIO inputs.
		static const gpio_pindesc pins[3] = {{0, 1}, {GPIO_NO_CHIP, 2}, {0, 4}};
		gpio_init_pins(pins, 1, GPIO_USE_GPIO, 3);
		return 0;
	}
	}
	return EINVAL;
}

int sysctl_op(SYSCTL_HANDLER_ARGS)
{
	static gpio_op last;
	if (req->newptr != nullptr) {
		gpio_op o;
		int e = SYSCTL_IN(req, &o, sizeof(o));
		if (e != 0)
			return e;
		mtx_lock(&Giant);
		o.result = run_op(o);
		mtx_unlock(&Giant);
		last = o;
	}
	return SYSCTL_OUT(req, &last, sizeof(last));
}

int board_ioctl(struct cdev *, unsigned long cmd, char *, int, struct thread *)
{
	return (int)(cmd & 0xFF);
}

int board;

int sysctl_board(SYSCTL_HANDLER_ARGS)
{
	int e = sysctl_handle_int(oidp, &board, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	gpio_platform_register(board ? board_ioctl : nullptr, nullptr, nullptr);
	mtx_unlock(&Giant);
	return 0;
}

// Board 3: the Teknor wires shared with the SMBus host, on a copy of the
// record whose flag 0x4000 lets the host be switched off and on.
struct re_info_t shared_copy;
const struct re_info_t *shared_saved;

void shared_record(bool on)
{
	if (shared_saved != nullptr)
		this_re = shared_saved;
	shared_saved = nullptr;
	if (on && this_re != nullptr) {
		shared_copy = *this_re;
		shared_copy.re_flags |= RE_F_TEKIIC_SHARED;
		shared_saved = this_re;
		this_re = &shared_copy;
	}
}

int sysctl_smb_cfg_log(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, smb_cfg_log, sizeof(smb_cfg_log));
	if (e == 0 && req->newptr != nullptr)
		memset(smb_cfg_log, 0, sizeof(smb_cfg_log));
	return e;
}

int sysctl_tekiic(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 1 || v > 3)
		return EINVAL;
	mtx_lock(&Giant);
	shared_record(v == 3);
	if (v == 1)
		tekiic_setup(RE_F_TEKIIC, &at24c32_regs_teknor, &teknor_io_primitives);
	else if (v == 3)
		tekiic_setup(RE_F_TEKIIC | RE_F_TEKIIC_SHARED, &at24c32_regs_teknor,
			     &teknor_io_primitives);
	else
		tekiic_setup(RE_F_TEKIIC | RE_F_TEKIIC_LEDS, &at24c32_regs_force4, &force_io_primitives);
	mtx_unlock(&Giant);
	return 0;
}

// set_re_name on a copy of the record with model id 0, the wires of
// "tekiic" on port 0x193 installed first: the identity is read from bytes
// 4 and 5 of the 256-byte memory (which the write stores there), or, for
// -1, from a memory that does not answer. The name it chose is kept for
// debug.gpiomodel.re_name_got and hw.re.name put back.
char re_name_got[64];

int sysctl_re_name(SYSCTL_HANDLER_ARGS)
{
	int v = 0, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < -1 || v > 0xFFFF || this_re == nullptr)
		return EINVAL;
	mtx_lock(&Giant);
	tekiic_setup(RE_F_TEKIIC, &at24c32_regs_teknor, &teknor_io_primitives);
	static struct re_info_t copy;
	const struct re_info_t *keep = this_re;
	char name[64];
	memcpy(name, re_name, sizeof(name));
	copy = *this_re;
	copy.model_id = 0;
	this_re = &copy;
	ee6_absent = v < 0;
	if (v >= 0)
		eb.mem6[4] = (uint8_t)(v >> 8), eb.mem6[5] = (uint8_t)v;
	set_re_name();
	ee6_absent = false;
	this_re = keep;
	memcpy(re_name_got, re_name, sizeof(re_name_got));
	memcpy(re_name, name, sizeof(name));
	mtx_unlock(&Giant);
	return 0;
}

// The chipset slot's pin operations those of another listed bridge (its
// PCI device id: 0x2440 ICH2, 0x24C0 the ICH4 the model is, 0x2916 an
// ICH6-class part, 0x3B00 ibexpeak), over the same register block; the
// ICH2 keeps its input status at ACPI +0x2C instead of +0x2A.
int sysctl_ich(SYSCTL_HANDLER_ARGS)
{
	int v = ich_ops, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	const struct gpio_callbacks *ops = gpio_ich_ops((uint32_t)v << 16 | 0x8086);
	if (ops == nullptr || gpio_chip_callbacks[0] == nullptr)
		return ENXIO;
	mtx_lock(&Giant);
	gpio_chip_register(0, gpio_iobase[0], gpio_pmbase[0], ops);
	ich_ops = v;
	mtx_unlock(&Giant);
	return 0;
}

// A copy of the running record with flag 0x80000 (the default secondary
// IDE timing when the primary reads 0) set (1) or cleared (2); 0 puts the
// record back.
struct re_info_t cf_copy;
const struct re_info_t *cf_saved;
int cf_flag;

int sysctl_cf_flag(SYSCTL_HANDLER_ARGS)
{
	int v = cf_flag, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v > 2 || (v != 0 && cf_saved == nullptr && this_re == nullptr))
		return EINVAL;
	mtx_lock(&Giant);
	if (cf_saved != nullptr)
		this_re = cf_saved;
	cf_saved = nullptr;
	if (v != 0) {
		cf_copy = *this_re;
		cf_copy.re_flags = v == 1 ? cf_copy.re_flags | 0x80000u : cf_copy.re_flags & ~0x80000u;
		cf_saved = this_re;
		this_re = &cf_copy;
	}
	cf_flag = v;
	mtx_unlock(&Giant);
	return 0;
}

device_t wb_lpc, ich4_lpc;

int sysctl_wb(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	return wb_start(v == 2 ? ich4_lpc : wb_lpc, nullptr);
}

int sysctl_wb_poke(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	wbm.mon[(v >> 16) & 7][(v >> 8) & 0xFF] = (uint8_t)v;
	return 0;
}

int sysctl_wb_regs(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, wbm.mon, sizeof(wbm.mon));
	if (e == 0)
		e = SYSCTL_OUT(req, &wbm.cfg82, sizeof(wbm.cfg82));
	uint8_t mode = wbm.mode;
	return e != 0 ? e : SYSCTL_OUT(req, &mode, 1);
}

int sysctl_eeprom(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, eb.mem0, sizeof(eb.mem0)); }
int sysctl_force_regs(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, eb.force, sizeof(eb.force)); }

// ---- SPI controller ----

struct spi_log {
	int n;               // cycles run
	int opens, closes;   // mmopen / mmclose calls
	int close_arg;       // the last mmclose had an argument
	int config_row;      // chip row mmconfig chose, -1 none
	uint32_t cyc[64];    // (opcode << 24) | (data bytes << 16) | address
};

struct {
	uint8_t regs[0x100];
	uint8_t flash[0x10000];
	int fail;
	struct spi_log log;
	struct re_info_t fake;
	const struct re_info_t *saved;
} sm;

int spi_id = 0x201671; // debug.gpiomodel.spi_id: what RDID answers

const uint8_t SPI_MENU[8] = {0x02, 0x03, 0xd8, 0x05, 0xab, 0x01, 0x9f, 0x60};

void spi_cycle()
{
	int idx = (sm.regs[0x91] >> 4) & 7, cnt = sm.regs[0x92] & 0x40 ? (sm.regs[0x92] & 0x3F) + 1 : 0;
	uint32_t addr = (sm.regs[0x08] | sm.regs[0x09] << 8 | sm.regs[0x0A] << 16) & 0xFFFFFF;
	uint8_t op = SPI_MENU[idx], *d = sm.regs + 0x10;
	if (sm.log.n < 64)
		sm.log.cyc[sm.log.n] = (uint32_t)op << 24 | (uint32_t)cnt << 16 | (addr & 0xFFFF);
	sm.log.n++;
	if (sm.fail == 1)
		return;
	if (sm.fail == 2) {
		sm.regs[0x90] |= 0x0C;
		return;
	}
	switch (op) {
	case 0x03:
		for (int i = 0; i < cnt; i++)
			d[i] = sm.flash[(addr + (uint32_t)i) & 0xFFFF];
		break;
	case 0x02: // the chip wraps inside the page
		for (int i = 0; i < cnt; i++)
			sm.flash[((addr & ~0xFFu) | ((addr + (uint32_t)i) & 0xFF)) & 0xFFFF] &= d[i];
		break;
	case 0x9f: // the identification bytes in the order the chip sends them
		d[0] = (uint8_t)(spi_id >> 16), d[1] = (uint8_t)(spi_id >> 8), d[2] = (uint8_t)spi_id;
		break;
	case 0xd8:
		memset(sm.flash, 0xFF, sizeof(sm.flash));
		break;
	}
	sm.regs[0x90] |= 0x04;
}

uint32_t spi_rd(uint32_t off, int w)
{
	uint32_t v = 0;
	for (int i = 0; i < w && off + (uint32_t)i < sizeof(sm.regs); i++)
		v |= (uint32_t)sm.regs[off + (uint32_t)i] << (8 * i);
	return v;
}

void spi_wr(uint32_t off, int w, uint32_t v)
{
	if (off == 0x90 && w == 1) { // done and error clear on one
		sm.regs[0x90] &= (uint8_t)~(v & 0x0C);
		return;
	}
	for (int i = 0; i < w && off + (uint32_t)i < sizeof(sm.regs); i++)
		sm.regs[off + (uint32_t)i] = (uint8_t)(v >> (8 * i));
	if (off == 0x91 && (v & 0x02))
		spi_cycle();
}

constinit const struct tosk_spi_io spi_model_io = {spi_rd, spi_wr};

int spi_mmopen(vm_offset_t *mapping, vm_offset_t *)
{
	sm.log.opens++;
	*mapping = (vm_offset_t)sm.regs;
	spi_flash_device = &spi_flashchips[0]; // the controller's default menus
	return 0;
}

int spi_mmclose(vm_offset_t *mapping)
{
	sm.log.closes++;
	sm.log.close_arg = mapping != nullptr;
	if (mapping != nullptr)
		*mapping = 0;
	return 0;
}

int spi_mmconfig(const uint8_t *id)
{
	uint16_t dev = (uint16_t)(id[1] << 8 | id[2]);
	sm.log.config_row = -1;
	for (int i = 0; i < 5; i++)
		if (spi_flashchips[i].vendor == id[0] && spi_flashchips[i].device == dev) {
			spi_flash_device = &spi_flashchips[i];
			sm.log.config_row = i;
		}
	return 0;
}

struct dallas_run {
	int ret;
	char str[20];
	int cmd, resets, slots;
	int pulse_us[9];
};

int sysctl_dallas(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return SYSCTL_IN(req, dm.id, sizeof(dm.id));
	struct dallas_run r = {};
	dm.resets = dm.cmd_seen = 0;
	dm.state = 0;
	eb.port193 |= 0x08; // the line rests high
	// The driver keeps its own slots whole (debug.gpiomodel.ow_irq_us).
	r.ret = dallas_get_serialid(r.str);
	r.cmd = dm.cmd_seen, r.resets = dm.resets, r.slots = dm.idx;
	memcpy(r.pulse_us, dm.pulse_us, sizeof(r.pulse_us));
	return SYSCTL_OUT(req, &r, sizeof(r));
}

struct ds2432_run {
	int serial_ret, mem_ret, page4_ret, cmd, resets;
	uint8_t rom[8], mem[32];
};

// Write: the ROM id (8 bytes) and memory (128); read: a ROM read, a
// memory read of page 1 and one of page 4 on pin 6 of the chipset slot.
int sysctl_ds2432(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		int e = SYSCTL_IN(req, gs.id, sizeof(gs.id));
		return e != 0 ? e : SYSCTL_IN(req, gs.mem, sizeof(gs.mem));
	}
	struct ds2432_run o = {};
	struct gpio_pindesc pin = {0, (uint8_t)ow_pin};
	struct ds2432_rom_req rec = {};
	gs.ds2432 = true, gs.ds2502 = false;
	gs.state = 0, gs.resets = 0, gs.cmd_seen = 0;
	ow_pin_ready();
	gs_armed = true;
	o.serial_ret = gpio_ds2432_read_serial(&pin, &rec);
	memcpy(o.rom, rec.rom, 8);
	o.cmd = gs.cmd_seen;
	o.mem_ret = gpio_ds2432_read_mem(&pin, 1, o.mem);
	o.page4_ret = gpio_ds2432_read_mem(&pin, 4, o.mem + 16);
	o.resets = gs.resets;
	gs_armed = false;
	return SYSCTL_OUT(req, &o, sizeof(o));
}

struct ds2502_run {
	int ret, resets, ret_cached, resets_after, save_ret;
	uint8_t rom[8], mem[128];
};

// Write: the ROM id and 128 memory bytes of a DS2502 on pin 6; read: an
// uncached read, a cached one, then a save read.
int sysctl_ds2502(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr) {
		int e = SYSCTL_IN(req, gs.id, sizeof(gs.id));
		return e != 0 ? e : SYSCTL_IN(req, gs.mem, sizeof(gs.mem));
	}
	struct ds2502_run o = {};
	struct gpio_pindesc pin = {0, (uint8_t)ow_pin};
	gs.ds2432 = false, gs.ds2502 = true, gs.then_cmd = false;
	gs.state = 0, gs.resets = 0;
	ow_pin_ready();
	gs_armed = true;
	gpio_ds2502_valid = 0;
	o.ret = gpio_ds2502_get_contents(&pin, o.rom, o.mem);
	o.resets = gs.resets;
	o.ret_cached = gpio_ds2502_get_contents(&pin, nullptr, nullptr);
	o.resets_after = gs.resets;
	o.save_ret = gpio_ds2502_read_save_contents(&pin);
	gs_armed = false;
	gs.ds2502 = false;
	return SYSCTL_OUT(req, &o, sizeof(o));
}

// The DS2432 (ROM id and memory as written to debug.gpiomodel.ds2432)
// left armed on chipset pin P for a board's own command: write P to arm,
// 0 to take it away; read: the last command byte it saw.
int sysctl_ow_arm(SYSCTL_HANDLER_ARGS)
{
	int v = gs.cmd_seen, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v > 31)
		return EINVAL;
	mtx_lock(&Giant);
	if (v == 0) {
		gs_armed = false;
		ow_pin = 6;
	} else {
		ow_pin = v;
		gs.ds2432 = true, gs.ds2502 = false;
		gs.state = 0, gs.resets = 0, gs.cmd_seen = 0;
		ow_pin_ready();
		gs_armed = true;
	}
	mtx_unlock(&Giant);
	return 0;
}

// The mapped case's block-lock map: 1 MiB the record's open hands out.
uint8_t *lock_map;
int tosk_mode, lock_close_err;

int map_mmopen(vm_offset_t *lockmap, vm_offset_t *mapping)
{
	sm.log.opens++;
	sm.log.close_arg = mapping != nullptr && *mapping != 0; // the window came first
	*lockmap = (vm_offset_t)lock_map;
	return 0;
}

int map_mmclose(vm_offset_t *lockmap)
{
	sm.log.closes++;
	if (lock_close_err != 0)
		return lock_close_err;
	if (lockmap != nullptr)
		*lockmap = 0;
	return 0;
}

// Modes 2 and 3: a BIOS flash mapped at the top 256 KiB below 4 GiB (the
// image QEMU was given), with the do-nothing hooks of re_30 (2) or with
// the lock map above (3).
void mapped_record(int mode)
{
	sm.fake = *this_re;
	sm.fake.re_flags = (sm.fake.re_flags | RE_F_BIOS_FLASH) & ~RE_F_BIOS_SPI;
	sm.fake.flash_base = 0xFFFC0000u;
	sm.fake.flash_mask = 0x3FFFF;
	// Mode 3 also has a 64 KiB user flash: the window's first 64 KiB.
	sm.fake.flash2_base = 0xFFFC0000u;
	sm.fake.flash2_mask = mode == 3 ? 0xFFFF : 0;
	sm.fake.mmopen = mode == 2 ? re_30_mmopen : map_mmopen;
	sm.fake.mmclose = mode == 2 ? re_30_mmclose : map_mmclose;
	if (mode == 3 && lock_map == nullptr)
		lock_map = (uint8_t *)malloc(TOSK_LOCKMAP, M_DEVBUF, M_WAITOK | M_ZERO);
}

void spi_record(void)
{
	sm.fake = *this_re;
	sm.fake.re_flags |= RE_F_BIOS_FLASH | RE_F_BIOS_SPI;
	sm.fake.flash_mask = 0xFFFF;
	sm.fake.flash2_mask = 0;
	sm.fake.mmopen = spi_mmopen;
	sm.fake.mmclose = spi_mmclose;
	sm.fake.mmconfig = spi_mmconfig;
	memset(sm.regs, 0, sizeof(sm.regs));
	sm.regs[0x5A] = 0x0F; // BIOS region: base 0, limit 15 (64 KB)
	memset(sm.flash, 0xFF, sizeof(sm.flash));
	tosk_spi_io = &spi_model_io;
}

int sysctl_tosk(SYSCTL_HANDLER_ARGS)
{
	int v = tosk_mode, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v > 3)
		return EINVAL;
	if (v == tosk_mode)
		return 0;
	if (sm.saved != nullptr) {
		this_re = sm.saved;
		sm.saved = nullptr;
		tosk_spi_io = nullptr;
	}
	if (v == 1)
		spi_record();
	else if (v >= 2)
		mapped_record(v);
	if (v != 0) {
		sm.saved = this_re;
		this_re = &sm.fake;
	}
	tosk_mode = v;
	return 0;
}

// The lock-map byte at an index, as the mapped case's commands reach it.
int sysctl_lock_byte(SYSCTL_HANDLER_ARGS)
{
	int v = 0, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (lock_map == nullptr || v < 0 || (uint32_t)(v >> 8) >= TOSK_LOCKMAP)
		return EINVAL;
	lock_map[v >> 8] = (uint8_t)v;
	return 0;
}

int sysctl_tosk_log(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, &sm.log, sizeof(sm.log));
	if (e == 0 && req->newptr != nullptr)
		memset(&sm.log, 0, sizeof(sm.log));
	return e;
}


// ---- the board drivers ----

struct board_log {
	int halts, howto;     // power-button halts asked for, the last one's flags
	int locks, unlocks;   // slot-lock hook calls
	int last_slot;
	int timer_pending;    // the Emerson hold timer
	int reset_ret;        // the last reset-hook call
};
board_log blog;

void record_halt(int howto)
{
	blog.halts++;
	blog.howto = howto;
}

// Slot 5 asks its caller to skip the unlock.
void slot_lock(int slot, int *skip)
{
	blog.locks++;
	blog.last_slot = slot;
	if (slot == 5)
		*skip = 1;
}

void slot_unlock(int slot)
{
	blog.unlocks++;
	blog.last_slot = slot;
}

void (*const board_inits[])(void) = {
	nullptr, gpio_kontron_init, gpio_kontron_q7_init, gpio_emerson_init,
	gpio_corvane_r61x5_init, gpio_corvane_rx155_init, gpio_intel_fw1_init,
	gpio_celestica_fw1_init,
};

} // namespace
// The Kontron settings a q7 init overwrote; one boot runs one board, a test
// runs several, so the Kontron init gets its own column back first.
extern "C" {
extern struct gpio_pindesc kontron_power_led_pin;
extern uint32_t kontron_cpld_pwrbtn_off, kontron_cpld_pwrbtn_pin;
extern int kontron_power_led_inverted_logic;
}
namespace {

int sysctl_board_init(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v >= (int)(sizeof(board_inits) / sizeof(board_inits[0])))
		return EINVAL;
	mtx_lock(&Giant);
	emerson_acpi = v == 3;
	gpio_board_halt = record_halt;
	gpio_slot_lock = v != 0 ? slot_lock : nullptr;
	gpio_slot_unlock = v != 0 ? slot_unlock : nullptr;
	if (v == 1) {
		kontron_power_led_pin = {0, 19};
		kontron_cpld_pwrbtn_off = 0x39;
		kontron_cpld_pwrbtn_pin = 3;
		kontron_power_led_inverted_logic = 1;
	}
	if (v == 0)
		gpio_platform_register(nullptr, nullptr, nullptr);
	else
		board_inits[v]();
	mtx_unlock(&Giant);
	return 0;
}

// The chipset's SCI, as line 11 would raise it.
int sysctl_sci(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	ichx_sci_handler(nullptr);
	return 0;
}

int sysctl_bounce(SYSCTL_HANDLER_ARGS)
{
	int v = bounce_pin << 16 | bounce_left;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if ((v >> 16) > 15 || (v & 0xFFFF) > 1000)
		return EINVAL;
	bounce_pin = v >> 16;
	bounce_left = v & 0xFFFF;
	return 0;
}

int sysctl_board_log(SYSCTL_HANDLER_ARGS)
{
	blog.timer_pending = callout_pending(&emerson_gpio_timer.callout) != 0;
	return SYSCTL_OUT(req, &blog, sizeof(blog));
}

// The LED hooks storage and shutdown call: (which << 8) | argument, which
// 1 dumpdev_led(unit 2, arg), 2 dumpdev_led(unit 1, arg), 3 the flash LED
// at shutdown_final (argument 0), 4 at shutdown_post_sync with howto arg,
// 5-7 the r61x5, rx155 and fenwald shutdown LEDs.
int sysctl_board_call(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int arg = v & 0xFFFF;
	mtx_lock(&Giant);
	switch (v >> 16) {
	case 1: dumpdev_led(2, arg); break;
	case 2: dumpdev_led(1, arg); break;
	case 3: gpio_set_cf_led_on_panic(nullptr, 0); break;
	case 4: gpio_set_cf_led_on_panic((void *)1, arg); break;
	case 5: r61x5_set_led_shutdown_states(nullptr, arg); break;
	case 6: rx155_set_led_shutdown_states(nullptr, arg); break;
	case 7: gpio_set_led_shutdown_states(nullptr, arg); break;
	case 8: ichx_power_off(nullptr, arg); break;           // the model's ACPI block only
	case 9: gpio_kontron_power_off(nullptr, arg); break;
	case 10: gpio_emerson_led_off(nullptr, arg); break;
	default: e = EINVAL;
	}
	mtx_unlock(&Giant);
	return e;
}

int sysctl_reset_hook(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	blog.reset_ret = gpio_reset_hook != nullptr ? gpio_reset_hook(v) : -1;
	mtx_unlock(&Giant);
	return 0;
}

SYSCTL_NODE(_debug, OID_AUTO, gpiomodel, CTLFLAG_RW, nullptr, "GPIO chip models");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, real_chips, CTLFLAG_RD, &real_chips, 0,
	   "Chip slots the machine's own discovery filled");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, regs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_regs, "S", "The modelled registers");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, poke, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_poke,
	    "I", "Set bits in a modelled register");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, op, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_op,
	    "S", "One call of the GPIO forwarding functions");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, tekiic, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_tekiic, "I", "Install tekiic on port 0x193 (1, 3: shared with the SMBus) or the register pair (2)");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, smb_cfg_log, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
	    sysctl_smb_cfg_log, "S", "SMBus host configuration bytes written (write: clear)");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, wb, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_wb,
	    "I", "Attach the Winbond monitor's node over the ICH8/9 bridge");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, wb_poke, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_wb_poke, "I", "Set a monitor register");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, wb_regs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_wb_regs, "S", "The monitor's banks and the bridge's decode register");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, eeprom, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_eeprom, "S", "The AT24C32's contents");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, force_regs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_force_regs, "S", "The registers behind 0x100/0x101");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, dallas, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_dallas, "S", "Serial-number chip on port 0x193");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, ds2432, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_ds2432, "S", "DS2432 on chipset GPIO pin 6");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, ds2502, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_ds2502, "S", "DS2502 on chipset GPIO pin 6");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, tosk, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_tosk,
    "I", "SPI BIOS flash model installed");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, ow_irq_us, CTLFLAG_RW, &ow_irq_us, 0,
	   "Cost of an interrupt taken inside a 1-wire time slot (us)");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, ide_timing, CTLFLAG_RW, &ide_timing_first, 0,
    "First write to the IDE secondary timing since set to -1");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, ide_mode, CTLFLAG_RW, &ide_mode_last, 0,
    "First write to the IDE I/O configuration since set to -1");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, cf_flag, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_cf_flag, "I", "Record flag 0x80000 set (1), cleared (2), record back (0)");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, ich, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_ich, "I", "The bridge (PCI device id) whose pin operations chip 0 runs");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, re_name, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
    sysctl_re_name, "I", "set_re_name with model id 0 and this identity (-1: unreadable)");
SYSCTL_STRING(_debug_gpiomodel, OID_AUTO, re_name_got, CTLFLAG_RD, re_name_got,
    sizeof(re_name_got), "The name that set_re_name chose");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, ow_arm, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_ow_arm, "I", "Leave the DS2432 armed on a chipset pin (0: off)");
SYSCTL_STRING(_debug_gpiomodel, OID_AUTO, bootdev, CTLFLAG_RW, currbootdev, sizeof(currbootdev),
    "The boot device the board inits read (currbootdev)");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, lock_byte, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
    sysctl_lock_byte, "I", "(index << 8) | value: set a lock-map byte");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, lock_close_err, CTLFLAG_RW, &lock_close_err, 0,
    "The mapped case's close hook answers this");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, spi_id, CTLFLAG_RW, &spi_id, 0,
    "The flash chip's three identification bytes, first byte highest");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, tosk_fail, CTLFLAG_RW, &sm.fail, 0,
    "SPI cycles: 1 never done, 2 error");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, tosk_log, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_tosk_log, "S", "SPI cycles run");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, clear, CTLTYPE_INT | CTLFLAG_WR, nullptr, 1, sysctl_poke,
	    "I", "Clear bits in a modelled register");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, board_init, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_board_init, "I", "Run a board driver's init (0: none registered)");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, sci, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_sci,
	    "I", "Raise the chipset's SCI");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, board_log, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_board_log, "S", "Halts, slot locks and the hold timer of the board drivers");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, board_call, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_board_call, "I", "Call a board's LED hook");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, reset_hook, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_reset_hook, "I", "Reset a slot through the board's reset hook");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, bounce, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_bounce, "I", "Chipset input events that stay raised after clears");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, board, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_board, "I", "A board ioctl handler answering the command's low byte");

int filled(void);

// debug.gpiomodel.sio: (as_47m172 << 8) | device id. The super-I/O answers
// that id, its runtime block inactive, another logical device selected and
// pin 42's configuration byte an input of function 3; chip slot 1 is
// emptied and the discovery runs again, on a model record of id 447 when
// asked for the 47M172 (else 0). Reads: bit 0 chip slot 1 registered, bit 1
// the chip left in configuration mode.

int sysctl_sio(SYSCTL_HANDLER_ARGS)
{
	int v = (gpio_chip_callbacks[1] != nullptr ? 1 : 0) | (sio_config_mode ? 2 : 0);
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (this_re == nullptr)
		return ENXIO;
	mtx_lock(&Giant);
	sio_m172 = (v >> 8) & 1;
	memset(r.sio, 0, sizeof(r.sio));
	r.sio_cfg[0x20] = (uint8_t)v;
	r.sio_cfg[0x07] = 0x05;
	r.sio_cfg[0x30] = 0;
	if (!sio_m172)
		r.sio[35 + 24 + 2] = 0x0D;
	gpio_chip_callbacks[1] = nullptr;
	gpio_iobase[1] = 0;
	static struct re_info_t copy;
	const struct re_info_t *keep = this_re;
	copy = *this_re;
	copy.model_id = sio_m172 ? 447 : 0;
	this_re = &copy;
	gpio_sio_dev_init();
	this_re = keep;
	mtx_unlock(&Giant);
	return 0;
}

// debug.gpiomodel.handlers: the priorities the GPIO code's handlers hold on
// their event lists (-1: not registered), in the order of handler_rows.
struct handler_row {
	const char *list;
	void (*fn)(void);
};
template <typename F> void (*as_fn(F f))(void) { return reinterpret_cast<void (*)(void)>(f); }

int sysctl_handlers(SYSCTL_HANDLER_ARGS)
{
	const handler_row rows[] = {
		{"shutdown_final", as_fn(ichx_power_off)},
		{"shutdown_final", as_fn(gpio_kontron_power_off)},
		{"process_exit", as_fn(gpio_kontron_remove_sigp)},
		{"process_exit", as_fn(gpio_emerson_remove_sigp)},
		{"process_exit", as_fn(fenwald_gpio_remove_sigp)},
		{"shutdown_final", as_fn(r61x5_set_led_shutdown_states)},
		{"shutdown_final", as_fn(rx155_set_led_shutdown_states)},
		{"shutdown_final", as_fn(gpio_set_led_shutdown_states)},
		{"shutdown_final", as_fn(gpio_set_cf_led_on_panic)},
		{"shutdown_post_sync", as_fn(gpio_set_cf_led_on_panic)},
		{"shutdown_final", as_fn(gpio_emerson_led_off)},
	};
	int prio[11];
	for (int i = 0; i < 11; i++) {
		prio[i] = -1;
		struct eventhandler_list *l = eventhandler_find_list(rows[i].list);
		if (l == nullptr)
			continue;
		struct eventhandler_entry *ep;
		TAILQ_FOREACH(ep, &l->el_entries, ee_link) {
			if (reinterpret_cast<struct eventhandler_entry_generic *>(ep)->func ==
				    rows[i].fn &&
			    ep->ee_priority != EHE_DEAD_PRIORITY) {
				prio[i] = ep->ee_priority;
				break;
			}
		}
		EHL_UNLOCK(l);
	}
	return SYSCTL_OUT(req, prio, sizeof(prio));
}
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, sio, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sio,
	    "I", "Run the super-I/O discovery on a part of this device id");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, handlers, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_handlers, "S", "Priorities of the GPIO code's event handlers");

int filled(void)
{
	int m = 0;
	for (int i = 0; i < GPIO_CHIPS; i++)
		if (gpio_chip_callbacks[i] != nullptr)
			m |= 1 << i;
	return m;
}

int load(void)
{
	// The machine's own chips first.
	gpio_chip_init();
	real_chips = filled();
	devclass_t dc = devclass_find("pci");
	device_t pci0 = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (pci0 == nullptr)
		return ENXIO;
	prev_read = pci_cfgreg_sim_read;
	prev_write = pci_cfgreg_sim_write;
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	eb.scl = eb.sda_m = eb.sda_s = 1; // both wires pulled up
	for (int i = 0; i < 4096; i++)
		eb.mem0[i] = (uint8_t)(i * 13 + 7);
	eb.mem6[4] = 0x01, eb.mem6[5] = 0x6A; // an assembly id
	r.sio_cfg[0x20] = 0x59;
	r.sio_cfg[0x60] = SIO >> 8;
	r.sio_cfg[0x61] = SIO & 0xFF;
	struct pci_devinfo *dinfo =
		pci_read_device(device_get_parent(pci0), 0, SLOT, 0, sizeof(struct pci_devinfo));
	if (dinfo == nullptr)
		return ENXIO;
	// No driver: the GPIO code reads its configuration and hangs the SCI on
	// it; the name is the interrupt handler's.
	pci_add_child(pci0, dinfo);
	device_set_devclass(dinfo->cfg.child, "lpcmodel");
	gpio_port_io = &model_io;
	ich4_lpc = dinfo->cfg.child;
	device_t keep = bios_dev;
	bios_dev = dinfo->cfg.child;
	gpio_chip_init();
	bios_dev = keep;
	gpio_make_node();
	// The decode register's other bits are the bridge's own.
	wbm.cfg82 = 0x0340;
	wbm.cfg[0x20] = 0x52, wbm.cfg[0x21] = 0x17, wbm.cfg[0x07] = 0x0A;
	for (auto &d : wbm.ld)
		d[0x60] = WB_DECOY >> 8, d[0x61] = WB_DECOY & 0xFF;
	wbm.ld[0x0B][0x30] = 1;
	wbm.ld[0x0B][0x60] = WB_BASE >> 8, wbm.ld[0x0B][0x61] = WB_BASE & 0xFF;
	struct pci_devinfo *wdi =
		pci_read_device(device_get_parent(pci0), 0, WB_SLOT, 0, sizeof(struct pci_devinfo));
	if (wdi == nullptr)
		return ENXIO;
	pci_add_child(pci0, wdi);
	device_set_devclass(wdi->cfg.child, "lpcmodel");
	wb_lpc = wdi->cfg.child;
	return 0;
}

int gpiomodel_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
		mtx_lock(&Giant);
		int e = load();
		mtx_unlock(&Giant);
		return e;
	}
	case MOD_UNLOAD:
		return EBUSY; // the chips stay registered
	default:
		return 0;
	}
}

moduledata_t gpiomodel_mod = {"gpiomodel", gpiomodel_event, nullptr};

} // namespace

DECLARE_MODULE(gpiomodel, gpiomodel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(gpiomodel, 1);
