// AHCI: the host enable, one channel per port, the port reset with its
// device signature, one command at a time through slot 0, the register
// FIS and the scatter/gather list.

#include "dev/ata/ata-pci.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

enum : uint32_t {
	AHCI_CAP = 0x00,
	AHCI_GHC = 0x04,
	AHCI_IS = 0x08,
	AHCI_GHC_AE = 0x80000000,
	AHCI_GHC_IE = 0x00000002,
	AHCI_GHC_HR = 0x00000001,
	AHCI_CAP_SAM = 0x00040000,
	// port registers, from 0x100 + 0x80 x port
	P_CLB = 0x00,
	P_CLBU = 0x04,
	P_FB = 0x08,
	P_FBU = 0x0c,
	P_IS = 0x10,
	P_IE = 0x14,
	P_CMD = 0x18,
	P_TFD = 0x20,
	P_SIG = 0x24,
	P_SSTS = 0x28,
	P_SCTL = 0x2c,
	P_SERR = 0x30,
	P_SACT = 0x34,
	P_CI = 0x38,
	P_IE_ALL = 0xf940007f,
	P_CMD_RUN = 0x10000017, // interface active, FIS receive, power on, spin up, start
	P_CMD_STOP_MASK = 0xffff3fee,
	P_CMD_SUD = 0x2,
};

uint32_t rd(struct ata_pci_controller *ctlr, uint32_t off)
{
	return bus_space_read_4(rman_get_bustag(ctlr->r_res2), rman_get_bushandle(ctlr->r_res2),
				off);
}

void wr(struct ata_pci_controller *ctlr, uint32_t off, uint32_t v)
{
	bus_space_write_4(rman_get_bustag(ctlr->r_res2), rman_get_bushandle(ctlr->r_res2), off,
			  v);
}

struct port {
	struct ata_pci_controller *ctlr;
	struct ata_channel *ch;
	uint32_t base;
	uint32_t in(uint32_t r) const
	{
		return rd(ctlr, base + r);
	}
	void out(uint32_t r, uint32_t v) const
	{
		wr(ctlr, base + r, v);
	}
};

port port_of(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(device_get_parent(dev));
	return {ctlr, ch, 0x100u + 0x80u * (uint32_t)ch->unit};
}

uint8_t *work(struct ata_channel *ch)
{
	return (uint8_t *)ch->dma->work;
}

bool link_up(uint32_t sstatus)
{
	return (sstatus & 0xfff) == 0x113 || (sstatus & 0xfff) == 0x123;
}

void put_lba_fields(uint8_t *fis, const struct ata_request *request)
{
	uint64_t lba = request->u.ata.lba;
	fis[4] = (uint8_t)lba;
	fis[5] = (uint8_t)(lba >> 8);
	fis[6] = (uint8_t)(lba >> 16);
	fis[8] = (uint8_t)(lba >> 24);
	fis[9] = (uint8_t)(lba >> 32);
	fis[10] = (uint8_t)(lba >> 40);
}

// The ATA register FIS less its reserved bytes 14 and 16-19.
void fill_h2d(uint8_t *fis, struct ata_request *request)
{
	auto *atadev = (struct ata_device *)device_get_softc(request->dev);
	ata_modify_if_48bit(request);
	fis[0] = 0x27;
	fis[1] = 0x80;
	fis[2] = request->u.ata.command;
	fis[3] = (uint8_t)request->u.ata.feature;
	put_lba_fields(fis, request);
	fis[7] = (uint8_t)(atadev->unit | 0x40);
	if (!(atadev->flags & ATA_D_48BIT_ACTIVE))
		fis[7] |= (uint8_t)((request->u.ata.lba >> 24) & 0x0f);
	fis[11] = (uint8_t)(request->u.ata.feature >> 8);
	fis[12] = (uint8_t)request->u.ata.count;
	fis[13] = (uint8_t)(request->u.ata.count >> 8);
	fis[15] = 0x08;
}

int fail(struct ata_request *request, const char *msg)
{
	device_printf(request->dev, "%s", msg);
	request->result = EIO;
	return 1;
}

} // namespace

// Intel chips with `config_a` 1 and JMicron chips. A controller without
// the window stays as it was (0, no window); a reset that does not finish
// fails the set-up.
extern "C" int ata_ahci_enable(device_t dev, int intel)
{
	auto *ctlr = (struct ata_pci_controller *)device_get_softc(dev);
	ctlr->r_type2 = SYS_RES_MEMORY;
	ctlr->r_rid2 = 0x24;
	ctlr->r_res2 = bus_alloc_resource(dev, ctlr->r_type2, &ctlr->r_rid2, 0, ~0ul, 1, RF_ACTIVE);
	if (ctlr->r_res2 == nullptr)
		return 0;
	wr(ctlr, AHCI_GHC, rd(ctlr, AHCI_GHC) | AHCI_GHC_AE | AHCI_GHC_HR);
	ata_udelay(1000000);
	// An AHCI-only controller (CAP.SAM) keeps AE set through the reset.
	uint32_t stuck = AHCI_GHC_HR | ((rd(ctlr, AHCI_CAP) & AHCI_CAP_SAM) ? 0u : (uint32_t)AHCI_GHC_AE);
	if (rd(ctlr, AHCI_GHC) & stuck) {
		bus_release_resource(dev, ctlr->r_type2, ctlr->r_rid2, ctlr->r_res2);
		ctlr->r_res2 = nullptr;
		device_printf(dev, "AHCI controller reset failure\n");
		return ENXIO;
	}
	if (intel) {
		wr(ctlr, AHCI_GHC, AHCI_GHC_AE);
		ctlr->channels = (int)(rd(ctlr, AHCI_CAP) & 0x1f) + 1;
	} else {
		wr(ctlr, AHCI_GHC, rd(ctlr, AHCI_GHC) | AHCI_GHC_AE);
		wr(ctlr, AHCI_IS, rd(ctlr, AHCI_IS));
	}
	wr(ctlr, AHCI_GHC, rd(ctlr, AHCI_GHC) | AHCI_GHC_IE);
	if (intel)
		wr(ctlr, 0x20, 0x07010100);
	ctlr->allocate = ata_ahci_allocate;
	ctlr->reset = ata_ahci_reset;
	ctlr->dmainit = ata_ahci_dmainit;
	ctlr->setmode = ata_sata_setmode;
	return 0;
}

extern "C" int ata_ahci_allocate(device_t dev)
{
	port p = port_of(dev);
	struct ata_channel *ch = p.ch;
	if (ch->dma == nullptr || p.ctlr->r_res2 == nullptr)
		return ENXIO; // the port needs its window and work area
	const struct {
		int reg;
		uint32_t off;
	} slots[] = {{ATA_CYL_LSB, 0x25},  {ATA_CYL_MSB, 0x27},	 {ATA_STATUS, P_TFD},
		     {ATA_ALTSTAT, P_TFD}, {ATA_SSTATUS, P_SSTS}, {ATA_SERROR, P_SERR},
		     {ATA_SCONTROL, P_SCTL}, {ATA_SACTIVE, P_SACT}};
	for (const auto &s : slots)
		ch->regs[s.reg] = {p.ctlr->r_res2, (int)(p.base + s.off)};
	ch->hw.status = ata_ahci_status;
	ch->hw.begin_transaction = ata_ahci_begin_transaction;
	ch->hw.end_transaction = ata_ahci_end_transaction;
	ch->hw.command = nullptr;
	uint32_t bus = (uint32_t)ch->dma->work_bus;
	p.out(P_CLB, bus + ATA_AHCI_CL_OFFSET);
	p.out(P_CLBU, 0);
	p.out(P_FB, bus + ATA_AHCI_FB_OFFSET);
	p.out(P_FBU, 0);
	p.out(P_IE, P_IE_ALL);
	p.out(P_CMD, P_CMD_RUN);
	return 0;
}

extern "C" void ata_ahci_reset(device_t dev)
{
	port p = port_of(dev);
	p.out(P_CMD, p.in(P_CMD) & P_CMD_STOP_MASK);
	ata_udelay(500000);
	p.out(P_CMD, P_CMD_SUD);
	ata_sata_phy_enable(p.ch);
	p.out(P_IS, p.in(P_IS));
	p.out(P_CMD, P_CMD_RUN);
	uint32_t sig = p.in(P_SIG);
	if (bootverbose)
		device_printf(dev, "SIGNATURE: %08x\n", sig);
	switch (sig) {
	case 0x00000101:
		p.ch->devices = ATA_ATA_MASTER;
		break;
	case 0xeb140101:
		p.ch->devices = ATA_ATAPI_MASTER;
		break;
	case 0x96690101:
		device_printf(dev, "Portmultipliers not supported yet\n");
		p.ch->devices = 0;
		break;
	default: // no device answered: what was found before stands
		break;
	}
	if (bootverbose)
		device_printf(dev, "ahci_reset devices=%08x\n", p.ch->devices);
}

extern "C" void ata_ahci_dmainit(device_t dev)
{
	auto *ch = (struct ata_channel *)device_get_softc(dev);
	if (ata_dmainit != nullptr)
		ata_dmainit(dev);
	if (ch->dma != nullptr) {
		ch->dma->fill_table = ata_ahci_dmasetprd;
		// what the command table's descriptors cover with page-sized
		// segments
		ch->dma->max_iosize = 128 * 1024;
	}
}

// More segments than the command table has entries for are refused.
extern "C" void ata_ahci_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error)
{
	auto *args = (struct ata_dmasetprd_args *)xsc;
	if (error == 0 && (nsegs < 0 || nsegs > ATA_AHCI_DMA_ENTRIES))
		error = EFBIG;
	if ((args->error = error) != 0) {
		args->nsegs = 0;
		return;
	}
	auto *prd = (struct ata_ahci_dma_prd *)args->dmatab;
	for (int i = 0; i < nsegs; i++) {
		prd[i].dba = segs[i].ds_addr;
		prd[i].dbau = 0;
		prd[i].reserved = 0;
		prd[i].dbc = (segs[i].ds_len - 1) & 0x003fffff;
	}
	args->nsegs = nsegs;
}

extern "C" int ata_ahci_setup_fis(uint8_t *fis, struct ata_request *request)
{
	memset(fis, 0, 20);
	fill_h2d(fis, request);
	return 20;
}

extern "C" int ata_request2fis_h2d(struct ata_request *request, uint8_t *fis)
{
	if (!(request->flags & ATA_R_ATAPI)) {
		fill_h2d(fis, request);
		return 20;
	}
	auto *atadev = (struct ata_device *)device_get_softc(request->dev);
	fis[0] = 0x27;
	fis[1] = 0x80;
	fis[2] = 0xa0; // PACKET
	if (request->flags & ATA_R_DMA) {
		fis[3] = 1;
	} else {
		fis[5] = (uint8_t)request->transfersize;
		fis[6] = (uint8_t)(request->transfersize >> 8);
	}
	fis[7] = (uint8_t)(atadev->unit | 0x40);
	fis[15] = 0x08;
	return 20;
}

namespace {

// The command FIS, and for ATAPI the command block in the table's ATAPI
// area behind a PACKET FIS.
int build_command(uint8_t *ctp, struct ata_request *request)
{
	if (!(request->flags & ATA_R_ATAPI))
		return ata_ahci_setup_fis(ctp, request);
	uint8_t ccb[16];
	memcpy(ccb, request->u.atapi.ccb, sizeof(ccb));
	memset(ctp, 0, ATA_AHCI_CT_PRD);
	int len = ata_request2fis_h2d(request, ctp);
	memcpy(ctp + ATA_AHCI_CT_ATAPI, ccb, sizeof(ccb));
	return len;
}

} // namespace

extern "C" int ata_ahci_begin_transaction(struct ata_request *request)
{
	port p = port_of(request->parent);
	struct ata_channel *ch = p.ch;
	uint8_t *ctp = work(ch) + ATA_AHCI_CT_OFFSET;
	int fis_size = build_command(ctp, request);
	if (fis_size == 0)
		return fail(request, "setting up SATA FIS failed\n");
	int entries = 0;
	if (request->flags & (ATA_R_READ | ATA_R_WRITE)) {
		if (ch->dma->load == nullptr ||
		    ch->dma->load(request->parent, request->data, request->bytecount,
				  request->flags & ATA_R_READ, ctp + ATA_AHCI_CT_PRD, &entries))
			return fail(request, "setting up DMA failed\n");
	}
	auto *clp = (struct ata_ahci_cmd_list *)(work(ch) + ATA_AHCI_CL_OFFSET);
	clp->prd_length = (uint16_t)entries;
	clp->cmd_flags = (uint16_t)(((request->flags & ATA_R_WRITE) ? 0x40 : 0) |
				    ((request->flags & ATA_R_ATAPI) ? 0x20 : 0) | (fis_size / 4));
	clp->bytecount = 0;
	clp->cmd_table_phys = (uint32_t)ch->dma->work_bus + ATA_AHCI_CT_OFFSET;
	clp->cmd_table_phys_hi = 0;
	p.out(P_SACT, p.in(P_SACT) & 1);
	p.out(P_CI, 1);
	if (ata_timeout != nullptr)
		callout_reset(&request->callout, request->timeout * hz,
			      (void (*)(void *))ata_timeout, request);
	return 0;
}

extern "C" int ata_ahci_end_transaction(struct ata_request *request)
{
	port p = port_of(request->parent);
	callout_stop(&request->callout);
	uint32_t tfd = p.in(P_TFD);
	request->status = (uint8_t)tfd;
	if (request->status & 0x01)
		request->error = (uint8_t)(tfd >> 8);
	auto *clp = (struct ata_ahci_cmd_list *)(work(p.ch) + ATA_AHCI_CL_OFFSET);
	// the device's count, never past what was asked (the residual would
	// go negative)
	request->donecount = clp->bytecount < request->bytecount ? clp->bytecount
								 : request->bytecount;
	if (p.ch->dma->unload != nullptr)
		p.ch->dma->unload(p.ch->dev);
	return 1;
}

extern "C" int ata_ahci_status(device_t dev)
{
	port p = port_of(dev);
	uint32_t action = rd(p.ctlr, AHCI_IS);
	if (!(action & (1u << p.ch->unit)))
		return 0;
	uint32_t istatus = p.in(P_IS), cstatus = p.in(P_CI);
	uint32_t sstatus = p.in(P_SSTS), error = p.in(P_SERR);
	// only this port's bit: another port's pending bit is that port's
	wr(p.ctlr, AHCI_IS, action & (1u << p.ch->unit));
	p.out(P_IS, istatus);
	p.out(P_SERR, error);
	if (istatus & 0x80000000)
		device_printf(dev, "ata_ahci_intr status=%08x sstatus=%08x error=%08x\n", istatus,
			      sstatus, error);
	if (istatus & 0x40)
		ata_sata_queue_event(dev, 1);
	else if ((istatus & 0x400000) && !link_up(sstatus))
		ata_sata_queue_event(dev, 0);
	return !(cstatus & 1);
}
