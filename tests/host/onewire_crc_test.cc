// The 1-wire memories' CRCs against the reference onewire_ref.py writes:
// the CRC-8 over random buffers and the published ROM example (and the
// ROM check it backs), the DS2502 page CRC over random pages.

#include <gtest/gtest.h>

#include <cstring>

#include "dev/ctlboard/gpio.h"
#include "dev/ctlboard/onewire.h"
#include "onewire_ref.h"

// The GPIO layer the bit-banged readers sit on is not in the host build:
// a line nobody pulls low (weak, so a build that has the layer keeps it).
extern "C" {
__attribute__((weak)) uint8_t gpio_inb(uint16_t) { return 0xFF; }
__attribute__((weak)) void gpio_outb(uint16_t, uint8_t) {}
__attribute__((weak)) int gpio_select_io(struct gpio_pindesc, uint32_t) { return 0; }
__attribute__((weak)) int gpio_set_level(struct gpio_pindesc, uint32_t) { return 0; }
__attribute__((weak)) int gpio_get_level(struct gpio_pindesc, uint32_t *level)
{
	*level = 1;
	return 0;
}
}

namespace {

TEST(OnewireCrc, Crc8MatchesTheReference)
{
	for (int i = 0; i < onewire_crc8_count; i++) {
		const auto &r = onewire_crc8_rows[i];
		EXPECT_EQ(ds2432_calc_crc8(r.data, (size_t)r.len), r.crc) << "row " << i;
		// The CRC appended makes the whole run check to 0.
		uint8_t buf[41];
		memcpy(buf, r.data, (size_t)r.len);
		buf[r.len] = r.crc;
		EXPECT_EQ(ds2432_calc_crc8(buf, (size_t)r.len + 1), 0) << "row " << i;
	}
}

TEST(OnewireCrc, PublishedRomExample)
{
	EXPECT_EQ(ds2432_calc_crc8(onewire_rom_example, 7), 0xA2);
	EXPECT_EQ(ds2432_calc_crc8(onewire_rom_example, 8), 0);
	uint8_t bad[8];
	memcpy(bad, onewire_rom_example, 8);
	for (int bit = 0; bit < 64; bit++) {
		bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
		EXPECT_NE(ds2432_calc_crc8(bad, 8), 0) << "bit " << bit; // one flipped bit is always seen
		bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
	}
}

TEST(OnewireCrc, PageCrcMatchesTheReference)
{
	uint16_t table[256];
	init_crc_table(table, 0x8005);
	EXPECT_EQ(table[0], 0);
	EXPECT_EQ(table[1], 0x8005);
	for (int i = 0; i < onewire_page_count; i++) {
		const auto &r = onewire_page_rows[i];
		EXPECT_EQ(ds2502_gen_crc(table, r.data, 30), r.crc) << "page " << i;
	}
}

} // namespace
