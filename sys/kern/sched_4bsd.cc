// The scheduler ("4BSD"): time-sharing priorities recomputed from recent
// processor use and the nice value, priority lending for lock owners,
// the thread choice at every switch, ksegrp slots, and the maker's
// restricted time-sharing class with the run-queue delay reports and the
// processor-usage trace. Everything runs under sched_lock unless said
// otherwise.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

extern "C" {
// Load averages (kern_synch.cc).
extern fixpt_t averunnable_ldavg[3];
// Weak, so the address may be null; schedcpu tests the address before the value and falls back to
// hz.
extern int stathz __attribute__((weak));
extern int panic_on_delay;
void microtime(struct timeval *tvp) __attribute__((weak));

// The single run queue. sched_add puts a thread's kse on it, sched_choose takes the next one off,
// and sched_switch puts a thread that is still runnable back through setrunqueue.
struct runq runq;
struct kse kse0;
struct kg_sched kg_sched0;
// Counts the threads that are queued or running, except those of P_NOLOAD processes. sched_add and
// sched_rem move it for the queue; sched_switch takes the outgoing thread out and counts a
// successor that was handed to it.
int sched_tdcnt = 1; // thread 0
// In clock ticks, while the sysctl speaks microseconds.
int sched_quantum;
int sched_followon;
int sched_pfollowons, sched_kgfollowons;
// schedcpu applies this once a pass, about once a second, so a usage figure fades to 1/e in
// roughly 20 seconds.
fixpt_t ccpu = 1948; // e^(-1/20) in 1/2048ths

// The first restricted_timeshare_ksegrp_cnt entries are in use, without gaps and in no fixed
// order. A group is listed once, while its kg_pri_max is nonzero; sched_lock guards the table.
struct ksegrp *restricted_timeshare_ksegrp[RESTRICTED_TIMESHARE_MAX];
int restricted_timeshare_ksegrp_cnt;
u_int restricted_timeshare_cycle_msec = 1000;
u_int restricted_timeshare_not_allow_pct = 15;
u_int restricted_timeshare_watchdog_secs = 10;
// These two follow from the cycle length and the percentage above: 15 percent of 1000 ms is 150,
// which leaves 850. A change to the defaults has to keep them in step.
u_int restricted_timeshare_allow_msec = 850;
u_int restricted_timeshare_disallow_msec = 150;
u_int restricted_timeshare_currently_allowed;
u_int restricted_timeshare_watchdog_timeouts;

int pusage_tr_on;
u_int pusage_trace_threshold_usec;
// Two buffers used in turn: one fills while the other can be read out. pu_pool_idx names the one
// being filled and pu_tr_idx its next record.
struct pu_tr_buf pu_tr_pool[2];
int pu_pool_idx, pu_tr_idx;
struct timeval old_mtime, used_mtime, temp_mtime;
int pusage_buf_transfer_start;
}

namespace {

// Stored in td_oncpu while a thread is on no processor; it has to fit in a u_char.
constexpr int NOCPU = 255;
struct callout roundrobin_callout;

// A slot is the right of one thread of the group to be queued or running. The count falls in
// sched_add or for a successor given to sched_switch, and rises again in sched_rem, sched_switch
// or sched_thread_exit.
inline void slot_release(struct ksegrp *kg) { kg->kg_sched->skg_avail_opennings++; }
inline void slot_use(struct ksegrp *kg) { kg->kg_sched->skg_avail_opennings--; }
inline bool noload(struct thread *td)
{
	return (td->td_proc->p_flag & P_NOLOAD) != 0;
}

int uptime_sec()
{
	struct timeval tv;
	microuptime(&tv);
	return tv.tv_sec;
}

void maybe_resched(struct thread *td)
{
	struct thread *cur = curthread;

	// A smaller number is a better priority. This only sets a flag on the running thread; the
	// switch itself happens later.
	if (cur != nullptr && td->td_priority < cur->td_priority)
		cur->td_flags |= TDF_NEEDRESCHED;
}

fixpt_t loadfactor() { return 2 * averunnable_ldavg[0]; }

void updatepri(struct ksegrp *kg)
{
	kg->kg_estcpu = sched_updatepri_estcpu(loadfactor(), kg->kg_estcpu,
					       &kg->kg_slptime);
}

void sched_priority(struct thread *td, u_char prio)
{
	if (td->td_priority == prio)
		return;
	// A queued thread sits in a queue chosen by its priority, so the change has to go through
	// adjustrunqueue; writing the field alone would leave it in the wrong place.
	if (TD_ON_RUNQ(td) && td->td_kse->ke_state == KES_ONRUNQ)
		adjustrunqueue(td, prio);
	else
		td->td_priority = prio;
}

void sched_exit_ksegrp_(struct ksegrp *kg, struct thread *child)
{
	// The sum is capped, so that a parent collecting many children cannot pass the limit
	// sched_clock also keeps.
	u_int e = kg->kg_estcpu + child->td_ksegrp->kg_estcpu;
	kg->kg_estcpu = e > ESTCPULIM ? ESTCPULIM : e;
}

void roundrobin(void *arg __unused)
{
	// One processor: nothing to do but keep the quantum's rhythm.
	callout_reset(&roundrobin_callout, sched_quantum, roundrobin, nullptr);
}


void schedcpu_thread(void)
{
	int nowake;

	for (;;) {
		// Nobody else knows the address of this local variable, so the sleep ends by its timeout
		// of hz ticks, one second.
		schedcpu();
		msleep(&nowake, nullptr, 0, "-", hz);
	}
}

void restricted_timeshare_thread(void)
{
	for (;;) {
		// With no restricted group the thread only looks once a second; the first group added may
		// therefore wait up to a second for its first cycle.
		while (restricted_timeshare_ksegrp_cnt == 0)
			pause("no_rs", hz);
		// The flag is changed before the call, because the call recomputes priorities from it.
		// With the defaults and hz at 1000, the groups have 850 ticks of restricted priority
		// followed by 150 without.
		restricted_timeshare_currently_allowed = 1;
		sched_reschedule_restricted_timeshare();
		pause("rs_on", (int)(restricted_timeshare_allow_msec * hz / 1000));
		restricted_timeshare_currently_allowed = 0;
		sched_reschedule_restricted_timeshare();
		pause("rs_off", (int)(restricted_timeshare_disallow_msec * hz / 1000));
	}
}

struct kproc_desc sched_kp = {"schedcpu", schedcpu_thread, nullptr};
struct kproc_desc rtimeshare_kp = {"rtimeshare_thr", restricted_timeshare_thread,
				   nullptr};

} // namespace

extern "C" {

// --- Start-up and sizes.

void schedinit(void)
{
	// Thread 0 exists before any allocator runs, so its kse and group data are static and are tied
	// together by hand here instead of through sched_newthread.
	thread0.td_kse = &kse0;
	kse0.ke_thread = &thread0;
	kse0.ke_state = KES_THREAD;
	ksegrp0.kg_sched = &kg_sched0;
	kg_sched0.skg_concurrency = 1;
	kg_sched0.skg_avail_opennings = 0; // thread 0 runs in it
	proc0.p_sched = nullptr;
}

static void sched_setup(void *dummy __unused)
{
	runq_init(&runq);
	// A quantum that is already set is kept; the default is a tenth of a second, 100 ticks at hz
	// 1000.
	if (sched_quantum == 0)
		sched_quantum = hz / 10;
	hogticks = 2 * sched_quantum;
	// The callout must be initialized before roundrobin arms it for the first time.
	callout_init(&roundrobin_callout, 1);
	roundrobin(nullptr);
	// Thread 0 is counted statically.
}
SYSINIT(sched_setup, SI_SUB_RUN_QUEUE, SI_ORDER_FIRST, sched_setup, nullptr);

SYSINIT(schedcpu, SI_SUB_RUN_SCHEDULER, SI_ORDER_FIRST, kproc_start, &sched_kp);
SYSINIT(rtimeshare, SI_SUB_RUN_SCHEDULER, SI_ORDER_FIRST, kproc_start,
	&rtimeshare_kp);

int sched_rr_interval(void)
{
	return sched_quantum != 0 ? sched_quantum : hz / 10;
}

// The scheduler's private part is allocated together with the structure. The thread size here must
// match sched_newthread, which expects the kse right behind the thread.
int sched_sizeof_ksegrp(void) { return sizeof(struct ksegrp) + sizeof(struct kg_sched); }
int sched_sizeof_proc(void) { return sizeof(struct proc); }
int sched_sizeof_thread(void) { return sizeof(struct thread) + sizeof(struct kse); }
int sched_load(void) { return sched_tdcnt; }
int sched_runnable(void) { return runq_check(&runq); }
fixpt_t sched_pctcpu(struct thread *td) { return td->td_kse->ke_pctcpu; }

void sched_newthread(struct thread *td)
{
	// Valid only for memory of sched_sizeof_thread bytes. thread0 is not laid out that way and
	// gets kse0 instead.
	struct kse *ke = (struct kse *)(td + 1);

	*ke = {};
	td->td_kse = ke;
	ke->ke_thread = td;
	ke->ke_state = KES_THREAD;
}

void sched_init_concurrency(struct ksegrp *kg)
{
	kg->kg_sched->skg_concurrency = 1;
	kg->kg_sched->skg_avail_opennings = 1;
}

void sched_newproc(struct proc *p __unused, struct ksegrp *kg,
		   struct thread *td __unused)
{
	sched_init_concurrency(kg);
}

void sched_set_concurrency(struct ksegrp *kg, int concurrency)
{
	// Only the difference is added, so slots in use stay accounted for. Going from 1 to 4 with
	// none free gives 3 free; going from 4 to 1 with 1 free gives -2, which climbs back as threads
	// release their slots.
	struct kg_sched *skg = kg->kg_sched;
	skg->skg_avail_opennings += concurrency - skg->skg_concurrency;
	skg->skg_concurrency = concurrency;
}

void sched_fork_ksegrp(struct thread *td, struct ksegrp *child)
{
	// The child starts with the parent's recent processor use, so forking does not win a fresh,
	// better priority.
	child->kg_estcpu = td->td_ksegrp->kg_estcpu;
}

void sched_fork_thread(struct thread *td __unused, struct thread *child)
{
	sched_newthread(child);
}

void sched_fork(struct thread *td, struct thread *child)
{
	sched_fork_ksegrp(td, child->td_ksegrp);
	sched_fork_thread(td, child);
}

void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child)
{
	sched_exit_ksegrp_(kg, child);
}

void sched_exit_thread(struct thread *td __unused, struct thread *child)
{
	struct ksegrp *kg = child->td_ksegrp;
	struct thread *other;

	// Only the group's last thread takes it out of the table: a group
	// taken out while its other threads run would keep its cap with no
	// watchdog left to drop it.
	TAILQ_FOREACH(other, &kg->kg_threads, td_kglist)
		if (other != child)
			break;
	// The loop variable is null only when the list ran out without finding another thread, so this
	// is the last one. A group with no cap is not in the table and needs no removal.
	if (kg->kg_pri_max != 0 && other == nullptr)
		restricted_timeshare_ksegrp_remove(kg);
	if (!noload(child))
		sched_tdcnt--;
}

// A process that ends has no parent to charge on this kernel yet
// (kernel processes are their own); the thread leaves the load.
void sched_exit(struct proc *p, struct thread *child)
{
	struct ksegrp *kg = p != nullptr ? TAILQ_FIRST(&p->p_ksegrps) : nullptr;
	struct thread *td = p != nullptr ? TAILQ_FIRST(&p->p_threads) : nullptr;

	// A group is not charged with its own use, which would double it.
	if (kg != nullptr && kg != child->td_ksegrp)
		sched_exit_ksegrp(kg, child);
	sched_exit_thread(td, child);
}

void sched_thread_exit(struct thread *td)
{
	// The slot is given back first, so that slot_fill can hand it to a waiting thread of the same
	// group.
	slot_release(td->td_ksegrp);
	if (td->td_proc->p_flag & P_HADTHREADS)
		slot_fill(td->td_ksegrp);
}

void sched_class(struct ksegrp *kg, int class_) { kg->kg_pri_class = (u_char)class_; }

void sched_nice(struct proc *p, int nice)
{
	struct ksegrp *kg;
	struct thread *td;

	// The nice value is stored before the loop because resetpriority reads it from the process.
	// Each group's user priority is then computed before its threads take it over.
	p->p_nice = (signed char)nice;
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
		resetpriority(kg);
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
			resetpriority_thread(td, kg);
	}
}

void sched_sleep(struct thread *td) { td->td_ksegrp->kg_slptime = 0; }
void sched_bind(struct thread *td, int cpu __unused) { td->td_flags |= TDF_BOUND; }
void sched_unbind(struct thread *td) { td->td_flags &= ~TDF_BOUND; }
int sched_is_bound(struct thread *td) { return (td->td_flags & TDF_BOUND) != 0; }

// --- Priorities.

void resetpriority(struct ksegrp *kg)
{
	// Other classes keep a fixed priority that neither processor use nor nice may move.
	if (kg->kg_pri_class != PRI_TIMESHARE)
		return;
	// The cap in kg_pri_max is passed along with whether the restricted phase is on, so the same
	// group gets different results in the two phases of the cycle.
	kg->kg_user_pri = sched_user_pri(kg->kg_estcpu, kg->kg_proc->p_nice,
					 kg->kg_pri_max,
					 restricted_timeshare_currently_allowed == 1);
}

void resetpriority_thread(struct thread *td, struct ksegrp *kg)
{
	// A thread outside the time-sharing band, for instance one raised for a kernel sleep, keeps
	// its priority; sched_userret brings it back to the user priority.
	if (td->td_priority < PRI_MIN_TIMESHARE || td->td_priority > PRI_MAX_TIMESHARE)
		return;
	maybe_resched(td);
	sched_prio(td, kg->kg_user_pri);
}

// Charges one statistics tick to the running thread. ke_cpticks feeds the percentage that schedcpu
// works out, kg_estcpu the priority.
void sched_clock(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;

	td->td_kse->ke_cpticks++;
	if (kg->kg_estcpu < ESTCPULIM)
		kg->kg_estcpu++;
	// The priority is recomputed only when the estimate reaches a multiple of the weight, which
	// keeps most ticks cheap.
	if (kg->kg_estcpu % INVERSE_ESTCPU_WEIGHT == 0) {
		resetpriority(kg);
		resetpriority_thread(td, kg);
	}
}

void schedcpu(void)
{
	fixpt_t loadfac = loadfactor();
	int realstathz = (&stathz != nullptr && stathz != 0) ? stathz : hz;
	struct proc *p;
	struct ksegrp *kg;
	struct thread *td;

	// The process list is held by a shared sleepable lock for the whole walk, while the spin lock
	// is taken afresh for each process, so that it is not held for the length of the list.
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		mtx_lock_spin(&sched_lock);
		p->p_swtime++;
		TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
			// True if any thread of the group is queued, is running, or has run since its mark was
			// last cleared.
			bool awake = false;
			TAILQ_FOREACH(td, &kg->kg_threads, td_kglist) {
				struct kse *ke = td->td_kse;
				if (ke->ke_state == KES_ONRUNQ) {
					td->td_flags &= ~TDF_DIDRUN;
					awake = true;
				} else if (TD_IS_RUNNING(td)) {
					awake = true;
				} else if (td->td_flags & TDF_DIDRUN) {
					// This thread is asleep now but ran since the last pass. Clearing the mark
					// means it counts as idle next time unless it runs again.
					td->td_flags &= ~TDF_DIDRUN;
					awake = true;
				}
				// Fades the old share and adds the new ticks scaled to 100 a second. With FSHIFT
				// at 11, a thread that never stops settles at full scale: 2048 * 1948 / 2048 is
				// 1948, plus 100 is 2048 again.
				ke->ke_pctcpu = (ke->ke_pctcpu * ccpu) >> FSHIFT;
				if (ke->ke_cpticks != 0) {
					ke->ke_pctcpu += realstathz == 100
							     ? ke->ke_cpticks
							     : ke->ke_cpticks * 100 / realstathz;
					ke->ke_cpticks = 0;
				}
			}
			if (awake) {
				// Makes up the decay for the passes that were skipped, and must run before the
				// sleep time is cleared, since it works from that time.
				if (kg->kg_slptime > 1)
					updatepri(kg);
				kg->kg_slptime = 0;
			} else {
				kg->kg_slptime++;
			}
			// A group asleep for more than one pass is left alone; updatepri applies the missed
			// decay in one go when it wakes. That spares work for idle processes.
			if (kg->kg_slptime > 1)
				continue;
			kg->kg_estcpu = sched_decay(loadfac, kg->kg_estcpu);
			resetpriority(kg);
			TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
				resetpriority_thread(td, kg);
		}
		mtx_unlock_spin(&sched_lock);
	}
	sx_sunlock(&allproc_lock);
}

void sched_wakeup(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;

	// Same catch-up as in schedcpu, done here so that the thread is queued with its improved
	// priority and not the one it went to sleep with.
	if (kg->kg_slptime > 1) {
		updatepri(kg);
		resetpriority(kg);
	}
	kg->kg_slptime = 0;
	setrunqueue(td, 0);
}

void sched_lend_prio(struct thread *td, u_char prio)
{
	// The flag tells sched_prio that td_priority is borrowed. td_base_pri is left alone, so
	// sched_unlend_prio can find the way back.
	td->td_flags |= TDF_BORROWING;
	sched_priority(td, prio);
}

void sched_prio(struct thread *td, u_char prio)
{
	u_char oldprio;

	// The base is recorded even when the lent priority stays in force. With 100 lent and 180 asked
	// for, the thread stays at 100 and the 180 waits in td_base_pri.
	td->td_base_pri = prio;
	// A lent priority that is better stays.
	if ((td->td_flags & TDF_BORROWING) && td->td_priority < prio)
		return;
	oldprio = td->td_priority;
	sched_priority(td, prio);
	// A thread blocked on a lock is ordered among the waiters by priority, so the turnstile is
	// told once the new value is in place. It gets the old one to compare with.
	if (TD_ON_LOCK(td) && oldprio != prio)
		turnstile_adjust(td, oldprio);
}

void sched_unlend_prio(struct thread *td, u_char prio)
{
	u_char base = td->td_base_pri;

	// For a time-sharing thread the group's user priority is the current figure; the stored base
	// may date from before the last recomputation.
	if (base >= PRI_MIN_TIMESHARE && base <= PRI_MAX_TIMESHARE)
		base = td->td_ksegrp->kg_user_pri;
	// What is still lent is no better than the thread's own priority, so the loan ends. The flag
	// has to be cleared before sched_prio, which would otherwise keep the better borrowed value
	// and return.
	if (prio >= base) {
		td->td_flags &= ~TDF_BORROWING;
		sched_prio(td, base);
	} else {
		sched_lend_prio(td, prio);
	}
}

void sched_userret(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;

	// Compared without the lock, so the common return to user mode, with nothing to change, does
	// not pay for it. The fields can be written directly because the thread is running and on no
	// queue.
	if (td->td_priority != kg->kg_user_pri) {
		mtx_lock_spin(&sched_lock);
		td->td_priority = kg->kg_user_pri;
		td->td_base_pri = kg->kg_user_pri;
		mtx_unlock_spin(&sched_lock);
	}
}

// --- Queues and switching.

void sched_add(struct thread *td, int flags)
{
	struct kse *ke = td->td_kse;

	ke->ke_runq = &runq;
	// If the thread took the processor at once it must not be queued or counted here; sched_switch
	// does the counting for a successor it is given. A yielding thread skips the attempt, since it
	// is already inside a switch.
	if ((flags & SRQ_YIELDING) == 0 && maybe_preempt(td))
		return;
	if (!noload(td))
		sched_tdcnt++;
	slot_use(td->td_ksegrp);
	runq_add(ke->ke_runq, ke, flags);
	ke->ke_state = KES_ONRUNQ;
	maybe_resched(td);
}

// Exact reverse of the queueing half of sched_add. It needs ke_runq as sched_add left it.
void sched_rem(struct thread *td)
{
	struct kse *ke = td->td_kse;

	if (!noload(td))
		sched_tdcnt--;
	slot_release(td->td_ksegrp);
	runq_remove(ke->ke_runq, ke);
	ke->ke_state = KES_THREAD;
}

struct kse *sched_choose(void)
{
	struct kse *ke = runq_choose(&runq);

	if (ke != nullptr) {
		// The load and the group's slot are left as they are: the thread goes from queued to
		// running and keeps both. Null means that the queue was empty.
		runq_remove(&runq, ke);
		ke->ke_state = KES_THREAD;
	}
	return ke;
}

// Called by td with sched_lock held; returns only when td runs again. newtd, if given, must be on
// no run queue and not yet counted, for its slot and load are taken here.
void sched_switch(struct thread *td, struct thread *newtd, int flags)
{
	struct ksegrp *kg = td->td_ksegrp;
	struct proc *p = td->td_proc;

	mtx_assert(&sched_lock, MA_OWNED);
	if (!noload(td))
		sched_tdcnt--;

	// Follow-on: hand the rest of the quantum to a sibling thread.
	if (sched_followon && (p->p_flag & P_HADTHREADS) && newtd == nullptr &&
	    (flags & SW_VOL)) {
		// The thread's own group is tried first, then the other groups of the process.
		if ((newtd = TAILQ_FIRST(&kg->kg_runq)) != nullptr) {
			sched_kgfollowons++;
		} else {
			struct ksegrp *kg2;
			TAILQ_FOREACH(kg2, &p->p_ksegrps, kg_ksegrp)
				if ((newtd = TAILQ_FIRST(&kg2->kg_runq)) != nullptr)
					break;
			if (newtd != nullptr)
				sched_pfollowons++;
		}
		// Taking the sibling off the queue makes it equal to a successor given by the caller, so
		// the common code below can count it.
		if (newtd != nullptr)
			remrunqueue(newtd);
	}
	// A pending request to reschedule moves to the successor, because the flag is cleared on td
	// just below and would be lost.
	if (newtd != nullptr)
		newtd->td_flags |= (td->td_flags & TDF_NEEDRESCHED);

	td->td_lastcpu = td->td_oncpu;
	td->td_flags &= ~TDF_NEEDRESCHED;
	td->td_owepreempt = 0;
	td->td_oncpu = NOCPU;

	// The idle thread is never queued and holds no slot; it is only marked as able to run.
	if (td->td_flags & TDF_IDLETD) {
		TD_SET_CAN_RUN(td);
	} else {
		// The slot is released before the thread is queued again, since sched_add takes one anew;
		// the load count above follows the same pattern.
		slot_release(kg);
		if (TD_IS_RUNNING(td)) {
			// SRQ_YIELDING stops sched_add from trying to preempt, which would start a second
			// switch inside this one.
			setrunqueue(td, (flags & SW_PREEMPT)
					    ? SRQ_OURSELF | SRQ_YIELDING | SRQ_PREEMPTED
					    : SRQ_OURSELF | SRQ_YIELDING);
		} else if ((p->p_flag & P_HADTHREADS) &&
			   (newtd == nullptr || newtd->td_ksegrp != kg)) {
			// td is going to sleep, so its slot is free for another thread of the group. If newtd
			// is of the same group it takes that slot itself, and nothing is filled.
			slot_fill(kg);
		}
	}
	if (newtd != nullptr) {
		slot_use(newtd->td_ksegrp);
		newtd->td_flags |= TDF_DIDRUN;
		TD_SET_RUNNING(newtd);
		newtd->td_sched_tick = ticks;
		sched_rqdelay_check(newtd);
		if (!noload(newtd))
			sched_tdcnt++;
	} else {
		newtd = choosethread();
	}
	// choosethread may pick td again; then there is nothing to switch and no trace record.
	if (newtd != td) {
		if (pusage_tr_on)
			pusage_trace(td);
		cpu_switch(td, newtd);
	}
	// sched_lock was held across the switch; it is ours now.
	sched_lock.mtx_lock = (uintptr_t)td;
	// Reached when td is resumed, possibly long after the call, so the processor number is read
	// now and replaces NOCPU.
	td->td_oncpu = (u_char)PCPU_GET(cpuid);
}

// --- Restricted time-sharing.

// A full table refuses: forgetting the entries would leave their groups
// capped with nothing to refresh or expire them.
int restricted_timeshare_ksegrp_add(struct ksegrp *kg)
{
	if (restricted_timeshare_ksegrp_cnt >= RESTRICTED_TIMESHARE_MAX) {
		kern_log(LOG_ERR, "%s: used all restricted timeshare ksegrp entries\n",
			 "restricted_timeshare_ksegrp_add");
		return ENOSPC;
	}
	restricted_timeshare_ksegrp[restricted_timeshare_ksegrp_cnt++] = kg;
	return 0;
}

void restricted_timeshare_ksegrp_remove(struct ksegrp *kg)
{
	for (int i = 0; i < restricted_timeshare_ksegrp_cnt; i++)
		if (restricted_timeshare_ksegrp[i] == kg) {
			// The last entry fills the hole. Removing A from A, B, C leaves C, B with a count of
			// 2; a group that is not listed changes nothing.
			restricted_timeshare_ksegrp[i] =
			    restricted_timeshare_ksegrp[--restricted_timeshare_ksegrp_cnt];
			return;
		}
}

void restricted_timeshare_calc_sched_clock_counts(void)
{
	if (restricted_timeshare_not_allow_pct == 100) {
		restricted_timeshare_currently_allowed = 0;
		return;
	}
	// Multiplying before dividing keeps the precision. The sysctl limits, at most 100 percent of
	// 60000 ms, keep the product well inside 32 bits.
	restricted_timeshare_allow_msec =
	    (100 - restricted_timeshare_not_allow_pct) * restricted_timeshare_cycle_msec / 100;
	restricted_timeshare_disallow_msec =
	    restricted_timeshare_not_allow_pct * restricted_timeshare_cycle_msec / 100;
}

void sched_reschedule_restricted_timeshare(void)
{
	int now = uptime_sec();

	mtx_lock_spin(&sched_lock);
	for (int i = 0; i < restricted_timeshare_ksegrp_cnt;) {
		struct ksegrp *kg = restricted_timeshare_ksegrp[i];
		// A cap must be renewed by writing the set sysctl again. With a refresh at second 100 and
		// a limit of 10 seconds, the group survives second 110 and expires at 111.
		if (kg->kg_pri_max != 0 &&
		    kg->kg_refresh_time + (int)restricted_timeshare_watchdog_secs < now) {
			restricted_timeshare_watchdog_timeouts++;
			kg->kg_pri_max = 0;
			kg->kg_refresh_time = 0;
		}
		if (kg->kg_pri_max == 0) {
			// The index stays put after a removal, because the entry moved into this place has not
			// been looked at yet.
			restricted_timeshare_ksegrp[i] =
			    restricted_timeshare_ksegrp[--restricted_timeshare_ksegrp_cnt];
			continue;
		}
		resetpriority(kg);
		struct thread *td;
		// Queued threads are moved to the queue for the new priority at once. A running thread
		// takes the new user priority from the group on its way back to user mode.
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
			if (td->td_kse->ke_state == KES_ONRUNQ)
				resetpriority_thread(td, kg);
		i++;
	}
	mtx_unlock_spin(&sched_lock);
}

// Splits "name:pid:group" in place by overwriting the colons, so str must be writable and name
// points into it. For "sh:42:10" the results are "sh", 42 and 10. name is set only on success,
// while pid may already be written when group fails to parse.
int sched_parse_set_timeshare_arg(char *str, char **name, u_int *pid, u_int *group)
{
	char *c1, *c2;

	if (str == nullptr || *str == '\0')
		return EINVAL;
	if ((c1 = strchr(str, ':')) == nullptr)
		return EINVAL;
	*c1++ = '\0';
	if ((c2 = strchr(c1, ':')) == nullptr)
		return EINVAL;
	*c2++ = '\0';
	if (sscanf(c1, "%u", pid) != 1 || sscanf(c2, "%u", group) != 1)
		return EINVAL;
	*name = str;
	return 0;
}

void tarno_rqdelay_message(struct thread *td)
{
	char buf[256];
	int tol = td->td_proc->p_runq_tolerance;

	// Formatted once, so that the console line and the panic message carry the same figures.
	snprintf(buf, sizeof(buf),
		 "TARNO-RQDelay %p - Ticks=%d setrq=%d Tolerance=%d Delay=%d\n",
		 (void *)td, ticks, td->td_runq_tick, tol, ticks - td->td_runq_tick);
	printf("%s", buf);
	if (panic_on_delay)
		panic("%s", buf);
}

void sched_rqdelay_check(struct thread *td)
{
	int tol = td->td_proc->p_runq_tolerance;

	td->td_sched_tick = ticks;
	// A tolerance of 0 switches the report off. With 5, a thread queued at tick 100 is reported if
	// it runs at 106 but not at 105.
	if (tol != 0 && ticks - td->td_runq_tick > tol)
		tarno_rqdelay_message(td);
}

// One record of the processor-usage trace for the outgoing thread.
void pusage_trace(struct thread *td)
{
	struct timeval now;

	// microtime is weak; without it the trace falls back to time since boot.
	if (microtime != nullptr)
		microtime(&now);
	else
		microuptime(&now);
	temp_mtime = now;
	used_mtime.tv_sec = now.tv_sec - old_mtime.tv_sec;
	used_mtime.tv_usec = now.tv_usec - old_mtime.tv_usec;
	// Borrows a second: from 10.900000 to 12.100000 the raw difference is 2 s and -800000 us,
	// which becomes 1 s and 200000 us.
	if (used_mtime.tv_usec < 0) {
		used_mtime.tv_sec--;
		used_mtime.tv_usec += 1000000;
	}
	// Moved on before any early return, so a switch that leaves no record still starts a new
	// interval.
	old_mtime = now;
	struct pu_tr_buf *b = &pu_tr_pool[pu_pool_idx];
	if (b->buf == nullptr) {
		pu_pool_idx = 0;
		return;
	}
	if ((u_int)used_mtime.tv_usec < pusage_trace_threshold_usec)
		return;
	uint8_t *rec = (uint8_t *)b->buf + PU_TR_RECSIZE * pu_tr_idx;
	// The record layout is fixed for its reader: six 32-bit words, then the command name from byte
	// 24.
	int32_t w[6] = {now.tv_sec, now.tv_usec, used_mtime.tv_sec,
			used_mtime.tv_usec, td->td_proc->p_pid, td->td_tid};
	memcpy(rec, w, sizeof(w));
	// Padded with zeros, so that a short name does not run into what an
	// earlier record left; the last byte stays the consumer's.
	strncpy((char *)rec + 24, td->td_proc->p_comm, 19);
	// The buffer is full. Filling moves to the other one, or starts over in the first if there is
	// no second, and whoever waits in wait_for_pusage_data_transfer is woken.
	if (++pu_tr_idx >= b->nrec) {
		pu_tr_idx = 0;
		pu_pool_idx = (pu_pool_idx == 1 || pu_tr_pool[1].buf == nullptr) ? 0 : 1;
		pusage_buf_transfer_start = 1;
		wakeup(&pusage_buf_transfer_start);
	}
}
static_assert(6 * 4 + 20 == PU_TR_RECSIZE);

// Trace hooks offered to modules.
int is_pusage_trace_on(void) { return pusage_tr_on; }
void set_pusage_trace(int on) { pusage_tr_on = on; }
void set_pusage_trace_threshold(u_int usec) { pusage_trace_threshold_usec = usec; }
u_int get_pusage_trace_threshold(void) { return pusage_trace_threshold_usec; }
int wait_for_pusage_data_transfer(void)
{
	// Sleeps without a timeout until the next wakeup on this address, sent by a full buffer or by
	// start_pusage_data_transfer.
	return msleep(&pusage_buf_transfer_start, nullptr, 76, "pu-xfr-wait", 0);
}
void start_pusage_data_transfer(void)
{
	pusage_buf_transfer_start = 1;
	wakeup(&pusage_buf_transfer_start);
}

// --- sysctl.

static int sysctl_kern_quantum(SYSCTL_HANDLER_ARGS)
{
	// tick is the length of a clock tick in microseconds: at hz 1000, 100 ticks are shown as
	// 100000.
	int error, new_val = sched_quantum * tick;

	error = sysctl_handle_int(oidp, &new_val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Anything below one tick would round down to a quantum of 0. Above that, the fraction is
	// dropped: 2500 us becomes 2 ticks.
	if (new_val < tick)
		return EINVAL;
	sched_quantum = new_val / tick;
	hogticks = 2 * sched_quantum;
	return 0;
}

static int rt_set_uint(struct sysctl_req *req, struct sysctl_oid *oidp,
		       u_int *var, u_int lo, u_int hi)
{
	// The new value lands in a copy and is checked before it is stored, so a refused write leaves
	// the variable alone. A plain read returns before the check.
	u_int v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);

	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < lo || v > hi)
		return EINVAL;
	*var = v;
	return 0;
}

int sysctl_kern_restricted_timeshare_cycle_msec(SYSCTL_HANDLER_ARGS)
{
	// The upper bound ties the cycle to the watchdog, whose deadline is only tested when the phase
	// changes.
	int error = rt_set_uint(req, oidp, &restricted_timeshare_cycle_msec, 100,
				restricted_timeshare_watchdog_secs * 1000);
	if (error == 0 && req->newptr != nullptr)
		restricted_timeshare_calc_sched_clock_counts();
	return error;
}

int sysctl_kern_restricted_timeshare_not_allow_pct(SYSCTL_HANDLER_ARGS)
{
	int error = rt_set_uint(req, oidp, &restricted_timeshare_not_allow_pct, 10, 100);
	if (error == 0 && req->newptr != nullptr)
		restricted_timeshare_calc_sched_clock_counts();
	return error;
}

int sysctl_kern_restricted_timeshare_watchdog_secs(SYSCTL_HANDLER_ARGS)
{
	return rt_set_uint(req, oidp, &restricted_timeshare_watchdog_secs, 1, 60);
}

int sysctl_kern_restricted_timeshare_set_pid_pri_group(SYSCTL_HANDLER_ARGS)
{
	char buf[81];
	char *name;
	u_int pid, group;
	struct proc *p;
	struct ksegrp *kg;
	int error, need;

	if (req->newptr == nullptr)
		return 0;
	// Leaves room in the 81 bytes for the terminating null, which the written data need not
	// contain.
	if (req->newlen > 80)
		return EINVAL;
	error = SYSCTL_IN(req, buf, req->newlen);
	if (error != 0)
		return EINVAL;
	buf[req->newlen] = '\0';
	if (sched_parse_set_timeshare_arg(buf, &name, &pid, &group) != 0)
		return EINVAL;
	if (group > 10 || pid < 1 || pid > 99999)
		return EINVAL;
	if ((p = pfind((pid_t)pid)) == nullptr)
		return EINVAL;
	// The name must match as well as the pid, so that a reused pid does not put some other process
	// into the restricted class. pfind returned the process locked, so every way out from here
	// unlocks it.
	if (strcmp(p->p_comm, name) != 0) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	mtx_lock_spin(&sched_lock);
	// Room for every new entry first, so that a refusal changes nothing.
	need = 0;
	// Only groups without a cap need a new entry; capped ones are already listed and are just
	// refreshed. The count stays valid because sched_lock is held until the entries are made.
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp)
		if (kg->kg_pri_class == PRI_TIMESHARE && group != 0 && kg->kg_pri_max == 0)
			need++;
	if (restricted_timeshare_ksegrp_cnt + need > RESTRICTED_TIMESHARE_MAX) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		kern_log(LOG_ERR, "%s: used all restricted timeshare ksegrp entries\n",
			 "restricted_timeshare_ksegrp_add");
		return ENOSPC;
	}
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
		if (kg->kg_pri_class != PRI_TIMESHARE)
			continue;
		if (group == 0) {
			kg->kg_pri_max = 0;
			kg->kg_refresh_time = 0;
			restricted_timeshare_ksegrp_remove(kg);
		} else {
			// Tested before the cap is set below; the other way round the group would never be
			// listed.
			if (kg->kg_pri_max == 0)
				(void)restricted_timeshare_ksegrp_add(kg);
			// Group 10 gives 183, the best, and group 1 gives 219. Each group down is 4 worse,
			// which is one run queue.
			kg->kg_pri_max = (u_char)(183 + 4 * (10 - group));
			kg->kg_refresh_time = uptime_sec();
		}
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

int sysctl_kern_restricted_timeshare_show_pid_pri_group(SYSCTL_HANDLER_ARGS)
{
	constexpr size_t SZ = 11110;
	// Allocated before the spin lock is taken, because M_WAITOK may sleep.
	char *buf = (char *)malloc(SZ, M_TEMP, M_WAITOK);
	size_t len = 0;
	char line[200];

	if (buf == nullptr)
		return 0;
	// A line that does not fit is left out whole, so the output never ends in the middle of a row.
	auto put = [&](int n) {
		if (n > 0 && len + (size_t)n < SZ) {
			memcpy(buf + len, line, (size_t)n);
			len += (size_t)n;
		}
	};
	mtx_lock_spin(&sched_lock);
	put(snprintf(line, sizeof(line), "\nrestricted-currently-allowed=%d ksegrpcnt=%2d\n",
		     (int)restricted_timeshare_currently_allowed,
		     restricted_timeshare_ksegrp_cnt));
	bool header = false;
	for (int i = 0; i < restricted_timeshare_ksegrp_cnt; i++) {
		struct ksegrp *kg = restricted_timeshare_ksegrp[i];
		struct thread *td;
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist) {
			if (kg->kg_pri_max == 0)
				break;
			// The column titles appear only once there is a row to put under them.
			if (!header) {
				header = true;
				put(snprintf(line, sizeof(line),
					     "%-30s %10s %10s %10s %10s %10s %10s %10s\n",
					     "process name", "pid", "p_nice", "kgpricl",
					     "kguserpri", "kgprimax", "tdbasepri", "tdpri"));
			}
			struct proc *p = kg->kg_proc;
			put(snprintf(line, sizeof(line),
				     "%-30s %10d %10d %10d %10d %10d %10d %10d\n",
				     p->p_comm, p->p_pid, p->p_nice, kg->kg_pri_class,
				     kg->kg_user_pri, kg->kg_pri_max, td->td_base_pri,
				     td->td_priority));
		}
	}
	// The lock is dropped before the copy to the caller, which may fault on user memory and sleep.
	mtx_unlock_spin(&sched_lock);
	(void)SYSCTL_OUT(req, buf, len);
	free(buf, M_TEMP);
	return 0;
}

} // extern "C"

SYSCTL_NODE(_kern, OID_AUTO, sched, CTLFLAG_RD, nullptr, "Scheduler");
SYSCTL_STRING(_kern_sched, OID_AUTO, name, CTLFLAG_RD, (void *)"4BSD", 0,
	      "Scheduler name");
SYSCTL_PROC(_kern_sched, OID_AUTO, quantum, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_quantum, "I", "Roundrobin scheduling quantum in microseconds");
SYSCTL_INT(_kern_sched, OID_AUTO, followon, CTLFLAG_RW, &sched_followon, 0,
	   "allow threads to share a quantum");
SYSCTL_INT(_kern_sched, OID_AUTO, pfollowons, CTLFLAG_RD, &sched_pfollowons, 0,
	   "number of followons done to a different ksegrp");
SYSCTL_INT(_kern_sched, OID_AUTO, kgfollowons, CTLFLAG_RD, &sched_kgfollowons, 0,
	   "number of followons done in a ksegrp");
SYSCTL_INT(_kern, OID_AUTO, ccpu, CTLFLAG_RD, &ccpu, 0, nullptr);
SYSCTL_INT(_kern_sched, OID_AUTO, preemption, CTLFLAG_RD, &kern_sched_preemption, 0,
	   "Kernel preemption enabled");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_skip, CTLFLAG_RD,
	   &ithread_preemption_skip, 0, "ithread-initiated preemption skipped");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_cnt, CTLFLAG_RD,
	   &ithread_preemption_cnt, 0, "ithread-initiated preemption");
SYSCTL_INT(_kern_sched, OID_AUTO, runq_user, CTLFLAG_RW, &runq_user, 0, nullptr);

SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_cycle_msec,
	    CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_restricted_timeshare_cycle_msec, "IU",
	    "set duration of restricted timeshare scheduling cycle in msec");
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_not_allow_pct,
	    CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_restricted_timeshare_not_allow_pct, "IU",
	    "pct of kern.restricted_timeshare_cycle_msec where restriction is not "
	    "allowed");
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_watchdog_secs,
	    CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
	    sysctl_kern_restricted_timeshare_watchdog_secs, "IU",
	    "restricted timeshare processes must refresh before "
	    "restricted_timeshare_watchdog_secs elapses or they will revert to "
	    "normal scheduling");
SYSCTL_UINT(_kern, OID_AUTO, restricted_timeshare_watchdog_timeouts, CTLFLAG_RD,
	    &restricted_timeshare_watchdog_timeouts, 0,
	    "number of times kernel detected restricted timeshare timeout");
// Writing the same value again is how a process keeps its cap alive, since each write renews
// kg_refresh_time.
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_set_pid_pri_group,
	    CTLTYPE_STRING | CTLFLAG_WR | CTLFLAG_SKIP, nullptr, 0,
	    sysctl_kern_restricted_timeshare_set_pid_pri_group, "A",
	    "Priority group range is 0-10. 10 corresponds to highest scheduling "
	    "priority - restriction to highest scheduling priority run queue. Each "
	    "lower value from 10 to 1 corresponds to 1 lower priority scheduling "
	    "run queue. 0 corresponds to default scheduling.");
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_show_pid_pri_group,
	    CTLTYPE_STRING | CTLFLAG_RD | CTLFLAG_SKIP, nullptr, 0,
	    sysctl_kern_restricted_timeshare_show_pid_pri_group, "A",
	    "show processes using restricted timeshare priority groups");
