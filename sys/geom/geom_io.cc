// The GEOM I/O path: requests go down a queue to the "g_down" thread,
// which checks them and calls the provider's geom; completions go up a
// queue to the "g_up" thread. Children, attributes, synchronous reads and
// writes.

#include "geom/geom_int.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

extern "C" {
struct g_bioq g_bio_run_down, g_bio_run_up, g_bio_run_task;
int g_pace;
}

// These two words are never read or written. Only their addresses matter, as the sleep channels
// that g_io_request, g_io_deliver and bio_taskqueue wake.
static u_int g_bio_run_down_wait;
static u_int g_bio_run_up_wait;
#define g_wait_down (&g_bio_run_down_wait)
#define g_wait_up (&g_bio_run_up_wait)

static uma_zone_t biozone;

static void g_bioq_lock(struct g_bioq *bq)
{
	mtx_lock(&bq->bio_queue_lock);
}

static void g_bioq_unlock(struct g_bioq *bq)
{
	mtx_unlock(&bq->bio_queue_lock);
}

static void g_bioq_init(struct g_bioq *q)
{
	TAILQ_INIT(&q->bio_queue);
	mtx_init(&q->bio_queue_lock, "bio queue", nullptr, MTX_DEF);
	q->bio_queue_length = 0;
}

// Takes the head of the queue, or returns null when it is empty. The caller holds the lock that
// guards the queue. BIO_ONQUEUE is cleared here, so that g_io_request accepts the bio again if it
// is reissued.
static struct bio *g_bioq_first(struct g_bioq *bq)
{
	struct bio *bp = TAILQ_FIRST(&bq->bio_queue);
	if (bp != nullptr) {
		KASSERT((bp->bio_flags & BIO_ONQUEUE), ("Bio not on queue bp=%p target %p",
		    bp, &bq->bio_queue));
		bp->bio_flags &= ~BIO_ONQUEUE;
		TAILQ_REMOVE(&bq->bio_queue, bp, bio_queue);
		bq->bio_queue_length--;
	}
	return bp;
}

// Does not sleep, so the result may be null and the caller must check it. g_alloc_bio waits for
// memory instead and does not suit a start or done routine, which runs with TDP_NOSLEEPING set.
extern "C" struct bio *g_new_bio(void)
{
	return (struct bio *)uma_zalloc(biozone, M_NOWAIT | M_ZERO);
}

extern "C" struct bio *g_alloc_bio(void)
{
	return (struct bio *)uma_zalloc(biozone, M_WAITOK | M_ZERO);
}

extern "C" void g_destroy_bio(struct bio *bp)
{
	uma_zfree(biozone, bp);
}

// The child shares the parent's data buffer and counts in its bio_children, which g_std_done later
// compares with the finished ones. bio_done is not copied, so the caller sets it. On null the
// parent is unchanged.
extern "C" struct bio *g_clone_bio(struct bio *bp)
{
	struct bio *bp2 = (struct bio *)uma_zalloc(biozone, M_NOWAIT | M_ZERO);
	if (bp2 != nullptr) {
		bp2->bio_parent = bp;
		bp2->bio_cmd = bp->bio_cmd;
		bp2->bio_length = bp->bio_length;
		bp2->bio_offset = bp->bio_offset;
		bp2->bio_data = bp->bio_data;
		bp2->bio_attribute = bp->bio_attribute;
		bp->bio_children++;
	}
	return bp2;
}

extern "C" void g_io_init(void)
{
	g_bioq_init(&g_bio_run_down);
	g_bioq_init(&g_bio_run_up);
	g_bioq_init(&g_bio_run_task);
	g_pace = 0;
	// The zone outlives a repeated call, while the queues are set up afresh.
	if (biozone == nullptr)
		biozone = uma_zcreate("g_bio", sizeof(struct bio), nullptr, nullptr,
		    nullptr, nullptr, 0, 0);
}

// On entry *len is the size of the buffer, on return the number of bytes the geom supplied. The
// call sleeps until the g_up thread completes the bio, so it must not be made from g_up or g_down.
extern "C" int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr)
{
	g_trace(G_T_BIO, "bio_getattr(%s)", attr);
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_GETATTR;
	bp->bio_done = nullptr;
	bp->bio_attribute = attr;
	bp->bio_length = *len;
	bp->bio_data = (caddr_t)ptr;
	g_io_request(bp, cp);
	int error = biowait(bp, "ggetattr");
	*len = (int)bp->bio_completed;
	g_destroy_bio(bp);
	return error;
}

extern "C" int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len)
{
	int i = len;
	int error = g_io_getattr(attr, cp, &i, var);
	if (error)
		return error;
	// A shorter answer is an error too: with len 16 and 4 bytes completed, the caller gets EINVAL
	// and not a half-filled variable.
	if (i != len)
		return EINVAL;
	return 0;
}

// Runs on the g_down thread before the geom sees the request. The consumer must be open in the
// matching mode, the provider must have no error, and transfers must be aligned to sectors. With
// 512-byte sectors, offset 1024 passes, while offset 1000 leaves a remainder of 488 and gives
// EINVAL.
static int g_io_check(struct bio *bp)
{
	struct g_consumer *cp = bp->bio_from;
	struct g_provider *pp = bp->bio_to;

	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_GETATTR:
		if (cp->rcount == 0)
			return EPERM;
		break;
	case BIO_WRITE:
	case BIO_DELETE:
		if (cp->wcount == 0)
			return EPERM;
		break;
	default:
		return EPERM;
	}
	if (pp->error != 0)
		return pp->error;
	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_WRITE:
	case BIO_DELETE:
		if (pp->sectorsize == 0)
			return ENXIO;
		if (bp->bio_offset % pp->sectorsize)
			return EINVAL;
		if (bp->bio_length % pp->sectorsize)
			return EINVAL;
		if (bp->bio_offset < 0)
			return EIO;
		// An offset equal to mediasize passes. g_io_schedule_down then cuts the length to zero and
		// completes the bio without error, which is how a reader meets the end of the medium.
		if (bp->bio_offset > pp->mediasize)
			return EIO;
		break;
	default:
		break;
	}
	return 0;
}

// Queues the request and returns at once; the result arrives through g_io_deliver. The result
// fields are reset here, because the same bio comes back through this function after ENOMEM.
extern "C" void g_io_request(struct bio *bp, struct g_consumer *cp)
{
	KASSERT(cp != nullptr, ("NULL cp in g_io_request"));
	KASSERT(bp != nullptr, ("NULL bp in g_io_request"));
	struct g_provider *pp = cp->provider;
	KASSERT(pp != nullptr, ("consumer not attached in g_io_request"));
	g_trace(G_T_BIO, "bio_request(%p) from %p(%s) to %p(%s) cmd %d", bp, cp,
	    cp->geom->name, pp, pp->name, bp->bio_cmd);

	bp->bio_from = cp;
	bp->bio_to = pp;
	bp->bio_error = 0;
	bp->bio_completed = 0;
	KASSERT(!(bp->bio_flags & BIO_ONQUEUE), ("Bio already on queue bp=%p", bp));
	bp->bio_flags |= BIO_ONQUEUE;
	binuptime(&bp->bio_start_time);

	// The lock covers the started counters and statistics as well as the queue. g_down holds it
	// from finding the queue empty until msleep releases it, so the wakeup below cannot fall
	// between the two.
	g_bioq_lock(&g_bio_run_down);
	if (g_collectstats & 1)
		devstat_start_transaction(pp->stat, &bp->bio_start_time);
	if (g_collectstats & 2)
		devstat_start_transaction(cp->stat, &bp->bio_start_time);
	pp->requests_started++;
	cp->requests_started++;
	TAILQ_INSERT_TAIL(&g_bio_run_down.bio_queue, bp, bio_queue);
	g_bio_run_down.bio_queue_length++;
	g_bioq_unlock(&g_bio_run_down);
	wakeup(g_wait_down);
}

// Called once a request is finished, by a geom or by the checks in g_io_schedule_down. It only
// queues the bio; bio_done runs later on the g_up thread.
extern "C" void g_io_deliver(struct bio *bp, int error)
{
	struct g_consumer *cp = bp->bio_from;
	struct g_provider *pp = bp->bio_to;

	KASSERT(bp != nullptr, ("NULL bp in g_io_deliver"));
	if (cp == nullptr) {
		// Never went through g_io_request.
		bp->bio_error = error;
		bp->bio_done(bp);
		return;
	}
	KASSERT(pp != nullptr, ("NULL bio_to in g_io_deliver"));
	g_trace(G_T_BIO,
	    "g_io_deliver(%p) from %p(%s) to %p(%s) cmd %d error %d off %jd len %jd",
	    bp, cp, cp->geom->name, pp, pp->name, bp->bio_cmd, error,
	    (intmax_t)bp->bio_offset, (intmax_t)bp->bio_length);

	bp->bio_bcount = (int32_t)bp->bio_length;
	// What was not transferred: a length of 4096 with 1024 completed leaves 3072.
	bp->bio_resid = (int32_t)(bp->bio_bcount - bp->bio_completed);

	g_bioq_lock(&g_bio_run_up);
	if (g_collectstats & 1)
		devstat_end_transaction_bio(pp->stat, bp);
	if (g_collectstats & 2)
		devstat_end_transaction_bio(cp->stat, bp);
	cp->requests_ended++;
	pp->requests_ended++;

	if (error == ENOMEM) {
		// Not passed up: the same request goes round again after a pause.
		g_bioq_unlock(&g_bio_run_up);
		if (bootverbose)
			printf("ENOMEM %p on %p(%s)\n", bp, pp, pp->name);
		// The geom will clone the request again from the start, so counts left from the failed
		// round would keep g_std_done from ever matching them correctly.
		bp->bio_children = 0;
		bp->bio_children_done = 0;
		g_io_request(bp, cp);
		// Each unit makes g_io_schedule_down pause once for a tenth of a second, giving memory
		// time to come free before the retry.
		g_pace++;
		return;
	}
	bp->bio_error = error;
	TAILQ_INSERT_TAIL(&g_bio_run_up.bio_queue, bp, bio_queue);
	bp->bio_flags |= BIO_ONQUEUE;
	g_bio_run_up.bio_queue_length++;
	g_bioq_unlock(&g_bio_run_up);
	wakeup(g_wait_up);
}

extern "C" void g_io_schedule_down(struct thread *tp)
{
	struct bio *bp;
	int error;

	for (;;) {
		g_bioq_lock(&g_bio_run_down);
		bp = g_bioq_first(&g_bio_run_down);
		if (bp == nullptr) {
			msleep(g_wait_down, &g_bio_run_down.bio_queue_lock, PRIBIO, "-",
			    hz / 10);
			g_bioq_unlock(&g_bio_run_down);
			continue;
		}
		g_bioq_unlock(&g_bio_run_down);
		if (g_pace > 0) {
			// The channel is the address of a local variable, so this is a plain delay that ends
			// by timeout.
			tsleep(&error, PRIBIO, "g_down", hz / 10);
			g_pace--;
		}
		error = g_io_check(bp);
		if (error) {
			g_io_deliver(bp, error);
			continue;
		}
		switch (bp->bio_cmd) {
		case BIO_READ:
		case BIO_WRITE:
		case BIO_DELETE:
			// Shortened at the end of the medium.
			if (bp->bio_offset + bp->bio_length > bp->bio_to->mediasize)
				bp->bio_length = bp->bio_to->mediasize - bp->bio_offset;
			// Reached by a request of length zero or one that starts exactly at the end of the
			// medium. For one that merely crosses the end, such as offset 9728 and length 1024 on
			// a medium of 10240 bytes, 512 bytes remain and go to the geom.
			if (bp->bio_length == 0) {
				g_io_deliver(bp, 0);
				continue;
			}
			break;
		default:
			break;
		}
		// One thread starts the requests of all geoms, so a start routine that slept would hold up
		// all other I/O. After start returns the bio is not touched again, as it may already be
		// completed and freed.
		tp->td_pflags |= TDP_NOSLEEPING;
		bp->bio_to->geom->start(bp);
		tp->td_pflags &= ~TDP_NOSLEEPING;
	}
}

// Has func called with arg on the g_up thread. The bio is linked through the same bio_queue field
// as in the other queues, so it must not be on one of them at the time.
extern "C" void bio_taskqueue(struct bio *bp, bio_task_t *func, void *arg)
{
	bp->bio_task = func;
	bp->bio_task_arg = arg;
	// The task queue shares the up queue's lock.
	g_bioq_lock(&g_bio_run_up);
	bp->bio_flags |= BIO_ONQUEUE;
	TAILQ_INSERT_TAIL(&g_bio_run_task.bio_queue, bp, bio_queue);
	g_bio_run_task.bio_queue_length++;
	wakeup(g_wait_up);
	g_bioq_unlock(&g_bio_run_up);
}

extern "C" void g_io_schedule_up(struct thread *tp)
{
	struct bio *bp;

	for (;;) {
		g_bioq_lock(&g_bio_run_up);
		// Tasks go before completions, and each pass handles one item and starts over, so a task
		// queued meanwhile runs before the next completion. Both queues are emptied under the up
		// queue's lock, which is dropped before calling out.
		bp = g_bioq_first(&g_bio_run_task);
		if (bp != nullptr) {
			g_bioq_unlock(&g_bio_run_up);
			tp->td_pflags |= TDP_NOSLEEPING;
			bp->bio_task(bp->bio_task_arg);
			tp->td_pflags &= ~TDP_NOSLEEPING;
			continue;
		}
		bp = g_bioq_first(&g_bio_run_up);
		if (bp != nullptr) {
			g_bioq_unlock(&g_bio_run_up);
			tp->td_pflags |= TDP_NOSLEEPING;
			biodone(bp);
			tp->td_pflags &= ~TDP_NOSLEEPING;
			continue;
		}
		msleep(g_wait_up, &g_bio_run_up.bio_queue_lock, PRIBIO, "-", hz / 10);
		g_bioq_unlock(&g_bio_run_up);
	}
}

// A bio_done for clones: the first error is kept, completed bytes are added up, and the last child
// delivers the parent. A geom that splits a request must make all its clones before issuing the
// first; otherwise one child done out of one made would complete the parent too early.
extern "C" void g_std_done(struct bio *bp)
{
	struct bio *bp2 = bp->bio_parent;

	if (bp2->bio_error == 0)
		bp2->bio_error = bp->bio_error;
	bp2->bio_completed += bp->bio_completed;
	g_destroy_bio(bp);
	bp2->bio_children_done++;
	if (bp2->bio_children == bp2->bio_children_done)
		g_io_deliver(bp2, bp2->bio_error);
}

// Returns 0 when the attribute is another one, leaving the bio alone so that the caller can try
// the next name. It returns 1 once the bio has been delivered, even with EFAULT for a wrong
// length, and the caller must not touch it after that.
extern "C" int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len)
{
	if (strcmp(bp->bio_attribute, attribute))
		return 0;
	int error = 0;
	if (bp->bio_length != len) {
		printf("bio_length %jd len %d -> EFAULT\n", (intmax_t)bp->bio_length, len);
		error = EFAULT;
	} else {
		bcopy(val, bp->bio_data, (size_t)len);
		bp->bio_completed = len;
	}
	g_io_deliver(bp, error);
	return 1;
}

extern "C" int g_handleattr_int(struct bio *bp, const char *attribute, int val)
{
	return g_handleattr(bp, attribute, &val, sizeof val);
}

extern "C" int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val)
{
	return g_handleattr(bp, attribute, &val, sizeof val);
}

// Returns a buffer which the caller frees with M_GEOM, or null on error. The consumer must be open
// for reading. Like g_write_data it sleeps until g_down and g_up have carried the request, so
// neither thread may call it.
extern "C" void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error)
{
	KASSERT(length > 0 && length >= cp->provider->sectorsize,
	    ("g_read_data(): invalid length %jd", (intmax_t)length));

	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_READ;
	bp->bio_done = nullptr;
	bp->bio_offset = offset;
	bp->bio_length = length;
	void *ptr = malloc((size_t)length, M_GEOM, M_WAITOK);
	bp->bio_data = (caddr_t)ptr;
	g_io_request(bp, cp);
	int errorc = biowait(bp, "gread");
	if (error != nullptr)
		*error = errorc;
	g_destroy_bio(bp);
	if (errorc) {
		free(ptr, M_GEOM);
		ptr = nullptr;
	}
	return ptr;
}

// The buffer stays the caller's and must remain valid until the call returns.
extern "C" int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length)
{
	KASSERT(length > 0 && length >= cp->provider->sectorsize,
	    ("g_write_data(): invalid length %jd", (intmax_t)length));

	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_WRITE;
	bp->bio_done = nullptr;
	bp->bio_offset = offset;
	bp->bio_length = length;
	bp->bio_data = (caddr_t)ptr;
	g_io_request(bp, cp);
	int error = biowait(bp, "gwrite");
	g_destroy_bio(bp);
	return error;
}

extern "C" void g_print_bio(struct bio *bp)
{
	const char *pname = bp->bio_to != nullptr ? bp->bio_to->name : "[unknown]";
	const char *cmd;

	switch (bp->bio_cmd) {
	case BIO_GETATTR:
		printf("%s[%s(attr=%s)]", pname, "GETATTR", bp->bio_attribute);
		return;
	case BIO_READ:
		cmd = "READ";
		break;
	case BIO_WRITE:
		cmd = "WRITE";
		break;
	case BIO_DELETE:
		cmd = "DELETE";
		break;
	default:
		printf("%s[%s()]", pname, "UNKNOWN");
		return;
	}
	printf("%s[%s(offset=%jd, length=%jd)]", pname, cmd, (intmax_t)bp->bio_offset,
	    (intmax_t)bp->bio_length);
}
