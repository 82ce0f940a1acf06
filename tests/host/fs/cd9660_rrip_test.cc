// Rock Ridge on hand-made directory records: attributes, names, symbolic
// link targets and the volume check, and the walker's limits: entries cut
// short by their area or too short for their fields end the area, and a
// chain of continuation areas that loops ends.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fakes.h"
#include "kern_fixture.h"

#include "sys/mount.h"
#include "sys/sysctl.h"
#include "isofs/cd9660/iso.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(v >> (8 * i)));
	for (int i = 3; i >= 0; i--)
		b.push_back((uint8_t)(v >> (8 * i)));
}

// One System Use entry: signature, length, version 1, payload.
Bytes entry(const char *sig, const Bytes &payload, int version = 1)
{
	Bytes e = {(uint8_t)sig[0], (uint8_t)sig[1], (uint8_t)(4 + payload.size()),
		   (uint8_t)version};
	e.insert(e.end(), payload.begin(), payload.end());
	return e;
}

Bytes px(uint16_t mode, uint16_t links, uint32_t uid, uint32_t gid)
{
	Bytes p;
	put32(p, mode);
	put32(p, links);
	put32(p, uid);
	put32(p, gid);
	return entry("PX", p);
}

Bytes nm(uint8_t flags, const std::string &name)
{
	Bytes p = {flags};
	p.insert(p.end(), name.begin(), name.end());
	return entry("NM", p);
}

struct Comp {
	uint8_t flags;
	std::string bytes;
};

Bytes sl(uint8_t flags, std::initializer_list<Comp> comps)
{
	Bytes p = {flags};
	for (const Comp &c : comps) {
		p.push_back(c.flags);
		p.push_back((uint8_t)c.bytes.size());
		p.insert(p.end(), c.bytes.begin(), c.bytes.end());
	}
	return entry("SL", p);
}

Bytes loc(const char *sig, uint32_t block)
{
	Bytes p;
	put32(p, block);
	return entry(sig, p);
}

Bytes rr(uint8_t flags) { return entry("RR", {flags}); }

Bytes er(const std::string &id, uint8_t version)
{
	Bytes p = {(uint8_t)id.size(), 0, 0, version};
	p.insert(p.end(), id.begin(), id.end());
	return entry("ER", p);
}

Bytes sp(uint8_t skip) { return entry("SP", {0xbe, 0xef, skip}); }

// A 7-byte date: 2026-12-15 10:20:30 UTC unless told otherwise.
Bytes date7(uint8_t day = 15, int8_t tz = 0)
{
	return {126, 12, day, 10, 20, 30, (uint8_t)tz};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A directory record with its name, padding and System Use area.
Bytes record(const std::string &name, const Bytes &su, uint8_t flags = 0,
	     uint32_t extent = 40)
{
	Bytes r(33);
	r[1] = 0;
	Bytes x;
	put32(x, extent);
	put32(x, 2048);
	std::copy(x.begin(), x.end(), r.begin() + 2);
	Bytes d = date7(1);
	std::copy(d.begin(), d.end(), r.begin() + 18);
	r[25] = flags;
	r[32] = (uint8_t)name.size();
	r.insert(r.end(), name.begin(), name.end());
	if (name.size() % 2 == 0)
		r.push_back(0);
	r.insert(r.end(), su.begin(), su.end());
	EXPECT_LE(r.size(), 255u);
	r[0] = (uint8_t)r.size();
	return r;
}

auto *rec(Bytes &b) { return reinterpret_cast<struct iso_directory_record *>(b.data()); }

class Rrip : public ::testing::Test {
protected:
	void SetUp() override
	{
		kfix::enter();
		fake::console.clear();
		memset(&mnt, 0, sizeof(mnt));
		strcpy(mnt.mnt_stat.f_mntonname, "/cdrom");
		memset(&imp, 0, sizeof(imp));
		imp.cdm_mount = &mnt;
		imp.cdm_block_size = 2048;
		imp.cdm_block_shift = 11;
		imp.cdm_block_mask = 2047;
		imp.cdm_volume_blocks = 1000;
		imp.cdm_root_extent = 20;
		imp.cdm_file_type = CD9660_TYPE_ROCKRIDGE;
		strcpy(hostname, "rehost");
	}
	void TearDown() override
	{
		hostname[0] = 0;
		kfix::leave();
	}
	std::string name(Bytes r, uint32_t *ino = nullptr, int *bits = nullptr)
	{
		char buf[300];
		memset(buf, '#', sizeof(buf));
		u_short len = 0xffff;
		uint32_t dummy = 7;
		int b = cd9660_rrip_getname(rec(r), buf, &len, ino ? ino : &dummy, &imp);
		if (bits)
			*bits = b;
		EXPECT_LE(len, 255);
		return std::string(buf, len);
	}
	// A node of this mount, as node creation hands it to the analysis.
	struct cd9660_node fresh()
	{
		struct cd9660_node n = {};
		n.cdn_mount_data = &imp;
		return n;
	}
	// The target, or "<none>" when no complete chain was read.
	std::string target(Bytes r)
	{
		char buf[1100];
		u_short len = 0xffff;
		if (!cd9660_rrip_getsymname(rec(r), buf, &len, &imp))
			return "<none>";
		EXPECT_LE(len, 1024);
		return std::string(buf, len);
	}
	struct mount mnt;
	struct cd9660_mount_data imp;
};

TEST_F(Rrip, AttributesDeviceAndTimes)
{
	Bytes tf = {0x2 | 0x4 | 0x8};
	for (uint8_t day : {20, 21, 22}) {
		Bytes d = date7(day);
		tf.insert(tf.end(), d.begin(), d.end());
	}
	Bytes pn;
	put32(pn, 0);
	put32(pn, 0x0305);
	Bytes r = record("TTY0;1", cat({px(020620, 1, 1001, 5), entry("PN", pn), entry("TF", tf)}));
	struct cd9660_node node = fresh();
	int bits = cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_EQ(bits & (RR_BIT_PX | RR_BIT_PN | RR_BIT_TF), RR_BIT_PX | RR_BIT_PN | RR_BIT_TF);
	EXPECT_EQ(node.cdn_mode, 020620);
	EXPECT_EQ(node.cdn_links, 1);
	EXPECT_EQ(node.cdn_uid, 1001u);
	EXPECT_EQ(node.cdn_gid, 5u);
	EXPECT_EQ(node.cdn_rdev, 0x0305u);
	// 2026-12-20 10:20:30 UTC and the two days after it.
	EXPECT_EQ(node.cdn_mtime.tv_sec, 1797762030);
	EXPECT_EQ(node.cdn_atime.tv_sec, 1797762030 + 86400);
	EXPECT_EQ(node.cdn_ctime.tv_sec, 1797762030 + 2 * 86400);
	EXPECT_EQ(fake::console.find("RRIP without PX"), std::string::npos);

	// A high device word moves up past the minor's low byte.
	pn.clear();
	put32(pn, 0x12);
	put32(pn, 0xab0034);
	r = record("DEV;1", cat({px(060600, 1, 0, 0), entry("PN", pn)}));
	cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_EQ(node.cdn_rdev, (0x12u << 8) | 0xab0034u);
	// Only bits 8-15 of the low word give way to the high word.
	pn.clear();
	put32(pn, 0x7);
	put32(pn, 0xffffffff);
	r = record("DEV;1", cat({px(060600, 1, 0, 0), entry("PN", pn)}));
	cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_EQ(node.cdn_rdev, (0x7u << 8) | 0xffff00ffu);
}

// A TF entry without a modification date gives time zero there, and the
// times it lacks copy it.
TEST_F(Rrip, NoModificationDateIsTimeZero)
{
	Bytes tf = {0x8};
	Bytes d = date7(22);
	tf.insert(tf.end(), d.begin(), d.end());
	Bytes r = record("F;1", cat({px(0100444, 1, 0, 0), entry("TF", tf)}));
	struct cd9660_node node = fresh();
	node.cdn_mtime = {123, 456};
	node.cdn_atime = {789, 1};
	cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_EQ(node.cdn_mtime.tv_sec, 0);
	EXPECT_EQ(node.cdn_mtime.tv_nsec, 0);
	EXPECT_EQ(node.cdn_atime.tv_sec, 0);
	EXPECT_EQ(node.cdn_atime.tv_nsec, 0);
	EXPECT_EQ(node.cdn_ctime.tv_sec, 1797762030 + 2 * 86400);
}

TEST_F(Rrip, LongFormDatesAndMissingOnesFollowModification)
{
	// Creation a day before modification.
	Bytes tf = {0x80 | 0x1 | 0x2};
	for (std::string d17 : {"2026121410203000", "2026121510203000"}) {
		tf.insert(tf.end(), d17.begin(), d17.end());
		tf.push_back(0);
	}
	Bytes r = record("F;1", cat({px(0100444, 1, 0, 0), entry("TF", tf)}));
	struct cd9660_node node = fresh();
	cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_EQ(node.cdn_mtime.tv_sec, 1797330030);  // creation skipped
	EXPECT_EQ(node.cdn_atime.tv_sec, node.cdn_mtime.tv_sec);
	EXPECT_EQ(node.cdn_ctime.tv_sec, node.cdn_mtime.tv_sec);
}

TEST_F(Rrip, RrFlagsNarrowWhatIsWanted)
{
	// Only NM and TF present: analysis stops at TF (the PX after it is
	// never read) and the default attributes apply.
	Bytes tf = {0x2};
	Bytes d = date7(20);
	tf.insert(tf.end(), d.begin(), d.end());
	Bytes r = record("A;1", cat({rr(0x8 | 0x80), entry("TF", tf), px(0100600, 3, 9, 9)}));
	struct cd9660_node node = fresh();
	cd9660_rrip_analyze(rec(r), &node, &imp);
	EXPECT_NE(fake::console.find("RRIP without PX field?\n"), std::string::npos);
	EXPECT_EQ(node.cdn_mode, 0100000 | 0555);
	EXPECT_EQ(node.cdn_links, 1);
	EXPECT_EQ(node.cdn_uid, 0u);
	EXPECT_EQ(node.cdn_mtime.tv_sec, 1797762030);

	// Naming: RR without NM leaves the ISO name.
	r = record("B.TXT;1", cat({rr(0x1), nm(0, "ignored")}));
	EXPECT_EQ(name(r), "B.TXT;1");
	// RR naming RE hides a relocated directory.
	int bits = 0;
	EXPECT_EQ(name(record("RR_MOVED", cat({rr(0x40 | 0x8), nm(0, "deep")}), 2), nullptr, &bits), "");
	EXPECT_EQ(bits & RR_BIT_RE, RR_BIT_RE);
}

TEST_F(Rrip, Names)
{
	struct Case {
		const char *what;
		Bytes su;
		std::string isoname;
		uint8_t flags;
		std::string want;
	} cases[] = {
	    {"final piece", nm(0, "Read Me.txt"), "README.TXT;1", 0, "Read Me.txt"},
	    {"two pieces", cat({nm(1, "long-"), nm(0, "name")}), "LONG_NAM;1", 0, "long-name"},
	    {"a final piece ends the name", cat({nm(0, "first"), nm(0, "second")}), "F;1", 0,
	     "first"},
	    {"pieces across other entries", cat({nm(1, "a"), px(0100644, 1, 0, 0), nm(0, "b")}),
	     "AB;1", 0, "ab"},
	    {"no NM: ISO name kept as stored", px(0100644, 1, 0, 0), "FOO.BAR;1", 0, "FOO.BAR;1"},
	    {"associated file", Bytes{}, "FOO;1", 0x4, "=FOO;1"},
	    {"NM flag for the current directory", nm(2, ""), "X;1", 0, "."},
	    {"NM flag for the parent", nm(4, ""), "X;1", 0, ".."},
	    {"NM host name", nm(0x20, ""), "X;1", 0, "rehost"},
	    {"bad NM flags", nm(0x40, "zz"), "BAD;1", 0, "BAD;1"},
	    {"version-2 entries are stepped over", cat({entry("NM", {0, 'x'}, 2), nm(0, "y")}),
	     "V;1", 0, "y"},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(name(record(c.isoname, c.su, c.flags)), c.want);
	}
	EXPECT_NE(fake::console.find("RRIP with incorrect NM flags?\n"), std::string::npos);
}

TEST_F(Rrip, DotRecordsIgnoreNmAndLinksReplaceTheFileNumber)
{
	Bytes dot = record(std::string(1, '\0'), nm(0, "nope"), 2);
	Bytes dotdot = record(std::string(1, '\1'), cat({nm(0, "nope"), loc("PL", 77)}), 2);
	EXPECT_EQ(name(dot), ".");
	uint32_t ino = 5;
	int bits = 0;
	EXPECT_EQ(name(dotdot, &ino, &bits), "..");
	EXPECT_EQ(ino, 77u << 11);
	EXPECT_EQ(bits & RR_BIT_PL, RR_BIT_PL);

	// A child link: the placeholder names the directory moved elsewhere.
	ino = 5;
	EXPECT_EQ(name(record("D9", cat({nm(0, "d9"), loc("CL", 300)})), &ino, &bits), "d9");
	EXPECT_EQ(ino, 300u << 11);
	EXPECT_EQ(bits & RR_BIT_CL, RR_BIT_CL);
	// RE: empty name.
	EXPECT_EQ(name(record("D9", cat({nm(0, "d9"), entry("RE", {})}), 2)), "");
}

TEST_F(Rrip, AssociatedNameIsCutTo255)
{
	// "=" and a 255-byte ISO name would need 256 bytes. Only the name is
	// read: a record length of 0 leaves no System Use area.
	Bytes big(33 + 255, 'M');
	big[0] = 0;
	big[25] = 0x4;
	big[32] = 255;
	char buf[300];
	u_short len = 0;
	uint32_t ino = 0;
	cd9660_rrip_getname(rec(big), buf, &len, &ino, &imp);
	EXPECT_EQ(len, 255);
	EXPECT_EQ(std::string(buf, len), "=" + std::string(254, 'M'));
}

TEST_F(Rrip, SymbolicLinkTargets)
{
	struct Case {
		const char *what;
		Bytes su;
		std::string want;
	} cases[] = {
	    {"absolute", sl(0, {{8, ""}, {0, "usr"}, {0, "bin"}}), "/usr/bin"},
	    {"relative", sl(0, {{2, ""}, {0, "x"}}), "./x"},
	    {"parent", sl(0, {{4, ""}, {4, ""}, {0, "lib"}}), "../../lib"},
	    {"plain word", sl(0, {{0, "target"}}), "target"},
	    {"spread over three entries",
	     cat({sl(1, {{4, ""}}), sl(1, {{1, "long"}}), sl(0, {{0, "name"}, {0, "z"}})}),
	     "../longname/z"},
	    {"volume root", sl(0, {{16, ""}, {0, "etc"}}), "/cdrom/etc"},
	    {"volume root restarts the target", sl(0, {{0, "usr"}, {16, ""}, {0, "etc"}}),
	     "/cdrom/etc"},
	    {"host name", sl(0, {{0x20, ""}}), "rehost"},
	    {"chain never finished", sl(1, {{0, "half"}}), "<none>"},
	    {"no SL at all", px(0120777, 1, 0, 0), "<none>"},
	    {"bad component flags", sl(0, {{0x40, "q"}}), "<none>"},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(target(record("L;1", c.su)), c.want);
	}
	EXPECT_NE(fake::console.find("RRIP with incorrect flags?"), std::string::npos);
}

TEST_F(Rrip, EntriesThatDoNotFit)
{
	// An entry too short for the fields its handler reads is stepped over:
	// the entry after it is read. The records are exactly as long as
	// their bytes, so a handler reading past one is caught.
	Bytes after = nm(0, "after");
	Bytes longpx = px(0100644, 1, 0, 0);
	Bytes shortpx = entry("PX", Bytes(16, 0));
	Bytes tf3 = entry("TF", cat({Bytes{0x2 | 0x4 | 0x8}, date7()}));  // room for one date
	Bytes badsl = entry("SL", {0, 0, 9, 'a', 'b'});                   // component past the entry
	Bytes shortce = entry("CE", Bytes(12, 0));
	Bytes shortpl = entry("PL", {1, 0});
	Bytes shortnm = entry("NM", {});
	Bytes shorter = entry("ER", {20, 0, 0, 1, 'R', 'R'});

	uint32_t ino = 5;
	EXPECT_EQ(name(record("ISO;1", cat({shortpl, after})), &ino), "after");
	EXPECT_EQ(ino, 5u);
	EXPECT_EQ(name(record("ISO;1", cat({shortce, shortnm, after}))), "after");
	for (const Bytes &bad : {shortpx, tf3}) {
		struct cd9660_node node = fresh();
		Bytes r = record("ISO;1", cat({bad, longpx}));
		int bits = cd9660_rrip_analyze(rec(r), &node, &imp);
		EXPECT_EQ(bits & RR_BIT_PX, RR_BIT_PX);
		EXPECT_EQ(bits & RR_BIT_TF, 0);
		EXPECT_EQ(node.cdn_mode, 0100644);
		// The record's own date stands in for the unread TF.
		EXPECT_EQ(node.cdn_mtime.tv_sec, 1796120430);
	}
	EXPECT_EQ(target(record("L;1", cat({badsl, sl(0, {{0, "x"}})}))), "x");
	Bytes root = record(std::string(1, '\0'), cat({sp(0), shorter, er("RRIP_1991A", 1)}), 2, 20);
	EXPECT_EQ(cd9660_rrip_offset(rec(root), &imp), 0);

	// An entry length below 4, or one running past the area, ends it.
	EXPECT_EQ(name(record("ISO;1", cat({Bytes{'X', 'Y', 2, 1}, after}))), "ISO;1");
	// Three is below four too: what its bytes would run into is not read.
	EXPECT_EQ(name(record("ISO;1", Bytes{'Z', 'Z', 3, 'N', 'M', 6, 1, 0, 'x'})), "ISO;1");
	// The same holds for an entry after others in the area.
	Bytes tail = cat({Bytes{'Z', 'Z', 4, 1}, nm(0, "inside")});
	tail[4 + 2] = 15;  // 15 bytes where 11 are left
	EXPECT_EQ(name(record("ISO;1", tail)), "ISO;1");
	Bytes r = record("ISO;1", nm(0, "inside"));
	r[r.size() - 11 + 2] = 40;  // NM claims 40 bytes of an 11-byte tail
	EXPECT_EQ(name(r), "ISO;1");
}

TEST_F(Rrip, VolumeCheck)
{
	struct Case {
		const char *what;
		Bytes r;
		int want;
		int root_skip;
	} cases[] = {
	    {"SP at 34", record(std::string(1, '\0'), cat({sp(0), er("RRIP_1991A", 1)}), 2, 20), 0, 0},
	    {"skip count", record(std::string(1, '\0'), cat({sp(3), er("RRIP_1991A", 1)}), 2, 20), 3, 0},
	    {"SP after 15 bytes", record(std::string(1, '\0'),
	     cat({Bytes(15, 0xaa), sp(0), er("RRIP_1991A", 1)}), 2, 20), 0, 15},
	    {"the IEEE 1282 names", record(std::string(1, '\0'),
	     cat({sp(0), er("IEEE_P1282", 1)}), 2, 20), 0, 0},
	    {"the standard's name", record(std::string(1, '\0'), cat({sp(0), er("IEEE_1282", 1)}),
	     2, 20), 0, 0},
	    {"another extension", record(std::string(1, '\0'), cat({sp(0), er("IEEE_P1281", 1)}), 2, 20),
	     -1, 0},
	    {"another extension first", record(std::string(1, '\0'),
	     cat({sp(0), er("SUSP_EXT_1", 1), er("RRIP_1991A", 1)}), 2, 20), 0, 0},
	    {"extension version 2", record(std::string(1, '\0'), cat({sp(0), er("RRIP_1991A", 2)}), 2, 20),
	     -1, 0},
	    {"no ER", record(std::string(1, '\0'), sp(0), 2, 20), -1, 0},
	    {"no SP", record(std::string(1, '\0'), er("RRIP_1991A", 1), 2, 20), -1, 15},
	    {"no SP in a record long enough for one at 49",
	     record(std::string(1, '\0'), cat({Bytes(15, 0), er("RRIP_1991A", 1)}), 2, 20), -1, 15},
	    {"SP cut off by the record's end", record(std::string(1, '\0'), sp(0), 2, 20), -1, 15},
	};
	cases[sizeof(cases) / sizeof(cases[0]) - 1].r.pop_back();
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.r[0] = (uint8_t)c.r.size();
		imp.cdm_susp_root_skip = -5;
		EXPECT_EQ(cd9660_rrip_offset(rec(c.r), &imp), c.want);
		EXPECT_EQ(imp.cdm_susp_root_skip, c.root_skip);
	}
}

TEST_F(Rrip, SkipCountsApplyToEveryAreaButTheRootDot)
{
	imp.cdm_susp_skip = 4;
	imp.cdm_susp_root_skip = 0;
	EXPECT_EQ(name(record("S;1", cat({Bytes{'Z', 'Z', 4, 1}, nm(0, "skipped")}))), "skipped");
	EXPECT_EQ(name(record("S;1", nm(0, "skipped"))), "S;1");
	// Another directory's "." uses the volume's skip, not the root's.
	uint32_t sub = 0;
	name(record(std::string(1, '\0'), cat({Bytes{0, 0, 0, 0}, loc("PL", 21)}), 2, 30), &sub);
	EXPECT_EQ(sub, 21u << 11);
	// The root's "." uses its own skip: none here, so PL is found at once.
	uint32_t ino = 0;
	name(record(std::string(1, '\0'), loc("PL", 21), 2, 20), &ino);
	EXPECT_EQ(ino, 21u << 11);
}

} // namespace
