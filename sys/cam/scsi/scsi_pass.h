#pragma once
// The pass-through driver "pass": a node per CAM device through which a
// program sends whole CCBs, its data buffers mapped for the duration.

#include "cam/cam_ccb.h"
#include "cam/cam_periph.h"
#include "sys/conf.h"
#include "sys/module.h"

struct devstat;

// Unit flags.
#define PASS_FLAG_OPEN 0x01
#define PASS_FLAG_INVALID 0x04

// Peripheral-private word 0 of a pass CCB: handed to the waiting thread.
#define PASS_CCB_WAITING 1

struct pass_unit {
	uint32_t state; // always 0 (normal)
	uint32_t flags;
	uint8_t pd_type;
	union ccb saved_ccb; // for error recovery
	struct devstat *device_stats;
	struct cdev *dev;
};

// Function-code flags a user CCB may not carry: the SIM would take the
// addresses in it as physical ones or as kernel pointers.
#define CAM_SG_LIST_PHYS 0x40000
#define PASS_USER_REFUSED_FLAGS \
	(CAM_SG_LIST_PHYS | CAM_DATA_PHYS | CAM_CDB_PHYS | CAM_SENSE_PHYS | CAM_SENSE_PTR)

__BEGIN_DECLS
extern struct periph_driver passdriver;
extern struct cdevsw pass_cdevsw;
int pass_modevent(module_t mod, int type, void *data);
void passinit(void);
void passasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg);
uint32_t passregister(struct cam_periph *periph, void *arg);
void passoninvalidate(struct cam_periph *periph);
void passcleanup(struct cam_periph *periph);
void passstart(struct cam_periph *periph, union ccb *start_ccb);
void passdone(struct cam_periph *periph, union ccb *done_ccb);
int passerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);
int passsendccb(struct cam_periph *periph, union ccb *ccb, union ccb *inccb);
d_open_t passopen;
d_close_t passclose;
d_ioctl_t passioctl;
__END_DECLS
