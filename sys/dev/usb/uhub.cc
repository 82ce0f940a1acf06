// The hub driver "uhub": powers a hub's ports, listens on its status-change
// pipe, and explores the ports: connections, enable errors with a bounded
// restart, resets and enumeration, and the hubs below.
#include "dev/usb/usbdivar.h"
#include "dev/usb/usb_bus.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/systm.h"

struct uhub_softc {
	device_t sc_dev;
	usbd_device_handle sc_hub;
	usbd_pipe_handle sc_ipipe;
	uint8_t sc_status[32];
	uint8_t sc_running;
};
#if defined(__i386__)
static_assert(sizeof(struct uhub_softc) == 48);
#endif

int uhub_explore_direction = 1;
devclass_t uhub_devclass;

#define UHUB_INTR_INTERVAL 255
#define UHUB_RESTART_MAX 5

static usbd_status uhub_explore(usbd_device_handle dev);

static int uhub_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	if (uaa == nullptr || uaa->iface != nullptr || uaa->device == nullptr)
		return ENXIO;
	if (uaa->device->ddesc.bDeviceClass == UDCLASS_HUB)
		return -50;
	return ENXIO;
}

static void uhub_intr(usbd_xfer_handle, usbd_private_handle addr,
		      usbd_status status)
{
	auto *sc = static_cast<struct uhub_softc *>(addr);
	if (status == USBD_STALLED)
		usbd_clear_endpoint_stall_async(sc->sc_ipipe);
	else if (status == USBD_NORMAL_COMPLETION)
		usb_needs_explore(sc->sc_hub);
}

// Reads the hub descriptor: 9 bytes, then the removable bits of every port,
// never past the record.
static usbd_status uhub_read_desc(usbd_device_handle dev, usb_hub_descriptor_t *hd)
{
	usb_device_request_t req;
	req.bmRequestType = UT_READ_CLASS_DEVICE;
	req.bRequest = UR_GET_DESCRIPTOR;
	USETW2(req.wValue, dev->address > 1 ? UDESC_HUB : 0, 0);
	USETW(req.wIndex, 0);
	USETW(req.wLength, USB_HUB_DESCRIPTOR_SIZE);
	usbd_status err = usbd_do_request(dev, &req, hd);
	if (err != USBD_NORMAL_COMPLETION || hd->bNbrPorts <= 7)
		return err;
	unsigned len = USB_HUB_DESCRIPTOR_SIZE + (hd->bNbrPorts + 1) / 8;
	if (len > sizeof(*hd))
		len = sizeof(*hd);
	USETW(req.wLength, len);
	return usbd_do_request(dev, &req, hd);
}

static void uhub_free_hub(usbd_device_handle dev)
{
	free(dev->hub, M_USBDEV);
	dev->hub = nullptr;
}

// Interface 0's interrupt endpoint opened on the status buffer; 0 or ENXIO.
static int uhub_open_intr(struct uhub_softc *sc, usbd_device_handle dev)
{
	device_t self = sc->sc_dev;
	usbd_interface_handle iface;
	if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
		device_printf(self, "no interface handle\n");
		return ENXIO;
	}
	usb_endpoint_descriptor_t *ed = usbd_interface2endpoint_descriptor(iface, 0);
	if (ed == nullptr) {
		device_printf(self, "no endpoint descriptor\n");
		return ENXIO;
	}
	if ((ed->bmAttributes & UE_XFERTYPE) != UE_INTERRUPT) {
		device_printf(self, "bad interrupt endpoint\n");
		return ENXIO;
	}
	if (usbd_open_pipe_intr(iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK,
				&sc->sc_ipipe, sc, sc->sc_status,
				sizeof(sc->sc_status), uhub_intr,
				UHUB_INTR_INTERVAL) != USBD_NORMAL_COMPLETION) {
		device_printf(self, "cannot open interrupt pipe\n");
		return ENXIO;
	}
	return 0;
}

static int uhub_attach_ports(struct uhub_softc *sc, usbd_device_handle dev)
{
	struct usbd_hub *hub = dev->hub;
	int nports = hub->hubdesc.bNbrPorts;
	int single = dev->ddesc.bDeviceProtocol == 1;
	struct usbd_tt *tts = nullptr;
	if (dev->speed == USB_SPEED_HIGH) {
		int ntt = single ? 1 : nports;
		tts = static_cast<struct usbd_tt *>(malloc(
			(size_t)ntt * sizeof(struct usbd_tt), M_USBDEV, M_NOWAIT | M_ZERO));
		if (tts == nullptr)
			return ENOMEM;
		for (int i = 0; i < ntt; i++)
			tts[i].hub = hub;
	}
	for (int p = 0; p < nports; p++) {
		struct usbd_port *up = &hub->ports[p];
		up->device = nullptr;
		up->parent = dev;
		up->portno = (uint8_t)(p + 1);
		up->power = dev->self_powered ? USB_MAX_POWER : USB_MIN_POWER;
		up->restartcnt = 0;
		up->tt = tts != nullptr ? &tts[single ? 0 : p] : nullptr;
	}
	int pwrdly = hub->hubdesc.bPwrOn2PwrGood * 2 + 20;
	for (int port = 1; port <= nports; port++) {
		usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_POWER);
		if (err != USBD_NORMAL_COMPLETION)
			device_printf(sc->sc_dev, "port %d power on failed, %s\n", port,
				      usbd_errstr(err));
		usbd_delay_ms(dev, (u_int)pwrdly);
	}
	return 0;
}

// Steps after the hub record exists; on failure it is gone again.
static int uhub_attach_hub(struct uhub_softc *sc, usbd_device_handle dev,
			   usb_hub_descriptor_t *hd)
{
	int nports = hd->bNbrPorts;
	size_t size = sizeof(struct usbd_hub) +
		      (size_t)(nports - 1) * sizeof(struct usbd_port);
	auto *hub = static_cast<struct usbd_hub *>(
		malloc(size, M_USBDEV, M_NOWAIT | M_ZERO));
	if (hub == nullptr)
		return ENXIO;
	dev->hub = hub;
	hub->hubsoftc = sc;
	hub->explore = uhub_explore;
	hub->hubdesc = *hd;

	if (!dev->self_powered && dev->powersrc->parent != nullptr &&
	    !dev->powersrc->parent->self_powered) {
		device_printf(sc->sc_dev, "bus powered hub connected to bus powered "
					  "hub, ignored\n");
		uhub_free_hub(dev);
		return ENXIO;
	}
	if (uhub_open_intr(sc, dev) != 0) {
		uhub_free_hub(dev);
		return ENXIO;
	}
	usbd_delay_ms(dev, 200);
	usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, sc->sc_dev);
	if (uhub_attach_ports(sc, dev) != 0) {
		usbd_abort_pipe(sc->sc_ipipe);
		usbd_close_pipe(sc->sc_ipipe);
		sc->sc_ipipe = nullptr;
		uhub_free_hub(dev);
		return ENXIO;
	}
	sc->sc_running = 1;
	return 0;
}

static int uhub_attach_dev(struct uhub_softc *sc, usbd_device_handle dev)
{
	device_t self = sc->sc_dev;
	if (dev->depth > 0 && dev->ddesc.bDeviceProtocol != 0) {
		int single = dev->ddesc.bDeviceProtocol == 1;
		device_printf(self, "%s transaction translator%s\n",
			      single ? "single" : "multiple", single ? "" : "s");
	}
	if (usbd_set_config_index(dev, 0, 1) != USBD_NORMAL_COMPLETION)
		return ENXIO;
	if (dev->depth > USB_HUB_MAX_DEPTH) {
		device_printf(self, "hub depth (%d) exceeded, hub ignored\n",
			      USB_HUB_MAX_DEPTH);
		return ENXIO;
	}
	usb_hub_descriptor_t hd;
	memset(&hd, 0, sizeof(hd));
	if (uhub_read_desc(dev, &hd) != USBD_NORMAL_COMPLETION)
		return ENXIO;
	int nports = hd.bNbrPorts, nremov = 0;
	for (int port = 1; port <= nports; port++)
		if (!UHD_NOT_REMOV(&hd, port))
			nremov++;
	device_printf(self, "%d port%s with %d removable, %s powered\n", nports,
		      nports != 1 ? "s" : "", nremov,
		      dev->self_powered ? "self" : "bus");
	if (nports == 0) {
		device_printf(self, "no ports, hub ignored\n");
		return ENXIO;
	}
	return uhub_attach_hub(sc, dev, &hd);
}

static int uhub_attach(device_t self)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	char *devinfo = static_cast<char *>(malloc(1024, M_TEMP, M_NOWAIT));
	if (devinfo == nullptr)
		return ENXIO;
	sc->sc_dev = self;
	sc->sc_hub = uaa->device;
	usbd_devinfo(uaa->device, 1, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	int error = uhub_attach_dev(sc, uaa->device);
	free(devinfo, M_TEMP);
	return error;
}

static int uhub_detach(device_t self)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
	usbd_device_handle dev = sc->sc_hub;
	struct usbd_hub *hub = dev != nullptr ? dev->hub : nullptr;
	if (hub == nullptr)
		return 0;
	if (sc->sc_ipipe != nullptr) {
		usbd_abort_pipe(sc->sc_ipipe);
		usbd_close_pipe(sc->sc_ipipe);
		sc->sc_ipipe = nullptr;
	}
	for (int p = 0; p < hub->hubdesc.bNbrPorts; p++)
		if (hub->ports[p].device != nullptr)
			usb_disconnect_port(&hub->ports[p], self);
	usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, dev, self);
	if (hub->ports[0].tt != nullptr)
		free(hub->ports[0].tt, M_USBDEV);
	uhub_free_hub(dev);
	sc->sc_running = 0;
	return 0;
}

// ---- exploration ----

static void uhub_explore_below(struct usbd_port *up)
{
	if (up->device != nullptr && up->device->hub != nullptr)
		up->device->hub->explore(up->device);
}

// Enable-change handling; 1 when the port is to be treated as reconnected.
static int uhub_enable_change(struct uhub_softc *sc, usbd_device_handle dev,
			      int port, struct usbd_port *up, int status,
			      int change)
{
	usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
	if (change & UPS_C_CONNECT_STATUS) {
		usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
		return 1;
	}
	if (status & UPS_PORT_ENABLED) {
		device_printf(sc->sc_dev, "illegal enable change, port %d\n", port);
		return 0;
	}
	if (up->restartcnt != 0)
		device_printf(sc->sc_dev, "port error, restarting port %d\n", port);
	int before = up->restartcnt;
	if (up->restartcnt < 255)
		up->restartcnt++;
	if (before < UHUB_RESTART_MAX)
		return 1;
	device_printf(sc->sc_dev, "port error, giving up port %d\n", port);
	return 0;
}

static void uhub_connect(struct uhub_softc *sc, usbd_device_handle dev,
			 int port, struct usbd_port *up, int status)
{
	device_t self = sc->sc_dev;
	if (up->device != nullptr) {
		usb_disconnect_port(up, self);
		usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
	}
	if (!(status & UPS_CURRENT_CONNECT_STATUS))
		return;
	if (!(status & UPS_PORT_POWER))
		device_printf(self, "strange, connected port %d has no power\n", port);
	usbd_delay_ms(dev, USB_PORT_POWERUP_DELAY);
	if (usbd_reset_port(dev, port, &up->status) != USBD_NORMAL_COMPLETION) {
		device_printf(self, "port %d reset failed\n", port);
		return;
	}
	if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION)
		return;
	status = UGETW(up->status.wPortStatus);
	if (!(status & UPS_CURRENT_CONNECT_STATUS))
		return;
	int speed = (status & UPS_HIGH_SPEED)  ? USB_SPEED_HIGH
		    : (status & UPS_LOW_SPEED) ? USB_SPEED_LOW
					       : USB_SPEED_FULL;
	usbd_status err = usbd_new_device(self, dev->bus, dev->depth + 1, speed,
					  port, up);
	if (err != USBD_NORMAL_COMPLETION) {
		device_printf(self, "device problem (%s), disabling port %d\n",
			      usbd_errstr(err), port);
		usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
		return;
	}
	up->restartcnt = 0;
	uhub_explore_below(up);
}

static void uhub_explore_port(struct uhub_softc *sc, usbd_device_handle dev,
			      int port)
{
	struct usbd_port *up = &dev->hub->ports[port - 1];
	if (usbd_get_port_status(dev, port, &up->status) != USBD_NORMAL_COMPLETION)
		return;
	int status = UGETW(up->status.wPortStatus);
	int change = UGETW(up->status.wPortChange);
	if (change & UPS_C_PORT_ENABLED) {
		if (!uhub_enable_change(sc, dev, port, up, status, change)) {
			uhub_explore_below(up);
			return;
		}
	} else if (!(change & UPS_C_CONNECT_STATUS)) {
		uhub_explore_below(up);
		return;
	} else {
		usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
	}
	uhub_connect(sc, dev, port, up, status);
}

static usbd_status uhub_explore(usbd_device_handle dev)
{
	struct uhub_softc *sc = dev->hub->hubsoftc;
	if (!sc->sc_running)
		return USBD_NOT_STARTED;
	if (dev->depth > USB_HUB_MAX_DEPTH)
		return USBD_TOO_DEEP;
	int nports = dev->hub->hubdesc.bNbrPorts;
	// A step of 0 would never leave the first port.
	int step = uhub_explore_direction != 0 ? uhub_explore_direction : 1;
	int port = step == -1 ? nports : 1;
	for (; port >= 1 && port <= nports; port += step) {
		uhub_explore_port(sc, dev, port);
		// A detach below may have taken this hub's record.
		if (dev->hub == nullptr)
			break;
	}
	return USBD_NORMAL_COMPLETION;
}

// ---- what the device tree asks about children ----

// The port index and child slot of child; -1 when not found.
static int uhub_find_child(usbd_device_handle hub, device_t child, int *slot)
{
	if (hub->hub == nullptr)
		return -1;
	for (int p = 0; p < hub->hub->hubdesc.bNbrPorts; p++) {
		usbd_device_handle dev = hub->hub->ports[p].device;
		if (dev == nullptr || dev->subdevs == nullptr)
			continue;
		for (int i = 0; dev->subdevs[i] != nullptr; i++)
			if (dev->subdevs[i] == child) {
				*slot = i;
				return p;
			}
	}
	return -1;
}

static int uhub_child_location_str(device_t cbdev, device_t child, char *buf,
				   size_t buflen)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(cbdev));
	mtx_lock(&Giant);
	int slot = 0, port = uhub_find_child(sc->sc_hub, child, &slot);
	if (port < 0) {
		if (buflen > 0)
			buf[0] = '\0';
	} else {
		usbd_device_handle dev = sc->sc_hub->hub->ports[port].device;
		if (dev->ifacenums == nullptr)
			snprintf(buf, buflen, "port=%i", port);
		else
			snprintf(buf, buflen, "port=%i interface=%i", port,
				 dev->ifacenums[slot]);
	}
	mtx_unlock(&Giant);
	return 0;
}

static int uhub_child_pnpinfo_str(device_t cbdev, device_t child, char *buf,
				  size_t buflen)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(cbdev));
	mtx_lock(&Giant);
	int slot = 0, port = uhub_find_child(sc->sc_hub, child, &slot);
	if (port < 0) {
		if (buflen > 0)
			buf[0] = '\0';
		mtx_unlock(&Giant);
		return 0;
	}
	usbd_device_handle dev = sc->sc_hub->hub->ports[port].device;
	char serial[128];
	usbd_get_string(dev, dev->ddesc.iSerialNumber, serial);
	size_t n = (size_t)snprintf(
		buf, buflen,
		"vendor=0x%04x product=0x%04x devclass=0x%02x "
		"devsubclass=0x%02x release=0x%04x sernum=\"%s\"",
		UGETW(dev->ddesc.idVendor), UGETW(dev->ddesc.idProduct),
		dev->ddesc.bDeviceClass, dev->ddesc.bDeviceSubClass,
		UGETW(dev->ddesc.bcdDevice), serial);
	if (dev->ifacenums != nullptr && dev->ifaces != nullptr && n < buflen) {
		usb_interface_descriptor_t *id =
			dev->ifaces[dev->ifacenums[slot]].idesc;
		snprintf(buf + n, buflen - n, " intclass=0x%02x intsubclass=0x%02x",
			 id->bInterfaceClass, id->bInterfaceSubClass);
	}
	mtx_unlock(&Giant);
	return 0;
}

static kobj_method_t uhub_methods[] = {
	KOBJMETHOD(device_probe, uhub_match),
	KOBJMETHOD(device_attach, uhub_attach),
	KOBJMETHOD(device_detach, uhub_detach),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD(bus_child_pnpinfo_str, uhub_child_pnpinfo_str),
	KOBJMETHOD(bus_child_location_str, uhub_child_location_str),
	KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
	{nullptr, nullptr}};

struct kobj_class uhub_driver = {"uhub", uhub_methods,
				 sizeof(struct uhub_softc), nullptr, 0, nullptr};

DRIVER_MODULE(uhub, usb, uhub_driver, uhub_devclass, usbd_driver_load, nullptr);
DRIVER_MODULE(uhub, uhub, uhub_driver, uhub_devclass, usbd_driver_load, nullptr);
