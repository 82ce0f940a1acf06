/*
 * Fixes the byte layouts that must agree with devices on one side and user programs on the other.
 * A control request is a usb_device_request_t, and the reply is read through the matching
 * descriptor or status struct, with UGETW for its 16-bit fields. Programs receive whole usb_event
 * records from the shared node and pass the other records through the ioctls numbered near the
 * end. The static_asserts stop the build when a layout shifts, so one that fires means a broken
 * interface, not a number to update.
 */
#pragma once
// USB wire formats (descriptors, requests, hub status) and the records the
// "usb" nodes exchange with user space. Little-endian words are kept as byte
// pairs so the records have no padding of their own.

#include "sys/types.h"

typedef uint8_t uByte;
typedef uint8_t uWord[2];
typedef uint8_t uDWord[4];

// Works byte by byte, so neither host byte order nor alignment matters: the bytes 0x12, 0x01 give
// 0x0112, which is 274.
static inline uint16_t UGETW(const uWord w)
{
	return (uint16_t)(w[0] | (w[1] << 8));
}
// Keeps the low 16 bits only; 0x12345 is stored as 0x45, 0x23.
static inline void USETW(uWord w, unsigned v)
{
	w[0] = (uint8_t)v;
	w[1] = (uint8_t)(v >> 8);
}
// For words made of two separate bytes, such as descriptor type and index: USETW2(w, UDESC_STRING,
// 2) stores 2, 3 and reads back as 0x0302.
static inline void USETW2(uWord w, unsigned hi, unsigned lo)
{
	w[0] = (uint8_t)lo;
	w[1] = (uint8_t)hi;
}

struct usb_device_request_t {
	uByte bmRequestType;
	uByte bRequest;
	uWord wValue;
	uWord wIndex;
	uWord wLength;
};
static_assert(sizeof(usb_device_request_t) == 8);

// bmRequestType is an OR of direction (bit 7), type (bits 5 and 6) and recipient (low bits).
// UT_READ_CLASS_OTHER is thus 0x80 | 0x20 | 0x03 = 0xa3, a class request that reads from a hub
// port.
#define UT_READ 0x80
#define UT_WRITE 0x00
#define UT_STANDARD 0x00
#define UT_CLASS 0x20
#define UT_DEVICE 0x00
#define UT_INTERFACE 0x01
#define UT_ENDPOINT 0x02
#define UT_OTHER 0x03
#define UT_READ_DEVICE (UT_READ | UT_STANDARD | UT_DEVICE)
#define UT_READ_INTERFACE (UT_READ | UT_STANDARD | UT_INTERFACE)
#define UT_READ_ENDPOINT (UT_READ | UT_STANDARD | UT_ENDPOINT)
#define UT_WRITE_DEVICE (UT_WRITE | UT_STANDARD | UT_DEVICE)
#define UT_WRITE_INTERFACE (UT_WRITE | UT_STANDARD | UT_INTERFACE)
#define UT_WRITE_ENDPOINT (UT_WRITE | UT_STANDARD | UT_ENDPOINT)
#define UT_READ_CLASS_DEVICE (UT_READ | UT_CLASS | UT_DEVICE)
#define UT_READ_CLASS_OTHER (UT_READ | UT_CLASS | UT_OTHER)
#define UT_WRITE_CLASS_DEVICE (UT_WRITE | UT_CLASS | UT_DEVICE)
#define UT_WRITE_CLASS_OTHER (UT_WRITE | UT_CLASS | UT_OTHER)

#define UR_GET_STATUS 0
#define UR_CLEAR_FEATURE 1
#define UR_SET_FEATURE 3
#define UR_SET_ADDRESS 5
#define UR_GET_DESCRIPTOR 6
#define UR_GET_CONFIG 8
#define UR_SET_CONFIG 9
#define UR_GET_INTERFACE 10
#define UR_SET_INTERFACE 11

#define UDESC_DEVICE 1
#define UDESC_CONFIG 2
#define UDESC_STRING 3
#define UDESC_INTERFACE 4
#define UDESC_ENDPOINT 5
#define UDESC_REPORT 0x22
#define UDESC_HUB 0x29

#define UF_ENDPOINT_HALT 0
#define UES_HALT 0x0001

// Hub class features and port status bits.
#define UHF_PORT_ENABLE 1
#define UHF_PORT_RESET 4
#define UHF_PORT_POWER 8
// Each of these features clears one change bit, and its number is 16 plus the bit's position:
// UPS_C_PORT_RESET is bit 4, so its feature is 20.
#define UHF_C_PORT_CONNECTION 16
#define UHF_C_PORT_ENABLE 17
#define UHF_C_PORT_RESET 20
#define UPS_CURRENT_CONNECT_STATUS 0x0001
#define UPS_PORT_ENABLED 0x0002
#define UPS_SUSPEND 0x0004
#define UPS_PORT_POWER 0x0100
// A connected device with neither speed bit set runs at full speed.
#define UPS_LOW_SPEED 0x0200
#define UPS_HIGH_SPEED 0x0400
// These apply to wPortChange, not wPortStatus; the values repeat those above, so testing the wrong
// word compiles and misleads.
#define UPS_C_CONNECT_STATUS 0x0001
#define UPS_C_PORT_ENABLED 0x0002
#define UPS_C_PORT_RESET 0x0010

#define UDS_SELF_POWERED 0x0001
#define UHD_PWR_SELF 0x0001 // wHubCharacteristics bit 0, as read here

#define UICLASS_HUB 0x09
#define UDCLASS_HUB 0x09

#define USB_SPEED_LOW 1
#define USB_SPEED_FULL 2
#define USB_SPEED_HIGH 3

// Addresses run from 0 to 127. Address 0 is the one a device answers to until UR_SET_ADDRESS gives
// it its own.
#define USB_MAX_DEVICES 128
#define USB_START_ADDR 0
#define USB_MAX_POWER 500
#define USB_MIN_POWER 100
#define USB_PORT_RESET_DELAY 50
#define USB_PORT_RESET_RECOVERY 250
#define USB_PORT_POWERUP_DELAY 300
#define USB_SET_ADDRESS_SETTLE 10
#define USB_CONFIG_ANY (-1)
#define USB_HUB_MAX_DEPTH 5

struct usb_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	uByte bDescriptorSubtype;
};

struct usb_device_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	uWord bcdUSB;
	uByte bDeviceClass;
	uByte bDeviceSubClass;
	uByte bDeviceProtocol;
	// Sits at offset 7, so the first 8 bytes of the descriptor (USB_MAX_IPACKET) are enough to
	// learn the packet size of the control endpoint.
	uByte bMaxPacketSize;
	uWord idVendor;
	uWord idProduct;
	uWord bcdDevice;
	uByte iManufacturer;
	uByte iProduct;
	uByte iSerialNumber;
	uByte bNumConfigurations;
};
static_assert(sizeof(usb_device_descriptor_t) == 18);
#define USB_DEVICE_DESCRIPTOR_SIZE 18

struct usb_config_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	// Covers this descriptor and all the interface and endpoint descriptors that follow it, so it
	// gives the size needed to read the whole configuration.
	uWord wTotalLength;
	uByte bNumInterface;
	uByte bConfigurationValue;
	uByte iConfiguration;
	uByte bmAttributes;
	uByte bMaxPower; // 2 mA units
};
static_assert(sizeof(usb_config_descriptor_t) == 9);
#define USB_CONFIG_DESCRIPTOR_SIZE 9
#define UC_BUS_POWERED 0x80
#define UC_SELF_POWERED 0x40

struct usb_interface_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	uByte bInterfaceNumber;
	uByte bAlternateSetting;
	uByte bNumEndpoints;
	uByte bInterfaceClass;
	uByte bInterfaceSubClass;
	uByte bInterfaceProtocol;
	uByte iInterface;
};
static_assert(sizeof(usb_interface_descriptor_t) == 9);

struct usb_endpoint_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	uByte bEndpointAddress;
	uByte bmAttributes;
	uWord wMaxPacketSize;
	uByte bInterval;
};
static_assert(sizeof(usb_endpoint_descriptor_t) == 7);
#define UE_DIR_IN 0x80
// Yields 0x80 or 0, not 1 or 0: endpoint address 0x81 gives UE_DIR_IN, 0x02 gives 0.
#define UE_GET_DIR(a) ((a) & 0x80)
#define UE_XFERTYPE 0x03
#define UE_CONTROL 0x00
#define UE_ISOCHRONOUS 0x01
#define UE_BULK 0x02
#define UE_INTERRUPT 0x03
#define UE_GET_XFERTYPE(a) ((a) & UE_XFERTYPE)

#define USB_MAX_STRING_LEN 128
// bLength counts the two header bytes as well, so a string of 8 UTF-16 units has a bLength of 2 +
// 8 * 2 = 18.
struct usb_string_descriptor_t {
	uByte bLength;
	uByte bDescriptorType;
	uWord bString[126];
};
static_assert(sizeof(usb_string_descriptor_t) == 254);

// The hub descriptor record: 8 bits of DeviceRemovable for each of 256
// ports, then one byte of the port power control mask.
#define USB_HUB_DESCRIPTOR_SIZE 9
// Seven fixed bytes come first. With one byte for each of the two port maps that makes the 9 bytes
// of USB_HUB_DESCRIPTOR_SIZE, while the struct leaves room for the largest map.
struct usb_hub_descriptor_t {
	uByte bDescLength;
	uByte bDescriptorType;
	uByte bNbrPorts;
	uWord wHubCharacteristics;
	uByte bPwrOn2PwrGood; // 2 ms units
	uByte bHubContrCurrent;
	uByte DeviceRemovable[32];
	uByte PortPowerCtrlMask[1];
};
static_assert(sizeof(usb_hub_descriptor_t) == 40);
// Port 10 is bit 2 of byte 1. The argument i is evaluated twice and must stay below 256.
#define UHD_NOT_REMOV(desc, i) (((desc)->DeviceRemovable[(i) / 8] >> ((i) % 8)) & 1)

struct usb_status_t {
	uWord wStatus;
};
struct usb_port_status_t {
	uWord wPortStatus;
	uWord wPortChange;
};
static_assert(sizeof(usb_port_status_t) == 4);

// ---- user-space records of the "usb" nodes ----

#define USB_MAX_DEVNAMES 4
#define USB_MAX_DEVNAMELEN 16
// For USB_DEVICEINFO, udi_addr is input and the rest is output. The pad fields spell out the gaps,
// so the offsets asserted below don't rest on hidden padding.
struct usb_device_info {
	uint8_t udi_bus;
	uint8_t udi_addr;
	uint8_t udi_pad0[2];
	uint32_t udi_cookie;
	char udi_product[128];
	char udi_vendor[128];
	char udi_release[8];
	uint16_t udi_productNo;
	uint16_t udi_vendorNo;
	uint16_t udi_releaseNo;
	uint8_t udi_class;
	uint8_t udi_subclass;
	uint8_t udi_protocol;
	uint8_t udi_config;
	uint8_t udi_speed;
	uint8_t udi_pad1;
	int udi_power;
	int udi_nports;
	char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
	uint8_t udi_ports[16];
};
static_assert(sizeof(usb_device_info) == 372);
static_assert(__builtin_offsetof(usb_device_info, udi_addr) == 1);
static_assert(__builtin_offsetof(usb_device_info, udi_cookie) == 4);
static_assert(__builtin_offsetof(usb_device_info, udi_product) == 8);
static_assert(__builtin_offsetof(usb_device_info, udi_vendor) == 136);
static_assert(__builtin_offsetof(usb_device_info, udi_release) == 264);
static_assert(__builtin_offsetof(usb_device_info, udi_productNo) == 272);
static_assert(__builtin_offsetof(usb_device_info, udi_vendorNo) == 274);
static_assert(__builtin_offsetof(usb_device_info, udi_releaseNo) == 276);
static_assert(__builtin_offsetof(usb_device_info, udi_class) == 278);
static_assert(__builtin_offsetof(usb_device_info, udi_subclass) == 279);
static_assert(__builtin_offsetof(usb_device_info, udi_protocol) == 280);
static_assert(__builtin_offsetof(usb_device_info, udi_config) == 281);
static_assert(__builtin_offsetof(usb_device_info, udi_speed) == 282);
static_assert(__builtin_offsetof(usb_device_info, udi_power) == 284);
static_assert(__builtin_offsetof(usb_device_info, udi_nports) == 288);
static_assert(__builtin_offsetof(usb_device_info, udi_devnames) == 292);
static_assert(__builtin_offsetof(usb_device_info, udi_ports) == 356);
// These port states all lie above 127, the highest device address, so a byte can hold either
// without confusion.
#define USB_PORT_ENABLED 0xff
#define USB_PORT_SUSPENDED 0xfe
#define USB_PORT_POWERED 0xfd
#define USB_PORT_DISABLED 0xfc

// Holds a pointer, so its size depends on the architecture; the asserted offsets are those of
// i386.
struct usb_ctl_request {
	int ucr_addr;
	usb_device_request_t ucr_request;
	void *ucr_data;
	int ucr_flags;
	int ucr_actlen;
};
#if defined(__i386__)
static_assert(sizeof(usb_ctl_request) == 24);
static_assert(__builtin_offsetof(usb_ctl_request, ucr_data) == 12);
static_assert(__builtin_offsetof(usb_ctl_request, ucr_flags) == 16);
static_assert(__builtin_offsetof(usb_ctl_request, ucr_actlen) == 20);
#endif

struct usb_device_stats {
	// The order is that of the UE_ transfer types, so UE_GET_XFERTYPE of an endpoint's
	// bmAttributes is a valid index.
	uint32_t uds_requests[4]; // control, isochronous, bulk, interrupt
};
static_assert(sizeof(usb_device_stats) == 16);

// ue_type selects the union member: 1 and 2 use ue_ctrlr, 3 and 4 ue_device, 5 and 6 ue_driver.
// The 372-byte ue_device is the largest, which makes 12 + 372 = 384 bytes for each event.
struct usb_event {
	int ue_type;
	uint32_t ue_sec;
	uint32_t ue_nsec;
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
static_assert(sizeof(usb_event) == 384);
static_assert(__builtin_offsetof(usb_event, u) == 12);
#define USB_EVENT_CTRLR_ATTACH 1
#define USB_EVENT_CTRLR_DETACH 2
#define USB_EVENT_DEVICE_ATTACH 3
#define USB_EVENT_DEVICE_DETACH 4
#define USB_EVENT_DRIVER_ATTACH 5
#define USB_EVENT_DRIVER_DETACH 6
// The argument is evaluated up to three times, so it should have no side effects.
#define USB_EVENT_IS_ATTACH(n) ((n) == 1 || (n) == 3 || (n) == 5)
#define USB_EVENT_IS_DETACH(n) ((n) == 2 || (n) == 4 || (n) == 6)

// The number carries the size of its record in the upper half: 0x174 is the 372 bytes of
// usb_device_info, 0x18 the 24 bytes of usb_ctl_request on i386. Resizing a record without
// changing its number would make the kernel copy the wrong length.
#define USB_REQUEST 0xc0185501u
#define USB_DISCOVER 0x20005503u
#define USB_DEVICEINFO 0xc1745504u
#define USB_DEVICESTATS 0x40105505u
#define USB_SETSIGNO 0x80045506u

#define USB_MAX_IPACKET 8
#define USB_CONTROL_ENDPOINT 0
#define USB_ENDPOINT_DESCRIPTOR_SIZE 7
