// Control-board register access every member file uses: the members'
// soft states and the board-wide words, the member table, reads and
// writes through the window (or a register model), the bridge flush that
// keeps some members' FPGA from hanging the bus, and reset pulses.
#include "dev/ctlboard/cb_frame.h"
#include "dev/ctlboard/cb_ports.h"

#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/bus.h"
#include "i386/include/clock.h"
#include "i386/include/pci_cfgreg.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
// When set, cb_rd and cb_wr hand the access to these routines with the member and its regp, and
// bus space is not touched. Null selects the real window.
const struct cb_regio *cb_regio;
struct cb_softc *ovb_softcp, *cbd_softcp, *cb_softcp, *mcs_softcp, *vuf_softcp, *rcb_softcp;
volatile uint8_t *rcb_fpga_map;
int cb_opened, cb_attached, mcs_attached;
uint32_t ovb_type, ovb_pci_dev_id, cb_pci_dev_id;
int cb_hsk_type;
uint32_t ovb_fpga_has_PCI_fix;
// Bridges whose configuration space cb_flush reads. While one is null, its member's flush logs a
// message and does nothing else.
struct pci_cfg *ovb_parent_bridge_dev, *rcb_parent_bridge_dev, *vltcb_parent_bridge_dev;
uint8_t ovb_devsw_installed, rcb_devsw_installed, vuf_devsw_installed,
	sfccb_devsw_installed, vltcb_devsw_installed;
}

// A register that fits one 32-bit access: offset, width in bytes, and position 0 within the
// assembled word.
constexpr cb_piece W32(uint16_t off) { return {off, 4, 0}; }

// Indexed by member, so an entry has to stay under its own enumerator. Wider registers are split
// into pieces of offset, width and bit position: cb's first register is two bytes at 0xB0 for bits
// 0 to 15 plus one byte at 0xB8 for bits 16 to 23. The sfccb and vltcb entries share one signal
// list and one soft-state pointer. The rcb entry's soft-state pointer is null, so code that walks
// the table must test it before use.
const cb_member_desc cb_members[CBM_COUNT] = {
	[CBM_OVB] = {"ovb", "OVBC", &ovb_sigps, &ovb_softcp, {W32(0)}, {W32(4)}, 1, false,
		     {0x40046D12, 0x40046D15}, 0x80046D13, 0x80086D11, 0x40046D14, 0x80046D25,
		     0x80046D16, ENODEV, XF_BYTECOPY, XF_WORDWRITE, "ovbdev_write", true,
		     &ovb_parent_bridge_dev, &ovb_devsw_installed},
	[CBM_SFCCB] = {"sfccb", "CBDC", &cbd_sigps, &cbd_softcp, {W32(0)}, {W32(4)}, 1, false,
		       {0x40046D0D, 0x40046D10}, 0x80046D0E, 0x80086D0C, 0, 0, 0, ENODEV,
		       XF_BYTECOPY, XF_BYTECOPY, nullptr, true, nullptr, &sfccb_devsw_installed},
	[CBM_VLTCB] = {"vltcb", "CBDC", &cbd_sigps, &cbd_softcp, {W32(0)}, {W32(4)}, 1, false,
		       {0x40046D0D, 0x40046D10}, 0x80046D0E, 0x80086D0C, 0, 0, 0, ENODEV,
		       XF_BYTECOPY, XF_WORDWRITE, "vltcb_write", true, &vltcb_parent_bridge_dev,
		       &vltcb_devsw_installed},
	[CBM_CB] = {"cb", nullptr, &cb_sigps, &cb_softcp, {{0xB0, 2, 0}, {0xB8, 1, 16}},
		    {{0xB4, 2, 0}, {0xBC, 1, 16}}, 2, true, {0x40046D10, 0}, 0x80046D11,
		    0x80086D0D, 0, 0, 0, EINVAL, XF_BYTECOPY, XF_WORDWRITE, "cb_write", false,
		    nullptr, nullptr},
	[CBM_MCS] = {"mcs", nullptr, &mcs_sigps, &mcs_softcp,
		     {{0x100, 1, 0}, {0x108, 1, 8}, {0x110, 1, 16}},
		     {{0x104, 1, 0}, {0x10C, 1, 8}, {0x114, 1, 16}}, 3, true,
		     {0x40046D0E, 0xC0046D10}, 0x80046D0F, 0x80086D0D, 0, 0, 0, EINVAL,
		     XF_BYTECOPY, XF_BYTECOPY, nullptr, false, nullptr, nullptr},
	[CBM_RCB] = {"rcb", "RCBC", &rcb_sigps, nullptr, {W32(0)}, {W32(4)}, 1, false,
		     {0x40046D0E, 0}, 0x80046D0F, 0x80086D0D, 0, 0, 0, ENODEV, XF_WORDXFER,
		     XF_WORDXFER, nullptr, false, &rcb_parent_bridge_dev, &rcb_devsw_installed},
	[CBM_VUF] = {"vuf", "VUFC", &vuf_sigps, &vuf_softcp,
		     {{0x80, 1, 0}, {0x90, 1, 8}, {0xA0, 1, 16}},
		     {{0x88, 1, 0}, {0x98, 1, 8}, {0xA8, 1, 16}}, 3, true, {0x40046D0E, 0},
		     0x80046D0F, 0x80086D0D, 0, 0, 0, ENODEV, XF_WORDXFER, XF_WORDXFER, nullptr,
		     true, nullptr, &vuf_devsw_installed},
};

// Members whose register writes are followed by a read of the upstream
// bridge (vltcb flushes its node's word writes only).
bool cb_flushes(enum cb_member m) { return m == CBM_OVB || m == CBM_RCB; }

// Follows a register write with a configuration read of the upstream bridge. The value is thrown
// away, since the read cycle itself is what is wanted. An ovb whose FPGA has the PCI fix skips it.
void cb_flush(struct cb_softc *sc)
{
	const cb_member_desc &d = cb_members[sc->member];
	if (sc->member == CBM_OVB && ovb_fpga_has_PCI_fix)
		return;
	struct pci_cfg *b = d.bridge != nullptr ? *d.bridge : nullptr;
	// A missing bridge is not an error to the caller: there is no return value, and the register
	// write before the flush has already been issued.
	if (b == nullptr) {
		if (sc->member == CBM_VLTCB)
			kern_log(LOG_ERR, "vltcb_parent_bridge_dev not initialized\n");
		else
			kern_log(LOG_DEBUG, "%s: %s_parent_bridge_dev not initialized\n",
				 sc->member == CBM_OVB ? "ovb_avoid_fpga_pci_hang"
						       : "rcb_avoid_fpga_pci_hang",
				 d.name);
		return;
	}
	(void)pci_cfgregread(b->bus, b->slot, b->func, 0x3C, 4);
}

extern "C" uint32_t cb_rd(struct cb_softc *sc, uint32_t off, int width)
{
	if (cb_regio != nullptr)
		return cb_regio->rd(sc->member, sc->regp, off, width);
	// Widths other than 1 and 2 are done as four bytes. Narrow values come back zero-extended.
	switch (width) {
	case 1:
		return bus_space_read_1(sc->bst, sc->bsh, off);
	case 2:
		return bus_space_read_2(sc->bst, sc->bsh, off);
	default:
		return bus_space_read_4(sc->bst, sc->bsh, off);
	}
}

extern "C" void cb_wr(struct cb_softc *sc, uint32_t off, int width, uint32_t v)
{
	if (cb_regio != nullptr) {
		cb_regio->wr(sc->member, sc->regp, off, width, v);
		return;
	}
	// The value is cut to the width, so writing 0x1FF with width 1 stores 0xFF. No bridge flush
	// happens here; callers that need one use cb_wr_flush.
	switch (width) {
	case 1:
		bus_space_write_1(sc->bst, sc->bsh, off, (uint8_t)v);
		break;
	case 2:
		bus_space_write_2(sc->bst, sc->bsh, off, (uint16_t)v);
		break;
	default:
		bus_space_write_4(sc->bst, sc->bsh, off, v);
		break;
	}
}

// Writes a register and, on the members that need it, flushes.
extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v)
{
	// The flush has to come after the write, because it is there to follow that write to the FPGA.
	cb_wr(sc, off, width, v);
	if (cb_flushes(sc->member))
		cb_flush(sc);
}

extern "C" void cb_flush_sc(struct cb_softc *sc) { cb_flush(sc); }

// One reset pulse: set the bits, wait, clear them; widths 1 or 4.
void cb_pulse(struct cb_softc *sc, uint32_t reg, int width, uint32_t bits, int delay_us)
{
	// With the register at 0x01 and bits 0x04, this writes 0x05, waits, then writes 0x01. A bit
	// that was already set before the pulse also ends up clear.
	uint32_t v = cb_rd(sc, reg, width);
	cb_wr_flush(sc, reg, width, v | bits);
	if (delay_us > 0)
		DELAY(delay_us);
	// The register is read again rather than restored from v, so other bits that changed during
	// the wait keep their new value.
	cb_wr_flush(sc, reg, width, cb_rd(sc, reg, width) & ~bits);
}

extern "C" {

void *rcb_get_regp(void) { return (void *)rcb_fpga_map; }
int ovb_get_type(void) { return (int)ovb_type; }
void ovb_avoid_fpga_pci_hang(void)
{
	// Does nothing until the ovb soft state exists, so callers need no check of their own.
	if (ovb_softcp != nullptr)
		cb_flush_sc(ovb_softcp);
}
void rcb_avoid_fpga_pci_hang(void)
{
	if (rcb_softcp != nullptr)
		cb_flush_sc(rcb_softcp);
}

} // extern "C"
