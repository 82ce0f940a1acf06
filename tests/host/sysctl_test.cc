// The sysctl tree: the handler kinds, the request and permission path and
// its error numbers, registration and removal with contexts, the walks and
// name translations, the system calls, and the base nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "i386/include/md_var.h"

namespace {

using Name = std::vector<int>;

// Hands out the one thread that the requests in these tests run as. A test that points its
// td_ucred at a local credential changes the rights of each later request, so td_ucred must be
// null again before that local goes out of scope.
struct thread *td() { return &kfix::thread(); }

// Issues a request as the kernel itself, so old and newp are plain kernel pointers. The caller
// gives the room in *oldlen and reads the number of bytes produced from *ret. The const_cast is
// there because kernel_sysctl takes a non-const name.
int ksys(const Name &name, void *old, size_t *oldlen, const void *newp = nullptr,
	 size_t newlen = 0, size_t *ret = nullptr)
{
	return kernel_sysctl(td(), const_cast<int *>(name.data()),
			     (u_int)name.size(), old, oldlen, newp, newlen, ret,
			     0);
}

// Dotted name to numbers through sysctl.name2oid.
int name2oid(const std::string &text, Name *out)
{
	// The dotted text travels as the new value, without its NUL, and the numbers come back as the
	// old value. For "kern.ostype" ret is 8 bytes, so two ints, {1, 1}, are kept. On an error *out
	// stays as it was.
	int oid[CTL_MAXNAME];
	size_t len = sizeof(oid), ret = 0;
	int error = ksys({0, 3}, oid, &len, text.data(), text.size(), &ret);
	if (error == 0)
		out->assign(oid, oid + ret / sizeof(int));
	return error;
}

// For names that must exist. A failed lookup is recorded against the text but does not stop the
// test, and the caller then goes on with an empty name.
Name oid_of(const std::string &text)
{
	Name n;
	EXPECT_EQ(name2oid(text, &n), 0) << text;
	return n;
}

// Offers room for exactly one int. The variable may stay unset when the request fails, so check
// the returned error before using it.
int read_int(const Name &name, int *v)
{
	size_t len = sizeof(*v);
	return ksys(name, v, &len);
}

int write_int(const Name &name, int v)
{
	return ksys(name, nullptr, nullptr, &v, sizeof(v));
}

// Drops the last byte of the reply, which is taken to be the NUL: "initial" arrives as 8 bytes and
// gives 7 characters. A failure and an empty string both give "", so pass error where the
// difference matters.
std::string read_string(const Name &name, int *error = nullptr)
{
	char buf[2048];
	size_t len = sizeof(buf), ret = 0;
	int e = ksys(name, buf, &len, nullptr, 0, &ret);
	if (error != nullptr)
		*error = e;
	return e == 0 && ret > 0 ? std::string(buf, ret - 1) : "";
}

// Every test gets its own subtree "t" at the root, freed with its context.
class Sysctl : public ::testing::Test {
protected:
	struct sysctl_ctx_list ctx;
	struct sysctl_oid *top = nullptr;

	// The order counts: the fakes are reset before the kernel fixture starts, the tree must stand
	// before anything is added to it, and ctx must be initialised before the first entry is
	// recorded in it. The last check is an ASSERT because name() and kids() go through top.
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		kfix::sysctl_tree();
		sysctl_ctx_init(&ctx);
		top = SYSCTL_ADD_NODE(&ctx, &sysctl__children, OID_AUTO, "t",
				      CTLFLAG_RW, nullptr, "test tree");
		ASSERT_NE(top, nullptr);
	}
	// The context is freed while the tree still exists, and the free must succeed. So each test
	// has to leave ctx with entries that can be removed. Leaves still point at locals of the
	// finished test body here, so nothing may read them before they are gone.
	void TearDown() override
	{
		EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
		kfix::leave();
		fake::reset();
	}
	struct sysctl_oid_list *kids() { return SYSCTL_CHILDREN(top); }
	// The numeric name of an entry in the test tree.
	Name name(struct sysctl_oid *oidp)
	{
		// The name starts with the number of "t", and path_to() appends one number for each level
		// below it. For top itself that single number is the whole name.
		Name n = {top->oid_number};
		if (oidp != top) {
			EXPECT_TRUE(path_to(kids(), oidp, n)) << oidp->oid_name;
		}
		return n;
	}
	// Depth-first search that keeps in n the numbers on the way to the current entry. A number is
	// pushed before the entry is looked at and popped when neither it nor its subtree matches, so
	// a false result leaves n as it was on entry.
	static bool path_to(struct sysctl_oid_list *l, struct sysctl_oid *want,
			    Name &n)
	{
		struct sysctl_oid *p;
		SLIST_FOREACH(p, l, oid_link) {
			n.push_back(p->oid_number);
			if (p == want)
				return true;
			// Nodes with a handler interpret the rest of the name themselves, so they are not
			// searched for children.
			if ((p->oid_kind & CTLTYPE) == CTLTYPE_NODE &&
			    p->oid_handler == nullptr &&
			    path_to(SYSCTL_CHILDREN(p), want, n))
				return true;
			n.pop_back();
		}
		return false;
	}
};

// Covers both forms of an int leaf: with a pointer the variable is served, with a null pointer the
// constant given after it.
TEST_F(Sysctl, IntLeavesReadAndWriteTheVariable)
{
	int v = 41;
	auto *o = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "i", CTLFLAG_RW, &v, 0,
				 "an int");
	int got = 0;
	EXPECT_EQ(read_int(name(o), &got), 0);
	EXPECT_EQ(got, 41);
	EXPECT_EQ(write_int(name(o), -7), 0);
	EXPECT_EQ(v, -7);

	// A constant: the second argument is the value and cannot change.
	auto *c = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "c", CTLFLAG_RW,
				 nullptr, 1234, nullptr);
	EXPECT_EQ(read_int(name(c), &got), 0);
	EXPECT_EQ(got, 1234);
	// The constant was declared CTLFLAG_RW, so this refusal does not come from the access flags
	// but from there being no variable to store into.
	EXPECT_EQ(write_int(name(c), 5), EPERM);

	// A new value of the wrong size is refused.
	short s = 1;
	// Two bytes are offered where four are expected. The next check shows that the variable was
	// not partly overwritten.
	EXPECT_EQ(ksys(name(o), nullptr, nullptr, &s, sizeof(s)), EINVAL);
	EXPECT_EQ(v, -7);
}

// The values have their high bits set on purpose, so that a wrong sign extension or a wrong width
// would show up in what is read back.
TEST_F(Sysctl, CharLongAndUnsignedLeaves)
{
	// A signed char would turn 200 into -56 on its way to an int.
	u_char ch = 200;
	long l = -3;
	u_long ul = 0xfffffff0ul;
	u_int ui = 0x80000000u;
	auto *oc = SYSCTL_ADD_OID(&ctx, kids(), OID_AUTO, "ch",
				  CTLTYPE_INT | CTLFLAG_RW, &ch, 0,
				  sysctl_handle_char, "T,u_char", nullptr);
	// A constant is narrowed to a byte as well: 0x1ff is read as 0xff.
	auto *occ = SYSCTL_ADD_OID(&ctx, kids(), OID_AUTO, "chc",
				   CTLTYPE_INT | CTLFLAG_RD, nullptr, 0x1ff,
				   sysctl_handle_char, "T,u_char", nullptr);
	auto *ol = SYSCTL_ADD_LONG(&ctx, kids(), OID_AUTO, "l", CTLFLAG_RW, &l,
				   nullptr);
	auto *oul = SYSCTL_ADD_ULONG(&ctx, kids(), OID_AUTO, "ul", CTLFLAG_RW,
				     &ul, nullptr);
	auto *oui = SYSCTL_ADD_UINT(&ctx, kids(), OID_AUTO, "ui", CTLFLAG_RW,
				    &ui, 0, nullptr);
	// The long macro has no argument for a constant, so a null pointer leaves nothing to serve and
	// reading gives EINVAL.
	auto *onull = SYSCTL_ADD_LONG(&ctx, kids(), OID_AUTO, "lnull",
				      CTLFLAG_RD, nullptr, nullptr);

	int i;
	EXPECT_EQ(read_int(name(oc), &i), 0);
	EXPECT_EQ(i, 200);
	// The request carries a full int, and the low byte is what gets stored: 0x1234 becomes 0x34.
	EXPECT_EQ(write_int(name(oc), 0x1234), 0);
	EXPECT_EQ(ch, 0x34);
	EXPECT_EQ(read_int(name(occ), &i), 0);
	EXPECT_EQ(i, 0xff);

	long got;
	size_t len = sizeof(got);
	EXPECT_EQ(ksys(name(ol), &got, &len), 0);
	EXPECT_EQ(got, -3);
	long nl = 99;
	EXPECT_EQ(ksys(name(ol), nullptr, nullptr, &nl, sizeof(nl)), 0);
	EXPECT_EQ(l, 99);
	u_long gotul;
	len = sizeof(gotul);
	EXPECT_EQ(ksys(name(oul), &gotul, &len), 0);
	EXPECT_EQ(gotul, 0xfffffff0ul);
	u_int gotui;
	len = sizeof(gotui);
	EXPECT_EQ(ksys(name(oui), &gotui, &len), 0);
	EXPECT_EQ(gotui, 0x80000000u);
	len = sizeof(got);
	EXPECT_EQ(ksys(name(onull), &got, &len), EINVAL);
}

// A new value must leave room for the terminating NUL, so a 16-byte buffer takes 15 characters and
// refuses 16. A refused value leaves the old one in place.
TEST_F(Sysctl, StringLeafTakesValuesShorterThanItsBuffer)
{
	char buf[16] = "initial";
	auto *o = SYSCTL_ADD_STRING(&ctx, kids(), OID_AUTO, "s", CTLFLAG_RW, buf,
				    sizeof(buf), "a string");
	EXPECT_EQ(read_string(name(o)), "initial");

	std::string v15(15, 'a'), v16(16, 'b');
	EXPECT_EQ(ksys(name(o), nullptr, nullptr, v15.data(), v15.size()), 0);
	EXPECT_EQ(std::string(buf), v15);
	EXPECT_EQ(ksys(name(o), nullptr, nullptr, v16.data(), v16.size()),
		  EINVAL);
	EXPECT_EQ(std::string(buf), v15);
	// Two bytes arrive without a NUL. If the handler did not terminate the string itself, buf
	// would read "xy" followed by the remaining a's of the earlier value.
	EXPECT_EQ(ksys(name(o), nullptr, nullptr, "xy", 2), 0);
	EXPECT_STREQ(buf, "xy");

	// Read-only strings are refused before the handler runs.
	auto *ro = SYSCTL_ADD_STRING(&ctx, kids(), OID_AUTO, "ro", CTLFLAG_RD,
				     buf, sizeof(buf), nullptr);
	EXPECT_EQ(ksys(name(ro), nullptr, nullptr, "z", 1), EPERM);
	EXPECT_STREQ(buf, "xy");
}

// Asking without a buffer learns the size; a short buffer is filled and
// the request fails with ENOMEM.
TEST_F(Sysctl, OldBufferSizeRules)
{
	// The leaf is added with length 0, so the size has to come from the string: ten digits and the
	// NUL make 11 bytes.
	char val[] = "0123456789";
	auto *o = SYSCTL_ADD_STRING(&ctx, kids(), OID_AUTO, "s", CTLFLAG_RD, val,
				    0, nullptr);
	size_t len = 0, ret = 0;
	EXPECT_EQ(ksys(name(o), nullptr, &len, nullptr, 0, &ret), 0);
	EXPECT_EQ(ret, 11u);

	char small[4];
	// The request is told of three bytes, so the fourth is a guard that must still be '#'
	// afterwards.
	memset(small, '#', sizeof(small));
	len = 3;
	ret = 0;
	EXPECT_EQ(ksys(name(o), small, &len, nullptr, 0, &ret), ENOMEM);
	EXPECT_EQ(std::string(small, 4), "012#");
	// On ENOMEM ret counts the bytes copied, not the 11 that would have been needed.
	EXPECT_EQ(ret, 3u);

	// Room for exactly 11 bytes is enough, NUL included.
	char exact[11];
	len = sizeof(exact);
	EXPECT_EQ(ksys(name(o), exact, &len, nullptr, 0, &ret), 0);
	EXPECT_EQ(ret, 11u);
	EXPECT_STREQ(exact, val);
}

// Needs a name of its own, because SYSCTL_ADD_STRUCT takes the type name and builds the format
// string "S,pair" from it.
struct pair {
	int a, b;
};

// An opaque leaf is copied as raw bytes, and a new value must have exactly the size of the record.
TEST_F(Sysctl, OpaqueAndStructLeavesCopyBothWays)
{
	struct pair p = {1, 2};
	auto *o = SYSCTL_ADD_STRUCT(&ctx, kids(), OID_AUTO, "p", CTLFLAG_RW, &p,
				    pair, "a pair");
	EXPECT_STREQ(o->oid_fmt, "S,pair");
	struct pair got = {};
	size_t len = sizeof(got);
	EXPECT_EQ(ksys(name(o), &got, &len), 0);
	EXPECT_EQ(got.a, 1);
	EXPECT_EQ(got.b, 2);
	struct pair nv = {7, 8};
	// One request both reads and writes. The old record goes out before the new one comes in,
	// which is why got holds 1 while p ends up as {7, 8}.
	EXPECT_EQ(ksys(name(o), &got, &len, &nv, sizeof(nv)), 0);
	EXPECT_EQ(got.a, 1); // the old value comes back
	EXPECT_EQ(p.a, 7);
	EXPECT_EQ(p.b, 8);
	// Four of the eight bytes are refused rather than taken as a partial update.
	EXPECT_EQ(ksys(name(o), nullptr, nullptr, &nv, 4), EINVAL);
}

// A request whose copy-out bumps the thread's switch counter: the copy
// is made again from the start, three times in all.
struct Switchy {
	static int calls;
	// Stands in for the request's copy-out function. Changing td_swvoltick makes it look as if the
	// thread had been switched during the copy, and advancing oldidx lets the test see whether the
	// handler rewinds before it copies again.
	static int copyout(struct sysctl_req *req, const void *p, size_t l)
	{
		(void)p;
		calls++;
		td()->td_swvoltick++;
		req->oldidx += l;
		return 0;
	}
	static int copyin(struct sysctl_req *req, void *p, size_t l)
	{
		(void)p;
		// Copy-ins count in hundreds and copy-outs in ones, so one counter tells them apart: 103
		// means three copies out and one copy in.
		calls += 100;
		req->newidx += l;
		return 0;
	}
};
int Switchy::calls;

// Calls the three opaque handlers directly with a hand-made request, because the copy functions
// have to be replaced. The counter moves during each copy-out, so nothing but a limit on the tries
// can end the repetition.
TEST_F(Sysctl, OpaqueCopiesAgainWhenTheThreadWasSwitched)
{
	char data[8] = {};
	struct sysctl_req req = {};
	req.td = td();
	req.oldfunc = Switchy::copyout;
	req.newfunc = Switchy::copyin;
	req.newptr = data;
	req.newlen = sizeof(data);

	struct {
		int (*handler)(SYSCTL_HANDLER_ARGS);
		int calls;
		// Expected offsets after the call. Three copies of 8 bytes must still leave oldidx at 8,
		// not 24, which shows that each try starts from the beginning. An offset of 0 means that
		// direction was not used.
		size_t oldidx, newidx;
	} cases[] = {{sysctl_handle_opaque, 3 + 100, 8, 8},
		     {sysctl_handle_copyout_opaque, 3, 8, 0},
		     {sysctl_handle_copyin_opaque, 100, 0, 8}};
	for (auto &c : cases) {
		Switchy::calls = 0;
		// The offsets and the call counter are carried in shared state, so they are cleared before
		// each handler.
		req.oldidx = req.newidx = 0;
		EXPECT_EQ(c.handler(nullptr, data, sizeof(data), &req), 0);
		EXPECT_EQ(Switchy::calls, c.calls);
		EXPECT_EQ(req.oldidx, c.oldidx);
		EXPECT_EQ(req.newidx, c.newidx);
	}
}

TEST_F(Sysctl, MillisecondsShowTicks)
{
	// hz is a kernel global, so it is put back at the end. The checks in between are EXPECTs,
	// which do not leave the function early.
	int saved = hz;
	// With 100 ticks a second one tick lasts 10 ms, so 50 ticks read as 500 and a written 30 is
	// stored as 3 ticks.
	hz = 100;
	int ticks_var = 50;
	auto *o = SYSCTL_ADD_PROC(&ctx, kids(), OID_AUTO, "ms",
				  CTLTYPE_INT | CTLFLAG_RW, &ticks_var, 0,
				  sysctl_msec_to_ticks, "I", nullptr);
	int got;
	EXPECT_EQ(read_int(name(o), &got), 0);
	EXPECT_EQ(got, 500);
	EXPECT_EQ(write_int(name(o), 30), 0);
	EXPECT_EQ(ticks_var, 3);
	// 5 ms is less than one tick. It is refused instead of being rounded to 0, and the stored 3
	// ticks stay.
	EXPECT_EQ(write_int(name(o), 5), EINVAL);
	EXPECT_EQ(ticks_var, 3);
	hz = saved;
}

// A node handler gets the unused part of the name: arg1 points at the numbers and arg2 counts
// them. Joining them as decimal digits makes the reply show what arrived, so {1, 2, 3} gives 123
// and no numbers give 0.
static int rest_handler(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	int sum = 0;
	for (int i = 0; i < arg2; i++)
		sum = sum * 10 + name[i];
	return SYSCTL_OUT(req, &sum, sizeof(sum));
}

// Each way a numeric name can miss has its own error: ENOENT for an unknown number or an empty
// name, ENOTDIR for going on past a leaf, EISDIR for stopping at a plain node, and EINVAL for a
// leaf with nothing to serve it.
TEST_F(Sysctl, NamesThatServeNothing)
{
	int v = 0;
	auto *leaf = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "leaf", CTLFLAG_RW,
				    &v, 0, nullptr);
	auto *dir = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "dir", CTLFLAG_RW,
				    nullptr, nullptr);
	auto *h = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "h", CTLFLAG_RD,
				  rest_handler, nullptr);
	// Calls the function behind the macros, so that a null handler can be given for a leaf.
	auto *bare = sysctl_add_oid(&ctx, kids(), OID_AUTO, "bare", CTLTYPE_INT | CTLFLAG_RD,
				    &v, 0, nullptr, "I", nullptr);
	Name ln = name(leaf), dn = name(dir), hn = name(h);
	int got;
	struct {
		Name n;
		int error;
	} cases[] = {
	    {{top->oid_number, 99999}, ENOENT},
	    {{99999}, ENOENT},
	    {{ln[0], ln[1], 1}, ENOTDIR},
	    {dn, EISDIR},
	    {{top->oid_number}, EISDIR},
	    {{}, ENOENT},
	    {name(bare), EINVAL}, // a leaf without a handler
	};
	for (auto &c : cases)
		EXPECT_EQ(read_int(c.n, &got), c.error) << c.n.size();

	// A node with a handler takes the rest of the name.
	Name longer = hn;
	longer.insert(longer.end(), {1, 2, 3});
	EXPECT_EQ(read_int(longer, &got), 0);
	EXPECT_EQ(got, 123);
	// The same kind of request that gives EISDIR on a plain node works here, because the handler
	// is called with zero numbers left.
	EXPECT_EQ(read_int(hn, &got), 0);
	EXPECT_EQ(got, 0);
}

// Runs the write checks as a table of credential, secure level and entry. CTLFLAG_ANYBODY opens an
// entry to ordinary users, CTLFLAG_PRISON opens it to root in a jail but not to other jailed
// users, and CTLFLAG_SECURE2 closes it from level 2 on.
TEST_F(Sysctl, WritesNeedTheRightsTheEntryAsks)
{
	int v = 0;
	auto *rw = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "rw", CTLFLAG_RW, &v,
				  0, nullptr);
	auto *any = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "any",
				   CTLFLAG_RW | CTLFLAG_ANYBODY, &v, 0, nullptr);
	auto *pri = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "pri",
				   CTLFLAG_RW | CTLFLAG_PRISON, &v, 0, nullptr);
	auto *sec = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "sec",
				   CTLFLAG_RW | CTLFLAG_SECURE2, &v, 0, nullptr);
	auto *ro = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "ro", CTLFLAG_RD, &v,
				  0, nullptr);

	struct prison pr{};
	// The empty braces zero the records, so root and jroot have uid 0, and root and user have no
	// prison.
	struct ucred root{}, user{}, jroot{}, juser{};
	user.cr_uid = 1001;
	jroot.cr_prison = &pr;
	juser.cr_uid = 1001;
	juser.cr_prison = &pr;
	int saved = securelevel;
	struct {
		// A null credential stands for a request with no user behind it. It passes the privilege
		// check but is still bound by the secure level, as the last row shows.
		struct ucred *cred;
		int level;
		struct sysctl_oid *oid;
		int error;
	} cases[] = {
	    {nullptr, -1, rw, 0},  {&root, -1, rw, 0},   {&user, -1, rw, EPERM},
	    {&user, -1, any, 0},   {&jroot, -1, rw, EPERM}, {&jroot, -1, pri, 0},
	    {&user, -1, pri, EPERM}, {&juser, -1, pri, EPERM}, {&juser, -1, rw, EPERM},
	    {&root, -1, ro, EPERM}, {&root, 1, sec, 0},
	    {&root, 2, sec, EPERM}, {nullptr, 2, sec, EPERM},
	};
	for (auto &c : cases) {
		// These credentials live on this function's stack and the loop does not clear td_ucred.
		// The last row has a null one, which is what leaves the thread without a dangling pointer,
		// so keep such a row last.
		td()->td_ucred = c.cred;
		securelevel = c.level;
		EXPECT_EQ(write_int(name(c.oid), 1), c.error)
		    << c.oid->oid_name << " uid "
		    << (c.cred ? (int)c.cred->cr_uid : -1) << " level "
		    << c.level;
		// Reading works in each of these cases, including those where the write was refused.
		int got;
		EXPECT_EQ(read_int(name(c.oid), &got), 0);
	}
	securelevel = saved;
}

// Adding a node under a name that is already a node returns the existing entry and counts one more
// reference.
TEST_F(Sysctl, NodesRegisteredTwiceShareOneEntry)
{
	auto *a = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "foo", CTLFLAG_RW,
				  nullptr, nullptr);
	auto *b = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "foo", CTLFLAG_RW,
				  nullptr, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->oid_refcnt, 2u);
	// Takes away one of the two references, so the entry stays in the tree. The context has
	// recorded it twice but now stands for one reference, so one of its records is dropped below
	// to let TearDown() free the rest evenly.
	EXPECT_EQ(sysctl_remove_oid(a, 1, 0), 0);
	EXPECT_EQ(a->oid_refcnt, 1u);
	Name n;
	EXPECT_EQ(name2oid("t.foo", &n), 0);
	// The context still names it twice; freeing it copes.
	EXPECT_EQ(sysctl_ctx_entry_del(&ctx, a), 0);
}

// Unlike nodes, leaves are not shared: a second leaf of the same name is refused with a console
// message and a null result, and the first keeps serving its own variable.
TEST_F(Sysctl, ALeafNameCannotBeReused)
{
	int v = 1, w = 2;
	auto *a = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "x", CTLFLAG_RW, &v, 0,
				 nullptr);
	EXPECT_EQ(SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "x", CTLFLAG_RW, &w, 0,
				 nullptr),
		  nullptr);
	EXPECT_EQ(fake::console, "can't re-use a leaf (x)!\n");
	int got;
	EXPECT_EQ(read_int(name(a), &got), 0);
	EXPECT_EQ(got, 1);

	// The same through static registration.
	fake::console.clear();
	// A copy with the same parent and name plays the part of a statically declared entry, hence
	// the cleared CTLFLAG_DYN. It lives on the stack and must not end up in the list; the last two
	// checks show that a is still the sole child.
	struct sysctl_oid dup = *a;
	dup.oid_kind &= ~CTLFLAG_DYN;
	sysctl_register_oid(&dup);
	EXPECT_EQ(fake::console, "can't re-use a leaf (x)!\n");
	EXPECT_EQ(SLIST_FIRST(kids()), a);
	EXPECT_EQ(SLIST_NEXT(a, oid_link), nullptr);
}

// Walks through the refusals in order: static entries, a null entry, a node with children when
// recursion is off, and a subtree in which one child has a second holder. Only then does the
// removal go through.
TEST_F(Sysctl, RemovalRules)
{
	Name ostype = oid_of("kern.ostype");
	struct sysctl_oid *st;
	EXPECT_EQ(sysctl_find_oid(ostype.data(), 2, &st, nullptr, nullptr), 0);
	EXPECT_EQ(sysctl_remove_oid(st, 1, 1), EINVAL);
	EXPECT_EQ(fake::console, "can't remove non-dynamic nodes!\n");
	EXPECT_EQ(sysctl_remove_oid(nullptr, 1, 1), EINVAL);

	// A separate context is used because the subtree is removed directly, behind the back of the
	// context that recorded it.
	struct sysctl_ctx_list mine;
	sysctl_ctx_init(&mine);
	auto *n = SYSCTL_ADD_NODE(&mine, kids(), OID_AUTO, "n", CTLFLAG_RW,
				  nullptr, "node");
	int v = 0;
	SYSCTL_ADD_INT(&mine, SYSCTL_CHILDREN(n), OID_AUTO, "i", CTLFLAG_RW, &v,
		       0, "leaf");
	auto *sub = SYSCTL_ADD_NODE(&mine, SYSCTL_CHILDREN(n), OID_AUTO, "sub",
				    CTLFLAG_RW, nullptr, nullptr);
	SYSCTL_ADD_INT(&mine, SYSCTL_CHILDREN(sub), OID_AUTO, "j", CTLFLAG_RW,
		       &v, 0, nullptr);
	// The last argument switches recursion on. Without it a node with children is left alone.
	EXPECT_EQ(sysctl_remove_oid(n, 1, 0), ENOTEMPTY);

	// A child someone else holds too keeps its parent in place.
	SYSCTL_ADD_NODE(&ctx, SYSCTL_CHILDREN(n), OID_AUTO, "sub", CTLFLAG_RW,
			nullptr, nullptr);
	// One reference belongs to mine and the other to ctx.
	EXPECT_EQ(sub->oid_refcnt, 2u);
	// A recursive removal that fails is not undone. Leaf i is already gone, while sub merely gives
	// up one of its two references and keeps its own child j, as the lookups that follow show.
	EXPECT_EQ(sysctl_remove_oid(n, 1, 1), ENOTEMPTY);
	Name got;
	EXPECT_EQ(name2oid("t.n.sub", &got), 0);
	EXPECT_EQ(name2oid("t.n.i", &got), ENOENT);
	EXPECT_EQ(name2oid("t.n.sub.j", &got), 0);
	// Drops the record that ctx has of sub, not a reference. Without this TearDown() would follow
	// a pointer to an entry that the next removal frees.
	EXPECT_EQ(sysctl_ctx_entry_del(&ctx, sub), 0);

	// Now nothing holds on: the whole subtree goes, memory and all.
	int frees = fake::free_calls;
	EXPECT_EQ(sysctl_remove_oid(n, 1, 1), 0);
	EXPECT_EQ(name2oid("t.n", &got), ENOENT);
	EXPECT_GT(fake::free_calls, frees);
	// The context's entries now point at freed records; drop them.
	while (!TAILQ_EMPTY(&mine)) {
		auto *e = TAILQ_FIRST(&mine);
		TAILQ_REMOVE(&mine, e, link);
		free(e, M_SYSCTLOID);
	}
}

// A count of 0 is reported on the console and the entry stays where it is, even though the removal
// was asked for.
TEST_F(Sysctl, BadReferenceCountIsReported)
{
	int v;
	auto *o = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "z", CTLFLAG_RW, &v, 0,
				 nullptr);
	o->oid_refcnt = 0;
	EXPECT_EQ(sysctl_remove_oid(o, 0, 0), EINVAL);
	EXPECT_EQ(fake::console, "Warning: bad oid_refcnt=0 (z)!\n");
	// Put back so that TearDown() can remove the entry in the normal way.
	o->oid_refcnt = 1;
}

// Freeing a context is all or nothing.
TEST_F(Sysctl, ContextFreeRestoresEverythingWhenOneEntryRefuses)
{
	struct sysctl_ctx_list mine;
	EXPECT_EQ(sysctl_ctx_init(nullptr), EINVAL);
	sysctl_ctx_init(&mine);
	int v = 0;
	// The static node is added between a and b, so there is an ordinary entry on either side of
	// the one that refuses, whichever end the free starts from.
	auto *a = SYSCTL_ADD_INT(&mine, kids(), OID_AUTO, "a", CTLFLAG_RW, &v, 0,
				 nullptr);
	// A static node taken into the context cannot be removed.
	auto *kern = SYSCTL_ADD_NODE(&mine, &sysctl__children, OID_AUTO, "kern",
				     CTLFLAG_RW, nullptr, nullptr);
	ASSERT_NE(kern, nullptr);
	// Although OID_AUTO was asked for, the existing node is returned with its fixed number.
	EXPECT_EQ(kern->oid_number, CTL_KERN);
	auto *b = SYSCTL_ADD_INT(&mine, kids(), OID_AUTO, "b", CTLFLAG_RW, &v, 0,
				 nullptr);
	// Taken after the add above, so it already includes the reference held through mine.
	u_int kernref = kern->oid_refcnt;

	EXPECT_EQ(sysctl_ctx_free(&mine), EBUSY);
	Name n;
	EXPECT_EQ(name2oid("t.b", &n), 0);
	// The restored entries must have their old numbers too, since a caller may have looked them up
	// before.
	EXPECT_EQ(n, name(b));
	EXPECT_EQ(name2oid("t.a", &n), 0);
	EXPECT_EQ(n, name(a));
	EXPECT_EQ(kern->oid_refcnt, kernref);

	// Once the refusing entry is out of the context, the rest can be freed. A second deletion
	// finds no record.
	EXPECT_EQ(sysctl_ctx_entry_del(&mine, kern), 0);
	EXPECT_EQ(sysctl_ctx_entry_del(&mine, kern), ENOENT);
	EXPECT_EQ(sysctl_ctx_entry_del(nullptr, kern), EINVAL);
	// Deleting the record did not give back the reference that adding the node took, so the test
	// drops it by hand.
	kern->oid_refcnt--;
	EXPECT_EQ(sysctl_ctx_free(&mine), 0);
	EXPECT_EQ(name2oid("t.a", &n), ENOENT);
	EXPECT_EQ(name2oid("t.b", &n), ENOENT);
	EXPECT_EQ(name2oid("kern.ostype", &n), 0);
	// The freed context is empty and can be filled and freed again.
	EXPECT_TRUE(TAILQ_EMPTY(&mine));
	SYSCTL_ADD_INT(&mine, kids(), OID_AUTO, "c", CTLFLAG_RW, &v, 0, nullptr);
	EXPECT_EQ(name2oid("t.c", &n), 0);
	EXPECT_EQ(sysctl_ctx_free(&mine), 0);
	EXPECT_EQ(name2oid("t.c", &n), ENOENT);
}

// Entries are inserted out of order to show where each lands. A number may occur twice, in which
// case the newcomer goes behind the one already there.
TEST_F(Sysctl, ChildrenStaySortedByNumber)
{
	int v = 0;
	auto add = [&](const char *nm, int nbr) {
		return SYSCTL_ADD_INT(&ctx, kids(), nbr, nm, CTLFLAG_RW, &v, 0,
				      nullptr);
	};
	add("five", 5);
	add("three", 3);
	add("five_again", 5);
	add("nine", 9);
	auto *a1 = add("auto1", OID_AUTO);
	auto *a2 = add("auto2", OID_AUTO);
	// Automatic numbers start at CTL_AUTO_START and count up, so here they sort after the fixed
	// numbers 3, 5 and 9.
	EXPECT_GE(a1->oid_number, CTL_AUTO_START);
	EXPECT_EQ(a2->oid_number, a1->oid_number + 1);
	EXPECT_GE(top->oid_number, CTL_AUTO_START);

	std::vector<std::string> order;
	struct sysctl_oid *p;
	SLIST_FOREACH(p, kids(), oid_link)
		order.push_back(p->oid_name);
	EXPECT_EQ(order, (std::vector<std::string>{"three", "five", "five_again",
						   "nine", "auto1", "auto2"}));
}

// Moving to the present parent changes nothing, moving to a parent that already has the name is
// refused, and a real move replaces the fixed number with an automatic one.
TEST_F(Sysctl, MovingTakesANewNumber)
{
	auto *d1 = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "d1", CTLFLAG_RW,
				   nullptr, nullptr);
	auto *d2 = SYSCTL_ADD_NODE(&ctx, kids(), OID_AUTO, "d2", CTLFLAG_RW,
				   nullptr, nullptr);
	int v = 0;
	auto *x = SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(d1), 7, "x", CTLFLAG_RW,
				 &v, 0, nullptr);
	SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(d2), OID_AUTO, "x", CTLFLAG_RW, &v,
		       0, nullptr);
	EXPECT_EQ(sysctl_move_oid(x, SYSCTL_CHILDREN(d1)), 0);
	EXPECT_EQ(x->oid_number, 7);
	EXPECT_EQ(sysctl_move_oid(x, SYSCTL_CHILDREN(d2)), EEXIST);
	// The number 7 is not carried along. After the move the entry is found under its new path and
	// no longer under the old one.
	EXPECT_EQ(sysctl_move_oid(x, kids()), 0);
	EXPECT_GE(x->oid_number, CTL_AUTO_START);
	Name n;
	EXPECT_EQ(name2oid("t.x", &n), 0);
	EXPECT_EQ(name2oid("t.d1.x", &n), ENOENT);
}

// One trailing dot is accepted, but an empty part elsewhere is not. Going on past a leaf gives
// ENOENT here, whereas the same mistake in a numeric name gives ENOTDIR.
TEST_F(Sysctl, DottedNamesTranslate)
{
	Name n;
	EXPECT_EQ(name2oid("kern.ostype", &n), 0);
	EXPECT_EQ(n, (Name{1, 1}));
	EXPECT_EQ(name2oid("kern.ostype.", &n), 0);
	EXPECT_EQ(n, (Name{1, 1}));
	EXPECT_EQ(name2oid("sysctl.name2oid", &n), 0);
	EXPECT_EQ(n, (Name{0, 3}));
	struct {
		std::string text;
		int error;
	} bad[] = {{"kern.nosuch", ENOENT},      {"nosuch", ENOENT},
		   {"kern.ostype.more", ENOENT}, {"", ENOENT},
		   {".", ENOENT},                {"kern..ostype", ENOENT},
		   {std::string(1023, 'k'), ENOENT},
		   {std::string(1024, 'k'), ENAMETOOLONG}};
	for (auto &b : bad)
		EXPECT_EQ(name2oid(b.text, &n), b.error) << b.text.size();
}

TEST_F(Sysctl, NumbersTranslateBackToText)
{
	int v;
	auto *leaf = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "leaf", CTLFLAG_RW,
				    &v, 0, nullptr);
	auto text = [](Name n) {
		// The name to translate follows the prefix {0, 1}, so {1, 1} is sent as {0, 1, 1, 1}.
		n.insert(n.begin(), {0, 1});
		return read_string(n);
	};
	EXPECT_EQ(text({1, 1}), "kern.ostype");
	// From the first number that has no entry onwards, the numbers themselves are printed. The
	// same happens to numbers that follow a leaf.
	EXPECT_EQ(text({1, 99999, 5}), "kern.99999.5");
	EXPECT_EQ(text({-5}), "-5");
	Name ln = name(leaf);
	EXPECT_EQ(text({ln[0], ln[1], 3}), "t.leaf.3");
	EXPECT_EQ(text({0, 3}), "sysctl.name2oid");
}

// Queries under {0, 4} return kind and format, those under {0, 5} the description. An entry that
// has no such text answers ENOENT.
TEST_F(Sysctl, FormatAndDescription)
{
	int v;
	auto *a = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "a", CTLFLAG_RW, &v, 0,
				 "described");
	auto *b = SYSCTL_ADD_OID(&ctx, kids(), OID_AUTO, "b",
				 CTLTYPE_INT | CTLFLAG_RD, &v, 0,
				 sysctl_handle_int, nullptr, nullptr);
	Name fa = name(a), fb = name(b);
	fa.insert(fa.begin(), {0, 4});
	// Mirrors the reply: the kind as an unsigned int, directly followed by the format string with
	// its NUL. For "I" that makes 4 + 2 bytes.
	struct {
		u_int kind;
		char fmt[8];
	} out = {};
	size_t len = sizeof(out), ret;
	EXPECT_EQ(ksys(fa, &out, &len, nullptr, 0, &ret), 0);
	EXPECT_EQ(ret, 4u + 2u);
	// CTLFLAG_DYN was not passed in; it is added when an entry is created at run time.
	EXPECT_EQ(out.kind, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_DYN);
	EXPECT_STREQ(out.fmt, "I");
	fb.insert(fb.begin(), {0, 4});
	EXPECT_EQ(ksys(fb, &out, &len), ENOENT);

	Name da = name(a), db = name(b);
	da.insert(da.begin(), {0, 5});
	db.insert(db.begin(), {0, 5});
	EXPECT_EQ(read_string(da), "described");
	int error;
	// The text alone would not show the failure, since read_string() returns "" for an error, so
	// the error is fetched as well.
	read_string(db, &error);
	EXPECT_EQ(error, ENOENT);
}

// The next-leaf walk: depth first, ascending, skipping what asks to be
// skipped, and never handing back its argument.
TEST_F(Sysctl, NextWalksLeavesInOrder)
{
	int v;
	SYSCTL_ADD_INT(&ctx, kids(), 1, "one", CTLFLAG_RW, &v, 0, nullptr);
	auto *d = SYSCTL_ADD_NODE(&ctx, kids(), 2, "dir", CTLFLAG_RW, nullptr,
				  nullptr);
	// A node with nothing under it must not appear in the walk.
	SYSCTL_ADD_NODE(&ctx, SYSCTL_CHILDREN(d), 1, "empty", CTLFLAG_RW,
			nullptr, nullptr);
	SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(d), 2, "in", CTLFLAG_RW, &v, 0,
		       nullptr);
	SYSCTL_ADD_INT(&ctx, kids(), 3, "hidden", CTLFLAG_RW | CTLFLAG_SKIP, &v,
		       0, nullptr);
	// The skip flag on a node hides its contents too, although "under" has no such flag itself.
	auto *hd = SYSCTL_ADD_NODE(&ctx, kids(), 4, "hiddendir",
				   CTLFLAG_RW | CTLFLAG_SKIP, nullptr, nullptr);
	SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(hd), 1, "under", CTLFLAG_RW, &v, 0,
		       nullptr);
	// A node with a handler has no children to enter, so the walk reports the node itself.
	SYSCTL_ADD_NODE(&ctx, kids(), 5, "handler", CTLFLAG_RD, rest_handler,
			nullptr);
	SYSCTL_ADD_INT(&ctx, kids(), 6, "last", CTLFLAG_RW, &v, 0, nullptr);

	int t = top->oid_number;
	// Asks for the leaf that follows the given name by putting {0, 2} in front of it. On an error
	// *to is left alone.
	auto next = [](Name from, Name *to) {
		from.insert(from.begin(), {0, 2});
		int buf[CTL_MAXNAME];
		size_t len = sizeof(buf), ret = 0;
		int error = ksys(from, buf, &len, nullptr, 0, &ret);
		if (error == 0)
			to->assign(buf, buf + ret / sizeof(int));
		return error;
	};
	std::vector<Name> seen;
	Name cur = {t};
	Name nx;
	// The walk continues into whatever follows the test tree, so the loop also stops when the
	// first number is no longer t.
	while (next(cur, &nx) == 0 && nx[0] == t) {
		seen.push_back(nx);
		cur = nx;
	}
	EXPECT_EQ(seen, (std::vector<Name>{{t, 1}, {t, 2, 2}, {t, 5}, {t, 6}}));

	// From inside a subtree and from a name that does not exist.
	EXPECT_EQ(next({t, 2, 1}, &nx), 0);
	EXPECT_EQ(nx, (Name{t, 2, 2}));
	// The name runs on below the skipped leaf 3, where nothing exists. The walk still finds its
	// place by number: 4 is skipped as well, so 5 comes next.
	EXPECT_EQ(next({t, 3, 7, 7}, &nx), 0);
	EXPECT_EQ(nx, (Name{t, 5}));
}

// Follows the walk from the empty name to its end and checks its overall shape instead of a fixed
// list, so that new entries elsewhere do not break the test.
TEST_F(Sysctl, NextCoversTheWholeTreeOnce)
{
	Name cur = {};
	int n = 0;
	std::vector<Name> seen;
	for (;;) {
		Name from = cur;
		from.insert(from.begin(), {0, 2});
		int buf[CTL_MAXNAME];
		size_t len = sizeof(buf), ret = 0;
		if (ksys(from, buf, &len, nullptr, 0, &ret) != 0)
			break;
		Name nx(buf, buf + ret / sizeof(int));
		// Vectors compare number by number, so a strictly rising sequence proves both the order
		// and that no leaf is returned twice.
		ASSERT_TRUE(seen.empty() || seen.back() < nx);
		seen.push_back(nx);
		cur = nx;
		// A bound on the walk, so that one that does not end fails the test instead of hanging it.
		ASSERT_LT(++n, 10000);
	}
	EXPECT_NE(std::find(seen.begin(), seen.end(), Name{1, 1}), seen.end());
	EXPECT_NE(std::find(seen.begin(), seen.end(), Name{0, 3}), seen.end());
	EXPECT_EQ(fake::console.find("Bad oid"), std::string::npos);
}

TEST_F(Sysctl, ByNameReachesTheSameEntry)
{
	int v = 5;
	SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "byname", CTLFLAG_RW, &v, 0,
		       nullptr);
	int got = 0;
	size_t len = sizeof(got), ret = 0;
	// The name is resolved and the request made in one call. The size comes back through ret as it
	// does for a numeric name.
	EXPECT_EQ(kernel_sysctlbyname(td(), "t.byname", &got, &len, nullptr, 0,
				      &ret, 0),
		  0);
	EXPECT_EQ(got, 5);
	EXPECT_EQ(ret, sizeof(int));
	int nv = 6;
	EXPECT_EQ(kernel_sysctlbyname(td(), "t.byname", nullptr, nullptr, &nv,
				      sizeof(nv), nullptr, 0),
		  0);
	EXPECT_EQ(v, 6);
	EXPECT_EQ(kernel_sysctlbyname(td(), "t.nosuch", &got, &len, nullptr, 0,
				      nullptr, 0),
		  ENOENT);
}

// The system call copies its arguments from user memory (host memory
// here, with the first page faulting).
TEST_F(Sysctl, SystemCallPath)
{
	int v = 3;
	auto *o = SYSCTL_ADD_INT(&ctx, kids(), OID_AUTO, "u", CTLFLAG_RW, &v, 0,
				 nullptr);
	Name n = name(o);
	int got = 0;
	size_t len = sizeof(got);
	// The fields are the name, its length, the old buffer, the pointer to its size, the new value
	// and its length, in that order.
	struct sysctl_args a = {n.data(), (u_int)n.size(), &got, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), 0);
	EXPECT_EQ(got, 3);
	EXPECT_EQ(len, sizeof(int));

	int nv = 9;
	a = {n.data(), (u_int)n.size(), nullptr, nullptr, &nv, sizeof(nv)};
	EXPECT_EQ(__sysctl(td(), &a), 0);
	EXPECT_EQ(v, 9);

	// Too short a buffer: ENOMEM and the produced size.
	char c;
	len = 1;
	a = {n.data(), (u_int)n.size(), &c, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), ENOMEM);
	// The size written back is the one byte that fitted, not the four of the whole value.
	EXPECT_EQ(len, 1u);

	// The system call limits the length of a name: one number and 25 numbers are both refused with
	// EINVAL. A request from the kernel may have a single number, which gave EISDIR for a node.
	Name one = {1}, big(25, 1);
	len = sizeof(got);
	a = {one.data(), 1, &got, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), EINVAL);
	a = {big.data(), 25, &got, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), EINVAL);
	// Address 16 lies in the faulting first page. Each user pointer is tried in turn: the name,
	// the old buffer, the new value and the size pointer.
	a = {(int *)16, 2, &got, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), EFAULT);
	a = {n.data(), (u_int)n.size(), (void *)16, &len, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), EFAULT);
	a = {n.data(), (u_int)n.size(), nullptr, nullptr, (void *)16, 4};
	EXPECT_EQ(__sysctl(td(), &a), EFAULT);
	a = {n.data(), (u_int)n.size(), &got, (size_t *)16, nullptr, 0};
	EXPECT_EQ(__sysctl(td(), &a), EFAULT);
	// None of the failing calls above may leave the lock held.
	EXPECT_FALSE(mtx_owned(&Giant));
}

static int again_calls;
static int again_handler(SYSCTL_HANDLER_ARGS)
{
	// The first two calls put four junk bytes into the buffer before asking for a retry. If the
	// next try did not start at offset 0, the real value would no longer fit into the four-byte
	// buffer.
	if (++again_calls < 3) {
		int junk = 1;
		SYSCTL_OUT(req, &junk, sizeof(junk));
		return EAGAIN;
	}
	int v = 42;
	return SYSCTL_OUT(req, &v, sizeof(v));
}

// Only the system call retries a handler that asks for it, and each try
// starts the buffers afresh.
TEST_F(Sysctl, RetryOnEagainIsForUserRequestsOnly)
{
	auto *o = SYSCTL_ADD_PROC(&ctx, kids(), OID_AUTO, "again",
				  CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
				  again_handler, "I", nullptr);
	Name n = name(o);
	int got = 0;
	size_t len = sizeof(got), ret = 0;
	again_calls = 0;
	// Two tries end in EAGAIN and the third succeeds, which the caller sees as one successful
	// request with a size of four bytes.
	EXPECT_EQ(userland_sysctl(td(), n.data(), (u_int)n.size(), &got, &len,
				  1, nullptr, 0, &ret, 0),
		  0);
	EXPECT_EQ(again_calls, 3);
	EXPECT_EQ(got, 42);
	EXPECT_EQ(ret, sizeof(int));
	again_calls = 0;
	// A kernel request hands EAGAIN straight back after a single call.
	EXPECT_EQ(read_int(n, &got), EAGAIN);
	EXPECT_EQ(again_calls, 1);
}

static size_t wired_len;
// Wires the buffer and then notes how much of it may be written, so that the test can look at
// validlen from outside.
static int wire_handler(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	wired_len = req->validlen;
	int v = 77;
	return SYSCTL_OUT(req, &v, sizeof(v));
}

// A buffer that cannot be wired leaves nothing that may be written.
TEST_F(Sysctl, WiringTheOldBuffer)
{
	auto *o = SYSCTL_ADD_PROC(&ctx, kids(), OID_AUTO, "wire",
				  CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
				  wire_handler, "I", nullptr);
	Name n = name(o);
	int got = 0;
	size_t len = sizeof(got), ret;
	EXPECT_EQ(userland_sysctl(td(), n.data(), (u_int)n.size(), &got, &len,
				  1, nullptr, 0, &ret, 0),
		  0);
	EXPECT_EQ(got, 77);
	EXPECT_EQ(wired_len, sizeof(int));

	// Makes the wiring fail. wired_len becomes 0, so the handler got past sysctl_wire_old_buffer()
	// without an error. It is the later SYSCTL_OUT that has no room and gives ENOMEM, which leaves
	// got untouched.
	fake::vslock_error = ENOMEM;
	got = 0;
	EXPECT_EQ(userland_sysctl(td(), n.data(), (u_int)n.size(), &got, &len,
				  1, nullptr, 0, &ret, 0),
		  ENOMEM);
	EXPECT_EQ(wired_len, 0u);
	EXPECT_EQ(got, 0);

	// Kernel buffers are never wired.
	fake::vslock_error = EINVAL;
	EXPECT_EQ(read_int(n, &got), 0);
	EXPECT_EQ(got, 77);
}

TEST_F(Sysctl, OldKernelInformationCall)
{
	char buf[256];
	size_t size = sizeof(buf);
	struct getkerninfo_args a = {0x6500, buf, &size, 0};
	EXPECT_EQ(ogetkerninfo(td(), &a), 0);
	// The reply is a block of 23 words, 92 bytes, followed by three strings, each with its NUL.
	size_t need = 92 + sizeof("TARNO") + strlen(osrelease) + 1 +
		      sizeof("i386");
	EXPECT_EQ((size_t)td()->td_retval[0], need);
	EXPECT_EQ(size, need);
	u_int words[23];
	// The header is copied out because a char array need not be aligned for u_int.
	memcpy(words, buf, sizeof(words));
	// Words 8, 9 and 0 are offsets from the start of the buffer. The first string begins right
	// after the header, hence 92.
	EXPECT_EQ(words[8], 92u);
	EXPECT_STREQ(buf + words[8], "TARNO");
	EXPECT_STREQ(buf + words[9], osrelease);
	EXPECT_STREQ(buf + words[0], "i386");
	for (int i = 1; i < 23; i++) {
		if (i != 8 && i != 9) {
			EXPECT_EQ(words[i], 0u) << i;
		}
	}

	// A short buffer gets what fits; the call still says what is needed.
	memset(buf, '#', sizeof(buf));
	size = 10;
	EXPECT_EQ(ogetkerninfo(td(), &a), 0);
	// Two sizes are reported: size holds the bytes copied, while the return value stays at the
	// full need. Byte 10 is the guard behind the copied part.
	EXPECT_EQ(size, 10u);
	EXPECT_EQ((size_t)td()->td_retval[0], need);
	EXPECT_EQ(buf[10], '#');
	// A buffer without a size pointer: nothing copied, the size needed.
	memset(buf, '#', sizeof(buf));
	struct getkerninfo_args nosize = {0x6500, buf, nullptr, 0};
	EXPECT_EQ(ogetkerninfo(td(), &nosize), 0);
	EXPECT_EQ((size_t)td()->td_retval[0], need);
	EXPECT_EQ(buf[0], '#');

	a.op = 0x9900;
	EXPECT_EQ(ogetkerninfo(td(), &a), EOPNOTSUPP);
	// Requests the tree cannot serve yet pass its error on.
	a.op = 0x0200;
	EXPECT_EQ(ogetkerninfo(td(), &a), ENOENT);
	EXPECT_FALSE(mtx_owned(&Giant));
}

// The base nodes hold the system's own values.
TEST_F(Sysctl, BaseNodes)
{
	EXPECT_EQ(read_string({CTL_KERN, KERN_OSTYPE}), "TARNO");
	EXPECT_EQ(read_string(oid_of("kern.ident")), "GENERIC");
	EXPECT_EQ(read_string({CTL_HW, HW_MACHINE_ARCH}), "i386");
	EXPECT_EQ(read_string({CTL_USER, USER_CS_PATH}), "");
	int v;
	EXPECT_EQ(read_int({CTL_KERN, KERN_OSREV}, &v), 0);
	EXPECT_EQ(v, 199506);
	EXPECT_EQ(write_int({CTL_KERN, KERN_OSREV}, 1), EPERM);
	EXPECT_EQ(read_int({CTL_KERN, KERN_OSRELDATE}, &v), 0);
	EXPECT_EQ(v, 601000);
	EXPECT_EQ(read_int({CTL_HW, HW_PAGESIZE}, &v), 0);
	EXPECT_EQ(v, 4096);
	EXPECT_EQ(read_int({CTL_USER, USER_TZNAME_MAX}, &v), 0);
	EXPECT_EQ(v, 0);
	// The record's size as this build lays it out.
	EXPECT_EQ(read_int(oid_of("debug.sizeof.proc"), &v), 0);
	EXPECT_EQ(v, (int)sizeof(struct proc));

	u_long physmem_bytes;
	size_t len = sizeof(physmem_bytes);
	EXPECT_EQ(ksys({CTL_HW, HW_PHYSMEM}, &physmem_bytes, &len), 0);
	// The cast comes first so that the multiplication is done in u_long.
	EXPECT_EQ(physmem_bytes, (u_long)Maxmem * 4096);
	// Memory users may have: physical pages less the wired ones.
	long saved_physmem = physmem;
	u_int saved_wired = cnt.v_wire_count;
	// Chosen values make the result exact: 1000 pages less 300 wired ones leave 700 pages of 4096
	// bytes. Both globals are restored straight after the read.
	physmem = 1000;
	cnt.v_wire_count = 300;
	u_long usermem_bytes;
	len = sizeof(usermem_bytes);
	EXPECT_EQ(ksys({CTL_HW, HW_USERMEM}, &usermem_bytes, &len), 0);
	EXPECT_EQ(usermem_bytes, 700ul * 4096);
	physmem = saved_physmem;
	cnt.v_wire_count = saved_wired;
	EXPECT_EQ(read_int(oid_of("hw.512bmem"), &v), 0);
	// While platform_sysctl_hw_512bmem is 0 the entry is worked out from physical memory in units
	// of 512 bytes. A nonzero value replaces the result, so the variable is set back to 0
	// afterwards.
	EXPECT_EQ((u_long)v, physmem_bytes / 512);
	platform_sysctl_hw_512bmem = 1234;
	EXPECT_EQ(read_int(oid_of("hw.512bmem"), &v), 0);
	EXPECT_EQ(v, 1234);
	platform_sysctl_hw_512bmem = 0;
	EXPECT_EQ(ksys(oid_of("hw.512bmem"), nullptr, nullptr, &v, sizeof(v)),
		  EPERM);

	// Top-level descriptions.
	EXPECT_EQ(read_string({0, 5, CTL_KERN}), "High kernel, proc, limits &c");
	EXPECT_EQ(read_string({0, 5, CTL_P1003_1B}), "p1003_1b, (see p1003_1b.h)");
}

// The base entries as the system documents them, typed apart from their
// declarations: number (0 for an automatic one), type, access and
// description, and the value of each constant. A description of "" means
// the entry has none.
TEST_F(Sysctl, BaseEntriesMatchTheirDocumentedTable)
{
	// RO_TUN is read-only with CTLFLAG_TUN set, and RW_PRISON is writable with CTLFLAG_PRISON set.
	enum { RO, RW, RO_TUN, RW_PRISON };
	struct row {
		const char *name;
		int number;
		int type;
		int access;
		const char *descr;
		long value;          // constants only
		// Says whether value is to be compared. It is needed because 0 is a real value for many of
		// the constants.
		bool constant;
	} rows[] = {
	    {"kern.ostype", 1, CTLTYPE_STRING, RO, "Operating system type", 0, false},
	    {"kern.osrelease", 2, CTLTYPE_STRING, RO, "Operating system release", 0, false},
	    {"kern.osrevision", 3, CTLTYPE_INT, RO, "Operating system revision", 199506, true},
	    {"kern.version", 4, CTLTYPE_STRING, RO, "Kernel version", 0, false},
	    {"kern.maxproc", 6, CTLTYPE_INT, RO_TUN, "Maximum number of processes", 0, false},
	    {"kern.argmax", 8, CTLTYPE_INT, RO, "Maximum bytes of argument to execve(2)", 262144, true},
	    {"kern.securelevel", 9, CTLTYPE_INT, RW_PRISON, "Current secure level", 0, false},
	    {"kern.hostname", 10, CTLTYPE_STRING, RW_PRISON, "Hostname", 0, false},
	    {"kern.hostid", 11, CTLTYPE_ULONG, RW, "Host ID", 0, false},
	    {"kern.posix1version", 17, CTLTYPE_INT, RO, "Version of POSIX attempting to comply to", 200112, true},
	    {"kern.ngroups", 18, CTLTYPE_INT, RO, "Maximum number of groups a user can belong to", 16, true},
	    {"kern.job_control", 19, CTLTYPE_INT, RO, "Whether job control is available", 1, true},
	    {"kern.saved_ids", 20, CTLTYPE_INT, RO, "Whether saved set-group/user ID is available", 0, true},
	    {"kern.domainname", 22, CTLTYPE_STRING, RW, "Name of the current YP/NIS domain", 0, false},
	    {"kern.osreldate", 24, CTLTYPE_INT, RO, "Kernel release date", 601000, true},
	    {"kern.bootfile", 26, CTLTYPE_STRING, RW, "Name of kernel file booted", 0, false},
	    {"kern.maxprocperuid", 28, CTLTYPE_INT, RW, "Maximum processes allowed per userid", 0, false},
	    {"kern.secureconsole", 39, CTLTYPE_INT, RW, "Current security of console", 0, false},
	    {"kern.ident", 0, CTLTYPE_STRING, RO, "Kernel identifier", 0, false},
	    {"kern.maxusers", 0, CTLTYPE_INT, RO_TUN, "Hint for kernel tuning", 0, false},
	    {"kern.maxdsiz", 0, CTLTYPE_ULONG, RO_TUN, "Hint for kernel tuning", 0, false},
	    {"kern.use_boot_mask", 0, CTLTYPE_INT, RW, "Whether to ignore the boot mask", 0, false},
	    {"kern.fallback_elf_brand", 0, CTLTYPE_INT, RW, "compatibility for kern.fallback_elf_brand", 0, false},
	    {"hw.ncpu", 3, CTLTYPE_INT, RO, "Number of active CPUs", 0, false},
	    {"hw.byteorder", 4, CTLTYPE_INT, RO, "System byte order", 1234, true},
	    {"hw.physmem", 5, CTLTYPE_ULONG, RO, "", 0, false},
	    {"hw.usermem", 6, CTLTYPE_ULONG, RO, "", 0, false},
	    {"hw.pagesize", 7, CTLTYPE_INT, RO, "System memory page size", 4096, true},
	    {"hw.machine_arch", 11, CTLTYPE_STRING, RO, "System architecture", 0, false},
	    {"hw.realmem", 12, CTLTYPE_ULONG, RO, "", 0, false},
	    {"hw.availpages", 0, CTLTYPE_ULONG, RO, "", 0, false},
	    {"hw.512bmem", 0, CTLTYPE_INT, RO, "", 0, false},
	    {"user.cs_path", 1, CTLTYPE_STRING, RO, "PATH that finds all the standard utilities", 0, false},
	    {"user.bc_base_max", 2, CTLTYPE_INT, RO, "Max ibase/obase values in bc(1)", 0, true},
	    {"user.bc_dim_max", 3, CTLTYPE_INT, RO, "Max array size in bc(1)", 0, true},
	    {"user.bc_scale_max", 4, CTLTYPE_INT, RO, "Max scale value in bc(1)", 0, true},
	    {"user.bc_string_max", 5, CTLTYPE_INT, RO, "Max string length in bc(1)", 0, true},
	    {"user.coll_weights_max", 6, CTLTYPE_INT, RO, "Maximum number of weights assigned to an LC_COLLATE locale entry", 0, true},
	    {"user.expr_nest_max", 7, CTLTYPE_INT, RO, "", 0, true},
	    {"user.line_max", 8, CTLTYPE_INT, RO, "Max length (bytes) of a text-processing utility's input line", 0, true},
	    {"user.re_dup_max", 9, CTLTYPE_INT, RO, "Maximum number of repeats of a regexp permitted", 0, true},
	    {"user.posix2_version", 10, CTLTYPE_INT, RO, "The version of POSIX 1003.2 with which the system attempts to comply", 0, true},
	    {"user.posix2_c_bind", 11, CTLTYPE_INT, RO, "Whether C development supports the C bindings option", 0, true},
	    {"user.posix2_c_dev", 12, CTLTYPE_INT, RO, "Whether system supports the C development utilities option", 0, true},
	    {"user.posix2_char_term", 13, CTLTYPE_INT, RO, "", 0, true},
	    {"user.posix2_fort_dev", 14, CTLTYPE_INT, RO, "Whether system supports FORTRAN development utilities", 0, true},
	    {"user.posix2_fort_run", 15, CTLTYPE_INT, RO, "Whether system supports FORTRAN runtime utilities", 0, true},
	    {"user.posix2_localedef", 16, CTLTYPE_INT, RO, "Whether system supports creation of locales", 0, true},
	    {"user.posix2_sw_dev", 17, CTLTYPE_INT, RO, "Whether system supports software development utilities", 0, true},
	    {"user.posix2_upe", 18, CTLTYPE_INT, RO, "Whether system supports the user portability utilities", 0, true},
	    {"user.stream_max", 19, CTLTYPE_INT, RO, "Min Maximum number of streams a process may have open at one time", 0, true},
	    {"user.tzname_max", 20, CTLTYPE_INT, RO, "Min Maximum number of types supported for timezone names", 0, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		Name n;
		// An ASSERT, because the checks below index n. A missing entry therefore ends the whole
		// table, and the trace names the row.
		ASSERT_EQ(name2oid(r.name, &n), 0);
		ASSERT_EQ(n.size(), 2u);
		if (r.number != 0) {
			EXPECT_EQ(n[1], r.number);
		} else {
			EXPECT_GE(n[1], CTL_AUTO_START);
		}

		Name fmt = n;
		fmt.insert(fmt.begin(), {0, 4});
		// Receives the reply for kind and format. A format may have up to seven characters and its
		// NUL; a longer one would fail the request.
		struct {
			u_int kind;
			char fmt[8];
		} out = {};
		size_t len = sizeof(out);
		ASSERT_EQ(ksys(fmt, &out, &len), 0);
		EXPECT_EQ((int)(out.kind & CTLTYPE), r.type);
		bool writable = r.access == RW || r.access == RW_PRISON;
		EXPECT_EQ((out.kind & CTLFLAG_WR) != 0, writable);
		EXPECT_EQ((out.kind & CTLFLAG_TUN) != 0, r.access == RO_TUN);
		EXPECT_EQ((out.kind & CTLFLAG_PRISON) != 0, r.access == RW_PRISON);

		Name d = n;
		d.insert(d.begin(), {0, 5});
		int error = 0;
		std::string descr = read_string(d, &error);
		if (*r.descr != '\0') {
			EXPECT_EQ(error, 0);
			EXPECT_EQ(descr, r.descr);
		} else {
			EXPECT_EQ(error, ENOENT);
		}

		if (r.constant) {
			// A starting value that no row expects, so a read that stored nothing cannot pass for
			// a constant 0.
			int v = -12345;
			EXPECT_EQ(read_int(n, &v), 0);
			EXPECT_EQ(v, r.value);
		}
		// Read-only entries refuse a write before anything runs.
		if (!writable) {
			// An int is sent whatever the type of the entry. Getting EPERM even for strings shows
			// that access is checked before the value.
			int one = 1;
			EXPECT_EQ(ksys(n, nullptr, nullptr, &one, sizeof(one)), EPERM);
		}
	}
}

// The same name serves the host's own string or that of the caller's jail, depending on the
// thread's credential.
TEST_F(Sysctl, HostNameIsPerJail)
{
	Name hn = {CTL_KERN, KERN_HOSTNAME};
	EXPECT_EQ(ksys(hn, nullptr, nullptr, "router1", 7), 0);
	EXPECT_EQ(read_string(hn), "router1");
	// The temporary string lives until the whole expression is done, so its data pointer stays
	// valid during the call.
	EXPECT_EQ(ksys(hn, nullptr, nullptr, std::string(256, 'h').data(), 256),
		  EINVAL);

	struct prison pr{};
	// The jail's mutex is set up before any request runs under the jail, and destroyed once
	// td_ucred no longer leads to it.
	mtx_init(&pr.pr_mtx, "jail mutex", nullptr, MTX_DEF);
	strcpy(pr.pr_host, "jailhost");
	struct ucred jroot{};
	jroot.cr_prison = &pr;
	td()->td_ucred = &jroot;
	EXPECT_EQ(read_string(hn), "jailhost");
	EXPECT_EQ(ksys(hn, nullptr, nullptr, "inside", 6), 0);
	EXPECT_STREQ(pr.pr_host, "inside");
	// With this switch off, even root inside the jail cannot change the name. It is a global and
	// is turned on again right after.
	jail_set_hostname_allowed = 0;
	EXPECT_EQ(ksys(hn, nullptr, nullptr, "again", 5), EPERM);
	jail_set_hostname_allowed = 1;
	td()->td_ucred = nullptr;
	// The write inside the jail went to pr_host, so the host's name is still the one set at the
	// start.
	EXPECT_EQ(read_string(hn), "router1");
	mtx_destroy(&pr.pr_mtx);
}

TEST_F(Sysctl, SecureLevelOnlyRises)
{
	// A lock must not be initialised twice, so this is done only if nobody has done it yet. The
	// lock is left in place afterwards.
	if (!(securelevel_mtx.lock_object.lo_flags & LO_INITIALIZED))
		mtx_init(&securelevel_mtx, "securelevel mutex lock", nullptr,
			 MTX_DEF);
	int saved = securelevel;
	securelevel = 0;
	Name sl = {CTL_KERN, KERN_SECURELVL};
	int v;
	// Writing the present level again is allowed, raising it is allowed, and going back down is
	// not.
	EXPECT_EQ(write_int(sl, 0), 0);
	EXPECT_EQ(write_int(sl, 1), 0);
	EXPECT_EQ(write_int(sl, 0), EPERM);
	EXPECT_EQ(read_int(sl, &v), 0);
	EXPECT_EQ(v, 1);

	// A jail at 0 under a system at 1 sees 1 and cannot go below it.
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "jail mutex", nullptr, MTX_DEF);
	struct ucred jroot{};
	jroot.cr_prison = &pr;
	td()->td_ucred = &jroot;
	EXPECT_EQ(read_int(sl, &v), 0);
	EXPECT_EQ(v, 1);
	EXPECT_EQ(write_int(sl, 0), EPERM);
	// The level it sees may be written again.
	EXPECT_EQ(write_int(sl, 1), 0);
	EXPECT_EQ(pr.pr_securelevel, 1);
	// The jail rises to 3 on its own, and the system's level stays at 1.
	EXPECT_EQ(write_int(sl, 3), 0);
	EXPECT_EQ(pr.pr_securelevel, 3);
	EXPECT_EQ(securelevel, 1);
	td()->td_ucred = nullptr;
	mtx_destroy(&pr.pr_mtx);

	Name sc = {CTL_KERN, KERN_SECURECONSOLE};
	EXPECT_EQ(write_int(sc, 0), 0);
	EXPECT_EQ(secureconsole, 0);
	EXPECT_EQ(write_int(sc, 1), 0);
	// Assigned directly, since a request could not lower the level.
	securelevel = saved;
}

// kern.msgbuf reads the whole ring without consuming it.
TEST_F(Sysctl, MessageBufferNodes)
{
	// Static because msgbufp goes on pointing at this memory after the test has returned.
	alignas(8) static char area[1024];
	msgbufinit(area, sizeof(area));
	msgbuf_clear(msgbufp);
	printf("marker one\n");
	auto text = [] {
		std::string s = read_string(oid_of("kern.msgbuf"));
		// The reply covers the whole ring, so NUL bytes are removed before the text is compared.
		s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
		return s;
	};
	std::string s = text();
	EXPECT_NE(s.find("marker one"), std::string::npos) << s;
	EXPECT_EQ(text(), s);

	// Reading may be for the privileged only.
	struct ucred user{};
	user.cr_uid = 1001;
	td()->td_ucred = &user;
	// An ordinary user may read as long as unprivileged_read_msgbuf is nonzero; with 0 the same
	// read gives EPERM.
	EXPECT_EQ(text(), s);
	unprivileged_read_msgbuf = 0;
	int error;
	read_string(oid_of("kern.msgbuf"), &error);
	EXPECT_EQ(error, EPERM);
	// The credential is cleared first, because the write that follows needs privilege.
	td()->td_ucred = nullptr;
	EXPECT_EQ(write_int(oid_of("security.bsd.unprivileged_read_msgbuf"), 1),
		  0);
	EXPECT_EQ(unprivileged_read_msgbuf, 1);

	// Reading the switch (as a listing of every node does) clears nothing.
	int before = -1;
	EXPECT_EQ(read_int(oid_of("kern.msgbuf_clear"), &before), 0);
	EXPECT_EQ(text(), s);

	int saved = securelevel;
	// Clearing is refused at secure level 1 and works at -1.
	securelevel = 1;
	EXPECT_EQ(write_int(oid_of("kern.msgbuf_clear"), 1), EPERM);
	securelevel = -1;
	EXPECT_EQ(write_int(oid_of("kern.msgbuf_clear"), 1), 0);
	securelevel = saved;
	EXPECT_EQ(text(), "");
	int v = -1;
	// The switch does not keep the 1 that was written; it reads as 0 once the buffer has been
	// cleared.
	EXPECT_EQ(read_int(oid_of("kern.msgbuf_clear"), &v), 0);
	EXPECT_EQ(v, 0);
}

// Compares the start-up entries with the kernel variables where the tests can name them, and with
// literal defaults elsewhere.
TEST_F(Sysctl, StartUpNodes)
{
	int v;
	EXPECT_EQ(read_int(oid_of("debug.boothowto"), &v), 0);
	EXPECT_EQ(v, boothowto);
	EXPECT_EQ(write_int(oid_of("debug.boothowto"), 1), EPERM);
	// The write below reaches the real global, so its value is saved and put back.
	int saved = bootverbose;
	EXPECT_EQ(write_int(oid_of("debug.bootverbose"), 1), 0);
	EXPECT_EQ(bootverbose, 1);
	bootverbose = saved;
	EXPECT_EQ(read_string(oid_of("kern.init_path")),
		  "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:"
		  "/sbin/init.bak:/stand/sysinstall");
	EXPECT_EQ(read_int(oid_of("kern.init_shutdown_timeout"), &v), 0);
	EXPECT_EQ(v, 120);
	EXPECT_EQ(read_string(oid_of("kern.init_chroot_path")), "");
	EXPECT_EQ(read_int(oid_of("kern.log_console_output"), &v), 0);
	EXPECT_EQ(v, log_console_output);
	EXPECT_EQ(read_int(oid_of("kern.iov_max"), &v), 0);
	EXPECT_EQ(v, 1024);
}

} // namespace
