// Association lists: attaching, moving and detaching parents, callbacks,
// and the two-pass attach with a failure at every allocation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "net/nexthop/assoc.h"
#include "sys/systm.h"

namespace {

struct Call {
	void *parent, *child;
	uint32_t type, value;
	bool operator==(const Call &o) const
	{
		return parent == o.parent && child == o.child && type == o.type && value == o.value;
	}
};
std::vector<Call> calls;

int record(void *p, void *c, uint32_t t, uint32_t v)
{
	calls.push_back({p, c, t, v});
	return 0;
}
int other(void *, void *, uint32_t, uint32_t) { return 0; }

struct Assoc : ::testing::Test {
	int saved_level = configured_log_level;
	void SetUp() override
	{
		fake::reset();
		calls.clear();
		configured_log_level = LOG_DEBUG;
	}
	void TearDown() override { configured_log_level = saved_level; }
	int parents, children;   // addresses only
};

TEST_F(Assoc, AttachTwiceMoveAndDetach)
{
	struct assoc_event_t *head = nullptr, *ev = nullptr;
	void *child = &children, *a = &parents, *b = (char *)&parents + 1;
	ASSERT_EQ(assoc_attach(&head, child, 1, a, nullptr, record, 0, 0, &ev, nullptr, 0), 0);
	ASSERT_EQ(assoc_attach(&head, child, 1, a, nullptr, record, 0, 0, &ev, nullptr, 0), 0);
	int n = 0;
	for (uint32_t i = 0; i < ev->hash_size; i++)
		for (auto *p = ev->hash[i]; p; p = p->next)
			n++;
	EXPECT_EQ(n, 1) << "the same parent and callback twice: one record";
	EXPECT_EQ(assoc_add_parent(ev, a, other, nullptr), 17);
	ev->value = 42;
	ASSERT_EQ(assoc_attach(&head, child, 1, b, a, record, 1, 1, nullptr, nullptr, 0), 0);
	EXPECT_EQ(calls, (std::vector<Call>{{a, child, 1, 42}, {b, child, 1, 42}}));
	EXPECT_EQ(assoc_lookup_parent(ev, a), nullptr);
	calls.clear();
	assoc_callback(head, 1);
	EXPECT_EQ(calls, (std::vector<Call>{{b, child, 1, 42}}));
	// Removing the last parent deletes the event.
	ASSERT_EQ(assoc_attach(&head, child, 1, nullptr, b, record, 0, 0, nullptr, nullptr, 0), 0);
	EXPECT_EQ(head, nullptr);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

TEST_F(Assoc, DetachingFromAMissingEventChangesNothing)
{
	struct assoc_event_t *head = nullptr;
	fake::console.clear();
	EXPECT_EQ(assoc_attach(&head, &children, 2, nullptr, &parents, record, 1, 1, nullptr,
			       nullptr, 0),
		  0);
	EXPECT_NE(fake::console.find("assoc_attach: event 2 is not associated.\n"),
		  std::string::npos);
	EXPECT_EQ(head, nullptr);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(assoc_attach(nullptr, &children, 2, &parents, nullptr, record, 0, 0, nullptr,
			       nullptr, 0),
		  22);
	EXPECT_EQ(assoc_delete_event(&head, 2), 2);
}

TEST_F(Assoc, HashOfAParent)
{
	// An odd sum tells the mask from one a bit short.
	EXPECT_EQ(assoc_parent_hash((void *)0x12345679, 4), (0x12345679u + 0x123456 + 0x1234) & 3);
	EXPECT_EQ(assoc_parent_hash((void *)0x12345679, 1024),
		  (0x12345679u + 0x123456 + 0x1234) & 1023);
	EXPECT_EQ(assoc_parent_hash((void *)0x12345679, 1), 0u);
	EXPECT_EQ(assoc_parent_hash((void *)0x12345678, 4), (0x12345678u + 0x123456 + 0x1234) & 3);
	EXPECT_EQ(assoc_parent_hash((void *)0x12345678, 1024),
		  (0x12345678u + 0x123456 + 0x1234) & 1023);
}

// The refusals and answers of the single operations, with their messages.
TEST_F(Assoc, DeletesAndLookupsAnswerAsTheyShould)
{
	struct assoc_event_t *head = nullptr, *ev = nullptr;
	void *child = &children, *a = &parents, *b = (char *)&parents + 1;
	EXPECT_EQ(assoc_lookup_parent(nullptr, a), nullptr);
	EXPECT_EQ(assoc_add_parent(nullptr, a, record, nullptr), EINVAL);
	ASSERT_EQ(assoc_attach(&head, child, 1, a, nullptr, record, 1, 0, &ev, nullptr, 0), 0);
	ASSERT_NE(ev, nullptr);
	EXPECT_EQ(calls, (std::vector<Call>{{a, child, 1, 0}})) << "a new event's value is 0";
	// A parent in another bucket, or in its own bucket but absent.
	fake::console.clear();
	uint32_t ba = assoc_parent_hash(a, ev->hash_size), bb = assoc_parent_hash(b, ev->hash_size);
	ASSERT_NE(ba, bb);
	EXPECT_EQ(assoc_delete_parent(ev, b), ENOENT);
	EXPECT_NE(fake::console.find("assoc_delete_parent: empty parent list: " + std::to_string(bb)),
		  std::string::npos)
		<< fake::console;
	// Another address in a's bucket (only compared, never used).
	void *a2 = nullptr;
	for (int i = 1; a2 == nullptr; i++)
		if (assoc_parent_hash((char *)a + i, ev->hash_size) == ba)
			a2 = (char *)a + i;
	EXPECT_EQ(assoc_delete_parent(ev, a2), ENOENT);
	EXPECT_NE(fake::console.find("assoc_delete_parent: parent not found: " + std::to_string(ba)),
		  std::string::npos);
	EXPECT_EQ(assoc_delete_event(&head, 2), ENOENT);
	EXPECT_NE(fake::console.find("assoc_delete_event: event not found: 2.\n"),
		  std::string::npos);
	EXPECT_EQ(assoc_callback(head, 1), 0);
	EXPECT_EQ(assoc_callback(head, 2), 0);
	EXPECT_EQ(assoc_callback(nullptr, 1), 0);
	struct assoc_event_t *again = nullptr;
	EXPECT_EQ(assoc_add_event(&head, child, 1, &again, 0, nullptr), EEXIST);
	EXPECT_NE(fake::console.find("assoc_add_event: event 1 already exists.\n"),
		  std::string::npos);
	// A prepared pass without a new parent has nothing to do.
	struct assoc_arg prep = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	EXPECT_EQ(assoc_attach(&head, child, 1, nullptr, a, record, 0, 0, nullptr, &prep, 0), 0);
	EXPECT_NE(assoc_lookup_parent(ev, a), nullptr);
	// A parent prepared for an existing event: one record left over.
	EXPECT_EQ(assoc_attach(&head, child, 1, b, nullptr, record, 0, 0, nullptr, &prep, 0), 0);
	fake::console.clear();
	assoc_arg_free(&prep);
	EXPECT_EQ(fake::console, "assoc_arg_free: debug-info freed 0 events, 1 parents\n");
	ASSERT_EQ(assoc_add_parent(ev, b, record, nullptr), 0);
	EXPECT_EQ(assoc_delete_parent(ev, b), 0);
	// Deleting an event with a parent left frees it and says so.
	fake::console.clear();
	EXPECT_EQ(assoc_delete_event(&head, 1), 0);
	EXPECT_EQ(head, nullptr);
	EXPECT_NE(fake::console.find("assoc_delete_event: parent list is not empty: " +
				     std::to_string(ba)),
		  std::string::npos);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
	// Neither parent in a real pass changes nothing.
	EXPECT_EQ(assoc_attach(&head, child, 1, nullptr, nullptr, record, 0, 0, nullptr, nullptr, 0),
		  0);
	// Deleting every event logs each type when asked.
	ASSERT_EQ(assoc_attach(&head, child, 3, a, nullptr, record, 0, 0, nullptr, nullptr, 0), 0);
	fake::console.clear();
	EXPECT_EQ(assoc_delete_event_all(&head, 1, LOG_WARNING), 0);
	EXPECT_EQ(fake::console, "assoc_delete_event_all: 3\n");
	EXPECT_EQ(head, nullptr);
	EXPECT_EQ(assoc_delete_event_all(&head, 0, LOG_WARNING), 0);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

// Moving a child to a new parent when the event went missing still
// attaches the new parent; a preparation pass changes nothing, whatever
// old parent it names.
TEST_F(Assoc, MovesWithAMissingEventAndPreparedMoves)
{
	struct assoc_event_t *head = nullptr, *ev = nullptr;
	void *child = &children, *a = &parents, *b = (char *)&parents + 1;
	ASSERT_EQ(assoc_attach(&head, child, 2, b, a, record, 0, 0, &ev, nullptr, 0), 0);
	ASSERT_NE(head, nullptr);
	EXPECT_NE(assoc_lookup_parent(head, b), nullptr);
	struct assoc_arg arg = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	void *c = (char *)&parents + 2;
	EXPECT_EQ(assoc_attach(&head, child, 2, c, b, record, 0, 0, nullptr, &arg, 0), 0);
	EXPECT_EQ(assoc_attach(&head, child, 2, c, b, record, 0, 0, nullptr, &arg, 0), 0)
		<< "the same parent prepared twice";
	EXPECT_NE(assoc_lookup_parent(head, b), nullptr) << "the preparation leaves b";
	EXPECT_EQ(assoc_lookup_parent(head, c), nullptr);
	arg.flags = 0;
	EXPECT_EQ(assoc_attach(&head, child, 2, c, b, record, 0, 0, nullptr, &arg, 0), 0);
	EXPECT_EQ(assoc_lookup_parent(head, b), nullptr);
	EXPECT_NE(assoc_lookup_parent(head, c), nullptr);
	fake::console.clear();
	assoc_arg_free(&arg);
	EXPECT_EQ(fake::console, "") << "one record prepared, one used";
	assoc_delete_event_all(&head, 0, LOG_DEBUG);
}

// Two parents of one new event, and an event of another type of the same
// child, prepared: the preparation finds its own event again, and the real
// pass needs nothing more.
TEST_F(Assoc, PreparationFindsItsOwnEvents)
{
	struct assoc_event_t *head = nullptr, *other_head = nullptr;
	void *child = &children, *a = &parents, *b = (char *)&parents + 1;
	// An event already in the list is found, not made again.
	ASSERT_EQ(assoc_attach(&other_head, child, 1, a, nullptr, record, 0, 0, nullptr, nullptr, 0),
		  0);
	struct assoc_arg arg = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	auto both = [&]() {
		for (void *p : {a, b}) {
			EXPECT_EQ(assoc_attach(&head, child, 3, p, nullptr, record, 0, 0, nullptr, &arg, 0),
				  0);
			EXPECT_EQ(assoc_attach(&head, child, 1, p, nullptr, record, 0, 0, nullptr, &arg, 0),
				  0);
		}
		EXPECT_EQ(assoc_attach(&other_head, child, 1, b, nullptr, record, 0, 0, nullptr, &arg,
				       0),
			  0);
	};
	int before = fake::malloc_calls;
	both();
	EXPECT_EQ(fake::malloc_calls - before, 2 * 2 + 5) << "two events with tables, five parents";
	arg.flags = 0;
	fake::console.clear();
	fake::malloc_budget = 0;
	both();
	fake::malloc_budget = -1;
	EXPECT_EQ(fake::console.find("no pre-allocated"), std::string::npos) << fake::console;
	EXPECT_EQ(arg.ev_head, nullptr);
	EXPECT_EQ(arg.par_head, nullptr);
	ASSERT_NE(assoc_lookup_event(head, 3), nullptr);
	EXPECT_NE(assoc_lookup_parent(assoc_lookup_event(head, 3), b), nullptr);
	EXPECT_NE(assoc_lookup_parent(assoc_lookup_event(other_head, 1), b), nullptr);
	assoc_arg_free(&arg);
	assoc_delete_event_all(&head, 0, LOG_DEBUG);
	assoc_delete_event_all(&other_head, 0, LOG_DEBUG);
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

// A preparation pass whose event cannot be had fails, even when the
// allocations after it would succeed.
TEST_F(Assoc, PreparationFailsOnTheEventAlone)
{
	struct assoc_event_t *head = nullptr;
	struct assoc_arg arg = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	fake::malloc_hook = [](unsigned long) {
		fake::malloc_budget = 0;
		fake::malloc_hook = [](unsigned long) { fake::malloc_budget = -1; };
	};
	EXPECT_EQ(assoc_attach(&head, &children, 1, &parents, nullptr, record, 0, 0, nullptr, &arg,
			       0),
		  ENOMEM);
	fake::malloc_hook = nullptr;
	fake::malloc_budget = -1;
	EXPECT_EQ(head, nullptr);
	assoc_arg_free(&arg);
}

// A container and its members: every member's list gets the container as
// parent. Run as a preparation pass and then the real pass.
struct Walk {
	static constexpr int N = 5;
	struct assoc_event_t *heads[N] = {};
	int members[N];
	int container;
	int run(struct assoc_arg *arg)
	{
		for (int i = 0; i < N; i++) {
			int e = assoc_attach(&heads[i], &members[i], ASSOC_EVENT_DERIVED_NHS,
					     &container, nullptr, record, 0, 0, nullptr, arg,
					     i == 0 ? 1024 : 0);
			if (e != 0)
				return e;
		}
		return 0;
	}
	int attached() const
	{
		int n = 0;
		for (auto *h : heads)
			n += h != nullptr;
		return n;
	}
	void clear()
	{
		for (auto *&h : heads)
			assoc_delete_event_all(&h, 0, LOG_DEBUG);
	}
};

TEST_F(Assoc, PreparationPassFailingAtEachAllocation)
{
	// Find how many allocations the preparation pass makes.
	Walk w0;
	struct assoc_arg a0 = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	int before = fake::malloc_calls;
	ASSERT_EQ(w0.run(&a0), 0);
	int allocs = fake::malloc_calls - before;
	ASSERT_EQ(allocs, 3 * Walk::N) << "an event, its table and a parent per member";
	assoc_arg_free(&a0);
	for (int k = 0; k < allocs; k++) {
		Walk w;
		struct assoc_arg a = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
		fake::malloc_budget = k;
		EXPECT_EQ(w.run(&a), 12) << "failure at allocation " << k;
		fake::malloc_budget = -1;
		EXPECT_EQ(w.attached(), 0) << "nothing changes before the real pass";
		assoc_arg_free(&a);
	}
	// A full preparation: the real pass needs no memory at all.
	Walk w;
	struct assoc_arg a = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	ASSERT_EQ(w.run(&a), 0);
	a.flags = 0;
	fake::malloc_budget = 0;
	fake::console.clear();
	EXPECT_EQ(w.run(&a), 0);
	fake::malloc_budget = -1;
	EXPECT_EQ(w.attached(), Walk::N);
	EXPECT_EQ(w.heads[0]->hash_size, 1024u);
	EXPECT_EQ(fake::console.find("no pre-allocated"), std::string::npos);
	assoc_arg_free(&a);
	w.clear();
}

TEST_F(Assoc, RealPassWithoutPreparationFailingAtEachAllocation)
{
	for (int k = 0; k < 3 * Walk::N; k++) {
		Walk w;
		struct assoc_arg a = {0, nullptr, nullptr, nullptr, nullptr};
		fake::malloc_budget = k;
		int e = w.run(&a);
		fake::malloc_budget = -1;
		EXPECT_EQ(e, 12) << "failure at allocation " << k << " is reported";
		// Members done before the failure keep their event; the failing one
		// keeps none (an empty event is deleted again).
		EXPECT_EQ(w.attached(), k / 3) << k;
		for (int i = 0; i < Walk::N; i++)
			if (w.heads[i] != nullptr) {
				EXPECT_FALSE(assoc_event_empty(w.heads[i]));
			}
		w.clear();
	}
}

TEST_F(Assoc, LeftoverPreallocationsAreFreed)
{
	Walk w;
	struct assoc_arg a = {ASSOC_ARG_PREP, nullptr, nullptr, nullptr, nullptr};
	ASSERT_EQ(w.run(&a), 0);
	a.flags = 0;
	// The real pass attaches only the first two members.
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(assoc_attach(&w.heads[i], &w.members[i], 1, &w.container, nullptr, record,
				       0, 0, nullptr, &a, 0),
			  0);
	fake::console.clear();
	assoc_arg_free(&a);
	EXPECT_NE(fake::console.find("assoc_arg_free: debug-info freed 3 events, 3 parents\n"),
		  std::string::npos)
		<< fake::console;
	w.clear();
	EXPECT_EQ(fake::malloc_calls, fake::free_calls);
}

} // namespace
