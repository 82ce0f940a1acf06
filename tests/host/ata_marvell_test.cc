// Marvell SATA chips against a register model: the chip set-up writes, a
// port's registers and engine set-up on both generations, request entries
// in the ring and the in-pointer's wrap, responses read where the engine
// wrote them (the ring at 0x400 of the work buffer) and the out-pointer
// caught up, the cause acknowledgement, and a wedged engine bounded.

#include "ata_pci_model.h"

#include <map>

namespace {

using atamodel::Bus;
using atamodel::Fn;

constexpr uint32_t kWindow = 0xf8000000;
constexpr uint32_t kWorkBus = 0x00400000; // 1 KB aligned, as the ring base must be
constexpr uint32_t kSgBus = 0x00500000;

// Port block of port p, as the data sheet places it (independent of the
// driver's arithmetic): host block 0 at 0x20000 for ports 0-3, 1 at
// 0x30000 for 4-7, ports 0x2000 apart after the block's first 0x2000.
const uint32_t kPortBase[8] = {0x22000, 0x24000, 0x26000, 0x28000,
			       0x32000, 0x34000, 0x36000, 0x38000};

struct Marvell {
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> log;
	bool stop_sticks = false; // the engine never reports stopped
	uint32_t read(uint32_t a)
	{
		return regs[a];
	}
	void write(uint32_t a, uint32_t v)
	{
		log.emplace_back(a, v);
		uint32_t off = (a - kWindow) & 0x1fff;
		if (off == 0x028 && (a - kWindow) >= 0x22000) { // engine command
			if (v & 1)
				regs[a] = 1;
			else if ((v & 2) && !stop_sticks)
				regs[a] = 0;
			return;
		}
		regs[a] = v;
	}
	uint32_t &at(uint32_t off) { return regs[kWindow + off]; }
	int writes_to(uint32_t off) const
	{
		int n = 0;
		for (const auto &w : log)
			n += w.first == kWindow + off;
		return n;
	}
	bool wrote(uint32_t off, uint32_t v) const
	{
		for (const auto &w : log)
			if (w.first == kWindow + off && w.second == v)
				return true;
		return false;
	}
};

struct Load {
	int calls = 0;
	int error = 0;
	void *table = nullptr;
	int dir = 0;
};
Load load_state;

int fake_load(device_t, void *, uint32_t, int dir, void *addr, int *nsegs)
{
	load_state.calls++;
	load_state.table = addr;
	load_state.dir = dir;
	*nsegs = load_state.error ? 0 : 1;
	return load_state.error;
}

int unloads;
int fake_unload(device_t)
{
	unloads++;
	return 0;
}

class AtaMarvell : public Bus {
protected:
	Marvell chip;
	Fn *fn = nullptr;
	struct ata_pci_controller *hc = nullptr;
	struct ata_channel ch = {};
	struct ata_dma dma = {};
	alignas(1024) uint8_t work[ATA_DMA_WORK_SIZE] = {};
	uint8_t sg[64] = {};
	struct ata_device atadev = {};
	device_t chdev = nullptr, disk = nullptr;

	void SetUp() override
	{
		Bus::SetUp();
		fake::bus_space.read = [this](uint32_t, uint32_t a, int) { return chip.read(a); };
		fake::bus_space.write = [this](uint32_t, uint32_t a, int, uint32_t v) {
			chip.write(a, v);
		};
		load_state = {};
		unloads = 0;
	}
	void chipinit(uint32_t devid)
	{
		fn = &ctlr(bus_a, devid, 0, 4);
		fn->window = kWindow;
		fn->window_rid = PCIR_BAR(0);
		fn->put(PCIR_COMMAND, 2, 0x0407);
		hc = softc(*fn);
		ASSERT_EQ(ata_marvell_ident(fn->dev), 0);
		hc->legacy = 1; // interrupts per channel: the model has no IRQ
		ASSERT_EQ(hc->chipinit(fn->dev), 0);
	}
	void port(int unit)
	{
		chdev = device_add_child(fn->dev, nullptr, -1);
		ch.unit = unit;
		ch.dev = chdev;
		dma.work = work;
		dma.work_bus = kWorkBus;
		dma.sg = sg;
		dma.sg_bus = kSgBus;
		dma.load = fake_load;
		dma.unload = fake_unload;
		ch.dma = &dma;
		device_set_softc(chdev, &ch);
		ASSERT_EQ(hc->allocate(chdev), 0);
		disk = device_add_child(chdev, nullptr, -1);
		atadev.dev = disk;
		device_set_softc(disk, &atadev);
	}
	struct ata_request request(uint8_t cmd, uint64_t lba, uint16_t count, uint32_t flags)
	{
		struct ata_request r = {};
		callout_init(&r.callout, 1);
		r.dev = disk;
		r.parent = chdev;
		r.u.ata.command = cmd;
		r.u.ata.lba = lba;
		r.u.ata.count = count;
		r.flags = flags;
		r.bytecount = count * 512u;
		return r;
	}
};

extern "C" {
int ata_marvell_allocate(device_t dev);
int ata_marvell_status(device_t dev);
int ata_marvell_begin_transaction(struct ata_request *request);
int ata_marvell_end_transaction(struct ata_request *request);
void ata_marvell_dmasetprd(void *xsc, bus_dma_segment_t *segs, int nsegs, int error);
}

TEST_F(AtaMarvell, ChipSetUpOnFourAndEightPorts)
{
	static const struct {
		uint32_t devid;
		int ports;
	} chips[] = {{0x504111ab, 4}, {0x608111ab, 8}};
	for (const auto &c : chips) {
		chip = {};
		chipinit(c.devid);
		EXPECT_EQ(hc->channels, c.ports);
		EXPECT_EQ(hc->allocate, ata_marvell_allocate);
		EXPECT_EQ(hc->setmode, ata_sata_setmode);
		// masks off first, causes cleared, then the masks the chip runs with
		ASSERT_GE(chip.log.size(), 2u);
		EXPECT_EQ(chip.log[0], std::make_pair(kWindow + 0x1d64, 0u));
		EXPECT_EQ(chip.log[1], std::make_pair(kWindow + 0x1d5c, 0u));
		EXPECT_TRUE(chip.wrote(0x20014, 0));
		EXPECT_EQ(chip.writes_to(0x30014), c.ports > 4 ? 1 : 0);
		EXPECT_TRUE(chip.wrote(0x1d58, 0));
		EXPECT_EQ(chip.at(0x1d5c), 0x7fffffu);
		EXPECT_EQ(chip.at(0x1d64), 0xff41feffu);
		EXPECT_EQ(fn->get(PCIR_COMMAND, 2), 0x0007u);
	}
	// no window: no set-up
	Fn &bare = ctlr(bus_a, 0x604111ab, 0, 6);
	ASSERT_EQ(ata_marvell_ident(bare.dev), 0);
	softc(bare)->legacy = 1;
	EXPECT_EQ(softc(bare)->chipinit(bare.dev), ENXIO);
}

TEST_F(AtaMarvell, PortRegistersAndEngineSetUp)
{
	static const struct {
		uint32_t devid;
		int unit;
		uint32_t sstatus;
		bool sactive;
	} rows[] = {{0x508011ab, 2, 0x20300, false}, // generation 5: in the host block
		    {0x608111ab, 5, 0x34300, true},  // generation 6: in the port block
		    {0x608111ab, 0, 0x22300, true}};
	for (const auto &r : rows) {
		chip = {};
		ch = {};
		chipinit(r.devid);
		chip.log.clear();
		port(r.unit);
		uint32_t b = kPortBase[r.unit];
		for (int i = 0; i <= 7; i++)
			EXPECT_EQ(ch.regs[i].offset, (int)(b + 0x100 + 4 * i)) << i;
		EXPECT_EQ(ch.regs[ATA_CONTROL].offset, (int)(b + 0x120));
		EXPECT_EQ(ch.regs[ATA_SSTATUS].offset, (int)r.sstatus);
		EXPECT_EQ(ch.regs[ATA_SERROR].offset, (int)r.sstatus + 4);
		EXPECT_EQ(ch.regs[ATA_SCONTROL].offset, (int)r.sstatus + 8);
		if (r.sactive) {
			EXPECT_EQ(ch.regs[ATA_SACTIVE].offset, (int)(b + 0x350));
		}
		EXPECT_EQ(ch.flags & (ATA_CH_NO_SLAVE | ATA_CH_PIO16),
			  ATA_CH_NO_SLAVE | ATA_CH_PIO16);
		EXPECT_EQ(ch.hw.begin_transaction, ata_marvell_begin_transaction);
		EXPECT_EQ(ch.hw.status, ata_marvell_status);
		EXPECT_EQ(chip.at(b + 0x000), 0x2800u);
		EXPECT_EQ(chip.at(b + 0x014), kWorkBus);
		EXPECT_EQ(chip.at(b + 0x018), 0u);
		EXPECT_EQ(chip.at(b + 0x024), kWorkBus + 0x400);
		EXPECT_EQ(chip.at(b + 0x00c), 0xffffffffu);
		// stopped first, started last
		EXPECT_EQ(chip.log.front(), std::make_pair(kWindow + b + 0x028, 2u));
		EXPECT_EQ(chip.log.back(), std::make_pair(kWindow + b + 0x028, 1u));
	}
}

// The request entry as the chip reads it: table address, direction, then
// (value, register) pairs of a 48-bit command, the last one flagged.
void expect_entry(const uint8_t *e, uint8_t control, uint64_t lba, uint16_t count, uint8_t cmd)
{
	const uint8_t want[32] = {
	    (uint8_t)kSgBus, (uint8_t)(kSgBus >> 8), (uint8_t)(kSgBus >> 16),
	    (uint8_t)(kSgBus >> 24), 0, 0, 0, 0, control, 0,
	    (uint8_t)(count >> 8), 0x12, (uint8_t)count, 0x12,
	    (uint8_t)(lba >> 24), 0x13, (uint8_t)lba, 0x13,
	    (uint8_t)(lba >> 32), 0x14, (uint8_t)(lba >> 8), 0x14,
	    (uint8_t)(lba >> 40), 0x15, (uint8_t)(lba >> 16), 0x15,
	    (uint8_t)(0xe0 | ((lba >> 24) & 0xf)), 0x16, cmd, 0x97, 0, 0};
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(e[i], want[i]) << "byte " << i;
}

TEST_F(AtaMarvell, RequestEntriesAndInPointerWrap)
{
	chipinit(0x608111ab);
	port(1);
	uint32_t b = kPortBase[1];
	struct ata_request rd = request(0xc8, 0x123456789aull, 0x0102, ATA_R_READ | ATA_R_DMA);
	EXPECT_EQ(ata_marvell_begin_transaction(&rd), 0);
	EXPECT_EQ(load_state.table, (void *)sg);
	EXPECT_NE(load_state.dir, 0);
	expect_entry(work, 0x0f, 0x123456789aull, 0x0102, 0xc8);
	EXPECT_EQ(chip.at(b + 0x014), kWorkBus | (1u << 5));
	// the last slot, then the pointer wraps to the first
	chip.at(b + 0x014) = kWorkBus | (31u << 5);
	struct ata_request wr = request(0xca, 0x0000000a0b0cull, 8, ATA_R_WRITE | ATA_R_DMA);
	EXPECT_EQ(ata_marvell_begin_transaction(&wr), 0);
	expect_entry(work + 31 * 32, 0x0e, 0x0a0b0c, 8, 0xca);
	EXPECT_EQ(chip.at(b + 0x014), kWorkBus);
	// the engine was off: started before the entry is handed over
	chip.at(b + 0x028) = 0;
	chip.log.clear();
	EXPECT_EQ(ata_marvell_begin_transaction(&rd), 0);
	ASSERT_GE(chip.log.size(), 2u);
	EXPECT_EQ(chip.log[0], std::make_pair(kWindow + b + 0x028, 1u));
	// a load that fails finishes the request with its error
	load_state.error = EFBIG;
	struct ata_request bad = request(0xc8, 0, 1, ATA_R_READ | ATA_R_DMA);
	EXPECT_EQ(ata_marvell_begin_transaction(&bad), 1);
	EXPECT_EQ(bad.result, EFBIG);
	EXPECT_NE(fake::console.find("setting up DMA failed"), std::string::npos);
	// any other command stops the engine for the task file
	chip.at(b + 0x028) = 1;
	chip.log.clear();
	struct ata_request ident = request(0xec, 0, 0, ATA_R_READ);
	ata_marvell_begin_transaction(&ident);
	EXPECT_TRUE(chip.wrote(b + 0x028, 2));
	EXPECT_EQ(chip.at(b + 0x028), 0u);
}

TEST_F(AtaMarvell, ResponsesAtTheRingAndCauseAcknowledged)
{
	chipinit(0x608111ab);
	port(6); // host block 1, bit 2 of its cause
	uint32_t b = kPortBase[6], cause = 0x30014;
	static const struct {
		int out, in; // response ring indexes
		uint8_t status;
		bool done;
	} rows[] = {{0, 1, 0x50, true}, {7, 8, 0x51, false}, {31, 0, 0x50, true}};
	for (const auto &r : rows) {
		memset(work + 0x400, 0xee, 0x100);
		work[0x400 + 8 * r.out + 3] = r.status;
		chip.at(b + 0x020) = (uint32_t)r.in << 3;
		chip.at(b + 0x024) = (kWorkBus + 0x400) | ((uint32_t)r.out << 3);
		chip.at(cause) = 0x404 | 0x10; // this port's done and device bits, another's
		struct ata_request q = request(0xc8, 0, 4, ATA_R_READ | ATA_R_DMA);
		int before = unloads;
		EXPECT_EQ(ata_marvell_end_transaction(&q), 1);
		EXPECT_EQ(q.status, r.status);
		EXPECT_EQ(q.donecount, r.done ? 2048u : 0u);
		EXPECT_EQ(unloads, before + 1);
		EXPECT_EQ(chip.at(b + 0x024), (kWorkBus + 0x400) | ((uint32_t)r.in << 3));
		// zeros only at this port's two bits
		EXPECT_EQ(chip.at(cause), ~0x404u);
	}
	// a timed-out request counts nothing
	work[0x400 + 3] = 0x50;
	chip.at(b + 0x020) = 1u << 3;
	chip.at(b + 0x024) = kWorkBus + 0x400;
	chip.at(cause) = 0x4;
	struct ata_request late = request(0xc8, 0, 4, ATA_R_READ | ATA_R_DMA | ATA_R_TIMEOUT);
	EXPECT_EQ(ata_marvell_end_transaction(&late), 1);
	EXPECT_EQ(late.donecount, 0u);
}

TEST_F(AtaMarvell, StatusBitsOfLowAndHighPorts)
{
	chipinit(0x608111ab);
	static const struct {
		int unit;
		uint32_t err_bit, done_bit;
	} rows[] = {{0, 1u << 0, 1u << 1}, {3, 1u << 6, 1u << 7}, {4, 1u << 9, 1u << 10},
		    {7, 1u << 15, 1u << 16}};
	for (const auto &r : rows) {
		ch = {};
		port(r.unit);
		chip.at(0x1d60) = r.done_bit;
		EXPECT_EQ(ata_marvell_status(chdev), 1) << r.unit;
		chip.at(0x1d60) = r.err_bit;
		chip.at(kPortBase[r.unit] + 0x008) = 0x1;
		EXPECT_EQ(ata_marvell_status(chdev), 0) << r.unit;
		EXPECT_EQ(chip.at(kPortBase[r.unit] + 0x008), 0u) << r.unit; // error cause cleared
		chip.at(0x1d60) = ~(r.err_bit | r.done_bit);
		EXPECT_EQ(ata_marvell_status(chdev), 0) << r.unit;
	}
	// An engine error of bit 3 asks for the device's removal, one of bit 4
	// for a new device: the event tasks wait on a held queue here.
	struct taskqueue held = {};
	held.tq_last = &held.tq_first;
	held.tq_name = "thread";
	held.tq_enqueue = [](void *) {};
	mtx_init(&held.tq_mutex, "taskqueue", nullptr, MTX_DEF);
	struct taskqueue *saved = taskqueue_thread;
	taskqueue_thread = &held;
	struct event_view { // the event task's record: task, device, action
		struct task task;
		device_t dev;
		int action;
	};
	// The event task's actions: 1 attach, 2 detach; -1 no task.
	struct Event {
		uint32_t cause;
		int action;
	};
	static const Event events[] = {{1u << 3, 2}, {1u << 4, 1}, {1u << 2, -1}, {1u << 5, -1}};
	for (const auto &r : rows) {
		for (const auto &e : events) {
			ch = {};
			port(r.unit);
			chip.at(0x1d60) = r.err_bit;
			chip.at(kPortBase[r.unit] + 0x008) = e.cause;
			ata_marvell_status(chdev);
			struct task *t = held.tq_first;
			if (e.action < 0) {
				EXPECT_EQ(t, nullptr) << r.unit << " " << e.cause;
				continue;
			}
			ASSERT_NE(t, nullptr) << r.unit << " " << e.cause;
			EXPECT_EQ(t->ta_link, nullptr);
			auto *v = (event_view *)t->ta_context;
			EXPECT_EQ(v->dev, chdev);
			EXPECT_EQ(v->action, e.action) << r.unit << " " << e.cause;
			held.tq_first = nullptr;
			held.tq_last = &held.tq_first;
			free(v, M_ATA);
		}
	}
	taskqueue_thread = saved;
	mtx_destroy(&held.tq_mutex);
}

TEST_F(AtaMarvell, WedgedEngineFailsTheResetAndTheRequest)
{
	chipinit(0x608111ab);
	port(0);
	ch.devices = 1;
	chip.stop_sticks = true;
	chip.at(kPortBase[0] + 0x028) = 1;
	fake::console.clear();
	hc->reset(chdev);
	EXPECT_EQ(ch.devices, 0);
	EXPECT_NE(fake::console.find("EDMA stop timeout"), std::string::npos);
	struct ata_request ident = request(0xec, 0, 0, ATA_R_READ);
	EXPECT_EQ(ata_marvell_begin_transaction(&ident), 1);
	EXPECT_EQ(ident.result, EIO);
}

TEST_F(AtaMarvell, ScatterGatherEntriesMarkTheLast)
{
	uint32_t table[12] = {};
	bus_dma_segment_t segs[3] = {{0x1000, 0x200}, {0x8000, 0x1000}, {0x20000, 0x40}};
	struct ata_dmasetprd_args args = {table, 0, 0};
	ata_marvell_dmasetprd(&args, segs, 3, 0);
	EXPECT_EQ(args.nsegs, 3);
	const uint32_t want[12] = {0x1000, 0x200, 0, 0, 0x8000, 0x1000, 0, 0,
				   0x20000, 0x80000040, 0, 0};
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(table[i], want[i]) << i;
	ata_marvell_dmasetprd(&args, segs, 3, EFBIG);
	EXPECT_EQ(args.error, EFBIG);
}

} // namespace
