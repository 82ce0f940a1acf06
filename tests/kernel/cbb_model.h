#pragma once
// A register-level CardBus bridge for kernel tests, on the simulated-PCI
// hooks of pci_cfgreg.cc: the bridge's configuration space at a free slot
// of bus 0 (chip registers per family, a power-management capability, a
// 4 KB socket BAR, the CardBus windows), its socket block and ExCA set
// through cbb_socket_io (W1C events, mask, present state with card-detect,
// card-type and voltage bits, force event, control with a power-cycle
// event, bad Vcc, ExCA ready after reset), and the card in the socket:
// a 16-bit card or CardBus functions on the bridge's secondary bus whose
// BARs decode set sizes and whose CIS lies in configuration space.

#include "sys/bus.h"
#include "sys/systm.h"
#include "dev/pccbb/pccbbreg.h"
#include "dev/pccbb/pccbbvar.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcireg.h"
#include "i386/include/pci_cfgreg.h"

namespace cbbm {

enum card_kind { NONE, CARDBUS, PCCARD16, NOT_A_CARD };

struct func {
	bool present;
	uint8_t cfg[256];
	uint32_t barsize[6];   // 0: no BAR
	bool bar_io[6];
};

struct bridge {
	int slot;               // on bus 0; 0: not in use
	uint8_t cfg[256];
	uint32_t event, mask, control;
	uint32_t volts;         // card and socket voltage bits of the state
	card_kind card;
	bool half_in;           // one card-detect pin still set
	bool power_ok, bad_vcc;
	int force_writes, control_writes, event_reads;
	uint8_t exca[256];
	func fn[8];

	uint32_t r(int reg, int w) const
	{
		uint32_t v = 0;
		for (int i = 0; i < w; i++)
			v |= (uint32_t)cfg[reg + i] << (8 * i);
		return v;
	}
	void w(int reg, uint32_t v, int width)
	{
		for (int i = 0; i < width; i++)
			cfg[reg + i] = (uint8_t)(v >> (8 * i));
	}
	uint32_t state() const
	{
		uint32_t s = volts;
		if (card == NONE)
			s |= CBB_STATE_CD;
		else if (half_in)
			s |= 0x2;
		if (card == CARDBUS)
			s |= CBB_STATE_CB_CARD;
		if (card == PCCARD16)
			s |= CBB_STATE_16BIT_CARD;
		if (card == NOT_A_CARD)
			s |= CBB_STATE_NOT_A_CARD;
		if (bad_vcc)
			s |= CBB_STATE_BAD_VCC_REQ;
		return s;
	}
};

constexpr int kBridges = 3;
inline bridge bridges[kBridges];

// A bridge of the given id at a slot, secondary bus left for the driver.
inline bridge *add_bridge(int slot, uint32_t devid)
{
	for (bridge &b : bridges) {
		if (b.slot != 0)
			continue;
		b = bridge{};
		b.slot = slot;
		b.w(PCIR_VENDOR, devid & 0xffff, 2);
		b.w(PCIR_DEVICE, devid >> 16, 2);
		b.w(PCIR_STATUS, PCIM_STATUS_CAPPRESENT, 2);
		b.w(PCIR_CLASS, PCIC_BRIDGE, 1);
		b.w(PCIR_SUBCLASS, 7, 1);
		b.w(PCIR_HDRTYPE, 2, 1);
		b.w(PCIR_CAP_PTR_2, 0xe0, 1);
		b.w(0xe0, PCIY_PMG, 1);
		b.w(0xe2, 0x0602, 2);   // D1 and D2 supported
		b.w(PCIR_INTLINE, 11, 1);
		b.w(PCIR_INTPIN, 1, 1);
		b.volts = CBB_STATE_5VSOCK | CBB_STATE_33VSOCK;
		b.power_ok = true;
		b.exca[EXCA_IDENT] = 0x84;
		return &b;
	}
	return nullptr;
}

inline bridge *by_slot(int bus, int slot)
{
	for (bridge &b : bridges)
		if (b.slot != 0 && bus == 0 && b.slot == slot)
			return &b;
	return nullptr;
}

inline bridge *by_secbus(int bus)
{
	for (bridge &b : bridges)
		if (b.slot != 0 && b.cfg[CBBR_SECBUS] != 0 &&
		    b.cfg[CBBR_SECBUS] == bus)
			return &b;
	return nullptr;
}

inline uint32_t rd(const uint8_t *cfg, int reg, int w)
{
	uint32_t v = 0;
	for (int i = 0; i < w; i++)
		v |= (uint32_t)cfg[reg + i] << (8 * i);
	return v;
}

// Whatever answered before the model keeps its addresses.
inline int (*prev_read)(int, int, int, int, int, uint32_t *);
inline int (*prev_write)(int, int, int, int, uint32_t, int);

inline int sim_read(int bus, int slot, int f, int reg, int bytes,
		    uint32_t *value)
{
	if (bridge *b = by_slot(bus, slot)) {
		*value = f == 0 ? b->r(reg, bytes) : (bytes == 4 ? ~0u : (1u << (8 * bytes)) - 1);
		return 1;
	}
	if (bridge *b = by_secbus(bus)) {
		const func &fn = b->fn[f & 7];
		bool there = b->card == CARDBUS && slot == 0 && fn.present &&
			     (b->control & CBB_SOCKET_CTRL_VCCMASK) != 0;
		*value = there ? rd(fn.cfg, reg, bytes)
			       : (bytes == 4 ? ~0u : (1u << (8 * bytes)) - 1);
		return 1;
	}
	return prev_read != nullptr ? prev_read(bus, slot, f, reg, bytes, value)
				    : 0;
}

inline void bar_write(uint8_t *cfg, int reg, uint32_t v, uint32_t size, bool io)
{
	uint32_t low = io ? 0x3 : 0xf;
	v = (v & ~(size - 1) & ~low) | (io ? 1 : 0);
	for (int i = 0; i < 4; i++)
		cfg[reg + i] = (uint8_t)(v >> (8 * i));
}

inline int sim_write(int bus, int slot, int f, int reg, uint32_t v, int bytes)
{
	if (bridge *b = by_slot(bus, slot)) {
		if (f != 0 || reg < 4)
			return 1;
		if (reg == CBBR_SOCKBASE && bytes == 4) {
			bar_write(b->cfg, reg, v, 4096, false);
		} else if (reg == 0xe4) {
			// Leaving D2 or D3 loses the register base and the
			// interrupt line, as the chips do.
			if ((b->cfg[0xe4] & 3) >= 2 && (v & 3) == 0) {
				memset(&b->cfg[CBBR_SOCKBASE], 0, 4);
				memset(&b->cfg[PCIR_INTLINE], 0, 2);
			}
			b->w(reg, v, bytes);
		} else {
			b->w(reg, v, bytes);
		}
		return 1;
	}
	if (bridge *b = by_secbus(bus)) {
		func &fn = b->fn[f & 7];
		if (slot != 0 || !fn.present || reg < 4)
			return 1;
		int bar = (reg - PCIR_BARS) / 4;
		if (bytes == 4 && reg >= PCIR_BARS && reg < PCIR_BAR(6)) {
			if (fn.barsize[bar] != 0)
				bar_write(fn.cfg, reg, v, fn.barsize[bar],
					  fn.bar_io[bar]);
			else
				memset(&fn.cfg[reg], 0, 4);
			return 1;
		}
		if (reg >= 0x28 && reg < 0x30)   // CIS pointer, subsystem ids
			return 1;
		for (int i = 0; i < bytes; i++)
			fn.cfg[reg + i] = (uint8_t)(v >> (8 * i));
		return 1;
	}
	return prev_write != nullptr ? prev_write(bus, slot, f, reg, v, bytes)
				     : 0;
}

inline bridge *of(struct cbb_softc *sc)
{
	for (bridge &b : bridges)
		if (b.slot != 0 && b.slot == pci_get_slot(sc->dev))
			return &b;
	return nullptr;
}

// A model loaded after another (test modules) passes the other's
// bridges on to it.
inline const struct cbb_socket_io *prev_io;

inline uint32_t sock_read(struct cbb_softc *sc, uint32_t off, int width)
{
	bridge *b = of(sc);
	if (b == nullptr)
		return prev_io != nullptr ? prev_io->read(sc, off, width) : ~0u;
	if (off >= CBB_EXCA_OFFSET && width == 1) {
		int reg = (int)(off - CBB_EXCA_OFFSET) & 0xff;
		if (reg == EXCA_IF_STATUS)   // ready once out of reset
			return (b->exca[EXCA_INTR] & EXCA_INTR_RESET) ? 0x20 : 0;
		return b->exca[reg];
	}
	switch (off) {
	case CBB_SOCKET_EVENT:
		b->event_reads++;
		return b->event;
	case CBB_SOCKET_MASK: return b->mask;
	case CBB_SOCKET_STATE: return b->state();
	case CBB_SOCKET_CONTROL: return b->control;
	}
	return 0;
}

inline void sock_write(struct cbb_softc *sc, uint32_t off, int width,
		       uint32_t v)
{
	bridge *b = of(sc);
	if (b == nullptr) {
		if (prev_io != nullptr)
			prev_io->write(sc, off, width, v);
		return;
	}
	if (off >= CBB_EXCA_OFFSET && width == 1) {
		b->exca[(off - CBB_EXCA_OFFSET) & 0xff] = (uint8_t)v;
		return;
	}
	switch (off) {
	case CBB_SOCKET_EVENT: b->event &= ~v; break;
	case CBB_SOCKET_MASK: b->mask = v; break;
	case CBB_SOCKET_FORCE:
		if (v & CBB_FORCE_CV_TEST)
			b->force_writes++;
		break;
	case CBB_SOCKET_CONTROL:
		b->control = v;
		b->control_writes++;
		if (b->power_ok)
			b->event |= CBB_SOCKET_EVENT_POWER;
		break;
	}
}

inline const struct cbb_socket_io sock_io = {sock_read, sock_write};

inline void install()
{
	if (pci_cfgreg_sim_read != sim_read) {
		prev_read = pci_cfgreg_sim_read;
		prev_write = pci_cfgreg_sim_write;
	}
	pci_cfgreg_sim_read = sim_read;
	pci_cfgreg_sim_write = sim_write;
	if (cbb_socket_io != &sock_io)
		prev_io = cbb_socket_io;
	cbb_socket_io = &sock_io;
}

inline void uninstall()
{
	for (bridge &b : bridges)
		b.slot = 0;
	pci_cfgreg_sim_read = prev_read;
	pci_cfgreg_sim_write = prev_write;
	cbb_socket_io = prev_io;
}

// A CardBus function with a vendor/device, a CIS in configuration space
// at 0x80 and BARs of the given sizes.
inline func &card_func(bridge *b, int f, uint16_t device, bool multi = false)
{
	func &fn = b->fn[f];
	fn = func{};
	fn.present = true;
	fn.cfg[0] = 0x34;
	fn.cfg[1] = 0x12;
	fn.cfg[2] = (uint8_t)device;
	fn.cfg[3] = (uint8_t)(device >> 8);
	fn.cfg[PCIR_CLASS] = 0xff;
	fn.cfg[PCIR_HDRTYPE] = multi ? PCIM_MFDEV : 0;
	fn.cfg[PCIR_INTPIN] = 1;
	return fn;
}

inline void cis(func &fn, int at, const uint8_t *bytes, int n)
{
	memcpy(&fn.cfg[at], bytes, (size_t)n);
	fn.cfg[0x28] = (uint8_t)at;
	fn.cfg[0x29] = fn.cfg[0x2a] = fn.cfg[0x2b] = 0;
}

} // namespace cbbm
