// The IPMI core: requests queued for the interface's worker thread,
// completed to a sleeping kernel caller or to the "ipmi%d" node, the
// start-up conversation with the BMC and the watchdog hook.
#include "dev/ctlboard/ipmi.h"

#include "dev/qvthost/re_info.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/watchdog.h"
#include "i386/include/bus.h"

// Work for the BMC passes through one pending queue in the softc. A request comes from the node's
// ioctl path or from app_request, goes in through the transport's enqueue hook, is run by a worker
// thread and comes back through ipmi_complete_request, which picks the route by owner: a device's
// completed queue, or the sleeping thread when the owner is null. The controller mutex guards both
// queues, the request flags and the device's outstanding count. Attach builds the lock and queue
// and defers ipmi_startup to a hook; start-up registers the watchdog and makes the node, and
// detach takes these down before it stops the worker.
MALLOC_DEFINE(M_IPMI, "ipmi", "ipmi");

extern "C" {
int ipmi_attached;
// Set as the last step of ipmi_startup, so it stays 0 when start-up returns early.
int ipmi_startup_complete;
}

// Boards whose interface sits in a PCI BAR: the PCI driver attaches them
// and the ISA identify leaves them alone.
extern "C" const struct ipmi_ident ipmi_identifiers[] = {
	{0x1028, 0x000d, "Dell PE2650 SMIC interface"},
	{0, 0, nullptr},
};

extern "C" const char *ipmi_pci_match(uint16_t vendor, uint16_t device)
{
	// The entry with vendor 0 ends the walk, so a real entry can't use vendor 0.
	for (const auto *id = ipmi_identifiers; id->vendor != 0; id++)
		if (id->vendor == vendor && id->device == device)
			return id->desc;
	return nullptr;
}

static int on = 1;
SYSCTL_NODE(_hw, OID_AUTO, ipmi, CTLFLAG_RD, nullptr, "IPMI driver parameters");
// Writable at run time, but consulted only in ipmi_open: clearing it refuses new opens with ENOENT
// and leaves an already open node working.
SYSCTL_INT(_hw_ipmi, OID_AUTO, on, CTLFLAG_RW, &on, 0, "");

// The user's records (32-bit layouts).
struct ipmi_msg {
	uint8_t netfn;
	uint8_t cmd;
	uint16_t data_len;
	uint8_t *data;
};
struct ipmi_req {
	uint8_t *addr;
	u_int addr_len;
	long msgid;
	struct ipmi_msg msg;
};
struct ipmi_recv {
	int recv_type;
	uint8_t *addr;
	u_int addr_len;
	long msgid;
	struct ipmi_msg msg;
};
struct ipmi_addr {
	int addr_type;
	short channel;
	uint8_t data[34];
};
// 4 bytes of type, 2 of channel and 34 of data leave no padding, so copying the whole record to
// the user exposes no stray stack bytes.
static_assert(sizeof(struct ipmi_addr) == 40);
static_assert(sizeof(void *) != 4 || sizeof(struct ipmi_req) == 20);
static_assert(sizeof(void *) != 4 || sizeof(struct ipmi_recv) == 24);

#define IPMICTL_SEND_COMMAND _IOW('i', 13, struct ipmi_req)
#define IPMICTL_RECEIVE_MSG_TRUNC _IOWR('i', 11, struct ipmi_recv)
#define IPMICTL_RECEIVE_MSG _IOWR('i', 12, struct ipmi_recv)
#define IPMICTL_REGISTER_FOR_CMD _IOW('i', 14, uint16_t)
#define IPMICTL_UNREGISTER_FOR_CMD _IOW('i', 15, uint16_t)
#define IPMICTL_SET_GETS_EVENTS_CMD _IOW('i', 16, int)
#define IPMICTL_SET_MY_ADDRESS_CMD _IOW('i', 17, u_int)
#define IPMICTL_GET_MY_ADDRESS_CMD _IOR('i', 18, u_int)
#define IPMICTL_SET_MY_LUN_CMD _IOW('i', 19, u_int)
#define IPMICTL_GET_MY_LUN_CMD _IOR('i', 20, u_int)
// The ioctl number carries the record's size: in 0x8014690d, 0x14 is 20 bytes, 0x69 is 'i' and
// 0x0d is 13. Changing a record's layout therefore changes the number callers must use. The
// pointer-size test limits these checks to 32-bit builds.
static_assert(sizeof(void *) != 4 || IPMICTL_SEND_COMMAND == 0x8014690d);
static_assert(sizeof(void *) != 4 || IPMICTL_RECEIVE_MSG_TRUNC == 0xc018690b);
static_assert(sizeof(void *) != 4 || IPMICTL_RECEIVE_MSG == 0xc018690c);
static_assert(IPMICTL_REGISTER_FOR_CMD == 0x8002690e && IPMICTL_UNREGISTER_FOR_CMD == 0x8002690f);
static_assert(IPMICTL_SET_GETS_EVENTS_CMD == 0x80046910);
static_assert(IPMICTL_SET_MY_ADDRESS_CMD == 0x80046911 && IPMICTL_GET_MY_ADDRESS_CMD == 0x40046912);
static_assert(IPMICTL_SET_MY_LUN_CMD == 0x80046913 && IPMICTL_GET_MY_LUN_CMD == 0x40046914);

#define IPMI_BMC_CHANNEL 15
#define IPMI_RESPONSE_RECV_TYPE 1
// Reply room for each request sent through the node. The completion code is kept apart from it, so
// the longest message a receive can return is 1025 bytes.
#define IPMI_USER_REPLY 1024
#define GID_OPERATOR 5

// ---- requests ----

extern "C" struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid,
						   uint8_t addr, uint8_t command,
						   size_t requestlen, size_t replylen)
{
	// Header, request bytes and reply buffer are one allocation, so one free releases all three.
	// M_WAITOK may sleep, so call this without the controller mutex. M_ZERO leaves the flags
	// clear, and leaves a buffer pointer null when its length is 0.
	auto *req = static_cast<struct ipmi_request *>(
		malloc(sizeof(struct ipmi_request) + requestlen + replylen, M_IPMI,
		       M_WAITOK | M_ZERO));
	req->ir_owner = dev;
	req->ir_msgid = msgid;
	req->ir_addr = addr;
	req->ir_command = command;
	if (requestlen) {
		req->ir_request = reinterpret_cast<uint8_t *>(&req[1]);
		req->ir_requestlen = requestlen;
	}
	if (replylen) {
		// The reply area starts right after the request bytes: with requestlen 6 and replylen 8 it
		// covers bytes 6 to 13 past the header.
		req->ir_reply = reinterpret_cast<uint8_t *>(&req[1]) + requestlen;
		req->ir_replybuflen = replylen;
	}
	return req;
}

extern "C" void ipmi_free_request(struct ipmi_request *req) { free(req, M_IPMI); }

// The caller holds the controller mutex. ir_queued must follow the queue exactly, since a waiter
// that times out uses it to decide whether it may still unlink the request.
extern "C" int ipmi_polled_enqueue_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	TAILQ_INSERT_TAIL(&sc->ipmi_pending_requests, req, ir_link);
	req->ir_queued = 1;
	cv_signal(&sc->ipmi_request_added);
	return 0;
}

// Called with the mutex held; cv_wait drops it while sleeping. Null means detach has begun, and
// that wins even when requests are still pending.
extern "C" struct ipmi_request *ipmi_dequeue_request(struct ipmi_softc *sc)
{
	if (sc->ipmi_detaching)
		return nullptr;
	// A loop, because a wakeup alone doesn't prove there is work: the queue is tested again with
	// the mutex held.
	while (TAILQ_EMPTY(&sc->ipmi_pending_requests)) {
		cv_wait(&sc->ipmi_request_added, &sc->ipmi_lock);
		if (sc->ipmi_detaching)
			return nullptr;
	}
	struct ipmi_request *req = TAILQ_FIRST(&sc->ipmi_pending_requests);
	TAILQ_REMOVE(&sc->ipmi_pending_requests, req, ir_link);
	req->ir_queued = 0;
	return req;
}

// Called with the mutex held. After this the worker must not touch the request, which may already
// be freed or belong to its receiver.
extern "C" void ipmi_complete_request(struct ipmi_softc *sc, struct ipmi_request *req)
{
	struct ipmi_device *dev = req->ir_owner;
	if (dev == nullptr) {
		// The waiter timed out while the worker held the request, so nobody is left to read the
		// result and it is freed here.
		if (req->ir_abandoned) {
			ipmi_free_request(req);
			return;
		}
		req->ir_done = 1;
		wakeup(req);
		return;
	}
	// The device's outstanding count is not lowered here: it covers finished requests too, until
	// they are received or discarded.
	TAILQ_INSERT_TAIL(&dev->ipmi_completed_requests, req, ir_link);
	selwakeup(&dev->ipmi_select);
	// ipmi_close sleeps on the address of the count, and needs this wakeup to collect the last
	// requests the worker was holding.
	if (dev->ipmi_closing)
		wakeup(&dev->ipmi_requests);
	(void)sc;
}

// The worker of the polled interfaces: each request gets three tries of
// one transaction, then EIO; the thread ends when the queue is torn down.
void ipmi_polled_worker(struct ipmi_softc *sc, bool (*transact)(struct ipmi_softc *,
								  struct ipmi_request *))
{
	// The mutex is held on entry to transact and to ipmi_complete_request, as the dequeue
	// requires.
	IPMI_LOCK(sc);
	struct ipmi_request *req;
	while ((req = ipmi_dequeue_request(sc)) != nullptr) {
		bool ok = false;
		for (int i = 0; i < 3 && !ok; i++)
			ok = transact(sc, req);
		req->ir_error = ok ? 0 : EIO;
		ipmi_complete_request(sc, req);
	}
	// Detach waits for this pointer to become null. Clearing it under the mutex means detach can't
	// resume, and later destroy the mutex, until the worker has unlocked it.
	sc->ipmi_kthread = nullptr;
	wakeup(&sc->ipmi_kthread);
	IPMI_UNLOCK(sc);
	kthread_exit(0);
}

// Sleeps until the worker finishes or timo ticks pass; timo 0 waits without limit. An enqueue
// error leaves the request with the caller, as does any result other than EWOULDBLOCK.
extern "C" int ipmi_submit_driver_request(struct ipmi_softc *sc, struct ipmi_request *req,
					  int timo)
{
	IPMI_LOCK(sc);
	int error = sc->ipmi_enqueue_request(sc, req);
	if (error == 0) {
		// ir_done is tested under the mutex, so a completion that comes before the sleep isn't
		// missed.
		while (!req->ir_done && error == 0)
			error = msleep(req, &sc->ipmi_lock, 0, "ipmireq", timo);
		// Tested before the timeout is acted on: a request that finished just as the sleep expired
		// still returns its real result, and the caller still owns it.
		if (req->ir_done)
			error = req->ir_error;
		else if (req->ir_queued) {
			// Never reached the worker: take it back and drop it.
			TAILQ_REMOVE(&sc->ipmi_pending_requests, req, ir_link);
			ipmi_free_request(req);
		} else
			req->ir_abandoned = 1;   // the worker frees it when done
	}
	IPMI_UNLOCK(sc);
	return error;
}

// ---- the node ----

namespace {

// Needs the mutex held. Each request dropped lowers the outstanding count, which ipmi_close relies
// on to reach 0.
void discard_completed(struct ipmi_device *dev)
{
	struct ipmi_request *req;
	while ((req = TAILQ_FIRST(&dev->ipmi_completed_requests)) != nullptr) {
		TAILQ_REMOVE(&dev->ipmi_completed_requests, req, ir_link);
		dev->ipmi_requests--;
		ipmi_free_request(req);
	}
}

int ipmi_open(struct cdev *cdev, int, int, struct thread *)
{
	if (!on)
		return ENOENT;
	auto *dev = static_cast<struct ipmi_device *>(cdev->si_drv1);
	struct ipmi_softc *sc = dev->ipmi_softc;
	IPMI_LOCK(sc);
	int error = 0;
	// One opener at a time: a second open gets EBUSY until ipmi_close has drained the first one's
	// requests.
	if (dev->ipmi_open)
		error = EBUSY;
	else
		dev->ipmi_open = 1;
	IPMI_UNLOCK(sc);
	return error;
}

int ipmi_close(struct cdev *cdev, int, int, struct thread *)
{
	auto *dev = static_cast<struct ipmi_device *>(cdev->si_drv1);
	struct ipmi_softc *sc = dev->ipmi_softc;
	IPMI_LOCK(sc);
	struct ipmi_request *req, *next;
	// Requests still pending can be unlinked and freed at once. One the worker has already taken
	// is on no queue, so it can only be waited for below.
	TAILQ_FOREACH_SAFE(req, &sc->ipmi_pending_requests, ir_link, next)
		if (req->ir_owner == dev) {
			TAILQ_REMOVE(&sc->ipmi_pending_requests, req, ir_link);
			dev->ipmi_requests--;
			ipmi_free_request(req);
		}
	discard_completed(dev);
	dev->ipmi_closing = 1;
	// What remains counted is in the worker's hands. Each completion lands on the completed queue
	// and wakes this loop, which discards it; returning sooner would leave an old reply for the
	// next opener.
	while (dev->ipmi_requests > 0) {
		msleep(&dev->ipmi_requests, &sc->ipmi_lock, 92, "ipmidrain", 0);
		discard_completed(dev);
	}
	dev->ipmi_closing = 0;
	dev->ipmi_open = 0;
	IPMI_UNLOCK(sc);
	return 0;
}

int ipmi_poll(struct cdev *cdev, int poll_events, struct thread *td)
{
	auto *dev = static_cast<struct ipmi_device *>(cdev->si_drv1);
	struct ipmi_softc *sc = dev->ipmi_softc;
	int revents = 0;
	if (poll_events & (POLLIN | POLLRDNORM)) {
		IPMI_LOCK(sc);
		if (!TAILQ_EMPTY(&dev->ipmi_completed_requests))
			revents |= poll_events & (POLLIN | POLLRDNORM);
		// With nothing outstanding no reply can arrive, so the poller gets an error instead of
		// sleeping for good.
		if (dev->ipmi_requests == 0)
			revents |= POLLERR;
		// Recorded under the same mutex hold as the queue test, so a completion can't slip in
		// between and leave the poller asleep.
		if (revents == 0)
			selrecord(td, &dev->ipmi_select);
		IPMI_UNLOCK(sc);
	}
	return revents;
}

// The address record in or out: never more than the caller's record holds.
int addr_in(const struct ipmi_req *r, struct ipmi_addr *a)
{
	memset(a, 0, sizeof(*a));
	size_t n = r->addr_len < sizeof(*a) ? r->addr_len : sizeof(*a);
	return copyin(r->addr, a, n);
}

// The address is copied in only to check that it is readable; its contents don't steer the
// request.
int send_command(struct ipmi_device *dev, struct ipmi_req *r)
{
	struct ipmi_softc *sc = dev->ipmi_softc;
	struct ipmi_addr addr;
	int error = addr_in(r, &addr);
	if (error)
		return error;
	IPMI_LOCK(sc);
	// Replies not yet read are dropped at each new send, so a caller that wants a reply must
	// receive it before sending again. Requests still pending or running are untouched.
	discard_completed(dev);
	IPMI_UNLOCK(sc);
	struct ipmi_request *req =
		ipmi_alloc_request(dev, r->msgid, IPMI_ADDR(r->msg.netfn, 0), r->msg.cmd,
				   r->msg.data_len, IPMI_USER_REPLY);
	// The mutex is not held here, because copyin may fault and sleep. The request is on no queue
	// yet, so an error can simply free it.
	if (r->msg.data_len && (error = copyin(r->msg.data, req->ir_request,
					       r->msg.data_len)) != 0) {
		ipmi_free_request(req);
		return error;
	}
	IPMI_LOCK(sc);
	// Counted in the same mutex hold as the enqueue, so the worker can't finish a request that
	// close and poll don't yet know about.
	dev->ipmi_requests++;
	error = sc->ipmi_enqueue_request(sc, req);
	if (error) {
		dev->ipmi_requests--;
		ipmi_free_request(req);
	}
	IPMI_UNLOCK(sc);
	return error;
}

// A receive. The reply length the BMC claimed may exceed the buffer: only
// what the buffer holds is handed out, and never more than the caller's
// data length (which may leave room for nothing, not even the code).
int receive(struct ipmi_device *dev, struct ipmi_recv *r, bool trunc)
{
	struct ipmi_softc *sc = dev->ipmi_softc;
	struct ipmi_addr addr;
	struct ipmi_req ar = {r->addr, r->addr_len, 0, {}};
	int error = addr_in(&ar, &addr);
	if (error)
		return error;
	IPMI_LOCK(sc);
	struct ipmi_request *req = TAILQ_FIRST(&dev->ipmi_completed_requests);
	if (req == nullptr) {
		IPMI_UNLOCK(sc);
		return EAGAIN;
	}
	addr.channel = IPMI_BMC_CHANNEL;
	r->recv_type = IPMI_RESPONSE_RECV_TYPE;
	r->msgid = req->ir_msgid;
	// The reply's function is the request's plus one: function 6 gives address 0x18, the reply
	// address is 0x1c, and shifting right by 2 yields 7.
	r->msg.netfn = (uint8_t)(IPMI_REPLY_ADDR(req->ir_addr) >> 2);
	r->msg.cmd = req->ir_command;
	// A failed transaction is consumed by this call: its error is returned once, without any
	// message data.
	if (req->ir_error) {
		TAILQ_REMOVE(&dev->ipmi_completed_requests, req, ir_link);
		dev->ipmi_requests--;
		IPMI_UNLOCK(sc);
		error = req->ir_error;
		ipmi_free_request(req);
		return error;
	}
	size_t have = (size_t)req->ir_replylen < req->ir_replybuflen ? (size_t)req->ir_replylen
								   : req->ir_replybuflen;
	// The completion code goes ahead of the data. If the BMC claimed 1500 bytes, have is 1024 and
	// len is 1025.
	size_t len = have + 1;
	// Without truncation the request stays at the head of the queue, so the caller can try again
	// with a larger buffer.
	if (!trunc && len > r->msg.data_len) {
		IPMI_UNLOCK(sc);
		return EMSGSIZE;
	}
	// Once unlinked, the request belongs to this thread alone, so the copyouts below can sleep
	// without the mutex. A failed copyout still frees it, and that reply is lost.
	TAILQ_REMOVE(&dev->ipmi_completed_requests, req, ir_link);
	dev->ipmi_requests--;
	IPMI_UNLOCK(sc);
	// In truncating mode the code counts against the caller's space: room for 16 bytes gets the
	// code and 15 bytes of data.
	if (len > r->msg.data_len)
		len = r->msg.data_len;
	r->msg.data_len = (uint16_t)len;
	size_t an = r->addr_len < sizeof(addr) ? r->addr_len : sizeof(addr);
	error = copyout(&addr, r->addr, an);
	if (error == 0 && len > 0)
		error = copyout(&req->ir_compcode, r->msg.data, 1);
	if (error == 0 && len > 1)
		error = copyout(req->ir_reply, r->msg.data + 1, len - 1);
	ipmi_free_request(req);
	return error;
}

int ipmi_ioctl(struct cdev *cdev, u_long cmd, caddr_t data, int, struct thread *)
{
	auto *dev = static_cast<struct ipmi_device *>(cdev->si_drv1);
	struct ipmi_softc *sc = dev->ipmi_softc;
	// The ioctl layer has already copied the fixed-size record into data; the pointers inside it
	// are still user addresses and go through copyin and copyout.
	switch (cmd) {
	case IPMICTL_SEND_COMMAND:
		return send_command(dev, reinterpret_cast<struct ipmi_req *>(data));
	case IPMICTL_RECEIVE_MSG_TRUNC:
	case IPMICTL_RECEIVE_MSG:
		return receive(dev, reinterpret_cast<struct ipmi_recv *>(data),
			       cmd == IPMICTL_RECEIVE_MSG_TRUNC);
	case IPMICTL_REGISTER_FOR_CMD:
	case IPMICTL_UNREGISTER_FOR_CMD:
		return EOPNOTSUPP;
	// Accepted with no effect, so callers that set it carry on.
	case IPMICTL_SET_GETS_EVENTS_CMD:
		return 0;
	case IPMICTL_SET_MY_ADDRESS_CMD:
		IPMI_LOCK(sc);
		dev->ipmi_address = (uint8_t)*reinterpret_cast<u_int *>(data);
		IPMI_UNLOCK(sc);
		return 0;
	case IPMICTL_GET_MY_ADDRESS_CMD:
		*reinterpret_cast<u_int *>(data) = dev->ipmi_address;
		return 0;
	case IPMICTL_SET_MY_LUN_CMD:
		IPMI_LOCK(sc);
		// Only the low two bits are kept, so 6 is stored as 2.
		dev->ipmi_lun = (uint8_t)(*reinterpret_cast<u_int *>(data) & 3);
		IPMI_UNLOCK(sc);
		return 0;
	case IPMICTL_GET_MY_LUN_CMD:
		*reinterpret_cast<u_int *>(data) = dev->ipmi_lun;
		return 0;
	default:
		device_printf(sc->ipmi_dev, "Unknown IOCTL %lX\n", cmd);
		return ENOIOCTL;
	}
}

struct cdevsw ipmi_cdevsw = [] {
	struct cdevsw c = {};
	c.d_version = D_VERSION;
	c.d_flags = 0;   // serialised on the controller mutex, no Giant
	c.d_name = "ipmi";
	c.d_open = ipmi_open;
	c.d_close = ipmi_close;
	c.d_ioctl = ipmi_ioctl;
	c.d_poll = ipmi_poll;
	return c;
}();

// ---- the driver's own requests ----

// One application request waited for; the reply lands in reply.
int app_request(struct ipmi_softc *sc, uint8_t cmd, const uint8_t *data, size_t len,
		uint8_t *reply, size_t replylen, int timo, uint8_t *code, int *got)
{
	struct ipmi_request *req = ipmi_alloc_request(nullptr, 0, IPMI_ADDR(IPMI_APP_REQUEST, 0),
						      cmd, len, replylen);
	if (len)
		memcpy(req->ir_request, data, len);
	int error = ipmi_submit_driver_request(sc, req, timo);
	// This test relies on EWOULDBLOCK coming only from the timeout; freeing the request here would
	// release it twice.
	if (error == EWOULDBLOCK)
		return error;   // the driver owns it now
	if (error == 0) {
		*code = req->ir_compcode;
		if (got)
			*got = req->ir_replylen;
		// Copies the full buffer whatever the BMC sent. The request was zeroed when allocated, so
		// the tail of a short reply reads as zeros; got tells the true length, which may exceed
		// replylen.
		if (replylen)
			memcpy(reply, req->ir_reply, replylen);
	}
	ipmi_free_request(req);
	return error;
}

struct ipmi_softc *ipmi_wd_sc;   // the blade watchdog's controller

int set_timer(struct ipmi_softc *sc, uint8_t use, uint8_t action, uint8_t pre, uint16_t count)
{
	// The count goes low byte first: 600 tenths is 0x0258 and is sent as 0x58, 0x02.
	uint8_t d[6] = {use, action, pre, 0, (uint8_t)(count & 0xff), (uint8_t)(count >> 8)};
	uint8_t code = 0;
	int error = app_request(sc, IPMI_SET_WDOG, d, sizeof(d), nullptr, 0, 0, &code, nullptr);
	// A transport error is passed on as it is, while a non-zero completion code becomes EIO.
	return error ? error : code ? EIO : 0;
}

int reset_timer(struct ipmi_softc *sc)
{
	uint8_t code = 0;
	int error = app_request(sc, IPMI_RESET_WDOG, nullptr, 0, nullptr, 0, 0, &code, nullptr);
	return error ? error : code ? EIO : 0;
}

// These hooks take no controller argument and reach it through ipmi_wd_sc, which is set only from
// start-up's watchdog step until detach.
int blade_set_timer(uint8_t use, uint8_t actions, uint8_t pre, uint16_t count)
{
	return set_timer(ipmi_wd_sc, use, actions, pre, count);
}
int blade_reset_timer(void) { return reset_timer(ipmi_wd_sc); }
int blade_get_msg_flags(uint8_t *flags)
{
	uint8_t code = 0;
	int error = app_request(ipmi_wd_sc, IPMI_GET_MSG_FLAGS, nullptr, 0, flags, 1, 0, &code,
				nullptr);
	return error ? error : code ? EIO : 0;
}
struct ipmi_wdog_ops blade_ops = {0, blade_set_timer, blade_reset_timer, blade_get_msg_flags};

void startup_channels(struct ipmi_softc *sc)
{
	int i;
	// Stops at the first channel that fails, so i is the length of the unbroken run from 0: if 0
	// and 1 answer and 2 doesn't, it prints 2. All eight answering gives 8.
	for (i = 0; i < 8; i++) {
		uint8_t ch = (uint8_t)i, code = 0, reply[8];
		if (app_request(sc, IPMI_GET_CHANNEL_INFO, &ch, 1, reply, sizeof(reply), 0, &code,
				nullptr) != 0 || code != 0)
			break;
	}
	device_printf(sc->ipmi_dev, "Number of channels %d\n", i);
}

bool startup_device_id(struct ipmi_softc *sc)
{
	device_t dev = sc->ipmi_dev;
	uint8_t id[15], code = 0;
	int got = 0;
	// The one request with a time limit, three seconds: a BMC that never answers ends start-up
	// here instead of hanging it.
	int error = app_request(sc, IPMI_GET_DEVICE_ID, nullptr, 0, id, sizeof(id), 3 * hz, &code,
				&got);
	if (error == EWOULDBLOCK)
		device_printf(dev, "Timed out waiting for GET_DEVICE_ID\n");
	else if (error)
		device_printf(dev, "Failed GET_DEVICE_ID: %d\n", error);
	else if (code != 0)
		device_printf(dev, "Bad completion code for GET_DEVICE_ID: %d\n", code);
	else if (got < 5)
		device_printf(dev, "Short reply for GET_DEVICE_ID: %d\n", got);
	else {
		// The version byte holds its major digit in the low half: 0x51 prints as 1.5.
		device_printf(dev, "IPMI device rev. %d, firmware rev. %d.%d, version %d.%d\n",
			      id[1] & 0x0f, id[2] & 0x0f, id[3], id[4] & 0x0f, id[4] >> 4);
		return true;
	}
	return false;
}

void ipmi_startup(void *arg)
{
	auto *sc = static_cast<struct ipmi_softc *>(arg);
	device_t dev = sc->ipmi_dev;
	// Boot waits for established hooks to finish, so this one is removed first; the early returns
	// below then can't hold boot up.
	config_intrhook_disestablish(&sc->ipmi_ich);
	int error = sc->ipmi_startup(sc);
	if (error) {
		device_printf(dev, "Failed to initialize interface: %d\n", error);
		return;
	}
	if (!startup_device_id(sc))
		return;
	uint8_t zero = 0, code = 0;
	if (app_request(sc, IPMI_CLEAR_FLAGS, &zero, 1, nullptr, 0, 0, &code, nullptr) == 0) {
		if (code == 0xc0)
			device_printf(dev, "Clear flags is busy\n");
		if (code == 0xc1)
			device_printf(dev, "Clear flags illegal\n");
	}
	startup_channels(sc);
	uint8_t wd[8];
	// Only the success of this query matters, as proof that the BMC has a watchdog; the bytes in
	// wd are not used.
	if (app_request(sc, IPMI_GET_WDOG, nullptr, 0, wd, sizeof(wd), 0, &code, nullptr) == 0 &&
	    code == 0) {
		device_printf(dev, "Attached watchdog\n");
		sc->ipmi_watchdog_tag = EVENTHANDLER_REGISTER(watchdog_list, ipmi_wd_event, sc, 0);
		// The controller is set before the operations are marked ready and published, since every
		// one of them dereferences it.
		ipmi_wd_sc = sc;
		blade_ops.ready = 1;
		re_ipmi_wdog = &blade_ops;
	}
	struct ipmi_device *idev = &sc->ipmi_idev;
	TAILQ_INIT(&idev->ipmi_completed_requests);
	idev->ipmi_softc = sc;
	idev->ipmi_address = 0x20;
	idev->ipmi_lun = 2;
	idev->ipmi_cdev = make_dev(&ipmi_cdevsw, device_get_unit(dev), 0, GID_OPERATOR, 0660,
				   "ipmi%d", device_get_unit(dev));
	if (idev->ipmi_cdev == nullptr) {
		device_printf(dev, "Failed to create cdev\n");
		return;
	}
	idev->ipmi_cdev->si_drv1 = idev;
	ipmi_startup_complete = 1;
}

} // namespace

// ---- watchdog ----

extern "C" int ipmi_set_watchdog(struct ipmi_softc *sc, u_int sec)
{
	// Tenths of a second in 16 bits.
	uint32_t count = sec > 0xffff / 10 ? 0xffff : sec * 10;
	// The count saturates instead of wrapping: 6553 seconds gives 65530 tenths, and 6554 or more
	// gives 65535. Zero seconds takes the disarming form.
	int error = sec ? set_timer(sc, 0x44, 0x01, 0, (uint16_t)count)
			: set_timer(sc, 0x04, 0, 0, 0);
	if (error) {
		device_printf(sc->ipmi_dev, "Failed to set watchdog\n");
		return error;
	}
	// In IPMI, setting the timer only loads the countdown and the reset command starts it, so
	// arming needs both. Disarming needs no reset.
	if (sec && (error = reset_timer(sc)) != 0)
		device_printf(sc->ipmi_dev, "Failed to reset watchdog\n");
	return error;
}

// The pat word's timeout code n stands for 2^n ns, scaled to the BMC's
// whole seconds. A code too short for a second rounds to 0 and disarms
// while still taking the pat: arming the shortest count instead would
// hard-reset a machine whose patter keeps to the period it asked for.
extern "C" void ipmi_wd_event(void *arg, u_int cmd, int *error)
{
	auto *sc = static_cast<struct ipmi_softc *>(arg);
	u_int n = cmd & WD_INTERVAL;
	if (n >= 1 && n <= 63) {
		uint64_t sec = (1ull << n) / 1800000000ull;
		// Only n = 63 gets here, with a quotient of about 5.1e9 that would wrap in 32 bits.
		if (sec > 0xffffffffull)
			sec = 0xffffffffull;
		// Clearing *error tells the watchdog caller that the pat was taken; on failure the
		// caller's value is left as it was.
		if (ipmi_set_watchdog(sc, (u_int)sec) == 0)
			*error = 0;
	} else
		ipmi_set_watchdog(sc, 0);
}

// ---- attach and detach ----

extern "C" int ipmi_attach(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	sc->ipmi_dev = dev;
	if (sc->ipmi_irq_res != nullptr && sc->ipmi_intr != nullptr) {
		int error = bus_setup_intr(dev, sc->ipmi_irq_res, INTR_TYPE_MISC | INTR_MPSAFE,
					   sc->ipmi_intr, sc, &sc->ipmi_irq);
		if (error) {
			device_printf(dev, "can't set up interrupt\n");
			return error;
		}
	}
	mtx_init(&sc->ipmi_lock, device_get_nameunit(dev), "ipmi", MTX_DEF);
	cv_init(&sc->ipmi_request_added, "ipmireq");
	TAILQ_INIT(&sc->ipmi_pending_requests);
	sc->ipmi_lock_inited = 1;
	// ipmi_startup sleeps for replies, so it is left to a hook that runs once interrupts work.
	sc->ipmi_ich.ich_func = ipmi_startup;
	sc->ipmi_ich.ich_arg = sc;
	if (config_intrhook_establish(&sc->ipmi_ich) != 0) {
		device_printf(dev, "can't establish configuration hook\n");
		return ENOMEM;
	}
	ipmi_attached = 1;
	return 0;
}

// Copes with a partly attached device by skipping whatever is null, and clears the pointers so
// that a second call does nothing. The handler is torn down before its interrupt is released.
extern "C" void ipmi_release_resources(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	if (sc->ipmi_irq != nullptr)
		bus_teardown_intr(dev, sc->ipmi_irq_res, sc->ipmi_irq);
	if (sc->ipmi_irq_res != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, sc->ipmi_irq_rid, sc->ipmi_irq_res);
	for (int i = 0; i < 3; i++)
		if (sc->ipmi_io_res[i] != nullptr)
			bus_release_resource(dev, sc->ipmi_io_type, sc->ipmi_io_rid + i,
					     sc->ipmi_io_res[i]);
	sc->ipmi_irq = nullptr;
	sc->ipmi_irq_res = nullptr;
	for (auto &r : sc->ipmi_io_res)
		r = nullptr;
}

extern "C" int ipmi_detach(device_t dev)
{
	auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
	if (sc->ipmi_idev.ipmi_open)
		return EBUSY;
	// destroy_dev waits for threads still inside the node's methods, so none can queue a request
	// during the rest of the teardown.
	if (sc->ipmi_idev.ipmi_cdev != nullptr)
		destroy_dev(sc->ipmi_idev.ipmi_cdev);
	sc->ipmi_idev.ipmi_cdev = nullptr;
	// Deregistering first keeps a late pat from arming the timer again. The disarm is itself a
	// queued request, so it must come before ipmi_detaching is set, while the worker still serves
	// the queue.
	if (sc->ipmi_watchdog_tag != nullptr) {
		EVENTHANDLER_DEREGISTER(watchdog_list, sc->ipmi_watchdog_tag);
		ipmi_set_watchdog(sc, 0);
		blade_ops.ready = 0;
		re_ipmi_wdog = nullptr;
		ipmi_wd_sc = nullptr;
	}
	if (sc->ipmi_lock_inited) {
		IPMI_LOCK(sc);
		sc->ipmi_detaching = 1;
		if (sc->ipmi_kthread != nullptr) {
			// The worker may be asleep on an empty queue; the broadcast makes it look at
			// ipmi_detaching and leave.
			cv_broadcast(&sc->ipmi_request_added);
			while (sc->ipmi_kthread != nullptr)
				msleep(&sc->ipmi_kthread, &sc->ipmi_lock, 0, "ipmi_wait", 0);
		}
		IPMI_UNLOCK(sc);
	}
	// Only after the worker has gone, since it may be using the registers; the mutex goes last,
	// after the interrupt handler has been removed.
	ipmi_release_resources(dev);
	if (sc->ipmi_lock_inited) {
		cv_destroy(&sc->ipmi_request_added);
		mtx_destroy(&sc->ipmi_lock);
		sc->ipmi_lock_inited = 0;
	}
	ipmi_attached = 0;
	return 0;
}

extern "C" int ipmi_unload(void)
{
	devclass_t dc = devclass_find("ipmi");
	device_t *devs;
	int n;
	if (dc == nullptr || devclass_get_devices(dc, &devs, &n) != 0)
		return 0;
	for (int i = 0; i < n; i++)
		device_delete_child(device_get_parent(devs[i]), devs[i]);
	// devclass_get_devices allocates the array from M_TEMP and leaves the caller to free it.
	free(devs, M_TEMP);
	return 0;
}

static void ipmi_unload_uninit(void *) { ipmi_unload(); }
SYSUNINIT(ipmi_unload, SI_SUB_DRIVERS, SI_ORDER_FIRST, ipmi_unload_uninit, nullptr);

// ---- registers ----

uint8_t ipmi_inb(struct ipmi_softc *sc, int reg)
{
	// A second resource means each register has its own, read at offset 0. Otherwise all share the
	// first: register 2 with spacing 4 is at offset 8. reg must stay within 0 to 2, the size of
	// the array.
	struct resource *r = sc->ipmi_io_res[1] != nullptr ? sc->ipmi_io_res[reg] : sc->ipmi_io_res[0];
	bus_size_t off = sc->ipmi_io_res[1] != nullptr ? 0 : (bus_size_t)(reg * sc->ipmi_io_spacing);
	return bus_space_read_1(rman_get_bustag(r), rman_get_bushandle(r), off);
}

void ipmi_outb(struct ipmi_softc *sc, int reg, uint8_t v)
{
	// Same choice of resource and offset as ipmi_inb; the two must stay in step.
	struct resource *r = sc->ipmi_io_res[1] != nullptr ? sc->ipmi_io_res[reg] : sc->ipmi_io_res[0];
	bus_size_t off = sc->ipmi_io_res[1] != nullptr ? 0 : (bus_size_t)(reg * sc->ipmi_io_spacing);
	bus_space_write_1(rman_get_bustag(r), rman_get_bushandle(r), off, v);
}
