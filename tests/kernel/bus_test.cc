// The device tree as start-up leaves it: the root and legacy buses, their
// resource managers, a hinted driver on the legacy bus, the events of the
// device-control node, and the end of cold configuration.

#include "sys/ktest.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "i386/include/intr_machdep.h"

// Checks the device tree that start-up built, then loads a small driver of its own to see a hinted
// device come and go. The devctl helpers empty the event queue into a shared array that the later
// lookups search, so each refill discards what the previous one found. The first tests only look
// at the tree and borrow resources that they give back. The last one loads the driver through the
// module handler, which leads to its identify, probe and attach methods, then unloads it and
// checks that its ports are free.
extern "C" struct rman irq_rman, drq_rman, port_rman, mem_rman;

namespace {

#define FIONBIO 0x8004667eul

// Returns the number of bytes read, -1 when there is no devctl node, or the negated errno of a
// failed read. Non-blocking mode is set before the read so that an empty queue ends the caller's
// loop instead of putting the test to sleep.
int devctl_read(char *buf, int len)
{
	struct cdev *dev = devfs_find("devctl");
	if (dev == nullptr)
		return -1;
	int one = 1;
	dev->si_devsw->d_ioctl(dev, FIONBIO, (caddr_t)&one, 0, curthread);
	// One byte of the buffer is held back for the terminating NUL written below.
	struct iovec iov = {buf, (size_t)len - 1};
	struct uio uio = {&iov, 1, 0, len - 1, UIO_SYSSPACE, UIO_READ,
			  curthread};
	int error = dev->si_devsw->d_read(dev, &uio, 0);
	if (error != 0)
		return -error;
	// uio_resid is what the read left unfilled: with len 1024 and a 26-byte event it is 997, so n
	// is 1023 - 997 = 26.
	int n = len - 1 - uio.uio_resid;
	buf[n] = '\0';
	return n;
}

// Every queued event, read once.
#define MAXEV 64
// Text beyond 159 characters is cut, and a cut event can no longer equal the full string searched
// for.
char events[MAXEV][160];
int nevents;

void devctl_read_all(void)
{
	static char buf[1024];
	nevents = 0;
	// Reading goes on after the array is full, so the queue is still emptied; events past the 64th
	// are dropped.
	while (devctl_read(buf, sizeof(buf)) > 0) {
		if (nevents < MAXEV)
			strlcpy(events[nevents++], buf, sizeof(events[0]));
	}
}

// The position of the first event equal to want, or -1.
int event_index(const char *want)
{
	for (int i = 0; i < nevents; i++) {
		if (strcmp(events[i], want) == 0)
			return i;
	}
	return -1;
}

// Consumes the queue: an event that one call has read is gone for the next, and indexes taken from
// event_index before the call no longer hold.
bool devctl_saw(const char *want)
{
	devctl_read_all();
	return event_index(want) >= 0;
}

// Both ends of a range are inclusive. Allocated or free makes no difference here, only that some
// entry spans v.
bool rman_covers(struct rman *rm, u_long v)
{
	struct resource *r;
	TAILQ_FOREACH(r, &rm->rm_list, r_link) {
		if (r->r_start <= v && v <= r->r_end)
			return true;
	}
	return false;
}

} // namespace

KTEST(bus_cold_cleared)
{
	KT_CHECK_EQ(cold, 0);
}

KTEST(bus_nexus_and_legacy_attached)
{
	KT_REQUIRE(root_bus != nullptr);
	device_t nexus = device_find_child(root_bus, "nexus", 0);
	KT_REQUIRE(nexus != nullptr);
	KT_CHECK_EQ(device_get_state(nexus), DS_ATTACHED);
	KT_CHECK(device_is_quiet(nexus));
	device_t legacy = device_find_child(nexus, "legacy", 0);
	KT_REQUIRE(legacy != nullptr);
	KT_CHECK_EQ(device_get_state(legacy), DS_ATTACHED);
	KT_CHECK_STREQ(device_get_desc(legacy), "legacy system");
	device_t cpu0 = device_find_child(legacy, "cpu", 0);
	KT_REQUIRE(cpu0 != nullptr);
	KT_CHECK_EQ(device_get_state(cpu0), DS_ATTACHED);
	KT_CHECK(pcpu_find(0)->pc_device == nullptr ||
		 device_get_parent(pcpu_find(0)->pc_device) == cpu0);
	// Both buses are present (isa has its driver, eisa none yet); isa
	// hangs below the PCI-ISA bridge when there is one.
	device_t isa = devclass_get_device(devclass_find("isa"), 0);
	KT_REQUIRE(isa != nullptr);
	KT_CHECK(device_get_parent(isa) == legacy ||
		 device_get_parent(isa) ==
		     devclass_get_device(devclass_find("isab"), 0));
	KT_CHECK(device_find_child(legacy, "eisa", 0) != nullptr);
	uintptr_t bus = 0;
	KT_CHECK_EQ(BUS_READ_IVAR(legacy, cpu0, 0, &bus), 0);
	KT_CHECK_EQ((int)bus, -1);
	KT_CHECK_EQ(BUS_READ_IVAR(legacy, cpu0, 7, &bus), ENOENT);

	// Exactly the interrupt lines that have a source.
	for (int irq = 0; irq <= 254; irq++)
		KT_CHECK_EQ(rman_covers(&irq_rman, (u_long)irq),
			    intr_lookup_source(irq) != nullptr);
	KT_CHECK(rman_covers(&drq_rman, 7) && !rman_covers(&drq_rman, 8));
	KT_CHECK(rman_covers(&port_rman, 0xffff));
	KT_CHECK(rman_covers(&mem_rman, 0xffffffff));

	// The root bus answers for its own children only.
	KT_CHECK_EQ(bus_set_resource(legacy, SYS_RES_IOPORT, 0, 0x300, 4), 0);
	u_long start = 0, count = 0;
	KT_CHECK_EQ(bus_get_resource(legacy, SYS_RES_IOPORT, 0, &start, &count), 0);
	KT_CHECK_EQ(start, 0x300u);
	KT_CHECK_EQ(count, 4u);
	KT_CHECK_EQ(bus_get_resource(legacy, SYS_RES_IOPORT, 1, &start, &count),
		    ENOENT);
	int rid = 0;
	// The widest range with a count of 1 names no particular ports, so the 0x300 checked below has
	// to come from the entry set for rid 0.
	struct resource *r = bus_alloc_resource(legacy, SYS_RES_IOPORT, &rid, 0,
						~0ul, 1, RF_ACTIVE);
	KT_REQUIRE(r != nullptr);
	KT_CHECK_EQ(rman_get_start(r), 0x300u);
	KT_CHECK_EQ(rman_get_bushandle(r), 0x300u);
	KT_CHECK(rman_get_flags(r) & RF_ACTIVE);
	KT_CHECK_EQ(bus_release_resource(legacy, SYS_RES_IOPORT, 0, r), 0);
	bus_delete_resource(legacy, SYS_RES_IOPORT, 0);

	// Low memory through the fixed mapping.
	rid = 0;
	// The window is exactly 0x20000 bytes long, so only one placement fits; its address is
	// 0xc0000000 + 0xa0000.
	r = bus_alloc_resource(legacy, SYS_RES_MEMORY, &rid, 0xa0000, 0xbffff,
			       0x20000, RF_ACTIVE);
	KT_REQUIRE(r != nullptr);
	KT_CHECK_EQ((uintptr_t)rman_get_virtual(r), 0xc00a0000u);
	KT_CHECK_EQ(bus_release_resource(legacy, SYS_RES_MEMORY, rid, r), 0);
	KT_CHECK(bus_alloc_resource(legacy, 99, &rid, 0, 10, 1, 0) == nullptr);
}

// A driver on the legacy bus whose unit and resources come from hints.

namespace {

struct ktdev_softc {
	struct resource *port;
	struct resource *irq;
	int port_rid, irq_rid;
};

// Counts every call of the probe method, including those that end in ENXIO.
int ktdev_probes;

void ktdev_identify(driver_t *, device_t parent)
{
	const char *name;
	int unit, line = 0;
	// line is the search cursor, carried from one call to the next. The child lookup in the loop
	// keeps a second identify pass from adding the same unit twice.
	while (resource_find_match(&line, &name, &unit, "at", "legacy") == 0) {
		if (strcmp(name, "ktdev") == 0 &&
		    device_find_child(parent, "ktdev", unit) == nullptr)
			BUS_ADD_CHILD(parent, 0, "ktdev", unit);
	}
}

int ktdev_probe(device_t dev)
{
	int port;
	ktdev_probes++;
	if (resource_int_value("ktdev", device_get_unit(dev), "port", &port))
		return ENXIO;
	device_set_desc(dev, "kernel test device");
	// A negative value is a successful bid that a value nearer zero would beat. The bus probes the
	// winner again, so this method must bear being called twice.
	return -10;
}

int ktdev_attach(device_t dev)
{
	struct ktdev_softc *sc = (struct ktdev_softc *)device_get_softc(dev);
	int port, irq;
	// The result needs no check: probe has already turned away units without a port hint.
	resource_int_value("ktdev", device_get_unit(dev), "port", &port);
	sc->port_rid = 0;
	sc->port = bus_alloc_resource(dev, SYS_RES_IOPORT, &sc->port_rid,
				      (u_long)port, (u_long)port + 7, 8,
				      RF_ACTIVE);
	if (sc->port == nullptr)
		return ENXIO;
	// The interrupt is optional. Without a hint or a source for the line, sc->irq stays null,
	// which detach tests before releasing.
	if (resource_int_value("ktdev", device_get_unit(dev), "irq", &irq) == 0 &&
	    intr_lookup_source(irq) != nullptr) {
		sc->irq_rid = 0;
		sc->irq = bus_alloc_resource(dev, SYS_RES_IRQ, &sc->irq_rid,
					     (u_long)irq, (u_long)irq, 1,
					     RF_SHAREABLE);
	}
	return 0;
}

int ktdev_detach(device_t dev)
{
	struct ktdev_softc *sc = (struct ktdev_softc *)device_get_softc(dev);
	if (sc->irq != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq);
	bus_release_resource(dev, SYS_RES_IOPORT, sc->port_rid, sc->port);
	sc->irq = sc->port = nullptr;
	return 0;
}

kobj_method_t ktdev_methods[] = {KOBJMETHOD(device_identify, ktdev_identify),
				 KOBJMETHOD(device_probe, ktdev_probe),
				 KOBJMETHOD(device_attach, ktdev_attach),
				 KOBJMETHOD(device_detach, ktdev_detach),
				 {nullptr, nullptr}};
struct kobj_class ktdev_driver = {"ktdev", ktdev_methods,
				  sizeof(struct ktdev_softc), nullptr, 0,
				  nullptr};
devclass_t ktdev_devclass;
struct driver_module_data ktdev_dmd = {nullptr, nullptr, "legacy",
				       &ktdev_driver, &ktdev_devclass};

} // namespace

KTEST(bus_devctl_and_hinted_driver_on_legacy)
{
	// The command line's hints.
	int saved = hintmode;
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;

	// What start-up queued while nobody read. A bus's own event follows
	// its children's: it is queued when its attach method returns.
	devctl_read_all();
	int nexus = event_index("+nexus0  at   on root0\n");
	int legacy = event_index("+legacy0  at   on nexus0\n");
	int cpu = event_index("+cpu0  at   on legacy0\n");
	int nomatch = event_index("? at   on legacy0\n"); // eisa, isa
	// event_index gives -1 for a missing event, so this check anchors the chain: each later index
	// must exceed the one before, which proves that all four events were found.
	KT_CHECK(cpu >= 0);
	KT_CHECK(nomatch > cpu);
	KT_CHECK(legacy > nomatch);
	KT_CHECK(nexus > legacy);

	KT_REQUIRE(driver_module_handler(nullptr, MOD_LOAD, &ktdev_dmd) == 0);
	KT_CHECK(ktdev_devclass == devclass_find("ktdev"));
	device_t dev = devclass_get_device(ktdev_devclass, 3);
	KT_REQUIRE(dev != nullptr);
	KT_CHECK_EQ(device_get_state(dev), DS_ATTACHED);
	KT_CHECK_STREQ(device_get_nameunit(dev), "ktdev3");
	KT_CHECK_STREQ(device_get_desc(dev), "kernel test device");
	// The driver never sets flags, so these come from the hints, as does unit 3.
	KT_CHECK_EQ(device_get_flags(dev), 0x5u);
	KT_CHECK_STREQ(device_get_nameunit(device_get_parent(dev)), "legacy0");
	KT_CHECK_EQ(ktdev_probes, 2); // the bid and the winner's description

	struct ktdev_softc *sc = (struct ktdev_softc *)device_get_softc(dev);
	KT_REQUIRE(sc->port != nullptr);
	KT_CHECK_EQ(rman_get_start(sc->port), 0x2e8u);
	KT_CHECK_EQ(rman_get_end(sc->port), 0x2efu);
	KT_CHECK(rman_get_device(sc->port) == dev);
	KT_CHECK_EQ(rman_get_bustag(sc->port), 0u);
	if (intr_lookup_source(10) != nullptr) {
		KT_REQUIRE(sc->irq != nullptr);
		KT_CHECK_EQ(rman_get_start(sc->irq), 10u);
	}
	// Taken ports cannot be had twice.
	int rid = 1;
	// 0x2ea lies inside the 0x2e8-0x2ef range that attach holds.
	KT_CHECK(bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x2ea, 0x2ea, 1,
				    0) == nullptr);
	KT_CHECK(devctl_saw("+ktdev3  at   on legacy0\n"));

	KT_CHECK_EQ(driver_module_handler(nullptr, MOD_UNLOAD, &ktdev_dmd), 0);
	// Unloading detaches the driver but leaves the device on the bus, so dev is still valid for
	// the allocation below and has to be deleted by hand at the end.
	KT_CHECK_EQ(device_get_state(dev), DS_NOTPRESENT);
	KT_CHECK(device_get_driver(dev) == nullptr);
	KT_CHECK(devctl_saw("-ktdev3  at   on legacy0\n"));
	rid = 0;
	// Succeeds only if ktdev_detach gave the ports back.
	struct resource *r = bus_alloc_resource(dev, SYS_RES_IOPORT, &rid, 0x2e8,
						0x2ef, 8, 0);
	KT_CHECK(r != nullptr); // free again
	if (r != nullptr)
		bus_release_resource(dev, SYS_RES_IOPORT, rid, r);
	device_delete_child(device_get_parent(dev), dev);

	hintmode = saved;
	checkmethod = 1;
}
