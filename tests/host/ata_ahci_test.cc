// SATA links and AHCI ports against register models: the PHY sequence on
// a scripted SControl/SStatus, hot-plug events, the AHCI host enable, the
// port set-up and reset, the FIS and PRD bytes, the command list entry and
// the port's interrupt status.

#include "ata_pci_model.h"

#include <array>
#include <deque>

#include "sys/taskqueue.h"

// SET FEATURES and the other control commands: the request queue is not
// linked here, so the commands are recorded and answered as the case asks
// (by default as if no device took them).
namespace atastub {
struct Controlcmd {
	device_t dev;
	uint8_t command;
	uint16_t feature;
	uint64_t lba;
	uint16_t count;
};
int controlcmd_result = ENXIO;
std::vector<Controlcmd> controlcmds;
} // namespace atastub

extern "C" int ata_controlcmd(device_t dev, uint8_t command, uint16_t feature, uint64_t lba,
			      uint16_t count)
{
	atastub::controlcmds.push_back({dev, command, feature, lba, count});
	return atastub::controlcmd_result;
}

namespace {

using atamodel::Bus;
using atamodel::Fn;

constexpr uint32_t kWindow = 0xfeb00000;
constexpr uint32_t kWorkBus = 0x00345000;

uint32_t port_reg(int port, uint32_t r)
{
	return kWindow + 0x100 + 0x80 * port + r;
}

// An AHCI register file: plain words plus the behaviour the code under
// test leans on. Every write is logged.
struct Ahci {
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> log;
	bool hr_sticks = false;	  // the HBA reset never finishes
	bool ae_sticks = false;	  // AE stays set after the reset
	std::deque<uint32_t> sstatus[6]; // scripted SStatus reads (last repeats)
	int sctl_sticks[6] = {};	 // SControl reads its last value only after n writes

	uint32_t read(uint32_t a)
	{
		for (int p = 0; p < 6; p++) {
			if (a == port_reg(p, 0x28) && !sstatus[p].empty()) {
				uint32_t v = sstatus[p].front();
				if (sstatus[p].size() > 1)
					sstatus[p].pop_front();
				return v;
			}
		}
		return regs[a];
	}
	void write(uint32_t a, uint32_t v)
	{
		log.emplace_back(a, v);
		if (a == kWindow + 0x04) {
			if (v & 1) // reset: AE as the controller keeps it
				v = (hr_sticks ? 1 : 0) | (ae_sticks ? 0x80000000 : 0);
		}
		for (int p = 0; p < 6; p++)
			if (a == port_reg(p, 0x2c) && sctl_sticks[p] > 0) {
				sctl_sticks[p]--;
				return;
			}
		regs[a] = v;
	}
	bool wrote(uint32_t a, uint32_t v) const
	{
		for (const auto &w : log)
			if (w.first == a && w.second == v)
				return true;
		return false;
	}
	int writes_to(uint32_t a) const
	{
		int n = 0;
		for (const auto &w : log)
			n += w.first == a;
		return n;
	}
};

class AtaAhci : public Bus {
protected:
	Ahci hba;
	Fn *fn = nullptr;
	struct ata_pci_controller *hc = nullptr;
	struct ata_channel ch[2] = {};
	struct ata_dma dma[2] = {};
	alignas(16) uint8_t workarea[2][ATA_DMA_WORK_SIZE] = {};
	struct ata_device atadev = {};
	device_t chdev[2] = {}, disk = nullptr;
	struct taskqueue held = {};

	void SetUp() override
	{
		Bus::SetUp();
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) { return hba.read(a); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			hba.write(a, v);
		};
		fn = &ctlr_fn(0x29228086, 2, 31);
		fn->window = kWindow;
		hc = softc(*fn);
		hba.regs[kWindow + 0x00] = 0x40000005 | 0x00040000; // six ports, AHCI only
		hba.regs[kWindow + 0x04] = 0x80000000;
		held.tq_last = &held.tq_first;
		held.tq_name = "thread";
		held.tq_enqueue = [](void *) {};
		mtx_init(&held.tq_mutex, "taskqueue", nullptr, MTX_DEF);
		taskqueue_thread = &held;
	}
	void TearDown() override
	{
		while (held.tq_first != nullptr) {
			struct task *t = held.tq_first;
			held.tq_first = t->ta_link;
			free(t->ta_context, M_ATA);
		}
		taskqueue_thread = nullptr;
		mtx_destroy(&held.tq_mutex);
		Bus::TearDown();
	}
	Fn &ctlr_fn(uint32_t id, uint8_t rev, int slot)
	{
		return Bus::ctlr(bus_a, id, rev, slot);
	}
	// Enables the host and sets up ports 0 and 1 as channels.
	void ports()
	{
		ASSERT_EQ(ata_ahci_enable(fn->dev, 1), 0);
		for (int i = 0; i < 2; i++) {
			chdev[i] = device_add_child(fn->dev, nullptr, -1);
			ch[i].unit = i;
			ch[i].dev = chdev[i];
			dma[i].work = workarea[i];
			dma[i].work_bus = kWorkBus + 0x1000 * i;
			ch[i].dma = &dma[i];
			device_set_softc(chdev[i], &ch[i]);
			ASSERT_EQ(ata_ahci_allocate(chdev[i]), 0);
		}
		disk = device_add_child(chdev[0], nullptr, -1);
		atadev.dev = disk;
		device_set_softc(disk, &atadev);
	}
	struct ata_connect_task_view {
		struct task task;
		device_t dev;
		int action;
	};
	std::vector<std::pair<device_t, int>> queued()
	{
		std::vector<std::pair<device_t, int>> out;
		for (struct task *t = held.tq_first; t != nullptr; t = t->ta_link) {
			auto *v = (ata_connect_task_view *)t->ta_context;
			out.emplace_back(v->dev, v->action);
		}
		return out;
	}
	struct ata_request request(uint8_t cmd, uint64_t lba, uint16_t count, uint32_t flags)
	{
		struct ata_request r = {};
		callout_init(&r.callout, 1);
		r.dev = disk;
		r.parent = chdev[0];
		r.u.ata.command = cmd;
		r.u.ata.lba = lba;
		r.u.ata.count = count;
		r.flags = flags;
		return r;
	}
};

TEST_F(AtaAhci, HostEnableOnIntel)
{
	ASSERT_EQ(ata_ahci_enable(fn->dev, 1), 0);
	EXPECT_EQ(hc->channels, 6);
	EXPECT_TRUE(hba.wrote(kWindow + 0x04, 0x80000001)); // AE and HR from AE
	EXPECT_EQ(hba.regs[kWindow + 0x04], 0x80000002u);   // AE by a plain write, then IE
	EXPECT_TRUE(hba.wrote(kWindow + 0x04, 0x80000000));
	EXPECT_EQ(hba.regs[kWindow + 0x20], 0x07010100u);
	EXPECT_EQ(hc->allocate, ata_ahci_allocate);
	EXPECT_EQ(hc->reset, ata_ahci_reset);
	EXPECT_EQ(hc->dmainit, ata_ahci_dmainit);
	EXPECT_EQ(hc->setmode, ata_sata_setmode);
}

TEST_F(AtaAhci, HostEnableOnJMicronAcknowledgesPending)
{
	hba.regs[kWindow + 0x08] = 0x5;
	hc->channels = 3;
	ASSERT_EQ(ata_ahci_enable(fn->dev, 0), 0);
	EXPECT_EQ(hc->channels, 3); // the chip's own count stands
	EXPECT_TRUE(hba.wrote(kWindow + 0x08, 0x5));
	EXPECT_EQ(hba.writes_to(kWindow + 0x20), 0);
	EXPECT_EQ(hba.regs[kWindow + 0x04], 0x80000002u);
}

TEST_F(AtaAhci, HostResetFailures)
{
	const struct {
		bool hr, ae, sam;
		int want;
	} rows[] = {
	    {true, false, true, ENXIO},	 // reset never finishes
	    {false, true, false, ENXIO}, // AE stuck on a controller that could drop it
	    {false, true, true, 0},	 // AHCI-only: AE stays, as it must
	    {false, false, false, 0},
	};
	for (const auto &r : rows) {
		hba.hr_sticks = r.hr;
		hba.ae_sticks = r.ae;
		hba.regs[kWindow + 0x00] = 0x40000005 | (r.sam ? 0x00040000 : 0);
		fake::console.clear();
		EXPECT_EQ(ata_ahci_enable(fn->dev, 1), r.want) << r.hr << r.ae << r.sam;
		EXPECT_EQ(fake::console.find("AHCI controller reset failure") != std::string::npos,
			  r.want != 0);
		EXPECT_EQ(hc->r_res2 == nullptr, r.want != 0);
		EXPECT_EQ(fn->res == nullptr, r.want != 0); // window given back
	}
}

TEST_F(AtaAhci, NoWindowLeavesTheChipAlone)
{
	fn->window = 0;
	EXPECT_EQ(ata_ahci_enable(fn->dev, 1), 0);
	EXPECT_EQ(hc->allocate, nullptr);
	EXPECT_TRUE(hba.log.empty());
}

TEST_F(AtaAhci, PortSetUp)
{
	ports();
	const struct {
		int reg;
		uint32_t off;
	} slots[] = {{ATA_CYL_LSB, 0x125}, {ATA_CYL_MSB, 0x127}, {ATA_STATUS, 0x120},
		     {ATA_ALTSTAT, 0x120}, {ATA_SSTATUS, 0x128}, {ATA_SERROR, 0x130},
		     {ATA_SCONTROL, 0x12c}, {ATA_SACTIVE, 0x134}};
	for (int p = 0; p < 2; p++) {
		for (const auto &s : slots) {
			EXPECT_EQ(ch[p].regs[s.reg].res, hc->r_res2);
			EXPECT_EQ(ch[p].regs[s.reg].offset, (int)(s.off + 0x80 * p)) << s.reg;
		}
		EXPECT_EQ(hba.regs[port_reg(p, 0x00)], kWorkBus + 0x1000 * p);
		EXPECT_EQ(hba.regs[port_reg(p, 0x04)], 0u);
		EXPECT_EQ(hba.regs[port_reg(p, 0x08)], kWorkBus + 0x1000 * p + 0x400);
		EXPECT_EQ(hba.regs[port_reg(p, 0x14)], 0xf940007fu);
		EXPECT_EQ(hba.regs[port_reg(p, 0x18)], 0x10000017u);
		EXPECT_EQ(ch[p].hw.status, ata_ahci_status);
		EXPECT_EQ(ch[p].hw.command, nullptr);
	}
	// a port without its work area is refused
	struct ata_channel bare = {};
	device_t d = device_add_child(fn->dev, nullptr, -1);
	device_set_softc(d, &bare);
	EXPECT_EQ(ata_ahci_allocate(d), ENXIO);
}

TEST_F(AtaAhci, ResetFindsDevicesBySignature)
{
	ports();
	const struct {
		uint32_t sig;
		int before, want;
		bool pm_message;
	} rows[] = {
	    {0x00000101, 0, ATA_ATA_MASTER, false},
	    {0xeb140101, 0, ATA_ATAPI_MASTER, false},
	    {0x96690101, ATA_ATA_MASTER, 0, true},
	    {0xffffffff, 0, 0, false},
	    {0x12345678, ATA_ATAPI_MASTER, ATA_ATAPI_MASTER, false},
	};
	for (const auto &r : rows) {
		hba.regs[port_reg(1, 0x24)] = r.sig;
		hba.regs[port_reg(1, 0x28)] = 0x113;
		hba.regs[port_reg(1, 0x10)] = 0x40;
		hba.regs[port_reg(1, 0x18)] = 0x1000c017;
		hba.regs[port_reg(1, 0x2c)] = 0x301; // detection asked for: the link is reset
		hba.log.clear();
		ch[1].devices = r.before;
		fake::console.clear();
		ata_ahci_reset(chdev[1]);
		EXPECT_EQ(ch[1].devices, r.want) << std::hex << r.sig;
		EXPECT_EQ(fake::console.find("Portmultipliers not supported yet") != std::string::npos,
			  r.pm_message);
		// stop, spin up, acknowledge, start, in that order
		ASSERT_GE(hba.log.size(), 4u);
		EXPECT_EQ(hba.log[0], std::make_pair(port_reg(1, 0x18), 0x10000006u));
		EXPECT_EQ(hba.log[1], std::make_pair(port_reg(1, 0x18), 0x2u));
		EXPECT_TRUE(hba.wrote(port_reg(1, 0x10), 0x40));
		EXPECT_EQ(hba.log.back(), std::make_pair(port_reg(1, 0x18), 0x10000017u));
		// the PHY brought up between spin-up and start
		EXPECT_TRUE(hba.wrote(port_reg(1, 0x2c), 0x1));
		EXPECT_TRUE(hba.wrote(port_reg(1, 0x2c), 0x300));
	}
}

TEST_F(AtaAhci, PhySequenceOnScriptedLink)
{
	ports();
	struct ata_channel &c = ch[0];
	const struct {
		uint32_t sctl;	      // SControl before
		int sticks;	      // writes that do not take
		std::vector<uint32_t> ss; // SStatus reads
		int want;
		int sctl_writes;
	} rows[] = {
	    {0x000, 0, {0x113}, 1, 0},	     // detection already off: no reset
	    {0x000, 0, {0x000}, 0, 0},	     // and nobody there: the wait decides
	    {0x301, 0, {0x000, 0x000, 0x123}, 1, 2}, // reset, device after two waits
	    {0x304, 3, {0x113}, 1, 5},	     // SControl slow to take the first value
	    {0x304, 200, {0x113}, 0, 200},   // SControl never settles: give up
	};
	for (const auto &r : rows) {
		hba.regs[port_reg(0, 0x2c)] = r.sctl;
		hba.sctl_sticks[0] = r.sticks;
		hba.sstatus[0] = std::deque<uint32_t>(r.ss.begin(), r.ss.end());
		hba.regs[port_reg(0, 0x30)] = 0x04050000;
		hba.log.clear();
		EXPECT_EQ(ata_sata_phy_reset(chdev[0]), r.want) << std::hex << r.sctl << " " << r.sticks;
		EXPECT_EQ(hba.writes_to(port_reg(0, 0x2c)), r.sctl_writes);
		// a device found clears SError by writing back what it read
		EXPECT_EQ(hba.wrote(port_reg(0, 0x30), 0x04050000), r.want == 1);
		(void)c;
	}
}

TEST_F(AtaAhci, PhyEventsQueueConnectAndDisconnect)
{
	ports();
	const struct {
		uint32_t serr, sstatus;
		int action; // 0 none
	} rows[] = {
	    {0x00000000, 0x113, 0}, {0x00000004, 0x113, 0}, // bit 16 clear: cleared, ignored
	    {0x00010000, 0x113, 1}, {0x00010000, 0x123, 1},
	    {0x00010000, 0x000, 2}, {0x00010000, 0x101, 2},
	};
	for (const auto &r : rows) {
		hba.regs[port_reg(0, 0x30)] = r.serr;
		hba.sstatus[0] = {r.sstatus};
		hba.log.clear();
		size_t before = queued().size();
		ata_sata_phy_check_events(chdev[0]);
		EXPECT_TRUE(hba.wrote(port_reg(0, 0x30), r.serr));
		auto q = queued();
		if (r.action == 0) {
			EXPECT_EQ(q.size(), before);
		} else {
			ASSERT_EQ(q.size(), before + 1);
			EXPECT_EQ(q.back(), std::make_pair(chdev[0], r.action));
		}
	}
}

TEST_F(AtaAhci, DisconnectTaskRemovesTheDevices)
{
	ports();
	ch[0].state = ATA_STATE_ACTIVE;
	mtx_init(&ch[0].state_lock, "ATA state lock", nullptr, MTX_DEF);
	device_set_softc(disk, nullptr);
	ata_sata_queue_event(chdev[0], 0);
	ASSERT_NE(held.tq_first, nullptr);
	struct task *t = held.tq_first;
	held.tq_first = t->ta_link;
	t->ta_func(t->ta_context, 1); // frees the record
	device_t *kids;
	int n;
	ASSERT_EQ(device_get_children(chdev[0], &kids, &n), 0);
	free(kids, M_TEMP);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(ch[0].state, ATA_STATE_IDLE);
	mtx_destroy(&ch[0].state_lock);
}

TEST_F(AtaAhci, RegisterFisBytes)
{
	ports();
	atadev.unit = ATA_SLAVE;
	atadev.identify_data[83] = 0x0400;
	const struct {
		uint8_t cmd;
		uint64_t lba;
		uint16_t count, feature;
		std::array<uint8_t, 20> want;
	} rows[] = {
	    // 28-bit: LBA bits 24-27 in the device byte
	    {0xc8, 0x0abcdef1, 8, 0x0000,
	     {0x27, 0x80, 0xc8, 0x00, 0xf1, 0xde, 0xbc, 0x5a, 0x0a, 0, 0, 0x00, 8, 0, 0, 0x08}},
	    {0xca, 0x0fedcba9, 1, 0x0000,
	     {0x27, 0x80, 0xca, 0x00, 0xa9, 0xcb, 0xed, 0x5f, 0x0f, 0, 0, 0x00, 1, 0, 0, 0x08}},
	    // above 28 bits: the 48-bit command, nothing of the LBA in the device byte
	    {0xc8, 0x123456789aULL, 0x0101, 0x0203,
	     {0x27, 0x80, 0x25, 0x03, 0x9a, 0x78, 0x56, 0x50, 0x34, 0x12, 0x00, 0x02, 0x01, 0x01, 0,
	      0x08}},
	    {0xef, 0, 0x46, 0x0003,
	     {0x27, 0x80, 0xef, 0x03, 0, 0, 0, 0x50, 0, 0, 0, 0, 0x46, 0, 0, 0x08}},
	};
	for (const auto &r : rows) {
		struct ata_request req = request(r.cmd, r.lba, r.count, 0);
		req.u.ata.feature = r.feature;
		uint8_t fis[24];
		memset(fis, 0xee, sizeof(fis));
		EXPECT_EQ(ata_ahci_setup_fis(fis, &req), 20);
		EXPECT_EQ(std::vector<uint8_t>(fis, fis + 20), std::vector<uint8_t>(r.want.begin(), r.want.end()))
		    << std::hex << (int)r.cmd;
		EXPECT_EQ(fis[20], 0xee); // nothing past the FIS
		// the shared builder writes the same bytes except the reserved ones
		struct ata_request again = request(r.cmd, r.lba, r.count, 0);
		again.u.ata.feature = r.feature;
		uint8_t h2d[20] = {};
		EXPECT_EQ(ata_request2fis_h2d(&again, h2d), 20);
		EXPECT_EQ(memcmp(h2d, r.want.data(), 20), 0);
	}
}

TEST_F(AtaAhci, PacketFisBytes)
{
	ports();
	atadev.unit = ATA_MASTER;
	struct ata_request pio = request(0, 0, 0, ATA_R_ATAPI | ATA_R_READ);
	pio.transfersize = 0x1234;
	uint8_t fis[20] = {};
	EXPECT_EQ(ata_request2fis_h2d(&pio, fis), 20);
	const uint8_t want_pio[20] = {0x27, 0x80, 0xa0, 0x00, 0, 0x34, 0x12, 0x40, 0, 0,
				      0,    0,    0,    0,    0, 0x08};
	EXPECT_EQ(memcmp(fis, want_pio, 20), 0);
	struct ata_request dmar = request(0, 0, 0, ATA_R_ATAPI | ATA_R_READ | ATA_R_DMA);
	dmar.transfersize = 0x1234;
	uint8_t fis2[20] = {};
	ata_request2fis_h2d(&dmar, fis2);
	const uint8_t want_dma[20] = {0x27, 0x80, 0xa0, 0x01, 0, 0, 0, 0x40, 0, 0,
				      0,    0,    0,    0,    0, 0x08};
	EXPECT_EQ(memcmp(fis2, want_dma, 20), 0);
}

// The bus-DMA stand-in: hands the PRD builder a fixed segment list.
std::vector<bus_dma_segment_t> segments;
int load_segments(device_t, void *, uint32_t, int, void *addr, int *nsegs)
{
	struct ata_dmasetprd_args args = {addr, 0, 0};
	ata_ahci_dmasetprd(&args, segments.data(), (int)segments.size(), 0);
	*nsegs = args.nsegs;
	return args.error;
}

TEST_F(AtaAhci, PrdEntries)
{
	alignas(16) uint8_t table[16 * (ATA_AHCI_DMA_ENTRIES + 2)];
	memset(table, 0xee, sizeof(table));
	bus_dma_segment_t segs[3] = {{0x1000, 0x200}, {0x20000, 0x10000}, {0x7ff000, 0x400000}};
	struct ata_dmasetprd_args args = {table, -1, -1};
	ata_ahci_dmasetprd(&args, segs, 3, 0);
	EXPECT_EQ(args.error, 0);
	EXPECT_EQ(args.nsegs, 3);
	const uint32_t want[3][4] = {
	    {0x1000, 0, 0, 0x1ff}, {0x20000, 0, 0, 0xffff}, {0x7ff000, 0, 0, 0x3fffff}};
	EXPECT_EQ(memcmp(table, want, sizeof(want)), 0);
	EXPECT_EQ(table[48], 0xee);
	// an error from the load stands, and nothing is written
	memset(table, 0xee, sizeof(table));
	args = {table, -1, -1};
	ata_ahci_dmasetprd(&args, segs, 3, ENOMEM);
	EXPECT_EQ(args.error, ENOMEM);
	EXPECT_EQ(table[0], 0xee);
	// never more entries than the command table holds
	std::vector<bus_dma_segment_t> many(ATA_AHCI_DMA_ENTRIES + 1, {0x1000, 0x1000});
	args = {table, -1, -1};
	ata_ahci_dmasetprd(&args, many.data(), (int)many.size(), 0);
	EXPECT_EQ(args.error, EFBIG);
	EXPECT_EQ(args.nsegs, 0);
	EXPECT_EQ(table[0], 0xee);
	many.pop_back();
	ata_ahci_dmasetprd(&args, many.data(), (int)many.size(), 0);
	EXPECT_EQ(args.error, 0);
	EXPECT_EQ(args.nsegs, ATA_AHCI_DMA_ENTRIES);
	EXPECT_EQ(table[16 * ATA_AHCI_DMA_ENTRIES], 0xee);
	// the table fits in the work area after the command table's FIS area
	EXPECT_LE(ATA_AHCI_CT_OFFSET + ATA_AHCI_CT_PRD + 16 * ATA_AHCI_DMA_ENTRIES,
		  ATA_DMA_WORK_SIZE);
}

TEST_F(AtaAhci, CommandListEntryAndIssue)
{
	ports();
	dma[0].load = load_segments;
	segments = {{0x10000, 0x1000}, {0x30000, 0x800}};
	const struct {
		uint32_t flags;
		uint16_t cmd_flags, prds;
	} rows[] = {
	    {0, 0x05, 0},				 // no data: no PRD entries
	    {ATA_R_READ | ATA_R_DMA, 0x05, 2},
	    {ATA_R_WRITE | ATA_R_DMA, 0x45, 2},
	    {ATA_R_ATAPI | ATA_R_READ | ATA_R_DMA, 0x25, 2},
	};
	for (const auto &r : rows) {
		memset(workarea[0], 0, sizeof(workarea[0]));
		struct ata_request req = request(0xc8, 0x100, 8, r.flags);
		if (r.flags & ATA_R_ATAPI)
			for (int i = 0; i < 16; i++)
				req.u.atapi.ccb[i] = (uint8_t)(0xa0 + i);
		req.bytecount = req.transfersize = 0x1800;
		hba.regs[port_reg(0, 0x34)] = 0x3;
		hba.log.clear();
		EXPECT_EQ(ata_ahci_begin_transaction(&req), 0);
		auto *clp = (struct ata_ahci_cmd_list *)workarea[0];
		EXPECT_EQ(clp->cmd_flags, r.cmd_flags) << r.flags;
		EXPECT_EQ(clp->prd_length, r.prds);
		EXPECT_EQ(clp->bytecount, 0u);
		EXPECT_EQ(clp->cmd_table_phys, kWorkBus + 0x500);
		const uint8_t *ct = workarea[0] + ATA_AHCI_CT_OFFSET;
		EXPECT_EQ(ct[0], 0x27);
		if (r.flags & ATA_R_ATAPI) {
			EXPECT_EQ(ct[2], 0xa0); // PACKET, command block in the ATAPI area
			for (int i = 0; i < 16; i++)
				EXPECT_EQ(ct[ATA_AHCI_CT_ATAPI + i], 0xa0 + i);
		} else {
			EXPECT_EQ(ct[2], 0xc8);
		}
		if (r.prds) {
			auto *prd = (const uint32_t *)(ct + ATA_AHCI_CT_PRD);
			EXPECT_EQ(prd[0], 0x10000u);
			EXPECT_EQ(prd[3], 0xfffu);
			EXPECT_EQ(prd[4], 0x30000u);
			EXPECT_EQ(prd[7], 0x7ffu);
		}
		EXPECT_TRUE(hba.wrote(port_reg(0, 0x34), 0x1));
		EXPECT_EQ(hba.log.back(), std::make_pair(port_reg(0, 0x38), 1u));
	}
	// a load that fails finishes the request with EIO
	segments.assign(ATA_AHCI_DMA_ENTRIES + 1, {0x1000, 0x1000});
	struct ata_request big = request(0xc8, 0, 8, ATA_R_READ);
	fake::console.clear();
	EXPECT_EQ(ata_ahci_begin_transaction(&big), 1);
	EXPECT_EQ(big.result, EIO);
	EXPECT_NE(fake::console.find("setting up DMA failed"), std::string::npos);
}

TEST_F(AtaAhci, EndTakesStatusErrorAndCount)
{
	ports();
	auto *clp = (struct ata_ahci_cmd_list *)workarea[0];
	// a device claiming more than the request asked for is held to it
	const struct {
		uint32_t tfd;
		uint8_t status, error;
		uint32_t moved, done;
	} rows[] = {{0x00000050, 0x50, 0, 0x1000, 0x1000},
		    {0x00000451, 0x51, 0x04, 0x1000, 0x1000},
		    {0x00000450, 0x50, 0, 0x1000, 0x1000},
		    {0x00000050, 0x50, 0, 0x200, 0x200},
		    {0x00000050, 0x50, 0, 0x1200, 0x1000},
		    {0x00000050, 0x50, 0, 0xffffffff, 0x1000}};
	static int unloads;
	dma[0].unload = [](device_t) {
		unloads++;
		return 0;
	};
	for (const auto &r : rows) {
		struct ata_request req = request(0xc8, 0, 8, ATA_R_READ);
		req.bytecount = 0x1000;
		clp->bytecount = r.moved;
		hba.regs[port_reg(0, 0x20)] = r.tfd;
		unloads = 0;
		EXPECT_EQ(ata_ahci_end_transaction(&req), 1);
		EXPECT_EQ(unloads, 1) << "the data map goes with the end";
		EXPECT_EQ(req.status, r.status);
		EXPECT_EQ(req.error, r.error);
		EXPECT_EQ(req.donecount, r.done) << std::hex << r.moved;
	}
}

TEST_F(AtaAhci, InterruptStatusOfEachPort)
{
	ports();
	// another port's interrupt is not claimed, and nothing is cleared
	hba.regs[kWindow + 0x08] = 0x2;
	hba.log.clear();
	EXPECT_EQ(ata_ahci_status(chdev[0]), 0);
	EXPECT_TRUE(hba.log.empty());
	// both pending: port 0 acknowledges its own bit only
	hba.regs[kWindow + 0x08] = 0x3;
	hba.regs[port_reg(0, 0x10)] = 0x00000001;
	hba.regs[port_reg(0, 0x38)] = 0;
	hba.regs[port_reg(0, 0x30)] = 0x00000002;
	EXPECT_EQ(ata_ahci_status(chdev[0]), 1);
	EXPECT_TRUE(hba.wrote(kWindow + 0x08, 0x1));
	EXPECT_FALSE(hba.wrote(kWindow + 0x08, 0x3));
	EXPECT_TRUE(hba.wrote(port_reg(0, 0x10), 0x1));
	EXPECT_TRUE(hba.wrote(port_reg(0, 0x30), 0x2));
	// the command still running (port 1's interrupt pending)
	hba.regs[kWindow + 0x08] = 0x2;
	hba.regs[port_reg(1, 0x10)] = 0x1;
	hba.regs[port_reg(1, 0x38)] = 0x1;
	EXPECT_EQ(ata_ahci_status(chdev[1]), 0);
	// hot-plug: connect change, PHY-ready change with the link down or up
	const struct {
		uint32_t is, ssts;
		int action;
	} rows[] = {{0x00000040, 0x000, 1}, {0x00400000, 0x000, 2}, {0x00400000, 0x123, 0},
		    {0x00400040, 0x000, 1},
		    // a command's register FIS alone: no event, no report
		    {0x00000001, 0x000, 0}};
	for (const auto &r : rows) {
		hba.regs[kWindow + 0x08] = 0x1;
		hba.regs[port_reg(0, 0x10)] = r.is;
		hba.sstatus[0] = {r.ssts};
		size_t before = queued().size();
		fake::console.clear();
		ata_ahci_status(chdev[0]);
		EXPECT_EQ(fake::console.find("ata_ahci_intr"), std::string::npos) << std::hex << r.is;
		auto q = queued();
		ASSERT_EQ(q.size(), before + (r.action ? 1 : 0)) << std::hex << r.is;
		if (r.action) {
			EXPECT_EQ(q.back(), std::make_pair(chdev[0], r.action));
		}
	}
	// a fatal status is reported
	fake::console.clear();
	hba.regs[kWindow + 0x08] = 0x1;
	hba.regs[port_reg(0, 0x10)] = 0x80000000;
	hba.sstatus[0] = {0x113};
	ata_ahci_status(chdev[0]);
	EXPECT_NE(fake::console.find("ata_ahci_intr status=80000000 sstatus=00000113"),
		  std::string::npos);
}

TEST_F(AtaAhci, SataSetmodeBySataCapability)
{
	ports();
	atadev.identify_data[53] = 0x0006;
	atadev.identify_data[63] = 0x0007;
	atadev.identify_data[88] = 0x007f;
	const struct {
		uint16_t w76;
		uint32_t ssts;
		int result;  // SET FEATURES' answer
		int sent, want;
	} rows[] = {
	    // A parallel disk behind a bridge: UDMA100 at most, kept only
	    // when the disk took it.
	    {0x0000, 0x123, 0, ATA_UDMA5, ATA_UDMA5},
	    {0xffff, 0x123, 0, ATA_UDMA5, ATA_UDMA5},
	    {0x0000, 0x123, EIO, ATA_UDMA5, ATA_PIO0},
	    // A SATA disk: UDMA133 asked, the link's speed kept whatever the
	    // answer.
	    {0x0106, 0x123, 0, ATA_UDMA6, ATA_SA300},
	    {0x0106, 0x113, 0, ATA_UDMA6, ATA_SA150},
	    {0x0106, 0x123, EIO, ATA_UDMA6, ATA_SA300},
	};
	struct Restore {
		~Restore() { atastub::controlcmd_result = ENXIO; }
	} restore;
	for (const auto &r : rows) {
		atadev.identify_data[76] = r.w76;
		atadev.mode = ATA_PIO0;
		hba.sstatus[0] = {r.ssts};
		atastub::controlcmd_result = r.result;
		atastub::controlcmds.clear();
		ata_sata_setmode(disk, ATA_DMA_MAX);
		ASSERT_EQ(atastub::controlcmds.size(), 1u) << r.w76;
		const auto &c = atastub::controlcmds[0];
		EXPECT_EQ(c.dev, disk);
		EXPECT_EQ(c.command, 0xef);
		EXPECT_EQ(c.feature, 3);
		EXPECT_EQ(c.count, r.sent) << r.w76 << " " << r.result;
		EXPECT_EQ(atadev.mode, r.want) << r.w76 << " " << r.result;
	}
	// A bridged disk that does no more than UDMA66 gets that.
	atadev.identify_data[76] = 0;
	atadev.identify_data[88] = 0x001f;
	atastub::controlcmd_result = 0;
	atastub::controlcmds.clear();
	ata_sata_setmode(disk, ATA_DMA_MAX);
	ASSERT_EQ(atastub::controlcmds.size(), 1u);
	EXPECT_EQ(atastub::controlcmds[0].count, ATA_UDMA4);
	EXPECT_EQ(atadev.mode, ATA_UDMA4);
}

} // namespace
