// Circuit and path requests as a device's operations see them: the flag
// word and the path parameter block they are handed, the statistics
// window installed while they run, and the flag word in a circuit reply.

#include <gtest/gtest.h>

#include <vector>

#include "if_request_fixture.h"
#include "idl/idl_gen.h"
#include "netrtsock/core/rtsock.h"
#include "netrtsock/if/rtsock_ifmsg.h"

namespace {

using reqfix::Requests;

std::vector<uint16_t> window;   // rtcb_pfestati as the operation saw it
uint16_t vc_word;               // the 16-bit word of the circuit record
struct path_block {
	uint16_t avpi, id2;
	const vpci_shape_1 *shape;
	const vpci_oam_1 *oam;
};
path_block vp_block;
ifvp_t the_path;

void see_window()
{
	window.clear();
	if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr) {
		auto *v = (const uint16_t *)current_rtcb->rtcb_pfestati;
		window.assign(v, v + 3);
	}
}

int vc_puts;   // the builder's calls
int put_refuse; // what the builder's call answers

// The request hands the flag word; the builder hands its message, which
// the device fills past the kernel's fields (here: element 18).
int vc_op(int, int kind, int, ifl_t *, uint32_t *num, int, void *data, int put)
{
	if (put == IFV_OP_PUT) {
		vc_puts++;
		auto *d = (struct ifv_put_desc *)data;
		auto *m = (ifvc_msg *)d->ipd_msg;
		m->ifvc_val18 = 0xd0000000u | (uint32_t)kind << 16 | *num;
		return put_refuse;
	}
	see_window();
	memcpy(&vc_word, data, 2);
	return 0;
}
int query_answer; // what the device's circuit query answers
int vc_query(ifl_t *, int, ifvc_t *, int)
{
	return query_answer;
}
int vp_op(ifd_t *, ifvp_t **out, int, void *data, int, int kind, uint8_t *, int *err, int put)
{
	if (put == IFV_OP_PUT) {
		vc_puts++;
		auto *m = (ifvp_msg *)((struct ifv_put_desc *)data)->ipd_msg;
		m->ifvp_val7 = 0xe0000000u | (uint32_t)kind << 16 | (*out)->ifvp_num;
		*err = put_refuse;
		return 0;
	}
	see_window();
	memcpy(&vp_block, data, sizeof vp_block);
	*out = &the_path;
	return 0;
}

void free_list(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		rtsm_mbuf_free(m);
		m = n;
	}
}

// The window is element 20's word, then element 19's, then the type; the
// device is handed the flag word (element 9); the reply to a get carries
// the circuit's flag word.
TEST_F(Requests, CircuitRequestWindowFlagsAndReply)
{
	ifd_t *d = add_dev("qvt0");
	ifl_t *l = add_unit("qvt0", 0);
	d->ifd_procs.ifvcquery = vc_query;
	d->ifd_procs.ifvcop = vc_op;
	ifvc_t vc{};
	ifvc_add(l, &vc, 10);
	vc.ifvc_status = 0x2;
	ifvc_msg m{};
	m.ifvc_hdr.rtm_type = 27;
	m.ifvc_hdr.rtm_op = IFREQ_GET;
	m.ifl_index.ifl_index = l->ifl_index;
	m.vpci = 10;
	m.ifvc_flags = 0x1357;
	m.ifvc_val10 = 0x0bad;
	m.ifvc_val19 = 0x1919;
	m.ifvc_val20 = 0x2020;
	m.ifd_name = name_bytes("qvt0");
	struct mbuf *replies = nullptr;
	ASSERT_EQ(rts_ifvcmproc(&m, &replies, &rtcb), 0);
	EXPECT_EQ(window, (std::vector<uint16_t>{0x2020, 0x1919, 27}));
	EXPECT_EQ(vc_word, 0x1357);
	EXPECT_EQ(rtcb.rtcb_pfestati, nullptr);
	ASSERT_NE(replies, nullptr);
	const auto *r = mtod(replies, const ifvc_msg *);
	EXPECT_EQ(r->vpci, 10u);
	EXPECT_EQ(r->ifvc_flags, 0x2) << "the circuit's flag word";
	free_list(replies);
	// A device that will answer later (EAGAIN): success, and no reply yet.
	query_answer = EAGAIN;
	replies = nullptr;
	EXPECT_EQ(rts_ifvcmproc(&m, &replies, &rtcb), 0);
	EXPECT_EQ(replies, nullptr);
	query_answer = EIO;
	EXPECT_EQ(rts_ifvcmproc(&m, &replies, &rtcb), EIO);
	query_answer = 0;
	// Operations 1, 2, 4, 5 and 6 only.
	for (int op : {0, 3, 7}) {
		m.ifvc_hdr.rtm_op = (uint8_t)op;
		EXPECT_EQ(rts_ifvcmproc(&m, &replies, &rtcb), EOPNOTSUPP) << op;
	}
	ifvc_remove(&vc);
}

// A clear the device answered copies the circuit's live statistics block
// over its saved one; a clear the device refused, or a get, leaves it.
TEST_F(Requests, ClearSavesTheCircuitStatistics)
{
	ifd_t *d = add_dev("qvt0");
	ifl_t *l = add_unit("qvt0", 0);
	d->ifd_procs.ifvcquery = vc_query;
	d->ifd_procs.ifvcop = vc_op;
	d->ifd_media.ifm_features |= 0x20;
	ifvc_t vc{};
	ifvc_add(l, &vc, 11);
	ASSERT_NE(vc.ifvc_stats[0], nullptr);
	ASSERT_NE(vc.ifvc_stats[1], nullptr);
	struct Row {
		int op;
		int answer;
		bool saved;
	} rows[] = {{IFREQ_GET, 0, false}, {IFREQ_CLEAR, EIO, false}, {IFREQ_CLEAR, 0, true}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.op * 100 + row.answer);
		memset(vc.ifvc_stats[0], 0xa5, 44);
		memset(vc.ifvc_stats[1], 0, 44);
		ifvc_msg m{};
		m.ifvc_hdr.rtm_type = 27;
		m.ifvc_hdr.rtm_op = (uint8_t)row.op;
		m.ifl_index.ifl_index = l->ifl_index;
		m.vpci = 11;
		m.ifd_name = name_bytes("qvt0");
		query_answer = row.answer;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_ifvcmproc(&m, &replies, &rtcb), row.answer);
		free_list(replies);
		std::vector<uint8_t> saved((uint8_t *)vc.ifvc_stats[1], (uint8_t *)vc.ifvc_stats[1] + 44);
		EXPECT_EQ(saved, std::vector<uint8_t>(44, row.saved ? 0xa5 : 0));
	}
	query_answer = 0;
	ifvc_remove(&vc);
	ifvc_free_stats(&vc);
}

// Unit requests through their handler: an address element of length 0 is
// EMSGSIZE; a get and the add-or-get and change-or-get forms (8, 9) are
// answered as a get with the full reply mask (attachments included); a
// plain change is not answered.
TEST_F(Requests, UnitHandlerRepliesAsAGet)
{
	ifd_t *d = add_dev("qvt0");
	ASSERT_NE(d, nullptr);
	ifl_t *l = add_unit("qvt0", 2);
	ASSERT_NE(l, nullptr);
	struct Row {
		int op;
		uint32_t unit;
		bool replies;
	} rows[] = {{IFREQ_GET, 2, true}, {9, 2, true}, {8, 3, true}, {IFREQ_CHANGE, 2, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.op);
		ifl_msg m = unit_msg("qvt0", row.unit);
		m.ifl_hdr.rtm_op = (uint8_t)row.op;
		m.ifl_hdr.rtm_seq = 77;
		m.ifl_index.ifl_index = row.unit == 2 ? l->ifl_index : 0;
		if (row.op == 9)
			m.ifl_flags = 0x40; // applied as a change
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_iflmproc(&m, &replies, &rtcb), 0);
		if (!row.replies) {
			EXPECT_EQ(replies, nullptr);
			continue;
		}
		ASSERT_NE(replies, nullptr);
		const auto *r = mtod(replies, const ifl_msg *);
		EXPECT_EQ(r->ifl_hdr.rtm_op, IFREQ_GET);
		EXPECT_EQ(r->ifl_hdr.rtm_seq, 77u);
		EXPECT_EQ(r->ifl_subunit, row.unit);
		if (row.op == 9) {
			EXPECT_EQ(l->ifl_flags & 0x40, 0x40u);
		}
		bool info = false;
		for (uint32_t i = 0; i < r->ifl_hdr.rtm_info.count; i++)
			info |= r->ifl_hdr.rtm_info.items[i]->code == 0x70000FF;
		EXPECT_TRUE(info) << "the reply's mask has bit 0x10";
		free_list(replies);
	}
	sockaddr_idl empty{};
	sockaddr_idl *items[1] = {&empty};
	ifl_msg m = unit_msg("qvt0", 2);
	m.ifl_hdr.rtm_op = IFREQ_CHANGE;
	m.ifl_lladdr = {items, 1};
	struct mbuf *replies = nullptr;
	EXPECT_EQ(rts_iflmproc(&m, &replies, &rtcb), EMSGSIZE);
}

// The builders ask the device for the body past the kernel's fields, with
// the selector and the object; a device that cannot write it gets no
// message.
TEST_F(Requests, BuildersAskTheDeviceForItsFields)
{
	ifd_t *d = add_dev("qvt0");
	ifl_t *l = add_unit("qvt0", 0);
	d->ifd_procs.ifvcquery = vc_query;
	d->ifd_procs.ifvcop = vc_op;
	d->ifd_procs.ifvpop = vp_op;
	ifvc_t vc{};
	ifvc_add(l, &vc, 12);
	ifvp_t vp{};
	vp.ifvp_dev = d;
	vp.ifvp_num = 9;
	vc_puts = put_refuse = 0;
	struct mbuf *out = nullptr;
	ASSERT_EQ(rts_ifvcmput(4, 1, 3, &vc, &out), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(mtod(out, const ifvc_msg *)->ifvc_val18, 0xd003000cu);
	free_list(out);
	out = nullptr;
	ASSERT_EQ(rts_ifvpmput(4, 1, 5, &vp, &out), 0);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(mtod(out, const ifvp_msg *)->ifvp_val7, 0xe0050009u);
	free_list(out);
	EXPECT_EQ(vc_puts, 2);
	put_refuse = EIO;
	out = nullptr;
	EXPECT_EQ(rts_ifvcmput(4, 1, 3, &vc, &out), ENOBUFS);
	EXPECT_EQ(rts_ifvpmput(4, 1, 5, &vp, &out), ENOBUFS);
	EXPECT_EQ(out, nullptr);
	put_refuse = 0;
	// Without the operations only the kernel's fields are there.
	d->ifd_procs.ifvcop = nullptr;
	d->ifd_procs.ifvpop = nullptr;
	ASSERT_EQ(rts_ifvcmput(4, 1, 3, &vc, &out), 0);
	EXPECT_EQ(mtod(out, const ifvc_msg *)->ifvc_val18, 0u);
	EXPECT_EQ(mtod(out, const ifvc_msg *)->vpci, 12u);
	free_list(out);
	ifvc_remove(&vc);
}

// The path block is avpi, element 5's word, and the shaping and OAM records
// only when the bytes of elements 10 and 11 are set; the window is element
// 17's word, then element 16's, then the type.
TEST_F(Requests, PathRequestBlockAndWindow)
{
	ifd_t *d = add_dev("qvt0");
	uint32_t word = 0x20; // the path capability
	memcpy(d->ifd_devstats + IFD_TYPE_WORD, &word, 4);
	d->ifd_procs.ifvpop = vp_op;
	the_path = {};
	the_path.ifvp_dev = d;
	the_path.ifvp_num = 7;
	ifvp_msg m{};
	m.ifvp_hdr.rtm_type = 46;
	m.ifvp_hdr.rtm_op = IFREQ_CHANGE;
	m.ifd_index = d->ifd_index;
	m.avpi = 7;
	m.ifvp_val5 = 0x0505;
	m.ifvp_val16 = 0x1616;
	m.ifvp_val17 = 0x1717;
	m.ifd_name = name_bytes("qvt0");
	struct {
		uint8_t shape_on, oam_on;
		bool shape, oam;
	} rows[] = {{0, 0, false, false}, {1, 0, true, false}, {0, 3, false, true}, {2, 2, true, true}};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << int(row.shape_on) << " " << int(row.oam_on));
		m.ifvp_val10 = row.shape_on;
		m.ifvp_val11 = row.oam_on;
		vp_block = {};
		struct mbuf *replies = nullptr;
		ASSERT_EQ(rts_ifvpmproc(&m, &replies, &rtcb), 0);
		EXPECT_EQ(window, (std::vector<uint16_t>{0x1717, 0x1616, 46}));
		EXPECT_EQ(vp_block.avpi, 7);
		EXPECT_EQ(vp_block.id2, 0x0505);
		EXPECT_EQ(vp_block.shape, row.shape ? &m.ifvp_shape : nullptr);
		EXPECT_EQ(vp_block.oam, row.oam ? &m.ifvp_oam : nullptr);
		EXPECT_EQ(rtcb.rtcb_pfestati, nullptr);
		free_list(replies);
	}
	// Operations 1 to 6 only.
	for (int op : {0, 7}) {
		m.ifvp_hdr.rtm_op = (uint8_t)op;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_ifvpmproc(&m, &replies, &rtcb), EOPNOTSUPP) << op;
	}
	for (int op : {IFREQ_ADD, IFREQ_CLEAR}) {
		m.ifvp_hdr.rtm_op = (uint8_t)op;
		struct mbuf *replies = nullptr;
		EXPECT_EQ(rts_ifvpmproc(&m, &replies, &rtcb), 0) << op;
		free_list(replies);
	}
	d->ifd_procs.ifvpop = nullptr;
}

} // namespace
