// Test module: a register-level model of the control-board FPGAs behind
// simulated PCI functions. Loading it stands one function per board member
// at bus 0, slots 24-30 (vltcb and rcb behind PCI-to-PCI bridges of their
// own at slots 14, 15 and 13 instead; the family's vendor id, the member's device id, a BAR-0
// window in memory, interrupt line 11) and attaches them, so the
// members' nodes appear. The model gives the status registers write-one-
// to-clear semantics, records reset pulses and lets the test raise
// interrupt sources:
//   debug.cbfpga.raise   write (member << 24) | bits: set those status bits
//                        and assert the line when a set bit is unmasked
//   debug.cbfpga.pulses  read: one line per member, the reset bits pulsed
//   debug.cbfpga.bridges  read: struct sim_bridge[3] (vltcb, rcb and sfccb
//                        behind them)
//   debug.cbfpga.attached  read: per member, the status word, mask word
//                        and 0xC0 as its attach left them (stale status
//                        bits are preset for the attach to clear)
//   debug.cbfpga.halt    write howto: run the boards' shutdown_post_sync
//                        handlers as registered; read: how many ran
//   debug.cbfpga.intrs   read: interrupts delivered so far
//   debug.cbfpga.wr_watch  write a member: log its register writes (-1 off)
//   debug.cbfpga.wr_log    read: the offsets written since, in hex, in order
// The vuf board's GBUS and CMB masters are modelled too (vuf attaches
// first, so "gbus" and "cmb" are its nodes): a started cycle stays busy
// for debug.cbfpga.busy_polls control reads (-1: never idle); GBUS has
// five devices of 2 KB; CMB slaves keep a byte stream each (writes append,
// reads consume), addresses 0x30-0x3F answer no one, broadcast addresses
// are acknowledged by nobody, and 0xE0-0xFF hold registers reached by
// readback requests.
//   debug.cbfpga.gbus_err      error bits the next GBUS cycle reports
//   debug.cbfpga.cmb_fail_at   the Nth CMB read cycle from now is not
//                              acknowledged (0: none)
//   debug.cbfpga.vuf_dev_irq   write (device << 8) | bits: latch them at the
//                              device's 0x130 and set its bit in 0x318
//   debug.cbfpga.vuf_dev_regs  read: each device's 0x130 and 0x138
// GBUS device 4 of vuf is the craft panel: an LCD of the instruction and
// data register kind (busy flag for debug.cbfpga.lcd_busy reads, 1 by
// default, after each write to it, and a write while busy is lost;
// display and character-generator RAM, address counter), LED registers,
// the power register and the buttons in the information register.
//   debug.cbfpga.panel    write 0/1: pull or insert the panel (presence bit
//                         0xC8.7; raises the vuf presence source, bit 8);
//                         pulling loses the LCD's whole state
//   debug.cbfpga.buttons  the raw value of the information register
//   debug.cbfpga.lcd      read: struct lcd_dump below
// Behind every board's I2C port (slow bus or direct, see iic_ports) a
// PCF8584, or on the cbd boards a PCA9665, with a 24Cxx-type EEPROM at
// 0x50 and the midplane ID EEPROM at 0x51 on group 1; SPI targets behind
// ovb (simple), rcb (chip select) and cb (paged); MII PHYs.
//   debug.cbfpga.iic_board/spi_board  run that member's I2C/SPI attach
//   debug.cbfpga.iic_chip    cbd boards carry 1: PCA9665
//   debug.cbfpga.iic_fault   1 bus held busy, 2 SDA stuck
//   debug.cbfpga.pca_start   PCA9665 status after START (-1 normal)
//   debug.cbfpga.slow_busy   1 slow ports never idle, 2 a started cycle never
//                            ends; iic_peek reads S1
//   debug.cbfpga.iic_resets, iic_group   controller resets, last group
//   debug.cbfpga.iic_inits     PCF8584 initialisations (own-address writes)
//   debug.cbfpga.spi_log     SPI writes as the targets saw them
//   debug.cbfpga.spi_busy, spi_busy_at, spi_tgt_busy, spi_ack_polls   SPI faults
//   debug.cbfpga.customer_id, midplane, zl_init, zl_pulsed   ovb's id
//                            read and clock-chip set-up run on demand
//   debug.cbfpga.mii_busy, pulses_8727   MII never idle; 8727 resets
// cb's GBUS master: thirteen slaves of 2 KB from 0x8000 (CB0 is slave 8,
// CB1 9, SCG A 10, SCG B 11, FPM 12); reading a slave word starts a read
// cycle (data at 0x18), writing one a write cycle; errors land in 0x08
// (bits 0-5, write ones to clear) with the address in 0x14. Within a slave
// +0x130 and +0x230 clear the bits written; 0x0C (GBUS interrupt sources)
// too. Latching a button or clock bit sets the slave's source bit in 0x0C.
//   debug.cbfpga.cb_latch    (slave << 8) | bits: latch buttons at +0x130
//   debug.cbfpga.cb_intval   (slave << 8) | bits: latch clock bits at +0x230
//   debug.cbfpga.cb_gbus_fail (skip << 24) | (slave << 16) | n: after the
//                            next skip cycles to that slave, n time out
//   debug.cbfpga.cb_intmsk   (slave << 8) | bits: set bits at +0x238
//   debug.cbfpga.cb_slaves   read: struct cb_slave_dump below
//   debug.cbfpga.cb_dev_id   the device id cb's poll and commands go by
//   debug.cbfpga.cb_passes   reads of 0x28 (the poll process: one a pass)
//   debug.cbfpga.cb_opened   read: opens of the cb node since boot
// ovb's SGLink master (0x68 status, 0x74 failed address, 0x78 data, 0x80
// address, 0x84 control) reaches three link chips: links 0 and 2 SGLS,
// link 1 an SG2P (revision 0x14 at local 0x160; local registers at
// 0x700000 | offset; posted reads when bit 3 of local 0x348 is set: data
// at 0x3A8, valid bit 7 of 0x340; PCI Express errors at 0x358, written
// back to clear; TLP words 0x368-0x3A0 preset to 0x1000 + index). An SGLS
// shares one space for its own and remote registers.
//   debug.cbfpga.sg_err         error bits of the next SGLink cycle (after
//                               debug.cbfpga.sg_err_skip cycles that pass)
//   debug.cbfpga.sg_posted_stuck posted data never becomes valid (2: and
//                               the SG2P reports a bad completion, bit 5)
//   debug.cbfpga.sg_hung        the next SGLink cycle stays busy (until the
//                               next one starts); sg_polls: its control reads
//   debug.cbfpga.sg_lock_hold   ms: another thread holds the global lock
//   debug.cbfpga.sg_bus_busy    another client holds the SGLink bus while set
//   debug.cbfpga.sg_pcie        (link << 8) | bits: raise PCI Express errors
//   debug.cbfpga.sg_dump        read: struct sg_dump below
// Every board's mastership registers (configuration: request bit 0,
// granted bit 4, other-master bit 6; alive strobe; alive count, its low
// byte in seconds; the other routing engine's presence bit) are run by the
// board's logic each clock tick: a request that rises is granted after
// debug.cbfpga.mst_grant_ms (-1: never), one that falls takes the grant
// away; a strobe (any write of 1) is counted and cleared and restarts the
// alive count, as does a grant or a new count; it counts down while
// granted (0: off) and takes the grant away when it runs out. Registers
// written directly (no rise of the request) are left as they are. The
// logic runs only on the members set in debug.cbfpga.mst_boards (none at
// load, so the register tests see plain memory).
//   debug.cbfpga.mst_boards    bit per member: its mastership logic runs
//   debug.cbfpga.mst_grant_ms  the grant delay
//   debug.cbfpga.mst_revoke    member: the board takes the grant away
//   debug.cbfpga.mst_other     (member << 8) | 1: the other routing
//                              engine is present and master (| 0: not
//                              master)
//   debug.cbfpga.mst           read: struct mst_dump below
//   debug.cbfpga.mst_slot      (slot << 16) | argument: runs a platform
//                              mastership slot as the core would (1 init,
//                              2 become master, 3 refresh, 4 relinquish,
//                              5 alive interval, 6 become backup); read:
//                              the last result
//   debug.cbfpga.ovb_fix       (variant << 16) | FPGA version: ovb decides
//                              its write flush again; read: has the fix
//   debug.cbfpga.in_charge     member: its record becomes the board in
//                              charge (attach order leaves rcb's)
// Member numbers: 0 ovb, 1 sfccb, 2 vltcb, 3 cb, 4 mcs, 5 rcb, 6 vuf.

#include "dev/ctlboard/cb_ports.h"
#include "dev/ctlboard/ctlboard.h"
#include "dev/ctlboard/onewire.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "vm/vm_extern.h"

extern "C" struct lock ovb_sglink_global_lock;
extern "C" uint8_t ovb_sglink_bus_busy;
extern "C" uint32_t ovb_fpga_has_PCI_fix;

namespace {

constexpr int SLOT0 = 24;
constexpr int IRQ = 11;

struct fpga_fn {
	uint16_t device;
	uint32_t size;        // window bytes (a power of two)
	uint16_t status[3];   // write-one-to-clear registers (0: none)
	uint8_t swidth[3];
	uint16_t mask[3];
	uint8_t mwidth[3];
	uint16_t reset_reg;
	uint8_t reset_width;
};

const fpga_fn fns[CBM_COUNT] = {
	[CBM_OVB] = {0x1E, 256, {0x00}, {4}, {0x04}, {4}, 0xC0, 4},
	[CBM_SFCCB] = {0x31, 512, {0x00}, {4}, {0x04}, {4}, 0xC0, 4},
	[CBM_VLTCB] = {0x4D, 1024, {0x00}, {4}, {0x04}, {4}, 0xC0, 4},
	[CBM_CB] = {0x14, 65536, {0xB0, 0xB8}, {2, 1}, {0xB4, 0xBC}, {2, 1}, 0xD0, 1},
	[CBM_MCS] = {0x03, 512, {0x100, 0x108, 0x110}, {1, 1, 1}, {0x104, 0x10C, 0x114},
		     {1, 1, 1}, 0x140, 1},
	[CBM_RCB] = {0x1D, 512, {0x00}, {4}, {0x04}, {4}, 0xC0, 1},
	[CBM_VUF] = {0x0D, 1024, {0x80, 0x90, 0xA0}, {1, 1, 1}, {0x88, 0x98, 0xA8}, {1, 1, 1}, 0,
		     0},
};

struct fpga_state {
	uint8_t *win;          // the model's view of the window
	uint32_t bar;          // BAR 0 as configured
	uint16_t command;
	uint8_t intline;
	uint32_t pulses[24];
	int npulses;
} st[CBM_COUNT];

int intrs;
int busy_polls = 2;
int gbus_err;
int cmb_fail_at;

// The vuf masters' far ends.
struct vuf_buses {
	uint32_t gbus[5][512];
	int busy_left;          // GBUS control reads until idle
	int cmb_busy_left;
	uint8_t cmb[256][256];
	uint8_t wptr[256], rptr[256];
	uint8_t rb_reg[256];    // register named by the last readback request
} *vb;

// cb's GBUS slaves, and what the test reads of them: per slave the
// latched, enable, value and mask registers, cycles run and failures left.
struct cb_slave_dump {
	uint32_t regs[13][4];
	uint32_t cycles[13];
	uint32_t fail_left[13];
};

struct cb_gbus_state {
	uint32_t mem[13][512];
	cb_slave_dump d;
	uint32_t fail_skip[13]; // good cycles before the failures start
} *cbg;

// What the test reads of the panel.
struct lcd_dump {
	uint8_t ddram[128];
	uint8_t cgram[64];
	uint8_t led[16];        // registers 0x00-0xF0 by sixteenths
	uint32_t data_bytes;    // data-register writes since power-up
	uint32_t power;
};

struct lcd_state {
	lcd_dump d;
	uint8_t ac;
	bool cg;
	int busy_reads;
	int buttons;
} lcd;
// Busy-flag reads after each LCD write; a write while busy is lost, as the
// controller ignores one before it has finished the last.
int lcd_busy_len = 1;

void lcd_reset(void)
{
	memset(&lcd.d, 0, sizeof(lcd.d));
	lcd.busy_reads = 0;
	memset(lcd.d.ddram, ' ', sizeof(lcd.d.ddram));
	lcd.ac = 0;
	lcd.cg = false;
}

void lcd_instruction(uint8_t v)
{
	lcd.busy_reads = lcd_busy_len;
	if (v & 0x80) {
		lcd.ac = v & 0x7F;
		lcd.cg = false;
	} else if (v & 0x40) {
		lcd.ac = v & 0x3F;
		lcd.cg = true;
	} else if (v == 0x01) {
		memset(lcd.d.ddram, ' ', sizeof(lcd.d.ddram));
		lcd.ac = 0;
		lcd.cg = false;
	} else if (v == 0x02) {
		lcd.ac = 0;
	}
}

// One panel register access; answers what a read returns.
uint32_t panel_access(uint32_t reg, bool read, uint32_t v)
{
	uint8_t &cell = lcd.cg ? lcd.d.cgram[lcd.ac & 63] : lcd.d.ddram[lcd.ac & 127];
	switch (reg) {
	case 0x00:
		return (uint32_t)lcd.buttons;
	case 0x20:
		if (read) {
			uint8_t b = cell;
			lcd.ac++;
			return b;
		}
		if (lcd.d.power == 0x11 && lcd.busy_reads <= 0) {
			cell = (uint8_t)v;
			lcd.ac++;
			lcd.d.data_bytes++;
			lcd.busy_reads = lcd_busy_len;
		}
		return 0;
	case 0x40:
		if (read)
			return (lcd.busy_reads-- > 0 ? 0x80u : 0u) | (lcd.ac & 0x7F);
		if (lcd.d.power == 0x11 && lcd.busy_reads <= 0)
			lcd_instruction((uint8_t)v);
		return 0;
	case 0x100:
		if (!read)
			lcd.d.power = v;
		return lcd.d.power;
	default:
		if (reg < 0x100 && !read)
			lcd.d.led[reg >> 4] = (uint8_t)v;
		return reg < 0x100 ? lcd.d.led[reg >> 4] : 0;
	}
}

// Three PCI-to-PCI bridges at bus 0, slots 14, 15 and 13 (entries of the
// PCI list while the boards attach, no driver attached): vltcb sits behind the first, whose
// parity and SERR# bits start clear, rcb behind the second, which has
// them set, sfccb behind the third, which has SERR# forwarding and enable
// but not the parity response.
// The boards' attach walk sets what is missing and remembers the bridge
// their writes are flushed through; each bridge counts the writes and
// 0x3C reads.
struct sim_bridge {
	uint8_t slot, secbus;
	int member;
	uint32_t ctl;     // dword 0x3C: bridge control in bits 16-31
	uint16_t command;
	uint32_t writes, reads_3c;
} bridges[3] = {
	{14, 0x40, CBM_VLTCB, 0x000000FF, 0x0006, 0, 0},
	{15, 0x41, CBM_RCB, 0x000300FF, 0x0106, 0, 0},
	{13, 0x42, CBM_SFCCB, 0x000200FF, 0x0106, 0, 0},
};

sim_bridge *bridge_at(int bus, int slot, int func)
{
	for (auto &b : bridges)
		if (bus == 0 && slot == b.slot && func == 0)
			return &b;
	return nullptr;
}

// Where each member's function is: behind its bridge, or at bus 0.
void member_loc(int m, int *bus, int *slot)
{
	*bus = 0;
	*slot = SLOT0 + m;
	for (const auto &b : bridges)
		if (b.member == m) {
			*bus = b.secbus;
			*slot = 0;
		}
}

int member_at(int bus, int slot, int func)
{
	if (func != 0)
		return -1;
	for (int m = 0; m < CBM_COUNT; m++) {
		int b, s;
		member_loc(m, &b, &s);
		if (b == bus && s == slot)
			return st[m].win != nullptr ? m : -1;
	}
	return -1;
}

uint32_t bridge_dword(const sim_bridge &b, int reg)
{
	switch (reg & ~3) {
	case 0x00: return 0x0B0A1234u + b.slot;
	case 0x04: return b.command;
	case 0x08: return 0x06040001; // PCI-to-PCI bridge
	case 0x0C: return 0x00010000; // header type 1
	case 0x18: return 0x00000000u | (uint32_t)b.secbus << 16 | (uint32_t)b.secbus << 8;
	case 0x3C: return b.ctl;
	default: return 0;
	}
}

uint32_t cfg_dword(int m, int reg)
{
	const fpga_fn &f = fns[m];
	switch (reg & ~3) {
	case 0x00:
		return (uint32_t)f.device << 16 | CB_PCI_VENDOR_ID;
	case 0x04:
		return st[m].command;
	case 0x08:
		return 0x11800001; // data-acquisition controller, revision 1
	case 0x10:
		return st[m].bar;
	case 0x3C:
		return 0x0100u | st[m].intline;
	default:
		return 0;
	}
}

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (sim_bridge *b = bridge_at(bus, slot, func)) {
		if ((reg & ~3) == 0x3C)
			b->reads_3c++;
		uint32_t v = bridge_dword(*b, reg) >> (8 * (reg & 3));
		*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
		return 1;
	}
	int m = member_at(bus, slot, func);
	if (m < 0)
		return 0;
	uint32_t v = cfg_dword(m, reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
	if (sim_bridge *b = bridge_at(bus, slot, func)) {
		b->writes++;
		if (reg == 0x3C && bytes == 4)
			b->ctl = data;
		else if (reg == 0x04 && bytes == 2)
			b->command = (uint16_t)data;
		return 1;
	}
	int m = member_at(bus, slot, func);
	if (m < 0)
		return 0;
	if (reg == 0x10 && bytes == 4)
		// Sizing answers the window's size; the address stays where the
		// model's memory is (the bus has no other place to put it).
		st[m].bar = data == 0xFFFFFFFFu ? ~(fns[m].size - 1) : (uint32_t)vtophys(st[m].win);
	else if (reg == 0x04)
		st[m].command = (uint16_t)data;
	else if (reg == 0x3C && bytes == 1)
		st[m].intline = (uint8_t)data;
	return 1;
}

uint32_t load(volatile uint8_t *p, int width)
{
	switch (width) {
	case 1:
		return *p;
	case 2:
		return *reinterpret_cast<volatile uint16_t *>(p);
	default:
		return *reinterpret_cast<volatile uint32_t *>(p);
	}
}

void store(volatile uint8_t *p, int width, uint32_t v)
{
	switch (width) {
	case 1:
		*p = (uint8_t)v;
		break;
	case 2:
		*reinterpret_cast<volatile uint16_t *>(p) = (uint16_t)v;
		break;
	default:
		*reinterpret_cast<volatile uint32_t *>(p) = v;
		break;
	}
}

bool is_status(int m, uint32_t off)
{
	for (int i = 0; i < 3; i++)
		if (fns[m].swidth[i] != 0 && fns[m].status[i] == off)
			return true;
	return false;
}

void vuf_master_rd(volatile uint8_t *base, uint32_t off);

// The boards' I2C and SPI ports, typed from the board table rather than
// taken from the drivers. Slow port: address, data, command (6 write
// cycle, 7 read cycle, bit 1 busy); direct port: S1 and S0 in the window.
struct iic_port_m {
	bool slow;
	uint16_t a, d, c, group;
};

const iic_port_m iic_ports[CBM_COUNT] = {
	[CBM_OVB] = {true, 0x54, 0x58, 0x5C, 0x10},
	[CBM_SFCCB] = {true, 0x54, 0x58, 0x5C, 0x10},
	[CBM_VLTCB] = {true, 0x54, 0x58, 0x5C, 0x10},
	[CBM_CB] = {false, 0xC4, 0xC0, 0, 0xC8},
	[CBM_MCS] = {false, 0x134, 0x130, 0, 0x138},
	[CBM_RCB] = {true, 0x54, 0x58, 0x5C, 0x10},
	[CBM_VUF] = {true, 0x280, 0x288, 0x290, 0xC0},
};

// What the I2C buses carry: a 256-byte 24Cxx-type EEPROM at 0x50 (one
// address byte), the midplane ID EEPROM at 0x51 on group 1 (customer id
// 0x2A at 0x33), nobody else; faults switched by debug.cbfpga.iic_fault.
int iic_fault;       // 1: the bus is held busy, 2: SDA stuck (no byte ends)
int iic_chip;        // cbd boards: 0 PCF8584, 1 PCA9665
int pca_start = -1;  // PCA9665: the status a START ends in (-1: normal)
int slow_busy;       // slow ports: 1 the command register never idles, 2 idles
                     // until a cycle starts, which then never ends
bool slow_stuck;     // that cycle
int iic_group = -1;  // the last group register write
int iic_resets;      // PCF8584: repeated START straight after idle; PCA9665: soft resets
int iic_inits;       // PCF8584: own-address writes (each controller initialisation)
int midplane = 1;    // the midplane ID EEPROM answers at 0x51 on group 1
uint8_t eeprom[256], midplane_rom[256];

// A DS2482-type I2C-to-1-wire bridge at 0x18 (any group, and on the SMBus
// through the controller vectors) with one 1-wire slave behind it: none,
// a DS2432 or a DS2502 (ROM id, Read Memory with its command CRC, 128
// bytes and the data CRC).
struct ow_model {
	int slave;        // 0 none, 1 DS2432, 2 DS2502
	int busy;         // the status stays busy
	int corrupt;      // 1: the ROM id's CRC byte is wrong; 2: the Read Memory command's
	int resets, group_selects, last_group;
	bool rptr_data;
	uint8_t data, status, cmd;
	enum { IDLE, ROMCMD, FUNC, ADDR, OUT } st;
	uint8_t out[140], addr[2];
	int outn, idx, addrn;
	uint8_t mem[128];
} owm;
uint8_t ow_token;

// The 1-wire CRC computed the other way round: bits reflected, shifted
// out at the top with polynomial 0x31, the result reflected back.
uint8_t reflect8(uint8_t v)
{
	uint8_t r = 0;
	for (int i = 0; i < 8; i++)
		if (v & (1u << i))
			r |= (uint8_t)(0x80u >> i);
	return r;
}

uint8_t ow_crc(const uint8_t *b, int n)
{
	uint8_t c = 0;
	for (int i = 0; i < n; i++) {
		c ^= reflect8(b[i]);
		for (int k = 0; k < 8; k++)
			c = (c & 0x80) ? (uint8_t)((c << 1) ^ 0x31) : (uint8_t)(c << 1);
	}
	return reflect8(c);
}

void ow_rom(uint8_t *rom)
{
	static const uint8_t serial[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
	rom[0] = owm.slave == 1 ? 0xB3 : 0x09;
	memcpy(rom + 1, serial, 6);
	rom[7] = (uint8_t)(ow_crc(rom, 7) ^ (owm.corrupt == 1 ? 0x5A : 0));
}

void ow_wire_write(uint8_t v)
{
	switch (owm.st) {
	case ow_model::ROMCMD:
		if (v == 0x33) {
			ow_rom(owm.out);
			owm.outn = 8, owm.idx = 0;
		}
		owm.st = ow_model::FUNC;
		return;
	case ow_model::FUNC:
		if (v == 0xF0)
			owm.st = ow_model::ADDR, owm.addrn = 0;
		return;
	case ow_model::ADDR: {
		owm.addr[owm.addrn++] = v;
		if (owm.addrn < 2)
			return;
		uint8_t c[3] = {0xF0, owm.addr[0], owm.addr[1]};
		int a = owm.addr[0] & 0x7F;
		owm.out[0] = (uint8_t)(ow_crc(c, 3) ^ (owm.corrupt == 2 ? 0x5A : 0));
		memcpy(owm.out + 1, owm.mem + a, (size_t)(128 - a));
		owm.out[1 + 128 - a] = ow_crc(owm.mem + a, 128 - a);
		owm.outn = 2 + 128 - a, owm.idx = 0;
		owm.st = ow_model::OUT;
		return;
	}
	default:
		return;
	}
}

uint8_t ow_wire_read(void) { return owm.idx < owm.outn ? owm.out[owm.idx++] : 0xFF; }

void bridge_wr(bool first, uint8_t v)
{
	if (!first) {
		if (owm.cmd == 0xE1)
			owm.rptr_data = v == 0xE1;
		else if (owm.cmd == 0xA5 && owm.slave != 0)
			ow_wire_write(v);
		return;
	}
	owm.cmd = v;
	if (v == 0x96)
		owm.data = owm.slave != 0 ? ow_wire_read() : 0xFF;
	if (v == 0xB4) {
		owm.resets++;
		owm.status = owm.slave != 0 ? 0x02 : 0;
		owm.st = ow_model::ROMCMD;
		owm.outn = owm.idx = 0;
	}
}

uint8_t bridge_rd(void)
{
	return owm.rptr_data ? owm.data : (uint8_t)(owm.status | (owm.busy ? 1 : 0));
}

uint8_t *target(unsigned a7)
{
	if (a7 == 0x18)
		return &ow_token;
	if (a7 == 0x50)
		return eeprom;
	return a7 == 0x51 && iic_group == 1 && midplane ? midplane_rom : nullptr;
}

struct pcf_model {
	int s0_target; // 0 data, 1 own address, 2 clock
	uint8_t s0, own, clock, ptr;
	uint8_t *mem;
	bool pin = true, lrb, busy, rstart, first;
	enum { IDLE, TX, RX } mode;

	uint8_t status() const
	{
		bool held = busy || iic_fault == 1;
		return (pin ? 0x80 : 0) | (lrb ? 0x08 : 0) | (held ? 0 : 0x01);
	}
	void address(uint8_t a)
	{
		busy = true;
		pin = iic_fault == 2;
		if (pin)
			return;
		mem = target(a >> 1);
		bool ack = mem != nullptr;
		lrb = !ack;
		mode = !ack ? IDLE : (a & 1) ? RX : TX;
		first = true;
	}
	uint8_t last;
	void control(uint8_t v)
	{
		if (v == 0x45 && last == 0xC1)
			iic_resets++;
		last = v;
		switch (v) {
		case 0x80: s0_target = 1; pin = true; break;
		case 0xA0: s0_target = 2; break;
		case 0xC1: s0_target = 0; pin = true; break;
		case 0xC5: address(s0); break;
		case 0x45: rstart = true; break;
		case 0xC3: busy = false; pin = true; mode = IDLE; break;
		}
	}
	void write(int reg, uint8_t v)
	{
		if (reg & 1)
			return control(v);
		if (s0_target != 0) {
			if (s0_target == 1)
				iic_inits++;
			(s0_target == 1 ? own : clock) = v;
			s0_target = 0;
			return;
		}
		s0 = v;
		if (rstart) {
			rstart = false;
			address(v);
		} else if (mode == TX) {
			if (mem == &ow_token)
				bridge_wr(first, v);
			else if (first)
				ptr = v;
			else
				mem[ptr++] = v;
			first = false;
			pin = iic_fault == 2;
			lrb = false;
		}
	}
	uint8_t read(int reg)
	{
		if (reg & 1)
			return status();
		uint8_t r = s0;
		if (mode == RX) { // reading S0 starts the next reception
			s0 = mem == &ow_token ? bridge_rd() : mem[ptr++];
			pin = iic_fault == 2;
			lrb = false;
		}
		return r;
	}
} pcf;

// PCA9665 in byte mode: 0 status/INDPTR, 1 data, 2 indirect, 3 control.
struct pca_model {
	uint8_t ind[8], indptr, dat, con, sta = 0xF8, ptr;
	uint8_t *mem;
	bool first, rd;

	void set(uint8_t s)
	{
		sta = s;
		con |= 0x08;
	}
	void write(int reg, uint8_t v)
	{
		switch (reg & 3) {
		case 0: indptr = v & 7; return;
		case 1: dat = v; return;
		case 2:
			if (indptr == 5 && v == 0x5A && ind[5] == 0xA5) {
				iic_resets++;
				sta = 0xF8;
				con = 0;
			}
			ind[indptr] = v;
			return;
		}
		con = v & ~0x30;
		if (v & 0x10) { // STOP
			sta = 0xF8;
			con &= ~0x08;
		} else if (v & 0x20) {
			if (iic_fault == 1)
				return; // START never ends
			set(pca_start >= 0 ? (uint8_t)pca_start : sta == 0xF8 ? 0x08 : 0x10);
		} else if (!(v & 0x08)) {
			advance(v);
		}
	}
	void advance(uint8_t v)
	{
		if (iic_fault == 2)
			return;
		switch (sta) {
		case 0x08:
		case 0x10: {
			mem = target(dat >> 1);
			bool ack = mem != nullptr;
			rd = dat & 1;
			first = true;
			set(rd ? (ack ? 0x40 : 0x48) : (ack ? 0x18 : 0x20));
			return;
		}
		case 0x18:
		case 0x28:
			if (mem == &ow_token)
				bridge_wr(first, dat);
			else if (first)
				ptr = dat;
			else
				mem[ptr++] = dat;
			first = false;
			set(0x28);
			return;
		case 0x40:
		case 0x50:
			dat = mem == &ow_token ? bridge_rd() : mem[ptr++];
			set((v & 0x80) ? 0x50 : 0x58);
			return;
		}
	}
	uint8_t read(int reg)
	{
		switch (reg & 3) {
		case 0: return sta;
		case 1: return dat;
		case 2: return ind[indptr];
		}
		return con;
	}
} pca;

bool is_cbd(int m) { return m == CBM_SFCCB || m == CBM_VLTCB; }

uint8_t chip_rd(int m, int sel) { return is_cbd(m) && iic_chip ? pca.read(sel) : pcf.read(sel); }

void chip_wr(int m, int sel, uint8_t v)
{
	if (is_cbd(m) && iic_chip)
		pca.write(sel, v);
	else
		pcf.write(sel, v);
}

// SPI: ovb speaks the simple protocol (control = chip * 4 + 2/3), the
// others the chip-select one (chip select 0x60 + chip * 2 (+1 write),
// control = staging slot * 16, + 2 commits that many slots, 3 reads).
struct spi_port_m {
	uint16_t ctl, cs, addr, rdata, wdata;
};

const spi_port_m spi_ports[CBM_COUNT] = {
	[CBM_OVB] = {0xA0, 0xA4, 0xA8, 0xAC, 0xB0},
	[CBM_SFCCB] = {0xA0, 0xA4, 0xA8, 0xAC, 0xB0},
	[CBM_VLTCB] = {0xA0, 0xA4, 0xA8, 0xAC, 0xB0},
	[CBM_CB] = {0x50, 0x54, 0x58, 0x60, 0x64},
	[CBM_MCS] = {},
	[CBM_RCB] = {0xA0, 0xA4, 0xA8, 0xAC, 0xB0},
	[CBM_VUF] = {},
};

// Targets: four pages of 256 registers each; the paged ones (behind cb)
// have their page register at 0xFF, a busy bit (7) in 0x01, a read
// acknowledge (bit 5) in 0xFE and read data at 0xF0: a read of any other
// register starts a stream from it, which 0xF0 hands out one per ack.
int spi_busy;        // the master's busy bit never clears
int spi_busy_at;     // the Nth cycle from now never ends (0: none)
int spi_tgt_busy;    // paged targets report busy
int spi_ack_polls;   // 0xFE reads before the ack (-1: never)

struct spi_target {
	uint8_t mem[4][256];
	uint8_t page, sp;
	int ack_left;
};

struct spi_model {
	spi_target tgt[8];
	uint8_t staged[16];
	char log[512];
	size_t loglen;
} *spim;

void spi_note(const char *fmt, unsigned a, unsigned b, unsigned c)
{
	if (spim->loglen < sizeof(spim->log) - 24)
		spim->loglen += (size_t)snprintf(spim->log + spim->loglen,
						 sizeof(spim->log) - spim->loglen, fmt, a, b, c);
}

void spi_commit(unsigned chip, uint8_t reg, int count, bool paged)
{
	spi_target &t = spim->tgt[chip & 7];
	spi_note(" W%u.%02x:%02x", chip, reg, spim->staged[0]);
	for (int j = 1; j < count; j++)
		spi_note(",%02x", spim->staged[j], 0, 0);
	if (paged && reg == 0xFF) {
		t.page = spim->staged[0] & 3;
		return;
	}
	for (int j = 0; j < count; j++)
		t.mem[t.page][(uint8_t)(reg + j)] = spim->staged[j];
}

uint8_t spi_fetch(unsigned chip, uint8_t reg, bool paged)
{
	spi_target &t = spim->tgt[chip & 7];
	if (!paged)
		return t.mem[0][reg];
	switch (reg) {
	case 0x01: return spi_tgt_busy ? 0x80 : 0;
	case 0xFE: return spi_ack_polls >= 0 && t.ack_left-- <= 0 ? 0x20 : 0;
	case 0xF0: t.ack_left = spi_ack_polls; return t.mem[t.page][t.sp++];
	case 0xFF: return t.page;
	}
	t.sp = reg;
	t.ack_left = spi_ack_polls;
	return t.mem[t.page][reg];
}

void spi_control(int m, volatile uint8_t *base, uint32_t v)
{
	const spi_port_m &p = spi_ports[m];
	uint8_t reg = (uint8_t)load(base + p.addr, 1);
	bool stuck = spi_busy || (spi_busy_at > 0 && --spi_busy_at == 0);
	store(base + p.ctl, 1, stuck ? v | 2 : v & ~2u);
	if (m == CBM_OVB) {
		unsigned chip = (v >> 2) & 0x3F;
		if ((v & 3) == 2) {
			spim->staged[0] = (uint8_t)load(base + p.wdata, 1);
			spi_commit(chip, reg, 1, false);
		} else if ((v & 3) == 3) {
			store(base + p.rdata, 1, spi_fetch(chip, reg, false));
		}
		return;
	}
	// A chip select outside 0x60-0x6F, or of the other direction (bit 0
	// set for writes), reaches no target: writes are lost, reads float.
	uint8_t cs = (uint8_t)load(base + p.cs, 1);
	unsigned chip = ((cs - 0x60u) >> 1) & 7;
	bool paged = m == CBM_CB;
	bool to = (cs & 0xF0) == 0x60;
	if ((v & 0xF) == 2 && to && (cs & 1))
		spi_commit(chip, reg, (int)(v >> 4) + 1, paged);
	else if ((v & 0xF) == 3)
		store(base + p.rdata, 1, to && !(cs & 1) ? spi_fetch(chip, reg, paged) : 0xFF);
}

// The MII port of ovb, rcb and the cbd boards: 32 PHYs of 32 registers
// (one set for all); debug.cbfpga.mii_busy holds the cycle busy. Bit 19 of 0xC0 (the 8727 reset) is counted apart.
int mii_busy, pulses_8727;
uint16_t phys[32][32];

bool mii_wr(int m, volatile uint8_t *base, uint32_t off, uint32_t v)
{
	bool mii = m == CBM_OVB || m == CBM_SFCCB || m == CBM_VLTCB || m == CBM_RCB;
	if (mii && off == 0xB4 && (v == 2 || v == 3)) {
		uint32_t a = load(base + 0xB8, 4);
		uint16_t &r = phys[(a >> 5) & 31][a & 31];
		if (v == 2)
			r = (uint16_t)load(base + 0xBC, 4);
		else
			store(base + 0xBC, 4, r);
		store(base + off, 4, mii_busy ? 2 : 0);
		return true;
	}
	if (m == CBM_OVB && off == 0xC0 && (load(base + off, 4) & ~v & (1u << 19))) {
		pulses_8727++;
		store(base + off, 4, v);
		return true;
	}
	return false;
}

// The ports' side of a register write; true when taken.
bool port_wr(int m, volatile uint8_t *base, uint32_t off, uint32_t v)
{
	if (mii_wr(m, base, off, v))
		return true;
	const iic_port_m &ip = iic_ports[m];
	if (off == ip.group) {
		iic_group = (int)(v & 0xFF);
		return false;
	}
	if (ip.slow && off == ip.c) {
		int sel = (int)load(base + ip.a, 4);
		if (v == 6)
			chip_wr(m, sel, (uint8_t)load(base + ip.d, 4));
		else if (v == 7)
			store(base + ip.d, 4, chip_rd(m, sel));
		slow_stuck = slow_busy == 2;
		store(base + off, 4, slow_busy ? 2 : 0);
		return true;
	}
	if (!ip.slow && (off == ip.a || off == ip.d)) {
		chip_wr(m, off == ip.a, (uint8_t)v);
		return true;
	}
	const spi_port_m &sp = spi_ports[m];
	if (sp.ctl != 0 && off == sp.ctl) {
		spi_control(m, base, v);
		return true;
	}
	if (m != CBM_OVB && sp.ctl != 0 && off == sp.wdata)
		spim->staged[(load(base + sp.ctl, 1) >> 4) & 15] = (uint8_t)v;
	return false;
}

bool port_rd(int m, volatile uint8_t *base, uint32_t off, uint32_t *v)
{
	const iic_port_m &ip = iic_ports[m];
	if (ip.slow && off == ip.c) {
		if (slow_busy != 2)
			slow_stuck = false;
		*v = slow_busy == 1 || slow_stuck ? 2 : 0;
		return true;
	}
	if (!ip.slow && (off == ip.a || off == ip.d)) {
		*v = chip_rd(m, off == ip.a);
		return true;
	}
	return false;
}

// ovb's SGLink far ends.
struct sg_dump {
	uint32_t last_addr[3];  // per link, the address of its last cycle
	uint32_t vsc[3][3];     // remote 0x308, 0x310, 0x318
	uint32_t cycles;
};

struct sg_state {
	uint32_t local[3][256];  // SG2P: the 0x700000 space
	uint32_t remote[3][1024];
	sg_dump d;
} *sgm;

int sg_err, sg_posted_stuck;
// sg_hung: the next cycle never ends (control stays busy until the next
// cycle is started); sg_polls counts the control reads it saw.
int sg_hung, sg_polls;
// sg_err_skip: cycles that pass before sg_err hits one.
int sg_err_skip;

uint32_t *sg_word_at(int link, uint32_t addr)
{
	if (link == 1 && (addr & 0x700000) == 0x700000)
		return &sgm->local[link][(addr & 0x3FF) / 4];
	return &sgm->remote[link][(addr & 0xFFF) / 4];
}

void sg_presets(void)
{
	sgm->local[1][0x160 / 4] = 0x14;
	for (int i = 0; i < 8; i++)
		sgm->local[1][(0x368 + 8 * i) / 4] = 0x1000 + (uint32_t)i;
}

void sg_cycle_m(volatile uint8_t *base, uint32_t ctl)
{
	int link = (int)((ctl >> 2) & 3);
	bool read = ctl & 2;
	uint32_t addr = load(base + 0x80, 4);
	sgm->d.cycles++;
	if (sg_hung) {
		sg_hung = 0;
		sg_polls = 0;
		store(base + 0x84, 4, ctl | 1u);
		return;
	}
	store(base + 0x84, 4, ctl & ~1u);
	bool fail = link > 2;
	if (sg_err != 0 && sg_err_skip > 0)
		sg_err_skip--;
	else if (sg_err != 0)
		fail = true;
	if (fail) {
		store(base + 0x68, 4, load(base + 0x68, 4) | (sg_err != 0 ? (uint32_t)sg_err : 0x4));
		store(base + 0x74, 4, addr);
		sg_err = 0;
		return;
	}
	sgm->d.last_addr[link] = addr;
	uint32_t *w = sg_word_at(link, addr), reg = addr & 0x3FF;
	bool local = link != 1 || (addr & 0x700000) == 0x700000;
	if (read) {
		store(base + 0x78, 4, *w);
		if (!local && (sgm->local[1][0x348 / 4] & 8)) {
			sgm->local[1][0x3A8 / 4] = *w;
			sgm->local[1][0x340 / 4] = sg_posted_stuck ? 0 : 0x80;
			if (sg_posted_stuck > 1) // with a bad completion TLP
				sgm->local[1][0x358 / 4] |= 0x20;
		}
	} else if (local && (reg == 0x140 || reg == 0x358)) {
		*w &= ~load(base + 0x78, 4);
	} else {
		*w = load(base + 0x78, 4);
	}
	for (int i = 0; i < 3; i++)
		sgm->d.vsc[link][i] = sgm->remote[link][(0x308 + 8 * i) / 4];
}

bool sg_master_wr(volatile uint8_t *base, uint32_t off, uint32_t v)
{
	if (off == 0x84 && (v & 1)) {
		sg_cycle_m(base, v);
		return true;
	}
	if (off == 0x68) {
		store(base + off, 4, load(base + off, 4) & ~v);
		return true;
	}
	return false;
}

int cb_passes;
constexpr uint32_t CB_SLAVES = 0x8000, CB_SLAVES_END = 0xE800;
constexpr uint16_t cb_dump_regs[4] = {0x130, 0x138, 0x230, 0x238};

void cb_dump_sync(int n)
{
	for (int i = 0; i < 4; i++)
		cbg->d.regs[n][i] = cbg->mem[n][cb_dump_regs[i] / 4];
}

// One GBUS cycle of cb's master; false when it failed.
bool cb_gbus_cycle(volatile uint8_t *base, uint32_t off, bool read, uint32_t v)
{
	int n = (int)((off - CB_SLAVES) / 0x800);
	uint32_t reg = off & 0x7FC;
	cbg->d.cycles[n]++;
	if (cbg->fail_skip[n] > 0)
		cbg->fail_skip[n]--;
	else if (cbg->d.fail_left[n] > 0) {
		cbg->d.fail_left[n]--;
		store(base + 0x08, 4, load(base + 0x08, 4) | 0x8); // time-out
		store(base + 0x14, 4, off);
		return false;
	}
	uint32_t &w = cbg->mem[n][reg / 4];
	if (read)
		store(base + 0x18, 4, w);
	else if (reg == 0x130 || reg == 0x230)
		w &= ~v;
	else
		w = v;
	cb_dump_sync(n);
	return true;
}

bool cb_master_wr(volatile uint8_t *base, uint32_t off, int width, uint32_t v)
{
	if (off >= CB_SLAVES && off < CB_SLAVES_END) {
		cb_gbus_cycle(base, off, false, v);
		return true;
	}
	if (off == 0x08 || off == 0x0C) {
		store(base + off, width, load(base + off, width) & ~v);
		return true;
	}
	return false;
}

uint32_t model_rd(int m, volatile uint8_t *base, uint32_t off, int width)
{
	if (m == CBM_CB && off >= CB_SLAVES && off < CB_SLAVES_END) {
		cb_gbus_cycle(base, off, true, 0);
		return 0;
	}
	if (m == CBM_CB && off == 0x28)
		cb_passes++;
	if (m == CBM_VUF)
		vuf_master_rd(base, off);
	if (m == CBM_OVB && off == 0x84 && (load(base + off, 4) & 1))
		sg_polls++;
	uint32_t v;
	if (port_rd(m, base, off, &v))
		return v;
	return load(base + off, width);
}

bool cmb_present(uint8_t a) { return (a & 0x1F) != 0x1F && (a < 0x30 || a > 0x3F); }

void vuf_gbus_go(volatile uint8_t *base, uint32_t ctl)
{
	uint32_t dev = (ctl >> 2) & 7, addr = load(base + 0x340, 4) & 0x7FC;
	store(base + 0x348, 4, ctl | 1);
	vb->busy_left = busy_polls;
	if (gbus_err != 0 || dev > 4) {
		store(base + 0x310, 4, load(base + 0x310, 4) | (gbus_err != 0 ? gbus_err : 0x4));
		store(base + 0x328, 4, addr);
		gbus_err = 0;
		return;
	}
	if (dev == 4 && addr < 0x130)
		store(base + 0x330, 4, panel_access(addr, ctl & 2, load(base + 0x330, 4)));
	else if (addr == 0x130 && !(ctl & 2)) // latched interrupts: write ones to clear
		vb->gbus[dev][addr / 4] &= ~load(base + 0x330, 4);
	else if (ctl & 2)
		store(base + 0x330, 4, vb->gbus[dev][addr / 4]);
	else
		vb->gbus[dev][addr / 4] = load(base + 0x330, 4);
}

void vuf_cmb_cmd(volatile uint8_t *base, uint32_t cmd)
{
	uint8_t a = (uint8_t)load(base + 0x008, 1), d = (uint8_t)load(base + 0x010, 1);
	uint8_t st = (uint8_t)(load(base, 1) | 0x2);
	vb->cmb_busy_left = busy_polls;
	bool ack = cmb_present(a);
	if (cmd == 2 && ack) {
		if (a >= 0xE0)
			vb->rb_reg[a] = d;
		else
			vb->cmb[a][vb->wptr[a]++] = d;
	} else if ((cmd == 7 || cmd == 3) && ack) {
		if (cmb_fail_at > 0 && --cmb_fail_at == 0)
			ack = false;
		else
			store(base + 0x010, 1,
			      a >= 0xE0 ? vb->cmb[a][vb->rb_reg[a]] : vb->cmb[a][vb->rptr[a]++]);
	}
	if (!ack)
		st |= 0x8;
	store(base, 1, st);
}

// vuf: the control and command registers; true when the write is taken.
bool vuf_master_wr(volatile uint8_t *base, uint32_t off, uint32_t v)
{
	if (off == 0x348 && (v & 1)) {
		vuf_gbus_go(base, v);
		return true;
	}
	if (off == 0x310) {
		store(base + off, 4, load(base + off, 4) & ~v);
		return true;
	}
	if (off == 0x000) {
		if (v & 3)
			vuf_cmb_cmd(base, v);
		else
			store(base, 1, load(base, 1) & ~(v & 0x1C));
		return true;
	}
	return false;
}

// A cycle in flight reads busy until its polls run out.
void vuf_master_rd(volatile uint8_t *base, uint32_t off)
{
	if (off == 0x348 && (load(base + off, 4) & 1) && busy_polls >= 0 && vb->busy_left-- <= 0)
		store(base + off, 4, load(base + off, 4) & ~1u);
	if (off == 0x000 && (load(base, 1) & 2) && busy_polls >= 0 && vb->cmb_busy_left-- <= 0)
		store(base, 1, load(base, 1) & ~2u);
}

// The register offsets one member was written at, in order, while
// debug.cbfpga.wr_watch names it (-1: none); writing wr_watch restarts it.
int wr_watch = -1;
uint32_t wr_log[32];
int wr_logged;

void model_wr(int m, volatile uint8_t *base, uint32_t off, int width, uint32_t v)
{
	if (m == wr_watch && wr_logged < 32)
		wr_log[wr_logged++] = off;
	if (m == CBM_VUF && vuf_master_wr(base, off, v))
		return;
	if (m == CBM_CB && cb_master_wr(base, off, width, v))
		return;
	if (m == CBM_OVB && sg_master_wr(base, off, v))
		return;
	if (port_wr(m, base, off, v))
		return;
	uint32_t old = load(base + off, width);
	// vuf's per-device pending bits clear like a status register.
	if (is_status(m, off) || (m == CBM_VUF && off == 0x318)) {
		store(base + off, width, old & ~v);
		return;
	}
	if (fns[m].reset_width != 0 && off == fns[m].reset_reg) {
		// A pulse ends when bits set by the previous write are cleared.
		uint32_t ended = old & ~v & 0xFF1F00FFu;
		if (ended != 0 && st[m].npulses < 24)
			st[m].pulses[st[m].npulses++] = ended;
	}
	store(base + off, width, v);
}

const struct cb_regio model_io = {model_rd, model_wr};

uint32_t word(int m, const uint16_t *regs, const uint8_t *widths)
{
	uint32_t v = 0;
	for (int i = 0, shift = 0; i < 3 && widths[i] != 0; shift += 8 * widths[i], i++)
		v |= load(st[m].win + regs[i], widths[i]) << shift;
	return v;
}

int raise(int m, uint32_t bits)
{
	const fpga_fn &f = fns[m];
	for (int i = 0, shift = 0; i < 3 && f.swidth[i] != 0; shift += 8 * f.swidth[i], i++) {
		uint32_t lim = f.swidth[i] == 4 ? ~0u : (1u << (8 * f.swidth[i])) - 1;
		uint32_t b = (bits >> shift) & lim;
		store(st[m].win + f.status[i], f.swidth[i], load(st[m].win + f.status[i], f.swidth[i]) | b);
	}
	if ((word(m, f.status, f.swidth) & word(m, f.mask, f.mwidth)) == 0)
		return 0;
	struct intsrc *isrc = intr_lookup_source(IRQ);
	if (isrc == nullptr || isrc->is_event == nullptr)
		return ENXIO;
	intrs++;
	return intr_event_schedule_thread(isrc->is_event);
}

int sysctl_raise(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int m = (v >> 24) & 0xFF;
	if (m >= CBM_COUNT || st[m].win == nullptr)
		return EINVAL;
	return raise(m, (uint32_t)v & 0xFFFFFF);
}

// ovb's kernel source-selection calls: a write of (kind << 8) | port runs
// kind 1 select primary, 2 select secondary, 3 deselect primary, 4
// deselect secondary; a read answers (primary << 16) | secondary as
// ovb_synce_read_reg leaves them from 0xFF each.
int sysctl_synce(SYSCTL_HANDLER_ARGS)
{
	uint32_t pri = 0xFF, sec = 0xFF;
	int e = ovb_synce_read_reg(&pri, &sec);
	if (e != 0)
		return e;
	int v = (int)(pri << 16 | sec);
	e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int port = v & 0xFF;
	switch (v >> 8) {
	case 1: return ovb_synce_write_pri_reg(port);
	case 2: return ovb_synce_write_sec_reg(port);
	case 3: return ovb_synce_reset_reg(1);
	case 4: return ovb_synce_reset_reg(0);
	}
	return EINVAL;
}

int sysctl_pulses(SYSCTL_HANDLER_ARGS)
{
	char buf[1024];
	size_t n = 0;
	for (int m = 0; m < CBM_COUNT; m++) {
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, "%d:", m);
		for (int i = 0; i < st[m].npulses && n < sizeof(buf) - 16; i++)
			n += (size_t)snprintf(buf + n, sizeof(buf) - n, " %x", st[m].pulses[i]);
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, "\n");
	}
	return SYSCTL_OUT(req, buf, n + 1);
}

int sysctl_wr_watch(SYSCTL_HANDLER_ARGS)
{
	int v = wr_watch;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	wr_watch = v;
	wr_logged = 0;
	return 0;
}

int sysctl_wr_log(SYSCTL_HANDLER_ARGS)
{
	char buf[32 * 8];
	size_t n = 0;
	buf[0] = '\0';
	for (int i = 0; i < wr_logged; i++)
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, "%s%x", i ? " " : "", wr_log[i]);
	return SYSCTL_OUT(req, buf, n + 1);
}

int raise(int m, uint32_t bits);

int sysctl_panel(SYSCTL_HANDLER_ARGS)
{
	uint8_t *w = st[CBM_VUF].win;
	int v = (w[0xC8] >> 7) & 1;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v == 0)
		lcd_reset();
	w[0xC8] = (uint8_t)((w[0xC8] & 0x7F) | (v ? 0x80 : 0));
	return raise(CBM_VUF, 0x100);
}

int sysctl_lcd(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, &lcd.d, sizeof(lcd.d));
}

SYSCTL_NODE(_debug, OID_AUTO, cbfpga, CTLFLAG_RW, nullptr, "control-board FPGA model");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, raise, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_raise,
	    "I", "Raise status bits of one member");
int sysctl_attached(SYSCTL_HANDLER_ARGS);
int sysctl_bridges(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, bridges, sizeof(bridges));
}
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, bridges, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_bridges, "S", "The two upstream bridges: control, command, counts");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, attached, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_attached, "S", "Status, mask and 0xC0 after each attach");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, pulses, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_pulses, "A", "Reset pulses seen");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, wr_watch, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_wr_watch, "I", "Member whose register writes are logged (-1 none)");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, wr_log, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_wr_log, "A", "Offsets written since wr_watch was set");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, synce, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_synce,
	    "I", "ovb source selection through the kernel calls");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, intrs, CTLFLAG_RD, &intrs, 0, "Interrupts delivered");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, panel, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_panel,
	    "I", "Craft panel present");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, lcd, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_lcd,
	    "S", "The craft panel's LCD");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, lcd_busy, CTLFLAG_RW, &lcd_busy_len, 0,
	   "Busy-flag reads after each LCD write");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, buttons, CTLFLAG_RW, &lcd.buttons, 0,
	   "Raw button bits of the craft panel");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, busy_polls, CTLFLAG_RW, &busy_polls, 0,
	   "Control reads a bus cycle stays busy (-1: never idle)");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, gbus_err, CTLFLAG_RW, &gbus_err, 0,
	   "Error bits of the next GBUS cycle");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, cmb_fail_at, CTLFLAG_RW, &cmb_fail_at, 0,
	   "The CMB read cycle from now that is not acknowledged");

int (*const iic_attaches[CBM_COUNT])(void) = {
	ovb_iic_attach, cbd_iic_attach, cbd_iic_attach, cb_iic_attach,
	mcs_iic_attach, rcb_iic_attach, vuf_iic_attach};
int (*const spi_attaches[CBM_COUNT])(void) = {
	ovb_spi_attach, sfccb_spi_attach, vltcb_spi_attach, cb_spi_attach,
	nullptr, rcb_spi_attach, nullptr};
int iic_board = CBM_RCB, spi_board = CBM_RCB;

// Writing a member runs its board's attach again: the one port the test
// drives (a kernel normally meets one board).
int sysctl_board(SYSCTL_HANDLER_ARGS)
{
	bool spi = arg2 != 0;
	int v = spi ? spi_board : iic_board;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0 || v >= CBM_COUNT || (spi && spi_attaches[v] == nullptr))
		return EINVAL;
	mtx_lock(&Giant);
	if (spi) {
		e = spi_attaches[v]();
		spi_board = v;
	} else {
		pcf = {};
		pca = {};
		e = iic_attaches[v]();
		iic_board = v;
	}
	mtx_unlock(&Giant);
	return e;
}

// The controller's status register read through the board's port.
int sysctl_peek(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&Giant);
	int v = iic_hw_read_vect != nullptr ? iic_hw_read_vect(1) : -1;
	mtx_unlock(&Giant);
	return sysctl_handle_int(oidp, &v, 0, req);
}

int sysctl_spi_log(SYSCTL_HANDLER_ARGS)
{
	int e = SYSCTL_OUT(req, spim->log, spim->loglen + 1);
	spim->loglen = 0;
	spim->log[0] = 0;
	return e;
}

SYSCTL_PROC(_debug_cbfpga, OID_AUTO, iic_board, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_board, "I", "Member whose I2C port the iic node drives");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, spi_board, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1,
	    sysctl_board, "I", "Member whose SPI port the spi node drives");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, iic_peek, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
	    sysctl_peek, "I", "Controller status through the port");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, spi_log, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_spi_log, "A", "SPI writes since the last read (staging order)");
int sysctl_oem(SYSCTL_HANDLER_ARGS)
{
	int v = (int)customer_id;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// Any value written reads the id again, over ovb's port.
	mtx_lock(&Giant);
	customer_id = (uint32_t)v;
	ovb_init_oem_customer_id();
	mtx_unlock(&Giant);
	return 0;
}

// Runs the clock-chip set-up over the SPI port in charge; reads back its
// result. The reset pulse it gives is reported apart, not recorded.
int zl_result = 1, zl_pulsed;

int sysctl_zl(SYSCTL_HANDLER_ARGS)
{
	int v = zl_result;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	int n = st[CBM_OVB].npulses;
	zl_result = ovb_attach_zl30143(); // the attach step, with its message
	zl_pulsed = st[CBM_OVB].npulses > n ? (int)st[CBM_OVB].pulses[n] : 0;
	st[CBM_OVB].npulses = n;
	mtx_unlock(&Giant);
	return 0;
}

// Runs the boards' own shutdown_post_sync handlers, as they stand on that
// list (argument and priority), with the howto written: the halt code
// lands in each board's halt register. Reads back how many ran at the
// family's priority.
int halt_ran;

int sysctl_halt(SYSCTL_HANDLER_ARGS)
{
	int v = halt_ran;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	static void (*const mine[])(void *, int) = {ovb_re_halt_poweroff, sfccb_re_halt_poweroff,
						    vltcb_re_halt_poweroff, rcb_re_halt_poweroff,
						    cb_re_halt_poweroff};
	struct {
		void (*fn)(void *, int);
		void *arg;
	} run[8];
	int n = 0;
	struct eventhandler_list *l = eventhandler_find_list("shutdown_post_sync");
	if (l != nullptr) {
		struct eventhandler_entry *ep;
		TAILQ_FOREACH(ep, &l->el_entries, ee_link) {
			auto fn = reinterpret_cast<void (*)(void *, int)>(
				reinterpret_cast<struct eventhandler_entry_generic *>(ep)->func);
			for (auto m : mine)
				if (fn == m && ep->ee_priority == 10000 && n < 8)
					run[n++] = {fn, ep->ee_arg};
		}
		EHL_UNLOCK(l);
	}
	mtx_lock(&Giant);
	for (int i = 0; i < n; i++)
		run[i].fn(run[i].arg, v);
	mtx_unlock(&Giant);
	halt_ran = n;
	return 0;
}

// (device << 8) | bits: latch those interrupt bits in a vuf GBUS device
// (4: the FE) and set its pending bit in 0x318.
int sysctl_vuf_dev_irq(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int dev = (v >> 8) & 0xFF;
	if (dev > 4)
		return EINVAL;
	vb->gbus[dev][0x130 / 4] |= (uint32_t)v & 0xFF;
	uint8_t *w = st[CBM_VUF].win;
	*reinterpret_cast<uint32_t *>(w + 0x318) |= 1u << dev;
	return 0;
}

// Per vuf GBUS device: its latched (0x130) and enable (0x138) registers.
int sysctl_vuf_dev_regs(SYSCTL_HANDLER_ARGS)
{
	uint32_t r[5][2];
	for (int d = 0; d < 5; d++) {
		r[d][0] = vb->gbus[d][0x130 / 4];
		r[d][1] = vb->gbus[d][0x138 / 4];
	}
	return SYSCTL_OUT(req, r, sizeof(r));
}

// cb: latch bits in a GBUS slave's register and raise its source bit
// (slaves 8-12 are the polled sources, bits 8-12 of 0x0C).
int cb_latch(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int n = (v >> 8) & 0xFF;
	if (n > 12)
		return EINVAL;
	mtx_lock(&Giant);
	cbg->mem[n][(uint32_t)arg2 / 4] |= (uint32_t)v & 0xFF;
	cb_dump_sync(n);
	if (n >= 8 && arg2 != 0x238) {
		uint8_t *w = st[CBM_CB].win;
		store(w + 0x0C, 2, load(w + 0x0C, 2) | 1u << n);
	}
	mtx_unlock(&Giant);
	return 0;
}

int cb_gbus_fail(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int n = (v >> 16) & 0xFF;
	if (n > 12)
		return EINVAL;
	cbg->d.fail_left[n] = (uint32_t)v & 0xFFFF;
	cbg->fail_skip[n] = ((uint32_t)v >> 24) & 0x7F;
	return 0;
}

int cb_slaves(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&Giant);
	cb_slave_dump d = cbg->d;
	mtx_unlock(&Giant);
	return SYSCTL_OUT(req, &d, sizeof(d));
}

int sg_pcie(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int link = (v >> 8) & 0xFF;
	if (link > 2)
		return EINVAL;
	mtx_lock(&Giant);
	*sg_word_at(link, 0x700358) |= (uint32_t)v & 0x3F;
	mtx_unlock(&Giant);
	return 0;
}

int sg_dump_h(SYSCTL_HANDLER_ARGS)
{
	mtx_lock(&Giant);
	sg_dump d = sgm->d;
	mtx_unlock(&Giant);
	return SYSCTL_OUT(req, &d, sizeof(d));
}

// Another holder of the SGLink global lock: a kernel thread takes it and
// keeps it for the milliseconds written; the write returns once it holds.
int sg_hold_ms;
int sg_held;

void sg_holder(void *)
{
	lockmgr(&ovb_sglink_global_lock, LK_EXCLUSIVE, nullptr, curthread);
	sg_held = 1;
	wakeup(&sg_held);
	pause("sghold", sg_hold_ms * hz / 1000 + 1);
	lockmgr(&ovb_sglink_global_lock, LK_RELEASE, nullptr, curthread);
	sg_held = 0;
	wakeup(&sg_held);
	kthread_exit(0);
}

int sg_lock_hold(SYSCTL_HANDLER_ARGS)
{
	int v = sg_hold_ms, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v <= 0 || __atomic_load_n(&sg_held, __ATOMIC_ACQUIRE))
		return EINVAL;
	sg_hold_ms = v;
	if ((e = kthread_create(sg_holder, nullptr, nullptr, 0, 0, "sghold")) != 0)
		return e;
	while (!__atomic_load_n(&sg_held, __ATOMIC_ACQUIRE))
		tsleep(&sg_held, 0, "sgwait", hz / 10 > 0 ? hz / 10 : 1);
	return 0;
}

SYSCTL_INT(_debug_cbfpga, OID_AUTO, sg_err, CTLFLAG_RW, &sg_err, 0,
	   "Error bits of the next SGLink cycle");
// Another client's hold on the SGLink bus: the driver's busy flag, set and
// cleared from here (a clear wakes the waiters, as a release does).
int sg_bus_busy(SYSCTL_HANDLER_ARGS)
{
	int v = ovb_sglink_bus_busy, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	ovb_sglink_bus_busy = v != 0;
	if (v == 0)
		wakeup(&ovb_sglink_bus_busy);
	return 0;
}
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, sg_bus_busy, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sg_bus_busy, "I", "Another client holds the SGLink bus");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, sg_lock_hold, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sg_lock_hold, "I", "Hold the SGLink global lock this many milliseconds");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, sg_err_skip, CTLFLAG_RW, &sg_err_skip, 0,
	   "SGLink cycles that pass before sg_err hits");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, sg_hung, CTLFLAG_RW, &sg_hung, 0,
	   "The next SGLink cycle never ends");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, sg_polls, CTLFLAG_RD, &sg_polls, 0,
	   "Control reads of the hung SGLink cycle");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, sg_posted_stuck, CTLFLAG_RW, &sg_posted_stuck, 0,
	   "Posted SGLink reads never become valid");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, sg_pcie, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sg_pcie,
	    "I", "Raise PCI Express error bits on a link chip");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, sg_dump, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sg_dump_h, "S", "SGLink far ends as the test reads them");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, product_type, CTLFLAG_RW, (int *)&qvt_product_type, 0,
	   "The platform's product type (the VSC node's test)");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, cb_latch, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0x130,
	    cb_latch, "I", "Latch button bits in a cb GBUS slave");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, cb_intval, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0x230,
	    cb_latch, "I", "Latch interrupt-value bits in a cb GBUS slave");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, cb_intmsk, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0x238,
	    cb_latch, "I", "Set interrupt-mask bits in a cb GBUS slave");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, cb_passes, CTLFLAG_RD, &cb_passes, 0,
	   "Reads of cb's SCG presence byte");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, cb_opened, CTLFLAG_RD, &cb_opened, 0,
	   "Opens of the cb node since boot");
SYSCTL_UINT(_debug_cbfpga, OID_AUTO, cb_dev_id, CTLFLAG_RW, &cb_pci_dev_id, 0,
	    "The device id cb's poll and commands go by (the model's is 0x14)");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, cb_gbus_fail, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    cb_gbus_fail, "I", "The next cycles to a cb GBUS slave time out");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, cb_slaves, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    cb_slaves, "S", "cb's GBUS slave registers and cycle counts");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, vuf_dev_regs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_vuf_dev_regs, "S", "Latched and enable registers of the vuf GBUS devices");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, vuf_dev_irq, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0,
	    sysctl_vuf_dev_irq, "I", "Latch interrupt bits in a vuf GBUS device");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, halt, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_halt,
	    "I", "Write howto: run the boards' shutdown halt handlers; read: how many ran");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, zl_init, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_zl,
	    "I", "Write: run the ZL30143 set-up; read: its result");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, zl_pulsed, CTLFLAG_RD, &zl_pulsed, 0,
	   "Reset bits the last set-up pulsed");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, customer_id, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_oem, "I", "ovb's customer id; writing sets it and reads the midplane again");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, mii_busy, CTLFLAG_RW, &mii_busy, 0,
	   "ovb MII cycles never end");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, pulses_8727, CTLFLAG_RD, &pulses_8727, 0,
	   "ovb 8727 PHY reset pulses");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, midplane, CTLFLAG_RW, &midplane, 0,
	   "The midplane ID EEPROM answers");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, iic_fault, CTLFLAG_RW, &iic_fault, 0,
	   "1: I2C bus held busy, 2: SDA stuck");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, iic_chip, CTLFLAG_RW, &iic_chip, 0,
	   "cbd boards carry 0: PCF8584, 1: PCA9665");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, pca_start, CTLFLAG_RW, &pca_start, 0,
	   "PCA9665 status after START (-1: normal)");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, slow_busy, CTLFLAG_RW, &slow_busy, 0,
	   "Slow-bus ports: 1 never idle, 2 a started cycle never ends");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, iic_inits, CTLFLAG_RW, &iic_inits, 0,
	   "PCF8584 initialisations (own-address writes)");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, iic_resets, CTLFLAG_RW, &iic_resets, 0,
	   "Controller resets seen");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, iic_group, CTLFLAG_RD, &iic_group, 0,
	   "Last I2C group register write");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, spi_busy_at, CTLFLAG_RW, &spi_busy_at, 0,
	   "The Nth SPI cycle from now stays busy (0: none)");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, spi_busy, CTLFLAG_RW, &spi_busy, 0,
	   "SPI master never idle");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, spi_tgt_busy, CTLFLAG_RW, &spi_tgt_busy, 0,
	   "Paged SPI targets busy");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, spi_ack_polls, CTLFLAG_RW, &spi_ack_polls, 0,
	   "Paged SPI target: ack polls before data (-1: never)");

// The bridge on the SMBus: the controller vectors answer 0x18
// themselves and hand every other address on.
smb_xfer_fn *prev_smb_read, *prev_smb_write;
int (*prev_group_select)(int);

bool is_bridge(int addr) { return addr == 0x18; }

int ow_smb_write(int addr, int offset, int flags, int len, uint8_t *buf)
{
	if (!is_bridge(addr))
		return prev_smb_write(addr, offset, flags, len, buf);
	if (flags & SMB_F_BYTE) {
		bridge_wr(true, buf[0]);
	} else {
		bridge_wr(true, (uint8_t)offset);
		bridge_wr(false, buf[0]);
	}
	return 0;
}

int ow_smb_read(int addr, int offset, int flags, int len, uint8_t *buf)
{
	if (!is_bridge(addr))
		return prev_smb_read(addr, offset, flags, len, buf);
	buf[0] = bridge_rd();
	return 0;
}

int ow_group_select(int group)
{
	owm.group_selects++;
	owm.last_group = group;
	return prev_group_select != nullptr ? prev_group_select(group) : 0;
}

void ow_smb_install(void)
{
	prev_smb_read = smb_ctlr_read_vec;
	prev_smb_write = smb_ctlr_write_vec;
	prev_group_select = smb_hw_group_select_vector;
	smb_ctlr_read_vec = ow_smb_read;
	smb_ctlr_write_vec = ow_smb_write;
	smb_hw_group_select_vector = ow_group_select;
	for (int i = 0; i < 128; i++)
		owm.mem[i] = (uint8_t)(0xA0 ^ i);
}

// The DS2502 hook is installed on product type 20 only: run its
// start-up step again as that product.
int sysctl_ds2502_platform(SYSCTL_HANDLER_ARGS)
{
	int v = iic_ds2502_vect != nullptr;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	mtx_lock(&Giant);
	uint32_t keep = qvt_product_type;
	qvt_product_type = (uint32_t)v;
	iic_ds2502_platform_init(nullptr);
	qvt_product_type = keep;
	mtx_unlock(&Giant);
	return 0;
}

int sysctl_master_cap(SYSCTL_HANDLER_ARGS)
{
	int v = qvt_cap_p != nullptr ? qvt_cap_p[QVT_CAP_MASTER] : -1;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (qvt_cap_p == nullptr)
		return ENXIO;
	qvt_cap_p[QVT_CAP_MASTER] = v;
	return 0;
}

SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_slave, CTLFLAG_RW, &owm.slave, 0,
	   "Behind the 1-wire bridge: 0 none, 1 DS2432, 2 DS2502");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_busy, CTLFLAG_RW, &owm.busy, 0,
	   "The 1-wire bridge stays busy");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_corrupt, CTLFLAG_RW, &owm.corrupt, 0,
	   "1: the 1-wire ROM id's CRC is wrong; 2: the DS2502 Read Memory command's");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_resets, CTLFLAG_RD, &owm.resets, 0,
	   "1-wire resets through the bridge");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_group_selects, CTLFLAG_RD, &owm.group_selects, 0,
	   "SMBus group selections");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, ow_last_group, CTLFLAG_RD, &owm.last_group, 0,
	   "The last SMBus group selected");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, ds2502_platform, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_ds2502_platform, "I", "Run the DS2502 hook's start-up as this product type");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, master_cap, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_master_cap, "I", "The platform capability word of mastership");

// ---- Mastership registers ----

// Typed from the boards' table: configuration, strobe, count, presence
// register and bit; 32-bit registers or bytes.
struct mst_map {
	uint16_t cfg, strobe, count, presence;
	uint8_t bit, wide;
};
const mst_map mst_maps[CBM_COUNT] = {
	[CBM_OVB] = {60, 64, 68, 20, 29, 1},   [CBM_SFCCB] = {60, 64, 68, 20, 29, 1},
	[CBM_VLTCB] = {60, 64, 68, 20, 26, 1}, [CBM_CB] = {144, 148, 152, 32, 4, 0},
	[CBM_MCS] = {0, 108, 112, 32, 4, 0},   [CBM_RCB] = {60, 64, 68, 20, 29, 1},
	[CBM_VUF] = {384, 400, 408, 200, 5, 1},
};

// What the test reads: per member the configuration and count registers,
// strobes seen, requests granted, grants taken away by the alive count.
struct mst_dump {
	uint32_t cfg, count, strobes, grants, expiries;
};

struct mst_state {
	mst_dump d[CBM_COUNT];
	int was_requested[CBM_COUNT];
	int grant_in[CBM_COUNT];   // ticks left before the grant (-1: none due)
	int alive_left[CBM_COUNT]; // ticks
	uint32_t last_count[CBM_COUNT];
	struct callout tick;
	bool ticking;
	int last_tick; // the clock at the last pass
} mst;
int mst_grant_ms = 50;
int mst_boards;
int mst_slot_result;

uint32_t mst_load(int m, uint16_t off)
{
	return mst_maps[m].wide ? load(st[m].win + off, 4) : st[m].win[off];
}

void mst_store(int m, uint16_t off, uint32_t v)
{
	if (mst_maps[m].wide)
		store(st[m].win + off, 4, v);
	else
		st[m].win[off] = (uint8_t)v;
}

int ticks_of_ms(int ms) { return ms * hz / 1000 > 0 ? ms * hz / 1000 : 1; }

// elapsed: ticks since the last pass. A loaded host delivers a guest's
// ticks in bursts that one pass of the callout sees together; the grant
// delay is time on the board's clock, not a count of passes.
void mst_board(int m, int elapsed)
{
	const mst_map &r = mst_maps[m];
	uint32_t cfg = mst_load(m, r.cfg);
	bool req = cfg & 1, granted = cfg & 0x10;
	if (req && !mst.was_requested[m]) {
		mst.grant_in[m] = mst_grant_ms < 0 ? -1 : ticks_of_ms(mst_grant_ms);
		elapsed = 1; // the request counts from this pass on
	}
	if (!req && mst.was_requested[m]) {
		cfg &= ~0x10u;
		mst.grant_in[m] = -1;
		granted = false;
	}
	mst.was_requested[m] = req;
	if (req && mst.grant_in[m] > 0 && (mst.grant_in[m] -= elapsed) <= 0) {
		mst.grant_in[m] = 0;
		cfg |= 0x10;
		granted = true;
		mst.d[m].grants++;
		mst.alive_left[m] = (int)(mst_load(m, r.count) & 0xFF) * hz;
	}
	if (mst_load(m, r.strobe) != 0) {
		mst_store(m, r.strobe, 0);
		mst.d[m].strobes++;
		mst.alive_left[m] = (int)(mst_load(m, r.count) & 0xFF) * hz;
	}
	if (mst_load(m, r.count) != mst.last_count[m]) {
		mst.last_count[m] = mst_load(m, r.count);
		mst.alive_left[m] = (int)(mst.last_count[m] & 0xFF) * hz;
	}
	// The alive count runs only while granted and set.
	if (granted && (mst_load(m, r.count) & 0xFF) != 0 && mst.alive_left[m] > 0 &&
	    --mst.alive_left[m] == 0) {
		cfg &= ~0x10u;
		mst.d[m].expiries++;
	}
	mst_store(m, r.cfg, cfg);
	mst.d[m].cfg = cfg;
	mst.d[m].count = mst_load(m, r.count);
}

// Ticks while any member's logic is on.
void mst_tick(void *)
{
	if (mst_boards == 0) {
		mst.ticking = false;
		return;
	}
	int elapsed = ticks - mst.last_tick > 0 ? ticks - mst.last_tick : 1;
	mst.last_tick = ticks;
	for (int m = 0; m < CBM_COUNT; m++)
		if (st[m].win != nullptr && (mst_boards >> m & 1))
			mst_board(m, elapsed);
	callout_reset(&mst.tick, 1, mst_tick, nullptr);
}

void mst_start(void)
{
	for (int m = 0; m < CBM_COUNT; m++)
		mst.grant_in[m] = -1;
	callout_init(&mst.tick, 0);
}

int mst_member(int v) { return v >= 0 && v < CBM_COUNT && st[v].win != nullptr ? v : -1; }

// A member the logic starts on takes its registers as they stand.
int sysctl_mst_boards(SYSCTL_HANDLER_ARGS)
{
	int v = mst_boards, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	for (int m = 0; m < CBM_COUNT; m++)
		if ((v >> m & 1) && !(mst_boards >> m & 1) && st[m].win != nullptr) {
			mst.was_requested[m] = mst_load(m, mst_maps[m].cfg) & 1;
			mst.grant_in[m] = -1;
			mst.last_count[m] = mst_load(m, mst_maps[m].count);
			mst.alive_left[m] = (int)(mst.last_count[m] & 0xFF) * hz;
		}
	mst_boards = v & ((1 << CBM_COUNT) - 1);
	if (mst_boards != 0 && !mst.ticking) {
		mst.ticking = true;
		mst.last_tick = ticks;
		callout_reset(&mst.tick, 1, mst_tick, nullptr);
	}
	return 0;
}

int sysctl_mst_revoke(SYSCTL_HANDLER_ARGS)
{
	int v = -1, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int m = mst_member(v);
	if (m < 0)
		return EINVAL;
	mst_store(m, mst_maps[m].cfg, mst_load(m, mst_maps[m].cfg) & ~0x10u);
	mst.grant_in[m] = -1;
	return 0;
}

int sysctl_mst_other(SYSCTL_HANDLER_ARGS)
{
	int v = -1, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int m = mst_member(v >> 8);
	if (m < 0)
		return EINVAL;
	const mst_map &r = mst_maps[m];
	uint32_t cfg = mst_load(m, r.cfg) & ~0x40u, pres = mst_load(m, r.presence);
	mst_store(m, r.cfg, cfg | ((v & 1) ? 0x40u : 0));
	mst_store(m, r.presence, pres | (1u << r.bit));
	return 0;
}

int sysctl_mst_dump(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, mst.d, sizeof(mst.d));
}

int sysctl_mst_slot(SYSCTL_HANDLER_ARGS)
{
	int v = 0, e = sysctl_handle_int(oidp, &mst_slot_result, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	v = mst_slot_result;
	struct wek_ops_t *o = wek != nullptr ? wek->wek_ops : nullptr;
	if (o == nullptr)
		return ENXIO;
	int arg = (int16_t)(v & 0xFFFF);
	mst_slot_result = 0;
	switch (v >> 16) {
	case 1:
		o->mastership_init();
		break;
	case 2:
		mst_slot_result = o->become_master();
		break;
	case 3:
		o->mastership_refresh_work((int)time_uptime, (int)time_uptime - 2);
		break;
	case 4:
		o->relinquish_master(arg);
		break;
	case 5:
		o->master_alive_interval(arg);
		break;
	case 6:
		mst_slot_result = o->become_backup(arg);
		break;
	default:
		e = EINVAL;
	}
	return e;
}

extern "C" struct wek_cb_ops_t ovb_cb, sfccb_cb, vltcb_cb, cb_hsk, mcs_cb, rcb_cb, vuf_cb;

// ovb's flush decision again for (variant << 16) | FPGA version, the
// version stored at 0x60 first; read: whether the board has the PCI fix.
int sysctl_ovb_fix(SYSCTL_HANDLER_ARGS)
{
	int v = (int)ovb_fpga_has_PCI_fix, e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (st[CBM_OVB].win == nullptr || (v >> 16) < 1 || (v >> 16) > 2)
		return EINVAL;
	*reinterpret_cast<volatile uint32_t *>(st[CBM_OVB].win + 0x60) = (uint32_t)v & 0xFFFF;
	ovb_set_type(v >> 16);
	ovb_decide_pci_fix();
	return 0;
}

int sysctl_in_charge(SYSCTL_HANDLER_ARGS)
{
	static struct wek_cb_ops_t *const recs[CBM_COUNT] = {
	    [CBM_OVB] = &ovb_cb, [CBM_SFCCB] = &sfccb_cb, [CBM_VLTCB] = &vltcb_cb, [CBM_CB] = &cb_hsk,
	    [CBM_MCS] = &mcs_cb, [CBM_RCB] = &rcb_cb,     [CBM_VUF] = &vuf_cb};
	int v = -1;
	for (int m = 0; m < CBM_COUNT; m++)
		if (wek != nullptr && wek->wek_ops != nullptr && wek->wek_ops->cb == recs[m])
			v = m;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	int m = mst_member(v);
	if (m < 0)
		return EINVAL;
	return cb_publish_board_ops(recs[m], 0);
}

SYSCTL_PROC(_debug_cbfpga, OID_AUTO, mst_boards, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mst_boards, "I", "Bit per member: its mastership logic runs");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, mst_grant_ms, CTLFLAG_RW, &mst_grant_ms, 0,
	   "Milliseconds from a mastership request to its grant (-1: never)");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, mst_revoke, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mst_revoke, "I", "The member's board takes the mastership grant away");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, mst_other, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mst_other, "I", "(member << 8) | 1: the other routing engine is master");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, mst, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_mst_dump, "S", "The boards' mastership registers and counts");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, mst_slot, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_mst_slot, "I", "Run a platform mastership slot: (slot << 16) | argument");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, ovb_fix, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_ovb_fix, "I", "ovb's flush decision for (variant << 16) | version");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, in_charge, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_in_charge, "I", "The member whose record is the board in charge");

void presets(int m)
{
	uint8_t *w = st[m].win;
	// Stale sources the attach clears before it enables them, and a stale
	// mcs mask byte it zeroes.
	static const struct {
		uint16_t off;
		uint32_t v;
	} stale[CBM_COUNT] = {
		[CBM_OVB] = {0x00, 0x10000}, [CBM_SFCCB] = {0x00, 0x10000},
		[CBM_VLTCB] = {0x00, 0x10000}, [CBM_CB] = {0xB8, 0x01},
		[CBM_MCS] = {0x108, 0x01},  [CBM_RCB] = {0x00, 0x70000},
		[CBM_VUF] = {0x90, 0x01},
	};
	*reinterpret_cast<uint32_t *>(w + stale[m].off) |= stale[m].v;
	if (m == CBM_MCS)
		w[0x114] = 0xFF;
	// A halt code left from before, which the attach puts back to 0.
	if (m == CBM_OVB || m == CBM_SFCCB || m == CBM_VLTCB || m == CBM_RCB)
		w[0xCC] = 1;
	switch (m) {
	case CBM_OVB:
		*reinterpret_cast<uint32_t *>(w + 0xC0) = 0x80000000u; // PLL locked
		*reinterpret_cast<uint32_t *>(w + 0x60) = 0x0203;      // version 2.3
		break;
	case CBM_VUF:
		*reinterpret_cast<uint32_t *>(w + 0x180) = 0x10;   // this board is master
		*reinterpret_cast<uint32_t *>(w + 0x188) = 0x4000;
		w[0xC8] = 0x80; // craft panel present
		// The FE's interrupts start enabled, so the housekeeping process
		// puts no GBUS cycles between the bus tests' own.
		*reinterpret_cast<uint32_t *>(w + 0x320) = 0x10;
		lcd_reset();
		break;
	case CBM_CB:
		*reinterpret_cast<uint16_t *>(w + 0xD8) = 6; // FPGA revision
		w[0x20] = 0x04;                               // slot 1
		break;
	default:
		break;
	}
}

// What each member's attach left (debug.cbfpga.attached): its status and
// mask words, register 0xC0, the board record then in charge (its kind
// and slot answer), whether its I2C and SPI ports took the vectors, and
// ovb's flush decision, customer id and register 0x88.
struct attach_view {
	uint32_t status, mask, c0, kind;
	int32_t re_id;
	uint32_t iic, spi, ovb_fix, ovb_customer_id, ovb_88;
} after_attach[CBM_COUNT];

int sysctl_attached(SYSCTL_HANDLER_ARGS)
{
	return SYSCTL_OUT(req, after_attach, sizeof(after_attach));
}

int attach_all(void)
{
	devclass_t dc = devclass_find("pci");
	device_t pci0 = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (pci0 == nullptr)
		return ENXIO;
	for (int m = 0; m < CBM_COUNT; m++) {
		st[m].win = static_cast<uint8_t *>(
			contigmalloc(fns[m].size, M_DEVBUF, M_ZERO | M_WAITOK, 0, 0xFFFFFFFFul,
				     fns[m].size, 0));
		if (st[m].win == nullptr)
			return ENOMEM;
		st[m].bar = (uint32_t)vtophys(st[m].win);
		st[m].intline = IRQ;
		presets(m);
	}
	for (const auto &b : bridges)
		if (pci_cfgregread(0, b.slot, 0, 0x00, 4) != 0xFFFFFFFFu) {
			printf("cbfpga: slot %d of bus 0 is taken\n", b.slot);
			return EBUSY;
		}
	cb_regio = &model_io;
	pci_cfgreg_sim_write = sim_write;
	pci_cfgreg_sim_read = sim_read;
	vb = static_cast<vuf_buses *>(malloc(sizeof(*vb), M_DEVBUF, M_WAITOK | M_ZERO));
	spim = static_cast<spi_model *>(malloc(sizeof(*spim), M_DEVBUF, M_WAITOK | M_ZERO));
	cbg = static_cast<cb_gbus_state *>(malloc(sizeof(*cbg), M_DEVBUF, M_WAITOK | M_ZERO));
	sgm = static_cast<sg_state *>(malloc(sizeof(*sgm), M_DEVBUF, M_WAITOK | M_ZERO));
	sg_presets();
	ow_smb_install();
	for (int i = 0; i < 256; i++)
		eeprom[i] = (uint8_t)(i * 7 + 3);
	midplane_rom[0x33] = 0x2A; // the OEM customer id
	mst_start();
	spim->tgt[0].mem[0][0] = 0x80; // the ZL30143 is ready
	device_t pcib = device_get_parent(pci0);
	// The bridges go on the PCI list only while the boards attach (their
	// walk finds them there; no driver takes them). Their records stay
	// as the boards' flush targets.
	struct pci_devinfo *bridge_info[3] = {};
	for (int i = 0; i < 3; i++)
		bridge_info[i] = pci_read_device(pcib, 0, bridges[i].slot, 0,
						 sizeof(struct pci_devinfo));
	// vuf first: its masters take the "gbus" and "cmb" names.
	static const int order[CBM_COUNT] = {CBM_VUF, CBM_OVB, CBM_SFCCB, CBM_VLTCB,
					     CBM_CB, CBM_MCS, CBM_RCB};
	for (int m : order) {
		int bus, slot;
		member_loc(m, &bus, &slot);
		struct pci_devinfo *dinfo =
			pci_read_device(pcib, bus, slot, 0, sizeof(struct pci_devinfo));
		if (dinfo == nullptr)
			continue;
		pci_add_child(pci0, dinfo);
		iic_hw_read_vect = nullptr;
		spi_sc = nullptr;
		if (dinfo->cfg.child != nullptr)
			device_probe_and_attach(dinfo->cfg.child);
		attach_view &a = after_attach[m];
		a.status = word(m, fns[m].status, fns[m].swidth);
		a.mask = word(m, fns[m].mask, fns[m].mwidth);
		a.c0 = load(st[m].win + 0xC0, 4);
		struct wek_cb_ops_t *rec = wek != nullptr && wek->wek_ops != nullptr ? wek->wek_ops->cb
										       : nullptr;
		a.kind = rec != nullptr ? rec->wek_cb_type : ~0u;
		a.re_id = rec != nullptr && rec->wek_cb_get_re_id != nullptr ? rec->wek_cb_get_re_id()
									      : -2;
		a.iic = iic_hw_read_vect != nullptr;
		a.spi = dinfo->cfg.child != nullptr && spi_sc != nullptr &&
			spi_sc == device_get_softc(dinfo->cfg.child);
		if (m == CBM_OVB) {
			a.ovb_fix = ovb_fpga_has_PCI_fix;
			a.ovb_customer_id = customer_id;
			a.ovb_88 = load(st[m].win + 0x88, 4);
		}
	}
	// Off the list (unlinked as pci_freecfg does, but kept: the boards'
	// flush targets point into them).
	for (struct pci_devinfo *d : bridge_info) {
		struct pci_devinfo **pp = &STAILQ_FIRST(&pci_devq);
		while (d != nullptr && *pp != nullptr && *pp != d)
			pp = &STAILQ_NEXT(*pp, next);
		if (d == nullptr || *pp == nullptr)
			continue;
		*pp = STAILQ_NEXT(d, next);
		if (*pp == nullptr)
			pci_devq.stqh_last = pp;
		pci_numdevs--;
		pci_generation++;
	}
	return 0;
}

int cbfpga_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
			int e = attach_all();
			return e;
	}
	case MOD_UNLOAD:
		return EBUSY; // the functions stay attached
	default:
		return 0;
	}
}

moduledata_t cbfpga_mod = {"cbfpga", cbfpga_event, nullptr};

} // namespace

DECLARE_MODULE(cbfpga, cbfpga_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(cbfpga, 1);
