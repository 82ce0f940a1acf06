// The replication library's tables and edge cases: pending-operation
// rows, client indexes, map forms and the fix-up, failed map allocations,
// panics, change kinds, wakeups, walks, trace lists and their trimming,
// messages 47 and 85 against an independent encoder, the refusals of
// written trace messages, and the store of objects not yet consumed.

#include "ifstate_fixture.h"

#include "ifsmsg_ref.h"
#include "net/lookup/patricia.h"
#include "netrtsock/core/rtsock.h"

namespace {

using namespace ifstest;

// The library is started once for the whole program.
struct IfsEnvironment : ::testing::Environment {
	void SetUp() override { start_library(); }
};
::testing::Environment *const ifs_env =
    ::testing::AddGlobalTestEnvironment(new IfsEnvironment);

struct TRec {
	struct ifstate ifs;
	struct ifstate *slot;
	struct ifs_flag_block *kinds;
	std::string info;
};
int tfreed;
void t_free(struct ifstate *ifs)
{
	tfreed++;
	free(ifs, M_IFSTATE);
}
int t_info(struct ifstate **, void *info, void *buf)
{
	auto *r = (TRec *)IFS_FROM_INFO(info);
	if (buf != nullptr)
		memcpy(buf, r->info.data(), r->info.size());
	return (int)r->info.size();
}
void *t_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_FLAGS ? ((TRec *)ifs)->kinds : nullptr;
}
int wakeups;
void count_wakeup(void *) { wakeups++; }
const struct ifstate_client_methods counting_client = {count_wakeup, nullptr, nullptr};
const struct ifstate_methods t_methods = {nullptr, nullptr, nullptr, t_free, t_info,
					  nullptr, t_handle, nullptr, nullptr};

class Ifs : public IfsTest {
protected:
	void SetUp() override
	{
		IfsTest::SetUp();
		register_model_types(&t_methods, &t_methods);
		tfreed = 0;
		if (client_methods[2] == nullptr)
			rts_ifstate_client_type_register(2, &counting_client);
	}
	TRec *rec(int type = kParentType)
	{
		auto *r = new (malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO)) TRec();
		EXPECT_EQ(0, rts_ifstate_new(&r->ifs, type, &r->slot, nullptr, 0, 0));
		return r;
	}
	void gone(TRec *r)
	{
		r->info.~basic_string();
		new (&r->info) std::string();
		rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
	}
	struct ifstate_client *open(void **owner, int type = kModelClientType, int resync = 0)
	{
		EXPECT_EQ(0, rts_ifstate_client_open(owner, type, 1ULL << kParentType, 0, resync, 0,
						     0, "t", 0xffff));
		return (struct ifstate_client *)*owner;
	}
};

// rts_ifstate_ops: add and delete cancel unless the client keeps deletes
// or is of type 2 with a record marked not to cancel.
TEST_F(Ifs, PendingOperationRows)
{
	struct Row {
		int bits;        // raw add 1, change 2, delete 4
		int client_type;
		bool keep;
		bool no_cancel;  // record flag 0x0008
		int ops;
		int single;      // rts_ifsops_to_op
	} const rows[] = {
	    {0, 1, false, false, 0, 0}, {1, 1, false, false, 1, 1}, {2, 1, false, false, 2, 2},
	    {3, 1, false, false, 3, 1}, {4, 1, false, false, 4, 3}, {6, 1, false, false, 6, 3},
	    {5, 1, false, false, 0, 3}, {7, 1, false, false, 0, 3}, {5, 1, true, false, 4, 3},
	    {5, 2, false, true, 4, 3},  {5, 2, false, false, 0, 3}, {5, 1, false, true, 0, 3},
	};
	for (const Row &row : rows) {
		void *owner = nullptr;
		EXPECT_EQ(0, rts_ifstate_client_open(&owner, row.client_type, 0, 0, 0, 0, 0, "r",
						     0xffff));
		auto *cl = (struct ifstate_client *)owner;
		if (row.keep)
			cl->rts_ifcl_flags |= IFCL_FLAG_KEEP_DELETES;
		TRec *r = rec();
		if (row.no_cancel)
			r->ifs.rts_ifs_flags |= RTS_IFSTATE_NO_ADD_DEL_CANCEL;
		for (int op = 0; op < 3; op++)
			if (row.bits & (1 << op))
				rts_ifstate_op_set(&r->ifs, cl, op);
		EXPECT_EQ(row.ops, rts_ifstate_ops(&r->ifs, cl)) << row.bits << " " << row.keep;
		EXPECT_EQ(row.single, rts_ifsops_to_op(r->ifs.rts_ifs_ops, cl, kParentType));
		EXPECT_EQ((row.bits & 5) == 4, rts_ifstate_del_pending(&r->ifs, cl) != 0);
		rts_ifstate_clear_ops(&r->ifs, cl);
		rts_ifstate_client_close(cl);
		gone(r);
	}
	EXPECT_EQ((int)(sizeof rows / sizeof rows[0]), tfreed);
}

// Index 63 is never given; inline-map interests or a low index start at
// 62, everything else at ifs_max_clients - 1.
TEST_F(Ifs, ClientIndexes)
{
	routecb_t cb{};
	EXPECT_EQ(0, rts_ifstate_client_open(&cb.rtcb_ifs_client, 0, 1ULL << 0, 0, 0, 0, 0, "a",
					     0xffff));
	EXPECT_EQ(126u, ((struct ifstate_client *)cb.rtcb_ifs_client)->rts_ifcl_num);
	routecb_t rt{}, low{};
	EXPECT_EQ(0, rts_ifstate_client_open(&rt.rtcb_ifs_client, 0, 1ULL << 5, 0, 0, 0, 0, "b",
					     0xffff));
	EXPECT_EQ(62u, ((struct ifstate_client *)rt.rtcb_ifs_client)->rts_ifcl_num);
	EXPECT_EQ(0, rts_ifstate_client_open(&low.rtcb_ifs_client, 0, 0, 0, 0, 0, 1, "c", 0xffff));
	EXPECT_EQ(61u, ((struct ifstate_client *)low.rtcb_ifs_client)->rts_ifcl_num);
	std::vector<void *> more(64, nullptr);
	int opened = 0, again = 0;
	for (void *&o : more) {
		int e = rts_ifstate_client_open(&o, kModelClientType, 1ULL << 6, 0, 0, 0, 0, "d",
						0xffff);
		(e == 0 ? opened : again)++;
		if (e == 0) {
			EXPECT_NE(63u, ((struct ifstate_client *)o)->rts_ifcl_num);
		}
	}
	EXPECT_EQ(61, opened) << "0..60 were left below 63";
	EXPECT_EQ(3, again);
	EXPECT_EQ(EAGAIN, rts_ifstate_client_open(&more[63], 1, 1ULL << 5, 0, 0, 0, 0, "e", 0));
	for (void *o : more)
		if (o != nullptr)
			rts_ifstate_client_close((struct ifstate_client *)o);
	rts_ifstate_client_close((struct ifstate_client *)low.rtcb_ifs_client);
	rts_ifstate_client_close((struct ifstate_client *)rt.rtcb_ifs_client);
	rts_ifstate_client_close((struct ifstate_client *)cb.rtcb_ifs_client);
	EXPECT_EQ(nullptr, cb.rtcb_ifs_client);
	EXPECT_EQ(0u, ifstate_clients_count);
}

// A tunable whose successor is not a multiple of 64 is raised to the next
// value of that form, so no index falls past the map.
TEST_F(Ifs, MaxClientsRoundedUp)
{
	const int rows[][2] = {{0, 127}, {-5, 127}, {63, 63}, {64, 127}, {100, 127},
			       {127, 127}, {128, 191}, {255, 255}, {1, 63}};
	for (const auto &r : rows)
		EXPECT_EQ(r[1], ifs_max_clients_fix(r[0])) << r[0];
}

// With 127 clients allowed every allocated map has two words; a client
// above 63 has its bit in the second.
TEST_F(Ifs, AllocatedMapsHoldHighIndexes)
{
	EXPECT_EQ(2u, ifs_map_words());
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner);
	EXPECT_EQ(126u, cl->rts_ifcl_num);
	TRec *r = rec();
	ASSERT_NE(nullptr, r->ifs.rts_ifs_ops[0].icm_words);
	EXPECT_EQ(1ULL << 62, r->ifs.rts_ifs_ops[0].icm_words[1]);
	EXPECT_EQ(0u, r->ifs.rts_ifs_ops[0].icm_words[0]);
	EXPECT_EQ(&r->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_client_close(cl);
	gone(r);
	EXPECT_EQ(1, tfreed);
}

// A record whose maps cannot be had is not queued: ENOMEM to the type.
TEST_F(Ifs, FailedMapAllocationIsReported)
{
	for (int budget = 0; budget < 4; budget++) {
		auto *r = (TRec *)malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO);
		struct ifstate *slot = nullptr;
		uint32_t queued = rtsock_ifstates_count;
		fake::malloc_budget = budget;
		EXPECT_EQ(ENOMEM, rts_ifstate_new(&r->ifs, kParentType, &slot, nullptr, 0, 0));
		fake::malloc_budget = -1;
		EXPECT_EQ(nullptr, slot);
		EXPECT_EQ(nullptr, r->ifs.rts_ifs_prev);
		EXPECT_EQ(queued, rtsock_ifstates_count);
		free(r, M_IFSTATE);
	}
	void *owner = nullptr;
	fake::malloc_budget = 0;
	EXPECT_EQ(ENOMEM, rts_ifstate_client_open(&owner, 1, 0, 0, 0, 0, 0, "x", 0));
	fake::malloc_budget = -1;
	EXPECT_EQ(0u, ifstate_clients_count);
	EXPECT_EQ(0, rts_ifstate_client_open(&owner, 1, 0, 0, 0, 0, 0, "x", 0));
	EXPECT_EQ(126u, ((struct ifstate_client *)owner)->rts_ifcl_num) << "the index was given back";
	rts_ifstate_client_close((struct ifstate_client *)owner);
}

template <class F> std::string panic_text(F f)
{
	try {
		f();
	} catch (const fake::Panic &p) {
		return p.what();
	}
	return "";
}

TEST_F(Ifs, MisuseIsFatal)
{
	struct ifstate bare{};
	struct ifstate *slot = nullptr;
	EXPECT_EQ("rts_ifstate_chg: null ifstate: possible change called before add\n",
		  panic_text([] { rts_ifstate_chg(nullptr, nullptr, 0); }));
	EXPECT_EQ("rts_ifstate_selective_del: null ifstate\n",
		  panic_text([] { rts_ifstate_selective_del(nullptr, 0xf, 1); }));
	EXPECT_EQ("rts_ifstate_selective_chg: null ifstate->rts_ifs_ptr\n",
		  panic_text([&] { rts_ifstate_selective_chg(&bare, nullptr, 0xf, 0, 0); }));
	EXPECT_EQ("rts_ifstate_new: ifstate_add called for 47 without any methods!\n",
		  panic_text([&] { rts_ifstate_new(&bare, 47, &slot, nullptr, 0, 0); }));
	EXPECT_EQ("ifstate client refcount is zero",
		  panic_text([&] { rts_ifstate_decrement_client_refcount(&bare); }));
	EXPECT_EQ("ifstate child refcount is zero",
		  panic_text([&] { rts_ifstate_decrement_child_refcount(&bare); }));
	void *owner = nullptr;
	EXPECT_EQ("rts_ifstate_client_open: Invalid client type 4\n",
		  panic_text([&] { rts_ifstate_client_open(&owner, 4, 0, 0, 0, 0, 0, "", 0); }));
	EXPECT_EQ("rts_ifstate_client_open: Client type has not been registered yet!\n",
		  panic_text([&] { rts_ifstate_client_open(&owner, 3, 0, 0, 0, 0, 0, "", 0); }));
	EXPECT_EQ(EINVAL, rts_ifstate_register(52, &t_methods, 0));
	EXPECT_EQ(EINVAL, rts_ifstate_register(10, nullptr, 0));
	EXPECT_EQ(EBUSY, rts_ifstate_register(0, &t_methods, 0));
	EXPECT_EQ("Client Present during ifstate fixup", panic_text([&] {
			  struct ifstate_client *cl = open(&owner);
			  try {
				  rts_ifstate_fixup(63, 48);
			  } catch (...) {
				  rts_ifstate_client_close(cl);
				  throw;
			  }
		  }));
	EXPECT_EQ("rts_ifstate_fixup: invalid arguments",
		  panic_text([] { rts_ifstate_fixup(127, 48); }));
	EXPECT_EQ("rts_ifstate_fixup: invalid arguments",
		  panic_text([] { rts_ifstate_fixup(63, 64); }));
}

// get_parent methods that loop back are caught by the chain marker.
struct ifstate *loop_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	return rts_ifstate_chk_if_interesting_recurse(cl, *slot, 0);
}
const struct ifstate_methods loop_methods = {nullptr, loop_parent, nullptr, t_free, nullptr,
					     nullptr, nullptr,     nullptr, nullptr};

TEST_F(Ifs, DependencyCycleIsFatal)
{
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner);
	TRec *r = rec();
	register_model_types(&loop_methods, &t_methods);
	std::string p = panic_text([&] { rts_ifstate_get_next(cl); });
	EXPECT_NE(std::string::npos, p.find("already in dependency chain!"));
	// The marker is no client.
	r->ifs.rts_ifs_ops[0].icm_words[0] &= ~IFS_DEP_MARKER;
	register_model_types(&t_methods, &t_methods);
	EXPECT_EQ(&r->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_client_close(cl);
	gone(r);
}

// A child record whose parent is the record in TRec::info's first word.
struct ifstate *child_parent_of(struct ifstate **slot)
{
	auto *r = (TRec *)*slot;
	struct ifstate *p = nullptr;
	memcpy(&p, r->info.data(), sizeof(p));
	return p;
}
int parent_calls;
struct ifstate *child_get_parent(struct ifstate_client *cl, struct ifstate **slot)
{
	parent_calls++;
	return rts_ifstate_chk_if_interesting(cl, child_parent_of(slot), 0);
}
struct ifstate *child_get_suppress(void *info)
{
	auto *r = (TRec *)IFS_FROM_INFO(info);
	struct ifstate *p = nullptr;
	memcpy(&p, r->info.data(), sizeof(p));
	return p;
}
const struct ifstate_methods child_methods = {nullptr, child_get_parent, child_get_suppress,
					      t_free,  nullptr,          nullptr,
					      nullptr, nullptr,          nullptr};

// Parents first, the recursion modes, and deletes a parent's delete
// covers for clients that suppress them.
TEST_F(Ifs, DependencyOrderAndSuppressedDeletes)
{
	register_model_types(&t_methods, &child_methods);
	void *o1 = nullptr, *o2 = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&o1, kModelClientType,
					     (1ULL << kParentType) | (1ULL << kChildType), 1, 0, 0,
					     0, "s", 0xffff));
	ASSERT_EQ(0, rts_ifstate_client_open(&o2, kModelClientType,
					     (1ULL << kParentType) | (1ULL << kChildType), 0, 0, 0,
					     0, "k", 0xffff));
	auto *sup = (struct ifstate_client *)o1, *keep = (struct ifstate_client *)o2;
	auto *c = new (malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO)) TRec();
	auto *p = new (malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO)) TRec();
	struct ifstate *pi = &p->ifs;
	c->info.assign((const char *)&pi, sizeof(pi));
	// The child is queued before its parent; the parent is delivered first.
	ASSERT_EQ(0, rts_ifstate_new(&c->ifs, kChildType, &c->slot, nullptr, 0, 0));
	ASSERT_EQ(0, rts_ifstate_new(&p->ifs, kParentType, &p->slot, nullptr, 0, 0));
	parent_calls = 0;
	EXPECT_EQ(&c->ifs, rts_ifstate_chk_if_interesting_no_recurse(sup, &c->ifs, 0));
	EXPECT_EQ(0, parent_calls) << "no recursion";
	EXPECT_EQ(&p->ifs, rts_ifstate_chk_if_interesting_recurse(sup, &c->ifs, 0));
	EXPECT_EQ(1, parent_calls);
	for (struct ifstate_client *cl : {sup, keep}) {
		EXPECT_EQ(&p->ifs, rts_ifstate_get_next(cl));
		rts_ifstate_dispose(&p->ifs, cl);
		EXPECT_EQ(&c->ifs, rts_ifstate_get_next(cl));
		rts_ifstate_dispose(&c->ifs, cl);
		EXPECT_EQ(nullptr, rts_ifstate_get_next(cl));
	}
	// Child deleted, then its parent: the suppressing client hears only
	// the parent's delete.
	c->info.clear();
	c->info.assign((const char *)&pi, sizeof(pi));
	rts_ifstate_selective_del(&c->ifs, ifstate_all_clients_mask, 1);
	rts_ifstate_selective_del(&p->ifs, ifstate_all_clients_mask, 1);
	EXPECT_EQ(pi, rts_ifstate_get_next(sup));
	rts_ifstate_dispose(pi, sup);
	EXPECT_EQ(nullptr, rts_ifstate_get_next(sup));
	EXPECT_EQ(&c->ifs, rts_ifstate_get_next(keep));
	tfreed = 0;
	rts_ifstate_dispose(&c->ifs, keep);
	EXPECT_EQ(1, tfreed) << "the child first";
	EXPECT_EQ(pi, rts_ifstate_get_next(keep));
	rts_ifstate_dispose(pi, keep);
	EXPECT_EQ(2, tfreed) << "then its parent";
	rts_ifstate_client_close(sup);
	rts_ifstate_client_close(keep);
	register_model_types(&t_methods, &t_methods);
}

// Resync: a type-35 record after the first marked one is marked as a
// change for the client; the position counter starts at the queue's
// length for a client that does not resync. Flags: the acknowledgement
// and keep-deletes bits need acknowledgements enabled.
TEST_F(Ifs, ResyncType35PositionAndFlags)
{
	const struct ifstate_methods *saved = rts_ifstate_registry[35].ire_methods;
	rts_ifstate_registry[35].ire_methods = &t_methods;
	TRec *k0 = rec(35), *a = rec(), *k1 = rec(35);
	void *o1 = nullptr, *o2 = nullptr;
	struct ifstate_client *re = open(&o1, kModelClientType, 1), *plain = open(&o2);
	EXPECT_EQ(0, rts_ifstate_ops(&k0->ifs, re)) << "before the first marked record";
	EXPECT_EQ(1, rts_ifstate_ops(&a->ifs, re));
	EXPECT_EQ(2, rts_ifstate_ops(&k1->ifs, re));
	EXPECT_EQ(&a->ifs, re->rts_ifcl_curr);
	EXPECT_EQ(rtsock_ifstates_count, plain->rts_ifcl_pos);
	int saved_ack = rts_ifs_client_ack_enabled;
	rts_ifs_client_ack_enabled = 0;
	rts_ifstate_client_update_flags(plain, IFCL_FLAG_ACK | IFCL_FLAG_KEEP_DELETES | 0x10, 0);
	EXPECT_EQ(0x10u, plain->rts_ifcl_flags);
	rts_ifs_client_ack_enabled = 1;
	rts_ifstate_client_update_flags(plain, IFCL_FLAG_KEEP_DELETES, 0x10);
	EXPECT_EQ((uint32_t)IFCL_FLAG_KEEP_DELETES, plain->rts_ifcl_flags);
	rts_ifs_client_ack_enabled = saved_ack;
	rts_ifstate_client_close(re);
	rts_ifstate_client_close(plain);
	gone(k0);
	gone(a);
	gone(k1);
	rts_ifstate_registry[35].ire_methods = saved;
}

// Dropping interest in a type takes that type's pending records from the
// client at once; records of the types it keeps stay pending.
TEST_F(Ifs, DroppedInterestsDisposePendingRecords)
{
	routecb_t cb{};
	cb.rtcb_slave_perms = 13;
	ASSERT_EQ(0, rts_ifstate_client_open(&cb.rtcb_ifs_client, 0,
					     (1ULL << kParentType) | (1ULL << kChildType), 0, 0, 0,
					     0, "d", 0xffff));
	auto *cl = (struct ifstate_client *)cb.rtcb_ifs_client;
	TRec *p1 = rec(), *c1 = rec(kChildType), *p2 = rec(), *c2 = rec(kChildType);
	uint64_t drop = 1ULL << kChildType;
	rts_ifstate_del_interesting(cl, (uint32_t)drop, (uint32_t)(drop >> 32));
	EXPECT_EQ(1ULL << kParentType, cl->rts_ifcl_interests);
	EXPECT_EQ(0, rts_ifstate_ops(&c1->ifs, cl));
	EXPECT_EQ(0, rts_ifstate_ops(&c2->ifs, cl));
	EXPECT_EQ(1, rts_ifstate_ops(&p1->ifs, cl));
	EXPECT_EQ(1, rts_ifstate_ops(&p2->ifs, cl));
	EXPECT_EQ(&p1->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_dispose(&p1->ifs, cl);
	EXPECT_EQ(&p2->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_dispose(&p2->ifs, cl);
	EXPECT_EQ(nullptr, rts_ifstate_get_next(cl));
	rts_ifstate_client_close(cl);
	for (TRec *r : {p1, c1, p2, c2})
		gone(r);
}

// Change kinds: the flag block of a type with a kind count.
TEST_F(Ifs, ChangeKindsPerClient)
{
	rts_ifstate_registry[kParentType].ire_kinds = 3;
	void *o1 = nullptr, *o2 = nullptr;
	struct ifstate_client *a = open(&o1);
	TRec *r = rec();
	auto *b = (struct ifs_flag_block *)malloc(sizeof(ifs_flag_block) + 3 * sizeof(ifs_client_map),
						  M_TEMP, M_WAITOK | M_ZERO);
	r->kinds = b;
	EXPECT_EQ(0, rts_ifstate_chg(&r->ifs, nullptr, 0x5));
	struct ifstate_client *c2 = open(&o2);
	EXPECT_EQ(0x5u, rts_ifstate_flags_get(a, &r->ifs));
	EXPECT_EQ(0u, rts_ifstate_flags_get(c2, &r->ifs));
	EXPECT_EQ(0, rts_ifstate_chg(&r->ifs, nullptr, 0x2));
	EXPECT_EQ(0x7u, rts_ifstate_flags_get(a, &r->ifs));
	EXPECT_EQ(0x2u, rts_ifstate_flags_get(c2, &r->ifs));
	EXPECT_EQ(0x7u, b->ifb_kinds);
	rts_ifstate_dispose(rts_ifstate_get_next(a), a);
	EXPECT_EQ(0u, rts_ifstate_flags_get(a, &r->ifs)) << "delivery clears the kinds";
	rts_ifstate_client_close(a);
	rts_ifstate_client_close(c2);
	rts_ifstate_registry[kParentType].ire_kinds = 0;
	for (int i = 0; i < 3; i++)
		ifs_map_free(&b->ifb_maps[i], kParentType);
	r->kinds = nullptr;
	free(b, M_TEMP);
	gone(r);
}

// A change queued under another interest type than the record's own
// (a device's alarm change) still leaves the record to a client that
// follows only the record's type and has an operation of it unread: the
// change took the record off the queue, and with it the client's cursor.
TEST_F(Ifs, UnreadRecordKeepsItsClientThroughAnotherInterest)
{
	void *o = nullptr;
	struct ifstate_client *c = open(&o);
	TRec *r = rec();
	ASSERT_EQ(&r->ifs, c->rts_ifcl_curr);
	EXPECT_EQ(0, rts_ifstate_selective_chg(&r->ifs, nullptr, ifstate_all_clients_mask, 0,
					       kChildType));
	EXPECT_EQ(&r->ifs, c->rts_ifcl_curr);
	struct ifstate *got = rts_ifstate_get_next(c);
	EXPECT_EQ(&r->ifs, got);
	EXPECT_EQ(1, rts_ifstate_ops(&r->ifs, c)) << "the add, not a change it does not follow";
	if (got != nullptr)
		rts_ifstate_dispose(got, c);
	rts_ifstate_client_close(c);
	gone(r);
}

// Deferred wakeups set the client's flag; the notify pass wakes it.
TEST_F(Ifs, WakeupsDirectAndDeferred)
{
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner, 2);
	wakeups = 0;
	TRec *r1 = rec();
	EXPECT_EQ(1, wakeups) << "idle client woken at once";
	rts_ifstate_dispose(rts_ifstate_get_next(cl), cl);
	rts_ifs_client_async_wakeup = 1;
	TRec *r2 = rec();
	EXPECT_EQ(1, wakeups);
	EXPECT_NE(0u, cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP);
	EXPECT_EQ(1, rts_ifstate_client_notify_pass());
	EXPECT_EQ(2, wakeups);
	EXPECT_EQ(0u, cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP);
	EXPECT_EQ(0, rts_ifstate_client_notify_pass());
	rts_ifs_client_async_wakeup = 0;
	rts_ifstate_client_close(cl);
	gone(r1);
	gone(r2);
}

// Where a record is queued decides whether an idle client is handed it:
// only a record at the tail becomes a cursor and wakes the client; one at
// the head or after an anchor is marked and waits. Leaving the queue
// clears the per-type flag, and the statistics follow records with and
// without their object.
TEST_F(Ifs, QueuePositionsAndStatistics)
{
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner, 2);
	wakeups = 0;
	auto queued = [&](int mode, TRec *anchor) {
		auto *r = new (malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO)) TRec();
		EXPECT_EQ(0, rts_ifstate_selective_add_with_mode(&r->ifs, kParentType, &r->slot,
								 nullptr, ifstate_all_clients_mask,
								 1, 0, mode));
		if (anchor != nullptr)
			rts_ifstate_enqueue(&r->ifs, IFS_OP_ADD, 2, &anchor->ifs);
		return r;
	};
	TRec *head = queued(1, nullptr);
	EXPECT_EQ(0, wakeups);
	EXPECT_EQ(nullptr, cl->rts_ifcl_curr);
	EXPECT_EQ(&head->ifs, rts_ifstate_head);
	EXPECT_EQ(1, rts_ifstate_ops(&head->ifs, cl)) << "marked all the same";
	TRec *after = queued(3, head);
	EXPECT_EQ(0, wakeups);
	EXPECT_EQ(nullptr, cl->rts_ifcl_curr);
	EXPECT_EQ(&after->ifs, head->ifs.rts_ifs_next);
	EXPECT_EQ(1, rts_ifstate_ops(&after->ifs, cl));
	TRec *tail = queued(0, nullptr);
	EXPECT_EQ(1, wakeups);
	EXPECT_EQ(&tail->ifs, cl->rts_ifcl_curr);
	// The per-type flag lasts while the record stays queued.
	tail->ifs.rts_ifs_flags |= RTS_IFSTATE_TYPE_FLAG;
	EXPECT_EQ(0, rts_ifstate_chg(&tail->ifs, nullptr, 0));
	EXPECT_EQ(0, tail->ifs.rts_ifs_flags & RTS_IFSTATE_TYPE_FLAG);
	// A delete the client has still to read: the record is counted among
	// those whose object is gone.
	uint32_t live = rts_ifs_stats.ifs_live, gone_ = rts_ifs_stats.ifs_gone;
	uint32_t live_t = rts_ifs_stats.ifs_live_by_type[kParentType];
	uint32_t gone_t = rts_ifs_stats.ifs_gone_by_type[kParentType];
	rts_ifstate_op_clear(&tail->ifs, cl, IFS_OP_ADD);
	rts_ifstate_op_clear(&tail->ifs, cl, IFS_OP_CHG);
	gone(tail);
	EXPECT_EQ(live - 1, rts_ifs_stats.ifs_live);
	EXPECT_EQ(gone_ + 1, rts_ifs_stats.ifs_gone);
	EXPECT_EQ(live_t - 1, rts_ifs_stats.ifs_live_by_type[kParentType]);
	EXPECT_EQ(gone_t + 1, rts_ifs_stats.ifs_gone_by_type[kParentType]);
	rts_ifstate_client_close(cl);
	EXPECT_EQ(gone_, rts_ifs_stats.ifs_gone) << "freed once the client is gone";
	gone(head);
	gone(after);
}

// A type-35 record at the tail reaches a client that does not follow the
// type only while that client is reading the queue (has a cursor).
TEST_F(Ifs, Type35FollowsClientsWithACursor)
{
	const struct ifstate_methods *saved = rts_ifstate_registry[35].ire_methods;
	rts_ifstate_registry[35].ire_methods = &t_methods;
	void *o1 = nullptr, *o2 = nullptr;
	struct ifstate_client *reading = open(&o1), *idle = open(&o2);
	TRec *p = rec();
	rts_ifstate_dispose(rts_ifstate_get_next(idle), idle);
	ASSERT_EQ(&p->ifs, reading->rts_ifcl_curr);
	ASSERT_EQ(nullptr, idle->rts_ifcl_curr);
	TRec *k = rec(35);
	EXPECT_EQ(1, rts_ifstate_ops(&k->ifs, reading));
	EXPECT_EQ(0, rts_ifstate_ops(&k->ifs, idle));
	rts_ifstate_client_close(reading);
	rts_ifstate_client_close(idle);
	gone(k);
	gone(p);
	rts_ifstate_registry[35].ire_methods = saved;
}

// Sub-structure nodes under a live record: once no client has anything
// pending on the record, every node's completion runs; a present node
// stays unless it goes with the record's release, a node no longer
// present goes.
struct SRec {
	struct ifstate ifs;
	struct ifstate *slot;
	struct ifstate_subs_list subs;
};
std::vector<std::pair<struct ifstate_subs *, int>> subs_done;
void s_done(struct ifstate_subs *n, int op, int rec_deleted)
{
	subs_done.push_back({n, op * 10 + rec_deleted});
}
void *s_handle(struct ifstate *ifs, int kind)
{
	return kind == IFS_HANDLE_SUBS ? &((SRec *)ifs)->subs : nullptr;
}
const struct ifstate_methods s_methods = {nullptr, nullptr, nullptr, nullptr, nullptr,
					  nullptr, s_handle, nullptr, nullptr};

TEST_F(Ifs, SubstructureNodesReleased)
{
	register_model_types(&s_methods, &t_methods);
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner);
	// The client's cursor stays on an earlier record: r's pending add
	// alone holds its nodes.
	auto *r0 = (SRec *)malloc(sizeof(SRec), M_IFSTATE, M_WAITOK | M_ZERO);
	ASSERT_EQ(0, rts_ifstate_new(&r0->ifs, kParentType, &r0->slot, nullptr, 0, 0));
	auto *r = (SRec *)malloc(sizeof(SRec), M_IFSTATE, M_WAITOK | M_ZERO);
	ASSERT_EQ(0, rts_ifstate_new(&r->ifs, kParentType, &r->slot, nullptr, 0, 0));
	ASSERT_EQ(&r0->ifs, cl->rts_ifcl_curr);
	auto node = [](int rel) {
		auto *n = (struct ifstate_subs *)malloc(sizeof(struct ifstate_subs), M_IFSTATE,
							 M_WAITOK | M_ZERO);
		n->ifss_rel_with_rec = (uint8_t)rel;
		n->ifss_present = 1;
		n->rts_subs_op_done = s_done;
		return n;
	};
	struct ifstate_subs *with = node(1), *kept = node(0), *gone_ = node(0);
	subs_done.clear();
	for (struct ifstate_subs *n : {with, kept, gone_})
		ASSERT_EQ(0, rts_ifstate_substruct_request(&r->ifs, n, 1));
	ASSERT_EQ(0, rts_ifstate_substruct_request(&r->ifs, gone_, 3));
	EXPECT_TRUE(subs_done.empty()) << "the client has the add still to read";
	EXPECT_EQ(&r0->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_dispose(&r0->ifs, cl);
	EXPECT_EQ(&r->ifs, rts_ifstate_get_next(cl));
	rts_ifstate_dispose(&r->ifs, cl);
	std::vector<std::pair<struct ifstate_subs *, int>> want = {
	    {with, 10}, {kept, 10}, {gone_, 30}};
	EXPECT_EQ(want, subs_done);
	EXPECT_EQ(kept, TAILQ_FIRST(&r->subs));
	EXPECT_EQ(nullptr, TAILQ_NEXT(kept, list));
	// With the record's delete every node goes, though the object keeps
	// its link to the record.
	rts_ifstate_client_close(cl);
	subs_done.clear();
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 0);
	want = {{kept, 11}};
	EXPECT_EQ(want, subs_done);
	EXPECT_TRUE(TAILQ_EMPTY(&r->subs));
	r->slot = nullptr;
	r->ifs.rts_ifs_ptr = nullptr;
	EXPECT_EQ(nullptr, rts_ifstate_try_release(&r->ifs));
	rts_ifstate_selective_del(&r0->ifs, ifstate_all_clients_mask, 1);
	register_model_types(&t_methods, &t_methods);
}

// Resync marks every live record and starts at the first; without it a
// client sees only later changes.
TEST_F(Ifs, ResyncAtOpen)
{
	TRec *a = rec(), *b = rec();
	void *o1 = nullptr, *o2 = nullptr;
	struct ifstate_client *plain = open(&o1), *re = open(&o2, kModelClientType, 1);
	EXPECT_EQ(nullptr, rts_ifstate_get_next(plain));
	EXPECT_EQ(&a->ifs, rts_ifstate_get_next(re));
	EXPECT_EQ(1, rts_ifsops_to_op(a->ifs.rts_ifs_ops, re, kParentType));
	rts_ifstate_dispose(&a->ifs, re);
	EXPECT_EQ(&b->ifs, rts_ifstate_get_next(re));
	rts_ifstate_chg(&a->ifs, nullptr, 0);
	EXPECT_EQ(&a->ifs, rts_ifstate_get_next(plain));
	EXPECT_EQ(2, rts_ifsops_to_op(a->ifs.rts_ifs_ops, plain, kParentType));
	rts_ifstate_client_close(plain);
	rts_ifstate_client_close(re);
	gone(a);
	gone(b);
	EXPECT_EQ(2, tfreed);
}

// A walk holds its current record; unlinking the next one moves it on.
TEST_F(Ifs, WalksSurviveUnlinks)
{
	void *owner = nullptr;
	struct ifstate_client *cl = open(&owner);
	TRec *a = rec(), *b = rec(), *c = rec();
	rts_ifstate_walk_init(cl, &a->ifs);
	EXPECT_EQ(&a->ifs, rts_ifstate_walk_get_next(cl));
	gone(b);
	EXPECT_EQ(1, tfreed);
	EXPECT_EQ(&c->ifs, rts_ifstate_walk_get_next(cl));
	rts_ifstate_walk_done(cl);
	EXPECT_EQ(0, rts_ifstate_walk_inprogress);
	rts_ifstate_client_close(cl);
	gone(a);
	gone(c);
	EXPECT_EQ(3, tfreed);
}

void reset_trace()
{
	for (struct rts_ifstate_tracelist *l : {&rts_ifstate_tracerec_head, &rts_ifstate_tracerec_head_dump}) {
		for (struct rts_ifstate_tracerec *r = l->tl_first, *n; r != nullptr; r = n) {
			n = r->tr_next;
			free(r, M_IFSTATE_TRACEREC);
		}
		*l = {nullptr, &l->tl_first, 0};
	}
	add_to_dump = concat_dump = record_skips = record_drops = 0;
	// A product's start-up (another case) may have raised the limit.
	rts_ifstate_tracerec_max = 20000;
	rts_ifs_trec_lock_chain = 0;
	rts_ifs_trec_lock_record = nullptr;
}

// 25,000 events at level 4 leave 20,000 records and 5,000 drops; a record
// locked for reading is never the one trimmed.
TEST_F(Ifs, TraceRecordsTrimmed)
{
	reset_trace();
	rts_ifstate_log_set(4);
	for (int i = 0; i < 25000; i++)
		rts_ifstate_trace_event_cstring("event %d", i);
	EXPECT_EQ(20000u, rts_ifstate_tracerec_head.tl_count);
	EXPECT_EQ(5000u, record_drops);
	EXPECT_STREQ("event 5000", (const char *)rts_ifstate_tracerec_head.tl_first->tr_info);
	struct rts_ifstate_tracerec *locked = rts_ifstate_tracerec_head.tl_first;
	rts_ifstate_tracerec_lock_record(locked);
	rts_ifstate_trace_event_cstring("one more");
	EXPECT_EQ(locked, rts_ifstate_tracerec_head.tl_first);
	EXPECT_STREQ("event 5002", (const char *)locked->tr_next->tr_info);
	EXPECT_EQ(1u, record_skips);
	// A locked chain sends new records to the second list.
	rts_ifstate_tracerec_max = 20010;
	rts_ifstate_tracerec_lock_chain(1);
	EXPECT_EQ(nullptr, rts_ifs_trec_lock_record);
	rts_ifstate_trace_event_cstring("while read");
	EXPECT_EQ(1u, add_to_dump);
	EXPECT_EQ(1u, rts_ifstate_tracerec_head_dump.tl_count);
	rts_ifstate_tracerec_lock_chain(0);
	rts_ifstate_trace_event_cstring("after");
	EXPECT_EQ(1u, concat_dump);
	EXPECT_EQ(0u, rts_ifstate_tracerec_head_dump.tl_count);
	EXPECT_EQ(20002u, rts_ifstate_tracerec_head.tl_count);
	rts_ifstate_tracerec_max = 20000;
	EXPECT_EQ(EINVAL, rts_ifstate_set_ifstate_trace_throttle_lim(20001));
	EXPECT_EQ(0, rts_ifstate_set_ifstate_trace_throttle_lim(100));
	rts_ifstate_log_set(0);
	reset_trace();
}

// Producer events at level 4 carry the record's info block.
TEST_F(Ifs, TraceRecordOfAProducerEvent)
{
	reset_trace();
	rts_ifstate_log_set(4);
	TRec *r = (TRec *)malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO);
	new (&r->info) std::string("abc");
	EXPECT_EQ(0, rts_ifstate_new(&r->ifs, kParentType, &r->slot, nullptr, 0, 0));
	struct rts_ifstate_tracerec *t = rts_ifstate_tracerec_head.tl_first;
	ASSERT_NE(nullptr, t);
	EXPECT_EQ(0, t->tr_kind);
	EXPECT_EQ(kParentType, t->tr_type);
	EXPECT_EQ(3, t->tr_len);
	EXPECT_EQ(0, memcmp(t->tr_info, "abc", 3));
	rts_ifstate_log_set(0);
	gone(r);
	reset_trace();
}

// An add or a change queued for a record whose object is gone, to a client
// that has no delete of it pending, is a broken invariant.
TEST_F(Ifs, AddOrChangeOfAGoneRecordIsFatal)
{
	for (int op : {IFS_OP_ADD, IFS_OP_CHG}) {
		SCOPED_TRACE(op);
		void *o = nullptr;
		struct ifstate_client *cl = open(&o);
		TRec *r = rec();
		rts_ifstate_dispose(rts_ifstate_get_next(cl), cl);
		rts_ifstate_increment_client_refcount(&r->ifs);
		gone(r);
		struct ifstate *d = rts_ifstate_get_next(cl);
		EXPECT_EQ(&r->ifs, d);
		if (d != nullptr)
			rts_ifstate_dispose(d, cl);
		EXPECT_EQ(0, rts_ifstate_ops(&r->ifs, cl));
		rts_ifstate_dequeue(&r->ifs);
		EXPECT_EQ("ADD or CHANGE bits set for a deleted ifstate!\n",
			  panic_text([&] { rts_ifstate_enqueue(&r->ifs, op, 0, nullptr); }));
		// What the broken enqueue left: its loop's reference and the bit.
		rts_ifstate_clear_ops(&r->ifs, cl);
		rts_ifstate_client_close(cl);
		rts_ifstate_dequeue(&r->ifs);
		r->ifs.rts_ifs_refcnt = 1;
		r->info.~basic_string();
		new (&r->info) std::string();
		EXPECT_EQ(nullptr, rts_ifstate_decrement_client_refcount(&r->ifs));
	}
}

// Each producer step leaves its trace record, in order: add, change,
// delete and the free of a record no client holds.
TEST_F(Ifs, ProducerStepsTraced)
{
	reset_trace();
	rts_ifstate_log_set(4);
	TRec *r = (TRec *)malloc(sizeof(TRec), M_IFSTATE, M_WAITOK | M_ZERO);
	new (&r->info) std::string("abc");
	EXPECT_EQ(0, rts_ifstate_new(&r->ifs, kParentType, &r->slot, nullptr, 0, 0));
	rts_ifstate_chg(&r->ifs, nullptr, 0);
	r->info.~basic_string();
	new (&r->info) std::string();
	rts_ifstate_selective_del(&r->ifs, ifstate_all_clients_mask, 1);
	rts_ifstate_log_set(0);
	EXPECT_EQ(1, tfreed);
	std::vector<int> kinds;
	for (struct rts_ifstate_tracerec *t = rts_ifstate_tracerec_head.tl_first; t != nullptr;
	     t = t->tr_next)
		kinds.push_back(t->tr_kind);
	EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), kinds);
	reset_trace();
}

// Messages 47 and 85 against the bytes of the Python encoder.
TEST_F(Ifs, TraceMessagesMatchTheEncoder)
{
	for (int i = 0; i < ifsmsg_trace_ncases; i++) {
		const ifsmsg_trace_case &c = ifsmsg_trace_cases[i];
		const struct ifstate_methods *saved = rts_ifstate_registry[c.type].ire_methods;
		rts_ifstate_registry[c.type].ire_methods = c.info_len ? &t_methods : nullptr;
		TRec r{};
		r.info.assign((const char *)c.info, c.info_len);
		r.ifs.rts_ifs_type = c.type;
		r.ifs.rts_ifs_flags = c.flags;
		r.ifs.rts_ifs_refcnt = c.refcnt;
		r.ifs.rts_ifs_rtsid = c.rtsid;
		r.ifs.rts_ifs_pid = c.pid;
		uint64_t words[3][2] = {{c.add, 0}, {c.chg, 0}, {c.del, 0}};
		for (int m = 0; m < 3; m++) {
			if (ifs_type_inline(c.type))
				r.ifs.rts_ifs_ops[m].icm_bits = words[m][0];
			else
				r.ifs.rts_ifs_ops[m].icm_words = words[m];
		}
		struct mbuf *out = nullptr;
		EXPECT_EQ(-1, rts_ifstrace(c.op, IFS_INFO(&r.ifs), &out)) << c.name;
		ASSERT_NE(nullptr, out);
		std::string got((size_t)out->m_pkthdr.len, '\0');
		m_copydata(out, 0, out->m_pkthdr.len, got.data());
		m_freem(out);
		EXPECT_EQ(std::string((const char *)c.bytes, c.len), got) << c.name;
		rts_ifstate_registry[c.type].ire_methods = saved;
	}
	for (int i = 0; i < ifsmsg_client_ncases; i++) {
		const ifsmsg_client_case &c = ifsmsg_client_cases[i];
		struct ifstate_client cl{};
		memcpy(cl.rts_ifcl_name, c.client_name, c.name_len);
		ASSERT_EQ(c.len, rts_ifsclimlen(&cl)) << c.name;
		char buf[56];
		ASSERT_EQ(c.len, rts_ifsclimput(c.op, &cl, buf));
		EXPECT_EQ(std::string((const char *)c.bytes, c.len), std::string(buf, c.len)) << c.name;
	}
}

// A written trace message is always refused; the header decides how.
TEST_F(Ifs, WrittenTraceMessagesRefused)
{
	struct Row {
		uint8_t version;
		uint32_t msglen;
		uint16_t hdrlen;
		int error;
	} const rows[] = {
	    {99, 67, 68, EMSGSIZE}, {99, 40, 24, EMSGSIZE}, {1, 30, 40, EMSGSIZE},
	    {99, 68, 67, EINVAL},   {99, 100, 24, EINVAL},  {98, 30, 23, EINVAL},
	    {98, 30, 24, EOPNOTSUPP}, {99, 68, 68, EOPNOTSUPP}, {1, 2048, 24, EOPNOTSUPP},
	};
	for (const Row &r : rows) {
		rts_legacy_hdr h{};
		h.rtm_version = r.version;
		h.rtm_type = 47;
		h.rtm_msglen = r.msglen;
		h.rtm_hdrlen = r.hdrlen;
		EXPECT_EQ(r.error, rts_ifsmproc_check(&h, sizeof h))
		    << (int)r.version << " " << r.msglen << " " << r.hdrlen;
	}
	EXPECT_EQ(EMSGSIZE, rts_ifsmproc_check("short", 5));
}

// The client listing prints a name that fills its 20 characters bounded.
TEST_F(Ifs, ClientLineBoundsTheName)
{
	struct {
		struct ifstate_client cl;
		char after[8];
	} s{};
	memset(s.cl.rts_ifcl_name, 'n', IFCL_NAMELEN);
	memcpy(s.after, "XYZ", 4);
	s.cl.rts_ifcl_num = 126;
	s.cl.rts_ifcl_interests = 0x41;
	char line[128];
	rts_ifstate_client_line(&s.cl, line, sizeof line);
	EXPECT_EQ("client num 126 type 0 name nnnnnnnnnnnnnnnnnnnn del 0 resync 0 interests 0x41\n",
		  std::string(line));
}

// Keys of the store of objects not yet consumed by a peer.
TEST_F(Ifs, PeerKeys)
{
	uint8_t key[PEER_KEY_MAX];
	uint32_t unit = 7;
	uint8_t fam = 2;
	EXPECT_EQ(5, rtsock_peer_unconsumed_key(0, "ge-0", nullptr, nullptr, key));
	EXPECT_STREQ("0ge-0", (const char *)key);
	EXPECT_EQ(7, rtsock_peer_unconsumed_key(1, "ge-0", &unit, nullptr, key));
	EXPECT_STREQ("1ge-0.7", (const char *)key);
	EXPECT_EQ(9, rtsock_peer_unconsumed_key(2, "ge-0", &unit, &fam, key));
	EXPECT_STREQ("2ge-0.7.2", (const char *)key);
	EXPECT_EQ(0, rtsock_peer_unconsumed_key(5, "x", &unit, &fam, key));
	std::string blob(200, 'b');
	blob[3] = '\0';
	uint32_t n = 200;
	EXPECT_EQ(127, rtsock_peer_unconsumed_key(39, blob.data(), &n, nullptr, key));
	EXPECT_EQ(0, memcmp(key, "39", 2));
	EXPECT_EQ(0, memcmp(key + 2, blob.data(), 125)) << "cut to 125 key bytes";
	EXPECT_EQ(0, key[127]);
	n = 3;
	EXPECT_EQ(5, rtsock_peer_unconsumed_key(39, "\1\0\2", &n, nullptr, key));
}

// Deleting and re-creating a device twice: one entry, two nodes; it goes
// with the last free, which hands back the object that re-used the name.
TEST_F(Ifs, PeerStoreEntries)
{
	rtsock_peer_unconsumed_obj_init();
	struct ifstate a{}, b{}, c{};
	int newdev;
	EXPECT_EQ(-1, rtsock_peer_unconsumed_obj_update(0, "xe-1", nullptr, nullptr, &newdev));
	EXPECT_EQ(0, rtsock_peer_unconsumed_obj_find(0, "xe-1", nullptr, nullptr));
	fake::console.clear();
	rtsock_peer_unconsumed_obj_add(0, "xe-1", nullptr, nullptr, 1, &a);
	rtsock_peer_unconsumed_obj_add(0, "xe-1", nullptr, nullptr, 2, &b);
	EXPECT_EQ(std::string::npos, fake::console.find("object with missing node"))
	    << "an entry with its node takes the second as it is";
	EXPECT_EQ(EEXIST, rtsock_peer_unconsumed_obj_find(0, "xe-1", nullptr, nullptr));
	struct peer_unconsumed_node *n = rtsock_peer_unconsumed_get_node_list(0, "xe-1", nullptr,
									      nullptr);
	ASSERT_NE(nullptr, n);
	EXPECT_EQ(&a, n->pn_ifs);
	ASSERT_NE(nullptr, n->pn_next);
	EXPECT_EQ(&b, n->pn_next->pn_ifs);
	EXPECT_EQ(2u, n->pn_next->pn_gen);
	EXPECT_EQ(0, rtsock_peer_unconsumed_obj_update(0, "xe-1", nullptr, nullptr, &newdev));
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_obj_free(0, "xe-1", nullptr, nullptr, &c))
	    << "a record without a node: logged, the entry stays";
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_obj_free(0, "xe-1", nullptr, nullptr, &a));
	EXPECT_EQ(&newdev, rtsock_peer_unconsumed_obj_free(0, "xe-1", nullptr, nullptr, &b));
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_get_node_list(0, "xe-1", nullptr, nullptr));
	EXPECT_EQ(nullptr, peer_unconsumed_obj_root.root);
	// A further delete after the name was re-used forgets the object that
	// re-used it: that object is the one now deleted.
	rtsock_peer_unconsumed_obj_add(0, "xe-2", nullptr, nullptr, 1, &a);
	EXPECT_EQ(0, rtsock_peer_unconsumed_obj_update(0, "xe-2", nullptr, nullptr, &newdev));
	rtsock_peer_unconsumed_obj_add(0, "xe-2", nullptr, nullptr, 2, &b);
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_obj_free(0, "xe-2", nullptr, nullptr, &a));
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_obj_free(0, "xe-2", nullptr, nullptr, &b));
	EXPECT_EQ(nullptr, peer_unconsumed_obj_root.root);
	// A blob's entry is logged by its major and minor key bytes.
	uint32_t n3 = 3;
	fake::console.clear();
	configured_log_level = LOG_DEBUG;
	rtsock_peer_unconsumed_obj_add(39, "\1\0\2", &n3, nullptr, 0, &a);
	EXPECT_NE(std::string::npos,
		  fake::console.find("rtsock_peer_unconsumed_obj_add(): GENCFG object with Major 1 Minor 2 created"))
	    << fake::console;
	EXPECT_EQ(nullptr, rtsock_peer_unconsumed_obj_free(39, "\1\0\2", &n3, nullptr, &a));
}

} // namespace
