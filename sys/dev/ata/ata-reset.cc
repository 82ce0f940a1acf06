// The task-file reset of a channel that finds out which devices are
// present: below the request half, the interface's default reset and the
// chip drivers' resets all call it.

#include "dev/ata/ata-all.h"

#include "i386/include/clock.h"
#include "sys/systm.h"

namespace {

uint8_t inb(struct ata_channel *ch, int idx)
{
	return (uint8_t)ATA_IDX_INB(ch, idx);
}

void outb(struct ata_channel *ch, int idx, uint32_t v)
{
	ATA_IDX_OUTB(ch, idx, v & 0xff);
}

// One device's pass of the reset wait: its status, kept busy while it
// has not settled.
struct reset_probe {
	// The bit belongs to the reset's local mask, while ata_bit and atapi_bit are what gets set in
	// ch->devices.
	uint8_t select, bit, ata_bit, atapi_bit;
	const char *fmt;
	uint8_t stat;
};

void reset_poll(struct ata_channel *ch, reset_probe &d, uint8_t *mask, int t)
{
	outb(ch, ATA_DRIVE, d.select);
	DELAY(10);
	uint8_t err = inb(ch, ATA_ERROR), lsb = inb(ch, ATA_CYL_LSB), msb = inb(ch, ATA_CYL_MSB);
	d.stat = inb(ch, ATA_STATUS);
	if (bootverbose)
		device_printf(ch->dev, d.fmt, d.stat, err, lsb, msb);
	// Four equal registers suggest that no device answers. A value without BUSY drops the device
	// once t passes 10, one with BUSY only after 100: 0x7f goes at t = 11, 0x80 at 101.
	if (d.stat == err && lsb == err && msb == err && t > ((d.stat & ATA_S_BUSY) ? 100 : 10))
		*mask &= (uint8_t)~d.bit;
	if (d.stat & ATA_S_BUSY)
		return;
	// Code 1 means the device passed its diagnostics; 0x14 and 0xeb in the cylinder registers are
	// the packet device signature.
	if ((err & 0x7f) == ATA_E_ILI) {
		if (lsb == 0x14 && msb == 0xeb)
			ch->devices |= d.atapi_bit;
		else if (d.stat & ATA_S_READY)
			ch->devices |= d.ata_bit;
	} else if ((d.stat & 0x0f) && err == lsb && err == msb) {
		// Equal registers with low status bits set are not believed yet; marking the device busy
		// gets it polled again.
		d.stat |= ATA_S_BUSY;
	}
}

bool present(uint8_t status)
{
	// Rejects a status with all five top bits set, such as 0xff from an undriven bus; 0x50 passes.
	return (status & 0xf8) != 0xf8 && status != 0xa5;
}

} // namespace

extern "C" void ata_generic_reset(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	reset_probe m = {(uint8_t)(ATA_D_IBM | (int)ATA_MASTER), 0x01, ATA_ATA_MASTER, ATA_ATAPI_MASTER,
			 "stat0=0x%02x err=0x%02x lsb=0x%02x msb=0x%02x\n", 0};
	reset_probe s = {(uint8_t)(ATA_D_IBM | (int)ATA_SLAVE), 0x02, ATA_ATA_SLAVE, ATA_ATAPI_SLAVE,
			 "stat1=0x%02x err=0x%02x lsb=0x%02x msb=0x%02x\n", 0};
	uint8_t mask = 0, ostat0, ostat1 = 0;
	outb(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_MASTER);
	DELAY(10);
	ostat0 = inb(ch, ATA_STATUS);
	if (present(ostat0)) {
		mask |= 0x01;
		// Starts as busy because the loop below polls only devices that are busy.
		m.stat = ATA_S_BUSY;
	}
	if (!(ch->flags & ATA_CH_NO_SLAVE)) {
		outb(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_SLAVE);
		DELAY(10);
		ostat1 = inb(ch, ATA_STATUS);
		if (present(ostat1)) {
			mask |= 0x02;
			s.stat = ATA_S_BUSY;
		}
	}
	if (bootverbose)
		device_printf(dev, "reset tp1 mask=%02x ostat0=%02x ostat1=%02x\n", mask, ostat0,
			      ostat1);
	ch->devices = 0;
	if (!mask)
		return;
	outb(ch, ATA_DRIVE, ATA_D_IBM | ATA_D_LBA | ATA_MASTER);
	DELAY(10);
	outb(ch, ATA_CONTROL, ATA_A_IDS | ATA_A_RESET);
	DELAY(10000);
	outb(ch, ATA_CONTROL, ATA_A_IDS);
	DELAY(100000);
	(void)inb(ch, ATA_ERROR);
	// At 100 ms a round, the wait lasts about 31 seconds at most.
	for (int t = 0; t < 310; t++) {
		if ((mask & 0x01) && (m.stat & ATA_S_BUSY))
			reset_poll(ch, m, &mask, t);
		// The slave is polled only after the master has settled or dropped out of the mask.
		if ((mask & 0x02) && (s.stat & ATA_S_BUSY) &&
		    !((mask & 0x01) && (m.stat & ATA_S_BUSY)))
			reset_poll(ch, s, &mask, t);
		if (mask == 0)
			break;
		if (mask == 0x01 && (!(m.stat & ATA_S_BUSY) || (m.stat == 0xff && t > 10)))
			break;
		if (mask == 0x02 && (!(s.stat & ATA_S_BUSY) || (s.stat == 0xff && t > 10)))
			break;
		if (mask == 0x03) {
			if (!(m.stat & ATA_S_BUSY) && !(s.stat & ATA_S_BUSY))
				break;
			// With both expected, one still reading 0xff after round 20 is dropped, so the other
			// alone decides when the wait ends.
			if (t > 20) {
				if (m.stat == 0xff)
					mask &= ~0x01;
				if (s.stat == 0xff)
					mask &= ~0x02;
			}
		}
		DELAY(100000);
	}
	if (bootverbose)
		device_printf(dev, "reset tp2 stat0=%02x stat1=%02x ", m.stat, s.stat);
	if (bootverbose)
		ata_printb("devices=0x%b\n", ch->devices,
			   "\20\4ATAPI_SLAVE\3ATAPI_MASTER\2ATA_SLAVE\1ATA_MASTER");
}
