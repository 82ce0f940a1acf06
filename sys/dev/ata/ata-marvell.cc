// Marvell 88SX50xx/60xx SATA: four or eight ports in one or two host
// blocks, each with a DMA engine fed from a ring of request entries and
// answering into a ring of responses, both in the channel's work buffer.
// READ DMA and WRITE DMA take the rings; every other command the task file
// with the engine stopped.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

// The task-file path: in the request half of the driver.
extern "C" int ata_begin_transaction(struct ata_request *request) __weak_symbol;
extern "C" int ata_end_transaction(struct ata_request *request) __weak_symbol;

namespace {

enum : uint32_t {
	MAIN_CAUSE = 0x1d60,
	MAIN_MASK = 0x1d64,
	PCI_CAUSE = 0x1d58,
	PCI_MASK = 0x1d5c,
	HC_CAUSE = 0x14,
	// port block registers
	EDMA_CFG = 0x000,
	EDMA_ERR_CAUSE = 0x008,
	EDMA_ERR_MASK = 0x00c,
	REQ_BASE_HI = 0x010,
	REQ_IN = 0x014, // base low and in-pointer
	REQ_OUT = 0x018,
	RSP_BASE_HI = 0x01c,
	RSP_IN = 0x020,
	RSP_OUT = 0x024, // base low and out-pointer
	EDMA_CMD = 0x028,
	EDMA_ON = 0x1,
	EDMA_OFF = 0x2,
	REQ_PTR = 0x3e0, // in/out-pointer of the request ring, 32-byte entries
	RSP_PTR = 0xf8,	 // of the response ring, 8-byte entries
};

// The response ring: 8-byte entries at 0x400 of the work buffer, the
// device status in byte 3. The chip writes at its in-pointer and advances
// it; we read from the out-pointer up to it.
constexpr uint32_t RSP_RING = 0x400;
constexpr int RING_ENTRIES = 32;
// Engine start and stop: 10 us polls for at most a second.
constexpr int ENGINE_POLLS = 100000;

struct port {
	struct ata_pci_controller *ctlr;
	struct ata_channel *ch;
	int p;
	uint32_t hc() const { return (p < 4 ? 0x20000u : 0x30000u); }
	uint32_t base() const { return hc() + 0x2000u + (uint32_t)(p & 3) * 0x2000u; }
	uint32_t rd(uint32_t off) const
	{
		return bus_space_read_4(rman_get_bustag(ctlr->r_res2),
					rman_get_bushandle(ctlr->r_res2), off);
	}
	void wr(uint32_t off, uint32_t v) const
	{
		bus_space_write_4(rman_get_bustag(ctlr->r_res2), rman_get_bushandle(ctlr->r_res2),
				  off, v);
	}
	uint32_t in(uint32_t r) const { return rd(base() + r); }
	void out(uint32_t r, uint32_t v) const { wr(base() + r, v); }
};

port port_of(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	return {ctlr, ch, ch->unit};
}

struct ata_pci_controller *ctlr_of(device_t dev)
{
	return (struct ata_pci_controller *)device_get_softc(dev);
}

// Starts or stops the engine and waits for it; false when it never
// answered (a wedged port), said on the console.
bool engine(const port &p, bool on)
{
	p.out(EDMA_CMD, on ? EDMA_ON : EDMA_OFF);
	for (int i = 0; i < ENGINE_POLLS; i++) {
		if (((p.in(EDMA_CMD) & EDMA_ON) != 0) == on)
			return true;
		ata_udelay(10);
	}
	device_printf(p.ch->dev, "EDMA %s timeout\n", on ? "start" : "stop");
	return false;
}

void clear_errors(const port &p)
{
	ATA_IDX_OUTL(p.ch, ATA_SERROR, ATA_IDX_INL(p.ch, ATA_SERROR));
	p.out(EDMA_ERR_CAUSE, 0);
}

void sata_registers(const port &p)
{
	struct ata_channel *ch = p.ch;
	struct resource *r = p.ctlr->r_res2;
	if (p.ctlr->chip->config_b == 5) {
		uint32_t s = p.hc() + 0x100 + (uint32_t)(p.p & 3) * 0x100;
		ch->regs[ATA_SSTATUS] = {r, (int)s};
		ch->regs[ATA_SERROR] = {r, (int)(s + 4)};
		ch->regs[ATA_SCONTROL] = {r, (int)(s + 8)};
	} else {
		ch->regs[ATA_SSTATUS] = {r, (int)(p.base() + 0x300)};
		ch->regs[ATA_SERROR] = {r, (int)(p.base() + 0x304)};
		ch->regs[ATA_SCONTROL] = {r, (int)(p.base() + 0x308)};
		ch->regs[ATA_SACTIVE] = {r, (int)(p.base() + 0x350)};
	}
}

void put_pair(uint8_t *e, int &at, uint8_t value, uint8_t reg)
{
	e[at++] = value;
	e[at++] = reg;
}

// A request entry: the scatter/gather table, the direction, and the
// shadow-register writes of a 48-bit READ/WRITE DMA.
void build_request(uint8_t *e, struct ata_request *request, uint32_t sg_bus)
{
	memset(e, 0, 32);
	uint64_t lba = request->u.ata.lba;
	uint16_t count = request->u.ata.count;
	uint16_t control = (request->flags & ATA_R_READ) ? 0x000f : 0x000e;
	memcpy(e, &sg_bus, 4);
	memcpy(e + 8, &control, 2);
	int at = 10;
	put_pair(e, at, (uint8_t)(count >> 8), 0x12);
	put_pair(e, at, (uint8_t)count, 0x12);
	put_pair(e, at, (uint8_t)(lba >> 24), 0x13);
	put_pair(e, at, (uint8_t)lba, 0x13);
	put_pair(e, at, (uint8_t)(lba >> 32), 0x14);
	put_pair(e, at, (uint8_t)(lba >> 8), 0x14);
	put_pair(e, at, (uint8_t)(lba >> 40), 0x15);
	put_pair(e, at, (uint8_t)(lba >> 16), 0x15);
	put_pair(e, at, (uint8_t)(((lba >> 24) & 0x0f) | 0xe0), 0x16);
	put_pair(e, at, request->u.ata.command, 0x97);
}

constexpr uint8_t READ_DMA = 0xc8, WRITE_DMA = 0xca;

bool ring_command(uint8_t command)
{
	return command == READ_DMA || command == WRITE_DMA;
}

} // namespace

extern "C" {
int ata_marvell_allocate(device_t dev);
void ata_marvell_reset(device_t dev);
void ata_marvell_dmainit(device_t dev);
void ata_marvell_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
int ata_marvell_status(device_t dev);
int ata_marvell_begin_transaction(struct ata_request *request);
int ata_marvell_end_transaction(struct ata_request *request);
}

extern "C" int ata_marvell_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	ctlr->r_type2 = SYS_RES_MEMORY;
	ctlr->r_rid2 = PCIR_BAR(0);
	ctlr->r_res2 = bus_alloc_resource(dev, SYS_RES_MEMORY, &ctlr->r_rid2, 0, ~0ul, 1,
					  RF_ACTIVE);
	if (ctlr->r_res2 == nullptr)
		return ENXIO;
	port g = {ctlr, nullptr, 0};
	g.wr(MAIN_MASK, 0);
	g.wr(PCI_MASK, 0);
	ctlr->allocate = ata_marvell_allocate;
	ctlr->reset = ata_marvell_reset;
	ctlr->dmainit = ata_marvell_dmainit;
	ctlr->setmode = ata_sata_setmode;
	ctlr->channels = ctlr->chip->config_a;
	g.wr(0x20000 + HC_CAUSE, 0);
	if (ctlr->channels > 4)
		g.wr(0x30000 + HC_CAUSE, 0);
	g.wr(PCI_CAUSE, 0);
	g.wr(PCI_MASK, 0x7fffff);
	g.wr(MAIN_MASK, 0xff41feff);
	pci_write_config(dev, PCIR_COMMAND, pci_read_config(dev, PCIR_COMMAND, 2) & ~0x0400u, 2);
	return 0;
}

extern "C" int ata_marvell_allocate(device_t dev)
{
	port p = port_of(dev);
	struct ata_channel *ch = p.ch;
	if (ch->dma == nullptr)
		return ENXIO; // the rings live in the work buffer
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
		ch->regs[i] = {p.ctlr->r_res2, (int)(p.base() + 0x100 + 4 * (uint32_t)i)};
	ch->regs[ATA_CONTROL] = {p.ctlr->r_res2, (int)(p.base() + 0x120)};
	ata_default_registers(dev);
	sata_registers(p);
	if (ata_generic_hw != nullptr)
		ata_generic_hw(dev);
	ch->hw.begin_transaction = ata_marvell_begin_transaction;
	ch->hw.end_transaction = ata_marvell_end_transaction;
	ch->hw.status = ata_marvell_status;
	ch->flags |= ATA_CH_NO_SLAVE | ATA_CH_PIO16;
	uint32_t work = (uint32_t)ch->dma->work_bus;
	engine(p, false);
	p.out(EDMA_CFG, 0x2800);
	p.out(REQ_BASE_HI, 0);
	p.out(REQ_IN, work);
	p.out(REQ_OUT, 0);
	p.out(RSP_BASE_HI, 0);
	p.out(RSP_IN, 0);
	p.out(RSP_OUT, work + RSP_RING);
	clear_errors(p);
	p.out(EDMA_ERR_MASK, 0xffffffff);
	engine(p, true);
	return 0;
}

// A port whose engine does not stop is left without devices.
extern "C" void ata_marvell_reset(device_t dev)
{
	port p = port_of(dev);
	if (!engine(p, false)) {
		p.ch->devices = 0;
		return;
	}
	clear_errors(p);
	p.out(EDMA_ERR_MASK, 0xffffffff);
	// A link that comes up names no device by itself: the task file's
	// signature does, read with the engine still stopped.
	p.ch->devices = 0;
	if (ata_sata_phy_reset(dev) && ata_generic_reset != nullptr)
		ata_generic_reset(dev);
	engine(p, true);
}

extern "C" void ata_marvell_dmainit(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_dmainit != nullptr)
		ata_dmainit(dev);
	if (ch->dma != nullptr)
		ch->dma->fill_table = ata_marvell_dmasetprd;
}

extern "C" void ata_marvell_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error)
{
	auto *args = (struct ata_dmasetprd_args *)xsc;
	if ((args->error = error) != 0)
		return;
	auto *e = (uint32_t *)args->dmatab;
	for (int i = 0; i < nsegs; i++, e += 4) {
		e[0] = segs[i].ds_addr;
		e[1] = segs[i].ds_len;
		e[2] = 0;
		e[3] = 0;
	}
	if (nsegs > 0)
		e[-3] |= 0x80000000;
	args->nsegs = nsegs;
}

extern "C" int ata_marvell_status(device_t dev)
{
	port p = port_of(dev);
	uint32_t cause = p.rd(MAIN_CAUSE);
	int shift = p.p < 4 ? 2 * p.p : 2 * p.p + 1;
	if (cause & (1u << shift)) {
		uint32_t err = p.in(EDMA_ERR_CAUSE);
		if (err & (1u << 3))
			ata_sata_queue_event(dev, 0);
		if (err & (1u << 4))
			ata_sata_queue_event(dev, 1);
		clear_errors(p);
	}
	return (cause & (2u << shift)) != 0;
}

extern "C" int ata_marvell_begin_transaction(struct ata_request *request)
{
	port p = port_of(request->parent);
	struct ata_channel *ch = p.ch;
	if (!ring_command(request->u.ata.command)) {
		if ((p.in(EDMA_CMD) & EDMA_ON) && !engine(p, false)) {
			request->result = EIO;
			return 1;
		}
		return ata_begin_transaction != nullptr ? ata_begin_transaction(request) : 1;
	}
	int nsegs = 0;
	int error = ch->dma->load == nullptr
			? ENXIO
			: ch->dma->load(request->parent, request->data, request->bytecount,
					request->flags & ATA_R_READ, ch->dma->sg, &nsegs);
	if (error != 0) {
		device_printf(request->dev, "setting up DMA failed\n");
		request->result = error;
		return 1;
	}
	uint32_t req_in = p.in(REQ_IN);
	uint32_t slot = (req_in & REQ_PTR) >> 5;
	build_request((uint8_t *)ch->dma->work + slot * 32, request, (uint32_t)ch->dma->sg_bus);
	if (!(p.in(EDMA_CMD) & EDMA_ON) && !engine(p, true)) {
		if (ch->dma->unload != nullptr)
			ch->dma->unload(ch->dev);
		request->result = EIO;
		return 1;
	}
	p.out(REQ_IN, (req_in & ~REQ_PTR) | (((slot + 1) % RING_ENTRIES) << 5));
	if (ata_timeout != nullptr)
		callout_reset(&request->callout, request->timeout * hz,
			      (void (*)(void *))ata_timeout, request);
	return 0;
}

extern "C" int ata_marvell_end_transaction(struct ata_request *request)
{
	port p = port_of(request->parent);
	struct ata_channel *ch = p.ch;
	uint32_t cause_reg = p.hc() + HC_CAUSE;
	uint32_t cause = p.rd(cause_reg);
	uint32_t bit = 1u << (p.p & 3);
	int res;
	if (cause & bit) {
		if (ch->dma->unload != nullptr)
			ch->dma->unload(ch->dev);
		callout_stop(&request->callout);
		uint32_t rsp_in = p.in(RSP_IN), rsp_out = p.in(RSP_OUT);
		const uint8_t *rsp = (const uint8_t *)ch->dma->work + RSP_RING + (rsp_out & RSP_PTR);
		request->status = rsp[3];
		request->error = 0;
		p.out(RSP_OUT, (rsp_out & ~0xffu) | (rsp_in & RSP_PTR));
		if (!(request->status & ATA_S_ERROR) && !(request->flags & ATA_R_TIMEOUT))
			request->donecount = request->bytecount;
		res = 1;
	} else {
		res = ata_end_transaction != nullptr ? ata_end_transaction(request) : 1;
	}
	p.wr(cause_reg, ~(cause & (0x101u << (p.p & 3))));
	return res;
}
