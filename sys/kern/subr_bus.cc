// The device tree: device classes, drivers, devices, probe and attach,
// the root bus, resource lists and the generic bus methods, the
// device-control node "devctl" and the hw.bus and dev sysctl nodes.

#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include <stdarg.h>

#ifndef SIGIO
// The fallback matters only to devctl_queue_data, which sends this signal when a process has asked
// for asynchronous notice of events.
#define SIGIO 23
#endif

// Two malloc types keep driver soft state apart from the rest. A buffer has to go back under the
// type it came from, so softc memory is freed with M_BUS_SC, while names, descriptions, lists and
// events use M_BUS.
MALLOC_DEFINE(M_BUS, "bus", "Bus data structures");
MALLOC_DEFINE(M_BUS_SC, "bus-sc", "Bus data structures, softc");

// Services that arrive with later subsystems: the platform watchdog,
// the network stack's Giant switch, signals and poll records.
#include "sys/selinfo.h"
extern "C" {
// A weak symbol that nothing defines has address null. Each use therefore tests the address first,
// and for dogreset, itself a pointer, the value as well, so the kernel links and runs before those
// subsystems exist.
extern void (*dogreset)(int) __attribute__((weak));
extern int debug_mpsafenet __attribute__((weak));
void psignal(struct proc *p, int sig) __attribute__((weak));
void selrecord(struct thread *td, struct selinfo *sip) __attribute__((weak));
void selwakeup(struct selinfo *sip) __attribute__((weak));
}

// Further down, info, devices, devctl_dropped and devctl_disable hang off this node. The per-class
// and per-device nodes are added at run time under dev.
SYSCTL_NODE(_hw, OID_AUTO, bus, CTLFLAG_RW, nullptr, nullptr);
SYSCTL_NODE(, OID_AUTO, dev, CTLFLAG_RW, nullptr, nullptr);

// Classes are appended here on first mention of their name and nothing below takes them off again,
// so a devclass_t stays valid once it has been handed out.
static TAILQ_HEAD(devclass_list, devclass) devclasses =
    TAILQ_HEAD_INITIALIZER(devclasses);
// Every device made by make_device, in order of creation and regardless of its place in the tree.
// sysctl_devices counts along this list, so its order is what gives a device its index.
static device_list_t bus_data_devices = TAILQ_HEAD_INITIALIZER(bus_data_devices);

extern "C" {
device_t root_bus;
devclass_t root_devclass;
// Stamp of the tree's current shape, raised when classes, driver links, devices or bindings
// change. User programs read it from hw.bus.info and pass it back to hw.bus.devices.
u_int bus_data_generation = 1;
int devctl_disable = 0;
int status_print_disabled;  // a boot setting nothing here reads
}

// The empty method table still needs its null pair, which ends the list for the kobj code.
static kobj_method_t null_methods[] = {{nullptr, nullptr}};
extern "C" {
// Class of a device with no driver. A device object must have some class at all times for method
// calls to resolve, so unbinding means switching to this one; with no methods of its own, calls
// fall to the interface defaults.
struct kobj_class null_class = {"null", null_methods, 0, nullptr, 0, nullptr};
}

static void devadded(device_t dev);
static void devremoved(device_t dev);
static void devnomatch(device_t dev);

extern "C" void bus_data_generation_update(void)
{
	bus_data_generation++;
}

// Returns nonzero when the caller's number is out of date. The cast makes both sides int, the type
// in which sysctl hands the number out.
extern "C" int bus_data_generation_check(int generation)
{
	return generation != (int)bus_data_generation;
}

// ---- Device classes ----

static devclass_t devclass_find_internal(const char *classname,
					 const char *parentname, int create)
{
	devclass_t dc;

	if (classname == nullptr)
		return nullptr;
	TAILQ_FOREACH(dc, &devclasses, link) {
		if (strcmp(dc->name, classname) == 0)
			break;
	}
	if (create && dc == nullptr) {
		size_t len = strlen(classname) + 1;
		// The name is stored right behind the structure in the same allocation, so the class does
		// not depend on the caller's string, which may belong to a module that is later unloaded.
		dc = (devclass_t)malloc(sizeof(struct devclass) + len, M_BUS,
					M_NOWAIT | M_ZERO);
		if (dc == nullptr)
			return nullptr;
		dc->parent = nullptr;
		dc->name = (char *)(dc + 1);
		memcpy(dc->name, classname, len);
		TAILQ_INIT(&dc->drivers);
		TAILQ_INSERT_TAIL(&devclasses, dc, link);
		bus_data_generation_update();
	}
	// The parent is set once and not replaced. It is looked up without creating it, so if that
	// class does not exist yet the link stays null and a later call can still fill it in. A class
	// must not become its own parent, or the walk up dc->parent in device_probe_child would not
	// end.
	if (parentname != nullptr && dc != nullptr && dc->parent == nullptr &&
	    strcmp(classname, parentname) != 0)
		dc->parent = devclass_find_internal(parentname, nullptr, 0);
	return dc;
}

extern "C" devclass_t devclass_create(const char *classname)
{
	return devclass_find_internal(classname, nullptr, 1);
}

extern "C" devclass_t devclass_find(const char *classname)
{
	return devclass_find_internal(classname, nullptr, 0);
}

// Makes a driver available to the buses of class dc. The link goes on the list before the buses
// are told, because their BUS_DRIVER_ADDED method may probe children at once and
// device_probe_child finds candidates through dc->drivers.
extern "C" int devclass_add_driver(devclass_t dc, kobj_class_t driver)
{
	struct driverlink *dl = (struct driverlink *)malloc(
	    sizeof(*dl), M_BUS, M_NOWAIT | M_ZERO);
	if (dl == nullptr)
		return ENOMEM;

	// Compiled now so that identify can be called through the class.
	kobj_class_compile(driver);
	// Creates the class named after the driver itself. Its devices will be numbered there, and
	// devclass_delete_driver looks there to find them.
	devclass_find_internal(driver->name, nullptr, 1);

	dl->driver = driver;
	TAILQ_INSERT_TAIL(&dc->drivers, dl, link);
	// This reference stands for the link, not for a device. Without it the compiled class would be
	// freed as soon as the last device bound to the driver let go.
	driver->refs++;

	for (int i = 0; i < dc->maxunit; i++) {
		if (dc->devices[i] != nullptr)
			BUS_DRIVER_ADDED(dc->devices[i], driver);
	}
	bus_data_generation_update();
	return 0;
}

static struct driverlink *devclass_find_driverlink(devclass_t busclass,
						   kobj_class_t driver)
{
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &busclass->drivers, link) {
		if (dl->driver == driver)
			return dl;
	}
	return nullptr;
}

// Two classes are involved: busclass holds the link to the driver, while dc, named after the
// driver, holds the devices it runs. A device counts only if its parent belongs to busclass, so
// the same driver on another kind of bus is left alone.
extern "C" int devclass_delete_driver(devclass_t busclass, kobj_class_t driver)
{
	devclass_t dc = devclass_find(driver->name);
	if (dc == nullptr)
		return 0;
	struct driverlink *dl = devclass_find_driverlink(busclass, driver);
	if (dl == nullptr)
		return ENOENT;

	for (int i = 0; i < dc->maxunit; i++) {
		device_t dev = dc->devices[i];
		if (dev != nullptr && dev->driver == driver && dev->parent != nullptr &&
		    dev->parent->devclass == busclass) {
			// A refusal ends the call with the driver still linked. Devices detached earlier in
			// the loop stay detached.
			int error = device_detach(dev);
			if (error != 0)
				return error;
			// device_detach does nothing for a device that was probed but not attached and returns
			// 0. This call then takes the driver off such a device, so nothing points to the
			// driver once the link is gone.
			device_set_driver(dev, nullptr);
		}
	}

	TAILQ_REMOVE(&busclass->drivers, dl, link);
	free(dl, M_BUS);
	// Undoes the reference taken by devclass_add_driver. At zero no bus lists the class and no
	// device is bound to it, so its compiled method table can go.
	driver->refs--;
	if (driver->refs == 0)
		kobj_class_free(driver);
	bus_data_generation_update();
	return 0;
}

// Asks the same devices that devclass_delete_driver would detach whether they can stop, and
// returns the first refusal. Nothing is unbound or unlinked here.
extern "C" int devclass_quiesce_driver(devclass_t busclass, kobj_class_t driver)
{
	devclass_t dc = devclass_find(driver->name);
	if (dc == nullptr)
		return 0;
	if (devclass_find_driverlink(busclass, driver) == nullptr)
		return ENOENT;
	for (int i = 0; i < dc->maxunit; i++) {
		device_t dev = dc->devices[i];
		if (dev != nullptr && dev->driver == driver && dev->parent != nullptr &&
		    dev->parent->devclass == busclass) {
			int error = device_quiesce(dev);
			if (error != 0)
				return error;
		}
	}
	return 0;
}

// Compares driver names where devclass_find_driverlink compares pointers. Two drivers may share a
// name, in which case the one added first is returned.
static struct driverlink *devclass_find_driver_internal(devclass_t dc,
							const char *classname)
{
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &dc->drivers, link) {
		if (strcmp(dl->driver->name, classname) == 0)
			return dl;
	}
	return nullptr;
}

extern "C" kobj_class_t devclass_find_driver(devclass_t dc,
					     const char *classname)
{
	struct driverlink *dl = devclass_find_driver_internal(dc, classname);
	return dl != nullptr ? dl->driver : nullptr;
}

extern "C" const char *devclass_get_name(devclass_t dc)
{
	return dc->name;
}

// Accepts any unit number and a null class, and returns null for an empty slot, so callers can
// pass numbers without checking them.
extern "C" device_t devclass_get_device(devclass_t dc, int unit)
{
	if (dc == nullptr || unit < 0 || unit >= dc->maxunit)
		return nullptr;
	return dc->devices[unit];
}

extern "C" void *devclass_get_softc(devclass_t dc, int unit)
{
	device_t dev = devclass_get_device(dc, unit);
	return dev != nullptr ? device_get_softc(dev) : nullptr;
}

// Returns a snapshot in an array that the caller frees with M_TEMP. The list holds no claim on the
// devices, and a class without devices gives success with a count of 0.
extern "C" int devclass_get_devices(devclass_t dc, device_t **devlistp,
				    int *devcountp)
{
	int count = devclass_get_count(dc);
	device_t *list = (device_t *)malloc(count * sizeof(device_t), M_TEMP,
					    M_NOWAIT | M_ZERO);
	// A null pointer is an error only if something was to be stored, since an allocation of zero
	// bytes may itself give null.
	if (list == nullptr && count > 0)
		return ENOMEM;
	count = 0;
	for (int i = 0; i < dc->maxunit; i++) {
		if (dc->devices[i] != nullptr)
			list[count++] = dc->devices[i];
	}
	*devlistp = list;
	*devcountp = count;
	return 0;
}

// The same contract as devclass_get_devices, for the drivers linked to a class: the caller frees
// the array with M_TEMP, and the entries are in the order the drivers were added.
extern "C" int devclass_get_drivers(devclass_t dc, driver_t ***listp,
				    int *countp)
{
	struct driverlink *dl;
	int count = 0;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		count++;
	driver_t **list = (driver_t **)malloc(count * sizeof(driver_t *),
					      M_TEMP, M_NOWAIT);
	if (list == nullptr && count > 0)
		return ENOMEM;
	count = 0;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		list[count++] = dl->driver;
	*listp = list;
	*countp = count;
	return 0;
}

extern "C" int devclass_get_count(devclass_t dc)
{
	int count = 0;
	for (int i = 0; i < dc->maxunit; i++) {
		if (dc->devices[i] != nullptr)
			count++;
	}
	return count;
}

// Gives the size of the unit table, not the number of devices: it is one past the highest slot,
// used or not. Loops over units run up to this, and devclass_get_count gives the number in use.
extern "C" int devclass_get_maxunit(devclass_t dc)
{
	return dc->maxunit;
}

// Searches upwards from unit. The answer may lie at or past the end of the table, as
// devclass_alloc_unit enlarges it on demand. Nothing is reserved until a device is added with that
// number.
extern "C" int devclass_find_free_unit(devclass_t dc, int unit)
{
	if (dc == nullptr)
		return unit;
	while (unit < dc->maxunit && dc->devices[unit] != nullptr)
		unit++;
	return unit;
}

extern "C" void devclass_set_parent(devclass_t dc, devclass_t pdc)
{
	dc->parent = pdc;
}

extern "C" devclass_t devclass_get_parent(devclass_t dc)
{
	return dc->parent;
}

extern "C" struct sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc)
{
	return &dc->sysctl_ctx;
}

extern "C" struct sysctl_oid *devclass_get_sysctl_tree(devclass_t dc)
{
	return dc->sysctl_tree;
}

// Units so high that the table's size in bytes would overflow.
#define DEVCLASS_UNIT_LIMIT (0x7fffffff / (int)sizeof(device_t) - 4)

// Settles the unit number in *unitp and makes sure the table has a slot for it, but leaves the
// slot empty; devclass_add_device fills it. On an error *unitp and the table are as before.
static int devclass_alloc_unit(devclass_t dc, int *unitp)
{
	int unit = *unitp;

	// -1 asks for any unit; other negative numbers are no unit at all.
	if (unit < -1 || unit > DEVCLASS_UNIT_LIMIT)
		return EINVAL;
	if (unit != -1) {
		if (unit < dc->maxunit && dc->devices[unit] != nullptr) {
			if (bootverbose)
				printf("%s: %s%d already exists; skipping it\n",
				       dc->name, dc->name, *unitp);
			return EEXIST;
		}
	} else {
		// Takes the lowest free slot. If all are taken the loop ends with unit equal to maxunit,
		// which the growth step below then makes valid.
		for (unit = 0; unit < dc->maxunit; unit++) {
			if (dc->devices[unit] == nullptr)
				break;
		}
	}

	if (unit >= dc->maxunit) {
		// Rounds the needed size up to a multiple of four: unit 0 gives 4, unit 3 still gives 4,
		// and unit 4 gives 8.
		int newsize = (unit + 1 + 3) & ~3;
		device_t *newlist = (device_t *)malloc(
		    sizeof(device_t) * (size_t)newsize, M_BUS, M_NOWAIT);
		if (newlist == nullptr)
			return ENOMEM;
		if (dc->devices != nullptr)
			memcpy(newlist, dc->devices,
			       sizeof(device_t) * (size_t)dc->maxunit);
		// The new tail must be null, because a non-null slot means the unit is in use.
		memset(newlist + dc->maxunit, 0,
		       sizeof(device_t) * (size_t)(newsize - dc->maxunit));
		if (dc->devices != nullptr)
			free(dc->devices, M_BUS);
		dc->devices = newlist;
		dc->maxunit = newsize;
	}
	*unitp = unit;
	return 0;
}

// Gives dev a unit and its printed name and enters it in the class. dev->unit is both input and
// output: -1 goes in as a wish for any unit and the number chosen comes out.
static int devclass_add_device(devclass_t dc, device_t dev)
{
	int error = devclass_alloc_unit(dc, &dev->unit);
	if (error != 0) {
		dev->nameunit = nullptr;
		return error;
	}
	// The dollar sign in the measuring format stands in for the terminating zero, which snprintf
	// does not count. For sio and unit 0 it measures "sio0$", 5 characters, just what "sio0" and
	// its terminator need.
	int buflen = snprintf(nullptr, 0, "%s%d$", dc->name, dev->unit);
	if (buflen < 0)
		return ENOMEM;
	dev->nameunit = (char *)malloc((size_t)buflen, M_BUS, M_NOWAIT | M_ZERO);
	if (dev->nameunit == nullptr)
		return ENOMEM;
	snprintf(dev->nameunit, (size_t)buflen, "%s%d", dc->name, dev->unit);
	dc->devices[dev->unit] = dev;
	dev->devclass = dc;
	return 0;
}

// Takes dev out of its class and clears its slot, name and class pointer. A class and a device
// that disagree about each other mean the tables are corrupt, hence the panic.
static int devclass_delete_device(devclass_t dc, device_t dev)
{
	if (dc == nullptr || dev == nullptr)
		return 0;
	if (dev->devclass != dc || dev->unit < 0 || dev->unit >= dc->maxunit ||
	    dc->devices[dev->unit] != dev)
		panic("devclass_delete_device: inconsistent device class");
	dc->devices[dev->unit] = nullptr;
	// A device created with unit -1 gets its wildcard back, so the next class it joins may choose
	// the number afresh. A fixed unit stays for the next class.
	if (dev->flags & DF_WILDCARD)
		dev->unit = -1;
	dev->devclass = nullptr;
	free(dev->nameunit, M_BUS);
	dev->nameunit = nullptr;
	return 0;
}

// ---- Devices ----

static device_t make_device(device_t parent, const char *name, int unit)
{
	devclass_t dc = nullptr;

	if (unit < -1)
		return nullptr;
	if (name != nullptr) {
		// Naming a class creates it if needed, so a device can be added before the driver of that
		// name is loaded.
		dc = devclass_find_internal(name, nullptr, 1);
		if (dc == nullptr) {
			printf("make_device: can't find device class %s\n", name);
			return nullptr;
		}
	}
	device_t dev = (device_t)malloc(sizeof(struct device), M_BUS,
					M_NOWAIT | M_ZERO);
	if (dev == nullptr)
		return nullptr;

	dev->parent = parent;
	TAILQ_INIT(&dev->children);
	kobj_init((kobj_t)dev, &null_class);
	dev->unit = unit;
	// Devices start enabled. The wildcard flag remembers that the unit was left open, even after a
	// number has been assigned. The fixed-class flag marks a class given by the creator, which
	// device_detach must not remove.
	dev->flags = DF_ENABLED;
	if (unit == -1)
		dev->flags |= DF_WILDCARD;
	if (name != nullptr)
		dev->flags |= DF_FIXEDCLASS;
	if (dc != nullptr && devclass_add_device(dc, dev) != 0) {
		// With a malloc type given, kobj_delete releases the object's memory as well as its class.
		// Elsewhere a null type is passed and the device lives on.
		kobj_delete((kobj_t)dev, M_BUS);
		return nullptr;
	}
	dev->state = DS_NOTPRESENT;
	TAILQ_INSERT_TAIL(&bus_data_devices, dev, devlink);
	bus_data_generation_update();
	return dev;
}

extern "C" int device_print_prettyname(device_t dev)
{
	const char *name = device_get_name(dev);
	if (name == nullptr)
		return printf("unknown: ");
	return printf("%s%d: ", name, device_get_unit(dev));
}

extern "C" int device_printf(device_t dev, const char *fmt, ...)
{
	va_list ap;
	int retval = device_print_prettyname(dev);
	va_start(ap, fmt);
	retval += vprintf(fmt, ap);
	va_end(ap);
	return retval;
}

extern "C" device_t device_add_child(device_t dev, const char *name, int unit)
{
	return device_add_child_ordered(dev, 0, name, unit);
}

// Keeps the children sorted by order, since attach, suspend and the other loops follow this list.
// With orders 10 and 20 present, a new 10 goes between them: insertion stops at the first larger
// order, so equal orders stay in the order they were added.
extern "C" device_t device_add_child_ordered(device_t dev, int order,
					     const char *name, int unit)
{
	device_t child = make_device(dev, name, unit);
	if (child == nullptr)
		return nullptr;
	// The order is held in a u_char, so values from 0 to 255 sort as given.
	child->order = (u_char)order;

	device_t place;
	TAILQ_FOREACH(place, &dev->children, link) {
		if (place->order > child->order)
			break;
	}
	if (place != nullptr)
		TAILQ_INSERT_BEFORE(place, child, link);
	else
		TAILQ_INSERT_TAIL(&dev->children, child, link);
	bus_data_generation_update();
	return child;
}

// Removes child and all below it, deepest first, as a parent must outlive its children. If one
// refuses to detach, the error comes back at once: that device and its ancestors remain, but those
// already deleted are gone.
extern "C" int device_delete_child(device_t dev, device_t child)
{
	device_t grandchild;
	int error;

	while ((grandchild = TAILQ_FIRST(&child->children)) != nullptr) {
		error = device_delete_child(child, grandchild);
		if (error != 0)
			return error;
	}
	if ((error = device_detach(child)) != 0)
		return error;
	// Detaching leaves a fixed class in place, and does nothing for a device that was not
	// attached. Either way the class table could still point to the child, so the slot is cleared
	// before its memory goes.
	if (child->devclass != nullptr)
		devclass_delete_device(child->devclass, child);
	TAILQ_REMOVE(&dev->children, child, link);
	TAILQ_REMOVE(&bus_data_devices, child, devlink);
	// A child that was only probed still holds its driver's soft state.
	device_set_driver(child, nullptr);
	device_set_desc(child, nullptr);
	kobj_delete((kobj_t)child, M_BUS);
	bus_data_generation_update();
	return 0;
}

// Looks only at direct children. With unit -1 it returns the child of that class with the lowest
// unit, by walking the class table instead of the child list.
extern "C" device_t device_find_child(device_t dev, const char *classname,
				      int unit)
{
	devclass_t dc = devclass_find(classname);
	if (dc == nullptr)
		return nullptr;
	if (unit != -1) {
		device_t child = devclass_get_device(dc, unit);
		if (child != nullptr && child->parent == dev)
			return child;
		return nullptr;
	}
	for (unit = 0; unit < devclass_get_maxunit(dc); unit++) {
		device_t child = devclass_get_device(dc, unit);
		if (child != nullptr && child->parent == dev)
			return child;
	}
	return nullptr;
}

// Returns a copy of the child list, which the caller frees with M_TEMP. Walking the copy allows
// children to be added or deleted along the way, which the list itself would not.
extern "C" int device_get_children(device_t dev, device_t **devlistp,
				   int *devcountp)
{
	device_t child;
	int count = 0;
	TAILQ_FOREACH(child, &dev->children, link)
		count++;
	device_t *list = (device_t *)malloc(count * sizeof(device_t), M_TEMP,
					    M_NOWAIT | M_ZERO);
	if (list == nullptr && count > 0)
		return ENOMEM;
	count = 0;
	TAILQ_FOREACH(child, &dev->children, link)
		list[count++] = child;
	*devlistp = list;
	*devcountp = count;
	return 0;
}

// With next_matching_driver this walks the drivers that may bid for dev: those named like its
// class if it has one, otherwise every driver on the list. Both look at dev->devclass on each
// call, so a class set only for one probe has to be cleared before the next step.
static struct driverlink *first_matching_driver(devclass_t dc, device_t dev)
{
	if (dev->devclass != nullptr)
		return devclass_find_driver_internal(dc, dev->devclass->name);
	return TAILQ_FIRST(&dc->drivers);
}

static struct driverlink *next_matching_driver(devclass_t dc __unused,
					       device_t dev,
					       struct driverlink *last)
{
	if (dev->devclass != nullptr) {
		struct driverlink *dl;
		for (dl = TAILQ_NEXT(last, link); dl != nullptr;
		     dl = TAILQ_NEXT(dl, link)) {
			if (strcmp(dev->devclass->name, dl->driver->name) == 0)
				return dl;
		}
		return nullptr;
	}
	return TAILQ_NEXT(last, link);
}

static int bind_driver(device_t dev, driver_t *driver);

// An attached device's binding while the drivers bid for it again.
struct held_binding {
	driver_t *driver;
	void *softc;
	char *desc;            // the candidates' probes set their own
	uint16_t flags;        // DF_EXTERNALSOFTC and DF_DESCMALLOCED as they were
};

static struct held_binding set_binding_aside(device_t dev)
{
	const uint16_t kept = DF_EXTERNALSOFTC | DF_DESCMALLOCED;
	struct held_binding held = {dev->driver, dev->softc, dev->desc,
				    (uint16_t)(dev->flags & kept)};
	// Clearing these pointers and flags keeps bind_driver and device_set_desc from freeing the
	// attached driver's memory. It also lets each candidate get a soft state of its own even if
	// the present one came from outside.
	dev->softc = nullptr;
	dev->desc = nullptr;
	dev->flags &= ~kept;
	kobj_delete((kobj_t)dev, nullptr);
	kobj_init((kobj_t)dev, &null_class);
	dev->driver = nullptr;
	return held;
}

// Clears away whatever the last candidate left and restores the saved binding. The class is set
// through kobj directly, since bind_driver would allocate a new soft state.
static void put_binding_back(device_t dev, const struct held_binding &held)
{
	bind_driver(dev, nullptr);      // frees the last candidate's soft state
	device_set_desc(dev, nullptr);
	kobj_delete((kobj_t)dev, nullptr);
	kobj_init((kobj_t)dev, (kobj_class_t)held.driver);
	dev->driver = held.driver;
	dev->softc = held.softc;
	dev->desc = held.desc;
	dev->flags |= held.flags;
}

// Lets the drivers of the parent's class, then those of its base classes, bid for child and leaves
// the best one bound. A probe returns 0 to claim the device outright, a negative number as a bid,
// where closer to 0 is better, or a positive errno to decline. Returns ENXIO if nobody wants the
// device.
extern "C" int device_probe_child(device_t dev, device_t child)
{
	devclass_t dc = dev->devclass;
	struct driverlink *best = nullptr, *dl;
	int result, pri = 0;
	int hasclass = child->devclass != nullptr;
	bool claimed = false;

	if (dc == nullptr)
		panic("device_probe_child: parent device has no devclass");
	if (child->state == DS_ALIVE && !(child->flags & DF_REBID))
		return 0;

	// An attached device that re-bids: its driver and soft state are set
	// aside while the candidates probe, each with a soft state of its
	// own, and put back before the winner is settled.
	bool attached = child->state >= DS_ATTACHED;
	struct held_binding keep = {};
	if (attached)
		keep = set_binding_aside(child);

	// A driver for a base class of the bus can serve too. Bids are compared across all levels, so
	// a better one from a base class beats a weaker one found earlier.
	for (; dc != nullptr && !claimed; dc = dc->parent) {
		for (dl = first_matching_driver(dc, child); dl != nullptr;
		     dl = next_matching_driver(dc, child, dl)) {
			if (bind_driver(child, dl->driver) != 0)
				continue;
			// The child joins the candidate's class for the length of its probe, so that the probe
			// sees a name and unit. If this fails, the candidate is passed over.
			if (!hasclass &&
			    device_set_devclass(child, dl->driver->name) != 0) {
				bind_driver(child, nullptr);
				continue;
			}
			resource_int_value(dl->driver->name, child->unit, "flags",
					   (int *)&child->devflags);
			result = DEVICE_PROBE(child);
			// The hinted flags belonged to this candidate's name and must not be seen by the next
			// one. The winner's are read again below.
			child->devflags = 0;
			if (!hasclass)
				device_set_devclass(child, nullptr);

			if (result == 0) {
				best = dl;
				pri = 0;
				claimed = true;
				break;
			}
			if (result > 0) {
				bind_driver(child, nullptr);
				continue;
			}
			// Of the bids -100, -20 and -20 the first -20 wins: it is greater than -100, and an
			// equal bid does not displace it.
			if (best == nullptr || result > pri) {
				best = dl;
				pri = result;
			}
		}
	}

	if (attached)
		put_binding_back(child, keep);
	if (best == nullptr)
		return ENXIO;

	// Another driver takes over: the current one lets go first, through
	// its own detach and with its own soft state.
	if (child->state > DS_ALIVE && best->driver != child->driver) {
		if ((result = device_detach(child)) != 0)
			return result;
	}
	// Reached by a child that was created without a class, and by one whose class went away when
	// the previous driver detached just above.
	if (child->devclass == nullptr) {
		result = device_set_devclass(child, best->driver->name);
		if (result != 0)
			return result;
	}
	if (child->driver != best->driver) {
		result = device_set_driver(child, best->driver);
		if (result != 0)
			return result;
	}
	resource_int_value(best->driver->name, child->unit, "flags",
			   (int *)&child->devflags);
	// Later candidates may have replaced the description and the soft state after the winner's
	// first probe, so the winner probes again to set them up. A probe that returned 0 ended the
	// search while still bound, so it needs no second run, and its claim also ends re-bidding.
	if (pri < 0)
		DEVICE_PROBE(child);
	else
		child->flags &= ~DF_REBID;
	// Probed: alive, unless the attached driver kept the device.
	if (child->state < DS_ALIVE)
		child->state = DS_ALIVE;
	bus_data_generation_update();
	return 0;
}

extern "C" device_t device_get_parent(device_t dev)
{
	return dev->parent;
}

extern "C" driver_t *device_get_driver(device_t dev)
{
	return dev->driver;
}

extern "C" devclass_t device_get_devclass(device_t dev)
{
	return dev->devclass;
}

// Null while the device has no class, which is usual before a driver has been found. Printing code
// has to allow for that, as device_print_prettyname does.
extern "C" const char *device_get_name(device_t dev)
{
	if (dev != nullptr && dev->devclass != nullptr)
		return devclass_get_name(dev->devclass);
	return nullptr;
}

extern "C" const char *device_get_nameunit(device_t dev)
{
	return dev->nameunit;
}

extern "C" int device_get_unit(device_t dev)
{
	return dev->unit;
}

extern "C" const char *device_get_desc(device_t dev)
{
	return dev->desc;
}

extern "C" uint32_t device_get_flags(device_t dev)
{
	return dev->devflags;
}

extern "C" void device_set_flags(device_t dev, uint32_t flags)
{
	dev->devflags = flags;
}

extern "C" void *device_get_softc(device_t dev)
{
	return dev->softc;
}

// Hands the device a soft state owned by the caller. Memory that bind_driver allocated is freed
// first, while an earlier external one is just dropped. Passing null clears the mark, so the next
// driver bound gets an allocated soft state again.
extern "C" void device_set_softc(device_t dev, void *softc)
{
	if (dev->softc != nullptr && !(dev->flags & DF_EXTERNALSOFTC))
		free(dev->softc, M_BUS_SC);
	dev->softc = softc;
	if (dev->softc != nullptr)
		dev->flags |= DF_EXTERNALSOFTC;
	else
		dev->flags &= ~DF_EXTERNALSOFTC;
}

extern "C" void *device_get_ivars(device_t dev)
{
	return dev->ivars;
}

extern "C" void device_set_ivars(device_t dev, void *ivars)
{
	dev->ivars = ivars;
}

extern "C" device_state_t device_get_state(device_t dev)
{
	return dev->state;
}

extern "C" struct sysctl_ctx_list *device_get_sysctl_ctx(device_t dev)
{
	return &dev->sysctl_ctx;
}

extern "C" struct sysctl_oid *device_get_sysctl_tree(device_t dev)
{
	return dev->sysctl_tree;
}

// The state tests here use >= and so depend on the order of the states: not present, alive,
// attached, busy. A busy device therefore also counts as alive and attached.
extern "C" int device_is_alive(device_t dev)
{
	return dev->state >= DS_ALIVE;
}

extern "C" int device_is_attached(device_t dev)
{
	return dev->state >= DS_ATTACHED;
}

extern "C" int device_is_enabled(device_t dev)
{
	return (dev->flags & DF_ENABLED) != 0;
}

extern "C" void device_enable(device_t dev)
{
	dev->flags |= DF_ENABLED;
}

extern "C" void device_disable(device_t dev)
{
	dev->flags &= ~DF_ENABLED;
}

extern "C" int device_is_quiet(device_t dev)
{
	return (dev->flags & DF_QUIET) != 0;
}

extern "C" void device_quiet(device_t dev)
{
	dev->flags |= DF_QUIET;
}

extern "C" void device_verbose(device_t dev)
{
	dev->flags &= ~DF_QUIET;
}

extern "C" void set_dev_rebid_flag(device_t dev)
{
	dev->flags |= DF_REBID;
}

// With copy set the device owns the string and DF_DESCMALLOCED says so; otherwise it borrows the
// pointer. An owned string is freed before it is replaced. If there is no memory for a copy, the
// description ends up null, which readers take as none.
static void device_set_desc_internal(device_t dev, const char *desc, int copy)
{
	if (dev->desc != nullptr && (dev->flags & DF_DESCMALLOCED)) {
		free(dev->desc, M_BUS);
		dev->flags &= ~DF_DESCMALLOCED;
		dev->desc = nullptr;
	}
	if (copy && desc != nullptr) {
		size_t len = strlen(desc) + 1;
		dev->desc = (char *)malloc(len, M_BUS, M_NOWAIT);
		if (dev->desc != nullptr) {
			memcpy(dev->desc, desc, len);
			dev->flags |= DF_DESCMALLOCED;
		}
	} else {
		// The caller's string; it outlives the device.
		dev->desc = (char *)desc;
	}
	bus_data_generation_update();
}

extern "C" void device_set_desc(device_t dev, const char *desc)
{
	device_set_desc_internal(dev, desc, 0);
}

extern "C" void device_set_desc_copy(device_t dev, const char *desc)
{
	device_set_desc_internal(dev, desc, 1);
}

// Null takes the device out of its class. A device that already has a class must leave it before
// joining another, or the old table would keep a pointer to it.
extern "C" int device_set_devclass(device_t dev, const char *classname)
{
	if (classname == nullptr) {
		if (dev->devclass != nullptr)
			devclass_delete_device(dev->devclass, dev);
		return 0;
	}
	if (dev->devclass != nullptr) {
		printf("device_set_devclass: device class already set\n");
		return EINVAL;
	}
	devclass_t dc = devclass_find_internal(classname, nullptr, 1);
	if (dc == nullptr)
		return ENOMEM;
	int error = devclass_add_device(dc, dev);
	bus_data_generation_update();
	return error;
}

// The binding itself, without the attached-state check: probing an
// attached device that re-bids binds each candidate in turn.
static int bind_driver(device_t dev, driver_t *driver)
{
	if (dev->driver == driver)
		return 0;

	if (dev->softc != nullptr && !(dev->flags & DF_EXTERNALSOFTC)) {
		free(dev->softc, M_BUS_SC);
		dev->softc = nullptr;
	}
	kobj_delete((kobj_t)dev, nullptr);
	dev->driver = driver;
	if (driver != nullptr) {
		kobj_init((kobj_t)dev, (kobj_class_t)driver);
		if (!(dev->flags & DF_EXTERNALSOFTC) && driver->size > 0) {
			dev->softc = malloc(driver->size, M_BUS_SC,
					    M_NOWAIT | M_ZERO);
			if (dev->softc == nullptr) {
				// Without a soft state the driver must not stay bound, so the device falls back to
				// having no driver, and the caller can treat it as unclaimed.
				kobj_delete((kobj_t)dev, nullptr);
				kobj_init((kobj_t)dev, &null_class);
				dev->driver = nullptr;
				return ENOMEM;
			}
		}
	} else {
		kobj_init((kobj_t)dev, &null_class);
	}
	bus_data_generation_update();
	return 0;
}

extern "C" int device_set_driver(device_t dev, driver_t *driver)
{
	// Swapping the driver of an attached device would free the soft state it is working with. This
	// is why device_detach lowers the state before it calls here.
	if (dev->state >= DS_ATTACHED)
		return EBUSY;
	return bind_driver(dev, driver);
}

// Moves a device to another unit of the same class. A taken slot gives EBUSY, and that includes
// the unit the device already has.
extern "C" int device_set_unit(device_t dev, int unit)
{
	devclass_t dc = device_get_devclass(dev);
	if (dc == nullptr || unit < 0 || unit > DEVCLASS_UNIT_LIMIT)
		return EINVAL;
	if (unit < dc->maxunit && dc->devices[unit] != nullptr)
		return EBUSY;
	int err = devclass_delete_device(dc, dev);
	if (err != 0)
		return err;
	// Must come after the removal, which finds the old slot by dev->unit and sets the unit of a
	// wildcard device to -1.
	dev->unit = unit;
	err = devclass_add_device(dc, dev);
	if (err != 0)
		return err;
	bus_data_generation_update();
	return 0;
}

// Swaps the units of two devices in a class. Both are removed before either is added, as
// devclass_alloc_unit refuses a slot in use, and the new numbers are set in between because
// removal still needs the old ones.
extern "C" void switch_devices(devclass_t dc, int unit_a, int unit_b)
{
	device_t a = devclass_get_device(dc, unit_a);
	device_t b = devclass_get_device(dc, unit_b);
	if (a == nullptr)
		printf("switch_devices: cannot find sio%d\n", unit_a);
	if (b == nullptr)
		printf("switch_devices: cannot find sio%d\n", unit_b);
	if (a == nullptr || b == nullptr)
		return;
	devclass_delete_device(dc, a);
	devclass_delete_device(dc, b);
	a->unit = unit_b;
	b->unit = unit_a;
	if (devclass_add_device(dc, a) != 0)
		printf("switch_devices: cannot add sio%d\n", unit_b);
	if (devclass_add_device(dc, b) != 0)
		printf("switch_devices: cannot add sio%d\n", unit_a);
}

// Finds a driver for dev and attaches it. It returns 0 also when there was nothing to do: a device
// already alive that does not re-bid, or a disabled one. So 0 does not prove that the device is
// attached.
extern "C" int device_probe_and_attach(device_t dev)
{
	if (dev->state >= DS_ALIVE && (dev->flags & DF_REBID) == 0)
		return 0;
	if (!(dev->flags & DF_ENABLED)) {
		if (bootverbose && device_get_name(dev) != nullptr) {
			device_print_prettyname(dev);
			printf("not probed (disabled)\n");
		}
		return 0;
	}
	int error = device_probe_child(dev->parent, dev);
	if (error != 0) {
		// A re-bid nobody won leaves an attached device as it was.
		if (dev->state < DS_ATTACHED && !(dev->flags & DF_DONENOMATCH)) {
			BUS_PROBE_NOMATCH(dev->parent, dev);
			devnomatch(dev);
			dev->flags |= DF_DONENOMATCH;
		}
		return error;
	}
	// A re-bid won again by the attached driver: nothing to attach.
	if (dev->state >= DS_ATTACHED)
		return 0;
	return device_attach(dev);
}

extern "C" int device_print_child(device_t dev, device_t child)
{
	int retval = 0;
	if (device_is_alive(child))
		retval += BUS_PRINT_CHILD(dev, child);
	else
		retval += device_printf(child, " not found\n");
	return retval;
}

// Expects a device that device_probe_child has left alive with its driver bound. The sysctl nodes
// are made first, so the driver's attach method can already add its own leaves under them. On
// failure driver and nodes are dropped, and the device may be probed again.
extern "C" int device_attach(device_t dev)
{
	device_sysctl_init(dev);
	if (!device_is_quiet(dev))
		device_print_child(dev->parent, dev);
	int error = DEVICE_ATTACH(dev);
	if (error != 0) {
		printf("device_attach: %s%d attach returned %d\n",
		       dev->driver->name, dev->unit, error);
		device_set_driver(dev, nullptr);
		device_sysctl_fini(dev);
		dev->state = DS_NOTPRESENT;
		return error;
	}
	// Set only after the attach method has succeeded, and before the event is queued, so what is
	// announced is a device that is ready.
	dev->state = DS_ATTACHED;
	devadded(dev);
	return 0;
}

// Undoes device_attach. A device that is not attached gives 0, so callers can use this on any
// child, while a busy one is refused before its driver is asked.
extern "C" int device_detach(device_t dev)
{
	if (dev->state == DS_BUSY)
		return EBUSY;
	if (dev->state != DS_ATTACHED)
		return 0;
	int error = DEVICE_DETACH(dev);
	if (error != 0)
		return error;
	// The event and the message below both use the unit name, and the parent may still want the
	// device's class. All three have to run before the class entry is deleted.
	devremoved(dev);
	device_printf(dev, "detached\n");
	if (dev->parent != nullptr)
		BUS_CHILD_DETACHED(dev->parent, dev);
	if (!(dev->flags & DF_FIXEDCLASS))
		devclass_delete_device(dev->devclass, dev);
	// The state has to drop first: device_set_driver returns EBUSY for an attached device, and the
	// driver would stay bound.
	dev->state = DS_NOTPRESENT;
	device_set_driver(dev, nullptr);
	device_set_desc(dev, nullptr);
	device_sysctl_fini(dev);
	return 0;
}

extern "C" int device_quiesce(device_t dev)
{
	if (dev->state == DS_BUSY)
		return EBUSY;
	if (dev->state != DS_ATTACHED)
		return 0;
	return DEVICE_QUIESCE(dev);
}

extern "C" int device_shutdown(device_t dev)
{
	if (dev->state < DS_ATTACHED)
		return 0;
	return DEVICE_SHUTDOWN(dev);
}

// Counts users of a device. The first one also makes the parent busy, so a bus cannot be detached
// under a device in use. A parent gains one count per busy child: a child opened three times adds
// 1, not 3.
extern "C" void device_busy(device_t dev)
{
	if (dev->state < DS_ATTACHED)
		panic("device_busy: called for unattached device");
	if (dev->busy == 0 && dev->parent != nullptr)
		device_busy(dev->parent);
	dev->busy++;
	dev->state = DS_BUSY;
}

// Reverses device_busy. When the last user leaves, the single count held on the parent is given
// back too, which may carry on up to the root.
extern "C" void device_unbusy(device_t dev)
{
	if (dev->state != DS_BUSY)
		panic("device_unbusy: called for non-busy device %s",
		      device_get_nameunit(dev));
	dev->busy--;
	if (dev->busy == 0) {
		if (dev->parent != nullptr)
			device_unbusy(dev->parent);
		dev->state = DS_ATTACHED;
	}
}

// ---- The dev sysctl nodes ----

#define DEVCLASS_SYSCTL_PARENT 0

// arg1 is the class and arg2 selects the value. The string goes out without its terminator, and a
// class with no parent reads as empty.
static int devclass_sysctl_handler(SYSCTL_HANDLER_ARGS)
{
	devclass_t dc = (devclass_t)arg1;
	const char *value;

	switch (arg2) {
	case DEVCLASS_SYSCTL_PARENT:
		value = dc->parent != nullptr ? dc->parent->name : "";
		break;
	default:
		return EINVAL;
	}
	return SYSCTL_OUT(req, value, strlen(value));
}

// Makes the node dev.<class> once. Every device calls this through device_sysctl_init, so an
// existing node means there is nothing left to do.
extern "C" void devclass_sysctl_init(devclass_t dc)
{
	if (dc->sysctl_tree != nullptr)
		return;
	sysctl_ctx_init(&dc->sysctl_ctx);
	dc->sysctl_tree = SYSCTL_ADD_NODE(&dc->sysctl_ctx,
					  SYSCTL_STATIC_CHILDREN(_dev), OID_AUTO,
					  dc->name, CTLFLAG_RD, nullptr, "");
	SYSCTL_ADD_PROC(&dc->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree),
			OID_AUTO, "%parent", CTLTYPE_STRING | CTLFLAG_RD, dc,
			DEVCLASS_SYSCTL_PARENT, devclass_sysctl_handler, "A",
			"parent class");
}

#define DEVICE_SYSCTL_DESC 0
#define DEVICE_SYSCTL_DRIVER 1
#define DEVICE_SYSCTL_LOCATION 2
#define DEVICE_SYSCTL_PNPINFO 3
#define DEVICE_SYSCTL_PARENT 4

// Serves all five leaves of a device, with arg2 telling which. Values are fetched at the time of
// reading, so the leaves follow later changes to the device.
static int device_sysctl_handler(SYSCTL_HANDLER_ARGS)
{
	device_t dev = (device_t)arg1;
	const char *value;
	char *buf = nullptr;

	switch (arg2) {
	case DEVICE_SYSCTL_DESC:
		value = dev->desc != nullptr ? dev->desc : "";
		break;
	case DEVICE_SYSCTL_DRIVER:
		value = dev->driver != nullptr ? dev->driver->name : "";
		break;
	case DEVICE_SYSCTL_LOCATION:
		// Location and identification are composed by the parent bus, so they need a buffer. buf
		// is set in just these two cases and is freed after the copy out; the other values point
		// to strings owned elsewhere.
		value = buf = (char *)malloc(1024, M_BUS, M_WAITOK | M_ZERO);
		bus_child_location_str(dev, buf, 1024);
		break;
	case DEVICE_SYSCTL_PNPINFO:
		value = buf = (char *)malloc(1024, M_BUS, M_WAITOK | M_ZERO);
		bus_child_pnpinfo_str(dev, buf, 1024);
		break;
	case DEVICE_SYSCTL_PARENT:
		value = dev->parent != nullptr && dev->parent->nameunit != nullptr
			    ? dev->parent->nameunit
			    : "";
		break;
	default:
		return EINVAL;
	}
	int error = SYSCTL_OUT(req, value, strlen(value));
	if (buf != nullptr)
		free(buf, M_BUS);
	return error;
}

// Makes dev.<class>.<unit> and its leaves. It needs the class and the unit name to be set and does
// nothing if the node is there already.
extern "C" void device_sysctl_init(device_t dev)
{
	devclass_t dc = dev->devclass;
	if (dc == nullptr || dev->sysctl_tree != nullptr)
		return;
	devclass_sysctl_init(dc);
	sysctl_ctx_init(&dev->sysctl_ctx);
	// Skipping the class name leaves the number: "sio0" plus 3 is "0", which gives dev.sio.0.
	dev->sysctl_tree = SYSCTL_ADD_NODE(
	    &dev->sysctl_ctx, SYSCTL_CHILDREN(dc->sysctl_tree), OID_AUTO,
	    dev->nameunit + strlen(dc->name), CTLFLAG_RD, nullptr, "");
	if (dev->sysctl_tree == nullptr)
		return;
	static const struct {
		const char *name;
		int arg;
		const char *descr;
	} leaves[] = {
	    {"%desc", DEVICE_SYSCTL_DESC, "device description"},
	    {"%driver", DEVICE_SYSCTL_DRIVER, "device driver name"},
	    {"%location", DEVICE_SYSCTL_LOCATION,
	     "device location relative to parent"},
	    {"%pnpinfo", DEVICE_SYSCTL_PNPINFO, "device identification"},
	    {"%parent", DEVICE_SYSCTL_PARENT, "parent device"},
	};
	for (const auto &l : leaves)
		SYSCTL_ADD_PROC(&dev->sysctl_ctx, SYSCTL_CHILDREN(dev->sysctl_tree),
				OID_AUTO, l.name, CTLTYPE_STRING | CTLFLAG_RD,
				dev, l.arg, device_sysctl_handler, "A", l.descr);
}

// Frees every node in the device's context, including any a driver added there. The class node has
// a context of its own and stays for the other units.
extern "C" void device_sysctl_fini(device_t dev)
{
	if (dev->sysctl_tree == nullptr)
		return;
	sysctl_ctx_free(&dev->sysctl_ctx);
	dev->sysctl_tree = nullptr;
}

// ---- Resource lists ----

extern "C" void resource_list_init(struct resource_list *rl)
{
	STAILQ_INIT(rl);
}

// Frees the entries of a list whose resources have all been released. An entry with res set is
// still in use, and dropping it would lose track of the resource. resource_list_purge is the
// variant that releases them itself.
extern "C" void resource_list_free(struct resource_list *rl)
{
	struct resource_list_entry *rle;
	while ((rle = STAILQ_FIRST(rl)) != nullptr) {
		if (rle->res != nullptr)
			panic("resource_list_free: resource entry is busy");
		STAILQ_REMOVE_HEAD(rl, link);
		free(rle, M_BUS);
	}
}

extern "C" struct resource_list_entry *resource_list_find(
    struct resource_list *rl, int type, int rid)
{
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, rl, link) {
		if (rle->type == type && rle->rid == rid)
			return rle;
	}
	return nullptr;
}

// Records a range under type and rid. An existing idle entry is updated in place, so there is one
// entry per pair, and pointers to it remain valid. Changing the range of an allocated entry is
// refused with a panic.
extern "C" struct resource_list_entry *resource_list_add(
    struct resource_list *rl, int type, int rid, u_long start, u_long end,
    u_long count)
{
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr) {
		rle = (struct resource_list_entry *)malloc(sizeof(*rle), M_BUS,
							   M_NOWAIT);
		if (rle == nullptr)
			panic("resource_list_add: can't record entry");
		STAILQ_INSERT_TAIL(rl, rle, link);
		rle->type = type;
		rle->rid = rid;
		rle->res = nullptr;
	}
	if (rle->res != nullptr)
		panic("resource_list_add: resource entry is busy");
	rle->start = start;
	rle->end = end;
	rle->count = count;
	return rle;
}

// Uses the lowest free rid for the type: with rids 0 and 2 taken the new entry gets 1.
extern "C" int resource_list_add_next(struct resource_list *rl, int type,
				      u_long start, u_long end, u_long count)
{
	int rid = 0;
	while (resource_list_find(rl, type, rid) != nullptr)
		rid++;
	resource_list_add(rl, type, rid, start, end, count);
	return rid;
}

// The entry must be on this list, as the search for its predecessor has no other end. The list is
// singly linked, so that predecessor has to be found by walking from the head.
static void resource_list_unlink(struct resource_list *rl,
				 struct resource_list_entry *rle)
{
	if (STAILQ_FIRST(rl) == rle) {
		STAILQ_REMOVE_HEAD(rl, link);
		return;
	}
	struct resource_list_entry *prev = STAILQ_FIRST(rl);
	while (STAILQ_NEXT(prev, link) != rle)
		prev = STAILQ_NEXT(prev, link);
	STAILQ_NEXT(prev, link) = STAILQ_NEXT(rle, link);
	// The list head keeps the address of the last link. After the last entry is removed it must
	// point into the new last one, or the next insertion at the tail would write into freed
	// memory.
	if (STAILQ_NEXT(prev, link) == nullptr)
		rl->stqh_last = &STAILQ_NEXT(prev, link);
}

extern "C" void resource_list_delete(struct resource_list *rl, int type,
				     int rid)
{
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return;
	if (rle->res != nullptr)
		panic("resource_list_delete: resource has not been released");
	resource_list_unlink(rl, rle);
	free(rle, M_BUS);
}

// Releases whatever is still allocated, through the device that rman records as its owner, and
// then empties the list. The entry is freed after the release, which still needs its type and rid.
extern "C" void resource_list_purge(struct resource_list *rl)
{
	struct resource_list_entry *rle;
	while ((rle = STAILQ_FIRST(rl)) != nullptr) {
		if (rle->res != nullptr)
			bus_release_resource(rman_get_device(rle->res), rle->type,
					     rle->rid, rle->res);
		STAILQ_REMOVE_HEAD(rl, link);
		free(rle, M_BUS);
	}
}

// Allocates for child through bus, using the ranges recorded in rl. A request from further down
// the tree has no entry here and is passed up unchanged. For a direct child a missing entry gives
// null, and one already allocated panics.
extern "C" struct resource *resource_list_alloc(
    struct resource_list *rl, device_t bus, device_t child, int type,
    int *rid, u_long start, u_long end, u_long count, u_int flags)
{
	int isdefault = (start == 0UL && end == ~0UL);
	device_t parent = device_get_parent(bus);

	if (parent == nullptr)
		return nullptr;
	if (device_get_parent(child) != bus)
		return BUS_ALLOC_RESOURCE(parent, child, type, rid, start, end,
					  count, flags);

	struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
	if (rle == nullptr)
		return nullptr;
	if (rle->res != nullptr)
		panic("resource_list_alloc: resource entry is busy");
	// The range 0 to ~0 means "whatever was recorded". With an entry of 0x3f8 to 0x3ff, count 8,
	// and a request for count 1, start becomes 0x3f8, count 8 and end 0x3ff. An explicit range is
	// used as given.
	if (isdefault) {
		start = rle->start;
		count = count > rle->count ? count : rle->count;
		end = rle->end > start + count - 1 ? rle->end : start + count - 1;
	}
	rle->res = BUS_ALLOC_RESOURCE(parent, child, type, rid, start, end,
				      count, flags);
	if (rle->res != nullptr) {
		// The entry now shows the range really granted, which may be narrower than the one
		// recorded before.
		rle->start = rman_get_start(rle->res);
		rle->end = rman_get_end(rle->res);
		rle->count = count;
	}
	return rle->res;
}

extern "C" int resource_list_release(struct resource_list *rl, device_t bus,
				     device_t child, int type, int rid,
				     struct resource *res)
{
	device_t parent = device_get_parent(bus);
	if (parent == nullptr)
		return EINVAL;
	if (device_get_parent(child) != bus)
		return BUS_RELEASE_RESOURCE(parent, child, type, rid, res);

	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		panic("resource_list_release: can't find resource");
	if (rle->res == nullptr)
		panic("resource_list_release: resource entry is not busy");
	// The entry is marked free only if the parent agreed; after an error it still holds the
	// resource. Its range is kept, so a later default request asks for the same place again.
	int error = BUS_RELEASE_RESOURCE(parent, child, type, rid, res);
	if (error != 0)
		return error;
	rle->res = nullptr;
	return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Prints the entries of one type as a list after a single heading, and returns the number of
// characters. For ports with format "%#lx", one of 8 starting at 0x3f8 and one of 1 at 0x2f8 give
// " port 0x3f8-0x3ff,0x2f8". The format must take one u_long.
extern "C" int resource_list_print_type(struct resource_list *rl,
					const char *name, int type,
					const char *format)
{
	struct resource_list_entry *rle;
	int printed = 0, retval = 0;

	STAILQ_FOREACH(rle, rl, link) {
		if (rle->type != type)
			continue;
		if (printed == 0)
			retval += printf(" %s ", name);
		else
			retval += printf(",");
		printed++;
		retval += printf(format, rle->start);
		if (rle->count > 1) {
			retval += printf("-");
			retval += printf(format, rle->start + rle->count - 1);
		}
	}
	return retval;
}
#pragma GCC diagnostic pop

// ---- Device-side wrappers ----

extern "C" struct resource *bus_alloc_resource(device_t dev, int type,
					       int *rid, u_long start,
					       u_long end, u_long count,
					       u_int flags)
{
	if (dev->parent == nullptr)
		return nullptr;
	return BUS_ALLOC_RESOURCE(dev->parent, dev, type, rid, start, end,
				  count, flags);
}

extern "C" int bus_activate_resource(device_t dev, int type, int rid,
				     struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_ACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

extern "C" int bus_deactivate_resource(device_t dev, int type, int rid,
				       struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_DEACTIVATE_RESOURCE(dev->parent, dev, type, rid, r);
}

extern "C" int bus_release_resource(device_t dev, int type, int rid,
				    struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_RELEASE_RESOURCE(dev->parent, dev, type, rid, r);
}

// Spares the caller keeping the rid, which is read back from the resource. A null resource counts
// as released already.
extern "C" int bus_free_resource(device_t dev, int type, struct resource *r)
{
	if (r == nullptr)
		return 0;
	return bus_release_resource(dev, type, rman_get_rid(r), r);
}

extern "C" int bus_setup_intr(device_t dev, struct resource *r, int flags,
			      driver_intr_t handler, void *arg, void **cookiep)
{
	if (dev->parent == nullptr)
		return EINVAL;
	// The address test comes first because the variable is missing until the network stack is
	// linked in. Missing counts as 0, meaning network handlers run under Giant.
	int mpsafenet = &debug_mpsafenet != nullptr ? debug_mpsafenet : 0;
	// Entropy gathering is masked out of the comparison, so a network handler is recognised with
	// or without it. Dropping INTR_MPSAFE here makes the interrupt code take Giant around the
	// handler.
	if ((flags & ~INTR_ENTROPY) == (INTR_TYPE_NET | INTR_MPSAFE) &&
	    !mpsafenet)
		flags &= ~INTR_MPSAFE;
	int error = BUS_SETUP_INTR(dev->parent, dev, r, flags, handler, arg,
				   cookiep);
	if (error != 0)
		return error;
	if (bootverbose) {
		// A handler both MP-safe and fast says both.
		if ((flags & (INTR_MPSAFE | INTR_FAST)) == 0)
			device_printf(dev, "[GIANT-LOCKED]\n");
		if (flags & INTR_MPSAFE)
			device_printf(dev, "[MPSAFE]\n");
		if (flags & INTR_FAST)
			device_printf(dev, "[FAST]\n");
	}
	return 0;
}

extern "C" int bus_teardown_intr(device_t dev, struct resource *r,
				 void *cookie)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_TEARDOWN_INTR(dev->parent, dev, r, cookie);
}

extern "C" int bus_set_resource(device_t dev, int type, int rid, u_long start,
				u_long count)
{
	return BUS_SET_RESOURCE(device_get_parent(dev), dev, type, rid, start,
				count);
}

extern "C" int bus_get_resource(device_t dev, int type, int rid,
				u_long *startp, u_long *countp)
{
	return BUS_GET_RESOURCE(device_get_parent(dev), dev, type, rid, startp,
				countp);
}

// Returns 0 on failure, which cannot be told from a range starting at 0. Callers that care use
// bus_get_resource and look at its error.
extern "C" u_long bus_get_resource_start(device_t dev, int type, int rid)
{
	u_long start, count;
	if (bus_get_resource(dev, type, rid, &start, &count) != 0)
		return 0;
	return start;
}

extern "C" u_long bus_get_resource_count(device_t dev, int type, int rid)
{
	u_long start, count;
	if (bus_get_resource(dev, type, rid, &start, &count) != 0)
		return 0;
	return count;
}

extern "C" void bus_delete_resource(device_t dev, int type, int rid)
{
	BUS_DELETE_RESOURCE(device_get_parent(dev), dev, type, rid);
}

extern "C" int bus_child_present(device_t child)
{
	device_t parent = device_get_parent(child);
	if (parent == nullptr)
		return -1; // the root: nobody can tell
	return BUS_CHILD_PRESENT(parent, child);
}

// Always leaves a string for the root, which has no bus to describe it, so buf must have room for
// at least one byte.
extern "C" int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen)
{
	device_t parent = device_get_parent(child);
	if (parent == nullptr) {
		*buf = '\0';
		return 0;
	}
	return BUS_CHILD_PNPINFO_STR(parent, child, buf, buflen);
}

extern "C" int bus_child_location_str(device_t child, char *buf,
				      size_t buflen)
{
	device_t parent = device_get_parent(child);
	if (parent == nullptr) {
		*buf = '\0';
		return 0;
	}
	return BUS_CHILD_LOCATION_STR(parent, child, buf, buflen);
}

// rs and res run in parallel, and a type of -1 ends them. Slots that are null are skipped and
// released ones are set to null, so calling this twice, or after a partial allocation, does no
// harm.
extern "C" void bus_release_resources(device_t dev,
				      const struct resource_spec *rs,
				      struct resource **res)
{
	for (int i = 0; rs[i].type != -1; i++) {
		if (res[i] != nullptr) {
			bus_release_resource(dev, rs[i].type, rs[i].rid, res[i]);
			res[i] = nullptr;
		}
	}
}

// Allocates everything in rs or, on failure, nothing. The slots are cleared first so that the
// release after an error can tell what was obtained. An entry marked RF_OPTIONAL may fail and
// leaves its slot null for the driver to check.
extern "C" int bus_alloc_resources(device_t dev, struct resource_spec *rs,
				   struct resource **res)
{
	int i;
	for (i = 0; rs[i].type != -1; i++)
		res[i] = nullptr;
	for (i = 0; rs[i].type != -1; i++) {
		// The rid is passed by address into the table, so if the bus changes it,
		// bus_release_resources later uses the changed value.
		res[i] = bus_alloc_resource(dev, rs[i].type, &rs[i].rid, 0, ~0ul,
					    1, (u_int)rs[i].flags);
		if (res[i] == nullptr && !(rs[i].flags & RF_OPTIONAL)) {
			bus_release_resources(dev, rs, res);
			return ENXIO;
		}
	}
	return 0;
}

// Adds the children that hints place on this bus, in two passes: first those "at" the exact unit,
// such as isa0, then those "at" any bus of the class, such as isa. line is the search position and
// must restart at 0 for the second pass.
extern "C" int bus_enumerate_hinted_children(device_t bus)
{
	const char *dname;
	int dunit, line = 0, error;

	while ((error = resource_find_match(&line, &dname, &dunit, "at",
					    device_get_nameunit(bus))) == 0)
		BUS_HINTED_CHILD(bus, dname, dunit);
	line = 0;
	while ((error = resource_find_match(&line, &dname, &dunit, "at",
					    device_get_name(bus))) == 0)
		BUS_HINTED_CHILD(bus, dname, dunit);
	return error;
}

// ---- Generic bus methods ----

extern "C" int bus_generic_probe(device_t dev)
{
	devclass_t dc = dev->devclass;
	struct driverlink *dl;
	TAILQ_FOREACH(dl, &dc->drivers, link)
		DEVICE_IDENTIFY(dl->driver, dev);
	return 0;
}

// Probes and attaches the children in order. Their results are ignored, so one that fails does not
// hold up the others. The watchdog hook is called before each child, as a long row of probes could
// otherwise outlast it.
extern "C" int bus_generic_attach(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link) {
		if (&dogreset != nullptr && dogreset != nullptr)
			dogreset(-1);
		device_probe_and_attach(child);
	}
	return 0;
}

// Stops at the first child that refuses. Children detached before it stay that way, and the caller
// has to keep the bus attached, since some of its children still are.
extern "C" int bus_generic_detach(device_t dev)
{
	device_t child;
	if (dev->state != DS_ATTACHED)
		return EBUSY;
	TAILQ_FOREACH(child, &dev->children, link) {
		int error = device_detach(child);
		if (error != 0)
			return error;
	}
	return 0;
}

extern "C" int bus_generic_shutdown(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link)
		device_shutdown(child);
	return 0;
}

// Suspends all children or none. If the third child fails, the first two are resumed, the third is
// not, and its error is returned.
extern "C" int bus_generic_suspend(device_t dev)
{
	device_t child, child2;
	TAILQ_FOREACH(child, &dev->children, link) {
		int error = DEVICE_SUSPEND(child);
		if (error != 0) {
			for (child2 = TAILQ_FIRST(&dev->children);
			     child2 != nullptr && child2 != child;
			     child2 = TAILQ_NEXT(child2, link))
				DEVICE_RESUME(child2);
			return error;
		}
	}
	return 0;
}

extern "C" int bus_generic_resume(device_t dev)
{
	device_t child;
	TAILQ_FOREACH(child, &dev->children, link)
		DEVICE_RESUME(child);
	return 0;
}

extern "C" int bus_print_child_header(device_t dev __unused, device_t child)
{
	if (device_get_desc(child) != nullptr)
		return device_printf(child, "<%s>", device_get_desc(child));
	return printf("%s", device_get_nameunit(child));
}

extern "C" int bus_print_child_footer(device_t dev, device_t child __unused)
{
	return printf(" on %s\n", device_get_nameunit(dev));
}

extern "C" int bus_generic_print_child(device_t dev, device_t child)
{
	int retval = bus_print_child_header(dev, child);
	retval += bus_print_child_footer(dev, child);
	return retval;
}

// ENOENT tells the caller that this bus does not know the variable. A bus with instance variables
// supplies its own method.
extern "C" int bus_generic_read_ivar(device_t, device_t, int, uintptr_t *)
{
	return ENOENT;
}

extern "C" int bus_generic_write_ivar(device_t, device_t, int, uintptr_t)
{
	return ENOENT;
}

extern "C" struct resource_list *bus_generic_get_resource_list(device_t,
							       device_t)
{
	return nullptr;
}

// Called when a driver joins this bus's class. The driver may first add children of its own; then
// every child still without a driver, or willing to re-bid, is offered again. Attached children
// that do not re-bid are not disturbed.
extern "C" void bus_generic_driver_added(device_t dev, driver_t *driver)
{
	device_t child;
	DEVICE_IDENTIFY(driver, dev);
	TAILQ_FOREACH(child, &dev->children, link) {
		if (child->state == DS_NOTPRESENT || (child->flags & DF_REBID))
			device_probe_and_attach(child);
	}
}

extern "C" device_t bus_generic_add_child(device_t dev, int order,
					  const char *name, int unit)
{
	return device_add_child_ordered(dev, order, name, unit);
}

// The forwarding methods that follow pass a request one level up with child unchanged, so the bus
// that finally handles it still sees the device that asked. At the top they return null or EINVAL.
extern "C" struct resource *bus_generic_alloc_resource(
    device_t dev, device_t child, int type, int *rid, u_long start, u_long end,
    u_long count, u_int flags)
{
	if (dev->parent == nullptr)
		return nullptr;
	return BUS_ALLOC_RESOURCE(dev->parent, child, type, rid, start, end,
				  count, flags);
}

extern "C" int bus_generic_activate_resource(device_t dev, device_t child,
					     int type, int rid,
					     struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_ACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

extern "C" int bus_generic_deactivate_resource(device_t dev, device_t child,
					       int type, int rid,
					       struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_DEACTIVATE_RESOURCE(dev->parent, child, type, rid, r);
}

extern "C" int bus_generic_release_resource(device_t dev, device_t child,
					    int type, int rid,
					    struct resource *r)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_RELEASE_RESOURCE(dev->parent, child, type, rid, r);
}

extern "C" int bus_generic_setup_intr(device_t dev, device_t child,
				      struct resource *irq, int flags,
				      driver_intr_t *intr, void *arg,
				      void **cookiep)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_SETUP_INTR(dev->parent, child, irq, flags, intr, arg,
			      cookiep);
}

extern "C" int bus_generic_teardown_intr(device_t dev, device_t child,
					 struct resource *irq, void *cookie)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_TEARDOWN_INTR(dev->parent, child, irq, cookie);
}

extern "C" int bus_generic_config_intr(device_t dev, int irq, int trig,
				       int pol)
{
	if (dev->parent == nullptr)
		return EINVAL;
	return BUS_CONFIG_INTR(dev->parent, irq, trig, pol);
}

// Asks about dev and not about the child: a bus with no means of detecting its children answers
// that they are there if it is there itself. -1 means that nobody can tell.
extern "C" int bus_generic_child_present(device_t dev, device_t)
{
	if (dev->parent == nullptr)
		return -1;
	return BUS_CHILD_PRESENT(dev->parent, dev);
}

// The rl variants serve buses that keep a resource list per child and supply it through
// BUS_GET_RESOURCE_LIST. A null list gives an error here. Either result pointer may be null if the
// caller does not want that value.
extern "C" int bus_generic_rl_get_resource(device_t dev, device_t child,
					   int type, int rid, u_long *startp,
					   u_long *countp)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return ENOENT;
	if (startp != nullptr)
		*startp = rle->start;
	if (countp != nullptr)
		*countp = rle->count;
	return 0;
}

extern "C" int bus_generic_rl_set_resource(device_t dev, device_t child,
					   int type, int rid, u_long start,
					   u_long count)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	// The list stores an inclusive end: start 0x3f8 with count 8 ends at 0x3ff.
	resource_list_add(rl, type, rid, start, start + count - 1, count);
	return 0;
}

extern "C" void bus_generic_rl_delete_resource(device_t dev, device_t child,
					       int type, int rid)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return;
	resource_list_delete(rl, type, rid);
}

extern "C" struct resource *bus_generic_rl_alloc_resource(
    device_t dev, device_t child, int type, int *rid, u_long start, u_long end,
    u_long count, u_int flags)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return nullptr;
	return resource_list_alloc(rl, dev, child, type, rid, start, end, count,
				   flags);
}

extern "C" int bus_generic_rl_release_resource(device_t dev, device_t child,
					       int type, int rid,
					       struct resource *r)
{
	struct resource_list *rl = BUS_GET_RESOURCE_LIST(dev, child);
	if (rl == nullptr)
		return EINVAL;
	return resource_list_release(rl, dev, child, type, rid, r);
}

// ---- The root bus ----

static int root_print_child(device_t dev, device_t child)
{
	int retval = bus_print_child_header(dev, child);
	retval += printf("\n");
	return retval;
}

// Requests climb from bus to bus until one can handle them. An interrupt request arriving here was
// passed on by all of them, and there is no one left to ask.
static int root_setup_intr(device_t, device_t, struct resource *, int,
			   driver_intr_t *, void *, void **)
{
	panic("root_setup_intr");
}

static int root_child_present(device_t, device_t)
{
	return -1;
}

// Anything not listed falls to the interface's default method, so only the calls that would
// otherwise go looking for a parent, or that must reach the children, are spelled out.
static kobj_method_t root_methods[] = {
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(bus_print_child, root_print_child),
    KOBJMETHOD(bus_read_ivar, bus_generic_read_ivar),
    KOBJMETHOD(bus_write_ivar, bus_generic_write_ivar),
    KOBJMETHOD(bus_setup_intr, root_setup_intr),
    KOBJMETHOD(bus_child_present, root_child_present),
    {nullptr, nullptr}};

extern "C" {
struct kobj_class root_driver = {"root", root_methods, 1, nullptr, 0, nullptr};
}

static void devinit(void);

// Builds the top of the device tree when the module is loaded and passes a system shutdown down
// through it. Other events are not supported.
extern "C" int root_bus_module_handler(module_t mod __unused, int what,
				       void *arg __unused)
{
	switch (what) {
	case MOD_LOAD:
		TAILQ_INIT(&bus_data_devices);
		kobj_class_compile(&root_driver);
		root_bus = make_device(nullptr, "root", 0);
		if (root_bus == nullptr)
			panic("root_bus_module_handler: no memory");
		root_bus->desc = (char *)"System root bus";
		// make_device gave the root the empty class. It is bound by hand here because it has no
		// parent whose drivers could be probed; its state is set to attached directly for the same
		// reason.
		kobj_delete((kobj_t)root_bus, nullptr);
		kobj_init((kobj_t)root_bus, &root_driver);
		root_bus->driver = &root_driver;
		root_bus->state = DS_ATTACHED;
		root_devclass = devclass_find_internal("root", nullptr, 0);
		// Needed before the first child attaches, since devctl_queue_data throws events away until
		// the mutex exists.
		devinit();
		return 0;
	case MOD_SHUTDOWN:
		device_shutdown(root_bus);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t root_bus_mod = {"rootbus", root_bus_module_handler,
				    nullptr};
DECLARE_MODULE(rootbus, root_bus_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST);

// Probes and attaches what has been added below the root. This starts configuration; the buses
// found carry it further down from their own attach methods.
extern "C" void root_bus_configure(void)
{
	device_t dev;
	TAILQ_FOREACH(dev, &root_bus->children, link)
		device_probe_and_attach(dev);
}

// Shared event handler of driver modules; arg says which bus class and which driver. The bus class
// is created if it is missing, so a driver may be loaded before its bus.
extern "C" int driver_module_handler(module_t mod, int what, void *arg)
{
	struct driver_module_data *dmd = (struct driver_module_data *)arg;
	devclass_t bus_devclass =
	    devclass_find_internal(dmd->dmd_busname, nullptr, 1);
	kobj_class_t driver = dmd->dmd_driver;
	int error = 0;

	if (bus_devclass == nullptr)
		return ENOMEM;
	switch (what) {
	case MOD_LOAD:
		// The module's own handler runs first on load, before any device can attach, and last on
		// unload or quiesce, once the devices have let go. An error from the driver step skips it,
		// so the module stays whole.
		if (dmd->dmd_chainevh != nullptr)
			dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		error = devclass_add_driver(bus_devclass, driver);
		if (error != 0)
			break;
		*dmd->dmd_devclass = devclass_find_internal(
		    driver->name,
		    driver->baseclasses != nullptr ? driver->baseclasses[0]->name
						   : nullptr,
		    1);
		break;
	case MOD_UNLOAD:
		error = devclass_delete_driver(bus_devclass, driver);
		if (error == 0 && dmd->dmd_chainevh != nullptr)
			error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		break;
	case MOD_QUIESCE:
		error = devclass_quiesce_driver(bus_devclass, driver);
		if (error == 0 && dmd->dmd_chainevh != nullptr)
			error = dmd->dmd_chainevh(mod, what, dmd->dmd_chainarg);
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}

// ---- hw.bus records ----

static int sysctl_bus(SYSCTL_HANDLER_ARGS)
{
	struct u_businfo ubus;
	ubus.ub_version = BUS_USER_VERSION;
	ubus.ub_generation = (int)bus_data_generation;
	return SYSCTL_OUT(req, &ubus, sizeof(ubus));
}
SYSCTL_NODE(_hw_bus, OID_AUTO, info, CTLFLAG_RW, sysctl_bus,
	    "bus-related data");

// Returns one device per call. The name holds two numbers, the generation and an index, and a
// program counts the index up from 0 until it gets ENOENT. A stale generation gives EINVAL: the
// tree has changed, the indexes may have shifted, and the walk must start again.
static int sysctl_devices(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	struct u_device udev;
	device_t dev;

	if (namelen != 2)
		return EINVAL;
	if (bus_data_generation_check(name[0]))
		return EINVAL;
	int index = name[1];
	TAILQ_FOREACH(dev, &bus_data_devices, devlink) {
		if (index-- == 0)
			break;
	}
	if (dev == nullptr)
		return ENOENT;

	// Clears names that are not filled in below, and also the padding, so that no old stack
	// contents are copied out with the record.
	memset(&udev, 0, sizeof(udev));
	// The addresses serve user programs as identifiers, to match a device with its parent and
	// rebuild the tree.
	udev.dv_handle = (uintptr_t)dev;
	udev.dv_parent = (uintptr_t)dev->parent;
	if (dev->nameunit != nullptr)
		strlcpy(udev.dv_name, dev->nameunit, sizeof(udev.dv_name));
	if (dev->desc != nullptr)
		strlcpy(udev.dv_desc, dev->desc, sizeof(udev.dv_desc));
	if (dev->driver != nullptr && dev->driver->name != nullptr)
		strlcpy(udev.dv_drivername, dev->driver->name,
			sizeof(udev.dv_drivername));
	bus_child_pnpinfo_str(dev, udev.dv_pnpinfo, sizeof(udev.dv_pnpinfo));
	bus_child_location_str(dev, udev.dv_location, sizeof(udev.dv_location));
	// A bus may fill its text to the brim; the record keeps a terminator.
	udev.dv_pnpinfo[sizeof(udev.dv_pnpinfo) - 1] = '\0';
	udev.dv_location[sizeof(udev.dv_location) - 1] = '\0';
	udev.dv_devflags = dev->devflags;
	udev.dv_flags = dev->flags;
	udev.dv_state = dev->state;
	return SYSCTL_OUT(req, &udev, sizeof(udev));
}
SYSCTL_NODE(_hw_bus, OID_AUTO, devices, CTLFLAG_RD, sysctl_devices,
	    "system device tree");

// ---- The device-control node ----

struct dev_event_info {
	char *dei_data;
	TAILQ_ENTRY(dev_event_info) dei_link;
};
TAILQ_HEAD(devq, dev_event_info);

// The poll record of the device, in the layout the select code uses.
struct devctl_selinfo {
	struct selinfo si;
};

// There is one such state for the whole system. mtx covers the queue, its counters and async_proc,
// and cv is where readers wait for an event. queued must change together with devq, as the limit
// is tested on the number.
static struct dev_softc {
	int inuse;
	int nonblock;
	struct mtx mtx;
	struct cv cv;
	struct devctl_selinfo sel;
	struct devq devq;
	struct proc *async_proc;
	int queued;        // events on devq
	u_int dropped;     // events given up to keep the queue bounded
} devsoftc;

SYSCTL_UINT(_hw_bus, OID_AUTO, devctl_dropped, CTLFLAG_RD, &devsoftc.dropped,
	    0, "devctl events dropped from a full queue");

static d_open_t devopen;
static d_close_t devclose;
static d_read_t devread;
static d_ioctl_t devioctl;
static d_poll_t devpoll;

// D_NEEDGIANT makes the device layer hold Giant around these entry points, which covers inuse and
// nonblock where they are used without the mutex.
static struct cdevsw dev_cdevsw = {
    D_VERSION, D_NEEDGIANT, "devctl", devopen, nullptr, devclose, devread,
    nullptr, devioctl, devpoll, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, 0, 0, 0, nullptr, {}, {}, 0, nullptr};

static struct cdev *devctl_dev;

// A process that exits stops being the one to signal.
static void devctl_proc_exit(void *arg __unused, struct proc *p)
{
	mtx_lock(&devsoftc.mtx);
	if (devsoftc.async_proc == p)
		devsoftc.async_proc = nullptr;
	mtx_unlock(&devsoftc.mtx);
}

// The checks make a second call harmless: mutex, queue and exit hook are set up once, and so is
// the node. The event handler can be registered only if its lists are ready.
static void devinit(void)
{
	if (!mtx_initialized(&devsoftc.mtx)) {
		mtx_init(&devsoftc.mtx, "dev mtx", "devd", MTX_DEF);
		cv_init(&devsoftc.cv, "dev cv");
		TAILQ_INIT(&devsoftc.devq);
		if (eventhandler_lists_initted)
			eventhandler_register(nullptr, "process_exit",
					      (void *)devctl_proc_exit, nullptr,
					      EVENTHANDLER_PRI_ANY);
	}
	if (devctl_dev == nullptr)
		devctl_dev = make_dev(&dev_cdevsw, 0, 0, 0, 0600, "devctl");
}

// Allows one opener at a time, because each event goes to one reader and two would split the
// stream between them. Settings of the previous opener are reset, but events already queued are
// kept.
static int devopen(struct cdev *, int, int, struct thread *)
{
	if (devsoftc.inuse)
		return EBUSY;
	devsoftc.inuse = 1;
	devsoftc.nonblock = 0;
	mtx_lock(&devsoftc.mtx);
	devsoftc.async_proc = nullptr;
	mtx_unlock(&devsoftc.mtx);
	return 0;
}

static int devclose(struct cdev *, int, int, struct thread *)
{
	devsoftc.inuse = 0;
	mtx_lock(&devsoftc.mtx);
	devsoftc.async_proc = nullptr;
	cv_broadcast(&devsoftc.cv);
	mtx_unlock(&devsoftc.mtx);
	return 0;
}

// Hands out one event per call, oldest first, and sleeps while there is none. A signal ends the
// wait with its error.
static int devread(struct cdev *, struct uio *uio, int)
{
	mtx_lock(&devsoftc.mtx);
	// Tested again after each wake-up, since the wait can end without an event being left on the
	// queue.
	while (TAILQ_EMPTY(&devsoftc.devq)) {
		if (devsoftc.nonblock) {
			mtx_unlock(&devsoftc.mtx);
			return EAGAIN;
		}
		int rv = cv_wait_sig(&devsoftc.cv, &devsoftc.mtx);
		if (rv != 0) {
			mtx_unlock(&devsoftc.mtx);
			return rv;
		}
	}
	struct dev_event_info *n1 = TAILQ_FIRST(&devsoftc.devq);
	TAILQ_REMOVE(&devsoftc.devq, n1, dei_link);
	devsoftc.queued--;
	// The entry is off the queue and belongs to this thread now. The mutex has to be released
	// before uiomove, which may sleep on a page fault. The text is freed whether or not the copy
	// succeeded.
	mtx_unlock(&devsoftc.mtx);
	int rv = uiomove(n1->dei_data, (int)strlen(n1->dei_data), uio);
	free(n1->dei_data, M_BUS);
	free(n1, M_BUS);
	return rv;
}

#define DEVCTL_FIONBIO 0x8004667eul
#define DEVCTL_FIOASYNC 0x8004667dul

static int devioctl(struct cdev *, u_long cmd, caddr_t data, int,
		    struct thread *td)
{
	switch (cmd) {
	case DEVCTL_FIONBIO:
		devsoftc.nonblock = *(int *)data != 0;
		return 0;
	case DEVCTL_FIOASYNC:
		mtx_lock(&devsoftc.mtx);
		devsoftc.async_proc =
		    *(int *)data != 0 && td != nullptr ? td->td_proc : nullptr;
		mtx_unlock(&devsoftc.mtx);
		return 0;
	default:
		return ENOTTY;
	}
}

#define DEVCTL_POLLIN 0x0001
#define DEVCTL_POLLRDNORM 0x0040

// Recording the thread under the same mutex as the test closes the gap in which an event could
// arrive unnoticed: it is either seen here or queued after the record exists, and then selwakeup
// finds it.
static int devpoll(struct cdev *, int events, struct thread *td)
{
	int revents = 0;
	mtx_lock(&devsoftc.mtx);
	if (events & (DEVCTL_POLLIN | DEVCTL_POLLRDNORM)) {
		if (!TAILQ_EMPTY(&devsoftc.devq))
			revents = events & (DEVCTL_POLLIN | DEVCTL_POLLRDNORM);
		else if (selrecord != nullptr)
			selrecord(td, (struct selinfo *)&devsoftc.sel);
	}
	mtx_unlock(&devsoftc.mtx);
	return revents;
}

// Takes over data, a string from M_BUS, in every case: it is queued or freed, and the caller must
// not touch it afterwards. The allocation does not sleep, so when memory is short the event is
// lost.
extern "C" void devctl_queue_data(char *data)
{
	struct dev_event_info *old = nullptr;

	struct dev_event_info *n1 = (struct dev_event_info *)malloc(
	    sizeof(*n1), M_BUS, M_NOWAIT);
	if (n1 == nullptr || !mtx_initialized(&devsoftc.mtx)) {
		free(n1, M_BUS);
		free(data, M_BUS);
		return;
	}
	n1->dei_data = data;
	mtx_lock(&devsoftc.mtx);
	// Nobody reading must not mean memory without end.
	if (devsoftc.queued >= DEVCTL_QUEUE_MAX) {
		// The oldest event makes room for the new one, so queued is the same afterwards and
		// dropped goes up by one. It is only unlinked here and is freed after the mutex has been
		// released.
		old = TAILQ_FIRST(&devsoftc.devq);
		TAILQ_REMOVE(&devsoftc.devq, old, dei_link);
		devsoftc.queued--;
		devsoftc.dropped++;
	}
	TAILQ_INSERT_TAIL(&devsoftc.devq, n1, dei_link);
	devsoftc.queued++;
	cv_broadcast(&devsoftc.cv);
	// Under the mutex, so that the process cannot exit in between.
	struct proc *p = devsoftc.async_proc;
	if (p != nullptr && p->p_stat != PRS_ZOMBIE && psignal != nullptr) {
		PROC_LOCK(p);
		psignal(p, SIGIO);
		PROC_UNLOCK(p);
	}
	mtx_unlock(&devsoftc.mtx);
	if (selwakeup != nullptr)
		selwakeup((struct selinfo *)&devsoftc.sel);
	if (old != nullptr) {
		free(old->dei_data, M_BUS);
		free(old, M_BUS);
	}
}

extern "C" int devctl_queue_length(void)
{
	mtx_lock(&devsoftc.mtx);
	int n = devsoftc.queued;
	mtx_unlock(&devsoftc.mtx);
	return n;
}

extern "C" u_int devctl_queue_dropped(void)
{
	return devsoftc.dropped;
}

// Queues a line of the form "!system=A subsystem=B type=C data". data is optional, but without one
// of the other three nothing is sent.
extern "C" void devctl_notify(const char *system, const char *subsystem,
			      const char *type, const char *data)
{
	if (system == nullptr || subsystem == nullptr || type == nullptr)
		return;
	size_t len = strlen(" system=") + strlen(system) +
		     strlen(" subsystem=") + strlen(subsystem) +
		     strlen(" type=") + strlen(type);
	if (data != nullptr)
		len += strlen(data);
	// For A, B and C without data the labels take 8, 11 and 6 bytes and the values 3, so len is
	// 31. The text with its newline needs 29 with the terminator, and the blank goes unused.
	len += 3; // a blank, the newline and the terminator
	char *msg = (char *)malloc(len, M_BUS, M_NOWAIT);
	if (msg == nullptr)
		return;
	if (data != nullptr)
		snprintf(msg, len, "!system=%s subsystem=%s type=%s %s\n", system,
			 subsystem, type, data);
	else
		snprintf(msg, len, "!system=%s subsystem=%s type=%s\n", system,
			 subsystem, type);
	devctl_queue_data(msg);
}

// Queues "<type><what> at <location> <pnp> on <parent>", with "." as the parent of the root.
// Memory is requested without sleeping, and if any of the buffers is missing the event is skipped.
static void devaddq(const char *type, const char *what, device_t dev)
{
	// Declared ahead of the first goto, since C++ does not allow a jump past an initialisation.
	// Starting as null also lets the common exit free all three, whichever of them were obtained.
	char *data = nullptr, *loc = nullptr, *pnp = nullptr;
	const char *parstr;

	if (devctl_disable)
		return;
	data = (char *)malloc(1024, M_BUS, M_NOWAIT);
	loc = (char *)malloc(1024, M_BUS, M_NOWAIT);
	pnp = (char *)malloc(1024, M_BUS, M_NOWAIT);
	if (data == nullptr || loc == nullptr || pnp == nullptr)
		goto bad;
	*loc = '\0';
	bus_child_location_str(dev, loc, 1024);
	*pnp = '\0';
	bus_child_pnpinfo_str(dev, pnp, 1024);
	if (device_get_parent(dev) == nullptr)
		parstr = ".";
	else
		parstr = device_get_nameunit(device_get_parent(dev));
	snprintf(data, 1024, "%s%s at %s %s on %s\n", type, what, loc, pnp,
		 parstr);
	free(loc, M_BUS);
	free(pnp, M_BUS);
	// Ownership of data passes to the queue here, so this path returns before the label that would
	// free it.
	devctl_queue_data(data);
	return;
bad:
	free(pnp, M_BUS);
	free(loc, M_BUS);
	free(data, M_BUS);
}

// Used for devices that have a name: what becomes the unit name followed by the identification.
// devaddq copies it into its own buffer, so tmp can be freed right after.
static void devaddq_named(const char *type, device_t dev)
{
	if (devctl_disable)
		return;
	char *pnp = (char *)malloc(1024, M_BUS, M_NOWAIT);
	char *tmp = (char *)malloc(1024, M_BUS, M_NOWAIT);
	if (pnp != nullptr && tmp != nullptr) {
		*pnp = '\0';
		bus_child_pnpinfo_str(dev, pnp, 1024);
		snprintf(tmp, 1024, "%s %s", device_get_nameunit(dev), pnp);
		devaddq(type, tmp, dev);
	}
	free(tmp, M_BUS);
	free(pnp, M_BUS);
}

static void devadded(device_t dev)
{
	devaddq_named("+", dev);
}

static void devremoved(device_t dev)
{
	devaddq_named("-", dev);
}

// No driver was found, so there may be no name to give; the event carries just the location, the
// identification and the parent.
static void devnomatch(device_t dev)
{
	devaddq("?", "", dev);
}

// Reads or sets devctl_disable. A plain read returns early, and setting a nonzero value also
// discards the events already waiting.
static int sysctl_devctl_disable(SYSCTL_HANDLER_ARGS)
{
	struct dev_event_info *n1;
	int dis = devctl_disable;
	int error = sysctl_handle_int(oidp, &dis, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mtx_lock(&devsoftc.mtx);
	devctl_disable = dis;
	// The entries are moved to a private list under the mutex and freed after it is released,
	// which keeps the mutex held briefly however long the queue was.
	struct devq gone;
	TAILQ_INIT(&gone);
	if (dis) {
		while ((n1 = TAILQ_FIRST(&devsoftc.devq)) != nullptr) {
			TAILQ_REMOVE(&devsoftc.devq, n1, dei_link);
			TAILQ_INSERT_TAIL(&gone, n1, dei_link);
		}
		devsoftc.queued = 0;
	}
	mtx_unlock(&devsoftc.mtx);
	while ((n1 = TAILQ_FIRST(&gone)) != nullptr) {
		TAILQ_REMOVE(&gone, n1, dei_link);
		free(n1->dei_data, M_BUS);
		free(n1, M_BUS);
	}
	return 0;
}
SYSCTL_PROC(_hw_bus, OID_AUTO, devctl_disable, CTLTYPE_INT | CTLFLAG_RW,
	    nullptr, 0, sysctl_devctl_disable, "I", "devctl disable");
// Lets the loader environment set the variable at boot, before the sysctl can be reached, so
// events can be off from the very first device.
TUNABLE_INT("hw.bus.devctl_disable", &devctl_disable);
TUNABLE_INT("dev.status_print_disabled", &status_print_disabled);
