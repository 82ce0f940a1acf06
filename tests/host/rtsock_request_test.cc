// The routing socket's request path: both forms, every refusal with its
// errno and counter class, request copies on ring 53, handler replies.

#include "rtsock_fixture.h"

#include "netrtsock/replication/rtsock_commit_ifstate.h"

#include <map>
#include <sstream>

using namespace rtstest;

extern "C" int mb_fail_countdown;

namespace {

class RtsRequest : public RtsTest {};

// A refused legacy request: its errno, the class it is counted in (-1:
// not counted) and whether the handler ran.
struct LegacyCase {
	const char *what;
	int type, op;
	uint32_t len;
	int length_fix;      // added to the header's length field
	bool root;
	int errno_;
	int cls;
	bool handled;
};

TEST_F(RtsRequest, LegacyChecksInOrder)
{
	const LegacyCase cases[] = {
	    {"length one off", 26, 4, 100, 1, true, EINVAL, 1, false},
	    {"type 98", 98, 4, 100, 0, true, EOPNOTSUPP, -1, false},
	    {"operation 0", 26, 0, 100, 0, true, EOPNOTSUPP, 1, false},
	    {"operation 10", 26, 10, 100, 0, true, EOPNOTSUPP, -1, false},
	    {"row without handler", 2, 4, 100, 0, true, EOPNOTSUPP, 1, false},
	    {"type 4 of 3000 bytes", 4, 4, 3000, 0, true, EMSGSIZE, 1, false},
	    {"type 4 of 2048 bytes", 4, 4, 2048, 0, true, 0, 0, true},
	    {"type 59 of 3000 bytes", 59, 4, 3000, 0, true, 0, 0, true},
	    {"non-superuser update", 26, 1, 100, 0, false, EPERM, 1, false},
	    {"non-superuser get", 26, 4, 100, 0, false, 0, 0, true},
	    {"non-superuser get-next", 26, 5, 100, 0, false, 0, 0, true},
	    {"update without own permission check", 26, 2, 100, 0, true, ENOENT, 1, false},
	    {"update of a type checking itself", 4, 3, 100, 0, true, 0, 0, true},
	    {"handler failure", 26, 4, 100, 0, true, EHOSTDOWN, 2, true},
	    {"handler failure 1", 26, 4, 100, 0, true, EPERM, 2, true},
	};
	for (const LegacyCase &c : cases) {
		SCOPED_TRACE(c.what);
		R = Recorder{};
		if (c.type < RTS_NTYPES && c.type != 2) {
			rts_msgproc[c.type].handler = rec_legacy;
		}
		R.answer = c.handled ? c.errno_ : 0;
		struct socket *so = rts(c.root);
		counters(so);
		std::string m = legacy(c.type, c.op, c.len);
		((rts_legacy_hdr *)m.data())->rtm_msglen += (uint32_t)c.length_fix;
		EXPECT_EQ(c.errno_, send(so, m));
		EXPECT_EQ(c.handled ? 1 : 0, R.calls);
		if (c.errno_ != 0) {
			EXPECT_EQ(0, records(so)) << "a refusal answers nothing";
		}
		if (c.type < RTS_NTYPES && c.op < RTM_N_OPS) {
			for (int cls = 0; cls < 4; cls++) {
				uint64_t in = stat(so, cls, c.type, c.op).in_count;
				// Class 0 counts every request that got past the operation check.
				uint64_t want = cls == c.cls ? 1 : 0;
				if (cls == 0 && c.cls > 0 && c.errno_ != EINVAL &&
				    !(c.errno_ == EOPNOTSUPP))
					want = 1;
				EXPECT_EQ(want, in) << "class " << cls;
			}
		}
		close(so);
	}
}

TEST_F(RtsRequest, WrongVersionIsServedAndLogged)
{
	rts_msgproc[26].handler = rec_legacy;
	struct socket *so = rts();
	fake::console.clear();
	EXPECT_EQ(0, send(so, legacy(26, 4, 40, 7)));
	EXPECT_EQ(1, R.calls);
	EXPECT_NE(std::string::npos,
		  fake::console.find("received msg 26 with version 7, expected 99"));
	// Each type against its own expected version (type 5 wants 106, its
	// neighbours 101 and 107), checked before the type's handler is.
	struct {
		int type, version;
		bool logged;
	} rows[] = {{5, 106, false}, {5, 101, true}, {5, 107, true}, {26, 99, false}};
	for (auto &r : rows) {
		fake::console.clear();
		send(so, legacy(r.type, 4, 40, r.version));
		EXPECT_EQ(r.logged, fake::console.find("received msg") != std::string::npos)
		    << "type " << r.type << " version " << r.version;
	}
}

TEST_F(RtsRequest, HandlerRunsAsTheCurrentRequest)
{
	rts_msgproc[26].handler = rec_legacy;
	struct socket *so = rts();
	uint32_t serial = rtcb_global;
	EXPECT_EQ(0, send(so, legacy(26, 4, 40)));
	EXPECT_EQ(cb(so), R.current);
	EXPECT_EQ(nullptr, current_rtcb);
	EXPECT_EQ(serial + 1, cb(so)->rtcb_req_serial);
}

// Ring 53 sees only requests that passed every check, whole.
TEST_F(RtsRequest, RequestCopiesOnlyForAcceptedRequests)
{
	rts_msgproc[59].handler = rec_legacy;
	rts_msgproc[26].handler = rec_legacy;
	struct socket *watcher = rts();
	ASSERT_EQ(0, listen(watcher, 1ULL << 53));
	cb(watcher)->rtcb_pid = 77;  // another daemon
	struct socket *user = rts(false);
	struct socket *root = rts();
	cb(root)->rtcb_sender_id = 9;
	cb(root)->rtcb_slave_perms = 15;

	EXPECT_EQ(EPERM, send(user, legacy(26, 1, 60)));
	cb(root)->rtcb_slave_perms = 13;
	EXPECT_EQ(ENOENT, send(root, legacy(26, 2, 60)));
	cb(root)->rtcb_slave_perms = 15;
	EXPECT_EQ("", record(watcher));
	EXPECT_EQ(0, send(root, legacy(59, 1, 3000)));
	std::string copy = record(watcher);
	ASSERT_EQ(3000u, copy.size());
	std::string sent = legacy(59, 1, 3000);
	EXPECT_EQ(0, memcmp(copy.data() + 24, sent.data() + 24, 3000 - 24));
	EXPECT_EQ(9u, hdr(copy).rtm_sender);
	EXPECT_EQ(1u, hdr(copy).rtm_seq);
	EXPECT_EQ(0, hdr(copy).rtm_flags & RTS_FLAG_KEEP);
	// The handler got the request as written, not the stamped copy.
	EXPECT_EQ(3000u, R.len);
	EXPECT_EQ(0, send(root, legacy(26, 4, 60)));
	EXPECT_EQ("", record(watcher)) << "reads are not copied";
}

TEST_F(RtsRequest, LockedTypeRefusesUpdatesOnly)
{
	rts_msgproc[31].handler = rec_legacy;
	struct socket *so = rts();
	counters(so);
	cb(so)->rtcb_slave_perms = 15;
	rts_msg_lock(31);
	EXPECT_EQ(1, rts_msg_locked(31));
	EXPECT_EQ(ENOBUFS, send(so, legacy(31, 1, 40)));
	EXPECT_EQ(1u, stat(so, 3, 31, 1).in_count);
	EXPECT_EQ(0, send(so, legacy(31, 4, 40)));
	EXPECT_EQ(0, send(so, legacy(31, 5, 40)));
	rts_msg_unlock(31);
	rts_msg_unlock(31);
	EXPECT_EQ(0, rts_msg_locked(31));
	EXPECT_EQ(0, send(so, legacy(31, 1, 40)));
	EXPECT_EQ(3, R.calls);
	// The counts a module may take run over types 0 to 97; any other type
	// reads as all bits set and has no count.
	for (int t : {0, 97}) {
		EXPECT_EQ(0, rts_msg_locked(t)) << "type " << t;
		rts_msg_lock(t);
		EXPECT_EQ(1, rts_msg_locked(t)) << "type " << t;
		rts_msg_unlock(t);
		EXPECT_EQ(0, rts_msg_locked(t)) << "type " << t;
	}
	for (int t : {-1, 98}) {
		rts_msg_lock(t);
		EXPECT_EQ(~0, rts_msg_locked(t)) << "type " << t;
		rts_msg_unlock(t);
	}
	EXPECT_EQ(0u, rts_msgproc[98].lock);
}

// Type 51's put functions may build long chains.
TEST_F(RtsRequest, LegacyReplies)
{
	rts_msgproc[51].handler = rec_legacy;
	struct socket *so = rts();
	counters(so);
	R.answer = -1;
	R.nreplies = 3;
	R.reply_len = 30000;
	// Three replies go in together even though the buffer holds one.
	EXPECT_EQ(0, send(so, legacy(51, 4, 40)));
	EXPECT_EQ(3, records(so));
	EXPECT_EQ(3u, stat(so, 0, 51, 4).out_count);
	std::string r = record(so);
	EXPECT_EQ(30000u, r.size());
	EXPECT_EQ(0u, hdr(r).rtm_reserved);
	while (record(so) != "") {
	}
	// A single reply must fit.
	R.nreplies = 1;
	R.reply_len = 200;
	EXPECT_EQ(0, send(so, legacy(51, 4, 40)));
	R.reply_len = sb_room(&so->so_rcv) + 1;
	EXPECT_EQ(ENOBUFS, send(so, legacy(51, 4, 40)));
	EXPECT_EQ(1, records(so));
	EXPECT_EQ(1u, stat(so, 1, 51, 4).in_count);
	// One that fills the buffer exactly goes in.
	R.reply_len = sb_room(&so->so_rcv);
	EXPECT_EQ(0, send(so, legacy(51, 4, 40)));
	EXPECT_EQ(2, records(so));
}

// An update counts in the window's current slot; a read never does.
TEST_F(RtsRequest, UpdateRateWindow)
{
	rts_msgproc[4].handler = rec_legacy;
	struct socket *so = rts();
	struct rts_update_window *w = rts_global_stats.window;
	ASSERT_NE(nullptr, w);
	EXPECT_EQ(60, w->uw_nslots);
	uint16_t slot = w->uw_cur;
	EXPECT_EQ(0, send(so, legacy(4, 1, 40)));
	EXPECT_EQ(0, send(so, legacy(4, 4, 40)));
	EXPECT_EQ(0, send(so, legacy(4, 5, 40)));
	EXPECT_EQ(1u, w->uw_count[slot]);
	for (int i = 0; i < 19; i++)
		rts_slowtimo();
	EXPECT_EQ(slot, w->uw_cur);
	rts_slowtimo();
	EXPECT_EQ((slot + 1) % 60, w->uw_cur);
	EXPECT_EQ(0u, w->uw_count[w->uw_cur]);
	// Around the window: the slot that counted the request starts again
	// from nothing.
	for (int i = 0; i < 59 * 20; i++)
		rts_slowtimo();
	EXPECT_EQ(slot, w->uw_cur);
	EXPECT_EQ(0u, w->uw_count[slot]);
}

struct EnvCase {
	const char *what;
	int type, op;
	bool root;
	int errno_;
	bool handled;
	uint64_t class0;     // the request counts, then its refusal, in class 0
};

TEST_F(RtsRequest, EnvelopeChecksBothEncodings)
{
	const EnvCase cases[] = {
	    {"update of type 1 with default permissions", 1, 1, true, ENOENT, false, 2},
	    {"update of type 2 reaches its row", 2, 1, true, 0, true, 1},
	    {"read of type 1", 1, 4, true, 0, true, 1},
	    {"non-superuser update", 2, 3, false, EPERM, false, 2},
	    {"non-superuser read", 1, 5, false, 0, true, 1},
	    {"operation 0", 1, 0, true, EINVAL, false, 1},
	};
	for (bool tlv : {false, true}) {
		for (const EnvCase &c : cases) {
			SCOPED_TRACE(std::string(c.what) + (tlv ? " (TLV)" : " (IDR)"));
			R = Recorder{};
			rts_msgproc_idl[1].handler = rec_idl;
			rts_msgproc_idl[2].handler = rec_idl;
			struct socket *so = rts(c.root);
			counters(so);
			EXPECT_EQ(c.errno_, send(so, envelope(tlv, c.type, c.op)));
			EXPECT_EQ(c.handled ? 1 : 0, R.calls);
			if (c.handled) {
				EXPECT_EQ(c.type, R.type);
				EXPECT_EQ(c.op, R.op);
				EXPECT_EQ(cb(so), R.current);
			}
			EXPECT_EQ(c.class0, stat(so, 0, c.type, c.op).in_count);
			for (int cls = 1; cls < 4; cls++)
				EXPECT_EQ(0u, stat(so, cls, c.type, c.op).in_count);
			close(so);
		}
	}
}

// An unprivileged update is refused from the encoded header: nothing is
// decoded and ring 53 sees nothing.
TEST_F(RtsRequest, EnvelopePrivilegeBeforeDecoding)
{
	rts_msgproc_idl[2].handler = rec_idl;
	struct socket *watcher = rts();
	ASSERT_EQ(0, listen(watcher, 1ULL << 53));
	cb(watcher)->rtcb_pid = 77;  // another daemon
	struct socket *user = rts(false);
	struct socket *root = rts();
	for (bool tlv : {false, true}) {
		SCOPED_TRACE(tlv ? "TLV" : "IDR");
		std::string m = envelope(tlv, 2, 1);
		rtsm_cache_drain();
		u_int clusters = mbstat.m_mclusts;
		EXPECT_EQ(EPERM, send(user, m));
		EXPECT_EQ(clusters, mbstat.m_mclusts) << "no decoder memory taken";
		EXPECT_EQ("", record(watcher));
		EXPECT_EQ(0, send(root, m));
		EXPECT_NE("", record(watcher));
	}
	EXPECT_EQ(2, R.calls);
}

// Generic configuration blobs (type 72) check their operations
// themselves, but an unprivileged socket still may only read them.
TEST_F(RtsRequest, BlobUpdatesNeedPrivilegeInBothEncodings)
{
	rts_msgproc_idl[72].handler = rec_idl;
	for (bool tlv : {false, true}) {
		for (int op : {1, 2, 3, 4, 5}) {
			SCOPED_TRACE(std::string(tlv ? "TLV" : "IDR") + " op " + std::to_string(op));
			gencfg_msg body{};
			body.gencfg_hdr.rtm_version = rts_versions[72 + 1];
			body.gencfg_hdr.rtm_type = 72;
			body.gencfg_hdr.rtm_op = (uint8_t)op;
			rts_msg env{};
			env.type = 72;
			env.body.ref = &body;
			uint8_t buf[1024];
			uint32_t n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof(buf))
					 : idr_encode_rts_msg_0(&env, buf, sizeof(buf));
			ASSERT_GT(n, 0u);
			R = Recorder{};
			struct socket *user = rts(false);
			bool read = op == 4 || op == 5;
			EXPECT_EQ(read ? 0 : EPERM, send(user, std::string((const char *)buf, n)));
			EXPECT_EQ(read ? 1 : 0, R.calls);
			close(user);
		}
	}
}

TEST_F(RtsRequest, EnvelopeRepliesAndRequestCopies)
{
	rts_msgproc_idl[1].handler = rec_idl;
	struct socket *watcher = rts();
	ASSERT_EQ(0, listen(watcher, 1ULL << 53));
	cb(watcher)->rtcb_pid = 77;  // another daemon
	cb(watcher)->rtcb_async_mode = RTS_ASYNC_TLV;
	struct socket *so = rts();
	cb(so)->rtcb_slave_perms = 15;
	R.idl_replies = 2;
	uint32_t serial = rtcb_global;
	EXPECT_EQ(0, send(so, envelope(false, 1, 2)));
	EXPECT_EQ(serial + 1, cb(so)->rtcb_req_serial);
	// The writer reads IDR replies in order.
	for (int i = 0; i < 2; i++) {
		std::string r = record(so);
		ASSERT_FALSE(r.empty());
		rts_msg env{};
		std::vector<std::string> keep;
		auto alloc = [](uint32_t n, void *a) -> void * {
			auto *v = (std::vector<std::string> *)a;
			v->emplace_back(n, '\0');
			return v->back().data();
		};
		keep.reserve(16);
		ASSERT_GT(idr_decode_rts_msg_0(&env, (const uint8_t *)r.data(), (uint32_t)r.size(),
					       alloc, &keep),
			  0);
		ASSERT_EQ(1u, env.type);
		EXPECT_EQ(100 + i, ((rtb_msg *)env.body.ref)->rtb_table_id);
	}
	// The watcher got the request in TLV, as the writer sent it.
	std::string copy = record(watcher);
	ASSERT_FALSE(copy.empty());
	uint32_t magic;
	memcpy(&magic, copy.data(), 4);
	EXPECT_EQ(0x5011u, magic);
	// Copies go to every watcher, whatever protocol it was opened with
	// and whichever logical router it is in.
	struct socket *inet = rts();
	ASSERT_EQ(0, listen(inet, 1ULL << 53));
	cb(inet)->rtcb_pid = 78;
	cb(inet)->rtcb_proto = 2;
	cb(inet)->rtcb_socket->so_lr_id = 3;
	EXPECT_EQ(0, send(so, envelope(false, 1, 2)));
	EXPECT_EQ(1, records(inet));
	EXPECT_EQ(1, records(watcher));
}

TEST_F(RtsRequest, CommitDeleteNoticeJoinsTheReplies)
{
	struct mbuf *replies = nullptr;
	ASSERT_EQ(0, rts_commit_proposaldelmput(5, 6, 7, 0, &replies));
	ASSERT_EQ(0, rts_commit_proposaldelmput(8, 9, 10, 1, &replies));
	ASSERT_NE(nullptr, replies);
	auto *first = mtod(replies, rts_commit_msg *);
	EXPECT_EQ(49, first->cm_hdr.rtm_type);
	EXPECT_EQ(3, first->cm_hdr.rtm_op);
	EXPECT_EQ(2336u, first->cm_hdr.rtm_msglen);
	EXPECT_EQ(5u, first->cm_id1);
	EXPECT_EQ(RTS_COMMIT_FLAG_NOTIFY, first->cm_flags & RTS_COMMIT_FLAG_NOTIFY);
	ASSERT_NE(nullptr, replies->m_nextpkt);
	auto *second = mtod(replies->m_nextpkt, rts_commit_msg *);
	EXPECT_EQ(8u, second->cm_id1);
	EXPECT_EQ(0, second->cm_flags & RTS_COMMIT_FLAG_NOTIFY);
	rts_free_mbuf_pktlist(replies);
	// No buffer left: 55 and the list unchanged.
	replies = nullptr;
	rtsm_cache_drain();
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, rts_commit_proposaldelmput(1, 2, 3, 0, &replies));
	mb_fail_countdown = -1;
	EXPECT_EQ(nullptr, replies);
}

} // namespace

namespace {

int veto_answer;
int veto_calls;
int test_veto(void *hdr, struct socket *)
{
	veto_calls++;
	int type = ((rts_legacy_hdr *)hdr)->rtm_type;
	EXPECT_TRUE(type == 26 || type == 1) << type;
	return veto_answer;
}

// The veto hook runs after every check, before the handler.
TEST_F(RtsRequest, VetoHook)
{
	rts_msgproc[26].handler = rec_legacy;
	struct socket *so = rts();
	counters(so);
	rts_veto = test_veto;
	veto_calls = 0;
	rts_global_stats_t before = rts_global_stats;
	struct {
		int answer;
		int result;
		uint64_t class2;
	} const rows[] = {{ENOBUFS, ENOBUFS, 1}, {EACCES, EACCES, 2}, {-3, -3, 2}, {0, 0, 2}};
	for (auto &r : rows) {
		veto_answer = r.answer;
		EXPECT_EQ(r.result, send(so, legacy(26, 4, 40)));
		EXPECT_EQ(r.class2, stat(so, 2, 26, 4).in_count) << r.answer;
	}
	EXPECT_EQ(before.veto_nobufs + 1, rts_global_stats.veto_nobufs);
	EXPECT_EQ(before.veto_other + 2, rts_global_stats.veto_other);
	EXPECT_EQ(4, veto_calls);
	EXPECT_EQ(1, R.calls);
	// A refused request never reaches the hook.
	EXPECT_EQ(EINVAL, send(so, legacy(26, 4, 40).substr(0, 30)));
	EXPECT_EQ(4, veto_calls);
	// The envelope form asks the hook the same way.
	rts_msgproc_idl[1].handler = rec_idl;
	R = Recorder{};
	for (auto &r : rows) {
		veto_answer = r.answer;
		EXPECT_EQ(r.result, send(so, envelope(false, 1, 4))) << "envelope " << r.answer;
		EXPECT_EQ(r.class2, stat(so, 2, 1, 4).in_count) << "envelope " << r.answer;
	}
	EXPECT_EQ(1, R.calls);
	rts_veto = nullptr;
}

// Envelope refusals of an operation outside 1 to 9 or a type without a
// handler, and version warnings against each type's own entry.
TEST_F(RtsRequest, EnvelopeOperationHandlerAndVersionRows)
{
	rts_msgproc_idl[1].handler = rec_idl;
	rts_msgproc_idl[2].handler = rec_idl;
	struct socket *so = rts();
	cb(so)->rtcb_slave_perms = 15;
	for (bool tlv : {false, true}) {
		R = Recorder{};
		EXPECT_EQ(EINVAL, send(so, envelope(tlv, 1, 10)));
		EXPECT_EQ(0, R.calls);
		rts_msgproc_idl[1].handler = nullptr;
		EXPECT_EQ(EINVAL, send(so, envelope(tlv, 1, 4)));
		rts_msgproc_idl[1].handler = rec_idl;
		EXPECT_EQ(0, R.calls);
	}
	int saved = sysctl_issu_state;
	sysctl_issu_state = 0;
	struct {
		int type, version;
		bool logged;
	} rows[] = {{1, 98, false}, {1, 104, true}, {2, 104, false}, {2, 98, true}};
	for (auto &r : rows) {
		fake::console.clear();
		EXPECT_EQ(0, send(so, envelope(false, r.type, 4, 0, r.version)));
		EXPECT_EQ(r.logged, fake::console.find("received msg") != std::string::npos)
		    << "type " << r.type << " version " << r.version;
	}
	sysctl_issu_state = saved;
}

// Message types the kernel codes but serves no handler for (bulk
// statistics, fabric multicast groups, packet injection, DDoS protection)
// are refused with 22 in both encodings.
TEST_F(RtsRequest, TypesWithoutAHandlerAreRefused)
{
	struct socket *so = rts();
	for (bool tlv : {false, true}) {
		for (int type : {92, 93, 96, 97}) {
			alignas(8) uint8_t body[256] = {};
			auto *h = (rts_hdr *)body;
			h->rtm_version = rts_versions[type + 1];
			h->rtm_type = (uint8_t)type;
			h->rtm_op = 4;
			rts_msg env{};
			env.type = (uint32_t)type;
			env.body.ref = body;
			uint8_t buf[1024];
			uint32_t n = 0;
			for (int pass = 0; pass < 2; pass++) {
				h->rtm_msglen = n;
				n = tlv ? tlv_encode_rts_msg_0(&env, nullptr, buf, sizeof buf)
					: idr_encode_rts_msg_0(&env, buf, sizeof buf);
			}
			ASSERT_LT(n, sizeof buf) << type;
			EXPECT_EQ(EINVAL, send(so, std::string((const char *)buf, n)))
			    << "type " << type << (tlv ? " TLV" : " IDR");
		}
	}
	close(so);
}

// An envelope request that the socket layer left over several buffers is
// decoded whole.
TEST_F(RtsRequest, EnvelopeOverSeveralBuffers)
{
	rts_msgproc_idl[2].handler = rec_idl;
	struct socket *so = rts();
	cb(so)->rtcb_slave_perms = 15;
	for (bool tlv : {false, true}) {
		SCOPED_TRACE(tlv ? "TLV" : "IDR");
		std::string msg = envelope(tlv, 2, 4);
		ASSERT_GT(msg.size(), 120u);
		struct mbuf *m = nullptr, **link = &m;
		for (size_t off = 0; off < msg.size(); off += 50) {
			struct mbuf *b = m == nullptr ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
			b->m_len = (int)std::min<size_t>(50, msg.size() - off);
			memcpy(mtod(b, void *), msg.data() + off, (size_t)b->m_len);
			*link = b;
			link = &b->m_next;
		}
		m->m_pkthdr.len = (int)msg.size();
		R = Recorder{};
		EXPECT_EQ(0, rts_output(m, so));
		EXPECT_EQ(1, R.calls);
		EXPECT_EQ(2, R.type);
		EXPECT_EQ(4, R.op);
		EXPECT_EQ(msg.size(), R.len) << "the header's length, as written";
	}
}

// A long request whose first buffer is small is gathered into a cluster
// before its handler sees it.
int gathered_first;
int gather_handler(struct mbuf *m, struct mbuf **, routecb_t *)
{
	gathered_first = m->m_len;
	EXPECT_EQ(3000, m->m_pkthdr.len);
	int chain = 0;
	for (struct mbuf *b = m; b != nullptr; b = b->m_next)
		chain += b->m_len;
	EXPECT_EQ(3000, chain) << "the buffers hold the message, no more";
	std::string s(3000, '\0');
	m_copydata(m, 0, 3000, s.data());
	EXPECT_EQ(RtsTest::legacy(59, 4, 3000), s);
	return 0;
}

TEST_F(RtsRequest, SmallFirstBufferIsGathered)
{
	rts_msgproc[59].handler = gather_handler;
	struct socket *so = rts();
	std::string msg = legacy(59, 4, 3000);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 100;
	memcpy(mtod(m, void *), msg.data(), 100);
	struct mbuf *rest = m_getcl(M_WAITOK, MT_DATA, 0);
	rest->m_len = 2048;
	memcpy(mtod(rest, void *), msg.data() + 100, 2048);
	m->m_next = rest;
	rest->m_next = m_getcl(M_WAITOK, MT_DATA, 0);
	rest->m_next->m_len = 3000 - 2148;
	memcpy(mtod(rest->m_next, void *), msg.data() + 2148, 3000 - 2148);
	m->m_pkthdr.len = 3000;
	EXPECT_EQ(0, rts_output(m, so));
	EXPECT_GT(gathered_first, 1023);
	EXPECT_LE(gathered_first, 2048);
}

// Gathering takes whole buffers, or the part that fills the cluster,
// until the first buffer holds more than 1023 bytes.
TEST_F(RtsRequest, GatheringStopsPastHalfACluster)
{
	rts_msgproc[59].handler = gather_handler;
	struct socket *so = rts();
	std::string msg = legacy(59, 4, 3000);
	struct Row {
		std::vector<int> shape;
		int first;
	} rows[] = {
	    {{100, 2048, 852}, 2048},
	    {{1023, 500, 1477}, 1523},
	    {{1022, 1, 1977}, 2048},
	    {{1000, 24, 1976}, 1024},
	    {{1024, 500, 1476}, 1024},
	};
	for (const Row &r : rows) {
		struct mbuf *m = nullptr, **link = &m;
		int off = 0;
		for (int len : r.shape) {
			struct mbuf *b = m_getcl(M_WAITOK, MT_DATA, m == nullptr ? M_PKTHDR : 0);
			b->m_len = len;
			memcpy(mtod(b, void *), msg.data() + off, (size_t)len);
			off += len;
			*link = b;
			link = &b->m_next;
		}
		m->m_pkthdr.len = off;
		gathered_first = 0;
		EXPECT_EQ(0, rts_output(m, so)) << r.first;
		EXPECT_EQ(r.first, gathered_first) << r.shape[0] << "+" << r.shape[1];
	}
	// No cluster to gather into: ENOBUFS, counted in class 1, the
	// handler not called.
	counters(so);
	gathered_first = 0;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	m->m_len = 100;
	memcpy(mtod(m, void *), msg.data(), 100);
	m->m_next = m_getcl(M_WAITOK, MT_DATA, 0);
	m->m_next->m_len = 2048;
	memcpy(mtod(m->m_next, void *), msg.data() + 100, 2048);
	m->m_pkthdr.len = 2148;
	((rts_legacy_hdr *)mtod(m, void *))->rtm_msglen = 2148;
	mb_fail_countdown = 0;
	EXPECT_EQ(ENOBUFS, rts_output(m, so));
	mb_fail_countdown = -1;
	EXPECT_EQ(0, gathered_first);
	EXPECT_EQ(1u, stat(so, 1, 59, 4).in_count);
}

} // namespace

namespace {

// "type:value" pairs as a reader typed them from the message-type
// documentation, apart from the code's own tables.
std::map<int, int> pairs(const char *text)
{
	std::map<int, int> out;
	std::istringstream in(text);
	std::string item;
	while (in >> item) {
		size_t c = item.find(':');
		out[std::stoi(item.substr(0, c))] = std::stoi(item.substr(c + 1));
	}
	return out;
}

// The version of every message type and the flags of both dispatch
// tables.
TEST(RtsTables, VersionsAndRowFlagsMatchTheirTranscription)
{
	rts_output_init();
	auto versions = pairs(
	    "0:98 1:98 2:104 3:104 4:101 5:106 6:107 7:102 8:101 9:0 10:109 11:99 12:99 13:99 "
	    "14:100 15:99 16:100 17:99 18:99 19:101 20:101 21:101 22:101 23:101 24:99 25:100 "
	    "26:99 27:113 28:99 29:100 30:98 31:98 32:98 33:99 34:98 35:99 36:98 37:99 38:98 "
	    "39:98 40:99 41:99 42:99 43:101 44:99 45:99 46:100 47:99 48:99 49:99 50:99 51:101 "
	    "52:101 53:102 54:99 55:98 56:105 57:100 58:101 59:100 60:100 61:100 62:100 63:100 "
	    "64:100 65:100 66:100 67:100 68:99 69:100 70:100 71:98 72:105 73:101 74:101 75:101 "
	    "76:101 77:101 78:99 79:98 80:99 81:98 82:98 83:99 84:98 85:98 86:105 87:98 88:98 "
	    "89:98 90:99 91:98 92:98 93:98 94:98 95:98 96:98 97:98");
	ASSERT_EQ(98u, versions.size());
	EXPECT_EQ(98, rts_versions[0]);
	for (auto [type, version] : versions)
		EXPECT_EQ(version, rts_versions[type + 1]) << "type " << type;
	auto envelope = pairs("1:0 2:4 5:4 6:4 7:4 8:4 10:4 12:0 13:0 14:0 18:0 21:4 27:0 28:0 "
			      "33:0 40:0 46:0 48:0 49:0 68:0 69:0 72:7 83:0 91:0 95:0");
	auto legacy = pairs(
	    "2:15 3:2 4:12 5:15 6:15 11:2 12:2 14:1 15:6 16:6 17:0 19:2 20:4 21:4 22:2 23:2 "
	    "24:14 25:0 26:0 29:2 30:0 31:0 32:0 34:0 35:0 36:0 37:0 38:0 39:0 41:4 42:0 43:0 "
	    "44:0 47:0 50:0 51:6 52:4 53:0 55:0 56:0 58:0 59:1 60:1 61:0 66:0 67:0 70:6 71:0 "
	    "73:0 74:0 75:0 76:0 77:0 78:0 79:0 80:4 81:2 86:3 91:0");
	// The flow collector's map and fspec replies above 2048 bytes are
	// built over several buffers (their own message family says so).
	legacy[59] |= 2;
	legacy[60] |= 2;
	for (int t = 0; t < RTS_NTYPES; t++) {
		auto e = envelope.find(t);
		EXPECT_EQ(e != envelope.end(), rts_msgproc_idl[t].handler != nullptr) << "type " << t;
		EXPECT_EQ(e != envelope.end() ? (uint32_t)e->second : 0u, rts_msgproc_idl[t].flags)
		    << "type " << t;
		auto l = legacy.find(t);
		EXPECT_EQ(l != legacy.end() ? (uint32_t)l->second : 0u, rts_msgproc[t].flags)
		    << "type " << t;
		EXPECT_EQ(0u, rts_msgproc[t].lock) << "type " << t;
	}
	// Rows with flags but no handler: served in envelope form only.
	for (int t : {2, 3, 5, 6, 11, 12, 14, 19, 21})
		EXPECT_EQ(nullptr, rts_msgproc[t].handler) << "type " << t;
	EXPECT_NE(nullptr, rts_msgproc[26].handler);
	EXPECT_EQ(0, rts_msg_supports_input_noncontig(98));
	EXPECT_EQ(1, rts_msg_supports_input_noncontig(3));
	EXPECT_EQ(0, rts_msg_supports_input_noncontig(4));
}

} // namespace

extern "C" int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);

namespace {

// A request records its sender word's low byte; a filter image being
// uploaded goes with the next request of another type (unless this engine
// is a replica) and with any failure but a shortage of memory.
TEST_F(RtsRequest, SenderByteAndTheUploadInProgress)
{
	rts_msgproc[26].handler = rec_legacy;
	rts_msgproc[31].handler = rec_legacy;
	struct socket *so = rts();
	cb(so)->rtcb_slave_perms = 15;
	static const uint8_t chunk[64] = {1};
	auto upload = [&] {
		dfw_msg m{};
		m.dfwm_hdr.rtm_op = RTM_ADD;
		m.dfwm_af = 2;
		m.dfwm_index = 7;
		m.dfwm_total_len = 4096;
		m.dfwm_data = {const_cast<uint8_t *>(chunk), sizeof(chunk)};
		struct mbuf *replies = nullptr;
		ASSERT_EQ(0, rts_dfwmproc(&m, &replies, cb(so)));
		ASSERT_NE(nullptr, cb(so)->rtcb_dfw_partial);
	};
	std::string m = legacy(26, 4, 40);
	uint32_t sender = 0x1234;
	memcpy(&m[16], &sender, 4);
	upload();
	EXPECT_EQ(0, send(so, m));
	EXPECT_EQ(0x34, cb(so)->rtcb_vc_sender);
	EXPECT_EQ(nullptr, cb(so)->rtcb_dfw_partial) << "another type's request";
	rts_msgproc[15].handler = rec_legacy;
	upload();
	EXPECT_EQ(0, send(so, legacy(15, 4, 40)));
	EXPECT_EQ(nullptr, cb(so)->rtcb_dfw_partial) << "type 15's request";
	rts_msgproc_idl[1].handler = rec_idl;
	upload();
	EXPECT_EQ(0, send(so, envelope(false, 1, 4)));
	EXPECT_EQ(nullptr, cb(so)->rtcb_dfw_partial) << "an envelope request of another type";
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	upload();
	EXPECT_EQ(0, send(so, legacy(26, 4, 40)));
	EXPECT_NE(nullptr, cb(so)->rtcb_dfw_partial) << "a replica keeps it";
	rts_msg_lock(31);
	EXPECT_EQ(ENOBUFS, send(so, legacy(31, 1, 40)));
	rts_msg_unlock(31);
	EXPECT_NE(nullptr, cb(so)->rtcb_dfw_partial) << "kept through a shortage";
	std::string bad = legacy(26, 4, 40);
	bad[8] = 41;   // the length field one byte off
	EXPECT_EQ(EINVAL, send(so, bad));
	EXPECT_EQ(nullptr, cb(so)->rtcb_dfw_partial) << "dropped with a failure";
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
}

} // namespace

namespace {

// An envelope of another version is served and logged, except during an
// in-service upgrade (states 49 to 191); an envelope that does not decode
// is logged at most once a minute.
TEST_F(RtsRequest, EnvelopeVersionsAndUndecodableMessages)
{
	rts_msgproc_idl[1].handler = rec_idl;
	struct socket *so = rts();
	int saved = sysctl_issu_state;
	for (int state : {0, 48, 49, 191, 192}) {
		SCOPED_TRACE(state);
		sysctl_issu_state = state;
		fake::console.clear();
		EXPECT_EQ(0, send(so, envelope(false, 1, 4, 0, 77)));
		bool logged = fake::console.find("rtsock: received msg 1 with version 77, expected 98, "
						 "a reboot or upgrade may be required (proc = rpd)") !=
			      std::string::npos;
		EXPECT_EQ(state < 49 || state > 191, logged) << fake::console;
	}
	sysctl_issu_state = saved;
	std::string junk("\x22\x50\0\0\xff\xff\xff\xff\xff\xff", 10);
	int saved_ticks = ticks;
	ticks += 61 * hz;
	fake::console.clear();
	EXPECT_EQ(EINVAL, send(so, junk));
	EXPECT_NE(std::string::npos, fake::console.find("rts_output_idl: ")) << fake::console;
	fake::console.clear();
	EXPECT_EQ(EINVAL, send(so, junk));
	EXPECT_EQ("", fake::console) << "within the minute";
	ticks += 61 * hz;
	EXPECT_EQ(EINVAL, send(so, junk));
	EXPECT_NE(std::string::npos, fake::console.find("rts_output_idl: ")) << "a minute later";
	ticks = saved_ticks;
}

} // namespace
