/*
 * Defines the record through which the transport reaches a host adapter: CCBs go out through
 * sim_action, completions are fetched by hand through sim_poll, and the devq holds the openings
 * that limit both. A driver gets the record from cam_sim_alloc and ends it with cam_sim_free. The
 * inline readers return fields as they stand, with no lock or null test.
 */
#pragma once
// The host-adapter record (SIM) and the calls a host-adapter driver makes.

#include "cam/cam.h"
#include "cam/cam_queue.h"
#include "sys/callout.h"

union ccb;
struct cam_sim;

typedef void (*sim_action_func)(struct cam_sim *sim, union ccb *ccb);
typedef void (*sim_poll_func)(struct cam_sim *sim);

// Set in flags while c_handle has a time-out armed that will release the send queue.
// xpt_release_simq cancels that time-out if the freeze count reaches zero first.
#define CAM_SIM_REL_TIMEOUT_PENDING 0x1

// What xpt_bus_register answers when the bus is in.
#define CAM_SUCCESS 0

struct cam_sim {
	sim_action_func sim_action;
	sim_poll_func sim_poll;
	const char *sim_name;
	void *softc;
	path_id_t path_id;
	uint32_t unit_number;
	uint32_t bus_id;
	int max_tagged_dev_openings;
	int max_dev_openings;
	uint32_t flags;
	struct callout_handle c_handle;
	struct cam_devq *devq;
};

__BEGIN_DECLS
struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll,
			      const char *sim_name, void *softc, uint32_t unit,
			      int max_dev_transactions, int max_tagged_dev_transactions,
			      struct cam_devq *queue);
void cam_sim_free(struct cam_sim *sim, int free_devq);
void cam_sim_set_path(struct cam_sim *sim, uint32_t path_id);
__END_DECLS

static inline const char *cam_sim_name(struct cam_sim *sim) { return sim->sim_name; }
static inline void *cam_sim_softc(struct cam_sim *sim) { return sim->softc; }
static inline uint32_t cam_sim_unit(struct cam_sim *sim) { return sim->unit_number; }
static inline uint32_t cam_sim_path(struct cam_sim *sim) { return sim->path_id; }
static inline uint32_t cam_sim_bus(struct cam_sim *sim) { return sim->bus_id; }
