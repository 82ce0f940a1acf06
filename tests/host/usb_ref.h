/*
 * Declares the expected bytes and quirk rows that usb_ref_test.cc compares with the stack's own;
 * the row arrays have no size here, so their counts are declared beside them.
 */
#pragma once
// The second transcription of the USB records (usb_ref.py writes them).

struct usb_req_ref {
	const char *encoder;
	int args[4];
	unsigned char bytes[8];
};
struct usb_quirk_ref {
	unsigned vendor, product, release, flags;
};

extern const struct usb_req_ref usb_req_refs[];
extern const int usb_req_refs_count;
extern const struct usb_quirk_ref usb_quirk_refs[];
extern const int usb_quirk_refs_count;
extern const unsigned char usb_devinfo_ref[372];
extern const unsigned char usb_event_devinfo_ref[384];
extern const unsigned char usb_event_driver_ref[384];
extern const unsigned char usb_ctlreq_ref[24];
extern const unsigned char usb_stats_ref[16];
