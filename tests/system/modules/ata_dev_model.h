#pragma once
// An ATA channel for chip models: the task file of one disk (master only;
// a selected slave reads as an empty bus), its soft reset with the ATA
// signature, IDENTIFY, SET FEATURES, SET MULTIPLE, FLUSH CACHE, PIO reads
// and writes by sector or by block (28- and 48-bit), and DMA commands that
// run once the chip's engine is started, through the bus-master block
// (command, status, PRD table pointer) or a chip's own engine. The chip
// front maps its registers onto these and raises its interrupt through
// `irq` when the channel's INTRQ comes up.

#include "sys/types.h"
#include "sys/libkern.h"

namespace atadm {

enum : uint8_t {
	ST_ERR = 0x01, ST_DRQ = 0x08, ST_DSC = 0x10, ST_RDY = 0x40, ST_BSY = 0x80,
	ER_ABRT = 0x04, CTL_NIEN = 0x02, CTL_SRST = 0x04, CTL_HOB = 0x80,
	BM_START = 0x01, BM_READ = 0x08, BMS_ACTIVE = 0x01, BMS_ERR = 0x02, BMS_INT = 0x04,
};
enum { R_DATA, R_FEAT, R_COUNT, R_SECTOR, R_LSB, R_MSB, R_DRIVE, R_CMD, R_CTL };

struct stats {
	int identifies, resets, dma_reads, dma_writes, pio_reads, pio_writes, flushes,
	    set_features, aborted, irqs;
	uint32_t last_xfer_mode;
	// The chip's own engine: entries, blocks or packets taken, request-ring
	// wraps, channel resets through the chip's reset register.
	int engine, wraps, chip_resets;
};

// Moves len bytes between the disk and host memory at bus address pa.
typedef void (*dma_fn)(void *env, uint32_t pa, uint8_t *buf, uint32_t len, bool to_host);
typedef void (*irq_fn)(void *env, int chan);

struct channel {
	int index;
	void *env;
	dma_fn dma;
	irq_fn irq;
	uint8_t *disk;
	uint32_t sectors;
	const char *model;
	// task file: [0] the last written, [1] the one before (HOB)
	uint8_t feat, count[2], sector[2], lsb[2], msb[2], drive, status, error, ctl;
	bool intrq;
	// data phase
	uint8_t buf[16 * 512];
	uint32_t pos, len;	   // bytes in this block
	uint64_t lba;		   // next sector of the command
	uint32_t left;		   // sectors still to move
	uint32_t block;		   // sectors per DRQ block
	bool writing, pio;
	uint32_t multiple;
	// DMA command waiting for the engine
	bool dma_pending, dma_write;
	// bus-master block
	uint8_t bm_cmd, bm_status;
	uint32_t bm_prd;
	stats st;
};

inline bool slave_selected(const channel *c)
{
	return (c->drive & 0x10) != 0;
}

inline void raise(channel *c)
{
	c->intrq = true;
	c->st.irqs++;
	if (!(c->ctl & CTL_NIEN) && c->irq != nullptr)
		c->irq(c->env, c->index);
}

inline void put_string(uint16_t *w, int first, int words, const char *s)
{
	size_t n = strlen(s);
	for (int i = 0; i < words; i++) {
		uint8_t a = (size_t)(2 * i) < n ? (uint8_t)s[2 * i] : ' ';
		uint8_t b = (size_t)(2 * i + 1) < n ? (uint8_t)s[2 * i + 1] : ' ';
		w[first + i] = (uint16_t)(a << 8 | b);
	}
}

inline void identify(channel *c)
{
	auto *w = (uint16_t *)c->buf;
	memset(w, 0, 512);
	w[0] = 0x0040;
	w[1] = (uint16_t)(c->sectors / (16 * 63));
	w[3] = 16;
	w[6] = 63;
	put_string(w, 10, 10, "KM0001");
	put_string(w, 23, 4, "1.0");
	put_string(w, 27, 20, c->model);
	w[47] = 0x8010;
	w[49] = 0x0300;		  // LBA and DMA
	w[53] = 0x0006;
	w[60] = (uint16_t)c->sectors;
	w[61] = (uint16_t)(c->sectors >> 16);
	w[63] = 0x0007;
	w[64] = 0x0003;
	w[80] = 0x007e;
	w[83] = 0x4000;
	w[88] = 0x007f;
	w[93] = 0x6000;		  // 80-wire cable
	c->len = 512;
	c->pos = 0;
	c->left = 0;
	c->pio = true;
	c->writing = false;
	c->status = ST_RDY | ST_DSC | ST_DRQ;
	c->st.identifies++;
	raise(c);
}

inline uint64_t lba_of(const channel *c, bool ext)
{
	if (ext)
		return (uint64_t)c->sector[0] | (uint64_t)c->lsb[0] << 8 | (uint64_t)c->msb[0] << 16 |
		       (uint64_t)c->sector[1] << 24 | (uint64_t)c->lsb[1] << 32 |
		       (uint64_t)c->msb[1] << 40;
	return (uint64_t)c->sector[0] | (uint64_t)c->lsb[0] << 8 | (uint64_t)c->msb[0] << 16 |
	       (uint64_t)(c->drive & 0x0f) << 24;
}

inline uint32_t count_of(const channel *c, bool ext)
{
	if (ext) {
		uint32_t n = (uint32_t)c->count[1] << 8 | c->count[0];
		return n == 0 ? 65536 : n;
	}
	return c->count[0] == 0 ? 256 : c->count[0];
}

inline void finish(channel *c, bool error)
{
	c->status = (uint8_t)(ST_RDY | ST_DSC | (error ? ST_ERR : 0));
	c->error = error ? ER_ABRT : 0;
	if (error)
		c->st.aborted++;
	raise(c);
}

// The next DRQ block of a PIO read.
inline void next_block(channel *c)
{
	uint32_t n = c->left < c->block ? c->left : c->block;
	c->len = n * 512;
	c->pos = 0;
	memcpy(c->buf, c->disk + c->lba * 512, c->len);
	c->status = ST_RDY | ST_DSC | ST_DRQ;
	raise(c);
}

inline bool in_range(const channel *c, uint64_t lba, uint32_t n)
{
	return lba < c->sectors && n <= c->sectors - lba;
}

inline void start_pio(channel *c, bool write, bool ext, uint32_t block)
{
	uint64_t lba = lba_of(c, ext);
	uint32_t n = count_of(c, ext);
	if (!in_range(c, lba, n) || block == 0 || block > 16)
		return finish(c, true);
	c->lba = lba;
	c->left = n;
	c->block = block;
	c->writing = write;
	c->pio = true;
	if (write)
		c->st.pio_writes++;
	else
		c->st.pio_reads++;
	uint32_t first = c->left < c->block ? c->left : c->block;
	c->len = first * 512;
	c->pos = 0;
	c->status = ST_RDY | ST_DSC | ST_DRQ;
	if (!write) {
		memcpy(c->buf, c->disk + c->lba * 512, c->len);
		raise(c);
	}
}

// Moves the pending DMA command's sectors through a list of (address,
// length) pieces read by `piece` (false: the list ended). The status
// shows the outcome.
template <typename Piece>
bool dma_transfer(channel *c, Piece piece)
{
	uint32_t bytes = c->left * 512, done = 0;
	uint8_t *at = c->disk + c->lba * 512;
	for (int i = 0; done < bytes && i < 4096; i++) {
		uint32_t pa, len;
		bool last;
		if (!piece(i, &pa, &len, &last))
			break;
		if (len > bytes - done)
			len = bytes - done;
		c->dma(c->env, pa, at + done, len, !c->dma_write);
		done += len;
		if (last)
			break;
	}
	c->dma_pending = false;
	if (c->dma_write)
		c->st.dma_writes++;
	else
		c->st.dma_reads++;
	return done == bytes;
}

// The bus-master engine: the PRD table of 8-byte entries (address, byte
// count (0: 64 KB), bit 31 of the second word ends it).
inline void bm_run(channel *c)
{
	if (!c->dma_pending || !(c->bm_cmd & BM_START))
		return;
	bool ok = dma_transfer(c, [c](int i, uint32_t *pa, uint32_t *len, bool *last) {
		uint32_t e[2];
		c->dma(c->env, c->bm_prd + 8 * (uint32_t)i, (uint8_t *)e, 8, false);
		*pa = e[0];
		*len = (e[1] & 0xffff) == 0 ? 0x10000 : (e[1] & 0xffff);
		*last = (e[1] & 0x80000000u) != 0;
		return true;
	});
	c->bm_status = (uint8_t)((c->bm_status & ~BMS_ACTIVE) | BMS_INT | (ok ? 0 : BMS_ERR));
	finish(c, !ok);
}

inline void start_dma(channel *c, bool write, bool ext)
{
	uint64_t lba = lba_of(c, ext);
	uint32_t n = count_of(c, ext);
	if (!in_range(c, lba, n))
		return finish(c, true);
	c->lba = lba;
	c->left = n;
	c->dma_write = write;
	c->dma_pending = true;
	c->pio = false;
	c->status = ST_RDY | ST_DSC | ST_BSY;
	bm_run(c);
}

inline void command(channel *c, uint8_t cmd)
{
	c->intrq = false;
	c->pos = c->len = 0;
	c->dma_pending = false;
	if (slave_selected(c))
		return;
	c->error = 0;
	switch (cmd) {
	case 0xec: return identify(c);
	case 0xef:
		c->st.set_features++;
		if (c->feat == 0x03)
			c->st.last_xfer_mode = c->count[0];
		return finish(c, false);
	case 0xc6:
		c->multiple = c->count[0];
		return finish(c, c->multiple == 0 || c->multiple > 16);
	case 0xe7: case 0xea:
		c->st.flushes++;
		return finish(c, false);
	case 0x20: case 0x24: return start_pio(c, false, cmd == 0x24, 1);
	case 0x30: case 0x34: return start_pio(c, true, cmd == 0x34, 1);
	case 0xc4: case 0x29: return start_pio(c, false, cmd == 0x29, c->multiple);
	case 0xc5: case 0x39: return start_pio(c, true, cmd == 0x39, c->multiple);
	case 0xc8: case 0x25: return start_dma(c, false, cmd == 0x25);
	case 0xca: case 0x35: return start_dma(c, true, cmd == 0x35);
	default: return finish(c, true);
	}
}

inline void soft_reset(channel *c)
{
	c->st.resets++;
	c->error = 0x01;
	c->count[0] = c->sector[0] = 1;
	c->lsb[0] = c->msb[0] = 0;
	c->drive = 0;
	c->status = ST_RDY | ST_DSC;
	c->pos = c->len = 0;
	c->dma_pending = false;
	c->intrq = false;
}

// A PIO read's block taken whole: the next one, or the command's end.
inline void read_block_done(channel *c)
{
	uint32_t n = c->len / 512;
	c->lba += n;
	c->left = c->left > n ? c->left - n : 0;
	if (c->left > 0)
		next_block(c);
	else
		c->status = ST_RDY | ST_DSC;
}

inline void write_block_done(channel *c);

// Data register: 2 or 4 bytes a time.
inline uint32_t data_read(channel *c, int width)
{
	if (!c->pio || c->writing || c->pos + (uint32_t)width > c->len)
		return 0xffffffffu >> (32 - 8 * width);
	uint32_t v = 0;
	memcpy(&v, c->buf + c->pos, (size_t)width);
	c->pos += (uint32_t)width;
	if (c->pos == c->len)
		read_block_done(c);
	return v;
}

inline void data_write(channel *c, int width, uint32_t v)
{
	if (!c->pio || !c->writing || c->pos + (uint32_t)width > c->len)
		return;
	memcpy(c->buf + c->pos, &v, (size_t)width);
	c->pos += (uint32_t)width;
	if (c->pos == c->len)
		write_block_done(c);
}

// A PIO write's block filled: onto the disk, then the next one.
inline void write_block_done(channel *c)
{
	uint32_t n = c->len / 512;
	memcpy(c->disk + c->lba * 512, c->buf, c->len);
	c->lba += n;
	c->left = c->left > n ? c->left - n : 0;
	if (c->left > 0) {
		uint32_t m = c->left < c->block ? c->left : c->block;
		c->len = m * 512;
		c->pos = 0;
		c->status = ST_RDY | ST_DSC | ST_DRQ;
		raise(c);
	} else {
		finish(c, false);
	}
}

// Task-file reads: R_CTL reads the alternate status.
inline uint32_t tf_read(channel *c, int reg, int width)
{
	if (reg == R_DATA)
		return data_read(c, width);
	if (slave_selected(c))
		return 0xff;
	int h = (c->ctl & CTL_HOB) ? 1 : 0;
	switch (reg) {
	case R_FEAT: return c->error;
	case R_COUNT: return c->count[h];
	case R_SECTOR: return c->sector[h];
	case R_LSB: return c->lsb[h];
	case R_MSB: return c->msb[h];
	case R_DRIVE: return c->drive;
	case R_CMD:
		c->intrq = false;
		return c->status;
	default: return c->status;
	}
}

inline void shift(uint8_t *r, uint32_t v)
{
	r[1] = r[0];
	r[0] = (uint8_t)v;
}

inline void tf_write(channel *c, int reg, int width, uint32_t v)
{
	switch (reg) {
	case R_DATA: return data_write(c, width, v);
	case R_FEAT: c->feat = (uint8_t)v; return;
	case R_COUNT: return shift(c->count, v);
	case R_SECTOR: return shift(c->sector, v);
	case R_LSB: return shift(c->lsb, v);
	case R_MSB: return shift(c->msb, v);
	case R_DRIVE: c->drive = (uint8_t)v; return;
	case R_CMD: return command(c, (uint8_t)v);
	default:
		if ((c->ctl & CTL_SRST) && !(v & CTL_SRST))
			soft_reset(c);
		c->ctl = (uint8_t)v;
		return;
	}
}

// Bus-master block: 0 command, 2 status (bits 1-2 written one to clear),
// 4 the PRD table's address.
inline uint32_t bm_read(channel *c, int off, int width)
{
	if (off == 0)
		return c->bm_cmd;
	if (off == 2)
		return c->bm_status;
	if (off >= 4 && off + width <= 8)
		return c->bm_prd >> (8 * (off - 4));
	return 0;
}

inline void bm_write(channel *c, int off, int width, uint32_t v)
{
	if (off == 0) {
		c->bm_cmd = (uint8_t)(v & (BM_START | BM_READ));
		if (c->bm_cmd & BM_START)
			c->bm_status |= BMS_ACTIVE;
		else
			c->bm_status &= ~BMS_ACTIVE;
		bm_run(c);
	} else if (off == 2) {
		c->bm_status = (uint8_t)((c->bm_status & ~(v & (BMS_ERR | BMS_INT))) |
					 (v & 0x60) | (c->bm_status & BMS_ACTIVE));
	} else if (off == 4 && width == 4) {
		c->bm_prd = v & ~3u;
	}
}

} // namespace atadm
