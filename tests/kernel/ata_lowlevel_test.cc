// The task-file channel's reset and wait against a register model behind
// bus space: which devices a reset finds (ATA and packet signatures,
// devices busy for a while, a floating bus that reads the same byte
// everywhere, a channel without a slave), the reset pulse on the control
// register, the waits for a device that stays busy or never shows the
// bits asked for, transactions that fail to start, and a control
// command's answer read back from the task file.

#include "dev/ata/ata-all.h"
#include "dev/ata/ata-pci.h"
#include "i386/include/bus_sim.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/reboot.h"
#include "sys/rman.h"
#include "sys/systm.h"

namespace {

constexpr u_long BASE = 0xb700; // ports 0-7 the task file, 8 control/alternate status

// One device as the registers show it once the reset is over.
struct Dev {
	bool floating;	 // nothing drives the bus: every register reads `fixed`
	uint8_t fixed;
	uint8_t err, lsb, msb, status;
	int busy_polls;	 // status reads after the reset that still say BUSY
};

struct Model {
	Dev dev[2];
	int sel;
	bool reset_seen;
	uint8_t control[8];
	int ncontrol;
	bool slave_selected;
	int drive_writes[2];
	int polls[2];	 // passes of the reset's wait that read a device's signature
	int altstat_reads;
	uint8_t bmstat;	 // the bus-master status (port 12) and what was written to it
	int bm_writes;
	uint8_t bm_written;
	// the task file a command leaves: count, sector, cylinder low and
	// high, drive; [1] what reads back with the high-order bit set
	uint8_t tf[2][5];
	bool taskfile;
	uint8_t last_control;
	// the last two values written to each task-file register (0-7)
	uint8_t written[8], before[8];
	// data-register accesses by width (2 or 4 bytes) and the bytes written
	int data_in[5], data_out[5];
	uint32_t out_sum;
};
Model model;

uint8_t status_of(Dev &d)
{
	if (d.floating)
		return d.fixed;
	if (model.reset_seen && d.busy_polls > 0) {
		d.busy_polls--;
		return ATA_S_BUSY;
	}
	return d.status;
}

uint32_t reg_read(void *, uint32_t off, int width)
{
	Dev &d = model.dev[model.sel];
	if (off == 0 && width >= 2 && width <= 4) {
		model.data_in[width]++;
		return width == 4 ? 0x04030201u : 0x0201u;
	}
	if (off == 12)
		return model.bmstat;
	if (model.taskfile && off >= 2 && off <= 6)
		return model.tf[(model.last_control & ATA_A_HOB) ? 1 : 0][off - 2];
	switch (off) {
	case 1:
		return d.floating ? d.fixed : d.err;
	case 4:
		if (model.reset_seen)
			model.polls[model.sel]++;
		return d.floating ? d.fixed : d.lsb;
	case 5:
		return d.floating ? d.fixed : d.msb;
	case 8:
		model.altstat_reads++;
		return status_of(d);
	case 7:
		return status_of(d);
	default:
		return d.floating ? d.fixed : 0;
	}
}

void reg_write(void *, uint32_t off, int width, uint32_t v)
{
	if (off == 0 && width >= 2 && width <= 4) {
		model.data_out[width]++;
		for (int i = 0; i < width; i++)
			model.out_sum += (v >> (8 * i)) & 0xff;
		return;
	}
	if (off < 8) {
		model.before[off] = model.written[off];
		model.written[off] = (uint8_t)v;
	}
	if (off == 12) {
		model.bm_writes++;
		model.bm_written = (uint8_t)v;
	} else if (off == 6) {
		model.sel = (v >> 4) & 1;
		model.slave_selected |= model.sel == 1;
		model.drive_writes[model.sel]++;
	} else if (off == 8) {
		model.last_control = (uint8_t)v;
		if (model.ncontrol < 8)
			model.control[model.ncontrol++] = (uint8_t)v;
		if (v & ATA_A_RESET)
			model.reset_seen = true;
	}
}

const struct bus_sim_ops ops = {reg_read, reg_write};

u_int log_mark()
{
	return msgbufp->msg_wseq;
}

struct Chan {
	device_t dev = nullptr;
	struct ata_channel ch = {};
	struct resource res = {};
	Chan()
	{
		if (bus_sim_register(SYS_RES_IOPORT, BASE, 16, &ops, nullptr, nullptr) != 0)
			return;
		dev = device_add_child(root_bus, nullptr, -1);
		if (dev == nullptr)
			return;
		device_set_softc(dev, &ch);
		ch.dev = dev;
		rman_set_bustag(&res, I386_BUS_SPACE_SIM_IO);
		rman_set_bushandle(&res, BASE);
		for (int i = ATA_DATA; i <= ATA_COMMAND; i++)
			ch.regs[i] = {&res, i};
		ch.regs[ATA_ERROR] = {&res, 1};
		ch.regs[ATA_IREASON] = {&res, 2};
		ch.regs[ATA_STATUS] = {&res, 7};
		ch.regs[ATA_ALTSTAT] = {&res, 8};
		ch.regs[ATA_CONTROL] = {&res, 8};
	}
	~Chan()
	{
		if (dev != nullptr) {
			device_set_softc(dev, nullptr);
			device_delete_child(root_bus, dev);
		}
		bus_sim_unregister(SYS_RES_IOPORT, BASE);
	}
};

const Dev ata_disk = {false, 0, 0x01, 0x00, 0x00, ATA_S_READY | ATA_S_DSC, 0};
const Dev packet_dev = {false, 0, 0x01, 0x14, 0xeb, 0x00, 0};
const Dev absent = {true, 0xff, 0, 0, 0, 0, 0};

} // namespace

KTEST(ata_generic_reset_finds_devices)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot"); // no machine's controller needed
	Dev slow = ata_disk;
	slow.busy_polls = 5;
	Dev float7f = {true, 0x7f, 0, 0, 0, 0, 0};
	Dev a5 = {true, 0xa5, 0, 0, 0, 0, 0};
	Dev float80 = {true, 0x80, 0, 0, 0, 0, 0};
	Dev sata_like = {false, 0, 0x01, 0x14, 0x00, ATA_S_READY, 0};
	const struct {
		const char *what;
		Dev master, slave;
		int flags;
		int devices;
		bool pulse;	 // the reset is driven on the control register
		int polls[2];	 // passes that read each device, -1 not counted
	} cases[] = {
	    {"an ATA master alone", ata_disk, absent, 0, ATA_ATA_MASTER, true, {1, 0}},
	    {"packet master, ATA slave", packet_dev, ata_disk, 0, ATA_ATAPI_MASTER | ATA_ATA_SLAVE,
	     true, {1, 1}},
	    {"ATA master, packet slave", ata_disk, packet_dev, 0, ATA_ATA_MASTER | ATA_ATAPI_SLAVE,
	     true, {1, 1}},
	    {"a master busy for a while", slow, absent, 0, ATA_ATA_MASTER, true, {6, 0}},
	    {"half a packet signature", sata_like, absent, 0, ATA_ATA_MASTER, true, {1, 0}},
	    // the same byte everywhere: dropped after 10 passes, the slave
	    // once the master is out
	    {"a floating bus", float7f, float7f, 0, 0, true, {12, 1}},
	    {"status 0xa5", a5, absent, 0, 0, false, {0, 0}},
	    {"no slave on the channel", ata_disk, ata_disk, ATA_CH_NO_SLAVE, ATA_ATA_MASTER, true,
	     {1, 0}},
	    // the same byte with BUSY: dropped after 100 passes
	    {"a floating bus reading busy", float80, ata_disk, ATA_CH_NO_SLAVE, 0, true, {102, 0}},
	};
	for (const auto &c : cases) {
		model = {};
		model.dev[0] = c.master;
		model.dev[1] = c.slave;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		chan.ch.flags = c.flags;
		chan.ch.devices = 0xf;
		ata_generic_reset(chan.dev);
		if (chan.ch.devices != c.devices)
			printf("reset case %s: devices %#x\n", c.what, chan.ch.devices);
		KT_CHECK_EQ(chan.ch.devices, c.devices);
		if (c.pulse) {
			KT_REQUIRE(model.ncontrol >= 2);
			KT_CHECK_EQ(model.control[0], ATA_A_IDS | ATA_A_RESET);
			KT_CHECK_EQ(model.control[1], ATA_A_IDS);
		} else {
			KT_CHECK_EQ(model.ncontrol, 0);
		}
		KT_CHECK(!(c.flags & ATA_CH_NO_SLAVE) || !model.slave_selected);
		for (int i = 0; i < 2; i++) {
			if (model.polls[i] != c.polls[i])
				printf("reset case %s: device %d read %d times\n", c.what, i,
				       model.polls[i]);
			KT_CHECK_EQ(model.polls[i], c.polls[i]);
		}
	}
}

KTEST(ata_wait_outcomes)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot"); // no machine's controller needed
	struct ata_device master = {}, slave = {};
	slave.unit = ATA_SLAVE;
	const struct {
		const char *what;
		Dev d;
		struct ata_device *atadev;
		uint8_t mask;
		int result;
		int reads;	 // of the alternate status: 10 us steps to 1 ms, then 1 ms
	} cases[] = {
	    {"ready, nothing asked", ata_disk, &master, 0, 0, 1},
	    {"an error, nothing asked", {false, 0, 0, 0, 0, ATA_S_READY | ATA_S_ERROR, 0}, &master, 0,
	     1, 1},
	    {"ready with DRQ asked", {false, 0, 0, 0, 0, ATA_S_READY | ATA_S_DRQ, 0}, &master,
	     ATA_S_READY | ATA_S_DRQ, 0, 2},
	    {"DRQ never comes", ata_disk, &master, ATA_S_READY | ATA_S_DRQ, -3, 5001},
	    {"busy for ever", {true, ATA_S_BUSY | ATA_S_READY, 0, 0, 0, 0, 0}, &master, 0, -2,
	     101 + 999},
	    {"nobody answers the slave", absent, &slave, 0, -2, 1000},
	};
	for (const auto &c : cases) {
		model = {};
		model.dev[0] = model.dev[1] = c.d;
		model.sel = c.atadev->unit ? 1 : 0;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		int r = ata_wait(&chan.ch, c.atadev, c.mask);
		if (r != c.result)
			printf("wait case %s: %d\n", c.what, r);
		KT_CHECK_EQ(r, c.result);
		if (model.altstat_reads != c.reads)
			printf("wait case %s: %d reads\n", c.what, model.altstat_reads);
		KT_CHECK_EQ(model.altstat_reads, c.reads);
	}
	// a bus reading 0xff has its device selected again at every look
	KT_CHECK_EQ(model.drive_writes[1], 1000);
}

namespace {

// The DMA engine's operations as the begin step calls them.
struct Engine {
	int load_error, start_error;
	int loads, starts, unloads;
} engine;
struct ata_dma dma_rec;

int fake_load(device_t, void *, uint32_t, int, void *, int *)
{
	engine.loads++;
	if (engine.load_error == 0)
		dma_rec.flags |= ATA_DMA_LOADED;
	return engine.load_error;
}
int fake_start(device_t)
{
	engine.starts++;
	return engine.start_error;
}
int fake_unload(device_t)
{
	engine.unloads++;
	dma_rec.flags &= ~ATA_DMA_LOADED;
	return 0;
}

bool logged_since(u_int mark, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	if (!found)
		printf("not logged: \"%s\"\n", text);
	free(buf, M_TEMP);
	return found;
}

} // namespace

// Starting a transaction on the task-file registers when something fails:
// a write whose device never asks for data, a DMA map or engine that
// refuses, a command that cannot be issued to a busy device, and a packet
// write by DMA on a channel that allows packet DMA for reads only (it goes
// by PIO, and here the device never takes its packet); each failure steps
// its count in the device's statistics.
KTEST(ata_begin_transaction_failures)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot"); // no machine's controller needed
	const struct {
		const char *what;
		uint32_t flags;
		uint8_t command;
		int chflags;
		Dev d;
		int load_error, start_error;
		int result;	 // ATA_TX_FINISHED with this result, or -1: continues
		const char *line;
		int loads, starts, unloads;
		// The failure counts of the device's statistics that step:
		// busy time-outs, refused commands, DMA loads, DMA starts.
		uint32_t busy, issue, load, start;
		uint8_t error;	 // the error register as the request keeps it
	} cases[] = {
	    {"a write without DRQ", ATA_R_WRITE, 0x30, 0, ata_disk, 0, 0, EIO,
	     "timeout waiting for write DRQ\n", 0, 0, 0, 1, 0, 0, 0, 0},
	    {"a DMA map refused", ATA_R_READ | ATA_R_DMA, 0xc8, 0, ata_disk, ENOMEM, 0, ENOMEM,
	     "setting up DMA failed\n", 1, 0, 0, 0, 0, 1, 0, 0},
	    {"a DMA engine refused", ATA_R_READ | ATA_R_DMA, 0xc8, 0, ata_disk, 0, 1, EIO,
	     "error starting DMA\n", 1, 1, 1, 0, 0, 0, 1, 0},
	    {"a DMA read under way", ATA_R_READ | ATA_R_DMA, 0xc8, 0, ata_disk, 0, 0, -1, nullptr, 1,
	     1, 0, 0, 0, 0, 0, 0},
	    {"a device busy for ever", ATA_R_READ, 0x20, 0,
	     {true, ATA_S_BUSY | ATA_S_READY, 0, 0, 0, 0, 0}, 0, 0, EIO,
	     "error issuing READ command\n", 0, 0, 0, 1, 1, 0, 0, 0},
	    {"a packet write by DMA on a read-only channel", ATA_R_ATAPI | ATA_R_WRITE | ATA_R_DMA,
	     0, ATA_CH_ATAPI_DMA_RO, ata_disk, 0, 0, EIO, "timeout waiting for ATAPI ready\n", 0, 0,
	     0, 0, 0, 0, 0, 0},
	    // A device reset finishes at once; the error register is read
	    // only when the status shows an error.
	    {"a device reset refused", 0, 0x08, 0,
	     {false, 0, ATA_E_ABORT, 0, 0, ATA_S_READY | ATA_S_ERROR, 0}, 0, 0, 0, nullptr, 0, 0, 0,
	     0, 0, 0, 0, ATA_E_ABORT},
	    {"a device reset done", 0, 0x08, 0, {false, 0, ATA_E_ABORT, 0, 0, ATA_S_READY, 0}, 0, 0, 0,
	     nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		printf("begin case %s\n", c.what);
		model = {};
		model.dev[0] = c.d;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		chan.ch.flags = c.chflags;
		mtx_init(&chan.ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		engine = {c.load_error, c.start_error, 0, 0, 0};
		dma_rec = {};
		dma_rec.load = fake_load;
		dma_rec.start = fake_start;
		dma_rec.unload = fake_unload;
		chan.ch.dma = &dma_rec;
		ata_generic_hw(chan.dev);
		static struct ata_device atadev;
		atadev = {};
		atadev.identify_data[0] = (c.flags & ATA_R_ATAPI) ? 0x8580 : 0x0040;
		// Unit 2: the last device with statistics of its own.
		device_t dev = device_add_child(chan.dev, nullptr, 2);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &atadev);
		struct ata_stat_rec *st = ata_stats_of(dev);
		KT_REQUIRE(st != nullptr);
		const struct ata_stat_rec before = *st;
		static char buf[4096];
		struct ata_request r = {};
		r.dev = dev;
		r.parent = chan.dev;
		r.u.ata.command = c.command;
		r.flags = c.flags;
		r.data = buf;
		r.bytecount = r.transfersize = 512;
		r.u.ata.count = 1;
		r.timeout = 5;
		callout_init_mtx(&r.callout, &chan.ch.state_lock, CALLOUT_RETURNUNLOCKED);
		u_int mark = log_mark();
		mtx_lock(&chan.ch.state_lock);
		int done = chan.ch.hw.begin_transaction(&r);
		mtx_unlock(&chan.ch.state_lock);
		if (c.result < 0) {
			KT_CHECK_EQ(done, ATA_TX_CONTINUES);
			KT_CHECK(callout_pending(&r.callout));
			callout_stop(&r.callout);
		} else {
			KT_CHECK_EQ(done, ATA_TX_FINISHED);
			KT_CHECK_EQ(r.result, c.result);
			KT_CHECK(!callout_pending(&r.callout));
		}
		if (c.line != nullptr)
			KT_CHECK(logged_since(mark, c.line));
		KT_CHECK_EQ(engine.loads, c.loads);
		KT_CHECK_EQ(engine.starts, c.starts);
		KT_CHECK_EQ(engine.unloads, c.unloads);
		if (c.chflags & ATA_CH_ATAPI_DMA_RO)
			KT_CHECK(!(r.flags & ATA_R_DMA));
		KT_CHECK_EQ(st->busy_timeout - before.busy_timeout, c.busy);
		KT_CHECK_EQ(st->cmd_issue_err - before.cmd_issue_err, c.issue);
		KT_CHECK_EQ(st->dma_load_err - before.dma_load_err, c.load);
		KT_CHECK_EQ(st->dma_start_err - before.dma_start_err, c.start);
		KT_CHECK_EQ(r.error, c.error);
		device_set_softc(dev, nullptr);
		device_delete_child(chan.dev, dev);
		mtx_destroy(&chan.ch.state_lock);
	}
}

// A control command's answer is read back from the task file even when it
// failed: 28-bit from the low registers and the drive's low nibble, 48-bit
// by halves with the high-order bit.
KTEST(ata_end_transaction_reads_the_task_file_back)
{
	const struct {
		const char *what;
		bool lba48;
		uint8_t status;
		uint64_t lba;
		uint16_t count;
	} cases[] = {
	    {"28-bit, failed", false, ATA_S_READY | ATA_S_ERROR, 0x9785634, 0x12},
	    {"28-bit", false, ATA_S_READY, 0x9785634, 0x12},
	    {"48-bit, failed", true, ATA_S_READY | ATA_S_ERROR, 0xcbaf0e785634ull, 0x2112},
	};
	for (const auto &c : cases) {
		printf("task file case %s\n", c.what);
		model = {};
		model.dev[0] = ata_disk;
		model.dev[0].status = c.status;
		model.dev[0].err = ATA_E_ABORT;
		model.taskfile = true;
		const uint8_t low[5] = {0x12, 0x34, 0x56, 0x78, 0xe9};
		const uint8_t high[5] = {0x21, 0x0e, 0xaf, 0xcb, 0xe9};
		memcpy(model.tf[0], low, 5);
		memcpy(model.tf[1], high, 5);
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		mtx_init(&chan.ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		ata_generic_hw(chan.dev);
		static struct ata_device atadev;
		atadev = {};
		atadev.flags = c.lba48 ? ATA_D_48BIT_ACTIVE : 0;
		device_t dev = device_add_child(chan.dev, nullptr, -1);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &atadev);
		struct ata_request r = {};
		r.dev = dev;
		r.parent = chan.dev;
		r.u.ata.command = 0xf8;
		r.flags = ATA_R_CONTROL;
		callout_init_mtx(&r.callout, &chan.ch.state_lock, CALLOUT_RETURNUNLOCKED);
		mtx_lock(&chan.ch.state_lock);
		int done = chan.ch.hw.end_transaction(&r);
		mtx_unlock(&chan.ch.state_lock);
		KT_CHECK_EQ(done, ATA_TX_FINISHED);
		KT_CHECK_EQ(r.status, c.status);
		KT_CHECK_EQ(r.error, (c.status & ATA_S_ERROR) ? ATA_E_ABORT : 0);
		if (r.u.ata.lba != c.lba)
			printf("  lba %#jx\n", (uintmax_t)r.u.ata.lba);
		KT_CHECK_EQ(r.u.ata.lba, c.lba);
		KT_CHECK_EQ(r.u.ata.count, c.count);
		if (c.lba48)
			KT_CHECK_EQ(model.last_control, ATA_A_4BIT); // back to the low half
		device_set_softc(dev, nullptr);
		device_delete_child(chan.dev, dev);
		mtx_destroy(&chan.ch.state_lock);
	}
}

// A PIO read's interrupt: the data waits for DRQ and READY, except
// for a packet device's IDENTIFY, whose device may never show READY; a
// read whose data never comes is a busy time-out of the device.
KTEST(ata_end_transaction_pio_blocks_wait_for_the_device)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot");
	const struct {
		const char *what;
		uint8_t command, status;
		uint32_t flags, bytes;
		int result;
		uint32_t busy, done;
		const char *line;
	} cases[] = {
	    {"packet IDENTIFY with DRQ alone", 0xa1, ATA_S_DRQ, ATA_R_READ, 512, 0, 0, 512, nullptr},
	    {"IDENTIFY with DRQ alone", 0xec, ATA_S_DRQ, ATA_R_READ, 512, EIO, 1, 0,
	     "timeout waiting for read DRQ\n"},
	    {"IDENTIFY with DRQ and READY", 0xec, ATA_S_DRQ | ATA_S_READY, ATA_R_READ, 512, 0, 0, 512,
	     nullptr},
	    // The first of two blocks went; the device never asks for the
	    // second: the status it shows then stands for the outcome.
	    {"a write's second block never asked for", 0x30, ATA_S_READY, ATA_R_WRITE, 1024, 0, 1,
	     512, "timeout waiting for write DRQ\n"},
	};
	for (const auto &c : cases) {
		printf("pio read case %s\n", c.what);
		model = {};
		model.dev[0] = ata_disk;
		model.dev[0].status = c.status;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		mtx_init(&chan.ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		ata_generic_hw(chan.dev);
		static struct ata_device atadev;
		atadev = {};
		device_t dev = device_add_child(chan.dev, nullptr, 2);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &atadev);
		struct ata_stat_rec *st = ata_stats_of(dev);
		KT_REQUIRE(st != nullptr);
		uint32_t busy = st->busy_timeout;
		static char buf[1024];
		struct ata_request r = {};
		r.dev = dev;
		r.parent = chan.dev;
		r.u.ata.command = c.command;
		r.flags = c.flags;
		r.data = buf;
		r.bytecount = c.bytes;
		r.transfersize = 512;
		callout_init_mtx(&r.callout, &chan.ch.state_lock, CALLOUT_RETURNUNLOCKED);
		u_int mark = log_mark();
		mtx_lock(&chan.ch.state_lock);
		int done = chan.ch.hw.end_transaction(&r);
		mtx_unlock(&chan.ch.state_lock);
		KT_CHECK_EQ(done, ATA_TX_FINISHED);
		KT_CHECK_EQ(r.result, c.result);
		KT_CHECK_EQ(r.donecount, c.done);
		KT_CHECK_EQ(r.status, c.status);
		KT_CHECK_EQ(st->busy_timeout - busy, c.busy);
		if (c.line != nullptr)
			KT_CHECK(logged_since(mark, c.line));
		device_set_softc(dev, nullptr);
		device_delete_child(chan.dev, dev);
		mtx_destroy(&chan.ch.state_lock);
	}
}

// PIO blocks through the data register: 32 bits at a time when the
// channel and the amount allow, else 16; a block shorter than what the
// device moves is padded with zero words (a write) or drained (a read),
// and said so; an odd amount drops its last byte.
KTEST(ata_pio_blocks_by_width)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot");
	const struct {
		const char *what;
		bool write;
		int length;
		uint32_t transfer;
		int chflags;
		int longs, words;	 // data-register accesses of 4 and 2 bytes
		const char *line;
	} cases[] = {
	    {"a read of a block", false, 512, 512, 0, 128, 0, nullptr},
	    {"a read on a 16-bit channel", false, 512, 512, ATA_CH_PIO16, 0, 256, nullptr},
	    {"an odd read", false, 511, 511, 0, 0, 255, nullptr},
	    {"a read the device overruns", false, 516, 512, 0, 128, 2,
	     "WARNING - READ read data overrun 516>512\n"},
	    {"a write of a block", true, 512, 512, 0, 128, 0, nullptr},
	    {"a write on a 16-bit channel", true, 512, 512, ATA_CH_PIO16, 0, 256, nullptr},
	    {"a write the device asks more of", true, 516, 512, 0, 128, 2,
	     "WARNING - WRITE write data underrun 516>512\n"},
	};
	for (const auto &c : cases) {
		printf("pio case %s\n", c.what);
		model = {};
		model.dev[0] = ata_disk;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		chan.ch.flags = c.chflags;
		ata_generic_hw(chan.dev);
		static struct ata_device atadev;
		atadev = {};
		device_t dev = device_add_child(chan.dev, nullptr, -1);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &atadev);
		static uint8_t buf[1024];
		memset(buf, 0x11, sizeof(buf));
		struct ata_request r = {};
		r.dev = dev;
		r.parent = chan.dev;
		r.u.ata.command = c.write ? 0x30 : 0x20;
		r.flags = c.write ? ATA_R_WRITE : ATA_R_READ;
		r.data = (caddr_t)buf;
		r.bytecount = sizeof(buf);
		r.transfersize = c.transfer;
		u_int mark = log_mark();
		if (c.write)
			ata_pio_write(&r, c.length);
		else
			ata_pio_read(&r, c.length);
		KT_CHECK_EQ(model.data_in[4] + model.data_out[4], c.longs);
		KT_CHECK_EQ(model.data_in[2] + model.data_out[2], c.words);
		KT_CHECK_EQ(c.write ? model.data_in[2] + model.data_in[4]
				    : model.data_out[2] + model.data_out[4], 0);
		if (c.write) {
			// The block's bytes, then zeros.
			KT_CHECK_EQ(model.out_sum, 0x11u * (c.transfer & ~1u));
		} else {
			// The bytes moved land in the buffer, no further.
			uint32_t moved = c.transfer < (uint32_t)c.length ? c.transfer : (uint32_t)c.length;
			moved &= ~1u;
			KT_CHECK_EQ(buf[0], 0x01);
			KT_CHECK_EQ(buf[moved - 1], (moved % 4 == 0 && !(c.chflags & ATA_CH_PIO16)) ? 0x04 : 0x02);
			KT_CHECK_EQ(buf[moved], 0x11);
		}
		// A block the device moves whole is no overrun.
		KT_CHECK(logged_since(mark, c.line != nullptr ? c.line : "WARNING") == (c.line != nullptr));
		device_set_softc(dev, nullptr);
		device_delete_child(chan.dev, dev);
	}
}

// How a command reaches the task file: an address by cylinder, head and
// sector from the current geometry when IDENTIFY says it is valid, else
// from the default one; a 28-bit address with its top nibble in the drive
// register; a 48-bit one high byte first; a packet command's DMA feature
// or PIO byte count; a CHS device without a geometry gets no command.
// Expected values worked out by hand from the words.
KTEST(ata_generic_command_task_file_forms)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot");
	enum { FEAT = 1, COUNT = 2, SECTOR = 3, LSB = 4, MSB = 5, DRIVE = 6, CMD = 7 };
	const struct {
		const char *what;
		int dflags;	 // device flags
		uint32_t rflags; // request flags
		bool current;	 // word 53 bit 0: the current geometry (16/63) is valid
		uint64_t lba;
		uint16_t count, feature;
		uint8_t cmd;
		// last values of feature, count, sector, lsb, msb, drive
		uint8_t last[6];
		// for 48-bit: the high bytes written first
		uint8_t high[5];
		bool refused;	 // no geometry to address by: nothing issued
	} cases[] = {
	    {"CHS, current geometry", ATA_D_USE_CHS, 0, true, 300000, 1, 0, 0x20,
	     {0, 1, 58, 0x29, 0x01, 0xa9}, {}, false},
	    {"CHS, default geometry", ATA_D_USE_CHS, 0, false, 100000, 1, 0, 0x20,
	     {0, 1, 1, 208, 0, 0xa5}, {}, false},
	    {"28-bit", 0, 0, false, 0x0abcdef1, 8, 0, 0xc8, {0, 8, 0xf1, 0xde, 0xbc, 0xea}, {}, false},
	    {"48-bit", ATA_D_48BIT_ACTIVE, 0, false, 0x123456789abcull, 0x0302, 0x0504, 0x25,
	     {0x04, 0x02, 0xbc, 0x9a, 0x78, 0x40}, {0x05, 0x03, 0x56, 0x34, 0x12}, false},
	    {"packet by DMA", 0, ATA_R_ATAPI | ATA_R_DMA, false, 0, 0, 0, 0xa0,
	     {0x01, 0, 0, 0, 0, 0xe0}, {}, false},
	    {"packet by PIO", 0, ATA_R_ATAPI, false, 0, 0, 0, 0xa0, {0x00, 0, 0, 0x34, 0x12, 0xe0},
	     {}, false},
	    {"CHS without a geometry", ATA_D_USE_CHS, 0, false, 100000, 1, 0, 0x20, {}, {}, true},
	};
	for (const auto &c : cases) {
		printf("task file form %s\n", c.what);
		model = {};
		model.dev[0] = ata_disk;
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		ata_generic_hw(chan.dev);
		static struct ata_device atadev;
		atadev = {};
		atadev.flags = c.dflags;
		// A packet device that interrupts for its packet: no wait here.
		atadev.identify_data[0] = (c.rflags & ATA_R_ATAPI) ? 0x85a0 : 0x0040;
		atadev.identify_data[3] = 15;
		atadev.identify_data[6] = c.refused ? 0 : 32; // heads, but no sectors
		atadev.identify_data[53] = c.current ? 0x0001 : 0;
		atadev.identify_data[55] = 16;
		atadev.identify_data[56] = 63;
		device_t dev = device_add_child(chan.dev, nullptr, -1);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &atadev);
		struct ata_request r = {};
		r.dev = dev;
		r.parent = chan.dev;
		r.flags = c.rflags;
		r.u.ata.command = c.cmd;
		r.u.ata.lba = c.lba;
		r.u.ata.count = c.count;
		r.u.ata.feature = c.feature;
		r.transfersize = 0x1234;
		if (c.refused) {
			KT_CHECK_EQ(chan.ch.hw.command(&r), -1);
			KT_CHECK_EQ(model.written[CMD], 0);
			device_set_softc(dev, nullptr);
			device_delete_child(chan.dev, dev);
			continue;
		}
		KT_CHECK_EQ(chan.ch.hw.command(&r), 0);
		const int regs[6] = {FEAT, COUNT, SECTOR, LSB, MSB, DRIVE};
		for (int i = 0; i < 6; i++) {
			if (model.written[regs[i]] != c.last[i])
				printf("  register %d: %#x\n", regs[i], model.written[regs[i]]);
			KT_CHECK_EQ(model.written[regs[i]], c.last[i]);
		}
		if (c.dflags & ATA_D_48BIT_ACTIVE)
			for (int i = 0; i < 5; i++)
				KT_CHECK_EQ(model.before[regs[i]], c.high[i]);
		KT_CHECK_EQ(model.written[CMD], c.cmd);
		device_set_softc(dev, nullptr);
		device_delete_child(chan.dev, dev);
	}
}

// Whose interrupt it is, on a PCI channel: in native mode (or while
// dumping) a running engine's bus-master status must show the interrupt,
// which is then acknowledged without touching the error bit; a legacy
// channel asks the device alone; a device still busy after 100 us is not
// done.
KTEST(ata_pci_status_asks_the_engine_then_the_device)
{
	if (ktest_getenv("ktest.ata") != nullptr)
		KT_SKIP("run by the plain boot");
	const struct {
		const char *what;
		bool legacy, dump, active;
		int chflags;
		uint8_t bmstat, status;
		int result;
		int bm_writes;
		uint8_t written;
	} cases[] = {
	    {"native, engine running, no interrupt", false, false, true, 0, 0x01, ATA_S_READY, 0, 0, 0},
	    {"native, engine running, interrupt", false, false, true, 0, 0x07, ATA_S_READY, 1, 1,
	     0x05},
	    {"native, engine idle", false, false, false, 0, 0x00, ATA_S_READY, 1, 0, 0},
	    {"native, status read always", false, false, false, ATA_CH_ALWAYS_DMASTAT, 0x00,
	     ATA_S_READY, 0, 0, 0},
	    {"legacy, engine running", true, false, true, 0, 0x01, ATA_S_READY, 1, 0, 0},
	    {"legacy while dumping", true, true, true, 0, 0x01, ATA_S_READY, 0, 0, 0},
	    {"interrupt, device still busy", false, false, true, 0, 0x04, ATA_S_BUSY, 0, 1, 0x04},
	};
	static struct ata_pci_controller ctlr;
	static struct ata_dma dma;
	for (const auto &c : cases) {
		printf("status case %s\n", c.what);
		model = {};
		model.dev[0] = {false, 0, 0, 0, 0, c.status, 0};
		model.bmstat = c.bmstat;
		bzero(&ctlr, sizeof(ctlr));
		ctlr.legacy = c.legacy;
		device_t ctl = device_add_child(root_bus, nullptr, -1);
		KT_REQUIRE(ctl != nullptr);
		device_set_softc(ctl, &ctlr);
		Chan chan;
		KT_REQUIRE(chan.dev != nullptr);
		// the channel below the controller
		device_t dev = device_add_child(ctl, nullptr, -1);
		KT_REQUIRE(dev != nullptr);
		device_set_softc(dev, &chan.ch);
		chan.ch.dev = dev;
		chan.ch.flags = c.chflags;
		chan.ch.regs[ATA_BMSTAT_PORT] = {&chan.res, 12};
		dma = {};
		dma.flags = c.active ? ATA_DMA_ACTIVE : 0;
		chan.ch.dma = &dma;
		int saved = dumping;
		dumping = c.dump;
		int r = ata_pci_status(dev);
		dumping = saved;
		KT_CHECK_EQ(r, c.result);
		KT_CHECK_EQ(model.bm_writes, c.bm_writes);
		if (c.bm_writes)
			KT_CHECK_EQ(model.bm_written, c.written);
		device_set_softc(dev, nullptr);
		device_delete_child(ctl, dev);
		device_set_softc(ctl, nullptr);
		device_delete_child(root_bus, ctl);
	}
}
