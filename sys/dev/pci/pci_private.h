/*
 * Declares the interface shared by the parts of the PCI bus driver, from enumeration and resources
 * to power, MSI and the device node. Most calls take the bus and a child, or a pci_devinfo whose
 * embedded pci_cfg holds the cached configuration of one function. The helpers that take plain
 * values or a pci_cfgreader instead can run without a device tree.
 */
#pragma once
// What the PCI bus's own files share: the bus methods, the tunables and
// the pure helpers the host tests reach.

#include "sys/bus.h"
#include "dev/pci/pcivar.h"
#include "i386/include/pci_cfgreg.h"

// A capability list ends here even if it points on.
#define PCI_MAXCAPS 48

// A configuration reader for the helpers that need no device.
struct pci_cfgreader {
	// Called with arg as its first parameter, so the register source can be anything the supplier
	// keeps behind that pointer.
	uint32_t (*read)(void *arg, int reg, int width);
	void *arg;
};

// C linkage, matching the extern "C" on the definitions; a mismatch would break the build or the
// link.
__BEGIN_DECLS
extern int pci_enable_io_modes;
// The policy number given to pci_power_keeps(). Zero also makes pci_probe_nomatch() skip the save
// entirely.
extern int pci_do_power_nodriver;
extern int pci_do_power_resume;
extern int pci_do_msi;
// Set together with its size by pci_load_vendor_data(), and only when a preloaded file supplies
// both.
extern char *pci_vendordata;
extern size_t pci_vendordata_size;
extern struct kobj_class pci_driver;
extern devclass_t pci_devclass;


int pci_maptype(uint32_t mapreg);
uint32_t pci_mapbase(uint32_t mapreg);
int pci_mapsize(uint32_t testval);
int pci_maprange(uint32_t mapreg);
void pci_walk_extcap(const struct pci_cfgreader *rd, struct pci_cfg *cfg);
void pci_read_extcap(device_t pcib, struct pci_cfg *cfg);

struct pci_devinfo *pci_read_device(device_t pcib, int b, int s, int f,
				    size_t size);
void pci_add_child(device_t bus, struct pci_devinfo *dinfo);
void pci_add_children(device_t dev, int busno, size_t dinfo_size);
int pci_freecfg(struct pci_devinfo *dinfo);
void pci_print_verbose(struct pci_devinfo *dinfo);
struct pci_devinfo *pci_find_dinfo(uint8_t bus, uint8_t slot, uint8_t func);
device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func);
device_t pci_find_device(uint16_t vendor, uint16_t device);
int pci_read_ivar(device_t dev, device_t child, int which, uintptr_t *result);
int pci_write_ivar(device_t dev, device_t child, int which, uintptr_t value);

// Resources and the legacy interrupt.
void pci_add_resources(device_t bus, device_t child, int force,
		       uint32_t prefetchmask);
int pci_add_map(device_t pcib, device_t bus, device_t dev, int b, int s, int f,
		int reg, struct resource_list *rl, int force, int prefetch);
void pci_assign_interrupt(device_t bus, device_t dev, int force_route);
int pci_assign_interrupt_method(device_t dev, device_t child);
struct resource *pci_alloc_resource(device_t dev, device_t child, int type,
				    int *rid, u_long start, u_long end,
				    u_long count, u_int flags);
struct resource *pci_alloc_map(device_t dev, device_t child, int type,
			       int *rid, u_long start, u_long end,
			       u_long count, u_int flags);
void pci_delete_resource(device_t dev, device_t child, int type, int rid);

// Power, save and restore, functions without a driver.
int pci_get_powerstate_method(device_t dev, device_t child);
int pci_set_powerstate_method(device_t dev, device_t child, int state);
// A nonzero setstate also allows the move to D3, subject to the policy; zero only copies the
// registers into dinfo.
void pci_cfg_save(device_t dev, struct pci_devinfo *dinfo, int setstate);
// Writes back whatever dinfo holds, so it needs a complete earlier copy. Does nothing for header
// types other than 0.
void pci_cfg_restore(device_t dev, struct pci_devinfo *dinfo);
int pci_power_keeps(int policy, int baseclass);
int pci_suspend(device_t dev);
int pci_resume(device_t dev);
void pci_driver_added(device_t dev, driver_t *driver);
void pci_probe_nomatch(device_t dev, device_t child);
// Null means no description was found. Otherwise the caller frees the string with M_DEVBUF, as
// pci_probe_nomatch() does.
char *pci_describe_device(device_t dev);
int pci_describe_parse_line(char **ptr, int *vendor, int *device,
			    char **desc);
char *pci_describe_ids(int vendor, int device);
void pci_load_vendor_data(void);

// MSI.
int pci_setup_intr(device_t dev, device_t child, struct resource *irq,
		   int flags, driver_intr_t *intr, void *arg, void **cookiep);
int pci_teardown_intr(device_t dev, device_t child, struct resource *irq,
		      void *cookie);
int pci_alloc_msi_method(device_t dev, device_t child, int *count);
int pci_release_msi_method(device_t dev, device_t child);
int pci_msi_count_method(device_t dev, device_t child);
int pci_remap_msi_irq(device_t dev, int irq);
// pci_cfg_restore() calls this last, once the function is in D0 and its BARs and command register
// are back.
void pci_resume_msi(device_t dev);
int pci_msi_format_irqs(char *buf, size_t len, const int *irqs, int n);

// The chassis and diagnosis operations.
struct pci_cfg *pci_devlist_get_parent(struct pci_cfg *cfg);
int pci_detach(device_t dev);
int pci_delete_child(device_t dev, device_t child);
int pci_delete_children(device_t dev);
int pci_confreinit(struct pcisel *sel);
void pci_dump_list(int (*out)(const char *, ...), const int *quit);

// The device node.
void pci_user_init(void);
void pci_user_fini(void);
int pci_get_bulk_dev_info(struct pci_conf_io *cio);
__END_DECLS
