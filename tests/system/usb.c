// The "usb" event node and the "usb0" control node from user space. With
// /etc/usb.mode "uhci" the boot has QEMU's UHCI with a hub on root port 1
// and behind it a keyboard, a tablet, a storage device and a second hub:
// the events of the controller, its devices
// and their drivers, the device-info answer for every address, and control
// requests to each device. The "usb-dev"/"usb-port" lines are compared by
// tests/system/usb_boots.py with the monitor's "info usb" of the same run.
// Without the mode file there is no controller and no node.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "t.h"
#include "usb_node.h"

static char mode[16];
#define NDEVS 6

static void load_mode(void)
{
	int fd = open("/etc/usb.mode", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, mode, sizeof(mode) - 1);
	mode[n > 0 ? n : 0] = 0;
	char *nl = strchr(mode, '\n');
	if (nl)
		*nl = 0;
	close(fd);
}

static void case_absent(void)
{
	if (mode[0] != 0)
		return;
	CHECK_ERR(open("/dev/usb0", O_RDWR), ENOENT);
	CHECK_ERR(open("/dev/usb", O_RDONLY), ENOENT);
}

// Reads events until none came for 3 s: the boot's exploration is over.
static void case_events(void)
{
	if (mode[0] == 0)
		return;
	int fd = open("/dev/usb", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	int ctrlr = 0, hubdrv = 0, ndev = 0;
	int seen[USB_MAX_DEVICES] = {0};
	struct usb_device_info ev[USB_MAX_DEVICES];
	for (int quiet = 0, rounds = 0; !quiet && rounds < 60; rounds++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 3000) == 0) {
			quiet = 1;
			continue;
		}
		struct usb_event e;
		while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e)) {
			if (e.ue_type == USB_EVENT_CTRLR_ATTACH && e.u.ue_ctrlr.ue_bus == 0)
				ctrlr++;
			if (e.ue_type == USB_EVENT_DRIVER_ATTACH &&
			    strcmp(e.u.ue_driver.ue_devname, "uhub0") == 0)
				hubdrv++;
			if (e.ue_type == USB_EVENT_DEVICE_ATTACH && e.u.ue_device.udi_addr < USB_MAX_DEVICES) {
				int a = e.u.ue_device.udi_addr;
				ev[a] = e.u.ue_device;
				ndev += !seen[a];
				seen[a] = 1;
			}
		}
	}
	CHECK_EQ(ctrlr, 1);
	CHECK_EQ(hubdrv, 1);
	// Root hub, the two hubs, keyboard, tablet, storage.
	CHECK_EQ(ndev, NDEVS);
	int ctl = open("/dev/usb0", O_RDWR);
	T_REQUIRE(ctl >= 0);
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		if (!seen[a])
			continue;
		struct usb_device_info di;
		CHECKF(usb_info(ctl, a, &di) == 0, "no info for event address %d", a);
		CHECK_STREQ(di.udi_product, ev[a].udi_product);
		CHECK_EQ(di.udi_vendorNo, ev[a].udi_vendorNo);
		CHECK_EQ(di.udi_bus, 0);
	}
	close(ctl);
	close(fd);
}

static void case_deviceinfo(void)
{
	if (mode[0] == 0)
		return;
	int fd = open("/dev/usb0", O_RDWR);
	T_REQUIRE(fd >= 0);
	struct usb_device_info di;
	CHECK_ERR(usb_info(fd, 0, &di), EINVAL);
	int n = 0;
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		if (usb_info(fd, a, &di) != 0) {
			CHECKF(errno == ENXIO, "address %d: errno %d", a, errno);
			continue;
		}
		n++;
		CHECK_EQ(di.udi_addr, a);
		printf("usb-dev: addr=%d speed=%d vendor=0x%04x product=0x%04x name=%s\n", a,
		       di.udi_speed, di.udi_vendorNo, di.udi_productNo, di.udi_product);
		for (int p = 0; p < di.udi_nports && p < 16; p++)
			if (di.udi_ports[p] < 0xfc)
				printf("usb-port: hub=%d port=%d addr=%d\n", a, p + 1, di.udi_ports[p]);
	}
	CHECK_EQ(n, NDEVS);
	printf("@usb listed\n");
	close(fd);
}

// GET_DESCRIPTOR to every device but the root hub: the device descriptor
// agrees with the info, the whole configuration comes in one large request
// (4096 bytes, QEMU's limit; 32768 to the root hub), 32769 is refused, a
// short reply without the short flag fails, the product string reads back.
static void case_requests(void)
{
	if (mode[0] == 0)
		return;
	int fd = open("/dev/usb0", O_RDWR);
	T_REQUIRE(fd >= 0);
	static uint8_t big[32769];
	// The root hub answers in the kernel: the largest request is taken.
	int act = 0;
	CHECK_OK(usb_request(fd, 1, 0x80, 6, 0x0200, 0, 32768, big, USBD_SHORT_XFER_OK, &act));
	CHECK_EQ(act, big[2] | big[3] << 8);
	CHECK_EQ(big[1], 2);
	CHECK_ERR(usb_request(fd, 1, 0x80, 6, 0x0200, 0, 32769, big, USBD_SHORT_XFER_OK, &act), EINVAL);
	for (int a = 2; a < USB_MAX_DEVICES; a++) {
		struct usb_device_info di;
		if (usb_info(fd, a, &di) != 0)
			continue;
		uint8_t d[18];
		CHECK_OK(usb_request(fd, a, 0x80, 6, 0x0100, 0, 18, d, 0, &act));
		CHECK_EQ(act, 18);
		CHECK_EQ(d[0], 18);
		CHECK_EQ(d[1], 1);
		CHECK_EQ(d[8] | d[9] << 8, di.udi_vendorNo);
		CHECK_EQ(d[10] | d[11] << 8, di.udi_productNo);
		uint8_t c[9];
		CHECK_OK(usb_request(fd, a, 0x80, 6, 0x0200, 0, 9, c, 0, &act));
		int total = c[2] | c[3] << 8;
		CHECK(total >= 9);
		// QEMU's devices take at most 4096 bytes of a control transfer.
		CHECK_OK(usb_request(fd, a, 0x80, 6, 0x0200, 0, 4096, big, USBD_SHORT_XFER_OK, &act));
		CHECK_EQ(act, total);
		CHECK(memcmp(big, c, 9) == 0);
		CHECK_ERR(usb_request(fd, a, 0x80, 6, 0x0200, 0, 32769, big, USBD_SHORT_XFER_OK, &act),
			  EINVAL);
		// A short reply without the flag is an error.
		CHECK_ERR(usb_request(fd, a, 0x80, 6, 0x0200, 0, 64, big, 0, &act), EIO);
		uint8_t s[128];
		if (d[15] != 0) {
			CHECK_OK(usb_request(fd, a, 0x80, 6, 0x0300 | d[15], 0x0409, sizeof(s), s,
					 USBD_SHORT_XFER_OK, &act));
			char text[64];
			int k = 0;
			for (int i = 2; i + 1 < s[0] && k < 63; i += 2)
				text[k++] = (char)s[i];
			text[k] = 0;
			CHECK_STREQ(text, di.udi_product);
		}
	}
	close(fd);
}

// Waits (up to 60 s: the host plugs the device in over QMP, late on a
// loaded machine) for an event of this type; its device info out.
static int wait_event(int fd, int type, struct usb_device_info *out)
{
	for (int rounds = 0; rounds < 600; rounds++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) == 0)
			continue;
		struct usb_event e;
		while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e))
			if (e.ue_type == type) {
				*out = e.u.ue_device;
				return 1;
			}
	}
	return 0;
}

// The hub a device hangs from (1 for the root hub's ports), 0 if none.
static int parent_of(int ctl, int addr)
{
	for (int a = 1; a < USB_MAX_DEVICES; a++) {
		struct usb_device_info h;
		if (usb_info(ctl, a, &h) != 0)
			continue;
		for (int p = 0; p < h.udi_nports && p < 16; p++)
			if (h.udi_ports[p] == addr)
				return a;
	}
	return 0;
}

// The host plugs a keyboard into the second hub's port 1 at "@usb plug"
// and takes it out at "@usb unplug": an attach event three hubs down (the
// second hub enumerated at depth 2), then a detach event, and the address
// is free again.
static void case_hotplug(void)
{
	if (mode[0] == 0)
		return;
	int fd = open("/dev/usb", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	struct usb_event e;
	while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e))
		;
	printf("@usb plug\n");
	struct usb_device_info di;
	T_REQUIRE(wait_event(fd, USB_EVENT_DEVICE_ATTACH, &di));
	CHECK_STREQ(di.udi_product, "QEMU USB Keyboard");
	int addr = di.udi_addr;
	CHECK(addr > NDEVS);
	int ctl = open("/dev/usb0", O_RDWR);
	T_REQUIRE(ctl >= 0);
	int hub2 = parent_of(ctl, addr);
	int hub1 = hub2 > 1 ? parent_of(ctl, hub2) : 0;
	CHECK(hub2 > 1);
	CHECK(hub1 > 1);
	CHECK_EQ(hub1 > 1 ? parent_of(ctl, hub1) : 0, 1);
	struct usb_device_info hub;
	CHECK_OK(usb_info(ctl, hub2, &hub));
	CHECK_STREQ(hub.udi_product, "QEMU USB Hub");
	CHECK_EQ(hub.udi_ports[0], addr);
	printf("@usb unplug\n");
	T_REQUIRE(wait_event(fd, USB_EVENT_DEVICE_DETACH, &di));
	CHECK_EQ(di.udi_addr, addr);
	CHECK_ERR(usb_info(ctl, addr, &di), ENXIO);
	CHECK_EQ(parent_of(ctl, addr), 0);
	close(ctl);
	close(fd);
}

static const struct t_case cases[] = {{"absent", case_absent},
				      {"events", case_events},
				      {"deviceinfo", case_deviceinfo},
				      {"requests", case_requests},
				      {"hotplug", case_hotplug}};

int main(int argc, char **argv)
{
	load_mode();
	return t_main(argc, argv, cases, T_COUNT(cases));
}
