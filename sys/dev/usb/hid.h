/*
 * Declares a pull parser for HID report descriptors together with the class requests that fetch
 * and control reports. A caller starts a parse, asks for items until it gets 0 and then ends the
 * parse, which frees the state. The helpers that size a report, look up a usage or test the first
 * collection run that cycle themselves. A location found this way is passed with the report's
 * bytes to hid_get_data to obtain the value.
 */
#pragma once
// HID report descriptors: the item parser, field location and extraction,
// and the HID class requests on an interface.

#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "sys/malloc.h"

// The first three values serve as bit numbers in a parse's kind set: 1, 2 and 4 select input,
// output and feature.
enum hid_kind { hid_input = 0, hid_output = 1, hid_feature = 2, hid_collection = 3,
		hid_endcollection = 4 };

// Size and position are in bits. The position does not include a leading report ID byte, so that
// byte has to be skipped before the buffer is given to hid_get_data.
struct hid_location {
	int size;
	int count;
	int pos;
};
static_assert(sizeof(struct hid_location) == 12);

struct hid_item {
	// Global state.
	int32_t _usage_page; // already shifted into the upper 16 bits
	int32_t logical_minimum;
	int32_t logical_maximum;
	int32_t physical_minimum;
	int32_t physical_maximum;
	int32_t unit_exponent;
	int32_t unit;
	int32_t report_ID;
	// Local state.
	int32_t usage;
	int32_t usage_minimum;
	int32_t usage_maximum;
	int32_t designator_index;
	int32_t designator_minimum;
	int32_t designator_maximum;
	int32_t string_index;
	int32_t string_minimum;
	int32_t string_maximum;
	int32_t set_delimiter;
	// Misc.
	int32_t collection;
	int collevel;
	enum hid_kind kind;
	uint32_t flags;
	struct hid_location loc;
	struct hid_item *next; // the pushed state; null in every item handed out
};
#if defined(__i386__)
static_assert(sizeof(struct hid_item) == 26 * 4);
#endif

#define HIO_CONST 0x001
#define HIO_VARIABLE 0x002

// Fields ending past this bit are skipped: no report is that long.
#define HID_MAX_REPORT_BITS 65535
// Push items deeper than this are ignored.
#define HID_MAX_PUSH 16
#define HID_MAX_USAGE 100

#define UDESC_HID 0x21
#define UR_GET_REPORT 0x01
#define UR_GET_IDLE 0x02
#define UR_GET_PROTOCOL 0x03
#define UR_SET_REPORT 0x09
#define UR_SET_IDLE 0x0a
#define UR_SET_PROTOCOL 0x0b
#define UT_READ_CLASS_INTERFACE (UT_READ | UT_CLASS | UT_INTERFACE)
#define UT_WRITE_CLASS_INTERFACE (UT_WRITE | UT_CLASS | UT_INTERFACE)

struct usb_hid_descriptor {
	uByte bLength;
	uByte bDescriptorType;
	uWord bcdHID;
	uByte bCountryCode;
	uByte bNumDescriptors;
	struct {
		uByte bDescriptorType;
		uWord wDescriptorLength;
	} descrs[1];
} __attribute__((packed));
typedef struct usb_hid_descriptor usb_hid_descriptor_t;
static_assert(sizeof(usb_hid_descriptor_t) == 9);
// The struct has room for one entry, and each further one adds 3 bytes: two entries need 12.
#define USB_HID_DESCRIPTOR_SIZE(n) (9 + ((n) - 1) * 3)

struct hid_data;

__BEGIN_DECLS
struct hid_data *hid_start_parse(const void *d, int len, int kindset);
void hid_end_parse(struct hid_data *s);
int hid_get_item(struct hid_data *s, struct hid_item *h);
int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *id);
int hid_locate(const void *desc, int size, uint32_t usage, enum hid_kind kind,
	       struct hid_location *loc, uint32_t *flags);
int hid_get_data(const uint8_t *buf, const struct hid_location *loc);
int hid_is_collection(const void *desc, int size, uint32_t usage);
void hid_clear_local(struct hid_item *c);

usb_hid_descriptor_t *usbd_get_hid_descriptor(usbd_interface_handle ifc);
usbd_status usbd_read_report_desc(usbd_interface_handle ifc, void **descp, int *sizep,
				  struct malloc_type *mem);
usbd_status usbd_set_idle(usbd_interface_handle iface, int duration, int id);
usbd_status usbd_get_report(usbd_interface_handle iface, int type, int id, void *data,
			    int len);
usbd_status usbd_set_report(usbd_interface_handle iface, int type, int id, void *data,
			    int len);
usbd_status usbd_set_report_async(usbd_interface_handle iface, int type, int id,
				  void *data, int len);
usbd_status usbd_set_protocol(usbd_interface_handle iface, int report);
usbd_status usbd_get_protocol(usbd_interface_handle iface, uint8_t *report);
__END_DECLS
