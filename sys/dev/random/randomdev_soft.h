#pragma once
// The software back-end: harvest records and their queues, the "yarrow"
// maintenance thread, and the Yarrow generator it feeds.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/random.h"

#define HARVESTSIZE 16          // sample bytes kept per record
#define RANDOM_FIFO_MAX 256     // records a source queue may hold
#define HARVEST_RECORDS 1024

struct harvest {
	u_int64_t somecounter;          // time stamp
	u_char entropy[HARVESTSIZE];
	u_int size, bits, frac;
	enum esource source;
	STAILQ_ENTRY(harvest) next;
};

struct mtx;
struct sysctl_req;
struct thread;
struct sysctl_ctx_list;
struct sysctl_oid;

__BEGIN_DECLS
extern struct mtx random_reseed_mtx;
// < 0: exit; 1: a flush is asked for; 0: run.
extern volatile int random_kthread_control;

void random_yarrow_init(void);
void random_yarrow_deinit(void);
int random_yarrow_block(int flag);
int random_yarrow_read(void *buf, int count);
void random_yarrow_write(void *buf, int count);
int random_yarrow_poll(int events, struct thread *td);
void random_yarrow_flush_reseed(void);
void random_yarrow_unblock(void);

// The generator (yarrow.cc).
void random_yarrow_init_alg(struct sysctl_ctx_list *clist, struct sysctl_oid *in_o);
void random_yarrow_deinit_alg(void);
void random_process_event(struct harvest *event);
void random_yarrow_reseed(void);

// One pass of the thread's work: every queued record mixed in and
// returned to the free list.
void random_harvest_drain(void);
// The time stamp samples carry.
u_int64_t random_harvest_stamp(void);
// Clamps an int node to [arg2 >> 16, arg2 & 0xffff]; a range of 0..1 makes
// any non-zero value 1.
int random_check_int(struct sysctl_oid *oidp, void *arg1, int arg2,
		     struct sysctl_req *req);
__END_DECLS

#define RANDOM_RANGE(lo, hi) (((lo) << 16) | (hi))
