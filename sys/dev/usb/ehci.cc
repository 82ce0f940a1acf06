// The EHCI host controller: reset and schedules, the interrupt tree and
// the asynchronous ring of queue heads, qTD chains for control, bulk and
// interrupt transfers, completion, interrupts, time-outs and aborts.
#include "dev/usb/ehcivar.h"

#include "dev/usb/usb_bus.h"
#include "i386/include/clock.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Falls back to the plain driver name while the bus has no device attached, so messages can be
// printed at any stage.
static const char *ehci_name(struct ehci_controller *sc)
{
	return sc->sc_bus.bdev != nullptr ? device_get_nameunit(sc->sc_bus.bdev) : "ehci";
}

// The bus pointer is cast straight to the controller, which holds because the generic bus record
// sits at the start of ehci_controller. ehci_poll, ehci_allocx and ehci_freex rely on the same
// layout, so sc_bus must stay the first member.
static struct ehci_controller *ehci_sc_of(usbd_pipe_handle pipe)
{
	return reinterpret_cast<struct ehci_controller *>(pipe->device->bus);
}

// Works because each transfer comes from ehci_allocx, which allocates the larger ehci_transfer
// with the generic xfer as its head. A bare usbd_xfer must not be passed here.
static struct ehci_transfer *ehci_ex(usbd_xfer_handle xfer)
{
	return reinterpret_cast<struct ehci_transfer *>(xfer);
}

// Only the low 11 bits are the packet size; bits 11-12 are the
// high-bandwidth multiplier.
static uint32_t ehci_maxp(usbd_pipe_handle pipe)
{
	return UGETW(pipe->endpoint->edesc->wMaxPacketSize) & 0x7ff;
}

// ---- pools: 4 KB-aligned DMA blocks cut into 42 slots of 96 bytes ----

// The block's record sits in the 64 bytes behind the slots, so detach
// can give the pools back.
struct ehci_pool_block {
	// Describes the very block this record lies in, so it has to be copied out before the block is
	// freed.
	usb_dma_t dma;
	struct ehci_pool_block *next;
};
static_assert(sizeof(struct ehci_pool_block) <= 4096 - EHCI_POOL_BYTES);

// Adds one block to the pools and returns 1, or returns 0 with the free lists unchanged. A block
// serves a single kind of slot, QH or qTD. Slot i starts at i * 96, so slot 1 is at 96 and slot 41
// at 3936, ending at 4032 where the block record begins. Since 96 is a multiple of 32, the low
// five bits of each slot's address stay zero, as the EHCI link format requires for its type and
// terminate bits.
static int ehci_refill(struct ehci_controller *sc, bool qtd)
{
	usb_dma_t dma;
	// Page alignment keeps each slot within one 4 KB page, which EHCI demands of queue heads and
	// qTDs.
	if (usb_allocmem(&sc->sc_bus, 4096, EHCI_PAGE_SIZE, &dma) != USBD_NORMAL_COMPLETION)
		return 0;
	auto *pb = static_cast<struct ehci_pool_block *>(KERNADDR(&dma, EHCI_POOL_BYTES));
	pb->dma = dma;
	pb->next = static_cast<struct ehci_pool_block *>(sc->sc_pool_blocks);
	sc->sc_pool_blocks = pb;
	for (int i = 0; i < EHCI_POOL_SLOTS; i++) {
		uint32_t off = (uint32_t)i * 96;
		if (qtd) {
			auto *s = static_cast<struct ehci_sqtd *>(KERNADDR(&dma, off));
			// The bus address is worked out once here and stays with the slot through every later
			// allocation and free.
			s->physaddr = (uint32_t)DMAADDR(&dma, off);
			s->nextqtd = sc->sc_freeqtds;
			sc->sc_freeqtds = s;
		} else {
			auto *s = static_cast<struct ehci_sqh *>(KERNADDR(&dma, off));
			s->physaddr = (uint32_t)DMAADDR(&dma, off);
			s->next = sc->sc_freeqhs;
			sc->sc_freeqhs = s;
		}
	}
	return 1;
}

// Takes the head of the free list, refilling it when empty, and returns null if the refill fails.
// The caller gets a QH on no list, with its hardware part zeroed.
extern "C" struct ehci_sqh *ehci_alloc_sqh(struct ehci_controller *sc)
{
	if (sc->sc_freeqhs == nullptr && !ehci_refill(sc, false))
		return nullptr;
	struct ehci_sqh *sqh = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh->next;
	// Clears the hardware part alone: wiping the whole slot would lose physaddr, which is set once
	// in ehci_refill.
	memset(&sqh->qh, 0, sizeof(sqh->qh));
	sqh->next = sqh->prev = nullptr;
	sqh->sqtd = nullptr;
	sqh->islot = 0;
	return sqh;
}

// The free list reuses the next field, so the QH must already be off its ring and unknown to the
// controller. ehci_rem_qh comes first for one that was linked.
extern "C" void ehci_free_sqh(struct ehci_controller *sc, struct ehci_sqh *sqh)
{
	sqh->next = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh;
}

extern "C" struct ehci_sqtd *ehci_alloc_sqtd(struct ehci_controller *sc)
{
	if (sc->sc_freeqtds == nullptr && !ehci_refill(sc, true))
		return nullptr;
	struct ehci_sqtd *s = sc->sc_freeqtds;
	sc->sc_freeqtds = s->nextqtd;
	// As with queue heads, only the hardware part is cleared, so that physaddr survives.
	memset(&s->qtd, 0, sizeof(s->qtd));
	s->nextqtd = nullptr;
	s->xfer = nullptr;
	s->len = 0;
	return s;
}

extern "C" void ehci_free_sqtd(struct ehci_controller *sc, struct ehci_sqtd *sqtd)
{
	sqtd->nextqtd = sc->sc_freeqtds;
	sc->sc_freeqtds = sqtd;
}

// Frees from sqtd up to (not including) sqtdend.
extern "C" void ehci_free_sqtd_chain(struct ehci_controller *sc, struct ehci_sqtd *sqtd,
				     struct ehci_sqtd *sqtdend)
{
	// The successor is read before the free, because freeing overwrites nextqtd with the free-list
	// link. A null sqtdend frees to the end of the chain, and a null sqtd frees nothing.
	while (sqtd != nullptr && sqtd != sqtdend) {
		struct ehci_sqtd *p = sqtd->nextqtd;
		ehci_free_sqtd(sc, sqtd);
		sqtd = p;
	}
}

// Releases the blocks whole, whether their slots are in use or not, so no QH or qTD pointer may be
// followed afterwards. Both next and the DMA handle are copied out first because they live inside
// the memory being freed.
static void ehci_free_pools(struct ehci_controller *sc)
{
	for (auto *pb = static_cast<struct ehci_pool_block *>(sc->sc_pool_blocks); pb != nullptr;) {
		auto *next = pb->next;
		usb_dma_t dma = pb->dma;
		usb_freemem(&sc->sc_bus, &dma);
		pb = next;
	}
	sc->sc_pool_blocks = nullptr;
	sc->sc_freeqhs = nullptr;
	sc->sc_freeqtds = nullptr;
}

// ---- queue-head rings ----

extern "C" void ehci_add_qh(struct ehci_sqh *sqh, struct ehci_sqh *head)
{
	// Links sqh directly behind head while the controller may be walking the list: head -> A
	// becomes head -> sqh -> A. The new QH gets its own link first; the barrier then makes that
	// link visible before head points to it. In the other order the controller could follow a
	// stale link out of the new QH.
	sqh->next = head->next;
	sqh->prev = head;
	sqh->qh.qh_link = head->qh.qh_link;
	head->next = sqh;
	// The async ring is circular, so next is null only at the end of the interrupt tree. A tree
	// head can have several predecessors, and its prev then names just the last one written. That
	// does not disturb removal, which reads prev from a pipe's QH, and such a QH has a single
	// predecessor.
	if (sqh->next != nullptr)
		sqh->next->prev = sqh;
	__sync_synchronize();
	head->qh.qh_link = sqh->physaddr | EHCI_LINK_QH;
}

extern "C" void ehci_rem_qh(struct ehci_controller *sc, struct ehci_sqh *sqh,
			    struct ehci_sqh *head)
{
	(void)head;
	// The predecessor's hardware link is moved past sqh first, while the link inside sqh stays
	// intact, so a controller standing on it still finds its way back to the list. The predecessor
	// is taken from sqh->prev, not from head.
	sqh->prev->qh.qh_link = sqh->qh.qh_link;
	sqh->prev->next = sqh->next;
	if (sqh->next != nullptr)
		sqh->next->prev = sqh->prev;
	// May sleep, so removal belongs in process context. The caller may free or rewrite the QH only
	// after this returns.
	ehci_sync_hc(sc);
}

// Rings the doorbell and waits for the async-advance interrupt: after it
// the controller caches no pointer to a QH taken off the ring.
extern "C" void ehci_sync_hc(struct ehci_controller *sc)
{
	// ehci_detach has masked the interrupts by then, so no async-advance interrupt would come to
	// end the sleep.
	if (sc->sc_dying)
		return;
	// One doorbell at a time: waiters share the wakeup channel, the address of sc_async_head,
	// which ehci_intr1 wakes on the async-advance interrupt. The sleep is bounded by hz ticks, one
	// second.
	lockmgr(&sc->sc_doorbell_lock, LK_EXCLUSIVE, nullptr, curthread);
	EOWRITE4(sc, EHCI_USBCMD, EOREAD4(sc, EHCI_USBCMD) | EHCI_CMD_IAAD);
	tsleep(&sc->sc_async_head, 84, "ehcidi", hz);
	lockmgr(&sc->sc_doorbell_lock, LK_RELEASE, nullptr, curthread);
}

// Points the QH's overlay at a new chain. The old status is saved, then the overlay is marked
// halted so that the controller does not act on half-written fields. The last write drops the
// halt; with active also clear, the controller follows qtd_next. The barrier keeps that write
// behind the others.
extern "C" void ehci_set_qh_qtd(struct ehci_sqh *sqh, struct ehci_sqtd *sqtd)
{
	uint32_t status = sqh->qh.qh_qtd.qtd_status;
	sqh->qh.qh_qtd.qtd_status = EHCI_QTD_HALTED;
	sqh->qh.qh_curqtd = 0;
	sqh->qh.qh_qtd.qtd_next = sqtd->physaddr;
	sqh->qh.qh_qtd.qtd_altnext = 0;
	for (int i = 0; i < EHCI_QTD_NBUFFERS; i++)
		sqh->qh.qh_qtd.qtd_buffer[i] = 0;
	sqh->sqtd = sqtd;
	__sync_synchronize();
	// Toggle and ping state kept; halted and active cleared: the
	// controller fetches the new chain.
	sqh->qh.qh_qtd.qtd_status = status & (EHCI_QTD_TOGGLE_MASK | EHCI_QTD_PINGSTATE);
}

// ---- initialisation ----

static void ehci_idle_qh(struct ehci_sqh *sqh)
{
	// Leaves the QH halted with terminated links, so the controller passes through it to the next
	// one. Used for the tree heads and the async head, which carry no transfers;
	// ehci_idle_overlay, for pipe QHs, leaves the halt bit clear instead.
	sqh->qh.qh_curqtd = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_next = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_altnext = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_status = EHCI_QTD_HALTED;
}

// Finds the tree level of slot i. Level j starts at slot 2^j - 1: slot 0 is level 0, slots 1-2
// level 1, slots 3-6 level 2. For i = 5 the tests 5 >= 1 and 5 >= 3 pass and 5 >= 7 fails, giving
// 2. The result is capped at the top level.
static int ehci_slot_level(int i)
{
	int j = 0;
	while (j < EHCI_IPOLLRATES - 1 && i >= (1 << (j + 1)) - 1)
		j++;
	return j;
}

// Builds the interrupt tree and the async ring's head. The heads are allocated in a first pass,
// and the second pass links them by bus address.
static usbd_status ehci_build_tree(struct ehci_controller *sc)
{
	for (int i = 0; i < EHCI_INTRQHS; i++) {
		struct ehci_sqh *sqh = ehci_alloc_sqh(sc);
		if (sqh == nullptr)
			return USBD_NOMEM;
		sc->sc_islots[i].sqh = sqh;
	}
	for (int i = 0; i < EHCI_INTRQHS; i++) {
		struct ehci_sqh *sqh = sc->sc_islots[i].sqh;
		struct ehci_sqh *succ = nullptr;
		// A head on level j continues to one on level j - 1, down to slot 0, which ends the chain.
		// A walk entering at the top thus passes one head on each level.
		if (i > 0) {
			int j = ehci_slot_level(i);
			succ = sc->sc_islots[EHCI_IQHIDX(j - 1, i + 1)].sqh;
		}
		sqh->next = succ;
		sqh->qh.qh_link = succ != nullptr ? succ->physaddr | EHCI_LINK_QH
						  : EHCI_LINK_TERMINATE;
		sqh->qh.qh_endp = EHCI_QH_SET_EPS(EHCI_QH_SPEED_HIGH);
		sqh->qh.qh_endphub = EHCI_QH_SET_MULT(1);
		ehci_idle_qh(sqh);
		sqh->islot = i;
	}
	// Each frame enters the tree at the top level, at a position following the frame number. A QH
	// hung on level n is therefore met once every 2^n frames: on level 3, every 8 frames.
	for (u_int f = 0; f < sc->sc_flsize; f++)
		sc->sc_flist[f] =
		    sc->sc_islots[EHCI_IQHIDX(EHCI_IPOLLRATES - 1, f)].sqh->physaddr | EHCI_LINK_QH;
	struct ehci_sqh *head = ehci_alloc_sqh(sc);
	if (head == nullptr)
		return USBD_NOMEM;
	// The head-of-reclamation bit marks this QH as the start of the ring, by which the controller
	// detects that a full round found no work. The ring needs exactly one such QH, so pipe QHs are
	// opened without the bit.
	head->qh.qh_endp = EHCI_QH_SET_EPS(EHCI_QH_SPEED_HIGH) | EHCI_QH_HRECL;
	head->qh.qh_endphub = EHCI_QH_SET_MULT(1);
	// An empty ring is the head linked to itself, in hardware and in software, so ehci_add_qh and
	// ehci_rem_qh find valid neighbours.
	head->qh.qh_link = head->physaddr | EHCI_LINK_QH;
	head->next = head->prev = head;
	ehci_idle_qh(head);
	sc->sc_async_head = head;
	return USBD_NORMAL_COMPLETION;
}

static void ehci_companions(struct ehci_controller *sc)
{
	uint32_t sparams = EREAD4(sc, EHCI_HCSPARAMS);
	const char *name = ehci_name(sc);
	sc->sc_npcomp = (int)EHCI_HCS_N_PCC(sparams);
	int ncomp = (int)EHCI_HCS_N_CC(sparams);
	if (ncomp != sc->sc_ncomp) {
		if (bootverbose)
			printf("%s: wrong number of companions (%d != %d)\n", name, ncomp,
			       sc->sc_ncomp);
		// The smaller count wins. If the hardware reports 1 and 2 were found, sc_ncomp drops to 1;
		// if it reports 2 and 1 was found, it stays 1, since sc_comps holds no more entries than
		// were found.
		if (ncomp < sc->sc_ncomp)
			sc->sc_ncomp = ncomp;
	}
	if (sc->sc_ncomp > 0) {
		printf("%s: companion controller%s, %d port%s each:", name,
		       sc->sc_ncomp != 1 ? "s" : "", sc->sc_npcomp, sc->sc_npcomp != 1 ? "s" : "");
		for (int i = 0; i < sc->sc_ncomp; i++)
			printf(" %s", device_get_nameunit(sc->sc_comps[i]->sc_dev));
		printf("\n");
	}
	sc->sc_noport = (int)EHCI_HCS_N_PORTS(sparams);
}

// Stops the controller before resetting it, because EHCI leaves a reset of a running controller
// undefined. The reset bit clears itself when the hardware is done; it is polled for up to 100
// rounds of 1 ms.
static usbd_status ehci_hcreset(struct ehci_controller *sc)
{
	EOWRITE4(sc, EHCI_USBCMD, 0);
	usb_delay_ms(&sc->sc_bus, 1);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
	for (int i = 0; i < 100; i++) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (!(EOREAD4(sc, EHCI_USBCMD) & EHCI_CMD_HCRESET))
			return USBD_NORMAL_COMPLETION;
	}
	printf("%s: reset timeout\n", ehci_name(sc));
	return USBD_IOERROR;
}

// Waits up to 100 ms for the halted bit to read as wanted.
static bool ehci_wait_halted(struct ehci_controller *sc, bool halted)
{
	for (int i = 0; i < 100; i++) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (((EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_HCH) != 0) == halted)
			return true;
	}
	return false;
}

extern "C" usbd_status ehci_init(struct ehci_controller *sc)
{
	// Brings the controller up in a fixed order: capabilities, reset, memory and schedules, then
	// interrupts and run. Base registers and lists must be valid before the schedules are enabled,
	// as the controller starts fetching from them at once.
	const char *name = ehci_name(sc);
	if (sc->sc_vendor_init != nullptr) {
		// The vendor hook replaces the else branch, including the setting of sc_offs, the offset
		// of the operational registers. The hook must therefore supply it before those registers
		// are used below.
		sc->sc_vendor_init(sc);
	} else {
		sc->sc_offs = EREAD1(sc, EHCI_CAPLENGTH);
		uint16_t v = EREAD2(sc, EHCI_HCIVERSION);
		// The version is binary-coded decimal, hence the hex format: 0x0110 prints as 1.10.
		printf("%s: EHCI version %x.%x\n", name, v >> 8, v & 0xff);
	}
	ehci_companions(sc);
	// A 64-bit controller takes the upper half of its schedule addresses from this register. Zero
	// matches the 32-bit bus addresses used throughout.
	if (EHCI_HCC_64BIT(EREAD4(sc, EHCI_HCCPARAMS)))
		EOWRITE4(sc, EHCI_CTRLDSSEGMENT, 0);
	sc->sc_bus.usbrev = USBREV_2_0;
	LIST_INIT(&sc->sc_intrhead);
	STAILQ_INIT(&sc->sc_free_xfers);
	usbd_status err = ehci_hcreset(sc);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	if (sc->sc_flags & EHCI_SCFLG_SETMODE)
		EOWRITE4(sc, 0x68, 3);
	if (sc->sc_flags & EHCI_SCFLG_TT)
		EOWRITE4(sc, 0x4c, 3);
	// The controller tells the length of its frame list, and sc_flsize must agree with it. Entries
	// are four bytes each, so 1024 entries take 4096 bytes.
	switch (EHCI_CMD_FLS(EOREAD4(sc, EHCI_USBCMD))) {
	case 0:
		sc->sc_flsize = 1024;
		break;
	case 1:
		sc->sc_flsize = 512;
		break;
	case 2:
		sc->sc_flsize = 256;
		break;
	default:
		return USBD_IOERROR;
	}
	int e = usb_allocmem(&sc->sc_bus, sc->sc_flsize * 4, EHCI_FRAMELIST_ALIGN, &sc->sc_fldma);
	if (e != USBD_NORMAL_COMPLETION)
		return (usbd_status)e;
	sc->sc_flist = static_cast<ehci_link_t *>(KERNADDR(&sc->sc_fldma));
	EOWRITE4(sc, EHCI_PERIODICLISTBASE, (uint32_t)DMAADDR(&sc->sc_fldma));
	sc->sc_bus.methods = &ehci_bus_methods;
	sc->sc_bus.pipe_size = sizeof(struct ehci_pipe_state);
	sc->sc_eintrs = EHCI_NORMAL_INTRS;
	if (ehci_build_tree(sc) != USBD_NORMAL_COMPLETION) {
		// Clearing sc_flist keeps ehci_detach from freeing the frame list a second time.
		usb_freemem(&sc->sc_bus, &sc->sc_fldma);
		sc->sc_flist = nullptr;
		return USBD_NOMEM;
	}
	EOWRITE4(sc, EHCI_ASYNCLISTADDR, sc->sc_async_head->physaddr | EHCI_LINK_QH);
	// The timers and the doorbell lock are set up before interrupts are enabled, since the
	// interrupt path arms sc_tmo_pcd.
	callout_init(&sc->sc_tmo_pcd, 0);
	callout_init(&sc->sc_tmo_intrlist, 0);
	lockinit(&sc->sc_doorbell_lock, 84, "ehcidb", 0, 0);
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
	// Keeps the frame-list size field as read and sets the rest anew: interrupt threshold, both
	// schedules and the run bit.
	EOWRITE4(sc, EHCI_USBCMD, (EOREAD4(sc, EHCI_USBCMD) & EHCI_CMD_FLS_M) | EHCI_CMD_ITC_2 |
				      EHCI_CMD_ASE | EHCI_CMD_PSE | EHCI_CMD_RS);
	// Routes the ports to this controller; until the flag is set they belong to the companions.
	EOWRITE4(sc, EHCI_CONFIGFLAG, 1);
	if (ehci_wait_halted(sc, false))
		return USBD_NORMAL_COMPLETION;
	printf("%s: run timeout\n", name);
	return USBD_IOERROR;
}

// ---- data chains ----

extern "C" usbd_status ehci_alloc_sqtd_chain(struct ehci_pipe_state *epipe,
					     struct ehci_controller *sc, uint32_t alen, int rd,
					     usbd_xfer_handle xfer, struct ehci_sqtd **sp,
					     struct ehci_sqtd **ep)
{
	// Cuts the buffer into qTDs that, but for the last, carry whole packets. With 512-byte
	// packets, 5000 bytes starting 512 bytes before a page end become 512, 4096 and 392 bytes. On
	// failure both result pointers are null, nothing stays allocated and nexttoggle is unchanged.
	uint32_t maxp = ehci_maxp(&epipe->pipe);
	*sp = *ep = nullptr;
	if (maxp == 0)
		return USBD_INVAL;
	int tog = epipe->nexttoggle;
	uint32_t tmpl = EHCI_QTD_ACTIVE | EHCI_QTD_SET_CERR(3) |
			EHCI_QTD_SET_PID(rd ? EHCI_QTD_PID_IN : EHCI_QTD_PID_OUT);
	// A zero-length transfer has no buffer to look up. The loop still runs once for it and yields
	// one qTD of 0 bytes.
	uint32_t addr = alen != 0 ? (uint32_t)DMAADDR(&xfer->dmabuf) : 0;
	uint32_t left = alen;
	struct ehci_sqtd *first = nullptr, *prev = nullptr;
	do {
		uint32_t curlen = left;
		uint32_t topage = EHCI_PAGE_SIZE - EHCI_PAGE_OFFSET(addr);
		if (left > topage) {
			// Rounded down to whole packets, because a short packet in mid-transfer would be taken
			// for its end. With 16 bytes to the page end and 64-byte packets, 16 - 16 % 64 is 0,
			// and the case below takes 64 bytes across the boundary.
			curlen = topage - topage % maxp;
			// A piece too short for a packet runs on into the next page.
			if (curlen == 0)
				curlen = maxp < left ? maxp : left;
		}
		struct ehci_sqtd *s = ehci_alloc_sqtd(sc);
		if (s == nullptr) {
			ehci_free_sqtd_chain(sc, first, nullptr);
			return USBD_NOMEM;
		}
		s->qtd.qtd_status = tmpl | EHCI_QTD_SET_TOGGLE(tog) | EHCI_QTD_SET_BYTES(curlen);
		s->qtd.qtd_buffer[0] = addr;
		// The first pointer carries the offset into its page; the others are page-aligned and
		// filled in just for pages the data reaches. Those 64 bytes starting at page offset 0xff0
		// end at 0x102f, so one further page is set.
		for (int i = 1; i < EHCI_QTD_NBUFFERS; i++) {
			uint32_t pg = EHCI_PAGE(addr) + (uint32_t)i * EHCI_PAGE_SIZE;
			if (curlen != 0 && pg <= addr + curlen - 1)
				s->qtd.qtd_buffer[i] = pg;
		}
		s->qtd.qtd_next = s->qtd.qtd_altnext = EHCI_LINK_TERMINATE;
		s->xfer = xfer;
		s->len = (uint16_t)curlen;
		if (prev != nullptr) {
			prev->nextqtd = s;
			prev->qtd.qtd_next = prev->qtd.qtd_altnext = s->physaddr;
		} else {
			first = s;
		}
		prev = s;
		// A zero-length packet is one packet too.
		uint32_t packets = curlen == 0 ? 1 : (curlen + maxp - 1) / maxp;
		// An odd number of packets flips the data toggle, an even one leaves it. Starting at 0,
		// qTDs of 512, 4096 and 392 bytes with 512-byte packets hold 1, 8 and 1 packets; they
		// start with toggles 0, 1, 1, and nexttoggle ends at 0.
		if (packets & 1)
			tog ^= 1;
		addr += curlen;
		left -= curlen;
	} while (left > 0);
	// The last qTD alone requests the completion interrupt. ehci_device_request takes the flag off
	// again when a status stage follows.
	prev->qtd.qtd_status |= EHCI_QTD_IOC;
	epipe->nexttoggle = tog;
	*sp = first;
	*ep = prev;
	return USBD_NORMAL_COMPLETION;
}

// ---- completion ----

static bool ehci_active_listed(struct ehci_controller *sc, struct ehci_transfer *ex)
{
	struct ehci_transfer *p;
	LIST_FOREACH(p, &sc->sc_intrhead, inext)
		if (p == ex)
			return true;
	return false;
}

static void ehci_del_active(struct ehci_transfer *ex)
{
	// Requires a listed transfer; the callers check with ehci_active_listed first.
	LIST_REMOVE(ex, inext);
	ex->inext.le_prev = nullptr;
}

// Turns the final state of the qTDs into actlen, status and next toggle, then completes the
// transfer. Cancelled and timed-out transfers are left alone because ehci_abort_xfer, which sets
// the status before it runs ehci_softintr, completes them itself.
extern "C" void ehci_idone(struct ehci_transfer *ex)
{
	usbd_xfer_handle xfer = &ex->xfer;
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT)
		return;
	uint32_t actlen = 0, status = 0;
	struct ehci_sqtd *stop = ex->sqtdend != nullptr ? ex->sqtdend->nextqtd : nullptr;
	struct ehci_sqtd *s;
	for (s = ex->sqtdstart; s != stop && s != nullptr; s = s->nextqtd) {
		uint32_t nstatus = s->qtd.qtd_status;
		// Later qTDs were not run, as after a short packet. status then still holds the last
		// retired qTD, from which the result is judged.
		if (nstatus & EHCI_QTD_ACTIVE)
			break;
		status = nstatus;
		// A halt on the last qTD with everything moved is no error.
		if ((status & EHCI_QTD_HALTED) && (s->qtd.qtd_next & EHCI_LINK_TERMINATE) &&
		    EHCI_QTD_GET_BYTES(status) == 0)
			status &= ~EHCI_QTD_HALTED;
		// The controller counts the byte field down, so length minus remainder is what moved: 4096
		// with 1024 left gives 3072. The setup packet is not part of the caller's data.
		if (EHCI_QTD_GET_PID(status) != EHCI_QTD_PID_SETUP)
			actlen += s->len - EHCI_QTD_GET_BYTES(status);
	}
	// The chain ended early, so nexttoggle, computed for the full length, is replaced by the
	// toggle of the first qTD not run. The default pipe is left out; its requests set their
	// toggles afresh.
	if (s != stop && s != nullptr && xfer->pipe != xfer->pipe->device->default_pipe)
		epipe->nexttoggle = (int)EHCI_QTD_GET_TOGGLE(s->qtd.qtd_status);
	uint32_t maxp = ehci_maxp(xfer->pipe);
	// Corrects for packets planned but not sent in the last retired qTD. Take 4096 bytes, 512 per
	// packet, starting at toggle 0: the plan of 8 packets leaves the next toggle at 0. If 100
	// bytes arrive, 3996 remain, 3996 / 512 = 7 packets are unused, and the odd count flips it to
	// 1, right after one packet.
	if (maxp != 0 && (EHCI_QTD_GET_BYTES(status) / maxp) % 2 == 1)
		epipe->nexttoggle ^= 1;
	// The qTDs may claim more than was asked for; the caller's buffer holds no more.
	xfer->actlen = actlen < xfer->length ? actlen : xfer->length;
	if (status & EHCI_QTD_HALTED) {
		// Retries left in the error counter mean that the device itself answered with a stall. A
		// counter run down to 0, or babble, is a transfer error.
		if (!(status & EHCI_QTD_BABBLE) && EHCI_QTD_GET_CERR(status) != 0)
			xfer->status = USBD_STALLED;
		else
			xfer->status = USBD_IOERROR;
	} else {
		xfer->status = USBD_NORMAL_COMPLETION;
	}
	usb_transfer_complete(xfer);
}

// Decides whether a transfer has ended. It has if its last qTD is retired, or if an earlier one
// retired with a halt or with bytes left over. With three qTDs, the first done, the second 100
// bytes short and the third still active, it counts as finished.
extern "C" void ehci_check_intr(struct ehci_controller *sc, struct ehci_transfer *ex)
{
	(void)sc;
	if (ex->sqtdstart == nullptr) {
		printf("ehci_check_intr: sqtdstart=NULL\n");
		return;
	}
	struct ehci_sqtd *lsqtd = ex->sqtdend;
	if (lsqtd->qtd.qtd_status & EHCI_QTD_ACTIVE) {
		struct ehci_sqtd *s;
		for (s = ex->sqtdstart; s != lsqtd; s = s->nextqtd) {
			uint32_t st = s->qtd.qtd_status;
			if (st & EHCI_QTD_ACTIVE)
				return;
			if (st & EHCI_QTD_HALTED)
				break;
			if (EHCI_QTD_GET_BYTES(st) != 0)
				break;
		}
		// Everything before the last qTD completed in full and the last is still active, so the
		// transfer is running.
		if (s == lsqtd)
			return;
	}
	// The timer and the queued abort task are withdrawn before completion, as both refer to this
	// transfer.
	callout_stop(&ex->xfer.timeout_handle);
	usb_rem_task(ex->xfer.pipe->device, &ex->abort_task);
	ehci_idone(ex);
}

// Scans the active transfers and completes the finished ones. The successor is fetched first
// because completion can unlink the current entry.
extern "C" void ehci_softintr(void *v)
{
	auto *sc = static_cast<struct ehci_controller *>(v);
	sc->sc_bus.intr_context++;
	struct ehci_transfer *ex, *next;
	for (ex = LIST_FIRST(&sc->sc_intrhead); ex != nullptr; ex = next) {
		next = LIST_NEXT(ex, inext);
		ehci_check_intr(sc, ex);
	}
	// On controllers that lose completion interrupts, the scan repeats every fifth of a second for
	// as long as transfers are listed.
	if ((sc->sc_flags & EHCI_SCFLG_LOSTINTRBUG) && !LIST_EMPTY(&sc->sc_intrhead))
		callout_reset(&sc->sc_tmo_intrlist, hz / 5, ehci_intrlist_timeout, sc);
	sc->sc_bus.intr_context--;
}

extern "C" void ehci_intrlist_timeout(void *arg)
{
	ehci_softintr(arg);
}

// ---- interrupts ----

// A port change that arrives while its interrupt rests is left pending in
// the status register: acknowledging it with the other bits would lose it,
// and it is reported when the pacing timer turns the interrupt on again.
static uint32_t ehci_ackable(struct ehci_controller *sc, uint32_t intrs)
{
	if (!(sc->sc_eintrs & EHCI_STS_PCD))
		intrs &= ~(uint32_t)EHCI_STS_PCD;
	return intrs;
}

extern "C" void ehci_pcd_able(struct ehci_controller *sc, int on)
{
	if (on)
		sc->sc_eintrs |= EHCI_STS_PCD;
	else
		sc->sc_eintrs &= ~(uint32_t)EHCI_STS_PCD;
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
}

// The pacing timer's end: a port change that came while the interrupt
// rested is still pending and is reported now, whether or not the
// controller raises its interrupt line again for it.
extern "C" void ehci_pcd_enable(void *v)
{
	auto *sc = static_cast<struct ehci_controller *>(v);
	if (sc->sc_dying)
		return;
	// Enabled before the check below, because ehci_intr1 looks only at bits set in sc_eintrs.
	ehci_pcd_able(sc, 1);
	if (!sc->sc_bus.use_polling && (EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_PCD))
		ehci_intr1(sc);
}

// Port changes rest for a second after each report (or after one seen
// while polling), at most one report a second.
static void ehci_pcd_rest(struct ehci_controller *sc)
{
	ehci_pcd_able(sc, 0);
	callout_reset(&sc->sc_tmo_pcd, hz, ehci_pcd_enable, sc);
}

// Returns 1 if an enabled interrupt was pending and 0 otherwise, as a shared interrupt line needs.
// Handled bits are dropped from eintrs one by one, and what is left at the end gets masked.
extern "C" int ehci_intr1(struct ehci_controller *sc)
{
	uint32_t intrs = EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS));
	uint32_t eintrs = intrs & sc->sc_eintrs;
	if (intrs == 0 || eintrs == 0)
		return 0;
	// Status bits are cleared by writing ones. Doing so before the handling lets an event that
	// arrives meanwhile set its bit anew.
	EOWRITE4(sc, EHCI_USBSTS, ehci_ackable(sc, intrs));
	sc->sc_bus.intr_context++;
	sc->sc_bus.no_intrs++;
	if (eintrs & EHCI_STS_IAA) {
		wakeup(&sc->sc_async_head);
		eintrs &= ~EHCI_STS_IAA;
	}
	if (eintrs & (EHCI_STS_INT | EHCI_STS_ERRINT)) {
		// Completion work is deferred to ehci_softintr.
		usb_schedsoftintr(&sc->sc_bus);
		eintrs &= ~(EHCI_STS_INT | EHCI_STS_ERRINT);
	}
	// The bit stays in eintrs, so after this message the host-error interrupt is masked by the
	// final block as well.
	if (eintrs & EHCI_STS_HSE)
		printf("%s: unrecoverable error, controller halted\n", ehci_name(sc));
	if (eintrs & EHCI_STS_PCD) {
		ehci_pcd(sc, sc->sc_intrxfer);
		ehci_pcd_rest(sc);
		eintrs &= ~EHCI_STS_PCD;
	}
	sc->sc_bus.intr_context--;
	if (eintrs != 0) {
		sc->sc_eintrs &= ~eintrs;
		EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
		printf("%s: blocking intrs 0x%x\n", ehci_name(sc), eintrs);
	}
	return 1;
}

// Entry from the interrupt line. While polling, it acknowledges the status without processing it
// and returns 0; ehci_poll and ehci_waitintr call ehci_intr1 directly instead.
extern "C" int ehci_intr(void *v)
{
	auto *sc = static_cast<struct ehci_controller *>(v);
	if (sc == nullptr || sc->sc_dying)
		return 0;
	if (sc->sc_bus.use_polling) {
		uint32_t intrs = EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS));
		// A port change stays pending, its interrupt resting, so that
		// the pacing timer reports it once polling is over.
		if (intrs & sc->sc_eintrs & EHCI_STS_PCD)
			ehci_pcd_rest(sc);
		intrs = ehci_ackable(sc, intrs);
		if (intrs != 0)
			EOWRITE4(sc, EHCI_USBSTS, intrs);
		return 0;
	}
	return ehci_intr1(sc);
}

extern "C" void ehci_poll(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct ehci_controller *>(bus);
	if (EOREAD4(sc, EHCI_USBSTS) & sc->sc_eintrs)
		ehci_intr1(sc);
}

// A queue head with nothing to fetch.
static void ehci_idle_overlay(struct ehci_sqh *sqh)
{
	if (sqh == nullptr)
		return;
	// A zero status leaves the QH ready, neither halted nor active, while the terminated links
	// give it nothing to run. ehci_set_qh_qtd can later hang a chain on it. A null QH is accepted.
	sqh->qh.qh_curqtd = 0;
	sqh->qh.qh_qtd.qtd_status = 0;
	sqh->qh.qh_qtd.qtd_next = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_altnext = EHCI_LINK_TERMINATE;
	sqh->sqtd = nullptr;
}

extern "C" void ehci_waitintr(struct ehci_controller *sc, usbd_xfer_handle xfer)
{
	// Completes one transfer without relying on the interrupt line: each pass waits 1 ms and
	// handles pending status. A status other than in-progress means the completion has already
	// run, so the function returns without completing it again.
	xfer->status = USBD_IN_PROGRESS;
	for (int32_t usecs = (int32_t)(xfer->timeout * 1000000ull / (uint32_t)hz); usecs > 0;
	     usecs -= 1000) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (sc->sc_dying)
			break;
		if (EOREAD4(sc, EHCI_USBSTS) & sc->sc_eintrs) {
			ehci_intr1(sc);
			if (xfer->status != USBD_IN_PROGRESS)
				return;
		}
	}
	// The qTDs are freed on completion: the queue head lets go of them first.
	ehci_idle_overlay(reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe)->sqh);
	xfer->status = USBD_TIMEOUT;
	usb_transfer_complete(xfer);
}

// ---- time-outs and aborts ----

extern "C" void ehci_abort_xfer(usbd_xfer_handle xfer, usbd_status status)
{
	struct ehci_transfer *ex = ehci_ex(xfer);
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	// With the controller stopped there is no QH to take off and nothing to wait for, so the
	// transfer is completed directly. This path does not sleep, which is why ehci_timeout can use
	// it.
	if (sc->sc_dying) {
		xfer->status = status;
		callout_stop(&xfer->timeout_handle);
		usb_rem_task(xfer->pipe->device, &ex->abort_task);
		usb_transfer_complete(xfer);
		return;
	}
	struct thread *td = curthread;
	// Taking the QH off sleeps for the doorbell, which an interrupt thread must not do.
	if (td == nullptr || (td->td_pflags & TDP_ITHREAD))
		panic("ehci_abort_xfer: not in process context");
	// An abort is already under way. A time-out gives way to it; a cancel puts its own status in
	// place and waits for the first abort to finish. Neither completes the transfer, which the
	// first abort does.
	if (ex->ehci_xfer_flags & EHCI_XFER_ABORTING) {
		if (status == USBD_TIMEOUT)
			return;
		xfer->status = status;
		ex->ehci_xfer_flags |= EHCI_XFER_ABORTWAIT;
		while (ex->ehci_xfer_flags & EHCI_XFER_ABORTING)
			tsleep(&ex->ehci_xfer_flags, 84, "ehciaw", 0);
		return;
	}
	ex->ehci_xfer_flags |= EHCI_XFER_ABORTING;
	// Set before ehci_softintr runs below, so that ehci_idone skips this transfer and it is
	// completed once.
	xfer->status = status;
	callout_stop(&xfer->timeout_handle);
	usb_rem_task(xfer->pipe->device, &ex->abort_task);
	struct ehci_sqh *sqh = epipe->sqh;
	// Remembered so that the QH returns to the same place at the end.
	struct ehci_sqh *prev = sqh->prev;
	// From here until ehci_add_qh the controller does not work on this QH, so its overlay and qTD
	// links can be edited.
	ehci_rem_qh(sc, sqh, prev);
	ehci_softintr(sc);
	uint32_t cur = EHCI_LINK_ADDR(sqh->qh.qh_curqtd);
	uint32_t us = ex->sqtdstart != nullptr ? ex->sqtdstart->physaddr : 0;
	struct ehci_sqtd *after = ex->sqtdend != nullptr ? ex->sqtdend->nextqtd : nullptr;
	uint32_t next = after != nullptr ? after->physaddr : EHCI_LINK_TERMINATE;
	// The qTDs ahead of this transfer's are relinked past it.
	bool hitcur = false;
	struct ehci_sqtd *s = sqh->sqtd;
	struct ehci_sqtd *before = nullptr;
	// For a queue A -> X1 -> X2 -> C with X aborted, us is X1 and next is C, so A's links are
	// changed to C. hitcur records whether the controller stood on one of the qTDs ahead, such as
	// A.
	for (; s != nullptr && s != ex->sqtdstart; s = s->nextqtd) {
		hitcur |= s->physaddr == cur;
		if (s->qtd.qtd_next == us)
			s->qtd.qtd_next = next;
		if (s->qtd.qtd_altnext == us)
			s->qtd.qtd_altnext = next;
		before = s;
	}
	if (before != nullptr)
		before->nextqtd = after;
	// Tells whether the controller stood on one of the aborted qTDs.
	bool ours = false;
	for (s = ex->sqtdstart; s != nullptr && s != after; s = s->nextqtd)
		ours |= s->physaddr == cur;
	// Not fetched yet, the overlay still names the transfer's first qTD,
	// which is about to be freed: it moves past the transfer as well (only
	// its link, while the controller works on a qTD ahead of it).
	bool unfetched = us != 0 && sqh->qh.qh_qtd.qtd_next == us;
	// While a qTD ahead is current its overlay must keep its progress, so only links that name the
	// aborted chain are moved.
	if (hitcur && unfetched) {
		sqh->qh.qh_qtd.qtd_next = next;
		if (sqh->qh.qh_qtd.qtd_altnext == us)
			sqh->qh.qh_qtd.qtd_altnext = next;
	} else if (!hitcur && (ours || unfetched)) {
		// The overlay belongs to the aborted transfer, so it is rebuilt from the following qTD or,
		// with none, left idle.
		if (after != nullptr)
			ehci_set_qh_qtd(sqh, after);
		else
			ehci_idle_overlay(sqh);
	}
	ehci_add_qh(sqh, prev);
	// Cleared before the wakeup, because waiting aborts test this flag in their loop.
	ex->ehci_xfer_flags &= ~EHCI_XFER_ABORTING;
	if (ex->ehci_xfer_flags & EHCI_XFER_ABORTWAIT) {
		ex->ehci_xfer_flags &= ~EHCI_XFER_ABORTWAIT;
		wakeup(&ex->ehci_xfer_flags);
	}
	// Completion comes last because it leads to the qTDs being freed, and by now neither the
	// overlay nor a neighbouring qTD names them.
	usb_transfer_complete(xfer);
}

extern "C" void ehci_timeout_task(void *addr)
{
	ehci_abort_xfer(static_cast<usbd_xfer_handle>(addr), USBD_TIMEOUT);
}

// Runs from a callout, where sleeping is not allowed, so the abort is handed to a task. Once the
// controller is dying the abort does not sleep and is called directly.
extern "C" void ehci_timeout(void *addr)
{
	auto xfer = static_cast<usbd_xfer_handle>(addr);
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	if (sc->sc_dying) {
		ehci_abort_xfer(xfer, USBD_TIMEOUT);
		return;
	}
	usb_add_task(xfer->pipe->device, &ehci_ex(xfer)->abort_task);
}

// Hangs the chain, arms the time-out and lists the transfer as active.
static void ehci_launch(struct ehci_controller *sc, usbd_xfer_handle xfer,
			struct ehci_sqtd *first, struct ehci_sqtd *last)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	struct ehci_transfer *ex = ehci_ex(xfer);
	// Set before the transfer is listed, since ehci_check_intr needs both ends of the chain.
	ex->sqtdstart = first;
	ex->sqtdend = last;
	ehci_set_qh_qtd(epipe->sqh, first);
	// While polling, ehci_waitintr keeps the time instead. The time-out is in milliseconds: 5000
	// at hz = 100 gives 500 ticks.
	if (xfer->timeout != 0 && !sc->sc_bus.use_polling)
		callout_reset(&xfer->timeout_handle, (int)(xfer->timeout * (uint32_t)hz / 1000),
			      ehci_timeout, xfer);
	LIST_INSERT_HEAD(&sc->sc_intrhead, ex, inext);
	xfer->status = USBD_IN_PROGRESS;
}

// A start that cannot build its chain ends the transfer with the error;
// the caller learns it from the transfer, which is not touched again.
static usbd_status ehci_fail(usbd_xfer_handle xfer, usbd_status err)
{
	xfer->status = err;
	usb_transfer_complete(xfer);
	return USBD_IN_PROGRESS;
}

static void ehci_device_clear_toggle(usbd_pipe_handle pipe)
{
	// Clearing a halted endpoint returns the device to DATA0, and the host side must follow or the
	// next packet would be taken for a repeat.
	reinterpret_cast<struct ehci_pipe_state *>(pipe)->nexttoggle = 0;
}

static void ehci_std_abort(usbd_xfer_handle xfer)
{
	ehci_abort_xfer(xfer, USBD_CANCELLED);
}

// Control, bulk and non-repeating transfers leave the active list and
// give their qTDs back.
static void ehci_release(usbd_xfer_handle xfer)
{
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	struct ehci_transfer *ex = ehci_ex(xfer);
	// A transfer whose chain could not be built was not launched, so there is nothing to unlink or
	// free.
	if (xfer->status == USBD_NOMEM || !ehci_active_listed(sc, ex))
		return;
	ehci_del_active(ex);
	ehci_free_sqtd_chain(sc, ex->sqtdstart, nullptr);
	ex->sqtdstart = ex->sqtdend = nullptr;
}

static void ehci_close_qh(usbd_pipe_handle pipe)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(pipe);
	struct ehci_controller *sc = ehci_sc_of(pipe);
	// The QH may go back to the pool only once the controller has let go of it.
	ehci_rem_qh(sc, epipe->sqh, epipe->sqh->prev);
	ehci_free_sqh(sc, epipe->sqh);
	epipe->sqh = nullptr;
	// ehci_open loads it again, so the toggle sequence survives closing and reopening the pipe.
	pipe->endpoint->savedtoggle = epipe->nexttoggle;
}

// ---- control pipes ----

extern "C" usbd_status ehci_device_request(usbd_xfer_handle xfer)
{
	// Builds setup, optional data and status stages as one chain. Reading 18 bytes gives an 8-byte
	// SETUP with DATA0, an IN of 18 bytes with DATA1 and a zero-length OUT with DATA1. Without
	// data, setup links straight to status.
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	usb_device_request_t *req = &xfer->request;
	struct ehci_sqtd *setup = ehci_alloc_sqtd(sc);
	struct ehci_sqtd *stat = setup != nullptr ? ehci_alloc_sqtd(sc) : nullptr;
	if (stat == nullptr) {
		if (setup != nullptr)
			ehci_free_sqtd(sc, setup);
		return ehci_fail(xfer, USBD_NOMEM);
	}
	uint32_t len = UGETW(req->wLength);
	int rd = req->bmRequestType & UT_READ;
	epipe->u.ctl.length = len;
	struct ehci_sqh *sqh = epipe->sqh;
	// Refreshed on each request, because the device address and the default pipe's packet size can
	// change during enumeration, after the QH was opened.
	sqh->qh.qh_endp = (sqh->qh.qh_endp & EHCI_QH_ADDR_MPL_MASK) |
			  EHCI_QH_SET_ADDR(xfer->pipe->device->address) |
			  EHCI_QH_SET_MPL(ehci_maxp(xfer->pipe));
	struct ehci_sqtd *next = stat;
	if (len > 0) {
		// The data stage begins with DATA1, following the DATA0 of the setup packet.
		epipe->nexttoggle = 1;
		struct ehci_sqtd *dstart, *dend;
		usbd_status err = ehci_alloc_sqtd_chain(epipe, sc, len, rd, xfer, &dstart, &dend);
		if (err != USBD_NORMAL_COMPLETION) {
			ehci_free_sqtd(sc, stat);
			ehci_free_sqtd(sc, setup);
			return ehci_fail(xfer, err);
		}
		// The transfer is not over until the status stage, which carries the interrupt flag
		// instead.
		dend->qtd.qtd_status &= ~EHCI_QTD_IOC;
		dend->nextqtd = stat;
		dend->qtd.qtd_next = dend->qtd.qtd_altnext = stat->physaddr;
		next = dstart;
	}
	memcpy(KERNADDR(&epipe->u.ctl.reqdma), req, sizeof(*req));
	setup->qtd.qtd_status = EHCI_QTD_ACTIVE | EHCI_QTD_SET_PID(EHCI_QTD_PID_SETUP) |
				EHCI_QTD_SET_CERR(3) | EHCI_QTD_SET_TOGGLE(0) |
				EHCI_QTD_SET_BYTES(sizeof(*req));
	setup->qtd.qtd_buffer[0] = (uint32_t)DMAADDR(&epipe->u.ctl.reqdma);
	setup->qtd.qtd_next = setup->qtd.qtd_altnext = next->physaddr;
	setup->nextqtd = next;
	setup->xfer = xfer;
	setup->len = sizeof(*req);
	// The status stage runs opposite to the data stage, or IN when there is none, and always uses
	// DATA1.
	stat->qtd.qtd_status = EHCI_QTD_ACTIVE |
			       EHCI_QTD_SET_PID(rd ? EHCI_QTD_PID_OUT : EHCI_QTD_PID_IN) |
			       EHCI_QTD_SET_CERR(3) | EHCI_QTD_SET_TOGGLE(1) | EHCI_QTD_IOC;
	stat->qtd.qtd_buffer[0] = 0;
	stat->qtd.qtd_next = stat->qtd.qtd_altnext = EHCI_LINK_TERMINATE;
	stat->nextqtd = nullptr;
	stat->xfer = xfer;
	stat->len = 0;
	ehci_launch(sc, xfer, setup, stat);
	return USBD_NORMAL_COMPLETION;
}

static usbd_status ehci_device_ctrl_start(usbd_xfer_handle xfer)
{
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	usbd_status err = ehci_device_request(xfer);
	// ehci_fail reports USBD_IN_PROGRESS after completing the transfer, so this returns without
	// touching xfer again.
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	if (sc->sc_bus.use_polling)
		ehci_waitintr(sc, xfer);
	return USBD_IN_PROGRESS;
}

static void ehci_device_ctrl_close(usbd_pipe_handle pipe)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(pipe);
	// The QH comes off the ring before the request buffer is freed, as a setup qTD may still name
	// that buffer.
	ehci_close_qh(pipe);
	// The request buffer goes back with the pipe.
	usb_freemem(&ehci_sc_of(pipe)->sc_bus, &epipe->u.ctl.reqdma);
}

const struct usbd_pipe_methods ehci_device_ctrl_methods = {
	ehci_queue_and_start, ehci_device_ctrl_start, ehci_std_abort,
	ehci_device_ctrl_close, ehci_noop_pipe,       ehci_release};

// ---- bulk and interrupt pipes ----

static usbd_status ehci_device_bulk_start(usbd_xfer_handle xfer)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	// Interrupt pipes start through here too, and ehci_device_intr_done reads the value back as
	// u.intr.length. The two union members must keep length in the same place.
	epipe->u.bulk.length = xfer->length;
	int rd = UE_GET_DIR(xfer->pipe->endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
	struct ehci_sqtd *first, *last;
	usbd_status err = ehci_alloc_sqtd_chain(epipe, sc, xfer->length, rd, xfer, &first, &last);
	if (err != USBD_NORMAL_COMPLETION)
		return ehci_fail(xfer, err);
	ehci_launch(sc, xfer, first, last);
	if (sc->sc_bus.use_polling)
		ehci_waitintr(sc, xfer);
	return USBD_IN_PROGRESS;
}

const struct usbd_pipe_methods ehci_device_bulk_methods = {
	ehci_queue_and_start, ehci_device_bulk_start,   ehci_std_abort,
	ehci_close_qh,        ehci_device_clear_toggle, ehci_release};

// An interrupt transfer starts as a bulk one does.
static usbd_status ehci_device_intr_start(usbd_xfer_handle xfer)
{
	return ehci_device_bulk_start(xfer);
}

// A repeating pipe gets a fresh chain for the same length.
static void ehci_device_intr_done(usbd_xfer_handle xfer)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(xfer->pipe);
	struct ehci_controller *sc = ehci_sc_of(xfer->pipe);
	struct ehci_transfer *ex = ehci_ex(xfer);
	if (!xfer->pipe->repeat) {
		ehci_release(xfer);
		return;
	}
	// The old chain is unlisted and freed before the new one is built, and nexttoggle, already
	// settled by ehci_idone, carries the sequence on.
	if (ehci_active_listed(sc, ex))
		ehci_del_active(ex);
	ehci_free_sqtd_chain(sc, ex->sqtdstart, nullptr);
	ex->sqtdstart = ex->sqtdend = nullptr;
	int rd = UE_GET_DIR(xfer->pipe->endpoint->edesc->bEndpointAddress) == UE_DIR_IN;
	struct ehci_sqtd *first, *last;
	usbd_status err =
	    ehci_alloc_sqtd_chain(epipe, sc, epipe->u.intr.length, rd, xfer, &first, &last);
	if (err != USBD_NORMAL_COMPLETION) {
		// Nothing is launched: the transfer stays off the active list with null chain pointers,
		// and its status holds the error.
		xfer->status = err;
		return;
	}
	ehci_launch(sc, xfer, first, last);
}

// The pipe keeps its repeat transfer: closing the pipe frees it.
static void ehci_device_intr_abort(usbd_xfer_handle xfer)
{
	ehci_abort_xfer(xfer, USBD_CANCELLED);
}

const struct usbd_pipe_methods ehci_device_intr_methods = {
	ehci_queue_and_start, ehci_device_intr_start,   ehci_device_intr_abort,
	ehci_close_qh,        ehci_device_clear_toggle, ehci_device_intr_done};

// Isochronous pipes are not carried.
static usbd_status ehci_device_isoc_transfer(usbd_xfer_handle)
{
	return USBD_IOERROR;
}

static usbd_status ehci_device_isoc_start(usbd_xfer_handle)
{
	return USBD_IOERROR;
}

const struct usbd_pipe_methods ehci_device_isoc_methods = {
	ehci_device_isoc_transfer, ehci_device_isoc_start, ehci_noop_xfer,
	ehci_noop_pipe,            ehci_noop_pipe,         ehci_noop_xfer};

// ---- opening pipes ----

// The interval in frames to a tree level, at a random position in it.
extern "C" usbd_status ehci_device_setintr(struct ehci_controller *sc, struct ehci_sqh *sqh,
					   int ival)
{
	// Picks the largest power of two not above ival, so polling is at least as frequent as asked:
	// 10 gives level 3, every 8 frames. Values below 2 give level 0, every frame, and long ones
	// stop at the top level.
	int lev = 0;
	for (int j = EHCI_IPOLLRATES - 1; j > 0; j--) {
		if ((1 << j) <= ival) {
			lev = j;
			break;
		}
	}
	// The mask keeps the random position non-negative. Random positions spread pipes of equal
	// interval over different frames.
	int slot = EHCI_IQHIDX(lev, (int)(arc4random() & 0x7fffffff));
	sqh->islot = slot;
	ehci_add_qh(sqh, sc->sc_islots[slot].sqh);
	return USBD_NORMAL_COMPLETION;
}

// Gives the polling interval in frames. For high speed, bInterval is an exponent in microframes,
// eight to a frame: 7 means 2^6 = 64 microframes, or 8 frames, while 1 gives 1 / 8 = 0, which
// ehci_device_setintr treats as every frame. The exponent is capped at 15. Low and full speed
// values are used as they are.
static int ehci_intr_interval(usbd_pipe_handle pipe)
{
	if (pipe->interval != USBD_DEFAULT_INTERVAL)
		return pipe->interval;
	int bi = pipe->endpoint->edesc->bInterval;
	if (pipe->device->speed != USB_SPEED_HIGH)
		return bi;
	if (bi == 0)
		return 0;
	return (1 << (bi - 1 < 16 ? bi - 1 : 15)) / 8;
}

static int ehci_qh_speed(int speed)
{
	switch (speed) {
	case USB_SPEED_LOW:
		return EHCI_QH_SPEED_LOW;
	case USB_SPEED_FULL:
		return EHCI_QH_SPEED_FULL;
	case USB_SPEED_HIGH:
		return EHCI_QH_SPEED_HIGH;
	default:
		panic("ehci_open: bad device speed %d", speed);
	}
}

// The root hub is emulated, so its pipes get methods but no QH. It has just the control endpoint
// and IN endpoint 1.
static usbd_status ehci_open_root(struct ehci_controller *sc, usbd_pipe_handle pipe)
{
	(void)sc;
	uint8_t ea = pipe->endpoint->edesc->bEndpointAddress;
	if (ea == USB_CONTROL_ENDPOINT)
		pipe->methods = &ehci_root_ctrl_methods;
	else if (ea == (UE_DIR_IN | 1))
		pipe->methods = &ehci_root_intr_methods;
	else
		return USBD_INVAL;
	return USBD_NORMAL_COMPLETION;
}

extern "C" usbd_status ehci_open(usbd_pipe_handle pipe)
{
	usbd_device_handle dev = pipe->device;
	struct ehci_controller *sc = ehci_sc_of(pipe);
	auto *epipe = reinterpret_cast<struct ehci_pipe_state *>(pipe);
	usb_endpoint_descriptor_t *ed = pipe->endpoint->edesc;
	int xfertype = ed->bmAttributes & UE_XFERTYPE;
	// Hub address and port direct split transactions for low and full speed devices behind a
	// high-speed hub; they stay 0 when there is no such port.
	int hshubaddr = 0, hshubport = 0;
	if (dev->myhsport != nullptr) {
		hshubaddr = dev->myhsport->parent->address;
		hshubport = dev->myhsport->portno;
	}
	if (sc->sc_dying)
		return USBD_IOERROR;
	epipe->nexttoggle = pipe->endpoint->savedtoggle;
	// Checked before a QH is allocated, because the root hub needs none.
	if (dev->address == sc->sc_addr)
		return ehci_open_root(sc, pipe);
	int speed = ehci_qh_speed(dev->speed);
	if (xfertype == UE_ISOCHRONOUS) {
		if (speed != EHCI_QH_SPEED_HIGH)
			printf("%s: *** WARNING: opening low/full speed device, this does not "
			       "work yet.\n",
			       ehci_name(sc));
		return USBD_INVAL;
	}
	// A packet size of 0 would divide by zero in the chain builder.
	uint32_t maxp = ehci_maxp(pipe);
	if (maxp == 0)
		return USBD_INVAL;
	struct ehci_sqh *sqh = ehci_alloc_sqh(sc);
	if (sqh == nullptr)
		return USBD_NOMEM;
	// The DTC bit makes the controller take the data toggle from each qTD and not from the QH, so
	// the toggles set by ehci_alloc_sqtd_chain decide. Control endpoints below high speed need the
	// control flag as well.
	sqh->qh.qh_endp = EHCI_QH_SET_NRL(8) | EHCI_QH_DTC | EHCI_QH_SET_ADDR(dev->address) |
			  EHCI_QH_SET_ENDPT(ed->bEndpointAddress & 0x0f) |
			  EHCI_QH_SET_EPS(speed) | EHCI_QH_SET_MPL(maxp) |
			  (speed != EHCI_QH_SPEED_HIGH && xfertype == UE_CONTROL ? EHCI_QH_CTL : 0);
	// A non-zero start mask marks an interrupt QH, here for microframe 0; it must be 0 on the
	// async ring. The completion mask 0x1c has bits 2 to 4 set, allowing complete-splits in
	// microframes 2, 3 and 4.
	sqh->qh.qh_endphub = EHCI_QH_SET_MULT(1) | EHCI_QH_SET_HUBA(hshubaddr) |
			     EHCI_QH_SET_PORT(hshubport) | EHCI_QH_SET_CMASK(0x1c) |
			     (xfertype == UE_INTERRUPT ? EHCI_QH_SET_SMASK(0x01) : 0);
	// Nothing to fetch until ehci_launch hangs a chain, so the QH can be linked right away.
	sqh->qh.qh_curqtd = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_next = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_altnext = EHCI_LINK_TERMINATE;
	sqh->qh.qh_qtd.qtd_status = 0;
	epipe->sqh = sqh;
	switch (xfertype) {
	case UE_CONTROL:
		if (usb_allocmem(&sc->sc_bus, sizeof(usb_device_request_t), 0, &epipe->u.ctl.reqdma) !=
		    USBD_NORMAL_COMPLETION) {
			// The QH is not linked yet, so it can be freed without ehci_rem_qh.
			ehci_free_sqh(sc, sqh);
			epipe->sqh = nullptr;
			return USBD_NOMEM;
		}
		pipe->methods = &ehci_device_ctrl_methods;
		ehci_add_qh(sqh, sc->sc_async_head);
		return USBD_NORMAL_COMPLETION;
	case UE_BULK:
		pipe->methods = &ehci_device_bulk_methods;
		ehci_add_qh(sqh, sc->sc_async_head);
		return USBD_NORMAL_COMPLETION;
	default:
		pipe->methods = &ehci_device_intr_methods;
		return ehci_device_setintr(sc, sqh, ehci_intr_interval(pipe));
	}
}

// ---- transfer records, the bus table, detach ----

static usbd_status ehci_allocm(struct usbd_bus *bus, usb_dma_t *dma, uint32_t size)
{
	return (usbd_status)usb_allocmem(bus, size, 0, dma);
}

static void ehci_freem(struct usbd_bus *bus, usb_dma_t *dma)
{
	usb_freemem(bus, dma);
}

// Reuses a cached record or allocates one without sleeping; null means no memory. The size is that
// of ehci_transfer, which ehci_ex depends on.
extern "C" usbd_xfer_handle ehci_allocx(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct ehci_controller *>(bus);
	usbd_xfer_handle xfer = STAILQ_FIRST(&sc->sc_free_xfers);
	if (xfer != nullptr)
		STAILQ_REMOVE_HEAD(&sc->sc_free_xfers, next);
	else
		xfer = static_cast<usbd_xfer_handle>(
		    malloc(sizeof(struct ehci_transfer), M_USB, M_NOWAIT));
	if (xfer == nullptr)
		return nullptr;
	// Clears recycled and new records alike, so the abort task has to be set up again each time.
	memset(xfer, 0, sizeof(struct ehci_transfer));
	struct ehci_transfer *ex = ehci_ex(xfer);
	usb_init_task(&ex->abort_task, ehci_timeout_task, xfer);
	ex->ehci_xfer_flags = 0;
	return xfer;
}

extern "C" void ehci_freex(struct usbd_bus *bus, usbd_xfer_handle xfer)
{
	auto *sc = reinterpret_cast<struct ehci_controller *>(bus);
	// Kept for reuse by ehci_allocx; the memory is released in ehci_detach.
	STAILQ_INSERT_HEAD(&sc->sc_free_xfers, xfer, next);
}

const struct usbd_bus_methods ehci_bus_methods = {
	ehci_open, ehci_softintr, ehci_poll, ehci_allocm, ehci_freem, ehci_allocx, ehci_freex};

// The transfer cache and the pools go back too, so a controller can
// attach again.
extern "C" int ehci_detach(struct ehci_controller *sc, int flags)
{
	(void)flags;
	// Set first, so that new starts are refused, the interrupt handler returns at once and aborts
	// no longer wait for the hardware.
	sc->sc_dying = 1;
	sc->sc_eintrs = 0;
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
	EOWRITE4(sc, EHCI_USBCMD, 0);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
	callout_stop(&sc->sc_tmo_intrlist);
	callout_stop(&sc->sc_tmo_pcd);
	// The schedules and pools are freed only after the reset has been issued and this delay has
	// passed, as the controller reads them while running.
	usb_delay_ms(&sc->sc_bus, 300);
	usbd_xfer_handle xfer;
	while ((xfer = STAILQ_FIRST(&sc->sc_free_xfers)) != nullptr) {
		STAILQ_REMOVE_HEAD(&sc->sc_free_xfers, next);
		free(xfer, M_USB);
	}
	if (sc->sc_flist != nullptr) {
		usb_freemem(&sc->sc_bus, &sc->sc_fldma);
		sc->sc_flist = nullptr;
	}
	// Takes the tree heads and the async head along with the pipes' QHs and qTDs, hence the
	// pointer cleared next.
	ehci_free_pools(sc);
	sc->sc_async_head = nullptr;
	return 0;
}

// Stops and resets the controller so that it makes no further memory accesses; unlike ehci_detach,
// it frees nothing.
extern "C" void ehci_shutdown(struct ehci_controller *sc)
{
	EOWRITE4(sc, EHCI_USBCMD, 0);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
}
