// The Corvane control board's register commands and its type setting.
#include "dev/ctlboard/cb_ports.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, cb_type, CTLFLAG_RD, &cb_hsk_type, 0, "CB type");

// cb's own register commands; CB_NOT_MINE sends the rest to the frame's.
extern "C" int cb_cb_ioctl(struct cb_softc *sc, unsigned long cmd, char *data)
{
	auto *b = reinterpret_cast<uint8_t *>(data);
	auto *w = reinterpret_cast<uint32_t *>(data);
	switch (cmd) {
	case 0x40036D01:
		b[0] = (uint8_t)cb_rd(sc, 0x24, 1);
		b[1] = (uint8_t)cb_rd(sc, 0x20, 1);
		b[2] = (uint8_t)cb_rd(sc, 0x28, 1);
		return 0;
	case 0x40086D02:
		w[0] = cb_rd(sc, 0x30, 4);
		w[1] = cb_rd(sc, 0x34, 2);
		return 0;
	case 0x80086D03:
		cb_wr(sc, 0x30, 4, w[0]);
		cb_wr(sc, 0x34, 2, w[1] & 0xFFFF);
		return 0;
	case 0x40016D04: b[0] = (uint8_t)cb_rd(sc, 0x90, 1); return 0;
	case 0x80016D05: cb_wr(sc, 0x90, 1, b[0]); return 0;
	case 0x40016D06: b[0] = (uint8_t)cb_rd(sc, 0x9C, 1); return 0;
	case 0x40016D0A: b[0] = (uint8_t)cb_rd(sc, 0xD0, 1); return 0;
	case 0x80016D0B: cb_wr(sc, 0xD0, 1, b[0]); return 0;
	case 0x40046D12: *w = (uint8_t)cb_rd(sc, 0xE0, 1); return 0;
	}
	return CB_NOT_MINE;
}
