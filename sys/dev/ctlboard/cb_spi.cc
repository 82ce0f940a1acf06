// The control boards' SPI master: the three byte protocols (simple on
// ovb, chip select on rcb and cb, paged targets behind cb) and the
// board's transfer routines.
#include "dev/ctlboard/cb_ports.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" void cb_wr_flush(struct cb_softc *sc, uint32_t off, int width, uint32_t v);

extern "C" {
struct cb_softc *spi_sc;
int spi_rb_width;
}

namespace {

constexpr uint8_t BUSY = 0x02;

void put(int r, uint32_t v) { cb_wr_flush(spi_sc, spi_regs[r], 1, v); }
uint8_t get(int r) { return (uint8_t)cb_rd(spi_sc, spi_regs[r], 1); }
// A write posted by reading the read-back register.
void put_rb(int r, uint32_t v)
{
	put(r, v);
	cb_rd(spi_sc, spi_regs[SPI_RB], spi_rb_width);
}

bool ovb_done(void)
{
	for (int i = 0; i < 10; i++) {
		if (!(get(SPI_CTL) & BUSY))
			return true;
		DELAY(100);
	}
	return false;
}

// 0, or EIO after the routine's message.
int spi_wait_for_done(uint8_t chip)
{
	for (uint32_t i = 0; i < 1000; i++) {
		if (i > spi_busy_loop_max)
			spi_busy_loop_max = i;
		if (!(get(SPI_CTL) & BUSY))
			return 0;
	}
	kern_log(LOG_ERR, "%s wait_for_done (target chip_id 0x%x)\n", "spi_wait_for_done", chip);
	spi_busy_loop_err++;
	return EIO;
}

int select_the_target_page(uint8_t chip, uint8_t page)
{
	uint8_t v;
	int e = spi_read_byte(chip, 0x01, &v);
	if (e != 0)
		return e;
	if (v & 0x80) {
		kern_log(LOG_ERR, "%s target busy (target chip_id 0x%x)\n", "select_the_target_page",
			 chip);
		return EBUSY;
	}
	e = spi_write_byte(chip, 0xFF, page);
	if (e != 0)
		kern_log(LOG_ERR, "%s failed to select the target page (target chip_id 0x%x)\n",
			 "select_the_target_page", chip);
	return e;
}

// Polls the target's read acknowledge (bit 5 of 0xFE).
int cb_tgt_ack(const struct spi_slot *s)
{
	for (uint32_t i = 0; i <= 1000; i++) {
		if (i > spi_tgt_ack_poll_max)
			spi_tgt_ack_poll_max = i;
		uint8_t v;
		int e = spi_read_byte(s->chip, 0xFE, &v);
		if (e != 0)
			return e;
		if (v & 0x20)
			return 0;
	}
	kern_log(LOG_ERR,
		 "%s timeout waiting for target ack (target chip_id 0x%x, page 0x%x, addr 0x%x)\n",
		 "cb_spi_read", s->chip, s->page, s->addr);
	spi_tgt_ack_poll_timeouts++;
	return EIO;
}

int ovb_spi_read(uint32_t *, struct spi_slot *s, int len)
{
	uint8_t *b = spi_xfer_buf();
	int e = 0;
	for (int i = 0; i < len && e == 0; i++)
		e = ovb_spi_read_byte(s->chip, (uint8_t)(s->addr + i), &b[i]);
	return e;
}

int ovb_spi_write(uint32_t *, struct spi_slot *s, int len)
{
	uint8_t *b = spi_xfer_buf();
	int e = 0;
	for (int i = 0; i < len && e == 0; i++)
		e = ovb_spi_write_byte(s->chip, (uint8_t)(s->addr + i), b[i]);
	return e;
}

int rcb_spi_read(uint32_t *, struct spi_slot *s, int len)
{
	uint8_t *b = spi_xfer_buf();
	int e = 0;
	for (int i = 0; i < len && e == 0; i++)
		e = spi_read_byte(s->chip, s->addr, &b[i]);
	return e;
}

int rcb_spi_write(uint32_t *, struct spi_slot *s, int len)
{
	uint8_t *b = spi_xfer_buf();
	int e = 0;
	for (int i = 0; i < len && e == 0; i++)
		e = spi_write_byte(s->chip, s->addr, b[i]);
	return e;
}

// The bytes go into staging slots last byte first, then one command.
int cb_spi_write(uint32_t *, struct spi_slot *s, int count)
{
	if (count <= 0)
		return 0;
	int e = select_the_target_page(s->chip, s->page);
	if (e != 0)
		return e;
	uint8_t *b = spi_xfer_buf();
	put_rb(SPI_CS, (s->chip & 7u) * 2 + 0x61);
	put_rb(SPI_ADDR, s->addr);
	for (int j = 0; j < count; j++) {
		put_rb(SPI_CTL, (uint32_t)j * 16);
		put_rb(SPI_WDATA, b[count - 1 - j]);
	}
	put(SPI_CTL, (uint32_t)(count - 1) * 16 + 2);
	e = spi_wait_for_done(s->chip);
	spi_writes += (uint32_t)count;
	if (e != 0) {
		kern_log(LOG_ERR, "%s failed wait_for_done (target chip_id 0x%x)\n", "cb_spi_write",
			 s->chip);
		return EIO;
	}
	return 0;
}

// One read of the register starts the target; the bytes come back last
// byte first through the data register, each after an acknowledge.
int cb_spi_read(uint32_t *, struct spi_slot *s, int count)
{
	if (count <= 0)
		return 0;
	int e = select_the_target_page(s->chip, s->page);
	if (e != 0)
		return e;
	uint8_t *b = spi_xfer_buf();
	uint8_t first;
	if ((e = spi_read_byte(s->chip, s->addr, &first)) != 0)
		return e;
	for (int k = count - 1; k >= 0; k--) {
		if ((e = cb_tgt_ack(s)) != 0 || (e = spi_read_byte(s->chip, 0xF0, &b[k])) != 0)
			return e;
	}
	return 0;
}

struct spi_board {
	enum cb_member m;
	uint32_t regs[6];
	int rbw;
	spi_xfer_fn *rd, *wr;
};

#define CB_SPI_LOWER {0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0x18}

// Pindora and Morelta install no transfer routines.
const spi_board boards[] = {
	{CBM_OVB, CB_SPI_LOWER, 4, ovb_spi_read, ovb_spi_write},
	{CBM_RCB, CB_SPI_LOWER, 4, rcb_spi_read, rcb_spi_write},
	{CBM_SFCCB, CB_SPI_LOWER, 4, nullptr, nullptr},
	{CBM_VLTCB, CB_SPI_LOWER, 4, nullptr, nullptr},
	{CBM_CB, {0x50, 0x54, 0x58, 0x60, 0x64, 0xD8}, 2, cb_spi_read, cb_spi_write},
};

struct cb_softc *board_sc(enum cb_member m)
{
	switch (m) {
	case CBM_OVB: return ovb_softcp;
	case CBM_RCB: return rcb_softcp;
	case CBM_CB: return cb_softcp;
	default: return cbd_softcp;
	}
}

int board_spi_attach(enum cb_member m)
{
	for (const auto &b : boards) {
		if (b.m != m || board_sc(m) == nullptr)
			continue;
		// No board has the raw command, address and data registers.
		for (int i = 0; i < SPI_NREGS; i++)
			spi_regs[i] = i < 6 ? b.regs[i] : 0;
		spi_sc = board_sc(m);
		spi_rb_width = b.rbw;
		spi_device_read = b.rd;
		spi_device_write = b.wr;
		return spi_node_attach();
	}
	return 0;
}

} // namespace

extern "C" {

int ovb_spi_write_byte(uint8_t chip, uint8_t reg, uint8_t v)
{
	put(SPI_ADDR, reg & 0x7Fu);
	put(SPI_WDATA, v);
	put(SPI_CTL, chip * 4u + 2);
	if (!ovb_done()) {
		kern_log(LOG_ERR, "%s spi_write_byte failed (target chip_id 0x%x)\n",
			 "ovb_spi_write_byte", chip);
		return EIO;
	}
	spi_writes++;
	return 0;
}

int ovb_spi_read_byte(uint8_t chip, uint8_t reg, uint8_t *v)
{
	put(SPI_ADDR, reg & 0x7Fu);
	put(SPI_CTL, chip * 4u + 3);
	if (!ovb_done()) {
		kern_log(LOG_ERR, "%s spi_read_byte failed (target chip_id 0x%x)\n",
			 "ovb_spi_read_byte", chip);
		return EIO;
	}
	*v = get(SPI_RDATA);
	spi_reads++;
	return 0;
}

int spi_write_byte(uint8_t chip, uint8_t reg, uint8_t v)
{
	put_rb(SPI_CS, (chip & 7u) * 2 + 0x61);
	put_rb(SPI_ADDR, reg);
	put_rb(SPI_CTL, 0);
	put_rb(SPI_WDATA, v);
	put(SPI_CTL, 2);
	if (spi_wait_for_done(chip) != 0) {
		kern_log(LOG_ERR, "%s spi_write_byte failed (target chip_id 0x%x)\n", "spi_write_byte",
			 chip);
		return EIO;
	}
	spi_writes++;
	return 0;
}

int spi_read_byte(uint8_t chip, uint8_t reg, uint8_t *v)
{
	put_rb(SPI_CS, (chip & 7u) * 2 + 0x60);
	put_rb(SPI_ADDR, reg);
	put(SPI_CTL, 3);
	if (spi_wait_for_done(chip) != 0) {
		kern_log(LOG_ERR, "%s spi_read_byte failed (target chip_id 0x%x)\n", "spi_read_byte",
			 chip);
		return EIO;
	}
	*v = get(SPI_RDATA);
	spi_reads++;
	return 0;
}

int ovb_spi_attach(void) { return board_spi_attach(CBM_OVB); }
int rcb_spi_attach(void) { return board_spi_attach(CBM_RCB); }
int sfccb_spi_attach(void) { return board_spi_attach(CBM_SFCCB); }
int vltcb_spi_attach(void) { return board_spi_attach(CBM_VLTCB); }
int cb_spi_attach(void) { return board_spi_attach(CBM_CB); }

} // extern "C"
