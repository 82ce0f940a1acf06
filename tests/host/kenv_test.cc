// The kernel environment: lookups in both phases, numbers with binary
// suffixes, setting and unsetting, the copy's bounds, the kenv call and
// tunable records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"

namespace {

// Runs the environment functions against a block that env.load builds and kern_envp points at, and
// in many cases again after env.go_dynamic has copied that block into the kenvp table. A case
// loads first and switches phase second; setenv and unsetenv panic before the switch. Plain
// lookups mostly go through get, which gives back what it was handed, and the system call goes
// through call, which runs as the fixture's thread. The phase and the fake counters are global, so
// they are cleared around a case, and several cases compare malloc with free counts to catch
// leaked strings.
class Kenv : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
	}
	void TearDown() override
	{
		// env is destroyed only after TearDown, so the table is freed here, before the counters
		// are reset. The destructor's own drop then finds dynamic_kenv zero and returns.
		kfix::EnvBlock::drop_dynamic();
		kfix::leave();
		fake::reset();
	}

	// getenv in either phase, as a string ("(null)" when absent).
	static std::string get(const char *name)
	{
		char *v = getenv(name);
		if (v == nullptr)
			return "(null)";
		// The text must be copied out first: after the switch, freeenv releases the memory v
		// points to.
		std::string s(v);
		freeenv(v);
		return s;
	}

	int call(int what, const char *name, char *value, int len,
		 register_t *ret = nullptr)
	{
		struct kenv_args a = {what, name, value, len};
		// An unlikely value is planted so that a result of 0 read back by a case proves the call
		// stored it.
		kfix::thread().td_retval[0] = -12345;
		int error = kenv(&kfix::thread(), &a);
		if (ret != nullptr)
			*ret = kfix::thread().td_retval[0];
		return error;
	}
};

// A name matches only the whole part before "="; the first entry wins.
TEST_F(Kenv, LookupMatchesWholeNamesInBothPhases)
{
	// The name ends at the first "=", so "eq==x" has the value "=x", and an entry without "="
	// can't be found at all.
	env.load({"ab=1", "abc=2", "noequals", "empty=", "dup=first", "dup=second",
		  "eq==x"});
	struct {
		const char *name, *want;
	} cases[] = {
	    {"ab", "1"},       {"abc", "2"},          {"a", "(null)"},
	    {"abcd", "(null)"}, {"noequals", "(null)"}, {"empty", ""},
	    {"dup", "first"},  {"eq", "=x"},          {"", "(null)"},
	};
	for (int phase = 0; phase < 2; phase++) {
		if (phase == 1)
			env.go_dynamic();
		for (auto &c : cases) {
			EXPECT_EQ(get(c.name), c.want)
			    << "phase " << phase << " name " << c.name;
			// An empty value still counts as present: testenv must give 1 for "empty".
			EXPECT_EQ(testenv(c.name), strcmp(c.want, "(null)") != 0)
			    << c.name;
		}
	}
}

// After the copy every getenv returns a private copy the caller frees;
// before it, a pointer into the loader's block.
TEST_F(Kenv, DynamicGetenvReturnsPrivateCopies)
{
	env.load({"name=value"});
	char *p = getenv("name");
	EXPECT_EQ(fake::malloc_calls, 0);
	env.go_dynamic();
	char *q = getenv("name");
	ASSERT_NE(q, nullptr);
	EXPECT_NE(p, q);
	q[0] = 'X';
	EXPECT_EQ(get("name"), "value");
	// Counted after get has freed its own copy, so the difference below is q's alone.
	int frees = fake::free_calls;
	freeenv(q);
	EXPECT_EQ(fake::free_calls, frees + 1);
}

// The whole text must be a number in C notation plus at most one suffix letter. 8388607t is 2^63 -
// 2^40 and fits; 8388608t is 2^63, one too many, and saturates, while its negative is exactly
// INT64_MIN.
TEST_F(Kenv, NumbersTakeOneBinarySuffix)
{
	struct {
		const char *text;
		int ok;
		quad_t value;
	} cases[] = {
	    {"16k", 1, 16384},
	    {"16K", 1, 16384},
	    {"16kb", 0, 0},
	    {"0x10", 1, 16},
	    {"010", 1, 8},
	    {"-1", 1, -1},
	    {"-2k", 1, -2048},
	    {"3m", 1, 3 << 20},
	    {"2G", 1, 2LL << 30},
	    {"1t", 1, 1LL << 40},
	    {"5T", 1, 5LL << 40},
	    {"", 0, 0},
	    {"k", 0, 0},
	    {"12 ", 0, 0},
	    {"12x", 0, 0},
	    // A suffix that carries past 64 bits saturates; the limits
	    // themselves still fit.
	    {"8388607t", 1, 8388607LL << 40},
	    {"8388608t", 1, INT64_MAX},
	    {"-8388608t", 1, INT64_MIN},
	    {"-8388609t", 1, INT64_MIN},
	    {"0x7fffffffffffffffk", 1, INT64_MAX},
	    {"-0x20000000000001k", 1, INT64_MIN},
	};
	for (auto &c : cases) {
		// In both phases; the dynamic one's copy of the value is given
		// back whether or not it parsed.
		for (bool dynamic : {false, true}) {
			// Loading drops the table of the previous pass, so the block is read directly again
			// until go_dynamic.
			env.load({std::string("n=") + c.text});
			if (dynamic)
				env.go_dynamic();
			// The baseline is taken after the copy, so the table's own strings are not mistaken
			// for a leak.
			int held = fake::malloc_calls - fake::free_calls;
			// 77 must survive a failed parse, which is what lets callers preset a default.
			quad_t q = 77;
			EXPECT_EQ(getenv_quad("n", &q), c.ok) << c.text;
			EXPECT_EQ(q, c.ok ? c.value : 77) << c.text;
			EXPECT_EQ(fake::malloc_calls - fake::free_calls, held) << c.text;
		}
	}
	quad_t q = 5;
	EXPECT_EQ(getenv_quad("absent", &q), 0);
	EXPECT_EQ(q, 5);
}

// The narrower getters keep the low 32 bits.
TEST_F(Kenv, NarrowGettersKeepTheLowBits)
{
	env.load({"minus=-1", "tera=1t", "big=3g", "bad=1q"});
	int i = 9;
	EXPECT_EQ(getenv_int("minus", &i), 1);
	EXPECT_EQ(i, -1);
	// 1t is 2^40, whose low 32 bits are all zero, yet the getter still reports success.
	EXPECT_EQ(getenv_int("tera", &i), 1);
	EXPECT_EQ(i, 0);
	u_long ul = 9;
	EXPECT_EQ(getenv_ulong("big", &ul), 1);
	EXPECT_EQ(ul, 0xc0000000ul);
	long l = 9;
	EXPECT_EQ(getenv_long("bad", &l), 0);
	EXPECT_EQ(l, 9);
}

TEST_F(Kenv, StringsAreTruncatedToTheBuffer)
{
	env.load({"s=hello"});
	for (int phase = 0; phase < 2; phase++) {
		if (phase == 1)
			env.go_dynamic();
		char buf[8];
		memset(buf, '#', sizeof(buf));
		// A size of 3 leaves room for two characters and the NUL; buf[3] shows nothing was written
		// beyond.
		EXPECT_EQ(getenv_string("s", buf, 3), 1);
		EXPECT_STREQ(buf, "he");
		EXPECT_EQ(buf[3], '#');
		EXPECT_EQ(getenv_string("absent", buf, sizeof(buf)), 0);
		EXPECT_STREQ(buf, "he");
	}
}

// A replaced entry keeps its place; removal closes the gap in order.
TEST_F(Kenv, SetReplacesInPlaceAndUnsetKeepsOrder)
{
	env.load({"a=1", "b=2", "c=3"});
	env.go_dynamic();
	EXPECT_EQ(setenv("b", "two"), 0);
	EXPECT_EQ(setenv("d", "4"), 0);
	EXPECT_EQ(kfix::dynamic_entries(),
		  (std::vector<std::string>{"a=1", "b=two", "c=3", "d=4"}));
	EXPECT_EQ(unsetenv("a"), 0);
	EXPECT_EQ(kfix::dynamic_entries(),
		  (std::vector<std::string>{"b=two", "c=3", "d=4"}));
	EXPECT_EQ(unsetenv("a"), -1);
	EXPECT_EQ(unsetenv("d"), 0);
	EXPECT_EQ(kfix::dynamic_entries(),
		  (std::vector<std::string>{"b=two", "c=3"}));
	// What remains allocated is the table and its two entries, so the replaced "b=2" and the
	// removed strings were freed.
	EXPECT_EQ(fake::malloc_calls, fake::free_calls + 1 + 2);
}

// Names and values may have 127 characters, 128 with the NUL. A refused value leaves the old one
// in place.
TEST_F(Kenv, SetRefusesLongNamesValuesAndAFullTable)
{
	env.load({});
	env.go_dynamic();
	std::string n127(127, 'n'), n128(128, 'n');
	std::string v127(127, 'v'), v128(128, 'v');
	EXPECT_EQ(setenv(n127.c_str(), "x"), 0);
	EXPECT_EQ(setenv(n128.c_str(), "x"), -1);
	EXPECT_EQ(setenv("v", v127.c_str()), 0);
	EXPECT_EQ(setenv("v", v128.c_str()), -1);
	EXPECT_EQ(get("v"), v127);

	// Two slots are already taken by the long name and "v", so counting from 2 fills the table
	// exactly.
	for (int i = 2; i < KENV_SIZE; i++)
		ASSERT_EQ(setenv(("k" + std::to_string(i)).c_str(), "1"), 0);
	EXPECT_EQ(setenv("onemore", "1"), -1);
	EXPECT_EQ(get("onemore"), "(null)");
	// Replacing needs no new slot.
	EXPECT_EQ(setenv("k2", "2"), 0);
	EXPECT_EQ(kfix::dynamic_entries().size(), (size_t)KENV_SIZE);
}

// The fake panic throws, so a write that returns normally reaches FAIL.
TEST_F(Kenv, WritesBeforeTheCopyPanic)
{
	env.load({"a=1"});
	try {
		setenv("a", "2");
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "setenv: called before SI_SUB_KMEM");
	}
	try {
		unsetenv("a");
		FAIL() << "no panic";
	} catch (const fake::Panic &p) {
		EXPECT_STREQ(p.what(), "unsetenv: called before SI_SUB_KMEM");
	}
}

// The loader may hand over more entries, or longer values, than the
// table holds: those are left out with a warning, never overrun.
TEST_F(Kenv, CopyLeavesOutWhatDoesNotFit)
{
	std::vector<std::string> entries;
	entries.push_back("long=" + std::string(KENV_MAXVALUE + 1, 'L'));
	entries.push_back("fits=" + std::string(KENV_MAXVALUE, 'F'));
	// "long" is skipped and uses no slot, "fits" takes one, and e0 to e510 take the other 511.
	// That makes e511 the first entry left out.
	for (int i = 0; i < KENV_SIZE + 10; i++)
		entries.push_back("e" + std::to_string(i) + "=" + std::to_string(i));
	env.load(entries);
	// Before the copy the value is read straight from the loader's block, where the limit does not
	// apply.
	EXPECT_EQ(get("long").size(), (size_t)KENV_MAXVALUE + 1);
	env.go_dynamic();

	auto copied = kfix::dynamic_entries();
	EXPECT_EQ(copied.size(), (size_t)KENV_SIZE);
	EXPECT_EQ(get("long"), "(null)");
	EXPECT_EQ(get("fits"), std::string(KENV_MAXVALUE, 'F'));
	EXPECT_EQ(get("e510"), "510");
	EXPECT_EQ(get("e511"), "(null)");
	EXPECT_NE(fake::console.find("value of long is longer than 257"),
		  std::string::npos);
	EXPECT_NE(fake::console.find("more than 512 entries, ignoring e511=511"),
		  std::string::npos);
	EXPECT_EQ(setenv("new", "1"), -1);
}

// The return value is the number of bytes copied, counting the NUL if it fits: 1 for a one-byte
// buffer, which is left unterminated, and 6 for "value" in full.
TEST_F(Kenv, CallGetCopiesAtMostTheLength)
{
	env.load({"name=value"});
	env.go_dynamic();
	char buf[16];
	register_t ret;

	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(call(KENV_GET, "name", buf, 1, &ret), 0);
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(std::string(buf, 2), "v#");

	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(call(KENV_GET, "name", buf, sizeof(buf), &ret), 0);
	EXPECT_EQ(ret, 6);
	EXPECT_EQ(std::string(buf, 7), std::string("value\0#", 7));

	EXPECT_EQ(call(KENV_GET, "absent", buf, sizeof(buf)), ENOENT);
	// Address 16 stands for a bad user pointer, first for the name coming in, then for the value
	// going out.
	EXPECT_EQ(call(KENV_GET, (const char *)16, buf, sizeof(buf)), EFAULT);
	EXPECT_EQ(call(KENV_GET, "name", (char *)16, sizeof(buf)), EFAULT);
	EXPECT_EQ(call(99, "name", buf, sizeof(buf)), EINVAL);
	// Only the table and its single entry stay allocated, so the failed calls released their
	// buffers too.
	EXPECT_EQ(fake::malloc_calls, fake::free_calls + 2);
}

TEST_F(Kenv, CallSetAndUnsetNeedPrivilege)
{
	env.load({"a=1"});
	env.go_dynamic();
	char val[] = "new";
	EXPECT_EQ(call(KENV_SET, "a", val, sizeof(val)), 0);
	EXPECT_EQ(get("a"), "new");
	EXPECT_EQ(call(KENV_SET, "a", val, 0), EINVAL);

	// The value is taken up to 128 bytes with its NUL.
	std::string longval(200, 'x');
	EXPECT_EQ(call(KENV_SET, "a", longval.data(), 200), ENAMETOOLONG);
	EXPECT_EQ(get("a"), "new");
	char part[] = "abcdef";
	// Three bytes of "abcdef" hold no NUL, so the value is refused instead of being cut short.
	EXPECT_EQ(call(KENV_SET, "b", part, 3), ENAMETOOLONG);

	// The credential lives on this stack frame, so the thread's pointer to it is cleared below.
	// Null is the kernel's own credential, which lets the later unset succeed.
	struct ucred user{};
	user.cr_uid = 1001;
	kfix::thread().td_ucred = &user;
	EXPECT_EQ(call(KENV_SET, "a", val, sizeof(val)), EPERM);
	EXPECT_EQ(call(KENV_UNSET, "a", nullptr, 0), EPERM);
	char buf[8];
	// Reading needs no privilege.
	EXPECT_EQ(call(KENV_GET, "a", buf, sizeof(buf)), 0);
	kfix::thread().td_ucred = nullptr;

	EXPECT_EQ(call(KENV_UNSET, "a", nullptr, 0), 0);
	EXPECT_EQ(call(KENV_UNSET, "a", nullptr, 0), ENOENT);
}

// The table being full is reported, not passed off as success.
TEST_F(Kenv, CallSetReportsAFullTable)
{
	env.load({});
	env.go_dynamic();
	for (int i = 0; i < KENV_SIZE; i++)
		ASSERT_EQ(setenv(("k" + std::to_string(i)).c_str(), "1"), 0);
	char val[] = "1";
	EXPECT_EQ(call(KENV_SET, "more", val, sizeof(val)), ENOMEM);
	EXPECT_EQ(call(KENV_SET, "k7", val, sizeof(val)), 0);
}

TEST_F(Kenv, CallDumpReportsTheSizeNeeded)
{
	env.load({"a=1", "bb=22", "c="});
	env.go_dynamic();
	// The length is explicit because the text has NULs inside: 4 + 6 + 3 = 13 bytes.
	const std::string all("a=1\0bb=22\0c=\0", 13);
	register_t ret;
	char buf[32];

	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(call(KENV_DUMP, nullptr, buf, sizeof(buf), &ret), 0);
	// A dump that fits returns 0, not its size.
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(std::string(buf, 14), all + "#");

	memset(buf, '#', sizeof(buf));
	// One byte short: the first 12 bytes are still copied, cutting off the last NUL, and the
	// return value is the full 13.
	EXPECT_EQ(call(KENV_DUMP, nullptr, buf, 12, &ret), 0);
	EXPECT_EQ(ret, 13);
	EXPECT_EQ(std::string(buf, 13), all.substr(0, 12) + "#");

	EXPECT_EQ(call(KENV_DUMP, nullptr, nullptr, 0, &ret), 0);
	EXPECT_EQ(ret, 13);
	// With a null buffer the length is ignored and only the size is reported.
	EXPECT_EQ(call(KENV_DUMP, nullptr, nullptr, 100, &ret), 0);
	EXPECT_EQ(ret, 13);
	EXPECT_EQ(call(KENV_DUMP, nullptr, (char *)16, 32), EFAULT);
}

// Runs before the copy, reading the loader's block directly. A record whose text doesn't parse,
// such as "zz", leaves its variable at the preset value.
TEST_F(Kenv, TunableRecordsApplyTheirGetter)
{
	env.load({"t.int=2k", "t.long=-5", "t.ulong=0x80000000", "t.str=abcdef",
		  "t.bad=zz"});
	int iv = 1;
	long lv = 1;
	u_long ulv = 1;
	char sv[4] = "old";
	int bad = 42;
	struct tunable_int ti = {"t.int", &iv};
	struct tunable_long tl = {"t.long", &lv};
	struct tunable_ulong tu = {"t.ulong", &ulv};
	// The record carries the buffer size, so "abcdef" is cut to three characters and a NUL.
	struct tunable_str ts = {"t.str", sv, sizeof(sv)};
	struct tunable_int tb = {"t.bad", &bad};
	tunable_int_init(&ti);
	tunable_long_init(&tl);
	tunable_ulong_init(&tu);
	tunable_str_init(&ts);
	tunable_int_init(&tb);
	EXPECT_EQ(iv, 2048);
	EXPECT_EQ(lv, -5);
	EXPECT_EQ(ulv, 0x80000000ul);
	EXPECT_STREQ(sv, "abc");
	EXPECT_EQ(bad, 42);
}

} // namespace
