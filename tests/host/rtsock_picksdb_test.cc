// Interface cards and kernel sessions: the card table and the session
// database, their routing-socket requests, and the decoded messages
// against an independent encoder (picksdb_msg_ref.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "idl/idl_gen.h"
#include "ifstate_fixture.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/ksdb.h"
#include "net/if/pic.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_pic.h"
#include "picksdb_msg_ref.h"
#include "rtsock_fixture.h"

extern "C" {
// The buffer failure switch: the cases set 0 to make the next buffer request fail and -1 to turn
// failures off again.
extern int mb_fail_countdown;
int rts_ksdbmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
int rts_ksdbmput(int op, uint32_t seq, const struct ksdb_client *c, struct mbuf **chain);
int rts_ksdb_register(int flag, rts_reporter_fn fn, void *arg);
int rts_ksdb_delmput(const void *id, struct mbuf **chain);
void rts_ksdb_ifstate_init(const void *);
}

namespace {

// What card handlers were asked.
struct HandlerLog {
	// Each entry is op * 1000 + i2c id, so a change (2) on a block with id 7 is logged as 2007.
	std::vector<int> ops;
	int alt_calls = 0;
	int result = 0;
} hlog;

int card_request(int op, struct pic_card *, void *req)
{
	// Logged before the result is returned, so a call the handler refuses shows in the log as
	// well.
	hlog.ops.push_back(op * 1000 + ((struct pic_request_block *)req)->prb_i2c_id);
	return hlog.result;
}

// The handler for alternate changes, those with a nonzero selector. It only counts, so a test can
// tell which of a card's two handlers ran.
int card_change(struct pic_card *, void *)
{
	hlog.alt_calls++;
	return hlog.result;
}

// Gives each case an empty card table and an empty session database on top of the routing-socket
// fixture, and frees the replies the case collected. The replication method registry is
// process-wide and is filled once, not per case.
class PicKsdb : public rtstest::RtsTest {
protected:
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
		// The registry outlives a case, so the types are registered only while their entries are
		// still empty.
		if (rts_ifstate_registry[RTS_PIC_IFSTATE_TYPE].ire_methods == nullptr)
			rts_pic_ifstate_init(nullptr);
		if (rts_ifstate_registry[48].ire_methods == nullptr)
			rts_ksdb_ifstate_init(nullptr);
		// The table is as large as the product allows: the boot's default
		// (a product test before may have left another).
		saved_slots = qvt_router_max_fpc_slots;
		qvt_router_max_fpc_slots = 16;
		// After an earlier case's TearDown this is a second fini in a row, so pic_table_fini has
		// to accept a table that is already gone. It runs before init so that no card of another
		// case stays findable.
		pic_table_fini();
		pic_table_init();
		ksdb_init();
		// A fresh log also puts the handlers' result back to 0. The reports vector further down is
		// not reset here: a case that reads it clears it first.
		hlog = HandlerLog{};
	}
	void TearDown() override
	{
		// Lists that received no reply are still null here and go to rtsm_mbuf_free like the
		// others.
		for (struct mbuf *m : chains)
			rtsm_mbuf_free(m);
		ksdb_fini();
		pic_table_fini();
		qvt_router_max_fpc_slots = saved_slots;
		// A failed ASSERT leaves a case early, possibly with buffer failures switched on; they
		// must not reach the next case.
		mb_fail_countdown = -1;
		RtsTest::TearDown();
	}
	uint32_t saved_slots = 0;
	struct pic_card *card(uint16_t slot, uint16_t pic)
	{
		// 96 bytes is above the smallest accepted record size of 64. A failed allocation is noted
		// with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
		// caller then gets null.
		struct pic_card *p = pic_alloc(slot, pic, 96);
		EXPECT_NE(nullptr, p);
		if (p != nullptr) {
			// pic_dealloc finds the place through these two keys of the record, so a card without
			// them could not be freed later.
			p->pic_fpc_slot = slot;
			p->pic_num = pic;
		}
		return p;
	}
	routecb_t *rtcb()
	{
		// One socket serves the whole case, made on first use. That lets a case look at the
		// control block's state after a request has been handled.
		if (so_ == nullptr)
			so_ = rts();
		return cb(so_);
	}
	// A list of replies, freed at the end.
	struct mbuf **replies()
	{
		chains.push_back(nullptr);
		return &chains.back();
	}
	std::vector<struct mbuf *> chains;
	struct socket *so_ = nullptr;
};

// --- The card table ---------------------------------------------------------------------

TEST_F(PicKsdb, CardTableEdges)
{
	struct pic_card *a = pic_alloc(1, 2, 64);
	ASSERT_NE(nullptr, a);
	// Generations are handed out in allocation order: the first card has 1, the second 2, whatever
	// their size or place.
	EXPECT_EQ(1, a->pic_gen);
	struct pic_card *b = pic_alloc(1, 3, 200);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(2, b->pic_gen);
	EXPECT_EQ(nullptr, pic_alloc(1, 2, 64)) << "occupied place";
	EXPECT_EQ(nullptr, pic_alloc(0, 0, 63)) << "too small";
	// A slot has four places, 0 to 3: card 3 was accepted above, 4 is the first number refused.
	EXPECT_EQ(nullptr, pic_alloc(0, 4, 64)) << "PIC number 4";
	EXPECT_EQ(nullptr, pic_alloc((uint16_t)qvt_router_max_fpc_slots, 0, 64));
	EXPECT_EQ(a, pic_find(1, 2));
	EXPECT_EQ(nullptr, pic_find(1, 4));
	// pic_find takes signed positions, so the lower bound needs its own check beside the upper
	// one.
	EXPECT_EQ(nullptr, pic_find(-1, 0));
	EXPECT_EQ(nullptr, pic_find((int)qvt_router_max_fpc_slots, 0));
	// The record's own keys name its place: a changed slot frees nothing.
	b->pic_fpc_slot = 1;
	b->pic_num = 3;
	// The keys now say 5/2, where no card is, so the dealloc answers ENOENT and the card stays
	// findable at 1/2. Only with its true keys back can it be freed.
	a->pic_fpc_slot = 5;
	EXPECT_EQ(ENOENT, pic_dealloc(a));
	EXPECT_EQ(a, pic_find(1, 2));
	a->pic_fpc_slot = 1;
	a->pic_num = 2;
	EXPECT_EQ(0, pic_dealloc(a));
	EXPECT_EQ(nullptr, pic_find(1, 2));
}

// Each refusal of an allocation: only the two out-of-range ones are
// logged. Generations wrap at 16 bits.
TEST_F(PicKsdb, CardAllocationRefusalsAndGenerations)
{
	// Fills the place that the "occupied" row below asks for.
	ASSERT_NE(nullptr, card(2, 1));
	struct {
		uint16_t slot, pic;
		size_t size;
		const char *logged; // "" nothing
	} rows[] = {
	    {(uint16_t)qvt_router_max_fpc_slots, 0, 64, "pic alloc fpc slot out of range\n"},
	    {0xffff, 0, 64, "pic alloc fpc slot out of range\n"},
	    {0, 4, 64, "pic alloc pic port out of range\n"},
	    {2, 1, 64, ""},  // occupied
	    {0, 0, 63, ""},  // too small
	    {0, 0, 0, ""},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.slot << "/" << r.pic << " " << r.size);
		// Cleared for each row and compared whole, so a silent refusal that starts to log fails as
		// surely as a wrong text.
		fake::console.clear();
		EXPECT_EQ(nullptr, pic_alloc(r.slot, r.pic, r.size));
		EXPECT_EQ(fake::console, r.logged);
	}
	EXPECT_EQ(nullptr, pic_find(0, 0)) << "a refused allocation takes no place";
	// PIC number 4 is no alias of the next slot's first card; slot 0
	// holds cards like any other.
	ASSERT_NE(nullptr, card(3, 0));
	// Counted four to a slot, 2/4 and 3/0 both come to 12. Without a check of the card number the
	// lookup would return the card just placed at 3/0.
	EXPECT_EQ(nullptr, pic_find(2, 4));
	struct pic_card *zero = card(0, 3);
	ASSERT_NE(nullptr, zero);
	EXPECT_EQ(zero, pic_find(0, 3));
	fake::console.clear();
	// Its keys name an occupied place, but the record there is another one. pic_dealloc must
	// compare the record itself and not just the keys, or it would free the real card at 2/1.
	struct pic_card stranger {};
	stranger.pic_fpc_slot = 2;
	stranger.pic_num = 1;
	EXPECT_EQ(ENOENT, pic_dealloc(&stranger));
	EXPECT_EQ(fake::console, "pic entry does not match\n");
	EXPECT_NE(nullptr, pic_find(2, 1));

	// A card takes the counter's value before it is stepped: the first gets 0xffff, the second 0
	// after the wrap, and the counter is left at 1. So 0 is a valid generation and cannot be read
	// as "no card".
	pic_generation = 0xffff;
	struct pic_card *a = card(4, 0), *b = card(4, 1);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(0xffff, a->pic_gen);
	EXPECT_EQ(0, b->pic_gen);
	EXPECT_EQ(1, pic_generation);
	EXPECT_EQ(0, b->pic_flags);
	EXPECT_EQ(0, b->pic_ifd_count);
	EXPECT_EQ(nullptr, b->pic_request);
	EXPECT_EQ(nullptr, b->pic_change);

	// Without the table the card calls are broken invariants.
	pic_table_fini();
	// First round pic_alloc, second pic_dealloc. The ADD_FAILURE is reached only if the call
	// returns instead of panicking.
	for (int which = 0; which < 2; which++) {
		try {
			if (which == 0)
				pic_alloc(0, 0, 64);
			else
				pic_dealloc(&stranger);
			ADD_FAILURE() << "no panic " << which;
		} catch (const fake::Panic &p) {
			EXPECT_NE(std::string(p.what()).find("pic_table != NULL"), std::string::npos)
			    << p.what();
		}
	}
	pic_table_init();
}

TEST_F(PicKsdb, CardDeviceCounts)
{
	struct pic_card *p = card(0, 0);
	ifd_t top{}, child{};
	// A device with a parent counts in pic_ifd_count but not in pic_top_ifd_count, hence 2 and 1
	// after both attaches.
	child.ifd_parent = &top;
	top.ifd_media.ifm_card_type = 0x77;
	ifd_attach_to_pic(p, &top);
	ifd_attach_to_pic(p, &child);
	EXPECT_EQ(2, p->pic_ifd_count);
	EXPECT_EQ(1, p->pic_top_ifd_count);
	EXPECT_EQ(PIC_FLAG_IFDS, p->pic_flags & PIC_FLAG_IFDS);
	EXPECT_EQ(p, top.ifd_pic);
	EXPECT_EQ(p, child.ifd_pic);
	// The first attach brought 0x77, the second device's type is 0 and replaces it: the card type
	// follows the latest attach, even when that one is 0.
	EXPECT_EQ(0u, p->pic_card_type) << "the last attached device's";
	child.ifd_media.ifm_card_type = 0x1234;
	// Attaching the same device again counts again, so the total is now 3 while the top count
	// stays at 1.
	ifd_attach_to_pic(p, &child);
	EXPECT_EQ(0x1234u, p->pic_card_type);
	// The second argument tells whether the device leaving is a top one. The total goes 3, 2, 1
	// with PIC_FLAG_IFDS still set, and the third detach brings it to 0 and clears the flag.
	ifd_detach_from_pic(p, 0);
	ifd_detach_from_pic(p, 0);
	EXPECT_EQ(PIC_FLAG_IFDS, p->pic_flags & PIC_FLAG_IFDS);
	ifd_detach_from_pic(p, 1);
	EXPECT_EQ(0, p->pic_flags & PIC_FLAG_IFDS);
	EXPECT_EQ(0, p->pic_top_ifd_count);
	// A detach too many leaves the counts at 0.
	ifd_detach_from_pic(p, 1);
	EXPECT_EQ(0, p->pic_ifd_count);
	EXPECT_EQ(0, p->pic_top_ifd_count);
	// A device without a card passes null here; both calls must simply return.
	ifd_attach_to_pic(nullptr, &top);
	ifd_detach_from_pic(nullptr, 1);
}

// --- Card requests ----------------------------------------------------------------------

// One request per row: operation, position, selector, and the answer.
TEST_F(PicKsdb, CardRequests)
{
	struct pic_card *p23 = card(2, 3);
	struct pic_card *p30 = card(3, 0);
	struct pic_card *p31 = card(3, 1);
	// The last place of the table: slot 15, card 3 with the 16 slots set in SetUp. A get-next from
	// here has nowhere to go and must stop at the end.
	struct pic_card *last = card((uint16_t)(qvt_router_max_fpc_slots - 1), 3);
	p30->pic_request = card_request;
	p31->pic_request = card_request;
	p31->pic_change = card_change;
	// One request and its answer. found is the card expected in the out pointer, null where the
	// operation returns none.
	struct Row {
		int op;
		uint16_t slot, pic, sel;
		int want;
		struct pic_card *found;
	} rows[] = {
	    {5, 2, 3, 0, 0, p30},       // slot 2 card 3: slot 3 card 0 next
	    {5, 3, 0, 0, 0, p31},
	    {5, 3, 1, 0, 0, last},      // empty places skipped
	    {5, last->pic_fpc_slot, 3, 0, ENOENT, nullptr},
	    {5, 0, 0, 0, 0, p23},       // the position itself is never returned
	    {4, 3, 1, 0, 0, p31},
	    {4, 3, 2, 0, ENOENT, nullptr},
	    {1, 2, 3, 0, EEXIST, nullptr},
	    {1, 0, 1, 0, 0, nullptr},   // creates nothing
	    {2, 0, 1, 0, ENOENT, nullptr},
	    {3, 0, 1, 0, ENOENT, nullptr},
	    {2, 2, 3, 1, 0, nullptr},   // alternate change without a handler
	    {2, 2, 3, 0, 0, nullptr},   // no handler at all
	    {0, 0, 0, 0, 0, nullptr},
	};
	// Gets want an exact place, get-nexts the first occupied place after the given one in slot,
	// then card order. An add never makes a card: it answers EEXIST for an occupied place and 0
	// for a free one. Changes and deletes need a card but succeed on one that has no handler.
	for (const Row &r : rows) {
		struct pic_request_block b{};
		b.prb_slot = r.slot;
		b.prb_pic = r.pic;
		b.prb_selector = r.sel;
		// Starts as a junk non-null pointer, so the rows that expect null prove that pic_request
		// writes the out pointer itself, on failures too.
		struct pic_card *out = (struct pic_card *)1;
		EXPECT_EQ(r.want, pic_request(r.op, &b, &out)) << r.op << " " << r.slot << "/" << r.pic;
		EXPECT_EQ(r.found, out) << r.op << " " << r.slot << "/" << r.pic;
	}
	EXPECT_EQ(nullptr, pic_find(0, 1));
	// Two of the cards have handlers, and the gets that found them must not have called them.
	EXPECT_TRUE(hlog.ops.empty());
	struct pic_card *out;
	struct pic_request_block b{};
	EXPECT_EQ(EINVAL, pic_request(4, nullptr, &out));
	EXPECT_EQ(EINVAL, pic_request(4, &b, nullptr));
	// The card's handlers get the operation and the block; their errors
	// come back as they are.
	b.prb_slot = 3;
	b.prb_pic = 1;
	b.prb_i2c_id = 7;
	EXPECT_EQ(0, pic_request(2, &b, &out));
	EXPECT_EQ(0, pic_request(3, &b, &out));
	// A nonzero selector sends the change to pic_change instead of pic_request. That is why the
	// ops log still holds just 2007 and 3007 while the alternate count becomes 1.
	b.prb_selector = 3;
	hlog.result = EBUSY;
	EXPECT_EQ(EBUSY, pic_request(2, &b, &out));
	EXPECT_EQ((std::vector<int>{2007, 3007}), hlog.ops);
	EXPECT_EQ(1, hlog.alt_calls);
}

pic_msg request(int op, uint16_t idx, uint32_t seq = 9)
{
	pic_msg m;
	// Zeroes the whole message first, so the optional parts read as absent until a case sets them.
	memset(&m, 0, sizeof(m));
	m.pic_hdr.rtm_version = 99;
	m.pic_hdr.rtm_type = 68;
	m.pic_hdr.rtm_op = (uint8_t)op;
	m.pic_hdr.rtm_seq = seq;
	m.pic_idx = idx;
	return m;
}

TEST_F(PicKsdb, CardHandlerReplies)
{
	struct pic_card *p = card(2, 3);
	p->pic_i2c_id = 0x42;
	struct mbuf **r = replies();
	pic_msg m = request(4, rts_pic_index(2, 3), 31);
	// A card get returns 0 with its reply in the list, unlike the session handler below, which
	// answers -1 when it has queued a reply.
	EXPECT_EQ(0, rts_picmproc(&m, r, rtcb()));
	ASSERT_NE(nullptr, *r);
	auto *got = mtod(*r, pic_msg *);
	EXPECT_EQ(31u, got->pic_hdr.rtm_seq);
	EXPECT_EQ(0x42, got->i2c_id);
	EXPECT_EQ(4, got->pic_hdr.rtm_op);
	// The handler sets the current control block and message type for the time of the request.
	// Left behind, they would make later work look as if it belonged to this socket.
	EXPECT_EQ(nullptr, current_rtcb) << "the request is left";
	EXPECT_EQ(0, rtcb()->rtm_type);
	// Changes and deletes reply nothing; unknown operations are 45.
	struct mbuf **r2 = replies();
	m = request(3, rts_pic_index(2, 3));
	EXPECT_EQ(0, rts_picmproc(&m, r2, rtcb()));
	EXPECT_EQ(nullptr, *r2);
	// The handler is stricter than pic_request here: operation 0 gets 0 from pic_request but is
	// refused before it gets that far.
	for (int op : {0, 6, 7, 255}) {
		m = request(op, rts_pic_index(2, 3));
		EXPECT_EQ(EOPNOTSUPP, rts_picmproc(&m, r2, rtcb())) << op;
	}
	m = request(4, rts_pic_index(9, 0));
	EXPECT_EQ(ENOENT, rts_picmproc(&m, r2, rtcb()));
	EXPECT_EQ(nullptr, *r2);
	// An add reaches the table (17 for the card there, 0 and nothing made
	// for a free place); get-next answers the card after the position.
	m = request(1, rts_pic_index(2, 3));
	EXPECT_EQ(EEXIST, rts_picmproc(&m, r2, rtcb()));
	m = request(1, rts_pic_index(2, 2));
	EXPECT_EQ(0, rts_picmproc(&m, r2, rtcb()));
	EXPECT_EQ(nullptr, pic_find(2, 2));
	EXPECT_EQ(nullptr, *r2);
	m = request(5, rts_pic_index(2, 2), 32);
	EXPECT_EQ(0, rts_picmproc(&m, r2, rtcb()));
	ASSERT_NE(nullptr, *r2);
	// The reply repeats the operation asked for but carries the index of the card found, 2/3, not
	// the 2/2 of the request. A client can feed it straight into the next get-next.
	EXPECT_EQ(5, mtod(*r2, pic_msg *)->pic_hdr.rtm_op);
	EXPECT_EQ(rts_pic_index(2, 3), mtod(*r2, pic_msg *)->pic_idx);
	// A reply that cannot be written is 55, with nothing in the list.
	struct mbuf **r3 = replies();
	// Buffers kept in the cache could still serve the reply, so they are dropped first; the
	// countdown then hits the reply's own allocation.
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	m = request(4, rts_pic_index(2, 3));
	EXPECT_EQ(ENOBUFS, rts_picmproc(&m, r3, rtcb()));
	mb_fail_countdown = -1;
	EXPECT_EQ(nullptr, *r3);
	// The request's attachments reach the card only when tag 13 says so.
	p->pic_change = [](struct pic_card *, void *req) {
		// Reports through its return value what it was given: 1 without attachments, 100 plus
		// their number with them. rts_picmproc passes a handler's result on, so the test can read
		// it there.
		auto *b = (struct pic_request_block *)req;
		return b->prb_info != nullptr ? (int)b->prb_ninfo + 100 : 1;
	};
	rts_msg_info one{};
	rts_msg_info *items[1] = {&one};
	m = request(2, rts_pic_index(2, 3));
	m.pic_val15 = 0x10001;
	m.pic_hdr.rtm_info.items = items;
	m.pic_hdr.rtm_info.count = 1;
	// The items and their count are already set, but pictlv_present is still 0, so the card must
	// see none. Setting the flag alone changes the answer from 1 to 101.
	EXPECT_EQ(1, rts_picmproc(&m, r2, rtcb()));
	m.pictlv_present = 1;
	EXPECT_EQ(101, rts_picmproc(&m, r2, rtcb()));
}

// --- The session database ---------------------------------------------------------------

struct ksdb_req req(uint64_t csid, uint32_t ifl, const std::vector<ksdb_service_elem> &e = {})
{
	struct ksdb_req r{};
	r.kr_csid = csid;
	r.kr_ifl_index = ifl;
	// The request borrows the vector's storage, so the vector must live, unchanged, until the
	// request has been used. An empty vector gives null, which keeps the default argument from
	// leaving a pointer to a temporary.
	r.kr_elems = e.empty() ? nullptr : e.data();
	r.kr_nelems = (uint16_t)e.size();
	return r;
}

// named and set are bit masks over the two attribute groups, 1 for kse_attr1 and 2 for kse_attr2.
// The first group's second word is a + 1, so swapped words would show.
ksdb_service_elem elem(uint64_t id, uint32_t named, uint32_t set, uint32_t a = 0, uint16_t b = 0)
{
	ksdb_service_elem e{};
	e.kse_id = id;
	e.kse_attr1[0] = a;
	e.kse_attr1[1] = a + 1;
	e.kse_attr2 = b;
	e.kse_named = named;
	e.kse_set = set;
	return e;
}

std::vector<uint64_t> chain_of(uint32_t ifl)
{
	// Follows kc_next from the unit's first session, so the result is the order of the chain, not
	// of the csids.
	std::vector<uint64_t> v;
	for (auto *c = ksdb_client_session_get_by_ifl_idx(ifl); c != nullptr; c = c->kc_next)
		v.push_back(c->kc_csid);
	return v;
}

// What session listeners were told: event * 1000 + csid.
std::vector<int> reports;
int record_report(void *, int event, void *obj, uintptr_t, uintptr_t, uintptr_t)
{
	// Reads the csid during the call, so on a delete the session must still be intact when its
	// listeners are told. A change (2) of csid 77 is noted as 2077.
	reports.push_back(event * 1000 + (int)((struct ksdb_client *)obj)->kc_csid);
	return 0;
}

TEST_F(PicKsdb, SessionChainsAndServices)
{
	struct ksdb_client *c = nullptr;
	struct ksdb_service_elem e0 = elem(9, 3, 3);
	struct ksdb_req bad0 = req(0, 5), bad1 = req(5, 0);
	EXPECT_EQ(EINVAL, ksdb_add_req(&bad0, &c));
	EXPECT_EQ(EINVAL, ksdb_add_req(&bad1, &c));
	EXPECT_EQ(0, ksdb_is_populated) << "nothing created";
	EXPECT_EQ(EINVAL, ksdb_service_session_update(&e0, nullptr, nullptr));
	// A new session is linked right behind the unit's first one, not at the end: 1, then 1 3, then
	// 1 2 3. The first session keeps its place.
	for (uint64_t id : {1, 3, 2}) {
		struct ksdb_req r = req(id, 10);
		ASSERT_EQ(0, ksdb_add_req(&r, &c));
	}
	EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), chain_of(10)) << "A, then C, then B";
	struct ksdb_req after1 = req(1, 0);
	ASSERT_EQ(0, ksdb_getnext_req(&after1, &c));
	EXPECT_EQ(2u, c->kc_csid) << "the session after csid 1";
	// The unit differs, yet the add is refused: a csid is unique over the whole database, not per
	// unit.
	struct ksdb_req dup = req(3, 11);
	EXPECT_EQ(EEXIST, ksdb_add_req(&dup, &c));

	struct ksdb_client *one = ksdb_client_session_get(1);
	std::vector<ksdb_service_elem> es = {elem(100, 3, 3, 5, 6)};
	struct ksdb_req ch = req(1, 10, es);
	ASSERT_EQ(0, ksdb_change_req(&ch, &c));
	EXPECT_EQ(one, c);
	ASSERT_EQ(1, one->kc_nservices);
	EXPECT_EQ(3, one->kc_services->ks_present);
	// Named without a value: the attribute's presence goes.
	es = {elem(100, 3, 2)};
	// The request holds a pointer into es, so it is built anew after es is assigned. Unit 0 means
	// that the session's unit is not checked; 11 further down is checked against 10 and refused.
	ch = req(1, 0, es);
	ASSERT_EQ(0, ksdb_change_req(&ch, &c));
	// Named 3 with set 2: bit 1 is named but not set, so group 1 loses its presence bit and
	// ks_present goes from 3 to 2.
	EXPECT_EQ(2, one->kc_services->ks_present);
	EXPECT_EQ(5u, one->kc_services->ks_attr1[0]) << "the value is kept";
	// Another session's service: 22; a different unit: 22.
	es = {elem(100, 3, 3)};
	ch = req(2, 0, es);
	EXPECT_EQ(EINVAL, ksdb_change_req(&ch, &c));
	// A failed change clears the out pointer, which still held a session from the call before.
	EXPECT_EQ(nullptr, c);
	ch = req(1, 11, es);
	EXPECT_EQ(EINVAL, ksdb_change_req(&ch, &c));
	ch = req(1, 10);
	EXPECT_EQ(EINVAL, ksdb_change_req(&ch, &c)) << "no elements";
	ch = req(77, 0, es);
	EXPECT_EQ(ENOENT, ksdb_change_req(&ch, &c));
	// Found by the first element's service; named and set 0 deletes it.
	es = {elem(100, 0, 0)};
	// With csid and unit both 0, the owner of service 100 tells which session is meant. Only the
	// service goes; the session stays with no services.
	ch = req(0, 0, es);
	ASSERT_EQ(0, ksdb_change_req(&ch, &c));
	EXPECT_EQ(one, c);
	EXPECT_EQ(0, one->kc_nservices);
	// The service must be gone from the lookup by id as well as from the session's list.
	EXPECT_EQ(ENOENT, ksdb_service_delete(100));

	// An add whose element fails leaves nothing behind.
	es = {elem(200, 3, 3), elem(201, 3, 3)};
	struct ksdb_req r2 = req(2, 10, es);
	ASSERT_EQ(0, ksdb_change_req(&r2, &c));
	// Element 300 is new and gets stored, then 200 turns out to belong to session 2. The add must
	// then take back service 300, session 4 and the chain of unit 12.
	es = {elem(300, 3, 3), elem(200, 3, 3)};
	struct ksdb_req r4 = req(4, 12, es);
	EXPECT_EQ(EINVAL, ksdb_add_req(&r4, &c));
	EXPECT_EQ(nullptr, ksdb_client_session_get(4));
	EXPECT_EQ(ENOENT, ksdb_service_delete(300));
	EXPECT_TRUE(chain_of(12).empty());
}

// Unlinking a unit's sessions: the first one's successor becomes first, a
// later one is skipped by its predecessor; short memory fails an add or a
// service with 12 and leaves nothing; a database never populated, or an
// item missing, refuses a service update.
TEST_F(PicKsdb, UnlinkingAndShortMemory)
{
	struct ksdb_client *c = nullptr;
	for (uint64_t id : {1, 3, 2, 5, 4}) {
		struct ksdb_req r = req(id, 10);
		ASSERT_EQ(0, ksdb_add_req(&r, &c));
	}
	// Each later session went in behind the first: 1 3, 1 2 3, 1 5 2 3, 1 4 5 2 3.
	ASSERT_EQ((std::vector<uint64_t>{1, 4, 5, 2, 3}), chain_of(10));
	// Removes in turn the head, one from the middle, the tail and the new head, which leaves the
	// single session 2.
	for (auto [id, after] : std::vector<std::pair<uint64_t, std::vector<uint64_t>>>{
		 {1, {4, 5, 2, 3}}, {5, {4, 2, 3}}, {3, {4, 2}}, {4, {2}}}) {
		struct ksdb_req d = req(id, 0);
		ASSERT_EQ(0, ksdb_delete_req(&d)) << id;
		EXPECT_EQ(after, chain_of(10)) << id;
		EXPECT_EQ(nullptr, ksdb_client_session_get(id)) << id;
	}
	struct ksdb_client *two = ksdb_client_session_get(2);
	ASSERT_NE(two, nullptr);
	EXPECT_EQ(two, ksdb_client_session_get_by_ifl_idx(10));

	// A budget lets that many allocations succeed before one fails, so the loop moves the failure
	// through each step of an add. Either outcome is accepted; what is checked is that the answer
	// and the database agree. Csid and unit are new each round, so a success does not turn the
	// next add into EEXIST.
	for (int budget = 0; budget < 24; budget++) {
		uint64_t id = 100 + (uint64_t)budget;
		uint32_t ifl = 20 + (uint32_t)budget;
		struct ksdb_req r = req(id, ifl);
		fake::malloc_budget = budget;
		int e = ksdb_add_req(&r, &c);
		// The limit is lifted before the checks so that they do not run short themselves.
		fake::malloc_budget = -1;
		if (e == 0) {
			EXPECT_EQ(c, ksdb_client_session_get(id)) << budget;
			EXPECT_EQ(c, ksdb_client_session_get_by_ifl_idx(ifl)) << budget;
		} else {
			EXPECT_EQ(ENOMEM, e) << budget;
			EXPECT_EQ(nullptr, ksdb_client_session_get(id)) << budget;
			EXPECT_EQ(nullptr, ksdb_client_session_get_by_ifl_idx(ifl)) << budget;
		}
		std::vector<ksdb_service_elem> es = {elem(900 + (uint64_t)budget, 1, 1)};
		struct ksdb_req ch = req(2, 0, es);
		// Read anew each round, because the services of earlier successful rounds stay on the
		// session.
		int before = two->kc_nservices;
		fake::malloc_budget = budget;
		e = ksdb_change_req(&ch, &c);
		fake::malloc_budget = -1;
		if (e == 0)
			EXPECT_EQ(before + 1, two->kc_nservices) << budget;
		else {
			EXPECT_EQ(ENOMEM, e) << budget;
			EXPECT_EQ(before, two->kc_nservices) << budget;
			EXPECT_EQ(ENOENT, ksdb_service_delete(900 + (uint64_t)budget)) << budget;
		}
	}
	struct ksdb_service_elem e1 = elem(9, 1, 1);
	EXPECT_EQ(EINVAL, ksdb_service_session_update(nullptr, two, nullptr));
	ksdb_fini();
	ksdb_init();
	// Element and session are both given, so the refusal can only come from the database that was
	// emptied and not populated again.
	struct ksdb_client unpopulated{};
	EXPECT_EQ(EINVAL, ksdb_service_session_update(&e1, &unpopulated, nullptr));
	EXPECT_EQ(0, ksdb_is_populated);
}

// One service item against a service session that exists (groups 1 and 2
// present) or not: an item whose masks share no bit deletes or does
// nothing; otherwise each group is stored, marked absent or left.
TEST_F(PicKsdb, ServiceItemMasks)
{
	// change and value are the two masks of the item. An existing service starts with both groups
	// present, group 1 at 40 and group 2 at 9; the item offers 50 and 7.
	struct Row {
		const char *what;
		bool exists;
		uint32_t change, value;
		bool after;         // a service session is there afterwards
		uint8_t present;    // and its groups
		uint32_t attr1;     // group 1's first word
		uint16_t attr2;
	} rows[] = {
	    {"fresh, both masks 0", false, 0, 0, false, 0, 0, 0},
	    {"fresh, masks apart", false, 2, 1, false, 0, 0, 0},
	    {"fresh, group 1", false, 1, 1, true, 1, 50, 0},
	    {"fresh, group 2 by value only", false, 2, 3, true, 3, 50, 7},
	    {"existing, masks apart", true, 1, 2, false, 0, 0, 0},
	    {"existing, group 2 named without a value", true, 3, 1, true, 1, 50, 9},
	    {"existing, group 1 named without a value", true, 3, 2, true, 2, 40, 7},
	    {"existing, group 2 stored", true, 2, 2, true, 3, 40, 7},
	};
	for (const Row &w : rows) {
		// A new database for each row lets all of them use session 1 and service 500.
		ksdb_fini();
		ksdb_init();
		struct ksdb_client *c = nullptr;
		std::vector<ksdb_service_elem> es;
		if (w.exists)
			es.push_back(elem(500, 3, 3, 40, 9));
		struct ksdb_req add = req(1, 10, es);
		ASSERT_EQ(0, ksdb_add_req(&add, &c)) << w.what;
		struct ksdb_service *out = nullptr;
		// Masks 2 and 1 share no bit, so a fresh item does nothing and an existing service is
		// deleted. On the existing service, 3 and 1 store 50 in group 1 and mark group 2 absent
		// with its 9 kept; 2 and 2 store 7 in group 2 and leave group 1 present at 40.
		ASSERT_EQ(0, ksdb_service_session_update(&(es = {elem(500, w.change, w.value, 50, 7)})[0],
							 c, &out))
		    << w.what;
		ASSERT_EQ(w.after ? 1 : 0, c->kc_nservices) << w.what;
		EXPECT_EQ(w.after, out != nullptr) << w.what;
		if (!w.after) {
			EXPECT_EQ(ENOENT, ksdb_service_delete(500)) << w.what << ": nothing left";
			continue;
		}
		const struct ksdb_service *s = c->kc_services;
		EXPECT_EQ(w.present, s->ks_present) << w.what;
		EXPECT_EQ(w.attr1, s->ks_attr1[0]) << w.what;
		EXPECT_EQ(w.attr2, s->ks_attr2) << w.what;
	}
}

TEST_F(PicKsdb, SessionReadsAndDeletes)
{
	struct ksdb_client *c = nullptr;
	reports.clear();
	// Flag 0 adds the listener and 1 removes it; both answer 1 on success.
	EXPECT_EQ(1, rts_ksdb_register(0, record_report, nullptr));
	for (auto [id, ifl] : std::vector<std::pair<uint64_t, uint32_t>>{
		 {5, 20}, {6, 20}, {7, 21}, {8, 22}}) {
		struct ksdb_req r = req(id, ifl);
		ASSERT_EQ(0, ksdb_add_req(&r, &c));
	}
	EXPECT_EQ((std::vector<int>{1005, 1006, 1007, 1008}), reports) << "adds are reported";
	// found 0 means no session, which cannot be mistaken for one because an add refuses csid 0.
	struct Row {
		int op; // 4 get, 5 get-next
		uint64_t csid;
		uint32_t ifl;
		int want;
		uint64_t found;
	} rows[] = {
	    {4, 6, 0, 0, 6},  {4, 0, 21, 0, 7}, {4, 0, 0, 0, 5},  {4, 9, 0, ENOENT, 0},
	    {5, 5, 20, 0, 6}, {5, 6, 20, ENOENT, 0}, {5, 7, 20, ENOENT, 0},
	    {5, 0, 20, 0, 7}, {5, 0, 22, ENOENT, 0}, {5, 6, 0, 0, 7}, {5, 0, 0, 0, 5},
	    {5, 8, 0, ENOENT, 0}, {5, 5, 21, ENOENT, 0},  // 5 is not of unit 21
	};
	// A get goes by csid, else takes the unit's first session, else the first of all. Get-next
	// with both keys stays in the unit's chain: after 6 in unit 20 comes nothing. With a csid
	// alone it crosses units, 6 to 7, and with a unit alone it gives the first session of the next
	// unit, 20 to session 7.
	for (const Row &w : rows) {
		struct ksdb_req r = req(w.csid, w.ifl);
		c = nullptr;
		int e = w.op == 4 ? ksdb_get_req(&r, &c) : ksdb_getnext_req(&r, &c);
		EXPECT_EQ(w.want, e) << w.op << " " << w.csid << " " << w.ifl;
		EXPECT_EQ(w.found, c != nullptr ? c->kc_csid : 0) << w.op << " " << w.csid;
	}
	// Deletes are reported, each session in its unit's chain order.
	reports.clear();
	struct ksdb_req d = req(7, 0);
	EXPECT_EQ(0, ksdb_delete_req(&d));
	EXPECT_EQ(ENOENT, ksdb_delete_req(&d));
	// Session 7 was the only one of unit 21, so the unit has nothing left and the delete answers
	// ENOENT.
	d = req(0, 21);
	EXPECT_EQ(ENOENT, ksdb_delete_req(&d));
	d = req(0, 20);
	EXPECT_EQ(0, ksdb_delete_req(&d)) << "every session of the unit";
	EXPECT_TRUE(chain_of(20).empty());
	// No key at all deletes what is left, here only session 8. With an empty filter a delete is
	// therefore a full clear.
	d = req(0, 0);
	EXPECT_EQ(0, ksdb_delete_req(&d));
	EXPECT_EQ((std::vector<int>{3007, 3005, 3006, 3008}), reports);
	EXPECT_EQ(nullptr, ksdb_client_session_get(5));
	// The listener would otherwise go on recording the sessions of later cases.
	EXPECT_EQ(1, rts_ksdb_register(1, record_report, nullptr));
}

// --- Decoded messages against the independent encoder -----------------------------------

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

// The header's attachment array is a pointer: compared as 0.
void expect_message(const PicKsdbCase &k, struct mbuf *m)
{
	ASSERT_NE(nullptr, m) << k.name;
	// The comparison works on a copy, since zeroing the pointer in the message itself would lose
	// the attachments that are read through h below.
	std::vector<uint8_t> got(mtod(m, uint8_t *), mtod(m, uint8_t *) + k.msg_len);
	auto *h = mtod(m, rts_hdr *);
	memset(got.data() + offsetof(rts_hdr, rtm_info), 0, sizeof(void *));
	EXPECT_EQ(hex(k.msg, k.msg_len), hex(got.data(), got.size())) << k.name;
	ASSERT_EQ(k.natts, h->rtm_info.count) << k.name;
	for (uint32_t i = 0; i < k.natts; i++) {
		const rts_msg_info *a = h->rtm_info.items[i];
		EXPECT_EQ(k.atts[i].code, a->code) << k.name;
		// This attachment's body holds a pointer and a count, so the elements behind the pointer
		// are compared, 28 bytes each: 56 reference bytes mean 2 services. Other bodies hold their
		// bytes in place.
		if (a->code == 226) {
			auto *seq = (const ksdb_service_info_seq *)a->body.raw;
			ASSERT_EQ(k.atts[i].len / 28, seq->services.count) << k.name;
			EXPECT_EQ(hex(k.atts[i].bytes, k.atts[i].len),
				  hex((const uint8_t *)seq->services.items, k.atts[i].len))
			    << k.name;
		} else {
			EXPECT_EQ(hex(k.atts[i].bytes, k.atts[i].len),
				  hex(a->body.raw, k.atts[i].len))
			    << k.name;
		}
	}
}

// Leaves a page of the stack below the caller holding 0x5d, so a message
// built from a local the producer left partly unset shows it.
__attribute__((noinline)) void picksdb_dirty_stack()
{
	// volatile keeps the writes although nobody reads the page, and noinline gives the page a
	// frame of its own that the next call then reuses.
	volatile uint8_t page[4096];
	for (size_t i = 0; i < sizeof(page); i++)
		page[i] = 0x5d;
}

TEST_F(PicKsdb, MspOptionsPadByteIsZeroWhateverTheStackHeld)
{
	struct pic_card *p = card(5, 0);
	ASSERT_NE(nullptr, p);
	p->pic_kind = PIC_KIND_MSP;
	// The fields take 2 + 8 + 3 = 13 bytes, offsets 0 to 12, and the alignment of the 16-bit words
	// adds a pad byte at 13. That is the byte checked below.
	struct pic_msp_options msp = {1, 2, {3, 4, 5, 6}, 7, 8, 9};
	p->pic_msp = &msp;
	struct mbuf **r = replies();
	// Has to come directly before the call under test, as any call in between could overwrite the
	// marked stack.
	picksdb_dirty_stack();
	ASSERT_EQ(0, rts_picmput(RTM_ADD, 1, p, r));
	ASSERT_NE(nullptr, *r);
	auto *h = mtod(*r, rts_hdr *);
	ASSERT_EQ(2u, h->rtm_info.count);
	const rts_msg_info *a = h->rtm_info.items[1];
	ASSERT_EQ((uint32_t)PICTLV_MSP_OPTIONS, a->code);
	EXPECT_EQ(0, ((const uint8_t *)a->body.raw)[13]);
	// The card points at msp, a local, so it is freed before msp goes out of scope.
	pic_dealloc(p);
}

TEST_F(PicKsdb, MessagesMatchReference)
{
	for (unsigned i = 0; i < picksdb_ncases; i++) {
		const PicKsdbCase &k = picksdb_cases[i];
		// Both kinds start with operation and sequence number. A card goes on with its place and
		// fields, a session with csid and unit.
		const uint64_t *a = k.args;
		struct mbuf **r = replies();
		if (!k.is_ksdb) {
			struct pic_card *p = card((uint16_t)a[2], (uint16_t)a[3]);
			ASSERT_NE(nullptr, p);
			p->pic_i2c_id = (uint16_t)a[4];
			for (int j = 0; j < 3; j++)
				p->pic_val[j] = (uint16_t)a[5 + j];
			p->pic_flags = (uint16_t)a[8];
			p->pic_kind = (uint8_t)a[9];
			p->pic_other_options = (uint8_t)a[10];
			struct pic_msp_options msp = {(uint8_t)a[12], (uint8_t)a[13],
						      {(uint16_t)a[14], (uint16_t)a[15],
						       (uint16_t)a[16], (uint16_t)a[17]},
						      (uint8_t)a[18], (uint8_t)a[19], (uint8_t)a[20]};
			p->pic_msp = a[11] ? &msp : nullptr;
			ASSERT_EQ(0, rts_picmput((int)a[0], (uint32_t)a[1], p, r)) << k.name;
			expect_message(k, *r);
			// Frees the place for a later case and drops the card's pointer to the local msp.
			pic_dealloc(p);
			continue;
		}
		std::vector<ksdb_service_elem> es;
		// nelems counts words, six to an element: 12 words give 2 elements. An incomplete group at
		// the end is not used.
		for (uint32_t j = 0; j + 6 <= k.nelems; j += 6) {
			ksdb_service_elem e{};
			e.kse_id = k.elems[j];
			e.kse_attr1[0] = (uint32_t)k.elems[j + 1];
			e.kse_attr1[1] = (uint32_t)k.elems[j + 2];
			e.kse_attr2 = (uint16_t)k.elems[j + 3];
			e.kse_named = (uint32_t)k.elems[j + 4];
			e.kse_set = (uint32_t)k.elems[j + 5];
			es.push_back(e);
		}
		struct ksdb_req q = req(a[2], (uint32_t)a[3], es);
		struct ksdb_client *c = nullptr;
		// Sessions stay in the database from one case to the next, so the reference cases must
		// each use a csid of their own, or the add would answer EEXIST.
		ASSERT_EQ(0, ksdb_add_req(&q, &c)) << k.name;
		ASSERT_EQ(0, rts_ksdbmput((int)a[0], (uint32_t)a[1], c, r)) << k.name;
		expect_message(k, *r);
	}
}

// --- Session requests through the handler ----------------------------------------------

ksdb_msg ksdb_request(int op, uint64_t csid, uint32_t ifl, rts_msg_info **items = nullptr,
		      uint32_t n = 0)
{
	ksdb_msg m;
	memset(&m, 0, sizeof(m));
	m.ksdb_hdr.rtm_version = 98;
	m.ksdb_hdr.rtm_type = 91;
	m.ksdb_hdr.rtm_op = (uint8_t)op;
	m.ksdb_hdr.rtm_seq = 55;
	m.ksdb_hdr.rtm_info.items = items;
	m.ksdb_hdr.rtm_info.count = n;
	m.csid = csid;
	m.iflidx.iflidx_val = ifl;
	return m;
}

rts_msg_info services_info(std::vector<ksdb_service_info> &v)
{
	rts_msg_info a{};
	a.code = 226;
	// The sequence is written into the body itself but only points at the vector's elements. The
	// vector must outlive the message and must not grow in the meantime.
	auto *seq = (ksdb_service_info_seq *)a.body.raw;
	seq->services.items = v.data();
	seq->services.count = (uint32_t)v.size();
	return a;
}

TEST_F(PicKsdb, SessionHandler)
{
	std::vector<ksdb_service_info> first(2), second(1);
	first[0].svc_session_id = 10;
	first[1].svc_session_id = 11;
	second[0].svc_session_id = 12;
	for (auto *v : {&first, &second})
		for (auto &e : *v)
			e.svc_change_mask = e.svc_value_mask = 1;
	rts_msg_info other{}, a1 = services_info(first), a2 = services_info(second);
	other.code = 225;
	// An attachment of another code comes first, so the handler has to search by code. Of the two
	// service lists only the first is taken: 2 services, not 3.
	rts_msg_info *items[] = {&other, &a1, &a2};
	// add: no reply; add-and-get: the new session, -1.
	struct mbuf **r = replies();
	ksdb_msg m = ksdb_request(1, 40, 30, items, 3);
	EXPECT_EQ(0, rts_ksdbmproc(&m, r, rtcb()));
	EXPECT_EQ(nullptr, *r);
	EXPECT_EQ(2, ksdb_client_session_get(40)->kc_nservices) << "only the first 226 counts";
	m = ksdb_request(8, 41, 30);
	// -1 is no error here: it says that the answer is already in the reply list.
	EXPECT_EQ(-1, rts_ksdbmproc(&m, r, rtcb()));
	ASSERT_NE(nullptr, *r);
	EXPECT_EQ(41u, mtod(*r, ksdb_msg *)->csid);
	EXPECT_EQ(55u, mtod(*r, ksdb_msg *)->ksdb_hdr.rtm_seq);
	EXPECT_EQ(nullptr, current_rtcb);
	for (int op : {0, 6, 7, 10, 200}) {
		m = ksdb_request(op, 41, 30);
		EXPECT_EQ(EOPNOTSUPP, rts_ksdbmproc(&m, r, rtcb())) << op;
	}
	m = ksdb_request(4, 99, 0);
	EXPECT_EQ(ENOENT, rts_ksdbmproc(&m, r, rtcb()));
	// A reply that cannot be written: 55, and the add stands.
	struct mbuf **r2 = replies();
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	m = ksdb_request(8, 42, 30);
	// The reply is built after the add and its failure does not undo the add. A client that gets
	// ENOBUFS must not conclude that the session was not created.
	EXPECT_EQ(ENOBUFS, rts_ksdbmproc(&m, r2, rtcb()));
	mb_fail_countdown = -1;
	EXPECT_EQ(nullptr, *r2);
	EXPECT_NE(nullptr, ksdb_client_session_get(42));
	m = ksdb_request(3, 42, 0);
	EXPECT_EQ(0, rts_ksdbmproc(&m, r2, rtcb()));
	EXPECT_EQ(nullptr, ksdb_client_session_get(42));
}

// The writer fills no more elements than the session counts.
TEST_F(PicKsdb, SessionWriterStopsAtCount)
{
	std::vector<ksdb_service_elem> es = {elem(1, 3, 3), elem(2, 3, 3), elem(3, 3, 3)};
	struct ksdb_req q = req(60, 31, es);
	struct ksdb_client *c = nullptr;
	ASSERT_EQ(0, ksdb_add_req(&q, &c));
	// The reply array is sized by the count, so the writer has to stop there even if the list goes
	// on. New services go to the front of the list, so the two written are 3 and 2.
	c->kc_nservices = 2; // a list longer than its count
	struct mbuf **r = replies();
	ASSERT_EQ(0, rts_ksdbmput(4, 0, c, r));
	auto *h = mtod(*r, rts_hdr *);
	ASSERT_EQ(1u, h->rtm_info.count);
	auto *seq = (const ksdb_service_info_seq *)h->rtm_info.items[0]->body.raw;
	EXPECT_EQ(2u, seq->services.count);
	EXPECT_EQ(3u, seq->services.items[0].svc_session_id);
	EXPECT_EQ(2u, seq->services.items[1].svc_session_id);
	// Puts the true count back before the teardown frees the session and its three services.
	c->kc_nservices = 3;
}

// --- Replication records ----------------------------------------------------------------

const struct ifstate_methods *methods_of(const struct ifstate *r)
{
	return rts_ifstate_registry[r->rts_ifs_type].ire_methods;
}

std::string info_of(struct ifstate *r, struct ifstate **slot)
{
	// The first call, without a buffer, only asks for the size. The second fills a buffer preset
	// to 0xcc, so bytes that the method counts but does not write show up in the comparison. slot
	// is the owner's record pointer while the owner lives, and the record's own rts_ifs_ptr
	// afterwards.
	int n = methods_of(r)->ifstate_info(slot, IFS_INFO(r), nullptr);
	std::string b((size_t)n, '\xcc');
	EXPECT_EQ(n, methods_of(r)->ifstate_info(slot, IFS_INFO(r), b.data()));
	return b;
}

std::string log_of(struct ifstate *r)
{
	char line[120] = "";
	methods_of(r)->log(r, "t", line, sizeof line, 0);
	return line;
}

std::string words16(std::initializer_list<uint16_t> v)
{
	// Copies the words as they lie in memory, so the expected bytes follow the host's byte order
	// just as the summary does.
	std::string s;
	for (uint16_t x : v)
		s.append((const char *)&x, 2);
	return s;
}

// A kernel client that holds every record until it is told to take them.
struct Holder {
	// Tied to a scope: the destructor first takes what is still queued and then closes the client.
	void *owner = nullptr;
	struct ifstate_client *cl = nullptr;
	Holder()
	{
		// ~0ULL subscribes to every record type, so one holder serves cards and sessions alike.
		EXPECT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0,
						     0, "picksdb", 0xffff));
		cl = (struct ifstate_client *)owner;
	}
	// Takes what is queued: a record then stays for its delete.
	void take()
	{
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	}
	~Holder()
	{
		take();
		rts_ifstate_client_close(cl);
	}
};

// A card's record: its summary and trace line from the card, then from
// the identity kept at the detach; the delete names index and i2c id
// with flags 0 and no attachments.
TEST_F(PicKsdb, CardReplication)
{
	// Opened before the record exists. With no client waiting for the delete, nothing would keep
	// the record readable after the detach.
	Holder h;
	struct pic_card *p = card(2, 1);
	p->pic_i2c_id = 0x33;
	p->pic_flags = 0x2;
	ASSERT_EQ(0, rts_pic_ifstate_attach(p));
	struct ifstate *rec = p->pic_ifstate;
	ASSERT_NE(nullptr, rec);
	EXPECT_EQ(RTS_PIC_IFSTATE_TYPE, rec->rts_ifs_type);
	// The index is 2 * 4 + 1 = 9 for slot 2, card 1, followed by the i2c id and the flags.
	EXPECT_EQ(words16({9, 0x33, 2}), info_of(rec, &p->pic_ifstate));
	EXPECT_EQ("t  PIC: idx 0x9 i2c id 0x33 flags 0x2\n", log_of(rec));
	EXPECT_EQ(0, rts_pic_ifstate_change(p));
	EXPECT_NE(nullptr, methods_of(rec)->get_handle(rec, IFS_HANDLE_MAP));
	EXPECT_EQ(nullptr, methods_of(rec)->get_handle(rec, IFS_HANDLE_FLAGS));
	// The client has now read the add and the change, so a detach owes it a delete and the record
	// must stay until that is read.
	h.take();
	EXPECT_EQ(0, rts_pic_ifstate_detach(p));
	EXPECT_EQ(nullptr, p->pic_ifstate);
	// The card itself is freed before the record is read again, so the summary and trace line
	// below can only come from the kept identity. The flags are not part of it and read as 0.
	EXPECT_EQ(0, pic_dealloc(p));
	EXPECT_EQ(words16({9, 0x33, 0}), info_of(rec, rec->rts_ifs_ptr));
	EXPECT_EQ("t  PIC: idx 0x9 i2c id 0x33 flags 0x0\n", log_of(rec));
	struct mbuf **r = replies();
	// The generic record is the start of a larger one, which is why the cast reaches the identity
	// stored beside it.
	auto *id = (const struct rts_pic_del_ident *)((struct rts_feature_ifstate *)rec)->fi_del_ident;
	ASSERT_EQ(0, rts_picdelmput(id, r));
	auto *m = mtod(*r, pic_msg *);
	EXPECT_EQ(3, m->pic_hdr.rtm_op);
	EXPECT_EQ(0u, m->pic_hdr.rtm_seq);
	EXPECT_EQ(9, m->pic_idx);
	EXPECT_EQ(0x33, m->i2c_id);
	EXPECT_EQ(0, m->pic_flags);
	EXPECT_EQ(0u, m->pic_hdr.rtm_info.count);
	EXPECT_EQ(0, m->pictlv_present);
	// Without a buffer the delete is 55 and nothing is listed.
	struct mbuf **r4 = replies();
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, rts_picdelmput(id, r4));
	mb_fail_countdown = -1;
	EXPECT_EQ(nullptr, *r4);
}

// A session's record: csid and unit from the session, then from the
// identity; without the unit in the index table there is no parent and
// nothing to hold back.
TEST_F(PicKsdb, SessionReplication)
{
	Holder h;
	struct ksdb_req q = req(77, 30);
	struct ksdb_client *c = nullptr;
	ASSERT_EQ(0, ksdb_add_req(&q, &c));
	struct ifstate *rec = c->kc_ifstate;
	ASSERT_NE(nullptr, rec);
	EXPECT_EQ(48, rec->rts_ifs_type);
	uint64_t csid = 77;
	uint32_t ifl = 30;
	// Twelve bytes with no padding: 8 of csid, then 4 of unit.
	std::string want = std::string((const char *)&csid, 8) + std::string((const char *)&ifl, 4);
	EXPECT_EQ(want, info_of(rec, &c->kc_ifstate));
	EXPECT_EQ("csid 77 iflidx 30\n", log_of(rec));
	EXPECT_EQ(nullptr, methods_of(rec)->get_parent(h.cl, &c->kc_ifstate));
	// Takes the add first, so that the record found in the queue further down is there because of
	// the change alone.
	h.take();
	// A change is reported to listeners and queues the record for the
	// client again.
	reports.clear();
	// Registered after the add, so the change, 2077, is the only event expected.
	EXPECT_EQ(1, rts_ksdb_register(0, record_report, nullptr));
	std::vector<ksdb_service_elem> es = {elem(900, 1, 1, 3)};
	struct ksdb_req ch = req(77, 0, es);
	ASSERT_EQ(0, ksdb_change_req(&ch, &c));
	EXPECT_EQ((std::vector<int>{2077}), reports);
	EXPECT_EQ(1, rts_ksdb_register(1, record_report, nullptr));
	struct ifstate *again = rts_ifstate_get_next(h.cl);
	EXPECT_EQ(rec, again) << "the change is replicated";
	if (again != nullptr)
		rts_ifstate_dispose(again, h.cl);
	h.take();
	struct ksdb_req d = req(77, 0);
	ASSERT_EQ(0, ksdb_delete_req(&d));
	// c is gone after the delete. The same 12 bytes are now expected from the identity, reached
	// through the record's own pointer.
	EXPECT_EQ(want, info_of(rec, rec->rts_ifs_ptr));
	EXPECT_EQ("csid 77 iflidx 30\n", log_of(rec));
	EXPECT_EQ(nullptr, methods_of(rec)->get_suppress(IFS_INFO(rec)));
	struct mbuf **r = replies();
	ASSERT_EQ(0, rts_ksdb_delmput(((struct rts_feature_ifstate *)rec)->fi_del_ident, r));
	auto *m = mtod(*r, ksdb_msg *);
	EXPECT_EQ(3, m->ksdb_hdr.rtm_op);
	EXPECT_EQ(77u, m->csid);
	EXPECT_EQ(30u, m->iflidx.iflidx_val);
	EXPECT_EQ(0u, m->ksdb_hdr.rtm_info.count);
}

} // namespace
