// Shared by the host controllers' tests: the repeat transfer of an
// interrupt pipe across an abort and a close.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"

// An interrupt pipe as a hub driver leaves it: aborted, then closed. The
// close frees the pipe's repeat transfer, so the abort must leave it
// there; the transfer cache then gives that one back.
inline void expect_abort_and_close_free_the_repeat_transfer(struct usbd_device *d)
{
	usb_endpoint_descriptor_t ed{};
	ed.bLength = 7;
	ed.bDescriptorType = UDESC_ENDPOINT;
	ed.bEndpointAddress = 0x81;
	ed.bmAttributes = UE_INTERRUPT;
	USETW(ed.wMaxPacketSize, 8);
	ed.bInterval = 255;
	struct usbd_endpoint ep{};
	ep.edesc = &ed;
	usbd_pipe_handle pipe = nullptr;
	ASSERT_EQ(usbd_setup_pipe(d, nullptr, &ep, USBD_DEFAULT_INTERVAL, &pipe),
		  USBD_NORMAL_COMPLETION);
	usbd_xfer_handle x = usbd_alloc_xfer(d);
	ASSERT_NE(x, nullptr);
	uint8_t bitmap = 0;
	std::vector<usbd_status> ends;
	usbd_callback cb = [](usbd_xfer_handle, usbd_private_handle p, usbd_status st) {
		static_cast<std::vector<usbd_status> *>(p)->push_back(st);
	};
	usbd_setup_xfer(x, pipe, &ends, &bitmap, 1, USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, cb);
	pipe->intrxfer = x;
	pipe->repeat = 1;
	ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
	usbd_abort_pipe(pipe);
	EXPECT_EQ(ends, std::vector<usbd_status>{USBD_CANCELLED}) << "handed back once, cancelled";
	EXPECT_EQ(usbd_close_pipe(pipe), USBD_NORMAL_COMPLETION);
	usbd_xfer_handle again = usbd_alloc_xfer(d);
	EXPECT_EQ(again, x) << "the repeat transfer was not freed by the close";
	usbd_free_xfer(again);
	if (again != x)
		usbd_free_xfer(x);
}
