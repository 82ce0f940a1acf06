// Device hints: lookups over the compiled-in block and over the kernel
// environment, the unit -1 wildcard, iteration and the name-copy ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/errno.h"
#include "sys/hints.h"

namespace {

class Hints : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	void SetUp() override
	{
		fake::reset();
		kfix::enter();
		use_mode(HINTMODE_STATIC);
	}
	void TearDown() override
	{
		use_mode(HINTMODE_STATIC);
		kfix::EnvBlock::drop_dynamic();
		kfix::leave();
		fake::reset();
	}
	// The source is chosen again at the next lookup.
	static void use_mode(int mode)
	{
		hintmode = mode;
		checkmethod = 1;
	}
};

TEST_F(Hints, CompiledInBlockHoldsTheSystemsHints)
{
	int n = 0;
	for (const char *cp = static_hints; *cp != '\0'; cp += strlen(cp) + 1)
		n++;
	EXPECT_EQ(n, 77);
	EXPECT_STREQ(static_hints, "hint.apic.0.disabled=1");
}

// The block against the system's hint list as documented, device by
// device, typed apart from the block: every string in its place.
TEST_F(Hints, CompiledInBlockIsTheDocumentedList)
{
	struct dev {
		const char *nameunit;   // "name.unit"
		std::vector<const char *> settings;
	} devs[] = {
	    {"apic.0", {"disabled=1"}},
	    {"fdc.0", {"at=isa", "port=0x3F0", "irq=6", "drq=2"}},
	    {"fd.0", {"at=fdc0", "drive=0"}},
	    {"fd.1", {"at=fdc0", "drive=1"}},
	    {"ata.0", {"at=isa", "port=0x1F0", "irq=14"}},
	    {"ata.1", {"at=isa", "port=0x170", "irq=15"}},
	    {"adv.0", {"at=isa", "disabled=1"}},
	    {"bt.0", {"at=isa", "disabled=1"}},
	    {"aha.0", {"at=isa", "disabled=1"}},
	    {"aic.0", {"at=isa", "disabled=1"}},
	    {"atkbdc.0", {"at=isa", "port=0x060"}},
	    {"atkbd.0", {"at=atkbdc", "irq=1"}},
	    {"psm.0", {"at=atkbdc", "irq=12"}},
	    {"vga.0", {"at=isa"}},
	    {"sc.0", {"at=isa", "flags=0x100"}},
	    {"vt.0", {"at=isa", "disabled=1"}},
	    {"apm.0", {"disabled=1", "flags=0x20"}},
	    {"sio.0", {"at=isa", "port=0x3F8", "flags=0x90", "irq=4"}},
	    {"sio.1", {"at=isa", "port=0x2F8", "irq=3"}},
	    {"sio.2", {"at=isa", "port=0x3E8", "irq=5"}},
	    {"sio.3", {"at=isa", "port=0x2E8", "irq=9"}},
	    {"ppc.0", {"at=isa", "irq=7"}},
	    {"ed.0", {"at=isa", "disabled=1", "port=0x280", "irq=10", "maddr=0xd8000"}},
	    {"cs.0", {"at=isa", "disabled=1", "port=0x300"}},
	    {"sn.0", {"at=isa", "disabled=1", "port=0x300", "irq=10"}},
	    {"ie.0", {"at=isa", "disabled=1", "port=0x300", "irq=10", "maddr=0xd0000"}},
	    {"fe.0", {"at=isa", "disabled=1", "port=0x300"}},
	    {"lnc.0", {"at=isa", "disabled=1", "port=0x280", "irq=10", "drq=0"}},
	    {"em.0", {"at=pci3"}},
	};
	std::vector<std::string> want;
	size_t bytes = 1;   // the empty string that ends the block
	for (const dev &d : devs)
		for (const char *set : d.settings) {
			want.push_back(std::string("hint.") + d.nameunit + "." + set);
			bytes += want.back().size() + 1;
		}
	std::vector<std::string> got;
	const char *cp = static_hints;
	for (; *cp != '\0'; cp += strlen(cp) + 1)
		got.push_back(cp);
	EXPECT_EQ(got, want);
	EXPECT_EQ(want.size(), 77u);
	// The strings and the empty one that ends them; the array's 1505th
	// byte is the literal's own terminator.
	EXPECT_EQ((size_t)(cp + 1 - static_hints), bytes);
}

TEST_F(Hints, NumbersComeFromTheWholeValue)
{
	struct {
		const char *name;
		int unit;
		const char *res;
		int error;
		int value;
	} cases[] = {
	    {"sio", 0, "irq", 0, 4},       {"sio", 3, "irq", 0, 9},
	    {"sio", 4, "irq", ENOENT, 0},  {"sio", 0, "nosuch", ENOENT, 0},
	    {"fdc", 0, "port", 0, 0x3f0},  {"ed", 0, "maddr", 0, 0xd8000},
	    {"sc", 0, "flags", 0, 0x100},  {"atkbdc", 0, "port", 0, 0x60},
	    {"sio", 0, "at", EFTYPE, 0},   {"nodev", 0, "irq", ENOENT, 0},
	};
	for (auto &c : cases) {
		int v = -99;
		EXPECT_EQ(resource_int_value(c.name, c.unit, c.res, &v), c.error)
		    << c.name << c.unit << "." << c.res;
		EXPECT_EQ(v, c.error ? -99 : c.value) << c.name << c.unit;
		long lv = -99;
		EXPECT_EQ(resource_long_value(c.name, c.unit, c.res, &lv), c.error);
		EXPECT_EQ(lv, c.error ? -99 : c.value);
	}
	EXPECT_EQ(resource_int_value("sio", 0, "irq", nullptr), EINVAL);
}

TEST_F(Hints, DisabledIsTheValueOrZero)
{
	EXPECT_EQ(resource_disabled("ed", 0), 1);
	EXPECT_EQ(resource_disabled("apic", 0), 1);
	EXPECT_EQ(resource_disabled("sio", 0), 0);
	EXPECT_EQ(resource_disabled("nodev", 7), 0);
}

TEST_F(Hints, StringValuesPointIntoTheHint)
{
	const char *s = nullptr;
	EXPECT_EQ(resource_string_value("fd", 1, "at", &s), 0);
	EXPECT_STREQ(s, "fdc0");
	EXPECT_GE(s, static_hints);
	EXPECT_LT(s, static_hints + 1505);
	EXPECT_EQ(resource_string_value("fd", 2, "at", &s), ENOENT);
}

TEST_F(Hints, FindMatchVisitsEveryDeviceInOrder)
{
	std::vector<std::string> seen;
	int anchor = 0, unit, error;
	const char *name;
	while ((error = resource_find_match(&anchor, &name, &unit, "at",
					    "isa")) == 0)
		seen.push_back(std::string(name) + std::to_string(unit));
	EXPECT_EQ(error, ENOENT);
	EXPECT_EQ(seen, (std::vector<std::string>{
			    "fdc0", "ata0", "ata1", "adv0", "bt0", "aha0",
			    "aic0", "atkbdc0", "vga0", "sc0", "vt0", "sio0",
			    "sio1", "sio2", "sio3", "ppc0", "ed0", "cs0",
			    "sn0", "ie0", "fe0", "lnc0"}));
}

TEST_F(Hints, FindDevReturnsEachUnitOfOneDevice)
{
	std::vector<int> units;
	int anchor = 0, unit;
	while (resource_find_dev(&anchor, "sio", &unit, "at", "isa") == 0)
		units.push_back(unit);
	EXPECT_EQ(units, (std::vector<int>{0, 1, 2, 3}));
	anchor = 0;
	EXPECT_EQ(resource_find_dev(&anchor, "fd", &unit, "at", "isa"), ENOENT);
}

// Unit -1 answers for every unit an exact hint does not name.
TEST_F(Hints, UnitMinusOneIsTheWildcard)
{
	env.load({"hint.sio.0.irq=4", "hint.sio.-1.irq=7", "other=1",
		  "hint.sio.5.irq=0x0B", "hint.sio.6.irq=", "hint.sio.7.irq=12abc"});
	for (int phase = 0; phase < 2; phase++) {
		if (phase == 1)
			env.go_dynamic();
		use_mode(HINTMODE_KENV);
		struct {
			int unit, error, value;
		} cases[] = {{0, 0, 4},  {4, 0, 7},  {-1, 0, 7}, {5, 0, 11},
			     // An empty value does not scan: that hint is
			     // invalid and the wildcard answers.
			     {6, 0, 7},  {7, EFTYPE, 0}};
		for (auto &c : cases) {
			int v = -99;
			EXPECT_EQ(resource_int_value("sio", c.unit, "irq", &v),
				  c.error)
			    << "phase " << phase << " unit " << c.unit;
			if (c.error == 0) {
				EXPECT_EQ(v, c.value) << c.unit;
			}
		}
		// This source has no compiled-in hints.
		int v;
		EXPECT_EQ(resource_int_value("fdc", 0, "irq", &v), ENOENT);
	}
}

// Mode 2 takes the environment only when it holds some hint.
TEST_F(Hints, FallbackModeChoosesTheEnvironmentWhenItHasHints)
{
	int v;
	env.load({"a=1", "hints=1"});
	use_mode(HINTMODE_FALLBACK);
	EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	EXPECT_EQ(v, 4);

	// The loader's block, before the table is dynamic, with a hint that
	// is not its first string.
	env.load({"a=1", "b=2", "hint.sio.0.irq=6"});
	use_mode(HINTMODE_FALLBACK);
	EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	EXPECT_EQ(v, 6);
	// The dynamic table with its only hint first.
	env.load({"hint.sio.0.irq=8", "a=1"});
	env.go_dynamic();
	use_mode(HINTMODE_FALLBACK);
	EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	EXPECT_EQ(v, 8);
	// The dynamic table without any hint: the compiled-in block.
	env.load({"a=1", "hints=2"});
	env.go_dynamic();
	use_mode(HINTMODE_FALLBACK);
	EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	EXPECT_EQ(v, 4);

	env.load({"a=1", "hint.sio.0.irq=5"});
	env.go_dynamic();
	use_mode(HINTMODE_FALLBACK);
	EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(checkmethod, 0);
	EXPECT_EQ(resource_int_value("sio", 1, "irq", &v), ENOENT);
}

// A malformed hint is reported at its first sighting and defaced so it is
// never taken for a hint again.
TEST_F(Hints, InvalidHintIsReportedOnce)
{
	env.load({"hint.foo=1", "hint.foo.0.bar=2"});
	env.go_dynamic();
	use_mode(HINTMODE_KENV);
	int v;
	EXPECT_EQ(resource_int_value("foo", 0, "bar", &v), 0);
	EXPECT_EQ(v, 2);
	EXPECT_EQ(fake::console, "CONFIG: invalid hint 'hint.foo=1'\n");
	EXPECT_EQ(kfix::dynamic_entries()[0], "Hint.foo=1");
	fake::console.clear();
	EXPECT_EQ(resource_int_value("foo", 0, "bar", &v), 0);
	EXPECT_EQ(fake::console, "");

	// A string that only starts like one is no hint at all.
	env.load({"hints.x=1", "hint.foo.0.bar=3"});
	env.go_dynamic();
	use_mode(HINTMODE_KENV);
	EXPECT_EQ(resource_int_value("foo", 0, "bar", &v), 0);
	EXPECT_EQ(v, 3);
	EXPECT_EQ(fake::console, "");
	EXPECT_EQ(kfix::dynamic_entries()[0], "hints.x=1");
}

// Names and resources of 32 characters and values of 128 are whole hints.
TEST_F(Hints, FieldsAtTheirLongest)
{
	std::string name(32, 'n'), res(32, 'r'), value = "0x" + std::string(126, '0');
	env.load({"hint." + name + ".3." + res + "=" + value});
	env.go_dynamic();
	use_mode(HINTMODE_KENV);
	int v = -1;
	EXPECT_EQ(resource_int_value(name.c_str(), 3, res.c_str(), &v), 0);
	EXPECT_EQ(v, 0);
	const char *s = nullptr;
	EXPECT_EQ(resource_string_value(name.c_str(), 3, res.c_str(), &s), 0);
	EXPECT_EQ(std::string(s), value);
	EXPECT_EQ(fake::console, "");
}

TEST_F(Hints, NameCopiesShareARing)
{
	// The longest copy takes the whole ring from its start.
	std::string big(255, 'x');
	const char *c = resource_string_copy(big.c_str(), 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(std::string(c), big);
	EXPECT_EQ(resource_string_copy(std::string(256, 'y').c_str(), 0),
		  nullptr);

	const char *a = resource_string_copy("abc", 0);
	const char *b = resource_string_copy("defgh", 3);
	EXPECT_EQ(a, c);
	EXPECT_STREQ(a, "abc");
	EXPECT_STREQ(b, "def");
	EXPECT_EQ(b, a + 4);
	// A copy whose end would reach byte 255 starts the ring again; one
	// that stops short of it still follows.
	const char *d = resource_string_copy(std::string(200, 'z').c_str(), 0);
	EXPECT_EQ(d, b + 4);                  // offset 8 + 200 < 255
	const char *e = resource_string_copy(std::string(46, 'w').c_str(), 0);
	EXPECT_EQ(e, c);                      // offset 209 + 46 = 255
	const char *f = resource_string_copy("v", 0);
	EXPECT_EQ(f, c + 47);
	// Ending at byte 254 still fits where it is.
	const char *g = resource_string_copy(std::string(205, 'u').c_str(), 0);
	EXPECT_EQ(g, c + 49);
	// Copies keep fitting as the ring wraps.
	for (int i = 0; i < 200; i++) {
		const char *p = resource_string_copy("0123456789", 0);
		ASSERT_STREQ(p, "0123456789");
	}
}

} // namespace
