// Advisory byte-range locks: the overlap cases, the argument checks, the
// host's own POSIX locks as a reference, and the deadlock walk over
// cooperative threads.

#include "descrip_fixture.h"
#include "lockf_hostref.h"

#include <random>
#include <tuple>
#include <vector>

#include "sys/lockf.h"
#include "sys/sleepqueue.h"


// The vnode advisory-lock operation of a local file system: the list head
// is kept in the vnode's data word and every file is 1000 bytes long.
static int test_advlock(struct vop_advlock_args *a)
{
	return lf_advlock(a, reinterpret_cast<struct lockf **>(&a->a_vp->v_data), 1000);
}
struct vop_vector lockf_test_vops = {.vop_default = &default_vnodeops,
				     .vop_advlock = test_advlock};

namespace {

using Lock = std::tuple<long long, long long, int, void *>; // start, end, type, owner

struct Owners {
	struct proc a{}, b{};
	Owners()
	{
		a.p_pid = 1001;
		b.p_pid = 1002;
	}
};

class Lockf : public DescFixture {
protected:
	struct vnode vn{};
	Owners o;

	void SetUp() override
	{
		DescFixture::SetUp();
		vn.v_op = &lockf_test_vops;
	}

	void TearDown() override
	{
		// Whatever a test left is released by its owners.
		for (void *id : {(void *)&o.a, (void *)&o.b, (void *)p})
			unlock(id, 0, 0);
		EXPECT_EQ(vn.v_data, nullptr);
		DescFixture::TearDown();
	}
	struct lockf *head() { return static_cast<struct lockf *>(vn.v_data); }
	std::vector<Lock> list()
	{
		std::vector<Lock> v;
		for (struct lockf *l = head(); l != nullptr; l = l->lf_next)
			v.emplace_back(l->lf_start, l->lf_end, l->lf_type, l->lf_id);
		return v;
	}
	int req(void *id, int op, short type, long long start, long long len,
		int flags = F_POSIX, short whence = SEEK_SET, struct flock *out = nullptr)
	{
		struct flock fl = {start, len, 0, type, whence};
		int e = VOP_ADVLOCK(&vn, id, op, &fl, flags);
		if (out)
			*out = fl;
		return e;
	}
	int lock(void *id, short type, long long start, long long len, int flags = F_POSIX)
	{
		return req(id, F_SETLK, type, start, len, flags);
	}
	int unlock(void *id, long long start, long long len)
	{
		return req(id, F_UNLCK, F_UNLCK, start, len);
	}
};

// ---- Overlap cases ---------------------------------------------------------

struct Op {
	char who;        // 'a' or 'b'
	short type;      // F_RDLCK, F_WRLCK, F_UNLCK
	long long start, len;
};
struct OverlapCase {
	const char *name;
	std::vector<Op> ops;
	std::vector<std::tuple<long long, long long, int, char>> want;
};

TEST_F(Lockf, OverlapCases)
{
	const short S = F_RDLCK, X = F_WRLCK, U = F_UNLCK;
	std::vector<OverlapCase> cases = {
	    {"neighbours stay apart", {{'a', S, 0, 100}, {'a', S, 100, 100}},
	     {{0, 99, S, 'a'}, {100, 199, S, 'a'}}},
	    {"unlock across two", {{'a', S, 0, 100}, {'a', S, 100, 100}, {'a', U, 50, 100}},
	     {{0, 49, S, 'a'}, {150, 199, S, 'a'}}},
	    {"exclusive inside shared splits", {{'a', S, 0, 100}, {'a', X, 50, 10}},
	     {{0, 49, S, 'a'}, {50, 59, X, 'a'}, {60, 99, S, 'a'}}},
	    {"same range changes type", {{'a', S, 0, 10}, {'a', X, 0, 10}}, {{0, 9, X, 'a'}}},
	    {"same type inside: nothing new", {{'a', S, 0, 100}, {'a', S, 10, 10}},
	     {{0, 99, S, 'a'}}},
	    {"inside at the start", {{'a', S, 0, 100}, {'a', X, 0, 10}},
	     {{0, 9, X, 'a'}, {10, 99, S, 'a'}}},
	    {"inside at the end", {{'a', S, 0, 100}, {'a', X, 90, 10}},
	     {{0, 89, S, 'a'}, {90, 99, X, 'a'}}},
	    {"request covers locks", {{'a', X, 10, 10}, {'a', X, 30, 10}, {'a', S, 0, 50}},
	     {{0, 49, S, 'a'}}},
	    {"lock starts before", {{'a', S, 0, 50}, {'a', X, 40, 20}},
	     {{0, 39, S, 'a'}, {40, 59, X, 'a'}}},
	    {"lock ends after", {{'a', S, 40, 20}, {'a', X, 30, 20}},
	     {{30, 49, X, 'a'}, {50, 59, S, 'a'}}},
	    {"over three", {{'a', X, 0, 10}, {'a', X, 20, 10}, {'a', X, 40, 10}, {'a', S, 5, 40}},
	     {{0, 4, X, 'a'}, {5, 44, S, 'a'}, {45, 49, X, 'a'}}},
	    {"to the end, unlock a hole", {{'a', S, 0, 0}, {'a', U, 10, 10}},
	     {{0, 9, S, 'a'}, {20, -1, S, 'a'}}},
	    {"unlock to the end", {{'a', X, 0, 100}, {'a', U, 50, 0}}, {{0, 49, X, 'a'}}},
	    {"unlock the middle of one", {{'a', X, 0, 100}, {'a', U, 40, 20}},
	     {{0, 39, X, 'a'}, {60, 99, X, 'a'}}},
	    {"unlock the start of one", {{'a', X, 0, 100}, {'a', U, 0, 10}}, {{10, 99, X, 'a'}}},
	    {"negative length", {{'a', X, 100, -10}}, {{90, 99, X, 'a'}}},
	    {"owners interleave", {{'a', S, 0, 10}, {'b', S, 5, 10}, {'a', S, 20, 10}},
	     {{0, 9, S, 'a'}, {5, 14, S, 'b'}, {20, 29, S, 'a'}}},
	    {"conflict leaves nothing", {{'a', X, 0, 10}, {'b', S, 5, 10}}, {{0, 9, X, 'a'}}},
	};
	for (auto &c : cases) {
		for (auto &op : c.ops) {
			void *id = op.who == 'a' ? (void *)&o.a : (void *)&o.b;
			int e = op.type == U ? unlock(id, op.start, op.len)
					     : lock(id, op.type, op.start, op.len);
			bool conflict = std::string(c.name) == "conflict leaves nothing" && op.who == 'b';
			EXPECT_EQ(e, conflict ? EAGAIN : 0) << c.name;
		}
		std::vector<Lock> want;
		for (auto &[s, e, t, w] : c.want)
			want.emplace_back(s, e, t, w == 'a' ? (void *)&o.a : (void *)&o.b);
		EXPECT_EQ(list(), want) << c.name;
		unlock(&o.a, 0, 0);
		unlock(&o.b, 0, 0);
		ASSERT_EQ(head(), nullptr) << c.name;
	}
}

TEST_F(Lockf, ArgumentChecks)
{
	struct { short whence; long long start, len; u_quad_t size; int err; } cases[] = {
	    {SEEK_SET, -1, 10, 1000, EINVAL},
	    {SEEK_SET, 0, -1, 1000, EINVAL},
	    {SEEK_SET, 5, -6, 1000, EINVAL},
	    {SEEK_SET, 2, OFF_MAX, 1000, EOVERFLOW},
	    {SEEK_SET, 1, OFF_MAX, 1000, 0},
	    {SEEK_SET, 0, OFF_MAX, 1000, 0},
	    {SEEK_END, 1, 10, (u_quad_t)OFF_MAX, EOVERFLOW},
	    {SEEK_END, 0, 10, (u_quad_t)OFF_MAX + 1, EOVERFLOW},
	    {SEEK_END, -1000, 10, 1000, 0},
	    {SEEK_END, -1001, 10, 1000, EINVAL},
	    // The limits themselves are inside: a size of 2^63 - 1, a start
	    // that reaches it, a negative length from byte 1.
	    {SEEK_END, -1, 1, (u_quad_t)OFF_MAX, 0},
	    {SEEK_END, 1, 0, (u_quad_t)OFF_MAX - 1, 0},
	    {SEEK_SET, 1, -1, 1000, 0},
	    {3, 0, 10, 1000, EINVAL},
	};
	for (auto &c : cases) {
		struct flock fl = {c.start, c.len, 0, F_WRLCK, c.whence};
		struct vop_advlock_args a = {{&vop_advlock_desc}, &vn, &o.a, F_SETLK, &fl, F_POSIX};
		struct lockf *h = nullptr;
		EXPECT_EQ(lf_advlock(&a, &h, c.size), c.err) << c.whence << " " << c.start << " " << c.len;
		struct flock un = {0, 0, 0, F_UNLCK, SEEK_SET};
		a = {{&vop_advlock_desc}, &vn, &o.a, F_UNLCK, &un, F_POSIX};
		lf_advlock(&a, &h, c.size);
		EXPECT_EQ(h, nullptr);
	}
	// Without locks only a set reaches the operation check.
	struct flock fl = {0, 0, 0, F_WRLCK, SEEK_SET};
	EXPECT_EQ(VOP_ADVLOCK(&vn, &o.a, 99, &fl, F_POSIX), 0);
	EXPECT_EQ(fl.l_type, F_UNLCK);
	fl.l_type = F_WRLCK;
	EXPECT_EQ(VOP_ADVLOCK(&vn, &o.a, F_SETLK, &fl, F_POSIX), 0);
	EXPECT_EQ(VOP_ADVLOCK(&vn, &o.a, 99, &fl, F_POSIX), EINVAL);
}

TEST_F(Lockf, GetlkAnswers)
{
	struct flock out;
	// No locks: F_UNLCK without allocating.
	int calls = fake::malloc_calls;
	EXPECT_EQ(req(&o.a, F_GETLK, F_WRLCK, 0, 0, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_type, F_UNLCK);
	EXPECT_EQ(unlock(&o.a, 0, 0), 0);
	EXPECT_EQ(fake::malloc_calls, calls);

	ASSERT_EQ(lock(&o.a, F_RDLCK, 100, 0), 0);
	EXPECT_EQ(req(&o.b, F_GETLK, F_WRLCK, 500, 1, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_type, F_RDLCK);
	EXPECT_EQ(out.l_start, 100);
	EXPECT_EQ(out.l_len, 0); // to the end of file
	EXPECT_EQ(out.l_pid, 1001);
	EXPECT_EQ(out.l_whence, SEEK_SET);
	EXPECT_EQ(req(&o.b, F_GETLK, F_RDLCK, 500, 1, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_type, F_UNLCK);
	// A bounded lock is reported with its own start and length.
	ASSERT_EQ(lock(&o.a, F_WRLCK, 40, 10), 0);
	EXPECT_EQ(req(&o.b, F_GETLK, F_RDLCK, 45, 1, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_type, F_WRLCK);
	EXPECT_EQ(out.l_start, 40);
	EXPECT_EQ(out.l_len, 10);
	EXPECT_EQ(unlock(&o.a, 40, 10), 0);
	// Own locks never block their owner.
	EXPECT_EQ(req(&o.a, F_GETLK, F_WRLCK, 0, 0, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_type, F_UNLCK);
	// A whole-file lock's owner is a file: pid -1.
	FakeObj &obj = mk();
	int fd = open_fake(&obj);
	ASSERT_EQ(lock(slot(fd), F_WRLCK, 0, 0, F_FLOCK), EAGAIN);
	unlock(&o.a, 0, 0);
	ASSERT_EQ(lock(slot(fd), F_WRLCK, 0, 0, F_FLOCK), 0);
	EXPECT_EQ(req(&o.b, F_GETLK, F_RDLCK, 0, 10, F_POSIX, SEEK_SET, &out), 0);
	EXPECT_EQ(out.l_pid, -1);
	EXPECT_EQ(out.l_len, 0);
	EXPECT_EQ(req(slot(fd), F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);
}

// ---- Against the host's locks ----------------------------------------------

TEST_F(Lockf, RandomSequencesMatchTheHost)
{
	ASSERT_TRUE(hostlock::start());
	std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
	void *ids[2] = {&o.a, &o.b};
	const short types[] = {F_RDLCK, F_WRLCK, F_UNLCK};
	for (int step = 0; step < 400; step++) {
		int who = rng() % 2;
		hostlock::Req r;
		r.getlk = rng() % 3 == 0;
		r.type = r.getlk ? types[rng() % 2] : types[rng() % 3];
		r.start = rng() % 40;
		r.len = (long long)(rng() % 24) - 4;
		auto h = hostlock::ask(who, r);
		ASSERT_NE(h.err, 'O') << step;
		struct flock out;
		int e = req(ids[who], r.getlk ? F_GETLK : (r.type == F_UNLCK ? F_UNLCK : F_SETLK),
			    (short)r.type, r.start, r.len, F_POSIX, SEEK_SET, &out);
		std::string what = "step " + std::to_string(step) + " who " + std::to_string(who) +
				   " getlk " + std::to_string(r.getlk) + " type " + std::to_string(r.type) +
				   " [" + std::to_string(r.start) + ", " + std::to_string(r.len) + "]";
		int mine = e == 0 ? 0 : e == EAGAIN ? 'A' : e == EINVAL ? 'I' : 'O';
		ASSERT_EQ(mine, h.err) << what;
		if (!r.getlk || e != 0)
			continue;
		ASSERT_EQ(out.l_type == F_UNLCK, h.type == F_UNLCK) << what;
		if (out.l_type == F_UNLCK)
			continue;
		EXPECT_EQ(h.pid, 1 - who) << what;
		EXPECT_EQ(out.l_pid, who == 0 ? 1002 : 1001) << what;
		// Both report a lock of the other owner that overlaps the request.
		long long rs = r.len < 0 ? r.start + r.len : r.start;
		long long re = r.len <= 0 ? (r.len == 0 ? -1 : r.start - 1) : r.start + r.len - 1;
		auto overlaps = [&](long long s, long long len) {
			long long e2 = len == 0 ? -1 : s + len - 1;
			return (re == -1 || s <= re) && (e2 == -1 || rs <= e2);
		};
		EXPECT_TRUE(overlaps(out.l_start, out.l_len)) << what;
		EXPECT_TRUE(overlaps(h.start, h.len)) << what;
	}
	hostlock::stop();
}

// ---- Waiting and the deadlock walk ------------------------------------------

TEST_F(Lockf, WaitersQueueAndDeadlockIsRefused)
{
	// Thread b holds [10, 19] and sleeps for [0, 9], which this process
	// holds; this process asking for [10, 19] would close the cycle.
	ASSERT_EQ(lock(p, F_WRLCK, 0, 10), 0);
	int b_first = -1, b_second = -1;
	struct proc *bp = nullptr;
	auto *b = fake::spawn("b", 120, [&] {
		struct thread *me = curthread;
		bp = me->td_proc;
		bp->p_pid = 2002;
		TAILQ_INIT(&bp->p_threads);
		TAILQ_INSERT_HEAD(&bp->p_threads, me, td_plist);
		b_first = lock(bp, F_WRLCK, 10, 10);
		b_second = lock(bp, F_WRLCK, 0, 10, F_POSIX | F_WAIT);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(b_first, 0);
	struct thread *btd = fake::td(b);
	ASSERT_EQ(btd->td_wmesg, lockstr);
	auto *waiting = static_cast<struct lockf *>(btd->td_wchan);
	EXPECT_EQ(waiting->lf_next, head());
	EXPECT_EQ(TAILQ_FIRST(&head()->lf_blkhd), waiting);

	EXPECT_EQ(lock(p, F_WRLCK, 10, 10, F_POSIX | F_WAIT), EDEADLK);
	EXPECT_EQ(lock(p, F_WRLCK, 10, 10), EAGAIN);
	// Without the cycle the walk finds nothing: a third owner just
	// reports the conflict.
	EXPECT_EQ(lock(&o.a, F_WRLCK, 10, 10), EAGAIN);

	// The release wakes b, which searches again and gets the range.
	EXPECT_EQ(unlock(p, 0, 10), 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(b_second, 0);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, 9, F_WRLCK, bp}, {10, 19, F_WRLCK, bp}}));
	unlock(bp, 0, 0);
}

// A lock turned from exclusive to shared lets the requests queued behind
// it in, both when the same range is locked again and when a larger
// shared lock swallows it.
TEST_F(Lockf, DowngradeWakesTheWaiters)
{
	struct Row {
		const char *name;
		long long held_start, held_len;   // this process's exclusive lock
		long long down_start, down_len;   // then its shared one
	} rows[] = {{"same range", 0, 10, 0, 10}, {"containing", 2, 4, 0, 10}};
	for (const Row &r : rows) {
		ASSERT_EQ(lock(p, F_WRLCK, r.held_start, r.held_len), 0) << r.name;
		int got = -1;
		fake::spawn("reader", 120, [&] {
			got = lock(&o.b, F_RDLCK, r.held_start, r.held_len, F_POSIX | F_WAIT);
		});
		EXPECT_EQ(fake::run(), 1) << r.name;
		EXPECT_EQ(got, -1) << r.name;
		ASSERT_EQ(lock(p, F_RDLCK, r.down_start, r.down_len), 0) << r.name;
		EXPECT_EQ(fake::run(), 0) << r.name;
		EXPECT_EQ(got, 0) << r.name;
		unlock(&o.b, 0, 0);
		unlock(p, 0, 0);
	}
}

// A holder that reshapes its exclusive lock wakes the requests queued
// behind it: the part a waiter wants turns shared, so the waiter gets it
// at once; a lock swallowed by a larger one of the same type hands its
// waiters to the larger lock, whose release lets them in.
TEST_F(Lockf, ReshapingALockWakesItsWaiters)
{
	struct Row {
		const char *name;
		long long held_start, held_len;   // this process's exclusive lock
		long long want_start, want_len;   // the waiter's request
		short want_type;
		long long re_start, re_len;       // this process's new lock
		short re_type;
		bool in_before_release;           // the waiter gets it at once
	} rows[] = {
	    {"the held lock contains the new one", 0, 100, 50, 10, F_RDLCK, 50, 10, F_RDLCK, true},
	    {"the held lock starts before it", 0, 100, 60, 10, F_RDLCK, 50, 150, F_RDLCK, true},
	    {"the held lock ends after it", 50, 50, 60, 10, F_RDLCK, 0, 80, F_RDLCK, true},
	    {"the new lock swallows the held one", 10, 10, 10, 10, F_WRLCK, 0, 100, F_WRLCK, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(lock(p, F_WRLCK, r.held_start, r.held_len), 0);
		int got = -1;
		fake::spawn("waiter", 120, [&] {
			got = lock(&o.b, r.want_type, r.want_start, r.want_len, F_POSIX | F_WAIT);
		});
		EXPECT_EQ(fake::run(), 1);
		EXPECT_EQ(got, -1);
		ASSERT_EQ(lock(p, r.re_type, r.re_start, r.re_len), 0);
		fake::run();
		EXPECT_EQ(got, r.in_before_release ? 0 : -1);
		unlock(p, 0, 0);
		EXPECT_EQ(fake::run(), 0);
		EXPECT_EQ(got, 0);
		unlock(&o.b, 0, 0);
	}
}

// Only a whole-file request gives its owner's locks up before it waits:
// a process waiting to upgrade a byte range keeps its shared lock.
TEST_F(Lockf, AWaitingRangeUpgradeKeepsTheSharedLock)
{
	ASSERT_EQ(lock(&o.a, F_RDLCK, 0, 10), 0);
	ASSERT_EQ(lock(&o.b, F_RDLCK, 0, 10), 0);
	int got = -1;
	fake::spawn("upgrader", 120,
		    [&] { got = lock(&o.a, F_WRLCK, 0, 10, F_POSIX | F_WAIT); });
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(got, -1);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, 9, F_RDLCK, &o.a}, {0, 9, F_RDLCK, &o.b}}));
	unlock(&o.b, 0, 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, 0);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, 9, F_WRLCK, &o.a}}));
}

// Two shared holders of whole-file locks both asking for an exclusive one:
// the one that waits gives up its shared lock first, so the other gets
// its exclusive lock at once, and the waiter follows when it goes.
TEST_F(Lockf, SharedWholeFileHoldersBothUpgrade)
{
	ASSERT_EQ(lock(&o.a, F_RDLCK, 0, 0, F_FLOCK), 0);
	ASSERT_EQ(lock(&o.b, F_RDLCK, 0, 0, F_FLOCK), 0);
	int a_got = -1;
	fake::spawn("upgrader", 120, [&] {
		a_got = lock(&o.a, F_WRLCK, 0, 0, F_FLOCK | F_WAIT);
	});
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, -1, F_RDLCK, &o.b}}));
	EXPECT_EQ(lock(&o.b, F_WRLCK, 0, 0, F_FLOCK), 0);
	EXPECT_EQ(fake::run(), 1);
	EXPECT_EQ(req(&o.b, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK), 0);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(a_got, 0);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, -1, F_WRLCK, &o.a}}));
	req(&o.a, F_UNLCK, F_UNLCK, 0, 0, F_FLOCK);
}

// A waiting request interrupted by a signal returns the sleep's error and
// leaves the queue it waited in: a later release wakes nobody.
TEST_F(Lockf, InterruptedWaitLeavesTheQueue)
{
	ASSERT_EQ(lock(p, F_WRLCK, 0, 10), 0);
	int got = -1;
	auto *k = fake::spawn("waiter", 120, [&] {
		got = lock(&o.b, F_WRLCK, 0, 10, F_POSIX | F_WAIT);
	});
	EXPECT_EQ(fake::run(), 1);
	ASSERT_FALSE(TAILQ_EMPTY(&head()->lf_blkhd));
	mtx_lock_spin(&sched_lock);
	sleepq_abort(fake::td(k), EINTR);
	mtx_unlock_spin(&sched_lock);
	EXPECT_EQ(fake::run(), 0);
	EXPECT_EQ(got, EINTR);
	EXPECT_TRUE(TAILQ_EMPTY(&head()->lf_blkhd));
	EXPECT_EQ(list(), (std::vector<Lock>{{0, 9, F_WRLCK, p}}));
}

// ---- Through the descriptor calls --------------------------------------------

struct fcntl_args { int fd; int cmd; long arg; };
struct close_args { int fd; };
struct flock_args { int fd; int how; };

TEST_F(Lockf, FcntlLocksAndCloseReleasesThem)
{
	FakeObj &obj = mk();
	int fd = open_fake(&obj, FREAD | FWRITE, DTYPE_VNODE, &descrip::seekops);
	int ro = open_fake(&obj, FREAD, DTYPE_VNODE, &descrip::seekops);
	slot(fd)->f_vnode = &vn;
	slot(ro)->f_vnode = &vn;
	slot(fd)->f_offset = 100;
	struct flock fl = {-10, 20, 0, F_WRLCK, SEEK_CUR};
	struct fcntl_args a = {fd, F_SETLK, (long)&fl};
	ASSERT_EQ(call(k_fcntl, &a), 0);
	EXPECT_TRUE(p->p_flag & P_ADVLOCK);
	EXPECT_EQ(list(), (std::vector<Lock>{{90, 109, F_WRLCK, p}}));
	// Write locks need a descriptor open for writing.
	struct flock w = {0, 1, 0, F_WRLCK, SEEK_SET};
	a = {ro, F_SETLK, (long)&w};
	EXPECT_EQ(call(k_fcntl, &a), EBADF);
	struct flock bad = {0, 1, 0, 7, SEEK_SET};
	a = {fd, F_SETLK, (long)&bad};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	a = {fd, F_GETLK, (long)&bad};
	EXPECT_EQ(call(k_fcntl, &a), EINVAL);
	// SEEK_CUR overflow checks.
	slot(fd)->f_offset = -1;
	struct flock neg = {0, 1, 0, F_RDLCK, SEEK_CUR};
	a = {fd, F_SETLK, (long)&neg};
	EXPECT_EQ(call(k_fcntl, &a), EOVERFLOW);
	// F_GETLK takes a negative offset, but not past the range.
	slot(fd)->f_offset = -10;
	struct flock low = {OFF_MIN, 1, 0, F_RDLCK, SEEK_CUR};
	a = {fd, F_GETLK, (long)&low};
	EXPECT_EQ(call(k_fcntl, &a), EOVERFLOW);
	struct flock low2 = {20, 1, 0, F_RDLCK, SEEK_CUR};
	a = {fd, F_GETLK, (long)&low2};
	EXPECT_EQ(call(k_fcntl, &a), 0);
	EXPECT_EQ(low2.l_type, F_UNLCK);
	slot(fd)->f_offset = 10;
	struct flock high = {OFF_MAX - 5, 1, 0, F_RDLCK, SEEK_CUR};
	a = {fd, F_SETLK, (long)&high};
	EXPECT_EQ(call(k_fcntl, &a), EOVERFLOW);
	// Another owner sees the lock through F_GETLK.
	struct flock q = {95, 1, 0, F_RDLCK, SEEK_SET};
	EXPECT_EQ(req(&o.a, F_GETLK, F_RDLCK, 95, 1, F_POSIX, SEEK_SET, &q), 0);
	EXPECT_EQ(q.l_type, F_WRLCK);
	EXPECT_EQ(q.l_pid, 50);
	// Closing any descriptor of the file releases the process's locks.
	struct close_args c = {ro};
	ASSERT_EQ(call(k_close, &c), 0);
	EXPECT_EQ(head(), nullptr);
	slot(fd)->f_vnode = nullptr;
	slot(fd)->f_type = DTYPE_PIPE;
}

TEST_F(Lockf, SharingLeadersLoseTheirLocksOnClose)
{
	// Two processes share the table; each owns its POSIX locks.
	FakeObj &obj = mk();
	int fd = open_fake(&obj, FREAD | FWRITE, DTYPE_VNODE, &descrip::seekops);
	int fd2 = open_fake(&obj, FREAD | FWRITE, DTYPE_VNODE, &descrip::seekops);
	slot(fd)->f_vnode = &vn;
	slot(fd2)->f_vnode = &vn;
	struct proc &other = o.b;
	other.p_flag |= P_ADVLOCK;
	p->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p);
	struct filedesc_to_leader *theirs = filedesc_to_leader_alloc(p->p_fdtol, fdp(), &other);
	EXPECT_EQ(p->p_fdtol->fdl_next, theirs);
	EXPECT_EQ(theirs->fdl_next, p->p_fdtol);
	ASSERT_EQ(lock(&other, F_RDLCK, 0, 10), 0);
	struct close_args c = {fd2};
	ASSERT_EQ(call(k_close, &c), 0);
	EXPECT_EQ(head(), nullptr);
	EXPECT_EQ(fdp()->fd_holdleaderscount, 0);
	EXPECT_EQ(theirs->fdl_holdcount, 0);
	// The other leader's record stays; ours goes at exit.
	theirs->fdl_prev->fdl_next = theirs->fdl_next;
	theirs->fdl_next->fdl_prev = theirs->fdl_prev;
	free(theirs, M_FILEDESC_TO_LEADER);
	slot(fd)->f_vnode = nullptr;
	slot(fd)->f_type = DTYPE_PIPE;
}

TEST_F(Lockf, FlockWholeFile)
{
	FakeObj &obj = mk();
	int fd = open_fake(&obj, FREAD | FWRITE, DTYPE_VNODE, &descrip::seekops);
	int pipe = open_fake(&obj);
	slot(fd)->f_vnode = &vn;
	struct flock_args a = {fd, LOCK_SH | LOCK_EX};
	ASSERT_EQ(call(k_flock, &a), 0);
	EXPECT_TRUE(slot(fd)->f_flag & FHASLOCK);
	EXPECT_EQ(list(), (std::vector<Lock>{{0, -1, F_WRLCK, slot(fd)}}));
	EXPECT_EQ(lock(&o.a, F_RDLCK, 5, 1), EAGAIN);
	a = {fd, LOCK_NB};
	EXPECT_EQ(call(k_flock, &a), EBADF);
	a = {fd, LOCK_UN};
	ASSERT_EQ(call(k_flock, &a), 0);
	EXPECT_FALSE(slot(fd)->f_flag & FHASLOCK);
	EXPECT_EQ(head(), nullptr);
	a = {pipe, LOCK_EX};
	EXPECT_EQ(call(k_flock, &a), EOPNOTSUPP);
	EXPECT_FALSE(mtx_owned(&Giant));
	slot(fd)->f_vnode = nullptr;
	slot(fd)->f_type = DTYPE_PIPE;
}

} // namespace
