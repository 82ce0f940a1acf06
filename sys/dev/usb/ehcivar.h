/*
 * Lays out the driver's record of one EHCI controller and the software wrappers around its
 * hardware descriptors. A wrapper starts with the hardware part and adds the CPU's own links and a
 * bus address. The controller, pipe and transfer records each begin with the generic USB object,
 * so a pointer to the generic object also points at the driver's record. Register access goes
 * through small inline functions, and the operational ones depend on sc_offs having been set
 * first.
 */
#pragma once
// The EHCI controller record and its software descriptors: soft qTDs and
// QHs, the per-pipe and per-transfer state, and the entry points the
// attachments and the root hub share.

#include "sys/callout.h"
#include "sys/lock.h"
#include "sys/lockmgr.h"
#include "sys/queue.h"
#include "dev/usb/ehcireg.h"
#include "dev/usb/usbdivar.h"
#include "i386/include/bus.h"

struct resource;
struct usb_softc;

// The hardware descriptor has to stay first, so that the slot's alignment is also the
// descriptor's. The CPU walks nextqtd, while the controller follows the bus addresses inside qtd.
struct ehci_sqtd {
	struct ehci_qtd_t qtd;
	struct ehci_sqtd *nextqtd;
	uint32_t physaddr;
	usbd_xfer_handle xfer;
	uint16_t len;
};
// 96 is a multiple of 32, so slots cut one after another from an aligned block keep the alignment
// that link pointers need. 64 would be too small, since a queue head's hardware part alone takes
// 68 bytes.
#define EHCI_SQTD_SIZE 96

struct ehci_sqh {
	struct ehci_qh_t qh;
	struct ehci_sqh *next;
	struct ehci_sqh *prev;
	struct ehci_sqtd *sqtd;
	uint32_t physaddr;
	int islot;
};
#define EHCI_SQH_SIZE 96
static_assert(sizeof(struct ehci_sqtd) <= EHCI_SQTD_SIZE);
static_assert(sizeof(struct ehci_sqh) <= EHCI_SQH_SIZE);
// 4032 is exactly 42 times 96, so no partial slot is left over, and it stays 64 bytes below a 4 KB
// page.
#define EHCI_POOL_BYTES 4032
#define EHCI_POOL_SLOTS (EHCI_POOL_BYTES / 96)
static_assert(EHCI_POOL_SLOTS == 42);

// The chain of a transfer runs from sqtdstart to sqtdend. The xfer member has to stay first for
// the generic handle to be usable as a pointer to this record.
struct ehci_transfer {
	struct usbd_xfer xfer;
	struct usb_task abort_task;
	LIST_ENTRY(ehci_transfer) inext;
	struct ehci_sqtd *sqtdstart;
	struct ehci_sqtd *sqtdend;
	uint32_t ehci_xfer_flags;
};
#define EHCI_XFER_ABORTING 0x1
#define EHCI_XFER_ABORTWAIT 0x2

struct ehci_pipe_state {
	struct usbd_pipe pipe;
	int nexttoggle;
	struct ehci_sqh *sqh;
	// The members share storage, so code may touch just the one that matches the pipe's transfer
	// type; writing another would overwrite, for example, the request buffer's handle in ctl.
	union {
		struct {
			usb_dma_t reqdma;
			uint32_t length;
		} ctl;
		struct {
			uint32_t length;
		} bulk;
		struct {
			uint32_t length;
		} intr;
	} u;
};

struct ehci_soft_islot {
	struct ehci_sqh *sqh;
};

#define EHCI_COMPANION_MAX 8

struct ehci_controller {
	struct usbd_bus sc_bus;
	uint32_t sc_flags;
#define EHCI_SCFLG_DONEINIT 0x0001
#define EHCI_SCFLG_LOSTINTRBUG 0x0002
#define EHCI_SCFLG_SETMODE 0x0004
#define EHCI_SCFLG_FORCESPEED 0x0008 // unused here
#define EHCI_SCFLG_NORESTERM 0x0010
#define EHCI_SCFLG_BIGEDESC 0x0020 // unused here
#define EHCI_SCFLG_TT 0x10000
	bus_space_tag_t iot;
	bus_space_handle_t ioh;
	void *ih;
	struct resource *io_res;
	struct resource *irq_res;
	// With 0 here, EOREAD4 and EOWRITE4 would reach the capability registers instead.
	u_int sc_offs; // the operational registers' offset
	char sc_vendor[32];
	uint16_t sc_id_vendor;
	uint32_t sc_cmd; // saved over suspend
	int sc_ncomp;
	int sc_npcomp;
	struct usb_softc *sc_comps[EHCI_COMPANION_MAX];
	usb_dma_t sc_fldma;
	ehci_link_t *sc_flist;
	u_int sc_flsize;
	// Sized for the tree that EHCI_IQHIDX numbers: 255 slots, 0 to 254.
	struct ehci_soft_islot sc_islots[EHCI_INTRQHS];
	LIST_HEAD(, ehci_transfer) sc_intrhead;
	struct ehci_sqh *sc_freeqhs;
	struct ehci_sqtd *sc_freeqtds;
	int sc_noport;
	uint8_t sc_addr;
	uint8_t sc_conf;
	usbd_xfer_handle sc_intrxfer;
	uint8_t sc_isreset;
	uint32_t sc_eintrs;
	struct ehci_sqh *sc_async_head;
	STAILQ_HEAD(, usbd_xfer) sc_free_xfers;
	struct lock sc_doorbell_lock;
	struct callout sc_tmo_pcd;
	struct callout sc_tmo_intrlist;
	uint8_t sc_dying;
	void (*sc_vendor_init)(struct ehci_controller *sc);
	void *sc_pool_blocks; // the pools' DMA blocks, given back at detach
};

// Register access: capability registers from the base, operational ones
// from the offset the capability length gives.
static inline uint8_t EREAD1(struct ehci_controller *sc, bus_size_t r)
{
	return bus_space_read_1(sc->iot, sc->ioh, r);
}
static inline uint16_t EREAD2(struct ehci_controller *sc, bus_size_t r)
{
	return bus_space_read_2(sc->iot, sc->ioh, r);
}
static inline uint32_t EREAD4(struct ehci_controller *sc, bus_size_t r)
{
	return bus_space_read_4(sc->iot, sc->ioh, r);
}
static inline uint32_t EOREAD4(struct ehci_controller *sc, bus_size_t r)
{
	// With an offset of 0x20, reading EHCI_USBSTS (0x04) goes to 0x24 in the window.
	return bus_space_read_4(sc->iot, sc->ioh, sc->sc_offs + r);
}
static inline void EOWRITE4(struct ehci_controller *sc, bus_size_t r, uint32_t v)
{
	// Descriptor writes made in memory must be visible before a register write that may set the
	// controller to work on them, hence the barrier ahead of each operational write.
	__sync_synchronize();
	bus_space_write_4(sc->iot, sc->ioh, sc->sc_offs + r, v);
}

__BEGIN_DECLS
extern const struct usbd_bus_methods ehci_bus_methods;
extern const struct usbd_pipe_methods ehci_root_ctrl_methods;
extern const struct usbd_pipe_methods ehci_root_intr_methods;
extern const struct usbd_pipe_methods ehci_device_ctrl_methods;
extern const struct usbd_pipe_methods ehci_device_bulk_methods;
extern const struct usbd_pipe_methods ehci_device_intr_methods;
extern const struct usbd_pipe_methods ehci_device_isoc_methods;

usbd_status ehci_init(struct ehci_controller *sc);
int ehci_intr(void *v);
int ehci_intr1(struct ehci_controller *sc);
int ehci_detach(struct ehci_controller *sc, int flags);
void ehci_shutdown(struct ehci_controller *sc);
void ehci_power(int why, void *v);

struct ehci_sqh *ehci_alloc_sqh(struct ehci_controller *sc);
void ehci_free_sqh(struct ehci_controller *sc, struct ehci_sqh *sqh);
struct ehci_sqtd *ehci_alloc_sqtd(struct ehci_controller *sc);
void ehci_free_sqtd(struct ehci_controller *sc, struct ehci_sqtd *sqtd);
usbd_status ehci_alloc_sqtd_chain(struct ehci_pipe_state *epipe, struct ehci_controller *sc,
				  uint32_t alen, int rd, usbd_xfer_handle xfer,
				  struct ehci_sqtd **sp, struct ehci_sqtd **ep);
void ehci_free_sqtd_chain(struct ehci_controller *sc, struct ehci_sqtd *sqtd,
			  struct ehci_sqtd *sqtdend);
void ehci_add_qh(struct ehci_sqh *sqh, struct ehci_sqh *head);
void ehci_rem_qh(struct ehci_controller *sc, struct ehci_sqh *sqh, struct ehci_sqh *head);
void ehci_sync_hc(struct ehci_controller *sc);
void ehci_set_qh_qtd(struct ehci_sqh *sqh, struct ehci_sqtd *sqtd);
usbd_status ehci_open(usbd_pipe_handle pipe);
usbd_status ehci_device_setintr(struct ehci_controller *sc, struct ehci_sqh *sqh, int ival);
usbd_status ehci_device_request(usbd_xfer_handle xfer);
void ehci_check_intr(struct ehci_controller *sc, struct ehci_transfer *ex);
void ehci_idone(struct ehci_transfer *ex);
void ehci_softintr(void *v);
void ehci_poll(struct usbd_bus *bus);
void ehci_waitintr(struct ehci_controller *sc, usbd_xfer_handle xfer);
void ehci_timeout(void *addr);
void ehci_timeout_task(void *addr);
void ehci_abort_xfer(usbd_xfer_handle xfer, usbd_status status);
void ehci_intrlist_timeout(void *arg);
usbd_xfer_handle ehci_allocx(struct usbd_bus *bus);
void ehci_freex(struct usbd_bus *bus, usbd_xfer_handle xfer);
// Port-change interrupt on or off, and the end of its pacing.
void ehci_pcd_able(struct ehci_controller *sc, int on);
void ehci_pcd_enable(void *v);

// Shared pipe methods of the controller's and the root hub's tables: queue
// a transfer and start the pipe's head; do nothing.
inline usbd_status ehci_queue_and_start(usbd_xfer_handle xfer)
{
	// A result other than normal completion is passed straight back. That covers real errors and
	// also the in-progress code for a transfer that was queued behind a running one.
	usbd_status err = usb_insert_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// The head of the queue is started, through its own pipe's method table, so transfers go out
	// in the order in which they were queued.
	usbd_xfer_handle head = STAILQ_FIRST(&xfer->pipe->queue);
	return head->pipe->methods->start(head);
}
// These fill method table slots that have no work to do, so a caller can call through the table
// without testing for null.
inline void ehci_noop_pipe(usbd_pipe_handle) {}
inline void ehci_noop_xfer(usbd_xfer_handle) {}

// The root hub.
void ehci_pcd(struct ehci_controller *sc, usbd_xfer_handle xfer);
void ehci_disown(struct ehci_controller *sc, int index, int lowspeed);
int ehci_str(usb_string_descriptor_t *p, int l, const char *s);
usbd_status ehci_root_request(struct ehci_controller *sc, int key, int value, int index,
			      int len, uint8_t *buf, int *totlen);
__END_DECLS
