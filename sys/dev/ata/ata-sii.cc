// Silicon Image and CMD chips (and the Silicon Image cores of ATI's SATA
// parts), three designs by the chip entry's config_a: 0 the CMD 64x task
// file with its interrupt latch in configuration space, 1 the
// memory-mapped SiI 0680/3112/3512/3114, 2 the SiI 3124/3132/3531 whose
// ports take port request blocks (PRB) from memory.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/qvthost/qvthost.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" {
int ata_cmd_allocate(device_t dev);
int ata_cmd_status(device_t dev);
int ata_sii_allocate(device_t dev);
int ata_sii_status(device_t dev);
void ata_sii_reset(device_t dev);
int ata_siiprb_allocate(device_t dev);
void ata_siiprb_reset(device_t dev);
void ata_siiprb_dmainit(device_t dev);
void ata_siiprb_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
int ata_siiprb_begin_transaction(struct ata_request *request);
int ata_siiprb_end_transaction(struct ata_request *request);
int ata_siiprb_status(device_t dev);
}

namespace {

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

struct ata_channel *ch_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

struct ata_pci_controller *parent_ctlr(device_t dev)
{
	return ctlr_of(device_get_parent(dev));
}

uint32_t rd4(struct resource *r, uint32_t off)
{
	return bus_space_read_4(rman_get_bustag(r), rman_get_bushandle(r), off);
}

void wr4(struct resource *r, uint32_t off, uint32_t v)
{
	bus_space_write_4(rman_get_bustag(r), rman_get_bushandle(r), off, v);
}

// The clear mask is applied before the set mask, so a bit named in both ends up set, and bits in
// neither go back as they were read. With set 0x10 and clear 0x30, a register holding 0x35 becomes
// 0x15.
void cfg_set(device_t dev, int reg, uint32_t set, uint32_t clear, int width)
{
	pci_write_config(dev, reg, (pci_read_config(dev, reg, width) & ~clear) | set, width);
}

void intx_on(device_t dev)
{
	cfg_set(dev, PCIR_COMMAND, 0, 0x0400, 2);
}

struct resource *memory_window(device_t dev, int *rid)
{
	return bus_alloc_resource(dev, SYS_RES_MEMORY, rid, 0, ~0ul, 1, RF_ACTIVE);
}

// Routing-engine models whose chips want a cache line of 0x20.
bool wants_cache_line(uint32_t t)
{
	return (t >= 25 && t <= 28) || (t >= 49 && t <= 66) || t == 71 ||
	       (t >= 101 && t <= 105) || (t >= 108 && t <= 110);
}

// A chip whose best mode lies above ATA_UDMA6 counts as SATA. On the memory-mapped design this one
// test decides the reset and mode hooks, the SATA register entries and the polling for PHY events,
// so they stay in step.
bool sata_part(const struct ata_pci_controller *ctlr)
{
	return ctlr->chip->max_mode > ATA_UDMA6;
}

// Two windows are needed: BAR 0 for the controller-wide registers and BAR 2 for the ports. If the
// second cannot be had, the first is released and its pointer cleared, so a failed set-up keeps
// neither.
int prb_chipinit(device_t dev, struct ata_pci_controller *ctlr)
{
	ctlr->r_type1 = SYS_RES_MEMORY;
	ctlr->r_rid1 = PCIR_BAR(0);
	if ((ctlr->r_res1 = memory_window(dev, &ctlr->r_rid1)) == nullptr)
		return ENXIO;
	ctlr->r_type2 = SYS_RES_MEMORY;
	ctlr->r_rid2 = PCIR_BAR(2);
	if ((ctlr->r_res2 = memory_window(dev, &ctlr->r_rid2)) == nullptr) {
		bus_release_resource(dev, ctlr->r_type1, ctlr->r_rid1, ctlr->r_res1);
		ctlr->r_res1 = nullptr;
		return ENXIO;
	}
	ctlr->allocate = ata_siiprb_allocate;
	ctlr->reset = ata_siiprb_reset;
	ctlr->dmainit = ata_siiprb_dmainit;
	ctlr->setmode = ata_sata_setmode;
	// A port takes 0x2000 bytes of the second window, so with four channels the last one starts at
	// 0x6000.
	ctlr->channels = ctlr->chip->config_b == 8 ? 4 : 2;
	wr4(ctlr->r_res1, 0x40, 0x80000000); // global reset
	ata_udelay(10000);
	// Bit 31 is zero in this value, which ends the global reset after its 10 ms. Legacy interrupts
	// are let through afterwards, once the chip is out of reset.
	wr4(ctlr->r_res1, 0x40, 0x0000000f);
	intx_on(dev);
	return 0;
}

// BAR 5 alone carries the task files, bus-master and SATA registers of the channels, so
// ata_sii_allocate can work from r_res2 without further windows. The reset hook is replaced for
// SATA parts only; parallel ones keep the one already in place.
int mmio_chipinit(device_t dev, struct ata_pci_controller *ctlr)
{
	ctlr->r_type2 = SYS_RES_MEMORY;
	ctlr->r_rid2 = PCIR_BAR(5);
	if ((ctlr->r_res2 = memory_window(dev, &ctlr->r_rid2)) == nullptr)
		return ENXIO;
	if (ctlr->chip->config_b & 0x2) {
		// The clock bits are written only when they do not already read 0x10, then read back,
		// because the chip may not take the setting. A refusal is logged and set-up goes on.
		if ((pci_read_config(dev, 0x8a, 1) & 0x30) != 0x10)
			cfg_set(dev, 0x8a, 0x10, 0x30, 1);
		if ((pci_read_config(dev, 0x8a, 1) & 0x30) != 0x10)
			device_printf(dev, "%s could not set ATA133 clock\n", ctlr->chip->chip_name);
	}
	if (ctlr->chip->config_b & 0x8) {
		wr4(ctlr->r_res2, 0x200, 2);
		ctlr->channels = 4;
	}
	cfg_set(dev, 0x48, 0, 0x03c00000, 4);
	if (wants_cache_line(qvt_re_type))
		pci_write_config(dev, PCIR_CACHELNSZ, 0x20, 1);
	// Only bits 6 and 7 are cleared, so the clock selection in bits 4 and 5 of the same register
	// survives.
	cfg_set(dev, 0x8a, 0, 0xc0, 1);
	ctlr->allocate = ata_sii_allocate;
	if (sata_part(ctlr)) {
		ctlr->reset = ata_sii_reset;
		ctlr->setmode = ata_sata_setmode;
	} else {
		ctlr->setmode = ata_sii_setmode;
	}
	return 0;
}

int cmd_chipinit(device_t dev, struct ata_pci_controller *ctlr)
{
	// A clear bit 3 means the second channel is switched off in hardware, so a single channel is
	// offered rather than one that would never respond.
	if (!(pci_read_config(dev, 0x51, 1) & 0x08)) {
		device_printf(dev, "HW has secondary channel disabled\n");
		ctlr->channels = 1;
	}
	// This is the register ata_cmd_status later reads as its latch. The value 0x01 carries neither
	// latch bit (0x04 or 0x08), so the write acknowledges no pending interrupt.
	pci_write_config(dev, 0x71, 0x01, 1);
	ctlr->allocate = ata_cmd_allocate;
	ctlr->setmode = ata_cmd_setmode;
	return 0;
}

// Memory-mapped channel u: task file at 0x80 + A, bus master at B, SATA
// registers at X.
uint32_t off_a(int u)
{
	// Units 0 to 3 give 0, 0x40, 0x200 and 0x240: odd units sit 0x40 above their even neighbour,
	// and the second pair lies 0x200 higher. The task files thus start at 0x80, 0xc0, 0x280 and
	// 0x2c0.
	return (uint32_t)(u & 1) * 0x40 + (uint32_t)(u & 2) * 0x100;
}
uint32_t off_b(int u)
{
	// Units 0 to 3 give 0, 8, 0x200 and 0x208, so the two channels of a pair have adjoining 8-byte
	// bus-master blocks.
	return (uint32_t)(u & 2) * 0x100 + (uint32_t)(u & 1) * 8;
}
uint32_t off_x(int u)
{
	// Units 0 to 3 give 0, 0x80, 0x200 and 0x280, which puts their SATA status registers at 0x104,
	// 0x184, 0x304 and 0x384.
	return (uint32_t)(u & 1) * 0x80 + (uint32_t)(u & 2) * 0x100;
}

} // namespace

// Interrupt set-up comes first because the three designs share it; config_a then picks the design,
// and a value other than 1 or 2 is handled as the CMD kind. The chosen routine fills in the hooks
// through which the channels are later allocated, reset and timed.
extern "C" int ata_sii_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	switch (ctlr->chip->config_a) {
	case 2:
		return prb_chipinit(dev, ctlr);
	case 1:
		return mmio_chipinit(dev, ctlr);
	default:
		return cmd_chipinit(dev, ctlr);
	}
}

extern "C" int ata_cmd_allocate(device_t dev)
{
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev) != 0)
		return ENXIO;
	// Bit 0 of config_b marks the chips with the interrupt latch. The others keep the status hook
	// they have after the generic allocation, and the override has to follow that allocation to be
	// the one that stays.
	if (parent_ctlr(dev)->chip->config_b & 0x1)
		ch_of(dev)->hw.status = ata_cmd_status;
	return 0;
}

// The 648/649 latch: only this channel's bit is written back (written
// ones acknowledge), so the other channel's pending interrupt stays.
extern "C" int ata_cmd_status(device_t dev)
{
	device_t parent = device_get_parent(dev);
	int unit = ch_of(dev)->unit;
	uint8_t latch = (uint8_t)pci_read_config(parent, 0x71, 1);
	uint8_t mine = unit == 0 ? 0x04 : 0x08, other = unit == 0 ? 0x08 : 0x04;
	if (!(latch & mine))
		return 0;
	// With both channels pending and the latch reading 0x0d, unit 0 writes 0x05: its own bit 2 is
	// acknowledged, bit 0 goes back as read, and bit 3 is left out.
	pci_write_config(parent, 0x71, latch & ~other, 1);
	return ata_pci_status != nullptr ? ata_pci_status(dev) : 1;
}

extern "C" int ata_sii_allocate(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	struct ata_channel *ch = ch_of(dev);
	struct resource *r = ctlr->r_res2;
	int u = ch->unit;
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
		ch->regs[i] = {r, (int)(0x80 + off_a(u) + (uint32_t)i)};
	ch->regs[ATA_CONTROL] = {r, (int)(0x8a + off_a(u))};
	ch->regs[ATA_IDX_ADDR] = {r, 0};
	ata_default_registers(dev);
	// The bus-master block has the usual layout of command at 0, status at 2 and descriptor table
	// pointer at 4. For unit 1 that is 0x08, 0x0a and 0x0c.
	ch->regs[ATA_BMCMD_PORT] = {r, (int)off_b(u)};
	ch->regs[ATA_BMSTAT_PORT] = {r, (int)(off_b(u) + 2)};
	ch->regs[ATA_BMDTP_PORT] = {r, (int)(off_b(u) + 4)};
	if (sata_part(ctlr)) {
		ch->regs[ATA_SSTATUS] = {r, (int)(0x104 + off_x(u))};
		ch->regs[ATA_SERROR] = {r, (int)(0x108 + off_x(u))};
		ch->regs[ATA_SCONTROL] = {r, (int)(0x100 + off_x(u))};
		// A SATA link carries one device, so no slave is to be looked for.
		ch->flags |= ATA_CH_NO_SLAVE;
		wr4(r, 0x148 + off_x(u), 0x10000); // PHY-change interrupt
	}
	if ((ctlr->chip->config_b & 0x4) && ch->dma != nullptr) {
		// DMA segments are held to 7680 bytes, 15 sectors of 512, and may not cross an 8 KiB
		// boundary. The limits belong to the chips with bit 0x4 and need a channel that has DMA at
		// all.
		ch->dma->boundary = 0x2000;
		ch->dma->segsize = 0x1e00;
	}
	if (ata_pci_hw != nullptr)
		ata_pci_hw(dev);
	// Assigned after ata_pci_hw has run, so that this status routine is the one left in the hook.
	ch->hw.status = ata_sii_status;
	return 0;
}

extern "C" int ata_sii_status(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	int u = ch_of(dev)->unit;
	// PHY events are looked at before the drive's own interrupt and whatever its state, so a plug
	// or unplug is noticed even when the routine then returns 0.
	if (sata_part(ctlr) && (rd4(ctlr->r_res2, 0x10 + off_b(u)) & 0x10))
		ata_sata_phy_check_events(dev);
	// Bit 11 here tells whether this channel raised the interrupt; for unit 3 the register is at
	// 0x2e0. Without it the shared interrupt belongs to someone else and the task file is left
	// alone.
	if (rd4(ctlr->r_res2, 0xa0 + off_a(u)) & 0x800)
		return ata_pci_status != nullptr ? ata_pci_status(dev) : 1;
	return 0;
}

// The generic reset that follows talks to a drive, so it is skipped when the PHY reset finds none.
extern "C" void ata_sii_reset(device_t dev)
{
	if (ata_sata_phy_reset(dev) && ata_generic_reset != nullptr)
		ata_generic_reset(dev);
}

// ---- PRB chips --------------------------------------------------------------

namespace {

enum : uint32_t {
	// G_STATUS is read through the first window. The P_ offsets are relative to a port's base in
	// the second one.
	G_STATUS = 0x44,
	P_CTRL_SET = 0x1000, // read: port status
	P_CTRL_CLR = 0x1004,
	P_INT_STATUS = 0x1008,
	P_INT_ENABLE = 0x1010,
	P_CMD_ERROR = 0x1024,
	P_ACTIVATE = 0x1c00,
	P_SCONTROL = 0x1f00,
	P_SSTATUS = 0x1f04,
	P_SERROR = 0x1f08,
	P_SACTIVE = 0x1f0c,
	// From here on the values describe the request block in memory: a control flag, then the
	// offsets of the FIS and of the two scatter table positions, then the size cleared before use.
	PRB_SOFT_RESET = 0x80,
	PRB_FIS = 8,
	PRB_SG_ATA = 0x20,
	PRB_SG_ATAPI = 0x2c,
	PRB_SIZE = 0x800,
};

// A short-lived view of one port, built by value in the routines that need it and owning nothing.
// The base is the unit times 0x2000, so the interrupt status of port 2 is at 0x5008.
struct prb_port {
	struct ata_pci_controller *ctlr;
	struct ata_channel *ch;
	uint32_t base;
	uint32_t in(uint32_t r) const { return rd4(ctlr->r_res2, base + r); }
	void out(uint32_t r, uint32_t v) const { wr4(ctlr->r_res2, base + r, v); }
};

prb_port prb_of(device_t dev)
{
	struct ata_channel *ch = ch_of(dev);
	return {parent_ctlr(dev), ch, (uint32_t)ch->unit * 0x2000};
}

// A channel has one work area and therefore one request block. Both the reset and the start of a
// transaction wipe it, so neither may run while the chip still uses the block. The channel's dma
// must not be null.
uint8_t *prb(struct ata_channel *ch)
{
	return (uint8_t *)ch->dma->work;
}

// Polls a register every millisecond, at most n times, for the bits.
bool poll(const prb_port &p, uint32_t reg, uint32_t mask, uint32_t want, int n, int *ms)
{
	// On return ms holds the waits done: 0 if the bits stood at the first read, n after a timeout.
	// The bits in want must lie within mask, or the comparison can never succeed.
	for (*ms = 0; *ms < n; ++*ms) {
		if ((p.in(reg) & mask) == want)
			return true;
		ata_udelay(1000);
	}
	return false;
}

// Hands the request block to the chip by its bus address. The block must be complete by then, and
// it must lie below 4 GB because the upper half is written as 0.
void activate(const prb_port &p)
{
	p.out(P_ACTIVATE, (uint32_t)p.ch->dma->work_bus);
	p.out(P_ACTIVATE + 4, 0);
}

// Steps 1 to 6 of the port reset: the devices found.
int find_devices(device_t dev, const prb_port &p)
{
	p.out(P_CTRL_SET, 1);
	ata_udelay(1000);
	p.out(P_CTRL_CLR, 1);
	ata_udelay(10000);
	int ms;
	if (!poll(p, P_CTRL_SET, 1u << 18, 1u << 18, 1000, &ms)) {
		device_printf(dev, "channel HW reset timeout reset failure\n");
		return 0;
	}
	if (bootverbose)
		device_printf(dev, "channel HW reset time=%dms\n", ms);
	if (!ata_sata_phy_reset(dev)) {
		if (bootverbose)
			device_printf(dev, "phy reset found no device\n");
		return 0;
	}
	// A soft reset is a request block that is zero except for the control field in its first two
	// bytes.
	uint8_t *b = prb(p.ch);
	memset(b, 0, PRB_SIZE);
	uint16_t control = PRB_SOFT_RESET;
	memcpy(b, &control, 2);
	activate(p);
	// Completion is awaited for about 3 seconds. Failing that, a link whose status shows a device
	// present and communicating gets another 3 seconds to appear, and the signature is then read
	// anyway.
	if (!poll(p, P_INT_STATUS, 1u << 16, 1u << 16, 3000, &ms) &&
	    !poll(p, P_SSTATUS, 0x3, 0x3, 3000, &ms)) {
		device_printf(dev, "reset timeout - no device found\n");
		return 0;
	}
	auto *slot = (uint8_t *)rman_get_virtual(p.ctlr->r_res2);
	if (slot == nullptr)
		panic("%s %d: virtual address of the resource is not set.  Need to call "
		      "rman_set_virtual() during resource allocation.",
		      __func__, __LINE__);
	slot += p.base;
	if (bootverbose)
		device_printf(dev, "soft reset exec time=%dms status=%08x\n", ms,
			      p.in(P_INT_STATUS));
	// The signature is put together from the FIS the device sent back, held in the port's own
	// memory. Bytes 0x14 at offset 0x0d and 0xeb at 0x0e make the upper half 0xeb14, the packet
	// device case below; a disk leaves both zero.
	uint32_t sig = slot[0x14] | (uint32_t)slot[0x0c] << 8 | (uint32_t)slot[0x0d] << 16 |
		       (uint32_t)slot[0x0e] << 24;
	if (bootverbose)
		device_printf(dev, "signature=%08x\n", sig);
	switch (sig >> 16) {
	case 0x0000:
		return 0x1; // ATA master
	case 0xeb14:
		device_printf(dev, "SATA ATAPI devices not supported yet\n");
		return 0;
	case 0x9669:
		device_printf(dev, "Portmultipliers not supported yet\n");
		return 0;
	default:
		return 0;
	}
}

} // namespace

// No task file is mapped. Commands travel in request blocks, so the transaction hooks are
// replaced, the command hook is emptied, and the SATA registers alone are entered for the PHY
// code.
extern "C" int ata_siiprb_allocate(device_t dev)
{
	prb_port p = prb_of(dev);
	struct ata_channel *ch = p.ch;
	struct resource *r = p.ctlr->r_res2;
	ch->regs[ATA_SCONTROL] = {r, (int)(p.base + P_SCONTROL)};
	ch->regs[ATA_SSTATUS] = {r, (int)(p.base + P_SSTATUS)};
	ch->regs[ATA_SERROR] = {r, (int)(p.base + P_SERROR)};
	ch->regs[ATA_SACTIVE] = {r, (int)(p.base + P_SACTIVE)};
	ch->hw.begin_transaction = ata_siiprb_begin_transaction;
	ch->hw.end_transaction = ata_siiprb_end_transaction;
	ch->hw.status = ata_siiprb_status;
	ch->hw.command = nullptr;
	return 0;
}

extern "C" void ata_siiprb_reset(device_t dev)
{
	prb_port p = prb_of(dev);
	// Without DMA there is no work area to build the soft-reset block in, so the port is taken as
	// empty.
	p.ch->devices = p.ch->dma != nullptr ? find_devices(dev, p) : 0;
	// Old events are acknowledged before the port's interrupts are enabled in the last step;
	// otherwise leftovers of the reset could raise one at once.
	p.out(P_INT_STATUS, 0x8ff);
	p.out(P_CTRL_SET, 0x8);
	p.out(P_CTRL_CLR, 0x400);
	p.out(P_INT_ENABLE, 0xff);
}

// The generic DMA set-up runs first and its table filler is then replaced, because these chips
// take scatter entries in their own 16-byte format.
extern "C" void ata_siiprb_dmainit(device_t dev)
{
	struct ata_channel *ch = ch_of(dev);
	if (ata_dmainit != nullptr)
		ata_dmainit(dev);
	if (ch->dma != nullptr)
		ch->dma->fill_table = ata_siiprb_dmasetprd;
}

// Receives the mapped segments when a buffer is loaded. On an error it records the code and leaves
// the table and the segment count untouched.
extern "C" void ata_siiprb_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error)
{
	auto *args = (struct ata_dmasetprd_args *)xsc;
	if ((args->error = error) != 0)
		return;
	auto *e = (uint32_t *)args->dmatab;
	for (int i = 0; i < nsegs; i++, e += 4) {
		e[0] = segs[i].ds_addr;
		e[1] = 0;
		e[2] = segs[i].ds_len;
		e[3] = 0;
	}
	// The pointer has moved one entry past the end, so e[-1] is the flag word of the last entry:
	// with three segments it is word 11. With none it would fall in front of the table, hence the
	// test.
	if (nsegs > 0)
		e[-1] = 0x80000000; // terminate
	args->nsegs = nsegs;
}

// Returns 0 when the chip has the request and an interrupt or the timer will finish it, and 1 when
// it failed here, with result set to EIO. The FIS and the scatter table are both built inside the
// block before it is activated.
extern "C" int ata_siiprb_begin_transaction(struct ata_request *request)
{
	prb_port p = prb_of(request->parent);
	struct ata_channel *ch = p.ch;
	// Must come before the FIS is built, as the FIS is made from the request as it then stands.
	ata_modify_if_48bit(request);
	uint8_t *b = prb(ch);
	memset(b, 0, PRB_SIZE);
	if (ata_request2fis_h2d(request, b + PRB_FIS) == 0) {
		device_printf(request->dev, "setting up SATA FIS failed\n");
		request->result = EIO;
		return 1;
	}
	if (request->flags & (ATA_R_READ | ATA_R_WRITE)) {
		uint32_t at = (request->flags & ATA_R_ATAPI) ? PRB_SG_ATAPI : PRB_SG_ATA;
		int nsegs = 0;
		if (ch->dma->load == nullptr ||
		    ch->dma->load(request->parent, request->data, request->bytecount,
				  request->flags & ATA_R_READ, b + at, &nsegs)) {
			device_printf(request->dev, "setting up DMA failed\n");
			request->result = EIO;
			return 1;
		}
	}
	activate(p);
	if (ata_timeout != nullptr)
		callout_reset(&request->callout, request->timeout * hz,
			      (void (*)(void *))ata_timeout, request);
	return 0;
}

extern "C" int ata_siiprb_end_transaction(struct ata_request *request)
{
	prb_port p = prb_of(request->parent);
	struct ata_channel *ch = p.ch;
	const uint8_t *b = prb(ch);
	callout_stop(&request->callout);
	// These are bytes 2 and 3 of the FIS at offset 8, its status and error. The error byte is read
	// only when the status says it counts.
	request->status = b[10];
	if (request->status & ATA_S_ERROR)
		request->error = b[11];
	if (!(request->status & ATA_S_ERROR) && !(request->flags & ATA_R_TIMEOUT)) {
		// A failed or timed-out request keeps its donecount. Otherwise the transfer count is
		// limited: for a request of 4096 bytes, 8192 becomes 4096 and 2048 stays. Command 0xca,
		// WRITE DMA, is credited with the full length.
		uint32_t count;
		memcpy(&count, b + 4, 4);
		// the chip's count, never past what was asked
		if (request->u.ata.command == 0xca || count > request->bytecount)
			count = request->bytecount;
		request->donecount = count;
	}
	uint32_t err = p.in(P_CMD_ERROR);
	if (err != 0)
		device_printf(request->dev, "ata_siiprb_end_transaction %s error=%08x\n",
			      ata_cmd2str != nullptr ? ata_cmd2str(request) : "?", err);
	if ((request->flags & (ATA_R_READ | ATA_R_WRITE)) && ch->dma->unload != nullptr)
		ch->dma->unload(ch->dev);
	return 1;
}

extern "C" int ata_siiprb_status(device_t dev)
{
	prb_port p = prb_of(dev);
	// The global status has one bit per port, so port 2 looks for 0x4 and leaves the interrupt to
	// others if it is clear.
	if (!(rd4(p.ctlr->r_res1, G_STATUS) & (1u << p.ch->unit)))
		return 0;
	uint32_t istatus = p.in(P_INT_STATUS);
	// Writing back exactly what was read acknowledges those events and no others, so one arriving
	// in between stays pending. Bit 0 alone is reported as a finished command.
	p.out(P_INT_STATUS, istatus);
	return (int)(istatus & 1);
}
