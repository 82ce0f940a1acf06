/*
 * Declares the tree that requests and events travel through: a bus lists its targets, a target
 * lists its devices, and a device holds its queues, peripherals and event registrations. A path
 * picks out one node at each level, and wildcard ids widen it to many. Nodes are reference
 * counted, so code that calls out while walking the tree holds the node and reads its successor
 * before letting go. Each bus also points to its SIM below and to a table of transport hooks
 * above, through which the base layer reaches scanning and negotiation. The globals are shared by
 * the dispatcher, the completion queue and the xpt0 node.
 */
#pragma once
// The transport's device tree and the globals its parts share.

#include "cam/cam_ccb.h"
#include "cam/cam_periph.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/scsi/scsi_all.h"
#include "sys/callout.h"
#include "sys/malloc.h"
#include "sys/queue.h"

struct xpt_device;
struct xpt_target;
struct xpt_bus;
struct cdevsw;
struct mtx;

// Holds plain pointers. xpt_async compares them directly with the nodes it walks, and looks at ids
// only to recognise wildcards.
struct xpt_path {
	struct cam_periph *periph;
	struct xpt_bus *bus;
	struct xpt_target *target;
	struct xpt_device *device;
};
// Four pointers of 4 bytes make 16, so this holds on 32-bit targets; with 8-byte pointers the size
// would be 32 and the build would stop here.
static_assert(sizeof(struct xpt_path) == 16);

struct async_registration {
	SLIST_ENTRY(async_registration) links;
	// A mask of event codes: one registration can ask for several, and async_bcast calls it when
	// the mask and the code share a bit.
	uint32_t event_enable;
	ac_callback_t *callback;
	void *callback_arg;
};

struct device_qentry {
	// Being the first member, it has the same address as the entry, so a pointer to the queued
	// pinfo can be turned back into the entry and so into its device.
	struct queue_pinfo pinfo;
	struct xpt_device *device;
};

// A row of the quirk table: matched by scsi_inquiry_match.

#define CAM_QUIRK_NOLUNS 0x01
#define CAM_QUIRK_NOSERIAL 0x02
#define CAM_QUIRK_HILUNS 0x04
#define CAM_QUIRK_NOHILUNS 0x08

struct xpt_quirk_row {
	struct scsi_inquiry_pattern inq_pat;
	uint8_t quirks;
	u_int mintags;
	u_int maxtags;
};

// Device flags.
#define CAM_DEV_UNCONFIGURED 0x01
#define CAM_DEV_REL_TIMEOUT_PENDING 0x02
#define CAM_DEV_REL_ON_COMPLETE 0x04
#define CAM_DEV_REL_ON_QUEUE_EMPTY 0x08
#define CAM_DEV_RESIZE_QUEUE_NEEDED 0x10
#define CAM_DEV_TAG_AFTER_COUNT 0x20
#define CAM_DEV_INQUIRY_DATA_VALID 0x40
// Inquiry flags.
#define SID_CmdQue 0x02
// Queue flags: byte 3 of the control mode page.
#define SCP_QUEUE_DQUE 0x01

#define CAM_TAG_DELAY_COUNT 5

struct xpt_device {
	TAILQ_ENTRY(xpt_device) links;
	// The two entries are separate and embedded, so a device can wait for a CCB and for sending at
	// the same time, and queueing it needs no allocation.
	struct device_qentry alloc_ccb_entry;
	struct device_qentry send_ccb_entry;
	struct xpt_target *target;
	lun_id_t lun_id;
	struct camq drvq;
	struct cam_ccbq ccbq;
	SLIST_HEAD(, async_registration) asyncs;
	SLIST_HEAD(periph_list, cam_periph) periphs;
	u_int generation;
	const struct xpt_quirk_row *quirk;
	uint8_t inq_data[256];
	uint8_t inq_flags;
	uint8_t queue_flags;
	// One byte, so a serial number is at most 255 bytes long.
	uint8_t serial_num_len;
	uint8_t *serial_num;
	uint32_t qfrozen_cnt;
	uint32_t flags;
	u_int tag_delay_count;
	u_int tag_saved_openings;
	// xpt_async takes a reference around the handlers, which may drop the device while they run;
	// its own release comes after the next link is read.
	uint32_t refcount;
	struct callout callout;
	bool callout_armed;
};

struct xpt_target {
	TAILQ_HEAD(, xpt_device) ed_entries;
	TAILQ_ENTRY(xpt_target) links;
	struct xpt_bus *bus;
	target_id_t target_id;
	uint32_t refcount;
	u_int generation;
	// Stamped by xpt_async on a device reset, before the handlers of the target's devices run.
	struct timeval last_reset;
};

// What the dispatcher and the event walk hand up to the SCSI transport
// (scans, negotiation, tag switching, its own event handling), so the
// base layer names none of its functions; xpt_bus_register sets it.
struct xpt_transport {
	// The hooks share their signatures with xpt_scan_bus, xpt_scan_lun, xpt_set_transfer_settings,
	// xpt_start_tags and xpt_dev_async below, so a parameter change has to be made in both places.
	void (*scan_bus)(struct cam_periph *periph, union ccb *ccb);
	void (*scan_lun)(struct cam_periph *periph, struct xpt_path *path, uint32_t flags,
			 union ccb *request_ccb);
	void (*set_transfer_settings)(struct ccb_trans_settings *cts, struct xpt_device *device,
				      int async_update);
	void (*start_tags)(struct xpt_path *path);
	// Called by xpt_async with no null test, for each device the path covers and ahead of that
	// device's callbacks. A bus that receives events therefore needs this hook set.
	void (*dev_async)(uint32_t async_code, struct xpt_bus *bus, struct xpt_target *target,
			  struct xpt_device *device, void *async_arg);
};

struct xpt_bus {
	TAILQ_HEAD(, xpt_target) et_entries;
	TAILQ_ENTRY(xpt_bus) links;
	path_id_t path_id;
	// For a bus whose controller is gone this is cam_dead_sim, which finishes each request with
	// CAM_DEV_NOT_THERE instead of leaving it waiting.
	struct cam_sim *sim;
	struct timeval last_reset;
	uint32_t flags;
	uint32_t refcount;
	u_int generation;
	const struct xpt_transport *transport;
};

struct xsoftc {
	uint32_t flags;
	// find_unit compares this to notice changes during its walk, so it has to change whenever the
	// set of peripherals does.
	u_int xpt_generation;
};
#define XPT_FLAG_OPEN 0x01

TAILQ_HEAD(xpt_busses_head, xpt_bus);

MALLOC_DECLARE(M_CAMXPT);
MALLOC_DECLARE(M_CAMSIM);
MALLOC_DECLARE(M_CAMPERIPH);

__BEGIN_DECLS
extern struct xpt_busses_head xpt_busses;
extern u_int bus_generation;
extern struct xsoftc xsoftc;
// May be null: xpt_async then skips the wildcard callbacks. The code behind xpt0 uses its path and
// needs it set.
extern struct cam_periph *xpt_periph;
extern struct cam_sim cam_dead_sim;
// The completion queue, drained by camisr; its lock is set up on first use.
TAILQ_HEAD(cam_bioq_head, ccb_hdr);
extern struct cam_bioq_head cam_bioq;
extern struct mtx cam_bioq_lock;
// Take the lock through this function, since a direct mtx_lock could come before the mutex is
// initialised. Unlocking is a plain mtx_unlock.
void xpt_bioq_lock(void);
extern struct periph_driver xpt_driver;
extern struct cdevsw xpt_cdevsw;
void xpt_periph_init(void);
void xptdone(struct cam_periph *periph, union ccb *done_ccb);
extern struct periph_driver probe_driver;
extern const struct xpt_quirk_row xpt_quirk_table[];
extern const int xpt_quirk_table_size;
extern int xpt_max_ccbs;
extern int xpt_ccb_count;
extern int num_highpower;
extern int nperiph_drivers;
extern int busses_to_config;
extern int busses_to_reset;

struct xpt_bus *xpt_find_bus(path_id_t path_id);
struct xpt_target *xpt_find_target(struct xpt_bus *bus, target_id_t target_id);
struct xpt_device *xpt_find_device(struct xpt_target *target, lun_id_t lun_id);
struct xpt_target *xpt_alloc_target(struct xpt_bus *bus, target_id_t target_id);
struct xpt_device *xpt_alloc_device(struct xpt_bus *bus, struct xpt_target *target,
				    lun_id_t lun_id);
// A release may free the node, so read its links first. xpt_async lets go in the order device,
// target, bus, keeping each parent until its children are done with.
void xpt_release_bus(struct xpt_bus *bus);
void xpt_release_target(struct xpt_bus *bus, struct xpt_target *target);
void xpt_release_device(struct xpt_bus *bus, struct xpt_target *target,
			struct xpt_device *device);
typedef int xpt_busfunc_t(struct xpt_bus *bus, void *arg);
typedef int xpt_devicefunc_t(struct xpt_device *device, void *arg);
int xpt_for_all_busses(xpt_busfunc_t *tr_func, void *arg);
int xpt_for_all_devices(xpt_devicefunc_t *tr_func, void *arg);
void xpt_dev_match(union ccb *ccb);

// Dispatcher parts shared with scanning and probing.
void camisr(void *queue);
void xpt_cambio_init(void);
union ccb *xpt_get_ccb(struct xpt_device *device);
int xpt_dev_ccbq_resize(struct xpt_path *path, int newopenings);
int xpt_schedule_dev(struct camq *queue, struct queue_pinfo *pinfo, uint32_t new_priority);
void xpt_run_dev_allocq(struct xpt_bus *bus);
void xpt_run_dev_sendq(struct xpt_bus *bus);
// The lock is dropped before the return, so the answer may already be out of date when the caller
// reads it.
int xpt_done_pending(void);

// Scanning and configuration.
void xpt_scan_bus(struct cam_periph *periph, union ccb *ccb);
void xpt_scan_lun(struct cam_periph *periph, struct xpt_path *path, uint32_t flags,
		  union ccb *request_ccb);
void xpt_config(void *arg);
void xpt_finishconfig(struct cam_periph *periph, union ccb *ccb);
path_id_t xptpathid(const char *sim_name, int sim_unit, int sim_bus);
void xpt_dev_async(uint32_t async_code, struct xpt_bus *bus, struct xpt_target *target,
		   struct xpt_device *device, void *async_arg);
const struct xpt_quirk_row *xpt_find_quirk(struct xpt_device *device);
int xpt_device_supports_tags(const uint8_t *inq);
void xpt_module_init(void);
int cam_module_event_handler(struct module *mod, int what, void *arg);

// Probing and negotiation.
void xpt_set_transfer_settings(struct ccb_trans_settings *cts, struct xpt_device *device,
			       int async_update);
void xpt_toggle_tags(struct xpt_path *path);
void xpt_start_tags(struct xpt_path *path);
int xptpassannouncefunc(struct xpt_device *device, void *arg);
uint32_t proberegister(struct cam_periph *periph, void *arg);
void probestart(struct cam_periph *periph, union ccb *start_ccb);
void probedone(struct cam_periph *periph, union ccb *done_ccb);
void probecleanup(struct cam_periph *periph);
void proberequestdefaultnegotiation(struct cam_periph *periph);
__END_DECLS

// The "cambio" software interrupt's handler cookie.
extern void *cambio_ih;

// The probe peripheral's softc.
typedef enum {
	PROBE_TUR = 0,
	PROBE_INQUIRY = 1,
	PROBE_FULL_INQUIRY = 2,
	PROBE_MODE_SENSE = 3,
	PROBE_SERIAL_NUM = 4,
	PROBE_TUR_FOR_NEGOTIATION = 5,
} probe_action;

#define PROBE_INQUIRY_CKSUM 0x01
#define PROBE_SERIAL_CKSUM 0x02
#define PROBE_NO_ANNOUNCE 0x04

struct probe_context {
	// Links CCB headers, so several requests can wait on one probe.
	TAILQ_HEAD(, ccb_hdr) request_ccbs;
	probe_action action;
	// A full copy rather than a pointer, so its contents outlive reuse of the CCB it was taken
	// from.
	union ccb saved_ccb;
	uint32_t flags;
	uint8_t digest[16];
};

// Per whole-bus scan.
struct bus_scan_state {
	union ccb *request_ccb;
	struct ccb_pathinq *cpi;
	int counter;
	uint32_t status; // a failure that halted part of a parallel scan
};
