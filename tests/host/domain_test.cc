// Protocol domains: adding a domain initialises its entries and the header
// sizes, protocol lookup with the raw and routing wildcards, control events,
// the timers and the low-memory drain, and protocols added into spare
// entries and taken out again.

#include <gtest/gtest.h>

#include <string>

#include "fake_kmem.h"
#include "fake_threads.h"
#include "fakes.h"
#include "kern_fixture.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/systm.h"

// Without braces, extern "C" makes this a declaration only; the callouts are defined elsewhere.
// Inside an extern "C" { } block the same line would define them a second time.
extern "C" struct callout pffast_callout, pfslow_callout;

namespace {

// Shared by the callbacks below and zeroed in SetUp before the domains are added, so inits already
// holds the calls made while adding them.
int inits, drains, fast, slow;
std::string ctl;
void count_init() { inits++; }
void count_drain() { drains++; }
void count_fast() { fast++; }
void count_slow() { slow++; }
// Appends one "cmd:family " word per call, with + when an argument came along and -1 for a null
// sockaddr. Command 4 for family 200 with an argument gives "4:200+ ", so one string comparison
// checks the number, order and content of the calls.
void note_ctl(int cmd, struct sockaddr *sa, void *arg)
{
	ctl += std::to_string(cmd) + ":" + std::to_string(sa ? sa->sa_family : -1) +
	       (arg ? "+" : "") + " ";
}

// Initialisation fills these tables in place. The entries built in SetUp share the first; the
// second is kept for protocols registered later, so defaults found in it come from that
// registration.
struct pr_usrreqs test_usrreqs;
struct pr_usrreqs other_usrreqs;

// A free slot that pf_proto_register can take over. Its type stays 0, which no type lookup
// matches.
struct protosw spare()
{
	struct protosw p{};
	p.pr_protocol = PROTO_SPACER;
	p.pr_usrreqs = &nousrreqs;
	return p;
}

// The callbacks stay null unless the caller sets them, so each test entry reacts only to the
// events it is given.
struct protosw entry(short type, short proto)
{
	struct protosw p{};
	p.pr_type = type;
	p.pr_protocol = proto;
	p.pr_usrreqs = &test_usrreqs;
	return p;
}

const int TESTFAM = 200, TESTROUTE = PF_ROUTE;
// Twelve slots: three protocols, eight spares and the raw wildcard. The lookup and registration
// tests name these positions, so moving an entry means changing them too.
struct protosw inet_like[12], route_like[1];
struct domain testdomain, routedomain;

// Rebuilds both domains for each test and puts them on the kernel's global list, then restores the
// list head afterwards, so no test sees another's entries.
class Domain : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::locks_reset();
		mtx_unlock(&Giant);
		kfix::enter();
		fake::kmem_boot();
		// The event handler lists and the domain system are set up once per process, by whichever
		// test runs first. The handler lists have to be ready before domaininit.
		static bool once;
		if (!once) {
			if (!eventhandler_lists_initted)
				eventhandler_init(nullptr);
			domaininit(nullptr);
			once = true;
		}
		callout_init(&pffast_callout, 0);
		callout_init(&pfslow_callout, 0);
		inits = drains = fast = slow = 0;
		ctl.clear();
		// Cleared because the previous test left defaults in them, which would let a check pass
		// even if nothing was filled this time.
		test_usrreqs = {};
		other_usrreqs = {};
		// Set before the domains are added, since that step derives max_hdr = 16 + 40 = 56 and the
		// data room left beside it.
		max_linkhdr = 16;
		max_protohdr = 40;
		inet_like[0] = entry(SOCK_STREAM, 6);
		inet_like[0].pr_init = count_init;
		inet_like[0].pr_drain = count_drain;
		inet_like[0].pr_fasttimo = count_fast;
		inet_like[0].pr_ctlinput = note_ctl;
		inet_like[1] = entry(SOCK_DGRAM, 17);
		inet_like[1].pr_slowtimo = count_slow;
		inet_like[1].pr_ctlinput = note_ctl;
		inet_like[2] = entry(SOCK_RAW, 84);
		for (int i = 3; i < 11; i++)
			inet_like[i] = spare();
		inet_like[11] = entry(SOCK_RAW, 0);
		inet_like[11].pr_init = count_init;
		route_like[0] = entry(SOCK_SEQPACKET, 0);
		route_like[0].pr_ctlinput = note_ctl;
		route_like[0].pr_drain = count_drain;
		// The second protosw pointer is one past the last entry, so the 12 here must follow the
		// size of inet_like.
		testdomain = {TESTFAM, "testnet", count_init, nullptr, nullptr, inet_like,
			      inet_like + 12, nullptr, nullptr, 0, 0};
		routedomain = {TESTROUTE, "testroute", nullptr, nullptr, nullptr, route_like,
			       route_like + 1, nullptr, nullptr, 0, 0};
		// Taken before either domain is added, so restoring it also drops any domain a test adds
		// later.
		saved = domains;
		net_add_domain(&testdomain);
		net_add_domain(&routedomain);
	}
	void TearDown() override
	{
		// The timer test leaves both callouts pending; they are stopped before the next SetUp
		// initialises the same objects again.
		callout_stop(&pffast_callout);
		callout_stop(&pfslow_callout);
		domains = saved; // both test domains came at the head
		kfix::leave();
	}
	struct domain *saved = nullptr;
};

TEST_F(Domain, AddingInitialisesEveryEntryAndTheHeaderSizes)
{
	EXPECT_EQ(&routedomain, domains);
	EXPECT_EQ(&testdomain, routedomain.dom_next);
	EXPECT_EQ(3, inits); // the domain's init and two entries' inits
	EXPECT_EQ(56, max_hdr);
	// The room in a packet-header mbuf less the headers: 200 - 56 = 144.
	EXPECT_EQ(144, max_datalen);
	EXPECT_EQ(pru_accept_notsupp, test_usrreqs.pru_accept);
	EXPECT_EQ(pru_rcvoob_notsupp, test_usrreqs.pru_rcvoob);
	EXPECT_EQ(pru_sockaddr_notsupp, test_usrreqs.pru_sockaddr);
	EXPECT_EQ(nullptr, test_usrreqs.pru_attach); // never filled
	EXPECT_EQ(nullptr, test_usrreqs.pru_send);
	EXPECT_EQ(nullptr, test_usrreqs.pru_close);
	EXPECT_EQ(pru_listen_notsupp, nousrreqs.pru_listen);

	// A header setting that leaves no room in a header mbuf stops start-up.
	struct domain d = testdomain;
	// 16 + 190 = 206 is more than the 200 bytes available, so max_datalen would be -6. The copy d
	// still shares inet_like with testdomain, so its entries are initialised again.
	max_protohdr = 190;
	try {
		net_init_domain(&d);
		ADD_FAILURE() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ("net_init_domain: max_datalen < 1", p.what());
	}
	max_protohdr = 40;
	// Run again with the normal value so the global header sizes are worked out from 40, not left
	// from the failed call.
	net_init_domain(&d);

	// Before domaininit the domain is still added, with a warning.
	int status = domain_init_status;
	// 0 stands for the time before domaininit. The old value must be put back, because domaininit
	// won't run again for later tests.
	domain_init_status = 0;
	fake::console.clear();
	// Static because the list links to the object itself until TearDown, after this function's
	// locals are gone. Its null entry range means there are no protocols to initialise.
	static struct domain late = {TESTFAM + 1, "late", nullptr, nullptr, nullptr, nullptr,
				     nullptr, nullptr, nullptr, 0, 0};
	net_add_domain(&late);
	EXPECT_EQ(&late, domains);
	EXPECT_NE(std::string::npos,
		  fake::console.find("WARNING: attempt to net_add_domain(late) before domaininit()"));
	domain_init_status = status;
}

// Every slot the socket layer may call gets its default; the six the layer
// keeps for the protocol stay empty, and a slot the protocol filled keeps
// its own.
int own_bind(struct socket *, struct sockaddr *, struct thread *) { return 77; }

TEST_F(Domain, DefaultsFillEveryEmptySlot)
{
	struct pr_usrreqs u{};
	u.pru_bind = own_bind;
	struct protosw p = entry(SOCK_DGRAM, 9);
	p.pr_usrreqs = &u;
	protosw_init(&p);
	// Casts each handler to void * so that slots with different signatures fit in one table.
	auto fp = [](auto f) { return (void *)f; };
	// The slots are read while this table is built, so it must come after protosw_init. Most empty
	// slots get a refusing stub, but sense gets pru_sense_null and sosend, soreceive and sopoll
	// get the socket layer's working functions.
	struct {
		const char *slot;
		void *got, *want;
	} rows[] = {
	    {"accept", fp(u.pru_accept), fp(pru_accept_notsupp)},
	    {"bind", fp(u.pru_bind), fp(own_bind)},
	    {"connect", fp(u.pru_connect), fp(pru_connect_notsupp)},
	    {"connect2", fp(u.pru_connect2), fp(pru_connect2_notsupp)},
	    {"control", fp(u.pru_control), fp(pru_control_notsupp)},
	    {"disconnect", fp(u.pru_disconnect), fp(pru_disconnect_notsupp)},
	    {"listen", fp(u.pru_listen), fp(pru_listen_notsupp)},
	    {"peeraddr", fp(u.pru_peeraddr), fp(pru_peeraddr_notsupp)},
	    {"rcvd", fp(u.pru_rcvd), fp(pru_rcvd_notsupp)},
	    {"rcvoob", fp(u.pru_rcvoob), fp(pru_rcvoob_notsupp)},
	    {"sense", fp(u.pru_sense), fp(pru_sense_null)},
	    {"shutdown", fp(u.pru_shutdown), fp(pru_shutdown_notsupp)},
	    {"sockaddr", fp(u.pru_sockaddr), fp(pru_sockaddr_notsupp)},
	    {"sosend", fp(u.pru_sosend), fp(sosend)},
	    {"soreceive", fp(u.pru_soreceive), fp(soreceive)},
	    {"sopoll", fp(u.pru_sopoll), fp(sopoll)},
	    {"abort", fp(u.pru_abort), nullptr},
	    {"attach", fp(u.pru_attach), nullptr},
	    {"detach", fp(u.pru_detach), nullptr},
	    {"send", fp(u.pru_send), nullptr},
	    {"sosetlabel", fp(u.pru_sosetlabel), nullptr},
	    {"close", fp(u.pru_close), nullptr},
	};
	for (auto &r : rows)
		EXPECT_EQ(r.want, r.got) << r.slot;
}

// The header sizes at the edge of a packet-header mbuf, and the warning
// only before domaininit has run.
TEST_F(Domain, HeaderRoomAndTheEarlyWarningAtTheirEdges)
{
	struct domain d = testdomain;
	// With 16 bytes of link header, MHLEN - 17 leaves exactly one byte for data, while MHLEN - 16
	// leaves none and must panic.
	struct {
		int protohdr;
		bool panics;
	} rows[] = {{MHLEN - 16 - 1, false}, {MHLEN - 16, true}};
	for (auto &r : rows) {
		max_protohdr = r.protohdr;
		bool panicked = false;
		try {
			net_init_domain(&d);
		} catch (const fake::Panic &) {
			panicked = true;
		}
		EXPECT_EQ(r.panics, panicked) << r.protohdr;
		if (!r.panics)
			EXPECT_EQ(1, max_datalen);
	}
	max_protohdr = 40;
	net_init_domain(&d);

	int status = domain_init_status;
	for (int st : {0, 1, 2}) {
		domain_init_status = st;
		fake::console.clear();
		// One object per pass: adding the same domain twice would link it to itself and turn the
		// list into a loop.
		static struct domain late[3];
		late[st] = {TESTFAM + 10 + st, "late", nullptr, nullptr, nullptr, nullptr,
			    nullptr, nullptr, nullptr, 0, 0};
		net_add_domain(&late[st]);
		EXPECT_EQ(&late[st], domains);
		// Both sides are bools, so this also fails if the warning appears for status 1 or 2.
		EXPECT_EQ(st == 0, fake::console.find("WARNING: attempt to net_add_domain(late)") !=
				       std::string::npos)
		    << st;
	}
	domain_init_status = status;
}

TEST_F(Domain, LookupFindsExactEntriesThenTheWildcards)
{
	// A match needs both protocol and type, so 6 with SOCK_DGRAM finds nothing. An unknown raw
	// protocol falls back to the protocol 0 entry; an unknown datagram protocol has no such
	// fallback.
	struct {
		int family, protocol, type;
		struct protosw *want;
	} cases[] = {
	    {TESTFAM, 6, SOCK_STREAM, &inet_like[0]},
	    {TESTFAM, 17, SOCK_DGRAM, &inet_like[1]},
	    {TESTFAM, 0, SOCK_RAW, &inet_like[11]},   // the raw wildcard at the end
	    {TESTFAM, 99, SOCK_RAW, &inet_like[11]},
	    {TESTFAM, 99, SOCK_DGRAM, nullptr},
	    {TESTFAM, 6, SOCK_DGRAM, nullptr},
	    {TESTROUTE, 0, SOCK_STREAM, &route_like[0]}, // any type for the route family
	    {TESTROUTE, 5, SOCK_RAW, &route_like[0]},
	    {0, 6, SOCK_STREAM, nullptr},
	    {TESTFAM + 7, 6, SOCK_STREAM, nullptr},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.want, pffindproto(c.family, c.protocol, c.type))
		    << c.family << "/" << c.protocol << "/" << c.type;
	// A lookup by type returns the first entry in array order: protocol 84 in slot 2, ahead of the
	// wildcard in slot 11.
	EXPECT_EQ(&inet_like[2], pffindtype(TESTFAM, SOCK_RAW));
	EXPECT_EQ(&inet_like[0], pffindtype(TESTFAM, SOCK_STREAM));
	EXPECT_EQ(nullptr, pffindtype(TESTFAM, 0)); // type 0 (the spares) never matches
	EXPECT_EQ(nullptr, pffindtype(TESTFAM + 7, SOCK_STREAM));
}

TEST_F(Domain, ControlEventsTimersAndDrain)
{
	struct sockaddr sa{};
	sa.sa_len = 16;
	sa.sa_family = TESTFAM;
	pfctlinput(3, &sa);
	// Three calls: two from inet_like and one from route_like. The last also prints 200, because
	// the family comes from the sockaddr and not from the domain being visited.
	EXPECT_EQ("3:200 3:200 3:200 ", ctl); // every domain's entries
	ctl.clear();
	int arg;
	pfctlinput2(4, &sa, &arg);
	EXPECT_EQ("4:200+ 4:200+ ", ctl); // only the sockaddr's family
	ctl.clear();
	// With no sockaddr there is no family to choose by, so no handler runs; a call would have left
	// "-1" in the string.
	pfctlinput2(4, nullptr, &arg);
	EXPECT_EQ("", ctl);

	// Called directly instead of waiting for the clock. Each runs the matching protocol hooks once
	// and arms its own callout for the next round.
	pffasttimo(nullptr);
	pfslowtimo(nullptr);
	EXPECT_EQ(1, fast);
	EXPECT_EQ(1, slow);
	EXPECT_TRUE(callout_pending(&pffast_callout));
	EXPECT_TRUE(callout_pending(&pfslow_callout));
	// Every 200 and 500 ms.
	EXPECT_EQ(ticks + hz / 5, pffast_callout.c_time);
	EXPECT_EQ(ticks + hz / 2, pfslow_callout.c_time);


	// SetUp doesn't clear this counter, so only its increase is checked. The two drains come from
	// the first entry of each test domain.
	u_int drained = mbstat.m_drain;
	mb_reclaim(nullptr);
	EXPECT_EQ(2, drains);
	EXPECT_EQ(drained + 1, mbstat.m_drain);
}

TEST_F(Domain, ProtocolsComeAndGoThroughSpareEntries)
{
	struct protosw p = entry(SOCK_RAW, 84);
	p.pr_usrreqs = &other_usrreqs;
	// Each row breaks one rule: no family, an unknown family, no type, no protocol number, no
	// request table, and a type and protocol pair already held by slot 2.
	struct {
		int family;
		short type, proto;
		bool usrreqs;
		int err;
	} bad[] = {
	    {0, SOCK_RAW, 5, true, EPFNOSUPPORT},
	    {TESTFAM + 7, SOCK_RAW, 5, true, EPFNOSUPPORT},
	    {TESTFAM, 0, 5, true, EPROTOTYPE},
	    {TESTFAM, SOCK_RAW, 0, true, EPROTONOSUPPORT},
	    {TESTFAM, SOCK_RAW, 5, false, ENXIO},
	    {TESTFAM, SOCK_RAW, 84, true, EEXIST},
	};
	for (auto &b : bad) {
		struct protosw q = entry(b.type, b.proto);
		q.pr_usrreqs = b.usrreqs ? &other_usrreqs : nullptr;
		EXPECT_EQ(b.err, pf_proto_register(b.family, &q)) << b.proto;
	}
	// Fills the eight spares in order, 100 in slot 3 up to 107 in slot 10. The entry is copied
	// into its slot, so q may go out of scope after each pass.
	for (short proto = 100; proto < 108; proto++) {
		struct protosw q = entry(SOCK_DGRAM, proto);
		q.pr_usrreqs = &other_usrreqs;
		ASSERT_EQ(0, pf_proto_register(TESTFAM, &q)) << proto;
	}
	EXPECT_EQ(&testdomain, inet_like[3].pr_domain);
	EXPECT_EQ(pru_bind_notsupp, other_usrreqs.pru_bind); // initialised like the rest
	struct protosw ninth = entry(SOCK_DGRAM, 108);
	ninth.pr_usrreqs = &other_usrreqs;
	// No spare is left, so an otherwise valid protocol is refused; the same entry succeeds below
	// once a slot is freed.
	EXPECT_EQ(ENOMEM, pf_proto_register(TESTFAM, &ninth));

	EXPECT_EQ(EPROTONOSUPPORT, pf_proto_unregister(TESTFAM, 0, SOCK_DGRAM));
	EXPECT_EQ(EPROTOTYPE, pf_proto_unregister(TESTFAM, 103, 0));
	EXPECT_EQ(EPFNOSUPPORT, pf_proto_unregister(0, 103, SOCK_DGRAM));
	EXPECT_EQ(EPROTONOSUPPORT, pf_proto_unregister(TESTFAM, 109, SOCK_DGRAM));
	EXPECT_EQ(0, pf_proto_unregister(TESTFAM, 103, SOCK_DGRAM));
	// Protocol 103 sat in slot 3 + 3 = 6. Removal turns the slot back into a spare but keeps its
	// domain pointer.
	EXPECT_EQ(PROTO_SPACER, inet_like[6].pr_protocol);
	EXPECT_EQ(&nousrreqs, inet_like[6].pr_usrreqs);
	EXPECT_EQ(&testdomain, inet_like[6].pr_domain);
	EXPECT_EQ(0, pf_proto_register(TESTFAM, &ninth)); // the freed entry is reused
	EXPECT_EQ(&inet_like[6], pffindproto(TESTFAM, 108, SOCK_DGRAM));

	// Overwrites protocol 104 with a second 108. Removal then reports EMLINK, since it can't tell
	// which of the two is meant. SetUp rebuilds the array, so the duplicate doesn't reach other
	// tests.
	inet_like[7] = inet_like[6]; // two entries alike
	EXPECT_EQ(EMLINK, pf_proto_unregister(TESTFAM, 108, SOCK_DGRAM));
	(void)p;
}

} // namespace
