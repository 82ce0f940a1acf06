// The task-file channel's reset and wait against a register model behind
// bus space: which devices a reset finds (ATA and packet signatures,
// devices busy for a while, a floating bus that reads the same byte
// everywhere, a channel without a slave), the reset pulse on the control
// register, and the waits for a device that stays busy or never shows
// the bits asked for.

#include "dev/ata/ata-all.h"
#include "i386/include/bus_sim.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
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

uint32_t reg_read(void *, uint32_t off, int)
{
	Dev &d = model.dev[model.sel];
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

void reg_write(void *, uint32_t off, int, uint32_t v)
{
	if (off == 6) {
		model.sel = (v >> 4) & 1;
		model.slave_selected |= model.sel == 1;
		model.drive_writes[model.sel]++;
	} else if (off == 8) {
		if (model.ncontrol < 8)
			model.control[model.ncontrol++] = (uint8_t)v;
		if (v & ATA_A_RESET)
			model.reset_seen = true;
	}
}

const struct bus_sim_ops ops = {reg_read, reg_write};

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
