// newfs's volumes (user/sbin/newfs_ufs.c) made in files on the host: each
// one read whole by fsck's scan (tests/system/ufs_scan.c) must be clean,
// with nothing lost and the summary equal to the maps; its geometry is
// compared with what makefs lays out for the same sizes where makefs
// is installed (its superblock sits at 8 KiB, ours at 64 KiB, so its
// data starts four blocks earlier).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "../../tests/system/ufs_scan.h"
}
#include "../../user/sbin/newfs_ufs.h"

namespace {

struct Made {
	std::string path;
	int fd = -1;
	~Made()
	{
		if (fd >= 0)
			close(fd);
		if (!path.empty())
			unlink(path.c_str());
	}
};

int make_file(Made &m, int64_t bytes)
{
	char name[] = "/tmp/newfs_ufs_XXXXXX";
	m.fd = mkstemp(name);
	m.path = name;
	return m.fd >= 0 && ftruncate(m.fd, bytes) == 0 ? 0 : -1;
}

struct Case {
	int64_t mib;
	uint32_t bsize, fsize, density;
	int ncg;   // expected groups
};

TEST(NewfsUfs, ScansClean)
{
	static const Case cases[] = {
	    {4, 16384, 2048, 16384, 1},  {64, 16384, 2048, 16384, 1}, {300, 16384, 2048, 16384, 2},
	    {300, 4096, 512, 4096, 25},  {40, 32768, 4096, 8192, 1},  {200, 65536, 8192, 65536, 1},
	    {33, 8192, 1024, 2048, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.mib) + " MiB, " + std::to_string(c.bsize) + "/" +
			     std::to_string(c.fsize));
		Made m;
		ASSERT_EQ(make_file(m, c.mib << 20), 0);
		newfs_opts o{};
		o.soft_updates = 1, o.bsize = c.bsize, o.fsize = c.fsize, o.density = c.density;
		newfs_info info{};
		char err[160] = "";
		ASSERT_EQ(newfs_ufs(m.fd, c.mib << 20, &o, 1700000000, 77, &info, err, sizeof err), 0)
		    << err;
		if (c.ncg != 0) {
			EXPECT_EQ(info.ncg, c.ncg);
		}
		static struct scan s;
		ASSERT_EQ(ufs_scan(m.fd, &s), 0);
		EXPECT_TRUE(s.ufs2);
		EXPECT_EQ(s.clean, 1);
		EXPECT_EQ(s.flags & 0x2u, 0x2u);   // soft updates
		EXPECT_EQ(s.faults, 0u) << s.first_fault;
		EXPECT_EQ(s.nlost_inodes + s.nmiscount + s.nblkcount + s.lost_frags, 0u);
		EXPECT_EQ(std::memcmp(&s.sb, &s.maps, sizeof s.sb), 0);
		EXPECT_EQ(s.cs_differ, 0u);   // the summary area as the headers say
		EXPECT_EQ(s.maps.dirs, 1);
		EXPECT_EQ(s.ncg, info.ncg);
		EXPECT_EQ(s.sb.bfree, info.free_blocks);
		// The root: a directory of two names, "." and "..".
		EXPECT_EQ(s.ino[2].mode & 0170000, 0040000);
		EXPECT_EQ(s.ino[2].nlink, 2);
		EXPECT_EQ(s.ino[2].names, 2);
		ufs_scan_free(&s);
	}
}

TEST(NewfsUfs, Refusals)
{
	Made m;
	ASSERT_EQ(make_file(m, 1 << 20), 0);
	newfs_opts o{};
	o.bsize = 16384, o.fsize = 2048, o.density = 16384;
	char err[160] = "";
	EXPECT_EQ(newfs_ufs(m.fd, 96 << 10, &o, 0, 1, nullptr, err, sizeof err), -1);
	EXPECT_NE(std::strstr(err, "too small"), nullptr) << err;
}

// Beside makefs: the same groups, inodes and fragments per group for the
// same sizes, and the free blocks less the four the superblock's place
// costs.
TEST(NewfsUfs, BesideMakefs)
{
	if (system("command -v makefs >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no makefs";
	char dir[] = "/tmp/newfs_tree_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	Made ref;
	ref.path = std::string(dir) + ".img";
	std::string cmd = "makefs -t ffs -o version=2,bsize=16384,fsize=2048 -o density=16384 -s 64m " +
			  ref.path + " " + dir + " >/dev/null";
	ASSERT_EQ(system(cmd.c_str()), 0);
	rmdir(dir);
	ref.fd = open(ref.path.c_str(), O_RDONLY);
	static struct scan a, b;
	ASSERT_EQ(ufs_scan(ref.fd, &a), 0);
	Made m;
	ASSERT_EQ(make_file(m, 64 << 20), 0);
	newfs_opts o{};
	o.bsize = 16384, o.fsize = 2048, o.density = 16384;
	char err[160] = "";
	ASSERT_EQ(newfs_ufs(m.fd, 64 << 20, &o, 1700000000, 5, nullptr, err, sizeof err), 0) << err;
	ASSERT_EQ(ufs_scan(m.fd, &b), 0);
	EXPECT_EQ(a.ncg, b.ncg);
	EXPECT_EQ(a.fpg, b.fpg);
	EXPECT_EQ(a.ipg, b.ipg);
	EXPECT_EQ(a.dblkno - a.sblkno, b.dblkno - b.sblkno);
	EXPECT_EQ(a.cssize, b.cssize);
	EXPECT_EQ(a.sb.ifree, b.sb.ifree);
	EXPECT_EQ(a.sb.ffree, b.sb.ffree);
	EXPECT_EQ(a.sb.bfree - 4, b.sb.bfree);
	ufs_scan_free(&a);
	ufs_scan_free(&b);
}

}  // namespace

// A group header whose map offsets or fragment count a damaged volume
// holds: the scan refuses the volume, naming the group, and reads
// nothing outside the header block (offsets near the top of the 32-bit
// range once wrapped past the bound test into reads 2 GiB away).
TEST(NewfsUfs, DamagedGroupHeaderRefused)
{
	struct Field {
		unsigned off;   // in the group header
		int32_t value;
		const char *said;
	};
	static const Field fields[] = {
	    {92, 0x7ffffff0, "map at 2147483632 lies outside"},   // inode map
	    {96, 0x7ffffff0, "map at 2147483632 lies outside"},   // fragment map
	    {92, -8, "map at -8 lies outside"},
	    {96, 16384, "map at 16384 lies outside"},             // just past the block
	    {20, 0x7fffffff, "more than the group holds"},        // fragments
	};
	for (const Field &f : fields) {
		SCOPED_TRACE(std::to_string(f.off) + " = " + std::to_string(f.value));
		Made m;
		ASSERT_EQ(make_file(m, 8 << 20), 0);
		newfs_opts o{};
		o.bsize = 16384, o.fsize = 2048, o.density = 16384;
		char err[160] = "";
		ASSERT_EQ(newfs_ufs(m.fd, 8 << 20, &o, 1700000000, 3, nullptr, err, sizeof err), 0) << err;
		static struct scan s;
		ASSERT_EQ(ufs_scan(m.fd, &s), 0);
		off_t hdr = (off_t)s.cblkno * s.fsize;   // group 0 starts at fragment 0
		ASSERT_EQ(pwrite(m.fd, &f.value, 4, hdr + f.off), 4);
		EXPECT_EQ(ufs_scan(m.fd, &s), -1);
		EXPECT_EQ(s.fault_kinds[SCAN_F_GROUP], 1u);
		EXPECT_NE(std::strstr(s.first_fault, "group 0: "), nullptr) << s.first_fault;
		EXPECT_NE(std::strstr(s.first_fault, f.said), nullptr) << s.first_fault;
		ufs_scan_free(&s);
	}
}
