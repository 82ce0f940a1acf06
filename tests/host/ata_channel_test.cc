// The ATA channel life cycle on the host's device tree: attach and
// detach, the interrupt's cases, device discovery, the per-device ioctls
// (the command's count refused before anything is allocated) and the
// control device's ioctls.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus_fixture.h"

#include "dev/ata/ata-all.h"
#include "dev/ata/ata_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "vm/uma.h"

namespace {

int status_answer;
int end_answer;
int status_op(device_t)
{
	return status_answer;
}
int end_op(struct ata_request *)
{
	return end_answer;
}

class AtaChannel : public ::testing::Test {
protected:
	struct ata_channel ch = {};
	device_t chdev = nullptr;
	uma_zone_t saved_zone = nullptr;
	void SetUp() override
	{
		busfix::enter();
		fake::console.clear();
		ata_devclass = devclass_create("ata");
		chdev = device_add_child(root_bus, "ata", -1);
		ASSERT_NE(chdev, nullptr);
		device_set_softc(chdev, &ch);
		ch.dev = chdev;
		ch.unit = device_get_unit(chdev);
		mtx_init(&ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		saved_zone = ata_request_zone;
	}
	void TearDown() override
	{
		if (mtx_initialized(&ch.state_lock))
			mtx_destroy(&ch.state_lock);
		ata_request_zone = saved_zone;
		device_set_softc(chdev, nullptr);
		device_delete_child(root_bus, chdev);
	}
	struct ata_device *child(int unit)
	{
		auto *d = (struct ata_device *)malloc(sizeof(struct ata_device), M_ATA, M_WAITOK | M_ZERO);
		d->unit = unit;
		device_t c = device_add_child(chdev, nullptr, -1);
		device_set_softc(c, d);
		d->dev = c;
		d->max_iosize = 512;
		d->mode = ATA_PIO_MAX;
		kids.push_back(d);
		return d;
	}
	std::vector<struct ata_device *> kids;
	~AtaChannel() override
	{
		for (auto *d : kids)
			free(d, M_ATA);
	}
};

TEST_F(AtaChannel, InterruptCases)
{
	struct ata_device *d = child(ATA_MASTER);
	struct ata_request req = {};
	req.dev = d->dev;
	ch.hw.status = status_op;
	ch.hw.end_transaction = end_op;
	// not this channel's
	status_answer = 0;
	ch.running = &req;
	ch.state = ATA_STATE_ACTIVE;
	EXPECT_EQ(ata_interrupt(&ch), 0);
	EXPECT_EQ(ch.running, &req);
	status_answer = 1;
	// nothing running: no message
	ch.running = nullptr;
	EXPECT_EQ(ata_interrupt(&ch), 0);
	EXPECT_EQ(fake::console.find("idle"), std::string::npos);
	// idle with a stale request
	ch.running = &req;
	ch.state = ATA_STATE_IDLE;
	EXPECT_EQ(ata_interrupt(&ch), 0);
	EXPECT_NE(fake::console.find("interrupt on idle channel ignored"), std::string::npos);
	// the transaction goes on
	ch.state = ATA_STATE_ACTIVE;
	end_answer = 0;
	EXPECT_EQ(ata_interrupt(&ch), 0);
	EXPECT_EQ(ch.running, &req);
	// finished: the channel is idle again, unless stalled meanwhile
	end_answer = 1;
	EXPECT_EQ(ata_interrupt(&ch), 1);
	EXPECT_EQ(ch.running, nullptr);
	EXPECT_EQ(ch.state, ATA_STATE_IDLE);
	ch.running = &req;
	ch.state = ATA_STATE_ACTIVE | ATA_STATE_STALL;
	EXPECT_EQ(ata_interrupt(&ch), 1);
	EXPECT_EQ(ch.state, ATA_STATE_ACTIVE | ATA_STATE_STALL);
}

TEST_F(AtaChannel, CommandCountRefusedBeforeAllocating)
{
	struct ata_device *d = child(ATA_MASTER);
	d->max_iosize = 4096;
	const struct {
		int count;
		int want;
	} rows[] = {{-1, EINVAL}, {INT32_MIN, EINVAL}, {4097, EINVAL}, {0x7fffffff, EINVAL}};
	for (const auto &r : rows) {
		struct ata_ioc_request ioc = {};
		ioc.count = r.count;
		ioc.flags = ATA_CMD_READ;
		int before = fake::malloc_calls;
		EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ioc), r.want) << r.count;
		EXPECT_EQ(fake::malloc_calls, before) << r.count;
	}
	// within the limit the request goes on (no queue here: ENXIO, not EINVAL)
	struct ata_ioc_request ok = {};
	ok.count = 4096;
	ata_request_zone = nullptr;
	EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAREQUEST, (caddr_t)&ok), ENXIO);
}

TEST_F(AtaChannel, DeviceModeAndIdentifyIoctls)
{
	struct ata_device *d = child(ATA_MASTER);
	d->identified = 1;
	d->identify_data[53] = 0x0006;
	d->identify_data[63] = 0x0007;
	d->identify_data[64] = 0x0003;
	d->identify_data[88] = 0x003f;
	d->identify_data[10] = 0x4141;
	int mode = 0;
	EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAGMODE, (caddr_t)&mode), 0);
	EXPECT_EQ(mode, ATA_PIO_MAX);
	// a wish goes through the controller's setmode (here the default,
	// which keeps to PIO)
	mode = ATA_UDMA5;
	EXPECT_EQ(ata_device_ioctl(d->dev, IOCATASMODE, (caddr_t)&mode), 0);
	EXPECT_EQ(d->mode, ATA_PIO4);
	uint8_t buf[512];
	EXPECT_EQ(ata_device_ioctl(d->dev, IOCATAGPARM, (caddr_t)buf), 0);
	EXPECT_EQ(memcmp(buf, d->identify_data, 512), 0);
	EXPECT_EQ(ata_device_ioctl(d->dev, 0xc0046199ul, (caddr_t)buf), ENOTTY);
}

TEST_F(AtaChannel, IdentifyMakesAndDropsChildren)
{
	// no request queue: IDENTIFY fails and each child goes again
	ch.devices = ATA_ATA_MASTER | ATA_ATAPI_SLAVE;
	EXPECT_EQ(ata_identify(chdev), 0);
	device_t *list;
	int n;
	ASSERT_EQ(device_get_children(chdev, &list, &n), 0);
	free(list, M_TEMP);
	EXPECT_EQ(n, 0);
	// nothing present: nothing made
	ch.devices = 0;
	EXPECT_EQ(ata_identify(chdev), 0);
}

TEST_F(AtaChannel, AddChildSetsDefaults)
{
	auto *d = (struct ata_device *)malloc(sizeof(struct ata_device), M_ATA, M_WAITOK | M_ZERO);
	d->unit = ATA_SLAVE;
	device_t c = ata_add_child(chdev, d, 7);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(device_get_softc(c), d);
	EXPECT_EQ(device_get_unit(c), 7);
	EXPECT_EQ(d->dev, c);
	EXPECT_EQ(d->mode, ATA_PIO_MAX);
	EXPECT_EQ(d->max_iosize, 512);
	device_set_softc(c, nullptr);
	device_delete_child(chdev, c);
	free(d, M_ATA);
}

TEST_F(AtaChannel, AttachTwiceAndDetach)
{
	mtx_destroy(&ch.state_lock);
	ch.irq_res = (struct resource *)&ch; // attached already
	EXPECT_EQ(ata_attach(chdev), EEXIST);
	ch.irq_res = nullptr;
	EXPECT_EQ(ata_detach(chdev), ENXIO); // not attached
	EXPECT_EQ(ata_reinit(chdev), ENXIO);
	// the root bus gives no interrupt: the channel stays detached
	EXPECT_EQ(ata_attach(chdev), ENXIO);
	EXPECT_NE(fake::console.find("unable to allocate interrupt"), std::string::npos);
	EXPECT_EQ(ch.irq_res, nullptr);
	EXPECT_EQ(ch.devices, 0); // the reset found nothing
	mtx_destroy(&ch.queue_lock);
}

class AtaCtl : public AtaChannel {
protected:
	struct cdev *ctl = nullptr;
	void SetUp() override
	{
		AtaChannel::SetUp();
		ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
		ctl = devfs_find("ata");
		ASSERT_NE(ctl, nullptr);
	}
	void TearDown() override
	{
		ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
		AtaChannel::TearDown();
	}
	int ioctl(u_long cmd, void *data)
	{
		return ctl->si_devsw->d_ioctl(ctl, cmd, (caddr_t)data, 0, curthread);
	}
};

TEST_F(AtaCtl, NodeAndChannelNumbers)
{
	EXPECT_EQ(ctl->si_uid, 0u);
	EXPECT_EQ(ctl->si_gid, 5u);
	EXPECT_EQ(ctl->si_mode, 0600);
	int max = -1;
	EXPECT_EQ(ioctl(IOCATAGMAXCHANNEL, &max), 0);
	EXPECT_EQ(max, devclass_get_maxunit(ata_devclass));
	for (u_long cmd : {IOCATAREINIT, IOCATAATTACH, IOCATADETACH}) {
		int bad[] = {max + 1, max + 100, -1};
		for (int c : bad)
			EXPECT_EQ(ioctl(cmd, &c), ENXIO) << std::hex << cmd << " " << c;
	}
	struct ata_ioc_devices list = {};
	list.channel = max + 1;
	EXPECT_EQ(ioctl(IOCATADEVICES, &list), ENXIO);
	EXPECT_EQ(ioctl(0x2000617fu, &max), ENOTTY);
	// the CPLD pair needs the model bit
	struct {
		int channel;
		uint8_t b[8];
	} cpld = {ch.unit, {}};
	EXPECT_EQ(ioctl(IOCATACPLDREAD, &cpld), ENOTTY);
	EXPECT_EQ(ioctl(IOCATACPLDWRITE, &cpld), ENOTTY);
}

// Loaded during the cold start the module leaves a boot-time attach hook;
// unloaded before the hooks ran it takes the hook back (the start-up walk
// would otherwise call into it, and wait for it, for ever).
TEST_F(AtaCtl, UnloadWithdrawsTheBootTimeAttachHook)
{
	int saved_cold = cold;
	ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
	cold = 1;
	ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
	EXPECT_NE(ata_delayed_attach, nullptr);
	ata_module_event_handler(nullptr, MOD_UNLOAD, nullptr);
	cold = saved_cold;
	ASSERT_EQ(ata_delayed_attach, nullptr);
	// Nothing is left for the walk: it returns.
	run_interrupt_driven_config_hooks(nullptr);
	ASSERT_EQ(ata_module_event_handler(nullptr, MOD_LOAD, nullptr), 0);
}

TEST_F(AtaCtl, DeviceListOfAChannel)
{
	struct ata_device *m = child(ATA_MASTER);
	struct ata_device *s = child(ATA_SLAVE);
	device_set_desc(m->dev, "disk");
	m->identify_data[0] = 0x0040;
	s->identify_data[0] = 0x85c0;
	ASSERT_EQ(device_set_devclass(m->dev, "ad"), 0);
	ASSERT_EQ(device_set_devclass(s->dev, "acd"), 0);
	m->dev->state = DS_ATTACHED;
	s->dev->state = DS_ATTACHED;
	struct ata_ioc_devices list;
	memset(&list, 0xee, sizeof(list));
	list.channel = ch.unit;
	EXPECT_EQ(ioctl(IOCATADEVICES, &list), 0);
	EXPECT_STREQ(list.name[0], device_get_nameunit(m->dev));
	EXPECT_STREQ(list.name[1], device_get_nameunit(s->dev));
	EXPECT_EQ(list.params[0][1], 0x00);
	EXPECT_EQ(list.params[0][0], 0x40);
	EXPECT_EQ(list.params[1][1], 0x85);
	m->dev->state = DS_NOTPRESENT;
	s->dev->state = DS_NOTPRESENT;
}

} // namespace
