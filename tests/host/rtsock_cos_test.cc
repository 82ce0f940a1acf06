// The feature families' shared skeleton and class of service: listener
// arrays, request install/leave, the header checks, the dispatch rows;
// the class-of-service objects against a model, clean-up order,
// allocation failures and sleeping allocations; the writers against
// Python's struct; reports reaching a listening routing socket.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cos_msg_ref.h"
#include "dev/qvthost/qvthost.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_cos.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "rtsock_fixture.h"

// Set to 0 it makes the next mbuf allocation fail, to 1 the one after, and -1 turns the failures
// off. It is a global, so a test that arms it must put -1 back before it allocates for real.
extern "C" int mb_fail_countdown;

namespace {

// --- Listener arrays ------------------------------------------------------------------

std::vector<std::pair<int, int>> calls;   // (listener id, event)

// The registered argument is a small number dressed as a pointer and is never dereferenced.
// Answering 7, and not just non-zero, lets a test tell that the walk hands back this listener's
// own value.
int listener(void *arg, int event)
{
	int id = (int)(intptr_t)arg;
	calls.push_back({id, event});
	return id == 3 ? 7 : 0;    // listener 3 refuses
}

int call_all(const rts_feature_array *a, int event)
{
	// Pairs keep their callback under one generic type, so the walk leaves the call to this
	// lambda, which casts back to the listener's real signature. Calling through any other type
	// would pass the arguments wrongly.
	return rts_feature_report(a, event, [&](const rts_feature_pair &p) {
		return ((int (*)(void *, int))p.callback)(p.arg, event);
	});
}

// The arrays are process-wide and outlive a test, so pairs left in them would be called, or
// counted against the eight, by whatever runs next. The descriptor only points at count and pairs,
// hence the writes through it.
void empty(const rts_feature_array *a)
{
	*a->fa_count = 0;
	memset(a->fa_pairs, 0, sizeof(rts_feature_pair) * RTS_FEATURE_PAIRS);
}

// One sequence is run over each array in the table: fill, refuse, remove, duplicate, then report.
// It starts from an empty array and ends by emptying it, so the rows do not affect each other.
TEST(FeatureArrays, EveryArrayOfTheFamilyTable)
{
	auto cb = (rts_feature_cb)listener;
	auto arg = [](int i) { return (void *)(intptr_t)i; };
	// The exact count makes an array added to or dropped from the table fail here, which a loop
	// over the table alone would not notice.
	ASSERT_EQ(22u, rts_feature_narrays);
	for (unsigned k = 0; k < rts_feature_narrays; k++) {
		const rts_feature_array *a = rts_feature_arrays[k];
		SCOPED_TRACE(a->fa_name);
		ASSERT_EQ(0u, *a->fa_count);
		// Eight pairs fit; the ninth is refused and leaves the eight.
		for (int i = 1; i <= 8; i++)
			EXPECT_EQ(1, rts_feature_register(a, 0, cb, arg(i)));
		EXPECT_EQ(0, rts_feature_register(a, 0, cb, arg(9)));
		EXPECT_EQ(8u, *a->fa_count);
		// Pairs are appended, so the eighth sits at index 7 and the refused ninth has not
		// overwritten it.
		EXPECT_EQ(arg(8), a->fa_pairs[7].arg);
		empty(a);
		// Removing the second of three keeps the first and third in order.
		for (int i = 1; i <= 3; i++)
			rts_feature_register(a, 0, cb, arg(i));
		// The second parameter is 0 to add and 1 to remove. Either way 1 means done and 0 means
		// refused, which for a removal is a pair that is not there.
		EXPECT_EQ(1, rts_feature_register(a, 1, cb, arg(2)));
		EXPECT_EQ(0, rts_feature_register(a, 1, cb, arg(2)));
		ASSERT_EQ(2u, *a->fa_count);
		EXPECT_EQ(arg(1), a->fa_pairs[0].arg);
		EXPECT_EQ(arg(3), a->fa_pairs[1].arg);
		// The same pair twice is kept twice; one removal takes one.
		rts_feature_register(a, 0, cb, arg(1));
		// The array holds 1, 3, 1 at this point. The removal takes the first match and closes the
		// gap, leaving 3, 1; taking the last match would have left 1, 3.
		EXPECT_EQ(1, rts_feature_register(a, 1, cb, arg(1)));
		ASSERT_EQ(2u, *a->fa_count);
		EXPECT_EQ(arg(3), a->fa_pairs[0].arg);
		EXPECT_EQ(arg(1), a->fa_pairs[1].arg);
		// Listener 3 refuses: arrays marked first error stop there.
		calls.clear();
		// Listener 3 now stands before listener 1, so whether listener 1 appears in the calls
		// shows if the walk went on after the refusal.
		int r = call_all(a, 1);
		if (a->fa_first_error) {
			EXPECT_EQ(7, r);
			EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}}), calls);
		} else {
			// The return value is left unchecked for these arrays; only that both listeners ran,
			// in array order, is required.
			EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 1}, {1, 1}}), calls);
		}
		// Event 4 passes only where every event is passed; adds-only
		// arrays drop changes too.
		calls.clear();
		call_all(a, 4);
		// Both sides are booleans: the listeners must have been called exactly when the array
		// passes every event. Listener 3 still comes first, so one call is enough to make the list
		// non-empty.
		EXPECT_EQ(a->fa_events == RTS_FEV_ALL, !calls.empty());
		calls.clear();
		call_all(a, 2);
		EXPECT_EQ(a->fa_events != RTS_FEV_ADD, !calls.empty());
		empty(a);
	}
}

// Other kernel code listens on one class-of-service array by its own
// register function; the names are typed from the text, the arrays found
// by their count symbols, so a function wired to the wrong array fails.
TEST(FeatureArrays, EachClassOfServiceArrayHasItsOwnRegisterFunction)
{
	// Each register function takes its own callback type. The casts bring them under one signature
	// so a single loop can drive them, and the callback is only stored here, never called.
	typedef int (*reg_fn)(int, void *, void *);
	struct Row {
		const char *name;
		reg_fn reg;
		uint32_t *count;
		rts_feature_pair *pairs;
	} rows[] = {
	    {"info", (reg_fn)rts_cos_info_register, &rts_cos_info_listeners, rts_cos_info_reporters},
	    {"fabric", (reg_fn)rts_cos_fabric_register, &rts_cos_fabric_listeners,
	     rts_cos_fabric_reporters},
	    {"class", (reg_fn)rts_cos_class_register, &rts_cos_class_listeners,
	     rts_cos_class_reporters},
	    {"fragmap", (reg_fn)rts_cos_fragmap_register, &rts_cos_fragmap_listeners,
	     rts_cos_fragmap_reporters},
	    {"policy", (reg_fn)rts_cos_policy_register, &rts_cos_policy_listeners,
	     rts_cos_policy_reporters},
	    {"red", (reg_fn)rts_cos_red_register, &rts_cos_red_listeners, rts_cos_red_reporters},
	    {"rewrt", (reg_fn)rts_cos_rewrt_register, &rts_cos_rewrt_listeners,
	     rts_cos_rewrt_reporters},
	    {"policer", (reg_fn)rts_cos_policer_register, &rts_cos_policer_listeners,
	     rts_cos_policer_reporters},
	    {"shaper", (reg_fn)rts_cos_shaper_register, &rts_cos_shaper_listeners,
	     rts_cos_shaper_reporters},
	    {"global", (reg_fn)rts_cos_global_register, &rts_cos_global_listeners,
	     rts_cos_global_reporters},
	};
	// The tags are identities for the pairs, 101 for i = 1 up to 109 for i = 9. Nothing reads
	// through them.
	auto tag = [](int i) { return (void *)(intptr_t)(i + 100); };
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		for (int i = 1; i <= 8; i++)
			ASSERT_EQ(1, r.reg(0, (void *)listener, tag(i)));
		EXPECT_EQ(0, r.reg(0, (void *)listener, tag(9)));
		// With one array full, its count must be 8 and that of all the others 0. A function wired
		// to a neighbour's array shows up twice, as 0 in its own row and 8 in the other.
		for (const Row &o : rows)
			EXPECT_EQ(&o == &r ? 8u : 0u, *o.count) << o.name;
		EXPECT_EQ((void *)(tag(1)), r.pairs[0].arg);
		// Removing the first pair moves the rest down one place, so the second tag is found at
		// index 0 afterwards, and asking again finds nothing to remove.
		EXPECT_EQ(1, r.reg(1, (void *)listener, tag(1)));
		EXPECT_EQ(0, r.reg(1, (void *)listener, tag(1)));
		EXPECT_EQ((void *)(tag(2)), r.pairs[0].arg);
		for (int i = 2; i <= 8; i++)
			ASSERT_EQ(1, r.reg(1, (void *)listener, tag(i)));
		// The array must be empty before the next row, whose check expects a count of 0 here.
		EXPECT_EQ(0u, *r.count);
	}
}

// --- Requests -------------------------------------------------------------------------

TEST(FeatureRequest, InstallAndLeaveRestoreTheOuterRequest)
{
	routecb_t outer{}, inner{};
	// Whatever was current before the test has to come back after the last leave, so it is kept
	// for comparison rather than assumed to be null.
	routecb_t *before = current_rtcb;
	rts_feature_req q1, q2;
	// Client bits are set beforehand so that the zero expected after the install proves the
	// install cleared them.
	outer.rtcb_client_map = 0xff;
	rts_feature_req_install(&q1, &outer, RTS_COS_POLICY, 4);
	EXPECT_EQ(&outer, current_rtcb);
	EXPECT_EQ(RTS_COS_POLICY, outer.rtm_type);
	EXPECT_EQ(4, outer.rtm_op);
	EXPECT_EQ(0u, outer.rtcb_client_map);
	// A report that runs a request of its own keeps the outer one.
	rts_feature_req_install(&q2, &inner, RTS_COS_CLASS, 1);
	inner.rtcb_addi = &inner;
	// Requests nest like a stack: the inner one leaves first, and its saved state is what makes
	// the outer block current again. Leaving also wipes the inner block's address pointer and
	// type, but must not touch the outer block's type.
	rts_feature_req_leave(&q2);
	EXPECT_EQ(&outer, current_rtcb);
	EXPECT_EQ(nullptr, inner.rtcb_addi);
	EXPECT_EQ(0, inner.rtm_type);
	EXPECT_EQ(RTS_COS_POLICY, outer.rtm_type);
	rts_feature_req_leave(&q1);
	EXPECT_EQ(before, current_rtcb);
	EXPECT_EQ(0, outer.rtm_type);
	EXPECT_EQ(0, outer.rtm_op);
	// More than 64 clients: the set is the array the block points to.
	uint8_t bits[9];
	memset(bits, 0xff, sizeof(bits));
	// Seventy clients need 9 bytes, since 8 bytes hold only 64 bits. All 9 are filled with ones
	// and must read 0 after the install and leave, so a clear that stopped at 8 bytes is caught.
	outer.rtcb_client_bits = 70;
	outer.rtcb_client_map = (uintptr_t)bits;
	rts_feature_req_install(&q1, &outer, 1, 1);
	rts_feature_req_leave(&q1);
	for (uint8_t b : bits)
		EXPECT_EQ(0, b);
}

TEST(FeatureRequest, FixedLayoutHeaderChecks)
{
	struct Row {
		uint16_t hdrlen;
		uint32_t total;
		uint8_t version;
		int want;
	} rows[] = {
	    {23, 100, 105, EINVAL},     // header length below 24
	    {60, 59, 105, EMSGSIZE},    // total below the header length
	    {24, 40, 105, EMSGSIZE},    // current version: total below the fixed size
	    {40, 48, 106, EINVAL},      // newer version: header below the fixed size
	    {48, 48, 105, 0},
	    {24, 30, 104, 0},           // older versions pass the shorter checks
	};
	for (const Row &r : rows) {
		rts_legacy_hdr h{};
		h.rtm_hdrlen = r.hdrlen;
		h.rtm_msglen = r.total;
		h.rtm_version = r.version;
		// The check is told version 105 and a fixed size of 48. A total of 40 in a version 105
		// message passes the header test (40 >= 24) but is refused for being below 48, while a
		// total of 30 in version 104 passes, because the fixed size is not asked of older
		// messages.
		EXPECT_EQ(r.want, rts_feature_len_check(&h, 105, 48)) << r.hdrlen << " " << r.total;
	}
}

// The family table's types, typed here from the table: dispatch table
// (0 legacy, 1 envelope, -1 no handler), flags and expected version.
TEST(FeatureDispatch, RowsFollowTheFamilyTable)
{
	// A type may have a row for each dispatch table, as 91 does. The flags are compared as a
	// whole, so an extra flag fails as surely as a missing one.
	struct Row {
		int type, table;
		uint32_t flags;
		int version;
	} rows[] = {
	    {14, 1, 0, 100}, {22, 0, 2, 101},  {23, 0, 2, 101},  {24, 0, 14, 99}, {25, 0, 0, 100},
	    {81, 0, 2, 98},  {31, 0, 0, 98},   {32, 0, 0, 98},   {34, 0, 0, 98},  {36, 0, 0, 98},
	    {38, 0, 0, 98},  {39, 0, 0, 98},   {55, 0, 0, 98},   {71, 0, 0, 98},  {35, 0, 0, 99},
	    {37, 0, 0, 99},  {33, 1, 0, 99},   {95, 1, 0, 98},   {41, 0, 4, 99},  {42, 0, 0, 99},
	    {50, 0, 0, 99},  {40, 1, 0, 99},   {43, 0, 0, 101},  {44, 0, 0, 99},  {48, 1, 0, 99},
	    {49, 1, 0, 99},  {53, 0, 0, 102},  {54, -1, 0, 99},  {56, 0, 0, 105}, {57, -1, 0, 100},
	    // 59 and 60 also take flag 2: their read replies above 2048 bytes
	    // span buffers.
	    {58, 0, 0, 101}, {61, 0, 0, 100},  {66, 0, 0, 100},  {67, 0, 0, 100}, {59, 0, 3, 100},
	    {60, 0, 3, 100}, {62, -1, 0, 100}, {65, -1, 0, 100}, {68, 1, 0, 99},  {69, 1, 0, 100},
	    {73, 0, 0, 101}, {77, 0, 0, 101},  {78, 0, 0, 99},   {79, 0, 0, 98},  {80, 0, 4, 99},
	    {91, 1, 0, 98},  {91, 0, 0, 98},
	};
	rts_output_init();
	// The version table is indexed by type plus one, so type 14 is read at 15 and slot 0 is not
	// reached by any row. It is checked by itself here.
	EXPECT_EQ(98, rts_versions[0]);
	for (const Row &r : rows) {
		SCOPED_TRACE(r.type);
		EXPECT_EQ(r.version, rts_versions[r.type + 1]);
		// Rows marked -1 have only their version compared; no claim is made about their handler
		// slots.
		if (r.table == 0) {
			EXPECT_NE(nullptr, (void *)rts_msgproc[r.type].handler);
			EXPECT_EQ(r.flags, rts_msgproc[r.type].flags);
		} else if (r.table == 1) {
			EXPECT_NE(nullptr, (void *)rts_msgproc_idl[r.type].handler);
			EXPECT_EQ(r.flags, rts_msgproc_idl[r.type].flags);
		}
	}
}

// --- Replication records --------------------------------------------------------------

class FeatureIfs : public ifstest::IfsTest {};

TEST_F(FeatureIfs, AttachTakesTheBitmapWithoutWaiting)
{
	// Only the free and handle methods are filled in. The static lifetime keeps the table valid
	// for as long as it is registered, until the test puts null back at the end.
	static const ifstate_methods m = {nullptr, nullptr, nullptr, rts_feature_ifstate_free,
					  nullptr, nullptr, rts_feature_get_handle, nullptr, nullptr};
	ifstest::register_model_types(&m, &m);
	const int type = ifstest::kParentType;
	uint64_t saved = rts_ifstate_alloc_registry;
	// With the type's bit clear, attach has to allocate the acknowledgement bitmap itself. The
	// registry is a global, so its old value is saved and restored at the end.
	rts_ifstate_alloc_registry &= ~(1ULL << type);
	struct ifstate *slot = nullptr;
	rts_feature_ifstate *rec = nullptr;
	ASSERT_EQ(0, rts_feature_attach(&slot, type, sizeof(*rec), 1, &rec));
	// The slot receives the address of the state object embedded in the record, not of the record
	// itself.
	EXPECT_EQ(&rec->fi_ifs, slot);
	ASSERT_NE(nullptr, rec->fi_ack);
	EXPECT_EQ(0u, rec->fi_ack[0]);
	// The map handle is the address of the pointer field, not the bitmap it points to, so the
	// reader has to go through one more level.
	EXPECT_EQ((void *)&rec->fi_ack, rts_feature_get_handle(slot, IFS_HANDLE_MAP));
	EXPECT_EQ(nullptr, rts_feature_get_handle(slot, IFS_HANDLE_FLAGS));
	EXPECT_EQ((uint32_t)rts_ifstate_sender_pid(), rec->fi_ifs.rts_ifs_pid);
	EXPECT_EQ(0, rts_feature_change(slot, 0));
	// Detach is given the key and its size separately. The same key serves each of the three
	// detaches below.
	uint32_t key = 7;
	EXPECT_EQ(0, rts_feature_detach(slot, &key, sizeof(key)));
	EXPECT_EQ(nullptr, slot);
	// The bitmap (the second allocation, after the record's) cannot be
	// had: the record is queued all the same, without.
	static void (*const second_fails)(unsigned long) = [](unsigned long) {
		// The state is kept in which hook is installed. The first allocation only swaps in the
		// inner hook and succeeds; the second sets the budget to 0 and so fails; a third would set
		// the budget back to -1.
		fake::malloc_hook = [](unsigned long) {
			fake::malloc_budget = 0;
			fake::malloc_hook = [](unsigned long) { fake::malloc_budget = -1; };
		};
	};
	fake::malloc_hook = second_fails;
	ASSERT_EQ(0, rts_feature_attach(&slot, type, sizeof(*rec), 1, &rec));
	// The hook and the budget are reset at once, since detach and the later attach must have
	// memory. Only two allocations may have happened, in which case the third hook never ran to
	// lift the limit.
	fake::malloc_hook = nullptr;
	fake::malloc_budget = -1;
	EXPECT_EQ(&rec->fi_ifs, slot);
	// A missing bitmap shows as a null pointer on a record that is otherwise attached, so code
	// that reads the bitmap has to allow for null.
	EXPECT_EQ(nullptr, rec->fi_ack);
	EXPECT_EQ(0, rts_feature_detach(slot, &key, sizeof(key)));
	// Types with inline bitmaps allocate none.
	rts_ifstate_alloc_registry |= 1ULL << type;
	ASSERT_EQ(0, rts_feature_attach(&slot, type, sizeof(*rec), 1, &rec));
	EXPECT_EQ(nullptr, rec->fi_ack);
	EXPECT_EQ(0, rts_feature_detach(slot, &key, sizeof(key)));
	rts_ifstate_alloc_registry = saved;
	// The method table registered above belongs to this test alone, so null is put back for the
	// tests that follow.
	ifstest::register_model_types(nullptr, nullptr);
}

TEST(FeatureIfsRegister, ASecondRegistrationPanics)
{
	// Start-up has to run first, because it is the registration it makes for type 5 that the
	// second one collides with. The kernel panic appears here as a C++ exception.
	ifstest::start_library();
	static const ifstate_methods m = {};
	// Type 5 (routes) is registered at start-up.
	EXPECT_THROW(rts_feature_ifstate_register(5, &m, 0), fake::Panic);
}

// --- Class of service -----------------------------------------------------------------

class Cos : public ::testing::Test {
protected:
	// Set only when this fixture made the interface table. Tear-down destroys the table on that
	// condition, so one that existed beforehand is left alone.
	struct itable32 *made_iftable = nullptr;
	// The map owns the interfaces while the kernel table holds bare pointers to them, so each
	// index must leave the table before the map is destroyed.
	std::map<uint32_t, std::unique_ptr<ifl_t>> ifls;
	std::vector<std::string> log;

	void SetUp() override
	{
		ifstest::start_library();
		if (iftable[0] == nullptr) {
			struct itable32_params none = {0, 0, 0, 0};
			made_iftable = iftable[0] = itable32_create(&none);
		}
	}
	void TearDown() override
	{
		// Failure injection goes off first, otherwise a test that ended early would make the
		// clean-up below run short of memory or run its hook.
		fake::malloc_budget = -1;
		fake::malloc_hook = nullptr;
		// Listeners are dropped before the objects are cleared, because clearing reports deletes.
		// The logging listeners write through a pointer to this fixture's log, which is gone once
		// the test ends.
		for (unsigned i = 0; i < 10; i++)
			empty(&rts_cos_arrays[i]);
		rts_cos_clear();
		EXPECT_EQ(nullptr, rts_cos_getnext_cosinfo(0));
		for (auto &[idx, ifl] : ifls)
			itable32_remove(iftable[0], idx);
		if (made_iftable != nullptr) {
			itable32_destroy(made_iftable);
			iftable[0] = nullptr;
		}
	}
	// Makes the interface on first use and returns the same one afterwards. It is zero-filled, so
	// its device pointer is null until a test sets it.
	ifl_t *ifl(uint32_t idx)
	{
		auto &p = ifls[idx];
		if (p == nullptr) {
			p = std::make_unique<ifl_t>();
			memset(p.get(), 0, sizeof(ifl_t));
			p->ifl_index = idx;
			itable32_insert(iftable[0], p.get(), idx);
		}
		return p.get();
	}

	// Messages carrying entries after their fixed part.
	template <class M>
	static std::string msg(const M &m, const void *ents = nullptr, size_t len = 0)
	{
		// The entries follow the fixed part directly. The string's size is not the message length
		// because of the zero bytes added at the end; a test that needs a length field has to fill
		// it in itself.
		std::string s((const char *)&m, sizeof(m));
		s.append((const char *)ents, len);
		s.resize(s.size() + 64, '\0');
		return s;
	}
	// Entry i of table id gets the value id * 100 + i, so entry 5 of table 5 is 505. That lets a
	// test see which message an entry came from.
	static std::string class_msg(uint16_t id, uint16_t tt, uint16_t n, uint16_t map = 0)
	{
		cos_class_msg m{};
		m.tableid = id;
		m.table_type = tt;
		m.num_entries = n;
		m.map_value = map;
		std::vector<cos_class_entry_t> e(n);
		for (uint16_t i = 0; i < n; i++)
			e[i] = {(uint16_t)(id * 100 + i), (uint8_t)i, 1};
		return msg(m, e.data(), 4u * n);
	}
	// Points into the string's own storage, so the string has to stay alive and unresized while
	// the message is in use.
	static const cos_class_msg *cm(const std::string &s) { return (const cos_class_msg *)s.data(); }

	// Null is passed for the result pointer, which the create call accepts when the caller does
	// not want the new table back.
	int make_class(uint16_t id, uint16_t tt = 1, uint16_t n = 0)
	{
		std::string s = class_msg(id, tt, n);
		return rts_cos_create_class_table(cm(s), nullptr);
	}
	// The slot travels in the message's table type field, while the value is passed on its own as
	// 32 bits. Only slot 5 does without an existing table of that id.
	int bind_class(uint32_t iflidx, int slot, uint32_t value, uint16_t map = 0)
	{
		std::string s = class_msg((uint16_t)value, (uint16_t)slot, 0, map);
		return rts_cos_class_map_ifl(ifl(iflidx), value, cm(s));
	}
	int make_rewrt(uint16_t id, uint16_t n = 0)
	{
		cos_rewrt_msg m{};
		m.tableid = id;
		m.table_type = 2;
		m.num_entries = n;
		std::vector<cos_rewrt_entry_t> e(n);
		std::string s = msg(m, e.data(), 10u * n);
		return rts_cos_create_rewrt_table((const cos_rewrt_msg *)s.data(), nullptr);
	}
	// The table must have been made first: binding an unknown id answers EINVAL. The pair of table
	// type and protocol picks the place on the interface.
	int bind_rewrt(uint32_t iflidx, int tt, int proto, uint16_t id, uint16_t map = 0)
	{
		cos_rewrt_msg m{};
		m.tableid = id;
		m.table_type = (uint16_t)tt;
		m.proto = (uint16_t)proto;
		m.map_value = map;
		return rts_cos_rewrt_map_ifl(ifl(iflidx), &m);
	}
	int make_fragmap(uint16_t id)
	{
		cos_fragmap_msg m{};
		m.tableid = id;
		return rts_cos_create_fragmap_table(&m, nullptr);
	}
	int make_shaper(uint32_t iflidx, uint32_t bw)
	{
		cos_polshape_msg m{};
		m.bwidth = bw;
		m.burst = 9;
		return rts_cos_create_shaper_table(ifl(iflidx), &m, nullptr);
	}
	int make_policer(uint32_t iflidx, uint32_t bw = 5)
	{
		cos_polshape_msg m{};
		m.bwidth = bw;
		return rts_cos_create_policer_table(ifl(iflidx), &m, nullptr);
	}
	// The policy type travels in the field named isfabric. The auxiliary value has different
	// halves so that a test can see that just the low one, 0x5678, is kept. Entries are numbered
	// from 1, so no entry is all zeros.
	static std::string policy_msg(int32_t id, int32_t ifd, uint32_t iflidx, uint32_t vc,
				      uint32_t type, uint32_t n = 1)
	{
		cos_policy_msg m{};
		m.policy_id = id;
		m.ifdidx = ifd;
		m.iflidx = iflidx;
		m.vcidx = vc;
		m.isfabric = type;
		m.num_entries = n;
		m.policy_aux = 0x12345678;
		std::vector<cos_policy_msg_entry> e(n);
		for (uint32_t i = 0; i < n; i++)
			e[i].pm_u64 = i + 1;
		return msg(m, e.data(), sizeof(cos_policy_msg_entry) * n);
	}
	// All ones stands for no interface. Otherwise the interface is made first, so that the create
	// call finds it in the table.
	int make_policy(int32_t id, int32_t ifd, uint32_t iflidx, uint32_t vc, uint32_t type)
	{
		if (iflidx != (uint32_t)-1)
			ifl(iflidx);
		std::string s = policy_msg(id, ifd, iflidx, vc, type);
		return rts_cos_create_policy_table((const cos_policy_msg *)s.data(), nullptr);
	}
	// Each step looks for the next id above the last one rather than following a link. Starting
	// from 0 reaches every table with an id of 1 or more.
	static std::vector<uint16_t> class_ids()
	{
		std::vector<uint16_t> v;
		for (cos_class_table_t *t = rts_cos_getnext_class_table(0); t != nullptr;
		     t = rts_cos_getnext_class_table(t->tableid))
			v.push_back(t->tableid);
		return v;
	}
};

TEST_F(Cos, TableListsStaySortedAndUpdatesKeepOrReplaceTheArray)
{
	EXPECT_EQ(0, make_class(7));
	EXPECT_EQ(0, make_class(3));
	EXPECT_EQ(0, make_class(5, 1, 4));
	// Made in the order 7, 3, 5, the tables come back as 3, 5, 7, so insertion keeps the list
	// sorted by id.
	EXPECT_EQ((std::vector<uint16_t>{3, 5, 7}), class_ids());
	EXPECT_EQ(EEXIST, make_class(5));
	EXPECT_EQ((std::vector<uint16_t>{3, 5, 7}), class_ids());
	// The refused second create asked for no entries, so a count still at 4 shows that the
	// existing table was not touched.
	EXPECT_EQ(4, rts_cos_get_class_table(5)->num_entries);
	EXPECT_EQ(5, rts_cos_getnext_class_table(4)->tableid);
	EXPECT_EQ(nullptr, rts_cos_getnext_class_table(7));
	EXPECT_EQ(nullptr, rts_cos_get_class_table(4));
	cos_class_table_t *t = rts_cos_get_class_table(5);
	// Kept to tell an array reused in place from one that was replaced, which the contents alone
	// would not show.
	cos_class_entry_t *before = t->entries;
	std::string s = class_msg(5, 9, 2);
	((cos_class_entry_t *)(s.data() + sizeof(cos_class_msg)))[1].ce_value = 4242;
	EXPECT_EQ(0, rts_cos_update_class_table(cm(s), nullptr));
	EXPECT_EQ(before, t->entries);
	EXPECT_EQ(2, t->num_entries);
	EXPECT_EQ(4242, t->entries[1].ce_value) << "the kept array takes the new entries";
	EXPECT_EQ(9, t->table_type);
	// As many entries as it has: still the same array, however tight memory is.
	fake::malloc_budget = 0;
	EXPECT_EQ(0, rts_cos_update_class_table(cm(s), nullptr));
	fake::malloc_budget = -1;
	EXPECT_EQ(before, t->entries);
	// Six entries do not fit the array that held four, so this update has to replace it. The table
	// object itself stays where it was, which is why t may still be used.
	s = class_msg(5, 9, 6);
	EXPECT_EQ(0, rts_cos_update_class_table(cm(s), nullptr));
	EXPECT_EQ(6, t->num_entries);
	EXPECT_EQ(505, t->entries[5].ce_value);
	s = class_msg(6, 1, 1);
	EXPECT_EQ(ENOENT, rts_cos_update_class_table(cm(s), nullptr));
	rts_cos_delete_class_table(3);
	EXPECT_EQ((std::vector<uint16_t>{5, 7}), class_ids());
	// Deleting an id that is not there is a broken invariant, not an error return, so a caller
	// must know that the table exists before it asks.
	EXPECT_THROW(rts_cos_delete_class_table(3), fake::Panic);
}

// Random creates, deletes, binds and removes over a few ids and
// interfaces, each step checked against a model of what must be there.
TEST_F(Cos, ObjectsFollowAModel)
{
	// A fixed seed makes every run take the same steps, so a failing step can be reached again.
	std::mt19937 rng(1234);
	std::set<uint16_t> tables;
	std::map<std::pair<uint32_t, int>, uint32_t> binds;   // (ifl, slot) -> value
	std::set<uint32_t> policers;
	auto rnd = [&](int n) { return (int)(rng() % (unsigned)n); };
	for (int step = 0; step < 3000; step++) {
		uint16_t id = (uint16_t)(1 + rnd(8));
		uint32_t ix = (uint32_t)(1 + rnd(6));
		int slot = 1 + rnd(13);
		switch (rnd(6)) {
		case 0:
			EXPECT_EQ(tables.count(id) ? EEXIST : 0, make_class(id));
			tables.insert(id);
			break;
		case 1:
			// Bindings that name the table are left in the model when it goes. A deleted table
			// therefore does not unbind anything, and later steps still expect the old value from
			// the interface.
			if (tables.erase(id))
				rts_cos_delete_class_table(id);
			break;
		case 2: {
			// Slot 5 takes 0, 1 or 2 as a plain value. The other slots take a table id between 1
			// and 8, which may or may not exist at that step.
			uint32_t value = slot == COS_SLOT5 ? (uint32_t)rnd(3) : id;
			// The order of the conditions matters. A missing table answers EINVAL even when the
			// slot is already bound, and EEXIST is reached only once the table is known or the
			// slot is 5.
			int want = slot != COS_SLOT5 && !tables.count(id) ? EINVAL
				   : binds.count({ix, slot})		   ? EEXIST
									   : 0;
			EXPECT_EQ(want, bind_class(ix, slot, value));
			if (want == 0)
				binds[{ix, slot}] = value;
			break;
		}
		case 3:
			// Removal is asked for only where the model has a binding, so this test makes no claim
			// about removing one that is absent.
			if (binds.erase({ix, slot}))
				rts_cos_class_remove_map(ix, slot);
			break;
		case 4:
			EXPECT_EQ(policers.count(ix) ? EEXIST : 0, make_policer(ix));
			policers.insert(ix);
			break;
		case 5:
			if (policers.erase(ix))
				rts_cos_delete_policer_table(ix);
			break;
		}
		ASSERT_EQ(std::vector<uint16_t>(tables.begin(), tables.end()), class_ids());
		for (uint32_t i = 1; i <= 6; i++) {
			bool any = policers.count(i) != 0;
			for (int s = 1; s < COS_NCLASS; s++) {
				auto it = binds.find({i, s});
				any |= it != binds.end();
				uint32_t got = rts_cos_class_get_map(i, s);
				// An unbound slot answers 0, except slot 5 on an interface that has a record,
				// which answers 0xffff. Slot 5 may hold a real 0, so 0 could not mean unbound
				// there.
				uint32_t want = it != binds.end() ? it->second : s == COS_SLOT5 && rts_cos_get_cosinfo(i) ? 0xffff : 0;
				ASSERT_EQ(want, got) << "ifl " << i << " slot " << s;
				ASSERT_EQ(it != binds.end() ? 0 : ENOENT, rts_cos_class_map_chk(i, s));
			}
			// The record must exist exactly as long as something hangs on it, here a binding or a
			// policer. A record that outlives its last binding fails on the very step that removed
			// it.
			ASSERT_EQ(any, rts_cos_get_cosinfo(i) != nullptr) << "ifl " << i;
		}
		// The binding walk visits the model's bindings in (ifl, slot) order.
		std::vector<std::pair<uint32_t, int>> walk;
		uint32_t at = 0;
		int tt = 0;
		for (;;) {
			uint32_t out = 0;
			uint32_t v = rts_cos_class_getnext_map(at, &out, &tt);
			// The slot marks the end, not the value, because a binding in slot 5 may have the
			// value 0 and would otherwise cut the walk short.
			if (tt == 0)
				break;
			ASSERT_EQ(binds[std::make_pair(out, tt)], v);
			walk.push_back({out, tt});
			at = out;
		}
		std::vector<std::pair<uint32_t, int>> want;
		for (auto &kv : binds)
			want.push_back(kv.first);
		// The model's map is ordered by interface and then slot, so comparing the two lists checks
		// the order of the walk as well as its contents.
		ASSERT_EQ(want, walk);
		std::vector<uint32_t> pw;
		for (cos_policer_t *p = rts_cos_getnext_policer_table(0); p != nullptr;
		     p = rts_cos_getnext_policer_table(p->iflidx))
			pw.push_back(p->iflidx);
		// The policer walk is compared on each step too, so an insert or delete that breaks the
		// order by interface is found at once.
		ASSERT_EQ(std::vector<uint32_t>(policers.begin(), policers.end()), pw);
	}
}

TEST_F(Cos, SlotFiveHoldsAValueAndTheRecordGoesWhenEmpty)
{
	EXPECT_EQ(0, bind_class(4, COS_SLOT5, 0));
	EXPECT_EQ(0u, rts_cos_class_get_map(4, COS_SLOT5));
	// The value read back is 0, which alone could also mean no binding. The separate check call is
	// what tells the two apart.
	EXPECT_EQ(0, rts_cos_class_map_chk(4, COS_SLOT5));
	EXPECT_EQ(EEXIST, bind_class(4, COS_SLOT5, 3));
	EXPECT_EQ(0, make_policer(6));
	// Interface 6 has a record because of its policer, but nothing in slot 5, so it answers the
	// unbound mark 0xffff.
	EXPECT_EQ(0xffffu, rts_cos_class_get_map(6, COS_SLOT5));
	rts_cos_class_remove_map(4, COS_SLOT5);
	// The binding was all that interface 4 had, so its record goes with it and the walk from 0 now
	// starts at 6.
	EXPECT_EQ(nullptr, rts_cos_get_cosinfo(4));
	EXPECT_EQ(6u, rts_cos_getnext_cosinfo(0)->ifl_index);
	// Rewrite and fragmentation-map walks.
	EXPECT_EQ(0, make_rewrt(9));
	EXPECT_EQ(0, bind_rewrt(6, 2, 1, 9));
	EXPECT_EQ(0, bind_rewrt(8, 1, 0, 9));
	EXPECT_EQ(EINVAL, bind_rewrt(8, 1, 1, 10));
	uint32_t out = 0;
	int tt = 2, pr = 0;
	// Interface, table type and protocol together are the place the walk starts after. From (6, 2,
	// 0) it finds (6, 2, 1) on the same interface, then (8, 1, 0). The last two arguments are both
	// read and written, so the next call goes on from them.
	EXPECT_EQ(9u, rts_cos_rewrt_getnext_map(6, &out, &tt, &pr));
	EXPECT_EQ(6u, out);
	EXPECT_EQ(1, pr);
	EXPECT_EQ(9u, rts_cos_rewrt_getnext_map(6, &out, &tt, &pr));
	EXPECT_EQ(8u, out);
	EXPECT_EQ(1, tt);
	EXPECT_EQ(0u, rts_cos_rewrt_getnext_map(8, &out, &tt, &pr));
	EXPECT_EQ(0, make_fragmap(3));
	EXPECT_EQ(0, rts_cos_fragmap_ifl(ifl(8), 3));
	EXPECT_EQ(3u, rts_cos_fragmap_getnext_map_ifl(6, &out));
	EXPECT_EQ(8u, out);
	// This walk counts the interface it is given: from 8 it answers 8 again, and only from 9 does
	// it end. A caller has to step the index itself or it will not finish.
	EXPECT_EQ(3u, rts_cos_fragmap_getnext_map_ifl(8, &out));
	EXPECT_EQ(0u, rts_cos_fragmap_getnext_map_ifl(9, &out));
}

TEST_F(Cos, ShapingRateOfAnInterface)
{
	EXPECT_EQ(0, make_shaper(3, 7777));
	EXPECT_EQ(7777u, rts_cos_get_shaping_rate_for_ifl(3));
	EXPECT_EQ(0, make_policer(4));
	// A rate of 0 covers both an interface whose record has no shaper and, on the next line, one
	// with no record at all.
	EXPECT_EQ(0u, rts_cos_get_shaping_rate_for_ifl(4));
	EXPECT_EQ(0u, rts_cos_get_shaping_rate_for_ifl(5));
}

// Kernel-side listeners that log what they hear; "refuse" makes the
// named kind answer non-zero.
std::vector<std::string> *heard;
// A prefix of the logged line, such as "rewrt" or "policy". The empty string is a prefix of
// everything, so the test for it below is what keeps an unset value from refusing every report.
std::string refuse;
int note(const std::string &s)
{
	heard->push_back(s);
	return s.rfind(refuse, 0) == 0 && !refuse.empty() ? 1 : 0;
}
int on_class(void *, int ev, struct ifl *, uint32_t v, int tt, int, cos_class_table_t *)
{
	// The line is made of event, slot and value: "class 3 2 11" is the delete of slot 2, which was
	// bound to table 11.
	return note("class " + std::to_string(ev) + " " + std::to_string(tt) + " " + std::to_string(v));
}
int on_rewrt(void *, int ev, cos_rewrt_table_t *, uint32_t id, struct ifl *, int tt, int pr, int)
{
	// Event, table type, protocol and table id: "rewrt 3 2 1 12" is the delete of table 12 from
	// type 2, protocol 1.
	return note("rewrt " + std::to_string(ev) + " " + std::to_string(tt) + " " + std::to_string(pr) +
		    " " + std::to_string(id));
}
int on_shaper(void *, int ev, cos_shaper_t *, struct ifl *)
{
	return note("shaper " + std::to_string(ev));
}
int on_fragmap(void *, int ev, struct ifl *, uint32_t id, int, cos_fragmap_table_t *)
{
	return note("fragmap " + std::to_string(ev) + " " + std::to_string(id));
}
int on_policy(void *, int ev, cos_policy_t *p)
{
	// The id is read from the object itself, so a policy has to be intact while its delete is
	// being reported.
	return note("policy " + std::to_string(ev) + " " + std::to_string(p->policy_id));
}

TEST_F(Cos, InterfaceCleanUpReportsInOrderAndStopsAtARefusal)
{
	// The listeners are free functions and reach this test's log only through this pointer. It
	// must be set before the first report.
	heard = &log;
	refuse.clear();
	rts_cos_class_register(0, on_class, nullptr);
	rts_cos_rewrt_register(0, on_rewrt, nullptr);
	rts_cos_shaper_register(0, on_shaper, nullptr);
	rts_cos_fragmap_register(0, on_fragmap, nullptr);
	rts_cos_policy_register(0, on_policy, nullptr);
	auto setup = [&](uint32_t ix) {
		ASSERT_EQ(0, bind_class(ix, 2, 11));
		ASSERT_EQ(0, bind_rewrt(ix, 2, 1, 12));
		ASSERT_EQ(0, make_shaper(ix, 100));
		ASSERT_EQ(0, rts_cos_fragmap_ifl(ifl(ix), 13));
	};
	ASSERT_EQ(0, make_class(11));
	ASSERT_EQ(0, make_rewrt(12));
	ASSERT_EQ(0, make_fragmap(13));
	setup(5);
	cos_ifl_clean(5);
	// The log holds nothing but the four deletes, though the listeners were registered before the
	// objects were made. Making and binding through these calls reports nothing by itself.
	EXPECT_EQ((std::vector<std::string>{"class 3 2 11", "rewrt 3 2 1 12", "shaper 3", "fragmap 3 13"}),
		  log);
	EXPECT_EQ(nullptr, rts_cos_get_cosinfo(5));
	// A refused rewrite delete leaves the rewrite binding and what follows.
	setup(6);
	log.clear();
	// With the rewrite listener refusing, the binding of slot 2 is already gone when the clean-up
	// stops. The rewrite binding, the shaper and the fragmentation map stay, so the record stays
	// as well.
	refuse = "rewrt";
	cos_ifl_clean(6);
	EXPECT_EQ((std::vector<std::string>{"class 3 2 11", "rewrt 3 2 1 12"}), log);
	ASSERT_NE(nullptr, rts_cos_get_cosinfo(6));
	EXPECT_EQ(ENOENT, rts_cos_class_map_chk(6, 2));
	EXPECT_EQ(0, rts_cos_rewrt_map_chk(6, 2, 1));
	EXPECT_EQ(100u, rts_cos_get_shaping_rate_for_ifl(6));
	refuse.clear();
	// An unknown interface is only logged.
	cos_ifl_clean(4242);
	// Policies of the interface: the shared slot, then VC slots.
	log.clear();
	// An all-ones VC index puts the policy in the slot of the interface itself, and 3 puts the
	// next one on a VC. Both go in one clean-up, the interface's own first.
	ASSERT_EQ(0, make_policy(21, 1, 7, (uint32_t)-1, 0));
	ASSERT_EQ(0, make_policy(22, 1, 7, 3, 0));
	cos_ifl_clean(7);
	EXPECT_EQ((std::vector<std::string>{"policy 3 21", "policy 3 22"}), log);
	EXPECT_EQ(nullptr, rts_cos_get_cosinfo(7));
}

// A deleted device takes its policies of types 0, 1 and 3 in that order
// and stops at a refusal; clearing everything takes them whatever the
// listeners say. Unknown interfaces and devices are logged.
TEST_F(Cos, DeviceCleanUpAndClearTakeDevicePolicies)
{
	const uint32_t none = (uint32_t)-1;
	heard = &log;
	refuse.clear();
	rts_cos_policy_register(0, on_policy, nullptr);
	ifd_t dev{};
	// The clean-up looks the device up by index, so it has to be in the table. The device lives on
	// the stack and is therefore taken out again before the test returns.
	ASSERT_EQ(0, ift_insert(&ifdevtable, &dev, 8));
	// Made in the order 3, 1, 0, the reverse of the expected deletes, so that a clean-up which
	// merely followed creation order would fail.
	auto three = [&] {
		ASSERT_EQ(0, make_policy(33, 8, none, none, 3));
		ASSERT_EQ(0, make_policy(31, 8, none, none, 1));
		ASSERT_EQ(0, make_policy(30, 8, none, none, 0));
	};
	three();
	cos_ifd_clean(8);
	EXPECT_EQ((std::vector<std::string>{"policy 3 30", "policy 3 31", "policy 3 33"}), log);
	for (uint32_t type : {0u, 1u, 3u})
		EXPECT_EQ(nullptr, rts_cos_get_policy_table(8, none, none, type));

	three();
	log.clear();
	refuse = "policy";
	// The refusal comes at the first policy, type 0. Neither that one nor the two after it may be
	// gone.
	cos_ifd_clean(8);
	EXPECT_EQ((std::vector<std::string>{"policy 3 30"}), log);
	for (uint32_t type : {0u, 1u, 3u})
		EXPECT_NE(nullptr, rts_cos_get_policy_table(8, none, none, type)) << type;
	// The three refused policies are still in place and the listener still refuses, so the clear
	// below has to go on in spite of the answers.
	log.clear();
	rts_cos_clear();
	EXPECT_EQ((std::vector<std::string>{"policy 3 30", "policy 3 31", "policy 3 33"}), log);
	for (uint32_t type : {0u, 1u, 3u})
		EXPECT_EQ(nullptr, rts_cos_get_policy_table(8, none, none, type));
	refuse.clear();
	ift_remove(&ifdevtable, 8);

	// The console text gathers across tests, so it is emptied to make sure the two messages come
	// from the calls below.
	fake::console.clear();
	cos_ifd_clean(4242);
	cos_ifl_clean(4243);
	EXPECT_NE(std::string::npos, fake::console.find("cos_ifd_clean: ifd for index 4242 not found"));
	EXPECT_NE(std::string::npos, fake::console.find("cos_ifl_clean: ifl for index 4243 not found"));
}

TEST_F(Cos, PoliciesByLevelTypeAndWalk)
{
	const uint32_t none = (uint32_t)-1;
	// Id 0 cannot be created. Only a change can bring a policy to 0, and the walks then pass over
	// it.
	EXPECT_EQ(EINVAL, make_policy(0, 1, 5, none, 0));
	EXPECT_EQ(0, make_policy(10, 1, 5, none, 0));
	EXPECT_EQ(EEXIST, make_policy(11, 1, 5, none, 1));   // types 0 and 1 share the slot
	EXPECT_EQ(10, rts_cos_get_policy_table(1, 5, none, 1)->policy_id);
	// Type 3 has a slot of its own, so it fits beside the policy of type 0 on the same interface.
	EXPECT_EQ(0, make_policy(12, 1, 5, none, 3));
	// VC indexes run from 1 to 511, and both neighbours of that range are refused.
	EXPECT_EQ(EINVAL, make_policy(13, 1, 5, 0, 0));
	EXPECT_EQ(EINVAL, make_policy(13, 1, 5, 512, 0));
	EXPECT_EQ(0, make_policy(14, 1, 5, 9, 0));
	EXPECT_EQ(0, make_policy(15, 1, 6, 2, 0));
	EXPECT_EQ(0, make_policy(16, 8, none, none, 0));     // device level
	EXPECT_EQ(EEXIST, make_policy(17, 8, none, none, 0));
	EXPECT_EQ(EINVAL, make_policy(18, 8, none, none, 2)); // type 2 is the fabric policy
	EXPECT_EQ(16, rts_cos_get_policy_table(8, none, none, 0)->policy_id);
	// The device walk starts after the index it is given, so from 8 it finds nothing and from 0 it
	// finds device 8.
	EXPECT_EQ(nullptr, rts_cos_getnext_policy_table(8, none, none, 0));
	EXPECT_EQ(16, rts_cos_getnext_policy_table(0, none, none, 0)->policy_id);
	// Walk of type 0 from ifl 5: never ifl 5's own; ifl 6's first VC.
	EXPECT_EQ(15, rts_cos_getnext_policy_table(1, 5, none, 0)->policy_id);
	// Given a VC, the walk first looks at the higher VCs of the same interface: from VC 3 it finds
	// VC 9. Without a VC, as above, it moves straight on to the next interface.
	EXPECT_EQ(14, rts_cos_getnext_policy_table(1, 5, 3, 0)->policy_id);
	EXPECT_EQ(12, rts_cos_getnext_policy_table(1, 0, none, 3)->policy_id);
	// A change to id 0 keeps the policy but walks skip it.
	std::string s = policy_msg(0, 1, 6, 2, 0, 3);
	EXPECT_EQ(0, rts_cos_change_policy_table((const cos_policy_msg *)s.data(), nullptr));
	// Reading the place directly still finds the policy with id 0. The new count of 3 and the
	// auxiliary value 0x5678, the low half of 0x12345678, show that the change was stored.
	cos_policy_t *p = rts_cos_get_policy_table(1, 6, 2, 0);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(3u, p->num_entries);
	EXPECT_EQ(0x5678, p->policy_aux);
	EXPECT_EQ(nullptr, rts_cos_getnext_policy_table(1, 5, none, 0));
	EXPECT_EQ(0, rts_cos_delete_policy_table(1, 5, 9, 0));
	EXPECT_EQ(ENOENT, rts_cos_delete_policy_table(1, 5, 9, 0));
	EXPECT_EQ(0, rts_cos_delete_policy_table(1, 6, 2, 0));
	// The VC policy was the last thing interface 6 had, so its record is gone too.
	EXPECT_EQ(nullptr, rts_cos_get_cosinfo(6));
	// The fabric policy keeps neither the first u64 nor the last byte.
	s = policy_msg(30, 4, 4, 4, 2, 1);
	((cos_policy_msg_entry *)(s.data() + sizeof(cos_policy_msg)))->pm_e = 9;
	// The message gives 4 for every index, but the fabric policy belongs to no device or
	// interface, and the device index is stored as -1.
	EXPECT_EQ(0, rts_cos_create_fabric_policy((const cos_policy_msg *)s.data()));
	EXPECT_EQ(EEXIST, rts_cos_create_fabric_policy((const cos_policy_msg *)s.data()));
	p = rts_cos_get_fabric_policy();
	EXPECT_EQ(-1, p->ifdidx);
	EXPECT_EQ(2u, p->isfabric);
	EXPECT_EQ(0u, p->entries[0].pe_u64);
	EXPECT_EQ(0, p->entries[0].pe_e);
}

// A policy made from a message and written back carries every field the
// message gave, entries byte for byte, except what no request sets
// (adaptive shaper id and count) and the high half of the u32 at 128.
TEST_F(Cos, PolicyMessageComesBackFieldForField)
{
	std::string s = policy_msg(9, 1, 5, (uint32_t)-1, 0, 2);
	// Multiplying by an odd number gives each of these 72 bytes a different value, so two fields
	// written in each other's place cannot match by chance.
	for (size_t off = 56; off < 128; off++)
		s[off] = (char)(off * 3 + 1);
	// These two bytes are zeroed because the comparison below takes in the whole range and the
	// writer gives zeros here.
	s[114] = s[115] = 0;
	// Two entries of 56 bytes make the 112. The auxiliary value has different halves, so the low
	// 0x1234 can be told from the dropped 0xabcd.
	uint32_t aux = 0xabcd1234, bytes = 112;
	memcpy(&s[128], &aux, 4);
	memcpy(&s[140], &bytes, 4);
	// The last byte of each 56-byte entry, at 207 and 263, is set to 0 because it comes back as 0.
	// All others carry the pattern.
	for (size_t off = 152; off < 152 + 112; off++)
		s[off] = (off - 152) % 56 == 55 ? 0 : (char)(off * 5 + 2);
	ifl(5);
	cos_policy_t *p = nullptr;
	ASSERT_EQ(0, rts_cos_create_policy_table((const cos_policy_msg *)s.data(), &p));
	// The 0xee fill exposes any byte the writer skips, which would otherwise look like a correct
	// zero.
	std::string back(152 + 112, '\xee');
	ASSERT_EQ(back.size(), rts_cospolicymput(4, 0, p, back.data()));
	std::string want = s.substr(0, back.size());
	memset(&want[36], 0, 4);  // adap_shaper_id
	memset(&want[130], 0, 2); // policy_aux keeps its low 16 bits
	memset(&want[136], 0, 4); // num_adap_shapers
	memset(&want[144], 0, 8);
	for (size_t off : {32u, 40u, 44u, 48u, 52u})
		EXPECT_EQ(want.substr(off, 4), back.substr(off, 4)) << off;
	EXPECT_EQ(want.substr(56, 152 - 56), back.substr(56, 152 - 56));
	EXPECT_EQ(want.substr(152), back.substr(152));
	EXPECT_EQ(0x1234, p->policy_aux);
}

// Walks skip policies whose id was changed to 0 at device level too, and
// a VC walk starts above the VC it is given.
TEST_F(Cos, PolicyWalksSkipIdZeroAndStartPastTheirPlace)
{
	const uint32_t none = (uint32_t)-1;
	ASSERT_EQ(0, make_policy(16, 8, none, none, 0));
	ASSERT_EQ(0, make_policy(17, 9, none, none, 0));
	std::string s = policy_msg(0, 8, none, none, 0);
	ASSERT_EQ(0, rts_cos_change_policy_table((const cos_policy_msg *)s.data(), nullptr));
	// Device 8 still has its policy, now with id 0, so a walk from 0 passes it and answers the
	// policy of device 9.
	EXPECT_EQ(17, rts_cos_getnext_policy_table(0, none, none, 0)->policy_id);
	ASSERT_EQ(0, make_policy(20, 1, 5, 3, 0));
	ASSERT_EQ(0, make_policy(21, 1, 5, 4, 0));
	// From VC 3 the answer is VC 4, from VC 2 it is VC 3, and from VC 4 there is nothing left. The
	// given VC is never returned.
	EXPECT_EQ(21, rts_cos_getnext_policy_table(1, 5, 3, 0)->policy_id);
	EXPECT_EQ(20, rts_cos_getnext_policy_table(1, 5, 2, 0)->policy_id);
	EXPECT_EQ(nullptr, rts_cos_getnext_policy_table(1, 5, 4, 0));
	// Type 3 walks the units' own slot, skipping id 0 there too.
	ASSERT_EQ(0, make_policy(30, 1, 6, none, 3));
	ASSERT_EQ(0, make_policy(31, 1, 7, none, 3));
	s = policy_msg(0, 1, 6, none, 3);
	ASSERT_EQ(0, rts_cos_change_policy_table((const cos_policy_msg *)s.data(), nullptr));
	// From interface 5 the next policy of type 3 is on 6, but its id is 0, so the walk goes on to
	// 7.
	EXPECT_EQ(31, rts_cos_getnext_policy_table(1, 5, none, 3)->policy_id);
	EXPECT_EQ(nullptr, rts_cos_getnext_policy_table(1, 7, none, 3));
}

// --- Allocation failures and sleeping allocations -------------------------------------

// Every object the tables hold, as text.
std::string state()
{
	// Two of these texts are equal when the walks find the same objects with the same entry bytes.
	// The failure test compares one from before a call with one from after it.
	std::string s;
	// The bar after each piece keeps neighbours apart, so bytes moving from one object to the next
	// cannot produce the same text.
	auto add = [&](const void *p, size_t n) { s.append((const char *)p, n); s += '|'; };
	for (auto *t = rts_cos_getnext_class_table(0); t; t = rts_cos_getnext_class_table(t->tableid))
		add(t->entries, 4u * t->num_entries), s += std::to_string(t->tableid);
	for (auto *t = rts_cos_getnext_rewrt_table(0); t; t = rts_cos_getnext_rewrt_table(t->tableid))
		add(t->entries, 10u * t->num_entries), s += std::to_string(t->tableid);
	for (auto *t = rts_cos_getnext_red_table(0); t; t = rts_cos_getnext_red_table(t->profile_id))
		add(t->entries, 2u * t->num_entries);
	for (auto *t = rts_cos_getnext_fragmap_table(0); t;
	     t = rts_cos_getnext_fragmap_table(t->tableid))
		add(t->entries, 20u * t->num_entries);
	// The fabric table is one fixed object rather than a list, and a count of 0 means there is
	// none.
	if (cos_fab_table.num_entries)
		add(cos_fab_table.entries, 4u * cos_fab_table.num_entries);
	if (cos_global_cont != nullptr) {
		s += "g";
		if (cos_global_cont->fcq != nullptr)
			add(cos_global_cont->fcq, 4 + 8u * cos_global_cont->fcq->num_entries);
	}
	for (cosinfo_t *ci = rts_cos_getnext_cosinfo(0); ci; ci = rts_cos_getnext_cosinfo(ci->ifl_index)) {
		// The bindings are compared as raw bytes, but policer, shaper and VC policies only by
		// being there, and the interface's own policy by its entry count.
		add(ci->class_map, sizeof(ci->class_map));
		s += std::to_string(ci->ifl_index) + (ci->policer ? "P" : "") + (ci->shaper ? "S" : "");
		for (cos_policy_t *p : ci->vc_policy)
			s += p ? "v" : "";
		s += ci->ifl_policy ? std::to_string(ci->ifl_policy->num_entries) : "-";
	}
	if (rts_cos_fabric_policy)
		s += "F";
	for (auto *p = rts_cos_getnext_policy_table(0, (uint32_t)-1, (uint32_t)-1, 0); p;
	     p = rts_cos_getnext_policy_table(p->ifdidx, (uint32_t)-1, (uint32_t)-1, 0))
		s += "d" + std::to_string(p->ifdidx);
	return s;
}

// Policy requests as a daemon writes them: the count is bounded by the
// device's own entry limit (at device level, and through the ifl's
// device), and a fabric-policy change is taken only on a follower.
TEST_F(Cos, PolicyRequestsHoldToTheDeviceLimitAndTheFollowerFlag)
{
	const int32_t none = -1;
	ifd_t dev{}, free_dev{};
	dev.ifd_index = 8;
	// Device 8 may have two entries. Device 9 keeps the zero from its initialiser, which the cases
	// below treat as no limit.
	dev.ifd_cos_max_entries = 2;
	free_dev.ifd_index = 9;
	ASSERT_EQ(0, ift_insert(&ifdevtable, &dev, 8));
	ASSERT_EQ(0, ift_insert(&ifdevtable, &free_dev, 9));
	// A request for an interface names no device, so the limit is found through this pointer.
	ifl(5)->ifl_dev = &dev;
	ifl(6)->ifl_dev = &free_dev;
	routecb_t rtcb{};
	auto request = [&](int op, int32_t ifd, uint32_t iflidx, uint32_t type, uint32_t n,
			   uint32_t vc = (uint32_t)-1) {
		std::string s = policy_msg(21, ifd, iflidx, vc, type, n);
		auto *m = (cos_policy_msg *)s.data();
		// Version 99 and type 35 are the policy row of the family table, so the message passes for
		// one a daemon would send.
		m->hdr.rtm_version = 99;
		m->hdr.rtm_type = 35;
		m->hdr.rtm_op = (uint8_t)op;
		m->hdr.rtm_msglen = (uint32_t)(sizeof(cos_policy_msg) + 56 * n);
		m->hdr.rtm_hdrlen = sizeof(cos_policy_msg);
		m->bytes = 56 * n;
		// This mbuf lives on the stack and borrows the string's bytes, so it must never be freed.
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		mb.m_data = (caddr_t)s.data();
		mb.m_len = (int)m->hdr.rtm_msglen;
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = mb.m_len;
		// The reply pointer starts at the request itself. Only when the handler has put another
		// mbuf there is there something to free, which is why the two are compared afterwards.
		struct mbuf *reply = &mb;
		int r = rts_cospolicymproc(&mb, &reply, &rtcb);
		if (reply != &mb)
			m_freem(reply);
		return r;
	};
	static const struct {
		const char *what;
		int32_t ifd;
		uint32_t iflidx;
		uint32_t n;
		int err;
	} cases[] = {
	    {"device level at the limit", 8, (uint32_t)none, 2, 0},
	    {"device level past the limit", 8, (uint32_t)none, 3, EINVAL},
	    {"ifl at its device's limit", none, 5, 2, 0},
	    {"ifl past its device's limit", none, 5, 3, EINVAL},
	    {"no entries", none, 5, 0, EINVAL},
	    {"device without a limit", 9, (uint32_t)none, 40, 0},
	    {"ifl of a device without a limit", none, 6, 40, 0},
	    {"device that is not there", 7, (uint32_t)none, 1, EINVAL},
	    {"ifl that is not there", none, 77, 1, EINVAL},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.err, request(RTM_ADD, c.ifd, c.iflidx, 0, c.n)) << c.what;
		if (c.err != 0)
			continue;
		// The change asks for one entry more than the add did. From 2 it goes to 3, past the limit
		// of device 8, and is refused; from 40 to 41, on the device without a limit, it is taken.
		int past = c.n == 2 ? EINVAL : 0;
		EXPECT_EQ(past, request(RTM_CHANGE, c.ifd, c.iflidx, 0, c.n + 1)) << c.what;
		EXPECT_EQ(0, request(RTM_CHANGE, c.ifd, c.iflidx, 0, 1)) << c.what;
		// A delete carries no entries and needs none. It also clears the place, so the next case
		// can add there again.
		EXPECT_EQ(0, request(RTM_DELETE, c.ifd, c.iflidx, 0, 0)) << c.what;
	}
	EXPECT_EQ(nullptr, rts_cos_get_policy_table(8, (uint32_t)none, (uint32_t)none, 0));
	EXPECT_EQ(nullptr, rts_cos_get_cosinfo(5));
	// A VC takes indexes 1 to 511; a read of nothing, and an operation
	// not served, are refused.
	for (uint32_t vc : {0u, 512u})
		EXPECT_EQ(EINVAL, request(RTM_ADD, none, 5, 0, 1, vc)) << vc;
	EXPECT_EQ(0, request(RTM_ADD, none, 5, 0, 1, 511));
	EXPECT_EQ(0, request(RTM_DELETE, none, 5, 0, 0, 511));
	EXPECT_EQ(ENOENT, request(RTM_GET, none, 5, 0, 0));
	EXPECT_EQ(ENOENT, request(RTM_DELETE, none, 5, 0, 0));
	EXPECT_EQ(EOPNOTSUPP, request(7, none, 5, 0, 1));
	// The fabric policy stores no change; a follower takes it as done.
	int32_t caps[QVT_KERNEL_CAPS_WORDS] = {};
	int32_t *saved = qvt_cap_p;
	// The capability array is replaced by a local one full of zeros. The real pointer must be back
	// before this function returns.
	qvt_cap_p = caps;
	EXPECT_EQ(ENOENT, request(RTM_GET, none, (uint32_t)none, 2, 0));
	EXPECT_EQ(ENOENT, request(RTM_DELETE, none, (uint32_t)none, 2, 0));
	EXPECT_EQ(EINVAL, request(RTM_ADD, none, (uint32_t)none, 2, 0));
	// Indices given with the fabric policy are corrected, and said so.
	int saved_level = configured_log_level;
	// The notice about corrected indexes is a warning, so the level has to let warnings through to
	// the console.
	configured_log_level = LOG_WARNING;
	fake::console.clear();
	ASSERT_EQ(0, request(RTM_ADD, 5, (uint32_t)none, 2, 1));
	EXPECT_NE(std::string::npos,
		  fake::console.find("cos_fabric_policy_request: correcting caller supplied indices, "
				     "ifd 5 ifl 4294967295"));
	EXPECT_EQ(EEXIST, request(RTM_ADD, none, (uint32_t)none, 2, 1));
	// The all-ones device index prints as 4294967295. Its absence shows that a request which
	// already names no device or interface is not reported as corrected.
	EXPECT_EQ(std::string::npos, fake::console.find("ifd 4294967295"));
	configured_log_level = saved_level;
	EXPECT_EQ(-1, rts_cos_get_fabric_policy()->ifdidx);
	EXPECT_EQ(EOPNOTSUPP, request(RTM_CHANGE, none, (uint32_t)none, 2, 1));
	// This word marks the follower. The same change that was refused above now answers 0, yet the
	// stored policy keeps its single entry although the request carried three.
	caps[9] = 1;
	EXPECT_EQ(0, request(RTM_CHANGE, none, (uint32_t)none, 2, 3));
	EXPECT_EQ(1u, rts_cos_get_fabric_policy()->num_entries);
	qvt_cap_p = saved;
	EXPECT_EQ(0, request(RTM_DELETE, none, (uint32_t)none, 2, 0));
	// Every request, refused or not, has to take its block off again. One early return that forgot
	// to would leave a pointer here to a block on this stack.
	EXPECT_EQ(nullptr, current_rtcb);
	ift_remove(&ifdevtable, 8);
	ift_remove(&ifdevtable, 9);
}

TEST_F(Cos, EveryAllocationFailureLeavesTheStateAndAnswersEnomem)
{
	// These objects give the updates something to change, and make the text of the state long
	// enough to show damage to things an operation should not touch.
	ASSERT_EQ(0, make_class(1, 1, 2));
	ASSERT_EQ(0, make_rewrt(1, 1));
	ASSERT_EQ(0, make_fragmap(1));
	ASSERT_EQ(0, bind_class(2, 3, 1));
	ASSERT_EQ(0, make_policy(5, 1, 2, (uint32_t)-1, 0));
	cos_fabric_msg fm{};
	fm.num_entries = 2;
	std::string fab = msg(fm, "abcdefgh", 8);
	ASSERT_EQ(0, rts_cos_create_fabric_table((const cos_fabric_msg *)fab.data()));
	cos_global_msg gm{};
	// The table length covers a 4-byte head and 8 bytes for each entry: 4 + 2 * 8 = 20 here, and
	// 12 for the single entry further down.
	gm.table_len = 20;
	gm.num_entries = 2;
	std::string glob = msg(gm, "0123456789abcdef", 16);
	ASSERT_EQ(0, rts_cos_create_global((const cos_global_msg *)glob.data()));
	cos_red_msg rm{};
	rm.profile_id = 4;
	rm.num_entries = 3;
	std::string red = msg(rm, "abcdef", 6);
	// The fabric table grows from 2 entries to 5, so that the update cannot keep its old array and
	// has to allocate.
	fm.num_entries = 5;
	std::string fab5 = msg(fm, "abcdefghijklmnopqrst", 20);
	gm.num_entries = 1;
	gm.table_len = 12;
	std::string glob1 = msg(gm, "zyxwvuts", 8);
	// Nine class entries against the present 2, and four policy entries against 1, force these two
	// updates to allocate as well.
	std::string cls = class_msg(1, 2, 9), pol = policy_msg(6, 1, 2, (uint32_t)-1, 0, 4);
	cos_polshape_msg pm{};
	struct Op {
		const char *name;
		std::function<int()> run;
	} ops[] = {
	    {"class create", [&] { return make_class(9, 1, 3); }},
	    {"class grow", [&] { return rts_cos_update_class_table(cm(cls), nullptr); }},
	    {"rewrite create", [&] { return make_rewrt(9, 2); }},
	    {"red create", [&] { return rts_cos_create_red_table((const cos_red_msg *)red.data(), nullptr); }},
	    {"fabric grow", [&] { return rts_cos_update_fabric_table((const cos_fabric_msg *)fab5.data()); }},
	    {"global change", [&] { return rts_cos_change_global((const cos_global_msg *)glob1.data()); }},
	    {"bind on a new ifl", [&] { return bind_class(3, 4, 1); }},
	    {"rewrite bind", [&] { return bind_rewrt(4, 1, 2, 1); }},
	    {"fragmap bind", [&] { return rts_cos_fragmap_ifl(ifl(5), 1); }},
	    {"policer", [&] { return rts_cos_create_policer_table(ifl(6), &pm, nullptr); }},
	    {"shaper", [&] { return rts_cos_create_shaper_table(ifl(6), &pm, nullptr); }},
	    {"vc policy", [&] { return make_policy(7, 1, 8, 4, 0); }},
	    {"device policy", [&] { return make_policy(8, 3, (uint32_t)-1, (uint32_t)-1, 1); }},
	    {"policy change", [&] { return rts_cos_change_policy_table((const cos_policy_msg *)pol.data(), nullptr); }},
	    {"fabric policy", [&] { return rts_cos_create_fabric_policy((const cos_policy_msg *)pol.data()); }},
	};
	for (Op &op : ops) {
		SCOPED_TRACE(op.name);
		int failures = 0, r = ENOMEM;
		// The budget is the number of allocations allowed to succeed. An operation that needs two
		// fails at 0 and at 1 and passes at 2, so each of its allocations has been the failing one
		// once.
		for (int budget = 0; budget < 10 && r == ENOMEM; budget++) {
			// Taken again for every attempt, since earlier operations have succeeded by now and
			// their objects stay.
			std::string before = state();
			fake::malloc_budget = budget;
			r = op.run();
			fake::malloc_budget = -1;
			if (r == ENOMEM) {
				failures++;
				ASSERT_EQ(before, state());
			}
		}
		EXPECT_EQ(0, r);
		// An operation that never failed did not allocate at all, and its row would have proved
		// nothing.
		EXPECT_GT(failures, 0);
	}
}

// Another request runs while an allocation sleeps.
std::function<void()> in_sleep;
void run_in_sleep(unsigned long)
{
	// The function is taken out and the global cleared before it runs. The request inside
	// allocates too and enters this hook again, so without that it would start itself over and
	// over.
	auto f = std::move(in_sleep);
	in_sleep = nullptr;
	if (f)
		f();
}

TEST_F(Cos, LookupsAreMadeAgainAfterASleepingAllocation)
{
	// The record the bind was about to make is made meanwhile.
	ifl(9);
	// Both requests need the record of interface 9. The bind sleeps while the policer makes it, so
	// the bind must look again and use that record, or the policer would be lost from it.
	in_sleep = [&] { EXPECT_EQ(0, make_policer(9)); };
	fake::malloc_hook = run_in_sleep;
	EXPECT_EQ(0, bind_class(9, COS_SLOT5, 1));
	cosinfo_t *ci = rts_cos_get_cosinfo(9);
	ASSERT_NE(nullptr, ci);
	EXPECT_NE(nullptr, ci->policer);
	EXPECT_EQ(1u, rts_cos_class_get_map(9, COS_SLOT5));
	EXPECT_EQ(nullptr, rts_cos_getnext_cosinfo(9));
	// Two tables of one id.
	in_sleep = [&] { EXPECT_EQ(0, make_class(4)); };
	fake::malloc_hook = run_in_sleep;
	// The inner create has no entries and wins. The outer one finds the id taken when it wakes,
	// and must give up what it allocated instead of adding a second table 4.
	EXPECT_EQ(EEXIST, make_class(4, 1, 2));
	EXPECT_EQ((std::vector<uint16_t>{4}), class_ids());
	// Two global containers or tables.
	cos_global_msg gm{};
	// A length of 4 is a table head without entries, so the container still gets a table, as the
	// check on it below expects.
	gm.table_len = 4;
	std::string g = msg(gm);
	in_sleep = [&] { EXPECT_EQ(0, rts_cos_create_global((const cos_global_msg *)g.data())); };
	fake::malloc_hook = run_in_sleep;
	EXPECT_EQ(EEXIST, rts_cos_create_global((const cos_global_msg *)g.data()));
	ASSERT_NE(nullptr, cos_global_cont);
	EXPECT_NE(nullptr, cos_global_cont->fcq);
	// A table deleted while its update slept.
	std::string s = class_msg(4, 1, 5);
	in_sleep = [&] { rts_cos_delete_class_table(4); };
	fake::malloc_hook = run_in_sleep;
	// Table 4 has no entries, so an update to 5 must allocate and therefore sleeps. A pointer to
	// the table from before the sleep would be dangling by now; the new lookup answers ENOENT.
	EXPECT_EQ(ENOENT, rts_cos_update_class_table(cm(s), nullptr));
	// A policy deleted while its change slept.
	ASSERT_EQ(0, make_policy(3, 1, 12, (uint32_t)-1, 0));
	// Two entries against the one it was made with force the change to allocate, which opens the
	// gap for the delete.
	std::string pol = policy_msg(3, 1, 12, (uint32_t)-1, 0, 2);
	in_sleep = [&] { rts_cos_delete_policy_table(1, 12, (uint32_t)-1, 0); };
	fake::malloc_hook = run_in_sleep;
	EXPECT_EQ(ENOENT, rts_cos_change_policy_table((const cos_policy_msg *)pol.data(), nullptr));
}

TEST_F(Cos, GlobalChangeWithoutMemoryKeepsTheTable)
{
	cos_global_msg gm{};
	gm.table_len = 12;
	gm.num_entries = 1;
	gm.plp_copy = 1;
	std::string a = msg(gm, "ABCDEFGH", 8);
	ASSERT_EQ(0, rts_cos_create_global((const cos_global_msg *)a.data()));
	gm.num_entries = 1;
	gm.plp_copy = 2;
	std::string b = msg(gm, "abcdefgh", 8);
	fake::malloc_budget = 0;
	// Old and new table have one entry each, yet the change asks for memory. A class table of
	// unchanged size, in contrast, is updated in place.
	EXPECT_EQ(ENOMEM, rts_cos_change_global((const cos_global_msg *)b.data()));
	fake::malloc_budget = -1;
	ASSERT_NE(nullptr, cos_global_cont->fcq);
	EXPECT_EQ(0, memcmp(cos_global_cont->fcq->entries, "ABCDEFGH", 8));
	// The flag must keep its old value as well. Storing the scalar fields before the allocation
	// was certain would leave a mix of both messages.
	EXPECT_EQ(1, cos_global_cont->plp_copy);
	EXPECT_EQ(0, rts_cos_change_global((const cos_global_msg *)b.data()));
	EXPECT_EQ(0, memcmp(cos_global_cont->fcq->entries, "abcdefgh", 8));
	EXPECT_EQ(2, cos_global_cont->plp_copy);
	gm.table_len = 0;
	// Length 0 does not get around the check: a container that exists refuses a second create
	// whatever the message holds.
	EXPECT_EQ(EEXIST, rts_cos_create_global((const cos_global_msg *)msg(gm).data()));
	EXPECT_EQ(0, rts_cos_delete_global());
	EXPECT_EQ(ENOENT, rts_cos_delete_global());
}

// --- Writers --------------------------------------------------------------------------

class CosWriters : public Cos {};

TEST_F(CosWriters, EveryLayoutMatchesTheIndependentEncoder)
{
	for (unsigned i = 0; i < cos_msg_ncases; i++) {
		const CosMsgCase &c = cos_msg_cases[i];
		SCOPED_TRACE(c.name);
		const uint64_t *a = c.args;
		// The spare 64 bytes and the 0xcc fill show a writer that runs past its length or leaves a
		// hole; a zero fill would hide the hole.
		std::vector<uint8_t> buf(c.len + 64, 0xcc);
		uint32_t got = 0, len = 0;
		switch (c.kind) {
		case CK_INFO:
			len = rts_cosinfomlen();
			got = rts_cosinfomput(c.op, c.seq, (uint32_t)a[0], buf.data());
			break;
		case CK_FABRIC: {
			// The reference gives the entries as raw bytes, so the count comes from their length:
			// 4 bytes an entry here, 10 for rewrite, 20 for fragmentation map, 2 for drop profile
			// and 8 for global.
			cos_fabric_table_t t{(uint16_t)(c.ents_len / 4), (cos_fabric_entry_t *)c.ents, nullptr};
			len = rts_cosfabricmlen(t.num_entries);
			got = rts_cosfabricmput(c.op, c.seq, &t, buf.data());
			break;
		}
		case CK_CLASS: {
			cos_class_table_t t{};
			t.tableid = (uint16_t)a[1];
			t.table_type = (uint16_t)a[2];
			t.num_entries = (uint16_t)(c.ents_len / 4);
			t.entries = (cos_class_entry_t *)c.ents;
			// A message that names an interface also carries data kept with its binding, so the
			// binding is made for real first. Slot 5 needs no table, the other slots do.
			if (a[4] != 0) {
				if (a[5] != COS_SLOT5) {
					ASSERT_EQ(0, make_class((uint16_t)a[3]));
				}
				ASSERT_EQ(0, bind_class((uint32_t)a[4], (int)a[5], (uint32_t)a[3], (uint16_t)a[6]));
			}
			// A zero first argument stands for a message without a table. The length and the
			// writer must be given the same choice or they will disagree.
			const cos_class_table_t *tp = a[0] ? &t : nullptr;
			len = rts_cosclassmlen(tp, (int)a[5]);
			got = rts_cosclassmput(c.op, c.seq, tp, (uint32_t)a[3], (uint32_t)a[4], (int)a[5],
					       buf.data());
			break;
		}
		case CK_REWRT: {
			cos_rewrt_table_t t{};
			t.tableid = (uint16_t)a[1];
			t.table_type = (uint16_t)a[2];
			t.num_entries = (uint16_t)(c.ents_len / 10);
			t.entries = (cos_rewrt_entry_t *)c.ents;
			// As with the classifier, the binding has to exist before the message is written. The
			// last argument is its map value.
			if (a[4] != 0) {
				ASSERT_EQ(0, make_rewrt((uint16_t)a[3]));
				ASSERT_EQ(0, bind_rewrt((uint32_t)a[4], (int)a[5], (int)a[6], (uint16_t)a[3],
							(uint16_t)a[7]));
			}
			const cos_rewrt_table_t *tp = a[0] ? &t : nullptr;
			len = rts_cosrewrtmlen(tp);
			got = rts_cosrewrtmput(c.op, c.seq, tp, (uint32_t)a[3], (uint32_t)a[4], (int)a[5],
					       (int)a[6], buf.data());
			break;
		}
		case CK_FRAGMAP: {
			cos_fragmap_table_t t{};
			t.tableid = (uint16_t)a[1];
			t.num_entries = (uint16_t)(c.ents_len / 20);
			t.entries = (cos_fragmap_entry_t *)c.ents;
			const cos_fragmap_table_t *tp = a[0] ? &t : nullptr;
			len = rts_cosfragmapmlen(tp);
			got = rts_cosfragmapmput(c.op, c.seq, tp, (uint32_t)a[3], (uint32_t)a[4], buf.data());
			break;
		}
		case CK_RED: {
			cos_red_profile_t p{};
			p.profile_id = (uint16_t)a[1];
			p.num_entries = (uint16_t)(c.ents_len / 2);
			p.entries = (cos_red_entry_t *)c.ents;
			len = rts_cosredmlen(p.num_entries);
			got = rts_cosredmput(c.op, c.seq, &p, buf.data());
			break;
		}
		case CK_POLICER: {
			cos_policer_t p{(uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], nullptr};
			len = rts_cospolicermlen();
			got = rts_cospolicermput(c.op, c.seq, &p, buf.data());
			break;
		}
		case CK_SHAPER: {
			cos_shaper_t s{(uint32_t)a[0], (uint32_t)a[1], (uint32_t)a[2], nullptr};
			len = rts_cosshapermlen();
			got = rts_cosshapermput(c.op, c.seq, &s, buf.data());
			break;
		}
		case CK_GLOBAL: {
			// Head and entries are one block in memory, 4 bytes and then 8 for each entry, so a
			// byte vector is sized for both and used as the table.
			std::vector<uint8_t> t(4 + c.ents_len);
			auto *fcq = (cos_fcq_table_t *)t.data();
			fcq->num_entries = (uint16_t)(c.ents_len / 8);
			memcpy(fcq->entries, c.ents, c.ents_len);
			cos_global_cont_t g{nullptr, fcq, (uint8_t)a[1], (uint8_t)a[2], (uint8_t)a[3]};
			len = rts_cosglobalmlen(fcq->num_entries);
			got = rts_cosglobalmput(c.op, c.seq, &g, buf.data());
			break;
		}
		case CK_GLOBALDEL:
			len = rts_cos_globaldelmlen();
			got = rts_cos_globaldelmput(c.op, c.seq, buf.data());
			break;
		case CK_POLICY: {
			// The reference lists each policy entry as 20 numbers in a row: one wide value, four
			// words, two more words, two halves, eight for the pairs, two halves and a final byte.
			uint32_t n = c.npents / 20;
			std::vector<cos_policy_entry_t> ents(n);
			for (uint32_t k = 0; k < n; k++) {
				const uint64_t *v = c.pents + 20 * k;
				cos_policy_entry_t &e = ents[k];
				e.pe_u64 = v[0];
				for (int j = 0; j < 4; j++)
					e.pe_w[j] = (uint32_t)v[1 + j];
				e.pe_x = (uint32_t)v[5];
				e.pe_y = (uint32_t)v[6];
				e.pe_a = (uint16_t)v[7];
				e.pe_b = (uint16_t)v[8];
				for (int j = 0; j < 8; j++)
					e.pe_pairs[j / 2][j % 2] = (uint16_t)v[9 + j];
				e.pe_c = (uint16_t)v[17];
				e.pe_d = (uint16_t)v[18];
				e.pe_e = (uint8_t)v[19];
			}
			cos_policy_t p{};
			p.policy_id = (int32_t)a[0];
			p.ifdidx = (int32_t)a[1];
			p.iflidx = (uint32_t)a[2];
			p.vcidx = (uint32_t)a[3];
			p.isfabric = (uint32_t)a[4];
			p.srvc = (int32_t)a[5];
			p.srvc_inst = (int32_t)a[6];
			p.guaranteed_rate = a[7];
			p.delay_buffer_rate = a[8];
			p.delay_buffer_time = a[9];
			p.rem_shaping_rate = a[10];
			p.rem_guaranteed_rate = a[11];
			p.rem_delay_buffer_rate = a[12];
			p.rem_sh_type = (uint8_t)a[13];
			p.rem_dbr_type = (uint8_t)a[14];
			p.exc_bw_type = (int32_t)a[15];
			p.exc_bw_rate = a[16];
			p.policy_aux = (uint16_t)a[17];
			p.num_entries = n;
			p.entries = ents.data();
			len = rts_cospolicymlen(n);
			got = rts_cospolicymput(c.op, c.seq, &p, buf.data());
			break;
		}
		}
		// The length function and the writer are checked separately against the reference. A
		// report gets its buffer by the first and is filled by the second, and a difference
		// between them is a panic.
		EXPECT_EQ(c.len, len);
		ASSERT_EQ(c.len, got);
		EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.len),
			  std::vector<uint8_t>(buf.begin(), buf.begin() + (long)c.len));
		EXPECT_EQ(0xcc, buf[c.len]);
		// The next case may use the same table id or interface, and its create would then answer
		// EEXIST.
		rts_cos_clear();
	}
}

// --- Reports to routing sockets -------------------------------------------------------

class CosReports : public rtstest::RtsTest {
protected:
	void TearDown() override
	{
		// Objects are cleared before the base class takes down its own state, since the clearing
		// may still report to listeners.
		rts_cos_clear();
		RtsTest::TearDown();
	}
};

TEST_F(CosReports, ListeningSocketHearsEachKind)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_COS_LIST));
	// Listening registers the socket's list with the reporter arrays. The first and the last of
	// them are looked at, as the walk stops at the first refusal.
	EXPECT_EQ(1u, rts_cos_info_listeners);
	EXPECT_EQ(1u, rts_cos_global_listeners);
	// The reporters read these objects only during the call, so plain stack objects that were
	// never put in any table will do.
	cos_policer_t pol{77, 1, 2, nullptr};
	cos_shaper_t sh{78, 3, 4, nullptr};
	cos_red_profile_t red{};
	red.profile_id = 3;
	cos_policy_t p{};
	p.policy_id = 5;
	cos_fcq_table_t fcq{};
	cos_global_cont_t g{nullptr, &fcq, 1, 0, 0};
	struct Row {
		int type, event;
		std::function<int()> report;
	} rows[] = {
	    {31, 3, [] { return rts_cos_info_report(3, 9); }},
	    {32, 1, [] { return rts_cos_fabric_report(1, &cos_fab_table); }},
	    {34, 2, [] { return rts_cos_class_report(2, nullptr, 4, 5, 0, nullptr); }},
	    {71, 1, [] { return rts_cos_fragmap_report(1, nullptr, 4, 0, nullptr); }},
	    {35, 3, [&] { return rts_cos_policy_report(3, &p); }},
	    {36, 1, [&] { return rts_cos_red_report(1, &red); }},
	    {37, 2, [] { return rts_cos_rewrt_report(2, nullptr, 3, nullptr, 1, 2, 0); }},
	    {38, 1, [&] { return rts_cos_policer_report(1, &pol, nullptr); }},
	    {39, 3, [&] { return rts_cos_shaper_report(3, &sh, nullptr); }},
	    {55, 2, [&] { return rts_cos_global_report(2, &g); }},
	    {55, 3, [] { return rts_cos_global_report(3, nullptr); }},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.type);
		// Read again for each row, because every delivered report raises it by one.
		uint32_t seq = cb(so)->rtcb_seq;
		EXPECT_EQ(0, r.report());
		std::string m = record(so);
		// The common header takes 24 bytes, and a shorter record would make the header reads below
		// run off its end.
		ASSERT_GE(m.size(), 24u);
		EXPECT_EQ(r.type, hdr(m).rtm_type);
		EXPECT_EQ(r.event, hdr(m).rtm_op);
		EXPECT_EQ(seq + 1, hdr(m).rtm_seq);   // the socket stamps its own count
		EXPECT_EQ(m.size(), hdr(m).rtm_msglen);
		EXPECT_EQ(seq + 1, cb(so)->rtcb_seq);
	}
	// Without a container the global reporter sends nothing.
	EXPECT_EQ(0, rts_cos_global_report(1, nullptr));
	EXPECT_EQ("", record(so));
	ASSERT_EQ(0, listen(so, 0));
	// Both ends of the walk are checked again after the socket stops listening, so a removal that
	// stopped halfway is seen.
	EXPECT_EQ(0u, rts_cos_info_listeners);
	EXPECT_EQ(0u, rts_cos_global_listeners);
}

TEST_F(CosReports, TheWriterAloneBuildsNothingUnlessItAsked)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_COS_LIST));
	rts_feature_req q;
	// From here on the socket's own block is the current request, which makes it the writer of
	// whatever is reported.
	rts_feature_req_install(&q, cb(so), RTS_COS_POLICER, 1);
	cos_policer_t pol{77, 1, 2, nullptr};
	int calls = fake::malloc_calls;
	uint32_t seq = cb(so)->rtcb_seq;
	EXPECT_EQ(0, rts_cos_policer_report(1, &pol, nullptr));
	// No allocation and no step of the sequence number: that nobody wants the message is decided
	// before any is built, and the writer does not see a gap for its own change.
	EXPECT_EQ(calls, fake::malloc_calls);
	EXPECT_EQ(seq, cb(so)->rtcb_seq);
	EXPECT_EQ("", record(so));
	// Asking for its own policer messages (bit 38) lets it hear them.
	cb(so)->rtcb_echo_types = 1ULL << RTS_COS_POLICER;
	EXPECT_EQ(0, rts_cos_policer_report(1, &pol, nullptr));
	rts_feature_req_leave(&q);
	EXPECT_EQ(RTS_COS_POLICER, hdr(record(so)).rtm_type);
	// The fragmentation map examines bit 71 % 64.
	rts_feature_req_install(&q, cb(so), RTS_COS_FRAGMAP, 1);
	// The echo mask has 64 bits, so type 71 is looked up at bit 71 - 64 = 7. Shifting by 71 would
	// be undefined.
	cb(so)->rtcb_echo_types = 1ULL << 7;
	EXPECT_EQ(1, rts_feature_would_receive(&rts_lists[RTS_COS_LIST], RTS_COS_FRAGMAP));
	cb(so)->rtcb_echo_types = 0;
	EXPECT_EQ(0, rts_feature_would_receive(&rts_lists[RTS_COS_LIST], RTS_COS_FRAGMAP));
	rts_feature_req_leave(&q);
}

TEST_F(CosReports, NoBufferShowsAsOneGap)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_COS_LIST));
	uint32_t seq = cb(so)->rtcb_seq;
	cos_policer_t pol{77, 1, 2, nullptr};
	fake::console.clear();
	mb_fail_countdown = 0;
	// The answer is 0 even though the message was lost. A report is not a vote here, and the
	// change that caused it has to go on.
	EXPECT_EQ(0, rts_cos_policer_report(1, &pol, nullptr));
	mb_fail_countdown = -1;
	EXPECT_EQ("", record(so));
	// The number moves although nothing was delivered. The next message then arrives two higher
	// than the last one read, and the listener can tell that it missed something.
	EXPECT_EQ(seq + 1, cb(so)->rtcb_seq);
	EXPECT_NE(std::string::npos, fake::console.find("rts_cos_policer_reporter: no memory"))
	    << "the lost report is logged";
	// The global reporter builds its own message; its loss is a gap too.
	cos_fcq_table_t fcq{};
	cos_global_cont_t g{nullptr, &fcq, 1, 0, 0};
	for (int event : {2, 3}) {
		seq = cb(so)->rtcb_seq;
		mb_fail_countdown = 0;
		// A change carries the container and a delete does not, so both ways of building the
		// message are made to fail.
		EXPECT_EQ(0, rts_cos_global_report(event, event == 3 ? nullptr : &g));
		mb_fail_countdown = -1;
		EXPECT_EQ("", record(so)) << event;
		EXPECT_EQ(seq + 1, cb(so)->rtcb_seq) << event;
	}
}

// The unit of a classifier, rewrite or fragmentation-map report goes out as
// its index at 32; a report without a unit names unit 0.
TEST_F(CosReports, ReportsNameTheirUnitOrNone)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_COS_LIST));
	ifl_t unit{};
	unit.ifl_index = 0x0506;
	struct Row {
		int type;
		std::function<int(struct ifl *)> report;
	} rows[] = {
	    {34, [](struct ifl *l) { return rts_cos_class_report(2, l, 4, 3, 0, nullptr); }},
	    {37, [](struct ifl *l) { return rts_cos_rewrt_report(2, nullptr, 3, l, 1, 2, 0); }},
	    {71, [](struct ifl *l) { return rts_cos_fragmap_report(1, l, 4, 0, nullptr); }},
	};
	for (const Row &r : rows) {
		// The same reporter is run with the unit and with null, so the null case cannot crash and
		// has to give 0.
		for (struct ifl *l : {&unit, (ifl_t *)nullptr}) {
			// The trace number is the type times ten, plus one when a unit is given: 341 is the
			// classifier with a unit and 340 without.
			SCOPED_TRACE(r.type * 10 + (l != nullptr));
			EXPECT_EQ(0, r.report(l));
			std::string m = record(so);
			ASSERT_GE(m.size(), 36u);
			EXPECT_EQ(r.type, hdr(m).rtm_type);
			uint32_t idx;
			// Copied out, since the string's bytes are not promised to be aligned for a 32-bit
			// read.
			memcpy(&idx, m.data() + 32, 4);
			EXPECT_EQ(l != nullptr ? 0x0506u : 0u, idx);
		}
	}
}

// A writer that disagrees with the family's length is a broken
// invariant: the panic names the reporter, in the family's own words.
TEST_F(CosReports, LengthMismatchPanicsNamingTheReporter)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_COS_LIST));
	struct rts_ring *ring = &rts_lists[RTS_COS_LIST];
	// The panic leaves the buffer behind: found again from its data, which
	// a 44-byte message has inside the packet-header mbuf.
	struct mbuf *left = nullptr;
	// The writer claims 40 bytes where the caller announced 44, which is all it takes to break the
	// invariant. It also notes the buffer it was handed, the only trace of the mbuf once the
	// exception has passed.
	auto short_by_4 = [&](void *buf) {
		left = (struct mbuf *)((char *)buf - offsetof(struct mbuf, m_pktdat));
		return (uint32_t)40;
	};
	try {
		rts_feature_fixed_report(ring, RTS_COS_POLICER, 44, "x_reporter", RTS_OBJ_NONE,
					 nullptr, short_by_4);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ("x_reporter length mismatch", p.what());
	}
	// The exception leaves the report before the message is sent or freed, so the test has to free
	// it, here and after the second panic.
	m_freem(left);
	try {
		// The same mismatch through the form that takes its own format, for reporters whose panic
		// text also gives the two lengths.
		rts_feature_fixed_report_fmt(ring, RTS_COS_POLICER, 44, "y_reporter", RTS_OBJ_NONE,
					     nullptr, "%s: length mismatch len=%d:put=%d",
					     short_by_4);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ("y_reporter: length mismatch len=44:put=40", p.what());
	}
	m_freem(left);
	EXPECT_EQ("", record(so));
}

TEST_F(CosReports, InfoReplyReachesTheSocket)
{
	struct socket *so = rts();
	rts_cosinfom_reply(so, 44, 0xabcd);
	std::string m = record(so);
	// The message is the 24-byte header and one 32-bit value at offset 24.
	ASSERT_EQ(28u, m.size());
	EXPECT_EQ(4, hdr(m).rtm_op);
	EXPECT_EQ(44u, hdr(m).rtm_seq);
	uint32_t v;
	memcpy(&v, m.data() + 24, 4);
	EXPECT_EQ(0xabcdu, v);
	// A null socket is accepted and nothing is sent.
	rts_cosinfom_reply(nullptr, 1, 1);
	// Only a receive buffer with room for the whole message takes it; the
	// message it has no room for is freed.
	struct Row {
		u_long room;
		bool taken;
	} rows[] = {{27, false}, {28, true}};
	u_long hiwat = so->so_rcv.sb_hiwat;
	for (const Row &r : rows) {
		so->so_rcv.sb_hiwat = r.room;
		// Freed buffers may wait in a cache and still count as in use. Emptying it before both
		// readings makes the two numbers comparable.
		rtsm_cache_drain();
		u_int mbufs = mbstat.m_mbufs;
		rts_cosinfom_reply(so, 45, 1);
		// The limit is exact: 28 bytes of room take the 28-byte message and 27 do not. Reading the
		// record also frees a message that was taken, so the count must return to its start either
		// way.
		EXPECT_EQ(r.taken, record(so).size() == 28u) << r.room;
		rtsm_cache_drain();
		EXPECT_EQ(mbufs, mbstat.m_mbufs) << r.room;
	}
	so->so_rcv.sb_hiwat = hiwat;
}

// The routing socket's registration walks the ten arrays in order and
// stops at the first that refuses, the arrays before it keeping (or, on
// removal, having lost) the pair.
TEST_F(CosReports, RegistrationStopsAtTheFirstArrayThatRefuses)
{
	// Eight different addresses make eight different pairs, enough to fill the classifier array,
	// which is third in the order.
	int dummy[8];
	for (int &d : dummy)
		ASSERT_EQ(1, rts_cos_class_register(0, nullptr, &d));
	int list = 0;
	// The first two arrays accepted the pair and keep it, the third refuses, and the fourth is
	// never reached. A caller that gets 0 may thus be partly registered.
	EXPECT_EQ(0, rts_cosregister(0, nullptr, &list)) << "the classifier array is full";
	EXPECT_EQ(1u, rts_cos_info_listeners);
	EXPECT_EQ(1u, rts_cos_fabric_listeners);
	EXPECT_EQ(8u, rts_cos_class_listeners);
	EXPECT_EQ(0u, rts_cos_fragmap_listeners);
	// Removal takes the same path: the first two arrays give the pair up and the third does not
	// have it. The half-made registration is undone, although the answer is again 0.
	EXPECT_EQ(0, rts_cosregister(1, nullptr, &list)) << "the classifier array never had it";
	EXPECT_EQ(0u, rts_cos_info_listeners);
	EXPECT_EQ(0u, rts_cos_fabric_listeners);
	for (int &d : dummy)
		ASSERT_EQ(1, rts_cos_class_register(1, nullptr, &d));
	// With the classifier array free again the walk gets to the tenth array, and only then is the
	// answer 1.
	EXPECT_EQ(1, rts_cosregister(0, nullptr, &list));
	EXPECT_EQ(1u, rts_cos_global_listeners);
	EXPECT_EQ(1, rts_cosregister(1, nullptr, &list));
	EXPECT_EQ(0u, rts_cos_global_listeners);
}

// --- Queue statistics -----------------------------------------------------------------

extern "C" struct cos_fqstats *rts_cos_fqstats_table;

// The counter table is a single global made on the first valid request and sized by the limits in
// force then. Each test therefore fixes the limits and drops the table before it starts.
class CosQueueStats : public rtstest::RtsTest {
protected:
	void SetUp() override
	{
		RtsTest::SetUp();
		slots = qvt_router_max_fpc_slots;
		pfes = qvt_router_max_pfe_per_fpc;
		// These limits give the numbers the place test expects: the first two indexes run below 12
		// and the third below 4, so the last block is 575.
		qvt_router_max_fpc_slots = 12;
		qvt_router_max_pfe_per_fpc = 4;
		drop_table();
		so_ = rts();
	}
	void TearDown() override
	{
		fake::malloc_hook = nullptr;
		mb_fail_countdown = -1;
		// The handlers hand their replies over to the caller's list, so the fixture frees whatever
		// the tests received.
		for (struct mbuf *m : chains)
			m_freem_list(m);
		drop_table();
		qvt_router_max_fpc_slots = slots;
		qvt_router_max_pfe_per_fpc = pfes;
		RtsTest::TearDown();
	}
	static void drop_table()
	{
		// The global is reset right after the free, since the code makes a new table only when it
		// is null.
		if (rts_cos_fqstats_table != nullptr)
			free(rts_cos_fqstats_table, M_COS);
		rts_cos_fqstats_table = nullptr;
	}
	static void m_freem_list(struct mbuf *m)
	{
		while (m != nullptr) {
			// The link has to be read before the free, as the mbuf that holds it is gone
			// afterwards.
			struct mbuf *n = m->m_nextpkt;
			m_freem(m);
			m = n;
		}
	}
	routecb_t *rtcb() { return cb(so_); }
	// The pointer goes into a vector, and a further call may move the elements. A test should take
	// one list and keep using it, not mix two.
	struct mbuf **replies()
	{
		chains.push_back(nullptr);
		return &chains.back();
	}
	// Version 99 and type 33 are those of the family table. The three selectors are single bytes,
	// so 255 is the largest index a request can give.
	static rt_cos_fqstats_msg fq(int op, uint8_t a, uint8_t b, uint8_t c, uint32_t seq = 0)
	{
		rt_cos_fqstats_msg m{};
		m.fq_hdr.rtm_version = 99;
		m.fq_hdr.rtm_type = 33;
		m.fq_hdr.rtm_op = (uint8_t)op;
		m.fq_hdr.rtm_seq = seq;
		m.fq_sel_fpc = a;
		m.fq_sel_pfe = b;
		m.fq_sel_q = c;
		return m;
	}
	std::vector<struct mbuf *> chains;
	struct socket *so_ = nullptr;
	uint32_t slots = 0, pfes = 0;
};

// Blocks are numbered engine-fastest; indexes out of range find nothing and
// make no table, so the table's size comes from the first valid request.
TEST_F(CosQueueStats, BlockPlacesAndRanges)
{
	struct {
		uint32_t a, b, c;
		long block;   // -1: out of range
	} rows[] = {
	    {0, 0, 0, 0}, {1, 2, 3, 59}, {0, 0, 3, 3}, {0, 1, 0, 4}, {1, 0, 0, 48},
	    {11, 11, 3, 575}, {12, 0, 0, -1}, {0, 12, 0, -1}, {0, 0, 4, -1}, {255, 255, 255, -1},
	};
	for (auto &r : rows) {
		// The invalid rows go first and alone. A valid one among them would make the table and
		// hide an invalid one that did the same.
		if (r.block < 0) {
			EXPECT_EQ(nullptr, rts_cos_get_fqstats(r.a, r.b, r.c)) << r.a << r.b << r.c;
		}
	}
	EXPECT_EQ(nullptr, rts_cos_fqstats_table) << "an invalid index made the table";
	// A request out of range answers ENOENT and makes no table either.
	rt_cos_fqstats_msg m = fq(4, 12, 0, 0);
	EXPECT_EQ(ENOENT, rts_cosfqstatsmproc(&m, replies(), rtcb()));
	EXPECT_EQ(nullptr, rts_cos_fqstats_table);
	struct cos_fqstats *base = rts_cos_get_fqstats(0, 0, 0);
	ASSERT_NE(nullptr, base);
	for (auto &r : rows) {
		struct cos_fqstats *b = rts_cos_get_fqstats(r.a, r.b, r.c);
		if (r.block < 0) {
			EXPECT_EQ(nullptr, b) << r.a << r.b << r.c;
		} else {
			// A block's place is a * 48 + b * 4 + c, so (1, 2, 3) is 48 + 8 + 3 = 59 and (11, 11,
			// 3) is 528 + 44 + 3 = 575.
			EXPECT_EQ(base + r.block, b) << r.a << r.b << r.c;
		}
	}
	// Later changes of the counts do not move the table.
	qvt_router_max_fpc_slots = 24;
	// Index 12 would fit the new limit of 24 but not the table, which was made for 12. The range
	// check has to use the size at the time of making, or this would point past the end.
	EXPECT_EQ(nullptr, rts_cos_get_fqstats(12, 0, 0));
	EXPECT_EQ(base + 59, rts_cos_get_fqstats(1, 2, 3));
}

TEST_F(CosQueueStats, TableAllocationFailsAsNoEntry)
{
	fake::malloc_budget = 0;
	rt_cos_fqstats_msg m = fq(4, 1, 1, 1);
	struct mbuf **r = replies();
	// The caller sees ENOENT, not ENOMEM: the handler only learns that there is no block. The
	// failure is not remembered, so the same request works once there is memory.
	EXPECT_EQ(ENOENT, rts_cosfqstatsmproc(&m, r, rtcb()));
	fake::malloc_budget = -1;
	EXPECT_EQ(nullptr, *r);
	EXPECT_EQ(nullptr, rts_cos_fqstats_table);
	EXPECT_EQ(0, rts_cosfqstatsmproc(&m, r, rtcb())) << "a later request makes it";
}

TEST_F(CosQueueStats, GetRepliesACopyOfTheCountersAfterTheLastReply)
{
	// The selector is published while the handler runs: the table is
	// allocated inside the first get, and the hook sees it then.
	static std::vector<uint16_t> seen;
	// The hook takes no captures, so the control block and the values it saw are passed through
	// statics.
	static routecb_t *cur;
	seen.clear();
	cur = rtcb();
	fake::malloc_hook = [](unsigned long) {
		// Only the first allocation that finds a selector set is recorded. Later ones must not
		// overwrite it.
		if (seen.empty() && cur->rtcb_pfestati != nullptr) {
			auto *v = (const uint16_t *)cur->rtcb_pfestati;
			seen.assign(v, v + 3);
		}
	};
	// A reused reply buffer holds old bytes: the reply clears them.
	rtsm_cache_drain();
	struct mbuf *dirty = nullptr;
	ASSERT_NE(nullptr, rtsm_mbuf_alloc(&dirty, 48, 0, 1));
	memset(dirty->m_ext.ext_buf, 0xa5, dirty->m_ext.ext_size);
	rtsm_mbuf_free(dirty);
	rt_cos_fqstats_msg m = fq(4, 1, 2, 3, 77);
	// Both fields are non-zero in the request and expected to be 0 in the reply, so a handler that
	// copied the request over whole would fail.
	m.fq_flags = 0x1111;   // offset 36
	m.fq_spare = 0x2222;   // offset 38
	struct mbuf **r = replies();
	ASSERT_EQ(0, rts_cosfqstatsmproc(&m, r, rtcb()));
	fake::malloc_hook = nullptr;
	// The selector is three 16-bit values in this order: the field at 38, the field at 36, and the
	// message type.
	EXPECT_EQ((std::vector<uint16_t>{0x2222, 0x1111, 33}), seen);
	// The selector is taken back before the handler returns, because what it points to is only
	// good while the request runs.
	EXPECT_EQ(nullptr, rtcb()->rtcb_pfestati);
	EXPECT_EQ(nullptr, current_rtcb);
	ASSERT_NE(nullptr, *r);
	auto *got = mtod(*r, rt_cos_fqstats_msg *);
	EXPECT_EQ(99, got->fq_hdr.rtm_version);
	EXPECT_EQ(33, got->fq_hdr.rtm_type);
	EXPECT_EQ(4, got->fq_hdr.rtm_op);
	EXPECT_EQ(77u, got->fq_hdr.rtm_seq);
	EXPECT_EQ(0, got->fq_hdr.rtm_flags);
	EXPECT_EQ(0u, got->fq_hdr.rtm_sender);
	EXPECT_EQ(0, got->fq_hdr.rtm_spare);
	EXPECT_EQ(48, got->fq_hdr.rtm_hdrlen);
	EXPECT_EQ(1, got->fq_sel_fpc);
	EXPECT_EQ(2, got->fq_sel_pfe);
	EXPECT_EQ(3, got->fq_sel_q);
	EXPECT_EQ(0, got->fq_flags);
	EXPECT_EQ(0, got->fq_spare);
	ASSERT_EQ(1u, got->fq_stats.count);
	std::vector<uint8_t> zero(192, 0);
	EXPECT_EQ(zero, std::vector<uint8_t>((const uint8_t *)got->fq_stats.items,
					     (const uint8_t *)got->fq_stats.items + 192))
	    << "a fresh table holds zeros";
	// A module's counters come back as they are, in a copy.
	struct cos_fqstats *blk = rts_cos_get_fqstats(1, 2, 3);
	ASSERT_NE(nullptr, blk);
	// The reply must have its own storage. Sending the table's memory would let counters change
	// under the reader.
	EXPECT_NE((const void *)blk, (const void *)got->fq_stats.items);
	uint8_t pat[192];
	for (int i = 0; i < 192; i++)
		pat[i] = (uint8_t)(i * 7 + 1);
	// The table is written directly, as a module would do it, so the next reply can be compared
	// with known bytes.
	memcpy(blk, pat, 192);
	m = fq(4, 1, 2, 3, 78);
	ASSERT_EQ(0, rts_cosfqstatsmproc(&m, r, rtcb()));
	m = fq(4, 0, 0, 0, 79);
	ASSERT_EQ(0, rts_cosfqstatsmproc(&m, r, rtcb()));
	std::vector<uint32_t> seqs;
	struct mbuf *last = nullptr;
	for (struct mbuf *p = *r; p != nullptr; p = p->m_nextpkt) {
		seqs.push_back(mtod(p, rt_cos_fqstats_msg *)->fq_hdr.rtm_seq);
		last = p;
	}
	// Each reply is hung behind the last one, so the list keeps the order of the requests: 77, 78,
	// 79.
	EXPECT_EQ((std::vector<uint32_t>{77, 78, 79}), seqs);
	auto *second = mtod((*r)->m_nextpkt, rt_cos_fqstats_msg *);
	EXPECT_EQ(0, memcmp(pat, second->fq_stats.items, 192));
	// The third request asked for block (0, 0, 0), which nobody wrote. Zeros here show that the
	// pattern stayed in its own block.
	EXPECT_EQ(zero, std::vector<uint8_t>((const uint8_t *)mtod(last, rt_cos_fqstats_msg *)->fq_stats.items,
					     (const uint8_t *)mtod(last, rt_cos_fqstats_msg *)->fq_stats.items + 192));
	// The copy is taken at the reply: a later module write does not reach it.
	blk->fqs_count1 ^= 1;
	EXPECT_EQ(0, memcmp(pat, second->fq_stats.items, 192));
}

TEST_F(CosQueueStats, OtherOperationsAndTheVoqRequest)
{
	struct mbuf **r = replies();
	for (int op : {1, 2, 3, 5, 0, 255}) {
		rt_cos_fqstats_msg m = fq(op, 0, 0, 0);
		EXPECT_EQ(EOPNOTSUPP, rts_cosfqstatsmproc(&m, r, rtcb())) << op;
		// A refused operation must leave no selector behind, as the next request would panic on
		// finding one.
		EXPECT_EQ(nullptr, rtcb()->rtcb_pfestati) << op;
	}
	EXPECT_EQ(nullptr, rts_cos_fqstats_table) << "only a get makes the table";
	EXPECT_EQ(nullptr, *r);
	static std::vector<uint16_t> seen;
	seen.clear();
	for (int op : {4, 1, 2, 3, 5}) {
		rt_cos_voqstats_msg v{};
		v.voq_hdr.rtm_type = 95;
		v.voq_hdr.rtm_op = (uint8_t)op;
		v.voq_queue = 0x0a0a;   // offset 40
		v.voq_flags = 0x0b0b;   // offset 42
		// The get is accepted although it queues no reply, so a caller cannot take an answer of 0
		// to mean that there is something to read.
		EXPECT_EQ(op == 4 ? 0 : EOPNOTSUPP, rts_cosvoqstatsmproc(&v, r, rtcb())) << op;
		EXPECT_EQ(nullptr, rtcb()->rtcb_pfestati) << op;
		EXPECT_EQ(nullptr, current_rtcb);
	}
	EXPECT_EQ(nullptr, *r) << "a voq get answers nothing";
	// A selector already set is a broken invariant.
	uint16_t stale[3] = {};
	// A selector that is already set means an earlier request never took its own back. The handler
	// panics before it would overwrite it.
	rtcb()->rtcb_pfestati = stale;
	rt_cos_fqstats_msg m = fq(4, 0, 0, 0);
	try {
		rts_cosfqstatsmproc(&m, r, rtcb());
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(nullptr, strstr(p.what(), "current_rtcb->rtcb_pfestati == NULL")) << p.what();
	}
	// The panic skipped the handler's own clean-up, so the current request is reset by hand.
	// Otherwise the second handler would start with the first one's block still installed.
	rtcb()->rtcb_pfestati = stale;
	current_rtcb = nullptr;
	rt_cos_voqstats_msg v{};
	v.voq_hdr.rtm_op = 4;
	try {
		rts_cosvoqstatsmproc(&v, r, rtcb());
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_NE(nullptr, strstr(p.what(), "current_rtcb->rtcb_pfestati == NULL")) << p.what();
	}
	// The pointer refers to an array on this stack, so it has to go before the fixture uses the
	// socket's block again.
	rtcb()->rtcb_pfestati = nullptr;
	current_rtcb = nullptr;
}

TEST_F(CosQueueStats, NoBufferLeavesTheReplyList)
{
	// The table is made beforehand, so that the requests below can fail only for want of an mbuf.
	ASSERT_NE(nullptr, rts_cos_get_fqstats(0, 0, 0));
	struct mbuf **r = replies();
	rt_cos_fqstats_msg m = fq(4, 0, 0, 0, 5);
	ASSERT_EQ(0, rts_cosfqstatsmproc(&m, r, rtcb()));
	struct mbuf *first = *r;
	for (int n : {0, 1}) {
		// Cached buffers would satisfy the request without an allocation, and the armed failure
		// would never happen.
		rtsm_cache_drain();
		mb_fail_countdown = n;
		int e = rts_cosfqstatsmproc(&m, r, rtcb());
		mb_fail_countdown = -1;
		if (e == 0 && n > 0)
			continue;   // both pieces fitted one buffer
		EXPECT_EQ(ENOBUFS, e) << n;
		// The failed reply must not be linked, not even in part: the list still starts with the
		// first reply and nothing hangs behind it.
		EXPECT_EQ(first, *r) << n;
		EXPECT_EQ(nullptr, first->m_nextpkt) << n;
	}
}

} // namespace
