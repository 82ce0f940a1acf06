// The Olvex board's own parts: the OEM customer id kept in the midplane's
// ID EEPROM, read over the board's I2C port once the board is up.
#include "dev/ctlboard/cb_ports.h"

#include "i386/include/clock.h"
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

void ovb_reset_device(uint32_t bits)
{
	uint32_t v = cb_rd(ovb_softcp, 0xC0, 4);
	cb_wr_flush(ovb_softcp, 0xC0, 4, v | bits);
	DELAY(100);
	cb_wr_flush(ovb_softcp, 0xC0, 4, cb_rd(ovb_softcp, 0xC0, 4) & ~bits);
}

} // namespace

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
