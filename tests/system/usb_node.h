/*
 * Mirrors the USB nodes' binary interface: event records read from one node, and two ioctls
 * wrapped by inline helpers that fill a zeroed structure, pass it to the kernel and return the
 * ioctl's result, leaving errno to the caller.
 */
#pragma once
// The USB nodes' records and ioctls as user programs see them.

#include <stdint.h>
#include <string.h>

#include "t.h"

// Bits 16 to 28 carry the argument's size: 0x018 is 24 and 0x174 is 372, as asserted below, so a
// changed layout needs a new number.
#define USB_REQUEST 0xc0185501u
#define USB_DEVICEINFO 0xc1745504u
#define USB_EVENT_CTRLR_ATTACH 1
#define USB_EVENT_DEVICE_ATTACH 3
#define USB_EVENT_DEVICE_DETACH 4
#define USB_EVENT_DRIVER_ATTACH 5
#define USBD_SHORT_XFER_OK 0x04
#define USB_MAX_DEVICES 128

struct usb_device_info {
	uint8_t udi_bus, udi_addr, udi_pad0[2];
	uint32_t udi_cookie;
	char udi_product[128], udi_vendor[128], udi_release[8];
	uint16_t udi_productNo, udi_vendorNo, udi_releaseNo;
	uint8_t udi_class, udi_subclass, udi_protocol, udi_config, udi_speed, udi_pad1;
	int udi_power, udi_nports;
	char udi_devnames[4][16];
	uint8_t udi_ports[16];
};
_Static_assert(sizeof(struct usb_device_info) == 372, "device info");

struct usb_event {
	int ue_type;
	uint32_t ue_sec, ue_nsec;
	union {
		struct {
			int ue_bus;
		} ue_ctrlr;
		struct usb_device_info ue_device;
		struct {
			uint32_t ue_cookie;
			char ue_devname[16];
		} ue_driver;
	} u;
};
_Static_assert(sizeof(struct usb_event) == 384, "event");

struct usb_ctl_request {
	int ucr_addr;
	uint8_t bmRequestType, bRequest, wValue[2], wIndex[2], wLength[2];
	void *ucr_data;
	int ucr_flags, ucr_actlen;
};
// Holds only with 4-byte pointers: 4 + 8 + 4 + 8.
_Static_assert(sizeof(struct usb_ctl_request) == 24, "request");

static inline int usb_info(int fd, int addr, struct usb_device_info *di)
{
	memset(di, 0, sizeof(*di));
	// The address goes in through the structure that receives the answer, cut to 8 bits.
	di->udi_addr = (uint8_t)addr;
	return ioctl(fd, USB_DEVICEINFO, di);
}

static inline int usb_request(int fd, int addr, int type, int req, int value, int index,
			      int len, void *data, int flags, int *actlen)
{
	struct usb_ctl_request r;
	memset(&r, 0, sizeof(r));
	r.ucr_addr = addr;
	r.bmRequestType = (uint8_t)type;
	r.bRequest = (uint8_t)req;
	// Low byte first: 0x0200 becomes 00 02. Likewise a length above 65535 would wrap.
	r.wValue[0] = (uint8_t)value, r.wValue[1] = (uint8_t)(value >> 8);
	r.wIndex[0] = (uint8_t)index, r.wIndex[1] = (uint8_t)(index >> 8);
	r.wLength[0] = (uint8_t)len, r.wLength[1] = (uint8_t)(len >> 8);
	r.ucr_data = data;
	r.ucr_flags = flags;
	int e = ioctl(fd, USB_REQUEST, &r);
	// Stored on failure too.
	if (actlen)
		*actlen = r.ucr_actlen;
	return e;
}
