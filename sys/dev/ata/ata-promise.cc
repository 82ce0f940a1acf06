// Promise chips in four generations: the oldest and older parallel chips
// (interrupt bits in the bus-master window, 48-bit DMA lengths), the TX2
// chips (index/data status), and the memory-mapped MIO chips whose
// commands go as packets, with the SX4's on-board DIMM and its host-packet
// queue.

#include "dev/ata/ata-pci.h"

#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/systm.h"

extern "C" {
int ata_promise_allocate(device_t dev);
int ata_promise_tx2_allocate(device_t dev);
int ata_promise_mio_allocate(device_t dev);
int ata_promise_status(device_t dev);
int ata_promise_tx2_status(device_t dev);
int ata_promise_mio_status(device_t dev);
void ata_promise_mio_intr(void *data);
void ata_promise_sx4_intr(void *data);
int ata_promise_mio_command(struct ata_request *request);
int ata_promise_sx4_command(struct ata_request *request);
void ata_promise_mio_reset(device_t dev);
void ata_promise_dmainit(device_t dev);
void ata_promise_mio_dmainit(device_t dev);
int ata_promise_dmastart(device_t dev);
int ata_promise_dmastop(device_t dev);
void ata_promise_dmareset(device_t dev);
void ata_promise_setmode(device_t dev, int mode);
void ata_promise_mio_setmode(device_t dev, int mode);
int ata_promise_apkt(uint8_t *bytep, struct ata_request *request);
void ata_promise_queue_hpkt(struct ata_pci_controller *ctlr, uint32_t hpkt);
void ata_promise_next_hpkt(struct ata_pci_controller *ctlr);
}

namespace {

// SX4 is the offset of that chip's register block inside the same window: a port register at 0x260
// on the other MIO chips is reached at 0xc0260 here.
enum : uint32_t { SX4 = 0xc0000, HPKT_POST = 0xc0100, SX4_INT = 0xc0480 };

// The softc type depends on the level of the device tree: a controller record for the PCI device,
// a channel record for its children. The casts are unchecked, so each caller must pass a device of
// the right level.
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

uint8_t rd1(struct resource *r, uint32_t off)
{
	return bus_space_read_1(rman_get_bustag(r), rman_get_bushandle(r), off);
}

void wr1(struct resource *r, uint32_t off, uint8_t v)
{
	bus_space_write_1(rman_get_bustag(r), rman_get_bushandle(r), off, v);
}

int family(const struct ata_pci_controller *ctlr)
{
	return ctlr->chip->config_b;
}

bool is_sx4(const struct ata_pci_controller *ctlr)
{
	return ctlr->chip->config_a == 3 && family(ctlr) == 2;
}

// Status and enable/event registers of a MIO family.
uint32_t status_reg(const struct ata_pci_controller *ctlr)
{
	int f = family(ctlr);
	return (f == 16 || f == 64 || f == 8) ? 0x60 : 0x54;
}
uint32_t event_reg(const struct ata_pci_controller *ctlr)
{
	int f = family(ctlr);
	return (f == 16 || f == 64 || f == 8) ? 0x6c : 0x60;
}

// Families 64 and 128 are SATA on every port. Families 16 and 32 are SATA on units 0 and 1 only,
// so their unit 2 is a parallel port and takes the parallel reset, cable check and mode path.
bool sata_port(const struct ata_pci_controller *ctlr, int unit)
{
	int f = family(ctlr);
	return f == 64 || f == 128 || ((f == 16 || f == 32) && unit < 2);
}

// The SX4 host-packet queue: at most one packet a channel is ever
// pending, so a fixed ring of four holds them all and nothing is
// allocated at interrupt time. Kept by controller, not in the bus's
// instance variables of the device.
struct hpkt_queue {
	// A null ctlr marks a free slot, which is how queue_of finds room for a new controller.
	struct ata_pci_controller *ctlr;
	struct mtx mtx;
	uint32_t pending[4];
	// The waiting packets are pending[head] and the count - 1 entries after it, modulo four.
	int head, count;
	// Set from the moment a packet is posted until a completion finds nothing waiting. While it is
	// set, new packets must go into the ring and not to the chip.
	bool busy;
};
constexpr int kQueues = 8;
hpkt_queue queues[kQueues];

// Looks the controller up first, so creating twice returns the same queue. With create false an
// unknown controller yields null and the callers do nothing; with create true null means all eight
// slots are taken, and chip set-up then fails.
hpkt_queue *queue_of(struct ata_pci_controller *ctlr, bool create)
{
	for (hpkt_queue &q : queues)
		if (q.ctlr == ctlr)
			return &q;
	if (!create)
		return nullptr;
	for (hpkt_queue &q : queues) {
		if (q.ctlr == nullptr) {
			q = {};
			q.ctlr = ctlr;
			mtx_init(&q.mtx, "ATA promise HPKT lock", nullptr, MTX_DEF);
			return &q;
		}
	}
	return nullptr;
}

// A null argument means that no channel has attached to this slot, so the slot is skipped.
void call_handler(struct ata_pci_controller *ctlr, int c)
{
	if (ctlr->interrupt[c].argument != nullptr)
		ctlr->interrupt[c].function(ctlr->interrupt[c].argument);
}

// The 0x260 steps of a MIO reset.
void mio_260(struct ata_pci_controller *ctlr, int u)
{
	// The final write drops the 0x800 set before the delay, because the mask 0xffffc060 excludes
	// that bit, and puts unit + 1 in the low bits. That is the same number the command packets
	// carry and ata_promise_mio_status tests: unit 2 uses 3.
	uint32_t reg = 0x260 + 0x80u * (uint32_t)u;
	wr4(ctlr->r_res2, reg, 0x800);
	ata_udelay(10000);
	wr4(ctlr->r_res2, reg, (rd4(ctlr->r_res2, reg) & 0xffffc060) | (uint32_t)(u + 1));
}

bool dma_read_cmd(uint8_t c)
{
	return c == 0x25 || c == 0xc8;
}
bool dma_write_cmd(uint8_t c)
{
	return c == 0x35 || c == 0xca;
}

} // namespace

// Installs the hooks by generation, taken from config_a: 0 and 1 are the parallel chips, 2 the
// TX2, and the rest fall through to the memory-mapped set-up. The earlier cases use the bus-master
// window as it already stands; the MIO path allocates its own two windows.
extern "C" int ata_promise_chipinit(device_t dev)
{
	struct ata_pci_controller *ctlr = ctlr_of(dev);
	if (ata_setup_interrupt(dev))
		return ENXIO;
	switch (ctlr->chip->config_a) {
	case 1:
		// 0x0a is 0x08 | 0x02, the two per-channel bits that ata_promise_dmastart sets and
		// ata_promise_dmastop clears for 48-bit transfers. Everything else is shared with case 0,
		// hence the fall through.
		wr1(ctlr->r_res1, 0x11, rd1(ctlr->r_res1, 0x11) | 0x0a);
		ctlr->dmainit = ata_promise_dmainit;
		[[fallthrough]];
	case 0:
		wr1(ctlr->r_res1, 0x1f, rd1(ctlr->r_res1, 0x1f) | 0x01);
		ctlr->allocate = ata_promise_allocate;
		ctlr->setmode = ata_promise_setmode;
		return 0;
	case 2:
		ctlr->allocate = ata_promise_tx2_allocate;
		ctlr->setmode = ata_promise_setmode;
		return 0;
	default:
		break;
	}
	ctlr->r_type1 = SYS_RES_MEMORY;
	ctlr->r_rid1 = PCIR_BAR(4);
	ctlr->r_res1 = bus_alloc_resource(dev, SYS_RES_MEMORY, &ctlr->r_rid1, 0, ~0ul, 1, RF_ACTIVE);
	if (ctlr->r_res1 == nullptr)
		return ENXIO;
	ctlr->r_type2 = SYS_RES_MEMORY;
	ctlr->r_rid2 = PCIR_BAR(3);
	ctlr->r_res2 = bus_alloc_resource(dev, SYS_RES_MEMORY, &ctlr->r_rid2, 0, ~0ul, 1, RF_ACTIVE);
	if (ctlr->r_res2 == nullptr) {
		bus_release_resource(dev, ctlr->r_type1, ctlr->r_rid1, ctlr->r_res1);
		ctlr->r_res1 = nullptr;
		return ENXIO;
	}
	// ata_setup_interrupt has already installed a handler, so it has to be torn down before the
	// MIO or SX4 one can take over the same interrupt. The new handler receives the controller
	// record itself as its argument.
	if (ctlr->irq_resource != nullptr) {
		bus_teardown_intr(dev, ctlr->irq_resource, ctlr->handle);
		if (bus_setup_intr(dev, ctlr->irq_resource, 0x602,
				   is_sx4(ctlr) ? ata_promise_sx4_intr : ata_promise_mio_intr, ctlr,
				   &ctlr->handle)) {
			device_printf(dev, "unable to setup interrupt\n");
			return ENXIO;
		}
	}
	if (is_sx4(ctlr)) {
		// Bits 16-23 give the last and bits 24-31 the first 16 MB unit of the memory. With 7 and 0
		// there the size is (7 - 0 + 1) << 4 = 128 MB.
		uint32_t dimm = rd4(ctlr->r_res2, 0xc0080);
		device_printf(dev, "DIMM size %dMB @ 0x%08x%s\n",
			      (int)((((dimm >> 16) & 0xff) - ((dimm >> 24) & 0xff) + 1) << 4),
			      (dimm >> 24) & 0xff,
			      (rd4(ctlr->r_res2, 0xc0088) & (1u << 16)) ? " ECC enabled" : "");
		wr4(ctlr->r_res2, 0xc000c, rd4(ctlr->r_res2, 0xc000c) & 0xffff0000);
		// The queue must exist before any channel issues a command, since ata_promise_queue_hpkt
		// only looks it up and silently drops the packet when there is none.
		if (queue_of(ctlr, true) == nullptr)
			return ENXIO;
		ctlr->allocate = ata_promise_mio_allocate;
		ctlr->reset = ata_promise_mio_reset;
		ctlr->dmainit = ata_promise_mio_dmainit;
		ctlr->setmode = ata_promise_setmode;
		ctlr->channels = 4;
		return 0;
	}
	// Families 16 and 32 have two SATA ports and one parallel port, 64 and 128 have four SATA
	// ports. For the others the low two bits of 0x48 count the ports beyond two, so a value of 1
	// gives three channels.
	int f = family(ctlr);
	if (f == 16 || f == 32)
		ctlr->channels = 3;
	else if (f == 64 || f == 128)
		ctlr->channels = 4;
	else
		ctlr->channels = 2 + (int)(rd4(ctlr->r_res2, 0x48) & 0x3);
	wr4(ctlr->r_res2, status_reg(ctlr), 0xffffffff);
	wr4(ctlr->r_res2, event_reg(ctlr), 0xff);
	ctlr->allocate = ata_promise_mio_allocate;
	ctlr->reset = ata_promise_mio_reset;
	ctlr->dmainit = ata_promise_mio_dmainit;
	ctlr->setmode = ata_promise_mio_setmode;
	return 0;
}

// ---- the older chips ---------------------------------------------------------

extern "C" int ata_promise_allocate(device_t dev)
{
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev) != 0)
		return ENXIO;
	ch_of(dev)->hw.status = ata_promise_status;
	return 0;
}

extern "C" int ata_promise_tx2_allocate(device_t dev)
{
	if (ata_pci_allocate == nullptr || ata_pci_allocate(dev) != 0)
		return ENXIO;
	ch_of(dev)->hw.status = ata_promise_tx2_status;
	return 0;
}

extern "C" int ata_promise_status(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	// One interrupt serves both channels, so each looks at its own bit and returns 0 when the
	// other raised it. Only a channel whose bit is set goes on to the bus-master status check, or
	// reports 1 when that hook is absent.
	uint32_t bit = ch_of(dev)->unit ? 0x00004000 : 0x00000400;
	if (rd4(ctlr->r_res1, 0x1c) & bit)
		return ata_pci_status != nullptr ? ata_pci_status(dev) : 1;
	return 0;
}

extern "C" int ata_promise_tx2_status(device_t dev)
{
	struct ata_channel *ch = ch_of(dev);
	// The index write selects the register that the following data read returns, so the two must
	// stay together and in this order.
	ATA_IDX_OUTB(ch, ATA_BMDEVSPEC_0, 0x0b);
	if (ATA_IDX_INB(ch, ATA_BMDEVSPEC_1) & 0x20)
		return ata_pci_status != nullptr ? ata_pci_status(dev) : 1;
	return 0;
}

extern "C" void ata_promise_dmainit(device_t dev)
{
	struct ata_channel *ch = ch_of(dev);
	if (ata_dmainit != nullptr)
		ata_dmainit(dev);
	if (ch->dma != nullptr) {
		// Replaces the hooks after the general set-up has run; the other way round the general
		// ones could overwrite them.
		ch->dma->start = ata_promise_dmastart;
		ch->dma->stop = ata_promise_dmastop;
		ch->dma->reset = ata_promise_dmareset;
	}
}

namespace {

// Null when the channel is idle, in which case uses_48bit answers false.
struct ata_device *running_device(struct ata_channel *ch)
{
	if (ch->running == nullptr)
		return nullptr;
	return (struct ata_device *)device_get_softc(ch->running->dev);
}

bool uses_48bit(struct ata_channel *ch)
{
	struct ata_device *atadev = running_device(ch);
	return atadev != nullptr && (atadev->flags & ATA_D_48BIT_ACTIVE);
}

} // namespace

// Start and stop get the request's device (as begin and end call them);
// its channel is the parent.
extern "C" int ata_promise_dmastart(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(device_get_parent(dev));
	struct ata_channel *ch = ch_of(device_get_parent(dev));
	struct ata_request *request = ch->running;
	bool read = request != nullptr && (request->flags & ATA_R_READ);
	// The length register counts 16-bit words, and the top byte gives the direction. A 128 KB read
	// writes 0x05000000 | 0x10000 = 0x05010000. This has to be in place before the engine is
	// started below.
	if (request != nullptr && uses_48bit(ch)) {
		wr1(ctlr->r_res1, 0x11, rd1(ctlr->r_res1, 0x11) | (ch->unit ? 0x08 : 0x02));
		wr4(ctlr->r_res1, ch->unit ? 0x24 : 0x20,
		    (read ? 0x05000000 : 0x06000000) | (request->bytecount >> 1));
	}
	// The interrupt and error bits clear when written as one, so leftovers of an earlier transfer
	// cannot be taken for the result of this one. The table address must follow before the start
	// bit.
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT,
		     ATA_IDX_INB(ch, ATA_BMSTAT_PORT) | (ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ERROR));
	ATA_IDX_OUTL(ch, ATA_BMDTP_PORT, (uint32_t)ch->dma->sg_bus);
	// Bit 0 starts the engine and bit 3 makes it write to memory, which is a disk read: 0x09 for
	// reads, 0x01 for writes.
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, read ? 0x09 : 0x01);
	ch->dma->flags |= ATA_DMA_ACTIVE;
	return 0;
}

extern "C" int ata_promise_dmastop(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(device_get_parent(dev));
	struct ata_channel *ch = ch_of(device_get_parent(dev));
	// The test goes through ch->running, so stop must be called while the request is still there;
	// otherwise the 48-bit bit and length would stay set for the next transfer.
	if (uses_48bit(ch)) {
		wr1(ctlr->r_res1, 0x11, rd1(ctlr->r_res1, 0x11) & ~(ch->unit ? 0x08 : 0x02));
		wr4(ctlr->r_res1, ch->unit ? 0x24 : 0x20, 0);
	}
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~ATA_BMCMD_START_STOP);
	// written back as read: clears what was set, keeps the drives'
	// DMA-capable bits
	uint8_t status = (uint8_t)ATA_IDX_INB(ch, ATA_BMSTAT_PORT);
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, status);
	ch->dma->flags &= ~ATA_DMA_ACTIVE;
	return status & ATA_BMSTAT_MASK;
}

extern "C" void ata_promise_dmareset(device_t dev)
{
	// Unlike start and stop, this hook gets the channel's own device, so there is no step up to
	// the parent.
	struct ata_channel *ch = ch_of(dev);
	ATA_IDX_OUTB(ch, ATA_BMCMD_PORT, ATA_IDX_INB(ch, ATA_BMCMD_PORT) & ~ATA_BMCMD_START_STOP);
	ATA_IDX_OUTB(ch, ATA_BMSTAT_PORT, ATA_BMSTAT_INTERRUPT | ATA_BMSTAT_ERROR);
	ch->dma->flags &= ~ATA_DMA_ACTIVE;
}

// ---- MIO chips ----------------------------------------------------------------

extern "C" int ata_promise_mio_allocate(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	struct ata_channel *ch = ch_of(dev);
	struct resource *r = ctlr->r_res2;
	uint32_t off = is_sx4(ctlr) ? (uint32_t)SX4 : 0u;
	uint32_t u = (uint32_t)ch->unit;
	// Each unit has a block of 0x80 bytes with the task file at 0x200, one register every four
	// bytes. The control register of unit 1 is at 0x238 + 0x80 = 0x2b8, or at 0xc02b8 on an SX4.
	for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
		ch->regs[i] = {r, (int)(off + 0x200 + 0x80 * u + 4 * (uint32_t)i)};
	ch->regs[ATA_CONTROL] = {r, (int)(off + 0x238 + 0x80 * u)};
	ch->regs[ATA_IDX_ADDR] = {r, 0};
	ata_default_registers(dev);
	if (ata_generic_hw != nullptr)
		ata_generic_hw(dev);
	// The SATA registers lie 0x100 apart, so unit 1 has its status at 0x500. A SATA link carries a
	// single device, hence no slave.
	if (!is_sx4(ctlr) && sata_port(ctlr, ch->unit)) {
		ch->regs[ATA_SSTATUS] = {r, (int)(0x400 + 0x100 * u)};
		ch->regs[ATA_SERROR] = {r, (int)(0x404 + 0x100 * u)};
		ch->regs[ATA_SCONTROL] = {r, (int)(0x408 + 0x100 * u)};
		ch->flags |= ATA_CH_NO_SLAVE;
	}
	ch->flags |= ATA_CH_PIO16;
	// The SX4 gets no status hook here, because ata_promise_sx4_intr decodes the interrupt vector
	// itself before it calls a channel's handler.
	if (is_sx4(ctlr)) {
		ch->hw.command = ata_promise_sx4_command;
	} else {
		ch->hw.command = ata_promise_mio_command;
		ch->hw.status = ata_promise_mio_status;
	}
	return 0;
}

extern "C" void ata_promise_mio_dmainit(device_t dev)
{
	if (ata_dmainit != nullptr)
		ata_dmainit(dev);
}

extern "C" int ata_promise_mio_status(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	int c = ch_of(dev)->unit;
	uint32_t status = rd4(ctlr->r_res2, status_reg(ctlr));
	uint32_t events = rd4(ctlr->r_res2, event_reg(ctlr));
	// Only this channel's two event bits are written back, so the other ports keep theirs for
	// their own call. Bit c reports a disconnect and bit c + 4 a connect; for unit 2 the pair is
	// 0x44.
	wr4(ctlr->r_res2, event_reg(ctlr), events & (0x11u << c));
	if (events & (1u << c))
		ata_sata_queue_event(dev, 0);
	if (events & (1u << (c + 4)))
		ata_sata_queue_event(dev, 1);
	return (status & (1u << (c + 1))) != 0;
}

extern "C" void ata_promise_mio_intr(void *data)
{
	auto *ctlr = (struct ata_pci_controller *)data;
	// The vector is read once, acknowledged, and then copied to the status register, where
	// ata_promise_mio_status finds each channel's bit while the handlers run. A vector of 0x4 is
	// unit 1, as the bit is c + 1. The copy must therefore precede the loop, and the final write
	// restores the all-ones value of the chip set-up.
	uint32_t vector = rd4(ctlr->r_res2, 0x40);
	wr4(ctlr->r_res2, 0x40, vector);
	wr4(ctlr->r_res2, status_reg(ctlr), vector);
	for (int c = 0; c < ctlr->channels && c < 8; c++)
		call_handler(ctlr, c);
	wr4(ctlr->r_res2, status_reg(ctlr), 0xffffffff);
}

// Appends the task file to a packet as register tags followed by values, starting at byte 12
// behind the caller's three header words. Returns the total length: 30 bytes in the 28-bit form,
// 35 in the 48-bit form. The command register goes last because writing it is what starts an ATA
// command.
extern "C" int ata_promise_apkt(uint8_t *bytep, struct ata_request *request)
{
	auto *atadev = (struct ata_device *)device_get_softc(request->dev);
	int i = 12;
	auto put = [&](uint8_t reg, uint8_t v) {
		bytep[i++] = reg;
		bytep[i++] = v;
	};
	uint64_t lba = request->u.ata.lba;
	uint16_t feature = request->u.ata.feature, count = request->u.ata.count;
	put(0x36, (uint8_t)(atadev->unit | 0xe0));
	put(0x2e, 0x08);
	// In the 48-bit form each tag from 'A' to 'E' takes two values, the high-order byte first and
	// the current one second. LBA bits 24-31 thus pair with bits 0-7, 32-39 with 8-15, and 40-47
	// with 16-23.
	if (atadev->flags & ATA_D_48BIT_ACTIVE) {
		put('A', (uint8_t)(feature >> 8));
		bytep[i++] = (uint8_t)feature;
		put('B', (uint8_t)(count >> 8));
		bytep[i++] = (uint8_t)count;
		put('C', (uint8_t)(lba >> 24));
		bytep[i++] = (uint8_t)lba;
		put('D', (uint8_t)(lba >> 32));
		bytep[i++] = (uint8_t)(lba >> 8);
		put('E', (uint8_t)(lba >> 40));
		bytep[i++] = (uint8_t)(lba >> 16);
		put('&', (uint8_t)(atadev->unit | 0x40));
	} else {
		put('!', (uint8_t)feature);
		put('"', (uint8_t)count);
		put('#', (uint8_t)lba);
		put('$', (uint8_t)(lba >> 8));
		put('%', (uint8_t)(lba >> 16));
		uint8_t chs = (atadev->flags & ATA_D_USE_CHS) ? 0xa0 : 0xe0;
		put('&', (uint8_t)(((lba >> 24) & 0x0f) | atadev->unit | chs));
	}
	put('/', request->u.ata.command);
	return i;
}

extern "C" int ata_promise_mio_command(struct ata_request *request)
{
	struct ata_pci_controller *ctlr = parent_ctlr(request->parent);
	struct ata_channel *ch = ch_of(request->parent);
	uint32_t c = (uint32_t)ch->unit;
	uint8_t cmd = request->u.ata.command;
	// Written ahead of the opcode test, so it also takes effect for the commands handed to
	// ata_generic_command.
	wr4(ctlr->r_res2, 4 + 4 * c, 1);
	auto *wordp = (uint32_t *)ch->dma->work;
	// Only the four DMA opcodes go out as packets. The header carries unit + 1 as the completion
	// number, and bit 2 is set for reads: a read on unit 1 gives 0x00020004.
	if (dma_read_cmd(cmd))
		wordp[0] = ((c + 1) << 16) | 4;
	else if (dma_write_cmd(cmd))
		wordp[0] = (c + 1) << 16;
	else
		return ata_generic_command != nullptr ? ata_generic_command(request) : -1;
	wordp[1] = (uint32_t)ch->dma->sg_bus;
	wordp[2] = 0;
	ata_promise_apkt((uint8_t *)wordp, request);
	wr4(ctlr->r_res2, 0x240 + 0x80 * c, (uint32_t)ch->dma->work_bus);
	return 0;
}

// ---- the SX4 ----------------------------------------------------------------

namespace {

// Each channel owns 1 KB of the on-board memory: the ATA packet at 16, the host packet at 64, two
// one-entry tables at 128 and 192, and the copied scatter/gather list from 256. Addresses given to
// the chip are offsets into this same window.
uint8_t *dimm_area(struct ata_pci_controller *ctlr, uint32_t c)
{
	return (uint8_t *)rman_get_virtual(ctlr->r_res1) + c * 1024;
}

template <size_t N> void put_words(uint8_t *at, const uint32_t (&words)[N])
{
	for (uint32_t w : words) {
		memcpy(at, &w, 4);
		at += 4;
	}
}

// Commands without a data phase, such as FLUSH CACHE and SET FEATURES. They need only an ATA
// packet.
bool control_cmd(uint8_t c)
{
	return c == 0xc6 || c == 0xe6 || c == 0xe7 || c == 0xea || c == 0xef;
}

bool pio_cmd(uint8_t c)
{
	static const uint8_t cmds[] = {0x20, 0x24, 0x29, 0x30, 0x34, 0x39, 0xc4, 0xc5, 0xec};
	for (uint8_t x : cmds)
		if (c == x)
			return true;
	return false;
}

// The request's scatter/gather entries, up to and including the last.
void copy_sg(const uint32_t *from, uint8_t *to)
{
	for (int i = 0; i < 128; i++) {
		put_words(to + 8 * i, {from[2 * i], from[2 * i + 1]});
		// The top bit of the length word marks the final entry; the one-entry tables of
		// ata_promise_sx4_command set the same bit in their byte count.
		if (from[2 * i + 1] & 0x80000000)
			break;
	}
}

} // namespace

// Data passes through the on-board memory in two steps: an ATA packet moves it between disk and
// DIMM, a host packet between DIMM and main memory. A read posts the ATA packet first, a write the
// host packet; ata_promise_sx4_intr issues the second step.
extern "C" int ata_promise_sx4_command(struct ata_request *request)
{
	struct ata_pci_controller *ctlr = parent_ctlr(request->parent);
	struct ata_channel *ch = ch_of(request->parent);
	uint32_t c = (uint32_t)ch->unit;
	uint8_t cmd = request->u.ata.command;
	struct resource *w = ctlr->r_res2;
	if (control_cmd(cmd)) {
		uint8_t *a = dimm_area(ctlr, c);
		uint8_t pkt[64] = {};
		// 0x00010008 + c * 0x10000 is ((c + 1) << 16) | 8, so completion shows up as vector bit c
		// + 1, which calls the channel's handler.
		put_words(pkt, {0x00010008 + c * 0x10000, 0, 0});
		int len = ata_promise_apkt(pkt, request);
		// At most 35 bytes are copied to offset 16, which ends below the host packet at offset 64.
		memcpy(a + 16, pkt, (size_t)len);
		wr4(w, 0xc0484, 1);
		wr4(w, 0xc0404 + 4 * c, 1);
		wr4(w, 0xc0240 + 0x80 * c, c * 1024 + 16);
		return 0;
	}
	if (pio_cmd(cmd)) {
		wr4(w, 0xc0404 + 4 * c, 1);
		return ata_generic_command != nullptr ? ata_generic_command(request) : -1;
	}
	if (!dma_read_cmd(cmd) && !dma_write_cmd(cmd))
		return -1;
	bool read = dma_read_cmd(cmd);
	uint8_t *a = dimm_area(ctlr, c);
	copy_sg((const uint32_t *)ch->dma->sg, a + 256);
	// Every channel has its own 1 MB staging slot, from 0x400000 for unit 0 to 0x700000 for unit
	// 3. Both tables describe this slot: the ATA packet points to the one at 128, the host packet
	// to the one at 192.
	uint32_t dimm = 0x400000 + c * 0x100000, bytes = request->bytecount | 0x80000000;
	put_words(a + 192, {dimm, bytes});
	put_words(a + 128, {dimm, bytes});
	// The completion numbers in the headers chain the two steps. For unit 1 a read signals 6 when
	// the disk is done and 10 when main memory is filled; a write signals 14 when the DIMM is
	// filled and 2 when the disk is done.
	put_words(a + 64, {read ? (((c + 5) << 24) | ((c + 9) << 16) | 0x14) : ((c + 13) << 16),
			   c * 1024 + 256, c * 1024 + 192, 0});
	uint8_t pkt[64] = {};
	put_words(pkt, {read ? (((c + 5) << 16) | 4) : (((c + 13) << 24) | ((c + 1) << 16) | 0x10),
			c * 1024 + 128, 0});
	int len = ata_promise_apkt(pkt, request);
	memcpy(a + 16, pkt, (size_t)len);
	wr4(w, 0xc0484, 1);
	// The registers written are 0xc0400 + 4 * n for the two completion numbers n of this
	// direction, so they must change along with the packet headers. Both come before the packet is
	// posted.
	if (read) {
		wr4(w, 0xc0414 + 4 * c, 1);
		wr4(w, 0xc0424 + 4 * c, 1);
		wr4(w, 0xc0240 + 0x80 * c, c * 1024 + 16);
	} else {
		wr4(w, 0xc0404 + 4 * c, 1);
		wr4(w, 0xc0434 + 4 * c, 1);
		ata_promise_queue_hpkt(ctlr, c * 1024 + 64);
	}
	return 0;
}

extern "C" void ata_promise_queue_hpkt(struct ata_pci_controller *ctlr, uint32_t hpkt)
{
	hpkt_queue *q = queue_of(ctlr, false);
	if (q == nullptr)
		return;
	mtx_lock(&q->mtx);
	// An idle queue posts at once; a busy one stores behind the last waiter. With head 3 and count
	// 2 the new packet goes to slot (3 + 2) % 4 = 1.
	if (!q->busy) {
		wr4(ctlr->r_res2, HPKT_POST, hpkt);
		q->busy = true;
	} else if (q->count < 4) {
		q->pending[(q->head + q->count++) % 4] = hpkt;
	} else {
		printf("ata_promise_queue_hpkt: host packet queue full\n");
	}
	mtx_unlock(&q->mtx);
}

extern "C" void ata_promise_next_hpkt(struct ata_pci_controller *ctlr)
{
	hpkt_queue *q = queue_of(ctlr, false);
	if (q == nullptr)
		return;
	mtx_lock(&q->mtx);
	// Runs once for each finished host packet. Posting the next one leaves busy set, and only an
	// empty ring clears it, so one packet at most is with the chip.
	if (q->count > 0) {
		wr4(ctlr->r_res2, HPKT_POST, q->pending[q->head]);
		q->head = (q->head + 1) % 4;
		q->count--;
	} else {
		q->busy = false;
	}
	mtx_unlock(&q->mtx);
}

extern "C" void ata_promise_sx4_intr(void *data)
{
	auto *ctlr = (struct ata_pci_controller *)data;
	uint32_t vector = rd4(ctlr->r_res2, SX4_INT);
	// Bits c + 1 and c + 9 end a request, a write or control command and a read respectively. Bits
	// c + 5 and c + 13 mark the halfway point, where the second packet is issued.
	for (uint32_t c = 0; c < (uint32_t)ctlr->channels && c < 8; c++) {
		bool live = ctlr->interrupt[c].argument != nullptr;
		if (vector & (1u << (c + 1)) && live)
			call_handler(ctlr, (int)c);
		if (vector & (1u << (c + 5)) && live)
			ata_promise_queue_hpkt(ctlr, c * 1024 + 64);
		if (vector & (1u << (c + 9))) {
			// The queue moves on even if the channel has no handler, because it is shared:
			// stopping here would leave the other channels' packets waiting.
			ata_promise_next_hpkt(ctlr);
			if (live)
				call_handler(ctlr, (int)c);
		}
		if (vector & (1u << (c + 13))) {
			ata_promise_next_hpkt(ctlr);
			if (live)
				wr4(ctlr->r_res2, 0xc0240 + 0x80 * c, c * 1024 + 16);
		}
	}
}

namespace {

// A SATA port's PHY reset; the link coming up names no device by itself:
// the task file's signature does.
void sata_find_device(device_t dev)
{
	// Cleared first, so a link that stays down leaves the channel with no devices.
	ch_of(dev)->devices = 0;
	if (ata_sata_phy_reset(dev) && ata_generic_reset != nullptr)
		ata_generic_reset(dev);
}

} // namespace

extern "C" void ata_promise_mio_reset(device_t dev)
{
	struct ata_pci_controller *ctlr = parent_ctlr(dev);
	struct ata_channel *ch = ch_of(dev);
	struct resource *w = ctlr->r_res2;
	int u = ch->unit;
	uint32_t uu = (uint32_t)u;
	if (is_sx4(ctlr)) {
		uint32_t reg = 0xc0260 + 0x80 * uu;
		wr4(w, reg, uu + 1);
		ata_udelay(1000);
		wr4(w, reg, (rd4(w, reg) & 0xffffc060) | (uu + 1));
		hpkt_queue *q = queue_of(ctlr, false);
		// Holding the lock keeps other channels from posting a packet while the host-packet engine
		// is being reset. Any packet it had will not complete, so busy must be cleared or later
		// packets would wait for good. head can stay as it is, since count is zero.
		if (q != nullptr)
			mtx_lock(&q->mtx);
		wr4(w, 0xc012c, (rd4(w, 0xc012c) & 0xfffff060) | 0x800);
		ata_udelay(10);
		wr4(w, 0xc012c, rd4(w, 0xc012c) & 0xfffff060);
		if (q != nullptr) {
			q->busy = false;
			q->count = 0;
			mtx_unlock(&q->mtx);
		}
		if (ata_generic_reset != nullptr)
			ata_generic_reset(dev);
		return;
	}
	int f = family(ctlr);
	bool sata = sata_port(ctlr, u);
	// 0x60 is the event register of these families. The port's two event bits go into the upper
	// half before the reset; afterwards they are written in the lower half, as
	// ata_promise_mio_status does to acknowledge them, so events raised by the reset are not
	// reported as hot-plug.
	if ((f == 32 || f == 128) && sata) {
		wr4(w, 0x4e8 + 0x100 * uu, 15);
		wr4(w, 0x60, 0x110000u << u);
		mio_260(ctlr, u);
		uint32_t r = 0x414 + 0x100 * uu;
		wr4(w, r, (rd4(w, r) & ~3u) | 1);
		sata_find_device(dev);
		wr4(w, 0x60, 0x11u << u);
		wr4(w, 0x4e8 + 0x100 * uu, 0);
	} else if ((f == 16 || f == 64) && sata) {
		wr4(w, 0x6c, 0x110000u << u);
		mio_260(ctlr, u);
		sata_find_device(dev);
		wr4(w, 0x6c, 0x11u << u);
	} else if (f == 8 || f == 16 || f == 32) {
		mio_260(ctlr, u);
		if (ata_generic_reset != nullptr)
			ata_generic_reset(dev);
	}
}

// ---- transfer modes -----------------------------------------------------------

namespace {

// Timing dwords of the oldest (column 0) and older (column 1) chips.
const uint32_t timings[][2] = {
    {0x004ff329, 0x004fff2f}, {0x004fec25, 0x004ff82a}, {0x004fe823, 0x004ff026},
    {0x004fe622, 0x004fec24}, {0x004fe421, 0x004fe822}, {0x004567f3, 0x004acef6},
    {0x004467f3, 0x0048cef6}, {0x004367f3, 0x0046cef6}, {0x004367f3, 0x0046cef6},
    {0x004247f3, 0x00448ef6}, {0x004127f3, 0x00436ef6}, {0, 0x00424ef6},
    {0, 0x004127f3},	      {0, 0x004127f3}};

// Numbers the drives two to a channel: the slave on unit 1 is 3, and its timing register is 0x60 +
// 4 * 3 = 0x6c.
int devno_of(device_t dev)
{
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	return (ch_of(device_get_parent(dev))->unit << 1) + (atadev->unit == ATA_MASTER ? 0 : 1);
}

// Modes above UDMA2 need an 80-wire cable, and each generation reports the cable in a different
// place. The parallel chips of the first two generations also hold ATAPI devices to PIO.
int cable_limit(device_t dev, int mode)
{
	device_t chdev = device_get_parent(dev);
	struct ata_channel *ch = ch_of(chdev);
	struct ata_pci_controller *ctlr = parent_ctlr(chdev);
	bool narrow = false;
	if (ctlr->chip->config_a == 2) {
		ATA_IDX_OUTB(ch, ATA_BMDEVSPEC_0, 0x0b);
		narrow = ATA_IDX_INB(ch, ATA_BMDEVSPEC_1) & 0x04;
	} else if (ctlr->chip->config_a == 3) {
		uint32_t off = (is_sx4(ctlr) ? (uint32_t)SX4 : 0u) + 0x260 + 0x80 * (uint32_t)ch->unit;
		narrow = rd4(ctlr->r_res2, off) & 0x01000000;
	} else {
		narrow = pci_read_config(ctlr->dev, 0x50, 2) & (1u << (10 + ch->unit));
		if (ata_atapi(dev) && mode > ATA_PIO_MAX)
			mode = ata_limit_mode(dev, mode, ATA_PIO_MAX);
	}
	if (mode > ATA_UDMA2 && narrow) {
		ata_print_cable(dev, "controller");
		mode = ATA_UDMA2;
	}
	return mode;
}

} // namespace

extern "C" void ata_promise_setmode(device_t dev, int mode)
{
	device_t chdev = device_get_parent(dev);
	struct ata_pci_controller *ctlr = parent_ctlr(chdev);
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	mode = ata_limit_mode(dev, mode, ctlr->chip->max_mode);
	mode = cable_limit(dev, mode);
	// The device is told first. If it refuses, or the hook is absent, the function leaves before
	// the controller timing and the recorded mode change, so both still match what the device
	// uses.
	int error = ata_setmode_command != nullptr ? ata_setmode_command(dev, mode) : ENXIO;
	if (bootverbose)
		device_printf(dev, "%ssetting %s on %s chip\n", error ? "FAILURE " : "",
			      ata_mode2str(mode), ctlr->chip->chip_name);
	if (error)
		return;
	int col = ctlr->chip->config_a;
	int idx = ata_mode2idx(mode);
	// Only generations 0 and 1 have timing registers to load, and config_a doubles as the table
	// column. Column 0 holds zeros from row 11 on, so the limit to max_mode above is what keeps
	// the oldest chips off those rows.
	if (col <= 1 && idx >= 0 && idx < (int)(sizeof(timings) / sizeof(timings[0])))
		pci_write_config(ctlr->dev, 0x60 + 4 * devno_of(dev), timings[idx][col], 4);
	atadev->mode = mode;
}

extern "C" void ata_promise_mio_setmode(device_t dev, int mode)
{
	device_t chdev = device_get_parent(dev);
	if (sata_port(parent_ctlr(chdev), ch_of(chdev)->unit))
		ata_sata_setmode(dev, mode);
	else
		ata_promise_setmode(dev, mode);
}
