// Route-table replication records: a client that saw a table's add gets
// its delete built from the snapshot alone after the table is gone (ASan
// sees any read of the freed table), names are cut to 127 characters and
// a NUL, a table of logical router 0 has no router-name block, and the
// record's info and log read the snapshot.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ifstate_fixture.h"
#include "idl/idl_gen.h"
#include "net/route/rt_table.h"
#include "netrtsock/core/rtsock_msg.h"

using ifstest::IfsTest;

extern "C" {
struct rtb_snapshot;
uint32_t rts_rtbdelmlen(const struct rtb_snapshot *s);
int rts_rtbdelmput(const struct rtb_snapshot *s, struct mbuf **chain);
int rts_rtbmput(int op, uint32_t seq, rtb_t *rtb, int full, struct mbuf **chain,
		void *replication_list);
}

namespace {

struct RtbIfs : IfsTest {
	void *owner = nullptr;
	struct ifstate_client *cl = nullptr;
	void SetUp() override
	{
		IfsTest::SetUp();
		ASSERT_EQ(rts_ifstate_client_open(&owner, ifstest::kModelClientType,
						  1ULL << RTS_IFSTATE_RTB, 0, 0, 0, 0, "t", 0xffff),
			  0);
		cl = (struct ifstate_client *)owner;
	}
	void TearDown() override
	{
		drain();
		rts_ifstate_client_close(cl);
		IfsTest::TearDown();
	}
	void drain()
	{
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	}
	// A table on the heap, so that freeing it shows any later read.
	static rtb_t *table(uint16_t id, const std::string &name, uint8_t lrid, const char *lr)
	{
		auto *t = (rtb_t *)malloc(sizeof(rtb_t), M_TEMP, M_WAITOK | M_ZERO);
		t->rtb_id = id;
		t->rtb_af = 2;
		t->rtb_dstoff = 3;
		t->rtb_flags = 0x1234;
		t->rtb_tflags = 0x89abcdef;
		t->rtb_lrid = lrid;
		t->rtb_lr = lr;
		memcpy(t->rtb_name, name.data(), std::min(name.size(), sizeof t->rtb_name));
		return t;
	}
};

TEST_F(RtbIfs, DeleteFromTheSnapshotAfterTheTableIsGone)
{
	rtb_t *t = table(77, std::string(RTB_NAMELEN, 'x'), 0, nullptr);  // no NUL at all
	ASSERT_EQ(rts_rtb_ifstate_attach(t), 0);
	struct ifstate *rec = t->rtb_ifstate;
	ASSERT_NE(rec, nullptr);
	drain();
	rts_rtb_ifstate_detach(t);
	EXPECT_EQ(t->rtb_ifstate, nullptr);
	free(t, M_TEMP);
	uint8_t info[276];
	ASSERT_EQ(rts_ifstate_info(rec, info), 276);
	uint16_t id;
	memcpy(&id, info, 2);
	EXPECT_EQ(id, 77);
	EXPECT_EQ(info[8], 2);
	EXPECT_EQ(strnlen((const char *)info + 18, 128), 127u);
	char line[200];
	rts_rtb_methods.log(rec, "T", line, sizeof line, 1);
	EXPECT_EQ(std::string(line),
		  "T  RTTABLE: id 77 af 2 name " + std::string(127, 'x') + " lrid 0 lrname \n");
	int kind = 0;
	EXPECT_EQ(rts_rtb_methods.filter_object(rec, &kind), nullptr);
	EXPECT_EQ(kind, 13);
	// The delete message: fields from the snapshot, a 128-byte name block,
	// no router-name block for router 0.
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbdelmput((const struct rtb_snapshot *)info, &chain), 0);
	const auto *m = mtod(chain, const rtb_msg *);
	EXPECT_EQ(m->rtb_hdr.rtm_type, 1);
	EXPECT_EQ(m->rtb_hdr.rtm_op, 3);
	EXPECT_EQ(m->rtb_hdr.rtm_version, 98);
	EXPECT_EQ(m->rtb_table_id, 77);
	EXPECT_EQ(m->rtb_table_type, 3);
	EXPECT_EQ(m->rtb_table_flags, 0x1234);
	EXPECT_EQ(m->rtb_param8, 0x89abcdefu);
	ASSERT_EQ(m->rtb_name.len, 128u);
	EXPECT_EQ(m->rtb_name.data[127], 0);
	EXPECT_EQ(m->rtb_lr_name.len, 0u);
	EXPECT_EQ(m->rtb_hdr.rtm_msglen, 184u + 128u);
	rtsm_mbuf_free(chain);
	drain();   // the client reads the delete: the record goes
}

TEST_F(RtbIfs, RouterNameBlockAndLengths)
{
	rtb_t *t = table(78, "blue", 6, "router6");
	ASSERT_EQ(rts_rtb_ifstate_attach(t), 0);
	struct ifstate *rec = t->rtb_ifstate;
	drain();
	rts_rtb_ifstate_detach(t);
	free(t, M_TEMP);
	uint8_t info[276];
	rts_ifstate_info(rec, info);
	auto *snap = (const struct rtb_snapshot *)info;
	// 184, the name "blue" and its NUL in two words, "router6" in two.
	EXPECT_EQ(rts_rtbdelmlen(snap), 184u + 8u + 8u);
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rtbdelmput(snap, &chain), 0);
	const auto *m = mtod(chain, const rtb_msg *);
	EXPECT_EQ(m->rtb_lr_index, 6);
	ASSERT_EQ(m->rtb_lr_name.len, 8u);
	EXPECT_STREQ((const char *)m->rtb_lr_name.data, "router6");
	ASSERT_EQ(m->rtb_name.len, 5u);
	rtsm_mbuf_free(chain);
	// A client that never saw the add gets nothing: the record goes now.
	drain();
}

// A table's message names the writer its replication record holds, so
// a client of the change queue knows whose change it follows; a table
// without a record is sent with sender 0 (stamped on delivery).
TEST_F(RtbIfs, MessageCarriesTheRecordsSender)
{
	rtb_t *t = table(79, "green", 0, nullptr);
	for (bool with_record : {false, true}) {
		SCOPED_TRACE(with_record ? "with a record" : "without one");
		if (with_record) {
			ASSERT_EQ(rts_rtb_ifstate_attach(t), 0);
			t->rtb_ifstate->rts_ifs_rtsid = 9;   // as a writer's request stamps it
		}
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtbmput(RTM_CHANGE, 5, t, 0, &chain, nullptr), 0);
		const auto *m = mtod(chain, const rtb_msg *);
		EXPECT_EQ(m->rtb_hdr.rtm_sender, with_record ? 9u : 0u);
		EXPECT_EQ(m->rtb_hdr.rtm_seq, 5u);
		EXPECT_EQ(m->rtb_hdr.rtm_flags, 0);
		rtsm_mbuf_free(chain);
	}
	drain();
	rts_rtb_ifstate_detach(t);
	drain();
	free(t, M_TEMP);
}

// The object-index attachment (code 104, ten triples, slot i of type id
// i) comes with tables of families 2, 28 and 50 in every message, with
// other families only in full mode; a name of the whole 128 bytes and no
// NUL travels as 127 characters and its NUL.
TEST_F(RtbIfs, ObjectIndexAttachmentByFamilyAndNameCut)
{
	static const struct {
		uint8_t af;
		int full;
		bool attached;
	} rows[] = {{2, 0, true}, {28, 0, true}, {50, 0, true}, {3, 0, false}, {3, 1, true}};
	rtb_t *t = table(80, std::string(RTB_NAMELEN, 'n'), 0, nullptr);
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "family " << int(r.af) << " full " << r.full);
		t->rtb_af = r.af;
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtbmput(RTM_GET, 1, t, r.full, &chain, nullptr), 0);
		const auto *m = mtod(chain, const rtb_msg *);
		const rts_msg_info *att = nullptr;
		for (uint32_t i = 0; i < m->rtb_hdr.rtm_info.count; i++)
			if (m->rtb_hdr.rtm_info.items[i]->code == 104)
				att = m->rtb_hdr.rtm_info.items[i];
		EXPECT_EQ(att != nullptr, r.attached);
		if (att != nullptr) {
			const auto *seq = (const iftlv_type_id_idx_seq *)att->body.raw;
			ASSERT_EQ(seq->type_id_idx_list.count, 10u);
			for (uint32_t i = 0; i < 8; i++) {
				EXPECT_EQ(seq->type_id_idx_list.items[i].iftlv_type, 2u) << i;
				EXPECT_EQ(seq->type_id_idx_list.items[i].iftlv_id, i) << i;
			}
		}
		ASSERT_EQ(m->rtb_name.len, 128u);
		EXPECT_EQ(m->rtb_name.data[127], 0);
		EXPECT_EQ(std::string((const char *)m->rtb_name.data), std::string(127, 'n'));
		rtsm_mbuf_free(chain);
	}
	free(t, M_TEMP);
}

} // namespace
