// Intel 8255x serial EEPROM (bit-banged through the EEPROM control
// register) and MII access through the MDI control register.

#include "dev/fxp/if_fxpvar.h"
#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

void ee_clock_bit(struct fxp_softc *sc, int bit)
{
	uint16_t reg = FXP_EEPROM_EECS | (bit ? FXP_EEPROM_EEDI : 0);
	CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, reg);
	DELAY(1);
	CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, reg | FXP_EEPROM_EESK);
	DELAY(1);
	CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, reg);
	DELAY(1);
}

void ee_select(struct fxp_softc *sc)
{
	CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
}

void ee_deselect(struct fxp_softc *sc)
{
	CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, 0);
	DELAY(1);
}

int mii_wait(struct fxp_softc *sc, uint32_t *value)
{
	for (int i = 0; i < 10000; i++) {
		*value = CSR_READ_4(sc, FXP_CSR_MDICONTROL);
		if (*value & FXP_MDI_READY)
			return 0;
		DELAY(10);
	}
	return -1;
}

void mii_timeout(struct fxp_softc *sc, const char *what)
{
	if (sc->dev != nullptr)
		device_printf(sc->dev, "%s: timed out\n", what);
	else
		printf("fxp: %s: timed out\n", what);
}

} // namespace

extern "C" {

void fxp_eeprom_shiftin(struct fxp_softc *sc, int data, int length)
{
	for (int x = 1 << (length - 1); x != 0; x >>= 1)
		ee_clock_bit(sc, data & x);
}

uint16_t fxp_eeprom_getword(struct fxp_softc *sc, int offset, int autosize)
{
	ee_select(sc);
	fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_READ, 3);
	// Address bits, most significant first; the part drives a 0 on the
	// data-out line after the last address bit it expects.
	int width = sc->eeprom_size;
	for (int x = 1 << (width - 1), n = 1; x != 0; x >>= 1, n++) {
		ee_clock_bit(sc, offset & x);
		uint16_t r = CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL);
		if (autosize && (r & FXP_EEPROM_EEDO) == 0) {
			sc->eeprom_size = n;
			break;
		}
	}
	uint16_t data = 0;
	for (int x = 1 << 15; x != 0; x >>= 1) {
		CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
		DELAY(1);
		if (CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO)
			data |= x;
		CSR_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, FXP_EEPROM_EECS);
		DELAY(1);
	}
	ee_deselect(sc);
	return data;
}

void fxp_autosize_eeprom(struct fxp_softc *sc)
{
	sc->eeprom_size = 8;
	(void)fxp_eeprom_getword(sc, 0, 1);
}

void fxp_eraseop_eeprom(struct fxp_softc *sc, int field)
{
	ee_select(sc);
	fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
	fxp_eeprom_shiftin(sc, field, 6);
	ee_deselect(sc);
}

void fxp_eeprom_putword(struct fxp_softc *sc, int offset, uint16_t data)
{
	int w = sc->eeprom_size;
	// Write enable: opcode 100, address field 11xxx...
	ee_select(sc);
	fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
	fxp_eeprom_shiftin(sc, 0x3 << (w - 2), w);
	ee_deselect(sc);
	ee_select(sc);
	fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_WRITE, 3);
	fxp_eeprom_shiftin(sc, offset, w);
	fxp_eeprom_shiftin(sc, data, 16);
	ee_deselect(sc);
	ee_select(sc);
	DELAY(1);
	for (int i = 0; i < 1000; i++) {
		if (CSR_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO)
			break;
		DELAY(50);
	}
	ee_deselect(sc);
	ee_select(sc);
	fxp_eeprom_shiftin(sc, FXP_EEPROM_OPC_ERASE, 3);
	fxp_eeprom_shiftin(sc, 0, w);
	ee_deselect(sc);
}

void fxp_write_eeprom(struct fxp_softc *sc, const uint16_t *data, int offset, int words)
{
	for (int i = 0; i < words; i++)
		fxp_eeprom_putword(sc, offset + i, data[i]);
}

// Words 0-2 hold the address and word 6 the PHY record. A blank part reads
// all ones everywhere; only when the address words and the PHY record all
// read 0xFFFF is the part taken for blank and cleared, so one bad read
// never erases a programmed EEPROM.
void fxp_read_eeprom(struct fxp_softc *sc, uint16_t *data, int offset, int words)
{
	for (int i = 0; i < words; i++)
		data[i] = fxp_eeprom_getword(sc, offset + i, 0);
	if ((offset != 0 && offset != 6) || words <= 0)
		return;
	uint16_t first = data[0];
	if (first == 0xffff) {
		bool blank = true;
		static const int judged[] = {0, 1, 2, 6};
		for (int w : judged) {
			uint16_t v = (w >= offset && w < offset + words)
					 ? data[w - offset]
					 : fxp_eeprom_getword(sc, w, 0);
			blank = blank && v == 0xffff;
		}
		if (!blank)
			return;
		fxp_eraseop_eeprom(sc, 0x30);
		for (int w = 0; w < 63; w++)
			fxp_eeprom_putword(sc, w, 0);
		fxp_eeprom_putword(sc, 63, 0xbaba);
		fxp_eraseop_eeprom(sc, 0);
		first = 0;
	}
	if (first != 0)
		return;
	if (offset == 6) {
		data[0] = 0x4701;
		return;
	}
	printf("fxp: Could not derive MAC address from EEPROM\n");
	for (int i = 0; i < words; i++)
		data[i] = 0;
}

// Turns off dynamic standby in the identification word and rewrites the
// checksum word so the part's words still sum to 0xBABA.
void fxp_dynamic_standby(struct fxp_softc *sc, uint16_t devid)
{
	if (!(devid == 0x2449 || (devid >= 0x1031 && devid <= 0x1038) || sc->revision >= 8))
		return;
	uint16_t id;
	fxp_read_eeprom(sc, &id, 10, 1);
	if ((id & 0x0002) == 0)
		return;
	printf("Disabling dynamic standby mode in EEPROM\n");
	id &= ~0x0002;
	fxp_write_eeprom(sc, &id, 10, 1);
	printf("New EEPROM ID: 0x%x\n", id);
	int n = 1 << sc->eeprom_size;
	uint16_t sum = 0;
	for (int i = 0; i < n - 1; i++) {
		uint16_t w;
		fxp_read_eeprom(sc, &w, i, 1);
		sum = (uint16_t)(sum + w);
	}
	uint16_t old;
	fxp_read_eeprom(sc, &old, n - 1, 1);
	uint16_t sumw = (uint16_t)(0xbaba - sum);
	fxp_write_eeprom(sc, &sumw, n - 1, 1);
	printf("EEPROM checksum @ 0x%x: 0x%x -> 0x%x\n", n - 1, old, sumw);
}

int fxp_mii_read(struct fxp_softc *sc, int phy, int reg)
{
	CSR_WRITE_4(sc, FXP_CSR_MDICONTROL, FXP_MDI_READ | (phy << 21) | (reg << 16));
	uint32_t value;
	if (mii_wait(sc, &value) != 0)
		mii_timeout(sc, "fxp_miibus_readreg");
	return (int)(value & 0xffff);
}

void fxp_mii_write(struct fxp_softc *sc, int phy, int reg, int value)
{
	CSR_WRITE_4(sc, FXP_CSR_MDICONTROL,
		    FXP_MDI_WRITE | (phy << 21) | (reg << 16) | (value & 0xffff));
	uint32_t v;
	if (mii_wait(sc, &v) != 0)
		mii_timeout(sc, "fxp_miibus_writereg");
}

int fxp_miibus_readreg(device_t dev, int phy, int reg)
{
	return fxp_mii_read((struct fxp_softc *)device_get_softc(dev), phy, reg);
}

int fxp_miibus_writereg(device_t dev, int phy, int reg, int value)
{
	fxp_mii_write((struct fxp_softc *)device_get_softc(dev), phy, reg, value);
	return 0;
}

} // extern "C"
