// PCA9665 I2C master in byte mode: direct registers 0-3, indirect ones
// behind INDPTR, each protocol step waiting for SI.
#include "dev/ctlboard/iic.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr int STA = 0, INDPTR = 0, DAT = 1, INDIRECT = 2, CON = 3;
constexpr uint8_t AA = 0x80, ENSIO = 0x40, C_STA = 0x20, C_STO = 0x10, SI = 0x08;
constexpr uint8_t KEEP = 0xC7; // clears STA, STO and SI
constexpr int POLLS = 10, IDLE_TRIES = 10;

uint8_t first_init = 1;

uint8_t rd(int reg) { return iic_hw_read_vect != nullptr ? iic_hw_read_vect(reg) : 0xFF; }

void wr(int reg, uint8_t v)
{
	if (iic_hw_write_vect != nullptr)
		iic_hw_write_vect(reg, v);
}

void ind(uint8_t reg, uint8_t v)
{
	wr(INDPTR, reg);
	wr(INDIRECT, v);
}

void soft_reset()
{
	wr(INDPTR, 5);
	wr(INDIRECT, 0xA5);
	wr(INDIRECT, 0x5A);
}

void note_loop(int i)
{
	if ((uint32_t)i > iic_stats.busy_loops)
		iic_stats.busy_loops = i;
}

int wait_si()
{
	if (iic_hw_read_vect == nullptr)
		return EIO;
	for (int i = 0; i < POLLS; i++) {
		note_loop(i);
		if (rd(CON) & SI)
			return 0;
		if (iic_hw_delay_usec != 0)
			DELAY(iic_hw_delay_usec);
	}
	iic_stats.busy_timeouts++;
	kern_log(LOG_ERR, "PCA9665: timed out waiting for CR_SI\n");
	return EIO;
}

int start()
{
	wr(CON, (rd(CON) & KEEP) | C_STA);
	return wait_si();
}

void stop() { wr(CON, (rd(CON) & KEEP) | C_STO); }

int put(uint8_t v)
{
	wr(DAT, v);
	wr(CON, rd(CON) & KEEP);
	return wait_si();
}

int ack_next(bool ack)
{
	wr(CON, (rd(CON) & 0x47) | (ack ? AA : 0));
	return wait_si();
}

int idle_check()
{
	uint8_t st = 0;
	for (int a = 0; a < IDLE_TRIES; a++) {
		note_loop(a);
		st = rd(STA);
		if (st == 0xF8 || st == 0x10)
			return 0;
		if (iic_hw_delay_usec != 0)
			DELAY(iic_hw_delay_usec);
		pca9665_ctlr_init();
	}
	kern_log(LOG_ERR, "PCA9665: bus is not idle. status %04x\n", st);
	return EBUSY;
}

// A state that ends the transfer: its message, and the recovery it needs.
int fail_state(uint8_t st)
{
	const char *msg = nullptr;
	bool reinit = true;
	switch (st) {
	case 0x20: msg = "PCA9665(WR): NACK received after SLA+W\n"; reinit = false; break;
	case 0x30: msg = "PCA9665(WR): NACK received after data byte\n"; reinit = false; break;
	case 0x48: msg = "PCA9665(RD): NACK received after SLA+R\n"; reinit = false; break;
	case 0x38: msg = "PCA9665: Arbitration lost\n"; break;
	case 0x70: msg = "PCA9665: BUS ERROR - SDA Stuck low\n"; break;
	case 0x78: msg = "PCA9665: BUS ERROR - SCL Stuck low\n"; break;
	case 0x00: msg = "PCA9665: BUS ERROR - Illegal START or STOP\n"; break;
	}
	if (msg != nullptr)
		kern_log(LOG_ERR, "%s", msg);
	else
		kern_log(LOG_ERR, "PCA9665: unhandled state 0x%02x\n", st);
	if (reinit)
		pca9665_ctlr_init();
	else
		stop();
	return EIO;
}

// One protocol step for state st; done counts the bytes moved.
int step(uint8_t st, bool read, unsigned dev, size_t len, uint8_t *buf, int flags, size_t &done)
{
	switch (st) {
	case 0xF8: return start();
	case 0x08:
	case 0x10: return put((uint8_t)((dev & 0x7F) << 1 | (read ? 1 : 0)));
	case 0x18:
	case 0x28: {
		int e = put(buf[done++]);
		iic_stats.write_bytes++;
		if (done == len) {
			if (flags & IIC_F_RSTART)
				return start();
			stop();
		}
		return e;
	}
	case 0x40: return ack_next(len > 1);
	case 0x50:
		buf[done++] = rd(DAT);
		iic_stats.read_bytes++;
		return ack_next(done + 1 < len);
	case 0x58:
		if (done + 1 == len) {
			buf[done++] = rd(DAT);
			iic_stats.read_bytes++;
			stop();
			return 0;
		}
		kern_log(LOG_ERR, "PCA9665(RD): NAK received after data byte received bytes %lu. len %lu\n",
			 (unsigned long)done, (unsigned long)len);
		stop();
		return EIO;
	}
	return fail_state(st);
}

int engine(bool read, unsigned dev, size_t len, uint8_t *buf, int flags)
{
	int e = idle_check();
	if (e != 0 || len == 0)
		return e;
	for (size_t done = 0; done < len;) {
		if (step(rd(STA), read, dev, len, buf, flags, done) != 0) {
			uint8_t st = rd(STA);
			kern_log(LOG_ERR, "PCA9665: transfered %lu bytes. status %#04x. control %#04x\n",
				 (unsigned long)done, st, rd(CON));
			return EIO;
		}
	}
	return 0;
}

void say_failed(const char *pfx, unsigned g, unsigned d, int flags)
{
	kern_log(LOG_ERR, "%s (group=0x%02x, device=0x%02x, flag=0x%02x)\n", pfx, g & 0xFF, d & 0xFF, flags);
}

} // namespace

extern "C" int pca9665_ctlr_probe(void)
{
	ind(1, 0x55);
	ind(4, 0);
	wr(INDPTR, 1);
	if (rd(INDIRECT) != 0x55)
		return 0;
	iic_ctlr_init = pca9665_ctlr_init;
	iicbus_reset = pca9665_ctlr_reset;
	iicbus_read = pca9665bus_read;
	iicbus_write = pca9665bus_write;
	return 1;
}

extern "C" void pca9665_ctlr_init(void)
{
	soft_reset();
	ind(6, 1);
	ind(2, 0x2C);
	ind(3, 0x14);
	wr(CON, ENSIO);
	DELAY(550);
	if (first_init) {
		if (iic_hw_group_select_vect != nullptr)
			iic_hw_group_select_vect(0);
		current_group = 0;
		first_init = 0;
	}
}

extern "C" void pca9665_ctlr_reset(void) { soft_reset(); }

extern "C" int pca9665bus_write(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags)
{
	if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr)
		return ENOENT;
	int32_t saved = iic_hw_delay_usec;
	if (flags & IIC_F_SLOW)
		iic_hw_delay_usec = 50;
	if (iic_hw_group_select_vect != nullptr) {
		iic_hw_group_select_vect(group & 0xFF);
		current_group = group & 0xFF;
		DELAY(100);
	}
	int e = engine(false, device, len, buf, flags);
	if (e != 0)
		say_failed("PCA9665(WR):", group, device, flags);
	if (flags & (IIC_F_SLOW | IIC_F_RSTART))
		iic_hw_delay_usec = saved;
	return e;
}

extern "C" int pca9665bus_read(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags)
{
	if (len == 0)
		return 0;
	if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr)
		return ENOENT;
	int32_t saved = iic_hw_delay_usec;
	if (flags & IIC_F_SLOW)
		iic_hw_delay_usec = 50;
	if (flags & IIC_F_RSTART) {
		iic_hw_delay_usec = 150;
		kern_log(LOG_INFO, "%s: delay is changed from %d to %d usec\n", "PCA9665(RD):", saved, 150);
	} else if (iic_hw_group_select_vect != nullptr) {
		iic_hw_group_select_vect(group & 0xFF);
	}
	int e = engine(true, device, len, buf, flags);
	if (e != 0)
		say_failed("PCA9665(RD):", group, device, flags);
	if (flags & (IIC_F_SLOW | IIC_F_RSTART))
		iic_hw_delay_usec = saved;
	return e;
}
