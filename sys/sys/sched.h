#pragma once
// The scheduler: one run queue of 64 priority bands, time-sharing
// priorities recomputed from recent processor use, priority lending for
// lock owners, preemption by interrupt threads. Everything expects
// sched_lock held unless said otherwise.

#include "sys/types.h"
#include "sys/queue.h"

struct thread;
struct ksegrp;
struct proc;

#define RQ_NQS 64      // run-queue bands
#define RQ_PPQ 4       // priorities per band
#define RQB_LEN 2      // status words

typedef uint32_t fixpt_t; // 11 fraction bits
#define FSHIFT 11
#define FSCALE (1 << FSHIFT)

// The per-thread scheduler record, directly behind the thread record.
struct kse {
	TAILQ_ENTRY(kse) ke_procq;    // run-queue link
	struct thread *ke_thread;     // back pointer
	fixpt_t ke_pctcpu;            // decayed share of processor time
	signed char ke_rqindex;       // band it was queued in
	int ke_state;                 // KES_*
	int ke_cpticks;               // statclock ticks since schedcpu
	struct runq *ke_runq;         // the queue it is on
};
#define KES_THREAD 0              // not queued
#define KES_ONRUNQ 1

// The per-ksegrp scheduler record, directly behind the ksegrp record.
struct kg_sched {
	struct thread *skg_last_assigned; // last of kg_runq given a slot
	int skg_avail_opennings;          // slots it may still fill
	int skg_concurrency;              // number of slots
};

TAILQ_HEAD(rqhead, kse);
struct runq {
	uint32_t rq_status[RQB_LEN];  // bit i: band i not empty
	struct rqhead rq_queues[RQ_NQS];
};

// Time-sharing arithmetic, shared by the scheduler and its tests.
#define ESTCPULIM 295                 // estcpu ceiling
#define NICE_WEIGHT 1
#define INVERSE_ESTCPU_WEIGHT 8
#define PUSER_BASE 180                // user priority at estcpu 0, nice 0

// The user priority of a time-sharing ksegrp: 180 + estcpu / 8 + nice,
// clamped to 160..223, then capped at the restricted priority r while the
// cap is allowed.
static inline u_char sched_user_pri(u_int estcpu, int nice, u_char r,
				    int allowed)
{
	int p = PUSER_BASE + (int)(estcpu / INVERSE_ESTCPU_WEIGHT) +
		NICE_WEIGHT * nice;
	if (p < 160)
		p = 160;
	if (p > 223)
		p = 223;
	if (r != 0 && allowed && p > r)
		p = r;
	return (u_char)p;
}

// The decay of estcpu for a load factor (twice the 1-minute load average).
static inline u_int sched_decay(fixpt_t loadfac, u_int x)
{
	return (u_int)(((uint64_t)loadfac * x) / (loadfac + FSCALE));
}

// estcpu of a ksegrp that slept slptime seconds (before decrementing).
static inline u_int sched_updatepri_estcpu(fixpt_t loadfac, u_int estcpu,
					   u_int *slptime)
{
	if (*slptime > 5 * loadfac)
		return 0;
	(*slptime)--;
	while (estcpu != 0 && --(*slptime) != 0)
		estcpu = sched_decay(loadfac, estcpu);
	return estcpu;
}

__BEGIN_DECLS
extern struct runq runq;
extern int sched_tdcnt, runq_user, sched_quantum, sched_followon;
extern int sched_pfollowons, sched_kgfollowons;
extern int kern_sched_preemption;
extern int ithread_preemption_skip, ithread_preemption_cnt;
extern fixpt_t ccpu;
extern struct kse kse0;
extern struct kg_sched kg_sched0;

// Start-up and sizes.
void schedinit(void);
int sched_rr_interval(void);
int sched_sizeof_ksegrp(void);
int sched_sizeof_proc(void);
int sched_sizeof_thread(void);
int sched_load(void);
int sched_runnable(void);
fixpt_t sched_pctcpu(struct thread *td);
void sched_newthread(struct thread *td);
void sched_newproc(struct proc *p, struct ksegrp *kg, struct thread *td);
void sched_init_concurrency(struct ksegrp *kg);
void sched_set_concurrency(struct ksegrp *kg, int concurrency);
void sched_fork(struct thread *td, struct thread *child);
void sched_fork_ksegrp(struct thread *td, struct ksegrp *child);
void sched_fork_thread(struct thread *td, struct thread *child);
void sched_exit(struct proc *p, struct thread *child);
void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child);
void sched_exit_thread(struct thread *td, struct thread *child);
void sched_thread_exit(struct thread *td);
void sched_class(struct ksegrp *kg, int class_);
void sched_nice(struct proc *p, int nice);
void sched_bind(struct thread *td, int cpu);
void sched_unbind(struct thread *td);
int sched_is_bound(struct thread *td);

// Priorities.
void sched_prio(struct thread *td, u_char prio);
void sched_lend_prio(struct thread *td, u_char prio);
void sched_unlend_prio(struct thread *td, u_char prio);
void adjustrunqueue(struct thread *td, int newpri);
void resetpriority(struct ksegrp *kg);
void resetpriority_thread(struct thread *td, struct ksegrp *kg);
void sched_clock(struct thread *td);
void schedcpu(void);
void sched_sleep(struct thread *td);
void sched_wakeup(struct thread *td);
void sched_userret(struct thread *td);

// Queues and switching.
void setrunqueue_no_sched(struct thread *td);
void sched_add(struct thread *td, int flags);
void sched_rem(struct thread *td);
void remrunqueue(struct thread *td);
struct kse *sched_choose(void);
struct thread *choosethread(void);
void sched_switch(struct thread *td, struct thread *newtd, int flags);
int maybe_preempt(struct thread *td);
void runq_init(struct runq *rq);
void runq_add(struct runq *rq, struct kse *ke, int flags);
void runq_remove(struct runq *rq, struct kse *ke);
struct kse *runq_choose(struct runq *rq);
int runq_check(struct runq *rq);
void slot_fill(struct ksegrp *kg);
void critical_enter(void);
void critical_exit(void);

// Restricted time-sharing and delay reports.
#define RESTRICTED_TIMESHARE_MAX 100
extern struct ksegrp *restricted_timeshare_ksegrp[RESTRICTED_TIMESHARE_MAX];
extern int restricted_timeshare_ksegrp_cnt;
extern u_int restricted_timeshare_cycle_msec, restricted_timeshare_not_allow_pct;
extern u_int restricted_timeshare_watchdog_secs;
extern u_int restricted_timeshare_allow_msec, restricted_timeshare_disallow_msec;
extern u_int restricted_timeshare_currently_allowed;
extern u_int restricted_timeshare_watchdog_timeouts;
int restricted_timeshare_ksegrp_add(struct ksegrp *kg);
void restricted_timeshare_ksegrp_remove(struct ksegrp *kg);
void restricted_timeshare_calc_sched_clock_counts(void);
void sched_reschedule_restricted_timeshare(void);
int sched_parse_set_timeshare_arg(char *str, char **name, u_int *pid,
				  u_int *group);
void tarno_rqdelay_message(struct thread *td);
void sched_rqdelay_check(struct thread *td);

// Processor-usage trace: a module fills the pool and collects full buffers.
struct pu_tr_buf {
	void *buf;
	int nrec;
};
#define PU_TR_RECSIZE 44
extern int pusage_tr_on;
extern u_int pusage_trace_threshold_usec;
extern struct pu_tr_buf pu_tr_pool[2];
extern int pu_pool_idx, pu_tr_idx;
extern int pusage_buf_transfer_start;
void pusage_trace(struct thread *td);
int is_pusage_trace_on(void);
void set_pusage_trace(int on);
void set_pusage_trace_threshold(u_int usec);
u_int get_pusage_trace_threshold(void);
int wait_for_pusage_data_transfer(void);
void start_pusage_data_transfer(void);
__END_DECLS

// The scheduler record of a thread.
#define td_sched_kse(td) ((td)->td_kse)
