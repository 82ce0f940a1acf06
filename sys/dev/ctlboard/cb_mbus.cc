// GBUS and CMB masters of the control boards: the kernel word and byte
// functions, done-waits with their counters and error logs, and the vuf
// slave-error handler. The nodes are in cb_mbus_dev.cc.
#include "dev/ctlboard/cb_mbus.h"

#include "dev/ctlboard/ctlboard.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" {
// Each flag is set by mb_attach and tested by mb_open, so a node whose master has not been
// attached answers ENXIO.
uint8_t gbus_init_done, cmb_init_done, vuf_cmb_init_done, vuf_gbus_init_done;
// Each holds the process id of the steering owner, 0 when free. The write functions below compare
// it with the caller's pid.
int32_t cb_iic_steer_sema, iic_steer_sema, vuf_iic_steer_sema;
// Indexed by enum mb_kind. The rcb master has no kind of its own, so its counters stand apart.
struct mb_stats mb_counters[MB_COUNT];
struct mb_stats rcb_sgbus_counters;
// Window bases, null until mb_attach fills them in.
volatile uint8_t *mb_regp[MB_COUNT];
struct lock vuf_gbus_global_lock;

// Byte offset of each register index within a slave: the first eight lie 32 bytes apart, the rest
// 8 apart from 256 on. Index 9, for example, is offset 264.
const uint16_t gbus_slave_offsets[60] = {
	0,   32,  64,  96,  128, 160, 192, 224, 256, 264, 272, 280, 288, 296, 304,
	312, 320, 328, 336, 344, 352, 360, 368, 376, 384, 392, 400, 408, 416, 424,
	432, 440, 448, 456, 464, 472, 480, 488, 496, 504, 512, 520, 528, 536, 544,
	552, 560, 568, 576, 584, 592, 600, 608, 616, 624, 632, 640, 648, 656, 664};
// The spacing is irregular, so an offset has to be looked up and cannot be computed: index 7 is
// 208, index 27 is 512 and the last two go back to 224 and 240.
const uint16_t vuf_gbus_slave_offsets[38] = {
	0,   32,  64,  96,  128, 160, 192, 208, 256, 264, 272, 280, 288,
	296, 304, 312, 320, 328, 336, 344, 352, 360, 368, 376, 384, 392,
	400, 512, 520, 528, 536, 544, 552, 560, 568, 576, 224, 240};
// Entry i describes status bit i. The leading comma lets log_gbus_err append several entries to
// one message.
const char *const gbus_err_str[6] = {
	", unrecognized slave reply", ", illegal slave reply", ", CPU address range error",
	", timeout error", ", slave reply CRC error", ", slave error reply"};
}

namespace {

// Indexed by enum mb_kind and kept in its order. Both vuf masters sit behind the same board.
constexpr int member_of[MB_COUNT] = {CBM_CB, CBM_MCS, CBM_VUF, CBM_VUF};

uint32_t rd_at(int member, volatile uint8_t *base, uint32_t off, int w)
{
	// When cb_regio is set, it carries out the access in place of a direct load from the window.
	if (cb_regio != nullptr)
		return cb_regio->rd(member, base, off, w);
	// Width 1 is a byte access; any other width is done as 32 bits, so the offset must then be
	// word aligned.
	if (w == 1)
		return base[off];
	return *reinterpret_cast<volatile uint32_t *>(base + off);
}

void wr_at(int member, volatile uint8_t *base, uint32_t off, int w, uint32_t v)
{
	if (cb_regio != nullptr) {
		cb_regio->wr(member, base, off, w, v);
		return;
	}
	if (w == 1)
		base[off] = (uint8_t)v;
	else
		*reinterpret_cast<volatile uint32_t *>(base + off) = v;
}

uint32_t rd(enum mb_kind k, uint32_t off, int w = 4) { return rd_at(member_of[k], mb_regp[k], off, w); }
void wr(enum mb_kind k, uint32_t off, uint32_t v, int w = 4) { wr_at(member_of[k], mb_regp[k], off, w, v); }

// Polls until done() says so; false after MB_POLLS polls (logged).
template <class F> bool mb_poll(struct mb_stats *st, const char *name, F done)
{
	for (uint32_t i = 0; i < MB_POLLS; i++) {
		// High-water mark of polls needed: a cycle that is done at the first look leaves it alone,
		// and a timeout raises it to 4095. The loop has no delay, so the limit is a count and not
		// a time.
		if (i > st->busy_loop_max)
			st->busy_loop_max = i;
		if (done())
			return true;
	}
	kern_log(LOG_ERR, "%s busy timeout\n", name);
	st->busy_loop_err++;
	return false;
}

void log_gbus_err(const char *name, uint32_t status, bool dev_form, uint32_t ctl, uint32_t fail)
{
	// The low six bits are the errors; with none set nothing is logged, which lets callers pass
	// the status of a plain timeout.
	uint32_t bits = status & 0x3F;
	if (bits == 0)
		return;
	char buf[200];
	// The device form takes the device from the control word, above its two command bits: 0x0E
	// gives device 3.
	int n = dev_form ? snprintf(buf, sizeof(buf),
				    "%s: GBUS error [0x%x] at GBUS device 0x%x, address 0x%x",
				    name, bits, ctl >> 2, fail)
			 : snprintf(buf, sizeof(buf), "%s: GBUS error [0x%x] at GBUS address 0x%x",
				    name, bits, fail);
	// snprintf returns the length it wanted, so n can pass the end of buf; the test on n keeps the
	// remaining size from going negative. Bits 0x0A append the illegal reply and timeout texts.
	for (int i = 0; i < 6; i++)
		if ((bits & (1u << i)) != 0 && n < (int)sizeof(buf) - 1)
			n += snprintf(buf + n, sizeof(buf) - (size_t)n, "%s", gbus_err_str[i]);
	kern_log(LOG_ERR, "%s\n", buf);
}

// cb: the status register ends the wait: errors, or busy (bit 31) clear.
int gbus_wait_for_done(const char *name, uint32_t *status)
{
	struct mb_stats *st = &mb_counters[MB_CB_GBUS];
	bool ok = mb_poll(st, name, [&] {
		*status = rd(MB_CB_GBUS, 0x08);
		// An error ends the wait even while busy is still set: 0x80000008 stops the polling,
		// 0x80000000 continues it.
		return (*status & 0x3F) != 0 || (*status & 0x80000000u) == 0;
	});
	if (ok && (*status & 0x3F) == 0)
		return 0;
	// Reached on an error or a timeout. A timeout without error bits was already logged by mb_poll
	// and adds no line here.
	log_gbus_err(name, *status, false, 0, rd(MB_CB_GBUS, 0x14));
	if ((*status & 0x3F) != 0)
		wr(MB_CB_GBUS, 0x08, 0x3F);
	return EIO;
}

// vuf and rcb: control bit 0 is go and busy; then the status tells.
struct ctl_master {
	int member;
	volatile uint8_t *base;
	uint32_t status, fail, data, addr, ctl;
	struct mb_stats *st;
	// Set for rcb. It adds the hang workaround after each write and also selects that master's
	// register order and device width in ctl_xfer.
	bool flush;
};

void ctl_wr(const ctl_master &m, uint32_t off, uint32_t v)
{
	wr_at(m.member, m.base, off, 4, v);
	if (m.flush)
		rcb_avoid_fpga_pci_hang();
}

int ctl_xfer(const ctl_master &m, const char *name, int device, uint32_t reg, bool read,
	     uint32_t *val)
{
	// The masters are built anew for each transfer, so a window that appears later is picked up by
	// the next call.
	if (m.base == nullptr)
		return ENXIO;
	// The device number goes in from bit 2 up: device 5 becomes 0x14 on vuf, while rcb keeps one
	// bit and gets 4.
	uint32_t devbits = m.flush ? (uint32_t)(device & 1) << 2 : (uint32_t)(device & 7) << 2;
	if (m.flush) {
		// The rcb order is address first, then data, with a zero data word even for a read.
		ctl_wr(m, m.addr, reg);
		ctl_wr(m, m.data, read ? 0 : *val);
	} else {
		if (!read)
			ctl_wr(m, m.data, *val);
		// vuf keeps 11 address bits, so 0x900 would reach register 0x100.
		ctl_wr(m, m.addr, reg & 0x7FF);
	}
	// Written last because bit 0 starts the cycle, and address and data must be in place by then.
	// Bit 1 marks a read: a read of vuf device 2 writes 0x0B.
	ctl_wr(m, m.ctl, devbits | (read ? 3 : 1));
	bool idle = mb_poll(m.st, name, [&] { return (rd_at(m.member, m.base, m.ctl, 4) & 1) == 0; });
	// Read after a timeout too, so that error bits are still logged and written back.
	uint32_t status = rd_at(m.member, m.base, m.status, 4);
	if (idle && (status & 0x3F) == 0) {
		// The caller's word is stored on this path alone; a failed read leaves it as it was.
		if (read)
			*val = rd_at(m.member, m.base, m.data, 4);
		(read ? m.st->reads : m.st->writes)++;
		return 0;
	}
	if ((status & 0x3F) != 0) {
		log_gbus_err(name, status, true, rd_at(m.member, m.base, m.ctl, 4),
			     rd_at(m.member, m.base, m.fail, 4));
		ctl_wr(m, m.status, 0x3F);
	}
	return EIO;
}

ctl_master vuf_gbus_master()
{
	// The initializers are positional: status, fail, data, address, control. They share one type,
	// so a swapped pair would still compile.
	return {CBM_VUF, mb_regp[MB_VUF_GBUS], 0x310, 0x328, 0x330, 0x340, 0x348,
		&mb_counters[MB_VUF_GBUS], false};
}

ctl_master rcb_master()
{
	// The base is fetched on every call and may be null, which ctl_xfer turns into ENXIO.
	return {CBM_RCB, static_cast<volatile uint8_t *>(rcb_get_regp()), 0x68, 0x74, 0x78, 0x80,
		0x84, &rcb_sgbus_counters, true};
}

// A lock wait over a second fails the transfer: a stuck owner must not
// take the whole system down with it.
int vuf_gbus_locked(const char *who, const char *name, int device, uint32_t reg, bool read,
		    uint32_t *val)
{
	// mb_attach initialises this lock with a timeout of hz ticks, so the vuf GBUS master has to be
	// attached before the first transfer.
	if (lockmgr(&vuf_gbus_global_lock, LK_EXCLUSIVE | LK_TIMELOCK, nullptr, curthread) != 0) {
		kern_log(LOG_ERR, "%s: lock held over timeout period\n", who);
		return EIO;
	}
	// The lock covers the whole cycle, since a second transfer would overwrite the address, data
	// and status registers this one still needs.
	int e = ctl_xfer(vuf_gbus_master(), name, device, reg, read, val);
	lockmgr(&vuf_gbus_global_lock, LK_RELEASE, nullptr, curthread);
	return e;
}

// CMB: every register write is followed by a read of the flush register.
struct cmb_regs {
	enum mb_kind k;
	uint32_t addr, data, flush;
};

void cmb_wr(const cmb_regs &c, uint32_t off, uint32_t v)
{
	wr(c.k, off, v, 1);
	(void)rd(c.k, c.flush, 1);
}

int cmb_wait(const cmb_regs &c, const char *name)
{
	// Offset 0 is the command register when written and the status register when read; bit 1 of
	// the status means busy.
	bool ok = mb_poll(&mb_counters[c.k], name, [&] { return (rd(c.k, 0, 1) & 0x2) == 0; });
	return ok ? 0 : EIO;
}

// A write cycle: address, data, command 2, done-wait.
int cmb_cycle_write(const cmb_regs &c, uint8_t a, uint8_t d, const char *name)
{
	cmb_wr(c, c.addr, a);
	cmb_wr(c, c.data, d);
	// The command goes last because it starts the cycle with the address and data already loaded.
	cmb_wr(c, 0, 2);
	return cmb_wait(c, name);
}

// A read cycle with command cmd; the caller looks at the status after it.
int cmb_cycle_read(const cmb_regs &c, uint8_t a, uint32_t cmd, const char *name)
{
	(void)rd(c.k, c.flush, 1);
	cmb_wr(c, c.addr, a);
	cmb_wr(c, 0, cmd);
	return cmb_wait(c, name);
}

// Addresses, data and flush registers differ per board, while command and status are at offset 0
// on both.
const cmb_regs mcs_cmb = {MB_MCS_CMB, 0x004, 0x008, 0x148};
const cmb_regs vuf_cmb = {MB_VUF_CMB, 0x008, 0x010, 0x300};

bool steer_refused(const char *who, int32_t pid, int32_t owner)
{
	// A free semaphore holds 0, so process 57 is refused until it has taken the semaphore, while a
	// caller passing pid 0 gets through when nobody owns it.
	if (pid == owner)
		return false;
	kern_log(LOG_WARNING, "%s: process %d illegally trying to steer IIC bus (owner %d)\n", who,
		 pid, owner);
	return true;
}

// vuf: a no-acknowledge is cleared and reported; true when it was set.
bool vuf_nak(const char *name, uint8_t a, bool report = true)
{
	if ((rd(MB_VUF_CMB, 0, 1) & 0x8) == 0)
		return false;
	// Writing the bit back clears it, so the next cycle's check does not see this one's failure.
	// The return value is true even when report is false and nothing is logged.
	cmb_wr(vuf_cmb, 0, 0x8);
	if (report)
		kern_log(LOG_ERR, "%s: slave 0x%x failed to acknowledge.\n", name, a);
	return true;
}

int do_errorhand_readback(const char *name, uint8_t a, uint8_t reg, uint8_t *v)
{
	// First half: the register number is sent to the device as a data byte. The read below then
	// uses command 3 without loading the address again.
	if (cmb_cycle_write(vuf_cmb, a, reg, name) != 0)
		return EIO;
	// Checked between the halves, so no read is started for a device that did not answer.
	if ((rd(MB_VUF_CMB, 0, 1) & 0x8) != 0) {
		cmb_wr(vuf_cmb, 0, 0x8);
		kern_log(LOG_ERR, "%s: device %d failed to acknowledge.\n", name, a);
		return EIO;
	}
	cmb_wr(vuf_cmb, 0, 3);
	if (cmb_wait(vuf_cmb, name) != 0)
		return EIO;
	// One status sample serves both tests below; the byte is handed back when neither bit is set.
	uint32_t s = rd(MB_VUF_CMB, 0, 1);
	if ((s & 0x4) != 0) {
		cmb_wr(vuf_cmb, 0, 0x4);
		kern_log(LOG_ERR, "%s parity error on read\n", name);
		return EIO;
	}
	if ((s & 0x8) != 0) {
		cmb_wr(vuf_cmb, 0, 0x8);
		kern_log(LOG_ERR, "%s: device %d failed to acknowledge.\n", name, a);
		return EIO;
	}
	*v = (uint8_t)rd(MB_VUF_CMB, vuf_cmb.data, 1);
	return 0;
}

// Indexed by the bit number of the summary byte, not in register order: bit 2 leads to 0xE4 and
// bit 4 to 0xE2.
const uint8_t error_summary_associated_reg[8] = {0xE0, 0xE1, 0xE4, 0xE5,
						 0xE2, 0xE3, 0xE6, 0xE7};
// Parallel to the table above. Every format takes a name, a device and one byte, because a single
// kern_log call serves them all.
const char *const error_summary_reg_descrip[8] = {
	"%s: CMB0 Invalid Command, device 0x%02x, count %d\n",
	"%s: CMB1 Invalid Command, device 0x%02x, count %d\n",
	"%s: CMB0 Data Parity Error, device 0x%02x, count %d\n",
	"%s: CMB1 Data Parity Error, device 0x%02x, count %d\n",
	"%s: CMB0 Cmd Parity Error, device 0x%02x, count %d\n",
	"%s: CMB1 Cmd Parity Error, device 0x%02x, count %d\n",
	"%s: Voltage Fail Shutdown, device 0x%02x, data 0x%02x\n",
	"%s: Misc Signal Errors, device 0x%02x, data 0x%02x\n"};

void handle_slave_error(uint8_t a)
{
	uint8_t sum;
	// Uses the plain readback and not vuf_cmb_read_byte, which ends in vuf_slave_error_check and
	// would come back here while the error bit is still set.
	if (do_errorhand_readback("HSE(ES)R", a, 0xEE, &sum) != 0)
		return;
	for (int i = 0; i < 8; i++) {
		if ((sum & (1u << i)) == 0)
			continue;
		uint8_t reg = error_summary_associated_reg[i], v, w, x;
		// A failed readback ends the walk, so later summary bits go unreported.
		if (do_errorhand_readback("HSE(EV)R", a, reg, &v) != 0)
			return;
		// Devices 0xF0 to 0xF7 can give a second byte for a voltage failure. It is used when
		// register 0xFF reads at most 0x10 and register 0xF8 has bit 7 clear; if a step fails, the
		// one-byte message below is logged.
		if (reg == 0xE6 && a >= 0xF0 && a <= 0xF7 &&
		    do_errorhand_readback("HSE(EV)R", a, 0xFF, &w) == 0 && w <= 0x10 &&
		    do_errorhand_readback("HSE(EV)R", a, 0xF8, &x) == 0 && (x & 0x80) == 0) {
			// The byte from 0xF8 is printed first: 0x12 and 0x34 appear as 0x1234.
			kern_log(LOG_ERR, "%s: Voltage Fail Shutdown, device 0x%02x, data 0x%02x%02x\n",
				 "HSE(EV)R", a, x, v);
			continue;
		}
		kern_log(LOG_ERR, error_summary_reg_descrip[i], "HSE(EV)R", a, v);
	}
}

void vuf_slave_error_check(uint8_t a)
{
	if ((rd(MB_VUF_CMB, 0, 1) & 0x10) == 0)
		return;
	handle_slave_error(a);
	// Status bit 4 is written back after the details have been read and logged.
	cmb_wr(vuf_cmb, 0, 0x10);
}

} // namespace

extern "C" int gbus_read_word(const char *name, volatile void *addr, uint32_t *result)
{
	volatile uint8_t *base = mb_regp[MB_CB_GBUS];
	if (base == nullptr)
		return ENXIO;
	// The caller passes an address inside the window. Reading it starts the bus cycle and that
	// value is dropped; the real word is fetched from 0x18 once the wait succeeds.
	uint32_t off = (uint32_t)(static_cast<volatile uint8_t *>(addr) - base), status;
	(void)rd(MB_CB_GBUS, off);
	if (gbus_wait_for_done(name, &status) != 0)
		return EIO;
	*result = rd(MB_CB_GBUS, 0x18);
	mb_counters[MB_CB_GBUS].reads++;
	return 0;
}

extern "C" int gbus_write_word(const char *name, volatile void *addr, uint32_t value)
{
	volatile uint8_t *base = mb_regp[MB_CB_GBUS];
	if (base == nullptr)
		return ENXIO;
	uint32_t status;
	// The store itself starts the cycle, and the wait then tells whether the slave took it.
	wr(MB_CB_GBUS, (uint32_t)(static_cast<volatile uint8_t *>(addr) - base), value);
	if (gbus_wait_for_done(name, &status) != 0)
		return EIO;
	mb_counters[MB_CB_GBUS].writes++;
	return 0;
}

extern "C" int vuf_gbus_read_word(const char *name, int device, uint32_t reg, uint32_t *result)
{
	return vuf_gbus_locked("vuf_gbus_read_word", name, device, reg, true, result);
}

extern "C" int vuf_gbus_write_word(const char *name, int device, uint32_t reg, uint32_t value)
{
	return vuf_gbus_locked("vuf_gbus_write_word", name, device, reg, false, &value);
}

extern "C" int rcb_sgbus_read_word(const char *name, int device, uint32_t reg, uint32_t *result)
{
	// Takes no lock, unlike the vuf pair; keeping transfers apart is left to the callers.
	return ctl_xfer(rcb_master(), name, device, reg, true, result);
}

extern "C" int rcb_sgbus_write_word(const char *name, int device, uint32_t reg, uint32_t value)
{
	return ctl_xfer(rcb_master(), name, device, reg, false, &value);
}

extern "C" int cmb_read_byte(uint8_t a, uint8_t r, uint8_t *result)
{
	if (mb_regp[MB_MCS_CMB] == nullptr)
		return ENXIO;
	// Devices from 0xE0 up need the register number sent ahead as a write, and it must be 0xF0 or
	// more. Lower addresses are read directly and r is ignored.
	if (a >= 0xE0) {
		if (r < 0xF0)
			return EINVAL;
		if (cmb_cycle_write(mcs_cmb, a, r, "CMB(READBACK REQUEST)") != 0)
			return EIO;
	}
	if (cmb_cycle_read(mcs_cmb, a, 7, "CMB(RD)") != 0)
		return EIO;
	// A parity error is cleared and counted here, but the byte is still returned with success;
	// vuf_cmb_read_byte fails instead.
	if ((rd(MB_MCS_CMB, 0, 1) & 0x4) != 0) {
		cmb_wr(mcs_cmb, 0, 4);
		mb_counters[MB_MCS_CMB].read_par_err++;
	}
	(void)rd(MB_MCS_CMB, mcs_cmb.flush, 1);
	*result = (uint8_t)rd(MB_MCS_CMB, mcs_cmb.data, 1);
	mb_counters[MB_MCS_CMB].reads++;
	return 0;
}

extern "C" int cmb_write_byte(uint8_t a, uint8_t d, int32_t pid)
{
	if (mb_regp[MB_MCS_CMB] == nullptr)
		return ENXIO;
	// Values from 0xF0 up are the readback requests of cmb_read_byte and are refused as plain
	// writes.
	if (a >= 0xE0 && d >= 0xF0)
		return EINVAL;
	// Values 0x24 to 0x27 steer the I2C bus, so the caller must own the semaphore.
	if (a >= 0xE0 && d >= 0x24 && d <= 0x27 && steer_refused("CMB(WR)", pid, iic_steer_sema))
		return EACCES;
	if (cmb_cycle_write(mcs_cmb, a, d, "CMB(WR)") != 0)
		return EIO;
	mb_counters[MB_MCS_CMB].writes++;
	return 0;
}

extern "C" int vuf_cmb_read_byte(uint8_t a, uint8_t r, uint8_t *result)
{
	if (mb_regp[MB_VUF_CMB] == nullptr)
		return ENXIO;
	// Waits for an earlier cycle to end before loading registers; the mcs functions have no such
	// wait.
	if (cmb_wait(vuf_cmb, "CMB(R)PRE") != 0)
		return EIO;
	if (a >= 0xE0) {
		if (r < 0xE0)
			return EINVAL;
		if (cmb_cycle_write(vuf_cmb, a, r, "CMB(READBACK REQUEST)") != 0)
			return EIO;
		// Tested after each half, so a missing device fails before the read cycle starts.
		if (vuf_nak("CMB(RD)", a))
			return EIO;
	}
	if (cmb_cycle_read(vuf_cmb, a, 7, "CMB(RD)") != 0)
		return EIO;
	if ((rd(MB_VUF_CMB, 0, 1) & 0x4) != 0) {
		cmb_wr(vuf_cmb, 0, 0x4);
		mb_counters[MB_VUF_CMB].read_par_err++;
		kern_log(LOG_ERR, "%s: parity error on read.\n", "CMB(RD)");
		return EIO;
	}
	if (vuf_nak("CMB(RD)", a))
		return EIO;
	(void)rd(MB_VUF_CMB, vuf_cmb.flush, 1);
	*result = (uint8_t)rd(MB_VUF_CMB, vuf_cmb.data, 1);
	mb_counters[MB_VUF_CMB].reads++;
	// Runs after the byte is stored and counted; a slave error is logged but does not change the
	// result.
	vuf_slave_error_check(a);
	return 0;
}

extern "C" int vuf_cmb_write_byte(uint8_t a, uint8_t d, int32_t pid)
{
	if (mb_regp[MB_VUF_CMB] == nullptr)
		return ENXIO;
	if (a >= 0xE0 && d >= 0xE0)
		return EINVAL;
	// The steering values are 0x60 to 0x63 on this board, checked against the vuf semaphore.
	if (a >= 0xE0 && d >= 0x60 && d <= 0x63 &&
	    steer_refused("CMB(WR)", pid, vuf_iic_steer_sema))
		return EACCES;
	if (cmb_wait(vuf_cmb, "CMB(WR)PRE") != 0 || cmb_cycle_write(vuf_cmb, a, d, "CMB(WR)") != 0)
		return EIO;
	// Broadcast addresses (low five bits all ones) are acknowledged by no one.
	if (vuf_nak("CMB(WR)", a, (a & 0x1F) != 0x1F) && (a & 0x1F) != 0x1F)
		return EIO;
	vuf_slave_error_check(a);
	mb_counters[MB_VUF_CMB].writes++;
	return 0;
}
