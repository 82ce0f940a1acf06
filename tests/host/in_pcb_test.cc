// Control-block tables and PCB groups over fake sockets: a wildcard block
// on every group's wildcard list and a connected one in exactly one group,
// the bound block preferred over the wildcard one, lookups that refuse a
// block released meanwhile, ephemeral ports and their flag, a one-port
// range, port entries shared and freed, and the local lookup's scoring.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

extern "C" void arc4_init(const void *dummy);
extern "C" struct mtx arc4_mtx;

namespace {

uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	uint8_t x[4] = {a, b, c, d};
	uint32_t v;
	memcpy(&v, x, 4);
	return v;
}

uint16_t P(uint16_t p)
{
	return in_htons(p);
}

int lock_init(void *mem, int, int)
{
	rw_init_flags(&((struct inpcb *)mem)->inp_lock, "testinp", RW_RECURSE);
	return 0;
}

struct Pcb : ::testing::Test {
	static inline struct inpcbinfo info;
	static inline struct inpcbhead head;
	static inline bool made;
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		kfix::enter();
		if (made)
			return;
		info.ipi_proto = 17;
		in_pcbinfo_init(&info, "testpcb", &head, 16, 16, "test_inpcb", lock_init, nullptr, 0,
				16, "testpcbgroup");
		made = true;
	}
	void SetUp() override
	{
		kfix::enter();
		// Random ports draw from arc4random, whose lock start-up makes.
		if (!(arc4_mtx.lock_object.lo_flags & LO_INITIALIZED))
			arc4_init(nullptr);
	}
	void TearDown() override
	{
		for (struct socket *so : socks) {
			auto *inp = (struct inpcb *)so->so_pcb;
			if (inp != nullptr) {
				INP_WLOCK(inp);
				in_pcbdetach(inp);
				in_pcbfree(inp);
			}
			delete so;
		}
		EXPECT_EQ(info.ipi_count, 0u);
	}
	struct inpcb *block()
	{
		auto *so = new struct socket();
		so->so_type = SOCK_DGRAM;
		so->so_lr_id = SO_LR_NONE;
		socks.push_back(so);
		EXPECT_EQ(in_pcballoc(so, &info), 0);
		auto *inp = (struct inpcb *)so->so_pcb;
		INP_WUNLOCK(inp);
		return inp;
	}
	// Bound to laddr:lport (hashed) and placed in its groups.
	struct inpcb *bound(uint32_t laddr, uint16_t lport)
	{
		struct inpcb *inp = block();
		inp->inp_laddr = laddr;
		inp->inp_lport = P(lport);
		EXPECT_EQ(in_pcbinshash(inp), 0);
		EXPECT_EQ(in_pcbgroup_update(inp), 0);
		return inp;
	}
	static void connect(struct inpcb *inp, uint32_t faddr, uint16_t fport)
	{
		inp->inp_faddr = faddr;
		inp->inp_fport = P(fport);
		in_pcbrehash(inp);
		EXPECT_EQ(in_pcbgroup_update(inp), 0);
	}
	static int wild_lists_with(struct inpcb *inp)
	{
		int n = 0;
		for (u_int g = 0; g < info.ipi_npcbgroups; g++) {
			struct inpcb_wild *w;
			LIST_FOREACH (w, &info.ipi_pcbgroups[g].ipg_wild, ipw_link)
				n += w->ipw_inp == inp;
		}
		return n;
	}
	static int group_hashes_with(struct inpcb *inp)
	{
		int n = 0;
		for (u_int g = 0; g < info.ipi_npcbgroups; g++) {
			struct inpcbgroup *grp = &info.ipi_pcbgroups[g];
			for (u_long b = 0; b <= grp->ipg_hashmask; b++) {
				struct inpcb *i;
				LIST_FOREACH (i, &grp->ipg_hashbase[b], inp_pcbgrouphash)
					n += i == inp;
			}
		}
		return n;
	}
	static struct inpcb *lookup(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport)
	{
		return lookup_as(faddr, fport, laddr, lport, INPLOOKUP_WILDCARD);
	}
	// The block comes back write-locked: input goes on to change it.
	static struct inpcb *lookup_as(uint32_t faddr, uint16_t fport, uint32_t laddr,
				       uint16_t lport, int wildcard)
	{
		struct inpcb *inp = in_pcblookup_group(&info, faddr, P(fport), laddr, P(lport),
						       INP_TABLE_ANY, wildcard);
		if (inp != nullptr) {
			EXPECT_TRUE(rw_wowned(&inp->inp_lock));
			INP_WUNLOCK(inp);
		}
		return inp;
	}
};

TEST_F(Pcb, WildcardOnEveryListConnectedInOne)
{
	struct inpcb *inp = bound(0, 53);
	EXPECT_EQ(wild_lists_with(inp), 16);
	EXPECT_EQ(lookup(A(198, 51, 100, 7), 999, A(192, 0, 2, 2), 53), inp);
	connect(inp, A(198, 51, 100, 7), 4000);
	EXPECT_EQ(wild_lists_with(inp), 0);
	EXPECT_EQ(group_hashes_with(inp), 1);
	EXPECT_EQ(inp->inp_pcbgroup, in_pcbgroup_byinpcb(inp));
	EXPECT_EQ(lookup(A(198, 51, 100, 7), 4000, 0, 53), inp);
	// Not for another peer, nor another peer port.
	EXPECT_EQ(lookup(A(198, 51, 100, 8), 4000, 0, 53), nullptr);
	EXPECT_EQ(lookup(A(198, 51, 100, 7), 4001, 0, 53), nullptr);
	// Dropped: out of every group.
	in_pcbdrop(inp);
	EXPECT_EQ(in_pcbgroup_update(inp), 0);
	EXPECT_EQ(group_hashes_with(inp), 0);
	EXPECT_EQ(inp->inp_pcbgroup, nullptr);
}

// A block's groups as its tuple goes bound, connected, and updated again
// with nothing changed. UDP picks by the two addresses, so a peer whose
// first byte has the local one's low four bits keeps the block in the
// group it had while bound: it must still be rehashed by its peer.
TEST_F(Pcb, ConnectInTheSameGroupAndUpdatesAgain)
{
	struct Row {
		uint32_t laddr, faddr;
		uint16_t lport, fport;
		bool same_group;
	} rows[] = {
	    {A(192, 0, 2, 2), A(192, 0, 2, 1), 7001, 4000, true},
	    {0, A(208, 51, 100, 9), 7002, 4001, true},
	    {A(192, 0, 2, 2), A(198, 51, 100, 7), 7003, 4002, false},
	    {0, A(203, 0, 113, 77), 7004, 4003, false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.lport);
		struct inpcb *inp = bound(r.laddr, r.lport);
		struct inpcbgroup *was = inp->inp_pcbgroup;
		EXPECT_EQ(in_pcbgroup_update(inp), 0);
		EXPECT_EQ(wild_lists_with(inp), 16);
		EXPECT_EQ(group_hashes_with(inp), 1);
		connect(inp, r.faddr, r.fport);
		EXPECT_EQ(inp->inp_pcbgroup == was, r.same_group);
		for (int again = 0; again < 2; again++) {
			EXPECT_EQ(wild_lists_with(inp), 0);
			EXPECT_EQ(group_hashes_with(inp), 1);
			EXPECT_EQ(inp->inp_pcbgroup, in_pcbgroup_byinpcb(inp));
			EXPECT_EQ(lookup_as(r.faddr, r.fport, r.laddr, r.lport, 0), inp);
			EXPECT_EQ(in_pcbgroup_update(inp), 0);
		}
	}
}

// Without memory for its wildcard nodes a bound block would be on no
// wildcard list and never receive: the update says so, and a later one
// with memory puts it on every list.
TEST_F(Pcb, WildcardNodesShortage)
{
	struct inpcb *inp = block();
	inp->inp_lport = P(7100);
	EXPECT_EQ(in_pcbinshash(inp), 0);
	fake::malloc_budget = 0;
	int e = in_pcbgroup_update(inp);
	fake::malloc_budget = -1;
	EXPECT_EQ(e, ENOBUFS);
	EXPECT_EQ(wild_lists_with(inp), 0);
	EXPECT_EQ(in_pcbgroup_update(inp), 0);
	EXPECT_EQ(wild_lists_with(inp), 16);
	EXPECT_EQ(lookup(A(198, 51, 100, 7), 9, A(192, 0, 2, 2), 7100), inp);
}

TEST_F(Pcb, BoundAddressPreferredOverWildcard)
{
	const uint32_t me = A(192, 0, 2, 2), other = A(192, 0, 2, 3), peer = A(192, 0, 2, 1);
	struct inpcb *wild = bound(0, 8000);
	struct inpcb *mine = bound(me, 8000);
	EXPECT_EQ(lookup(peer, 5000, me, 8000), mine);
	EXPECT_EQ(lookup(peer, 5000, other, 8000), wild);
	EXPECT_EQ(lookup(peer, 5000, me, 8001), nullptr);
	// The same through the table's own hash.
	EXPECT_EQ(in_pcblookup_hash(&info, peer, P(5000), me, P(8000), INP_TABLE_ANY, 1), mine);
	EXPECT_EQ(in_pcblookup_hash(&info, peer, P(5000), other, P(8000), INP_TABLE_ANY, 1), wild);
	EXPECT_EQ(in_pcblookup_hash(&info, peer, P(5000), me, P(8000), INP_TABLE_ANY, 0), nullptr);
}

// Blocks of one table id are found only for that table.
TEST_F(Pcb, TableScoping)
{
	struct inpcb *t5 = bound(0, 8100);
	t5->inp_rtb_id = 5;
	EXPECT_EQ(in_pcblookup_group(&info, A(192, 0, 2, 1), P(1), A(192, 0, 2, 2), P(8100), 0, 1),
		  nullptr);
	struct inpcb *got =
	    in_pcblookup_group(&info, A(192, 0, 2, 1), P(1), A(192, 0, 2, 2), P(8100), 5, 1);
	EXPECT_EQ(got, t5);
	if (got != nullptr)
		INP_WUNLOCK(got);
	EXPECT_EQ(match_inp_rtbl_index(AF_INET, t5, INP_TABLE_ANY, RTB_MATCH_PACKET, 0), 1);
	t5->inp_flags |= INP_NORTBLMATCH;
	EXPECT_EQ(match_inp_rtbl_index(AF_INET, t5, 0, RTB_MATCH_PACKET, 0), 1);
}

// The group of a tuple, worked out by hand from the bytes as stored
// (network order): TCP spreads by foreign port and address, UDP by the
// two addresses, any other protocol keeps group 0. All of TCP or UDP in
// one group would still find every block, but under one mutex.
TEST(PcbGroupChoice, ByProtocolAndTuple)
{
	static struct inpcbgroup groups[16];
	struct Row {
		uint8_t proto;
		uint32_t laddr;
		uint16_t lport;
		uint32_t faddr;
		uint16_t fport;
		int group;
	} rows[] = {
	    {6, A(192, 0, 2, 2), 53, A(198, 51, 100, 7), 4000, 9},
	    {6, A(10, 9, 8, 7), 80, A(198, 51, 100, 7), 4000, 9},   // local side unread
	    {6, A(192, 0, 2, 2), 53, A(198, 51, 100, 7), 4352, 7},  // port's first byte
	    {6, A(192, 0, 2, 2), 53, A(203, 0, 113, 77), 443, 10},
	    {17, A(192, 0, 2, 2), 53, A(198, 51, 100, 7), 4000, 6},
	    {17, A(192, 0, 2, 2), 9, A(198, 51, 100, 7), 4352, 6},  // ports unread
	    {17, A(193, 0, 2, 2), 53, A(198, 51, 100, 7), 4000, 7},
	    {17, 0, 53, A(203, 0, 113, 77), 443, 11},
	    {1, A(192, 0, 2, 2), 53, A(203, 0, 113, 77), 443, 0},
	};
	for (const Row &r : rows) {
		struct inpcbinfo sel = {};
		sel.ipi_proto = r.proto;
		sel.ipi_pcbgroups = groups;
		sel.ipi_npcbgroups = 16;
		struct inpcbgroup *g = in_pcbgroup_bytuple(&sel, r.laddr, P(r.lport), r.faddr,
							   P(r.fport));
		EXPECT_EQ(g - groups, r.group) << "proto " << int(r.proto) << " fport " << r.fport;
	}
	struct inpcbinfo none = {};
	none.ipi_proto = 6;
	EXPECT_EQ(in_pcbgroup_bytuple(&none, A(192, 0, 2, 2), P(53), A(198, 51, 100, 7), P(1)),
		  nullptr);
}

// A lookup holds its reference across taking the block's lock: when the
// block was freed meanwhile, releasing that reference frees the memory and
// the lookup answers null.
TEST_F(Pcb, ReleaseRacingLookup)
{
	struct inpcb *inp = bound(0, 8200);
	struct socket *so = socks.back();
	in_pcbref(inp);                  // the lookup's reference
	INP_WLOCK(inp);                  // the owner frees it first
	in_pcbdetach(inp);
	in_pcbfree(inp);
	EXPECT_EQ(so->so_pcb, nullptr);
	EXPECT_EQ(lookup(0, 1, 0, 8200), nullptr); // off every list already
	INP_WLOCK(inp);                  // the lookup's side
	EXPECT_EQ(in_pcbrele(inp), 1);   // last reference: freed, not returned
}

TEST_F(Pcb, EphemeralPortsAndTheirFlag)
{
	struct inpcb *inp = block();
	INP_WLOCK(inp);
	EXPECT_EQ(in_pcbbind(inp, nullptr, nullptr), 0);
	int port = in_htons(inp->inp_lport);
	EXPECT_GE(port, 49160);
	EXPECT_LE(port, 65535);
	EXPECT_NE(inp->inp_flags & INP_ANONPORT, 0u);
	EXPECT_EQ(in_pcbbind(inp, nullptr, nullptr), EINVAL);
	INP_WUNLOCK(inp);
	// A fixed port: no mark, and the same port again is in use.
	struct sockaddr_in sin = {16, AF_INET, P(9000), {0, 0, 0, 0}, {}};
	struct inpcb *fixed = block();
	EXPECT_EQ(in_pcbbind(fixed, (struct sockaddr *)&sin, nullptr), 0);
	EXPECT_EQ(fixed->inp_flags & INP_ANONPORT, 0u);
	struct inpcb *again = block();
	EXPECT_EQ(in_pcbbind(again, (struct sockaddr *)&sin, nullptr), EADDRINUSE);
	EXPECT_EQ(again->inp_lport, 0);
	// Both reuse the port: allowed.
	socks[socks.size() - 2]->so_options |= SO_REUSE_PORT;
	socks.back()->so_options |= SO_REUSE_PORT;
	EXPECT_EQ(in_pcbbind(again, (struct sockaddr *)&sin, nullptr), 0);
	EXPECT_EQ(fixed->inp_phd, again->inp_phd); // one port entry for both
	// A 15-byte address.
	struct inpcb *shortaddr = block();
	sin.sin_len = 15;
	EXPECT_EQ(in_pcbbind(shortaddr, (struct sockaddr *)&sin, nullptr), EINVAL);
}

TEST_F(Pcb, OnePortRange)
{
	int first = ipport_firstauto, last = ipport_lastauto;
	ipport_firstauto = ipport_lastauto = 50000;
	struct inpcb *inp = block();
	EXPECT_EQ(in_pcbbind(inp, nullptr, nullptr), EADDRNOTAVAIL);
	EXPECT_EQ(inp->inp_laddr, 0u);
	EXPECT_EQ(inp->inp_lport, 0);
	// Two ports, both taken: the walk gives up.
	ipport_lastauto = 50001;
	struct sockaddr_in a = {16, AF_INET, P(50000), {}, {}}, b = a;
	b.sin_port = P(50001);
	EXPECT_EQ(in_pcbbind(block(), (struct sockaddr *)&a, nullptr), 0);
	EXPECT_EQ(in_pcbbind(block(), (struct sockaddr *)&b, nullptr), 0);
	EXPECT_EQ(in_pcbbind(block(), nullptr, nullptr), EADDRNOTAVAIL);
	ipport_firstauto = first;
	ipport_lastauto = last;
}

// The kernel's choice of port, walked from each range's cursor: count up
// when first is below last, down otherwise, wrap to first, give up after
// every port of the range was tried once. Each row sets the other ranges
// to ports of their own, so a walk of the wrong range shows.
TEST_F(Pcb, EphemeralWalkOfEachRange)
{
	struct Saved {
		int v[7] = {ipport_lowfirstauto, ipport_lowlastauto, ipport_firstauto,
			    ipport_lastauto,     ipport_hifirstauto, ipport_hilastauto,
			    ipport_randomized};
		~Saved()
		{
			ipport_lowfirstauto = v[0];
			ipport_lowlastauto = v[1];
			ipport_firstauto = v[2];
			ipport_lastauto = v[3];
			ipport_hifirstauto = v[4];
			ipport_hilastauto = v[5];
			ipport_randomized = v[6];
		}
	} saved;
	ipport_randomized = 0;
	struct Row {
		const char *what;
		uint32_t flags;
		int first, last;
		std::vector<int> taken; // bound by number first
		std::vector<int> want;  // then the kernel's ports, 0 for EADDRNOTAVAIL
	} rows[] = {
	    {"default, up", 0, 50000, 50003, {}, {50001, 50002, 50003, 50000, 0}},
	    {"default, down", 0, 50003, 50000, {}, {50002, 50001, 50000, 50003, 0}},
	    {"default, the last candidate", 0, 50000, 50003, {50001, 50002, 50003}, {50000, 0}},
	    {"default, down, the last candidate", 0, 50003, 50000, {50000, 50001, 50002},
	     {50003, 0}},
	    {"high, up", INP_HIGHPORT, 51000, 51002, {51001}, {51002, 51000, 0}},
	    {"low, down", INP_LOWPORT, 703, 700, {701}, {702, 700, 703, 0}},
	};
	for (const Row &r : rows) {
		ipport_lowfirstauto = 900, ipport_lowlastauto = 890;
		ipport_firstauto = 60000, ipport_lastauto = 60010;
		ipport_hifirstauto = 61000, ipport_hilastauto = 61010;
		uint16_t *cursor = &info.ipi_lastport;
		if (r.flags & INP_HIGHPORT) {
			ipport_hifirstauto = r.first, ipport_hilastauto = r.last;
			cursor = &info.ipi_lasthi;
		} else if (r.flags & INP_LOWPORT) {
			ipport_lowfirstauto = r.first, ipport_lowlastauto = r.last;
			cursor = &info.ipi_lastlow;
		} else {
			ipport_firstauto = r.first, ipport_lastauto = r.last;
		}
		*cursor = (uint16_t)r.first;
		size_t mark = socks.size();
		for (int p : r.taken) {
			struct sockaddr_in sin = {16, AF_INET, P((uint16_t)p), {}, {}};
			ASSERT_EQ(in_pcbbind(block(), (struct sockaddr *)&sin, nullptr), 0) << r.what;
		}
		std::vector<int> got;
		for (size_t i = 0; i < r.want.size(); i++) {
			struct inpcb *inp = block();
			inp->inp_flags |= r.flags;
			int e = in_pcbbind(inp, nullptr, nullptr);
			got.push_back(e == 0 ? in_htons(inp->inp_lport) : e == EADDRNOTAVAIL ? 0 : -e);
		}
		EXPECT_EQ(got, r.want) << r.what;
		// Free this row's ports for the next.
		for (size_t i = mark; i < socks.size(); i++) {
			auto *inp = (struct inpcb *)socks[i]->so_pcb;
			INP_WLOCK(inp);
			in_pcbdetach(inp);
			in_pcbfree(inp);
		}
	}
}

// A random start: always for UDP, for other protocols only while the
// allocation rate has not throttled it; other protocols' allocations are
// counted for the throttle. Six ports in a row from one cursor are
// consecutive when the walk is sequential; from random starts that is
// all but impossible.
TEST_F(Pcb, RandomStartAndItsThrottle)
{
	int first = ipport_firstauto, last = ipport_lastauto, rnd = ipport_randomized;
	int stop = ipport_stoprandom;
	struct Row {
		const char *what;
		int proto, randomized, stoprandom, first, last;
		bool sequential;
		int counted;
	} rows[] = {
	    {"UDP, throttled", 17, 1, 45, 50000, 50999, false, 0},
	    {"TCP, throttled", 6, 1, 45, 50000, 50999, true, 6},
	    {"TCP, not throttled", 6, 1, 0, 50000, 50999, false, 6},
	    {"TCP, down, not throttled", 6, 1, 0, 50999, 50000, false, 6},
	    {"UDP, not randomized", 17, 0, 0, 50000, 50999, true, 0},
	};
	for (const Row &r : rows) {
		info.ipi_proto = (uint8_t)r.proto;
		ipport_randomized = r.randomized;
		ipport_stoprandom = r.stoprandom;
		ipport_firstauto = r.first;
		ipport_lastauto = r.last;
		info.ipi_lastport = (uint16_t)r.first;
		int allocs = ipport_tcpallocs;
		std::vector<int> ports;
		size_t mark = socks.size();
		for (int i = 0; i < 6; i++) {
			struct inpcb *inp = block();
			ASSERT_EQ(in_pcbbind(inp, nullptr, nullptr), 0) << r.what;
			ports.push_back(in_htons(inp->inp_lport));
		}
		bool seq = true;
		int step = r.first < r.last ? 1 : -1;
		for (size_t i = 0; i < ports.size(); i++) {
			int lo = r.first < r.last ? r.first : r.last, hi = r.first ^ r.last ^ lo;
			EXPECT_GE(ports[i], lo) << r.what;
			EXPECT_LE(ports[i], hi) << r.what;
			if (i > 0 && ports[i] != ports[i - 1] + step)
				seq = false;
		}
		EXPECT_EQ(seq, r.sequential) << r.what;
		EXPECT_EQ(ipport_tcpallocs - allocs, r.counted) << r.what;
		for (size_t i = mark; i < socks.size(); i++) {
			auto *inp = (struct inpcb *)socks[i]->so_pcb;
			INP_WLOCK(inp);
			in_pcbdetach(inp);
			in_pcbfree(inp);
		}
	}
	info.ipi_proto = 17;
	ipport_firstauto = first;
	ipport_lastauto = last;
	ipport_randomized = rnd;
	ipport_stoprandom = stop;
}

// Connect's refusals, before and after the source choice: a group the
// block has no address to send to from is EADDRNOTAVAIL, as when no
// source can be had for any other destination.
TEST_F(Pcb, ConnectRefusals)
{
	struct Row {
		const char *what;
		uint8_t len, family;
		uint16_t port;
		uint32_t addr;
		int want;
	} rows[] = {
	    {"15-byte address", 15, AF_INET, 9, A(192, 0, 2, 1), EINVAL},
	    {"another family", 16, 1, 9, A(192, 0, 2, 1), EAFNOSUPPORT},
	    {"port 0", 16, AF_INET, 0, A(192, 0, 2, 1), EADDRNOTAVAIL},
	    {"a group, no source", 16, AF_INET, 9, A(224, 0, 0, 9), EADDRNOTAVAIL},
	    {"limited broadcast, no source", 16, AF_INET, 9, A(255, 255, 255, 255),
	     EADDRNOTAVAIL},
	};
	for (const Row &r : rows) {
		struct inpcb *inp = block();
		struct sockaddr_in sin = {r.len, r.family, P(r.port), {}, {}};
		memcpy(sin.sin_addr, &r.addr, 4);
		EXPECT_EQ(in_pcbconnect(inp, (struct sockaddr *)&sin, nullptr), r.want) << r.what;
		EXPECT_EQ(inp->inp_faddr, 0u) << r.what;
		EXPECT_EQ(inp->inp_lport, 0) << r.what;
	}
}

// Who may bind a numbered port: the reserved range needs privilege; a
// port another user holds is refused unless both are wildcard binds the
// holder shares by SO_REUSEPORT, or the holder is a connected stream;
// a holder found is refused unless it shares a reuse option, which for a
// group SO_REUSEADDR widens to both.
TEST_F(Pcb, BindPortRules)
{
	int low = ipport_reservedlow, high = ipport_reservedhigh;
	ipport_reservedlow = 600;
	ipport_reservedhigh = 1023;
	static struct ucred root{}, u1{}, u2{};
	root.cr_uid = 0, u1.cr_uid = 1001, u2.cr_uid = 1002;
	const uint32_t x = A(10, 0, 0, 1), peer = A(10, 0, 0, 9), grp = A(224, 0, 0, 9);
	struct Holder {
		uint32_t laddr;
		struct ucred *cred;
		short options;
		short type;
		bool connected;
	};
	struct Row {
		const char *what;
		bool held;
		Holder h;
		struct ucred *cred;
		short options;
		uint32_t addr;
		uint16_t port;
		int want;
	} rows[] = {
	    {"reserved, user", false, {}, &u1, 0, 0, 700, EACCES},
	    {"reserved, root", false, {}, &root, 0, 0, 700, 0},
	    {"reserved low end, user", false, {}, &u1, 0, 0, 600, EACCES},
	    {"below the reserved range, user", false, {}, &u1, 0, 0, 599, 0},
	    {"reserved high end, user", false, {}, &u1, 0, 0, 1023, EACCES},
	    {"above the reserved range, user", false, {}, &u1, 0, 0, 1024, 0},
	    {"an address not ours", false, {}, &u1, 0, A(10, 0, 0, 7), 7010, EADDRNOTAVAIL},
	    {"another user's wildcard, both reusing", true, {0, &u1, SO_REUSE_PORT, SOCK_DGRAM, false},
	     &u2, SO_REUSE_PORT, 0, 7000, 0},
	    {"another user's address, both reusing", true, {x, &u1, SO_REUSE_PORT, SOCK_DGRAM, false},
	     &u2, SO_REUSE_PORT, 0, 7001, EADDRINUSE},
	    {"own address, both reusing", true, {x, &u1, SO_REUSE_PORT, SOCK_DGRAM, false}, &u1,
	     SO_REUSE_PORT, 0, 7002, 0},
	    {"root beside another user's address", true, {x, &u1, SO_REUSE_PORT, SOCK_DGRAM, false},
	     &root, SO_REUSE_PORT, 0, 7003, 0},
	    {"another user's connected stream", true, {x, &u1, SO_REUSE_PORT, SOCK_STREAM, true}, &u2,
	     SO_REUSE_PORT, 0, 7004, 0},
	    {"another user's connected datagram", true, {x, &u1, SO_REUSE_PORT, SOCK_DGRAM, true},
	     &u2, SO_REUSE_PORT, 0, 7005, EADDRINUSE},
	    {"own wildcard, holder not reusing", true, {0, &u1, 0, SOCK_DGRAM, false}, &u1,
	     SO_REUSE_PORT, 0, 7006, EADDRINUSE},
	    {"own wildcard, address reuse only", true, {0, &u1, SO_REUSEADDR, SOCK_DGRAM, false}, &u1,
	     SO_REUSEADDR, 0, 7007, EADDRINUSE},
	    {"group, address reuse on both", true, {grp, &u1, SO_REUSEADDR, SOCK_DGRAM, false}, &u2,
	     SO_REUSEADDR, grp, 7008, 0},
	    {"group, no reuse", true, {grp, &u1, SO_REUSEADDR, SOCK_DGRAM, false}, &u2, 0, grp, 7009,
	     EADDRINUSE},
	};
	for (const Row &r : rows) {
		size_t mark = socks.size();
		if (r.held) {
			struct inpcb *h = bound(r.h.laddr, r.port);
			socks.back()->so_cred = r.h.cred;
			socks.back()->so_options = r.h.options;
			socks.back()->so_type = r.h.type;
			if (r.h.connected)
				connect(h, peer, 4000);
		}
		struct inpcb *inp = block();
		socks.back()->so_cred = r.cred;
		socks.back()->so_options = r.options;
		struct sockaddr_in sin = {16, AF_INET, P(r.port), {}, {}};
		memcpy(sin.sin_addr, &r.addr, 4);
		EXPECT_EQ(in_pcbbind(inp, (struct sockaddr *)&sin, r.cred), r.want) << r.what;
		for (size_t i = mark; i < socks.size(); i++) {
			auto *b = (struct inpcb *)socks[i]->so_pcb;
			INP_WLOCK(b);
			in_pcbdetach(b);
			in_pcbfree(b);
			socks[i]->so_cred = nullptr;
		}
	}
	ipport_reservedlow = low;
	ipport_reservedhigh = high;
}

// A jailed bind: another address than the jail's is refused, the
// wildcard (and the jail's own address) lands on the jail's address, for
// a numbered port and a kernel-chosen one alike.
TEST_F(Pcb, JailedBinds)
{
	static struct prison pr{};
	pr.pr_ip = 0x0a090909; // 10.9.9.9, host order
	static struct ucred jailed{};
	jailed.cr_uid = 1001;
	jailed.cr_prison = &pr;
	const uint32_t jail_addr = A(10, 9, 9, 9);
	struct Row {
		const char *what;
		uint32_t addr;
		uint16_t port;
		int want;
		uint32_t laddr;
	} rows[] = {
	    {"another address", A(10, 0, 0, 5), 7200, EINVAL, 0},
	    {"the wildcard, a numbered port", 0, 7201, 0, jail_addr},
	    {"the wildcard, the kernel's port", 0, 0, 0, jail_addr},
	};
	for (const Row &r : rows) {
		struct inpcb *inp = block();
		socks.back()->so_cred = &jailed;
		struct sockaddr_in sin = {16, AF_INET, P(r.port), {}, {}};
		memcpy(sin.sin_addr, &r.addr, 4);
		EXPECT_EQ(in_pcbbind(inp, (struct sockaddr *)&sin, &jailed), r.want) << r.what;
		EXPECT_EQ(inp->inp_laddr, r.laddr) << r.what;
		socks.back()->so_cred = nullptr;
	}
}

// No memory for a new port's entry: the bind fails with EAGAIN and the
// block keeps no address or port.
TEST_F(Pcb, NoPortEntryNoBind)
{
	struct inpcb *inp = block();
	struct sockaddr_in sin = {16, AF_INET, P(7300), {}, {}};
	fake::malloc_budget = 0;
	int e = in_pcbbind(inp, (struct sockaddr *)&sin, nullptr);
	fake::malloc_budget = -1;
	EXPECT_EQ(e, EAGAIN);
	EXPECT_EQ(inp->inp_lport, 0);
	EXPECT_EQ(inp->inp_laddr, 0u);
	EXPECT_EQ(inp->inp_flags2 & INP2_HASHED, 0u);
	EXPECT_EQ(in_pcbbind(inp, (struct sockaddr *)&sin, nullptr), 0) << "with memory again";
}

// The replication socket's destructor: registered only on a block that
// may be that socket, run once on its first detach, the global cleared;
// another socket's detach leaves both alone.
TEST_F(Pcb, ReplicationSocketDestructor)
{
	static int runs;
	static uintptr_t arg_seen;
	runs = 0;
	auto fn = [](void *arg) {
		runs++;
		arg_seen = (uintptr_t)arg;
	};
	struct inpcb *other = block();
	struct socket *other_so = socks.back();
	struct inpcb *repl = block();
	struct socket *so = socks.back();
	EXPECT_EQ(inpcb_register_destructor(nullptr, fn, 1), EINVAL) << "no socket";
	EXPECT_EQ(inpcb_register_destructor(so, fn, 77), EINVAL) << "not marked";
	repl->inp_flags3 |= INP3_REPL_SOCK;
	other->inp_flags3 |= INP3_REPL_SOCK;
	EXPECT_EQ(inpcb_register_destructor(so, fn, 77), 0);
	EXPECT_EQ(inpcb_register_destructor(other_so, fn, 5), 0);
	struct socket *saved = replication_sock;
	replication_sock = so;
	INP_WLOCK(other);
	in_pcbdetach(other);
	in_pcbfree(other);
	EXPECT_EQ(runs, 0) << "not the replication socket";
	EXPECT_EQ(replication_sock, so);
	INP_WLOCK(repl);
	in_pcbdetach(repl);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(arg_seen, 77u);
	EXPECT_EQ(replication_sock, nullptr);
	EXPECT_EQ(so->so_pcb, nullptr);
	in_pcbdetach(repl);
	EXPECT_EQ(runs, 1) << "once";
	in_pcbfree(repl);
	replication_sock = saved;
}

// The local lookup's order among blocks of one port: the lowest score
// wins, the first of equal ones; a connected block counts a wildcard.
TEST_F(Pcb, LocalLookupOrder)
{
	const uint32_t x = A(10, 0, 0, 1), y = A(10, 0, 0, 2), peer = A(10, 0, 0, 9);
	// Listed newest first: the connected block ahead of the plain one.
	struct inpcb *atx = bound(x, 9300), *connx = bound(x, 9300);
	connect(connx, peer, 1);
	EXPECT_EQ(in_pcblookup_local(&info, x, P(9300), INP_TABLE_ANY, SO_LR_NONE, 1), atx);
	struct inpcb *wild = bound(0, 9301), *conny = bound(y, 9301);
	connect(conny, peer, 2);
	// Both count one wildcard for y: the first listed.
	EXPECT_EQ(in_pcblookup_local(&info, y, P(9301), INP_TABLE_ANY, SO_LR_NONE, 1), conny);
	(void)wild;
}

// The throttle's tick: more allocations since the last tick than
// randomcps stop random starts for randomtime ticks, which then count
// down to 0; the tick arms itself again, and IPv4's shutdown stops it.
TEST_F(Pcb, RandomPortThrottleTick)
{
	int cps = ipport_randomcps, tm = ipport_randomtime, stop = ipport_stoprandom;
	int allocs = ipport_tcpallocs, last = ipport_tcplastcount;
	ipport_randomcps = 10;
	ipport_randomtime = 45;
	// A wheel of this case's own: the tick only runs when called.
	static std::vector<char> wheel;
	// The wheel other cases armed theirs on comes back afterwards.
	struct Saved {
		struct callout_tailq *w = callwheel;
		int size = callwheelsize, bits = callwheelbits, mask = callwheelmask, n = ncallout;
		~Saved()
		{
			callwheel = w, callwheelsize = size, callwheelbits = bits;
			callwheelmask = mask, ncallout = n;
		}
	} saved_wheel;
	ncallout = 16;
	wheel.assign((size_t)(uintptr_t)kern_timeout_callwheel_alloc(nullptr), 0);
	kern_timeout_callwheel_alloc(wheel.data());
	kern_timeout_callwheel_init();
	ipport_tick_start();
	struct Row {
		int since, stop_before, stop_after;
	} rows[] = {{11, 0, 45}, {11, 3, 45}, {10, 3, 2}, {10, 1, 0}, {0, 0, 0}, {200, 44, 45}};
	for (const Row &r : rows) {
		ipport_tcplastcount = 1000;
		ipport_tcpallocs = 1000 + r.since;
		ipport_stoprandom = r.stop_before;
		ipport_tick(nullptr);
		EXPECT_EQ(ipport_stoprandom, r.stop_after) << r.since << " since, " << r.stop_before;
		EXPECT_EQ(ipport_tcplastcount, ipport_tcpallocs);
		EXPECT_TRUE(callout_pending(&ipport_callout));
	}
	ip_fini(nullptr, 0);
	EXPECT_FALSE(callout_pending(&ipport_callout));
	ipport_randomcps = cps, ipport_randomtime = tm, ipport_stoprandom = stop;
	ipport_tcpallocs = allocs, ipport_tcplastcount = last;
}

// The port entry goes with its last block.
TEST_F(Pcb, PortEntryFreedWithLastBlock)
{
	struct inpcb *a = bound(0, 9100), *b = bound(A(10, 0, 0, 1), 9100);
	struct inpcbport *phd = a->inp_phd;
	ASSERT_NE(phd, nullptr);
	EXPECT_EQ(b->inp_phd, phd);
	in_pcbdrop(a);
	EXPECT_EQ(a->inp_flags2 & INP2_HASHED, 0u);
	EXPECT_EQ(LIST_FIRST(&phd->phd_pcblist), b);
	in_pcbdrop(b);
	EXPECT_EQ(in_pcblookup_local(&info, 0, P(9100), INP_TABLE_ANY, SO_LR_NONE, 1), nullptr);
}

// The local lookup's scores: an exact address first, then a wildcard
// block, never a block bound to another address.
TEST_F(Pcb, LocalLookupScores)
{
	const uint32_t x = A(10, 0, 0, 1), y = A(10, 0, 0, 2);
	struct inpcb *wild = bound(0, 9200), *atx = bound(x, 9200);
	struct inpcb *conn = bound(y, 9201);
	connect(conn, A(10, 0, 0, 9), 1);
	EXPECT_EQ(in_pcblookup_local(&info, x, P(9200), INP_TABLE_ANY, SO_LR_NONE, 1), atx);
	EXPECT_EQ(in_pcblookup_local(&info, y, P(9200), INP_TABLE_ANY, SO_LR_NONE, 1), wild);
	EXPECT_EQ(in_pcblookup_local(&info, 0, P(9200), INP_TABLE_ANY, SO_LR_NONE, 0), wild);
	EXPECT_EQ(in_pcblookup_local(&info, x, P(9200), INP_TABLE_ANY, SO_LR_NONE, 0), atx);
	// A connected block counts one wildcard: found only by a wildcard lookup.
	EXPECT_EQ(in_pcblookup_local(&info, y, P(9201), INP_TABLE_ANY, SO_LR_NONE, 1), conn);
	EXPECT_EQ(in_pcblookup_local(&info, y, P(9201), INP_TABLE_ANY, SO_LR_NONE, 0), nullptr);
}

// Inherited fields of an accepted connection; the upper flag halves clear.
TEST_F(Pcb, Inherit)
{
	struct inpcb *l = block(), *n = block();
	l->inp_rtb_id = 7;
	l->inp_ifindex = 12;
	l->inp_ip_ttl = 9;
	l->inp_ip_tos = 0x20;
	l->inp_mcast_src = 0x01020304;
	l->inp_optw2[3] = 77;
	n->inp_flags = 0x12345678;
	n->inp_flags2 = 0xabcd1000;
	in_pcbinherit(l, n);
	EXPECT_EQ(n->inp_rtb_id, 7u);
	EXPECT_EQ(n->inp_ifindex, 12u);
	EXPECT_EQ(n->inp_ip_ttl, 9);
	EXPECT_EQ(n->inp_ip_tos, 0x20);
	EXPECT_EQ(n->inp_mcast_src, 0x01020304u);
	EXPECT_EQ(n->inp_optw2[3], 77u);
	EXPECT_EQ(n->inp_flags, 0x5678u);
	EXPECT_EQ(n->inp_flags2, 0x1000u);
}

} // namespace

#include "net/route/route.h"
#include "rnh_fixture.h"

namespace {

struct PcbTables : rnhfix::State {
};

// A block of table 2 takes packets of table 1 when the route for its
// address in table 2 leads there through table next hops: through 16 of
// them, not 17.
TEST_F(PcbTables, TableChainOfSixteenSteps)
{
	rtb_t *t = rt_table_get(AF_INET, 2), *u = rt_table_get(AF_INET, 1);
	ASSERT_NE(t, nullptr);
	ASSERT_NE(u, nullptr);
	const int N = 16; // tables between t and u
	struct route_procs procs{};
	procs.rp_addrbits = 32;
	std::vector<rtb_t> mid(N);
	std::vector<struct rnh_table> tnh(N + 1);
	uint8_t z[4] = {};
	for (int i = 0; i <= N; i++) {
		tnh[i] = {};
		tnh[i].rt_common.rnh_type = RNH_TABLE;
		tnh[i].rt_rtb = i < N ? &mid[i] : u;
	}
	for (int i = 0; i < N; i++) {
		mid[i].rtb_id = (uint16_t)(100 + i);
		mid[i].rtb_af = AF_INET;
		mid[i].rtb_procs = &procs;
		ASSERT_EQ(rn_init(&mid[i], 0,
				  rt_alloc(0, z, RTT_PERM, 0, 0, &tnh[i + 1].rt_common, nullptr)),
			  0);
	}
	const uint8_t dst[4] = {192, 0, 2, 77};
	uint32_t addr;
	memcpy(&addr, dst, 4);
	struct inpcb inp{};
	inp.inp_rtb_id = 2;
	struct Row {
		int first; // the table the host route in t leads to: mid[first], or u
		bool match;
	} rows[] = {{N, true}, {1, true}, {0, false}};
	// From mid[k] the chain takes N - k more table next hops to u; the
	// host route's own is one more.
	for (const Row &r : rows) {
		rnh_t *first = &tnh[r.first].rt_common;
		rtentry_t *host = rt_alloc(32, dst, RTT_USER, 0, 0, first, nullptr);
		ASSERT_EQ(rtb_rn_ops(t)->rn_add(t, host), 0);
		EXPECT_EQ(rnh_lookup_inp_rtb_chain(&inp, addr, 1), r.match ? 1 : 0)
		    << (N - r.first + 1) << " table next hops";
		rtb_rn_ops(t)->rn_delete(t, host);
		rt_free(host);
	}
	for (auto &m : mid)
		rn_table_ops.rn_free(&m, [](void *, rtentry_t *r) { rt_free(r); }, nullptr);
}

} // namespace

namespace {

// Which table a block receives packets of: its table id alone when set;
// else, with a unit, the table of that unit's family of the packet's
// family (no unit or no family: none); unscoped blocks and the any-table
// lookups match everything.
TEST_F(PcbTables, TableOfTheBlockOrItsUnit)
{
	static ifl_t unit{};
	static iff_t fam{};
	unit = {};
	fam = {};
	fam.iff_af = AF_INET;
	fam.iff_table_id = 5;
	fam.iff_ifl = &unit;
	unit.ifl_iffs = &fam;
	ASSERT_EQ(itable32_insert(iftable[0], &unit, 8001), 0);
	struct Row {
		const char *what;
		uint32_t rtb_id, ifindex, flags;
		int af;
		uint16_t table;
		int want;
	} rows[] = {
	    {"unscoped", 0, 0, 0, AF_INET, 9, 1},
	    {"any table", 7, 0, 0, AF_INET, INP_TABLE_ANY, 1},
	    {"its table", 7, 0, 0, AF_INET, 7, 1},
	    {"another table", 7, 0, 0, AF_INET, 5, 0},
	    {"the table id over the unit's", 7, 8001, 0, AF_INET, 5, 0},
	    {"its unit's table", 0, 8001, 0, AF_INET, 5, 1},
	    {"not its unit's table", 0, 8001, 0, AF_INET, 0, 0},
	    {"a unit without that family", 0, 8001, 0, 1, 5, 0},
	    {"a family past 75", 0, 8001, 0, 76, 5, 0},
	    {"an unknown unit", 0, 8002, 0, AF_INET, 5, 0},
	    {"tests skipped", 7, 8001, INP_NORTBLMATCH, AF_INET, 3, 1},
	};
	for (const Row &r : rows) {
		struct inpcb inp{};
		inp.inp_rtb_id = r.rtb_id;
		inp.inp_ifindex = r.ifindex;
		inp.inp_flags = r.flags;
		EXPECT_EQ(match_inp_rtbl_index(r.af, &inp, r.table, RTB_MATCH_PACKET, 0), r.want)
		    << r.what;
	}
	EXPECT_EQ(match_inp_rtbl_index(AF_INET, nullptr, 5, RTB_MATCH_PACKET, 0), 1) << "no block";
	itable32_remove(iftable[0], 8001);
}

} // namespace
