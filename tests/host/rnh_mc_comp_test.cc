// Multicast composite next hops: the member-list and index orders of the
// trees (against an independent ordering), finding by members, the change
// table, the acknowledged swap of a module-coupled pair behind an
// indirect next hop, the child budget, host members and the MTU.

#include <gtest/gtest.h>

#include <vector>

#include "ifstate_fixture.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_mc_comp.h"
#include "rnh_fixture.h"
#include "sys/mbuf.h"

namespace {

void release(rnh_t *nh)
{
	rnh_mc_comp_free(nh);
	rnh_comp_release(nh);
	rnh_free(nh);
}

// A module's release that frees its pieces and leaves the links.
void plain_release(rnh_t *nh)
{
	rnh_comp_release(nh);
	rnh_free(nh);
}

// Released as nobody holds it.
void release_if(rnh_t *nh)
{
	rnh_ref(nh);
	rnh_unref(nh);
}

struct RnhMcComp : rnhfix::State {
	std::vector<rnh_t *> members;
	void SetUp() override
	{
		ifstest::start_library();
		rnhfix::State::SetUp();
		for (int i = 0; i < 4; i++) {
			rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
			ASSERT_NE(m, nullptr);
			m->rnh_type = RNH_UNICAST;
			members.push_back(m);
		}
	}
	void TearDown() override
	{
		rnh_noref_cleanup();
		rnhfix::State::TearDown();
		for (rnh_t *m : members)
			free(m, M_RTNEXTHOP);
		platform_has_mcast_ext = 0;
		memset(&mnh_stats, 0, sizeof mnh_stats);
	}
	// A composite as a module makes it; own_release: with the module's
	// release routine.
	rnh_t *comp(std::vector<uint32_t> ids, bool own_release = true)
	{
		rnh_t *nh = rnh_alloc2(RNH_MC_COMP_SIZE(0), 0, RNH_SCOPE_REGULAR);
		EXPECT_NE(nh, nullptr);
		nh->rnh_type = RNH_COMPOSITE;
		nh->rnh_flags = RNHF_REFCNT;
		uint16_t f = RNH_COMP_FUNC_MCAST;
		struct rnh_comp_parms p = {};
		p.func = &f;
		p.nh_ids = ids.data();
		p.num_nhs = (uint32_t)ids.size();
		EXPECT_EQ(rnh_comp_setup_parms(nullptr, nh, &p), 0);
		nh->rnh_free_fn = own_release ? release : nullptr;
		rnh_attach(nh);
		nh->rnh_af = 2;
		return nh;
	}
	uint32_t idx(int i) { return members[i]->rnh_index; }
	static struct rnh_mc_fields *F(rnh_t *nh) { return rnh_mc_comp_fields(nh); }
	rnh_t *indirect_over(rnh_t *nh)
	{
		rnh_t *x = rnh_alloc2(sizeof(struct rnhindr), 0, RNH_SCOPE_REGULAR);
		x->rnh_type = RNH_INDIRECT;
		x->rnh_flags = RNHF_REFCNT;
		x->rnh_free_fn = rnhindr_free;
		rnh_ref(x);
		(void)rnhindr_set_fwdnh(x, nh);
		rnh_attach(x);
		return x;
	}
};

// The order a lookup tree must keep: fewer members first, then the first
// differing member by signed difference.
int model_order(const std::vector<int32_t> &a, const std::vector<int32_t> &b)
{
	if (a.size() != b.size())
		return a.size() < b.size() ? -1 : 1;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	return 0;
}

TEST_F(RnhMcComp, MemberListOrder)
{
	const std::vector<std::vector<int32_t>> lists = {
	    {7}, {3, 7}, {7, 3}, {3, 7, 9}, {-1, 5}, {5, -1}, {3, 7}, {0x7fffffff, 1}};
	for (auto &a : lists)
		for (auto &b : lists) {
			struct rnh_comp_ids ia = {(uint32_t *)a.data(), (uint32_t)a.size()};
			struct rnh_comp_ids ib = {(uint32_t *)b.data(), (uint32_t)b.size()};
			struct rnh_mc_hnode na = {}, nb = {};
			na.mh_list = &ia;
			nb.mh_list = &ib;
			int got = rnh_mc_complist_hbt_cmpfnt(&na.mh_list_node, &nb.mh_list_node);
			int want = model_order(a, b);
			EXPECT_EQ((got > 0) - (got < 0), want) << a.size() << " vs " << b.size();
		}
	uint32_t l[] = {9, 3, 0x80000000u, 7};
	rnh_sort_comp_list(l, 4);
	EXPECT_EQ(l[0], 3u);
	EXPECT_EQ(l[3], 0x80000000u) << "sorted unsigned";
}

TEST_F(RnhMcComp, FoundByMembersWhileActive)
{
	rnh_t *a = comp({idx(0), idx(1)});
	rnh_t *b = comp({idx(1), idx(0)});
	rnh_mc_setup_state(nullptr, a);
	rnh_mc_setup_state(nullptr, b);
	EXPECT_EQ(F(a)->mc_state, MNH_ACTIVE);
	rnh_mc_insert_cnh_hnode(a);
	rnh_mc_insert_cnh_hnode(b);
	uint16_t f = RNH_COMP_FUNC_MCAST;
	uint32_t want[] = {idx(0), idx(1)}, other[] = {idx(1), idx(0)}, none[] = {idx(2)};
	struct rnh_comp_parms p = {};
	p.func = &f;
	p.nh_ids = want;
	p.num_nhs = 2;
	EXPECT_EQ(rnh_mc_comp_get(2, &p), a);
	p.nh_ids = other;
	EXPECT_EQ(rnh_mc_comp_get(2, &p), b) << "[7, 3] and [3, 7] are different keys";
	p.nh_ids = none;
	p.num_nhs = 1;
	EXPECT_EQ(rnh_mc_comp_get(2, &p), nullptr);
	EXPECT_EQ(rnh_mc_comp_get(28, &p), nullptr);
	uint16_t g = 1;
	p.func = &g;
	p.nh_ids = want;
	p.num_nhs = 2;
	EXPECT_EQ(rnh_mc_comp_get(2, &p), nullptr) << "another function";
	EXPECT_GE(hbt_validate(v4_rnh_mc_comp_nhlist_hbt_root), 0);
	// A freed composite leaves the trees.
	rnh_ref(a);
	rnh_unref(a);
	p.func = &f;
	EXPECT_EQ(rnh_mc_comp_get(2, &p), nullptr);
	rnh_ref(b);
	rnh_unref(b);
	EXPECT_EQ(v4_rnh_mc_comp_nh_hbt_root, nullptr);
}

// What the platform's tree-membership hooks were told.
struct membership_log {
	std::vector<std::pair<void *, void *>> in, out;
} tree_log;

int heard_insert(void *nh, void *node)
{
	tree_log.in.push_back({nh, node});
	return 0;
}

int heard_delete(void *nh, void *node)
{
	tree_log.out.push_back({nh, node});
	return 0;
}

// The platform hears each composite enter and leave the trees, with the
// tree record, and hears nothing of a standby one.
TEST_F(RnhMcComp, PlatformHearsTreeMembership)
{
	tree_log = {};
	wek->wek_props->mc_comp_node_insert = heard_insert;
	wek->wek_props->mc_comp_node_delete = heard_delete;
	rnh_t *a = comp({idx(0), idx(1)});
	rnh_t *s = comp({idx(2)});
	rnh_mc_setup_state(nullptr, a);
	rnh_mc_setup_state(nullptr, s);
	s->rnh_kflags |= MNH_KF_STANDBY;
	rnh_mc_insert_cnh_hnode(a);
	rnh_mc_insert_cnh_hnode(s);
	ASSERT_EQ(tree_log.in.size(), 1u) << "a standby composite stays out of the trees";
	EXPECT_EQ(tree_log.in[0].first, a);
	EXPECT_NE(tree_log.in[0].second, nullptr);
	void *node = tree_log.in[0].second;
	rnh_mc_delete_cnh_hnode(a);
	ASSERT_EQ(tree_log.out.size(), 1u);
	EXPECT_EQ(tree_log.out[0].first, a);
	EXPECT_EQ(tree_log.out[0].second, node) << "the record that left";
	// Neither a composite that never entered nor one already gone has a
	// record to leave with: the platform hears nothing of them.
	rnh_mc_delete_cnh_hnode(s);
	rnh_mc_delete_cnh_hnode(a);
	EXPECT_EQ(tree_log.out.size(), 1u) << "told of a departure without a record";
	wek->wek_props->mc_comp_node_insert = nullptr;
	wek->wek_props->mc_comp_node_delete = nullptr;
	s->rnh_kflags &= ~MNH_KF_STANDBY;
	release_if(a);
	release_if(s);
}

struct mc_change_row {
	const char *what;
	uint16_t before;
	bool indirect;
	uint16_t after;
	size_t counter;   // offset in mnh_stats, or SIZE_MAX for none
};

#define CTR(f) offsetof(struct mnh_stats_t, f)

TEST_F(RnhMcComp, ChangeTable)
{
	const mc_change_row rows[] = {
	    {"standby: nothing", MNH_STANDBY, true, MNH_STANDBY, SIZE_MAX},
	    {"no indirect: only a log", MNH_ACTIVE, false, MNH_ACTIVE, SIZE_MAX},
	    {"pending", MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, true,
	     MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, CTR(chg_pending)},
	    {"pending and activating", MNH_ACTIVATING | MNH_CHG_PENDING, true,
	     MNH_ACTIVATING | MNH_CHG_PENDING, CTR(chg_pending_other)},
	    {"deactivating", MNH_ACTIVE | MNH_DEACTIVATING, true,
	     MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, CTR(chg_deactivating)},
	    {"activating", MNH_ACTIVATING, true, MNH_ACTIVATING | MNH_CHG_PENDING,
	     CTR(chg_activating)},
	    // The standby request is refused here: back to plain active.
	    {"idle", MNH_ACTIVE | MNH_ACK_EXPECTED, true, MNH_ACTIVE, SIZE_MAX},
	};
	for (const mc_change_row &row : rows) {
		SCOPED_TRACE(row.what);
		rnh_t *c = comp({idx(0)});
		F(c)->mc_state = row.before;
		rnh_t *x = row.indirect ? indirect_over(c) : nullptr;
		struct mnh_stats_t before = mnh_stats;
		rnh_mc_comp_change(c);
		EXPECT_EQ(F(c)->mc_state, row.after);
		auto *b = (const uint32_t *)&before, *a = (const uint32_t *)&mnh_stats;
		for (size_t i = 0; i < sizeof(mnh_stats) / 4; i++)
			EXPECT_EQ(a[i] - b[i], i * 4 == row.counter ? 1u : 0u) << "counter " << i;
		F(c)->mc_state = MNH_ACTIVE;
		if (x != nullptr)
			rnh_unref(x);
		else
			release_if(c);
	}
}

// The exchange of a pair coupled by a module: the standby acknowledged
// takes over behind the indirect next hop, the indirect acknowledgement
// lets the old one go.
TEST_F(RnhMcComp, AcknowledgedSwap)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_mc_insert_cnh_hnode(q);
	rnh_t *x = indirect_over(q);
	EXPECT_EQ(rnh_mc_comp_get_indr(q), x);
	EXPECT_EQ(mnh_get_indr_nh(q), x);
	EXPECT_TRUE(rnh_is_indr_multirt(x));
	rnh_t *p = comp({idx(0), idx(2)});
	rnh_mc_setup_state(q, p);
	EXPECT_EQ(F(p)->mc_state, MNH_STANDBY);
	EXPECT_EQ(p->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
	EXPECT_EQ(p->rnh_pfe, 1);
	EXPECT_TRUE(rnh_mc_comp_is_mbb_in_progress(q));

	// Not expected: ignored.
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 0u);
	F(p)->mc_state |= MNH_ACK_EXPECTED;
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 1u);
	EXPECT_EQ(mnh_stats.activated, 1u);
	EXPECT_EQ(rnhindr_get_fwdnh(x), p);
	EXPECT_EQ(F(p)->mc_state, MNH_ACTIVATING | MNH_ACK_EXPECTED);
	EXPECT_EQ(F(q)->mc_state, MNH_STANDBY);
	EXPECT_EQ(p->rnh_kflags & MNH_KF_STANDBY, 0u);
	uint16_t f = RNH_COMP_FUNC_MCAST;
	uint32_t pm[] = {idx(0), idx(2)}, qm[] = {idx(0), idx(1)};
	struct rnh_comp_parms parms = {};
	parms.func = &f;
	parms.num_nhs = 2;
	parms.nh_ids = pm;
	EXPECT_EQ(rnh_mc_comp_get(2, &parms), p);
	parms.nh_ids = qm;
	EXPECT_EQ(rnh_mc_comp_get(2, &parms), nullptr) << "the standby stayed in the trees";

	uint32_t q_index = q->rnh_index;
	mnh_ifstate_nh_ack(p, 1);
	EXPECT_EQ(mnh_stats.indirect_ack, 1u);
	EXPECT_EQ(F(p)->mc_state, MNH_ACTIVE);
	EXPECT_EQ(F(p)->mc_linked, nullptr);
	EXPECT_EQ(rnh_lookup_check(q_index), nullptr) << "the old composite stayed";
	rnh_unref(x);
}

// A change asked for while the standby is being built: the standby's
// acknowledgement discards it and starts the change again, which (no
// standby can be built here) leaves the active one as it was.
TEST_F(RnhMcComp, AcknowledgementWithAChangePendingRestartsIt)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_mc_insert_cnh_hnode(q);
	rnh_t *x = indirect_over(q);
	rnh_t *p = comp({idx(0), idx(3)});
	rnh_mc_setup_state(q, p);
	F(q)->mc_state |= MNH_DEACTIVATING;
	rnh_mc_comp_change(q);
	EXPECT_EQ(mnh_stats.chg_deactivating, 1u);
	EXPECT_EQ(F(q)->mc_state, MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING);
	F(p)->mc_state |= MNH_ACK_EXPECTED;
	uint32_t p_index = p->rnh_index;
	fake::console.clear();
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 1u);
	EXPECT_EQ(mnh_stats.restart_at_change_ack, 1u);
	EXPECT_EQ(mnh_stats.activated, 0u) << "the discarded standby took over";
	EXPECT_EQ(rnhindr_get_fwdnh(x), q);
	EXPECT_EQ(F(q)->mc_linked, nullptr);
	EXPECT_EQ(F(q)->mc_state, MNH_ACTIVE) << "the restarted change ends at active";
	EXPECT_NE(fake::console.find("standby next add failed for active nh"), std::string::npos);
	EXPECT_EQ(rnh_lookup_check(p_index), nullptr) << "the discarded standby stayed";
	rnh_unref(x);
}

// Without an indirect next hop the acknowledged standby takes over and
// expects no further acknowledgement; the old one goes.
TEST_F(RnhMcComp, TakeOverWithoutIndirectNextHop)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_mc_insert_cnh_hnode(q);
	rnh_t *p = comp({idx(1), idx(2)});
	rnh_mc_setup_state(q, p);
	F(p)->mc_state |= MNH_ACK_EXPECTED;
	uint32_t q_index = q->rnh_index;
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.activated_no_indr, 1u);
	EXPECT_EQ(F(p)->mc_state, MNH_ACTIVATING);
	EXPECT_EQ(rnh_lookup_check(q_index), nullptr) << "the old composite stayed";
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 1u) << "a second acknowledgement was counted";
	release_if(p);
}

TEST_F(RnhMcComp, BudgetHostsAndMtu)
{
	members[1]->rnh_type = RNH_LOCAL;
	rnh_t *c = comp({idx(0), idx(1)});
	ASSERT_EQ(rnh_mc_comp_proc(c), 0);
	EXPECT_EQ(c->rnh_minmtu, rnh_mc_comp_minmtu_rnh);
	EXPECT_EQ(F(c)->mc_max_children, 0u) << "no extension, no budget";
	ASSERT_NE(F(c)->mc_host_list, nullptr);
	EXPECT_EQ(F(c)->mc_host_list[0], 1u);
	EXPECT_EQ(F(c)->mc_host_list[1], idx(1));
	EXPECT_EQ(rnh_mc_comp_minmtu(c), 0u) << "no member has a family";
	rnh_mc_comp_release_resource(c);
	platform_has_mcast_ext = 1;
	members[0]->rnh_type = RNH_TABLE;   // needs no children
	ASSERT_EQ(rnh_mc_comp_proc(c), 0);
	EXPECT_EQ(F(c)->mc_max_children, 2u) << "a need of 0 becomes 2";
	rnh_t *bad = comp({idx(0), idx(3)});
	rnh_comp_get_nh_list(bad)->ids[1] = 0x7ffffff0u;
	EXPECT_EQ(rnh_mc_comp_proc(bad), EINVAL) << "a member that does not exist";
	release_if(c);
	release_if(bad);
}

// Processing gives a composite without a release routine the multicast
// one: the last reference unlinks its partner, leaves the trees and frees
// it; a module's own routine stays.
TEST_F(RnhMcComp, ProcessingInstallsTheRelease)
{
	rnh_t *own = comp({idx(0)});
	ASSERT_EQ(rnh_mc_comp_proc(own), 0);
	EXPECT_EQ(own->rnh_free_fn, release) << "the module's routine was replaced";
	release_if(own);

	rnh_t *q = comp({idx(0), idx(1)}, false);
	rnh_t *p = comp({idx(0), idx(2)}, false);
	ASSERT_EQ(rnh_mc_comp_proc(q), 0);
	ASSERT_EQ(rnh_mc_comp_proc(p), 0);
	ASSERT_NE(q->rnh_free_fn, nullptr);
	ASSERT_NE(p->rnh_free_fn, nullptr);
	rnh_mc_setup_state(nullptr, q);
	rnh_mc_insert_cnh_hnode(q);
	rnh_mc_setup_state(q, p);
	rnh_ref(q);
	uint32_t p_index = p->rnh_index, q_index = q->rnh_index;
	release_if(p);
	EXPECT_EQ(rnh_lookup_check(p_index), nullptr) << "the standby stayed";
	EXPECT_EQ(F(q)->mc_linked, nullptr) << "the active one still names the freed standby";
	EXPECT_FALSE(rnh_mc_comp_is_mbb_in_progress(q));
	rnh_unref(q);
	EXPECT_EQ(rnh_lookup_check(q_index), nullptr) << "the active one stayed";
	EXPECT_EQ(v4_rnh_mc_comp_nh_hbt_root, nullptr) << "its tree record stayed";
	EXPECT_EQ(v4_rnh_mc_comp_nhlist_hbt_root, nullptr);
}

std::vector<rnh_t *> *walked;

int record_pre(rnh_t *nh, rnh_t *, void *)
{
	walked->push_back(nh);
	return RNH_TRAV_GO;
}

// A paired member list walks one of each pair: the second (the second
// half) when it is indirect, else the first; a missing member stops it.
TEST_F(RnhMcComp, PairedWalk)
{
	rnh_t *x = indirect_over(members[3]);
	rnh_t *c = comp({idx(0), idx(1), x->rnh_index, idx(3)});
	std::vector<rnh_t *> seen;
	walked = &seen;
	struct rnh_walk_acc acc = {};
	EXPECT_EQ(rnh_traversal(c, nullptr, &acc, record_pre, nullptr), RNH_TRAV_GO);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{c, members[0], members[1], x, members[3],
					      members[3]}))
	    << "an unpaired list walks every member";

	c->rnh_kflags |= RNHKF_COMP_PAIRED;
	seen.clear();
	EXPECT_EQ(rnh_traversal(c, nullptr, &acc, record_pre, nullptr), RNH_TRAV_GO);
	EXPECT_EQ(seen, (std::vector<rnh_t *>{c, x, members[3], members[1]}));
	EXPECT_EQ(acc.error, 0);

	rnh_comp_get_nh_list(c)->ids[3] = 0x7ffffff0u;
	seen.clear();
	EXPECT_EQ(rnh_traversal(c, nullptr, &acc, record_pre, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(acc.error, ENOENT) << "the second of the second pair is missing";
	EXPECT_EQ(seen, (std::vector<rnh_t *>{c, x, members[3]}));
	rnh_comp_get_nh_list(c)->ids[3] = idx(3);
	acc.error = 0;
	rnh_comp_get_nh_list(c)->ids[0] = 0x7ffffff0u;
	EXPECT_EQ(rnh_traversal(c, nullptr, &acc, record_pre, nullptr), RNH_TRAV_STOP_ERR);
	EXPECT_EQ(acc.error, ENOENT) << "a missing first member";
	rnh_comp_get_nh_list(c)->ids[0] = idx(0);
	c->rnh_kflags &= ~RNHKF_COMP_PAIRED;
	release_if(c);
	rnh_unref(x);
}

// At switchover the drain drops an exchange in flight: the active one's
// and its standby's intermediate bits go, the standby nothing holds is
// released, and the change starts again (refused here, so plain active);
// a standby on the list is left as it is.
TEST_F(RnhMcComp, SwitchoverDrainRestartsChanges)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_t *x = indirect_over(q);
	rnh_t *p = comp({idx(0), idx(2)});
	rnh_mc_setup_state(q, p);
	F(q)->mc_state = MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING | MNH_ACK_EXPECTED;
	F(p)->mc_state |= MNH_ACK_EXPECTED;
	uint32_t p_index = p->rnh_index;
	rnh_t *s = comp({idx(3), idx(1)});
	rnh_mc_setup_state(q, s);   // a standby of its own, linked to q only
	F(q)->mc_linked = p;
	F(s)->mc_state = MNH_STANDBY | MNH_CHG_PENDING;
	ASSERT_EQ(rnh_comp_pending_list_add(q), 0);
	ASSERT_EQ(rnh_comp_pending_list_add(s), 0);
	fake::console.clear();
	rnh_comp_drain_pending_list();
	EXPECT_EQ(rnh_comp_pending_list.count, 0u);
	EXPECT_EQ(rnh_lookup_check(p_index), nullptr) << "the standby in flight stayed";
	EXPECT_EQ(F(q)->mc_linked, nullptr);
	EXPECT_EQ(F(q)->mc_state, MNH_ACTIVE) << "the restarted change ends at active";
	char want[96];
	snprintf(want, sizeof want, "standby next add failed for active nh %d err 45",
		 (int)q->rnh_index);
	EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
	EXPECT_EQ(mnh_stats.chg_pending, 0u) << "not taken for a second change";
	EXPECT_EQ(F(s)->mc_state, MNH_STANDBY | MNH_CHG_PENDING) << "a standby is left alone";
	EXPECT_EQ(s->rnh_kflags & RNHKF_PENDING, 0u);
	F(s)->mc_linked = nullptr;
	release_if(s);
	rnh_unref(x);
}

// A standby that something still holds stays, no longer linked, so the
// restarted change does not find two.
TEST_F(RnhMcComp, SwitchoverDrainUnlinksAHeldStandby)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_t *x = indirect_over(q);
	rnh_t *p = comp({idx(0), idx(2)});
	rnh_mc_setup_state(q, p);
	rnh_ref(p);
	F(q)->mc_state = MNH_ACTIVE | MNH_DEACTIVATING;
	F(p)->mc_state = MNH_STANDBY | MNH_ACK_EXPECTED;
	ASSERT_EQ(rnh_comp_pending_list_add(q), 0);
	rnh_comp_drain_pending_list();
	EXPECT_EQ(F(q)->mc_linked, nullptr);
	EXPECT_EQ(F(p)->mc_linked, nullptr);
	EXPECT_EQ(F(p)->mc_state, MNH_STANDBY);
	EXPECT_EQ(F(q)->mc_state, MNH_ACTIVE);
	rnh_unref(p);
	rnh_unref(x);
}

// The drain's release of the linked composite is its last step with it:
// a partner freed without unlinking (a module's plain release) is not read
// again, and a partner whose release lets go of this one (it was not the
// standby) does not free the composite whose change is restarted.
TEST_F(RnhMcComp, SwitchoverDrainReleasesThePartnerLast)
{
	struct Case {
		const char *name;
		bool plain_release;  // the partner's release leaves the links
		uint16_t partner;    // the partner's state
		bool held;           // something holds the drained one
	};
	const Case cases[] = {
	    {"standby freed without unlinking", true, MNH_STANDBY | MNH_ACK_EXPECTED, true},
	    {"active partner lets go of an unheld one", false, MNH_ACTIVE, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		rnh_t *q = comp({idx(0), idx(1)});
		rnh_mc_setup_state(nullptr, q);
		rnh_t *x = c.held ? indirect_over(q) : nullptr;
		rnh_t *p = comp({idx(0), idx(2)});
		if (c.plain_release)
			p->rnh_free_fn = plain_release;
		rnh_mc_setup_state(q, p);
		F(q)->mc_state = MNH_ACTIVE | MNH_DEACTIVATING | MNH_ACK_EXPECTED;
		F(p)->mc_state = c.partner;
		uint32_t p_index = p->rnh_index, q_index = q->rnh_index;
		ASSERT_EQ(rnh_comp_pending_list_add(q), 0);
		rnh_comp_drain_pending_list();
		EXPECT_EQ(rnh_lookup_check(p_index), nullptr) << "the unheld partner stayed";
		ASSERT_EQ(rnh_lookup_check(q_index), q) << "the restarted one went";
		EXPECT_EQ(F(q)->mc_linked, nullptr);
		EXPECT_EQ(F(q)->mc_state, MNH_ACTIVE);
		EXPECT_EQ(rnh_comp_pending_list.count, 0u);
		if (x != nullptr)
			rnh_unref(x);
		else
			release_if(q);
		EXPECT_EQ(rnh_lookup_check(q_index), nullptr);
	}
}

// The MTU of a composite is that of the last member with a family, not
// the smallest; output goes to IPv4 only.
TEST_F(RnhMcComp, MtuOfTheLastMemberAndOutputFamilies)
{
	ifl_t u[2] = {};
	iff_t f[2] = {};
	u[0].ifl_mtu = 1200;
	u[1].ifl_mtu = 1500;
	for (int i = 0; i < 2; i++) {
		f[i].iff_ifl = &u[i];
		f[i].iff_af = 2;
		members[i]->rnh_iff = &f[i];
	}
	rnh_t *c = comp({idx(0), idx(1), idx(2)});
	EXPECT_EQ(rnh_mc_comp_minmtu(c), 1500u) << "the last member with a family wins";
	EXPECT_EQ(rnh_mc_comp_minmtu_rnh(c, nullptr), members[1]);
	uint32_t depth = 4;
	EXPECT_EQ(rnh_mc_comp_minmtu_rnh(c, &depth), c) << "past four levels: itself";
	fake::console.clear();
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(rnh_mc_comp_output(c, m, 0), ENOENT) << "no family context";
	iff_t six{};
	six.iff_af = 28;
	c->rnh_iff = &six;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	fake::console.clear();
	EXPECT_EQ(rnh_mc_comp_output(c, m, 0), EOPNOTSUPP);
	char want[96];
	snprintf(want, sizeof want,
		 "rnh_mc_comp_output: Unsupported family 28 for multicast composite nh %u\n",
		 c->rnh_index);
	EXPECT_NE(fake::console.find(want), std::string::npos) << fake::console;
	c->rnh_iff = nullptr;
	for (int i = 0; i < 2; i++)
		members[i]->rnh_iff = nullptr;
	release_if(c);
}

// On a replica the replicated indirect next hop's move onto the standby
// swaps the roles; the indirect acknowledgement request stays with it.
TEST_F(RnhMcComp, ReplicaRoleSwapKeepsTheAcknowledgementRequest)
{
	rnh_t *q = comp({idx(0), idx(1)});
	rnh_mc_setup_state(nullptr, q);
	rnh_mc_insert_cnh_hnode(q);
	rnh_t *p = comp({idx(0), idx(2)});
	rnh_mc_setup_state(q, p);
	F(p)->mc_state |= MNH_INDR_ACK;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 1;
	rnh_t x{};
	rnh_mc_comp_set_active(p, &x);
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	EXPECT_EQ(F(p)->mc_state, MNH_ACTIVE | MNH_INDR_ACK);
	EXPECT_EQ(p->rnh_kflags & MNH_KF_STANDBY, 0u);
	EXPECT_EQ(F(q)->mc_state, MNH_STANDBY);
	EXPECT_EQ(q->rnh_kflags & MNH_KF_STANDBY, (uint32_t)MNH_KF_STANDBY);
	EXPECT_EQ(F(p)->mc_linked, nullptr);
	EXPECT_EQ(F(q)->mc_linked, nullptr);
	EXPECT_EQ(rnh_mc_comp_get_indr(p), &x);
	F(p)->mc_indr_nh = nullptr;
	release_if(q);
	release_if(p);
}

} // namespace
