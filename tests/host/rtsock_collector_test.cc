// Flow collector configuration: the writers against an independent
// encoder (cp_msg_ref.py), and the requests of types 58 and 60 as a
// daemon writes them into a routing socket, with their errnos.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_msg_ref.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "netrtsock/feature/rtsock_collector.h"
#include "rtsock_fixture.h"

namespace {

// Each case's kind picks a writer: 10 and above the delete forms, 0 the entry table, 1 the marker,
// the rest a parameter set. The length function is asked first, then the writer runs, and both
// lengths and the bytes must agree with the case.
TEST(CpWriters, EveryLayoutMatchesTheIndependentEncoder)
{
	for (unsigned i = 0; i < cp_msg_ncases; i++) {
		const CpMsgCase &c = cp_msg_cases[i];
		SCOPED_TRACE(c.name);
		// The 32 spare bytes keep a writer that runs a little past its length inside the string,
		// so the mistake shows up in the returned length instead of as damaged memory.
		std::string buf(c.len + 32, '\0');
		uint32_t got = 0, len = 0;
		// Delete kinds are the writer's own sub-number plus 10. Kind 11 becomes 1 and also sets
		// w[1], the word that the marker's delete identity holds as 1 in
		// EveryKindReplicatedWithWholeNames.
		if (c.kind >= 10) {
			cp_del_ident id{};
			id.w[0] = c.idx;
			id.w[1] = c.kind == 11 ? 1 : 0;
			len = rts_cp_cfg_delmlen((uint32_t)c.kind - 10);
			got = rts_cp_cfg_delmput((uint32_t)c.kind - 10, &id, buf.data());
		} else if (c.kind == 0) {
			struct fspec_params t{};
			t.fs_index = c.idx;
			t.entries = (uint8_t *)c.ents;
			t.fs_len = c.ents_len;
			// An entry is 524 bytes and the division drops a remainder, so 1048 bytes count as 2
			// entries and 600 bytes as 1.
			t.num_entries = c.ents_len / 524;
			len = rts_cp_fspecmlen(&t);
			got = rts_cp_fspecmput(c.op, c.seq, &t, buf.data());
		} else if (c.kind == 1) {
			cp_cmt_marker mk{1, 0, nullptr};
			len = rts_cp_paramsmlen();
			// The argument before the buffer tells the writer what the pointer is: 1 for a marker
			// here, 2 for a parameter set below. Both take their length from the same function, so
			// a marker message is as long as a set's.
			got = rts_cp_paramsmput(c.op, c.seq, &mk, 1, buf.data());
		} else {
			struct cp_params p{};
			p.cp_index = c.idx;
			p.cp_pair_word[0] = c.words[0];
			p.cp_pair_word[1] = c.words[1];
			p.cp_word5 = c.words[2];
			p.cp_word6 = c.words[3];
			p.cp_word8 = c.words[4];
			p.cp_word9 = c.words[5];
			p.cp_word10 = c.words[6];
			// The case lists its texts field by field: texts 0 and 1 fill the first pair, 2 and 3
			// the second, 4 and 5 the third, then 6 and 7 the two single fields. For k = 1 the
			// loop takes texts 1, 3 and 5.
			for (int k = 0; k < 2; k++) {
				strlcpy(p.cp_pair_text1[k], c.texts[k], 256);
				strlcpy(p.cp_pair_text2[k], c.texts[2 + k], 256);
				strlcpy(p.cp_pair_text3[k], c.texts[4 + k], 256);
			}
			strlcpy(p.cp_text4, c.texts[6], 256);
			strlcpy(p.cp_name7, c.texts[7], 64);
			len = rts_cp_paramsmlen();
			got = rts_cp_paramsmput(c.op, c.seq, &p, 2, buf.data());
		}
		// The announced length and the returned one are checked apart, because a caller sizes its
		// buffer by the first and a writer may still produce another.
		EXPECT_EQ(c.len, len);
		EXPECT_EQ(c.len, got);
		// Both sides are built as strings of explicit length, so zero bytes inside the message are
		// compared too and do not end the comparison.
		EXPECT_EQ(std::string((const char *)c.bytes, c.len), buf.substr(0, c.len));
	}
}

// Fixture for requests written to a routing socket. SetUp opens the writing socket, params() and
// fspec() build messages of types 58 and 60, and req() sends them. The objects are static and
// outlive a test, so TearDown has to empty them.
class CpRequests : public rtstest::RtsTest {
protected:
	struct socket *so = nullptr;
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
		so = rts();
		auto *cb = (routecb_t *)so->so_pcb;
		// The permissions go into this one socket's control block after rts() has made it. Sockets
		// that a test opens later with rts() are not given them here.
		cb->rtcb_slave_perms = 15;
		cb->rtcb_master_perms = 63;
	}
	void TearDown() override
	{
		// Records still queued go out as deletes, so no test leaves one
		// pointing at the static storage.
		for (int i = 0; i < RTS_CP_NSETS; i++) {
			// A slot that was never filled or was already deleted has no record, so its detach is
			// skipped. The two deletes at the end of the loop body run for every slot, filled or
			// not, and must therefore accept an empty one.
			if (cp_params[i].ifstate != nullptr)
				rts_cp_config_ifstate_detach(RTS_CP_KIND_PARAMS, &cp_params[i]);
			if (fspec_params[i].ifstate != nullptr)
				rts_cp_config_ifstate_detach(RTS_CP_KIND_FSPEC, &fspec_params[i]);
			rts_delete_cp_params(i);
			rts_cp_delete_fspec_table(i);
		}
		if (cmt_marker.ifstate != nullptr)
			rts_cp_config_ifstate_detach(RTS_CP_KIND_MARKER, &cmt_marker);
		// There is one marker, whatever index a request gives. If it stayed present, the first
		// marker add of the next test would meet it and could get EEXIST.
		cmt_marker.present = 0;
		RtsTest::TearDown();
	}
	// Builds a type 58 message. The defaults give a well-formed one; version, len and hdrlen are
	// separate so that a test can make them disagree. len has to cover at least the header, whose
	// fields are written unconditionally.
	static std::string params(int op, uint32_t ix, uint32_t marker = 0, uint32_t w5 = 5,
				  uint8_t version = 101, uint32_t len = 1984, uint16_t hdrlen = 1984)
	{
		std::string m(len, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = version;
		h->rtm_type = 58;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = len;
		h->rtm_seq = 0x55;
		h->rtm_hdrlen = hdrlen;
		// Writes a word when the message is long enough for it. With len 40 the index at 32 fits,
		// since 36 <= 40, but the words at 1896 and 1980 are skipped, so a short request does not
		// write past its string.
		auto put = [&](uint32_t off, uint32_t v) {
			if (off + 4 <= len)
				memcpy(m.data() + off, &v, 4);
		};
		put(32, ix);
		put(1896, w5);
		put(1980, marker);
		if (len >= 1984)
			memcpy(m.data() + 1640, "tmpl", 4);
		return m;
	}
	// Builds a type 60 message. fs_len is the table length the message claims and carried is what
	// really follows the 40-byte header, so the two can differ: 600 claimed with 100 carried must
	// give EMSGSIZE.
	static std::string fspec(int op, uint32_t ix, uint32_t fs_len, uint32_t carried,
				 uint8_t seed = 1)
	{
		std::string m(40 + carried, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 100;
		h->rtm_type = 60;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = (uint32_t)m.size();
		h->rtm_seq = 0x66;
		h->rtm_hdrlen = 40;
		memcpy(m.data() + 32, &ix, 4);
		memcpy(m.data() + 36, &fs_len, 4);
		// The payload is a pattern, not a constant, so lost or shifted bytes show up. Seed 1 gives
		// 1, 14, 27 and so on, wrapping at 256; another seed gives a table that can be told from
		// the first.
		for (uint32_t i = 0; i < carried; i++)
			m[40 + i] = (char)(seed + i * 13);
		return m;
	}
	// The errno of a write; a read's reply is left on the socket.
	int req(const std::string &m) { return send(so, m); }
};

// The family's checks and each object's operations, as one table of
// requests in order with their errnos.
TEST_F(CpRequests, RequestsGiveTheirErrnos)
{
	// The rows share state, so their order matters. Set 1 is added, the second add gives EEXIST,
	// and after its delete a read gives EINVAL. The fspec table 0 added midway is what the later
	// second add and the deletes refer to. Moving a row changes the errnos of those after it.
	struct Row {
		const char *what;
		std::string msg;
		int err;
		uint32_t reply;   // read replies: their length
	} rows[] = {
	    {"add set 1", params(1, 1), 0, 0},
	    {"add it again", params(1, 1), EEXIST, 0},
	    {"change it", params(2, 1, 0, 9), 0, 0},
	    {"read it", params(4, 1), 0, 1984},
	    {"delete it", params(3, 1), 0, 0},
	    {"read after the delete", params(4, 1), EINVAL, 0},
	    {"delete it again", params(3, 1), EINVAL, 0},
	    {"change an absent set", params(2, 0), EINVAL, 0},
	    {"index 3", params(1, 3), EINVAL, 0},
	    {"get-next", params(5, 0), EOPNOTSUPP, 0},
	    {"current version, short", params(1, 0, 0, 5, 101, 1000, 24), EMSGSIZE, 0},
	    {"fixed part below 24", params(1, 0, 0, 5, 101, 1984, 20), EINVAL, 0},
	    {"older and short: the rest reads as zero", params(1, 0, 0, 5, 100, 40, 24), 0, 0},
	    {"marker with index 0", params(1, 0, 1), EOPNOTSUPP, 0},
	    {"marker added", params(1, 2, 1), 0, 0},
	    {"marker added twice", params(1, 2, 1), EEXIST, 0},
	    {"marker changed", params(2, 2, 1), EOPNOTSUPP, 0},
	    {"marker deleted", params(3, 2, 1), 0, 0},
	    {"marker deleted twice", params(3, 2, 1), EINVAL, 0},
	    {"fspec with no entries", fspec(1, 0, 0, 0), 0, 0},
	    {"read it: 40 bytes", fspec(4, 0, 0, 0), 0, 40},
	    {"entries claimed past the message", fspec(1, 1, 600, 100), EMSGSIZE, 0},
	    {"600 bytes: one entry's worth", fspec(1, 1, 600, 600), 0, 0},
	    {"read it back", fspec(4, 1, 0, 0), 0, 564},
	    {"fspec index 3", fspec(1, 3, 0, 0), EINVAL, 0},
	    {"fspec get-next", fspec(5, 0, 0, 0), EOPNOTSUPP, 0},
	    {"fspec add twice", fspec(1, 0, 0, 0), EEXIST, 0},
	    {"fspec deleted", fspec(3, 0, 0, 0), 0, 0},
	    {"fspec deleted twice", fspec(3, 0, 0, 0), EINVAL, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		if (r.reply != 0) {
			std::string got = record(so);
			// The table sent with 600 bytes reads back as 564: 600 / 524 is one entry, and 40 +
			// 524 = 564. The 76 bytes beyond the whole entry are not stored.
			ASSERT_EQ(r.reply, got.size());
			EXPECT_EQ(4, got[6]);
		}
		// Nothing may stay queued after a row, also when it failed. A leftover record would be
		// taken for the reply of the next read.
		EXPECT_EQ(0, records(so));
	}
	// The older request's set holds zeros past its 40 bytes.
	EXPECT_EQ(1, cp_params[0].present);
	// That request asked for word 5 to be 5, but with 40 bytes params() never wrote it. The zero
	// therefore comes from how the missing part is treated, and no later row touches set 0.
	EXPECT_EQ(0u, cp_params[0].cp_word5);
	EXPECT_EQ(0, cp_params[0].cp_text4[0]);
}

// A read reply carries the stored fields, its request's sequence, and
// leaves alone the bytes no writer fills.
TEST_F(CpRequests, ReadReplyIsTheSetWrittenOverTheRequest)
{
	ASSERT_EQ(0, req(params(1, 2, 0, 0x1234)));
	// The read request carries 0 in the word that the add set to 0x1234, so finding 0x1234 in the
	// reply shows that it came from the stored set and not from the request.
	std::string get = params(4, 2, 0, 0);
	get[1600] = 'r';   // reserved: neither read nor written
	ASSERT_EQ(0, req(get));
	std::string got = record(so);
	ASSERT_EQ(1984u, got.size());
	uint32_t w5, seq;
	memcpy(&w5, got.data() + 1896, 4);
	memcpy(&seq, got.data() + 12, 4);
	EXPECT_EQ(0x1234u, w5);
	EXPECT_EQ(0x55u, seq);
	EXPECT_EQ("tmpl", got.substr(1640, 4));
	// This byte was sent with the read and not with the add. Its return shows that the reply is
	// built in the request's own bytes, with the stored fields written over them.
	EXPECT_EQ('r', got[1600]);
}

// A table of more than 2048 bytes arrives in a chain, is stored whole and
// read back whole in a chained reply; a change without memory keeps it.
TEST_F(CpRequests, LargeTablesAreGatheredAndReadBackWhole)
{
	// 40 + 5 * 524 = 2660 bytes, more than the 2048 of one cluster, so the payload has to be
	// gathered from several buffers. The assertion after it guards that premise if the sizes are
	// ever changed.
	std::string big = fspec(1, 2, 5 * 524, 5 * 524, 7);
	ASSERT_GT(big.size(), 2048u);
	ASSERT_EQ(0, req(big));
	EXPECT_EQ(5u, fspec_params[2].num_entries);
	ASSERT_EQ(0, req(fspec(4, 2, 0, 0)));
	std::string got = record(so);
	ASSERT_EQ(big.size(), got.size());
	EXPECT_EQ(big.substr(40), got.substr(40));
	uint32_t fs_len;
	memcpy(&fs_len, got.data() + 36, 4);
	EXPECT_EQ(5u * 524, fs_len);

	std::string chg = fspec(2, 2, 524, 524, 99);
	uint8_t *before = fspec_params[2].entries;
	// A budget of 0 makes the next allocation fail and -1 lifts the limit again. The change
	// function is called directly, not through req(), so that the shortage covers this one call
	// and not the sending of a message.
	fake::malloc_budget = 0;
	EXPECT_EQ(ENOMEM, rts_cp_change_fspec_table((const rts_cp_fspec_msg *)chg.data(),
						    (const uint8_t *)chg.data() + 40));
	fake::malloc_budget = -1;
	// The pointer is compared as well as the count: the new memory must be obtained before the old
	// entries are given up, or a failed change would lose the table.
	EXPECT_EQ(before, fspec_params[2].entries) << "the old entries kept";
	EXPECT_EQ(5u, fspec_params[2].num_entries);
	EXPECT_EQ(1, fspec_params[2].present);
}

TEST_F(CpRequests, AnOrdinaryUserCannotWrite)
{
	struct socket *user = rts(false);
	EXPECT_EQ(EPERM, send(user, params(1, 0)));
	EXPECT_EQ(EPERM, send(user, fspec(1, 0, 0, 0)));
	// The refusal must come before anything is stored, so the errno alone is not enough and the
	// objects are checked as well.
	EXPECT_EQ(0, cp_params[0].present);
	EXPECT_EQ(0, fspec_params[0].present);
}

// Replication: an ifstate socket following type 33 sees each object's
// add, change and delete in order; deletes carry only the saved index.
class CpIfs : public CpRequests {
protected:
	// The replication client, apart from the writing socket so: requests go in on so and the
	// resulting messages are read from ifs with next().
	struct socket *ifs = nullptr;
	void SetUp() override
	{
		CpRequests::SetUp();
		ifs = rts();
		ifs->so_options |= SO_RTS_ASYNC;
		auto *cb = (routecb_t *)ifs->so_pcb;
		cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		// The type mask has the single bit of the collector configuration, so records of other
		// types are not asked for. The client lives in the socket's control block, which is why
		// the socket is made first.
		EXPECT_EQ(0, rts_ifstate_client_open(&cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
						     1ULL << RTS_CP_IFSTATE_TYPE, 0, 0, 0, 0, "cpd",
						     0xffff));
	}
	// Reads one replicated message and returns it at its true length, or an empty string when the
	// read fails, which includes nothing waiting. The 4096-byte buffer must stay longer than the
	// longest message read here, the 2660-byte table.
	std::string next()
	{
		std::string buf(4096, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		// Without this a read with nothing queued would sleep, and the tests that expect an empty
		// string after the last message would hang.
		ifs->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(ifs, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return "";
		// uio_resid is what the read left unfilled: for a set, 4096 - 2112 = 1984 bytes are kept.
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	}
	// Reads a word in host byte order. A word beyond the message reads as 0, so an expected 0
	// proves something when the message's size has been checked first, as the table tests do.
	static uint32_t word(const std::string &m, size_t off)
	{
		uint32_t v = 0;
		if (off + 4 <= m.size())
			memcpy(&v, m.data() + off, 4);
		return v;
	}
};

TEST_F(CpIfs, ClientFollowsEachObjectInOrder)
{
	// w32 is the word at offset 32, the object's index. Marker messages carry 0 there although
	// their requests name index 2. After a delete the other fields are zero: the set loses its
	// word at 1896, and the table shrinks to 40 bytes with length 0.
	struct Row {
		const char *what;
		std::string msg;
		uint32_t type, op, len, w32, w_at, w;   // expected: w at offset w_at
	} rows[] = {
	    {"set added", params(1, 1, 0, 7), 58, 1, 1984, 1, 1896, 7},
	    {"set changed", params(2, 1, 0, 9), 58, 2, 1984, 1, 1896, 9},
	    {"set deleted: index only", params(3, 1), 58, 3, 1984, 1, 1896, 0},
	    {"marker added", params(1, 2, 1), 58, 1, 1984, 0, 1980, 1},
	    {"fspec added", fspec(1, 1, 1048, 1048), 60, 1, 40 + 1048, 1, 36, 1048},
	    {"fspec changed", fspec(2, 1, 524, 524), 60, 2, 40 + 524, 1, 36, 524},
	    {"fspec deleted", fspec(3, 1, 0, 0), 60, 3, 40, 1, 36, 0},
	    {"marker deleted", params(3, 2, 1), 58, 3, 1984, 0, 1980, 1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(0, req(r.msg));
		// The message is read after each request, before the next one alters the same object, so
		// that add, change and delete are each seen with their own contents.
		std::string m = next();
		ASSERT_EQ(r.len, m.size());
		EXPECT_EQ(r.type, (uint8_t)m[5]);
		EXPECT_EQ(r.op, (uint8_t)m[6]);
		EXPECT_EQ(r.w32, word(m, 32));
		EXPECT_EQ(r.w, word(m, r.w_at));
		// One request must produce exactly one message; the second read has to find nothing.
		EXPECT_EQ("", next());
	}
	// The static storage is reused: a new add makes a new record.
	ASSERT_EQ(0, req(params(1, 1, 0, 3)));
	std::string m = next();
	EXPECT_EQ(1, m[6]);
	EXPECT_EQ(3u, word(m, 1896));
}

// The commit marker has no change: none is replicated.
TEST_F(CpIfs, MarkerChangeIsNotReplicated)
{
	ASSERT_EQ(0, req(params(1, 2, 1)));
	ASSERT_EQ(1984u, next().size());
	EXPECT_EQ(EOPNOTSUPP, req(params(2, 2, 1)));
	// The request is refused, so it cannot show what replication does with a marker change. The
	// call is made directly to check that this side ignores it too, even though the marker has a
	// record.
	rts_cp_config_ifstate_change(RTS_CP_KIND_MARKER, &cmt_marker);
	EXPECT_EQ("", next());
}

// The tables' info block is zero; the set's log line has no newline, the
// table's has one; the marker waits for nothing.
TEST_F(CpIfs, InfoAndLogLines)
{
	ASSERT_EQ(0, req(params(1, 0)));
	ASSERT_EQ(0, req(fspec(1, 2, 1048, 1048)));
	struct ifstate *ps = cp_params[0].ifstate, *fs = fspec_params[2].ifstate;
	ASSERT_NE(nullptr, ps);
	ASSERT_NE(nullptr, fs);
	// Without a buffer the function just returns the block's size; with one it returns the same
	// size and fills it. A caller can therefore ask first and allocate afterwards.
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(ps->rts_ifs_ptr, IFS_INFO(ps), nullptr));
	// Filling with 'x' makes sure that the zeros compared below were written by the call and were
	// not there before.
	std::string blk(436, 'x');
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(ps->rts_ifs_ptr, IFS_INFO(ps), blk.data()));
	EXPECT_EQ(std::string(436, '\0'), blk);
	EXPECT_EQ(nullptr, rts_cp_cfg_ifstate_depend(nullptr, ps->rts_ifs_ptr));

	char line[128];
	rts_cp_cfg_ifstate_log(ps, "ADD", line, sizeof line, 0);
	EXPECT_STREQ("ADD CP_CFG(params): iftype (params) ", line);
	rts_cp_cfg_ifstate_log(fs, "ADD", line, sizeof line, 0);
	EXPECT_STREQ("ADD CP_CFG(fspec): iftype (fspec) num_entries (2)\n", line);
	// The size includes the terminating NUL: 12 bytes leave room for 11 characters, which is
	// exactly "ADD CP_CFG(".
	rts_cp_cfg_ifstate_log(fs, "ADD", line, 12, 0);
	EXPECT_STREQ("ADD CP_CFG(", line) << "cut at the buffer's size";
}

} // namespace

namespace {

// Objects queued together reach the client in their order: a table longer
// than a buffer arrives whole, the marker after it; a later delete of the
// first set still goes out.
TEST_F(CpIfs, QueuedObjectsArriveInOrder)
{
	// Three objects are queued before the first next(), unlike the tests that read after each
	// request, so the order of delivery is put to the test. The table in the middle is 2660 bytes
	// long and takes more than one buffer.
	ASSERT_EQ(0, req(params(1, 0)));
	std::string big = fspec(1, 1, 5 * 524, 5 * 524, 3);
	ASSERT_EQ(0, req(big));
	ASSERT_EQ(0, req(params(1, 2, 1)));
	EXPECT_EQ(0u, word(next(), 1980));
	std::string t = next();
	ASSERT_EQ(big.size(), t.size());
	EXPECT_EQ(big.substr(40), t.substr(40));
	std::string mk = next();
	ASSERT_EQ(1984u, mk.size());
	EXPECT_EQ(1u, word(mk, 1980)) << "the marker last";
	ASSERT_EQ(0, req(params(3, 0)));
	std::string del = next();
	ASSERT_EQ(1984u, del.size());
	EXPECT_EQ(3, del[6]);
}

} // namespace

// --- Interface maps (types 59 and 61) ----------------------------------------------------

#include "net/if/if_attach.h"
#include "net/if/if_var.h"
#include "rnh_fixture.h"

namespace {

TEST(CpWriters, MapLayoutsMatchTheIndependentEncoder)
{
	// The case's message type picks the writer: 59 and 61 are the maps, 62 to 65 the card events,
	// 66 and 67 the statistics. Any other type is a delete form, 159 that of the collector map and
	// the remainder that of the fspec map.
	for (unsigned i = 0; i < cp_map_ncases; i++) {
		const CpMapCase &c = cp_map_cases[i];
		SCOPED_TRACE(c.name);
		std::string buf(c.len + 32, '\0');
		uint32_t got = 0, len = 0;
		if (c.type == 59) {
			struct icpmap_table t{};
			strlcpy(t.mo_name, c.names[0], sizeof t.mo_name);
			strlcpy(t.icp_name2, c.names[1], sizeof t.icp_name2);
			t.icp_word = c.word;
			t.entries = (uint8_t *)c.ents;
			t.num_entries = (uint16_t)(c.ents_len / 128);
			// For op 3 the length is asked for no entries, yet the writer is handed the table with
			// its entries. Both must equal the case's length, so the writer itself has to leave
			// the entries out of a delete.
			len = rts_iif_cp_mapmlen(c.op == 3 ? 0 : t.num_entries);
			got = rts_iif_cp_mapmput(c.op, c.seq, &t, buf.data());
		} else if (c.type >= 62 && c.type <= 65) {
			// The record copied to its own aligned storage.
			alignas(8) uint8_t rec[1024] = {};
			memcpy(rec, c.ents, c.ents_len);
			len = c.type == 62 ? 304 : c.type == 63 ? 932 : 56;
			if (c.type == 62) {
				// The case's bytes are used as the struct itself, so they mean the right fields as
				// long as both have the same size. A change to the struct's layout that alters its
				// size is caught here and in the branches below.
				EXPECT_EQ(sizeof(cp_dst_unavail_event), c.ents_len);
				got = rts_cp_dst_unavailmput(c.op, c.seq, (cp_dst_unavail_event *)rec,
							     buf.data());
			} else if (c.type == 63) {
				EXPECT_EQ(sizeof(cp_file_fail_event), c.ents_len);
				got = rts_cp_file_failmput(c.op, c.seq, (cp_file_fail_event *)rec,
							   buf.data());
			} else {
				EXPECT_EQ(sizeof(cp_ovload_event), c.ents_len);
				// Types 64 and 65 share one event struct and one length of 56 bytes; what differs
				// is the order in which the writers put the first two words, as
				// CardEventsReachListeners checks.
				auto put = c.type == 64 ? rts_cp_ovloadmput : rts_cp_mem_ovloadmput;
				got = put(c.op, c.seq, (cp_ovload_event *)rec, buf.data());
			}
		} else if (c.type == 66) {
			len = rts_cp_statsmlen();
			got = rts_cp_statsmput(c.op, c.seq, c.ents, buf.data());
		} else if (c.type == 67) {
			len = 288;
			got = rts_cp_file_statsmput(c.op, c.seq, c.ents, buf.data());
		} else if (c.type == 61) {
			struct iif_fspec_table t{};
			strlcpy(t.cp_name, c.names[0], sizeof t.cp_name);
			strlcpy(t.iif_name, c.names[1], sizeof t.iif_name);
			strlcpy(t.fspec_name, c.names[2], sizeof t.fspec_name);
			t.ifs_word = c.word;
			len = rts_iif_fspec_mapmlen();
			got = rts_iif_fspec_mapmput(c.op, c.seq, &t, buf.data());
		} else {
			cp_del_ident id{};
			id.w[0] = 9;   // a card number the delete form does not carry
			strlcpy(id.cp_name, c.names[0], sizeof id.cp_name);
			strlcpy(id.iif_name, c.names[1], sizeof id.iif_name);
			strlcpy(id.fspec_name, c.names[2], sizeof id.fspec_name);
			// The same identity is given to both forms. Each writer must take the names its own
			// message carries and leave the rest, including the 9 in w[0], which the byte
			// comparison would reveal.
			uint32_t sub = c.type == 159 ? RTS_CP_SUB_ICPMAP : RTS_CP_SUB_IFSMAP;
			len = rts_cp_cfg_delmlen(sub);
			got = rts_cp_cfg_delmput(sub, &id, buf.data());
		}
		EXPECT_EQ(c.len, len);
		EXPECT_EQ(c.len, got);
		EXPECT_EQ(std::string((const char *)c.bytes, c.len), buf.substr(0, c.len));
	}
}

// The route state is itself a test fixture with a TestBody to supply. The empty body makes it a
// plain object that CpMaps can hold as a member, starting it and tearing it down by hand.
struct MapRoutes : rnhfix::State {
	void TestBody() override {}
};

// Two collector devices whose names differ by a last "g", on card 4 in
// slot 1, and a replication client.
class CpMaps : public CpIfs {
protected:
	MapRoutes routes;
	// Owned by the fixture and entered in the system by ifd_attach, so they must be detached
	// before the fixture goes. A nonzero ifd_index stands for attached; a test that detaches one
	// itself sets the index to 0.
	ifd_t dev[2]{};
	void SetUp() override
	{
		// The route state is started before the sockets and devices and torn down after them, so
		// both have it for their whole life.
		routes.start(false, true);
		CpIfs::SetUp();
		const char *names[2] = {"cp-1/0/0", "cp-1/0/0g"};
		for (int i = 0; i < 2; i++) {
			strlcpy(dev[i].ifd_name, names[i], sizeof dev[i].ifd_name);
			dev[i].ifd_media.ifm_slot = 1;
			dev[i].ifd_media.ifm_pic = 4;
			ASSERT_EQ(0, ifd_attach(&dev[i]));
		}
	}
	void TearDown() override
	{
		if (!state_initialized)
			rts_cp_init();   // a test that made no request has no roots yet
		// The loop asks for the first map anew each time, because the one just handled is deleted
		// and cannot be used to step on. Each record is detached before its map is deleted, since
		// the detach still takes the map.
		while (patricia_find_next(icpmap_root, nullptr) != nullptr) {
			auto *t = PATNODE_TO_STRUCT(struct icpmap_table, icpmap_patnode,
						    patricia_find_next(icpmap_root, nullptr));
			rts_iif_cp_map_detach(t);
			rts_delete_iif_cp_map_table(t);
		}
		while (patricia_find_next(ifsmap_root, nullptr) != nullptr) {
			auto *t = PATNODE_TO_STRUCT(struct iif_fspec_table, ifsmap_patnode,
						    patricia_find_next(ifsmap_root, nullptr));
			rts_iif_fspec_map_detach(t);
			rts_delete_iif_fspec_map_table(t);
		}
		// Skips a device that the test has already detached, or that SetUp never attached because
		// it stopped early; detaching it again would be an error.
		for (int i = 0; i < 2; i++)
			if (dev[i].ifd_index != 0)
				ifd_detach(&dev[i]);
		CpIfs::TearDown();
		routes.TearDown();
	}
	// Builds a type 59 message. The entry count n, the claimed length icp_len and the bytes
	// carried are separate so that they can disagree. A good message has icp_len = n * 128 =
	// carried; 2 entries with 256 claimed and 128 carried give EMSGSIZE, with 128 claimed and 256
	// carried EINVAL.
	static std::string icp(int op, const char *mo, uint32_t n, uint32_t icp_len,
			       uint32_t carried, uint8_t seed = 3, const char *name2 = "second")
	{
		std::string m(164 + carried, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 100;
		h->rtm_type = 59;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = (uint32_t)m.size();
		h->rtm_seq = 0x77;
		h->rtm_hdrlen = 164;
		memcpy(m.data() + 32, &n, 4);
		memcpy(m.data() + 36, &icp_len, 4);
		strlcpy(m.data() + 40, mo, 60);
		strlcpy(m.data() + 100, name2, 60);
		uint32_t w = 7;
		memcpy(m.data() + 160, &w, 4);
		for (uint32_t i = 0; i < carried; i++)
			m[164 + i] = (char)(seed + i * 5);
		return m;
	}
	// Builds a type 61 message of fixed size. The names start at 36, 96 and 156 with room for 60,
	// 60 and 256 bytes, which ends at 412. strlcpy keeps the last byte of each for the NUL, so a
	// longer name is cut.
	static std::string ifs(int op, const char *cp, const char *iif, const char *fs,
			       uint32_t word = 0x99)
	{
		std::string m(412, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 100;
		h->rtm_type = 61;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = 412;
		h->rtm_seq = 0x78;
		h->rtm_hdrlen = 412;
		memcpy(m.data() + 32, &word, 4);
		strlcpy(m.data() + 36, cp, 60);
		strlcpy(m.data() + 96, iif, 60);
		strlcpy(m.data() + 156, fs, 256);
		return m;
	}
	struct icpmap_table *icp_find(const char *mo)
	{
		// The tree compares all 60 bytes of a key, not just the text, so the rest must be zero.
		// Uninitialised bytes after the name would make an existing map look absent.
		char key[60] = {};
		strlcpy(key, mo, sizeof key);
		struct patnode *n = patricia_get(icpmap_root, 60, key);
		return n != nullptr ? PATNODE_TO_STRUCT(struct icpmap_table, icpmap_patnode, n)
				    : nullptr;
	}
};

// One table of requests in order with their errnos and read replies.
TEST_F(CpMaps, RequestsGiveTheirErrnos)
{
	const std::string f255(255, 'f');
	// The rows build on each other. Op 4 asks for the named map and op 5 for the one after it;
	// with an empty name both give the first. "cp-1/0/0.0" sorts before "cp-1/0/0g" because '.'
	// comes before 'g', so op 5 after the former returns the latter, 164 bytes without entries.
	struct Row {
		const char *what;
		std::string msg;
		int err;
		uint32_t reply;   // read replies: their length
	} rows[] = {
	    {"collector map on a unit of the device", icp(1, "cp-1/0/0.0", 2, 256, 256), 0, 0},
	    {"read it", icp(4, "cp-1/0/0.0", 0, 0, 0), 0, 164 + 256},
	    {"an add again is a change", icp(1, "cp-1/0/0.0", 1, 128, 128, 9), 0, 0},
	    {"read the change", icp(4, "cp-1/0/0.0", 0, 0, 0), 0, 164 + 128},
	    {"a device name alone", icp(1, "cp-1/0/0g", 0, 0, 0), 0, 0},
	    {"no such device", icp(1, "xx-9/9/9.0", 0, 0, 0), ENOENT, 0},
	    {"empty name: no device", icp(1, "", 0, 0, 0), ENOENT, 0},
	    {"entries claimed past the message", icp(1, "cp-1/0/0.1", 2, 256, 128), EMSGSIZE, 0},
	    {"entries past their length", icp(1, "cp-1/0/0.1", 2, 128, 256), EINVAL, 0},
	    {"empty name reads the first (op 4)", icp(4, "", 0, 0, 0), 0, 164 + 128},
	    {"empty name reads the first (op 5)", icp(5, "", 0, 0, 0), 0, 164 + 128},
	    {"the one after the first", icp(5, "cp-1/0/0.0", 0, 0, 0), 0, 164},
	    {"nothing after the last", icp(5, "cp-1/0/0g", 0, 0, 0), ENOENT, 0},
	    {"op 2", icp(2, "cp-1/0/0.0", 0, 0, 0), EOPNOTSUPP, 0},
	    {"delete with no name", icp(3, "", 0, 0, 0), EINVAL, 0},
	    {"delete of no map", icp(3, "cp-1/0/0.7", 0, 0, 0), ENOENT, 0},
	    {"delete", icp(3, "cp-1/0/0g", 0, 0, 0), 0, 0},
	    {"read after the delete", icp(4, "cp-1/0/0g", 0, 0, 0), ENOENT, 0},
	    {"fspec map", ifs(1, "cp-1/0/0", "ge-0/0/0.5", f255.c_str()), 0, 0},
	    {"read it back", ifs(4, "cp-1/0/0", "ge-0/0/0.5", ""), 0, 412},
	    {"same concatenated key: a change", ifs(1, "cp-1/0/0g", "e-0/0/0.5", "other", 5), 0,
	     0},
	    {"no collector device, any op", ifs(4, "cp-9/9/9", "ge-0/0/0.5", ""), ENOENT, 0},
	    {"no collector device on delete", ifs(3, "cp-9/9/9", "x", "y"), ENOENT, 0},
	    {"empty fspec name", ifs(1, "cp-1/0/0", "ge-0/0/0.6", ""), EINVAL, 0},
	    {"empty input name", ifs(1, "cp-1/0/0", "", "fs"), EINVAL, 0},
	    {"second input interface", ifs(1, "cp-1/0/0", "ge-0/0/0.6", "fs6"), 0, 0},
	    {"op 4 without input: a map of the device", ifs(4, "cp-1/0/0", "", ""), 0, 412},
	    {"op 5 without input", ifs(5, "cp-1/0/0", "", ""), EINVAL, 0},
	    {"op 5", ifs(5, "cp-1/0/0", "ge-0/0/0.5", ""), 0, 412},
	    {"op 2", ifs(2, "cp-1/0/0", "ge-0/0/0.5", "fs"), EOPNOTSUPP, 0},
	    {"delete of no map", ifs(3, "cp-1/0/0", "ge-0/0/0.7", "fs"), ENOENT, 0},
	    {"delete with an empty name", ifs(3, "cp-1/0/0", "ge-0/0/0.6", ""), EINVAL, 0},
	    {"delete", ifs(3, "cp-1/0/0", "ge-0/0/0.6", "fs6"), 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		if (r.reply != 0) {
			std::string got = record(so);
			ASSERT_EQ(r.reply, got.size());
			EXPECT_EQ(r.msg[5], got[5]);
			EXPECT_EQ(r.msg[6], got[6]);
			// The sequence is 0x77 for collector maps and 0x78 for fspec maps, as the builders set
			// them; a reader uses it to match a reply with its request.
			EXPECT_EQ(r.msg.substr(12, 4), got.substr(12, 4)) << "the request's sequence";
		}
		EXPECT_EQ(0, records(so));
	}
	struct icpmap_table *t = icp_find("cp-1/0/0.0");
	ASSERT_NE(nullptr, t);
	EXPECT_EQ(1, t->num_entries);
	EXPECT_EQ(9, t->entries[0]) << "the change's entries";
	// The request carries neither value. They come from the device the map's name led to, which
	// SetUp attached with card 4 in slot 1.
	EXPECT_EQ(4u, t->icp_pic);
	EXPECT_EQ(1u, t->icp_slot);
	// The change kept the first map's names and took the new fspec name.
	char key[120] = {};
	// The key is the two names joined without a separator. "cp-1/0/0" with "ge-0/0/0.5" and
	// "cp-1/0/0g" with "e-0/0/0.5" both give "cp-1/0/0ge-0/0/0.5", so the second add found the
	// first map and changed it.
	snprintf(key, sizeof key, "%s%s", "cp-1/0/0", "ge-0/0/0.5");
	struct patnode *n = patricia_get(ifsmap_root, 120, key);
	ASSERT_NE(nullptr, n);
	auto *f = PATNODE_TO_STRUCT(struct iif_fspec_table, ifsmap_patnode, n);
	EXPECT_STREQ("other", f->fspec_name);
	EXPECT_STREQ("cp-1/0/0", f->cp_name);
	EXPECT_EQ(5u, f->ifs_word);
}

// Statistics requests name a collector device by index or name; a named
// device is refused (the query is the card's), a missing one is ENOENT.
TEST_F(CpMaps, StatisticsRequests)
{
	// Builds a type 66 request: device index at 544, name at 560 in 64 bytes. strnlen lets a name
	// fill all 64 bytes without a NUL. The header length follows a shortened message down, so that
	// the 600-byte row is refused for its size and not for a header longer than the message.
	auto cs = [](int op, uint32_t ix, const char *name, uint32_t len = 624) {
		std::string m(len, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 100;
		h->rtm_type = 66;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = len;
		h->rtm_hdrlen = (uint16_t)(len < 624 ? len : 624);
		if (len >= 548)
			memcpy(m.data() + 544, &ix, 4);
		if (len >= 624)
			memcpy(m.data() + 560, name, strnlen(name, 64));
		return m;
	};
	// The type 67 counterpart, 288 bytes long, with the index at 100 and the name in the last 64
	// bytes, 224 to 288.
	auto cfs = [](int op, uint32_t ix, const char *name) {
		std::string m(288, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 100;
		h->rtm_type = 67;
		h->rtm_op = (uint8_t)op;
		h->rtm_msglen = 288;
		h->rtm_hdrlen = 288;
		memcpy(m.data() + 100, &ix, 4);
		memcpy(m.data() + 224, name, strnlen(name, 64));
		return m;
	};
	uint32_t i0 = dev[0].ifd_index, i1 = dev[1].ifd_index;
	const std::string unterminated(64, 'c');
	// EOPNOTSUPP stands for two outcomes: the device was found but its query is refused, or the
	// operation itself is not accepted, as for ops 1 and 3. ENOENT means no device matched. An
	// index takes op 4 and no name beside it; just its low 16 bits count, so i0 | 0x10000 finds
	// the same device.
	struct Row {
		const char *what;
		std::string msg;
		int err;
	} rows[] = {
	    {"by index", cs(4, i0, ""), EOPNOTSUPP},
	    {"by index, high bits ignored", cs(4, i0 | 0x10000, ""), EOPNOTSUPP},
	    {"an index no device holds", cs(4, 0x7ff0, ""), ENOENT},
	    {"index with op 5", cs(5, i0, ""), EINVAL},
	    {"index with a name", cs(4, i0, "cp-1/0/0"), EINVAL},
	    {"index with a one-letter name", cs(4, i0, "x"), EINVAL},
	    {"a one-letter name no device begins with", cs(4, 0, "x"), ENOENT},
	    {"no name: the first collector device", cs(4, 0, ""), EOPNOTSUPP},
	    {"no name, op 5", cs(5, 0, ""), EOPNOTSUPP},
	    {"by name", cs(4, 0, "cp-1/0/0g"), EOPNOTSUPP},
	    {"no such name", cs(4, 0, "cp-9"), ENOENT},
	    {"op 5: a device after the named one", cs(5, 0, "cp-1/0/0"), EOPNOTSUPP},
	    {"op 5: none after the last", cs(5, 0, "cp-1/0/0g"), ENOENT},
	    {"op 5: no such name", cs(5, 0, "cp-9"), ENOENT},
	    {"unterminated name", cs(4, 0, unterminated.c_str()), ENOENT},
	    {"op 1", cs(1, 0, ""), EOPNOTSUPP},
	    {"op 3", cs(3, i0, "x"), EOPNOTSUPP},
	    {"short", cs(4, 0, "", 600), EMSGSIZE},
	    {"file stats by index", cfs(4, i1, ""), EOPNOTSUPP},
	    {"file stats, an index no device holds", cfs(4, 0x7ff0, ""), ENOENT},
	    {"file stats by name", cfs(4, 0, "cp-1/0/0g"), EOPNOTSUPP},
	    {"file stats no such name", cfs(4, 0, "xx-"), ENOENT},
	    {"file stats, a one-letter name no device begins with", cfs(4, 0, "x"), ENOENT},
	    {"file stats no name", cfs(4, 0, ""), EOPNOTSUPP},
	    {"file stats op 5", cfs(5, 0, ""), EOPNOTSUPP},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		EXPECT_EQ(0, records(so));
	}
	ifd_detach(&dev[0]);
	ifd_detach(&dev[1]);
	// Zero tells TearDown that these devices are gone. The real index was saved in i1 above, so
	// the last request can still ask for a device that used to exist.
	dev[0].ifd_index = dev[1].ifd_index = 0;
	EXPECT_EQ(ENOENT, req(cs(4, 0, ""))) << "no collector device left";
	EXPECT_EQ(ENOENT, req(cfs(4, i1, "")));
}

// Card events reach a socket listening to collector-card events, one
// message per report; the six arrays take at most eight reporters.
TEST_F(CpMaps, CardEventsReachListeners)
{
	ASSERT_EQ(0, listen(so, 1ULL << 28));
	// One listen registers the socket for the whole group of events. The two counters read here
	// stand for the ends of that group, and each must have gone up by one.
	EXPECT_EQ(1u, rts_cp_ovload_listeners);
	EXPECT_EQ(1u, rts_cp_file_stats_listeners);
	cp_ovload_event ol{};
	ol.ol_word0 = 1;
	ol.ol_word1 = 2;
	ol.ol_flag = 1;
	EXPECT_EQ(0, rts_cp_ovload_report(1, &ol));
	EXPECT_EQ(0, rts_cp_mem_ovload_report(1, &ol));
	// The declarators are evaluated from left to right, so a is the first report's message and b
	// the second's. The words 1 and 2 differ so that their order in the two messages can be told
	// apart.
	std::string a = record(so), b = record(so);
	ASSERT_EQ(56u, a.size());
	ASSERT_EQ(56u, b.size());
	EXPECT_EQ(64, a[5]);
	EXPECT_EQ(65, b[5]);
	uint32_t w;
	memcpy(&w, a.data() + 32, 4);
	EXPECT_EQ(2u, w) << "overload: second word first";
	memcpy(&w, b.data() + 32, 4);
	EXPECT_EQ(1u, w);
	uint8_t block[RTS_CP_STATS_BLOCK];
	for (size_t i = 0; i < sizeof block; i++)
		block[i] = (uint8_t)(i + 1);
	EXPECT_EQ(0, rts_cp_stats_report(4, block));
	std::string st = record(so);
	ASSERT_EQ(624u, st.size());
	EXPECT_EQ(std::string((char *)block, sizeof block), st.substr(32, sizeof block));
	// The name field takes the last 64 bytes, 560 to 624. A reply to a request has the name there,
	// whereas a report that nobody asked for has none to give.
	EXPECT_EQ(std::string(64, '\0'), st.substr(560)) << "a broadcast carries no name";
	uint8_t fblock[RTS_CP_FILE_STATS_BLOCK] = {9};
	EXPECT_EQ(0, rts_cp_file_stats_report(4, fblock));
	EXPECT_EQ(288u, record(so).size());
	cp_dst_unavail_event du{};
	EXPECT_EQ(0, rts_cp_dst_unavail_report(1, &du));
	EXPECT_EQ(304u, record(so).size());
	cp_file_fail_event ff{};
	EXPECT_EQ(0, rts_cp_file_fail_report(1, &ff));
	EXPECT_EQ(932u, record(so).size());
	EXPECT_EQ(0, records(so));
	// Seven more entries fill the arrays; the ninth is refused.
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(1, rts_cp_pic_register(0));
	// The listening socket already holds one place, so seven more make eight and this call is the
	// ninth. It returns 0 and must leave the counters at 8.
	EXPECT_EQ(0, rts_cp_pic_register(0));
	EXPECT_EQ(8u, rts_cp_dst_unavail_listeners);
	EXPECT_EQ(8u, rts_cp_file_stats_listeners);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(1, rts_cp_pic_register(1));
	// The loop gave back the seven places taken by hand; ending the socket's listening must give
	// back the eighth. Were a place kept, the counters would not reach 0.
	ASSERT_EQ(0, listen(so, 0));
	EXPECT_EQ(0u, rts_cp_ovload_listeners);
	EXPECT_EQ(0u, rts_cp_file_stats_listeners);
	EXPECT_EQ(0, rts_cp_pic_register(1)) << "nothing left to remove";
	EXPECT_EQ(0, rts_cp_ovload_report(1, &ol)) << "no listener";
	EXPECT_EQ(0, records(so));
}

// Every configuration change reaches a socket listening to collector
// configuration, as the object's message; a collector map
// longer than one buffer arrives whole.
TEST_F(CpMaps, ConfigurationReachesListeners)
{
	struct socket *l = rts();   // the writer's process: it asks for its own
	// The shift binds before the |, so this is bit 29 together with the flag. Requests are written
	// through so, a socket of the same process, and without the flag l would not be sent them.
	ASSERT_EQ(0, listen(l, 1ULL << 29 | RTS_LISTEN_OWN));
	EXPECT_EQ(1u, rts_cp_params_listeners);
	EXPECT_EQ(1u, rts_iif_fspec_map_listeners);
	struct Row {
		const char *what;
		std::string msg;
		uint32_t len;   // the broadcast's length, 0: none
	} rows[] = {
	    {"parameter set", params(1, 1), 1984},
	    {"the marker", params(1, 2, 1), 1984},
	    {"fspec table", fspec(1, 0, 2 * 524, 2 * 524), 40 + 2 * 524},
	    {"collector map of 20 entries", icp(1, "cp-1/0/0.0", 20, 20 * 128, 20 * 128),
	     164 + 20 * 128},
	    {"its read: no broadcast", icp(4, "cp-1/0/0.0", 0, 0, 0), 0},
	    {"its delete", icp(3, "cp-1/0/0.0", 0, 0, 0), 164},
	    {"fspec map", ifs(1, "cp-1/0/0", "ge-0/0/0.5", "fs"), 412},
	    {"its delete", ifs(3, "cp-1/0/0", "ge-0/0/0.5", "fs"), 412},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(0, req(r.msg));
		// The map read leaves its reply on the writing socket. It is emptied here so that replies
		// do not pile up there; the broadcasts are counted on l alone.
		while (records(so) != 0)
			record(so);   // read replies
		if (r.len == 0) {
			EXPECT_EQ(0, records(l));
			continue;
		}
		std::string got = record(l);
		ASSERT_EQ(r.len, got.size());
		EXPECT_EQ(r.msg[5], got[5]);
		EXPECT_EQ(r.msg[6], got[6]);
		// Of the rows, this one has the longest message: 164 + 20 * 128 = 2724 bytes, beyond one
		// 2048-byte cluster, so its entries are compared to the last byte.
		if (r.len == 164 + 20 * 128) {
			EXPECT_EQ(r.msg.substr(164), got.substr(164)) << "entries whole";
		}
		EXPECT_EQ(0, records(l));
	}
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(1, rts_cp_config_register(0));
	EXPECT_EQ(0, rts_cp_config_register(0));
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(1, rts_cp_config_register(1));
	ASSERT_EQ(0, listen(l, 0));
	EXPECT_EQ(0u, rts_cp_params_listeners);
	EXPECT_EQ(0u, rts_iif_cp_map_listeners);
	// Set 1 still exists from the first row, so the change succeeds. It must do so with no
	// listener left, and without a broadcast.
	EXPECT_EQ(0, req(params(2, 1)));
	EXPECT_EQ(0, records(l));
}

// The card's answer to a statistics request goes to the asking socket
// over the request, its name and sequence kept; a full socket drops it.
TEST_F(CpMaps, StatisticsAnswerToTheAskingSocket)
{
	// Builds the request as a chain of 100 and 524 bytes. The statistics start at offset 32, so
	// the answer has to be written across the boundary between the two buffers. m_pkthdr.len must
	// hold the sum, 624, as the first buffer describes the whole chain.
	auto request = [](uint32_t seq) {
		std::string msg(624, '\0');
		auto *h = (rts_legacy_hdr *)msg.data();
		h->rtm_version = 100;
		h->rtm_type = 66;
		h->rtm_op = 5;
		h->rtm_msglen = 624;
		h->rtm_seq = seq;
		h->rtm_hdrlen = 624;
		memcpy(msg.data() + 560, "cp-1/0/0", 8);
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = 100;
		memcpy(mtod(m, void *), msg.data(), 100);
		m->m_next = m_getcl(M_WAITOK, MT_DATA, 0);
		m->m_next->m_len = 524;
		memcpy(mtod(m->m_next, void *), msg.data() + 100, 524);
		m->m_pkthdr.len = 624;
		return m;
	};
	uint8_t block[RTS_CP_STATS_BLOCK];
	for (size_t i = 0; i < sizeof block; i++)
		block[i] = (uint8_t)(i * 3);
	// With neither socket nor request there is nothing to answer, and the call must simply return.
	cp_stats_reply(nullptr, nullptr, block);
	cp_stats_reply(so, request(0x4321), block);
	std::string got = record(so);
	ASSERT_EQ(624u, got.size());
	EXPECT_EQ(66, got[5]);
	EXPECT_EQ(5, got[6]);
	EXPECT_EQ(std::string((char *)block, sizeof block), got.substr(32, sizeof block));
	EXPECT_EQ(std::string("cp-1/0/0") + std::string(56, '\0'), got.substr(560));
	uint32_t len;
	memcpy(&len, got.data() + 8, 4);
	EXPECT_EQ(624u, len);
	u_int hiwat = so->so_rcv.sb_hiwat;
	// One answer needs 624 bytes, so a limit of 600 has no room for it even with an empty buffer.
	// The old limit was saved above and is put back once both cases are done.
	so->so_rcv.sb_hiwat = 600;
	cp_stats_reply(so, request(1), block);
	EXPECT_EQ(0, records(so)) << "no room: dropped";
	// Room for exactly the answer is room enough.
	so->so_rcv.sb_hiwat = so->so_rcv.sb_bytes + 624;
	cp_stats_reply(so, request(2), block);
	EXPECT_EQ(624u, record(so).size()) << "exactly the room it needs";
	so->so_rcv.sb_hiwat = hiwat;

	// No socket: the request is the caller's still, and nothing is sent.
	struct mbuf *kept = request(3);
	cp_stats_reply(nullptr, kept, block);
	EXPECT_EQ(0, records(so));
	m_freem(kept);

	// A reader waiting by upcall is woken once, with the answer there.
	static int upcalls;
	static u_int seen;
	upcalls = 0;
	so->so_upcall = [](struct socket *s, void *, int) {
		upcalls++;
		seen = s->so_rcv.sb_bytes;
	};
	SOCKBUF_LOCK(&so->so_rcv);
	so->so_rcv.sb_flags |= SB_UPCALL;
	SOCKBUF_UNLOCK(&so->so_rcv);
	cp_stats_reply(so, request(4), block);
	EXPECT_EQ(1, upcalls);
	// The upcall noted how many bytes were queued when it ran. At least 624 shows that the answer
	// was appended before the reader was woken; the other way round, the reader could look and
	// find nothing.
	EXPECT_GE(seen, 624u);
	SOCKBUF_LOCK(&so->so_rcv);
	// The flag is cleared under the lock before the function pointer is, so that no wake-up can go
	// through a null pointer in between.
	so->so_rcv.sb_flags &= ~SB_UPCALL;
	SOCKBUF_UNLOCK(&so->so_rcv);
	so->so_upcall = nullptr;
	EXPECT_EQ(624u, record(so).size());
}

// A 255-character fspec name is read back whole; one without its NUL is
// cut to 255.
TEST_F(CpMaps, LongFspecNameReadBack)
{
	const std::string f255(255, 'f');
	ASSERT_EQ(0, req(ifs(1, "cp-1/0/0", "ge-0/0/0.5", f255.c_str())));
	ASSERT_EQ(0, req(ifs(4, "cp-1/0/0", "ge-0/0/0.5", "")));
	std::string got = record(so);
	ASSERT_EQ(412u, got.size());
	EXPECT_EQ(f255 + '\0', got.substr(156, 256));
	// A name filling its whole room up to the message's end is read no
	// further than the message and kept to 255 characters.
	std::string full = ifs(1, "cp-1/0/0", "ge-0/0/0.6", "");
	// The builder always ends a name with a NUL, so the field is overwritten directly. It runs
	// from 156 to 412, the message's end, and a reader looking for the NUL would run out of the
	// message.
	memset(full.data() + 156, 'g', 256);
	ASSERT_EQ(0, req(full));
	ASSERT_EQ(0, req(ifs(4, "cp-1/0/0", "ge-0/0/0.6", "")));
	got = record(so);
	ASSERT_EQ(412u, got.size());
	EXPECT_EQ(std::string(255, 'g') + '\0', got.substr(156, 256));
}

// The maps reach the client as their messages; a collector map deleted
// after its device went names device index 0; info and log lines.
TEST_F(CpMaps, Replication)
{
	// Takes whatever was queued while the fixture came up, so that the next two messages are those
	// of the two requests below.
	while (!next().empty()) {
	}
	ASSERT_EQ(0, req(icp(1, "cp-1/0/0g.3", 1, 128, 128)));
	ASSERT_EQ(0, req(ifs(1, "cp-1/0/0", "ge-0/0/0.5", "fs")));
	std::string a = next(), b = next();
	ASSERT_EQ(164u + 128, a.size());
	EXPECT_EQ(59, a[5]);
	EXPECT_EQ(1, a[6]);
	ASSERT_EQ(412u, b.size());
	EXPECT_EQ(61, b[5]);
	struct icpmap_table *t = icp_find("cp-1/0/0g.3");
	ASSERT_NE(nullptr, t);
	// The pointer is kept because the map itself goes with the delete further down, while its
	// record stays in use until the client has read that delete.
	struct ifstate *rec = t->ifstate;
	ASSERT_NE(nullptr, rec);
	std::string blk(436, 'x');
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk.data()));
	EXPECT_EQ(std::string("cp-1/0/0g.3") + std::string(436 - 11, '\0'), blk);
	char line[160];
	rts_cp_cfg_ifstate_log(rec, "ADD", line, sizeof line, 0);
	EXPECT_STREQ("ADD CP_CFG(params): iftype (iif_cp_map) mo_name (cp-1/0/0g.3) num_entries(1)\n",
		     line);
	ifd_detach(&dev[1]);
	// Tells TearDown not to detach this device again. The delete that follows still works without
	// the device, because a collector map's delete does not look for one.
	dev[1].ifd_index = 0;
	ASSERT_EQ(0, req(icp(3, "cp-1/0/0g.3", 0, 0, 0)));
	auto *id = (const cp_del_ident *)((struct rts_feature_ifstate *)rec)->fi_del_ident;
	ASSERT_NE(nullptr, id);
	// Card and slot are still known although the device is gone, since the map took its own copy
	// of them when it was added. The device index is looked up at the delete and so becomes 0.
	EXPECT_EQ(4u, id->w[0]);
	EXPECT_EQ(1u, id->w[1]);
	EXPECT_EQ(0u, id->w[2]) << "the device is gone";
	std::string d = next();
	ASSERT_EQ(164u, d.size());
	EXPECT_EQ(3, d[6]);
	EXPECT_EQ(std::string("cp-1/0/0g.3"), std::string(d.c_str() + 40));
	// The fspec map's block names its three names, also once it is gone.
	struct iif_fspec_table *ft = nullptr;
	for (struct patnode *n = patricia_find_next(ifsmap_root, nullptr); n != nullptr;
	     n = patricia_find_next(ifsmap_root, n))
		ft = PATNODE_TO_STRUCT(struct iif_fspec_table, ifsmap_patnode, n);
	ASSERT_NE(nullptr, ft);
	struct ifstate *frec = ft->ifstate;
	// The block has fixed places: the collector map's name at 0, then the fspec map's three names
	// at 60, 120 and 180. The last has 256 bytes, which gives the total of 436.
	std::string fblk(436, '\0');
	memcpy(&fblk[60], "cp-1/0/0", 8);
	memcpy(&fblk[120], "ge-0/0/0.5", 10);
	memcpy(&fblk[180], "fs", 2);
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(frec->rts_ifs_ptr, IFS_INFO(frec), blk.data()));
	EXPECT_EQ(fblk, blk);
	ASSERT_EQ(0, req(ifs(3, "cp-1/0/0", "ge-0/0/0.5", "fs")));
	// Read before next() fetches the delete, while the record is still waiting for the client. The
	// map is gone by now, so the names can come from the saved identity alone.
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(frec->rts_ifs_ptr, IFS_INFO(frec), blk.data()));
	EXPECT_EQ(fblk, blk) << "from the delete identity";
	d = next();
	ASSERT_EQ(412u, d.size());
	EXPECT_EQ(3, d[6]);
	EXPECT_EQ(std::string("ge-0/0/0.5"), std::string(d.c_str() + 96));

	// With its device still there, the identity names it by the map's
	// name up to the first dot.
	ASSERT_EQ(0, req(icp(1, "cp-1/0/0.2", 1, 128, 128)));
	t = icp_find("cp-1/0/0.2");
	ASSERT_NE(nullptr, t);
	rec = t->ifstate;
	next();
	ASSERT_EQ(0, req(icp(3, "cp-1/0/0.2", 0, 0, 0)));
	id = (const cp_del_ident *)((struct rts_feature_ifstate *)rec)->fi_del_ident;
	ASSERT_NE(nullptr, id);
	EXPECT_EQ(uint32_t(dev[0].ifd_index), id->w[2]);
	EXPECT_NE(0u, id->w[2]);
	next();
}

// A map naming a device that is not there is refused with its log line:
// the unit map on its add only, by the name up to its first dot; the fspec
// map on every operation, by the whole collector name.
TEST_F(CpMaps, MissingDevicesAreLoggedWhereChecked)
{
	const std::string cp_line = "rts_iif_cp_mapmproc(): Rejecting iif->cpmap config request; "
				    "ifd for (nodev) doesnt exist\n";
	const std::string ifs_line = "rts_iif_fspec_mapmproc(): Rejecting iif->fspec config request; "
				     "ifd for nodev doesnt exist\n";
	// line is the text the console must show; the add of "nodev.1" and that of "nodev" must log
	// the same name. ENOENT without a line means that the device was not the reason. The rows with
	// names "g" and "f" follow one map through add, read and delete, so they must keep their
	// order.
	struct Row {
		const char *what;
		std::string msg;
		int want;
		std::string line; // empty: no rejection logged
	} rows[] = {
	    {"unit map add, no device", icp(1, "nodev.1", 0, 0, 0), ENOENT, cp_line},
	    {"unit map add, no device, no dot", icp(1, "nodev", 0, 0, 0), ENOENT, cp_line},
	    {"unit map add, device there", icp(1, "cp-1/0/0.9", 0, 0, 0), 0, ""},
	    {"unit map delete checks no device", icp(3, "nodev.1", 0, 0, 0), ENOENT, ""},
	    {"unit map read checks no device", icp(4, "nodev.1", 0, 0, 0), ENOENT, ""},
	    {"fspec map add, no device", ifs(1, "nodev", "ge-0/0/0.1", "fs"), ENOENT, ifs_line},
	    {"fspec map read, no device", ifs(4, "nodev", "ge-0/0/0.1", "fs"), ENOENT, ifs_line},
	    {"fspec map delete, no device", ifs(3, "nodev", "ge-0/0/0.1", "fs"), ENOENT, ifs_line},
	    {"fspec map read, device there", ifs(4, "cp-1/0/0", "ge-0/0/0.1", "fs"), ENOENT, ""},
	    {"fspec map of one-character names", ifs(1, "cp-1/0/0", "g", "f"), 0, ""},
	    {"fspec map without an input interface", ifs(1, "cp-1/0/0", "", "f"), EINVAL, ""},
	    {"fspec map without an fspec", ifs(1, "cp-1/0/0", "g", ""), EINVAL, ""},
	    {"unit map delete of a name never added", icp(3, "cp-1/0/0.8", 0, 0, 0), ENOENT, ""},
	    {"unit map delete of a one-character name", icp(3, "q", 0, 0, 0), ENOENT, ""},
	    {"unit map read of a one-character name", icp(4, "q", 0, 0, 0), ENOENT, ""},
	    {"fspec map delete without an input interface", ifs(3, "cp-1/0/0", "", "f"), EINVAL, ""},
	    {"fspec map delete without an fspec", ifs(3, "cp-1/0/0", "g", ""), EINVAL, ""},
	    {"fspec map read of one-character names", ifs(4, "cp-1/0/0", "g", "f"), 0, ""},
	    {"fspec map delete of one-character names", ifs(3, "cp-1/0/0", "g", "f"), 0, ""},
	    {"fspec map read after its delete", ifs(4, "cp-1/0/0", "g", "f"), ENOENT, ""},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// Cleared for each row, or a line logged by an earlier one would satisfy or spoil this
		// row's search.
		fake::console.clear();
		EXPECT_EQ(r.want, req(r.msg));
		if (r.line.empty())
			EXPECT_EQ(std::string::npos, fake::console.find("Rejecting")) << fake::console;
		else
			EXPECT_NE(std::string::npos, fake::console.find(r.line)) << fake::console;
		// The request area is cleared again whatever the outcome.
		auto *cb = (routecb_t *)so->so_pcb;
		EXPECT_EQ(0, cb->rtm_type);
		EXPECT_EQ(0, cb->rtm_op);
	}
	// Keys that differ only past their 60th byte name two maps.
	const std::string iif_a = std::string(57, 'q') + "a", iif_b = std::string(57, 'q') + "b";
	ASSERT_EQ(0, req(ifs(1, "cp-1/0/0", iif_a.c_str(), "fa")));
	ASSERT_EQ(0, req(ifs(1, "cp-1/0/0", iif_b.c_str(), "fb")));
	// The joined keys share "cp-1/0/0" and 57 letters, 65 bytes, and differ in the 66th. A
	// comparison limited to 60 bytes would treat the second add as a change and leave one map. The
	// map of the table above was deleted, so exactly these two remain.
	int maps = 0;
	for (struct patnode *n = patricia_find_next(ifsmap_root, nullptr); n != nullptr;
	     n = patricia_find_next(ifsmap_root, n))
		maps++;
	EXPECT_EQ(2, maps);
}

// Every object's add, change and delete reach the client as their own
// type and operation; a map's longest names reach the information block,
// the log line and the delete messages whole.
TEST_F(CpMaps, EveryKindReplicatedWithWholeNames)
{
	while (!next().empty()) {
	}
	// 9 + 50 = 59 characters, the longest name that fits 60 bytes with its NUL. The interface name
	// below has the same length, and the fspec name has 255 for its 256 bytes.
	const std::string mo = std::string("cp-1/0/0.") + std::string(50, '7'); // 59 characters
	const std::string iif(59, 'i'), fs(255, 'f');
	struct Row {
		const char *what;
		std::string msg;
		uint8_t type, op;
	} rows[] = {
	    {"set added", params(1, 1), 58, 1},
	    {"set changed", params(2, 1, 0, 9), 58, 2},
	    {"marker added", params(1, 2, 1), 58, 1},
	    {"fspec added", fspec(1, 1, 524, 524), 60, 1},
	    {"fspec changed", fspec(2, 1, 1048, 1048), 60, 2},
	    {"unit map added", icp(1, mo.c_str(), 1, 128, 128), 59, 1},
	    {"unit map changed", icp(1, mo.c_str(), 2, 256, 256, 3, "another"), 59, 2},
	    {"fspec map added", ifs(1, "cp-1/0/0", iif.c_str(), fs.c_str()), 61, 1},
	    {"fspec map changed", ifs(1, "cp-1/0/0", iif.c_str(), fs.c_str(), 0x55), 61, 2},
	};
	// Keeps the messages by row number: the checks below take 5 and 6 as the collector map's add
	// and change and 7 as the fspec map's add. A row inserted before them shifts these numbers.
	std::vector<std::string> got;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(0, req(r.msg));
		std::string m = next();
		ASSERT_GE(m.size(), 32u);
		EXPECT_EQ(r.type, (uint8_t)m[5]);
		EXPECT_EQ(r.op, (uint8_t)m[6]);
		got.push_back(m);
	}
	// The unit map's add carries its request's second name and word; the
	// fspec map's its word and three names.
	ASSERT_EQ(164u + 128, got[5].size());
	EXPECT_EQ(mo, std::string(got[5].c_str() + 40));
	EXPECT_EQ("second", std::string(got[5].c_str() + 100));
	EXPECT_EQ(7u, word(got[5], 160));
	// Its change replaces the second name.
	ASSERT_EQ(164u + 256, got[6].size());
	EXPECT_EQ("another", std::string(got[6].c_str() + 100));
	EXPECT_STREQ("another", icp_find(mo.c_str())->icp_name2);
	ASSERT_EQ(412u, got[7].size());
	EXPECT_EQ(0x99u, word(got[7], 32));
	EXPECT_EQ("cp-1/0/0", std::string(got[7].c_str() + 36));
	EXPECT_EQ(iif, std::string(got[7].c_str() + 96));
	EXPECT_EQ(fs, std::string(got[7].c_str() + 156, 255));
	struct iif_fspec_table *ft = nullptr;
	for (struct patnode *n = patricia_find_next(ifsmap_root, nullptr); n != nullptr;
	     n = patricia_find_next(ifsmap_root, n))
		ft = PATNODE_TO_STRUCT(struct iif_fspec_table, ifsmap_patnode, n);
	ASSERT_NE(nullptr, ft);
	struct ifstate *frec = ft->ifstate;
	std::string fblk(436, '\0');
	memcpy(&fblk[60], "cp-1/0/0", 8);
	memcpy(&fblk[120], iif.data(), 59);
	memcpy(&fblk[180], fs.data(), 255);
	std::string fgot(436, 'x');
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(frec->rts_ifs_ptr, IFS_INFO(frec), fgot.data()));
	EXPECT_EQ(fblk, fgot);
	char fline[600];
	rts_cp_cfg_ifstate_log(frec, "CHG", fline, sizeof fline, 0);
	EXPECT_EQ("CHG CP_CFG(params): iftype (iif_fspec_map) cp_name (cp-1/0/0) iif_name (" + iif +
		      ") fspec_name(" + fs + ")\n",
		  std::string(fline));
	// The records are fetched while their objects still exist. The deletes below remove the maps,
	// and the log lines and identities are then read through these pointers.
	struct ifstate *fsrec = fspec_params[1].ifstate;
	ASSERT_NE(nullptr, fsrec);
	struct ifstate *mkrec = cmt_marker.ifstate;
	struct icpmap_table *t = icp_find(mo.c_str());
	ASSERT_NE(nullptr, t);
	struct ifstate *rec = t->ifstate;
	std::string blk(436, 'x');
	EXPECT_EQ(436, rts_cp_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk.data()));
	EXPECT_EQ(mo, std::string(blk.c_str()));
	char line[200];
	rts_cp_cfg_ifstate_log(rec, "CHG", line, sizeof line, 0);
	EXPECT_EQ("CHG CP_CFG(params): iftype (iif_cp_map) mo_name (" + mo + ") num_entries(2)\n",
		  std::string(line));
	// name_at is the offset of the name that a delete message must still carry; it is unused where
	// name is empty. The fspec map is deleted with "other" as its fspec name: the map is found by
	// collector and interface, and the identity must nevertheless show the stored name.
	struct Del {
		const char *what;
		std::string msg;
		uint8_t type;
		size_t name_at;
		std::string name;
	} dels[] = {
	    {"set deleted", params(3, 1), 58, 0, ""},
	    {"marker deleted", params(3, 2, 1), 58, 0, ""},
	    {"fspec deleted", fspec(3, 1, 0, 0), 60, 0, ""},
	    {"unit map deleted", icp(3, mo.c_str(), 0, 0, 0), 59, 40, mo},
	    {"fspec map deleted", ifs(3, "cp-1/0/0", iif.c_str(), "other"), 61, 96, iif},
	};
	for (auto &d : dels) {
		SCOPED_TRACE(d.what);
		ASSERT_EQ(0, req(d.msg));
		// Deleted but not yet read: a table's log line counts no entries,
		// the fspec map's names come from its delete identity.
		if (d.type == 59) {
			rts_cp_cfg_ifstate_log(rec, "DEL", fline, sizeof fline, 0);
			EXPECT_EQ("DEL CP_CFG(params): iftype (iif_cp_map) mo_name (" + mo +
				      ") num_entries(0)\n",
				  std::string(fline));
		}
		if (d.type == 60) {
			rts_cp_cfg_ifstate_log(fsrec, "DEL", fline, sizeof fline, 0);
			EXPECT_STREQ("DEL CP_CFG(fspec): iftype (fspec) num_entries (0)\n", fline);
		}
		// Two rows have type 58, so the description picks out the marker's. Its storage is static,
		// which is why cmt_marker.index can be compared after the delete.
		if (d.type == 58 && std::string(d.what) == "marker deleted") {
			ASSERT_NE(nullptr, mkrec);
			auto *id = (const cp_del_ident *)((struct rts_feature_ifstate *)mkrec)->fi_del_ident;
			ASSERT_NE(nullptr, id);
			EXPECT_EQ(cmt_marker.index, id->w[0]);
			EXPECT_EQ(1u, id->w[1]);
		}
		if (d.type == 61) {
			// The identity: card, slot, a zero word, the map's word, the
			// collector name twice, the interface and the fspec.
			auto *id = (const cp_del_ident *)((struct rts_feature_ifstate *)frec)->fi_del_ident;
			ASSERT_NE(nullptr, id);
			EXPECT_EQ(4u, id->w[0]);
			EXPECT_EQ(1u, id->w[1]);
			EXPECT_EQ(0u, id->w[2]);
			// 0x55 is the word from the change, not the 0x99 of the add, so the identity is taken
			// from the map as it was when it was deleted.
			EXPECT_EQ(0x55u, id->w[3]);
			EXPECT_STREQ("cp-1/0/0", id->cp_name);
			EXPECT_STREQ("cp-1/0/0", id->cp_name2);
			EXPECT_EQ(iif, std::string(id->iif_name));
			EXPECT_EQ(fs, std::string(id->fspec_name));
			rts_cp_cfg_ifstate_log(frec, "DEL", fline, sizeof fline, 0);
			EXPECT_EQ("DEL CP_CFG(params): iftype (iif_fspec_map) cp_name (cp-1/0/0) "
				  "iif_name (" + iif + ") fspec_name(" + fs + ")\n",
				  std::string(fline));
		}
		// The message is fetched after the log and identity checks, since reading it completes the
		// delete for this client.
		std::string m = next();
		ASSERT_GE(m.size(), 32u);
		EXPECT_EQ(d.type, (uint8_t)m[5]);
		EXPECT_EQ(3, m[6]);
		if (!d.name.empty())
			EXPECT_EQ(d.name, std::string(m.c_str() + d.name_at));
	}
}

} // namespace
