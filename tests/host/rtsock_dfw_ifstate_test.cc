// Firewall filters as a replicating routing socket reads them: the add and
// each replace carry the filter's program header and the whole program's
// length, the delete a zero header image naming the filter; a filter
// deleted before a client that keeps deletes read its add gives that
// client the delete alone. (The sequence number is the reading socket's,
// set on delivery.)

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfw_ref.h"
#include "idl/idl_gen.h"
#include "ifstate_fixture.h"
#include "net/filter/dfw.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "rtsock_fixture.h"
#include "sys/mbuf.h"

extern "C" {
extern int mb_fail_countdown;
void rtcb_dfw_partial_free(routecb_t *rtcb);
int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);
}

namespace {

const DfwCheckCase &image(const char *name)
{
	for (unsigned i = 0; i < dfw_check_ncases; i++)
		if (strcmp(dfw_check_cases[i].name, name) == 0)
			return dfw_check_cases[i];
	ADD_FAILURE() << "no image " << name;
	return dfw_check_cases[0];
}

// One type-14 message as a client decoded it.
struct Got {
	bool ok = false;
	uint8_t version = 0, op = 0, af = 0, whole = 0;
	uint32_t seq = 0, index = 0, total = 0, offset = 0;
	std::string data;
};

class DfwClient : public rtstest::RtsTest {
protected:
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
	}
	void TearDown() override
	{
		for (uint32_t i : {80u, 81u})
			if (dfw_lookup(i) != nullptr)
				dfw_request(3, 2, i, nullptr, nullptr, nullptr, nullptr);
		for (struct socket *so : open) {
			auto *cb = (routecb_t *)so->so_pcb;
			if (cb->rtcb_ifs_client != nullptr) {
				rts_ifstate_client_close((struct ifstate_client *)cb->rtcb_ifs_client);
				cb->rtcb_ifs_client = nullptr;
			}
		}
		rtcb_dfw_partial_free(&writer);
		rts_free_mbuf_pktlist(replies);
		RtsTest::TearDown();
	}

	// A socket replicating the filter type.
	struct socket *client()
	{
		struct socket *so = rts();
		so->so_options |= SO_RTS_ASYNC;
		auto *cb = (routecb_t *)so->so_pcb;
		cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
		EXPECT_EQ(0, rts_ifstate_client_open(&cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON,
						     1ULL << RTS_DFW_IFSTATE_TYPE, 0, 0, 0, 0, "dfwd",
						     0xffff));
		return so;
	}
	// A whole program in one request (op 1 add, 2 replace, 3 delete).
	int filter(int op, uint32_t index, const DfwCheckCase *c)
	{
		dfw_msg m{};
		m.dfwm_hdr.rtm_op = uint8_t(op);
		m.dfwm_hdr.rtm_seq = 9;
		m.dfwm_af = 2;
		m.dfwm_index = index;
		if (c != nullptr) {
			m.dfwm_total_len = c->len;
			m.dfwm_data = {const_cast<uint8_t *>(c->img), c->len};
		}
		return rts_dfwmproc(&m, &replies, &writer);
	}
	// The next message the client reads; !ok when none.
	static Got next(struct socket *so)
	{
		Got g;
		std::string buf(4096, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		so->so_state |= SS_NONBLOCKING;
		if (rts_usr_receive(so, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return g;
		buf.resize(buf.size() - (size_t)u.uio_resid);
		std::vector<std::string> keep;
		keep.reserve(64);
		auto alloc = [](uint32_t n, void *a) -> void * {
			auto *v = (std::vector<std::string> *)a;
			v->emplace_back(n + 8, '\0');
			return v->back().data();
		};
		uint32_t magic = 0;
		memcpy(&magic, buf.data(), 4);
		rts_msg env{};
		rts_msg_map map{};
		int32_t n = magic == 0x5011
				? tlv_decode_rts_msg_0(&env, &map, (const uint8_t *)buf.data(),
						       (uint32_t)buf.size(), alloc, &keep)
				: idr_decode_rts_msg_0(&env, (const uint8_t *)buf.data(),
						       (uint32_t)buf.size(), alloc, &keep);
		if (n <= 0 || env.type != 14 || env.body.ref == nullptr)
			return g;
		const auto *m = (const dfw_msg *)env.body.ref;
		g.ok = true;
		g.version = m->dfwm_hdr.rtm_version;
		g.op = m->dfwm_hdr.rtm_op;
		g.seq = m->dfwm_hdr.rtm_seq;
		g.af = m->dfwm_af;
		g.index = m->dfwm_index;
		g.total = m->dfwm_total_len;
		g.offset = m->dfwm_offset;
		g.whole = m->dfwm_whole;
		g.data.assign((const char *)m->dfwm_data.data, m->dfwm_data.len);
		return g;
	}

	routecb_t writer{};
	struct mbuf *replies = nullptr;
};

std::string header_of(const DfwCheckCase &c)
{
	return std::string((const char *)c.img, 344);
}

std::string delete_image(const char *name)
{
	std::string s(344, '\0');
	memcpy(s.data() + 11, name, strlen(name));
	return s;
}

TEST_F(DfwClient, AddReplaceAndDeleteInTheClientsForm)
{
	struct socket *so = client();
	const DfwCheckCase &a = image("police_3000"), &b = image("cnt_v1");
	struct Step {
		int op;
		const DfwCheckCase *prog;
		uint32_t total;
		std::string data;
	} steps[] = {
	    {1, &a, a.len, header_of(a)},
	    {2, &b, b.len, header_of(b)},
	    {3, nullptr, 0, delete_image("cnt_v1")},
	};
	struct ifstate *rec = nullptr;
	for (const Step &s : steps) {
		SCOPED_TRACE(s.op);
		// Each step's record carries the writer as its sender.
		writer.rtcb_pid = 100 + s.op;
		writer.rtcb_sender_id = uint8_t(4 + s.op);
		ASSERT_EQ(0, filter(s.op, 80, s.prog));
		if (rec == nullptr)
			rec = dfw_lookup(80)->dfw_ifstate;
		EXPECT_EQ(uint32_t(100 + s.op), rec->rts_ifs_pid);
		EXPECT_EQ(4 + s.op, rec->rts_ifs_rtsid);
		Got g = next(so);
		ASSERT_TRUE(g.ok);
		EXPECT_EQ(100, g.version);
		EXPECT_EQ(s.op, g.op);
		EXPECT_EQ(2, g.af);
		EXPECT_EQ(80u, g.index);
		EXPECT_EQ(s.total, g.total);
		EXPECT_EQ(0u, g.offset);
		EXPECT_EQ(0, g.whole);
		EXPECT_EQ(s.data, g.data);
		EXPECT_FALSE(next(so).ok) << "one message per step";
	}
}

TEST_F(DfwClient, FilterGoneBeforeItsAddWasReadGivesTheDeleteAlone)
{
	struct socket *so = client();
	((struct ifstate_client *)((routecb_t *)so->so_pcb)->rtcb_ifs_client)->rts_ifcl_flags |=
	    IFCL_FLAG_KEEP_DELETES;
	const DfwCheckCase &a = image("police_3000");
	ASSERT_EQ(0, filter(1, 81, &a));
	ASSERT_EQ(0, filter(3, 81, nullptr));
	Got g = next(so);
	ASSERT_TRUE(g.ok);
	EXPECT_EQ(3, g.op);
	EXPECT_EQ(81u, g.index);
	std::string name((const char *)a.img + 11);
	EXPECT_EQ(delete_image(name.c_str()), g.data);
	EXPECT_FALSE(next(so).ok);
}

// A client's message needs the filter (22 once it is gone) and a buffer
// (55); a message the client cannot be given is freed.
TEST_F(DfwClient, ClientMessagesRefusedWithoutTheFilterOrABuffer)
{
	struct socket *so = client();
	void **owner = &((routecb_t *)so->so_pcb)->rtcb_ifs_client;
	const DfwCheckCase &a = image("police_3000");
	ASSERT_EQ(0, filter(1, 80, &a));
	dfw_t *f = dfw_lookup(80);
	ASSERT_NE(nullptr, f);
	struct ifstate *rec = f->dfw_ifstate;
	struct ifstate *gone = nullptr;
	struct Row {
		const char *what;
		int op;
		struct ifstate **slot;
		void **owner;
		int fail; // the buffer countdown, -1 none
		int want;
	} rows[] = {
	    {"add of a filter gone", 1, &gone, owner, -1, EINVAL},
	    {"change of a filter gone", 2, &gone, owner, -1, EINVAL},
	    {"add without a buffer", 1, &f->dfw_ifstate, owner, 0, ENOBUFS},
	    {"delete without a buffer", 3, &f->dfw_ifstate, owner, 0, ENOBUFS},
	    {"add no client can take", 1, &f->dfw_ifstate, nullptr, -1, EINVAL},
	};
	for (const Row &r : rows) {
		rtsm_cache_drain(); // reply buffers are kept for reuse
		u_int mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
		mb_fail_countdown = r.fail;
		int e = rts_dfw_methods.asyncmsg(r.op, IFS_INFO(rec), r.owner, r.slot);
		mb_fail_countdown = -1;
		EXPECT_EQ(r.want, e) << r.what;
		rtsm_cache_drain();
		EXPECT_EQ(mbufs, mbstat.m_mbufs) << r.what;
		EXPECT_EQ(clusters, mbstat.m_mclusts) << r.what;
	}
	EXPECT_EQ(nullptr, so->so_rcv.sb_chain) << "nothing was delivered";
}

// The summary of a live filter has flavor 0 and its trace line the
// program's flavor; after the delete both carry the flavor kept then.
TEST_F(DfwClient, FlavorInTheSummaryOnlyAfterTheDelete)
{
	const DfwCheckCase &a = image("police_3000");
	ASSERT_EQ(0, filter(1, 80, &a));
	dfw_t *f = dfw_lookup(80);
	ASSERT_NE(nullptr, f);
	f->dfw_dph->dph_flavor = 3; // the images here are all of flavor 0
	struct ifstate *rec = f->dfw_ifstate;
	auto info = [&](struct ifstate **slot) {
		std::string b(RTS_DFW_INFO_SIZE, '\xcc');
		EXPECT_EQ(RTS_DFW_INFO_SIZE, rts_dfw_methods.ifstate_info(slot, IFS_INFO(rec), b.data()));
		return b;
	};
	auto line = [&] {
		char buf[120] = "";
		rts_dfw_methods.log(rec, "t", buf, sizeof buf, 0);
		return std::string(buf);
	};
	std::string live(RTS_DFW_INFO_SIZE, '\0');
	live[0] = 80;
	live[4] = 2;
	EXPECT_EQ(live, info(&f->dfw_ifstate));
	EXPECT_EQ("t  DFW: af 2 fil 80 flav 3\n", line());
	// A client still to take the delete keeps the record.
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0, 0,
					     "flav", 0xffff));
	ASSERT_EQ(0, filter(3, 80, nullptr));
	std::string kept = live;
	kept[5] = 3;
	EXPECT_EQ(kept, info(rec->rts_ifs_ptr));
	EXPECT_EQ("t  DFW: af 2 fil 80 flav 3\n", line());
	auto *cl = (struct ifstate_client *)owner;
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	rts_ifstate_client_close(cl);
}

} // namespace
