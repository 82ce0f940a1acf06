// The 1-wire memories behind the I2C-to-1-wire bridge: the bridge's
// commands, the DS2502 over I2C (read once per boot, then cached) and the
// DS2432's ROM id over I2C or SMBus, with the 1-wire CRCs.
#include "dev/ctlboard/onewire.h"

#include "dev/ctlboard/gpio.h"
#include "dev/ctlboard/iic.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "i386/include/clock.h"
#include "i386/include/cpufunc.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// One 1-wire time slot. The slave samples and drives the line at fixed
// times after the slot's falling edge, so nothing may run inside it (an
// interrupt there turns a written 1 into a 0 or misses a 0 the slave sent);
// between slots the line may rest high for as long as it likes.
// (Host builds run these transports over a stand-in line, in user space.)
#ifndef HOST_TEST
struct ow_slot {
	u_int ef = intr_disable();
	ow_slot() = default;
	ow_slot(const ow_slot &) = delete;
	ow_slot &operator=(const ow_slot &) = delete;
	~ow_slot() { intr_restore(ef); }
};
#else
struct ow_slot {
	ow_slot() {}
	~ow_slot() {}
};
#endif

} // namespace

extern "C" {
void (*ds2502_error_vect)(const char *fmt, ...);
uint8_t ds2502_iic_rom[8], ds2502_iic_mem[DS2502_MEM];
int ds2502_iic_valid;
int (*iic_ds2432_write_vec)(uint32_t addr, uint32_t bus, int cmd, uint8_t data);
int (*iic_ds2432_read_vec)(uint32_t addr, uint32_t bus, uint8_t *data);
int (*smb_ds2432_write_vec)(uint32_t addr, uint32_t group, int cmd, uint8_t data);
int (*smb_ds2432_read_vec)(uint32_t addr, uint32_t group, uint8_t *data);
}

extern "C" uint8_t ds2432_calc_crc8(const uint8_t *buf, size_t len)
{
	uint8_t crc = 0;
	for (size_t i = 0; i < len; i++) {
		uint8_t b = buf[i];
		for (int k = 0; k < 8; k++, b >>= 1)
			crc = ((crc ^ b) & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
	}
	return crc;
}

extern "C" void init_crc_table(uint16_t *table, uint16_t poly)
{
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t r = i << 8;
		for (int k = 0; k < 8; k++)
			r = (r & 0x8000) ? (r << 1) ^ poly : r << 1;
		table[i] = (uint16_t)r;
	}
}

extern "C" uint16_t ds2502_gen_crc(const uint16_t *table, const uint8_t *data, size_t len)
{
	uint32_t c = 0;
	for (size_t i = len; i-- > 0;)
		c = (table[(c >> 8) & 0xFF] ^ ((c << 8) | data[i])) & 0xFFFF;
	return (uint16_t)c;
}

// ---- The bridge over I2C for the DS2502 (bus 1, address 0x18) ----

namespace {

constexpr unsigned DS2502_BUS = 1, DS2502_BRIDGE = 0x18;
constexpr uint8_t B_PTR = 0xE1, B_STATUS = 0xF0, B_DATA = 0xE1, B_WRITE = 0xA5,
		  B_READ = 0x96, B_RESET = 0xB4;
constexpr uint8_t ST_BUSY = 0x01, ST_PRESENCE = 0x02;

#define DS2502_ERR(...)                                                                    \
	do {                                                                               \
		if (ds2502_error_vect != nullptr)                                          \
			ds2502_error_vect(__VA_ARGS__);                                    \
	} while (0)

int br_write(const uint8_t *b, size_t n)
{
	uint8_t buf[2] = {b[0], n > 1 ? b[1] : (uint8_t)0};
	return iicbus_write(DS2502_BUS, DS2502_BRIDGE, n, buf, 0);
}

int br_write1(uint8_t a) { return br_write(&a, 1); }
int br_write2(uint8_t a, uint8_t b)
{
	uint8_t v[2] = {a, b};
	return br_write(v, 2);
}

// The status once not busy; 1 still busy after three reads; a bus error
// as its negative.
int ds2502_busy_wait(void)
{
	int e = br_write2(B_PTR, B_STATUS);
	if (e != 0)
		return -e;
	for (int i = 0; i < 3; i++) {
		uint8_t st = 0;
		if ((e = iicbus_read(DS2502_BUS, DS2502_BRIDGE, 1, &st, 0)) != 0)
			return -e;
		if (!(st & ST_BUSY))
			return st;
		tsleep(&iic_busy, 75, "iicreq", hz / 20 > 0 ? hz / 20 : 1);
	}
	return 1;
}

bool still_busy(int st) { return st == 1 || st < 0; }

int ds2502_write_byte(uint8_t v)
{
	if (still_busy(ds2502_busy_wait())) {
		DS2502_ERR("DS2502: %s : device busy\n", "ds2502_write_byte");
		return -1;
	}
	return br_write2(B_WRITE, v);
}

int ds2502_read_byte(uint8_t *v)
{
	if (still_busy(ds2502_busy_wait())) {
		DS2502_ERR("DS2502: %s : device busy\n", "ds2502_read_byte");
		return -1;
	}
	int e = br_write1(B_READ);
	if (e != 0)
		return e;
	if (still_busy(ds2502_busy_wait())) {
		DS2502_ERR("DS2502: %s : device busy after read command\n", "ds2502_read_byte");
		return -1;
	}
	if ((e = br_write2(B_PTR, B_DATA)) != 0)
		return e;
	return iicbus_read(DS2502_BUS, DS2502_BRIDGE, 1, v, 0);
}

int read_bytes(uint8_t *buf, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		int e = ds2502_read_byte(&buf[i]);
		if (e != 0)
			return e;
	}
	return 0;
}

} // namespace

extern "C" int ds2502_reset(void)
{
	int e = br_write1(B_RESET);
	if (e != 0)
		return e;
	int st = ds2502_busy_wait();
	if (still_busy(st)) {
		DS2502_ERR("DS2502: %s : device busy after reset\n", "ds2502_reset");
		return -1;
	}
	if (!(st & ST_PRESENCE)) {
		DS2502_ERR("DS2502: %s : presence pulse detection failed\n", "ds2502_reset");
		return -1;
	}
	return 0;
}

extern "C" int ds2502_read_contents(int, uint8_t *rom, uint8_t *mem)
{
	if (rom == nullptr || mem == nullptr) {
		DS2502_ERR("DS2502: %s : Invalid arguments\n", "ds2502_read_contents");
		return -1;
	}
	int e;
	if ((e = ds2502_reset()) != 0 || (e = ds2502_write_byte(OW_READ_ROM)) != 0 ||
	    (e = read_bytes(rom, 8)) != 0)
		return e;
	const uint8_t cmd[3] = {OW_READ_MEM, 0, 0};
	for (uint8_t b : cmd)
		if ((e = ds2502_write_byte(b)) != 0)
			return e;
	uint8_t got = 0, want = ds2432_calc_crc8(cmd, 3), tail = 0;
	if ((e = read_bytes(&got, 1)) != 0)
		return e;
	if (got != want) {
		DS2502_ERR("DS2502: %s : CRC mismatch expected 0x%x, got 0x%x\n",
			   "ds2502_read_contents", want, got);
		return -1;
	}
	if ((e = read_bytes(mem, DS2502_MEM)) != 0)
		return e;
	return read_bytes(&tail, 1);
}

namespace {

bool ds2502_product(void)
{
	static const uint32_t types[] = {20, 21, 33, 48, 88, 89, 120, 121, 122, 123};
	for (uint32_t t : types)
		if (t == qvt_product_type)
			return qvt_cap_p != nullptr && qvt_cap_p[QVT_CAP_MASTER] != 0;
	return false;
}

int copy_to_record(char *data, const void *src, size_t n)
{
	void *uaddr = reinterpret_cast<void *>((uintptr_t) * reinterpret_cast<uint32_t *>(data));
	return copyout(src, uaddr, n);
}

int iic_ds2502_read_vector(struct cdev *, unsigned long cmd, char *data, int, struct thread *td)
{
	if (cmd != 0xC0047A07 && cmd != 0xC0047A08)
		return ENODEV;
	int e = iic_ds2502_read_contents(td);
	if (e != 0)
		return e;
	return cmd == 0xC0047A07 ? copy_to_record(data, ds2502_iic_mem, DS2502_MEM)
				 : copy_to_record(data, ds2502_iic_rom, 8);
}

} // namespace

extern "C" int iic_ds2502_read_contents(struct thread *td)
{
	if (!ds2502_product() || ds2502_iic_valid)
		return 0;
	struct iic_slot *s = iic_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	int e = iic_request_bus(s);
	if (e != 0)
		return e;
	e = ds2502_read_contents(0, ds2502_iic_rom, ds2502_iic_mem);
	iic_release_bus(s);
	if (e != 0) {
		kern_log(LOG_ERR, "Unable to read ds2502 error - %d\n", e);
		return e < 0 ? -e : e;
	}
	ds2502_iic_valid = 1;
	return 0;
}

extern "C" void iic_ds2502_platform_init(void *)
{
	if (qvt_product_type == 20)
		iic_ds2502_vect = iic_ds2502_read_vector;
}

// ---- The DS2432's ROM id over the bridge, on I2C or SMBus ----

namespace {

int iic_ds2432_write(uint32_t addr, uint32_t bus, int cmd, uint8_t data)
{
	uint8_t buf[2] = {(uint8_t)cmd, data};
	int e = cmd < 0 ? iicbus_write(bus, addr, 1, &data, 0) : iicbus_write(bus, addr, 2, buf, 0);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Write failed (%d)\n", "iic_ds2432_write", e);
		return -e;
	}
	return 0;
}

int iic_ds2432_read(uint32_t addr, uint32_t bus, uint8_t *data)
{
	int e = iicbus_read(bus, addr, 1, data, 0);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Read failed (%d)\n", "iic_ds2432_read", e);
		return -e;
	}
	return 0;
}

int smb_group(uint32_t group, bool write)
{
	if (smb_hw_group_select_vector == nullptr || group == SMB_GROUP_NONE)
		return 0;
	int e = smb_hw_group_select_vector((int)group);
	if (e == 0)
		return 0;
	if (write)
		kern_log(LOG_ERR, "%s: Unable to set group (%d), error: %d\n", "smb_ds2432_write",
			 (int)group, e);
	else
		kern_log(LOG_ERR, "%s: Unable to set group %d\n", "smb_ds2432_read", (int)group);
	return -e;
}

int smb_ds2432_write(uint32_t addr, uint32_t group, int cmd, uint8_t data)
{
	int e = smb_group(group, true);
	if (e != 0)
		return e;
	e = smb_ctlr_write((int)addr, cmd, cmd < 0 ? SMB_F_BYTE : 0, 1, &data);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Write failed (%d)\n", "smb_ds2432_write", e);
		return -e;
	}
	return 0;
}

int smb_ds2432_read(uint32_t addr, uint32_t group, uint8_t *data)
{
	int e = smb_group(group, false);
	if (e != 0)
		return e;
	e = smb_ctlr_read((int)addr, -1, SMB_F_BYTE, 1, data);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Read failed %d\n", "smb_ds2432_read", e);
		return -e;
	}
	return 0;
}

struct ow_bridge {
	uint32_t addr, bus;
	bool smbus;
	int wr(int cmd, uint8_t v) const
	{
		auto f = smbus ? smb_ds2432_write_vec : iic_ds2432_write_vec;
		return f != nullptr ? f(addr, bus, cmd, v) : -ENXIO;
	}
	int rd(uint8_t *v) const
	{
		auto f = smbus ? smb_ds2432_read_vec : iic_ds2432_read_vec;
		return f != nullptr ? f(addr, bus, v) : -ENXIO;
	}
};

// The status once not busy, else -1 (five reads, 50 us apart).
int ow_busy_wait(const ow_bridge &b)
{
	if (b.wr(B_PTR, B_STATUS) != 0)
		return -1;
	for (int i = 0; i < 5; i++) {
		uint8_t st = 0;
		if (i > 0)
			DELAY(50);
		if (b.rd(&st) != 0)
			continue;
		if (!(st & ST_BUSY))
			return st;
	}
	return -1;
}

int ow_write_byte(const ow_bridge &b, uint8_t v)
{
	if (ow_busy_wait(b) < 0) {
		kern_log(LOG_ERR, "%s : device busy\n", "iic_smb_ds2432_write_byte");
		return -1;
	}
	return b.wr(B_WRITE, v);
}

int ow_read_byte(const ow_bridge &b, uint8_t *v)
{
	const char *who = "iic_smb_ds2432_read_byte";
	if (ow_busy_wait(b) < 0) {
		kern_log(LOG_ERR, "%s : device busy\n", who);
		return -1;
	}
	int e = b.wr(-1, B_READ);
	if (e != 0)
		return e;
	if (ow_busy_wait(b) < 0) {
		kern_log(LOG_ERR, "%s : device busy after read command\n", who);
		return -1;
	}
	if ((e = b.wr(B_PTR, B_DATA)) != 0)
		return e;
	return b.rd(v);
}

int ow_reset(const ow_bridge &b)
{
	const char *who = "iic_smb_ds2432_reset";
	int e = b.wr(-1, B_RESET);
	if (e != 0)
		return e;
	int st = ow_busy_wait(b);
	if (st < 0) {
		kern_log(LOG_ERR, "%s : device busy after reset\n", who);
		return -1;
	}
	if (!(st & ST_PRESENCE)) {
		kern_log(LOG_ERR, "%s : presence pulse detection failed\n", who);
		return -1;
	}
	return 0;
}

} // namespace

extern "C" int iic_smb_ds2432_read_rom(uint32_t addr, uint32_t bus, int smbus, uint8_t *rom)
{
	ow_bridge b = {addr, bus, smbus != 0};
	if (ow_reset(b) != 0) {
		kern_log(LOG_ERR, "Device DS2432 is not present\n");
		return ENXIO;
	}
	int e = ow_write_byte(b, OW_READ_ROM);
	for (int i = 0; e == 0 && i < 8; i++)
		e = ow_read_byte(b, &rom[i]);
	if (e != 0)
		return e < 0 ? EIO : e;
	if (ds2432_calc_crc8(rom, 7) != rom[7]) {
		kern_log(LOG_ERR, "%s: CRC mismatch\n", "iic_smb_ds2432_read_rom");
		return EIO;
	}
	return 0;
}

namespace {

int iic_ds2432_access_vector(struct cdev *, unsigned long cmd, char *data, int, struct thread *td)
{
	struct iic_slot *s = iic_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	int e = iic_request_bus(s);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Unable to get the device (%d)\n", "iic_ds2432_access_vector", e);
		return e;
	}
	auto *r = reinterpret_cast<struct ds2432_rom_req *>(data);
	e = cmd == 0xC01C7A08 ? iic_smb_ds2432_read_rom(r->addr, r->bus, 0, r->rom) : ENODEV;
	iic_release_bus(s);
	return e;
}

int smb_ds2432_access_vector(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td)
{
	struct smb_slot *s = smb_get_scp(td->td_proc);
	if (s == nullptr)
		return EINVAL;
	int e = smb_request_bus(s);
	if (e != 0) {
		kern_log(LOG_ERR, "%s: Unable to get the device (%d)\n", "smb_ds2432_access_vector", e);
		return e;
	}
	auto *r = reinterpret_cast<struct ds2432_rom_req *>(data);
	e = cmd == 0xC01C7A08 ? iic_smb_ds2432_read_rom(r->addr, r->bus, 1, r->rom) : ENODEV;
	smb_release_bus(s);
	return e;
}

} // namespace

extern "C" int (*smb_ds2432_vect)(struct cdev *dev, u_long cmd, caddr_t arg, int flags,
				  struct thread *td);

extern "C" void iic_ds2432_platform_init(void *)
{
	iic_ds2432_write_vec = iic_ds2432_write;
	iic_ds2432_read_vec = iic_ds2432_read;
	iic_ds2432_vect = iic_ds2432_access_vector;
}

extern "C" void smb_ds2432_platform_init(void *)
{
	smb_ds2432_write_vec = smb_ds2432_write;
	smb_ds2432_read_vec = smb_ds2432_read;
	smb_ds2432_vect = smb_ds2432_access_vector;
}

SYSINIT(iic_ds2502_platform, (enum sysinit_sub_id)0x3800000, SI_ORDER_ANY,
	iic_ds2502_platform_init, nullptr);
SYSINIT(iic_ds2432_platform, (enum sysinit_sub_id)0x3800000, SI_ORDER_ANY,
	iic_ds2432_platform_init, nullptr);
SYSINIT(smb_ds2432_platform, (enum sysinit_sub_id)0x3800000, SI_ORDER_ANY,
	smb_ds2432_platform_init, nullptr);

// ---- The serial-number chip on port 0x193 ----

namespace {

constexpr uint16_t DALLAS_PORT = 0x193;
constexpr uint8_t DALLAS_LINE = 0x08;

void us_delay(int n) { DELAY(n > 6 ? n - 6 : 0); }

struct dallas_line {
	uint8_t saved;
	void set(int v) const
	{
		gpio_outb(DALLAS_PORT, v ? (uint8_t)(saved | DALLAS_LINE) : (uint8_t)(saved & ~DALLAS_LINE));
	}
	int get() const { return (gpio_inb(DALLAS_PORT) & DALLAS_LINE) != 0; }
	// Wait for level v for at most n µs, in 10 µs steps with a shorter last.
	void wait_for(int v, int n) const
	{
		for (;;) {
			if (get() == v)
				return;
			if (n <= 10) {
				DELAY(n);
				return;
			}
			DELAY(10);
			n -= 10;
		}
	}
};

} // namespace

extern "C" int dallas_get_serialid(char *buf)
{
	dallas_line l = {gpio_inb(DALLAS_PORT)};
	l.set(0);
	us_delay(480);
	{
		ow_slot slot;
		l.set(1);
		l.wait_for(1, 5);
		l.wait_for(0, 60);
	}
	us_delay(240);
	const uint8_t cmd = 0x0F;
	for (int i = 0; i < 8; i++) {
		ow_slot slot;
		l.set(0);
		if ((cmd >> i) & 1) {
			us_delay(5);
			l.set(1);
			us_delay(105);
		} else {
			us_delay(105);
			l.set(1);
		}
	}
	us_delay(105);
	uint8_t id[8];
	for (int b = 0; b < 8; b++) {
		uint8_t v = 0;
		for (int i = 0; i < 8; i++) {
			ow_slot slot;
			l.set(0);
			us_delay(5);
			l.set(1);
			us_delay(10);
			v = (uint8_t)(v | l.get() << i);
			us_delay(105);
		}
		id[b] = v;
	}
	snprintf(buf, 17, "%02x%02x%02x%02x%02x%02x%02x%02x", id[7], id[6], id[5], id[4], id[3],
	    id[2], id[1], id[0]);
	return ds2432_calc_crc8(id, 8);
}

// ---- The DS2432 on a GPIO pin ----

namespace {

struct gpio_pindesc gpio_id_1wire_pin;
int gpio_state = -1; // the pin's last direction: 0 output, 1 input

// A busy wait of us microseconds. DELAY rather than a poll of the uptime
// clock: the memory read runs with interrupts off, where that clock can
// stand still between ticks and the poll would not end.
void micro_delay(int us) { DELAY(us); }

void ow_low()
{
	if (gpio_state != 0) {
		gpio_select_io(gpio_id_1wire_pin, 0);
		gpio_state = 0;
	}
	gpio_set_level(gpio_id_1wire_pin, 0);
}

void ow_release()
{
	if (gpio_state != 1) {
		gpio_select_io(gpio_id_1wire_pin, 1);
		gpio_state = 1;
	}
}

int ow_sample()
{
	uint32_t v = 1;
	gpio_get_level(gpio_id_1wire_pin, &v);
	return v != 0;
}

void ow_take(const struct gpio_pindesc *pin)
{
	gpio_id_1wire_pin = *pin;
	gpio_state = -1;
	ow_low();
}

// 0 with a presence pulse, -1 without.
int ow_reset()
{
	ow_low();
	micro_delay(480);
	int present;
	{
		ow_slot slot; // the presence pulse is sampled at its time
		ow_release();
		micro_delay(70);
		present = !ow_sample();
	}
	ow_release();
	micro_delay(410);
	return present ? 0 : -1;
}

void ow_write_byte(uint8_t b)
{
	for (int i = 0; i < 8; i++) {
		ow_slot slot;
		ow_low();
		if ((b >> i) & 1) {
			micro_delay(1);
			ow_release();
			micro_delay(64);
		} else {
			micro_delay(60);
			ow_release();
			micro_delay(10);
		}
	}
}

uint8_t ow_read_byte()
{
	uint8_t v = 0;
	for (int i = 0; i < 8; i++) {
		ow_slot slot;
		ow_low();
		micro_delay(1);
		ow_release();
		micro_delay(14);
		v = (uint8_t)(v | ow_sample() << i);
		ow_release();
		micro_delay(55);
	}
	return v;
}

} // namespace

extern "C" int gpio_ds2432_read_serial(const struct gpio_pindesc *pin, struct ds2432_rom_req *rec)
{
	ow_take(pin);
	if (ow_reset() != 0) {
		kern_log(LOG_ERR, "Device DS2432 is not present \n");
		return ENXIO;
	}
	ow_write_byte(OW_READ_ROM);
	for (int i = 0; i < 8; i++)
		rec->rom[i] = ow_read_byte();
	if (ds2432_calc_crc8(rec->rom, 8) != 0) {
		kern_log(LOG_ERR, "%s: CRC mismatch\n", "gpio_ds2432_read_serial");
		return EIO;
	}
	return 0;
}

// The page number itself is sent as the start address.
extern "C" int gpio_ds2432_read_mem(const struct gpio_pindesc *pin, int page, uint8_t *buf)
{
	if (page > 3)
		return EINVAL;
	u_int ef = intr_disable();
	ow_take(pin);
	ow_release();
	micro_delay(600);
	int e = 0;
	if (ow_reset() != 0) {
		kern_log(LOG_ERR, "%s: DS2432 isn't present\n", "gpio_ds2432_read_page_mem");
		e = ENXIO;
	} else {
		ow_write_byte(OW_SKIP_ROM);
		ow_write_byte(OW_READ_MEM);
		ow_write_byte((uint8_t)page);
		ow_write_byte(0);
		for (int i = 0; i < 32; i++)
			buf[i] = ow_read_byte();
	}
	intr_restore(ef);
	return e;
}

// ---- The DS2502 on a GPIO pin ----

uint8_t gpio_ds2502_rom[8], gpio_ds2502_mem[DS2502_MEM];
int gpio_ds2502_valid;

namespace {

struct gpio_pindesc ds2502_pin;
int ds2502_state = -1; // 0 output, 1 input

void d2_low()
{
	if (ds2502_state != 0) {
		gpio_select_io(ds2502_pin, 0);
		ds2502_state = 0;
	}
	gpio_set_level(ds2502_pin, 0);
}

void d2_release()
{
	if (ds2502_state != 1) {
		gpio_select_io(ds2502_pin, 1);
		ds2502_state = 1;
	}
}

int d2_sample()
{
	uint32_t v = 1;
	gpio_get_level(ds2502_pin, &v);
	return v != 0;
}

void ds2502_init_gpio_pin(const struct gpio_pindesc *pin)
{
	ds2502_pin = *pin;
	ds2502_state = -1;
	d2_low();
}

// Wait for level v for at most n µs.
void ds2502_wait_ow_val(int v, int n)
{
	for (;;) {
		if (d2_sample() == v)
			return;
		if (n <= 10) {
			DELAY(n);
			return;
		}
		DELAY(10);
		n -= 10;
	}
}

void gpio_ds2502_read_contents(uint8_t *rom, uint8_t *mem)
{
	d2_low();
	DELAY(480);
	{
		ow_slot slot;
		d2_release();
		ds2502_wait_ow_val(1, 5);
		ds2502_wait_ow_val(0, 60); // no presence pulse is not an error here
	}
	DELAY(240);
	gpio_ds2502_ow_write_byte(OW_READ_ROM);
	for (int i = 0; i < 8; i++)
		rom[i] = gpio_ds2502_ow_read_byte();
	gpio_ds2502_ow_write_byte(OW_READ_MEM);
	gpio_ds2502_ow_write_byte(0);
	gpio_ds2502_ow_write_byte(0);
	(void)gpio_ds2502_ow_read_byte(); // the command's CRC-8, not checked
	for (int i = 0; i < DS2502_MEM; i++)
		mem[i] = gpio_ds2502_ow_read_byte();
	(void)gpio_ds2502_ow_read_byte(); // the data's CRC-8, not checked
}

int ds2502_get_rom_contents(const struct gpio_pindesc *pin, uint8_t *rom, uint8_t *mem)
{
	uint16_t table[256];
	for (int attempt = 0; attempt < 2; attempt++) {
		ds2502_init_gpio_pin(pin);
		gpio_ds2502_read_contents(rom, mem);
		init_crc_table(table, 0x8005);
		bool good = ds2432_calc_crc8(rom, 8) == 0;
		for (int p = 0; p < 4 && good; p++) {
			const uint8_t *pg = mem + 32 * p;
			good = ds2502_gen_crc(table, pg, 30) == (uint16_t)(pg[30] | pg[31] << 8);
		}
		if (good)
			return 0;
	}
	return -1;
}

} // namespace

extern "C" void gpio_ds2502_ow_write_byte(uint8_t b)
{
	for (int i = 0; i < 8; i++) {
		ow_slot slot;
		d2_low();
		if ((b >> i) & 1) {
			DELAY(1);
			d2_release();
			DELAY(85);
		} else {
			DELAY(85);
			d2_release();
		}
		DELAY(5);
	}
	DELAY(85);
}

extern "C" uint8_t gpio_ds2502_ow_read_byte(void)
{
	uint8_t v = 0;
	for (int i = 0; i < 8; i++) {
		ow_slot slot;
		d2_low();
		DELAY(1);
		d2_release();
		DELAY(4);
		v = (uint8_t)(v | d2_sample() << i);
		DELAY(85);
	}
	return v;
}

extern "C" int gpio_ds2502_get_contents(const struct gpio_pindesc *pin, uint8_t *rom, uint8_t *mem)
{
	if (!gpio_ds2502_valid) {
		if (ds2502_get_rom_contents(pin, gpio_ds2502_rom, gpio_ds2502_mem) != 0) {
			kern_log(LOG_ERR, "Unable to read ds2502 error - %d\n", 1);
			return 1;
		}
		gpio_ds2502_valid = 1;
	}
	if (rom != nullptr)
		memcpy(rom, gpio_ds2502_rom, 8);
	if (mem != nullptr)
		memcpy(mem, gpio_ds2502_mem, DS2502_MEM);
	return 0;
}

// A read that fails its checks leaves the cache as it was: read straight
// into it, a garbled line would replace good contents the cache still
// hands out as valid.
extern "C" int gpio_ds2502_read_save_contents(const struct gpio_pindesc *pin)
{
	uint8_t rom[8], mem[DS2502_MEM];
	if (ds2502_get_rom_contents(pin, rom, mem) != 0)
		return -1;
	memcpy(gpio_ds2502_rom, rom, sizeof(rom));
	memcpy(gpio_ds2502_mem, mem, sizeof(mem));
	return 0;
}

