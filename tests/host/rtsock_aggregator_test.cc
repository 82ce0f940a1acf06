// Flow aggregator and services-card messages: the writers against an
// independent encoder (aggr_msg_ref.py), the requests of types 73-78 and
// 53 as a daemon writes them into a routing socket with their errnos, the
// index-table rules, and the replication order of instances.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aggr_msg_ref.h"
#include "fakes.h"
#include "ifstate_fixture.h"
#include "netrtsock/feature/rtsock_aggregator.h"
#include "netrtsock/feature/rtsock_asp.h"
#include "netrtsock/feature/rtsock_collector.h"
#include "rtsock_fixture.h"

#include "fake_uio.h"
// Builds routing-socket messages byte by byte, sends them through a socket and checks the errno,
// any reply and the global tables left behind. The first test feeds stored cases to the message
// writers directly; the others go through fixtures that open a socket and clear the shared tables
// after each test. Further fixtures add a replication client, whose queue is read one message at a
// time, and blobs passed by user address. Many tests run rows in sequence against one state, so a
// row often relies on what earlier rows added, and reordering them changes the expected errnos.
extern "C" void (*fake_copyin_hook)(const void *uaddr, size_t len);

namespace {

// Returns the bytes a writer produced for one case and puts the length function's answer in *len.
// The two must agree, since a caller sizes its buffer by the first and the writer fills it by its
// own count. Kinds 73 to 78, 53 and 54 are message types; 153 and 100 upward pick the delete
// forms.
std::string write_case(const AggrMsgCase &c, uint32_t *len)
{
	// The 64 spare bytes let a writer that runs somewhat past the expected length stay inside the
	// string, so the length check reports it.
	std::string buf(c.len + 64, '\0');
	uint32_t got = 0;
	auto names = [&](char *a, size_t an, int k) { strlcpy(a, c.names[k], an); };
	switch (c.kind) {
	case 73: {
		struct aggr_hist h{};
		h.present = (uint8_t)c.w[0];
		h.agh_id = c.w[1];
		h.agh_word = c.w[2];
		h.agh_nbkt = c.w[3];
		names(h.agh_name, sizeof h.agh_name, 0);
		memcpy(h.agh_bkts, c.data, c.data_len);
		*len = rts_aggr_histmlen(&h);
		got = rts_aggr_histmput(c.op, c.seq, &h, buf.data());
		break;
	}
	case 74: {
		struct aggr_inst i{};
		i.agi_index = c.w[0];
		i.agi_short1 = (uint16_t)c.w[1];
		i.agi_short2 = (uint16_t)c.w[2];
		i.agi_byte1 = (uint8_t)c.w[3];
		i.agi_byte2 = (uint8_t)c.w[4];
		i.agi_list_count = c.w[5];
		// Both list values are set whatever the count in w[5] says, which leaves it to the writer
		// to decide how many to carry.
		i.agi_list[0] = c.w[6];
		i.agi_list[1] = c.w[7];
		names(i.agi_name, sizeof i.agi_name, 0);
		names(i.agi_fspec_name, sizeof i.agi_fspec_name, 1);
		names(i.agi_filter_name, sizeof i.agi_filter_name, 2);
		// The case data is split in two: its first 12 bytes go to agi_extra and the following 768
		// to agi_params, so an instance case needs at least 780 bytes.
		memcpy(i.agi_extra, c.data, 12);
		memcpy(i.agi_params, c.data + 12, 768);
		*len = rts_aggr_instmlen(&i);
		got = rts_aggr_instmput(c.op, c.seq, &i, buf.data());
		break;
	}
	case 75: {
		struct aggr_flt f{};
		f.filter_id = c.w[0];
		names(f.filter_name, sizeof f.filter_name, 0);
		*len = rts_aggr_fltmlen(&f);
		got = rts_aggr_fltmput(c.op, c.seq, &f, buf.data());
		break;
	}
	case 76: {
		struct aggr_flft f{};
		f.present = (uint8_t)c.w[0];
		f.agff_count = c.w[1];
		memcpy(f.agff_entries, c.data, c.data_len);
		*len = rts_aggr_flftmlen(&f);
		got = rts_aggr_flftmput(c.op, c.seq, &f, buf.data());
		break;
	}
	case 77: {
		struct aggr_cfg g{};
		g.pic_id = c.w[0];
		g.agc_word1 = c.w[1];
		g.agc_word2 = c.w[2];
		names(g.pic_name, sizeof g.pic_name, 0);
		*len = rts_aggr_cfgmlen(&g);
		got = rts_aggr_cfgmput(c.op, c.seq, &g, buf.data());
		break;
	}
	// The length comes from the block itself, so the same data pointer goes to both calls and no
	// structure is filled here.
	case 78:
		*len = rts_aggr_inst_statsmlen(c.data);
		got = rts_aggr_inst_statsmput(c.op, c.seq, c.data, buf.data());
		break;
	case 53: {
		struct asp_node n{};
		n.asp_data_len = c.w[0];
		n.asp_attr = (uint16_t)c.w[1];
		n.asp_key1 = (uint16_t)c.w[2];
		n.asp_key2 = (uint16_t)c.w[3];
		n.asp_tag = (uint16_t)c.w[4];
		*len = rts_aspmlen();
		got = rts_aspmput(c.op, c.seq, &n, buf.data());
		break;
	}
	case 153: {
		struct asp_del_ident id{};
		rts_asp_ifstate_fill_del_ident(&id, (uint16_t)c.w[0], (uint16_t)c.w[1],
					       (uint16_t)c.w[2], (uint16_t)c.w[3], nullptr);
		buf.assign(buf.size(), '\x77');   // the delete writes every byte
		*len = rts_aspdelmlen();
		got = rts_aspdelmput(&id, buf.data());
		break;
	}
	case 54:
		// The padding word is cleared; bytes 0-3 and 23 are the buffer's.
		buf.assign(buf.size(), '\x77');
		// These bytes are cleared over the 0x77 fill because the writer leaves them alone and the
		// encoder gives them as zero. In the other places a leftover 0x77 shows a byte the writer
		// skipped.
		memset(&buf[0], 0, 4);
		buf[23] = 0;
		*len = rts_asp_ipsecmlen(c.data_len);
		got = rts_asp_ipsecmput(c.op, c.seq, c.data, c.data_len, buf.data());
		break;
	// Kinds 100 to 104 are the delete forms of histogram, instance, filter, fast filter and
	// configuration. Subtracting 100 indexes both arrays, so they must keep this same order: kind
	// 102 takes entry 2, the filter's functions, from each.
	default: {
		struct aggr_del_ident id{};
		id.key = c.w[0];
		strlcpy(id.name, c.names[0], sizeof id.name);
		static uint32_t (*const lens[])(const aggr_del_ident *) = {
		    rts_aggr_hist_ifstate_mlen, rts_aggr_inst_ifstate_mlen, rts_aggr_flt_ifstate_mlen,
		    rts_aggr_flft_ifstate_mlen, rts_aggr_cfg_ifstate_mlen};
		static uint32_t (*const puts[])(const aggr_del_ident *, void *) = {
		    rts_aggr_hist_ifstate_delmput, rts_aggr_inst_ifstate_delmput,
		    rts_aggr_flt_ifstate_delmput, rts_aggr_flft_ifstate_delmput,
		    rts_aggr_cfg_ifstate_delmput};
		// A nonzero fill, so that a byte the delete writer does not set differs from the encoder's
		// output instead of passing as a zero.
		buf.assign(buf.size(), '\x77');
		*len = lens[c.kind - 100](&id);
		got = puts[c.kind - 100](&id, buf.data());
		break;
	}
	}
	EXPECT_EQ(*len, got);
	// Cut at the writer's own count, so the spare bytes are not compared and a short write shows
	// up as a shorter string.
	return buf.substr(0, got);
}

TEST(AggrWriters, EveryLayoutMatchesTheIndependentEncoder)
{
	for (unsigned i = 0; i < aggr_msg_ncases; i++) {
		const AggrMsgCase &c = aggr_msg_cases[i];
		SCOPED_TRACE(c.name);
		uint32_t len = 0;
		std::string got = write_case(c, &len);
		EXPECT_EQ(c.len, len);
		// The expected bytes are taken with an explicit length because they contain NULs, at which
		// a plain C string would end.
		EXPECT_EQ(std::string((const char *)c.bytes, c.len), got);
	}
}

// Request builders: header, fixed part and the variable part after it.
struct Msg {
	// The message under construction. Offsets given to w32 and w8 count from its start, header
	// included, and values are stored in host byte order.
	std::string b;
	// The buffer has at least 24 bytes even when a smaller fixed part is announced, so the header
	// fields can be written. Msg(77, 4, 20, 100) therefore holds 24 bytes but states a header
	// length of 20, which lets a test send a length the checks must refuse.
	Msg(int type, int op, uint32_t fixed, uint8_t version = 101)
	    : b(fixed < 24 ? 24 : fixed, '\0')
	{
		auto *h = (rts_legacy_hdr *)b.data();
		h->rtm_version = version;
		h->rtm_type = (uint8_t)type;
		h->rtm_op = (uint8_t)op;
		// A recognisable sequence number: replies are expected to carry it back, and broadcasts to
		// listeners are expected not to.
		h->rtm_seq = 0x5151;
		h->rtm_hdrlen = (uint16_t)fixed;
	}
	// Writes into bytes that exist already; it does not grow the message, so off + 4 must lie
	// within it. A message with a 32-byte fixed part needs raw() before w32(32, ...).
	Msg &w32(uint32_t off, uint32_t v)
	{
		memcpy(&b[off], &v, 4);
		return *this;
	}
	Msg &w8(uint32_t off, uint8_t v)
	{
		b[off] = (char)v;
		return *this;
	}
	// A name as the daemon writes it: characters, NUL, zeros to 4.
	Msg &name(const std::string &s)
	{
		// Padding is counted on the whole message, which works because the fixed parts before the
		// names are multiples of 4. "abc" takes 4 bytes with its NUL; "abcd" takes 5 and is padded
		// to 8.
		b += s;
		b += '\0';
		while (b.size() % 4)
			b += '\0';
		return *this;
	}
	// Appends the bytes as they are, with no NUL and no padding, for bucket data, entries and
	// names that are meant to lack their end.
	Msg &raw(const std::string &s)
	{
		b += s;
		return *this;
	}
	// Sets the length field and returns a copy, leaving the builder unchanged. A total of 0 means
	// the size built so far; a larger one pads with zeros and a smaller one cuts. Msg(73, 1,
	// 44).done(40) gives 40 bytes that state length 40 but still a 44-byte fixed part.
	std::string done(uint32_t total = 0)
	{
		std::string r = b;
		uint32_t len = total ? total : (uint32_t)r.size();
		if (r.size() < len)
			r.resize(len, '\0');
		memcpy(&r[8], &len, 4);
		return r.substr(0, len);
	}
};

std::string hist(int op, uint32_t id, const std::string &nm, const std::string &bkts = "",
		 int name_len = -1)
{
	// A name_len of 0 or more replaces the true name length, so a row can announce 200 bytes while
	// carrying 4.
	Msg m(73, op, 44);
	m.w32(32, id).w32(36, 0x1000 + id);
	// The length is one byte and counts the NUL. A 255-character name would give 256, which wraps
	// to 0 and is refused, so such a test passes 255 explicitly.
	m.w8(40, (uint8_t)(name_len >= 0 ? name_len : (int)nm.size() + 1));
	m.w8(41, (uint8_t)bkts.size());
	return m.name(nm).raw(bkts).done();
}

std::string inst(int op, uint32_t index, const std::string &nm, uint32_t list_count = 2,
		 const std::string &fspec = "fs2", const std::string &flt = "flt")
{
	// The three names follow the 848-byte fixed part in the order of their length words at 836,
	// 840 and 844. Each length counts the NUL but not the padding.
	Msg m(74, op, 848);
	m.w32(32, index);
	m.w32(40, 0xbbbbaaaa).w8(44, 0x11).w8(45, 0x22);
	// Counting patterns rather than one repeated byte, so that a field copied to the wrong place
	// shows in the read-back comparison.
	for (int i = 0; i < 12; i++)
		m.w8(48 + i, (uint8_t)(0xe0 + i));
	for (int i = 0; i < 768; i++)
		m.w8(60 + i, (uint8_t)(i * 3));
	// The values 7 and 9 are written even for a count of 1 or 3; the tests use this to see that a
	// value beyond the count is not stored.
	m.w32(828, list_count).w8(832, 7).w8(833, 9);
	m.w32(836, (uint32_t)nm.size() + 1);
	m.w32(840, (uint32_t)fspec.size() + 1);
	m.w32(844, (uint32_t)flt.size() + 1);
	return m.name(nm).name(fspec).name(flt).done();
}

std::string flt(int op, uint32_t id, const std::string &nm, const std::string &data = "")
{
	Msg m(75, op, 44);
	// The data length is stated separately from the name's, and the data begins after the padded
	// name.
	m.w32(32, id).w32(36, (uint32_t)nm.size() + 1).w32(40, (uint32_t)data.size());
	return m.name(nm).raw(data).done();
}

std::string flft(int op, uint32_t count, uint32_t carried)
{
	// The announced count and the entries really carried are separate arguments. flft(1, 4, 3)
	// announces 64 bytes of entries but carries 48, which must give EMSGSIZE.
	Msg m(76, op, 36);
	m.w32(32, count);
	std::string e(16 * carried, '\0');
	for (size_t i = 0; i < e.size(); i++)
		e[i] = (char)(i + 1);
	return m.raw(e).done();
}

std::string cfg(int op, uint32_t pic, const std::string &nm)
{
	// The requester chooses the configuration's index at offset 32; filters and instances are
	// given theirs and refuse an add that names one.
	Msg m(77, op, 48);
	m.w32(32, pic).w32(36, 0x77).w32(40, 0x88).w32(44, (uint32_t)nm.size() + 1);
	return m.name(nm).done();
}

std::string stats(int op, uint32_t flags, uint32_t index, const std::string &nm = "")
{
	Msg m(78, op, 44, 99);
	// A name length of 0 makes the request look the instance up by index. Bit 0 of the flags asks
	// for the statistics, and without it the request returns 0 at once.
	m.w32(24, flags).w32(28, index).w32(32, nm.empty() ? 0 : (uint32_t)nm.size() + 1);
	if (!nm.empty())
		m.name(nm);
	return m.done();
}

uint32_t word(const std::string &m, size_t off)
{
	uint32_t v = 0;
	// An offset past the end gives 0 instead of reading outside the string, so a reply that is too
	// short fails its comparison.
	if (off + 4 <= m.size())
		memcpy(&v, m.data() + off, 4);
	return v;
}

// Puts the aggregator's global state back to its start. Each object's replication record is
// detached before the object is freed or marked absent, so no record is left attached to an object
// that is gone.
void aggr_reset()
{
	// Histograms live in a fixed table, so they are marked absent rather than freed.
	for (auto &h : aggr_hist_table) {
		if (h.ifstate != nullptr)
			rts_aggr_hist_ifstate_detach(&h);
		h.present = 0;
	}
	if (aggr_flft_params.ifstate != nullptr)
		rts_aggr_flft_ifstate_detach(&aggr_flft_params);
	aggr_flft_params.present = 0;
	// Pointers to the table pointers, so that the loop can both compare them to tell the object
	// kinds apart and set them to null at the end.
	struct itable32 **tables[] = {&aggr_inst_table, &aggr_flt_table, &aggr_cfg_table};
	for (auto **t : tables) {
		// A table is still null when the test added nothing that creates it.
		if (*t == nullptr)
			continue;
		uint32_t key = 0, at = 0;
		std::vector<uint32_t> keys;
		// Index 0 is a valid index, but the walk below starts from key 0 and moves on to later
		// ones, so it is looked up on its own.
		if (itable32_lookup(*t, 0) != nullptr)
			keys.push_back(0);
		// The keys are collected first because removing entries during the walk would change the
		// table under it. Each key found becomes the start of the next step.
		while (itable32_getnext(*t, &key, &at, ITABLE_WALK_ALL) != nullptr)
			keys.push_back(key = at);
		for (uint32_t k : keys) {
			void *o = itable32_lookup(*t, k);
			// The table holds untyped pointers, so the table being emptied decides the cast and
			// the matching detach function.
			if (*t == aggr_inst_table) {
				if (((aggr_inst *)o)->ifstate)
					rts_aggr_inst_ifstate_detach((aggr_inst *)o);
			} else if (*t == aggr_flt_table) {
				if (((aggr_flt *)o)->ifstate)
					rts_aggr_flt_ifstate_detach((aggr_flt *)o);
			} else if (((aggr_cfg *)o)->ifstate) {
				rts_aggr_cfg_ifstate_detach((aggr_cfg *)o);
			}
			// The entry leaves the table before its memory is freed, so the table does not hold a
			// dangling pointer.
			itable32_remove(*t, k);
			free(o, M_AGGREGATOR);
		}
		itable32_destroy(*t);
		*t = nullptr;
	}
	// Cleared together with the tables; otherwise the next test would find the flag set while the
	// table pointers are null.
	aggr_state_initialized = 0;
}

// Base fixture for requests: starts the replication library, opens the socket the requests go
// through and clears the aggregator's state afterwards.
class AggrRequests : public rtstest::RtsTest {
protected:
	struct socket *so = nullptr;
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
		so = rts();
		auto *cb = (routecb_t *)so->so_pcb;
		// The permissions are set directly in the socket's control block, before any request is
		// sent.
		cb->rtcb_slave_perms = 15;
		cb->rtcb_master_perms = 63;
	}
	void TearDown() override
	{
		// The objects are cleared before the base class is torn down, because detaching still
		// works on replication records.
		aggr_reset();
		RtsTest::TearDown();
	}
	int req(const std::string &m) { return send(so, m); }
	// A request whose reply is read back; "" when none came.
	std::string ask(const std::string &m, int *err)
	{
		*err = req(m);
		// Takes one record and leaves any others queued. An empty result means no reply came,
		// which is different from a failed request: *err tells that.
		return records(so) ? record(so) : "";
	}
};

// The family's checks and each object's operations, in order, with their
// errnos and read replies.
TEST_F(AggrRequests, RequestsGiveTheirErrnos)
{
	// Twenty bytes are two whole 8-byte buckets and 4 bytes over. The rows expect a read to carry
	// 16, while the checks after the loop find all 20 stored and a count of 2.
	std::string bkt20(20, '\x5c');
	// The rows share one state: "added again" gives EEXIST because of the row before it, and "read
	// next after 5" finds 9 because both configurations exist by then.
	struct Row {
		const char *what;
		std::string msg;
		int err;
		uint32_t reply;   // read replies: their length
	} rows[] = {
	    {"absent histogram read: its index only", hist(4, 1, "h"), 0, 44},
	    {"read-next past histogram 1", hist(5, 1, "h"), EINVAL, 0},
	    {"histogram 2", hist(1, 2, "h"), EINVAL, 0},
	    {"histogram name length 0", hist(1, 0, "h", "", 0), EINVAL, 0},
	    {"histogram added, 20 bucket bytes", hist(1, 0, "hist0", bkt20), 0, 0},
	    {"added again", hist(1, 0, "hist0"), EEXIST, 0},
	    {"read: 16 bucket bytes carried", hist(4, 0, "x"), 0, 44 + 8 + 16},
	    {"read-next from 0: absent 1", hist(5, 0, "x"), 0, 44},
	    {"change absent 1", hist(2, 1, "x"), EINVAL, 0},
	    {"buckets past the message",
	     Msg(73, 1, 44).w32(32, 1).w8(40, 2).w8(41, 16).name("h").raw(std::string(8, 'b')).done(),
	     EMSGSIZE, 0},
	    {"name past the message", hist(1, 1, "h", "", 200), EMSGSIZE, 0},
	    {"filter add with an index", flt(1, 3, "f"), EINVAL, 0},
	    {"filter data past the message",
	     Msg(75, 1, 44).w32(36, 2).w32(40, 8).name("f").raw("dd").done(), EMSGSIZE, 0},
	    {"filter added (data not kept)", flt(1, 0, "flt-a", "data"), 0, 0},
	    {"filter name length 0 on delete of absent", Msg(75, 3, 44).w32(32, 77).done(), EINVAL, 0},
	    {"instance list count 3", inst(1, 0, "i", 3), EINVAL, 0},
	    {"instance name past the message",
	     Msg(74, 1, 848).w32(836, 100).w32(840, 4).w32(844, 4).name("inst").done(), EMSGSIZE, 0},
	    {"instance added", inst(1, 0, "inst-a"), 0, 0},
	    {"instance add with an index", inst(1, 5, "x"), EINVAL, 0},
	    {"read the next instance after the last", inst(5, 99, "x"), EINVAL, 0},
	    {"change of a missing instance", inst(2, 99, "x"), EINVAL, 0},
	    {"fast filter 33 entries", flft(1, 33, 33), EINVAL, 0},
	    {"fast filter entries past the message", flft(1, 4, 3), EMSGSIZE, 0},
	    {"fast filter read while absent", flft(4, 0, 0), EINVAL, 0},
	    {"fast filter added, 32 entries", flft(1, 32, 32), 0, 0},
	    {"fast filter read", flft(4, 0, 0), 0, 36 + 512},
	    {"fast filter get-next", flft(5, 0, 0), EOPNOTSUPP, 0},
	    {"configuration at 5", cfg(1, 5, "pic-5"), 0, 0},
	    {"configuration at 5 again", cfg(1, 5, "pic-5"), EEXIST, 0},
	    {"configuration at 9", cfg(1, 9, "pic-9"), 0, 0},
	    {"read next after 5 skips free indexes", cfg(5, 5, "x"), 0, 48 + 8},
	    {"read next after 9", cfg(5, 9, "x"), EINVAL, 0},
	    {"configuration past the largest index", cfg(1, 0xffffffffu, "top"), EINVAL, 0},
	    {"configuration name length 0", Msg(77, 1, 48).w32(32, 3).done(), EINVAL, 0},
	    {"configuration op 8", cfg(8, 3, "x"), EOPNOTSUPP, 0},
	    {"current version shorter than its fixed part", Msg(73, 1, 44).done(40), EMSGSIZE, 0},
	    {"fixed part below 24", Msg(77, 4, 20, 100).done(48), EINVAL, 0},
	    {"older version, short: the rest reads as zero", Msg(77, 4, 24, 100).done(28), EINVAL, 0},
	    {"histogram op 7", hist(7, 0, "h"), EOPNOTSUPP, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		// A reply length of 0 stands for no reply. The length is checked against both the record
		// and its own length field.
		if (r.reply != 0) {
			std::string got = record(so);
			ASSERT_EQ(r.reply, got.size());
			EXPECT_EQ(r.reply, word(got, 8));
			EXPECT_EQ(0x5151u, word(got, 12));
		}
		// Checked after every row, so an unexpected reply is blamed on the request that caused it
		// and does not shift the ones after it.
		EXPECT_EQ(0, records(so));
	}
	EXPECT_EQ(2u, aggr_hist_table[0].agh_nbkt);
	EXPECT_EQ(std::string(20, '\x5c'), std::string((char *)aggr_hist_table[0].agh_bkts, 20));
	// Histogram 1 was named in several refused requests and must not have been left half added.
	EXPECT_EQ(0, aggr_hist_table[1].present);
}

// Op 8 answers with the new instance (its index); op 1 with the result
// only; op 9 with the changed one; deletes free the index for the next add.
TEST_F(AggrRequests, AddAndReturnTellsTheIndex)
{
	int err = 0;
	EXPECT_EQ("", ask(inst(1, 0, "first"), &err));
	EXPECT_EQ(0, err);
	std::string r = ask(inst(8, 0, "second"), &err);
	ASSERT_EQ(0, err);
	// The names take their padded sizes: "second" needs 7 bytes and takes 8, while "fs2" and "flt"
	// take 4 each.
	ASSERT_EQ(848u + 8 + 4 + 4, r.size());
	uint32_t idx = word(r, 32);
	auto *a = (aggr_inst *)itable32_lookup(aggr_inst_table, idx);
	ASSERT_NE(nullptr, a);
	EXPECT_STREQ("second", a->agi_name);
	EXPECT_EQ(std::string("second\0\0", 8), r.substr(848, 8));
	EXPECT_EQ(2u, word(r, 828));
	EXPECT_EQ(7, r[832]);
	EXPECT_EQ(9, r[833]);
	// The request names the filter "flt", but the instance's filter index stays 0, since no
	// request field sets it.
	EXPECT_EQ(0u, a->agi_filter_id);
	// Changed and answered: same index.
	r = ask(inst(9, idx, "second-b", 1), &err);
	EXPECT_EQ(0, err);
	EXPECT_EQ(idx, word(r, 32));
	EXPECT_EQ(1u, word(r, 828));
	// The request still carried 9 in this byte; with a count of 1 it is dropped and reads back as
	// 0.
	EXPECT_EQ(0, r[833]) << "one list value only";
	// Packed allocation: the lowest free index is given again.
	uint32_t first = idx - 1;
	auto *f = (aggr_inst *)itable32_lookup(aggr_inst_table, first);
	ASSERT_NE(nullptr, f);
	EXPECT_STREQ("first", f->agi_name);
	EXPECT_EQ(0, req(inst(3, first, "x")));
	r = ask(inst(8, 0, "third"), &err);
	EXPECT_EQ(first, word(r, 32));
	// A name of 255 characters fills its padded field to 256 bytes; a
	// longer one is cut there.
	r = ask(inst(8, 0, std::string(300, 'n')), &err);
	EXPECT_EQ(0, err);
	EXPECT_EQ(848u + 256 + 4 + 4, r.size());
	// The 300-character name is kept as 255 characters and a NUL, so the reply states 256 rather
	// than the 301 that was sent.
	EXPECT_EQ(256u, word(r, 836));
}

// What an instance and a configuration are given comes back in a read,
// byte for byte past the index: every field of the fixed part and the names.
TEST_F(AggrRequests, ReadBackCarriesEveryFieldGiven)
{
	int err = 0;
	std::string add = inst(8, 0, "alpha");
	std::string r = ask(add, &err);
	ASSERT_EQ(0, err);
	ASSERT_EQ(add.size(), r.size());
	uint32_t idx = word(r, 32);
	r = ask(inst(4, idx, "alpha"), &err);
	ASSERT_EQ(0, err);
	ASSERT_EQ(add.size(), r.size());
	// The comparison starts at 36, past the header and the index word at 32: the add carried 0
	// there, and the reply carries the index that was given.
	EXPECT_EQ(add.substr(36), r.substr(36));
	EXPECT_EQ(4, r[6]);
	// A count of one keeps one value: the second is not stored.
	ASSERT_EQ(0, req(inst(2, idx, "alpha", 1)));
	auto *a = (aggr_inst *)itable32_lookup(aggr_inst_table, idx);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(7u, a->agi_list[0]);
	EXPECT_EQ(0u, a->agi_list[1]);

	std::string c = cfg(1, 5, "pic-5");
	ASSERT_EQ(0, req(c));
	r = ask(cfg(4, 5, "pic-5"), &err);
	ASSERT_EQ(0, err);
	ASSERT_EQ(c.size(), r.size());
	// A configuration's index is chosen by the request, so here the comparison can include the
	// word at 32.
	EXPECT_EQ(c.substr(32), r.substr(32));
}

// The header checks in their order: the current version's fixed part
// before the length field's, the length field against the total, and an
// older version held only to a 24-byte fixed part.
TEST_F(AggrRequests, HeaderChecksInTheirOrder)
{
	// Gives the last read-next row something to find. That message ends at byte 24, so its index
	// reads as 0 and the next configuration after 0 is 5.
	ASSERT_EQ(0, req(cfg(1, 5, "pic-5")));
	struct Row {
		const char *what;
		std::string msg;
		int err;
		uint32_t reply;
	} rows[] = {
	    {"current version, 24-byte fixed part, shorter than 48", Msg(77, 4, 24).done(40),
	     EMSGSIZE, 0},
	    {"current version, fixed part 32",
	     Msg(77, 4, 32).raw(std::string(16, 0)).w32(32, 5).done(), EINVAL, 0},
	    {"older version, shorter than its fixed-part length", Msg(77, 4, 48, 100).done(40),
	     EMSGSIZE, 0},
	    {"older version, fixed part 23", Msg(77, 5, 23, 100).done(24), EINVAL, 0},
	    {"older version, fixed part 24: the next configuration", Msg(77, 5, 24, 100).done(24), 0,
	     48 + 8},
	    {"one bucket byte past the message",
	     Msg(73, 1, 44).w32(32, 1).w8(40, 2).w8(41, 1).name("h").done(), EMSGSIZE, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		if (r.reply != 0) {
			std::string got = record(so);
			ASSERT_EQ(r.reply, got.size());
			EXPECT_EQ(5u, word(got, 32));
		}
		EXPECT_EQ(0, records(so));
	}
	// The row with one bucket byte too many must be refused before the histogram is marked
	// present.
	EXPECT_EQ(0, aggr_hist_table[1].present);
}

// The fast filter through its operations, with the entries each read
// carries; deletes and changes of what is absent, and ops a kind lacks.
TEST_F(AggrRequests, OperationsOnPresentAndAbsentObjects)
{
	// The add, change and delete rows of the fast filter build on each other, and the expected
	// entries are cut from a request built with the same counts.
	struct Row {
		const char *what;
		std::string msg;
		int err;
		std::string entries;   // a read's bytes after its fixed part
		bool read;
	} rows[] = {
	    {"fast filter change while absent", flft(2, 1, 1), EINVAL, "", false},
	    {"fast filter delete while absent", flft(3, 0, 0), EINVAL, "", false},
	    {"fast filter added, two entries", flft(1, 2, 2), 0, "", false},
	    {"fast filter added again", flft(1, 2, 2), EEXIST, "", false},
	    {"fast filter read", flft(4, 0, 0), 0, flft(1, 2, 2).substr(36), true},
	    {"fast filter changed to three", flft(2, 3, 3), 0, "", false},
	    {"fast filter read again", flft(4, 0, 0), 0, flft(2, 3, 3).substr(36), true},
	    {"fast filter deleted", flft(3, 0, 0), 0, "", false},
	    {"fast filter read after its delete", flft(4, 0, 0), EINVAL, "", false},
	    {"histogram delete while absent", hist(3, 1, "h"), EINVAL, "", false},
	    {"instance op 6", inst(6, 0, "i"), EOPNOTSUPP, "", false},
	    {"filter op 7", flt(7, 0, "f"), EOPNOTSUPP, "", false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		if (r.read) {
			std::string got = record(so);
			ASSERT_EQ(36 + r.entries.size(), got.size());
			EXPECT_EQ(r.entries, got.substr(36));
			// Each entry has 16 bytes, so the count word must match the bytes carried: three
			// entries are 48 bytes.
			EXPECT_EQ(r.entries.size() / 16, word(got, 32));
		}
		EXPECT_EQ(0, records(so));
	}
	EXPECT_EQ(0, aggr_flft_params.present);
}

// A filter or configuration request without a name is refused when it
// would add or change the object (ops 1, 2, 8 and 9), and served when it
// only reads.
TEST_F(AggrRequests, NamelessRequestsOnlyRead)
{
	int err = 0;
	// Op 8 is used so that the reply tells the filter's index, which the rows below need for
	// change and read.
	std::string r = ask(flt(8, 0, "f1"), &err);
	ASSERT_EQ(0, err);
	uint32_t id = word(r, 32);
	ASSERT_EQ(0, req(cfg(1, 7, "p7")));
	struct Row { int type, op; uint32_t key; int err; bool reply; } rows[] = {
	    {75, 1, 0, EINVAL, false},  {75, 8, 0, EINVAL, false}, {75, 2, id, EINVAL, false},
	    {75, 9, id, EINVAL, false}, {75, 4, id, 0, true},      {77, 1, 8, EINVAL, false},
	    {77, 2, 7, EINVAL, false},  {77, 4, 7, 0, true},
	};
	for (auto &w : rows) {
		SCOPED_TRACE(testing::Message() << "type " << w.type << " op " << w.op);
		// Nothing but the key is filled in, so the name length reads as 0. The fixed part is 44
		// bytes for a filter and 48 for a configuration.
		EXPECT_EQ(w.err, req(Msg(w.type, w.op, w.type == 75 ? 44 : 48).w32(32, w.key).done()));
		if (w.reply)
			EXPECT_NE(std::string::npos, record(so).find(w.type == 75 ? "f1" : "p7"));
		EXPECT_EQ(0, records(so));
	}
	// The refused changes must have left the old name in place, and the refused add must not have
	// created configuration 8.
	auto *f = (aggr_flt *)itable32_lookup(aggr_flt_table, id);
	ASSERT_NE(nullptr, f);
	EXPECT_STREQ("f1", f->filter_name);
	EXPECT_EQ(nullptr, itable32_lookup(aggr_cfg_table, 8));
}

// Every name an instance request announces must be given, and every name
// of an instance, filter or configuration must end inside the request.
TEST_F(AggrRequests, NamesGivenAndInsideTheRequest)
{
	// Twelve bytes hold three 4-byte names. With lengths 4, 4 and 8 the third starts at byte 8 of
	// the twelve and runs 4 bytes past the end, so it must give EMSGSIZE.
	auto inst_lens = [](uint32_t a, uint32_t b, uint32_t c) {
		Msg m(74, 1, 848);
		return m.w32(836, a).w32(840, b).w32(844, c).raw(std::string(12, 'n')).done();
	};
	struct Row { const char *what; std::string msg; int err; } rows[] = {
	    {"instance without a name", inst_lens(0, 4, 4), EINVAL},
	    {"instance without an fspec name", inst_lens(4, 0, 4), EINVAL},
	    {"instance without a filter name", inst_lens(4, 4, 0), EINVAL},
	    {"instance filter name past the message", inst_lens(4, 4, 8), EMSGSIZE},
	    {"filter name past the message", Msg(75, 1, 44).w32(36, 8).name("f").done(), EMSGSIZE},
	    {"configuration name past the message",
	     Msg(77, 1, 48).w32(32, 2).w32(44, 8).name("p").done(), EMSGSIZE},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
	}
}

// Names sit at their padded places (characters, NUL, zeros to 4): what
// follows them is found whatever their length, and each new name replaces
// the whole of the last one. A length field past the room, without a NUL
// inside it, is cut at the room less one.
TEST_F(AggrRequests, NamesAtTheirPaddedPlaces)
{
	const std::string bkts = "BKTS1234";
	// Ordered from longest to shortest, so a tail left from the previous name would show in the
	// comparison. "abcd" takes 8 bytes and puts the buckets at offset 52; the shorter names put
	// them at 48.
	for (const char *nm : {"abcd", "abc", "ab", "a"}) {
		SCOPED_TRACE(nm);
		ASSERT_EQ(0, req(hist(1, 1, nm, bkts)));
		EXPECT_STREQ(nm, aggr_hist_table[1].agh_name);
		EXPECT_EQ(bkts, std::string((char *)aggr_hist_table[1].agh_bkts, 8));
		// The histogram is deleted on each pass, since the next add of index 1 would otherwise
		// give EEXIST.
		ASSERT_EQ(0, req(hist(3, 1, "x")));
	}
	// The first name fills its 256 bytes without a NUL. It is stored as 255 characters, yet the
	// next name must still be looked for 256 bytes on, at offset 1104.
	Msg m(74, 8, 848);
	m.w32(836, 256).w32(840, 4).w32(844, 4);
	std::string body = m.raw(std::string(256, 'n')).name("fs2").name("flt").done();
	int err = 0;
	std::string r = ask(body, &err);
	ASSERT_EQ(0, err);
	auto *a = (aggr_inst *)itable32_lookup(aggr_inst_table, word(r, 32));
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(255u, strnlen(a->agi_name, sizeof(a->agi_name)));
	EXPECT_STREQ("fs2", a->agi_fspec_name);
	EXPECT_STREQ("flt", a->agi_filter_name);
}

// Filters: a read returns the name and no data, whatever the add carried.
TEST_F(AggrRequests, FilterKeepsNoData)
{
	int err = 0;
	std::string r = ask(Msg(75, 8, 44).w32(36, 4).w32(40, 8).name("flt").raw("DATADATA").done(),
			    &err);
	ASSERT_EQ(44u + 4, r.size());
	uint32_t id = word(r, 32);
	r = ask(flt(4, id, "ignored"), &err);
	EXPECT_EQ(0, err);
	ASSERT_EQ(48u, r.size());
	// The data length reads as 0 although 8 bytes came with the add, so the read reply is 44 bytes
	// and the 4-byte name.
	EXPECT_EQ(0u, word(r, 40));
	EXPECT_EQ(std::string("flt\0", 4), r.substr(44));
}

// The replication trace log describes a record while its add is queued:
// a new filter's by its own name (it was read as a histogram, past the end
// of the filter, before its kind was set).
TEST_F(AggrRequests, TraceLogNamesANewFilter)
{
	// Logging is on around this one add, so the records walked below come from it.
	rts_ifstate_log_set(4);
	int err = 0;
	ask(Msg(75, 8, 44).w32(36, 4).w32(40, 8).name("flt").raw("DATADATA").done(), &err);
	rts_ifstate_log_set(0);
	EXPECT_EQ(0, err);
	bool named = false;
	for (struct rts_ifstate_tracerec *r = rts_ifstate_tracerec_head.tl_first, *n; r != nullptr;
	     r = n) {
		// The next pointer is saved before the record is freed at the end of the pass.
		n = r->tr_next;
		// The name follows a 16-byte head, so a record needs 20 bytes before the 4 bytes of "flt"
		// and its NUL can be compared. Any matching record is enough.
		named |= r->tr_len >= 20 && memcmp(r->tr_info + 16, "flt", 4) == 0;
		free(r, M_IFSTATE_TRACEREC);
	}
	// All records were freed above, so the list head is made empty again, with its tail pointing
	// back at its first pointer; otherwise the next use would follow freed memory.
	rts_ifstate_tracerec_head = {nullptr, &rts_ifstate_tracerec_head.tl_first, 0};
	EXPECT_TRUE(named);
}

// An ordinary user's writes are refused; reads are served.
TEST_F(AggrRequests, OrdinaryUsersOnlyRead)
{
	// This socket belongs to an ordinary user, while the fixture's own socket has write
	// permission.
	struct socket *user = rts(false);
	EXPECT_EQ(EPERM, send(user, hist(1, 0, "h")));
	EXPECT_EQ(EPERM, send(user, cfg(1, 1, "p")));
	EXPECT_EQ(0, send(user, hist(4, 0, "h")));
	EXPECT_EQ(44u, record(user).size());
}

// Statistics: the instance is found by name, index or as the next one,
// and the query refused; bit 0 clear asks for nothing.
// The statistics request's header checks in their order, an older version
// held only to 24 bytes, and a name longer than an instance name found by
// its first 255 characters, as the instance keeps it.
TEST_F(AggrRequests, StatisticsHeaderChecksAndLongNames)
{
	// The 300-character name is stored as its first 255 characters, so the last row must find it
	// by the same cut.
	int err = 0;
	ask(inst(8, 0, std::string(300, 'n')), &err);
	ASSERT_EQ(0, err);
	// The row with an older version and a 24-byte fixed part succeeds because its message ends
	// before the flags word. The flags read as zero, and with bit 0 clear nothing is asked for.
	struct Row { const char *what; std::string msg; int err; } rows[] = {
	    {"current version, 24-byte fixed part, shorter than 44", Msg(78, 4, 24, 99).done(40),
	     EMSGSIZE},
	    {"older version, fixed part 23", Msg(78, 4, 23, 98).done(24), EINVAL},
	    {"older version, fixed part 24", Msg(78, 4, 24, 98).done(24), 0},
	    {"a 300-character name", stats(4, 1, 0, std::string(300, 'n')), EOPNOTSUPP},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		EXPECT_EQ(0, records(so));
	}
}

TEST_F(AggrRequests, StatisticsFindTheInstanceAndRefuse)
{
	// Nothing has been added yet in this test, so the lookup must cope with tables that do not
	// exist.
	EXPECT_EQ(EINVAL, req(stats(4, 1, 0, "inst-a"))) << "no tables yet";
	int err = 0;
	std::string r = ask(inst(8, 0, "inst-a"), &err);
	uint32_t idx = word(r, 32);
	r = ask(inst(8, 0, "inst-b"), &err);
	uint32_t last = word(r, 32);
	// The rows use last + 1 as an unused index and rely on the two instances being neighbours for
	// the read-next cases.
	ASSERT_EQ(idx + 1, last);
	struct Row {
		const char *what;
		std::string msg;
		int err;
	} rows[] = {
	    {"by name, the first index", stats(4, 1, 0, "inst-a"), EOPNOTSUPP},
	    {"by name, a later index", stats(4, 1, 0, "inst-b"), EOPNOTSUPP},
	    {"unknown name", stats(4, 1, 0, "nobody"), EINVAL},
	    {"bit 0 clear", stats(4, 0, 0, "nobody"), 0},
	    {"by index", stats(4, 1, idx), EOPNOTSUPP},
	    {"missing index", stats(4, 1, last + 1), EINVAL},
	    {"next after the first", stats(5, 1, idx), EOPNOTSUPP},
	    {"next after the last", stats(5, 1, last), EINVAL},
	    {"other op", stats(1, 1, 0), EOPNOTSUPP},
	    {"name past the message", Msg(78, 4, 44, 99).w32(24, 1).w32(32, 9).done(48), EMSGSIZE},
	    {"short", Msg(78, 4, 44, 99).done(40), EMSGSIZE},
	    {"fixed part 40", Msg(78, 4, 40, 99).done(44), EINVAL},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		// Cleared for each row, so that the log line looked for belongs to this request.
		fake::console.clear();
		EXPECT_EQ(row.err, req(row.msg));
		EXPECT_EQ(0, records(so));
		// Two things give EOPNOTSUPP: a found instance, which is logged, and an op the type lacks,
		// which is not. Byte 6 is the op, so the row with op 1 is expected to leave no log line.
		EXPECT_EQ(row.err == EOPNOTSUPP && row.msg[6] != 1,
			  fake::console.find("rts_inst_stats(): stats query returning error 45") !=
			      std::string::npos)
		    << "a found instance is logged";
	}
}

// The driver's answer goes to the asking socket alone, over the request;
// without room it is dropped.
TEST_F(AggrRequests, StatisticsReplyReachesTheAskingSocket)
{
	uint8_t block[800];
	for (int i = 0; i < 800; i++)
		block[i] = (uint8_t)i;
	// The two names sit inside the 800-byte block: 256 bytes from 484 reach 740, and 60 bytes from
	// there reach 800.
	strlcpy((char *)block + 484, "inst-a", 256);
	strlcpy((char *)block + 740, "ms-0/0/0", 60);
	std::string q = stats(4, 1, 3);
	struct mbuf *m = rts_getbuf((uint32_t)q.size(), nullptr, M_WAITOK);
	m_copyback(m, 0, (int)q.size(), q.data());
	aggr_inst_stats_reply(so, m, block);
	std::string r = record(so);
	// The reply is the 44-byte fixed part, "inst-a" padded to 8, "ms-0/0/0" padded to 12, then the
	// block, which therefore starts at offset 64. The lengths stated at 32 and 36 are the unpadded
	// 7 and 9.
	ASSERT_EQ(44u + 8 + 12 + 800, r.size());
	EXPECT_EQ(0x5151u, word(r, 12));
	EXPECT_EQ(4, r[6]);
	EXPECT_EQ(7u, word(r, 32));
	EXPECT_EQ(9u, word(r, 36));
	EXPECT_EQ(800u, word(r, 40));
	EXPECT_EQ(0, memcmp(r.data() + 64, block, 800));
	// A full socket drops the answer.
	u_int hiwat = so->so_rcv.sb_hiwat;
	// A limit of 100 bytes is less than the 864-byte answer needs. The old limit is put back
	// before the fixture uses the socket again.
	so->so_rcv.sb_hiwat = 100;
	// A new request buffer is needed, since the first call turned the earlier one into its reply.
	m = rts_getbuf((uint32_t)q.size(), nullptr, M_WAITOK);
	m_copyback(m, 0, (int)q.size(), q.data());
	aggr_inst_stats_reply(so, m, block);
	EXPECT_EQ(0, records(so));
	so->so_rcv.sb_hiwat = hiwat;
	// With no socket and no request the call must simply return.
	aggr_inst_stats_reply(nullptr, nullptr, block);
}

// A listener on list 33 enters the five reporters and hears every kind's
// add, change and delete as its message; closing it removes them.
TEST_F(AggrRequests, ListenersHearEveryKind)
{
	struct socket *l = rts();
	// Opening the listener is what makes the reporters count it; two of the counts are checked
	// here and two after the close.
	ASSERT_EQ(0, listen(l, 1ULL << 33 | RTS_LISTEN_OWN));
	EXPECT_EQ(1u, rts_aggr_hist_listeners);
	EXPECT_EQ(1u, rts_aggr_cfg_listeners);
	struct Row {
		const char *what;
		std::string msg;
		uint32_t type, op, len;
	} rows[] = {
	    {"histogram add", hist(1, 0, "h0"), 73, 1, 48},
	    {"histogram change", hist(2, 0, "h0", std::string(16, 2)), 73, 2, 64},
	    {"instance add", inst(1, 0, "i"), 74, 1, 848 + 4 + 4 + 4},
	    {"filter add", flt(1, 0, "f"), 75, 1, 48},
	    {"fast filter add", flft(1, 1, 1), 76, 1, 52},
	    {"configuration add", cfg(1, 2, "p"), 77, 1, 52},
	    {"configuration delete: the whole object", cfg(3, 2, "x"), 77, 3, 52},
	    {"fast filter delete", flft(3, 0, 0), 76, 3, 52},
	    {"histogram delete", hist(3, 0, "x"), 73, 3, 64},
	};
	// Each row must produce exactly one message. The histogram delete is 64 bytes, since it
	// carries the 16 bucket bytes given by the earlier change: 44, 4 for the name and 16.
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(0, req(r.msg));
		std::string m = record(l);
		ASSERT_EQ(r.len, m.size());
		EXPECT_EQ(r.type, (uint8_t)m[5]);
		EXPECT_EQ(r.op, (uint8_t)m[6]);
		EXPECT_EQ(0u, word(m, 12) == 0x5151u ? 1u : 0u) << "broadcasts carry no request's sequence";
		EXPECT_EQ(0, records(l));
	}
	close(l);
	EXPECT_EQ(0u, rts_aggr_hist_listeners);
	EXPECT_EQ(0u, rts_aggr_inst_listeners);
}

// --- Replication ------------------------------------------------------------------------

class AggrIfs : public AggrRequests {
protected:
	// The replication client's socket, separate from the one that sends requests, so its queue
	// holds nothing but replicated changes.
	struct socket *ifs = nullptr;
	void SetUp() override
	{
		AggrRequests::SetUp();
		ifs = rts();
		ifs->so_options |= SO_RTS_ASYNC;
		auto *cb = (routecb_t *)ifs->so_pcb;
		// The mode is set before the client is opened. The client takes the aggregator's records
		// and the collector's together, which the ordering tests need because instances wait for
		// both.
		cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		EXPECT_EQ(0, rts_ifstate_client_open(
				 &cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
				 1ULL << RTS_AGGR_IFSTATE_TYPE | 1ULL << RTS_CP_IFSTATE_TYPE, 0, 0, 0, 0,
				 "aggd", 0xffff));
	}
	// Collector records are detached before their sets are deleted, and all of this comes before
	// the base teardown, which clears the aggregator's objects.
	void TearDown() override
	{
		for (int i = 0; i < RTS_CP_NSETS; i++) {
			if (cp_params[i].ifstate != nullptr)
				rts_cp_config_ifstate_detach(RTS_CP_KIND_PARAMS, &cp_params[i]);
			if (fspec_params[i].ifstate != nullptr)
				rts_cp_config_ifstate_detach(RTS_CP_KIND_FSPEC, &fspec_params[i]);
			rts_delete_cp_params(i);
			rts_cp_delete_fspec_table(i);
		}
		if (cmt_marker.ifstate != nullptr)
			rts_cp_config_ifstate_detach(RTS_CP_KIND_MARKER, &cmt_marker);
		cmt_marker.present = 0;
		AggrRequests::TearDown();
	}
	struct ifstate_client *client()
	{
		return (struct ifstate_client *)((routecb_t *)ifs->so_pcb)->rtcb_ifs_client;
	}
	// Takes the client's next message, or returns "" when nothing is waiting or the receive fails.
	// Calling it also moves the client forward, so it changes what the depend functions answer
	// afterwards.
	std::string next()
	{
		std::string buf(4096, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		// Without this an empty queue would put the test to sleep instead of returning an error.
		ifs->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(ifs, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return "";
		// The bytes received are the buffer size less what the receive left unused.
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	}
	// A collector message of type 58 that adds set 2, zero apart from its header and the set
	// number at offset 32. The commit marker test reuses it with one more word set.
	static std::string cp_set2()
	{
		std::string m(1984, '\0');
		auto *h = (rts_legacy_hdr *)m.data();
		h->rtm_version = 101;
		h->rtm_type = 58;
		h->rtm_op = 1;
		h->rtm_msglen = 1984;
		h->rtm_hdrlen = 1984;
		uint32_t two = 2;
		memcpy(&m[32], &two, 4);
		return m;
	}
};

// Each kind's add, change and delete in order; deletes are the short forms.
TEST_F(AggrIfs, ClientFollowsEachObjectInOrder)
{
	// Adds carry padded names, deletes the bare name and its NUL: "pic-4" makes 48 + 8 bytes when
	// added and 48 + 6 when deleted. The fast filter has no name, so its delete is the 36-byte
	// fixed part alone.
	struct Row {
		const char *what;
		std::string msg;
		uint32_t type, op, len;
	} rows[] = {
	    {"histogram added", hist(1, 1, "hist"), 73, 1, 44 + 8},
	    {"histogram changed", hist(2, 1, "hist", std::string(8, 1)), 73, 2, 44 + 8 + 8},
	    {"histogram deleted: 49 bytes", hist(3, 1, "x"), 73, 3, 49},
	    {"fast filter added", flft(1, 2, 2), 76, 1, 36 + 32},
	    {"fast filter deleted: no body", flft(3, 0, 0), 76, 3, 36},
	    {"configuration added", cfg(1, 4, "pic-4"), 77, 1, 48 + 8},
	    {"configuration deleted", cfg(3, 4, "x"), 77, 3, 48 + 6},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(0, req(r.msg));
		std::string m = next();
		ASSERT_EQ(r.len, m.size());
		EXPECT_EQ(r.type, (uint8_t)m[5]);
		EXPECT_EQ(r.op, (uint8_t)m[6]);
		// The queue must be empty between rows, which also shows that each change is sent to the
		// client once.
		EXPECT_EQ("", next());
	}
	ASSERT_EQ(0, req(hist(1, 1, std::string(255, 'h'), "", 255)));
	// The add is taken and dropped, so that the delete is the next message read.
	next();
	ASSERT_EQ(0, req(hist(3, 1, "x")));
	std::string del = next();
	// The fixed part of 44 bytes and a name of 255 characters with its NUL make 300.
	EXPECT_EQ(300u, del.size());
	EXPECT_EQ(1u, word(del, 32));
	EXPECT_EQ(0, del[40]) << "256 does not fit the length byte";
}

// An instance added while the collector's set 2, a configuration and a
// histogram are still queued for the client waits for them: depend names
// them until the client has them, and the instance comes last.
TEST_F(AggrIfs, InstanceFollowsWhatItDependsOn)
{
	// The fast filter, collector set, fspec set, configuration and histogram are all queued before
	// the instance. The test then alternates: ask what the instance waits for, take that one
	// message, ask again.
	ASSERT_EQ(0, req(flft(1, 1, 1)));
	ASSERT_EQ(0, req(cp_set2()));
	// A 40-byte type 60 message built by hand, with set number 2 at offset 32 to match the
	// collector set above.
	std::string fs2(40, '\0');
	auto *fh = (rts_legacy_hdr *)fs2.data();
	fh->rtm_version = 100;
	fh->rtm_type = 60;
	fh->rtm_op = 1;
	fh->rtm_msglen = 40;
	fh->rtm_hdrlen = 40;
	fs2[32] = 2;
	ASSERT_EQ(0, req(fs2));
	ASSERT_EQ(0, req(cfg(1, 7, "pic-7")));
	ASSERT_EQ(0, req(hist(1, 0, "h0")));
	int err = 0;
	std::string r = ask(inst(8, 0, "inst-a"), &err);
	auto *i = (aggr_inst *)itable32_lookup(aggr_inst_table, word(r, 32));
	ASSERT_NE(nullptr, i);
	// Asked before the message is taken: the answer is the first record the client still lacks,
	// and it moves to the next one after each delivery.
	EXPECT_EQ(aggr_flft_params.ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(76, next()[5]);
	EXPECT_EQ(cp_params[2].ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(58, next()[5]);
	EXPECT_EQ(fspec_params[2].ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(60, next()[5]);
	auto *c = (aggr_cfg *)itable32_lookup(aggr_cfg_table, 7);
	EXPECT_EQ(c->ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate))
	    << "configurations are walked over every range";
	EXPECT_EQ(77, next()[5]);
	EXPECT_EQ(aggr_hist_table[0].ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(73, next()[5]);
	// Nothing is left to wait for, so the instance itself can be delivered next.
	EXPECT_EQ(nullptr, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(74, next()[5]);
	EXPECT_EQ(nullptr, rts_aggr_cfg_ifstate_depend(client(), &c->ifstate)) << "not an instance";
}

// An instance waits for the filter at its filter index (0, as no request
// sets it) and for either histogram; the information block of a live or
// deleted object has nothing but its key in its 16-byte head.
TEST_F(AggrIfs, InstanceWaitsForItsFilterAndEitherHistogram)
{
	int err = 0;
	std::string r = ask(flt(8, 0, "flt-0"), &err);
	ASSERT_EQ(0, err);
	ASSERT_EQ(0u, word(r, 32)) << "the first filter takes index 0";
	auto *f = (aggr_flt *)itable32_lookup(aggr_flt_table, 0);
	ASSERT_NE(nullptr, f);
	// Histogram 1 alone is present here, where the previous test used histogram 0, so both places
	// are covered.
	ASSERT_EQ(0, req(hist(1, 1, "h1")));
	r = ask(inst(8, 0, "inst-b"), &err);
	auto *i = (aggr_inst *)itable32_lookup(aggr_inst_table, word(r, 32));
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(f->ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(75, next()[5]);
	EXPECT_EQ(aggr_hist_table[1].ifstate, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(73, next()[5]);
	EXPECT_EQ(nullptr, rts_aggr_cfg_ifstate_depend(client(), &i->ifstate));
	EXPECT_EQ(74, next()[5]);

	// The record pointer is kept because it is read again after the delete, when the filter can no
	// longer be reached through its table.
	struct ifstate *rec = f->ifstate;
	uint8_t blk[300];
	const std::string zeros(12, '\0');
	// The 0xee fill makes any byte of the 16-byte head that is not written stand out against the
	// expected zeros.
	memset(blk, 0xee, sizeof blk);
	// A 16-byte head, then "flt-0" with its NUL.
	EXPECT_EQ(16 + 6, rts_aggr_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk));
	EXPECT_EQ(zeros, std::string((char *)blk + 4, 12)) << "live";
	ASSERT_EQ(0, req(flt(3, 0, "x")));
	memset(blk, 0xee, sizeof blk);
	EXPECT_EQ(16 + 6, rts_aggr_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk));
	EXPECT_EQ(zeros, std::string((char *)blk + 4, 12)) << "deleted";
	EXPECT_STREQ("flt-0", (char *)blk + 16);
	ASSERT_EQ(0, req(flft(1, 3, 3)));
	struct ifstate *ff = aggr_flft_params.ifstate;
	memset(blk, 0xee, sizeof blk);
	// The fast filter has no name, so the head is the whole block, and its key word holds the
	// entry count, 3.
	EXPECT_EQ(16, rts_aggr_cfg_ifstate_info(ff->rts_ifs_ptr, IFS_INFO(ff), blk));
	EXPECT_EQ(3u, word(std::string((char *)blk, 16), 0));
	EXPECT_EQ(zeros, std::string((char *)blk + 4, 12)) << "fast filter";
	while (next() != "") {
	}
}

// The collector's commit marker closes a commit: an instance queued after
// it still reaches the client before it, and once taken no longer holds it.
TEST_F(AggrIfs, CommitMarkerFollowsQueuedInstances)
{
	std::string mk = cp_set2();
	uint32_t one = 1;
	// The word at the very end, offset 1980, makes this message the commit marker; the same word
	// is checked when the client receives it.
	memcpy(&mk[1980], &one, 4);
	ASSERT_EQ(0, req(mk));
	int err = 0;
	std::string r = ask(inst(8, 0, "inst-a"), &err);
	auto *i = (aggr_inst *)itable32_lookup(aggr_inst_table, word(r, 32));
	ASSERT_NE(nullptr, i);
	// The marker was queued first, yet it must name the instance as what it waits for. This
	// reverses the queue order, so that the commit is announced after its contents.
	EXPECT_EQ(i->ifstate, rts_cp_cfg_ifstate_depend(client(), &cmt_marker.ifstate));
	EXPECT_EQ(74, next()[5]) << "the instance first";
	EXPECT_EQ(nullptr, rts_cp_cfg_ifstate_depend(client(), &cmt_marker.ifstate));
	std::string m = next();
	ASSERT_EQ(1984u, m.size());
	EXPECT_EQ(58, m[5]);
	EXPECT_EQ(1u, word(m, 1980)) << "the marker after it";
	EXPECT_EQ("", next());
	EXPECT_EQ(nullptr, rts_cp_cfg_ifstate_depend(client(), &i->ifstate)) << "only the marker waits";
}

// Info blocks and log lines, live and deleted.
TEST_F(AggrIfs, InfoAndLogOfLiveAndDeletedObjects)
{
	int err = 0;
	// This instance takes the first index, so that the one under test gets an index other than 0
	// and its key can be told from a cleared word.
	ASSERT_EQ(0, req(inst(1, 0, "first")));
	std::string r = ask(inst(8, 0, "inst-a", 2, "fs", "flt-x"), &err);
	ASSERT_NE(0u, word(r, 32));
	auto *i = (aggr_inst *)itable32_lookup(aggr_inst_table, word(r, 32));
	struct ifstate *rec = i->ifstate;
	uint8_t blk[300];
	// With a null buffer the function returns the size alone: 16 for the head and 7 for "inst-a"
	// with its NUL.
	EXPECT_EQ(23, rts_aggr_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), nullptr));
	EXPECT_EQ(23, rts_aggr_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk));
	EXPECT_EQ(i->agi_index, word(std::string((char *)blk, 16), 0));
	EXPECT_STREQ("inst-a", (char *)blk + 16);
	char line[256];
	rts_aggr_cfg_ifstate_log(rec, "ADD", line, sizeof line, 0);
	EXPECT_NE(nullptr, strstr(line, "filter (flt-x:0) fspec(fs)"));
	ASSERT_EQ(0, req(flft(1, 3, 3)));
	struct ifstate *ff = aggr_flft_params.ifstate;
	EXPECT_EQ(16, rts_aggr_cfg_ifstate_info(ff->rts_ifs_ptr, IFS_INFO(ff), blk));
	EXPECT_EQ(3u, word(std::string((char *)blk, 16), 0));
	// The queue is drained so that the delete is the next message the client gets.
	while (next() != "") {
	}
	// The index is copied before the delete, because the instance must not be read after it.
	uint32_t idx = i->agi_index;
	ASSERT_EQ(0, req(inst(3, idx, "x")));
	rts_aggr_cfg_ifstate_log(rec, "DEL", line, sizeof line, 0);
	// The deleted form keeps the instance's key and name but not its filter and fspec names, so
	// the log line prints a placeholder for both.
	EXPECT_NE(nullptr, strstr(line, "filter (Unkwn:0) fspec(Unkwn)")) << line;
	EXPECT_EQ(23, rts_aggr_cfg_ifstate_info(rec->rts_ifs_ptr, IFS_INFO(rec), blk));
	std::string del = next();
	// The name is unpadded in a delete: 848 and the 7 bytes of "inst-a" with its NUL.
	ASSERT_EQ(848u + 7, del.size());
	EXPECT_EQ(idx, word(del, 32)) << "the key survives the sender stamp";
}

// --- Services-card blobs ----------------------------------------------------------------

std::string asp(int op, uint16_t k1, uint16_t k2, const void *data, uint32_t len,
		uint16_t attr = 0x0a0a, uint16_t tag = 0x0b0b)
{
	// The blob does not travel in the message: it carries the length at 24 and a 32-bit user
	// address at 28, and the request handler copies from or to that address. The caller's buffer
	// must therefore stay alive until the request returns.
	Msg m(53, op, 44, 102);
	m.w32(24, len).w32(28, (uint32_t)(uintptr_t)data);
	memcpy(&m.b[36], &attr, 2);
	memcpy(&m.b[38], &k1, 2);
	memcpy(&m.b[40], &k2, 2);
	memcpy(&m.b[42], &tag, 2);
	return m.done();
}

class AspRequests : public AggrRequests {
protected:
	void TearDown() override
	{
		// The hook is cleared first, so that the deletes below cannot run a test's callback.
		fake_copyin_hook = nullptr;
		while (asp_cfg_patroot != nullptr) {
			// Asking for the node after null gives the first one. Each pass deletes that node, so
			// the loop ends when the tree is empty.
			struct patnode *n = patricia_find_next(asp_cfg_patroot, nullptr);
			if (n == nullptr)
				break;
			auto *a = (asp_node *)n;
			// The keys are copied out because the delete request removes the node they are read
			// from.
			uint16_t k1 = a->asp_key1, k2 = a->asp_key2;
			EXPECT_EQ(0, req(asp(3, k1, k2, nullptr, 0)));
		}
		while (records(so))
			record(so);
		AggrRequests::TearDown();
	}
	static std::vector<uint8_t> blob(size_t n, uint8_t salt)
	{
		std::vector<uint8_t> b(n);
		// The i >> 8 term keeps the pattern from repeating every 256 bytes: byte 0 is the salt and
		// byte 256 is the salt plus 1. A block copied to the wrong place therefore shows.
		for (size_t i = 0; i < n; i++)
			b[i] = (uint8_t)(i * 31 + salt + (i >> 8));
		return b;
	}
};

TEST_F(AspRequests, BlobsGoInAndComeBackOut)
{
	// The sizes sit on the limits used below: 512000 bytes is accepted and one more is refused.
	// The output buffer starts as 0xff, so any write by a failed read can be seen.
	std::vector<uint8_t> b = blob(101, 1), big = blob(512000, 2), out(512001, 0xff);
	// The failed deletes must leave node (0, 1) in place, and the failed adds of (2, 3) and (3, 3)
	// must leave no node, since the reads after the loop count on both.
	struct Row {
		const char *what;
		std::string msg;
		int err;
	} rows[] = {
	    {"add 101 bytes", asp(1, 0, 1, b.data(), 101), 0},
	    {"add it again", asp(1, 0, 1, b.data(), 101), EEXIST},
	    {"get with a 100-byte buffer", asp(4, 0, 1, out.data(), 100), E2BIG},
	    {"add 512000 bytes", asp(1, 2, 2, big.data(), 512000), 0},
	    {"add 512001 bytes", asp(1, 2, 3, big.data(), 512001), E2BIG},
	    {"add from a faulting address", asp(1, 3, 3, (void *)16, 10), EFAULT},
	    {"get of the faulted key", asp(4, 3, 3, out.data(), 10), ENOENT},
	    {"change a missing key", asp(2, 9, 9, b.data(), 1), ENOENT},
	    {"change from a faulting address", asp(2, 0, 1, (void *)16, 10), EFAULT},
	    {"get-next of an unknown key with key1 1", asp(5, 1, 0, out.data(), 0), ENOENT},
	    {"get-next after the last", asp(5, 2, 2, out.data(), 512001), ENOENT},
	    {"delete with 70000 bytes of data", asp(3, 0, 1, big.data(), 70000), E2BIG},
	    {"delete data from a faulting address", asp(3, 0, 1, (void *)16, 8), EFAULT},
	    {"delete a missing key", asp(3, 7, 7, nullptr, 0), ENOENT},
	    {"op 6", asp(6, 0, 1, nullptr, 0), EOPNOTSUPP},
	    {"short", Msg(53, 1, 44, 102).done(40), EMSGSIZE},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.err, req(r.msg));
		EXPECT_EQ(0, records(so));
	}
	EXPECT_EQ(0xff, out[0]) << "a short buffer is not written" ;
	int err = 0;
	std::fill(out.begin(), out.end(), 0);
	std::string r = ask(asp(4, 0, 1, out.data(), 101), &err);
	ASSERT_EQ(44u, r.size());
	EXPECT_EQ(101u, word(r, 24));
	EXPECT_EQ((uint32_t)(uintptr_t)out.data(), word(r, 28)) << "the request's own bytes";
	EXPECT_EQ(0, memcmp(out.data(), b.data(), 101));
	// get-next from an unknown key with key1 0: the first node.
	r = ask(asp(5, 0, 0, out.data(), 512000), &err);
	ASSERT_EQ(44u, r.size());
	// Key1 is at offset 38 and key2 at 40, so this is node (0, 1), the first in the tree.
	EXPECT_EQ(0, r[38]);
	EXPECT_EQ(1, r[40]);
	// The next node after (0, 1) is (2, 2), the 512000-byte one.
	r = ask(asp(5, 0, 1, out.data(), 512000), &err);
	ASSERT_EQ(44u, r.size());
	EXPECT_EQ(512000u, word(r, 24));
	EXPECT_EQ(0, memcmp(out.data(), big.data(), 512000));
	// A change keeps the tag of the add.
	std::vector<uint8_t> c = blob(7, 9);
	EXPECT_EQ(0, req(asp(2, 0, 1, c.data(), 7, 0x0c0c, 0x0d0d)));
	r = ask(asp(4, 0, 1, out.data(), 7), &err);
	// The 16-bit fields are put together from their low and high bytes; the casts stop a negative
	// char from spreading into the upper bits.
	EXPECT_EQ(0x0b0b, (uint8_t)r[42] | (uint8_t)r[43] << 8);
	EXPECT_EQ(0x0c0c, (uint8_t)r[36] | (uint8_t)r[37] << 8);
	EXPECT_EQ(7u, word(r, 24));
}

// An older message is held to the short header length, but it must still
// carry the blob's length and address: cut inside them, the address would
// be made up. Only the blob is user memory here, so a made-up address
// faults instead of reading the test's own memory.
TEST_F(AspRequests, OlderMessageMustCarryItsWholeFixedPart)
{
	std::vector<uint8_t> b = blob(8, 4);
	// From here user copies work on the mapped blob alone, so an address other than the blob's
	// gives a fault.
	fake_user_strict(1);
	fake_user_map(b.data(), b.size());
	std::string whole = asp(1, 5, 5, b.data(), 8);
	// Offset 4 is the version: 101 is one below the 102 that asp() writes, which makes the message
	// an older one.
	whole[4] = 101;
	std::string old_hdr = whole;
	// Offset 20 is the header length. The message keeps all its 44 bytes, so length and address
	// are present and the add must succeed.
	old_hdr[20] = 24;
	struct Row {
		const char *what;
		std::string msg;
		int err;
	} rows[] = {
	    {"older, cut inside the address", whole.substr(0, 31), EMSGSIZE},
	    {"older, cut after the address", whole.substr(0, 32), EMSGSIZE},
	    {"older, header length 24 over the whole part", old_hdr, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::string m = r.msg;
		uint32_t len = (uint32_t)m.size();
		memcpy(&m[8], &len, 4);
		// The header length is lowered to the cut size, 31 or 32. Otherwise the check of header
		// length against total would refuse the message before the one under test is reached.
		if ((uint8_t)m[20] > len)
			m[20] = (char)len;
		EXPECT_EQ(r.err, req(m));
	}
	// Strict checking is turned off again here, because the fixture and later tests use unmapped
	// buffers.
	fake_user_unmap(b.data());
	fake_user_strict(0);
	while (records(so))
		record(so);
}

TEST_F(AspRequests, ReadBackIntoAFaultingBufferIsRefused)
{
	std::vector<uint8_t> b = blob(64, 3);
	ASSERT_EQ(0, req(asp(1, 4, 4, b.data(), 64)));
	// The blob fits the 64-byte length, so the copy out is reached and its fault must be returned
	// without a reply being queued.
	EXPECT_EQ(EFAULT, req(asp(4, 4, 4, (void *)16, 64)));
	EXPECT_EQ(0, records(so));
}

// Listeners on the services-card list hear adds, changes and deletes; a
// delete whose data fault is not reported and keeps the node.
TEST_F(AspRequests, ReportsFollowWhatWasDone)
{
	struct socket *l = rts();
	ASSERT_EQ(0, listen(l, 1ULL << 34 | RTS_LISTEN_OWN));
	std::vector<uint8_t> b = blob(10, 4);
	ASSERT_EQ(0, req(asp(1, 5, 6, b.data(), 10)));
	std::string m = record(l);
	ASSERT_EQ(44u, m.size());
	EXPECT_EQ(53, m[5]);
	EXPECT_EQ(1, m[6]);
	EXPECT_EQ(0u, word(m, 28)) << "reports carry no address";
	// A delete with 4 bytes of data copies them before it removes the node, so the fault must
	// leave nothing reported and the node readable.
	EXPECT_EQ(EFAULT, req(asp(3, 5, 6, (void *)16, 4)));
	EXPECT_EQ(0, records(l));
	std::vector<uint8_t> out(10);
	EXPECT_EQ(0, req(asp(4, 5, 6, out.data(), 10)));
	record(so);
	ASSERT_EQ(0, req(asp(3, 5, 6, b.data(), 4)));
	m = record(l);
	EXPECT_EQ(3, m[6]);
	// After a delete that succeeded, the same read finds nothing.
	EXPECT_EQ(ENOENT, req(asp(4, 5, 6, out.data(), 10)));
}

// An add of the same key that lands while the copy sleeps wins; the
// second add answers EEXIST and leaves the first node in place.
TEST_F(AspRequests, AddRacingACopyGetsEexist)
{
	// Static because the hook is a plain function pointer: its lambda can capture nothing, yet
	// must reach this data.
	static std::vector<uint8_t> first;
	first = blob(8, 1);
	// Runs in the middle of the outer add's copy, after that add has found the key free. It calls
	// the request function directly instead of sending through the socket that is already in use.
	fake_copyin_hook = [](const void *, size_t) {
		std::string m = asp(1, 8, 8, first.data(), 8, 1, 1);
		struct asp_node *n = nullptr;
		EXPECT_EQ(0, asp_request((const struct rts_asp_msg *)m.data(), &n));
	};
	std::vector<uint8_t> second = blob(16, 2);
	EXPECT_EQ(EEXIST, req(asp(1, 8, 8, second.data(), 16, 2, 2)));
	// The tree key is 4 bytes, the two 16-bit keys side by side.
	auto *n = (asp_node *)patricia_get(asp_cfg_patroot, 4, std::vector<uint16_t>{8, 8}.data());
	ASSERT_NE(nullptr, n);
	// Length 8 and attribute 1 belong to the add made inside the hook; the outer one carried 16
	// and 2.
	EXPECT_EQ(8u, n->asp_data_len);
	EXPECT_EQ(1, n->asp_attr);
	first.clear();
	first.shrink_to_fit();
}

// A change or delete whose copy sleeps while another request removes the
// node answers ENOENT and touches nothing that was freed.
TEST_F(AspRequests, NodeRemovedDuringACopyIsNotUsed)
{
	std::vector<uint8_t> b = blob(20, 6);
	// Change and delete both copy data before they touch the node, so both must look it up again
	// after the copy.
	for (int op : {2, 3}) {
		SCOPED_TRACE(op);
		ASSERT_EQ(0, req(asp(1, 9, 1, b.data(), 20)));
		fake_copyin_hook = [](const void *, size_t) {
			// This delete carries no data, so it needs no copy of its own and removes the node at
			// once.
			std::string m = asp(3, 9, 1, nullptr, 0);
			struct asp_node *n = nullptr;
			EXPECT_EQ(0, asp_request((const struct rts_asp_msg *)m.data(), &n));
		};
		EXPECT_EQ(ENOENT, req(asp(op, 9, 1, b.data(), 8)));
		// A null hook shows that it ran, and so that the node really was removed during the copy.
		EXPECT_EQ(nullptr, fake_copyin_hook);
		std::vector<uint8_t> out(20);
		EXPECT_EQ(ENOENT, req(asp(4, 9, 1, out.data(), 20)));
	}
}

// The replication client gets the node, then the delete with the delete
// data's length; the record keeps the data until it is freed.
TEST_F(AspRequests, ReplicationCarriesTheDeleteLength)
{
	struct socket *ifs = rts();
	ifs->so_options |= SO_RTS_ASYNC;
	auto *cb = (routecb_t *)ifs->so_pcb;
	cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	// The client asks for services-card records alone, so the messages below come from the blob
	// requests.
	ASSERT_EQ(0, rts_ifstate_client_open(&cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
					     1ULL << RTS_ASP_IFSTATE_TYPE, 0, 0, 0, 0, "aspd",
					     0xffff));
	// Returns one waiting message or an empty string. A 256-byte buffer is enough, since the
	// messages carry the blob's length but not the blob.
	auto next = [&] {
		std::string buf(256, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		ifs->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(ifs, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return std::string();
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	};
	std::vector<uint8_t> b = blob(30, 5);
	ASSERT_EQ(0, req(asp(1, 1, 2, b.data(), 30)));
	std::string m = next();
	ASSERT_EQ(44u, m.size());
	EXPECT_EQ(30u, word(m, 24));
	ASSERT_EQ(0, req(asp(3, 1, 2, b.data(), 12)));
	m = next();
	ASSERT_EQ(44u, m.size());
	EXPECT_EQ(3, m[6]);
	// The length is that of the 12 bytes given with the delete, not the node's 30.
	EXPECT_EQ(12u, word(m, 24));
	// The tag 0x0b0b given by the add is not carried in the delete.
	EXPECT_EQ(0, m[42]);
}

} // namespace
