// The Tessaru board's own commands: byte and word registers, the device
// enable requests and events, the five-word and flagged records.
#include "dev/ctlboard/cb_ports.h"

#include <stddef.h>

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

uint32_t rd(struct cb_softc *sc, uint32_t off) { return cb_rd(sc, off, 4); }
void wr(struct cb_softc *sc, uint32_t off, uint32_t v) { cb_wr(sc, off, 4, v); }

constexpr cb_reg_cmd vuf_cmds[] = {
	{0x40016D0A, 0xB0, CB_RD8},  {0x80016D0B, 0xB0, CB_WR8},  {0x40046D04, 0x180, CB_RD32},
	{0x80046D05, 0x180, CB_WR32}, {0x40046D06, 0x188, CB_RD32}, {0x40046D11, 0x80, CB_RD32},
	{0x80046D12, 0x80, CB_WR32},  {0x40046D13, 0x90, CB_RD32},  {0x80046D14, 0x90, CB_WR32},
	{0x40046D17, 0xA0, CB_RD32},  {0x80046D18, 0xA0, CB_WR32},
};

// Words 0-4 of the five-word record.
constexpr uint16_t vuf_five[5] = {0x120, 0x130, 0x108, 0x118, 0x128};

struct vuf_rec {
	uint8_t flags;
	uint8_t pad[3];
	uint32_t f218; // bit 0, read only
	uint16_t f210; // bit 1
	uint16_t f208; // bit 2
	uint8_t f200;  // bit 3
	uint8_t f220;  // bit 4, read only
	uint16_t f228; // bit 5
};
static_assert(sizeof(vuf_rec) == 16 && offsetof(vuf_rec, f218) == 4 &&
	      offsetof(vuf_rec, f210) == 8 && offsetof(vuf_rec, f208) == 10 &&
	      offsetof(vuf_rec, f200) == 12 && offsetof(vuf_rec, f220) == 13 &&
	      offsetof(vuf_rec, f228) == 14);

void rec_get(struct cb_softc *sc, vuf_rec *r)
{
	if (r->flags & 0x01)
		r->f218 = rd(sc, 0x218);
	if (r->flags & 0x02)
		r->f210 = (uint16_t)rd(sc, 0x210);
	if (r->flags & 0x04)
		r->f208 = (uint16_t)rd(sc, 0x208);
	if (r->flags & 0x08)
		r->f200 = (uint8_t)rd(sc, 0x200);
	if (r->flags & 0x10)
		r->f220 = (uint8_t)rd(sc, 0x220);
	if (r->flags & 0x20)
		r->f228 = (uint16_t)rd(sc, 0x228);
}

void rec_set(struct cb_softc *sc, const vuf_rec *r)
{
	if (r->flags & 0x02)
		wr(sc, 0x210, r->f210);
	if (r->flags & 0x04)
		wr(sc, 0x208, r->f208);
	if (r->flags & 0x08)
		wr(sc, 0x200, r->f200);
	if (r->flags & 0x20)
		wr(sc, 0x228, r->f228);
}

} // namespace

// vuf's own commands; CB_NOT_MINE sends the rest to the frame's.
extern "C" int vuf_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	int e = cb_reg_cmd_run(sc, vuf_cmds, (int)(sizeof(vuf_cmds) / sizeof(vuf_cmds[0])), cmd,
			       data);
	if (e != CB_NOT_MINE)
		return e;
	auto *w = reinterpret_cast<uint32_t *>(data);
	auto *b = reinterpret_cast<uint8_t *>(data);
	switch (cmd) {
	case 0x40026D0C: {
		uint32_t r110 = rd(sc, 0x110);
		*reinterpret_cast<uint16_t *>(data) =
			(uint16_t)(sc->dev_events | ((r110 & 1) ? 0x10 : 0) | ((r110 & 2) ? 0x20 : 0));
		return 0;
	}
	case 0x40046D15:
		b[0] = (uint8_t)rd(sc, 0x318);
		b[1] = (uint8_t)rd(sc, 0x320);
		return 0;
	case 0x80046D16:
		if (*w > 4)
			return EINVAL;
		sc->enable_req |= (uint8_t)(1u << *w);
		return 0;
	case 0x400C6D01:
		w[0] = (uint8_t)rd(sc, 0xC8);
		w[1] = rd(sc, 0xD0);
		w[2] = (uint8_t)rd(sc, 0xE0);
		return 0;
	case 0x40146D02:
		for (int i = 0; i < 5; i++)
			w[i] = rd(sc, vuf_five[i]);
		return 0;
	case 0x80146D03:
		for (int i = 0; i < 5; i++)
			wr(sc, vuf_five[i], w[i]);
		return 0;
	case 0xC0046D10:
		*w = (rd(sc, 0x80) & 0xFF) | (rd(sc, 0x90) & 0xFF) << 8 | (rd(sc, 0xA0) & 0xFF) << 16 |
		     (rd(sc, 0x318) & 0xFF) << 24;
		return 0;
	case 0xC0106D08: rec_get(sc, reinterpret_cast<vuf_rec *>(data)); return 0;
	case 0xC0106D09: rec_set(sc, reinterpret_cast<vuf_rec *>(data)); return 0;
	}
	return CB_NOT_MINE;
}
