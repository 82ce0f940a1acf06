// The "usb" node's event queue: device, driver and controller events
// from every layer (the bus, the hubs, device set-up and removal), kept
// up to 100, handed to the one reader, with FIOASYNC and the registered
// signals. Below the bus driver and the device code, which post into it.
#include "dev/usb/usbdivar.h"
#include "dev/usb/usb_bus.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Signals 1 to 31 exist (SIGUSR2 is the last).
#define USB_NSIG 32

#define USB_MAX_EVENTS 100

struct usb_event_q {
	struct usb_event ue;
	TAILQ_ENTRY(usb_event_q) next;
};
static_assert(sizeof(struct usb_event_q) == 392);

struct usb_sigp {
	struct proc *proc;
	int signo;
	struct usb_sigp *next;
};

static TAILQ_HEAD(, usb_event_q) usb_events = TAILQ_HEAD_INITIALIZER(usb_events);
int usb_nevents;
static struct selinfo usb_selevent;
struct proc *usb_async_proc;
static struct usb_sigp *usb_sigps;
static eventhandler_tag usb_exit_tag;

// ---- events ----

static struct usb_event_q *usb_take_event(void)
{
	struct usb_event_q *q = TAILQ_FIRST(&usb_events);
	if (q != nullptr) {
		TAILQ_REMOVE(&usb_events, q, next);
		usb_nevents--;
	}
	return q;
}

// A departing device takes its queued driver events with it. Only a
// device-detach event carries a cookie, so only it purges.
static void usb_purge_driver_events(uint32_t cookie)
{
	struct usb_event_q *q, *nq;
	for (q = TAILQ_FIRST(&usb_events); q != nullptr; q = nq) {
		nq = TAILQ_NEXT(q, next);
		if ((q->ue.ue_type == USB_EVENT_DRIVER_ATTACH ||
		     q->ue.ue_type == USB_EVENT_DRIVER_DETACH) &&
		    q->ue.u.ue_driver.ue_cookie == cookie) {
			TAILQ_REMOVE(&usb_events, q, next);
			free(q, M_USBDEV);
			usb_nevents--;
		}
	}
}

static void usb_signal(struct proc *p, int signo)
{
	PROC_LOCK(p);
	psignal(p, signo);
	PROC_UNLOCK(p);
}

extern "C" void usb_add_event(int type, struct usb_event *uep)
{
	auto *ueq = static_cast<struct usb_event_q *>(
		malloc(sizeof(struct usb_event_q), M_USBDEV, M_WAITOK));
	struct timeval tv;
	ueq->ue = *uep;
	ueq->ue.ue_type = type;
	microtime(&tv);
	ueq->ue.ue_sec = (uint32_t)tv.tv_sec;
	ueq->ue.ue_nsec = (uint32_t)tv.tv_usec * 1000;

	if (type == USB_EVENT_DEVICE_DETACH)
		usb_purge_driver_events(uep->u.ue_device.udi_cookie);
	if (usb_nevents >= USB_MAX_EVENTS)
		free(usb_take_event(), M_USBDEV);
	TAILQ_INSERT_TAIL(&usb_events, ueq, next);
	usb_nevents++;
	wakeup(&usb_events);
	selwakeuppri(&usb_selevent, 84);
	if (usb_async_proc != nullptr)
		usb_signal(usb_async_proc, SIGIO);
	for (struct usb_sigp *s = usb_sigps; s != nullptr; s = s->next)
		usb_signal(s->proc, s->signo);
}

extern "C" void usbd_add_drv_event(int type, usbd_device_handle udev,
				   device_t dev)
{
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.u.ue_driver.ue_cookie = udev->cookie;
	strncpy(ue.u.ue_driver.ue_devname, device_get_nameunit(dev),
		sizeof(ue.u.ue_driver.ue_devname));
	usb_add_event(type, &ue);
}

extern "C" void usb_ctrlr_event(int type, int unit)
{
	struct usb_event ue;
	memset(&ue, 0, sizeof(ue));
	ue.u.ue_ctrlr.ue_bus = unit;
	usb_add_event(type, &ue);
}

extern "C" void usb_events_flush(void)
{
	struct usb_event_q *q;
	while ((q = usb_take_event()) != nullptr)
		free(q, M_USBDEV);
}

// ---- signal registrations ----

static void usb_sigp_remove(struct proc *p)
{
	for (struct usb_sigp **pp = &usb_sigps; *pp != nullptr; pp = &(*pp)->next) {
		struct usb_sigp *s = *pp;
		if (s->proc == p) {
			*pp = s->next;
			free(s, M_USBDEV);
			return;
		}
	}
}

static void usb_proc_exit(void *, struct proc *p)
{
	mtx_lock(&Giant);
	usb_sigp_remove(p);
	mtx_unlock(&Giant);
}

extern "C" int usb_setsigno(struct proc *p, int signo)
{
	// The number reaches psignal on every event: refuse it here.
	if (signo < 1 || signo >= USB_NSIG)
		return EINVAL;
	usb_sigp_remove(p);
	if (usb_exit_tag == nullptr)
		usb_exit_tag = EVENTHANDLER_REGISTER(process_exit, usb_proc_exit,
						     nullptr, 10000);
	auto *s = static_cast<struct usb_sigp *>(
		malloc(sizeof(struct usb_sigp), M_USBDEV, M_NOWAIT));
	if (s == nullptr)
		return ENOMEM;
	s->proc = p;
	s->signo = signo;
	s->next = usb_sigps;
	usb_sigps = s;
	return 0;
}

extern "C" void usb_sigps_flush(void)
{
	while (usb_sigps != nullptr)
		usb_sigp_remove(usb_sigps->proc);
}

// The oldest event for the "usb" node's reader, waiting for one unless
// IO_NDELAY.
extern "C" int usb_read_event(struct uio *uio, int flag)
{
	struct usb_event_q *q;
	int error = 0;
	while ((q = usb_take_event()) == nullptr) {
		if (flag & IO_NDELAY)
			return EWOULDBLOCK;
		error = tsleep(&usb_events, 84 | PCATCH, "usbrea", 0);
		if (error != 0)
			return error;
	}
	error = uiomove(&q->ue, sizeof(q->ue), uio);
	free(q, M_USBDEV);
	return error;
}

extern "C" int usb_poll_events(int events, struct thread *td)
{
	int revents = 0, mask = POLLIN | POLLRDNORM;
	if (usb_nevents > 0)
		revents |= events & mask;
	if (revents == 0 && (events & mask))
		selrecord(td, &usb_selevent);
	return revents;
}

extern "C" int usb_event_ioctl(u_long cmd, caddr_t data, struct thread *td)
{
	switch (cmd) {
	case FIONBIO:
		return 0;
	case FIOASYNC:
		usb_async_proc = *(int *)data ? td->td_proc : nullptr;
		return 0;
	default:
		return EINVAL;
	}
}
