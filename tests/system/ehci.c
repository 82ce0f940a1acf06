// The USB nodes over QEMU's EHCI controllers. /etc/ehci.mode says what
// tests/system/ehci_boots.py gave QEMU: "pc" (usb-ehci with a high-speed
// storage device and tablet), "q35" (ICH9 EHCI with three UHCI companions,
// the storage device, a full-speed keyboard and the tablet) or "disabled"
// (usb-ehci kept unattached by its "disabled" hint: no node at all).
// Every bus's devices are listed for the harness, which compares them
// with the monitor's "info usb"; then devices plugged through the monitor
// must arrive: the full-speed keyboard on a companion's bus, the
// high-speed tablet on the EHCI's.

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "usb_node.h"

#define MAXBUS 8

static char mode[16];

static void load_mode(void)
{
	int fd = open("/etc/ehci.mode", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, mode, sizeof(mode) - 1);
	mode[n > 0 ? n : 0] = 0;
	char *nl = strchr(mode, '\n');
	if (nl)
		*nl = 0;
	close(fd);
}

static int enabled(void)
{
	return mode[0] != 0;
}

static int open_bus(int b)
{
	char path[32];
	snprintf(path, sizeof(path), "/dev/usb%d", b);
	return open(path, O_RDWR);
}

// The bus whose root hub is the EHCI one; -1 without.
static int ehci_bus(void)
{
	for (int b = 0; b < MAXBUS; b++) {
		int fd = open_bus(b);
		if (fd < 0)
			continue;
		struct usb_device_info di;
		int is = usb_info(fd, 1, &di) == 0 && strcmp(di.udi_product, "EHCI root hub") == 0;
		close(fd);
		if (is)
			return b;
	}
	return -1;
}

// Reads events until none came for 3 s; every device attached on a bus
// is listed there with the same product.
static void case_events(void)
{
	if (!enabled())
		return;
	int fd = open("/dev/usb", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	int ndev = 0, bad = 0;
	static struct usb_device_info ev[64];
	for (int quiet = 0, rounds = 0; !quiet && rounds < 60; rounds++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 3000) == 0) {
			quiet = 1;
			continue;
		}
		struct usb_event e;
		while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e))
			if (e.ue_type == USB_EVENT_DEVICE_ATTACH && ndev < 64)
				ev[ndev++] = e.u.ue_device;
	}
	close(fd);
	for (int i = 0; i < ndev; i++) {
		int ctl = open_bus(ev[i].udi_bus);
		struct usb_device_info di;
		if (ctl < 0 || usb_info(ctl, ev[i].udi_addr, &di) != 0 ||
		    strcmp(di.udi_product, ev[i].udi_product) != 0)
			bad++;
		if (ctl >= 0)
			close(ctl);
	}
	CHECK_EQ(bad, 0);
	// The root hubs (4 on q35, 1 on pc), storage and tablet, and the keyboard.
	CHECK_EQ(ndev, strcmp(mode, "q35") == 0 ? 7 : 3);
}

static void case_deviceinfo(void)
{
	if (!enabled())
		return;
	int eb = ehci_bus();
	T_REQUIRE(eb >= 0);
	int kbd_bus = -1, msd_speed = 0, tablet_speed = 0;
	for (int b = 0; b < MAXBUS; b++) {
		int fd = open_bus(b);
		if (fd < 0)
			continue;
		for (int a = 1; a < USB_MAX_DEVICES; a++) {
			struct usb_device_info di;
			if (usb_info(fd, a, &di) != 0)
				continue;
			CHECK_EQ(di.udi_bus, b);
			printf("usb-dev: bus=%d addr=%d speed=%d vendor=0x%04x product=0x%04x name=%s\n",
			       b, a, di.udi_speed, di.udi_vendorNo, di.udi_productNo, di.udi_product);
			for (int p = 0; p < di.udi_nports && p < 16; p++)
				if (di.udi_ports[p] < 0xfc)
					printf("usb-port: bus=%d hub=%d port=%d addr=%d\n", b, a, p + 1,
					       di.udi_ports[p]);
			if (strcmp(di.udi_product, "QEMU USB Keyboard") == 0)
				kbd_bus = b;
			if (strcmp(di.udi_product, "QEMU USB HARDDRIVE") == 0 && b == eb)
				msd_speed = di.udi_speed;
			if (strcmp(di.udi_product, "QEMU USB Tablet") == 0 && b == eb)
				tablet_speed = di.udi_speed;
		}
		close(fd);
	}
	printf("usb-ehci: bus=%d\n", eb);
	printf("@ehci listed\n");
	CHECK_EQ(msd_speed, 3);
	CHECK_EQ(tablet_speed, 3);
	if (strcmp(mode, "q35") == 0) {
		// Handed to a companion: on a UHCI bus, not the EHCI's.
		CHECK(kbd_bus >= 0 && kbd_bus != eb);
	}
}

// The root hub's high-speed descriptors, and the storage device's over
// the EHCI's control pipes.
static void case_requests(void)
{
	if (!enabled())
		return;
	int eb = ehci_bus();
	T_REQUIRE(eb >= 0);
	int fd = open_bus(eb);
	T_REQUIRE(fd >= 0);
	uint8_t b[64];
	int act = 0;
	CHECK_OK(usb_request(fd, 1, 0x80, 6, 0x0600, 0, 10, b, 0, &act));
	CHECK_EQ(act, 10);
	CHECK_EQ(b[1], 6);
	CHECK_OK(usb_request(fd, 1, 0x80, 6, 0x0700, 0, 64, b, USBD_SHORT_XFER_OK, &act));
	CHECK_EQ(act, 25);
	CHECK_EQ(b[1], 7);
	CHECK_OK(usb_request(fd, 1, 0x80, 6, 0x0100, 0, 18, b, 0, &act));
	CHECK_EQ(b[2] | b[3] << 8, 0x0200);
	for (int a = 2; a < USB_MAX_DEVICES; a++) {
		struct usb_device_info di;
		if (usb_info(fd, a, &di) != 0 || strcmp(di.udi_product, "QEMU USB HARDDRIVE") != 0)
			continue;
		uint8_t d[18];
		CHECK_OK(usb_request(fd, a, 0x80, 6, 0x0100, 0, 18, d, 0, &act));
		CHECK_EQ(act, 18);
		CHECK_EQ(d[8] | d[9] << 8, di.udi_vendorNo);
		CHECK_EQ(d[2] | d[3] << 8, 0x0200);
		CHECK_EQ(d[7], 64);
		// A short reply without the flag is an error over EHCI too.
		CHECK_ERR(usb_request(fd, a, 0x80, 6, 0x0200, 0, 64, b, 0, &act), EIO);
	}
	close(fd);
}

// Events read while waiting for another, kept for the next wait: the
// keyboard and the tablet plugged at once may attach in either order.
static struct usb_event held[16];
static int nheld;

static int event_is(const struct usb_event *e, int type, const char *product, int bus, int addr)
{
	return e->ue_type == type &&
	       (product != NULL ? strcmp(e->u.ue_device.udi_product, product) == 0
				: e->u.ue_device.udi_bus == bus && e->u.ue_device.udi_addr == addr);
}

// Waits (up to 60 s: the host plugs the device in over QMP, late on a
// loaded machine) for an event of this type: of this product, or
// (product null) of this bus and address.
static int wait_event(int fd, int type, const char *product, struct usb_device_info *out)
{
	int bus = out->udi_bus, addr = out->udi_addr;
	for (int i = 0; i < nheld; i++)
		if (event_is(&held[i], type, product, bus, addr)) {
			*out = held[i].u.ue_device;
			held[i] = held[--nheld];
			return 1;
		}
	for (int rounds = 0; rounds < 600; rounds++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) == 0)
			continue;
		struct usb_event e;
		while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e)) {
			if (event_is(&e, type, product, bus, addr)) {
				*out = e.u.ue_device;
				return 1;
			}
			if (nheld < (int)(sizeof(held) / sizeof(held[0])))
				held[nheld++] = e;
		}
	}
	return 0;
}

// At "@ehci plug" the harness adds a full-speed keyboard (q35 only) and
// a high-speed tablet; at "@ehci unplug" it takes them out again.
static void case_hotplug(void)
{
	if (!enabled())
		return;
	// The harness's monitor commands and the enumeration behind them take
	// far longer on a loaded host than a case's usual limit; the waits
	// below have their own bound.
	struct itimerval it = {{0, 0}, {150, 0}};
	setitimer(ITIMER_REAL, &it, NULL);
	int eb = ehci_bus();
	T_REQUIRE(eb >= 0);
	int fd = open("/dev/usb", O_RDONLY | O_NONBLOCK);
	T_REQUIRE(fd >= 0);
	struct usb_event e;
	while (read(fd, &e, sizeof(e)) == (ssize_t)sizeof(e))
		;
	nheld = 0;
	printf("@ehci plug\n");
	struct usb_device_info di;
	int q35 = strcmp(mode, "q35") == 0;
	struct usb_device_info kbd;
	if (q35) {
		T_REQUIRE(wait_event(fd, USB_EVENT_DEVICE_ATTACH, "QEMU USB Keyboard", &kbd));
		CHECK(kbd.udi_bus != eb);
		CHECK_EQ(kbd.udi_speed, 2);
	}
	T_REQUIRE(wait_event(fd, USB_EVENT_DEVICE_ATTACH, "QEMU USB Tablet", &di));
	CHECK_EQ(di.udi_bus, eb);
	CHECK_EQ(di.udi_speed, 3);
	int taddr = di.udi_addr;
	printf("@ehci unplug\n");
	T_REQUIRE(wait_event(fd, USB_EVENT_DEVICE_DETACH, NULL, &di));
	if (q35)
		CHECK(wait_event(fd, USB_EVENT_DEVICE_DETACH, NULL, &kbd));
	int ctl = open_bus(eb);
	T_REQUIRE(ctl >= 0);
	CHECK_ERR(usb_info(ctl, taddr, &di), ENXIO);
	close(ctl);
	close(fd);
}

static const struct t_case cases[] = {{"events", case_events},
				      {"deviceinfo", case_deviceinfo},
				      {"requests", case_requests},
				      {"hotplug", case_hotplug}};

int main(int argc, char **argv)
{
	load_mode();
	return t_main(argc, argv, cases, T_COUNT(cases));
}
