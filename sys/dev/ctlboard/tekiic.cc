// The AT24C32-type ID EEPROMs over two register bits: the wire tables,
// the serial-EEPROM protocol, bus recovery, the FORCE slot LEDs, the
// "tekiic" node and `set_re_name`.
#include "dev/ctlboard/tekiic.h"

#include "dev/ctlboard/gpio.h"
#include "dev/ctlboard/smb.h"
#include "dev/qvthost/re_info.h"
#include "i386/include/clock.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

extern "C" {
int tekiic_busy, tekiic_trace, tekiic_devsw_installed;
int at24c32_busy;
}

// ---- The wires ----

namespace {

struct at24c32_regs cur_regs;
struct at24c32_io cur_io;
uint32_t cur_flags;
int last_sda = 1;

constexpr uint16_t TEKNOR_PORT = 0x193;

void teknor_put_sda(int v)
{
	last_sda = v != 0;
	uint8_t b = gpio_inb(TEKNOR_PORT);
	gpio_outb(TEKNOR_PORT, (uint8_t)((b & ~1u) | (uint32_t)last_sda));
	DELAY(1);
}

void teknor_put_scl(int v)
{
	uint8_t b = gpio_inb(TEKNOR_PORT);
	gpio_outb(TEKNOR_PORT, (uint8_t)((b & ~3u) | (uint32_t)last_sda | (v ? 2u : 0)));
	DELAY(1);
}

int teknor_get_sda(void) { return gpio_inb(TEKNOR_PORT) & 1; }

uint8_t force_rd(void)
{
	gpio_outb(cur_regs.index_port, cur_regs.reg);
	return gpio_inb(cur_regs.data_port);
}

void force_wr(uint8_t v)
{
	gpio_outb(cur_regs.index_port, cur_regs.reg);
	gpio_outb(cur_regs.data_port, v);
	DELAY(1);
}

uint8_t with_bit(uint8_t b, int bit, int v)
{
	return v ? (uint8_t)(b | 1u << bit) : (uint8_t)(b & ~(1u << bit));
}

void force_put_sda(int v)
{
	last_sda = v != 0;
	force_wr(with_bit(force_rd(), cur_regs.sda_out, last_sda));
}

void force_put_scl(int v)
{
	force_wr(with_bit(with_bit(force_rd(), cur_regs.sda_out, last_sda), cur_regs.scl, v));
}

int force_get_sda(void) { return (force_rd() >> cur_regs.sda_in) & 1; }

} // namespace

extern "C" {
const struct at24c32_regs at24c32_regs_teknor = {TEKNOR_PORT, TEKNOR_PORT, 0, 0, 0, 1};
const struct at24c32_regs at24c32_regs_force3 = {0xC50, 0xC51, 0x12, 3, 1, 2};
const struct at24c32_regs at24c32_regs_force4 = {0x100, 0x101, 0x0B, 2, 0, 1};
const struct at24c32_io teknor_io_primitives = {teknor_put_sda, teknor_put_scl, teknor_get_sda};
const struct at24c32_io force_io_primitives = {force_put_sda, force_put_scl, force_get_sda};
}

// ---- The protocol ----

namespace {

#define TRACE(level, ...)                                                                  \
	do {                                                                               \
		if (tekiic_trace)                                                          \
			kern_log(level, __VA_ARGS__);                                      \
	} while (0)

void sda(int v) { cur_io.put_sda(v); }
void scl(int v) { cur_io.put_scl(v); }

void send_start(void)
{
	TRACE(LOG_DEBUG, "tekiic: In at24c32_send_start\n");
	sda(1), scl(1), sda(0), scl(0);
}

void send_stop(void)
{
	TRACE(LOG_DEBUG, "tekiic: In at24c32_send_stop\n");
	sda(0), scl(1), sda(1), scl(0);
}

// 0 when the device acknowledged.
int put_byte(uint8_t v)
{
	TRACE(LOG_DEBUG, "tekiic: In at24c32_put_byte data=0x%x\n", v);
	for (int i = 7; i >= 0; i--) {
		sda((v >> i) & 1);
		scl(1);
		scl(0);
	}
	sda(1);
	scl(1);
	int ack = cur_io.get_sda();
	scl(0);
	TRACE(LOG_DEBUG, "tekiic: at24c32_put_byte returned ack=%d\n", ack);
	return ack;
}

uint8_t get_byte(bool with_ack)
{
	TRACE(LOG_DEBUG, "tekiic: In at23c32_get_byte with_ack=%d\n", with_ack);
	uint8_t v = 0;
	for (int i = 0; i < 8; i++) {
		sda(1);
		scl(1);
		v = (uint8_t)(v << 1 | cur_io.get_sda());
		scl(0);
	}
	if (with_ack) {
		sda(0), scl(1), scl(0), sda(1);
	} else {
		sda(1), scl(1), scl(0);
	}
	TRACE(LOG_DEBUG, "tekiic: at24c32_get_byte returned data=0x%x\n", v);
	return v;
}

// Start, the control byte for writing and the address: 0 or EIO.
int select(int dev, uint32_t addr)
{
	send_start();
	if (put_byte((uint8_t)(0xA0 | dev << 1)) != 0)
		return EIO;
	if (dev == 0 && put_byte((uint8_t)(addr >> 8)) != 0)
		return EIO;
	return put_byte((uint8_t)addr) != 0 ? EIO : 0;
}

int seqn_read(int dev, uint32_t addr, uint32_t n, uint8_t *buf)
{
	TRACE(LOG_INFO, "tekiic: In at23c32_seqn_read: addr=0x%x, count=%d\n", addr, (int)n);
	int e = select(dev, addr);
	if (e == 0) {
		send_start();
		if (put_byte((uint8_t)(0xA1 | dev << 1)) != 0)
			e = EIO;
	}
	for (uint32_t i = 0; e == 0 && i < n; i++)
		buf[i] = get_byte(i + 1 < n);
	send_stop();
	return e;
}

void wires_to_smbus(bool to_smbus)
{
	if (!(cur_flags & RE_F_TEKIIC_SHARED))
		return;
	if (to_smbus)
		at24c32_tristate();
	cfg_smb_interface(to_smbus ? 1 : 0);
}

int page_write(int dev, uint32_t addr, uint32_t n, const uint8_t *buf)
{
	TRACE(LOG_INFO, "tekiic: In at24c32_page_write: addr=0x%x, count=%d\n", addr, (int)n);
	if (n > 4)
		return EINVAL;
	int e = select(dev, addr);
	for (uint32_t i = 0; e == 0 && i < n; i++)
		if (put_byte(buf[i]) != 0)
			e = EIO;
	send_stop();
	wires_to_smbus(true);
	tsleep(&at24c32_busy, 75, "at24c32_write", 5); // the write cycle
	wires_to_smbus(false);
	return e;
}

// Pieces end at multiples of four, so none crosses the chip's page.
uint32_t piece(uint32_t addr, uint32_t left)
{
	uint32_t n = 4 - (addr & 3);
	return n < left ? n : left;
}

} // namespace

extern "C" void at24c32_tristate(void)
{
	if (cur_io.put_sda == nullptr)
		return;
	sda(1), scl(1);
}

extern "C" void at24c32_reset(void)
{
	if (cur_io.put_sda == nullptr)
		return;
	TRACE(LOG_INFO, "tekiic: In at24c32_reset\n");
	scl(0);
	for (int i = 0; i < 9; i++) {
		scl(1);
		int v = cur_io.get_sda();
		scl(0);
		if (v)
			return;
	}
	sda(1);
}

extern "C" int at24c32_read(int dev, uint32_t offset, int flag, uint32_t count, uint8_t *buf)
{
	TRACE(LOG_INFO, "tekiic: In at24c32_read dev=%d offset=%d flag=%d nbytes=%ld \n", dev,
	      (int)offset, flag, (long)count);
	if (cur_io.put_sda == nullptr)
		return ENXIO;
	for (uint32_t done = 0; done < count;) {
		uint32_t n = count - done < 4 ? count - done : 4;
		int e = seqn_read(dev, offset + done, n, buf + done);
		if (e != 0)
			return e;
		done += n;
	}
	return 0;
}

extern "C" int at24c32_write(int dev, uint32_t offset, int flag, uint32_t count, const uint8_t *buf)
{
	TRACE(LOG_INFO, "tekiic: In at24c32_write dev=%d offset=%d flag=%d nbytes=%ld\n", dev,
	      (int)offset, flag, (long)count);
	if (cur_io.put_sda == nullptr)
		return ENXIO;
	for (uint32_t done = 0; done < count;) {
		uint32_t n = piece(offset + done, count - done);
		int e = page_write(dev, offset + done, n, buf + done);
		if (e != 0)
			return e;
		done += n;
	}
	return 0;
}

// ---- The FORCE slot LEDs (register 3 behind 0x100/0x101) ----

namespace {

uint8_t led_rd(uint8_t reg)
{
	gpio_outb(0x100, reg);
	return gpio_inb(0x101);
}

void led_wr(uint8_t reg, uint8_t v)
{
	gpio_outb(0x100, reg);
	gpio_outb(0x101, v);
}

} // namespace

extern "C" void force4_pcmcia_slot_led_set(int slot, uint32_t state)
{
	if (slot < 0 || slot > 2)
		return;
	int s = 4 * slot;
	uint8_t b = (uint8_t)((led_rd(3) & ~(3u << s)) | (state & 3) << s | 1u << (s + 2));
	led_wr(3, b);
}

extern "C" uint8_t force4_pcmcia_slot_led_get(void) { return led_rd(3); }

// ---- The node ----

namespace {

struct tk_slot {
	int32_t owner;
	uint8_t dev;
	uint64_t addr;
	uint32_t flags;
};
constexpr uint32_t TKF_OWNS = 1, TKF_NONBLOCK = 2, TKF_ADDR = 8;

struct tk_table {
	tk_slot slots[TEKIIC_SLOTS];
	uint8_t buf[TEKIIC_BUF];
};
tk_table *tekiic_sc_head;
struct cdev *tekiic_cdev;

tk_slot *slot_of(struct thread *td)
{
	if (tekiic_sc_head == nullptr)
		return nullptr;
	for (auto &s : tekiic_sc_head->slots)
		if (s.owner == td->td_proc->p_pid)
			return &s;
	return nullptr;
}

int tekiic_open(struct cdev *, int, int, struct thread *td)
{
	if (tekiic_sc_head == nullptr) {
		tekiic_sc_head = static_cast<tk_table *>(
			malloc(sizeof(tk_table), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (tekiic_sc_head == nullptr)
			return ENOMEM;
	}
	for (auto &s : tekiic_sc_head->slots)
		if (s.owner == 0 || !pid_exists(s.owner)) {
			s = {};
			s.owner = td->td_proc->p_pid;
			return 0;
		}
	return EAGAIN;
}

int tekiic_close(struct cdev *, int, int, struct thread *)
{
	free(tekiic_sc_head, M_DEVBUF);
	tekiic_sc_head = nullptr;
	return 0;
}

int take_bus(tk_slot *s)
{
	while (tekiic_busy) {
		if (s->flags & TKF_NONBLOCK)
			return EWOULDBLOCK;
		int e = tsleep(&tekiic_busy, 75, "tekiicreq", 100);
		if (e != 0 && e != EWOULDBLOCK)
			return e;
	}
	tekiic_busy = 1;
	s->flags |= TKF_OWNS;
	return 0;
}

int release_bus(tk_slot *s)
{
	if (!(s->flags & TKF_OWNS) || !tekiic_busy)
		return EACCES;
	tekiic_busy = 0;
	s->flags &= ~TKF_OWNS;
	wakeup_one(&tekiic_busy);
	return 0;
}

int tekiic_rw(struct cdev *, struct uio *uio, int)
{
	tk_slot *s = slot_of(curthread);
	if (s == nullptr)
		return EINVAL;
	wires_to_smbus(false);
	int e = take_bus(s);
	if (e == 0) {
		uint32_t addr = (uint32_t)((s->flags & TKF_ADDR) ? s->addr : (uint64_t)uio->uio_offset);
		uint32_t n = uio->uio_resid < TEKIIC_BUF ? (uint32_t)uio->uio_resid : TEKIIC_BUF;
		uint8_t *b = tekiic_sc_head->buf;
		if (uio->uio_rw == UIO_READ) {
			e = at24c32_read(s->dev, addr, 0, n, b);
			if (e == 0)
				e = uiomove(b, (int)n, uio);
		} else if ((e = uiomove(b, (int)n, uio)) == 0) {
			e = at24c32_write(s->dev, addr, 0, n, b);
		}
		release_bus(s);
	}
	wires_to_smbus(true);
	return e;
}

int led_ioctl(u_long cmd, caddr_t data)
{
	if (!(cur_flags & RE_F_TEKIIC_LEDS))
		return ENXIO;
	if (cmd == 0x40017A07) {
		*reinterpret_cast<uint8_t *>(data) = force4_pcmcia_slot_led_get();
		return 0;
	}
	auto *w = reinterpret_cast<uint32_t *>(data);
	if (w[0] > 1)
		return ENXIO;
	w[1] &= 3;
	force4_pcmcia_slot_led_set((int)w[0], w[1]);
	return 0;
}

int tekiic_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td)
{
	tk_slot *s = slot_of(td);
	if (s == nullptr)
		return EINVAL;
	int32_t iv = *reinterpret_cast<int32_t *>(data);
	auto set = [&](uint32_t bit) { s->flags = iv ? s->flags | bit : s->flags & ~bit; };
	switch (cmd) {
	case 0x80047A01: set(TKF_NONBLOCK); return 0;
	case 0x80017A02: {
		uint8_t d = *reinterpret_cast<uint8_t *>(data);
		if (d > 7) {
			kern_log(LOG_ERR, "tekiic: ID EEPROM device %d out of range (%d..%d)\n", d, 0, 7);
			return EINVAL;
		}
		s->dev = d;
		return 0;
	}
	case 0x80047A03: set(TKF_ADDR); return 0;
	case 0x80047A04:
		if (iv < 0 || iv > TEKIIC_BUF) {
			kern_log(LOG_ERR, "tekiic: ID EEPROM address %d out of range (%d..%d)\n", iv, 0,
				 TEKIIC_BUF);
			return EINVAL;
		}
		s->addr = (uint64_t)iv;
		return 0;
	case 0x80047A05: tekiic_trace = iv != 0; return 0;
	case 0x80047A06: at24c32_reset(); return 0;
	case 0x40017A07:
	case 0xC0087A08: return led_ioctl(cmd, data);
	}
	return ENODEV;
}

constexpr struct cdevsw make_tekiic_cdevsw()
{
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = D_NEEDGIANT;
	c.d_name = "tekiic";
	c.d_open = tekiic_open;
	c.d_close = tekiic_close;
	c.d_read = tekiic_rw;
	c.d_write = tekiic_rw;
	c.d_ioctl = tekiic_ioctl;
	return c;
}
constinit struct cdevsw tekiic_cdevsw = make_tekiic_cdevsw();

void at24c32_init(uint32_t flags, const struct at24c32_regs *regs, const struct at24c32_io *io)
{
	cur_flags = flags;
	cur_regs = regs != nullptr ? *regs : at24c32_regs_teknor;
	cur_io = io != nullptr ? *io : teknor_io_primitives;
	if (flags & RE_F_TEKIIC_LEDS) {
		led_wr(0x0D, 0xB6);
		force4_pcmcia_slot_led_set(0, 0);
		force4_pcmcia_slot_led_set(1, 0);
	}
}

} // namespace

extern "C" void tekiic_setup(uint32_t flags, const struct at24c32_regs *regs,
			     const struct at24c32_io *io)
{
	// A later call only re-points the wires (the node stays).
	if (!tekiic_devsw_installed) {
		if (bootverbose)
			printf("Installed I2C driver\n");
		tekiic_cdev = make_dev(&tekiic_cdevsw, 0, 0, 0, 0600, "tekiic");
	}
	at24c32_init(flags, regs, io);
	at24c32_reset();
	tekiic_devsw_installed = 1;
}

extern "C" void tekiic_drvinit(void *)
{
	const struct re_info_t *re = qvt_get_re_info();
	if (re == nullptr || !(re->re_flags & RE_F_TEKIIC))
		return;
	tekiic_setup(re->re_flags, static_cast<const struct at24c32_regs *>(re->at24c32_regs_force),
		     static_cast<const struct at24c32_io *>(re->at24c32_io_primitives));
}

SYSINIT(tekiic_drvinit, (enum sysinit_sub_id)0x3100000, SI_ORDER_ANY, tekiic_drvinit, nullptr);

extern "C" void set_re_name(void)
{
	const struct re_info_t *re = qvt_get_re_info();
	int id = re != nullptr ? re->model_id : 0;
	// Detection runs before the driver: the wires come from the record.
	if (id == 0 && cur_io.put_sda == nullptr && re != nullptr &&
	    re->at24c32_io_primitives != nullptr) {
		cur_flags = re->re_flags;
		cur_regs = re->at24c32_regs_force != nullptr
				   ? *static_cast<const struct at24c32_regs *>(re->at24c32_regs_force)
				   : at24c32_regs_teknor;
		cur_io = *static_cast<const struct at24c32_io *>(re->at24c32_io_primitives);
	}
	if (id == 0 && cur_io.put_sda != nullptr) {
		uint8_t b[2] = {0, 0};
		cfg_smb_interface(0);
		int e = at24c32_read(6, 4, 0, 2, b);
		cfg_smb_interface(1);
		if (e != 0)
			printf("tekiic: cannot read ass. id %x - %x\n", b[0], b[1]);
		else
			id = b[0] * 256 + b[1];
	}
	if (bootverbose)
		printf("tekkiic: found ass. id %x\n", id);
	select_re_name(id);
}
