// Kernel processes, sleeping and waking, switching and the scheduler on
// the real machine: threads really switch through cpu_switch here.
//
// Start-up is still "cold" when the tests run (nothing has cleared it
// yet) and preemption is off until the platform turns it on, so the cases
// set what they need and restore it. No clock ticks yet: nothing here
// waits for time to pass.

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/md_var.h"
#include "i386/include/pcb.h"

namespace {

// Warm start-up for the length of a case.
struct Warm {
	int cold_was = cold;
	int preempt_was = kern_sched_preemption;
	Warm(int preempt = 0)
	{
		cold = 0;
		kern_sched_preemption = preempt;
	}
	~Warm()
	{
		cold = cold_was;
		kern_sched_preemption = preempt_was;
	}
};

struct thread *first_thread(struct proc *p) { return TAILQ_FIRST(&p->p_threads); }

// A stopped kernel process at priority pri, queued by go().
struct proc *spawn(void (*fn)(void *), void *arg, u_char pri, const char *name)
{
	struct proc *p = nullptr;
	if (kthread_create(fn, arg, &p, RFSTOPPED, 0, "%s", name) != 0)
		return nullptr;
	struct thread *td = first_thread(p);
	mtx_lock_spin(&sched_lock);
	td->td_base_pri = td->td_priority = pri;
	mtx_unlock_spin(&sched_lock);
	return p;
}

void go(struct proc *p)
{
	mtx_lock_spin(&sched_lock);
	setrunqueue(first_thread(p), 0);
	mtx_unlock_spin(&sched_lock);
}

// Sleeps until *flag reaches want; the threads that change it wake it.
void wait_for(volatile int *flag, int want)
{
	while (*flag < want)
		msleep((void *)flag, nullptr, 0, "ktwait", 0);
}

// The current thread gives up the processor and stays runnable.
void yield_cpu()
{
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

// --- Ping-pong through msleep/wakeup.

constexpr int ROUNDS = 3000;

struct PingPong {
	struct mtx m;
	volatile int turn;
	int count[2];
	int out_of_turn;
	int rts_lost;        // the request word was not ours after a switch
	int rts_inherited;   // a new thread started with someone's word
	volatile int done;
};
PingPong pp;
char rts_token[2];

void pp_side(int i)
{
	if (PCPU_GET(rts_req) != nullptr)
		pp.rts_inherited++;
	PCPU_SET(rts_req, &rts_token[i]);
	mtx_lock(&pp.m);
	for (int k = 0; k < ROUNDS; k++) {
		while (pp.turn != i) {
			msleep((void *)&pp.turn, &pp.m, 0, "pingpong", 0);
			if (PCPU_GET(rts_req) != &rts_token[i])
				pp.rts_lost++;
		}
		if (pp.count[i] != (i == 0 ? pp.count[1] : pp.count[0] - 1))
			pp.out_of_turn++;
		pp.count[i]++;
		pp.turn = 1 - i;
		wakeup((void *)&pp.turn);
	}
	pp.done = pp.done + 1;
	wakeup((void *)&pp.done);
	mtx_unlock(&pp.m);
	PCPU_SET(rts_req, nullptr);
	kthread_exit(0);
}
void pp_a(void *) { pp_side(0); }
void pp_b(void *) { pp_side(1); }

// --- Preemption.

volatile int hi_ran;
void hi_body(void *)
{
	hi_ran = 1;
	kthread_exit(0);
}

// --- Giant across a sleep.

struct GiantCase {
	volatile int seen_free; // Giant was free while the sleeper slept
	volatile int done;
	struct mtx interlock;
};
GiantCase gc;

void giant_body(void *)
{
	gc.seen_free = mtx_owner(&Giant) == nullptr;
	mtx_lock(&Giant);
	mtx_unlock(&Giant);
	mtx_lock(&gc.interlock);
	gc.done = 1;
	wakeup((void *)&gc.done);
	mtx_unlock(&gc.interlock);
	kthread_exit(0);
}

// --- Idle.

volatile int idle_hook_ran;
volatile struct thread *idle_hook_td;
void (*saved_idle_hook)(void);
void idle_test_hook(void)
{
	idle_hook_ran = idle_hook_ran + 1;
	idle_hook_td = curthread;
	wakeup((void *)&idle_hook_ran);
}

void exit_body(void *) { kthread_exit(0); }

volatile int returned_body_ran;
void returning_body(void *arg)
{
	returned_body_ran = (int)(uintptr_t)arg;
}

int sysctl_int(const char *name, int *old, const int *newp)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(curthread, name, old, old ? &len : nullptr,
				   (void *)newp, newp ? sizeof(int) : 0, nullptr, 0);
}

int sysctl_str(const char *name, const char *s)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, (void *)s,
				   strlen(s), nullptr, 0);
}

bool msgbuf_has(const char *want)
{
	size_t size = msgbufp->msg_size + 16, ret = 0;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK);
	bool found = false;
	if (kernel_sysctlbyname(curthread, "kern.msgbuf", buf, &size, nullptr, 0,
				&ret, 0) == 0) {
		size_t wl = strlen(want);
		for (size_t i = 0; i + wl <= ret && !found; i++)
			found = memcmp(buf + i, want, wl) == 0;
	}
	free(buf, M_TEMP);
	return found;
}

} // namespace

KTEST(sched_kthread_create)
{
	Warm w;
	struct proc *p = nullptr;
	KT_REQUIRE(kthread_create(exit_body, nullptr, &p, RFSTOPPED, 0,
				  "kt%s-%d-%s", "create", 42,
				  "a-name-longer-than-nineteen") == 0);
	KT_REQUIRE(p != nullptr);
	KT_CHECK_STREQ(p->p_comm, "ktcreate-42-a-name-");
	KT_CHECK_EQ(strlen(p->p_comm), MAXCOMLEN);
	KT_CHECK_EQ(p->p_flag & (P_KTHREAD | P_SYSTEM), P_KTHREAD | P_SYSTEM);
	KT_CHECK(p->p_pid > 0 && p->p_pid != proc0.p_pid);
	KT_CHECK(p->p_pptr == &proc0);
	struct thread *td = first_thread(p);
	KT_CHECK_EQ(td->td_state, TDS_CAN_RUN);  // stopped: not queued
	KT_CHECK(td->td_kse != nullptr && td->td_kse->ke_thread == td);
	KT_CHECK_EQ((uintptr_t)td->td_pcb,
		    td->td_kstack + td->td_kstack_pages * PAGE_SIZE - 624);
	KT_CHECK_EQ((uintptr_t)td->td_frame, (uintptr_t)td->td_pcb - 88);
	KT_CHECK_EQ((uintptr_t)td->td_pcb % 16, 0);
	KT_CHECK_EQ(td->td_md.md_spinlock_count, 1);
	KT_CHECK_EQ(td->td_md.md_saved_flags, 0x202);
	pid_t pid = p->p_pid;
	struct proc *found = pfind(pid);
	KT_CHECK(found == p);
	if (found != nullptr)
		PROC_UNLOCK(found);

	// It runs once queued and leaves the tables when it exits.
	go(p);
	yield_cpu();
	for (int i = 0; i < 10 * hz && pid_exists(pid); i++)
		pause("ktkx", 1);
	KT_CHECK(pfind(pid) == nullptr);

	// A body that returns is reported and its process ends.
	returned_body_ran = 0;
	KT_REQUIRE(kthread_create(returning_body, (void *)7, &p, 0, 0, "ktret") == 0);
	pid = p->p_pid;
	yield_cpu();
	for (int i = 0; i < 10 * hz && pid_exists(pid); i++)
		pause("ktkx", 1);
	KT_CHECK_EQ(returned_body_ran, 7);
	KT_CHECK(pfind(pid) == nullptr);
	char line[80];
	snprintf(line, sizeof(line),
		 "Kernel thread \"ktret\" (pid %d) exited prematurely.", pid);
	KT_CHECK(msgbuf_has(line));
}

KTEST(sched_pingpong_msleep_wakeup)
{
	Warm w;
	memset(&pp, 0, sizeof(pp));
	mtx_init(&pp.m, "kt pingpong", nullptr, MTX_DEF);
	char mine;
	PCPU_SET(rts_req, &mine);
	struct proc *a = spawn(pp_a, nullptr, 100, "kt ping");
	struct proc *b = spawn(pp_b, nullptr, 100, "kt pong");
	KT_REQUIRE(a != nullptr && b != nullptr);
	go(a);
	go(b);
	mtx_lock(&pp.m);
	while (pp.done < 2)
		msleep((void *)&pp.done, &pp.m, 0, "ppwait", 0);
	mtx_unlock(&pp.m);
	KT_CHECK_EQ(pp.count[0], ROUNDS);
	KT_CHECK_EQ(pp.count[1], ROUNDS);
	KT_CHECK_EQ(pp.out_of_turn, 0);
	KT_CHECK_EQ(pp.rts_lost, 0);
	KT_CHECK_EQ(pp.rts_inherited, 0);
	KT_CHECK(PCPU_GET(rts_req) == &mine);
	PCPU_SET(rts_req, nullptr);
	yield_cpu(); // let both finish exiting
	mtx_destroy(&pp.m);
}

// Who runs first when a better thread becomes runnable, by the running
// thread's priority, the newcomer's, whether it is an interrupt thread
// and whether the running thread holds Giant.
KTEST(sched_preemption_table)
{
	struct Case {
		u_char cur, pri;
		bool ithread, giant_held;
		bool preempts;
	} cases[] = {
	    {68, 40, false, false, true},    // interrupt band preempts
	    {68, 40, true, false, true},
	    {180, 40, true, true, false},    // Giant held: only a request
	    {180, 100, false, false, false}, // kernel band never preempts
	    {68, 66, false, false, false},   // nor outside the interrupt band
	    {68, 68, false, false, false},   // equal never preempts
	};
	Warm w(1);
	u_char pri0 = thread0.td_priority, base0 = thread0.td_base_pri;
	int giant_depth = 0;
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		giant_depth++;
	}
	for (auto &c : cases) {
		int skips = ithread_preemption_skip;
		hi_ran = 0;
		struct proc *p = spawn(hi_body, nullptr, c.pri, "kt hi");
		KT_REQUIRE(p != nullptr);
		if (c.ithread)
			first_thread(p)->td_pflags |= TDP_ITHREAD;
		if (c.giant_held)
			mtx_lock(&Giant);
		mtx_lock_spin(&sched_lock);
		sched_prio(&thread0, c.cur);
		thread0.td_flags &= ~TDF_NEEDRESCHED;
		setrunqueue(first_thread(p), 0);
		int ran_at_once = hi_ran;
		bool resched = thread0.td_flags & TDF_NEEDRESCHED;
		mtx_unlock_spin(&sched_lock);
		if (c.giant_held)
			mtx_unlock(&Giant);
		KT_CHECK_EQ(ran_at_once, c.preempts);
		if (!c.preempts && c.pri < c.cur)
			KT_CHECK(resched);
		KT_CHECK_EQ(ithread_preemption_skip - skips,
			    c.ithread && c.giant_held ? 1 : 0);
		// Let a thread that did not preempt run and finish.
		mtx_lock_spin(&sched_lock);
		sched_prio(&thread0, 200);
		mtx_unlock_spin(&sched_lock);
		for (int i = 0; i < 10 && !hi_ran; i++)
			yield_cpu();
		KT_CHECK(hi_ran);
		mtx_lock_spin(&sched_lock);
		sched_prio(&thread0, pri0);
		thread0.td_base_pri = base0;
		mtx_unlock_spin(&sched_lock);
		yield_cpu();
	}
	while (giant_depth-- > 0)
		mtx_lock(&Giant);
}

// A preemption wanted inside a critical section happens when the
// outermost section ends, not before.
KTEST(sched_preemption_waits_for_critical_exit)
{
	Warm w(1);
	hi_ran = 0;
	struct proc *p = spawn(hi_body, nullptr, 40, "kt crit");
	KT_REQUIRE(p != nullptr);
	critical_enter();
	critical_enter();
	go(p);
	KT_CHECK_EQ(hi_ran, 0);
	KT_CHECK(thread0.td_owepreempt);
	critical_exit();
	KT_CHECK_EQ(hi_ran, 0); // still inside the outer section
	critical_exit();
	KT_CHECK_EQ(hi_ran, 1);
	KT_CHECK_EQ(thread0.td_owepreempt, 0);
	KT_CHECK_EQ(thread0.td_critnest, 0);
	yield_cpu();
}

KTEST(sched_giant_released_across_sleep)
{
	struct {
		int extra_depth;
		bool pdrop;
	} cases[] = {{0, false}, {2, false}, {2, true}};
	Warm w;
	for (auto &c : cases) {
		memset((void *)&gc, 0, sizeof(gc));
		mtx_init(&gc.interlock, "kt giant interlock", nullptr, MTX_DEF);
		for (int i = 0; i < c.extra_depth; i++)
			mtx_lock(&Giant);
		KT_REQUIRE(mtx_owned(&Giant));
		u_int recurse = Giant.mtx_recurse;
		struct proc *p = spawn(giant_body, nullptr, 100, "kt giant");
		KT_REQUIRE(p != nullptr);
		go(p);
		mtx_lock(&gc.interlock);
		while (!gc.done) {
			msleep((void *)&gc.done, &gc.interlock, c.pdrop ? PDROP : 0,
			       "ktgiant", 0);
			if (c.pdrop) {
				KT_CHECK(!mtx_owned(&gc.interlock));
				mtx_lock(&gc.interlock);
			}
		}
		KT_CHECK(mtx_owned(&gc.interlock));
		mtx_unlock(&gc.interlock);
		KT_CHECK(gc.seen_free);
		KT_CHECK(mtx_owned(&Giant));
		KT_CHECK_EQ(Giant.mtx_recurse, recurse);
		for (int i = 0; i < c.extra_depth; i++)
			mtx_unlock(&Giant);
		yield_cpu();
		mtx_destroy(&gc.interlock);
	}
}

KTEST(sched_idle_thread_runs_when_nothing_else_can)
{
	struct thread *idle = PCPU_GET(idlethread);
	KT_REQUIRE(idle != nullptr);
	KT_CHECK_STREQ(idle->td_proc->p_comm, "idle");
	KT_CHECK_EQ(idle->td_priority, 255);
	KT_CHECK(idle->td_flags & TDF_IDLETD);
	KT_CHECK(idle->td_proc->p_flag & P_NOLOAD);
	KT_CHECK_EQ(idle->td_ksegrp->kg_pri_class, PRI_IDLE);
	KT_CHECK(idle->td_state != TDS_RUNQ);

	Warm w;
	int hlt_was = cpu_idle_hlt;
	saved_idle_hook = cpu_idle_hook;
	cpu_idle_hlt = 1;
	idle_hook_ran = 0;
	cpu_idle_hook = idle_test_hook;
	// Every other thread sleeps sooner or later; then only idle is left.
	wait_for(&idle_hook_ran, 1);
	cpu_idle_hook = saved_idle_hook;
	cpu_idle_hlt = hlt_was;
	KT_CHECK(idle_hook_td == idle);
	KT_CHECK(idle->td_state != TDS_RUNQ); // never queued
}

KTEST(sched_sysctl_nodes)
{
	char name[16];
	size_t len = sizeof(name);
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.sched.name", name, &len,
					nullptr, 0, nullptr, 0), 0);
	KT_CHECK_STREQ(name, "4BSD");

	int q0, v, q = sched_quantum, h = hogticks;
	KT_CHECK_EQ(sysctl_int("kern.sched.quantum", &q0, nullptr), 0);
	KT_CHECK_EQ(q0, sched_quantum * tick);
	v = tick - 1;
	KT_CHECK_EQ(sysctl_int("kern.sched.quantum", nullptr, &v), EINVAL);
	KT_CHECK_EQ(sched_quantum, q);
	v = 2 * tick;
	KT_CHECK_EQ(sysctl_int("kern.sched.quantum", nullptr, &v), 0);
	KT_CHECK_EQ(sched_quantum, 2);
	KT_CHECK_EQ(hogticks, 4);
	sched_quantum = q;
	hogticks = h;
	KT_CHECK_EQ(sysctl_int("kern.ccpu", &v, nullptr), 0);
	KT_CHECK_EQ(v, 1948);
	KT_CHECK_EQ(sysctl_int("kern.sched.preemption", &v, nullptr), 0);
	KT_CHECK_EQ(v, kern_sched_preemption);
}

KTEST(sched_restricted_timeshare_settings)
{
	struct {
		const char *node;
		int value, error;
	} cases[] = {
	    {"kern.restricted_timeshare_cycle_msec", 99, EINVAL},
	    {"kern.restricted_timeshare_cycle_msec", 10001, EINVAL},
	    {"kern.restricted_timeshare_not_allow_pct", 9, EINVAL},
	    {"kern.restricted_timeshare_not_allow_pct", 101, EINVAL},
	    {"kern.restricted_timeshare_watchdog_secs", 0, EINVAL},
	    {"kern.restricted_timeshare_watchdog_secs", 61, EINVAL},
	    {"kern.restricted_timeshare_cycle_msec", 2000, 0},
	};
	u_int cycle = restricted_timeshare_cycle_msec;
	for (auto &c : cases)
		KT_CHECK_EQ(sysctl_int(c.node, nullptr, &c.value), c.error);
	KT_CHECK_EQ(restricted_timeshare_allow_msec, 1700);
	KT_CHECK_EQ(restricted_timeshare_disallow_msec, 300);
	int v = (int)cycle;
	KT_CHECK_EQ(sysctl_int("kern.restricted_timeshare_cycle_msec", nullptr, &v), 0);
	KT_CHECK_EQ(restricted_timeshare_allow_msec, 850);
	KT_CHECK_EQ(restricted_timeshare_disallow_msec, 150);
}

KTEST(sched_restricted_timeshare_groups)
{
	Warm w;
	struct proc *p = spawn(exit_body, nullptr, 180, "ktrts");
	KT_REQUIRE(p != nullptr);
	struct ksegrp *kg = first_thread(p)->td_ksegrp;
	KT_REQUIRE(kg->kg_pri_class == PRI_TIMESHARE);
	int cnt = restricted_timeshare_ksegrp_cnt;
	char buf[80];
	struct {
		const char *fmt;
		int pid_delta; // added to the process's pid, or -1 for a literal
		int error;
		u_char pri_max;
	} cases[] = {
	    {"ktrts:%d:10", 0, 0, 183},
	    {"ktrts:%d:1", 0, 0, 219},
	    {"ktrtx:%d:5", 0, EINVAL, 219},    // another name
	    {"ktrts:%d:11", 0, EINVAL, 219},
	    {"ktrts:0:5", -1, EINVAL, 219},
	    {"ktrts:100000:5", -1, EINVAL, 219},
	    {"ktrts:%d", 0, EINVAL, 219},
	    {"ktrts:%d:x", 0, EINVAL, 219},
	    {"ktrts:%d:0", 0, 0, 0},
	};
	for (auto &c : cases) {
		snprintf(buf, sizeof(buf), c.fmt, p->p_pid + (c.pid_delta < 0 ? 0 : c.pid_delta));
		KT_CHECK_EQ(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf),
			    c.error);
		KT_CHECK_EQ(kg->kg_pri_max, c.pri_max);
		KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt + (c.pri_max ? 1 : 0));
	}

	char empty[1] = "";
	char *name;
	u_int pid, group;
	KT_CHECK_EQ(sched_parse_set_timeshare_arg(empty, &name, &pid, &group), EINVAL);

	// A full table refuses the request and changes nothing.
	static struct ksegrp fillers[RESTRICTED_TIMESHARE_MAX];
	int added = 0;
	mtx_lock_spin(&sched_lock);
	while (restricted_timeshare_ksegrp_cnt < RESTRICTED_TIMESHARE_MAX)
		KT_CHECK_EQ(restricted_timeshare_ksegrp_add(&fillers[added++]), 0);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_add(&fillers[0]), ENOSPC);
	mtx_unlock_spin(&sched_lock);
	snprintf(buf, sizeof(buf), "ktrts:%d:10", p->p_pid);
	KT_CHECK_EQ(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf), ENOSPC);
	KT_CHECK_EQ(kg->kg_pri_max, 0);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, RESTRICTED_TIMESHARE_MAX);
	mtx_lock_spin(&sched_lock);
	for (int i = 0; i < added; i++)
		restricted_timeshare_ksegrp_remove(&fillers[i]);
	mtx_unlock_spin(&sched_lock);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt);
	// With room again the same request succeeds.
	KT_CHECK_EQ(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf), 0);
	KT_CHECK_EQ(kg->kg_pri_max, 183);
	snprintf(buf, sizeof(buf), "ktrts:%d:0", p->p_pid);
	KT_CHECK_EQ(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf), 0);

	go(p);
	yield_cpu();
}

// A thread is reported when it waited on the run queue longer than its
// process's tolerance, not when it waited exactly that long.
KTEST(sched_runq_delay_report)
{
	struct proc *p = spawn(exit_body, nullptr, 100, "ktdelay");
	KT_REQUIRE(p != nullptr);
	struct thread *td = first_thread(p);
	p->p_runq_tolerance = 400;
	char want[120];
	const int waits[] = {400, 401};
	for (int waited : waits) {
		// The clock stands still while interrupts are off.
		register_t ef = intr_disable();
		int now = ticks;
		td->td_runq_tick = now - waited;
		sched_rqdelay_check(td);
		intr_restore(ef);
		snprintf(want, sizeof(want),
			 "TARNO-RQDelay %p - Ticks=%d setrq=%d Tolerance=400 Delay=%d",
			 (void *)td, now, now - waited, waited);
		KT_CHECK_EQ(msgbuf_has(want), waited > 400);
	}
	p->p_runq_tolerance = 0;
	Warm w;
	go(p);
	yield_cpu();
}

// The daemon's pass: a group not refreshed within the watchdog's seconds
// falls back to normal scheduling and is counted; a group whose cap was
// cleared leaves the table uncounted; a fresh group is capped only while
// the cap is allowed.
KTEST(sched_restricted_timeshare_daemon_pass)
{
	Warm w;
	struct proc *p = spawn(exit_body, nullptr, 180, "ktrtw");
	KT_REQUIRE(p != nullptr);
	struct ksegrp *kg = first_thread(p)->td_ksegrp;
	int cnt = restricted_timeshare_ksegrp_cnt;
	u_int timeouts = restricted_timeshare_watchdog_timeouts;
	u_int allowed_was = restricted_timeshare_currently_allowed;
	u_int estcpu_was = kg->kg_estcpu;
	char buf[80];
	snprintf(buf, sizeof(buf), "ktrtw:%d:10", p->p_pid);
	KT_REQUIRE(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf) == 0);

	// Worse than the cap: 180 + 240 / 8 = 210.
	mtx_lock_spin(&sched_lock);
	kg->kg_estcpu = 240;
	mtx_unlock_spin(&sched_lock);
	static struct ksegrp cleared;
	cleared = {};
	TAILQ_INIT(&cleared.kg_threads);
	mtx_lock_spin(&sched_lock);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_add(&cleared), 0);
	mtx_unlock_spin(&sched_lock);

	restricted_timeshare_currently_allowed = 1;
	sched_reschedule_restricted_timeshare();
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt + 1);
	KT_CHECK_EQ(restricted_timeshare_watchdog_timeouts, timeouts);
	KT_CHECK_EQ(kg->kg_user_pri, 183);
	restricted_timeshare_currently_allowed = 0;
	sched_reschedule_restricted_timeshare();
	KT_CHECK_EQ(kg->kg_user_pri, 210);
	KT_CHECK_EQ(kg->kg_pri_max, 183);

	// Refreshed within the watchdog's seconds is in time; older is not.
	struct timeval now;
	microuptime(&now);
	mtx_lock_spin(&sched_lock);
	kg->kg_refresh_time = now.tv_sec - (int)restricted_timeshare_watchdog_secs + 5;
	mtx_unlock_spin(&sched_lock);
	restricted_timeshare_currently_allowed = 1;
	sched_reschedule_restricted_timeshare();
	KT_CHECK_EQ(kg->kg_pri_max, 183);
	mtx_lock_spin(&sched_lock);
	kg->kg_refresh_time = now.tv_sec - (int)restricted_timeshare_watchdog_secs - 2;
	mtx_unlock_spin(&sched_lock);
	sched_reschedule_restricted_timeshare();
	KT_CHECK_EQ(restricted_timeshare_watchdog_timeouts, timeouts + 1);
	KT_CHECK_EQ(kg->kg_pri_max, 0);
	KT_CHECK_EQ(kg->kg_refresh_time, 0);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt);
	int v = 0;
	KT_CHECK_EQ(sysctl_int("kern.restricted_timeshare_watchdog_timeouts", &v, nullptr), 0);
	KT_CHECK_EQ((u_int)v, timeouts + 1);

	restricted_timeshare_currently_allowed = allowed_was;
	mtx_lock_spin(&sched_lock);
	kg->kg_estcpu = estcpu_was;
	mtx_unlock_spin(&sched_lock);
	go(p);
	yield_cpu();
}

// A group keeps its table entry, and so its watchdog, while one of its
// threads is left; its last thread takes it out.
KTEST(sched_restricted_group_leaves_the_table_with_its_last_thread)
{
	static struct proc fp;
	static struct ksegrp kg;
	static struct thread a, b;
	fp = {};
	kg = {};
	a = {};
	b = {};
	fp.p_flag = P_NOLOAD; // leave sched_tdcnt alone
	TAILQ_INIT(&kg.kg_threads);
	kg.kg_pri_max = 183;
	a.td_proc = b.td_proc = &fp;
	a.td_ksegrp = b.td_ksegrp = &kg;
	TAILQ_INSERT_TAIL(&kg.kg_threads, &a, td_kglist);
	TAILQ_INSERT_TAIL(&kg.kg_threads, &b, td_kglist);
	int cnt = restricted_timeshare_ksegrp_cnt;
	mtx_lock_spin(&sched_lock);
	KT_REQUIRE(restricted_timeshare_ksegrp_add(&kg) == 0);
	// b leaves on its own: unlinked first, a remains.
	TAILQ_REMOVE(&kg.kg_threads, &b, td_kglist);
	sched_exit_thread(&a, &b);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt + 1);
	// a is the last: the process's exit passes it still linked.
	sched_exit_thread(nullptr, &a);
	KT_CHECK_EQ(restricted_timeshare_ksegrp_cnt, cnt);
	mtx_unlock_spin(&sched_lock);
}

// The processor-usage trace: records of 44 bytes for the outgoing thread,
// the pool's second buffer after the first fills, the consumer woken once
// per full buffer, and a switch to another thread traced.
volatile int pu_wakes;
volatile int pu_stop;
void pu_consumer(void *)
{
	// Preemption is off: each count is followed by the sleep before the
	// test thread runs again.
	for (;;) {
		pu_wakes = pu_wakes + 1;
		wakeup((void *)&pu_wakes);
		if (pu_stop)
			break;
		wait_for_pusage_data_transfer();
	}
	kthread_exit(0);
}

KTEST(sched_pusage_trace_fills_the_pool_in_turn)
{
	static uint8_t bufs[2][10 * PU_TR_RECSIZE];
	memset(bufs, 0xa5, sizeof(bufs));
	struct pu_tr_buf pool_was[2] = {pu_tr_pool[0], pu_tr_pool[1]};
	u_int thr_was = get_pusage_trace_threshold();
	pu_tr_pool[0] = {bufs[0], 10};
	pu_tr_pool[1] = {bufs[1], 10};
	pu_pool_idx = pu_tr_idx = 0;
	set_pusage_trace_threshold(0);
	KT_CHECK_EQ(is_pusage_trace_on(), 0);

	Warm w;
	pu_wakes = 0;
	pu_stop = 0;
	struct proc *c = spawn(pu_consumer, nullptr, 90, "ktpuc");
	KT_REQUIRE(c != nullptr);
	struct thread *ctd = first_thread(c);
	go(c);
	wait_for(&pu_wakes, 1); // it sleeps in wait_for_pusage_data_transfer
	KT_CHECK(ctd->td_wchan == &pusage_buf_transfer_start);

	struct thread *td = curthread;
	char comm_was[sizeof(td->td_proc->p_comm)];
	memcpy(comm_was, td->td_proc->p_comm, sizeof(comm_was));
	strlcpy(td->td_proc->p_comm, "ab", sizeof(td->td_proc->p_comm));
	pusage_buf_transfer_start = 0;
	for (int i = 0; i < 10; i++)
		pusage_trace(td);
	KT_CHECK_EQ(pu_pool_idx, 1);
	KT_CHECK_EQ(pu_tr_idx, 0);
	KT_CHECK_EQ(pusage_buf_transfer_start, 1);
	wait_for(&pu_wakes, 2);
	pusage_trace(td); // the eleventh
	KT_CHECK_EQ(pu_pool_idx, 1);
	KT_CHECK_EQ(pu_tr_idx, 1);
	KT_CHECK_EQ(pu_wakes, 2);
	KT_CHECK(ctd->td_wchan == &pusage_buf_transfer_start); // not woken again
	memcpy(td->td_proc->p_comm, comm_was, sizeof(comm_was));

	int32_t w0[6];
	memcpy(w0, bufs[1], sizeof(w0));
	KT_CHECK_EQ(w0[4], td->td_proc->p_pid);
	KT_CHECK_EQ(w0[5], td->td_tid);
	KT_CHECK(w0[2] >= 0 && w0[3] >= 0 && w0[3] < 1000000);
	KT_CHECK(w0[1] >= 0 && w0[1] < 1000000);
	// The name, padded with zeros over the nineteen bytes; the last
	// byte of the record is left as it was.
	static const uint8_t want[20] = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0,
					 0,   0,   0, 0, 0, 0, 0, 0, 0, 0xa5};
	KT_CHECK(memcmp(bufs[1] + 24, want, 20) == 0);
	KT_CHECK_EQ(bufs[1][PU_TR_RECSIZE], 0xa5); // the second record untouched

	// A threshold above any interval here records nothing.
	set_pusage_trace_threshold(999999);
	pusage_trace(td);
	KT_CHECK_EQ(pu_tr_idx, 1);
	set_pusage_trace_threshold(0);

	// A null buffer in use records nothing and goes back to the first.
	pu_tr_pool[1].buf = nullptr;
	pusage_trace(td);
	KT_CHECK_EQ(pu_pool_idx, 0);
	KT_CHECK_EQ(pu_tr_idx, 1);
	pu_tr_pool[1].buf = bufs[1];

	// Switching with the trace on records the outgoing thread.
	pu_pool_idx = 0;
	pu_tr_idx = 0;
	memset(bufs[0], 0xa5, PU_TR_RECSIZE);
	pu_stop = 1;
	set_pusage_trace(1);
	start_pusage_data_transfer();
	wait_for(&pu_wakes, 3);
	set_pusage_trace(0);
	KT_CHECK(pu_tr_idx >= 1);
	int32_t ids[2];
	memcpy(ids, bufs[0] + 16, sizeof(ids));
	KT_CHECK_EQ(ids[0], td->td_proc->p_pid);
	KT_CHECK_EQ(ids[1], td->td_tid);

	pu_tr_pool[0] = pool_was[0];
	pu_tr_pool[1] = pool_was[1];
	pu_pool_idx = pu_tr_idx = 0;
	set_pusage_trace_threshold(thr_was);
	yield_cpu();
}

// The listing: the allowed flag and the count, then one line per thread
// of each restricted group under the column header.
KTEST(sched_restricted_timeshare_show_lists_the_groups)
{
	Warm w;
	struct proc *p = spawn(exit_body, nullptr, 180, "ktrtshow");
	KT_REQUIRE(p != nullptr);
	struct thread *td = first_thread(p);
	struct ksegrp *kg = td->td_ksegrp;
	char buf[80];
	snprintf(buf, sizeof(buf), "ktrtshow:%d:9", p->p_pid);
	KT_REQUIRE(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf) == 0);

	static char out[11110];
	size_t len = sizeof(out), got = 0;
	memset(out, 0, sizeof(out));
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.restricted_timeshare_show_pid_pri_group",
					out, &len, nullptr, 0, &got, 0),
		    0);
	KT_CHECK_EQ(got, strlen(out));
	char want[400];
	snprintf(want, sizeof(want), "\nrestricted-currently-allowed=%d ksegrpcnt=%2d\n",
		 (int)restricted_timeshare_currently_allowed, restricted_timeshare_ksegrp_cnt);
	KT_CHECK(strncmp(out, want, strlen(want)) == 0);
	snprintf(want, sizeof(want), "%-30s %10s %10s %10s %10s %10s %10s %10s\n",
		 "process name", "pid", "p_nice", "kgpricl", "kguserpri", "kgprimax",
		 "tdbasepri", "tdpri");
	KT_CHECK(strstr(out, want) != nullptr);
	snprintf(want, sizeof(want), "%-30s %10d %10d %10d %10d %10d %10d %10d\n", "ktrtshow",
		 p->p_pid, p->p_nice, PRI_TIMESHARE, kg->kg_user_pri, 187, td->td_base_pri,
		 td->td_priority);
	KT_CHECK(strstr(out, want) != nullptr);

	snprintf(buf, sizeof(buf), "ktrtshow:%d:0", p->p_pid);
	KT_CHECK_EQ(sysctl_str("kern.restricted_timeshare_set_pid_pri_group", buf), 0);
	len = sizeof(out);
	memset(out, 0, sizeof(out));
	KT_CHECK_EQ(kernel_sysctlbyname(curthread, "kern.restricted_timeshare_show_pid_pri_group",
					out, &len, nullptr, 0, nullptr, 0),
		    0);
	KT_CHECK(strstr(out, "ktrtshow") == nullptr);
	go(p);
	yield_cpu();
}

// A queued thread asks the running one to reschedule only when its
// priority is strictly better.
KTEST(sched_queueing_a_better_thread_requests_a_reschedule)
{
	Warm w;
	struct thread *td = curthread;
	// Relative to the running thread's priority at the time (a waiter
	// on Giant may lend it a better one between cases).
	struct {
		int delta;
		bool resched;
	} cases[] = {{0, false}, {1, false}, {-1, true}};
	for (auto &c : cases) {
		u_char pri = td->td_priority;
		KT_REQUIRE(pri > 1 && pri < 255);
		struct proc *p = spawn(exit_body, nullptr, (u_char)(pri + c.delta), "ktresch");
		KT_REQUIRE(p != nullptr);
		mtx_lock_spin(&sched_lock);
		td->td_flags &= ~TDF_NEEDRESCHED;
		setrunqueue(first_thread(p), 0);
		bool got = (td->td_flags & TDF_NEEDRESCHED) != 0;
		td->td_flags &= ~TDF_NEEDRESCHED;
		mtx_unlock_spin(&sched_lock);
		KT_CHECK_EQ(got, c.resched);
		yield_cpu();
	}
}
