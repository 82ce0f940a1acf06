// The completion queue: SIMs finish requests here, from interrupt
// context, for the "cambio" software interrupt to complete; and the dead
// SIM, which finishes every request sent to a bus whose controller is
// gone. Below the device tree, which knows a dead bus by its SIM.

#include "cam/cam_xpt.h"

#include "cam/cam_xpt_internal.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"
#include "sys/systm.h"

// The "cambio" software interrupt's handler cookie.
void *cambio_ih;

extern "C" {
struct cam_bioq_head cam_bioq = TAILQ_HEAD_INITIALIZER(cam_bioq);
struct mtx cam_bioq_lock;
}

namespace {
bool cam_bioq_lock_ready;
} // namespace

extern "C" void xpt_bioq_lock()
{
	if (!cam_bioq_lock_ready) {
		mtx_init(&cam_bioq_lock, "CAM BIOQ lock", nullptr, MTX_DEF);
		cam_bioq_lock_ready = true;
	}
	mtx_lock(&cam_bioq_lock);
}

namespace {

void dead_sim_action(struct cam_sim *, union ccb *ccb)
{
	ccb->ccb_h.status = CAM_DEV_NOT_THERE;
	xpt_done(ccb);
}

void dead_sim_poll(struct cam_sim *) {}

} // namespace

struct cam_sim cam_dead_sim = {
    dead_sim_action, dead_sim_poll, "dead_sim", nullptr, CAM_XPT_PATH_ID, 0, 0, 0, 0, 0, {}, nullptr,
};

extern "C" void xpt_done(union ccb *done_ccb)
{
	struct ccb_hdr *h = &done_ccb->ccb_h;
	if (!(h->func_code & XPT_FC_QUEUED))
		return;
	struct cam_periph *periph = h->path->periph;
	if (periph != nullptr && periph->type != CAM_PERIPH_BIO)
		panic("unknown periph type %d", periph->type);
	xpt_bioq_lock();
	TAILQ_INSERT_TAIL(&cam_bioq, h, sim_links.tqe);
	h->pinfo.index = CAM_DONEQ_INDEX;
	mtx_unlock(&cam_bioq_lock);
	if (cambio_ih != nullptr)
		swi_sched(cambio_ih, 0);
}

extern "C" int xpt_done_pending(void)
{
	xpt_bioq_lock();
	int pending = !TAILQ_EMPTY(&cam_bioq);
	mtx_unlock(&cam_bioq_lock);
	return pending;
}
