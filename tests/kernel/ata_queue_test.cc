// The ATA request queue over a channel whose transaction steps are a
// script: CRC errors retried and then moved to PIO for good, ABORTED
// retries, a synchronous issuer that gives up (the request completed twice,
// freed by the second), the elevator with its wrap and freeze point, and
// the failing of a departing device's requests.

#include "dev/ata/ata-all.h"
#include "dev/qvthost/qvt_product.h"
#include "dev/qvthost/qvthost.h"
#include "dev/qvthost/re_info.h"
#include "geom/geom.h"
#include "sys/bio.h"
#include "sys/bus.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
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
	struct ata_request seen[8]; // each attempt's record as it started
	int ended;
	uint8_t sense[18];	// what a REQUEST SENSE reads
	bool begin_finishes;	// the start step ends each attempt at once
	uint8_t fill;		// a read's data bytes
};
Script script;

bool arm_timer;

// The device's answer to an attempt.
void apply_outcome(struct ata_request *r)
{
	int i = script.ended++;
	Outcome o = i < script.nsteps ? script.steps[i] : Outcome{ATA_S_READY, 0};
	r->status = o.status;
	r->error = o.error;
	if ((r->flags & ATA_R_ATAPI) && r->u.atapi.ccb[0] == 0x03 && r->data != nullptr)
		memcpy(r->data, script.sense, sizeof(script.sense));
	else if ((r->flags & ATA_R_READ) && r->data != nullptr && script.fill)
		memset(r->data, script.fill, r->bytecount);
	if (!(o.status & ATA_S_ERROR))
		r->donecount = r->bytecount;
}

int fake_begin(struct ata_request *r)
{
	if (arm_timer)
		callout_reset(&r->callout, r->timeout * hz, (void (*)(void *))ata_timeout, r);
	if (script.begun < 8) {
		script.commands[script.begun] = r->u.ata.command;
		script.flags[script.begun] = r->flags;
		memcpy(&script.seen[script.begun], r, sizeof(*r));
	}
	script.begun++;
	if (script.begin_finishes) {
		apply_outcome(r);
		return ATA_TX_FINISHED;
	}
	return ATA_TX_CONTINUES;
}

int fake_end(struct ata_request *r)
{
	apply_outcome(r);
	return ATA_TX_FINISHED;
}

int fake_status(device_t)
{
	return 1;
}

// The channel device's driver: a reset that touches no registers, and a
// hardware lock that another channel may hold.
int resets;
int lock_owner = -1; // the unit holding the hardware, -1 for the asker

void fake_reset(device_t)
{
	resets++;
}

int lock_releases; // hardware-lock releases asked for

int fake_locking(device_t dev, int op)
{
	if (op == ATA_LOCK_RELEASE)
		lock_releases++;
	return lock_owner >= 0 ? lock_owner : ((struct ata_channel *)device_get_softc(dev))->unit;
}

kobj_method_t fakech_methods[] = {KOBJMETHOD(ata_reset, fake_reset),
				  KOBJMETHOD(ata_locking, fake_locking), {nullptr, nullptr}};
struct kobj_class fakech_driver = {"atafakech", fakech_methods, 0, nullptr, 0, nullptr};

// The log since a mark.
u_int log_mark()
{
	return msgbufp->msg_wseq;
}

bool logged_since(u_int mark, const char *text)
{
	u_int n = MSGBUF_SEQSUB(msgbufp, msgbufp->msg_wseq, mark);
	if (n > msgbufp->msg_size)
		n = msgbufp->msg_size;
	char *buf = (char *)malloc(n + 1, M_TEMP, M_WAITOK);
	for (u_int i = 0; i < n; i++)
		buf[i] = msgbufp->msg_ptr[MSGBUF_SEQ_TO_POS(msgbufp, mark + i)];
	buf[n] = '\0';
	bool found = strstr(buf, text) != nullptr;
	if (!found)
		printf("not logged: \"%s\"\n", text);
	free(buf, M_TEMP);
	return found;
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
		resets = 0;
		lock_owner = -1;
		chdev = device_add_child(root_bus, nullptr, -1);
		if (chdev == nullptr)
			return;
		if (device_set_driver(chdev, &fakech_driver) != 0) {
			device_delete_child(root_bus, chdev);
			chdev = nullptr;
			return;
		}
		device_set_softc(chdev, &ch);
		ch.dev = chdev;
		mtx_init(&ch.state_lock, "ATA state lock", nullptr, MTX_DEF);
		mtx_init(&ch.queue_lock, "ATA queue lock", nullptr, MTX_DEF);
		TAILQ_INIT(&ch.queue);
		// the channel's own steps, as its attach sets them
		ch.reinit = ata_reinit;
		ch.interrupt = ata_interrupt;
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

namespace {

// A callback for requests whose completion leaves the caller's context
// (the bio pointer is then the queue's to use).
Completion async_done;
struct thread *async_thread;

void record_async(struct ata_request *r)
{
	async_thread = curthread;
	async_done.result = r->result;
	async_done.calls++;
}

// Waits for a completion on a task queue (no time is measured).
void wait_async(int calls)
{
	for (int i = 0; i < 300 && async_done.calls < calls; i++)
		pause("atawt", hz / 10);
}

struct ata_request *async_request(Chan &c, uint8_t cmd, uint32_t flags)
{
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_WAITOK | M_ZERO);
	r->dev = c.dev;
	r->u.ata.command = cmd;
	r->flags = flags;
	r->timeout = 1;
	r->callback = record_async;
	async_done = {};
	async_thread = nullptr;
	return r;
}

// Statistics of unit 2 for the length of a test.
struct Unit2 {
	struct ata_stat_rec saved = ata_stats[2];
	Unit2() { memset(&ata_stats[2], 0, sizeof(ata_stats[2])); }
	~Unit2() { ata_stats[2] = saved; }
	struct ata_stat_rec &st() { return ata_stats[2]; }
};

} // namespace

// The last retry of a CRC error goes on in PIO: READ or WRITE MULTIPLE for
// blocks above a sector, one-sector commands otherwise, counted by
// direction.
KTEST(ata_queue_icrc_pio_forms)
{
	struct {
		uint8_t dma_cmd;
		uint32_t dir;
		uint32_t size;
		uint8_t pio_cmd;
	} cases[] = {
	    {0xc8, ATA_R_READ, 4096, 0xc4},
	    {0xc8, ATA_R_READ, 512, 0x20},
	    {0xca, ATA_R_WRITE, 4096, 0xc5},
	    {0xca, ATA_R_WRITE, 512, 0x30},
	};
	Unit2 u;
	for (auto &k : cases) {
		memset(&u.st(), 0, sizeof(u.st()));
		Chan c("atastat", 2);
		KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
		script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ICRC};
		script.steps[1] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ICRC};
		script.nsteps = 2;
		Completion done = {};
		char buf[4096];
		struct ata_request *r = c.request(k.dma_cmd, k.dir | ATA_R_DMA, &done);
		r->data = buf;
		r->transfersize = k.size;
		r->retries = 1;
		u_int mark = log_mark();
		ata_queue_request(r);
		for (int i = 0; i < 5 && done.calls == 0; i++)
			c.interrupt();
		KT_CHECK_EQ(done.result, 0);
		KT_CHECK_EQ(script.begun, 3);
		KT_CHECK_EQ(script.commands[1], k.dma_cmd); // the one retry by DMA
		KT_CHECK_EQ(script.commands[2], k.pio_cmd);
		KT_CHECK(!(script.flags[2] & ATA_R_DMA));
		KT_CHECK(script.flags[2] & ATA_R_AT_HEAD);
		KT_CHECK_EQ(u.st().ucrc_err, 1u);
		KT_CHECK_EQ(k.dir == ATA_R_READ ? u.st().r_pio_reqs : u.st().w_pio_reqs, 1u);
		KT_CHECK_EQ(k.dir == ATA_R_READ ? u.st().w_pio_reqs : u.st().r_pio_reqs, 0u);
		KT_CHECK(c.atadev.mode <= ATA_PIO_MAX);
		// these messages ignore the quiet flag
		KT_CHECK(logged_since(mark, "UDMA ICRC error (retrying request) LBA=0\n"));
		KT_CHECK(logged_since(mark, "UDMA ICRC error(falling back to PIO mode) LBA=0\n"));
		uma_zfree(ata_request_zone, r);
	}
}

// A corrected error is reported and counted, and the request succeeds; an
// error names the status and error bits.
KTEST(ata_queue_soft_errors_and_failure_lines)
{
	Unit2 u;
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
	script.steps[0] = {ATA_S_READY | ATA_S_CORR, 0};
	script.steps[1] = {ATA_S_READY | ATA_S_DSC | ATA_S_ERROR, ATA_E_UNC | ATA_E_IDNF};
	script.nsteps = 2;
	u.st().present = 1;
	int log_was = log_open; // the statistics reach the message buffer
	log_open = 1;
	char buf[4096];
	Completion done = {};
	struct ata_request *r = c.request(0x20, ATA_R_READ, &done); // quiet
	r->data = buf;
	r->u.ata.lba = 1234;
	u_int mark = log_mark();
	ata_queue_request(r);
	for (int i = 0; i < 5 && done.calls == 0; i++)
		c.interrupt();
	KT_CHECK_EQ(done.result, 0);
	KT_CHECK_EQ(u.st().soft_err, 1u);
	KT_CHECK_EQ(u.st().r_success, 1u);
	KT_CHECK(logged_since(mark, "WARNING - READ soft error (ECC corrected) LBA=1234\n"));
	KT_CHECK(logged_since(mark, "soft_err = 1 abort_err = 0"));
	uma_zfree(ata_request_zone, r);

	done = {};
	r = c.request(0xca, ATA_R_WRITE | ATA_R_DMA, &done);
	r->flags &= ~ATA_R_QUIET;
	r->data = buf;
	r->u.ata.lba = 77;
	r->dmastat = ATA_BMSTAT_ERROR | ATA_BMSTAT_INTERRUPT;
	mark = log_mark();
	ata_queue_request(r);
	for (int i = 0; i < 5 && done.calls == 0; i++)
		c.interrupt();
	KT_CHECK_EQ(done.result, EIO);
	KT_CHECK(logged_since(mark, "FAILURE - WRITE_DMA status=51<READY,DSC,ERROR> "
				    "error=50<UNCORRECTABLE,NID_NOT_FOUND> dma=0x06 LBA=77\n"));
	KT_CHECK_EQ(u.st().w_fail, 1u);
	KT_CHECK_EQ(u.st().dma_err, 1u);
	KT_CHECK_EQ(u.st().uncorr_err, 1u);
	KT_CHECK_EQ(u.st().id_err, 1u);
	KT_CHECK(logged_since(mark, "mcr_err = 0 id_err = 1 mc_err = 0 uncorr_err = 1"));
	log_open = log_was;
	uma_zfree(ata_request_zone, r);
}

// A packet command that ends with a sense key in the error register is
// replaced by REQUEST SENSE; the sense data then decides the outcome.
KTEST(ata_queue_packet_errors_ask_for_sense)
{
	struct {
		const char *what;
		uint8_t error;	   // of the failing command
		uint8_t key, asc, ascq, sks[3];
		bool sks_valid;
		const char *line;  // logged, or none
		int result;
		bool media_changed;
	} cases[] = {
	    {"unit attention", 0x60, 6, 0x28, 0, {}, false, nullptr, EIO, true},
	    {"recovered", 0x10, 1, 0x17, 1, {}, false, "WARNING - READ_BIG recovered error\n", EIO,
	     false},
	    {"illegal request", 0x50, 5, 0x24, 0, {0x81, 0x02, 0x03}, true,
	     "FAILURE - READ_BIG ILLEGAL REQUEST asc=0x24 ascq=0x00 sks=0x01 0x02 0x03\n", EIO,
	     false},
	    {"medium error", 0x30, 3, 0x11, 0x05, {}, false,
	     "FAILURE - READ_BIG MEDIUM ERROR asc=0x11 ascq=0x05 \n", EIO, false},
	    {"not ready", 0x20, 2, 0x3a, 0, {}, false, nullptr, EIO, false},
	    {"no sense after all", 0x20, 0, 0, 0, {}, false, nullptr, 0, false},
	};
	for (auto &k : cases) {
		Chan c;
		KT_REQUIRE(c.chdev != nullptr);
		printf("packet case %s\n", k.what);
		script.steps[0] = {ATA_S_READY | ATA_S_ERROR, k.error};
		script.nsteps = 1;
		script.sense[2] = k.key;
		script.sense[12] = k.asc;
		script.sense[13] = k.ascq;
		if (k.sks_valid) {
			script.sense[15] = k.sks[0];
			script.sense[16] = k.sks[1];
			script.sense[17] = k.sks[2];
		}
		struct ata_request *r = async_request(c, 0, ATA_R_ATAPI | ATA_R_READ | ATA_R_DIRECT);
		const uint8_t read10[12] = {0x28, 0, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0};
		memcpy(r->u.atapi.ccb, read10, sizeof(read10));
		char buf[2048];
		r->data = buf;
		r->bytecount = r->transfersize = sizeof(buf);
		r->timeout = 15;
		u_int mark = log_mark();
		ata_queue_request(r);
		KT_CHECK_EQ(c.interrupt(), 1); // the command fails
		KT_CHECK_EQ(c.interrupt(), 1); // the sense comes in
		wait_async(1);
		KT_CHECK_EQ(async_done.calls, 1);
		KT_CHECK_EQ(async_done.result, k.result);
		KT_CHECK_EQ(script.begun, 2);
		const struct ata_request &s = script.seen[1];
		const uint8_t want[16] = {0x03, 0, 0, 0, 18};
		KT_CHECK_EQ(memcmp(s.u.atapi.ccb, want, sizeof(want)), 0);
		KT_CHECK_EQ(s.u.atapi.saved_cmd, 0x28);
		KT_CHECK(s.data == (caddr_t)r->u.atapi.sense);
		KT_CHECK_EQ(s.bytecount, 18u);
		KT_CHECK_EQ(s.transfersize, 18u);
		KT_CHECK_EQ(s.donecount, 0u);
		KT_CHECK_EQ(s.timeout, 5);
		KT_CHECK_EQ(s.flags, ATA_R_ATAPI | ATA_R_READ | ATA_R_AT_HEAD | ATA_R_REQUEUE);
		KT_CHECK_EQ((c.atadev.flags & ATA_D_MEDIA_CHANGED) != 0, k.media_changed);
		if (k.line != nullptr)
			KT_CHECK(logged_since(mark, k.line));
		uma_zfree(ata_request_zone, r);
	}
	// an error without a sense key is the error register's alone
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
	script.nsteps = 1;
	struct ata_request *r = async_request(c, 0, ATA_R_ATAPI | ATA_R_DIRECT);
	ata_queue_request(r);
	KT_CHECK_EQ(c.interrupt(), 1);
	KT_CHECK_EQ(async_done.calls, 1);
	KT_CHECK_EQ(async_done.result, EIO);
	KT_CHECK_EQ(script.begun, 1);
	uma_zfree(ata_request_zone, r);
}

// While the queue is stalled a control request runs at once, ahead of what
// waits; one that its start step ends is not completed at all.
KTEST(ata_queue_stalled_channel_runs_control_requests_directly)
{
	Unit2 u;
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
	c.ch.state = ATA_STATE_ACTIVE | ATA_STATE_STALL;
	Completion waiting = {}, ctl = {};
	char buf[4096];
	struct ata_request *q = c.request(0x20, ATA_R_READ, &waiting);
	q->data = buf;
	ata_queue_request(q);
	KT_CHECK(TAILQ_FIRST(&c.ch.queue) == q);
	KT_CHECK_EQ(script.begun, 0);
	struct ata_request *r = c.request(0xe7, ATA_R_CONTROL, &ctl);
	r->flags &= ~ATA_R_DIRECT;
	ata_queue_request(r);
	KT_CHECK_EQ(script.begun, 1);
	KT_CHECK(c.ch.running == r);
	KT_CHECK_EQ(u.st().direct_reqs, 1u);
	KT_CHECK_EQ(c.interrupt(), 1);
	KT_CHECK_EQ(ctl.calls, 1); // completed in the interrupt's context
	KT_CHECK_EQ(ctl.result, 0);
	KT_CHECK(c.ch.running == nullptr);
	KT_CHECK(TAILQ_FIRST(&c.ch.queue) == q); // still waiting
	KT_CHECK_EQ(waiting.calls, 0);

	script.begin_finishes = true;
	ctl = {};
	ata_queue_request(r);
	KT_CHECK_EQ(script.begun, 2);
	KT_CHECK_EQ(ctl.calls, 0);
	KT_CHECK(c.ch.running == nullptr);
	KT_CHECK_EQ(u.st().direct_reqs, 2u);
	// the queue only moves once the stall is over
	KT_CHECK_EQ(u.st().r_success, 0u);
	c.ch.state = ATA_STATE_IDLE;
	ata_start(c.chdev);
	KT_CHECK_EQ(waiting.calls, 1);
	KT_CHECK_EQ(script.begun, 3);
	uma_zfree(ata_request_zone, q);
	uma_zfree(ata_request_zone, r);
}

// The head of the queue starts only when this channel holds the hardware;
// an attempt its start step ends at once is counted and completed.
KTEST(ata_queue_start_needs_the_hardware)
{
	Unit2 u;
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
	lock_owner = 1; // the other channel of the controller
	Completion done = {};
	char buf[4096];
	struct ata_request *r = c.request(0x20, ATA_R_READ, &done);
	r->data = buf;
	ata_queue_request(r);
	KT_CHECK_EQ(script.begun, 0);
	KT_CHECK(c.ch.running == nullptr && TAILQ_FIRST(&c.ch.queue) == r);
	lock_owner = -1;
	script.begin_finishes = true;
	script.steps[0] = {ATA_S_READY, 0};
	script.nsteps = 1;
	ata_start(c.chdev);
	KT_CHECK_EQ(script.begun, 1);
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, 0);
	KT_CHECK_EQ(u.st().transxn_err, 1u);
	KT_CHECK_EQ(c.ch.state, ATA_STATE_IDLE);
	KT_CHECK(TAILQ_EMPTY(&c.ch.queue));
	uma_zfree(ata_request_zone, r);
}

// A write of a composite waits on another channel until the reads it
// depends on are in; their completion starts it there.
KTEST(ata_queue_composite_write_waits_for_its_reads)
{
	Chan a, b;
	KT_REQUIRE(a.chdev != nullptr && b.chdev != nullptr);
	static struct ata_composite comp;
	bzero(&comp, sizeof(comp));
	mtx_init(&comp.lock, "ATA composite", nullptr, MTX_DEF);
	comp.wr_depend = 0x3;
	comp.wr_needed = 0x4;
	Completion d0 = {}, d1 = {}, d2 = {};
	char buf[4096];
	struct ata_request *r0 = a.request(0x20, ATA_R_READ, &d0);
	struct ata_request *r1 = a.request(0x20, ATA_R_READ, &d1);
	struct ata_request *w2 = b.request(0x30, ATA_R_WRITE, &d2);
	struct ata_request *rq[] = {r0, r1, w2};
	for (int i = 0; i < 3; i++) {
		rq[i]->data = buf;
		rq[i]->composite = &comp;
		rq[i]->this_ = i;
		comp.request[i] = rq[i];
	}
	ata_queue_request(w2);
	KT_CHECK(b.ch.running == nullptr); // its reads are not in
	ata_queue_request(r0);
	ata_queue_request(r1);
	KT_CHECK(a.ch.running == r0);
	KT_CHECK_EQ(a.interrupt(), 1);
	KT_CHECK_EQ(comp.rd_done, 0x1u);
	KT_CHECK(b.ch.running == nullptr);
	KT_CHECK(a.ch.running == r1);
	KT_CHECK_EQ(a.interrupt(), 1);
	KT_CHECK_EQ(comp.rd_done, 0x3u);
	KT_CHECK(b.ch.running == w2);
	KT_CHECK_EQ(b.interrupt(), 1);
	KT_CHECK_EQ(comp.wr_done, 0x4u);
	KT_CHECK(d0.calls == 1 && d1.calls == 1 && d2.calls == 1);
	for (auto *r : rq)
		uma_zfree(ata_request_zone, r);
	mtx_destroy(&comp.lock);
}

// Where a finished request is completed: a block request on the "g_up"
// thread, one flagged for the thread or timed out on the software-
// interrupt queue, a direct one in the finisher's context.
KTEST(ata_queue_completion_contexts)
{
	struct {
		const char *what;
		bool bio;
		uint32_t flags;
		int where; // 0 g_up, 1 the task queue, 2 here
	} cases[] = {
	    {"block request", true, 0, 0},
	    {"for the thread", true, ATA_R_THREAD, 1},
	    {"without a bio", false, 0, 1},
	    {"direct", true, ATA_R_DIRECT, 2},
	};
	g_waitidle();
	for (auto &k : cases) {
		Chan c;
		KT_REQUIRE(c.chdev != nullptr);
		printf("completion case %s\n", k.what);
		char buf[512];
		struct ata_request *r = async_request(c, 0xc8, ATA_R_READ | ATA_R_DMA | k.flags);
		r->data = buf;
		r->bytecount = r->transfersize = 512;
		struct bio *bp = k.bio ? g_alloc_bio() : nullptr;
		r->bio = bp;
		ata_queue_request(r);
		KT_CHECK_EQ(c.interrupt(), 1);
		wait_async(1);
		KT_REQUIRE(async_done.calls == 1);
		bool g_up = strcmp(async_thread->td_proc->p_comm, "g_up") == 0;
		KT_CHECK_EQ(g_up, k.where == 0);
		KT_CHECK_EQ(async_thread == curthread, k.where == 2);
		if (bp != nullptr)
			g_destroy_bio(bp);
		uma_zfree(ata_request_zone, r);
	}
}

// The attempt timer against the interrupt: when the interrupt has taken
// the request off the channel the timer only counts; otherwise it finishes
// the request as timed out.
KTEST(ata_queue_timer_and_interrupt_race)
{
	Unit2 u;
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
	Completion done = {};
	char buf[4096];
	struct ata_request *r = c.request(0x30, ATA_R_WRITE, &done);
	r->data = buf;
	ata_queue_request(r);
	KT_REQUIRE(c.ch.running == r);
	c.ch.state = ATA_STATE_IDLE; // the interrupt's side won
	u.st().present = 1;
	u_int mark = log_mark();
	int log_was = log_open; // the statistics reach the message buffer
	log_open = 1;
	int releases = lock_releases;
	mtx_lock(&c.ch.state_lock);
	ata_timeout(r);
	log_open = log_was;
	KT_CHECK_EQ(lock_releases, releases); // the hardware stays with the interrupt
	KT_CHECK(!mtx_owned(&c.ch.state_lock));
	KT_CHECK(!(r->flags & ATA_R_TIMEOUT));
	KT_CHECK_EQ(done.calls, 0);
	KT_CHECK_EQ(u.st().w_intr_timeout, 1u);
	// the statistics go to the log with the time-out already counted
	KT_CHECK(logged_since(mark, "Device 2 stats"));
	KT_CHECK(logged_since(mark, "r_intr_timeout = 0 w_intr_timeout = 1 c_intr_timeout = 0"));
	c.ch.state = ATA_STATE_ACTIVE;
	releases = lock_releases;
	mtx_lock(&c.ch.state_lock);
	ata_timeout(r);
	KT_CHECK(!mtx_owned(&c.ch.state_lock));
	KT_CHECK(lock_releases > releases); // the timer gives the hardware back
	KT_CHECK(r->flags & ATA_R_TIMEOUT);
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, EIO); // no re-initialisation here
	KT_CHECK_EQ(u.st().w_intr_timeout, 2u);
	KT_CHECK_EQ(u.st().w_fail, 1u);
	KT_CHECK_EQ(u.st().retry_fail_reqs, 1u);
	uma_zfree(ata_request_zone, r);
}

// A timed-out attempt re-initialises the channel and is retried while
// retries last, each retry announced with what is left.
KTEST(ata_queue_timeout_retried_after_reinit)
{
	Unit2 u;
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
	static int irq_stand_in;
	c.ch.irq_res = (struct resource *)&irq_stand_in; // re-initialisation may run
	arm_timer = true;
	struct ata_request *r = async_request(c, 0x20, ATA_R_READ);
	char buf[4096];
	r->data = buf;
	r->bytecount = r->transfersize = 4096;
	r->u.ata.lba = 4242;
	r->retries = 2;
	u_int mark = log_mark();
	ata_queue_request(r);
	wait_async(1);
	arm_timer = false;
	KT_CHECK_EQ(async_done.calls, 1);
	KT_CHECK_EQ(async_done.result, EIO);
	KT_CHECK_EQ(script.begun, 3);
	KT_CHECK_EQ(resets, 3);
	KT_CHECK(script.flags[1] & ATA_R_AT_HEAD);
	KT_CHECK(!(script.flags[1] & ATA_R_TIMEOUT));
	KT_CHECK(logged_since(mark, "TIMEOUT - READ retrying (1 retry left) LBA=4242\n"));
	KT_CHECK(logged_since(mark, "TIMEOUT - READ retrying (0 retries left) LBA=4242\n"));
	KT_CHECK(logged_since(mark, "FAILURE - READ timed out LBA=4242\n"));
	KT_CHECK_EQ(u.st().r_intr_timeout, 3u);
	KT_CHECK_EQ(u.st().retry_fail_reqs, 1u);
	KT_CHECK_EQ(u.st().r_fail, 1u);
	KT_CHECK_EQ(u.st().requed_reqs, 2u);
	KT_CHECK(c.ch.running == nullptr);
	c.ch.irq_res = nullptr;
	uma_zfree(ata_request_zone, r);
}

// Control and packet commands as the core issues them.
KTEST(ata_queue_control_and_packet_commands)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	// STANDBY IMMEDIATE is left running; the disk driver's callback
	// reports its failure and frees it
	u_int mark = log_mark();
	KT_CHECK_EQ(ata_controlcmd(c.dev, 0xe0, 0, 0, 0), 0);
	struct ata_request *r = c.ch.running;
	KT_REQUIRE(r != nullptr);
	KT_CHECK(r->callback == ad_controlcmd_done);
	KT_CHECK_EQ(r->flags, ATA_R_CONTROL);
	KT_CHECK_EQ(r->timeout, 10);
	KT_CHECK_EQ(r->retries, 0);
	script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
	script.nsteps = 1;
	KT_CHECK_EQ(c.interrupt(), 1);
	bool seen = false;
	for (int i = 0; i < 300 && !seen; i++) {
		seen = logged_since(mark, "Failed to issue command unknown CMD (0xe0)\n");
		if (!seen)
			pause("atawt", hz / 10);
	}
	KT_CHECK(seen);

	// any other control command waits for its result
	script = {};
	script.begin_finishes = true;
	script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
	script.nsteps = 1;
	mark = log_mark();
	KT_CHECK_EQ(ata_controlcmd(c.dev, 0xe7, 0, 0, 0), EIO);
	KT_CHECK(logged_since(mark, "FAILURE - FLUSHCACHE status=41<READY,ERROR> error=4<ABORTED>\n"));
	KT_CHECK_EQ(script.seen[0].retries, 0);
	script = {};
	script.begin_finishes = true;
	KT_CHECK_EQ(ata_controlcmd(c.dev, 0xef, 0x02, 0, 0), 0);
	KT_CHECK_EQ(script.seen[0].u.ata.feature, 0x02);

	// packets of 12 or 16 bytes by the configuration word; data phases
	// of at most 0xfffe bytes
	struct {
		uint16_t config;
		int count;
		int len;
		uint32_t transfer;
	} cases[] = {
	    {0x8580, 100, 12, 100},
	    {0x8581, 100, 16, 100},
	    {0x8582, 0x10000, 16, 0xfffe},
	    {0x85a0, 0xfffe, 12, 0xfffe},
	};
	static char data[0x10000];
	for (auto &k : cases) {
		script = {};
		script.begin_finishes = true;
		script.fill = 0x5a;
		c.atadev.identify_data[0] = k.config;
		uint8_t ccb[16];
		for (int i = 0; i < 16; i++)
			ccb[i] = (uint8_t)(0xa0 + i);
		memset(data, 0, sizeof(data));
		KT_CHECK_EQ(ata_atapicmd(c.dev, ccb, data, k.count, ATA_R_READ, 7), 0);
		const struct ata_request &s = script.seen[0];
		KT_CHECK_EQ(memcmp(s.u.atapi.ccb, ccb, (size_t)k.len), 0);
		KT_CHECK(k.len == 16 || (s.u.atapi.ccb[12] == 0 && s.u.atapi.ccb[15] == 0));
		KT_CHECK_EQ(s.bytecount, (uint32_t)k.count);
		KT_CHECK_EQ(s.transfersize, k.transfer);
		KT_CHECK_EQ(s.flags, ATA_R_READ | ATA_R_ATAPI);
		KT_CHECK_EQ(s.timeout, 7);
		KT_CHECK_EQ(s.retries, 0);
		KT_CHECK(data[0] == 0x5a && data[k.count - 1] == 0x5a);
	}
}

// On a polled channel the issuer polls for the done flag.
KTEST(ata_queue_polled_channel)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	c.ch.polled = 1;
	script.begin_finishes = true;
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_WAITOK | M_ZERO);
	r->dev = c.dev;
	r->u.ata.command = 0xe7;
	r->flags = ATA_R_CONTROL;
	r->timeout = 5;
	ata_queue_request(r); // completed on the task queue
	KT_CHECK(r->flags & ATA_R_POLL_DONE);
	KT_CHECK_EQ(r->result, 0);
	KT_CHECK_EQ(script.begun, 1);
	uma_zfree(ata_request_zone, r);
}

// A device without a channel fails at once.
KTEST(ata_queue_request_without_a_channel)
{
	Chan c;
	KT_REQUIRE(c.chdev != nullptr);
	device_set_softc(c.chdev, nullptr); // the channel is gone
	Completion done = {};
	struct ata_request *r = c.request(0x20, ATA_R_READ, &done);
	ata_queue_request(r);
	KT_CHECK_EQ(done.calls, 1);
	KT_CHECK_EQ(done.result, ENXIO);
	KT_CHECK_EQ(script.begun, 0);
	device_set_softc(c.chdev, &c.ch);
	uma_zfree(ata_request_zone, r);
}

// The elevator's position of packet commands.
KTEST(ata_queue_packet_positions)
{
	struct {
		uint8_t ccb[6];
		uint64_t lba;
	} cases[] = {
	    {{0x28, 0, 0x12, 0x34, 0x56, 0x78}, 0x12345678},
	    {{0x2a, 0, 0xff, 0xff, 0xff, 0xfe}, 0xfffffffe},
	    {{0xbe, 0, 0, 0, 1, 0}, 0x100},
	    {{0x08, 0, 0x1f, 0x22, 0x33, 0x44}, 0x1f2233},
	    {{0x0a, 0, 0x01, 0x02, 0x03, 0x04}, 0x010203},
	    {{0x12, 0, 0x01, 0x02, 0x03, 0x04}, 0},
	    {{0x00, 0, 0x01, 0x02, 0x03, 0x04}, 0},
	};
	for (auto &k : cases) {
		struct ata_request r = {};
		r.flags = ATA_R_ATAPI;
		memcpy(r.u.atapi.ccb, k.ccb, sizeof(k.ccb));
		KT_CHECK_EQ(ata_get_lba(&r), k.lba);
	}
	struct ata_request r = {};
	r.u.ata.lba = 0x123456789abULL;
	KT_CHECK_EQ(ata_get_lba(&r), 0x123456789abULL);
}

// The disk driver's block requests: the command by mode and block size,
// the time allowed by length, the retries and the elevator flag, and the
// bio's error and residual count when the request ends.
KTEST(ata_queue_disk_requests)
{
	struct {
		int cmd;
		int32_t bytes;
		int mode, pio_block;
		uint8_t command;
		uint32_t transfer;
		int timeout;
		bool fails;
	} cases[] = {
	    {BIO_READ, 512, ATA_PIO4, 8192, 0x20, 512, 30, false},
	    {BIO_READ, 4096, ATA_PIO4, 8192, 0xc4, 4096, 50, false},
	    {BIO_READ, 4096, ATA_PIO4, 512, 0x20, 512, 50, false}, // SET MULTIPLE refused
	    {BIO_READ, 4608, ATA_PIO4, 8192, 0xc4, 4608, 55, true},
	    {BIO_READ, 65536, ATA_UDMA5, 8192, 0xc8, 8192, 60, false},
	    {BIO_WRITE, 512, ATA_PIO4, 8192, 0x30, 512, 30, true},
	    {BIO_WRITE, 2048, ATA_PIO4, 8192, 0xc5, 2048, 30, false},
	    {BIO_WRITE, 5120, ATA_WDMA2, 8192, 0xca, 5120, 60, false},
	};
	Unit2 u;
	const struct re_info_t *model = this_re;
	static struct re_info_t unsorted;
	for (int sorted = 0; sorted < 2; sorted++) {
		if (!sorted && model != nullptr) {
			unsorted = *model;
			unsorted.storage_flags |= 0x02; // no elevator on this model
			this_re = &unsorted;
		}
		for (auto &k : cases) {
			memset(&u.st(), 0, sizeof(u.st()));
			Chan c("atastat", 2);
			KT_REQUIRE(c.chdev != nullptr && device_get_unit(c.dev) == 2);
			c.atadev.mode = k.mode;
			c.atadev.max_iosize = k.pio_block;
			if (k.fails) {
				script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_UNC};
				script.nsteps = 1;
			}
			struct disk d = {};
			d.d_drv1 = c.dev;
			static char buf[65536];
			struct bio *bp = g_alloc_bio();
			bp->bio_cmd = (uint8_t)k.cmd;
			bp->bio_disk = &d;
			bp->bio_data = buf;
			bp->bio_bcount = k.bytes;
			bp->bio_length = k.bytes;
			bp->bio_block = 777;
			bp->bio_offset = 777 * 512;
			ad_strategy(bp);
			KT_REQUIRE(script.begun == 1);
			const struct ata_request &s = script.seen[0];
			KT_CHECK_EQ(s.u.ata.command, k.command);
			KT_CHECK_EQ(s.u.ata.count, k.bytes / 512);
			KT_CHECK_EQ(s.u.ata.lba, 777u);
			KT_CHECK_EQ(s.bytecount, (uint32_t)k.bytes);
			KT_CHECK_EQ(s.transfersize, k.transfer);
			KT_CHECK_EQ(s.timeout, k.timeout);
			KT_CHECK_EQ(s.retries, 3);
			KT_CHECK(s.bio == bp && s.callback == ad_done);
			uint32_t dir = k.cmd == BIO_READ ? ATA_R_READ : ATA_R_WRITE;
			uint32_t want = dir | (k.mode > ATA_PIO_MAX ? (uint32_t)ATA_R_DMA : 0u) |
					(model == nullptr || sorted ? (uint32_t)ATA_R_ORDERED : 0u);
			KT_CHECK_EQ(s.flags & ~ATA_R_QUIET, want);
			KT_CHECK_EQ(u.st().r_dma_reqs, k.cmd == BIO_READ && k.mode > ATA_PIO_MAX ? 1u : 0u);
			KT_CHECK_EQ(u.st().w_dma_reqs, k.cmd == BIO_WRITE && k.mode > ATA_PIO_MAX ? 1u : 0u);
			KT_CHECK_EQ(c.interrupt(), 1);
			KT_CHECK_EQ(biowait(bp, "adtest"), k.fails ? EIO : 0);
			KT_CHECK_EQ(bp->bio_error, k.fails ? EIO : 0);
			KT_CHECK_EQ((bp->bio_flags & BIO_ERROR) != 0, k.fails);
			KT_CHECK_EQ(bp->bio_resid, k.fails ? k.bytes : 0);
			g_destroy_bio(bp);
		}
		this_re = model;
	}
	// a request of no known kind ends at once
	Chan c("atastat", 2);
	KT_REQUIRE(c.chdev != nullptr);
	struct disk d = {};
	d.d_drv1 = c.dev;
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_DELETE;
	bp->bio_disk = &d;
	bp->bio_bcount = 512;
	u_int mark = log_mark();
	ad_strategy(bp);
	KT_CHECK_EQ(biowait(bp, "adtest"), EIO);
	KT_CHECK_EQ(script.begun, 0);
	KT_CHECK_EQ(u.st().inv_bio_err, 1u);
	KT_CHECK(logged_since(mark, "FAILURE - unknown BIO operation\n"));
	g_destroy_bio(bp);
}

namespace {

// IDENTIFY data of a disk: 16 heads, 63 sectors, the capacities given,
// the feature words and a model name (strings as the core leaves them).
void identify(uint16_t *p, const char *model, uint16_t major, uint16_t w47, uint16_t w82,
	      uint16_t w83, uint32_t lba28, uint64_t lba48)
{
	memset(p, 0, 512);
	// a disk that has LBA counts 16383 cylinders; one without, 1000
	uint32_t cyl = lba28 ? 16383 : 1000;
	p[1] = (uint16_t)cyl;
	p[3] = 16;
	p[6] = 63;
	p[47] = w47;
	p[53] = 1;
	p[55] = 16;
	p[56] = 63;
	p[57] = (uint16_t)(cyl * 16 * 63);
	p[58] = (uint16_t)((cyl * 16 * 63) >> 16);
	p[60] = (uint16_t)lba28;
	p[61] = (uint16_t)(lba28 >> 16);
	p[80] = major;
	p[82] = w82;
	p[83] = w83;
	for (int i = 0; i < 4; i++)
		p[100 + i] = (uint16_t)(lba48 >> (16 * i));
	char *id = (char *)p;
	memcpy(id + ATA_ID_MODEL, model, strlen(model));
	memcpy(id + ATA_ID_REVISION, "3.AAC", 5);
}

} // namespace

namespace {

int led_calls, led_unit, led_state;

void led(int unit, int state)
{
	led_calls++;
	led_unit = unit;
	led_state = state;
}

// The attached disk's methods: re-initialisation (the device gone, or
// set up again without power management), open and close with the LED
// hook and the cache flush, the refused ioctl, shutdown and
// the dump's flush call.
void disk_methods(struct ktest_case *kt__, Chan &c, struct disk *dp)
{
	auto command = [&](int i) { return script.seen[i].u.ata.command; };
	script = {};
	script.begin_finishes = true;
	c.ch.devices = ATA_ATA_SLAVE;
	KT_CHECK_EQ(ad_reinit(c.dev), 1); // no master any more
	KT_CHECK_EQ(script.begun, 0);
	c.ch.devices = ATA_ATA_MASTER;
	KT_CHECK_EQ(ad_reinit(c.dev), 0);
	KT_CHECK_EQ(script.begun, 3);
	KT_CHECK(command(0) == 0xef && command(1) == 0xef && command(2) == 0xc6);

	void (*saved_led)(int, int) = ad_set_led;
	ad_set_led = led;
	led_calls = 0;
	script = {};
	script.begin_finishes = true;
	KT_CHECK_EQ(dp->d_open(dp), 0);
	KT_CHECK(led_calls == 1 && led_unit == 7 && led_state == 1);
	KT_CHECK_EQ(script.begun, 0);
	KT_CHECK_EQ(dp->d_close(dp), 0);
	KT_CHECK_EQ(led_calls, 2);
	KT_CHECK(script.begun == 1 && command(0) == 0xe7 && (script.seen[0].flags & ATA_R_CONTROL));
	ad_set_led = saved_led;

	// (the core's ioctls want an attached device, which this one is not)
	KT_CHECK_EQ(dp->d_ioctl(dp, 0xc038616aul, nullptr, 0, curthread), ENOTTY);

	KT_CHECK_EQ(ad_shutdown(c.dev), 0);
	KT_CHECK(script.begun == 2 && command(1) == 0xe7);
	script.steps[2] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
	script.nsteps = 3;
	KT_CHECK_EQ(dp->d_dump(dp, nullptr, 0, 0, 0), EIO); // the flush's answer
	KT_CHECK(script.begun == 3 && command(2) == 0xe7);
}

} // namespace

// The disk driver's attach on a scripted channel: the commands that set
// the device up (read look-ahead, write cache, sectors per interrupt,
// power management and standby, or the message of a device without it),
// the capacity and geometry the disk registers, the description, and the
// detach.
KTEST(ata_queue_disk_attach_programs_the_device)
{
	struct {
		const char *what;
		const char *model;
		uint16_t major, w47, w82, w83;
		uint32_t lba28;
		uint64_t lba48;
		bool multiple_refused;
		uint8_t cmds[6];
		uint16_t features[6];
		uint16_t counts[6];
		uint64_t sectors;
		int pio_block;
		const char *line;
	} cases[] = {
	    {"a disk with every feature", "WDC WD800BB-00CAA1", 0x7e, 0x8010, 0x60, 0x5408, 1000000,
	     300000000, false, {0xef, 0xef, 0xc6, 0xef, 0xe2}, {0xaa, 0x02, 0, 0x05, 0},
	     {0, 0, 16, 192, 120}, 300000000, 8192, "<WDC WD800BB-00CAA1 3.AAC> at ata"},
	    {"48-bit capacity at the 28-bit limit", "ST380011A", 0x7e, 0x8008, 0x00, 0x0400,
	     268435455, 268435455, false, {0xc6, 0}, {0}, {8}, 268435455, 4096,
	     "<Seagate ST380011A 3.AAC>"},
	    {"a card without power management", "SMART CF", 0x10, 0x8000, 0x20, 0x0008, 250000, 0,
	     false, {0xef, 0xc6}, {0x02, 0}, {0, 1}, 250000, 512, "Device does not support APM"},
	    {"SET MULTIPLE refused", "QEMU HARDDISK", 0x7e, 0x8010, 0x00, 0x0000, 16384, 0, true,
	     {0xc6}, {0}, {16}, 16384, 512, "Device does not support APM"},
	    {"a disk of the first ATA version", "OLD-DISK", 0, 0x8010, 0x00, 0x0000, 0, 0, false,
	     {0}, {0}, {0}, 1000ull * 16 * 63, 512, "<OLD DISK 3.AAC>"},
	    {"the model whose write cache stays off", "HTS548020M9AT00", 0x7e, 0x8010, 0x20, 0x0000,
	     39070080, 0, false, {0xef, 0xc6}, {0x82, 0}, {0, 16}, 39070080, 8192,
	     "found HTS548020M9AT00, disabling write cache"},
	};
	int saved_wc = ata_wc, saved_hdo = hard_disk_only_config;
	for (auto &k : cases) {
		printf("attach case %s\n", k.what);
		ata_wc = 1;
		Chan c("ad", 7);
		KT_REQUIRE(c.chdev != nullptr && c.dev != nullptr);
		identify(c.atadev.identify_data, k.model, k.major, k.w47, k.w82, k.w83, k.lba28,
			 k.lba48);
		c.atadev.max_iosize = 512;
		c.atadev.mode = ATA_PIO4;
		script.begin_finishes = true;
		if (k.multiple_refused) {
			script.steps[0] = {ATA_S_READY | ATA_S_ERROR, ATA_E_ABORT};
			script.nsteps = 1;
		}
		u_int mark = log_mark();
		KT_REQUIRE(ad_attach(c.dev) == 0);
		int n = 0;
		while (n < 6 && k.cmds[n] != 0)
			n++;
		KT_REQUIRE(script.begun >= n);
		for (int i = 0; i < n; i++) {
			const struct ata_request &s = script.seen[i];
			if (s.u.ata.command != k.cmds[i])
				printf("  command %d: %#x\n", i, s.u.ata.command);
			KT_CHECK_EQ(s.u.ata.command, k.cmds[i]);
			KT_CHECK_EQ(s.u.ata.feature, k.features[i]);
			KT_CHECK_EQ(s.u.ata.count, k.counts[i]);
			KT_CHECK(s.flags & ATA_R_CONTROL);
		}
		if (script.begun > n)
			KT_CHECK(!(script.seen[n].flags & ATA_R_CONTROL)); // the disk's own reads
		KT_CHECK_EQ(c.atadev.max_iosize, k.pio_block);
		KT_CHECK_EQ((c.atadev.flags & ATA_D_USE_CHS) != 0, k.major == 0);
		struct disk *dp = ad_get_disk(c.dev);
		KT_REQUIRE(dp != nullptr);
		KT_CHECK_EQ((uint64_t)dp->d_mediasize, k.sectors * 512);
		KT_CHECK_EQ(dp->d_sectorsize, 512u);
		KT_CHECK_EQ(dp->d_fwheads, 16u);
		KT_CHECK_EQ(dp->d_fwsectors, 63u);
		KT_CHECK_EQ(dp->d_maxsize, 65536u); // no DMA on this channel
		KT_CHECK(logged_since(mark, k.line));
		if (!strcmp(k.model, "HTS548020M9AT00"))
			KT_CHECK_EQ(ata_wc, 0);
		g_waitidle();
		if (&k == &cases[0])
			disk_methods(kt__, c, dp);
		KT_CHECK_EQ(ad_detach(c.dev), 0);
		KT_CHECK(ad_get_disk(c.dev) == nullptr);
		g_waitidle();
	}
	ata_wc = saved_wc;
	hard_disk_only_config = saved_hdo;
}

// A disk missing from the boot list: refused while the boot mask counts,
// else attached after the boot list is put back to the model's default.
namespace {
int bootdevs_set = -1;
int bootmask_without_disk() { return 0x01; }
void record_bootdevs(int mask) { bootdevs_set = mask; }
} // namespace

KTEST(ata_queue_disk_outside_the_boot_list)
{
	KT_REQUIRE(this_re != nullptr);
	const struct re_info_t *saved_re = this_re;
	struct re_info_t model = *this_re;
	// The disk becomes number 1, whose boot device 3 is bit 2 of a mask
	// that holds bit 0 alone.
	static const uint32_t remap[2][4] = {{0, 0, 7, 1}, {0, 0, 0, 0}};
	model.ad_remap = remap;
	model.ata_remap = nullptr;
	model.ad_boot_unit[1] = 3;
	model.bootunit_bit[3] = 2;
	model.default_bootdevs = 0x05;
	model.get_bootdevs = bootmask_without_disk;
	model.set_bootdevs = record_bootdevs;
	uint32_t saved_type = qvt_re_type;
	int saved_mask = use_boot_mask, saved_hdo = hard_disk_only_config;
	int saved_present = ata_stats[1].present, saved_status = qvt_re_bdevstatus;
	this_re = &model;
	qvt_re_type = 0;
	struct {
		int use_mask;
		int error;
		const char *line;
		int restored;
	} cases[] = {
	    {1, ENOMEM, "ad1: not attached, missing in Boot List\n", -1},
	    {0, 0, "ad1: missing in Boot List, restoring Boot List to default\n", 0x05},
	};
	for (auto &k : cases) {
		use_boot_mask = k.use_mask;
		bootdevs_set = -1;
		Chan c("ad", 7);
		KT_REQUIRE(c.chdev != nullptr && c.dev != nullptr);
		identify(c.atadev.identify_data, "QEMU HARDDISK", 0x7e, 0x8010, 0, 0, 16384, 0);
		c.atadev.max_iosize = 512;
		c.atadev.mode = ATA_PIO4;
		script.begin_finishes = true;
		u_int mark = log_mark();
		int error = ad_attach(c.dev);
		KT_CHECK_EQ(error, k.error);
		KT_CHECK(logged_since(mark, k.line));
		KT_CHECK_EQ(bootdevs_set, k.restored);
		if (error != 0) {
			KT_CHECK(ad_get_disk(c.dev) == nullptr);
			continue;
		}
		KT_CHECK(ad_get_disk(c.dev) != nullptr);
		g_waitidle();
		KT_CHECK_EQ(ad_detach(c.dev), 0);
		g_waitidle();
	}
	this_re = saved_re;
	qvt_re_type = saved_type;
	use_boot_mask = saved_mask;
	hard_disk_only_config = saved_hdo;
	ata_stats[1].present = saved_present;
	qvt_re_bdevstatus = saved_status;
}
