/*
 * Declares the method interface between a card bus, its bridge and its function drivers from a
 * single macro table. CARD_IF_METHODS applies the macro it is given to each row; here that yields
 * the declarations, and card_if.cc expands the same table for the definitions, so the two cannot
 * drift apart. A device class that leaves a method out gets the row's last argument as its
 * default. Most defaults report an error, while the compatibility probe and attach climb to the
 * parent bus and the product lookup finds nothing.
 */
#pragma once
// What a card bus (CardBus or PC Card) and its bridge offer each other:
// card insertion and removal towards the bus, window attributes of 16-bit
// memory towards the bridge. One line per method, in descriptor order.

#include "sys/bus.h"

// What a PC Card bus offers its function drivers (product lookup, CIS
// walks, attribute memory and configuration registers).
struct pccard_product;
struct pccard_tuple;
// The opaque pointer is the caller's own context, handed to CARD_CIS_SCAN together with the
// callback.
typedef int (*pccard_scan_t)(const struct pccard_tuple *, void *);
// Called by the product lookup with the outcome of its own comparison in vpfmatch. A nonzero
// return selects the entry, so the callback can turn down a match or accept a mismatch.
typedef int pccard_product_match_fn(device_t dev,
				    const struct pccard_product *ent,
				    int vpfmatch);
extern "C" const struct pccard_product *card_null_product_lookup(
    device_t, device_t, const struct pccard_product *, size_t,
    pccard_product_match_fn *);
// A bus that has no compatibility probe or attach of its own asks its
// parent's.
extern "C" int null_do_probe(device_t bus, device_t dev);
// Repeats the request on the parent of bus with the same dev, which climbs until some bus
// implements the method. At the root it ends with ENXIO.
extern "C" int null_do_attach(device_t bus, device_t dev);

// A row gives return type, call name, method name, parameters, the same parameters as bare
// arguments, and the default. The argument list must keep the parameter order, and a specific
// default needs the method's signature, as null_do_probe has.
#define CARD_IF_METHODS(M)                                                     \
	M(int, CARD_SET_RES_FLAGS, card_set_res_flags,                         \
	  (device_t dev, device_t child, int restype, int rid, u_long value),  \
	  (dev, child, restype, rid, value), kobj_error_method)                \
	M(int, CARD_GET_RES_FLAGS, card_get_res_flags,                         \
	  (device_t dev, device_t child, int restype, int rid, u_long *value), \
	  (dev, child, restype, rid, value), kobj_error_method)                \
	M(int, CARD_SET_MEMORY_OFFSET, card_set_memory_offset,                 \
	  (device_t dev, device_t child, int rid, uint32_t cardaddr,           \
	   uint32_t *deltap),                                                  \
	  (dev, child, rid, cardaddr, deltap), kobj_error_method)              \
	M(int, CARD_GET_MEMORY_OFFSET, card_get_memory_offset,                 \
	  (device_t dev, device_t child, int rid, uint32_t *offset),           \
	  (dev, child, rid, offset), kobj_error_method)                        \
	M(int, CARD_ATTACH_CARD, card_attach_card, (device_t dev), (dev),      \
	  kobj_error_method)                                                   \
	M(int, CARD_DETACH_CARD, card_detach_card, (device_t dev), (dev),      \
	  kobj_error_method)                                                   \
	M(int, CARD_COMPAT_PROBE, card_compat_probe, (device_t dev), (dev),    \
	  kobj_error_method)                                                   \
	M(int, CARD_COMPAT_ATTACH, card_compat_attach, (device_t dev), (dev),  \
	  kobj_error_method)                                                   \
	M(int, CARD_COMPAT_DO_PROBE, card_compat_do_probe,                     \
	  (device_t bus, device_t dev), (bus, dev), null_do_probe)             \
	M(int, CARD_COMPAT_DO_ATTACH, card_compat_do_attach,                   \
	  (device_t bus, device_t dev), (bus, dev), null_do_attach)            \
	M(const struct pccard_product *, CARD_DO_PRODUCT_LOOKUP,               \
	  card_do_product_lookup,                                              \
	  (device_t bus, device_t dev, const struct pccard_product *tab,       \
	   size_t ent_size, pccard_product_match_fn *matchfn),                 \
	  (bus, dev, tab, ent_size, matchfn), card_null_product_lookup)        \
	M(int, CARD_COMPAT_MATCH, card_compat_match, (device_t dev), (dev),    \
	  kobj_error_method)                                                   \
	M(int, CARD_CIS_SCAN, card_cis_scan,                                   \
	  (device_t bus, device_t dev, pccard_scan_t fn, void *arg),           \
	  (bus, dev, fn, arg), kobj_error_method)                              \
	M(int, CARD_ATTR_READ, card_attr_read,                                 \
	  (device_t bus, device_t dev, int offset, uint8_t *val),              \
	  (bus, dev, offset, val), kobj_error_method)                          \
	M(int, CARD_ATTR_WRITE, card_attr_write,                               \
	  (device_t bus, device_t dev, int offset, uint8_t val),               \
	  (bus, dev, offset, val), kobj_error_method)                          \
	M(int, CARD_CCR_READ, card_ccr_read,                                   \
	  (device_t bus, device_t dev, uint32_t offset, uint8_t *val),         \
	  (bus, dev, offset, val), kobj_error_method)                          \
	M(int, CARD_CCR_WRITE, card_ccr_write,                                 \
	  (device_t bus, device_t dev, uint32_t offset, uint8_t val),          \
	  (bus, dev, offset, val), kobj_error_method)

// Expanding the table here gives every includer the declarations; card_if.cc supplies the storage
// once.
CARD_IF_METHODS(KOBJ_IF_DECL_ONE)
