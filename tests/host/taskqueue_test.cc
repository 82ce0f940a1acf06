// Task queues: order by priority, absorbed enqueues, self-enqueue, drain
// and freeing a queue with tasks pending; the pending count saturates.

#include <gtest/gtest.h>

#include <vector>

#include "fake_threads.h"
#include "fakes.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"

namespace {

// Calls of the hook given to taskqueue_create in SetUp. The hook only counts, so a queued task
// waits until a test calls taskqueue_run or frees the queue.
int enqueue_calls;
void count_enqueue(void *) { enqueue_calls++; }

struct Rec {
	std::vector<std::pair<int, int>> runs; // (id, pending)
};

struct Probe {
	struct task task;
	int id;
	Rec *rec;
	struct taskqueue *again; // enqueue itself once from its function
};

void record(void *ctx, int pending)
{
	auto p = (Probe *)ctx;
	p->rec->runs.push_back({p->id, pending});
	// Clearing again before the enqueue limits this to one extra run; left set, the task would
	// requeue itself on each run and taskqueue_run would not end.
	if (p->again != nullptr) {
		struct taskqueue *tq = p->again;
		p->again = nullptr;
		taskqueue_enqueue(tq, &p->task);
	}
}

class TaskQueue : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		enqueue_calls = 0;
		// Static because gtest builds a new fixture for each test, while the list of queues is set
		// up once per process.
		static bool listed;
		if (!listed) {
			init_taskqueue_list(nullptr);
			listed = true;
		}
		tq = taskqueue_create("test", M_WAITOK, count_enqueue, nullptr, nullptr);
	}
	void TearDown() override
	{
		// A test that frees the queue itself must null tq, or it would be freed twice. Freeing
		// runs pending tasks, so a test must not return with one queued: its Probe would be gone
		// by then.
		if (tq != nullptr)
			taskqueue_free(tq);
	}
	// Returns by value, so the final address isn't known here and ta_context stays null. The
	// caller must point it at its own Probe before enqueuing, since record dereferences it.
	Probe make(int id, int pri)
	{
		Probe p{};
		p.id = id;
		p.rec = &rec;
		TASK_INIT(&p.task, pri, record, nullptr);
		return p;
	}
	struct taskqueue *tq = nullptr;
	Rec rec;
};

TEST_F(TaskQueue, PriorityOrderAndEnqueueOrderAmongEquals)
{
	Probe p[4] = {make(0, 0), make(1, 5), make(2, 5), make(3, 1)};
	for (auto &x : p) {
		x.task.ta_context = &x;
		taskqueue_enqueue(tq, &x.task);
	}
	EXPECT_EQ(enqueue_calls, 4);
	taskqueue_run(tq);
	// Priorities are 0, 5, 5, 1 for ids 0 to 3: the higher number runs first, and ids 1 and 2 tie
	// and keep their enqueue order.
	std::vector<std::pair<int, int>> want = {{1, 1}, {2, 1}, {3, 1}, {0, 1}};
	EXPECT_EQ(rec.runs, want);
}

TEST_F(TaskQueue, EnqueuesAbsorbedUntilItRuns)
{
	Probe p = make(7, 0);
	p.task.ta_context = &p;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(taskqueue_enqueue(tq, &p.task), 0);
	EXPECT_EQ(enqueue_calls, 1); // only when it became pending
	taskqueue_run(tq);
	ASSERT_EQ(rec.runs.size(), 1u);
	// The three enqueues became one run, which received the count 3.
	EXPECT_EQ(rec.runs[0].second, 3);
	EXPECT_EQ(p.task.ta_pending, 0);
}

// Wrapping to 0 would read as "not queued" and link the task twice.
TEST_F(TaskQueue, PendingCountSaturates)
{
	Probe p = make(1, 0), q = make(2, 0);
	p.task.ta_context = &p;
	q.task.ta_context = &q;
	for (int i = 0; i < 65537; i++)
		taskqueue_enqueue(tq, &p.task);
	EXPECT_EQ(p.task.ta_pending, 65535);
	// Queued behind p to show the list is still intact: p runs once with 65535, then q.
	taskqueue_enqueue(tq, &q.task);
	taskqueue_run(tq);
	std::vector<std::pair<int, int>> want = {{1, 65535}, {2, 1}};
	EXPECT_EQ(rec.runs, want);
}

TEST_F(TaskQueue, SelfEnqueueRunsAgainInTheSameRun)
{
	Probe p = make(1, 0);
	p.task.ta_context = &p;
	p.again = tq;
	taskqueue_enqueue(tq, &p.task);
	taskqueue_run(tq);
	// The second entry has a count of 1 because the pending count is reset before the function is
	// called; otherwise the enqueue from inside it would be absorbed.
	std::vector<std::pair<int, int>> want = {{1, 1}, {1, 1}};
	EXPECT_EQ(rec.runs, want);
}

TEST_F(TaskQueue, DrainWaitsForTheRunningTask)
{
	Probe idle = make(1, 0);
	idle.task.ta_context = &idle;
	taskqueue_drain(tq, &idle.task); // idle: returns at once

	// Static so that the lambda needs no capture and converts to a plain task function.
	static int chan;
	static bool release;
	// Reset by hand, as a static keeps true from an earlier run of this test.
	release = false;
	struct task slow;
	TASK_INIT(&slow, 0, [](void *, int) {
		while (!release)
			tsleep(&chan, 0, "slow", 0);
	}, nullptr);
	taskqueue_enqueue(tq, &slow);
	bool drained = false;
	fake::spawn("runner", 120, [&] { taskqueue_run(tq); });
	fake::spawn("drainer", 130, [&] {
		taskqueue_drain(tq, &slow);
		drained = true;
	});
	// Comes back with the runner asleep inside slow and the drainer blocked on it, so drained can
	// be checked midway.
	fake::run();
	EXPECT_FALSE(drained); // the task is still running
	// Set before the runner can resume, since the task rechecks it after waking and would sleep
	// again.
	release = true;
	wakeup(&chan);
	fake::run();
	EXPECT_TRUE(drained);
}

TEST_F(TaskQueue, FreeRunsPendingTasksAndFindSeesOnlyLiveQueues)
{
	struct taskqueue *found = taskqueue_find("test");
	ASSERT_EQ(found, tq);
	// A successful taskqueue_find returns with the queue's mutex held, and the caller has to
	// release it.
	mtx_unlock(&found->tq_mutex);
	Probe a = make(1, 0), b = make(2, 3);
	a.task.ta_context = &a;
	b.task.ta_context = &b;
	taskqueue_enqueue(tq, &a.task);
	taskqueue_enqueue(tq, &b.task);
	taskqueue_free(tq);
	tq = nullptr;
	std::vector<std::pair<int, int>> want = {{2, 1}, {1, 1}};
	EXPECT_EQ(rec.runs, want);
	EXPECT_EQ(taskqueue_find("test"), nullptr);
}

// The list of queues is in creation order: a name finds the oldest queue
// that has it, and a queue freed from the middle or the end is gone.
TEST_F(TaskQueue, FindTakesTheOldestOfANameAndFreeUnlinksAnywhere)
{
	// Shares its name with the queue from SetUp but is created later, so the order is tq, twin,
	// last.
	struct taskqueue *twin = taskqueue_create("test", M_WAITOK, nullptr, nullptr, nullptr);
	struct taskqueue *last = taskqueue_create("last", M_WAITOK, nullptr, nullptr, nullptr);
	struct taskqueue *found = taskqueue_find("test");
	EXPECT_EQ(found, tq);
	// EXPECT_EQ doesn't stop the test, so a failed lookup must not lead to unlocking through null.
	if (found != nullptr)
		mtx_unlock(&found->tq_mutex);
	taskqueue_free(last);
	EXPECT_EQ(taskqueue_find("last"), nullptr);
	taskqueue_free(tq);
	tq = nullptr;
	found = taskqueue_find("test");
	EXPECT_EQ(found, twin);
	if (found != nullptr)
		mtx_unlock(&found->tq_mutex);
	taskqueue_free(twin);
	EXPECT_EQ(taskqueue_find("test"), nullptr);
}

} // namespace
