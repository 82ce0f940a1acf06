// The software back-end around Yarrow: samples collected into per-source
// queues of preallocated records (from interrupt context, under a spin
// mutex only), the "yarrow" thread that mixes them in ten times a second,
// blocking and waking readers while the device is not seeded, and the
// kern.random nodes.

#include "dev/random/randomdev_soft.h"

#include "dev/random/randomdev.h"
#include "dev/random/yarrow.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Samples enter through random_harvest_internal, which copies them into records from a fixed free
// list and appends them to a queue per source. The kernel thread empties the queues with
// random_harvest_drain, feeds each record to random_process_event and returns it to the free list.
// harvest_mtx covers changes to the lists and counts while the thread runs; random_reseed_mtx
// covers sleeping and waking on the seeded flag. Init publishes the harvest hook last, once lists,
// lock and thread exist, and deinit withdraws it first.
MALLOC_DEFINE(M_ENTROPY, "entropy", "Entropy harvesting buffers");

extern "C" {

struct random_adaptor random_yarrow = {
    {},
    "Software, Yarrow",
    1,
    random_yarrow_init,
    random_yarrow_deinit,
    random_yarrow_block,
    random_yarrow_read,
    random_yarrow_write,
    random_yarrow_poll,
    random_yarrow_flush_reseed,
};

static struct mtx harvest_mtx;

STAILQ_HEAD(harvestlist, harvest);
static struct harvestlist emptyfifo;
static struct entropyfifo {
	struct harvestlist head;
	volatile int count;
} harvestfifo[ENTROPYSOURCE];

volatile int random_kthread_control;
static struct proc *random_kthread_proc;
static struct sysctl_ctx_list random_clist;
static struct harvest *harvest_records;

// Moves the whole of src to the end of dst in constant time by joining the tail pointers. An empty
// src must return early: its stqh_last points at its own head, and copying that would make later
// inserts into dst land in src.
static void splice(struct harvestlist *dst, struct harvestlist *src)
{
	if (STAILQ_EMPTY(src))
		return;
	*dst->stqh_last = src->stqh_first;
	dst->stqh_last = src->stqh_last;
	STAILQ_INIT(src);
}

// Setting the flag again lets blocked readers and pollers go on.
static int random_seeded_sysctl(SYSCTL_HANDLER_ARGS)
{
	int was = random_systat.seeded;
	int error = random_check_int(oidp, arg1, arg2, req);
	if (error == 0 && req->newptr != nullptr && !was && random_systat.seeded)
		random_yarrow_unblock();
	return error;
}

static void random_harvest_internal(u_int64_t somecounter, const void *entropy,
				    u_int count, u_int bits, u_int frac,
				    enum esource origin)
{
	if ((u_int)origin >= ENTROPYSOURCE)
		return;
	// A full queue costs the sender no lock.
	if (harvestfifo[origin].count >= RANDOM_FIFO_MAX)
		return;
	mtx_lock_spin(&harvest_mtx);
	// Tested again under the lock, as other senders may have filled the queue since the first
	// look. A sample is dropped, not waited for, when the queue is full or the free list has run
	// out.
	if (harvestfifo[origin].count < RANDOM_FIFO_MAX) {
		struct harvest *event = STAILQ_FIRST(&emptyfifo);
		if (event != nullptr) {
			STAILQ_REMOVE_HEAD(&emptyfifo, next);
			harvestfifo[origin].count = harvestfifo[origin].count + 1;
			event->somecounter = somecounter;
			event->size = count;
			event->bits = bits;
			event->frac = frac;
			event->source = origin;
			u_int n = count < HARVESTSIZE ? count : HARVESTSIZE;
			memcpy(event->entropy, entropy, n);
			STAILQ_INSERT_TAIL(&harvestfifo[origin].head, event, next);
		}
	}
	mtx_unlock_spin(&harvest_mtx);
}

void random_harvest_drain(void)
{
	struct harvestlist local;
	STAILQ_INIT(&local);
	mtx_lock_spin(&harvest_mtx);
	for (int i = 0; i < ENTROPYSOURCE; i++) {
		splice(&local, &harvestfifo[i].head);
		harvestfifo[i].count = 0;
	}
	if (!STAILQ_EMPTY(&local)) {
		// The lock is dropped while records are mixed in: random_process_event may reseed, which
		// takes a sleep mutex, and that is not allowed under a spin mutex. The records are on a
		// private list meanwhile, so senders cannot reach them.
		mtx_unlock_spin(&harvest_mtx);
		struct harvest *event;
		STAILQ_FOREACH(event, &local, next)
			random_process_event(event);
		mtx_lock_spin(&harvest_mtx);
		splice(&emptyfifo, &local);
	}
	mtx_unlock_spin(&harvest_mtx);
}

static u_int random_yarrow_read_harvester(void *buf, u_int count)
{
	return (u_int)random_yarrow_read(buf, (int)count);
}

// The thread's last word before it exits.
#define RANDOM_KTHREAD_GONE (-2)

static void random_kthread(void *arg __unused)
{
	while (random_kthread_control >= 0) {
		random_harvest_drain();
		// Everything queued before the flush request is mixed in now.
		if (random_kthread_control == 1)
			random_kthread_control = 0;
		tsleep(&harvestfifo, 0, "-", hz / 10);
	}
	// Written before the wakeup, since deinit sleeps until it reads this value. The hz / 10
	// timeout there covers a wakeup sent before it slept.
	random_kthread_control = RANDOM_KTHREAD_GONE;
	wakeup((void *)&random_kthread_control);
	kthread_exit(0);
}

void random_yarrow_init(void)
{
	// The nodes.
	sysctl_ctx_init(&random_clist);
	struct sysctl_oid *random_o = SYSCTL_ADD_NODE(
	    &random_clist, SYSCTL_STATIC_CHILDREN(_kern), OID_AUTO, "random",
	    CTLFLAG_RW, nullptr, "Software Random Number Generator");
	random_yarrow_init_alg(&random_clist, random_o);
	struct sysctl_oid *sys_o = SYSCTL_ADD_NODE(
	    &random_clist, SYSCTL_CHILDREN(random_o), OID_AUTO, "sys", CTLFLAG_RW,
	    nullptr, "Entropy Device Parameters");
	SYSCTL_ADD_PROC(&random_clist, SYSCTL_CHILDREN(sys_o), OID_AUTO, "seeded",
			CTLTYPE_INT | CTLFLAG_RW, &random_systat.seeded,
			RANDOM_RANGE(0, 1), random_seeded_sysctl, "I", "Seeded State");
	struct sysctl_oid *harvest_o = SYSCTL_ADD_NODE(
	    &random_clist, SYSCTL_CHILDREN(sys_o), OID_AUTO, "harvest", CTLFLAG_RW,
	    nullptr, "Entropy Sources");
	struct {
		const char *name;
		int *val;
		const char *descr;
	} switches[] = {
	    {"ethernet", &harvest.ethernet, "Harvest NIC entropy"},
	    {"point_to_point", &harvest.point_to_point, "Harvest serial net entropy"},
	    {"interrupt", &harvest.interrupt, "Harvest IRQ entropy"},
	    {"swi", &harvest.swi, "Harvest SWI entropy"},
	};
	for (auto &s : switches)
		SYSCTL_ADD_PROC(&random_clist, SYSCTL_CHILDREN(harvest_o), OID_AUTO,
				s.name, CTLTYPE_INT | CTLFLAG_RW, s.val,
				RANDOM_RANGE(0, 1), random_check_int, "I", s.descr);

	// The records and their queues.
	STAILQ_INIT(&emptyfifo);
	// One allocation for all records, so harvesting at interrupt level does not have to call
	// malloc, and deinit frees them with a single call.
	harvest_records = (struct harvest *)malloc(
	    sizeof(struct harvest) * HARVEST_RECORDS, M_ENTROPY, M_WAITOK | M_ZERO);
	for (int i = 0; i < HARVEST_RECORDS; i++)
		STAILQ_INSERT_TAIL(&emptyfifo, &harvest_records[i], next);
	for (auto &f : harvestfifo) {
		STAILQ_INIT(&f.head);
		f.count = 0;
	}
	mtx_init(&harvest_mtx, "entropy harvest mutex", nullptr, MTX_SPIN);

	random_kthread_control = 0;
	if (kthread_create(random_kthread, nullptr, &random_kthread_proc, RFHIGHPID,
			   0, "yarrow") != 0)
		panic("Cannot create entropy maintenance thread.");

	random_yarrow_init_harvester(random_harvest_internal, random_yarrow_read_harvester);
}

void random_yarrow_deinit(void)
{
	random_yarrow_deinit_harvester();

	// The thread says when it has gone.
	random_kthread_control = -1;
	while (random_kthread_control != RANDOM_KTHREAD_GONE)
		tsleep((void *)&random_kthread_control, 0, "term", hz / 10);

	mtx_lock_spin(&harvest_mtx);
	STAILQ_INIT(&emptyfifo);
	for (auto &f : harvestfifo) {
		STAILQ_INIT(&f.head);
		f.count = 0;
	}
	mtx_unlock_spin(&harvest_mtx);
	free(harvest_records, M_ENTROPY);
	harvest_records = nullptr;

	random_yarrow_deinit_alg();
	mtx_destroy(&harvest_mtx);
	sysctl_ctx_free(&random_clist);
}

void random_yarrow_write(void *buf, int count)
{
	const u_char *p = (const u_char *)buf;
	// Splits the data into records of 16 bytes: 40 bytes give 16, 16 and 8. The zero bits and frac
	// mean that written data is mixed in but adds nothing to the entropy estimates that trigger a
	// reseed.
	for (int i = 0; i < count; i += HARVESTSIZE) {
		int n = count - i < HARVESTSIZE ? count - i : HARVESTSIZE;
		random_harvest_internal(random_harvest_stamp(), p + i, (u_int)n, 0, 0,
					RANDOM_WRITE);
	}
}

int random_yarrow_poll(int events, struct thread *td)
{
	int revents = 0;
	// The test and selrecord happen under the mutex that random_yarrow_unblock also holds while it
	// sets the flag and wakes, so no wake-up can fall between them.
	mtx_lock(&random_reseed_mtx);
	if (random_systat.seeded)
		revents = events & (POLLIN | POLLRDNORM);
	else
		selrecord(td, &random_systat.rsel);
	mtx_unlock(&random_reseed_mtx);
	return revents;
}

int random_yarrow_block(int flag)
{
	int error = 0;
	mtx_lock(&random_reseed_mtx);
	while (!random_systat.seeded && !error) {
		if (flag & IO_NDELAY) {
			error = EWOULDBLOCK;
		} else {
			printf("Entropy device is blocking.\n");
			// msleep gives up the mutex while asleep and takes it back before returning. PCATCH
			// lets a signal end the wait with an error, which leaves the loop; a plain wake-up
			// returns 0 and the flag is tested again.
			error = msleep(&random_systat, &random_reseed_mtx, PUSER | PCATCH,
				       "block", 0);
		}
	}
	mtx_unlock(&random_reseed_mtx);
	return error;
}

void random_yarrow_flush_reseed(void)
{
	// Let the thread mix in what is queued, then reseed from it.
	random_kthread_control = 1;
	// Waits by reading the flag again after at most hz / 10 ticks, because the thread clears it
	// without a wakeup.
	while (random_kthread_control)
		tsleep(&harvestfifo, 0, "-", hz / 10);
	random_yarrow_reseed();
}

} // extern "C"
