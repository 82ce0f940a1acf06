// Host-adapter records.

#include "cam/cam_sim.h"

#include "cam/cam_xpt_internal.h"
#include "sys/libkern.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMSIM, "CAM SIM", "CAM SIM buffers");

extern "C" struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll,
					 const char *sim_name, void *softc, uint32_t unit,
					 int max_dev_transactions,
					 int max_tagged_dev_transactions, struct cam_devq *queue)
{
	// Only the transport's own SIM is made where sleeping is allowed.
	int wait = strcmp(sim_name, "xpt") == 0 ? M_WAITOK : M_NOWAIT;
	auto *sim = (struct cam_sim *)malloc(sizeof(struct cam_sim), M_CAMSIM, wait | M_ZERO);
	// Only the transport's own request may sleep, so a driver must be ready for null here. Nothing
	// has taken the devq at this point, so it is still the caller's to free.
	if (sim == nullptr)
		return nullptr;
	sim->sim_action = sim_action;
	sim->sim_poll = sim_poll;
	sim->sim_name = sim_name;
	sim->softc = softc;
	// Holds the transport's number until cam_sim_set_path stores another.
	sim->path_id = CAM_XPT_PATH_ID;
	sim->unit_number = unit;
	sim->bus_id = 0;
	sim->max_tagged_dev_openings = max_tagged_dev_transactions;
	sim->max_dev_openings = max_dev_transactions;
	sim->flags = 0;
	callout_handle_init(&sim->c_handle);
	sim->devq = queue;
	return sim;
}

extern "C" void cam_sim_free(struct cam_sim *sim, int free_devq)
{
	// The devq pointer is borrowed, not counted. Pass zero in free_devq while another SIM or the
	// caller still uses the queue, or they are left with a freed pointer.
	if (free_devq && sim->devq != nullptr)
		cam_simq_free(sim->devq);
	free(sim, M_CAMSIM);
}

extern "C" void cam_sim_set_path(struct cam_sim *sim, uint32_t path_id)
{
	sim->path_id = path_id;
}
