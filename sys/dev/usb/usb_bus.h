#pragma once
// The "usb" bus driver's soft state and the services it offers the hub
// driver, the host controllers and the tests.

#include "sys/bus.h"
#include "dev/usb/usbdivar.h"

struct cdev;
struct proc;
struct thread;
struct uio;

struct usb_softc {
	device_t sc_dev;
	struct cdev *sc_usbdev;
	TAILQ_ENTRY(usb_softc) sc_coldexplist;
	usbd_bus_handle sc_bus;
	struct usbd_port sc_port;
	struct proc *sc_event_thread;
	uint8_t sc_dying;
	uint8_t sc_oncoldlist;
};

__BEGIN_DECLS
extern struct kobj_class usb_driver;
extern devclass_t usb_devclass;
extern struct cdevsw usb_cdevsw;
extern int usb_nevents;
extern int usb_ndevs;
void usb_discover(struct usb_softc *sc);
int usb_run_task(void);
void usb_run_cold_explore(void);
int usb_setsigno(struct proc *p, int signo);
// Drop every queued event / registration (the tests' clean slate).
void usb_events_flush(void);
void usb_sigps_flush(void);
// The event queue (usb_event.cc) behind the "usb" node.
extern struct proc *usb_async_proc;
void usb_add_event(int type, struct usb_event *uep);
void usb_ctrlr_event(int type, int unit);
int usb_read_event(struct uio *uio, int flag);
int usb_poll_events(int events, struct thread *td);
int usb_event_ioctl(u_long cmd, caddr_t data, struct thread *td);

extern struct kobj_class uhub_driver;
extern devclass_t uhub_devclass;
__END_DECLS

#if defined(__i386__)
static_assert(sizeof(struct usb_softc) == 48);
#endif
