// The boards' own register commands (group 'm'): tables of command →
// register, the record commands, MII cycles and the register-by-offset
// pair of the W309, Pindora and Morelta boards.
#include "dev/ctlboard/cb_ports.h"

#include <stddef.h>

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);

// One table row: the word (or low byte) in or out of one register.
extern "C" int cb_reg_cmd_run(struct cb_softc *sc, const struct cb_reg_cmd *t, int n,
			      unsigned long cmd, char *data)
{
	for (int i = 0; i < n; i++) {
		if (t[i].cmd != cmd)
			continue;
		auto *w = reinterpret_cast<uint32_t *>(data);
		switch (t[i].kind) {
		case CB_RD32: *w = cb_rd(sc, t[i].reg, 4); break;
		case CB_WR32: cb_wr_flush(sc, t[i].reg, 4, *w); break;
		case CB_RD8: *reinterpret_cast<uint8_t *>(data) = (uint8_t)cb_rd(sc, t[i].reg, 4); break;
		case CB_WR8: cb_wr_flush(sc, t[i].reg, 4, *reinterpret_cast<uint8_t *>(data)); break;
		}
		return 0;
	}
	return CB_NOT_MINE;
}

// The MII port at 0xB4 (command), 0xB8 (address), 0xBC (data): 0 or -1.
extern "C" int cb_mii_cycle(struct cb_softc *sc, const char *who, int phy, int reg, bool write,
			    uint16_t *v)
{
	cb_wr_flush(sc, 0xB8, 4, (((uint32_t)phy * 32) & 0x3E0) | ((uint32_t)reg & 0x1F));
	if (write)
		cb_wr_flush(sc, 0xBC, 4, *v);
	cb_wr_flush(sc, 0xB4, 4, write ? 2 : 3);
	for (int i = 0; i < 20; i++) {
		if (!(cb_rd(sc, 0xB4, 4) & 2)) {
			if (!write)
				*v = (uint16_t)cb_rd(sc, 0xBC, 4);
			return 0;
		}
		DELAY(1);
	}
	kern_log(LOG_ERR, "%s: mii %s timed out\n", who, write ? "write" : "read");
	return -1;
}

extern "C" int cb_mii_ioctl(struct cb_softc *sc, const char *who, char *data)
{
	auto *m = reinterpret_cast<struct cb_mii_rec *>(data);
	return cb_mii_cycle(sc, who, m->phy, (int)m->reg, m->read == 0, &m->value) == 0 ? 0
											: ETIMEDOUT;
}

namespace {

struct cb_regoff {
	uint32_t offset;
	uint32_t value;
};
static_assert(sizeof(cb_regoff) == 8);

// Register by offset: the window check on (offset, 4), the word at the
// offset with its two low bits cleared.
int regoff(struct cb_softc *sc, const char *name, bool set, char *data)
{
	auto *r = reinterpret_cast<cb_regoff *>(data);
	if (cb_window_check(sc->member, r->offset, 4) != 0) {
		if (!set)
			kern_log(LOG_NOTICE, "%s: offset 0x%08x\n", name, r->offset);
		return EIO;
	}
	if (set)
		cb_wr_flush(sc, r->offset & ~3u, 4, r->value);
	else
		r->value = cb_rd(sc, r->offset & ~3u, 4);
	return 0;
}

// Five words to or from registers in record order, written in set order.
struct five {
	uint16_t regs[5];
	uint8_t set_order[5];
};

void five_get(struct cb_softc *sc, const five &f, char *data)
{
	auto *w = reinterpret_cast<uint32_t *>(data);
	for (int i = 0; i < 5; i++)
		w[i] = cb_rd(sc, f.regs[i], 4);
}

void five_set(struct cb_softc *sc, const five &f, char *data, bool flush)
{
	auto *w = reinterpret_cast<uint32_t *>(data);
	for (int k = 0; k < 5; k++) {
		int i = f.set_order[k];
		if (flush)
			cb_wr_flush(sc, f.regs[i], 4, w[i]);
		else
			cb_wr(sc, f.regs[i], 4, w[i]);
	}
}

// The five-word record of cbd and rcb: 0x30, 0x28, 0x38, 0x2C, 0x34, set
// as 0x30, 0x38, 0x28, 0x2C, 0x34.
constexpr five core_five = {{0x30, 0x28, 0x38, 0x2C, 0x34}, {0, 2, 1, 3, 4}};
// sfccb's own: 0x28, 0x2C, 0x30, 0x34, 0x38, set from 0x2C first.
constexpr five sfccb_five = {{0x28, 0x2C, 0x30, 0x34, 0x38}, {1, 0, 2, 3, 4}};

constexpr cb_reg_cmd cbd_cmds[] = {
	{0x40046D01, 0x14, CB_RD32}, {0x40016D04, 0x3C, CB_RD8},  {0x80016D05, 0x3C, CB_WR8},
	{0x40046D06, 0x30, CB_RD32}, {0x80046D07, 0x30, CB_WR32}, {0x40046D08, 0x34, CB_RD32},
	{0x80046D09, 0x34, CB_WR32}, {0x40016D0A, 0x08, CB_RD8},  {0x80016D0B, 0x08, CB_WR8},
	{0x40046D0F, 0x04, CB_RD32}, {0x80046D11, 0x00, CB_WR32}, {0x40046D12, 0x1C, CB_RD32},
	{0x80046D13, 0x38, CB_WR32}, {0x80046D14, 0x28, CB_WR32}, {0x40046D15, 0x2C, CB_RD32},
	{0x40046D16, 0x20, CB_RD32}, {0x80046D17, 0x20, CB_WR32}, {0x40046D18, 0x24, CB_RD32},
	{0x80046D19, 0x24, CB_WR32},
};

constexpr cb_reg_cmd sfccb_cmds[] = {
	{0x80046D20, 0x2C, CB_WR32}, {0x40046D21, 0x28, CB_RD32}, {0x80046D22, 0x28, CB_WR32},
};

constexpr cb_reg_cmd vltcb_cmds[] = {
	{0x40046D21, 0xD4, CB_RD32}, {0x40046D22, 0xE8, CB_RD32},
};

constexpr cb_reg_cmd rcb_cmds[] = {
	{0x40046D01, 0x14, CB_RD32}, {0x40046D04, 0x3C, CB_RD32}, {0x80046D05, 0x3C, CB_WR32},
	{0x40046D06, 0x30, CB_RD32}, {0x80046D07, 0x30, CB_WR32}, {0x40046D08, 0x34, CB_RD32},
	{0x80046D09, 0x34, CB_WR32}, {0x40046D0A, 0x08, CB_RD32}, {0x80046D0B, 0x08, CB_WR32},
	{0x40046D11, 0x00, CB_RD32}, {0x80046D12, 0x00, CB_WR32}, {0x40046D13, 0x1C, CB_RD32},
	{0x80046D14, 0x38, CB_WR32}, {0x80046D15, 0x28, CB_WR32}, {0x40046D17, 0x20, CB_RD32},
	{0x80046D18, 0x20, CB_WR32}, {0x40046D19, 0x24, CB_RD32}, {0x80046D1A, 0x24, CB_WR32},
};

#define RUN(t) cb_reg_cmd_run(sc, t, (int)(sizeof(t) / sizeof((t)[0])), cmd, data)

// The member's own commands, tried before the core's.
int sfccbdev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	int e = RUN(sfccb_cmds);
	if (e != CB_NOT_MINE)
		return e;
	if (cmd == 0x40146D1E) {
		five_get(sc, sfccb_five, data);
		return 0;
	}
	if (cmd == 0x80146D1F) {
		five_set(sc, sfccb_five, data, false);
		return 0;
	}
	return CB_NOT_MINE;
}

int vltcbdev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data) { return RUN(vltcb_cmds); }

} // namespace

extern "C" {

int cbddev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	int e = sc->member == CBM_SFCCB ? sfccbdev_ioctl(sc, cmd, data)
					: vltcbdev_ioctl(sc, cmd, data);
	if (e != CB_NOT_MINE)
		return e;
	if ((e = RUN(cbd_cmds)) != CB_NOT_MINE)
		return e;
	switch (cmd) {
	case 0x40146D02: five_get(sc, core_five, data); return 0;
	case 0x80146D03: five_set(sc, core_five, data, false); return 0;
	case 0xC00C6D1A: return cb_mii_ioctl(sc, "cbd", data);
	case 0xC0026D1B: iic_hw_delay_usec = *reinterpret_cast<uint16_t *>(data) / 40; return 0;
	case 0xC0086D1C: return regoff(sc, "CBDIO_GETREG", false, data);
	case 0xC0086D1D: return regoff(sc, "CBDIO_SETREG", true, data);
	}
	return CB_NOT_MINE;
}

int rcbdev_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	int e = RUN(rcb_cmds);
	if (e != CB_NOT_MINE)
		return e;
	switch (cmd) {
	case 0x40146D02: five_get(sc, core_five, data); return 0;
	case 0x80146D03: five_set(sc, core_five, data, false); return 0;
	case 0xC0086D1B: return regoff(sc, "RCBIO_GETREG", false, data);
	case 0xC0086D1C: return regoff(sc, "RCBIO_SETREG", true, data);
	}
	return CB_NOT_MINE;
}

int rcb_mii_read_reg(int phy, int reg, uint16_t *v)
{
	return rcb_softcp != nullptr ? cb_mii_cycle(rcb_softcp, "rcb", phy, reg, false, v) : -1;
}

int rcb_mii_write_reg(int phy, int reg, uint16_t v)
{
	return rcb_softcp != nullptr ? cb_mii_cycle(rcb_softcp, "rcb", phy, reg, true, &v) : -1;
}

} // extern "C"
