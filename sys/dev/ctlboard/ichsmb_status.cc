// The ICH SMBus host's status handler, shared by its interrupt and its
// polled waits. The status and data registers are outside input: a block
// read never stores past the block buffer or the caller's count.
#include "dev/ctlboard/ichsmb.h"

#include "sys/systm.h"

struct ich_variant ich_int = {0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 16},
		   ich_poll = {0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 16};

namespace {

enum : uint8_t {
	HST_STS = 0, HST_CNT = 2, HST_D0 = 5, HST_D1 = 6, HOST_BLOCK_DB = 7,
};
enum : uint8_t {
	STS_INTR = 0x02, STS_DEV_ERR = 0x04, STS_BUS_ERR = 0x08, STS_SMBALERT = 0x20,
	STS_BYTE_DONE = 0x80,
};
enum : int { CMD_BYTE = 0x04, CMD_BYTE_DATA = 0x08, CMD_WORD_DATA = 0x0C, CMD_BLOCK = 0x14 };
enum : uint8_t { CNT_INTREN = 0x01, CNT_LAST_BYTE = 0x20 };

constexpr uint8_t ichsmb_state_irqs[7] = {0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x8E, 0x8E};

uint8_t rd(ichsmb_softc *sc, uint8_t r) { return bus_space_read_1(sc->st, sc->sh, r); }
void wr(ichsmb_softc *sc, uint8_t r, uint8_t v) { bus_space_write_1(sc->st, sc->sh, r, v); }
ich_variant &var(ichsmb_softc *sc) { return sc->polled ? ich_poll : ich_int; }

// A block read keeps at most 32 bytes and at most what the caller asked,
// whatever count the device reports.
void block_byte_done(ichsmb_softc *sc)
{
	if (sc->block_write) {
		if (sc->block_index < sc->block_count)
			wr(sc, HOST_BLOCK_DB, sc->block_data[sc->block_index++]);
		return;
	}
	if (sc->block_index == 0) {
		int dev_count = rd(sc, HST_D0);
		if (dev_count < sc->block_count)
			sc->block_count = dev_count;
	}
	if (sc->block_index < sc->block_count && sc->block_index < 32)
		sc->block_data[sc->block_index++] = rd(sc, HOST_BLOCK_DB);
	if (sc->block_index >= sc->block_count - 1)
		wr(sc, HST_CNT, (uint8_t)(sc->ich_cmd | CNT_LAST_BYTE | (sc->polled ? 0 : CNT_INTREN)));
}

// Some hosts hand the byte after LAST_BYTE over with INTR alone, no
// BYTE_DONE: it is still the block's last byte when one is missing.
void block_last_byte(ichsmb_softc *sc)
{
	if (!sc->block_write && sc->block_index > 0 && sc->block_index < sc->block_count &&
	    sc->block_index < 32)
		sc->block_data[sc->block_index++] = rd(sc, HOST_BLOCK_DB);
}

void finish(ichsmb_softc *sc, uint8_t status, int err)
{
	sc->smb_error = err;
	sc->ich_cmd = -1;
	wr(sc, HST_STS, status);
	if (!cold && !sc->polled)
		wakeup(sc);
}

} // namespace

extern "C" void ichsmb_status(struct ichsmb_softc *sc)
{
	ich_variant &v = var(sc);
	const char *name = device_get_nameunit(sc->dev);
	for (int pass = 0; pass < 16; pass++) {
		uint8_t status = rd(sc, HST_STS) & 0xBE;
		if (status == 0)
			return;
		uint8_t ok = STS_SMBALERT;
		if (sc->ich_cmd != -1)
			ok |= ichsmb_state_irqs[(sc->ich_cmd >> 2) % 7];
		if (status & ~ok) {
			kern_log(LOG_ERR, "%s: irq 0x%02x during 0x%x\n", name, status,
				 sc->ich_cmd >> 2);
			wr(sc, HST_STS, status & ~ok);
			continue;
		}
		if ((status & STS_SMBALERT) && v.alert_budget > 0) {
			kern_log(LOG_WARNING, "%s: SMBALERT# rec'd\n", name);
			if (--v.alert_budget == 0)
				kern_log(LOG_WARNING, "%s: not logging anymore\n", name);
		}
		if (status & STS_BUS_ERR) {
			finish(sc, status, 8);
			return;
		}
		if (status & STS_DEV_ERR) {
			finish(sc, status, 4);
			return;
		}
		if (status & STS_BYTE_DONE) {
			block_byte_done(sc);
		} else if (sc->ich_cmd == CMD_BLOCK && (status & STS_INTR)) {
			block_last_byte(sc);
		} else if (sc->ich_cmd == CMD_BYTE || sc->ich_cmd == CMD_BYTE_DATA) {
			sc->block_data[0] = rd(sc, HST_D0);
			sc->block_count = 1;
		} else if (sc->ich_cmd == CMD_WORD_DATA) {
			sc->block_data[0] = rd(sc, HST_D0);
			sc->block_data[1] = rd(sc, HST_D1);
			sc->block_count = 2;
		}
		if (status & STS_INTR) {
			finish(sc, status, 0);
			return;
		}
		wr(sc, HST_STS, status);
	}
	kern_log(LOG_ERR, "%s: interrupt loop, status=0x%02x\n", name, rd(sc, HST_STS));
}

