// 802 address filters against a model of stored prefixes: random adds and
// removes checked for results, reference counts, program-hardware answers
// (no shorter stored prefix covers the entry), hardware indexes handed
// back, counts and mode flags; the exclusive flags, the replica's index
// rule, the permanent entries, and the substructure hook of a moved entry.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <cstring>
#include <random>

#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "kern_fixture.h"
#include "net/link/if_i802.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

using Mac = std::array<uint8_t, 6>;

// The partial-byte masks of a prefix as the filter's tables give them:
// byte 0 holds the group bit first, then 0x80 down to 0x02.
const uint8_t masks_first_byte[8] = {0x00, 0x01, 0x81, 0xc1, 0xe1, 0xf1, 0xf9, 0xfd};
// These masks serve bytes 1 to 5, where a prefix takes bits from the top down. A /23 keeps bytes 0
// and 1 whole and byte 2 under masks[7], 0xfe.
const uint8_t masks[8] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe};

// Needs a length from 0 to 48. The result starts as zeros, so addresses that share a prefix give
// the same map key. Length 1 of 33:33:00:00:00:01 is 01:00:00:00:00:00, since only the group bit
// is kept. At 48 the loop copies all six bytes and the partial step is skipped.
Mac prefix_of(const Mac &a, int plen)
{
	Mac p{};
	if (plen < 8) {
		p[0] = a[0] & masks_first_byte[plen];
		return p;
	}
	for (int i = 0; i < plen / 8; i++)
		p[i] = a[i];
	if (plen % 8 != 0 && plen / 8 < 6)
		p[plen / 8] = a[plen / 8] & masks[plen % 8];
	return p;
}

// A zero-length prefix does not keep even the group bit, so it counts as unicast whatever address
// it was cut from.
bool group(int plen, const Mac &a)
{
	return plen != 0 && (a[0] & 1);
}

// Entries are keyed by length and masked address, so a /24 and a /48 with the same bytes stay
// apart, as they must in the filter.
struct Model {
	struct Ent {
		int refs;
		int hw;
	};
	std::map<std::pair<int, Mac>, Ent> ents;
	uint16_t mode = 0;
	// Looks at strictly shorter lengths, so an entry does not cover itself and the answer is the
	// same before and after it is inserted or erased. With 01:00:00:00:00:00/1 stored,
	// 01:00:5e:00:00:01/48 is covered. A stored /0 covers all longer entries.
	bool covered(int plen, const Mac &a) const
	{
		for (auto &[k, e] : ents)
			if (k.first < plen && prefix_of(a, k.first) == k.second)
				return true;
		return false;
	}
	// Slots are full unicast, unicast prefix, full group, group prefix. A /24 of 01:00:5e:00:00:01
	// has g true and a length other than 48, so it lands in 2 + 1 = 3.
	void counts(uint16_t out[4]) const
	{
		out[0] = out[1] = out[2] = out[3] = 0;
		for (auto &[k, e] : ents) {
			bool g = group(k.first, k.second);
			out[(g ? 2 : 0) + (k.first == 48 ? 0 : 1)]++;
		}
	}
};

// Points the global capability table at a zeroed one, so a test runs as a master unless it sets
// QVT_CAP_IS_REP0 itself. The filter begins with the device and broadcast addresses that init
// stores.
struct I802 : ::testing::Test {
	struct i802_filter f {};
	const Mac dev{0x00, 0x05, 0x85, 0x11, 0x22, 0x33};
	const Mac bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	int32_t caps[32] = {};
	int32_t *saved_caps;
	void SetUp() override
	{
		kfix::enter();
		saved_caps = qvt_cap_p;
		qvt_cap_p = caps;
		ASSERT_EQ(i802_filter_init(&f, dev.data(), M_NOWAIT), 0);
	}
	void TearDown() override
	{
		// A failed init can leave no tree to free. The free comes before the capability pointer is
		// restored, so it runs under the same role as the test body.
		if (f.if_root != nullptr)
			i802_filter_free(&f);
		qvt_cap_p = saved_caps;
		kfix::leave();
	}
	// Callers may leave out outputs they do not check: prog and out then go to scratch variables.
	// The index is passed on as null instead, because a replica treats it as input too.
	int add(int plen, const Mac &a, uint8_t excl = 0, int *prog = nullptr,
		struct i802_entry **out = nullptr, int *index = nullptr)
	{
		int p;
		struct i802_entry *e;
		return i802_filter_add(&f, plen, a.data(), excl, M_NOWAIT, prog ? prog : &p,
				       out ? out : &e, index);
	}
	int remove(int plen, const Mac &a, uint8_t excl = 0, int *prog = nullptr, int *hw = nullptr,
		   void **sub = nullptr)
	{
		int p, h;
		void *s;
		return i802_filter_remove(&f, plen, a.data(), excl, prog ? prog : &p, hw ? hw : &h,
					  sub ? sub : &s);
	}
};

TEST_F(I802, RandomSequencesAgainstTheModel)
{
	Model m;
	// Both permanent entries must be in the model from the start, or its counts would be one
	// unicast and one group address short of the filter's.
	m.ents[std::make_pair(48, dev)] = {0, -1};
	m.ents[std::make_pair(48, bcast)] = {0, -1};
	const Mac pool[] = {
	    {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
	    {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
	    {0x00, 0x05, 0x85, 0x11, 0x22, 0x34}, {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc},
	    {0x00, 0x05, 0x85, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x00, 0x00, 0x01},
	};
	// The lengths sit on and beside byte boundaries, where the mask choice changes. 48 appears
	// three times so that full addresses come up often enough to gather several references.
	const int lens[] = {0, 1, 2, 7, 8, 9, 23, 24, 25, 40, 47, 48, 48, 48};
	std::mt19937 rng(802);
	int next_hw = 100;
	for (int step = 0; step < 6000; step++) {
		const Mac &a = pool[rng() % std::size(pool)];
		int plen = lens[rng() % std::size(lens)];
		Mac key = prefix_of(a, plen);
		// The permanent entries are kept out of the random walk, as an ordinary removal of the
		// broadcast address panics.
		if (key == dev || key == bcast)
			continue;
		auto it = m.ents.find({plen, key});
		// A value the filter does not answer with, so a call that fails to write the output is
		// noticed.
		int prog = -7;
		std::string where = "step " + std::to_string(step) + " /" + std::to_string(plen);
		if (rng() % 2 == 0) {
			bool fresh = it == m.ents.end();
			// Asked of the model before the new entry goes in. The hardware needs programming when
			// the entry is new and no shorter prefix already lets its addresses through.
			bool cov = m.covered(plen, a);
			struct i802_entry *e = nullptr;
			ASSERT_EQ(add(plen, a, 0, &prog, &e), 0) << where;
			ASSERT_NE(e, nullptr) << where;
			EXPECT_EQ(prog, fresh && !cov ? 1 : 0) << where;
			EXPECT_EQ(memcmp(e->ie_addr, key.data(), 6), 0) << where << ": bits beyond are zero";
			if (fresh) {
				// The test plays the driver here and stores a distinct index, to be recognised
				// when the entry is removed. At most 6000 steps starting from 100 stay well within
				// int16_t.
				e->ie_hwidx = (int16_t)next_hw;
				m.ents[std::make_pair(plen, key)] = {1, next_hw++};
				bool g = group(plen, a);
				// Three shapes of entry set a mode bit: the /1 group prefix, the /0, and unicast
				// prefixes from 1 to 47. Longer group prefixes and full addresses change the
				// counts alone.
				if (g && plen == 1)
					m.mode |= I802M_ALLGROUP;
				if (!g && plen == 0)
					m.mode |= I802M_ALLUNICAST;
				if (!g && plen > 0 && plen < 48)
					m.mode |= I802M_UPREFIX;
			} else {
				it->second.refs++;
			}
			EXPECT_EQ(e->ie_refcnt, (m.ents[std::make_pair(plen, key)].refs)) << where;
		} else {
			int hw = -9;
			int r = remove(plen, a, 0, &prog, &hw);
			if (it == m.ents.end()) {
				EXPECT_EQ(r, ENOENT) << where;
				EXPECT_EQ(hw, -1) << where;
				// Nothing was stored under this key, so the model is unchanged and the next step
				// begins at once.
				continue;
			}
			ASSERT_EQ(r, 0) << where;
			// While references remain, the entry stays in hardware: the caller is told not to
			// program anything and gets -1 instead of the index.
			if (--it->second.refs > 0) {
				EXPECT_EQ(prog, 0) << where;
				EXPECT_EQ(hw, -1) << where;
				continue;
			}
			// Saved first, because erasing the entry ends the iterator's validity.
			int want_hw = it->second.hw;
			m.ents.erase(it);
			// The hardware has to drop the entry only if it was programmed on its own account.
			// Under a remaining shorter prefix there is nothing to undo.
			EXPECT_EQ(prog, m.covered(plen, a) ? 0 : 1) << where;
			EXPECT_EQ(hw, want_hw) << where;
			bool g = group(plen, a);
			if (g && plen == 1)
				m.mode &= ~I802M_ALLGROUP;
			if (!g && plen == 0)
				m.mode &= ~I802M_ALLUNICAST;
			if (!g && plen > 0 && plen < 48)
				m.mode &= ~I802M_UPREFIX;   // even while other prefixes remain
		}
		uint16_t c[4];
		m.counts(c);
		ASSERT_EQ(f.if_ucast_count, c[0]) << where;
		ASSERT_EQ(f.if_uprefix_count, c[1]) << where;
		ASSERT_EQ(f.if_gcast_count, c[2]) << where;
		ASSERT_EQ(f.if_gprefix_count, c[3]) << where;
		ASSERT_EQ(f.if_mode, m.mode) << where;
		ASSERT_EQ(f.if_devaddr_count, 1) << where;
	}
}

TEST_F(I802, TheEdgeCases)
{
	const Mac mc1{0x01, 0x00, 0x5e, 0, 0, 1}, mc5{0x01, 0x00, 0x5e, 0, 0, 5};
	const Mac allg{0x01, 0, 0, 0, 0, 0};
	int prog;
	struct i802_entry *e;
	ASSERT_EQ(add(48, mc1, 0, &prog, &e), 0);
	EXPECT_EQ(prog, 1);
	e->ie_hwidx = 12;
	ASSERT_EQ(add(48, mc1, 0, &prog, &e), 0);
	EXPECT_EQ(prog, 0);
	EXPECT_EQ(e->ie_refcnt, 2);
	int hw;
	ASSERT_EQ(remove(48, mc1, 0, &prog, &hw), 0);
	EXPECT_EQ(prog, 0);
	ASSERT_EQ(remove(48, mc1, 0, &prog, &hw), 0);
	EXPECT_EQ(prog, 1);
	EXPECT_EQ(hw, 12);
	ASSERT_EQ(add(1, allg), 0);
	EXPECT_EQ(f.if_mode, I802M_ALLGROUP);
	EXPECT_EQ(f.if_gprefix_count, 1);
	// The /1 stored just above already accepts all group addresses, so the new entry is kept in
	// software and needs no programming.
	ASSERT_EQ(add(48, mc5, 0, &prog), 0);
	EXPECT_EQ(prog, 0) << "covered";
	ASSERT_EQ(remove(1, allg), 0);
	EXPECT_EQ(f.if_mode, 0);
	uint16_t before[4] = {f.if_ucast_count, f.if_uprefix_count, f.if_gcast_count,
			      f.if_gprefix_count};
	EXPECT_EQ(remove(48, mc1), ENOENT);
	// Removal goes by exact length: the /48 of mc5 is stored, yet its /47 is not found. Both
	// failed removals must leave the four counts as they were.
	EXPECT_EQ(remove(47, mc5), ENOENT);
	uint16_t after[4] = {f.if_ucast_count, f.if_uprefix_count, f.if_gcast_count,
			     f.if_gprefix_count};
	EXPECT_EQ(memcmp(before, after, sizeof before), 0);
	EXPECT_EQ(add(60, mc5, 0, &prog, &e), 0) << "lengths above 48 are 48";
	EXPECT_EQ(e->ie_refcnt, 2);
	// A device address may not be a group address, so init fails and g stays without a tree.
	// Adding to it then gives an error, while removing from it panics. A null filter is accepted
	// by remove and returns 0.
	struct i802_filter g {};
	EXPECT_EQ(i802_filter_init(&g, mc1.data(), M_NOWAIT), EINVAL);
	int p;
	EXPECT_EQ(i802_filter_add(&g, 48, mc1.data(), 0, M_NOWAIT, &p, &e, nullptr), EADDRNOTAVAIL);
	EXPECT_EQ(i802_filter_remove(nullptr, 48, mc1.data(), 0, &p, &hw, nullptr), 0);
	EXPECT_THROW(i802_filter_remove(&g, 48, mc1.data(), 0, &p, &hw, nullptr), fake::Panic);
}

TEST_F(I802, ExclusiveFlags)
{
	const Mac uc{0x02, 0, 0, 0, 0, 7}, mc{0x01, 0x80, 0xc2, 0, 0, 0x0e};
	// The rows depend on their order, as each works on what the earlier ones left. The device
	// address already holds the device flag from init, so the first row fails, while the source
	// flag can be given once.
	struct {
		const char *what;
		int plen;
		Mac a;
		uint8_t excl;
		int result;
	} adds[] = {
	    {"device address, device flag", 48, dev, I802E_DEVADDR, EEXIST},
	    {"device address, source flag", 48, dev, I802E_SA, 0},
	    {"device address, source flag again", 48, dev, I802E_SA, EEXIST},
	    {"group with device flag", 48, mc, I802E_DEVADDR, EINVAL},
	    {"zero length with device flag", 0, uc, I802E_DEVADDR, EINVAL},
	    {"a second device address", 48, uc, I802E_DEVADDR, 0},
	    {"0x40 and 0x80 on a group", 48, mc, 0xc0, 0},
	    {"0x40 again", 48, mc, 0x40, EEXIST},
	};
	for (auto &r : adds)
		EXPECT_EQ(add(r.plen, r.a, r.excl), r.result) << r.what;
	EXPECT_EQ(f.if_devaddr_count, 2);
	struct i802_entry *e;
	// A plain add to the exclusive entry brings its first reference. Flags and references are held
	// side by side, and the entry lasts until both are gone.
	ASSERT_EQ(add(48, mc, 0, nullptr, &e), 0);
	EXPECT_EQ(e->ie_refcnt, 1) << "a new exclusive entry starts without references";
	EXPECT_EQ(e->ie_flags & 0xc2, 0xc2);
	struct {
		const char *what;
		Mac a;
		uint8_t excl;
		int result;
		bool gone;
	} removes[] = {
	    {"a flag it lacks", mc, I802E_SA, ENOENT, false},
	    {"one flag, references left", mc, 0x40, 0, false},
	    {"the reference, 0x80 left", mc, 0, 0, false},
	    {"the last flag", mc, 0x80, 0, true},
	    {"the second device address", uc, I802E_DEVADDR, 0, true},
	};
	for (auto &r : removes) {
		EXPECT_EQ(remove(48, r.a, r.excl), r.result) << r.what;
		struct i802_entry *x = i802_filter_match(&f, r.a.data());
		// The match may also answer with a shorter prefix, so an entry counts as gone when nothing
		// is found or when the length found is not 48.
		EXPECT_EQ(x == nullptr || x->ie_plen != 48, r.gone) << r.what;
	}
	EXPECT_EQ(f.if_devaddr_count, 1);
	// With the second device address removed, this is the last one, and a filter may not lose it.
	// The broadcast entry is permanent in the same way.
	EXPECT_THROW(remove(48, dev, I802E_DEVADDR), fake::Panic);
	EXPECT_THROW(remove(48, bcast), fake::Panic);
	// All four flags together force the entry out whatever it holds (the
	// device flag among them needs a second device address).
	const Mac uc2{0x02, 0, 0, 0, 0, 8};
	ASSERT_EQ(add(48, uc2, I802E_DEVADDR), 0);
	ASSERT_EQ(add(48, uc, I802E_SA), 0);
	ASSERT_EQ(add(48, uc), 0);
	ASSERT_EQ(add(48, uc), 0);
	int prog, hw;
	// uc holds the source flag and two references but not the device flag. Asking for one missing
	// flag gives ENOENT, but the full set 0xe4 removes the entry in one call. The device address
	// count stays 2, for dev and uc2.
	EXPECT_EQ(remove(48, uc, 0xe4, &prog, &hw), 0);
	EXPECT_EQ(prog, 1);
	EXPECT_EQ(remove(48, uc), ENOENT);
	EXPECT_EQ(f.if_devaddr_count, 2);
}

// What a caller on a master is handed and keeps: an index pointer does
// not stop a reference from being counted; a flag given to an entry that
// is not a device address leaves the device address count; clearing the
// last flag of an entry that still has a reference keeps it; the removal
// that takes an entry out hands back its hardware index and substructure.
TEST_F(I802, AMasterCountsReferencesAndHandsBackTheDriversState)
{
	const Mac mc{0x01, 0x00, 0x5e, 0, 0, 9};
	struct i802_entry *e;
	// The index starts at 77 so that the 0 written for a new entry can be told from an untouched
	// variable.
	int prog, index = 77;
	ASSERT_EQ(add(48, mc, 0, &prog, &e, &index), 0);
	EXPECT_EQ(index, 0) << "a new entry";
	EXPECT_EQ(e->ie_refcnt, 1);
	index = 77;
	ASSERT_EQ(add(48, mc, 0, &prog, &e, &index), 0);
	EXPECT_EQ(e->ie_refcnt, 2) << "the index pointer is a replica's rule only";

	const Mac uc{0x02, 0, 0, 0, 0, 9};
	ASSERT_EQ(add(48, uc), 0);
	ASSERT_EQ(add(48, uc, I802E_SA), 0);
	EXPECT_EQ(f.if_devaddr_count, 1) << "the source flag is not the device flag";
	ASSERT_EQ(remove(48, uc, I802E_SA), 0);
	struct i802_entry *x = i802_filter_match(&f, uc.data());
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->ie_plen, 48) << "one reference left: the entry stays";
	EXPECT_EQ(x->ie_refcnt, 1);

	static int driver_state;
	x->ie_hwidx = 5;
	x->ie_substruct = &driver_state;
	int hw = 0;
	void *sub = nullptr;
	ASSERT_EQ(remove(48, uc, 0, &prog, &hw, &sub), 0);
	EXPECT_EQ(prog, 1);
	EXPECT_EQ(hw, 5);
	EXPECT_EQ(sub, &driver_state);
	x = i802_filter_match(&f, uc.data());
	EXPECT_TRUE(x == nullptr || x->ie_plen != 48);
}

TEST_F(I802, AReplicaMatchesIndexesAndKeepsUndrivenEntries)
{
	// Init has already run as a master; the calls below read the changed capability and follow the
	// replica's rules.
	caps[QVT_CAP_IS_REP0] = 1;
	const Mac mc{0x01, 0x00, 0x5e, 0, 1, 2};
	struct i802_entry *e;
	int index = 33;
	ASSERT_EQ(add(48, mc, 0, nullptr, &e, &index), 0);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(e->ie_refcnt, 0) << "a replica's entry carries no reference";
	e->ie_hwidx = 33;
	// On a replica the index works both ways: the caller passes the master's hardware index, and
	// the filter overwrites it with 1 if the entry holds the same one, otherwise 0. It must
	// therefore be set again before the next call.
	index = 33;
	ASSERT_EQ(add(48, mc, 0, nullptr, &e, &index), 0);
	EXPECT_EQ(index, 1) << "the master's index matches";
	index = 34;
	ASSERT_EQ(add(48, mc, 0, nullptr, &e, &index), 0);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(e->ie_refcnt, 0);
	int prog;
	EXPECT_EQ(remove(48, mc, 0, &prog), 0);
	EXPECT_EQ(prog, 0);
	ASSERT_NE(i802_filter_match(&f, mc.data()), nullptr) << "not set by a driver: stays";
	// With the driver's flag set, the same removal takes the entry out and asks for the hardware
	// to be updated.
	e->ie_flags |= I802E_DRIVER;
	EXPECT_EQ(remove(48, mc, 0, &prog), 0);
	EXPECT_EQ(prog, 1);
	EXPECT_EQ(i802_filter_match(&f, mc.data()), nullptr);
}

// A driver's record that points back at its entry.
struct Sub {
	struct i802_entry *entry;
	int moves = 0;
};
std::vector<std::pair<struct i802_entry *, struct i802_entry *>> hook_calls;
// Records the call, then passes it to the default hook so that the record is still repointed.
void counting_hook(struct i802_entry *o, struct i802_entry *n)
{
	hook_calls.push_back({o, n});
	i802_filter_update_substruct(o, n);
}

TEST_F(I802, CopyMovesTheSubstructure)
{
	const Mac mc{0x01, 0x00, 0x5e, 0, 0, 9};
	struct i802_entry *e;
	ASSERT_EQ(add(48, mc, 0, nullptr, &e), 0);
	e->ie_hwidx = 5;
	Sub s{e};
	e->ie_substruct = &s;
	struct i802_entry moved {};
	i802_filter_copy(&f, e, &moved);
	EXPECT_EQ(s.entry, &moved) << "the default hook repoints the back-pointer";
	EXPECT_EQ(e->ie_substruct, nullptr);
	EXPECT_EQ(moved.ie_substruct, &s);
	EXPECT_EQ(moved.ie_hwidx, 5);
	EXPECT_EQ(moved.ie_refcnt, 1);
	EXPECT_EQ(memcmp(moved.ie_addr, mc.data(), 6), 0);
	EXPECT_EQ(moved.ie_next, nullptr) << "the copy keeps its own link";
	// A record pointing elsewhere is left alone.
	struct i802_entry other {};
	Sub foreign{&other};
	e->ie_substruct = &foreign;
	// The hook compares the record's back-pointer with the old entry. This one names a third
	// entry, so neither the record nor the old entry's pointer to it changes.
	i802_filter_update_substruct(e, &moved);
	EXPECT_EQ(foreign.entry, &other);
	EXPECT_EQ(e->ie_substruct, &foreign);
	// A hook of the driver's own replaces the default; no substructure,
	// no call.
	hook_calls.clear();
	i802_filter_set_subs_update(&f, counting_hook);
	e->ie_substruct = nullptr;
	i802_filter_copy(&f, e, &moved);
	EXPECT_TRUE(hook_calls.empty());
	e->ie_substruct = &s;
	// The first copy left the back-pointer at moved. Without this reset the hook would take the
	// record for one that belongs elsewhere and leave it alone.
	s.entry = e;
	i802_filter_copy(&f, e, &moved);
	ASSERT_EQ(hook_calls.size(), 1u);
	EXPECT_EQ(hook_calls[0].first, e);
	EXPECT_EQ(hook_calls[0].second, &moved);
	EXPECT_EQ(s.entry, &moved);
	// The stored entry outlives the local records, so it must not keep a pointer to them when the
	// fixture frees the filter.
	e->ie_substruct = nullptr;
}

} // namespace
