// The "usb" bus driver: the root hub, exploration from a thread per bus,
// the shared "usbtask" thread and the "usb%d" and "usb" nodes through
// which user space reads events (queued in usb_event.cc), sends control
// requests and asks for device information and statistics.
#include "dev/usb/usbdivar.h"
#include "dev/usb/usb_bus.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"

SYSCTL_NODE(_hw, OID_AUTO, usb, CTLFLAG_RW, nullptr, "USB debugging");

// Minor of the shared event node; every other minor is a bus unit number, so the entry points
// branch on this value first.
#define USB_DEV_MINOR 255

static int usb_dev_open;
// The list head's address is also the channel the task thread sleeps on. The functions that change
// the list take no lock themselves; the threads and the nodes here run under Giant.
static TAILQ_HEAD(, usb_task) usb_all_tasks = TAILQ_HEAD_INITIALIZER(usb_all_tasks);
static int usb_taskcreated;
static struct proc *usb_task_thread_proc;
// Count of attached buses. It also keeps the task thread alive: its loop ends once this reaches
// zero.
int usb_ndevs;
// Buses found while cold that still wait for their first exploration; sc_oncoldlist in the softc
// tells whether a bus is linked here.
static TAILQ_HEAD(, usb_softc) usb_coldexplist =
	TAILQ_HEAD_INITIALIZER(usb_coldexplist);
static struct cdev *usb_dev;
devclass_t usb_devclass;

static const char *const usbrev_str[] = USBREV_STR;

static d_open_t usbopen;
static d_close_t usbclose;
static d_read_t usbread;
static d_ioctl_t usbioctl;
static d_poll_t usbpoll;

struct cdevsw usb_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	// Has the kernel hold Giant around these entry points, which serializes them with the two
	// kinds of thread below.
	c.d_flags = D_NEEDGIANT;
	c.d_name = "usb";
	c.d_open = usbopen;
	c.d_close = usbclose;
	c.d_read = usbread;
	c.d_ioctl = usbioctl;
	c.d_poll = usbpoll;
	return c;
}();

// ---- tasks and exploration ----

extern "C" void usb_add_task(usbd_device_handle, struct usb_task *task)
{
	// A task links through its own next field, so it can be queued only once; a second add before
	// it runs changes nothing.
	if (!task->onqueue) {
		TAILQ_INSERT_TAIL(&usb_all_tasks, task, next);
		task->onqueue = 1;
	}
	wakeup(&usb_all_tasks);
}

extern "C" void usb_rem_task(usbd_device_handle, struct usb_task *task)
{
	if (task->onqueue) {
		TAILQ_REMOVE(&usb_all_tasks, task, next);
		task->onqueue = 0;
	}
}

extern "C" int usb_run_task(void)
{
	struct usb_task *task = TAILQ_FIRST(&usb_all_tasks);
	if (task == nullptr)
		return 0;
	TAILQ_REMOVE(&usb_all_tasks, task, next);
	// Cleared before the call, so the function may queue its own task again. Nothing reads the
	// task after the call either.
	task->onqueue = 0;
	task->fun(task->arg);
	return 1;
}

extern "C" void usb_discover(struct usb_softc *sc)
{
	while (sc->sc_bus->needs_explore && !sc->sc_dying) {
		// Cleared before exploring: a change reported during the pass sets it again and the loop
		// makes another pass. Clearing it afterwards would lose that change.
		sc->sc_bus->needs_explore = 0;
		struct usbd_device *rh = sc->sc_bus->root_hub;
		if (rh != nullptr && rh->hub != nullptr)
			rh->hub->explore(rh);
	}
}

extern "C" void usb_needs_explore(usbd_device_handle dev)
{
	// The flag goes up before the wakeup, because the woken thread tests it in usb_discover and
	// would otherwise go back to sleep.
	dev->bus->needs_explore = 1;
	wakeup(&dev->bus->needs_explore);
}

extern "C" void usb_schedsoftintr(usbd_bus_handle bus)
{
	// Runs the controller's handler directly in the caller's context; nothing is deferred.
	bus->methods->soft_intr(bus);
}

static void usb_event_thread(void *arg)
{
	auto *sc = static_cast<struct usb_softc *>(arg);
	mtx_lock(&Giant);
	usb_delay_ms(sc->sc_bus, 500);
	// Forces a first pass even if no hub has reported a change yet.
	sc->sc_bus->needs_explore = 1;
	usb_discover(sc);
	while (!sc->sc_dying) {
		usb_discover(sc);
		// Sleeps until usb_needs_explore or detach wakes it, or for 60 seconds. After a plain
		// timeout the flag is still 0 and usb_discover does nothing.
		tsleep(&sc->sc_bus->needs_explore, 92, "usbevt", hz * 60);
	}
	// usb_detach sleeps on sc until this point and then continues the teardown, so sc must not be
	// touched after the wakeup.
	sc->sc_event_thread = nullptr;
	wakeup(sc);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

static void usb_task_thread(void *)
{
	mtx_lock(&Giant);
	while (usb_ndevs > 0) {
		// Sleeps without a timeout, so both a new task and the last detach have to wake it. In the
		// second case the queue may be empty, and usb_run_task just returns 0.
		if (TAILQ_EMPTY(&usb_all_tasks))
			tsleep(&usb_all_tasks, 92, "usbtsk", 0);
		usb_run_task();
	}
	usb_taskcreated = 0;
	usb_task_thread_proc = nullptr;
	wakeup(&usb_taskcreated);
	mtx_unlock(&Giant);
	kthread_exit(0);
}

static void usb_create_event_thread(struct usb_softc *sc)
{
	if (kthread_create(usb_event_thread, sc, &sc->sc_event_thread,
			   RFHIGHPID, 0, "%s", device_get_nameunit(sc->sc_dev))) {
		printf("%s: unable to create event thread for\n",
		       device_get_nameunit(sc->sc_dev));
		panic("usb_create_event_thread");
	}
	// One task thread serves all buses, so only the first bus to attach starts it. The flag is set
	// before the creation, which keeps a later caller from starting a second one.
	if (!usb_taskcreated) {
		usb_taskcreated = 1;
		if (kthread_create(usb_task_thread, nullptr, &usb_task_thread_proc,
				   RFHIGHPID, 0, "usbtask")) {
			printf("unable to create task thread\n");
			panic("usb_create_event_thread task");
		}
	}
}

static void usb_cold_explore(void *)
{
	struct usb_softc *sc;
	while ((sc = TAILQ_FIRST(&usb_coldexplist)) != nullptr) {
		// Unlinked, with the flag cleared, before the bus is used, so a later detach doesn't
		// remove it a second time and the loop always advances.
		TAILQ_REMOVE(&usb_coldexplist, sc, sc_coldexplist);
		sc->sc_oncoldlist = 0;
		struct usbd_device *rh = sc->sc_bus->root_hub;
		if (rh == nullptr || rh->hub == nullptr || sc->sc_dying)
			continue;
		// A counter rather than a flag, so nested users of polling can each undo just their own
		// step.
		sc->sc_bus->use_polling++;
		rh->hub->explore(rh);
		sc->sc_bus->use_polling--;
	}
}
SYSINIT(usb_cold_explore, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, usb_cold_explore,
	nullptr);

extern "C" void usb_run_cold_explore(void)
{
	usb_cold_explore(nullptr);
}

// ---- the bus driver ----

static int usb_match(device_t)
{
	// A negative probe result is a successful bid, not an error; among competing drivers the value
	// nearest zero wins.
	return -140;
}

// Creates the root hub; 0, or ENXIO when the root device is not a hub.
static int usb_root_hub(struct usb_softc *sc, int speed)
{
	usbd_bus_handle bus = sc->sc_bus;
	usbd_status err = usbd_new_device(sc->sc_dev, bus, 0, speed, 0, &sc->sc_port);
	if (err != USBD_NORMAL_COMPLETION) {
		printf("%s: root hub problem, error=%d\n",
		       device_get_nameunit(sc->sc_dev), err);
		// Still reports success: attach goes on and creates the nodes, but the dying mark makes
		// the event thread quit without exploring and opens of the bus node fail with EIO.
		sc->sc_dying = 1;
		return 0;
	}
	struct usbd_device *dev = sc->sc_port.device;
	if (dev->hub == nullptr) {
		sc->sc_dying = 1;
		printf("%s: root device is not a hub\n",
		       device_get_nameunit(sc->sc_dev));
		usb_disconnect_port(&sc->sc_port, sc->sc_dev);
		return ENXIO;
	}
	// Set only once the device is known to be a hub; usb_discover and usb_cold_explore skip a bus
	// whose root_hub is null.
	bus->root_hub = dev;
	if (cold) {
		// While cold, a high-speed bus is explored right here and slower ones are queued for
		// usb_cold_explore.
		if (speed == USB_SPEED_HIGH) {
			dev->hub->explore(dev);
		} else {
			TAILQ_INSERT_TAIL(&usb_coldexplist, sc, sc_coldexplist);
			sc->sc_oncoldlist = 1;
		}
	}
	return 0;
}

static int usb_attach(device_t self)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	auto *bus = static_cast<usbd_bus_handle>(device_get_ivars(self));
	sc->sc_dev = self;
	usbd_init();
	sc->sc_bus = bus;
	bus->usbctl = sc;
	sc->sc_port.power = USB_MAX_POWER;
	sc->sc_port.portno = 0;

	// Keeps the index inside usbrev_str: a revision outside the known range prints entry 0, and
	// the switch below then refuses it.
	int rev = bus->usbrev >= 0 && bus->usbrev <= USBREV_2_0 ? bus->usbrev : 0;
	printf("%s", device_get_nameunit(self));
	printf(": USB revision %s", usbrev_str[rev]);
	int speed;
	switch (bus->usbrev) {
	case USBREV_1_0:
	case USBREV_1_1:
		speed = USB_SPEED_FULL;
		break;
	case USBREV_2_0:
		speed = USB_SPEED_HIGH;
		break;
	default:
		printf(", not supported\n");
		sc->sc_dying = 1;
		// Each failing return gives back the usbd_init made above; on success usb_detach does so.
		usbd_finish();
		return ENXIO;
	}
	printf("\n");

	// Remembered so that the decrement below matches the increment even if cold changes in
	// between.
	int polled = cold;
	if (polled)
		bus->use_polling++;
	// Posted before the root hub is set up, so a reader sees the controller arrive ahead of its
	// devices.
	usb_ctrlr_event(USB_EVENT_CTRLR_ATTACH, device_get_unit(self));
	int error = usb_root_hub(sc, speed);
	if (polled)
		bus->use_polling--;
	if (error != 0) {
		usbd_finish();
		return error;
	}
	// Must precede the thread creation: a task thread that finds the count at 0 leaves its loop at
	// once.
	usb_ndevs++;
	usb_create_event_thread(sc);
	sc->sc_usbdev = make_dev(&usb_cdevsw, device_get_unit(self), 0, 5, 0660,
				 "usb%d", device_get_unit(self));
	// The first bus creates the shared node and the last one to detach destroys it.
	if (usb_dev == nullptr)
		usb_dev = make_dev(&usb_cdevsw, USB_DEV_MINOR, 0, 5, 0660, "usb");
	return 0;
}

static int usb_detach(device_t self)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	// Comes first, since the event thread and usb_discover test it to stop; the wakeup further
	// down would otherwise only start another round.
	sc->sc_dying = 1;
	// A bus left on the list would have usb_cold_explore follow a softc that is gone.
	if (sc->sc_oncoldlist) {
		TAILQ_REMOVE(&usb_coldexplist, sc, sc_coldexplist);
		sc->sc_oncoldlist = 0;
	}
	if (sc->sc_port.device != nullptr)
		usb_disconnect_port(&sc->sc_port, self);
	sc->sc_bus->root_hub = nullptr;
	if (sc->sc_event_thread != nullptr) {
		wakeup(&sc->sc_bus->needs_explore);
		// Sleeping releases Giant, which the event thread needs in order to finish. It answers
		// with wakeup(sc), and after 60 seconds detach carries on regardless.
		if (tsleep(sc, 92, "usbdet", hz * 60))
			printf("%s: event thread didn't die\n",
			       device_get_nameunit(self));
	}
	if (sc->sc_usbdev != nullptr) {
		destroy_dev(sc->sc_usbdev);
		sc->sc_usbdev = nullptr;
	}
	if (--usb_ndevs == 0) {
		if (usb_dev != nullptr) {
			destroy_dev(usb_dev);
			usb_dev = nullptr;
		}
		// With the count now 0, the woken task thread ends its loop and signals usb_taskcreated.
		wakeup(&usb_all_tasks);
		if (usb_taskcreated && usb_task_thread_proc != nullptr &&
		    tsleep(&usb_taskcreated, 92, "usbtdt", hz * 60))
			printf("usb task thread didn't die\n");
		if (usb_task_thread_proc == nullptr)
			usb_taskcreated = 0;
	}
	usbd_finish();
	usb_ctrlr_event(USB_EVENT_CTRLR_DETACH, device_get_unit(self));
	return 0;
}

static void usb_child_detached(device_t self, device_t)
{
	auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
	// Drops the pointer when the child goes, so usb_detach doesn't disconnect a device that has
	// already left. The bus has a single port, hence no check of which child it was.
	sc->sc_port.device = nullptr;
}

// ---- the nodes ----

static struct usb_softc *usb_unit_softc(int unit)
{
	return static_cast<struct usb_softc *>(
		devclass_get_softc(usb_devclass, unit));
}

static int usbopen(struct cdev *dev, int, int, struct thread *)
{
	int unit = minor(dev);
	if (unit == USB_DEV_MINOR) {
		if (usb_dev_open)
			return EBUSY;
		usb_dev_open = 1;
		// A new opener starts without a SIGIO target and has to ask for one with FIOASYNC.
		usb_async_proc = nullptr;
		return 0;
	}
	struct usb_softc *sc = usb_unit_softc(unit);
	if (sc == nullptr)
		return ENXIO;
	if (sc->sc_dying)
		return EIO;
	return 0;
}

static int usbclose(struct cdev *dev, int, int, struct thread *)
{
	if (minor(dev) == USB_DEV_MINOR) {
		usb_async_proc = nullptr;
		usb_dev_open = 0;
	}
	return 0;
}

static int usbread(struct cdev *dev, struct uio *uio, int flag)
{
	if (minor(dev) != USB_DEV_MINOR)
		return ENODEV;
	// A read takes exactly one whole record of 384 bytes; asking for 383 or 768 fails here, before
	// any event leaves the queue.
	if (uio->uio_resid != sizeof(struct usb_event))
		return EINVAL;
	return usb_read_event(uio, flag);
}

static int usb_request_ioctl(usbd_bus_handle bus, struct usb_ctl_request *ur)
{
	int len = UGETW(ur->ucr_request.wLength);
	if (len > 32768)
		return EINVAL;
	int addr = ur->ucr_addr;
	// The address comes from user space and indexes the array, so the range test has to stand
	// before the lookup: 127 may pass, 128 may not.
	if (addr < 0 || addr >= USB_MAX_DEVICES || bus->devices[addr] == nullptr)
		return EINVAL;
	int out = !(ur->ucr_request.bmRequestType & UT_READ);
	void *ptr = nullptr;
	int error = 0;
	if (len != 0) {
		// Zeroed: a short IN reply leaves no kernel bytes behind.
		ptr = malloc((size_t)len, M_TEMP, M_WAITOK | M_ZERO);
		if (out && (error = copyin(ur->ucr_data, ptr, (size_t)len)) != 0)
			goto ret;
	}
	// Only the short-transfer flag: no-copy would hand back a buffer the
	// transfer never filled.
	if (usbd_do_request_flags(bus->devices[addr], &ur->ucr_request, ptr,
				  (uint16_t)(ur->ucr_flags & USBD_SHORT_XFER_OK),
				  &ur->ucr_actlen,
				  USBD_DEFAULT_TIMEOUT) != USBD_NORMAL_COMPLETION) {
		error = EIO;
		goto ret;
	}
	// Copies the full wLength, not the received length. If 18 of 64 bytes arrive, the other 46
	// reach the caller as zeros.
	if (len != 0 && !out)
		error = copyout(ptr, ur->ucr_data, (size_t)len);
ret:
	// Reached on success and on failure alike; for a request without data ptr is null, which free
	// accepts.
	free(ptr, M_TEMP);
	return error;
}


static int usbioctl(struct cdev *devt, u_long cmd, caddr_t data, int,
		    struct thread *td)
{
	int unit = minor(devt);
	if (unit == USB_DEV_MINOR)
		return usb_event_ioctl(cmd, data, td);
	struct usb_softc *sc = usb_unit_softc(unit);
	// Checked again on each call, because the bus may have started to detach after the node was
	// opened.
	if (sc == nullptr || sc->sc_dying)
		return EIO;
	usbd_bus_handle bus = sc->sc_bus;
	switch (cmd) {
	case USB_REQUEST:
		return usb_request_ioctl(bus, (struct usb_ctl_request *)data);
	case USB_DISCOVER:
		return 0;
	case USB_DEVICEINFO: {
		auto *di = (struct usb_device_info *)data;
		int addr = di->udi_addr;
		// The address is read from the same record that is filled below. A caller scanning 1 to
		// 127 gets ENXIO for an unused address and EINVAL only outside the range.
		if (addr < 1 || addr >= USB_MAX_DEVICES)
			return EINVAL;
		if (bus->devices[addr] == nullptr)
			return ENXIO;
		usbd_fill_deviceinfo(bus->devices[addr], di, 1);
		return 0;
	}
	case USB_DEVICESTATS:
		*(struct usb_device_stats *)data = bus->stats;
		return 0;
	case USB_SETSIGNO:
		return usb_setsigno(td->td_proc, *(int *)data);
	default:
		return EINVAL;
	}
}

static int usbpoll(struct cdev *dev, int events, struct thread *td)
{
	// A bus node never reports readiness, as only the shared node has events to read.
	if (minor(dev) != USB_DEV_MINOR)
		return 0;
	return usb_poll_events(events, td);
}

static kobj_method_t usb_methods[] = {
	KOBJMETHOD(device_probe, usb_match),
	KOBJMETHOD(device_attach, usb_attach),
	KOBJMETHOD(device_detach, usb_detach),
	KOBJMETHOD(bus_child_detached, usb_child_detached),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	{nullptr, nullptr}};

struct kobj_class usb_driver = {"usb", usb_methods, sizeof(struct usb_softc),
				nullptr, 0, nullptr};

// All four controller drivers share one devclass, so unit numbers, and with them the node minors,
// are unique across controller types.
DRIVER_MODULE(usb, ohci, usb_driver, usb_devclass, usbd_driver_load, nullptr);
DRIVER_MODULE(usb, uhci, usb_driver, usb_devclass, usbd_driver_load, nullptr);
DRIVER_MODULE(usb, ehci, usb_driver, usb_devclass, usbd_driver_load, nullptr);
DRIVER_MODULE(usb, dwc, usb_driver, usb_devclass, usbd_driver_load, nullptr);
