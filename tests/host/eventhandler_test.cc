// Event handlers: priority order, removal while a list is walked, lists
// made on first registration, and the resource-request event.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"

namespace {

typedef void (*eh_test_fn)(void *arg, std::vector<std::string> *log);
EVENTHANDLER_DECLARE(eh_test, eh_test_fn);
EVENTHANDLER_DECLARE(eh_other, eh_test_fn);

struct Handler {
	std::string name;
	eventhandler_tag tag = nullptr;
	eventhandler_tag victim = nullptr; // deregistered when called
	bool all = false;                  // deregister every handler
};

void record(void *arg, std::vector<std::string> *log)
{
	auto *h = (Handler *)arg;
	log->push_back(h->name);
	if (h->victim != nullptr) {
		struct eventhandler_list *l = eventhandler_find_list("eh_test");
		ASSERT_NE(l, nullptr);
		eventhandler_deregister(l, h->victim);
	}
	if (h->all)
		EVENTHANDLER_DEREGISTER(eh_test, nullptr);
}

class EventHandler : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		eventhandler_init(nullptr);
	}
	void TearDown() override
	{
		kfix::leave();
		fake::reset();
	}
	static std::vector<std::string> invoke()
	{
		std::vector<std::string> log;
		EVENTHANDLER_INVOKE(eh_test, &log);
		return log;
	}
	static int entries(const char *name)
	{
		struct eventhandler_list *l = eventhandler_find_list(name);
		if (l == nullptr)
			return -1;
		int n = 0;
		struct eventhandler_entry *ep;
		TAILQ_FOREACH(ep, &l->el_entries, ee_link)
			n++;
		EHL_UNLOCK(l);
		return n;
	}
	static eventhandler_tag reg(Handler &h, int pri)
	{
		h.tag = EVENTHANDLER_REGISTER(eh_test, record, &h, pri);
		return h.tag;
	}
};

TEST_F(EventHandler, LowerPrioritiesRunFirstAndTiesKeepOrder)
{
	Handler a{"a"}, b{"b"}, c{"c"}, d{"d"};
	reg(a, 10000);
	reg(b, 0);
	reg(c, 10000);
	reg(d, 20000);
	EXPECT_EQ(invoke(), (std::vector<std::string>{"b", "a", "c", "d"}));
	EXPECT_EQ(invoke(), (std::vector<std::string>{"b", "a", "c", "d"}));
}

// Removal during a walk only marks the entry; the walk skips it and
// frees it when it ends.
TEST_F(EventHandler, RemovalDuringAWalk)
{
	Handler a{"a"}, b{"b"}, c{"c"}, d{"d"};
	reg(a, 1);
	reg(b, 2);
	reg(c, 3);
	reg(d, 4);
	a.victim = c.tag;  // a later handler
	b.victim = b.tag;  // itself
	int frees = fake::free_calls;
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "b", "d"}));
	EXPECT_EQ(fake::free_calls, frees + 2);
	EXPECT_EQ(entries("eh_test"), 2);
	a.victim = nullptr;
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "d"}));

	// An entry with equal priority that removes itself: the one after
	// it still runs.
	Handler e{"e"};
	d.victim = d.tag;
	reg(e, 4);
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "d", "e"}));
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "e"}));

	// Outside a walk an entry goes at once.
	struct eventhandler_list *l = eventhandler_find_list("eh_test");
	frees = fake::free_calls;
	eventhandler_deregister(l, e.tag);
	EXPECT_EQ(fake::free_calls, frees + 1);
	EXPECT_EQ(entries("eh_test"), 1);
}

TEST_F(EventHandler, DeregisteringEveryHandler)
{
	Handler a{"a"}, b{"b"}, c{"c"};
	reg(a, 1);
	reg(b, 2);
	reg(c, 3);
	b.all = true;
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "b"}));
	EXPECT_EQ(entries("eh_test"), 0);
	reg(a, 1);
	reg(b, 2);
	// Outside a walk every entry is freed at once.
	int frees = fake::free_calls;
	EVENTHANDLER_DEREGISTER(eh_test, nullptr);
	EXPECT_EQ(fake::free_calls, frees + 2);
	EXPECT_EQ(entries("eh_test"), 0);
	EXPECT_EQ(invoke(), (std::vector<std::string>{}));
}

TEST_F(EventHandler, AnnouncingWithoutHandlersCreatesNoList)
{
	std::vector<std::string> log;
	EVENTHANDLER_INVOKE(eh_other, &log);
	EXPECT_EQ(eventhandler_find_list("eh_other"), nullptr);
	EXPECT_EQ(fake::malloc_calls, 0);
}

// Another registration can make the list while the first one allocates
// it; both handlers end up on the one list.
TEST_F(EventHandler, ListMadeMeanwhileIsShared)
{
	static Handler a{"a"}, b{"b"};
	fake::malloc_hook = [](unsigned long) {
		b.tag = EVENTHANDLER_REGISTER(eh_test, record, &b, 5);
	};
	int frees = fake::free_calls;
	a.tag = EVENTHANDLER_REGISTER(eh_test, record, &a, 1);
	EXPECT_EQ(fake::free_calls, frees + 1); // the losing list record
	EXPECT_EQ(invoke(), (std::vector<std::string>{"a", "b"}));
	struct eventhandler_list *l = eventhandler_find_list("eh_test");
	ASSERT_NE(l, nullptr);
	EXPECT_STREQ(l->el_name, "eh_test");
	EXPECT_STREQ(l->el_lock.lock_object.lo_name, "eh_test");
	EXPECT_STREQ(l->el_lock.lock_object.lo_type, "eventhandler list");
	EHL_UNLOCK(l);
}

TEST_F(EventHandler, RegistrationBeforeInitPanics)
{
	int saved = eventhandler_lists_initted;
	eventhandler_lists_initted = 0;
	Handler a{"a"};
	EXPECT_THROW(reg(a, 1), fake::Panic);
	EXPECT_EQ(eventhandler_find_list("eh_test"), nullptr);
	eventhandler_lists_initted = saved;   // later cases register handlers
}

void grant(void *arg, int request, int *error)
{
	*error = request == *(int *)arg ? 0 : *error;
}

TEST_F(EventHandler, ResourceRequestAnswer)
{
	EXPECT_EQ(resource_request(3), EOPNOTSUPP);
	int mine = 7;
	EVENTHANDLER_REGISTER(resource_request, grant, &mine,
			      EVENTHANDLER_PRI_ANY);
	EXPECT_EQ(resource_request(3), EOPNOTSUPP);
	EXPECT_EQ(resource_request(7), 0);
}

} // namespace
