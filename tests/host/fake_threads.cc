// Cooperative kernel threads, the scheduler's stand-in and the clock for
// the host tests (see fake_threads.h).

#include "fake_threads.h"
#include "fakes.h"
#include "libc_ref.h"

#include <ucontext.h>

#include <memory>
#include <set>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

extern "C" {
// Runs the fake kernel threads as ucontext fibers and supplies the run queue, switch, priority and
// spin-section calls around them. Control is a star: a fiber always switches back to main_ctx, and
// thread 0, on the host stack, picks the front of runq and enters the next one from run or
// dispatch_for_thread0. sched_lock is held across every switch, so its owner and recursion are
// rewritten by hand on both sides. locks_reset builds the current thread, locks and queues that
// spawn and run rely on.
struct proc proc0;
// sched_lock's owner word is this address cast to an integer; the alignment keeps its low four
// bits zero, where a mutex keeps its state flags.
struct thread thread0 __aligned(16);
}

namespace fake {
int spin_leaks;
int unowned_unlocks;

constexpr size_t STACK_SIZE = 512 * 1024;

// Must not move once spawned: runq, lock words and the saved context hold its address, which is
// why threads stores unique_ptrs.
struct KThread {
	struct thread td;          // first: a thread pointer is a KThread pointer
	struct proc p;
	ucontext_t ctx;
	std::unique_ptr<char[]> stack;
	std::function<void()> fn;
	bool done = false;
	std::string panic;
	u_int sched_recurse = 0;   // sched_lock's recursion while switched out
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"  // td leads; the rest is host-only
static_assert(__builtin_offsetof(KThread, td) == 0);
#pragma GCC diagnostic pop

int switches;
bool intr_enabled = true;

namespace {

std::vector<std::unique_ptr<KThread>> threads;
// thread0 can be queued here too, so whoever takes an entry checks for it before calling kthread.
std::vector<struct thread *> runq; // best first
// Every turnstile handed out here and not yet freed. A thread left blocked
// when a test ends has lent its turnstile to a lock's chain; reset frees
// what is left so a test that abandons threads does not leak them.
std::set<struct turnstile *> turnstiles;

struct turnstile *ts_alloc()
{
	struct turnstile *ts = turnstile_alloc();
	turnstiles.insert(ts);
	return ts;
}

void ts_free(struct turnstile *ts)
{
	turnstiles.erase(ts);
	turnstile_free(ts);
}
ucontext_t main_ctx;
KThread *running;                  // the fake thread on the processor, or null
// Filled in by trampoline under AddressSanitizer; otherwise null and unused.
const void *main_stack_bottom;
size_t main_stack_size;
int next_tid = 100;
void *wheel_mem;
struct thread *isr_td;         // fake::at_critical_exit
std::function<void()> isr_fn;

// Valid for spawned threads; thread0 is not inside a KThread.
KThread *kthread(struct thread *td) { return reinterpret_cast<KThread *>(td); }

void runq_remove(struct thread *td)
{
	for (auto it = runq.begin(); it != runq.end(); ++it)
		if (*it == td) {
			runq.erase(it);
			return;
		}
}

// Switch stacks, telling AddressSanitizer about it.
void fiber_switch(ucontext_t *from, ucontext_t *to, const void *to_bottom,
		  size_t to_size, bool exiting)
{
#ifdef __SANITIZE_ADDRESS__
	void *fake_stack = nullptr;
	// A null save slot tells AddressSanitizer that the fiber being left will not be resumed, so
	// its fake stack can go.
	__sanitizer_start_switch_fiber(exiting ? nullptr : &fake_stack, to_bottom,
				       to_size);
#else
	(void)to_bottom;
	(void)to_size;
	(void)exiting;
#endif
	// Returns when a later switch resumes from, so the code after it runs on the old stack again.
	swapcontext(from, to);
#ifdef __SANITIZE_ADDRESS__
	__sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void trampoline()
{
#ifdef __SANITIZE_ADDRESS__
	// A first entry has no fake stack to restore; the bounds reported here are those of the stack
	// it came from, needed for every switch back.
	__sanitizer_finish_switch_fiber(nullptr, &main_stack_bottom, &main_stack_size);
#endif
	KThread *k = running;
	// Like a forked thread, it starts holding sched_lock.
	mtx_unlock_spin(&sched_lock);
	// An exception cannot unwind from this stack into the test's, so a panic ends the thread and
	// is kept as text.
	try {
		k->fn();
		// A thread that returns still holding a spin lock leaked it.
		if (k->td.td_md.md_spinlock_count != 0)
			spin_leaks++;
	} catch (const fake::Panic &p) {
		k->panic = p.what();
	}
	mtx_lock_spin(&sched_lock);
	k->done = true;
	k->td.td_state = TDS_INACTIVE;
	if (k->td.td_turnstile != nullptr)
		ts_free(k->td.td_turnstile);
	if (k->td.td_sleepqueue != nullptr)
		sleepq_free(k->td.td_sleepqueue);
	k->td.td_turnstile = nullptr;
	k->td.td_sleepqueue = nullptr;
	// Must not return: uc_link is null, so falling off the end would end the host thread.
	fiber_switch(&k->ctx, &main_ctx, main_stack_bottom, main_stack_size, true);
}

// From thread 0's context, sched_lock held: run k until it switches back.
void switch_into(KThread *k)
{
	// sched_lock is handed over, not released. If thread 0 holds it with recursion 1 and enters a
	// new thread, the count becomes 0 for that thread and 1 again on return.
	u_int t0recurse = sched_lock.mtx_recurse;

	TD_SET_RUNNING(&k->td);
	running = k;
	PCPU_SET(curthread, &k->td);
	sched_lock.mtx_lock = (uintptr_t)&k->td;
	sched_lock.mtx_recurse = k->sched_recurse;
	fiber_switch(&main_ctx, &k->ctx, k->stack.get(), STACK_SIZE, false);
	k->sched_recurse = sched_lock.mtx_recurse;
	running = nullptr;
	PCPU_SET(curthread, &thread0);
	sched_lock.mtx_lock = (uintptr_t)&thread0;
	sched_lock.mtx_recurse = t0recurse;
	// The stack can be freed now that execution is back on the main one; the record stays for done
	// and panic_of.
	if (k->done)
		k->stack.reset();
}

// Thread 0 gave up the processor: run the others until it is chosen.
void dispatch_for_thread0()
{
	for (;;) {
		// Threads are cooperative, so with none runnable nothing could ever wake thread 0.
		if (runq.empty())
			panic("fake: deadlock: thread 0 waits and no thread can run");
		struct thread *next = runq.front();
		runq.erase(runq.begin());
		if (next == &thread0) {
			TD_SET_RUNNING(&thread0);
			return;
		}
		switch_into(kthread(next));
	}
}

void sched_priority(struct thread *td, u_char prio)
{
	if (td->td_priority == prio)
		return;
	td->td_priority = prio;
	// A queue position is fixed at insertion, so a queued thread is taken out and put back, behind
	// its new equals.
	if (TD_ON_RUNQ(td)) {
		runq_remove(td);
		setrunqueue(td, 0);
		TD_SET_RUNQ(td);
	}
}

void init_thread(struct thread *td, struct proc *p, int tid, int pri)
{
	td->td_proc = p;
	td->td_tid = tid;
	td->td_priority = td->td_base_pri = (u_char)pri;
	td->td_oncpu = 0;
	td->td_lastcpu = 255;
	LIST_INIT(&td->td_contested);
	callout_init(&td->td_slpcallout, 1);
}

} // namespace

void locks_reset()
{
	// Forget every thread; their stacks go with them.
	threads.clear();
	runq.clear();
	running = nullptr;
	switches = 0;
	spin_leaks = 0;
	unowned_unlocks = 0;
	isr_td = nullptr;
	isr_fn = nullptr;
	intr_enabled = true;
	// Freeing thread 0's queues below goes through the zone allocator,
	// which needs a current thread even if a test left none.
	PCPU_SET(curthread, &thread0);
	panicstr = nullptr;
	cold = 0;
	ticks = 0;
	hz = 100;

	// Leaves the set before the loop below, which would otherwise free it a second time.
	if (thread0.td_turnstile != nullptr)
		ts_free(thread0.td_turnstile);
	for (struct turnstile *ts : turnstiles)
		turnstile_free(ts);
	turnstiles.clear();
	if (thread0.td_sleepqueue != nullptr)
		sleepq_free(thread0.td_sleepqueue);
	// Comes after the frees, since it wipes the pointers to both queues.
	bzero(&thread0, sizeof(thread0));
	bzero(&proc0, sizeof(proc0));
	proc0.p_pid = 0;
	strcpy(proc0.p_comm, "swapper");
	proc0.p_sflag = PS_INMEM;
	init_thread(&thread0, &proc0, 0, 100);
	thread0.td_state = TDS_RUNNING;
	PCPU_SET(curthread, &thread0);
	PCPU_SET(idlethread, nullptr);

	mutex_init();
	init_turnstile0(nullptr);
	// This turnstile did not come from ts_alloc; registering it lets the next reset find it even
	// if thread 0 has lent it out.
	turnstiles.insert(thread0.td_turnstile);
	sleepinit();
	mtx_pool_setup_static(nullptr);
	if (mtxpool_sleep != nullptr)
		mtx_pool_destroy(&mtxpool_sleep);
	mtx_pool_setup_dynamic(nullptr);

	ncallout = 16;
	if (wheel_mem != nullptr)
		libc::release(wheel_mem);
	// The first call, from address 0, returns the end address and so the size; the second lays the
	// wheel out in real memory. ncallout must be set before both.
	wheel_mem = libc::alloc((size_t)(uintptr_t)kern_timeout_callwheel_alloc(0));
	kern_timeout_callwheel_alloc((caddr_t)wheel_mem);
	kern_timeout_callwheel_init();
}

KThread *spawn(const char *name, int pri, std::function<void()> fn)
{
	auto k = std::make_unique<KThread>();
	int tid = next_tid++;

	bzero(&k->td, sizeof(k->td));
	bzero(&k->p, sizeof(k->p));
	k->p.p_pid = tid;
	strlcpy(k->p.p_comm, name, sizeof(k->p.p_comm));
	k->p.p_sflag = PS_INMEM;
	mtx_init(&k->p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	init_thread(&k->td, &k->p, tid, pri);
	k->td.td_turnstile = ts_alloc();
	k->td.td_sleepqueue = sleepq_alloc();
	// It starts inside the switch, holding sched_lock once.
	k->td.td_md.md_spinlock_count = 1;
	// The unlock in trampoline takes the count from 1 to 0 and restores intr_enabled from this, so
	// the body starts with interrupts on.
	k->td.td_md.md_saved_flags = 1;
	k->td.td_critnest = 1;
	k->fn = std::move(fn);
	k->stack.reset(new char[STACK_SIZE]);
	getcontext(&k->ctx);
	k->ctx.uc_stack.ss_sp = k->stack.get();
	k->ctx.uc_stack.ss_size = STACK_SIZE;
	k->ctx.uc_link = nullptr;
	makecontext(&k->ctx, trampoline, 0);

	KThread *raw = k.get();
	threads.push_back(std::move(k));
	mtx_lock_spin(&sched_lock);
	setrunqueue(&raw->td, 0);
	mtx_unlock_spin(&sched_lock);
	return raw;
}

struct thread *td(KThread *k) { return &k->td; }
bool done(KThread *k) { return k->done; }
std::string panic_of(KThread *k) { return k->panic; }

int run()
{
	int alive = 0;

	mtx_lock_spin(&sched_lock);
	while (!runq.empty()) {
		struct thread *next = runq.front();
		runq.erase(runq.begin());
		// Thread 0 is already running this loop, so its own entry is just dropped.
		if (next == &thread0) {
			TD_SET_RUNNING(&thread0);
			continue;
		}
		switch_into(kthread(next));
	}
	mtx_unlock_spin(&sched_lock);
	for (auto &k : threads)
		if (!k->done)
			alive++;
	return alive;
}

void yield()
{
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

void at_critical_exit(struct thread *td, std::function<void()> isr)
{
	isr_td = td;
	isr_fn = std::move(isr);
}

void tick(int n)
{
	while (n-- > 0) {
		ticks++;
		softclock(nullptr);
	}
}

} // namespace fake

extern "C" {

void spinlock_enter(void)
{
	struct thread *td = curthread;

	if (td->td_md.md_spinlock_count == 0) {
		// Saved at the outermost level alone; a nested entry would record the disabled state.
		td->td_md.md_saved_flags = fake::intr_enabled;
		fake::intr_enabled = false;
	}
	td->td_md.md_spinlock_count++;
	critical_enter();
}

void spinlock_exit(void)
{
	struct thread *td = curthread;

	// The count is still nonzero here, so a preemption inside takes sched_lock as a nested section
	// and leaves the saved flags alone.
	critical_exit();
	if (td->td_md.md_spinlock_count <= 0)
		panic("fake spinlock_exit: not in a spin section");
	td->td_md.md_spinlock_count--;
	if (td->td_md.md_spinlock_count == 0)
		fake::intr_enabled = td->td_md.md_saved_flags != 0;
}

void critical_enter(void)
{
	curthread->td_critnest++;
}

void critical_exit(void)
{
	struct thread *td = curthread;

	if (td->td_critnest <= 0)
		panic("fake critical_exit: td_critnest == 0");
	if (td->td_critnest == 1) {
		td->td_critnest = 0;
		if (fake::isr_td == td && fake::isr_fn) {
			// Cleared before the call, so critical sections inside isr do not fire it again.
			auto isr = std::move(fake::isr_fn);
			fake::isr_fn = nullptr;
			fake::isr_td = nullptr;
			isr();
		}
		if (td->td_owepreempt) {
			td->td_critnest = 1;
			mtx_lock_spin(&sched_lock);
			// td_critnest goes from 1 to 2 in the lock, back to 1 here, and to 0 in the unlock.
			// mi_switch has cleared td_owepreempt by then, so that last exit does not switch
			// again.
			td->td_critnest--;
			mi_switch(SW_INVOL, nullptr);
			mtx_unlock_spin(&sched_lock);
		}
	} else {
		td->td_critnest--;
	}
}

int kern_sched_preemption;

void mi_switch(int flags, struct thread *newtd)
{
	struct thread *td = curthread;
	void *rts_req;

	if (!mtx_owned(&sched_lock))
		panic("mi_switch: sched_lock not held");
	fake::switches++;
	td->td_swvoltick++;
	td->td_swout_tick = ticks;
	td->td_owepreempt = 0;
	td->td_flags &= ~TDF_NEEDRESCHED;
	// The per-CPU value belongs to the outgoing thread: it waits on that thread's stack and is put
	// back when the thread resumes.
	rts_req = PCPU_GET(rts_req);
	PCPU_SET(rts_req, nullptr);

	// A blocking thread has already changed its state, so just a thread that is still running is
	// requeued.
	if (TD_IS_RUNNING(td))
		setrunqueue(td, (flags & SW_PREEMPT)
				    ? SRQ_OURSELF | SRQ_YIELDING | SRQ_PREEMPTED
				    : SRQ_OURSELF | SRQ_YIELDING);
	// Goes to the front whatever its priority, because the dispatch loops take the front entry.
	if (newtd != nullptr) {
		fake::runq_remove(newtd);
		fake::runq.insert(fake::runq.begin(), newtd);
		TD_SET_RUNQ(newtd);
	}
	if (td == &thread0) {
		fake::dispatch_for_thread0();
	} else {
		fake::KThread *k = fake::kthread(td);
		fake::fiber_switch(&k->ctx, &fake::main_ctx, fake::main_stack_bottom,
				   fake::main_stack_size, false);
	}
	PCPU_SET(rts_req, rts_req);
}

// Lower numbers are better. With 80, 100, 100, 120 queued, a thread at 100 goes in before 120, or
// right after 80 if it was preempted.
void setrunqueue(struct thread *td, int flags)
{
	auto &rq = fake::runq;
	auto it = rq.begin();

	TD_SET_RUNQ(td);
	td->td_runq_tick = ticks;
	// Best priority first; a preempted thread goes ahead of its equals.
	while (it != rq.end() &&
	       ((flags & SRQ_PREEMPTED) ? (*it)->td_priority < td->td_priority
					: (*it)->td_priority <= td->td_priority))
		++it;
	rq.insert(it, td);
	if (td->td_priority < curthread->td_priority)
		curthread->td_flags |= TDF_NEEDRESCHED;
}

void sched_lend_prio(struct thread *td, u_char prio)
{
	td->td_flags |= TDF_BORROWING;
	fake::sched_priority(td, prio);
}

void sched_prio(struct thread *td, u_char prio)
{
	u_char oldprio;

	td->td_base_pri = prio;
	// A better lent priority stays in force: with base 100 and 80 lent, setting 90 changes the
	// base and leaves the thread at 80.
	if ((td->td_flags & TDF_BORROWING) && td->td_priority < prio)
		return;
	oldprio = td->td_priority;
	fake::sched_priority(td, prio);
	if (TD_ON_LOCK(td) && oldprio != prio)
		turnstile_adjust(td, oldprio);
}

void sched_unlend_prio(struct thread *td, u_char prio)
{
	u_char base = td->td_base_pri;

	// With base 100, prio 120 ends the loan and returns to 100, while 90 stays lent. The flag is
	// cleared first, or sched_prio would return early and keep the borrowed priority.
	if (prio >= base) {
		td->td_flags &= ~TDF_BORROWING;
		sched_prio(td, base);
	} else {
		sched_lend_prio(td, prio);
	}
}

void sched_sleep(struct thread *td __unused) {}

void sched_wakeup(struct thread *td)
{
	setrunqueue(td, 0);
}

} // extern "C"

