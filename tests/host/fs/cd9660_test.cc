// cd9660 on the image harness: the name rules and both date forms, the
// descriptor scan and the mount options over hand-made volumes, lookup
// (versions, case, associated files, two passes, malformed records),
// vnodes by file number and file handles, default and extended
// attributes, and images of the outside tools read back as those tools
// list them.

#include "fs_image_fixture.h"
#include "iso_builder.h"

#include <ctime>
#include <functional>

#include "isofs/cd9660/cd9660_mount.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"
#include "sys/iconv.h"
#include "sys/time.h"

// The old-style entry point's vector, as the mount layer would receive it.
struct KernelMount {
	// Name and value of each option in the order received. Values keep their full length, so a
	// string option ends in its zero byte and a flag option is an empty string.
	std::vector<std::pair<std::string, std::string>> args;
	// Stays -1 until the stub below runs, so a check of the flags also shows that the call was
	// made.
	int flags = -1;
};
// Holds the latest call only: a test has to look at it before it calls the entry point again.
KernelMount kernel_mount_seen;

extern "C" {
// Stands in for the mount layer: it records the vector instead of mounting anything, releases the
// vector and hands back the error collected while it was built.
int kernel_mount(struct mntarg *ma, int flags)
{
	kernel_mount_seen = KernelMount();
	kernel_mount_seen.flags = flags;
	// Read before the vector is freed below, since the return value still needs it.
	int error = ma->error;
	// Names sit at even indexes and their values right after them. The bound i + 1 keeps a name
	// without a value from being read past the end, and a vector that carries an error is not
	// recorded at all.
	for (int i = 0; error == 0 && i + 1 < ma->len; i += 2)
		kernel_mount_seen.args.push_back(
		    {(const char *)ma->v[i].iov_base,
		     std::string((const char *)ma->v[i + 1].iov_base, ma->v[i + 1].iov_len)});
	// The callee owns the vector from the moment of the call, on the error path too.
	free_mntarg(ma);
	return error;
}
// These are called directly, past the mount and vnode layers. C linkage carries no argument types,
// so a changed signature has to be changed here as well; the linker would not notice.
int cd9660_cmount(struct mntarg *ma, void *data, int flags, struct thread *td);
int cd9660_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
int cd9660_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp);
int cd9660_vptofh(struct vnode *vp, struct fid *fhp);
int cd9660_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
}

// The name cache's counters (the searches count their passes there).
struct nchstats_view {
	// The view reads the kernel's counters by position, so the order and width of the fields must
	// follow the real structure.
	uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long;
	uint32_t ncs_pass2, ncs_2passes;
};
extern "C" struct nchstats_view nchstats;
// Writable from here because one test sets it to 0 for a moment and then puts the old value back.
extern "C" u_long ncnegfactor;

using namespace fsimg;
using isob::Rec;

namespace {

// ---- Names ------------------------------------------------------------------

int cmp(const char *user, const std::string &disk, int joliet = 0)
{
	// The disk name comes as a std::string because Joliet names contain zero bytes; the user's
	// name ends at its first one. Flags 0 and null handles mean no character conversion. The
	// result is 0 for a match.
	return isofncmp((const u_char *)user, (int)strlen(user), (const u_char *)disk.data(),
			(int)disk.size(), joliet, 0, nullptr, nullptr);
}

// Only the user's side is folded: "readme" matches "README;1", but "README" does not match
// "readme;1". A user name without a version matches whatever version the disk has, and the disk's
// "." may be left out only when ";" follows it.
TEST(Cd9660Names, UserNamesAgainstDiskNames)
{
	struct Row {
		const char *user;
		std::string disk;
		bool match;
	} rows[] = {
	    {"readme", "README.;1", true},   {"readme", "README;1", true},
	    {"README;1", "README;1", true},  {"README;2", "README;2", true},
	    {"README;1", "README;2", false}, {"README;2", "README.;1", false},
	    {"readme", "README.", false},    {"readme", "README.TXT;1", false},
	    {"README", "readme;1", false},   {"readme", "README", true},
	    {"read", "README;1", false},     {"readmex", "README;1", false},
	    {"a.b", "A.B;1", true},          {"README;x", "README;1", false},
	};
	for (const Row &r : rows)
		EXPECT_EQ(cmp(r.user, r.disk) == 0, r.match) << r.user << " vs " << r.disk;
	// What a mismatch answers, as the comparison rules give it: the user's
	// character past the disk name, the version difference, -1 for a
	// version that is not a number or a "." not before ";", the letter
	// distance, the disk character left over as a negative.
	struct Value {
		// Versions compare as numbers, not digit by digit: "a;12" against "A;3" gives 12 - 3 = 9,
		// and "a;2" against "A;10" gives 2 - 10 = -8 although '2' sorts after '1'.
		const char *user;
		std::string disk;
		int want;
	} values[] = {
	    {"ab", "A", 'b'},           {"a;12", "A;3", 9},        {"a;2", "A;10", -8},
	    {"a;1x", "A;1", -1},        {"a;/", "A;1", -1},        {"a;:", "A;1", -1},
	    {"a;9", "A;9", 0},          {"a;0", "A;0", 0},         {"ax", "A;1", 'x'},
	    {"b", "A", 1},              {"z", "A", 25},            {"a", "B", -1},
	    {"B", "a", 'B' - 'a'},      {"[", "A", '[' - 'A'},     {"@", "A", -1},
	    {"{", "A", '{' - 'A'},      {"a", "A.", -1},           {"a", "AB", -'B'},
	    {"a", "A.X", -1},           {"a", "A.;1", 0},          {"a", "A;1", 0},
	};
	for (const Value &v : values)
		EXPECT_EQ(cmp(v.user, v.disk), v.want) << v.user << " vs " << v.disk;
	// Joliet names are two bytes a character.
	EXPECT_EQ(cmp("Ab;1", std::string("\0A\0b\0;\0001", 8), 1), 0);
	// No case folding for Joliet: "AB" differs from the stored "Ab".
	EXPECT_NE(cmp("AB", std::string("\0A\0b", 4), 1), 0);
}

// With original set the stored name is kept as it is, version and case included; with assoc set a
// "=" goes in front.
std::string trans(const std::string &in, int original, int assoc, int joliet = 0)
{
	// Larger than the 255 bytes a name may take, so the cut checked below happens by the length
	// rule and not by the end of this buffer.
	u_char out[300];
	u_short len = 0;
	isofntrans((const u_char *)in.data(), (int)in.size(), out, &len, original, assoc, joliet,
		   0, nullptr);
	return std::string((const char *)out, len);
}

// The listing form is lower case and drops the version together with a "." right before it. A
// Joliet name loses its version but keeps its case, as "Mix" shows.
TEST(Cd9660Names, TranslationForListings)
{
	EXPECT_EQ(trans("README.;1", 0, 0), "readme");
	EXPECT_EQ(trans("DATA.TXT;1", 0, 0), "data.txt");
	EXPECT_EQ(trans("README.;1", 1, 0), "README.;1");
	EXPECT_EQ(trans("FOO;1", 0, 1), "=foo");
	EXPECT_EQ(trans(std::string("\0M\0i\0x\0;\0001", 10), 0, 0, 1), "Mix");
	// A character outside one byte is "?" without a conversion module.
	EXPECT_EQ(trans(std::string("\x30\x42\0A", 4), 0, 0, 2), "?A");
	// "=" and a 255-byte name would need 256 bytes: the name is cut.
	std::string longname(255, 'X');
	// The result is "=" and 254 of the 255 letters.
	std::string t = trans(longname, 1, 1);
	EXPECT_EQ(t.size(), 255u);
	EXPECT_EQ(t[0], '=');
}

// The return value is the number of bytes taken from the disk name, while clen is the number of
// bytes the character takes in the result. The two differ for Joliet, where two bytes go in and
// one comes out.
TEST(Cd9660Names, JolietCharacters)
{
	u_short c;
	int clen;
	const u_char a[] = {0x00, 0x41}, q[] = {0x30, 0x42}, one[] = {'Z'};
	EXPECT_EQ(isochar(a, a + 2, 1, &c, &clen, 0, nullptr), 2);
	EXPECT_EQ(c, 'A');
	// 0x3042 does not fit one byte and turns into "?", yet both of its bytes are consumed;
	// otherwise the next character would start in the middle of a pair.
	EXPECT_EQ(isochar(q, q + 2, 3, &c, &clen, 0, nullptr), 2);
	EXPECT_EQ(c, '?');
	EXPECT_EQ(clen, 1);
	// One byte left, or no Joliet: one byte.
	EXPECT_EQ(isochar(one, one + 1, 2, &c, &clen, 0, nullptr), 1);
	EXPECT_EQ(c, 'Z');
	// At level 0 the same two bytes are two characters, so only 0x30 is taken.
	EXPECT_EQ(isochar(q, q + 2, 0, &c, &clen, 0, nullptr), 1);
	EXPECT_EQ(c, 0x30);
}

// ---- Dates ------------------------------------------------------------------

// Seconds since 1970 of a UTC time, by the civil-calendar day count
// (independent of the host's 32-bit time_t).
int64_t utc(int y, int mo, int d, int h, int mi, int s)
{
	// Years are counted from March, so January and February belong to the year before and a leap
	// day falls at the very end.
	y -= mo <= 2;
	int64_t era = (y >= 0 ? y : y - 399) / 400;
	int64_t yoe = y - era * 400;
	// Days since 1 March. For 17 May the month index is 2, (153 * 2 + 2) / 5 = 61 covers March and
	// April, and 16 more days make 77.
	int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	// 146097 days make 400 years, and 719468 is the count for 1 January 1970: 4 * 146097 + 369 *
	// 365 + 92 - 3 + 306 gives just that, so the epoch comes out as day 0.
	int64_t days = era * 146097 + doe - 719468;
	// The hour is only multiplied in, so it may lie outside 0 to 23: hour -1 on 17 May is 23:00 on
	// 16 May, which one row below relies on.
	return ((days * 24 + h) * 60 + mi) * 60 + s;
}

TEST(Cd9660Dates, SevenByteForm)
{
	// The bytes are years since 1900, month, day, hour, minute, second and a signed offset from
	// GMT in quarter hours. The offset is subtracted to get UTC: 8 is two hours east, so 12:00
	// becomes 10:00. The rows show -48 and 52 applied, -49 and 53 ignored.
	struct Row {
		u_char b[7];
		// The converter's return value: 0 for a year before 1970, in which case the time must be
		// zero as well.
		int ok;
		int64_t want;
	} rows[] = {
	    {{70, 1, 1, 0, 0, 0, 0}, 1, 0},
	    {{120, 5, 17, 12, 34, 56, 0}, 1, utc(2020, 5, 17, 12, 34, 56)},
	    {{100, 2, 29, 23, 59, 59, 0}, 1, utc(2000, 2, 29, 23, 59, 59)},
	    {{99, 12, 31, 0, 0, 0, 0}, 1, utc(1999, 12, 31, 0, 0, 0)},
	    // GMT offsets in quarter hours: -20 is 5 hours west, so later in UTC.
	    {{120, 5, 17, 12, 0, 0, 0xEC}, 1, utc(2020, 5, 17, 17, 0, 0)},
	    {{120, 5, 17, 12, 0, 0, 8}, 1, utc(2020, 5, 17, 10, 0, 0)},
	    {{120, 5, 17, 12, 0, 0, 52}, 1, utc(2020, 5, 17, -1, 0, 0)},
	    {{120, 5, 17, 12, 0, 0, 60}, 1, utc(2020, 5, 17, 12, 0, 0)},   // ignored
	    {{120, 5, 17, 12, 0, 0, 0xCF}, 1, utc(2020, 5, 17, 12, 0, 0)}, // -49: ignored
	    {{120, 5, 17, 12, 0, 0, 0xD0}, 1, utc(2020, 5, 18, 0, 0, 0)},  // -48: 12 hours
	    {{120, 5, 17, 12, 0, 0, 53}, 1, utc(2020, 5, 17, 12, 0, 0)},   // ignored
	    {{69, 12, 31, 23, 59, 59, 0}, 0, 0},
	};
	for (const Row &r : rows) {
		// Filled with other values first, so the checks prove that both fields are written even
		// when the date is refused.
		struct timespec ts = {12345, 678};
		EXPECT_EQ(cd9660_tstamp_conv7(r.b, &ts), r.ok) << (int)r.b[0];
		// The reference count has 64 bits and the kernel's seconds are compared as 32, hence the
		// cast.
		EXPECT_EQ(ts.tv_sec, (int32_t)r.want) << (int)r.b[0] << " tz " << (int)r.b[6];
		EXPECT_EQ(ts.tv_nsec, 0);
	}
}

// Every month of every year the byte can name, against the day count.
TEST(Cd9660Dates, EveryMonthOfEveryYear)
{
	// Bytes 70 to 255 are the years 1970 to 2155. Days 1 and 28 exist in every month, and a leap
	// day counted wrongly shows up on 1 March.
	for (int y = 70; y <= 255; y++)
		for (int m = 1; m <= 12; m++)
			for (int d : {1, 28}) {
				const u_char b[7] = {(u_char)y, (u_char)m, (u_char)d, 6, 30, 15, 0};
				struct timespec ts;
				ASSERT_EQ(cd9660_tstamp_conv7(b, &ts), 1);
				// Compared modulo 2^32, because an unsigned 32-bit count of seconds runs out in
				// 2106 and the last years of the loop wrap round.
				ASSERT_EQ((uint32_t)ts.tv_sec,
					  (uint32_t)utc(1900 + y, m, d, 6, 30, 15))
				    << 1900 + y << "-" << m << "-" << d;
			}
}

// Sixteen ASCII digits, down to hundredths of a second, then one binary byte for the offset. With
// -20 quarter hours 12:34:56 becomes 17:34:56.
TEST(Cd9660Dates, SeventeenByteForm)
{
	struct timespec ts;
	const u_char d[17] = {'2', '0', '2', '0', '0', '5', '1', '7', '1', '2',
			      '3', '4', '5', '6', '9', '9', (u_char)-20};
	EXPECT_EQ(cd9660_tstamp_conv17(d, &ts), 1);
	EXPECT_EQ(ts.tv_sec, (int32_t)utc(2020, 5, 17, 17, 34, 56));
	// All "0" digits: year 0 - 1900 wraps to byte 148, that is 2048.
	u_char z[17];
	// Only 16 bytes get the digit. A '0' in the last byte would be read as 48, an offset of twelve
	// hours.
	memset(z, '0', 16);
	z[16] = 0;
	EXPECT_EQ(cd9660_tstamp_conv17(z, &ts), 1);
	struct timespec ts7;
	// -1900 modulo 256 is 148, and 1900 + 148 is 2048. Month and day stay 0 in the first array,
	// since the zero digits give zeros there too; the second is a proper 1 January.
	const u_char y2048[7] = {148, 0, 0, 0, 0, 0, 0}, jan1[7] = {148, 1, 1, 0, 0, 0, 0};
	EXPECT_EQ(cd9660_tstamp_conv7(y2048, &ts7), 1);
	EXPECT_EQ(ts.tv_sec, ts7.tv_sec);
	EXPECT_EQ(cd9660_tstamp_conv7(jan1, &ts7), 1);
	// 2048 lies past the range of a signed 32-bit count, so the expected value is cut to 32 bits
	// first and is negative.
	EXPECT_EQ(ts7.tv_sec, (int32_t)(uint32_t)utc(2048, 1, 1, 0, 0, 0));
	// Read as decimal in spite of the leading zero; as octal it would be 272.
	EXPECT_EQ(cd9660_chars2ui((const u_char *)"0420", 4), 420);
}

// ---- The old-style entry point ---------------------------------------------------

TEST(Cd9660Cmount, ArgumentBlockBecomesOptions)
{
	// Cleared first, so the pointers this test does not set are null and their options have to be
	// absent from the result.
	struct cd9660_args args {};
	args.fspec = (char *)"/dev/md0";
	// Every byte has its own value and the first is 0, so a copy that is shifted, or stops at a
	// zero byte, fails the comparison.
	for (int i = 0; i < CD9660_EXPORT_ARGS_SIZE; i++)
		args.export_args[i] = (u_char)i;
	args.flags = CD9660_MNT_NORRIP | CD9660_MNT_EXTATT | CD9660_MNT_BROKENJOLIET |
		     CD9660_MNT_UID;
	args.ssector = 16;
	args.cs_disk = (char *)"UCS-2";
	args.uid = 42;
	args.gid = 7;  // not asked for
	ASSERT_EQ(cd9660_cmount(nullptr, &args, MF_RDONLY, curthread), 0);
	EXPECT_EQ(kernel_mount_seen.flags, MF_RDONLY);
	std::string exp;
	for (int i = 0; i < CD9660_EXPORT_ARGS_SIZE; i++)
		exp += (char)i;
	// Builds the value of a string option, whose length includes the terminating zero.
	auto z = [](const char *s) { return std::string(s, strlen(s) + 1); };
	// Order counts here, as the vectors are compared element by element. Each on/off choice is
	// always spelled out, in its "no" form where the flag is clear, whereas uid and gid appear
	// only when their flag is set.
	std::vector<std::pair<std::string, std::string>> want = {
	    {"from", z("/dev/md0")}, {"export", exp},      {"cs_disk", z("UCS-2")},
	    {"ssector", z("16")},    {"norrip", ""},       {"nogens", ""},
	    {"extatt", ""},          {"joliet", ""},       {"brokenjoliet", ""},
	    {"nokiconv", ""},        {"uid", z("42")},
	};
	EXPECT_EQ(kernel_mount_seen.args, want);

	// The opposite of every flag above, so the other name of each pair and gid instead of uid are
	// expected. A null cs_disk leaves its option out.
	args.flags = CD9660_MNT_GENS | CD9660_MNT_NOJOLIET | CD9660_MNT_KICONV | CD9660_MNT_GID;
	args.cs_disk = nullptr;
	args.cs_local = (char *)"UTF-8";
	ASSERT_EQ(cd9660_cmount(nullptr, &args, 0, curthread), 0);
	want = {
	    {"from", z("/dev/md0")}, {"export", exp},  {"cs_local", z("UTF-8")},
	    {"ssector", z("16")},    {"rrip", ""},     {"gens", ""},
	    {"noextatt", ""},        {"nojoliet", ""}, {"nobrokenjoliet", ""},
	    {"kiconv", ""},          {"gid", z("7")},
	};
	EXPECT_EQ(kernel_mount_seen.args, want);
}

// ---- Hand-made volumes ------------------------------------------------------

// Root at block 20 holding ".", "..", A;1, A;2, FOO;1 (associated),
// FOO;1, README.;1, SUB (block 22, holding X;1) and Z;1.
struct Cd9660 : FsImageFixture {
	// Set by basic(), which has to run before a test uses them in a record of its own.
	uint32_t root_size = 0, sub_size = 0;

	// The file sizes act as labels: all files share block 24, and a test tells which record a
	// lookup found by its size, for example 4 for the associated FOO;1 and 5 for the plain one.
	isob::Image basic()
	{
		isob::Image im(2048, 64 * 2048);
		root_size = sub_size = 2048;
		Rec dot = isob::dir(std::string(1, '\0'), 20, 2048);
		// The root is its own parent. The same record serves as the parent entry of SUB, whose
		// parent is the root too.
		Rec dotdot = isob::dir(std::string(1, '\1'), 20, 2048);
		im.directory(20, {dot, dotdot, isob::file("A;1", 24, 1), isob::file("A;2", 24, 2),
				  isob::file("FOO;1", 24, 4, 0x4), isob::file("FOO;1", 24, 5),
				  isob::file("README.;1", 24, 6), isob::dir("SUB", 22, 2048),
				  isob::file("Z;1", 24, 7)});
		im.directory(22, {isob::dir(std::string(1, '\0'), 22, 2048), dotdot,
				  isob::file("X;1", 24, 3)});
		im.data(24, "payload");
		im.descriptor(16, 1, dot, 64);
		im.terminator(17);
		return im;
	}
	// Copies the bytes: a later change to im has no effect on the mounted image until this is
	// called again.
	void use(const isob::Image &im) { image().bytes = im.bytes; }

	// The node of path below /mnt (referenced; released by the caller).
	struct vnode *node(const std::string &path, int *err = nullptr)
	{
		// Starts out null because callers test the result for null to decide whether there is a
		// reference to release.
		struct vnode *vp = nullptr;
		int e = lookup("/mnt" + path, &vp);
		if (err != nullptr)
			*err = e;
		return vp;
	}
	// Good only while a volume is mounted; a pointer kept from here must not be used after
	// unmount().
	struct cd9660_mount_data *imp() { return VFSTOCD9660(mp); }
};

TEST_F(Cd9660, PlainVolumeMountsAndLooksUpNames)
{
	use(basic());
	ASSERT_EQ(mount("cd9660", {}), 0);
	EXPECT_EQ(image().opened_as, "cd9660");
	EXPECT_EQ(image().opened_for_write, 0);
	EXPECT_EQ(imp()->cdm_file_type, CD9660_TYPE_PLAIN);
	EXPECT_EQ(imp()->cdm_block_size, 2048);
	EXPECT_EQ(imp()->cdm_block_shift, 11);
	EXPECT_EQ(imp()->cdm_root_extent, 20);
	EXPECT_TRUE(mp->mnt_flag & 0x1000);
	EXPECT_STREQ(mp->mnt_stat.f_mntfromname, "/dev/md0");

	struct Row {
		// "/README;1" fails because the stored name has a "." before its version, while "/foo"
		// must pass over the associated record that comes first. "/=z" fails since Z;1 does not
		// carry the associated flag.
		const char *path;
		int error;
		int size;  // of the file found
	} rows[] = {
	    {"/readme", 0, 6},   {"/README.;1", 0, 6}, {"/README;2", ENOENT, 0},
	    {"/README;1", ENOENT, 0}, {"/README.", 0, 6}, {"/ReadMe", 0, 6},
	    {"/a", 0, 2},        {"/A;1", 0, 1},      {"/A;2", 0, 2},
	    {"/foo", 0, 5},      {"/=foo", 0, 4},     {"/=FOO;1", 0, 4},
	    {"/sub/x", 0, 3},    {"/SUB/X;1", 0, 3},  {"/z", 0, 7},
	    {"/nothere", ENOENT, 0}, {"/sub/../z", 0, 7}, {"/=z", ENOENT, 0},
	};
	for (const Row &r : rows) {
		int e;
		struct vnode *vp = node(r.path, &e);
		EXPECT_EQ(e, r.error) << r.path;
		if (vp != nullptr) {
			EXPECT_EQ(VTOCD(vp)->cdn_size, r.size) << r.path;
			vrele(vp);
		}
	}
	// "." and ".." name the directories themselves.
	struct vnode *root = node("/"), *dot = node("/."), *sub = node("/sub"),
		     *up = node("/sub/.."), *subdot = node("/sub/.");
	// Pointers are compared: one directory has one vnode, whichever path leads to it.
	EXPECT_EQ(dot, root);
	EXPECT_EQ(up, root);
	EXPECT_EQ(subdot, sub);
	EXPECT_TRUE(root->v_vflag & VV_ROOT);
	EXPECT_EQ(root->v_type, VDIR);
	// A directory is numbered by the address of its extent, unlike a file, which takes the address
	// of its record. That is how SUB reached by name, by "." and by ".." comes to the same number.
	EXPECT_EQ(VTOCD(sub)->cdn_file_number, 22u * 2048);
	// Each lookup took its own reference, so the root is released three times.
	for (struct vnode *vp : {root, dot, sub, up, subdot})
		vrele(vp);
}

TEST_F(Cd9660, LaterVersionWinsAndTheSearchWrapsRound)
{
	use(basic());
	ASSERT_EQ(mount("cd9660", {}), 0);
	// A;2 is the 4th record of block 20: its file number is its address.
	struct vnode *a = node("/a");
	ASSERT_NE(a, nullptr);
	// Lengths of the records for ".", ".." and A;1. A record takes 33 bytes plus its name, and one
	// more if the name's length is even: 33 + 1 = 34 and 33 + 3 = 36.
	uint32_t want = 20 * 2048 + 34 + 34 + 36;
	EXPECT_EQ(VTOCD(a)->cdn_file_number, want);
	vrele(a);
	// After z the next search starts behind it and must wrap to find a.
	struct vnode *z = node("/z");
	ASSERT_NE(z, nullptr);
	struct vnode *root = node("/");
	// The directory remembers where the last search ended, and the next one starts there.
	EXPECT_NE(VTOCD(root)->cdn_dir_cache_offset, 0);
	vrele(z);
	// Without this the name cache could answer and the directory would not be searched, so the
	// counters below would stay put.
	cache_purgevfs(mp);
	uint32_t two = nchstats.ncs_2passes, second = nchstats.ncs_pass2;
	struct vnode *readme = node("/readme");
	EXPECT_NE(readme, nullptr);
	if (readme != nullptr)
		vrele(readme);
	// One counter goes up for a search that starts inside the directory and so may need two
	// passes, the other when the name is found in the second. README.;1 lies before Z;1, so both
	// move.
	EXPECT_EQ(nchstats.ncs_2passes, two + 1);
	EXPECT_EQ(nchstats.ncs_pass2, second + 1);
	// The next name in directory order is found in the first pass.
	cache_purgevfs(mp);
	two = nchstats.ncs_2passes, second = nchstats.ncs_pass2;
	struct vnode *sub = node("/sub");
	EXPECT_NE(sub, nullptr);
	if (sub != nullptr)
		vrele(sub);
	// This search also starts inside the directory, but SUB follows README.;1 directly, so the
	// first pass is enough.
	EXPECT_EQ(nchstats.ncs_2passes, two + 1);
	EXPECT_EQ(nchstats.ncs_pass2, second);
	vrele(root);
}

TEST_F(Cd9660, MalformedRecordEndsThePass)
{
	isob::Image im = basic();
	// README.;1's record claims 20 bytes: the names after it are not found.
	size_t off = 20 * 2048 + 34 + 34 + 36 + 36 + 38 + 38;
	// Byte 33 of a record is the first of its name. The check guards the sum above: should basic()
	// change its records, the test stops here instead of damaging another one.
	ASSERT_EQ(im.bytes[off + 33], 'R');
	// Less than the 33 bytes that come before a name, so the length cannot be right.
	im.bytes[off] = 20;
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	int e;
	struct vnode *vp = node("/a", &e);
	EXPECT_EQ(e, 0);
	if (vp)
		vrele(vp);
	node("/readme", &e);
	EXPECT_EQ(e, ENOENT);
	// Z;1 is intact itself, but a record is reached only through the lengths of those before it.
	node("/z", &e);
	EXPECT_EQ(e, ENOENT);
}

// A record that ends exactly at its block's end is whole; one whose name
// runs past its own end ends the pass.
TEST_F(Cd9660, RecordsUpToTheBlockEndAndNamesPastTheRecord)
{
	isob::Image im(2048, 64 * 2048);
	Rec dot = isob::dir(std::string(1, '\0'), 20, 2048), dotdot = dot;
	dotdot.name = "\1";
	std::vector<Rec> recs = {dot, dotdot};
	// Sizes run from 1 to 9, so F8, the record touching the block's end, is known by size 9.
	for (int i = 0; i < 9; i++) {
		Rec f = isob::file("F" + std::to_string(i) + ";1", 24, (uint32_t)(i + 1));
		// A four-letter name makes a record of 33 + 4 + 1 = 38 bytes, and the filler brings it to
		// 220. With the two records of 34 bytes, 68 + 9 * 220 = 2048.
		f.su.assign(220 - 38, '\0');  // nine records of 220 bytes fill the block
		recs.push_back(f);
	}
	im.directory(20, recs);
	im.data(24, "payload");
	im.descriptor(16, 1, dot, 64);
	im.terminator(17);
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	int e;
	struct vnode *vp = node("/f8", &e);
	EXPECT_EQ(e, 0);
	if (vp) {
		EXPECT_EQ(VTOCD(vp)->cdn_size, 9);
		vrele(vp);
	}
	// The volume is unmounted before its bytes change, so the next mount starts afresh.
	EXPECT_EQ(unmount(), 0);
	// F3's name length now says 200 bytes in its 220-byte record.
	im.bytes[20 * 2048 + 68 + 3 * 220 + 32] = 200;
	// 33 + 200 = 233 bytes are needed but the record has 220, although its own length still leads
	// correctly to the next one. The image is copied again to take in the change.
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	vp = node("/f2", &e);
	EXPECT_EQ(e, 0);
	if (vp)
		vrele(vp);
	node("/f5", &e);
	EXPECT_EQ(e, ENOENT);
	EXPECT_EQ(unmount(), 0);
}

// "." names the directory itself and ".." its parent, from the records
// of the directory's own first block.
TEST_F(Cd9660, DotAndDotDotFindTheDirectoryAndItsParent)
{
	use(basic());
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *root = node("/"), *sub = node("/sub");
	ASSERT_NE(root, nullptr);
	ASSERT_NE(sub, nullptr);
	// Asked of the file system, not answered from the name cache.
	cache_purgevfs(mp);
	// The reference on root held since the start keeps its vnode alive, so the purge can only drop
	// names and the pointers stay comparable.
	struct vnode *up = node("/sub/..");
	EXPECT_EQ(up, root);
	cache_purgevfs(mp);
	struct vnode *self = node("/sub/.");
	EXPECT_EQ(self, sub);
	cache_purgevfs(mp);
	struct vnode *x = node("/sub/../sub/x");
	EXPECT_NE(x, nullptr);
	for (struct vnode *v : {root, sub, up, self, x})
		if (v != nullptr)
			vrele(v);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(Cd9660, HighSierraReadsTheFlagsAByteEarlier)
{
	isob::Image im(2048, 64 * 2048);
	Rec dot = isob::dir(std::string(1, '\0'), 20, 2048), dotdot = dot;
	dotdot.name = "\1";
	Rec assoc = isob::file("X;1", 24, 9);
	// The date starts at byte 18, so its seventh byte is byte 24. Byte 25, where ISO 9660 keeps
	// the flags, stays clear: a reader looking there would find a plain "x".
	assoc.date[6] = 0x4;  // byte 24: the High Sierra flags
	im.directory(20, {dot, dotdot, assoc});
	im.descriptor(16, 1, dot, 64, true);
	im.terminator(17, true);
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	EXPECT_EQ(imp()->cdm_file_type, CD9660_TYPE_HIGHSIERRA);
	int e;
	node("/x", &e);
	EXPECT_EQ(e, ENOENT);
	struct vnode *vp = node("/=x", &e);
	EXPECT_EQ(e, 0);
	if (vp) {
		EXPECT_EQ(VTOCD(vp)->cdn_size, 9);
		vrele(vp);
	}
}

TEST_F(Cd9660, DescriptorScan)
{
	struct Row {
		const char *what;
		// Places the descriptors of one case in blocks 16 and up; the directories and the data
		// come from basic().
		std::function<void(isob::Image &, const Rec &)> layout;
		int error;
		int joliet = 0;
	} rows[] = {
	    {"boot record first",
	     [](isob::Image &im, const Rec &r) {
		     im.other(16, 0);
		     im.descriptor(17, 1, r, 64);
		     im.terminator(18);
	     },
	     0},
	    {"zeroed block before a terminator",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 1, r, 64);
		     // A block without a valid identifier ends the scan with an error, even though a
		     // proper terminator follows.
		     memset(im.vd(17), 0, 2048);
		     im.terminator(18);
	     },
	     EINVAL},
	    {"no primary",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 2, r, 64, false, "%/E");
		     im.terminator(17);
	     },
	     EINVAL},
	    {"second primary skipped",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 1, r, 64);
		     // The block size of 3000 is not a power of two and would be refused if this
		     // descriptor were used, so a successful mount shows that the first primary was kept.
		     im.descriptor(17, 1, r, 64, false, nullptr, 0, 3000);
		     im.terminator(18);
	     },
	     0},
	    // Neither a boot record nor a second primary stands in for the
	    // supplementary descriptor behind them.
	    {"boot record before a Joliet descriptor",
	     [](isob::Image &im, const Rec &r) {
		     im.other(16, 0);
		     im.descriptor(17, 1, r, 64);
		     im.descriptor(18, 2, r, 64, false, "%/E");
		     im.terminator(19);
	     },
	     0, 3},
	    {"second primary before a Joliet descriptor",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 1, r, 64);
		     im.descriptor(17, 1, r, 64);
		     im.descriptor(18, 2, r, 64, false, "%/E");
		     im.terminator(19);
	     },
	     0, 3},
	    {"identifier wrong in its last byte",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 1, r, 64);
		     im.terminator(17);
		     // The identifier takes bytes 1 to 5 of an ISO 9660 descriptor.
		     im.vd(17)[5] = 'X';
		     im.terminator(18);
	     },
	     EINVAL},
	    {"High Sierra identifier wrong in its last byte",
	     [](isob::Image &im, const Rec &r) {
		     im.descriptor(16, 1, r, 64, true);
		     im.terminator(17, true);
		     // High Sierra descriptors hold their identifier eight bytes further on, in bytes 9 to
		     // 13.
		     im.vd(17)[13] = 'X';
		     im.terminator(18, true);
	     },
	     EINVAL},
	};
	for (const Row &row : rows) {
		isob::Image im = basic();
		Rec root = isob::dir(std::string(1, '\0'), 20, root_size);
		// Removes the descriptors basic() wrote, so that only those of the case are left.
		for (int n = 16; n < 20; n++)
			memset(im.vd(n), 0, 2048);
		row.layout(im, root);
		use(im);
		EXPECT_EQ(mount("cd9660", {{"norrip", nullptr}}), row.error) << row.what;
		// mp is null after a refused mount, and only a mounted volume has data to look at and
		// needs the unmount.
		if (mp != nullptr) {
			EXPECT_EQ(imp()->cdm_joliet_level, row.joliet) << row.what;
			EXPECT_EQ(unmount(), 0);
		}
		// Checked after success and failure alike: each way out of the scan has to release the
		// buffers it read.
		EXPECT_EQ(image().live_buffers, 0) << row.what;
	}
}

TEST_F(Cd9660, WithoutATerminatorEveryDescriptorIsRead)
{
	isob::Image im(2048, 128 * 2048);
	// The root lies beyond block 99, so that every read below block 100 counted later belongs to
	// the descriptor scan.
	Rec root = isob::dir(std::string(1, '\0'), 110, 2048), dotdot = root;
	dotdot.name = "\1";
	im.directory(110, {root, dotdot});
	im.descriptor(16, 1, root, 128);
	// Valid descriptors of a type the mount has no use for; they keep the scan going without
	// ending it or failing it.
	for (int n = 17; n < 100; n++)
		im.other(n, 3);
	use(im);
	ASSERT_EQ(mount("cd9660", {{"norrip", nullptr}}), 0);
	std::vector<int64_t> vds;
	// Keeps the reads below block 100 as block numbers. Blocks 16 to 99 make 84, each read once
	// and in order.
	for (int64_t off : image().offsets)
		if (off < 100 * 2048)
			vds.push_back(off / 2048);
	ASSERT_EQ(vds.size(), 84u);
	EXPECT_EQ(vds.front(), 16);
	EXPECT_EQ(vds.back(), 99);
}

TEST_F(Cd9660, LogicalBlockSizes)
{
	struct Row {
		int bs;
		int error;
	} rows[] = {{512, 0}, {2048, 0}, {32768, 0}, {256, EINVAL}, {3072, EINVAL}, {0, EINVAL}};
	for (const Row &r : rows) {
		// For the refused sizes the volume is laid out with 2048-byte blocks, so the size in the
		// descriptor is the only thing wrong with it.
		int bs = r.error == 0 ? r.bs : 2048;
		isob::Image im(bs, 64 * 2048 + 2 * 65536);
		// The directory must lie behind the descriptors, which stay at multiples of 2048 bytes
		// whatever the block size. This gives block 80 for 512 bytes, 32 for 2048 and 2 for 32768.
		uint32_t lbn = (uint32_t)((bs >= 2048 ? 65536 : 20 * 2048) / bs);
		Rec root = isob::dir(std::string(1, '\0'), lbn, (uint32_t)bs), dotdot = root;
		dotdot.name = "\1";
		Rec f = isob::file("F;1", lbn, 1);
		im.directory(lbn, {root, dotdot, f});
		im.descriptor(16, 1, root, (uint32_t)(im.bytes.size() / (size_t)bs), false,
			      nullptr, 0, r.bs);
		im.terminator(17);
		use(im);
		EXPECT_EQ(mount("cd9660", {}), r.error) << r.bs;
		if (mp == nullptr)
			continue;
		EXPECT_EQ(imp()->cdm_block_size, r.bs);
		EXPECT_EQ(1 << imp()->cdm_block_shift, r.bs);
		EXPECT_EQ(imp()->cdm_block_mask, r.bs - 1);
		int e;
		struct vnode *vp = node("/f", &e);
		EXPECT_EQ(e, 0) << r.bs;
		if (vp) {
			// A file's number is its record's byte address.
			EXPECT_EQ(VTOCD(vp)->cdn_file_number, lbn * (uint32_t)r.bs + 68) << r.bs;
			vrele(vp);
		}
		EXPECT_EQ(unmount(), 0);
	}
}

TEST_F(Cd9660, SessionStartSector)
{
	isob::Image base = basic();
	isob::Image im(2048, 200 * 2048);
	// The session's blocks lie 100 blocks further on; extents are absolute.
	memcpy(im.at(100 * 2048), base.bytes.data(), base.bytes.size());
	// 120 is block 20 of the session plus its start at 100. The directory is written again because
	// the copied one still names block 20.
	Rec root = isob::dir(std::string(1, '\0'), 120, root_size), dotdot = root;
	dotdot.name = "\1";
	im.directory(120, {root, dotdot, isob::file("S;1", 124, 3)});
	im.descriptor(116, 1, root, 64);
	im.terminator(117);
	use(im);
	ASSERT_EQ(mount("cd9660", {{"ssector", "100"}}), 0);
	EXPECT_EQ(image().offsets.front(), 116 * 2048);
	struct statfs sf {};
	ASSERT_EQ(cd9660_statfs(mp, &sf, td), 0);
	// The 64 blocks the descriptor gives plus the 100 before the session, since extents count from
	// the start of the disk.
	EXPECT_EQ(sf.f_blocks, 164u);
	EXPECT_EQ(sf.f_bsize, 2048u);
	EXPECT_EQ(sf.f_iosize, 2048u);
	EXPECT_EQ(sf.f_bfree, 0u);
	EXPECT_EQ(sf.f_bavail, 0u);
	EXPECT_EQ(sf.f_files, 0u);
	EXPECT_EQ(sf.f_ffree, 0u);
	// The file-system id: the device's own number, then the type's.
	EXPECT_EQ(mp->mnt_stat.f_fsid.val[0], (int32_t)dev2udev(&diskdev));
	EXPECT_EQ(mp->mnt_stat.f_fsid.val[1], (int32_t)mp->mnt_vfc->vfc_typenum);
	int e;
	struct vnode *vp = node("/s", &e);
	EXPECT_EQ(e, 0);
	if (vp) {
		struct vattr va;
		ASSERT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		EXPECT_EQ(va.va_fsid, dev2udev(&diskdev));
		vrele(vp);
	}
}

TEST_F(Cd9660, JolietLevels)
{
	struct Row {
		// The escape sequence in the supplementary descriptor names the level; any other one means
		// the descriptor is not Joliet and the primary tree is used.
		const char *escape;
		// With bit 0 set the escape sequence is declared unregistered and the descriptor is passed
		// over, unless "brokenjoliet" is given.
		uint8_t vflags;
		std::vector<std::pair<std::string, const char *>> opts;
		int level;
	} rows[] = {
	    {"%/@", 0, {}, 1},
	    {"%/C", 0, {}, 2},
	    {"%/E", 0, {}, 3},
	    {"%/E", 1, {}, 0},
	    {"%/E", 1, {{"brokenjoliet", nullptr}}, 3},
	    {"%/E", 0, {{"nojoliet", nullptr}}, 0},
	    {"XYZ", 0, {}, 0},
	};
	for (const Row &r : rows) {
		isob::Image im = basic();
		// The Joliet tree: a root at block 30 with one two-byte name.
		Rec jroot = isob::dir(std::string(1, '\0'), 30, 2048), jup = jroot;
		jup.name = "\1";
		im.directory(30, {jroot, jup, isob::file(std::string("\0J\0o\0y", 6), 24, 11)});
		Rec root = isob::dir(std::string(1, '\0'), 20, root_size);
		// Takes the place of the terminator basic() put in block 17, which is why a new one goes
		// into block 18.
		im.descriptor(17, 2, jroot, 64, false, r.escape, r.vflags);
		im.terminator(18);
		use(im);
		ASSERT_EQ(mount("cd9660", r.opts), 0) << r.escape;
		EXPECT_EQ(imp()->cdm_joliet_level, r.level) << r.escape << " " << (int)r.vflags;
		EXPECT_EQ(imp()->cdm_root_extent, r.level ? 30 : 20);
		int e;
		// Each name exists in one of the two trees only, so finding it also proves which tree was
		// mounted.
		struct vnode *vp = node(r.level ? "/Joy" : "/readme", &e);
		EXPECT_EQ(e, 0) << r.level;
		if (vp)
			vrele(vp);
		EXPECT_EQ(unmount(), 0);
		(void)root;
	}
}

// Rock Ridge is looked for in the root's first data block, which an
// extended attribute record in front of it moves; that block failing to
// read fails the mount, and "norrip" does not read it at all.
TEST_F(Cd9660, RockRidgeProbeReadsWhereTheRootDataStarts)
{
	isob::Image im(2048, 64 * 2048);
	// The extent starts at block 19 with one block of extended attributes, so the directory itself
	// is in block 20, where it is written below.
	Rec root = isob::dir(std::string(1, '\0'), 19, 2048);
	root.ext_attr_len = 1;
	Rec dot = isob::dir(std::string(1, '\0'), 19, 2048);
	dot.ext_attr_len = 1;
	const unsigned char sp[] = {'S', 'P', 7, 1, 0xbe, 0xef, 0};
	// The length 18 is the 8 bytes here plus the 10 of the identifier appended below; the fifth
	// byte is the length of that identifier.
	const unsigned char er[] = {'E', 'R', 18, 1, 10, 0, 0, 1};
	dot.su.assign((const char *)sp, sizeof sp);
	dot.su.append((const char *)er, sizeof er);
	dot.su.append("RRIP_1991A");
	Rec dotdot = dot;
	dotdot.name = "\1";
	// Only the "." record of the root carries the two entries; a copy left in ".." would blur what
	// the probe has read.
	dotdot.su.clear();
	im.directory(20, {dot, dotdot, isob::file("A;1", 24, 1)});
	im.descriptor(16, 1, root, 64);
	im.terminator(17);
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	EXPECT_EQ(imp()->cdm_file_type, CD9660_TYPE_ROCKRIDGE);
	EXPECT_EQ(unmount(), 0);

	// An address inside block 20, so a read of that block fails.
	image().fail_offset = 20 * 2048 + 3;
	EXPECT_EQ(mount("cd9660", {}), EIO);
	EXPECT_EQ(image().live_buffers, 0);
	// The failure is still armed here, so success means that the block was not touched.
	EXPECT_EQ(mount("cd9660", {{"norrip", nullptr}}), 0);
	image().fail_offset = -1;
	if (mp != nullptr) {
		EXPECT_EQ(imp()->cdm_file_type, CD9660_TYPE_PLAIN);
		EXPECT_EQ(unmount(), 0);
	}
}

TEST_F(Cd9660, MountOptionsAndFailures)
{
	use(basic());
	// Every refusal lets go of the vnodes it looked up.
	struct vnode *devvp, *mntvp;
	ASSERT_EQ(lookup("/dev/md0", &devvp), 0);
	ASSERT_EQ(lookup("/mnt", &mntvp), 0);
	// Taken while this test holds its own references. Each mount attempt has to bring the counts
	// back to these values, whether it is refused or unmounted again.
	int dev_uses = devvp->v_usecount, mnt_uses = mntvp->v_usecount;
	// Writable mounts are refused before anything is opened.
	EXPECT_EQ(mount("cd9660", {}, 0), EROFS);
	EXPECT_EQ(image().opens, 0);
	EXPECT_EQ(mount("cd9660", {{"from", "/dev/nothere"}}), ENOENT);
	EXPECT_EQ(mount("cd9660", {{"from", nullptr}}), ENOENT);
	// A directory is no device.
	EXPECT_EQ(mount("cd9660", {{"from", "/mnt"}}), ENOTBLK);
	EXPECT_EQ(mount("cd9660", {{"uid", "abc"}}), EINVAL);
	EXPECT_EQ(mount("cd9660", {{"gid", ""}}), EINVAL);
	image().open_error = EPERM;
	EXPECT_EQ(mount("cd9660", {}), EPERM);
	image().open_error = 0;
	// A descriptor that cannot be read fails the mount with its error.
	image().fail_offset = 17 * 2048 + 5;
	EXPECT_EQ(mount("cd9660", {}), EIO);
	image().fail_offset = -1;
	EXPECT_EQ(devvp->v_usecount, dev_uses);
	EXPECT_EQ(mntvp->v_usecount, mnt_uses);

	struct Row {
		std::vector<std::pair<std::string, const char *>> opts;
		int type;
		// Every row has the "norrip" flag, asked for or not: the volume has no Rock Ridge, and the
		// mount notes that by setting the flag itself.
		uint32_t flags;
	} rows[] = {
	    {{}, CD9660_TYPE_PLAIN, CD9660_MNT_NORRIP},
	    {{{"gens", nullptr}}, CD9660_TYPE_ISO9660, CD9660_MNT_NORRIP | CD9660_MNT_GENS},
	    {{{"norrip", nullptr}, {"gens", nullptr}}, CD9660_TYPE_ISO9660,
	     CD9660_MNT_NORRIP | CD9660_MNT_GENS},
	    {{{"extatt", nullptr}, {"kiconv", nullptr}}, CD9660_TYPE_PLAIN,
	     CD9660_MNT_NORRIP | CD9660_MNT_EXTATT | CD9660_MNT_KICONV},
	    {{{"uid", "1234"}, {"gid", "55"}}, CD9660_TYPE_PLAIN,
	     CD9660_MNT_NORRIP | CD9660_MNT_UID | CD9660_MNT_GID},
	};
	for (const Row &r : rows) {
		ASSERT_EQ(mount("cd9660", r.opts), 0);
		EXPECT_EQ(imp()->cdm_file_type, r.type);
		EXPECT_EQ(imp()->cdm_flags, r.flags);
		struct vnode *vp = node("/readme");
		ASSERT_NE(vp, nullptr);
		struct vattr va;
		ASSERT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		EXPECT_EQ(va.va_uid, (r.flags & CD9660_MNT_UID) ? 1234u : 0u);
		EXPECT_EQ(va.va_gid, (r.flags & CD9660_MNT_GID) ? 55u : 0u);
		vrele(vp);
		// Kept as stored: only the exact name finds the file.
		int e;
		vp = node("/README.;1", &e);
		EXPECT_EQ(e, 0);
		if (vp)
			vrele(vp);
		EXPECT_EQ(unmount(), 0);
		// The reference the mount held on the device is gone after the unmount.
		EXPECT_EQ(devvp->v_usecount, dev_uses);
	}
	EXPECT_EQ(image().opens, image().closes);
	vrele(devvp);
	vrele(mntvp);
}

TEST_F(Cd9660, DefaultAndExtendedAttributes)
{
	isob::Image im = basic();
	// E;1 has one block of extended attributes (block 26) before its data.
	Rec e = isob::file("E;1", 26, 4);
	// The data then starts one block after the extent, at 26 + 1 = 27.
	e.ext_attr_len = 1;
	e.date[0] = 110;  // 2010
	// Clears the old directory, which is longer than the new one; records left behind the new ones
	// would still be read.
	memset(im.at(20 * 2048), 0, 2048);
	std::vector<Rec> recs = {isob::dir(std::string(1, '\0'), 20, root_size),
				 isob::dir(std::string(1, '\1'), 20, root_size), e};
	im.directory(20, recs);
	unsigned char *ea = im.at(26 * 2048);
	// Numbers are stored in both byte orders, so 16 bits take 4 bytes and the group follows at
	// offset 4.
	isob::both16(ea, 500);        // owner
	isob::both16(ea + 4, 600);    // group
	// A set bit denies the permission. The read bits stay clear, so everyone may read.
	ea[8] = 0x40 | 0x04;          // no other execute, no group execute
	ea[9] = 0x40;                 // no owner execute
	memcpy(ea + 10, "2001020304050600\0", 17);  // creation
	memcpy(ea + 27, "2002020304050600\0", 17);  // modification
	// The dates are 17 bytes each from offset 10 on: creation at 10, modification at 27,
	// expiration at 44, left out here, and effective at 61.
	memcpy(ea + 61, "0000000000000000\0", 17);  // effective: all zero digits
	ea[180] = 1;
	use(im);

	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *vp = node("/e");
	ASSERT_NE(vp, nullptr);
	struct cd9660_node *ip = VTOCD(vp);
	// Without "extatt" the attribute block is skipped: the mode is the default one and the three
	// times come from the directory record's date.
	EXPECT_EQ(ip->cdn_mode, 0100555);
	EXPECT_EQ(ip->cdn_uid, 0u);
	EXPECT_EQ(ip->cdn_links, 1);
	EXPECT_EQ(ip->cdn_mtime.tv_sec, (int32_t)utc(2010, 5, 17, 12, 34, 56));
	EXPECT_EQ(ip->cdn_atime.tv_sec, ip->cdn_mtime.tv_sec);
	EXPECT_EQ(ip->cdn_ctime.tv_sec, ip->cdn_mtime.tv_sec);
	EXPECT_EQ(ip->cdn_start_block, 27);
	EXPECT_EQ(ip->cdn_extent, 26);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);

	ASSERT_EQ(mount("cd9660", {{"extatt", nullptr}}), 0);
	vp = node("/e");
	ASSERT_NE(vp, nullptr);
	ip = VTOCD(vp);
	// All execute bits are denied by the bytes written above, which leaves 0444 on a regular file.
	EXPECT_EQ(ip->cdn_mode, 0100000 | 0400 | 0040 | 0004);
	EXPECT_EQ(ip->cdn_uid, 500u);
	EXPECT_EQ(ip->cdn_gid, 600u);
	// Creation becomes the change time, modification the modification time and the effective date
	// the access time.
	EXPECT_EQ(ip->cdn_ctime.tv_sec, (int32_t)utc(2001, 2, 3, 4, 5, 6));
	EXPECT_EQ(ip->cdn_mtime.tv_sec, (int32_t)utc(2002, 2, 3, 4, 5, 6));
	// The effective date of zero digits is year 2048, a valid time.
	struct timespec ts;
	// The terminating zero of the literal is the 17th byte, the offset from GMT.
	cd9660_tstamp_conv17((const u_char *)"0000000000000000", &ts);
	EXPECT_EQ(ip->cdn_atime.tv_sec, (int32_t)ts.tv_sec);
	vrele(vp);
}

// The mount's transfer size: the device's, at most 128 KiB.
TEST_F(Cd9660, TransferSizeFollowsTheDeviceUpTo128K)
{
	use(basic());
	for (auto [dev, want] : {std::pair<int, int>{65536, 65536}, {1 << 20, 131072}}) {
		// Set before the mount, which is when the limit is taken over: 64 KiB stays as it is, 1
		// MiB is cut to 131072.
		diskdev.si_iosize_max = dev;
		ASSERT_EQ(mount("cd9660", {}), 0);
		EXPECT_EQ(mp->mnt_iosize_max, want) << dev;
		EXPECT_EQ(unmount(), 0);
	}
}

TEST_F(Cd9660, FileNumbersAndHandles)
{
	isob::Image im = basic();
	use(im);
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *vp = node("/z");
	ASSERT_NE(vp, nullptr);
	struct cd9660_fid fh {};
	ASSERT_EQ(cd9660_vptofh(vp, (struct fid *)&fh), 0);
	EXPECT_EQ(fh.cdf_len, 12);
	EXPECT_EQ(fh.cdf_file_number, VTOCD(vp)->cdn_file_number);
	EXPECT_EQ(fh.cdf_start_block, 24u);
	// Twelve bytes as the handle goes out: length, zero padding, number, block.
	struct cd9660_fid junk;
	// Any byte the function leaves unwritten keeps 0xa5 and fails the comparison with the cleared
	// handle.
	memset(&junk, 0xa5, sizeof junk);
	ASSERT_EQ(cd9660_vptofh(vp, (struct fid *)&junk), 0);
	EXPECT_EQ(memcmp(&junk, &fh, sizeof fh), 0);
	EXPECT_EQ(junk.cdf_pad, 0);
	struct vnode *vp2;
	ASSERT_EQ(cd9660_fhtovp(mp, (struct fid *)&fh, &vp2), 0);
	EXPECT_EQ(vp2, vp);
	// The vnode comes back locked and with a reference of its own; vp still holds the first one.
	vput(vp2);
	// A node without a mode is stale.
	uint16_t mode = VTOCD(vp)->cdn_mode;
	VTOCD(vp)->cdn_mode = 0;
	// An address that is not null, so the check below proves that the failing call cleared the
	// result.
	vp2 = (struct vnode *)1;
	EXPECT_EQ(cd9660_fhtovp(mp, (struct fid *)&fh, &vp2), ESTALE);
	EXPECT_EQ(vp2, nullptr);
	// Put back before the release, because a node without a mode is thrown away at its last one.
	VTOCD(vp)->cdn_mode = mode;
	vrele(vp);

	// Numbers that name no record: ESTALE with the reason printed.
	struct Row {
		// Block 64 is the first past a volume of 64 blocks. At offset 2030 the 33 fixed bytes
		// would end at 2063, past 2048. At offset 2000 they fit, but the length of 200 read there
		// would end at 2200.
		uint32_t ino;
		int error;
		const char *message;
	} rows[] = {
	    {64u * 2048 + 10, ESTALE, "fhtovp: lbn exceed volume space 64\n"},
	    {20u * 2048 + 2030, ESTALE, "fhtovp: crosses block boundary 2063\n"},
	    {40u * 2048 + 100, EIO, "fhtovp: bread error 5\n"},
	    {41u * 2048 + 2000, ESTALE,
	     "fhtovp: directory crosses block boundary 2200[off=2000/len=200]\n"},
	};
	image().fail_offset = 40 * 2048 + 7;
	// Written straight into the mounted image: the first byte of a record is its length, and
	// nothing has read this block yet.
	image().bytes[41 * 2048 + 2000] = 200;
	for (const Row &r : rows) {
		fake::console.clear();
		struct vnode *v = (struct vnode *)1;
		EXPECT_EQ(cd9660_vget(mp, r.ino, LK_EXCLUSIVE, &v), r.error) << r.ino;
		EXPECT_EQ(v, nullptr);
		EXPECT_NE(fake::console.find(r.message), std::string::npos)
		    << r.ino << ": " << fake::console;
	}
	image().fail_offset = -1;
	// A record reached by number gets its attributes from the record.
	uint32_t readme = 20 * 2048 + 34 + 34 + 36 + 36 + 38 + 38;
	// Purely by number, with no directory search before it, as a file handle would come in after a
	// restart of the server.
	ASSERT_EQ(cd9660_vget(mp, readme, LK_EXCLUSIVE, &vp), 0);
	EXPECT_EQ(VTOCD(vp)->cdn_size, 6);
	EXPECT_EQ(vp->v_type, VREG);
	vput(vp);
}

// Names not found: EROFS for a create or a rename (the volume is never
// written), ENOENT otherwise, and with caching asked for a negative entry
// in the name cache. Deactivation forgets the accessed mark, and a node
// without a mode goes at its last release.
TEST_F(Cd9660, MissesAndDeactivation)
{
	use(basic());
	ASSERT_EQ(mount("cd9660", {}), 0);
	struct vnode *root = node("/");
	ASSERT_NE(root, nullptr);
	// The lookup routine is called directly below, so the lock that path lookup would take on the
	// directory has to be taken here.
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	std::string nm;
	// Searches the root for one last component. The name is copied to nm, which outlives the call;
	// the direct query of the name cache further down uses that copy again.
	auto look = [&](const char *name, u_long op, u_long flags, struct vnode **vpp) {
		nm = name;
		struct componentname cn {};
		cn.cn_nameiop = op;
		cn.cn_flags = LASTCOMPONENT | flags;
		cn.cn_thread = td;
		cn.cn_cred = td->td_ucred;
		cn.cn_lkflags = LK_EXCLUSIVE;
		cn.cn_nameptr = nm.data();
		cn.cn_namelen = (long)nm.size();
		*vpp = nullptr;
		// Goes to the file system's own search and leaves out the name cache in front of it.
		return VOP_CACHEDLOOKUP(root, vpp, &cn);
	};
	struct {
		u_long op;
		int error;
	} rows[] = {{NAMEI_CREATE, EROFS}, {NAMEI_RENAME, EROFS},
		    {NAMEI_DELETE, ENOENT}, {NAMEI_LOOKUP, ENOENT}};
	struct vnode *vp;
	for (auto r : rows) {
		EXPECT_EQ(look("nothere", r.op, 0, &vp), r.error) << r.op;
		EXPECT_EQ(vp, nullptr);
	}
	uint32_t neg = nchstats.ncs_neghits;
	// The cache holds few names here: keep the negative one for the look.
	u_long factor = ncnegfactor;
	ncnegfactor = 0;
	EXPECT_EQ(look("nothere", NAMEI_LOOKUP, CACHEENTRY, &vp), ENOENT);
	ncnegfactor = factor;
	struct componentname cn {};
	cn.cn_nameiop = NAMEI_LOOKUP;
	cn.cn_flags = LASTCOMPONENT | CACHEENTRY;
	cn.cn_thread = td;
	cn.cn_cred = td->td_ucred;
	cn.cn_nameptr = nm.data();
	cn.cn_namelen = (long)nm.size();
	// ENOENT from the cache is a negative hit, the remembered absence of the name; a name it knows
	// nothing about would not move the counter of such hits.
	EXPECT_EQ(cache_lookup(root, &vp, &cn), ENOENT);
	EXPECT_EQ(nchstats.ncs_neghits, neg + 1);
	VOP_UNLOCK(root, 0, td);
	vrele(root);

	vp = node("/z");
	ASSERT_NE(vp, nullptr);
	char buf[8];
	struct iovec iov = {buf, sizeof(buf)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	ASSERT_EQ(VOP_READ(vp, &uio, 0, NOCRED), 0);
	VOP_UNLOCK(vp, 0, td);
	EXPECT_TRUE(VTOCD(vp)->cdn_flags & CDN_ACCESSED);
	struct vnode *held = vp;
	// A hold keeps the vnode's memory after the last use reference goes, so its state can still be
	// looked at.
	vhold(held);
	vrele(vp);
	// The mark set by the read is gone, but the node itself stays, and the lookup below gets the
	// same vnode back.
	EXPECT_EQ(VTOCD(held)->cdn_flags, 0u);
	EXPECT_FALSE(held->v_iflag & VI_DOOMED);
	vp = node("/z");
	EXPECT_EQ(vp, held);
	VTOCD(vp)->cdn_mode = 0;
	// The last use of a node without a mode: the vnode is doomed and its data detached at once
	// instead of being kept for later.
	vrele(vp);
	EXPECT_TRUE(held->v_iflag & VI_DOOMED);
	EXPECT_EQ(held->v_data, nullptr);
	// May free the vnode, so held must not be used from here on.
	vdrop(held);
}

// ---- Images of the outside tools ---------------------------------------------

struct Cd9660Images : FsImageFixture {
	void compare(const std::string &oracle_file) { compare_with_oracle(oracle_file); }
};

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test. The name must be a string literal, since it is joined to the message.
#define NEED_IMAGE(name)                                                       \
	do {                                                                   \
		if (!load(name))                                               \
			GTEST_SKIP() << "no " name " (xorriso missing?)";      \
	} while (0)

TEST_F(Cd9660Images, PlainImageReadsAsListed)
{
	NEED_IMAGE("plain.iso");
	ASSERT_EQ(mount("cd9660", {}), 0);
	EXPECT_EQ(VFSTOCD9660(mp)->cdm_file_type, CD9660_TYPE_PLAIN);
	compare(image_dir() + "/plain.iso.lsdl");
}

TEST_F(Cd9660Images, JolietImageReadsAsListed)
{
	NEED_IMAGE("joliet.iso");
	ASSERT_EQ(mount("cd9660", {}), 0);
	EXPECT_EQ(VFSTOCD9660(mp)->cdm_joliet_level, 3);
	compare(image_dir() + "/joliet.iso.lsdl");
	// The listing form without its time stamp.
	EXPECT_EQ(without_time("-r-xr-xr-x    1 0        0               8 May 17  2020 '/README'"),
		  "-r-xr-xr-x    1 0        0               8 '/README'");
	// A listing shows either a year or a time of day after the date; both forms have to be cut,
	// and a link's target must survive.
	EXPECT_EQ(without_time("lrwxrwxrwx    1 0        0               0 Dec 16 07:03 '/l' -> 'x'"),
		  "lrwxrwxrwx    1 0        0               0 '/l' -> 'x'");
}

TEST_F(Cd9660Images, JolietImageWithoutJolietReadsAsThePlainOne)
{
	NEED_IMAGE("joliet.iso");
	ASSERT_EQ(mount("cd9660", {{"nojoliet", nullptr}}), 0);
	EXPECT_EQ(VFSTOCD9660(mp)->cdm_joliet_level, 0);
	// The primary tree of this image has to read like that of the plain one, so the plain listing
	// serves as the reference.
	compare(image_dir() + "/plain.iso.lsdl");
}

TEST_F(Cd9660Images, RockRidgeImageWithNorripUsesJoliet)
{
	NEED_IMAGE("rrj.iso");
	ASSERT_EQ(mount("cd9660", {{"norrip", nullptr}}), 0);
	EXPECT_EQ(VFSTOCD9660(mp)->cdm_file_type, CD9660_TYPE_PLAIN);
	EXPECT_EQ(VFSTOCD9660(mp)->cdm_joliet_level, 3);
	// With "norrip" the Joliet tree is the one used, so the listing of the Joliet image applies to
	// this one as well.
	compare(image_dir() + "/joliet.iso.lsdl");
}

} // namespace

// ---- Character conversion, update mounts, access ------------------------------

// A conversion module between UCS-2 (the disk) and UTF-8 (local) for the
// characters below U+0800.
struct Iconv {
	// Target and source character set of each converter, in the order of opening.
	std::vector<std::pair<std::string, std::string>> opened;
	int closed = 0;
	static Iconv &the()
	{
		static Iconv i;
		return i;
	}
};
// The handle is no real pointer but the direction: 1 for conversion to UTF-8, 2 for anything else.
// The conversion routine below tells the two apart by that number alone.
int iconv_open(const char *to, const char *from, void **handle)
{
	Iconv::the().opened.push_back({to, from});
	*handle = (void *)(uintptr_t)(strcmp(to, "UTF-8") == 0 ? 1 : 2);
	return 0;
}
int iconv_close(void *) { return ++Iconv::the().closed, 0; }
// Converts one character a call and advances both pointers and counts. The result is 0 in every
// case; when input or room is short nothing moves, which is how a caller can tell.
size_t iconv_char(void *handle, const u_char **in, size_t *inleft, u_char **out,
		  size_t *outleft)
{
	if ((uintptr_t)handle == 1) {  // UCS-2 to UTF-8
		if (*inleft < 2)
			return 0;
		// The high byte comes first on the disk.
		unsigned c = ((*in)[0] << 8) | (*in)[1];
		u_char b[2];
		size_t n = 0;
		if (c < 0x80)
			b[n++] = (u_char)c;
		else if (c < 0x800) {
			// 0x03a9 becomes 0xc0 | 0x0e = 0xce and 0x80 | 0x29 = 0xa9.
			b[n++] = (u_char)(0xc0 | (c >> 6));
			b[n++] = (u_char)(0x80 | (c & 0x3f));
		} else
			b[n++] = '?';
		// Tested before anything is written, so a character is stored whole or not at all.
		if (n > *outleft)
			return 0;
		memcpy(*out, b, n);
		*out += n;
		*outleft -= n;
		*in += 2;
		*inleft -= 2;
		return 0;
	}
	// UTF-8 to UCS-2: one or two bytes in, two out.
	size_t need = ((*in)[0] & 0xe0) == 0xc0 ? 2 : 1;
	// Covers a two-byte sequence cut off after its first byte, whose second byte must not be read.
	if (*inleft < need || *outleft < 2)
		return 0;
	// The reverse of the above: 0xce and 0xa9 give (0x0e << 6) | 0x29 = 0x03a9.
	unsigned c = need == 1 ? (*in)[0] : (((*in)[0] & 0x1f) << 6) | ((*in)[1] & 0x3f);
	(*out)[0] = (u_char)(c >> 8);
	(*out)[1] = (u_char)c;
	*out += 2;
	*outleft -= 2;
	*in += need;
	*inleft -= need;
	return 0;
}
// Filled in by position, so the order has to follow the structure's fields.
struct kiconv_ops test_iconv = {iconv_open, iconv_close, nullptr, nullptr, iconv_char, nullptr};

struct Cd9660Iconv : Cd9660 {
	void TearDown() override
	{
		// The module pointer is global and would reach later tests. It is cleared after the base
		// class is done, so that converters closed there still have their module.
		Cd9660::TearDown();
		cd9660_iconv = nullptr;
	}
	// Adds a Joliet tree at block 30 with one file of size 11, whose name is "J" and the character
	// 0x03a9.
	isob::Image joliet()
	{
		isob::Image im = basic();
		Rec jroot = isob::dir(std::string(1, '\0'), 30, 2048), jup = jroot;
		jup.name = "\1";
		im.directory(30, {jroot, jup, isob::file(std::string("\0J\x03\xa9", 4), 24, 11)});
		im.descriptor(17, 2, jroot, 64, false, "%/E");
		im.terminator(18);
		return im;
	}
};

TEST_F(Cd9660Iconv, NamesConvertThroughTheModule)
{
	use(joliet());
	// The record is shared by the whole program; emptying it makes the counts below those of this
	// test.
	Iconv::the() = Iconv();
	// Without a module "kiconv" only sets its flag: the character is "?".
	ASSERT_EQ(mount("cd9660", {{"kiconv", nullptr}}), 0);
	int e;
	node("/J\xce\xa9", &e);
	EXPECT_EQ(e, ENOENT);
	// 0x03a9 does not fit one byte, so without conversion it reads as "?" and is found under that
	// name.
	struct vnode *vp = node("/J?", &e);
	EXPECT_EQ(e, 0);
	if (vp)
		vrele(vp);
	ASSERT_EQ(unmount(), 0);

	cd9660_iconv = &test_iconv;
	// With one, both character-set names are needed.
	EXPECT_EQ(mount("cd9660", {{"kiconv", nullptr}, {"cs_local", "UTF-8"}}), ENOENT);
	ASSERT_EQ(mount("cd9660", {{"kiconv", nullptr}, {"cs_local", "UTF-8"}, {"cs_disk", "UCS-2"}}),
		  0);
	// One converter for each direction, disk to local and local to disk. The count of two also
	// shows that the refused mount before it opened none.
	ASSERT_EQ(Iconv::the().opened.size(), 2u);
	EXPECT_EQ(Iconv::the().opened[0], std::make_pair(std::string("UTF-8"), std::string("UCS-2")));
	EXPECT_EQ(Iconv::the().opened[1], std::make_pair(std::string("UCS-2"), std::string("UTF-8")));
	vp = node("/J\xce\xa9", &e);
	EXPECT_EQ(e, 0);
	if (vp) {
		EXPECT_EQ(VTOCD(vp)->cdn_size, 11);
		vrele(vp);
	}
	u_char out[16];
	u_short len;
	isofntrans((const u_char *)"\0J\x03\xa9", 4, out, &len, 0, 0, 3, CD9660_MNT_KICONV,
		   imp()->cdm_conv_to_local);
	EXPECT_EQ(std::string((char *)out, len), "J\xce\xa9");
	ASSERT_EQ(unmount(), 0);
	// The unmount closes both.
	EXPECT_EQ(Iconv::the().closed, 2);
}

TEST_F(Cd9660, UpdateMountsChangeNothing)
{
	use(basic());
	ASSERT_EQ(mount("cd9660", {}), 0);
	testfs::node *other = testfs::add(A, devdir, "md1", VCHR);
	// Another node for the same device. The update naming it is still refused, so having the same
	// device number is not enough.
	other->rdev = &diskdev;
	// Runs an update mount on the mounted volume with "from" and, if given, an export list. The
	// lengths 5 and 7 count the terminating zeros of the option names.
	auto update = [&](const char *from, struct export_args *exp = nullptr) {
		struct iovec io[4] = {{(void *)"from", 5},
				      {(void *)from, strlen(from) + 1},
				      {(void *)"export", 7},
				      {exp, sizeof(*exp)}};
		struct uio auio{};
		auio.uio_iov = io;
		// Without an export list only the first pair counts, so the null pointer in the last
		// element is not looked at.
		auio.uio_iovcnt = exp != nullptr ? 4 : 2;
		auio.uio_segflg = UIO_SYSSPACE;
		EXPECT_EQ(vfs_buildopts(&auio, &mp->mnt_optnew), 0);
		mp->mnt_flag |= MF_UPDATE;
		int error = mp->mnt_op->vfs_mount(mp, td);
		// The flag is set for the one call only; the later unmount must see an ordinary mount.
		mp->mnt_flag &= ~MF_UPDATE;
		vfs_freeopts(mp->mnt_optnew);
		mp->mnt_optnew = nullptr;
		return error;
	};
	struct cd9660_mount_data *before = imp();
	// A refused update looks up its device too, and has to give that reference back.
	int uses = before->cdm_device_vnode->v_usecount;
	EXPECT_EQ(update("/dev/md0"), 0);
	EXPECT_EQ(update("/dev/md1"), EINVAL);
	EXPECT_EQ(imp(), before);
	EXPECT_EQ(before->cdm_device_vnode->v_usecount, uses);
	// Still the one open of the first mount: an update does not open the device again.
	EXPECT_EQ(image().opens, 1);
	// An update naming an export list only exports, whatever "from" says.
	struct export_args exp{};
	exp.ex_flags = MF_EXPORTED;
	EXPECT_EQ(update("/dev/md1", &exp), 0);
	EXPECT_NE(mp->mnt_flag & MF_EXPORTED, 0);
	exp.ex_flags = MF_UNEXPORT;
	EXPECT_EQ(update("/dev/md1", &exp), 0);
	EXPECT_EQ(mp->mnt_flag & MF_EXPORTED, 0);
	EXPECT_EQ(imp(), before);
}


TEST_F(Cd9660, ReadingTheDeviceIsNeededToMount)
{
	use(basic());
	struct ucred *cr = td->td_ucred;
	// The thread gets a copy, because changing the user id in the shared credentials would change
	// it for every other holder.
	td->td_ucred = crdup(cr);
	td->td_ucred->cr_uid = 1000;
	td->td_ucred->cr_ruid = 1000;
	// Only the owner may read the device now, and user 1000 is not the owner.
	devnode->mode = 0600;
	EXPECT_EQ(mount("cd9660", {}), EPERM);
	EXPECT_EQ(image().opens, 0);
	// Read permission for others is enough, as the volume is mounted read-only.
	devnode->mode = 0644;
	EXPECT_EQ(mount("cd9660", {}), 0);
	crfree(td->td_ucred);
	// The fixture's own credentials go back before its teardown runs.
	td->td_ucred = cr;
}
