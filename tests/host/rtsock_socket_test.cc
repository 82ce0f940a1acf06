// Routing-socket control blocks: attach and detach, the user requests,
// listening through socket option 1 and the option entry's refusals.

#include "rtsock_fixture.h"

#include <map>
#include <vector>

using namespace rtstest;

namespace {

class RtsSocket : public RtsTest {
protected:
	int getflags(struct socket *so, uint64_t *v)
	{
		struct sockopt s{};
		s.sopt_dir = SOPT_GET;
		s.sopt_level = AF_ROUTE_RTS;
		s.sopt_name = ROUTE_FLAGS;
		s.sopt_val = v;
		s.sopt_valsize = sizeof(*v);
		return sogetopt(so, &s);
	}
};

TEST_F(RtsSocket, AttachDefaults)
{
	struct socket *root = rts(), *user = rts(false, 2);
	for (struct socket *so : {root, user}) {
		routecb_t *r = cb(so);
		ASSERT_NE(nullptr, r);
		EXPECT_EQ(3, r->rtcb_sender_id);
		EXPECT_EQ(13, r->rtcb_slave_perms);
		EXPECT_EQ(63, r->rtcb_master_perms);
		EXPECT_EQ(60, r->rtcb_local_perms);
		EXPECT_EQ(41, r->rtcb_pid);
		EXPECT_EQ(so, r->rtcb_socket);
		EXPECT_EQ(32768u, so->so_rcv.sb_hiwat);
		EXPECT_EQ(32768u, so->so_snd.sb_hiwat);
		EXPECT_NE(0, so->so_state & SS_CONNECTED);
	}
	EXPECT_EQ(RTS_LISTEN_PRIV, cb(root)->rtcb_listen_flags);
	EXPECT_EQ(0u, cb(user)->rtcb_listen_flags);
	EXPECT_EQ(2, cb(user)->rtcb_proto);
	EXPECT_EQ(cb(root), rts_routecb_first()) << "in attach order";
	EXPECT_EQ(cb(user), cb(root)->rtcb_next);
	// A socket of the domain is a sequenced-packet socket only.
	struct socket *dg = nullptr;
	EXPECT_NE(0, socreate(AF_ROUTE_RTS, &dg, SOCK_DGRAM, 0, &cred, &kfix::thread()));
}

TEST_F(RtsSocket, UserRequests)
{
	struct socket *so = rts();
	struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
	struct sockaddr *sa = nullptr;
	ASSERT_EQ(0, u->pru_sockaddr(so, &sa));
	EXPECT_EQ(2, sa->sa_len);
	EXPECT_EQ(AF_ROUTE_RTS, sa->sa_family);
	free(sa, M_SONAME);
	EXPECT_EQ(EOPNOTSUPP, u->pru_bind(so, nullptr, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_connect(so, nullptr, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_listen(so, 1, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_rcvd(so, 0));
	EXPECT_EQ(EOPNOTSUPP, u->pru_control(so, 0, nullptr, nullptr, nullptr));
	EXPECT_EQ(EOPNOTSUPP, u->pru_connect2(so, so));
	EXPECT_EQ(0, u->pru_sense(so, nullptr));
	EXPECT_THROW(u->pru_abort(so), fake::Panic);
	// A control part with data fails the send; an empty one is dropped.
	rts_msgproc[26].handler = rec_legacy;
	struct mbuf *ctl = m_get(M_WAITOK, MT_CONTROL);
	ctl->m_len = 4;
	std::string m = legacy(26, 4, 40);
	struct mbuf *data = m_gethdr(M_WAITOK, MT_DATA);
	m_copyback(data, 0, 40, m.data());
	EXPECT_EQ(EINVAL, u->pru_send(so, 0, data, nullptr, ctl, nullptr));
	ctl = m_get(M_WAITOK, MT_CONTROL);
	data = m_gethdr(M_WAITOK, MT_DATA);
	m_copyback(data, 0, 40, m.data());
	EXPECT_EQ(0, u->pru_send(so, 0, data, nullptr, ctl, nullptr));
	EXPECT_EQ(1, R.calls);
	EXPECT_EQ(0, u->pru_shutdown(so));
	EXPECT_NE(0, so->so_snd.sb_state & SBS_CANTSENDMORE);
	EXPECT_EQ(0, u->pru_disconnect(so));
	EXPECT_NE(0, so->so_state & SS_DISCONNECTED);
}

TEST_F(RtsSocket, ListenFlags)
{
	struct socket *a = rts(), *b = rts();
	uint64_t v;
	ASSERT_EQ(0, listen(a, (1ULL << 7) | (1ULL << 6)));
	ASSERT_EQ(0, listen(b, 1ULL << 7));
	EXPECT_EQ(2u, rts_lists[7].rr_count);
	EXPECT_EQ(1u, rts_lists[6].rr_count);
	// The privilege bit is the socket's own; setting the same value again
	// changes nothing.
	ASSERT_EQ(0, listen(a, (1ULL << 7) | (1ULL << 6)));
	ASSERT_EQ(0, getflags(a, &v));
	EXPECT_EQ((1ULL << 7) | (1ULL << 6) | RTS_LISTEN_PRIV, v);
	EXPECT_EQ(2u, rts_lists[7].rr_count);
	// An index without registration is dropped with a log line.
	fake::console.clear();
	ASSERT_EQ(0, listen(a, (1ULL << 7) | (1ULL << 26)));
	ASSERT_EQ(0, getflags(a, &v));
	EXPECT_EQ((1ULL << 7) | RTS_LISTEN_PRIV, v);
	EXPECT_NE(std::string::npos,
		  fake::console.find("rts_setflags: unsupported rtsock type (26) ignored, pid 41 (rpd)"));
	EXPECT_EQ(0u, rts_lists[6].rr_count);
	// Bit 37 may not change.
	EXPECT_EQ(EINVAL, listen(a, (1ULL << 7) | (1ULL << 37)));
	EXPECT_EQ(2u, rts_lists[7].rr_count);
	// The ring keeps join order; leaving takes the node out.
	EXPECT_EQ(cb(a), TAILQ_FIRST(&rts_lists[7].rr_head)->rl_rtcb);
	ASSERT_EQ(0, listen(a, 0));
	EXPECT_EQ(cb(b), TAILQ_FIRST(&rts_lists[7].rr_head)->rl_rtcb);
	EXPECT_EQ(1u, rts_lists[7].rr_count);
	// Closing drops the rest.
	close(b);
	EXPECT_EQ(0u, rts_lists[7].rr_count);
}

// The request-copy reporter goes with the last listener of ring 53 and
// comes back once with the next.
TEST_F(RtsSocket, RequestCopyRegistration)
{
	rts_msgproc[26].handler = rec_legacy;
	struct socket *w = rts(), *root = rts();
	cb(w)->rtcb_pid = 77;
	cb(root)->rtcb_slave_perms = 15;
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(0, listen(w, 1ULL << 53));
		EXPECT_EQ(0, send(root, legacy(26, 1, 40)));
		EXPECT_EQ(1, records(w)) << "round " << round;
		record(w);
		ASSERT_EQ(0, listen(w, 0));
		EXPECT_EQ(0, send(root, legacy(26, 1, 40)));
		EXPECT_EQ(0, records(w));
	}
	// Eight registrations fill the array.
	int filled = 0;
	auto fn = [](void *, void *, routecb_t *, int) {};
	for (int i = 0; i < 9; i++)
		filled += rts_inputregister(0, fn, (void *)(uintptr_t)(i + 1));
	EXPECT_EQ(8, filled);
	EXPECT_EQ(0, rts_inputregister(1, fn, (void *)(uintptr_t)20));
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(1, rts_inputregister(1, fn, (void *)(uintptr_t)(i + 1)));
}

TEST_F(RtsSocket, OptionRefusals)
{
	struct socket *so = rts();
	uint32_t v = 1;
	EXPECT_EQ(ENOPROTOOPT, so_setsockopt(so, AF_ROUTE_RTS, 99, &v, sizeof(v)));
	EXPECT_EQ(ENOPROTOOPT, so_setsockopt(so, AF_ROUTE_RTS, 5, &v, sizeof(v)));
	EXPECT_EQ(EINVAL, so_setsockopt(so, 18, ROUTE_FLAGS, &v, sizeof(v)));
	EXPECT_EQ(EINVAL, so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FLAGS, &v, sizeof(v)))
	    << "shorter than 8 bytes";
	rts_listen_filter_arg a{};
	EXPECT_EQ(EINVAL, so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FILTERS, &a, sizeof(a) - 1));
	struct sockopt s{};
	s.sopt_dir = SOPT_GET;
	s.sopt_level = AF_ROUTE_RTS;
	s.sopt_name = ROUTE_FILTERS;
	s.sopt_val = &a;
	s.sopt_valsize = sizeof(a);
	EXPECT_EQ(ENOPROTOOPT, sogetopt(so, &s));
}

TEST_F(RtsSocket, OwnedRouteNodes)
{
	struct socket *so = rts();
	alignas(8) uint8_t rt[64] = {}, rtb[8] = {};
	auto *r = (struct rtentry *)rt;
	auto *t = (struct rtb *)rtb;
	EXPECT_EQ(EINVAL, rtcb_add_route(cb(so), nullptr, t));
	EXPECT_EQ(EINVAL, rtcb_add_route(cb(so), r, nullptr));
	EXPECT_EQ(0, rtcb_add_route(cb(so), r, t));
	EXPECT_EQ(EEXIST, rtcb_add_route(cb(so), r, t));
	rtcb_delete_route(cb(so), r);
	EXPECT_EQ(nullptr, cb(so)->rtcb_routes);
	EXPECT_EQ(0, rtcb_add_route(cb(so), r, t));
	rtcb_delete_route(cb(so), r);
}

} // namespace

#include "fakes.h"

extern "C" int rts_dfwmproc(void *body, struct mbuf **replies, routecb_t *rtcb);

namespace {

// A socket closed in the middle of a filter upload gives back everything
// the upload held: its record and the image's buffer.
// A reservation the buffers cannot take fails the attach and leaves no
// control block behind.
TEST_F(RtsSocket, AttachRefusedByTheBufferReservation)
{
	u_long saved = rts_sendspace;
	rts_sendspace = sb_max + 1;
	int before = fake::malloc_calls - fake::free_calls;
	struct socket *so = nullptr;
	EXPECT_NE(0, socreate(AF_ROUTE_RTS, &so, SOCK_SEQPACKET, 0, &cred, &kfix::thread()));
	rts_sendspace = saved;
	EXPECT_EQ(nullptr, so);
	EXPECT_EQ(before, fake::malloc_calls - fake::free_calls);
	EXPECT_EQ(nullptr, rts_routecb_first());
}

// The trace-notification socket forgets its registration when it closes,
// so a later notice reaches no freed block and another socket may register.
TEST_F(RtsSocket, DetachUnregistersTheTraceNotificationSocket)
{
	struct socket *a = rts(), *b = rts();
	uint32_t reg = 0;
	ASSERT_EQ(0, so_setsockopt(a, AF_ROUTE_RTS, 13, &reg, sizeof(reg)));
	EXPECT_EQ(1, rts_ifstate_is_trace_notification_enabled());
	EXPECT_EQ(EEXIST, so_setsockopt(b, AF_ROUTE_RTS, 13, &reg, sizeof(reg)));
	close(a);
	EXPECT_EQ(0, rts_ifstate_is_trace_notification_enabled());
	EXPECT_EQ(0, so_setsockopt(b, AF_ROUTE_RTS, 13, &reg, sizeof(reg)));
	close(b);
	EXPECT_EQ(0, rts_ifstate_is_trace_notification_enabled());
}

TEST_F(RtsSocket, DetachDropsAnUploadInProgress)
{
	int before = fake::malloc_calls - fake::free_calls;
	struct socket *so = rts();
	static const uint8_t chunk[64] = {1, 2, 3};
	dfw_msg m{};
	m.dfwm_hdr.rtm_op = RTM_ADD;
	m.dfwm_af = 2;
	m.dfwm_index = 7;
	m.dfwm_total_len = 4096;
	m.dfwm_data = {const_cast<uint8_t *>(chunk), sizeof(chunk)};
	struct mbuf *replies = nullptr;
	ASSERT_EQ(0, rts_dfwmproc(&m, &replies, cb(so)));
	ASSERT_NE(nullptr, cb(so)->rtcb_dfw_partial) << "the upload waits for its next chunk";
	EXPECT_EQ(nullptr, replies);
	close(so);
	EXPECT_EQ(before, fake::malloc_calls - fake::free_calls);
}

} // namespace

#include "net/if/if_var.h"
#include "net/lookup/itable32.h"
#include "net/route/route.h"
#include "rnh_fixture.h"

namespace {

// Forwarding state under the routing sockets: IPv4's tables, on a master
// or a replica.
struct Routes : rnhfix::State {
	void TestBody() override {}
};

class RtsOwnedRoutes : public RtsTest {
protected:
	void SetUp() override
	{
		routes.start(false, true);
		RtsTest::SetUp();
	}
	void TearDown() override
	{
		RtsTest::TearDown();
		routes.TearDown();
	}
	Routes routes;
};

// Interface multicast joined through option 2 is left again when the
// socket closes: the family hears one leave per joined index.
static std::vector<std::pair<iff_t *, int>> multicast_calls;
TEST_F(RtsOwnedRoutes, DetachLeavesTheJoinedMulticast)
{
	rtb_t *t = rt_table_get(2, 0);
	ASSERT_NE(nullptr, t);
	const struct route_procs *saved = t->rtb_procs;
	struct route_procs procs = *saved;
	procs.rp_ifmulticast = [](rtb_t *, iff_t *iff, int op) {
		multicast_calls.push_back({iff, op});
		return 0;
	};
	t->rtb_procs = &procs;
	iff_t fam{};
	fam.iff_af = 2;
	ASSERT_EQ(0, itable32_insert(iftable[2], &fam, 6101));
	multicast_calls.clear();
	struct socket *so = rts(true, 2);
	uint8_t arg[8] = {};
	uint32_t idx = 6101;
	uint16_t join = 1;
	memcpy(arg, &idx, 4);
	memcpy(arg + 4, &join, 2);
	ASSERT_EQ(0, so_setsockopt(so, AF_ROUTE_RTS, 2, arg, sizeof(arg)));
	close(so);
	std::vector<std::pair<iff_t *, int>> want = {{&fam, 1}, {&fam, 3}};
	EXPECT_EQ(want, multicast_calls);
	itable32_remove(iftable[2], 6101);
	t->rtb_procs = saved;
}

// A socket's routes go with it; on a replica routes that are not private
// stay in their table.
TEST_F(RtsOwnedRoutes, DetachDeletesOwnedRoutes)
{
	for (bool replica : {false, true}) {
		SCOPED_TRACE(replica ? "replica" : "master");
		struct rt_table_req req = rnhfix::table_req(2, (uint16_t)(70 + replica), replica ? "owned2" : "owned1");
		rtb_t *t = nullptr;
		ASSERT_EQ(0, rt_table_request(1, &req, &t, nullptr));
		uint32_t before = t->rtb_counts.rc_routes;
		static const uint8_t a[4] = {10, 1, 0, 0}, b[4] = {10, 2, 0, 0};
		rtentry_t *r1 = rt_add(t, 16, a, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
		rtentry_t *r2 = rt_add(t, 16, b, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
		ASSERT_NE(nullptr, r1);
		ASSERT_NE(nullptr, r2);
		ASSERT_NE(1, rt_get_scope(r1));
		struct socket *so = rts();
		ASSERT_EQ(0, rtcb_add_route(cb(so), r1, t));
		ASSERT_EQ(0, rtcb_add_route(cb(so), r2, t));
		EXPECT_EQ(before + 2, t->rtb_counts.rc_routes);
		// The platform's role decides at detach.
		qvt_cap_p[QVT_CAP_IS_REP0] = replica ? 1 : 0;
		close(so);
		qvt_cap_p[QVT_CAP_IS_REP0] = 0;
		EXPECT_EQ(before + (replica ? 2 : 0), t->rtb_counts.rc_routes);
		if (replica) {
			EXPECT_EQ(0, rt_delete(t, r1));
			EXPECT_EQ(0, rt_delete(t, r2));
		}
		EXPECT_EQ(0, rt_table_request(3, &req, nullptr, nullptr));
	}
}

} // namespace

extern "C" int rts_rtcb_filter_fail_log;

namespace {

// The permission check by scope, platform role and the socket's three
// permission bytes: what it answers, what it marks as failed and what it
// logs.
TEST_F(RtsSocket, PermissionCheck)
{
	enum { REP0 = 1, REP1 = 2, PMASTER = 4, PBACKUP = 8, VC = 16 };
	struct Case {
		const char *name;
		uint8_t scope, op;
		int caps;
		uint8_t slave, master, local, fail_before;
		int ok;
		uint8_t fail_after;
		const char *log;
	} cases[] = {
	    {"private scope needs nothing", 1, 1, 0, 0, 0, 0, 0, 1, 0, nullptr},
	    {"chassis-local off a virtual chassis", 2, 4, REP1, 63, 63, 60, 0, 0, 0,
	     "rts_rtcb_op_ok scope CHASSIS_LOCAL is not allowed in non-VC mode"},
	    {"chassis-local, no second role", 2, 1, VC, 0, 0, 0, 0, 1, 0, nullptr},
	    {"chassis-local with the local bits", 2, 1, VC | REP1, 0, 0, 60, 0, 1, 0, nullptr},
	    {"chassis-local read with read bits", 2, 4, VC | REP1, 0, 0, 20, 0, 1, 0, nullptr},
	    {"chassis-local update short", 2, 1, VC | REP1, 63, 63, 20, 0, 0, 2,
	     "rts_rtcb_op_ok:VC chassis local rtcb perms(0x14) kern perms(0x3c)not sufficient for op 1."},
	    {"global read with the defaults", 0, 4, 0, 13, 63, 60, 0, 1, 0, nullptr},
	    {"global get-next with the defaults", 0, 5, 0, 13, 63, 60, 0, 1, 0, nullptr},
	    {"global update with the defaults", 0, 1, 0, 13, 63, 60, 0, 0, 1, nullptr},
	    {"global update granted", 0, 3, 0, 15, 0, 0, 0, 1, 0, nullptr},
	    {"global op 7 is an update", 0, 7, 0, 13, 63, 60, 0, 0, 1, nullptr},
	    {"master takes the master bits", 0, 1, PMASTER, 0, 63, 0, 0, 1, 0, nullptr},
	    {"backup takes the master bits", 0, 2, PBACKUP, 0, 63, 0, 0, 1, 0, nullptr},
	    {"master bits short", 0, 1, PMASTER, 15, 17, 60, 0, 0, 0,
	     "rts_rtcb_op_ok : master perms(0x11) not sufficient.."},
	    {"master bits read", 0, 4, PMASTER, 0, 17, 0, 0, 1, 0, nullptr},
	    {"master, slave bit 0x40 after a failure", 0, 1, PMASTER, 0x45, 63, 60, 1, 0, 1, nullptr},
	    {"master, slave bit 0x40 covering", 0, 1, PMASTER, 0x4f, 63, 60, 1, 1, 1, nullptr},
	    {"master, slave bit 0x40 without a failure", 0, 1, PMASTER, 0x45, 63, 60, 0, 1, 0, nullptr},
	    {"master, a failure without slave bit 0x40", 0, 1, PMASTER, 0x3d, 63, 60, 1, 1, 1, nullptr},
	    {"master on a replica is a slave", 0, 1, PMASTER | REP0, 13, 63, 60, 0, 0, 1, nullptr},
	    {"master rules come before the local bits", 2, 1, VC | REP1 | PMASTER, 0, 63, 0, 0, 1, 0,
	     nullptr},
	};
	struct socket *so = rts();
	routecb_t *r = cb(so);
	EXPECT_EQ(1, rts_rtcb_op_ok(nullptr, 0, 1)) << "a kernel request";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qvt_cap_p[QVT_CAP_IS_REP0] = (c.caps & REP0) != 0;
		qvt_cap_p[QVT_CAP_IS_REP1] = (c.caps & REP1) != 0;
		qvt_cap_p[21] = (c.caps & PMASTER) != 0;
		qvt_cap_p[22] = (c.caps & PBACKUP) != 0;
		qvt_cap_p[30] = (c.caps & VC) != 0;
		r->rtcb_slave_perms = c.slave;
		r->rtcb_master_perms = c.master;
		r->rtcb_local_perms = c.local;
		r->rtcb_perm_fail = c.fail_before;
		fake::console.clear();
		EXPECT_EQ(c.ok, rts_rtcb_op_ok(r, c.scope, c.op));
		EXPECT_EQ(c.fail_after, r->rtcb_perm_fail);
		if (c.log != nullptr)
			EXPECT_NE(std::string::npos, fake::console.find(c.log)) << fake::console;
		else
			EXPECT_EQ("", fake::console);
	}
	// A refusal in global scope is logged only when asked for.
	for (int q = 0; q < 32; q++)
		qvt_cap_p[q] = 0;
	r->rtcb_slave_perms = 13;
	r->rtcb_perm_fail = 0;
	rts_rtcb_filter_fail_log = 1;
	fake::console.clear();
	EXPECT_EQ(0, rts_rtcb_op_ok(r, 0, 2));
	rts_rtcb_filter_fail_log = 0;
	char want[160];
	snprintf(want, sizeof(want),
		 "rts_rtcb_filter_fail:Filter fail for tcb=0x%p, private=0, op=2, slave_perms=0xd, "
		 "required=0xf",
		 (void *)r);
	EXPECT_NE(std::string::npos, fake::console.find(want)) << fake::console;
	// Read mode: a replica socket without slave bit 0.
	EXPECT_EQ(0, rts_rtcb_read_mode(r));
	qvt_cap_p[QVT_CAP_IS_REP0] = 1;
	r->rtcb_slave_perms = 12;
	EXPECT_EQ(1, rts_rtcb_read_mode(r));
	r->rtcb_slave_perms = 13;
	EXPECT_EQ(0, rts_rtcb_read_mode(r));
	qvt_cap_p[QVT_CAP_IS_REP0] = 0;
}

} // namespace

namespace {

// The hooks on a socket's own list run at its detach, in list order, each
// with its record; a hook may free its record. Another socket's hooks stay.
struct CloseRec {
	struct rts_close_hook h;
	int id;
	bool heap;
};
std::vector<int> closed;
void close_hook(struct rts_close_hook *rec)
{
	auto *r = reinterpret_cast<CloseRec *>(rec);
	closed.push_back(r->id);
	if (r->heap) {
		memset(r, 0xa5, sizeof(*r));
		delete r;
	}
}

TEST_F(RtsSocket, DetachRunsTheSocketsCloseHooks)
{
	closed.clear();
	struct socket *a = rts(), *b = rts();
	auto *first = new CloseRec{{nullptr, close_hook}, 1, true};
	CloseRec second{{nullptr, close_hook}, 2, false};
	CloseRec other{{nullptr, close_hook}, 3, false};
	first->h.ch_next = &second.h;
	cb(a)->rtcb_close_hooks = &first->h;
	cb(b)->rtcb_close_hooks = &other.h;
	close(a);
	EXPECT_EQ((std::vector<int>{1, 2}), closed);
	close(b);
	EXPECT_EQ((std::vector<int>{1, 2, 3}), closed);
}

// No replication client outlives its socket, whatever mode the socket is
// left in: following, or waiting for its resynchronisation.
TEST_F(RtsSocket, DetachClosesTheReplicationClient)
{
	for (uint32_t mode : {uint32_t(RTS_ASYNC_IFSTATE),
			      uint32_t(RTS_ASYNC_IFSTATE | RTS_ASYNC_WAIT_TILL_RESYC)}) {
		SCOPED_TRACE(mode);
		uint32_t before = ifstate_clients_count;
		struct socket *so = rts();
		ASSERT_EQ(0, listen(so, 1ULL << 0));
		ASSERT_EQ(0, so_setsockopt(so, AF_ROUTE_RTS, ROUTE_ASYNC_MODE, &mode, sizeof(mode)));
		if (cb(so)->rtcb_ifs_client == nullptr) {
			// Waiting for the resync opens nothing yet: open it as a
			// module would.
			ASSERT_EQ(0, rts_ifstate_client_open(&cb(so)->rtcb_ifs_client, 0, 1ULL << 0,
							     0, 0, 0, 0, "rpd", 0xffff));
		}
		EXPECT_EQ(before + 1, ifstate_clients_count);
		close(so);
		EXPECT_EQ(before, ifstate_clients_count);
	}
}

} // namespace

namespace {

// Disconnect marks the socket; with close-on-disconnect it also loses its
// control block, and every request after that is refused.
TEST_F(RtsSocket, DisconnectAndCloseOnDisconnect)
{
	for (bool closing : {false, true}) {
		SCOPED_TRACE(closing);
		struct socket *so = rts();
		struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
		int one = 1;
		if (closing) {
			ASSERT_EQ(0, so_setsockopt(so, SOL_SOCKET, SO_CLOSE_ON_DISCONNECT, &one,
						   sizeof(one)));
		}
		EXPECT_EQ(0, u->pru_disconnect(so));
		EXPECT_EQ(0, so->so_state & SS_CONNECTED);
		EXPECT_EQ(closing, cb(so) == nullptr);
		EXPECT_EQ(closing ? EINVAL : 0, u->pru_shutdown(so));
		EXPECT_EQ(closing ? EINVAL : 0, u->pru_disconnect(so));
	}
}

} // namespace

#include "ifstate_fixture.h"

namespace {

// A family is delivered after the route table it names, when the client
// has that table's add still to read.
TEST_F(RtsOwnedRoutes, FamilyAfterItsRouteTable)
{
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType,
					     (1ULL << 4) | (1ULL << 2), 0, 0, 0, 0, "t", 0xffff));
	auto *cl = (struct ifstate_client *)owner;
	struct rt_table_req req = rnhfix::table_req(2, 72, "famtable");
	rtb_t *t = nullptr;
	ASSERT_EQ(0, rt_table_request(1, &req, &t, nullptr));
	ASSERT_NE(nullptr, t->rtb_ifstate);
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	l.ifl_dev = &d;
	f.iff_ifl = &l;
	f.iff_af = 2;
	f.iff_table_id = 72;
	const struct ifstate_methods *m = rts_ifstate_registry[2].ire_methods;
	EXPECT_EQ(t->rtb_ifstate, m->get_parent(cl, &f.iff_ifstate));
	f.iff_table_id = 73;
	EXPECT_EQ(nullptr, m->get_parent(cl, &f.iff_ifstate)) << "no such table";
	f.iff_table_id = 72;
	for (struct ifstate *r; (r = rts_ifstate_get_next(cl)) != nullptr;)
		rts_ifstate_dispose(r, cl);
	EXPECT_EQ(nullptr, m->get_parent(cl, &f.iff_ifstate)) << "once read";
	rts_ifstate_client_close(cl);
	EXPECT_EQ(0, rt_table_request(3, &req, nullptr, nullptr));
}

} // namespace

namespace {

// Next-hop records reach a routing socket by the listener index of their
// kind: composites (kind 24) index 39, every other kind index 6; records
// of other types pass.
TEST(RtsNextHopKinds, ListenerIndexByKind)
{
	struct Row {
		uint8_t kind;
		uint64_t listen;
		int want;
	} const rows[] = {
	    {RNH_COMPOSITE, 1ULL << 39, 1}, {RNH_COMPOSITE, 1ULL << 6, 0},
	    {RNH_UNICAST, 1ULL << 6, 1},    {RNH_UNICAST, 1ULL << 39, 0},
	};
	for (const Row &r : rows) {
		rnh_t nh{};
		nh.rnh_type = r.kind;
		struct ifstate rec{};
		rec.rts_ifs_type = 6;
		rec.rts_ifs_ptr = &nh.rnh_ifstate;
		routecb_t cb{};
		cb.rtcb_listen_flags = r.listen;
		EXPECT_EQ(r.want, rts_rtcb_rtsock_msg_interesting(&cb, &rec))
		    << (int)r.kind << " " << r.listen;
	}
	struct ifstate table{};
	table.rts_ifs_type = 4;
	routecb_t none{};
	EXPECT_EQ(1, rts_rtcb_rtsock_msg_interesting(&none, &table));
}

} // namespace

namespace {

// What an ifstate-mode socket's listen bits ask of the replication: the
// ifstate types of each listener index, typed apart from the code's table.
// Listener index 27 (L2TP) also brings the four L2TP configuration types,
// which no other index names.
TEST(RtsIfstateInterests, EachListenerIndexNamesItsTypes)
{
	std::map<int, std::vector<int>> want = {
	    {0, {0}},   {1, {1}},   {2, {2}},   {3, {3}},   {6, {6}},   {7, {5}},
	    {12, {25}}, {13, {4}},  {15, {7}},
	    {16, {9, 10, 11, 12, 13, 14, 15, 16, 17, 29, 37, 38}},
	    {18, {24}}, {19, {18}}, {20, {19}}, {21, {8}},  {22, {22}}, {26, {23}},
	    {27, {30, 31, 32, 36}},
	    {29, {33}}, {30, {34}}, {31, {35}}, {32, {39}}, {33, {40}}, {34, {28}},
	    {38, {41}}, {40, {42}}, {42, {44}}, {43, {45}}, {44, {46}}, {45, {47}},
	    {46, {48}}, {48, {49}}, {50, {50}}, {51, {51}},
	};
	for (int idx = 0; idx < 64; idx++) {
		uint64_t listen = 1ULL << idx, types = 0;
		rts_ifstate_interests_init((uint32_t)listen, (uint32_t)(listen >> 32), &types);
		uint64_t expect = 0;
		if (auto it = want.find(idx); it != want.end())
			for (int t : it->second)
				expect |= 1ULL << t;
		EXPECT_EQ(expect, types) << "listener index " << idx;
	}
	// The mask is ORed into, never cleared.
	uint64_t types = 1ULL << 63;
	rts_ifstate_interests_init(1u << 7, 0, &types);
	EXPECT_EQ((1ULL << 63) | (1ULL << 5), types);
}

} // namespace
