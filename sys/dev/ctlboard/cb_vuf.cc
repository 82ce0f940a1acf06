// The Tessaru board's own commands: byte and word registers, the device
// enable requests and events, the five-word and flagged records.
#include "dev/ctlboard/cb_ports.h"

#include <stddef.h>

#include "dev/ctlboard/cb_mbus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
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

// The housekeeping process: enables each GBUS device's interrupts once a
// daemon asked and the device is there, and turns their latched bits into
// events and signals; an armed source is re-enabled on each time-out.

namespace {

constexpr uint32_t LATCHED = 0x130, ENABLE = 0x138; // in each GBUS device
constexpr int FE = 4;

void set_bits(struct cb_softc *sc, uint32_t off, uint32_t bits) { wr(sc, off, rd(sc, off) | bits); }
// The pending register clears the bits written as one: only this
// device's bit is written, so no other device's pending interrupt is lost.
void clear_pending(struct cb_softc *sc, uint32_t bits) { wr(sc, 0x318, bits); }
void clear_bits(struct cb_softc *sc, uint32_t off, uint32_t bits)
{
	wr(sc, off, rd(sc, off) & ~bits);
}

// One device's enable: its latched source bit cleared, only that source
// enabled; the board's pending and enable bits follow a good write.
void enable_device(struct cb_softc *sc, int dev, uint32_t src)
{
	vuf_gbus_write_word("VUF(HOUSE)FE", dev, LATCHED, src);
	if (vuf_gbus_write_word("VUF(HOUSE)FE", dev, ENABLE, ~src) == 0) {
		clear_pending(sc, 1u << dev);
		set_bits(sc, 0x320, 1u << dev);
	}
}

void housekeeping_enable(struct cb_softc *sc, bool fe, uint32_t present, uint32_t en)
{
	bool changed = false;
	if (fe) {
		if (!(en & 0x10)) {
			if (sc->enable_req & 0x10)
				enable_device(sc, FE, 0x20);
			changed = true;
		}
	} else {
		clear_bits(sc, 0x320, 0x10);
		clear_pending(sc, 0x10);
	}
	for (int i = 0; i < 4; i++) {
		bool here = present & (1u << i), req = sc->enable_req & (1u << i);
		if (!here && req) {
			sc->enable_req &= (uint8_t)~(1u << i);
			clear_bits(sc, 0x320, 1u << i);
			clear_pending(sc, 1u << i);
		} else if (here && !((en & (1u << i)) && req)) {
			if (req)
				enable_device(sc, i, 8);
			changed = true;
		}
	}
	if (changed) {
		wr(sc, 0xA0, 2);
		wr(sc, 0xA0, 8);
	}
}

void housekeeping_rearm(struct cb_softc *sc)
{
	if (sc->armed & 3) {
		wr(sc, 0xA0, 2);
		set_bits(sc, 0xA8, 2);
	}
	if (sc->armed & 2) {
		wr(sc, 0xA0, 8);
		set_bits(sc, 0xA8, 8);
	}
}

// A device's latched source: cleared, then its event and signal.
bool service_device(int dev, uint32_t src)
{
	uint32_t v = 0;
	if (vuf_gbus_read_word("VUF(HOUSE)", dev, LATCHED, &v) != 0 || v == 0)
		return false;
	vuf_gbus_write_word("VUF(HOUSE)", dev, LATCHED, v);
	return (v & src) != 0;
}

void post_event(struct cb_softc *sc, int bit)
{
	sc->events |= (uint8_t)(1u << bit);
	sc->armed &= (uint8_t)~(1u << bit);
	cb_sigp_post(vuf_sigps, 1u << (24 + bit), cb_sigp_psignal);
}

void housekeeping_service(struct cb_softc *sc, bool fe, uint32_t present)
{
	uint32_t pending = rd(sc, 0x318);
	if (fe && (pending & 0x10) && service_device(FE, 0x20))
		post_event(sc, 0);
	for (int i = 0; i < 4; i++)
		if ((present & (1u << i)) && (pending & (1u << i)) && service_device(i, 8)) {
			post_event(sc, 1);
			sc->dev_events |= 1u << i;
		}
	if (rd(sc, 0xA0) & 8) {
		sc->dev_events |= (rd(sc, 0x110) & 3) << 4;
		post_event(sc, 1);
	}
}

bool vuf_ready(void)
{
	return vuf_softcp != nullptr && vuf_softcp->opened && vuf_softcp->cdev != nullptr;
}

void vuf_housekeeping(void)
{
	mtx_lock(&Giant);
	while (!vuf_ready())
		msleep(&vuf_softcp, &Giant, 88, "vuf_housekeeping", 0);
	int timo = 5 * hz;
	for (;;) {
		bool timed_out = msleep(&vuf_softcp, &Giant, 84, "vuf_housekeeping", timo) == EWOULDBLOCK;
		struct cb_softc *sc = vuf_softcp;
		timo = 5 * hz;
		if (!(rd(sc, 0x180) & 0x10))
			continue;
		bool fe = rd(sc, 0xC8) & 0x80;
		uint32_t present = (rd(sc, 0xD0) >> 10) & 0xF;
		housekeeping_enable(sc, fe, present, rd(sc, 0x320));
		if (timed_out) {
			housekeeping_rearm(sc);
			continue;
		}
		housekeeping_service(sc, fe, present);
		timo = hz / 2;
	}
}

struct proc *vuf_housekeeping_proc;
struct kproc_desc vuf_housekeeping_kp = {"vuf_housekeeping", vuf_housekeeping,
					 &vuf_housekeeping_proc};

} // namespace

SYSINIT(vuf_housekeeping, (enum sysinit_sub_id)0xED00000, (enum sysinit_elem_order)0xfffffff,
	kproc_start, &vuf_housekeeping_kp);
