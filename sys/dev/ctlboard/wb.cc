// The Winbond hardware monitor: found through the super-I/O configuration
// space (logical device 0x0B), read through its index/data window with the
// bank register 0x4E. One lock keeps each command's sequence whole.
#include "dev/ctlboard/wb.h"

#include "dev/ctlboard/gpio.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "isa/isavar.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" device_t bios_dev;
extern "C" {
uint16_t g_index_reg, g_data_reg;
}

namespace {

struct bitpos {
	uint8_t reg, bit;
};
struct fan_info_t {
	uint8_t count_reg;
	uint8_t count; // the last read
	bitpos div[3];
};
fan_info_t fan_info[5] = {
	{0x28, 0, {{0x47, 4}, {0x47, 5}, {0x5D, 5}}}, {0x29, 0, {{0x47, 6}, {0x47, 7}, {0x5D, 6}}},
	{0x2A, 0, {{0x4B, 6}, {0x4B, 7}, {0x5D, 7}}}, {0x3F, 0, {{0x59, 0}, {0x59, 1}, {0x4C, 7}}},
	{0x53, 0, {{0x59, 2}, {0x59, 3}, {0x59, 7}}},
};
struct fan_mode {
	uint8_t reg, bit, value_reg;
};
constexpr fan_mode fan_modes[5] = {
	{0x04, 0, 0x01}, {0x04, 1, 0x03}, {0x12, 0, 0x11}, {0x62, 6, 0x61}, {0x12, 0, 0x11}};

struct mtx wb_mtx;
struct wb_softc wb_sc0;
struct cdev *wb_cdev;

void cfg_wr(uint8_t reg, uint8_t v)
{
	gpio_outb(0x2E, reg);
	gpio_outb(0x2F, v);
}

uint8_t cfg_rd(uint8_t reg)
{
	gpio_outb(0x2E, reg);
	return gpio_inb(0x2F);
}

void cfg_enter(void)
{
	gpio_outb(0x2E, 0x87);
	gpio_outb(0x2E, 0x87);
	cfg_wr(0x07, 0x0B);
}

void cfg_leave(void) { gpio_outb(0x2E, 0xAA); }

uint8_t mon_rd(uint8_t reg)
{
	gpio_outb(g_index_reg, reg);
	return gpio_inb(g_data_reg);
}

void mon_wr(uint8_t reg, uint8_t v)
{
	gpio_outb(g_index_reg, reg);
	gpio_outb(g_data_reg, v);
}

void bank(uint8_t b) { mon_wr(0x4E, b); }

int mon_bit(bitpos p) { return (mon_rd(p.reg) >> p.bit) & 1; }

void set_mon_bit(bitpos p, int v)
{
	uint8_t b = mon_rd(p.reg);
	mon_wr(p.reg, v ? (uint8_t)(b | 1u << p.bit) : (uint8_t)(b & ~(1u << p.bit)));
}

void put16(struct wb_req *r, uint16_t v) { memcpy(r, &v, 2); }

// A count of 0 (no pulses seen) reads as speed 0.
uint16_t fan_speed(int fan)
{
	fan_info_t &f = fan_info[fan];
	bank(fan == 4 ? 5 : 0);
	f.count = mon_rd(f.count_reg);
	bank(0);
	int d = mon_bit(f.div[0]) | mon_bit(f.div[1]) << 1 | mon_bit(f.div[2]) << 2;
	uint32_t div = (uint8_t)(1u << d);
	return f.count == 0 ? 0 : (uint16_t)(1350000u / (div * f.count));
}

void fan_pwm(int fan, struct wb_req *r)
{
	const fan_mode &m = fan_modes[fan];
	bank(0);
	bool was = mon_bit({m.reg, m.bit});
	set_mon_bit({m.reg, m.bit}, 0);
	if (was)
		r->value = (uint8_t)(r->value << 2 | (mon_rd(m.value_reg) & 3));
}

uint16_t temperature(int sensor)
{
	if (sensor == 0) {
		bank(0);
		return mon_rd(0x27);
	}
	bank((uint8_t)sensor);
	uint8_t t = mon_rd(0x50);
	(void)mon_rd(0x51);
	return t;
}

void fan_divisor(int fan, uint8_t v)
{
	bank(0);
	for (int i = 0; i < 3; i++)
		set_mon_bit(fan_info[fan].div[i], (v >> i) & 1);
}

int wb_command(u_long cmd, struct wb_req *r)
{
	bool fan_cmd = cmd == 0xC0047A12 || cmd == 0xC0047A13 || cmd == 0xC0047A15;
	if ((fan_cmd && r->index > 4) || (cmd == 0xC0047A14 && r->index > 2))
		return EINVAL;
	switch (cmd) {
	case 0xC0047A12: put16(r, fan_speed(r->index)); break;
	case 0xC0047A13: fan_pwm(r->index, r); break;
	case 0xC0047A14: put16(r, temperature(r->index)); break;
	case 0xC0047A15: fan_divisor(r->index, r->value); break;
	}
	return 0;
}

int wb_open(struct cdev *, int, int, struct thread *) { return 0; }
int wb_close(struct cdev *, int, int, struct thread *) { return 0; }

int wb_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *)
{
	if (data == nullptr)
		return 0;
	mtx_lock(&wb_mtx);
	cfg_enter();
	int e = wb_command(cmd, reinterpret_cast<struct wb_req *>(data));
	cfg_leave();
	mtx_unlock(&wb_mtx);
	return e;
}

constexpr struct cdevsw make_wb_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_name = "wb";
	c.d_open = wb_open;
	c.d_close = wb_close;
	c.d_ioctl = wb_ioctl;
	return c;
}
constinit struct cdevsw wb_cdevsw = make_wb_cdevsw();

} // namespace

extern "C" int wb_start(device_t lpc, struct wb_softc *sc)
{
	if (sc == nullptr)
		sc = &wb_sc0;
	if (!mtx_initialized(&wb_mtx))
		mtx_init(&wb_mtx, "wb", nullptr, MTX_DEF);
	sc->index_port = 0x2E;
	sc->data_port = 0x2F;
	if (wb_cdev == nullptr) {
		wb_cdev = make_dev(&wb_cdevsw, 0, 0, 0, 0600, "wb");
		wb_cdev->si_drv1 = sc;
	}
	sc->cdev = wb_cdev;
	if (lpc == nullptr || pci_get_devid(lpc) != 0x29168086)
		return EINVAL;
	kern_log(LOG_DEBUG, "Enabling the 0x2e/0x2f access\n");
	pci_write_config(lpc, 0x82, pci_read_config(lpc, 0x82, 2) | 0x1000, 2);
	mtx_lock(&wb_mtx);
	gpio_outb(0x2E, 0x87);
	gpio_outb(0x2E, 0x87);
	uint8_t id0 = cfg_rd(0x20), id1 = cfg_rd(0x21);
	cfg_wr(0x07, 0x0B);
	kern_log(LOG_DEBUG, "\n<WINBOND> Hardware Monitor State - %s",
		 cfg_rd(0x30) != 0 ? "Enabled" : "Disabled");
	uint16_t base = (uint16_t)(cfg_rd(0x60) << 8 | cfg_rd(0x61));
	g_index_reg = (uint16_t)(base + 5);
	g_data_reg = (uint16_t)(base + 6);
	cfg_leave();
	mtx_unlock(&wb_mtx);
	kern_log(LOG_DEBUG, "\n<WINBOND>Chip ID %x %x\n", id0, id1);
	return 0;
}

namespace {

void wbidentify(driver_t *, device_t parent) { BUS_ADD_CHILD(parent, 30, "wb", 0); }

int wbprobe(device_t dev)
{
	if (qvt_re_type != 80 || isa_get_logicalid(dev) != 0)
		return ENXIO;
	device_set_desc(dev, "Winbond ChipSet");
	bus_set_resource(dev, SYS_RES_IOPORT, 0, 0x2E, 2);
	return 0;
}

int wbattach(device_t dev)
{
	auto *sc = static_cast<struct wb_softc *>(device_get_softc(dev));
	sc->dev = dev;
	return wb_start(bios_dev, sc);
}

kobj_method_t wb_methods[] = {KOBJMETHOD(device_identify, wbidentify),
			      KOBJMETHOD(device_probe, wbprobe),
			      KOBJMETHOD(device_attach, wbattach),
			      {nullptr, nullptr}};
struct kobj_class wb_driver = {"wb", wb_methods, sizeof(struct wb_softc), nullptr, 0, nullptr};
devclass_t wb_devclass;

} // namespace

DRIVER_MODULE(wb, isa, wb_driver, wb_devclass, nullptr, nullptr);
