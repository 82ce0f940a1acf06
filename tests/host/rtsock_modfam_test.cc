// The small module-owned families: their writers against an independent
// encoder (modfam_msg_ref.py), the request handlers' answers as one table
// (with the mended statistics count and opaque payload length), the
// reply-list status rule, and the opaque kernel handler registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "idl/idl_gen.h"
#include "ifstate_fixture.h"
#include "modfam_msg_ref.h"
#include "net/if/if_var.h"
#include "net/lookup/ift.h"
#include "net/lookup/itable32.h"
#include "netrtsock/replication/rtsock_commit_ifstate.h"
#include "netrtsock/feature/rtsock_modfam.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/if/rtsock_if.h"
#include "rtsock_fixture.h"

// Countdown to a forced mbuf allocation failure. KsyncFlagsWord sets it to 0 so that the next
// allocation fails, and to -1 to turn that off again.
extern "C" int mb_fail_countdown;

namespace {

// Returns a copy of the named reference message. An unknown name records a failure and gives an
// empty vector, so the caller's comparison fails too and the test goes on.
std::vector<uint8_t> ref(const char *name)
{
	for (unsigned i = 0; i < modfam_ref_ncases; i++)
		if (strcmp(modfam_ref_cases[i].name, name) == 0)
			return {modfam_ref_cases[i].bytes,
				modfam_ref_cases[i].bytes + modfam_ref_cases[i].len};
	ADD_FAILURE() << "no reference case " << name;
	return {};
}

// Decoded records carry their attachment list between bytes 24 and 32.
void expect_record(const char *name, const uint8_t *got, uint32_t len)
{
	// The size is asserted first, because the ranges below step to offsets 24 and 32 and need that
	// many bytes. The 8 bytes between them are left out, as they hold run-time list pointers.
	std::vector<uint8_t> want = ref(name);
	ASSERT_EQ(want.size(), len) << name;
	EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.begin() + 24),
		  std::vector<uint8_t>(got, got + 24))
	    << name << " header";
	EXPECT_EQ(std::vector<uint8_t>(want.begin() + 32, want.end()),
		  std::vector<uint8_t>(got + 32, got + len))
	    << name << " body";
}

void expect_bytes(const char *name, const uint8_t *got, uint32_t len)
{
	// Comparing whole vectors checks the length as well as the content.
	EXPECT_EQ(ref(name), std::vector<uint8_t>(got, got + len)) << name;
}

// Fixture for the writers and request handlers. Records written through chain() are freed in
// TearDown, and the opaque handler table is emptied there, because it is global and would carry
// one test's handlers into the next.
class ModFam : public rtstest::RtsTest {
protected:
	void TearDown() override
	{
		// An entry can still be null here, as after the forced allocation failure in
		// KsyncFlagsWord.
		for (struct mbuf *m : chains)
			rtsm_mbuf_free(m);
		chains.clear();
		for (auto &h : async_opaque_kernel_handle)
			h = nullptr;
		RtsTest::TearDown();
	}
	// Gives a writer an empty slot to put its record in; the fixture owns the result. The pointer
	// holds until the next chain() call, since growing the vector can move its elements.
	struct mbuf **chain()
	{
		chains.push_back(nullptr);
		return &chains.back();
	}
	std::vector<struct mbuf *> chains;

	// An ifstate socket following security associations (type 23).
	struct socket *association_client()
	{
		// The client's type mask has the association bit alone, so messages about other objects do
		// not mix into what take() returns. Open it before the attach whose add the test wants to
		// see.
		struct socket *so = rts();
		so->so_options |= SO_RTS_ASYNC;
		auto *c = cb(so);
		c->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		EXPECT_EQ(0, rts_ifstate_client_open(&c->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
						     1ULL << RTS_SADB_IFSTATE_TYPE, 0, 0, 0, 0, "sad",
						     0xffff));
		return so;
	}
	// Reads one message, or returns an empty string if the read fails. The socket is made
	// non-blocking first, so that an empty queue ends the read instead of putting the test to
	// sleep.
	std::string take(struct socket *so)
	{
		std::string buf(400, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		so->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return "";
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	}
	// Reads a word in host order at any offset; memcpy avoids an unaligned access. Callers check
	// the size first and mask with 0xffff where the field is 16 bits wide.
	static uint32_t u32at(const std::string &m, size_t off)
	{
		uint32_t v = 0;
		memcpy(&v, m.data() + off, 4);
		return v;
	}
};

TEST_F(ModFam, FixedLayoutsMatchTheEncoder)
{
	uint8_t b[512];
	// The buffer is filled with 0x5a before each writer runs, so a byte the writer forgets to set
	// differs from the reference.
	memset(b, 0x5a, sizeof b);
	EXPECT_EQ(68u, rts_pkcsreplymput(1, 0x1ab, b));
	expect_bytes("pkcs_reply", b, 68);

	// Statistics replies: one index in a 6-byte list (padded to 8), two.
	struct {
		const char *name;
		uint32_t seq;
		std::vector<uint32_t> idx;
		uint16_t list_len;
		std::vector<uint64_t> ctr;
	} const stats[] = {{"sadbs_one_padded", 9, {7}, 6, {0x1122334455667788ull}},
			   {"sadbs_two", 10, {7, 12}, 8, {5, 0}}};
	// Builds the request the reply is written from: the fixed part's length at 20, the count at
	// 24, the list's length at 26 and the list at 32.
	for (const auto &s : stats) {
		uint8_t req[64] = {};
		uint16_t count = (uint16_t)s.idx.size(), hl = 32;
		memcpy(req + 20, &hl, 2);
		memcpy(req + 24, &count, 2);
		memcpy(req + 26, &s.list_len, 2);
		uint8_t list[16] = {};
		memcpy(list, s.idx.data(), 4 * s.idx.size());
		// Copies list_len bytes from a zeroed buffer. In the first case that is the 4-byte index
		// and 2 zero bytes, which the reply pads to 8.
		memcpy(req + 32, list, s.list_len);
		memset(b, 0x5a, sizeof b);
		// The fourth argument after the sequence is the size of the counters in bytes, 8 for each
		// index.
		uint32_t n = rts_sadbsmput(4, s.seq, s.ctr.data(), req, 8 * count, b);
		expect_bytes(s.name, b, n);
	}

	static const uint8_t key1[20] = {1, 0, 128, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
					 14, 15};
	static const uint8_t blob[7] = {3, 0, 0, 0, 'x', 'y', 'z'};
	static const uint8_t addr1[16] = {16, 2, 0, 0, 192, 0, 2, 1};
	struct rts_sadb_assoc sa = {};
	// The fields get values that differ from one another, so two fields written in each other's
	// place would show up against the reference.
	sa.sa_idx = 0x0203;
	sa.sa_satype = 4;
	sa.sa_direction = 2;
	sa.sa_w36 = 0x36363636, sa.sa_w40 = 0x40404040, sa.sa_w44 = 0x44444444;
	sa.sa_b48 = 0x48, sa.sa_b49 = 0x49, sa.sa_b50 = 0x50, sa.sa_b54 = 0x54;
	sa.sa_spi = 0x01020304, sa.sa_w64 = 0x64646401, sa.sa_w68 = 0x68686868, sa.sa_b72 = 0x72;
	sa.sa_name = "tunnel-a";
	sa.sa_key1 = key1;
	sa.sa_blob = blob;
	sa.sa_addr1 = addr1;
	sa.sa_str1 = "x";
	sa.sa_str2 = "";
	memset(b, 0x5a, sizeof b);
	uint32_t n = rts_sadbmput(1, 5, &sa, b, 1);
	// The writer returns the length that rts_sadbmlen gives for flag 0. With flag 1 the length
	// function asks for 64 bytes more.
	EXPECT_EQ(rts_sadbmlen(&sa, 0), n);
	EXPECT_EQ(n + 64, rts_sadbmlen(&sa, 1));
	expect_bytes("sadb_msg", b, n);

	// The second name is four characters long, so its terminator falls just past a word boundary
	// and tests the padding.
	struct {
		const char *name, *text;
		uint16_t idx;
		uint8_t dir;
		uint32_t spi;
	} const dels[] = {{"sadb_delete", "tunnel-a", 3, 1, 0x01020304},
			  {"sadb_delete_four", "abcd", 4, 2, 9}};
	for (const auto &d : dels) {
		struct rts_sadb_ident id = {};
		strcpy(id.si_name, d.text);
		id.si_idx = d.idx, id.si_direction = d.dir, id.si_spi = d.spi;
		memset(b, 0x5a, sizeof b);
		uint32_t k = rts_sadbdelmput(&id, b);
		EXPECT_EQ(rts_sadbdelmlen(&id), k) << d.name << ": the two lengths agree";
		expect_bytes(d.name, b, k);
	}
}

TEST_F(ModFam, MonitoringDeleteAndStateLengths)
{
	struct {
		const char *name, *ifd, *name2;
		uint16_t unit, bits;
	} const cases[] = {{"mon_delete", "ge-0/0/1", "", 5, 20},
			   {"mon_delete_names", "xe-1/2/3", "sec", 6, 100}};
	for (const auto &c : cases) {
		struct rts_mon_ident id = {};
		strcpy(id.mi_ifd_name, c.ifd);
		// Name lengths count the terminator: "ge-0/0/1" gives 9. An empty second name has length
		// 0, not 1.
		id.mi_ifd_name_len = (uint16_t)(strlen(c.ifd) + 1);
		strcpy(id.mi_name2, c.name2);
		id.mi_name2_len = c.name2[0] ? (uint16_t)(strlen(c.name2) + 1) : 0;
		id.mi_unit = c.unit;
		id.mi_nbits = c.bits;
		// All 16 bytes of the bitmap are set, although the cases use 20 and 100 bits, so a writer
		// that copied too much would differ from the reference.
		for (int i = 0; i < 16; i++)
			id.mi_bitmap[i] = (uint8_t)(i + 1);
		id.mi_v312 = 0x312, id.mi_gi = 0x314, id.mi_iat = 0x316, id.mi_at = 0x318;
		id.mi_tft = 0x320, id.mi_aei = 0x322;
		id.mi_b324 = 0x24, id.mi_et = 0x25, id.mi_eid = 0x26, id.mi_b327 = 0x27;
		id.mi_w328 = 0x328;
		id.mi_words[0] = 0xa0a0a0a0, id.mi_words[1] = 0xa1a1a1a1, id.mi_words[2] = 7;
		uint8_t b[512];
		memset(b, 0x5a, sizeof b);
		// With a null buffer the function just computes the length; the second call writes the
		// message and has to return the same number.
		uint32_t len = get_monitor_params_from_ident(nullptr, &id);
		EXPECT_EQ(len, get_monitor_params_from_ident(b, &id)) << c.name;
		expect_bytes(c.name, b, len);
	}
	// A module's lengths past their fields are held to them.
	struct rts_mon_ident bad = {};
	memset(bad.mi_ifd_name, 'a', sizeof bad.mi_ifd_name);
	memset(bad.mi_name2, 'b', sizeof bad.mi_name2);
	bad.mi_ifd_name_len = 9000, bad.mi_name2_len = 700, bad.mi_nbits = 4000;
	uint8_t big[512];
	uint32_t len = get_monitor_params_from_ident(nullptr, &bad);
	// 280 fixed bytes, then 64 for the first name, 16 for the bitmap and 36 for the second name.
	// The claimed lengths of 9000, 4000 bits and 700 are cut to what the identity can hold.
	EXPECT_EQ(280u + 64 + 16 + 36, len);
	EXPECT_EQ(len, get_monitor_params_from_ident(big, &bad));
	// The first name starts at 280, so this is the byte after 60 characters of 'a'.
	EXPECT_EQ(0, big[280 + 60]) << "the name is terminated";

	struct rts_mon_state st = {0x1f};
	EXPECT_EQ(228u, mon_state_msg_len(&st));
	st.ms_flags = 0x1;
	// With bit 0 alone the message is 24 bytes longer than its 44-byte fixed part. With the five
	// low bits set it is 228.
	EXPECT_EQ(68u, mon_state_msg_len(&st));
	uint8_t s[64];
	memset(s, 0xee, sizeof s);
	struct mbuf m = {};
	// The mbuf points at a local array and is not freed. The array is 64 bytes because the call
	// fills in the 44-byte fixed part and not the 228 bytes of the whole message.
	m.m_data = (caddr_t)s;
	st.ms_flags = 0x1f;
	mon_state_set_len(&m, &st);
	expect_bytes("mon_state", s, 44);
}

TEST_F(ModFam, OpaqueReportAndReplyList)
{
	uint8_t b[128];
	memset(b, 0x5a, sizeof b);
	// 32 fixed bytes plus the 5 bytes of payload padded to 8.
	EXPECT_EQ(40u, rts_async_opaque_mlen(5));
	EXPECT_EQ(40u, rts_async_opaque_mput(1, 0, 10, "hello", 5, b));
	expect_bytes("opaque_report", b, 40);

	struct rts_aom_reply_list list = {};
	struct {
		uint8_t status;
		const char *data;
	} const adds[] = {{1, "abc"}, {2, "defgh"}, {1, "ij"}};
	for (const auto &a : adds) {
		// A reply from the other side has its status at byte 19 and its data from byte 20. The
		// array ends with each pass, so the list must keep its own copy of the data for the writer
		// to use later.
		uint8_t pfe[64] = {};
		pfe[19] = a.status;
		size_t n = strlen(a.data);
		memcpy(pfe + 20, a.data, n);
		rts_async_opaque_pfe_msg_reply(&list, pfe, (uint32_t)(20 + n));
	}
	// The length is taken before writing, and the writer has to return the same value.
	uint32_t len = rts_async_opaque_reply_list_len(&list);
	memset(b, 0x5a, sizeof b);
	EXPECT_EQ(len, rts_async_opaque_reply_list_mput(4, 77, 3, &list, b));
	expect_bytes("opaque_reply_list", b, len);
	rts_async_opaque_reply_list_free(&list);
}

// A report reaches a listening socket as the reference message; other
// events reach nobody, and the writing socket alone, not asking for its own
// messages, gets nothing and the report says so. Each message is exactly
// its length, the payload padded with zeros.
TEST_F(ModFam, OpaqueReportsReachListeners)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_AOM_LIST));
	char hello[] = "hello";
	rts_async_opaque_report(1, 10, hello, 5);
	std::string m = record(so);
	// Delivery stamps the sequence number and the word after it.
	std::vector<uint8_t> got(m.begin(), m.end()), want = ref("opaque_report");
	ASSERT_EQ(want.size(), got.size());
	// Clears bytes 12 to 19, the two stamped words, before comparing with the reference.
	memset(&got[12], 0, 8);
	EXPECT_EQ(want, got);
	rts_async_opaque_report(2, 10, hello, 5);
	EXPECT_EQ("", record(so));
	struct rts_feature_req q;
	// Makes this socket the one whose request is being served, so the next report comes from the
	// only listener itself. rts_feature_req_leave must follow, or later reports would be treated
	// the same way.
	rts_feature_req_install(&q, cb(so), RTS_AOM_MSG_TYPE, 1);
	fake::console.clear();
	rts_async_opaque_report(1, 10, hello, 5);
	rts_feature_req_leave(&q);
	EXPECT_EQ("", record(so));
	EXPECT_NE(std::string::npos, fake::console.find("rts_async_opaque_reporter: ignored message\n"))
	    << fake::console;

	const uint8_t payload[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	// The lengths lie on both sides of a word boundary: 0 gives 32 bytes, 1 and 4 give 36, 5 gives
	// 40 and 9 gives 44.
	for (uint32_t len : {0u, 1u, 4u, 5u, 9u}) {
		uint32_t total = 32 + (len + 3) / 4 * 4;
		ASSERT_EQ(total, rts_async_opaque_mlen(len)) << len;
		std::vector<uint8_t> b(total, 0x5a);   // no room past the message
		ASSERT_EQ(total, rts_async_opaque_mput(1, 9, 7, payload, len, b.data())) << len;
		uint32_t word;
		memcpy(&word, &b[28], 4);
		// Two lengths are kept: the payload's true length at 28, and the padded length of the
		// whole message at 8.
		EXPECT_EQ(len, word) << len;
		memcpy(&word, &b[8], 4);
		EXPECT_EQ(total, word) << len;
		EXPECT_EQ(7, b[23]) << len;
		EXPECT_EQ(std::vector<uint8_t>(payload, payload + len),
			  std::vector<uint8_t>(b.begin() + 32, b.begin() + 32 + len))
		    << len;
		EXPECT_EQ(std::vector<uint8_t>(total - 32 - len, 0),
			  std::vector<uint8_t>(b.begin() + 32 + len, b.end()))
		    << len;
	}
}

// Statuses in the order the replies arrived; the list walks the newest first.
TEST_F(ModFam, ReplyListStatusRule)
{
	// The rule these cases pin down: 2 wins over 1 and 1 over 0, in whatever order they arrive,
	// and a status above 2 is ignored. So 3, 1, 7 gives 1, while 3, 4 gives 0 like an empty list.
	struct {
		std::vector<uint8_t> arrived;
		uint8_t combined;
	} const cases[] = {
	    {{}, 0},         {{0}, 0},       {{1}, 1},       {{0, 1}, 1},     {{1, 0}, 1},
	    {{1, 2, 1}, 2},  {{2, 1}, 2},    {{3, 4}, 0},    {{3, 1, 7}, 1},  {{2, 2}, 2},
	};
	for (const auto &c : cases) {
		struct rts_aom_reply_list list = {};
		for (uint8_t s : c.arrived) {
			uint8_t pfe[24] = {};
			pfe[19] = s;
			pfe[20] = 'r';
			// 21 bytes are the 20 before the data and one byte of data.
			rts_async_opaque_pfe_msg_reply(&list, pfe, 21);
		}
		uint8_t b[128];
		rts_async_opaque_reply_list_mput(4, 0, 0, &list, b);
		// The combined status lands in byte 43 of the message.
		EXPECT_EQ(c.combined, b[43]) << "replies " << c.arrived.size();
		rts_async_opaque_reply_list_free(&list);
	}
}

TEST_F(ModFam, DecodedRecordsMatchTheEncoder)
{
	struct mbuf **c = chain();
	ASSERT_EQ(0, rts_commit_proposaldelmput(0x11, 0x22, 0x33, 0, c));
	expect_record("commit_delete", mtod(*c, uint8_t *), rts_commit_proposalmlen());
	struct rts_commit_msg m1;
	// The same fill with the last argument 1, where the delete above passed 0.
	rts_commit_proposaldelfill(&m1, 1, 2, 3, 1);
	EXPECT_EQ(0, m1.cm_flags) << "flag 1 leaves the field";

	// With the clear argument set, bit 0 of 0x8001 is dropped and the client's 0x5 is then added,
	// which makes the flags word 0x8005.
	struct ksync_state_t ks = {0x8001, 0x1234, 0x0102030405060708ull, nullptr, {}};
	c = chain();
	ASSERT_EQ(0, rts_ksyncmput(2, 0, &ks, 0x5, 1, c));
	expect_record("ksync", mtod(*c, uint8_t *), sizeof(ksync_msg));

	c = chain();
	ASSERT_EQ(0, rts_sysconf_mput(1, 7, c));
	expect_record("sysconf", mtod(*c, uint8_t *), sizeof(rts_sysconf_msg));

	c = chain();
	// A null object is allowed here, and the message still has its full size.
	ASSERT_EQ(0, rts_sample_delmput(nullptr, c));
	expect_record("sample_delete", mtod(*c, uint8_t *), sizeof(sample_msg));
}

// The delete writers and their length functions agree: a monitor's
// delete is its fixed part, the padded name, the bitmap's words and the
// padded second name; one whose identity was never saved names nothing.
TEST_F(ModFam, DeleteWritersPairWithTheirLengths)
{
	EXPECT_EQ(216u, rts_sample_delmlen());
	struct mbuf **c = chain();
	ASSERT_EQ(0, rts_sample_delmput(nullptr, c));
	EXPECT_EQ(rts_sample_delmlen(), mtod(*c, const sample_msg *)->sm_hdr.rtm_msglen);

	// The expected lengths, traced: "ge-0/0/1" is 9 bytes with its terminator and pads to 12,
	// "sec" is 4 and needs no padding, 20 bits take one 4-byte word and 33 bits take two. The last
	// case has a name and bits but no saved identity, so the fixed 280 bytes are what is left.
	struct {
		const char *ifd, *name2;
		uint16_t bits;
		bool saved;
		uint32_t want;
	} const cases[] = {
	    {"ge-0/0/1", "", 20, true, 280 + 12 + 4},
	    {"ge-0/0/1", "sec", 33, true, 280 + 12 + 8 + 4},
	    {"", "", 0, true, 280},
	    {"xe-1/2/3", "", 20, false, 280},
	};
	for (const auto &k : cases) {
		struct rts_mon_ident id = {};
		strcpy(id.mi_ifd_name, k.ifd);
		id.mi_ifd_name_len = k.ifd[0] ? (uint16_t)(strlen(k.ifd) + 1) : 0;
		strcpy(id.mi_name2, k.name2);
		id.mi_name2_len = k.name2[0] ? (uint16_t)(strlen(k.name2) + 1) : 0;
		id.mi_nbits = k.bits;
		id.mi_unit = 7;
		struct rts_sm_ifstate rec = {};
		rec.smi_saved = k.saved ? &id : nullptr;
		EXPECT_EQ(k.want, rts_mon_delmlen(&rec)) << k.ifd << k.saved;
		// 400 bytes are more than the longest case needs; the 0xee fill lets the last check see a
		// write past the message.
		std::vector<uint8_t> b(400, 0xee);
		ASSERT_EQ(k.want, rts_mon_delmput(&rec, b.data())) << k.ifd << k.saved;
		// Type 43 and operation 3, a monitor delete.
		EXPECT_EQ(b[5], 43);
		EXPECT_EQ(b[6], 3);
		uint32_t total, unit;
		memcpy(&total, &b[8], 4);
		memcpy(&unit, &b[32], 4);
		EXPECT_EQ(k.want, total);
		// The unit comes from the identity, so an unsaved record reports 0 here and not 7.
		EXPECT_EQ(k.saved ? 7u : 0u, unit);
		EXPECT_EQ(0xee, b[k.want]) << "nothing past the message";
	}
}

// The kernel-sync flags word: the state's flags OR the client's bits, bit 0
// of the state's flags cleared first when the caller asks; no buffer is 55.
TEST_F(ModFam, KsyncFlagsWord)
{
	// Two rows fix the details. State 1 with client bit 1 still gives 1, because the clearing
	// happens before the client's bits go in. State 0x12340002 gives 0x0002, because the message
	// keeps the low 16 bits.
	struct Row {
		uint32_t state;
		uint16_t client;
		int clear;
		uint16_t want;
	} rows[] = {
	    {0x8001, 0x4, 1, 0x8004}, {0x8001, 0x4, 0, 0x8005}, {0x0001, 0x0, 1, 0x0000},
	    {0x0001, 0x1, 1, 0x0001}, {0x12340002, 0x0, 0, 0x0002},
	};
	for (const Row &w : rows) {
		struct ksync_state_t ks = {w.state, 7, 9, nullptr, {}};
		struct mbuf **c = chain();
		ASSERT_EQ(0, rts_ksyncmput(1, 0, &ks, w.client, w.clear, c));
		EXPECT_EQ(w.want, mtod(*c, ksync_msg *)->ksync_flags)
		    << std::hex << w.state << " " << w.client << " " << w.clear;
	}
	struct ksync_state_t ks = {1, 7, 9, nullptr, {}};
	struct mbuf **c = chain();
	// Empties the buffer cache first, so the writer has to allocate and meets the forced failure
	// instead of being served from the cache.
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, rts_ksyncmput(1, 0, &ks, 0, 0, c));
	mb_fail_countdown = -1;
	// The slot stays null after the failure, so there is no half-written record for TearDown to
	// free.
	EXPECT_EQ(nullptr, *c);
}

// --- Request answers ------------------------------------------------------------------

struct Req {
	const char *what;
	uint8_t type, version, op;
	uint32_t total;
	// Set apart from total, so a row can describe a fixed part that is longer or shorter than the
	// message allows.
	uint16_t hdrlen;
	std::vector<std::pair<uint32_t, uint32_t>> u16s;   // (offset, value)
	std::vector<std::pair<uint32_t, uint32_t>> u32s;
	uint8_t subtype;
	// The handler's answer: an errno value, 0 for done, or -1 when it produced a reply.
	int want;
};

// Builds the message a row describes, passes it to the handler for its type and returns the
// answer. The offsets in u16s and u32s must lie inside the message, since they are written without
// a check.
int send_fixed(routecb_t *rtcb, const Req &r)
{
	// At least 24 bytes are allocated so the header fields can be filled in, while the mbuf below
	// still reports the row's own total.
	std::vector<uint8_t> b(r.total < 24 ? 24 : r.total);
	auto *h = (struct rts_legacy_hdr *)b.data();
	h->rtm_version = r.version;
	h->rtm_type = r.type;
	h->rtm_op = r.op;
	h->rtm_msglen = r.total;
	h->rtm_hdrlen = r.hdrlen;
	h->rtm_subtype = r.subtype;
	// These go in after the header, the 16-bit values before the 32-bit ones, so a later value
	// overwrites an earlier one where they overlap.
	for (auto [o, v] : r.u16s) {
		uint16_t x = (uint16_t)v;
		memcpy(b.data() + o, &x, 2);
	}
	for (auto [o, v] : r.u32s)
		memcpy(b.data() + o, &v, 4);
	struct mbuf mb = {};
	mb.m_data = (caddr_t)b.data();
	mb.m_len = (int)r.total;
	mb.m_flags = M_PKTHDR;
	mb.m_pkthdr.len = (int)r.total;
	// The reply starts out as the request itself, because a handler may answer in the same mbuf.
	struct mbuf *reply = &mb;
	int e;
	// -2 is not an answer any row expects, so a type without a case here fails its row.
	switch (r.type) {
	case 41: e = rts_sadbmproc(&mb, &reply, rtcb); break;
	case 42: e = rts_pkcsreqmproc(&mb, &reply, rtcb); break;
	case 43: e = rts_monitormproc(&mb, &reply, rtcb); break;
	case 44: e = rts_mon_statemproc(&mb, &reply, rtcb); break;
	case 50: e = rts_sadbsmproc(&mb, &reply, rtcb); break;
	case 79: e = rts_async_opaqueproc(&mb, &reply, rtcb); break;
	case 80: e = rts_wuzmproc(&mb, &reply, rtcb); break;
	default: e = -2;
	}
	// The request lives on the stack, so a reply is freed only if it is a different mbuf.
	if (reply != &mb && reply != nullptr)
		m_freem(reply);
	return e;
}

TEST_F(ModFam, FixedRequestAnswers)
{
	routecb_t *rtcb = cb(rts());
	// A unit 7 exists for the statistics request; 12 does not.
	const Req cases[] = {
	    {"41 every length right", 41, 99, 1, 92, 92, {}, {}, 0, EINVAL},
	    {"41 short of its fixed part", 41, 99, 1, 91, 91, {}, {}, 0, EMSGSIZE},
	    {"41 old version, short header", 41, 98, 1, 40, 24, {}, {}, 0, EINVAL},
	    {"41 add-and-get", 41, 99, 8, 92, 92, {}, {}, 0, EOPNOTSUPP},
	    {"41 name past the end", 41, 99, 1, 96, 92, {}, {{73, 8}}, 0, EMSGSIZE},
	    {"41 key shorter than its bits", 41, 99, 1, 100, 92, {{74, 8}, {94, 128}}, {}, 0,
	     EMSGSIZE},
	    {"41 address with length 0", 41, 99, 1, 100, 92, {}, {{80, 8}}, 0, EMSGSIZE},
	    {"42 every length right", 42, 99, 1, 68, 68, {}, {}, 0, EINVAL},
	    {"42 element past the end", 42, 99, 1, 68, 68, {{40, 4}}, {}, 0, EMSGSIZE},
	    {"42 short header", 42, 99, 1, 80, 60, {}, {}, 0, EINVAL},
	    {"42 change-and-get", 42, 99, 9, 68, 68, {}, {}, 0, EOPNOTSUPP},
	    {"43 any request", 43, 101, 4, 280, 280, {}, {}, 0, EOPNOTSUPP},
	    {"43 279-byte fixed part", 43, 90, 1, 280, 279, {}, {}, 0, EINVAL},
	    {"43 short current", 43, 101, 1, 279, 279, {}, {}, 0, EMSGSIZE},
	    {"43 old version, short", 43, 100, 1, 279, 279, {}, {}, 0, EINVAL},
	    {"44 byte 39 set", 44, 99, 1, 68, 44, {{39, 24}}, {{32, 1}}, 0, EINVAL},
	    {"44 byte 40 set", 44, 99, 1, 84, 44, {{40, 40}}, {{32, 1}}, 0, EINVAL},
	    {"44 byte 41 set", 44, 99, 1, 92, 44, {{41, 48}}, {{32, 1}}, 0, EOPNOTSUPP},
	    {"44 old version, short", 44, 98, 1, 43, 43, {}, {{32, 1}}, 0, EINVAL},
	    {"44 short current", 44, 99, 1, 43, 43, {}, {{32, 1}}, 0, EMSGSIZE},
	    {"44 word at 32 zero", 44, 99, 1, 44, 44, {}, {}, 0, EINVAL},
	    {"44 well formed", 44, 99, 1, 44, 44, {}, {{32, 1}}, 0, EOPNOTSUPP},
	    {"50 no count", 50, 99, 4, 40, 32, {{26, 8}}, {}, 0, EMSGSIZE},
	    {"50 not a get", 50, 99, 1, 40, 32, {{24, 1}, {26, 4}}, {}, 0, EOPNOTSUPP},
	    {"50 list past the end", 50, 99, 4, 36, 32, {{24, 1}, {26, 8}}, {}, 0, EMSGSIZE},
	    {"50 count 151", 50, 99, 4, 640, 32, {{24, 151}, {26, 604}}, {}, 0, EINVAL},
	    {"50 count past the list", 50, 99, 4, 40, 32, {{24, 3}, {26, 8}}, {}, 0, EMSGSIZE},
	    {"50 one missing unit", 50, 99, 4, 36, 32, {{24, 1}, {26, 4}}, {{32, 999999}}, 0, -1},
	    {"79 ack on a non-blocking socket", 79, 98, 1, 32, 32, {}, {{24, 0x11}}, 10, EAGAIN},
	    {"79 payload past the message", 79, 98, 1, 36, 32, {}, {{28, 5}}, 10, EMSGSIZE},
	    {"79 short header", 79, 98, 1, 32, 23, {}, {}, 10, EINVAL},
	    {"79 shorter than its header", 79, 98, 1, 30, 32, {}, {}, 10, EMSGSIZE},
	    {"79 no such device", 79, 98, 1, 36, 32, {{32, 4000}}, {{28, 2}}, 10, ENOENT},
	    {"80 any", 80, 99, 4, 24, 24, {}, {}, 0, EOPNOTSUPP},
	};
	// The rows for short messages come in pairs: at the current version a fixed part one byte
	// short answers EMSGSIZE, while an older version with a short header answers EINVAL. The row
	// with 151 indexes has room for them, 32 + 604 = 636 of 640 bytes, so it is the count that
	// refuses it. In the rows for type 44 the word at 32 is set to 1, because a 0 there is refused
	// by itself.
	for (const Req &r : cases) {
		EXPECT_EQ(r.want, send_fixed(rtcb, r)) << r.what;
		// Checked after every answer: the handler has cleared the request state on the socket and
		// left no current socket.
		EXPECT_EQ(0, rtcb->rtm_type) << r.what << ": the request was left";
		EXPECT_EQ(nullptr, current_rtcb) << r.what;
	}
}

// The elements of an association request at the edges of their own
// lengths: a key element holds at least its bits / 8 + 4 bytes, a counted
// element its count + 4, an address's length byte lies in 1..its element.
// A request that passes is still refused with 22. (The second address
// length is the high byte of the u16 written at 80, the name's that of
// the one at 72.)
TEST_F(ModFam, AssociationElementEdges)
{
	// The elements start at 92, after the lengths in the fixed part. A key of 128 bits needs 16 +
	// 4 = 20 bytes; 135 bits still divide down to 16, but 136 give 17 and need 21, one more than
	// the element has. A counted element of 9 bytes holds a count of 5 and not 6. Writing 4 << 8
	// at 80 puts the 4 in byte 81, the second address's length.
	routecb_t *rtcb = cb(rts());
	const Req cases[] = {
	    {"first key exactly its bits", 41, 99, 1, 112, 92, {{74, 20}, {92, 0xffff}, {94, 128}}, {}, 0,
	     EINVAL},
	    {"first key, bits not whole bytes", 41, 99, 1, 112, 92, {{74, 20}, {94, 135}}, {}, 0, EINVAL},
	    {"first key one byte short", 41, 99, 1, 112, 92, {{74, 20}, {94, 136}}, {}, 0, EMSGSIZE},
	    {"first key of no bits", 41, 99, 1, 96, 92, {{74, 4}}, {}, 0, EINVAL},
	    {"first key shorter than its head", 41, 99, 1, 96, 92, {{74, 3}}, {}, 0, EMSGSIZE},
	    {"second key one byte short", 41, 99, 1, 104, 92, {{78, 12}, {94, 72}}, {}, 0, EMSGSIZE},
	    {"second key exactly", 41, 99, 1, 104, 92, {{78, 12}, {94, 64}}, {}, 0, EINVAL},
	    {"counted, nothing counted", 41, 99, 1, 96, 92, {{76, 4}}, {}, 0, EINVAL},
	    {"counted, shorter than its count word", 41, 99, 1, 96, 92, {{76, 3}}, {}, 0, EMSGSIZE},
	    {"counted exactly", 41, 99, 1, 104, 92, {{76, 9}}, {{92, 5}}, 0, EINVAL},
	    {"counted one byte short", 41, 99, 1, 104, 92, {{76, 9}}, {{92, 6}}, 0, EMSGSIZE},
	    {"first address as long as its element", 41, 99, 1, 96, 92, {{80, 4}, {92, 4}}, {}, 0,
	     EINVAL},
	    {"first address of one byte", 41, 99, 1, 96, 92, {{80, 4}, {92, 1}}, {}, 0, EINVAL},
	    {"first address past its element", 41, 99, 1, 96, 92, {{80, 4}, {92, 5}}, {}, 0, EMSGSIZE},
	    {"second address past its element", 41, 99, 1, 96, 92, {{80, 4 << 8}, {92, 5}}, {}, 0,
	     EMSGSIZE},
	    {"second address of zero length", 41, 99, 1, 96, 92, {{80, 4 << 8}, {92, 0}}, {}, 0,
	     EMSGSIZE},
	    {"second address as long as its element", 41, 99, 1, 96, 92, {{80, 4 << 8}, {92, 4}},
	     {}, 0, EINVAL},
	    {"a name, then a first string", 41, 99, 1, 100, 92, {{72, 4 << 8}, {82, 4}}, {}, 0, EINVAL},
	    {"change-and-get", 41, 99, 9, 92, 92, {}, {}, 0, EOPNOTSUPP},
	};
	// EINVAL here means that the element checks passed, and EMSGSIZE that one of them refused the
	// request.
	for (const Req &r : cases)
		EXPECT_EQ(r.want, send_fixed(rtcb, r)) << r.what;
}

TEST_F(ModFam, StatisticsReplyOverTheRequest)
{
	routecb_t *rtcb = cb(rts());
	std::vector<uint8_t> b(48);
	auto *h = (struct rts_legacy_hdr *)b.data();
	h->rtm_version = 99, h->rtm_type = 50, h->rtm_op = 4, h->rtm_seq = 61;
	h->rtm_msglen = 40, h->rtm_hdrlen = 32;
	// The list is 6 bytes long, one index and 2 bytes more, so that the reply has to pad it.
	uint16_t count = 1, list_len = 6;
	memcpy(&b[24], &count, 2);
	memcpy(&b[26], &list_len, 2);
	uint32_t missing = 777777;
	memcpy(&b[32], &missing, 4);
	// A real mbuf and not one on the stack, because the reply is longer than the request, 48 bytes
	// against 40, and the handler may extend or replace the buffer.
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(nullptr, m);
	memcpy(mtod(m, void *), b.data(), 40);
	m->m_len = m->m_pkthdr.len = 40;
	struct mbuf *reply = m;
	ASSERT_EQ(-1, rts_sadbsmproc(m, &reply, rtcb));
	ASSERT_NE(nullptr, reply);
	const uint8_t *r = mtod(reply, const uint8_t *);
	uint32_t total, seq;
	memcpy(&total, r + 8, 4);
	memcpy(&seq, r + 12, 4);
	EXPECT_EQ(48u, total) << "32 + the list padded to 8 + one counter";
	EXPECT_EQ(61u, seq);
	uint64_t v;
	// The counter follows the padded list: 32 + 8 = 40.
	memcpy(&v, r + 40, 8);
	EXPECT_EQ(0u, v) << "a missing unit counts 0";
	// If the handler answered in the request's own mbuf, the two pointers are the same and it must
	// be freed once.
	if (reply != m)
		m_freem(m);
	m_freem(reply);
}

// Statistics requests: the checks of the header and of the list in their
// order, and the replies, whose list is the request's (wherever its fixed
// part ends) followed by one counter per index, a missing unit counting 0.
TEST_F(ModFam, AssociationStatisticsRequestEdges)
{
	// Not null only if this test made the table, so the end of the test destroys its own table and
	// leaves one that was already there.
	struct itable32 *made = nullptr;
	if (iftable[0] == nullptr) {
		struct itable32_params none = {0, 0, 0, 0};
		made = iftable[0] = itable32_create(&none);
	}
	ifl_t unit{};
	unit.ifl_index = 7;
	// The first value of the block is the one that is reported. The second block pointer stays
	// null and adds nothing.
	uint64_t one[2] = {1000, 1};
	unit.ifl_stats = one;
	ASSERT_EQ(0, itable32_insert(iftable[0], &unit, 7));
	// The list is written where the row's fixed part ends, not always at 32. In the row with the
	// shortest fixed part, 24, the list begins on top of the count and the list length, so the
	// index read is 0x40001, which has no unit and counts 0. A count of 2 needs 8 bytes and is
	// refused with a list of 6.
	struct Row {
		const char *what;
		uint8_t version, op;
		uint32_t total;
		uint16_t hdrlen, count, list_len;
		std::vector<uint32_t> list;   // from the end of the fixed part
		int want;
		std::vector<uint64_t> counters;
	} const rows[] = {
	    {"current, one unit", 99, 4, 40, 32, 1, 4, {7}, -1, {1000}},
	    {"the found unit second", 99, 4, 40, 32, 2, 8, {12, 7}, -1, {0, 1000}},
	    {"one index in a longer list", 99, 4, 40, 32, 1, 8, {12, 7}, -1, {0}},
	    {"a count the list cannot hold", 99, 4, 40, 32, 2, 6, {7, 7}, EMSGSIZE, {}},
	    {"150 indexes", 99, 4, 632, 32, 150, 600, {7}, -1, {}},
	    {"151 indexes", 99, 4, 636, 32, 151, 604, {7}, EINVAL, {}},
	    {"current, short of its fixed part", 99, 4, 31, 24, 1, 4, {}, EMSGSIZE, {}},
	    {"current, short fixed part", 99, 4, 36, 28, 1, 4, {7}, EINVAL, {}},
	    {"shorter than its own fixed part", 99, 4, 36, 40, 1, 4, {}, EMSGSIZE, {}},
	    {"older, short fixed part", 98, 4, 32, 28, 1, 4, {7}, -1, {1000}},
	    {"older, shortest fixed part", 98, 4, 28, 24, 1, 4, {}, -1, {0}},
	    {"older, fixed part under a header", 98, 4, 28, 23, 1, 4, {}, EINVAL, {}},
	    {"no room for the count", 98, 4, 26, 24, 0, 0, {}, EMSGSIZE, {}},
	    {"not a get", 99, 1, 40, 32, 1, 4, {7}, EOPNOTSUPP, {}},
	};
	for (const Row &r : rows) {
		std::vector<uint8_t> b(r.total, 0);
		auto *h = (struct rts_legacy_hdr *)b.data();
		h->rtm_version = r.version, h->rtm_type = 50, h->rtm_op = r.op, h->rtm_seq = 5;
		h->rtm_msglen = r.total, h->rtm_hdrlen = r.hdrlen;
		// The row of 26 bytes has no room for both fields, so it is left at zeros.
		if (r.total >= 28) {
			memcpy(&b[24], &r.count, 2);
			memcpy(&b[26], &r.list_len, 2);
		}
		// Indexes a row does not give stay 0, as for most of the 150.
		for (size_t i = 0; i < r.list.size(); i++)
			memcpy(&b[r.hdrlen + 4 * i], &r.list[i], 4);
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		ASSERT_NE(nullptr, m);
		// The longest rows do not fit in the mbuf's own data area and need a cluster.
		if (r.total > MHLEN) {
			ASSERT_NE(nullptr, m_cljget(m, M_NOWAIT, MCLBYTES));
		}
		memcpy(mtod(m, void *), b.data(), r.total);
		m->m_len = m->m_pkthdr.len = (int)r.total;
		struct mbuf *reply = m;
		EXPECT_EQ(r.want, rts_sadbsmproc(m, &reply, cb(rts()))) << r.what;
		// The row of 150 indexes expects a reply but gives no counters, so its content is not
		// checked.
		if (r.want == -1 && !r.counters.empty()) {
			const uint8_t *a = mtod(reply, const uint8_t *);
			uint32_t list_room = (r.list_len + 3u) & ~3u;
			uint32_t total;
			memcpy(&total, a + 8, 4);
			// For two indexes that is 32 + 8 + 16 = 56. The reply's fixed part is 32 bytes even
			// when the request's was shorter.
			EXPECT_EQ(32 + list_room + 8 * r.count, total) << r.what;
			EXPECT_EQ(32, a[20]) << r.what;
			// Compares no more of the list than the request really holds after its fixed part.
			EXPECT_EQ(0, memcmp(a + 32, &b[r.hdrlen], std::min<uint32_t>(r.list_len,
										    r.total - r.hdrlen)))
			    << r.what;
			std::vector<uint64_t> got(r.count);
			// Copied out because a 4-byte list puts the counters at 36, which is not aligned for
			// 64-bit access.
			memcpy(got.data(), a + 32 + list_room, 8 * r.count);
			EXPECT_EQ(r.counters, got) << r.what;
		}
		if (reply != m)
			m_freem(m);
		m_freem(reply);
	}
	// The unit and its counters are locals, so the table entry has to go before the test returns.
	itable32_remove(iftable[0], 7);
	if (made != nullptr) {
		itable32_destroy(made);
		iftable[0] = nullptr;
	}
}

TEST_F(ModFam, DecodedRequestAnswers)
{
	routecb_t *rtcb = cb(rts());
	sample_msg s = {};
	// Operation 1 depends on the kind: 3 is EINVAL, 2 is EOPNOTSUPP. Operations 4 and 5 answer
	// EOPNOTSUPP for the kinds tried here.
	struct {
		int op, kind, want;
	} const samp[] = {{1, 3, EINVAL}, {1, 2, EOPNOTSUPP}, {5, 3, EOPNOTSUPP}, {4, 7, EOPNOTSUPP},
			  {2, 0, EINVAL}};
	for (auto c : samp) {
		s.sm_hdr.rtm_op = (uint8_t)c.op;
		s.sm_kind = (uint16_t)c.kind;
		EXPECT_EQ(c.want, rts_samplemproc(&s, nullptr, rtcb)) << c.op << " kind " << c.kind;
	}
	rts_sysconf_msg sc = {};
	rts_commit_msg cm = {};
	ksync_msg km = {};
	// Of operations 1 to 9, the settings take 1 and 2, the commit proposals take 1, 2, 3 and 7,
	// and kernel sync takes none.
	for (int op = 1; op <= 9; op++) {
		sc.sc_hdr.rtm_op = cm.cm_hdr.rtm_op = km.ksync_hdr.rtm_op = (uint8_t)op;
		EXPECT_EQ(op <= 2 ? 0 : EOPNOTSUPP, rts_sysconfmproc(&sc, nullptr, rtcb)) << op;
		EXPECT_EQ(op <= 3 || op == 7 ? 0 : EOPNOTSUPP,
			  rts_commit_proposalmproc(&cm, nullptr, rtcb))
		    << op;
		EXPECT_EQ(EOPNOTSUPP, rts_ksyncmproc(&km, nullptr, rtcb)) << op;
		EXPECT_EQ(0, rtcb->rtm_type);
	}
}

// A setting changed before the start-up entry has made the record (a
// module or tunable set early in boot) marks nothing and does not stop the
// boot: the start-up entry marks all nine sets once the record exists.
TEST_F(ModFam, SysconfChangeBeforeTheRecordIsQuiet)
{
	// The real record is set aside and put back at the end, because sysconfig is shared with other
	// tests.
	struct ifstate *saved = sysconfig.sc_ifstate;
	sysconfig.sc_ifstate = nullptr;
	// Goes one bit past the nine sets, so a bit that names no set is tried as well.
	for (int bit = 0; bit < 10; bit++)
		rts_sysconf_ifstate_change(1 << bit);
	EXPECT_EQ(nullptr, sysconfig.sc_ifstate);
	sysconfig.sc_ifstate = saved;
}

TEST_F(ModFam, OpaqueHandlerRegistry)
{
	// Number 20 lies outside the table and is refused, while 10 below is accepted.
	EXPECT_EQ(-1, rts_async_opaque_kernel_handler_register(20, [](void *) {}));
	// Static, because a lambda passed as a plain function pointer cannot capture locals. They are
	// reset before use since they keep their values between runs.
	static int calls;
	static uint8_t first;
	calls = 0;
	ASSERT_EQ(0, rts_async_opaque_kernel_handler_register(
			 10, [](void *p) { calls++, first = *(uint8_t *)p; }));
	uint8_t p = 0x42;
	rts_async_opaque_kernel_handler(10, &p);
	rts_async_opaque_kernel_handler(11, &p);   // none: logged
	// Out of range when calling, too: nothing is called and the test goes on.
	rts_async_opaque_kernel_handler(25, &p);
	EXPECT_EQ(1, calls);
	EXPECT_EQ(0x42, first);
	// Registering null takes the handler out again, so the next call leaves the count at 1.
	ASSERT_EQ(0, rts_async_opaque_kernel_handler_register(10, nullptr));
	rts_async_opaque_kernel_handler(10, &p);
	EXPECT_EQ(1, calls);
}

// Requests of every operation and kind against an existing device: only an
// add or a get of kind 10 reaches the kernel handler (and answers 0); the
// kinds served elsewhere answer 45 quietly, every other kind with the
// "unknown subtype" line. The acknowledgement check comes before the lookup.
TEST_F(ModFam, OpaqueRequestsByOperationAndKind)
{
	routecb_t *rtcb = cb(rts());
	// Both bytes of the index matter.
	const uint16_t dev_index = 0x14d;
	// The expectations below need index 0 to be free, since a payload that is too short falls back
	// to it, and 0x14d to be free for the insert.
	ASSERT_EQ(nullptr, ift_lookup(&ifdevtable, dev_index));
	ASSERT_EQ(nullptr, ift_lookup(&ifdevtable, 0));
	ifd_t dev = {};
	dev.ifd_index = dev_index;
	ASSERT_EQ(0, ift_insert(&ifdevtable, &dev, dev_index));
	static int calls;
	static uint16_t seen;
	calls = 0;
	// The handler gets a pointer to the payload, whose first two bytes are the device index.
	ASSERT_EQ(0, rts_async_opaque_kernel_handler_register(10, [](void *p) {
		calls++;
		memcpy(&seen, p, 2);
	}));
	const std::vector<unsigned> quiet = {5, 11, 12, 14, 15, 16, 18, 19};
	for (uint8_t op = 1; op <= 9; op++) {
		// The kinds run up to 21, past the last one in the quiet list, so unknown numbers are
		// covered as well.
		for (unsigned type = 0; type <= 21; type++) {
			const std::string what = "op " + std::to_string(op) + " kind " +
						 std::to_string(type);
			fake::console.clear();
			calls = 0, seen = 0;
			// A 36-byte message: the payload length 2 at offset 28 and the device index at 32.
			Req r = {"", 79, 98, op, 36, 32, {{32, dev_index}}, {{28, 2}},
				 (uint8_t)type, 0};
			// Operations 1 and 4 look at the kind. The others are refused before that, so they
			// write no "unknown subtype" line either.
			bool served = op == 1 || op == 4;
			int want = served && type == 10 ? 0 : EOPNOTSUPP;
			EXPECT_EQ(want, send_fixed(rtcb, r)) << what;
			EXPECT_EQ(want == 0 ? 1 : 0, calls) << what;
			if (want == 0) {
				EXPECT_EQ(dev_index, seen) << what;
			}
			bool logs = served && type != 10 &&
				    std::find(quiet.begin(), quiet.end(), type) == quiet.end();
			std::string line = "rts_async_opaqueproc: unknown subtype=" +
					   std::to_string(type) + "\n";
			// Compares presence with expectation in both directions, so a quiet kind that starts
			// logging fails as well.
			EXPECT_EQ(logs, fake::console.find(line) != std::string::npos)
			    << what << ": " << fake::console;
		}
	}
	// Either acknowledgement bit alone goes on; both together answer 35
	// before the device is looked up, so a missing device does not matter.
	// A payload shorter than an index names device 0.
	const struct {
		uint32_t flags, len;
		uint16_t dev;
		int want;
		const char *line;
	} acks[] = {
	    {0x01, 2, dev_index, 0, nullptr},
	    {0x10, 2, dev_index, 0, nullptr},
	    {0x11, 2, dev_index, EAGAIN,
	     "rts_async_opaqueproc(): op get IFLINDEX 333, setting ASYNC_OPAQUE_MSG_ACK_REQD is "
	     "not supported for a non-blocking socket \n"},
	    {0x11, 2, 4000, EAGAIN, nullptr},
	    {0x10, 2, 4000, ENOENT, "rts_async_opaqueproc(): op get IFLINDEX 4000 IFD not found\n"},
	    {0, 1, dev_index, ENOENT, "rts_async_opaqueproc(): op get IFLINDEX 0 IFD not found\n"},
	    {0, 0, dev_index, ENOENT, "rts_async_opaqueproc(): op get IFLINDEX 0 IFD not found\n"},
	    {0, 4, dev_index, 0, nullptr},
	};
	// The index 0x14d is printed as 333 in the messages. A row without a line leaves the console
	// unchecked.
	for (const auto &a : acks) {
		fake::console.clear();
		Req r = {"", 79, 98, 4, 36, 32, {{32, a.dev}}, {{24, a.flags}, {28, a.len}}, 10, 0};
		EXPECT_EQ(a.want, send_fixed(rtcb, r)) << a.flags << " " << a.len << " " << a.dev;
		if (a.line != nullptr) {
			EXPECT_NE(std::string::npos, fake::console.find(a.line)) << fake::console;
		}
	}
	// The loop above left the count at 0, and three rows here answer 0: each acknowledgement bit
	// alone, and the 4-byte payload.
	EXPECT_EQ(3, calls);
	// The device is a local, so it must leave the table before the test returns.
	ift_remove(&ifdevtable, dev_index);
}

} // namespace

// PKCS reply notices: an add reaches a listening socket carrying only the
// request id; another event reaches nobody; a report without reply data
// shows as a sequence gap alone.
TEST_F(ModFam, PkcsNoticesCarryTheIdOrAGap)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << RTS_PKCS_LIST));
	int data = 0;
	// Taken before the first report, so the later checks count the numbers used from here.
	uint32_t seq = cb(so)->rtcb_seq;
	rts_pkcsreplyreport(1, 0x1c7, &data);
	std::string m = record(so);
	ASSERT_EQ(68u, m.size());
	EXPECT_EQ(45, m[5]);
	EXPECT_EQ(1, m[6]);
	uint32_t id;
	memcpy(&id, &m[28], 4);
	// 0x1c7 arrives as 0xc7: the message carries the low 8 bits of the id.
	EXPECT_EQ(0xc7u, id);
	EXPECT_EQ(seq + 1, cb(so)->rtcb_seq);
	rts_pkcsreplyreport(2, 5, &data);
	EXPECT_EQ("", record(so));
	// An event that is not reported uses up no sequence number, unlike the report without data
	// below.
	EXPECT_EQ(seq + 1, cb(so)->rtcb_seq);
	rts_pkcsreplyreport(1, 5, nullptr);
	EXPECT_EQ("", record(so));
	EXPECT_EQ(seq + 2, cb(so)->rtcb_seq) << "the lost notice is a gap";
}

// A unit's association counters are the first counter of its statistics
// block plus that of its second block; a missing unit counts 0.
TEST_F(ModFam, AssociationStatisticsAddBothBlocks)
{
	struct itable32 *made = nullptr;
	if (iftable[0] == nullptr) {
		struct itable32_params none = {0, 0, 0, 0};
		made = iftable[0] = itable32_create(&none);
	}
	ifl_t unit{};
	unit.ifl_index = 7;
	// The expected 1234 is 1000 + 234. The second value in each block, 1 and 2, must not be
	// counted.
	uint64_t one[2] = {1000, 1}, two[2] = {234, 2};
	unit.ifl_stats = one;
	unit.ifl_stats2 = two;
	ASSERT_EQ(0, itable32_insert(iftable[0], &unit, 7));
	std::vector<uint8_t> b(40);
	auto *h = (struct rts_legacy_hdr *)b.data();
	h->rtm_version = 99, h->rtm_type = 50, h->rtm_op = 4;
	h->rtm_msglen = 40, h->rtm_hdrlen = 32;
	uint16_t count = 2, list_len = 8;
	memcpy(&b[24], &count, 2);
	memcpy(&b[26], &list_len, 2);
	// Index 12 has no unit, so its counter is 0 and still takes its place in the reply.
	uint32_t idx[2] = {7, 12};
	memcpy(&b[32], idx, 8);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	ASSERT_NE(nullptr, m);
	memcpy(mtod(m, void *), b.data(), 40);
	m->m_len = m->m_pkthdr.len = 40;
	struct mbuf *reply = m;
	EXPECT_EQ(-1, rts_sadbsmproc(m, &reply, cb(rts())));
	const uint8_t *r = mtod(reply, const uint8_t *);
	uint64_t v[2];
	// The list is 8 bytes and needs no padding, so the counters start at 32 + 8 = 40.
	memcpy(v, r + 40, 16);
	EXPECT_EQ(1234u, v[0]);
	EXPECT_EQ(0u, v[1]);
	if (reply != m)
		m_freem(m);
	m_freem(reply);
	itable32_remove(iftable[0], 7);
	if (made != nullptr) {
		itable32_destroy(made);
		iftable[0] = nullptr;
	}
}


// A change that freezes the identity: the client still gets later changes
// as the association is, but the delete names it as it was frozen; a
// second freeze is a broken invariant. Without a family the association
// waits for nothing and its summary names no interface.
TEST_F(ModFam, AssociationDeleteNamesTheFrozenIdentity)
{
	ifstest::start_library();
	struct socket *so = association_client();
	rts_sadb_assoc sa{};
	sa.sa_idx = 5;
	sa.sa_spi = 0x1111;
	sa.sa_direction = 1;
	sa.sa_name = "alpha";
	// The client is already open, so this attach queues an add for it.
	ASSERT_EQ(0, rts_sadb_ifstate_attach(&sa));
	auto *rec = (struct rts_sadb_ifstate *)sa.sa_ifstate;
	EXPECT_EQ(1, rec->sai_dir1);
	std::string m = take(so);
	ASSERT_GE(m.size(), 92u);
	EXPECT_EQ(41, m[5]);
	EXPECT_EQ(1, m[6]);
	// Offset 60 holds the spi in both the change and the delete messages, and the checks below use
	// it to tell the live association from the frozen one.
	EXPECT_EQ(0x1111u, u32at(m, 60));

	// Plain changes, one with flags it does not know: nothing frozen.
	fake::console.clear();
	// Neither call has bit 0 set, so neither saves the identity; flag 4 is logged as unexpected.
	rts_sadb_ifstate_change(&sa, 0);
	rts_sadb_ifstate_change(&sa, 4);
	EXPECT_EQ(0, rec->sai_saved);
	EXPECT_EQ(nullptr, rec->sai_ident);
	EXPECT_NE(std::string::npos,
		  fake::console.find("rts_sadb_ifstate_change: Unexpected flags 0x4"));
	m = take(so);
	EXPECT_EQ(2, m[6]);
	// Flag 1 saves the identity as it is now: index 5, spi 0x1111, name "alpha". The fields
	// changed right after this must show up in the change message and not in the delete.
	ASSERT_NE(nullptr, rts_sadb_ifstate_change(&sa, 1));
	EXPECT_EQ(1, rec->sai_saved);
	EXPECT_EQ(0, rec->sai_dir1);
	sa.sa_spi = 0x2222;
	sa.sa_idx = 6;
	sa.sa_name = "beta-longer";
	// The fake kernel panic is a C++ exception, which lets the test go on after it.
	EXPECT_THROW(rts_sadb_ifstate_change(&sa, 1), fake::Panic);
	m = take(so);
	ASSERT_GE(m.size(), 92u);
	EXPECT_EQ(2, m[6]);
	EXPECT_EQ(0x2222u, u32at(m, 60)) << "a change sends the association as it is";

	uint8_t sum[60];
	const struct ifstate_methods *meth = rts_ifstate_registry[RTS_SADB_IFSTATE_TYPE].ire_methods;
	// The summary is a fixed 60 bytes. Its first two words name the device and the unit, and both
	// are 0 here because sa_iff is null.
	ASSERT_EQ(60, meth->ifstate_info(&sa.sa_ifstate, IFS_INFO(sa.sa_ifstate), sum));
	EXPECT_EQ(0u, u32at(std::string((char *)sum, 60), 0) & 0xffff) << "no interface";
	EXPECT_EQ(0u, u32at(std::string((char *)sum, 60), 4));

	ASSERT_EQ(0, rts_sadb_ifstate_detach(&sa));
	m = take(so);
	// The fixed 92 bytes and the name: "alpha" with its terminator is 6 bytes, the length found in
	// byte 73, padded to 8. The longer new name would have given a longer message.
	ASSERT_EQ(92u + 8, m.size());
	EXPECT_EQ(3, m[6]);
	EXPECT_EQ(0x1111u, u32at(m, 60));
	// The frozen index 5, not the 6 set afterwards.
	EXPECT_EQ(5u, u32at(m, 32) & 0xffff);
	EXPECT_EQ(1u, u32at(m, 56) & 0xffff);
	EXPECT_EQ(6, m[73]);
	EXPECT_EQ("alpha", std::string(m.data() + 92));
	EXPECT_EQ("", take(so));
}

// An association bound to a unit's family waits behind that family's add;
// its summary names the unit and its device, from the association while it
// lives and from the identity saved at the delete, as its trace line does.
// A client message for an association that is gone is refused with 22.
TEST_F(ModFam, AssociationFollowsItsFamilyAndNamesItsUnit)
{
	ifstest::start_library();
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0, 0,
					     "sad2", 0xffff));
	auto *cl = (struct ifstate_client *)owner;
	ifd_t dev{};
	dev.ifd_index = 12;
	ifl_t unit{};
	unit.ifl_index = 345;
	unit.ifl_dev = &dev;
	iff_t fam{};
	fam.iff_ifl = &unit;
	fam.iff_af = 2;
	// The family is attached before the association, so its record exists for the association to
	// wait behind.
	ASSERT_EQ(0, rts_iff_ifstate_attach(&unit, &fam));
	rts_sadb_assoc sa{};
	sa.sa_idx = 0x0708;
	sa.sa_spi = 0x0a0b0c0d;
	sa.sa_direction = 2;
	sa.sa_satype = 3;
	sa.sa_w64 = 0x11223344;
	sa.sa_b72 = 0x55;
	sa.sa_name = "gamma";
	sa.sa_iff = &fam;
	ASSERT_EQ(0, rts_sadb_ifstate_attach(&sa));
	const struct ifstate_methods *m = rts_ifstate_registry[RTS_SADB_IFSTATE_TYPE].ire_methods;
	// The client has not read the family's add yet, so that record is returned as the parent. Once
	// both adds are read, the same call gives null.
	EXPECT_EQ(fam.iff_ifstate, m->get_parent(cl, &sa.sa_ifstate)) << "the family's add first";

	// Fills the buffer with 0xcc first, so bytes the summary leaves unset do not pass for zeros.
	// The slot decides the source: the association's own slot reads the live object, a null one
	// the saved identity.
	auto summary = [&](struct ifstate **slot, struct ifstate *rec) {
		std::string b(60, '\xcc');
		EXPECT_EQ(60, m->ifstate_info(slot, IFS_INFO(rec), b.data()));
		return b;
	};
	std::string want(60, '\0');
	// Copies the low n bytes of a value, which relies on a little-endian host.
	auto put = [&](size_t off, uint32_t v, size_t n) { memcpy(&want[off], &v, n); };
	put(0, 12, 2);
	put(4, 345, 4);
	put(12, 0x0a0b0c0d, 4);
	put(16, 0x11223344, 4);
	put(20, 0x0708, 2);
	want[22] = 2;
	want[23] = 0x55;
	memcpy(&want[24], "gamma", 5);
	struct ifstate *rec = sa.sa_ifstate;
	EXPECT_EQ(want, summary(&sa.sa_ifstate, rec));
	char line[200] = "";
	m->log(rec, "t", line, sizeof line, 0);
	// 0x0708 is 1800 and 0x0a0b0c0d is 168496141; the line prints both in decimal.
	EXPECT_STREQ("t  SADB: idx 1800 spi  168496141 name gamma direction 2 satype 3\n", line);

	// The client takes both adds: nothing holds the association back.
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	EXPECT_EQ(nullptr, m->get_parent(cl, &sa.sa_ifstate));
	// A null slot is how the methods see an association that no longer exists.
	struct ifstate *gone = nullptr;
	EXPECT_EQ(EINVAL, m->asyncmsg(1, IFS_INFO(rec), nullptr, &gone));
	EXPECT_EQ(EINVAL, m->asyncmsg(2, IFS_INFO(rec), nullptr, &gone));

	// The client has not read this delete yet, so the record is kept and rec can still be used for
	// the summary and the trace line.
	ASSERT_EQ(0, rts_sadb_ifstate_detach(&sa));
	sa.sa_spi = 1; // the association may change or go once detached
	EXPECT_EQ(want, summary(&gone, rec)) << "from the identity saved at the delete";
	m->log(rec, "t", line, sizeof line, 0);
	EXPECT_STREQ("t  SADB: idx 1800 spi  168496141 name gamma direction 2 satype 3\n", line);
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	// The family's record goes as the family's detach lets it go.
	rts_ifstate_selective_del(fam.iff_ifstate, ifstate_all_clients_mask, 1);
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	rts_ifstate_client_close(cl);
}

// Summaries of the module's sampling and monitoring objects: the sampling
// object's bytes with the word at 88 cleared, live and after the delete;
// a monitor's identity with only the entries in use (at most 8) kept,
// also in the copy its delete is built from.
TEST_F(ModFam, SampleAndMonitorSummariesKeepWhatIsInUse)
{
	ifstest::start_library();
	const struct ifstate_methods *sm = rts_ifstate_registry[RTS_SAMPLE_IFSTATE_TYPE].ire_methods;
	const struct ifstate_methods *mm = rts_ifstate_registry[RTS_MONITOR_IFSTATE_TYPE].ire_methods;
	ASSERT_NE(nullptr, sm);
	ASSERT_NE(nullptr, mm);
	// A client that has not taken the deletes keeps the records.
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0, 0,
					     "summ", 0xffff));
	// Closes the client when the test ends, also when a failed ASSERT returns early.
	struct closing {
		void *owner;
		~closing() { rts_ifstate_client_close((struct ifstate_client *)owner); }
	} closer{owner};
	auto take_all = [&] {
		auto *cl = (struct ifstate_client *)owner;
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	};

	rts_sample_obj so{};
	for (size_t i = 0; i < sizeof so.so_bytes; i++)
		so.so_bytes[i] = uint8_t(i + 1);
	ASSERT_EQ(0, rts_sample_ifstate_attach(&so));
	struct ifstate *rec = so.so_ifstate;
	std::vector<uint8_t> want(so.so_bytes, so.so_bytes + sizeof so.so_bytes);
	// The word at 88 is not part of the summary and has to read 0 in both the live and the saved
	// form.
	memset(&want[88], 0, 4);
	std::vector<uint8_t> got(RTS_SAMPLE_OBJ_SIZE);
	ASSERT_EQ(int(got.size()), sm->ifstate_info(&so.so_ifstate, IFS_INFO(rec), got.data()));
	EXPECT_EQ(want, std::vector<uint8_t>(got.begin(), got.begin() + want.size()));
	// With the add read, the client is owed the delete that follows, and that keeps the record
	// readable after the detach.
	take_all();
	ASSERT_EQ(0, rts_sample_ifstate_detach(&so));
	struct ifstate *none = nullptr;
	// Overwrites the live result, so the next check cannot pass on bytes left from the first call.
	std::fill(got.begin(), got.end(), 0xee);
	sm->ifstate_info(&none, IFS_INFO(rec), got.data());
	EXPECT_EQ(want, std::vector<uint8_t>(got.begin(), got.begin() + want.size()))
	    << "the saved copy";

	rts_monitor_obj mo{};
	// Fills the unused entries as well, so that the summary has something to clear there.
	memset(&mo.mo_id, 0x5a, sizeof mo.mo_id);
	mo.mo_id.mi_nentries = 2;
	mo.mo_id.mi_ifd_name_len = 0;
	// Builds the expected identity: the count set to n, and the entries from n on zeroed along
	// with their two values and their byte.
	auto in_use = [](const rts_mon_ident &id, uint32_t n) {
		rts_mon_ident w = id;
		w.mi_nentries = n;
		for (uint32_t i = n; i < RTS_MON_ENTRIES; i++) {
			memset(w.mi_entries[i], 0, 16);
			w.mi_val1[i] = w.mi_val2[i] = 0;
			w.mi_ebyte[i] = 0;
		}
		return std::vector<uint8_t>((uint8_t *)&w, (uint8_t *)&w + sizeof w);
	};
	ASSERT_EQ(0, rts_monitor_ifstate_attach(&mo));
	rec = mo.mo_ifstate;
	got.assign(RTS_MON_IDENT_SIZE, 0xee);
	ASSERT_EQ(int(got.size()), mm->ifstate_info(&mo.mo_ifstate, IFS_INFO(rec), got.data()));
	EXPECT_EQ(in_use(mo.mo_id, 2), got);
	// One more than the identity has room for. The summary reports 8 and keeps the eight entries.
	mo.mo_id.mi_nentries = 9;
	mm->ifstate_info(&mo.mo_ifstate, IFS_INFO(rec), got.data());
	EXPECT_EQ(in_use(mo.mo_id, 8), got) << "at most 8 entries";
	// Changed after the attach, so the check at the end also shows that the saved identity is
	// taken at the detach and not before.
	mo.mo_id.mi_nentries = 3;
	take_all();
	ASSERT_EQ(0, rts_monitor_ifstate_detach(&mo));
	got.assign(RTS_MON_IDENT_SIZE, 0xee);
	mm->ifstate_info(&none, IFS_INFO(rec), got.data());
	EXPECT_EQ(in_use(mo.mo_id, 3), got) << "the saved identity";
}

// The refusals whose check the log names by number.
TEST_F(ModFam, RefusalLogsNameTheirCheck)
{
	routecb_t *rtcb = cb(rts());
	// The number in parentheses is part of the expected text, so renumbering a check in the
	// handler means changing its row here. In the lines for type 42, the three values after it are
	// the request's version, total length and header length.
	const struct {
		Req r;
		const char *line;
	} rows[] = {
	    {{"41 name past the end", 41, 99, 1, 96, 92, {}, {{73, 8}}, 0, EMSGSIZE},
	     "rts_sadbmproc(662): SADB Msg len is not equal to the lengths of the fields combined"},
	    {{"42 element past the end", 42, 99, 1, 68, 68, {{40, 4}}, {}, 0, EMSGSIZE},
	     "rts_pkcsreqmproc(1072): 99, 68, 68"},
	    {{"42 short of its fixed part", 42, 99, 1, 60, 60, {}, {}, 0, EMSGSIZE},
	     "rts_pkcsreqmproc(1042): 99, 60, 60"},
	    {{"42 short header", 42, 99, 1, 80, 60, {}, {}, 0, EINVAL},
	     "rts_pkcsreqmproc(1050): 99, 80, 60"},
	    {{"50 list past the end", 50, 99, 4, 36, 32, {{24, 1}, {26, 8}}, {}, 0, EMSGSIZE},
	     "rts_sadbsmproc(862): SADB Stats Msg len is not equal to the lengths of the fields "
	     "combined"},
	};
	for (const auto &row : rows) {
		// Cleared for each row, so that a line logged by an earlier row cannot satisfy a later
		// one.
		fake::console.clear();
		EXPECT_EQ(row.r.want, send_fixed(rtcb, row.r)) << row.r.what;
		EXPECT_NE(std::string::npos, fake::console.find(row.line)) << row.r.what;
	}
}
