// Bringing a USB device from the default address to a configured device
// with drivers, taking it down again, its strings and description texts.
#include "dev/usb/usbdivar.h"
#include "dev/usb/usb_bus.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

// Last cookie handed out. usbd_new_device increments it before use, so the first device gets 1,
// and a device that takes over a freed address still gets a different cookie.
uint32_t usb_cookie_no;

#define USB_DEVINFO_LEN 1024

// ---- strings ----

extern "C" usbd_status usbd_get_string_desc(usbd_device_handle dev, int sindex,
					    int langid,
					    usb_string_descriptor_t *sdesc,
					    int *sizep)
{
	// Reads in two steps: the 2-byte header tells the length, then the whole descriptor is asked
	// for with that length. Both reads accept short transfers, so *sizep is what really arrived
	// and may be less than bLength. It is set only on success.
	usb_device_request_t req;
	int actlen;
	req.bmRequestType = UT_READ_DEVICE;
	req.bRequest = UR_GET_DESCRIPTOR;
	USETW2(req.wValue, UDESC_STRING, (unsigned)sindex);
	USETW(req.wIndex, (unsigned)langid);
	USETW(req.wLength, 2);
	usbd_status err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK,
						&actlen, USBD_DEFAULT_TIMEOUT);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	if (actlen < 2)
		return USBD_SHORT_XFER;
	// bLength may say 255: the record holds 254.
	unsigned len = sdesc->bLength;
	if (len > sizeof(*sdesc))
		len = sizeof(*sdesc);
	USETW(req.wLength, len);
	err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen,
				    USBD_DEFAULT_TIMEOUT);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	*sizep = actlen;
	return USBD_NORMAL_COMPLETION;
}

// Converts string si to single bytes in buf, which is made empty first so that an error return
// still leaves a valid string. At most 254 bytes arrive, giving 126 characters, so buf needs room
// for 127 bytes.
extern "C" usbd_status usbd_get_string(usbd_device_handle dev, int si, char *buf)
{
	int swap = dev->quirks->uq_flags & UQ_SWAP_UNICODE;
	usb_string_descriptor_t us;
	int size;

	buf[0] = '\0';
	// Index 0 is the language table and not a string; descriptors also use 0 to say that there is
	// no string.
	if (si == 0)
		return USBD_INVAL;
	if (dev->quirks->uq_flags & UQ_NO_STRINGS)
		return USBD_STALLED;
	// -1 means the language has not been asked for yet. The first language needs 4 bytes, 2 of
	// header and 2 of code. If that fails, 0 is stored, so the table is not asked for again on the
	// next string.
	if (dev->langid == -1) {
		usbd_status err = usbd_get_string_desc(dev, 0, 0, &us, &size);
		if (err != USBD_NORMAL_COMPLETION || size < 4)
			dev->langid = 0;
		else
			dev->langid = (int16_t)UGETW(us.bString[0]);
	}
	usbd_status err = usbd_get_string_desc(dev, si, (uint16_t)dev->langid, &us,
					       &size);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	char *s = buf;
	// Two header bytes, then two bytes per character: a size of 10 gives 10 / 2 - 1 = 4
	// characters. A size below 4 gives none, and the string stays empty.
	int n = size / 2 - 1;
	for (int i = 0; i < n; i++) {
		// Characters with a zero high byte are kept. With the swap quirk a zero low byte means the
		// bytes came reversed, so 0x4100 becomes 'A'. Without the quirk the same value becomes
		// '?'.
		unsigned c = UGETW(us.bString[i]);
		if ((c & 0xff00) == 0)
			*s++ = (char)c;
		else if ((c & 0x00ff) == 0 && swap)
			*s++ = (char)(c >> 8);
		else
			*s++ = '?';
	}
	*s = '\0';
	return USBD_NORMAL_COMPLETION;
}

// Trims both ends in place: "  ab " becomes "ab". The forward copy works on overlapping text
// because the write position never passes the read position.
static void usbd_trim_spaces(char *p)
{
	char *q = p, *e;
	while (*q == ' ')
		q++;
	for (e = p; *q != '\0';)
		*e++ = *q++;
	*e = '\0';
	while (e > p && e[-1] == ' ')
		*--e = '\0';
}

// Gives vendor and product texts, read from the device only when usedev is set. Any text that is
// missing or blank after trimming is replaced by the numeric id, such as "vendor 0x1234". Both
// buffers need USB_MAX_STRING_LEN bytes. A null dev gives two empty strings.
extern "C" void usbd_devinfo_vp(usbd_device_handle dev, char *v, char *p,
				int usedev)
{
	v[0] = p[0] = '\0';
	if (dev == nullptr)
		return;
	usb_device_descriptor_t *udd = &dev->ddesc;
	if (usedev) {
		if (usbd_get_string(dev, udd->iManufacturer, v) ==
		    USBD_NORMAL_COMPLETION)
			usbd_trim_spaces(v);
		else
			v[0] = '\0';
		if (usbd_get_string(dev, udd->iProduct, p) == USBD_NORMAL_COMPLETION)
			usbd_trim_spaces(p);
		else
			p[0] = '\0';
	}
	if (v[0] == '\0')
		snprintf(v, USB_MAX_STRING_LEN, "vendor 0x%04x", UGETW(udd->idVendor));
	if (p[0] == '\0')
		snprintf(p, USB_MAX_STRING_LEN, "product 0x%04x",
			 UGETW(udd->idProduct));
}

// The digits are already decimal in hex form, so printing in hex gives the version: 0x0210 becomes
// "2.10". A 16-bit value needs at most 6 bytes with the terminator; cp must have the 8 that
// snprintf is told of.
extern "C" int usbd_printBCD(char *cp, int bcd)
{
	return snprintf(cp, 8, "%x.%02x", bcd >> 8, bcd & 0xff);
}

// Builds a one-line description in cp, which must hold USB_DEVINFO_LEN bytes. Bit 0 of showclass
// adds the device class, and bit 1 adds the class of the first interface if a configuration is
// set.
extern "C" void usbd_devinfo(usbd_device_handle dev, int showclass, char *cp)
{
	usb_device_descriptor_t *udd = &dev->ddesc;
	char vendor[USB_MAX_STRING_LEN], product[USB_MAX_STRING_LEN];
	char bcd1[8], bcd2[8];
	size_t len = USB_DEVINFO_LEN, n;

	usbd_devinfo_vp(dev, vendor, product, 1);
	// snprintf returns the length the full text would have had, so n can reach or pass len after
	// truncation. Each later append therefore tests n < len first; otherwise len - n would wrap to
	// a huge size.
	n = (size_t)snprintf(cp, len, "%s %s", vendor, product);
	if (showclass & 1 && n < len)
		n += (size_t)snprintf(cp + n, len - n, ", class %d/%d",
				      udd->bDeviceClass, udd->bDeviceSubClass);
	usbd_printBCD(bcd1, UGETW(udd->bcdUSB));
	usbd_printBCD(bcd2, UGETW(udd->bcdDevice));
	if (n < len)
		n += (size_t)snprintf(cp + n, len - n, ", rev %s/%s, addr %d", bcd1,
				      bcd2, dev->address);
	if (showclass & 2 && n < len && dev->ifaces != nullptr &&
	    dev->ifaces[0].idesc != nullptr)
		snprintf(cp + n, len - n, ", iclass %d/%d",
			 dev->ifaces[0].idesc->bInterfaceClass,
			 dev->ifaces[0].idesc->bInterfaceSubClass);
}

// ---- descriptor searches (everything inside wTotalLength) ----

// The descriptor at p when it lies wholly before end and is at least min
// bytes long; null otherwise.
static const uByte *usbd_whole(const uByte *p, const uByte *end, int min)
{
	// The order matters: at least 2 bytes must remain before the length byte is read. With 5 bytes
	// left, a descriptor claiming 7 is refused.
	if (end - p < 2 || p[0] == 0 || p[0] > end - p || p[0] < min)
		return nullptr;
	return p;
}

// Finds an interface by position, not by its number. A change of bInterfaceNumber starts the next
// interface, and repeats of the same number are its alternates. For descriptors numbered 0, 0, 2
// the positions are (0,0), (0,1) and (1,0).
extern "C" usb_interface_descriptor_t *usbd_find_idesc(usb_config_descriptor_t *cd,
						       int ifaceidx, int altidx)
{
	uByte *p = reinterpret_cast<uByte *>(cd);
	const uByte *end = p + UGETW(cd->wTotalLength);
	// -1 cannot equal a byte-sized interface number, so the first interface descriptor always
	// counts as new and moves curidx to 0.
	int curidx = -1, lastidx = -1, curaidx = 0;
	// A zero length would never advance, so it ends the walk. A length that runs past the end
	// makes end - p negative, which ends it too.
	for (; end - p >= 2 && p[0] != 0; p += p[0]) {
		auto *d = reinterpret_cast<usb_interface_descriptor_t *>(p);
		if (d->bDescriptorType != UDESC_INTERFACE ||
		    usbd_whole(p, end, sizeof(*d)) == nullptr)
			continue;
		if (d->bInterfaceNumber != lastidx) {
			lastidx = d->bInterfaceNumber;
			curidx++;
			curaidx = 0;
		} else {
			curaidx++;
		}
		if (ifaceidx == curidx && altidx == curaidx)
			return d;
	}
	return nullptr;
}

// Finds the endptidx-th endpoint descriptor after the chosen interface descriptor, counting from
// 0. Other descriptor types in between are skipped without being counted.
extern "C" usb_endpoint_descriptor_t *usbd_find_edesc(usb_config_descriptor_t *cd,
						      int ifaceidx, int altidx,
						      int endptidx)
{
	usb_interface_descriptor_t *d = usbd_find_idesc(cd, ifaceidx, altidx);
	if (d == nullptr || endptidx >= d->bNumEndpoints)
		return nullptr;
	const uByte *end = reinterpret_cast<uByte *>(cd) + UGETW(cd->wTotalLength);
	uByte *p = reinterpret_cast<uByte *>(d) + d->bLength;
	int curidx = 0;
	for (; end - p >= 2 && p[0] != 0; p += p[0]) {
		// The next interface descriptor closes this one's endpoints. Walking on would return an
		// endpoint of another interface or alternate setting.
		if (p[1] == UDESC_INTERFACE)
			return nullptr;
		if (p[1] != UDESC_ENDPOINT ||
		    usbd_whole(p, end, sizeof(usb_endpoint_descriptor_t)) == nullptr)
			continue;
		if (curidx == endptidx)
			return reinterpret_cast<usb_endpoint_descriptor_t *>(p);
		curidx++;
	}
	return nullptr;
}

// ---- interfaces and configurations ----

extern "C" usbd_status usbd_fill_iface_data(usbd_device_handle dev,
					    int ifaceidx, int altidx)
{
	struct usbd_interface *ifc = &dev->ifaces[ifaceidx];
	usb_interface_descriptor_t *idesc = usbd_find_idesc(dev->cdesc, ifaceidx,
							    altidx);
	if (idesc == nullptr)
		return USBD_INVAL;
	ifc->device = dev;
	ifc->idesc = idesc;
	ifc->index = ifaceidx;
	ifc->altindex = altidx;
	int nendpt = idesc->bNumEndpoints;
	if (nendpt != 0) {
		ifc->endpoints = static_cast<struct usbd_endpoint *>(malloc(
			(size_t)nendpt * sizeof(struct usbd_endpoint), M_USB,
			M_NOWAIT | M_ZERO));
		if (ifc->endpoints == nullptr)
			return USBD_NOMEM;
	} else {
		ifc->endpoints = nullptr;
	}
	ifc->priv = nullptr;
	uByte *p = reinterpret_cast<uByte *>(idesc) + idesc->bLength;
	const uByte *end = reinterpret_cast<uByte *>(dev->cdesc) +
			   UGETW(dev->cdesc->wTotalLength);
	for (int endpt = 0; endpt < nendpt; endpt++) {
		const char *why = "out of data";
		usb_endpoint_descriptor_t *ed = nullptr;
		// Moves to the next endpoint descriptor, skipping class-specific ones. p is kept between
		// rounds of the outer loop, so each endpoint is searched for from where the last one
		// ended.
		for (; end - p >= 2; p += p[0]) {
			if (p[0] == 0) {
				why = "0 length";
				break;
			}
			if (p[1] == UDESC_ENDPOINT &&
			    usbd_whole(p, end, sizeof(*ed)) != nullptr) {
				ed = reinterpret_cast<usb_endpoint_descriptor_t *>(p);
				break;
			}
			if (p[1] == UDESC_INTERFACE) {
				why = "iface desc";
				break;
			}
		}
		// The interface promised more endpoints than its descriptors hold. The array is freed and
		// cleared here, so callers that clean up after an error do not free it again.
		if (ed == nullptr) {
			printf("usbd_fill_iface_data: bad descriptor(s): %s\n", why);
			free(ifc->endpoints, M_USB);
			ifc->endpoints = nullptr;
			return USBD_INVAL;
		}
		// At high speed the USB standard allows only 64 bytes for control and 512 for bulk
		// endpoints. ed points into dev->cdesc, so the stored descriptor itself is changed and
		// later readers see the corrected size.
		if (dev->speed == USB_SPEED_HIGH) {
			unsigned mps = UGETW(ed->wMaxPacketSize);
			int t = UE_GET_XFERTYPE(ed->bmAttributes);
			if (t == UE_CONTROL && mps != 64)
				USETW(ed->wMaxPacketSize, 64);
			else if (t == UE_BULK && mps != 512)
				USETW(ed->wMaxPacketSize, 512);
		}
		// This is a pointer into dev->cdesc, not a copy: the configuration descriptor must live as
		// long as the endpoints do.
		ifc->endpoints[endpt].edesc = ed;
		ifc->endpoints[endpt].refcnt = 0;
		ifc->endpoints[endpt].savedtoggle = 0;
		p += ed->bLength;
	}
	LIST_INIT(&ifc->pipes);
	return USBD_NORMAL_COMPLETION;
}

extern "C" void usbd_free_iface_data(usbd_device_handle dev, int ifcno)
{
	struct usbd_interface *ifc = &dev->ifaces[ifcno];
	if (ifc->endpoints != nullptr)
		free(ifc->endpoints, M_USB);
	// Cleared so that a second call for the same interface does not free the array twice.
	ifc->endpoints = nullptr;
}

// Frees the interfaces [0, n) of the current configuration, the interface
// array and the descriptor, and marks the device unconfigured.
static void usbd_unconfigure(usbd_device_handle dev, int n)
{
	for (int i = 0; i < n; i++)
		usbd_free_iface_data(dev, i);
	// Both pointers may be null here, when the device never got a configuration or lost it before;
	// n is then 0.
	free(dev->ifaces, M_USB);
	free(dev->cdesc, M_USB);
	dev->ifaces = nullptr;
	dev->cdesc = nullptr;
	dev->config = 0;
}

// Needs cdesc and ifaces to be set, as it takes the interface count from the descriptor.
static int usbd_has_open_pipes(usbd_device_handle dev)
{
	for (int i = 0; i < dev->cdesc->bNumInterface; i++)
		if (!LIST_EMPTY(&dev->ifaces[i].pipes))
			return 1;
	return 0;
}

// Returns nonzero when the device runs on its own power. If the configuration claims only one
// power source, that settles it. If it claims both, the device is asked for its present state, and
// a failed request counts as bus powered. The result may be a bit mask, not just 1.
static int usbd_self_powered(usbd_device_handle dev, usb_config_descriptor_t *cd)
{
	if ((dev->quirks->uq_flags & UQ_BUS_POWERED) ||
	    !(cd->bmAttributes & UC_SELF_POWERED))
		return 0;
	if (!(cd->bmAttributes & UC_BUS_POWERED))
		return 1;
	// Hubs with this quirk are judged by their hub descriptor instead of the device status.
	if (dev->quirks->uq_flags & UQ_HUB_SELF_POWER) {
		usb_hub_descriptor_t hd;
		usb_device_request_t req;
		req.bmRequestType = UT_READ_CLASS_DEVICE;
		req.bRequest = UR_GET_DESCRIPTOR;
		USETW(req.wValue, 0);
		USETW(req.wIndex, 0);
		USETW(req.wLength, USB_HUB_DESCRIPTOR_SIZE);
		if (usbd_do_request(dev, &req, &hd) != USBD_NORMAL_COMPLETION)
			return 0;
		return UGETW(hd.wHubCharacteristics) & UHD_PWR_SELF;
	}
	usb_status_t ds;
	if (usbd_get_device_status(dev, &ds) != USBD_NORMAL_COMPLETION)
		return 0;
	return UGETW(ds.wStatus) & UDS_SELF_POWERED;
}

// Reads the header to learn the total length, then the full set into a new buffer. On success the
// caller owns *cdpp and must free it; on failure nothing is left allocated and *cdpp is untouched.
static usbd_status usbd_read_config(usbd_device_handle dev, int index,
				    usb_config_descriptor_t **cdpp)
{
	usb_config_descriptor_t cd;
	usbd_status err = usbd_get_config_desc(dev, index, &cd);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	int len = UGETW(cd.wTotalLength);
	// A set shorter than its own header cannot be walked.
	if (len < USB_CONFIG_DESCRIPTOR_SIZE)
		return USBD_INVAL;
	auto *cdp = static_cast<usb_config_descriptor_t *>(
		malloc((size_t)len, M_USB, M_NOWAIT | M_ZERO));
	if (cdp == nullptr)
		return USBD_NOMEM;
	// Up to three tries, 200 ms apart; err keeps the result of the last one.
	for (int i = 0; i < 3; i++) {
		err = usbd_get_desc(dev, UDESC_CONFIG, index, len, cdp);
		if (err == USBD_NORMAL_COMPLETION)
			break;
		usbd_delay_ms(dev, 200);
	}
	// The descriptor walks take their end from wTotalLength in this buffer. If the header said 32
	// and the full read said 64, they would run 32 bytes past the allocation.
	if (err == USBD_NORMAL_COMPLETION && cdp->bDescriptorType != UDESC_CONFIG)
		err = USBD_INVAL;
	// The full read must agree with the header it was sized from.
	if (err == USBD_NORMAL_COMPLETION && UGETW(cdp->wTotalLength) != len)
		err = USBD_INVAL;
	if (err != USBD_NORMAL_COMPLETION) {
		free(cdp, M_USB);
		return err;
	}
	*cdpp = cdp;
	return USBD_NORMAL_COMPLETION;
}

// Drops the present configuration, then reads, checks and selects the one at this index. The index
// is a position, not a bConfigurationValue. With USB_CONFIG_ANY the device is left unconfigured.
// Open pipes block the change, because they hang on interfaces that would be freed.
extern "C" usbd_status usbd_set_config_index(usbd_device_handle dev, int index,
					     int msg)
{
	// Configured means a descriptor is held: a set may carry the value 0,
	// and it must still be guarded and released.
	if (dev->cdesc != nullptr) {
		if (usbd_has_open_pipes(dev))
			return USBD_IN_USE;
		usbd_unconfigure(dev, dev->cdesc->bNumInterface);
	}
	if (index == USB_CONFIG_ANY)
		return usbd_set_config(dev, 0);

	usb_config_descriptor_t *cdp;
	usbd_status err = usbd_read_config(dev, index, &cdp);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// The device's power state is read before the new configuration is selected; the budget check
	// below comes before it as well, so a device that needs too much is never switched to it.
	int selfpowered = usbd_self_powered(dev, cdp);
	// bMaxPower counts in units of 2 mA: a value of 50 means 100 mA.
	int power = cdp->bMaxPower * 2;
	if (power > dev->powersrc->power) {
		if (msg)
			printf("%s: device addr %d (config %d) exceeds power "
			       "budget, %d mA > %d mA\n",
			       device_get_nameunit(dev->bus->bdev), dev->address,
			       cdp->bConfigurationValue, power, dev->powersrc->power);
		free(cdp, M_USB);
		return USBD_NO_POWER;
	}
	dev->power = (uint16_t)power;
	// The helper may return a mask, so it is reduced to 0 or 1 before being stored in a byte.
	dev->self_powered = (uint8_t)(selfpowered != 0);
	err = usbd_set_config(dev, cdp->bConfigurationValue);
	if (err != USBD_NORMAL_COMPLETION) {
		free(cdp, M_USB);
		return err;
	}
	int nifc = cdp->bNumInterface;
	// With no interfaces, room for one is still requested, so a null result can only mean that
	// memory ran out.
	dev->ifaces = static_cast<struct usbd_interface *>(
		malloc((size_t)(nifc ? nifc : 1) * sizeof(struct usbd_interface),
		       M_USB, M_NOWAIT | M_ZERO));
	if (dev->ifaces == nullptr) {
		free(cdp, M_USB);
		return USBD_NOMEM;
	}
	// Must be set before the loop, since usbd_fill_iface_data finds its descriptors through
	// dev->cdesc.
	dev->cdesc = cdp;
	dev->config = cdp->bConfigurationValue;
	for (int ifcidx = 0; ifcidx < nifc; ifcidx++) {
		err = usbd_fill_iface_data(dev, ifcidx, 0);
		if (err != USBD_NORMAL_COMPLETION) {
			// Only the interfaces before ifcidx were filled; the failing one has already released
			// its own endpoints.
			usbd_unconfigure(dev, ifcidx);
			return err;
		}
	}
	return USBD_NORMAL_COMPLETION;
}

// Selects by bConfigurationValue, turning it into an index first: with values 1 and 5, asking for
// 5 selects index 1. The value 0 unconfigures the device. An unknown value gives USBD_INVAL and
// leaves the present configuration alone.
extern "C" usbd_status usbd_set_config_no(usbd_device_handle dev, int no,
					  int msg)
{
	if (no == 0)
		return usbd_set_config_index(dev, USB_CONFIG_ANY, msg);
	for (int index = 0; index < dev->ddesc.bNumConfigurations; index++) {
		usb_config_descriptor_t cd;
		usbd_status err = usbd_get_config_desc(dev, index, &cd);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		if (cd.bConfigurationValue == no)
			return usbd_set_config_index(dev, index, msg);
	}
	return USBD_INVAL;
}

// Switches to the alternate setting at position altidx. Pipes must be closed first, because they
// refer to the endpoint array that is replaced here.
extern "C" usbd_status usbd_set_interface(usbd_interface_handle iface, int altidx)
{
	if (!LIST_EMPTY(&iface->pipes))
		return USBD_IN_USE;
	// Kept until the new data is complete, because usbd_fill_iface_data overwrites these fields
	// even when it fails later on.
	struct usbd_endpoint *old = iface->endpoints;
	usb_interface_descriptor_t *oldd = iface->idesc;
	int oldalt = iface->altindex;
	usbd_status err = usbd_fill_iface_data(iface->device, iface->index, altidx);
	if (err != USBD_NORMAL_COMPLETION) {
		iface->endpoints = old;
		iface->idesc = oldd;
		iface->altindex = oldalt;
		return err;
	}
	if (old != nullptr)
		free(old, M_USB);
	usb_device_request_t req;
	req.bmRequestType = UT_WRITE_INTERFACE;
	req.bRequest = UR_SET_INTERFACE;
	// The device wants the numbers from the descriptor; altidx is only a position and may differ
	// from bAlternateSetting.
	USETW(req.wValue, iface->idesc->bAlternateSetting);
	USETW(req.wIndex, iface->idesc->bInterfaceNumber);
	USETW(req.wLength, 0);
	return usbd_do_request(iface->device, &req, nullptr);
}

// Asks the device for its current alternate setting, one byte written to aiface. The stored
// altindex is neither used nor changed.
extern "C" usbd_status usbd_get_interface(usbd_interface_handle iface,
					  uint8_t *aiface)
{
	usb_device_request_t req;
	req.bmRequestType = UT_READ_INTERFACE;
	req.bRequest = UR_GET_INTERFACE;
	USETW(req.wValue, 0);
	USETW(req.wIndex, iface->idesc->bInterfaceNumber);
	USETW(req.wLength, 1);
	return usbd_do_request(iface->device, &req, aiface);
}

// ---- enumeration ----

extern "C" int usbd_getnewaddr(usbd_bus_handle bus)
{
	for (int addr = 1; addr < USB_MAX_DEVICES; addr++)
		if (bus->devices[addr] == nullptr)
			return addr;
	return -1;
}

// Resets a port and polls up to 10 times for the end of the reset. If the device vanishes
// meanwhile, the result is still USBD_NORMAL_COMPLETION, so callers that care must look at the
// connect bit in *ps.
extern "C" usbd_status usbd_reset_port(usbd_device_handle dev, int port,
				       usb_port_status_t *ps)
{
	usbd_status err = usbd_set_port_feature(dev, port, UHF_PORT_RESET);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	int n = 10;
	do {
		usbd_delay_ms(dev, USB_PORT_RESET_DELAY);
		err = usbd_get_port_status(dev, port, ps);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		if (!(UGETW(ps->wPortStatus) & UPS_CURRENT_CONNECT_STATUS))
			return USBD_NORMAL_COMPLETION;
	} while ((UGETW(ps->wPortChange) & UPS_C_PORT_RESET) == 0 && --n > 0);
	// n reaches 0 only if the tenth poll also lacked the change bit; when the bit is seen, the
	// loop stops before counting down.
	if (n == 0)
		return USBD_TIMEOUT;
	err = usbd_clear_port_feature(dev, port, UHF_C_PORT_RESET);
	// The device needs this recovery time after a reset, so the wait happens even if clearing the
	// change bit failed.
	usbd_delay_ms(dev, USB_PORT_RESET_RECOVERY);
	return err;
}

extern "C" usbd_status usbd_reload_device_desc(usbd_device_handle dev)
{
	usbd_status err = USBD_NORMAL_COMPLETION;
	for (int i = 0; i < 3; i++) {
		err = usbd_get_device_desc(dev, &dev->ddesc);
		if (err == USBD_NORMAL_COMPLETION)
			break;
		usbd_delay_ms(dev, 200);
	}
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// Quirks are looked up from the descriptor's contents, so this has to follow a successful
	// read.
	dev->quirks = usbd_find_quirk(&dev->ddesc);
	return USBD_NORMAL_COMPLETION;
}

// Walks up from the device to the nearest high-speed hub and returns the port there that leads to
// it, or null if there is none. If D sits on full-speed hub F, which sits on high-speed hub H,
// adev ends as F and the result is H's port holding F.
static struct usbd_port *usbd_find_hsport(usbd_device_handle dev,
					  struct usbd_port *up)
{
	usbd_device_handle adev = dev, hub = up->parent;
	while (hub != nullptr && hub->speed != USB_SPEED_HIGH) {
		adev = hub;
		hub = hub->myhub;
	}
	if (hub == nullptr)
		return nullptr;
	if (hub->hub != nullptr)
		for (int p = 0; p < hub->hub->hubdesc.bNbrPorts; p++)
			if (hub->hub->ports[p].device == adev)
				return &hub->hub->ports[p];
	panic("usbd_new_device: cannot find HS port\n");
}

static usbd_status usbd_set_address_retry(usbd_device_handle dev, int addr,
					  int port, struct usbd_port *up)
{
	usb_port_status_t ps;
	// Up to 15 tries with 200 ms after each failure, 3 seconds in all. The port is reset after the
	// 4th, 8th and 12th failure (i = 3, 7, 11), unless the device has no parent hub.
	for (int i = 0; i < 15; i++) {
		if (usbd_set_address(dev, addr) == USBD_NORMAL_COMPLETION)
			return USBD_NORMAL_COMPLETION;
		usbd_delay_ms(dev, 200);
		if ((i & 3) == 3 && up->parent != nullptr)
			usbd_reset_port(up->parent, port, &ps);
	}
	return USBD_SET_ADDR_FAILED;
}

// Reads and checks the start of the device descriptor.
static usbd_status usbd_first_desc(usbd_device_handle dev, int speed)
{
	// Only the first USB_MAX_IPACKET bytes are read, as the device's real packet size is not known
	// yet. They include bMaxPacketSize.
	usbd_status err = usbd_get_desc(dev, UDESC_DEVICE, 0, USB_MAX_IPACKET,
					&dev->ddesc);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// Control transfers at high speed use 64 bytes, whatever the device says. This comes before
	// the zero check, so a high-speed device reporting 0 is accepted.
	if (speed == USB_SPEED_HIGH && dev->ddesc.bMaxPacketSize != 64)
		dev->ddesc.bMaxPacketSize = 64;
	if (dev->ddesc.bDescriptorType != UDESC_DEVICE ||
	    dev->ddesc.bLength < USB_DEVICE_DESCRIPTOR_SIZE)
		return USBD_INVAL;
	// The controllers divide by the packet size.
	if (dev->ddesc.bMaxPacketSize == 0)
		return USBD_INVAL;
	return USBD_NORMAL_COMPLETION;
}

// Takes a newly found device through default pipe, address, descriptors and drivers. Every failure
// after the structure is linked to its port goes through usbd_remove_device, which unlinks and
// frees it; up->device is then null again.
extern "C" usbd_status usbd_new_device(device_t parent, usbd_bus_handle bus,
				       int depth, int speed, int port,
				       struct usbd_port *up)
{
	int addr = usbd_getnewaddr(bus);
	if (addr < 0) {
		printf("%s: No free USB addresses, new device ignored.\n",
		       device_get_nameunit(bus->bdev));
		return USBD_NO_ADDR;
	}
	auto *dev = static_cast<usbd_device_handle>(
		malloc(sizeof(struct usbd_device), M_USB, M_NOWAIT | M_ZERO));
	if (dev == nullptr)
		return USBD_NOMEM;
	dev->bus = bus;
	dev->def_ep.edesc = &dev->def_ep_desc;
	dev->def_ep_desc.bLength = USB_ENDPOINT_DESCRIPTOR_SIZE;
	dev->def_ep_desc.bDescriptorType = UDESC_ENDPOINT;
	dev->def_ep_desc.bEndpointAddress = USB_CONTROL_ENDPOINT;
	dev->def_ep_desc.bmAttributes = UE_CONTROL;
	USETW(dev->def_ep_desc.wMaxPacketSize, USB_MAX_IPACKET);
	dev->def_ep_desc.bInterval = 0;
	dev->quirks = &usbd_no_quirk;
	dev->address = USB_START_ADDR;
	dev->ddesc.bMaxPacketSize = 0;
	dev->depth = (uint8_t)depth;
	dev->powersrc = up;
	dev->myhub = up->parent;
	// Must come before usbd_find_hsport, which looks for the device in the hub's port table when
	// it sits directly on a high-speed hub.
	up->device = dev;
	dev->myhsport = usbd_find_hsport(dev, up);
	dev->speed = (uint8_t)speed;
	dev->langid = -1;
	dev->cookie = ++usb_cookie_no;

	usbd_status err = usbd_setup_pipe(dev, nullptr, &dev->def_ep,
					  USBD_DEFAULT_INTERVAL,
					  &dev->default_pipe);
	if (err == USBD_NORMAL_COMPLETION)
		err = usbd_set_address_retry(dev, addr, port, up);
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	// The device gets time to take on its new address before anything is sent there. Only then
	// does dev->address change, since the requests above had to go to the default address.
	usbd_delay_ms(dev, USB_SET_ADDRESS_SETTLE);
	dev->address = (uint8_t)addr;
	bus->devices[addr] = dev;

	err = usbd_first_desc(dev, speed);
	if (err == USBD_NORMAL_COMPLETION) {
		// The default pipe's endpoint was set up with the initial size. It now gets the device's
		// own size, before the full descriptor is read.
		USETW(dev->def_ep_desc.wMaxPacketSize, dev->ddesc.bMaxPacketSize);
		err = usbd_reload_device_desc(dev);
	}
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	// A starting value until a configuration is chosen. It is set before probing, because
	// usbd_set_config_index stores the real figures during it.
	dev->power = USB_MIN_POWER;
	dev->self_powered = 0;
	err = usbd_probe_and_attach(parent, dev, port, addr);
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	// Sent last, so that the record in the event carries the attached drivers' names and the
	// chosen configuration.
	usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);
	return USBD_NORMAL_COMPLETION;
}

// Passes 0 interfaces when there is no configuration, so neither null pointer is followed.
static void usbd_free_config(usbd_device_handle dev)
{
	if (dev->ifaces != nullptr && dev->cdesc != nullptr)
		usbd_unconfigure(dev, dev->cdesc->bNumInterface);
	else
		usbd_unconfigure(dev, 0);
}

// Undoes usbd_new_device from any stage, relying on the zeroed allocation for what was not yet set
// up. Attached children are not handled here; they must be gone before the call. dev is freed on
// return.
extern "C" void usbd_remove_device(usbd_device_handle dev, struct usbd_port *up)
{
	if (dev->default_pipe != nullptr)
		usbd_kill_pipe(dev->default_pipe);
	up->device = nullptr;
	// If enumeration failed early, dev->address is still the default one and the slot may not be
	// this device's, hence the comparison.
	if (dev->bus->devices[dev->address] == dev)
		dev->bus->devices[dev->address] = nullptr;
	usbd_free_config(dev);
	free(dev->subdevs, M_USB);
	free(dev->ifacenums, M_USB);
	free(dev, M_USB);
}

// Frees only the device itself. The port and the bus table still point at it unless the caller
// cleared them first, as usb_disconnect_port does.
extern "C" void usb_free_device(usbd_device_handle dev)
{
	if (dev->default_pipe != nullptr)
		usbd_kill_pipe(dev->default_pipe);
	usbd_free_config(dev);
	free(dev->subdevs, M_USB);
	free(dev->ifacenums, M_USB);
	free(dev, M_USB);
}

// ---- offering the device to drivers ----

// Fresh attach arguments for a child already added.
static struct usb_attach_arg *usbd_child_args(device_t parent, device_t bdev,
					      const struct usb_attach_arg *tmpl)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(
		malloc(sizeof(struct usb_attach_arg), M_USB, M_NOWAIT));
	if (uaa == nullptr) {
		device_delete_child(parent, bdev);
		return nullptr;
	}
	*uaa = *tmpl;
	device_quiet(bdev);
	device_set_ivars(bdev, uaa);
	return uaa;
}

static struct usb_attach_arg *usbd_new_child(device_t parent, device_t *bdevp,
					     const struct usb_attach_arg *tmpl)
{
	// After a null return *bdevp may be unset or name a deleted child; callers must go by the
	// return value.
	device_t bdev = device_add_child(parent, nullptr, -1);
	if (bdev == nullptr)
		return nullptr;
	*bdevp = bdev;
	return usbd_child_args(parent, bdev, tmpl);
}

static void usbd_drop_child(device_t parent, device_t bdev)
{
	// Fetched first, since the child cannot be asked for its ivars once it is deleted.
	void *uaa = device_get_ivars(bdev);
	device_delete_child(parent, bdev);
	free(uaa, M_USB);
}

// The children array for n children (and its end mark), with an
// interface-number array when the children take interfaces.
static usbd_status usbd_subdevs(usbd_device_handle dev, int n, int ifaces)
{
	// Any earlier arrays are released, but not the children listed in them. The extra zeroed entry
	// is the end mark at which usb_disconnect_port and usbd_fill_deviceinfo stop.
	free(dev->subdevs, M_USB);
	free(dev->ifacenums, M_USB);
	dev->ifacenums = nullptr;
	dev->subdevs = static_cast<device_t *>(
		malloc((size_t)(n + 1) * sizeof(device_t), M_USB, M_NOWAIT | M_ZERO));
	if (ifaces && n > 0)
		dev->ifacenums = static_cast<uint8_t *>(
			malloc((size_t)n, M_USB, M_NOWAIT | M_ZERO));
	if (dev->subdevs == nullptr || (ifaces && n > 0 && dev->ifacenums == nullptr)) {
		free(dev->subdevs, M_USB);
		free(dev->ifacenums, M_USB);
		dev->subdevs = nullptr;
		dev->ifacenums = nullptr;
		return USBD_NOMEM;
	}
	return USBD_NORMAL_COMPLETION;
}

static void usbd_forget_subdevs(usbd_device_handle dev)
{
	free(dev->subdevs, M_USB);
	free(dev->ifacenums, M_USB);
	dev->subdevs = nullptr;
	dev->ifacenums = nullptr;
}

// One configuration's interfaces offered one by one. Returns the number of
// interfaces claimed, or -1 with *errp set when the procedure must end.
static int usbd_attach_ifaces(device_t parent, usbd_device_handle dev,
			      device_t *bdevp, struct usb_attach_arg **uaap,
			      usbd_interface_handle *ifaces, int nifaces,
			      usbd_status *errp)
{
	int found = 0;
	for (int i = 0; i < nifaces; i++) {
		// An entry still ahead of i can only have been cleared during an earlier attach, through
		// the array in the attach arguments; that interface is already taken.
		if (ifaces[i] == nullptr)
			continue;
		struct usb_attach_arg *uaa = *uaap;
		uaa->iface = ifaces[i];
		uaa->ifaceno = ifaces[i]->idesc->bInterfaceNumber;
		// Entered before probing, so the child is already listed while its driver attaches. found
		// never exceeds i, so found + 1 stays within the end mark's slot.
		dev->subdevs[found] = *bdevp;
		dev->subdevs[found + 1] = nullptr;
		dev->ifacenums[found] = (uint8_t)i;
		if (device_probe_and_attach(*bdevp) != 0) {
			dev->subdevs[found] = nullptr;
			continue;
		}
		ifaces[i] = nullptr;
		uaa->ifaces = nullptr; // the array below lives only for this pass
		uaa->nifaces = 0;
		found++;
		// The arguments of the claimed child have just lost the array; the copy for the next child
		// gets it back.
		struct usb_attach_arg tmpl = *uaa;
		tmpl.ifaces = ifaces;
		tmpl.nifaces = nifaces;
		device_t bdev = device_add_child(parent, nullptr, -1);
		if (bdev == nullptr) {
			device_printf(parent, "Device add failed\n");
			*bdevp = nullptr;
			*errp = USBD_NORMAL_COMPLETION;
			return -1;
		}
		*bdevp = bdev;
		if ((*uaap = usbd_child_args(parent, bdev, &tmpl)) == nullptr) {
			*bdevp = nullptr;
			*errp = USBD_NOMEM;
			return -1;
		}
	}
	return found;
}

// Sets each configuration in turn and stops at the first in which some interface is claimed.
// *foundp is written only on a normal return, so the caller must preset it. When no driver takes
// anything, the last configuration tried stays set.
static usbd_status usbd_try_configs(device_t parent, usbd_device_handle dev,
				    int port, int addr, device_t *bdevp,
				    struct usb_attach_arg **uaap, int *foundp)
{
	int nconfs = dev->ddesc.bNumConfigurations;
	for (int confi = 0; confi < nconfs; confi++) {
		usbd_status err = usbd_set_config_index(dev, confi, 1);
		if (err != USBD_NORMAL_COMPLETION) {
			printf("%s: port %d, set config at addr %d failed\n",
			       device_get_nameunit(parent), port, addr);
			return err;
		}
		int nifaces = dev->cdesc->bNumInterface;
		auto *ifaces = static_cast<usbd_interface_handle *>(malloc(
			(size_t)(nifaces ? nifaces : 1) * sizeof(usbd_interface_handle),
			M_USB, M_NOWAIT | M_ZERO));
		if (ifaces == nullptr || usbd_subdevs(dev, nifaces, 1) != 0) {
			free(ifaces, M_USB);
			return USBD_NOMEM;
		}
		for (int i = 0; i < nifaces; i++)
			ifaces[i] = &dev->ifaces[i];
		(*uaap)->configno = dev->cdesc->bConfigurationValue;
		(*uaap)->ifaces = ifaces;
		(*uaap)->nifaces = nifaces;
		usbd_status aerr = USBD_NORMAL_COMPLETION;
		int found = usbd_attach_ifaces(parent, dev, bdevp, uaap, ifaces,
					       nifaces, &aerr);
		// The pending child outlives this pass, so its pointer to the array is cleared before the
		// array is freed.
		if (*bdevp != nullptr) {
			(*uaap)->ifaces = nullptr;
			(*uaap)->nifaces = 0;
		}
		free(ifaces, M_USB);
		if (found < 0) {
			// Only after an interface was claimed: the device is
			// kept, as removing it would strand the attached drivers.
			(void)aerr;
			*foundp = 1;
			return USBD_NORMAL_COMPLETION;
		}
		if (found > 0) {
			*foundp = 1;
			return USBD_NORMAL_COMPLETION;
		}
		usbd_forget_subdevs(dev);
	}
	*foundp = 0;
	return USBD_NORMAL_COMPLETION;
}

// Offers the device in three rounds: as a whole, then interface by interface in each
// configuration, then to generic drivers. When it returns an error, it has already dropped its
// pending child and the child arrays, so the caller can remove the device.
extern "C" usbd_status usbd_probe_and_attach(device_t parent,
					     usbd_device_handle dev, int port,
					     int addr)
{
	struct usb_attach_arg tmpl = {};
	tmpl.port = port;
	tmpl.configno = UHUB_UNK_CONFIGURATION;
	tmpl.ifaceno = UHUB_UNK_INTERFACE;
	tmpl.vendor = UGETW(dev->ddesc.idVendor);
	tmpl.product = UGETW(dev->ddesc.idProduct);
	tmpl.release = UGETW(dev->ddesc.bcdDevice);
	tmpl.device = dev;
	device_t bdev;
	struct usb_attach_arg *uaa = usbd_new_child(parent, &bdev, &tmpl);
	if (uaa == nullptr) {
		device_printf(parent, "Device creation failed\n");
		return USBD_INVAL;
	}
	if (usbd_subdevs(dev, 1, 0) != 0) {
		usbd_drop_child(parent, bdev);
		return USBD_NOMEM;
	}
	dev->subdevs[0] = bdev;
	if (device_probe_and_attach(bdev) == 0)
		return USBD_NORMAL_COMPLETION;
	usbd_forget_subdevs(dev);

	int found = 0;
	usbd_status err = usbd_try_configs(parent, dev, port, addr, &bdev, &uaa,
					   &found);
	if (found || err != USBD_NORMAL_COMPLETION) {
		// The pending child for the next interface is not wanted.
		if (bdev != nullptr)
			usbd_drop_child(parent, bdev);
		if (err != USBD_NORMAL_COMPLETION && !found)
			usbd_forget_subdevs(dev);
		return err;
	}
	// The search left the last configuration set; generic drivers start from the first one. A
	// failure here is not fatal, so the result is ignored.
	if (dev->ddesc.bNumConfigurations > 1)
		usbd_set_config_index(dev, 0, 0);
	uaa->usegeneric = 1;
	uaa->configno = UHUB_UNK_CONFIGURATION;
	uaa->ifaceno = UHUB_UNK_INTERFACE;
	uaa->iface = nullptr;
	uaa->ifaces = nullptr;
	uaa->nifaces = 0;
	if (usbd_subdevs(dev, 1, 0) != 0) {
		usbd_drop_child(parent, bdev);
		return USBD_NOMEM;
	}
	dev->subdevs[0] = bdev;
	// The result is ignored on purpose of the return value: a device that no driver wants still
	// counts as attached to the bus. Its driverless child stays in subdevs until disconnect.
	device_probe_and_attach(bdev);
	return USBD_NORMAL_COMPLETION;
}

// ---- taking devices down ----

extern "C" void usb_disconnect_port(struct usbd_port *up, device_t parent)
{
	usbd_device_handle dev = up->device;
	const char *hubname = device_get_nameunit(parent);
	if (dev->subdevs != nullptr) {
		for (int i = 0; dev->subdevs[i] != nullptr; i++) {
			device_t sub = dev->subdevs[i];
			// A child no driver took has no name of its own.
			const char *name = device_get_nameunit(sub);
			printf("%s: at %s", name != nullptr ? name : "unknown", hubname);
			if (up->portno != 0)
				printf(" port %d", up->portno);
			printf(" (addr %d) disconnected\n", dev->address);
			device_detach(sub);
			usbd_drop_child(device_get_parent(sub), sub);
			dev->subdevs[i] = nullptr;
		}
	}
	// Must come before the device is freed, because the event record is filled from it.
	usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
	if (dev->bus->devices[dev->address] == dev)
		dev->bus->devices[dev->address] = nullptr;
	up->device = nullptr;
	usb_free_device(dev);
}

// ---- the information record ----

extern "C" void usbd_fill_deviceinfo(usbd_device_handle dev,
				     struct usb_device_info *di, int usedev)
{
	// Clearing first leaves every unused name and port entry as zero.
	memset(di, 0, sizeof(*di));
	di->udi_bus = (uint8_t)device_get_unit(dev->bus->bdev);
	di->udi_addr = dev->address;
	di->udi_cookie = dev->cookie;
	usbd_devinfo_vp(dev, di->udi_vendor, di->udi_product, usedev);
	usbd_printBCD(di->udi_release, UGETW(dev->ddesc.bcdDevice));
	di->udi_vendorNo = UGETW(dev->ddesc.idVendor);
	di->udi_productNo = UGETW(dev->ddesc.idProduct);
	di->udi_releaseNo = UGETW(dev->ddesc.bcdDevice);
	di->udi_class = dev->ddesc.bDeviceClass;
	di->udi_subclass = dev->ddesc.bDeviceSubClass;
	di->udi_protocol = dev->ddesc.bDeviceProtocol;
	di->udi_config = dev->config;
	// A self-powered device draws nothing from the bus budget, so 0 is reported instead of its
	// configured figure.
	di->udi_power = dev->self_powered ? 0 : dev->power;
	di->udi_speed = dev->speed;
	for (int i = 0; dev->subdevs != nullptr && i < USB_MAX_DEVNAMES &&
			dev->subdevs[i] != nullptr;
	     i++) {
		// A child without a driver leaves an empty name at its index; the later names keep their
		// places.
		if (device_is_attached(dev->subdevs[i]))
			strlcpy(di->udi_devnames[i],
				device_get_nameunit(dev->subdevs[i]),
				USB_MAX_DEVNAMELEN);
	}
	if (dev->hub == nullptr) {
		di->udi_nports = 0;
		return;
	}
	int nports = dev->hub->hubdesc.bNbrPorts;
	// At most 16 ports are described, though udi_nports below gives the full count.
	for (int i = 0; i < nports && i < 16; i++) {
		struct usbd_port *p = &dev->hub->ports[i];
		unsigned s = UGETW(p->status.wPortStatus);
		uint8_t v;
		// An entry is either the address of the attached device or a state code. The tests run
		// from the most specific state down, so a port that is both powered and enabled is
		// reported as enabled.
		if (p->device != nullptr)
			v = p->device->address;
		else if (s & UPS_PORT_ENABLED)
			v = USB_PORT_ENABLED;
		else if (s & UPS_SUSPEND)
			v = USB_PORT_SUSPENDED;
		else if (s & UPS_PORT_POWER)
			v = USB_PORT_POWERED;
		else
			v = USB_PORT_DISABLED;
		di->udi_ports[i] = v;
	}
	di->udi_nports = nports;
}

// A device-attach or -detach event carrying the device's record.
extern "C" void usbd_add_dev_event(int type, usbd_device_handle udev)
{
	// Strings are read from the device only for an attach. On a detach it can no longer answer, so
	// the record falls back on the numeric ids.
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	usbd_fill_deviceinfo(udev, &ue.u.ue_device, USB_EVENT_IS_ATTACH(type));
	usb_add_event(type, &ue);
}

// Writes a reply of want bytes, 1 or 2, with b0 first. If the caller's length is too small,
// neither buf nor *totlen is touched.
static void root_reply(uint8_t *buf, int len, int want, uint8_t b0, int *totlen)
{
	if (len < want)
		return;
	buf[0] = b0;
	if (want > 1)
		buf[1] = 0;
	*totlen = want;
}

// Answers the requests that root hubs handle alike. Returns 1 if the key was handled, with the
// outcome in *st, and 0 if the caller must handle it. *totlen is written only when data is
// returned, so it must be preset.
extern "C" int usb_root_common_request(int key, int value, int len, uint8_t *buf, int *totlen,
				       uint8_t *addr, uint8_t *conf, usbd_status *st)
{
	*st = USBD_NORMAL_COMPLETION;
	switch (key) {
	case 0x0001: // clear and set features, set interface: nothing to do
	case 0x0101:
	case 0x0201:
	case 0x0007:
	case 0x010b:
	case 0x020c:
	case 0x2001:
	case 0x2003:
		return 1;
	case 0x0005:
		// Only a value that can index the bus's device table is stored as the address.
		if (value >= USB_MAX_DEVICES)
			*st = USBD_IOERROR;
		else
			*addr = (uint8_t)value;
		return 1;
	case 0x0009:
		// Only 0 (unconfigured) and 1 are accepted; *conf keeps its old value otherwise.
		if (value != 0 && value != 1)
			*st = USBD_IOERROR;
		else
			*conf = (uint8_t)value;
		return 1;
	case 0x8000: // device status: self powered
		root_reply(buf, len, 2, 1, totlen);
		return 1;
	case 0x8100:
	case 0x8200:
		root_reply(buf, len, 2, 0, totlen);
		return 1;
	case 0x8008:
		root_reply(buf, len, 1, *conf, totlen);
		return 1;
	case 0x810a:
		root_reply(buf, len, 1, 0, totlen);
		return 1;
	case 0xa000: // hub status
		// The length must be exactly 4 here, and any other is an error, while root_reply accepts
		// longer requests and passes over short ones.
		if (len != 4) {
			*st = USBD_IOERROR;
			return 1;
		}
		memset(buf, 0, 4);
		*totlen = 4;
		return 1;
	default:
		return 0;
	}
}
