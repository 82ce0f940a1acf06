// The table of boot-time settings: every read of one in sys/ goes through
// the table's checked helpers and names a row, and the helpers refuse or
// clamp what lies outside a row's range, naming the setting.

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "kern_fixture.h"
#include "tunable_sites.h"

#include "sys/kernel.h"
#include "sys/tunable.h"

namespace {

class TunableTable : public ::testing::Test {
protected:
	kfix::EnvBlock env;
	void SetUp() override { fake::reset(); }
	void TearDown() override { fake::reset(); }
};

// A raw reader outside the environment code, or a literal name the table
// does not hold, is a setting read without its range check.
TEST_F(TunableTable, EveryReadInSysGoesThroughTheTable)
{
	ASSERT_GT(tunable_site_count, 50);
	for (int i = 0; i < tunable_site_count; i++) {
		const tunable_site &s = tunable_sites[i];
		std::string call = s.call, where = std::string(s.file) + ":" + std::to_string(s.line);
		EXPECT_NE(call.rfind("getenv", 0), 0u)
		    << where << ": " << call << " bypasses the table";
		if (s.name != nullptr) {
			EXPECT_NE(tunable_lookup(s.name), nullptr)
			    << where << ": " << s.name << " is not in the table";
		}
	}
}

TEST_F(TunableTable, RowsHoldTheirDefaultsInsideTheirRange)
{
	for (int i = 0; i < tunable_table_count; i++) {
		const tunable_row &r = tunable_table[i];
		EXPECT_LE(r.lo, r.hi) << r.name;
		if (r.type != TUN_STR && r.dflt != -2) {
			EXPECT_TRUE(r.dflt >= r.lo && r.dflt <= r.hi) << r.name << " " << r.dflt;
		}
		for (int j = 0; j < i; j++)
			EXPECT_STRNE(r.name, tunable_table[j].name);
	}
	// Patterns stand for one dotted part.
	EXPECT_NE(tunable_lookup("hw.pci.link.0x62.irq"), nullptr);
	EXPECT_NE(tunable_lookup("hw.pci0.3.INTA.irq"), nullptr);
	EXPECT_EQ(tunable_lookup("hw.pci.link.0x62.x.irq"), nullptr);
	EXPECT_EQ(tunable_lookup("kern.hz.x"), nullptr);
}

// Hostile values of one row of each rule and type: the bounds are taken,
// one past them, text, an empty value, suffixes past 32 and 64 bits and
// 300 digits are refused with a warning naming the setting.
TEST_F(TunableTable, HostileValuesAreRefusedOrClamped)
{
	struct {
		const char *set;
		int want, taken;
	} rows[] = {
	    {"kern.ipc.nsfbufs=16", 16, 1},
	    {"kern.ipc.nsfbufs=15", 7, 0},
	    {"kern.ipc.nsfbufs=65536", 65536, 1},
	    {"kern.ipc.nsfbufs=65537", 7, 0},
	    {"kern.ipc.nsfbufs=-1", 7, 0},
	    {"kern.ipc.nsfbufs=2147483648", 7, 0},
	    {"kern.ipc.nsfbufs=4294967312", 7, 0},   // 16 once cut to 32 bits
	    {"kern.ipc.nsfbufs=1t", 7, 0},
	    {"kern.ipc.nsfbufs=99999999999999999t", 7, 0},
	    {"kern.ipc.nsfbufs=100000000000000000000", 7, 0},
	    {"kern.ipc.nsfbufs=abc", 7, 0},
	    {"kern.ipc.nsfbufs=", 7, 0},
	    {"vm.pmap.shpgperproc=-5", 0, 1},
	    {"vm.pmap.shpgperproc=801", 800, 1},
	    {"vm.pmap.shpgperproc=4294967295", 800, 1},
	    {"vm.pmap.shpgperproc=400", 400, 1},
	    // every value is a power-down policy (past 2: everything)
	    {"hw.pci.do_power_nodriver=7", 7, 1},
	    {"hw.pci.do_power_nodriver=-1", -1, 1},
	};
	for (auto &r : rows) {
		env.load({r.set});
		fake::console.clear();
		std::string name(r.set, strchr(r.set, '=') - r.set);
		int v = 7;
		EXPECT_EQ(TUNABLE_INT_FETCH(name.c_str(), &v), r.taken) << r.set;
		EXPECT_EQ(v, r.want) << r.set;
		bool clean = r.want == atoi(strchr(r.set, '=') + 1) && r.taken;
		EXPECT_EQ(fake::console.find("WARNING: " + name) != std::string::npos, !clean)
		    << r.set << ": " << fake::console;
	}
	std::string digits(300, '9');
	env.load({"kern.maxssiz=" + digits});
	u_long ul = 3;
	EXPECT_EQ(TUNABLE_ULONG_FETCH("kern.maxssiz", &ul), 0);
	EXPECT_EQ(ul, 3u);
}

// A name the table lacks still gets its type's range, with a warning.
TEST_F(TunableTable, UnknownNamesAreCheckedAgainstTheirType)
{
	env.load({"x.unknown=5", "x.big=4g"});
	fake::console.clear();
	int v = 0;
	EXPECT_EQ(TUNABLE_INT_FETCH("x.unknown", &v), 1);
	EXPECT_EQ(v, 5);
	EXPECT_NE(fake::console.find("x.unknown is not in the kernel's table"), std::string::npos);
	EXPECT_EQ(TUNABLE_INT_FETCH("x.big", &v), 0);
	EXPECT_EQ(v, 5);
}

// Texts longer than their row allows are refused whole, never cut; the
// init program's path list is cut to its buffer (1023 characters) and
// its entries are then tried in turn, relative ones too.
TEST_F(TunableTable, LongTextsAreRefused)
{
	env.load({"module_path=/" + std::string(1024, 'a'), "vfs.root.mountfrom=cd9660:/dev/md0"});
	fake::console.clear();
	EXPECT_EQ(tunable_getenv("module_path"), nullptr);
	EXPECT_NE(fake::console.find("WARNING: module_path is longer"), std::string::npos);
	char *s = tunable_getenv("vfs.root.mountfrom");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "cd9660:/dev/md0");
	freeenv(s);
}

TEST_F(TunableTable, InitPathIsCutNotRefused)
{
	std::string list = "sbin/none:/sbin/init:";
	while (list.size() < 1100)
		list += "/x";
	for (const std::string &v : {list, std::string("sbin/init:/sbin/init"), std::string("")}) {
		env.load({"init_path=" + v});
		fake::console.clear();
		char *s = tunable_getenv("init_path");
		ASSERT_NE(s, nullptr) << v;
		EXPECT_EQ(std::string(s), v.substr(0, 1023));
		EXPECT_EQ(fake::console.find("WARNING"), std::string::npos) << fake::console;
		freeenv(s);
	}
}

// Texts that name something are refused, with a warning naming the
// value, when they name nothing of the kind; the caller's default stays.
TEST_F(TunableTable, TextsThatNameNothingAreRefused)
{
	static const struct {
		const char *name, *value;
		bool kept;
	} rows[] = {
	    {"init_path", "/sbin/init", true},
	    {"init_path", "::/sbin/init:", true},
	    {"init_path", "/sbin/init:/rescue/init", true},
	    {"init_path", "sbin/init", true},
	    {"init_path", "/sbin/init:init", true},
	    {"init_path", ":::", true},
	    {"module_path", "/boot/kernel;/boot/modules", true},
	    {"module_path", "/boot/kernel;modules", false},
	    {"module_path", "/boot/kernel:/boot/modules", true}, // one odd directory
	    {"vfs.root.mountfrom", "cd9660:/dev/md0", true},
	    {"vfs.root.mountfrom", "ufs:ad0s1a", true},
	    {"vfs.root.mountfrom", "cd9660", false},
	    {"vfs.root.mountfrom", ":/dev/md0", false},
	    {"vfs.root.mountfrom", "ufs:", true}, // the boot device
	    {"vfs.root.mountfrom", "UFS;x:/dev/md0", false},
	    {"machdep.bios.pci", "disable", true},
	    {"machdep.bios.pnp", "enable", true},
	    {"machdep.bios.pci", "disabled", false},
	    {"machdep.bios.pnp", "", false},
	};
	for (const auto &r : rows) {
		env.load({std::string(r.name) + "=" + r.value});
		fake::console.clear();
		char *s = tunable_getenv(r.name);
		if (r.kept) {
			EXPECT_NE(s, nullptr) << r.name << "=" << r.value;
			if (s != nullptr) {
				EXPECT_STREQ(s, r.value);
			}
			EXPECT_EQ(fake::console.find("WARNING"), std::string::npos) << r.value;
		} else {
			EXPECT_EQ(s, nullptr) << r.name << "=" << r.value;
			std::string want = std::string("WARNING: ") + r.name + "=\"" + r.value +
			    "\" names no ";
			EXPECT_NE(fake::console.find(want), std::string::npos)
			    << r.name << "=" << r.value << ": " << fake::console;
		}
		if (s != nullptr)
			freeenv(s);
	}
	// Through the fetch helper the caller's buffer keeps its default.
	env.load({"module_path=modules"});
	char buf[32] = "/boot/kernel";
	EXPECT_EQ(TUNABLE_STR_FETCH("module_path", buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "/boot/kernel");
}

} // namespace
