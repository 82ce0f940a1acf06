// GEOM control requests through the "geom.ctl" ioctl on the harness: the
// error buffer and version checks, parameter copying and its refusals,
// first-error-only texts, written-back parameters, and the write verbs'
// need of a writable descriptor and a permissive security level.

#include "geom_fixture.h"
#include "fakes.h"
#include "geom/geom_ctl.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/sbuf.h"

#include <deque>

extern "C" int securelevel;

namespace {

struct Seen {
	int calls = 0;
	std::string verb;
	std::function<void(struct gctl_req *, struct g_class *)> body;
};
Seen &seen()
{
	static Seen s;
	return s;
}

void c_ctlreq(struct gctl_req *req, struct g_class *mp, char const *verb)
{
	seen().calls++;
	seen().verb = verb ? verb : "(none)";
	if (seen().body)
		seen().body(req, mp);
}

struct g_class &cclass()
{
	static struct g_class c = {
	    "C", G_VERSION, nullptr, nullptr, c_ctlreq, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}};
	return c;
}

// A request under construction: parameters, values and the error buffer.
struct Req {
	std::vector<struct gctl_req_arg> args;
	std::deque<std::string> keep;  // stays put as it grows
	char error[64];
	struct gctl_req r;
	Req()
	{
		memset(error, 0, sizeof(error));
		memset(&r, 0, sizeof(r));
		r.version = GCTL_VERSION;
		r.lerror = sizeof(error);
		r.error = error;
	}
	Req &text(const char *name, const char *value, int flag = GCTL_PARAM_RD)
	{
		keep.emplace_back(value, strlen(value) + 1);
		return raw(name, (int)strlen(name) + 1, keep.back().data(),
			   (int)keep.back().size(), flag | GCTL_PARAM_ASCII);
	}
	Req &raw(const char *name, int nlen, void *value, int len, int flag)
	{
		struct gctl_req_arg a;
		memset(&a, 0, sizeof(a));
		a.nlen = (u_int)nlen;
		a.name = (char *)name;
		a.flag = flag;
		a.len = len;
		a.value = value;
		args.push_back(a);
		return *this;
	}
	int run(int fflag = FREAD | FWRITE)
	{
		r.narg = (u_int)args.size();
		r.arg = args.data();
		return g_ctl_ioctl_ctl(nullptr, GEOM_CTL, (caddr_t)&r, fflag, curthread);
	}
};

class GeomCtl : public gfix::Geom {
protected:
	void SetUp() override
	{
		gfix::Geom::SetUp();
		seen() = Seen();
		securelevel = -1;
		load(cclass());
		load(gfix::tclass());
	}
	void TearDown() override
	{
		securelevel = -1;
		gfix::Geom::TearDown();
	}
};

TEST_F(GeomCtl, DispatchesToTheClassAndReportsFirstErrorOnly)
{
	// The error buffer must hold at least two bytes.
	Req small;
	small.r.lerror = 1;
	EXPECT_EQ(small.text("class", "C").run(), EINVAL);
	EXPECT_EQ(seen().calls, 0);

	Req ver;
	ver.r.version = 3;
	EXPECT_EQ(ver.text("class", "C").run(), 0);
	EXPECT_STREQ(ver.error, "kernel and libgeom version mismatch.");

	Req none;
	EXPECT_EQ(none.text("class", "nosuch").run(), 0);
	EXPECT_STREQ(none.error, "Class not found");
	Req noreq;
	EXPECT_EQ(noreq.text("class", "T").run(), 0);
	EXPECT_STREQ(noreq.error, "Class takes no requests");

	// A class method looking for a geom that was not named.
	seen().body = [](struct gctl_req *req, struct g_class *mp) {
		gctl_get_geom(req, mp, "geom");
		gctl_error(req, "second");
	};
	Req geom;
	EXPECT_EQ(geom.text("class", "C").text("verb", "write MBR").run(), 0);
	EXPECT_EQ(seen().calls, 1);
	EXPECT_EQ(seen().verb, "write MBR");
	EXPECT_STREQ(geom.error, "Geom not found");

	// A short caller buffer gets as much of the text as fits.
	seen().body = [](struct gctl_req *req, struct g_class *) {
		gctl_error(req, "%s %d", "value", 12345);
	};
	Req cut;
	cut.r.lerror = 4;
	EXPECT_EQ(cut.text("class", "C").run(), 0);
	EXPECT_EQ(std::string(cut.error, 4), std::string("valu", 4));
}

TEST_F(GeomCtl, ParameterRefusalsStopTheCopy)
{
	static char name64[64];
	memset(name64, 'n', 63);
	static char unterminated[4] = {'a', 'b', 'c', 'd'};
	static char one[1] = {'x'};
	struct {
		const char *what;
		std::function<void(Req &)> build;
		const char *error;
		int result;
	} cases[] = {
	    {"name length 64", [](Req &r) { r.raw(name64, 64, one, 1, GCTL_PARAM_RD); },
	     "wrong param name length 1: 64", 0},
	    {"name length 0", [](Req &r) { r.raw("x", 0, one, 1, GCTL_PARAM_RD); },
	     "wrong param name length 1: 0", 0},
	    {"unterminated name", [](Req &r) { r.raw(unterminated, 4, one, 1, GCTL_PARAM_RD); },
	     "unterminated param name", 0},
	    {"zero length", [](Req &r) { r.raw("v", 2, one, 0, GCTL_PARAM_RD); },
	     "negative param length", 0},
	    {"too long", [](Req &r) { r.raw("v", 2, one, GCTL_MAX_PARAM_LEN + 1, GCTL_PARAM_RD); },
	     "param v too long", 0},
	    {"unterminated text",
	     [](Req &r) { r.raw("v", 2, unterminated, 4, GCTL_PARAM_RD | GCTL_PARAM_ASCII); },
	     "unterminated param value", 0},
	    {"value fault", [](Req &r) { r.raw("v", 2, nullptr, 16, GCTL_PARAM_RD); }, "", EFAULT},
	};
	for (auto &c : cases) {
		seen().calls = 0;
		Req r;
		r.text("class", "C");
		c.build(r);
		EXPECT_EQ(r.run(), c.result) << c.what;
		EXPECT_STREQ(r.error, c.error) << c.what;
		EXPECT_EQ(seen().calls, 0) << c.what;
	}
	// A count whose array size wraps 32 bits is refused before any copy.
	Req wrap;
	wrap.text("class", "C");
	wrap.r.narg = 0x08000001u;
	wrap.r.arg = wrap.args.data();
	EXPECT_EQ(g_ctl_ioctl_ctl(nullptr, GEOM_CTL, (caddr_t)&wrap.r, FREAD, curthread), 0);
	EXPECT_STREQ(wrap.error, "too many params 134217729");
	EXPECT_EQ(seen().calls, 0);
	// Other commands are not ours.
	EXPECT_EQ(g_ctl_ioctl_ctl(nullptr, 0x80244703UL, (caddr_t)&wrap.r, FREAD, curthread), -3);
}

TEST_F(GeomCtl, ParametersReadAndWrittenBack)
{
	uint64_t rw = 1;
	uint32_t ro = 2;
	struct {
		const char *what;
		std::function<void(struct gctl_req *)> body;
		const char *error;
		uint64_t rw;
	} cases[] = {
	    {"set", [](struct gctl_req *req) {
		     int len = 0;
		     EXPECT_NE(gctl_get_param(req, "rw", &len), nullptr);
		     EXPECT_EQ(len, 8);
		     uint64_t v = 0x1122334455667788ull;
		     gctl_set_param(req, "rw", &v, 8);
	     }, "", 0x1122334455667788ull},
	    {"read-only", [](struct gctl_req *req) {
		     uint64_t v = 5;
		     gctl_set_param(req, "ro", &v, 4);
	     }, "No write access ro argument", 1},
	    {"too long", [](struct gctl_req *req) {
		     char v[16] = {};
		     gctl_set_param(req, "rw", v, 16);
	     }, "Wrong length rw argument", 1},
	    {"absent", [](struct gctl_req *req) { gctl_set_param(req, "zz", "", 1); },
	     "Missing zz argument", 1},
	    {"wrong length", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_paraml(req, "rw", 4), nullptr);
	     }, "Wrong length rw argument", 1},
	    // A set after an error text: the second error makes the request
	    // fail, so nothing is copied back.
	    {"set after an error", [](struct gctl_req *req) {
		     uint64_t v = 9;
		     gctl_set_param(req, "rw", &v, 8);
		     gctl_error(req, "first");
		     gctl_error(req, "second");
	     }, "first", 1},
	};
	for (auto &c : cases) {
		rw = 1;
		ro = 2;
		auto body = c.body;
		seen().body = [body](struct gctl_req *req, struct g_class *) { body(req); };
		Req r;
		r.text("class", "C")
		    .raw("rw", 3, &rw, 8, GCTL_PARAM_RW)
		    .raw("ro", 3, &ro, 4, GCTL_PARAM_RD);
		EXPECT_EQ(r.run(), 0) << c.what;
		EXPECT_STREQ(r.error, c.error) << c.what;
		EXPECT_EQ(rw, c.rw) << c.what;
		EXPECT_EQ(ro, 2u) << c.what;
	}
}

TEST_F(GeomCtl, WriteVerbsNeedAWritableDescriptorAndSecurityLevel)
{
	struct {
		const char *verb;
		int fflag;
		int level;
		int result;
	} cases[] = {
	    {"write MBR", FREAD | FWRITE, -1, 0},
	    {"write MBR", FREAD, -1, EPERM},
	    {"write", FREAD, -1, EPERM},
	    {"writ", FREAD, -1, 0},
	    {"write label", FREAD | FWRITE, 2, EPERM},
	    {"write bootcode", FREAD | FWRITE, 1, 0},
	    {"read mbroffset", FREAD, 3, 0},
	};
	for (auto &c : cases) {
		seen().calls = 0;
		securelevel = c.level;
		Req r;
		EXPECT_EQ(r.text("class", "C").text("verb", c.verb).run(c.fflag), c.result)
		    << c.verb << " " << c.fflag << " " << c.level;
		EXPECT_EQ(seen().calls, c.result == 0 ? 1 : 0) << c.verb;
	}
	securelevel = -1;   // as the next suite expects
}

// The edges of what is accepted: names of 1 and 63 bytes, a one-byte
// value; kernel bits a caller sets in its records are cleared before the
// copy, so a stop never frees or copies back through them.
TEST_F(GeomCtl, ParameterEdgesAndCallerSetKernelBits)
{
	static char name63[63];
	memset(name63, 'm', 62);
	static char one[1] = {'x'};
	struct {
		const char *what;
		std::function<void(Req &)> build;
		const char *error;
		int calls;
	} cases[] = {
	    {"name of 63", [](Req &r) { r.raw(name63, 63, one, 1, GCTL_PARAM_RD); }, "", 1},
	    {"empty name", [](Req &r) { r.raw("", 1, one, 1, GCTL_PARAM_RD); }, "", 1},
	    {"value of 1", [](Req &r) { r.raw("v", 2, one, 1, GCTL_PARAM_RD); }, "", 1},
	};
	for (auto &c : cases) {
		seen().calls = 0;
		seen().body = nullptr;
		Req r;
		r.text("class", "C");
		c.build(r);
		EXPECT_EQ(r.run(), 0) << c.what;
		EXPECT_STREQ(r.error, c.error) << c.what;
		EXPECT_EQ(seen().calls, c.calls) << c.what;
	}
	// Marked by the caller as copied, with a "kernel copy" of its own, and
	// refused: the free must not take the caller's pointers for copies.
	seen().calls = 0;
	Req bad;
	bad.raw("bad", 0, one, 1, GCTL_PARAM_RD | GCTL_PARAM_NAMEKERNEL | GCTL_PARAM_VALUEKERNEL);
	bad.args[0].kvalue = one;
	bad.text("class", "C");
	EXPECT_EQ(bad.run(), 0);
	EXPECT_STREQ(bad.error, "wrong param name length 0: 0");
	EXPECT_EQ(seen().calls, 0);
	// The same bits on the first record, which the class reads: its value
	// is the caller's, and one marked changed that the class never set is
	// not written back.
	uint32_t v = 7;
	seen().calls = 0;
	seen().body = [](struct gctl_req *req, struct g_class *) {
		int len = 0;
		auto *p = (uint32_t *)gctl_get_param(req, "v", &len);
		EXPECT_TRUE(p != nullptr && len == 4 && *p == 7);
	};
	Req r;
	r.raw("v", 2, &v, 4, GCTL_PARAM_RW | GCTL_PARAM_CHANGED | GCTL_PARAM_NAMEKERNEL)
	    .text("class", "C");
	EXPECT_EQ(r.run(), 0);
	EXPECT_STREQ(r.error, "");
	EXPECT_EQ(seen().calls, 1);
	EXPECT_EQ(v, 7u);
	seen().body = nullptr;
}

// With debug flag 0x80 the request is printed as it was copied in, and
// an error text as it is recorded.
TEST_F(GeomCtl, DebugFlagPrintsTheRequestAndItsError)
{
	int saved = g_debugflags;
	g_debugflags = 0x80;
	seen().body = [](struct gctl_req *req, struct g_class *) { gctl_error(req, "boom %d", 5); };
	uint8_t bytes[3] = {0x01, 0xab, 0x00};
	fake::console.clear();
	Req r;
	r.text("class", "C").raw("b", 2, bytes, 3, GCTL_PARAM_RW);
	EXPECT_EQ(r.run(), 0);
	EXPECT_STREQ(r.error, "boom 5");
	const char *want[] = {
	    "Dump of gctl request at ",
	    "  param:\t\"class\" [R2] = \"C\"\n",
	    "  param:\t\"b\" [RW3] =  01 ab 00\n",
	    " error \"boom 5\"\n",
	};
	for (const char *w : want)
		EXPECT_NE(fake::console.find(w), std::string::npos) << w << "\n" << fake::console;

	// A value that faults: the error number, the record whose value stayed
	// outside, and the one after it, not copied at all.
	static char one[1] = {'x'};
	fake::console.clear();
	Req f;
	f.text("class", "C").raw("v", 2, nullptr, 16, GCTL_PARAM_RD).raw("w", 2, one, 1, GCTL_PARAM_RD);
	EXPECT_EQ(f.run(), EFAULT);
	const char *fwant[] = {
	    "  nerror:\t14\n",
	    "  param:\t\"v\" [R16] =  =@ ",
	    "  param:\t2@",
	};
	for (const char *w : fwant)
		EXPECT_NE(fake::console.find(w), std::string::npos) << w << "\n" << fake::console;

	g_debugflags = 0;
	fake::console.clear();
	Req q;
	EXPECT_EQ(q.text("class", "C").run(), 0);
	EXPECT_EQ(fake::console.find("gctl"), std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find("Dump"), std::string::npos) << fake::console;
	g_debugflags = saved;
	seen().body = nullptr;
}

// What a class method's lookups record when they fail, first text only;
// an absent optional parameter records nothing.
TEST_F(GeomCtl, LookupRefusalTexts)
{
	static char raw2[2] = {'x', 'y'};
	struct {
		const char *what;
		std::function<void(struct gctl_req *)> body;
		const char *error;
	} cases[] = {
	    {"unterminated text", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_asciiparam(req, "b"), nullptr);
	     }, "Unterminated argument (b)"},
	    {"absent text", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_asciiparam(req, "zz"), nullptr);
	     }, ""},
	    {"missing sized", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_paraml(req, "zz", 4), nullptr);
	     }, "Missing zz argument"},
	    {"sized", [](struct gctl_req *req) {
		     EXPECT_NE(gctl_get_paraml(req, "b", 2), nullptr);
	     }, ""},
	    {"no such class", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_class(req, "other"), nullptr);
	     }, "Class not found"},
	    {"class", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_class(req, "class"), &cclass());
	     }, ""},
	    {"absent class", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_class(req, "zz"), nullptr);
	     }, ""},
	    {"no such provider", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_provider(req, "other"), nullptr);
	     }, "Provider not found"},
	    {"absent provider", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_provider(req, "zz"), nullptr);
	     }, ""},
	    {"no such geom", [](struct gctl_req *req) {
		     EXPECT_EQ(gctl_get_geom(req, &cclass(), "other"), nullptr);
	     }, "Geom not found"},
	};
	for (auto &c : cases) {
		auto body = c.body;
		seen().body = [body](struct gctl_req *req, struct g_class *) { body(req); };
		Req r;
		r.text("class", "C").text("other", "nosuch").raw("b", 2, raw2, 2, GCTL_PARAM_RD);
		EXPECT_EQ(r.run(), 0) << c.what;
		EXPECT_STREQ(r.error, c.error) << c.what;
	}
	seen().body = nullptr;
	// A two-byte error buffer is enough: the text is cut to it.
	seen().body = [](struct gctl_req *req, struct g_class *) { gctl_error(req, "abc"); };
	Req two;
	two.r.lerror = 2;
	EXPECT_EQ(two.text("class", "C").run(), 0);
	EXPECT_EQ(std::string(two.error, 2), "ab");
	seen().body = nullptr;
}

} // namespace
