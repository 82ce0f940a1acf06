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
//   debug.gpiomodel.board       1: register a board ioctl handler that
//                               answers the command's low byte as an errno
//                               (0 with the same command unregisters)

#include "dev/ctlboard/gpio.h"
#include "dev/pci/pci_private.h"
#include "dev/pci/pcivar.h"
#include "i386/include/pci_cfgreg.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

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
uint8_t sio_index;
bool sio_config_mode;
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

int (*prev_read)(int, int, int, int, int, uint32_t *);
int (*prev_write)(int, int, int, int, uint32_t, int);

int sim_read(int bus, int slot, int func, int reg, int bytes, uint32_t *value)
{
	if (bus != 0 || slot != SLOT || func != 0)
		return prev_read != nullptr ? prev_read(bus, slot, func, reg, bytes, value) : 0;
	uint32_t v = cfg_dword(reg) >> (8 * (reg & 3));
	*value = bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
	return 1;
}

int sim_write(int bus, int slot, int func, int reg, uint32_t data, int bytes)
{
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

uint8_t *byte_at(uint16_t port, bool *w1c)
{
	*w1c = false;
	if (port >= GPIO && port < GPIO + 64)
		return &r.gpio[port - GPIO];
	if (port >= ACPI && port < ACPI + 64) {
		uint16_t o = port - ACPI;
		*w1c = o <= 1 || o == 0x2A || o == 0x2B;
		return &r.acpi[o];
	}
	if (port >= SIO && port < SIO + 128) {
		uint16_t o = port - SIO;
		*w1c = o == 0 || (o >= 5 && o <= 10);
		return &r.sio[o];
	}
	return nullptr;
}

uint8_t io_in(uint16_t port)
{
	if (port == 0x2F)
		return sio_config_mode ? r.sio_cfg[sio_index] : 0xFF;
	bool w1c;
	uint8_t *b = byte_at(port, &w1c);
	return b != nullptr ? *b : 0xFF;
}

void io_out(uint16_t port, uint8_t v)
{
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
		if (sio_config_mode && sio_index != 0x20)
			r.sio_cfg[sio_index] = v;
		return;
	}
	bool w1c;
	uint8_t *b = byte_at(port, &w1c);
	if (b != nullptr)
		*b = w1c ? (uint8_t)(*b & ~v) : v;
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

SYSCTL_NODE(_debug, OID_AUTO, gpiomodel, CTLFLAG_RW, nullptr, "GPIO chip models");
SYSCTL_INT(_debug_gpiomodel, OID_AUTO, real_chips, CTLFLAG_RD, &real_chips, 0,
	   "Chip slots the machine's own discovery filled");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, regs, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
	    sysctl_regs, "S", "The modelled registers");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, poke, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_poke,
	    "I", "Set bits in a modelled register");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, op, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_op,
	    "S", "One call of the GPIO forwarding functions");
SYSCTL_PROC(_debug_gpiomodel, OID_AUTO, board, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_board, "I", "A board ioctl handler answering the command's low byte");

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
	device_t keep = bios_dev;
	bios_dev = dinfo->cfg.child;
	gpio_chip_init();
	bios_dev = keep;
	gpio_make_node();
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
