// Generic ATA transactions over the task-file registers: issuing a command
// (28-bit, 48-bit, CHS or a packet), starting a transaction, its interrupt
// phases, PIO blocks and waiting for the device; the channel reset is in
// ata-reset.cc.

#include "dev/ata/ata-all.h"

#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" {
// Runs one ATA or packet request over the task-file registers, from issue to completion.
// ata_begin_transaction picks PIO, DMA or packet handling, issues the command through the
// channel's hook and arms the timeout; ata_end_transaction then handles each interrupt phase,
// moving the next block or finishing. Both return ATA_TX_CONTINUES or ATA_TX_FINISHED, and
// progress lives in the request: donecount is the buffer offset, transfersize the next block.
// Failures show in the request's result, status or error, not in the return value.
int ata_delay_select = 0;
}

SYSCTL_DECL(_hw_re);
// DELAY takes microseconds; the wait runs before every command ata_generic_command issues, and
// zero or less turns it off.
SYSCTL_INT(_hw_re, OID_AUTO, ata_delay_select, CTLFLAG_RW, &ata_delay_select, 0,
	   "ATA delay value for switching between devices");

namespace {

struct ata_channel *chan_of(struct ata_request *r)
{
	return (struct ata_channel *)device_get_softc(r->parent);
}

struct ata_device *dev_of(struct ata_request *r)
{
	return (struct ata_device *)device_get_softc(r->dev);
}

uint8_t inb(struct ata_channel *ch, int idx)
{
	return (uint8_t)ATA_IDX_INB(ch, idx);
}

void outb(struct ata_channel *ch, int idx, uint32_t v)
{
	ATA_IDX_OUTB(ch, idx, v & 0xff);
}

// The buffer sits where the request's done count left it: after an odd
// packet phase it is not word-aligned, so such a block moves word by word
// through a copy.
template <typename W> bool aligned(const void *buf)
{
	return ((uintptr_t)buf & (sizeof(W) - 1)) == 0;
}

// Repeats 16-bit writes to the one data register. For a misaligned buffer memcpy fetches each
// word, so no misaligned pointer is dereferenced.
void data_words_out(struct ata_channel *ch, const void *buf, int words)
{
	struct ata_resource *r = &ch->regs[ATA_DATA];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (aligned<uint16_t>(buf)) {
		bus_space_write_multi_2(t, h, r->offset, (const uint16_t *)buf, words);
		return;
	}
	for (int i = 0; i < words; i++) {
		uint16_t w;
		memcpy(&w, (const char *)buf + 2 * i, 2);
		bus_space_write_2(t, h, r->offset, w);
	}
}

void data_words_in(struct ata_channel *ch, void *buf, int words)
{
	struct ata_resource *r = &ch->regs[ATA_DATA];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (aligned<uint16_t>(buf)) {
		bus_space_read_multi_2(t, h, r->offset, (uint16_t *)buf, words);
		return;
	}
	for (int i = 0; i < words; i++) {
		uint16_t w = bus_space_read_2(t, h, r->offset);
		memcpy((char *)buf + 2 * i, &w, 2);
	}
}

void data_longs_out(struct ata_channel *ch, const void *buf, int longs)
{
	struct ata_resource *r = &ch->regs[ATA_DATA];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (aligned<uint32_t>(buf)) {
		bus_space_write_multi_4(t, h, r->offset, (const uint32_t *)buf, longs);
		return;
	}
	for (int i = 0; i < longs; i++) {
		uint32_t w;
		memcpy(&w, (const char *)buf + 4 * i, 4);
		bus_space_write_4(t, h, r->offset, w);
	}
}

void data_longs_in(struct ata_channel *ch, void *buf, int longs)
{
	struct ata_resource *r = &ch->regs[ATA_DATA];
	bus_space_tag_t t = rman_get_bustag(r->res);
	bus_space_handle_t h = rman_get_bushandle(r->res);
	if (aligned<uint32_t>(buf)) {
		bus_space_read_multi_4(t, h, r->offset, (uint32_t *)buf, longs);
		return;
	}
	for (int i = 0; i < longs; i++) {
		uint32_t w = bus_space_read_4(t, h, r->offset);
		memcpy((char *)buf + 4 * i, &w, 4);
	}
}

int packet_words(struct ata_device *atadev)
{
	// The low two bits give the packet size once bit 15 is set: 0x85c0 masks to 0x8000 for 6 words
	// (12 bytes), 0x85c1 to 0x8001 for 8 words (16 bytes).
	return (atadev->identify_data[0] & 0x8003) == 0x8000 ? 6 : 8;
}

struct ata_stat_rec *stats(struct ata_request *r)
{
	return ata_stats_of(r->dev);
}

void count(struct ata_request *r, uint32_t ata_stat_rec::*field)
{
	struct ata_stat_rec *st = stats(r);
	if (st != nullptr)
		(st->*field)++;
}

int fail(struct ata_request *r, const char *msg, int error)
{
	device_printf(r->dev, "%s", msg);
	r->result = error;
	return ATA_TX_FINISHED;
}

int issue_failed(struct ata_request *r)
{
	// A packet failure is not counted in the statistics; for both kinds the result ends as EIO,
	// replacing what the command hook may have stored.
	if (r->flags & ATA_R_ATAPI)
		return fail(r, "error issuing ATA PACKET command\n", EIO);
	device_printf(r->dev, "error issuing %s command\n", ata_cmd2str(r));
	r->result = EIO;
	count(r, &ata_stat_rec::cmd_issue_err);
	return ATA_TX_FINISHED;
}

// The pseudo-command that polls a packet device's seek-complete bit.
int poll_dsc(struct ata_request *r, struct ata_channel *ch)
{
	outb(ch, ATA_DRIVE, ATA_D_IBM | dev_of(r)->unit);
	DELAY(10);
	// The alternate status is read because, unlike the status register, it leaves a pending
	// interrupt alone.
	r->result = (inb(ch, ATA_ALTSTAT) & ATA_S_DSC) ? 0 : EBUSY;
	return ATA_TX_FINISHED;
}

int load_dma(struct ata_request *r, struct ata_channel *ch)
{
	int nsegs = 0;
	int error = ch->dma->load(ch->dev, r->data, r->bytecount, (r->flags & ATA_R_READ) != 0,
				  ch->dma->sg, &nsegs);
	if (error) {
		device_printf(r->dev, "setting up DMA failed\n");
		r->result = error;
		count(r, &ata_stat_rec::dma_load_err);
	}
	return error;
}

int start_dma(struct ata_request *r, struct ata_channel *ch)
{
	if (ch->dma->start != nullptr && ch->dma->start(r->dev)) {
		device_printf(r->dev, "error starting DMA\n");
		r->result = EIO;
		count(r, &ata_stat_rec::dma_start_err);
		return -1;
	}
	return 0;
}

int begin_ata_pio(struct ata_request *r, struct ata_channel *ch)
{
	if (ch->hw.command(r))
		return issue_failed(r);
	if (r->u.ata.command == 0x08) { // DEVICE RESET finishes when the device is ready
		uint8_t status = inb(ch, ATA_STATUS);
		// Polls for up to about ten seconds, 1000001 steps of 10 microseconds, because this
		// command is completed here and not at an interrupt.
		for (int i = 0; i < 1000001 && (status & ATA_S_BUSY); i++) {
			DELAY(10);
			status = inb(ch, ATA_STATUS);
		}
		r->status = status;
		if (status & ATA_S_ERROR)
			r->error = inb(ch, ATA_ERROR);
		return ATA_TX_FINISHED;
	}
	if (r->flags & ATA_R_WRITE) {
		// The first block of a write is sent from here, since the device asks for it without an
		// interrupt; later blocks follow in end_ata_pio. A read has nothing to do until its first
		// interrupt.
		if (ata_wait(ch, dev_of(r), ATA_S_READY | ATA_S_DRQ) < 0) {
			count(r, &ata_stat_rec::busy_timeout);
			return fail(r, "timeout waiting for write DRQ\n", EIO);
		}
		ata_pio_write(r, (int)r->transfersize);
	}
	return ATA_TX_CONTINUES;
}

int begin_dma(struct ata_request *r, struct ata_channel *ch)
{
	if (ch->dma == nullptr || ch->dma->load == nullptr)
		return fail(r, "setting up DMA failed\n", EIO);
	// The order matters: the table must be loaded before the device gets the command, and the bus
	// master starts only after it. Failures past the load leave the mapping for
	// ata_begin_transaction to release.
	if (load_dma(r, ch))
		return ATA_TX_FINISHED;
	if (ch->hw.command(r))
		return issue_failed(r);
	if (start_dma(r, ch))
		return ATA_TX_FINISHED;
	return ATA_TX_CONTINUES;
}

int begin(struct ata_request *r, struct ata_channel *ch)
{
	bool atapi = r->flags & ATA_R_ATAPI;
	if (atapi && r->u.atapi.ccb[0] == 0xff)
		return poll_dsc(r, ch);
	if (r->flags & ATA_R_DMA)
		return begin_dma(r, ch);
	if (!atapi)
		return begin_ata_pio(r, ch);
	return ch->hw.command(r) ? issue_failed(r) : ATA_TX_CONTINUES;
}

// A control request gets the task file back (the answer of the command).
void read_taskfile(struct ata_request *r, struct ata_channel *ch)
{
	if (dev_of(r)->flags & ATA_D_48BIT_ACTIVE) {
		// With HOB set the registers show the previous, high bytes. It has to be dropped before
		// the low ones are read: a count of 256 comes back as 0x01, then 0x00.
		outb(ch, ATA_CONTROL, ATA_A_4BIT | ATA_A_HOB);
		r->u.ata.count = (uint16_t)(inb(ch, ATA_COUNT) << 8);
		r->u.ata.lba = (uint64_t)inb(ch, ATA_SECTOR) << 24 |
			       (uint64_t)inb(ch, ATA_CYL_LSB) << 32 |
			       (uint64_t)inb(ch, ATA_CYL_MSB) << 40;
		outb(ch, ATA_CONTROL, ATA_A_4BIT);
		r->u.ata.count |= inb(ch, ATA_COUNT);
		r->u.ata.lba |= (uint64_t)inb(ch, ATA_SECTOR) | (uint64_t)inb(ch, ATA_CYL_LSB) << 8 |
				(uint64_t)inb(ch, ATA_CYL_MSB) << 16;
	} else {
		r->u.ata.count = inb(ch, ATA_COUNT);
		r->u.ata.lba = (uint64_t)inb(ch, ATA_SECTOR) | (uint64_t)inb(ch, ATA_CYL_LSB) << 8 |
			       (uint64_t)inb(ch, ATA_CYL_MSB) << 16 |
			       (uint64_t)(inb(ch, ATA_DRIVE) & 0x0f) << 24;
	}
}

int end_ata_pio(struct ata_request *r, struct ata_channel *ch)
{
	if (r->flags & ATA_R_TIMEOUT)
		return ATA_TX_FINISHED;
	// Done ahead of the error check, so a failed control request returns its registers too.
	if (r->flags & ATA_R_CONTROL)
		read_taskfile(r, ch);
	if (r->status & ATA_S_ERROR) {
		r->error = inb(ch, ATA_ERROR);
		return ATA_TX_FINISHED;
	}
	if (!(r->flags & (ATA_R_READ | ATA_R_WRITE)))
		return ATA_TX_FINISHED;
	if (r->flags & ATA_R_READ) {
		uint8_t mask = r->u.ata.command == 0xa1 ? ATA_S_DRQ : ATA_S_READY | ATA_S_DRQ;
		if (ata_wait(ch, dev_of(r), mask) < 0) {
			count(r, &ata_stat_rec::busy_timeout);
			return fail(r, "timeout waiting for read DRQ\n", EIO);
		}
		ata_pio_read(r, (int)r->transfersize);
	}
	// Counts the block just read, or the one written before this interrupt. It moves after
	// ata_pio_read and before ata_pio_write, since both use it as the buffer offset. With 1280
	// bytes in blocks of 512 it goes 512, 1024, and transfersize then shrinks to 256 for the last
	// block.
	r->donecount += r->transfersize;
	if (r->donecount >= r->bytecount)
		return ATA_TX_FINISHED;
	if (r->transfersize > r->bytecount - r->donecount)
		r->transfersize = r->bytecount - r->donecount;
	if (r->flags & ATA_R_WRITE) {
		if (ata_wait(ch, dev_of(r), ATA_S_READY | ATA_S_DRQ) < 0) {
			device_printf(r->dev, "timeout waiting for write DRQ\n");
			r->status = inb(ch, ATA_STATUS);
			count(r, &ata_stat_rec::busy_timeout);
			return ATA_TX_FINISHED;
		}
		ata_pio_write(r, (int)r->transfersize);
	}
	return ATA_TX_CONTINUES;
}

int end_dma(struct ata_request *r, struct ata_channel *ch, uint8_t error_bits)
{
	r->dmastat = (ch->dma != nullptr && ch->dma->stop != nullptr) ? (uint8_t)ch->dma->stop(r->dev)
								       : 0;
	// A device error wins over a bus-master error, which is turned into ATA_S_ERROR so that status
	// shows both. donecount is all or nothing: it is set to bytecount only without an error or
	// timeout.
	if (r->status & error_bits)
		r->error = inb(ch, ATA_ERROR);
	else if (r->dmastat & ATA_BMSTAT_ERROR)
		r->status |= ATA_S_ERROR;
	else if (!(r->flags & ATA_R_TIMEOUT))
		r->donecount = r->bytecount;
	if (ch->dma != nullptr && ch->dma->unload != nullptr)
		ch->dma->unload(ch->dev);
	return ATA_TX_FINISHED;
}

// One packet data phase of `length` bytes: never past the buffer; what the
// device offers beyond it is drained or padded by the PIO routines.
void packet_move(struct ata_request *r, int length, bool to_device)
{
	// transfersize is cut to the room left before the move, because the PIO routines take it as
	// their limit, and again after it. For 36 bytes offered as 18 and 18, donecount goes 18, 36
	// and transfersize 18, 0.
	uint32_t left = r->bytecount - r->donecount;
	if (r->transfersize > left)
		r->transfersize = left;
	uint32_t moved = (uint32_t)length < r->transfersize ? (uint32_t)length : r->transfersize;
	if (to_device)
		ata_pio_write(r, length);
	else
		ata_pio_read(r, length);
	r->donecount += moved;
	left = r->bytecount - r->donecount;
	if (r->transfersize > left)
		r->transfersize = left;
}

int set_error(struct ata_request *r)
{
	r->status = ATA_S_ERROR;
	return ATA_TX_FINISHED;
}

int end_packet_pio(struct ata_request *r, struct ata_channel *ch)
{
	// The device puts the byte count of this phase in the cylinder registers: 0x00 and 0x08 give
	// 2048.
	int length = inb(ch, ATA_CYL_LSB) | inb(ch, ATA_CYL_MSB) << 8;
	if (r->flags & ATA_R_TIMEOUT)
		return ATA_TX_FINISHED;
	// DRQ comes from the status saved on entry to ata_end_transaction, the other two bits from the
	// reason register; together they name the phase.
	int phase = (inb(ch, ATA_IREASON) & (ATA_I_CMD | ATA_I_IN)) | (r->status & ATA_S_DRQ);
	switch (phase) {
	// Reached by devices that interrupt when ready for the packet, for which ata_generic_command
	// returned without sending it.
	case ATA_S_DRQ | ATA_I_CMD:
		DELAY(10);
		if (!(r->status & ATA_S_DRQ)) {
			device_printf(r->dev, "command interrupt without DRQ\n");
			return set_error(r);
		}
		data_words_out(ch, r->u.atapi.ccb, packet_words(dev_of(r)));
		return ATA_TX_CONTINUES;
	case ATA_S_DRQ:
		if (r->flags & ATA_R_READ) {
			device_printf(r->dev, "%s trying to write on read buffer\n", ata_cmd2str(r));
			return set_error(r);
		}
		packet_move(r, length, true);
		return ATA_TX_CONTINUES;
	case ATA_S_DRQ | ATA_I_IN:
		if (r->flags & ATA_R_WRITE) {
			device_printf(r->dev, "%s trying to read on write buffer\n", ata_cmd2str(r));
			return set_error(r);
		}
		packet_move(r, length, false);
		return ATA_TX_CONTINUES;
	// The device offers data and reports completion at once, so the block is moved and the request
	// then finishes below. With neither direction set there is no buffer to use, and it becomes an
	// error.
	case ATA_S_DRQ | ATA_I_CMD | ATA_I_IN:
		device_printf(r->dev, "WARNING - %s DONEDRQ non conformant device\n",
			      ata_cmd2str(r));
		if (r->flags & ATA_R_READ)
			packet_move(r, length, false);
		else if (r->flags & ATA_R_WRITE)
			packet_move(r, length, true);
		else
			r->status = ATA_S_ERROR;
		[[fallthrough]];
	case ATA_I_CMD | ATA_I_IN:
	case 0:
		if (r->status & (ATA_S_ERROR | ATA_S_DWF))
			r->error = inb(ch, ATA_ERROR);
		return ATA_TX_FINISHED;
	default:
		device_printf(r->dev, "unknown transfer phase\n");
		return set_error(r);
	}
}

// Bytes of the data register as 32- or 16-bit words.
bool use_words(struct ata_channel *ch, uint32_t size)
{
	return (ch->flags & ATA_CH_PIO16) || (size % 4) != 0;
}

} // namespace

extern "C" void ata_generic_hw(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	ch->hw.status = ata_generic_status;
	ch->hw.begin_transaction = ata_begin_transaction;
	ch->hw.end_transaction = ata_end_transaction;
	ch->hw.command = ata_generic_command;
}

extern "C" int ata_generic_status(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	// The device gets 100 microseconds to drop busy before 0 is returned. The alternate status
	// keeps the interrupt pending for ata_end_transaction, whose status read acknowledges it.
	if (inb(ch, ATA_ALTSTAT) & ATA_S_BUSY) {
		DELAY(100);
		if (inb(ch, ATA_ALTSTAT) & ATA_S_BUSY)
			return 0;
	}
	return 1;
}

// Returns -2 when the device stays busy for about a second, -3 when the bits in mask do not all
// appear within about 50 ms more, and otherwise the error bit, which is zero or positive. Callers
// therefore test for less than zero.
extern "C" int ata_wait(struct ata_channel *ch, struct ata_device *atadev, uint8_t mask)
{
	DELAY(1);
	uint8_t status;
	int waited = 0;
	for (;;) {
		status = inb(ch, ATA_ALTSTAT);
		int step;
		// Tested first, because 0xff also has the busy bit set.
		if (status == 0xff) { // nothing answers: select again
			outb(ch, ATA_DRIVE, ATA_D_IBM | atadev->unit);
			step = 1000;
		} else if (!(status & ATA_S_BUSY)) {
			break;
		} else {
			// Polls finely for the first millisecond, 10 microseconds a step, then once a
			// millisecond.
			step = waited <= 1000 ? 10 : 1000;
		}
		DELAY(step);
		waited += step;
		if (waited > 999999)
			return -2;
	}
	if (mask == 0)
		return status & ATA_S_ERROR;
	DELAY(1);
	for (int i = 0; i < 5000; i++) {
		status = inb(ch, ATA_ALTSTAT);
		if ((status & mask) == mask)
			return status & ATA_S_ERROR;
		DELAY(10);
	}
	return -3;
}

extern "C" int ata_generic_command(struct ata_request *request)
{
	struct ata_channel *ch = chan_of(request);
	struct ata_device *atadev = dev_of(request);
	if (ata_delay_select > 0)
		DELAY(ata_delay_select);
	outb(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | atadev->unit);
	outb(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | atadev->unit);
	// With mask 0 only busy matters; an error bit left by the last command does not stop the new
	// one.
	if (ata_wait(ch, atadev, 0) < 0) {
		device_printf(request->dev, "timeout waiting to issue command\n");
		count(request, &ata_stat_rec::busy_timeout);
		return -1;
	}
	outb(ch, ATA_CONTROL, ATA_A_4BIT);
	if (request->flags & ATA_R_ATAPI) {
		if (request->flags & ATA_R_DMA) {
			outb(ch, ATA_FEATURE, 0x01);
			outb(ch, ATA_CYL_LSB, 0);
			outb(ch, ATA_CYL_MSB, 0);
		} else {
			outb(ch, ATA_FEATURE, 0);
			outb(ch, ATA_CYL_LSB, request->transfersize);
			outb(ch, ATA_CYL_MSB, request->transfersize >> 8);
		}
		outb(ch, ATA_COMMAND, 0xa0);
		if ((atadev->identify_data[0] & 0x60) == 0x20)
			return 0; // the device interrupts for its packet
		int i;
		// Waits up to about 100 ms, 5000 steps of 20 microseconds, for the command phase: CMD and
		// DRQ set, IN and BUSY clear.
		for (i = 0; i < 5000; i++) {
			int reason = inb(ch, ATA_IREASON), status = inb(ch, ATA_STATUS);
			if (((reason & (ATA_I_CMD | ATA_I_IN)) | (status & (ATA_S_DRQ | ATA_S_BUSY))) ==
			    (ATA_I_CMD | ATA_S_DRQ))
				break;
			DELAY(20);
		}
		if (i >= 5000) {
			device_printf(request->dev, "timeout waiting for ATAPI ready\n");
			request->result = EIO;
			return -1;
		}
		DELAY(10);
		data_words_out(ch, request->u.atapi.ccb, packet_words(atadev));
		return 0;
	}
	uint64_t lba = request->u.ata.lba;
	if (atadev->flags & ATA_D_48BIT_ACTIVE) {
		// Each register keeps its last two writes, so the high byte goes first and the low one
		// second. A count of 256 is written as 0x01, then 0x00; swapped, it would mean 1.
		outb(ch, ATA_FEATURE, request->u.ata.feature >> 8);
		outb(ch, ATA_FEATURE, request->u.ata.feature);
		outb(ch, ATA_COUNT, request->u.ata.count >> 8);
		outb(ch, ATA_COUNT, request->u.ata.count);
		outb(ch, ATA_SECTOR, (uint32_t)(lba >> 24));
		outb(ch, ATA_SECTOR, (uint32_t)lba);
		outb(ch, ATA_CYL_LSB, (uint32_t)(lba >> 32));
		outb(ch, ATA_CYL_LSB, (uint32_t)(lba >> 8));
		outb(ch, ATA_CYL_MSB, (uint32_t)(lba >> 40));
		outb(ch, ATA_CYL_MSB, (uint32_t)(lba >> 16));
		outb(ch, ATA_DRIVE, ATA_D_LBA | atadev->unit);
	} else {
		outb(ch, ATA_FEATURE, request->u.ata.feature);
		outb(ch, ATA_COUNT, request->u.ata.count);
		if (atadev->flags & ATA_D_USE_CHS) {
			const uint16_t *p = atadev->identify_data;
			uint32_t heads = p[3], sectors = p[6];
			// Bit 0 of word 53 says the current geometry in words 55 and 56 is valid; it is
			// preferred to the default in words 3 and 6.
			if (p[53] & 0x01) {
				heads = p[55];
				sectors = p[56];
			}
			if (heads == 0 || sectors == 0)
				return -1; // no geometry to address by
			// With 16 heads and 63 sectors, lba 5000 is cylinder 4, head 15 and sector 24, sectors
			// being counted from 1.
			uint32_t cyl = (uint32_t)(lba / (heads * sectors));
			outb(ch, ATA_SECTOR, (uint32_t)(lba % sectors) + 1);
			outb(ch, ATA_CYL_LSB, cyl);
			outb(ch, ATA_CYL_MSB, cyl >> 8);
			outb(ch, ATA_DRIVE,
			     ATA_D_IBM | atadev->unit |
				 (((uint32_t)(lba % (heads * sectors)) / sectors) & 0x0f));
		} else {
			outb(ch, ATA_SECTOR, (uint32_t)lba);
			outb(ch, ATA_CYL_LSB, (uint32_t)(lba >> 8));
			outb(ch, ATA_CYL_MSB, (uint32_t)(lba >> 16));
			// The drive register's low four bits hold LBA bits 24 to 27, so this form addresses 28
			// bits.
			outb(ch, ATA_DRIVE,
			     ATA_D_IBM | ATA_D_LBA | atadev->unit | ((uint32_t)(lba >> 24) & 0x0f));
		}
	}
	outb(ch, ATA_COMMAND, request->u.ata.command);
	return 0;
}

extern "C" int ata_begin_transaction(struct ata_request *request)
{
	struct ata_channel *ch = chan_of(request);
	uint32_t pkt_dma_write = ATA_R_ATAPI | ATA_R_DMA | ATA_R_WRITE;
	// The channel flag allows packet DMA for reads only, so such a write drops to PIO. This must
	// come before begin, which chooses by the request's flag.
	if ((ch->flags & ATA_CH_ATAPI_DMA_RO) && (request->flags & pkt_dma_write) == pkt_dma_write)
		request->flags &= ~ATA_R_DMA;
	if (!(request->flags & ATA_R_ATAPI))
		ata_modify_if_48bit(request);
	if (begin(request, ch) == ATA_TX_FINISHED) {
		// Covers a command or start that failed after load_dma had mapped the buffer; if it stayed
		// loaded, the next ata_dmaload would return EIO.
		if (ch->dma != nullptr && (ch->dma->flags & ATA_DMA_LOADED) && ch->dma->unload)
			ch->dma->unload(ch->dev);
		return ATA_TX_FINISHED;
	}
	callout_reset(&request->callout, request->timeout * hz, (void (*)(void *))ata_timeout,
		      request);
	return ATA_TX_CONTINUES;
}

extern "C" int ata_end_transaction(struct ata_request *request)
{
	struct ata_channel *ch = chan_of(request);
	// Reading the status register acknowledges the interrupt, so the value is saved here and the
	// phase code works on the copy.
	request->status = inb(ch, ATA_STATUS);
	int done;
	if (!(request->flags & ATA_R_ATAPI))
		done = (request->flags & ATA_R_DMA) ? end_dma(request, ch, ATA_S_ERROR)
						     : end_ata_pio(request, ch);
	else
		done = (request->flags & ATA_R_DMA) ? end_dma(request, ch, ATA_S_ERROR | ATA_S_DWF)
						     : end_packet_pio(request, ch);
	if (done == ATA_TX_FINISHED)
		callout_stop(&request->callout);
	return done;
}

extern "C" void ata_pio_write(struct ata_request *request, int length)
{
	struct ata_channel *ch = chan_of(request);
	struct ata_device *atadev = dev_of(request);
	uint32_t size = (uint32_t)length < request->transfersize ? (uint32_t)length
								  : request->transfersize;
	if (size > 512 && (atadev->flags & ATA_D_SLOW_PIO_WRITE) == ATA_D_SLOW_PIO_WRITE)
		DELAY(250);
	const char *buf = request->data + request->donecount;
	if (use_words(ch, size))
		data_words_out(ch, buf, (int)(size / 2));
	else
		data_longs_out(ch, buf, (int)(size / 4));
	// The device must get every word it asked for to leave the data phase. With 96 bytes requested
	// and 36 available, 30 zero words follow the 36 real bytes.
	if ((uint32_t)length > request->transfersize) {
		device_printf(request->dev, "WARNING - %s write data underrun %d>%d\n",
			      ata_cmd2str(request), length, request->transfersize);
		static const uint16_t zero = 0;
		for (int resid = (int)(size & ~1u); resid < length; resid += 2)
			data_words_out(ch, &zero, 1);
	}
}

extern "C" void ata_pio_read(struct ata_request *request, int length)
{
	struct ata_channel *ch = chan_of(request);
	uint32_t size = (uint32_t)length < request->transfersize ? (uint32_t)length
								  : request->transfersize;
	char *buf = request->data + request->donecount;
	if (use_words(ch, size))
		data_words_in(ch, buf, (int)(size / 2));
	else
		data_longs_in(ch, buf, (int)(size / 4));
	// Surplus words are read and dropped so they do not reach memory past the buffer; size is
	// rounded down to even because the word transfer ended there.
	if ((uint32_t)length > request->transfersize) {
		device_printf(request->dev, "WARNING - %s read data overrun %d>%d\n",
			      ata_cmd2str(request), length, request->transfersize);
		uint16_t junk;
		for (int resid = (int)(size & ~1u); resid < length; resid += 2)
			data_words_in(ch, &junk, 1);
	}
}
