/*
 * Builds the callable ACPI methods from a single table, expanded once on the last line. A row
 * gives the return type, the descriptor name, the function name, the typed parameters, the bare
 * arguments and the default used when a class supplies nothing. M rows dispatch on the device
 * given as first argument; the MC row takes a driver instead, so it can be asked before a device
 * exists, and is expanded with a macro of its own.
 */
#pragma once
// The ACPI bus interface. This system has no ACPI namespace: no class
// implements the interface, and a module's calls reach the defaults (no
// identifier ever matches; everything else answers ENXIO).

#include "sys/bus.h"
#include "sys/kobj.h"

// Called for each device of a namespace walk.
typedef int (*acpi_scan_cb_t)(device_t bus, device_t dev, int level, void *arg);

// ACPI_ID_PROBE returns a string pointer, so it has its own default instead of kobj_error_method,
// whose result is an error number. The declaration stands before the expansion that names it and
// has C linkage.
__BEGIN_DECLS
char *acpi_generic_id_probe(device_t bus, device_t dev, char **ids);
__END_DECLS

#define ACPI_IF_METHODS(M, MC)                                                 \
	M(char *, ACPI_ID_PROBE, acpi_id_probe,                                \
	  (device_t bus, device_t dev, char **ids), (bus, dev, ids),           \
	  acpi_generic_id_probe)                                               \
	M(int, ACPI_EVALUATE_OBJECT, acpi_evaluate_object,                     \
	  (device_t bus, device_t dev, const char *pathname, void *parameters, \
	   void *ret),                                                         \
	  (bus, dev, pathname, parameters, ret), kobj_error_method)            \
	M(int, ACPI_PWR_FOR_SLEEP, acpi_pwr_for_sleep,                         \
	  (device_t bus, device_t dev, int *dstate), (bus, dev, dstate),       \
	  kobj_error_method)                                                   \
	M(int, ACPI_SCAN_CHILDREN, acpi_scan_children,                         \
	  (device_t bus, device_t dev, int max_depth, acpi_scan_cb_t user_fn,  \
	   void *arg),                                                         \
	  (bus, dev, max_depth, user_fn, arg), kobj_error_method)              \
	MC(int, ACPI_GET_FEATURES, acpi_get_features,                          \
	   (driver_t * driver, u_int *features), (driver, features),           \
	   kobj_error_method)                                                  \
	M(int, ACPI_EC_READ, acpi_ec_read,                                     \
	  (device_t dev, u_int addr, uint64_t *val, int width),                \
	  (dev, addr, val, width), kobj_error_method)                          \
	M(int, ACPI_EC_WRITE, acpi_ec_write,                                   \
	  (device_t dev, u_int addr, uint64_t val, int width),                 \
	  (dev, addr, val, width), kobj_error_method)                          \
	M(int, ACPI_BATT_GET_INFO, acpi_batt_get_info, (device_t dev, void *bif), \
	  (dev, bif), kobj_error_method)                                       \
	M(int, ACPI_BATT_GET_STATUS, acpi_batt_get_status,                     \
	  (device_t dev, void *bst), (dev, bst), kobj_error_method)

ACPI_IF_METHODS(KOBJ_IF_DECL_ONE, KOBJ_IF_DECL_CLASS)
