// The Fusion-MPT core personality: the built-in reply handlers, the
// request pool and the IOC's bring-up at attach, events and the port at
// enable, the pending requests failed at an IOC reset, interrupts off at
// shutdown and detach.
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_raid.h"

#include "sys/errno.h"
#include "sys/systm.h"

extern "C" {
struct mpt_personality mpt_core_personality = {
    "mpt_core",         0,
    0,                  mpt_core_load,
    nullptr,            mpt_core_attach,
    mpt_core_enable,    nullptr,
    mpt_core_event,     mpt_core_ioc_reset,
    mpt_core_shutdown,  mpt_core_detach,
    mpt_core_unload,
};
}

extern "C" int mpt_core_load(struct mpt_personality *)
{
	for (int i = 0; i < MPT_NUM_REPLY_HANDLERS; i++)
		mpt_reply_handlers[i] = mpt_default_reply_handler;
	mpt_reply_handlers[MPT_CBI(MPT_REPLY_HANDLER_EVENTS)] = mpt_event_reply_handler;
	mpt_reply_handlers[MPT_CBI(MPT_REPLY_HANDLER_CONFIG)] = mpt_config_reply_handler;
	mpt_reply_handlers[MPT_CBI(MPT_REPLY_HANDLER_HANDSHAKE)] = mpt_handshake_reply_handler;
	return 0;
}

extern "C" int mpt_core_unload(struct mpt_personality *)
{
	return 0;
}

extern "C" int mpt_core_attach(struct mpt_softc *mpt)
{
	mpt_pool_init(mpt);
	mpt_tgt_resources_init(mpt);
	mpt->scsi_tgt_handler_id = MPT_HANDLER_ID_NONE;
	mpt_sysctl_attach(mpt);
	if (mpt->verbose >= MPT_PRT_DEBUG) {
		uint32_t db = mpt_rd_db(mpt);
		mpt_prt(mpt, "doorbell req = %s\n", mpt_state(db));
	}
	return mpt_configure_ioc(mpt);
}

extern "C" int mpt_core_enable(struct mpt_softc *mpt)
{
	mpt_send_event_request(mpt, 1);
	mpt_intr(mpt);
	mpt_enable_ints(mpt);
	mpt_intr(mpt);
	if (mpt_send_port_enable(mpt, 0) != MPT_OK) {
		mpt_prt(mpt, "failed to enable port 0\n");
		return ENXIO;
	}
	return 0;
}

extern "C" void mpt_core_ioc_reset(struct mpt_softc *mpt, int)
{
	mpt_complete_request_chain(mpt, &mpt->request_pending_list, MPI_IOCSTATUS_INVALID_STATE);
}

extern "C" void mpt_core_shutdown(struct mpt_softc *mpt)
{
	mpt_disable_ints(mpt);
}

extern "C" void mpt_core_detach(struct mpt_softc *mpt)
{
	mpt_disable_ints(mpt);
	// Held acknowledgement frames belong to the reply area about to go.
	LIST_INIT(&mpt->ack_frames);
	mpt_raid_free_mem(mpt);
	mpt_free_fw_mem(mpt);
}
