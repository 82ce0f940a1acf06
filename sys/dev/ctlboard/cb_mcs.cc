// The Miscellaneous Control Subsystem board's own parts: the W52-E
// chassis test, buttons and SFM presence, and its command set (byte and
// 16-bit registers, the flagged record).
#include "dev/ctlboard/cb_ports.h"

#include <stddef.h>

#include "sys/errno.h"
#include "sys/systm.h"

namespace {

uint32_t rd(uint32_t off, int w) { return cb_rd(mcs_softcp, off, w); }
void wr(uint32_t off, int w, uint32_t v) { cb_wr(mcs_softcp, off, w, v); }

// The flagged record: each field moves only when its flag bit is set.
struct mcs_rec {
	uint8_t flags;
	uint8_t pad[3];
	uint32_t f8c; // bit 0, read only
	uint16_t f88; // bit 1
	uint16_t f84; // bit 2
	uint8_t f80;  // bit 3
	uint8_t f90;  // bit 4, read only
	uint8_t pad2[2];
};
static_assert(sizeof(mcs_rec) == 16 && offsetof(mcs_rec, f8c) == 4 &&
	      offsetof(mcs_rec, f88) == 8 && offsetof(mcs_rec, f84) == 10 &&
	      offsetof(mcs_rec, f80) == 12 && offsetof(mcs_rec, f90) == 13);

void rec_get(mcs_rec *r)
{
	if (r->flags & 0x01)
		r->f8c = rd(0x8C, 4);
	if (r->flags & 0x02)
		r->f88 = (uint16_t)rd(0x88, 2);
	if (r->flags & 0x04)
		r->f84 = (uint16_t)rd(0x84, 2);
	if (r->flags & 0x08)
		r->f80 = (uint8_t)rd(0x80, 1);
	if (r->flags & 0x10)
		r->f90 = (uint8_t)rd(0x90, 1);
}

void rec_set(const mcs_rec *r)
{
	if (r->flags & 0x02)
		wr(0x88, 2, r->f88);
	if (r->flags & 0x04)
		wr(0x84, 2, r->f84);
	if (r->flags & 0x08)
		wr(0x80, 1, r->f80);
}

// The interrupt status bytes one at a time, each a 4-byte argument.
constexpr struct {
	u_long rd, wr;
	uint16_t reg;
} status_bytes[] = {
	{0x40046D11, 0x80046D12, 0x100},
	{0x40046D13, 0x80046D14, 0x108},
	{0x40046D15, 0x80046D16, 0x110},
};

} // namespace

extern "C" {

int mcs_w385_get_re_id(void) { return mcs_softcp == nullptr ? -1 : (int)(rd(0x20, 1) >> 2 & 1); }

int mcs_in_w52e_chassis(void)
{
	if (mcs_softcp == nullptr || mcs_softcp->regp == nullptr)
		return -1;
	return (rd(0x28, 1) & 0xCC) == 0 && (rd(0x48, 2) & 0x30) == 0x30 ? 1 : 0;
}

uint16_t mcs_get_button_status(void)
{
	int w52e = mcs_in_w52e_chassis();
	if (w52e < 0)
		return 0;
	uint16_t v = (uint16_t)rd(0x48, 2);
	return w52e ? v & ~0x30 : v;
}

uint8_t mcs_get_sfm_presence(void)
{
	int w52e = mcs_in_w52e_chassis();
	if (w52e < 0)
		return 0;
	uint8_t v = (uint8_t)rd(0x28, 1);
	return w52e ? v & 0x33 : v;
}

uint8_t mcs_flush_writes(void) { return mcs_softcp != nullptr ? (uint8_t)rd(0x148, 1) : 0; }

// mcs's own commands; CB_NOT_MINE sends the rest to the frame's.
int mcs_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	if (sc != mcs_softcp)
		return ENODEV;
	auto *b = reinterpret_cast<uint8_t *>(data);
	auto *h = reinterpret_cast<uint16_t *>(data);
	for (const auto &s : status_bytes) {
		if (cmd == s.rd) {
			*reinterpret_cast<uint32_t *>(data) = rd(s.reg, 1);
			return 0;
		}
		if (cmd == s.wr) {
			wr(s.reg, 1, b[0]);
			return 0;
		}
	}
	switch (cmd) {
	case 0x40046D01:
		b[0] = (uint8_t)rd(0x24, 1);
		b[1] = mcs_get_sfm_presence();
		b[2] = (uint8_t)rd(0x20, 1);
		b[3] = (uint8_t)rd(0x2C, 1);
		return 0;
	case 0x40046D02:
		h[0] = (uint16_t)rd(0x40, 2);
		b[2] = (uint8_t)rd(0x44, 1);
		return 0;
	case 0x80046D03:
		wr(0x40, 2, h[0]);
		wr(0x44, 1, b[2]);
		return 0;
	case 0x40016D04: b[0] = (uint8_t)rd(0x60, 1); return 0;
	case 0x80016D05: wr(0x60, 1, b[0]); return 0;
	case 0x40026D06:
		b[0] = (uint8_t)rd(0x68, 2);
		b[1] = 0;
		return 0;
	case 0x80016D07: wr(0x68, 2, b[0]); return 0;
	case 0xC0106D08: rec_get(reinterpret_cast<mcs_rec *>(data)); return 0;
	case 0xC0106D09: rec_set(reinterpret_cast<mcs_rec *>(data)); return 0;
	case 0x40016D0A: b[0] = (uint8_t)rd(0x140, 1); return 0;
	case 0x80016D0B: wr(0x140, 1, b[0]); return 0;
	case 0x40026D0C: h[0] = mcs_get_button_status(); return 0;
	}
	return CB_NOT_MINE;
}

} // extern "C"
