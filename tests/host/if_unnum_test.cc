// Unnumbered families: binding and unbinding as traces of the family hooks
// (with the undo of every failing step), the donor bits, local host routes
// in the real IPv4 table, next hops tracked on a borrower and moved to the
// donor's primary address, the shared dependents, the interface-info
// records read back at their byte offsets, the configuration reader, and
// IPv4's handling of the layer's answers.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "idl/idl_gen.h"
#include "net/if/if_unnum.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/nhid.h"
#include "net/route/route.h"
#include "netrtsock/core/rtsock.h"
#include "netinet/in_var.h"
#include "rnh_fixture.h"
#include "sys/errno.h"

namespace {

// The hooks h_bind, h_unbind, h_add, h_del, h_deps, h_ins and h_rem append to this vector, so
// comparing it whole checks both which hooks ran and their order. SetUp empties it, and tests
// clear it between steps so that an expected trace covers a single operation.
std::vector<std::string> trace;
std::string fail_at;   // the hook that refuses ("bind", "add", "deps", "ins")
int fail_error = ENOMEM;

// Follows ifa_local_nh to its rnh_addr, so the address must already have a local next hop that
// carries a sockaddr_in. Unnum::addr() sets up both links.
std::string dotted(const ifa_t *a)
{
	const uint8_t *p = ((const struct sockaddr_in *)a->ifa_local_nh->rnh_addr)->sin_addr;
	return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) +
	       "." + std::to_string(p[3]);
}

// The call is recorded before the refusal is decided, so a refusing hook appears in the trace as
// the last step before the undo begins.
int h_bind(iff_t *, iff_t *)
{
	trace.push_back("bind");
	return fail_at == "bind" ? fail_error : 0;
}
void h_unbind(iff_t *, iff_t *) { trace.push_back("unbind"); }
// The " first" suffix shows the flag the layer passes: the traces expect it for addresses walked
// while the donor gets its first borrower, and expect it missing for an address announced later.
int h_add(iff_t *, ifa_t *a, int first)
{
	trace.push_back("add " + dotted(a) + (first ? " first" : ""));
	return fail_at == "add " + dotted(a) ? fail_error : 0;
}
// Returns 0 regardless of fail_at, so undo and unbind sequences run through to their end in these
// tests.
int h_del(iff_t *, ifa_t *a)
{
	trace.push_back("del " + dotted(a));
	return 0;
}
// Next hops in the order the layer handed them to the family's clean-up hook. They are kept apart
// from the trace so that tests can compare pointers; SetUp empties the vector.
std::vector<rnh_t *> cleaned;
void h_cleanup(rnh_t *nh) { cleaned.push_back(nh); }
// The real table is created before the refusal is reported, so a refused "deps" leaves the layer
// undoing a bind whose donor record has already been through table creation.
int h_deps(struct iff_donor *d)
{
	trace.push_back("deps");
	int e = unnum_create_donor_ifa_dependents_table(d);
	return fail_at == "deps" ? fail_error : e;
}
// "ins" refuses before the real insert and leaves *flag alone, so there is no dependent to take
// back and the expected undo has no "rem". "ins after" lets the insert run first, so that its
// effect must be undone.
int h_ins(struct iff_donor *d, iff_t *b, int *flag)
{
	trace.push_back("ins");
	if (fail_at == "ins")
		return fail_error;
	int e = donor_ifa_dependent_table_insert(d, b, flag);
	// "ins after": the dependent is recorded, then the hook refuses.
	return fail_at == "ins after" ? fail_error : e;
}
void h_rem(struct iff_donor *d, iff_t *b)
{
	trace.push_back("rem");
	donor_ifa_dependent_table_remove(d, b);
}

// The initialisers are positional and must follow the field order of unnum_af_callbacks. The two
// null slots are hooks these tests do without, except that RouteStateFollowsTheBorrower fills
// uc_change_state in a copy.
const struct unnum_af_callbacks recording = {h_bind, h_unbind, h_add, h_del, h_cleanup, nullptr,
					     nullptr, h_deps, h_ins, h_rem};

// The three parts point at one another (ifa to nh, nh to sin), so an Addr must not be moved or
// copied once addr() has linked it. Units therefore hold them through unique_ptr.
struct Addr {
	rnh_t nh{};
	struct sockaddr_in sin{};
	ifa_t ifa{};
};

// One logical unit with a single family. The index tables and the next hops keep raw pointers to
// ifl and iff, so a Unit stays at one heap address and must leave the tables before it is
// destroyed.
struct Unit {
	ifd_t *dev;
	ifl_t ifl{};
	iff_t iff{};
	std::vector<std::unique_ptr<Addr>> addrs;
};

// Fixture that installs the recording hooks for family 2 and builds units, borrowers and addresses
// by hand. The helpers only prepare structures; binding, unbinding and address notices are left to
// the tests, which call the layer themselves.
struct Unnum : rnhfix::State {
	struct unnum_af_callbacks saved[2];
	ifd_t dev_a{}, dev_b{};
	std::vector<std::unique_ptr<Unit>> units;
	int saved_level;

	void SetUp() override
	{
		rnhfix::State::SetUp();
		// The hook table is global, so it is copied before the recording hooks go in. With these
		// two steps swapped, TearDown would restore the recording hooks and later tests would run
		// with them.
		memcpy(saved, unnum_af_callbacks, sizeof saved);
		iff_unnum_af_register_cb(&recording, 2);
		trace.clear();
		cleaned.clear();
		fail_at.clear();
		fail_error = ENOMEM;
		strcpy(dev_a.ifd_name, "ge-0/0/1");
		dev_a.ifd_index = 41;
		strcpy(dev_b.ifd_name, "ge-0/0/2");
		dev_b.ifd_index = 42;
		saved_level = configured_log_level;
		// Several tests look for messages in fake::console, so the level is raised here for the
		// length of the test and the earlier one put back in TearDown.
		configured_log_level = LOG_DEBUG;
		fake::console.clear();
	}
	void TearDown() override
	{
		// The index tables hold raw pointers into the units, so both entries go before the units
		// are destroyed. Borrower records are freed here without unbinding, which is why tests
		// detach what they attached before they end.
		for (auto &u : units) {
			itable32_remove(iftable[0], u->ifl.ifl_index);
			itable32_remove(iftable[u->iff.iff_af], u->ifl.ifl_index);
			iff_unnum_borrower_free(&u->iff);
		}
		memcpy(unnum_af_callbacks, saved, sizeof saved);
		configured_log_level = saved_level;
		rnhfix::State::TearDown();
	}

	// Registers the unit twice under one index: the ifl_t in iftable[0] and the iff_t in the table
	// of its family. Both inserts must succeed, so units that exist together need different
	// indexes.
	Unit *unit(ifd_t *dev, uint32_t subunit, uint32_t index, uint8_t af = 2)
	{
		units.push_back(std::make_unique<Unit>());
		Unit *u = units.back().get();
		u->dev = dev;
		u->ifl.ifl_dev = dev;
		u->ifl.ifl_subunit = subunit;
		u->ifl.ifl_index = index;
		u->iff.iff_ifl = &u->ifl;
		u->iff.iff_af = af;
		EXPECT_EQ(itable32_insert(iftable[0], &u->ifl, index), 0);
		EXPECT_EQ(itable32_insert(iftable[af], &u->iff, index), 0);
		return u;
	}
	// Marks the family unnumbered and gives it a record naming the donor by index, but does not
	// bind it. The donor need not exist at this point: index 999 is accepted here, and
	// iff_unnum_attach refuses it later.
	Unit *borrower(ifd_t *dev, uint32_t subunit, uint32_t index, uint32_t donor)
	{
		Unit *u = unit(dev, subunit, index);
		u->iff.iff_flags |= IFF_F_UNNUMBERED;
		EXPECT_EQ(iff_unnum_borrower_alloc(&u->iff, donor, 1), 0);
		return u;
	}
	// Appends at the tail, so list order, and with it the order of the per-address hooks, is the
	// order of the calls. The first address becomes the primary and gets the current-primary mark.
	// The layer is not told: an address added after a bind needs its own iff_unnum_donor_ifa_op
	// call.
	ifa_t *addr(Unit *u, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t plen = 32)
	{
		u->addrs.push_back(std::make_unique<Addr>());
		Addr *x = u->addrs.back().get();
		x->sin = {16, 2, 0, {a, b, c, d}, {}};
		x->nh.rnh_type = RNH_LOCAL;
		x->nh.rnh_addr = (struct sockaddr *)&x->sin;
		x->nh.rnh_iff = &u->iff;
		x->ifa.ifa_local_nh = &x->nh;
		x->ifa.ifa_iff = &u->iff;
		x->ifa.ifa_plen = plen;
		// Walking the link rather than the node lets the same store serve an empty list, where it
		// sets iff_ifas itself, and a longer one, where it sets the last ifa_next.
		ifa_t **l = &u->iff.iff_ifas;
		while (*l != nullptr)
			l = &(*l)->ifa_next;
		*l = &x->ifa;
		if (u->iff.iff_primary_ifa == nullptr) {
			u->iff.iff_primary_ifa = &x->ifa;
			x->ifa.ifa_flags |= IFAF_CURRENT_PRIMARY;
		}
		return &x->ifa;
	}
	rtb_t *table() { return rt_table_get(2, 0); }
	// Host routes of an address: their types, in list order.
	std::vector<int> host_routes(const uint8_t *a)
	{
		// rn_find looks for the exact /32 entry, and further routes to the same prefix hang off
		// rt_next. An address without a host route gives an empty vector, so one comparison covers
		// presence, type and duplicates.
		std::vector<int> types;
		rtentry_t *r = rtb_rn_ops(table())->rn_find(table(), 32, a, 0, 0, 0, 0);
		for (; r != nullptr; r = r->rt_next)
			types.push_back(r->rt_type);
		return types;
	}
	std::vector<int> host_routes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
	{
		const uint8_t k[4] = {a, b, c, d};
		return host_routes(k);
	}
};

using Trace = std::vector<std::string>;

// The rows show how the low scope bits combine: 0x1 is set while there is a borrower at all, 0x2
// while the own unit borrows and 0x4 while another unit does. Own unit alone gives 0x3, both give
// 0x7, the other unit alone gives 0x5.
TEST_F(Unnum, DonorBitsFollowTheBorrowers)
{
	ASSERT_NE(table(), nullptr);
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	// Lending to its own unit: the family binds to itself (as a family
	// of host addresses does).
	ASSERT_EQ(iff_unnum_borrower_alloc(&d->iff, 100, 0), 0);
	Unit *other = borrower(&dev_b, 3, 103, 100);
	struct {
		const char *what;
		iff_t *iff;
		bool bind;
		uint8_t bits;
		uint32_t count;
	} steps[] = {
	    {"own unit binds", &d->iff, true, 0x3, 1},
	    {"another unit binds", &other->iff, true, 0x7, 2},
	    {"the other unbinds with two borrowers", &other->iff, false, 0x3, 1},
	    {"the other binds again", &other->iff, true, 0x7, 2},
	    {"own unit unbinds", &d->iff, false, 0x5, 1},
	    {"the last unbinds", &other->iff, false, 0x0, 0},
	};
	// The rows build on each other, so their order matters: each expected count and bit set is the
	// state left by the rows before plus this step. The donor record disappears with the last
	// borrower, hence the null check that stands for a count of 0.
	for (auto &s : steps) {
		ASSERT_EQ(s.bind ? iff_unnum_attach(s.iff, iff_unnum_handle_donor_ifa_update)
				 : iff_unnum_detach(s.iff),
			  0)
		    << s.what;
		EXPECT_EQ(d->iff.iff_scope & 0x7, s.bits) << s.what;
		struct iff_donor *rec = iff_unnum_donor_find(&d->iff);
		EXPECT_EQ(rec != nullptr ? rec->donor_count : 0u, s.count) << s.what;
		EXPECT_EQ(iff_is_unnum_donor(&d->iff), s.count != 0) << s.what;
	}
	// The scope bits above the donor bits are never touched.
	d->iff.iff_scope = 0x70;
	// Binding another unit adds 0x5 to the 0x70 already there, giving 0x75, and unbinding takes
	// away just those bits again.
	ASSERT_EQ(iff_unnum_attach(&other->iff, nullptr), 0);
	EXPECT_EQ(d->iff.iff_scope, 0x75);
	ASSERT_EQ(iff_unnum_detach(&other->iff), 0);
	EXPECT_EQ(d->iff.iff_scope, 0x70);
}

TEST_F(Unnum, FirstBindAddsLocalRoutesAndCallsTheHooksPerAddress)
{
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	ifa_t *second = addr(d, 10, 0, 1, 1);
	Unit *b1 = borrower(&dev_b, 1, 101, 100);
	Unit *b2 = borrower(&dev_b, 2, 102, 100);
	ASSERT_EQ(iff_unnum_attach(&b1->iff, iff_unnum_handle_donor_ifa_update), 0);
	// The dependents table comes first, then the addresses in list order, and only then the
	// borrower's own bind and its entry in the table. The undo tests rely on this order.
	EXPECT_EQ(trace, (Trace{"deps", "add 10.0.0.1 first", "add 10.0.1.1 first", "bind", "ins"}));
	EXPECT_EQ(host_routes(10, 0, 0, 1), (std::vector<int>{9}));
	EXPECT_EQ(host_routes(10, 0, 1, 1), (std::vector<int>{9}));
	EXPECT_EQ(iff_unnum_donor_find(&d->iff)->donor_local_rt, 1);
	// A second borrower only binds.
	trace.clear();
	ASSERT_EQ(iff_unnum_attach(&b2->iff, iff_unnum_handle_donor_ifa_update), 0);
	// The donor's addresses and their routes are set up once, so the second borrower causes no
	// "deps" or "add" entries.
	EXPECT_EQ(trace, (Trace{"bind", "ins"}));
	// An address added later reaches both borrowers and gets its route; a
	// down address a down-typed one.
	trace.clear();
	// addr() only links the address into the donor's list. The op 1 call below is what makes the
	// layer add the route, and the 0x4 flag must be set before it, since it makes the route type
	// 12 instead of 9.
	ifa_t *third = addr(d, 10, 0, 2, 1);
	third->ifa_flags |= 0x4;
	EXPECT_EQ(iff_unnum_donor_ifa_op(1, &d->iff, third), 0);
	// There is one entry although two borrowers are bound: the add hook runs per donor address,
	// not per borrower.
	EXPECT_EQ(trace, (Trace{"add 10.0.2.1"}));
	EXPECT_EQ(host_routes(10, 0, 2, 1), (std::vector<int>{12}));
	trace.clear();
	// Op 3 announces a deletion: the hook runs and the host route goes, but the address itself
	// stays linked in the donor's list, because unlinking it is the caller's business.
	EXPECT_EQ(iff_unnum_donor_ifa_op(3, &d->iff, second), 0);
	EXPECT_EQ(trace, (Trace{"del 10.0.1.1"}));
	EXPECT_TRUE(host_routes(10, 0, 1, 1).empty());
	EXPECT_EQ(iff_unnum_donor_ifa_op(4, &d->iff, second), EOPNOTSUPP);
	// The last unbind takes every route of the layer and the record.
	trace.clear();
	ASSERT_EQ(iff_unnum_detach(&b1->iff), 0);
	ASSERT_EQ(iff_unnum_detach(&b2->iff), 0);
	EXPECT_EQ(trace, (Trace{"unbind", "rem", "unbind", "rem", "del 10.0.0.1", "del 10.0.1.1",
				"del 10.0.2.1"}));
	EXPECT_TRUE(host_routes(10, 0, 0, 1).empty());
	EXPECT_TRUE(host_routes(10, 0, 2, 1).empty());
	EXPECT_EQ(iff_unnum_donor_find(&d->iff), nullptr);
	EXPECT_EQ(iff_unnum_detach(&b1->iff), EINVAL) << "no donor any more";
}

TEST_F(Unnum, AFamilysOwnLocalRouteIsNeitherDoubledNorTaken)
{
	Unit *d = unit(&dev_a, 0, 100);
	ifa_t *a = addr(d, 10, 0, 0, 1);
	addr(d, 10, 0, 1, 1);
	const uint8_t k[4] = {10, 0, 0, 1};
	rtentry_t *mine = rt_add(table(), 32, k, 0, RTT_IF, 100, 0, a->ifa_local_nh, nullptr);
	ASSERT_NE(mine, nullptr);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	EXPECT_EQ(host_routes(10, 0, 0, 1), (std::vector<int>{RTT_IF}));
	EXPECT_EQ(host_routes(10, 0, 1, 1), (std::vector<int>{9}));
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
	EXPECT_EQ(host_routes(10, 0, 0, 1), (std::vector<int>{RTT_IF})) << "the family's route stays";
	EXPECT_TRUE(host_routes(10, 0, 1, 1).empty());
	// The layer left this route in place, so the test that added it takes it out.
	rt_delete(table(), mine);
}

TEST_F(Unnum, AFailedFirstBindUndoesEveryStep)
{
	struct {
		const char *fail;
		Trace calls;
	} rows[] = {
	    {"deps", {"deps"}},
	    {"add 10.0.1.1",
	     {"deps", "add 10.0.0.1 first", "add 10.0.1.1 first", "del 10.0.0.1"}},
	    {"bind",
	     {"deps", "add 10.0.0.1 first", "add 10.0.1.1 first", "bind", "del 10.0.0.1",
	      "del 10.0.1.1"}},
	    {"ins",
	     {"deps", "add 10.0.0.1 first", "add 10.0.1.1 first", "bind", "ins", "unbind",
	      "del 10.0.0.1", "del 10.0.1.1"}},
	};
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	addr(d, 10, 0, 1, 1);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	// The same donor and borrower serve every row, so each row also proves that the one before
	// left nothing behind. A surviving donor record would turn the next attempt into a later bind,
	// and its trace would lack "deps" and the adds.
	for (auto &r : rows) {
		trace.clear();
		fail_at = r.fail;
		EXPECT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), ENOMEM)
		    << r.fail;
		EXPECT_EQ(trace, r.calls) << r.fail;
		EXPECT_TRUE(host_routes(10, 0, 0, 1).empty()) << r.fail;
		EXPECT_TRUE(host_routes(10, 0, 1, 1).empty()) << r.fail;
		EXPECT_EQ(iff_unnum_donor_find(&d->iff), nullptr) << r.fail;
		EXPECT_EQ(d->iff.iff_scope & 0x7, 0) << r.fail;
	}
	// Refused on a later bind, the donor keeps its first borrower.
	fail_at.clear();
	Unit *b2 = borrower(&dev_b, 2, 102, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	trace.clear();
	fail_at = "ins";
	EXPECT_EQ(iff_unnum_attach(&b2->iff, iff_unnum_handle_donor_ifa_update), ENOMEM);
	// The undo stops at this borrower's own steps. The addresses and routes belong to the donor as
	// long as its first borrower is bound, so no "del" may appear here.
	EXPECT_EQ(trace, (Trace{"bind", "ins", "unbind"}));
	ASSERT_NE(iff_unnum_donor_find(&d->iff), nullptr);
	EXPECT_EQ(iff_unnum_donor_find(&d->iff)->donor_count, 1u);
	EXPECT_EQ(d->iff.iff_scope & 0x7, 0x5);
	EXPECT_EQ(host_routes(10, 0, 0, 1), (std::vector<int>{9}));
	fail_at.clear();
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

// The error tells how far a request got: EINVAL for a family, donor unit or binding that does not
// qualify, ENOENT when the donor looks valid but the record behind it is not found. Family 3,
// which the layer does not handle, even panics in the address notice and in hook registration.
TEST_F(Unnum, BindAndUnbindRefusals)
{
	Unit *d = unit(&dev_a, 0, 100);
	Unit *v6 = unit(&dev_a, 1, 150, 28);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	Unit *lost = borrower(&dev_b, 2, 102, 999);
	Unit *odd = unit(&dev_b, 4, 104, 3);
	EXPECT_EQ(iff_unnum_attach(nullptr, nullptr), EINVAL);
	EXPECT_EQ(iff_unnum_attach(&odd->iff, nullptr), EINVAL) << "family 3";
	EXPECT_EQ(iff_unnum_attach(&lost->iff, nullptr), EINVAL) << "no donor unit";
	Unit *plain = unit(&dev_b, 5, 105);
	EXPECT_EQ(iff_unnum_attach(&plain->iff, nullptr), EINVAL) << "no borrower record";
	EXPECT_EQ(iff_unnum_detach(&b->iff), EINVAL) << "the donor is no donor yet";
	EXPECT_EQ(iff_unnum_detach(&odd->iff), EINVAL);
	// A donor bit without its record.
	d->iff.iff_scope |= IFF_UNNUM_DONOR;
	// With the bit set by hand the check for a donor passes and the search for its record fails,
	// so the result changes from the EINVAL seen above to ENOENT. The bit is cleared afterwards so
	// that the later binds start from a clean scope.
	EXPECT_EQ(iff_unnum_detach(&b->iff), ENOENT);
	d->iff.iff_scope = 0;
	EXPECT_EQ(iff_unnum_donor_ifa_op(1, &v6->iff, nullptr), ENOENT)
	    << "family 28 without borrowers";
	EXPECT_THROW(iff_unnum_donor_ifa_op(1, &odd->iff, nullptr), fake::Panic);
	EXPECT_THROW(iff_unnum_af_register_cb(&recording, 3), fake::Panic);
	// Binding the same borrower twice is refused and undone; a family the
	// donor does not lend to cannot unbind.
	ASSERT_EQ(iff_unnum_attach(&b->iff, nullptr), 0);
	// Its donor is a real donor by now, but this family was not bound to it. The unbind must be
	// refused before any hook runs, or the bound borrower's state would be disturbed.
	Unit *unbound = borrower(&dev_b, 6, 106, 100);
	trace.clear();
	EXPECT_EQ(iff_unnum_detach(&unbound->iff), ENOENT);
	EXPECT_TRUE(trace.empty());
	EXPECT_EQ(d->iff.iff_scope & 0x7, 0x5);
	trace.clear();
	EXPECT_NE(iff_unnum_attach(&b->iff, nullptr), 0);
	// The duplicate is noticed only after the bind and insert hooks have run, so both are undone.
	// The count stays at 1 and the first binding survives, as the detach below confirms.
	EXPECT_EQ(trace, (Trace{"bind", "ins", "unbind", "rem"}));
	EXPECT_EQ(iff_unnum_donor_find(&d->iff)->donor_count, 1u);
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

// Next hops of a borrower, registered under their indexes.
struct Hops {
	// The next-hop registry and the borrower's table keep raw pointers, so each next hop is
	// allocated on its own and stays put when the vector grows.
	std::vector<std::unique_ptr<rnh_t>> nhs;
	rnh_t *make(uint32_t index, ifa_t *src)
	{
		nhs.push_back(std::make_unique<rnh_t>());
		rnh_t *nh = nhs.back().get();
		nh->rnh_index = index;
		// rnh_ll holds the source address a next hop uses. Tests compare it to see whether the
		// layer moved the next hop to another address.
		nh->rnh_ll = src;
		nh->rnh_type = RNH_UNICAST;
		EXPECT_EQ(nhid_insert_idx(nh, index), 0);
		return nh;
	}
	~Hops()
	{
		// Runs before the vector releases the next hops, so the registry drops its pointers while
		// they are still valid. It also frees the indexes, which lets a loop reuse 1100 in each
		// round.
		for (auto &n : nhs)
			nhid_remove_idx(n->rnh_index);
	}
};

TEST_F(Unnum, TrackedNextHopsByIndex)
{
	Unit *d = unit(&dev_a, 0, 100);
	ifa_t *a = addr(d, 10, 0, 0, 1);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	Hops h;
	rnh_t *n1 = h.make(1500, a), *n2 = h.make(1200, a), *n3 = h.make(1800, a);
	EXPECT_EQ(iff_unnum_nh_table_op(&b->iff, 1, n1), 0) << "unbound: nothing tracked";
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	// Op 1 tracks a next hop, 2 looks it up and 3 removes it; 0 and 4 are refused. The rows run in
	// order: n2 is added, found and removed, then missed by both lookup and removal, and finally
	// added again, so three next hops are tracked at the end.
	struct {
		int op;
		rnh_t *nh;
		int result;
	} rows[] = {
	    {1, n1, 0}, {1, n1, EEXIST}, {1, n2, 0}, {1, n3, 0}, {2, n2, 0}, {3, n2, 0},
	    {2, n2, ENOENT}, {3, n2, ENOENT}, {1, n2, 0}, {4, n2, EOPNOTSUPP}, {0, n2, EOPNOTSUPP},
	};
	for (auto &r : rows)
		EXPECT_EQ(iff_unnum_nh_table_op(&b->iff, r.op, r.nh), r.result)
		    << "op " << r.op << " index " << r.nh->rnh_index;
	std::vector<uint32_t> walked;
	// The key starts at 0 and is moved on by each call in mode 5, so the loop ends with null after
	// the last entry. Insertion was 1500, 1200, 1800, yet the walk returns them by rising index.
	// Mode 4 wants an exact match, so 1501 finds nothing.
	uint32_t key = 0;
	while (rnh_t *nh = iff_unnum_rnh_retrieve(&b->iff, &key, 5))
		walked.push_back(nh->rnh_index);
	EXPECT_EQ(walked, (std::vector<uint32_t>{1200, 1500, 1800}));
	key = 1500;
	EXPECT_EQ(iff_unnum_rnh_retrieve(&b->iff, &key, 4), n1);
	key = 1501;
	EXPECT_EQ(iff_unnum_rnh_retrieve(&b->iff, &key, 4), nullptr);
	EXPECT_THROW(iff_unnum_rnh_retrieve(&b->iff, &key, 6), fake::Panic);
	// The clean-up hands each to the family, then forgets them.
	EXPECT_EQ(iff_unnum_cleanup_nhs_table(&b->iff), 0);
	// The hand-over follows index order (1200, 1500, 1800), not the order in which the next hops
	// were tracked.
	EXPECT_EQ(cleaned, (std::vector<rnh_t *>{n2, n1, n3}));
	EXPECT_EQ(iff_unnum_nh_table_op(&b->iff, 2, n1), ENOENT);
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

TEST_F(Unnum, NextHopsFollowTheDonorsPrimaryAddress)
{
	Unit *d = unit(&dev_a, 0, 100);
	ifa_t *primary = addr(d, 10, 0, 0, 1);
	ifa_t *host = addr(d, 10, 0, 0, 2);
	ifa_t *subnet = addr(d, 10, 0, 1, 1, 24);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	Hops h;
	rnh_t *on_host = h.make(1100, host), *on_subnet = h.make(1101, subnet);
	rnh_t *on_primary = h.make(1102, primary);
	for (rnh_t *nh : {on_host, on_subnet, on_primary})
		ASSERT_EQ(iff_unnum_nh_table_op(&b->iff, 1, nh), 0);
	// A change of a host address moves its next hops to the primary.
	EXPECT_EQ(iff_unnum_donor_ifa_op(2, &d->iff, host), 0);
	EXPECT_EQ(on_host->rnh_ll, primary);
	EXPECT_EQ(on_subnet->rnh_ll, subnet) << "not a host-length address";
	// Deleting the subnet address drops the next hops that used it.
	EXPECT_EQ(iff_unnum_donor_ifa_op(3, &d->iff, subnet), 0);
	// Only the next hop whose source was deleted goes to the clean-up hook and out of the
	// borrower's table; on_primary is still found below.
	EXPECT_EQ(cleaned, (std::vector<rnh_t *>{on_subnet}));
	EXPECT_EQ(iff_unnum_nh_table_op(&b->iff, 2, on_subnet), ENOENT);
	EXPECT_EQ(iff_unnum_nh_table_op(&b->iff, 2, on_primary), 0);
	// A primary without the current-primary mark is a broken invariant.
	on_host->rnh_ll = host;
	// on_host has just been pointed back at the host address, so this change again has a next hop
	// to move. The move needs the primary to carry the mark and panics without it; the mark is put
	// back before the clean-up and unbind.
	primary->ifa_flags &= (uint16_t)~IFAF_CURRENT_PRIMARY;
	EXPECT_THROW(iff_unnum_donor_ifa_op(2, &d->iff, host), fake::Panic);
	primary->ifa_flags |= IFAF_CURRENT_PRIMARY;
	iff_unnum_cleanup_nhs_table(&b->iff);
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

TEST_F(Unnum, ALoopbackPrimaryIsNeverTaken)
{
	struct {
		uint8_t first;
		uint16_t plen;
		bool moved;
	} rows[] = {{127, 8, false}, {127, 32, false}, {127, 7, true}, {10, 8, true}};
	for (auto &r : rows) {
		Unit *d = unit(&dev_a, 0, 100);
		ifa_t *primary = addr(d, r.first, 0, 0, 1, r.plen);
		ifa_t *host = addr(d, 10, 0, 0, 2);
		Hops h;
		rnh_t *nh = h.make(1100, host);
		EXPECT_EQ(iff_unnum_update_rnh(&d->iff, nh), r.moved ? 1 : 0) << (int)r.first << "/" << r.plen;
		EXPECT_EQ(nh->rnh_ll, r.moved ? primary : host);
		// The result says whether this call changed the source. A second call returns 0 in both
		// cases: after a move rnh_ll already is the primary, and a loopback primary is refused
		// again.
		EXPECT_EQ(iff_unnum_update_rnh(&d->iff, nh), 0) << "already there or not moving";
		// The next row reuses index 100, and TearDown cleans up only units still in the vector, so
		// both table entries must go before pop_back destroys the unit.
		itable32_remove(iftable[0], 100);
		itable32_remove(iftable[2], 100);
		units.pop_back();
	}
}

TEST_F(Unnum, LosingThePreferredSourceDropsItsNextHops)
{
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	ifa_t *pref = addr(d, 10, 0, 0, 9);
	Unit *b = borrower(&dev_b, 4, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_donor_ifa = pref;
	EXPECT_EQ(iff_primary_addr(&b->iff), pref);
	Hops h;
	rnh_t *x = h.make(1300, pref), *y = h.make(1301, pref);
	iff_unnum_nh_table_op(&b->iff, 1, x);
	iff_unnum_nh_table_op(&b->iff, 1, y);
	// Another address's change leaves a borrower with its own source.
	ifa_t *other = addr(d, 10, 0, 0, 5);
	// The changed address has length 32, which would move next hops to the primary, but this
	// borrower has a preferred source of its own and its next hops stay on it.
	EXPECT_EQ(iff_unnum_donor_ifa_op(2, &d->iff, other), 0);
	EXPECT_EQ(x->rnh_ll, pref);
	trace.clear();
	// EINVAL reports the lost preferred source, not a skipped operation: the hook has run, both
	// next hops are cleaned up, and the preference is cleared so that the borrower falls back to
	// the donor's primary.
	EXPECT_EQ(iff_unnum_donor_ifa_op(3, &d->iff, pref), EINVAL);
	EXPECT_EQ(trace, (Trace{"del 10.0.0.9"}));
	EXPECT_EQ(cleaned, (std::vector<rnh_t *>{x, y}));
	EXPECT_NE(fake::console.find("iff_unnum_handle_donor_ifa_update: deletion of address on "
				     "donor IFL ge-0/0/1.0 has resulted in the removal of preferred "
				     "source address on borrower IFL ge-0/0/2.4\n"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(((struct iff_unnum *)b->iff.iff_unnum)->iff_un_donor_ifa, nullptr);
	EXPECT_EQ(iff_primary_addr(&b->iff), d->iff.iff_primary_ifa) << "the donor's primary";
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

TEST_F(Unnum, DependentsShareDeviceEntries)
{
	Unit *d = unit(&dev_a, 0, 100);
	ifd_t per_unit{};
	strcpy(per_unit.ifd_name, "ge-0/0/3");
	per_unit.ifd_index = 43;
	// This port type makes units of the device get a dependent entry each, where the units of
	// dev_b share one entry for their device.
	per_unit.ifd_media.ifm_porttype = 80;
	Unit *b1 = borrower(&dev_b, 1, 101, 100), *b2 = borrower(&dev_b, 2, 102, 100);
	Unit *p1 = borrower(&per_unit, 1, 111, 100), *p2 = borrower(&per_unit, 2, 112, 100);
	for (Unit *u : {b1, b2, p1, p2})
		ASSERT_EQ(iff_unnum_attach(&u->iff, iff_unnum_handle_donor_ifa_update), 0);
	struct iff_donor *rec = iff_unnum_donor_find(&d->iff);
	ASSERT_NE(rec, nullptr);
	// A shared entry is keyed by the device index, 42 here, and a unit entry by the unit index
	// shifted left by 16, so unit 111 has key 7274496. Both kinds live in one table, and the shift
	// keeps small device indexes apart from unit keys.
	uint64_t k = dev_b.ifd_index;
	auto *shared = (struct unnum_donor_ifa_dep_entry *)itable48_lookup(rec->donor_dependents, &k);
	ASSERT_NE(shared, nullptr);
	EXPECT_EQ(shared->dep_kind, 1u);
	EXPECT_EQ(shared->dep_obj, &dev_b);
	// b1 and b2 sit on the same device, so they count as two uses of one entry. The entry must
	// outlive the first of them to unbind and go with the second, after which the shared pointer
	// must not be followed.
	EXPECT_EQ(shared->dep_use, 2u);
	for (uint32_t idx : {111u, 112u}) {
		uint64_t uk = (uint64_t)idx << 16;
		auto *e = (struct unnum_donor_ifa_dep_entry *)itable48_lookup(rec->donor_dependents, &uk);
		ASSERT_NE(e, nullptr) << idx;
		EXPECT_EQ(e->dep_kind, 2u);
	}
	ASSERT_EQ(iff_unnum_detach(&b1->iff), 0);
	EXPECT_EQ(shared->dep_use, 1u);
	ASSERT_EQ(iff_unnum_detach(&p1->iff), 0);
	uint64_t uk = (uint64_t)111 << 16;
	EXPECT_EQ(itable48_lookup(rec->donor_dependents, &uk), nullptr);
	ASSERT_EQ(iff_unnum_detach(&b2->iff), 0);
	EXPECT_EQ(itable48_lookup(rec->donor_dependents, &k), nullptr);
	// These direct calls need a live donor record. p2 is still bound, so the count has not reached
	// zero and rec remains valid until the last detach.
	EXPECT_EQ(donor_ifa_dependent_table_remove(rec, &b2->iff), ENOENT) << "device entry gone";
	EXPECT_EQ(donor_ifa_dependent_table_remove(rec, &p1->iff), 0) << "unit entry: no error";
	EXPECT_EQ(donor_ifa_dependent_table_remove(nullptr, &p1->iff), -1);
	int flag = 7;
	EXPECT_EQ(donor_ifa_dependent_table_insert(rec, nullptr, &flag), EINVAL);
	ASSERT_EQ(iff_unnum_detach(&p2->iff), 0);
}

// A dependent hook that records and then refuses: the failed bind takes
// the recorded dependent back, leaving the shared device entry as it was.
TEST_F(Unnum, RefusedBindTakesItsRecordedDependentBack)
{
	Unit *d = unit(&dev_a, 0, 100);
	Unit *b1 = borrower(&dev_b, 1, 101, 100), *b2 = borrower(&dev_b, 2, 102, 100);
	ASSERT_EQ(iff_unnum_attach(&b1->iff, iff_unnum_handle_donor_ifa_update), 0);
	struct iff_donor *rec = iff_unnum_donor_find(&d->iff);
	ASSERT_NE(rec, nullptr);
	uint64_t k = dev_b.ifd_index;
	auto *shared = (struct unnum_donor_ifa_dep_entry *)itable48_lookup(rec->donor_dependents, &k);
	ASSERT_NE(shared, nullptr);
	ASSERT_EQ(shared->dep_use, 1u);
	// The insert raises the shared use count from 1 to 2 before the hook reports failure. Without
	// the take-back the count would stay at 2, and the device entry would survive the detach of
	// b1.
	fail_at = "ins after";
	EXPECT_EQ(iff_unnum_attach(&b2->iff, iff_unnum_handle_donor_ifa_update), fail_error);
	fail_at.clear();
	EXPECT_EQ(shared->dep_use, 1u) << "the second borrower's use is gone again";
	EXPECT_EQ(rec->donor_count, 1u);
	ASSERT_EQ(iff_unnum_detach(&b1->iff), 0);
	EXPECT_EQ(iff_unnum_detach(nullptr), EINVAL);
}

TEST_F(Unnum, OpaqueAndReplicationOnlyAddresses)
{
	Unit *d = unit(&dev_a, 0, 100);
	int token;
	// The opaque pointer is kept with the donor's lending state, so setting it on a family without
	// borrowers has no effect and reading it gives null.
	iff_unnum_set_donor_opaque(&d->iff, &token);
	EXPECT_EQ(iff_unnum_get_donor_opaque(&d->iff), nullptr) << "lends to nobody";
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, nullptr), 0);
	iff_unnum_set_donor_opaque(&d->iff, &token);
	EXPECT_EQ(iff_unnum_get_donor_opaque(&d->iff), &token);
	// Logs the borrowers by name but leaves them bound: the iff_unnum_detach that follows still
	// succeeds.
	EXPECT_EQ(iff_unnum_donor_ifa_detach(&d->iff), 0);
	EXPECT_NE(fake::console.find("ge-0/0/2.1 "), std::string::npos);
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
	EXPECT_EQ(iff_unnum_has_replication_only_ifas(&d->iff), 1) << "no addresses";
	ifa_t *a = addr(d, 10, 0, 0, 1);
	a->ifa_flags |= 0x20;
	EXPECT_EQ(iff_unnum_has_replication_only_ifas(&d->iff), 1);
	addr(d, 10, 0, 0, 2);
	EXPECT_EQ(iff_unnum_has_replication_only_ifas(&d->iff), 0);
}

TEST_F(Unnum, TheDumpLogsDonorsAndBorrowers)
{
	Unit *d = unit(&dev_a, 0, 100);
	Unit *b1 = borrower(&dev_b, 1, 101, 100), *b2 = borrower(&dev_b, 7, 107, 100);
	ASSERT_EQ(iff_unnum_attach(&b1->iff, nullptr), 0);
	ASSERT_EQ(iff_unnum_attach(&b2->iff, nullptr), 0);
	fake::console.clear();
	// Index 0 does not name a donor but lists those there are, while an index such as 55 that
	// matches no donor prints nothing. The space after each borrower's name, the last included, is
	// part of the format.
	iff_unnum_dump(0);
	EXPECT_EQ(fake::console, "Donor index 100, count 2\nge-0/0/2.1 ge-0/0/2.7 \n");
	fake::console.clear();
	iff_unnum_dump(55);
	EXPECT_EQ(fake::console, "");
	iff_unnum_detach(&b1->iff);
	iff_unnum_detach(&b2->iff);
	(void)d;
}

// The records of an info reply, read at the offsets of their layout.
uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

TEST_F(Unnum, InfoRecordsCarryTheDonorAndTheOption)
{
	Unit *d = unit(&dev_a, 3, 100);
	ifa_t *src = addr(d, 192, 0, 2, 77, 27);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_option = 0xab;
	ASSERT_EQ(iff_unnum_attach(&b->iff, nullptr), 0);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_donor_ifa = src;
	// The filler is non-zero, so the zero checks on the name's tail and on the padding prove that
	// those bytes were written and not just left alone.
	std::vector<uint8_t> buf(200, 0xee);
	struct iff_unnum_info_req r = {3, buf.data(), (uint32_t)buf.size(), 0};
	EXPECT_EQ(unnum_ether_iffinfo(1, &b->iff, &r, nullptr), 0);
	// The donor record is 80 bytes, its address 4 and the option record 8, together 92. The
	// address therefore starts at offset 80 and the option record at 84, with its value at 88.
	ASSERT_EQ(r.ir_used, 80u + 4 + 8);
	EXPECT_EQ(rd32(&buf[0]), 183u);
	EXPECT_EQ(rd32(&buf[4]), 100u);
	EXPECT_STREQ((const char *)&buf[8], "ge-0/0/1.3");
	EXPECT_EQ(buf[68 - 1], 0) << "name zero-filled";
	EXPECT_EQ(buf[68], 27);
	EXPECT_EQ(buf[69], 0);
	EXPECT_EQ(buf[70] | buf[71], 0) << "2 bytes zero";
	// The record stores a pointer to the address bytes, which lie right behind it in the same
	// buffer. The field has four bytes, from 72 to the length at 76, so this read fits the layout
	// where a pointer is 32 bits wide.
	uint8_t *chunk;
	memcpy(&chunk, &buf[72], sizeof chunk);
	EXPECT_EQ(chunk, &buf[80]);
	EXPECT_EQ(rd32(&buf[76]), 4u);
	EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 80, buf.begin() + 84),
		  (std::vector<uint8_t>{192, 0, 2, 77}));
	EXPECT_EQ(rd32(&buf[84]), 195u);
	EXPECT_EQ(rd32(&buf[88]), 0xabu);
	// Deletes, other kinds and numbered families add nothing; a short
	// buffer ends quietly.
	struct {
		int op;
		iff_t *iff;
		uint8_t kind;
		uint32_t size;
		uint32_t used;
	} rows[] = {{3, &b->iff, 3, 200, 0}, {1, &b->iff, 2, 200, 0}, {1, &d->iff, 3, 200, 0},
		    {1, &b->iff, 3, 79, 0}, {1, &b->iff, 3, 80, 80}, {1, &b->iff, 3, 84, 84}};
	for (auto &row : rows) {
		struct iff_unnum_info_req q = {row.kind, buf.data(), row.size, 0};
		EXPECT_EQ(unnum_ether_iffinfo(row.op, row.iff, &q, nullptr), 0);
		EXPECT_EQ(q.ir_used, row.used) << row.op << " " << (int)row.kind << " " << row.size;
	}
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

// The family message of a borrower carries the donor record (183) and, for
// IPv4, the option (195); a delete carries neither.
TEST_F(Unnum, FamilyMessagesCarryTheBindingExceptDeletes)
{
	Unit *d = unit(&dev_a, 3, 100);
	ifa_t *src = addr(d, 192, 0, 2, 77, 27);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_option = 0xab;
	ASSERT_EQ(iff_unnum_attach(&b->iff, nullptr), 0);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_donor_ifa = src;
	// Op 3 is the delete and must leave the header without records; the other ops carry both. The
	// chain is freed in either branch, and only after the items have been read.
	for (int op : {1, 2, 3, 4}) {
		rts_hdr h{};
		struct mbuf *chain = nullptr;
		ASSERT_EQ(unnum_iffmsg_put(op, &b->iff, &h, &chain), 0) << op;
		if (op == 3) {
			EXPECT_EQ(h.rtm_info.count, 0u);
			rtsm_mbuf_free(chain);
			continue;
		}
		ASSERT_EQ(h.rtm_info.count, 2u) << op;
		EXPECT_EQ(h.rtm_info.items[0]->code, 183u);
		auto *u = (const iff_tlv_unnum_info *)h.rtm_info.items[0]->body.raw;
		EXPECT_EQ(u->unnum_donor_index.ifl_index, 100u);
		EXPECT_STREQ((const char *)u->unnum_donor_name, "ge-0/0/1.3");
		EXPECT_EQ(u->unnum_donor_addr.plen, 27);
		ASSERT_EQ(u->unnum_donor_addr.addr.len, 4u);
		EXPECT_EQ(std::vector<uint8_t>(u->unnum_donor_addr.addr.data,
					       u->unnum_donor_addr.addr.data + 4),
			  (std::vector<uint8_t>{192, 0, 2, 77}));
		EXPECT_EQ(h.rtm_info.items[1]->code, 195u);
		uint32_t v;
		memcpy(&v, h.rtm_info.items[1]->body.raw, 4);
		EXPECT_EQ(v, 0xabu);
		rtsm_mbuf_free(chain);
	}
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

// The donor's address travels as its prefix: whole 32-bit words, the
// prefix's bytes copied and the bytes past it zero (192.0.2.77/24 goes
// as 192.0.2.0).
TEST_F(Unnum, DonorAddressTravelsAsItsPrefix)
{
	Unit *d = unit(&dev_a, 3, 100);
	ifa_t *src = addr(d, 192, 0, 2, 77, 27);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, nullptr), 0);
	((struct iff_unnum *)b->iff.iff_unnum)->iff_un_donor_ifa = src;
	// The copy works in whole bytes, the length rounded up, and does not mask bits inside the last
	// one. Length 27 needs 4 bytes and keeps 77, 20 needs 3 and keeps the 2, 9 needs 2, and 1
	// still carries the full 192. The length sent is 4 in each row.
	struct {
		uint16_t plen;
		std::vector<uint8_t> bytes;
	} rows[] = {{32, {192, 0, 2, 77}}, {27, {192, 0, 2, 77}}, {24, {192, 0, 2, 0}},
		    {20, {192, 0, 2, 0}}, {9, {192, 0, 0, 0}}, {8, {192, 0, 0, 0}}, {1, {192, 0, 0, 0}}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.plen);
		src->ifa_plen = r.plen;
		rts_hdr h{};
		struct mbuf *chain = nullptr;
		ASSERT_EQ(unnum_iffmsg_put(2, &b->iff, &h, &chain), 0);
		ASSERT_GE(h.rtm_info.count, 1u);
		auto *u = (const iff_tlv_unnum_info *)h.rtm_info.items[0]->body.raw;
		EXPECT_EQ(u->unnum_donor_addr.plen, r.plen);
		ASSERT_EQ(u->unnum_donor_addr.addr.len, r.bytes.size());
		EXPECT_EQ(std::vector<uint8_t>(u->unnum_donor_addr.addr.data,
					       u->unnum_donor_addr.addr.data + r.bytes.size()),
			  r.bytes);
		rtsm_mbuf_free(chain);
	}
	src->ifa_plen = 27;
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

// A configuration's attachments as the message decoder leaves them.
struct Cfg {
	std::vector<rts_msg_info> infos;
	std::vector<rts_msg_info *> items;
	rts_hdr hdr{};
	// Stores the caller's pointer without copying, so the bytes must outlive the Cfg's use. The
	// code parameter lets a test set bits above the low 24, which the reader has to ignore.
	void add183(uint32_t donor, uint16_t plen, uint8_t *bytes, uint32_t len, uint32_t code = 183)
	{
		rts_msg_info m{};
		m.code = code;
		auto *u = (iff_tlv_unnum_info *)m.body.raw;
		u->unnum_donor_index.ifl_index = donor;
		u->unnum_donor_addr = {plen, {bytes, len}};
		infos.push_back(m);
	}
	void add195(uint32_t v, uint32_t code = 195)
	{
		rts_msg_info m{};
		m.code = code;
		memcpy(m.body.raw, &v, 4);
		infos.push_back(m);
	}
	// The pointers are rebuilt on each call, because adding a record can reallocate infos and
	// leave earlier ones dangling. Call it after the last add; the header it returns is good until
	// the next one.
	const rts_hdr *get()
	{
		items.clear();
		for (auto &m : infos)
			items.push_back(&m);
		hdr.rtm_info = {items.data(), (uint32_t)items.size()};
		return &hdr;
	}
};

TEST_F(Unnum, TheConfigurationReaderTakesTheLastRecords)
{
	uint8_t a1[4] = {10, 1, 0, 0}, a2[4] = {10, 2, 0, 0};
	Cfg c;
	c.add183(5, 16, a1, 4);
	c.add195(0x1234);
	// The high byte does not hide the type, so this record replaces the first one: donor 6 and
	// length 24 win. The option likewise ends as the low byte of 0x0305, which is 5.
	c.add183(6, 24, a2, 3, 0x7f000000 | 183);
	c.add195(0x0201);
	c.add195(0x0305, 0x7f000000 | 195);
	uint32_t idx = 0;
	const uint8_t *addr = nullptr;
	uint16_t bits = 0;
	uint8_t opt = 0;
	ASSERT_EQ(ether_unnum_address(c.get(), &idx, &addr, &bits, &opt), 0);
	EXPECT_EQ(idx, 6u) << "type compared in its low 24 bits";
	// The reader hands back the message's own pointer, not a copy, so the result lives only as
	// long as the message bytes.
	EXPECT_EQ(addr, a2);
	EXPECT_EQ(bits, 24);
	EXPECT_EQ(opt, 0x05) << "both types compared in their low 24 bits";
	Cfg none;
	idx = 77;
	ASSERT_EQ(ether_unnum_address(none.get(), &idx, &addr, &bits, &opt), 0);
	EXPECT_EQ(idx, 77u) << "untouched";
	struct {
		uint16_t plen;
		uint32_t len;
		bool null_bytes;
		int result;
	} rows[] = {{24, 3, false, 0}, {25, 3, false, EINVAL}, {129, 17, false, EINVAL},
		    {8, 0, true, EINVAL}, {0, 0, true, 0}, {128, 16, false, 0}};
	uint8_t big[17] = {};
	for (auto &r : rows) {
		Cfg one;
		one.add183(9, r.plen, r.null_bytes ? nullptr : big, r.len);
		EXPECT_EQ(ether_unnum_address(one.get(), &idx, &addr, &bits, &opt), r.result)
		    << r.plen << "/" << r.len;
	}
}

TEST_F(Unnum, AConfigurationBindsToTheNamedAddress)
{
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	ifa_t *named = addr(d, 10, 0, 0, 2);
	// Built with unit() and not borrower(), since iff_unnum_config is expected to allocate the
	// record and set the unnumbered flag itself.
	Unit *b = unit(&dev_b, 1, 101);
	uint8_t want[4] = {10, 0, 0, 2};
	Cfg c;
	c.add183(100, 32, want, 4);
	c.add195(5);
	ASSERT_EQ(iff_unnum_config(&b->iff, c.get()), 0);
	auto *un = (struct iff_unnum *)b->iff.iff_unnum;
	ASSERT_NE(un, nullptr);
	EXPECT_EQ(un->iff_un_donor_ifa, named);
	EXPECT_EQ(un->iff_un_option, 5);
	EXPECT_TRUE(b->iff.iff_flags & IFF_F_UNNUMBERED);
	EXPECT_EQ(host_routes(10, 0, 0, 2), (std::vector<int>{9}));
	// A repeated request keeps the binding and its record, so the un pointer taken above stays
	// good for the checks that follow, up to the release.
	EXPECT_EQ(iff_unnum_config(&b->iff, c.get()), 0) << "bound already: nothing more";
	EXPECT_EQ(un, (struct iff_unnum *)b->iff.iff_unnum);
	EXPECT_EQ(un->iff_un_donor_ifa, named);
	// A change takes the request's answer option, or clears it when the
	// binding comes without one; a request without the binding is silent.
	Cfg off;
	off.add183(100, 32, want, 4);
	EXPECT_EQ(iff_unnum_config(&b->iff, off.get()), 0);
	EXPECT_EQ(un->iff_un_option, 0);
	EXPECT_EQ(iff_unnum_config(&b->iff, c.get()), 0);
	EXPECT_EQ(un->iff_un_option, 5);
	Cfg silent;
	EXPECT_EQ(iff_unnum_config(&b->iff, silent.get()), 0);
	EXPECT_EQ(un->iff_un_option, 5);
	EXPECT_EQ(un->iff_un_donor_ifa, named);
	// Undoes the whole configuration: it unbinds, which here also ends the donor's lending and
	// removes its routes, and frees the borrower record. The pointer un must not be used after
	// this.
	iff_unnum_config_release(&b->iff);
	EXPECT_EQ(b->iff.iff_unnum, nullptr);
	EXPECT_EQ(iff_unnum_donor_find(&d->iff), nullptr);
	EXPECT_TRUE(host_routes(10, 0, 0, 2).empty());
	// A refused bind leaves the family numbered.
	fail_at = "bind";
	EXPECT_EQ(iff_unnum_config(&b->iff, c.get()), ENOMEM);
	// The record and the flag are set up on the way to the bind, so a refusal has to take both
	// back; otherwise the family would look unnumbered without having a donor.
	EXPECT_EQ(b->iff.iff_unnum, nullptr);
	EXPECT_FALSE(b->iff.iff_flags & IFF_F_UNNUMBERED);
	Cfg none;
	EXPECT_EQ(iff_unnum_config(&b->iff, none.get()), 0);
	EXPECT_EQ(b->iff.iff_unnum, nullptr);
}

// IPv4 tells the layer of its donors' address changes: an allocation
// failure of a borrower is logged, a refusal returned, anything else a
// broken invariant; a family that lends nothing tells nobody.
int update_error;
int update_calls;
// Given to iff_unnum_attach in place of the real update function, so the layer calls it on each
// address notice and passes its result on. That lets the test choose the error
// in_unnum_donor_ifa_op sees.
int failing_update(int, ifa_t *, iff_t *, iff_t *)
{
	update_calls++;
	return update_error;
}

TEST_F(Unnum, IPv4DonorNoticesAndTheirErrors)
{
	// With the IPv4 hooks cleared, the errors below can come only from failing_update. It also
	// shows that binding and notices work when no hook is registered.
	memset(&unnum_af_callbacks[0], 0, sizeof unnum_af_callbacks[0]);
	Unit *d = unit(&dev_a, 0, 100);
	ifa_t *a = addr(d, 10, 0, 0, 1);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, failing_update), 0);
	EXPECT_EQ(in_unnum_donor_ifa_op(1, &d->iff, a), 0);
	update_error = EINVAL;
	EXPECT_EQ(in_unnum_donor_ifa_op(2, &d->iff, a), EINVAL);
	update_error = ENOMEM;
	EXPECT_EQ(in_unnum_donor_ifa_op(1, &d->iff, a), ENOMEM);
	EXPECT_NE(fake::console.find("error from iff_unnum_donor_ifa_op, op 1: 12"), std::string::npos);
	update_error = EIO;
	// EIO is neither the allocation failure nor the refusal that the caller accepts, so it ends in
	// a panic instead of being returned.
	EXPECT_THROW(in_unnum_donor_ifa_op(3, &d->iff, a), fake::Panic);
	// This global is not reset by SetUp, so it goes back to 0 here and does not carry over into
	// another run of the test.
	update_error = 0;
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
	update_calls = 0;
	EXPECT_EQ(in_unnum_donor_ifa_op(3, &d->iff, a), 0);
	EXPECT_EQ(update_calls, 0) << "no longer a donor";
}

// The interface route of a borrower follows its down state (retyped when
// it is the family's own), and the family's state hook sees the host
// routes below it and those of the tracked next hops.
std::vector<std::pair<int, uint8_t>> state_calls;   // (down, last address byte)
void h_state(int down, rtentry_t *rt)
{
	state_calls.push_back({down, ((const uint8_t *)rt->rt_prefix)[3]});
}
int walked;
// Returns 0 so that the walk goes on, and checks that the argument arrives unchanged and that it
// is given host-length routes only.
int count_walk(void *arg, rtentry_t *rt)
{
	walked++;
	EXPECT_EQ(arg, &walked);
	EXPECT_EQ(rt->rt_plen, 32);
	return 0;
}

TEST_F(Unnum, RouteStateFollowsTheBorrower)
{
	struct unnum_af_callbacks cb = recording;
	// The shared table has no state hook, so a copy gets one and replaces the registration made in
	// SetUp. TearDown restores the saved table as usual.
	cb.uc_change_state = h_state;
	iff_unnum_af_register_cb(&cb, 2);
	state_calls.clear();
	Unit *d = unit(&dev_a, 0, 100);
	addr(d, 10, 0, 0, 1);
	Unit *b = borrower(&dev_b, 1, 101, 100);
	ASSERT_EQ(iff_unnum_attach(&b->iff, iff_unnum_handle_donor_ifa_update), 0);
	rnh_t ifnh{}, h1{}, h2{};
	ifnh.rnh_type = RNH_RESOLVE;
	ifnh.rnh_iff = &b->iff;
	const uint8_t net[4] = {10, 9, 0, 0}, a1[4] = {10, 9, 0, 5}, a2[4] = {10, 9, 0, 6};
	rtentry_t *ifrt = rt_add(table(), 24, net, 0, RTT_IF, 101, 0, &ifnh, nullptr);
	rtentry_t *r1 = rt_add(table(), 32, a1, 0, RTT_IF, 101, 0, &h1, nullptr);
	rtentry_t *r2 = rt_add(table(), 32, a2, 0, RTT_IF, 102, 0, &h2, nullptr);
	ASSERT_TRUE(ifrt && r1 && r2);
	b->iff.iff_flags |= 0x4;
	EXPECT_EQ(unnum_non_subnetted_route_update(&b->iff, ifrt), 0);
	EXPECT_EQ(ifrt->rt_type, RTT_IF_DOWN);
	auto want = std::vector<std::pair<int, uint8_t>>{{1, 5}};
	EXPECT_EQ(state_calls, want) << "the unit's host route below the route";
	// Without a borrower the family is the route's; up again.
	b->iff.iff_flags &= ~(uint64_t)0x4;
	state_calls.clear();
	EXPECT_EQ(unnum_non_subnetted_route_update(nullptr, ifrt), 0);
	EXPECT_EQ(ifrt->rt_type, RTT_IF);
	EXPECT_EQ(state_calls, (std::vector<std::pair<int, uint8_t>>{{0, 5}}));
	// A route of another unit is not retyped.
	b->iff.iff_flags |= 0x8;
	// Even with a state flag set on the borrower, the type stays RTT_IF, because the route's unit
	// index no longer matches the borrower's unit.
	rt_change_ifindex(ifrt, 555);
	EXPECT_EQ(unnum_non_subnetted_route_update(&b->iff, ifrt), 0);
	EXPECT_EQ(ifrt->rt_type, RTT_IF);
	Unit *plain = unit(&dev_b, 9, 109);
	EXPECT_EQ(unnum_non_subnetted_route_update(&plain->iff, ifrt), EINVAL);
	EXPECT_EQ(unnum_walk_host_plen_routes(&plain->iff, 3, 0, count_walk, &walked), EINVAL);
	EXPECT_EQ(unnum_walk_host_plen_routes(&b->iff, 4, 0, count_walk, &walked), EINVAL);
	// The host routes of tracked next hops.
	Hops h;
	rnh_t *t1 = h.make(1700, nullptr), *t2 = h.make(1701, nullptr), *t3 = h.make(1702, nullptr);
	// The walk reaches a route through the next hop's rnh_rt. t1 and t2 have one and t3 does not,
	// so an unfiltered walk (unit 0) counts 2 and a walk for unit 101 counts r1 alone.
	t1->rnh_rt = r1;
	t2->rnh_rt = r2;
	for (rnh_t *t : {t1, t2, t3})
		ASSERT_EQ(iff_unnum_nh_table_op(&b->iff, 1, t), 0);
	walked = 0;
	EXPECT_EQ(unnum_walk_host_plen_routes(&b->iff, 3, 0, count_walk, &walked), 0);
	EXPECT_EQ(walked, 2) << "a next hop without a route is skipped";
	walked = 0;
	EXPECT_EQ(unnum_walk_host_plen_routes(&b->iff, 3, 101, count_walk, &walked), 0);
	EXPECT_EQ(walked, 1) << "only the unit's";
	const uint8_t a3[4] = {10, 9, 1, 1};
	// A route of type 9 is not an interface route, and asking for its state update is treated as a
	// broken invariant rather than refused with an error.
	rtentry_t *odd = rt_add(table(), 32, a3, 0, 9, 101, 0, &h1, nullptr);
	ASSERT_NE(odd, nullptr);
	EXPECT_THROW(unnum_non_subnetted_route_update(&b->iff, odd), fake::Panic);
	// The next hops are taken out of the borrower's table while it is still bound, so the unbind
	// has none left to clean up.
	for (rnh_t *t : {t1, t2, t3})
		iff_unnum_nh_table_op(&b->iff, 3, t);
	// These routes refer to next hops on this function's stack, so they must leave the table
	// before the function returns.
	for (rtentry_t *r : {odd, r2, r1, ifrt})
		rt_delete(table(), r);
	ASSERT_EQ(iff_unnum_detach(&b->iff), 0);
}

} // namespace
