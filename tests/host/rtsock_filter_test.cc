// Object filters: preparation, the interpreter, installation with socket
// option 10 and their use on delivery and sync checks; programs the
// kernel refuses to install.

#include "rtsock_fixture.h"

#include "net/nexthop/rnh.h"
#include "net/route/route.h"
#include "rtsock_filter_prog.h"

#include <deque>

using namespace rtstest;
using rtsfilter::Prog;

namespace {

class RtsFilter : public RtsTest {
protected:
	rtentry_t *route(uint16_t table, uint16_t plen)
	{
		store.emplace_back((sizeof(rtentry_t) + 16) / 8 + 1, 0);
		auto *rt = (rtentry_t *)store.back().data();
		rt->rt_table_id = table;
		rt->rt_plen = plen;
		rt->rt_prefix[0] = 0x0a000001;
		routes.push_back(rt);
		return rt;
	}
	// Prepares a copy for a base structure; empty when refused.
	std::vector<uint8_t> prep(const Prog &p, const char *base)
	{
		std::vector<uint8_t> b = p.bytes();
		b.resize(b.size() + 32);
		if (rts_filter_prep_fields(base, (rts_filter_entry *)b.data()) == nullptr)
			return {};
		return b;
	}
	int run(const Prog &p, const char *base, const void *obj, routecb_t *rtcb = nullptr)
	{
		std::vector<uint8_t> b = prep(p, base);
		if (b.empty())
			return -2;
		return rts_filter(obj, (const rts_filter_entry *)b.data(), rtcb);
	}
	int install(struct socket *so, uint64_t flags, int idx, const Prog *p, uint64_t remove = 0)
	{
		rts_listen_filter_arg a{};
		a.lf_flags = flags;
		std::vector<uint8_t> b;
		if (p != nullptr) {
			b = p->bytes();
			a.lf_install = 1ULL << idx;
			a.lf_progs[idx] = b.data();
		}
		a.lf_remove = remove;
		return so_setsockopt(so, AF_ROUTE_RTS, ROUTE_FILTERS, &a, sizeof(a));
	}
	std::vector<rtentry_t *> routes;
	std::deque<std::vector<uint64_t>> store;
};

Prog table_is(uint32_t table)
{
	Prog p;
	p.obj().member("rt_table_id").op(16).integer(table).op(0);
	return p;
}

TEST_F(RtsFilter, MemberComparisons)
{
	rtentry_t *five = route(5, 24), *six = route(6, 16);
	EXPECT_EQ(1, run(table_is(5), "rtentry_t", five));
	EXPECT_EQ(0, run(table_is(5), "rtentry_t", six));
	Prog ge;
	ge.obj().member("rt_plen").op(16).integer(24).op(3);
	EXPECT_EQ(1, run(ge, "rtentry_t", five));
	EXPECT_EQ(0, run(ge, "rtentry_t", six));
	// A conjunction over two members.
	Prog both;
	both.obj().member("rt_table_id").op(16).integer(6).op(0);
	both.obj().member("rt_plen").op(16).integer(16).op(0).op(14);
	EXPECT_EQ(1, run(both, "rtentry_t", six));
	EXPECT_EQ(0, run(both, "rtentry_t", five));
	// Through a member referring to another structure, and the control
	// block of the receiving socket.
	rnh_t nh{};
	nh.rnh_af = 2;
	five->rt_nh = &nh;
	Prog af;
	af.obj().member("rt_nh").op(16).member("rnh_af").op(16).integer(2).op(0);
	EXPECT_EQ(1, run(af, "rtentry_t", five));
	EXPECT_EQ(-1, run(af, "rtentry_t", six)) << "a null structure address stops the run";
	routecb_t cb{};
	cb.rtcb_sender_id = 4;
	Prog ctx;
	ctx.context().member("rtcb_sender_id").op(16).integer(4).op(0);
	EXPECT_EQ(1, run(ctx, "rtentry_t", five, &cb));
	// Address compares.
	Prog v4;
	v4.obj().member("rt_prefix").op(16).ipv4(0x0a000001).op(10, 1);
	EXPECT_EQ(1, run(v4, "rtentry_t", five));
}

// The integer operators over pairs (below, top), unsigned where they
// compare; the result is the program's value (a signed byte of the
// integer left on the stack, so results are kept small).
TEST_F(RtsFilter, IntegerOperators)
{
	struct Row {
		int op;
		uint32_t below, top;
		int result;
	} const rows[] = {
	    {0, 7, 7, 1},           {0, 7, 8, 0},          {1, 0xfffffff0u, 1, 1},
	    {1, 1, 0xfffffff0u, 0}, {1, 3, 3, 0},          {2, 1, 0xfffffff0u, 1},
	    {2, 3, 3, 0},           {3, 0xfffffff0u, 1, 1}, {3, 3, 3, 1},
	    {3, 1, 0xfffffff0u, 0}, {4, 1, 0xfffffff0u, 1}, {4, 3, 3, 1},
	    {4, 0xfffffff0u, 1, 0}, {5, 7, 8, 1},          {5, 7, 7, 0},
	    {6, 5, 3, 8},           {7, 5, 3, 2},          {7, 3, 5, -2},
	    {14, 2, 3, 1},          {14, 2, 0, 0},         {15, 0, 3, 1},
	    {15, 0, 0, 0},          {19, 6, 3, 2},         {19, 4, 3, 0},
	};
	rtentry_t *rt = route(5, 24);
	for (const Row &r : rows) {
		Prog p;
		p.integer(r.below).integer(r.top).op((uint32_t)r.op);
		EXPECT_EQ(r.result, run(p, "rtentry_t", rt))
		    << "op " << r.op << " " << r.below << " " << r.top;
	}
}

// Installing for some object types keeps the programs of the others.
TEST_F(RtsFilter, InstallKeepsOtherTypes)
{
	struct socket *so = rts();
	Prog t5 = table_is(5);
	Prog dev;
	dev.obj().member("ifd_index").op(16).integer(3).op(0);
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, &t5));
	ASSERT_EQ(0, install(so, (1ULL << 7) | 1, 0, &dev));
	auto *fs = (rts_filter_set *)cb(so)->rtcb_obj_filters;
	EXPECT_EQ((1ULL << 7) | 1, fs->fs_installed);
	EXPECT_NE(nullptr, fs->fs_progs[7]);
	EXPECT_NE(nullptr, fs->fs_progs[0]);
	ASSERT_EQ(0, install(so, (1ULL << 7) | 1, 7, nullptr, 1));
	EXPECT_EQ(1ULL << 7, fs->fs_installed);
	EXPECT_EQ(nullptr, fs->fs_progs[0]);
	// Route tables have no base structure: refused.
	Prog any;
	any.integer(1);
	EXPECT_EQ(EINVAL, install(so, 1ULL << 13, 13, &any));
}

TEST_F(RtsFilter, StringsArePreparedAsStrings)
{
	ifd_t d{};
	strcpy(d.ifd_name, "ge-0/0/1");
	Prog eq;
	eq.obj().member("ifd_name").op(16).string("ge-0/0/1").op(0);
	std::vector<uint8_t> b = prep(eq, "ifd_t");
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(17u, rtsfilter::op_at(b, 2)) << "a character array is its address";
	EXPECT_EQ(8u, rtsfilter::op_at(b, 4)) << "two strings compare as strings";
	EXPECT_EQ(1, rts_filter(&d, (const rts_filter_entry *)b.data(), nullptr));
	Prog prefix;
	prefix.obj().member("ifd_name").op(16).string("ge-").op(18);
	EXPECT_EQ(1, run(prefix, "ifd_t", &d));
	Prog other;
	other.obj().member("ifd_name").op(16).string("xe-").op(18);
	EXPECT_EQ(0, run(other, "ifd_t", &d));
	Prog ne;
	ne.obj().member("ifd_name").op(16).string("ge-0/0/1").op(5);
	EXPECT_EQ(0, run(ne, "ifd_t", &d));
	// Embedded media record.
	d.ifd_media.ifm_porttype = 77;
	Prog media;
	media.obj().member("ifd_media").op(16).member("ifm_porttype").op(16).integer(77).op(0);
	EXPECT_EQ(1, run(media, "ifd_t", &d));
	// The constant may come first: neither the object nor a member that
	// leads to another structure drops it from the count of strings.
	Prog first;
	first.string("ge-0/0/1").obj().member("ifd_name").op(16).op(0);
	b = prep(first, "ifd_t");
	ASSERT_FALSE(b.empty());
	EXPECT_EQ(8u, rtsfilter::op_at(b, 4));
	EXPECT_EQ(1, rts_filter(&d, (const rts_filter_entry *)b.data(), nullptr));
	ifl_t l{};
	l.ifl_dev = &d;
	Prog through;
	through.string("ge-0/0/2").obj().member("ifl_dev").op(16).member("ifd_name").op(16).op(5);
	EXPECT_EQ(1, run(through, "ifl_t", &l));
	// A string compare written directly as operator 8 ends its operands
	// too: the comparison after it has two strings again.
	Prog either;
	either.obj().member("ifd_name").op(16).string("xe-0/0/0").op(8);
	either.obj().member("ifd_name").op(16).string("ge-0/0/1").op(0).op(15);
	b = prep(either, "ifd_t");
	ASSERT_FALSE(b.empty()) << fake::console;
	EXPECT_EQ(8u, rtsfilter::op_at(b, 9));
	EXPECT_EQ(1, rts_filter(&d, (const rts_filter_entry *)b.data(), nullptr));
	// Regex without strings is refused.
	Prog bad;
	bad.integer(1).integer(2).op(18);
	EXPECT_EQ(-2, run(bad, "ifd_t", &d));
	EXPECT_NE(std::string::npos, fake::console.find("Need string operands for regex"));
}

TEST_F(RtsFilter, ShortCircuitAndStack)
{
	rtentry_t *rt = route(5, 24);
	// A true first operand of a disjunction skips the second operand and
	// the operator; were they run, the lone fetch would fail the program.
	Prog orp;
	size_t first = orp.integer(1).last();
	orp.op(16);
	size_t op = orp.op(15).last();
	orp.skip(first, op, 1);
	EXPECT_EQ(1, run(orp, "rtentry_t", rt));
	Prog orp0;
	first = orp0.integer(0).last();
	orp0.op(16);
	op = orp0.op(15).last();
	orp0.skip(first, op, 1);
	EXPECT_EQ(-1, run(orp0, "rtentry_t", rt));
	// A false first operand of a conjunction skips the same way: the
	// program's value is that 0.
	Prog andp;
	first = andp.integer(0).last();
	andp.op(16);
	op = andp.op(14).last();
	andp.skip(first, op, 0);
	EXPECT_EQ(0, run(andp, "rtentry_t", rt));
	// A lone string is the program's result through its first character,
	// taken as a signed byte.
	for (auto [text, want] : {std::pair<const char *, int>{"a", 'a'}, {"", 0}, {"\xff", -1}}) {
		Prog p;
		p.string(text);
		EXPECT_EQ(want, run(p, "rtentry_t", rt)) << (int)(unsigned char)text[0];
	}
	// 99 values left over are malformed; 100 overflow the stack.
	for (int n : {99, 100}) {
		Prog p;
		for (int i = 0; i < n; i++)
			p.integer((uint32_t)i);
		fake::console.clear();
		EXPECT_EQ(-1, run(p, "rtentry_t", rt));
		EXPECT_NE(std::string::npos,
			  fake::console.find(n == 100 ? "Filter stack overflow!" : "Malformed filter"));
	}
}

// What installation refuses with EINVAL, before anything runs.
TEST_F(RtsFilter, RefusedPrograms)
{
	struct Bad {
		const char *what;
		Prog p;
	};
	std::vector<Bad> bad;
	auto add = [&](const char *w, auto f) {
		Prog p;
		f(p);
		bad.push_back({w, p});
	};
	add("raw member position", [](Prog &p) { p.obj().raw(4, 8).op(16).integer(1).op(0); });
	add("operator 20", [](Prog &p) { p.integer(1).integer(1).op(20); });
	add("member of no structure", [](Prog &p) { p.member("rt_plen"); });
	add("member the structure lacks", [](Prog &p) { p.obj().member("rt_bogus"); });
	add("unterminated member name",
	    [](Prog &p) { p.obj().entry(1, std::string("rt_plen"), false); });
	add("unterminated string",
	    [](Prog &p) { p.obj().member("rt_plen").op(16).entry(12, std::string("abc"), false); });
	add("skip outside the program", [](Prog &p) {
		size_t e = p.integer(1).last();
		p.set_skip(e, 4096, 1);
	});
	add("skip into an entry", [](Prog &p) {
		size_t e = p.integer(1).last();
		p.integer(2);
		p.set_skip(e, 24, 1);
	});
	add("entry running out of the program", [](Prog &p) {
		p.integer(1);
		p.truncate(4);
	});
	add("IPv6 compare longer than an address", [](Prog &p) {
		p.ipv6().ipv6().op(12, 5);
	});
	add("IPv4 compare without argument", [](Prog &p) { p.ipv4(1).ipv4(1).op(10, 0); });
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.what);
		EXPECT_EQ(-2, run(b.p, "rtentry_t", routes.empty() ? route(1, 1) : routes[0]));
		struct socket *so = rts();
		EXPECT_EQ(EINVAL, install(so, 1ULL << 7, 7, &b.p));
		EXPECT_EQ(nullptr, cb(so)->rtcb_obj_filters);
		EXPECT_EQ(1ULL << 7, cb(so)->rtcb_listen_flags & ~RTS_LISTEN_PRIV)
		    << "the listen flags keep their new value";
		close(so);
	}
	EXPECT_NE(std::string::npos,
		  fake::console.find("rts_filter_prep_fields error getting rt_bogus in rtentry_t"));
	// Route tables have no base structure.
	struct socket *so = rts();
	Prog any;
	any.integer(1);
	EXPECT_EQ(EINVAL, install(so, 1ULL << 13, 13, &any));
}

// In ifstate mode the option's listen flags are the client's interests:
// the socket has no listener nodes to move (index 0 had become an
// interest, so a classic change found a node too few).
TEST_F(RtsFilter, InstallInIfstateModeSetsInterests)
{
	struct socket *so = rts();
	ASSERT_EQ(0, listen(so, 1ULL << 0));
	uint32_t mode = RTS_ASYNC_IFSTATE;
	ASSERT_EQ(0, so_setsockopt(so, AF_ROUTE_RTS, ROUTE_ASYNC_MODE, &mode, sizeof(mode)));
	ASSERT_EQ(nullptr, rts_listener_of(cb(so), 0));
	EXPECT_EQ(0, install(so, 1ULL << 29, 29, nullptr)) << fake::console;
	EXPECT_EQ(1ULL << 29, cb(so)->rtcb_listen_flags & ~RTS_LISTEN_PRIV);
	EXPECT_EQ(nullptr, rts_listener_of(cb(so), 29));
	EXPECT_EQ(0u, rts_lists[29].rr_count);
	close(so);
}

// Installed filters decide delivery; a malformed one is ignored there
// and refuses on sync checks.
TEST_F(RtsFilter, InstalledFiltersOnDeliveryAndSync)
{
	struct socket *so = rts();
	Prog t5 = table_is(5);
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, &t5));
	ASSERT_NE(nullptr, cb(so)->rtcb_obj_filters);
	auto deliver = [&](rtentry_t *rt) {
		struct mbuf *m = rts_getbuf(64, nullptr, M_WAITOK);
		std::string s = legacy(2, 1, 64);
		m_copyback(m, 0, 64, s.data());
		rts_input(m, 0, &rts_lists[7], 255, 7, rt);
		return record(so) != "";
	};
	rtentry_t *five = route(5, 24), *six = route(6, 16);
	EXPECT_TRUE(deliver(five));
	EXPECT_FALSE(deliver(six));
	EXPECT_EQ(1, rts_filter_sync(cb(so), five, 2));
	EXPECT_EQ(0, rts_filter_sync(cb(so), six, 2));
	EXPECT_EQ(1, rts_filter_sync(cb(so), six, 5)) << "no program for devices";
	EXPECT_EQ(1, rts_filter_sync(nullptr, six, 2)) << "a kernel request";
	EXPECT_EQ(1, rts_rtcb_sync_op_ok(nullptr, 0, 1, six, 2));
	EXPECT_EQ(1, rts_rtcb_sync_op_ok(cb(so), 0, 4, five, 2));
	EXPECT_EQ(0, rts_rtcb_sync_op_ok(cb(so), 0, 1, five, 2)) << "no update permission";
	// Two values left: malformed.
	Prog two;
	two.integer(1).integer(2);
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, &two));
	fake::console.clear();
	EXPECT_TRUE(deliver(six));
	EXPECT_NE(std::string::npos, fake::console.find("Malformed filter 7"));
	EXPECT_EQ(0, rts_filter_sync(cb(so), six, 2));
	EXPECT_NE(std::string::npos, fake::console.find("Malformed filter for msg_type 2"));
	// The removal mask takes it away; the listen flags stay.
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, nullptr, 1ULL << 7));
	auto *fs = (rts_filter_set *)cb(so)->rtcb_obj_filters;
	EXPECT_EQ(0u, fs->fs_installed);
	EXPECT_EQ(nullptr, fs->fs_progs[7]);
	EXPECT_TRUE(deliver(six));
}

// A copied request's filter runs over the writer's control block, in both
// forms.
TEST_F(RtsFilter, RequestCopiesFilteredByWriter)
{
	rts_msgproc[26].handler = rec_legacy;
	rts_msgproc_idl[1].handler = rec_idl;
	struct socket *watcher = rts();
	cb(watcher)->rtcb_pid = 77;
	Prog from4;
	from4.obj().member("rtcb_sender_id").op(16).integer(4).op(0);
	ASSERT_EQ(0, install(watcher, 1ULL << 53, 53, &from4));
	struct socket *a = rts(), *b = rts();
	cb(a)->rtcb_sender_id = 4;
	cb(a)->rtcb_slave_perms = cb(b)->rtcb_slave_perms = 15;
	EXPECT_EQ(0, send(a, legacy(26, 1, 40)));
	EXPECT_EQ(0, send(b, legacy(26, 1, 40)));
	EXPECT_EQ(1, records(watcher));
	EXPECT_EQ(4u, hdr(record(watcher)).rtm_sender);
	EXPECT_EQ(0, send(a, envelope(false, 1, 2)));
	EXPECT_EQ(0, send(b, envelope(false, 1, 2)));
	EXPECT_EQ(1, records(watcher)) << "envelope copies";
}

TEST_F(RtsFilter, Dump)
{
	Prog p;
	size_t e = p.obj().last();
	p.member("rt_table_id").op(16).integer(5).op(0);
	p.set_skip(e, 16, 1);
	fake::console.clear();
	std::vector<uint8_t> b = p.bytes();
	rts_filter_dump((const rts_filter_entry *)b.data());
	const std::string &c = fake::console;
	EXPECT_NE(std::string::npos, c.find("@offset=0: STRUCT: "));
	EXPECT_NE(std::string::npos, c.find("Skip offset to parent=16 polarity=1"));
	EXPECT_NE(std::string::npos, c.find("FIELD: rt_table_id"));
	EXPECT_NE(std::string::npos, c.find("OPERATOR 16\nOperator is struct deref rvalue"));
	EXPECT_NE(std::string::npos, c.find("INT 5"));
	EXPECT_NE(std::string::npos, c.find("Operator is ==\n@end="));
}

} // namespace

#include "netrtsock/replication/rtsock_ifstate.h"

namespace {

// Replication records of a test type whose filtered object is a route.
struct FRec {
	struct ifstate ifs;
	struct ifstate *slot;
	rtentry_t *rt;
};
void *frec_object(struct ifstate *ifs, int *kind)
{
	*kind = 7;
	return ((FRec *)ifs)->rt;
}
const struct ifstate_methods frec_methods = {nullptr, nullptr, nullptr, nullptr, nullptr,
					     nullptr, nullptr, nullptr, frec_object};

// A socket's object filters decide which records its replication client
// may see: a record that passed once stays admitted (its delete too), a
// delete of a record that never passed is not, a malformed filter admits
// with a log line.
TEST_F(RtsFilter, ReplicationAdmissionThroughFilters)
{
	const int type = 49;
	const struct ifstate_methods *saved = rts_ifstate_registry[type].ire_methods;
	rts_ifstate_registry[type].ire_methods = &frec_methods;
	struct socket *so = rts();
	Prog t5 = table_is(5);
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, &t5));
	routecb_t *r = cb(so);
	ASSERT_EQ(0, rts_ifstate_client_open(&r->rtcb_ifs_client, 0, 1ULL << type, 0, 0, 0, 0,
					     "rpd", 0xffff));
	auto *cl = (struct ifstate_client *)r->rtcb_ifs_client;
	std::vector<FRec *> recs;
	auto rec = [&](rtentry_t *rt) {
		auto *f = (FRec *)malloc(sizeof(FRec), M_IFSTATE, M_WAITOK | M_ZERO);
		f->rt = rt;
		// Queued by hand so the admission is asked here, not by the enqueue.
		EXPECT_EQ(0, rts_ifstate_selective_add_with_mode(&f->ifs, type, &f->slot, nullptr,
								 ifstate_all_clients_mask, 1, 0, 3));
		recs.push_back(f);
		return &f->ifs;
	};
	auto passed = [&](struct ifstate *ifs) {
		return ifs_map_test(&ifs->rts_ifs_filtered, type, cl->rts_ifcl_num) != 0;
	};
	struct ifstate *five = rec(route(5, 24)), *six = rec(route(6, 24)),
		       *unseen = rec(route(5, 16)), *none = rec(nullptr);
	EXPECT_EQ(1, rts_ifstate_op_ok(cl, five, IFS_OP_ADD));
	EXPECT_TRUE(passed(five));
	EXPECT_EQ(1, rts_ifstate_op_ok(cl, five, IFS_OP_DEL)) << "it passed before";
	EXPECT_EQ(0, rts_ifstate_op_ok(cl, six, IFS_OP_ADD));
	EXPECT_FALSE(passed(six));
	EXPECT_EQ(0, rts_ifstate_op_ok(cl, six, IFS_OP_DEL));
	EXPECT_EQ(0, rts_ifstate_op_ok(cl, unseen, IFS_OP_DEL)) << "never passed";
	EXPECT_FALSE(passed(unseen));
	EXPECT_EQ(0, rts_ifstate_op_ok(cl, none, IFS_OP_ADD)) << "no object";
	// A filter installed after the client opened reaches it too.
	struct socket *so2 = rts();
	routecb_t *r2 = cb(so2);
	ASSERT_EQ(0, rts_ifstate_client_open(&r2->rtcb_ifs_client, 0, 1ULL << type, 0, 0, 0, 0,
					     "rpd2", 0xffff));
	auto *cl2 = (struct ifstate_client *)r2->rtcb_ifs_client;
	EXPECT_EQ(1, rts_ifstate_op_ok(cl2, six, IFS_OP_ADD)) << "no filter yet";
	ASSERT_EQ(0, install(so2, 1ULL << 7, 7, &t5));
	EXPECT_EQ(0, rts_ifstate_op_ok(cl2, six, IFS_OP_ADD));
	EXPECT_EQ(1, rts_ifstate_op_ok(cl2, five, IFS_OP_ADD));
	uint32_t num2 = cl2->rts_ifcl_num;
	rts_ifstate_enqueue_at_tail(five);
	rts_ifstate_client_close(cl2);
	r2->rtcb_ifs_client = nullptr;
	// Its passes go with it: the next client of its number, filtering for
	// table 6, never saw the table-5 route and is not told of its delete.
	struct socket *so3 = rts();
	routecb_t *r3 = cb(so3);
	ASSERT_EQ(0, rts_ifstate_client_open(&r3->rtcb_ifs_client, 0, 1ULL << type, 0, 0, 0, 0,
					     "rpd3", 0xffff));
	auto *cl3 = (struct ifstate_client *)r3->rtcb_ifs_client;
	ASSERT_EQ(num2, cl3->rts_ifcl_num);
	Prog t6 = table_is(6);
	ASSERT_EQ(0, install(so3, 1ULL << 7, 7, &t6));
	EXPECT_EQ(0, rts_ifstate_op_ok(cl3, five, IFS_OP_DEL));
	rts_ifstate_client_close(cl3);
	r3->rtcb_ifs_client = nullptr;
	// Without a program for the object's kind the record is admitted,
	// and nothing is remembered.
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, nullptr, 1ULL << 7));
	EXPECT_EQ(1, rts_ifstate_op_ok(cl, six, IFS_OP_ADD));
	EXPECT_FALSE(passed(six));
	Prog two;
	two.integer(1).integer(2);
	ASSERT_EQ(0, install(so, 1ULL << 7, 7, &two));
	fake::console.clear();
	EXPECT_EQ(1, rts_ifstate_op_ok(cl, six, IFS_OP_ADD));
	char want[96];
	snprintf(want, sizeof(want), "rts_ifstate_op_ok Malformed filter. ifstate type %d. Client id %d",
		 type, (int)cl->rts_ifcl_num);
	EXPECT_NE(std::string::npos, fake::console.find(want)) << fake::console;
	rts_ifstate_client_close(cl);
	r->rtcb_ifs_client = nullptr;
	for (FRec *f : recs) {
		if (f->ifs.rts_ifs_prev == nullptr)
			rts_ifstate_enqueue_at_tail(&f->ifs);
		rts_ifstate_selective_del(&f->ifs, ifstate_all_clients_mask, 1);
	}
	rts_ifstate_registry[type].ire_methods = saved;
}

} // namespace
