#pragma once
// Interface objects: devices (ifd_t) and logical units (ifl_t). The fields
// here are those the index tables and the index manager read, in their
// order; the rest of each object follows with the interface layer.

#include "net/patricia.h"

struct pic_card;
struct iff;
struct assoc_event_t;

#define IFD_NAMELEN 60
#define IFM_SLOT_NONE 255

// Logical-unit kernel flags.
#define IFL_KF_PRIVATE 0x001
#define IFL_KF_DOWN 0x002
#define IFL_KF_CHASSIS_LOCAL 0x200

typedef struct ifmedia {
	uint32_t ifm_mtu;
	uint32_t ifm_words[2];
	uint8_t ifm_type;
	uint8_t ifm_link;
	uint8_t ifm_slot;        // FPC slot, 255: none
	uint8_t ifm_pic;
	uint16_t ifm_porttype;
	uint16_t ifm_card_type;
} ifmedia_t;

typedef struct ifd {
	struct patnode ifd_node;         // in ifd_root, keyed by the name
	char ifd_name[IFD_NAMELEN];
	struct pic_card *ifd_pic;
	uint16_t ifd_index;
	uint16_t ifd_devflags;
	uint32_t ifd_flags;
	struct patricia_root ifd_ifls;   // units by big-endian unit number
	ifmedia_t ifd_media;
} ifd_t;

typedef struct ifl {
	struct patnode ifl_node;         // in the device's ifd_ifls
	uint32_t ifl_subunit;
	uint32_t ifl_index;
	uint32_t ifl_alias_index;
	uint32_t ifl_uifl_index;         // the unit this one is stacked on
	uint32_t ifl_flags;
	uint32_t ifl_mtu;
	uint8_t ifl_type;
	uint8_t ifl_encaps;
	ifd_t *ifl_dev;
	struct iff *ifl_iffs;
	uint16_t ifl_kflags;
	struct assoc_event_t *ifl_assoc;
} ifl_t;
