// The ATA request queue over a channel whose transaction steps are a
// script: CRC errors retried and then moved to PIO for good, ABORTED
// retries, a synchronous issuer that gives up (the request completed twice,
// freed by the second), the elevator with its wrap and freeze point, and
// the failing of a departing device's requests.

#include "dev/ata/ata-all.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "vm/uma.h"

namespace {

// What the device answers to each attempt: status and error registers.
struct Outcome {
	uint8_t status, error;
};

struct Script {
	Outcome steps[8];
	int nsteps;
	int begun;		// attempts started
	uint8_t commands[8];	// the command of each attempt
	uint32_t flags[8];	// and its flags
	int ended;
};
Script script;

bool arm_timer;

int fake_begin(struct ata_request *r)
{
	if (arm_timer)
		callout_reset(&r->callout, r->timeout * hz, (void (*)(void *))ata_timeout, r);
	if (script.begun < 8) {
		script.commands[script.begun] = r->u.ata.command;
		script.flags[script.begun] = r->flags;
	}
	script.begun++;
	return ATA_OP_CONTINUES;
}

int fake_end(struct ata_request *r)
{
	int i = script.ended++;
	Outcome o = i < script.nsteps ? script.steps[i] : Outcome{ATA_S_READY, 0};
	r->status = o.status;
	r->error = o.error;
	if (!(o.status & ATA_S_ERROR))
		r->donecount = r->bytecount;
	return ATA_OP_FINISHED;
}

int fake_status(device_t)
{
	return 1;
}

struct Completion {
	int calls;
	int result;
};

void record(struct ata_request *r)
{
	auto *c = (Completion *)r->bio; // the test's own record rides here
	c->calls++;
	c->result = r->result;
}

// A channel with one disk-like device below the root bus.
struct Chan {
	device_t chdev = nullptr, dev = nullptr;
	struct ata_channel ch = {};
	struct ata_device atadev = {};
	// A named device with a unit has a statistics record.
	explicit Chan(const char *name = nullptr, int unit = -1)
	{
		script = {};
		arm_timer = false;
		chdev = device_add_child(root_bus, nullptr, -1);
		if (chdev == nullptr)
			return;
		device_set_softc(chdev, &ch);
		ch.dev = chdev;
		mtx_init(&ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		mtx_init(&ch.queue_lock, "ATA queue lock", nullptr, MTX_DEF);
		TAILQ_INIT(&ch.queue);
		ch.hw.status = fake_status;
		ch.hw.begin_transaction = fake_begin;
		ch.hw.end_transaction = fake_end;
		dev = device_add_child(chdev, name, unit);
		device_set_softc(dev, &atadev);
		atadev.dev = dev;
		atadev.mode = ATA_UDMA5;
		atadev.max_iosize = 8192;
	}
	~Chan()
	{
		if (chdev == nullptr)
			return;
		device_set_softc(dev, nullptr);
		device_set_softc(chdev, nullptr);
		device_delete_child(root_bus, chdev);
		mtx_destroy(&ch.state_lock);
		mtx_destroy(&ch.queue_lock);
	}
	struct ata_request *request(uint8_t cmd, uint32_t flags, Completion *c)
	{
		auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_WAITOK | M_ZERO);
		r->dev = dev;
		r->u.ata.command = cmd;
		r->flags = flags | ATA_R_DIRECT | ATA_R_QUIET;
		r->bytecount = 4096;
		r->transfersize = 4096;
		r->timeout = 1;
		r->retries = 3;
		if (c != nullptr) {
			r->callback = record;
			r->bio = (struct bio *)c;
		}
		return r;
	}
	// One interrupt for the running request.
	int interrupt()
	{
		return ata_interrupt(&ch);
	}
};

} // namespace

KTEST(ata_queue_icrc_falls_back_to_pio)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	for (int i = 0; i < 4; i++)
		script.steps[i] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ICRC};
	script.nsteps = 4;
	Completion done = {};
	char buf[4096];
	struct ata_request *r = c.request(0xc8, ATA_R_READ | ATA_R_DMA, &done);
	r->data = buf;
	ata_queue_request(r);
	// three retries by DMA, then the same request as PIO
	for (int i = 0; i < 5 && done.calls == 0; i++)
		KT_CHECK_EQ(c.interrupt(), 1);
	KT_CHECK_EQ(script.begun, 5);
	for (int i = 0; i < 4; i++) {
		KT_CHECK_EQ(script.commands[i], 0xc8);
		KT_CHECK(script.flags[i] & ATA_R_DMA);
	}
	KT_CHECK_EQ(script.commands[4], 0xc4); // READ MULTIPLE: 4 KB per block
	KT_CHECK(!(script.flags[4] & ATA_R_DMA));
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, 0);
	KT_CHECK(c.atadev.mode <= ATA_PIO_MAX); // later requests use PIO too
	uma_zfree(ata_request_zone, r);
}

KTEST(ata_queue_aborted_retries_then_fails)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	for (int i = 0; i < 5; i++)
		script.steps[i] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
	script.nsteps = 5;
	Completion done = {};
	char buf[4096];
	struct ata_request *r = c.request(0x30, ATA_R_WRITE, &done);
	r->data = buf;
	r->retries = 2;
	ata_queue_request(r);
	for (int i = 0; i < 5 && done.calls == 0; i++)
		c.interrupt();
	KT_CHECK_EQ(script.begun, 3); // the first try and two retries
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, EIO);
	uma_zfree(ata_request_zone, r);
}

// The issuer's wait runs out while the request is on the device: it gets
// EIO at once and the record stays until the device's late completion.
KTEST(ata_queue_zombie_completed_twice)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	struct ata_request *r = c.request(0xec, ATA_R_CONTROL, nullptr);
	char *buf = (char *)malloc(512, M_ATA, M_WAITOK | M_ZERO);
	r->data = buf;
	r->bytecount = r->transfersize = 512;
	ata_queue_request(r); // waits 4 s, then gives up
	KT_CHECK_EQ(r->result, EIO);
	KT_CHECK(r->flags & ATA_R_ZOMBIE);
	KT_CHECK(c.ch.running == r);
	ata_request_release(r, buf, M_ATA); // left to the late completion
	// the late interrupt completes it a second time, which frees it
	KT_CHECK_EQ(c.interrupt(), 1);
	KT_CHECK(c.ch.running == nullptr);
	KT_CHECK(TAILQ_EMPTY(&c.ch.queue));
}

// A request still queued when its issuer gives up comes off the queue and
// never reaches the device.
KTEST(ata_queue_given_up_while_queued)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	c.ch.state = ATA_STATE_ACTIVE; // busy with something else
	struct ata_request *r = c.request(0xe7, ATA_R_CONTROL, nullptr);
	ata_queue_request(r);
	KT_CHECK_EQ(r->result, EIO);
	KT_CHECK(!(r->flags & ATA_R_ZOMBIE));
	KT_CHECK(TAILQ_EMPTY(&c.ch.queue));
	KT_CHECK_EQ(script.begun, 0);
	ata_request_release(r, nullptr, nullptr);
	c.ch.state = ATA_STATE_IDLE;
}

KTEST(ata_queue_elevator_wrap_and_freeze_point)
{
	struct ata_channel ch = {};
	TAILQ_INIT(&ch.queue);
	static struct ata_request rq[10];
	static struct ata_composite comp;
	bzero(rq, sizeof(rq));
	const uint64_t lbas[] = {100, 200, 150, 50, 20, 300, 60};
	for (size_t i = 0; i < nitems(lbas); i++) {
		rq[i].u.ata.lba = lbas[i];
		ata_sort_queue(&ch, &rq[i]);
	}
	const uint64_t want[] = {100, 150, 200, 300, 20, 50, 60};
	size_t n = 0;
	struct ata_request *q;
	TAILQ_FOREACH(q, &ch.queue, chain)
	{
		KT_CHECK(n < nitems(want) && q->u.ata.lba == want[n]);
		n++;
	}
	KT_CHECK_EQ(n, nitems(want));
	// a composite member becomes the freeze point: a lower position
	// later goes behind everything after it, not ahead of it
	rq[7].u.ata.lba = 10;
	rq[7].composite = &comp;
	ata_sort_queue(&ch, &rq[7]);
	KT_CHECK(ch.freezepoint == &rq[7]);
	rq[8].u.ata.lba = 5;
	ata_sort_queue(&ch, &rq[8]);
	rq[9].u.ata.lba = 400;
	ata_sort_queue(&ch, &rq[9]);
	const uint64_t frozen[] = {100, 150, 200, 300, 10, 20, 50, 60, 400, 5};
	n = 0;
	TAILQ_FOREACH(q, &ch.queue, chain)
	{
		KT_CHECK(n < nitems(frozen) && q->u.ata.lba == frozen[n]);
		n++;
	}
	KT_CHECK_EQ(n, nitems(frozen));
}

KTEST(ata_queue_fail_requests_of_a_device)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	Completion running = {}, queued = {};
	char buf[4096];
	struct ata_request *a = c.request(0x20, ATA_R_READ, &running);
	struct ata_request *b = c.request(0x20, ATA_R_READ, &queued);
	a->data = b->data = buf;
	ata_queue_request(a); // on the device
	ata_queue_request(b); // waits behind it
	KT_CHECK(c.ch.running == a);
	ata_fail_requests(c.dev);
	KT_CHECK_EQ(running.calls, 1);
	KT_CHECK_EQ(running.result, ENXIO);
	KT_CHECK_EQ(queued.calls, 1);
	KT_CHECK_EQ(queued.result, ENXIO);
	KT_CHECK(c.ch.running == nullptr);
	uma_zfree(ata_request_zone, a);
	uma_zfree(ata_request_zone, b);
	c.ch.state = ATA_STATE_IDLE;
}

// The attempt timer runs out: the channel's re-initialisation is tried
// (this channel has none to offer), and the request fails as timed out.
KTEST(ata_queue_timeout_without_reinit_fails)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	arm_timer = true;
	Completion done = {};
	struct ata_request *r = c.request(0x20, ATA_R_READ, &done);
	char buf[4096];
	r->data = buf;
	ata_queue_request(r);
	for (int i = 0; i < 100 && done.calls == 0; i++)
		pause("atato", hz / 10);
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, EIO);
	KT_CHECK(r->flags & ATA_R_TIMEOUT);
	KT_CHECK_EQ(script.begun, 1);
	// the channel is free again for the next request
	KT_CHECK(c.ch.running == nullptr);
	KT_CHECK_EQ(c.ch.state, ATA_STATE_IDLE);
	arm_timer = false;
	uma_zfree(ata_request_zone, r);
}

// Every outcome lands in the record of the device's unit: retried ABORTED
// errors, successes and failures by direction, the error-register bits,
// and a response-time sample only while profiling is on.
KTEST(ata_queue_counts_outcomes_in_the_units_record)
{
	struct ata_stat_rec saved = ata_stats[2];
	int saved_prof = ata_prof;
	memset(&ata_stats[2], 0, sizeof(ata_stats[2]));
	{
		Chan c("atastat", 2);
		KT_REQUIRE(c.chdev != nullptr);
		KT_REQUIRE(device_get_unit(c.dev) == 2);
		struct ata_stat_rec &st = ata_stats[2];
		char buf[4096];

		ata_prof = 1;
		script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
		script.steps[1] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
		script.nsteps = 2;
		Completion done = {};
		struct ata_request *r = c.request(0x20, ATA_R_READ, &done);
		r->data = buf;
		ata_queue_request(r);
		for (int i = 0; i < 5 && done.calls == 0; i++)
			c.interrupt();
		KT_CHECK_EQ(done.result, 0);
		KT_CHECK_EQ(st.abort_err, 2u);
		KT_CHECK_EQ(st.r_success, 1u);
		KT_CHECK_EQ(st.r_fail, 0u);
		KT_CHECK_EQ(st.r_idx, 1); // one sample taken
		uma_zfree(ata_request_zone, r);

		script = {};
		script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_UNC | ATA_E_IDNF};
		script.nsteps = 1;
		done = {};
		r = c.request(0x30, ATA_R_WRITE, &done);
		r->data = buf;
		ata_queue_request(r);
		for (int i = 0; i < 5 && done.calls == 0; i++)
			c.interrupt();
		KT_CHECK_EQ(done.result, EIO);
		KT_CHECK_EQ(st.w_fail, 1u);
		KT_CHECK_EQ(st.w_success, 0u);
		KT_CHECK_EQ(st.uncorr_err, 1u);
		KT_CHECK_EQ(st.id_err, 1u);
		KT_CHECK_EQ(st.mc_err, 0u);
		KT_CHECK_EQ(st.w_idx, 0); // failures are not sampled
		uma_zfree(ata_request_zone, r);

		ata_prof = 0;
		script = {};
		done = {};
		r = c.request(0xe7, ATA_R_CONTROL, &done);
		r->bytecount = r->transfersize = 0;
		ata_queue_request(r);
		for (int i = 0; i < 5 && done.calls == 0; i++)
			c.interrupt();
		KT_CHECK_EQ(done.result, 0);
		KT_CHECK_EQ(st.c_success, 1u);
		KT_CHECK_EQ(st.c_idx, 0); // not profiling
		KT_CHECK_EQ(st.r_success, 1u);
		uma_zfree(ata_request_zone, r);
	}
	ata_prof = saved_prof;
	ata_stats[2] = saved;
}
