// The USB driver interface: transfers and their completion, pipes,
// synchronous control requests with the stall check, the request encoders
// and the descriptor helpers every USB driver and host controller uses.
#include "dev/usb/usbdivar.h"

#include "dev/qvthost/re_info.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "i386/include/clock.h"

// Pipe records are charged to M_USB: usbd_setup_pipe allocates with it, so the calls that free a
// pipe must name the same type.
MALLOC_DEFINE(M_USB, "USB", "USB");
MALLOC_DEFINE(M_USBDEV, "USBdev", "USB device");
MALLOC_DEFINE(M_USBHC, "USBHC", "USB host controller");

// Number of usbd_init calls not yet matched by usbd_finish.
static int usbd_nbuses;

// Indexed by usbd_status, so the order must follow the enum: USBD_STALLED is 17 and picks entry
// 17, "STALLED". A code added to the enum needs its string at the same position, ahead of the
// closing null.
const char *const usbd_error_strs[] = {
	"NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED",
	"INVAL", "NOMEM", "CANCELLED", "BAD_ADDRESS", "IN_USE", "NO_ADDR",
	"SET_ADDR_FAILED", "NO_POWER", "TOO_DEEP", "IOERROR",
	"NOT_CONFIGURED", "TIMEOUT", "SHORT_XFER", "STALLED", "INTERRUPTED",
	nullptr};

// Known codes give constant strings. Other values are formatted into one static buffer, so such a
// result holds just until the next unknown code is formatted.
extern "C" const char *usbd_errstr(usbd_status err)
{
	static char buffer[5];
	// The unsigned cast turns a negative value into a huge one, so this single compare guards both
	// ends of the table.
	if ((unsigned)err < USBD_ERROR_MAX)
		return usbd_error_strs[err];
	// Five bytes hold four characters and the terminator, so a longer number is cut: 12345 comes
	// out as 1234.
	snprintf(buffer, sizeof(buffer), "%d", (int)err);
	return buffer;
}

// Does nothing unless this_re is set and supplies the hook, so the transfer paths can call it
// unconditionally.
static void usb_led(int code)
{
	if (this_re != nullptr && this_re->usb_led != nullptr)
		this_re->usb_led(code);
}

// ---- transfers ----

extern "C" usbd_xfer_handle usbd_alloc_xfer(usbd_device_handle dev)
{
	// The controller supplies the record and may hand out a larger one of its own, which is why it
	// goes back through freex and not through free.
	usbd_xfer_handle xfer = dev->bus->methods->allocx(dev->bus);
	if (xfer == nullptr)
		return nullptr;
	xfer->device = dev;
	// The callout has to be initialised before a controller can arm a timeout on this record.
	callout_init(&xfer->timeout_handle, 0);
	return xfer;
}

// The xfer must be off its pipe's queue by now, because the queue links run through the record
// itself.
extern "C" usbd_status usbd_free_xfer(usbd_xfer_handle xfer)
{
	// The buffer goes first: its description, dmabuf, is stored inside the record that freex takes
	// away.
	if (xfer->rqflags & (URQ_DEV_DMABUF | URQ_AUTO_DMABUF))
		usbd_free_buffer(xfer);
	xfer->device->bus->methods->freex(xfer->device->bus, xfer);
	return USBD_NORMAL_COMPLETION;
}

// Attaches a DMA buffer that stays with the xfer across transfers until usbd_free_buffer or
// usbd_free_xfer. Later transfers on this xfer must not ask for more than size bytes.
extern "C" void *usbd_alloc_buffer(usbd_xfer_handle xfer, uint32_t size)
{
	struct usbd_bus *bus = xfer->device->bus;
	if (bus->methods->allocm(bus, &xfer->dmabuf, size) != 0)
		return nullptr;
	// This mark makes usbd_transfer skip its own allocation, and usb_transfer_complete leaves a
	// buffer so marked in place.
	xfer->rqflags |= URQ_DEV_DMABUF;
	return KERNADDR(&xfer->dmabuf);
}

// Gives null for a buffer that usbd_transfer allocated by itself, since that one can vanish at
// completion.
extern "C" void *usbd_get_buffer(usbd_xfer_handle xfer)
{
	if (!(xfer->rqflags & URQ_DEV_DMABUF))
		return nullptr;
	return KERNADDR(&xfer->dmabuf);
}

// Call it with a buffer attached, as there is no test here. Both marks are cleared so that
// usbd_free_xfer does not release the same memory again.
extern "C" void usbd_free_buffer(usbd_xfer_handle xfer)
{
	xfer->rqflags &= ~(URQ_DEV_DMABUF | URQ_AUTO_DMABUF);
	xfer->device->bus->methods->freem(xfer->device->bus, &xfer->dmabuf);
}

// Resets the fields of one transfer but leaves the DMA buffer marks alone, so a buffer from
// usbd_alloc_buffer survives reuse of the xfer. The caller's buffer is kept by pointer and must
// stay valid until completion.
extern "C" void usbd_setup_xfer(usbd_xfer_handle xfer, usbd_pipe_handle pipe,
				usbd_private_handle priv, void *buffer,
				uint32_t length, uint16_t flags,
				uint32_t timeout, usbd_callback cb)
{
	xfer->pipe = pipe;
	xfer->priv = priv;
	xfer->buffer = buffer;
	xfer->length = length;
	xfer->actlen = 0;
	xfer->flags = flags;
	xfer->timeout = timeout;
	xfer->status = USBD_NOT_STARTED;
	xfer->callback = cb;
	// A record last used for a control request can then serve a data pipe; usbd_setup_default_xfer
	// sets the mark again after this call.
	xfer->rqflags &= ~URQ_REQUEST;
	xfer->nframes = 0;
}

extern "C" void usbd_setup_default_xfer(usbd_xfer_handle xfer,
					usbd_device_handle dev,
					usbd_private_handle priv,
					uint32_t timeout,
					const usb_device_request_t *req,
					void *buffer, uint32_t length,
					uint16_t flags, usbd_callback cb)
{
	usbd_setup_xfer(xfer, dev->default_pipe, priv, buffer, length, flags,
			timeout, cb);
	// The request is copied, so the caller's may be a local variable. This has to follow
	// usbd_setup_xfer, which clears URQ_REQUEST.
	xfer->request = *req;
	xfer->rqflags |= URQ_REQUEST;
}

// With a length of 0, usbd_transfer neither allocates nor copies anything for the frames. The
// frlengths array is kept by pointer, so it must outlive the transfer.
extern "C" void usbd_setup_isoc_xfer(usbd_xfer_handle xfer,
				     usbd_pipe_handle pipe,
				     usbd_private_handle priv,
				     uint16_t *frlengths, uint32_t nframes,
				     uint16_t flags, usbd_callback cb)
{
	usbd_setup_xfer(xfer, pipe, priv, nullptr, 0, flags, USBD_NO_TIMEOUT, cb);
	xfer->frlengths = frlengths;
	// Set after usbd_setup_xfer, which zeroes the frame count.
	xfer->nframes = (int)nframes;
}

// A null output pointer skips that value. The count is what was actually moved, not what was asked
// for.
extern "C" void usbd_get_xfer_status(usbd_xfer_handle xfer,
				     usbd_private_handle *priv, void **buffer,
				     uint32_t *count, usbd_status *status)
{
	if (priv != nullptr)
		*priv = xfer->priv;
	if (buffer != nullptr)
		*buffer = xfer->buffer;
	if (count != nullptr)
		*count = xfer->actlen;
	if (status != nullptr)
		*status = xfer->status;
}

// Submits a prepared transfer. An asynchronous call returns the controller's answer at once and
// leaves the outcome to the callback; a synchronous one sleeps until usb_transfer_complete wakes
// it and returns the final status.
extern "C" usbd_status usbd_transfer(usbd_xfer_handle xfer)
{
	usbd_pipe_handle pipe = xfer->pipe;
	struct usbd_bus *bus = pipe->device->bus;
	uint32_t size = xfer->length;

	usb_led(3);
	xfer->done = 0;
	// Refusing here, before a buffer is allocated, lets usbd_abort_pipe drain the queue even when
	// a callback submits its transfer again.
	if (pipe->aborting)
		return USBD_CANCELLED;
	// Without an attached buffer one is allocated for this transfer, and the mark tells the
	// completion path to release it.
	if (size != 0 && !(xfer->rqflags & URQ_DEV_DMABUF)) {
		usbd_status err = bus->methods->allocm(bus, &xfer->dmabuf, size);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		xfer->rqflags |= URQ_AUTO_DMABUF;
	}
	// Outgoing data must be in DMA memory before the controller sees the transfer. Callers passing
	// USBD_NO_COPY fill that memory themselves through usbd_get_buffer.
	if (size != 0 && !(xfer->flags & USBD_NO_COPY) && !usbd_xfer_isread(xfer))
		memcpy(KERNADDR(&xfer->dmabuf), xfer->buffer, size);

	// An asynchronous transfer may be finished and freed by its callback
	// before the controller returns: only a refused one is touched after.
	int sync = xfer->flags & USBD_SYNCHRONOUS;
	usbd_status err = pipe->methods->transfer(xfer);
	// On refusal the automatic buffer is released here, while one attached by usbd_alloc_buffer
	// stays with the xfer.
	if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION &&
	    (xfer->rqflags & URQ_AUTO_DMABUF)) {
		bus->methods->freem(bus, &xfer->dmabuf);
		xfer->rqflags &= ~URQ_AUTO_DMABUF;
	}
	if (!sync || err != USBD_IN_PROGRESS)
		return err;
	// The transfer may already have finished inside the controller's transfer method. In polling
	// mode it must have, because sleeping is not possible there.
	if (!xfer->done) {
		if (bus->use_polling)
			panic("usbd_transfer: not done");
		tsleep(xfer, 76, "usbsyn", 0);
	}
	return xfer->status;
}

// The flag remains set in the xfer until the next usbd_setup_xfer overwrites the flags.
extern "C" usbd_status usbd_sync_transfer(usbd_xfer_handle xfer)
{
	xfer->flags |= USBD_SYNCHRONOUS;
	return usbd_transfer(xfer);
}

// The result tells the controller whether to start the transfer now. On an idle pipe the first
// xfer gets USBD_NORMAL_COMPLETION and sets running; a second one gets USBD_IN_PROGRESS and waits
// for usbd_start_next.
extern "C" usbd_status usb_insert_transfer(usbd_xfer_handle xfer)
{
	usbd_pipe_handle pipe = xfer->pipe;
	STAILQ_INSERT_TAIL(&pipe->queue, xfer, next);
	if (pipe->running)
		return USBD_IN_PROGRESS;
	pipe->running = 1;
	return USBD_NORMAL_COMPLETION;
}

// Starts the head of the queue without removing it; usb_transfer_complete takes it off when it
// ends.
extern "C" void usbd_start_next(usbd_pipe_handle pipe)
{
	usbd_xfer_handle xfer = STAILQ_FIRST(&pipe->queue);
	if (xfer == nullptr) {
		// Clearing running on an empty queue makes the next usb_insert_transfer tell its caller to
		// start at once.
		pipe->running = 0;
		return;
	}
	usbd_status err = pipe->methods->start(xfer);
	if (err != USBD_IN_PROGRESS) {
		printf("usbd_start_next: error=%d\n", err);
		pipe->running = 0;
	}
}

// The controller calls this with status and actlen filled in. Incoming data is copied out before
// the automatic buffer is released, the xfer leaves the queue before its callback runs, and the
// next queued transfer is started last.
extern "C" void usb_transfer_complete(usbd_xfer_handle xfer)
{
	usbd_pipe_handle pipe = xfer->pipe;
	struct usbd_bus *bus = pipe->device->bus;
	// These values are read up front: the callback may free or reuse the xfer, and the status can
	// be rewritten below.
	int repeat = pipe->repeat;
	int sync = xfer->flags & USBD_SYNCHRONOUS;
	int erred = xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT;

	usb_led(2);
	// In polling mode this lets a submission made from the callback start right away instead of
	// just being queued.
	if (bus->use_polling)
		pipe->running = 0;
	if (!(xfer->flags & USBD_NO_COPY) && xfer->actlen != 0 &&
	    usbd_xfer_isread(xfer)) {
		// A controller never reports more than was asked for; the copy
		// stays inside the caller's buffer whatever it says. A transfer
		// of no bytes has no buffer to copy from.
		uint32_t n = xfer->actlen < xfer->length ? xfer->actlen : xfer->length;
		if (n != 0)
			memcpy(xfer->buffer, KERNADDR(&xfer->dmabuf), n);
	}
	// A repeating transfer keeps both its buffer and its place in the queue for the next round.
	if ((xfer->rqflags & URQ_AUTO_DMABUF) && !repeat) {
		bus->methods->freem(bus, &xfer->dmabuf);
		xfer->rqflags &= ~URQ_AUTO_DMABUF;
	}
	if (!repeat && STAILQ_FIRST(&pipe->queue) == xfer)
		STAILQ_REMOVE_HEAD(&pipe->queue, next);
	// The transfer type bits select the counter, so a bulk endpoint, type 2, is counted in slot 2.
	bus->stats.uds_requests[pipe->endpoint->edesc->bmAttributes & UE_XFERTYPE]++;
	xfer->done = 1;
	// A short result turns into an error unless the caller accepts it: 8 of 64 bytes without
	// USBD_SHORT_XFER_OK gives USBD_SHORT_XFER. As erred was worked out earlier, a short transfer
	// does not hold up the queue.
	if (xfer->status == USBD_NORMAL_COMPLETION && xfer->actlen < xfer->length &&
	    !(xfer->flags & USBD_SHORT_XFER_OK))
		xfer->status = USBD_SHORT_XFER;

	// For a repeating transfer the callback sees the data before the controller's done method can
	// arm the xfer again. For a single one the controller finishes first, because the callback may
	// free the xfer.
	if (repeat) {
		if (xfer->callback != nullptr)
			xfer->callback(xfer, xfer->priv, xfer->status);
		pipe->methods->done(xfer);
	} else {
		pipe->methods->done(xfer);
		if (xfer->callback != nullptr)
			xfer->callback(xfer, xfer->priv, xfer->status);
	}
	// Just the address is used, as the channel usbd_transfer sleeps on, so the record is not read
	// after the callback.
	if (sync && !bus->use_polling)
		wakeup(xfer);
	if (!repeat) {
		// A cancelled or timed-out transfer stops an interface's pipe instead of starting the next
		// one. A pipe without an interface carries on with its queue.
		if (erred && pipe->iface != nullptr)
			pipe->running = 0;
		else
			usbd_start_next(pipe);
	}
}

// ---- pipes ----

extern "C" usbd_status usbd_setup_pipe(usbd_device_handle dev,
				       usbd_interface_handle iface,
				       struct usbd_endpoint *ep, int ival,
				       usbd_pipe_handle *pipe)
{
	// The bus sets the size, so a controller can keep its own fields behind the common record.
	// M_NOWAIT makes the allocation fail rather than sleep.
	auto *p = static_cast<usbd_pipe_handle>(
		malloc(dev->bus->pipe_size, M_USB, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return USBD_NOMEM;
	p->device = dev;
	p->iface = iface;
	p->endpoint = ep;
	// The endpoint is counted as open before the controller is asked, and the count is taken back
	// if the controller refuses.
	ep->refcnt++;
	p->refcnt = 1;
	p->intrxfer = nullptr;
	p->running = 0;
	p->aborting = 0;
	p->repeat = 0;
	p->interval = ival;
	STAILQ_INIT(&p->queue);
	// The controller must set the pipe's methods here: nothing else in this function does, and
	// later calls go through them.
	usbd_status err = dev->bus->methods->open_pipe(p);
	if (err != USBD_NORMAL_COMPLETION) {
		ep->refcnt--;
		free(p, M_USB);
		return err;
	}
	*pipe = p;
	return USBD_NORMAL_COMPLETION;
}

// Looks the endpoint up by its full address, direction bit included, so 0x81 and 0x01 are
// different endpoints. On failure *pipe is left untouched.
extern "C" usbd_status usbd_open_pipe_ival(usbd_interface_handle iface,
					   uint8_t address, uint8_t flags,
					   usbd_pipe_handle *pipe, int ival)
{
	if (iface->endpoints == nullptr)
		return USBD_BAD_ADDRESS;
	struct usbd_endpoint *ep = nullptr;
	for (int i = 0; i < iface->idesc->bNumEndpoints; i++) {
		struct usbd_endpoint *e = &iface->endpoints[i];
		if (e->edesc == nullptr)
			return USBD_IOERROR;
		if (e->edesc->bEndpointAddress == address) {
			ep = e;
			break;
		}
	}
	if (ep == nullptr)
		return USBD_BAD_ADDRESS;
	// An exclusive open is refused while some pipe still holds the endpoint, as counted by
	// usbd_setup_pipe.
	if ((flags & USBD_EXCLUSIVE_USE) && ep->refcnt != 0)
		return USBD_IN_USE;
	usbd_pipe_handle p;
	usbd_status err = usbd_setup_pipe(iface->device, iface, ep, ival, &p);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// Linked after the open has succeeded; usbd_close_pipe unlinks it again.
	LIST_INSERT_HEAD(&iface->pipes, p, next);
	*pipe = p;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status usbd_open_pipe(usbd_interface_handle iface,
				      uint8_t address, uint8_t flags,
				      usbd_pipe_handle *pipe)
{
	return usbd_open_pipe_ival(iface, address, flags, pipe,
				   USBD_DEFAULT_INTERVAL);
}

// Opens a pipe with one repeating transfer on it, whose callback runs at each completion until the
// pipe is aborted. The flags are transfer flags; the open itself is exclusive whatever they say.
extern "C" usbd_status usbd_open_pipe_intr(usbd_interface_handle iface,
					   uint8_t address, uint8_t flags,
					   usbd_pipe_handle *pipe,
					   usbd_private_handle priv,
					   void *buffer, uint32_t len,
					   usbd_callback cb, int ival)
{
	usbd_pipe_handle ipipe;
	usbd_status err = usbd_open_pipe_ival(iface, address, USBD_EXCLUSIVE_USE,
					      &ipipe, ival);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	usbd_xfer_handle xfer = usbd_alloc_xfer(iface->device);
	if (xfer == nullptr) {
		usbd_close_pipe(ipipe);
		return USBD_NOMEM;
	}
	usbd_setup_xfer(xfer, ipipe, priv, buffer, len, flags, USBD_NO_TIMEOUT, cb);
	ipipe->intrxfer = xfer;
	// Must be set before the submission, since usb_transfer_complete reads it to decide whether
	// the xfer stays queued.
	ipipe->repeat = 1;
	err = usbd_transfer(xfer);
	*pipe = ipipe;
	if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
		// The pipe has to forget the xfer before it is freed, or usbd_close_pipe would free it a
		// second time.
		ipipe->intrxfer = nullptr;
		ipipe->repeat = 0;
		usbd_free_xfer(xfer);
		usbd_close_pipe(ipipe);
		*pipe = nullptr;
		return err;
	}
	return USBD_NORMAL_COMPLETION;
}

// Drops one reference, and the last one tears the pipe down. The queue should be empty by then, so
// a pipe with active transfers goes through usbd_abort_pipe first.
extern "C" usbd_status usbd_close_pipe(usbd_pipe_handle pipe)
{
	if (--pipe->refcnt != 0)
		return USBD_NORMAL_COMPLETION;
	if (!STAILQ_EMPTY(&pipe->queue))
		return USBD_PENDING_REQUESTS;
	if (pipe->iface != nullptr)
		LIST_REMOVE(pipe, next);
	pipe->endpoint->refcnt--;
	// The controller still needs the pipe record to shut the endpoint down, so this comes before
	// the record is freed.
	pipe->methods->close(pipe);
	if (pipe->intrxfer != nullptr)
		usbd_free_xfer(pipe->intrxfer);
	free(pipe, M_USB);
	return USBD_NORMAL_COMPLETION;
}

// Cancels the queued transfers one by one from the head. The pipe stays open and accepts transfers
// again afterwards.
extern "C" usbd_status usbd_abort_pipe(usbd_pipe_handle pipe)
{
	// With repeat cleared, usb_transfer_complete treats an interrupt xfer as a single one and
	// takes it off the queue.
	pipe->repeat = 0;
	// While this is set usbd_transfer refuses submissions, so callbacks cannot refill the queue
	// being drained.
	pipe->aborting = 1;
	usbd_xfer_handle xfer;
	while ((xfer = STAILQ_FIRST(&pipe->queue)) != nullptr) {
		pipe->methods->abort(xfer);
		// An abort that fails to dequeue would spin here for ever.
		if (STAILQ_FIRST(&pipe->queue) == xfer)
			STAILQ_REMOVE_HEAD(&pipe->queue, next);
	}
	pipe->aborting = 0;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status usbd_abort_default_pipe(usbd_device_handle dev)
{
	return usbd_abort_pipe(dev->default_pipe);
}

// Aborts and frees whatever the reference count says. It does not unlink the pipe from an
// interface or free an interrupt xfer, so it suits pipes that have neither.
extern "C" void usbd_kill_pipe(usbd_pipe_handle pipe)
{
	usbd_abort_pipe(pipe);
	pipe->methods->close(pipe);
	pipe->endpoint->refcnt--;
	free(pipe, M_USB);
}

extern "C" void usbd_clear_endpoint_toggle(usbd_pipe_handle pipe)
{
	pipe->methods->cleartoggle(pipe);
}

// Fills in a CLEAR_FEATURE request whose index is the endpoint address, direction bit included.
static void usbd_clear_halt_req(usbd_pipe_handle pipe, usb_device_request_t *req)
{
	req->bmRequestType = UT_WRITE_ENDPOINT;
	req->bRequest = UR_CLEAR_FEATURE;
	USETW(req->wValue, UF_ENDPOINT_HALT);
	USETW(req->wIndex, pipe->endpoint->edesc->bEndpointAddress);
	USETW(req->wLength, 0);
}

// Both ends have to agree on the data toggle: the host side is reset here, and the device resets
// its own when it handles the request. The request travels over the default pipe and the caller
// waits for it.
extern "C" usbd_status usbd_clear_endpoint_stall(usbd_pipe_handle pipe)
{
	usb_device_request_t req;
	pipe->methods->cleartoggle(pipe);
	usbd_clear_halt_req(pipe, &req);
	return usbd_do_request(pipe->device, &req, nullptr);
}

// Returns without waiting, so success means just that the request was submitted. The local req is
// fine because the setup copies it.
extern "C" usbd_status usbd_clear_endpoint_stall_async(usbd_pipe_handle pipe)
{
	usb_device_request_t req;
	pipe->methods->cleartoggle(pipe);
	usbd_clear_halt_req(pipe, &req);
	return usbd_do_request_async(pipe->device, &req, nullptr);
}

// ---- control requests ----

extern "C" usbd_status usbd_do_request(usbd_device_handle dev,
				       usb_device_request_t *req, void *data)
{
	return usbd_do_request_flags(dev, req, data, 0, nullptr,
				     USBD_DEFAULT_TIMEOUT);
}

extern "C" usbd_status usbd_do_request_flags(usbd_device_handle dev,
					     usb_device_request_t *req,
					     void *data, uint16_t flags,
					     int *actlen, uint32_t timo)
{
	return usbd_do_request_flags_pipe(dev, dev->default_pipe, req, data,
					  flags, actlen, timo);
}

// After a STALLED control request: when the device reports the endpoint
// halted, clear it. Errors of both requests are ignored.
static void usbd_recover_stall(usbd_xfer_handle xfer, usbd_device_handle dev)
{
	usb_device_request_t treq;
	usb_status_t status;
	treq.bmRequestType = UT_READ_ENDPOINT;
	treq.bRequest = UR_GET_STATUS;
	USETW(treq.wValue, 0);
	// Index 0 names the control endpoint.
	USETW(treq.wIndex, 0);
	USETW(treq.wLength, sizeof(usb_status_t));
	// This setup also puts the xfer back on the default pipe, whichever pipe the stalled request
	// used.
	usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq,
				&status, sizeof(usb_status_t), 0, nullptr);
	if (usbd_sync_transfer(xfer) != USBD_NORMAL_COMPLETION)
		return;
	if (!(UGETW(status.wStatus) & UES_HALT))
		return;
	treq.bmRequestType = UT_WRITE_ENDPOINT;
	treq.bRequest = UR_CLEAR_FEATURE;
	USETW(treq.wValue, UF_ENDPOINT_HALT);
	USETW(treq.wIndex, 0);
	USETW(treq.wLength, 0);
	// With a length of 0, status serves as a placeholder and is not written.
	usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &treq,
				&status, 0, 0, nullptr);
	usbd_sync_transfer(xfer);
}

extern "C" usbd_status usbd_do_request_flags_pipe(usbd_device_handle dev,
						  usbd_pipe_handle pipe,
						  usb_device_request_t *req,
						  void *data, uint16_t flags,
						  int *actlen, uint32_t timo)
{
	usbd_xfer_handle xfer = usbd_alloc_xfer(dev);
	if (xfer == nullptr)
		return USBD_NOMEM;
	// The data length comes from the request itself, so data must have room for wLength bytes.
	usbd_setup_default_xfer(xfer, dev, nullptr, timo, req, data,
				UGETW(req->wLength), flags, nullptr);
	// The setup chose the default pipe; the caller's pipe replaces it before submission.
	xfer->pipe = pipe;
	usbd_status err = usbd_sync_transfer(xfer);
	// Saved before the stall recovery, which reuses the xfer and overwrites its count.
	if (actlen != nullptr)
		*actlen = (int)xfer->actlen;
	if (err == USBD_STALLED)
		usbd_recover_stall(xfer, dev);
	usbd_free_xfer(xfer);
	// The caller still gets USBD_STALLED after a successful recovery, and repeating the request is
	// left to it.
	return err;
}

// Nobody waits for an asynchronous request, so its completion is where the xfer is freed.
extern "C" void usbd_do_request_async_cb(usbd_xfer_handle xfer,
					 usbd_private_handle, usbd_status)
{
	usbd_free_xfer(xfer);
}

// Returns once the request is submitted, and its later outcome is not reported. A data buffer must
// stay valid until then, so it should not be a local variable.
extern "C" usbd_status usbd_do_request_async(usbd_device_handle dev,
					     usb_device_request_t *req,
					     void *data)
{
	usbd_xfer_handle xfer = usbd_alloc_xfer(dev);
	if (xfer == nullptr)
		return USBD_NOMEM;
	usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, req,
				data, UGETW(req->wLength), 0,
				usbd_do_request_async_cb);
	usbd_status err = usbd_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
		// A refused request is freed here in place of the callback.
		usbd_free_xfer(xfer);
		return err;
	}
	return USBD_NORMAL_COMPLETION;
}

static void usbd_blocking_cb(usbd_xfer_handle xfer, usbd_private_handle,
			     usbd_status)
{
	wakeup(xfer);
}

// On entry *size is the number of bytes wanted, on return the number moved. If the submission
// itself does not go through, *size is left as it was.
static usbd_status usbd_wait_transfer(usbd_xfer_handle xfer,
				      usbd_pipe_handle pipe, uint16_t flags,
				      uint32_t timeout, void *buf,
				      uint32_t *size, const char *lbl)
{
	usbd_setup_xfer(xfer, pipe, nullptr, buf, *size, flags, timeout,
			usbd_blocking_cb);
	usbd_status err = usbd_transfer(xfer);
	if (err != USBD_IN_PROGRESS)
		return err;
	// The xfer's done field is set before the callback's wakeup, so a sleeper that wakes finds it
	// true. Any other wakeup goes back to sleep.
	while (!xfer->done) {
		if (tsleep(xfer, 84 | PCATCH, lbl, 0) != 0) {
			// PCATCH lets a signal end the sleep. The abort then takes the transfer back from the
			// controller, so the caller may reuse or free the xfer.
			usbd_abort_pipe(pipe);
			return USBD_INTERRUPTED;
		}
	}
	usbd_get_xfer_status(xfer, nullptr, nullptr, size, &err);
	// Errors such as a timeout also lead here, not just a stall, so the endpoint is reset before
	// its next use.
	if (err != USBD_NORMAL_COMPLETION)
		usbd_clear_endpoint_stall(pipe);
	return err;
}

extern "C" usbd_status usbd_bulk_transfer(usbd_xfer_handle xfer,
					  usbd_pipe_handle pipe,
					  uint16_t flags, uint32_t timeout,
					  void *buf, uint32_t *size,
					  const char *lbl)
{
	return usbd_wait_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

extern "C" usbd_status usbd_intr_transfer(usbd_xfer_handle xfer,
					  usbd_pipe_handle pipe,
					  uint16_t flags, uint32_t timeout,
					  void *buf, uint32_t *size,
					  const char *lbl)
{
	return usbd_wait_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

// ---- the standard request encoders ----

static usbd_status usbd_req(usbd_device_handle dev, int type, int request,
			    int value, int index, int len, void *data)
{
	usb_device_request_t req;
	req.bmRequestType = (uByte)type;
	req.bRequest = (uByte)request;
	// The request fields are 16 bits wide, so value, index and len must fit in 0 to 65535.
	USETW(req.wValue, (unsigned)value);
	USETW(req.wIndex, (unsigned)index);
	USETW(req.wLength, (unsigned)len);
	return usbd_do_request(dev, &req, data);
}

// The type goes in the high byte of the value and the index in the low one: configuration
// descriptor 1, type 2, gives 0x0201.
extern "C" usbd_status usbd_get_desc(usbd_device_handle dev, int type,
				     int index, int len, void *desc)
{
	return usbd_req(dev, UT_READ_DEVICE, UR_GET_DESCRIPTOR,
			(type << 8) | index, 0, len, desc);
}

extern "C" usbd_status usbd_get_device_desc(usbd_device_handle dev,
					    usb_device_descriptor_t *d)
{
	return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, d);
}

// Reads just the fixed header, whose wTotalLength tells how much to ask of
// usbd_get_config_desc_full. A reply of the wrong type gives USBD_INVAL.
extern "C" usbd_status usbd_get_config_desc(usbd_device_handle dev,
					    int confidx,
					    usb_config_descriptor_t *d)
{
	usbd_status err = usbd_get_desc(dev, UDESC_CONFIG, confidx,
					USB_CONFIG_DESCRIPTOR_SIZE, d);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	if (d->bDescriptorType != UDESC_CONFIG)
		return USBD_INVAL;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status usbd_get_config_desc_full(usbd_device_handle dev,
						 int conf, void *d, int size)
{
	return usbd_get_desc(dev, UDESC_CONFIG, conf, size, d);
}

extern "C" usbd_status usbd_get_device_status(usbd_device_handle dev,
					      usb_status_t *st)
{
	return usbd_req(dev, UT_READ_DEVICE, UR_GET_STATUS, 0, 0,
			sizeof(usb_status_t), st);
}

// The caller's st must have room for the 4 bytes of a hub status.
extern "C" usbd_status usbd_get_hub_status(usbd_device_handle dev, void *st)
{
	return usbd_req(dev, UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 4, st);
}

extern "C" usbd_status usbd_get_port_status(usbd_device_handle dev, int port,
					    usb_port_status_t *ps)
{
	return usbd_req(dev, UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, port,
			sizeof(*ps), ps);
}

// Sends the request and leaves the dev record alone; recording the new address is up to the
// caller.
extern "C" usbd_status usbd_set_address(usbd_device_handle dev, int addr)
{
	return usbd_req(dev, UT_WRITE_DEVICE, UR_SET_ADDRESS, addr, 0, 0, nullptr);
}

extern "C" usbd_status usbd_get_config(usbd_device_handle dev, uint8_t *conf)
{
	return usbd_req(dev, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, conf);
}

extern "C" usbd_status usbd_set_hub_feature(usbd_device_handle dev, int sel)
{
	return usbd_req(dev, UT_WRITE_CLASS_DEVICE, UR_SET_FEATURE, sel, 0, 0,
			nullptr);
}

extern "C" usbd_status usbd_clear_hub_feature(usbd_device_handle dev, int sel)
{
	return usbd_req(dev, UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, sel, 0, 0,
			nullptr);
}

extern "C" usbd_status usbd_set_port_feature(usbd_device_handle dev, int port,
					     int sel)
{
	return usbd_req(dev, UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, sel, port, 0,
			nullptr);
}

extern "C" usbd_status usbd_clear_port_feature(usbd_device_handle dev,
					       int port, int sel)
{
	return usbd_req(dev, UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, sel, port, 0,
			nullptr);
}

// The request goes to the interface, whose number is the index; the value holds the report type
// alone, with descriptor index 0.
extern "C" usbd_status usbd_get_report_descriptor(usbd_device_handle dev,
						  int ifcno, int size, void *d)
{
	return usbd_req(dev, UT_READ_INTERFACE, UR_GET_DESCRIPTOR,
			UDESC_REPORT << 8, ifcno, size, d);
}

// Tells the device just the configuration number; dev->cdesc and dev->ifaces are not updated here.
extern "C" usbd_status usbd_set_config(usbd_device_handle dev, int conf)
{
	return usbd_req(dev, UT_WRITE_DEVICE, UR_SET_CONFIG, conf, 0, 0, nullptr);
}

// ---- descriptors ----

extern "C" void usb_desc_iter_init(usbd_device_handle dev,
				   struct usbd_desc_iter *iter)
{
	const uByte *start = reinterpret_cast<const uByte *>(dev->cdesc);
	iter->cur = start;
	// With no configuration both pointers are null, which gives an empty walk.
	iter->end = start + (start != nullptr ? UGETW(dev->cdesc->wTotalLength) : 0);
}

// Returns the next descriptor and steps over it, or null at the end or on bad data. Bad data
// leaves cur in place, so calling again gives the same answer.
extern "C" const usb_descriptor_t *usb_desc_iter_next(struct usbd_desc_iter *iter)
{
	// Four bytes cover the common header with its subtype. Leftover bytes are reported, while a
	// clean end or a null start stays silent.
	if (iter->cur == nullptr || iter->end - iter->cur < 4) {
		if (iter->cur != iter->end)
			printf("usb_desc_iter_next: bad descriptor\n");
		return nullptr;
	}
	auto *desc = reinterpret_cast<const usb_descriptor_t *>(iter->cur);
	// A zero length would never move the walk forward.
	if (desc->bLength == 0) {
		printf("usb_desc_iter_next: descriptor length = 0\n");
		return nullptr;
	}
	// The descriptor must end inside the configuration, so callers can read up to bLength bytes of
	// it.
	if (desc->bLength > iter->end - iter->cur) {
		printf("usb_desc_iter_next: descriptor length too large\n");
		return nullptr;
	}
	iter->cur += desc->bLength;
	return desc;
}

// Returns the first match in configuration order, or null. A subtype of -1 accepts any subtype.
extern "C" const usb_descriptor_t *usb_find_desc(usbd_device_handle dev,
						 int type, int subtype)
{
	struct usbd_desc_iter iter;
	usb_desc_iter_init(dev, &iter);
	const usb_descriptor_t *desc;
	while ((desc = usb_desc_iter_next(&iter)) != nullptr) {
		if (desc->bDescriptorType == type &&
		    (subtype == -1 || desc->bDescriptorSubtype == subtype))
			return desc;
	}
	return nullptr;
}

// Counts the interface descriptors that carry this number, one per alternate setting: settings 0,
// 1 and 2 give 3. A malformed descriptor ends the walk, and the count so far is returned.
extern "C" int usbd_get_no_alts(usb_config_descriptor_t *cdesc, int ifaceno)
{
	const uByte *p = reinterpret_cast<const uByte *>(cdesc);
	const uByte *end = p + UGETW(cdesc->wTotalLength);
	int n = 0;
	while (end - p >= 2 && p[0] != 0) {
		if (p[0] > end - p)
			break;
		auto *d = reinterpret_cast<const usb_interface_descriptor_t *>(p);
		// The length is checked before bInterfaceNumber is read, since a shorter descriptor might
		// not contain it.
		if (d->bDescriptorType == UDESC_INTERFACE &&
		    d->bLength >= sizeof(*d) && d->bInterfaceNumber == ifaceno)
			n++;
		p += p[0];
	}
	return n;
}

// Takes a position from 0 up, unlike usbd_get_endpoint_descriptor, which takes an endpoint
// address.
extern "C" usb_endpoint_descriptor_t *
usbd_interface2endpoint_descriptor(usbd_interface_handle iface, uint8_t index)
{
	if (index >= iface->idesc->bNumEndpoints)
		return nullptr;
	return iface->endpoints[index].edesc;
}

extern "C" usb_endpoint_descriptor_t *
usbd_get_endpoint_descriptor(usbd_interface_handle iface, uint8_t address)
{
	for (int i = 0; i < iface->idesc->bNumEndpoints; i++) {
		usb_endpoint_descriptor_t *e = iface->endpoints[i].edesc;
		if (e != nullptr && e->bEndpointAddress == address)
			return e;
	}
	return nullptr;
}

extern "C" usbd_status usbd_endpoint_count(usbd_interface_handle iface,
					   uint8_t *count)
{
	*count = iface->idesc->bNumEndpoints;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status usbd_interface_count(usbd_device_handle dev,
					    uint8_t *count)
{
	if (dev->cdesc == nullptr)
		return USBD_NOT_CONFIGURED;
	*count = dev->cdesc->bNumInterface;
	return USBD_NORMAL_COMPLETION;
}

// The ifaceno is an index into dev->ifaces, not the bInterfaceNumber of a descriptor.
extern "C" usbd_status usbd_device2interface_handle(usbd_device_handle dev,
						    uint8_t ifaceno,
						    usbd_interface_handle *iface)
{
	if (dev->cdesc == nullptr)
		return USBD_NOT_CONFIGURED;
	if (ifaceno >= dev->cdesc->bNumInterface)
		return USBD_INVAL;
	*iface = &dev->ifaces[ifaceno];
	return USBD_NORMAL_COMPLETION;
}

// The result belongs to the device and must not be freed by the caller; it is null when there is
// no configuration.
extern "C" usb_config_descriptor_t *usbd_get_config_descriptor(usbd_device_handle dev)
{
	return dev->cdesc;
}
extern "C" usb_device_descriptor_t *usbd_get_device_descriptor(usbd_device_handle dev)
{
	return &dev->ddesc;
}
extern "C" usb_interface_descriptor_t *
usbd_get_interface_descriptor(usbd_interface_handle iface)
{
	return iface->idesc;
}
extern "C" usbd_device_handle usbd_interface2device_handle(usbd_interface_handle iface)
{
	return iface->device;
}
extern "C" usbd_device_handle usbd_pipe2device_handle(usbd_pipe_handle pipe)
{
	return pipe->device;
}
extern "C" int usbd_get_interface_altindex(usbd_interface_handle iface)
{
	return iface->altindex;
}
extern "C" int usbd_get_speed(usbd_device_handle dev)
{
	return dev->speed;
}
extern "C" const struct usbd_quirks *usbd_get_quirks(usbd_device_handle dev)
{
	return dev->quirks;
}

// Table entries may be of any size sz as long as they begin with the 16-bit vendor and product.
// The first match wins, so a USB_PRODUCT_ANY entry belongs after the specific ones for its vendor.
extern "C" const void *usb_match_device(const void *tbl, size_t nentries,
					size_t sz, uint16_t vendor,
					uint16_t product)
{
	const char *p = static_cast<const char *>(tbl);
	for (size_t i = 0; i < nentries; i++, p += sz) {
		uint16_t v, pr;
		// Copying avoids any demand on the alignment or type of the entries.
		memcpy(&v, p, 2);
		memcpy(&pr, p + 2, 2);
		if (v == vendor && (pr == product || pr == USB_PRODUCT_ANY))
			return p;
	}
	return nullptr;
}

// ---- other services ----

extern "C" void usb_delay_ms(usbd_bus_handle bus, u_int ms)
{
	// Sleeping is impossible while polling or early in boot, so the processor spins instead: 10 ms
	// becomes 11000 microseconds.
	if (bus->use_polling || cold) {
		DELAY((int)((ms + 1) * 1000));
		return;
	}
	static int usb_delay_chan;
	// Rounded up, plus one tick because the current one is partly gone: 15 ms at hz 100 is 2499 /
	// 1000 = 2, plus 1, so 3 ticks. Nothing wakes this channel, so the timeout ends the sleep.
	tsleep(&usb_delay_chan, 76, "usbdly", (int)((ms * hz + 999) / 1000 + 1));
}

extern "C" void usbd_delay_ms(usbd_device_handle dev, u_int ms)
{
	usb_delay_ms(dev->bus, ms);
}

// Polling is counted so that users can nest; each call with on set needs one with it clear.
extern "C" void usbd_set_polling(usbd_device_handle dev, int on)
{
	if (on)
		dev->bus->use_polling++;
	else
		dev->bus->use_polling--;
	// Runs the controller's pending completion work directly while polling is in force.
	if (dev->bus->use_polling)
		dev->bus->methods->soft_intr(dev->bus);
}

extern "C" void usbd_dopoll(usbd_interface_handle iface)
{
	iface->device->bus->methods->do_poll(iface->device->bus);
}

// Waits up to 60 seconds for usb_detach_wakeup on the same device. A timeout is printed but not
// returned, so the caller carries on either way.
extern "C" void usb_detach_wait(device_t dv)
{
	if (tsleep(dv, 84, "usbdet", hz * 60) != 0)
		printf("usb_detach_wait: %s didn't detach\n",
		       device_get_nameunit(dv));
}

extern "C" void usb_detach_wakeup(device_t dv)
{
	wakeup(dv);
}

// Returns 1 at most once per second for a given *last, which the caller keeps between calls, for
// example to limit messages.
extern "C" int usbd_ratecheck(int *last)
{
	int now = (int)time_second;
	if (*last == now)
		return 0;
	*last = now;
	return 1;
}

extern "C" void usbd_init(void)
{
	usbd_nbuses++;
}

extern "C" void usbd_finish(void)
{
	--usbd_nbuses;
}

// Accepts any module event and does no work of its own.
extern "C" int usbd_driver_load(struct module *, int, void *)
{
	return 0;
}
