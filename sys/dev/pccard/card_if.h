#pragma once
// What a card bus (CardBus or PC Card) and its bridge offer each other:
// card insertion and removal towards the bus, window attributes of 16-bit
// memory towards the bridge. One line per method, in descriptor order.

#include "sys/bus.h"

#define CARD_IF_METHODS(M)                                                     \
	M(int, CARD_SET_RES_FLAGS, card_set_res_flags,                         \
	  (device_t dev, device_t child, int restype, int rid, u_long value),  \
	  (dev, child, restype, rid, value), kobj_error_method)                \
	M(int, CARD_SET_MEMORY_OFFSET, card_set_memory_offset,                 \
	  (device_t dev, device_t child, int rid, uint32_t cardaddr,           \
	   uint32_t *deltap),                                                  \
	  (dev, child, rid, cardaddr, deltap), kobj_error_method)              \
	M(int, CARD_ATTACH_CARD, card_attach_card, (device_t dev), (dev),      \
	  kobj_error_method)                                                   \
	M(int, CARD_DETACH_CARD, card_detach_card, (device_t dev), (dev),      \
	  kobj_error_method)

CARD_IF_METHODS(KOBJ_IF_DECL_ONE)
