// The Olvex board's own parts: the OEM customer id kept in the midplane's
// ID EEPROM, read over the board's I2C port once the board is up.
#include "dev/ctlboard/cb_ports.h"

#include "i386/include/clock.h"
#include "sys/systm.h"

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
