/*
 * Gives peripheral drivers their interface to the transport: creating and releasing an attachment,
 * running CCBs and recovering failed ones. A driver hands its constructor, invalidate, destructor
 * and start callbacks to cam_periph_alloc, and struct cam_periph has room for the last three. A
 * failed CCB goes to cam_periph_error, which may turn it into a recovery command that completes in
 * camperiphdone. Those two share the saved copy of the CCB and the CAM_PERIPH_RECOVERY_INPROG
 * flag, so a peripheral runs one sense recovery at a time.
 */
#pragma once
// Peripherals: one attachment of a peripheral driver to one lun, and the
// shared recovery of failed commands.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "sys/ioccom.h"
#include "sys/queue.h"

struct xpt_path;
struct cam_periph;
struct buf;
struct devstat;

typedef void periph_init_t(void);
typedef uint32_t periph_ctor_t(struct cam_periph *periph, void *arg);
typedef void periph_oninv_t(struct cam_periph *periph);
typedef void periph_dtor_t(struct cam_periph *periph);
typedef void periph_start_t(struct cam_periph *periph, union ccb *start_ccb);

struct periph_driver {
	periph_init_t *init;
	const char *driver_name;
	TAILQ_HEAD(, cam_periph) units;
	u_int generation;
};

typedef enum {
	CAM_PERIPH_BIO = 0,
} cam_periph_type;

#define CAM_PERIPH_LOCKED 0x02
#define CAM_PERIPH_LOCK_WANTED 0x04
#define CAM_PERIPH_INVALID 0x08
#define CAM_PERIPH_NEW_DEV_FOUND 0x10
// Set before a failed CCB is rewritten into a recovery command and cleared when the saved CCB is
// copied back. While it is set, further sense failures on this peripheral are simply resent.
#define CAM_PERIPH_RECOVERY_INPROG 0x20

struct cam_periph {
	struct queue_pinfo pinfo;
	periph_start_t *periph_start;
	periph_oninv_t *periph_oninval;
	periph_dtor_t *periph_dtor;
	const char *periph_name;
	struct xpt_path *path;
	void *softc;
	uint32_t unit_number;
	cam_periph_type type;
	uint32_t flags;
	uint32_t immediate_priority;
	uint32_t refcount;
	SLIST_HEAD(, ccb_hdr) ccb_list;
	// Separate from unit_links, so one peripheral can sit on two lists at once.
	SLIST_ENTRY(cam_periph) periph_links;
	TAILQ_ENTRY(cam_periph) unit_links;
	ac_callback_t *deferred_callback;
	uint32_t deferred_ac;
};

// Sense flags of the recovery.
#define SF_RETRY_UA 0x01
#define SF_NO_PRINT 0x02
#define SF_QUIET_IR 0x04
#define SF_PRINT_ALWAYS 0x08
// Cam flags.
#define CAM_RETRY_SELTO 0x02

// The largest user buffer a pass-through request maps.
#ifndef DFLTPHYS
#define DFLTPHYS (64 * 1024)
#endif
#define CAM_PERIPH_MAXMAPS 2

struct cam_periph_map_info {
	int num_bufs_used;
	struct buf *bp[CAM_PERIPH_MAXMAPS];
};

// Run a user CCB: on a pass node against its device, on the transport
// node for transport requests.
#define CAMIOCOMMAND _IOWR(0x15, 2, union ccb)
// Pins the ioctl number, and with it the size of union ccb: 0xC2601502 is read/write (0xC0000000),
// a size of 0x260 = 608 bytes, group 0x15, command 2. Changing the size of the union stops the
// build here.
static_assert(CAMIOCOMMAND == 0xC2601502);

// The pass-through node of a peripheral's device: the whole CCB back,
// the name and unit in its periph-list body.
#define CAMGETPASSTHRU _IOWR(0x15, 3, union ccb)
static_assert(CAMGETPASSTHRU == 0xC2601503);

// Lacks the save_ccb argument of cam_periph_error, so a routine of this type has to supply the
// save area itself.
typedef int periph_error_t(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);

__BEGIN_DECLS
extern struct periph_driver **periph_drivers;
void periphdriver_register(void *data);
uint32_t cam_periph_alloc(periph_ctor_t *periph_ctor, periph_oninv_t *periph_oninvalidate,
			  periph_dtor_t *periph_dtor, periph_start_t *periph_start,
			  const char *name, cam_periph_type type, struct xpt_path *path,
			  ac_callback_t *ac_callback, uint32_t code, void *arg);
struct cam_periph *cam_periph_find(struct xpt_path *path, const char *name);
uint32_t cam_periph_acquire(struct cam_periph *periph);
void cam_periph_release(struct cam_periph *periph);
void cam_periph_invalidate(struct cam_periph *periph);
void cam_periph_freeze_after_event(struct cam_periph *periph, struct timeval *event_time,
				   u_int duration_ms);
void cam_freeze_devq(struct xpt_path *path);
uint32_t cam_release_devq(struct xpt_path *path, uint32_t relsim_flags, uint32_t openings,
			  uint32_t timeout, int getcount_only);
// Returns 0 for success, -1 when the CCB has already been resubmitted and no longer belongs to the
// caller, or an errno. A null save_ccb rules out recovery commands.
int cam_periph_error(union ccb *ccb, uint32_t camflags, uint32_t sense_flags,
		     union ccb *save_ccb);
void camperiphdone(struct cam_periph *periph, union ccb *done_ccb);
void cam_periph_async(struct cam_periph *periph, uint32_t code, struct xpt_path *path,
		      void *arg);
void cam_periph_bus_settle(struct cam_periph *periph, u_int bus_settle);
int cam_periph_lock(struct cam_periph *periph, int priority);
void cam_periph_unlock(struct cam_periph *periph);
union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority);
void cam_periph_ccbwait(union ccb *ccb);
int cam_periph_runccb(union ccb *ccb, periph_error_t *error_routine, uint32_t camflags,
		      uint32_t sense_flags, struct devstat *ds);
int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, caddr_t addr,
		     periph_error_t *error_routine);
int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
// Timeouts for releasing a frozen device queue after a selection timeout, a resource shortage and
// a busy status.
extern int periph_selto_delay, periph_noresrc_delay, periph_busy_delay;
__END_DECLS
