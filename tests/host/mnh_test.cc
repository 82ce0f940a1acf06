// Multirt next hops: one per interface list, children by platform, the
// master's make-before-break table ((state, event) -> state and counters),
// a whole swap behind an indirect next hop with the units told, the
// replica's standby and role swap, membership lists and the in-flight
// sweep.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/if/if_gen.h"
#include "net/if/if_iflist.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/rnh_mc_comp.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_request.h"
#include "fake_swi.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "net/link/netisr.h"
#include "netinet/ip_output.h"
#include "rnh_fixture.h"

extern "C" int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags);
extern "C" int ip_mc_comp_output(rnh_t *nh, struct mbuf *m, int flags);
extern "C" rnh_t *ip_getmnh(uint16_t list_index, uint16_t tbl_id);
extern "C" uint32_t ip_mnh_minmtu(rnh_t *nh);

namespace {

struct informed {
	uint32_t ifl;
	rnh_t *nh_new, *nh_old;
};
std::vector<informed> *calls;

void record_inform(struct ifl *ifl, void *, rnh_t *nh_new, rnh_t *nh_old)
{
	calls->push_back({ifl->ifl_index, nh_new, nh_old});
}

int other_output(rnh_t *, struct mbuf *, int)
{
	return 0;
}

struct Mnh : rnhfix::State {
	std::vector<std::unique_ptr<ifl_t>> units;
	std::vector<std::pair<struct ifle *, uint32_t>> lists;
	std::vector<informed> informs;
	// Next hops a case made and may still hold: they go before their
	// families do, or a later suite's client would read them.
	std::vector<std::pair<rnh_t *, uint32_t>> made;
	ifd_t dev{};
	uint32_t saved_comp_type = 0;
	void SetUp() override { begin(false); }
	void begin(bool rep)
	{
		ifstest::start_library();
		start(rep, true);
		// The cases read the counters whole; other suites (the mastership
		// sweep) count too and leave them standing.
		memset(&mnh_stats, 0, sizeof mnh_stats);
		calls = &informs;
		saved_comp_type = rnh_comp_type;
		rnh_comp_type = 0;   // multirt next hops tell the units themselves
		dev.ifd_procs.mcastinform = record_inform;
		for (uint32_t idx : {3u, 5u, 7u})
			add_unit(idx);
	}
	void add_unit(uint32_t idx)
	{
		auto ifl = std::make_unique<ifl_t>();
		ifl->ifl_index = idx;
		ifl->ifl_dev = &dev;
		ifl->ifl_mtu = 1000 + idx;
		ASSERT_EQ(itable32_insert(iftable[0], ifl.get(), idx), 0);
		units.push_back(std::move(ifl));
	}
	void TearDown() override
	{
		// What a replica parked goes while its home family still exists.
		qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
		// Indirect next hops first (they point at multirts), then the
		// rest; one never referenced goes with a reference taken and
		// given back.
		for (bool indirect : {true, false})
			for (auto &[nh, idx] : made)
				for (int n = 0; n < 64 && idx != 0 && rnh_lookup_check(idx) == nh &&
						(nh->rnh_type == RNH_INDIRECT) == indirect;
				     n++) {
					if (nh->rnh_refcnt == 0)
						rnh_ref(nh);
					rnh_unref(nh);
				}
		rnh_noref_cleanup();
		for (auto &[e, t] : lists)
			(void)iflt_free(e, t);
		for (auto &ifl : units)
			itable32_remove(iftable[0], ifl->ifl_index);
		units.clear();
		rnh_comp_type = saved_comp_type;
		platform_has_mcast_ext = 0;
		mnh_tables_fini();
		iflt_tables_fini();
		rnhfix::State::TearDown();
	}
	struct iflt_find_rec list(std::vector<uint32_t> m, uint32_t tbl = 0, uint32_t flag = 0)
	{
		struct iflt_find_rec rec = {};
		EXPECT_EQ(iflt_find(nullptr, m.data(), (uint32_t)m.size(), 0, tbl, &rec, 0), 0);
		if (rec.ir_entry != nullptr)
			lists.push_back({rec.ir_entry, tbl});
		rec.ir_flag = flag;
		return rec;
	}
	rnh_t *add(const struct iflt_find_rec &rec, uint32_t index = 0)
	{
		rnh_t *nh = nullptr;
		EXPECT_EQ(mnh_mnhrequest(index, 1, &rec, &nh, 0, ip_multirt_output, 2), 0);
		if (nh != nullptr)
			made.push_back({nh, nh->rnh_index});
		return nh;
	}
	// An indirect next hop forwarding through nh.
	rnh_t *indirect_over(rnh_t *nh)
	{
		// A replica takes every public index from its master.
		static uint32_t next_index = 3000;
		rnh_t *x = rnh_alloc2(sizeof(struct rnhindr), replica ? next_index++ : 0,
				      RNH_SCOPE_REGULAR);
		x->rnh_type = RNH_INDIRECT;
		x->rnh_flags = RNHF_REFCNT;
		x->rnh_free_fn = rnhindr_free;
		rnh_ref(x);
		(void)rnhindr_set_fwdnh(x, nh);
		made.push_back({x, x->rnh_index});
		return x;
	}
	static struct mnh *M(rnh_t *nh) { return (struct mnh *)nh; }
	static uint16_t st(rnh_t *nh) { return M(nh)->mnh_state; }
};

TEST_F(Mnh, OnePerListOnTheMaster)
{
	struct iflt_find_rec rec = list({5, 3});
	rnh_t *a = add(rec);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->rnh_type, RNH_MULTIRT);
	EXPECT_EQ(st(a), MNH_ACTIVE);
	EXPECT_EQ(a->rnh_flags, RNHF_REFCNT);
	EXPECT_EQ(a->rnh_output, ip_multirt_output);
	EXPECT_NE(a->rnh_iff, nullptr) << "no home family on table 0's local unit";
	EXPECT_EQ(a->rnh_af, 2);
	EXPECT_EQ(rec.ir_entry->ifle_refcnt, 2u) << "the next hop holds the list";
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 0), a);
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 5), nullptr);
	EXPECT_EQ(mnh_getmnh(rec.ir_entry->ifle_index, 2, 2), a);
	EXPECT_EQ(add(rec), a) << "a second add of the list made another";
	EXPECT_EQ(rec.ir_entry->ifle_refcnt, 2u);
	// The units heard of it, in list order.
	ASSERT_EQ(informs.size(), 2u);
	EXPECT_EQ(informs[0].ifl, 3u);
	EXPECT_EQ(informs[1].ifl, 5u);
	EXPECT_EQ(informs[0].nh_new, a);
	EXPECT_EQ(mnh_minmtu(a), 0u) << "no unit has an IPv4 family";

	// Lookups by index and the refusals.
	rnh_t *out = nullptr;
	EXPECT_EQ(mnh_mnhrequest(a->rnh_index, 0, nullptr, &out, 0, ip_multirt_output, 2), 0);
	EXPECT_EQ(out, a);
	EXPECT_EQ(mnh_mnhrequest(a->rnh_index, 0, nullptr, &out, 0, other_output, 2), 39);
	EXPECT_EQ(mnh_mnhrequest(0, 0, nullptr, &out, 0, ip_multirt_output, 2), EINVAL);
	EXPECT_EQ(mnh_mnhrequest(0, 2, &rec, &out, 0, ip_multirt_output, 2), EINVAL);
	EXPECT_EQ(mnh_mnhrequest(0, 1, nullptr, &out, 0, ip_multirt_output, 2), EINVAL);

	// Layer-2 lists have their own table.
	struct iflt_find_rec l2 = list({3, 5}, 5, MNH_REQ_L2);
	rnh_t *b = add(l2);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(b, a);
	EXPECT_EQ(st(b), MNH_ACTIVE | MNH_L2);
	EXPECT_EQ(b->rnh_uflags & MNH_UF_L2, MNH_UF_L2);
	EXPECT_EQ(ip_getmnh(l2.ir_entry->ifle_index, 5), b);

	// The last release lets the list go and empties the table.
	uint16_t key = rec.ir_entry->ifle_index;
	uint32_t index = a->rnh_index;
	informs.clear();
	rnh_ref(a);
	rnh_unref(a);
	EXPECT_EQ(ip_getmnh(key, 0), nullptr);
	EXPECT_EQ(rnh_lookup_check(index), nullptr);
	EXPECT_EQ(rec.ir_entry->ifle_refcnt, 1u);
	ASSERT_EQ(informs.size(), 2u);
	EXPECT_EQ(informs[0].nh_new, nullptr);
	EXPECT_EQ(informs[0].nh_old, a) << "the units were not told it went";
}

// Only the regular and the layer-2 list tables hold multirt next hops;
// any other table is a caller's fault.
TEST_F(Mnh, LookupOfAnotherListTablePanics)
{
	for (uint16_t table : {1, 2, 3, 4, 6, 0xffff}) {
		std::string why = "(no panic)";
		try {
			(void)ip_getmnh(1, table);
		} catch (const fake::Panic &p) {
			why = p.what();
		}
		EXPECT_EQ(why, "ip_getmnh: No valid iflist table " + std::to_string(table) + "\n");
	}
	EXPECT_EQ(ip_getmnh(1, 0), nullptr);
	EXPECT_EQ(ip_getmnh(1, 5), nullptr);
}

TEST_F(Mnh, ChildrenOnlyWithTheMulticastExtension)
{
	rnh_t *a = add(list({3}));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(M(a)->mnh_num_children, 0u);
	platform_has_mcast_ext = 1;
	rnh_t *b = add(list({5}));
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(M(b)->mnh_num_children, 2u);
	for (uint32_t i = 0; i < 2; i++) {
		rnh_t *c = M(b)->mnh_children[i];
		EXPECT_EQ(c->rnh_type, RNH_MCHILD);
		EXPECT_EQ(c->rnh_output, b->rnh_output);
		EXPECT_EQ(c->rnh_table_id, b->rnh_table_id);
		EXPECT_EQ(c->rnh_flags, 0);
		EXPECT_EQ(rnh_lookup_check(c->rnh_index), c);
	}
}

// A freed multirt's members keep their indexes until its record goes: at
// once without clients, after the delete's read with one that heard of it.
TEST_F(Mnh, MemberIndexesReturnWithTheRecord)
{
	platform_has_mcast_ext = 1;
	for (bool with_client : {false, true}) {
		SCOPED_TRACE(with_client);
		void *o = nullptr;
		if (with_client) {
			ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
							  1ULL << RTS_IFSTATE_RNH, 0, 0, 0, 0, "m",
							  0xffff),
				  0);
		}
		auto *cl = (struct ifstate_client *)o;
		auto drain = [cl] {
			while (struct ifstate *r = cl != nullptr ? rts_ifstate_get_next(cl) : nullptr)
				rts_ifstate_dispose(r, cl);
		};
		rnh_t *b = add(list({with_client ? 7u : 5u}));
		ASSERT_NE(b, nullptr);
		ASSERT_EQ(M(b)->mnh_num_children, 2u);
		uint32_t kids[2] = {M(b)->mnh_children[0]->rnh_index,
				    M(b)->mnh_children[1]->rnh_index};
		drain();
		uint32_t idx = b->rnh_index;
		for (int n = 0; n < 64 && rnh_lookup_check(idx) == b; n++) {
			if (b->rnh_refcnt == 0)
				rnh_ref(b);
			rnh_unref(b);
		}
		ASSERT_NE(rnh_lookup_check(idx), b);
		for (uint32_t k : kids) {
			EXPECT_EQ(nhid_lookup_idx(k), nullptr);
			EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, k) != nullptr, with_client)
			    << k << " held while a client lacks the delete";
		}
		drain();
		for (uint32_t k : kids)
			EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, k), nullptr) << k;
		if (cl != nullptr)
			rts_ifstate_client_close(cl);
	}
}

// One change request against a multirt next hop p in a given state, with
// a linked next hop q in a given state.
struct change_row {
	const char *what;
	uint16_t p_state, q_state;   // q_state 0: no linked next hop
	uint16_t p_after, q_after;   // q_after of a built standby when q_state is 0
	size_t counter;              // the counter that moves, by offset
	bool builds;
};

#define CTR(f) offsetof(struct mnh_stats_t, f)

TEST_F(Mnh, MasterChangeTable)
{
	const change_row rows[] = {
		{"idle builds a standby", MNH_ACTIVE, 0, MNH_ACTIVE | MNH_DEACTIVATING,
		 MNH_STANDBY | MNH_ACK_EXPECTED, CTR(standby_alloc), true},
		{"pending only counts", MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, MNH_STANDBY,
		 MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, MNH_STANDBY, CTR(chg_pending), false},
		{"deactivating records a pending change", MNH_ACTIVE | MNH_DEACTIVATING, MNH_STANDBY,
		 MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING, MNH_STANDBY, CTR(chg_deactivating),
		 false},
		{"linked one pending", MNH_STANDBY, MNH_ACTIVATING | MNH_CHG_PENDING, MNH_STANDBY,
		 MNH_ACTIVATING | MNH_CHG_PENDING, CTR(chg_pending_other), false},
		{"linked one activating gets the pending change", MNH_STANDBY, MNH_ACTIVATING,
		 MNH_STANDBY, MNH_ACTIVATING | MNH_CHG_PENDING, CTR(chg_other_activating), false},
		{"activating itself records a pending change", MNH_ACTIVATING, MNH_STANDBY,
		 MNH_ACTIVATING | MNH_CHG_PENDING, MNH_STANDBY, CTR(chg_activating), false},
	};
	for (const change_row &row : rows) {
		SCOPED_TRACE(row.what);
		mnh_tables_fini();
		rnh_t *p = add(list({3, 5}));
		ASSERT_NE(p, nullptr);
		rnh_t *x = indirect_over(p);
		rnh_t *q = nullptr;
		if (row.q_state != 0) {
			q = mnh_nhalloc(0, 0, 0, M(p)->mnh_iflt, &ip_nhmulti_table, ip_multirt_output, 2,
					0);
			ASSERT_NE(q, nullptr);
			rnh_attach(q);
			M(p)->mnh_linked = q;
			M(q)->mnh_linked = p;
			M(q)->mnh_state = row.q_state;
		}
		M(p)->mnh_state = row.p_state;
		struct mnh_stats_t before = mnh_stats;
		mnh_change(p->rnh_index);
		EXPECT_EQ(st(p), row.p_after);
		rnh_t *linked = M(p)->mnh_linked;
		ASSERT_NE(linked, nullptr);
		if (row.builds) {
			EXPECT_EQ(M(linked)->mnh_linked, p);
			EXPECT_EQ(linked->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
			EXPECT_EQ(linked->rnh_pfe, 1);
			EXPECT_EQ(M(linked)->mnh_iflt, M(p)->mnh_iflt);
		} else {
			EXPECT_EQ(linked, q);
		}
		EXPECT_EQ(st(linked), row.q_after);
		auto *b = (const uint32_t *)&before, *a = (const uint32_t *)&mnh_stats;
		for (size_t i = 0; i < sizeof(mnh_stats) / 4; i++)
			EXPECT_EQ(a[i] - b[i], i * 4 == row.counter ? 1u : 0u) << "counter " << i;
		EXPECT_EQ(ip_getmnh(M(p)->mnh_iflt->ifle_index, 0), p) << "the table changed";
		// Untangle before the clean-up: the standby goes first.
		M(p)->mnh_state = MNH_ACTIVE;
		M(linked)->mnh_state = MNH_STANDBY;
		rnh_noref(linked);
		EXPECT_EQ(M(p)->mnh_linked, nullptr);
		rnh_unref(x);
	}
}

TEST_F(Mnh, NoIndirectNoChange)
{
	rnh_t *p = add(list({3}));
	mnh_change(p->rnh_index);
	EXPECT_EQ(st(p), MNH_ACTIVE);
	EXPECT_EQ(M(p)->mnh_linked, nullptr);
	EXPECT_EQ(mnh_stats.standby_alloc, 0u);
}

// The whole exchange: a change, a second change meanwhile, the change
// acknowledgement that restarts it, the one that swaps, and the indirect
// acknowledgement that lets the old one go and tells the units.
TEST_F(Mnh, SwapBehindTheIndirectNextHop)
{
	rnh_t *p = add(list({3, 7}));
	uint16_t key = M(p)->mnh_iflt->ifle_index;
	rnh_t *x = indirect_over(p);
	EXPECT_EQ(M(p)->mnh_indr_nh, x);
	EXPECT_EQ(mnh_getinh(key, 2), x);
	EXPECT_EQ(p->rnh_refcnt, 1u);

	mnh_change(p->rnh_index);
	rnh_t *s1 = M(p)->mnh_linked;
	ASSERT_NE(s1, nullptr);
	EXPECT_TRUE(mnh_is_mbb_in_progress(p));
	mnh_change(p->rnh_index);
	EXPECT_EQ(st(p), MNH_ACTIVE | MNH_DEACTIVATING | MNH_CHG_PENDING);

	// The first standby is acknowledged while a change is pending: it
	// goes and another is built.
	uint32_t s1_index = s1->rnh_index;
	mnh_ifstate_nh_ack(s1, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 1u);
	EXPECT_EQ(mnh_stats.restart_at_change_ack, 1u);
	EXPECT_EQ(rnh_lookup_check(s1_index), nullptr) << "the discarded standby stayed";
	rnh_t *s2 = M(p)->mnh_linked;
	ASSERT_NE(s2, nullptr);
	EXPECT_NE(s2, s1);
	EXPECT_EQ(mnh_stats.standby_alloc, 2u);
	EXPECT_EQ(st(p), MNH_ACTIVE | MNH_DEACTIVATING);

	// An acknowledgement of a next hop that expects none is ignored.
	mnh_ifstate_nh_ack(p, 0);
	EXPECT_EQ(mnh_stats.ack0_received, 1u);

	// The second standby takes over behind the indirect next hop.
	informs.clear();
	mnh_ifstate_nh_ack(s2, 0);
	EXPECT_EQ(mnh_stats.activated, 1u);
	EXPECT_EQ(rnhindr_get_fwdnh(x), s2);
	EXPECT_EQ(M(s2)->mnh_indr_nh, x);
	EXPECT_EQ(st(s2), MNH_ACTIVATING | MNH_ACK_EXPECTED);
	EXPECT_EQ(st(p), MNH_STANDBY);
	EXPECT_EQ(p->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
	EXPECT_EQ(s2->rnh_kflags & MNH_KF_STANDBY, 0u);
	EXPECT_EQ(ip_getmnh(key, 0), s2);
	EXPECT_TRUE(informs.empty()) << "units told before the indirect acknowledgement";

	// A change meanwhile waits for the indirect acknowledgement.
	mnh_change(s2->rnh_index);
	EXPECT_EQ(mnh_stats.chg_activating, 1u);
	EXPECT_EQ(mnh_stats.standby_alloc, 2u);

	// The indirect acknowledgement: the old one goes, the units hear of
	// the replacement, and the waiting change starts.
	uint32_t p_index = p->rnh_index;
	mnh_ifstate_nh_ack(s2, 1);
	EXPECT_EQ(mnh_stats.ack1_received, 1u);
	EXPECT_EQ(mnh_stats.indirect_ack, 1u);
	EXPECT_EQ(mnh_stats.restart_at_indirect_ack, 1u);
	EXPECT_EQ(st(s2), MNH_ACTIVE | MNH_DEACTIVATING);
	rnh_t *s3 = M(s2)->mnh_linked;
	ASSERT_NE(s3, nullptr);
	rnh_t *at = rnh_lookup_check(p_index);
	EXPECT_TRUE(at == nullptr || at == s3) << "the old one stayed";
	ASSERT_EQ(informs.size(), 2u);
	EXPECT_EQ(informs[0].ifl, 3u);
	EXPECT_EQ(informs[1].ifl, 7u);
	EXPECT_EQ(informs[0].nh_new, s2);
	EXPECT_EQ(informs[0].nh_old, p);
	EXPECT_EQ(mnh_stats.standby_alloc, 3u);
	M(s2)->mnh_state = MNH_ACTIVE;
	M(s3)->mnh_state = MNH_STANDBY;
	rnh_noref(s3);
	EXPECT_FALSE(mnh_is_mbb_in_progress(s2));
	rnh_unref(x);
}

TEST_F(Mnh, ChangeAckWithTheOldOneInNeitherRoleChangesNothing)
{
	rnh_t *p = add(list({3}));
	rnh_t *x = indirect_over(p);
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	ASSERT_NE(s, nullptr);
	M(p)->mnh_state = MNH_DEACTIVATING;   // neither active nor standby
	mnh_ifstate_nh_ack(s, 0);
	EXPECT_EQ(rnhindr_get_fwdnh(x), p);
	EXPECT_EQ(st(s), MNH_STANDBY | MNH_ACK_EXPECTED);
	EXPECT_EQ(mnh_stats.activated, 0u);
	EXPECT_EQ(mnh_stats.change_ack, 1u);
	M(p)->mnh_state = MNH_ACTIVE;
	M(s)->mnh_state = MNH_STANDBY;
	rnh_noref(s);
	rnh_unref(x);
}

TEST_F(Mnh, IndirectAckStateBitOnlyOnMultirt)
{
	rnh_t *p = add(list({3}));
	rnh_t *x = indirect_over(p);
	EXPECT_EQ(is_indr_need_ack(x), 0);
	set_indr_exp_ack(x, 1);
	EXPECT_EQ(st(p), MNH_ACTIVE | MNH_INDR_ACK);
	EXPECT_EQ(is_indr_need_ack(x), 1);
	set_indr_exp_ack(x, 0);
	EXPECT_EQ(is_indr_need_ack(x), 0);
	rnh_t plain{};
	plain.rnh_type = RNH_UNICAST;
	set_indr_mnh_ack(&plain, 1);
	EXPECT_EQ(plain.rnh_kflags, 0u);
	EXPECT_EQ(is_indr_mnh_ack(&plain), 0);
	// The indirect next hop's release forgets it on the target.
	set_indr_exp_ack(x, 1);
	rnh_ref(p);
	rnh_unref(x);
	EXPECT_EQ(M(p)->mnh_indr_nh, nullptr);
	EXPECT_EQ(st(p) & MNH_INDR_ACK, 0);
	rnh_unref(p);
}

struct MnhReplica : Mnh {
	void SetUp() override { begin(true); }
};

TEST_F(MnhReplica, StandbyFromTheMasterAndTheSwap)
{
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	Serving serve(2, 1, addi);
	struct iflt_find_rec rec = list({3, 5});
	rnh_t *a = add(rec, 900);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->rnh_index, 900u);
	rnh_t *x = indirect_over(a);
	EXPECT_EQ(st(a), MNH_ACTIVE);

	// The master's standby: a second add of the list with its index.
	EXPECT_EQ(add(rec, 900), a) << "an existing index is the answer";
	rnh_t *s = add(rec, 901);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->rnh_index, 901u);
	EXPECT_EQ(st(s), MNH_STANDBY);
	EXPECT_EQ(s->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
	EXPECT_EQ(s->rnh_pfe, 1);
	EXPECT_EQ(M(a)->mnh_linked, s);
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 0), a) << "a standby entered the table";

	// Replicas neither change nor take acknowledgements.
	mnh_change(a->rnh_index);
	M(s)->mnh_state |= MNH_ACK_EXPECTED;
	mnh_ifstate_nh_ack(s, 0);
	EXPECT_EQ(rnhindr_get_fwdnh(x), a);
	M(s)->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;

	// The replicated indirect next hop moves: the roles swap.
	informs.clear();
	rnh_t *old = rnhindr_set_fwdnh(x, s);
	EXPECT_EQ(old, a);
	EXPECT_EQ(st(s), MNH_ACTIVE);
	EXPECT_EQ(s->rnh_kflags & MNH_KF_STANDBY, 0u);
	EXPECT_EQ(st(a), MNH_STANDBY);
	EXPECT_EQ(a->rnh_kflags & MNH_KF_STANDBY, MNH_KF_STANDBY);
	EXPECT_EQ(M(a)->mnh_linked, nullptr);
	EXPECT_EQ(M(s)->mnh_linked, nullptr);
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 0), s);
	ASSERT_EQ(informs.size(), 2u);
	EXPECT_EQ(informs[0].nh_new, s);
	EXPECT_EQ(informs[0].nh_old, a);
	// Released at once; a replica keeps it parked until the master
	// deletes it.
	rnh_unref(old);
	EXPECT_EQ(old->rnh_refcnt, 0u);
	EXPECT_EQ(itable32_lookup(rnhnoreftable, 900), old);
	rnh_unref(x);
}

TEST_F(MnhReplica, ChildIndexesComeFromTheRequest)
{
	platform_has_mcast_ext = 1;
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	addi[7].value = 950;
	addi[8].value = 951;
	struct iflt_find_rec rec = list({3});
	{
		Serving serve(2, 1, addi);
		rnh_t *a = add(rec, 940);
		ASSERT_NE(a, nullptr);
		ASSERT_EQ(M(a)->mnh_num_children, 2u);
		EXPECT_EQ(M(a)->mnh_children[0]->rnh_index, 950u);
		EXPECT_EQ(M(a)->mnh_children[1]->rnh_index, 951u);
	}
	// Without the master's child indexes nothing is made.
	addi[7].value = 960;
	addi[8].value = 0;
	Serving serve(2, 1, addi);
	rnh_t *out = nullptr;
	struct iflt_find_rec other = list({5});
	fake::console.clear();
	EXPECT_EQ(mnh_mnhrequest(941, 1, &other, &out, 0, ip_multirt_output, 2), ENOMEM);
	EXPECT_EQ(out, nullptr);
	size_t at = fake::console.find("mnh_child_alloc: mnh idx 941, af 2, NULL rnh_ext_index, "
				       "qualifying data 1, 8, 0, ");
	ASSERT_NE(at, std::string::npos) << fake::console;
	size_t tr = fake::console.find(": stack trace ", at);
	ASSERT_NE(tr, std::string::npos);
	EXPECT_NE(fake::console[tr + 14], '\n') << "the caller's frames: " << fake::console;
	EXPECT_EQ(rnh_lookup_check(941), nullptr);
	EXPECT_EQ(ip_getmnh(other.ir_entry->ifle_index, 0), nullptr);
}

TEST_F(Mnh, MembershipListReplacesAndClearsTheMark)
{
	rnh_t *a = add(list({3}));
	rnh_t *b = add(list({5}));
	rnh_t *c = add(list({7}));
	ifl_t *ifl = units[0].get();
	struct mnh_list ml;
	mnh_init(&ml);
	mnh_attach(&ml, ifl, a, nullptr);
	mnh_attach(&ml, ifl, a, nullptr);   // already last: no second node
	mnh_attach(&ml, ifl, b, nullptr);
	auto order = [&] {
		std::vector<rnh_t *> v;
		for (auto *n = ml.ml_first; n != nullptr; n = n->mln_next)
			v.push_back(n->mln_nh);
		return v;
	};
	EXPECT_EQ(order(), (std::vector<rnh_t *>{a, b}));
	EXPECT_EQ(ml.ml_ifl, ifl);

	// b still in a swap: replacing a keeps the unit's change mark.
	ifl->ifl_kflags |= IFL_KF_MCAST_CHANGE;
	M(b)->mnh_state |= MNH_DEACTIVATING;
	mnh_attach(&ml, ifl, c, a);
	EXPECT_EQ(order(), (std::vector<rnh_t *>{b, c}));
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, IFL_KF_MCAST_CHANGE);
	EXPECT_EQ(mnh_stats.attach_scan, 1u);

	// The last pending one replaced: the mark goes, the unit is announced.
	M(b)->mnh_state = MNH_ACTIVE;
	M(c)->mnh_state |= MNH_DEACTIVATING;
	ifl->ifl_change_time = {};
	mnh_attach(&ml, ifl, a, c);
	EXPECT_EQ(order(), (std::vector<rnh_t *>{b, a}));
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, 0);
	EXPECT_NE(ifl->ifl_change_time.tv_sec | ifl->ifl_change_time.tv_usec, 0) << "not announced";
	M(c)->mnh_state = MNH_ACTIVE;

	// Removal and a miss.
	mnh_attach(&ml, ifl, nullptr, b);
	EXPECT_EQ(order(), (std::vector<rnh_t *>{a}));
	mnh_attach(&ml, ifl, nullptr, c);
	EXPECT_EQ(mnh_stats.attach_not_found, 1u);
	EXPECT_EQ(mnh_stats.attach_replace, 4u);
	EXPECT_EQ(order(), (std::vector<rnh_t *>{a}));
	mnh_ifl_cleanup(&ml);
	EXPECT_EQ(ml.ml_first, nullptr);
}

TEST_F(Mnh, MasterMembershipChangeStartsChanges)
{
	rnh_t *a = add(list({3}));
	rnh_t *x = indirect_over(a);
	ifl_t *ifl = units[0].get();
	struct mnh_list ml;
	mnh_init(&ml);
	mnh_attach(&ml, ifl, a, nullptr);
	mnh_report_membership_change(ifl, &ml, 1, 0);
	EXPECT_EQ(st(a), MNH_ACTIVE | MNH_DEACTIVATING);
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, IFL_KF_MCAST_CHANGE);
	rnh_t *s = M(a)->mnh_linked;
	ASSERT_NE(s, nullptr);
	M(a)->mnh_state = MNH_ACTIVE;
	M(s)->mnh_state = MNH_STANDBY;
	rnh_noref(s);
	mnh_ifl_cleanup(&ml);
	rnh_unref(x);
}

// The swap's details: the standby lives where the active one does (the
// default table of the router of its home unit, that table's family), a
// layer-2 one keeps its mark; the change acknowledgement announces the
// indirect next hop and counts the new one's acknowledgements from 0; the
// home table is held while the next hop lives.
TEST_F(Mnh, SwapDetails)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	uint32_t refs = t0->rtb_refcnt;
	rnh_t *p = add(list({3, 7}));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(t0->rtb_refcnt, refs + 1) << "the home table is held";
	rnh_t *x = indirect_over(p);
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->rnh_table_id, p->rnh_table_id);
	EXPECT_EQ(s->rnh_iff, p->rnh_iff);
	EXPECT_EQ(st(s), MNH_STANDBY | MNH_ACK_EXPECTED);
	EXPECT_EQ(s->rnh_uflags & MNH_UF_L2, 0);
	EXPECT_EQ(s->rnh_pfe, 1);
	x->rnh_rptd_type = 0xee;
	mnh_ifstate_nh_ack(s, 0);
	EXPECT_EQ(rnhindr_get_fwdnh(x), s);
	EXPECT_EQ(x->rnh_rptd_type, RNH_INDIRECT) << "the indirect next hop's change announced";
	EXPECT_EQ(M(s)->mnh_ack_count, 0u) << "counted anew for the indirect acknowledgement";
	mnh_ifstate_nh_ack(s, 1);
	EXPECT_EQ(M(s)->mnh_ack_count, 1u);
	EXPECT_EQ(st(s), MNH_ACTIVE);

	// A layer-2 one's standby.
	rnh_t *l = add(list({5}, 5, MNH_REQ_L2));
	ASSERT_NE(l, nullptr);
	rnh_t *y = indirect_over(l);
	mnh_change(l->rnh_index);
	rnh_t *ls = M(l)->mnh_linked;
	ASSERT_NE(ls, nullptr);
	EXPECT_EQ(st(ls), MNH_STANDBY | MNH_L2 | MNH_ACK_EXPECTED);
	EXPECT_EQ(ls->rnh_uflags & MNH_UF_L2, MNH_UF_L2);
	M(l)->mnh_state = MNH_ACTIVE | MNH_L2;
	M(ls)->mnh_state = MNH_STANDBY | MNH_L2;
	rnh_noref(ls);
	rnh_unref(y);
	rnh_unref(x);
	EXPECT_EQ(t0->rtb_refcnt, refs) << "the home table's reference went with the next hops";
}

// With multicast composites on, an indirect acknowledgement of a multirt
// goes to its composite; without one it is dropped, not taken as the
// multirt's own.
TEST_F(Mnh, IndirectAckWithCompositesOnNeedsTheComposite)
{
	rnh_t *p = add(list({3, 7}));
	rnh_t *x = indirect_over(p);
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	ASSERT_NE(s, nullptr);
	mnh_ifstate_nh_ack(s, 0);
	ASSERT_EQ(st(s), MNH_ACTIVATING | MNH_ACK_EXPECTED);
	rnh_comp_type = 2;
	mnh_ifstate_nh_ack(s, 1);
	rnh_comp_type = 0;
	EXPECT_EQ(st(s), MNH_ACTIVATING | MNH_ACK_EXPECTED);
	EXPECT_EQ(mnh_stats.ack1_received, 0u);
	EXPECT_EQ(mnh_stats.indirect_ack, 0u);
	mnh_ifstate_nh_ack(s, 1);
	EXPECT_EQ(st(s), MNH_ACTIVE);
	rnh_unref(x);
}

// A change acknowledgement whose old next hop has no indirect one: the
// old one goes when nothing holds it.
TEST_F(Mnh, ChangeAckWithoutAnIndirectReleasesTheOld)
{
	struct iflt_find_rec rec = list({3});
	rnh_t *p = add(rec);
	ASSERT_NE(p, nullptr);
	rnh_t *s = mnh_nhalloc(0, 0, 0, rec.ir_entry, &ip_nhmulti_table, ip_multirt_output, 2, 0);
	ASSERT_NE(s, nullptr);
	rnh_attach(s);
	M(p)->mnh_linked = s;
	M(s)->mnh_linked = p;
	M(s)->mnh_state = MNH_STANDBY | MNH_ACK_EXPECTED;
	s->rnh_kflags |= MNH_KF_STANDBY;
	rnh_ref(s);   // held here
	uint32_t pi = p->rnh_index;
	mnh_ifstate_nh_ack(s, 0);
	EXPECT_EQ(mnh_stats.activated_no_indr, 1u);
	EXPECT_EQ(rnh_lookup_check(pi), nullptr) << "the old one stayed";
	EXPECT_EQ(M(s)->mnh_linked, nullptr);
	rnh_unref(s);
}

// A stacked unit is told through the unit it is stacked on; one whose
// underlying unit is gone is passed over. Each unit keeps the multirt
// next hops it was told of, until it is told they go.
TEST_F(Mnh, StackedUnitsAndTheUnitsMembershipLists)
{
	add_unit(9);
	units.back()->ifl_encaps = IFL_ENCAPS_STACKED;
	units.back()->ifl_uifl_index = 3;
	add_unit(11);
	units.back()->ifl_encaps = IFL_ENCAPS_STACKED;
	units.back()->ifl_uifl_index = 99;
	informs.clear();
	rnh_t *p = add(list({9, 11}));
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(informs.size(), 1u);
	EXPECT_EQ(informs[0].ifl, 3u);
	EXPECT_EQ(informs[0].nh_new, p);

	rnh_t *q = add(list({5}));
	ASSERT_NE(q, nullptr);
	struct mnh_list *ml = mnh_ifl_list(units[1].get(), 0);
	ASSERT_NE(ml, nullptr);
	ASSERT_NE(ml->ml_first, nullptr);
	EXPECT_EQ(ml->ml_first->mln_nh, q);
	EXPECT_EQ(ml->ml_first->mln_next, nullptr);
	rnh_ref(q);
	rnh_unref(q);
	EXPECT_EQ(ml->ml_first, nullptr) << "the unit's list kept the next hop that went";
}

// Freeing a multirt next hop tells the units what goes: an activating one
// that its old one goes (and lets that one go), any other that it goes
// itself (and a standby being built for it goes too).
TEST_F(Mnh, FreeTellsTheUnitsWhatGoes)
{
	rnh_t *p = add(list({3}));
	rnh_t *x = indirect_over(p);
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	ASSERT_NE(s, nullptr);
	uint32_t pi = p->rnh_index, si = s->rnh_index;
	mnh_ifstate_nh_ack(s, 0);
	ASSERT_EQ(st(s), MNH_ACTIVATING | MNH_ACK_EXPECTED);
	informs.clear();
	rnh_unref(x);   // the activating one goes with its indirect next hop
	EXPECT_EQ(rnh_lookup_check(si), nullptr);
	EXPECT_EQ(rnh_lookup_check(pi), nullptr) << "the old one stayed";
	ASSERT_EQ(informs.size(), 1u);
	EXPECT_EQ(informs[0].nh_new, nullptr);
	EXPECT_EQ(informs[0].nh_old, p) << "the units were told of the wrong one";

	rnh_t *q = add(list({5}));
	rnh_t *y = indirect_over(q);
	mnh_change(q->rnh_index);
	rnh_t *qs = M(q)->mnh_linked;
	ASSERT_NE(qs, nullptr);
	uint32_t qsi = qs->rnh_index;
	informs.clear();
	rnh_unref(y);
	EXPECT_EQ(rnh_lookup_check(qsi), nullptr) << "the standby being built stayed";
	ASSERT_EQ(informs.size(), 1u);
	EXPECT_EQ(informs[0].nh_old, q);
}

// Small state questions: what is pending counts the linked one; null and
// other kinds are never pending nor in a swap.
TEST_F(Mnh, PendingAndSwapQuestions)
{
	rnh_t *p = add(list({3}));
	rnh_t *x = indirect_over(p);
	EXPECT_FALSE(mnh_still_pending(nullptr));
	EXPECT_FALSE(mnh_is_mbb_in_progress(nullptr));
	EXPECT_FALSE(mnh_still_pending(x));
	EXPECT_FALSE(mnh_is_mbb_in_progress(x));
	EXPECT_FALSE(mnh_still_pending(p));
	mnh_change(p->rnh_index);
	rnh_t *s = M(p)->mnh_linked;
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(mnh_still_pending(s)) << "its linked one is deactivating";
	uint16_t saved = st(p);
	M(p)->mnh_state = MNH_ACTIVE;
	EXPECT_FALSE(mnh_still_pending(s));
	M(p)->mnh_state = saved;
	rnh_unref(x);
}

// A master's membership change marks and announces the unit only when a
// listed next hop with a family was changed; a replacement in a list
// whose unit is not marked announces nothing.
TEST_F(Mnh, MembershipMarksOnlyWhatChanged)
{
	rnh_t *a = add(list({3}));
	rnh_t *x = indirect_over(a);
	ifl_t *ifl = units[0].get();
	struct mnh_list ml;
	mnh_init(&ml);
	mnh_attach(&ml, ifl, a, nullptr);
	iff_t *home = a->rnh_iff;
	a->rnh_iff = nullptr;
	ifl->ifl_change_time = {};
	mnh_report_membership_change(ifl, &ml, 1, 0);
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, 0) << "nothing was changed";
	EXPECT_EQ(ifl->ifl_change_time.tv_sec | ifl->ifl_change_time.tv_usec, 0);
	EXPECT_EQ(M(a)->mnh_linked, nullptr);
	a->rnh_iff = home;
	mnh_report_membership_change(ifl, &ml, 1, 0);
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, IFL_KF_MCAST_CHANGE);
	EXPECT_NE(ifl->ifl_change_time.tv_sec | ifl->ifl_change_time.tv_usec, 0) << "not announced";
	rnh_t *s = M(a)->mnh_linked;
	ASSERT_NE(s, nullptr);
	M(a)->mnh_state = MNH_ACTIVE;
	M(s)->mnh_state = MNH_STANDBY;
	rnh_noref(s);

	// An unmarked unit: the replacement neither scans nor announces.
	ifl->ifl_kflags &= (uint16_t)~IFL_KF_MCAST_CHANGE;
	rnh_t *b = add(list({5}));
	ifl->ifl_change_time = {};
	mnh_attach(&ml, ifl, b, a);
	EXPECT_EQ(mnh_stats.attach_scan, 0u);
	EXPECT_EQ(ifl->ifl_change_time.tv_sec | ifl->ifl_change_time.tv_usec, 0);
	mnh_ifl_cleanup(&ml);
	rnh_unref(x);
}

// Children: at least two, as many as asked up to 64, none beyond; a child
// that cannot be had leaves no next hop. The request itself needs a
// result pointer and one of the two families.
TEST_F(Mnh, ChildCountsAndRequestRefusals)
{
	platform_has_mcast_ext = 1;
	struct iflt_find_rec rec = list({3});
	struct {
		uint32_t asked, made;
	} rows[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {64, 64}, {65, 0}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.asked);
		rnh_t *nh = mnh_nhalloc(0, 0, 0, rec.ir_entry, &ip_nhmulti_table, ip_multirt_output, 2,
					row.asked);
		if (row.made == 0) {
			EXPECT_EQ(nh, nullptr);
			continue;
		}
		ASSERT_NE(nh, nullptr);
		EXPECT_EQ(M(nh)->mnh_num_children, row.made);
		rec.ir_entry->ifle_refcnt--;
		mnh_rnh_free(nh, 0);
	}
	fake::malloc_budget = 1;   // the next hop, not its first child
	EXPECT_EQ(mnh_nhalloc(0, 0, 0, rec.ir_entry, &ip_nhmulti_table, ip_multirt_output, 2, 0),
		  nullptr);
	fake::malloc_budget = -1;

	EXPECT_EQ(mnh_mnhrequest(0, 1, &rec, nullptr, 0, ip_multirt_output, 2), EINVAL);
	std::string why = "(no panic)";
	rnh_t *out = nullptr;
	try {
		(void)mnh_mnhrequest(0, 1, &rec, &out, 0, ip_multirt_output, 7);
	} catch (const fake::Panic &e) {
		why = e.what();
	}
	EXPECT_NE(why.find("af == AF_INET || af == AF_INET6"), std::string::npos) << why;
}

// A replica builds no standby on its own, a standby it cannot allocate is
// refused with 12, and a child index must come from a replicated request
// served in thread context.
TEST_F(MnhReplica, NoChangeOfItsOwnAndRefusals)
{
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	struct iflt_find_rec rec = list({3});
	rnh_t *a = nullptr;
	{
		Serving serve(2, 1, addi);
		a = add(rec, 970);
	}
	ASSERT_NE(a, nullptr);
	rnh_t *x = indirect_over(a);
	mnh_change(a->rnh_index);
	EXPECT_EQ(M(a)->mnh_linked, nullptr);
	EXPECT_EQ(st(a), MNH_ACTIVE);
	EXPECT_EQ(mnh_stats.standby_alloc, 0u);
	rnh_t *out = (rnh_t *)1;
	fake::malloc_budget = 0;
	EXPECT_EQ(mnh_mnhrequest(971, 1, &rec, &out, 0, ip_multirt_output, 2), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(out, nullptr);

	platform_has_mcast_ext = 1;
	addi[7].value = 980;
	addi[8].value = 981;
	struct iflt_find_rec other = list({5});
	fake::console.clear();
	EXPECT_EQ(mnh_mnhrequest(972, 1, &other, &out, 0, ip_multirt_output, 2), ENOMEM)
	    << "no request served: no child indexes";
	EXPECT_NE(fake::console.find("NULL rnh_ext_index"), std::string::npos);
	{
		Serving serve(2, 1, addi);
		serve.rtcb.rtcb_req_flag = 0;
		EXPECT_EQ(mnh_mnhrequest(973, 1, &other, &out, 0, ip_multirt_output, 2), ENOMEM)
		    << "a request not replicated";
	}
	{
		Serving serve(2, 1, addi);
		curthread->td_intr_nesting_level++;
		int e = mnh_mnhrequest(974, 1, &other, &out, 0, ip_multirt_output, 2);
		curthread->td_intr_nesting_level--;
		EXPECT_EQ(e, ENOMEM) << "in interrupt context";
	}
	EXPECT_EQ(rnh_lookup_check(980), nullptr);
	rnh_unref(x);
}

// The sweep clears the intermediate bits of each listed next hop and of
// its linked one, and passes over a next hop that has none.
TEST_F(MnhReplica, SweepClearsBothSidesOfAPair)
{
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	Serving serve(2, 1, addi);
	struct iflt_find_rec rec = list({3}), lone_rec = list({5});
	rnh_t *a = add(rec, 990);
	rnh_t *x = indirect_over(a);
	rnh_t *s = add(rec, 991);
	rnh_t *lone = add(lone_rec, 992);
	ASSERT_TRUE(a && s && lone);
	rnh_ref(s);   // held: the sweep must not let it go
	ifl_t *ifl = units[0].get();
	struct mnh_list ml;
	mnh_init(&ml);
	mnh_attach(&ml, ifl, lone, nullptr);
	mnh_attach(&ml, ifl, a, nullptr);
	mnh_report_membership_change(ifl, &ml, 1, 0x2);
	ASSERT_NE(mnh_flight_list, nullptr);
	M(a)->mnh_state |= MNH_DEACTIVATING | MNH_CHG_PENDING | MNH_ACK_EXPECTED;
	M(s)->mnh_state |= MNH_ACTIVATING | MNH_CHG_PENDING | MNH_DEACTIVATING | MNH_ACK_EXPECTED;
	M(lone)->mnh_state |= MNH_CHG_PENDING;
	mnh_in_flight();
	EXPECT_EQ(st(a) & (MNH_DEACTIVATING | MNH_CHG_PENDING | MNH_ACK_EXPECTED), 0);
	EXPECT_EQ(st(s), MNH_STANDBY) << "the linked one's bits";
	EXPECT_EQ(st(lone), MNH_ACTIVE);
	M(a)->mnh_linked = nullptr;
	M(s)->mnh_linked = nullptr;
	M(s)->mnh_state = MNH_STANDBY;
	rnh_unref(s);
	mnh_ifl_cleanup(&ml);
	rnh_unref(x);
}

TEST_F(MnhReplica, InFlightUntilTheSweep)
{
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	Serving serve(2, 1, addi);
	struct iflt_find_rec rec = list({3});
	rnh_t *a = add(rec, 960);
	rnh_t *x = indirect_over(a);
	rnh_t *s = add(rec, 961);
	ASSERT_NE(s, nullptr);
	ifl_t *ifl = units[0].get();
	struct mnh_list ml;
	mnh_init(&ml);
	mnh_attach(&ml, ifl, a, nullptr);

	mnh_report_membership_change(ifl, &ml, 1, 0x1);
	EXPECT_EQ(mnh_flight_list, nullptr) << "option 0x1 enqueued";
	mnh_report_membership_change(ifl, &ml, 1, 0);
	ASSERT_NE(mnh_flight_list, nullptr);
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, IFL_KF_MCAST_CHANGE);
	mnh_report_membership_change(ifl, &ml, 1, 0);
	EXPECT_EQ(mnh_stats.flight_enqueued, 1u) << "marked unit enqueued twice";
	EXPECT_NE(mnh_flight_list, nullptr) << "a second start took the entry off";
	EXPECT_EQ(ifl->ifl_kflags & IFL_KF_MCAST_CHANGE, IFL_KF_MCAST_CHANGE);
	mnh_report_membership_change(ifl, &ml, 0, 0);
	EXPECT_EQ(mnh_flight_list, nullptr);
	EXPECT_EQ(mnh_stats.flight_dequeued, 1u);
	mnh_report_membership_change(ifl, &ml, 1, 0);

	// Switchover: the sweep settles the pair and lets the unused standby
	// go; the report runs again as a master.
	M(a)->mnh_state |= MNH_DEACTIVATING | MNH_CHG_PENDING;
	M(s)->mnh_state |= MNH_ACK_EXPECTED;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	mnh_handle_in_flight();
	EXPECT_EQ(mnh_flight_list, nullptr);
	EXPECT_EQ(mnh_stats.flight_sweeps, 1u);
	EXPECT_EQ(mnh_stats.flight_done, 1u);
	EXPECT_EQ(rnh_lookup_check(961), nullptr) << "the unused standby stayed";
	EXPECT_EQ(st(a) & MNH_CHG_PENDING, 0);
	// As a master the report starts the change again: a fresh standby.
	EXPECT_EQ(st(a), MNH_ACTIVE | MNH_DEACTIVATING);
	rnh_t *s2 = M(a)->mnh_linked;
	ASSERT_NE(s2, nullptr);
	M(a)->mnh_state = MNH_ACTIVE;
	M(s2)->mnh_state = MNH_STANDBY;
	rnh_noref(s2);
	mnh_ifl_cleanup(&ml);
	rnh_unref(x);
}

} // namespace

namespace {

std::vector<std::pair<uint32_t, struct mbuf *>> *sent;
uint32_t sent_rcvif;   // the bound unit of the last packet sent
std::vector<int> sent_ttls;

int record_moutput(iff_t *iff, struct mbuf *m, rnh_t *)
{
	sent->push_back({iff->iff_ifl->ifl_index, m});
	sent_rcvif = m->m_pkthdr.rcvif;
	sent_ttls.push_back(mtod(m, uint8_t *)[8]);
	m_freem(m);
	return 0;
}

const struct iff_procs mcast_procs = {
	nullptr, nullptr, nullptr, record_moutput, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// IPv4's output: one copy to each listed family with a multicast output
// (the last gets the packet itself), one more delivered here when the
// list starts with the table's local unit.
struct MnhOutput : Mnh {
	std::vector<std::pair<uint32_t, struct mbuf *>> got;
	iff_t fams[2] = {};
	uint32_t local = 0;
	void SetUp() override
	{
		Mnh::SetUp();
		// A netisr of the suite's own: IP is not registered there, so a
		// local delivery's hand-off frees the copy.
		netisr_reset();
		nws_count = 0;
		fake::swis.clear();
		netisr_maxthreads = -1;
		netisr_defaultthreads = 1;
		netisr_init(nullptr);
		sent = &got;
		ifl_t *l = local_ifl_find(0);
		ASSERT_NE(l, nullptr);
		local = l->ifl_index;
		for (int i = 0; i < 2; i++) {
			add_unit(200 + (uint32_t)i);
			fams[i].iff_af = 2;
			fams[i].iff_procs = &mcast_procs;
			fams[i].iff_ifl = units.back().get();
			units.back()->ifl_iffs = &fams[i];
			ASSERT_EQ(itable32_insert(iftable[2], &fams[i], 200 + (uint32_t)i), 0);
		}
	}
	void TearDown() override
	{
		for (uint32_t i = 0; i < 2; i++)
			itable32_remove(iftable[2], 200 + i);
		Mnh::TearDown();
	}
	static struct mbuf *packet()
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		static const uint8_t ip[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0,
					       10, 0, 0, 1, 224, 1, 1, 1};
		memcpy(mtod(m, uint8_t *), ip, sizeof ip);
		m->m_len = m->m_pkthdr.len = sizeof ip;
		return m;
	}
};

TEST_F(MnhOutput, CopiesToEveryListedFamily)
{
	rnh_t *nh = add(list({201, 200}));
	ASSERT_NE(nh, nullptr);
	struct mbuf *m = packet();
	EXPECT_EQ(ip_multirt_output(nh, m, 0), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].first, 200u);
	EXPECT_EQ(got[1].first, 201u);
	EXPECT_NE(got[0].second, m) << "the first family did not get a copy";
	EXPECT_EQ(got[1].second, m) << "the last family did not get the packet";
}

// A forwarded packet goes out only past the forwarding checks: with its
// TTL lowered on every copy, or not at all when the TTL runs out.
TEST_F(MnhOutput, ForwardedPacketsPassTheForwardingChecks)
{
	int saved = ipforwarding;
	ipforwarding = 1;
	rnh_t *nh = add(list({200, 201}));
	ASSERT_NE(nh, nullptr);
	u_int mbufs = mbstat.m_mbufs;
	sent_ttls.clear();
	EXPECT_EQ(ip_multirt_output(nh, packet(), 1), 0);
	EXPECT_EQ(sent_ttls, (std::vector<int>{63, 63}));
	got.clear();
	sent_ttls.clear();
	struct mbuf *m = packet();
	mtod(m, uint8_t *)[8] = 1;
	EXPECT_EQ(ip_multirt_output(nh, m, 1), 0);
	EXPECT_TRUE(got.empty());
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	ipforwarding = saved;
}

TEST_F(MnhOutput, LocalFirstDeliversOneCopyHere)
{
	ASSERT_LT(local, 200u) << "the local unit sorts after the others";
	rnh_t *only = add(list({local}));
	ASSERT_NE(only, nullptr);
	EXPECT_EQ(ip_multirt_output(only, packet(), 0), 0);
	EXPECT_TRUE(got.empty()) << "a list of the local unit alone sent something";
	rnh_t *three = add(list({local, 200, 201}));
	struct mbuf *m = packet();
	EXPECT_EQ(ip_multirt_output(three, m, 0), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].first, 200u);
	EXPECT_EQ(got[1].second, m);
}

// A multicast composite of the members' indexes, as the core lays one
// out: the common part, then the composite part.
struct McComp {
	rnh_t nh{};
	struct rnh_comp_base base{};
	struct rnh_comp_ids ids{};
	uint16_t func = RNH_COMP_FUNC_MCAST;
	std::vector<uint32_t> list;
	McComp(std::vector<uint32_t> members, iff_t *fam) : list(std::move(members))
	{
		nh.rnh_type = RNH_COMPOSITE;
		nh.rnh_iff = fam;
		nh.rnh_output = ip_mc_comp_output;
		ids.ids = list.data();
		ids.num = (uint32_t)list.size();
		base.comp_nh_list = &ids;
		base.rnh_comp_func = &func;
	}
};
static_assert(offsetof(McComp, base) == sizeof(rnh_t));

struct MnhCompOutput : MnhOutput {
	std::vector<rnh_t *> members;
	void TearDown() override
	{
		for (rnh_t *m : members)
			rnh_free(m);
		MnhOutput::TearDown();
	}
	uint32_t member(uint8_t type, iff_t *iff, uint16_t table = 0)
	{
		rnh_t *m = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		EXPECT_NE(m, nullptr);
		m->rnh_type = type;
		m->rnh_iff = iff;
		m->rnh_table_id = table;
		members.push_back(m);
		EXPECT_EQ(rnh_lookup_check(m->rnh_index), m);
		return m->rnh_index;
	}
};

// Members with a multicast output get copies, the last sendable one the
// packet itself; a missing index and a family without the output are
// passed over; a local member takes a copy for this host and binds a
// locally sent packet to its table's local unit.
TEST_F(MnhCompOutput, CopiesToMembersAndBindsLocalCopies)
{
	iff_t bare{};
	bare.iff_af = 2;
	bare.iff_ifl = units[0].get();
	uint32_t a = member(RNH_UNICAST, &fams[0]);
	uint32_t l = member(RNH_LOCAL, &fams[0], 0);
	uint32_t none = member(RNH_UNICAST, &bare);
	uint32_t b = member(RNH_UNICAST, &fams[1]);
	McComp c({a, 0x7ffffff0u, l, none, b}, &fams[0]);
	u_int mbufs = mbstat.m_mbufs;
	struct mbuf *m = packet();
	m->m_pkthdr.rcvif = 0;
	EXPECT_EQ(ip_mc_comp_output(&c.nh, m, 2), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].first, 200u);
	EXPECT_EQ(got[1].first, 201u);
	EXPECT_NE(got[0].second, m);
	EXPECT_EQ(got[1].second, m) << "the last member did not get the packet";
	EXPECT_EQ(sent_rcvif, local) << "a locally sent packet stayed unbound";
	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a copy or the packet was left behind";
}

// Only a local member: nothing is sent and nothing is left; a member
// that is itself a composite goes through the composite output.
TEST_F(MnhCompOutput, LocalOnlyAndNestedComposites)
{
	u_int mbufs = mbstat.m_mbufs;
	McComp only({member(RNH_LOCAL, &fams[0], 0)}, &fams[0]);
	EXPECT_EQ(ip_mc_comp_output(&only.nh, packet(), 2), 0);
	EXPECT_TRUE(got.empty());
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	McComp empty({}, &fams[0]);
	EXPECT_EQ(ip_mc_comp_output(&empty.nh, packet(), 2), 0);
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	// Two local members make one local copy, not two (the first would be
	// lost).
	McComp twice({member(RNH_LOCAL, &fams[0], 0), member(RNH_LOCAL, &fams[0], 0),
		      member(RNH_UNICAST, &fams[0])},
		     &fams[0]);
	EXPECT_EQ(ip_mc_comp_output(&twice.nh, packet(), 2), 0);
	EXPECT_EQ(got.size(), 1u);
	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a local copy was left behind";
	got.clear();
	rnh_t *inner = rnh_alloc2(sizeof(McComp), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(inner, nullptr);
	uint32_t idx = inner->rnh_index;
	auto *ic = new (inner) McComp({member(RNH_UNICAST, &fams[1])}, &fams[1]);
	ic->nh.rnh_index = idx;
	McComp outer({member(RNH_UNICAST, &fams[0]), idx}, &fams[0]);
	EXPECT_EQ(ip_mc_comp_output(&outer.nh, packet(), 2), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].first, 200u);
	EXPECT_EQ(got[1].first, 201u) << "the nested composite's member was not reached";
	EXPECT_EQ(mbstat.m_mbufs, mbufs);
	ic->~McComp();
	members.push_back(inner);
}


// What reaches IPv4 input here: the local next hop's index the packet
// carries up and the unit it is bound to.
std::vector<std::pair<uint32_t, uint32_t>> delivered;
void capture_ip(struct mbuf *m)
{
	delivered.push_back({m->m_pkthdr.ifl_out, m->m_pkthdr.rcvif});
	if (rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.ifl_out))
		rnh_unref(nh);
	m_freem(m);
}

// The copy for this host is delivered through the delivery table's local
// next hop: the packet itself when the list holds only the local unit, a
// copy beside the sends otherwise, even when forwarding refuses the
// packet; a locally sent packet bound to the local unit is rebound to the
// table of the second listed unit and delivered there.
TEST_F(MnhCompOutput, LocalCopiesReachIpInput)
{
	rtb_t *t0 = rt_table_get(2, 0), *t2 = rt_table_get(2, 2);
	ASSERT_NE(t0, nullptr);
	ASSERT_NE(t2, nullptr);
	ifl_t *l2 = local_ifl_find(2);
	ASSERT_NE(l2, nullptr);
	rnh_t *lnh0 = nullptr, *lnh2 = nullptr;
	ASSERT_EQ(rt_table_getnh(t0, RNH_LOCAL, &lnh0), 0);
	ASSERT_EQ(rt_table_getnh(t2, RNH_LOCAL, &lnh2), 0);
	ASSERT_NE(lnh0, lnh2);
	struct netisr_handler h = ip_nh;
	h.nh_handler = capture_ip;
	netisr_register(&h);
	int direct = netisr_direct, fwd = ipforwarding;
	netisr_direct = 0;   // queued, then run below
	auto up = [] {
		swi_net(&nws[0]);
		return delivered.size();
	};
	ipforwarding = 1;
	delivered.clear();
	u_int mbufs = mbstat.m_mbufs;

	rnh_t *only = add(list({local}));
	rnh_t *three = add(list({local, 200, 201}));
	rnh_t *none = add(list({200, 201}));
	ASSERT_TRUE(only != nullptr && three != nullptr && none != nullptr);
	EXPECT_EQ(ip_multirt_output(only, packet(), 0), 0);
	EXPECT_TRUE(got.empty());
	ASSERT_EQ(up(), 1u) << "the local unit alone delivered nothing";
	EXPECT_EQ(delivered[0].first, lnh0->rnh_index);
	struct mbuf *m = packet();
	EXPECT_EQ(ip_multirt_output(three, m, 0), 0);
	EXPECT_EQ(got.size(), 2u);
	EXPECT_EQ(up(), 2u) << "no copy for this host beside the sends";
	struct mbuf *old = packet();
	mtod(old, uint8_t *)[8] = 1;
	got.clear();
	EXPECT_EQ(ip_multirt_output(three, old, 1), 0);
	EXPECT_TRUE(got.empty());
	EXPECT_EQ(up(), 3u) << "a packet forwarding refused lost its local copy";
	EXPECT_EQ(ip_multirt_output(none, packet(), 0), 0);
	EXPECT_EQ(up(), 3u) << "a list without the local unit delivered here";
	// A first unit without an IPv4 family is no local unit; units without
	// a family, or whose family has no multicast output, are passed over;
	// a packet no unit takes is freed.
	iff_t silent{};
	static const struct iff_procs no_moutput{};
	silent.iff_af = 2;
	silent.iff_procs = &no_moutput;
	silent.iff_ifl = units[1].get();
	units[1]->ifl_iffs = &silent;   // unit 5
	got.clear();
	EXPECT_EQ(ip_multirt_output(add(list({3, 5, 200})), packet(), 0), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].first, 200u);
	EXPECT_EQ(ip_multirt_output(add(list({3, 5})), packet(), 0), 0);
	EXPECT_EQ(got.size(), 1u);
	EXPECT_EQ(up(), 3u);
	units[1]->ifl_iffs = nullptr;

	// Locally sent from the local unit: the second unit's table delivers
	// and the packet leaves bound to that table's local unit.
	fams[1].iff_table_id = 2;
	rnh_t *cross = add(list({local, 201}));
	ASSERT_NE(cross, nullptr);
	got.clear();
	m = packet();
	m->m_pkthdr.rcvif = local;
	EXPECT_EQ(ip_multirt_output(cross, m, 2), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(sent_rcvif, l2->ifl_index);
	ASSERT_EQ(up(), 4u);
	EXPECT_EQ(delivered[3].first, lnh2->rnh_index);
	EXPECT_EQ(delivered[3].second, l2->ifl_index);
	// A forwarded packet keeps its binding and the first table delivers.
	got.clear();
	m = packet();
	m->m_pkthdr.rcvif = local;
	EXPECT_EQ(ip_multirt_output(cross, m, 1), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(sent_rcvif, local);
	ASSERT_EQ(up(), 5u);
	EXPECT_EQ(delivered[4].first, lnh0->rnh_index);
	fams[1].iff_table_id = 0;

	// A composite's local member of table 2: one copy up there, and a
	// locally sent unbound packet bound to that table's local unit; a
	// forwarded one stays unbound; none when forwarding refuses it.
	got.clear();
	McComp c({member(RNH_LOCAL, &fams[0], 2), member(RNH_UNICAST, &fams[1])}, &fams[0]);
	m = packet();
	m->m_pkthdr.rcvif = 0;
	EXPECT_EQ(ip_mc_comp_output(&c.nh, m, 2), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(sent_rcvif, l2->ifl_index);
	ASSERT_EQ(up(), 6u);
	EXPECT_EQ(delivered[5].first, lnh2->rnh_index);
	EXPECT_EQ(delivered[5].second, l2->ifl_index);
	m = packet();
	m->m_pkthdr.rcvif = 0;
	EXPECT_EQ(ip_mc_comp_output(&c.nh, m, 1), 0);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(sent_rcvif, 0u);
	ASSERT_EQ(up(), 7u);
	EXPECT_EQ(delivered[6].first, lnh2->rnh_index);
	old = packet();
	mtod(old, uint8_t *)[8] = 1;
	EXPECT_EQ(ip_mc_comp_output(&c.nh, old, 1), 0);
	EXPECT_EQ(got.size(), 2u);
	EXPECT_EQ(up(), 7u);
	// A member without a family is passed over; a local member of a table
	// that does not exist, on a packet whose unit is unknown, leaves its
	// copy nowhere to go: it is freed.
	got.clear();
	McComp odd({member(RNH_UNICAST, nullptr), member(RNH_LOCAL, &fams[0], 77),
		    member(RNH_UNICAST, &fams[1])},
		   &fams[0]);
	m = packet();
	m->m_pkthdr.rcvif = 999;
	EXPECT_EQ(ip_mc_comp_output(&odd.nh, m, 2), 0);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].first, 201u);
	EXPECT_EQ(up(), 7u);
	// IPv4's smallest MTU of a composite: that of its sending member's
	// unit (201); the local member sends nothing.
	EXPECT_EQ(ip_mnh_minmtu(&c.nh), 1201u);

	EXPECT_EQ(mbstat.m_mbufs, mbufs) << "a copy or the packet was left behind";
	netisr_unregister(&h);
	netisr_direct = direct;
	ipforwarding = fwd;
}
} // namespace

namespace {

// Indirect next hops whose forwarding next hop the family's request makes
// over an interface list: the checks an add makes when that multirt next
// hop is already in use.
struct MnhIndirect : Mnh {
	struct rnh_req req(struct iflt_find_rec *rec)
	{
		struct rnh_req r{};
		r.rnh_req_op = RNH_REQ_ADD;
		r.rnh_req_af = 2;
		r.rnh_req_type = RNH_INDIRECT;
		r.rnh_req_fwd_type = RNH_MULTIRT;
		r.rnh_req_ifl_index = local_ifl_find(0)->ifl_index;
		r.rnh_req_minfo_kind = 1;
		r.rnh_req_minfo_len = 4;
		r.rnh_req_members = rec;
		return r;
	}
};

TEST_F(MnhIndirect, SecondAddOverTheSameList)
{
	struct iflt_find_rec rec = list({3, 5});
	struct rnh_req r = req(&rec);
	rnh_t *x = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &x), 0);
	rnh_t *f = rnhindr_get_fwdnh(x);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->rnh_type, RNH_MULTIRT);
	EXPECT_EQ(M(f)->mnh_indr_nh, x);
	EXPECT_EQ(f->rnh_refcnt, 1u);
	EXPECT_TRUE(rnh_is_indr_multirt(x));

	// A live indirect next hop stands for it: 13 and that one.
	rnh_t *y = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &y), EACCES);
	EXPECT_EQ(y, x);
	EXPECT_EQ(f->rnh_refcnt, 1u);

	// A swap under way: 16 and nothing.
	mnh_change(f->rnh_index);
	rnh_t *s = M(f)->mnh_linked;
	ASSERT_NE(s, nullptr);
	y = x;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &y), EBUSY);
	EXPECT_EQ(y, nullptr);
	M(f)->mnh_state = MNH_ACTIVE;
	M(s)->mnh_state = MNH_STANDBY;
	rnh_noref(s);

	// In use but without its indirect link: 16.
	M(f)->mnh_indr_nh = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &y), EBUSY);
	M(f)->mnh_indr_nh = x;

	// The old one deleted: a new one is made over the same multirt.
	x->rnh_kflags |= RNHKF_MEMBER_DELETED;
	rnh_t *z = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &z), 0);
	EXPECT_NE(z, x);
	EXPECT_EQ(rnhindr_get_fwdnh(z), f);
	EXPECT_EQ(M(f)->mnh_indr_nh, z);
	EXPECT_EQ(f->rnh_refcnt, 2u);
	rnh_unref(x);
	EXPECT_EQ(M(f)->mnh_indr_nh, z) << "the old indirect next hop took the link along";
	rnh_unref(z);
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 0), nullptr);
}

// The forwarding types the family's own request serves, the table type
// through the target table's local unit, and the refusals.
TEST_F(MnhIndirect, FamilyMadeTargets)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	struct {
		uint8_t fwd_type;
		uint32_t ifl;   // 0: table 0's local unit
		int want;
		rnh_t *fwd;
	} rows[] = {
	    {RNH_RECEIVE, 0, 0, t->rtb_recv_nh},
	    {RNH_PROHIBIT, 0, 0, t->rtb_prohibit_nh},
	    {RNH_TABLE, 0, 0, t->rtb_table_nh},
	    {RNH_RECEIVE, 999999, ENOENT, nullptr},
	    {RNH_INDIRECT, 0, EINVAL, nullptr},
	    {RNH_COMPOSITE, 0, EOPNOTSUPP, nullptr},
	    {13, 0, EINVAL, nullptr},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.fwd_type);
		struct rnh_req r = req(nullptr);
		r.rnh_req_fwd_type = row.fwd_type;
		r.rnh_req_minfo_kind = 0;
		r.rnh_req_minfo_len = 0;
		if (row.ifl != 0)
			r.rnh_req_ifl_index = row.ifl;
		rnh_t *x = nullptr;
		EXPECT_EQ(rnhindr_request(&r, nullptr, &x), row.want);
		if (row.want != 0)
			continue;
		ASSERT_NE(x, nullptr);
		EXPECT_EQ(rnhindr_get_fwdnh(x), row.fwd);
		rnh_unref(x);
	}
}

// An indirect next hop over a family-made target takes the request's
// family and unit elements, and marks the forwarding engine on itself and
// its target, unless the platform claims it first.
rnh_t *claim_asked;
int claim_answer;
int claim_indirect(void *nh)
{
	claim_asked = (rnh_t *)nh;
	return claim_answer;
}

TEST_F(MnhIndirect, PlatformClaimKeepsTheFixUpOffTheEngine)
{
	struct {
		bool hook;
		int answer;
		uint8_t want_pfe;
	} rows[] = {{false, 0, 1}, {true, 0, 1}, {true, 1, 0}};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << row.hook << " " << row.answer);
		wek->wek_props->rnhindr_add = row.hook ? claim_indirect : nullptr;
		claim_answer = row.answer;
		claim_asked = nullptr;
		struct rnh_req_tlv e = {0x2000003, 2, nullptr, 0};
		struct rnh_req_tlvs tl{};
		tl.rtl_elems = &e;
		tl.rtl_count = 1;
		struct iflt_find_rec rec = list({3, 5});
		struct rnh_req r = req(&rec);
		r.rnh_req_tlvs = &tl;
		rnh_t *x = nullptr;
		ASSERT_EQ(rnhindr_request(&r, nullptr, &x), 0);
		rnh_t *f = rnhindr_get_fwdnh(x);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(claim_asked, row.hook ? x : nullptr);
		EXPECT_EQ(x->rnh_pfe, row.want_pfe);
		EXPECT_EQ(f->rnh_pfe, row.want_pfe);
		rnh_unref(x);
	}
	wek->wek_props->rnhindr_add = nullptr;

	// The fix-up runs over family-made targets of types 10, 14 and 24 (the
	// last resolved as unicast on the products that do so); not over others.
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(t, nullptr);
	uint32_t product = qvt_product_type;
	qvt_product_type = 0x50;
	uint32_t target = t->rtb_prohibit_nh->rnh_index;
	struct {
		uint8_t fwd_type;
		uint8_t want_pfe;
	} types[] = {{RNH_MDISCARD, 1}, {RNH_RECEIVE, 0}, {RNH_COMPOSITE, 1}};
	for (const auto &row : types) {
		SCOPED_TRACE(int(row.fwd_type));
		struct rnh_req_tlv e = {0x2000003, 2, nullptr, 0};
		struct rnh_req_tlvs tl{};
		tl.rtl_elems = &e;
		tl.rtl_count = 1;
		struct rnh_req r = req(nullptr);
		r.rnh_req_fwd_type = row.fwd_type;
		r.rnh_req_minfo_kind = row.fwd_type == RNH_COMPOSITE ? 10 : 0;
		r.rnh_req_minfo_len = row.fwd_type == RNH_COMPOSITE ? sizeof target : 0;
		r.rnh_req_members = row.fwd_type == RNH_COMPOSITE ? &target : nullptr;
		r.rnh_req_tlvs = &tl;
		rnh_t *x = nullptr;
		ASSERT_EQ(rnhindr_request(&r, nullptr, &x), 0);
		EXPECT_EQ(x->rnh_pfe, row.want_pfe);
		rnh_unref(x);
	}
	qvt_product_type = product;
}

// Bit 15 of the request's flags word: the multirt target is to wait for
// its acknowledgement, and the indirect next hop says so; other bits do
// not ask for it.
TEST_F(MnhIndirect, AcknowledgementAskedByTheFlagsWord)
{
	for (uint32_t flags : {0x8000u, 0x7fffu}) {
		SCOPED_TRACE(flags);
		struct rnh_req_tlvs tl{};
		tl.rtl_flags = flags;
		struct iflt_find_rec rec = list({3, 5});
		struct rnh_req r = req(&rec);
		r.rnh_req_tlvs = &tl;
		rnh_t *x = nullptr;
		ASSERT_EQ(rnhindr_request(&r, nullptr, &x), 0);
		bool want = flags & 0x8000;
		EXPECT_EQ((x->rnh_kflags & 0x8000) != 0, want);
		EXPECT_EQ(is_indr_need_ack(x) != 0, want);
		EXPECT_EQ(is_indr_mnh_ack(rnhindr_get_fwdnh(x)) != 0, want);
		set_indr_exp_ack(x, 0);
		x->rnh_kflags &= ~0x8000u;
		rnh_unref(x);
	}
}

TEST_F(MnhIndirect, RefusedWhileCompositesAreOn)
{
	rnh_comp_type = 2;
	struct iflt_find_rec rec = list({7});
	struct rnh_req r = req(&rec);
	rnh_t *x = nullptr;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &x), EOPNOTSUPP);
	EXPECT_EQ(ip_getmnh(rec.ir_entry->ifle_index, 0), nullptr) << "the multirt next hop stayed";
	EXPECT_EQ(rec.ir_entry->ifle_refcnt, 1u);
	// Lists are read only from an interface-list record.
	rnh_comp_type = 0;
	r.rnh_req_minfo_kind = 3;
	EXPECT_EQ(rnhindr_request(&r, nullptr, &x), EINVAL);
}

struct MnhIndirectReplica : MnhIndirect {
	void SetUp() override { begin(true); }
};

// A replica asked for a dead next hop of a family-made type gets the
// discard one of the master's index, not a forwarding-type panic.
TEST_F(MnhIndirectReplica, DeadNextHopOfAFamilyMadeType)
{
	if_addi_entry addi[IFL_ADDI_ENTRIES] = {};
	addi[1].value = 3100;
	Serving serve(2, 1, addi);
	serve.rtcb.rtcb_slave_perms = 0xff;
	serve.rtcb.rtcb_master_perms = 0xff;
	struct rnh_req r = req(nullptr);
	r.rnh_req_fwd_type = RNH_PROHIBIT;
	r.rnh_req_minfo_kind = 0;
	r.rnh_req_minfo_len = 0;
	r.rnh_req_nhflags = RNH_REQ_NHF_DEAD;
	r.rnh_req_index = 3101;
	rnh_t *x = nullptr;
	ASSERT_EQ(rnhindr_request(&r, nullptr, &x), 0);
	ASSERT_NE(x, nullptr);
	rnh_t *f = rnhindr_get_fwdnh(x);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->rnh_type, RNH_DISCARD);
	EXPECT_EQ(f->rnh_flags & RNHF_DEAD, RNHF_DEAD);
	EXPECT_EQ(f->rnh_index, 3100u);
	rnh_unref(x);
}

// The conversion to a multicast composite: only a multirt (or an indirect
// next hop over one) with a list; a unit on a port of type 0 gives the
// table's local next hop, an Ethernet unit its family's extended-token
// next hop (request flag 0x100); the composite request path refuses here,
// and 55 comes back when there is no place for the answer.
uint32_t asked_flags;
rnh_t *asked_member;
int member_request(void *, struct iff *, int kind, uint32_t flags, uint32_t, struct sockaddr *,
		   uint32_t, uint32_t, uint8_t, void *, void *, struct rnh **out)
{
	EXPECT_EQ(kind, RNH_UNICAST);
	asked_flags = flags;
	*out = asked_member;
	return 0;
}

TEST_F(Mnh, ConversionToAComposite)
{
	rtb_t *t0 = rt_table_get(2, 0);
	ASSERT_NE(t0, nullptr);
	uint32_t out = 0;
	rnh_t *a = add(list({3, 5}));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(rnh_mc_mcrt_to_comp(2, a, t0, &out), EOPNOTSUPP);
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, t0->rtb_local_nh, t0, &out), EINVAL);
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, a, t0, &out), EOPNOTSUPP) << "members found, then refused";
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, a, t0, nullptr), ENOBUFS) << "no reply buffer";
	rnh_t *x = indirect_over(a);
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, x, t0, &out), EOPNOTSUPP);

	ifd_t edev{};
	edev.ifd_media.ifm_type = 3;
	edev.ifd_media.ifm_porttype = 1;
	ifl_t eunit{};
	eunit.ifl_index = 11;
	eunit.ifl_dev = &edev;
	struct iff_procs procs = {};
	procs.nhrequest = member_request;
	iff_t fam{};
	fam.iff_af = 2;
	fam.iff_ifl = &eunit;
	fam.iff_procs = &procs;
	eunit.ifl_iffs = &fam;
	ASSERT_EQ(itable32_insert(iftable[0], &eunit, 11), 0);
	asked_member = t0->rtb_local_nh;
	asked_flags = 0;
	rnh_t *b = add(list({11}));
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, b, t0, &out), EOPNOTSUPP);
	EXPECT_EQ(asked_flags, 0x100u);
	edev.ifd_media.ifm_type = 18;
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, b, t0, &out), EOPNOTSUPP);
	EXPECT_EQ(asked_flags, 0u) << "not an Ethernet unit";
	procs.nhrequest = nullptr;
	fake::console.clear();
	EXPECT_EQ(rnh_mc_mcrt_to_comp(1, b, t0, &out), ENOENT);
	EXPECT_NE(fake::console.find("rnh_uc_in_mc_comp_add: no nhrequest for 11\n"),
		  std::string::npos);
	uint32_t b_index = b->rnh_index;
	for (int n = 0; n < 64 && rnh_lookup_check(b_index) == b; n++) {
		if (b->rnh_refcnt == 0)
			rnh_ref(b);
		rnh_unref(b);
	}
	made.erase(std::remove_if(made.begin(), made.end(), [b](auto &p) { return p.first == b; }),
		   made.end());
	itable32_remove(iftable[0], 11);
}

} // namespace

// Lookups by list: kind 1 the layer-2 table, kind 2 the regular one and
// then the layer-2 one, others the regular one only; the smallest MTU of
// the list's units that have the family.
TEST_F(Mnh, LookupsAndTheSmallestMtu)
{
	struct iflt_find_rec l2 = list({3, 5}, 5, MNH_REQ_L2);
	rnh_t *a = add(l2);
	ASSERT_NE(a, nullptr);
	uint16_t key = l2.ir_entry->ifle_index;
	EXPECT_EQ(mnh_getmnh(key, 2, 1), a);
	EXPECT_EQ(mnh_getmnh(key, 2, 2), a) << "the layer-2 table after the regular one";
	EXPECT_EQ(mnh_getmnh(key, 2, 0), nullptr);
	EXPECT_EQ(mnh_getmnh(key, 7, 2), nullptr) << "another family";
	EXPECT_EQ(mnh_getinh(key, 2), nullptr);
	iff_t f[3] = {};
	for (int i = 0; i < 3; i++) {
		f[i].iff_af = 2;
		f[i].iff_ifl = units[(size_t)i].get();
	}
	units[1]->ifl_iffs = &f[1];   // unit 5, MTU 1005
	EXPECT_EQ(mnh_minmtu(a), 1005u) << "only units with the family count";
	units[0]->ifl_iffs = &f[0];   // unit 3, MTU 1003
	EXPECT_EQ(mnh_minmtu(a), 1003u);
	EXPECT_EQ(mnh_minmtu(rt_table_get(2, 0)->rtb_local_nh), 0u) << "not a multirt";
	// IPv4's entry answers the same, and 0 for other kinds.
	EXPECT_EQ(ip_mnh_minmtu(a), 1003u);
	EXPECT_EQ(ip_mnh_minmtu(rt_table_get(2, 0)->rtb_local_nh), 0u);
	EXPECT_EQ(ip_mnh_minmtu(nullptr), 0u);
	units[0]->ifl_iffs = nullptr;
	units[1]->ifl_iffs = nullptr;
}

// While multicast composites are on, the units are not told of multirt
// next hops.
TEST_F(Mnh, UnitsAreNotToldWhileCompositesAreOn)
{
	rnh_comp_type = 2;
	rnh_t *a = add(list({3}));
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(informs.empty());
	// Let go while still on: its going is not told either.
	uint32_t a_index = a->rnh_index;
	rnh_ref(a);
	rnh_unref(a);
	EXPECT_EQ(rnh_lookup_check(a_index), nullptr);
	EXPECT_TRUE(informs.empty());
	made.erase(std::remove_if(made.begin(), made.end(), [a](auto &p) { return p.first == a; }),
		   made.end());
	rnh_comp_type = 0;
	rnh_t *b = add(list({5}));
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(informs.size(), 1u);
}
