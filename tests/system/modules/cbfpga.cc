// Test module: a register-level model of the control-board FPGAs behind
// simulated PCI functions. Loading it stands one function per board member
// at bus 0, slots 24-30 (the family's vendor id, the member's device id, a
// BAR-0 window in memory, interrupt line 11) and attaches them, so the
// members' nodes appear. The model gives the status registers write-one-
// to-clear semantics, records reset pulses and lets the test raise
// interrupt sources:
//   debug.cbfpga.raise   write (member << 24) | bits: set those status bits
//                        and assert the line when a set bit is unmasked
//   debug.cbfpga.pulses  read: one line per member, the reset bits pulsed
//   debug.cbfpga.intrs   read: interrupts delivered so far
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
// GBUS device 4 of vuf is the craft panel: an LCD of the instruction and
// data register kind (busy flag for one read after each instruction,
// display and character-generator RAM, address counter), LED registers,
// the power register and the buttons in the information register.
//   debug.cbfpga.panel    write 0/1: pull or insert the panel (presence bit
//                         0xC8.7; raises the vuf presence source, bit 8);
//                         pulling loses the LCD's whole state
//   debug.cbfpga.buttons  the raw value of the information register
//   debug.cbfpga.lcd      read: struct lcd_dump below
// Member numbers: 0 ovb, 1 sfccb, 2 vltcb, 3 cb, 4 mcs, 5 rcb, 6 vuf.

#include "dev/ctlboard/ctlboard.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/intr_machdep.h"
#include "i386/include/pci_cfgreg.h"
#include "i386/include/pmap.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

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

void lcd_reset(void)
{
	memset(&lcd.d, 0, sizeof(lcd.d));
	memset(lcd.d.ddram, ' ', sizeof(lcd.d.ddram));
	lcd.ac = 0;
	lcd.cg = false;
}

void lcd_instruction(uint8_t v)
{
	lcd.busy_reads = 1;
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
		if (lcd.d.power == 0x11) {
			cell = (uint8_t)v;
			lcd.ac++;
			lcd.d.data_bytes++;
		}
		return 0;
	case 0x40:
		if (read)
			return (lcd.busy_reads-- > 0 ? 0x80u : 0u) | (lcd.ac & 0x7F);
		if (lcd.d.power == 0x11)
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

int member_at(int bus, int slot, int func)
{
	if (bus != 0 || func != 0 || slot < SLOT0 || slot >= SLOT0 + CBM_COUNT)
		return -1;
	return st[slot - SLOT0].win != nullptr ? slot - SLOT0 : -1;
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
	int m = member_at(bus, slot, func);
	if (m < 0)
		return 0;
	uint32_t v = cfg_dword(m, reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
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

uint32_t model_rd(int m, volatile uint8_t *base, uint32_t off, int width)
{
	if (m == CBM_VUF)
		vuf_master_rd(base, off);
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
	if (dev == 4)
		store(base + 0x330, 4, panel_access(addr, ctl & 2, load(base + 0x330, 4)));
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

void model_wr(int m, volatile uint8_t *base, uint32_t off, int width, uint32_t v)
{
	if (m == CBM_VUF && vuf_master_wr(base, off, v))
		return;
	uint32_t old = load(base + off, width);
	if (is_status(m, off)) {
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
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, pulses, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
	    sysctl_pulses, "A", "Reset pulses seen");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, intrs, CTLFLAG_RD, &intrs, 0, "Interrupts delivered");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, panel, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_panel,
	    "I", "Craft panel present");
SYSCTL_PROC(_debug_cbfpga, OID_AUTO, lcd, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_lcd,
	    "S", "The craft panel's LCD");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, buttons, CTLFLAG_RW, &lcd.buttons, 0,
	   "Raw button bits of the craft panel");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, busy_polls, CTLFLAG_RW, &busy_polls, 0,
	   "Control reads a bus cycle stays busy (-1: never idle)");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, gbus_err, CTLFLAG_RW, &gbus_err, 0,
	   "Error bits of the next GBUS cycle");
SYSCTL_INT(_debug_cbfpga, OID_AUTO, cmb_fail_at, CTLFLAG_RW, &cmb_fail_at, 0,
	   "The CMB read cycle from now that is not acknowledged");

void presets(int m)
{
	uint8_t *w = st[m].win;
	switch (m) {
	case CBM_OVB:
		*reinterpret_cast<uint32_t *>(w + 0xC0) = 0x80000000u; // PLL locked
		*reinterpret_cast<uint32_t *>(w + 0x60) = 0x0203;      // version 2.3
		break;
	case CBM_VUF:
		*reinterpret_cast<uint32_t *>(w + 0x180) = 0x10;   // this board is master
		*reinterpret_cast<uint32_t *>(w + 0x188) = 0x4000;
		w[0xC8] = 0x80; // craft panel present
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
	cb_regio = &model_io;
	pci_cfgreg_sim_write = sim_write;
	pci_cfgreg_sim_read = sim_read;
	vb = static_cast<vuf_buses *>(malloc(sizeof(*vb), M_DEVBUF, M_WAITOK | M_ZERO));
	device_t pcib = device_get_parent(pci0);
	// vuf first: its masters take the "gbus" and "cmb" names.
	static const int order[CBM_COUNT] = {CBM_VUF, CBM_OVB, CBM_SFCCB, CBM_VLTCB,
					     CBM_CB, CBM_MCS, CBM_RCB};
	for (int m : order) {
		struct pci_devinfo *dinfo =
			pci_read_device(pcib, 0, SLOT0 + m, 0, sizeof(struct pci_devinfo));
		if (dinfo == nullptr)
			continue;
		pci_add_child(pci0, dinfo);
		if (dinfo->cfg.child != nullptr)
			device_probe_and_attach(dinfo->cfg.child);
	}
	return 0;
}

int cbfpga_event(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
		mtx_lock(&Giant);
		int e = attach_all();
		mtx_unlock(&Giant);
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
