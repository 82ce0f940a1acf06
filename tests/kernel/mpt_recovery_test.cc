// SCSI I/O on QEMU's SAS1068 when the disks misbehave (the "mpt-recovery"
// configuration): target 0 is a null-co drive that answers each request
// after six seconds, target 1 a blkdebug drive failing reads of sector
// 1000 with EIO, target 2 a null-co drive answering after 0.6 s. A CCB
// whose time-out is shorter than the delay goes through mpt_timeout, the
// recovery thread and an abort-task request: QEMU answers an abort only
// when the read itself ends, so on target 0 the recovery falls back to
// resetting the IOC, and on target 2 a 300 ms time-out's abort is answered
// well inside its 500 ms (or, on a slow host, the read has ended before
// the pass looks), never a reset. Also: a failed read with QEMU's sense
// data; device and bus resets as task management; the recovery pass's
// edges (a reply already waiting, a request other than SCSI I/O); a
// controller without free requests requeues and thaws. After each, the
// disks keep working.

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/scsi/scsi_all.h"
#include "dev/mpt/mpt.h"
#include "dev/mpt/mpt_cam_int.h"
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "i386/include/clock.h"

namespace {

bool recovery_boot()
{
	char kind[16] = {};
	return getenv_string("ktest.mpt", kind, sizeof(kind)) && strcmp(kind, "recovery") == 0;
}

struct mpt_softc *controller()
{
	devclass_t dc = devclass_find("mpt");
	device_t dev = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	if (dev == nullptr || !device_is_attached(dev))
		return nullptr;
	struct mpt_softc *mpt = static_cast<struct mpt_softc *>(device_get_softc(dev));
	return mpt->sim != nullptr ? mpt : nullptr;
}

int count(struct req_queue *q)
{
	int n = 0;
	struct mpt_request *r;
	TAILQ_FOREACH(r, q, links)
		n++;
	return n;
}

int done_flag;

// Requests free or waiting for the IOC: a request lost on the way stays
// out of both (event acknowledgements move between them meanwhile).
int accounted(struct mpt_softc *mpt)
{
	return count(&mpt->request_free_list) + count(&mpt->request_pending_list) +
	       count(&mpt->request_timeout_list);
}

int scsi_pending(struct mpt_softc *mpt)
{
	int n = 0;
	struct mpt_request *r;
	TAILQ_FOREACH(r, &mpt->request_pending_list, links)
		n += mpt_rd1(r->req_vbuf, MPT_MSG_FUNCTION) == MPI_FUNCTION_SCSI_IO_REQUEST;
	return n;
}

// Lets the disks' own I/O (da's retries after a reset) finish.
void quiesce(struct mpt_softc *mpt)
{
	for (int i = 0; i < 200 && scsi_pending(mpt) != 0; i++)
		tsleep(&done_flag, 0, "mptq", hz / 20 + 1);
}

void done_cb(struct cam_periph *, union ccb *ccb)
{
	ccb->ccb_h.periph_priv[0].field = 1;
	wakeup(&done_flag);
}

// One CCB sent through CAM and waited for (Giant dropped while sleeping).
struct io {
	union ccb ccb;
	struct xpt_path *path = nullptr;
	uint8_t *buf = nullptr;

	explicit io(struct mpt_softc *mpt, u_int target)
	{
		buf = static_cast<uint8_t *>(malloc(65536, M_DEVBUF, M_WAITOK | M_ZERO));
		if (xpt_create_path(&path, nullptr, cam_sim_path(mpt->sim), target, 0) !=
		    CAM_REQ_CMP)
			path = nullptr;
	}
	~io()
	{
		if (path != nullptr)
			xpt_free_path(path);
		free(buf, M_DEVBUF);
	}

	void prepare()
	{
		memset(&ccb, 0, sizeof(ccb));
		xpt_setup_ccb(&ccb.ccb_h, path, CAM_PRIORITY_NORMAL);
	}
	// READ(10) of `blocks` at `lba` with a time-out of `ms`.
	uint32_t read(uint32_t lba, uint32_t blocks, uint32_t ms)
	{
		prepare();
		scsi_read_write(&ccb.csio, 0, done_cb, MSG_SIMPLE_Q_TAG, 1, 0, 10, lba, blocks, buf,
				blocks * 512, SSD_FULL_SIZE, ms);
		return run(ms + 20000);
	}
	uint32_t func(xpt_opcode code)
	{
		prepare();
		ccb.ccb_h.func_code = code;
		ccb.ccb_h.cbfcnp = done_cb;
		return run(20000);
	}
	uint32_t run(uint32_t wait_ms)
	{
		ccb.ccb_h.periph_priv[0].field = 0;
		xpt_action(&ccb);
		for (uint32_t waited = 0;
		     ccb.ccb_h.periph_priv[0].field == 0 && waited < wait_ms; waited += 50)
			tsleep(&done_flag, 0, "mptio", hz / 20 + 1);
		uint32_t status = ccb.ccb_h.status;
		if (status & CAM_DEV_QFRZN)
			cam_release_devq(path, 0, 0, 0, 0);
		return ccb.ccb_h.periph_priv[0].field ? status : 0xFFFFFFFFu;
	}
};

struct giant {
	giant() { mtx_lock(&Giant); }
	~giant() { mtx_unlock(&Giant); }
};

} // namespace

// The first command after a reset meets the disk's unit attention.
uint32_t read_after_reset(io &d, uint32_t lba, uint32_t wait_ms = 10000)
{
	uint32_t status = d.read(lba, 8, wait_ms);
	if ((status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR)
		status = d.read(lba, 8, wait_ms);
	return status & CAM_STATUS_MASK;
}

KTEST(mptrec_delay_times_out_into_abort_and_reset)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr && mpt->recovery_thread != nullptr);
	io slow(mpt, 0);
	KT_REQUIRE(slow.path != nullptr);
	// With time to spare it reads (the drive's zeros).
	memset(slow.buf, 0x5A, 512);
	KT_CHECK_EQ(read_after_reset(slow, 8, 20000), CAM_REQ_CMP);
	KT_CHECK_EQ(slow.buf[0], 0);
	quiesce(mpt);
	int before = accounted(mpt);
	uint32_t resets = mpt->reset_cnt;
	// 300 ms against six seconds: the abort goes out, its answer comes
	// too late, the IOC is reset and completes the read as a bus reset.
	// The drive's delay is host time and the guest's ticks fall behind it
	// on a loaded host, hence the wide margin.
	uint32_t status = slow.read(16, 1, 300);
	KT_CHECK_EQ(status & CAM_STATUS_MASK, CAM_SCSI_BUS_RESET);
	KT_CHECK_EQ(mpt->reset_cnt, resets + 1);
	KT_CHECK(TAILQ_EMPTY(&mpt->request_timeout_list));
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	KT_CHECK_EQ(MPT_STATE(mpt_rd_db(mpt)), MPT_DB_STATE_RUNNING);
	// The disk still reads; every request is back.
	KT_CHECK_EQ(read_after_reset(slow, 24, 20000), CAM_REQ_CMP);
	quiesce(mpt);
	KT_CHECK_EQ(accounted(mpt), before);
}

KTEST(mptrec_delay_aborted_without_reset)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	io late(mpt, 2);
	KT_REQUIRE(late.path != nullptr);
	KT_CHECK_EQ(read_after_reset(late, 8), CAM_REQ_CMP);
	quiesce(mpt);
	int before = accounted(mpt);
	uint32_t resets = mpt->reset_cnt;
	uint32_t status = late.read(16, 1, 300) & CAM_STATUS_MASK;
	KT_CHECK(status == CAM_CMD_TIMEOUT || status == CAM_REQ_CMP);
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	KT_CHECK(TAILQ_EMPTY(&mpt->request_timeout_list));
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	KT_CHECK_EQ(late.read(24, 8, 5000) & CAM_STATUS_MASK, CAM_REQ_CMP);
	quiesce(mpt);
	KT_CHECK_EQ(accounted(mpt), before);
}

KTEST(mptrec_failed_read_carries_sense)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	io bad(mpt, 1);
	KT_REQUIRE(bad.path != nullptr);
	KT_CHECK_EQ(read_after_reset(bad, 990), CAM_REQ_CMP);
	uint32_t status = bad.read(996, 8, 5000);
	KT_CHECK_EQ(status & CAM_STATUS_MASK, CAM_SCSI_STATUS_ERROR);
	KT_CHECK(status & CAM_AUTOSNS_VALID);
	KT_CHECK(status & CAM_DEV_QFRZN);
	KT_CHECK_EQ(bad.ccb.csio.scsi_status, 0x02);
	const uint8_t *sense = bad.ccb.csio.sense_data.bytes;
	// QEMU's answer to a failed read: aborted command, I/O process
	// terminated.
	KT_CHECK_EQ(sense[0] & 0x7F, 0x70);
	KT_CHECK_EQ(sense[2] & 0x0F, 0x0B);
	KT_CHECK_EQ(sense[12], 0x00);
	KT_CHECK_EQ(sense[13], 0x06);
	KT_CHECK(bad.ccb.csio.sense_resid < SSD_FULL_SIZE);
	KT_CHECK_EQ(bad.read(1004, 8, 5000) & CAM_STATUS_MASK, CAM_REQ_CMP);
}

// A device reset from CAM and a bus reset go out as task management.
KTEST(mptrec_device_and_bus_resets)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	io bad(mpt, 1);
	KT_REQUIRE(bad.path != nullptr);
	uint32_t resets = mpt->reset_cnt;
	KT_CHECK_EQ(bad.func(XPT_RESET_DEV) & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	// Task type and flags of the last request: a target reset of 1.
	const uint8_t *f = static_cast<const uint8_t *>(mpt->tmf_req->req_vbuf);
	KT_CHECK_EQ(f[3], MPI_FUNCTION_SCSI_TASK_MGMT);
	KT_CHECK_EQ(f[5], MPI_SCSITASKMGMT_TASKTYPE_TARGET_RESET);
	KT_CHECK_EQ(f[0], 1);
	mpt->mpt_locked = 1;
	KT_CHECK_EQ(mpt_bus_reset(mpt, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD, 1), 0);
	mpt->mpt_locked = 0;
	KT_CHECK_EQ(f[5], MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS);
	KT_CHECK_EQ(f[0], 0);
	KT_CHECK_EQ(f[13], 0);
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	KT_CHECK_EQ(read_after_reset(bad, 0), CAM_REQ_CMP);
	// A bus reset through the transport is not a queued request (no
	// XPT_FC_QUEUED in its code): it is complete when xpt_action returns
	// and its callback never runs.
	struct xpt_path *wild = nullptr;
	KT_REQUIRE(xpt_create_path(&wild, nullptr, cam_sim_path(mpt->sim), CAM_TARGET_WILDCARD,
				   CAM_LUN_WILDCARD) == CAM_REQ_CMP);
	union ccb rb;
	memset(&rb, 0, sizeof(rb));
	xpt_setup_ccb(&rb.ccb_h, wild, CAM_PRIORITY_NORMAL);
	rb.ccb_h.func_code = XPT_RESET_BUS;
	rb.ccb_h.cbfcnp = done_cb;
	f = static_cast<const uint8_t *>(mpt->tmf_req->req_vbuf);
	const_cast<uint8_t *>(f)[5] = 0;
	xpt_action(&rb);
	KT_CHECK_EQ(rb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(f[5], MPI_SCSITASKMGMT_TASKTYPE_RESET_BUS);
	tsleep(&done_flag, 0, "mptrb", hz / 5);
	KT_CHECK_EQ(rb.ccb_h.periph_priv[0].field, 0u);
	KT_CHECK_EQ(mpt->tmf_req->state, REQ_FREE);
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	xpt_free_path(wild);
	KT_CHECK_EQ(read_after_reset(bad, 0), CAM_REQ_CMP);
}

// A task management request to LUN 256 takes the flat form; an abort of a
// context the IOC does not hold is answered, and nothing is reset.
KTEST(mptrec_task_management_forms)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	mpt->mpt_locked = 1;
	uint32_t resets = mpt->reset_cnt;
	KT_CHECK_EQ(mpt_scsi_send_tmf(mpt, MPI_SCSITASKMGMT_TASKTYPE_ABORT_TASK, 0, 0, 1, 256,
				      0x1FF | scsi_io_handler_id, 1),
		    0);
	const uint8_t *f = static_cast<const uint8_t *>(mpt->tmf_req->req_vbuf);
	KT_CHECK_EQ(f[12], 0x41);
	KT_CHECK_EQ(f[13], 0x00);
	KT_CHECK_EQ(mpt_rd4(f, 48), 0x1FFu | scsi_io_handler_id);
	int error = mpt_wait_req(mpt, mpt->tmf_req, REQ_DONE, REQ_DONE, 1, 5000);
	KT_CHECK_EQ(error, 0);
	KT_CHECK_EQ(mpt->tmf_req->ioc_status & MPI_IOCSTATUS_MASK, 0);
	KT_CHECK_EQ(mpt->tmf_req->response_code, 0);
	mpt->tmf_req->state = REQ_FREE;
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	mpt->mpt_locked = 0;
}

// With every request taken the CCB is requeued and the SIM queue frozen
// once; the next completion releases it. Both CCBs go straight to the
// SIM: CAM would hold them while its queue is frozen.
KTEST(mptrec_requests_run_out)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	io bad(mpt, 1);
	KT_REQUIRE(bad.path != nullptr);
	uint32_t frozen = mpt->sim->devq->send_queue.qfrozen_cnt;
	struct req_queue held;
	TAILQ_INIT(&held);
	mpt->mpt_locked = 1;
	struct mpt_request *r;
	while ((r = mpt_get_request(mpt, MPT_NOSLEEP)) != nullptr)
		TAILQ_INSERT_TAIL(&held, r, links);
	mpt->mpt_locked = 0;
	for (int pass = 0; pass < 2; pass++) {
		bad.prepare();
		scsi_read_write(&bad.ccb.csio, 0, done_cb, MSG_SIMPLE_Q_TAG, 1, 0, 10, 0, 1,
				bad.buf, 512, SSD_FULL_SIZE, 5000);
		bad.ccb.ccb_h.periph_priv[0].field = 0;
		mpt_action(mpt->sim, &bad.ccb);
		if (pass == 0) {
			KT_CHECK_EQ(bad.ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQUEUE_REQ);
			KT_CHECK(!(bad.ccb.ccb_h.status & CAM_SIM_QUEUED));
			KT_CHECK_EQ(mpt->simq_frozen, 1u);
			KT_CHECK_EQ(mpt->sim->devq->send_queue.qfrozen_cnt, frozen + 1);
			mpt->mpt_locked = 1;
			while ((r = TAILQ_FIRST(&held)) != nullptr) {
				TAILQ_REMOVE(&held, r, links);
				mpt_free_request(mpt, r);
			}
			mpt->mpt_locked = 0;
		}
		for (int i = 0; i < 400 && bad.ccb.ccb_h.periph_priv[0].field == 0; i++)
			tsleep(&done_flag, 0, "mptio", hz / 20 + 1);
	}
	KT_CHECK_EQ(bad.ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	KT_CHECK_EQ(mpt->simq_frozen, 0u);
	KT_CHECK_EQ(mpt->sim->devq->send_queue.qfrozen_cnt, frozen);
	KT_CHECK_EQ(bad.read(8, 1, 5000) & CAM_STATUS_MASK, CAM_REQ_CMP);
}

// The recovery pass's own edges: a timed-out request whose reply is
// already waiting completes in the pass's first interrupt run (the pass
// says so and aborts nothing); a request other than SCSI I/O goes back to
// the pending list with the time-out status.
KTEST(mptrec_recovery_pass_edges)
{
	if (!recovery_boot())
		KT_SKIP("not the mpt-recovery boot");
	giant g;
	struct mpt_softc *mpt = controller();
	KT_REQUIRE(mpt != nullptr);
	io fast(mpt, 1);
	KT_REQUIRE(fast.path != nullptr);
	KT_CHECK_EQ(read_after_reset(fast, 0), CAM_REQ_CMP);
	quiesce(mpt);
	uint32_t resets = mpt->reset_cnt;
	fast.prepare();
	scsi_read_write(&fast.ccb.csio, 0, done_cb, MSG_SIMPLE_Q_TAG, 1, 0, 10, 8, 8, fast.buf, 4096,
			SSD_FULL_SIZE, 5000);
	fast.ccb.ccb_h.periph_priv[0].field = 0;
	xpt_action(&fast.ccb);
	struct mpt_request *req = static_cast<struct mpt_request *>(fast.ccb.ccb_h.sim_priv[1].ptr);
	KT_REQUIRE(req != nullptr && req->ccb == &fast.ccb);
	// Giant held: the reply waits in the IOC's queue.
	for (int i = 0; i < 2000 && !(mpt_rd_intr(mpt) & 0x08); i++)
		DELAY(1000);
	KT_REQUIRE(mpt_rd_intr(mpt) & 0x08);
	mpt_timeout(&fast.ccb);
	KT_CHECK_EQ(TAILQ_FIRST(&mpt->request_timeout_list), req);
	mpt->mpt_locked = 1;
	mpt_recover_commands(mpt);
	mpt->mpt_locked = 0;
	KT_CHECK(TAILQ_EMPTY(&mpt->request_timeout_list));
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	for (int i = 0; i < 400 && fast.ccb.ccb_h.periph_priv[0].field == 0; i++)
		tsleep(&done_flag, 0, "mptio", hz / 20 + 1);
	KT_CHECK_EQ(fast.ccb.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
	if (fast.ccb.ccb_h.status & CAM_DEV_QFRZN)
		cam_release_devq(fast.path, 0, 0, 0, 0);
	// A configuration request on the time-out list.
	static union ccb dummy;
	memset(&dummy, 0, sizeof(dummy));
	mpt->mpt_locked = 1;
	struct mpt_request *cfg = mpt_get_request(mpt, MPT_NOSLEEP);
	KT_REQUIRE(cfg != nullptr);
	memset(cfg->req_vbuf, 0, 64);
	mpt_wr1(cfg->req_vbuf, MPT_MSG_FUNCTION, MPI_FUNCTION_CONFIG);
	cfg->ccb = &dummy;
	cfg->state |= REQ_QUEUED | REQ_TIMEDOUT;
	TAILQ_INSERT_TAIL(&mpt->request_timeout_list, cfg, links);
	mpt_recover_commands(mpt);
	KT_CHECK(TAILQ_EMPTY(&mpt->request_timeout_list));
	KT_CHECK_EQ(TAILQ_FIRST(&mpt->request_pending_list), cfg);
	KT_CHECK_EQ(dummy.ccb_h.status & CAM_STATUS_MASK, CAM_CMD_TIMEOUT);
	KT_CHECK_EQ(mpt->reset_cnt, resets);
	TAILQ_REMOVE(&mpt->request_pending_list, cfg, links);
	cfg->ccb = nullptr;
	cfg->state = REQ_ALLOCATED;
	mpt_free_request(mpt, cfg);
	mpt->mpt_locked = 0;
}
