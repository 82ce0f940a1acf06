// Route replication records on the real route and next-hop core: clients
// get a route after its table and next hop, a next hop the route stopped
// using lives until every client has read the route's change and its
// delete follows that change, the client types a route goes to, and the
// delete message, info block and log built from the snapshot after the
// route is gone (ASan sees any read of the freed route).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ifstate_fixture.h"
#include "dev/qvthost/qvthost.h"
#include "idl/idl_gen.h"
#include "dfw_ref.h"
#include "net/nexthop/assoc.h"
#include "net/filter/dfw.h"
#include "net/if/if_var.h"
#include "net/if/if_iflist.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/mnh.h"
#include "net/nexthop/nhid.h"
#include "net/nexthop/rnh_comp.h"
#include "net/nexthop/rnh_flood.h"
#include "net/nexthop/rnh_indr.h"
#include "net/nexthop/rnh_mc_comp.h"
#include "net/nexthop/rnh_mirror.h"
#include "net/nexthop/rnh_service.h"
#include "net/route/route.h"
#include "netinet/in_local.h"
#include "netinet/in_mgroup.h"
#include "netrtsock/if/rtsock_if.h"
#include "netrtsock/core/rtsock_msg.h"
#include "netrtsock/feature/rtsock_dfw.h"
#include "net/if/if_stack.h"
#include "net/if/if_tunnel.h"
#include "net/if/if_unnum.h"
#include "netrtsock/route/rtsock_rt_ifstate.h"
#include "rnh_fixture.h"

extern "C" {
struct rnh_snapshot;
struct rnh_snapshot *rts_rnh_ifstate_snapshot(struct ifstate *ifs);
int rts_rnhdelmput(const struct rnh_snapshot *s, struct mbuf **chain);
int rts_rnh_comp_delmput(const struct rnh_snapshot *s, struct mbuf **chain);
}

MALLOC_DECLARE(M_RTDATA);

namespace {

// Records as a client reads them: type and operation.
struct Seen {
	struct ifstate *rec;
	int type, op;
};

struct RtIfs : rnhfix::State {
	void *owner = nullptr;
	struct ifstate_client *cl = nullptr;
	rtb_t *t = nullptr;
	void SetUp() override
	{
		ifstest::start_library();
		rnhfix::State::SetUp();
		t = rt_table_get(2, 0);
		ASSERT_NE(t, nullptr);
		cl = open_client(&owner, ifstest::kModelClientType);
	}
	void TearDown() override
	{
		read_all();
		rts_ifstate_client_close(cl);
		rnhfix::State::TearDown();
	}
	// A routing socket's client: its owner slot lives in a control block.
	struct Daemon {
		routecb_t rtcb{};
		struct ifstate_client *cl = nullptr;
		Daemon()
		{
			rtcb.rtcb_slave_perms = 15;
			cl = open_client(&rtcb.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON);
		}
		~Daemon() { rts_ifstate_client_close(cl); }
	};
	static struct ifstate_client *open_client(void **o, int type)
	{
		uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT |
				1ULL << RTS_IFSTATE_RNH | 1ULL << 8;
		EXPECT_EQ(rts_ifstate_client_open(o, type, want, 0, 0, 0, 0, "t", 0xffff), 0);
		return (struct ifstate_client *)*o;
	}
	// Reads up to n records (all when n < 0).
	std::vector<Seen> read(struct ifstate_client *c, int n = -1)
	{
		std::vector<Seen> out;
		while (n < 0 || (int)out.size() < n) {
			struct ifstate *r = rts_ifstate_get_next(c);
			if (r == nullptr)
				break;
			int op = rts_ifsops_to_op(r->rts_ifs_ops, c, r->rts_ifs_type);
			out.push_back({r, r->rts_ifs_type, op});
			rts_ifstate_dispose(r, c);
		}
		return out;
	}
	std::vector<Seen> read_all() { return read(cl); }
	rtentry_t *add(uint8_t b1, uint16_t plen, rnh_t *nh)
	{
		uint8_t key[4] = {10, b1, 0, 0};
		return rt_add(t, plen, key, 0, RTT_USER, 0, 0, nh, nullptr);
	}
	static int index_of(const std::vector<Seen> &v, struct ifstate *rec, int op)
	{
		for (size_t i = 0; i < v.size(); i++)
			if (v[i].rec == rec && v[i].op == op)
				return (int)i;
		return -1;
	}
};

// A next hop of the test's own that lives by its references; it is
// withdrawn and freed when the last one goes.
struct OwnNh {
	static inline int freed = 0;
	static void free_fn(rnh_t *nh)
	{
		rts_rnh_ifstate_detach(nh);
		free(nh, M_TEMP);
		freed++;
	}
	// size: a kind's own fields follow the common part.
	static rnh_t *make(uint32_t index, size_t size = sizeof(rnh_t))
	{
		auto *nh = (rnh_t *)malloc(size, M_TEMP, M_WAITOK | M_ZERO);
		nh->rnh_type = RNH_DISCARD;
		nh->rnh_flags = RNHF_REFCNT;
		nh->rnh_index = index;
		nh->rnh_free_fn = free_fn;
		EXPECT_EQ(rts_rnh_ifstate_attach(nh), 0);
		return nh;
	}
};

TEST_F(RtIfs, RouteComesAfterTheNextHopItUses)
{
	read_all();
	int freed = OwnNh::freed;
	rnh_t *nh = OwnNh::make(90001);
	rtentry_t *rt = nullptr;
	{
		rnhfix::State::Serving s(2, 1);
		rt = add(1, 16, nh);
	}
	ASSERT_NE(rt, nullptr);
	// The next hop changes after the route was queued: its record moves
	// behind the route's, but the client still lacks its add.
	rts_rnh_ifstate_change(nh);
	std::vector<Seen> v = read_all();
	int inh = index_of(v, nh->rnh_ifstate, 1), irt = index_of(v, rt->rt_ifstate, 1);
	ASSERT_GE(inh, 0);
	ASSERT_GE(irt, 0);
	EXPECT_LT(inh, irt) << "the route came before its next hop";
	EXPECT_EQ(index_of(v, nh->rnh_ifstate, 2), -1) << "an unread add and a change are one add";
	{
		rnhfix::State::Serving s(2, 3);
		rt_delete(t, rt);
	}
	EXPECT_EQ(OwnNh::freed, freed + 1);
	read_all();
}

TEST_F(RtIfs, OldNextHopOutlivesTheChangeThatDroppedIt)
{
	rnh_t *old_nh = OwnNh::make(90002);
	rtentry_t *rt;
	{
		rnhfix::State::Serving s(2, 1);
		rt = add(2, 16, old_nh);
	}
	ASSERT_NE(rt, nullptr);
	read_all();
	// A second client lags: it has read nothing.
	void *o2 = nullptr;
	struct ifstate_client *lag = open_client(&o2, ifstest::kModelClientType);
	read(lag);
	struct ifstate *nh_rec = old_nh->rnh_ifstate;
	int freed = OwnNh::freed;
	rtentry_t *nw;
	{
		rnhfix::State::Serving s(2, 2);
		nw = rt_change(t, rt, t->rtb_discard_nh);
		ASSERT_NE(nw, nullptr);
		rt_free(rt);
	}
	struct ifstate *rt_rec = nw->rt_ifstate;
	ASSERT_NE(rt_rec, nullptr);
	EXPECT_EQ(OwnNh::freed, freed) << "freed before any client read the change";
	std::vector<Seen> v1 = read(cl);
	EXPECT_EQ(index_of(v1, rt_rec, 2), 0);
	EXPECT_EQ(OwnNh::freed, freed) << "freed while a client lacks the change";
	std::vector<Seen> v2 = read(lag);
	int ich = index_of(v2, rt_rec, 2);
	ASSERT_GE(ich, 0);
	EXPECT_EQ(OwnNh::freed, freed + 1);
	// The delete follows the change for both clients.
	EXPECT_GT(index_of(v2, nh_rec, 3), ich) << "no delete of the old next hop after the change";
	EXPECT_GE(index_of(read(cl), nh_rec, 3), 0) << "no delete of the old next hop";
	rts_ifstate_client_close(lag);
	rnhfix::State::Serving s(2, 3);
	rt_delete(t, nw);
}

TEST_F(RtIfs, WithoutClientsTheOldNextHopGoesAtOnce)
{
	read_all();
	rts_ifstate_client_close(cl);
	rnh_t *old_nh = OwnNh::make(90003);
	rtentry_t *rt = add(3, 16, old_nh);
	ASSERT_NE(rt, nullptr);
	int freed = OwnNh::freed;
	rtentry_t *nw = rt_change(t, rt, t->rtb_discard_nh);
	ASSERT_NE(nw, nullptr);
	rt_free(rt);
	EXPECT_EQ(OwnNh::freed, freed + 1);
	rt_delete(t, nw);
	cl = open_client(&owner, ifstest::kModelClientType);
}

// Which client types hear a route, by the request being served.
TEST_F(RtIfs, ClientTypesOfARoute)
{
	read_all();
	Daemon d0;
	struct ifstate_client *c0 = d0.cl;
	read(c0);
	struct Row {
		const char *what;
		uint8_t type;   // 255: no request
		uint16_t kflags;
		bool to_type1;
	} const rows[] = {
	    {"route request", 2, 0, true},
	    {"request of type 0", 0, 0, true},
	    {"request of type 13", 13, 0, true},
	    {"request of type 7", 7, 0, false},
	    {"kernel, no process", 255, 0, false},
	    {"second flag 0x200", 7, RTKF_IFS_ALL_TYPES, true},
	};
	uint8_t b = 10;
	for (const Row &r : rows) {
		uint8_t key[4] = {10, b++, 0, 0};
		rtentry_t *rt = rt_alloc(16, key, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
		rt->rt_kflags = r.kflags;
		ASSERT_EQ(rtb_rt_add(t, rt), 0);
		{
			routecb_t rtcb{};
			rtcb.rtcb_type = r.type;
			current_rtcb = r.type == 255 ? nullptr : &rtcb;
			rts_rt_ifstate_attach(rt, 2);
			current_rtcb = nullptr;
		}
		struct ifstate *rec = rt->rt_ifstate;
		EXPECT_EQ(index_of(read(c0), rec, 1) >= 0, true) << r.what;
		EXPECT_EQ(index_of(read(cl), rec, 1) >= 0, r.to_type1) << r.what;
		EXPECT_EQ((rt->rt_flags & RTF_IFS_TYPE1) != 0, r.to_type1) << r.what;
		// A change for type 1 alone reaches type 1 only when it had the add.
		rts_rt_ifstate_change_for_type(rt, 1);
		EXPECT_EQ(index_of(read(cl), rec, 2) >= 0, r.to_type1) << r.what;
		EXPECT_TRUE(read(c0).empty()) << r.what;
		// Deleted under a request that selects type 0: type 1 hears nothing,
		// unless the route's own flag sends it to both.
		rnhfix::State::Serving s(7, 3);
		rt_delete(t, rt);
		EXPECT_GE(index_of(read(c0), rec, 3), 0) << r.what;
		EXPECT_EQ(index_of(read(cl), rec, 3) >= 0, r.kflags != 0) << r.what;
	}
}

// A change or delete reaches client type 1 as well by the context it runs
// in: a family-50 protocol-27 route under a request of type 7 or 1 (unless
// its flag 0x20 holds it back), a process after the start-up scripts, an
// interrupt; otherwise type 0 alone hears it.
TEST_F(RtIfs, ChangeAndDeleteContextsThatReachTypeOne)
{
	read_all();
	Daemon d0;
	struct ifstate_client *c0 = d0.cl;
	read(c0);
	struct thread *td = curthread;
	ASSERT_NE(td, nullptr);
	struct proc *const proc0 = td->td_proc;
	static struct proc own;
	const int rc0 = init_rc_complete;
	struct Row {
		const char *what;
		uint8_t type;   // 255: no request
		uint8_t af, proto;
		bool flag20;
		pid_t pid;
		int rc, nesting;   // -1: an interrupt thread
		bool to_type1;
	} const rows[] = {
	    {"family 50 protocol 27, type 7", 7, 50, 27, false, 0, 0, 0, true},
	    {"family 50 protocol 27, type 1", 1, 50, 27, false, 0, 0, 0, true},
	    {"held back by flag 0x20", 7, 50, 27, true, 0, 0, 0, false},
	    {"family 2", 7, 2, 27, false, 0, 0, 0, false},
	    {"protocol 26", 7, 50, 26, false, 0, 0, 0, false},
	    {"request of type 3", 3, 50, 27, false, 0, 0, 0, false},
	    {"a process after start-up", 255, 2, 0, false, 5, 1, 0, true},
	    {"a process during start-up", 255, 2, 0, false, 5, 0, 0, false},
	    {"process 0 after start-up", 255, 2, 0, false, 0, 1, 0, false},
	    {"interrupt", 255, 2, 0, false, 0, 0, 1, true},
	    {"interrupt during a type-7 request", 7, 2, 0, false, 0, 0, 1, true},
	    {"interrupt thread", 255, 2, 0, false, 0, 0, -1, true},
	};
	uint8_t b = 60;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		uint8_t key[4] = {10, b++, 0, 0};
		rtentry_t *rt = rt_alloc(16, key, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
		rt->rt_proto = r.proto;
		if (r.flag20)
			rt->rt_flags |= RTF_IFS_RULE2_OFF;
		ASSERT_EQ(rtb_rt_add(t, rt), 0);
		{
			rnhfix::State::Serving s(2, 1);
			rts_rt_ifstate_attach(rt, r.af);
		}
		struct ifstate *rec = rt->rt_ifstate;
		ASSERT_GE(index_of(read(cl), rec, 1), 0);
		read(c0);
		routecb_t rtcb{};
		rtcb.rtcb_type = r.type;
		auto enter = [&] {
			current_rtcb = r.type == 255 ? nullptr : &rtcb;
			own.p_pid = r.pid;
			td->td_proc = r.pid != 0 ? &own : proc0;
			init_rc_complete = r.rc;
			td->td_intr_nesting_level = r.nesting > 0 ? r.nesting : 0;
			if (r.nesting < 0)
				td->td_pflags |= TDP_ITHREAD;
		};
		auto leave = [&] {
			current_rtcb = nullptr;
			td->td_proc = proc0;
			init_rc_complete = rc0;
			td->td_intr_nesting_level = 0;
			td->td_pflags &= ~TDP_ITHREAD;
		};
		enter();
		rts_rt_ifstate_change(rt, nullptr);
		leave();
		EXPECT_GE(index_of(read(c0), rec, 2), 0);
		EXPECT_EQ(index_of(read(cl), rec, 2) >= 0, r.to_type1) << "change";
		enter();
		rt_delete(t, rt);
		leave();
		EXPECT_GE(index_of(read(c0), rec, 3), 0);
		EXPECT_EQ(index_of(read(cl), rec, 3) >= 0, r.to_type1) << "delete";
	}
}

// A client that opens late is told of the routes that exist only as its
// type allows: types 2 and 3 of routes flagged 0x80 alone (and, where the
// platform's capability word 29 says so, of no private route but a local
// one), type 1 of routes replicated to it, type 0 of all.
TEST_F(RtIfs, LateClientsHearOnlyTheRoutesTheirTypeIsGiven)
{
	read_all();
	// Types 2 and 3 as kernel clients for this case only (other cases
	// give them methods of their own).
	const struct ifstate_client_methods *saved_types[2] = {client_methods[2],
								client_methods[3]};
	for (int type = 2; type <= 3; type++)
		if (client_methods[type] == nullptr)
			rts_ifstate_client_type_register(type, &ifstest::kernel_client_methods);
	ASSERT_NE(qvt_cap_p, nullptr);
	const int32_t cap29 = qvt_cap_p[29];
	rnh_t *uni = OwnNh::make(90380), *loc = OwnNh::make(90381);
	uni->rnh_type = RNH_UNICAST;
	loc->rnh_type = RNH_LOCAL;
	rnh_t *priv_uni = OwnNh::make(90382), *priv_loc = OwnNh::make(90383);
	priv_uni->rnh_type = RNH_UNICAST;
	priv_loc->rnh_type = RNH_LOCAL;
	priv_uni->rnh_kflags |= RNHKF_PRIVATE;
	priv_loc->rnh_kflags |= RNHKF_PRIVATE;
	for (rnh_t *n : {uni, loc, priv_uni, priv_loc})
		rnh_ref(n);   // the test's own, beside the routes'
	struct Row {
		const char *what;
		int client;
		uint32_t flags;
		rnh_t *nh;
		int cap29;
		bool told;
	} const rows[] = {
	    {"type 2, plain", 2, 0, uni, 0, false},
	    {"type 3, plain", 3, 0, uni, 0, false},
	    {"type 2, flag 0x80", 2, RTF_IFS_KEEP_LATE, uni, 0, true},
	    {"type 3, flag 0x80", 3, RTF_IFS_KEEP_LATE, uni, 0, true},
	    {"type 2, private unicast", 2, RTF_IFS_KEEP_LATE, priv_uni, 1, false},
	    {"type 2, private local", 2, RTF_IFS_KEEP_LATE, priv_loc, 1, true},
	    {"type 2, private unicast, no capability", 2, RTF_IFS_KEEP_LATE, priv_uni, 0, true},
	    {"type 2, shared unicast", 2, RTF_IFS_KEEP_LATE, uni, 1, true},
	    {"type 1, replicated to it", 1, RTF_IFS_TYPE1, uni, 0, true},
	    {"type 1, not replicated to it", 1, 0, uni, 0, false},
	    {"type 0", 0, 0, uni, 0, true},
	};
	uint8_t b = 90;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		uint8_t key[4] = {10, b++, 0, 0};
		rtentry_t *rt = rt_alloc(16, key, RTT_USER, 0, 0, r.nh, nullptr);
		ASSERT_EQ(rtb_rt_add(t, rt), 0);
		rts_rt_ifstate_attach(rt, 2);
		rt->rt_flags = (rt->rt_flags & ~(RTF_IFS_KEEP_LATE | RTF_IFS_TYPE1)) | r.flags;
		struct ifstate *rec = rt->rt_ifstate;
		read_all();
		qvt_cap_p[29] = r.cap29;
		// A daemon's client lives in its socket's control block.
		routecb_t rtcb{};
		rtcb.rtcb_slave_perms = 15;
		ASSERT_EQ(rts_ifstate_client_open(&rtcb.rtcb_ifs_client, r.client,
						  1ULL << RTS_IFSTATE_RT, 0, 1, 0, 0, "late", 0xffff),
			  0);
		qvt_cap_p[29] = cap29;
		auto *late = (struct ifstate_client *)rtcb.rtcb_ifs_client;
		EXPECT_EQ(index_of(read(late), rec, 1) >= 0, r.told);
		rts_ifstate_client_close(late);
		rt_delete(t, rt);
		read_all();
	}
	for (rnh_t *n : {uni, loc, priv_uni, priv_loc})
		rnh_unref(n);
	read_all();
	client_methods[2] = saved_types[0];
	client_methods[3] = saved_types[1];
}

// A route's record takes its scope from the route's next hop, the flag
// that keeps a pending add from being cancelled by a delete for family-50
// routes of length 80, and, on a routing engine that is not a replica, the
// record's own address as the cookie the route messages carry.
TEST_F(RtIfs, RouteRecordScopeNoCancelFlagAndCookie)
{
	read_all();
	const int32_t rep = qvt_cap_p[QVT_CAP_IS_REP0];
	struct Row {
		const char *what;
		uint32_t nh_kflags;
		int af;
		uint16_t plen;
		bool replica;
		uint16_t scope;
		bool no_cancel;
	} const rows[] = {
	    {"regular", 0, 2, 24, false, 0, false},
	    {"private next hop", RNHKF_PRIVATE, 2, 24, false, RTS_IFSTATE_PRIVATE, false},
	    {"chassis-local next hop", RNHKF_CHASSIS_LOCAL, 2, 24, false, RTS_IFSTATE_CHASSIS_LOCAL,
	     false},
	    {"family 50, length 80", 0, 50, 80, false, 0, true},
	    {"family 50, length 64", 0, 50, 64, false, 0, false},
	    {"family 2, length 80", 0, 2, 80, false, 0, false},
	    {"replica", 0, 2, 24, true, 0, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rnh_t *n = OwnNh::make(90390);
		n->rnh_kflags = r.nh_kflags;
		rnh_ref(n);
		uint8_t key[16] = {10, 77, 1, 2, 3, 4, 5, 6, 7, 8};
		rtentry_t *rt = rt_alloc(r.plen, key, RTT_USER, 0, 0, n, nullptr);
		ASSERT_NE(rt, nullptr);
		qvt_cap_p[QVT_CAP_IS_REP0] = r.replica ? 1 : 0;
		ASSERT_EQ(rts_rt_ifstate_attach(rt, r.af), 0);
		qvt_cap_p[QVT_CAP_IS_REP0] = rep;
		struct ifstate *rec = rt->rt_ifstate;
		ASSERT_NE(rec, nullptr);
		EXPECT_EQ(rec->rts_ifs_flags & (RTS_IFSTATE_PRIVATE | RTS_IFSTATE_CHASSIS_LOCAL),
			  r.scope);
		EXPECT_EQ((rec->rts_ifs_flags & RTS_IFSTATE_NO_ADD_DEL_CANCEL) != 0, r.no_cancel);
		uint64_t stamp = 0;
		ASSERT_EQ(rts_rt_ifstate_get_instance(rec, &stamp), 0);
		EXPECT_EQ((uint32_t)stamp, r.replica ? 0u : (uint32_t)(uintptr_t)rec);
		EXPECT_EQ((uint32_t)(stamp >> 32), 0u);
		rts_rt_ifstate_detach(rt);
		read_all();
		rt_free(rt);
		rnh_unref(n);
	}
}

// A delete under a request that selects type 0 only drops what type 1 still
// had pending and tells type 0 alone.
TEST_F(RtIfs, TypeZeroDeleteClearsTypeOne)
{
	read_all();
	Daemon d0;
	struct ifstate_client *c0 = d0.cl;
	read(c0);
	rtentry_t *rt;
	{
		rnhfix::State::Serving s(2, 1);
		rt = add(30, 16, t->rtb_discard_nh);
	}
	struct ifstate *rec = rt->rt_ifstate;
	EXPECT_GE(index_of(read(c0), rec, 1), 0);
	{
		rnhfix::State::Serving s(7, 3);
		rt_delete(t, rt);
	}
	EXPECT_TRUE(read(cl).empty()) << "type 1 heard of a route it never saw";
	EXPECT_GE(index_of(read(c0), rec, 3), 0);
}

// The delete message from the snapshot: the fixed 228 bytes plus the prefix
// in whole words (none for /0); info, log and the kept route data come
// from the snapshot after the route is freed.
TEST_F(RtIfs, DeleteInfoAndLogFromTheSnapshot)
{
	struct Row {
		uint16_t plen;
		uint32_t msglen, block;
	} const rows[] = {{0, 228, 0}, {8, 232, 4}, {24, 232, 4}, {32, 232, 4}};
	for (const Row &row : rows) {
		uint8_t key[4] = {192, 168, 7, 9};
		auto *rd = (struct rt_data *)malloc(sizeof(struct rt_data) + 8, M_RTDATA,
						    M_WAITOK | M_ZERO);
		rd->rd_kind = RTD_OPAQUE;
		rtentry_t *rt = rt_alloc(row.plen, key, RTT_USER, 0x1234, 0x5, t->rtb_discard_nh, rd);
		rt->rt_aux = 0xabcd0001;
		rt->rt_kflags = 0x0042;
		rt->rt_table_id = 0;
		rt->rt_proto = 9;
		{
			rnhfix::State::Serving sv(2, 1);
			rts_rt_ifstate_attach(rt, 2);
		}
		struct ifstate *rec = rt->rt_ifstate;
		ASSERT_NE(rec, nullptr);
		read_all();
		{
			// The client heard of it, so the record waits for it.
			rnhfix::State::Serving sv(2, 3);
			rts_rt_ifstate_detach(rt);
		}
		EXPECT_EQ(rt->rt_data, nullptr) << "the route data stays with the snapshot";
		rt_free(rt);
		uint8_t info[60];
		ASSERT_EQ(rts_ifstate_info(rec, info), 60);
		EXPECT_EQ(info[0], RTT_USER);
		EXPECT_EQ(info[1], 2);
		EXPECT_EQ(info[2], 9);
		EXPECT_EQ(info[3], RNH_DISCARD);
		uint32_t w;
		memcpy(&w, info + 8, 4);
		EXPECT_EQ(w, t->rtb_discard_nh->rnh_index);
		memcpy(&w, info + 12, 4);
		EXPECT_EQ(w, 0x1234u);
		uint16_t h;
		memcpy(&h, info + 16, 2);
		EXPECT_EQ(h, row.plen);
		memcpy(&w, info + 28, 4);
		EXPECT_EQ(w, 0xabcd0001u);
		memcpy(&h, info + 54, 2);
		EXPECT_EQ(h, 0x42);
		EXPECT_EQ(info[32], row.plen >= 8 ? 192 : 0);
		char line[200];
		rts_rt_methods.log(rec, "T", line, sizeof line, 1);
		uint32_t k = 0;
		memcpy(&k, key, row.plen / 8u);   // whole bytes in every row
		char want[200];
		snprintf(want, sizeof want, "T  ROUTE: af 2 prefix %8x/%2d nhidx 0\n", k, row.plen);
		EXPECT_STREQ(line, want);
		struct rt_snapshot *s = rts_rt_ifstate_snapshot(rec);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(rts_rtdelmlen(s), row.msglen);
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rtdelmput(s, 2, 7, 0, &chain), 0);
		const auto *m = mtod(chain, const rt_msg *);
		EXPECT_EQ(m->rt_hdr.rtm_version, 104);
		EXPECT_EQ(m->rt_hdr.rtm_type, 2);
		EXPECT_EQ(m->rt_hdr.rtm_op, 3);
		EXPECT_EQ(m->rt_hdr.rtm_msglen, row.msglen);
		EXPECT_EQ(m->rt_data_kind, RTD_OPAQUE);
		EXPECT_EQ(m->rt_prefix.plen, row.plen);
		ASSERT_EQ(m->rt_prefix.addr.len, row.block);
		if (row.block != 0) {
			EXPECT_EQ(m->rt_prefix.addr.data[0], 192);
		}
		EXPECT_EQ(m->rt_nh_index.index, t->rtb_discard_nh->rnh_index);
		EXPECT_EQ(m->rt_ifl_index.index, 0x1234u);
		EXPECT_EQ(m->rt_out_index.rtmi_index.index, 0x1234u);
		EXPECT_EQ(m->rt_instance, 7u);
		rtsm_mbuf_free(chain);
		int kind = 0;
		EXPECT_EQ(rts_rt_methods.filter_object(rec, &kind), nullptr);
		EXPECT_EQ(kind, 7);
		read_all();
	}
}

// A client that opens late and replays what exists gets a table after the
// name of its logical router, though the name's record was queued later.
TEST_F(RtIfs, TableAfterItsRouterName)
{
	read_all();
	ASSERT_EQ(rnhfix::name_router(9), 0);
	struct ifstate *name = ntbl_get_ifstate(3, 9);
	ASSERT_NE(name, nullptr);
	rtb_t tb{};
	tb.rtb_af = 2;
	tb.rtb_id = 4000;
	tb.rtb_lrid = 9;
	ASSERT_EQ(rts_rtb_ifstate_attach(&tb), 0);
	rts_ifstate_chg(name, nullptr, 0);   // now queued behind the table
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << 8;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "r",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int in = index_of(v, name, 1), it = index_of(v, tb.rtb_ifstate, 1);
	ASSERT_GE(it, 0);
	ASSERT_GE(in, 0);
	EXPECT_LT(in, it);
	rts_ifstate_client_close(late);
	rts_rtb_ifstate_detach(&tb);
	read_all();
}

// A client that opens with a resync hears every existing unit with all
// its change flags, whatever the unit's own flags had come to.
TEST_F(RtIfs, NewClientHearsUnitsWithEveryChangeFlag)
{
	read_all();
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/6");
	ifl_t l{};
	l.ifl_dev = &d;
	l.ifl_index = 7201;
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &l), 0);
	RTS_OBJ_IFSTATE(l.ifl_ifstate)->roi_mask = 0x10;
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
					  1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL, 0, 1, 0, 0,
					  "r", 0xffff),
		  0);
	auto *c = (struct ifstate_client *)o;
	EXPECT_EQ(RTS_OBJ_IFSTATE(l.ifl_ifstate)->roi_mask, 0x347bu);
	read(c);
	rts_ifl_ifstate_detach(&l, -1, 0);
	rts_ifd_ifstate_detach(&d);
	read(c);
	rts_ifstate_client_close(c);
}

// A unit comes after its device's change, not only its add, though the
// change was queued later.
TEST_F(RtIfs, UnitAfterItsDevicesChange)
{
	read_all();
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
					  1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL, 0, 0, 0, 0,
					  "d", 0xffff),
		  0);
	auto *c = (struct ifstate_client *)o;
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/5");
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	read(c);
	ifl_t l{};
	l.ifl_dev = &d;
	l.ifl_index = 7101;
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &l), 0);
	EXPECT_EQ(rts_ifd_ifstate_change(&d, 0x2, nullptr), 0);
	std::vector<Seen> v = read(c);
	int idev = index_of(v, d.ifd_ifstate, 2), iu = index_of(v, l.ifl_ifstate, 1);
	EXPECT_GE(idev, 0);
	EXPECT_GE(iu, 0);
	EXPECT_LT(idev, iu);
	rts_ifl_ifstate_detach(&l, -1, 0);
	rts_ifd_ifstate_detach(&d);
	read(c);
	rts_ifstate_client_close(c);
}

// A family and an address of a stacked unit come after the unit it is
// stacked on and that unit's device, though those were queued later.
TEST_F(RtIfs, StackedFamilyAndAddressAfterTheUnderlyingUnit)
{
	read_all();
	ifd_t low{}, top{};
	strcpy(low.ifd_name, "ge-0/0/8");
	strcpy(top.ifd_name, "ps0");
	ifl_t below{}, unit{};
	below.ifl_dev = &low;
	below.ifl_index = 7401;
	unit.ifl_dev = &top;
	unit.ifl_index = 7402;
	unit.ifl_uifl_index = below.ifl_index;
	iff_t f{};
	f.iff_ifl = &unit;
	unit.ifl_iffs = &f;
	ifa_t a{};
	a.ifa_iff = &f;
	ASSERT_EQ(itable32_insert(iftable[0], &below, below.ifl_index), 0);
	for (ifd_t *d : {&low, &top})
		ASSERT_EQ(rts_ifd_ifstate_attach(d), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&low, &below), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&top, &unit), 0);
	ASSERT_EQ(rts_iff_ifstate_attach(&unit, &f), 0);
	ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
	// The underlying unit and its device now queued behind the family and
	// the address.
	rts_ifstate_chg(low.ifd_ifstate, nullptr, 0);
	rts_ifstate_chg(below.ifl_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL | 1ULL << RTS_IFSTATE_IFF |
			1ULL << RTS_IFSTATE_IFA;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "s",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int ild = index_of(v, low.ifd_ifstate, 1), ib = index_of(v, below.ifl_ifstate, 1),
	    iff_ = index_of(v, f.iff_ifstate, 1), ia = index_of(v, a.ifa_ifstate, 1);
	EXPECT_GE(ild, 0);
	EXPECT_GE(ib, 0);
	EXPECT_GE(iff_, 0);
	EXPECT_GE(ia, 0);
	EXPECT_LT(ild, iff_) << "the family before the underlying device";
	EXPECT_LT(ib, iff_) << "the family before the underlying unit";
	EXPECT_LT(ib, ia) << "the address before the underlying unit";
	rts_ifstate_client_close(late);
	itable32_remove(iftable[0], below.ifl_index);
	rts_ifa_ifstate_detach(&a);
	rts_iff_ifstate_detach(&f);
	rts_ifl_ifstate_detach(&unit, -1, 0);
	rts_ifl_ifstate_detach(&below, -1, 0);
	rts_ifd_ifstate_detach(&top);
	rts_ifd_ifstate_detach(&low);
	read_all();
}

// An address comes after its own next hop, the one its index names; a
// next hop whose index is no longer registered holds nothing back.
TEST_F(RtIfs, AddressAfterItsLocalNextHop)
{
	read_all();
	ifd_t dev{};
	strcpy(dev.ifd_name, "ge-0/0/9");
	ifl_t unit{};
	unit.ifl_dev = &dev;
	unit.ifl_index = 7411;
	iff_t f{};
	f.iff_af = 2;
	f.iff_ifl = &unit;
	unit.ifl_iffs = &f;
	ASSERT_EQ(rts_ifd_ifstate_attach(&dev), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&dev, &unit), 0);
	ASSERT_EQ(rts_iff_ifstate_attach(&unit, &f), 0);
	// names_address: the next hop goes out from the address (it waits for
	// the address, so the address must not wait back).
	struct Row {
		const char *what;
		bool registered, names_address;
		bool after;
	} const rows[] = {{"registered", true, false, true},
			  {"index gone", false, false, false},
			  {"goes out from the address", true, true, false}};
	uint32_t index = 90460;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		ifa_t a{};
		a.ifa_iff = &f;
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
		rnh_t *local = OwnNh::make(index, sizeof(rnh_t));
		local->rnh_type = RNH_LOCAL;
		local->rnh_af = 2;
		if (row.names_address) {
			local->rnh_iff = &f;
			local->rnh_ll = &a;
		}
		if (row.registered)
			ASSERT_EQ(nhid_insert_idx(local, index), 0);
		a.ifa_local_nh = local;
		// The next hop's change queued behind the address.
		rts_ifstate_chg(a.ifa_ifstate, nullptr, 0);
		rts_ifstate_chg(local->rnh_ifstate, nullptr, 0);
		read_all();
		void *o = nullptr;
		uint64_t want = 1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL |
				1ULL << RTS_IFSTATE_IFF | 1ULL << RTS_IFSTATE_IFA |
				1ULL << RTS_IFSTATE_RNH;
		ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0,
						  "n", 0xffff),
			  0);
		auto *late = (struct ifstate_client *)o;
		std::vector<Seen> v = read(late);
		int ia = index_of(v, a.ifa_ifstate, 1), inh = index_of(v, local->rnh_ifstate, 1);
		EXPECT_GE(ia, 0);
		EXPECT_GE(inh, 0);
		if (row.after)
			EXPECT_LT(inh, ia) << "the address before its next hop's add";
		else
			EXPECT_LT(ia, inh) << "a next hop not found by its index held the address";
		rts_ifstate_client_close(late);
		a.ifa_local_nh = nullptr;
		local->rnh_iff = nullptr;
		local->rnh_ll = nullptr;
		if (row.registered)
			nhid_remove_idx(index);
		rnh_ref(local);
		rnh_unref(local);
		rts_ifa_ifstate_detach(&a);
		read_all();
		index++;
	}
	rts_iff_ifstate_detach(&f);
	rts_ifl_ifstate_detach(&unit, -1, 0);
	rts_ifd_ifstate_detach(&dev);
	read_all();
}

// Which units wait for the unit below them (encapsulations 28 and 29
// only) and for their router's name (ids 1 to 254, its add only).
TEST_F(RtIfs, UnitDependencyLimits)
{
	read_all();
	for (uint16_t id : {12, 13})
		ASSERT_EQ(rnhfix::name_router(id), 0);
	struct Row {
		const char *what;
		uint8_t encaps;
		uint8_t lr;
		bool after_below, after_name;
	} const rows[] = {
	    {"encapsulation 29", 29, 0, true, false},
	    {"encapsulation 27", 27, 0, false, false},
	    {"router 12", 0, 12, false, true},
	    {"router 13", 0, 13, false, true},
	};
	uint32_t idx = 7300;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifd_t d{};
		strcpy(d.ifd_name, "ge-0/0/7");
		ifl_t below{}, unit{};
		below.ifl_dev = &d;
		below.ifl_index = idx++;
		unit.ifl_dev = &d;
		unit.ifl_index = idx++;
		unit.ifl_encaps = r.encaps;
		unit.ifl_uifl_index = below.ifl_index;
		unit.ifl_lr_id = r.lr;
		ASSERT_EQ(itable32_insert(iftable[0], &below, below.ifl_index), 0);
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &below), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &unit), 0);
		struct ifstate *name = r.lr ? ntbl_get_ifstate(3, r.lr) : nullptr;
		if (name != nullptr)
			rts_ifstate_chg(name, nullptr, 0);
		rts_ifstate_chg(below.ifl_ifstate, nullptr, 0);
		read_all();
		void *o = nullptr;
		uint64_t want = 1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL | 1ULL << 8;
		ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "u",
						  0xffff),
			  0);
		auto *late = (struct ifstate_client *)o;
		std::vector<Seen> v = read(late);
		int ib = index_of(v, below.ifl_ifstate, 1), iu = index_of(v, unit.ifl_ifstate, 1);
		EXPECT_EQ(ib < iu, r.after_below);
		if (name != nullptr) {
			EXPECT_LT(index_of(v, name, 1), iu);
			// With its add read, a change of the name is no reason to wait.
			rts_ifl_ifstate_change(&unit, 0);
			rts_ifstate_chg(name, nullptr, 0);
			std::vector<Seen> w = read(late);
			EXPECT_LT(index_of(w, unit.ifl_ifstate, 2), index_of(w, name, 2));
		}
		rts_ifstate_client_close(late);
		itable32_remove(iftable[0], below.ifl_index);
		rts_ifl_ifstate_detach(&unit, -1, 0);
		rts_ifl_ifstate_detach(&below, -1, 0);
		rts_ifd_ifstate_detach(&d);
		read_all();
	}
}

// A unit comes after its logical router's name, and a unit of
// encapsulation 28 or 29 after the unit below it, though both were queued
// later.
TEST_F(RtIfs, UnitAfterItsRouterNameAndTheUnitBelow)
{
	read_all();
	ASSERT_EQ(rnhfix::name_router(11), 0);
	struct ifstate *name = ntbl_get_ifstate(3, 11);
	ASSERT_NE(name, nullptr);
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/3");
	ifl_t below{}, unit{};
	below.ifl_dev = &d;
	below.ifl_index = 7001;
	unit.ifl_dev = &d;
	unit.ifl_index = 7002;
	unit.ifl_encaps = 28;
	unit.ifl_uifl_index = below.ifl_index;
	unit.ifl_lr_id = 11;
	ASSERT_NE(iftable[0], nullptr);
	ASSERT_EQ(itable32_insert(iftable[0], &below, below.ifl_index), 0);
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &below), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &unit), 0);
	// Now both queued behind the unit.
	rts_ifstate_chg(name, nullptr, 0);
	rts_ifstate_chg(below.ifl_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL | 1ULL << 8;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "u",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int in = index_of(v, name, 1), ib = index_of(v, below.ifl_ifstate, 1),
	    iu = index_of(v, unit.ifl_ifstate, 1);
	EXPECT_GE(in, 0);
	EXPECT_GE(ib, 0);
	EXPECT_GE(iu, 0);
	EXPECT_LT(in, iu) << "the unit came before its router's name";
	EXPECT_LT(ib, iu) << "the unit came before the unit below it";
	rts_ifstate_client_close(late);
	itable32_remove(iftable[0], below.ifl_index);
	rts_ifl_ifstate_detach(&unit, -1, 0);
	rts_ifl_ifstate_detach(&below, -1, 0);
	rts_ifd_ifstate_detach(&d);
	read_all();
}

// A route to an IPv4 local next hop comes after the addresses that share
// it; an address the next hop does not list is no concern of it.
TEST_F(RtIfs, LocalRouteAfterItsAddresses)
{
	read_all();
	ifa_t mine{}, other{};
	rnh_t *nh = OwnNh::make(90040, sizeof(struct in_local_nh));
	nh->rnh_type = RNH_LOCAL;
	nh->rnh_af = 2;
	struct in_ifa_entry shares = {&mine, nullptr};
	((struct in_local_nh *)nh)->ln_list = &shares;
	ASSERT_EQ(rts_ifa_ifstate_attach(&mine), 0);
	ASSERT_EQ(rts_ifa_ifstate_attach(&other), 0);
	rtentry_t *rt;
	{
		rnhfix::State::Serving s(2, 1);
		rt = add(40, 32, nh);
	}
	ASSERT_NE(rt, nullptr);
	ASSERT_EQ(rt->rt_type, RTT_USER);
	// Both addresses change after the route was queued: their records
	// move behind it.
	rts_ifstate_chg(mine.ifa_ifstate, nullptr, 0);
	rts_ifstate_chg(other.ifa_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RNH |
			1ULL << RTS_IFSTATE_IFA;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "l",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int ia = index_of(v, mine.ifa_ifstate, 1), io = index_of(v, other.ifa_ifstate, 1);
	int irt = index_of(v, rt->rt_ifstate, 1);
	ASSERT_GE(ia, 0);
	ASSERT_GE(io, 0);
	ASSERT_GE(irt, 0);
	EXPECT_LT(ia, irt) << "the route came before the address of its local next hop";
	EXPECT_GT(io, irt) << "an unrelated address was sent first";
	rts_ifstate_client_close(late);
	{
		rnhfix::State::Serving s(2, 3);
		rt_delete(t, rt);
	}
	rts_ifa_ifstate_detach(&mine);
	rts_ifa_ifstate_detach(&other);
	read_all();
}


// Which client types hear an address's add, change and delete: a change
// of the address reaches every client, a secondary one all but type 1, a
// destination change type 1 alone, a change without either flag nobody;
// an address kept from the reports is no peer's: added for nobody, only
// type 1 hears its changes and its delete.
TEST_F(RtIfs, AddressChangesByFlagAndClientType)
{
	read_all();
	uint64_t want = 1ULL << RTS_IFSTATE_IFA;
	routecb_t rtcb0{};
	rtcb0.rtcb_slave_perms = 15;
	ASSERT_EQ(rts_ifstate_client_open(&rtcb0.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want,
					  0, 0, 0, 0, "d", 0xffff),
		  0);
	auto *c0 = (struct ifstate_client *)rtcb0.rtcb_ifs_client;
	void *o1 = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o1, ifstest::kModelClientType, want, 0, 0, 0, 0, "k",
					  0xffff),
		  0);
	auto *c1 = (struct ifstate_client *)o1;
	read(c0);
	read(c1);
	struct Row {
		const char *what;
		uint16_t flags;
		int code;
		bool to0, to1;
	} const rows[] = {
	    {"address change", 0, 2, true, true},
	    {"secondary change", 0, 6, true, false},
	    {"destination change", 0, 1, false, true},
	    {"neither flag", 0, 8, false, false},
	    {"kept address, change", IFA_F_NOREPORT, 2, false, true},
	    {"kept address, secondary change", IFA_F_NOREPORT, 6, false, true},
	    {"kept address, destination change", IFA_F_NOREPORT, 1, false, true},
	    {"address and destination", 0, 3, true, true},
	};
	for (const Row &r : rows) {
		bool kept = r.flags & IFA_F_NOREPORT;
		ifa_t a{};
		a.ifa_flags = r.flags;
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0) << r.what;
		struct ifstate *rec = a.ifa_ifstate;
		ASSERT_NE(rec, nullptr) << r.what;
		EXPECT_EQ(index_of(read(c0), rec, 1) >= 0, !kept) << r.what;
		EXPECT_EQ(index_of(read(c1), rec, 1) >= 0, !kept) << r.what;
		EXPECT_EQ(rts_ifa_ifstate_change(&a, r.code), 0) << r.what;
		EXPECT_EQ(index_of(read(c0), rec, 2) >= 0, r.to0) << r.what;
		EXPECT_EQ(index_of(read(c1), rec, 2) >= 0, r.to1) << r.what;
		rts_ifa_ifstate_detach(&a);
		EXPECT_EQ(a.ifa_ifstate, nullptr) << r.what;
		EXPECT_EQ(index_of(read(c0), rec, 3) >= 0, !kept) << r.what;
		EXPECT_EQ(index_of(read(c1), rec, 3) >= 0, true) << r.what;
	}
	// The record's change byte: a plain change of the address clears the
	// secondary bit an earlier change left.
	{
		ifa_t a{};
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
		uint32_t info[5];
		rts_ifa_ifstate_change(&a, 6);
		ASSERT_EQ(rts_ifstate_info(a.ifa_ifstate, info), 20);
		EXPECT_EQ(info[4], 6u);
		rts_ifa_ifstate_change(&a, 2);
		rts_ifstate_info(a.ifa_ifstate, info);
		EXPECT_EQ(info[4], 2u);
		rts_ifa_ifstate_change(&a, 1);
		rts_ifa_ifstate_change(&a, 2);
		rts_ifstate_info(a.ifa_ifstate, info);
		EXPECT_EQ(info[4], 3u) << "the destination bit stays";
		EXPECT_EQ(a.ifa_ifstate->rts_ifs_flags & RTS_IFSTATE_PRIVATE, 0)
		    << "no family, no private scope";
		rts_ifa_ifstate_detach(&a);
		read(c0);
		read(c1);
	}
	// Either way the record takes its family's scope.
	for (uint16_t flags : {uint16_t(0), uint16_t(IFA_F_NOREPORT)}) {
		iff_t fam{};
		fam.iff_scope = IFF_SCOPE_PRIVATE;
		ifa_t a{};
		a.ifa_iff = &fam;
		a.ifa_flags = flags;
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
		EXPECT_NE(a.ifa_ifstate->rts_ifs_flags & RTS_IFSTATE_PRIVATE, 0) << flags;
		a.ifa_iff = nullptr;
		rts_ifa_ifstate_detach(&a);
		read(c0);
		read(c1);
	}
	rts_ifstate_client_close(c0);
	rts_ifstate_client_close(c1);
}

// A deleted address is named from what its detach kept (unit, device,
// family), and holds its family's record until the delete is read.
TEST_F(RtIfs, DeletedAddressNamedFromItsSnapshot)
{
	read_all();
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
					  1ULL << RTS_IFSTATE_IFA | 1ULL << RTS_IFSTATE_IFF, 0, 0, 0, 0,
					  "a", 0xffff),
		  0);
	auto *c = (struct ifstate_client *)o;
	ifd_t d{};
	strcpy(d.ifd_name, "so-1/0/0");
	d.ifd_index = 0;
	ifl_t l{};
	l.ifl_dev = &d;
	l.ifl_index = 6100;
	l.ifl_subunit = 17;
	iff_t f{};
	f.iff_ifl = &l;
	f.iff_af = 2;
	l.ifl_iffs = &f;
	ifa_t a{};
	a.ifa_iff = &f;
	ASSERT_EQ(rts_iff_ifstate_attach(&l, &f), 0);
	ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
	struct ifstate *rec = a.ifa_ifstate, *fam = f.iff_ifstate;
	read(c);
	rts_ifa_ifstate_detach(&a);
	EXPECT_EQ(fam->rts_ifs_refcnt & ~IFS_CLIENT_REF_MASK, IFS_CHILD_REF);
	uint32_t info[5];
	ASSERT_EQ(rts_ifstate_info(rec, info), 20);
	EXPECT_EQ(info[1], 0u) << "device index";
	EXPECT_EQ(info[2], 17u) << "unit";
	EXPECT_EQ(info[3], 2u) << "family";
	char line[200];
	rts_ifstate_registry[RTS_IFSTATE_IFA].ire_methods->log(rec, "t", line, sizeof line, 0);
	EXPECT_NE(std::string(line).find("IFA: 6100 dev 0 su 17 af 2 "), std::string::npos) << line;
	EXPECT_STREQ(RTS_OBJ_IFSTATE(rec)->roi_name, "so-1/0/0");
	read(c);
	// An address without a family keeps zeros.
	ifa_t bare{};
	ASSERT_EQ(rts_ifa_ifstate_attach(&bare), 0);
	struct ifstate *brec = bare.ifa_ifstate;
	read(c);
	rts_ifa_ifstate_detach(&bare);
	ASSERT_EQ(rts_ifstate_info(brec, info), 20);
	EXPECT_EQ(info[2], 0u);
	EXPECT_EQ(info[3], 0u);
	EXPECT_STREQ(RTS_OBJ_IFSTATE(brec)->roi_name, "NONE");
	read(c);
	EXPECT_EQ(fam->rts_ifs_refcnt & ~IFS_CLIENT_REF_MASK, 0u);
	rts_iff_ifstate_detach(&f);
	read(c);
	rts_ifstate_client_close(c);
}

// The info blocks of the interface kinds' records, by their stated sizes.
TEST_F(RtIfs, InterfaceInfoBlockSizes)
{
	read_all();
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	ifa_t a{};
	ifvc_t c{};
	ifvp_t p{};
	strcpy(d.ifd_name, "ge-0/0/2");
	l.ifl_dev = &d;
	f.iff_ifl = &l;
	l.ifl_iffs = &f;
	a.ifa_iff = &f;
	c.ifvc_ifl = &l;
	p.ifvp_dev = &d;
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &l), 0);
	ASSERT_EQ(rts_iff_ifstate_attach(&l, &f), 0);
	ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
	ASSERT_EQ(rts_ifvc_ifstate_attach(&c), 0);
	ASSERT_EQ(rts_ifvp_ifstate_attach(&p), 0);
	struct Row {
		const char *kind;
		struct ifstate *rec;
		int size;
	} const rows[] = {
	    {"device", d.ifd_ifstate, 72}, {"unit", l.ifl_ifstate, 84},
	    {"family", f.iff_ifstate, 24}, {"address", a.ifa_ifstate, 20},
	    {"circuit", c.ifvc_ifstate, 12}, {"path", p.ifvp_ifstate, 4},
	};
	for (const Row &r : rows) {
		ASSERT_NE(r.rec, nullptr) << r.kind;
		EXPECT_EQ(rts_ifstate_info(r.rec, nullptr), r.size) << r.kind;
		std::vector<uint8_t> b(r.size + 8, 0xa5);
		EXPECT_EQ(rts_ifstate_info(r.rec, b.data()), r.size) << r.kind;
		EXPECT_EQ(b[r.size], 0xa5) << r.kind << ": written past the block";
		for (int i = 20; i < r.size; i++)
			EXPECT_EQ(b[i], 0) << r.kind << ": byte " << i;
	}
	rts_ifvp_ifstate_detach(&p);
	rts_ifvc_ifstate_detach(&c);
	rts_ifa_ifstate_detach(&a);
	// The family leaves its unit's list as it goes.
	rts_iff_ifstate_detach(&f);
	EXPECT_EQ(l.ifl_iffs, nullptr);
	rts_ifl_ifstate_detach(&l, -1, 0);
	rts_ifd_ifstate_detach(&d);
	read_all();
}

// A family's change for one client type reaches the clients of that type
// alone; a type out of range is refused.
TEST_F(RtIfs, FamilyChangeForOneClientType)
{
	read_all();
	uint64_t want = 1ULL << RTS_IFSTATE_IFF;
	routecb_t rtcb0{};
	rtcb0.rtcb_slave_perms = 15;
	ASSERT_EQ(rts_ifstate_client_open(&rtcb0.rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, want,
					  0, 0, 0, 0, "d", 0xffff),
		  0);
	auto *c0 = (struct ifstate_client *)rtcb0.rtcb_ifs_client;
	void *o1 = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o1, ifstest::kModelClientType, want, 0, 0, 0, 0, "k",
					  0xffff),
		  0);
	auto *c1 = (struct ifstate_client *)o1;
	ifl_t l{};
	iff_t f{};
	f.iff_ifl = &l;
	l.ifl_iffs = &f;
	ASSERT_EQ(rts_iff_ifstate_attach(&l, &f), 0);
	struct ifstate *rec = f.iff_ifstate;
	read(c0);
	read(c1);
	for (int type : {0, 1}) {
		EXPECT_EQ(rts_iff_ifstate_change_for_type(&f, type), 0);
		EXPECT_EQ(index_of(read(c0), rec, 2) >= 0, type == 0) << type;
		EXPECT_EQ(index_of(read(c1), rec, 2) >= 0, type == 1) << type;
	}
	EXPECT_EQ(rts_iff_ifstate_change_for_type(&f, 4), EINVAL);
	iff_t bare{};
	EXPECT_EQ(rts_iff_ifstate_change_for_type(&bare, 0), ENOENT);
	rts_iff_ifstate_detach(&f);
	read(c0);
	read(c1);
	rts_ifstate_client_close(c0);
	rts_ifstate_client_close(c1);
}

// A device's change by kind: an alarm reaches client types 0 and 1 that
// follow type 25 and keeps the alarm's kind and word, statistics types 1
// to 3, any other kind every client, kinds above 0x3f folded into 0x40.
TEST_F(RtIfs, DeviceChangesByKindAndClientType)
{
	read_all();
	// Client type 2 for this case alone: another suite registers its own
	// when it finds none.
	const struct ifstate_client_methods *saved2 = client_methods[2];
	if (saved2 == nullptr)
		client_methods[2] = &ifstest::kernel_client_methods;
	const uint64_t dev = 1ULL << RTS_IFSTATE_IFD, alarms = 1ULL << RTS_IFSTATE_IFD_ALARM;
	struct Client {
		int type;
		uint64_t want;
		routecb_t rtcb{};
		struct ifstate_client *cl = nullptr;
	} clients[] = {{0, dev | alarms}, {1, dev | alarms}, {2, dev | alarms}, {0, dev}};
	for (Client &c : clients) {
		c.rtcb.rtcb_slave_perms = 15;
		ASSERT_EQ(rts_ifstate_client_open(&c.rtcb.rtcb_ifs_client, c.type, c.want, 0, 0, 0, 0,
						  "c", 0xffff),
			  0);
		c.cl = (struct ifstate_client *)c.rtcb.rtcb_ifs_client;
	}
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/4");
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	struct ifstate *rec = d.ifd_ifstate;
	for (Client &c : clients)
		read(c.cl);
	struct Row {
		const char *what;
		uint32_t kind;
		bool to[4];
		uint32_t flags; // the kinds a client that gets it has pending
	} const rows[] = {
	    {"alarm", RTS_IFD_KIND_ALARM, {true, true, false, false}, 32},
	    {"statistics", RTS_IFD_KIND_STATS, {false, true, true, false}, 16},
	    {"link", 0x2, {true, true, true, true}, 0x2},
	    {"first kind", 0x1, {true, true, true, true}, 0x1},
	    {"above 0x3f", 0x80, {true, true, true, true}, 0x40},
	    {"above 0x3f with a low bit", 0x81, {true, true, true, true}, 0x41},
	};
	for (const Row &r : rows) {
		uint32_t alarm[2] = {3, 0x5};
		EXPECT_EQ(rts_ifd_ifstate_change(&d, r.kind, r.kind == RTS_IFD_KIND_ALARM ? alarm : nullptr),
			  0)
		    << r.what;
		for (size_t i = 0; i < 4; i++) {
			Client &c = clients[i];
			if (r.to[i])
				EXPECT_EQ(rts_ifstate_flags_get(c.cl, rec), r.flags) << r.what << " " << i;
			EXPECT_EQ(index_of(read(c.cl), rec, 2) >= 0, r.to[i]) << r.what << " " << i;
			rts_ifstate_flags_unset_interesting(c.cl, rec, 0x7f);
		}
	}
	struct rts_ifd_alarm *a = RTS_OBJ_IFSTATE(rec)->roi_alarm;
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->ra_kind, 3);
	EXPECT_EQ(a->ra_word, 0x5u);
	ifd_t bare{};
	EXPECT_EQ(rts_ifd_ifstate_change(&bare, 0x2, nullptr), ENOENT);
	rts_ifd_ifstate_detach(&d);
	for (Client &c : clients) {
		read(c.cl);
		rts_ifstate_client_close(c.cl);
	}
	client_methods[2] = saved2;
}

// A deleted device's log line and info still name it from what its
// detach kept.
TEST_F(RtIfs, DeletedDeviceNamedFromItsSnapshot)
{
	read_all();
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, 1ULL << RTS_IFSTATE_IFD, 0,
					  0, 0, 0, "n", 0xffff),
		  0);
	auto *c = (struct ifstate_client *)o;
	ifd_t d{};
	strcpy(d.ifd_name, "xe-1/2/3");
	d.ifd_index = 0;
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	struct ifstate *rec = d.ifd_ifstate;
	read(c);
	rts_ifd_ifstate_detach(&d);
	char line[200];
	rts_ifstate_registry[RTS_IFSTATE_IFD].ire_methods->log(rec, "t", line, sizeof line, 0);
	EXPECT_NE(std::string(line).find("IFD: idx 0 name xe-1/2/3 "), std::string::npos) << line;
	uint32_t info[18];
	ASSERT_EQ(rts_ifstate_info(rec, info), 72);
	EXPECT_EQ(info[2], 0u) << "unit";
	EXPECT_EQ(info[3], 0u) << "family";
	read(c);
	rts_ifstate_client_close(c);
}

// A member link's delete holds its aggregate's record until every client
// has read it; a device of type 38 is no member, and holds its parent's.
TEST_F(RtIfs, MemberDeviceHoldsItsAggregate)
{
	read_all();
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, 1ULL << RTS_IFSTATE_IFD, 0,
					  0, 0, 0, "m", 0xffff),
		  0);
	auto *c = (struct ifstate_client *)o;
	for (uint8_t type : {0, 38}) {
		SCOPED_TRACE(testing::Message() << "device type " << int(type));
		ifd_t agg{}, parent{}, member{};
		strcpy(agg.ifd_name, "ae0");
		strcpy(parent.ifd_name, "ge-0/0/0");
		strcpy(member.ifd_name, "ge-0/0/0:1");
		member.ifd_agg_parent = &agg;
		member.ifd_parent = &parent;
		member.ifd_media.ifm_type = type;
		for (ifd_t *d : {&agg, &parent, &member})
			ASSERT_EQ(rts_ifd_ifstate_attach(d), 0);
		read(c);
		struct ifstate *held = type == 38 ? parent.ifd_ifstate : agg.ifd_ifstate;
		struct ifstate *other = type == 38 ? agg.ifd_ifstate : parent.ifd_ifstate;
		rts_ifd_ifstate_detach(&member);
		EXPECT_EQ(held->rts_ifs_refcnt & ~IFS_CLIENT_REF_MASK, IFS_CHILD_REF);
		EXPECT_EQ(other->rts_ifs_refcnt & ~IFS_CLIENT_REF_MASK, 0u);
		read(c);
		EXPECT_EQ(held->rts_ifs_refcnt & ~IFS_CLIENT_REF_MASK, 0u) << "given back at free";
		rts_ifd_ifstate_detach(&agg);
		rts_ifd_ifstate_detach(&parent);
		read(c);
	}
	rts_ifstate_client_close(c);
}

// A next hop comes after the interface address it goes out from, though
// the address changed after the next hop was queued.
TEST_F(RtIfs, NextHopAfterItsInterfaceAddress)
{
	read_all();
	ifa_t mine{};
	iff_t fam{};
	fam.iff_af = 2;
	ASSERT_EQ(rts_ifa_ifstate_attach(&mine), 0);
	rnh_t *nh = OwnNh::make(90045, sizeof(rnh_t));
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = 2;
	nh->rnh_iff = &fam;
	nh->rnh_ll = &mine;
	rts_ifstate_chg(mine.ifa_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RNH | 1ULL << RTS_IFSTATE_IFA;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "a",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int ia = index_of(v, mine.ifa_ifstate, 1), inh = index_of(v, nh->rnh_ifstate, 1);
	ASSERT_GE(ia, 0);
	ASSERT_GE(inh, 0);
	EXPECT_LT(ia, inh) << "the next hop came before its interface address";
	rts_ifstate_client_close(late);
	nh->rnh_iff = nullptr;
	nh->rnh_ll = nullptr;
	rnh_ref(nh);
	rnh_unref(nh);
	rts_ifa_ifstate_detach(&mine);
	read_all();
}


// A route over a point-to-point unit whose address has a next hop of
// type 1 comes after the route its next hop leads to.
TEST_F(RtIfs, RouteAfterTheRouteItsNextHopLeadsTo)
{
	read_all();
	ifl_t unit{};
	unit.ifl_type = 1;
	iff_t fam{};
	fam.iff_af = 2;
	fam.iff_ifl = &unit;
	rnh_t rej{};
	rej.rnh_type = 1;
	ifa_t a{};
	a.ifa_dest_nh = &rej;
	rnh_t *far = OwnNh::make(90050);
	rnh_t *nh = OwnNh::make(90051);
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = 2;
	nh->rnh_iff = &fam;
	nh->rnh_ll = &a;
	rtentry_t *lead = nullptr, *rt = nullptr;
	{
		rnhfix::State::Serving s(2, 1);
		lead = add(50, 16, far);
		rt = add(51, 16, nh);
	}
	ASSERT_NE(lead, nullptr);
	ASSERT_NE(rt, nullptr);
	nh->rnh_rt = lead;
	// The route the next hop leads to changes after the other was queued.
	rts_ifstate_chg(lead->rt_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RNH;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "p",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	std::vector<Seen> v = read(late);
	int il = index_of(v, lead->rt_ifstate, 1), ir = index_of(v, rt->rt_ifstate, 1);
	ASSERT_GE(il, 0);
	ASSERT_GE(ir, 0);
	EXPECT_LT(il, ir) << "the route came before the route its next hop leads to";
	rts_ifstate_client_close(late);
	nh->rnh_rt = nullptr;
	nh->rnh_iff = nullptr;
	nh->rnh_ll = nullptr;
	{
		rnhfix::State::Serving s(2, 3);
		rt_delete(t, rt);
		rt_delete(t, lead);
	}
	read_all();
}

// An interface route of family 37 (protocol 27, /32) carries a unit's
// index as its prefix and comes after that unit's family 50; another
// protocol's route of the same shape does not.
TEST_F(RtIfs, Family37InterfaceRouteAfterTheUnitsFamily50)
{
	read_all();
	constexpr uint32_t unit = 700;
	iff_t f50{};
	f50.iff_af = 50;
	ASSERT_EQ(itable32_insert(iftable[50], &f50, unit), 0);
	ASSERT_EQ(rts_iff_ifstate_attach(nullptr, &f50), 0);
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RNH | 1ULL << RTS_IFSTATE_IFF;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "f",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	rtentry_t r{};
	r.rt_plen = 32;
	const uint8_t key[4] = {0x00, 0x00, 0x02, 0xbc};   // the unit, high byte first
	memcpy(r.rt_prefix, key, 4);
	ASSERT_EQ(rts_rt_ifstate_attach(&r, 37), 0);
	struct Row {
		uint8_t proto;
		bool follows;
	} rows[] = {{27, true}, {26, false}};
	for (const Row &row : rows) {
		r.rt_proto = row.proto;
		EXPECT_EQ(rts_rt_ifstate_depend(late, &r.rt_ifstate),
			  row.follows ? f50.iff_ifstate : nullptr)
		    << (int)row.proto;
	}
	rts_rt_ifstate_detach(&r);
	// The family's record goes as the family's detach lets it go.
	rts_ifstate_selective_del(f50.iff_ifstate, ifstate_all_clients_mask, 1);
	itable32_remove(iftable[50], unit);
	read(late);
	rts_ifstate_client_close(late);
	read_all();
}

// Next-hop kinds that refer to units, interface lists or other next hops:
// a client that opens after everything exists gets each next hop only
// after all it refers to, though the referenced records were queued later.
struct KindDeps : RtIfs {
	static constexpr uint32_t kUnits[3] = {810, 811, 812};
	ifl_t units[3]{};
	std::vector<rnh_t *> made;
	std::vector<uint32_t> indexed;
	void add_units()
	{
		for (int i = 0; i < 3; i++) {
			units[i].ifl_index = kUnits[i];
			ASSERT_EQ(itable32_insert(iftable[0], &units[i], kUnits[i]), 0);
			ASSERT_EQ(rts_ifl_ifstate_attach(nullptr, &units[i]), 0);
		}
	}
	void drop_units()
	{
		for (ifl_t &u : units) {
			if (u.ifl_ifstate != nullptr)
				rts_ifstate_selective_del(u.ifl_ifstate, ifstate_all_clients_mask, 1);
			itable32_remove(iftable[0], u.ifl_index);
		}
	}
	rnh_t *nh(uint8_t type, uint32_t index, size_t size = sizeof(rnh_t))
	{
		rnh_t *n = OwnNh::make(index, size);
		n->rnh_type = type;
		made.push_back(n);
		return n;
	}
	rnh_t *numbered(uint8_t type, uint32_t index, size_t size = sizeof(rnh_t))
	{
		rnh_t *n = nh(type, index, size);
		EXPECT_EQ(nhid_insert_idx(n, index), 0);
		indexed.push_back(index);
		return n;
	}
	void TearDown() override
	{
		for (uint32_t i : indexed)
			nhid_remove_idx(i);
		for (auto it = made.rbegin(); it != made.rend(); ++it) {
			rnh_ref(*it);
			rnh_unref(*it);
		}
		drop_units();
		RtIfs::TearDown();
	}
	// A client opened now, read to the end.
	std::vector<Seen> late_read()
	{
		void *o = nullptr;
		uint64_t want = 1ULL << RTS_IFSTATE_IFL | 1ULL << RTS_IFSTATE_RNH;
		EXPECT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0,
						  "k", 0xffff),
			  0);
		auto *late = (struct ifstate_client *)o;
		std::vector<Seen> v = read(late);
		rts_ifstate_client_close(late);
		return v;
	}
	static void before(const std::vector<Seen> &v, struct ifstate *first, struct ifstate *then,
			   const char *what)
	{
		int a = index_of(v, first, 1), b = index_of(v, then, 1);
		ASSERT_GE(a, 0) << what;
		ASSERT_GE(b, 0) << what;
		EXPECT_LT(a, b) << what;
	}
};

// A multirt after every unit of its list, a standby after the active one it
// replaces, an indirect next hop over the multirt after the multirt.
TEST_F(KindDeps, MultirtAfterItsUnitsIndirectAfterTheMultirt)
{
	auto *m = (struct mnh *)numbered(RNH_MULTIRT, 90100, sizeof(struct mnh));
	auto *standby = (struct mnh *)nh(RNH_MULTIRT, 90101, sizeof(struct mnh));
	rnh_t *indr = nh(RNH_INDIRECT, 90102);
	indr->rnh_subnh_index = 90100;
	auto *list = (struct ifle *)malloc(sizeof(struct ifle) + 2 * sizeof(uint32_t), M_TEMP,
					    M_WAITOK | M_ZERO);
	list->ifle_count = 3;
	for (int i = 0; i < 3; i++)
		list->ifle_ifl_index[i] = kUnits[i];
	m->mnh_iflt = standby->mnh_iflt = list;
	m->mnh_state = MNH_ACTIVE;
	standby->mnh_state = MNH_STANDBY;
	standby->mnh_linked = &m->mnh_common;
	m->mnh_linked = &standby->mnh_common;
	// The standby's record is queued before the active one's.
	rts_rnh_ifstate_change(&m->mnh_common);
	add_units();
	std::vector<Seen> v = late_read();
	for (int i = 0; i < 3; i++)
		before(v, units[i].ifl_ifstate, m->mnh_common.rnh_ifstate, "unit, multirt");
	before(v, m->mnh_common.rnh_ifstate, standby->mnh_common.rnh_ifstate, "active, standby");
	before(v, m->mnh_common.rnh_ifstate, indr->rnh_ifstate, "multirt, indirect");
	m->mnh_iflt = standby->mnh_iflt = nullptr;
	free(list, M_TEMP);
}

// An interface-list next hop after its units; a service after the next
// hop it forwards to; a mirror next hop after its unit and the unit that
// one is stacked on.
TEST_F(KindDeps, ListServiceAndMirrorAfterWhatTheyName)
{
	rnh_t *fwd = nh(RNH_DISCARD, 90110);
	auto *il = (struct rnh_iflt *)nh(RNH_IFLIST, 90111, sizeof(struct rnh_iflt));
	auto *sv = (struct rnh_service *)nh(RNH_SERVICE, 90112, sizeof(struct rnh_service));
	rnh_t *li = nh(RNH_LI, 90113, sizeof(struct rnh_li));
	rnh_t *loose = nh(RNH_LIMD, 90114, sizeof(struct rnh_li));
	auto *list = (struct ifle *)malloc(sizeof(struct ifle) + sizeof(uint32_t), M_TEMP,
					    M_WAITOK | M_ZERO);
	list->ifle_count = 2;
	list->ifle_ifl_index[0] = kUnits[0];
	list->ifle_ifl_index[1] = kUnits[2];
	il->rnh_iflist = list;
	sv->rsv_fwd = fwd;
	li->rnh_ifl_index = kUnits[1];
	// The forwarding next hop changes after the service was queued.
	rts_rnh_ifstate_change(fwd);
	add_units();
	units[1].ifl_uifl_index = kUnits[2];
	std::vector<Seen> v = late_read();
	before(v, units[0].ifl_ifstate, il->ri_common.rnh_ifstate, "unit 0, list");
	before(v, units[2].ifl_ifstate, il->ri_common.rnh_ifstate, "unit 2, list");
	before(v, fwd->rnh_ifstate, sv->rsv_common.rnh_ifstate, "forwarding, service");
	before(v, units[1].ifl_ifstate, li->rnh_ifstate, "unit, mirror");
	before(v, units[2].ifl_ifstate, li->rnh_ifstate, "stacked-on unit, mirror");
	// A mirror next hop that names no unit has nothing to wait for.
	EXPECT_GE(index_of(v, loose->rnh_ifstate, 1), 0);
	il->rnh_iflist = nullptr;
	free(list, M_TEMP);
}

// A composite after its members and derived next hops; one whose function
// does not validate its members (3, 4) waits for nothing.
TEST_F(KindDeps, CompositeAfterMembersUnlessItsFunctionSkipsThem)
{
	struct Row {
		uint16_t func;
		bool waits;
	} rows[] = {{1, true}, {3, false}, {4, false}};
	uint32_t next = 90120;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.func);
		rnh_t *comp = nh(RNH_COMPOSITE, next++, sizeof(rnh_t) + sizeof(struct rnh_comp_base));
		rnh_t *mem = numbered(RNH_DISCARD, next++);
		rnh_t *deriv = numbered(RNH_DISCARD, next++);
		uint32_t mem_id = mem->rnh_index, deriv_id = deriv->rnh_index;
		uint16_t func = row.func;
		struct rnh_comp_ids members{&mem_id, 1}, derived{&deriv_id, 1};
		struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(comp);
		b->rnh_comp_func = &func;
		b->comp_nh_list = &members;
		b->comp_deriv_nh_list = &derived;
		void *o = nullptr;
		ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
						  1ULL << RTS_IFSTATE_RNH, 0, 1, 0, 0, "c", 0xffff),
			  0);
		auto *late = (struct ifstate_client *)o;
		struct ifstate *first = rts_rnh_ifstate_depend(late, &comp->rnh_ifstate);
		EXPECT_EQ(first, row.waits ? mem->rnh_ifstate : nullptr);
		if (row.waits) {
			// Once the member is read, the derived next hop is next.
			rts_ifstate_client_close(late);
			std::vector<Seen> v = late_read();
			before(v, mem->rnh_ifstate, comp->rnh_ifstate, "member, composite");
			before(v, deriv->rnh_ifstate, comp->rnh_ifstate, "derived, composite");
		} else {
			rts_ifstate_client_close(late);
		}
		b->comp_nh_list = b->comp_deriv_nh_list = nullptr;
		b->rnh_comp_func = nullptr;
	}
}

// A discard or local next hop marked by its family waits for the unit of
// the route it leads to (with 0x10: that unit's family of the next hop's,
// else the unit); a composite also waits for the filter it names.
TEST_F(KindDeps, MarkedDiscardAfterItsDestinationUnitCompositeAfterItsFilter)
{
	add_units();
	iff_t fam{};
	fam.iff_af = 2;
	fam.iff_ifl = &units[1];
	units[1].ifl_iffs = &fam;
	ASSERT_EQ(rts_iff_ifstate_attach(&units[1], &fam), 0);
	rtentry_t to0{}, to1{};
	to0.rt_ifindex = kUnits[0];
	to1.rt_ifindex = kUnits[1];
	// Units are asked for by a client of units; the family by one that
	// takes families but not units (a family otherwise waits for its unit).
	auto client = [](uint64_t want) {
		void *o = nullptr;
		EXPECT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
						  want | 1ULL << RTS_IFSTATE_RNH, 0, 1, 0, 0, "d", 0xffff),
			  0);
		return (struct ifstate_client *)o;
	};
	struct ifstate_client *of_units = client(1ULL << RTS_IFSTATE_IFL);
	struct ifstate_client *of_fams = client(1ULL << RTS_IFSTATE_IFF);
	struct Row {
		uint8_t type, flags;
		rtentry_t *dest;
		struct ifstate_client *cl;
		struct ifstate *first;
	} rows[] = {
	    {RNH_DISCARD, 0x08, &to0, of_units, units[0].ifl_ifstate},
	    {RNH_LOCAL, 0x10, &to0, of_units, units[0].ifl_ifstate},
	    {RNH_DISCARD, 0x10, &to1, of_fams, fam.iff_ifstate},
	    {RNH_LOCAL, 0x08, &to1, of_units, units[1].ifl_ifstate},
	    {RNH_LOCAL, 0x08, &to1, of_fams, nullptr},
	    {RNH_DISCARD, 0x00, &to0, of_units, nullptr},
	    {RNH_LOCAL, 0x18, nullptr, of_units, nullptr},
	    {RNH_UNICAST, 0x18, &to0, of_units, nullptr},
	};
	uint32_t next = 90300;
	for (const Row &row : rows) {
		SCOPED_TRACE(next);
		rnh_t *n = nh(row.type, next++);
		n->rnh_flags |= row.flags;
		n->rnh_af = 2;
		n->rnh_rt = row.dest;
		EXPECT_EQ(rts_rnh_ifstate_depend(row.cl, &n->rnh_ifstate), row.first);
		n->rnh_rt = nullptr;
	}
	rts_ifstate_client_close(of_units);
	rts_ifstate_client_close(of_fams);
	void *o = nullptr;
	uint64_t want;
	struct ifstate_client *late;
	// The composite's filter.
	read_all();
	const DfwCheckCase *c = nullptr;
	for (unsigned i = 0; i < dfw_check_ncases && c == nullptr; i++)
		if (strcmp(dfw_check_cases[i].name, "cnt_v1") == 0)
			c = &dfw_check_cases[i];
	ASSERT_NE(c, nullptr);
	auto *h = (dfw_program_header *)malloc(c->len, M_IPFW, M_WAITOK | M_ZERO);
	memcpy(h, c->img, c->len);
	std::vector<uint16_t> marks(c->len / 4 + 1);
	ASSERT_EQ(dfw_check_filter(c->len, h, marks.data()), 0);
	ASSERT_EQ(dfw_request(1, 2, 62, h, nullptr, nullptr, nullptr), 0);
	dfw_t *f = dfw_lookup(62);
	ASSERT_NE(f, nullptr);
	rnh_t *comp = nh(RNH_COMPOSITE, next++, sizeof(rnh_t) + sizeof(struct rnh_comp_base));
	uint16_t func = 1, filter = 62;
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(comp);
	b->rnh_comp_func = &func;
	b->comp_filter_idx = &filter;
	o = nullptr;
	want = 1ULL << RTS_IFSTATE_RNH | 1ULL << RTS_DFW_IFSTATE_TYPE;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "e",
					  0xffff),
		  0);
	late = (struct ifstate_client *)o;
	EXPECT_EQ(rts_rnh_ifstate_depend(late, &comp->rnh_ifstate), f->dfw_ifstate);
	func = 3;
	EXPECT_EQ(rts_rnh_ifstate_depend(late, &comp->rnh_ifstate), nullptr)
	    << "function 3 waits for nothing";
	rts_ifstate_client_close(late);
	b->rnh_comp_func = nullptr;
	b->comp_filter_idx = nullptr;
	EXPECT_EQ(dfw_request(3, 2, 62, nullptr, nullptr, nullptr, nullptr), 0);
	rts_iff_ifstate_detach(&fam);
	units[1].ifl_iffs = nullptr;
	read_all();
}

// A multicast composite being switched in follows the indirect next hop
// linked to it; once that indirect leads to the composite itself, the
// composite is its target and waits for nothing (no loop).
TEST_F(KindDeps, SwitchedMulticastCompositeFollowsItsIndirect)
{
	struct Row {
		uint16_t state;
		bool to_self, waits;
	} rows[] = {{MNH_ACTIVATING, false, true},
		    {MNH_DEACTIVATING, false, true},
		    {MNH_ACTIVE, false, true},
		    {MNH_STANDBY, false, false},
		    {MNH_ACTIVATING, true, false}};
	uint32_t next = 90140;
	for (const Row &row : rows) {
		SCOPED_TRACE(next);
		rnh_t *comp = numbered(RNH_COMPOSITE, next++, RNH_MC_COMP_SIZE(0));
		rnh_t *old = numbered(RNH_DISCARD, next++);
		rnh_t *indr = nh(RNH_INDIRECT, next++);
		indr->rnh_subnh_index = row.to_self ? comp->rnh_index : old->rnh_index;
		uint16_t func = RNH_COMP_FUNC_MCAST;
		struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(comp);
		b->rnh_comp_func = &func;
		struct rnh_mc_fields *f = rnh_mc_comp_fields(comp);
		f->mc_state = row.state;
		f->mc_indr_nh = indr;
		std::vector<Seen> v = late_read();
		int ic = index_of(v, comp->rnh_ifstate, 1), ii = index_of(v, indr->rnh_ifstate, 1);
		ASSERT_GE(ic, 0);
		ASSERT_GE(ii, 0);
		if (row.waits)
			EXPECT_LT(ii, ic) << "the composite came before its indirect next hop";
		else if (row.to_self)
			EXPECT_LT(ic, ii) << "the indirect next hop came before its target";
		else
			EXPECT_LT(ic, ii) << "a composite not being switched waited";
		b->rnh_comp_func = nullptr;
		f->mc_indr_nh = nullptr;
	}
}

// Next-hop messages name an indirect next hop's target kind and index and
// a multirt's members (an indirect one over a multirt, its target's), so a
// client can tell what each next hop waits for.
TEST_F(KindDeps, MessagesNameTargetAndMembers)
{
	auto *m = (struct mnh *)numbered(RNH_MULTIRT, 90160, sizeof(struct mnh));
	rnh_t *kids[2] = {nh(RNH_MCHILD, 90161), nh(RNH_MCHILD, 90162)};
	m->mnh_children[0] = kids[0];
	m->mnh_children[1] = kids[1];
	m->mnh_num_children = 2;
	rnh_t *indr = nh(RNH_INDIRECT, 90163, sizeof(struct rnhindr));
	indr->rnh_subnh_index = 90160;
	((struct rnhindr *)indr)->rnhi_nhs = &m->mnh_common;
	rnh_t *lost = nh(RNH_INDIRECT, 90164, sizeof(struct rnhindr));
	lost->rnh_subnh_index = 90199;            // no such next hop
	struct Row {
		rnh_t *nh;
		uint8_t target_type;
		uint32_t target, member0;
	} rows[] = {{indr, RNH_MULTIRT, 90160, 90161},
		    {&m->mnh_common, 0, 0, 90161},
		    {lost, 0, 0, 0}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.nh->rnh_index);
		struct mbuf *chain = nullptr;
		ASSERT_EQ(rts_rnhmput(4, 1, row.nh, 0, &chain), 0);
		const rnh_msg &msg = *mtod(chain, const rnh_msg *);
		EXPECT_EQ(msg.rnhm_target_type, row.target_type);
		EXPECT_EQ(msg.rnhm_target_index.index, row.target);
		EXPECT_EQ(msg.rnhm_members[0].index, row.member0);
		EXPECT_EQ(msg.rnhm_members[1].index, row.member0 != 0 ? 90162u : 0u);
		EXPECT_EQ(msg.rnhm_members[2].index, 0u);
		rtsm_mbuf_free(chain);
	}
	m->mnh_num_children = 0;
}


// An indirect next hop reports its target's type and index, its flags'
// low five bits from the target (bit 0x02 instead with kernel flag 0x40),
// the target's values, and its opaque bytes and the target table's index
// as attachments after the generation.
TEST_F(KindDeps, IndirectMessageTakesItsTargetsFields)
{
	static rtb_t tb;
	tb = {};
	tb.rtb_id = 44;
	auto *t = (struct rnh_table *)numbered(RNH_TABLE, 90170, sizeof(struct rnh_table));
	t->rt_common.rnh_flags = 0x1d;
	t->rt_common.rnh_val1 = 0xabc;
	t->rt_rtb = &tb;
	auto *in = (struct rnhindr *)nh(RNH_INDIRECT, 90171, sizeof(struct rnhindr));
	in->rnhi_common.rnh_flags = 0xe4;
	in->rnhi_common.rnh_subnh_index = 90170;
	static uint8_t op[5] = {1, 2, 3, 4, 5};
	in->rnhi_opaque = op;
	in->rnhi_opaque_len = 5;
	struct mbuf *chain = nullptr;
	ASSERT_EQ(rts_rnhmput(4, 1, &in->rnhi_common, 0, &chain), 0);
	const rnh_msg &r = *mtod(chain, const rnh_msg *);
	EXPECT_EQ(r.rnhm_target_type, RNH_TABLE);
	EXPECT_EQ(r.rnhm_target_index.index, 90170u);
	EXPECT_EQ(r.rnhm_flags, 0xe0 | 0x1d);
	EXPECT_EQ(r.rnhm_word26, 0xabcu);
	ASSERT_EQ(r.rnhm_hdr.rtm_info.count, 3u);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[0]->code, 0x200000cu);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[1]->code, 0x2000001u);
	EXPECT_EQ(r.rnhm_hdr.rtm_info.items[2]->code, 0x2000013u);
	opaque_data od;
	memcpy(&od, r.rnhm_hdr.rtm_info.items[1]->body.raw, sizeof od);
	ASSERT_EQ(od.data.len, 5u);
	EXPECT_EQ(memcmp(od.data.data, op, 5), 0);
	uint16_t tid;
	memcpy(&tid, r.rnhm_hdr.rtm_info.items[2]->body.raw, 2);
	EXPECT_EQ(tid, 44);
	rtsm_mbuf_free(chain);
	in->rnhi_common.rnh_kflags = 0x40;
	chain = nullptr;
	ASSERT_EQ(rts_rnhmput(4, 2, &in->rnhi_common, 0, &chain), 0);
	EXPECT_EQ(mtod(chain, const rnh_msg *)->rnhm_flags, 0xe4 | 0x02);
	rtsm_mbuf_free(chain);
	in->rnhi_opaque = nullptr;
	in->rnhi_opaque_len = 0;
}

// A group next hop after the next hop it forwards to; an indirect next hop
// with an association of event type 3 after what lies below it, as one
// without after its target.
TEST_F(KindDeps, GroupAndAssociatedIndirectAfterWhatTheyLeadTo)
{
	rnh_t *fwd = nh(RNH_DISCARD, 90170);
	auto *mg = (struct in_mgroup_nh *)nh(RNH_MGROUP, 90171, sizeof(struct in_mgroup_nh));
	mg->mg_fwd = fwd;
	rnh_t *target[2] = {numbered(RNH_DISCARD, 90172), numbered(RNH_DISCARD, 90173)};
	rnh_t *indr[2] = {nh(RNH_INDIRECT, 90174),
			  nh(RNH_INDIRECT, 90175, sizeof(struct rnhindr))};
	// The walk below the associated one goes through its forwarding link.
	((struct rnhindr *)indr[1])->rnhi_nhs = target[1];
	struct assoc_event_t *ev = nullptr;
	ASSERT_EQ(assoc_add_event(&indr[1]->rnh_assoc, indr[1], 3, &ev, 0, nullptr), 0);
	for (int i = 0; i < 2; i++) {
		indr[i]->rnh_subnh_index = target[i]->rnh_index;
		rts_rnh_ifstate_change(target[i]);   // queued behind the indirect one
	}
	rts_rnh_ifstate_change(fwd);
	std::vector<Seen> v = late_read();
	before(v, fwd->rnh_ifstate, mg->mg_nh.rnh_ifstate, "forwarding, group");
	before(v, target[0]->rnh_ifstate, indr[0]->rnh_ifstate, "target, indirect");
	before(v, target[1]->rnh_ifstate, indr[1]->rnh_ifstate, "below, associated indirect");
	mg->mg_fwd = nullptr;
	((struct rnhindr *)indr[1])->rnhi_nhs = nullptr;
	assoc_delete_event_all(&indr[1]->rnh_assoc, 0, 7);
}

// A table after the filter it binds, though the filter's record was queued
// later.
TEST_F(RtIfs, TableAfterItsFilter)
{
	read_all();
	const DfwCheckCase *c = nullptr;
	for (unsigned i = 0; i < dfw_check_ncases && c == nullptr; i++)
		if (strcmp(dfw_check_cases[i].name, "cnt_v1") == 0)
			c = &dfw_check_cases[i];
	ASSERT_NE(c, nullptr);
	auto *h = (dfw_program_header *)malloc(c->len, M_IPFW, M_WAITOK | M_ZERO);
	memcpy(h, c->img, c->len);
	std::vector<uint16_t> marks(c->len / 4 + 1);
	ASSERT_EQ(dfw_check_filter(c->len, h, marks.data()), 0);
	ASSERT_EQ(dfw_request(1, 2, 61, h, nullptr, nullptr, nullptr), 0);
	dfw_t *f = dfw_lookup(61);
	ASSERT_NE(f, nullptr);
	ASSERT_NE(f->dfw_ifstate, nullptr);
	rtb_t tb{};
	tb.rtb_af = 2;
	tb.rtb_id = 4001;
	tb.rtb_in_filter = 61;
	ASSERT_EQ(rts_rtb_ifstate_attach(&tb), 0);
	rts_ifstate_chg(f->dfw_ifstate, nullptr, 0);
	read_all();
	void *o = nullptr;
	uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_DFW_IFSTATE_TYPE;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "f",
					  0xffff),
		  0);
	auto *late = (struct ifstate_client *)o;
	EXPECT_EQ(rts_rtb_ifstate_depend(late, &tb.rtb_ifstate), f->dfw_ifstate);
	std::vector<Seen> v = read(late);
	int in = index_of(v, f->dfw_ifstate, 1), it = index_of(v, tb.rtb_ifstate, 1);
	ASSERT_GE(it, 0);
	ASSERT_GE(in, 0);
	EXPECT_LT(in, it);
	EXPECT_EQ(rts_rtb_ifstate_depend(late, &tb.rtb_ifstate), nullptr);
	rts_ifstate_client_close(late);
	rts_rtb_ifstate_detach(&tb);
	EXPECT_EQ(dfw_request(3, 2, 61, nullptr, nullptr, nullptr, nullptr), 0);
	read_all();
}

// What a gone multirt, interface-list or multicast composite next hop
// holds: the info block carries the member indexes from the snapshot; once
// every client has read the delete, the member indexes the multirt left
// held and the list index the list tables held back are free again, while
// an index or list slot someone else has taken stays.
struct NhSnap : KindDeps {
	static uint32_t raw_nh_slot(uint32_t idx)
	{
		return (uint32_t)(uintptr_t)itable32_lookup_including_invalid(rnhtable, idx);
	}
	static void *raw_list_slot(uint16_t tbl, uint16_t idx)
	{
		return itable16_lookup_including_invalid(iflt_index_table(tbl), &idx);
	}
	// Frees a next hop made with nh() now; the client has read its add.
	void free_now(rnh_t *n)
	{
		made.erase(std::find(made.begin(), made.end(), n));
		rnh_ref(n);
		rnh_unref(n);
	}
	static std::vector<uint32_t> info_members(struct ifstate *rec)
	{
		EXPECT_EQ(rts_ifstate_info(rec, nullptr), 308);
		uint8_t b[308];
		EXPECT_EQ(rts_ifstate_info(rec, b), 308);
		uint32_t n;
		memcpy(&n, b + 304, 4);
		std::vector<uint32_t> ids(n);
		memcpy(ids.data(), b + 48, 4 * n);
		return ids;
	}
};

TEST_F(NhSnap, MultirtGivesBackItsMembersAndListAtFree)
{
	struct Row {
		uint8_t af;
		uint32_t uflags;
		uint16_t table;
	} const rows[] = {{2, 0, 0}, {2, MNH_UF_L2, 5}, {28, 0, 2}};
	uint32_t next = 90300;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.table);
		auto *m = (struct mnh *)nh(RNH_MULTIRT, next++, sizeof(struct mnh));
		m->mnh_common.rnh_af = row.af;
		m->mnh_common.rnh_uflags = row.uflags;
		// Members 0 and 1 were freed by the multirt, their indexes held
		// by its marker; member 2 is absent; member 3's index went back
		// and another next hop has it now.
		rnh_t kids[4]{};
		rnh_t other{};
		uint32_t ids[4] = {next, next + 1, 0, next + 2};
		next += 3;
		for (int i = 0; i < 4; i++) {
			kids[i].rnh_index = ids[i];
			m->mnh_children[i] = i == 2 ? nullptr : &kids[i];
		}
		m->mnh_num_children = 4;
		ASSERT_EQ(nhid_insert_idx(&other, ids[3]), 0);
		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(nhid_insert_idx(&kids[i], ids[i]), 0);
			nhid_invalidate_idx(0, ids[i]);
		}
		// The list's index is held back in its table (invalidated).
		struct ifle list{};
		list.ifle_tbl_id = row.table;
		list.ifle_index = 3000;
		m->mnh_iflt = &list;
		ASSERT_EQ(ift_insert(iflt_index_table(row.table), &list, 3000), 0);
		ASSERT_EQ(ift_invalidate(iflt_index_table(row.table), 3000), 0);
		read_all();
		struct ifstate *rec = m->mnh_common.rnh_ifstate;
		free_now(&m->mnh_common);
		EXPECT_EQ(info_members(rec), (std::vector<uint32_t>{ids[0], ids[1], 0, ids[3]}));
		EXPECT_NE(raw_nh_slot(ids[0]), 0u) << "held while a client lacks the delete";
		EXPECT_NE(raw_list_slot(row.table, 3000), nullptr);
		read_all();
		EXPECT_EQ(raw_nh_slot(ids[0]), 0u);
		EXPECT_EQ(raw_nh_slot(ids[1]), 0u);
		EXPECT_EQ(nhid_lookup_idx(ids[3]), &other);
		EXPECT_EQ(raw_list_slot(row.table, 3000), nullptr);
		nhid_remove_idx(ids[3]);
	}
}

TEST_F(NhSnap, InterfaceListGivesBackOnlyAHeldListIndex)
{
	struct Row {
		uint16_t table;
		bool held, released;
	} const rows[] = {{3, true, true}, {1, false, false}, {IFLT_PRIVATE, false, false}};
	uint32_t next = 90320;
	int live = 0;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.table);
		auto *il = (struct rnh_iflt *)nh(RNH_IFLIST, next++, sizeof(struct rnh_iflt));
		struct ifle list{};
		list.ifle_tbl_id = row.table;
		list.ifle_index = 3100;
		il->rnh_iflist = &list;
		ift *t = iflt_index_table(row.table < IFLT_TABLES ? row.table : 1);
		if (row.held) {
			ASSERT_EQ(ift_insert(t, &list, 3100), 0);
			ASSERT_EQ(ift_invalidate(t, 3100), 0);
		} else
			ASSERT_EQ(ift_insert(t, &live, 3100), 0);  // another list has it
		read_all();
		struct ifstate *rec = il->ri_common.rnh_ifstate;
		free_now(&il->ri_common);
		EXPECT_EQ(rts_ifstate_info(rec, nullptr), 48);
		uint16_t idx = 3100;
		EXPECT_NE(itable16_lookup_including_invalid(t, &idx), nullptr);
		read_all();
		void *slot = itable16_lookup_including_invalid(t, &idx);
		if (row.released)
			EXPECT_EQ(slot, nullptr);
		else
			EXPECT_EQ(slot, &live);
		ift_remove(t, 3100);
	}
}

TEST_F(NhSnap, MulticastCompositeKeepsACopyOfItsMembers)
{
	struct Row {
		uint16_t func;
		uint32_t nmembers;
	} const rows[] = {{RNH_COMP_FUNC_MCAST, 3}, {RNH_COMP_FUNC_MCAST, 0}, {1, 2}};
	uint32_t next = 90340;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.func);
		rnh_t *comp = nh(RNH_COMPOSITE, next++, RNH_MC_COMP_SIZE(0));
		uint16_t func = row.func;
		std::vector<uint32_t> ids;
		for (uint32_t i = 0; i < row.nmembers; i++)
			ids.push_back(next++);
		struct rnh_comp_ids members{ids.data(), (uint32_t)ids.size()};
		struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(comp);
		b->rnh_comp_func = &func;
		b->comp_nh_list = &members;
		read_all();
		struct ifstate *rec = comp->rnh_ifstate;
		std::vector<uint32_t> want = row.func == RNH_COMP_FUNC_MCAST ? ids
									      : std::vector<uint32_t>{};
		EXPECT_EQ(info_members(rec), want) << "live";
		free_now(comp);
		// The composite and its list are gone: only the copy is read.
		ids.assign(ids.size(), 0xdeadbeef);
		EXPECT_EQ(info_members(rec).size(), want.size()) << "deleted";
		if (!want.empty()) {
			std::vector<uint32_t> got = info_members(rec);
			EXPECT_EQ(got[0], next - row.nmembers);
		}
		read_all();
	}
}

// A next hop's delete names its subtype and an indirect's target kind as
// its add did, though the next hop is gone when the delete is built: a
// flood's subtype, a composite's own, an indirect's target composite's.
TEST_F(NhSnap, DeleteNamesSubtypeAndTargetKind)
{
	uint16_t func = 1;
	auto *comp = numbered(RNH_COMPOSITE, 90360, RNH_MC_COMP_SIZE(0));
	rnh_comp_get_variable_loc_start(comp)->rnh_comp_func = &func;
	rnh_comp_get_variable_loc_start(comp)->rnh_comp_subtype = 7;
	numbered(RNH_TABLE, 90361, sizeof(struct rnh_table));
	auto *fl = (struct rnh_flood *)nh(RNH_FLOOD, 90362, sizeof(struct rnh_flood));
	fl->flood_type = 3;
	struct Row {
		const char *what;
		rnh_t *gone;
		uint8_t subtype, target;
	} const rows[] = {
	    {"flood", &fl->rf_common, 3, 0},
	    {"indirect over a composite", nh(RNH_INDIRECT, 90363, sizeof(struct rnhindr)), 7,
	     RNH_COMPOSITE},
	    {"indirect over a table", nh(RNH_INDIRECT, 90364, sizeof(struct rnhindr)), 0,
	     RNH_TABLE},
	    {"unicast", nh(RNH_UNICAST, 90365), 0, 0},
	    {"composite", comp, 7, 0},
	};
	rows[1].gone->rnh_subnh_index = 90360;
	rows[2].gone->rnh_subnh_index = 90361;
	read_all();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		struct ifstate *rec = row.gone->rnh_ifstate;
		ASSERT_NE(rec, nullptr);
		bool composite = row.gone->rnh_type == RNH_COMPOSITE;
		free_now(row.gone);
		struct mbuf *chain = nullptr;
		const struct rnh_snapshot *snap = rts_rnh_ifstate_snapshot(rec);
		ASSERT_EQ(composite ? rts_rnh_comp_delmput(snap, &chain) : rts_rnhdelmput(snap, &chain),
			  0);
		if (composite) {
			EXPECT_EQ(mtod(chain, const rnhc_msg *)->rnhc_byte12, row.subtype);
		} else {
			const rnh_msg &m = *mtod(chain, const rnh_msg *);
			EXPECT_EQ(m.rnhm_subtype, row.subtype);
			EXPECT_EQ(m.rnhm_target_type, row.target);
		}
		rtsm_mbuf_free(chain);
		read_all();
	}
}

// A next hop's info block gives the words its snapshot keeps alike while
// the next hop lives and after it is gone.
TEST_F(NhSnap, InfoOfALiveNextHopMatchesItsSnapshot)
{
	rnh_t *n = nh(RNH_UNICAST, 90375);
	n->rnh_rptd_type = 7;
	n->rnh_af = 2;
	n->rnh_flags |= 0x20;
	n->rnh_kflags = 0x100;
	n->rnh_val1 = 0x11223344;
	n->rnh_pfe = 3;
	n->rnh_uflags = 0x55667788;
	read_all();
	struct ifstate *rec = n->rnh_ifstate;
	uint8_t live[48], gone[48];
	ASSERT_EQ(rts_ifstate_info(rec, live), 48);
	free_now(n);
	ASSERT_EQ(rts_ifstate_info(rec, gone), 48);
	struct Field {
		int at, width;
		uint32_t want;
	} const fields[] = {{0, 1, RNH_UNICAST}, {1, 1, 7},         {2, 1, 2},
			    {4, 4, 0x100},       {8, 4, 90375},     {24, 4, 0x11223344},
			    {36, 1, 3},          {44, 4, 0x55667788}};
	for (const Field &f : fields) {
		SCOPED_TRACE(f.at);
		uint32_t a = 0, b = 0;
		memcpy(&a, live + f.at, f.width);
		memcpy(&b, gone + f.at, f.width);
		EXPECT_EQ(a, f.want);
		EXPECT_EQ(b, f.want);
	}
	EXPECT_EQ(live[3], gone[3]);
	read_all();
}

// A next hop's platform token goes back with its index, only once every
// client has read the delete; a failing platform does not keep the index.
TEST_F(NhSnap, PlatformTokenGoesWithTheRecord)
{
	static std::vector<std::pair<uint32_t, uint32_t>> calls;
	static int answer;
	calls.clear();
	struct wek_props_t *p = wek->wek_props;
	auto *saved = p->token_destroy;
	p->token_destroy = [](uint32_t *token, uint32_t index) {
		calls.push_back({*token, index});
		return answer;
	};
	struct Row {
		uint32_t token;
		int answer;
	} const rows[] = {{0x5151, 0}, {0x5252, 5}, {0, 0}};
	uint32_t next = 90370;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.token);
		calls.clear();
		answer = row.answer;
		uint32_t index = next++;
		rnh_t *n = nh(RNH_UNICAST, index);
		ASSERT_EQ(nhid_insert_idx(n, index), 0);
		n->rnh_hw_id = row.token;
		read_all();
		free_now(n);
		EXPECT_TRUE(calls.empty()) << "a client still lacks the delete";
		read_all();
		if (row.token != 0) {
			ASSERT_EQ(calls.size(), 1u);
			EXPECT_EQ(calls[0].first, row.token);
			EXPECT_EQ(calls[0].second, index);
		} else {
			EXPECT_TRUE(calls.empty());
		}
		EXPECT_EQ(itable32_lookup_including_invalid(rnhtable, index), nullptr);
	}
	p->token_destroy = saved;
}

// A next hop's forwarding engine set for the first time is a change its
// clients hear; setting it again, or to 0, is none.
TEST_F(RtIfs, FirstForwardingEngineIsAChange)
{
	rnh_t *n = OwnNh::make(90020);
	read_all();
	struct Row {
		uint8_t pfe;
		bool heard;
	} const rows[] = {{0, false}, {3, true}, {4, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.pfe);
		ASSERT_EQ(rnh_set_pfe(n, &row.pfe), 0);
		std::vector<Seen> v = read_all();
		EXPECT_EQ(index_of(v, n->rnh_ifstate, 2) >= 0, row.heard);
	}
	EXPECT_EQ(n->rnh_pfe, 3);
	EXPECT_EQ(rnh_set_pfe(n, nullptr), EINVAL);
	EXPECT_EQ(rnh_set_pfe(nullptr, &n->rnh_pfe), EINVAL);
	rnh_ref(n);
	rnh_unref(n);
	read_all();
}

// A change for one client type reaches only that type; next hops flagged
// 0x8 are no concern of type 1, those flagged 0x40 none of type 2. The
// test's client is of type 1.
TEST_F(RtIfs, ChangeForOneClientType)
{
	rnh_t *n = OwnNh::make(90030);
	rtb_t tb{};
	tb.rtb_af = 2;
	tb.rtb_id = 4002;
	ASSERT_EQ(rts_rtb_ifstate_attach(&tb), 0);
	read_all();
	struct Row {
		uint8_t flags;
		int type;
		bool nh_heard, table_heard;
	} const rows[] = {{0, 1, true, true},   {0x8, 1, false, true}, {0x40, 1, true, true},
			  {0, 0, false, false}, {0x40, 2, false, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << (int)row.flags << " type " << row.type);
		n->rnh_flags = (uint8_t)(RNHF_REFCNT | row.flags);
		ASSERT_EQ(rts_rnh_ifstate_change_for_type(n, row.type), 0);
		ASSERT_EQ(rts_rtb_ifstate_change_for_type(&tb, row.type), 0);
		std::vector<Seen> v = read_all();
		EXPECT_EQ(index_of(v, n->rnh_ifstate, 2) >= 0, row.nh_heard);
		EXPECT_EQ(index_of(v, tb.rtb_ifstate, 2) >= 0, row.table_heard);
	}
	n->rnh_flags = RNHF_REFCNT;
	EXPECT_EQ(rts_rnh_ifstate_change_for_type(n, 32), EINVAL);
	EXPECT_EQ(rts_rtb_ifstate_change_for_type(&tb, -1), EINVAL);
	// The table's snapshot needs the info block's room.
	EXPECT_EQ(rts_rtb_del_ident_init(&tb, 275), EINVAL);
	EXPECT_EQ(rts_rtb_del_ident_init(&tb, 276), 0);
	rts_rtb_ifstate_detach(&tb);
	EXPECT_EQ(rts_rtb_del_ident_init(&tb, 276), ENOENT);
	rnh_ref(n);
	rnh_unref(n);
	read_all();
}

// A change for one client type or a set of them reaches client type 1
// only for a route replicated to it (flag 0x100).
TEST_F(RtIfs, RouteChangeForTypesKeepsTypeOneToItsRoutes)
{
	read_all();
	Daemon d0;
	struct ifstate_client *c0 = d0.cl;
	read(c0);
	uint8_t key[4] = {10, 120, 0, 0};
	rtentry_t *rt = rt_alloc(16, key, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	ASSERT_EQ(rtb_rt_add(t, rt), 0);
	EXPECT_EQ(rts_rt_ifstate_change_for_type(rt, 0), ENOENT);
	EXPECT_EQ(rts_rt_ifstate_change_for_typemask(rt, 3), ENOENT);
	{
		rnhfix::State::Serving s(2, 1);
		rts_rt_ifstate_attach(rt, 2);
	}
	struct ifstate *rec = rt->rt_ifstate;
	read(c0);
	read_all();
	struct Row {
		const char *what;
		bool type1;
		bool by_mask;
		uint32_t arg;
		bool heard0, heard1;
	} const rows[] = {
	    {"type 1, replicated to it", true, false, 1, false, true},
	    {"type 1, not replicated to it", false, false, 1, false, false},
	    {"type 0", true, false, 0, true, false},
	    {"mask 3, replicated to type 1", true, true, 3, true, true},
	    {"mask 3, not replicated to type 1", false, true, 3, true, false},
	    {"mask 2, not replicated to type 1", false, true, 2, false, false},
	    {"mask 1", true, true, 1, true, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rt->rt_flags = r.type1 ? (rt->rt_flags | RTF_IFS_TYPE1) : (rt->rt_flags & ~RTF_IFS_TYPE1);
		int e = r.by_mask ? rts_rt_ifstate_change_for_typemask(rt, r.arg)
				  : rts_rt_ifstate_change_for_type(rt, (int)r.arg);
		EXPECT_EQ(e, 0);
		EXPECT_EQ(index_of(read(c0), rec, 2) >= 0, r.heard0);
		EXPECT_EQ(index_of(read(cl), rec, 2) >= 0, r.heard1);
	}
	rt->rt_flags |= RTF_IFS_TYPE1;
	rnhfix::State::Serving s(2, 3);
	rt_delete(t, rt);
	read(c0);
}

// A next hop's member reference handed over waits for the owner's change.
TEST_F(RtIfs, MemberReleaseWaitsForTheOwnersChange)
{
	rnh_t *owner = OwnNh::make(90010);
	rnh_t *member = OwnNh::make(90011);
	rnh_ref(member);
	read_all();
	int freed = OwnNh::freed;
	rts_rnh_ifstate_change(owner);
	ASSERT_EQ(rnh_delay_unref(owner, member), 0);
	EXPECT_EQ(OwnNh::freed, freed) << "freed before the client read the owner's change";
	std::vector<Seen> v = read_all();
	EXPECT_EQ(OwnNh::freed, freed + 1);
	EXPECT_GE(index_of(v, owner->rnh_ifstate, 2), 0);
	// Without a record to wait on the reference goes at once.
	rnh_t loose{};
	loose.rnh_type = RNH_DISCARD;
	rnh_t *m2 = OwnNh::make(90012);
	rnh_ref(m2);
	EXPECT_EQ(rnh_delay_unref(&loose, m2), 0);
	EXPECT_EQ(OwnNh::freed, freed + 2);
	rnh_ref(owner);
	rnh_unref(owner);
	read_all();
}

// Resolve entries: one per index and prefix, the clients OR-ed together;
// refusals leave the list as it was; the next hop's delete frees them.
TEST_F(RtIfs, ResolveAndReplaceEntries)
{
	Daemon d0;
	rnh_t *nh = OwnNh::make(90020);
	rnh_ref(nh);
	struct ifstate *rec = nh->rnh_ifstate;
	uint32_t known = t->rtb_discard_nh->rnh_index, other = t->rtb_reject_nh->rnh_index;
	uint8_t k1[4] = {10, 9, 0, 0}, k2[4] = {10, 9, 1, 0};
	rtentry_t *r1 = rt_alloc(16, k1, RTT_USER, 0, 0, nullptr, nullptr);
	rtentry_t *r2 = rt_alloc(24, k2, RTT_USER, 0, 0, nullptr, nullptr);
	struct Row {
		rtentry_t *rt;
		uint32_t index;
		struct ifstate_client *c;
		int want;
	} const rows[] = {
	    {r1, 0, cl, EINVAL},          {r1, 4000000, cl, EINVAL}, {r1, known, cl, 0},
	    {r1, known, d0.cl, 0},        {r2, known, cl, 0},        {r1, other, nullptr, 0},
	};
	for (const Row &r : rows)
		EXPECT_EQ(rts_rnh_resolve_ifstate_attach(r.rt, nh, r.index, r.c), r.want);
	int entries = 0, both = 0;
	for (struct rts_rnh_resolve *e = rts_rnh_resolve_list(rec); e != nullptr; e = e->rr_next) {
		entries++;
		if (e->rr_index == known && e->rr_plen == 16)
			both = ifs_map_test(&e->rr_clients, RTS_IFSTATE_RNH, cl->rts_ifcl_num) &&
			       ifs_map_test(&e->rr_clients, RTS_IFSTATE_RNH, d0.cl->rts_ifcl_num);
	}
	EXPECT_EQ(entries, 3);
	EXPECT_TRUE(both) << "the second client was not added to the entry";
	// Replace entries: refusals, the same index kept, another one replacing it.
	EXPECT_EQ(rts_rnh_replace_ifstate_attach(nh, 0), EINVAL);
	EXPECT_EQ(rts_rnh_replace_entry(rec), nullptr);
	EXPECT_EQ(rts_rnh_replace_ifstate_attach(nh, known), 0);
	struct rts_rnh_replace *first = rts_rnh_replace_entry(rec);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(rts_rnh_replace_ifstate_attach(nh, known), 0);
	EXPECT_EQ(rts_rnh_replace_entry(rec), first);
	EXPECT_EQ(rts_rnh_replace_ifstate_attach(nh, other), 0);
	ASSERT_NE(rts_rnh_replace_entry(rec), nullptr);
	EXPECT_EQ(rts_rnh_replace_entry(rec)->rp_index, other);
	rt_free(r1);
	rt_free(r2);
	read(d0.cl);
	read_all();      // both clients know the next hop: its record waits for them
	rnh_unref(nh);   // detach frees the resolve entries, the record the rest
	EXPECT_EQ(rts_rnh_resolve_list(rec), nullptr);
	read_all();
	read(d0.cl);
}

// The platform hears a client's acknowledgement of a live next hop only.
TEST_F(RtIfs, AcknowledgementHooks)
{
	static rnh_t *acked;
	acked = nullptr;
	struct hw_token_procs procs{};
	procs.ack = [](rnh_t *nh) { acked = nh; };
	rnh_t *nh = OwnNh::make(90030);
	rts_rnh_ifstate_process_ack(nh->rnh_ifstate);   // no platform hooks
	hw_token_procs = &procs;
	rts_rnh_ifstate_process_ack(nh->rnh_ifstate);
	EXPECT_EQ(acked, nh);
	struct ifstate *rec = nh->rnh_ifstate;
	acked = nullptr;
	read_all();
	rnh_ref(nh);
	rnh_unref(nh);   // gone: only the record is left until the client reads it
	rts_rnh_ifstate_process_ack(rec);
	EXPECT_EQ(acked, nullptr);
	hw_token_procs = nullptr;
	read_all();
	// A deleted route that waits for a known writer's acknowledgement
	// clears its entry; the stub's answer is counted.
	rtentry_t *rt;
	{
		rnhfix::State::Serving s(2, 1);
		rt = add(41, 16, OwnNh::make(90041));
	}
	ASSERT_NE(rt, nullptr);
	rt->rt_ifstate->rts_ifs_ackmem = 1;
	rt->rt_ifstate->rts_ifs_pid = 77;
	uint32_t cleared = ku_ack_stats;
	{
		rnhfix::State::Serving s(2, 3);
		rt_delete(t, rt);
	}
	EXPECT_EQ(ku_ack_stats, cleared + 1);
	read_all();
	EXPECT_EQ(ackmem_update(nullptr), nullptr);
	struct ackmem_entry e = {7};
	EXPECT_EQ(ackmem_update(&e), &e);
	EXPECT_EQ(e.ae_pending, 0u);
}

// Random next-hop and route operations with clients reading at random
// rates: a client never reads a route before the next hop it uses and its
// table, and never reads a next hop's delete while a route it knows still
// uses that next hop. ASan checks that nothing reads a freed object.
TEST_F(RtIfs, ModelOfRandomOperations)
{
	read_all();
	struct View {
		void *owner = nullptr;
		struct ifstate_client *cl = nullptr;
		std::set<struct ifstate *> known;            // adds read, deletes not yet
		std::map<struct ifstate *, uint32_t> routes; // route record -> next-hop index
		std::map<struct ifstate *, uint32_t> nh_index;
	};
	View views[3];
	for (View &v : views) {
		uint64_t want = 1ULL << RTS_IFSTATE_RTB | 1ULL << RTS_IFSTATE_RT |
				1ULL << RTS_IFSTATE_RNH;
		ASSERT_EQ(rts_ifstate_client_open(&v.owner, ifstest::kModelClientType, want, 0, 1, 0,
						  0, "m", 0xffff),
			  0);
		v.cl = (struct ifstate_client *)v.owner;
	}
	int bad = 0;
	auto read_some = [&](View &v, int n) {
		for (int i = 0; i < n; i++) {
			struct ifstate *r = rts_ifstate_get_next(v.cl);
			if (r == nullptr)
				return;
			int op = rts_ifsops_to_op(r->rts_ifs_ops, v.cl, r->rts_ifs_type);
			int type = r->rts_ifs_type;
			if (type == RTS_IFSTATE_RT && op != 3 && r->rts_ifs_ptr != nullptr) {
				auto *rt = (rtentry_t *)((char *)r->rts_ifs_ptr -
							 offsetof(rtentry_t, rt_ifstate));
				bad += !v.known.count(rt->rt_nh->rnh_ifstate);
				bad += !v.known.count(t->rtb_ifstate);
				v.routes[r] = rt->rt_nh->rnh_index;
			} else if (type == RTS_IFSTATE_RT && op == 3) {
				v.routes.erase(r);
			} else if (type == RTS_IFSTATE_RNH && op == 3) {
				uint32_t idx = v.nh_index[r];
				for (auto &e : v.routes)
					bad += e.second == idx;
			} else if (type == RTS_IFSTATE_RNH && r->rts_ifs_ptr != nullptr) {
				auto *nh = (rnh_t *)((char *)r->rts_ifs_ptr - offsetof(rnh_t, rnh_ifstate));
				v.nh_index[r] = nh->rnh_index;
			}
			if (op == 3) {
				v.known.erase(r);
				v.nh_index.erase(r);
			} else {
				v.known.insert(r);
			}
			rts_ifstate_dispose(r, v.cl);
		}
	};
	uint32_t seed = 77, next_index = 91000;
	auto rnd = [&](uint32_t n) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 16) % n;
	};
	std::vector<rnh_t *> pool;                 // next hops the test holds a reference to
	rtentry_t *slots[12] = {};
	int freed0 = OwnNh::freed, made = 0;
	for (int step = 0; step < 3000; step++) {
		uint32_t act = rnd(11);
		int slot = (int)rnd(12);
		uint8_t key[4] = {10, 150, (uint8_t)slot, 0};
		if (act < 2 && pool.size() < 8) {
			rnh_t *nh = OwnNh::make(next_index++);
			rnh_ref(nh);
			pool.push_back(nh);
			made++;
		} else if (act == 2 && !pool.empty()) {
			size_t i = rnd((uint32_t)pool.size());
			rnh_t *nh = pool[i];
			pool.erase(pool.begin() + (long)i);
			rnh_unref(nh);
		} else if (act < 6 && !pool.empty()) {
			rnh_t *nh = pool[rnd((uint32_t)pool.size())];
			rnhfix::State::Serving sv(2, slots[slot] ? 2 : 1);
			if (slots[slot] == nullptr) {
				slots[slot] = rt_add(t, 24, key, 0, RTT_USER, 0, 0, nh, nullptr);
			} else if (slots[slot]->rt_nh != nh) {
				rtentry_t *nw = rt_change(t, slots[slot], nh);
				ASSERT_NE(nw, nullptr);
				rt_free(slots[slot]);
				slots[slot] = nw;
			}
		} else if (act == 7 && !pool.empty()) {
			// Its record moves behind the routes that use it.
			rts_rnh_ifstate_change(pool[rnd((uint32_t)pool.size())]);
		} else if (act == 6 && slots[slot] != nullptr) {
			rnhfix::State::Serving sv(2, 3);
			rt_delete(t, slots[slot]);
			slots[slot] = nullptr;
		} else {
			View &v = views[rnd(3)];
			read_some(v, (int)rnd(6));
		}
	}
	EXPECT_EQ(bad, 0);
	for (rtentry_t *&rt : slots)
		if (rt != nullptr) {
			rnhfix::State::Serving sv(2, 3);
			rt_delete(t, rt);
			rt = nullptr;
		}
	for (rnh_t *nh : pool)
		rnh_unref(nh);
	for (View &v : views) {
		read_some(v, 1 << 20);
		rts_ifstate_client_close(v.cl);
	}
	EXPECT_EQ(bad, 0);
	EXPECT_EQ(OwnNh::freed - freed0, made) << "a next hop outlived every reference";
	read_all();
}


// Interface objects and what they are ordered behind: a late client reads
// the parent first though the parent was queued again after the object.
struct IfDeps : RtIfs {
	static constexpr uint64_t kIfTypes = 1ULL << RTS_IFSTATE_IFD | 1ULL << RTS_IFSTATE_IFL |
					     1ULL << RTS_IFSTATE_IFF | 1ULL << RTS_IFSTATE_IFA;
	struct ifstate_client *late = nullptr;
	void TearDown() override
	{
		if (late != nullptr)
			rts_ifstate_client_close(late);
		RtIfs::TearDown();
	}
	// A new client that replays what exists; it stays open when kept.
	std::vector<Seen> replay(uint64_t want, bool keep = false)
	{
		read_all();
		close_late();
		void *o = nullptr;
		EXPECT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType, want, 0, 1, 0, 0, "p",
						  0xffff),
			  0);
		late = (struct ifstate_client *)o;
		std::vector<Seen> v = read(late);
		if (!keep)
			close_late();
		return v;
	}
	void close_late()
	{
		if (late != nullptr)
			rts_ifstate_client_close(late);
		late = nullptr;
	}
	// With every add read by the kept client: the object's change queued,
	// then its parent's; true when the client reads the parent's first
	// (a parent of any operation), false when the object's comes first (a
	// parent of adds only).
	bool waits_on_change(struct ifstate *obj, struct ifstate *parent)
	{
		read(late);
		rts_ifstate_chg(obj, nullptr, obj->rts_ifs_type == RTS_IFSTATE_IFD ? 0x2 : 0);
		rts_ifstate_chg(parent, nullptr, parent->rts_ifs_type == RTS_IFSTATE_IFD ? 0x2 : 0);
		std::vector<Seen> v = read(late);
		int io = index_of(v, obj, 2), ip = index_of(v, parent, 2);
		EXPECT_GE(io, 0);
		EXPECT_GE(ip, 0);
		return ip < io;
	}
	// A filter program of the checker's cases, stored under id.
	static dfw_t *filter(uint32_t id)
	{
		const DfwCheckCase *c = nullptr;
		for (unsigned i = 0; i < dfw_check_ncases && c == nullptr; i++)
			if (strcmp(dfw_check_cases[i].name, "cnt_v1") == 0)
				c = &dfw_check_cases[i];
		EXPECT_NE(c, nullptr);
		if (c == nullptr)
			return nullptr;
		auto *h = (dfw_program_header *)malloc(c->len, M_IPFW, M_WAITOK | M_ZERO);
		memcpy(h, c->img, c->len);
		std::vector<uint16_t> marks(c->len / 4 + 1);
		EXPECT_EQ(dfw_check_filter(c->len, h, marks.data()), 0);
		EXPECT_EQ(dfw_request(1, 2, id, h, nullptr, nullptr, nullptr), 0);
		dfw_t *f = dfw_lookup(id);
		EXPECT_NE(f, nullptr);
		return f;
	}
	// A unit with room past its fixed part (tunnel data, stack entries).
	static ifl_t *big_unit()
	{
		void *m = malloc(IFL_FIXED_SIZE + 512, M_TEMP, M_WAITOK | M_ZERO);
		return new (m) ifl_t{};
	}
};

// The filters a device's or unit's bind list names, and those a family's
// binding array names by the kinds that are filters, go before the
// object's add; other kinds of a family's array are no filters.
TEST_F(IfDeps, BoundFiltersBeforeTheObject)
{
	struct Row {
		const char *what;
		int obj;       // 0 device, 1 unit, 2 family
		uint8_t kind;  // family binding kind
		bool after;
	} const rows[] = {
	    {"device bind list", 0, 0, true}, {"unit bind list", 1, 0, true},
	    {"family kind 1", 2, 1, true},    {"family kind 3", 2, 3, true},
	    {"family kind 6", 2, 6, true},    {"family kind 8", 2, 8, true},
	    {"family kind 10", 2, 10, true},  {"family kind 129", 2, 129, true},
	    {"family kind 131", 2, 131, true}, {"family kind 7", 2, 7, false},
	    {"family kind 13", 2, 13, false}, {"family kind 4", 2, 4, false},
	    {"family kind 132", 2, 132, false}, {"family kind 0", 2, 0, false},
	    {"family kind 128", 2, 128, false},
	};
	// Filter 1: the lowest id a filter takes.
	const uint32_t fid = 1;
	uint32_t idx = 7600;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		dfw_t *f = filter(fid);
		ASSERT_NE(f, nullptr);
		ASSERT_NE(f->dfw_ifstate, nullptr);
		ifd_t d{};
		strcpy(d.ifd_name, "ge-0/0/9");
		ifl_t l{};
		l.ifl_dev = &d;
		l.ifl_index = idx++;
		iff_t fam{};
		fam.iff_ifl = &l;
		fam.iff_af = 2;
		l.ifl_iffs = &fam;
		// Each list names a filter that does not exist first.
		dfw_bind b[2] = {};
		b[0].dfwb_val1 = b[1].dfwb_val1 = 1;
		b[0].dfwb_val2 = 99;
		b[1].dfwb_val2 = fid;
		dfw_apply_holder h{b, 2};
		uint8_t arr[20] = {};
		uint16_t two = 2;
		memcpy(arr, &two, 2);
		arr[4] = 1;
		uint32_t none = 99;
		memcpy(arr + 8, &none, 4);
		arr[12] = r.kind;
		memcpy(arr + 16, &fid, 4);
		if (r.obj == 0)
			d.ifd_apply_info = &h;
		else if (r.obj == 1)
			l.ifl_apply_info = &h;
		else
			fam.iff_filters = arr;
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &l), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(&l, &fam), 0);
		rts_ifstate_chg(f->dfw_ifstate, nullptr, 0);
		struct ifstate *obj = r.obj == 0 ? d.ifd_ifstate
				      : r.obj == 1 ? l.ifl_ifstate
						   : fam.iff_ifstate;
		std::vector<Seen> v = replay(kIfTypes | 1ULL << RTS_DFW_IFSTATE_TYPE, true);
		int iflt = index_of(v, f->dfw_ifstate, 1), io = index_of(v, obj, 1);
		ASSERT_GE(iflt, 0);
		ASSERT_GE(io, 0);
		EXPECT_EQ(iflt < io, r.after);
		EXPECT_FALSE(waits_on_change(obj, f->dfw_ifstate)) << "a filter's change";
		close_late();
		d.ifd_apply_info = nullptr;
		l.ifl_apply_info = nullptr;
		fam.iff_filters = nullptr;
		rts_iff_ifstate_detach(&fam);
		rts_ifl_ifstate_detach(&l, -1, 0);
		rts_ifd_ifstate_detach(&d);
		EXPECT_EQ(dfw_request(3, 2, fid, nullptr, nullptr, nullptr, nullptr), 0);
		read_all();
	}
}

// An unnumbered family comes after the family it borrows from and the
// donor's address; the same family without the unnumbered flag does not
// wait for them.
TEST_F(IfDeps, UnnumberedFamilyAfterItsDonor)
{
	ASSERT_NE(iftable[0], nullptr);
	ASSERT_NE(iftable[2], nullptr);
	for (bool unnumbered : {true, false}) {
		SCOPED_TRACE(unnumbered);
		ifd_t d{};
		strcpy(d.ifd_name, "ge-0/0/10");
		ifl_t du{}, bu{};
		du.ifl_dev = bu.ifl_dev = &d;
		du.ifl_index = 7701;
		bu.ifl_index = 7702;
		du.ifl_subunit = 1;
		bu.ifl_subunit = 2;
		iff_t donor{}, borrower{};
		donor.iff_ifl = &du;
		donor.iff_af = borrower.iff_af = 2;
		borrower.iff_ifl = &bu;
		du.ifl_iffs = &donor;
		bu.ifl_iffs = &borrower;
		ifa_t a{};
		a.ifa_iff = &donor;
		donor.iff_ifas = donor.iff_primary_ifa = &a;
		struct iff_unnum un{};
		un.iff_un_donor_idx = du.ifl_index;
		borrower.iff_unnum = &un;
		if (unnumbered)
			borrower.iff_flags |= IFF_F_UNNUMBERED;
		ASSERT_EQ(itable32_insert(iftable[2], &donor, du.ifl_index), 0);
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &du), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &bu), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(&du, &donor), 0);
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(&bu, &borrower), 0);
		rts_ifstate_chg(donor.iff_ifstate, nullptr, 0);
		rts_ifstate_chg(a.ifa_ifstate, nullptr, 0);
		std::vector<Seen> v = replay(kIfTypes, true);
		int idf = index_of(v, donor.iff_ifstate, 1), ib = index_of(v, borrower.iff_ifstate, 1);
		ASSERT_GE(idf, 0);
		ASSERT_GE(ib, 0);
		EXPECT_EQ(idf < ib, unnumbered) << "the donor family";
		EXPECT_EQ(waits_on_change(borrower.iff_ifstate, donor.iff_ifstate), unnumbered)
		    << "the donor family's change";
		EXPECT_EQ(waits_on_change(borrower.iff_ifstate, a.ifa_ifstate), unnumbered)
		    << "the donor address's change";
		close_late();
		// The donor's address, queued again, goes first as well.
		rts_ifstate_chg(a.ifa_ifstate, nullptr, 0);
		v = replay(kIfTypes);
		int ia = index_of(v, a.ifa_ifstate, 1);
		ib = index_of(v, borrower.iff_ifstate, 1);
		ASSERT_GE(ia, 0);
		ASSERT_GE(ib, 0);
		EXPECT_EQ(ia < ib, unnumbered) << "the donor's address";
		itable32_remove(iftable[2], du.ifl_index);
		rts_iff_ifstate_detach(&borrower);
		rts_ifa_ifstate_detach(&a);
		rts_iff_ifstate_detach(&donor);
		rts_ifl_ifstate_detach(&bu, -1, 0);
		rts_ifl_ifstate_detach(&du, -1, 0);
		rts_ifd_ifstate_detach(&d);
		read_all();
	}
}

// Unnumbered families whose donor cannot be had are given without
// waiting: no borrower record, a family number past the tables, a donor
// unit without that family, the family itself named as donor, a donor
// without an address.
TEST_F(IfDeps, UnnumberedFamilyWithoutAUsableDonor)
{
	struct Row {
		const char *what;
		bool record;
		uint8_t af;
		bool donor_family, self, address;
	} const rows[] = {
	    {"no borrower record", false, 2, true, false, true},
	    {"family 76", true, 76, true, false, true},
	    {"donor unit without the family", true, 2, false, false, true},
	    {"itself as donor", true, 2, true, true, true},
	    {"donor without an address", true, 2, true, false, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifd_t d{};
		strcpy(d.ifd_name, "ge-0/0/15");
		ifl_t du{}, bu{};
		du.ifl_dev = bu.ifl_dev = &d;
		du.ifl_index = 7961;
		bu.ifl_index = 7962;
		du.ifl_subunit = 1;
		bu.ifl_subunit = 2;
		iff_t donor{}, borrower{};
		donor.iff_ifl = &du;
		donor.iff_af = 2;
		borrower.iff_af = r.af;
		borrower.iff_ifl = &bu;
		du.ifl_iffs = &donor;
		bu.ifl_iffs = &borrower;
		ifa_t a{};
		a.ifa_iff = &donor;
		if (r.address)
			donor.iff_ifas = donor.iff_primary_ifa = &a;
		struct iff_unnum un{};
		un.iff_un_donor_idx = r.self ? bu.ifl_index : du.ifl_index;
		if (r.record)
			borrower.iff_unnum = &un;
		borrower.iff_flags |= IFF_F_UNNUMBERED;
		if (r.donor_family)
			ASSERT_EQ(itable32_insert(iftable[2], &donor, du.ifl_index), 0);
		if (r.self)
			ASSERT_EQ(itable32_insert(iftable[2], &borrower, bu.ifl_index), 0);
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &du), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &bu), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(&du, &donor), 0);
		ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(&bu, &borrower), 0);
		rts_ifstate_chg(donor.iff_ifstate, nullptr, 0);
		rts_ifstate_chg(a.ifa_ifstate, nullptr, 0);
		std::vector<Seen> v = replay(kIfTypes, true);
		int idf = index_of(v, donor.iff_ifstate, 1), ib = index_of(v, borrower.iff_ifstate, 1);
		ASSERT_GE(ib, 0);
		// The donor family is still first where it exists, and its
		// changes too when it has no address to wait for.
		bool usable = r.record && r.af == 2 && r.donor_family && !r.self;
		if (usable)
			EXPECT_LT(idf, ib);
		else
			EXPECT_LT(ib, idf);
		EXPECT_EQ(waits_on_change(borrower.iff_ifstate, donor.iff_ifstate), usable);
		close_late();
		if (r.donor_family)
			itable32_remove(iftable[2], du.ifl_index);
		if (r.self)
			itable32_remove(iftable[2], bu.ifl_index);
		rts_iff_ifstate_detach(&borrower);
		rts_ifa_ifstate_detach(&a);
		rts_iff_ifstate_detach(&donor);
		rts_ifl_ifstate_detach(&bu, -1, 0);
		rts_ifl_ifstate_detach(&du, -1, 0);
		rts_ifd_ifstate_detach(&d);
		read_all();
	}
}

// A tunnel unit comes after the route towards its far end (not when the
// tunnel is marked looped) and after the unit that owns the tunnel.
TEST_F(IfDeps, TunnelUnitAfterItsRouteAndOwner)
{
	struct Row {
		const char *what;
		uint8_t type, encaps, down;
		bool after_route, after_owner;
	} const rows[] = {
	    {"type 51", 51, 0, 0, true, true},
	    {"type 6, encapsulation 20, down", 6, 20, IFTUN_DOWN, true, true},
	    {"type 6, encapsulation 20, looped", 6, 20, IFTUN_LOOPED, false, true},
	    {"type 6 without a tunnel encapsulation", 6, 0, 0, false, false},
	};
	uint8_t b1 = 60;
	uint32_t idx = 7800;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		rnh_t *nh = OwnNh::make(90600 + b1);
		rtentry_t *rt = nullptr;
		{
			rnhfix::State::Serving s(2, 1);
			rt = add(b1++, 24, nh);
		}
		ASSERT_NE(rt, nullptr);
		ASSERT_NE(rt->rt_ifstate, nullptr);
		ifd_t d{};
		strcpy(d.ifd_name, "gr-0/0/0");
		ifl_t owner{};
		owner.ifl_dev = &d;
		owner.ifl_index = idx++;
		ifl_t *u = big_unit();
		u->ifl_dev = &d;
		u->ifl_index = idx++;
		u->ifl_subunit = 1;
		u->ifl_type = r.type;
		u->ifl_encaps = r.encaps;
		auto *ext = (struct if_tunnel_ext *)((uint8_t *)u + IFL_FIXED_SIZE);
		struct iftd dest {};
		dest.iftd_rd.rd_rt = rt;
		ext->te_tunnel.ift_dest = &dest;
		ext->te_tunnel.ift_ifl = &owner;
		ext->te_down = r.down;
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, &owner), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, u), 0);
		rts_ifstate_chg(rt->rt_ifstate, nullptr, 0);
		rts_ifstate_chg(owner.ifl_ifstate, nullptr, 0);
		std::vector<Seen> v = replay(kIfTypes | 1ULL << RTS_IFSTATE_RT | 1ULL << RTS_IFSTATE_RTB |
						 1ULL << RTS_IFSTATE_RNH,
					     true);
		int ir = index_of(v, rt->rt_ifstate, 1), io = index_of(v, owner.ifl_ifstate, 1),
		    iu = index_of(v, u->ifl_ifstate, 1);
		ASSERT_GE(ir, 0);
		ASSERT_GE(io, 0);
		ASSERT_GE(iu, 0);
		EXPECT_EQ(ir < iu, r.after_route) << "the route";
		EXPECT_EQ(io < iu, r.after_owner) << "the owner";
		read_all();
		EXPECT_FALSE(waits_on_change(u->ifl_ifstate, rt->rt_ifstate)) << "the route's change";
		EXPECT_EQ(waits_on_change(u->ifl_ifstate, owner.ifl_ifstate), r.after_owner)
		    << "the owner's change";
		close_late();
		rts_ifl_ifstate_detach(u, -1, 0);
		rts_ifl_ifstate_detach(&owner, -1, 0);
		rts_ifd_ifstate_detach(&d);
		read_all();
		free(u, M_TEMP);
		{
			rnhfix::State::Serving s(2, 3);
			rt_delete(t, rt);
		}
		read_all();
	}
}

// A stacked unit comes after the unit below it and that unit's device;
// units of types 51, 64 and 73 on a device of type 39 after their
// aggregate's unit.
TEST_F(IfDeps, StackedAndAggregateMemberUnits)
{
	ASSERT_NE(iftable[0], nullptr);
	struct Row {
		const char *what;
		bool stacked;
		uint16_t dev_type;
		uint8_t type;
		bool after_below;
	} const rows[] = {
	    {"stacked", true, 0, 0, true},
	    {"type 64 on device type 39", false, 39, 64, true},
	    {"type 51 on device type 39", false, 39, 51, true},
	    {"type 73 on device type 39", false, 39, 73, true},
	    {"type 52 on device type 39", false, 39, 52, false},
	    {"type 64 on device type 38", false, 38, 64, false},
	    {"type 64 on device type 39, no unit below", false, 39, 64, false},
	};
	uint32_t idx = 7900;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		ifd_t low{}, top{};
		strcpy(low.ifd_name, "ae0");
		strcpy(top.ifd_name, "ge-0/0/11");
		top.ifd_media.ifm_type = r.dev_type;
		ifl_t *below = big_unit(), *u = big_unit();
		below->ifl_dev = &low;
		below->ifl_index = idx++;
		u->ifl_dev = &top;
		u->ifl_index = idx++;
		u->ifl_type = r.type;
		u->ifl_uifl_index = strstr(r.what, "no unit below") ? 0 : below->ifl_index;
		// The aggregate's unit carries the bundle's stack entry.
		ASSERT_EQ(ifl_stack_init(below, IFL_FIXED_SIZE), 0);
		ASSERT_EQ(ifl_stack_add_entry(below, IFL_STACK_LEVEL_AGG, 8), 0);
		if (r.stacked)
			ASSERT_EQ(ifl_stack_init(u, IFL_FIXED_SIZE), 0);
		ASSERT_EQ(itable32_insert(iftable[0], below, below->ifl_index), 0);
		ASSERT_EQ(rts_ifd_ifstate_attach(&low), 0);
		ASSERT_EQ(rts_ifd_ifstate_attach(&top), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&low, below), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&top, u), 0);
		rts_ifstate_chg(below->ifl_ifstate, nullptr, 0);
		rts_ifstate_chg(low.ifd_ifstate, nullptr, 0);
		std::vector<Seen> v = replay(kIfTypes, true);
		int ib = index_of(v, below->ifl_ifstate, 1), il = index_of(v, low.ifd_ifstate, 1),
		    iu = index_of(v, u->ifl_ifstate, 1);
		ASSERT_GE(ib, 0);
		ASSERT_GE(il, 0);
		ASSERT_GE(iu, 0);
		EXPECT_EQ(ib < iu, r.after_below) << "the unit below";
		if (r.stacked)
			EXPECT_LT(il, iu) << "the device below";
		EXPECT_EQ(waits_on_change(u->ifl_ifstate, below->ifl_ifstate), r.after_below)
		    << "the change of the unit below";
		close_late();
		itable32_remove(iftable[0], below->ifl_index);
		rts_ifl_ifstate_detach(u, -1, 0);
		rts_ifl_ifstate_detach(below, -1, 0);
		rts_ifd_ifstate_detach(&top);
		rts_ifd_ifstate_detach(&low);
		read_all();
		free(u, M_TEMP);
		free(below, M_TEMP);
	}
}


// A unit that names itself as the unit below it (a stacked one, or one of
// encapsulation 28) waits for nothing of its own: it is given, no panic.
TEST_F(IfDeps, UnitStackedOnItselfIsGiven)
{
	ASSERT_NE(iftable[0], nullptr);
	for (uint8_t encaps : {0, 28}) {
		SCOPED_TRACE((int)encaps);
		ifd_t d{};
		strcpy(d.ifd_name, "ge-0/0/16");
		ifl_t *u = big_unit();
		u->ifl_dev = &d;
		u->ifl_index = 7971;
		u->ifl_uifl_index = u->ifl_index;
		u->ifl_encaps = encaps;
		ASSERT_EQ(ifl_stack_init(u, IFL_FIXED_SIZE), 0);
		ASSERT_EQ(itable32_insert(iftable[0], u, u->ifl_index), 0);
		iff_t f{};
		f.iff_ifl = u;
		f.iff_af = 2;
		u->ifl_iffs = &f;
		ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
		ASSERT_EQ(rts_ifl_ifstate_attach(&d, u), 0);
		ASSERT_EQ(rts_iff_ifstate_attach(u, &f), 0);
		std::vector<Seen> v = replay(kIfTypes);
		EXPECT_GE(index_of(v, u->ifl_ifstate, 1), 0);
		EXPECT_LT(index_of(v, u->ifl_ifstate, 1), index_of(v, f.iff_ifstate, 1));
		itable32_remove(iftable[0], u->ifl_index);
		rts_iff_ifstate_detach(&f);
		rts_ifl_ifstate_detach(u, -1, 0);
		rts_ifd_ifstate_detach(&d);
		read_all();
		free(u, M_TEMP);
	}
}

// A module's sub-structure request under a device, unit, family or circuit
// record is queued there and completed once no client has it pending; it
// goes with the record's delete. Addresses and paths take none.
std::vector<std::pair<struct ifstate_subs *, int>> if_subs_done;
void if_subs_fn(struct ifstate_subs *n, int op, int rec_deleted)
{
	if_subs_done.push_back({n, op * 10 + rec_deleted});
}

TEST_F(IfDeps, SubStructureRequestsUnderInterfaceRecords)
{
	read_all();
	// A client of every interface kind that has not yet read the adds.
	void *o = nullptr;
	ASSERT_EQ(rts_ifstate_client_open(&o, ifstest::kModelClientType,
					  kIfTypes | 1ULL << RTS_IFSTATE_IFVC |
					      1ULL << RTS_IFSTATE_IFVP,
					  0, 0, 0, 0, "s", 0xffff),
		  0);
	late = (struct ifstate_client *)o;
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	ifa_t a{};
	ifvc_t c{};
	ifvp_t p{};
	strcpy(d.ifd_name, "ge-0/0/12");
	l.ifl_dev = &d;
	l.ifl_index = 7950;
	f.iff_ifl = &l;
	l.ifl_iffs = &f;
	a.ifa_iff = &f;
	c.ifvc_ifl = &l;
	p.ifvp_dev = &d;
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	ASSERT_EQ(rts_ifl_ifstate_attach(&d, &l), 0);
	ASSERT_EQ(rts_iff_ifstate_attach(&l, &f), 0);
	ASSERT_EQ(rts_ifa_ifstate_attach(&a), 0);
	ASSERT_EQ(rts_ifvc_ifstate_attach(&c), 0);
	ASSERT_EQ(rts_ifvp_ifstate_attach(&p), 0);
	struct Row {
		const char *kind;
		struct ifstate *rec;
		bool takes;
	} const rows[] = {
	    {"device", d.ifd_ifstate, true},   {"unit", l.ifl_ifstate, true},
	    {"family", f.iff_ifstate, true},   {"circuit", c.ifvc_ifstate, true},
	    {"address", a.ifa_ifstate, false}, {"path", p.ifvp_ifstate, false},
	};
	std::vector<struct ifstate_subs *> nodes;
	if_subs_done.clear();
	for (const Row &r : rows) {
		SCOPED_TRACE(r.kind);
		ASSERT_NE(r.rec, nullptr);
		EXPECT_EQ(rts_ifstate_takes_subs(r.rec) != 0, r.takes);
		auto *n = (struct ifstate_subs *)malloc(sizeof(struct ifstate_subs), M_IFSTATE,
							 M_WAITOK | M_ZERO);
		n->ifss_present = 1;
		n->rts_subs_op_done = if_subs_fn;
		nodes.push_back(n);
		EXPECT_EQ(rts_ifstate_substruct_request(r.rec, n, 1), 0);
	}
	EXPECT_TRUE(if_subs_done.empty()) << "the client has the adds still to read";
	read(late);
	std::vector<std::pair<struct ifstate_subs *, int>> want;
	for (size_t i = 0; i < 4; i++)
		want.push_back({nodes[i], 10});
	std::sort(if_subs_done.begin(), if_subs_done.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(if_subs_done, want);
	// The nodes stay under their records until the records' deletes.
	if_subs_done.clear();
	rts_ifvp_ifstate_detach(&p);
	rts_ifvc_ifstate_detach(&c);
	rts_ifa_ifstate_detach(&a);
	rts_iff_ifstate_detach(&f);
	rts_ifl_ifstate_detach(&l, -1, 0);
	rts_ifd_ifstate_detach(&d);
	read(late);
	read_all();
	want.clear();
	for (size_t i = 0; i < 4; i++)
		want.push_back({nodes[i], 11});
	std::sort(if_subs_done.begin(), if_subs_done.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(if_subs_done, want) << "the nodes go with their records";
	// The library frees the nodes it took; those of addresses and paths
	// were never taken.
	const uint8_t untaken[] = {RTS_IFSTATE_IFA, RTS_IFSTATE_IFVP};
	for (int i = 0; i < 2; i++) {
		for (ifs_client_map &m : nodes[4 + i]->ifss_ops)
			ifs_map_free(&m, untaken[i]);
		free(nodes[4 + i], M_IFSTATE);
	}
}

// A device's mastership state is kept with its record and carried in its
// info block after the identity words; the record's own sender id and
// scope flags stay as they were.
TEST_F(IfDeps, DeviceMastershipStateKeptWithItsRecord)
{
	read_all();
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/13");
	d.ifd_kflags = IFD_KF_PRIVATE;
	EXPECT_EQ(rts_ifd_mstate_ifstate_change(&d, 3, 0x1234), ENOENT);
	ASSERT_EQ(rts_ifd_ifstate_attach(&d), 0);
	struct ifstate *rec = d.ifd_ifstate;
	uint16_t flags = rec->rts_ifs_flags;
	uint8_t rtsid = rec->rts_ifs_rtsid;
	ASSERT_TRUE(flags & RTS_IFSTATE_PRIVATE);
	struct Row {
		uint8_t state;
		uint16_t value;
	} const rows[] = {{3, 0x1234}, {0xfe, 0xffff}, {0, 0}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.state);
		ASSERT_EQ(rts_ifd_mstate_ifstate_change(&d, r.state, r.value), 0);
		uint8_t b[72];
		ASSERT_EQ(rts_ifstate_info(rec, b), 72);
		EXPECT_EQ(b[20], r.state);
		EXPECT_EQ(b[22] | b[23] << 8, r.value);
		EXPECT_EQ(rec->rts_ifs_flags, flags) << "the record's flags were overwritten";
		EXPECT_EQ(rec->rts_ifs_rtsid, rtsid) << "the record's sender id was overwritten";
	}
	rts_ifd_ifstate_detach(&d);
	read_all();
}

// On a product limited to 63 clients the fix-up turns the per-client
// bitmap pair of every interface record into one inline word. Run in a
// child, as the fix-up cannot be undone.
void if_maps_fixed_up(IfDeps *t)
{
	ifd_t d{};
	ifl_t l{};
	iff_t f{};
	ifa_t a{};
	ifvc_t c{};
	ifvp_t p{};
	strcpy(d.ifd_name, "ge-0/0/14");
	l.ifl_dev = &d;
	f.iff_ifl = &l;
	l.ifl_iffs = &f;
	a.ifa_iff = &f;
	c.ifvc_ifl = &l;
	p.ifvp_dev = &d;
	bool ok = rts_ifd_ifstate_attach(&d) == 0 && rts_ifl_ifstate_attach(&d, &l) == 0 &&
		  rts_iff_ifstate_attach(&l, &f) == 0 && rts_ifa_ifstate_attach(&a) == 0 &&
		  rts_ifvc_ifstate_attach(&c) == 0 && rts_ifvp_ifstate_attach(&p) == 0;
	struct ifstate *recs[] = {d.ifd_ifstate, l.ifl_ifstate, f.iff_ifstate,
				  a.ifa_ifstate, c.ifvc_ifstate, p.ifvp_ifstate};
	ifs_client_map *maps[6] = {};
	for (int i = 0; i < 6 && ok; i++) {
		const struct ifstate_methods *m =
		    rts_ifstate_registry[recs[i]->rts_ifs_type].ire_methods;
		maps[i] = m->get_handle != nullptr
			      ? (ifs_client_map *)m->get_handle(recs[i], IFS_HANDLE_MAP)
			      : nullptr;
		ok = maps[i] != nullptr && maps[i]->icm_words != nullptr;
	}
	t->read_all();
	rts_ifstate_client_close(t->cl);
	t->cl = nullptr;
	rts_ifstate_fixup(63, 48);
	for (int i = 0; i < 6 && ok; i++)
		ok = maps[i]->icm_bits == 0 && ifs_type_inline(recs[i]->rts_ifs_type);
	rts_ifvp_ifstate_detach(&p);
	rts_ifvc_ifstate_detach(&c);
	rts_ifa_ifstate_detach(&a);
	rts_iff_ifstate_detach(&f);
	rts_ifl_ifstate_detach(&l, -1, 0);
	rts_ifd_ifstate_detach(&d);
	_exit(ok ? 0 : 1);
}

TEST_F(IfDeps, PerClientMapsFollowTheFixUp)
{
	read_all();
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_EXIT(if_maps_fixed_up(this), ::testing::ExitedWithCode(0), "");
}

} // namespace
