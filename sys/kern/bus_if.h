/*
 * Turns one table of bus methods into callable functions by handing each row to KOBJ_IF_DECL_ONE
 * on the last line. A call goes to the method of the bus passed as first argument, or to the
 * default in the row's last column if that bus has none. The defaults are either generic bus
 * routines, null_alloc_resource, or kobj_error_method, which reports ENXIO. The header includes
 * nothing itself, so device_t, driver_t, driver_intr_t and the kobj macros must be in scope before
 * it. The table stays defined afterwards and can be expanded again with another macro.
 */
#pragma once
// The bus interface: what a bus offers its children. One line per method,
// in descriptor order; the first argument is always the bus.

#define BUS_IF_METHODS(M)                                                      \
	M(int, BUS_PRINT_CHILD, bus_print_child, (device_t dev, device_t child), \
	  (dev, child), bus_generic_print_child)                               \
	M(void, BUS_PROBE_NOMATCH, bus_probe_nomatch,                          \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(int, BUS_READ_IVAR, bus_read_ivar,                                   \
	  (device_t dev, device_t child, int index, uintptr_t *result),        \
	  (dev, child, index, result), kobj_error_method)                      \
	M(int, BUS_WRITE_IVAR, bus_write_ivar,                                 \
	  (device_t dev, device_t child, int index, uintptr_t value),          \
	  (dev, child, index, value), kobj_error_method)                       \
	M(void, BUS_CHILD_DETACHED, bus_child_detached,                        \
	  (device_t dev, device_t child), (dev, child), kobj_error_method)     \
	M(void, BUS_DRIVER_ADDED, bus_driver_added,                            \
	  (device_t dev, driver_t *driver), (dev, driver),                     \
	  bus_generic_driver_added)                                            \
	M(device_t, BUS_ADD_CHILD, bus_add_child,                              \
	  (device_t dev, int order, const char *name, int unit),               \
	  (dev, order, name, unit), kobj_error_method)                         \
	M(struct resource *, BUS_ALLOC_RESOURCE, bus_alloc_resource,           \
	  (device_t dev, device_t child, int type, int *rid, u_long start,     \
	   u_long end, u_long count, u_int flags),                             \
	  (dev, child, type, rid, start, end, count, flags),                   \
	  null_alloc_resource)                                                 \
	M(int, BUS_ACTIVATE_RESOURCE, bus_activate_resource,                   \
	  (device_t dev, device_t child, int type, int rid,                    \
	   struct resource *r),                                                \
	  (dev, child, type, rid, r), kobj_error_method)                       \
	M(int, BUS_DEACTIVATE_RESOURCE, bus_deactivate_resource,               \
	  (device_t dev, device_t child, int type, int rid,                    \
	   struct resource *r),                                                \
	  (dev, child, type, rid, r), kobj_error_method)                       \
	M(int, BUS_RELEASE_RESOURCE, bus_release_resource,                     \
	  (device_t dev, device_t child, int type, int rid,                    \
	   struct resource *r),                                                \
	  (dev, child, type, rid, r), kobj_error_method)                       \
	M(int, BUS_SETUP_INTR, bus_setup_intr,                                 \
	  (device_t dev, device_t child, struct resource *irq, int flags,      \
	   driver_intr_t *intr, void *arg, void **cookiep),                    \
	  (dev, child, irq, flags, intr, arg, cookiep), kobj_error_method)     \
	M(int, BUS_TEARDOWN_INTR, bus_teardown_intr,                           \
	  (device_t dev, device_t child, struct resource *irq, void *cookie),  \
	  (dev, child, irq, cookie), kobj_error_method)                        \
	M(int, BUS_SET_RESOURCE, bus_set_resource,                             \
	  (device_t dev, device_t child, int type, int rid, u_long start,      \
	   u_long count),                                                      \
	  (dev, child, type, rid, start, count), kobj_error_method)            \
	M(int, BUS_GET_RESOURCE, bus_get_resource,                             \
	  (device_t dev, device_t child, int type, int rid, u_long *startp,    \
	   u_long *countp),                                                    \
	  (dev, child, type, rid, startp, countp), kobj_error_method)          \
	M(void, BUS_DELETE_RESOURCE, bus_delete_resource,                      \
	  (device_t dev, device_t child, int type, int rid),                   \
	  (dev, child, type, rid), kobj_error_method)                          \
	M(struct resource_list *, BUS_GET_RESOURCE_LIST, bus_get_resource_list, \
	  (device_t dev, device_t child), (dev, child),                        \
	  bus_generic_get_resource_list)                                       \
	M(int, BUS_CHILD_PRESENT, bus_child_present,                           \
	  (device_t dev, device_t child), (dev, child),                        \
	  bus_generic_child_present)                                           \
	M(int, BUS_CHILD_PNPINFO_STR, bus_child_pnpinfo_str,                   \
	  (device_t dev, device_t child, char *buf, size_t buflen),            \
	  (dev, child, buf, buflen), kobj_error_method)                        \
	M(int, BUS_CHILD_LOCATION_STR, bus_child_location_str,                 \
	  (device_t dev, device_t child, char *buf, size_t buflen),            \
	  (dev, child, buf, buflen), kobj_error_method)                        \
	M(int, BUS_CONFIG_INTR, bus_config_intr,                               \
	  (device_t dev, int irq, int trig, int pol), (dev, irq, trig, pol),   \
	  bus_generic_config_intr)                                             \
	M(void, BUS_HINTED_CHILD, bus_hinted_child,                            \
	  (device_t dev, const char *dname, int dunit), (dev, dname, dunit),   \
	  kobj_error_method)

// The default for BUS_ALLOC_RESOURCE. The method returns a resource pointer, and the error number
// from kobj_error_method would look like a valid non-null one, so it needs a default of its own
// type. Its parameters repeat those of the row, and a change to either must be made in both. The
// rid is passed by pointer here, which lets the bus report a different id from the one asked for;
// the activate, deactivate and release methods take the id by value.
__BEGIN_DECLS
struct resource *null_alloc_resource(device_t dev, device_t child, int type,
				     int *rid, u_long start, u_long end,
				     u_long count, u_int flags);
// When adding a row, keep the typed parameters and the bare arguments in the same order, since the
// arguments are what gets forwarded. A row of type void with kobj_error_method as its default does
// nothing on a bus that lacks the method, because the error is dropped, while an int row passes
// ENXIO to the caller. Do not put a line comment between rows: the trailing backslash would join
// the following rows to it.
__END_DECLS

BUS_IF_METHODS(KOBJ_IF_DECL_ONE)
