#pragma once
// Interrupt events: a named, priority-ordered list of handlers with the
// interrupt thread that runs those that are not fast. Hardware sources and
// software interrupts ("swi") both hang their handlers on one.

#include "sys/types.h"
#include "sys/queue.h"
#include "sys/mutex.h"

struct thread;
struct intr_event;
struct ithd;

typedef void driver_intr_t(void *);

// Interrupt flags given by drivers: exactly one type bit, and options.
#define INTR_TYPE_TTY 0x0001
#define INTR_TYPE_BIO 0x0002
#define INTR_TYPE_NET 0x0004
#define INTR_TYPE_CAM 0x0008
#define INTR_TYPE_MISC 0x0010
#define INTR_TYPE_CLK 0x0020
#define INTR_TYPE_AV 0x0040
#define INTR_FAST 0x0080
#define INTR_EXCL 0x0100
#define INTR_MPSAFE 0x0200
#define INTR_ENTROPY 0x0400

// Handler priorities by type.
#define PI_REALTIME 0   // clock
#define PI_AV 4
#define PI_TTYHIGH 8
#define PI_TAPE 12
#define PI_NET 16
#define PI_DISK 20
#define PI_TTYLOW 24
#define PI_DISKLOW 28
#define PI_DULL 32
#define PI_SOFT 36      // software interrupts: PI_SOFT + 4 x level

// Software-interrupt levels.
#define SWI_TTY 0
#define SWI_NET 1
#define SWI_CAMBIO 5
#define SWI_VM 6
#define SWI_CLOCK 7
#define SWI_TQ_FAST 3
#define SWI_TQ 6
#define SWI_TQ_GIANT 6

// swi_sched flags.
#define SWI_DELAY 0x2   // mark only; run with the next scheduled run

struct intr_handler {
	driver_intr_t *ih_handler;
	void *ih_argument;
	int ih_flags;                  // IH_* below
	const char *ih_name;           // not copied
	struct intr_event *ih_event;
	int ih_need;                   // software: scheduled
	TAILQ_ENTRY(intr_handler) ih_next;
	u_char ih_pri;
};
static_assert(sizeof(void *) != 4 || sizeof(struct intr_handler) == 36);

#define IH_FAST 0x00000001
#define IH_EXCLUSIVE 0x00000002
#define IH_ENTROPY 0x00000004
#define IH_DEAD 0x00000008
#define IH_MPSAFE 0x80000000

#define INTR_NAMELEN 19  // 18 characters and the terminating zero

struct intr_event {
	TAILQ_ENTRY(intr_event) ie_list;
	TAILQ_HEAD(, intr_handler) ie_handlers;
	char ie_name[INTR_NAMELEN];
	char ie_fullname[INTR_NAMELEN];
	struct mtx ie_lock;            // "intr event"
	void *ie_source;               // argument of ie_enable
	struct ithd *ie_thread;
	void (*ie_enable)(void *);     // re-enables the source after the thread ran
	int (*ie_assign_cpu)(void *, u_char);
	int ie_flags;                  // IE_* below
	int ie_count;                  // runs since the thread last went idle
	int ie_warned;                 // storm warning printed
	int ie_irq;
	u_char ie_cpu;                 // 255: none
};

#define IE_SOFT 0x000001
#define IE_ENTROPY 0x000002
#define IE_ADDING_THREAD 0x000004

// The interrupt thread record.
struct ithd {
	struct intr_event *it_event;
	struct thread *it_thread;
	int it_flags;                  // IT_DEAD
	int it_need;                   // work pending
};

#define IT_DEAD 0x000001

#define NOCPU 255

__BEGIN_DECLS
extern struct intr_event *clk_ithd;
extern void *softclock_ih;
extern void *vm_ih;
extern int intr_storm_threshold;

u_char intr_priority(int flags);
int intr_event_create(struct intr_event **event, void *source, int flags,
    int irq, void (*enable)(void *), int (*assign_cpu)(void *, u_char),
    const char *fmt, ...) __printflike(7, 8);
int intr_event_add_handler(struct intr_event *ie, const char *name,
    driver_intr_t handler, void *arg, u_char pri, int flags, void **cookiep);
int intr_event_remove_handler(void *cookie);
int intr_event_destroy(struct intr_event *ie);
int intr_event_schedule_thread(struct intr_event *ie);
struct thread *intr_get_ithread(struct intr_event *ie);
int ithread_remove_handler(void *cookie);
int ithread_destroy(struct intr_event *ie);
int swi_add(struct intr_event **eventp, const char *name,
    driver_intr_t handler, void *arg, int pri, int flags, void **cookiep);
void swi_sched(void *cookie, int flags);
int swi_remove(void *cookie);
void swi_vm(void *dummy);
void start_softintr(void *dummy);
void db_dump_intr_event(struct intr_event *ie, int handlers);
__END_DECLS
