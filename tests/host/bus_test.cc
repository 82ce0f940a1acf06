// The device tree: probe priorities among competing drivers, parent
// classes, unit numbers with and without hints, the device state machine,
// resource lists and the generic bus methods.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bus_fixture.h"

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/rman.h"

namespace {

// ---- Competing drivers ----

std::map<std::string, int> probe_result; // by driver name
std::vector<std::string> probe_calls;

// The result is looked up by driver name at the time of the call, so one method serves the five
// drivers. A name with no entry is inserted with 0, the result that ends the search at once.
int comp_probe(device_t dev)
{
	const char *name = device_get_driver(dev)->name;
	probe_calls.push_back(name);
	return probe_result[name];
}

// Also entered as the detach method, so both attaching and detaching succeed.
int comp_attach(device_t)
{
	return 0;
}

kobj_method_t comp_methods[] = {KOBJMETHOD(device_probe, comp_probe),
				KOBJMETHOD(device_attach, comp_attach),
				KOBJMETHOD(device_detach, comp_attach),
				{nullptr, nullptr}};

// The 16 is the size of the soft state, which is why an attached child must have a non-null softc.
#define COMP(n) {n, comp_methods, 16, nullptr, 0, nullptr}
struct kobj_class comp_drivers[] = {COMP("pa"), COMP("pb"), COMP("pc"),
				    COMP("pd"), COMP("pe")};

kobj_class_t driver_named(const std::string &n)
{
	for (auto &d : comp_drivers)
		if (n == d.name)
			return &d;
	return nullptr;
}

// Tests reach the devices through the classes they name: a bus made by bus("x") offers its
// children the drivers that add("x", ...) put into class "x". Devices and classes live in global
// state shared by the tests, so what bus() and add() create is recorded here and undone in
// TearDown.
class Bus : public ::testing::Test {
protected:
	std::vector<device_t> buses;
	std::vector<std::pair<devclass_t, kobj_class_t>> added;

	void SetUp() override
	{
		busfix::enter();
		probe_result.clear();
		probe_calls.clear();
	}
	void TearDown() override
	{
		// Drivers go first, while the buses and children they serve still exist. Deleting a bus
		// takes its children with it.
		for (auto &a : added)
			devclass_delete_driver(a.first, a.second);
		// Last created goes first. ResourceList makes rlbus under pbus; deleting pbus first would
		// already free rlbus and leave a stale pointer in the list.
		for (auto it = buses.rbegin(); it != buses.rend(); ++it)
			device_delete_child(device_get_parent(*it), *it);
		// The removals above may queue events themselves, so the queue is emptied after them and
		// not before.
		busfix::drain();
		hintmode = HINTMODE_STATIC;
		checkmethod = 1;
		bootverbose = 0;
		kfix::leave();
	}
	// Unit -1 lets the class pick a free number. No driver is attached, so the bus stays in the
	// state it was created in unless a test changes it.
	device_t bus(const char *cls, device_t parent = nullptr)
	{
		device_t b = device_add_child(parent ? parent : root_bus, cls, -1);
		EXPECT_NE(b, nullptr);
		buses.push_back(b);
		return b;
	}
	// Call this before the bus gets children. Registering a driver offers it to the children
	// already there, and probe_result is written only afterwards, so such a child would be probed
	// with a stale result or the 0 of a missing entry.
	void add(const char *cls, const std::string &drv, int result)
	{
		devclass_t dc = devclass_create(cls);
		kobj_class_t d = driver_named(drv);
		ASSERT_EQ(devclass_add_driver(dc, d), 0);
		added.emplace_back(dc, d);
		probe_result[drv] = result;
	}
};

// Probe results are 0 or negative for a match and a positive errno for a refusal; the highest
// match wins. With -20, -20 and -10 the third driver is chosen.
TEST_F(Bus, ProbePriorityPicksTheBestDriver)
{
	// The probe order also shows the second call to the winner: after a search that ends with a
	// negative best, the chosen driver is probed once more, since a later probe may have
	// overwritten what it set on the device. In the first case pa and pb are tried, then pa again.
	// A result of 0 ends the search with no repeat.
	struct Case {
		std::vector<std::pair<std::string, int>> drivers; // in order
		const char *winner;                               // null: none
		std::vector<std::string> probed; // probe calls, in order
	} cases[] = {
	    // Equal priority: the one registered first.
	    {{{"pa", -20}, {"pb", -20}}, "pa", {"pa", "pb", "pa"}},
	    // A closer-to-zero priority wins over both.
	    {{{"pa", -20}, {"pb", -20}, {"pc", -10}},
	     "pc",
	     {"pa", "pb", "pc", "pc"}},
	    // 0 stops the search at once.
	    {{{"pa", -1000}, {"pb", 0}, {"pc", 0}}, "pb", {"pa", "pb"}},
	    // Declining drivers are passed over.
	    {{{"pa", ENXIO}, {"pb", -100}}, "pb", {"pa", "pb", "pb"}},
	    {{{"pa", ENXIO}, {"pb", ENODEV}}, nullptr, {"pa", "pb"}},
	};
	for (auto &c : cases) {
		device_t b = bus("prio");
		for (auto &d : c.drivers)
			add("prio", d.first, d.second);
		// Cleared after the drivers are registered, so only calls made for the new child are
		// compared.
		probe_calls.clear();
		device_t child = device_add_child(b, nullptr, -1);
		ASSERT_NE(child, nullptr);
		int error = device_probe_and_attach(child);
		EXPECT_EQ(probe_calls, c.probed);
		if (c.winner == nullptr) {
			// When no driver matches, the nameless child must come out as it went in: no driver,
			// no class and unit -1.
			EXPECT_EQ(error, ENXIO);
			EXPECT_EQ(device_get_driver(child), nullptr);
			EXPECT_EQ(device_get_devclass(child), nullptr);
			EXPECT_EQ(device_get_unit(child), -1);
		} else {
			EXPECT_EQ(error, 0);
			ASSERT_NE(device_get_driver(child), nullptr);
			EXPECT_STREQ(device_get_driver(child)->name, c.winner);
			EXPECT_STREQ(device_get_name(child), c.winner);
			EXPECT_EQ(device_get_state(child), DS_ATTACHED);
			EXPECT_NE(device_get_softc(child), nullptr);
		}
		// Each case runs on a fresh tree: left in place, this case's drivers would compete in the
		// next one. The two lists are cleared by hand afterwards, because TearDown does not empty
		// them and the fixture's own final TearDown would delete the same devices and drivers
		// twice.
		TearDown();
		SetUp();
		buses.clear();
		added.clear();
	}
}

// The drivers of the bus's own class are probed before those of its parent class, and the
// priorities are then compared across both. pa has -20, so a parent driver with -10 or 0 wins and
// one with -30 loses.
TEST_F(Bus, ParentClassDriversComeAfterAndCanWin)
{
	struct {
		int parent_pri;
		const char *winner;
	} cases[] = {{-10, "pb"}, {-30, "pa"}, {0, "pb"}};
	for (auto &c : cases) {
		devclass_t pc = devclass_create("parbus");
		devclass_t cc = devclass_create("kidbus");
		// Set before any driver or child is added, so the search for the child's driver already
		// covers both classes.
		devclass_set_parent(cc, pc);
		device_t b = bus("kidbus");
		add("kidbus", "pa", -20);
		add("parbus", "pb", c.parent_pri);
		probe_calls.clear();
		device_t child = device_add_child(b, nullptr, -1);
		ASSERT_EQ(device_probe_and_attach(child), 0);
		EXPECT_EQ(probe_calls.front(), "pa");
		EXPECT_STREQ(device_get_driver(child)->name, c.winner);
		TearDown();
		SetUp();
		buses.clear();
		added.clear();
		// The classes outlive the buses deleted in TearDown, so the link is taken off again;
		// otherwise it would still be there for later users of kidbus.
		devclass_set_parent(cc, nullptr);
	}
}

TEST_F(Bus, UnitsAreAllocatedAndTheTableGrows)
{
	device_t b = bus("ubus");
	device_t u0 = device_add_child(b, "unitcls", 0);
	device_t u1 = device_add_child(b, "unitcls", 1);
	ASSERT_NE(u0, nullptr);
	ASSERT_NE(u1, nullptr);
	devclass_t dc = devclass_find("unitcls");
	// The table is larger than the units in use: units 0 and 1 give it 4 slots. Unit 9 needs ten,
	// which becomes 12 further down.
	EXPECT_EQ(devclass_get_maxunit(dc), 4);
	device_t w = device_add_child(b, "unitcls", -1);
	EXPECT_EQ(device_get_unit(w), 2);
	EXPECT_STREQ(device_get_nameunit(w), "unitcls2");
	device_t u9 = device_add_child(b, "unitcls", 9);
	ASSERT_NE(u9, nullptr);
	EXPECT_EQ(devclass_get_maxunit(dc), 12);
	// Units 0, 1, 2 and 9 are in use, so the count is 4 and the lowest free unit is 3. The count
	// is of devices, not of table slots.
	EXPECT_EQ(devclass_get_count(dc), 4);
	EXPECT_EQ(devclass_find_free_unit(dc, 0), 3);
	EXPECT_EQ(devclass_get_device(dc, 9), u9);
	// A lookup outside the table, one past its end or below zero, gives null and must not read the
	// array.
	EXPECT_EQ(devclass_get_device(dc, 12), nullptr);
	EXPECT_EQ(devclass_get_device(dc, -1), nullptr);

	// Taken units, units that are no units, units too large for a table.
	struct {
		int unit;
	} refused[] = {{0}, {9}, {-2}, {-100}, {0x7fffffff}, {0x20000000}};
	for (auto &r : refused)
		EXPECT_EQ(device_add_child(b, "unitcls", r.unit), nullptr) << r.unit;
	// The refused requests must not have grown the table on their way to failing.
	EXPECT_EQ(devclass_get_maxunit(dc), 12);

	// A long unit still gets its whole name.
	device_t big = device_add_child(b, "unitcls", 10000);
	ASSERT_NE(big, nullptr);
	EXPECT_STREQ(device_get_nameunit(big), "unitcls10000");

	// A device's own current unit counts as taken too, so asking for it again is EBUSY and not a
	// success that changes nothing.
	EXPECT_EQ(device_set_unit(u1, 1), EBUSY);
	EXPECT_EQ(device_set_unit(u1, 0), EBUSY);
	EXPECT_EQ(device_set_unit(u1, -1), EINVAL);
	EXPECT_EQ(device_set_unit(u1, -7), EINVAL);
	// Moving to unit 5 has three effects that must agree: slot 5 holds the device, slot 1 is empty
	// and the printed name follows.
	EXPECT_EQ(device_set_unit(u1, 5), 0);
	EXPECT_EQ(devclass_get_device(dc, 5), u1);
	EXPECT_EQ(devclass_get_device(dc, 1), nullptr);
	EXPECT_STREQ(device_get_nameunit(u1), "unitcls5");
}

// A child added without a name gets class and unit from the driver that wins, so detaching has to
// take both away again. If they stayed, the next probe would be limited to that one class.
TEST_F(Bus, WildcardChildGivesUpItsUnitOnDetach)
{
	device_t b = bus("wbus");
	add("wbus", "pa", 0);
	device_t c1 = device_add_child(b, nullptr, -1);
	ASSERT_EQ(device_probe_and_attach(c1), 0);
	int first = device_get_unit(c1);
	device_t c2 = device_add_child(b, nullptr, -1);
	ASSERT_EQ(device_probe_and_attach(c2), 0);
	EXPECT_EQ(device_get_unit(c2), first + 1);
	ASSERT_EQ(device_detach(c1), 0);
	EXPECT_EQ(device_get_unit(c1), -1);
	EXPECT_EQ(device_get_devclass(c1), nullptr);
	EXPECT_EQ(device_get_driver(c1), nullptr);
	// The lowest free unit again.
	ASSERT_EQ(device_probe_and_attach(c1), 0);
	EXPECT_EQ(device_get_unit(c1), first);
}

// Hints: a driver's "flags", and children placed on a bus by "at".
std::vector<std::pair<std::string, int>> hinted;

// Called once for each matching hint while bus_enumerate_hinted_children runs; it records the
// order and creates the child the hint asks for.
void hint_child(device_t bus, const char *dname, int dunit)
{
	hinted.emplace_back(dname, dunit);
	device_add_child(bus, dname, dunit);
}

int flags_probe(device_t dev)
{
	probe_calls.push_back(std::to_string(device_get_flags(dev)));
	return 0;
}

kobj_method_t hbus_methods[] = {KOBJMETHOD(bus_hinted_child, hint_child),
				{nullptr, nullptr}};
struct kobj_class hbus_driver = {"hbus", hbus_methods, 0, nullptr, 0, nullptr};
kobj_method_t hdrv_methods[] = {KOBJMETHOD(device_probe, flags_probe),
				KOBJMETHOD(device_attach, comp_attach),
				KOBJMETHOD(device_detach, comp_attach),
				{nullptr, nullptr}};
struct kobj_class hdrv_driver = {"hdrv", hdrv_methods, 0, nullptr, 0, nullptr};

TEST_F(Bus, HintsPlaceChildrenAndGiveFlags)
{
	kfix::EnvBlock env;
	env.load({"hint.hdrv.3.at=hbus0", "hint.hdrv.5.at=hbus",
		  "hint.hdrv.6.at=hbus1", "hint.hdrv.3.flags=0x42",
		  "hint.other.0.at=hbus0"});
	hintmode = HINTMODE_FALLBACK;
	checkmethod = 1;
	hinted.clear();

	device_t b = device_add_child(root_bus, "hbus", 0);
	ASSERT_NE(b, nullptr);
	buses.push_back(b);
	ASSERT_EQ(device_set_driver(b, &hbus_driver), 0);
	bus_enumerate_hinted_children(b);
	// Hints that name this very bus, hbus0, come first in the order they were loaded, then the one
	// that names only the class hbus. The hint for hbus1 belongs to another unit and is left out.
	std::vector<std::pair<std::string, int>> want = {
	    {"hdrv", 3}, {"other", 0}, {"hdrv", 5}};
	EXPECT_EQ(hinted, want);

	devclass_t dc = devclass_create("hbus");
	// Nothing here probes the children explicitly: registering the driver in the bus's class
	// offers it to the ones already present, and that attaches d3 and d5.
	ASSERT_EQ(devclass_add_driver(dc, &hdrv_driver), 0);
	added.emplace_back(dc, &hdrv_driver);
	device_t d3 = device_find_child(b, "hdrv", 3);
	device_t d5 = device_find_child(b, "hdrv", 5);
	ASSERT_NE(d3, nullptr);
	ASSERT_NE(d5, nullptr);
	EXPECT_EQ(device_get_state(d3), DS_ATTACHED);
	// The value comes from the hint for unit 3. Unit 5 has no flags hint and reads 0.
	EXPECT_EQ(device_get_flags(d3), 0x42u);
	EXPECT_EQ(device_get_flags(d5), 0u);
	// The lowest unit, not the first child.
	EXPECT_EQ(device_find_child(b, "hdrv", -1), d3);
	EXPECT_EQ(device_find_child(b, "hdrv", 4), nullptr);
	EXPECT_EQ(device_find_child(b, "nosuchclass", -1), nullptr);
}

TEST_F(Bus, BusyReachesEveryAncestorAndBlocksDetach)
{
	device_t b = bus("bbus");
	add("bbus", "pa", 0);
	device_t c = device_add_child(b, nullptr, -1);
	ASSERT_EQ(device_probe_and_attach(c), 0);
	// The bus has no driver and was never attached. Marking a device busy also marks its parent,
	// and a device that is not attached may not be marked, so the state is set by hand.
	b->state = DS_ATTACHED;
	device_busy(c);
	EXPECT_EQ(device_get_state(c), DS_BUSY);
	EXPECT_EQ(device_get_state(b), DS_BUSY);
	// While the child is busy, detaching, quiescing and taking its driver away are each refused,
	// and the refusals must leave the state as it was.
	EXPECT_EQ(device_detach(c), EBUSY);
	EXPECT_EQ(device_quiesce(c), EBUSY);
	EXPECT_EQ(device_set_driver(c, nullptr), EBUSY);
	EXPECT_EQ(device_get_state(c), DS_BUSY);
	device_unbusy(c);
	EXPECT_EQ(device_get_state(c), DS_ATTACHED);
	EXPECT_EQ(device_get_state(b), DS_ATTACHED);
	// The busy count is back at zero, so one more release panics instead of going negative.
	EXPECT_THROW(device_unbusy(c), fake::Panic);

	device_t alive = device_add_child(b, nullptr, -1);
	EXPECT_THROW(device_busy(alive), fake::Panic);
	alive->state = DS_ALIVE;
	// Detaching a device that is not attached succeeds without doing anything: the state stays
	// DS_ALIVE.
	EXPECT_EQ(device_detach(alive), 0);
	EXPECT_EQ(device_get_state(alive), DS_ALIVE);
	// Puts back the state from before the test, so TearDown deletes a bus that needs no detaching.
	b->state = DS_NOTPRESENT;
}

// ---- Re-bidding: an attached device offered to a later driver ----

// Two drivers of one name (so both match the device's class), told apart
// by their method tables; each records what it was asked to do.
struct RebidLog {
	std::vector<std::string> calls;
	std::map<std::string, int> pri;
};
RebidLog rebid;

// Builds the three methods and the driver for one tag. Each probe sets the description to its tag,
// so a probe that loses leaves a trace unless it is undone. Attach writes a marker into the soft
// state, and detach checks it to prove that the driver gets its own memory back.
#define REBID_DRIVER(tag)                                                      \
	int tag##_probe(device_t dev)                                          \
	{                                                                      \
		rebid.calls.push_back(#tag " probe");                          \
		device_set_desc(dev, #tag);                                    \
		return rebid.pri[#tag];                                        \
	}                                                                      \
	int tag##_attach(device_t dev)                                         \
	{                                                                      \
		rebid.calls.push_back(#tag " attach");                         \
		*(int *)device_get_softc(dev) = 0x5eed;                        \
		return 0;                                                      \
	}                                                                      \
	int tag##_detach(device_t dev)                                         \
	{                                                                      \
		/* Its own soft state, as its attach left it. */               \
		EXPECT_EQ(*(int *)device_get_softc(dev), 0x5eed);              \
		rebid.calls.push_back(#tag " detach");                         \
		return 0;                                                      \
	}                                                                      \
	kobj_method_t tag##_methods[] = {KOBJMETHOD(device_probe, tag##_probe), \
					 KOBJMETHOD(device_attach, tag##_attach), \
					 KOBJMETHOD(device_detach, tag##_detach), \
					 {nullptr, nullptr}};                  \
	struct kobj_class tag##_driver = {"rb", tag##_methods, 16, nullptr, 0, nullptr};

REBID_DRIVER(first)
REBID_DRIVER(later)

TEST_F(Bus, AttachedRebiddingDeviceGoesToABetterLaterDriver)
{
	struct {
		int later_pri;
		bool busy;
		const char *owner;                 // driver at the end
		std::vector<std::string> calls;    // once the later one is added
	} cases[] = {
	    // Better: the attached driver lets go, the new one attaches.
	    {-10, false, "later",
	     {"first probe", "later probe", "first detach", "later probe",
	      "later attach"}},
	    // Worse: the attached driver keeps the device and its state.
	    {-1000, false, "first", {"first probe", "later probe", "first probe"}},
	    // Declines: the same.
	    {ENXIO, false, "first", {"first probe", "later probe", "first probe"}},
	    // Better, but the device is busy: it cannot let go.
	    {-10, true, "first", {"first probe", "later probe"}},
	};
	for (auto &c : cases) {
		device_t b = bus("rbbus");
		devclass_t dc = devclass_create("rbbus");
		rebid = {};
		// The first driver's bid of -100 is what the later one must beat: -10 does, -1000 does
		// not, and ENXIO is no bid at all.
		rebid.pri["first"] = -100;
		rebid.pri["later"] = c.later_pri;
		ASSERT_EQ(devclass_add_driver(dc, &first_driver), 0);
		device_t child = device_add_child(b, nullptr, -1);
		ASSERT_EQ(device_probe_and_attach(child), 0);
		ASSERT_EQ(device_get_driver(child), &first_driver);
		// Kept to show that a driver that retains the device also retains the same memory, not a
		// new block with equal contents.
		void *softc = device_get_softc(child);
		// Without this flag a device that is already attached would not be offered to a driver
		// registered later.
		set_dev_rebid_flag(child);
		if (c.busy) {
			b->state = DS_ATTACHED;
			device_busy(child);
		}
		// Removes the events of the first attach, so the count below covers only what the later
		// driver causes.
		busfix::drain();
		rebid.calls.clear();

		ASSERT_EQ(devclass_add_driver(dc, &later_driver), 0);
		EXPECT_EQ(rebid.calls, c.calls) << c.later_pri;
		bool later = std::string(c.owner) == "later";
		EXPECT_EQ(device_get_driver(child), later ? &later_driver : &first_driver);
		// The later driver's probe wrote its own description over the first one's. Where it did
		// not take the device, that must have been put back, even in the busy case, where the
		// first driver is not probed again.
		EXPECT_STREQ(device_get_desc(child), c.owner);
		EXPECT_EQ(device_get_state(child), c.busy ? DS_BUSY : DS_ATTACHED);
		EXPECT_STREQ(device_get_nameunit(child), "rb0");
		EXPECT_EQ(*(int *)device_get_softc(child), 0x5eed);
		if (!later) {
			EXPECT_EQ(device_get_softc(child), softc);
		}
		EXPECT_FALSE(child->flags & DF_DONENOMATCH);
		// The only events are the takeover's detach and attach.
		std::string ev;
		// The same setting as in drain: a read of the empty queue then returns an error, which
		// ends the loop, instead of waiting.
		busfix::ioctl_int(0x8004667e, 1);
		int events = 0;
		while (busfix::read_event(ev) == 0)
			events++;
		busfix::ioctl_int(0x8004667e, 0);
		EXPECT_EQ(events, later ? 2 : 0) << ev;

		if (c.busy) {
			device_unbusy(child);
			b->state = DS_NOTPRESENT;
		}
		// The child goes while its driver is still registered, so its detach method runs and
		// checks the marker. These drivers were not entered in added, so they are also removed
		// here by hand.
		device_delete_child(b, child);
		devclass_delete_driver(dc, &later_driver);
		devclass_delete_driver(dc, &first_driver);
		TearDown();
		SetUp();
		buses.clear();
		added.clear();
	}
}

TEST_F(Bus, NamesAndAnnouncements)
{
	device_t b = bus("nbus");
	device_t anon = device_add_child(b, nullptr, -1);
	fake::console.clear();
	device_print_prettyname(anon);
	EXPECT_EQ(fake::console, "unknown: ");

	device_t c = device_add_child(b, "named", 4);
	fake::console.clear();
	bus_generic_print_child(b, c);
	EXPECT_EQ(fake::console, "named4 on nbus0\n");
	device_set_desc_copy(c, "A thing");
	fake::console.clear();
	bus_generic_print_child(b, c);
	EXPECT_EQ(fake::console, "named4: <A thing> on nbus0\n");
	fake::console.clear();
	device_print_child(b, c); // not alive
	// Two spaces: one ends the name prefix, the other begins the text for a device that is not
	// alive.
	EXPECT_EQ(fake::console, "named4:  not found\n");
}

TEST_F(Bus, GenerationMovesWithEveryChange)
{
	u_int g = bus_data_generation;
	device_t b = bus("gbus");
	EXPECT_NE(bus_data_generation, g);
	g = bus_data_generation;
	// The check answers whether the caller's number is out of date: false for the current one,
	// true once a description has changed.
	EXPECT_FALSE(bus_data_generation_check((int)g));
	device_set_desc(b, "x");
	EXPECT_TRUE(bus_data_generation_check((int)g));
}

// ---- Resource lists ----

struct rl_request {
	device_t child;
	u_long start, end, count;
};
std::vector<rl_request> requests;
struct rman test_rman;
bool test_rman_ready;

// Stands at the top of the chain: a request by the child goes to rlbus, which consults its list
// and passes the adjusted range on to this method of pbus. It is logged before the reservation, so
// a failed request is seen too.
struct resource *rec_alloc(device_t, device_t child, int, int *rid,
			   u_long start, u_long end, u_long count, u_int flags)
{
	requests.push_back({child, start, end, count});
	struct resource *r = rman_reserve_resource(&test_rman, start, end, count,
						   flags, child);
	if (r != nullptr)
		rman_set_rid(r, *rid);
	return r;
}

int rec_release(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}

std::vector<std::string> intr_log;
int rec_setup_intr(device_t, device_t, struct resource *, int flags,
		   driver_intr_t *, void *, void **)
{
	intr_log.push_back(std::to_string(flags));
	return 0;
}

kobj_method_t pbus_methods[] = {KOBJMETHOD(bus_alloc_resource, rec_alloc),
				KOBJMETHOD(bus_release_resource, rec_release),
				KOBJMETHOD(bus_setup_intr, rec_setup_intr),
				{nullptr, nullptr}};
struct kobj_class pbus_driver = {"pbus", pbus_methods, 0, nullptr, 0, nullptr};

struct resource_list child_rl;

// Gives the same list whichever child asks, which is enough because the tests put a single child
// on rlbus.
struct resource_list *rl_get(device_t, device_t)
{
	return &child_rl;
}

kobj_method_t rlbus_methods[] = {
    KOBJMETHOD(bus_get_resource_list, rl_get),
    KOBJMETHOD(bus_alloc_resource, bus_generic_rl_alloc_resource),
    KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
    KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
    KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
    KOBJMETHOD(bus_delete_resource, bus_generic_rl_delete_resource),
    KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
    {nullptr, nullptr}};
struct kobj_class rlbus_driver = {"rlbus", rlbus_methods, 0, nullptr, 0,
				  nullptr};

class ResourceList : public Bus {
protected:
	device_t pbus, rlbus, child;
	void SetUp() override
	{
		Bus::SetUp();
		// The resource manager is set up once and shared by the tests of this class, so a range
		// left reserved by one test would be missing in the next.
		if (!test_rman_ready) {
			test_rman.rm_type = RMAN_ARRAY;
			test_rman.rm_descr = "test space";
			test_rman.rm_end = 0xffff;
			ASSERT_EQ(rman_init(&test_rman), 0);
			ASSERT_EQ(rman_manage_region(&test_rman, 0, 0xffff), 0);
			test_rman_ready = true;
		}
		requests.clear();
		intr_log.clear();
		resource_list_init(&child_rl);
		pbus = bus("pbus");
		// Sets the driver directly, with no probe or attach; that is enough for the bus methods to
		// be found.
		ASSERT_EQ(device_set_driver(pbus, &pbus_driver), 0);
		rlbus = bus("rlbus", pbus);
		ASSERT_EQ(device_set_driver(rlbus, &rlbus_driver), 0);
		child = device_add_child(rlbus, "rlkid", -1);
	}
	void TearDown() override
	{
		// The entries go while the devices still exist, since a resource still held in the list
		// belongs to one of them.
		resource_list_purge(&child_rl);
		Bus::TearDown();
	}
};

// A request for 0 to ~0 means the entry's own range. The count is the larger of the request and
// the entry: 1 becomes 0x100, while 0x200 stays and moves the end to 0x800 + 0x200 - 1 = 0x9ff.
TEST_F(ResourceList, DefaultRangeRequestsTakeTheEntry)
{
	struct {
		u_long count;
		u_long want_start, want_end, want_count;
	} cases[] = {
	    {1, 0x800, 0x8ff, 0x100},
	    {0x200, 0x800, 0x9ff, 0x200},
	};
	for (auto &c : cases) {
		resource_list_add(&child_rl, SYS_RES_MEMORY, 0x10, 0x800, 0x8ff,
				  0x100);
		requests.clear();
		int rid = 0x10;
		struct resource *r = bus_alloc_resource(child, SYS_RES_MEMORY, &rid,
							0, ~0ul, c.count, 0);
		ASSERT_NE(r, nullptr);
		ASSERT_EQ(requests.size(), 1u);
		EXPECT_EQ(requests[0].child, child);
		EXPECT_EQ(requests[0].start, c.want_start);
		EXPECT_EQ(requests[0].end, c.want_end);
		EXPECT_EQ(requests[0].count, c.want_count);
		auto *rle = resource_list_find(&child_rl, SYS_RES_MEMORY, 0x10);
		EXPECT_EQ(rle->res, r);
		// The entry is rewritten to the range really granted, which in the second case is longer
		// than the one it was added with.
		EXPECT_EQ(rle->start, rman_get_start(r));
		EXPECT_EQ(rle->end, rman_get_end(r));
		EXPECT_EQ(rle->count, c.want_count);
		// Busy: another allocation and deleting both panic.
		EXPECT_THROW(bus_alloc_resource(child, SYS_RES_MEMORY, &rid, 0,
						~0ul, 1, 0),
			     fake::Panic);
		EXPECT_THROW(resource_list_delete(&child_rl, SYS_RES_MEMORY, 0x10),
			     fake::Panic);
		EXPECT_EQ(bus_release_resource(child, SYS_RES_MEMORY, 0x10, r), 0);
		// Releasing empties the entry but keeps it in the list, so a second release panics and the
		// deletion that panicked before now succeeds.
		EXPECT_EQ(rle->res, nullptr);
		EXPECT_THROW(resource_list_release(&child_rl, rlbus, child,
						   SYS_RES_MEMORY, 0x10, r),
			     fake::Panic);
		resource_list_delete(&child_rl, SYS_RES_MEMORY, 0x10);
		EXPECT_EQ(STAILQ_FIRST(&child_rl), nullptr);
	}
	// No entry: nothing asked of the parent.
	int rid = 3;
	requests.clear();
	EXPECT_EQ(bus_alloc_resource(child, SYS_RES_IOPORT, &rid, 0, ~0ul, 1, 0),
		  nullptr);
	EXPECT_TRUE(requests.empty());
}

TEST_F(ResourceList, SetGetDeleteThroughTheBus)
{
	EXPECT_EQ(bus_set_resource(child, SYS_RES_IOPORT, 0, 0x3f8, 8), 0);
	EXPECT_EQ(bus_get_resource_start(child, SYS_RES_IOPORT, 0), 0x3f8ul);
	EXPECT_EQ(bus_get_resource_count(child, SYS_RES_IOPORT, 0), 8ul);
	// The end is inclusive: 0x3f8 + 8 - 1 = 0x3ff.
	EXPECT_EQ(resource_list_find(&child_rl, SYS_RES_IOPORT, 0)->end, 0x3fful);
	u_long s, n;
	EXPECT_EQ(bus_get_resource(child, SYS_RES_IOPORT, 1, &s, &n), ENOENT);
	// The new entry takes the lowest free id of its own type: port 0 exists, so 1 is given, while
	// the first interrupt gets 0. Once port 0 is deleted, 0 is given out again although 1 is still
	// in use.
	EXPECT_EQ(resource_list_add_next(&child_rl, SYS_RES_IOPORT, 1, 1, 1), 1);
	EXPECT_EQ(resource_list_add_next(&child_rl, SYS_RES_IRQ, 5, 5, 1), 0);
	bus_delete_resource(child, SYS_RES_IOPORT, 0);
	EXPECT_EQ(bus_get_resource_start(child, SYS_RES_IOPORT, 0), 0ul);
	EXPECT_EQ(resource_list_add_next(&child_rl, SYS_RES_IOPORT, 1, 1, 1), 0);
}

// Id 1 has no entry, so the middle request fails in both cases. Marked optional it is skipped and
// the third is still allocated; required, it fails the whole call, and the first resource, already
// granted, is given back.
TEST_F(ResourceList, AllocResourcesUndoesOnARequiredFailure)
{
	resource_list_add(&child_rl, SYS_RES_IOPORT, 0, 0x100, 0x107, 8);
	resource_list_add(&child_rl, SYS_RES_IOPORT, 2, 0x200, 0x207, 8);
	struct {
		int second_flags;
		int error;
		bool first, third;
	} cases[] = {
	    {RF_OPTIONAL, 0, true, true},
	    {0, ENXIO, false, false},
	};
	for (auto &c : cases) {
		struct resource_spec wanted[] = {{SYS_RES_IOPORT, 0, 0},
						 {SYS_RES_IOPORT, 1, c.second_flags},
						 {SYS_RES_IOPORT, 2, 0},
						 {-1, 0, 0}};
		// Filled with a non-null value that is no real resource, so a slot the call fails to clear
		// shows up in the checks.
		struct resource *res[3] = {(struct resource *)1,
					   (struct resource *)1,
					   (struct resource *)1};
		EXPECT_EQ(bus_alloc_resources(child, wanted, res), c.error);
		EXPECT_EQ(res[0] != nullptr, c.first);
		EXPECT_EQ(res[1], nullptr);
		EXPECT_EQ(res[2] != nullptr, c.third);
		// Also called after the failure, when the slots are null: these must be skipped.
		bus_release_resources(child, wanted, res);
		EXPECT_EQ(resource_list_find(&child_rl, SYS_RES_IOPORT, 0)->res,
			  nullptr);
	}
}

TEST_F(ResourceList, PrintTypeListsRanges)
{
	resource_list_add(&child_rl, SYS_RES_IOPORT, 0, 0x3f8, 0x3ff, 8);
	resource_list_add(&child_rl, SYS_RES_IRQ, 0, 4, 4, 1);
	resource_list_add(&child_rl, SYS_RES_IOPORT, 1, 0x2f8, 0x2f8, 1);
	fake::console.clear();
	int n = resource_list_print_type(&child_rl, "port", SYS_RES_IOPORT,
					 "%#lx");
	// The interrupt entry between the two ports is passed over, and a range of one address is
	// printed without an end. The return value is the number of characters printed, 0 when the
	// type has no entry.
	EXPECT_EQ(fake::console, " port 0x3f8-0x3ff,0x2f8");
	EXPECT_EQ(n, (int)fake::console.size());
	fake::console.clear();
	EXPECT_EQ(resource_list_print_type(&child_rl, "drq", SYS_RES_DRQ, "%ld"),
		  0);
	EXPECT_EQ(fake::console, "");
}

TEST_F(ResourceList, NetworkHandlersTakeGiantUnlessTheStackIsSafe)
{
	struct {
		int flags;
		int passed;
		const char *says;
	} cases[] = {
	    {0x604, 0x404, "rlkid0: [GIANT-LOCKED]\n"},
	    {0x204, 0x004, "rlkid0: [GIANT-LOCKED]\n"},
	    {0x210, 0x210, "rlkid0: [MPSAFE]\n"},
	    {0x084, 0x084, "rlkid0: [FAST]\n"},
	    {0x290, 0x290, "rlkid0: [MPSAFE]\nrlkid0: [FAST]\n"},
	};
	bootverbose = 1;
	for (auto &c : cases) {
		intr_log.clear();
		fake::console.clear();
		EXPECT_EQ(bus_setup_intr(child, nullptr, c.flags, nullptr, nullptr,
					 nullptr),
			  0);
		ASSERT_EQ(intr_log.size(), 1u);
		EXPECT_EQ(intr_log[0], std::to_string(c.passed));
		EXPECT_EQ(fake::console, c.says);
	}
	// The request is handed to the device's parent. The root bus has none, so the call fails with
	// EINVAL.
	EXPECT_EQ(bus_setup_intr(root_bus, nullptr, 0, nullptr, nullptr, nullptr),
		  EINVAL);
}

// ---- Generic suspend and resume ----

std::vector<std::string> power_log;
// Unit 1 refuses, which puts the failure in the middle of three children.
int sus(device_t dev)
{
	power_log.push_back(std::string("s") + device_get_nameunit(dev));
	return device_get_unit(dev) == 1 ? EBUSY : 0;
}
int res(device_t dev)
{
	power_log.push_back(std::string("r") + device_get_nameunit(dev));
	return 0;
}
kobj_method_t pw_methods[] = {KOBJMETHOD(device_suspend, sus),
			      KOBJMETHOD(device_resume, res),
			      {nullptr, nullptr}};
struct kobj_class pw_driver = {"pw", pw_methods, 0, nullptr, 0, nullptr};

TEST_F(Bus, SuspendFailureResumesTheEarlierChildren)
{
	device_t b = bus("sbus");
	for (int i = 0; i < 3; i++) {
		device_t c = device_add_child(b, "pw", i);
		ASSERT_EQ(device_set_driver(c, &pw_driver), 0);
	}
	power_log.clear();
	EXPECT_EQ(bus_generic_suspend(b), EBUSY);
	// Unit 0 had been suspended and is resumed, unit 1 refused and is not, and unit 2 was never
	// asked.
	std::vector<std::string> want = {"spw0", "spw1", "rpw0"};
	EXPECT_EQ(power_log, want);
	power_log.clear();
	EXPECT_EQ(bus_generic_resume(b), 0);
	// Resuming asks all three children, with no regard to which of them had been suspended.
	EXPECT_EQ(power_log.size(), 3u);
}

} // namespace
