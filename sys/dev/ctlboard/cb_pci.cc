// The seven control-board PCI drivers: each member's attach order, reset
// pulses, halt register and the board record it publishes.
#include "dev/ctlboard/ctlboard.h"
#include "dev/ctlboard/cb_sglink.h"

#include "dev/ctlboard/cb_craft.h"
#include "dev/ctlboard/cb_frame.h"
#include "dev/ctlboard/cb_mbus.h"
#include "dev/ctlboard/cb_ports.h"

#include "dev/pci/pcivar.h"
#include "i386/include/clock.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

extern "C" {
extern uint32_t ovb_fpga_has_PCI_fix;
extern struct pci_cfg *vltcb_parent_bridge_dev;
int cb_frame_attach(device_t dev, enum cb_member m, struct cb_softc **out);
void cb_frame_node(struct cb_softc *sc);
void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);
void cb_flush_sc(struct cb_softc *sc);
}

namespace {

struct cb_softc *sfccb_sc, *vltcb_sc;

uint32_t rd4(struct cb_softc *sc, uint32_t off) { return cb_rd(sc, off, 4); }

int cb_pll_check(struct cb_softc *sc, const char *who)
{
	int locked = (rd4(sc, 0xC0) >> 31) & 1;
	kern_log(LOG_INFO, "%s: %s locked\n", who, locked ? "is" : "is not");
	return locked;
}

} // namespace

extern "C" {

void ovb_init_8354_ge_phy(void)
{
	cb_wr_flush(ovb_softcp, 0xC0, 4, (rd4(ovb_softcp, 0xC0) & ~0xFF00u) | 0x1C00u);
}

void sfccb_init_8354_ge_phy(void)
{
	cb_wr(cbd_softcp, 0xC0, 4, (rd4(cbd_softcp, 0xC0) & 0xFFu) | 0xC00u);
}

// Only the low byte of the mask reaches the reset bits.
void sfccb_reset_device(uint32_t bits) { cb_pulse(cbd_softcp, 0xC0, 4, bits & 0xFF, 100); }

void vltcb_reset_device(uint32_t bits) { cb_pulse(cbd_softcp, 0xC0, 4, bits, 100); }

void rcb_reset_device(uint32_t bits) { cb_pulse(rcb_softcp, 0xC0, 1, bits, 0); }

} // extern "C"

namespace {

void ovb_resets(void)
{
	ovb_init_8354_ge_phy();
	static const uint32_t first[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
	for (uint32_t b : first)
		ovb_reset_device(b);
	static const uint32_t enhanced[] = {0x20000, 0x40000, 0x100000};
	if (ovb_type == 2)
		for (uint32_t b : enhanced)
			ovb_reset_device(b);
	ovb_reset_device(0x01);
	ovb_reset_device(0x80);
	DELAY(50000);
	ovb_check_8354_ge_phy_pll_lock();
}

void sfccb_device_init(void)
{
	sfccb_init_8354_ge_phy();
	static const uint32_t bits[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01, 0x80};
	for (uint32_t b : bits)
		sfccb_reset_device(b);
	DELAY(50000);
	sfccb_check_8354_ge_phy_pll_lock();
}

void vltcb_device_init(void) { vltcb_reset_device(0x1000000); }

// The settings every cbd-family and ovb board takes once it is up.
void cb_halt_and_enables(struct cb_softc *sc, uint32_t enable, int halt_width,
			 void (*halt)(void *, int))
{
	cb_wr_flush(sc, 0xCC, halt_width, 0);
	EVENTHANDLER_REGISTER(shutdown_post_sync, halt, sc, 10000);
	cb_wr_flush(sc, 0x00, 4, enable);
	cb_wr_flush(sc, 0x04, 4, enable);
}

int re_id(struct cb_softc *sc, enum cb_member m)
{
	return cb_re_id_at(m, sc != nullptr ? sc->regp : nullptr);
}

int ovb_get_re_id(void) { return re_id(ovb_softcp, CBM_OVB); }
int sfccb_get_re_id(void) { return re_id(sfccb_sc, CBM_SFCCB); }
int vltcb_get_re_id(void) { return re_id(vltcb_sc, CBM_VLTCB); }
int cb_hsk_get_re_id(void) { return re_id(cb_softcp, CBM_CB); }
int mcs_get_re_id(void) { return re_id(mcs_softcp, CBM_MCS); }
int rcb_get_re_id(void) { return re_id(rcb_softcp, CBM_RCB); }
int vuf_get_re_id(void) { return re_id(vuf_softcp, CBM_VUF); }
void cb_no_flush(void) {}

void sub_bus_report(device_t dev, int error, const char *what)
{
	if (error != 0)
		device_printf(dev, "couldn't attach %s\n", what);
	else if (bootverbose)
		device_printf(dev, "%s attached\n", what);
}

// A management-bus master as a child device of its board, attached at
// once (where the board's set-up expects its master).
void cb_child(device_t dev, const char *name)
{
	device_t child = device_add_child(dev, name, -1);
	if (child != nullptr)
		(void)device_probe_and_attach(child);
}

// The vuf board's instance variable 0 for its children: the FPGA
// register base.
int vuf_read_ivar(device_t dev, device_t, int index, uintptr_t *result)
{
	auto *sc = static_cast<struct cb_softc *>(device_get_softc(dev));
	if (index != 0 || sc->regp == nullptr)
		return ENOENT;
	*result = reinterpret_cast<uintptr_t>(sc->regp);
	return 0;
}

// A board's sub-bus attach table, run in order up to its empty entry.
typedef int (*cb_sw_fn)(void);
void cb_run_sw(const cb_sw_fn *sw)
{
	for (int i = 0; sw[i] != nullptr; i++)
		sw[i]();
}

const cb_sw_fn ovb_sw[] = {ovb_iic_attach, ovb_sglink_attach, ovb_vsc_attach, nullptr};
const cb_sw_fn ovb_enhanced_sw[] = {ovb_iic_attach, ovb_spi_attach, ovb_sglink_attach,
				    ovb_vsc_attach, nullptr};
const cb_sw_fn rcb_sw[] = {rcb_iic_attach, rcb_spi_attach, nullptr};
const cb_sw_fn sfccb_sw[] = {cbd_iic_attach, sfccb_spi_attach, nullptr};
const cb_sw_fn vltcb_sw[] = {cbd_iic_attach, vltcb_spi_attach, nullptr};

int vufdev_attach(device_t) { return 0; }
int vuf_iic_attach_dev(device_t) { return vuf_iic_attach(); }
int (*const vuf_sw[])(device_t) = {vufdev_attach, vuf_iic_attach_dev, nullptr};

} // namespace

extern "C" {

void ovb_re_halt_poweroff(void *arg, int howto) { cb_halt_at_shutdown(arg, howto); }
void sfccb_re_halt_poweroff(void *arg, int howto) { cb_halt_at_shutdown(arg, howto); }
void vltcb_re_halt_poweroff(void *arg, int howto) { cb_halt_at_shutdown(arg, howto); }
void rcb_re_halt_poweroff(void *arg, int howto) { cb_halt_at_shutdown(arg, howto); }
void cb_re_halt_poweroff(void *arg, int howto) { cb_halt_at_shutdown(arg, howto); }

int cbd_probe(device_t dev, uint16_t device_id)
{
	if (pci_get_device(dev) != device_id || pci_get_vendor(dev) != CB_PCI_VENDOR_ID)
		return ENXIO;
	device_set_desc(dev, device_id == 0x31 ? "Pindora Control Subsystem"
					       : "Morelta Control Subsystem");
	return -20;
}

int ovb_attach_zl30143(void)
{
	if (ovb_spi_zl30143_init() == 0)
		return 0;
	kern_log(LOG_ERR, "%s: failed to initialize zl30143 device\n", "ovb_attach");
	return -1;
}

void *ovb_get_regp(void) { return (void *)ovb_softcp->regp; }
void *cbd_get_regp(void) { return (void *)cbd_softcp->regp; }
void *cb_get_regp(void) { return cb_softcp != nullptr ? (void *)cb_softcp->regp : nullptr; }
void *mcs_get_regp(void) { return mcs_softcp != nullptr ? (void *)mcs_softcp->regp : nullptr; }
void *vuf_get_regp(void) { return (void *)vuf_softcp->regp; }
void *sfccb_get_regp(void) { return cbd_get_regp(); }
void *vltcb_get_regp(void) { return cbd_get_regp(); }
void ovb_set_type(int t) { ovb_type = (uint32_t)t; }
int cb_hsk_get_type(void) { return cb_hsk_type; }
void cb_hsk_set_type(int t) { cb_hsk_type = t; }
int ovb_check_8354_ge_phy_pll_lock(void)
{
	return cb_pll_check(ovb_softcp, "ovb_check_8354_ge_phy_pll_lock");
}
int sfccb_check_8354_ge_phy_pll_lock(void)
{
	return cb_pll_check(cbd_softcp, "sfccb_check_8354_ge_phy_pll_lock");
}

struct wek_cb_ops_t ovb_cb = {1, &ovb_sigps, ovb_get_re_id, ovb_get_regp,
			      ovb_avoid_fpga_pci_hang, nullptr};
struct wek_cb_ops_t mcs_cb = {2, &mcs_sigps, mcs_get_re_id, mcs_get_regp, cb_no_flush,
			      mcs_in_w52e_chassis};
struct wek_cb_ops_t vuf_cb = {3, &vuf_sigps, vuf_get_re_id, vuf_get_regp, cb_no_flush,
			      nullptr};
struct wek_cb_ops_t cb_hsk = {4, &cb_sigps, cb_hsk_get_re_id, cb_get_regp, cb_no_flush,
			      cb_hsk_get_type};
struct wek_cb_ops_t rcb_cb = {5, &rcb_sigps, rcb_get_re_id, rcb_get_regp,
			      rcb_avoid_fpga_pci_hang, nullptr};
struct wek_cb_ops_t sfccb_cb = {6, &cbd_sigps, sfccb_get_re_id, sfccb_get_regp, cb_no_flush,
				nullptr};
struct wek_cb_ops_t vltcb_cb = {7, &cbd_sigps, vltcb_get_re_id, vltcb_get_regp, cb_no_flush,
				nullptr};

} // extern "C"

// Only the first board with FPGA version 1.1 lacks the PCI fix: its
// register writes are then flushed.
extern "C" void ovb_decide_pci_fix(void)
{
	uint32_t ver = ovb_softcp != nullptr ? rd4(ovb_softcp, 0x60) : 0;
	ovb_fpga_has_PCI_fix = !(ovb_type == 1 && ((ver >> 8) & 0xFF) == 1 && (ver & 0xFF) == 1);
}

namespace {

int ovb_attach(device_t dev)
{
	struct cb_softc *sc;
	const struct cb_pci_id *id = cb_pci_lookup(CBM_OVB, pci_get_vendor(dev), pci_get_device(dev));
	ovb_pci_dev_id = pci_get_device(dev);
	ovb_type = id != nullptr ? (uint32_t)id->variant : 1;
	int error = cb_frame_attach(dev, CBM_OVB, &sc);
	if (error != 0)
		return error;
	ovb_resets();
	cb_frame_node(sc);
	device_printf(dev, "ovb: softc at %p, fpga regs at %p\n", (void *)sc, (void *)sc->regp);
	cb_run_sw(ovb_type == 2 ? ovb_enhanced_sw : ovb_sw);
	ovb_decide_pci_fix();
	if (ovb_type == 2)
		ovb_attach_zl30143();
	cb_halt_and_enables(sc, 0x10000, 4, ovb_re_halt_poweroff);
	cb_publish_board_ops(&ovb_cb, 0);
	ovb_init_oem_customer_id();
	if (ovb_type == 2)
		cb_wr_flush(sc, 0x88, 4, 0x10FA0);
	return 0;
}

int cbd_attach(device_t dev, enum cb_member m, struct cb_softc **keep)
{
	struct cb_softc *sc;
	int error = cb_frame_attach(dev, m, &sc);
	if (error == 0) {
		if (m == CBM_SFCCB)
			sfccb_device_init();
		else
			vltcb_device_init();
		cb_frame_node(sc);
		device_printf(dev, "cbd: softc at %p, fpga regs at %p\n", (void *)sc,
			      (void *)sc->regp);
		cb_run_sw(m == CBM_SFCCB ? sfccb_sw : vltcb_sw);
		*keep = sc;
		cb_halt_and_enables(sc, 0x10000, 4,
				    m == CBM_SFCCB ? sfccb_re_halt_poweroff : vltcb_re_halt_poweroff);
	}
	// The record's window must exist before the mastership code uses it.
	return cb_publish_board_ops(m == CBM_SFCCB ? &sfccb_cb : &vltcb_cb, error);
}

int sfccb_attach(device_t dev) { return cbd_attach(dev, CBM_SFCCB, &sfccb_sc); }
int vltcb_attach(device_t dev) { return cbd_attach(dev, CBM_VLTCB, &vltcb_sc); }

int rcb_attach(device_t dev)
{
	struct cb_softc *sc;
	int error = cb_frame_attach(dev, CBM_RCB, &sc);
	if (error != 0)
		return error;
	rcb_softcp = sc;
	rcb_reset_device(0x01);
	rcb_reset_device(0x10);
	cb_run_sw(rcb_sw);
	cb_frame_node(sc);
	cb_wr_flush(sc, 0x00, 4, 0x70000);
	cb_wr_flush(sc, 0x04, 4, 0x70000);
	cb_wr_flush(sc, 0xCC, 1, 0);
	EVENTHANDLER_REGISTER(shutdown_post_sync, rcb_re_halt_poweroff, sc, 10000);
	return cb_publish_board_ops(&rcb_cb, 0);
}

int vuf_attach(device_t dev)
{
	struct cb_softc *sc;
	int error = cb_frame_attach(dev, CBM_VUF, &sc);
	if (error != 0)
		return error;
	sc->enable_req = 0x10;
	cb_frame_node(sc);
	device_printf(dev, "vuf: softc at %p, fpga regs at %p\n", (void *)sc, (void *)sc->regp);
	for (int i = 0; vuf_sw[i] != nullptr; i++)
		vuf_sw[i](dev);
	cb_child(dev, "cmb");
	cb_child(dev, "gbus");
	craft_attach(CRAFT_VUF, sc);
	cb_wr(sc, 0x88, 1, 0xC0);
	cb_wr(sc, 0x90, 1, 1);
	cb_wr(sc, 0x98, 1, cb_rd(sc, 0x98, 1) | 1);
	return cb_publish_board_ops(&vuf_cb, 0);
}

int cb_attach(device_t dev)
{
	struct cb_softc *sc;
	const struct cb_pci_id *id = cb_pci_lookup(CBM_CB, pci_get_vendor(dev), pci_get_device(dev));
	cb_pci_dev_id = pci_get_device(dev);
	cb_hsk_type = id != nullptr ? id->variant : 0;
	int error = cb_frame_attach(dev, CBM_CB, &sc);
	if (error != 0)
		return error;
	sub_bus_report(dev, cb_iic_attach(), "iic");
	sub_bus_report(dev, cb_spi_attach(), "spi");
	cb_child(dev, "gbus");
	craft_attach(CRAFT_CB, sc);
	cb_frame_node(sc);
	wakeup(&cb_softcp);
	cb_wr(sc, 0xB4, 2, 0x80);
	cb_wr(sc, 0xB8, 1, 1);
	cb_wr(sc, 0xBC, 1, cb_rd(sc, 0xBC, 1) | 1);
	if (cb_hsk_type == 1)
		printf("cb: Detected multichassis capable CB for LCC \n");
	if (cb_hsk_type == 2)
		device_printf(dev, "Detected multichassis capable CB for SCC \n");
	uint32_t rev = cb_rd(sc, 0xD8, 2);
	if (cb_pci_dev_id != 0x34 && rev <= 4)
		device_printf(dev, "ERROR! FPGA rev 0x%x needs to be updated to rev 5 or higher\n",
			      rev);
	else if (cb_pci_dev_id != 0x34 && rev == 5)
		device_printf(dev, "ERROR! Proto 1 ethernet switch has bad PHY addresses\n");
	cb_pulse(sc, 0xD0, 1, 0x10, 10);
	if (cb_hsk_type == 0)
		cb_pulse(sc, 0xD0, 1, 0x80, 10);
	if (cb_pci_dev_id == 0x34) {
		cb_wr(sc, 0xDC, 1, 0);
		EVENTHANDLER_REGISTER(shutdown_post_sync, cb_re_halt_poweroff, sc, 10000);
	}
	cb_attached++;
	return cb_publish_board_ops(&cb_hsk, 0);
}

int mcs_attach(device_t dev)
{
	struct cb_softc *sc;
	int error = cb_frame_attach(dev, CBM_MCS, &sc);
	if (error != 0)
		return error;
	if (bootverbose)
		device_printf(dev, "fpga registers at 0x%p\n", (void *)sc->regp);
	cb_frame_node(sc);
	sub_bus_report(dev, mcs_iic_attach(), "iic");
	cb_child(dev, "cmb");
	craft_attach(CRAFT_MCS, sc);
	cb_wr(sc, 0x104, 1, 0xC0);
	cb_wr(sc, 0x108, 1, 1);
	cb_wr(sc, 0x10C, 1, cb_rd(sc, 0x10C, 1) | 1);
	cb_wr(sc, 0x114, 1, 0);
	cb_pulse(sc, 0x140, 1, 0x10, 10);
	cb_pulse(sc, 0x140, 1, 0x80, 10);
	mcs_attached++;
	return cb_publish_board_ops(&mcs_cb, 0);
}

int sfccb_probe(device_t dev) { return cbd_probe(dev, 0x31); }
int vltcb_probe(device_t dev) { return cbd_probe(dev, 0x4D); }

#define CB_PROBE(name, member) \
	int name##_probe(device_t dev) { return cb_probe_member(dev, member); }
CB_PROBE(ovb, CBM_OVB)
CB_PROBE(cb, CBM_CB)
CB_PROBE(mcs, CBM_MCS)
CB_PROBE(vuf, CBM_VUF)
CB_PROBE(rcb, CBM_RCB)

#define CB_DRIVER(name, member)                                                \
	kobj_method_t name##_methods[] = {KOBJMETHOD(device_probe, name##_probe), \
					  KOBJMETHOD(device_attach, name##_attach), \
					  {nullptr, nullptr}};                      \
	struct kobj_class name##_driver = {#name, name##_methods,                  \
					   sizeof(struct cb_softc), nullptr, 0, nullptr}

// The boards whose management-bus masters are their child devices.
#define CB_BUS_DRIVER(name, ...)                                                \
	kobj_method_t name##_methods[] = {KOBJMETHOD(device_probe, name##_probe), \
					  KOBJMETHOD(device_attach, name##_attach), \
					  KOBJMETHOD(bus_print_child, bus_generic_print_child), \
					  __VA_ARGS__ {nullptr, nullptr}};          \
	struct kobj_class name##_driver = {#name, name##_methods,                  \
					   sizeof(struct cb_softc), nullptr, 0, nullptr}

CB_DRIVER(ovb, CBM_OVB);
CB_BUS_DRIVER(cb);
CB_BUS_DRIVER(mcs);
CB_BUS_DRIVER(vuf, KOBJMETHOD(bus_read_ivar, vuf_read_ivar),);
CB_DRIVER(rcb, CBM_RCB);
CB_DRIVER(sfccb, CBM_SFCCB);
CB_DRIVER(vltcb, CBM_VLTCB);

devclass_t ovb_devclass, cb_devclass, mcs_devclass, vuf_devclass, rcb_devclass,
	sfccb_devclass, vltcb_devclass;

} // namespace

DRIVER_MODULE(ovb, pci, ovb_driver, ovb_devclass, nullptr, nullptr);
DRIVER_MODULE(cb, pci, cb_driver, cb_devclass, nullptr, nullptr);
DRIVER_MODULE(mcs, pci, mcs_driver, mcs_devclass, nullptr, nullptr);
DRIVER_MODULE(vuf, pci, vuf_driver, vuf_devclass, nullptr, nullptr);
DRIVER_MODULE(rcb, pci, rcb_driver, rcb_devclass, nullptr, nullptr);
DRIVER_MODULE(sfccb, pci, sfccb_driver, sfccb_devclass, nullptr, nullptr);
DRIVER_MODULE(vltcb, pci, vltcb_driver, vltcb_devclass, nullptr, nullptr);
