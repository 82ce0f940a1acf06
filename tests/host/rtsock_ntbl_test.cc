// Name tables: ids from each table's range, refused adds that leave the
// table as it was, the lock that turns a delete into a mark, walks in id
// and name order, ids held while a replication client has yet to read a
// delete, the name-table message's blocks, and the replication record's
// info and log after its entry is gone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "ifstate_fixture.h"
#include "idl/idl_gen.h"
#include "dev/qvthost/qvthost.h"
#include "netrtsock/route/rtsock_ntbl.h"

using ifstest::IfsTest;

namespace {

struct Ntbl : IfsTest {
	struct mbuf *list = nullptr;
	void TearDown() override
	{
		free_list();
		IfsTest::TearDown();
	}
	void free_list()
	{
		while (list != nullptr) {
			struct mbuf *n = list->m_nextpkt;
			list->m_nextpkt = nullptr;
			rtsm_mbuf_free(list);
			list = n;
		}
	}
	static int add(int table, uint16_t *id, const std::string &name)
	{
		uint8_t len = (uint8_t)name.size();
		const char *n = name.c_str();
		return ntbl_request(1, table, id, &len, &n, nullptr, nullptr, nullptr);
	}
	static int add_id(int table, uint16_t id, const std::string &name)
	{
		return add(table, &id, name);
	}
	static int by_id(int op, int table, uint16_t id)
	{
		return ntbl_request(op, table, &id, nullptr, nullptr, nullptr, nullptr, nullptr);
	}
	// Get or get-next: the id and name found.
	static int get(int op, int table, uint16_t *id, std::string *name, const char *key = "")
	{
		uint8_t len = (uint8_t)strlen(key);
		const char *n = key;
		uint8_t flags = 0;
		int e = ntbl_request(op, table, id, &len, &n, nullptr, nullptr, &flags);
		if (e == 0)
			name->assign(n, len);
		return e;
	}
	// The request through the message handler, as a daemon's envelope
	// decodes.
	int proc(int op, int table, uint16_t id, const void *name, uint32_t namelen,
		 uint32_t seq = 9)
	{
		ntbl_msg m = {};
		m.ntbl_hdr.rtm_version = NTBL_MSG_VERSION;
		m.ntbl_hdr.rtm_type = NTBL_MSG_TYPE;
		m.ntbl_hdr.rtm_op = (uint8_t)op;
		m.ntbl_hdr.rtm_seq = seq;
		m.ntbl_id = id;
		m.ntbl_table = (uint8_t)table;
		m.ntbl_name = {(uint8_t *)name, namelen};
		routecb_t cb{};
		return rts_ntblmproc(&m, &list, &cb);
	}
};

TEST_F(Ntbl, FirstIdsOfEachRange)
{
	struct Row {
		int table;
		uint16_t want;
	} const rows[] = {{4, 1025}, {1, 129}, {3, 1}};
	for (const Row &r : rows) {
		uint16_t id = 0;
		ASSERT_EQ(add(r.table, &id, "first" + std::to_string(r.table)), 0) << r.table;
		EXPECT_EQ(id, r.want) << r.table;
		EXPECT_TRUE(ntbl_find_id(r.table, r.want)) << r.table;
		EXPECT_EQ(by_id(3, r.table, r.want), 0) << r.table;
		EXPECT_FALSE(ntbl_find_id(r.table, r.want)) << r.table;
	}
	uint16_t id = 0;
	EXPECT_EQ(add(5, &id, "x"), EINVAL);
	EXPECT_EQ(add(0, &id, "x"), EINVAL);
	// Table 2 has never had an add.
	EXPECT_EQ(by_id(4, 2, 1), ENOENT);
	EXPECT_EQ(ntbl_find(2, nullptr), nullptr);
	EXPECT_EQ(add(4, &id, ""), EINVAL);
	EXPECT_EQ(by_id(7, 4, 1025), ENOENT);
	// Ids outside the range or past the logical-router count.
	EXPECT_EQ(add_id(4, 3000, "far"), EINVAL);
	EXPECT_EQ(add_id(3, 16, "lr16"), EINVAL);
}

// The ends of the route-class range, and a change: refused on a master,
// accepted (and nothing changed) on a replica.
TEST_F(Ntbl, RangeEndsAndChanges)
{
	EXPECT_EQ(add_id(4, 2048, "last"), 0);
	EXPECT_EQ(add_id(4, 2049, "past"), EINVAL);
	EXPECT_EQ(add_id(4, 1024, "before"), EINVAL);
	EXPECT_EQ(by_id(2, 4, 2048), EOPNOTSUPP);
	int32_t caps[34] = {};
	int32_t *saved = qvt_cap_p;
	qvt_cap_p = caps;
	caps[QVT_CAP_IS_REP0] = 1;
	EXPECT_EQ(by_id(2, 4, 2048), 0);
	qvt_cap_p = saved;
	EXPECT_EQ(by_id(2, 4, 2047), ENOENT);
	EXPECT_EQ(by_id(3, 4, 2048), 0);
}

// A table whose ids are all taken refuses an add asking for any id with
// ENOSPC and keeps nothing of it; the ids come back with the deletes.
// An entry's data comes back with the get, byte for byte.
TEST_F(Ntbl, FullTableAndEntryData)
{
	std::vector<uint16_t> ids;
	for (;;) {
		uint16_t id = 0;
		// Names no other case takes ("lrN" names routers elsewhere and
		// those records outlive their cases).
		int e = add(3, &id, "full" + std::to_string(ids.size()));
		if (e != 0) {
			EXPECT_EQ(e, ENOSPC);
			break;
		}
		ids.push_back(id);
		ASSERT_LT(ids.size(), 300u) << "the table never filled";
	}
	ASSERT_FALSE(ids.empty());
	EXPECT_EQ(ids.front(), 1);
	std::string name;
	uint16_t id = 0;
	EXPECT_EQ(get(4, 3, &id, &name, ("full" + std::to_string(ids.size())).c_str()), ENOENT)
	    << "the refused name is not kept";
	for (uint16_t i : ids)
		ASSERT_EQ(by_id(3, 3, i), 0);
	id = 0;
	ASSERT_EQ(add(3, &id, "again"), 0);
	EXPECT_EQ(id, 1);
	EXPECT_EQ(by_id(3, 3, 1), 0);

	const uint8_t data[5] = {1, 2, 3, 0, 9};
	uint16_t did = 0, dlen = sizeof data;
	uint8_t nlen = 4;
	const char *n = "data";
	const void *d = data;
	ASSERT_EQ(ntbl_request(1, 4, &did, &nlen, &n, &dlen, &d, nullptr), 0);
	uint16_t gid = did, glen = 0;
	const void *got = nullptr;
	uint8_t flags = 0xff;
	ASSERT_EQ(ntbl_request(4, 4, &gid, nullptr, nullptr, &glen, &got, &flags), 0);
	ASSERT_EQ(glen, sizeof data);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(memcmp(got, data, sizeof data), 0);
	EXPECT_EQ(flags, 0);
	EXPECT_EQ(by_id(3, 4, did), 0);
}

TEST_F(Ntbl, TakenNameOrIdLeavesTheTableAsItWas)
{
	ASSERT_EQ(add_id(4, 1100, "gold"), 0);
	EXPECT_EQ(add_id(4, 1101, "gold"), EEXIST);
	EXPECT_FALSE(ntbl_find_id(4, 1101));
	EXPECT_EQ(add_id(4, 1100, "silver"), EEXIST);
	uint16_t id = 0;
	std::string name;
	EXPECT_EQ(get(4, 4, &id, &name, "silver"), ENOENT);
	// Both refused adds gave back what they took: the ids are free.
	EXPECT_EQ(add_id(4, 1101, "bronze"), 0);
	id = 1100;
	ASSERT_EQ(get(4, 4, &id, &name), 0);
	EXPECT_EQ(name, "gold");
	EXPECT_EQ(by_id(3, 4, 1100), 0);
	EXPECT_EQ(by_id(3, 4, 1101), 0);
	EXPECT_EQ(add_id(4, 1100, "silver"), 0);
	EXPECT_EQ(by_id(3, 4, 1100), 0);
}

TEST_F(Ntbl, LockedDeleteWaitsForTheUnlock)
{
	ASSERT_EQ(add_id(3, 7, "router7"), 0);
	EXPECT_EQ(ntbl_lock(3, 7), 1);
	EXPECT_EQ(by_id(3, 3, 7), EBUSY);
	EXPECT_EQ(ntbl_is_deleting(3, 7), 1);
	EXPECT_EQ(ntbl_lock(3, 7), 0);   // waiting for deletion: not lockable
	uint16_t id = 7;
	std::string name;
	uint8_t len = 0, flags = 0;
	const char *n = nullptr;
	ASSERT_EQ(ntbl_request(4, 3, &id, &len, &n, nullptr, nullptr, &flags), 0);
	EXPECT_EQ(flags, NTBL_MSGF_DELETING);
	EXPECT_EQ(by_id(3, 3, 7), ENOENT);
	EXPECT_TRUE(ntbl_find_id(3, 7));
	EXPECT_EQ(ntbl_unlock(3, 7), 0);
	EXPECT_FALSE(ntbl_find_id(3, 7));
	EXPECT_EQ(ntbl_unlock(3, 7), ENOENT);
	EXPECT_EQ(ntbl_lock(3, 7), 0);
	// An unlocked entry deletes at once.
	ASSERT_EQ(add_id(3, 7, "router7"), 0);
	EXPECT_EQ(ntbl_lock(3, 7), 1);
	EXPECT_EQ(ntbl_unlock(3, 7), 0);
	EXPECT_EQ(by_id(3, 3, 7), 0);
}

TEST_F(Ntbl, WalksInIdAndNameOrder)
{
	ASSERT_EQ(add_id(1, 200, "alpha"), 0);
	ASSERT_EQ(add_id(1, 131, "zulu"), 0);
	ASSERT_EQ(add_id(1, 140, "mike"), 0);
	uint16_t id = 0;
	std::string name;
	std::vector<uint16_t> ids;
	while (get(5, 1, &id, &name) == 0)
		ids.push_back(id);
	EXPECT_EQ(ids, (std::vector<uint16_t>{131, 140, 200}));
	// With a name, the walk goes on in name order from any key.
	std::vector<std::string> names;
	std::string key = "a";
	id = 0;
	while (get(5, 1, &id, &name, key.c_str()) == 0) {
		names.push_back(name);
		key = name;
	}
	EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mike", "zulu"}));
	std::vector<std::string> found;
	for (struct ntbl_entry *e = ntbl_find(1, nullptr); e != nullptr; e = ntbl_find(1, e))
		found.push_back(e->ntble_name);
	EXPECT_EQ(found, names);
	for (uint16_t i : {131, 140, 200})
		EXPECT_EQ(by_id(3, 1, i), 0);
}

// The id of a deleted entry is not handed out while a client has yet to
// read the delete; the record's info and log read only the snapshot.
TEST_F(Ntbl, IdHeldUntilTheClientReadsTheDelete)
{
	void *owner = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType,
					  1ULL << RTS_IFSTATE_NTBL, 0, 0, 0, 0, "n", 0xffff),
		  0);
	auto *cl = (struct ifstate_client *)owner;
	ASSERT_EQ(add_id(4, 1500, "held-name"), 0);
	struct ifstate *rec = ntbl_get_ifstate(4, 1500);
	ASSERT_NE(rec, nullptr);
	// The client has the add; a delete it has not read holds the id.
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	ASSERT_EQ(by_id(3, 4, 1500), 0);
	EXPECT_EQ(add_id(4, 1500, "again"), EEXIST);
	uint8_t buf[64] = {};
	ASSERT_EQ(rts_ifstate_info(rec, buf), (int)strlen("held-name") + 5);
	EXPECT_EQ(buf[0], 4);
	uint16_t id;
	memcpy(&id, buf + 2, 2);
	EXPECT_EQ(id, 1500);
	EXPECT_STREQ((const char *)buf + 4, "held-name");
	char line[100];
	rts_ntbl_methods.log(rec, "T", line, sizeof line, 1);
	EXPECT_STREQ(line, "T  NTBL: tableid 4 idx 1500 name held-name\n");
	EXPECT_EQ(rts_ntbl_get_client_ack_mask(rec), rts_ntbl_methods.get_handle(rec, 2));
	EXPECT_EQ(rts_ntbl_methods.get_handle(rec, 0), nullptr);
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	EXPECT_EQ(add_id(4, 1500, "again"), 0);
	EXPECT_EQ(by_id(3, 4, 1500), 0);
	rts_ifstate_client_close(cl);
}

TEST_F(Ntbl, MessageNameBlocks)
{
	std::string big(253, 'n');
	struct Row {
		const char *what;
		std::string block;
		int want;
	} const rows[] = {
	    {"empty block", std::string(), EINVAL},   // an add needs a name
	    {"NUL only", std::string(1, '\0'), EINVAL},
	    {"unterminated", "abc", EINVAL},
	    {"NUL inside, garbage after", std::string("ab\0cd", 5), EINVAL},
	    {"two NULs", std::string("ab\0c", 5), EINVAL},
	    {"254 bytes", big + '\0', 0},
	    {"255 bytes", big + "x" + '\0', EINVAL},
	    {"plain", std::string("plain", 6), 0},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(proc(1, 4, 0, r.block.data(), (uint32_t)r.block.size()), r.want) << r.what;
		std::string name;
		uint16_t id = 0;
		if (r.want == 0 && get(4, 4, &id, &name, r.block.c_str()) == 0) {
			EXPECT_EQ(by_id(3, 4, id), 0) << r.what;
		}
	}
	// A get answers with one reply carrying the entry.
	ASSERT_EQ(proc(1, 4, 1300, "rc\0", 3), 0);
	EXPECT_EQ(proc(4, 4, 1300, nullptr, 0, 77), -1);
	ASSERT_NE(list, nullptr);
	const auto *m = mtod(list, const ntbl_msg *);
	EXPECT_EQ(m->ntbl_hdr.rtm_type, NTBL_MSG_TYPE);
	EXPECT_EQ(m->ntbl_hdr.rtm_op, 4);
	EXPECT_EQ(m->ntbl_hdr.rtm_seq, 77u);
	EXPECT_EQ(m->ntbl_id, 1300);
	EXPECT_EQ(m->ntbl_table, 4);
	ASSERT_EQ(m->ntbl_name.len, 3u);
	EXPECT_EQ(memcmp(m->ntbl_name.data, "rc", 3), 0);
	// The header's two size fields both give the 64-byte object.
	EXPECT_EQ(m->ntbl_hdr.rtm_msglen, 64u);
	EXPECT_EQ(m->ntbl_hdr.rtm_hdrlen, 64);
	EXPECT_EQ(m->ntbl_hdr.rtm_version, 99);
	EXPECT_EQ(proc(3, 4, 1300, nullptr, 0), 0);
	EXPECT_EQ(proc(2, 4, 1300, nullptr, 0), ENOENT);
}

TEST_F(Ntbl, LongNameTravelsAs254Bytes)
{
	std::string name(300, 'q');
	ASSERT_EQ(rts_ntblmput(1, 0, 4, 1400, name.c_str(), 0, nullptr, 0, &list), 0);
	const auto *m = mtod(list, const ntbl_msg *);
	ASSERT_EQ(m->ntbl_name.len, 254u);
	EXPECT_EQ(m->ntbl_name.data[253], 0);
	EXPECT_EQ(m->ntbl_name.data[252], 'q');
	// Lengths: the header, the name block with its NUL and the data, in words.
	EXPECT_EQ(rts_ntblmlen(0, 0), 68u);
	EXPECT_EQ(rts_ntblmlen(3, 0), 68u);
	EXPECT_EQ(rts_ntblmlen(4, 1), 76u);
	alignas(4) char store[sizeof(struct ntbl_snapshot) + 8];
	auto *snap = (struct ntbl_snapshot *)store;
	snap->ns_id = 3;
	strcpy(snap->ns_name, "abcd");
	EXPECT_EQ(rts_ntbldelmlen(snap), 72u);
	strcpy(snap->ns_name, "abc");
	EXPECT_EQ(rts_ntbldelmlen(snap), 64u + 4u);
	// The delete message carries the snapshot's id and name and, like every
	// name-table message, the object size in its header.
	struct mbuf *del = nullptr;
	ASSERT_EQ(rts_ntbldelmput(2, snap, &del), 0);
	const auto *d = mtod(del, const ntbl_msg *);
	EXPECT_EQ(d->ntbl_hdr.rtm_op, 3);
	EXPECT_EQ(d->ntbl_hdr.rtm_msglen, 64u);
	EXPECT_EQ(d->ntbl_hdr.rtm_hdrlen, 64);
	EXPECT_EQ(d->ntbl_id, 3);
	EXPECT_EQ(d->ntbl_table, 2);
	ASSERT_EQ(d->ntbl_name.len, 4u);
	EXPECT_EQ(memcmp(d->ntbl_name.data, "abc", 4), 0);
	rts_free_mbuf_pktlist(del);
}

} // namespace

// Route-class listeners hear each entry's add and delete with its table;
// a refused add reports nothing.
TEST_F(Ntbl, RouteClassListenersHearEntryEvents)
{
	struct Heard {
		int event, table;
		uint16_t id;
		std::string name;
	};
	static std::vector<Heard> heard;
	heard.clear();
	rts_reporter_fn fn = [](void *, int event, void *obj, uintptr_t a, uintptr_t, uintptr_t) {
		auto *e = (struct ntbl_entry *)obj;
		heard.push_back({event, (int)a, ntbl_entry_id(e), e->ntble_name});
		return 0;
	};
	static int tag;
	ASSERT_EQ(rts_rtclass_register(0, fn, &tag), 1);
	ASSERT_EQ(add_id(4, 1100, "silver"), 0);
	EXPECT_EQ(add_id(4, 1101, "silver"), EEXIST);
	ASSERT_EQ(by_id(3, 4, 1100), 0);
	EXPECT_EQ(rts_rtclass_register(1, fn, &tag), 1);
	ASSERT_EQ(add_id(4, 1100, "silver"), 0);
	ASSERT_EQ(by_id(3, 4, 1100), 0);
	ASSERT_EQ(heard.size(), 2u);
	EXPECT_EQ(heard[0].event, 1);
	EXPECT_EQ(heard[1].event, 3);
	for (const Heard &h : heard) {
		EXPECT_EQ(h.table, 4);
		EXPECT_EQ(h.id, 1100);
		EXPECT_EQ(h.name, "silver");
	}
}

namespace {

template <class F> std::string ntbl_panic(F f)
{
	try {
		f();
	} catch (const fake::Panic &p) {
		return p.what();
	}
	return "";
}

// A delete that finds the entry locked marks it and is heard as a change;
// the unlock then deletes it, heard as a delete. An operation other than
// those of the table answers EOPNOTSUPP for an entry that exists. Locking
// a locked entry, or unlocking one that is not, stops the system.
TEST_F(Ntbl, LockedDeleteIsHeardAsAChange)
{
	static std::vector<int> heard;
	heard.clear();
	rts_reporter_fn fn = [](void *, int event, void *, uintptr_t, uintptr_t, uintptr_t) {
		heard.push_back(event);
		return 0;
	};
	static int tag;
	ASSERT_EQ(rts_rtclass_register(0, fn, &tag), 1);
	ASSERT_EQ(add_id(4, 1200, "gold"), 0);
	EXPECT_EQ(by_id(7, 4, 1200), EOPNOTSUPP);
	ASSERT_EQ(ntbl_lock(4, 1200), 1);
	EXPECT_EQ(ntbl_panic([] { ntbl_lock(4, 1200); }).find(
		      "Assertion !(ntbl_entry->ntble_flags & NTBLEF_LOCK) (file "),
		  0u);
	EXPECT_EQ(by_id(3, 4, 1200), EBUSY);
	EXPECT_EQ(heard, (std::vector<int>{1, 2}));
	EXPECT_EQ(ntbl_unlock(4, 1200), 0);
	EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
	EXPECT_FALSE(ntbl_find_id(4, 1200));
	ASSERT_EQ(add_id(4, 1201, "plain"), 0);
	EXPECT_EQ(ntbl_panic([] { ntbl_unlock(4, 1201); }).find(
		      "Assertion ntbl_entry->ntble_flags & NTBLEF_LOCK (file "),
		  0u);
	EXPECT_EQ(by_id(3, 4, 1201), 0);
	EXPECT_EQ(rts_rtclass_register(1, fn, &tag), 1);
}

// An add that cannot have its entry or its name block answers ENOMEM and
// leaves nothing behind: the name is free for the next add.
TEST_F(Ntbl, AddWithoutMemoryKeepsNothing)
{
	ASSERT_EQ(add_id(4, 1310, "setup"), 0);   // the table is set up
	ASSERT_EQ(by_id(3, 4, 1310), 0);
	for (int budget : {0, 1}) {
		fake::malloc_budget = budget;
		EXPECT_EQ(add_id(4, 1300, "nomem"), ENOMEM) << budget;
		fake::malloc_budget = -1;
		EXPECT_FALSE(ntbl_find_id(4, 1300)) << budget;
	}
	ASSERT_EQ(add_id(4, 1300, "nomem"), 0);
	EXPECT_EQ(by_id(3, 4, 1300), 0);
}

} // namespace

