// L2TP global entries and tunnel groups through the type-56 handler: blobs
// in and out of the daemon's memory, the parent rules, the refusals, the
// group tree against a model, replication records and the type-57 report.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_uio.h"
#include "ifstate_fixture.h"
#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/feature/rtsock_l2tp.h"
#include "rtsock_fixture.h"

extern "C" {
extern int mb_fail_countdown;
int rts_l2tp_register(int flag, rts_reporter_fn fn, void *arg);
}

namespace {

class L2tp : public rtstest::RtsTest {
protected:
	void SetUp() override
	{
		RtsTest::SetUp();
		ifstest::start_library();
		if (rts_ifstate_registry[L2TP_IFS_GLOBAL].ire_methods == nullptr)
			rts_l2tp_ifstate_init(nullptr);
		so_ = rts();
	}
	void TearDown() override
	{
		l2tp_clear();
		mb_fail_countdown = -1;
		RtsTest::TearDown();
	}
	struct socket *so_ = nullptr;

	l2tp_msg msg(int sub, int op, uint16_t pic, uint16_t grp = 0, const void *cfg = nullptr,
		     uint32_t len = 0)
	{
		l2tp_msg m;
		memset(&m, 0, sizeof(m));
		m.l2tpm_hdr.rtm_version = L2TP_MSG_VERSION;
		m.l2tpm_hdr.rtm_type = L2TP_MSG_TYPE;
		m.l2tpm_hdr.rtm_op = (uint8_t)op;
		m.l2tpm_hdr.rtm_msglen = L2TP_HDRLEN;
		m.l2tpm_hdr.rtm_hdrlen = L2TP_HDRLEN;
		m.l2tpm_hdr.rtm_seq = 77;
		m.l2tpm_hdr.rtm_subtype = (uint8_t)sub;
		m.l2tpm_af = L2TP_AF_INET;
		m.l2tpm_pic = pic;
		m.l2tpm_tun_grp_id = grp;
		m.l2tpm_cfg_len = len;
		m.l2tpm_cfg_ptr = (uint32_t)(uintptr_t)cfg;
		return m;
	}
	// The handler as the socket calls it; a reply is kept in got.
	int send(l2tp_msg m, std::string *got = nullptr)
	{
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		mb.m_data = (caddr_t)&m;
		mb.m_len = sizeof(m);
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = sizeof(m);
		struct mbuf *reply = nullptr;
		int r = rts_l2tpmproc(&mb, &reply, (routecb_t *)so_->so_pcb);
		EXPECT_EQ(nullptr, current_rtcb);
		if (reply != nullptr) {
			if (got != nullptr)
				*got = std::string(mtod(reply, const char *), (size_t)reply->m_len);
			m_freem(reply);
		}
		return r;
	}
};

uint32_t u32_at(const std::string &s, size_t off)
{
	uint32_t v;
	memcpy(&v, s.data() + off, 4);
	return v;
}

uint16_t u16_at(const std::string &s, size_t off)
{
	uint16_t v;
	memcpy(&v, s.data() + off, 2);
	return v;
}

TEST_F(L2tp, GlobalBlobsInAndOut)
{
	std::vector<uint8_t> blob(65535);
	for (size_t i = 0; i < blob.size(); i++)
		blob[i] = (uint8_t)(i * 7 + 1);
	ASSERT_EQ(0, send(msg(4, 1, 3, 0, blob.data(), 65535)));
	std::vector<uint8_t> out(65535, 0);
	std::string got;
	EXPECT_EQ(-1, send(msg(4, 4, 3, 0, out.data(), 65535), &got));
	EXPECT_EQ(blob, out) << "stored and given back whole";
	ASSERT_EQ(80u, got.size());
	EXPECT_EQ(105, (uint8_t)got[4]);
	EXPECT_EQ(4, (uint8_t)got[23]);
	EXPECT_EQ(77u, u32_at(got, 12));
	EXPECT_EQ(3, u16_at(got, 34));
	EXPECT_EQ(65535u, u32_at(got, 44));
	EXPECT_EQ(80u, u32_at(got, 8));
	EXPECT_EQ(E2BIG, send(msg(4, 4, 3, 0, out.data(), 65534))) << "short buffer";
	// A blob whose length would not fit its 16-bit field is refused.
	std::vector<uint8_t> big(70000, 1);
	EXPECT_EQ(E2BIG, send(msg(4, 1, 9, 0, big.data(), 70000)));
	EXPECT_EQ(nullptr, l2tp_get_global_node_from_idx(9));
	EXPECT_EQ(E2BIG, send(msg(4, 2, 3, 0, big.data(), 70000)));
	EXPECT_EQ(EEXIST, send(msg(4, 1, 3, 0, blob.data(), 1)));
	// A change whose copy faults leaves the old blob.
	EXPECT_EQ(EFAULT, send(msg(4, 2, 3, 0, (void *)16, 4)));
	EXPECT_EQ(65535, l2tp_get_global_node_from_idx(3)->l2tp_global_cfg_len);
	uint8_t small[3] = {9, 8, 7};
	EXPECT_EQ(0, send(msg(4, 2, 3, 0, small, 3)));
	uint8_t back[3] = {};
	EXPECT_EQ(-1, send(msg(4, 4, 3, 0, back, 3)));
	EXPECT_EQ(0, memcmp(small, back, 3));
	EXPECT_EQ(EFAULT, send(msg(4, 4, 3, 0, (void *)16, 3)));
	// No reply buffer: 55.
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, send(msg(4, 4, 3, 0, back, 3)));
	mb_fail_countdown = -1;
}

// The get and get-next replies of a global entry (subtype 4) and of a
// group (3): 80 bytes, the keys at 34 and 38, the stored blob's length at
// 44 (not the room the request offered).
TEST_F(L2tp, RepliesCarryTheKeysAndTheBlobLength)
{
	uint8_t gblob[3] = {7, 8, 9}, tblob[5] = {1, 2, 3, 4, 5};
	ASSERT_EQ(0, send(msg(4, 1, 3, 0, gblob, sizeof gblob)));
	ASSERT_EQ(0, send(msg(3, 1, 3, 9, tblob, sizeof tblob)));
	struct Row {
		int sub, op;
		uint16_t pic, grp;  // the request's keys
		uint16_t want_grp;  // byte 38 of the reply
		const uint8_t *blob;
		uint32_t len;
	} rows[] = {
	    {4, 4, 3, 0, 0, gblob, sizeof gblob},
	    {4, 5, 2, 0, 0, gblob, sizeof gblob}, // the entry after key 2
	    {3, 4, 3, 9, 9, tblob, sizeof tblob},
	    {3, 5, 3, 8, 9, tblob, sizeof tblob}, // the group after id 8
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.sub * 10 + r.op);
		uint8_t out[16] = {};
		std::string got;
		EXPECT_EQ(-1, send(msg(r.sub, r.op, r.pic, r.grp, out, sizeof out), &got));
		ASSERT_EQ(80u, got.size());
		EXPECT_EQ(105, (uint8_t)got[4]);
		EXPECT_EQ(56, (uint8_t)got[5]);
		EXPECT_EQ(r.op, (uint8_t)got[6]);
		EXPECT_EQ(r.sub, (uint8_t)got[23]);
		EXPECT_EQ(80u, u32_at(got, 8));
		EXPECT_EQ(77u, u32_at(got, 12));
		EXPECT_EQ(3, u16_at(got, 34));
		EXPECT_EQ(r.want_grp, u16_at(got, 38));
		EXPECT_EQ(r.len, u32_at(got, 44));
		EXPECT_EQ(0, memcmp(r.blob, out, r.len));
	}
	EXPECT_EQ(0, send(msg(3, 3, 3, 9)));
	EXPECT_EQ(0, send(msg(4, 3, 3)));
}

// One row per request: subtype, operation, keys, family, and the answer.
TEST_F(L2tp, RequestRefusals)
{
	ASSERT_EQ(0, send(msg(4, 1, 1)));
	ASSERT_EQ(0, send(msg(3, 1, 1, 5)));
	struct Row {
		int sub, op;
		uint16_t pic, grp;
		uint8_t af;
		int want;
	} rows[] = {
	    {3, 1, 2, 5, 2, ENXIO},      // no such global entry
	    {3, 1, 1, 5, 2, EEXIST},
	    {4, 3, 1, 0, 2, ENOTEMPTY},  // a global entry with a group
	    {4, 1, 2, 0, 10, EINVAL},    // IPv6 family
	    {7, 1, 2, 0, 2, EINVAL},     // no such subtype
	    {0, 1, 2, 0, 2, EINVAL},
	    {4, 0, 1, 0, 2, EOPNOTSUPP},
	    {4, 6, 1, 0, 2, EOPNOTSUPP},
	    {3, 9, 1, 5, 2, EOPNOTSUPP},
	    {4, 4, 8, 0, 2, ENOENT},
	    {3, 3, 1, 6, 2, ENOENT},
	    {3, 2, 1, 6, 2, ENOENT},
	    {4, 2, 8, 0, 2, ENOENT},
	    {1, 1, 1, 5, 2, EINVAL},     // ends before the addresses it reads
	    {2, 4, 1, 5, 2, EINVAL},
	    {6, 1, 1, 5, 2, EINVAL},
	    {6, 2, 1, 5, 2, EOPNOTSUPP}, // LNS sessions are added and deleted only
	};
	for (const Row &r : rows) {
		l2tp_msg m = msg(r.sub, r.op, r.pic, r.grp);
		m.l2tpm_af = r.af;
		EXPECT_EQ(r.want, send(m)) << r.sub << "/" << r.op << " " << r.pic << "/" << r.grp;
	}
	l2tp_msg big = msg(4, 3, 1);
	big.l2tpm_cfg_len = L2TP_CFG_MAX + 1;
	EXPECT_EQ(E2BIG, send(big));
	l2tp_msg shorter = msg(4, 4, 1);
	shorter.l2tpm_hdr.rtm_hdrlen = 60;
	EXPECT_EQ(EINVAL, send(shorter));
	EXPECT_EQ(0, send(msg(3, 3, 1, 5)));
	EXPECT_EQ(0, send(msg(4, 3, 1)));
}

// An older message passes the short header checks but must still carry
// the blob's length and address (bytes 44 to 51): cut inside them, the
// address would be made up. Only the blob is user memory here.
TEST_F(L2tp, OlderMessageMustCarryItsWholeFixedPart)
{
	uint8_t cfg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	fake_user_strict(1);
	fake_user_map(cfg, sizeof cfg);
	for (int op : {1, 3}) {
		for (uint32_t cut : {51u, 52u, 79u}) {
			l2tp_msg m = msg(4, op, 1, 0, cfg, sizeof cfg);
			m.l2tpm_hdr.rtm_version = L2TP_MSG_VERSION - 1;
			m.l2tpm_hdr.rtm_msglen = cut;
			m.l2tpm_hdr.rtm_hdrlen = 24;
			struct mbuf mb;
			memset(&mb, 0, sizeof(mb));
			mb.m_data = (caddr_t)&m;
			mb.m_len = (int)cut;
			mb.m_flags = M_PKTHDR;
			mb.m_pkthdr.len = (int)cut;
			struct mbuf *reply = nullptr;
			EXPECT_EQ(EMSGSIZE, rts_l2tpmproc(&mb, &reply, (routecb_t *)so_->so_pcb))
			    << "op " << op << " cut at " << cut;
			EXPECT_EQ(nullptr, reply);
		}
	}
	fake_user_unmap(cfg);
	fake_user_strict(0);
	EXPECT_EQ(nullptr, l2tp_get_global_node_from_idx(1));
}

// Random adds, deletes and get-next walks of one entry's groups against
// an ordered model (the tree orders the key's bytes as they lie in
// memory: low byte first); a get-next from a key that names nothing gives
// the first group.
TEST_F(L2tp, GroupTreeAgainstModel)
{
	ASSERT_EQ(0, send(msg(4, 1, 2)));
	std::map<uint16_t, uint16_t> model;   // memory order -> id
	auto ord = [](uint16_t id) { return (uint16_t)((id & 0xff) << 8 | id >> 8); };
	std::mt19937 rng(5);
	for (int i = 0; i < 400; i++) {
		uint16_t id = (uint16_t)(rng() % 64 * 1000 + rng() % 3);
		int what = (int)(rng() % 3);
		if (what == 0) {
			int want = model.count(ord(id)) ? EEXIST : 0;
			ASSERT_EQ(want, send(msg(3, 1, 2, id))) << id;
			model[ord(id)] = id;
		} else if (what == 1) {
			int want = model.count(ord(id)) ? 0 : ENOENT;
			ASSERT_EQ(want, send(msg(3, 3, 2, id))) << id;
			model.erase(ord(id));
		} else {
			struct l2tp_tun_group *t = nullptr;
			l2tp_msg m = msg(3, 5, 2, id);
			int e = l2tp_tunnel_group_request(&m, &t);
			auto it = model.count(ord(id)) ? model.upper_bound(ord(id)) : model.begin();
			if (it == model.end()) {
				EXPECT_EQ(ENOENT, e) << id;
			} else {
				ASSERT_EQ(0, e) << id;
				EXPECT_EQ(it->second, t->l2tp_tun_group_key) << id;
			}
		}
	}
	EXPECT_EQ(model.size(), l2tp_get_global_node_from_idx(2)->l2tp_global_ngroups);
}

// Records of both kinds; a group's parent is its entry; a delete keeps
// the delete data, or length 0 when its address faults; once the client
// has taken the deletes their data copies are given back.
TEST_F(L2tp, Replication)
{
	auto l2tp_live = [] { return int64_t(fake::malloc_calls) - fake::free_calls; };
	// The tree of entries is made by the first add and kept.
	ASSERT_EQ(0, send(msg(4, 1, 5)));
	ASSERT_EQ(0, send(msg(4, 3, 5)));
	int64_t live = l2tp_live();
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 0, 0, 0,
					     "l2tp", 0xffff));
	auto *cl = (struct ifstate_client *)owner;
	auto take = [&] {
		while (struct ifstate *r = rts_ifstate_get_next(cl))
			rts_ifstate_dispose(r, cl);
	};
	ASSERT_EQ(0, send(msg(4, 1, 4)));
	ASSERT_EQ(0, send(msg(3, 1, 4, 9)));
	struct l2tp_global *g = l2tp_get_global_node_from_idx(4);
	struct l2tp_tun_group *t = l2tp_get_tunnel_group_node_from_idx(4, 9);
	ASSERT_NE(nullptr, g->l2tp_global_ifstate);
	ASSERT_NE(nullptr, t->l2tp_tun_group_ifstate);
	EXPECT_EQ(L2TP_IFS_GLOBAL, g->l2tp_global_ifstate->rts_ifs_type);
	EXPECT_EQ(L2TP_IFS_TUN_GROUP, t->l2tp_tun_group_ifstate->rts_ifs_type);
	take();
	struct ifstate *grec = t->l2tp_tun_group_ifstate;
	uint8_t data[5] = {1, 2, 3, 4, 5};
	ASSERT_EQ(0, send(msg(3, 3, 4, 9, data, 5)));
	struct {
		uint16_t id, key, len;
		void *data;
	} *gid = decltype(gid)(((struct rts_feature_ifstate *)grec)->fi_del_ident);
	ASSERT_NE(nullptr, gid);
	EXPECT_EQ(9, gid->id);
	EXPECT_EQ(4, gid->key);
	EXPECT_EQ(5, gid->len);
	EXPECT_EQ(0, memcmp(gid->data, data, 5));
	struct ifstate *erec = g->l2tp_global_ifstate;
	ASSERT_EQ(0, send(msg(4, 3, 4, 0, (void *)16, 8)));
	struct {
		uint16_t key, len;
		void *data;
	} *eid = decltype(eid)(((struct rts_feature_ifstate *)erec)->fi_del_ident);
	EXPECT_EQ(4, eid->key);
	EXPECT_EQ(0, eid->len) << "a faulting address keeps no data";
	take();
	rts_ifstate_client_close(cl);
	EXPECT_EQ(live, l2tp_live()) << "what the nodes, deletes and client took is given back";
}

// --- LAC sessions ------------------------------------------------------------------------

struct LacLog {
	std::vector<int> chan_ops;
	struct l2tp_lac_block blk{};
	std::string key;
	int plen = -1, route_op = 0, route_err = 0;
} lac;

int chan_hook(struct ifl *, int op, struct l2tp_lac_block *blk)
{
	lac.chan_ops.push_back(op);
	if (blk != nullptr)
		lac.blk = *blk;
	return 0;
}

int route_hook(const uint8_t *key, int plen, struct ifl *, int af, int op, uint32_t *ack)
{
	lac.key = std::string((const char *)key, L2TP_LONG_KEY_BYTES);
	lac.plen = plen;
	lac.route_op = op;
	*ack = 0xabcd;
	return af == 2 ? lac.route_err : EINVAL;
}

std::string hex(const std::string &s)
{
	std::string o;
	char b[4];
	for (unsigned char c : s) {
		snprintf(b, sizeof b, "%02x", c);
		o += b;
	}
	return o;
}

// A LAC message: the 80 bytes, then the two addresses in network order
// (cut to len bytes).
std::vector<uint8_t> lac_msg(const l2tp_msg &m, uint32_t len)
{
	std::vector<uint8_t> b(112, 0);
	memcpy(b.data(), &m, 80);
	const uint8_t sa[2][16] = {{16, 2, 0x06, 0xa5, 192, 0, 2, 1},
				   {16, 2, 0x06, 0xa6, 198, 51, 100, 7}};
	memcpy(b.data() + 80, sa, 32);
	b.resize(len);
	uint32_t l = len;
	memcpy(b.data() + 8, &l, 4);
	return b;
}

TEST_F(L2tp, LacSessions)
{
	struct itable32 *made = nullptr;
	if (iftable[0] == nullptr) {
		struct itable32_params none = {0, 0, 0, 0};
		made = iftable[0] = itable32_create(&none);
	}
	ifl_t unit;
	memset(&unit, 0, sizeof unit);
	unit.ifl_index = 30;
	itable32_insert(iftable[0], &unit, 30);
	uint32_t ack_out = 0;
	l2tp_msg m = msg(5, 1, 0, 0, &ack_out, 4);
	m.l2tpm_ifl_idx = 30;
	m.l2tpm_tun_id = 0x1234;
	m.l2tpm_sess_id = 0x5678;
	m.l2tpm_tun_id2 = 1;
	m.l2tpm_sess_id2 = 2;
	auto sendv = [&](std::vector<uint8_t> b) {
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		mb.m_data = (caddr_t)b.data();
		mb.m_len = (int)b.size();
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = (int)b.size();
		struct mbuf *reply = nullptr;
		int r = rts_l2tpmproc(&mb, &reply, (routecb_t *)so_->so_pcb);
		EXPECT_EQ(nullptr, reply);
		return r;
	};
	lac = LacLog{};
	EXPECT_EQ(EOPNOTSUPP, sendv(lac_msg(m, 112))) << "hooks unset";
	pppoe_chan_update_tunnel_func = chan_hook;
	pppoe_update_lac_route_func = route_hook;
	ASSERT_EQ(0, sendv(lac_msg(m, 112)));
	EXPECT_EQ((std::vector<int>{1}), lac.chan_ops);
	// The key of the table: addresses, UDP, second port, first port, ids.
	EXPECT_EQ("c0000201c63364071106a606a512345678", hex(lac.key));
	EXPECT_EQ(136, lac.plen);
	EXPECT_EQ(0xc0000201u, lac.blk.lb_first.sa_addr);
	EXPECT_EQ(1701, lac.blk.lb_first.sa_port);
	EXPECT_EQ(1702, lac.blk.lb_second.sa_port);
	EXPECT_EQ(2, lac.blk.lb_sess_id2);
	EXPECT_EQ(0xabcdu, ack_out);
	// A short data area gets no index; a failed route undoes the channel.
	ack_out = 0;
	m.l2tpm_cfg_len = 3;
	ASSERT_EQ(0, sendv(lac_msg(m, 112)));
	EXPECT_EQ(0u, ack_out);
	lac = LacLog{};
	lac.route_err = EHOSTUNREACH;
	EXPECT_EQ(EHOSTUNREACH, sendv(lac_msg(m, 112)));
	EXPECT_EQ((std::vector<int>{1, 3}), lac.chan_ops);
	lac.route_err = 0;
	// A message ending before the second address, missing ids, no unit.
	EXPECT_EQ(EINVAL, sendv(lac_msg(m, 96)));
	l2tp_msg bad = m;
	bad.l2tpm_sess_id2 = 0;
	EXPECT_EQ(EINVAL, sendv(lac_msg(bad, 112)));
	bad = m;
	bad.l2tpm_ifl_idx = 31;
	EXPECT_EQ(EINVAL, sendv(lac_msg(bad, 112)));
	bad = m;
	bad.l2tpm_hdr.rtm_op = 2;
	EXPECT_EQ(EOPNOTSUPP, sendv(lac_msg(bad, 112)));
	lac = LacLog{};
	bad = m;
	bad.l2tpm_hdr.rtm_op = 3;
	ASSERT_EQ(0, sendv(lac_msg(bad, 112)));
	EXPECT_EQ((std::vector<int>{3}), lac.chan_ops);
	EXPECT_EQ(0, lac.plen);
	EXPECT_EQ(3, lac.route_op);
	pppoe_chan_update_tunnel_func = nullptr;
	pppoe_update_lac_route_func = nullptr;
	itable32_remove(iftable[0], 30);
	if (made != nullptr) {
		itable32_destroy(made);
		iftable[0] = nullptr;
	}
}

std::vector<std::pair<int, uint32_t>> heard;
int hear(void *, int event, void *, uintptr_t len, uintptr_t, uintptr_t)
{
	heard.push_back({event, (uint32_t)len});
	return 0;
}

TEST_F(L2tp, AsyncReport)
{
	uint8_t data[1] = {0xab};
	EXPECT_EQ(32u, rts_l2tp_async_mlen(1));
	uint8_t buf[40];
	memset(buf, 0xee, sizeof buf);
	ASSERT_EQ(32u, rts_l2tp_async_mput(1, 0, data, 1, buf));
	std::string s((const char *)buf, 32);
	EXPECT_EQ(100, (uint8_t)s[4]);
	EXPECT_EQ(57, (uint8_t)s[5]);
	EXPECT_EQ(1, (uint8_t)s[6]);
	EXPECT_EQ(32u, u32_at(s, 8));
	EXPECT_EQ(28, u16_at(s, 20));
	EXPECT_EQ(1u, u32_at(s, 24));
	EXPECT_EQ(std::string("\xab\0\0\0", 4), s.substr(28));
	// Only adds reach the listeners.
	heard.clear();
	ASSERT_EQ(1, rts_l2tp_register(0, (rts_reporter_fn)hear, nullptr));
	auto report = [&](int ev) { rts_l2tp_report(ev, data, 1); };
	report(1);
	report(2);
	report(3);
	EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{1, 1}}), heard);
	EXPECT_EQ(1, rts_l2tp_register(1, (rts_reporter_fn)hear, nullptr));
}

} // namespace
