// Composite next hops as a module builds them: set-up with rollback under
// every allocation failure, resolution depth through chains, the pending
// list's checks, token lists against a small model with the sample
// provider, and the replica's token element.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "net/nexthop/assoc.h"
#include "net/link/if_agg.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/rt_table.h"
#include "rnh_comp_builder.h"
#include "kern_fixture.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

extern "C" uint32_t dummy_token_count(const rnh_t *fnh, const uint32_t **tokens);

namespace {
// The member ids of a composite, for a test that makes one go missing.
uint32_t *rnh_get_nh_list_ids(const rnh_t *c)
{
	return rnh_comp_get_nh_list(c)->ids;
}
} // namespace

namespace {

struct RnhComp : rnhfix::State {
	ifd_t dev{};
	ifl_t unit{};
	iff_t fam{};
	std::vector<rnh_t *> leaves;
	std::vector<rnh_t *> comps;

	void SetUp() override
	{
		rnhfix::State::SetUp();
		dev.ifd_index = 7;
		unit.ifl_dev = &dev;
		fam.iff_ifl = &unit;
		fam.iff_af = 2;
	}
	void TearDown() override
	{
		for (auto it = comps.rbegin(); it != comps.rend(); ++it)
			rnh_comp_builder_free(*it);
		for (rnh_t *l : leaves) {
			dummy_token_destroy(l);
			rnh_free(l);
		}
		rnh_comp_install_sample_tokens(0);
		while (token_comp_dequeue() != nullptr) {
		}
		rnhfix::State::TearDown();
	}
	rnh_t *leaf(bool tokens = true)
	{
		rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		EXPECT_NE(m, nullptr);
		m->rnh_type = RNH_UNICAST;
		m->rnh_iff = &fam;
		if (tokens)
			dummy_token_init(m, 0, nullptr);
		leaves.push_back(m);
		return m;
	}
	rnh_t *comp(uint16_t func, std::vector<rnh_t *> members)
	{
		std::vector<uint32_t> ids;
		for (rnh_t *m : members)
			ids.push_back(m->rnh_index);
		struct rnh_comp_parms p = {};
		p.func = &func;
		p.nh_ids = ids.data();
		p.num_nhs = (uint32_t)ids.size();
		rnh_t *c = nullptr;
		EXPECT_EQ(rnh_comp_builder_make(&p, &c), 0);
		if (c != nullptr)
			comps.push_back(c);
		return c;
	}
	int set_members(rnh_t *c, std::vector<rnh_t *> members)
	{
		std::vector<uint32_t> ids;
		for (rnh_t *m : members)
			ids.push_back(m->rnh_index);
		struct rnh_comp_parms p = {};
		p.nh_ids = ids.data();
		p.num_nhs = (uint32_t)ids.size();
		return rnh_comp_setup_parms(nullptr, c, &p);
	}
	static std::multiset<uint32_t> indexes(const struct rnh_comp_token_list *l)
	{
		std::multiset<uint32_t> s;
		for (uint32_t i = 0; l != nullptr && i < l->ctl_count; i++)
			s.insert(rnh_comp_token_index(l, i));
		return s;
	}
	static struct rnh_comp_token_list *tokens_of(const rnh_t *c)
	{
		return rnh_comp_get_variable_loc_start(c)->rnh_comp_token_list;
	}
};

// Every allocation failing in turn leaves the composite as it was and
// frees what was copied; a zero-count piece is not copied, so it cannot
// make its own rollback panic.
TEST_F(RnhComp, SetUpRollsBackEveryAllocationFailure)
{
	rnh_t *a = leaf(false), *b = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a});
	ASSERT_NE(c, nullptr);
	struct rnh_comp_base *base = rnh_comp_get_variable_loc_start(c);
	struct rnh_comp_ids *before = base->comp_nh_list;
	uint16_t func = RNH_COMP_FUNC_CHAIN, filter = 9;
	uint32_t ids[2] = {a->rnh_index, b->rnh_index}, pfes[3] = {1, 2, 3};
	uint8_t opaque[5] = {1, 2, 3, 4, 5};
	struct rnh_comp_policer pol[2] = {{100, 1, 2, 3}, {200, 4, 5, 6}};
	struct rnh_comp_parms p = {&func, ids, 2, ids, 1, opaque, 5, &filter, pol, 2, pfes, 3};
	int failures = 0;
	for (int k = 0;; k++) {
		int live = fake::malloc_calls - fake::free_calls;
		fake::malloc_budget = k;
		int e = rnh_comp_setup_parms(nullptr, c, &p);
		fake::malloc_budget = -1;
		if (e == 0)
			break;
		failures++;
		EXPECT_EQ(e, ENOMEM) << k;
		// The refused call is counted as a call: one more, nothing kept.
		EXPECT_EQ(fake::malloc_calls - fake::free_calls, live + 1) << "budget " << k;
		EXPECT_EQ(base->comp_nh_list, before);
		EXPECT_EQ(base->comp_opaque_data, nullptr);
		EXPECT_EQ(base->protected_pfe, nullptr);
		EXPECT_EQ(rnh_comp_get_func(c), RNH_COMP_FUNC_LIST1);
		ASSERT_LT(k, 20);
	}
	EXPECT_EQ(failures, 7) << "one allocation per piece";
	EXPECT_EQ(rnh_comp_get_func(c), RNH_COMP_FUNC_CHAIN);
	ASSERT_NE(base->comp_nh_list, nullptr);
	EXPECT_EQ(base->comp_nh_list->num, 2u);
	EXPECT_EQ(rnh_comp_get_derived_num_nhs(c), 1u);
	EXPECT_EQ(base->comp_auto_policer->entries[1].fc, 6);
	EXPECT_EQ(*base->comp_filter_idx, 9);

	// Zero-count lists: nothing copied, nothing replaced; an opaque piece
	// of no bytes clears the opaque data.
	struct rnh_comp_parms z = {};
	z.nh_ids = ids;
	z.pfe_ids = pfes;
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &z), 0);
	EXPECT_EQ(base->comp_nh_list->num, 2u);
	EXPECT_EQ(base->protected_pfe->num, 3u);
	EXPECT_EQ(base->comp_opaque_data->nhc_opaque_data_len, 5u) << "no opaque piece given";
	z.opaque = opaque;
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &z), 0);
	EXPECT_EQ(base->comp_opaque_data, nullptr);
}

TEST_F(RnhComp, SetUpChecks)
{
	rnh_t *a = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a});
	ASSERT_NE(c, nullptr);
	uint32_t missing[2] = {a->rnh_index, 0x7ffff0};
	uint16_t no_check = RNH_COMP_FUNC_NOVALIDATE3;
	struct rnh_comp_policer pol[9] = {};
	struct {
		const char *name;
		struct rnh_comp_parms p;
		int want;
	} rows[] = {
	    {"missing member", {nullptr, missing, 2}, ENOENT},
	    {"function 3 is not checked", {&no_check, missing, 2}, 0},
	    {"nine policers", {nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, pol, 9}, EOPNOTSUPP},
	};
	for (auto &r : rows)
		EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &r.p), r.want) << r.name;
	// A list without any function to check it by.
	rnh_t *bare = rnh_alloc2(RNH_COMP_SIZE(0, 0), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(bare, nullptr);
	bare->rnh_type = RNH_COMPOSITE;
	struct rnh_comp_parms p = {nullptr, missing, 1};
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, bare, &p), EINVAL);
	EXPECT_EQ(rnh_comp_get_nh_list(bare), nullptr);
	rnh_free(bare);
	EXPECT_EQ(rnh_comp_get_nth_component(c, 1), nullptr);
	EXPECT_EQ(rnh_comp_get_nth_component(c, 0), a);
}

// Set-up copies policers field by field up to eight (nine are refused and
// logged), the opaque bytes, and only pieces given with both their
// pointer and their count; it refuses what is no composite, and checks
// every member of a new list, the first too.
TEST_F(RnhComp, SetUpCopiesPiecesGivenWhole)
{
	rnh_t *a = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a});
	ASSERT_NE(c, nullptr);
	struct rnh_comp_base *base = rnh_comp_get_variable_loc_start(c);
	struct rnh_comp_policer pol[9];
	for (uint32_t i = 0; i < 9; i++)
		pol[i] = {1000 + i, (uint8_t)(10 + i), (uint8_t)(20 + i), (uint8_t)i};
	struct rnh_comp_parms p = {};
	p.policers = pol;
	p.num_policers = 8;
	debug_rnh_comp = 1;
	int level = configured_log_level;
	configured_log_level = LOG_DEBUG;   // the copies are logged as traces
	fake::console.clear();
	ASSERT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	configured_log_level = level;
	debug_rnh_comp = 0;
	ASSERT_NE(base->comp_auto_policer, nullptr);
	ASSERT_EQ(base->comp_auto_policer->count, 8u);
	for (uint32_t i = 0; i < 8; i++) {
		const struct rnh_comp_policer &e = base->comp_auto_policer->entries[i];
		EXPECT_EQ(e.bw, 1000 + i);
		EXPECT_EQ(e.bw_hi, 10 + i);
		EXPECT_EQ(e.action, 20 + i);
		EXPECT_EQ(e.fc, i);
	}
	EXPECT_NE(fake::console.find("Src bw 1000 bw_hi 10 action 20 dst bw 1000 bw_hi 10 action 20"),
		  std::string::npos)
	    << fake::console;
	struct rnh_comp_policers *kept = base->comp_auto_policer;
	configured_log_level = LOG_DEBUG;
	fake::console.clear();
	p.num_policers = 1;
	ASSERT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	configured_log_level = level;
	EXPECT_EQ(fake::console.find("Src bw"), std::string::npos) << "traced only when debugging";
	kept = base->comp_auto_policer;
	p.num_policers = 9;
	fake::console.clear();
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &p), EOPNOTSUPP);
	EXPECT_NE(fake::console.find("policer count 9 is greater than max supported forwarding class 8"),
		  std::string::npos);
	EXPECT_EQ(base->comp_auto_policer, kept);
	// A pointer without a count, or a count without a pointer, is no piece.
	p.num_policers = 0;
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	EXPECT_EQ(base->comp_auto_policer, kept);
	p = {};
	p.num_policers = 3;
	uint8_t bytes[4] = {9, 8, 7, 6};
	p.opaque_len = 4;   // and no opaque pointer
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	EXPECT_EQ(base->comp_auto_policer, kept);
	EXPECT_EQ(base->comp_opaque_data, nullptr);
	p.opaque = bytes;
	ASSERT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	ASSERT_NE(base->comp_opaque_data, nullptr);
	ASSERT_EQ(base->comp_opaque_data->nhc_opaque_data_len, 4u);
	EXPECT_NE(base->comp_opaque_data->data, (void *)bytes) << "a copy";
	EXPECT_NE(base->comp_opaque_data->data, (void *)base->comp_opaque_data);
	EXPECT_EQ(memcmp(base->comp_opaque_data->data, bytes, 4), 0);

	EXPECT_EQ(rnh_comp_setup_parms(nullptr, a, &p), EINVAL) << "not a composite";
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, nullptr, &p), EINVAL);
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, nullptr), EINVAL);
	uint32_t first_missing[2] = {0x7ffff0, a->rnh_index};
	p = {};
	p.nh_ids = first_missing;
	p.num_nhs = 2;
	fake::console.clear();
	EXPECT_EQ(rnh_comp_setup_parms(nullptr, c, &p), ENOENT);
	EXPECT_NE(fake::console.find("check_nh_ids: Nexthop 8388592 is not found"), std::string::npos);
	EXPECT_EQ(rnh_comp_get_func(a), 0) << "not a composite";
}

// The two member walks: what is no composite, or has no function, is
// refused; functions 3 and 4 visit nothing; a missing member ends the walk
// with 2; a member's stop ends it at once.
struct walk_seen {
	struct rnh_walk_acc acc;
	std::vector<rnh_t *> seen;
	rnh_t *stop_at;
	int stop_code;
};
int walk_pre(rnh_t *nh, rnh_t *, void *acc)
{
	auto *w = (walk_seen *)acc;
	w->seen.push_back(nh);
	return nh == w->stop_at ? w->stop_code : 0;
}

TEST_F(RnhComp, MemberWalkRefusalsAndStops)
{
	rnh_t *a = leaf(false), *b = leaf(false), *d = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a, b});
	rnh_t *three = comp(RNH_COMP_FUNC_NOVALIDATE3, {a, b});
	rnh_t *four = comp(RNH_COMP_FUNC_NOVALIDATE4, {a, b});
	ASSERT_TRUE(c && three && four);
	std::vector<rnh_t *> seen;
	auto fn = [](rnh_t *nh, void *arg) {
		((std::vector<rnh_t *> *)arg)->push_back(nh);
		return 0;
	};
	EXPECT_EQ(rnh_comp_traverse(a, &seen, fn), EINVAL);
	for (rnh_t *x : {three, four}) {
		seen.clear();
		EXPECT_EQ(rnh_comp_traverse(x, &seen, fn), 0);
		EXPECT_TRUE(seen.empty());
		walk_seen w = {};
		EXPECT_EQ(rnh_comp_traversal(x, &w, walk_pre, nullptr), 0);
		EXPECT_TRUE(w.seen.empty());
	}
	walk_seen w = {};
	fake::console.clear();
	EXPECT_EQ(rnh_comp_traversal(a, &w, walk_pre, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(w.acc.error, EINVAL);
	EXPECT_NE(fake::console.find("rnh_comp_traversal: rnh_type 2 unexpected"), std::string::npos);

	rnh_t *bare = rnh_alloc2(RNH_COMP_SIZE(0, 0), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(bare, nullptr);
	bare->rnh_type = RNH_COMPOSITE;
	seen.clear();
	EXPECT_EQ(rnh_comp_traverse(bare, &seen, fn), EINVAL);
	w = {};
	fake::console.clear();
	EXPECT_EQ(rnh_comp_traversal(bare, &w, walk_pre, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(w.acc.error, EINVAL);
	EXPECT_NE(fake::console.find("rnh_comp_traversal: rnh_comp_func is null"), std::string::npos);
	rnh_free(bare);

	// A pre-walk stop at the first member: the second is not visited.
	for (int code : {RNH_TRAV_STOP, RNH_TRAV_STOP_ERR}) {
		w = {};
		w.stop_at = a;
		w.stop_code = code;
		EXPECT_EQ(rnh_comp_traversal(c, &w, walk_pre, nullptr), code);
		EXPECT_EQ(w.seen, (std::vector<rnh_t *>{a}));
	}
	w = {};
	EXPECT_EQ(rnh_comp_traversal(c, &w, walk_pre, nullptr), 0);
	EXPECT_EQ(w.seen, (std::vector<rnh_t *>{a, b}));

	// A member gone from the index table.
	rnh_t *gone = comp(RNH_COMP_FUNC_LIST1, {a, d, b});
	ASSERT_NE(gone, nullptr);
	uint32_t di = d->rnh_index;
	rnh_get_nh_list_ids(gone)[1] = 0x7ffff1;
	seen.clear();
	EXPECT_EQ(rnh_comp_traverse(gone, &seen, fn), ENOENT);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{a}));
	w = {};
	fake::console.clear();
	EXPECT_EQ(rnh_comp_traversal(gone, &w, walk_pre, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(w.acc.error, ENOENT);
	EXPECT_NE(fake::console.find("rnh_lookup failed for index 8388593"), std::string::npos);
	rnh_get_nh_list_ids(gone)[1] = di;
}

// Final resolution follows five composite levels, forwarding resolution
// six; one more gives none.
TEST_F(RnhComp, ResolutionDepth)
{
	for (int levels = 1; levels <= 7; levels++) {
		rnh_t *u = leaf(false);
		rnh_t *top = u;
		for (int i = 0; i < levels; i++)
			top = comp(RNH_COMP_FUNC_CHAIN, {leaf(false), top});
		ASSERT_NE(top, nullptr);
		fake::console.clear();
		rnh_t *fin = rnh_comp_get_final_nh(nullptr, top, nullptr);
		EXPECT_EQ(fin, levels <= 5 ? u : nullptr) << levels;
		EXPECT_EQ(fake::console.find("Too many composition levels") != std::string::npos,
			  levels > 5)
		    << levels;
		// Forwarding: six composite levels are walked; the core's own
		// depth bound then stops at the sixth level's leaf.
		fake::console.clear();
		rnh_t *fwd = rnh_comp_get_fwding_nh(top, 0);
		EXPECT_EQ(fwd, levels <= 5 ? u : nullptr) << levels;
		EXPECT_EQ(fake::console.find("Too many composition levels") != std::string::npos,
			  levels > 6)
		    << levels;
	}
	// Only chains (and the forward composite, for final resolution).
	rnh_t *u = leaf(false);
	EXPECT_EQ(rnh_comp_get_final_nh(nullptr, comp(RNH_COMP_FUNC_DCF_FORWARD, {u}), nullptr), u);
	EXPECT_EQ(rnh_get_forwarding_nh(comp(RNH_COMP_FUNC_DCF_FORWARD, {u}), 0), nullptr);
	EXPECT_EQ(rnh_get_forwarding_nh(comp(RNH_COMP_FUNC_CHAIN, {u}), 0), u);
	EXPECT_EQ(rnh_comp_get_final_nh(nullptr, comp(RNH_COMP_FUNC_LIST1, {u}), nullptr), nullptr);
}

// A route through a composite chain resolves to the chain's end unless
// option bit 0 keeps composites whole; a composite that resolves to
// nothing leaves its route with none.
TEST_F(RnhComp, RoutesResolveTheirComposites)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	rnh_t *u = leaf(false);
	rnh_t *chain = comp(RNH_COMP_FUNC_CHAIN, {leaf(false), u});
	rnh_t *list1 = comp(RNH_COMP_FUNC_LIST1, {u});
	ASSERT_TRUE(chain && list1);
	uint8_t p[4] = {10, 40, 0, 0};
	rtentry_t *rt = rt_add(t0, 16, p, 0, RTT_USER, 0, 0, chain, nullptr);
	ASSERT_NE(rt, nullptr);
	struct {
		int options;
		rnh_t *want;
	} rows[] = {{0, u}, {1, chain}, {2, u}};
	for (const auto &r : rows)
		EXPECT_EQ(rt_get_final_nexthop(rt, 0, 0, t0, r.options), r.want) << r.options;
	rt_delete(t0, rt);
	p[1] = 41;
	rtentry_t *none = rt_add(t0, 16, p, 0, RTT_USER, 0, 0, list1, nullptr);
	ASSERT_NE(none, nullptr);
	EXPECT_EQ(rt_get_final_nexthop(none, 0, 0, t0, 0), nullptr);
	EXPECT_EQ(rt_get_final_nexthop(none, 0, 0, t0, 1), list1);
	rt_delete(t0, none);
	// A chain ending in a unilist: the list's own final resolution. With
	// equal members a route takes the first and the list answers for it;
	// with the second member lighter, every route takes the second.
	rnh_t *u2 = leaf(false);
	for (uint16_t w0 : {1, 2}) {
		SCOPED_TRACE(w0);
		std::vector<rnh_nh_desc> ld(2);
		ld[0].nd_len = ld[1].nd_len = RNH_NH_DESC_LEN;
		ld[0].nd_nh_index = u->rnh_index;
		ld[0].nd_weight = w0;
		ld[1].nd_nh_index = u2->rnh_index;
		ld[1].nd_weight = 1;
		rnh_t *ul0 = nullptr;
		ASSERT_EQ(rnhlist_request(t0, RNH_UNILIST, (uint16_t)(2 * RNH_NH_DESC_LEN), ld.data(),
					  0, 2, 0, &ul0, 0, 0, 0, 0),
			  0);
		rnh_ref(ul0);
		rnh_t *to_list = comp(RNH_COMP_FUNC_CHAIN, {leaf(false), ul0});
		ASSERT_NE(to_list, nullptr);
		for (uint8_t b = 0; b < 8; b++) {
			uint8_t q[4] = {10, 43, b, 0};
			rtentry_t *cr = rt_add(t0, 24, q, 0, RTT_USER, 0, 0, to_list, nullptr);
			ASSERT_NE(cr, nullptr);
			EXPECT_EQ(rt_get_final_nexthop(cr, 0, 0, t0, 0), w0 == 1 ? ul0 : u2) << int(b);
			rt_delete(t0, cr);
		}
		rnh_unref(ul0);
	}
	// A unilist member that starts a chain resolves the same way; one
	// that resolves to nothing stays itself.
	rnh_t *chain2 = comp(RNH_COMP_FUNC_CHAIN, {leaf(false), u});
	ASSERT_NE(chain2, nullptr);
	rnh_t *deep = u; // six levels: more than resolution follows
	for (int i = 0; i < 6; i++)
		deep = comp(RNH_COMP_FUNC_CHAIN, {leaf(false), deep});
	ASSERT_NE(deep, nullptr);
	for (auto [first, want0] : {std::pair{chain2, u}, {list1, list1}, {deep, deep}}) {
		std::vector<rnh_nh_desc> d(2);
		d[0].nd_len = d[1].nd_len = RNH_NH_DESC_LEN;
		d[0].nd_nh_index = first->rnh_index;
		d[1].nd_nh_index = leaf(false)->rnh_index;
		rnh_t *ul = nullptr;
		ASSERT_EQ(rnhlist_request(t0, RNH_UNILIST, (uint16_t)(2 * RNH_NH_DESC_LEN), d.data(), 0,
					  2, 0, &ul, 0, 0, 0, 0),
			  0);
		rnh_ref(ul);
		p[1] = 42;
		rtentry_t *lr = rt_add(t0, 16, p, 0, RTT_USER, 0, 0, ul, nullptr);
		ASSERT_NE(lr, nullptr);
		EXPECT_EQ(rt_get_final_nexthop(lr, 0, 1, t0, 0), want0);
		EXPECT_EQ(rt_get_final_nexthop(lr, 0, 1, t0, 1), first);
		rt_delete(t0, lr);
		rnh_unref(ul);
	}
}

TEST_F(RnhComp, PendingListStates)
{
	rnh_t *u = leaf(false);
	rnh_t *a = comp(RNH_COMP_FUNC_LIST1, {u}), *b = comp(RNH_COMP_FUNC_LIST1, {u}),
	      *c = comp(RNH_COMP_FUNC_LIST1, {u});
	struct rnh_comp_pending l = {};
	struct {
		const char *name;
		struct rnh_comp_pending *list;
		rnh_t *nh;
		bool add;
		int want;
		uint32_t count;
	} rows[] = {
	    {"no list", nullptr, a, true, EINVAL, 0},
	    {"no next hop", &l, nullptr, true, EINVAL, 0},
	    {"not composite", &l, u, true, EINVAL, 0},
	    {"first", &l, a, true, 0, 1},
	    {"the only one again", &l, a, true, EINVAL, 1},
	    {"second", &l, b, true, 0, 2},
	    {"second again (prev set)", &l, b, true, EINVAL, 2},
	    {"third", &l, c, true, 0, 3},
	    {"remove middle", &l, b, false, 0, 2},
	    {"remove middle again", &l, b, false, EINVAL, 2},
	    {"remove tail", &l, c, false, 0, 1},
	    {"remove head", &l, a, false, 0, 0},
	};
	for (auto &r : rows) {
		int e = r.add ? rnh_comp_list_add(r.list, r.nh) : rnh_comp_list_remove(r.list, r.nh);
		EXPECT_EQ(e, r.want) << r.name;
		EXPECT_EQ(l.count, r.count) << r.name;
	}
	EXPECT_EQ(l.head, nullptr);
	EXPECT_EQ(l.tail, nullptr);
	// A wrong count on the only element is logged and the list still
	// empties.
	ASSERT_EQ(rnh_comp_list_add(&l, a), 0);
	l.count = 3;
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_remove(&l, a), 0);
	EXPECT_EQ(l.head, nullptr);
	EXPECT_NE(fake::console.find("incorrect count: 3"), std::string::npos);
	// A head without a tail.
	l = {a, nullptr, 0};
	EXPECT_EQ(rnh_comp_list_add(&l, b), EINVAL);
	l = {};

	// The log lines name what is wrong; a right count and tail log nothing.
	auto logged = [](const char *text) { return fake::console.find(text) != std::string::npos; };
	ASSERT_EQ(rnh_comp_list_add(&l, a), 0);
	ASSERT_EQ(rnh_comp_list_add(&l, b), 0);
	ASSERT_EQ(rnh_comp_list_add(&l, c), 0);
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_add(&l, b), EINVAL) << "the middle one again";
	EXPECT_EQ(rnh_comp_list_add(&l, c), EINVAL);
	EXPECT_TRUE(logged("rnh_comp_list_add: rnh is already in a list")) << fake::console;
	EXPECT_FALSE(logged("comp_prev is not null")) << "the tail is known as a member";
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_remove(&l, c), 0);
	EXPECT_FALSE(logged("incorrect tail"));
	EXPECT_EQ(rnh_comp_list_remove(&l, b), 0);
	EXPECT_EQ(l.count, 1u);
	EXPECT_EQ(rnh_comp_list_remove(&l, a), 0);
	EXPECT_FALSE(logged("incorrect count")) << "count 1 on the last one is right";
	ASSERT_EQ(rnh_comp_list_add(&l, a), 0);
	l.count = 2;
	EXPECT_EQ(rnh_comp_list_remove(&l, a), 0);
	EXPECT_TRUE(logged("rnh_comp_list_remove: incorrect count: 2"));
	l = {};
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_remove(&l, b), EINVAL);
	EXPECT_TRUE(logged("rnh_comp_list_remove: not in the list"));
	// Links that disagree with the list: a next but no previous one; a
	// last element that the list does not name as its tail.
	ASSERT_EQ(rnh_comp_list_add(&l, a), 0);
	ASSERT_EQ(rnh_comp_list_add(&l, b), 0);
	ASSERT_EQ(rnh_comp_list_add(&l, c), 0);
	struct rnh_comp_base *bb = rnh_comp_get_variable_loc_start(b);
	rnh_t *saved_prev = bb->comp_prev;
	bb->comp_prev = nullptr;
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_remove(&l, b), EINVAL);
	EXPECT_TRUE(logged("rnh_comp_list_remove: no prev rnh"));
	bb->comp_prev = saved_prev;
	l.tail = b;
	fake::console.clear();
	EXPECT_EQ(rnh_comp_list_remove(&l, c), 0);
	EXPECT_TRUE(logged("rnh_comp_list_remove: incorrect tail"));
	EXPECT_EQ(l.tail, b);
	EXPECT_EQ(rnh_comp_list_remove(&l, b), 0);
	EXPECT_EQ(rnh_comp_list_remove(&l, a), 0);
	EXPECT_EQ(l.head, nullptr);
	l = {};
	// A composite with a derived-next-hops association is redone through
	// the derived update, which this kernel refuses (logged); others are
	// only taken off.
	c->rnh_kflags |= RNHKF_DERIVED_ASSOC;
	ASSERT_EQ(rnh_comp_pending_list_add(c), 0);
	fake::console.clear();
	rnh_comp_drain_pending_list();
	c->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
	EXPECT_NE(fake::console.find("rnh_comp_drain_pending_list: rnh_comp_update_derived_nh failed: 45"),
		  std::string::npos)
	    << fake::console;
	ASSERT_EQ(rnh_comp_pending_list_add(b), 0);
	fake::console.clear();
	rnh_comp_drain_pending_list();
	EXPECT_EQ(fake::console.find("failed"), std::string::npos)
	    << "a composite without the association: " << fake::console;
	// The global list marks its members and the drain empties it.
	ASSERT_EQ(rnh_comp_pending_list_add(a), 0);
	ASSERT_EQ(rnh_comp_pending_list_add(b), 0);
	EXPECT_TRUE(a->rnh_kflags & RNHKF_PENDING);
	rnh_comp_drain_pending_list();
	EXPECT_EQ(rnh_comp_pending_list.count, 0u);
	EXPECT_FALSE(b->rnh_kflags & RNHKF_PENDING);
}

int accepted;
int accept_token(void *, void *, uint32_t *, uint32_t *flags)
{
	accepted++;
	EXPECT_EQ(*flags, 0u) << "a replica allocates nothing new";
	return 0;
}

struct RnhCompTokens : RnhComp {
	void SetUp() override
	{
		RnhComp::SetUp();
		rnh_comp_install_sample_tokens(1);
	}
	static uint32_t held(const rnh_t *fnh)
	{
		return dummy_token_count(fnh, nullptr);
	}
};

// A chain over a list of three leaves counts three tokens; the rebuild
// takes one token per leaf; the same forwarding set in any order keeps
// the old list without a token allocated; a leaf gone gives its token
// back, and the composite is queued once however many changes come.
TEST_F(RnhCompTokens, ListsFollowTheForwardingSet)
{
	rnh_t *m1 = leaf(), *m2 = leaf(), *m3 = leaf();
	rnh_t *list = comp(RNH_COMP_FUNC_LIST1, {m1, m2, m3});
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {list});
	ASSERT_NE(c, nullptr);
	uint32_t n = 0;
	ASSERT_EQ(rnh_token_list_assoc_create(c, &n), 0);
	EXPECT_EQ(n, 3u);
	EXPECT_TRUE(c->rnh_kflags & RNHKF_TOKEN_ASSOC);
	struct assoc_event_t *ev = assoc_lookup_event(list->rnh_assoc, ASSOC_EVENT_TOKEN_LIST);
	ASSERT_NE(ev, nullptr);
	EXPECT_EQ(ev->value, 3u);

	ASSERT_EQ(rnh_comp_del_update_token_list(c), 0);
	struct rnh_comp_token_list *t1 = tokens_of(c);
	ASSERT_NE(t1, nullptr);
	EXPECT_EQ(indexes(t1), (std::multiset<uint32_t>{m1->rnh_index, m2->rnh_index, m3->rnh_index}));
	for (uint32_t i = 0; i < 3; i++)
		EXPECT_EQ(rnh_comp_token_value(t1, i), c->rnh_index);
	for (rnh_t *m : {m1, m2, m3})
		EXPECT_EQ(held(m), 2u);

	// Same set, another order: the old list stays, nothing allocated.
	ASSERT_EQ(set_members(list, {m3, m1, m2}), 0);
	ASSERT_EQ(rnh_comp_del_update_token_list(c), 0);
	EXPECT_EQ(tokens_of(c), t1);
	for (rnh_t *m : {m1, m2, m3})
		EXPECT_EQ(held(m), 2u);

	// m2 leaves the list: the list's count drops to 2 through its
	// parent's callback, the composite is queued once.
	ASSERT_EQ(set_members(list, {m3, m1}), 0);
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(rnh_token_list_callback(list, nullptr, ASSOC_EVENT_TOKEN_LIST, 0), 0);
	EXPECT_EQ(ev->value, 2u);
	EXPECT_EQ(token_comp_queue.tqh_first, c);
	EXPECT_EQ(rnh_comp_get_variable_loc_start(c)->rnh_comp_token_q.tqe_next, nullptr);
	EXPECT_EQ(delayed_execd_step(), 0);
	EXPECT_EQ(token_comp_queue.tqh_first, nullptr);
	EXPECT_EQ(indexes(tokens_of(c)), (std::multiset<uint32_t>{m1->rnh_index, m3->rnh_index}));
	EXPECT_EQ(held(m2), 1u) << "the lost leaf's token went back";
	EXPECT_EQ(held(m1), 2u);
	EXPECT_EQ(held(m3), 2u);

	// A rebuild announces the composite.
	static int reports;
	reports = 0;
	rts_reporter_fn fn = [](void *, int ev, void *, uintptr_t, uintptr_t, uintptr_t) {
		reports += ev == 2;
		return 0;
	};
	rts_nh_comp_register(0, fn, nullptr);
	ASSERT_EQ(rnh_comp_del_update_token_list(c), 0);
	rts_nh_comp_register(1, fn, nullptr);
	EXPECT_EQ(reports, 1);

	// Termination removes the composite from its members' events and
	// deletes events left without parents.
	ASSERT_EQ(rnh_token_list_assoc_terminate(c), 0);
	EXPECT_EQ(assoc_lookup_event(list->rnh_assoc, ASSOC_EVENT_TOKEN_LIST), nullptr);
}

// Tokens of containers add up over their members' stored counts; a member
// container's event has the default table size; a container that already
// tracks its count counts its own members when asked again; a nested
// chain keeps its own associations when its parent's go.
TEST_F(RnhCompTokens, CountsAddUpAndNestedChainsKeepTheirOwn)
{
	rnh_t *a1 = leaf(), *a2 = leaf(), *a3 = leaf(), *b1 = leaf(), *b2 = leaf();
	rnh_t *la = comp(RNH_COMP_FUNC_LIST1, {a1, a2, a3});
	rnh_t *lb = comp(RNH_COMP_FUNC_LIST1, {b1, b2});
	rnh_t *inner = comp(RNH_COMP_FUNC_CHAIN, {lb});
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {la, inner});
	ASSERT_NE(c, nullptr);
	uint32_t n = 0;
	ASSERT_EQ(rnh_token_list_assoc_create(inner, &n), 0);
	EXPECT_EQ(n, 2u);
	ASSERT_EQ(rnh_token_list_assoc_create(c, &n), 0);
	EXPECT_EQ(n, 5u) << "three and two tokens";
	struct assoc_event_t *ea = assoc_lookup_event(la->rnh_assoc, ASSOC_EVENT_TOKEN_LIST);
	ASSERT_NE(ea, nullptr);
	EXPECT_EQ(ea->value, 3u);
	EXPECT_EQ(ea->hash_size, 4u);
	uint32_t m = 0;
	EXPECT_EQ(rnh_find_token_num(c, &m), 0);
	EXPECT_EQ(m, 5u);
	// Asked again, a member that keeps its count counts its own members.
	ASSERT_EQ(rnh_token_list_assoc_create(la, &n), 0);
	EXPECT_EQ(n, 3u);
	// Ending c's associations leaves the nested chain's own.
	ASSERT_EQ(rnh_token_list_assoc_terminate(c), 0);
	EXPECT_EQ(assoc_lookup_event(la->rnh_assoc, ASSOC_EVENT_TOKEN_LIST) == nullptr ||
			  assoc_lookup_parent(assoc_lookup_event(la->rnh_assoc, ASSOC_EVENT_TOKEN_LIST),
					      c) == nullptr,
		  true);
	struct assoc_event_t *eb = assoc_lookup_event(lb->rnh_assoc, ASSOC_EVENT_TOKEN_LIST);
	ASSERT_NE(eb, nullptr) << "the nested chain still counts its list";
	EXPECT_NE(assoc_lookup_parent(eb, inner), nullptr);
	ASSERT_EQ(rnh_token_list_assoc_terminate(inner), 0);
	ASSERT_EQ(rnh_token_list_assoc_terminate(la), 0);
}

// A set-up that cannot have its memory fails with ENOMEM and keeps nothing,
// wherever the preparation runs out.
TEST_F(RnhCompTokens, AssociationSetUpWithoutMemory)
{
	rnh_t *m1 = leaf(), *m2 = leaf();
	rnh_t *list = comp(RNH_COMP_FUNC_LIST1, {m1, m2});
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {list});
	ASSERT_NE(c, nullptr);
	for (int k : {0, 1, 2}) {
		uint32_t n = 7;
		fake::malloc_budget = k;
		EXPECT_EQ(rnh_token_list_assoc_create(c, &n), ENOMEM) << k;
		fake::malloc_budget = -1;
		EXPECT_EQ(assoc_lookup_event(list->rnh_assoc, ASSOC_EVENT_TOKEN_LIST), nullptr) << k;
	}
	c->rnh_kflags &= ~RNHKF_TOKEN_ASSOC;
}

// The forwarding indexes fill at most the given entries; a callback of
// another event type is refused.
TEST_F(RnhCompTokens, FillStopsAtTheGivenSpace)
{
	rnh_t *m1 = leaf(), *m2 = leaf();
	rnh_t *list = comp(RNH_COMP_FUNC_LIST1, {m1, m2});
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {list});
	ASSERT_NE(c, nullptr);
	uint32_t words = rnh_comp_token_entry_words();
	std::vector<uint32_t> buf(1 + 3 * words, 0xeeeeeeee);
	auto *l = (struct rnh_comp_token_list *)buf.data();
	l->ctl_count = 0;
	int saved = configured_log_level;
	configured_log_level = LOG_DEBUG;
	fake::console.clear();
	EXPECT_EQ(rnh_token_list_fill_fwdnh_index(c, 1, l), EINVAL);
	EXPECT_EQ(l->ctl_count, 1u);
	EXPECT_EQ(buf[1 + words], 0xeeeeeeeeu) << "nothing written past the space";
	EXPECT_NE(fake::console.find("given space (1) is not enough"), std::string::npos)
		<< fake::console;
	configured_log_level = saved;
	l->ctl_count = 0;
	EXPECT_EQ(rnh_token_list_fill_fwdnh_index(c, 2, l), 0);
	EXPECT_EQ(l->ctl_count, 2u);
	EXPECT_EQ(rnh_token_list_callback(list, nullptr, ASSOC_EVENT_DERIVED_NHS, 0), EINVAL);
}

// A rebuild whose allocator fails part way gives back only the tokens it
// was given: the entries it never reached hold no token to free.
namespace failing_alloc {
int (*real_alloc)(void *, void *, uint32_t *, uint32_t *);
int (*real_free)(void *, void *, uint32_t, uint32_t *);
int calls, fail_at;
std::vector<std::pair<uint32_t, uint32_t>> freed;   // (forwarding index, token)
int alloc(void *cnh, void *fnh, uint32_t *token, uint32_t *flags)
{
	if (++calls == fail_at)
		return ENOSPC;
	return real_alloc(cnh, fnh, token, flags);
}
int release(void *cnh, void *fnh, uint32_t token, uint32_t *flags)
{
	freed.push_back({fnh != nullptr ? ((rnh_t *)fnh)->rnh_index : 0, token});
	return real_free(cnh, fnh, token, flags);
}
} // namespace failing_alloc

TEST_F(RnhCompTokens, FailedRebuildFreesOnlyTheTokensItTook)
{
	rnh_t *m1 = leaf(), *m2 = leaf(), *m3 = leaf();
	rnh_t *list = comp(RNH_COMP_FUNC_LIST1, {m1, m2, m3});
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {list});
	ASSERT_NE(c, nullptr);
	uint32_t n = 0;
	ASSERT_EQ(rnh_token_list_assoc_create(c, &n), 0);
	ASSERT_EQ(n, 3u);
	struct wek_props_t *p = wek->wek_props;
	failing_alloc::real_alloc = p->token_alloc;
	failing_alloc::real_free = p->token_free;
	failing_alloc::calls = 0;
	failing_alloc::fail_at = 2;
	failing_alloc::freed.clear();
	p->token_alloc = failing_alloc::alloc;
	p->token_free = failing_alloc::release;
	EXPECT_NE(rnh_comp_del_update_token_list(c), 0);
	p->token_alloc = failing_alloc::real_alloc;
	p->token_free = failing_alloc::real_free;
	EXPECT_EQ(tokens_of(c), nullptr) << "no list was had before";
	ASSERT_EQ(failing_alloc::freed.size(), 1u) << "a token never taken was given back";
	EXPECT_EQ(failing_alloc::freed[0].second, c->rnh_index);
	for (rnh_t *m : {m1, m2, m3})
		EXPECT_EQ(held(m), 1u) << "only the leaf's own token is left";
	ASSERT_EQ(rnh_token_list_assoc_terminate(c), 0);
}

// The token-list operations on lists made by hand (two-word entries):
// comparison by forwarding index, the master's reuse of an old token
// (the first entry too), the delta, the release of every old entry with
// an index, and a replica's element: its pairs, the upgrade window
// 49..191 without one, and a fill that finds no pair for an index.
namespace tokops {
std::vector<uint32_t> allocs, frees;
int alloc(void *, void *, uint32_t *token, uint32_t *flags)
{
	allocs.push_back(*flags);
	*token = 900 + (uint32_t)allocs.size();
	return 0;
}
int release(void *, void *, uint32_t token, uint32_t *)
{
	frees.push_back(token);
	return 0;
}
struct rnh_comp_token_list *make(std::vector<std::pair<uint32_t, uint32_t>> entries)
{
	struct rnh_comp_token_list *l = rnh_comp_token_list_alloc((uint32_t)entries.size());
	for (size_t i = 0; i < entries.size(); i++) {
		l->ctl_entries[2 * i] = entries[i].first;
		l->ctl_entries[2 * i + 1] = entries[i].second;
	}
	return l;
}
} // namespace tokops

TEST_F(RnhComp, TokenListOperations)
{
	using namespace tokops;
	wek->wek_props->token_flags = 1;   // two-word entries
	wek->wek_props->token_alloc = alloc;
	wek->wek_props->token_free = release;
	allocs.clear();
	frees.clear();
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {leaf(false)});
	ASSERT_NE(c, nullptr);

	struct rnh_comp_token_list *a = make({{5, 50}, {6, 60}}), *b = make({{6, 61}, {5, 51}});
	struct rnh_comp_token_list *first = make({{7, 70}, {6, 60}}), *one = make({{5, 50}});
	EXPECT_EQ(is_diff_token_list(nullptr, a, b), 0) << "tokens and order do not count";
	EXPECT_EQ(is_diff_token_list(nullptr, first, a), 1) << "the first entry differs";
	EXPECT_EQ(is_diff_token_list(nullptr, a, first), 1);
	EXPECT_EQ(is_diff_token_list(nullptr, one, a), 1);
	EXPECT_EQ(is_diff_token_list(nullptr, a, nullptr), 1);

	// The master reuses the old list's token of the same index, the first
	// entry's too, and asks the allocator for the rest with flag 0x1.
	struct rnh_comp_token_list *nw = make({{5, 0}, {8, 0}});
	ASSERT_EQ(rnh_token_list_fill_token(c, nullptr, nw, a, 0), 0);
	EXPECT_EQ(rnh_comp_token_value(nw, 0), 50u);
	EXPECT_EQ(rnh_comp_token_value(nw, 1), 901u);
	EXPECT_EQ(allocs, (std::vector<uint32_t>{WEK_TOKEN_ALLOC_NEW}));

	// The delta zeroes what the old list holds and counts the rest; with
	// a one-entry old list too.
	uint32_t n = 77;
	struct rnh_comp_token_list *d = make({{5, 1}, {9, 1}});
	rnh_comp_create_delta_token_list(one, d, &n);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(rnh_comp_token_index(d, 0), 0u);
	EXPECT_EQ(rnh_comp_token_index(d, 1), 9u);
	struct rnh_comp_token_list *d1 = make({{5, 1}});
	n = 77;
	rnh_comp_create_delta_token_list(one, d1, &n);
	EXPECT_EQ(n, 0u);
	free(d, M_RTNEXTHOP);
	free(d1, M_RTNEXTHOP);

	// The release frees every old entry with an index that the new list
	// lacks, a token of 0 included; an empty entry is passed over.
	struct rnh_comp_token_list *old = make({{5, 0}, {0, 44}, {6, 66}, {7, 77}});
	frees.clear();
	rnh_comp_token_list_release(c, old, a);
	EXPECT_EQ(frees, (std::vector<uint32_t>{77}));
	old = make({{5, 0}, {0, 44}});
	frees.clear();
	rnh_comp_token_list_release(c, old, nullptr);
	EXPECT_EQ(frees, (std::vector<uint32_t>{0}));

	// A replica: pairs by index; an index without a pair is refused and
	// leaves its entries empty for the release.
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	alignas(4) uint8_t buf[4 + 2 * 8];
	auto *el = (struct rnh_token_elem *)buf;
	el->count = 2;
	el->pairs[0] = {8, 81};
	el->pairs[1] = {5, 51};
	struct rnh_comp_token_list *rep = make({{5, 0}, {8, 0}});
	allocs.clear();
	ASSERT_EQ(rnh_token_list_fill_token(c, el, rep, nullptr, 0), 0);
	EXPECT_EQ(rnh_comp_token_value(rep, 0), 51u);
	EXPECT_EQ(rnh_comp_token_value(rep, 1), 81u);
	EXPECT_EQ(allocs, (std::vector<uint32_t>{0, 0})) << "a replica allocates nothing new";
	struct rnh_comp_token_list *miss = make({{5, 0}, {6, 0}, {8, 0}});
	fake::console.clear();
	EXPECT_EQ(rnh_token_list_fill_token(c, el, miss, nullptr, 0), EINVAL);
	EXPECT_NE(fake::console.find("can not find token index in TLV"), std::string::npos);
	EXPECT_EQ(rnh_comp_token_index(miss, 1), 0u);
	EXPECT_EQ(rnh_comp_token_index(miss, 2), 0u);
	frees.clear();
	rnh_comp_token_list_release(c, miss, nullptr);
	EXPECT_EQ(frees, (std::vector<uint32_t>{51})) << "only the token that was taken";

	// Without an element: a success with no list inside the upgrade
	// window, a refusal outside it.
	int issu = sysctl_issu_state;
	struct {
		int state;
		int want;
	} rows[] = {{48, EINVAL}, {49, 0}, {191, 0}, {192, EINVAL}};
	for (const auto &row : rows) {
		sysctl_issu_state = row.state;
		struct rnh_comp_token_list *out = (struct rnh_comp_token_list *)1;
		struct rnh_comp_token_holder h = {};
		EXPECT_EQ(rnh_comp_update_token_list(c, nullptr, 0, &out, &h, 2), row.want) << row.state;
		EXPECT_EQ(out, nullptr) << row.state;
	}
	sysctl_issu_state = issu;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;

	// The master: no forwarding next hops, no list; a count that is not
	// what the composite forwards through is refused; no memory, 12.
	struct rnh_comp_token_list *out = (struct rnh_comp_token_list *)1;
	struct rnh_comp_token_holder h = {};
	EXPECT_EQ(rnh_comp_update_token_list(c, nullptr, 0, &out, &h, 0), 0);
	EXPECT_EQ(out, nullptr);
	fake::console.clear();
	EXPECT_EQ(rnh_comp_update_token_list(c, nullptr, 0, &out, &h, 3), EINVAL);
	EXPECT_NE(fake::console.find("rnh_comp_update_token_list: failed in computing token number"),
		  std::string::npos);
	EXPECT_EQ(out, nullptr);
	fake::malloc_budget = 0;
	EXPECT_EQ(rnh_comp_update_token_list(c, nullptr, 0, &out, &h, 1), ENOMEM);
	fake::malloc_budget = -1;
	ASSERT_EQ(rnh_comp_update_token_list(c, nullptr, 0, &out, &h, 1), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->ctl_count, 1u);
	rnh_comp_token_list_release(c, out, nullptr);
	for (struct rnh_comp_token_list *l : {a, b, first, one, nw, rep})
		free(l, M_RTNEXTHOP);
}

// The daemon works in slices: it stops taking composites once the
// slice's ticks (net.delayed_thread_exec_ticks) have passed, and the rest
// wait for the next slice. Each token taken here costs the clock 10 ticks.
namespace slice_clock {
int (*real_alloc)(void *, void *, uint32_t *, uint32_t *);
int alloc(void *cnh, void *fnh, uint32_t *token, uint32_t *flags)
{
	ticks += 10;
	return real_alloc(cnh, fnh, token, flags);
}
} // namespace slice_clock

TEST_F(RnhCompTokens, DaemonSlicesEndWhenTheirTicksAreUsed)
{
	rnh_t *cs[4];
	for (rnh_t *&c : cs) {
		rnh_t *list = comp(RNH_COMP_FUNC_LIST1, {leaf()});
		c = comp(RNH_COMP_FUNC_CHAIN, {list});
		ASSERT_NE(c, nullptr);
		uint32_t n = 0;
		ASSERT_EQ(rnh_token_list_assoc_create(c, &n), 0);
		ASSERT_EQ(n, 1u);
	}
	uint32_t saved_exec = delayed_td_exec_ticks;
	slice_clock::real_alloc = wek->wek_props->token_alloc;
	wek->wek_props->token_alloc = slice_clock::alloc;
	struct Row {
		uint32_t exec_ticks;
		std::vector<int> left; // of cs, queued after one slice
	} rows[] = {
	    {20, {2, 3}}, // the second composite uses the slice up exactly
	    {21, {3}},
	    {5, {1, 2, 3}},
	    {1000, {}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.exec_ticks);
		for (rnh_t *c : cs)
			token_comp_enqueue(c);
		delayed_td_exec_ticks = r.exec_ticks;
		EXPECT_EQ(delayed_execd_step(), r.left.empty() ? 0 : 1);
		std::vector<int> left;
		for (rnh_t *q = token_comp_queue.tqh_first; q != nullptr;
		     q = rnh_comp_get_variable_loc_start(q)->rnh_comp_token_q.tqe_next)
			for (int i = 0; i < 4; i++)
				if (cs[i] == q)
					left.push_back(i);
		EXPECT_EQ(left, r.left);
		while (token_comp_dequeue() != nullptr)
			continue;
		// Each composite gives its tokens back, so that the next
		// round's rebuild takes one again.
		for (rnh_t *c : cs) {
			struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(c);
			if (b->rnh_comp_token_list != nullptr) {
				rnh_comp_token_list_release(c, b->rnh_comp_token_list, nullptr);
				b->rnh_comp_token_list = nullptr;
			}
		}
	}
	wek->wek_props->token_alloc = slice_clock::real_alloc;
	delayed_td_exec_ticks = saved_exec;
}

// A leaf on a container unit counts one token per member of its container
// record when the platform asks for per-member tokens (none without a
// record), and fills one entry per member.
TEST_F(RnhCompTokens, LeavesOnAContainerUnitCountTheirMembers)
{
	wek->wek_props->token_flags |= WEK_TOKEN_PER_MEMBER;
	dev.ifd_media.ifm_porttype = 129;
	rnh_t *m = leaf(false);
	EXPECT_EQ(rnh_unicast_find_token_num(m), 0u);
	static uint32_t page0[8] = {11, 0, 12}, page2[8] = {0, 0, 0, 0, 0, 0, 0, 13};
	static struct rnh_cont_rec rec;
	rec = {{page0, nullptr, page2, nullptr}};
	ASSERT_EQ(itable32_insert(rnhconttable, &rec, m->rnh_index), 0);
	EXPECT_EQ(rnh_unicast_find_token_num(m), 3u);
	uint32_t buf[1 + 3 * 8] = {};
	auto *t = (struct rnh_comp_token_list *)buf;
	ASSERT_EQ(rnh_token_list_fill_fwdnh_index(m, 8, t), 0);
	ASSERT_EQ(t->ctl_count, 3);
	EXPECT_EQ(rnh_comp_token_index(t, 0), 11u);
	EXPECT_EQ(rnh_comp_token_index(t, 1), 12u);
	EXPECT_EQ(rnh_comp_token_index(t, 2), 13u);
	memset(buf, 0, sizeof buf);
	EXPECT_EQ(rnh_token_list_fill_fwdnh_index(m, 2, t), EINVAL);
	// Without the per-member bit the leaf is one token of its device.
	wek->wek_props->token_flags &= (uint8_t)~WEK_TOKEN_PER_MEMBER;
	EXPECT_EQ(rnh_unicast_find_token_num(m), 1u);
	memset(buf, 0, sizeof buf);
	ASSERT_EQ(rnh_token_list_fill_fwdnh_index(m, 8, t), 0);
	ASSERT_EQ(t->ctl_count, 1);
	EXPECT_EQ(rnh_comp_token_index(t, 0), m->rnh_index);
	itable32_remove(rnhconttable, m->rnh_index);
	dev.ifd_media.ifm_porttype = 0;
}

TEST_F(RnhCompTokens, SampleProviderRefusesThe129thToken)
{
	rnh_t *f = leaf();
	std::vector<rnh_t> cnh(128);
	for (uint32_t i = 0; i < cnh.size(); i++) {
		cnh[i].rnh_index = 5000 + i;
		uint32_t token = 0, flags = WEK_TOKEN_ALLOC_NEW;
		fake::console.clear();
		EXPECT_EQ(dummy_token_alloc(&cnh[i], f, &token, &flags), 0);
		if (i < 127) {
			EXPECT_EQ(token, cnh[i].rnh_index) << i;
			EXPECT_EQ(flags, (uint32_t)WEK_TOKEN_FNH_CHANGED);
		} else {
			// Full (a warning, below the console's level here).
			EXPECT_EQ(token, 0u);
			EXPECT_EQ(flags, (uint32_t)WEK_TOKEN_ALLOC_NEW);
		}
	}
	EXPECT_EQ(held(f), 128u);
	uint32_t flags = 0;
	EXPECT_EQ(dummy_token_free(&cnh[3], f, cnh[3].rnh_index, &flags), 0);
	EXPECT_EQ(held(f), 127u);
	for (uint32_t i = 0; i < 127; i++)
		if (i != 3)
			dummy_token_free(&cnh[i], f, cnh[i].rnh_index, &flags);
	EXPECT_EQ(held(f), 1u);
}

TEST_F(RnhCompTokens, DeltaAndRelease)
{
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {leaf(false)});
	auto make = [](std::vector<uint32_t> idx) {
		struct rnh_comp_token_list *l = rnh_comp_token_list_alloc((uint32_t)idx.size());
		uint32_t w = rnh_comp_token_entry_words();
		for (uint32_t i = 0; i < idx.size(); i++) {
			l->ctl_entries[i * w] = idx[i];
			l->ctl_entries[i * w + 1] = 100 + idx[i];
		}
		return l;
	};
	struct rnh_comp_token_list *old = make({1, 2, 3}), *nw = make({3, 4, 1, 5});
	EXPECT_TRUE(is_diff_token_list(nullptr, nw, old));
	uint32_t n = 99;
	rnh_comp_create_delta_token_list(old, nw, &n);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(indexes(nw), (std::multiset<uint32_t>{0, 0, 4, 5}));
	struct rnh_comp_token_list *same = make({3, 1, 2});
	EXPECT_FALSE(is_diff_token_list(nullptr, same, old));
	free(same, M_RTNEXTHOP);
	// Release with the next-hop-index provider: only the tokens the new
	// list lacks go back.
	rnh_comp_install_sample_tokens(2);
	uint32_t before = rnh_comp_num_of_tokens;
	uint32_t t[3];
	for (uint32_t &x : t) {
		uint32_t flags = WEK_TOKEN_ALLOC_NEW;
		x = 0;
		ASSERT_EQ(token_alloc_nhidx(c, nullptr, &x, &flags), 0);
		EXPECT_EQ(nhid_lookup_idx(x), nullptr) << "an invalid index finds nothing";
	}
	EXPECT_EQ(rnh_comp_num_of_tokens, before + 3);
	struct rnh_comp_token_list *a = make({1, 2, 3}), *b = make({2});
	uint32_t w = rnh_comp_token_entry_words();
	for (int i = 0; i < 3; i++)
		a->ctl_entries[i * w + 1] = t[i];
	rnh_comp_token_list_release(c, a, b);
	EXPECT_EQ(rnh_comp_num_of_tokens, before + 1);
	uint32_t flags = 0;
	token_release_nhidx(c, nullptr, t[1], &flags);
	EXPECT_EQ(rnh_comp_num_of_tokens, before);
	free(b, M_RTNEXTHOP);
	free(old, M_RTNEXTHOP);
	free(nw, M_RTNEXTHOP);
}

// A replica takes its list from the master's element; the count must fit
// the element and the 16-bit entry count.
TEST_F(RnhCompTokens, ReplicaFillsFromTheElement)
{
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {leaf(false)});
	rnh_comp_install_sample_tokens(0);   // the replica's checks, no provider calls
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	alignas(4) uint8_t buf[4 + 3 * 8];
	auto *el = (struct rnh_token_elem *)buf;
	el->count = 3;
	for (uint32_t i = 0; i < 3; i++)
		el->pairs[i] = {10 + i, 20 + i};
	struct rnh_comp_token_list *out = nullptr;
	struct rnh_comp_token_holder h = {};
	struct {
		const char *name;
		uint32_t count, len;
		int want;
	} rows[] = {
	    {"fits", 3, sizeof buf, EOPNOTSUPP},
	    {"count past the element", 4, sizeof buf, EINVAL},
	    {"count over 16 bits", 0x10000, sizeof buf, EINVAL},
	    {"no pairs", 0, sizeof buf, EINVAL},
	    {"element shorter than its count", 1, 4, EINVAL},
	};
	for (auto &r : rows) {
		el->count = r.count;
		EXPECT_EQ(rnh_comp_update_token_list(c, el, r.len, &out, &h, 3), r.want) << r.name;
		EXPECT_EQ(out, nullptr) << r.name;
	}
	// With an allocator the entries come from the element.
	accepted = 0;
	wek->wek_props->token_flags = 1;
	wek->wek_props->token_alloc = accept_token;
	el->count = 3;
	ASSERT_EQ(rnh_comp_update_token_list(c, el, sizeof buf, &out, &h, 3), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(indexes(out), (std::multiset<uint32_t>{10, 11, 12}));
	EXPECT_EQ(rnh_comp_token_value(out, 2), 22u);
	EXPECT_EQ(accepted, 3);
	// The master's next list keeps two of the three: only the new pair is
	// taken, and releasing the old list gives back only the pair gone.
	static int freed;
	freed = 0;
	wek->wek_props->token_free = [](void *, void *, uint32_t token, uint32_t *) {
		EXPECT_EQ(token, 22u);
		freed++;
		return 0;
	};
	el->pairs[2] = {13, 23};
	struct rnh_comp_token_holder h2 = {out};
	struct rnh_comp_token_list *next = nullptr;
	ASSERT_EQ(rnh_comp_update_token_list(c, el, sizeof buf, &next, &h2, 3), 0);
	EXPECT_EQ(accepted, 4) << "the pairs the current list holds are not taken again";
	EXPECT_EQ(indexes(next), (std::multiset<uint32_t>{10, 11, 13}));
	rnh_comp_token_list_release(c, out, next);
	EXPECT_EQ(freed, 1);
	wek->wek_props->token_free = nullptr;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	rnh_comp_token_list_release(c, next, nullptr);
}

// A leaf on an aggregate's unit follows the unit's member changes for the
// composites that count derived next hops: it joins the unit's event 2 when
// the association is made, recounts when the members change, and leaves
// the event when the composite lets it go or the leaf is detached.
uint32_t derived_per_leaf;
int count_derived(void *, uint32_t *count)
{
	*count = derived_per_leaf;
	return 0;
}

TEST_F(RnhComp, LeafOnAnAggregateFollowsItsMembers)
{
	static struct agg_ext ext;
	dev.ifd_agg_ext = &ext;
	wek->wek_props->weknet_rnh_num_derived_nhs = count_derived;
	derived_per_leaf = 3;
	rnh_t *u = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {u});
	ASSERT_NE(c, nullptr);
	rnh_comp_get_variable_loc_start(c)->rnh_comp_subtype = 2;
	uint32_t n = 0;
	ASSERT_EQ(rnh_derived_nhs_assoc_create(c, &n), 0);
	EXPECT_EQ(n, 3u);
	struct assoc_event_t *ue = assoc_lookup_event(unit.ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE);
	ASSERT_NE(ue, nullptr);
	EXPECT_NE(assoc_lookup_parent(ue, u), nullptr);
	struct assoc_event_t *le = assoc_lookup_event(u->rnh_assoc, ASSOC_EVENT_DERIVED_NHS);
	ASSERT_NE(le, nullptr);
	EXPECT_EQ(le->value, 3u);

	// A member joins: the leaf recounts (the composite's own update is the
	// module's, refused here).
	derived_per_leaf = 4;
	(void)assoc_callback(unit.ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE);
	EXPECT_EQ(le->value, 4u);
	// Without its own event the leaf's report is refused.
	EXPECT_EQ(rnh_derived_nhs_callback(leaf(false), nullptr, ASSOC_EVENT_MEMBER_CHANGE, 0),
		  EINVAL);

	// Detaching the leaf takes it off the unit's event.
	rnh_assoc_terminate_on_rnh_detach(u);
	EXPECT_EQ(assoc_lookup_event(unit.ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE), nullptr);

	// Made again, then ended by the composite: the leaf leaves the unit too.
	ASSERT_EQ(rnh_derived_nhs_assoc_terminate(c), 0);
	ASSERT_EQ(rnh_derived_nhs_assoc_create(c, &n), 0);
	EXPECT_NE(assoc_lookup_event(unit.ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE), nullptr);
	ASSERT_EQ(rnh_derived_nhs_assoc_terminate(c), 0);
	EXPECT_EQ(assoc_lookup_event(u->rnh_assoc, ASSOC_EVENT_DERIVED_NHS), nullptr);
	EXPECT_EQ(assoc_lookup_event(unit.ifl_assoc, ASSOC_EVENT_MEMBER_CHANGE), nullptr);
	c->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;

	// Not on an aggregate: no unit event, the count is 0.
	dev.ifd_agg_ext = nullptr;
	rnh_t *p = leaf(false);
	rnh_t *c2 = comp(RNH_COMP_FUNC_LIST1, {p});
	ASSERT_NE(c2, nullptr);
	rnh_comp_get_variable_loc_start(c2)->rnh_comp_subtype = 2;
	ASSERT_EQ(rnh_derived_nhs_assoc_create(c2, &n), 0);
	EXPECT_EQ(unit.ifl_assoc, nullptr);
	EXPECT_EQ(rnh_derived_nhs_callback(p, nullptr, ASSOC_EVENT_MEMBER_CHANGE, 0), 0);
	EXPECT_EQ(assoc_lookup_event(p->rnh_assoc, ASSOC_EVENT_DERIVED_NHS)->value, 0u);
}

// Derived associations are for list compositions of sub-kinds 2 and 6 when
// the platform counts derived next hops.
TEST_F(RnhComp, DerivedAssociationsNeededByFunctionSubKindAndHook)
{
	struct Row {
		uint16_t func;
		uint8_t sub;
		bool hook;
		bool want;
	} rows[] = {
		{RNH_COMP_FUNC_LIST1, 2, true, true},   {RNH_COMP_FUNC_LIST2, 6, true, true},
		{RNH_COMP_FUNC_NOVALIDATE3, 2, true, false}, {RNH_COMP_FUNC_LIST1, 2, false, false},
		{RNH_COMP_FUNC_LIST2, 5, true, false},
		// Multicast compositions need them only without hardware tokens.
		{RNH_COMP_FUNC_MCAST, 0, false, true},
	};
	for (const Row &r : rows) {
		rnh_t *c = comp(r.func, {leaf(false)});
		ASSERT_NE(c, nullptr);
		rnh_comp_get_variable_loc_start(c)->rnh_comp_subtype = r.sub;
		wek->wek_props->weknet_rnh_num_derived_nhs = r.hook ? count_derived : nullptr;
		EXPECT_EQ(rnh_is_derived_nhs_assoc_needed(c) != 0, r.want)
			<< r.func << "/" << (int)r.sub << " " << r.hook;
		EXPECT_EQ((c->rnh_kflags & RNHKF_DERIVED_ASSOC) != 0, r.want);
		c->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
	}
	static struct hw_token_procs procs;
	struct hw_token_procs *saved = hw_token_procs;
	hw_token_procs = &procs;
	rnh_t *mc = comp(RNH_COMP_FUNC_MCAST, {leaf(false)});
	ASSERT_NE(mc, nullptr);
	EXPECT_EQ(rnh_is_derived_nhs_assoc_needed(mc), 0) << "hardware tokens: not needed";
	hw_token_procs = saved;
	wek->wek_props->weknet_rnh_num_derived_nhs = nullptr;
}

// Derived counts go up through a container's own event; a composite that
// needs them hands the count to its own update instead; other event types
// and a member change reaching a container are refused.
TEST_F(RnhComp, DerivedCountsPassUpUntilACompositeThatNeedsThem)
{
	wek->wek_props->weknet_rnh_num_derived_nhs = count_derived;
	derived_per_leaf = 3;
	rnh_t *u = leaf(false);
	rnh_t *mid = comp(RNH_COMP_FUNC_LIST1, {u});
	rnh_t *top = comp(RNH_COMP_FUNC_LIST1, {mid});
	ASSERT_NE(top, nullptr);
	rnh_comp_get_variable_loc_start(top)->rnh_comp_subtype = 2;
	uint32_t n = 0;
	ASSERT_EQ(rnh_derived_nhs_assoc_create(top, &n), 0);
	EXPECT_EQ(n, 3u);
	struct assoc_event_t *ue = assoc_lookup_event(u->rnh_assoc, ASSOC_EVENT_DERIVED_NHS);
	struct assoc_event_t *me = assoc_lookup_event(mid->rnh_assoc, ASSOC_EVENT_DERIVED_NHS);
	ASSERT_TRUE(ue && me);
	EXPECT_EQ(me->value, 3u);
	// The leaf now counts 5: its container recounts and keeps it.
	ue->value = 5;
	EXPECT_EQ(rnh_derived_nhs_callback(mid, u, ASSOC_EVENT_DERIVED_NHS, 5), 0);
	EXPECT_EQ(me->value, 5u);
	// The composite that needs the count asks its own update (the module's,
	// refused here) and passes nothing further.
	EXPECT_EQ(rnh_derived_nhs_callback(top, mid, ASSOC_EVENT_DERIVED_NHS, 5), EOPNOTSUPP);
	EXPECT_EQ(rnh_derived_nhs_callback(mid, u, ASSOC_EVENT_TOKEN_LIST, 5), EINVAL);
	EXPECT_EQ(rnh_derived_nhs_callback(mid, u, ASSOC_EVENT_MEMBER_CHANGE, 5), EINVAL);
	ASSERT_EQ(rnh_derived_nhs_assoc_terminate(top), 0);
	top->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
	wek->wek_props->weknet_rnh_num_derived_nhs = nullptr;
}

TEST_F(RnhComp, RequestsAreRefused)
{
	rnh_t *sentinel = (rnh_t *)0x1;
	EXPECT_EQ(rnh_comp_request(nullptr, nullptr, &sentinel), EOPNOTSUPP);
	EXPECT_EQ(sentinel, nullptr);
}

// The protected forwarding-engine list set from a message; a reply takes
// its ids where the chain has room, else in a buffer joined to the chain;
// a copy is a record of its own, none for an empty list. (Its replication
// mark is checked in the kernel, where the system record exists.)
TEST_F(RnhComp, ProtectedPfeListSetGetAndCopy)
{
	const uint32_t ids[3] = {4, 9, 2};
	ASSERT_EQ(protected_pfe_list_set(ids, 3), 0);
	ASSERT_EQ(protected_pfe_list.count, 3u);
	EXPECT_EQ(protected_pfe_list.ids[1], 9u);

	struct mbuf *chain = m_get(M_WAITOK, MT_DATA);
	chain->m_len = 10;
	uint32_t *got = nullptr, n = 0;
	ASSERT_EQ(protected_pfe_list_get(&got, &n, &chain), 0);
	ASSERT_EQ(n, 3u);
	EXPECT_EQ((uint8_t *)got, mtod(chain, uint8_t *) + 10) << "in the first buffer";
	EXPECT_EQ(chain->m_len, 22);
	chain->m_len = MLEN;
	ASSERT_EQ(protected_pfe_list_get(&got, &n, &chain), 0);
	ASSERT_EQ(n, 3u);
	ASSERT_NE(chain->m_next, nullptr) << "a buffer of their own";
	EXPECT_EQ((uint8_t *)got, mtod(chain->m_next, uint8_t *));
	EXPECT_EQ(got[0], 4u);
	EXPECT_EQ(got[2], 2u);
	m_freem(chain);

	struct rnh_comp_ids *copy = nullptr;
	ASSERT_EQ(protected_pfe_create(&copy), 0);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->num, 3u);
	EXPECT_EQ(copy->ids[2], 2u);
	free(copy, M_RTNEXTHOP);

	ASSERT_EQ(protected_pfe_list_set(nullptr, 0), 0);
	EXPECT_EQ(protected_pfe_list.count, 0u);
	ASSERT_EQ(protected_pfe_create(&copy), 0);
	EXPECT_EQ(copy, nullptr);
	chain = nullptr;
	EXPECT_EQ(protected_pfe_list_get(&got, &n, &chain), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(got, nullptr);
}

// The edges of the protected PFE list: ids that fill the first buffer's
// room exactly go there, and a packet header's length counts them; no
// memory keeps the old list (set) or gives 12 (copy).
TEST_F(RnhComp, ProtectedPfeListEdges)
{
	const uint32_t ids[3] = {0x01020304, 0x05060708, 0x0a0b0c0d};
	ASSERT_EQ(protected_pfe_list_set(ids, 3), 0);
	struct mbuf *chain = m_gethdr(M_WAITOK, MT_DATA);
	chain->m_len = m_trailingspace(chain) >= 12 ? (int)(chain->m_len + m_trailingspace(chain) - 12)
						    : chain->m_len;
	chain->m_pkthdr.len = chain->m_len;
	ASSERT_EQ(m_trailingspace(chain), 12);
	int before = chain->m_len;
	uint32_t *got = nullptr, n = 0;
	ASSERT_EQ(protected_pfe_list_get(&got, &n, &chain), 0);
	ASSERT_EQ(n, 3u);
	EXPECT_EQ((uint8_t *)got, mtod(chain, uint8_t *) + before) << "the room was enough";
	EXPECT_EQ(chain->m_next, nullptr);
	EXPECT_EQ(chain->m_pkthdr.len, before + 12);
	EXPECT_EQ(memcmp(got, ids, sizeof ids), 0);
	// One byte short: a buffer of their own, every byte of every id.
	chain->m_len = chain->m_len + m_trailingspace(chain) - 11;
	ASSERT_EQ(protected_pfe_list_get(&got, &n, &chain), 0);
	ASSERT_NE(chain->m_next, nullptr);
	EXPECT_EQ((uint8_t *)got, mtod(chain->m_next, uint8_t *));
	EXPECT_EQ(memcmp(got, ids, sizeof ids), 0);
	m_freem(chain);

	fake::malloc_budget = 0;
	fake::console.clear();
	const uint32_t other[1] = {9};
	EXPECT_EQ(protected_pfe_list_set(other, 1), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_NE(fake::console.find("protected_pfe_list_set: malloc failed"), std::string::npos);
	ASSERT_EQ(protected_pfe_list.count, 3u) << "the old list stays";
	EXPECT_EQ(protected_pfe_list.ids[2], ids[2]);
	struct rnh_comp_ids *copy = (struct rnh_comp_ids *)1;
	fake::malloc_budget = 0;
	fake::console.clear();
	EXPECT_EQ(protected_pfe_create(&copy), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(copy, nullptr);
	EXPECT_NE(fake::console.find("protected_pfe_create: ENOMEM"), std::string::npos);
	ASSERT_EQ(protected_pfe_list_set(nullptr, 0), 0);
}

// "net.protected_pfe_list" reads the ids back; a write of a length that is
// no multiple of 4 is refused and keeps the list; one of 0 bytes empties it.
TEST_F(RnhComp, ProtectedPfeListSysctl)
{
	kfix::sysctl_tree();
	auto set = [](const void *v, size_t n) {
		return kernel_sysctlbyname(curthread, "net.protected_pfe_list", nullptr, nullptr,
					   const_cast<void *>(v), n, nullptr, 0);
	};
	// The bytes read come back through the result length.
	auto get = [](uint32_t *v, size_t *n) {
		size_t room = *n;
		return kernel_sysctlbyname(curthread, "net.protected_pfe_list", v, &room, nullptr, 0,
					   n, 0);
	};
	const uint32_t ids[3] = {7, 3, 11};
	ASSERT_EQ(set(ids, sizeof ids), 0);
	uint32_t got[4] = {};
	size_t len = sizeof got;
	ASSERT_EQ(get(got, &len), 0);
	ASSERT_EQ(len, sizeof ids);
	EXPECT_EQ(got[0], 7u);
	EXPECT_EQ(got[2], 11u);
	EXPECT_EQ(set(ids, 6), EINVAL);
	EXPECT_EQ(protected_pfe_list.count, 3u) << "a refused write keeps the list";
	ASSERT_EQ(set(ids, 4), 0);
	EXPECT_EQ(protected_pfe_list.count, 1u);
	EXPECT_EQ(protected_pfe_list.ids[0], 7u);
	ASSERT_EQ(set(ids, 0), 0);
	EXPECT_EQ(protected_pfe_list.count, 0u);
	len = sizeof got;
	ASSERT_EQ(get(got, &len), 0);
	EXPECT_EQ(len, 0u);
}

// The sample derived-token provider: records only for functions 1, 2 and
// 9; the master numbers from the composite's index (at least two), a
// replica takes the master's tokens or refuses without them; the free
// logs, zeroes and frees the record.
TEST_F(RnhComp, SampleDerivedTokens)
{
	rnh_t *a = leaf(false), *b = leaf(false), *d = leaf(false);
	rnh_t *chain = comp(RNH_COMP_FUNC_CHAIN, {a});
	void *out = (void *)1;
	EXPECT_EQ(dummy_derived_token_alloc(chain, nullptr, &out), 0);
	EXPECT_EQ(out, nullptr) << "a chain has none";
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a});
	ASSERT_EQ(dummy_derived_token_alloc(c, nullptr, &out), 0);
	auto *r = (struct rnh_comp_ids *)out;
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->num, 2u) << "at least two";
	EXPECT_EQ(r->ids[1], c->rnh_index + 1);
	int level = configured_log_level;
	configured_log_level = LOG_DEBUG;
	fake::console.clear();
	EXPECT_EQ(dummy_derived_token_free(c, r), 0);
	configured_log_level = level;
	char want[80];
	snprintf(want, sizeof want, "dummy_derived_token_free: cnh=%d type=24 func=1\n",
		 (int)c->rnh_index);
	EXPECT_EQ(fake::console, want);
	uint32_t three[3] = {a->rnh_index, b->rnh_index, d->rnh_index};
	struct rnh_comp_parms p = {};
	p.deriv_ids = three;
	p.num_deriv = 3;
	ASSERT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	ASSERT_EQ(dummy_derived_token_alloc(c, nullptr, &out), 0);
	r = (struct rnh_comp_ids *)out;
	EXPECT_EQ(r->num, 3u);
	EXPECT_EQ(r->ids[2], c->rnh_index + 2);
	dummy_derived_token_free(c, r);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	fake::console.clear();
	EXPECT_EQ(dummy_derived_token_alloc(c, nullptr, &out), EINVAL);
	EXPECT_NE(fake::console.find("dummy_derived_token_alloc: ERROR: master did not pass tokens.\n"),
		  std::string::npos);
	const uint32_t master[3] = {2, 70, 71};
	ASSERT_EQ(dummy_derived_token_alloc(c, master, &out), 0);
	r = (struct rnh_comp_ids *)out;
	ASSERT_EQ(r->num, 2u);
	EXPECT_EQ(r->ids[0], 70u);
	EXPECT_EQ(r->ids[1], 71u);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	dummy_derived_token_free(c, r);
}

} // namespace

namespace {
int bridging_table_op(rtb_t *, int op, uint8_t, uint8_t)
{
	return op >= 1 && op <= 3 ? 0 : EOPNOTSUPP;
}
} // namespace

// A bridging (sub-kind 1) list composite counts derived next hops only when
// its family-50 table exists and has its first flag bit set.
TEST_F(RnhComp, BridgingCompositesCountDerivedOnlyWhereTheirTableAsks)
{
	wek->wek_props->weknet_rnh_num_derived_nhs = count_derived;
	rt_table_register(50, rt_table_alloc, bridging_table_op, nullptr, nullptr);
	for (auto [id, tflags] : {std::pair<uint16_t, uint32_t>{5, 1}, {6, 0}}) {
		char name[8];
		snprintf(name, sizeof name, "br%u", id);
		struct rt_table_req r = rnhfix::table_req(50, id, name);
		r.rtr_tflags = tflags;
		r.rtr_tflags_valid = 1;
		ASSERT_EQ(rt_table_request(1, &r, nullptr, nullptr), 0) << id;
	}
	ASSERT_NE(rt_table_get(50, 5), nullptr);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {leaf(false)});
	ASSERT_NE(c, nullptr);
	rnh_comp_get_variable_loc_start(c)->rnh_comp_subtype = 1;
	for (auto [id, want] : {std::pair<uint16_t, int>{5, 1}, {6, 0}, {9, 0}}) {
		c->rnh_table_id = id;
		EXPECT_EQ(rnh_is_derived_nhs_assoc_needed(c), want) << id;
		EXPECT_EQ((c->rnh_kflags & RNHKF_DERIVED_ASSOC) != 0, want != 0) << id;
	}
	c->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
}

// Components by position stop at the member count; a walk visits the
// derived next hops after the members; fast make-before-break needs the
// multicast function, subtype 2 and the platform flag, and mode 2 an
// armed state too.
TEST_F(RnhComp, ComponentsWalksAndFastMakeBeforeBreak)
{
	rnh_t *a = leaf(false), *b = leaf(false), *d = leaf(false);
	rnh_t *c = comp(RNH_COMP_FUNC_LIST1, {a, b});
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(rnh_comp_get_nth_component(c, 1), b);
	EXPECT_EQ(rnh_comp_get_nth_component(c, 2), nullptr);
	EXPECT_EQ(rnh_comp_get_nth_component(a, 0), nullptr) << "not a composite";
	uint32_t did[1] = {d->rnh_index};
	struct rnh_comp_parms p = {};
	p.deriv_ids = did;
	p.num_deriv = 1;
	ASSERT_EQ(rnh_comp_setup_parms(nullptr, c, &p), 0);
	std::vector<rnh_t *> seen;
	auto fn = [](rnh_t *nh, void *arg) {
		((std::vector<rnh_t *> *)arg)->push_back(nh);
		return 0;
	};
	EXPECT_EQ(rnh_comp_traverse(c, &seen, fn), 0);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{a, b, d}));

	rnh_t *m = comp(RNH_COMP_FUNC_MCAST, {a});
	ASSERT_NE(m, nullptr);
	struct rnh_comp_base *base = rnh_comp_get_variable_loc_start(m);
	base->rnh_comp_subtype = 2;
	uint8_t fmbb = wek->wek_props->fmbb;
	wek->wek_props->fmbb = 0;
	EXPECT_EQ(rnh_comp_is_fmbb(m, 1), 0) << "without the platform flag";
	wek->wek_props->fmbb = 1;
	EXPECT_EQ(rnh_comp_is_fmbb(m, 1), 1);
	EXPECT_EQ(rnh_comp_is_fmbb(m, 2), 0) << "not armed";
	base->comp_fmbb_state = 1;
	EXPECT_EQ(rnh_comp_is_fmbb(m, 2), 1);
	base->rnh_comp_subtype = 1;
	EXPECT_EQ(rnh_comp_is_fmbb(m, 1), 0);
	EXPECT_EQ(rnh_comp_is_fmbb(c, 1), 0) << "another function";
	EXPECT_EQ(rnh_comp_is_fmbb(nullptr, 1), 0);
	base->comp_fmbb_state = 0;
	wek->wek_props->fmbb = fmbb;
}

// The next-hop-index token provider: a new index when asked for a new
// token, else the one passed; either is taken but names no next hop.
TEST_F(RnhComp, NextHopIndexTokens)
{
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {leaf(false)});
	uint32_t before = rnh_comp_num_of_tokens;
	uint32_t t = 4321, flags = 0;
	ASSERT_EQ(token_alloc_nhidx(c, nullptr, &t, &flags), 0);
	EXPECT_EQ(t, 4321u) << "the passed token";
	EXPECT_EQ(nhid_lookup_idx(4321), nullptr);
	EXPECT_NE(itable32_lookup_including_invalid(rnhtable, 4321), nullptr) << "taken";
	uint32_t u = 4321;
	flags = WEK_TOKEN_ALLOC_NEW;
	ASSERT_EQ(token_alloc_nhidx(c, nullptr, &u, &flags), 0);
	EXPECT_NE(u, 4321u);
	EXPECT_EQ(rnh_comp_num_of_tokens, before + 2);
	uint32_t out = 0;
	EXPECT_EQ(token_release_nhidx(c, nullptr, t, &out), 0);
	EXPECT_EQ(token_release_nhidx(c, nullptr, u, &out), 0);
	EXPECT_EQ(token_release_nhidx(c, nullptr, null_nh_idx, &out), 0);
	EXPECT_EQ(rnh_comp_num_of_tokens, before);
	EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, 4321), nullptr) << "given back";
}

// A master's fill keeps the token the old list holds for a forwarding
// index and asks the allocator (for a new token) only for the others.
TEST_F(RnhComp, MasterFillReusesTheOldListsTokens)
{
	rnh_t *c = comp(RNH_COMP_FUNC_CHAIN, {leaf(false)});
	static int asked;
	asked = 0;
	wek->wek_props->token_flags = 1;
	wek->wek_props->token_alloc = [](void *, void *, uint32_t *token, uint32_t *flags) {
		EXPECT_EQ(*flags, (uint32_t)WEK_TOKEN_ALLOC_NEW);
		*token = 900 + (uint32_t)asked++;
		return 0;
	};
	struct rnh_comp_token_list *old = rnh_comp_token_list_alloc(2);
	struct rnh_comp_token_list *nw = rnh_comp_token_list_alloc(2);
	ASSERT_TRUE(old != nullptr && nw != nullptr);
	old->ctl_entries[0] = 10, old->ctl_entries[1] = 70;
	old->ctl_entries[2] = 11, old->ctl_entries[3] = 71;
	nw->ctl_entries[0] = 11;
	nw->ctl_entries[2] = 12;
	ASSERT_EQ(rnh_token_list_fill_token(c, nullptr, nw, old, 0), 0);
	EXPECT_EQ(rnh_comp_token_value(nw, 0), 71u) << "kept";
	EXPECT_EQ(rnh_comp_token_value(nw, 1), 900u) << "allocated";
	EXPECT_EQ(asked, 1);
	wek->wek_props->token_alloc = nullptr;
	wek->wek_props->token_flags = 0;
	free(old, M_RTNEXTHOP);
	free(nw, M_RTNEXTHOP);
}
