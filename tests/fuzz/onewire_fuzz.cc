// The 1-wire bridge readers under libFuzzer: every byte the I2C or SMBus
// bridge answers comes from the input, as a faulty or hostile line could
// give it. The readers must stay inside their buffers and return only
// their documented codes; the CRCs are checked against slow bitwise forms.
// The serial-number chip's and the GPIO DS2432's line bits come from the
// input too.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dev/ctlboard/gpio.h"
#include "dev/ctlboard/iic.h"
#include "dev/ctlboard/onewire.h"
#include "dev/ctlboard/smb.h"
#include "sys/errno.h"

#undef vsnprintf

namespace {

struct Input {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n > 0 ? (--n, *p++) : 0xFF; }
} in;

int fail_every; // a transfer fails when the input says so

int xfer_read(unsigned, unsigned, size_t len, uint8_t *buf, int)
{
	for (size_t i = 0; i < len; i++)
		buf[i] = in.byte();
	return fail_every && in.byte() == 0 ? EIO : 0;
}

int xfer_write(unsigned, unsigned, size_t, uint8_t *, int)
{
	return fail_every && in.byte() == 0 ? EIO : 0;
}

struct iic_slot slot;
struct smb_slot sslot;

// The page check the slow way: the bytes from the last down to the
// first, fed bit by bit, most significant first, into x^16+x^15+x^2+1.
uint16_t slow_page_crc(const uint8_t *d, size_t n)
{
	uint32_t c = 0;
	for (size_t i = n; i-- > 0;)
		for (int k = 7; k >= 0; k--) {
			uint32_t top = c & 0x8000;
			c = ((c << 1) | ((d[i] >> k) & 1)) & 0xFFFF;
			if (top)
				c ^= 0x8005;
		}
	return (uint16_t)c;
}

uint8_t slow_crc8(const uint8_t *d, size_t n)
{
	// Division by x^8 + x^5 + x^4 + 1 of the bits in line order.
	uint8_t c = 0;
	for (size_t i = 0; i < n; i++)
		for (int k = 0; k < 8; k++) {
			bool in_bit = (d[i] >> k) & 1, out = c & 1;
			c >>= 1;
			if (in_bit != out)
				c ^= 0x8C;
		}
	return c;
}

} // namespace

extern "C" {
iic_xfer_fn *iicbus_read = xfer_read, *iicbus_write = xfer_write;
int32_t iic_busy;
iic_ext_fn *iic_ds2502_vect, *iic_ds2432_vect;
int (*smb_ds2432_vect)(struct cdev *, unsigned long, char *, int, struct thread *);
int (*smb_hw_group_select_vector)(int);
uint32_t qvt_product_type;
int32_t *qvt_cap_p;
int hz = 100;
struct iic_slot *iic_get_scp(struct proc *) { return &slot; }
int iic_request_bus(struct iic_slot *) { return 0; }
int iic_release_bus(struct iic_slot *) { return 0; }
struct smb_slot *smb_get_scp(struct proc *) { return &sslot; }
int smb_request_bus(struct smb_slot *) { return 0; }
int smb_release_bus(struct smb_slot *) { return 0; }
int smb_ctlr_read(int, int, int, int len, uint8_t *buf)
{
	return xfer_read(0, 0, (size_t)len, buf, 0);
}
int smb_ctlr_write(int, int, int, int, uint8_t *) { return xfer_write(0, 0, 0, nullptr, 0); }
int msleep(void *, struct mtx *, int, const char *, int) { return 0; }
void DELAY(int) {}
uint8_t gpio_inb(uint16_t) { return in.byte(); } // the serial-number chip's line
void gpio_outb(uint16_t, uint8_t) {}
// The DS2432's GPIO pin: the level read comes from the input.
int gpio_select_io(struct gpio_pindesc, uint32_t) { return 0; }
int gpio_set_level(struct gpio_pindesc, uint32_t) { return 0; }
int gpio_get_level(struct gpio_pindesc, uint32_t *level)
{
	*level = in.byte() & 1;
	return 0;
}
int k_snprintf(char *buf, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, len, fmt, ap);
	va_end(ap);
	return n;
}
int copyout(const void *, void *, size_t) { return 0; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint16_t table[256];
	init_crc_table(table, 0x8005);
	size_t m = size - 1 < 30 ? size - 1 : 30;
	if (ds2502_gen_crc(table, data + 1, m) != slow_page_crc(data + 1, m))
		abort();
	if (ds2432_calc_crc8(data + 1, size - 1) != slow_crc8(data + 1, size - 1))
		abort();
	in = {data + 1, size - 1};
	fail_every = data[0] & 0x80;
	uint8_t rom[8], mem[DS2502_MEM];
	int e;
	switch (data[0] & 3) {
	case 0:
		e = ds2502_read_contents(0, rom, mem);
		if (e != 0 && e != -1 && e != EIO)
			abort();
		break;
	case 1:
	case 2:
		iic_ds2432_platform_init(nullptr);
		smb_ds2432_platform_init(nullptr);
		e = iic_smb_ds2432_read_rom(0x18, (data[0] >> 2) & 0x7F, (data[0] & 3) == 2, rom);
		if (e != 0 && e != EIO && e != ENXIO)
			abort();
		if (e == 0 && ds2432_calc_crc8(rom, 8) != 0)
			abort();
		break;
	default:
		if (data[0] & 8) { // the memory read disables interrupts: not here
			struct gpio_pindesc pin = {0, 6};
			struct ds2432_rom_req rec = {};
			e = gpio_ds2432_read_serial(&pin, &rec);
			if (e != 0 && e != ENXIO && e != EIO)
				abort();
			if (e == 0 && ds2432_calc_crc8(rec.rom, 8) != 0)
				abort();
			break;
		}
		if (data[0] & 4) {
			char id[17];
			memset(id, 'x', sizeof(id));
			(void)dallas_get_serialid(id);
			if (id[16] != 0 || strspn(id, "0123456789abcdef") != 16)
				abort();
			break;
		}
		e = ds2502_reset();
		if (e != 0 && e != -1 && e != EIO)
			abort();
	}
	return 0;
}
