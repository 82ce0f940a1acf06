// The craft panel: a 4x20 character LCD, LEDs and (vuf) buttons on a
// management bus, behind the "craft" node. Three instances, one per board
// family (cb GBUS, mcs CMB, vuf GBUS device 4), differ only in the table
// rows below.
#include "dev/ctlboard/cb_craft.h"

#include "dev/ctlboard/cb_mbus.h"
#include "dev/ctlboard/ctlboard.h"
#include "i386/include/clock.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

enum craft_reg { R_INFO, R_DATA, R_INSTR, R_RED, R_GRN, R_SYS, R_SIBR, R_SIBG, R_PSR, R_PSG,
		 R_POWER, R_COUNT };
constexpr uint16_t NONE = 0xFFFF;

struct craft_desc {
	uint16_t regs[R_COUNT];
	uint8_t sib_mask;       // 0: no SIB LEDs
	const char *bus_err;    // second argument of initialisation log lines
	const char *dep;        // board driver named when the window is missing
};

const craft_desc descs[CRAFT_COUNT] = {
	[CRAFT_CB] = {{0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, NONE, NONE, 0x100}, 0x1F,
		      "GBUS write error", "CB FPGA driver"},
	[CRAFT_MCS] = {{0x1A, 0x3A, 0x5A, 0x7A, 0x9A, 0xBA, NONE, NONE, NONE, NONE, 0xFA}, 0,
		       "CMB write error", "MCS driver"},
	[CRAFT_VUF] = {{0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xD0, 0xE0, 0xF0, 0x100}, 0x0F,
		       "GBUS write error", "VUF FPGA driver"},
};

constexpr uint8_t custom_chars[64] = {
	0x00, 0x00, 0x00, 0x1F, 0x1F, 0x0E, 0x04, 0x00, 0x00, 0x04, 0x0E, 0x1F, 0x1F,
	0x00, 0x00, 0x00, 0x00, 0x0C, 0x0E, 0x0F, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x06,
	0x0E, 0x1E, 0x0E, 0x06, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01,
	0x0E, 0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x12, 0x0C, 0x00, 0x00, 0x1E, 0x11,
	0x11, 0x1E, 0x10, 0x10, 0x00, 0x00, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E};
constexpr char custom_char_map[4] = {'g', 'j', 'p', 'y'};
constexpr uint8_t craft_button_map[16] = {7, 8, 9, 10, 14, 13, 12, 11, 5, 6, 3, 0xFF, 1, 2, 4, 0};

constexpr int CRAFT_SLOTS = 10;
constexpr uint32_t CF_SEMA = 0x1, CF_NONBLOCK = 0x2, CF_BUS = 0x4, CF_CGRAM = 0x8;

struct craft_slot {
	int32_t pid;
	uint32_t flags;
};

struct craft_table {
	craft_slot slots[CRAFT_SLOTS];
	uint8_t buf[80];
};

struct craft {
	enum craft_kind kind;
	struct cb_softc *board;
	craft_table *table;
	int busy;               // the craft semaphore
	int installed;
	uint32_t reads, writes, lcd_busy_err, in_count, init_failed;
	int prs_shadow;
	int custom_loaded;
	int initial_attach;
	uint8_t leds[R_COUNT];  // LED shadows by register
	uint8_t shadow[80];
	int chan;
	struct cdev *cdev;
} crafts[CRAFT_COUNT];

struct craft *node_owner; // the instance holding the "craft" name

int board_bit(craft *c, uint32_t reg, int bit)
{
	return (int)((cb_rd(c->board, reg, reg == 0x20 ? 1 : 4) >> bit) & 1);
}

// The board status the LCD ready test needs (cb and vuf).
bool board_ready(craft *c)
{
	if (c->kind == CRAFT_CB)
		return board_bit(c, 0x90, 4);
	if (c->kind == CRAFT_VUF)
		return board_bit(c, 0x180, 4);
	return true;
}

bool presence_bit(craft *c)
{
	switch (c->kind) {
	case CRAFT_CB:
		return board_bit(c, 0x20, 6) && board_bit(c, 0x90, 4);
	case CRAFT_MCS:
		return board_bit(c, 0x20, 6);
	default:
		return board_bit(c, 0xC8, 7) && board_bit(c, 0x180, 4);
	}
}

uint8_t *bus_flag(craft *c)
{
	return c->kind == CRAFT_CB ? &gbus_bus_busy
	       : c->kind == CRAFT_MCS ? &cmb_bus_busy : &vuf_gbus_bus_busy;
}

int reg_write(craft *c, int r, uint8_t v, const char *name)
{
	uint16_t reg = descs[c->kind].regs[r];
	switch (c->kind) {
	case CRAFT_CB:
		return gbus_write_word(name, c->board->regp + 0xE000 + reg, v);
	case CRAFT_MCS:
		return cmb_write_byte((uint8_t)reg, v, 0);
	default:
		return vuf_gbus_write_word(name, 4, reg, v);
	}
}

int reg_read(craft *c, int r, uint8_t *v, const char *name)
{
	uint16_t reg = descs[c->kind].regs[r];
	uint32_t w = 0;
	int e;
	switch (c->kind) {
	case CRAFT_CB:
		e = gbus_read_word(name, c->board->regp + 0xE000 + reg, &w);
		break;
	case CRAFT_MCS:
		return cmb_read_byte((uint8_t)reg, 0, v);
	default:
		e = vuf_gbus_read_word(name, 4, reg, &w);
		break;
	}
	*v = (uint8_t)w;
	return e;
}

void craft_delay(craft *c, int us)
{
	if (c->initial_attach || us < 100) {
		DELAY(us);
		return;
	}
	tsleep(&c->chan, 75, "devbsy", us / (1000000 / hz) + 1);
}

int wait_flag(int *flag, uint32_t nonblock, const char *wmesg)
{
	while (*flag) {
		if (nonblock)
			return EAGAIN;
		int e = tsleep(flag, 75, wmesg, 100);
		if (e != 0)
			return e;
	}
	*flag = 1;
	return 0;
}

int bus_take(craft *c, craft_slot *s)
{
	uint8_t *f = bus_flag(c);
	while (*f) {
		if (s->flags & CF_NONBLOCK)
			return EAGAIN;
		int e = tsleep(f, 75, c->kind == CRAFT_MCS ? "cmbreq" : "gbusreq", 100);
		if (e != 0)
			return e;
	}
	*f = 1;
	s->flags |= CF_BUS;
	return 0;
}

void bus_give(craft *c, craft_slot *s)
{
	if (!(s->flags & CF_BUS))
		return;
	*bus_flag(c) = 0;
	s->flags &= ~CF_BUS;
	wakeup_one(bus_flag(c));
}

int sema_take(craft *c, craft_slot *s)
{
	int e = wait_flag(&c->busy, s->flags & CF_NONBLOCK, "craftreq");
	if (e == 0)
		s->flags |= CF_SEMA;
	return e;
}

void sema_give(craft *c, craft_slot *s)
{
	if (!(s->flags & CF_SEMA))
		return;
	c->busy = 0;
	s->flags &= ~CF_SEMA;
	wakeup_one(&c->busy);
}

int lcd_busy(craft *c)
{
	if (!board_ready(c))
		return EBUSY;
	for (int i = 0; i < 5; i++) {
		uint8_t v;
		int e = reg_read(c, R_INSTR, &v, "LCD BUSYWAIT");
		if (e != 0)
			return e;
		if ((v & 0x80) == 0)
			return 0;
		DELAY(20);
	}
	c->lcd_busy_err++;
	return EBUSY;
}

// One register write holding the bus, optionally after the ready test.
int init_panel_instruction(craft *c, craft_slot *s, int r, uint8_t v,
			   bool ready, int us, const char *name)
{
	int e = bus_take(c, s);
	if (e == 0) {
		e = ready ? lcd_busy(c) : 0;
		if (e == 0)
			e = reg_write(c, r, v, name);
		bus_give(c, s);
	}
	craft_delay(c, us);
	return e;
}

int log2phy_disp_pos(int pos)
{
	static const int base[4] = {0x00, 0x40, 0x14, 0x54};
	return base[pos / 20] + pos % 20;
}

int set_cursor(craft *c, craft_slot *s, int pos)
{
	uint8_t ins;
	if (s->flags & CF_CGRAM) {
		if (pos < 0 || pos >= 64)
			return EIO;
		ins = (uint8_t)(0x40 | pos);
	} else {
		if (pos < 0 || pos >= 80)
			return EIO;
		ins = (uint8_t)(0x80 | log2phy_disp_pos(pos));
	}
	return init_panel_instruction(c, s, R_INSTR, ins, true, 40, "FPM SETCURSOR");
}

uint8_t map_out(craft *c, uint8_t b)
{
	if (c->custom_loaded)
		for (int i = 0; i < 4; i++)
			if (b == (uint8_t)custom_char_map[i])
				return (uint8_t)(4 + i);
	return b;
}

uint8_t map_in(craft *c, uint8_t b)
{
	return c->custom_loaded && b >= 4 && b <= 7 ? (uint8_t)custom_char_map[b - 4] : b;
}

const char *const INIT = "init fpm lcd display:";

int init_fail(craft *c, int e, const char *what)
{
	kern_log(LOG_ERR, what, INIT, descs[c->kind].bus_err);
	if (e == EBUSY)
		kern_log(LOG_ERR, "%s busy timeout\n", INIT);
	return e;
}

// A failed load is logged and initialisation goes on without them.
void load_custom(craft *c, craft_slot *s)
{
	c->custom_loaded = 0;
	int e = init_panel_instruction(c, s, R_INSTR, 0x40, true, 64, INIT);
	int i = -1;
	while (e == 0 && ++i < 64)
		e = init_panel_instruction(c, s, R_DATA, custom_chars[i], true, 64, INIT);
	if (e != 0) {
		kern_log(LOG_WARNING, "%s %s - craft panel custom character load (char # %d)\n",
			 INIT, descs[c->kind].bus_err, i);
		return;
	}
	c->custom_loaded = 1;
}

int init_steps(craft *c, craft_slot *s)
{
	int e;
	if ((e = init_panel_instruction(c, s, R_POWER, 0x11, false, 100000, INIT)) != 0)
		return init_fail(c, e, "%s %s - craft panel enable power\n");
	for (int i = 0; i < 3; i++)
		if ((e = init_panel_instruction(c, s, R_INSTR, 0x38, false, 5000, INIT)) != 0)
			return init_fail(c, e, "%s %s - craft panel init\n");
	static const struct {
		uint8_t ins;
		int us;
		const char *msg;
	} seq[] = {{0x08, 64, "%s %s - craft panel display off cmd\n"},
		   {0x0C, 64, "%s %s - craft panel display on cmd\n"},
		   {0x06, 64, "%s %s - craft panel inc addr cmd\n"},
		   {0x01, 10000, "%s %s - craft panel clear display cmd\n"}};
	for (const auto &st : seq)
		if ((e = init_panel_instruction(c, s, R_INSTR, st.ins, true, st.us, INIT)) != 0)
			return init_fail(c, e, st.msg);
	load_custom(c, s);
	if ((e = init_panel_instruction(c, s, R_INSTR, 0x80, true, 64, INIT)) != 0)
		return init_fail(c, e, "%s %s - craft panel set display data cmd\n");
	static const int led_regs[] = {R_RED, R_GRN, R_SYS};
	for (int r : led_regs)
		if ((e = init_panel_instruction(c, s, r, c->leds[r], false, 10, INIT)) != 0)
			return init_fail(c, e, "%s %s - craft panel LED cmd\n");
	for (int pos = 0; pos < 80; pos++) {
		if (c->shadow[pos] == 0)
			continue;
		if ((e = set_cursor(c, s, pos)) != 0 ||
		    (e = init_panel_instruction(c, s, R_DATA, map_out(c, c->shadow[pos]), true, 40,
					   INIT)) != 0)
			return e;
		c->writes++;
	}
	return 0;
}

int init_panel(craft *c, craft_slot *s)
{
	if (s == nullptr)
		return EINVAL;
	bool had = s->flags & CF_SEMA;
	if (!had) {
		int e = sema_take(c, s);
		if (e != 0) {
			kern_log(LOG_ERR, "%s request craft semaphore failed\n", INIT);
			return e;
		}
	}
	uint32_t cg = s->flags & CF_CGRAM;
	s->flags &= ~CF_CGRAM;
	int e = init_steps(c, s);
	s->flags |= cg;
	bus_give(c, s);
	if (!had)
		sema_give(c, s);
	return e;
}

bool panel_present(craft *c, craft_slot *s)
{
	if (!presence_bit(c)) {
		c->installed = 0;
		return false;
	}
	if (c->installed)
		return true;
	if (init_panel(c, s) == 0) {
		c->installed = 1;
		c->in_count++;
		return true;
	}
	c->init_failed++;
	return false;
}

craft *craft_of(struct cdev *dev) { return static_cast<craft *>(dev->si_drv1); }

craft_slot *slot_of(craft *c, struct thread *td)
{
	if (c->table == nullptr)
		return nullptr;
	for (auto &s : c->table->slots)
		if (s.pid == td->td_proc->p_pid)
			return &s;
	return nullptr;
}

bool alive(int32_t pid)
{
	struct proc *p = pfind(pid);
	if (p != nullptr)
		PROC_UNLOCK(p);
	return p != nullptr;
}

int craft_open(struct cdev *dev, int, int, struct thread *td)
{
	craft *c = craft_of(dev);
	if (c->table == nullptr &&
	    (c->table = static_cast<craft_table *>(
		     malloc(sizeof(craft_table), M_DEVBUF, M_NOWAIT | M_ZERO))) == nullptr)
		return ENOMEM;
	for (auto &s : c->table->slots)
		if (s.pid == 0 || !alive(s.pid)) {
			s.pid = td->td_proc->p_pid;
			s.flags = 0;
			return 0;
		}
	return EAGAIN;
}

int craft_close(struct cdev *dev, int, int, struct thread *)
{
	craft *c = craft_of(dev);
	free(c->table, M_DEVBUF);
	c->table = nullptr;
	return 0;
}

int write_byte(craft *c, craft_slot *s, int pos, uint8_t b)
{
	bool cg = s->flags & CF_CGRAM;
	if (cg ? pos >= 64 : pos >= 80)
		return EIO;
	if (!cg && c->shadow[pos] == b)
		return 0;
	int e = set_cursor(c, s, pos);
	if (e != 0)
		return e;
	if ((e = init_panel_instruction(c, s, R_DATA, cg ? b : map_out(c, b),
					true, 40, "CRAFT(WR)")) != 0)
		return e;
	c->writes++;
	if (!cg)
		c->shadow[pos] = b;
	return 0;
}

int read_byte(craft *c, craft_slot *s, int pos, uint8_t *out)
{
	int e = set_cursor(c, s, pos);
	if (e != 0 || (e = bus_take(c, s)) != 0)
		return e;
	uint8_t v = 0;
	if ((e = lcd_busy(c)) == 0)
		e = reg_read(c, R_DATA, &v, "CRAFT(RD)");
	bus_give(c, s);
	craft_delay(c, 40);
	if (e != 0)
		return e;
	bool cg = s->flags & CF_CGRAM;
	*out = cg ? v : map_in(c, v);
	c->reads++;
	if (!cg)
		c->shadow[pos] = *out;
	return 0;
}

int craft_rw(struct cdev *dev, struct uio *uio, int)
{
	craft *c = craft_of(dev);
	craft_slot *s = slot_of(c, curthread);
	if (s == nullptr)
		return EINVAL;
	if (!panel_present(c, s))
		return EAGAIN;
	int e = sema_take(c, s);
	if (e != 0)
		return e;
	int n = uio->uio_resid < 80 ? uio->uio_resid : 80;
	int off = (int)uio->uio_offset;
	uint8_t *buf = c->table->buf;
	if (uio->uio_rw == UIO_WRITE) {
		if ((e = uiomove(buf, n, uio)) == 0)
			for (int i = 0; i < n && e == 0; i++)
				e = write_byte(c, s, off + i, buf[i]);
	} else {
		for (int i = 0; i < n && e == 0; i++)
			e = read_byte(c, s, off + i, &buf[i]);
		if (e == 0) {
			sema_give(c, s);
			return uiomove(buf, n, uio);
		}
	}
	sema_give(c, s);
	return e;
}

// One panel instruction or one panel read for an ioctl.
int one_op(craft *c, craft_slot *s, int r, uint8_t *v, bool read, int us)
{
	if (!panel_present(c, s))
		return c->kind == CRAFT_VUF ? ENXIO : EAGAIN;
	if (read && !board_ready(c))
		return EAGAIN;
	int e = sema_take(c, s);
	if (e != 0)
		return e;
	if (read) {
		if ((e = bus_take(c, s)) == 0) {
			e = reg_read(c, r, v, "GET FP INFO");
			bus_give(c, s);
		}
	} else {
		e = init_panel_instruction(c, s, r, *v, true, us, "FPD ioctl:");
	}
	sema_give(c, s);
	return e;
}

int lcd_control(craft *c, craft_slot *s, uint8_t v)
{
	static const struct {
		uint8_t cmd, ins;
		int us;
	} rows[] = {{4, 0x01, 1640}, {8, 0x02, 1640}, {0x10, 0x0F, 40}, {0x20, 0x0E, 40},
		    {0x40, 0x08, 40}, {0x80, 0x0C, 40}};
	if (v == 1 || v == 2) {
		if (v == 2)
			s->flags |= CF_CGRAM;
		else
			s->flags &= ~CF_CGRAM;
		return 0;
	}
	for (const auto &r : rows)
		if (r.cmd == v) {
			uint8_t ins = r.ins;
			int e = one_op(c, s, R_INSTR, &ins, false, r.us);
			if (e == 0 && v == 4)
				memset(c->shadow, ' ', sizeof(c->shadow));
			return e;
		}
	return 0;
}

int set_led(craft *c, craft_slot *s, int r, uint8_t v)
{
	if (descs[c->kind].regs[r] == NONE)
		return ENODEV;
	if (r == R_SIBR || r == R_SIBG)
		v &= descs[c->kind].sib_mask;
	if (r == R_PSR || r == R_PSG)
		v &= 0x0F;
	c->leds[r] = v;
	return one_op(c, s, r, &v, false, 10);
}

int get_reg(craft *c, craft_slot *s, int r, caddr_t data, uint8_t mask)
{
	if (descs[c->kind].regs[r] == NONE)
		return ENODEV;
	uint8_t v;
	int e = one_op(c, s, r, &v, true, 0);
	if (e != 0)
		return e;
	v &= mask;
	if (r == R_INFO && c->kind == CRAFT_VUF)
		v = v > 15 ? v : craft_button_map[v];
	return copyout(&v, *reinterpret_cast<void **>(data), 1);
}

int craft_stats(craft *c, caddr_t data)
{
	uint32_t st[8] = {c->reads, c->writes, c->lcd_busy_err, (uint32_t)c->installed,
			  c->in_count, c->init_failed, 0, 0};
	for (auto &s : c->table->slots)
		if (s.pid != 0 && alive(s.pid))
			st[6]++;
	return copyout(st, *reinterpret_cast<void **>(data), sizeof(st));
}

bool led_set_cmd(u_long cmd)
{
	switch (cmd) {
	case 0x80017a04: case 0x80017a05: case 0x80017a06: case 0x80017a0c:
	case 0x80017a0d: case 0x80017a0f: case 0x80017a11: case 0x80017a13:
		return true;
	}
	return false;
}

int craft_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td)
{
	craft *c = craft_of(dev);
	craft_slot *s = slot_of(c, td);
	if (s == nullptr)
		return EINVAL;
	uint8_t b = *reinterpret_cast<uint8_t *>(data);
	bool vuf = c->kind == CRAFT_VUF;
	uint8_t sib = descs[c->kind].sib_mask;
	// vuf answers nothing without its panel; the LED sets still reach
	// their shadows first (their panel instruction then refuses).
	if (vuf && !led_set_cmd(cmd) && !panel_present(c, s))
		return ENXIO;
	switch (cmd) {
	case 0x80047a01:
		s->flags |= CF_NONBLOCK;
		return 0;
	case 0xc0047a02: {
		uint16_t geo[2] = {20, 4};
		return copyout(geo, *reinterpret_cast<void **>(data), sizeof(geo));
	}
	case 0x80017a03:
		return lcd_control(c, s, b);
	case 0x80017a04:
		return set_led(c, s, R_RED, b);
	case 0x80017a05:
		return set_led(c, s, R_GRN, b);
	case 0x80017a06:
		return set_led(c, s, R_SYS, b);
	case 0x80017a0c: {
		if (b == 0 || b > 16)
			return EINVAL;
		int k = (b - 1) / 2;
		uint8_t v = (b & 1) ? (uint8_t)(c->leds[R_SYS] | (1u << k))
				    : (uint8_t)(c->leds[R_SYS] & ~(1u << k));
		return set_led(c, s, R_SYS, v);
	}
	case 0x80017a0d:
		return set_led(c, s, R_SIBR, b);
	case 0x80017a0f:
		return set_led(c, s, R_SIBG, b);
	case 0x80017a11:
		if (vuf)
			return set_led(c, s, R_PSR, b);
		memset(c->shadow, ' ', sizeof(c->shadow));
		return init_panel(c, s);
	case 0x80017a13:
		return vuf ? set_led(c, s, R_PSG, b) : ENODEV;
	case 0xc0047a07:
		return get_reg(c, s, R_INFO, data, 0x0F);
	case 0xc0047a08:
		return craft_stats(c, data);
	case 0xc0047a09:
		return get_reg(c, s, R_RED, data, 0xFF);
	case 0xc0047a0a:
		return get_reg(c, s, R_GRN, data, 0xFF);
	case 0xc0047a0b:
		return get_reg(c, s, R_SYS, data, 0xFF);
	case 0xc0047a0e:
		return get_reg(c, s, R_SIBR, data, sib);
	case 0xc0047a10:
		return get_reg(c, s, R_SIBG, data, sib);
	case 0xc0047a12:
		return vuf ? get_reg(c, s, R_PSR, data, 0x0F) : ENODEV;
	case 0xc0047a14:
		return vuf ? get_reg(c, s, R_PSG, data, 0x0F) : ENODEV;
	}
	return ENODEV;
}

struct cdevsw craft_cdevsw = [] {
	struct cdevsw d = {};
	d.d_version = D_VERSION;
	d.d_flags = D_NEEDGIANT;
	d.d_name = "craft";
	d.d_open = craft_open;
	d.d_close = craft_close;
	d.d_read = craft_rw;
	d.d_write = craft_rw;
	d.d_ioctl = craft_ioctl;
	return d;
}();

} // namespace

extern "C" int craft_attach(enum craft_kind kind, struct cb_softc *board)
{
	craft *c = &crafts[kind];
	*c = {};
	c->kind = kind;
	memset(c->shadow, ' ', sizeof(c->shadow));
	bool bus_up = kind == CRAFT_CB ? gbus_init_done
		      : kind == CRAFT_MCS ? cmb_init_done : vuf_gbus_init_done;
	if (!bus_up) {
		kern_log(LOG_ERR, "%s craft driver depends on %s driver, cannot attach\n",
			 "fpm lcd display:", kind == CRAFT_MCS ? "CMB" : "GBUS");
		return ENXIO;
	}
	if (board == nullptr || board->regp == nullptr) {
		kern_log(LOG_ERR, "%s craft driver depends on %s, cannot attach\n",
			 "fpm lcd display:", descs[kind].dep);
		return ENXIO;
	}
	c->board = board;
	// Only one board is in a system: the first instance holds the name.
	if (node_owner == nullptr) {
		c->cdev = make_dev(&craft_cdevsw, 0, 0, 0, 0600, "craft");
		if (c->cdev != nullptr)
			c->cdev->si_drv1 = c;
		node_owner = c;
	}
	craft_slot tmp = {1, 0};
	c->initial_attach = 1;
	bool present = panel_present(c, &tmp);
	c->initial_attach = 0;
	if (!present) {
		if (kind == CRAFT_VUF) {
			kern_log(LOG_DEBUG, "%s Unable to find front panel. Maybe its not the master...\n",
				 "fpm lcd display:");
			return 0;
		}
		if (kind == CRAFT_MCS)
			kern_log(LOG_ERR, "%s panel not present\n", "fpm lcd display:");
		return EAGAIN;
	}
	c->prs_shadow = 1;
	return 0;
}

// Presence hooks from the boards' interrupt paths.
static int craft_presence_changed(craft *c)
{
	if (c->board == nullptr)
		return 0;
	int now = presence_bit(c);
	if (now == c->prs_shadow)
		return 0;
	if (!now)
		c->installed = 0;
	c->prs_shadow = now;
	return 1;
}

extern "C" int cb_craft_isr(void)
{
	craft_presence_changed(&crafts[CRAFT_CB]);
	return 0;
}

extern "C" int craft_isr(void) { return craft_presence_changed(&crafts[CRAFT_MCS]); }

extern "C" int vuf_craft_isr(void) { return craft_presence_changed(&crafts[CRAFT_VUF]); }
