// The ATA request queue: submission, the elevator, starting the head of a
// channel's queue, completion on a task queue with retries and the error
// classification, time-outs, control and packet commands, and the names of
// commands and sense keys in messages.

#include "dev/ata/ata-all.h"

#include "geom/geom.h"
#include "sys/bio.h"
#include "i386/include/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Requests enter through ata_queue_request, which puts them on their channel's queue and calls
// ata_start to hand the head to the hardware's begin_transaction. When the hardware part is over,
// ata_finish brings the request to ata_completed, directly or through a task, where it is
// resubmitted at the head of the queue, failed, or delivered to its callback or waiting issuer.
// The queue is guarded by queue_lock, which is taken before state_lock, the guard of the running
// request and the channel state. An issuer whose wait runs out completes the request itself, and
// the zombie state, kept under zombie_mtx, then decides who frees the record.
extern "C" void cpu_yield(void);

namespace {

struct mtx zombie_mtx;
bool zombie_mtx_ready;

// RELEASED is set when the issuer lets go first, COMPLETED when the late completion comes first.
// The side that arrives second finds the other's bit and frees the record, so it is freed once.
enum { ZOMBIE_RELEASED = 0x1, ZOMBIE_COMPLETED = 0x2 };

void zombie_lock()
{
	if (!zombie_mtx_ready) {
		mtx_init(&zombie_mtx, "ATA zombie lock", nullptr, MTX_DEF);
		zombie_mtx_ready = true;
	}
	mtx_lock(&zombie_mtx);
}

struct ata_channel *chan_of(device_t dev)
{
	return (struct ata_channel *)device_get_softc(dev);
}

bool data_request(const struct ata_request *r)
{
	return !(r->flags & (ATA_R_ATAPI | ATA_R_CONTROL));
}

void lba_suffix(const struct ata_request *r)
{
	if (data_request(r))
		printf(" LBA=%ju", (uintmax_t)r->u.ata.lba);
	printf("\n");
}

void free_request(struct ata_request *r, void *buf, struct malloc_type *type)
{
	if (buf != nullptr)
		free(buf, type);
	uma_zfree(ata_request_zone, r);
}

// The channel's re-initialisation, reached through the channel that sits
// above the queue: ENXIO for one never attached, as for one detached.
int reinit_channel(device_t dev)
{
	struct ata_channel *ch = dev != nullptr ? chan_of(dev) : nullptr;
	if (ch == nullptr || ch->reinit == nullptr)
		return ENXIO;
	return ch->reinit(dev);
}

// Late completion of a request its issuer already completed.
void zombie_done(struct ata_request *r)
{
	device_printf(r->dev, "WARNING - %s freeing taskqueue zombie request\n", ata_cmd2str(r));
	// a time-out left the channel busy with this request
	if ((r->flags & ATA_R_TIMEOUT) && r->parent != nullptr)
		(void)reinit_channel(r->parent);
	zombie_lock();
	r->flags &= ~(ATA_R_ZOMBIE | ATA_R_ZOMBIE_PENDING);
	// Copied while the lock is held: once COMPLETED is visible and the lock is dropped, the issuer
	// may free the record, so the flag can't be read from it afterwards.
	bool last = r->zombie_state & ZOMBIE_RELEASED;
	r->zombie_state |= ZOMBIE_COMPLETED;
	mtx_unlock(&zombie_mtx);
	if (last)
		free_request(r, r->zombie_buf, r->zombie_type);
}

// AT_HEAD puts the retry before everything already queued. REQUEUE keeps ata_queue_request from
// initialising the semaphore again and from waiting, as the first submission's issuer may still be
// asleep on it.
void requeue_at_head(struct ata_request *r)
{
	r->flags |= ATA_R_AT_HEAD | ATA_R_REQUEUE;
	ata_queue_request(r);
}

// Chooses the multiple-sector opcode when more than one 512-byte sector moves at a time: a read
// with transfersize 4096 becomes 0xc4, one with 512 becomes 0x20.
uint8_t pio_form(struct ata_request *r)
{
	bool multi = r->transfersize > 512;
	if (r->flags & ATA_R_READ)
		return multi ? 0xc4 : 0x20;
	return multi ? 0xc5 : 0x30;
}

// Timed out: re-initialise the channel and retry, or give up. True when
// the request was resubmitted.
bool completed_timeout(struct ata_request *r, struct ata_channel *ch,
		       struct ata_stat_rec *st)
{
	int ok = ch != nullptr && reinit_channel(ch->dev) == 0;
	if (!ok && ch != nullptr) {
		// no re-initialisation took the request off the channel
		mtx_lock(&ch->state_lock);
		// Without this the channel would stay ACTIVE and ata_start would not start anything more
		// on it. The test leaves alone another request that has taken this one's place.
		if (ch->running == r) {
			ch->running = nullptr;
			ch->state &= ~ATA_STATE_ACTIVE;
		}
		mtx_unlock(&ch->state_lock);
	}
	// A result that is already set, such as ENXIO from ata_fail_requests, bars both the retry and
	// the EIO below, so the earlier reason survives.
	if (ok && r->result == 0 && r->retries-- > 0) {
		if (!(r->flags & ATA_R_QUIET)) {
			device_printf(r->dev, "TIMEOUT - %s retrying (%d retr%s left)", ata_cmd2str(r),
				      r->retries, r->retries == 1 ? "y" : "ies");
			lba_suffix(r);
		}
		// If ATA_R_TIMEOUT stayed set, the retry's ordinary completion would be handled as another
		// time-out.
		r->flags &= ~(ATA_R_TIMEOUT | ATA_R_DEBUG);
		requeue_at_head(r);
		return true;
	}
	if (r->result == 0) {
		if (!(r->flags & ATA_R_QUIET) && r->dev != nullptr) {
			device_printf(r->dev, "FAILURE - %s timed out", ata_cmd2str(r));
			lba_suffix(r);
		}
		r->result = EIO;
		if (st != nullptr)
			st->retry_fail_reqs++;
		ata_stats_fail(st, ata_stats_dir(r));
	}
	return false;
}

// Soft, ABORTED and ICRC errors of ATA requests; true when resubmitted.
bool completed_retry(struct ata_request *r, struct ata_stat_rec *st)
{
	// Only a warning: the device corrected the data, so the request carries on towards success.
	if ((r->status & ATA_S_CORR) && !(r->status & ATA_S_ERROR)) {
		device_printf(r->dev, "WARNING - %s soft error (ECC corrected)", ata_cmd2str(r));
		lba_suffix(r);
		if (st != nullptr)
			st->soft_err++;
		ata_dump_stats(nullptr, 0);
	}
	if ((r->error & ATA_E_ABORT) && r->retries-- > 0) {
		device_printf(r->dev, "WARNING - %s ABORT error (retrying request)", ata_cmd2str(r));
		lba_suffix(r);
		if (st != nullptr)
			st->abort_err++;
		ata_dump_stats(nullptr, 0);
		requeue_at_head(r);
		return true;
	}
	// An interface CRC error counts only for DMA. With retries at 2, the first two such errors
	// repeat the DMA command and the third falls through to PIO.
	if (!((r->flags & ATA_R_DMA) && (r->error & ATA_E_ICRC)))
		return false;
	if (r->retries-- > 0) {
		device_printf(r->dev, "WARNING - %s UDMA ICRC error (retrying request)",
			      ata_cmd2str(r));
		lba_suffix(r);
		if (st != nullptr)
			st->ucrc_err++;
		ata_dump_stats(nullptr, 0);
		requeue_at_head(r);
		return true;
	}
	device_printf(r->dev, "WARNING - %s UDMA ICRC error(falling back to PIO mode)",
		      ata_cmd2str(r));
	lba_suffix(r);
	r->u.ata.command = pio_form(r);
	if (st != nullptr)
		((r->flags & ATA_R_READ) ? st->r_pio_reqs : st->w_pio_reqs)++;
	// With DMA cleared, a later ICRC bit no longer passes the test above, so a request falls back
	// at most once.
	r->flags &= ~ATA_R_DMA;
	((struct ata_device *)device_get_softc(r->dev))->mode = ATA_PIO_MAX; // PIO from now on
	requeue_at_head(r);
	return true;
}

// Format for %b: the first byte is the number base (octal 20, hexadecimal output), then each name
// follows its bit number counted from 1, so \10BUSY names bit 0x80.
const char status_bits[] = "\20\10BUSY\7READY\6DMA_READY\5DSC\4DRQ\3CORRECTABLE\2INDEX\1ERROR";
const char error_bits[] = "\20\10ICRC\7UNCORRECTABLE\6MEDIA_CHANGED\5NID_NOT_FOUND"
			  "\4MEDIA_CHANGE_REQEST\3ABORTED\2NO_MEDIA\1ILLEGAL_LENGTH";

void completed_error(struct ata_request *r, struct ata_stat_rec *st)
{
	bool dma_err = (r->flags & ATA_R_DMA) && (r->dmastat & ATA_BMSTAT_ERROR);
	if (!(r->flags & ATA_R_QUIET)) {
		device_printf(r->dev, "FAILURE - %s ", ata_cmd2str(r));
		ata_printb("status=%b error=%b", r->status, status_bits, r->error, error_bits);
		if (dma_err)
			printf(" dma=0x%02x", r->dmastat);
		lba_suffix(r);
	}
	ata_stats_fail(st, ata_stats_dir(r));
	if (st != nullptr) {
		if (dma_err)
			st->dma_err++;
		// The table holds addresses inside st, so it can be built only after the null test. An
		// error byte with several of these bits raises several counters.
		const struct {
			uint8_t bit;
			uint32_t *count;
		} bits[] = {{ATA_E_ILI, &st->illen_err}, {ATA_E_NM, &st->nomedia_err},
			    {ATA_E_MCR, &st->mcr_err},	 {ATA_E_IDNF, &st->id_err},
			    {ATA_E_MC, &st->mc_err},	 {ATA_E_UNC, &st->uncorr_err}};
		for (const auto &b : bits)
			if (r->error & b.bit)
				(*b.count)++;
	}
	ata_dump_stats(nullptr, 0);
	// The non-zero result also keeps account_success from counting this request as a success.
	r->result = EIO;
}

// Packet request: a sense key asks for REQUEST SENSE first. True when
// resubmitted.
bool completed_packet(struct ata_request *r)
{
	// The test for 0x03 stops a failing REQUEST SENSE from asking for sense again without end.
	if ((r->error & ATA_SK_MASK) && r->u.atapi.ccb[0] != 0x03) {
		r->u.atapi.saved_cmd = r->u.atapi.ccb[0];
		bzero(r->u.atapi.ccb, sizeof(r->u.atapi.ccb));
		r->u.atapi.ccb[0] = 0x03;
		r->u.atapi.ccb[4] = sizeof(r->u.atapi.sense);
		// Sense bytes go into the record itself, so they don't overwrite the data buffer of the
		// command that failed.
		r->data = (caddr_t)r->u.atapi.sense;
		r->bytecount = r->transfersize = sizeof(r->u.atapi.sense);
		r->donecount = 0;
		r->timeout = 5;
		// Drops DMA and the original direction: sense data is read from the device even when the
		// failed command was a write.
		r->flags &= ATA_R_ATAPI | ATA_R_QUIET;
		r->flags |= ATA_R_READ;
		requeue_at_head(r);
		return true;
	}
	const uint8_t *sense = r->u.atapi.sense;
	uint8_t key = sense[2] & 0x0f;
	switch (key) {
	// Keys 0 (no sense) and 2 (not ready) print nothing, but key 2 still ends in EIO below.
	case 0:
	case 2:
		break;
	case 1:
		device_printf(r->dev, "WARNING - %s recovered error\n", ata_cmd2str(r));
		break;
	case 6:
		((struct ata_device *)device_get_softc(r->dev))->flags |= ATA_D_MEDIA_CHANGED;
		break;
	default:
		if (r->flags & ATA_R_QUIET)
			break;
		device_printf(r->dev, "FAILURE - %s %s asc=0x%02x ascq=0x%02x ", ata_cmd2str(r),
			      ata_skey2str(key), sense[12], sense[13]);
		// The top bit of byte 15 marks the three sense-key specific bytes as valid.
		if (sense[15] & 0x80)
			printf("sks=0x%02x 0x%02x 0x%02x\n", sense[15] & 0x7f, sense[16], sense[17]);
		else
			printf("\n");
	}
	// When REQUEST SENSE itself succeeds, the error register is 0 and the key alone still tells
	// that the original command failed. Key 2 with error 0 therefore gives EIO.
	r->result = (key || r->error) ? EIO : 0;
	return false;
}

// The writes of a composite whose reads are in.
uint32_t composite_ready(struct ata_request *r)
{
	struct ata_composite *c = r->composite;
	if (c == nullptr)
		return 0;
	uint32_t ready = 0;
	mtx_lock(&c->lock);
	if (r->flags & ATA_R_READ)
		c->rd_done |= 1u << r->this_;
	if (r->flags & ATA_R_WRITE)
		c->wr_done |= 1u << r->this_;
	// Writes are released only when every read in wr_depend is in. With wr_depend 0x3, rd_done 0x1
	// releases nothing; at 0x3, wr_needed 0xc with wr_done 0x4 gives 0x8, the one write still to
	// do.
	if (c->wr_depend && (c->rd_done & c->wr_depend) == c->wr_depend)
		ready = c->wr_needed & ~c->wr_done;
	mtx_unlock(&c->lock);
	return ready;
}

// ata_start leaves a dependent write at the head of its queue and does not come back to it, so
// each channel holding a released write has to be started again here.
void start_ready(struct ata_composite *c, uint32_t ready)
{
	for (int i = 0; i < 32; i++)
		if ((ready & (1u << i)) && c->request[i] != nullptr)
			ata_start(c->request[i]->parent);
}

void account_success(struct ata_request *r, struct ata_stat_rec *st)
{
	if (st == nullptr || r->result != 0)
		return;
	int dir = ata_stats_dir(r);
	// Indexed by the value of ata_stats_dir, so the order of read, write and control must match
	// what that function returns.
	uint64_t *c[] = {&st->r_success, &st->w_success, &st->c_success};
	(*c[dir])++;
	if (!ata_prof)
		return;
	microuptime(&st->end);
	struct timeval tv = {st->end.tv_sec - st->start.tv_sec, st->end.tv_usec - st->start.tv_usec};
	// Borrows a second when the microseconds go negative: from 10.900000 to 12.100000 gives 2 s
	// and -800000 us, which becomes 1 s and 200000 us.
	if (tv.tv_usec < 0) {
		tv.tv_sec--;
		tv.tv_usec += 1000000;
	}
	ata_stats_sample(st, dir, &tv);
}

// The choice must agree with own_sema in ata_queue_request: the semaphore exists only for a
// request without a callback on a channel that is not polled.
void deliver(struct ata_request *r, struct ata_channel *ch)
{
	if (r->callback != nullptr)
		r->callback(r);
	else if (ch != nullptr && ch->polled)
		r->flags |= ATA_R_POLL_DONE;
	else
		sema_post(&r->done);
}

void completed_bio_task(void *context)
{
	ata_completed(context, 0);
}

void prof_start(struct ata_request *r)
{
	struct ata_stat_rec *st = ata_stats_of(r->dev);
	if (ata_prof && st != nullptr)
		microuptime(&st->start);
}

// The issuer's wait; false when it ran out.
bool wait_done(struct ata_request *r, struct ata_channel *ch)
{
	// While dumping, ata_start polls the interrupt routine itself before it returns, so no wait is
	// made here.
	if (dumping)
		return true;
	if (ch->polled) {
		// Bounded by a number of yields, not by time; r->timeout plays no part on a polled
		// channel.
		for (uint32_t n = 0; n < 0xffffffffu; n++) {
			if (r->flags & ATA_R_POLL_DONE)
				return true;
			cpu_yield();
		}
		return (r->flags & ATA_R_POLL_DONE) != 0;
	}
	// A timeout of 10 waits 40 seconds, which leaves room for the request's own time-out to fire
	// and be handled first.
	return sema_timedwait(&r->done, r->timeout * 4 * hz) == 0;
}

// The issuer gave up: a request still queued comes off the queue and is
// completed once (it never reached the device); one on the device or
// waiting for its completion becomes a zombie.
void give_up(struct ata_request *r, struct ata_channel *ch)
{
	bool queued = false;
	// Both locks are held across the two tests, so ata_start can't move the request from the queue
	// to the hardware between them. The order of locking is the same as in ata_start.
	mtx_lock(&ch->queue_lock);
	struct ata_request *q;
	TAILQ_FOREACH(q, &ch->queue, chain)
	{
		if (q == r)
			break;
	}
	if (q == r) {
		TAILQ_REMOVE(&ch->queue, r, chain);
		// ata_sort_queue inserts after the freezepoint, so it must not keep pointing at a request
		// that has left the queue.
		if (ch->freezepoint == r)
			ch->freezepoint = nullptr;
		queued = true;
	}
	mtx_lock(&ch->state_lock);
	bool running = ch->running == r;
	mtx_unlock(&ch->state_lock);
	mtx_unlock(&ch->queue_lock);
	device_printf(r->dev, "WARNING - %s taskqueue timeout - completing request directly\n",
		      ata_cmd2str(r));
	ata_stats_timeout(ata_stats_of(r->dev), ata_stats_dir(r));
	ata_dump_stats(nullptr, 0);
	// never reported as done: it did not finish, or its time-out stands
	if ((queued || running || (r->flags & ATA_R_TIMEOUT)) && r->result == 0)
		r->result = EIO;
	// A queued request has no second completion to come. For the others the mark makes
	// ata_completed turn the request into a zombie during the call below, so that the next
	// completion goes to zombie_done and is not delivered twice.
	if (!queued) {
		zombie_lock();
		r->flags |= ATA_R_ZOMBIE_PENDING;
		mtx_unlock(&zombie_mtx);
	}
	// Keeps the direct completion from resubmitting an aborted command.
	r->retries = 0;
	// the channel is re-initialised by the late completion, not here
	uint32_t timed_out = r->flags & ATA_R_TIMEOUT;
	r->flags &= ~ATA_R_TIMEOUT;
	ata_completed(r, 0);
	// zombie_done looks at this flag to decide whether the channel must be re-initialised.
	if (timed_out) {
		zombie_lock();
		r->flags |= timed_out;
		mtx_unlock(&zombie_mtx);
	}
}

} // namespace

extern "C" void ata_request_release(struct ata_request *request, void *buf,
				    struct malloc_type *type)
{
	// The issuer's last use of the record and its buffer; neither may be touched after this call.
	// If a late completion is still to come, the buffer is parked in the record for zombie_done to
	// free, since the device may still be using it.
	zombie_lock();
	if ((request->flags & ATA_R_ZOMBIE) && !(request->zombie_state & ZOMBIE_COMPLETED)) {
		request->zombie_state |= ZOMBIE_RELEASED;
		request->zombie_buf = buf;
		request->zombie_type = type;
		mtx_unlock(&zombie_mtx);
		return;
	}
	mtx_unlock(&zombie_mtx);
	free_request(request, buf, type);
}

// Returns 0 on every path; the outcome is in request->result. Without a callback the call blocks
// until completion or until the wait runs out, except for resubmissions, which return at once.
extern "C" int ata_queue_request(struct ata_request *request)
{
	// Retries pass through here too, and the registers left from the last attempt would otherwise
	// be judged again as the new outcome.
	request->status = 0;
	request->error = 0;
	request->result = 0;
	if (request->dev == nullptr || (request->parent = device_get_parent(request->dev)) == nullptr ||
	    device_get_softc(request->parent) == nullptr) {
		struct ata_stat_rec *st = ata_stats_of(request->dev);
		if (st != nullptr)
			st->invalid_device++;
		request->result = ENXIO;
		if (request->callback != nullptr)
			request->callback(request);
		return 0;
	}
	struct ata_channel *ch = chan_of(request->parent);
	// Ties the callout to state_lock: ata_timeout is entered with the lock held and has to drop it
	// itself on each path.
	callout_init_mtx(&request->callout, &ch->state_lock, CALLOUT_RETURNUNLOCKED);
	bool own_sema = request->callback == nullptr && !(request->flags & ATA_R_REQUEUE) &&
			!ch->polled;
	// Initialised before the request is queued, because its completion may post the semaphore
	// before ata_start returns.
	if (own_sema)
		sema_init(&request->done, 0, "ATA request done");
	bool direct = false;
	// ata_start starts nothing on a stalled channel, so a control command has to bypass the queue
	// to reach the device.
	if ((ch->state & ATA_STATE_STALL) && (request->flags & ATA_R_CONTROL)) {
		mtx_lock(&ch->state_lock);
		struct ata_stat_rec *st = ata_stats_of(request->dev);
		if (st != nullptr)
			st->direct_reqs++;
		prof_start(request);
		ch->running = request;
		if (ch->hw.begin_transaction(request) == ATA_TX_FINISHED) {
			ch->running = nullptr;
			if (own_sema)
				sema_destroy(&request->done);
			mtx_unlock(&ch->state_lock);
			return 0;
		}
		mtx_unlock(&ch->state_lock);
		direct = true;
	}
	if (!direct) {
		mtx_lock(&ch->queue_lock);
		// Tested before ORDERED so that a retry of a sorted request goes to the front and is not
		// sorted in again.
		if (request->flags & ATA_R_AT_HEAD)
			TAILQ_INSERT_HEAD(&ch->queue, request, chain);
		else if (request->flags & ATA_R_ORDERED)
			ata_sort_queue(ch, request);
		else
			TAILQ_INSERT_TAIL(&ch->queue, request, chain);
		mtx_unlock(&ch->queue_lock);
		ata_start(ch->dev);
	}
	if (request->flags & ATA_R_REQUEUE) {
		struct ata_stat_rec *st = ata_stats_of(request->dev);
		if (st != nullptr)
			st->requed_reqs++;
		return 0;
	}
	if (request->callback != nullptr)
		return 0;
	if (!wait_done(request, ch))
		give_up(request, ch);
	if (own_sema)
		sema_destroy(&request->done);
	return 0;
}

extern "C" void ata_start(device_t dev)
{
	struct ata_channel *ch = chan_of(dev);
	mtx_lock(&ch->queue_lock);
	struct ata_request *request = TAILQ_FIRST(&ch->queue);
	// When the interface is granted to another unit, the request simply stays queued for a later
	// ata_start.
	if (request == nullptr || ATA_LOCKING(dev, ATA_LOCK_TAKE) != ch->unit) {
		mtx_unlock(&ch->queue_lock);
		return;
	}
	bool depend = false;
	struct ata_composite *c = request->composite;
	if (c != nullptr && (request->flags & ATA_R_WRITE)) {
		mtx_lock(&c->lock);
		// A composite write is held while a read it needs is missing: wr_depend 0x3 with rd_done
		// 0x1 leaves 0x1, which differs from 0x3. Requests behind it on this channel wait as well.
		depend = (c->wr_depend & c->rd_done) != c->wr_depend;
		mtx_unlock(&c->lock);
	}
	mtx_lock(&ch->state_lock);
	// An exact comparison, so any further state bit, such as STALL, also holds the queue back.
	if (ch->state == ATA_STATE_IDLE && !depend) {
		TAILQ_REMOVE(&ch->queue, request, chain);
		// Set before the hardware is started, because ata_timeout acts only on a request that is
		// running on an ACTIVE channel.
		ch->running = request;
		ch->state = ATA_STATE_ACTIVE;
		if (ch->freezepoint == request)
			ch->freezepoint = nullptr;
		prof_start(request);
		if (ch->hw.begin_transaction(request) == ATA_TX_FINISHED) {
			struct ata_stat_rec *st = ata_stats_of(request->dev);
			if (st != nullptr)
				st->transxn_err++;
			// The channel is made idle and both locks are dropped before ata_finish, which may
			// complete the request directly and come back into ata_start for the same locks.
			ch->running = nullptr;
			ch->state = ATA_STATE_IDLE;
			mtx_unlock(&ch->state_lock);
			mtx_unlock(&ch->queue_lock);
			ATA_LOCKING(dev, ATA_LOCK_RELEASE);
			ata_finish(request);
			return;
		}
		if (dumping) {
			mtx_unlock(&ch->state_lock);
			mtx_unlock(&ch->queue_lock);
			// interrupts are off: the channel's routine, polled
			while (!ch->interrupt(ch))
				DELAY(10);
			return;
		}
	}
	mtx_unlock(&ch->state_lock);
	mtx_unlock(&ch->queue_lock);
}

extern "C" uint64_t ata_get_lba(struct ata_request *request)
{
	if (!(request->flags & ATA_R_ATAPI))
		return request->u.ata.lba;
	const uint8_t *p = request->u.atapi.ccb;
	switch (p[0]) {
	// Ten-byte reads and writes and READ CD carry a big-endian address in bytes 2 to 5: 00 01 02
	// 03 gives 66051.
	case 0x28:
	case 0x2a:
	case 0xbe:
		return (uint64_t)p[2] << 24 | (uint64_t)p[3] << 16 | (uint64_t)p[4] << 8 | p[5];
	case 0x08:
	case 0x0a:
		return (uint64_t)p[2] << 16 | (uint64_t)p[3] << 8 | p[4];
	// Commands without a known address sort as block 0.
	default:
		return 0;
	}
}

// One-way elevator; the caller holds queue_lock. The queue is an ascending run, then a second one
// for addresses already passed. With 50, 80, 10 queued, 60 goes in after 50, while 20 skips the
// first run and lands after 10.
extern "C" void ata_sort_queue(struct ata_channel *ch, struct ata_request *request)
{
	struct ata_request *this_ = TAILQ_FIRST(&ch->queue), *next;
	if (this_ == nullptr) {
		TAILQ_INSERT_TAIL(&ch->queue, request, chain);
		if (request->composite != nullptr)
			ch->freezepoint = request;
		return;
	}
	// Sorting starts at the last composite request queued, so nothing sorted in later gets ahead
	// of it.
	if (ch->freezepoint != nullptr)
		this_ = ch->freezepoint;
	uint64_t lba = ata_get_lba(request);
	if (lba < ata_get_lba(this_)) {
		while ((next = TAILQ_NEXT(this_, chain)) != nullptr &&
		       ata_get_lba(next) >= ata_get_lba(this_))
			this_ = next;
		while ((next = TAILQ_NEXT(this_, chain)) != nullptr && lba >= ata_get_lba(next))
			this_ = next;
	} else {
		while ((next = TAILQ_NEXT(this_, chain)) != nullptr &&
		       ata_get_lba(next) >= ata_get_lba(this_) && lba >= ata_get_lba(next))
			this_ = next;
	}
	TAILQ_INSERT_AFTER(&ch->queue, this_, request, chain);
	if (request->composite != nullptr)
		ch->freezepoint = request;
}

extern "C" void ata_finish(struct ata_request *request)
{
	struct ata_channel *ch = chan_of(request->parent);
	// These cases complete in the caller's own context; the others are handed to a task queue.
	if (dumping || (ch->state & ATA_STATE_STALL) || (request->flags & ATA_R_DIRECT)) {
		ata_completed(request, 0);
	} else if (request->bio != nullptr && !(request->flags & (ATA_R_THREAD | ATA_R_TIMEOUT))) {
		// A timed-out request does not take this way, since its completion re-initialises the
		// channel; it goes through taskqueue_swi.
		bio_taskqueue(request->bio, completed_bio_task, request);
	} else {
		TASK_INIT(&request->task, 0, ata_completed, request);
		taskqueue_enqueue(taskqueue_swi, &request->task);
	}
}

extern "C" void ata_completed(void *context, int)
{
	auto *r = (struct ata_request *)context;
	// give_up has already delivered this request, so only the clean-up of the record is left.
	if (r->flags & ATA_R_ZOMBIE) {
		zombie_done(r);
		return;
	}
	if (r->flags & ATA_R_ZOMBIE_PENDING) {
		// The first completion after the mark runs through normally and leaves ZOMBIE behind for
		// the next one.
		zombie_lock();
		r->flags |= ATA_R_ZOMBIE;
		mtx_unlock(&zombie_mtx);
	}
	// Taken now, like the composite and its ready mask below, because delivery may free the record
	// while the channel must still be started at the end.
	device_t parent = r->parent;
	struct ata_channel *ch = parent != nullptr ? chan_of(parent) : nullptr;
	struct ata_stat_rec *st = ata_stats_of(r->dev);
	if (r->flags & ATA_R_TIMEOUT) {
		if (completed_timeout(r, ch, st))
			return;
	} else if (!(r->flags & ATA_R_ATAPI)) {
		if (completed_retry(r, st))
			return;
		if (r->result == 0 && (r->status & ATA_S_ERROR))
			completed_error(r, st);
	} else if (r->result == 0) {
		if (completed_packet(r))
			return;
	}
	struct ata_composite *c = r->composite;
	uint32_t ready = composite_ready(r);
	account_success(r, st);
	deliver(r, ch); // the record may be gone from here on
	if (ready)
		start_ready(c, ready);
	// The early returns above skip this: ata_queue_request has already started the channel for the
	// resubmitted request.
	if (ch != nullptr)
		ata_start(parent);
}

extern "C" void ata_timeout(struct ata_request *request)
{
	struct ata_channel *ch = chan_of(request->parent);
	ata_stats_timeout(ata_stats_of(request->dev), ata_stats_dir(request));
	ata_dump_stats(nullptr, 0);
	// If the request is no longer the running one, another path got to it first, and only the lock
	// is dropped. Otherwise it stays the running one, so the channel takes no new work until
	// completion has dealt with it.
	if (ch->state == ATA_STATE_ACTIVE && ch->running == request) {
		request->flags |= ATA_R_TIMEOUT;
		mtx_unlock(&ch->state_lock);
		ATA_LOCKING(ch->dev, ATA_LOCK_RELEASE);
		ata_finish(request);
	} else {
		mtx_unlock(&ch->state_lock);
	}
}

extern "C" void ata_fail_requests(device_t dev)
{
	// `dev` is a device on a channel, or the channel itself for all
	device_t chdev = dev;
	device_t only = nullptr;
	// A device whose class is not "ata" is taken as a drive on the channel above it, and only its
	// requests are failed.
	if (device_get_parent(dev) != nullptr && devclass_find("ata") != nullptr &&
	    device_get_devclass(dev) != devclass_find("ata")) {
		chdev = device_get_parent(dev);
		only = dev;
	}
	struct ata_channel *ch = chan_of(chdev);
	// Requests are collected here under both locks and finished after the locks are dropped,
	// because ata_finish may complete directly and re-enter ata_start.
	TAILQ_HEAD(, ata_request) fail;
	TAILQ_INIT(&fail);
	mtx_lock(&ch->queue_lock);
	mtx_lock(&ch->state_lock);
	struct ata_request *r = ch->running;
	if (r != nullptr && (only == nullptr || r->dev == only)) {
		// Keeps the time-out from finishing the same request a second time.
		callout_stop(&r->callout);
		ch->running = nullptr;
		r->result = ENXIO;
		TAILQ_INSERT_TAIL(&fail, r, chain);
	}
	struct ata_request *next;
	for (r = TAILQ_FIRST(&ch->queue); r != nullptr; r = next) {
		// Read before the request moves to the other list, which overwrites its chain links.
		next = TAILQ_NEXT(r, chain);
		if (only == nullptr || r->dev == only) {
			TAILQ_REMOVE(&ch->queue, r, chain);
			if (ch->freezepoint == r)
				ch->freezepoint = nullptr;
			r->result = ENXIO;
			TAILQ_INSERT_TAIL(&fail, r, chain);
		}
	}
	mtx_unlock(&ch->state_lock);
	mtx_unlock(&ch->queue_lock);
	while ((r = TAILQ_FIRST(&fail)) != nullptr) {
		// Unlinked first, as completion may free the record.
		TAILQ_REMOVE(&fail, r, chain);
		ata_finish(r);
	}
}

// The completion of a control command nobody waits for (the disk's
// standby).
extern "C" void ad_controlcmd_done(struct ata_request *request)
{
	if (request->result)
		device_printf(request->dev, "Failed to issue command %s\n", ata_cmd2str(request));
	if (!(request->flags & ATA_R_ZOMBIE))
		uma_zfree(ata_request_zone, request);
}

extern "C" int ata_controlcmd(device_t dev, uint8_t command, uint16_t feature, uint64_t lba,
			      uint16_t count)
{
	if (ata_request_zone == nullptr)
		return ENOMEM;
	// Zeroing matters: a null callback makes ata_queue_request wait, and null bio and composite
	// pointers keep the request off those paths.
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	r->dev = dev;
	r->u.ata.command = command;
	r->u.ata.feature = feature;
	r->u.ata.lba = lba;
	r->u.ata.count = count;
	r->flags = ATA_R_CONTROL;
	r->timeout = 10;
	r->retries = 0;
	// This command is not waited for: 0 means only that it was submitted, and ad_controlcmd_done
	// frees the record.
	if (command == 0xe0) {
		r->callback = ad_controlcmd_done;
		ata_queue_request(r);
		return 0;
	}
	ata_queue_request(r);
	// Read before the release, which may free the record.
	int error = r->result;
	ata_request_release(r, nullptr, nullptr);
	return error;
}

// The device moves data through a buffer of the request's own, so that a
// request its issuer gave up on never writes into the caller's memory.
extern "C" int ata_atapicmd(device_t dev, uint8_t *ccb, caddr_t data, int count, int flags,
			    int timeout)
{
	if (ata_request_zone == nullptr || count < 0)
		return ENOMEM;
	auto *r = (struct ata_request *)uma_zalloc(ata_request_zone, M_NOWAIT | M_ZERO);
	if (r == nullptr)
		return ENOMEM;
	char *buf = nullptr;
	// With a count of 0 no buffer is allocated and buf stays null.
	if (count > 0 && (buf = (char *)malloc((u_long)count, M_ATA, M_NOWAIT | M_ZERO)) == nullptr) {
		uma_zfree(ata_request_zone, r);
		return ENOMEM;
	}
	if ((flags & ATA_R_WRITE) && data != nullptr)
		bcopy(data, buf, (size_t)count);
	auto *atadev = (struct ata_device *)device_get_softc(dev);
	// Packet length from the identify word: 0x8580 masks to 0x8000 and gives 12 bytes, 0x8581
	// masks to 0x8001 and gives 16. The caller's ccb must be readable for that length.
	int len = (atadev->identify_data[0] & 0x8003) == 0x8000 ? 12 : 16;
	bcopy(ccb, r->u.atapi.ccb, (size_t)len);
	r->dev = dev;
	r->data = buf;
	r->bytecount = (uint32_t)count;
	// Caps one transfer at the largest even 16-bit count: 2048 stays as it is, 100000 becomes
	// 65534.
	r->transfersize = (uint32_t)(count < 0xfffe ? count : 0xfffe);
	r->flags = (uint32_t)flags | ATA_R_ATAPI;
	r->timeout = timeout;
	r->retries = 0;
	ata_queue_request(r);
	int error = r->result;
	if ((flags & ATA_R_READ) && data != nullptr && !(r->flags & ATA_R_ZOMBIE))
		bcopy(buf, data, (size_t)count);
	ata_request_release(r, buf, M_ATA);
	return error;
}
