// Process creation: the choice of pid, the randompid knob and the
// process-table limits.

#include <gtest/gtest.h>

#include <string>

#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

extern "C" {
extern int pidchecked, randompid, tarno_overflow_count;
extern int tarno_hang_on_proc_overflow;
pid_t fork_findpid(int flags);
int fork_table_admit(struct ucred *cred);
void tarno_proc_overflow(uid_t uid, int level);
}

namespace {

// A process, zombie or not, with its own group and session ids.
struct FakeProc {
	struct proc p{};
	struct pgrp pg{};
	struct session s{};
	FakeProc(pid_t pid, pid_t pgid, pid_t sid)
	{
		mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
		p.p_pid = pid;
		pg.pg_id = pgid;
		s.s_sid = sid;
		pg.pg_session = &s;
		p.p_pgrp = &pg;
		LIST_INIT(&p.p_children);
	}
	~FakeProc() { mtx_destroy(&p.p_mtx); }
};

class ForkFixture : public ::testing::Test {
protected:
	struct proc *saved_all = nullptr, *saved_zomb = nullptr;
	int saved_lastpid = 0, saved_checked = 0, saved_random = 0;
	int saved_nprocs = 0, saved_maxproc = 0;

	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		kfix::sysctl_tree();
		if (!(allproc_lock.lock_object.lo_flags & LO_INITIALIZED))
			sx_init(&allproc_lock, "allproc");
		saved_all = LIST_FIRST(&allproc);
		saved_zomb = LIST_FIRST(&zombproc);
		LIST_INIT(&allproc);
		LIST_INIT(&zombproc);
		saved_lastpid = lastpid;
		saved_checked = pidchecked;
		saved_random = randompid;
		saved_nprocs = nprocs;
		saved_maxproc = maxproc;
		pidchecked = 0;
		randompid = 0;
		tarno_overflow_count = 0;
	}
	void TearDown() override
	{
		allproc.lh_first = saved_all;
		if (saved_all != nullptr)
			saved_all->p_list.le_prev = &allproc.lh_first;
		zombproc.lh_first = saved_zomb;
		if (saved_zomb != nullptr)
			saved_zomb->p_list.le_prev = &zombproc.lh_first;
		lastpid = saved_lastpid;
		pidchecked = saved_checked;
		randompid = saved_random;
		nprocs = saved_nprocs;
		maxproc = saved_maxproc;
		tarno_overflow_count = 0;
	}
	pid_t next(int flags = 0)
	{
		sx_xlock(&allproc_lock);
		pid_t pid = fork_findpid(flags);
		sx_xunlock(&allproc_lock);
		return pid;
	}
};

// Each row: the ids in use (live, zombie), lastpid, the pid chosen.
TEST_F(ForkFixture, PidChoiceSkipsEveryUsedId)
{
	struct Row {
		int lastpid;
		pid_t live[3];  // pid, group, session of a live process
		pid_t zomb[3];  // and of a zombie
		int flags;
		pid_t want;
	} rows[] = {
		{99998, {1, 1, 1}, {2, 2, 2}, 0, 100},           // wraps to 100
		{99998, {100, 1, 1}, {2, 2, 2}, 0, 101},         // a live pid
		{99998, {5, 100, 101}, {2, 2, 2}, 0, 102},       // its group, session
		{99998, {1, 1, 1}, {100, 101, 102}, 0, 103},     // a zombie's ids
		{41, {42, 43, 1}, {44, 1, 1}, 0, 45},            // a run of ids
		{41, {42, 1, 1}, {2, 2, 2}, RFHIGHPID, 43},
		{2, {1, 1, 1}, {2, 2, 2}, RFHIGHPID, 10},        // at least 10
		{99997, {99998, 1, 1}, {2, 2, 2}, 0, 100},       // skip onto the wrap
	};
	for (const auto &r : rows) {
		FakeProc live(r.live[0], r.live[1], r.live[2]);
		FakeProc zomb(r.zomb[0], r.zomb[1], r.zomb[2]);
		LIST_INSERT_HEAD(&allproc, &live.p, p_list);
		LIST_INSERT_HEAD(&zombproc, &zomb.p, p_list);
		lastpid = r.lastpid;
		pidchecked = 0;
		EXPECT_EQ(next(r.flags), r.want) << "lastpid " << r.lastpid;
		// The high range leaves lastpid alone.
		EXPECT_EQ(lastpid, (r.flags & RFHIGHPID) ? r.lastpid : r.want);
		LIST_INIT(&allproc);
		LIST_INIT(&zombproc);
	}
}

// The remembered bound is only a hint: later choices stay clear of ids
// that came into use after the scan that set it.
TEST_F(ForkFixture, PidCheckedBoundsTheNextScan)
{
	FakeProc a(300, 300, 300), b(305, 305, 305);
	LIST_INSERT_HEAD(&allproc, &a.p, p_list);
	LIST_INSERT_HEAD(&allproc, &b.p, p_list);
	lastpid = 299;
	EXPECT_EQ(next(), 301);
	EXPECT_EQ(pidchecked, 300 < 301 ? 305 : 300);
	EXPECT_EQ(next(), 302);
	EXPECT_EQ(next(), 303);
	EXPECT_EQ(next(), 304);
	EXPECT_EQ(next(), 306); // 305 reached the bound: a new scan skips it
}

TEST_F(ForkFixture, RandomPidClampsItsValue)
{
	struct { int set, want; } rows[] = {
		{1, 0}, {0, 0}, {2, 100}, {50, 100}, {99, 100}, {100, 100},
		{5000, 5000}, {99899, 99899}, {99900, 99899}, {200000, 99899},
		{-1, 99899},
	};
	for (const auto &r : rows) {
		int v = r.set, got = -7;
		size_t len = sizeof(got);
		ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.randompid", &got, &len,
					      &v, sizeof(v), nullptr, 0), 0);
		len = sizeof(got);
		ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.randompid", &got, &len,
					      nullptr, 0, nullptr, 0), 0);
		EXPECT_EQ(got, r.want) << "set " << r.set;
	}
}

// maxproc 100: the warning above 90 processes, the last ten slots kept for
// root, and a refusal that never stops the kernel however long it lasts.
TEST_F(ForkFixture, MaxprocRows)
{
	struct ucred *user = crget(), *root = crget();
	user->cr_ruid = user->cr_uid = 1001;
	root->cr_ruid = root->cr_uid = 0;
	maxproc = 100;
	struct Row {
		int nprocs;
		bool root;
		bool admit;
		bool nearing;
	} rows[] = {
		{89, false, true, false}, {90, false, false, false},
		{90, true, true, false},  {91, true, true, true},
		{99, true, true, true},   {100, true, false, false},
	};
	for (const auto &r : rows) {
		fake::console.clear();
		tarno_overflow_count = 0;
		nprocs = r.nprocs;
		// The nearing line is rate limited: a fresh second for each row.
		ticks += hz + 1;
		sx_xlock(&allproc_lock);
		int ok = fork_table_admit(r.root ? root : user);
		sx_xunlock(&allproc_lock);
		EXPECT_EQ(ok != 0, r.admit) << r.nprocs;
		EXPECT_EQ(fake::console.find("nearing maxproc limit by uid") !=
				  std::string::npos, r.nearing) << fake::console;
		EXPECT_EQ(fake::console.find("maxproc limit exceeded by uid") !=
				  std::string::npos, !r.admit) << fake::console;
		EXPECT_EQ(tarno_overflow_count, r.admit ? 0 : 1);
	}
	// Long runs of refusals keep refusing, with or without the knob.
	nprocs = 100;
	for (int hang : {0, 1}) {
		tarno_hang_on_proc_overflow = hang;
		tarno_overflow_count = 0;
		for (int i = 0; i < 25; i++) {
			sx_xlock(&allproc_lock);
			EXPECT_EQ(fork_table_admit(root), 0);
			sx_xunlock(&allproc_lock);
		}
		EXPECT_EQ(tarno_overflow_count, 25);
	}
	tarno_hang_on_proc_overflow = 0;
	crfree(user);
	crfree(root);
}

// The overflow report names the process with most children.
TEST_F(ForkFixture, OverflowReportNamesTheBusiestParent)
{
	FakeProc a(200, 200, 200), b(201, 200, 200), c1(202, 200, 200),
		c2(203, 200, 200);
	strcpy(b.p.p_comm, "spawner");
	LIST_INSERT_HEAD(&b.p.p_children, &c1.p, p_sibling);
	LIST_INSERT_HEAD(&b.p.p_children, &c2.p, p_sibling);
	LIST_INSERT_HEAD(&a.p.p_children, &b.p, p_sibling);
	for (auto *f : {&a, &b, &c1, &c2})
		LIST_INSERT_HEAD(&allproc, &f->p, p_list);
	fake::console.clear();
	sx_xlock(&allproc_lock);
	tarno_proc_overflow(1001, 2);
	sx_xunlock(&allproc_lock);
	EXPECT_NE(fake::console.find("maxproc limit exceeded by uid 1001"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("Process with Most Children- 201:spawner - "
				     "Children - 2\n"), std::string::npos)
		<< fake::console;
}

} // namespace
