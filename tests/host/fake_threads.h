#pragma once
// Cooperative kernel threads for the host tests: each is a ucontext with a
// stack of its own, and mi_switch really switches between them, so locks
// really block. Thread 0 is the test body itself; whenever it blocks, or
// calls fake::run(), it dispatches the other threads by priority (best
// first, first come first served among equals) until it can go on.
//
// This file also stands in for the scheduler (setrunqueue, sched_prio and
// priority lending), the critical and interrupt-disabled sections, and the
// clock (fake::tick advances ticks and runs softclock).

#include <functional>
#include <string>

struct thread;

namespace fake {

struct KThread;

// Sets the lock world up afresh: forgets every thread, makes thread 0
// (priority 100, base 100) the running thread, runs mutex_init (thread 0
// then holds Giant once), init_turnstile0, sleepinit, the two mutex pools
// and a callout wheel; cold is 0 afterwards. Tests that do not want Giant
// release it.
void locks_reset();

// A new thread at priority pri, made runnable (it runs when dispatched).
KThread *spawn(const char *name, int pri, std::function<void()> fn);
struct thread *td(KThread *k);
bool done(KThread *k);
// The panic message a thread ended with, or "".
std::string panic_of(KThread *k);
// Threads that returned holding a spin lock since locks_reset.
extern int spin_leaks;
// Releases, since locks_reset, of a sleep mutex the releasing thread did
// not own (the mutex itself does not check: no mutex operation reports an
// error). Counted on the slow path, which every such release takes.
extern int unowned_unlocks;

// Thread 0 waits until no other thread can run; returns how many threads
// have not finished (they are blocked).
int run();

// The running thread gives up the processor and stays runnable (behind
// the threads of its own priority).
void yield();

// When td next leaves its outermost critical section, isr runs there
// first, as an interrupt would; it may make threads runnable and set
// td->td_owepreempt to have the processor taken away at that point.
void at_critical_exit(struct thread *td, std::function<void()> isr);

// n clock ticks: ticks advances and softclock runs each time.
void tick(int n = 1);

// Switches made by mi_switch since locks_reset.
extern int switches;
// The interrupt-enable state that spinlock_enter/exit save and restore.
extern bool intr_enabled;

} // namespace fake
