// Silicon Image and CMD chips against register models: the CMD set-up and
// its interrupt latch in configuration space, the memory-mapped SiI set-up
// (ATA133 clock, four channels, the cache-line tweak by routing-engine
// type) and channel register blocks, and the PRB chips: global reset, the
// port reset with its device signatures and time-outs, the request block
// of a transaction and the port status.

#include "ata_pci_model.h"

#include <map>

#include "dev/qvthost/qvthost.h"

extern "C" {
int ata_cmd_allocate(device_t dev);
int ata_cmd_status(device_t dev);
int ata_sii_allocate(device_t dev);
int ata_sii_status(device_t dev);
void ata_sii_reset(device_t dev);
int ata_siiprb_allocate(device_t dev);
void ata_siiprb_reset(device_t dev);
void ata_siiprb_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
int ata_siiprb_begin_transaction(struct ata_request *request);
int ata_siiprb_end_transaction(struct ata_request *request);
int ata_siiprb_status(device_t dev);
}

namespace {

using atamodel::Bus;
using atamodel::Fn;

constexpr uint32_t kWindow = 0xf9000000;  // SiI window; PRB global registers
constexpr uint32_t kPorts = 0xfa000000;	  // PRB port registers
constexpr uint32_t kWorkBus = 0x00600000;

struct Regs {
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> log;
	uint32_t read(uint32_t a) { return regs[a]; }
	void write(uint32_t a, uint32_t v)
	{
		log.emplace_back(a, v);
		// PRB ports: control set and clear only act; a read of the set
		// register is the port status
		uint32_t r = (a - 0xfa000000u) & 0x1fff;
		if (a >= 0xfa000000u && (r == 0x1000 || r == 0x1004))
			return;
		regs[a] = v;
	}
	bool wrote(uint32_t a, uint32_t v) const
	{
		for (const auto &w : log)
			if (w.first == a && w.second == v)
				return true;
		return false;
	}
};

int loads, unloads;
int fake_load(device_t, void *, uint32_t, int, void *addr, int *nsegs)
{
	loads++;
	auto *e = (uint32_t *)addr;
	e[0] = 0x00700000; // what the load callback writes: one entry
	e[2] = 4096;
	e[3] = 0x80000000;
	*nsegs = 1;
	return 0;
}
int fake_unload(device_t)
{
	unloads++;
	return 0;
}

class AtaSii : public Bus {
protected:
	Regs chip;
	Fn *fn = nullptr;
	struct ata_pci_controller *hc = nullptr;
	struct ata_channel ch[4] = {};
	struct ata_dma dma[4] = {};
	alignas(16) uint8_t work[4][ATA_DMA_WORK_SIZE] = {};
	alignas(16) uint8_t slots[4 * 0x2000] = {}; // the PRB window as the kernel maps it
	device_t chdev[4] = {};
	struct ata_device atadev = {};
	device_t disk = nullptr;
	uint32_t saved_re_type = 0;

	void SetUp() override
	{
		Bus::SetUp();
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) { return chip.read(a); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			chip.write(a, v);
		};
		saved_re_type = qvt_re_type;
		loads = unloads = 0;
	}
	void TearDown() override
	{
		qvt_re_type = saved_re_type;
		Bus::TearDown();
	}
	int init(uint32_t devid, uint8_t rev = 0, bool prb = false)
	{
		fn = &ctlr(bus_a, devid, rev, 7);
		if (prb) {
			fn->window = kWindow;
			fn->window_rid = PCIR_BAR(0);
			fn->window2 = kPorts;
			fn->window2_rid = PCIR_BAR(2);
		} else {
			fn->window = kWindow;
		}
		fn->put(PCIR_COMMAND, 2, 0x0407);
		hc = softc(*fn);
		EXPECT_EQ(ata_sii_ident(fn->dev), 0);
		hc->legacy = 1; // the model has no interrupt to give
		hc->channels = 2;
		chip.log.clear();
		return hc->chipinit(fn->dev);
	}
	void channel(int u)
	{
		chdev[u] = device_add_child(fn->dev, nullptr, -1);
		ch[u].unit = u;
		ch[u].dev = chdev[u];
		dma[u].work = work[u];
		dma[u].work_bus = kWorkBus + 0x1000 * (uint32_t)u;
		dma[u].load = fake_load;
		dma[u].unload = fake_unload;
		ch[u].dma = &dma[u];
		device_set_softc(chdev[u], &ch[u]);
	}
};

TEST_F(AtaSii, CmdSetUpAndSecondaryDisabled)
{
	static const struct {
		uint8_t r51;
		int channels;
		bool message;
	} rows[] = {{0x08, 2, false}, {0x00, 1, true}};
	for (const auto &r : rows) {
		fake::console.clear();
		fn = &ctlr(bus_a, 0x06481095, 0, 3);
		fn->put(0x51, 1, r.r51);
		hc = softc(*fn);
		ASSERT_EQ(ata_sii_ident(fn->dev), 0);
		hc->legacy = 1;
		hc->channels = 2;
		ASSERT_EQ(hc->chipinit(fn->dev), 0);
		EXPECT_EQ(hc->channels, r.channels);
		EXPECT_EQ(fake::console.find("HW has secondary channel disabled") !=
			      std::string::npos,
			  r.message);
		EXPECT_TRUE(fn->wrote(0x71, 0x01));
		EXPECT_EQ(hc->allocate, ata_cmd_allocate);
		EXPECT_NE(hc->setmode, nullptr);
	}
}

TEST_F(AtaSii, CmdLatchAcknowledgesOnlyItsOwnChannel)
{
	ASSERT_EQ(init(0x06481095), 0);
	channel(0);
	channel(1);
	static const struct {
		int unit;
		uint8_t latch;
		int want;
		int64_t written; // -1: nothing written
	} rows[] = {{0, 0x0c, 1, 0x04}, {1, 0x0c, 1, 0x08}, {0, 0x08, 0, -1},
		    {1, 0x04, 0, -1},	{1, 0x09, 1, 0x09}};
	for (const auto &r : rows) {
		fn->put(0x71, 1, r.latch);
		fn->writes.clear();
		EXPECT_EQ(ata_cmd_status(chdev[r.unit]), r.want) << r.unit << " " << (int)r.latch;
		if (r.written < 0) {
			EXPECT_TRUE(fn->writes.empty());
		} else {
			ASSERT_EQ(fn->writes.size(), 1u);
			EXPECT_EQ(fn->writes[0].reg, 0x71);
			EXPECT_EQ(fn->writes[0].value, (uint32_t)r.written);
		}
	}
}

TEST_F(AtaSii, MemoryMappedSetUp)
{
	// 3114: four channels, the window's 0x200 register; both config tweaks
	fn = nullptr;
	ASSERT_EQ(init(0x31141095), 0);
	EXPECT_EQ(hc->channels, 4);
	EXPECT_TRUE(chip.wrote(kWindow + 0x200, 2));
	EXPECT_EQ(hc->allocate, ata_sii_allocate);
	EXPECT_EQ(hc->reset, ata_sii_reset);
	EXPECT_EQ(hc->setmode, ata_sata_setmode);
	// the cache line by routing-engine type
	static const struct {
		uint32_t re_type;
		bool written;
	} types[] = {{107, false}, {108, true}, {25, true}, {29, false}, {66, true},
		     {71, true},   {72, false}, {101, true}, {106, false}, {110, true}};
	for (const auto &t : types) {
		qvt_re_type = t.re_type;
		Fn &f = ctlr(bus_a, 0x31121095, 2, 9);
		f.window = kWindow;
		f.put(0x48, 4, 0xffffffff);
		f.put(0x8a, 1, 0xff);
		ASSERT_EQ(ata_sii_ident(f.dev), 0);
		softc(f)->legacy = 1;
		ASSERT_EQ(softc(f)->chipinit(f.dev), 0);
		EXPECT_EQ(f.wrote(PCIR_CACHELNSZ, 0x20), t.written) << t.re_type;
		EXPECT_EQ(f.get(0x48, 4), 0xfc3fffffu);
		EXPECT_EQ(f.get(0x8a, 1) & 0xc0, 0u);
	}
}

TEST_F(AtaSii, Ata133ClockOfThe0680)
{
	ASSERT_EQ(init(0x06801095), 0);
	EXPECT_EQ(fn->get(0x8a, 1) & 0x30, 0x10u);
	EXPECT_NE(hc->setmode, ata_sata_setmode);
	EXPECT_EQ(hc->reset, nullptr);
	// a clock that does not take
	fake::console.clear();
	Fn &f = ctlr(bus_a, 0x06801095, 0, 10);
	f.window = kWindow;
	f.read_hook = [](Fn &, int reg, int) -> int64_t { return reg == 0x8a ? 0x20 : -1; };
	ASSERT_EQ(ata_sii_ident(f.dev), 0);
	softc(f)->legacy = 1;
	ASSERT_EQ(softc(f)->chipinit(f.dev), 0);
	EXPECT_NE(fake::console.find("SiI 0680 could not set ATA133 clock"), std::string::npos);
	// no window: no set-up
	Fn &g = ctlr(bus_a, 0x31121095, 2, 11);
	ASSERT_EQ(ata_sii_ident(g.dev), 0);
	softc(g)->legacy = 1;
	EXPECT_EQ(softc(g)->chipinit(g.dev), ENXIO);
}

TEST_F(AtaSii, ChannelRegisterBlocksOfTheFourChannels)
{
	ASSERT_EQ(init(0x31141095), 0);
	// channels 2 and 3 sit 0x200 above 0 and 1
	static const struct {
		int taskfile, control, bm, sstatus, serror, scontrol, phy_irq, status;
	} want[4] = {{0x080, 0x08a, 0x000, 0x104, 0x108, 0x100, 0x148, 0x0a0},
		     {0x0c0, 0x0ca, 0x008, 0x184, 0x188, 0x180, 0x1c8, 0x0e0},
		     {0x280, 0x28a, 0x200, 0x304, 0x308, 0x300, 0x348, 0x2a0},
		     {0x2c0, 0x2ca, 0x208, 0x384, 0x388, 0x380, 0x3c8, 0x2e0}};
	for (int u = 0; u < 4; u++) {
		channel(u);
		ASSERT_EQ(ata_sii_allocate(chdev[u]), 0);
		const auto &w = want[u];
		for (int i = 0; i <= 7; i++)
			EXPECT_EQ(ch[u].regs[i].offset, w.taskfile + i) << u << " " << i;
		EXPECT_EQ(ch[u].regs[ATA_CONTROL].offset, w.control) << u;
		EXPECT_EQ(ch[u].regs[ATA_BMCMD_PORT].offset, w.bm) << u;
		EXPECT_EQ(ch[u].regs[ATA_BMSTAT_PORT].offset, w.bm + 2) << u;
		EXPECT_EQ(ch[u].regs[ATA_BMDTP_PORT].offset, w.bm + 4) << u;
		EXPECT_EQ(ch[u].regs[ATA_SSTATUS].offset, w.sstatus) << u;
		EXPECT_EQ(ch[u].regs[ATA_SERROR].offset, w.serror) << u;
		EXPECT_EQ(ch[u].regs[ATA_SCONTROL].offset, w.scontrol) << u;
		EXPECT_TRUE(chip.wrote(kWindow + w.phy_irq, 0x10000)) << u;
		EXPECT_NE(ch[u].flags & ATA_CH_NO_SLAVE, 0);
		EXPECT_EQ(ch[u].hw.status, ata_sii_status);
		// the interrupt bit of the channel's status register
		chip.regs[kWindow + w.status] = 0x800;
		EXPECT_EQ(ata_sii_status(chdev[u]), 1) << u;
		chip.regs[kWindow + w.status] = ~0x800u;
		EXPECT_EQ(ata_sii_status(chdev[u]), 0) << u;
		// bit 4 of the channel's register at 0x10 + its bus-master offset
		// is a PHY event: SError is read and written back to clear it
		chip.regs[kWindow + w.serror] = 0x0400 + (uint32_t)u;
		chip.regs[kWindow + 0x10 + w.bm] = ~0x10u;
		ata_sii_status(chdev[u]);
		EXPECT_FALSE(chip.wrote(kWindow + w.serror, 0x0400 + (uint32_t)u)) << u;
		chip.regs[kWindow + 0x10 + w.bm] = 0x10;
		ata_sii_status(chdev[u]);
		EXPECT_TRUE(chip.wrote(kWindow + w.serror, 0x0400 + (uint32_t)u)) << u;
		chip.regs[kWindow + 0x10 + w.bm] = 0;
	}
	// early 3112/3512: shorter DMA segments
	Fn &early = ctlr(bus_a, 0x31121095, 0, 12);
	early.window = kWindow;
	ASSERT_EQ(ata_sii_ident(early.dev), 0);
	softc(early)->legacy = 1;
	ASSERT_EQ(softc(early)->chipinit(early.dev), 0);
	struct ata_channel c = {};
	struct ata_dma d = {};
	c.dma = &d;
	device_t cd = device_add_child(early.dev, nullptr, -1);
	device_set_softc(cd, &c);
	ASSERT_EQ(ata_sii_allocate(cd), 0);
	EXPECT_EQ(d.boundary, 0x2000u);
	EXPECT_EQ(d.segsize, 0x1e00u);
}

uint32_t port(int p, uint32_t r)
{
	return kPorts + 0x2000u * (uint32_t)p + r;
}

TEST_F(AtaSii, PrbGlobalResetAndPorts)
{
	ASSERT_EQ(init(0x31241095, 0, true), 0);
	EXPECT_EQ(hc->channels, 4);
	ASSERT_GE(chip.log.size(), 2u);
	EXPECT_EQ(chip.log[0], std::make_pair(kWindow + 0x40, 0x80000000u));
	EXPECT_EQ(chip.log[1], std::make_pair(kWindow + 0x40, 0x0000000fu));
	EXPECT_EQ(fn->get(PCIR_COMMAND, 2), 0x0007u);
	Fn &two = ctlr(bus_a, 0x31321095, 0, 13);
	two.window = kWindow;
	two.window_rid = PCIR_BAR(0);
	ASSERT_EQ(ata_sii_ident(two.dev), 0);
	softc(two)->legacy = 1;
	// the port window missing: the global one given back
	EXPECT_EQ(softc(two)->chipinit(two.dev), ENXIO);
	EXPECT_EQ(two.res, nullptr);
	for (int u = 0; u < 2; u++) {
		channel(u);
		ASSERT_EQ(ata_siiprb_allocate(chdev[u]), 0);
		EXPECT_EQ(ch[u].regs[ATA_SCONTROL].offset, (int)(0x2000 * u + 0x1f00));
		EXPECT_EQ(ch[u].regs[ATA_SSTATUS].offset, (int)(0x2000 * u + 0x1f04));
		EXPECT_EQ(ch[u].regs[ATA_SERROR].offset, (int)(0x2000 * u + 0x1f08));
		EXPECT_EQ(ch[u].regs[ATA_SACTIVE].offset, (int)(0x2000 * u + 0x1f0c));
		EXPECT_EQ(ch[u].hw.command, nullptr);
	}
}

TEST_F(AtaSii, PrbResetBySignature)
{
	ASSERT_EQ(init(0x31241095, 0, true), 0);
	hc->r_res2->r_virtual = slots;
	channel(1);
	ASSERT_EQ(ata_siiprb_allocate(chdev[1]), 0);
	static const struct {
		uint32_t signature;
		bool ready, completes, link;
		int devices;
		const char *message;
	} rows[] = {
	    {0x00000101, true, true, true, 1, nullptr},
	    {0xeb140101, true, true, true, 0, "SATA ATAPI devices not supported yet"},
	    {0x96690101, true, true, true, 0, "Portmultipliers not supported yet"},
	    {0x12340101, true, true, true, 0, nullptr},
	    {0x00000101, false, true, true, 0, "channel HW reset timeout reset failure"},
	    {0x00000101, true, false, false, 0, nullptr}, // no link at all: no device
	};
	for (const auto &r : rows) {
		chip.regs.clear();
		chip.log.clear();
		fake::console.clear();
		chip.regs[port(1, 0x1000)] = r.ready ? 1u << 18 : 0;
		chip.regs[port(1, 0x1008)] = r.completes ? 1u << 16 : 0;
		chip.regs[port(1, 0x1f04)] = r.link ? 0x123 : 0;
		uint8_t *s = slots + 0x2000;
		s[0x14] = (uint8_t)r.signature;
		s[0x0c] = (uint8_t)(r.signature >> 8);
		s[0x0d] = (uint8_t)(r.signature >> 16);
		s[0x0e] = (uint8_t)(r.signature >> 24);
		ch[1].devices = 7;
		ata_siiprb_reset(chdev[1]);
		EXPECT_EQ(ch[1].devices, r.devices) << std::hex << r.signature;
		if (r.message != nullptr) {
			EXPECT_NE(fake::console.find(r.message), std::string::npos) << r.message;
		}
		// every way out leaves the port's interrupts as the driver wants
		size_t n = chip.log.size();
		ASSERT_GE(n, 4u);
		EXPECT_EQ(chip.log[n - 4], std::make_pair(port(1, 0x1008), 0x8ffu));
		EXPECT_EQ(chip.log[n - 3], std::make_pair(port(1, 0x1000), 0x8u));
		EXPECT_EQ(chip.log[n - 2], std::make_pair(port(1, 0x1004), 0x400u));
		EXPECT_EQ(chip.log[n - 1], std::make_pair(port(1, 0x1010), 0xffu));
		if (r.ready && r.link) {
			// the soft-reset block, handed over at the work buffer
			uint16_t control;
			memcpy(&control, work[1], 2);
			EXPECT_EQ(control, 0x80);
			EXPECT_TRUE(chip.wrote(port(1, 0x1c00), kWorkBus + 0x1000));
		}
	}
	// the link comes, the soft reset never completes
	chip.regs.clear();
	fake::console.clear();
	chip.regs[port(1, 0x1000)] = 1u << 18;
	chip.regs[port(1, 0x1f04)] = 0x113;
	// SStatus answers 3 in its low bits once the PHY is up: that ends the wait
	ata_siiprb_reset(chdev[1]);
	EXPECT_EQ(ch[1].devices, 1);
}

TEST_F(AtaSii, PrbTransactionBlockAndStatus)
{
	ASSERT_EQ(init(0x31241095, 0, true), 0);
	channel(0);
	ASSERT_EQ(ata_siiprb_allocate(chdev[0]), 0);
	disk = device_add_child(chdev[0], nullptr, -1);
	atadev.dev = disk;
	device_set_softc(disk, &atadev);
	struct ata_request r = {};
	callout_init(&r.callout, 1);
	r.dev = disk;
	r.parent = chdev[0];
	r.u.ata.command = 0xc8;
	r.u.ata.lba = 0x123456;
	r.u.ata.count = 8;
	r.flags = ATA_R_READ | ATA_R_DMA;
	r.bytecount = 4096;
	memset(work[0], 0xaa, 0x800);
	EXPECT_EQ(ata_siiprb_begin_transaction(&r), 0);
	const uint8_t *b = work[0];
	EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0); // control and protocol zeroed
	EXPECT_EQ(b[8], 0x27);			 // the register FIS at 8
	EXPECT_EQ(b[8 + 2], 0xc8);
	EXPECT_EQ(b[8 + 4], 0x56);
	EXPECT_EQ(b[8 + 12], 8);
	uint32_t sg0;
	memcpy(&sg0, b + 0x20, 4);
	EXPECT_EQ(sg0, 0x00700000u); // entries at 0x20
	EXPECT_EQ(loads, 1);
	EXPECT_EQ(chip.regs[port(0, 0x1c00)], kWorkBus);
	EXPECT_EQ(chip.regs[port(0, 0x1c04)], 0u);
	// done: status byte 10, count at 4
	work[0][10] = 0x50;
	uint32_t count = 2048;
	memcpy(work[0] + 4, &count, 4);
	EXPECT_EQ(ata_siiprb_end_transaction(&r), 1);
	EXPECT_EQ(r.status, 0x50);
	EXPECT_EQ(r.donecount, 2048u);
	EXPECT_EQ(unloads, 1);
	// a count past the request is held to the request
	count = 8192;
	memcpy(work[0] + 4, &count, 4);
	EXPECT_EQ(ata_siiprb_end_transaction(&r), 1);
	EXPECT_EQ(r.donecount, 4096u);
	// WRITE DMA counts the whole request; an error counts nothing
	r.u.ata.command = 0xca;
	EXPECT_EQ(ata_siiprb_end_transaction(&r), 1);
	EXPECT_EQ(r.donecount, 4096u);
	r.donecount = 0;
	work[0][10] = 0x51;
	work[0][11] = 0x04;
	chip.regs[port(0, 0x1024)] = 0x2;
	fake::console.clear();
	EXPECT_EQ(ata_siiprb_end_transaction(&r), 1);
	EXPECT_EQ(r.error, 0x04);
	EXPECT_EQ(r.donecount, 0u);
	EXPECT_NE(fake::console.find("error=00000002"), std::string::npos);
	// status: the port's global bit, then its interrupt status written back
	chip.regs[kWindow + 0x44] = 0x2;
	chip.regs[port(0, 0x1008)] = 0x1;
	EXPECT_EQ(ata_siiprb_status(chdev[0]), 0);
	chip.regs[kWindow + 0x44] = 0x1;
	chip.log.clear();
	EXPECT_EQ(ata_siiprb_status(chdev[0]), 1);
	EXPECT_TRUE(chip.wrote(port(0, 0x1008), 0x1));
	chip.regs[port(0, 0x1008)] = 0x10000;
	EXPECT_EQ(ata_siiprb_status(chdev[0]), 0);
}

TEST_F(AtaSii, PrbScatterGatherTerminatesTheLast)
{
	uint32_t table[8] = {};
	bus_dma_segment_t segs[2] = {{0x3000, 0x800}, {0x9000, 0x200}};
	struct ata_dmasetprd_args args = {table, 0, 0};
	ata_siiprb_dmasetprd(&args, segs, 2, 0);
	const uint32_t want[8] = {0x3000, 0, 0x800, 0, 0x9000, 0, 0x200, 0x80000000};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(table[i], want[i]) << i;
	EXPECT_EQ(args.nsegs, 2);
}

} // namespace
