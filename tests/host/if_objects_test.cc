// Interface objects: lookups, hierarchy walks, membership, stacking and
// the underlying chain, classification predicates, TLV walks, object-index
// arrays, opaque TLV sets and next-hop lists per family.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "if_fixture.h"
#include "net/nexthop/rnh_indr.h"
#include "net/if/if_info.h"
#include "net/if/if_sul.h"
#include "net/if/if_unnum.h"
#include "net/nexthop/rnh.h"
#include "net/route/rt_table.h"
#include "netrtsock/route/rtsock_ntbl.h"

namespace {

using Objs = iffix::Objects;

TEST_F(Objs, LookupsByName)
{
	std::string n60(60, 'x');
	ifd_t *big = attached_dev("");
	memcpy(big->ifd_name, n60.data(), 60); // no NUL: keyed by all 60 bytes
	ifd_detach(big);
	ASSERT_EQ(ifd_attach(big), 0);
	ifd_t *d = attached_dev("ge-0/0/1");
	EXPECT_EQ(ifd_find(n60.data(), 60), big);
	EXPECT_EQ(ifd_find("ge-0/0/1", 0), nullptr);
	EXPECT_EQ(ifd_find("ge-0/0/1", 61), nullptr);
	EXPECT_EQ(ifd_find("ge-0/0/1", 8), d);
	EXPECT_EQ(ifd_find("ge-0/0/", 7), nullptr);
	// The shortest name is one byte; a negative length finds nothing.
	ifd_t *one = attached_dev("x");
	EXPECT_EQ(ifd_find("x", 1), one);
	EXPECT_EQ(ifd_find("x", -1), nullptr);
	EXPECT_EQ(ifd_match("ge-", 3), d);
	EXPECT_EQ(ifd_match_next(d, 3), nullptr);
	EXPECT_EQ(ifd_getnext("nosuch", 6), ifd_findnext(nullptr));
	EXPECT_EQ(ifd_getnext("x", 61), nullptr);
	EXPECT_EQ(ifd_getnext("x", -1), nullptr);
	// Name order: "ge-0/0/1", "x", then the 60 x's. A 60-byte name with a
	// NUL is looked up by its string; one without is the 60-byte key.
	EXPECT_EQ(ifd_getnext("ge-0/0/1", 0), d) << "length 0: the first device";
	EXPECT_EQ(ifd_getnext("ge-0/0/1", 8), one);
	EXPECT_EQ(ifd_getnext("x", 1), big);
	char x60[60] = {'x'};
	EXPECT_EQ(ifd_getnext(x60, 60), big);
	EXPECT_EQ(ifd_getnext(n60.data(), 60), nullptr) << "the last device";
	// Only the given bytes count, whatever follows them.
	EXPECT_EQ(ifd_getnext("ge-0/0/1zz", 8), one);
	char x62[63] = {};
	memset(x62, 'x', 62);
	EXPECT_EQ(ifd_getnext(x62, 60), nullptr) << "the 60-byte key of the last device";

	// len 0: the string's length. The name ends at '.', NUL or len.
	struct Row {
		const char *s;
		int len, err, namelen;
		uint32_t unit;
	} rows[] = {
	    {"ge-0/0/1.25", 0, 0, 8, 25},
	    {"ge-0/0/1", 0, 0, 8, 0},
	    {"ge-0/0/1.2a", 0, EINVAL, 0, 0},
	    {".3", 0, EINVAL, 0, 0},
	    {"a.10", 0, 0, 1, 10},
	    {"ge-0/0/1.25x", 11, 0, 8, 25},
	    {"fxp0", 2, 0, 2, 0},
	    {"fxp\0Z", 5, 0, 3, 0},
	    {"ge-0/0/1.4294967295", 0, 0, 8, 4294967295u},
	    {"ge-0/0/1.4294967296", 0, EINVAL, 0, 0},
	    {"ge-0/0/1.", 0, 0, 8, 0},
	};
	for (const Row &r : rows) {
		int nl = 0;
		uint32_t u = 0;
		int len = r.len != 0 ? r.len : (int)strlen(r.s);
		EXPECT_EQ(if_fullname(r.s, len, &nl, &u), r.err) << r.s;
		if (r.err == 0) {
			EXPECT_EQ(nl, r.namelen) << r.s;
			EXPECT_EQ(u, r.unit) << r.s;
		}
	}
	// A name part of 60 characters is whole; 61 is too long.
	std::string n61 = n60 + "x.1";
	int nl = 0;
	uint32_t u = 0;
	EXPECT_EQ(if_fullname(n61.c_str() + 1, 62, &nl, &u), 0);
	EXPECT_EQ(nl, 60);
	EXPECT_EQ(u, 1u);
	EXPECT_EQ(if_fullname(n61.c_str(), 63, &nl, &u), EINVAL);
	ifd_detach(big);
}

TEST_F(Objs, MembershipPanicsAndFamilyOrder)
{
	ifd_t *d = attached_dev("em0");
	EXPECT_THROW(ifd_add(d), fake::Panic);
	ifl_t *l = attached_unit(d, 1);
	iff_t *a = fam(28), *b = fam(2), *c = fam(2);
	iff_add(l, a);
	iff_add(l, b);
	EXPECT_EQ(l->ifl_iffs, b) << "sorted by number";
	EXPECT_EQ(iff_getnext(l, 2), a);
	EXPECT_EQ(iff_getnext(l, 1), b);
	EXPECT_EQ(iff_getnext(l, 28), nullptr);
	EXPECT_EQ(iff_find(l, 28), a);
	EXPECT_EQ(iff_find(l, 2), b);
	EXPECT_EQ(iff_find(l, 3), nullptr);
	EXPECT_THROW(iff_add(l, c), fake::Panic);
	iff_remove(b);
	iff_remove(a);
	EXPECT_THROW(iff_remove(a), fake::Panic);
	EXPECT_EQ(l->ifl_iffs, nullptr);
	ifl_t *dup = unit(1);
	EXPECT_THROW(ifl_add(d, dup), fake::Panic);
	dup->ifl_dev = nullptr;
	// A router id that has no router logs the miss; 0 and 255 are none.
	fake::console.clear();
	ifl_t *r = unit(9);
	r->ifl_lr_id = 255;
	ifl_add(d, r);
	EXPECT_EQ(fake::console, "");
	ifl_remove(r);
	r->ifl_lr_id = 7;
	ifl_add(d, r);
	EXPECT_NE(fake::console.find("could not find logical router id 7"), std::string::npos);
	ifl_remove(r);
	EXPECT_THROW(ifl_remove(r), fake::Panic);
}

// A unit holds a reference on its router while it is on its device; the
// last reference frees the router. The id taken is the one given back even
// when the unit's router id changes in between.
TEST_F(Objs, UnitsHoldTheirLogicalRouter)
{
	ifd_t *d = attached_dev("ge-3/0/0");
	// Made as a request makes it: named, its name-table entry held, which
	// the last reference lets go. The entry outlives the case: an earlier
	// case of the program may have named the router already.
	uint16_t id = 5;
	uint8_t len = 3;
	const char *name = "lr5";
	int named = ntbl_request(1, NTBL_LR, &id, &len, &name, nullptr, nullptr, nullptr);
	ASSERT_TRUE(named == 0 || named == EEXIST) << named;
	lr_t *lr = nullptr;
	ASSERT_EQ(lr_alloc(5, 0, nullptr, &lr), 0);
	ifl_t *a = unit(1), *b = unit(2);
	a->ifl_lr_id = b->ifl_lr_id = 5;
	int keep_level = configured_log_level;
	configured_log_level = LOG_INFO;
	fake::console.clear();
	ifl_add(d, a);
	ifl_add(d, b);
	EXPECT_EQ(lr->lr_references, 2u);
	EXPECT_EQ(fake::console, "");
	a->ifl_lr_id = 7; // a router id without a router: nothing held there
	ifl_remove(a);
	EXPECT_EQ(lr->lr_references, 1u);
	EXPECT_EQ(lr_find(5), lr);
	ifl_remove(b);
	EXPECT_EQ(lr_find(5), nullptr);
	EXPECT_NE(fake::console.find("lr_ifl_unref: Freeing logical router id 5"), std::string::npos);
	configured_log_level = keep_level;

	// The freed router's name-table entry was let go: the id is made
	// again, and a unit that leaves and comes back holds it once more.
	ASSERT_EQ(lr_alloc(5, 0, nullptr, &lr), 0);
	a->ifl_lr_id = 5;
	ifl_add(d, a);
	ifl_remove(a);
	EXPECT_EQ(lr_find(5), nullptr) << "its only reference went";
	ASSERT_EQ(lr_alloc(5, 0, nullptr, &lr), 0);
	ifl_add(d, a);
	ifl_add(d, b);
	EXPECT_EQ(lr->lr_references, 2u);
	ifl_remove(a);
	ifl_remove(b);
	EXPECT_EQ(lr_find(5), nullptr);
	// Router 1 is a router like any other; only 0 and 255 are none.
	uint16_t id1 = 1;
	uint8_t len1 = 3;
	const char *name1 = "lr1";
	named = ntbl_request(1, NTBL_LR, &id1, &len1, &name1, nullptr, nullptr, nullptr);
	ASSERT_TRUE(named == 0 || named == EEXIST) << named;
	ASSERT_EQ(lr_alloc(1, 0, nullptr, &lr), 0);
	a->ifl_lr_id = 1;
	ifl_add(d, a);
	EXPECT_EQ(lr->lr_references, 1u);
	ifl_remove(a);
	EXPECT_EQ(lr_find(1), nullptr);
	// Name-table ids are counted from 1 by other cases: give this one back.
	if (named == 0)
		EXPECT_EQ(ntbl_request(3, NTBL_LR, &id1, &len1, &name1, nullptr, nullptr, nullptr), 0);

	// A unit whose router was missing when added gives nothing back when a
	// router of that id exists by its removal.
	ifl_t *c = unit(3);
	c->ifl_lr_id = 6;
	ifl_add(d, c);
	auto *late = (lr_t *)malloc(sizeof(lr_t), M_LOGICALROUTER, M_NOWAIT | M_ZERO);
	late->lr_id = 6;
	late->lr_references = 1;
	ASSERT_EQ(ift_insert(&lrtable, late, 6), 0);
	ifl_remove(c);
	EXPECT_EQ(late->lr_references, 1u);

	// A count gone to zero under a held reference is a broken invariant.
	c->ifl_lr_id = 6;
	ifl_add(d, c);
	late->lr_references = 0;
	EXPECT_THROW(ifl_remove(c), fake::Panic);
	c->ifl_dev = nullptr;
	ift_remove(&lrtable, 6);
	free(late, M_LOGICALROUTER);
}

std::vector<unsigned long> alloc_sizes;
std::vector<bool> alloc_fails;   // per allocation in order: refused
void plan_alloc(unsigned long n)
{
	size_t i = alloc_sizes.size();
	alloc_sizes.push_back(n);
	fake::malloc_budget = i < alloc_fails.size() && alloc_fails[i] ? 0 : -1;
	fake::malloc_hook = plan_alloc;
}

// Circuits are kept in number order. Their two 44-byte statistics blocks
// are made for a unit without configured flag 0x10 on a device whose
// media has feature 0x20, and go together when either cannot be had.
TEST_F(Objs, CircuitsInNumberOrderWithTheirStatistics)
{
	ifd_t *d = attached_dev("t1-0/0/0");
	ifl_t *l = attached_unit(d, 0);
	ifvc_t v[3]{};
	const uint32_t nums[] = {0x106, 5, 0x105};
	for (int i = 0; i < 3; i++)
		ifvc_add(l, &v[i], nums[i]);
	EXPECT_EQ(ifvc_findnext(l, nullptr), &v[1]);
	EXPECT_EQ(ifvc_findnext(l, &v[1]), &v[2]);
	EXPECT_EQ(ifvc_findnext(l, &v[2]), &v[0]);
	EXPECT_EQ(ifvc_getnext(l, 5), &v[2]);
	EXPECT_EQ(ifvc_get(l, 0x106), &v[0]);
	for (ifvc_t &c : v)
		ifvc_remove(&c);

	struct Row {
		uint32_t unit_flags;
		uint8_t features;
		std::vector<bool> fails;
		bool made;
		int frees;   // blocks given back by a failed pair
	} rows[] = {
	    {0, 0x20, {}, true, 0},       {0x1, 0x21, {}, true, 0},
	    {0x10, 0x20, {}, false, 0},   {0, 0x01, {}, false, 0},
	    {0, 0x20, {true}, false, 1},  {0, 0x20, {false, true}, false, 1},
	    {0, 0x20, {true, true}, false, 0},
	};
	for (const Row &r : rows) {
		l->ifl_flags = r.unit_flags;
		d->ifd_media.ifm_features = r.features;
		ifvc_t c{};
		alloc_sizes.clear();
		alloc_fails = r.fails;
		int f0 = fake::free_calls;
		fake::malloc_hook = plan_alloc;
		ifvc_add(l, &c, 9);
		fake::malloc_hook = nullptr;
		fake::malloc_budget = -1;
		EXPECT_EQ(c.ifvc_stats[0] != nullptr, r.made) << r.unit_flags << " " << (int)r.features;
		EXPECT_EQ(c.ifvc_stats[1] != nullptr, r.made) << r.unit_flags << " " << (int)r.features;
		if (r.made)
			EXPECT_EQ(alloc_sizes, (std::vector<unsigned long>{44, 44}));
		EXPECT_EQ(fake::free_calls - f0, r.frees);
		ifvc_remove(&c);
		ifvc_free_stats(&c);
	}
	l->ifl_flags = 0;
	d->ifd_media.ifm_features = 0;
}

// The primary address of a family, and of an unnumbered one: its cached
// donor address, else the primary of the family of its number on the donor
// unit, looked up for family numbers 1..75 only.
TEST_F(Objs, PrimaryAddressOfUnnumberedFamilies)
{
	ifa_t own{}, donor_primary{}, cached{};
	iff_t *donor = fam(2);
	donor->iff_primary_ifa = &donor_primary;
	const uint32_t donor_idx = 4321;
	struct Row {
		uint8_t af;
		bool unnumbered, has_record, has_cache;
		ifa_t *want;
	} rows[] = {
	    {2, false, false, false, &own},        {2, false, true, true, &own},
	    {2, true, false, false, &own},         {2, true, true, true, &cached},
	    {2, true, true, false, &donor_primary}, {1, true, true, false, &donor_primary},
	    {75, true, true, false, &donor_primary}, {0, true, true, false, nullptr},
	    {76, true, true, false, nullptr},
	};
	for (const Row &r : rows) {
		iff_t *f = fam(r.af, r.unnumbered ? IFF_F_UNNUMBERED : 0);
		f->iff_primary_ifa = &own;
		struct iff_unnum un = {};
		un.iff_un_donor_idx = donor_idx;
		un.iff_un_donor_ifa = r.has_cache ? &cached : nullptr;
		f->iff_unnum = r.has_record ? &un : nullptr;
		donor->iff_af = r.af;
		// Family 0's table is the units': a donor there is never asked.
		bool entered = r.af < IF_AF_MAX;
		if (entered)
			ASSERT_EQ(itable32_insert(iftable[r.af], donor, donor_idx), 0);
		EXPECT_EQ(iff_primary_addr(f), r.want) << (int)r.af << r.unnumbered << r.has_record;
		if (entered)
			itable32_remove(iftable[r.af], donor_idx);
		f->iff_unnum = nullptr;
	}
	EXPECT_EQ(iff_primary_addr(nullptr), nullptr);
}

// Start-up cannot go on without its tables: each failure panics naming
// the table, after giving back what was made.
TEST_F(Objs, StartUpTablesNameTheOneThatFailed)
{
	if_tables_fini();
	std::vector<std::string> seen;
	for (int budget = 0;; budget++) {
		ASSERT_LT(budget, 100000);
		fake::malloc_budget = budget;
		try {
			if_tables_init();
			fake::malloc_budget = -1;
			break;
		} catch (const fake::Panic &e) {
			fake::malloc_budget = -1;
			if (seen.empty() || seen.back() != e.what())
				seen.push_back(e.what());
		}
		EXPECT_EQ(iftable[0], nullptr) << "taken back after " << seen.back();
		EXPECT_EQ(ifd_snmp_table, nullptr);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{
			    "Unable to allocate memory for ifd SNMP tree itable.\n",
			    "Unable to allocate memory for ifl SNMP tree itable.\n",
			    "Could not create iftable",
			    "Could not create pending container nexthop table",
			    "Could not create iftable_refs",
			    "Count not create ifl_idx_mgr",
			}));
}

TEST_F(Objs, UnitWalkSurvivesRemoval)
{
	ifd_t *d = attached_dev("ge-7");
	for (uint32_t u : {300u, 2u, 70000u, 5u, 0u})
		attached_unit(d, u);
	std::vector<uint32_t> seen;
	struct Ctx {
		std::vector<uint32_t> *seen;
	} ctx{&seen};
	ifl_walk(d,
		 [](ifl_t *l, void *arg) {
			 ((Ctx *)arg)->seen->push_back(l->ifl_subunit);
			 ifl_detach(l, 0, 0);
			 return 0;
		 },
		 &ctx);
	EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 5, 300, 70000}));
	EXPECT_EQ(ifl_findnext(d, nullptr), nullptr);
}

// A generated controller forest against a model's pre-order (roots and
// children in name order).
TEST_F(Objs, HierarchyWalkIsPreOrder)
{
	std::mt19937 rng(27);
	std::map<std::string, std::vector<std::string>> kids;
	std::vector<std::string> roots;
	std::map<std::string, ifd_t *> by;
	for (int i = 0; i < 60; i++) {
		std::string name = "d" + std::to_string(rng() % 100000);
		if (by.count(name))
			continue;
		ifd_t *parent = nullptr;
		if (!by.empty() && rng() % 3 != 0) {
			auto it = by.begin();
			std::advance(it, rng() % by.size());
			parent = it->second;
		}
		by[name] = attached_dev(name.c_str(), 0, parent);
		(parent ? kids[parent->ifd_name] : roots).push_back(name);
	}
	std::vector<std::string> want;
	std::function<void(const std::string &)> visit = [&](const std::string &n) {
		want.push_back(n);
		auto ks = kids[n];
		std::sort(ks.begin(), ks.end());
		for (auto &k : ks)
			visit(k);
	};
	std::sort(roots.begin(), roots.end());
	for (auto &r : roots)
		visit(r);
	std::vector<std::string> got;
	ifd_walk(
	    [](ifd_t *d, void *arg) {
		    ((std::vector<std::string> *)arg)->push_back(d->ifd_name);
		    return 0;
	    },
	    &got);
	EXPECT_EQ(got, want);
	// Below one device: its subtree only.
	ifd_t *top = by[roots[0]];
	std::vector<std::string> sub;
	EXPECT_EQ(ifd_ifh_walk(top,
			       [](ifd_t *d, void *arg) {
				       ((std::vector<std::string> *)arg)->push_back(d->ifd_name);
				       return 0;
			       },
			       &sub),
		  0);
	// A callback's non-zero answer stops the walk and is its result.
	int calls = 0;
	EXPECT_EQ(ifd_ifh_walk(top,
			       [](ifd_t *, void *arg) {
				       ++*(int *)arg;
				       return 7;
			       },
			       &calls),
		  sub.empty() ? 0 : 7);
	EXPECT_EQ(calls, sub.empty() ? 0 : 1);
	size_t i = 1;
	while (i < want.size() && by[want[i]]->ifd_level > 0)
		i++;
	EXPECT_EQ(sub, std::vector<std::string>(want.begin() + 1, want.begin() + (long)i));
	// getnext steps once in the same order.
	for (size_t k = 0; k + 1 < want.size(); k++)
		ASSERT_STREQ(ifd_getnext(want[k].c_str(), (int)want[k].size())->ifd_name,
			     want[k + 1].c_str());
	// Leaves first, so the teardown finds no children.
	for (auto it = want.rbegin(); it != want.rend(); ++it)
		ifd_detach(by[*it]);
}

TEST_F(Objs, StackPositions)
{
	ifl_t *l = unit(1);
	EXPECT_EQ(ifl_stack_init(nullptr, 224), EINVAL);
	EXPECT_THROW(ifl_stack_init(l, 200), fake::Panic);
	ASSERT_EQ(ifl_stack_init(l, 224), 0);
	for (uint32_t lv = 1; lv <= 4; lv++)
		ASSERT_EQ(ifl_stack_add_entry(l, lv, 4), 0);
	EXPECT_EQ(ifl_stack_add_entry(l, 2, 4), EEXIST);
	// Terminator in the fifth position: lookups work.
	EXPECT_NE(ifl_get_stack_entry(l, 4), nullptr);
	EXPECT_EQ(ifl_get_stack_entry(l, 9), nullptr);
	EXPECT_EQ(ifl_stack_delete_entry(l, 2), 0);
	EXPECT_EQ(ifl_stack_delete_entry(l, 2), ENOENT);
	EXPECT_NE(ifl_get_stack_entry(l, 4), nullptr);
	EXPECT_EQ(ifl_get_stack_entry(l, 2), nullptr);
	ASSERT_EQ(ifl_stack_add_entry(l, 2, 4), 0);
	// Five entries and no terminator: the sixth position is corrupt.
	ASSERT_EQ(ifl_stack_add_entry(l, 5, 4), 0);
	EXPECT_NE(ifl_get_stack_entry(l, 5), nullptr);
	EXPECT_THROW(ifl_get_stack_entry(l, 9), fake::Panic);
}

// The stack area as the text lays it out: {16-bit length counting the
// 8-byte header, 32-bit level at byte 4}, data from byte 8, ended by
// {0, 0xffff}; deletes move the tail down whole.
TEST_F(Objs, StackEntriesKeepTheirDataAcrossDeletes)
{
	ifl_t *l = unit(1);
	EXPECT_EQ(ifl_stack_add_entry(l, 1, 4), EINVAL) << "no stack area";
	EXPECT_EQ(ifl_stack_delete_entry(l, 1), EINVAL);
	EXPECT_EQ(ifl_stack_add_entry(nullptr, 1, 4), EINVAL);
	EXPECT_EQ(ifl_stack_delete_entry(nullptr, 1), EINVAL);
	ASSERT_EQ(ifl_stack_init(l, 224), 0);
	const uint16_t lens[3] = {8, 4, 12};
	for (uint32_t lv = 1; lv <= 3; lv++) {
		ASSERT_EQ(ifl_stack_add_entry(l, lv, lens[lv - 1]), 0);
		memset(ifl_get_stack_entry(l, lv), (int)(0x10 * lv), lens[lv - 1]);
	}
	EXPECT_EQ(ifl_stack_add_entry(l, 1, 4), EEXIST) << "the first entry is there";
	const uint8_t *area = (const uint8_t *)l + 224;
	auto hdr = [&](size_t off, uint16_t len, uint32_t level) {
		uint16_t gl;
		uint32_t gv;
		memcpy(&gl, area + off, 2);
		memcpy(&gv, area + off + 4, 4);
		EXPECT_EQ(gl, len) << "at " << off;
		EXPECT_EQ(gv, level) << "at " << off;
	};
	auto data = [&](uint32_t lv, uint8_t v, uint16_t n) {
		auto *d = (const uint8_t *)ifl_get_stack_entry(l, lv);
		ASSERT_NE(d, nullptr) << lv;
		for (uint16_t i = 0; i < n; i++)
			ASSERT_EQ(d[i], v) << lv << " byte " << i;
	};
	hdr(0, 16, 1);
	hdr(16, 12, 2);
	hdr(28, 20, 3);
	hdr(48, 0, 0xffff);
	EXPECT_EQ(ifl_get_stack_entry(l, 3), area + 36);
	// The middle one goes: the third moves down behind the first.
	ASSERT_EQ(ifl_stack_delete_entry(l, 2), 0);
	hdr(0, 16, 1);
	hdr(16, 20, 3);
	hdr(36, 0, 0xffff);
	data(1, 0x10, 8);
	data(3, 0x30, 12);
	// The first one goes.
	ASSERT_EQ(ifl_stack_delete_entry(l, 1), 0);
	hdr(0, 20, 3);
	hdr(20, 0, 0xffff);
	data(3, 0x30, 12);
	// No room for the copy: nothing changes.
	fake::malloc_budget = 0;
	EXPECT_EQ(ifl_stack_delete_entry(l, 3), ENOMEM);
	fake::malloc_budget = -1;
	hdr(0, 20, 3);
	ASSERT_EQ(ifl_stack_delete_entry(l, 3), 0);
	hdr(0, 0, 0xffff);
	EXPECT_EQ(ifl_stack_delete_entry(l, 3), ENOENT);
}

// Only a stacked unit, or one whose path goes through its underlying unit
// (encapsulation 63), is followed down to its physical unit.
TEST_F(Objs, PhysicalUnitOfUnstackedUnits)
{
	ifd_t *d = attached_dev("ge-5/0/0");
	ifl_t *low = attached_unit(d, 1), *top = attached_unit(d, 2);
	top->ifl_uifl_index = low->ifl_index;
	EXPECT_EQ(ifl_get_phy_ifl(top), top);
	EXPECT_EQ(ifl_get_uifl(top), low) << "its underlying unit all the same";
	top->ifl_encaps = 63;
	EXPECT_EQ(ifl_get_phy_ifl(top), low);
	top->ifl_encaps = 0;
	top->ifl_uifl_index = 0;
}

TEST_F(Objs, UnderlyingChain)
{
	ifd_t *d = attached_dev("ae0", 29);
	ifl_t *a = attached_unit(d, 1), *b = attached_unit(d, 2), *c = attached_unit(d, 3);
	a->ifl_encaps = IFL_ENCAPS_STACKED;
	a->ifl_uifl_index = b->ifl_index;
	b->ifl_uifl_index = c->ifl_index;
	c->ifl_type = IFL_TYPE_ETHER_VLAN;
	EXPECT_EQ(ifl_get_phy_ifl(a), c);
	EXPECT_EQ(ifl_get_l2ifl(a), c);
	EXPECT_EQ(ifl_get_uifl(a), b);
	c->ifl_uifl_index = c->ifl_index;
	EXPECT_EQ(ifl_get_phy_ifl(a), c) << "its own underlying unit ends the chain";
	// A two-unit cycle is cut after a bounded number of steps.
	c->ifl_uifl_index = b->ifl_index;
	c->ifl_type = 0;
	fake::console.clear();
	ifl_t *end = ifl_get_phy_ifl(a);
	EXPECT_TRUE(end == b || end == c);
	EXPECT_NE(fake::console.find("too long"), std::string::npos);
	EXPECT_NE(ifl_get_l2ifl(a), nullptr);
	EXPECT_EQ(ifl_get_aeifl(a), nullptr);
	qvt_product_type = 21;
	uint32_t size = 1;
	EXPECT_EQ(ifl_get_stack_size(a, d, &size), 0);
	EXPECT_EQ(size, 8u);
	// Stacked counts.
	ifl_increment_uifl_count(b);
	ifl_increment_uifl_count(b);
	EXPECT_EQ(ifl_get_uifl_count(b), 2u);
	ifl_decrement_uifl_count(b);
	ifl_decrement_uifl_count(b);
	EXPECT_EQ(ifl_get_uifl_count(b), 0u);
	a->ifl_uifl_index = b->ifl_uifl_index = c->ifl_uifl_index = 0;
}

// The device flags a client may set: the narrower mask for a device with
// no shared uplink or one that owns it, the wider one otherwise and always
// on a replica engine.
TEST_F(Objs, SettableDeviceFlagsFollowTheUplinkOwner)
{
	ifd_t *d = attached_dev("xe-1/0/0");
	struct ifd_sul sul = {};
	// member: the device's chassis-member bit (chassis-local flag);
	// member1: the replication word of member 1.
	struct Row {
		bool has_sul;
		uint32_t su_flags;
		int replica;
		bool member, member1;
		uint32_t mask;
	} rows[] = {
	    {false, 0, 0, false, false, 0xe680af06}, {true, 0x1, 0, false, false, 0xe680af06},
	    {true, 0, 0, false, false, 0xe683af0f},  {true, 0x2, 0, false, false, 0xe683af0f},
	    {false, 0, 1, false, false, 0xe683af0f}, {true, 0x1, 1, false, false, 0xe683af0f},
	    // A non-owner on member 1 whose word is set: narrower.
	    {true, 0, 0, true, true, 0xe680af06},    {true, 0, 0, true, false, 0xe683af0f},
	    // Member 1's word says nothing of a member-0 device.
	    {true, 0, 0, false, true, 0xe683af0f},   {true, 0, 1, true, true, 0xe683af0f},
	};
	for (const Row &r : rows) {
		sul.su_flags = r.su_flags;
		d->ifd_sul = r.has_sul ? &sul : nullptr;
		d->ifd_kflags = r.member ? IFD_KF_CHASSIS_LOCAL : 0;
		qvt_kernel_caps[QVT_CAP_IS_REP0] = (uint8_t)r.replica;
		qvt_kernel_caps[QVT_CAP_IS_REP1] = r.member1 ? 1 : 0;
		EXPECT_EQ(ifd_canset_flags_get(d), r.mask) << r.has_sul << " " << r.su_flags << " "
							   << r.replica << " " << r.member << r.member1;
	}
	d->ifd_sul = nullptr;
	d->ifd_kflags = 0;
	qvt_kernel_caps[QVT_CAP_IS_REP0] = 0;
	qvt_kernel_caps[QVT_CAP_IS_REP1] = 0;
}

TEST_F(Objs, Predicates)
{
	struct Row {
		uint16_t port;
		uint8_t kflags;
		int agg_nh;
		int aggregate, container, demux, s802;
	} rows[] = {
	    {29, 0, 0, 1, 1, 0, 1},  {29, 0, 1, 1, 0, 0, 1},   {79, 0, 0, 1, 0, 0, 1},
	    {0, 0x10, 1, 1, 1, 0, 1}, {107, 0, 0, 0, 0, 1, 1}, {80, 0, 0, 0, 0, 0, 0},
	    {0, 0x08, 0, 0, 0, 0, 0},
	    // The other aggregate port types and their neighbours.
	    {104, 0, 0, 1, 1, 0, 1}, {162, 0, 0, 1, 1, 0, 1}, {104, 0, 1, 1, 0, 0, 1},
	    {162, 0, 1, 1, 0, 0, 1}, {79, 0, 1, 1, 0, 0, 1},  {103, 0, 0, 0, 0, 0, 1},
	    {105, 0, 0, 0, 0, 0, 1}, {161, 0, 0, 0, 0, 0, 1}, {163, 0, 0, 0, 0, 0, 1},
	    {28, 0, 0, 0, 0, 0, 1},  {30, 0, 0, 0, 0, 0, 1},  {78, 0, 0, 0, 0, 0, 1},
	    {80, 0, 0, 0, 0, 0, 0},  {106, 0, 0, 0, 0, 0, 1}, {108, 0, 0, 0, 0, 0, 1},
	};
	int n = 0;
	for (const Row &r : rows) {
		ifd_t *d = dev(("p" + std::to_string(n++)).c_str(), r.port);
		d->ifd_kflags = r.kflags;
		use_agg_nh = r.agg_nh;
		EXPECT_EQ(is_aggregate_ifd(d), r.aggregate) << r.port;
		EXPECT_EQ(is_container_ifd(d), r.container) << r.port << " " << r.agg_nh;
		EXPECT_EQ(ifd_is_demux(d), r.demux);
		EXPECT_EQ(is_802_filter_attached_to_ifd(d), r.s802);
	}
	use_agg_nh = 0;
	EXPECT_EQ(is_aggregate_ifd(nullptr), 0);
	for (int af : {43, 44, 45, 46, 49, 52, 59, 62, 72})
		EXPECT_TRUE(iff_ignore(af)) << af;
	EXPECT_FALSE(iff_ignore(2));
	EXPECT_TRUE(iff_af_is_container_link(45));
	use_agg_nh = 1;
	EXPECT_FALSE(iff_af_is_container_link(45));
	use_agg_nh = 0;

	struct Name {
		const char *name;
		int scope;
	} names[] = {{"fxp0", 1}, {"em1", 1}, {"bme0", 1}, {"vme", 1}, {"ge-0/0/0", 0}, {"vcp-0", 0}};
	for (const Name &nm : names)
		EXPECT_EQ(ifd_get_scope_from_name(nm.name), nm.scope) << nm.name;
	wek->wek_props->vc_flag = 1;
	wek->wek_props->vc_scope = 2;
	EXPECT_EQ(ifd_get_scope_from_name("vcp-0"), 2);

	// Private devices: none on an engine of type 0 without a chassis id.
	ifd_t *priv = dev("fxp1");
	EXPECT_EQ(ifd_check_if_private(priv), 0);
	qvt_re_type = 1;
	struct Priv {
		const char *name;
		uint16_t port;
		uint8_t slot, kflags;
		int want;
	} privs[] = {{"fxp1", 0, 255, 0, 1}, {"fxp1", 0, 255, 0x20, 2}, {"ge-1", 0, 3, 0, 0},
		     {"lo0", 0, 255, 0, 0},  {"gr-1", 0, 255, 0, 0},    {"x", 67, 255, 0, 0}};
	for (const Priv &p : privs) {
		strlcpy(priv->ifd_name, p.name, sizeof priv->ifd_name);
		priv->ifd_media.ifm_porttype = p.port;
		priv->ifd_media.ifm_slot = p.slot;
		priv->ifd_kflags = p.kflags;
		EXPECT_EQ(ifd_check_if_private(priv), p.want) << p.name;
	}
	// Port types that make a device public, typed from the text, and
	// their neighbours, which do not.
	priv->ifd_kflags = 0;
	priv->ifd_media.ifm_slot = 255;
	strlcpy(priv->ifd_name, "fxp1", sizeof priv->ifd_name);
	for (uint16_t port : {29, 79, 37, 67, 68, 80, 97, 104, 106, 107, 116, 126, 141, 142, 160, 162}) {
		priv->ifd_media.ifm_porttype = port;
		EXPECT_EQ(ifd_check_if_private(priv), 0) << port;
	}
	for (uint16_t port : {28, 30, 36, 38, 66, 69, 78, 81, 96, 98, 103, 105, 108, 115, 117, 125,
			      127, 140, 143, 159, 161, 163}) {
		priv->ifd_media.ifm_porttype = port;
		EXPECT_EQ(ifd_check_if_private(priv), 1) << port;
	}
	priv->ifd_media.ifm_porttype = 0;
	// Public names, whole or as prefixes.
	for (const char *name : {"lo0", "dsc", "gre", "pime", "pimd", "ipip", "dcfabric", "tap",
				 "ppe0", "ppd1", "lt-0/0/0", "ip-1/0/0", "gr-2/0/0"}) {
		strlcpy(priv->ifd_name, name, sizeof priv->ifd_name);
		EXPECT_EQ(ifd_check_if_private(priv), 0) << name;
	}
	for (const char *name : {"lo00", "dsc0", "tap0", "pimx", "pp0", "l", "i", "g"}) {
		strlcpy(priv->ifd_name, name, sizeof priv->ifd_name);
		EXPECT_EQ(ifd_check_if_private(priv), 1) << name;
	}
	// A private device attaches in the private area with private numbers.
	strlcpy(priv->ifd_name, "fxp1", sizeof priv->ifd_name);
	priv->ifd_media.ifm_porttype = 0;
	priv->ifd_media.ifm_slot = 255;
	ASSERT_EQ(ifd_attach(priv), 0);
	EXPECT_EQ(priv->ifd_kflags & IFD_KF_PRIVATE, IFD_KF_PRIVATE);
	EXPECT_EQ(priv->ifd_gen, 1u);
	ifl_t *pl = attached_unit(priv, 0);
	EXPECT_EQ(pl->ifl_kflags & IFL_KF_PRIVATE, IFL_KF_PRIVATE);

	// Units.
	ifd_t *ae = attached_dev("ae1", 29);
	ifl_t *l = attached_unit(ae, 4);
	EXPECT_TRUE(is_aggregate_ifl(l));
	EXPECT_TRUE(is_aggregate_ether_ifl(l));
	EXPECT_TRUE(ifl_can_span_fes(l));
	ae->ifd_agg_flags = 0x2;
	EXPECT_EQ(get_container_ifl_af(l), 52);
	EXPECT_EQ(get_container_ifl_af(nullptr), 59);
	ifd_t *pime = attached_dev("pime0", 67);
	ifl_t *pu = attached_unit(pime, 0);
	EXPECT_TRUE(is_pseudo_ifl(pu));
	iff_t *pf = fam(2);
	ASSERT_EQ(iff_attach(pu, pf), 0);
	EXPECT_TRUE(is_pime_interface(pf));
	struct ifl_redundancy red{};
	red.rd_status = 2;
	l->ifl_redundancy = &red;
	EXPECT_FALSE(ifl_redundancy_is_active(l));
	strlcpy(red.rd_name, "pime0", sizeof red.rd_name);
	red.rd_unit = 0;
	EXPECT_EQ(ifl_redundancy_get_working_status(l), 2);
	l->ifl_redundancy = nullptr;
	EXPECT_EQ(ifl_redundancy_get_working_status(l), 0);
	ASSERT_EQ(if_aggregatable_prefix_add("ge-"), 0);
	EXPECT_TRUE(is_aggregatable_if("ge-1/0/0", 8));
	EXPECT_FALSE(is_aggregatable_if("xe-1/0/0", 8));

	// Next hops.
	rnh_t nh{};
	nh.rnh_iff = pf;
	nh.rnh_type = RNH_UNICAST;
	EXPECT_EQ(rnh_net_get_slot_from_nh(&nh), 255) << "pseudo device, slot none";
	pime->ifd_media.ifm_slot = 4;
	EXPECT_EQ(rnh_net_get_slot_from_nh(&nh), 4);
	EXPECT_TRUE(if_nh_is_pfe(&nh));
	nh.rnh_type = RNH_LOCAL;
	EXPECT_FALSE(if_nh_is_pfe(&nh));
	// An indirect next hop on the same unit: the engine's unless it
	// forwards over a multiple-route next hop.
	struct rnhindr ind{};
	rnh_t fwd{};
	ind.rnhi_common.rnh_iff = pf;
	ind.rnhi_common.rnh_type = RNH_INDIRECT;
	ind.rnhi_nhs = &fwd;
	fwd.rnh_type = RNH_UNICAST;
	EXPECT_TRUE(if_nh_is_pfe(&ind.rnhi_common));
	fwd.rnh_type = RNH_MULTIRT;
	EXPECT_FALSE(if_nh_is_pfe(&ind.rnhi_common));
	EXPECT_EQ(rnh_net_get_slot_from_nh(nullptr), 255);
	qvt_product_type = 7;
	ae->ifd_media.ifm_card_type = 630;
	EXPECT_EQ(ifl_bypass_userspace_stats(l), 1);
	ae->ifd_media.ifm_card_type = 631;
	EXPECT_EQ(ifl_bypass_userspace_stats(l), 0);
}

TEST(IfTlv, WalkRows)
{
	fake::reset();
	struct Row {
		const char *what;
		std::vector<uint16_t> words; // type, len pairs and padding, as 16-bit words
		size_t len;
		int visited;
		bool ends_null;
	} rows[] = {
	    {"exact end", {1, 10, 0, 0, 0, 0}, 12, 1, true},
	    {"two", {1, 4, 2, 8, 0, 0}, 12, 2, true},
	    {"short", {1, 2, 0, 0}, 8, 0, false},
	    {"giant", {1, 40, 0, 0}, 8, 0, false},
	    {"stray 1", {1, 4, 0, 0}, 5, 1, false},
	    {"stray 3", {1, 4, 0, 0}, 7, 1, false},
	    {"last rounds past the end", {1, 4, 2, 5, 0, 0}, 9, 2, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<uint16_t> buf = r.words;
		void *cur = buf.data();
		size_t left = r.len;
		int n = 0;
		while (cur != nullptr && iftlv_getnext(nullptr, nullptr, &cur, &left) != nullptr)
			n++;
		EXPECT_EQ(n, r.visited);
		EXPECT_EQ(cur == nullptr, r.ends_null);
	}
	EXPECT_NE(fake::console.find("giant length TLV (NONE.0: TLV length 40"), std::string::npos);
}

TEST(IfTlv, ObjectIndexEntries)
{
	fake::reset();
	struct if_addi_entry in[3] = {{5, 4, 500}, {5, 3, 0}, {6, 70, 9}};
	uint8_t raw[64] = {};
	struct if_info_buf b = {raw, 0, IFINFO_UNUSED};
	EXPECT_EQ(if_info_obj_index(nullptr, 3, in, 0), 40u);
	EXPECT_EQ(if_info_obj_index(&b, 2, in, 0), 28u);
	EXPECT_EQ(b.ifi_type, IFINFO_TLVS);
	EXPECT_EQ(b.ifi_len, 28);
	// Length 28: two entries, then one of length 16 after it.
	EXPECT_EQ(if_info_obj_index(&b, 1, &in[2], 28), 16u);
	EXPECT_EQ(b.ifi_len, 44);
	struct if_addi_entry arr[IFD_ADDI_ENTRIES] = {};
	EXPECT_EQ(if_process_obj_index(&b, if_fill_obj_array, arr, sizeof arr), 0);
	EXPECT_EQ(arr[4].value, 500u);
	EXPECT_EQ(arr[3].kind, 5u) << "a zero value is not an empty entry";
	struct if_addi_entry one = {6, 70, 0};
	EXPECT_EQ(if_process_obj_index(&b, if_fill_single_obj_entry, &one, sizeof one), 0);
	EXPECT_EQ(one.value, 9u);
	struct if_info_buf wrong = {raw, 44, IFINFO_ELEMS};
	EXPECT_EQ(if_process_obj_index(&wrong, if_fill_obj_array, arr, sizeof arr), EINVAL);
	EXPECT_EQ(if_info_obj_index(&wrong, 1, in, 0), 0u);
	// The element form: the first entry past the array ends the copy.
	struct if_addi_entry elems[3] = {{5, 1, 1}, {5, 9, 2}, {5, 2, 3}};
	struct if_info_elem el = {IFTLV_OBJ_INDEX, elems, 3};
	struct if_addi_entry small[4] = {};
	if_fill_obj_array_idl(small, sizeof small, &el);
	EXPECT_EQ(small[1].value, 1u);
	EXPECT_EQ(small[2].value, 0u);
}

struct Opaque : ::testing::Test {
	struct rts_opaque_set *set = nullptr;
	void TearDown() override
	{
		if (set != nullptr)
			rts_opaque_info_delete(&set);
	}
	std::vector<uint32_t> tags()
	{
		std::vector<uint32_t> t;
		for (uint32_t i = 0; set && i < set->oi_count; i++)
			t.push_back(set->oi_entries[i].oe_tag);
		return t;
	}
};

TEST_F(Opaque, AddChangeDelete)
{
	fake::reset();
	char v1[] = "one", v2[] = "two", v2b[] = "TWO", v3[] = "three";
	struct rts_opaque_entry in[] = {{1, v1, 4}, {2, v2, 4}, {0, v3, 6}};
	EXPECT_EQ(rts_opaque_info_add(&set, in, 0), EINVAL);
	ASSERT_EQ(rts_opaque_info_add(&set, in, 3), 0);
	EXPECT_EQ(tags(), (std::vector<uint32_t>{1, 2})) << "a zero type is dropped";
	EXPECT_NE(set->oi_entries[0].oe_value, (void *)v1) << "values are copied";
	struct rts_opaque_entry chg[] = {{2, v2b, 4}, {3, v3, 6}};
	ASSERT_EQ(rts_opaque_info_change(&set, chg, 2), 0);
	EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3, 1}));
	EXPECT_STREQ((char *)set->oi_entries[0].oe_value, "TWO");
	ASSERT_EQ(rts_opaque_info_change(&set, nullptr, 0), 0);
	EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3, 1}));
	// Out of memory leaves the set as it was.
	fake::malloc_budget = 2;
	EXPECT_EQ(rts_opaque_info_change(&set, chg, 2), ENOMEM);
	fake::malloc_budget = -1;
	EXPECT_EQ(tags(), (std::vector<uint32_t>{2, 3, 1}));
	ASSERT_EQ(rts_opaque_info_delete(&set), 0);
	EXPECT_EQ(set, nullptr);
	EXPECT_EQ(rts_opaque_info_delete(&set), EINVAL);
}

// A change naming a tag without a value takes that tag out of the set;
// taking out the last one deletes the set.
TEST_F(Opaque, ChangeWithoutAValueDropsTheTag)
{
	fake::reset();
	char v1[] = "one", v2[] = "two", v3[] = "three";
	struct rts_opaque_entry in[] = {{1, v1, 4}, {2, v2, 4}};
	ASSERT_EQ(rts_opaque_info_add(&set, in, 2), 0);
	struct {
		const char *what;
		struct rts_opaque_entry chg[2];
		uint32_t n;
		std::vector<uint32_t> want;
	} rows[] = {
	    {"tag 1 named bare", {{1, nullptr, 0}}, 1, {2}},
	    {"a bare tag the set lacks", {{7, nullptr, 0}}, 1, {2}},
	    {"a new tag beside a bare one", {{3, v3, 6}, {2, nullptr, 0}}, 2, {3}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(rts_opaque_info_change(&set, r.chg, r.n), 0);
		EXPECT_EQ(tags(), r.want);
	}
	struct rts_opaque_entry last[] = {{3, nullptr, 0}};
	ASSERT_EQ(rts_opaque_info_change(&set, last, 1), 0);
	EXPECT_EQ(set, nullptr) << "an empty result deletes the set";
}

struct Watch {
	struct rnh_iff_nh nh{};
	int notified = 0;
};
std::vector<Watch *> notified;
void on_gone(rnh_t *nh)
{
	notified.push_back((Watch *)nh);
	((Watch *)nh)->notified++;
}

TEST_F(Objs, NextHopListsPerFamily)
{
	ifd_t *d = attached_dev("ge-8");
	ifl_t *l = attached_unit(d, 0);
	iff_t *f = fam(2);
	ASSERT_EQ(iff_attach(l, f), 0);
	Watch a, b;
	for (Watch *w : {&a, &b}) {
		w->nh.common.rnh_iff = f;
		w->nh.link.ril_notify = on_gone;
		ASSERT_EQ(rnh_iff_add_nh(&w->nh.common), 0);
	}
	EXPECT_NE(rnh_iff_find_list(l->ifl_index, 2), nullptr);
	rnh_iff_delete_nh(&a.nh.common);
	rnh_iff_delete_nh(&b.nh.common);
	EXPECT_EQ(rnh_iff_find_list(l->ifl_index, 2), nullptr) << "the empty list goes";
	ASSERT_EQ(rnh_iff_add_nh(&a.nh.common), 0);
	ASSERT_EQ(rnh_iff_add_nh(&b.nh.common), 0);
	notified.clear();
	iff_detach(f);
	EXPECT_EQ(a.notified, 1);
	EXPECT_EQ(b.notified, 1);
	EXPECT_EQ(rnh_iff_find_list(l->ifl_index, 2), nullptr);
	rnh_t none{};
	EXPECT_EQ(rnh_iff_add_nh(&none), EINVAL);
}

} // namespace
