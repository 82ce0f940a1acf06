// The signal-state rules: installing actions, masks, the alternate
// stack, waiting with a time-out, the signal-number checks of the sending
// calls, and what exec keeps and drops.

#include <gtest/gtest.h>

#include "kern_fixture.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/time.h"
#include "i386/include/frame.h"

namespace {

// The kernel's signal calls run directly on a hand-built process with two threads, and the tests
// then read the pending sets, masks and flags left behind. SetUp links both threads to p and gives
// it a lock and an action table; TearDown releases them. Handler addresses such as 0x1000 are mere
// numbers, as no handler runs. Signal numbers go into the sets as they are, but index ps_sigact
// less one.
struct __sigset set_of(std::initializer_list<int> sigs)
{
	struct __sigset s = {};
	for (int sig : sigs)
		SIGADDSET(s, sig);
	return s;
}

// Compares all words of the sets, so a stray high signal fails as well.
bool same(const struct __sigset &a, const struct __sigset &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

class Sig : public ::testing::Test {
protected:
	struct proc p{};
	// A reference to a thread that outlives the fixture, unlike p and td2, which are new and
	// zeroed for each test. SetUp therefore clears its signal fields by hand.
	struct thread &td = kfix::thread();
	struct thread td2{};

	void SetUp() override
	{
		kfix::enter();
		// A global lock that no test here destroys, so only the first one to arrive initializes
		// it.
		if (!mtx_initialized(&sched_lock))
			mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
		// Comes before knlist_init, which is given this lock.
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		knlist_init(&p.p_klist, &p.p_mtx, nullptr, nullptr, nullptr);
		TAILQ_INIT(&p.p_threads);
		TAILQ_INIT(&p.p_suspended);
		td.td_sigmask = {};
		td.td_siglist = {};
		td.td_sigstk = {};
		td.td_pflags = 0;
		td.td_flags = 0;
		td.td_frame = nullptr;
		td.td_proc = &p;
		td2.td_proc = &p;
		TAILQ_INSERT_TAIL(&p.p_threads, &td, td_plist);
		// The second thread is there to show that process-wide actions reach every thread on the
		// list.
		TAILQ_INSERT_TAIL(&p.p_threads, &td2, td_plist);
		p.p_numthreads = 2;
		// Any number but 1, which the SIGCHLD rules treat as init.
		p.p_pid = 50;
		p.p_stat = PRS_NORMAL;
		p.p_sigacts = sigacts_alloc();
	}
	void TearDown() override
	{
		sigacts_free(p.p_sigacts);
		mtx_destroy(&p.p_mtx);
		// p ends with the test while td lives on, so the pointer must not stay.
		td.td_proc = nullptr;
		kfix::leave();
	}
	struct sigacts *ps() { return p.p_sigacts; }
	int install(int sig, uintptr_t handler, int flags = 0,
		    struct __sigset mask = {}, int style = 0)
	{
		struct sigaction act = {handler, flags, mask};
		return kern_sigaction(&td, sig, &act, nullptr, style);
	}
};

TEST_F(Sig, ActionNumbersAndUnchangeableSignals)
{
	// Valid numbers are 1 to 128, so 0, 129 and -1 fail. SIGKILL and SIGSTOP accept only the
	// default they already have.
	struct Case {
		int sig;
		uintptr_t handler;
		int error;
	} cases[] = {
	    {0, SIG_DFL_ACT, EINVAL},         {129, SIG_DFL_ACT, EINVAL},
	    {-1, SIG_DFL_ACT, EINVAL},        {128, 0x1000, 0},
	    {SIGKILL, 0x1000, EINVAL},        {SIGKILL, SIG_IGN_ACT, EINVAL},
	    {SIGSTOP, 0x1000, EINVAL},        {SIGKILL, SIG_DFL_ACT, 0},
	    {SIGSTOP, SIG_DFL_ACT, 0},        {SIGUSR1, 0x1000, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sig);
		EXPECT_EQ(install(c.sig, c.handler), c.error);
	}
	EXPECT_EQ(ps()->ps_sigact[127], 0x1000u);
	EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigcatch, 128));
	EXPECT_FALSE(SIGISMEMBER(ps()->ps_sigcatch, SIGKILL));
}

TEST_F(Sig, FlagsRoundTripAndMaskLosesKillAndStop)
{
	struct Case {
		int flags;
	} cases[] = {
	    {0},
	    {SA_RESTART},
	    {SA_ONSTACK | SA_RESETHAND | SA_NODEFER | SA_SIGINFO},
	    {SA_ONSTACK | SA_RESTART | SA_RESETHAND | SA_NODEFER | SA_SIGINFO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		// SIGKILL and SIGSTOP in the mask are dropped silently; the call still succeeds. Signal
		// 100 shows that words after the first are kept.
		ASSERT_EQ(install(SIGUSR1, 0x2000, c.flags,
				  set_of({SIGKILL, SIGSTOP, SIGHUP, 100})),
			  0);
		// ps_sigintr holds the opposite of SA_RESTART: a signal is in it when calls are to be
		// interrupted.
		EXPECT_EQ(SIGISMEMBER(ps()->ps_sigintr, SIGUSR1),
			  !(c.flags & SA_RESTART));
		struct sigaction old;
		// With no new action the call only reads the present one.
		ASSERT_EQ(kern_sigaction(&td, SIGUSR1, nullptr, &old, 0), 0);
		EXPECT_EQ(old.sa_handler, 0x2000u);
		EXPECT_EQ(old.sa_flags, c.flags);
		EXPECT_TRUE(same(old.sa_mask, set_of({SIGHUP, 100})));
	}
}

TEST_F(Sig, ChildSignalFlags)
{
	ASSERT_EQ(install(SIGCHLD, SIG_IGN_ACT, SA_NOCLDSTOP | SA_NOCLDWAIT), 0);
	EXPECT_EQ(ps()->ps_flag, PS_NOCLDSTOP | PS_NOCLDWAIT | PS_CLDSIGIGN);
	struct sigaction old;
	ASSERT_EQ(kern_sigaction(&td, SIGCHLD, nullptr, &old, 0), 0);
	EXPECT_EQ(old.sa_flags & (SA_NOCLDSTOP | SA_NOCLDWAIT),
		  SA_NOCLDSTOP | SA_NOCLDWAIT);

	// A plain install clears all three SIGCHLD flags, since each call sets them afresh.
	ASSERT_EQ(install(SIGCHLD, 0x3000), 0);
	EXPECT_EQ(ps()->ps_flag, 0);

	// init always reaps: it never gets the no-zombie flag.
	p.p_pid = 1;
	ASSERT_EQ(install(SIGCHLD, SIG_DFL_ACT, SA_NOCLDWAIT), 0);
	EXPECT_EQ(ps()->ps_flag & PS_NOCLDWAIT, 0);
}

TEST_F(Sig, IgnoringDiscardsPendingEverywhere)
{
	// Each row uses another signal, so what earlier rows installed does not matter.
	struct Case {
		int sig;
		uintptr_t handler;
		bool ignored;  // ends in the ignored set
		bool discards; // pending instances are dropped
	} cases[] = {
	    {SIGUSR1, SIG_IGN_ACT, true, true},
	    {SIGCHLD, SIG_DFL_ACT, true, true},   // default is to ignore
	    {SIGCONT, SIG_IGN_ACT, false, true},  // never in the ignored set
	    {SIGUSR2, SIG_DFL_ACT, false, false}, // default ends the process
	    {SIGHUP, 0x4000, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sig);
		// Made pending in three places, the process and both threads, though only td makes the
		// call.
		SIGADDSET(p.p_siglist, c.sig);
		SIGADDSET(td.td_siglist, c.sig);
		SIGADDSET(td2.td_siglist, c.sig);
		ASSERT_EQ(install(c.sig, c.handler), 0);
		EXPECT_EQ(SIGISMEMBER(ps()->ps_sigignore, c.sig), c.ignored);
		EXPECT_EQ(SIGISMEMBER(p.p_siglist, c.sig), !c.discards);
		EXPECT_EQ(SIGISMEMBER(td.td_siglist, c.sig), !c.discards);
		EXPECT_EQ(SIGISMEMBER(td2.td_siglist, c.sig), !c.discards);
		// Only a real handler address counts as caught.
		EXPECT_EQ(SIGISMEMBER(ps()->ps_sigcatch, c.sig),
			  c.handler != SIG_DFL_ACT && c.handler != SIG_IGN_ACT);
	}
}

TEST_F(Sig, InterfaceStyleOfUserHandlers)
{
	// The style puts the signal in at most one of two sets, so each install also has to take it
	// out of the set the previous one chose.
	ASSERT_EQ(install(SIGUSR1, 0x5000, 0, {}, KSA_FREEBSD4), 0);
	EXPECT_TRUE(SIGISMEMBER(ps()->ps_freebsd4, SIGUSR1));
	EXPECT_FALSE(SIGISMEMBER(ps()->ps_osigset, SIGUSR1));
	ASSERT_EQ(install(SIGUSR1, 0x5000, 0, {}, KSA_OSIGSET), 0);
	EXPECT_FALSE(SIGISMEMBER(ps()->ps_freebsd4, SIGUSR1));
	EXPECT_TRUE(SIGISMEMBER(ps()->ps_osigset, SIGUSR1));
	ASSERT_EQ(install(SIGUSR1, 0x5000), 0);
	EXPECT_FALSE(SIGISMEMBER(ps()->ps_freebsd4, SIGUSR1));
	EXPECT_FALSE(SIGISMEMBER(ps()->ps_osigset, SIGUSR1));
}

TEST_F(Sig, MaskRules)
{
	// Signals 40 and 100 lie beyond the first word. The old-interface row replaces SIGHUP with
	// SIGQUIT, ignores 90 and leaves those two alone.
	const struct __sigset start = set_of({SIGHUP, 40, 100});
	struct Case {
		int how;
		struct __sigset set;
		int old;
		struct __sigset expect;
		int error;
	} cases[] = {
	    {SIG_BLOCK, set_of({SIGKILL, SIGSTOP, SIGINT, 70}), 0,
	     set_of({SIGHUP, SIGINT, 40, 70, 100}), 0},
	    {SIG_UNBLOCK, set_of({SIGHUP, 100}), 0, set_of({40}), 0},
	    {SIG_SETMASK, set_of({SIGKILL, SIGSTOP, SIGQUIT, 90}), 0,
	     set_of({SIGQUIT, 90}), 0},
	    // The oldest interface sets the first word only.
	    {SIG_SETMASK, set_of({SIGQUIT, 90}), 1, set_of({SIGQUIT, 40, 100}), 0},
	    {0, set_of({SIGQUIT}), 0, start, EINVAL},
	    {4, set_of({SIGQUIT}), 0, start, EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		td.td_sigmask = start;
		struct __sigset set = c.set, old = {};
		EXPECT_EQ(kern_sigprocmask(&td, c.how, &set, &old, c.old), c.error);
		// Checked on the EINVAL rows too: the old mask is reported even when how is refused.
		EXPECT_TRUE(same(old, start));
		EXPECT_TRUE(same(td.td_sigmask, c.expect));
	}
}

TEST_F(Sig, UnblockingMovesProcessSignalsToTheThread)
{
	td.td_sigmask = set_of({SIGUSR1, SIGUSR2});
	p.p_siglist = set_of({SIGUSR1, SIGUSR2});
	struct __sigset set = set_of({SIGUSR1});
	// SIGUSR1 was held on the process while td blocked it. Unblocking hands it to td, and SIGUSR2
	// stays because it is still blocked.
	ASSERT_EQ(kern_sigprocmask(&td, SIG_UNBLOCK, &set, nullptr, 0), 0);
	EXPECT_TRUE(same(p.p_siglist, set_of({SIGUSR2})));
	EXPECT_TRUE(same(td.td_siglist, set_of({SIGUSR1})));
	// Both flags are needed for the thread to look at its signals before it returns to user mode.
	EXPECT_EQ(td.td_flags & (TDF_NEEDSIGCHK | TDF_ASTPENDING),
		  TDF_NEEDSIGCHK | TDF_ASTPENDING);
}

TEST_F(Sig, ExecResetsCaughtSignals)
{
	ASSERT_EQ(install(SIGCHLD, 0x1000), 0);
	ASSERT_EQ(install(SIGURG, 0x1000), 0);
	ASSERT_EQ(install(SIGUSR1, 0x1000), 0);
	ASSERT_EQ(install(SIGCONT, 0x1000), 0);
	ASSERT_EQ(install(SIGPIPE, SIG_IGN_ACT), 0);
	// Written after the installs, because installing SIGCHLD changes these flags itself.
	ps()->ps_flag = PS_NOCLDWAIT | PS_NOCLDSTOP | PS_CLDSIGIGN;
	p.p_siglist = set_of({SIGURG, SIGUSR1});
	td.td_siglist = set_of({SIGCHLD, SIGUSR1});
	td.td_pflags |= TDP_ALTSTACK;
	td.td_sigstk = {(void *)0x8000, 0x4000, SS_ONSTACK};
	p.p_sigdepth = 3;

	// execsigs expects its caller to hold the process lock.
	PROC_LOCK(&p);
	execsigs(&p);
	PROC_UNLOCK(&p);

	for (int sig : {SIGCHLD, SIGURG, SIGUSR1, SIGCONT})
		EXPECT_EQ(ps()->ps_sigact[sig - 1], SIG_DFL_ACT) << sig;
	EXPECT_FALSE(SIGNOTEMPTY(ps()->ps_sigcatch));
	// SIGCHLD and SIGURG are ignored by default, so their reset puts them in this set; SIGPIPE was
	// ignored before and stays so. SIGCONT is kept out.
	EXPECT_TRUE(same(ps()->ps_sigignore, set_of({SIGCHLD, SIGURG, SIGPIPE})));
	EXPECT_EQ(ps()->ps_sigact[SIGPIPE - 1], SIG_IGN_ACT);
	// Pending signals that are now ignored go, SIGURG here and SIGCHLD on the thread. SIGUSR1
	// stays pending although its handler is gone.
	EXPECT_TRUE(same(p.p_siglist, set_of({SIGUSR1})));
	EXPECT_TRUE(same(td.td_siglist, set_of({SIGUSR1})));
	EXPECT_EQ(td.td_pflags & TDP_ALTSTACK, 0);
	EXPECT_EQ(td.td_sigstk.ss_flags, SS_DISABLE);
	EXPECT_EQ(ps()->ps_flag, PS_NOCLDSTOP);
	EXPECT_EQ(p.p_sigdepth, 0);
}

TEST_F(Sig, ExecTurnsAnIgnoredChildSignalIntoTheDefault)
{
	ASSERT_EQ(install(SIGCHLD, SIG_IGN_ACT), 0);
	PROC_LOCK(&p);
	execsigs(&p);
	PROC_UNLOCK(&p);
	// Unlike SIGPIPE above, an ignored SIGCHLD does not keep SIG_IGN across exec.
	EXPECT_EQ(ps()->ps_sigact[SIGCHLD - 1], SIG_DFL_ACT);
	EXPECT_TRUE(SIGISMEMBER(ps()->ps_sigignore, SIGCHLD));
}

TEST_F(Sig, AlternateStack)
{
	struct trapframe tf = {};
	td.td_frame = &tf;
	// The stack pointer decides whether the thread is on the alternate stack; this value lies far
	// outside it.
	tf.tf_esp = 0x100000;
	struct Case {
		struct sigaltstack ss;
		int error;
	} cases[] = {
	    {{0x8000, 2047, 0}, ENOMEM},
	    {{0x8000, 0x4000, SS_ONSTACK}, EINVAL},
	    {{0x8000, 0x4000, 0x8}, EINVAL},
	    {{0x8000, 2048, 0}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ss.ss_size);
		struct sigaltstack ss = c.ss;
		EXPECT_EQ(kern_sigaltstack(&td, &ss, nullptr), c.error);
	}
	struct sigaltstack old;
	ASSERT_EQ(kern_sigaltstack(&td, nullptr, &old), 0);
	EXPECT_EQ(old.ss_sp, 0x8000u);
	EXPECT_EQ(old.ss_size, 2048u);
	EXPECT_EQ(old.ss_flags, 0);

	// Running on it: reported, and it cannot be changed.
	tf.tf_esp = 0x8100;
	// 0x8100 lies between 0x8000 and 0x8800, so the thread counts as running on the stack.
	ASSERT_EQ(kern_sigaltstack(&td, nullptr, &old), 0);
	EXPECT_EQ(old.ss_flags, SS_ONSTACK);
	struct sigaltstack off = {0, 0, SS_DISABLE};
	EXPECT_EQ(kern_sigaltstack(&td, &off, nullptr), EPERM);

	tf.tf_esp = 0x100000;
	EXPECT_EQ(kern_sigaltstack(&td, &off, nullptr), 0);
	ASSERT_EQ(kern_sigaltstack(&td, nullptr, &old), 0);
	EXPECT_EQ(old.ss_flags, SS_DISABLE);
}

TEST_F(Sig, TimedWaitWithoutSleeping)
{
	struct ksiginfo64 info;
	// A zero time-out only polls. Nanoseconds must stay below 1000000000, so bad is one too many.
	struct timespec zero = {0, 0}, bad = {0, 1000000000};
	EXPECT_EQ(kern_sigtimedwait(&td, set_of({SIGUSR1}), &info, &zero), EAGAIN);
	EXPECT_EQ(kern_sigtimedwait(&td, set_of({SIGUSR1}), &info, &bad), EINVAL);

	// A pending one, on the process, is taken; the mask is put back.
	td.td_sigmask = set_of({SIGUSR1, SIGHUP});
	p.p_siglist = set_of({SIGUSR1, SIGHUP});
	// Filled with ones so that the zeros checked below must have been written by the call.
	memset(&info, 0xff, sizeof(info));
	EXPECT_EQ(kern_sigtimedwait(&td, set_of({SIGUSR1}), &info, &zero), 0);
	EXPECT_EQ(info.si_signo, SIGUSR1);
	EXPECT_EQ(info.si_code, 0);
	EXPECT_EQ(info.si_addr, 0u);
	EXPECT_TRUE(same(td.td_sigmask, set_of({SIGUSR1, SIGHUP})));
	EXPECT_FALSE(SIGISMEMBER(td.td_siglist, SIGUSR1));
	// SIGHUP was not asked for and has to stay pending.
	EXPECT_TRUE(SIGISMEMBER(p.p_siglist, SIGHUP));
}

TEST_F(Sig, SendingRefusesNumbersOutsideTheRange)
{
	// A negative number would reach psignal's panic.
	for (int sig : {-1, -128, 129, 0x7fffffff}) {
		// Both calls take a pointer to their arguments in this order, pid and then number.
		struct {
			int pid, signum;
		} args = {50, sig};
		EXPECT_EQ(kill(&td, &args), EINVAL) << sig;
		EXPECT_EQ(okillpg(&td, &args), EINVAL) << sig;
	}
}

TEST_F(Sig, PostingToAThreadAndTheProcess)
{
	td.td_sigmask = set_of({SIGUSR2});
	PROC_LOCK(&p);
	// A last argument of 0 lets the mask choose between thread and process, while 1 below puts the
	// signal on the thread.
	tdsignal(&td, SIGUSR1, 0); // not blocked: the thread's
	tdsignal(&td, SIGUSR2, 0); // blocked: the process's
	tdsignal(&td, 100, 1);     // to the thread itself
	ASSERT_EQ(install(SIGHUP, SIG_IGN_ACT), 0);
	tdsignal(&td, SIGHUP, 0);  // ignored: dropped
	PROC_UNLOCK(&p);
	EXPECT_TRUE(same(td.td_siglist, set_of({SIGUSR1, 100})));
	EXPECT_TRUE(same(p.p_siglist, set_of({SIGUSR2})));
	EXPECT_EQ(td.td_flags & TDF_NEEDSIGCHK, TDF_NEEDSIGCHK);

	// A continue signal drops pending stops; a stop drops SIGCONT.
	td.td_sigmask = set_of({SIGTSTP, SIGCONT, SIGTTIN});
	p.p_siglist = set_of({SIGTSTP});
	PROC_LOCK(&p);
	// All three signals are blocked, so they stay on the process, where p_siglist shows the
	// exchange.
	tdsignal(&td, SIGCONT, 0);
	EXPECT_TRUE(same(p.p_siglist, set_of({SIGCONT})));
	tdsignal(&td, SIGTTIN, 0);
	PROC_UNLOCK(&p);
	EXPECT_FALSE(SIGISMEMBER(p.p_siglist, SIGCONT));
	EXPECT_TRUE(SIGISMEMBER(p.p_siglist, SIGTTIN));
}

} // namespace
