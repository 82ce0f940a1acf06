// The device-control node and the hw.bus records: event text, reading,
// the bound on the queue, switching events off, and the device records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"

#include "sys/errno.h"

namespace {

// Runs the device event queue against a fake bus, evbus0, placed under the real root bus, with a
// driver, evdrv, that accepts its children. The fixture builds the bus and then drains the queue,
// so a test sees only the events it causes itself by attaching, detaching or calling
// devctl_notify. Events come back through busfix reads, while the later tests call the node's
// switch table and the hw.bus sysctls directly. The queue, the disable switch and the drop counter
// outlive a test, so TearDown resets the first two and the overflow test measures the counter from
// a baseline.
int ev_probe(device_t)
{
	return 0;
}
int ev_ok(device_t)
{
	return 0;
}
// The text depends on the unit, so events of different children can be told apart: unit 2 gives
// "slot=2".
int loc_str(device_t, device_t child, char *buf, size_t len)
{
	snprintf(buf, len, "slot=%d", device_get_unit(child));
	return 0;
}
int pnp_str(device_t, device_t, char *buf, size_t len)
{
	snprintf(buf, len, "vendor=0x8086");
	return 0;
}

kobj_method_t evdrv_methods[] = {KOBJMETHOD(device_probe, ev_probe),
				 KOBJMETHOD(device_attach, ev_ok),
				 KOBJMETHOD(device_detach, ev_ok),
				 {nullptr, nullptr}};
struct kobj_class evdrv = {"evdrv", evdrv_methods, 0, nullptr, 0, nullptr};
kobj_method_t evbus_methods[] = {
    KOBJMETHOD(bus_child_location_str, loc_str),
    KOBJMETHOD(bus_child_pnpinfo_str, pnp_str),
    {nullptr, nullptr}};
struct kobj_class evbus = {"evbus", evbus_methods, 0, nullptr, 0, nullptr};

class Devctl : public ::testing::Test {
protected:
	device_t bus = nullptr;
	devclass_t dc = nullptr;
	void SetUp() override
	{
		busfix::enter();
		busfix::drain();
		bus = device_add_child(root_bus, "evbus", 0);
		ASSERT_NE(bus, nullptr);
		// Set directly, without a probe, which is why evbus needs only the two text methods.
		ASSERT_EQ(device_set_driver(bus, &evbus), 0);
		dc = devclass_find("evbus");
		// Drivers for children are registered with the class of their parent bus, so evdrv goes
		// into evbus's class.
		ASSERT_EQ(devclass_add_driver(dc, &evdrv), 0);
		busfix::drain();
		busfix::ioctl_int(0x8004667e, 1); // never block in tests
	}
	void TearDown() override
	{
		// Comes first because a test may leave events off. The final drain comes after the
		// deletions, since detaching children queues events too.
		busfix::set_devctl_disable(0);
		devclass_delete_driver(dc, &evdrv);
		device_delete_child(root_bus, bus);
		busfix::drain();
		kfix::leave();
	}
	// Unit -1 lets the bus code pick the next free number. EXPECT is used because ASSERT cannot
	// return from a function that yields a value.
	device_t attach(int unit)
	{
		device_t c = device_add_child(bus, nullptr, unit);
		EXPECT_EQ(device_probe_and_attach(c), 0);
		return c;
	}
	// Empties the queue. Any error ends the loop, not just an empty queue, so a caller that cares
	// must check the error with a read of its own.
	static std::vector<std::string> read_all(size_t bufsize = 1024)
	{
		std::vector<std::string> v;
		std::string s;
		while (busfix::read_event(s, bufsize) == 0)
			v.push_back(s);
		return v;
	}
};

TEST_F(Devctl, EventsReadOneLinePerReadInOrder)
{
	attach(-1);
	attach(-1);
	device_t c = attach(-1);
	ASSERT_EQ(device_detach(c), 0);
	std::vector<std::string> want = {
	    "+evdrv0 vendor=0x8086 at slot=0 vendor=0x8086 on evbus0\n",
	    "+evdrv1 vendor=0x8086 at slot=1 vendor=0x8086 on evbus0\n",
	    "+evdrv2 vendor=0x8086 at slot=2 vendor=0x8086 on evbus0\n",
	    "-evdrv2 vendor=0x8086 at slot=2 vendor=0x8086 on evbus0\n",
	};
	EXPECT_EQ(read_all(), want);
	std::string s;
	EXPECT_EQ(busfix::read_event(s), EAGAIN);
}

TEST_F(Devctl, ShortReadLosesTheRestOfThatEventOnly)
{
	devctl_notify("A", "b", "c", nullptr);
	devctl_notify("D", "e", "f", "x=1");
	std::string s;
	// Ten bytes hold exactly "!system=A "; the next read starts at event D, not at the rest of A.
	ASSERT_EQ(busfix::read_event(s, 10), 0);
	EXPECT_EQ(s, "!system=A ");
	ASSERT_EQ(busfix::read_event(s), 0);
	EXPECT_EQ(s, "!system=D subsystem=e type=f x=1\n");
}

TEST_F(Devctl, NoMatchAndRootEvents)
{
	// A child no driver claims, on a bus without location or pnp text.
	device_t plain = device_add_child(root_bus, "plainbus", 0);
	device_t orphan = device_add_child(plain, "nodriver", 0);
	EXPECT_EQ(device_probe_and_attach(orphan), ENXIO);
	EXPECT_EQ(device_probe_and_attach(orphan), ENXIO); // reported once
	// Both texts are empty, which leaves three spaces in a row between "at" and "on".
	std::vector<std::string> want = {"? at   on plainbus0\n"};
	EXPECT_EQ(read_all(), want);
	device_delete_child(root_bus, plain);
	// The root has no parent: ".".
	char loc[8] = "junk";
	EXPECT_EQ(bus_child_location_str(root_bus, loc, sizeof(loc)), 0);
	EXPECT_STREQ(loc, "");
}

TEST_F(Devctl, DisablingEmptiesTheQueueButNotifyStillQueues)
{
	attach(-1);
	ASSERT_EQ(busfix::set_devctl_disable(1), 0);
	// The event from the first attach was still queued, so this shows that disabling discards it.
	EXPECT_EQ(devctl_queue_length(), 0);
	device_t c = attach(-1);
	ASSERT_EQ(device_detach(c), 0);
	EXPECT_EQ(devctl_queue_length(), 0);
	// Nor a child that no driver claims.
	device_t plain = device_add_child(root_bus, "plainbus", 0);
	device_t orphan = device_add_child(plain, "nodriver", 0);
	EXPECT_EQ(device_probe_and_attach(orphan), ENXIO);
	device_delete_child(root_bus, plain);
	EXPECT_EQ(devctl_queue_length(), 0);
	devctl_notify("IFNET", "fxp0", "LINK_UP", nullptr);
	// A null system, subsystem or type drops the notification; only the last argument may be null.
	// Of these four calls, one leaves an event.
	devctl_notify(nullptr, "fxp0", "LINK_UP", nullptr);
	devctl_notify("IFNET", nullptr, "LINK_UP", nullptr);
	devctl_notify("IFNET", "fxp0", nullptr, nullptr);
	std::vector<std::string> want = {
	    "!system=IFNET subsystem=fxp0 type=LINK_UP\n"};
	EXPECT_EQ(read_all(), want);
}

TEST_F(Devctl, QueueKeepsTheNewestAndCountsWhatItDrops)
{
	u_int dropped = devctl_queue_dropped();
	// Types 0 to DEVCTL_QUEUE_MAX + 4 are sent; the five oldest, 0 to 4, are pushed out, so the
	// first one read is 5.
	for (int i = 0; i < DEVCTL_QUEUE_MAX + 5; i++)
		devctl_notify("T", "s", std::to_string(i).c_str(), nullptr);
	EXPECT_EQ(devctl_queue_length(), DEVCTL_QUEUE_MAX);
	EXPECT_EQ(devctl_queue_dropped(), dropped + 5);
	std::string s;
	ASSERT_EQ(busfix::read_event(s), 0);
	EXPECT_EQ(s, "!system=T subsystem=s type=5\n");
	u_int v = 0;
	size_t len = sizeof(v);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.bus.devctl_dropped", &v,
				      &len, nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(v, dropped + 5);
}

TEST_F(Devctl, OpenOnceIoctlAndPoll)
{
	struct cdev *dev = busfix::devctl();
	struct cdevsw *sw = dev->si_devsw;
	ASSERT_EQ(sw->d_open(dev, 0, 0, curthread), 0);
	EXPECT_EQ(sw->d_open(dev, 0, 0, curthread), EBUSY);
	int one = 1;
	EXPECT_EQ(sw->d_ioctl(dev, 0x12345678, (caddr_t)&one, 0, curthread),
		  ENOTTY);
	EXPECT_EQ(sw->d_ioctl(dev, 0x8004667e, (caddr_t)&one, 0, curthread), 0);
	EXPECT_EQ(sw->d_poll(dev, 0x41, curthread), 0);
	devctl_notify("P", "q", "r", nullptr);
	EXPECT_EQ(sw->d_poll(dev, 0x41, curthread), 0x41);
	// An event is waiting, but poll reports only readiness that was asked for.
	EXPECT_EQ(sw->d_poll(dev, 0x4, curthread), 0);

	// The process asking for SIGIO is forgotten on close.
	struct proc p{};
	// p lives on this stack frame, so the node must not keep a pointer to it after the close.
	struct thread td{};
	td.td_proc = &p;
	EXPECT_EQ(sw->d_ioctl(dev, 0x8004667d, (caddr_t)&one, 0, &td), 0);
	EXPECT_EQ(sw->d_close(dev, 0, 0, curthread), 0);
	ASSERT_EQ(sw->d_open(dev, 0, 0, curthread), 0);
	EXPECT_EQ(sw->d_close(dev, 0, 0, curthread), 0);
	// Open cleared non-blocking mode; restore it for the drain.
	busfix::ioctl_int(0x8004667e, 1);
	EXPECT_EQ(dev->si_uid, 0u);
	EXPECT_EQ(dev->si_mode, 0600);
	EXPECT_STREQ(devtoname(dev), "devctl");
}

// Fetches one device record. The first call turns the name into its number path; gen and index are
// then appended, which is why mib has two spare slots. got counts bytes: three 4-byte numbers give
// 12, so miblen is 3 and the second call passes 5.
int get_devices(int gen, int index, struct u_device *ud)
{
	int mib[CTL_MAXNAME + 2];
	size_t miblen;
	int name2[] = {0, 3};
	size_t len = CTL_MAXNAME * sizeof(int);
	const char *nm = "hw.bus.devices";
	size_t got = 0;
	int error = kernel_sysctl(curthread, name2, 2, mib, &len, nm,
				  strlen(nm), &got, 0);
	if (error)
		return error;
	miblen = got / sizeof(int);
	mib[miblen] = gen;
	mib[miblen + 1] = index;
	size_t ulen = sizeof(*ud);

	return kernel_sysctl(curthread, mib, (u_int)miblen + 2, ud, &ulen,
			     nullptr, 0, nullptr, 0);
}

TEST_F(Devctl, DeviceRecordsFollowTheGeneration)
{
	struct u_businfo ub;
	size_t len = sizeof(ub);
	ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.bus.info", &ub, &len,
				      nullptr, 0, nullptr, 0),
		  0);
	EXPECT_EQ(ub.ub_version, 1);
	EXPECT_EQ(ub.ub_generation, (int)bus_data_generation);

	struct u_device ud;
	ASSERT_EQ(get_devices(ub.ub_generation, 0, &ud), 0);
	EXPECT_EQ(ud.dv_handle, (uintptr_t)root_bus);
	EXPECT_EQ(ud.dv_parent, 0u);
	EXPECT_STREQ(ud.dv_name, "root0");
	EXPECT_STREQ(ud.dv_desc, "System root bus");
	EXPECT_STREQ(ud.dv_drivername, "root");
	EXPECT_EQ(ud.dv_state, DS_ATTACHED);

	// A stale generation is refused, so a reader cannot mix records from two states of the device
	// list.
	EXPECT_EQ(get_devices(ub.ub_generation - 1, 0, &ud), EINVAL);
	int n = 0;
	while (get_devices(ub.ub_generation, n, &ud) == 0)
		n++;
	// The loop stops on any error; this confirms that it ran off the end of the list.
	EXPECT_EQ(get_devices(ub.ub_generation, n, &ud), ENOENT);
	// At least the root and evbus0 exist.
	EXPECT_GE(n, 2);
}

} // namespace
