/*
 * Links a transfer to its hardware by plain pointers: a usbd_xfer names its pipe, the pipe its
 * endpoint, interface and device, and the device its bus. Control goes out through two tables,
 * usbd_bus_methods for the controller as a whole and usbd_pipe_methods held by each pipe, so
 * callers need not know which controller they drive. The topology uses the same records: a device
 * can carry a usbd_hub, whose ports point at further devices. Transfers queue on their pipe, and
 * pipes are listed on their interface.
 */
#pragma once
// The records of a USB bus, its devices, interfaces, endpoints, pipes and
// transfers, and the operation tables a host controller fills.

#include "sys/callout.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usb_mem.h"

MALLOC_DECLARE(M_USB);
MALLOC_DECLARE(M_USBDEV);
MALLOC_DECLARE(M_USBHC);

struct usbd_endpoint {
	usb_endpoint_descriptor_t *edesc;
	int refcnt;
	int savedtoggle;
};

struct usbd_bus_methods {
	usbd_status (*open_pipe)(struct usbd_pipe *pipe);
	void (*soft_intr)(void *bus);
	void (*do_poll)(struct usbd_bus *bus);
	usbd_status (*allocm)(struct usbd_bus *bus, usb_dma_t *dma, uint32_t size);
	void (*freem)(struct usbd_bus *bus, usb_dma_t *dma);
	struct usbd_xfer *(*allocx)(struct usbd_bus *bus);
	void (*freex)(struct usbd_bus *bus, struct usbd_xfer *xfer);
};

// No entry takes a bus: a controller reaches its own from a transfer by way of
// xfer->pipe->device->bus.
struct usbd_pipe_methods {
	usbd_status (*transfer)(usbd_xfer_handle xfer);
	usbd_status (*start)(usbd_xfer_handle xfer);
	void (*abort)(usbd_xfer_handle xfer);
	void (*close)(usbd_pipe_handle pipe);
	void (*cleartoggle)(usbd_pipe_handle pipe);
	void (*done)(usbd_xfer_handle xfer);
};

struct usbd_tt {
	struct usbd_hub *hub;
};

struct usbd_port {
	usb_port_status_t status;
	uint16_t power;
	uint8_t portno;
	uint8_t restartcnt;
	struct usbd_device *device;
	struct usbd_device *parent;
	struct usbd_tt *tt;
};

struct uhub_softc;
struct usbd_hub {
	usbd_status (*explore)(usbd_device_handle hub);
	struct uhub_softc *hubsoftc;
	usb_hub_descriptor_t hubdesc;
	// Declared with one element, so further ports need memory allocated behind the record; this
	// must stay the last member.
	struct usbd_port ports[1];
};

struct usb_softc;

#define USBREV_UNKNOWN 0
#define USBREV_PRE_1_0 1
#define USBREV_1_0 2
#define USBREV_1_1 3
#define USBREV_2_0 4
// Indexed by the USBREV_ values above, so the order must match: USBREV_2_0 is 4 and picks "2.0".
#define USBREV_STR {"unknown", "pre 1.0", "1.0", "1.1", "2.0"}

struct usbd_bus {
	device_t bdev;
	const struct usbd_bus_methods *methods;
	uint32_t pipe_size;
	struct usbd_device *root_hub;
	struct usbd_device *devices[USB_MAX_DEVICES];
	uint8_t needs_explore;
	uint8_t use_polling;
	struct usb_softc *usbctl;
	struct usb_device_stats stats;
	int intr_context;
	u_int no_intrs;
	int usbrev;
	bus_dma_tag_t parent_dmatag;
};

struct usbd_device {
	struct usbd_bus *bus;
	struct usbd_pipe *default_pipe;
	uint8_t address;
	uint8_t config;
	uint8_t depth;
	uint8_t speed;
	uint8_t self_powered;
	uint16_t power;
	int16_t langid;
	uint32_t cookie;
	struct usbd_port *powersrc;
	struct usbd_device *myhub;
	struct usbd_port *myhsport;
	// Embedded with its descriptor, not taken from an interface, because USB reads the
	// configuration itself over the default endpoint.
	struct usbd_endpoint def_ep;
	usb_endpoint_descriptor_t def_ep_desc;
	struct usbd_interface *ifaces;
	usb_device_descriptor_t ddesc;
	usb_config_descriptor_t *cdesc;
	const struct usbd_quirks *quirks;
	struct usbd_hub *hub;
	device_t *subdevs;
	uint8_t *ifacenums;
};

struct usbd_interface {
	struct usbd_device *device;
	usb_interface_descriptor_t *idesc;
	int index;
	int altindex;
	struct usbd_endpoint *endpoints;
	void *priv;
	LIST_HEAD(, usbd_pipe) pipes;
};

struct usbd_pipe {
	struct usbd_interface *iface;
	struct usbd_device *device;
	struct usbd_endpoint *endpoint;
	int refcnt;
	uint8_t running;
	uint8_t aborting;
	STAILQ_HEAD(, usbd_xfer) queue;
	LIST_ENTRY(usbd_pipe) next;
	struct usbd_xfer *intrxfer;
	uint8_t repeat;
	int interval;
	const struct usbd_pipe_methods *methods;
};

struct usbd_xfer {
	struct usbd_pipe *pipe;
	void *priv;
	void *buffer;
	uint32_t length;
	uint32_t actlen;
	uint16_t flags;
	uint32_t timeout;
	usbd_status status;
	usbd_callback callback;
	uint8_t done;
	// Meaningful only while rqflags has URQ_REQUEST; usbd_xfer_isread looks here on that
	// condition.
	usb_device_request_t request;
	uint16_t *frlengths;
	int nframes;
	struct usbd_device *device;
	usb_dma_t dmabuf;
	int rqflags;
	// The one link a transfer has, so it can be on a single queue at a time; inserting it twice
	// would corrupt the list.
	STAILQ_ENTRY(usbd_xfer) next;
	void *hcpriv;
	// Lives inside the transfer, so it must not be pending when the transfer's memory is released.
	struct callout timeout_handle;
};

#define URQ_REQUEST 0x01
#define URQ_AUTO_DMABUF 0x10
#define URQ_DEV_DMABUF 0x20

// Quirk flags tested here.
#define UQ_SWAP_UNICODE 0x0002
#define UQ_NO_STRINGS 0x0008
#define UQ_BUS_POWERED 0x0020
#define UQ_HUB_SELF_POWER 0x0200
struct usbd_quirks {
	// An OR of UQ_ bits: a device with UQ_NO_STRINGS and UQ_BUS_POWERED has 0x0008 | 0x0020 =
	// 0x0028.
	uint32_t uq_flags;
};
struct usbd_quirk_entry {
	uint16_t idVendor;
	uint16_t idProduct;
	uint16_t bcdDevice;
	struct usbd_quirks quirks;
};
#define USBD_ANY_RELEASE 0xffff

__BEGIN_DECLS
extern const struct usbd_quirks usbd_no_quirk;
extern const struct usbd_quirk_entry usb_quirks[];
const struct usbd_quirks *usbd_find_quirk(usb_device_descriptor_t *d);

usbd_status usbd_new_device(device_t parent, usbd_bus_handle bus, int depth,
			    int speed, int port, struct usbd_port *up);
usbd_status usbd_probe_and_attach(device_t parent, usbd_device_handle dev,
				  int port, int addr);
usbd_status usbd_reset_port(usbd_device_handle dev, int port,
			    usb_port_status_t *ps);
usbd_status usbd_fill_iface_data(usbd_device_handle dev, int ifaceidx,
				 int altidx);
void usbd_free_iface_data(usbd_device_handle dev, int ifcno);
usbd_status usbd_reload_device_desc(usbd_device_handle dev);
int usbd_getnewaddr(usbd_bus_handle bus);
void usb_disconnect_port(struct usbd_port *up, device_t parent);
void usbd_remove_device(usbd_device_handle dev, struct usbd_port *up);
void usb_free_device(usbd_device_handle dev);
void usbd_start_next(usbd_pipe_handle pipe);
void usbd_do_request_async_cb(usbd_xfer_handle xfer, usbd_private_handle priv,
			      usbd_status status);
extern uint32_t usb_cookie_no;
// A root hub's answer to the standard requests every root hub answers
// alike; returns 0 for a request it leaves to the controller's table.
int usb_root_common_request(int key, int value, int len, uint8_t *buf, int *totlen,
			    uint8_t *addr, uint8_t *conf, usbd_status *st);

// The bus driver ("usb") and the hub driver ("uhub").
extern int uhub_explore_direction;
__END_DECLS

static inline int usbd_xfer_isread(usbd_xfer_handle xfer)
{
	// A control endpoint serves both directions, so the setup packet decides, and the pipe is not
	// touched. The result is the masked bit, not 1: test it for nonzero.
	if (xfer->rqflags & URQ_REQUEST)
		return xfer->request.bmRequestType & UT_READ;
	// Needs pipe, endpoint and edesc all set. Address 0x81 gives 0x80, a read; 0x01 gives 0, a
	// write.
	return xfer->pipe->endpoint->edesc->bEndpointAddress & UE_DIR_IN;
}
