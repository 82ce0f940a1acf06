// The command lines of the image's disk tools (user/sbin/fsck_opts.c):
// fsck, newfs and mdconfig, each one table of lines with what they must
// read or the message they must refuse with.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../user/sbin/fsck_opts.h"

namespace {

// Owns the words and the writable, null-ended pointer array a C main would receive. The pointers
// aim into this object's own strings, so a copied Argv would still point at the original's words.
struct Argv {
	std::vector<std::string> words;
	std::vector<char *> ptrs;
	explicit Argv(std::initializer_list<const char *> w)
	{
		for (const char *s : w)
			words.emplace_back(s);
		// Pointers are taken only after every word is stored: growing the vector moves the
		// strings, and a short string keeps its text inside itself, so an earlier pointer would
		// dangle.
		for (auto &s : words)
			ptrs.push_back(s.data());
		ptrs.push_back(nullptr);
	}
	// Counts the words without the closing null, so argv()[argc()] is null as in a real main.
	int argc() const { return (int)words.size(); }
	char **argv() { return ptrs.data(); }
};

// want: "" accepted, else a text the refusal contains.
struct FsckCase {
	// An initializer_list doesn't own its elements. They live as long as the cases array built in
	// the test, so a case must not be copied out of it.
	std::initializer_list<const char *> argv;
	const char *want;
	int preen = 0, check_only = 0, force = 0;
	const char *mp = nullptr, *dev = nullptr;
};

TEST(DiskToolArgs, Fsck)
{
	// Accepted rows spell out every field, defaults included: with no -m the mount point is /mnt,
	// and -y changes none of the fields compared. Refused rows stop at the message.
	const FsckCase cases[] = {
	    {{"fsck", "/dev/ad0"}, "", 0, 0, 0, "/mnt", "/dev/ad0"},
	    {{"fsck", "-p", "/dev/ad0"}, "", 1, 0, 0, "/mnt", "/dev/ad0"},
	    {{"fsck", "-p", "-f", "-m", "/data", "/dev/md1"}, "", 1, 0, 1, "/data", "/dev/md1"},
	    {{"fsck", "-n", "-f", "/dev/ad0"}, "", 0, 1, 1, "/mnt", "/dev/ad0"},
	    {{"fsck", "-y", "/dev/ad0"}, "", 0, 0, 0, "/mnt", "/dev/ad0"},
	    {{"fsck", "-n", "-y", "/dev/ad0"}, "-n checks only"},
	    {{"fsck", "-n", "-p", "/dev/ad0"}, "-n checks only"},
	    {{"fsck"}, "no device named"},
	    {{"fsck", "-p"}, "no device named"},
	    {{"fsck", "/dev/ad0", "/dev/ad1"}, "one device at a time"},
	    {{"fsck", "-m", "mnt", "/dev/ad0"}, "-m takes a directory's absolute path"},
	    {{"fsck", "-m"}, "-m takes"},
	    {{"fsck", "-x", "/dev/ad0"}, "unknown option -x"},
	};
	for (const auto &c : cases) {
		Argv a(c.argv);
		fsck_opts o;
		// Starts empty so that a refusal without a message fails the strstr check instead of
		// searching stray bytes.
		char err[128] = "";
		int r = fsck_parse(a.argc(), a.argv(), &o, err, sizeof err);
		// The guard is for the row holding the program name alone, where words[1] doesn't exist.
		std::string line = a.words.size() > 1 ? a.words[1] : "";
		if (*c.want != 0) {
			EXPECT_EQ(r, -1) << line;
			EXPECT_NE(std::strstr(err, c.want), nullptr) << line << ": " << err;
			continue;
		}
		// ASSERT ends the whole test here, because after a failed parse the fields of o mean
		// nothing. The refusal checks use EXPECT, so later rows still run.
		ASSERT_EQ(r, 0) << line << ": " << err;
		EXPECT_EQ(o.preen, c.preen) << line;
		EXPECT_EQ(o.check_only, c.check_only) << line;
		EXPECT_EQ(o.force, c.force) << line;
		// Compares text, not addresses. The strings may point into a, which therefore has to
		// outlive these checks.
		EXPECT_STREQ(o.mp, c.mp) << line;
		EXPECT_STREQ(o.dev, c.dev) << line;
	}
}

struct NewfsCase {
	std::initializer_list<const char *> argv;
	const char *want;
	int soft_updates = 0;
	uint32_t bsize = 0, fsize = 0, density = 0;
	int64_t sectors = 0;
};

TEST(DiskToolArgs, Newfs)
{
	// With no options the row expects soft updates on, 16384-byte blocks, 2048-byte fragments (an
	// eighth) and 16384 bytes per inode. The lone -f rows are therefore judged against a 16384
	// block: 16384 / 1024 = 16 is refused, while 4096 / 512 = 8 passes.
	const NewfsCase cases[] = {
	    {{"newfs", "/dev/md1"}, "", 1, 16384, 2048, 16384, 0},
	    {{"newfs", "-n", "/dev/md1"}, "", 0, 16384, 2048, 16384, 0},
	    {{"newfs", "-U", "-b", "32768", "-f", "4096", "/dev/ad1"}, "", 1, 32768, 4096, 16384, 0},
	    {{"newfs", "-i", "4096", "-s", "8192", "/dev/md1"}, "", 1, 16384, 2048, 4096, 8192},
	    {{"newfs", "-b", "4096", "-f", "512", "/dev/md1"}, "", 1, 4096, 512, 16384, 0},
	    {{"newfs", "-b", "3000", "/dev/md1"}, "block size"},
	    {{"newfs", "-b", "131072", "/dev/md1"}, "block size"},
	    {{"newfs", "-f", "1024", "/dev/md1"}, "fragment size"},   // a sixteenth
	    {{"newfs", "-f", "32768", "/dev/md1"}, "fragment size"},  // above the block
	    {{"newfs", "-i", "100", "/dev/md1"}, "bytes per inode"},
	    {{"newfs", "-b", "x", "/dev/md1"}, "-b takes a positive number"},
	    {{"newfs", "-s", "0", "/dev/md1"}, "-s takes a positive number"},
	    {{"newfs"}, "no device named"},
	    {{"newfs", "/dev/md1", "/dev/md2"}, "one device at a time"},
	    {{"newfs", "-q", "/dev/md1"}, "unknown option -q"},
	};
	for (const auto &c : cases) {
		Argv a(c.argv);
		newfs_opts o;
		char err[160] = "";
		int r = newfs_parse(a.argc(), a.argv(), &o, err, sizeof err);
		std::string line = a.words.size() > 1 ? a.words[1] + " ..." : "";
		if (*c.want != 0) {
			EXPECT_EQ(r, -1) << line;
			EXPECT_NE(std::strstr(err, c.want), nullptr) << line << ": " << err;
			continue;
		}
		ASSERT_EQ(r, 0) << line << ": " << err;
		EXPECT_EQ(o.soft_updates, c.soft_updates) << line;
		EXPECT_EQ(o.bsize, c.bsize) << line;
		EXPECT_EQ(o.fsize, c.fsize) << line;
		EXPECT_EQ(o.density, c.density) << line;
		EXPECT_EQ(o.sectors, c.sectors) << line;
		// Takes the last word as the device, so an accepted row must name its device last.
		EXPECT_STREQ(o.dev, a.words.back().c_str()) << line;
	}
}

struct MdCase {
	std::initializer_list<const char *> argv;
	const char *want;
	char action = 0;
	// Compared only when the action is 'a'; the -1 in the other accepted rows is a filler.
	int type = 0;
	int64_t bytes = 0;
	// -1 stands for no -u given, which keeps it apart from unit 0, a valid choice.
	int unit = 0;
};

TEST(DiskToolArgs, Mdconfig)
{
	// Sizes are bytes unless a suffix scales them: 512k is 512 << 10 = 524288 and 64s is 64 * 512
	// = 32768. 1000 is refused because it leaves 488 bytes over one 512-byte sector. A row of 2g
	// or more needs a 64-bit shift, since 2 << 30 overflows int.
	const MdCase cases[] = {
	    {{"mdconfig", "-a", "-t", "malloc", "-s", "8m"}, "", 'a', 0, 8 << 20, -1},
	    {{"mdconfig", "-a", "-s", "512k"}, "", 'a', 0, 512 << 10, -1},
	    {{"mdconfig", "-a", "-t", "swap", "-s", "1g", "-u", "5"}, "", 'a', 3, 1 << 30, 5},
	    {{"mdconfig", "-a", "-s", "64s", "-u", "md7"}, "", 'a', 0, 64 * 512, 7},
	    {{"mdconfig", "-a", "-s", "4096"}, "", 'a', 0, 4096, -1},
	    {{"mdconfig", "-d", "-u", "md1"}, "", 'd', -1, 0, 1},
	    {{"mdconfig", "-l"}, "", 'l', -1, 0, -1},
	    {{"mdconfig", "-l", "-u", "0"}, "", 'l', -1, 0, 0},
	    {{"mdconfig", "-a"}, "-a needs -s SIZE"},
	    {{"mdconfig", "-a", "-s", "1000"}, "whole sectors"},
	    {{"mdconfig", "-a", "-s", "8x"}, "not a size"},
	    {{"mdconfig", "-a", "-s", "0"}, "not a size"},
	    {{"mdconfig", "-a", "-t", "vnode", "-s", "8m"}, "-t takes malloc or swap"},
	    {{"mdconfig", "-d"}, "-d needs -u UNIT"},
	    {{"mdconfig", "-d", "-u", "1", "-s", "8m"}, "-d takes only -u"},
	    {{"mdconfig", "-d", "-u", "256"}, "not a unit number"},
	    {{"mdconfig", "-a", "-d", "-u", "1"}, "one of -a, -d and -l"},
	    {{"mdconfig"}, "one of -a, -d and -l"},
	    {{"mdconfig", "-x"}, "unknown argument -x"},
	};
	for (const auto &c : cases) {
		Argv a(c.argv);
		mdconfig_opts o;
		char err[128] = "";
		int r = mdconfig_parse(a.argc(), a.argv(), &o, err, sizeof err);
		// Joins all the arguments, since many rows start with the same -a and the first word
		// wouldn't tell them apart.
		std::string line;
		for (size_t i = 1; i < a.words.size(); i++)
			line += a.words[i] + " ";
		if (*c.want != 0) {
			EXPECT_EQ(r, -1) << line;
			EXPECT_NE(std::strstr(err, c.want), nullptr) << line << ": " << err;
			continue;
		}
		ASSERT_EQ(r, 0) << line << ": " << err;
		EXPECT_EQ(o.action, c.action) << line;
		if (c.action == 'a') {
			EXPECT_EQ(o.type, c.type) << line;
		}
		// Checked for -d and -l too, where no size is given and 0 must come back.
		EXPECT_EQ(o.bytes, c.bytes) << line;
		EXPECT_EQ(o.unit, c.unit) << line;
	}
}

}  // namespace
