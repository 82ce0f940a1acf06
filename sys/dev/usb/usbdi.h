/*
 * Declares the contract between USB device drivers and host controller drivers. A device driver
 * opens a pipe on an interface, allocates and sets up a transfer, submits it, and learns the
 * result from a callback or a synchronous return. On the other side a controller queues transfers
 * with usb_insert_transfer and reports their end through usb_transfer_complete. Control requests
 * and descriptor lookups have helpers that hide those steps. Records are reached through pointer
 * handles, and usbd_status carries results throughout. The functions have C linkage.
 */
#pragma once
// The USB driver interface: status codes, the calls drivers and host
// controllers make, and the records behind them (usbdivar.h).

#include "sys/types.h"
#include "sys/bus.h"
#include "sys/queue.h"
#include "dev/usb/usb.h"

// The records are just declared here, so code that includes this header alone can pass handles
// around but not look inside them.
struct usbd_bus;
struct usbd_device;
struct usbd_interface;
struct usbd_pipe;
struct usbd_xfer;
struct usbd_port;
typedef struct usbd_bus *usbd_bus_handle;
typedef struct usbd_device *usbd_device_handle;
typedef struct usbd_interface *usbd_interface_handle;
typedef struct usbd_pipe *usbd_pipe_handle;
typedef struct usbd_xfer *usbd_xfer_handle;
// The caller's own pointer, stored in the xfer and handed back to the callback unchanged.
typedef void *usbd_private_handle;

// The values index usbd_error_strs, so a new code needs its string at the same position.
typedef enum {
	USBD_NORMAL_COMPLETION = 0,
	// Not a failure: the controller has accepted the transfer and completion will follow. Callers
	// that submit asynchronously must accept it next to USBD_NORMAL_COMPLETION.
	USBD_IN_PROGRESS,
	USBD_PENDING_REQUESTS,
	// The state usbd_setup_xfer leaves a transfer in.
	USBD_NOT_STARTED,
	USBD_INVAL,
	USBD_NOMEM,
	// Also returned by usbd_transfer while its pipe is being aborted.
	USBD_CANCELLED,
	USBD_BAD_ADDRESS,
	USBD_IN_USE,
	USBD_NO_ADDR,
	USBD_SET_ADDR_FAILED,
	USBD_NO_POWER,
	USBD_TOO_DEEP,
	USBD_IOERROR,
	USBD_NOT_CONFIGURED,
	USBD_TIMEOUT,
	// Fewer bytes arrived than were asked for and the transfer lacked USBD_SHORT_XFER_OK.
	USBD_SHORT_XFER,
	USBD_STALLED,
	// A signal ended the wait in usbd_bulk_transfer or usbd_intr_transfer, and the pipe was
	// aborted.
	USBD_INTERRUPTED,
	// Number of codes, not a status: it bounds the table lookup in usbd_errstr and has to stay
	// last.
	USBD_ERROR_MAX
} usbd_status;

// Runs from usb_transfer_complete with the xfer, its private pointer and the final status. For a
// transfer that does not repeat, it may free the xfer.
typedef void (*usbd_callback)(usbd_xfer_handle, usbd_private_handle, usbd_status);

// Transfer flags.
#define USBD_NO_COPY 0x01
// The submitter sleeps until completion, so this must not be used where sleeping is forbidden,
// unless the bus is polling.
#define USBD_SYNCHRONOUS 0x02
// Without this a read of 64 bytes that returns 8 ends as USBD_SHORT_XFER; with it the status stays
// normal and the count says 8.
#define USBD_SHORT_XFER_OK 0x04
#define USBD_FORCE_SHORT_XFER 0x08

#define USBD_DEFAULT_TIMEOUT 5000
// Passed for isochronous and repeating interrupt transfers, which may stay pending for any length
// of time.
#define USBD_NO_TIMEOUT 0
// Negative, so it cannot be mistaken for a real polling interval.
#define USBD_DEFAULT_INTERVAL (-1)
// A flag for opening pipes, not for transfers: it shares the value 0x01 with USBD_NO_COPY. Since
// usbd_open_pipe_intr passes its flags to the transfer, 0x01 means USBD_NO_COPY there.
#define USBD_EXCLUSIVE_USE 0x01

// In a match table this product value accepts any product of the entry's vendor.
#define USB_PRODUCT_ANY 0xffff
// Configuration and interface numbers in descriptors are unsigned bytes, so -1 cannot equal a real
// one.
#define UHUB_UNK_CONFIGURATION (-1)
#define UHUB_UNK_INTERFACE (-1)

// The probe answers of the USB drivers.
#define UMATCH_NONE ENXIO

// What a candidate child driver is offered (its instance variables).
struct usb_attach_arg {
	int port;
	int configno;
	int ifaceno;
	int vendor;
	int product;
	int release;
	int matchlvl;
	usbd_device_handle device;
	usbd_interface_handle iface;
	int usegeneric;
	usbd_interface_handle *ifaces;
	int nifaces;
};

// A unit of deferred work: fun is to be called with arg. The link is part of the record, so a task
// can be on one queue at a time and its memory must stay valid while it is queued.
struct usb_task {
	TAILQ_ENTRY(usb_task) next;
	void (*fun)(void *);
	void *arg;
	// Shows whether the task is queued. The usb_init_task macro clears it, so that macro must not
	// be applied to a task still on a queue.
	uint8_t onqueue;
};

__BEGIN_DECLS
extern const char *const usbd_error_strs[];
const char *usbd_errstr(usbd_status err);

usbd_xfer_handle usbd_alloc_xfer(usbd_device_handle dev);
usbd_status usbd_free_xfer(usbd_xfer_handle xfer);
void *usbd_alloc_buffer(usbd_xfer_handle xfer, uint32_t size);
void *usbd_get_buffer(usbd_xfer_handle xfer);
// Needed just to drop the buffer early, as usbd_free_xfer releases one that is still attached.
void usbd_free_buffer(usbd_xfer_handle xfer);
void usbd_setup_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe,
		     usbd_private_handle priv, void *buffer, uint32_t length,
		     uint16_t flags, uint32_t timeout, usbd_callback cb);
void usbd_setup_default_xfer(usbd_xfer_handle xfer, usbd_device_handle dev,
			     usbd_private_handle priv, uint32_t timeout,
			     const usb_device_request_t *req, void *buffer,
			     uint32_t length, uint16_t flags, usbd_callback cb);
void usbd_setup_isoc_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe,
			  usbd_private_handle priv, uint16_t *frlengths,
			  uint32_t nframes, uint16_t flags, usbd_callback cb);
// The output pointers may be null for values the caller does not want.
void usbd_get_xfer_status(usbd_xfer_handle xfer, usbd_private_handle *priv,
			  void **buffer, uint32_t *count, usbd_status *status);
usbd_status usbd_transfer(usbd_xfer_handle xfer);
usbd_status usbd_sync_transfer(usbd_xfer_handle xfer);
// For controllers: USBD_NORMAL_COMPLETION here means that the pipe was idle and the transfer
// should be started now.
usbd_status usb_insert_transfer(usbd_xfer_handle xfer);
void usb_transfer_complete(usbd_xfer_handle xfer);

usbd_status usbd_open_pipe(usbd_interface_handle iface, uint8_t address,
			   uint8_t flags, usbd_pipe_handle *pipe);
usbd_status usbd_open_pipe_ival(usbd_interface_handle iface, uint8_t address,
				uint8_t flags, usbd_pipe_handle *pipe, int ival);
usbd_status usbd_open_pipe_intr(usbd_interface_handle iface, uint8_t address,
				uint8_t flags, usbd_pipe_handle *pipe,
				usbd_private_handle priv, void *buffer,
				uint32_t length, usbd_callback cb, int ival);
usbd_status usbd_setup_pipe(usbd_device_handle dev, usbd_interface_handle iface,
			    struct usbd_endpoint *ep, int ival,
			    usbd_pipe_handle *pipe);
// Call usbd_abort_pipe first if transfers may still be queued.
usbd_status usbd_close_pipe(usbd_pipe_handle pipe);
usbd_status usbd_abort_pipe(usbd_pipe_handle pipe);
usbd_status usbd_abort_default_pipe(usbd_device_handle dev);
void usbd_kill_pipe(usbd_pipe_handle pipe);
void usbd_clear_endpoint_toggle(usbd_pipe_handle pipe);
usbd_status usbd_clear_endpoint_stall(usbd_pipe_handle pipe);
usbd_status usbd_clear_endpoint_stall_async(usbd_pipe_handle pipe);

usbd_status usbd_do_request(usbd_device_handle dev, usb_device_request_t *req,
			    void *data);
usbd_status usbd_do_request_flags(usbd_device_handle dev,
				  usb_device_request_t *req, void *data,
				  uint16_t flags, int *actlen, uint32_t timo);
usbd_status usbd_do_request_flags_pipe(usbd_device_handle dev,
				       usbd_pipe_handle pipe,
				       usb_device_request_t *req, void *data,
				       uint16_t flags, int *actlen,
				       uint32_t timo);
usbd_status usbd_do_request_async(usbd_device_handle dev,
				  usb_device_request_t *req, void *data);
// Sleeps until the transfer ends or a signal arrives. size is read as the wanted length and
// written back as the actual one.
usbd_status usbd_bulk_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe,
			       uint16_t flags, uint32_t timeout, void *buf,
			       uint32_t *size, const char *lbl);
usbd_status usbd_intr_transfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe,
			       uint16_t flags, uint32_t timeout, void *buf,
			       uint32_t *size, const char *lbl);

// Standard requests.
usbd_status usbd_get_desc(usbd_device_handle dev, int type, int index,
			  int len, void *desc);
usbd_status usbd_get_device_desc(usbd_device_handle dev,
				 usb_device_descriptor_t *d);
usbd_status usbd_get_config_desc(usbd_device_handle dev, int confidx,
				 usb_config_descriptor_t *d);
usbd_status usbd_get_config_desc_full(usbd_device_handle dev, int conf,
				      void *d, int size);
usbd_status usbd_get_device_status(usbd_device_handle dev, usb_status_t *st);
usbd_status usbd_get_hub_status(usbd_device_handle dev, void *st);
usbd_status usbd_get_port_status(usbd_device_handle dev, int port,
				 usb_port_status_t *ps);
usbd_status usbd_set_address(usbd_device_handle dev, int addr);
usbd_status usbd_get_config(usbd_device_handle dev, uint8_t *conf);
usbd_status usbd_set_hub_feature(usbd_device_handle dev, int sel);
usbd_status usbd_clear_hub_feature(usbd_device_handle dev, int sel);
usbd_status usbd_set_port_feature(usbd_device_handle dev, int port, int sel);
usbd_status usbd_clear_port_feature(usbd_device_handle dev, int port, int sel);
usbd_status usbd_get_report_descriptor(usbd_device_handle dev, int ifcno,
				       int size, void *d);
usbd_status usbd_set_config(usbd_device_handle dev, int conf);

// Descriptors.
struct usbd_desc_iter {
	// Start of the next descriptor to return; null when the device has no configuration.
	const uByte *cur;
	// One past the last byte of the configuration, taken from its wTotalLength.
	const uByte *end;
};
void usb_desc_iter_init(usbd_device_handle dev, struct usbd_desc_iter *iter);
const usb_descriptor_t *usb_desc_iter_next(struct usbd_desc_iter *iter);
const usb_descriptor_t *usb_find_desc(usbd_device_handle dev, int type,
				      int subtype);
int usbd_get_no_alts(usb_config_descriptor_t *cdesc, int ifaceno);
usb_endpoint_descriptor_t *
usbd_interface2endpoint_descriptor(usbd_interface_handle iface, uint8_t index);
usb_endpoint_descriptor_t *
usbd_get_endpoint_descriptor(usbd_interface_handle iface, uint8_t address);
usbd_status usbd_endpoint_count(usbd_interface_handle iface, uint8_t *count);
usbd_status usbd_interface_count(usbd_device_handle dev, uint8_t *count);
usbd_status usbd_device2interface_handle(usbd_device_handle dev,
					 uint8_t ifaceno,
					 usbd_interface_handle *iface);
usb_config_descriptor_t *usbd_get_config_descriptor(usbd_device_handle dev);
usb_device_descriptor_t *usbd_get_device_descriptor(usbd_device_handle dev);
usb_interface_descriptor_t *
usbd_get_interface_descriptor(usbd_interface_handle iface);
usbd_device_handle usbd_interface2device_handle(usbd_interface_handle iface);
usbd_device_handle usbd_pipe2device_handle(usbd_pipe_handle pipe);
int usbd_get_interface_altindex(usbd_interface_handle iface);
int usbd_get_speed(usbd_device_handle dev);
const struct usbd_quirks *usbd_get_quirks(usbd_device_handle dev);
const void *usb_match_device(const void *tbl, size_t nentries, size_t sz,
			     uint16_t vendor, uint16_t product);

// Sleeps, or spins when the bus is polling or the system is still starting up, so the wait is at
// least ms.
void usb_delay_ms(usbd_bus_handle bus, u_int ms);
void usbd_delay_ms(usbd_device_handle dev, u_int ms);
// Calls nest, so switching polling on and off must be balanced.
void usbd_set_polling(usbd_device_handle dev, int on);
void usbd_dopoll(usbd_interface_handle iface);
void usb_detach_wait(device_t dv);
void usb_detach_wakeup(device_t dv);
int usbd_ratecheck(int *last);
void usbd_init(void);
void usbd_finish(void);
int usbd_driver_load(struct module *mod, int what, void *arg);

// Enumeration and configuration.
usbd_status usbd_set_config_no(usbd_device_handle dev, int no, int msg);
usbd_status usbd_set_config_index(usbd_device_handle dev, int index, int msg);
usbd_status usbd_set_interface(usbd_interface_handle iface, int altidx);
usbd_status usbd_get_interface(usbd_interface_handle iface, uint8_t *aiface);
usb_interface_descriptor_t *usbd_find_idesc(usb_config_descriptor_t *cd,
					    int ifaceidx, int altidx);
usb_endpoint_descriptor_t *usbd_find_edesc(usb_config_descriptor_t *cd,
					   int ifaceidx, int altidx,
					   int endptidx);
usbd_status usbd_get_string(usbd_device_handle dev, int si, char *buf);
usbd_status usbd_get_string_desc(usbd_device_handle dev, int sindex,
				 int langid, usb_string_descriptor_t *sdesc,
				 int *sizep);
void usbd_devinfo(usbd_device_handle dev, int showclass, char *cp);
void usbd_devinfo_vp(usbd_device_handle dev, char *v, char *p, int usedev);
int usbd_printBCD(char *cp, int bcd);
void usbd_fill_deviceinfo(usbd_device_handle dev, struct usb_device_info *di,
			  int usedev);

// The bus driver's services.
void usb_needs_explore(usbd_device_handle dev);
void usb_add_task(usbd_device_handle dev, struct usb_task *task);
void usb_rem_task(usbd_device_handle dev, struct usb_task *task);
void usb_schedsoftintr(usbd_bus_handle bus);
void usbd_add_dev_event(int type, usbd_device_handle dev);
void usbd_add_drv_event(int type, usbd_device_handle dev, device_t dv);
__END_DECLS

#define usb_init_task(t, f, a) ((t)->fun = (f), (t)->arg = (a), (t)->onqueue = 0)
