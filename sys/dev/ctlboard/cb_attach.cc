// PCI identities of the control-board members, the routing-engine slot
// each board reports and the shutdown halt code.
#include "dev/ctlboard/ctlboard.h"

#include "sys/errno.h"
#include "sys/reboot.h"

namespace {

constexpr struct cb_pci_id cb_pci_ids[] = {
	{CBM_OVB, 0x1E, "Olvex Control Subsystem", 1},
	{CBM_OVB, 0x4E, "Olvex Enhanced Control Subsystem", 2},
	{CBM_CB, 0x06, "Corvane Control Board", 0},
	{CBM_CB, 0x14, "Corvane Multichassis Capable Control Board", 1},
	{CBM_CB, 0x34, "Corvane Multichassis Capable Control Board", 1},
	{CBM_CB, 0x15, "Corvane Multichassis Capable Control Board for SCC", 2},
	{CBM_MCS, 0x03, "Corvane Miscellaneous Control Subsystem", -1},
	{CBM_RCB, 0x1D, "W309 Control Subsystem", -1},
	{CBM_VUF, 0x0D, "Tessaru Control Subsystem", -1},
	{CBM_SFCCB, 0x31, "Pindora Control Subsystem", -1},
	{CBM_VLTCB, 0x4D, "Morelta Control Subsystem", -1},
};

// Where each board keeps the slot bit: register, width in bytes, bit,
// and whether the slot is one minus the bit.
struct cb_slot_src {
	uint32_t reg;
	uint8_t width;
	uint8_t bit;
	bool invert;
};

// In member order (C++ has no array designators).
static_assert(CBM_OVB == 0 && CBM_SFCCB == 1 && CBM_VLTCB == 2 && CBM_CB == 3 &&
	      CBM_MCS == 4 && CBM_RCB == 5 && CBM_VUF == 6 && CBM_COUNT == 7);
constexpr cb_slot_src cb_slot_srcs[CBM_COUNT] = {
	/* OVB */ {0x14, 4, 27, true},  /* SFCCB */ {0x14, 4, 27, true},
	/* VLTCB */ {0x14, 4, 27, true}, /* CB */ {0x20, 1, 2, false},
	/* MCS */ {0x20, 1, 2, false},  /* RCB */ {0x14, 4, 27, false},
	/* VUF */ {0xC8, 4, 3, false},
};

} // namespace

extern "C" const struct cb_pci_id *cb_pci_lookup(enum cb_member m, uint16_t vendor,
						 uint16_t device)
{
	if (vendor != CB_PCI_VENDOR_ID)
		return nullptr;
	for (const auto &id : cb_pci_ids)
		if (id.member == m && id.device == device)
			return &id;
	return nullptr;
}

extern "C" int cb_re_id_at(enum cb_member m, const volatile void *regp)
{
	if (regp == nullptr || m < 0 || m >= CBM_COUNT)
		return -1;
	const cb_slot_src &s = cb_slot_srcs[m];
	auto base = static_cast<const volatile uint8_t *>(regp);
	uint32_t v = s.width == 1 ? base[s.reg]
				  : *reinterpret_cast<const volatile uint32_t *>(base + s.reg);
	int bit = (v >> s.bit) & 1;
	return s.invert ? 1 - bit : bit;
}

extern "C" uint32_t cb_halt_code(int howto)
{
	return (howto & HOWTO_POWEROFF) != 0 ? 3 : 1;
}

// The platform's mastership code writes through the record's window, so
// a board whose attach failed keeps the default record in place.
extern "C" int cb_publish_board_ops(struct wek_cb_ops_t *rec, int attach_error)
{
	if (attach_error != 0 || rec == nullptr || wek == nullptr || wek->wek_ops == nullptr)
		return attach_error != 0 ? attach_error : ENXIO;
	wek->wek_ops->cb = rec;
	return 0;
}
