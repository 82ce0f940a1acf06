/*
 * Joins each hardware descriptor with the pointers and bus address that software needs, and
 * gathers all per-controller state in one record. The inline register functions work from the tag
 * and handle in that record, so attach has to fill these in before any other code touches the
 * hardware. The pipe, transfer and controller records begin with the USB core's own structure,
 * which lets a core pointer be cast to the larger record. The closing inline function is the
 * queueing entry shared by the pipe method tables.
 */
#pragma once
// The UHCI controller record and its software descriptors: soft TDs and
// QHs, the 128 virtual frames, the per-pipe and per-transfer state.

#include "sys/callout.h"
#include "sys/queue.h"
#include "dev/usb/uhcireg.h"
#include "dev/usb/usbdivar.h"
#include "i386/include/bus.h"

struct resource;

// The hardware part comes first, so physaddr can serve as the bus address of both the record and
// its td. The CPU follows link, while the controller follows td_link.
struct uhci_std {
	struct uhci_td td;
	struct uhci_std *link;
	uint32_t physaddr;
};
// On i386 the record takes 16 + 4 + 4 = 24 bytes. The step of 32 keeps neighbours in a block on
// the 16-byte alignment the controller requires.
#define UHCI_STD_SIZE 32

// Holds each link twice: as bus addresses inside qh for the controller and as pointers here for
// the CPU. The two have to be changed together.
struct uhci_sqh {
	struct uhci_qh qh;
	struct uhci_sqh *hlink;
	struct uhci_std *elink;
	uint32_t physaddr;
	int pos;
};
#define UHCI_SQH_SIZE 32
#if defined(__i386__)
static_assert(sizeof(struct uhci_std) <= UHCI_STD_SIZE);
static_assert(sizeof(struct uhci_sqh) <= UHCI_SQH_SIZE);
#endif

struct uhci_frame_slot {
	struct uhci_std *htd;
	struct uhci_std *etd;
	struct uhci_sqh *hqh;
	struct uhci_sqh *eqh;
	u_int bandwidth;
};

struct uhci_xfer_track {
	struct uhci_controller *sc;
	usbd_xfer_handle xfer;
	struct uhci_std *stdstart;
	struct uhci_std *stdend;
	LIST_ENTRY(uhci_xfer_track) list;
};

// xfer has to stay first so that a usbd_xfer_handle and this record share one address.
struct uhci_transfer {
	struct usbd_xfer xfer;
	struct uhci_xfer_track iinfo;
	struct usb_task abort_task;
	int curframe;
	uint32_t uhci_xfer_flags;
};
#define UHCI_XFER_ABORTING 0x1
#define UHCI_XFER_ABORTWAIT 0x2

struct uhci_pipe_state {
	struct usbd_pipe pipe;
	int nexttoggle;
	uint8_t aborting;
	// The members overlap, so only the one that fits the pipe's transfer type may be used.
	union {
		struct {
			struct uhci_sqh *sqh;
			usb_dma_t reqdma;
			struct uhci_std *setup, *stat;
			u_int length;
		} ctl;
		struct {
			int npoll;
			int isread;
			struct uhci_sqh **qhs;
		} intr;
		struct {
			struct uhci_sqh *sqh;
			u_int length;
			int isread;
		} bulk;
		struct {
			struct uhci_std **stds;
			int next, inuse;
		} iso;
	} u;
};

struct uhci_controller {
	// Has to remain the first member: uhci_sc and uhci_root_intr_close cast the bus pointer
	// straight to the controller.
	struct usbd_bus sc_bus;
	bus_space_tag_t iot;
	bus_space_handle_t ioh;
	struct resource *io_res;
	struct resource *irq_res;
	void *ih;     // block I/O handler: the one that works
	void *ih_net; // the two do-nothing registrations, kept so detach
	void *ih_tty; // takes them off the shared line too
	uint32_t sc_flags;
#define UHCI_SCFLG_DONEINIT 0x0001
	// The frame list's memory; uhci_resume writes its bus address back to UHCI_FLBASEADDR, and
	// skips that while no block is allocated.
	usb_dma_t sc_dma;
	uint32_t *sc_pframes;
	struct uhci_frame_slot sc_vframes[UHCI_VFRAMELIST_COUNT];
	struct uhci_sqh *sc_lctl_start, *sc_lctl_end;
	struct uhci_sqh *sc_hctl_start, *sc_hctl_end;
	struct uhci_sqh *sc_bulk_start, *sc_bulk_end;
	struct uhci_sqh *sc_last_qh;
	uint32_t sc_loops;
	struct uhci_std *sc_freetds;
	struct uhci_sqh *sc_freeqhs;
	STAILQ_HEAD(, usbd_xfer) sc_free_xfers;
	// The root hub's own address and configuration, kept in software because no real device holds
	// them.
	uint8_t sc_addr;
	uint8_t sc_conf;
	uint8_t sc_saved_sof;
	uint16_t sc_saved_frnum;
	uint8_t sc_isreset;
	// The nonzero reason passed to uhci_power while suspended, and zero again from the start of
	// the resume.
	uint8_t sc_suspend;
	// While set, both root hub start routines refuse new transfers.
	uint8_t sc_dying;
	LIST_HEAD(, uhci_xfer_track) sc_intrhead;
	// Poll interval in clock ticks, not milliseconds.
	int sc_ival;
	// The pending root hub interrupt transfer, or null if there is none. Suspend and resume touch
	// the poll timer only when it is set.
	usbd_xfer_handle sc_intr_xfer;
	struct callout sc_poll_handle;
	char sc_vendor[16];
	uint16_t sc_id_vendor;
	void *sc_pool_blocks;   // the TD/QH pools' DMA blocks, given back at detach
};

// Register access through the controller's tag; a barrier before writes.
static inline uint16_t UREAD2(struct uhci_controller *sc, bus_size_t r)
{
	return bus_space_read_2(sc->iot, sc->ioh, r);
}
static inline uint32_t UREAD4(struct uhci_controller *sc, bus_size_t r)
{
	return bus_space_read_4(sc->iot, sc->ioh, r);
}
static inline uint8_t UREAD1(struct uhci_controller *sc, bus_size_t r)
{
	return bus_space_read_1(sc->iot, sc->ioh, r);
}
static inline void UWRITE2(struct uhci_controller *sc, bus_size_t r, uint16_t v)
{
	// Descriptor changes in memory have to be visible before the register write that may set the
	// controller to work on them.
	__sync_synchronize();
	bus_space_write_2(sc->iot, sc->ioh, r, v);
}
static inline void UWRITE4(struct uhci_controller *sc, bus_size_t r, uint32_t v)
{
	__sync_synchronize();
	bus_space_write_4(sc->iot, sc->ioh, r, v);
}
static inline void UWRITE1(struct uhci_controller *sc, bus_size_t r, uint8_t v)
{
	__sync_synchronize();
	bus_space_write_1(sc->iot, sc->ioh, r, v);
}

__BEGIN_DECLS
extern const struct usbd_pipe_methods uhci_root_ctrl_methods;
extern const struct usbd_pipe_methods uhci_root_intr_methods;
extern int usb_want_missed_connections_workaround;
extern int disconnect;

// Register sequences, in uhci_reg.cc.
void uhci_globalreset(struct uhci_controller *sc);
void uhci_reset(struct uhci_controller *sc);
// A nonzero run starts and zero stops. The halted bit is checked up to ten times, 1 ms apart,
// before USBD_IOERROR is returned.
usbd_status uhci_run(struct uhci_controller *sc, int run);
int uhci_str(usb_string_descriptor_t *p, int l, const char *s);
usbd_status uhci_portreset(struct uhci_controller *sc, int index);
void uhci_poll_hub(void *addr);
void uhci_power(int why, void *v);

extern const struct usbd_bus_methods uhci_bus_methods;
extern const struct usbd_pipe_methods uhci_device_ctrl_methods;
extern const struct usbd_pipe_methods uhci_device_intr_methods;
extern const struct usbd_pipe_methods uhci_device_bulk_methods;
extern const struct usbd_pipe_methods uhci_device_isoc_methods;
usbd_status uhci_init(struct uhci_controller *sc);
int uhci_intr(void *arg);
int uhci_intr1(struct uhci_controller *sc);
int uhci_intr_dummy(void);
int uhci_detach(struct uhci_controller *sc, int flags);
void uhci_shutdown(struct uhci_controller *sc);
struct uhci_std *uhci_alloc_std(struct uhci_controller *sc);
void uhci_free_std(struct uhci_controller *sc, struct uhci_std *std);
struct uhci_sqh *uhci_alloc_sqh(struct uhci_controller *sc);
void uhci_free_sqh(struct uhci_controller *sc, struct uhci_sqh *sqh);
usbd_status uhci_alloc_std_chain(struct uhci_pipe_state *upipe, struct uhci_controller *sc,
				 uint32_t len, int rd, uint16_t flags, usb_dma_t *dma,
				 struct uhci_std **sp, struct uhci_std **ep);
void uhci_free_std_chain(struct uhci_controller *sc, struct uhci_std *std,
			 struct uhci_std *stdend);
int uhci_intr_phase(struct uhci_controller *sc, int ival, int npoll);
void uhci_idone(struct uhci_xfer_track *ii);
void uhci_check_intr(struct uhci_controller *sc, struct uhci_xfer_track *ii);
void uhci_softintr(void *v);
void uhci_poll(struct usbd_bus *bus);
void uhci_waitintr(struct uhci_controller *sc, usbd_xfer_handle xfer);
usbd_status uhci_open(usbd_pipe_handle pipe);
usbd_xfer_handle uhci_allocx(struct usbd_bus *bus);
void uhci_freex(struct usbd_bus *bus, usbd_xfer_handle xfer);
void uhci_abort_xfer(usbd_xfer_handle xfer, usbd_status status);
void uhci_timeout(void *addr);
void uhci_timeout_task(void *addr);

// Shared pipe methods of the controller's and the root hub's tables: queue
// a transfer and start the pipe's head; do nothing.
inline usbd_status uhci_queue_and_start(usbd_xfer_handle xfer)
{
	usbd_status err = usb_insert_transfer(xfer);
	// Any result other than normal completion goes back to the caller and nothing is started here.
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// The pipe's oldest transfer is started, which need not be the one just queued.
	usbd_xfer_handle head = STAILQ_FIRST(&xfer->pipe->queue);
	return head->pipe->methods->start(head);
}
inline void uhci_noop_pipe(usbd_pipe_handle) {}
__END_DECLS
