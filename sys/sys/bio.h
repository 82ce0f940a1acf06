#pragma once
// Block I/O requests (bio), the sorted drive queues drivers keep them in,
// and their completion.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/time.h"

struct bio;
struct cdev;
struct disk;
struct devstat;
struct g_consumer;
struct g_provider;

typedef void bio_task_t(void *);

struct bio {
	uint8_t bio_cmd;             // BIO_READ ...
	uint8_t bio_flags;           // BIO_ERROR, BIO_DONE, BIO_ONQUEUE
	uint8_t bio_cflags;          // the consumer's own
	uint8_t bio_pflags;          // the provider's own
	struct cdev *bio_dev;        // node, when a driver is called directly
	struct disk *bio_disk;       // set by the disk class for drivers
	off_t bio_offset;
	int32_t bio_bcount;
	caddr_t bio_data;
	int bio_error;
	int32_t bio_resid;
	void (*bio_done)(struct bio *);
	void *bio_driver1;
	void *bio_driver2;
	void *bio_caller1;
	void *bio_caller2;
	TAILQ_ENTRY(bio) bio_queue;
	const char *bio_attribute;   // GETATTR
	struct g_consumer *bio_from;
	struct g_provider *bio_to;
	off_t bio_length;
	off_t bio_completed;
	u_int bio_children;
	u_int bio_children_done;
	struct bio *bio_parent;
	struct bintime bio_start_time;
	bio_task_t *bio_task;
	void *bio_task_arg;
	int64_t bio_block;           // bio_offset / sector size, for drivers
};
static_assert(sizeof(void *) != 4 || sizeof(struct bio) == 132);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bio, bio_offset) == 12);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bio, bio_length) == 76);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct bio, bio_block) == 124);

// bio_cmd.
#define BIO_READ 1
#define BIO_WRITE 2
#define BIO_DELETE 4
#define BIO_GETATTR 8

// bio_flags.
#define BIO_ERROR 0x01
#define BIO_DONE 0x02
#define BIO_ONQUEUE 0x04

// A driver's sorted queue: ascending offsets from the insertion point on.
TAILQ_HEAD(bio_queue, bio);
struct bio_queue_head {
	struct bio_queue queue;
	off_t last_offset;
	struct bio *insert_point;
};

__BEGIN_DECLS
void biodone(struct bio *bp);
void biofinish(struct bio *bp, struct devstat *stat, int error);
int biowait(struct bio *bp, const char *wchan);

void bioq_init(struct bio_queue_head *head);
void bioq_insert_head(struct bio_queue_head *head, struct bio *bp);
void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp);
struct bio *bioq_first(struct bio_queue_head *head);
struct bio *bioq_takefirst(struct bio_queue_head *head);
void bioq_remove(struct bio_queue_head *head, struct bio *bp);
void bioq_disksort(struct bio_queue_head *head, struct bio *bp);
void bioq_flush(struct bio_queue_head *head, struct devstat *stp, int error);
void disk_err(struct bio *bp, const char *what, int blkdone, int nl);
__END_DECLS
