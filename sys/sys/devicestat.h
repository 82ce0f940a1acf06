#pragma once
// Per-device I/O statistics records: a fixed 240-byte layout that
// statistics readers copy or map, with sequence numbers around updates.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/time.h"

struct bio;

#define DEVSTAT_NAME_LEN 16
#define DEVSTAT_DEVICE_NAME "devstat"
#define DEVSTAT_VERSION 6

// Transaction kinds.
typedef enum {
	DEVSTAT_NO_DATA = 0,
	DEVSTAT_READ = 1,
	DEVSTAT_WRITE = 2,
	DEVSTAT_FREE = 3,
	DEVSTAT_N_TRANS_FLAGS = 4
} devstat_trans_flags;

// Tag types; 3 is "no tag" and is not counted.
typedef enum {
	DEVSTAT_TAG_SIMPLE = 0,
	DEVSTAT_TAG_HEAD = 1,
	DEVSTAT_TAG_ORDERED = 2,
	DEVSTAT_TAG_NONE = 3
} devstat_tag_type;

// Support flags.
#define DEVSTAT_NO_ORDERED_TAGS 0x02

#define DEVSTAT_TYPE_DIRECT 0x000
#define DEVSTAT_PRIORITY_MAX 0xfff

struct devstat {
	u_int sequence0;             // end sequence number
	int allocated;
	u_int start_count;
	u_int end_count;
	struct bintime busy_from;
	STAILQ_ENTRY(devstat) dev_links;
	uint32_t device_number;
	char device_name[DEVSTAT_NAME_LEN];
	int unit_number;
	uint64_t bytes[DEVSTAT_N_TRANS_FLAGS];
	uint64_t operations[DEVSTAT_N_TRANS_FLAGS];
	struct bintime duration[DEVSTAT_N_TRANS_FLAGS];
	struct bintime busy_time;
	struct bintime creation_time;
	uint32_t block_size;
	uint64_t tag_types[3];
	uint32_t flags;
	uint32_t device_type;
	uint32_t priority;
	const void *id;              // identity of an unlisted record
	u_int sequence1;             // begin sequence number
} __packed __aligned(4); // every field on a 4-byte boundary: the list links are taken by address
static_assert(alignof(struct devstat) == 4);
static_assert(sizeof(void *) != 4 || sizeof(struct devstat) == 240);
static_assert(__builtin_offsetof(struct devstat, busy_from) == 16);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, device_number) == 32);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, bytes) == 56);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, duration) == 120);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, creation_time) == 180);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, tag_types) == 196);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, priority) == 228);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct devstat, sequence1) == 236);

STAILQ_HEAD(devstatlist, devstat);

__BEGIN_DECLS
extern struct devstatlist device_statq;
extern int devstat_num_devs;
extern long devstat_generation;

struct devstat *devstat_new_entry(const void *dev_name, int unit_number,
    uint32_t block_size, uint32_t flags, uint32_t device_type,
    uint32_t priority);
void devstat_remove_entry(struct devstat *ds);
void devstat_start_transaction(struct devstat *ds, struct bintime *now);
void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp);
void devstat_end_transaction(struct devstat *ds, uint32_t bytes,
    devstat_tag_type tag_type, devstat_trans_flags flags,
    struct bintime *now, struct bintime *then);
void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp);
__END_DECLS
