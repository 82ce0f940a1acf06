// The scheduler's arithmetic and its run queue: time-sharing priorities,
// the estcpu decay, and which thread the 64-band queue hands out.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sys/proc.h"
#include "sys/sched.h"

namespace {

TEST(SchedPriority, UserPriorityTable)
{
	struct {
		u_int estcpu;
		int nice;
		u_char restricted;
		int allowed;
		u_char want;
	} cases[] = {
	    {0, 0, 0, 0, 180},
	    {7, 0, 0, 0, 180},     // estcpu counts in steps of 8
	    {8, 0, 0, 0, 181},
	    {295, 0, 0, 0, 216},
	    {295, 20, 0, 0, 223},  // 236 before clamping
	    {0, -20, 0, 0, 160},
	    {0, 20, 0, 0, 200},
	    {16, -20, 0, 0, 162},
	    // The restricted cap: only while allowed, only when better.
	    {295, 20, 183, 1, 183},
	    {295, 20, 183, 0, 223},
	    {0, -20, 183, 1, 160},
	    {0, 0, 219, 1, 180},
	    {0, 0, 0, 1, 180},
	};
	for (auto &c : cases)
		EXPECT_EQ(sched_user_pri(c.estcpu, c.nice, c.restricted, c.allowed), c.want)
		    << "estcpu " << c.estcpu << " nice " << c.nice << " cap "
		    << (int)c.restricted << " allowed " << c.allowed;
}

TEST(SchedPriority, RestrictedGroupsAreOneBandApart)
{
	// Group g gives 183 + 4 * (10 - g): group 10 is 183, group 1 is 219.
	for (int g = 1; g <= 10; g++) {
		u_char r = (u_char)(183 + 4 * (10 - g));
		EXPECT_EQ(sched_user_pri(295, 20, r, 1), r);
		if (g < 10) {
			EXPECT_EQ(r / RQ_PPQ, (r - 4) / RQ_PPQ + 1);
		}
	}
}

TEST(SchedPriority, DecayTable)
{
	struct {
		fixpt_t loadfac;
		u_int x, want;
	} cases[] = {
	    {0, 295, 0},                    // no load: forget everything
	    {2 * FSCALE, 295, 196},         // load 1.0: two thirds remain
	    {2 * 2 * FSCALE, 300, 240},     // load 2.0: four fifths
	    {2 * FSCALE, 0, 0},
	    {2 * FSCALE, 1, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(sched_decay(c.loadfac, c.x), c.want)
		    << "loadfac " << c.loadfac << " x " << c.x;
}

TEST(SchedPriority, WakeUpUpdate)
{
	fixpt_t loadfac = 2 * FSCALE; // load 1.0
	// Asleep longer than 5 * loadfac seconds: estcpu is forgotten and the
	// sleep time left alone.
	u_int slp = 5 * loadfac + 1;
	EXPECT_EQ(sched_updatepri_estcpu(loadfac, 295, &slp), 0u);
	EXPECT_EQ(slp, 5 * loadfac + 1);

	// Otherwise one decay per further second asleep.
	struct {
		u_int slptime, estcpu, want, slp_after;
	} cases[] = {
	    {2, 295, 295, 0},   // decremented to 1, then to 0: no decay
	    {3, 295, 196, 0},
	    {4, 295, 130, 0},
	    {5, 0, 0, 4},       // estcpu 0 stops the loop at once
	};
	for (auto &c : cases) {
		u_int s = c.slptime;
		EXPECT_EQ(sched_updatepri_estcpu(loadfac, c.estcpu, &s), c.want)
		    << "slptime " << c.slptime;
		EXPECT_EQ(s, c.slp_after) << "slptime " << c.slptime;
	}
}

// Threads with their scheduler records, in one user and one kernel process.
class RunQueue : public ::testing::Test {
protected:
	struct Rec {
		struct thread td;
		struct kse ke;
	};
	struct proc user{}, kern{};
	std::vector<std::unique_ptr<Rec>> recs;
	struct runq rq;

	void SetUp() override
	{
		kern.p_flag = P_KTHREAD;
		runq_init(&rq);
		runq_user = 0;
	}

	struct kse *make(u_char pri, bool kernel = false)
	{
		auto r = std::make_unique<Rec>();
		r->td = {};
		r->ke = {};
		r->td.td_priority = pri;
		r->td.td_proc = kernel ? &kern : &user;
		r->td.td_kse = &r->ke;
		r->ke.ke_thread = &r->td;
		recs.push_back(std::move(r));
		return &recs.back()->ke;
	}
};

TEST_F(RunQueue, BandsAndStatusBits)
{
	struct {
		u_char pri;
		int word;
		uint32_t bit;
	} cases[] = {{0, 0, 1u << 0},    {3, 0, 1u << 0},   {4, 0, 1u << 1},
		     {127, 0, 1u << 31}, {128, 1, 1u << 0}, {130, 1, 1u << 0},
		     {223, 1, 1u << 23}, {255, 1, 1u << 31}};
	for (auto &c : cases) {
		struct runq q;
		runq_init(&q);
		struct kse *ke = make(c.pri);
		runq_add(&q, ke, 0);
		EXPECT_EQ(ke->ke_rqindex, c.pri / 4);
		EXPECT_EQ(q.rq_status[c.word], c.bit) << "priority " << (int)c.pri;
		EXPECT_EQ(q.rq_status[1 - c.word], 0u) << "priority " << (int)c.pri;
		EXPECT_EQ(runq_check(&q), 1);
		runq_remove(&q, ke);
		EXPECT_EQ(q.rq_status[0] | q.rq_status[1], 0u);
		EXPECT_EQ(runq_check(&q), 0);
	}
}

TEST_F(RunQueue, ChoosesTheBestBandFirstComeFirstServed)
{
	EXPECT_EQ(runq_choose(&rq), nullptr);
	struct kse *b32 = make(130), *b5a = make(21), *b5b = make(22), *b60 = make(240);
	runq_add(&rq, b32, 0);
	runq_add(&rq, b60, 0);
	runq_add(&rq, b5a, 0);
	runq_add(&rq, b5b, 0);
	std::vector<struct kse *> order;
	while (struct kse *ke = runq_choose(&rq)) {
		order.push_back(ke);
		runq_remove(&rq, ke);
	}
	EXPECT_EQ(order, (std::vector<struct kse *>{b5a, b5b, b32, b60}));
}

TEST_F(RunQueue, PreemptedGoesToTheHeadOfItsBand)
{
	struct kse *first = make(100), *preempted = make(101), *tail = make(102);
	runq_add(&rq, first, 0);
	runq_add(&rq, preempted, SRQ_PREEMPTED);
	runq_add(&rq, tail, SRQ_YIELDING | SRQ_OURSELF);
	EXPECT_EQ(runq_choose(&rq), preempted);
	runq_remove(&rq, preempted);
	EXPECT_EQ(runq_choose(&rq), first);
	runq_remove(&rq, first);
	EXPECT_EQ(runq_choose(&rq), tail);
	// Removing one of two keeps the band's bit.
	struct kse *other = make(103);
	runq_add(&rq, other, 0);
	runq_remove(&rq, tail);
	EXPECT_EQ(rq.rq_status[0], 1u << 25);
	EXPECT_EQ(runq_choose(&rq), other);
}

TEST_F(RunQueue, CountsQueuedUserThreads)
{
	struct kse *u1 = make(180), *u2 = make(200), *k = make(100, true);
	runq_add(&rq, u1, 0);
	runq_add(&rq, k, 0);
	runq_add(&rq, u2, 0);
	EXPECT_EQ(runq_user, 2);
	runq_remove(&rq, k);
	EXPECT_EQ(runq_user, 2);
	runq_remove(&rq, u1);
	runq_remove(&rq, u2);
	EXPECT_EQ(runq_user, 0);
}

} // namespace
