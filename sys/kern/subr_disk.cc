// Drivers' sorted request queues: an elevator over byte offsets with an
// insertion point, failing everything queued, and the standard line for
// a failed request.

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/systm.h"

#define DEV_BSIZE 512

// "<where>: <what> cmd=<command> fsbn <blocks>", blocks of 512 bytes; for
// a transfer of more than one block the range, and with blocks done the
// block it stopped at.
extern "C" void disk_err(struct bio *bp, const char *what, int blkdone, int nl)
{
	if (bp->bio_dev != nullptr)
		printf("%s: %s ", devtoname(bp->bio_dev), what);
	else if (bp->bio_disk != nullptr)
		printf("%s%d: %s ", bp->bio_disk->d_name, bp->bio_disk->d_unit, what);
	else
		printf("disk??: %s ", what);
	switch (bp->bio_cmd) {
	case BIO_READ: printf("cmd=read "); break;
	case BIO_WRITE: printf("cmd=write "); break;
	case BIO_DELETE: printf("cmd=delete "); break;
	case BIO_GETATTR: printf("cmd=getattr "); break;
	default: printf("cmd=%x ", bp->bio_cmd); break;
	}
	intmax_t sn = bp->bio_block;
	if (bp->bio_bcount <= DEV_BSIZE) {
		printf("fsbn %jd%s", sn, nl ? "\n" : "");
		return;
	}
	if (blkdone >= 0)
		printf("fsbn %jd of ", sn + blkdone);
	printf("%jd-%jd", sn, sn + (intmax_t)(bp->bio_bcount - 1) / DEV_BSIZE);
	if (nl)
		printf("\n");
}

extern "C" void bioq_init(struct bio_queue_head *head)
{
	TAILQ_INIT(&head->queue);
	head->last_offset = 0;
	head->insert_point = nullptr;
}

extern "C" void bioq_remove(struct bio_queue_head *head, struct bio *bp)
{
	if (bp == head->insert_point) {
		head->last_offset = bp->bio_offset;
		head->insert_point = TAILQ_NEXT(bp, bio_queue);
		if (head->insert_point == nullptr) {
			head->last_offset = 0;
			head->insert_point = TAILQ_FIRST(&head->queue);
		}
	}
	TAILQ_REMOVE(&head->queue, bp, bio_queue);
	// The first request may have been the insertion point itself.
	if (head->insert_point == bp)
		head->insert_point = TAILQ_FIRST(&head->queue);
}

extern "C" void bioq_flush(struct bio_queue_head *head, struct devstat *stp, int error)
{
	struct bio *bp;

	while ((bp = bioq_takefirst(head)) != nullptr)
		biofinish(bp, stp, error);
}

extern "C" void bioq_insert_head(struct bio_queue_head *head, struct bio *bp)
{
	if (TAILQ_EMPTY(&head->queue))
		head->insert_point = bp;
	TAILQ_INSERT_HEAD(&head->queue, bp, bio_queue);
}

extern "C" void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp)
{
	if (TAILQ_EMPTY(&head->queue))
		head->insert_point = bp;
	TAILQ_INSERT_TAIL(&head->queue, bp, bio_queue);
}

extern "C" struct bio *bioq_first(struct bio_queue_head *head)
{
	return TAILQ_FIRST(&head->queue);
}

extern "C" struct bio *bioq_takefirst(struct bio_queue_head *head)
{
	struct bio *bp = TAILQ_FIRST(&head->queue);
	if (bp != nullptr)
		bioq_remove(head, bp);
	return bp;
}

extern "C" void bioq_disksort(struct bio_queue_head *head, struct bio *bp)
{
	struct bio *bq, *bn;

	if (TAILQ_EMPTY(&head->queue)) {
		bioq_insert_tail(head, bp);
		return;
	}
	if (bp->bio_offset > TAILQ_LAST(&head->queue, bio_queue)->bio_offset) {
		TAILQ_INSERT_TAIL(&head->queue, bp, bio_queue);
		return;
	}
	if (bp->bio_offset >= head->last_offset) {
		bq = head->insert_point;
		if (bp->bio_offset < bq->bio_offset) {
			TAILQ_INSERT_BEFORE(bq, bp, bio_queue);
			head->insert_point = bp;
			return;
		}
	} else {
		bq = TAILQ_FIRST(&head->queue);
		if (bp->bio_offset < bq->bio_offset) {
			TAILQ_INSERT_HEAD(&head->queue, bp, bio_queue);
			return;
		}
	}
	// bq is at or below the new offset: walk on past equal offsets.
	while ((bn = TAILQ_NEXT(bq, bio_queue)) != nullptr) {
		if (bn->bio_offset > bp->bio_offset)
			break;
		bq = bn;
	}
	TAILQ_INSERT_AFTER(&head->queue, bq, bp, bio_queue);
}
