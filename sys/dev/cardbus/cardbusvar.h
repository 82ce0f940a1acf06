#pragma once
// The CardBus bus: the record of one function of a 32-bit card, and what
// the bus and its CIS parser share.

#include "sys/bus.h"
#include "dev/pci/pcivar.h"

struct cardbus_devinfo {
	struct pci_devinfo pci;
	uint8_t prefetch_bars;   // bit i: BAR i is prefetchable memory
	uint8_t mem_below_1mb;
	uint8_t io_below_1mb;
	uint16_t manufacturer_id;
	uint16_t product_id;
	uint32_t function_id;
	uint8_t lan_node_id[6];
	uint32_t funce_present;  // bit n: a function extension of type n
};
#define cardbus_func_info cardbus_devinfo

struct tuple_callbacks;
typedef int tuple_decode_fn(device_t cbdev, device_t child, int id, int len,
			    uint8_t *tupledata, uint32_t start, uint32_t *off,
			    struct tuple_callbacks *info);

struct tuple_callbacks {
	int id;
	const char *name;
	tuple_decode_fn *func;
};

#define CISTPL_LONGLINK_CB 0x02
#define CISTPL_INDIRECT 0x03
#define CISTPL_LONGLINK_MFC 0x06
#define CISTPL_BAR 0x07
#define CISTPL_LONGLINK_A 0x11
#define CISTPL_LONGLINK_C 0x12
#define CISTPL_LINKTARGET 0x13
#define CISTPL_VERS_1 0x15
#define CISTPL_MANFID 0x20
#define CISTPL_FUNCID 0x21
#define CISTPL_FUNCE 0x22
#define CISTPL_END 0xff
#define CISTPL_GENERIC -1

#define PCIR_CIS 0x28
#define CARDBUS_CIS_ASIMASK 0x07
#define CARDBUS_CIS_ADDRMASK 0x0ffffff8
#define CARDBUS_CIS_ASI_ROM 7
#define CARDBUS_MAPREG_MEM_ADDR_MASK 0x0ffffff0

#define TPL_FUNC_NETWORK 6
#define TPL_FUNCE_LAN_NID 4

// The walk gives up after this many tuples even if no end tuple came.
#define CARDBUS_CIS_MAX_TUPLES 512

#define CARDBUS_IVAR_ETHADDR 14

__BEGIN_DECLS
extern int cardbus_debug;
extern int cardbus_cis_debug;
extern struct kobj_class cardbus_driver;
extern devclass_t cardbus_devclass;

int cardbus_do_cis(device_t cbdev, device_t child);
int cardbus_parse_cis(device_t cbdev, device_t child,
		      struct tuple_callbacks *callbacks);
int cardbus_attach_card(device_t cbdev);
int cardbus_detach_card(device_t cbdev);
void cardbus_pickup_maps(device_t cbdev, device_t child);
int cardbus_alloc_resources(device_t cbdev, device_t child);
void cardbus_release_all_resources(device_t cbdev,
				   struct cardbus_devinfo *dinfo);
int cardbus_read_ivar(device_t cbdev, device_t child, int which,
		      uintptr_t *result);
void cardbus_driver_added(device_t cbdev, driver_t *driver);
__END_DECLS
