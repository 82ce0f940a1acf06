// The many-to-many scheduler: user threads run through kse_switchin on
// the one upcall; a thread that blocks in the kernel leaves the upcall to
// a fresh kernel thread, which enters mn_upcall, and comes back on the
// completed list once its call is done.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "kse.h"

_Static_assert(sizeof(struct mn_mcontext) == 640, "machine context");
_Static_assert(offsetof(struct mn_ucontext, mc) == 16, "context");
_Static_assert(sizeof(struct mn_ucontext) == 704, "user context");
_Static_assert(sizeof(struct kse_thr_mailbox) == 832, "thread mailbox");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_flags) == 704, "tm_flags");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_next) == 708, "tm_next");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_uticks) == 716, "tm_uticks");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_syncsig) == 724, "tm_syncsig");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_dflags) == 788, "tm_dflags");
_Static_assert(offsetof(struct kse_thr_mailbox, tm_lwp) == 792, "tm_lwp");
_Static_assert(sizeof(struct kse_mailbox) == 96, "mailbox");
_Static_assert(offsetof(struct kse_mailbox, km_sigscaught) == 12, "km_sigscaught");
_Static_assert(offsetof(struct kse_mailbox, km_flags) == 28, "km_flags");
_Static_assert(offsetof(struct kse_mailbox, km_func) == 32, "km_func");
_Static_assert(offsetof(struct kse_mailbox, km_stack_sp) == 36, "km_stack");
_Static_assert(offsetof(struct kse_mailbox, km_tod_sec) == 52, "km_timeofday");
_Static_assert(offsetof(struct kse_mailbox, km_quantum) == 60, "km_quantum");
_Static_assert(offsetof(struct kse_mailbox, km_lwp) == 64, "km_lwp");
_Static_assert(offsetof(struct kse_mailbox, km_cpu) == 68, "km_cpu");

struct mn_sched mn;

static void enqueue(struct mn_thread *t)
{
	t->next = 0;
	if (mn.tail)
		mn.tail->next = t;
	else
		mn.head = t;
	mn.tail = t;
}

static struct mn_thread *dequeue(void)
{
	struct mn_thread *t = mn.head;
	if (t && !(mn.head = t->next))
		mn.tail = 0;
	return t;
}

static void note_lwp(int lwp)
{
	for (int i = 0; i < mn.nlwps; i++)
		if (mn.lwps[i] == lwp)
			return;
	if (mn.nlwps < MN_MAXLWPS)
		mn.lwps[mn.nlwps++] = lwp;
}

// Runs with no current thread mailbox: picks the next thread, or idles
// until the kernel hands something back (the idle call ends in an upcall).
__attribute__((noreturn)) static void mn_schedule(void)
{
	for (;;) {
		if (mn.ndone == mn.nthreads)
			mn.finish();
		struct mn_thread *t = dequeue();
		if (t) {
			kse_switchin(&t->tmbx, KSE_SWITCHIN_SETTMBX);
			enqueue(t); // refused: try again later
		}
		struct timespec ts = {0, 20 * 1000 * 1000};
		if (kse_release(&ts) != 0) {
			// The upcall is gone (the process left the model): no
			// thread can run again, so end rather than spin.
			dprintf(2, "mn: kse_release: %s\n", strerror(errno));
			_exit(MN_NO_UPCALL);
		}
	}
}

static void mn_upcall(struct kse_mailbox *km)
{
	mn.upcalls++;
	note_lwp(km->km_lwp);
	for (struct kse_thr_mailbox *c = km->km_completed, *n; c; c = n) {
		n = c->tm_next;
		mn.completions++;
		enqueue((struct mn_thread *)c);
	}
	if (mn.hook)
		mn.hook();
	mn_schedule();
}

__attribute__((noreturn)) static void mn_trampoline(struct mn_thread *t)
{
	t->fn(t->arg);
	*(struct kse_thr_mailbox *volatile *)&mn.km.km_curthread = 0;
	t->done = 1;
	mn.ndone++;
	mn_schedule();
}

void mn_init(unsigned quantum_us)
{
	memset(&mn, 0, sizeof(mn));
	mn.km.km_func = mn_upcall;
	mn.km.km_stack_sp = mn.upcall_stack;
	mn.km.km_stack_size = sizeof(mn.upcall_stack);
	mn.km.km_quantum = quantum_us;
	getcontext(&mn.proto);
}

void mn_spawn(struct mn_thread *t, void (*fn)(void *), void *arg)
{
	memset(&t->tmbx, 0, sizeof(t->tmbx));
	t->tmbx.tm_context = mn.proto;
	t->fn = fn;
	t->arg = arg;
	t->done = 0;
	// cdecl entry: a return address, then the argument; %esp + 4 is
	// 16-aligned.
	uint32_t *sp = (uint32_t *)(t->stack + sizeof(t->stack) - 20);
	sp[0] = 0;
	sp[1] = (uint32_t)(uintptr_t)t;
	t->tmbx.tm_context.mc.regs[MC_EIP] = (int)(uintptr_t)mn_trampoline;
	t->tmbx.tm_context.mc.regs[MC_ESP] = (int)(uintptr_t)sp;
	t->tmbx.tm_context.mc.regs[MC_EBP] = 0;
	mn.nthreads++;
	enqueue(t);
}

void mn_run(void (*finish)(void))
{
	mn.finish = finish;
	if (kse_create(&mn.km, 0) != 0)
		finish();
	mn_schedule();
}
