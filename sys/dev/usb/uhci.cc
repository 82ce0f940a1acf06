// The UHCI controller: TD and QH pools, the schedule over 128 virtual
// frames, initialisation, data chains, completion, time-outs and aborts,
// the control, bulk, interrupt and isochronous pipes, and detach.
#include "dev/usb/uhcivar.h"

#include "i386/include/clock.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

// ---- TD and QH pools: 4 KB DMA blocks cut into 32-byte slots, recycled ----

static const int UHCI_SLOTS_PER_BLOCK = 4096 / 32;

// Each block's first slot records the block, so detach can give the
// pools back (a controller detached and attached again kept them all).
struct uhci_pool_block {
	// This record takes up slot 0 of its block, so it must fit into 32 bytes, and uhci_refill
	// hands out slots from 1 on.
	usb_dma_t dma;
	struct uhci_pool_block *next;
};
static_assert(sizeof(struct uhci_pool_block) <= 32);

// Takes one 4 KB block and threads its slots 1 to 127 onto the TD or the QH free list. Returns 0
// when no memory can be had, with the lists unchanged. A block serves one kind of descriptor for
// as long as it exists.
static int uhci_refill(struct uhci_controller *sc, bool td)
{
	usb_dma_t dma;
	if (usb_allocmem(&sc->sc_bus, 4096, 16, &dma) != USBD_NORMAL_COMPLETION)
		return 0;
	auto *pb = static_cast<struct uhci_pool_block *>(KERNADDR(&dma, 0));
	pb->dma = dma;
	pb->next = static_cast<struct uhci_pool_block *>(sc->sc_pool_blocks);
	sc->sc_pool_blocks = pb;
	for (int i = 1; i < UHCI_SLOTS_PER_BLOCK; i++) {
		uint32_t off = (uint32_t)i * 32;
		if (td) {
			auto *std = static_cast<struct uhci_std *>(KERNADDR(&dma, off));
			std->physaddr = (uint32_t)DMAADDR(&dma, off);
			std->link = sc->sc_freetds;
			sc->sc_freetds = std;
		} else {
			auto *sqh = static_cast<struct uhci_sqh *>(KERNADDR(&dma, off));
			sqh->physaddr = (uint32_t)DMAADDR(&dma, off);
			sqh->hlink = sc->sc_freeqhs;
			sc->sc_freeqhs = sqh;
		}
	}
	return 1;
}

extern "C" struct uhci_std *uhci_alloc_std(struct uhci_controller *sc)
{
	if (sc->sc_freetds == nullptr && !uhci_refill(sc, true))
		return nullptr;
	struct uhci_std *std = sc->sc_freetds;
	sc->sc_freetds = std->link;
	// Clears the hardware part alone. physaddr was set when the block was cut up and has to
	// survive recycling.
	memset(&std->td, 0, sizeof(std->td));
	std->link = nullptr;
	return std;
}

// The TD may be handed out again at once, so the controller must no longer be able to reach it.
extern "C" void uhci_free_std(struct uhci_controller *sc, struct uhci_std *std)
{
	std->link = sc->sc_freetds;
	sc->sc_freetds = std;
}

extern "C" struct uhci_sqh *uhci_alloc_sqh(struct uhci_controller *sc)
{
	if (sc->sc_freeqhs == nullptr && !uhci_refill(sc, false))
		return nullptr;
	struct uhci_sqh *sqh = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh->hlink;
	memset(&sqh->qh, 0, sizeof(sqh->qh));
	sqh->hlink = nullptr;
	sqh->elink = nullptr;
	sqh->pos = 0;
	return sqh;
}

extern "C" void uhci_free_sqh(struct uhci_controller *sc, struct uhci_sqh *sqh)
{
	sqh->hlink = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh;
}

// ---- the schedule ----

// The new QH takes over end's links; end then points at it.
static void uhci_append_qh(struct uhci_sqh *sqh, struct uhci_sqh **end)
{
	struct uhci_sqh *eqh = *end;
	// The new QH gets its onward links before the old end is switched to it. The controller may be
	// walking the list at this moment and finds a complete chain either way.
	sqh->hlink = eqh->hlink;
	sqh->qh.qh_hlink = eqh->qh.qh_hlink;
	eqh->hlink = sqh;
	eqh->qh.qh_hlink = sqh->physaddr | UHCI_PTR_QH;
	*end = sqh;
}

static void uhci_remove_qh(struct uhci_sqh *sqh, struct uhci_sqh *start,
			   struct uhci_sqh **end)
{
	// The element link is ended first and a short wait follows, so that the controller is no
	// longer working on this QH's TDs when the QH is taken out.
	if (!(sqh->qh.qh_elink & UHCI_PTR_T)) {
		sqh->qh.qh_elink = UHCI_PTR_T;
		DELAY(5);
	}
	// The lists are singly linked, so the predecessor has to be searched for. The start is a
	// skeleton QH that stays in place, which means a listed QH has one.
	struct uhci_sqh *pqh = start;
	while (pqh != nullptr && pqh->hlink != sqh)
		pqh = pqh->hlink;
	if (pqh == nullptr) {
		printf("uhci_remove_qh: %p not found\n", sqh);
		return;
	}
	// The removed QH keeps its own links, so a controller that is just passing through it still
	// reaches the rest of the list.
	pqh->hlink = sqh->hlink;
	pqh->qh.qh_hlink = sqh->qh.qh_hlink;
	DELAY(5);
	// If the last QH goes, its predecessor becomes the place where uhci_append_qh adds the next
	// one.
	if (*end == sqh)
		*end = pqh;
}

static void uhci_add_ctrl(struct uhci_controller *sc, struct uhci_sqh *sqh, int ls)
{
	// Low-speed and full-speed control QHs have separate lists. The removal must be given the same
	// ls value, or it searches the wrong one.
	uhci_append_qh(sqh, ls ? &sc->sc_lctl_end : &sc->sc_hctl_end);
}

static void uhci_remove_ctrl(struct uhci_controller *sc, struct uhci_sqh *sqh, int ls)
{
	if (ls)
		uhci_remove_qh(sqh, sc->sc_lctl_start, &sc->sc_lctl_end);
	else
		uhci_remove_qh(sqh, sc->sc_hctl_start, &sc->sc_hctl_end);
}

static void uhci_add_bulk(struct uhci_controller *sc, struct uhci_sqh *sqh)
{
	uhci_append_qh(sqh, &sc->sc_bulk_end);
	// The first bulk QH closes the schedule into a loop from the last QH back to the full-speed
	// control list, so the controller can use the rest of the frame for more control and bulk
	// work. Without bulk traffic the last QH ends the frame.
	if (++sc->sc_loops == 1)
		sc->sc_last_qh->qh.qh_hlink = sc->sc_hctl_start->physaddr | UHCI_PTR_QH;
}

static void uhci_remove_bulk(struct uhci_controller *sc, struct uhci_sqh *sqh)
{
	// The loop is opened as soon as the last bulk QH goes, so adds and removes must stay balanced.
	if (--sc->sc_loops == 0)
		sc->sc_last_qh->qh.qh_hlink = UHCI_PTR_T;
	uhci_remove_qh(sqh, sc->sc_bulk_start, &sc->sc_bulk_end);
}

static void uhci_add_intr(struct uhci_controller *sc, struct uhci_sqh *sqh)
{
	struct uhci_frame_slot *vf = &sc->sc_vframes[sqh->pos];
	uhci_append_qh(sqh, &vf->eqh);
	// Counts the interrupt QHs in this slot; uhci_intr_phase uses it to spread new pipes.
	vf->bandwidth++;
}

static void uhci_remove_intr(struct uhci_controller *sc, struct uhci_sqh *sqh)
{
	struct uhci_frame_slot *vf = &sc->sc_vframes[sqh->pos];
	uhci_remove_qh(sqh, vf->hqh, &vf->eqh);
	vf->bandwidth--;
}

// ---- initialisation ----

static struct uhci_sqh *uhci_skel_qh(struct uhci_controller *sc, struct uhci_sqh *next)
{
	struct uhci_sqh *sqh = uhci_alloc_sqh(sc);
	if (sqh == nullptr)
		return nullptr;
	// A null next makes this the end of the chain. The element link starts out terminated, so the
	// controller passes the QH without doing anything.
	sqh->hlink = next;
	sqh->qh.qh_hlink = next != nullptr ? next->physaddr | UHCI_PTR_QH : UHCI_PTR_T;
	sqh->qh.qh_elink = UHCI_PTR_T;
	return sqh;
}

// Builds the schedule from back to front, because each element needs the bus address of the one
// after it. The controller meets it the other way round: the frame's dummy TD, that frame's
// interrupt QHs, low-speed control, full-speed control, bulk, and then the last QH.
static usbd_status uhci_build_skeleton(struct uhci_controller *sc)
{
	struct uhci_std *std = uhci_alloc_std(sc);
	struct uhci_sqh *last = std != nullptr ? uhci_skel_qh(sc, nullptr) : nullptr;
	if (last == nullptr)
		return USBD_NOMEM;
	std->td.td_link = UHCI_PTR_T;
	last->elink = std;
	last->qh.qh_elink = std->physaddr;
	sc->sc_last_qh = last;
	sc->sc_bulk_start = sc->sc_bulk_end = uhci_skel_qh(sc, last);
	if (sc->sc_bulk_start == nullptr)
		return USBD_NOMEM;
	sc->sc_hctl_start = sc->sc_hctl_end = uhci_skel_qh(sc, sc->sc_bulk_start);
	if (sc->sc_hctl_start == nullptr)
		return USBD_NOMEM;
	sc->sc_lctl_start = sc->sc_lctl_end = uhci_skel_qh(sc, sc->sc_hctl_start);
	if (sc->sc_lctl_start == nullptr)
		return USBD_NOMEM;
	for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
		struct uhci_std *ftd = uhci_alloc_std(sc);
		struct uhci_sqh *fqh = ftd != nullptr ? uhci_skel_qh(sc, sc->sc_lctl_start) : nullptr;
		if (fqh == nullptr)
			return USBD_NOMEM;
		ftd->td.td_link = fqh->physaddr | UHCI_PTR_QH;
		// Without the active bit the controller skips this TD and follows its link. It gives
		// isochronous TDs a fixed place to be inserted behind.
		ftd->td.td_status = UHCI_TD_IOS;
		struct uhci_frame_slot *vf = &sc->sc_vframes[i];
		vf->htd = vf->etd = ftd;
		vf->hqh = vf->eqh = fqh;
		vf->bandwidth = 0;
		// The real frame list repeats the 128 virtual frames: virtual frame 5 also serves the real
		// frames 133, 261 and so on.
		for (int j = i; j < UHCI_FRAMELIST_COUNT; j += UHCI_VFRAMELIST_COUNT)
			sc->sc_pframes[j] = ftd->physaddr;
	}
	return USBD_NORMAL_COMPLETION;
}



extern "C" usbd_status uhci_init(struct uhci_controller *sc)
{
	// Interrupts stay off until the lists that the handlers walk have been set up; they are
	// enabled again near the end.
	UWRITE2(sc, UHCI_INTR, 0);
	uhci_globalreset(sc);
	uhci_reset(sc);
	int err = usb_allocmem(&sc->sc_bus, UHCI_FRAMELIST_COUNT * 4, UHCI_FRAMELIST_ALIGN,
			       &sc->sc_dma);
	if (err != USBD_NORMAL_COMPLETION)
		return (usbd_status)err;
	sc->sc_pframes = static_cast<uint32_t *>(KERNADDR(&sc->sc_dma));
	UWRITE2(sc, UHCI_FRNUM, 0);
	UWRITE4(sc, UHCI_FLBASEADDR, (uint32_t)DMAADDR(&sc->sc_dma));
	// The frame list has to be filled before uhci_run, since the controller starts fetching
	// entries from it right away.
	usbd_status st = uhci_build_skeleton(sc);
	if (st != USBD_NORMAL_COMPLETION)
		return st;
	LIST_INIT(&sc->sc_intrhead);
	STAILQ_INIT(&sc->sc_free_xfers);
	callout_init(&sc->sc_poll_handle, 0);
	sc->sc_bus.methods = &uhci_bus_methods;
	// The USB layer allocates pipes of this size, which is what makes the casts from a pipe handle
	// to uhci_pipe_state valid.
	sc->sc_bus.pipe_size = sizeof(struct uhci_pipe_state);
	UWRITE2(sc, UHCI_INTR, UHCI_INTR_ALL);
	UWRITE2(sc, UHCI_CMD, UHCI_CMD_MAXP);
	return uhci_run(sc, 1);
}

// ---- data chains ----

static struct uhci_controller *uhci_sc_of(usbd_pipe_handle pipe)
{
	// Relies on the bus being at the very start of the controller record.
	return reinterpret_cast<struct uhci_controller *>(pipe->device->bus);
}

static uint32_t uhci_td_base_status(usbd_pipe_handle pipe)
{
	// The controller retries a failing TD until this error count is used up, then marks it as
	// failed.
	uint32_t st = UHCI_TD_ACTIVE | UHCI_TD_SET_ERRCNT(3);
	if (pipe->device->speed == USB_SPEED_LOW)
		st |= UHCI_TD_LS;
	return st;
}

static uint32_t uhci_td_addr(usbd_pipe_handle pipe)
{
	return UHCI_TD_SET_ENDPT(pipe->endpoint->edesc->bEndpointAddress) |
	       UHCI_TD_SET_DEVADDR(pipe->device->address);
}

// Frees from std up to but not including stdend; a null stdend frees the chain to its end. The
// link is read first because uhci_free_std reuses it for the free list.
extern "C" void uhci_free_std_chain(struct uhci_controller *sc, struct uhci_std *std,
				    struct uhci_std *stdend)
{
	while (std != stdend) {
		struct uhci_std *p = std->link;
		uhci_free_std(sc, std);
		std = p;
	}
}

// Builds the TDs for len bytes, one packet each, and returns the first in *sp and the last in *ep.
// Zero bytes without a forced short packet succeed with both null, so callers must cope with an
// empty chain. The caller adds the interrupt-on-complete bit and hangs the chain under a QH.
extern "C" usbd_status uhci_alloc_std_chain(struct uhci_pipe_state *upipe,
					    struct uhci_controller *sc, uint32_t len, int rd,
					    uint16_t flags, usb_dma_t *dma,
					    struct uhci_std **sp, struct uhci_std **ep)
{
	usbd_pipe_handle pipe = &upipe->pipe;
	int maxp = UGETW(pipe->endpoint->edesc->wMaxPacketSize);
	if (maxp == 0) {
		printf("uhci_alloc_std_chain: maxp=0\n");
		return USBD_INVAL;
	}
	// Rounds up: 130 bytes with 64-byte packets take 3 TDs, the last one with 2 bytes. If a short
	// packet is forced, 128 bytes also take 3, the last one empty.
	int n = (int)((len + (uint32_t)maxp - 1) / (uint32_t)maxp);
	if ((flags & USBD_FORCE_SHORT_XFER) && len % (uint32_t)maxp == 0)
		n++;
	*sp = *ep = nullptr;
	if (n == 0)
		return USBD_NORMAL_COMPLETION;
	// The loop below runs backwards, so tog must start as the toggle of the last TD. From a toggle
	// of 0, three TDs carry 0, 1, 0 and leave 1 for the next chain; two carry 0, 1 and leave 0.
	int tog = upipe->nexttoggle;
	if (n % 2 == 0)
		tog ^= 1;
	upipe->nexttoggle = tog ^ 1;
	uint32_t status = uhci_td_base_status(pipe) | 0x3ff;
	if (flags & USBD_SHORT_XFER_OK)
		status |= UHCI_TD_SPD;
	struct uhci_std *next = nullptr;
	uint32_t lastlink = UHCI_PTR_T | UHCI_PTR_VF;
	// Going from last to first means that the next TD's bus address is already known when a link
	// is written.
	for (int i = n - 1; i >= 0; i--) {
		struct uhci_std *p = uhci_alloc_std(sc);
		if (p == nullptr) {
			uhci_free_std_chain(sc, next, nullptr);
			return USBD_NOMEM;
		}
		p->link = next;
		p->td.td_link = next != nullptr ? next->physaddr | UHCI_PTR_VF : lastlink;
		uint32_t l = (uint32_t)maxp;
		if (i == n - 1) {
			// A remainder of 0 stands for a full last packet, unless a short packet is forced;
			// then it is the empty TD added above.
			l = len % (uint32_t)maxp;
			if (l == 0 && !(flags & USBD_FORCE_SHORT_XFER))
				l = (uint32_t)maxp;
			*ep = p;
		}
		p->td.td_status = status;
		p->td.td_token = UHCI_TD_SET_MAXLEN(l) | uhci_td_addr(pipe) | UHCI_TD_SET_DT(tog) |
				 (rd ? UHCI_TD_PID_IN : UHCI_TD_PID_OUT);
		// Each TD covers its own maxp-sized piece of the one DMA buffer.
		p->td.td_buffer = (uint32_t)DMAADDR(dma, (uint32_t)i * (uint32_t)maxp);
		tog ^= 1;
		next = p;
	}
	*sp = next;
	return USBD_NORMAL_COMPLETION;
}

// ---- completion ----

static void uhci_add_intr_info(struct uhci_controller *sc, struct uhci_xfer_track *ii)
{
	LIST_INSERT_HEAD(&sc->sc_intrhead, ii, list);
}

// Walks the list instead of looking at the entry's own links, so it can be asked about an entry
// that was never inserted. Completion code uses it to avoid taking a transfer down twice.
static bool uhci_active_listed(struct uhci_controller *sc, struct uhci_xfer_track *ii)
{
	struct uhci_xfer_track *p;
	LIST_FOREACH(p, &sc->sc_intrhead, list)
		if (p == ii)
			return true;
	return false;
}

static void uhci_del_intr_info(struct uhci_xfer_track *ii)
{
	LIST_REMOVE(ii, list);
	ii->list.le_prev = nullptr;
}

static uint32_t uhci_td_maxlen(uint32_t token)
{
	// The field holds the length minus one: 63 means 64 bytes, and 0x7ff, the code for an empty
	// packet, wraps round to 0.
	return ((token >> 21) + 1) & 0x7ff;
}

// Works out the transfer's length and status from its TDs and completes it. Isochronous transfers
// get a length per frame and end as normal; the others get the sum over their chain and a status
// from the last TD that ran. The transfer may be reused or restarted by the time this returns.
extern "C" void uhci_idone(struct uhci_xfer_track *ii)
{
	usbd_xfer_handle xfer = ii->xfer;
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	if (xfer->nframes != 0) {
		auto *ux = reinterpret_cast<struct uhci_transfer *>(xfer);
		uint32_t actlen = 0;
		for (int i = 0, n = ux->curframe; i < xfer->nframes; i++) {
			// The frames lie in the ring of 128 TDs from curframe on, so the index wraps.
			struct uhci_std *std = upipe->u.iso.stds[n];
			xfer->frlengths[i] = (uint16_t)UHCI_TD_GET_ACTLEN(std->td.td_status);
			actlen += xfer->frlengths[i];
			n = (n + 1) % UHCI_VFRAMELIST_COUNT;
		}
		upipe->u.iso.inuse -= xfer->nframes;
		xfer->actlen = actlen;
		xfer->status = USBD_NORMAL_COMPLETION;
		usb_transfer_complete(xfer);
		return;
	}
	uint32_t actlen = 0, status = 0;
	struct uhci_std *std;
	// Stops at the first TD that is still active: the controller did not get past it because an
	// earlier one failed or was short. status then holds the last TD that did run.
	for (std = ii->stdstart; std != nullptr; std = std->link) {
		uint32_t nstatus = std->td.td_status;
		if (nstatus & UHCI_TD_ACTIVE)
			break;
		status = nstatus;
		// The SETUP packet's bytes are not part of the caller's data. If that TD stalled or was
		// refused, its CRC or time-out bit is dropped so that it does not turn the result into an
		// I/O error.
		if ((std->td.td_token & 0xff) != UHCI_TD_PID_SETUP)
			actlen += UHCI_TD_GET_ACTLEN(status);
		else if (status & (UHCI_TD_STALLED | UHCI_TD_NAK))
			status &= ~UHCI_TD_CRCTO;
	}
	// The chain was not used up, so the toggle worked out when it was built no longer fits. The
	// first TD that did not run carries the one due next.
	if (std != nullptr)
		upipe->nexttoggle = (int)((std->td.td_token >> 19) & 1);
	status &= UHCI_TD_ERROR;
	// The TDs may claim more than was asked for; the caller's buffer holds no more.
	xfer->actlen = actlen < xfer->length ? actlen : xfer->length;
	// A stall is reported as such when it is the sole error bit; together with others it counts as
	// an I/O error.
	if (status == 0)
		xfer->status = USBD_NORMAL_COMPLETION;
	else if (status == UHCI_TD_STALLED)
		xfer->status = USBD_STALLED;
	else
		xfer->status = USBD_IOERROR;
	usb_transfer_complete(xfer);
}

extern "C" void uhci_check_intr(struct uhci_controller *sc, struct uhci_xfer_track *ii)
{
	(void)sc;
	usbd_xfer_handle xfer = ii->xfer;
	// uhci_abort_xfer sets these and completes the transfer itself, after calling uhci_softintr;
	// going on here would complete it twice.
	if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT)
		return;
	if (ii->stdstart == nullptr)
		return;
	struct uhci_std *lstd = ii->stdend;
	// An inactive last TD means that the chain is done. Otherwise the earlier TDs are searched for
	// a stall or a short packet, which end the transfer early; meeting an active TD first means it
	// is still running. An isochronous entry has one TD as start and end, so for it just this test
	// counts.
	if (lstd->td.td_status & UHCI_TD_ACTIVE) {
		struct uhci_std *std;
		for (std = ii->stdstart; std != lstd; std = std->link) {
			uint32_t st = std->td.td_status;
			if (st & UHCI_TD_ACTIVE)
				return;
			if (st & UHCI_TD_STALLED)
				break;
			if ((st & UHCI_TD_SPD) &&
			    UHCI_TD_GET_ACTLEN(st) < uhci_td_maxlen(std->td.td_token))
				break;
		}
		if (std == lstd)
			return;
	}
	// Both the timer and a task it may already have queued go before completion, so neither can
	// act on the transfer afterwards.
	callout_stop(&xfer->timeout_handle);
	usb_rem_task(xfer->pipe->device, &reinterpret_cast<struct uhci_transfer *>(xfer)->abort_task);
	uhci_idone(ii);
}

extern "C" void uhci_softintr(void *v)
{
	auto *sc = static_cast<struct uhci_controller *>(v);
	sc->sc_bus.intr_context++;
	struct uhci_xfer_track *ii, *nextii;
	for (ii = LIST_FIRST(&sc->sc_intrhead); ii != nullptr; ii = nextii) {
		// Completing a transfer can take ii off the list, so its successor is read beforehand.
		nextii = LIST_NEXT(ii, list);
		uhci_check_intr(sc, ii);
	}
	sc->sc_bus.intr_context--;
}

extern "C" int uhci_intr1(struct uhci_controller *sc)
{
	// Without a device behind the bus nothing can be served: pending status is cleared, the
	// controller stopped and its interrupts turned off.
	if (sc->sc_bus.bdev == nullptr) {
		UWRITE2(sc, UHCI_STS, 0xffff);
		uhci_run(sc, 0);
		UWRITE2(sc, UHCI_INTR, 0);
		return 0;
	}
	const char *name = device_get_nameunit(sc->sc_bus.bdev);
	uint16_t s = UREAD2(sc, UHCI_STS) & UHCI_STS_ALLINTRS;
	if (s == 0)
		return 0;
	if (sc->sc_suspend != 0) {
		printf("%s: interrupt while not operating ignored\n", name);
		UWRITE2(sc, UHCI_STS, s);
		return 0;
	}
	// The halted bit reports a state and is not acknowledged. If it is the only one set, the
	// function marks the controller as dying and returns 0.
	uint16_t ack = s & ~UHCI_STS_HCH;
	if (s & UHCI_STS_HSE)
		printf("%s: host system error\n", name);
	if (s & UHCI_STS_HCPE)
		printf("%s: host controller process error\n", name);
	if (s & UHCI_STS_HCH) {
		if (!sc->sc_dying)
			printf("%s: host controller halted\n", name);
		// From here on uhci_intr ignores interrupts, the start methods refuse transfers and aborts
		// no longer wait for the hardware.
		sc->sc_dying = 1;
	}
	if (ack == 0)
		return 0;
	// Acknowledged before the soft interrupt is scheduled, so an event arriving during its run
	// raises a new interrupt and is not lost.
	UWRITE2(sc, UHCI_STS, ack);
	sc->sc_bus.no_intrs++;
	usb_schedsoftintr(&sc->sc_bus);
	return 1;
}

extern "C" int uhci_intr(void *arg)
{
	auto *sc = static_cast<struct uhci_controller *>(arg);
	// When polling, uhci_poll and uhci_waitintr call uhci_intr1 themselves.
	if (sc->sc_dying || sc->sc_bus.use_polling)
		return 0;
	return uhci_intr1(sc);
}

extern "C" int uhci_intr_dummy(void)
{
	return 1;
}

extern "C" void uhci_poll(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct uhci_controller *>(bus);
	if (UREAD2(sc, UHCI_STS) & UHCI_STS_ALLINTRS)
		uhci_intr1(sc);
}

extern "C" void uhci_waitintr(struct uhci_controller *sc, usbd_xfer_handle xfer)
{
	xfer->status = USBD_IN_PROGRESS;
	// Checks once per millisecond, timeout + 1 times in all, so a timeout of 0 still gets one
	// round.
	for (uint32_t n = 0; n <= xfer->timeout; n++) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (UREAD2(sc, UHCI_STS) & UHCI_STS_ALLINTRS)
			uhci_intr1(sc);
		if (xfer->status != USBD_IN_PROGRESS)
			return;
	}
	// Time is up: the transfer is completed from whatever its TDs show, unless it has already left
	// the active list.
	struct uhci_xfer_track *ii = &reinterpret_cast<struct uhci_transfer *>(xfer)->iinfo;
	if (uhci_active_listed(sc, ii))
		uhci_idone(ii);
}

// ---- time-outs and aborts ----

static struct uhci_transfer *uhci_ux(usbd_xfer_handle xfer)
{
	return reinterpret_cast<struct uhci_transfer *>(xfer);
}

// Takes a running transfer away from the controller and completes it with the given status. It
// sleeps, so it needs process context. Control, bulk and interrupt pipes use it for cancelling and
// for time-outs; isochronous pipes have their own abort.
extern "C" void uhci_abort_xfer(usbd_xfer_handle xfer, usbd_status status)
{
	struct uhci_transfer *ux = uhci_ux(xfer);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	struct thread *td = curthread;
	if (td == nullptr || (td->td_pflags & TDP_ITHREAD))
		panic("uhci_abort_xfer: not in process context");
	if (sc->sc_dying) {
		xfer->status = status;
		callout_stop(&xfer->timeout_handle);
		usb_rem_task(xfer->pipe->device, &ux->abort_task);
		usb_transfer_complete(xfer);
		return;
	}
	// Another abort of this transfer is under way. A time-out leaves it to finish; a cancel
	// replaces the status and sleeps until the first abort is over. The loop tests the flag again
	// because a wakeup alone does not prove that.
	if (ux->uhci_xfer_flags & UHCI_XFER_ABORTING) {
		if (status == USBD_TIMEOUT)
			return;
		xfer->status = status;
		ux->uhci_xfer_flags |= UHCI_XFER_ABORTWAIT;
		while (ux->uhci_xfer_flags & UHCI_XFER_ABORTING)
			tsleep(&ux->uhci_xfer_flags, 84, "uhciaw", 0);
		return;
	}
	ux->uhci_xfer_flags |= UHCI_XFER_ABORTING;
	// With this status set, uhci_check_intr leaves the transfer alone, so the final call below is
	// the one that completes it.
	xfer->status = status;
	callout_stop(&xfer->timeout_handle);
	usb_rem_task(xfer->pipe->device, &ux->abort_task);
	// Inactive TDs are not executed, and clearing the completion bit keeps them from raising an
	// interrupt.
	for (struct uhci_std *std = ux->iinfo.stdstart; std != nullptr; std = std->link)
		std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
	// The controller may still be using a TD it fetched earlier. Frames last one millisecond, so
	// two of them see it through.
	usb_delay_ms(&sc->sc_bus, 2);
	// Completes other transfers that finished in the meantime; this one is skipped because of its
	// status.
	uhci_softintr(sc);
	// The flag must be clear before the wakeup, or the sleeper would see it and go back to sleep.
	ux->uhci_xfer_flags &= ~UHCI_XFER_ABORTING;
	if (ux->uhci_xfer_flags & UHCI_XFER_ABORTWAIT) {
		ux->uhci_xfer_flags &= ~UHCI_XFER_ABORTWAIT;
		wakeup(&ux->uhci_xfer_flags);
	}
	usb_transfer_complete(xfer);
}

extern "C" void uhci_timeout_task(void *addr)
{
	uhci_abort_xfer(static_cast<usbd_xfer_handle>(addr), USBD_TIMEOUT);
}

extern "C" void uhci_timeout(void *addr)
{
	auto *ii = static_cast<struct uhci_xfer_track *>(addr);
	usbd_xfer_handle xfer = ii->xfer;
	if (ii->sc->sc_dying) {
		uhci_abort_xfer(xfer, USBD_TIMEOUT);
		return;
	}
	// A callout may not sleep and the abort does, so the work is passed to a task, which runs
	// uhci_timeout_task.
	usb_add_task(xfer->pipe->device, &uhci_ux(xfer)->abort_task);
}

// Arms the time-out or, when polling, waits for the end here.
static usbd_status uhci_launch(struct uhci_controller *sc, usbd_xfer_handle xfer)
{
	// Converts milliseconds to ticks: 5000 ms at 100 ticks per second are 500. No timer is armed
	// when polling, because uhci_waitintr counts the time itself.
	if (xfer->timeout != 0 && !sc->sc_bus.use_polling)
		callout_reset(&xfer->timeout_handle, (int)((uint32_t)xfer->timeout * (uint32_t)hz / 1000),
			      uhci_timeout, &uhci_ux(xfer)->iinfo);
	xfer->status = USBD_IN_PROGRESS;
	if (sc->sc_bus.use_polling)
		uhci_waitintr(sc, xfer);
	// Returned even if polling has already finished the transfer; the outcome is in xfer->status.
	return USBD_IN_PROGRESS;
}

static void uhci_device_clear_toggle(usbd_pipe_handle pipe)
{
	// After a halt is cleared, the device's endpoint starts again with toggle 0, and the host must
	// match it.
	reinterpret_cast<struct uhci_pipe_state *>(pipe)->nexttoggle = 0;
}

static void uhci_std_abort(usbd_xfer_handle xfer)
{
	uhci_abort_xfer(xfer, USBD_CANCELLED);
}

// Hangs a TD chain (or nothing) under a queue head.
static void uhci_qh_hang(struct uhci_sqh *sqh, struct uhci_std *std)
{
	sqh->elink = std;
	// An empty chain is written as a terminated link, so the controller passes the QH by.
	sqh->qh.qh_elink = std != nullptr ? std->physaddr : UHCI_PTR_T;
}

// ---- control pipes ----

static usbd_status uhci_device_ctrl_start(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	usb_device_request_t *req = &xfer->request;
	int ls = xfer->pipe->device->speed == USB_SPEED_LOW;
	uint32_t len = UGETW(req->wLength);
	int rd = req->bmRequestType & UT_READ;
	// These two TDs belong to the pipe and are refilled for each request; the data TDs alone are
	// allocated per transfer.
	struct uhci_std *setup = upipe->u.ctl.setup, *stat = upipe->u.ctl.stat;
	struct uhci_std *next = stat;
	if (len > 0) {
		// SETUP goes out with toggle 0, so the data stage starts with 1.
		upipe->nexttoggle = 1;
		struct uhci_std *dstart, *dend;
		usbd_status err = uhci_alloc_std_chain(upipe, sc, len, rd, xfer->flags,
						       &xfer->dmabuf, &dstart, &dend);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		next = dstart;
		// Both the CPU's link and the hardware's have to lead on from the data to the status TD.
		// Without data, SETUP links to it directly.
		dend->link = stat;
		dend->td.td_link = stat->physaddr | UHCI_PTR_VF;
	}
	memcpy(KERNADDR(&upipe->u.ctl.reqdma), req, sizeof(*req));
	upipe->u.ctl.length = len;
	uint32_t base = uhci_td_base_status(xfer->pipe);
	setup->link = next;
	setup->td.td_link = next->physaddr | UHCI_PTR_VF;
	setup->td.td_status = base;
	// The constant is 7 in the length field at bit 21, which uhci_td_maxlen reads as 8 bytes, the
	// size of the request. The toggle bit stays 0.
	setup->td.td_token = 0x00e00000 | uhci_td_addr(xfer->pipe) | UHCI_TD_PID_SETUP;
	setup->td.td_buffer = (uint32_t)DMAADDR(&upipe->u.ctl.reqdma);
	stat->link = nullptr;
	stat->td.td_link = UHCI_PTR_T;
	// The status TD ends the chain and is the one that asks for an interrupt.
	stat->td.td_status = base | UHCI_TD_IOC;
	// The status stage is an empty packet with toggle 1 that runs against the direction of the
	// request.
	stat->td.td_token = UHCI_TD_SET_MAXLEN(0) | UHCI_TD_SET_DT(1) | uhci_td_addr(xfer->pipe) |
			    (rd ? UHCI_TD_PID_OUT : UHCI_TD_PID_IN);
	stat->td.td_buffer = 0;
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	ii->stdstart = setup;
	ii->stdend = stat;
	struct uhci_sqh *sqh = upipe->u.ctl.sqh;
	// The chain goes under the QH before the QH enters the schedule, as the controller may visit
	// it immediately afterwards.
	uhci_qh_hang(sqh, setup);
	uhci_add_ctrl(sc, sqh, ls);
	// Must come before uhci_launch: when polling, completion is found through this list.
	uhci_add_intr_info(sc, ii);
	return uhci_launch(sc, xfer);
}

static void uhci_device_ctrl_done(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	if (!uhci_active_listed(sc, ii))
		return;
	uhci_del_intr_info(ii);
	uhci_remove_ctrl(sc, upipe->u.ctl.sqh, xfer->pipe->device->speed == USB_SPEED_LOW);
	// Frees what lies between SETUP and status, that is the data TDs. The removal above has to
	// come first, so that the controller can no longer reach them.
	if (upipe->u.ctl.length != 0)
		uhci_free_std_chain(sc, ii->stdstart->link, ii->stdend);
}

// The request buffer goes back with the pipe.
static void uhci_device_ctrl_close(usbd_pipe_handle pipe)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(pipe);
	struct uhci_controller *sc = uhci_sc_of(pipe);
	uhci_free_sqh(sc, upipe->u.ctl.sqh);
	uhci_free_std(sc, upipe->u.ctl.setup);
	uhci_free_std(sc, upipe->u.ctl.stat);
	usb_freemem(&sc->sc_bus, &upipe->u.ctl.reqdma);
}

const struct usbd_pipe_methods uhci_device_ctrl_methods = {
	uhci_queue_and_start, uhci_device_ctrl_start, uhci_std_abort,
	uhci_device_ctrl_close, uhci_noop_pipe, uhci_device_ctrl_done};

// ---- bulk pipes ----

static void uhci_last_ioc(struct uhci_std *dend)
{
	// An empty transfer has no last TD.
	if (dend != nullptr)
		dend->td.td_status |= UHCI_TD_IOC;
}

static usbd_status uhci_device_bulk_start(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	upipe->u.bulk.length = xfer->length;
	upipe->u.bulk.isread = UE_GET_DIR(xfer->pipe->endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
	struct uhci_std *dstart, *dend;
	usbd_status err = uhci_alloc_std_chain(upipe, sc, xfer->length, upipe->u.bulk.isread,
					       xfer->flags, &xfer->dmabuf, &dstart, &dend);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// One interrupt for the whole transfer is enough, as uhci_check_intr looks at the chain as a
	// unit.
	uhci_last_ioc(dend);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	ii->stdstart = dstart;
	ii->stdend = dend;
	struct uhci_sqh *sqh = upipe->u.bulk.sqh;
	uhci_qh_hang(sqh, dstart);
	uhci_add_bulk(sc, sqh);
	uhci_add_intr_info(sc, ii);
	return uhci_launch(sc, xfer);
}

static void uhci_device_bulk_done(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	if (!uhci_active_listed(sc, ii))
		return;
	uhci_del_intr_info(ii);
	// The QH leaves the schedule before its TDs are freed. It stays with the pipe and is used
	// again by the next transfer.
	uhci_remove_bulk(sc, upipe->u.bulk.sqh);
	uhci_free_std_chain(sc, ii->stdstart, nullptr);
	// A null start tells uhci_check_intr that there is nothing to look at.
	ii->stdstart = ii->stdend = nullptr;
}

static void uhci_device_bulk_close(usbd_pipe_handle pipe)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(pipe);
	// uhci_open reads this back, so a reopened pipe goes on with the toggle the device expects.
	pipe->endpoint->savedtoggle = upipe->nexttoggle;
	uhci_free_sqh(uhci_sc_of(pipe), upipe->u.bulk.sqh);
}

const struct usbd_pipe_methods uhci_device_bulk_methods = {
	uhci_queue_and_start, uhci_device_bulk_start, uhci_std_abort,
	uhci_device_bulk_close, uhci_device_clear_toggle, uhci_device_bulk_done};

// ---- interrupt pipes ----

// The first offset whose slots carry the strictly smallest load.
extern "C" int uhci_intr_phase(struct uhci_controller *sc, int ival, int npoll)
{
	int best = 0;
	u_int bestbw = ~0u;
	// With an interval of 32 and 4 polls, offset 3 adds up slots 3, 35, 67 and 99. On a tie the
	// lower offset stays.
	for (int o = 0; o < ival; o++) {
		u_int bw = 0;
		for (int k = 0; k < npoll; k++)
			bw += sc->sc_vframes[(o + k * ival) % UHCI_VFRAMELIST_COUNT].bandwidth;
		if (bw < bestbw) {
			bestbw = bw;
			best = o;
		}
	}
	return best;
}

// A QH that cannot be had undoes the QHs already hung: the open fails whole.
static usbd_status uhci_device_setintr(struct uhci_controller *sc,
				       struct uhci_pipe_state *upipe, int ival)
{
	if (ival == USBD_DEFAULT_INTERVAL)
		ival = upipe->pipe.endpoint->edesc->bInterval;
	// Zero would be divided by below.
	if (ival == 0) {
		printf("uhci_setintr: 0 interval\n");
		return USBD_INVAL;
	}
	// The schedule repeats after 128 frames, so a pipe cannot be polled more rarely than that.
	if (ival > UHCI_VFRAMELIST_COUNT)
		ival = UHCI_VFRAMELIST_COUNT;
	// Rounds up so that the gap never exceeds the interval: 8 gives 16 polls, and 10 gives 13 with
	// a shorter last gap.
	int npoll = (UHCI_VFRAMELIST_COUNT + ival - 1) / ival;
	auto **qhs = static_cast<struct uhci_sqh **>(
	    malloc((size_t)npoll * sizeof(struct uhci_sqh *), M_USBHC, M_WAITOK | M_ZERO));
	if (qhs == nullptr)
		return USBD_NOMEM;
	int phase = uhci_intr_phase(sc, ival, npoll);
	for (int k = 0; k < npoll; k++) {
		struct uhci_sqh *sqh = uhci_alloc_sqh(sc);
		if (sqh == nullptr) {
			for (int j = 0; j < k; j++) {
				uhci_remove_intr(sc, qhs[j]);
				uhci_free_sqh(sc, qhs[j]);
			}
			free(qhs, M_USBHC);
			return USBD_NOMEM;
		}
		uhci_qh_hang(sqh, nullptr);
		// uhci_add_intr picks the frame slot by pos, so it has to be set first.
		sqh->pos = (phase + k * ival) % UHCI_VFRAMELIST_COUNT;
		qhs[k] = sqh;
		uhci_add_intr(sc, sqh);
	}
	upipe->u.intr.npoll = npoll;
	upipe->u.intr.qhs = qhs;
	return USBD_NORMAL_COMPLETION;
}

static void uhci_intr_hang(struct uhci_pipe_state *upipe, struct uhci_std *dstart)
{
	// The pipe's QHs share one chain, so whichever of its frames comes next can run it.
	for (int i = 0; i < upipe->u.intr.npoll; i++)
		uhci_qh_hang(upipe->u.intr.qhs[i], dstart);
}

static usbd_status uhci_intr_chain(struct uhci_controller *sc, usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_std *dstart, *dend;
	usbd_status err = uhci_alloc_std_chain(upipe, sc, xfer->length, upipe->u.intr.isread,
					       xfer->flags, &xfer->dmabuf, &dstart, &dend);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	uhci_last_ioc(dend);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	ii->stdstart = dstart;
	ii->stdend = dend;
	uhci_intr_hang(upipe, dstart);
	return USBD_NORMAL_COMPLETION;
}

static usbd_status uhci_device_intr_start(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	upipe->u.intr.isread =
	    UE_GET_DIR(xfer->pipe->endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
	usbd_status err = uhci_intr_chain(sc, xfer);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// The transfer waits for the device without a limit: unlike uhci_launch, this arms no time-out
	// and does not poll.
	uhci_add_intr_info(sc, &uhci_ux(xfer)->iinfo);
	xfer->status = USBD_IN_PROGRESS;
	return USBD_IN_PROGRESS;
}

// A repeating transfer whose chain cannot be rebuilt ends with NOMEM.
static void uhci_device_intr_done(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	// The QHs stay in the schedule between transfers, so they must let go of the TDs before those
	// are freed.
	uhci_intr_hang(upipe, nullptr);
	uhci_free_std_chain(sc, ii->stdstart, nullptr);
	ii->stdstart = ii->stdend = nullptr;
	// A repeating transfer gets a fresh chain and stays on the active list, ready for the next
	// report. A cancelled or timed-out one falls through and is taken off.
	if (xfer->pipe->repeat && xfer->status != USBD_CANCELLED &&
	    xfer->status != USBD_TIMEOUT) {
		if (uhci_intr_chain(sc, xfer) == USBD_NORMAL_COMPLETION) {
			xfer->status = USBD_IN_PROGRESS;
			return;
		}
		xfer->pipe->repeat = 0;
		xfer->status = USBD_NOMEM;
		if (xfer->callback != nullptr)
			xfer->callback(xfer, xfer->priv, xfer->status);
	}
	if (uhci_active_listed(sc, ii))
		uhci_del_intr_info(ii);
}

// The pipe keeps its repeat transfer: closing the pipe frees it.
static void uhci_device_intr_abort(usbd_xfer_handle xfer)
{
	// Turned off before the abort completes the transfer, so that nothing starts it again.
	xfer->pipe->repeat = 0;
	uhci_abort_xfer(xfer, USBD_CANCELLED);
}

static void uhci_device_intr_close(usbd_pipe_handle pipe)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(pipe);
	struct uhci_controller *sc = uhci_sc_of(pipe);
	for (int i = 0; i < upipe->u.intr.npoll; i++)
		uhci_remove_intr(sc, upipe->u.intr.qhs[i]);
	// The controller may still hold a link to one of the QHs it just passed; two frames later it
	// does not, and they can be recycled.
	usb_delay_ms(&sc->sc_bus, 2);
	for (int i = 0; i < upipe->u.intr.npoll; i++)
		uhci_free_sqh(sc, upipe->u.intr.qhs[i]);
	free(upipe->u.intr.qhs, M_USBHC);
	upipe->u.intr.qhs = nullptr;
	upipe->u.intr.npoll = 0;
}

const struct usbd_pipe_methods uhci_device_intr_methods = {
	uhci_queue_and_start, uhci_device_intr_start, uhci_device_intr_abort,
	uhci_device_intr_close, uhci_device_clear_toggle, uhci_device_intr_done};

// ---- isochronous pipes: one TD per virtual frame, behind its dummy ----

static usbd_status uhci_setup_isoc(struct uhci_controller *sc, struct uhci_pipe_state *upipe)
{
	usbd_pipe_handle pipe = &upipe->pipe;
	int rd = UE_GET_DIR(pipe->endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
	// Direction and address stay the same for the life of the pipe; uhci_device_isoc_enter fills
	// in the length for each frame.
	uint32_t token = UHCI_TD_SET_MAXLEN(0) | uhci_td_addr(pipe) |
			 (rd ? UHCI_TD_PID_IN : UHCI_TD_PID_OUT);
	auto **stds = static_cast<struct uhci_std **>(
	    malloc(UHCI_VFRAMELIST_COUNT * sizeof(struct uhci_std *), M_USBHC, M_WAITOK | M_ZERO));
	if (stds == nullptr)
		return USBD_NOMEM;
	// All TDs are obtained before any is linked, so on failure nothing has to be taken out of the
	// schedule.
	for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
		stds[i] = uhci_alloc_std(sc);
		if (stds[i] == nullptr) {
			for (int j = 0; j < i; j++)
				uhci_free_std(sc, stds[j]);
			free(stds, M_USBHC);
			return USBD_NOMEM;
		}
		stds[i]->td.td_status = UHCI_TD_IOS;
		stds[i]->td.td_token = token;
	}
	for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
		struct uhci_std *std = stds[i], *vtd = sc->sc_vframes[i].htd;
		// The new TD takes over the dummy's links first and is then put behind it, so the frame's
		// chain is complete at each step. A pipe opened later ends up ahead of earlier ones.
		std->link = vtd->link;
		std->td.td_link = vtd->td.td_link;
		vtd->link = std;
		vtd->td.td_link = std->physaddr;
	}
	upipe->u.iso.stds = stds;
	// -1 means that no frame has been chosen yet; the first transfer picks one.
	upipe->u.iso.next = -1;
	upipe->u.iso.inuse = 0;
	pipe->methods = &uhci_device_isoc_methods;
	return USBD_NORMAL_COMPLETION;
}

// Writes a transfer's frames into the frame list ahead of its start.
static void uhci_device_isoc_enter(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return;
	if (xfer->status == USBD_IN_PROGRESS)
		printf("uhci_device_isoc_enter: xfer=%p in frame list\n", xfer);
	// The first transfer starts three frames ahead of the controller: at frame 126 it gets slot
	// (126 + 3) % 128 = 1. Later ones follow on directly behind the previous transfer.
	if (upipe->u.iso.next == -1)
		upipe->u.iso.next = (UREAD2(sc, UHCI_FRNUM) + 3) % UHCI_VFRAMELIST_COUNT;
	xfer->status = USBD_IN_PROGRESS;
	uhci_ux(xfer)->curframe = upipe->u.iso.next;
	uint32_t offs = 0;
	for (int i = 0; i < xfer->nframes; i++) {
		struct uhci_std *std = upipe->u.iso.stds[upipe->u.iso.next];
		upipe->u.iso.next = (upipe->u.iso.next + 1) % UHCI_VFRAMELIST_COUNT;
		std->td.td_buffer = (uint32_t)DMAADDR(&xfer->dmabuf, offs);
		std->td.td_status = UHCI_TD_IOS | UHCI_TD_ACTIVE | 0x3ff;
		// The last frame alone interrupts, once for the transfer.
		if (i == xfer->nframes - 1)
			std->td.td_status |= UHCI_TD_IOC;
		// Replaces the length in bits 21 to 31 and keeps the direction and the address.
		std->td.td_token = (std->td.td_token & ~(0x7ffu << 21)) |
				   UHCI_TD_SET_MAXLEN(xfer->frlengths[i]);
		offs += xfer->frlengths[i];
	}
	// uhci_idone takes the same number off again.
	upipe->u.iso.inuse += xfer->nframes;
}

static usbd_status uhci_device_isoc_start(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	// The transfer's own last frame marks its end: a TD past it belongs
	// to whatever comes next and is usually idle already.
	int last = (uhci_ux(xfer)->curframe + xfer->nframes - 1) % UHCI_VFRAMELIST_COUNT;
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	// Start and end are the same TD, so uhci_check_intr decides by it alone. For curframe 126 and
	// 4 frames, the slots are 126, 127, 0 and 1, and last is 1.
	ii->stdstart = ii->stdend = upipe->u.iso.stds[last];
	uhci_add_intr_info(sc, ii);
	return USBD_IN_PROGRESS;
}

// The frames point into the transfer's DMA buffer: without one, refused.
static usbd_status uhci_device_isoc_transfer(usbd_xfer_handle xfer)
{
	if (xfer->dmabuf.block == nullptr)
		return USBD_INVAL;
	usbd_status err = usb_insert_transfer(xfer);
	// A transfer queued behind a running one also gets its frames written now, so the stream goes
	// on without a gap. Just an idle pipe needs its head started here.
	if (err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS)
		uhci_device_isoc_enter(xfer);
	if (err == USBD_NORMAL_COMPLETION) {
		usbd_xfer_handle head = STAILQ_FIRST(&xfer->pipe->queue);
		return uhci_device_isoc_start(head);
	}
	return err;
}

static void uhci_device_isoc_done(usbd_xfer_handle xfer)
{
	struct uhci_controller *sc = uhci_sc_of(xfer->pipe);
	struct uhci_xfer_track *ii = &uhci_ux(xfer)->iinfo;
	if (ii->xfer != xfer || !uhci_active_listed(sc, ii))
		return;
	// The TDs belong to the pipe and are used again, so the interrupt bit must not stay behind.
	if (ii->stdend != nullptr)
		ii->stdend->td.td_status &= ~UHCI_TD_IOC;
	uhci_del_intr_info(ii);
}

static void uhci_device_isoc_abort(usbd_xfer_handle xfer)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(xfer->pipe);
	// A transfer that has already ended has no frames left to stop.
	if (xfer->status != USBD_IN_PROGRESS && xfer->status != USBD_NOT_STARTED)
		return;
	xfer->status = USBD_CANCELLED;
	uint32_t maxlen = 0;
	for (int i = 0, n = uhci_ux(xfer)->curframe; i < xfer->nframes; i++) {
		struct uhci_std *std = upipe->u.iso.stds[n];
		std->td.td_status &= ~(UHCI_TD_ACTIVE | UHCI_TD_IOC);
		uint32_t len = uhci_td_maxlen(std->td.td_token);
		if (len > maxlen)
			maxlen = len;
		n = (n + 1) % UHCI_VFRAMELIST_COUNT;
	}
	// The wait is one microsecond per byte of the longest packet. A byte takes less than that at
	// full speed, so a packet already on the wire has passed.
	DELAY((int)maxlen);
	usb_transfer_complete(xfer);
}

static void uhci_device_isoc_close(usbd_pipe_handle pipe)
{
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(pipe);
	struct uhci_controller *sc = uhci_sc_of(pipe);
	// Stops all of the ring's TDs and waits two frames, so the controller is done with them before
	// they are unlinked and freed.
	for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++)
		upipe->u.iso.stds[i]->td.td_status &= ~UHCI_TD_ACTIVE;
	usb_delay_ms(&sc->sc_bus, 2);
	for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
		struct uhci_std *std = upipe->u.iso.stds[i];
		struct uhci_std *vstd = sc->sc_vframes[i].htd;
		// Other isochronous pipes may have TDs in the same frame, so the predecessor is searched
		// for from the dummy.
		while (vstd != nullptr && vstd->link != std)
			vstd = vstd->link;
		if (vstd == nullptr) {
			printf("uhci_device_isoc_close: %p not found\n", std);
			return;
		}
		vstd->link = std->link;
		vstd->td.td_link = std->td.td_link;
		uhci_free_std(sc, std);
	}
	free(upipe->u.iso.stds, M_USBHC);
	upipe->u.iso.stds = nullptr;
}

const struct usbd_pipe_methods uhci_device_isoc_methods = {
	uhci_device_isoc_transfer, uhci_device_isoc_start, uhci_device_isoc_abort,
	uhci_device_isoc_close, uhci_noop_pipe, uhci_device_isoc_done};

// ---- opening pipes, transfer records, the bus table ----

static usbd_status uhci_open_ctrl(struct uhci_controller *sc, struct uhci_pipe_state *upipe)
{
	// Each allocation is tried just if the one before it worked, so a non-null stat means that all
	// three exist. The error path gives back whichever were made.
	upipe->u.ctl.sqh = uhci_alloc_sqh(sc);
	upipe->u.ctl.setup = upipe->u.ctl.sqh != nullptr ? uhci_alloc_std(sc) : nullptr;
	upipe->u.ctl.stat = upipe->u.ctl.setup != nullptr ? uhci_alloc_std(sc) : nullptr;
	if (upipe->u.ctl.stat == nullptr ||
	    usb_allocmem(&sc->sc_bus, sizeof(usb_device_request_t), 0, &upipe->u.ctl.reqdma) !=
		USBD_NORMAL_COMPLETION) {
		if (upipe->u.ctl.stat != nullptr)
			uhci_free_std(sc, upipe->u.ctl.stat);
		if (upipe->u.ctl.setup != nullptr)
			uhci_free_std(sc, upipe->u.ctl.setup);
		if (upipe->u.ctl.sqh != nullptr)
			uhci_free_sqh(sc, upipe->u.ctl.sqh);
		return USBD_NOMEM;
	}
	upipe->pipe.methods = &uhci_device_ctrl_methods;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status uhci_open(usbd_pipe_handle pipe)
{
	struct uhci_controller *sc = uhci_sc_of(pipe);
	auto *upipe = reinterpret_cast<struct uhci_pipe_state *>(pipe);
	usb_endpoint_descriptor_t *ed = pipe->endpoint->edesc;
	upipe->aborting = 0;
	upipe->nexttoggle = pipe->endpoint->savedtoggle;
	// The root hub has no schedule of its own to set up: its control endpoint and its one
	// interrupt endpoint get separate method tables, and other endpoints are refused.
	if (pipe->device->address == sc->sc_addr) {
		if (ed->bEndpointAddress == USB_CONTROL_ENDPOINT)
			pipe->methods = &uhci_root_ctrl_methods;
		else if (ed->bEndpointAddress == (UE_DIR_IN | 1))
			pipe->methods = &uhci_root_intr_methods;
		else
			return USBD_INVAL;
		return USBD_NORMAL_COMPLETION;
	}
	switch (ed->bmAttributes & UE_XFERTYPE) {
	case UE_CONTROL:
		return uhci_open_ctrl(sc, upipe);
	case UE_INTERRUPT:
		pipe->methods = &uhci_device_intr_methods;
		return uhci_device_setintr(sc, upipe, pipe->interval);
	case UE_BULK:
		upipe->u.bulk.sqh = uhci_alloc_sqh(sc);
		if (upipe->u.bulk.sqh == nullptr)
			return USBD_NOMEM;
		pipe->methods = &uhci_device_bulk_methods;
		return USBD_NORMAL_COMPLETION;
	case UE_ISOCHRONOUS:
		return uhci_setup_isoc(sc, upipe);
	default:
		return USBD_INVAL;
	}
}

static usbd_status uhci_allocm(struct usbd_bus *bus, usb_dma_t *dma, uint32_t size)
{
	return (usbd_status)usb_allocmem(bus, size, 0, dma);
}

static void uhci_freem(struct usbd_bus *bus, usb_dma_t *dma)
{
	usb_freemem(bus, dma);
}

extern "C" usbd_xfer_handle uhci_allocx(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct uhci_controller *>(bus);
	// Recycled records come first. The allocation does not wait, so the caller has to expect null.
	usbd_xfer_handle xfer = STAILQ_FIRST(&sc->sc_free_xfers);
	if (xfer != nullptr)
		STAILQ_REMOVE_HEAD(&sc->sc_free_xfers, next);
	else
		xfer = static_cast<usbd_xfer_handle>(malloc(sizeof(struct uhci_transfer), M_USB, M_NOWAIT));
	if (xfer == nullptr)
		return nullptr;
	// Clears the whole driver record, not just the generic part, so a recycled one carries no old
	// chain or abort flags.
	memset(xfer, 0, sizeof(struct uhci_transfer));
	struct uhci_transfer *ux = uhci_ux(xfer);
	ux->iinfo.sc = sc;
	ux->iinfo.xfer = xfer;
	usb_init_task(&ux->abort_task, uhci_timeout_task, xfer);
	ux->uhci_xfer_flags = 0;
	return xfer;
}

extern "C" void uhci_freex(struct usbd_bus *bus, usbd_xfer_handle xfer)
{
	auto *sc = reinterpret_cast<struct uhci_controller *>(bus);
	// Records are kept for reuse and released in uhci_detach.
	STAILQ_INSERT_HEAD(&sc->sc_free_xfers, xfer, next);
}

const struct usbd_bus_methods uhci_bus_methods = {
	uhci_open, uhci_softintr, uhci_poll, uhci_allocm, uhci_freem, uhci_allocx, uhci_freex};

extern "C" int uhci_detach(struct uhci_controller *sc, int flags)
{
	(void)flags;
	// The controller is silenced and stopped before any memory goes, since it reads the frame list
	// and descriptors by DMA.
	UWRITE2(sc, UHCI_INTR, 0);
	uhci_run(sc, 0);
	callout_stop(&sc->sc_poll_handle);
	usbd_xfer_handle xfer;
	while ((xfer = STAILQ_FIRST(&sc->sc_free_xfers)) != nullptr) {
		STAILQ_REMOVE_HEAD(&sc->sc_free_xfers, next);
		free(xfer, M_USB);
	}
	usb_freemem(&sc->sc_bus, &sc->sc_dma);
	for (auto *pb = static_cast<struct uhci_pool_block *>(sc->sc_pool_blocks); pb != nullptr;) {
		// The record lies inside the block being freed, so the link and the DMA handle are copied
		// out first.
		auto *next = pb->next;
		usb_dma_t dma = pb->dma;
		usb_freemem(&sc->sc_bus, &dma);
		pb = next;
	}
	sc->sc_pool_blocks = nullptr;
	// The free lists ran through the blocks just released; emptied, they make a later allocation
	// fetch a new block.
	sc->sc_freetds = nullptr;
	sc->sc_freeqhs = nullptr;
	return 0;
}

extern "C" void uhci_shutdown(struct uhci_controller *sc)
{
	// Stopping the schedule ends the controller's access to memory.
	uhci_run(sc, 0);
}
