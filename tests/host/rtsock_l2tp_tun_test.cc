// L2TP tunnels, sessions and LNS sessions through the type-56 handler on
// IPv4's default table: replies against the independent encoder, the
// shared tunnel route and its list next hop, the request refusals, the
// session state hook, the replication order and delete identities.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_time.h"
#include "ifstate_fixture.h"
#include "l2tp_msg_ref.h"
#include "net/if/if_attach.h"
#include "net/if/if_local.h"
#include "net/if/if_var.h"
#include "net/if/ifl_idx_mgr.h"
#include "net/lookup/itable32.h"
#include "net/nexthop/rnh_list.h"
#include "net/route/route.h"
#include "netrtsock/feature/rtsock_feature.h"
#include "netrtsock/feature/rtsock_l2tp.h"
#include "rnh_fixture.h"
#include "rtsock_fixture.h"

namespace {

// The empty TestBody makes the next-hop fixture a concrete class, so L2tpTun can hold one as a
// plain member and drive its start and TearDown by hand instead of through gtest.
struct Routes : rnhfix::State {
	void TestBody() override {}
};

// Held in host order. req() swaps them to network order on the way out, and LnsSessions compares
// the unit's stored addresses with these values unswapped.
const uint32_t A1 = 0xc0000201, A2 = 0xc6336407;   // 192.0.2.1, 198.51.100.7
const uint16_t P1 = 1701, P2 = 1702;

// Global because the session state hook is a plain function pointer and cannot carry a test
// object. SetUp empties it, so calls logged by one test do not reach the next.
std::vector<std::pair<ifl_t *, int>> states;
// Logs the unit and the new state in call order, then reports success. SessionStateHook installs
// it partway through its test.
int record_state(struct ifl *ifl, int state)
{
	states.push_back({ifl, state});
	return 0;
}

// Fixture for tests that build a request with req() or session(), adjust it through hdr() or
// cut(), and pass it to send(). The unit, family, procs and next hop are linked by bare pointers,
// so TearDown takes the links apart before the members go.
class L2tpTun : public rtstest::RtsTest {
protected:
	Routes routes;
	std::unique_ptr<ifd_t> dev;
	ifl_t *unit = nullptr;
	// Zeroed, so iff_table_id is 0 and names the same table as t0. One refusal test moves it to
	// 4321 and back.
	iff_t fam{};
	struct iff_procs procs{};
	rnh_t *svc = nullptr;
	struct socket *so_ = nullptr;
	rtb_t *t0 = nullptr;

	void SetUp() override
	{
		// The route and next-hop state starts before the socket fixture, and TearDown ends the two
		// in the opposite order.
		routes.start(false, true);
		RtsTest::SetUp();
		ifstest::start_library();
		// The registry outlives a single test, so a second registration is skipped when the
		// methods are already there.
		if (rts_ifstate_registry[L2TP_IFS_GLOBAL].ire_methods == nullptr)
			rts_l2tp_ifstate_init(nullptr);
		so_ = rts();
		t0 = rt_table_get(2, 0);
		ASSERT_NE(nullptr, t0);
		// The services card's device, its unit 0 and IPv4 family with the
		// services next hop a card module would set.
		dev = std::make_unique<ifd_t>();
		strlcpy(dev->ifd_name, "sp-1/0/0", sizeof dev->ifd_name);
		dev->ifd_media.ifm_slot = IFM_SLOT_NONE;
		ASSERT_EQ(0, ifd_attach(dev.get()));
		// Zeroed, with 128 bytes of room past the fixed part. It must be released with free()
		// under the same M_IFLOGICAL type.
		unit = (ifl_t *)malloc(IFL_FIXED_SIZE + 128, M_IFLOGICAL, M_WAITOK | M_ZERO);
		ASSERT_EQ(0, ifl_attach(dev.get(), unit, IFL_PFE_ID_DERIVE, 1));
		// A tunnel add needs this slot to be filled: with a null one it answers ENOENT. Adds
		// succeed although the function itself returns EOPNOTSUPP, so its answer does not matter
		// to these tests.
		procs.nhrequest = [](void *, struct iff *, int, uint32_t, uint32_t, struct sockaddr *,
				     uint32_t, uint32_t, uint8_t, void *, void *,
				     struct rnh **) { return EOPNOTSUPP; };
		fam.iff_af = 2;
		fam.iff_ifl = unit;
		fam.iff_procs = &procs;
		svc = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
		ASSERT_NE(nullptr, svc);
		svc->rnh_type = RNH_UNICAST;
		svc->rnh_flags = RNHF_REFCNT;
		svc->rnh_iff = &fam;
		// The fixture's own reference, given back in TearDown, so svc outlives the tunnel routes
		// that point at it.
		rnh_ref(svc);
		fam.iff_services_nh = svc;
		// The key is the index the unit has after ifl_attach, so this insert has to follow the
		// attach.
		ASSERT_EQ(0, itable32_insert(iftable[2], &fam, unit->ifl_index));
		states.clear();
	}
	void TearDown() override
	{
		// Tunnels and sessions go first, while the unit, its family and the services next hop they
		// refer to still exist.
		l2tp_clear();
		// The hook is global. Left set, it would break the part of SessionStateHook that expects
		// to start without one.
		services_set_l2tp_session_state_func = nullptr;
		// This must come before the unit is detached and freed, because the key is read from the
		// unit itself.
		itable32_remove(iftable[2], unit->ifl_index);
		ifl_detach(unit, 0, 0);
		free(unit, M_IFLOGICAL);
		ifd_detach(dev.get());
		rnh_unref(svc);
		RtsTest::TearDown();
		routes.TearDown();
	}

	// A request: the 80 bytes, then the addresses in network order and a
	// name, the length field made the byte count.
	std::vector<uint8_t> req(int sub, int op, uint16_t tun, uint32_t a1 = A1, uint32_t a2 = A2,
				 const char *name = nullptr, const void *cfg = nullptr,
				 uint32_t cfglen = 0)
	{
		// 112 bytes are the 80-byte header and two 16-byte address slots, at 80 and 96.
		std::vector<uint8_t> b(112, 0);
		l2tp_msg m;
		memset(&m, 0, sizeof m);
		m.l2tpm_hdr.rtm_version = L2TP_MSG_VERSION;
		m.l2tpm_hdr.rtm_type = L2TP_MSG_TYPE;
		// Operations used in these tests: 1 adds, 2 changes, 3 deletes, 4 gets, and 5 gets the
		// next session after the given id.
		m.l2tpm_hdr.rtm_op = (uint8_t)op;
		m.l2tpm_hdr.rtm_hdrlen = L2TP_HDRLEN;
		m.l2tpm_hdr.rtm_seq = 9;
		// The subtype picks the object: 1 a tunnel, 2 a session, 3 a group, 4 the global object, 6
		// an LNS session.
		m.l2tpm_hdr.rtm_subtype = (uint8_t)sub;
		m.l2tpm_af = 2;
		m.l2tpm_pic = 3;
		m.l2tpm_tun_grp_id = 5;
		m.l2tpm_tun_id = tun;
		m.l2tpm_cfg_len = cfglen;
		// The message carries the blob's address as a 32-bit number, so the buffer has to sit at
		// an address that fits in 32 bits.
		m.l2tpm_cfg_ptr = (uint32_t)(uintptr_t)cfg;
		m.l2tpm_ifname_present = name != nullptr;
		memcpy(b.data(), &m, 80);
		const uint32_t a[2] = {a1, a2};
		const uint16_t p[2] = {P1, P2};
		for (int i = 0; i < 2; i++) {
			// Each slot holds the length 16, family 2, the port at offset 2 and the address at
			// offset 4; the last 8 bytes stay 0. Port 1701 is 0x06a5 and goes out as the bytes 06
			// a5.
			uint8_t *s = b.data() + 80 + 16 * i;
			s[0] = 16;
			s[1] = 2;
			uint16_t np = __builtin_bswap16(p[i]);
			uint32_t na = __builtin_bswap32(a[i]);
			memcpy(s + 2, &np, 2);
			memcpy(s + 4, &na, 4);
		}
		// The name goes in with its terminator, right after the addresses: "sp-1/0/0" adds 9 bytes
		// and makes the message 121 long.
		if (name != nullptr)
			b.insert(b.end(), name, name + strlen(name) + 1);
		set_len(b);
		return b;
	}
	// Writes the byte count into the length word at offset 8. Call it again after any change of
	// size, or the header and the buffer disagree.
	static void set_len(std::vector<uint8_t> &b)
	{
		uint32_t l = (uint32_t)b.size();
		memcpy(b.data() + 8, &l, 4);
	}
	// A view into the vector's own bytes for editing fields in place. Resizing the vector can move
	// them, so take the pointer anew afterwards.
	static l2tp_msg *hdr(std::vector<uint8_t> &b) { return (l2tp_msg *)b.data(); }
	// Works on a copy, so the caller's request keeps its size. A cut to 80 gives the address-free
	// form used for global and group requests; cuts to 90, 95 or 100 end inside an address slot.
	static std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n)
	{
		b.resize(n);
		set_len(b);
		return b;
	}

	// Runs one request through the handler and returns its answer: 0 for done, -1 when a reply
	// message was produced, otherwise an errno value. The bytes of a reply are copied to got
	// before the reply is freed.
	int send(std::vector<uint8_t> b, std::string *got = nullptr)
	{
		struct mbuf mb;
		memset(&mb, 0, sizeof(mb));
		// The mbuf borrows the vector's bytes. The vector is a by-value parameter, so they live
		// until send() returns.
		mb.m_data = (caddr_t)b.data();
		mb.m_len = (int)b.size();
		mb.m_flags = M_PKTHDR;
		mb.m_pkthdr.len = (int)b.size();
		struct mbuf *reply = nullptr;
		int r = rts_l2tpmproc(&mb, &reply, (routecb_t *)so_->so_pcb);
		// Whatever the answer, the handler has to leave no current routing socket behind.
		EXPECT_EQ(nullptr, current_rtcb);
		if (reply != nullptr) {
			if (got != nullptr)
				*got = std::string(mtod(reply, const char *), (size_t)reply->m_len);
			m_freem(reply);
		}
		return r;
	}
	// Adds the global object and then the group under it, both as bare 80-byte headers. If the
	// first fails, its error is returned and the group is not tried.
	int add_parents()
	{
		int e = send(cut(req(4, 1, 0), 80));
		return e != 0 ? e : send(cut(req(3, 1, 0), 80));
	}
	int add_tunnel(uint16_t tun, uint32_t a1 = A1, const void *cfg = nullptr, uint32_t len = 0)
	{
		return send(req(1, 1, tun, a1, A2, "sp-1/0/0", cfg, len));
	}
	// Builds a session request for a tunnel whose first address is A1. An ifl of 0 means the
	// session has no unit.
	std::vector<uint8_t> session(int op, uint16_t sess, uint32_t ifl, uint16_t tun = 0x1234,
				     const void *cfg = nullptr, uint32_t len = 0)
	{
		std::vector<uint8_t> b = req(2, op, tun, A1, A2, nullptr, cfg, len);
		hdr(b)->l2tpm_sess_id = sess;
		hdr(b)->l2tpm_ifl_idx = ifl;
		return b;
	}
	// Looks the route up by the independent encoder's key, which stands for the addresses A1 and
	// A2. A tunnel with another first address has a route this does not find.
	rtentry_t *tunnel_route()
	{
		return rtb_rn_ops(t0)->rn_find(t0, 88, l2tp_ref_tunnel_key, 0xa7, unit->ifl_index, 8, 0);
	}
	// A tunnel is identified by its id together with its first address, inside the group 5 under 3
	// that req() fills in. A missing group also gives null.
	struct l2tp_tunnel *tunnel(uint16_t id, uint32_t a1 = A1)
	{
		struct l2tp_tun_group *g = l2tp_get_tunnel_group_node_from_idx(3, 5);
		return g != nullptr ? l2tp_get_tunnel_node_from_key(g->l2tp_tun_cfg_root, id, a1)
				    : nullptr;
	}
};

// Each reply as the independent encoder lays it out; the blobs go back to
// the daemon's buffer.
TEST_F(L2tpTun, RepliesAgainstReference)
{
	ASSERT_EQ(0, add_parents());
	// The two blobs differ in length and content, so a reply that delivered the wrong one would
	// show.
	uint8_t tblob[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, sblob[3] = {7, 7, 7};
	ASSERT_EQ(0, add_tunnel(0x1234, A1, tblob, 10));
	ASSERT_EQ(0, send(session(1, 0x77, 0, 0x1234, sblob, 3)));
	for (unsigned i = 0; i < l2tp_ref_ncases; i++) {
		const L2tpRefCase &c = l2tp_ref_cases[i];
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> q(c.req, c.req + c.req_len);
		// The 0xee fill marks the bytes the handler must leave alone: the first byte after the
		// blob is checked below.
		std::vector<uint8_t> out(64, 0xee);
		// The buffer's address differs from run to run, so it is patched into the request and into
		// the expected reply, at offset 48 in both.
		uint32_t ptr = (uint32_t)(uintptr_t)out.data();
		memcpy(q.data() + 48, &ptr, 4);
		std::string want((const char *)c.reply, c.reply_len);
		memcpy(&want[48], &ptr, 4);
		std::string got;
		ASSERT_EQ(-1, send(q, &got));
		EXPECT_EQ(want, got);
		// Byte 23 is the subtype, and 2 means a session.
		bool ses = c.req[23] == 2;
		EXPECT_EQ(0, memcmp(out.data(), ses ? sblob : tblob, ses ? 3 : 10));
		EXPECT_EQ(0xee, out[ses ? 3 : 10]) << "no more than the blob";
	}
}

// Tunnels with one key share a route through the services and local next
// hops; the route goes with the last of them.
TEST_F(L2tpTun, TunnelsShareOneRoute)
{
	ASSERT_EQ(0, add_parents());
	ASSERT_EQ(0, add_tunnel(1));
	rtentry_t *rt = tunnel_route();
	ASSERT_NE(nullptr, rt);
	EXPECT_EQ(RTT_IF, rt->rt_type);
	EXPECT_EQ(0x800u, rt->rt_flags & 0x800);
	// The route's private data holds a pointer back to the route and the number of tunnels using
	// it. Over this test that count goes 1, 2, stays 2 for the tunnel with another address, and
	// falls to 1 after the first delete.
	auto *priv = (struct l2tp_rt_priv *)rt->rt_data;
	ASSERT_NE(nullptr, priv);
	EXPECT_EQ(rt, priv->lp_rt);
	EXPECT_EQ(8, priv->lp_tag);
	EXPECT_EQ(1, priv->lp_refcnt);
	ASSERT_EQ(RNH_UNILIST, rt->rt_nh->rnh_type);
	auto *l = (struct rnh_list *)rt->rt_nh;
	ASSERT_EQ(2, l->rnhl_nhops);
	// The order in the list is part of the check: the services next hop first, the table's local
	// next hop second.
	EXPECT_EQ(svc, l->rnhl_members[0].rm_nh);
	EXPECT_EQ(t0->rtb_local_nh, l->rnhl_members[1].rm_nh);
	EXPECT_EQ(rt, tunnel(1)->l2tp_tun_rt);
	// Another tunnel id, same addresses and port: the same route.
	ASSERT_EQ(0, add_tunnel(2));
	EXPECT_EQ(rt, tunnel_route());
	EXPECT_EQ(2, priv->lp_refcnt);
	// Another first address: its own route.
	ASSERT_EQ(0, add_tunnel(1, 0x0a000001));
	// The id 1 is taken already, yet this add succeeds because the first address is part of the
	// key.
	EXPECT_NE(nullptr, tunnel(1, 0x0a000001));
	EXPECT_EQ(2, priv->lp_refcnt);
	ASSERT_EQ(0, send(req(1, 3, 1)));
	EXPECT_EQ(rt, tunnel_route());
	EXPECT_EQ(1, priv->lp_refcnt);
	ASSERT_EQ(0, send(req(1, 3, 2)));
	// The shared route is gone although the tunnel at 0x0a000001 is still there, since that one
	// holds a route of its own.
	EXPECT_EQ(nullptr, tunnel_route());
	EXPECT_EQ(nullptr, tunnel(2));
	ASSERT_EQ(0, send(req(1, 3, 1, 0x0a000001)));
	EXPECT_EQ(0, l2tp_get_tunnel_group_node_from_idx(3, 5)->l2tp_tun_group_ntunnels);
}

// Without the services next hop a tunnel is refused and installs nothing.
TEST_F(L2tpTun, NoServicesNextHopNoTunnel)
{
	ASSERT_EQ(0, add_parents());
	fam.iff_services_nh = nullptr;
	EXPECT_EQ(ENOENT, add_tunnel(1));
	EXPECT_EQ(nullptr, tunnel(1));
	EXPECT_EQ(nullptr, tunnel_route());
	// The same add now succeeds, so the refused one left no half-made tunnel that would answer
	// EEXIST.
	fam.iff_services_nh = svc;
	EXPECT_EQ(0, add_tunnel(1));
}

// Each part the tunnel's route is built from, missing, refuses the tunnel
// with 2 and installs nothing: the family entry of the services unit, its
// table, its next-hop request slot, its services next hop, the table's
// local next hop.
TEST_F(L2tpTun, EveryMissingRoutePartRefusesTheTunnel)
{
	ASSERT_EQ(0, add_parents());
	// The local next hop and the request slot are saved before the rows run, so that give can put
	// back exactly what take removed.
	rnh_t *local = t0->rtb_local_nh;
	auto *nhreq = procs.nhrequest;
	// Each row removes one part and restores it. Table id 4321 is a number with no table behind
	// it.
	struct Row {
		const char *what;
		std::function<void()> take, give;
	} rows[] = {
	    {"no family entry", [&] { itable32_remove(iftable[2], unit->ifl_index); },
	     [&] { ASSERT_EQ(0, itable32_insert(iftable[2], &fam, unit->ifl_index)); }},
	    {"no table", [&] { fam.iff_table_id = 4321; }, [&] { fam.iff_table_id = 0; }},
	    {"no next-hop request slot", [&] { procs.nhrequest = nullptr; },
	     [&] { procs.nhrequest = nhreq; }},
	    {"no services next hop", [&] { fam.iff_services_nh = nullptr; },
	     [&] { fam.iff_services_nh = svc; }},
	    {"no local next hop", [&] { t0->rtb_local_nh = nullptr; },
	     [&] { t0->rtb_local_nh = local; }},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		r.take();
		EXPECT_EQ(ENOENT, add_tunnel(1));
		// Restored at once, so the next row is missing just its own part.
		r.give();
		EXPECT_EQ(nullptr, tunnel(1));
		EXPECT_EQ(nullptr, tunnel_route());
	}
	// With everything back in place the add works, which shows that the five refusals left nothing
	// in the way.
	EXPECT_EQ(0, add_tunnel(1));
	EXPECT_NE(nullptr, tunnel_route());
}

// Tunnel and session blobs may take 512000 bytes, no more.
TEST_F(L2tpTun, BlobsUpTo512000Bytes)
{
	ASSERT_EQ(0, add_parents());
	// One buffer serves both sides of the limit; the length field alone decides between 512001,
	// refused, and 512000, taken.
	std::vector<uint8_t> big(512001, 0x5a);
	EXPECT_EQ(E2BIG, add_tunnel(1, A1, big.data(), 512001));
	EXPECT_EQ(nullptr, tunnel(1));
	ASSERT_EQ(0, add_tunnel(1, A1, big.data(), 512000));
	ASSERT_NE(nullptr, tunnel(1));
	EXPECT_EQ(512000u, tunnel(1)->l2tp_tun_cfg_len);
	EXPECT_EQ(E2BIG, send(session(1, 0x77, 0, 1, big.data(), 512001)));
	EXPECT_EQ(0, send(session(1, 0x77, 0, 1, big.data(), 512000)));
	// The session has to go first, because a tunnel that still has sessions answers ENOTEMPTY to a
	// delete.
	EXPECT_EQ(0, send(session(3, 0x77, 0, 1)));
	EXPECT_EQ(0, send(req(1, 3, 1)));
}

// One row per request after the hierarchy global 3, group 5, tunnel
// 0x1234 and session 0x77.
TEST_F(L2tpTun, RequestTable)
{
	ASSERT_EQ(0, add_parents());
	ASSERT_EQ(0, add_tunnel(0x1234));
	ASSERT_EQ(0, send(session(1, 0x77, 0)));
	// Tunnel id 9 does not exist, so these rows reach the device, group and name checks and are
	// not answered with EEXIST.
	auto named = [&](const char *name) { return req(1, 1, 9, A1, A2, name); };
	// Names a tunnel that exists: the answer ENXIO shows that the missing name is noticed before
	// the duplicate.
	auto no_name = req(1, 1, 0x1234);
	auto unterminated = named("sp-1/0/0");
	// Drops the name's terminator. The length is set again, so the message is consistent and the
	// unended name is its one defect.
	unterminated.pop_back();
	set_len(unterminated);
	auto other_group = named("sp-1/0/0");
	hdr(other_group)->l2tpm_tun_grp_id = 6;
	auto long_delete = req(1, 3, 0x1234);
	// The tunnel still has a session at this point, so the answer E2BIG shows that the length is
	// checked before ENOTEMPTY.
	hdr(long_delete)->l2tpm_cfg_len = L2TP_CFG_MAX + 1;
	// The rows share one hierarchy and run in order. Each expects an error, and the later rows
	// rely on the refused requests having left the tunnel and session 0x77 as they were.
	struct Row {
		const char *what;
		std::vector<uint8_t> msg;
		int want;
	} rows[] = {
	    {"tunnel add without a name, tunnel there", no_name, ENXIO},
	    {"tunnel add without a name", req(1, 1, 9), ENXIO},
	    {"no such device", named("sp-9/9/9"), ENOENT},
	    {"tunnel there", req(1, 1, 0x1234, A1, A2, "sp-1/0/0"), EEXIST},
	    {"no such group", other_group, ENXIO},
	    {"add ends before the second address", cut(named("sp-1/0/0"), 100), EINVAL},
	    {"add's name does not end", unterminated, EINVAL},
	    {"get ends before the first address", cut(req(1, 4, 0x1234), 90), EINVAL},
	    {"session get ends before its address", cut(session(4, 0x77, 0), 95), EINVAL},
	    {"tunnel with sessions", req(1, 3, 0x1234), ENOTEMPTY},
	    {"group with tunnels", cut(req(3, 3, 0), 80), ENOTEMPTY},
	    {"delete data too long", long_delete, E2BIG},
	    {"same id, other address", req(1, 4, 0x1234, 0x0a000001), ENOENT},
	    {"tunnel change of nothing", req(1, 2, 7), ENOENT},
	    {"session in no tunnel", session(1, 0x78, 0, 0x4321), ENXIO},
	    {"session on a unit that does not exist", session(1, 0x78, 999), ENXIO},
	    {"session there", session(1, 0x77, 0), EEXIST},
	    {"session get of nothing", session(4, 0x78, 0), ENOENT},
	    {"session op 6", session(6, 0x77, 0), EOPNOTSUPP},
	    {"tunnel op 0", req(1, 0, 0x1234), EOPNOTSUPP},
	};
	for (Row &r : rows)
		EXPECT_EQ(r.want, send(r.msg)) << r.what;
	// A session's delete whose unit is gone still deletes.
	EXPECT_EQ(0, send(session(3, 0x77, 999)));
	// The same delete was refused in the table; it works now that the last session is gone.
	EXPECT_EQ(0, send(req(1, 3, 0x1234)));
}

// A session on a unit tells the card module; without its hook the
// session still comes and goes.
TEST_F(L2tpTun, SessionStateHook)
{
	ASSERT_EQ(0, add_parents());
	ASSERT_EQ(0, add_tunnel(0x1234));
	// Sent before the hook is installed, so this covers a session on a unit without one.
	ASSERT_EQ(0, send(session(1, 1, unit->ifl_index)));
	services_set_l2tp_session_state_func = record_state;
	ASSERT_EQ(0, send(session(1, 2, unit->ifl_index)));
	ASSERT_EQ(0, send(session(1, 3, 0)));
	ASSERT_EQ(0, send(session(3, 2, unit->ifl_index)));
	// Two calls are expected: state 1 for the add of session 2 and state 0 for its delete. Session
	// 1 came before the hook, and session 3 has no unit.
	EXPECT_EQ((std::vector<std::pair<ifl_t *, int>>{{unit, 1}, {unit, 0}}), states);
	// Three sessions added and one deleted.
	EXPECT_EQ(2, tunnel(0x1234)->l2tp_tun_nsessions);
	// Blob change and read back.
	uint8_t b[2] = {4, 2}, back[2] = {};
	ASSERT_EQ(0, send(session(2, 3, 0, 0x1234, b, 2)));
	ASSERT_EQ(-1, send(session(4, 3, 0, 0x1234, back, 2)));
	EXPECT_EQ(0, memcmp(b, back, 2));
}

// A late client reads each object after its parent even when the parents
// changed after their children; deletes keep the keys and data.
TEST_F(L2tpTun, ReplicationOrderAndIdentities)
{
	ASSERT_EQ(0, add_parents());
	ASSERT_EQ(0, add_tunnel(0x1234));
	ASSERT_EQ(0, send(session(1, 0x77, 0)));
	uint8_t b[1] = {1};
	// Tunnel, group and global object are changed in that order, after the session was added, so
	// the order of the changes is the reverse of parent before child.
	ASSERT_EQ(0, send(req(1, 2, 0x1234, A1, A2, nullptr, b, 1)));
	auto grp = cut(req(3, 2, 0, A1, A2, nullptr, b, 1), 80);
	auto glob = cut(req(4, 2, 0, A1, A2, nullptr, b, 1), 80);
	ASSERT_EQ(0, send(grp));
	ASSERT_EQ(0, send(glob));
	void *owner = nullptr;
	// Opened after all the adds and changes, so the client starts from what already exists.
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 1, 0, 0,
					     "l2tp", 0xffff));
	auto *cl = (struct ifstate_client *)owner;
	std::vector<int> types;
	while (struct ifstate *r = rts_ifstate_get_next(cl)) {
		// Keeps the L2TP records: 36 is the global object, 32 the group, 30 the tunnel and 31 the
		// session. Records of other objects are taken and disposed of without being counted.
		if (r->rts_ifs_type >= 30 && r->rts_ifs_type <= 36)
			types.push_back(r->rts_ifs_type);
		rts_ifstate_dispose(r, cl);
	}
	EXPECT_EQ((std::vector<int>{36, 32, 30, 31}), types);
	struct ifstate *srec = nullptr, *trec = tunnel(0x1234)->l2tp_tun_ifstate;
	// Finds the tunnel's first session and from it the record. Both record pointers are taken
	// before the deletes, because afterwards the tunnel and the session can no longer be looked
	// up.
	srec = ((struct l2tp_session *)PATNODE_TO_STRUCT(
		    struct l2tp_session, l2tp_ses_node,
		    patricia_find_next(&tunnel(0x1234)->l2tp_tun_session_root, nullptr)))
		   ->l2tp_ses_ifstate;
	uint8_t sdata[2] = {5, 6}, tdata[4] = {1, 2, 3, 4};
	ASSERT_EQ(0, send(session(3, 0x77, 0, 0x1234, sdata, 2)));
	ASSERT_EQ(0, send(req(1, 3, 0x1234, A1, A2, nullptr, tdata, 4)));
	auto *sid = (const uint8_t *)((struct rts_feature_ifstate *)srec)->fi_del_ident;
	auto *tid = (const uint8_t *)((struct rts_feature_ifstate *)trec)->fi_del_ident;
	ASSERT_NE(nullptr, sid);
	ASSERT_NE(nullptr, tid);
	EXPECT_EQ(0, memcmp(l2tp_ref_session_ident, sid, sizeof l2tp_ref_session_ident));
	EXPECT_EQ(0, memcmp(l2tp_ref_tunnel_ident, tid, sizeof l2tp_ref_tunnel_ident));
	void *sp, *tp;
	// Behind the compared key bytes the identity holds a pointer to the delete's data, at 16 for a
	// session and 12 for a tunnel. It is copied out with memcpy, since 12 need not be aligned for
	// a pointer.
	memcpy(&sp, sid + 16, sizeof sp);
	memcpy(&tp, tid + 12, sizeof tp);
	EXPECT_EQ(0, memcmp(sp, sdata, 2));
	EXPECT_EQ(0, memcmp(tp, tdata, 4));
	while (struct ifstate *r = rts_ifstate_get_next(cl))
		rts_ifstate_dispose(r, cl);
	rts_ifstate_client_close(cl);
}

// A tunnel's and a session's change queue their records again with the new
// blob; a session walk goes by session id and ends with 2.
TEST_F(L2tpTun, ChangesReplicateAndSessionWalksFollowTheKeys)
{
	ASSERT_EQ(0, add_parents());
	ASSERT_EQ(0, add_tunnel(0x1234));
	ASSERT_EQ(0, send(session(1, 0x77, 0)));
	ASSERT_EQ(0, send(session(1, 0x79, 0)));
	void *owner = nullptr;
	ASSERT_EQ(0, rts_ifstate_client_open(&owner, ifstest::kModelClientType, ~0ULL, 0, 1, 0, 0,
					     "l2tp", 0xffff));
	auto *cl = (struct ifstate_client *)owner;
	// Takes what is queued for the client and returns the L2TP types in sorted order, so the
	// expectations do not rest on delivery order.
	auto drain = [&] {
		std::vector<int> types;
		while (struct ifstate *r = rts_ifstate_get_next(cl)) {
			if (r->rts_ifs_type >= 30 && r->rts_ifs_type <= 36)
				types.push_back(r->rts_ifs_type);
			rts_ifstate_dispose(r, cl);
		}
		std::sort(types.begin(), types.end());
		return types;
	};
	// Throws away the adds, so that the next two drains show a single change each.
	drain();
	uint8_t b[2] = {9, 8};
	ASSERT_EQ(0, send(req(1, 2, 0x1234, A1, A2, nullptr, b, 2)));
	EXPECT_EQ((std::vector<int>{30}), drain()) << "the tunnel's change";
	ASSERT_EQ(0, send(session(2, 0x79, 0, 0x1234, b, 1)));
	EXPECT_EQ((std::vector<int>{31}), drain()) << "the session's change";
	EXPECT_EQ(2u, tunnel(0x1234)->l2tp_tun_cfg_len);

	uint8_t out[8] = {};
	std::string got;
	ASSERT_EQ(-1, send(session(5, 0x77, 0, 0x1234, out, sizeof out), &got));
	// The next session id is read from bytes 42 and 43, so the reply must be at least 44 bytes
	// long.
	ASSERT_GE(got.size(), 44u);
	uint16_t next;
	memcpy(&next, got.data() + 42, 2);
	EXPECT_EQ(0x79, next);
	// Session 0x79 was given the one-byte blob 9, and 0x77 has none, so the blob also shows which
	// session was read.
	EXPECT_EQ(9, out[0]);
	EXPECT_EQ(ENOENT, send(session(5, 0x79, 0, 0x1234, out, sizeof out)));
	ASSERT_EQ(0, send(session(3, 0x77, 0)));
	ASSERT_EQ(0, send(session(3, 0x79, 0)));
	ASSERT_EQ(0, send(req(1, 3, 0x1234)));
	drain();
	rts_ifstate_client_close(cl);
}

// A routing socket listening to the L2TP family (listener 27) follows the
// chain from user space: each kind's add as a read would answer it and
// each delete from its identity, against the independent encoder.
TEST_F(L2tpTun, SocketClientGetsTheChain)
{
	struct socket *ifs = rts();
	ifs->so_options |= SO_RTS_ASYNC;
	ifs->so_state |= SS_NONBLOCKING;
	auto *cb = (routecb_t *)ifs->so_pcb;
	cb->rtcb_async_mode = RTS_ASYNC_IFSTATE;
	uint64_t types = 0;
	// Listener bit 27 has to expand to exactly the four L2TP record types.
	rts_ifstate_interests_init(1u << 27, 0, &types);
	EXPECT_EQ((1ULL << 30) | (1ULL << 31) | (1ULL << 32) | (1ULL << 36), types);
	ASSERT_EQ(0, rts_ifstate_client_open(&cb->rtcb_ifs_client, IFSTATE_CLIENT_USER_DAEMON, types,
					     0, 0, 0, 0, "l2tpd", 0xffff));
	// Reads one message and returns its bytes, or an empty string when the read fails, as it does
	// on this non-blocking socket with nothing queued. The size is the buffer's 512 less what the
	// read left over.
	auto next = [&] {
		std::string buf(512, '\0');
		struct iovec iov;
		struct uio u = kuio(&iov, buf.data(), buf.size(), UIO_READ);
		int flags = MSG_DONTROUTE;
		if (rts_usr_receive(ifs, nullptr, &u, nullptr, nullptr, &flags) != 0)
			return std::string();
		return buf.substr(0, buf.size() - (size_t)u.uio_resid);
	};
	uint8_t tblob[4] = {1, 2, 3, 4}, sblob[2] = {5, 6}, gblob[1] = {9};
	auto grp_del = cut(req(3, 3, 0, A1, A2, nullptr, gblob, 1), 80);
	// One step for each reference message, in the same order. Adds run from parent to child and
	// deletes from child to parent, since a parent that still has children refuses its delete.
	std::vector<std::function<int()>> steps = {
	    [&] { return send(cut(req(4, 1, 0), 80)); },
	    [&] { return send(cut(req(3, 1, 0), 80)); },
	    [&] { return add_tunnel(0x1234, A1, tblob, 4); },
	    [&] { return send(session(1, 0x77, 0, 0x1234, sblob, 2)); },
	    [&] { return send(session(3, 0x77, 0, 0x1234, sblob, 2)); },
	    [&] { return send(req(1, 3, 0x1234, A1, A2, nullptr, tblob, 4)); },
	    [&] { return send(grp_del); },
	    [&] { return send(cut(req(4, 3, 0), 80)); },
	};
	ASSERT_EQ(steps.size(), l2tp_ref_nclient);
	for (unsigned i = 0; i < l2tp_ref_nclient; i++) {
		const L2tpRefMsg &want = l2tp_ref_client[i];
		SCOPED_TRACE(want.name);
		ASSERT_EQ(0, steps[i]());
		std::string got = next();
		ASSERT_EQ(want.len, got.size());
		// The delivery numbers the client's messages in the sequence word.
		uint32_t seq;
		memcpy(&seq, got.data() + 12, 4);
		EXPECT_EQ(i + 1, seq);
		// The sequence word has just been checked on its own, so it is cleared before the byte
		// comparison.
		memset(&got[12], 0, 4);
		EXPECT_EQ(0, memcmp(want.bytes, got.data(), want.len));
		EXPECT_EQ("", next());
	}
}

// LNS sessions live in their unit; a delete keeps the ports and option
// value and takes the unit's session next hop away.
TEST_F(L2tpTun, LnsSessions)
{
	// Builds an LNS request with two pairs of ids, 0x10 and 0x20 and then 0x30 and 0x40. The unit
	// ends up with the second pair.
	auto lns = [&](int op, uint32_t ifl) {
		std::vector<uint8_t> b = req(6, op, 0x10);
		l2tp_msg *m = hdr(b);
		m->l2tpm_sess_id = 0x20;
		m->l2tpm_ifl_idx = ifl;
		m->l2tpm_tun_id2 = 0x30;
		m->l2tpm_sess_id2 = 0x40;
		m->l2tpm_opt_flag = 9;
		m->l2tpm_opt_val = 0x55;
		return b;
	};
	// Set by hand, so that the add has a flag to clear.
	unit->ifl_flags |= IFL_F_LNS_DOWN;
	auto *cb = (routecb_t *)so_->so_pcb;
	// The fake clock is shared with other tests, so its value is saved and put back. It counts
	// microseconds: 77000000 shows up as 77 seconds in ifl_change_time.
	int64_t saved_uptime = fake::uptime_us;
	fake::uptime_us = 77000000;
	ASSERT_EQ(0, send(lns(1, unit->ifl_index)));
	EXPECT_EQ(77, unit->ifl_change_time.tv_sec) << "the change is announced";
	EXPECT_EQ(1, cb->rtcb_ack_req) << "an add asks for an acknowledgement";
	// A reference into the unit, so the checks after the delete read the current values and not a
	// copy.
	const struct ifl_lns &l = unit->ifl_lns;
	EXPECT_EQ(1, l.lns_active);
	// The request's option flag 9 is stored as 1.
	EXPECT_EQ(1, l.lns_opt);
	EXPECT_EQ(0x40, l.lns_sess_id);
	EXPECT_EQ(0x30, l.lns_tun_id);
	EXPECT_EQ(A1, l.lns_addr);
	EXPECT_EQ(A2, l.lns_addr2);
	EXPECT_EQ(P1, l.lns_port);
	EXPECT_EQ(P2, l.lns_port2);
	EXPECT_EQ(0x55, l.lns_opt_val);
	EXPECT_EQ(0u, unit->ifl_flags & IFL_F_LNS_DOWN);
	// The session's next hop, which the delete detaches.
	rnh_t *snh = rnh_alloc2(sizeof(rnh_t), 0, RNH_SCOPE_REGULAR);
	ASSERT_NE(nullptr, snh);
	snh->rnh_type = RNH_UNICAST;
	snh->rnh_flags = RNHF_REFCNT;
	// Attached by hand after the add, so that the delete has a session next hop to remove.
	fam.iff_session_nh = snh;
	rnh_ref(snh);  // held here, so the detach leaves it dead instead of freed
	fake::uptime_us = 78000000;
	ASSERT_EQ(0, send(lns(3, unit->ifl_index)));
	EXPECT_EQ(78, unit->ifl_change_time.tv_sec);
	fake::uptime_us = saved_uptime;
	EXPECT_EQ(0, cb->rtcb_ack_req);
	EXPECT_EQ(nullptr, fam.iff_session_nh);
	EXPECT_EQ(RNH_DISCARD, snh->rnh_type) << "the session's next hop is detached";
	rnh_unref(snh);
	EXPECT_EQ(0, l.lns_active);
	EXPECT_EQ(0, l.lns_sess_id);
	EXPECT_EQ(0u, l.lns_addr);
	EXPECT_EQ(0, l.lns_opt);
	EXPECT_EQ(P1, l.lns_port) << "ports stay";
	EXPECT_EQ(P2, l.lns_port2);
	EXPECT_EQ(0x55, l.lns_opt_val);
	EXPECT_EQ(IFL_F_LNS_DOWN, unit->ifl_flags & IFL_F_LNS_DOWN);
	// An unknown unit is EINVAL for an LNS session, where a session of subtype 2 answers ENXIO.
	EXPECT_EQ(EINVAL, send(lns(1, 999)));
	auto no_id = lns(1, unit->ifl_index);
	hdr(no_id)->l2tpm_sess_id2 = 0;
	EXPECT_EQ(EINVAL, send(no_id));
	// Each of the seven fields at 0 refuses the session, add or delete,
	// and leaves the unit as it was.
	for (int op : {1, 3}) {
		for (int field = 0; field < 6; field++) {
			auto b = lns(op, unit->ifl_index);
			l2tp_msg *m = hdr(b);
			switch (field) {
			case 0: m->l2tpm_tun_id = 0; break;
			case 1: m->l2tpm_sess_id = 0; break;
			case 2: m->l2tpm_tun_id2 = 0; break;
			case 3: m->l2tpm_sess_id2 = 0; break;
			case 4: memset(b.data() + 80 + 4, 0, 4); break;  // first address
			case 5: memset(b.data() + 96 + 4, 0, 4); break;  // second address
			}
			EXPECT_EQ(EINVAL, send(b)) << op << " " << field;
			// The session was deleted above, so an add that slipped through would turn this to 1.
			EXPECT_EQ(0, l.lns_active) << op << " " << field;
		}
	}
	EXPECT_EQ(EOPNOTSUPP, send(lns(2, unit->ifl_index)));
	auto short_msg = lns(1, unit->ifl_index);
	// 100 bytes end inside the second address slot, which runs from 96 to 112.
	short_msg.resize(100);
	set_len(short_msg);
	EXPECT_EQ(EINVAL, send(short_msg));
}

} // namespace
