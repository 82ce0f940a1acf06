// PCF8584 I2C master: S0 (data, own address, clock) and S1 (control on
// write, status on read), polled with bounded status waits.
#include "dev/ctlboard/iic.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

constexpr int S0 = 0, S1 = 1;
constexpr uint8_t PIN = 0x80, LRB = 0x08, BB = 0x01;
constexpr uint8_t C_OWN = 0x80, C_CLOCK = 0xA0, C_IDLE = 0xC1, C_START = 0xC5, C_RSTART = 0x45,
		  C_STOP = 0xC3, C_NAK = 0x40;
constexpr int POLLS = 40, START_TRIES = 4;
const char WR[] = "PCF8584(WR):", RD[] = "PCF8584(RD):";

uint8_t first_init = 1;

uint8_t rd(int reg) { return iic_hw_read_vect != nullptr ? iic_hw_read_vect(reg) : 0xFF; }

void wr(int reg, uint8_t v)
{
	if (iic_hw_write_vect != nullptr)
		iic_hw_write_vect(reg, v);
}

// wanted 1: some mask bit set; wanted 0: every mask bit clear.
int status_wait(uint8_t mask, int wanted)
{
	if (iic_hw_read_vect == nullptr)
		return 0;
	for (int i = 0; i < POLLS; i++) {
		if ((uint32_t)i > iic_stats.busy_loops)
			iic_stats.busy_loops = i;
		uint8_t s = rd(S1);
		if (wanted ? (s & mask) != 0 : (s & mask) == 0)
			return 0;
		if (iic_hw_delay_usec != 0)
			DELAY(iic_hw_delay_usec);
	}
	return EBUSY;
}

void say(int pri, const char *pfx, unsigned g, unsigned d, const char *fmt)
{
	kern_log(pri, fmt, pfx);
	kern_log(pri, "%s (i2c_s1=0x%02x, group=%#x, device=%#x)\n", pfx, rd(S1), g & 0xFF, d & 0xFF);
}

void say_byte(const char *pfx, unsigned g, unsigned d, const char *fmt, size_t i)
{
	kern_log(LOG_ERR, fmt, pfx, i);
	kern_log(LOG_ERR, "%s (i2c_s1=0x%02x, group=%#x, device=%#x)\n", pfx, rd(S1), g & 0xFF, d & 0xFF);
}

int start_free(const char *pfx, unsigned g, unsigned d)
{
	for (int a = 0; a < START_TRIES; a++) {
		if (status_wait(BB, 1) == 0)
			return 0;
		if (a < START_TRIES - 1) {
			say(LOG_WARNING, pfx, g, d, "%s busy at start, attempting to clear\n");
			pcf8584_ctlr_reset();
		}
	}
	iic_stats.busy_timeouts++;
	say(LOG_ERR, pfx, g, d, "%s busy timeout at start\n");
	return EBUSY;
}

// A bus not released after STOP is logged and counted, not failed.
void end_free(const char *pfx, unsigned g, unsigned d)
{
	if (status_wait(BB, 1) != 0) {
		say(LOG_ERR, pfx, g, d, "%s busy timeout at end\n");
		iic_stats.busy_timeouts++;
	}
}

// Puts the poll delay back whatever the exit.
struct delay_keep {
	int32_t saved = iic_hw_delay_usec;
	explicit delay_keep(int flags)
	{
		if (flags & IIC_F_SLOW)
			iic_hw_delay_usec = 50;
	}
	~delay_keep() { iic_hw_delay_usec = saved; }
};

int rd_fail(unsigned g, unsigned d, const char *fmt, uint32_t &counter, bool stop)
{
	say(LOG_ERR, RD, g, d, fmt);
	if (stop) {
		wr(S1, C_STOP);
		(void)rd(S0);
	}
	counter++;
	return EIO;
}

// The last byte: wait for it, STOP, take it.
int rd_last(unsigned g, unsigned d, uint8_t *slot)
{
	if (status_wait(PIN, 0) != 0)
		return rd_fail(g, d, "%s ack failure on 2nd last byte\n", iic_stats.target_ack_timeouts, false);
	wr(S1, C_STOP);
	*slot = rd(S0);
	iic_stats.read_bytes++;
	end_free(RD, g, d);
	return 0;
}

} // namespace

extern "C" void pcf8584_ctlr_init(void)
{
	kern_log(LOG_DEBUG, "Initializing PCF8584 controller.\n");
	wr(S1, C_OWN);
	wr(S0, 0x55);
	wr(S1, C_CLOCK);
	wr(S0, 0x10);
	wr(S1, C_IDLE);
	if (first_init) {
		if (iic_hw_group_select_vect != nullptr)
			iic_hw_group_select_vect(0);
		current_group = 0;
		first_init = 0;
	}
}

extern "C" void pcf8584_ctlr_reset(void)
{
	pcf8584_ctlr_init();
	DELAY(2);
	if (iic_hw_write_vect == nullptr)
		return;
	wr(S1, C_RSTART);
	DELAY(120);
	pcf8584_ctlr_init();
	DELAY(2);
}

extern "C" int pcf8584bus_write(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags)
{
	if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr)
		return ENOENT;
	delay_keep keep(flags);
	if (iic_hw_group_select_vect != nullptr) {
		iic_hw_group_select_vect(group & 0xFF);
		current_group = group & 0xFF;
		DELAY(100);
	}
	int e = start_free(WR, group, device);
	if (e != 0)
		return e;
	uint8_t addr = (uint8_t)(device << 1);
	wr(S0, addr);
	wr(S1, C_START);
	for (size_t i = 0;; i++) {
		if (status_wait(PIN, 0) != 0) {
			say_byte(WR, group, device, "%s transmit failure on byte %zu\n", i);
			wr(S1, C_STOP);
			iic_stats.xmit_failures++;
			return EIO;
		}
		if (status_wait(LRB, 0) != 0) {
			say_byte(WR, group, device, "%s target ack failure on byte %zu\n", i);
			wr(S1, C_STOP);
			iic_stats.target_ack_timeouts++;
			return EIO;
		}
		if (i == len)
			break;
		wr(S0, buf[i]);
	}
	if (flags & IIC_F_RSTART) {
		wr(S1, C_RSTART);
		wr(S0, addr | 1);
	} else {
		wr(S1, C_STOP);
		end_free(WR, group, device);
	}
	iic_stats.write_bytes++;
	return 0;
}

extern "C" int pcf8584bus_read(unsigned group, unsigned device, size_t len, uint8_t *buf, int flags)
{
	if (len == 0)
		return 0;
	if (iic_hw_read_vect == nullptr || iic_hw_write_vect == nullptr)
		return ENOENT;
	delay_keep keep(flags);
	if (flags & IIC_F_RSTART) {
		if (iic_hw_delay_usec < 150)
			iic_hw_delay_usec = 150;
	} else {
		if (iic_hw_group_select_vect != nullptr)
			iic_hw_group_select_vect(group & 0xFF);
		int e = start_free(RD, group, device);
		if (e != 0)
			return e;
		wr(S0, (uint8_t)(device << 1 | 1));
		wr(S1, C_START);
	}
	size_t n = 0;
	for (bool first = true;;) {
		if (status_wait(PIN, 0) != 0)
			return rd_fail(group, device, "%s target timeout\n", iic_stats.target_timeouts, false);
		if (status_wait(LRB, 0) != 0)
			return rd_fail(group, device, "%s target ack timeout\n", iic_stats.target_ack_timeouts, true);
		if (len == 1) {
			wr(S1, C_NAK);
			(void)rd(S0);
			break;
		}
		if (first) {
			(void)rd(S0);
			first = false;
		} else if (n + 2 < len) {
			buf[n++] = rd(S0);
			iic_stats.read_bytes++;
		} else {
			wr(S1, C_NAK);
			buf[n++] = rd(S0);
			iic_stats.read_bytes++;
			break;
		}
	}
	return rd_last(group, device, &buf[n]);
}
