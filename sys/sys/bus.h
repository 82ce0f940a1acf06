/*
 * Ties drivers to devices: each device node hangs below its parent, is bound to a driver, and
 * takes its unit number within a devclass. A driver enters through DRIVER_MODULE, whose static
 * record reaches driver_module_handler by way of the module system. Drivers then ask for resources
 * and interrupts with the bus_* wrappers, which name only the device, while the bus side
 * implements methods that name both the bus and the child. The bus_generic_* functions are
 * ready-made bodies for such methods, and the resource lists hold what a bus knows about each
 * child's ranges. The two interface headers come last because their methods use the types declared
 * here.
 */
#pragma once
// The device tree: devices, device classes and drivers, probe and attach,
// resource lists, the bus interface and the generic bus methods, and the
// device-control event queue.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/kobj.h"
#include "sys/sysctl.h"
#include "sys/module.h"

typedef struct device *device_t;
// A driver is simply a kobj class under another name, so null_class and root_driver below have the
// same type as any driver.
typedef struct kobj_class driver_t;
typedef struct devclass *devclass_t;
struct resource;

// A function type, not a pointer type. As a parameter, "driver_intr_t handler" is adjusted to a
// pointer, so bus_setup_intr and bus_generic_setup_intr accept the same argument despite the
// different spelling.
typedef void driver_intr_t(void *);

#define device_method_t kobj_method_t

// Resource types, shared with the resource managers.
#define SYS_RES_IRQ 1
#define SYS_RES_DRQ 2
#define SYS_RES_MEMORY 3
#define SYS_RES_IOPORT 4

// Interrupt set-up flags.
#define INTR_TYPE_TTY 0x0001
// Each flag is one bit, so a type can be combined with modifiers: INTR_TYPE_NET | INTR_MPSAFE is
// 0x0204. The type bits together fill 0x007f, and the modifiers start at 0x0080.
#define INTR_TYPE_BIO 0x0002
#define INTR_TYPE_NET 0x0004
#define INTR_TYPE_CAM 0x0008
#define INTR_TYPE_MISC 0x0010
#define INTR_TYPE_CLK 0x0020
#define INTR_TYPE_AV 0x0040
#define INTR_FAST 0x0080
#define INTR_EXCL 0x0100
#define INTR_MPSAFE 0x0200
#define INTR_ENTROPY 0x0400

// Device states.
typedef enum device_state {
	// The values rise with progress, so a test such as state >= DS_ATTACHED covers both 2 and 3.
	// They also appear in u_device.dv_state, so renumbering them changes what readers of that
	// record see.
	DS_NOTPRESENT = 0,
	DS_ALIVE = 1,
	DS_ATTACHED = 2,
	DS_BUSY = 3,
} device_state_t;

// Device flags.
#define DF_ENABLED 0x1
// These bits live in the 16-bit device.flags and are mirrored by the 16-bit dv_flags, so a new
// flag has to stay below 0x10000.
#define DF_FIXEDCLASS 0x2
#define DF_WILDCARD 0x4
#define DF_DESCMALLOCED 0x8
#define DF_QUIET 0x10
#define DF_DONENOMATCH 0x20
#define DF_EXTERNALSOFTC 0x40
#define DF_REBID 0x80

// Can precede the definition of struct device because a queue head holds only pointers to its
// elements.
typedef TAILQ_HEAD(device_list, device) device_list_t;

struct device {
	// Kept first, since kobj dispatch treats any object as something that begins with its ops
	// pointer. Falling back to null_class means a device without a driver still has a method table
	// to look in.
	kobj_ops_t ops;                 // the bound driver, or null_class
	// A queue entry can serve one list at a time, so a device needs this link and devlink to be on
	// its parent's list and the global list at once.
	TAILQ_ENTRY(device) link;       // siblings
	TAILQ_ENTRY(device) devlink;    // bus_data_devices
	device_t parent;
	// The first child's link points back at this head, so a struct device must not be copied or
	// moved in memory while it has children.
	device_list_t children;
	driver_t *driver;
	devclass_t devclass;
	// Check for -1 before using this as an index into devclass.devices.
	int unit;                       // -1 while unassigned
	char *nameunit;
	char *desc;
	int busy;
	device_state_t state;
	uint32_t devflags;              // the "flags" hint
	// Distinct from devflags: this word holds the DF_* state bits, while devflags holds the 32-bit
	// value configured by the hint.
	u_short flags;                  // DF_*
	u_char order;
	void *ivars;
	void *softc;
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
};

// The link sits in its own record rather than in the driver, so one driver can be listed by
// several bus classes at the same time.
struct driverlink {
	kobj_class_t driver;
	TAILQ_ENTRY(driverlink) link;
};
typedef TAILQ_HEAD(driver_list, driverlink) driver_list_t;

struct devclass {
	TAILQ_ENTRY(devclass) link;
	devclass_t parent;
	driver_list_t drivers;
	char *name;
	device_t *devices;              // indexed by unit
	// A capacity, not a number of devices. With maxunit 4 the valid indexes are 0 to 3, and a slot
	// may be null where no device has that unit.
	int maxunit;                    // size of devices
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
};

// Registration record of a driver module, named "bus/driver".
struct module;
// DRIVER_MODULE fills this by position (evh, arg, bus name, driver, devclass), so reordering the
// members means changing the macro too.
struct driver_module_data {
	int (*dmd_chainevh)(struct module *, int, void *);
	void *dmd_chainarg;
	const char *dmd_busname;
	kobj_class_t dmd_driver;
	// Address of the driver's own devclass_t variable, which gives registration a place to store
	// the class.
	devclass_t *dmd_devclass;
};
// Five 4-byte pointers make 20. Where pointers are not 4 bytes wide the first operand is true and
// the check passes, so other builds still compile.
static_assert(sizeof(void *) != 4 || sizeof(struct driver_module_data) == 20);

// One resource of a bus child.
struct resource_list_entry {
	STAILQ_ENTRY(resource_list_entry) link;
	// Type and rid together form the key that resource_list_find and resource_list_delete search
	// by; rid alone may repeat across types.
	int type;
	int rid;
	struct resource *res;           // non-null while allocated
	u_long start;
	u_long end;
	u_long count;
};
STAILQ_HEAD(resource_list, resource_list_entry);

// Neither bus_alloc_resources nor bus_release_resources takes a count, so the array has to mark
// its own end. The resource pointer array runs parallel to it, index for index.
struct resource_spec {
	int type;
	int rid;
	int flags;
};

// Bus information and device records of hw.bus.
#define BUS_USER_VERSION 1
#define BUS_USER_BUFFER (3 * 1024)

struct u_businfo {
	int ub_version;
	int ub_generation;
};
static_assert(sizeof(struct u_businfo) == 8);

// With 4-byte pointers, two handles take 8 bytes and three 32-byte names bring dv_pnpinfo to 104;
// two 128-byte strings then put dv_devflags at 360. The assertions below pin these offsets.
struct u_device {
	// Carried as an integer: it identifies a device and lets records be matched through dv_parent,
	// and is not meant to be dereferenced by the reader.
	uintptr_t dv_handle;
	uintptr_t dv_parent;
	char dv_name[32];
	char dv_desc[32];
	char dv_drivername[32];
	char dv_pnpinfo[128];
	char dv_location[128];
	uint32_t dv_devflags;
	uint16_t dv_flags;
	// Fills the two bytes after dv_flags so that dv_state lands on offset 368 with no hidden
	// padding.
	uint16_t dv_pad;
	device_state_t dv_state;
};
static_assert(sizeof(void *) != 4 || sizeof(struct u_device) == 372);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct u_device, dv_pnpinfo) == 104);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct u_device, dv_devflags) == 360);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct u_device, dv_state) == 368);

MALLOC_DECLARE(M_BUS);
MALLOC_DECLARE(M_BUS_SC);

__BEGIN_DECLS
extern device_t root_bus;
extern devclass_t root_devclass;
// A reader hands the generation it saw to bus_data_generation_check, which tells whether the
// device data has changed since then.
extern u_int bus_data_generation;
extern int devctl_disable;
extern struct kobj_class null_class;
extern struct kobj_class root_driver;

// Device classes.
devclass_t devclass_create(const char *classname);
devclass_t devclass_find(const char *classname);
const char *devclass_get_name(devclass_t dc);
device_t devclass_get_device(devclass_t dc, int unit);
void *devclass_get_softc(devclass_t dc, int unit);
int devclass_get_devices(devclass_t dc, device_t **listp, int *countp);
int devclass_get_drivers(devclass_t dc, driver_t ***listp, int *countp);
// Differs from devclass_get_maxunit when units have gaps: devices at units 0 and 3 count as 2, yet
// the unit table needs at least 4 slots.
int devclass_get_count(devclass_t dc);
int devclass_get_maxunit(devclass_t dc);
int devclass_find_free_unit(devclass_t dc, int unit);
void devclass_set_parent(devclass_t dc, devclass_t pdc);
devclass_t devclass_get_parent(devclass_t dc);
struct sysctl_ctx_list *devclass_get_sysctl_ctx(devclass_t dc);
struct sysctl_oid *devclass_get_sysctl_tree(devclass_t dc);
// Here dc is the class of the bus the driver can attach to, not the class of the driver's own
// devices; the two calls below name it busclass.
int devclass_add_driver(devclass_t dc, kobj_class_t driver);
int devclass_delete_driver(devclass_t busclass, kobj_class_t driver);
int devclass_quiesce_driver(devclass_t busclass, kobj_class_t driver);
kobj_class_t devclass_find_driver(devclass_t dc, const char *classname);

// Devices.
device_t device_add_child(device_t dev, const char *name, int unit);
device_t device_add_child_ordered(device_t dev, int order, const char *name,
				  int unit);
int device_delete_child(device_t dev, device_t child);
device_t device_find_child(device_t dev, const char *classname, int unit);
int device_get_children(device_t dev, device_t **listp, int *countp);
device_t device_get_parent(device_t dev);
driver_t *device_get_driver(device_t dev);
devclass_t device_get_devclass(device_t dev);
const char *device_get_name(device_t dev);
const char *device_get_nameunit(device_t dev);
int device_get_unit(device_t dev);
const char *device_get_desc(device_t dev);
uint32_t device_get_flags(device_t dev);
void device_set_flags(device_t dev, uint32_t flags);
void *device_get_softc(device_t dev);
void *device_get_ivars(device_t dev);
void device_set_ivars(device_t dev, void *ivars);
device_state_t device_get_state(device_t dev);
struct sysctl_ctx_list *device_get_sysctl_ctx(device_t dev);
struct sysctl_oid *device_get_sysctl_tree(device_t dev);
int device_is_alive(device_t dev);
int device_is_attached(device_t dev);
int device_is_enabled(device_t dev);
void device_enable(device_t dev);
void device_disable(device_t dev);
int device_is_quiet(device_t dev);
void device_quiet(device_t dev);
void device_verbose(device_t dev);
void device_set_desc(device_t dev, const char *desc);
// Keeps a private copy, marked by DF_DESCMALLOCED, so the caller's buffer may be reused. With
// device_set_desc the string has to outlive its use by the device.
void device_set_desc_copy(device_t dev, const char *desc);
int device_set_driver(device_t dev, driver_t *driver);
int device_set_devclass(device_t dev, const char *classname);
int device_set_unit(device_t dev, int unit);
void device_set_softc(device_t dev, void *softc);
void set_dev_rebid_flag(device_t dev);
int device_probe_and_attach(device_t dev);
int device_probe_child(device_t bus, device_t dev);
int device_attach(device_t dev);
int device_detach(device_t dev);
int device_quiesce(device_t dev);
int device_shutdown(device_t dev);
void device_busy(device_t dev);
void device_unbusy(device_t dev);
// The attribute makes the compiler check the format, argument 2, against the values from argument
// 3 on.
int device_printf(device_t dev, const char *fmt, ...) __printflike(2, 3);
int device_print_prettyname(device_t dev);
int device_print_child(device_t dev, device_t child);
void switch_devices(devclass_t dc, int unit_a, int unit_b);
void root_bus_configure(void);
// Here arg is the driver_module_data that DRIVER_MODULE built. For example, name foo on bus pci
// gives the module "pci/foo", with dmd_busname "pci".
int driver_module_handler(struct module *mod, int what, void *arg);
void bus_data_generation_update(void);
int bus_data_generation_check(int generation);

// Device-side wrappers of the bus methods.
struct resource *bus_alloc_resource(device_t dev, int type, int *rid,
				    u_long start, u_long end, u_long count,
				    u_int flags);
int bus_activate_resource(device_t dev, int type, int rid, struct resource *r);
int bus_deactivate_resource(device_t dev, int type, int rid,
			    struct resource *r);
int bus_release_resource(device_t dev, int type, int rid, struct resource *r);
int bus_free_resource(device_t dev, int type, struct resource *r);
int bus_setup_intr(device_t dev, struct resource *r, int flags,
		   driver_intr_t handler, void *arg, void **cookiep);
// The cookie must be the one bus_setup_intr stored through cookiep for this same resource.
int bus_teardown_intr(device_t dev, struct resource *r, void *cookie);
int bus_set_resource(device_t dev, int type, int rid, u_long start,
		     u_long count);
int bus_get_resource(device_t dev, int type, int rid, u_long *startp,
		     u_long *countp);
// Has no status to return, so use bus_get_resource where a missing entry must be told apart from a
// range starting at 0.
u_long bus_get_resource_start(device_t dev, int type, int rid);
u_long bus_get_resource_count(device_t dev, int type, int rid);
void bus_delete_resource(device_t dev, int type, int rid);
int bus_child_present(device_t child);
int bus_child_pnpinfo_str(device_t child, char *buf, size_t buflen);
int bus_child_location_str(device_t child, char *buf, size_t buflen);
int bus_alloc_resources(device_t dev, struct resource_spec *rs,
			struct resource **res);
void bus_release_resources(device_t dev, const struct resource_spec *rs,
			   struct resource **res);
int bus_enumerate_hinted_children(device_t bus);

// Resource lists.
void resource_list_init(struct resource_list *rl);
void resource_list_free(struct resource_list *rl);
struct resource_list_entry *resource_list_add(struct resource_list *rl,
					      int type, int rid, u_long start,
					      u_long end, u_long count);
// Takes no rid: it picks an unused one for the type and returns it.
int resource_list_add_next(struct resource_list *rl, int type, u_long start,
			   u_long end, u_long count);
struct resource_list_entry *resource_list_find(struct resource_list *rl,
					       int type, int rid);
void resource_list_delete(struct resource_list *rl, int type, int rid);
void resource_list_purge(struct resource_list *rl);
struct resource *resource_list_alloc(struct resource_list *rl, device_t bus,
				     device_t child, int type, int *rid,
				     u_long start, u_long end, u_long count,
				     u_int flags);
int resource_list_release(struct resource_list *rl, device_t bus,
			  device_t child, int type, int rid,
			  struct resource *res);
int resource_list_print_type(struct resource_list *rl, const char *name,
			     int type, const char *format);

// Generic bus methods.
int bus_generic_probe(device_t dev);
int bus_generic_attach(device_t dev);
int bus_generic_detach(device_t dev);
int bus_generic_shutdown(device_t dev);
int bus_generic_suspend(device_t dev);
int bus_generic_resume(device_t dev);
int bus_generic_print_child(device_t dev, device_t child);
int bus_print_child_header(device_t dev, device_t child);
int bus_print_child_footer(device_t dev, device_t child);
int bus_generic_read_ivar(device_t dev, device_t child, int index,
			  uintptr_t *result);
int bus_generic_write_ivar(device_t dev, device_t child, int index,
			   uintptr_t value);
struct resource_list *bus_generic_get_resource_list(device_t dev,
						    device_t child);
void bus_generic_driver_added(device_t dev, driver_t *driver);
device_t bus_generic_add_child(device_t dev, int order, const char *name,
			       int unit);
struct resource *bus_generic_alloc_resource(device_t bus, device_t child,
					    int type, int *rid, u_long start,
					    u_long end, u_long count,
					    u_int flags);
// In these methods dev is the bus being asked and child is the device the request is for, which
// may sit further down the tree than a direct child.
int bus_generic_activate_resource(device_t dev, device_t child, int type,
				  int rid, struct resource *r);
int bus_generic_deactivate_resource(device_t dev, device_t child, int type,
				    int rid, struct resource *r);
int bus_generic_release_resource(device_t bus, device_t child, int type,
				 int rid, struct resource *r);
int bus_generic_setup_intr(device_t dev, device_t child, struct resource *irq,
			   int flags, driver_intr_t *intr, void *arg,
			   void **cookiep);
int bus_generic_teardown_intr(device_t dev, device_t child,
			      struct resource *irq, void *cookie);
int bus_generic_config_intr(device_t dev, int irq, int trig, int pol);
int bus_generic_child_present(device_t dev, device_t child);
// The bus_generic_rl_* group works on the resource list the bus keeps for the child, so a bus
// using it also has to supply its get_resource_list method.
int bus_generic_rl_get_resource(device_t dev, device_t child, int type,
				int rid, u_long *startp, u_long *countp);
int bus_generic_rl_set_resource(device_t dev, device_t child, int type,
				int rid, u_long start, u_long count);
void bus_generic_rl_delete_resource(device_t dev, device_t child, int type,
				    int rid);
struct resource *bus_generic_rl_alloc_resource(device_t dev, device_t child,
					       int type, int *rid,
					       u_long start, u_long end,
					       u_long count, u_int flags);
int bus_generic_rl_release_resource(device_t dev, device_t child, int type,
				    int rid, struct resource *r);

// Device control events and the dev sysctl nodes.
void devctl_queue_data(char *data);
void devctl_notify(const char *system, const char *subsystem,
		   const char *type, const char *data);
int devctl_queue_length(void);
// Events lost, for instance when the queue is at DEVCTL_QUEUE_MAX and an old one gives way to a
// new one.
u_int devctl_queue_dropped(void);
void device_sysctl_init(device_t dev);
void device_sysctl_fini(device_t dev);
void devclass_sysctl_init(devclass_t dc);
int root_bus_module_handler(struct module *mod, int what, void *arg);
__END_DECLS

// How many events the device-control queue keeps; older ones give way.
#define DEVCTL_QUEUE_MAX 1000

#define DRIVER_MODULE(name, busname, driver, devclass, evh, arg)               \
	static struct driver_module_data name##_##busname##_driver_mod = {     \
	    evh, arg, #busname, (kobj_class_t)&driver, &devclass};             \
	static moduledata_t name##_##busname##_mod = {                         \
	    #busname "/" #name, driver_module_handler,                         \
	    &name##_##busname##_driver_mod};                                   \
	MODULE_METADATA(_md_##name##_##busname, MDT_MODULE,                    \
			&name##_##busname##_mod, #busname "/" #name);          \
	SYSINIT(name##_##busname##module, SI_SUB_DRIVERS, SI_ORDER_MIDDLE,     \
		module_register_init, &name##_##busname##_mod)

#include "kern/device_if.h"
#include "kern/bus_if.h"
