/*
 * Declares the calls by which peripheral drivers and SIMs meet. A peripheral makes a path, asks
 * for a CCB with xpt_schedule, receives it in its periph_start, sends it with xpt_action and
 * returns it with xpt_release_ccb. A SIM registers a bus, gets CCBs through sim_action and hands
 * them back with xpt_done. Freezes are counted, so each one needs its own release before the queue
 * moves again.
 */
#pragma once
// The transport: paths, actions, completion, async events and the calls
// SIMs and peripheral drivers make into it.

#include "cam/cam.h"
#include "cam/cam_ccb.h"

struct cam_sim;
struct cam_periph;
struct xpt_path;
struct sbuf;

__BEGIN_DECLS
extern int cam_srch_hi;
extern int scsi_delay;

void xpt_action(union ccb *new_ccb);
void xpt_setup_ccb(struct ccb_hdr *ccb_h, struct xpt_path *path, uint32_t priority);
void xpt_merge_ccb(union ccb *master_ccb, union ccb *slave_ccb);
uint32_t xpt_create_path(struct xpt_path **new_path_ptr, struct cam_periph *perph,
			 path_id_t path_id, target_id_t target_id, lun_id_t lun_id);
uint32_t xpt_compile_path(struct xpt_path *new_path, struct cam_periph *perph,
			  path_id_t path_id, target_id_t target_id, lun_id_t lun_id);
// For paths from xpt_create_path. A path filled in place by xpt_compile_path needs
// xpt_release_path instead, which leaves the storage alone.
void xpt_free_path(struct xpt_path *path);
void xpt_release_path(struct xpt_path *path);
int xpt_path_comp(struct xpt_path *path1, struct xpt_path *path2);
void xpt_print_path(struct xpt_path *path);
int xpt_path_string(struct xpt_path *path, char *str, size_t str_len);
path_id_t xpt_path_path_id(struct xpt_path *path);
target_id_t xpt_path_target_id(struct xpt_path *path);
lun_id_t xpt_path_lun_id(struct xpt_path *path);
struct cam_sim *xpt_path_sim(struct xpt_path *path);
struct cam_periph *xpt_path_periph(struct xpt_path *path);
// The 256 inquiry bytes of the path's device, zeroes when it is not configured.
void xpt_path_inquiry(struct xpt_path *path, uint8_t *inq);
void xpt_async(uint32_t async_code, struct xpt_path *path, void *async_arg);
void xpt_rescan(union ccb *ccb);
// May sleep; the nowait form may return null instead. CCBs from either are not charged to a
// device's openings, so they go back through xpt_free_ccb and not xpt_release_ccb.
union ccb *xpt_alloc_ccb(void);
union ccb *xpt_alloc_ccb_nowait(void);
void xpt_free_ccb(union ccb *free_ccb);
void xpt_polled_action(union ccb *ccb);
void xpt_release_ccb(union ccb *released_ccb);
void xpt_schedule(struct cam_periph *perph, uint32_t new_priority);
int32_t xpt_add_periph(struct cam_periph *periph);
void xpt_remove_periph(struct cam_periph *periph);
void xpt_announce_periph(struct cam_periph *periph, char *announce_string);
void cam_calc_geometry(struct ccb_calc_geometry *ccg, int extended);

// SIM side.
int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus);
int32_t xpt_bus_deregister(path_id_t path_id);
uint32_t xpt_freeze_simq(struct cam_sim *sim, u_int count);
void xpt_release_simq(struct cam_sim *sim, int run_queue);
void xpt_release_simq_timeout(void *arg);
uint32_t xpt_freeze_devq(struct xpt_path *path, u_int count);
void xpt_release_devq(struct xpt_path *path, u_int count, int run_queue);
void xpt_done(union ccb *done_ccb);

// Start-up.
void xpt_init(void *dummy);
__END_DECLS
