// The ATA channel against a scripted request half: IDENTIFY and the user
// command through the queue, the child unit numbers, re-initialisation
// that loses a device or requeues the running request, the retained
// channel of some models, suspend and resume, the boot-time hook and the
// CPLD ioctls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"

#include "dev/ata/ata-all.h"
#include "dev/ata/ata-pci.h"
#include "dev/ata/ata_if.h"
#include "dev/qvthost/re_info.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/taskqueue.h"
#include "vm/uma.h"

extern "C" int qvt_re_bdevstatus;
extern "C" void qvt_bootdev_reset(void);

// The request half is not linked into the host tests: these stand in for
// it, each test scripting what the queue does with a request.
namespace ata_half {
std::function<void(struct ata_request *)> queue; // none: the request fails
std::vector<device_t> started;
std::vector<struct ata_request *> finished;
std::map<device_t, int> luns;
} // namespace ata_half

extern "C" int ata_queue_request(struct ata_request *request)
{
	if (ata_half::queue)
		ata_half::queue(request);
	else
		request->result = ENXIO;
	return 0;
}
extern "C" void ata_start(device_t dev)
{
	ata_half::started.push_back(dev);
}
extern "C" void ata_finish(struct ata_request *request)
{
	ata_half::finished.push_back(request);
}
extern "C" int ata_disk_lun(device_t dev)
{
	auto it = ata_half::luns.find(dev);
	return it == ata_half::luns.end() ? -1 : it->second;
}

namespace {

// What each child's driver answers to the channel's reinit, and the order
// in which they were asked.
std::map<device_t, int> reinit_answer;
std::vector<device_t> reinit_asked;
int child_reinit(device_t dev)
{
	reinit_asked.push_back(dev);
	return reinit_answer[dev];
}
int child_detach(device_t)
{
	return 0;
}
kobj_method_t child_methods[] = {KOBJMETHOD(ata_reinit, child_reinit),
				 KOBJMETHOD(device_detach, child_detach), {nullptr, nullptr}};
struct kobj_class child_driver = {"atatestkid", child_methods, 0, nullptr, 0, nullptr};

// IDENTIFY data as a device sends it: strings in byte-swapped words.
void device_string(uint16_t *id, int off, const char *s, int len)
{
	auto *b = (uint8_t *)id + off;
	memset(b, ' ', len);
	for (int i = 0; i < len && s[i]; i++)
		b[i ^ 1] = (uint8_t)s[i];
}
void disk_identify(uint16_t *id, const char *model = "QEMU HARDDISK")
{
	memset(id, 0, 512);
	id[0] = 0x0040;
	device_string(id, 20, "QM00001", 20);
	device_string(id, 46, "2.5+", 8);
	device_string(id, 54, model, 40);
	id[53] = 0x0006;
	id[63] = 0x0007;
	id[64] = 0x0003;
	id[88] = 0x003f;
	id[93] = 0x2000;
}

class AtaQueued : public ::testing::Test {
protected:
	struct ata_channel ch = {};
	device_t chdev = nullptr;
	uma_zone_t saved_zone = nullptr, zone = nullptr;
	const struct re_info_t *saved_re = nullptr;
	struct re_info_t model = {};
	std::vector<struct ata_device *> kids;
	int saved_verbose = 0;
	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		ata_half::queue = nullptr;
		ata_half::started.clear();
		ata_half::finished.clear();
		ata_half::luns.clear();
		reinit_answer.clear();
		reinit_asked.clear();
		if (ata_devclass == nullptr)
			ata_devclass = devclass_create("ata");
		chdev = device_add_child(root_bus, "ata", -1);
		ASSERT_NE(chdev, nullptr);
		device_set_softc(chdev, &ch);
		ch.dev = chdev;
		ch.unit = device_get_unit(chdev);
		mtx_init(&ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		mtx_init(&ch.queue_lock, "ATA queue lock", nullptr, MTX_DEF);
		TAILQ_INIT(&ch.queue);
		saved_zone = ata_request_zone;
		zone = uma_zcreate("ata_request", sizeof(struct ata_request), nullptr, nullptr,
				   nullptr, nullptr, 0, 0);
		ata_request_zone = zone;
		saved_re = this_re;
		saved_verbose = bootverbose;
	}
	void TearDown() override
	{
		ata_half::queue = nullptr;
		this_re = saved_re;
		bootverbose = saved_verbose;
		ata_request_zone = saved_zone;
		uma_zdestroy(zone);
		if (mtx_initialized(&ch.state_lock))
			mtx_destroy(&ch.state_lock);
		if (mtx_initialized(&ch.queue_lock))
			mtx_destroy(&ch.queue_lock);
		device_t *list;
		int n;
		if (device_get_children(chdev, &list, &n) == 0) {
			for (int i = 0; i < n; i++) {
				device_set_softc(list[i], nullptr);
				list[i]->state = DS_NOTPRESENT;
				device_delete_child(chdev, list[i]);
			}
			free(list, M_TEMP);
		}
		device_set_softc(chdev, nullptr);
		device_delete_child(root_bus, chdev);
		for (auto *d : kids)
			free(d, M_ATA);
		qvt_bootdev_reset();
	}
	// A child with a driver that answers the channel's reinit.
	struct ata_device *child(int unit, int devunit = -1)
	{
		auto *d = (struct ata_device *)malloc(sizeof(struct ata_device), M_ATA, M_WAITOK | M_ZERO);
		d->unit = unit;
		device_t c = device_add_child(chdev, nullptr, devunit);
		EXPECT_EQ(device_set_driver(c, &child_driver), 0);
		device_set_softc(c, d);
		c->state = DS_ATTACHED;
		d->dev = c;
		d->max_iosize = 512;
		d->mode = ATA_PIO_MAX;
		kids.push_back(d);
		return d;
	}
	std::vector<device_t> children()
	{
		device_t *list;
		int n;
		std::vector<device_t> v;
		if (device_get_children(chdev, &list, &n) == 0) {
			v.assign(list, list + n);
			free(list, M_TEMP);
		}
		return v;
	}
	bool said(const char *s)
	{
		return fake::console.find(s) != std::string::npos;
	}
};

// The IDENTIFY request: its command by what the reset found at the
// device's position, and the fields the queue is given.
TEST_F(AtaQueued, IdentifyCommandAndRequestFields)
{
	const struct {
		int devices, unit;
		uint8_t command; // 0: not there, ENXIO without a request
	} rows[] = {
	    {ATA_ATA_MASTER, ATA_MASTER, 0xec},
	    {ATA_ATAPI_MASTER, ATA_MASTER, 0xa1},
	    {ATA_ATA_MASTER | ATA_ATAPI_MASTER, ATA_MASTER, 0xa1},
	    {ATA_ATA_SLAVE, ATA_SLAVE, 0xec},
	    {ATA_ATAPI_SLAVE, ATA_SLAVE, 0xa1},
	    {ATA_ATA_SLAVE | ATA_ATAPI_SLAVE, ATA_MASTER, 0},
	    {ATA_ATA_MASTER | ATA_ATAPI_MASTER, ATA_SLAVE, 0},
	    {0, ATA_MASTER, 0},
	};
	for (const auto &r : rows) {
		struct ata_device *d = child(r.unit);
		ch.devices = r.devices;
		std::vector<struct ata_request> seen;
		ata_half::queue = [&](struct ata_request *req) {
			seen.push_back(*req);
			disk_identify((uint16_t *)req->data);
			req->result = 0;
		};
		int error = ata_getparam(d, 0);
		if (r.command == 0) {
			EXPECT_EQ(error, ENXIO) << r.devices << " " << r.unit;
			EXPECT_TRUE(seen.empty());
			continue;
		}
		EXPECT_EQ(error, 0);
		ASSERT_EQ(seen.size(), 1u);
		const struct ata_request &q = seen[0];
		EXPECT_EQ(q.u.ata.command, r.command) << r.devices << " " << r.unit;
		EXPECT_EQ(q.dev, d->dev);
		EXPECT_EQ(q.timeout, 1);
		EXPECT_EQ(q.retries, 0);
		EXPECT_EQ(q.flags, 0x1222u);
		EXPECT_EQ((void *)q.data, (void *)d->identify_data);
		EXPECT_EQ(q.bytecount, 512u);
		EXPECT_EQ(q.transfersize, 512u);
		EXPECT_EQ(d->identified, 1);
	}
}

// At most two tries; the second failure's error stands. No request to be
// had on the first try is ENOMEM.
TEST_F(AtaQueued, IdentifyTriesTwice)
{
	const struct {
		std::vector<int> results;
		int want;
		size_t tries;
	} rows[] = {
	    {{0}, 0, 1},
	    {{EIO, 0}, 0, 2},
	    {{EIO, ETIMEDOUT}, ETIMEDOUT, 2},
	    {{EIO, EIO, 0}, EIO, 2},
	};
	for (const auto &r : rows) {
		struct ata_device *d = child(ATA_MASTER);
		ch.devices = ATA_ATA_MASTER;
		size_t n = 0;
		ata_half::queue = [&](struct ata_request *req) {
			disk_identify((uint16_t *)req->data);
			req->result = r.results[n++];
		};
		EXPECT_EQ(ata_getparam(d, 0), r.want);
		EXPECT_EQ(n, r.tries);
	}
	struct ata_device *d = child(ATA_MASTER);
	ata_request_zone = nullptr;
	EXPECT_EQ(ata_getparam(d, 0), ENOMEM);
	ata_request_zone = zone;
}

// A first identification names the child by model and revision, prints the
// modes with a verbose boot and asks for the best DMA mode when the channel
// has DMA; a re-read for the ioctl changes neither.
TEST_F(AtaQueued, IdentifyDescribesTheChildAndChoosesItsWish)
{
	struct ata_dma dma = {};
	const struct {
		bool init;
		struct ata_dma *dma;
		const char *desc;
		int mode;
	} rows[] = {
	    {true, &dma, "QEMU HARDDISK/2.5+", ATA_DMA_MAX},
	    {true, nullptr, "QEMU HARDDISK/2.5+", ATA_PIO_MAX},
	    {false, &dma, nullptr, ATA_PIO_MAX},
	};
	bootverbose = 1;
	for (const auto &r : rows) {
		fake::console.clear();
		struct ata_device *d = child(ATA_MASTER);
		ch.devices = ATA_ATA_MASTER;
		ch.dma = r.dma;
		ata_half::queue = [](struct ata_request *req) {
			disk_identify((uint16_t *)req->data);
			req->result = 0;
		};
		ASSERT_EQ(ata_getparam(d, r.init), 0);
		if (r.desc != nullptr)
			EXPECT_STREQ(device_get_desc(d->dev), r.desc);
		else
			EXPECT_EQ(device_get_desc(d->dev), nullptr);
		EXPECT_EQ(d->mode, r.mode) << r.init;
		std::string line = "ata" + std::to_string(ch.unit) +
				   "-master: pio=PIO4 wdma=WDMA2 udma=UDMA100 cable=80 wire\n";
		EXPECT_TRUE(said(line.c_str())) << fake::console;
	}
	ch.dma = nullptr;
	// a model whose first two bytes are not printable is no device
	struct ata_device *d = child(ATA_MASTER);
	ata_half::queue = [](struct ata_request *req) {
		disk_identify((uint16_t *)req->data, "");
		((uint8_t *)req->data)[54] = 0x01;
		((uint8_t *)req->data)[55] = 0x7f;
		req->result = 0;
	};
	EXPECT_EQ(ata_getparam(d, 1), ENXIO);
	EXPECT_EQ(d->identified, 0);
}

int remap_calls;
int remap(int present, int unit)
{
	remap_calls++;
	return present ? 20 + unit : -1;
}

// Children are numbered 2 x channel (+1 for the slave) for disks, freely
// for packet devices, or by the model's hook; the slave is identified
// first; a child whose IDENTIFY fails goes, the other stays.
TEST_F(AtaQueued, IdentifyNumbersAndKeepsTheChildren)
{
	const struct {
		int chunit, devices;
		bool hook;
		int fail_unit; // the position whose IDENTIFY fails, -1 none
		int master, slave; // child units expected, -2 none
	} rows[] = {
	    {0, ATA_ATA_MASTER | ATA_ATA_SLAVE, false, -1, 0, 1},
	    {3, ATA_ATA_MASTER | ATA_ATA_SLAVE, false, -1, 6, 7},
	    {3, ATA_ATA_MASTER, false, -1, 6, -2},
	    {3, ATA_ATA_SLAVE, false, -1, -2, 7},
	    {3, ATA_ATA_MASTER | ATA_ATA_SLAVE, false, ATA_SLAVE, 6, -2},
	    {3, ATA_ATA_MASTER | ATA_ATA_SLAVE, false, ATA_MASTER, -2, 7},
	    {2, ATA_ATA_MASTER | ATA_ATA_SLAVE, true, -1, 22, 22},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.chunit * 100 + r.devices);
		for (device_t c : children()) {
			device_set_softc(c, nullptr);
			device_delete_child(chdev, c);
		}
		ch.unit = r.chunit;
		ch.devices = r.devices;
		model = {};
		model.ata_remap = remap;
		this_re = r.hook ? &model : saved_re;
		remap_calls = 0;
		std::vector<int> order;
		ata_half::queue = [&](struct ata_request *req) {
			auto *d = (struct ata_device *)device_get_softc(req->dev);
			order.push_back(d->unit);
			disk_identify((uint16_t *)req->data);
			req->result = d->unit == r.fail_unit ? EIO : 0;
		};
		ASSERT_EQ(ata_identify(chdev), 0);
		if (r.hook) {
			EXPECT_EQ(remap_calls, 2);
		}
		int nexpect = (r.master != -2) + (r.slave != -2);
		auto kids_now = children();
		ASSERT_EQ((int)kids_now.size(), nexpect);
		for (device_t c : kids_now) {
			auto *d = (struct ata_device *)device_get_softc(c);
			ASSERT_NE(d, nullptr);
			EXPECT_EQ(device_get_unit(c), d->unit == ATA_MASTER ? r.master : r.slave);
			EXPECT_EQ(d->dev, c);
			EXPECT_EQ(d->identified, 1);
			kids.push_back(d); // freed with the fixture
		}
		if ((r.devices & 3) == 3) { // the slave's tries, then the master's
			ASSERT_GE(order.size(), 2u);
			EXPECT_EQ(order.front(), ATA_SLAVE);
			EXPECT_EQ(order.back(), ATA_MASTER);
			EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
		}
	}
	// packet devices are numbered freely
	for (device_t c : children()) {
		device_set_softc(c, nullptr);
		device_delete_child(chdev, c);
	}
	this_re = saved_re;
	ch.unit = 3;
	ch.devices = ATA_ATAPI_MASTER;
	ata_half::queue = [](struct ata_request *req) {
		disk_identify((uint16_t *)req->data, "QEMU DVD-ROM");
		req->result = 0;
	};
	ASSERT_EQ(ata_identify(chdev), 0);
	auto kids_now = children();
	ASSERT_EQ(kids_now.size(), 1u);
	EXPECT_NE(device_get_unit(kids_now[0]), 6);
	kids.push_back((struct ata_device *)device_get_softc(kids_now[0]));
}

int boot_units[4] = {6, 10, 11, 12};
int bootdevs_mask = 0x1c40;
int get_bootdevs()
{
	return bootdevs_mask;
}
void set_bootdevs(int m)
{
	bootdevs_mask = m;
}

// A reinit that finds a child gone: the running request of that child
// fails with ENXIO (and is finished unless the time-out path owns it), the
// running request's unit counts the loss, the child's disk leaves the boot
// list and the child goes. Children are asked from the last to the first.
TEST_F(AtaQueued, ReinitRemovesALostChild)
{
	const struct {
		bool timed_out;
	} rows[] = {{false}, {true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.timed_out);
		fake::console.clear();
		qvt_bootdev_reset();
		ata_half::finished.clear();
		ata_half::started.clear();
		reinit_asked.clear();
		model = {};
		model.re_flags = 0x00100000u; // disk failover
		for (int i = 0; i < 4; i++)
			model.ad_boot_unit[i] = (uint32_t)boot_units[i];
		model.get_bootdevs = get_bootdevs;
		model.set_bootdevs = set_bootdevs;
		model.max_boot_disks = 2;
		this_re = &model;
		for (device_t c : children()) {
			device_set_softc(c, nullptr);
			c->state = DS_NOTPRESENT;
			device_delete_child(chdev, c);
		}
		struct ata_device *m = child(ATA_MASTER, 0);
		struct ata_device *s = child(ATA_SLAVE, 1);
		reinit_answer[m->dev] = 0;
		reinit_answer[s->dev] = ENXIO; // gone
		ata_half::luns[s->dev] = 1;
		memset(ata_stats, 0, sizeof(ata_stats));
		struct ata_request req = {};
		req.dev = s->dev;
		req.flags = ATA_R_READ | (r.timed_out ? (uint32_t)ATA_R_TIMEOUT : 0u);
		callout_init(&req.callout, 1);
		ch.irq_res = (struct resource *)&ch; // attached
		ch.running = &req;
		ch.state = ATA_STATE_ACTIVE;
		ASSERT_EQ(ata_reinit(chdev), 0);
		EXPECT_EQ(reinit_asked, (std::vector<device_t>{s->dev, m->dev}));
		EXPECT_EQ(req.result, ENXIO);
		EXPECT_TRUE(said("FAILURE - device detached\n"));
		if (r.timed_out)
			EXPECT_TRUE(ata_half::finished.empty());
		else
			EXPECT_EQ(ata_half::finished, (std::vector<struct ata_request *>{&req}));
		EXPECT_EQ(ata_stats[1].reinit_fail, 1u);
		EXPECT_EQ(ata_stats[0].reinit_fail, 0u);
		EXPECT_TRUE(qvt_re_bdevstatus & (1 << boot_units[1])) << std::hex << qvt_re_bdevstatus;
		EXPECT_EQ(children(), (std::vector<device_t>{m->dev}));
		EXPECT_FALSE(said("requeued"));
		EXPECT_EQ(ch.running, nullptr);
		EXPECT_EQ(ch.state, ATA_STATE_IDLE);
		EXPECT_EQ(ata_half::started, (std::vector<device_t>{chdev}));
		ch.irq_res = nullptr;
	}
}

// A running request that survives the reinit goes back on the queue with
// its message (the LBA only for disk transfers) and the requeued flag;
// one the time-out path owns is left to it.
TEST_F(AtaQueued, ReinitRequeuesTheSurvivingRequest)
{
	const struct {
		uint32_t flags;
		const char *line; // nullptr: not requeued
	} rows[] = {
	    {ATA_R_READ, "WARNING - READ_DMA requeued due to channel reset LBA=4660\n"},
	    {ATA_R_CONTROL, "WARNING - READ_DMA requeued due to channel reset\n"},
	    {ATA_R_ATAPI | ATA_R_READ, "requeued due to channel reset\n"},
	    {ATA_R_READ | ATA_R_TIMEOUT, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.flags);
		fake::console.clear();
		memset(ata_stats, 0, sizeof(ata_stats));
		for (device_t c : children()) {
			device_set_softc(c, nullptr);
			c->state = DS_NOTPRESENT;
			device_delete_child(chdev, c);
		}
		struct ata_device *m = child(ATA_MASTER, 0);
		struct ata_device *s = child(ATA_SLAVE, 1);
		reinit_answer[m->dev] = 0;
		reinit_answer[s->dev] = 1; // the slave goes; the request is the master's
		struct ata_request req = {};
		req.dev = m->dev;
		req.flags = r.flags;
		if (r.flags & ATA_R_ATAPI)
			req.u.atapi.ccb[0] = 0x28;
		else {
			req.u.ata.command = 0xc8;
			req.u.ata.lba = 0x1234;
		}
		callout_init(&req.callout, 1);
		std::vector<struct ata_request *> queued;
		ata_half::queue = [&](struct ata_request *q) { queued.push_back(q); };
		ch.irq_res = (struct resource *)&ch;
		ch.running = &req;
		ch.state = ATA_STATE_ACTIVE;
		ASSERT_EQ(ata_reinit(chdev), 0);
		EXPECT_EQ(ata_stats[0].reinit_fail, 1u); // the running request's unit
		EXPECT_EQ(req.result, 0);
		if (r.line == nullptr) {
			EXPECT_TRUE(queued.empty());
			EXPECT_FALSE(said("requeued"));
			EXPECT_FALSE(req.flags & ATA_R_REQUEUE);
		} else {
			EXPECT_EQ(queued, (std::vector<struct ata_request *>{&req}));
			EXPECT_TRUE(req.flags & ATA_R_REQUEUE);
			EXPECT_TRUE(said(r.line)) << fake::console;
			if (r.flags != ATA_R_READ) {
				EXPECT_FALSE(said("LBA="));
			}
		}
		EXPECT_EQ(ch.running, nullptr);
		EXPECT_EQ(ch.state, ATA_STATE_IDLE);
		ch.irq_res = nullptr;
	}
}

// Channel 1 of a model with bit 29 keeps its interrupt and locks: a second
// attach re-runs the reset for a single device, a detach removes the
// children but keeps the interrupt. Other channels of that model do not.
TEST_F(AtaQueued, RetainedChannelKeepsItsInterrupt)
{
	model = {};
	model.re_flags = 0x20000000u;
	this_re = &model;
	struct resource *irq = (struct resource *)&ch;
	const struct {
		int unit;
		int want_attach;
	} rows[] = {{1, 0}, {0, EEXIST}, {2, EEXIST}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.unit);
		ch.unit = r.unit;
		ch.irq_res = irq;
		ch.flags = 0;
		ch.devices = 0xf;
		ch.state = ATA_STATE_ACTIVE;
		EXPECT_EQ(ata_attach(chdev), r.want_attach);
		if (r.want_attach == 0) {
			EXPECT_TRUE(ch.flags & ATA_CH_NO_SLAVE);
			EXPECT_EQ(ch.devices, 0); // the reset ran (it found nothing here)
			EXPECT_EQ(ch.state, ATA_STATE_IDLE);
			EXPECT_EQ(ch.irq_res, irq);
			child(ATA_MASTER);
			EXPECT_EQ(ata_detach(chdev), 0);
			EXPECT_TRUE(children().empty());
			EXPECT_EQ(ch.irq_res, irq); // still wired
			EXPECT_FALSE(ch.state & ATA_STATE_STALL);
			EXPECT_TRUE(mtx_initialized(&ch.state_lock));
		} else {
			EXPECT_EQ(ch.flags, 0);
			EXPECT_EQ(ch.devices, 0xf);
		}
	}
	ch.irq_res = nullptr;
}

// Suspend waits for an idle channel and holds it active; resume runs the
// reinit, which leaves it idle, and restarts the queue.
TEST_F(AtaQueued, SuspendHoldsAndResumeReinits)
{
	EXPECT_EQ(ata_suspend(nullptr), ENXIO);
	EXPECT_EQ(ata_resume(nullptr), ENXIO);
	ch.irq_res = (struct resource *)&ch;
	ch.state = ATA_STATE_IDLE;
	EXPECT_EQ(ata_suspend(chdev), 0);
	EXPECT_EQ(ch.state, ATA_STATE_ACTIVE);
	EXPECT_EQ(ata_resume(chdev), 0);
	EXPECT_EQ(ch.state, ATA_STATE_IDLE);
	EXPECT_EQ(ata_half::started, (std::vector<device_t>{chdev, chdev}));
	// a detached channel: resume reports the reinit's error, still restarts
	ch.irq_res = nullptr;
	EXPECT_EQ(ata_resume(chdev), ENXIO);
	EXPECT_EQ(ata_half::started.size(), 3u);
}

// The boot-time hook identifies the devices of every channel, then goes.
TEST_F(AtaQueued, BootTimeHookIdentifiesEveryChannel)
{
	int saved_cold = cold;
	cold = 1;
	ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
	cold = saved_cold;
	ASSERT_NE(ata_delayed_attach, nullptr);
	ch.devices = ATA_ATA_MASTER;
	// a second channel at the highest unit of the class
	struct ata_channel last = {};
	device_t lastdev =
	    device_add_child(root_bus, "ata", devclass_get_maxunit(ata_devclass));
	ASSERT_NE(lastdev, nullptr);
	device_set_softc(lastdev, &last);
	last.dev = lastdev;
	last.unit = device_get_unit(lastdev);
	last.devices = ATA_ATA_SLAVE;
	std::vector<device_t> identified;
	ata_half::queue = [&](struct ata_request *req) {
		identified.push_back(device_get_parent(req->dev));
		disk_identify((uint16_t *)req->data);
		req->result = 0;
	};
	ata_boot_attach(nullptr);
	EXPECT_EQ(ata_delayed_attach, nullptr);
	EXPECT_EQ(identified, (std::vector<device_t>{chdev, lastdev}));
	auto kids_now = children();
	ASSERT_EQ(kids_now.size(), 1u);
	kids.push_back((struct ata_device *)device_get_softc(kids_now[0]));
	device_t *list;
	int n;
	ASSERT_EQ(device_get_children(lastdev, &list, &n), 0);
	ASSERT_EQ(n, 1);
	kids.push_back((struct ata_device *)device_get_softc(list[0]));
	device_set_softc(list[0], nullptr);
	free(list, M_TEMP);
	device_set_softc(lastdev, nullptr);
	device_delete_child(root_bus, lastdev);
	ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
}

// One user command through the queue: what the request carries in and
// what comes back.
TEST_F(AtaQueued, CommandIoctlThroughTheQueue)
{
	struct ata_device *d = child(ATA_MASTER);
	uint8_t user[512];
	for (int i = 0; i < 512; i++)
		user[i] = (uint8_t)i;
	// a disk command that reads
	{
		struct ata_ioc_request ioc = {};
		ioc.u.ata.command = 0x25;
		ioc.u.ata.feature = 0x12;
		ioc.u.ata.lba = 0x123456789ull;
		ioc.u.ata.count = 3;
		ioc.data = (caddr_t)user;
		ioc.count = 512;
		ioc.flags = ATA_CMD_READ | ATA_CMD_CONTROL;
		ioc.timeout = 7;
		struct ata_request seen = {};
		ata_half::queue = [&](struct ata_request *req) {
			seen = *req;
			memset(req->data, 0x5a, 512);
			req->u.ata.command = 0x51;
			req->u.ata.feature = 0x0104;
			req->u.ata.lba = 0x42;
			req->u.ata.count = 9;
			req->result = EIO;
		};
		EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ioc), 0);
		EXPECT_EQ(seen.dev, d->dev);
		EXPECT_EQ(seen.u.ata.command, 0x25);
		EXPECT_EQ(seen.u.ata.feature, 0x12);
		EXPECT_EQ(seen.u.ata.lba, 0x123456789ull);
		EXPECT_EQ(seen.u.ata.count, 3);
		EXPECT_EQ(seen.timeout, 7);
		EXPECT_EQ(seen.bytecount, 512u);
		EXPECT_EQ(seen.transfersize, 512u);
		EXPECT_EQ(seen.flags, (uint32_t)(ATA_R_READ | ATA_R_CONTROL));
		EXPECT_EQ(ioc.u.ata.command, 0x51);
		EXPECT_EQ(ioc.u.ata.feature, 0x04); // the low byte
		EXPECT_EQ(ioc.u.ata.lba, 0x42u);
		EXPECT_EQ(ioc.u.ata.count, 9);
		EXPECT_EQ(ioc.error, EIO);
		EXPECT_EQ(user[0], 0x5a);
		EXPECT_EQ(user[511], 0x5a);
	}
	// a packet command that writes: the data goes in, the sense comes back
	{
		for (int i = 0; i < 512; i++)
			user[i] = (uint8_t)i;
		struct ata_ioc_request ioc = {};
		for (int i = 0; i < 16; i++)
			ioc.u.atapi.ccb[i] = (uint8_t)(0xa0 + i);
		ioc.data = (caddr_t)user;
		ioc.count = 512;
		ioc.flags = ATA_CMD_ATAPI | ATA_CMD_WRITE;
		ioc.timeout = 30;
		struct ata_request seen = {};
		std::vector<uint8_t> data_in;
		ata_half::queue = [&](struct ata_request *req) {
			seen = *req;
			data_in.assign((uint8_t *)req->data, (uint8_t *)req->data + 512);
			for (int i = 0; i < 18; i++)
				req->u.atapi.sense[i] = (uint8_t)(0x70 + i);
			memset(req->data, 0xee, 512);
			req->result = 0;
		};
		EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ioc), 0);
		EXPECT_EQ(seen.flags, (uint32_t)(ATA_R_ATAPI | ATA_R_WRITE));
		EXPECT_EQ(memcmp(seen.u.atapi.ccb, ioc.u.atapi.ccb, 16), 0);
		ASSERT_EQ(data_in.size(), 512u);
		for (int i = 0; i < 512; i++)
			ASSERT_EQ(data_in[i], (uint8_t)i) << i;
		for (int i = 0; i < 18; i++)
			EXPECT_EQ(ioc.u.atapi.sense[i], (uint8_t)(0x70 + i)) << i;
		EXPECT_EQ(user[0], 0x00); // a write copies nothing out
		EXPECT_EQ(ioc.error, 0);
	}
	// a write whose user buffer faults goes nowhere
	{
		struct ata_ioc_request ioc = {};
		ioc.data = (caddr_t)16; // the first page faults
		ioc.count = 512;
		ioc.flags = ATA_CMD_WRITE;
		bool queued = false;
		ata_half::queue = [&](struct ata_request *) { queued = true; };
		EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ioc), EFAULT);
		EXPECT_FALSE(queued);
		// a read into a faulting buffer reports the copy's error
		ioc.flags = ATA_CMD_READ;
		ata_half::queue = [&](struct ata_request *req) { req->result = 0; };
		EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ioc), EFAULT);
	}
}

struct cpld_arg {
	int channel;
	uint8_t bytes[8];
};
void *hook_arg;
bool hook_locked;
struct ata_channel *hook_channel;
int cpld_read(void *arg)
{
	hook_arg = arg;
	hook_locked = mtx_owned(&hook_channel->state_lock);
	return 33;
}
int cpld_write(void *arg)
{
	hook_arg = arg;
	hook_locked = mtx_owned(&hook_channel->state_lock);
	return 44;
}

// The CPLD pair on a model with bit 29: the hook gets the 8 bytes after the
// channel number, under the channel's state lock; an unset hook is ENOTTY,
// a channel that is not there ENXIO.
TEST_F(AtaQueued, CpldIoctlsReachTheHooks)
{
	ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
	struct cdev *ctl = devfs_find("ata");
	ASSERT_NE(ctl, nullptr);
	auto ioctl = [&](u_long cmd, void *data) {
		return ctl->si_devsw->d_ioctl(ctl, cmd, (caddr_t)data, 0, curthread);
	};
	model = {};
	model.re_flags = 0x20000000u;
	this_re = &model;
	hook_channel = &ch;
	auto saved_read = qelk_cpld_read32, saved_write = qelk_cpld_write32;
	const struct {
		u_long cmd;
		int (*read)(void *), (*write)(void *);
		int channel_offset; // 0 this channel, else a unit with no channel
		int want;
	} rows[] = {
	    {IOCATACPLDREAD, cpld_read, cpld_write, 0, 33},
	    {IOCATACPLDWRITE, cpld_read, cpld_write, 0, 44},
	    {IOCATACPLDREAD, nullptr, cpld_write, 0, ENOTTY},
	    {IOCATACPLDWRITE, cpld_read, nullptr, 0, ENOTTY},
	    {IOCATACPLDREAD, cpld_read, cpld_write, 50, ENXIO},
	};
	for (const auto &r : rows) {
		qelk_cpld_read32 = r.read;
		qelk_cpld_write32 = r.write;
		hook_arg = nullptr;
		hook_locked = false;
		struct cpld_arg arg = {ch.unit + r.channel_offset, {}};
		EXPECT_EQ(ioctl(r.cmd, &arg), r.want) << std::hex << r.cmd;
		if (r.want == 33 || r.want == 44) {
			EXPECT_EQ(hook_arg, (void *)arg.bytes);
			EXPECT_TRUE(hook_locked);
		} else {
			EXPECT_EQ(hook_arg, nullptr);
		}
		EXPECT_FALSE(mtx_owned(&ch.state_lock));
	}
	qelk_cpld_read32 = saved_read;
	qelk_cpld_write32 = saved_write;
	ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
}

// The control device's reinit, attach and detach reach the channel.
TEST_F(AtaQueued, ControlDeviceReachesTheChannel)
{
	ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
	struct cdev *ctl = devfs_find("ata");
	ASSERT_NE(ctl, nullptr);
	auto ioctl = [&](u_long cmd, void *data) {
		return ctl->si_devsw->d_ioctl(ctl, cmd, (caddr_t)data, 0, curthread);
	};
	int unit = ch.unit;
	// not attached: the channel's own errors come back
	EXPECT_EQ(ioctl(IOCATAREINIT, &unit), ENXIO);
	EXPECT_EQ(ioctl(IOCATADETACH, &unit), ENXIO);
	ch.irq_res = (struct resource *)&ch;
	EXPECT_EQ(ioctl(IOCATAATTACH, &unit), EEXIST);
	ch.state = ATA_STATE_ACTIVE;
	ata_half::started.clear();
	EXPECT_EQ(ioctl(IOCATAREINIT, &unit), 0);
	EXPECT_EQ(ch.state, ATA_STATE_IDLE);
	// the reinit restarts the queue, and the ioctl once more
	EXPECT_EQ(ata_half::started, (std::vector<device_t>{chdev, chdev}));
	ch.irq_res = nullptr;
	ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
}

int reset_calls;
void found_disk_reset(device_t dev)
{
	reset_calls++;
	((struct ata_channel *)device_get_softc(dev))->devices = ATA_ATA_MASTER;
}
kobj_method_t channel_methods[] = {KOBJMETHOD(ata_reset, found_disk_reset), {nullptr, nullptr}};
struct kobj_class channel_driver = {"atatestch", channel_methods, 0, nullptr, 0, nullptr};

// The hot-plug task on the thread task queue: a connect resets the channel
// through its controller's reset and identifies what the reset found; a
// disconnect removes the children and leaves the channel idle.
TEST_F(AtaQueued, HotPlugTaskConnectsAndDisconnects)
{
	struct taskqueue held = {};
	held.tq_last = &held.tq_first;
	held.tq_name = "thread";
	held.tq_enqueue = [](void *) {};
	mtx_init(&held.tq_mutex, "taskqueue", nullptr, MTX_DEF);
	struct taskqueue *saved_tq = taskqueue_thread;
	taskqueue_thread = &held;
	ASSERT_EQ(device_set_driver(chdev, &channel_driver), 0);
	auto run_one = [&] {
		ASSERT_NE(held.tq_first, nullptr);
		struct task *t = held.tq_first;
		held.tq_first = t->ta_link;
		if (held.tq_first == nullptr)
			held.tq_last = &held.tq_first;
		t->ta_func(t->ta_context, 1); // frees its record
	};
	ata_half::queue = [](struct ata_request *req) {
		disk_identify((uint16_t *)req->data);
		req->result = 0;
	};
	bootverbose = 1;
	reset_calls = 0;
	ata_sata_queue_event(chdev, 1);
	EXPECT_TRUE(said("CONNECT requested\n"));
	run_one();
	EXPECT_EQ(reset_calls, 1);
	EXPECT_TRUE(said("CONNECTED\n"));
	auto now = children();
	ASSERT_EQ(now.size(), 1u);
	auto *d = (struct ata_device *)device_get_softc(now[0]);
	ASSERT_NE(d, nullptr);
	kids.push_back(d);
	EXPECT_EQ(d->identified, 1);
	EXPECT_EQ(device_get_unit(now[0]), 2 * ch.unit);
	// the disconnect
	ch.state = ATA_STATE_ACTIVE;
	device_set_softc(now[0], nullptr);
	ata_sata_queue_event(chdev, 0);
	EXPECT_TRUE(said("DISCONNECT requested\n"));
	run_one();
	EXPECT_TRUE(children().empty());
	EXPECT_EQ(ch.state, ATA_STATE_IDLE);
	EXPECT_TRUE(said("DISCONNECTED\n"));
	EXPECT_EQ(reset_calls, 1);
	device_set_driver(chdev, nullptr);
	taskqueue_thread = saved_tq;
	mtx_destroy(&held.tq_mutex);
}

// The IDENTIFY ioctl of a device not yet identified reads IDENTIFY again
// first, without naming the device; an identified one is answered from
// what it has.
TEST_F(AtaQueued, IdentifyIoctlRereadsAnUnidentifiedDevice)
{
	struct ata_device *d = child(ATA_MASTER);
	ch.devices = ATA_ATA_MASTER;
	int requests = 0;
	ata_half::queue = [&](struct ata_request *req) {
		requests++;
		disk_identify((uint16_t *)req->data);
		req->result = 0;
	};
	uint8_t buf[512];
	ASSERT_EQ(ata_device_ioctl(d->dev, IOCATAGPARM, (caddr_t)buf), 0);
	EXPECT_EQ(requests, 1);
	EXPECT_EQ(d->identified, 1);
	EXPECT_EQ(device_get_desc(d->dev), nullptr);
	EXPECT_EQ(d->mode, ATA_PIO_MAX);
	EXPECT_EQ(memcmp(buf + 54, "QEMU HARDDISK", 13), 0); // cleaned, in byte order
	ASSERT_EQ(ata_device_ioctl(d->dev, IOCATAGPARM, (caddr_t)buf), 0);
	EXPECT_EQ(requests, 1);
}

} // namespace
