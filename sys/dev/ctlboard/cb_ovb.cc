// The Olvex board's own parts: the OEM customer id kept in the midplane's
// ID EEPROM, read over the board's I2C port once the board is up.
#include "dev/ctlboard/cb_ports.h"
#include "dev/ctlboard/cb_frame.h"
#include "dev/ctlboard/cb_sglink.h"

#include <stddef.h>

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);

extern "C" {
uint32_t customer_id;
}

namespace {

constexpr unsigned MIDPLANE_GROUP = 1, MIDPLANE_ADDR = 0x51, CUSTOMER_ID_OFF = 0x33;
constexpr uint32_t RETRY_BIT = 1u << 29, SLOT0_BIT = 1u << 27;

int read_once(uint8_t *out)
{
	uint8_t b = 0;
	int e = iic_sys_read(MIDPLANE_GROUP, MIDPLANE_ADDR, CUSTOMER_ID_OFF, 1, &b);
	if (e == 0)
		*out = b;
	return e;
}

} // namespace

// With the retry bit set both engines may read at once: the one in slot 1
// backs off a little less each time.
extern "C" void ovb_init_oem_customer_id(void)
{
	if (ovb_softcp == nullptr)
		return;
	uint32_t r14 = cb_rd(ovb_softcp, 0x14, 4);
	uint8_t id = 0;
	bool ok = false;
	if (r14 & RETRY_BIT) {
		for (int i = 0; i < 5 && !ok; i++) {
			if (!(r14 & SLOT0_BIT))
				DELAY(10000 - 2000 * i);
			ok = read_once(&id) == 0;
			if (!ok) {
				kern_log(LOG_WARNING,
					 "%s: failed to read customer_id from ideeprom, retry %d\n",
					 "ovb_init_oem_customer_id", i + 1);
				iic_ctlr_init();
			}
		}
	} else {
		ok = read_once(&id) == 0;
	}
	if (!ok) {
		kern_log(LOG_ERR, "%s: failed to read customer_id from midplane ideeprom\n",
			 "ovb_init_oem_customer_id");
		return;
	}
	customer_id = id;
	kern_log(LOG_NOTICE, "customer_id = 0x%x\n", customer_id);
}

namespace {

// The clock chip's set-up, register and value, in the order it needs.
constexpr uint8_t zl30143_setup[][2] = {
	{0x01, 0x00}, {0x24, 0xFF}, {0x25, 0xFF}, {0x26, 0xFF}, {0x27, 0xFF}, {0x64, 0x08},
	{0x68, 0x00}, {0x64, 0x00}, {0x50, 0x00}, {0x60, 0xA0}, {0x1F, 0x02}, {0x36, 0x85},
	{0x48, 0x81}, {0x38, 0x7E}, {0x39, 0x09}, {0x4A, 0x7E}, {0x4B, 0x09}, {0x3E, 0x05},
	{0x3F, 0x00}, {0x37, 0x05}, {0x49, 0x01},
};
static_assert(sizeof(zl30143_setup) / sizeof(zl30143_setup[0]) == 21);

} // namespace

extern "C" void ovb_reset_device(uint32_t bits) { cb_pulse(ovb_softcp, 0xC0, 4, bits, 100); }

// The enhanced board's ZL30143 on SPI chip 0: 0, or -1 (attach goes on).
extern "C" int ovb_spi_zl30143_init(void)
{
	if (!spi_init_done || ovb_softcp == nullptr || spi_sc != ovb_softcp) {
		kern_log(LOG_ERR, "%s: spi dev is not initialized\n", "ovb_spi_zl30143_init");
		return -1;
	}
	ovb_reset_device(0x01);
	DELAY(50000);
	uint8_t st;
	if (ovb_spi_read_byte(0, 0x00, &st) != 0)
		return -1;
	if (!(st & 0x80)) {
		kern_log(LOG_ERR, "%s: zl30143 dev not ready\n", "ovb_spi_zl30143_init");
		return -1;
	}
	for (const auto &w : zl30143_setup)
		if (ovb_spi_write_byte(0, w[0], w[1]) != 0)
			return -1;
	printf("spi: zl30143 clock initialized to 19.44 MHz\n");
	return 0;
}

// The board's register, MII, clock-selection and PHY-reset commands.

SYSCTL_DECL(_hw_re);
SYSCTL_UINT(_hw_re, OID_AUTO, ovb_type, CTLFLAG_RD, &ovb_type, 0, "QY Controller Board type");

namespace {

uint32_t rd4(uint32_t off) { return cb_rd(ovb_softcp, off, 4); }
void wr4(uint32_t off, uint32_t v) { cb_wr_flush(ovb_softcp, off, 4, v); }

constexpr cb_reg_cmd ovb_reg_cmds[] = {
	{0x40046D01, 0x14, CB_RD32}, {0x40046D04, 0x3C, CB_RD32}, {0x40046D06, 0x3C, CB_RD32},
	{0x80046D05, 0x3C, CB_WR32}, {0x80046D07, 0x3C, CB_WR32}, {0x40046D08, 0x28, CB_RD32},
	{0x80046D09, 0x28, CB_WR32}, {0x80046D19, 0x28, CB_WR32}, {0x40046D0A, 0x30, CB_RD32},
	{0x80046D0C, 0x30, CB_WR32}, {0x40046D0B, 0x34, CB_RD32}, {0x80046D0D, 0x34, CB_WR32},
	{0x40046D0E, 0x08, CB_RD32}, {0x80046D0F, 0x08, CB_WR32}, {0x40046D17, 0x1C, CB_RD32},
	{0x80046D18, 0x38, CB_WR32}, {0x40046D1B, 0x20, CB_RD32}, {0x80046D1C, 0x20, CB_WR32},
	{0x40046D1D, 0x24, CB_RD32}, {0x80046D1E, 0x24, CB_WR32}, {0x40046D22, 0x60, CB_RD32},
};

struct ovb_clock_rec {
	uint32_t primary;
	uint32_t secondary;
	uint16_t op;
	uint16_t pad;
};
static_assert(sizeof(ovb_clock_rec) == 12 && offsetof(ovb_clock_rec, op) == 8);

constexpr int NPORTS = 12;

int lowest_bit(uint32_t bits)
{
	for (int p = 0; p < NPORTS; p++)
		if (bits & (1u << p))
			return p;
	return -1;
}

// Every port's 5-bit field carries v, port s's carries 0.
void routing_words(int s, uint32_t v, uint32_t w[2])
{
	w[0] = w[1] = 0;
	for (int p = 0; p < NPORTS; p++)
		w[p / 6] |= (p == s ? 0 : v) << (5 * (p % 6));
}

int ovb_clock(ovb_clock_rec *r)
{
	uint32_t d4 = rd4(0xD4), w[2];
	switch (r->op) {
	case 1:
		if ((d4 & 0xFFF) != 0xFFF && lowest_bit(d4) >= 0)
			r->primary = (uint32_t)lowest_bit(d4);
		if (((d4 >> 16) & 0xFFF) != 0xFFF && lowest_bit(d4 >> 16) >= 0)
			r->secondary = (uint32_t)lowest_bit(d4 >> 16);
		return 0;
	case 2:
	case 3: {
		// The port comes from user space: a shift past the fields is refused.
		uint32_t s = r->op == 2 ? r->primary : r->secondary;
		if (s >= NPORTS)
			return EINVAL;
		if (r->op == 2) {
			wr4(0xD4, (d4 & 0xFFFFF000u) | 1u << s);
			routing_words((int)s, s, w);
			wr4(0xD8, w[0]);
			wr4(0xDC, w[1]);
		} else {
			wr4(0xD4, (d4 & 0xF000FFFFu) | 1u << (16 + s));
			routing_words((int)s, s + 16, w);
			wr4(0xE4, w[0]);
			wr4(0xE8, w[1]);
		}
		return 0;
	}
	case 4: wr4(0xD4, d4 | 0xFFF); return 0;
	case 5: wr4(0xD4, d4 | 0xFFF0000u); return 0;
	}
	return ENODEV;
}

} // namespace

extern "C" {

int ovb_mii_read_reg(int phy, int reg, uint16_t *v)
{
	return cb_mii_cycle(ovb_softcp, "ovb", phy, reg, false, v);
}

int ovb_mii_write_reg(int phy, int reg, uint16_t v)
{
	return cb_mii_cycle(ovb_softcp, "ovb", phy, reg, true, &v);
}

// The source selection for kernel callers: the ioctl's operations 1-5.
// A port past the twelve is refused; without the board, ENODEV.
int ovb_synce_read_reg(uint32_t *primary, uint32_t *secondary)
{
	if (ovb_softcp == nullptr)
		return ENODEV;
	ovb_clock_rec r{*primary, *secondary, 1, 0};
	ovb_clock(&r);
	*primary = r.primary;
	*secondary = r.secondary;
	return 0;
}

static int ovb_synce_select(uint16_t op, uint32_t pri, uint32_t sec)
{
	if (ovb_softcp == nullptr)
		return ENODEV;
	ovb_clock_rec r{pri, sec, op, 0};
	return ovb_clock(&r);
}

int ovb_synce_write_pri_reg(int port) { return ovb_synce_select(2, (uint32_t)port, 0); }

int ovb_synce_write_sec_reg(int port) { return ovb_synce_select(3, 0, (uint32_t)port); }

int ovb_synce_reset_reg(int primary) { return ovb_synce_select(primary ? 4 : 5, 0, 0); }

void ovb_reset_8727_device(uint32_t bits)
{
	wr4(0xC0, rd4(0xC0) | bits);
	DELAY(1000);
	wr4(0xC0, rd4(0xC0) & ~bits);
	DELAY(1000);
}

// ovb's own commands; CB_NOT_MINE sends the rest to the frame's.
int ovb_ioctl(struct cb_softc *sc, u_long cmd, caddr_t data)
{
	if (sc == nullptr || sc != ovb_softcp)
		return ENODEV;
	int e = cb_reg_cmd_run(sc, ovb_reg_cmds, (int)(sizeof(ovb_reg_cmds) / sizeof(ovb_reg_cmds[0])),
			       cmd, data);
	if (e != CB_NOT_MINE)
		return e;
	auto *w = reinterpret_cast<uint32_t *>(data);
	switch (cmd) {
	case 0x40186D02:
		w[0] = w[1] = rd4(0x28);
		w[2] = rd4(0x38);
		w[3] = rd4(0x2C);
		w[4] = rd4(0x30);
		w[5] = rd4(0x34);
		return 0;
	case 0x80186D03:
		wr4(0x28, w[0]);
		wr4(0x38, w[2]);
		wr4(0x28, w[1]);
		wr4(0x2C, w[3]);
		wr4(0x30, w[4]);
		wr4(0x34, w[5]);
		return 0;
	case 0x80046D24:
		ovb_reset_8727_device(1u << 19);
		return 0;
	case 0xC00C6D1F: return cb_mii_ioctl(sc, "ovb", data);
	case 0x80087323: {
		auto *w = reinterpret_cast<int32_t *>(data);
		return w == nullptr ? EINVAL : ovb_handle_event(w[0], w[1]);
	}
	case 0xC00C6D21: return ovb_clock(reinterpret_cast<ovb_clock_rec *>(data));
	case 0xC0026D20:
		iic_hw_delay_usec = *reinterpret_cast<uint16_t *>(data) / 40;
		return 0;
	}
	return CB_NOT_MINE;
}

} // extern "C"
