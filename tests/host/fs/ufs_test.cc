// UFS on the image harness: the fragment tables and accounting against
// their rules worked out independently, the indirect chains, the
// superblock acceptance, geometry and old-format rules as tables, makefs
// volumes mounted and read back against the tree they were made from,
// the refused mounts, the checks on inode numbers and block addresses,
// and writes through to the medium with faults injected.

#include "fs_image_fixture.h"
#include "ufs_check.h"

#include <fstream>
#include <functional>
#include <set>

#include "fs/fifofs/fifo.h"
#include "i386/include/segments.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/jail.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "ufs/ffs/ffs_earecord.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

#include <sys/mman.h>
#include <unistd.h>

#include "../../../user/sbin/newfs_ufs.h"

extern "C" {
// The platform code the host library brings along (through the resource
// limits the write path reads) names the descriptor table; this program
// has none of its own.
__attribute__((weak)) struct segment_descriptor gdt[NGDT];
extern int dirchk;
int ufs_direnter(struct vnode *dvp, struct vnode *tvp, struct ufs_dir_entry *dirp,
		 struct componentname *cnp, struct buf *newdirbp);
int ufs_dirremove(struct vnode *dvp, struct ufs_inode *ip, int flags, int isrmdir);
void ufs_makedirentry(struct ufs_inode *ip, struct componentname *cnp,
		      struct ufs_dir_entry *newdirp);
int ufs_dirbadentry(struct vnode *dp, struct ufs_dir_entry *ep, int entryoffsetinblock);
int ufs_dirempty(struct ufs_inode *ip, uint32_t parentino, struct ucred *cred);
int ffs_reload(struct mount *mp, struct thread *td);
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred);
int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
}

using namespace fsimg;

namespace {

// ---- Tables -------------------------------------------------------------------

// The lengths of the maximal runs of set bits of v inside groups of
// width bits, by scanning a string of the bits.
std::vector<int> run_lengths(int v, int width)
{
	std::vector<int> out;
	for (int g = 0; g < 8; g += width) {
		std::string bits;
		for (int b = g; b < g + width; b++)
			bits += ((v >> b) & 1) ? '1' : '0';
		size_t i = 0;
		while ((i = bits.find('1', i)) != std::string::npos) {
			size_t j = bits.find('0', i);
			if (j == std::string::npos)
				j = bits.size();
			out.push_back((int)(j - i));
			i = j;
		}
	}
	return out;
}

TEST(UfsTables, FragmentRunTablesFollowTheirRules)
{
	for (int v = 0; v < 256; v++) {
		int want8 = 0;
		for (int n : run_lengths(v, 8))
			want8 |= 1 << (n - 1);
		EXPECT_EQ(fragtbl8[v], want8) << v;
		int want124 = 0;
		for (int f : {1, 2, 4})
			for (int n : run_lengths(v, f))
				want124 |= 1 << (n - 1 + f);
		EXPECT_EQ(fragtbl124[v], want124) << v;
	}
	// The values given with the rules.
	EXPECT_EQ(fragtbl8[0x01], 0x01);
	EXPECT_EQ(fragtbl8[0x03], 0x02);
	EXPECT_EQ(fragtbl8[0xff], 0x80);
	EXPECT_EQ(fragtbl8[0x05], 0x01);
	EXPECT_EQ(fragtbl8[0x0f], 0x08);
	EXPECT_EQ(fragtbl124[0x01], 0x16);
	EXPECT_EQ(fragtbl124[0x03], 0x2a);
	EXPECT_EQ(fragtbl124[0xff], 0x8a);
	EXPECT_EQ(fragtbl[1], fragtbl124);
	EXPECT_EQ(fragtbl[2], fragtbl124);
	EXPECT_EQ(fragtbl[4], fragtbl124);
	EXPECT_EQ(fragtbl[8], fragtbl8);
	for (int i : {0, 3, 5, 6, 7})
		EXPECT_EQ(fragtbl[i], nullptr);
	for (int n = 0; n <= 8; n++) {
		EXPECT_EQ(around[n], (1 << (n + 2)) - 1);
		EXPECT_EQ(inside[n], ((1 << n) - 1) << 1);
	}
	const int want_try[] = {65536, 8192, 0, 262144, -1};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(sblock_try[i], want_try[i]);
}

struct ufs_superblock sb_with_frag(int frag)
{
	struct ufs_superblock fs{};
	fs.fs_frags_per_block = frag;
	return fs;
}

TEST(UfsTables, FragacctCountsRunsOfEachLength)
{
	for (int frag : {1, 2, 4, 8}) {
		struct ufs_superblock fs = sb_with_frag(frag);
		for (int map = 0; map < (1 << frag); map++) {
			int32_t got[9] = {}, want[9] = {};
			ffs_fragacct(&fs, map, got, 1);
			for (int n : run_lengths(map, frag))
				if (n < frag)
					want[n]++;
			for (int n = 0; n < 9; n++)
				EXPECT_EQ(got[n], want[n]) << "frag " << frag << " map " << map << " n " << n;
			ffs_fragacct(&fs, map, got, -1);
			for (int n = 0; n < 9; n++)
				EXPECT_EQ(got[n], 0);
		}
	}
	struct ufs_superblock fs = sb_with_frag(8);
	int32_t c[9] = {};
	ffs_fragacct(&fs, 0x3c, c, 1);
	EXPECT_EQ(c[4], 1);
	EXPECT_EQ(c[1] + c[2] + c[3] + c[5] + c[6] + c[7], 0);
}

// A damaged volume's summary counts at either end of their range wrap as
// the 32-bit fields do (the sanitizer stops a signed overflow).
TEST(UfsTables, CountsAtTheEndsOfTheirRangeWrap)
{
	struct ufs_superblock fs = sb_with_frag(8);
	int32_t c[9] = {};
	c[4] = INT32_MIN;
	ffs_fragacct(&fs, 0x3c, c, -1);
	EXPECT_EQ(c[4], INT32_MAX);
	ffs_fragacct(&fs, 0x3c, c, 1);
	EXPECT_EQ(c[4], INT32_MIN);

	// A cylinder group of eight blocks with clusters of up to two: the
	// summary right after the header, the cluster map after it.
	alignas(8) u_char cg[144 + 3 * 4 + 1] = {};
	auto *cgp = reinterpret_cast<struct ufs_cg_header *>(cg);
	cgp->cg_cluster_sum_off = 144;
	cgp->cg_cluster_map_off = 144 + 3 * 4;
	cgp->cg_cluster_block_count = 8;
	int32_t maxcluster[1] = {};
	fs.fs_cluster_sum_size = 2;
	fs.fs_max_cluster_array = (uint32_t)(uintptr_t)maxcluster;
	int32_t *sum = reinterpret_cast<int32_t *>(cg + 144);
	struct {
		int32_t lone, want;
		int cnt;
	} rows[] = {{INT32_MAX, INT32_MIN, 1}, {INT32_MIN, INT32_MAX, -1}, {5, 6, 1}};
	for (auto &r : rows) {
		sum[1] = r.lone;
		ffs_clusteracct(nullptr, &fs, cgp, 3, r.cnt);
		EXPECT_EQ(sum[1], r.want) << r.lone << " " << r.cnt;
	}
	EXPECT_EQ(maxcluster[0], 1);
}

TEST(UfsTables, BlockBitsInTheFreeMap)
{
	struct {
		int frag;
		int64_t h;
		int byte;
		u_char mask;
	} rows[] = {
	    {8, 3, 3, 0xff}, {4, 3, 1, 0xf0}, {4, 2, 1, 0x0f}, {2, 5, 1, 0x0c},
	    {2, 3, 0, 0xc0}, {1, 9, 1, 0x02}, {1, 7, 0, 0x80},
	};
	for (auto &r : rows) {
		struct ufs_superblock fs = sb_with_frag(r.frag);
		u_char map[8] = {};
		EXPECT_FALSE(ffs_isblock(&fs, map, r.h));
		ffs_setblock(&fs, map, r.h);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(map[i], i == r.byte ? r.mask : 0) << r.frag << " " << r.h;
		EXPECT_TRUE(ffs_isblock(&fs, map, r.h));
		// One fragment missing: no longer a whole block.
		map[r.byte] &= (u_char)(r.mask & (r.mask - 1));
		EXPECT_EQ(ffs_isblock(&fs, map, r.h), r.frag == 1 ? 0 : 0);
		ffs_setblock(&fs, map, r.h);
		ffs_clrblock(&fs, map, r.h);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(map[i], 0);
		memset(map, 0xff, sizeof(map));
		ffs_clrblock(&fs, map, r.h);
		EXPECT_EQ(map[r.byte], (u_char)~r.mask);
	}
}

// ---- Indirect chains ----------------------------------------------------------

struct ChainVnode {
	struct vnode vn{};
	struct ufs_inode ip{};
	struct ufs_mount ump{};
	explicit ChainVnode(uint32_t nindir)
	{
		ump.um_ptrs_per_indir = nindir;
		ip.i_mount_rec = &ump;
		vn.v_data = &ip;
	}
};

TEST(UfsBmap, GetlbnsChains)
{
	const int64_t n = 2048;
	struct row {
		int64_t bn;
		int error;
		std::vector<std::pair<int64_t, int>> chain;
	} rows[] = {
	    {0, 0, {}},
	    {11, 0, {}},
	    {-1, 0, {}},
	    {12, 0, {{-12, 0}, {-12, 0}}},
	    {12 + 5, 0, {{-12, 0}, {-12, 5}}},
	    {12 + n - 1, 0, {{-12, 0}, {-12, (int)n - 1}}},
	    {12 + n, 0, {{-(12 + n + 1), 1}, {-(12 + n + 1), 0}, {-(12 + n), 0}}},
	    {12 + n + n + 3, 0, {{-(12 + n + 1), 1}, {-(12 + n + 1), 1}, {-(12 + n + n), 3}}},
	    {12 + n + n * n, 0,
	     {{-(12 + n + n * n + 2), 2}, {-(12 + n + n * n + 2), 0}, {-(12 + n + n * n + 1), 0},
	      {-(12 + n + n * n), 0}}},
	    {12 + n + n * n + n * n * n - 1, 0,
	     {{-(12 + n + n * n + 2), 2},
	      {-(12 + n + n * n + 2), (int)n - 1},
	      {-(12 + n + n * n + 2) + 1 - (n - 1) * n * n, (int)n - 1},
	      {-(12 + n + n * n + 2) + 1 - (n - 1) * n * n + 1 - (n - 1) * n, (int)n - 1}}},
	    {12 + n + n * n + n * n * n, EFBIG, {}},
	    // Metadata: the walk ends at the block itself.
	    {-12, 0, {{-12, 0}}},
	    {-(12 + n + 1), 0, {{-(12 + n + 1), 1}}},
	    {-(12 + n), 0, {{-(12 + n + 1), 1}, {-(12 + n + 1), 0}}},
	};
	ChainVnode cv((uint32_t)n);
	for (auto &r : rows) {
		struct ufs_indir a[UFS_NIADDR + 1];
		int num = -1;
		EXPECT_EQ(ufs_getlbns(&cv.vn, r.bn, a, &num), r.error) << r.bn;
		if (r.error != 0)
			continue;
		ASSERT_EQ(num, (int)r.chain.size()) << r.bn;
		for (int i = 0; i < num; i++) {
			EXPECT_EQ(a[i].in_lbn, r.chain[i].first) << r.bn << " record " << i;
			EXPECT_EQ(a[i].in_off, r.chain[i].second) << r.bn << " record " << i;
		}
	}
}

// ---- Superblock rules ---------------------------------------------------------

std::vector<unsigned char> load_image(const std::string &name)
{
	std::string dir = image_dir();
	return dir.empty() ? std::vector<unsigned char>() : read_file(dir + "/" + name);
}

struct ufs_superblock *sb_at(std::vector<unsigned char> &img, size_t off)
{
	return (struct ufs_superblock *)(img.data() + off);
}

size_t sb_offset(std::vector<unsigned char> &img)
{
	for (size_t off : {65536u, 8192u, 0u, 262144u})
		if (off + 8192 <= img.size()) {
			int32_t m = sb_at(img, off)->fs_magic_number;
			if (m == UFS1_MAGIC || m == UFS2_MAGIC)
				return off;
		}
	return 0;
}

TEST(UfsSuperblock, CandidateRules)
{
	struct row {
		int32_t magic;
		int64_t sblockloc;
		uint8_t flag_byte;
		int32_t bsize;
		int64_t found_at;
		int want;
	} rows[] = {
	    {UFS2_MAGIC, 65536, 0x80, 16384, 65536, 0},
	    {UFS2_MAGIC, 65536, 0x80, 16384, 8192, EINVAL},   // a UFS2 copy elsewhere
	    {UFS2_MAGIC, 65536, 0x80, 16384, 0, EINVAL},
	    {UFS2_MAGIC, 65536, 0x00, 16384, 8192, 0},        // flags not moved yet
	    {UFS1_MAGIC, 0, 0x80, 8192, 8192, 0},             // UFS1: the magic is enough
	    {UFS2_MAGIC, 65536, 0x80, 65537, 65536, EINVAL},
	    {UFS2_MAGIC, 65536, 0x80, 1375, 65536, EINVAL},
	    {UFS2_MAGIC, 65536, 0x80, 65536, 65536, 0},
	    {UFS2_MAGIC, 65536, 0x80, 1376, 65536, 0},
	    {UFS1_MAGIC, 8192, 0x80, 65537, 8192, EINVAL},
	    {0x12345, 8192, 0x80, 8192, 8192, EINVAL},
	};
	for (auto &r : rows) {
		struct ufs_superblock fs{};
		fs.fs_magic_number = r.magic;
		fs.fs_sblockloc = r.sblockloc;
		fs.fs_old_flag_byte = r.flag_byte;
		fs.fs_block_size = r.bsize;
		EXPECT_EQ(ffs_sb_candidate(&fs, r.found_at), r.want)
		    << std::hex << r.magic << std::dec << " " << r.bsize << " at " << r.found_at;
	}
}

TEST(UfsSuperblock, GeometryChecks)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		std::vector<unsigned char> img = load_image(name);
		if (img.empty())
			GTEST_SKIP() << "no makefs images";
		size_t off = sb_offset(img);
		struct ufs_superblock good = *sb_at(img, off);
		EXPECT_EQ(ffs_sb_geometry(&good), 0) << name;
		std::vector<std::function<void(struct ufs_superblock &)>> breakers = {
		    [](auto &fs) { fs.fs_sb_size = 1375; },
		    [](auto &fs) { fs.fs_sb_size = 8193; },
		    [](auto &fs) { fs.fs_frags_per_block = 3; },
		    [](auto &fs) { fs.fs_frags_per_block *= 2; },
		    [](auto &fs) { fs.fs_frag_size *= 2; },
		    [](auto &fs) { fs.fs_block_shift++; },
		    [](auto &fs) { fs.fs_frag_shift--; },
		    [](auto &fs) { fs.fs_frags_per_block_shift++; },
		    [](auto &fs) { fs.fs_block_mask = 0; },
		    [](auto &fs) { fs.fs_frag_to_sector_shift++; },
		    [](auto &fs) { fs.fs_cg_count = 0; },
		    [](auto &fs) { fs.fs_cg_count = -1; },
		    [](auto &fs) { fs.fs_inodes_per_block++; },
		    [](auto &fs) { fs.fs_ptrs_per_indir *= 2; },
		    [](auto &fs) { fs.fs_summary_size = 16 * fs.fs_cg_count - 1; },
		    [](auto &fs) { fs.fs_cg_header_frag = fs.fs_frags_per_cg; },
		    [](auto &fs) { fs.fs_cg_inode_frag = fs.fs_frags_per_cg; },
		    [](auto &fs) { fs.fs_cg_size = fs.fs_block_size + 1; },
		    [](auto &fs) { fs.fs_cg_size = 0; },
		    [](auto &fs) { fs.fs_inodes_per_cg = 0; },
		    [](auto &fs) { fs.fs_summary_size += 2; },
		    [](auto &fs) { fs.fs_total_frags = __INT64_MAX__ >> 8; },
		    [](auto &fs) { fs.fs_total_frags = -1; },
		    [](auto &fs) { fs.fs_block_offset_mask = 0; },
		    [](auto &fs) { fs.fs_frag_offset_mask = fs.fs_block_size - 1; },
		    [](auto &fs) { fs.fs_optim_mode = 2; },
		    [](auto &fs) { fs.fs_optim_mode = -1; },
		    [](auto &fs) { fs.fs_max_bpg = 0; },
		    // The superblock's own location, once recorded, is one the
		    // search reads: not anywhere on (or off) the volume.
		    [](auto &fs) { fs.fs_old_flag_byte |= 0x80; fs.fs_sblockloc = -0x4b00000000000000; },
		    [](auto &fs) { fs.fs_old_flag_byte |= 0x80; fs.fs_sblockloc = 3 * 8192; },
		};
		for (size_t i = 0; i < breakers.size(); i++) {
			struct ufs_superblock fs = good;
			breakers[i](fs);
			EXPECT_EQ(ffs_sb_geometry(&fs), EINVAL) << name << " change " << i;
		}
		// The old inode format has its 64-bit masks rebuilt on mount.
		struct ufs_superblock old = good;
		old.fs_block_offset_mask = 0;
		old.fs_old_inode_format = 1;
		EXPECT_EQ(ffs_sb_geometry(&old), good.fs_magic_number == UFS1_MAGIC ? 0 : EINVAL)
		    << name;
	}
}

TEST(UfsSuperblock, OldFormatOnReadAndWrite)
{
	struct ufs_mount ump{};
	// A UFS1 copy found at 0 whose flags have not moved.
	struct ufs_superblock fs{};
	fs.fs_magic_number = UFS1_MAGIC;
	fs.fs_block_size = 16384;
	fs.fs_block_mask = ~16383;
	fs.fs_frag_mask = ~2047;
	fs.fs_old_flag_byte = SBF_SOFT_UPDATES | SBF_ACLS;
	fs.fs_old_inode_format = 2;
	fs.fs_max_file_size = (uint64_t)1 << 50;
	fs.fs_old_write_time = 1234;
	fs.fs_old_total_frags = 1000;
	fs.fs_old_data_frags = 900;
	fs.fs_old_summary_addr = 40;
	fs.fs_old_totals = {3, 50, 60, 7};
	fs.fs_sblockloc = 77;
	ffs_oldfscompat_read(&fs, &ump, 0);
	EXPECT_EQ(fs.fs_flag_word, (uint32_t)(SBF_SOFT_UPDATES | SBF_ACLS));
	EXPECT_TRUE(fs.fs_old_flag_byte & SBF_FLAGS_MOVED);
	EXPECT_EQ(fs.fs_sblockloc, 0);
	EXPECT_EQ(fs.fs_max_block_size, 16384);
	EXPECT_EQ(fs.fs_write_time, 1234);
	EXPECT_EQ(fs.fs_total_frags, 1000);
	EXPECT_EQ(fs.fs_data_frags, 900);
	EXPECT_EQ(fs.fs_summary_addr, 40);
	EXPECT_EQ(fs.fs_totals.cnt_free_blocks, 50);
	EXPECT_EQ(fs.fs_totals.cnt_free_frags, 7);
	EXPECT_EQ(fs.fs_max_file_size, ((uint64_t)1 << 44) - 1);
	EXPECT_EQ(ump.um_saved_max_file_size, (uint64_t)1 << 50);
	EXPECT_EQ(fs.fs_expected_file_size, 16384);
	EXPECT_EQ(fs.fs_expected_files_per_dir, 64);
	// The first write corrects the location (the flags did not move in
	// the word itself) and puts back what was read.
	fake::console.clear();
	ffs_fix_sblockloc(&fs);
	EXPECT_EQ(fs.fs_sblockloc, 8192);
	EXPECT_NE(fake::console.find("correcting fs_sblockloc from 0 to 8192"), std::string::npos);
	fake::console.clear();
	ffs_fix_sblockloc(&fs);
	EXPECT_EQ(fake::console, "");
	struct ufs_superblock copy = fs;
	copy.fs_write_time = ((int64_t)1 << 33) + 5;
	copy.fs_totals.cnt_dirs = 9;
	ffs_oldfscompat_write(&copy, &ump);
	EXPECT_EQ(copy.fs_old_write_time, 5);
	EXPECT_EQ(copy.fs_old_totals.cnt_dirs, 9);
	EXPECT_EQ(copy.fs_max_file_size, (uint64_t)1 << 50);
	EXPECT_EQ(fs.fs_max_file_size, ((uint64_t)1 << 44) - 1);
	// An old inode format (every value below 2): 2^39 and the 64-bit
	// masks from the 32-bit ones.
	for (int format : {0, 1}) {
		struct ufs_superblock old{};
		old.fs_magic_number = UFS1_MAGIC;
		old.fs_block_size = 8192;
		old.fs_max_block_size = 8192;
		old.fs_block_mask = ~8191;
		old.fs_frag_mask = ~1023;
		old.fs_old_flag_byte = SBF_FLAGS_MOVED;
		old.fs_sblockloc = 8192;
		old.fs_old_inode_format = format;
		old.fs_max_file_size = (uint64_t)1 << 36;
		// The smallest set expectations are kept.
		old.fs_expected_file_size = 1;
		old.fs_expected_files_per_dir = 1;
		ffs_oldfscompat_read(&old, &ump, 8192);
		EXPECT_EQ(old.fs_expected_file_size, 1);
		EXPECT_EQ(old.fs_expected_files_per_dir, 1);
		EXPECT_EQ(old.fs_max_file_size, (uint64_t)1 << 39) << format;
		EXPECT_EQ(old.fs_block_offset_mask, 8191) << format;
		EXPECT_EQ(old.fs_frag_offset_mask, 1023) << format;
	}
	// debug.bigcgs swaps the group size in memory and back on the copy.
	ffs_bigcgs = 1;
	struct ufs_superblock big{};
	big.fs_magic_number = UFS2_MAGIC;
	big.fs_block_size = 32768;
	big.fs_cg_size = 5000;
	ffs_oldfscompat_read(&big, &ump, 65536);
	EXPECT_EQ(big.fs_cg_size, 32768);
	EXPECT_EQ(big.fs_saved_cg_size, 5000);
	ffs_oldfscompat_write(&big, &ump);
	EXPECT_EQ(big.fs_cg_size, 5000);
	EXPECT_EQ(big.fs_saved_cg_size, 0);
	ffs_bigcgs = 0;
	// A UFS2 superblock at 8192 stays there.
	struct ufs_superblock u2{};
	u2.fs_magic_number = UFS2_MAGIC;
	u2.fs_sblockloc = 8192;
	ffs_fix_sblockloc(&u2);
	EXPECT_EQ(u2.fs_sblockloc, 8192);
	u2.fs_sblockloc = 0;
	ffs_fix_sblockloc(&u2);
	EXPECT_EQ(u2.fs_sblockloc, 65536);
}

// ---- Volumes ------------------------------------------------------------------

struct UfsFixture : FsImageFixture {
	std::vector<unsigned char> original;

	bool load_ufs(const char *name)
	{
		if (!load(name))
			return false;
		original = image().bytes;
		return true;
	}
	struct ufs_superblock *disk_sb()
	{
		return sb_at(image().bytes, sb_offset(image().bytes));
	}
	struct vnode *node(const std::string &path)
	{
		struct vnode *vp;
		return lookup("/mnt" + path, &vp) == 0 ? vp : nullptr;
	}
	std::string read_all(struct vnode *vp, size_t piece, int *errp = nullptr)
	{
		std::string out;
		std::vector<char> buf(piece);
		off_t off = 0;
		for (int seq = 1;; seq = std::min(seq + 1, 127)) {
			struct iovec iov = {buf.data(), piece};
			struct uio uio = {&iov, 1, off, (int)piece, UIO_SYSSPACE, UIO_READ, td};
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = VOP_READ(vp, &uio, seq << 16, NOCRED);
			VOP_UNLOCK(vp, 0, td);
			if (errp != nullptr)
				*errp = e;
			size_t got = piece - (size_t)uio.uio_resid;
			if (e != 0 || got == 0)
				break;
			out.append(buf.data(), got);
			off += (off_t)got;
		}
		return out;
	}
	int write_at(struct vnode *vp, off_t off, const std::string &data, int ioflag,
		     struct uio *out = nullptr)
	{
		struct iovec iov = {(void *)data.data(), data.size()};
		// No thread: no process file-size limit applies.
		struct uio uio = {&iov, 1, off, (int)data.size(), UIO_SYSSPACE, UIO_WRITE, nullptr};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_WRITE(vp, &uio, ioflag, td->td_ucred);
		VOP_UNLOCK(vp, 0, td);
		if (out != nullptr)
			*out = uio;
		return e;
	}
};

std::string src_file(const std::string &rel)
{
	auto v = read_file(image_dir() + "/usrc/" + rel);
	return std::string(v.begin(), v.end());
}

TEST_F(UfsFixture, MakefsVolumesReadBack)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}), 0) << name << console;
		std::ifstream f(image_dir() + "/digests");
		std::string digest, rel;
		std::vector<std::string> files;
		while (f >> digest >> rel)
			files.push_back(rel);
		files.push_back("dind");
		for (auto &r : files) {
			struct vnode *vp = node("/" + r);
			EXPECT_NE(vp, nullptr) << name << " " << r;
			if (vp == nullptr)
				continue;
			std::string want = src_file(r);
			for (size_t piece : {1000u, 4096u, 65536u}) {
				int e = -1;
				EXPECT_TRUE(read_all(vp, piece, &e) == want) << name << " " << r << " by " << piece;
				EXPECT_EQ(e, 0);
			}
			vrele(vp);
		}
		// Directories list every name of the tree.
		struct vnode *dvp = node("/dir");
		ASSERT_NE(dvp, nullptr);
		std::vector<char> buf(4096);
		struct iovec iov = {buf.data(), buf.size()};
		struct uio uio = {&iov, 1, 0, (int)buf.size(), UIO_SYSSPACE, UIO_READ, td};
		int eof = 0;
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_READDIR(dvp, &uio, NOCRED, &eof, nullptr, nullptr), 0);
		VOP_UNLOCK(dvp, 0, td);
		vrele(dvp);
		std::set<std::string> names;
		for (size_t off = 0; off < buf.size() - (size_t)uio.uio_resid;) {
			auto *d = (struct dirent *)(buf.data() + off);
			names.insert(std::string(d->d_name, d->d_namlen));
			off += d->d_reclen;
		}
		EXPECT_EQ(names, (std::set<std::string>{".", "..", "inner.dat", "hardlink", "sub",
							 "up_link"}));
		EXPECT_TRUE(eof);
		// statfs from the superblock's totals.
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		struct statfs st{};
		EXPECT_EQ(ffs_statfs(mp, &st, td), 0);
		EXPECT_EQ(st.f_bsize, (uint64_t)fs->fs_frag_size);
		EXPECT_EQ(st.f_iosize, (uint64_t)fs->fs_block_size);
		EXPECT_EQ(st.f_blocks, (uint64_t)fs->fs_data_frags);
		EXPECT_EQ(st.f_bfree, (uint64_t)(fs->fs_totals.cnt_free_blocks * fs->fs_frags_per_block +
						 fs->fs_totals.cnt_free_frags));
		EXPECT_EQ(st.f_files, (uint64_t)fs->fs_inodes_per_cg * fs->fs_cg_count - 2);
		EXPECT_EQ(st.f_namemax, 255u);
		EXPECT_EQ(unmount(), 0);
		// A read-only mount writes nothing.
		EXPECT_TRUE(image().writes.empty()) << name;
		EXPECT_TRUE(image().bytes == original) << name;
	}
}

TEST_F(UfsFixture, RefusedMounts)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	EXPECT_EQ(mount("ufs", {{"bogus", nullptr}}), EINVAL);
	EXPECT_NE(console.find("mount option <bogus> is unknown"), std::string::npos) << console;
	// No device named: refused, not a mount of nothing.
	EXPECT_EQ(mount("ufs", {{"from", nullptr}}), ENOENT);
	EXPECT_EQ(mp, nullptr);
	// A listed option with "no" passes the filter.
	EXPECT_EQ(mount("ufs", {{"noatime", nullptr}, {"noclusterr", nullptr}}), 0) << console;
	EXPECT_EQ(unmount(), 0);
	// An unclean volume: read-only with a warning, read-write refused.
	disk_sb()->fs_clean_flag = 0;
	EXPECT_EQ(mount("ufs", {}), 0);
	EXPECT_NE(console.find("was not properly dismounted"), std::string::npos) << console;
	// A reload needs a read-only mount: here it is one.
	EXPECT_EQ(ffs_reload(mp, td), 0);
	EXPECT_EQ(unmount(), 0);
	EXPECT_EQ(mount("ufs", {}, 0), EPERM);
	EXPECT_NE(console.find("R/W mount of  denied.  Filesystem is not clean - run fsck"),
		  std::string::npos)
	    << console;
	EXPECT_EQ(mount("ufs", {}, MF_FORCE), 0) << console;
	EXPECT_EQ(ffs_reload(mp, td), EINVAL);
	EXPECT_EQ(unmount(), 0);
	// Unclean stays unclean on disk after a forced read-write mount.
	EXPECT_EQ(disk_sb()->fs_clean_flag, 0);
	image().bytes = original;
	// Listed inodes that are no snapshots: a read-write mount drops each
	// with its message, the later slots moving down; read-only keeps them.
	disk_sb()->fs_snapshot_inodes[0] = 5;
	disk_sb()->fs_snapshot_inodes[1] = 6;
	EXPECT_EQ(mount("ufs", {}), 0);
	EXPECT_EQ(VFSTOUFS(mp)->um_superblock->fs_snapshot_inodes[0], 5u);
	EXPECT_EQ(unmount(), 0);
	console.clear();
	EXPECT_EQ(mount("ufs", {}, 0), 0);
	EXPECT_NE(console.find("ffs_snapshot_mount: non-snapshot inode 5"), std::string::npos)
	    << console;
	EXPECT_NE(console.find("ffs_snapshot_mount: non-snapshot inode 6"), std::string::npos)
	    << console;
	EXPECT_EQ(VFSTOUFS(mp)->um_superblock->fs_snapshot_inodes[0], 0u);
	EXPECT_EQ(VFSTOUFS(mp)->um_superblock->fs_snapshot_inodes[1], 0u);
	EXPECT_EQ(unmount(), 0);
	EXPECT_EQ(disk_sb()->fs_snapshot_inodes[0], 0u);
	image().bytes = original;
	// Inconsistent geometry: one message, EINVAL.
	disk_sb()->fs_inodes_per_block = 3;
	EXPECT_EQ(mount("ufs", {}), EINVAL);
	EXPECT_NE(console.find("inconsistent geometry"), std::string::npos) << console;
	image().bytes = original;
	// A summary area past the volume's end is never read.
	disk_sb()->fs_summary_addr = disk_sb()->fs_total_frags;
	long reads = image().reads;
	EXPECT_EQ(mount("ufs", {}), EINVAL);
	for (size_t i = (size_t)reads; i < image().offsets.size(); i++)
		EXPECT_LT(image().offsets[i], (int64_t)image().bytes.size());
	image().bytes = original;
	// No superblock anywhere.
	for (size_t off : {0u, 8192u, 65536u, 262144u})
		if (off + 1376 <= image().bytes.size())
			sb_at(image().bytes, off)->fs_magic_number = 0;
	ASSERT_GE(image().bytes.size(), 262144u + 8192u);
	reads = image().reads;
	EXPECT_EQ(mount("ufs", {}), EINVAL);
	// The search reads every place of its list, in the list's order.
	std::vector<int64_t> searched;
	for (size_t i = (size_t)reads; i < image().offsets.size(); i++)
		if (std::find(searched.begin(), searched.end(), image().offsets[i]) == searched.end())
			searched.push_back(image().offsets[i]);
	EXPECT_EQ(searched, (std::vector<int64_t>{65536, 8192, 0, 262144}));
	// A read error during the search is the mount's error.
	image().bytes = original;
	image().fail_offset = 65536;
	EXPECT_EQ(mount("ufs", {}), EIO);
	image().fail_offset = -1;
}

// Clustering's run lengths: the entries after and before the one asked
// for whose addresses follow on one block further each, in the inode and
// in an indirect block, never past the transfer limit's blocks less one;
// a hole or a jump ends a run, and the first entry has no run back.
TEST_F(UfsFixture, BmapRunsForwardAndBackward)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		if (!load_ufs(img))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}), 0);
		struct ufs_mount *ump = VFSTOUFS(mp);
		struct ufs_superblock *fs = ump->um_superblock;
		int64_t s = ump->um_seq_inc, b0 = fs->fs_total_frags / 2 / s * s;
		// The entry pattern: a run of 3, a hole, a run of 5, a run of 3.
		int64_t off[12] = {0, 1, 2, -1, 10, 11, 12, 13, 14, 20, 21, 22};
		auto addr = [&](int i) { return off[i] < 0 ? 0 : b0 + off[i] * s; };
		struct row {
			int64_t bn;
			int maxblocks;  // the transfer limit in blocks
			int run, runb;
		} rows[] = {
		    {0, 4, 2, 0}, {2, 4, 0, 2}, {4, 4, 3, 0}, {8, 4, 0, 3},
		    {11, 4, 0, 2}, {4, 16, 4, 0}, {8, 16, 0, 4}, {6, 2, 1, 1},
		    {6, 1, 0, 0}, {6, 0, 0, 0}, {3, 4, 0, 0}, {1, 4, 1, 1}, {9, 16, 2, 0},
		};
		int saved_io = (int)mp->mnt_iosize_max;
		auto check = [&](struct vnode *vp, int64_t first) {
			for (const row &r : rows) {
				mp->mnt_iosize_max = r.maxblocks * fs->fs_block_size;
				int64_t bn = -2;
				int run = -1, runb = -1;
				EXPECT_EQ(ufs_bmaparray(vp, first + r.bn, &bn, nullptr, &run, &runb), 0);
				int64_t a = addr((int)r.bn);
				EXPECT_EQ(bn, a == 0 ? -1 : a << ump->um_ptr_to_sector_shift) << r.bn;
				EXPECT_EQ(run, r.run) << "entry " << r.bn << ", limit " << r.maxblocks;
				EXPECT_EQ(runb, r.runb) << "entry " << r.bn << ", limit " << r.maxblocks;
			}
		};
		// In the inode.
		struct vnode *vp = node("/big");
		ASSERT_NE(vp, nullptr);
		struct ufs_inode *ip = VTOI(vp);
		int64_t saved[12];
		for (int i = 0; i < 12; i++) {
			saved[i] = DIP(ip, di_direct[i]);
			DIP_SET(ip, di_direct[i], addr(i));
		}
		// The run ends with the inode's last direct entry, even when the
		// first indirect address would continue it.
		int64_t saved_ind = DIP(ip, di_indirect[0]);
		DIP_SET(ip, di_indirect[0], addr(11) + s);
		check(vp, 0);
		DIP_SET(ip, di_indirect[0], saved_ind);
		for (int i = 0; i < 12; i++)
			DIP_SET(ip, di_direct[i], saved[i]);
		vrele(vp);
		// In the single indirect block, read from the medium each time.
		vp = node("/dind");
		ASSERT_NE(vp, nullptr);
		size_t at = (size_t)DIP(VTOI(vp), di_indirect[0]) * (size_t)fs->fs_frag_size;
		size_t width = ump->um_fs_kind == UFS_KIND_1 ? 4 : 8;
		ASSERT_LE(at + 13 * width, image().bytes.size());
		std::vector<unsigned char> keep(image().bytes.begin() + (long)at,
						image().bytes.begin() + (long)(at + 13 * width));
		// Entry 12 follows the pattern's last with a hole.
		for (int i = 0; i < 13; i++) {
			int64_t v = i < 12 ? addr(i) : 0;
			memcpy(&image().bytes[at + i * width], &v, width);
		}
		check(vp, 12);
		std::copy(keep.begin(), keep.end(), image().bytes.begin() + (long)at);
		vrele(vp);
		mp->mnt_iosize_max = saved_io;
		ASSERT_EQ(unmount(), 0);
	}
}

// A block under an indirect block maps through the buffer of that
// indirect block, which stays cached: mapping its neighbours, or the same
// block again, reads nothing more from the medium.
TEST_F(UfsFixture, IndirectBlocksReadOnceWhileCached)
{
	for (const char *img : {"ufs1.img", "ufs2.img"}) {
		SCOPED_TRACE(img);
		if (!load_ufs(img))
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}), 0);
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		struct vnode *vp = node("/dind");
		ASSERT_NE(vp, nullptr);
		int64_t n = fs->fs_ptrs_per_indir;
		int64_t blocks = (int64_t)VTOI(vp)->i_size / fs->fs_block_size;
		// Under the single indirect block, then under the double one
		// (two levels) where the file reaches it, each met again.
		for (int64_t first : {(int64_t)12, 12 + n}) {
			if (first + 3 > blocks)
				continue;
			long reads = image().reads;
			int64_t bn0 = -1;
			EXPECT_EQ(ufs_bmaparray(vp, first, &bn0, nullptr, nullptr, nullptr), 0);
			EXPECT_GT(bn0, 0);
			long after_first = image().reads;
			EXPECT_GT(after_first, reads) << "the first mapping read no indirect block";
			for (int64_t bn : {first + 1, first + 2, first}) {
				int64_t b = -1;
				int run = -1;
				EXPECT_EQ(ufs_bmaparray(vp, bn, &b, nullptr, &run, nullptr), 0);
				EXPECT_GT(b, 0) << bn;
			}
			EXPECT_EQ(image().reads, after_first) << "block " << first;
		}
		vrele(vp);
		ASSERT_EQ(unmount(), 0);
		image().delayed = false;
	}
}

TEST_F(UfsFixture, InodeNumbersAndAddressesChecked)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
	uint32_t limit = (uint32_t)fs->fs_inodes_per_cg * (uint32_t)fs->fs_cg_count;
	long reads = image().reads;
	struct vnode *vp;
	EXPECT_EQ(ffs_vget(mp, limit, LK_EXCLUSIVE, &vp), EINVAL);
	EXPECT_EQ(vp, nullptr);
	EXPECT_EQ(ffs_vget(mp, 0xffffffffu, LK_EXCLUSIVE, &vp), EINVAL);
	struct ufs_fid fid = {sizeof(struct ufs_fid), 0, 0, 0};
	for (uint32_t ino : {0u, 1u, limit}) {
		fid.ufid_ino = ino;
		EXPECT_EQ(ffs_fhtovp(mp, (struct fid *)&fid, &vp), ESTALE) << ino;
	}
	EXPECT_EQ(image().reads, reads) << "the checks read the disk";
	// A handle round trip, and a stale generation.
	struct vnode *big = node("/big");
	ASSERT_NE(big, nullptr);
	struct ufs_fid h{};
	EXPECT_EQ(ffs_vptofh(big, (struct fid *)&h), 0);
	EXPECT_EQ(h.ufid_len, 12);
	EXPECT_EQ(ffs_fhtovp(mp, (struct fid *)&h, &vp), 0);
	EXPECT_EQ(vp, big);
	vput(vp);
	h.ufid_gen++;
	EXPECT_EQ(ffs_fhtovp(mp, (struct fid *)&h, &vp), ESTALE);
	// An address beyond the volume: reported once, EIO, no read of it.
	struct ufs_inode *ip = VTOI(big);
	int64_t saved = ip->i_disk_inode.din2->di_direct[3];
	ip->i_disk_inode.din2->di_direct[3] = fs->fs_total_frags;
	fake::console.clear();
	std::string want = src_file("big");
	int e = 0;
	std::string got = read_all(big, (size_t)fs->fs_block_size, &e);
	EXPECT_EQ(e, EIO);
	EXPECT_EQ(got, want.substr(0, 3 * (size_t)fs->fs_block_size));
	int64_t blk = 0;
	EXPECT_EQ(ufs_bmaparray(big, 3, &blk, nullptr, nullptr, nullptr), EIO);
	size_t first = fake::console.find("beyond the volume");
	EXPECT_NE(first, std::string::npos) << fake::console;
	EXPECT_EQ(fake::console.find("beyond the volume", first + 1), std::string::npos);
	ip->i_disk_inode.din2->di_direct[3] = saved;
	// The same in an indirect block of the double-indirect file.
	struct vnode *dind = node("/dind");
	ASSERT_NE(dind, nullptr);
	struct ufs_inode *dip = VTOI(dind);
	int64_t top = dip->i_disk_inode.din2->di_indirect[1];
	dip->i_disk_inode.din2->di_indirect[1] = fs->fs_total_frags + 100;
	EXPECT_EQ(ufs_bmaparray(dind, 12 + fs->fs_ptrs_per_indir + 3, &blk, nullptr, nullptr,
				nullptr),
		  EIO);
	dip->i_disk_inode.din2->di_indirect[1] = top;
	EXPECT_EQ(ufs_bmaparray(dind, 12 + fs->fs_ptrs_per_indir + 3, &blk, nullptr, nullptr,
				nullptr),
		  0);
	EXPECT_GT(blk, 0);
	vrele(dind);
	vrele(big);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(UfsFixture, WritesReachTheMedium)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		// Mounted read-write: dirty on disk.
		EXPECT_EQ(disk_sb()->fs_clean_flag, 0) << name;
		struct vnode *vp = node("/big");
		ASSERT_NE(vp, nullptr);
		struct ufs_superblock *fs = VFSTOUFS(mp)->um_superblock;
		std::string want = src_file("big");
		std::string patch(5000, 'Q');
		off_t off = fs->fs_block_size - 100;  // across a block edge
		EXPECT_EQ(write_at(vp, off, patch, 0), 0);
		want.replace((size_t)off, patch.size(), patch);
		EXPECT_TRUE(read_all(vp, 4096) == want);
		// Past the end, over a hole: new blocks, the hole reads as zeroes.
		off_t end = (off_t)want.size();
		off_t past = (end + fs->fs_block_size - 1) / fs->fs_block_size * fs->fs_block_size +
			     fs->fs_block_size;
		EXPECT_EQ(write_at(vp, past, "xyz", 0), 0);
		EXPECT_EQ(VTOI(vp)->i_size, (uint64_t)past + 3);
		want.resize((size_t)past, 0);
		want += "xyz";
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_FSYNC(vp, MNT_WAIT, td), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		// The superblock write at unmount fails: the mount stays, dirty.
		image().fail_write_offset = (int64_t)sb_offset(image().bytes);
		EXPECT_EQ(unmount(), EIO);
		EXPECT_NE(mp, nullptr);
		EXPECT_EQ(disk_sb()->fs_clean_flag, 0);
		image().fail_write_offset = -1;
		EXPECT_EQ(unmount(), 0);
		EXPECT_EQ(disk_sb()->fs_clean_flag, 1) << name;
		// The bytes are on the medium: a new mount reads them.
		image().writes.clear();
		ASSERT_EQ(mount("ufs", {}), 0);
		vp = node("/big");
		ASSERT_NE(vp, nullptr);
		EXPECT_TRUE(read_all(vp, 65536) == want) << name;
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
}

// A directory's hole is damage (EIO), and a size stretched far past its
// blocks costs a listing call no more than the request's length.
TEST_F(UfsFixture, DamagedDirectories)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	struct ufs_inode *ip = VTOI(dvp);
	uint64_t size = ip->i_size;
	ip->i_size = (uint64_t)1 << 40;
	std::vector<char> buf(4096);
	auto list = [&](off_t off, int *eof, size_t *got) {
		struct iovec iov = {buf.data(), buf.size()};
		struct uio uio = {&iov, 1, off, (int)buf.size(), UIO_SYSSPACE, UIO_READ, td};
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_READDIR(dvp, &uio, NOCRED, eof, nullptr, nullptr);
		VOP_UNLOCK(dvp, 0, td);
		*got = buf.size() - (size_t)uio.uio_resid;
		return std::make_pair(e, (off_t)uio.uio_offset);
	};
	int eof = 1;
	size_t got = 0;
	long reads = image().reads;
	auto [e, next] = list(0, &eof, &got);
	EXPECT_EQ(e, 0);
	EXPECT_GT(got, 0u);
	EXPECT_FALSE(eof);
	EXPECT_LE(next, (off_t)buf.size());
	EXPECT_LE(image().reads - reads, 2);
	// The next block is a hole.
	off_t hole = (off_t)VFSTOUFS(mp)->um_superblock->fs_block_size;
	EXPECT_EQ(list(hole, &eof, &got).first, EIO);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	struct vnode *vp = nullptr;
	struct componentname cn{};
	char name[] = "absent";
	cn.cn_nameiop = NAMEI_LOOKUP;
	cn.cn_thread = td;
	cn.cn_cred = td->td_ucred;
	cn.cn_nameptr = name;
	cn.cn_namelen = 6;
	EXPECT_EQ(VOP_CACHEDLOOKUP(dvp, &vp, &cn), EIO);
	VOP_UNLOCK(dvp, 0, td);
	ip->i_size = size;
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
}

// A volume whose identity another mount already has (a copy of an
// image): it gets a new file-system id, and the other mount keeps its
// references.
TEST_F(UfsFixture, SameIdentityTwice)
{
	if (!load_ufs("ufs1.img"))
		GTEST_SKIP() << "no makefs images";
	struct mount other{};
	mtx_init(&other.mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	other.mnt_ref = 1;
	other.mnt_stat.f_fsid.val[0] = disk_sb()->fs_ident[0];
	other.mnt_stat.f_fsid.val[1] = disk_sb()->fs_ident[1];
	ASSERT_NE(other.mnt_stat.f_fsid.val[0], 0);
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, &other, mnt_list);
	mtx_unlock(&mountlist_mtx);
	EXPECT_EQ(mount("ufs", {}), 0);
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, &other, mnt_list);
	mtx_unlock(&mountlist_mtx);
	EXPECT_EQ(other.mnt_ref, 1);
	ASSERT_NE(mp, nullptr);
	EXPECT_FALSE(mp->mnt_stat.f_fsid.val[0] == other.mnt_stat.f_fsid.val[0] &&
		     mp->mnt_stat.f_fsid.val[1] == other.mnt_stat.f_fsid.val[1]);
	EXPECT_EQ(unmount(), 0);
	mtx_destroy(&other.mnt_mtx);
}

// Attribute changes: refused on a read-only mount and for fixed
// attributes, applied in core and written to the medium, flags that
// stop later changes.
TEST_F(UfsFixture, SetattrAppliesAndPersists)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	auto set = [&](struct vnode *vp, auto fill) {
		struct vattr va;
		vattr_null(&va);
		fill(va);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	};
	auto get = [&](struct vnode *vp) {
		struct vattr va{};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		VOP_UNLOCK(vp, 0, td);
		return va;
	};
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_mode = 0600; }), EROFS);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_type = VREG; }), EINVAL);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_mode = 0600; }), 0);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_uid = 5; va.va_gid = 7; }), 0);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_mtime.tv_sec = 1000; va.va_mtime.tv_nsec = 5; }), 0);
	struct vattr got = get(vp);
	EXPECT_EQ(got.va_mode, 0600);
	EXPECT_EQ(got.va_uid, 5u);
	EXPECT_EQ(got.va_gid, 7u);
	EXPECT_EQ(got.va_mtime.tv_sec, 1000);
	EXPECT_EQ(got.va_size, 2048);
	// Append-only stops later changes until it is cleared.
	EXPECT_EQ(set(vp, [](auto &va) { va.va_flags = FILE_USER_APPEND; }), 0);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_mode = 0644; }), EPERM);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_flags = 0; }), 0);
	EXPECT_EQ(set(vp, [](auto &va) { va.va_flags = FILE_SYS_SNAPSHOT; }), EPERM);
	// A write's modification time is seen at once.
	EXPECT_EQ(write_at(vp, 0, "x", 0), 0);
	EXPECT_NE(get(vp).va_mtime.tv_sec, 1000);  // the clock's time, not the one set
	EXPECT_EQ(set(vp, [](auto &va) { va.va_mtime.tv_sec = 1000; va.va_mtime.tv_nsec = 5; }), 0);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	// On the medium: a new mount sees them.
	ASSERT_EQ(mount("ufs", {}), 0);
	vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	got = get(vp);
	EXPECT_EQ(got.va_mode, 0600);
	EXPECT_EQ(got.va_uid, 5u);
	EXPECT_EQ(got.va_gid, 7u);
	EXPECT_EQ(got.va_mtime.tv_sec, 1000);
	EXPECT_EQ(got.va_mtime.tv_nsec, 5);
	EXPECT_EQ(got.va_flags, 0u);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(UfsFixture, AppendOnlyAndUpdates)
{
	if (!load_ufs("ufs1.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	VTOI(vp)->i_user_flags |= FILE_USER_APPEND;
	EXPECT_EQ(write_at(vp, 10, "no", 0), EPERM);
	VTOI(vp)->i_user_flags &= ~FILE_USER_APPEND;
	// A synchronous write writes its inode before it returns.
	image().writes.clear();
	EXPECT_EQ(write_at(vp, 10, "ok", IO_SYNC), 0);
	EXPECT_GE(image().writes.size(), 2u);
	vrele(vp);
	// The superblock marks the reload refused on a writable mount.
	EXPECT_EQ(ffs_reload(mp, td), EINVAL);
	EXPECT_EQ(unmount(), 0);
}


// ---- Growing, shrinking and failing writes, read back independently -------------------

struct UfsWriteFixture : UfsFixture {
	// Unmounts, checks the image with the independent reader, mounts again.
	ufscheck::Report settle(bool remount = true)
	{
		EXPECT_EQ(unmount(), 0);
		ufscheck::Reader rd(image().bytes);
		EXPECT_TRUE(rd.ok());
		ufscheck::Report r = rd.check();
		if (remount) {
			EXPECT_EQ(mount("ufs", {}, 0), 0) << console;
		}
		return r;
	}
	int truncate(struct vnode *vp, off_t len)
	{
		struct vattr va;
		vattr_null(&va);
		va.va_size = len;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	}
	int64_t blocks(struct vnode *vp) { return DIP(VTOI(vp), di_block_count); }
	struct ufs_superblock *fs() { return VFSTOUFS(mp)->um_superblock; }
	// The model's bytes written into the file at off.
	static void put(std::string &model, off_t off, const std::string &data)
	{
		if (model.size() < (size_t)off + data.size())
			model.resize((size_t)off + data.size(), 0);
		model.replace((size_t)off, data.size(), data);
	}
};

TEST_F(UfsWriteFixture, PristineVolumesCheckClean)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
	}
}

// An explicit attribute transaction: a set that would pass the two-block
// limit fails with ENOSPC, later changes succeed in memory, and the commit
// answers the first failure and writes nothing; a clean transaction's
// commit writes its changes, and a second open is refused.
TEST_F(UfsWriteFixture, AttributeTransactionKeepsItsFirstFailure)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *vp = node("/README");
	ASSERT_NE(vp, nullptr);
	struct ucred *cred = td->td_ucred;
	const int ns = 1; // the user namespace
	auto set = [&](const char *name, const std::string &value) {
		struct iovec iov = {(void *)value.data(), value.size()};
		struct uio uio = {&iov, 1, 0, (int)value.size(), UIO_SYSSPACE, UIO_WRITE, td};
		return VOP_SETEXTATTR(vp, ns, name, &uio, cred, td);
	};
	auto size_of = [&](const char *name, size_t *size) {
		return VOP_GETEXTATTR(vp, ns, name, nullptr, size, cred, td);
	};
	int64_t limit = 2 * (int64_t)fs()->fs_block_size;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	ASSERT_EQ(VOP_OPENEXTATTR(vp, cred, td), 0);
	EXPECT_EQ(VOP_OPENEXTATTR(vp, cred, td), EBUSY);
	EXPECT_EQ(set("huge", std::string((size_t)limit, 'h')), ENOSPC);
	EXPECT_EQ(set("small", "abc"), 0);
	size_t size = 0;
	EXPECT_EQ(size_of("small", &size), 0);
	EXPECT_EQ(size, 3u);
	EXPECT_EQ(VOP_CLOSEEXTATTR(vp, 1, cred, td), ENOSPC);
	EXPECT_EQ(VTOI(vp)->i_disk_inode.din2->di_ext_size, 0) << "a failed transaction wrote";
	EXPECT_EQ(size_of("small", &size), ENOATTR);
	// Without a failure the commit writes; the record is 24 bytes: header
	// 7, name 5, name padding 4, value 3, value padding 5.
	ASSERT_EQ(VOP_OPENEXTATTR(vp, cred, td), 0);
	EXPECT_EQ(set("small", "abc"), 0);
	EXPECT_EQ(VOP_CLOSEEXTATTR(vp, 1, cred, td), 0);
	EXPECT_EQ(VTOI(vp)->i_disk_inode.din2->di_ext_size, 24);
	EXPECT_EQ(VOP_CLOSEEXTATTR(vp, 1, cred, td), EINVAL);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	ufscheck::Report r = settle();
	EXPECT_TRUE(r.problems.empty()) << describe(r);
	vp = node("/README");
	ASSERT_NE(vp, nullptr);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(size_of("small", &size), 0);
	EXPECT_EQ(size, 3u);
	// Closed without commit, a transaction's changes are dropped.
	ASSERT_EQ(VOP_OPENEXTATTR(vp, cred, td), 0);
	EXPECT_EQ(set("dropped", "xyz"), 0);
	EXPECT_EQ(VOP_DELETEEXTATTR(vp, ns, "small", cred, td), 0);
	EXPECT_EQ(VOP_CLOSEEXTATTR(vp, 0, cred, td), 0);
	EXPECT_EQ(size_of("dropped", &size), ENOATTR);
	EXPECT_EQ(size_of("small", &size), 0);
	EXPECT_EQ(VTOI(vp)->i_disk_inode.din2->di_ext_size, 24);
	// An area size no inode can have (it comes from disk) is an I/O
	// error, not an allocation of that size.
	int32_t kept = VTOI(vp)->i_disk_inode.din2->di_ext_size;
	for (int64_t bad : {limit + 8, (int64_t)-8, (int64_t)INT32_MAX}) {
		VTOI(vp)->i_disk_inode.din2->di_ext_size = (int32_t)bad;
		EXPECT_EQ(size_of("small", &size), EIO) << bad;
	}
	VTOI(vp)->i_disk_inode.din2->di_ext_size = kept;
	EXPECT_EQ(size_of("small", &size), 0);
	// An area of exactly two blocks is sound: "small" (24 bytes) and a
	// record of 16 bytes of header and name with a value of the rest.
	const size_t rest = (size_t)limit - 24 - 16;
	EXPECT_EQ(set("full", std::string(rest, 'f')), 0);
	EXPECT_EQ(VTOI(vp)->i_disk_inode.din2->di_ext_size, limit);
	EXPECT_EQ(size_of("full", &size), 0);
	EXPECT_EQ(size, rest);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
}

// The attribute calls at their limits, outside and inside a transaction:
// an empty value is found; a name of 255 bytes is taken and one of 256
// refused; a value past two blocks is ENOSPC; a set or delete that fails
// leaves no copy open behind it; inside a transaction a refused set or a
// refused permission makes the commit fail; the paddings are zeros; a
// FIFO keeps its attributes in its own area blocks.
TEST_F(UfsWriteFixture, AttributeLimitsAndFifos)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct ucred *cred = td->td_ucred;
	const int ns = 1;
	const int64_t limit = 2 * (int64_t)fs()->fs_block_size;
	struct vnode *vp = nullptr;
	auto set = [&](const std::string &name, const std::string &value, struct ucred *c) {
		struct iovec iov = {(void *)value.data(), value.size()};
		struct uio uio = {&iov, 1, 0, (int)value.size(), UIO_SYSSPACE, UIO_WRITE, td};
		return VOP_SETEXTATTR(vp, ns, name.c_str(), &uio, c, td);
	};
	auto get = [&](const std::string &name, std::string *value) {
		size_t size = 0;
		int e = VOP_GETEXTATTR(vp, ns, name.c_str(), nullptr, &size, cred, td);
		if (e != 0 || value == nullptr)
			return e;
		value->assign(size, '\0');
		struct iovec iov = {value->data(), size};
		struct uio uio = {&iov, 1, 0, (int)size, UIO_SYSSPACE, UIO_READ, td};
		return VOP_GETEXTATTR(vp, ns, name.c_str(), &uio, nullptr, cred, td);
	};
	vp = node("/README");
	ASSERT_NE(vp, nullptr);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	std::string v;
	EXPECT_EQ(set("empty", "", cred), 0);
	EXPECT_EQ(get("empty", &v), 0);
	EXPECT_EQ(v, "");
	EXPECT_EQ(set(std::string(255, 'n'), "x", cred), 0);
	EXPECT_EQ(get(std::string(255, 'n'), &v), 0);
	EXPECT_EQ(v, "x");
	EXPECT_EQ(set(std::string(256, 'n'), "x", cred), EINVAL);
	EXPECT_EQ(set("huge", std::string((size_t)limit + 1, 'h'), cred), ENOSPC);
	EXPECT_EQ(get("huge", nullptr), ENOATTR);
	// Fits alone, not beside the others: refused, and no copy stays open.
	EXPECT_EQ(set("big", std::string((size_t)limit - 16, 'b'), cred), ENOSPC);
	EXPECT_EQ(VOP_DELETEEXTATTR(vp, ns, "missing", cred, td), ENOATTR);
	ASSERT_EQ(VOP_OPENEXTATTR(vp, cred, td), 0);
	// The paddings of the records are zeros: "empty" (7 + 5 + 4, no value)
	// and the 255-byte name's (7 + 255 + 2, value 1 + 7).
	{
		const u_char *a = (const u_char *)VTOI(vp)->i_extattr_area;
		uint32_t len = VTOI(vp)->i_extattr_len;
		u_int off = 0, rl, vo, vl;
		int seen = 0;
		while (ffs_ea_record(a, len, off, &rl, &vo, &vl)) {
			for (u_int i = 7 + a[off + 6]; i < vo; i++)
				EXPECT_EQ(a[off + i], 0) << "name padding " << i;
			for (u_int i = vo + vl; i < rl; i++)
				EXPECT_EQ(a[off + i], 0) << "value padding " << i;
			off += rl;
			seen++;
		}
		EXPECT_EQ(off, len);
		EXPECT_GE(seen, 2);
	}
	// A set too large for the area inside the transaction: its commit fails.
	EXPECT_EQ(set("huge", std::string((size_t)limit + 1, 'h'), cred), ENOSPC);
	EXPECT_EQ(VOP_CLOSEEXTATTR(vp, 1, cred, td), ENOSPC);
	// So does a set refused for want of permission.
	struct ucred *other = crget();
	other->cr_uid = other->cr_ruid = other->cr_svuid = 4321;
	other->cr_ngroups = 1;
	other->cr_groups[0] = 4321;
	ASSERT_EQ(VOP_OPENEXTATTR(vp, cred, td), 0);
	EXPECT_NE(set("theirs", "t", other), 0);
	EXPECT_EQ(set("mine", "m", cred), 0);
	EXPECT_NE(VOP_CLOSEEXTATTR(vp, 1, cred, td), 0);
	crfree(other);
	EXPECT_EQ(get("mine", nullptr), ENOATTR);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	// A FIFO's attribute blocks go to the file system, not to the FIFO.
	vp = node("/fifo");
	ASSERT_NE(vp, nullptr);
	ASSERT_EQ(vp->v_type, VFIFO);
	// Past one block, so that both area blocks (-1 and -2) are read again.
	std::string piped((size_t)fs()->fs_block_size + 100, 'p');
	piped.replace(0, 19, "attribute of a fifo");
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(set("pipe", piped, cred), 0);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	ASSERT_EQ(unmount(), 0);
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	vp = node("/fifo");
	ASSERT_NE(vp, nullptr);
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(get("pipe", &v), 0);
	EXPECT_TRUE(v == piped) << v.size();
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	ufscheck::Report r = settle();
	EXPECT_TRUE(r.problems.empty()) << describe(r);
}

// The attribute records of an area as the disk may hold them: sound ones
// are walked record by record; a record shorter than its header and name,
// not a multiple of 8 bytes, with no name, a value padding past 7, or
// passing the area's end ends the walk there (what follows is not
// found). Lengths follow the padding rule: 7 + name + pad to 8, value +
// pad to 8.
TEST(UfsAttributeRecords, WalkAndDamage)
{
	// A record typed byte by byte: length, namespace, value padding, name
	// length, name, zeros to 8, value, zeros to 8.
	auto record = [](uint32_t len, int ns, int p2, const std::string &name, const std::string &value,
			 int namelen = -1) {
		std::vector<u_char> r(4);
		memcpy(r.data(), &len, 4);
		r.push_back((u_char)ns);
		r.push_back((u_char)p2);
		r.push_back((u_char)(namelen < 0 ? name.size() : (size_t)namelen));
		r.insert(r.end(), name.begin(), name.end());
		while (r.size() % 8 != 0)
			r.push_back(0);
		r.insert(r.end(), value.begin(), value.end());
		while (r.size() % 8 != 0)
			r.push_back(0);
		return r;
	};
	auto cat = [](std::vector<std::vector<u_char>> parts) {
		std::vector<u_char> all;
		for (auto &p : parts)
			all.insert(all.end(), p.begin(), p.end());
		return all;
	};
	// "ab" = "xyz": header 7, name 2 (9, padded to 16), value 3 (padded to 8): 24.
	const auto r1 = record(24, 1, 5, "ab", "xyz");
	const auto r2 = record(8, 1, 0, "c", "");              // 7 + 1 = 8, no value
	const auto r3 = record(16, 2, 5, "c", "pqr");          // another namespace
	struct Row {
		const char *what;
		std::vector<u_char> area;
		int want_ab, want_c1, want_c2;   // value lengths, -1 not found
	} rows[] = {
	    {"sound", cat({r1, r2, r3}), 3, 0, 3},
	    {"sound, the last of 8 bytes", cat({r1, r3, r2}), 3, 0, 3},
	    {"sound, a 1-byte value padded by 7", cat({r1, record(16, 1, 7, "c", "v")}), 3, 1, -1},
	    {"first too long for the area", cat({record(4096, 1, 5, "ab", "xyz"), r2}), -1, -1, -1},
	    {"second too long for the area", cat({r2, record(48, 1, 5, "ab", "xyz"), r3}), -1, 0,
	     -1},
	    {"length not a multiple of 8", cat({record(20, 1, 5, "ab", "xyz"), r2}), -1, -1, -1},
	    {"length 0", cat({record(0, 1, 5, "ab", "xyz"), r2}), -1, -1, -1},
	    {"no name", cat({record(8, 1, 0, "", "", 0), r1}), -1, -1, -1},
	    {"value padding 8", cat({r2, record(24, 1, 8, "ab", "xyz"), r3}), -1, 0, -1},
	    {"shorter than header and name", cat({r2, record(8, 1, 0, "ab", ""), r3}), -1, 0, -1},
	    {"value padding past the value", cat({r2, record(16, 1, 7, "ab", "")}), -1, 0, -1},
	    {"last passes the end", cat({r1, std::vector<u_char>(r2.begin(), r2.begin() + 6)}), 3,
	     -1, -1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<u_char> a = r.area;
		u_char *rec = nullptr, *val = nullptr;
		EXPECT_EQ(ffs_findextattr(a.data(), (u_int)a.size(), 1, "ab", &rec, &val), r.want_ab);
		if (r.want_ab >= 0) {
			EXPECT_EQ(rec, a.data());
			EXPECT_EQ(val, a.data() + 16);
			EXPECT_EQ(memcmp(val, "xyz", 3), 0);
		}
		EXPECT_EQ(ffs_findextattr(a.data(), (u_int)a.size(), 1, "c", nullptr, nullptr), r.want_c1);
		EXPECT_EQ(ffs_findextattr(a.data(), (u_int)a.size(), 2, "c", nullptr, &val), r.want_c2);
		if (r.want_c2 >= 0) {
			EXPECT_EQ(memcmp(val, "pqr", 3), 0);
		}
		EXPECT_EQ(ffs_findextattr(a.data(), (u_int)a.size(), 1, "abc", nullptr, nullptr), -1);
	}
	// The rule for the record length, from its definition: the smallest
	// paddings that make 7 + name and the value multiples of 8.
	for (u_int n = 1; n <= 255; n += 7)
		for (u_int v = 0; v <= 40; v++) {
			u_int p1 = 0, p2 = 0;
			while ((7 + n + p1) % 8 != 0)
				p1++;
			while ((v + p2) % 8 != 0)
				p2++;
			u_int g1 = 99, g2 = 99;
			EXPECT_EQ(ffs_ea_reclen(n, v, &g1, &g2), 7 + n + p1 + v + p2) << n << " " << v;
			EXPECT_EQ(g1, p1) << n << " " << v;
			EXPECT_EQ(g2, p2) << n << " " << v;
		}
	EXPECT_EQ(ffs_ea_reclen(1, 3, nullptr, nullptr), 16u);   // 7 + 1, 3 + 5
}

// A file grows from one fragment to a whole block, through a hole into
// the indirect and double-indirect trees, and is cut back row by row;
// after each step the image checks clean and reads back as the model.
TEST_F(UfsWriteFixture, GrowAndTruncate)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size, fsize = fs()->fs_frag_size;
		int64_t nindir = fs()->fs_ptrs_per_indir, per = fsize / 512;
		int64_t free_before = fs()->fs_totals.cnt_free_blocks * fs()->fs_frags_per_block +
				      fs()->fs_totals.cnt_free_frags;
		std::string model;
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		// One byte: one fragment.
		EXPECT_EQ(write_at(vp, 0, "a", 0), 0);
		put(model, 0, "a");
		EXPECT_EQ(blocks(vp), per);
		// Fragment by fragment, in place while the next ones are free.
		std::string frag_data((size_t)fsize, 'f');
		EXPECT_EQ(write_at(vp, 1, frag_data, 0), 0);
		put(model, 1, frag_data);
		EXPECT_EQ(blocks(vp), 2 * per);
		// A write past block 0 first makes it a whole block.
		off_t at = 2 * bsize + 100;
		EXPECT_EQ(write_at(vp, at, "b", 0), 0);
		put(model, at, "b");
		EXPECT_EQ(blocks(vp), (bsize + fsize) / 512);
		// Single and double indirect, sparse.
		off_t single = (12 + 3) * bsize + 7, dbl = (12 + nindir + 2) * bsize + 11;
		EXPECT_EQ(write_at(vp, single, "single", 0), 0);
		put(model, single, "single");
		EXPECT_EQ(write_at(vp, dbl, "double", 0), 0);
		put(model, dbl, "double");
		// Block 2 became whole; an indirect and a data block; the double
		// tree's two indirect blocks and its data block.
		EXPECT_EQ(blocks(vp), 7 * bsize / 512);
		vrele(vp);
		ufscheck::Report r = settle();
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		EXPECT_TRUE(read_all(vp, 65536) == model) << name;
		// The truncation rows: inside the double tree, to its start, into
		// the single tree, to 12 blocks, inside a block, to a fragment, to 0.
		for (off_t len : {(off_t)(12 + nindir + 1) * bsize + 5, (off_t)(12 + nindir) * bsize,
				  single + 2, (off_t)12 * bsize, at + 1, (off_t)fsize - 100, (off_t)0}) {
			EXPECT_EQ(truncate(vp, len), 0) << name << " " << len;
			model.resize((size_t)len);
			EXPECT_EQ(VTOI(vp)->i_size, (uint64_t)len);
			vrele(vp);
			r = settle();
			EXPECT_TRUE(r.problems.empty() && r.leaked == 0)
				<< name << " at " << len << "\n" << describe(r);
			vp = node("/empty");
			ASSERT_NE(vp, nullptr);
			EXPECT_TRUE(read_all(vp, 65536) == model) << name << " at " << len;
		}
		EXPECT_EQ(blocks(vp), 0);
		// Growing by truncation: a hole, the last byte allocated.
		EXPECT_EQ(truncate(vp, 3 * bsize + 1), 0);
		EXPECT_EQ(blocks(vp), per);
		EXPECT_EQ(truncate(vp, 0), 0);
		vrele(vp);
		r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		EXPECT_EQ(r.free_blocks * (bsize / fsize) + r.free_frags, free_before) << name;
	}
}

// The cut's refusals and its flags: a negative length and one past the
// largest file are refused with nothing changed; attribute-area-only
// flags leave the data alone; no flags at all mean the data.
TEST_F(UfsWriteFixture, TruncationRefusalsAndFlags)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		ASSERT_EQ(write_at(vp, 0, std::string(3000, 'r'), 0), 0);
		int64_t count = blocks(vp);
		int64_t max = (int64_t)fs()->fs_max_file_size;
		struct {
			int64_t length;
			int flags;
			int err;
			uint64_t size;  // after the call
		} rows[] = {
		    {-1, IO_NORMAL_DATA, EINVAL, 3000},
		    {INT64_MIN, 0, EINVAL, 3000},
		    {max + 1, IO_NORMAL_DATA, EFBIG, 3000},
		    {max + 1, 0, EFBIG, 3000},
		    {100, IO_EXT, 0, 3000},
		    {3000, IO_NORMAL_DATA, 0, 3000},
		    {100, 0, 0, 100},
		};
		for (auto &row : rows) {
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			int e = ffs_truncate(vp, row.length, row.flags, td->td_ucred, td);
			VOP_UNLOCK(vp, 0, td);
			EXPECT_EQ(e, row.err) << name << " " << row.length << " flags " << row.flags;
			EXPECT_EQ(VTOI(vp)->i_size, row.size) << name << " " << row.length;
			if (row.size == 3000)
				EXPECT_EQ(blocks(vp), count) << name << " " << row.length;
		}
		// Through the attribute call as a user's ftruncate comes.
		EXPECT_EQ(truncate(vp, (off_t)max + 1), EFBIG) << name;
		EXPECT_EQ(VTOI(vp)->i_size, 100u) << name;
		std::string model(100, 'r');
		EXPECT_TRUE(read_all(vp, 65536) == model) << name;
		vrele(vp);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
	}
}

// A cut file grown back reads zeros from the cut on, through the page
// cache and from the volume: inside a fragment run, inside a whole block
// that becomes a run, and inside a double-indirect child whose later
// blocks go; the image checks clean after each step.
TEST_F(UfsWriteFixture, GrowBackAfterCutReadsZeros)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size, nindir = fs()->fs_ptrs_per_indir;
		off_t dbl = (12 + nindir) * bsize;
		struct {
			const char *what;
			std::vector<std::pair<off_t, size_t>> data;  // where and how much 'x'
			off_t cut;
			bool by_write;  // grown back by a write at the old end, else a truncation
		} rows[] = {
		    {"fragment run", {{0, 5000}}, 100, false},
		    {"whole block", {{0, (size_t)(2 * bsize + 3000)}}, bsize + 100, true},
		    {"double child", {{dbl, 10}, {dbl + 2 * bsize + 11, 6}}, dbl + bsize + 5, false},
		};
		for (auto &row : rows) {
			std::string what = std::string(name) + " " + row.what;
			struct vnode *vp = node("/empty");
			ASSERT_NE(vp, nullptr);
			ASSERT_EQ(truncate(vp, 0), 0);
			std::string model;
			for (auto &d : row.data) {
				std::string x(d.second, 'x');
				ASSERT_EQ(write_at(vp, d.first, x, 0), 0) << what;
				put(model, d.first, x);
			}
			off_t end = (off_t)model.size();
			vrele(vp);
			ufscheck::Report r = settle();
			EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << what << "\n" << describe(r);
			vp = node("/empty");
			ASSERT_NE(vp, nullptr);
			// The kept block is written no further than its new run: the
			// fragments past it are free once the cut returns.
			int64_t lbn = row.cut / bsize, fsize = fs()->fs_frag_size;
			int64_t at = lbn < 12 ? (int64_t)DIP(VTOI(vp), di_direct[lbn]) * fsize : -1;
			int64_t run = (row.cut % bsize + fsize - 1) / fsize * fsize;
			image().writes.clear();
			EXPECT_EQ(truncate(vp, row.cut), 0) << what;
			for (auto &w : image().writes)
				EXPECT_FALSE(w.first >= at && w.first < at + bsize && w.first + w.second > at + run)
				    << what << ": a write of " << w.second << " at " << w.first;
			model.resize((size_t)row.cut);
			EXPECT_TRUE(read_all(vp, 65536) == model) << what;
			// Straight from the cache, then after the volume is read again.
			for (int pass = 0; pass < 2; pass++) {
				if (pass == 1) {
					vrele(vp);
					r = settle();
					EXPECT_TRUE(r.problems.empty() && r.leaked == 0)
					    << what << " cut\n" << describe(r);
					vp = node("/empty");
					ASSERT_NE(vp, nullptr);
					model.resize((size_t)row.cut);
					EXPECT_EQ(truncate(vp, row.cut), 0) << what;
				}
				if (row.by_write) {
					EXPECT_EQ(write_at(vp, end - 1, "e", 0), 0) << what;
					put(model, end - 1, "e");
				} else {
					EXPECT_EQ(truncate(vp, end), 0) << what;
				}
				model.resize((size_t)end);
				EXPECT_TRUE(read_all(vp, 65536) == model) << what << " pass " << pass;
			}
			vrele(vp);
			r = settle();
			EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << what << " grown\n" << describe(r);
			vp = node("/empty");
			ASSERT_NE(vp, nullptr);
			EXPECT_TRUE(read_all(vp, 65536) == model) << what << " from the volume";
			vrele(vp);
		}
		EXPECT_EQ(unmount(), 0);
	}
}

// An indirect block that cannot be read does not stop a cut: the inode
// reaches the volume in its new shape, the rest of the tree is freed, the
// read's error is the answer, and only what the unread block names is
// leaked.
TEST_F(UfsWriteFixture, CutPastAnUnreadableIndirectBlock)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size, fsize = fs()->fs_frag_size;
		int64_t nindir = fs()->fs_ptrs_per_indir, frag = bsize / fsize;
		int64_t free_before = fs()->fs_totals.cnt_free_blocks * frag + fs()->fs_totals.cnt_free_frags;
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		std::string model;
		for (off_t at : {(off_t)0, (off_t)(12 + 3) * bsize, (off_t)(12 + nindir + 2) * bsize}) {
			ASSERT_EQ(write_at(vp, at, "data", 0), 0);
			put(model, at, "data");
		}
		vrele(vp);
		ufscheck::Report r = settle();
		ASSERT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		// The double tree's child, read from the volume as it stands.
		int64_t root = (int64_t)DIP(VTOI(vp), di_indirect[1]);
		ASSERT_NE(root, 0);
		int64_t child = 0;
		memcpy(&child, &image().bytes[(size_t)(root * fsize)], I_IS_UFS1(VTOI(vp)) ? 4 : 8);
		ASSERT_NE(child, 0);
		image().fail_offset = child * fsize;
		EXPECT_EQ(truncate(vp, 12 * bsize), EIO) << name;
		image().fail_offset = -1;
		EXPECT_EQ(VTOI(vp)->i_size, (uint64_t)(12 * bsize)) << name;
		model.resize((size_t)(12 * bsize));
		EXPECT_TRUE(read_all(vp, 65536) == model) << name;
		std::string ino = std::to_string(VTOI(vp)->i_inum);
		vrele(vp);
		r = settle(false);
		// The child itself is freed; the data block below it is named by
		// nothing and still in the inode's count: leaked, no pointer to a
		// freed block. The file keeps block 0.
		std::vector<std::string> want = {"inode " + ino + " counts " +
						 std::to_string(2 * bsize / 512) + " blocks, its tree " +
						 std::to_string(bsize / 512)};
		EXPECT_EQ(r.problems, want) << name << "\n" << describe(r);
		EXPECT_EQ(r.leaked, frag) << name;
		EXPECT_EQ(r.free_blocks * frag + r.free_frags, free_before - 2 * frag) << name;
	}
}

// A full volume: the write that finds no space fails with ENOSPC having
// taken back what it allocated, the volume checks clean, and freeing the
// file gives every fragment back.
// The file revision starts from the clock when the inode is loaded and
// steps with each modification.
TEST_F(UfsWriteFixture, FileRevisionStartsFromTheClock)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *vp = node("/empty");
	ASSERT_NE(vp, nullptr);
	auto rev = [&]() {
		struct vattr va;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
		VOP_UNLOCK(vp, 0, td);
		return va.va_filerev;
	};
	uint64_t r0 = rev();
	EXPECT_NE(r0, 0u);
	EXPECT_EQ(write_at(vp, 0, "revision", 0), 0);
	EXPECT_EQ(rev(), r0 + 1);
	EXPECT_EQ(rev(), r0 + 1);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

// An inode whose size ends in a hole where its last fragment run would
// be (a damaged one: the system never leaves that): a write further out
// leaves the hole a hole instead of stopping at the missing run.
TEST_F(UfsWriteFixture, LastRunMissingIsAHole)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		struct ufs_inode *ip = VTOI(vp);
		ASSERT_EQ(DIP(ip, di_direct[0]), 0);
		ip->i_size = 100;
		DIP_SET(ip, di_byte_size, 100);
		int64_t bsize = fs()->fs_block_size;
		EXPECT_EQ(write_at(vp, 2 * bsize, "past the hole", 0), 0) << name;
		EXPECT_EQ(DIP(ip, di_direct[0]), 0) << name;
		EXPECT_NE(DIP(ip, di_direct[2]), 0) << name;
		EXPECT_EQ(ip->i_size, (uint64_t)(2 * bsize + 13));
		vrele(vp);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
	}
}

TEST_F(UfsWriteFixture, FullVolume)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size, fpb = fs()->fs_frags_per_block;
		int64_t free_before = fs()->fs_totals.cnt_free_blocks * fpb + fs()->fs_totals.cnt_free_frags;
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		std::string chunk((size_t)bsize, 'z');
		int e = 0;
		off_t off = 0;
		for (int i = 0; i < 4096 && e == 0; i++, off += bsize)
			e = write_at(vp, off, chunk, 0);
		EXPECT_EQ(e, ENOSPC) << name;
		uint64_t size = VTOI(vp)->i_size;
		int64_t count = blocks(vp);
		// Far out, the chain of indirect blocks cannot be made either.
		off_t far = (12 + fs()->fs_ptrs_per_indir + 5) * bsize;
		EXPECT_EQ(write_at(vp, far, "x", 0), ENOSPC);
		EXPECT_EQ(VTOI(vp)->i_size, size);
		EXPECT_EQ(blocks(vp), count);
		vrele(vp);
		ufscheck::Report r = settle();
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(truncate(vp, 0), 0);
		vrele(vp);
		r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		EXPECT_EQ(r.free_blocks * fpb + r.free_frags, free_before) << name;
	}
}

// ENOSPC with exactly n blocks left, and EIO at each read and write of
// the indirect path: the call fails, and what it allocated is taken back
// (the block count and the maps as before; no pointer to a freed block).
// "filesystem full" is limited to one report a second for each of the
// two allocators: a new block refused and a fragment run that cannot grow,
// in the same second, are both reported.
TEST_F(UfsWriteFixture, FullReportsLimitedPerAllocator)
{
	if (!load_ufs("ufs1.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	int64_t bsize = fs()->fs_block_size, fsize = fs()->fs_frag_size;
	// Past every window an earlier case may have opened; the clock then
	// stands still.
	ticks += 10 * hz;
	auto reports = [] {
		size_t n = 0;
		for (size_t at = 0; (at = fake::console.find("filesystem full", at)) != std::string::npos;
		     at++)
			n++;
		return n;
	};
	fake::console.clear();
	struct vnode *vp = node("/empty");
	ASSERT_NE(vp, nullptr);
	std::string chunk((size_t)bsize, 'z');
	int e = 0;
	for (off_t off = 0; e == 0 && off < 4096 * bsize; off += bsize)
		e = write_at(vp, off, chunk, 0);
	vrele(vp);
	ASSERT_EQ(e, ENOSPC);
	EXPECT_EQ(reports(), 1u) << fake::console;
	// No whole block is left, fragments are: a small file still gets one.
	vp = node("/README");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(truncate(vp, 0), 0);
	EXPECT_EQ(fs()->fs_totals.cnt_free_blocks, 0);
	EXPECT_EQ(write_at(vp, 0, "r", 0), 0);
	vrele(vp);
	// Whole blocks only from now on (time mode): a small file grows in
	// place while its block has free fragments after it, then not at all.
	fs()->fs_optim_mode = 0;
	bool refused = false;
	for (const char *name : {"/0.TXT", "/README", "/MixedCase.Txt", "/dir/sub/leaf"}) {
		vp = node(name);
		ASSERT_NE(vp, nullptr) << name;
		for (off_t off = fsize; !refused && off < bsize; off += fsize) {
			e = write_at(vp, off, "g", 0);
			refused = e == ENOSPC;
			ASSERT_TRUE(e == 0 || refused) << name << " " << e;
		}
		vrele(vp);
		if (refused)
			break;
	}
	ASSERT_TRUE(refused) << "no fragment run met a used fragment";
	EXPECT_EQ(reports(), 2u) << fake::console;
}

// The reserved free space is the superuser's: past it a user's new block
// and a user's growing fragment run are refused, root's are not.
TEST_F(UfsWriteFixture, ReserveKeptForTheSuperuser)
{
	if (!load_ufs("ufs1.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	int64_t bsize = fs()->fs_block_size, fsize = fs()->fs_frag_size;
	int saved_pct = fs()->fs_min_free_pct;
	fs()->fs_min_free_pct = 99; // every free fragment is in the reserve
	std::string block((size_t)bsize, 'u');
	struct ucred *root = td->td_ucred;
	struct ucred *user = crdup(root);
	user->cr_uid = user->cr_ruid = 1000;
	for (struct ucred *cred : {user, root}) {
		bool as_root = cred == root;
		td->td_ucred = cred;
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(write_at(vp, as_root ? bsize : 0, block, 0), as_root ? 0 : ENOSPC);
		vrele(vp);
		vp = node("/README");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(write_at(vp, fsize, "grow", 0), as_root ? 0 : ENOSPC);
		vrele(vp);
	}
	td->td_ucred = root;
	crfree(user);
	fs()->fs_min_free_pct = saved_pct;
	ufscheck::Report r = settle(false);
	EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << describe(r);
}

// A fragment run that must move switches the allocator's preference:
// space to time once the free fragments fall to half the reserve (never
// with a reserve of 5 % or less), time to space once they reach the
// reserve less 2 %.
TEST_F(UfsWriteFixture, MovedFragmentsSwitchTheOptimization)
{
	const struct {
		int mode, pct;
		int want;
		const char *message;
	} rows[] = {
	    {1, 99, 0, "optimization changed from SPACE to TIME"},
	    {1, 5, 1, nullptr},
	    {0, 2, 1, "optimization changed from TIME to SPACE"},
	    {0, 99, 0, nullptr},
	};
	int saved_level = configured_log_level;
	configured_log_level = 7;
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "mode " << r.mode << " pct " << r.pct);
		if (!load_ufs("ufs1.img"))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t fsize = fs()->fs_frag_size, bsize = fs()->fs_block_size;
		int saved_pct = fs()->fs_min_free_pct;
		fs()->fs_optim_mode = r.mode;
		fs()->fs_min_free_pct = r.pct;
		fake::console.clear();
		// Small files packed side by side: one of them cannot grow in place.
		bool moved = false;
		for (const char *name : {"/0.TXT", "/README", "/MixedCase.Txt", "/dir/sub/leaf"}) {
			struct vnode *vp = node(name);
			ASSERT_NE(vp, nullptr) << name;
			int64_t first = DIP(VTOI(vp), di_direct[0]);
			for (off_t off = fsize; !moved && off < bsize; off += fsize) {
				ASSERT_EQ(write_at(vp, off, "m", 0), 0) << name;
				moved = DIP(VTOI(vp), di_direct[0]) != first;
			}
			vrele(vp);
			if (moved)
				break;
		}
		ASSERT_TRUE(moved);
		EXPECT_EQ(fs()->fs_optim_mode, r.want);
		if (r.message != nullptr)
			EXPECT_NE(fake::console.find(r.message), std::string::npos) << fake::console;
		else
			EXPECT_EQ(fake::console.find("optimization changed"), std::string::npos)
			    << fake::console;
		fs()->fs_min_free_pct = saved_pct;
		EXPECT_EQ(unmount(), 0);
	}
	configured_log_level = saved_level;
}

// A synchronous write leaves the indirect block that now names its data
// block on the medium when it returns; a plain write leaves it delayed.
// On both formats, for a block below a first-level indirect block.
TEST_F(UfsWriteFixture, SynchronousWriteStoresTheChangedIndirectBlock)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		image().delayed = true;
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		int64_t bsize = fs()->fs_block_size;
		ASSERT_EQ(write_at(vp, 12 * bsize, "a", 0), 0);
		int64_t ind = DIP(VTOI(vp), di_indirect[0]);
		ASSERT_NE(ind, 0) << name;
		int64_t at = ind * fs()->fs_frag_size;
		const struct {
			int ioflag;
			bool stored;
		} rows[] = {{0, false}, {IO_SYNC, true}, {0, false}};
		int64_t lbn = 13;
		for (const auto &r : rows) {
			image().writes.clear();
			ASSERT_EQ(write_at(vp, lbn++ * bsize, "b", r.ioflag), 0);
			bool stored = false;
			for (auto &w : image().writes)
				if (w.first <= at && at < w.first + w.second)
					stored = true;
			EXPECT_EQ(stored, r.stored) << name << " ioflag " << r.ioflag;
		}
		vrele(vp);
		ufscheck::Report rep = settle(false);
		EXPECT_TRUE(rep.problems.empty() && rep.leaked == 0) << name << "\n" << describe(rep);
	}
}

// A partial write into a block that must be read first fails with the
// read's error and leaves the block usable: the same write then succeeds
// and changes only its byte. A whole block and a fragment-sized last block.
TEST_F(UfsWriteFixture, ReadErrorOfAPartlyWrittenBlockIsReturned)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	for (const char *path : {"/big", "/two_k"}) {
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node(path);
		ASSERT_NE(vp, nullptr);
		std::string before = read_all(vp, 4096);
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		vp = node(path);
		ASSERT_NE(vp, nullptr);
		image().fail_offset = DIP(VTOI(vp), di_direct[0]) * fs()->fs_frag_size;
		EXPECT_EQ(write_at(vp, 5, "Z", 0), EIO) << path;
		image().fail_offset = -1;
		EXPECT_EQ(write_at(vp, 5, "Z", 0), 0) << path;
		std::string after = read_all(vp, 4096);
		vrele(vp);
		ASSERT_EQ(after.size(), before.size()) << path;
		before[5] = 'Z';
		EXPECT_TRUE(after == before) << path;
		ufscheck::Report rep = settle(false);
		EXPECT_TRUE(rep.problems.empty() && rep.leaked == 0) << path << "\n" << describe(rep);
	}
}

// A write into a hole of a direct block below the file's end takes a
// whole block, the last block of a file that ends on a block boundary
// too; a write past the end takes only the fragments it needs.
TEST_F(UfsWriteFixture, HolesBelowTheEndTakeWholeBlocks)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		int64_t bsize = fs()->fs_block_size, fsize = fs()->fs_frag_size;
		// Two blocks of holes: growing backs the last byte, the cut back
		// to a block boundary frees it again.
		ASSERT_EQ(truncate(vp, 3 * bsize), 0);
		ASSERT_EQ(truncate(vp, 2 * bsize), 0);
		ASSERT_EQ(blocks(vp), 0) << name;
		const struct {
			off_t at;
			int64_t grows;   // bytes of disk the write adds
		} rows[] = {
		    {0, bsize},              // a hole inside the file
		    {bsize + 1, bsize},      // the last block, ending on the boundary
		    {2 * bsize + 10, fsize}, // past the end: one fragment
		};
		for (const auto &r : rows) {
			int64_t was = blocks(vp);
			ASSERT_EQ(write_at(vp, r.at, "h", 0), 0) << name << " at " << r.at;
			EXPECT_EQ(blocks(vp) - was, r.grows / 512) << name << " at " << r.at;
		}
		vrele(vp);
		ufscheck::Report rep = settle(false);
		EXPECT_TRUE(rep.problems.empty() && rep.leaked == 0) << name << "\n" << describe(rep);
	}
}

// The unwinding clears the pointer this call wrote, wherever it is: the
// inode's slot of a new first-level indirect block, and index 0 of a
// double indirect block that was already there. With room for the new
// indirect block only, the data block fails with ENOSPC; the volume then
// checks clean with the file's block count and the free counts as before.
TEST_F(UfsWriteFixture, IndirectUnwindClearsThePointerItWrote)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	std::vector<unsigned char> pristine = image().bytes;
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	int64_t bsize = fs()->fs_block_size, ptrs = fs()->fs_ptrs_per_indir;
	EXPECT_EQ(unmount(), 0);
	const struct {
		const char *what;
		off_t prep;   // a block written before (-1: none)
		off_t far;    // the write that fails
	} rows[] = {
	    {"single indirect", -1, 12 * bsize + 3},
	    {"child 0 of a double indirect", (12 + ptrs + ptrs) * bsize, (12 + ptrs) * bsize + 3},
	};
	std::string chunk((size_t)bsize, 'y');
	for (const auto &row : rows) {
		image().bytes = pristine;
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		if (row.prep >= 0)
			ASSERT_EQ(write_at(vp, row.prep, "p", 0), 0) << row.what;
		// Fill the volume up to one free block, in whole blocks.
		struct vnode *fill = node("/big");
		ASSERT_NE(fill, nullptr);
		for (off_t o = 0; fs()->fs_totals.cnt_free_blocks > 1; o += bsize)
			ASSERT_EQ(write_at(fill, o, chunk, 0), 0) << row.what;
		vrele(fill);
		ASSERT_EQ(fs()->fs_totals.cnt_free_blocks, 1) << row.what;
		int64_t count = blocks(vp);
		uint64_t size = VTOI(vp)->i_size;
		int64_t nf = fs()->fs_totals.cnt_free_frags;
		EXPECT_EQ(write_at(vp, row.far, "x", 0), ENOSPC) << row.what;
		EXPECT_EQ(blocks(vp), count) << row.what;
		EXPECT_EQ(VTOI(vp)->i_size, size) << row.what;
		EXPECT_EQ(fs()->fs_totals.cnt_free_blocks, 1) << row.what;
		EXPECT_EQ(fs()->fs_totals.cnt_free_frags, nf) << row.what;
		vrele(vp);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << row.what << "\n" << describe(r);
	}
}

// The block allocator's refusals, asked directly as the mount's balloc
// operation: no attribute area on UFS1, no attribute block past the
// second on UFS2, no negative block on either; nothing is allocated.
TEST_F(UfsWriteFixture, BallocRefusesAreasAndBlocksOutsideTheFile)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size;
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		bool ufs1 = I_IS_UFS1(VTOI(vp));
		const struct {
			int64_t offset;
			int flags;
			int ufs1_want, ufs2_want;
		} rows[] = {
		    {0, IO_EXT, EOPNOTSUPP, -1},
		    {2 * bsize, IO_EXT, EOPNOTSUPP, EFBIG},
		    {-bsize, 0, EFBIG, EFBIG},
		    {-bsize, IO_EXT, EOPNOTSUPP, EFBIG},
		};
		int64_t nb = fs()->fs_totals.cnt_free_blocks, nf = fs()->fs_totals.cnt_free_frags;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		for (const auto &r : rows) {
			int want = ufs1 ? r.ufs1_want : r.ufs2_want;
			if (want < 0)
				continue;
			struct buf *bp = (struct buf *)1;
			int e = ufs1 ? ffs_balloc_ufs1(vp, r.offset, 1, td->td_ucred, r.flags, &bp)
				     : ffs_balloc_ufs2(vp, r.offset, 1, td->td_ucred, r.flags, &bp);
			EXPECT_EQ(e, want) << name << " offset " << r.offset << " flags " << r.flags;
			EXPECT_EQ(bp, nullptr) << name << " offset " << r.offset;
		}
		VOP_UNLOCK(vp, 0, td);
		EXPECT_EQ(blocks(vp), 0) << name;
		EXPECT_EQ(fs()->fs_totals.cnt_free_blocks, nb) << name;
		EXPECT_EQ(fs()->fs_totals.cnt_free_frags, nf) << name;
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
}

TEST_F(UfsWriteFixture, IndirectPathFailuresUnwind)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	std::vector<unsigned char> pristine = image().bytes;
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	int64_t bsize = fs()->fs_block_size;
	off_t far = (12 + fs()->fs_ptrs_per_indir + 5) * bsize + 3;
	int64_t meta_end = (int64_t)fs()->fs_frag_size * (fs()->fs_cg_inode_frag);
	int64_t cg_at = (int64_t)fs()->fs_frag_size * fs()->fs_cg_header_frag;
	// A dry run: the offsets the write reads and writes.
	// The file's last fragments become a whole block first (a step of its
	// own, kept); then the chain of the far block is the write's.
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	EXPECT_EQ(write_at(vp, bsize - 1, "w", 0), 0);
	image().writes.clear();
	image().offsets.clear();
	EXPECT_EQ(write_at(vp, far, "x", 0), 0);
	std::vector<std::pair<int64_t, long>> writes = image().writes;
	std::vector<int64_t> reads = image().offsets;
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
	auto run = [&](const std::string &what, auto arm) -> int {
		image().bytes = pristine;
		if (mount("ufs", {}, 0) != 0 || (vp = node("/two_k")) == nullptr) {
			ADD_FAILURE() << what << ": no mount";
			return -1;
		}
		EXPECT_EQ(write_at(vp, bsize - 1, "w", 0), 0);
		int64_t count = blocks(vp);
		int64_t nb = fs()->fs_totals.cnt_free_blocks, nf = fs()->fs_totals.cnt_free_frags;
		arm();
		int e = write_at(vp, far, "x", 0);
		image().fail_offset = image().fail_write_offset = -1;
		if (e != 0) {
			EXPECT_EQ(blocks(vp), count) << what;
			EXPECT_EQ(fs()->fs_totals.cnt_free_blocks, nb) << what;
			EXPECT_EQ(fs()->fs_totals.cnt_free_frags, nf) << what;
			EXPECT_EQ(VTOI(vp)->i_size, (uint64_t)bsize) << what;
		}
		vrele(vp);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << what << "\n" << describe(r);
		return e;
	};
	std::set<int64_t> seen;
	int failed = 0;
	for (auto &w : writes) {
		// Group headers and the superblock are written by the harness at
		// once in place of a delayed write; a lost one is not the unwind's.
		if (w.first < meta_end || w.first == cg_at || !seen.insert(w.first).second)
			continue;
		failed += run("write at " + std::to_string(w.first),
			      [&] { image().fail_write_offset = w.first; }) != 0;
	}
	for (int64_t off : reads) {
		if (off < meta_end || !seen.insert(-1 - off).second)
			continue;
		failed += run("read at " + std::to_string(off), [&] { image().fail_offset = off; }) != 0;
	}
	// The new top and child indirect blocks: their writes and read-backs.
	EXPECT_GE(failed, 4);
	// No space for the chain's first, second or third block.
	for (int left = 0; left < 3; left++) {
		image().bytes = pristine;
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *fill = node("/two_k");
		ASSERT_NE(fill, nullptr);
		EXPECT_EQ(write_at(fill, bsize - 1, "w", 0), 0);
		vrele(fill);
		fill = node("/empty");
		ASSERT_NE(fill, nullptr);
		std::string chunk((size_t)bsize, 'y');
		for (off_t o = 0; fs()->fs_totals.cnt_free_blocks > left; o += bsize)
			ASSERT_EQ(write_at(fill, o, chunk, 0), 0);
		vrele(fill);
		EXPECT_EQ(unmount(), 0);
		std::vector<unsigned char> keep = image().bytes;
		std::swap(pristine, keep);
		EXPECT_EQ(run("space for " + std::to_string(left), [] {}), ENOSPC);
		std::swap(pristine, keep);
	}
}


// ---- Directory entries ----------------------------------------------------------------

struct UfsDirFixture : UfsWriteFixture {
	std::string nm;
	struct componentname cn{};
	// A last-component lookup of name in dvp with the operation and flags.
	int dirlookup(struct vnode *dvp, const std::string &name, u_long op, struct vnode **vpp,
		      u_long flags = 0)
	{
		nm = name;
		cn = {};
		cn.cn_nameiop = op;
		cn.cn_flags = LASTCOMPONENT | flags;
		cn.cn_thread = td;
		cn.cn_cred = td->td_ucred;
		cn.cn_lkflags = LK_EXCLUSIVE;
		cn.cn_nameptr = nm.data();
		cn.cn_namelen = (long)nm.size();
		*vpp = nullptr;
		return VOP_CACHEDLOOKUP(dvp, vpp, &cn);
	}
	// Enters name for target's inode; the lookup's result or direnter's.
	int enter(struct vnode *dvp, const std::string &name, struct vnode *target)
	{
		struct vnode *vp;
		int e = dirlookup(dvp, name, NAMEI_CREATE, &vp);
		if (e == 0) {
			if (vp == dvp)
				vrele(vp);
			else
				vput(vp);
			return EEXIST;
		}
		if (e != ERR_JUST_RETURN)
			return e;
		EXPECT_TRUE(cn.cn_flags & KEEPNAME);
		struct ufs_dir_entry de{};
		ufs_makedirentry(VTOI(target), &cn, &de);
		return ufs_direnter(dvp, nullptr, &de, &cn, nullptr);
	}
	int remove(struct vnode *dvp, const std::string &name, u_long flags = 0)
	{
		struct vnode *vp;
		int e = dirlookup(dvp, name, NAMEI_DELETE, &vp, flags);
		if (e != 0)
			return e;
		if (vp == dvp)
			vrele(vp);
		else
			vput(vp);
		return ufs_dirremove(dvp, nullptr, (int)cn.cn_flags, 0);
	}
	uint32_t find(struct vnode *dvp, const std::string &name)
	{
		struct vnode *vp;
		if (dirlookup(dvp, name, NAMEI_LOOKUP, &vp) != 0)
			return 0;
		uint32_t ino = VTOI(vp)->i_inum;
		if (vp == dvp)
			vrele(vp);
		else
			vput(vp);
		return ino;
	}
	// Every chunk of the directory walks to exactly 512 with sound entries.
	void chunks_sound(struct vnode *dvp)
	{
		struct ufs_inode *dp = VTOI(dvp);
		for (int64_t off = 0; off < (int64_t)dp->i_size; off += DIRBLKSIZ) {
			struct buf *bp;
			char *base;
			ASSERT_EQ(dp->i_mount_rec->um_blkatoff(dvp, off, &base, &bp), 0);
			int64_t at = 0;
			while (at < DIRBLKSIZ) {
				auto *ep = (struct ufs_dir_entry *)(base + at);
				ASSERT_EQ(ufs_dirbadentry(dvp, ep, (int)(off + at)), 0) << off + at;
				at += ep->dent_reclen;
			}
			EXPECT_EQ(at, DIRBLKSIZ);
			brelse(bp);
		}
	}
};

TEST_F(UfsDirFixture, EnterRemoveCompactAndWhiteouts)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *dvp = node("/dir"), *tvp = node("/two_k");
		ASSERT_NE(dvp, nullptr);
		ASSERT_NE(tvp, nullptr);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		uint32_t ino = VTOI(tvp)->i_inum;
		// Names until several chunks are used: the size grows by exactly
		// one chunk when no room is left anywhere.
		std::vector<std::string> names;
		for (int i = 0; i < 70; i++) {
			char n[16];
			snprintf(n, sizeof(n), "entry%03d", i);
			uint64_t before = VTOI(dvp)->i_size;
			ASSERT_EQ(enter(dvp, n, tvp), 0) << name << " " << n;
			uint64_t after = VTOI(dvp)->i_size;
			EXPECT_TRUE(after == before || after == before + DIRBLKSIZ) << n;
			names.push_back(n);
		}
		EXPECT_GE(VTOI(dvp)->i_size, 3u * DIRBLKSIZ);
		EXPECT_EQ(enter(dvp, "entry005", tvp), EEXIST);
		// Removing the first entry of a chunk keeps its record; others merge.
		for (int i : {20, 21, 22, 23})
			EXPECT_EQ(remove(dvp, names[(size_t)i]), 0);
		EXPECT_EQ(find(dvp, names[21]), 0u);
		// A long name fits only once the freed space is packed together.
		uint64_t size = VTOI(dvp)->i_size;
		std::string longname(40, 'L');
		EXPECT_EQ(enter(dvp, longname, tvp), 0);
		EXPECT_EQ(VTOI(dvp)->i_size, size);
		EXPECT_EQ(find(dvp, longname), ino);
		// A whiteout keeps the slot; a new entry of its name reuses it.
		EXPECT_EQ(remove(dvp, names[30], FINDWHITEOUT), 0);
		struct vnode *vp;
		EXPECT_EQ(dirlookup(dvp, names[30], NAMEI_LOOKUP, &vp), ENOENT);
		EXPECT_TRUE(cn.cn_flags & WHITEOUTFOUND);
		EXPECT_EQ(dirlookup(dvp, names[30], NAMEI_CREATE, &vp), ERR_JUST_RETURN);
		EXPECT_TRUE(cn.cn_flags & WHITEOUTFOUND);
		EXPECT_EQ(enter(dvp, names[30], tvp), 0);
		EXPECT_EQ(find(dvp, names[30]), ino);
		for (size_t i = 0; i < names.size(); i++)
			if (i < 20 || i > 23) {
				EXPECT_EQ(find(dvp, names[i]), ino) << names[i];
			}
		chunks_sound(dvp);
		EXPECT_EQ(ufs_dirempty(VTOI(dvp), 2, td->td_ucred), 0);
		EXPECT_EQ(find(dvp, "."), VTOI(dvp)->i_inum);
		VOP_UNLOCK(dvp, 0, td);
		vrele(dvp);
		vrele(tvp);
		// The entries are on the medium, and the volume checks clean.
		ufscheck::Report r = settle();
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		dvp = node("/dir");
		ASSERT_NE(dvp, nullptr);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(find(dvp, longname), ino);
		EXPECT_EQ(find(dvp, names[69]), ino);
		VOP_UNLOCK(dvp, 0, td);
		vrele(dvp);
		EXPECT_EQ(unmount(), 0);
	}
}

extern "C" int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
extern "C" int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);
extern "C" int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);

// Free space spread over entries none of which holds the new name alone:
// the lookup's slot runs from the first of them to the entry that
// completes the room, exactly, and the name goes in there once they are
// packed; the unused first entry of a chunk gives its whole record.
TEST_F(UfsDirFixture, SpreadFreeSpaceIsPackedForANewName)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		SCOPED_TRACE(name);
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		ASSERT_EQ(kern_mkdir(td, "/mnt/spread", UIO_SYSSPACE, 0755), 0);
		struct vnode *dvp = node("/spread"), *tvp = node("/two_k");
		ASSERT_NE(dvp, nullptr);
		ASSERT_NE(tvp, nullptr);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		uint32_t ino = VTOI(tvp)->i_inum;
		// 20-byte entries behind "." and "..": 24 in the first chunk (8
		// bytes left), 25 in each of the next two (12 left).
		std::vector<std::string> names;
		for (int i = 0; i < 74; i++) {
			char n[16];
			snprintf(n, sizeof(n), "entry%03d", i);
			ASSERT_EQ(enter(dvp, n, tvp), 0) << n;
			names.push_back(n);
		}
		ASSERT_EQ(VTOI(dvp)->i_size, 3u * DIRBLKSIZ);
		struct {
			std::vector<int> removed;
			uint32_t at;  // where the new entry lands after packing
		} rows[] = {
		    // 20 free behind entries 19 and 21 each: 40, what a 28-byte
		    // name needs; entry 21 moves down behind 19, the name after it.
		    {{20, 22}, 24 + 19 * 20 + 40},
		    // Entry 24 opens chunk 1 and becomes unused (its 20 bytes all
		    // free), 20 more behind 25; 25 moves to the chunk start.
		    {{24, 26}, DIRBLKSIZ + 20},
		};
		char tag = 'A';
		for (auto &r : rows) {
			for (int i : r.removed)
				ASSERT_EQ(remove(dvp, names[(size_t)i]), 0) << names[(size_t)i];
			std::string longname(28, tag++);
			ASSERT_EQ(enter(dvp, longname, tvp), 0) << longname;
			EXPECT_EQ(VTOI(dvp)->i_size, 3u * DIRBLKSIZ) << longname;
			EXPECT_EQ(find(dvp, longname), ino) << longname;
			EXPECT_EQ((uint32_t)VTOI(dvp)->i_dir_off, r.at) << longname;
		}
		for (size_t i = 0; i < names.size(); i++)
			if (i != 20 && i != 22 && i != 24 && i != 26) {
				EXPECT_EQ(find(dvp, names[i]), ino) << names[i];
			}
		chunks_sound(dvp);
		VOP_UNLOCK(dvp, 0, td);
		vrele(dvp);
		vrele(tvp);
		ufscheck::Report rep = settle();
		EXPECT_TRUE(rep.problems.empty() && rep.leaked == 0) << describe(rep);
		EXPECT_EQ(unmount(), 0);
	}
}

extern "C" int kern_rmdir(struct thread *td, const char *path, enum uio_seg pathseg);

// The useful end of a directory: a slot in an empty last chunk keeps the
// size; a slot further up with the last chunk empty shrinks the directory
// to the end of its last used entry. A removed directory takes no name.
TEST_F(UfsDirFixture, UsefulEndKeepsOrShrinksTheDirectory)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		SCOPED_TRACE(name);
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		ASSERT_EQ(kern_mkdir(td, "/mnt/ends", UIO_SYSSPACE, 0755), 0);
		struct vnode *dvp = node("/ends"), *tvp = node("/two_k");
		ASSERT_NE(dvp, nullptr);
		ASSERT_NE(tvp, nullptr);
		vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
		uint32_t ino = VTOI(tvp)->i_inum;
		std::vector<std::string> names;
		for (int i = 0; i < 74; i++) {
			char n[16];
			snprintf(n, sizeof(n), "entry%03d", i);
			ASSERT_EQ(enter(dvp, n, tvp), 0) << n;
			names.push_back(n);
		}
		ASSERT_EQ(VTOI(dvp)->i_size, 3u * DIRBLKSIZ);
		for (int i = 49; i < 74; i++)  // all of the last chunk
			ASSERT_EQ(remove(dvp, names[(size_t)i]), 0) << names[(size_t)i];
		struct {
			const char *remove_first, *name;
			uint64_t size;
			uint32_t at;
		} rows[] = {
		    // Room only in the empty last chunk.
		    {nullptr, "lastone1", 3u * DIRBLKSIZ, 2 * DIRBLKSIZ},
		    // That one gone again, room behind entry 9: the empty chunk
		    // goes.
		    {"lastone1", "shrinks1", 2u * DIRBLKSIZ, 24 + 9 * 20 + 20},
		};
		for (auto &r : rows) {
			if (r.remove_first != nullptr) {
				ASSERT_EQ(remove(dvp, r.remove_first), 0);
				ASSERT_EQ(remove(dvp, names[10]), 0);
			}
			ASSERT_EQ(enter(dvp, r.name, tvp), 0) << r.name;
			EXPECT_EQ(VTOI(dvp)->i_size, r.size) << r.name;
			EXPECT_EQ(find(dvp, r.name), ino) << r.name;
			EXPECT_EQ((uint32_t)VTOI(dvp)->i_dir_off, r.at) << r.name;
		}
		chunks_sound(dvp);
		VOP_UNLOCK(dvp, 0, td);
		vrele(dvp);
		// A directory removed while held: no new name goes in.
		ASSERT_EQ(kern_mkdir(td, "/mnt/gone", UIO_SYSSPACE, 0755), 0);
		struct vnode *gvp = node("/gone");
		ASSERT_NE(gvp, nullptr);
		ASSERT_EQ(kern_rmdir(td, "/mnt/gone", UIO_SYSSPACE), 0);
		vn_lock(gvp, LK_EXCLUSIVE | LK_RETRY, td);
		struct vnode *vp = nullptr;
		EXPECT_EQ(dirlookup(gvp, "x", NAMEI_CREATE, &vp), ENOENT);
		VOP_UNLOCK(gvp, 0, td);
		vrele(gvp);
		vrele(tvp);
		ufscheck::Report rep = settle();
		EXPECT_TRUE(rep.problems.empty() && rep.leaked == 0) << describe(rep);
		EXPECT_EQ(unmount(), 0);
	}
}

// A plain lookup starts at the chunk of the last one's find and wraps
// round: both passes and the first-pass finds are counted for the cache.
struct ufs_nchstats_view {
	uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long;
	uint32_t ncs_pass2, ncs_2passes;
};
extern "C" struct ufs_nchstats_view nchstats;

TEST_F(UfsDirFixture, CachedOffsetAndTwoPasses)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *dvp = node("/dir"), *tvp = node("/two_k");
	ASSERT_NE(dvp, nullptr);
	ASSERT_NE(tvp, nullptr);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	std::vector<std::string> names;
	for (int i = 0; i < 70; i++) {
		names.push_back("cached" + std::to_string(i));
		ASSERT_EQ(enter(dvp, names.back(), tvp), 0);
	}
	uint32_t ino = VTOI(tvp)->i_inum;
	ASSERT_EQ(find(dvp, names[69]), ino);
	int32_t cached = VTOI(dvp)->i_dir_cache_off;
	EXPECT_GT(cached, 0);
	EXPECT_EQ(cached % DIRBLKSIZ, 0);
	uint32_t two = nchstats.ncs_2passes, first = nchstats.ncs_pass2;
	// Before the cached chunk: found in the second pass.
	EXPECT_EQ(find(dvp, names[0]), ino);
	EXPECT_EQ(nchstats.ncs_2passes, two + 1);
	EXPECT_EQ(nchstats.ncs_pass2, first);
	EXPECT_EQ(VTOI(dvp)->i_dir_cache_off, 0);
	EXPECT_EQ(find(dvp, names[69]), ino);   // one pass from 0
	EXPECT_EQ(nchstats.ncs_2passes, two + 1);
	EXPECT_EQ(find(dvp, names[68]), ino);   // from the cached chunk
	EXPECT_EQ(nchstats.ncs_2passes, two + 2);
	EXPECT_EQ(nchstats.ncs_pass2, first + 1);
	// Absent: both passes searched, nothing found.
	EXPECT_EQ(find(dvp, "absent"), 0u);
	EXPECT_EQ(nchstats.ncs_2passes, two + 3);
	EXPECT_EQ(nchstats.ncs_pass2, first + 1);
	VOP_UNLOCK(dvp, 0, td);
	vrele(dvp);
	vrele(tvp);
	EXPECT_EQ(unmount(), 0);
}

TEST_F(UfsDirFixture, BadEntryRows)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	struct row {
		uint32_t ino;
		uint16_t reclen;
		uint8_t namlen;
		const char *name;
		int at;
		int bad;
	} rows[] = {
	    {5, 12, 1, "a", 0, 0},     {5, 512, 3, "abc", 0, 0}, {5, 14, 1, "a", 0, 1},
	    {5, 12, 5, "abcde", 0, 1}, {5, 16, 5, "abcde", 0, 0}, {5, 500, 1, "a", 24, 1},
	    {5, 488, 1, "a", 24, 0},   {0, 12, 200, "", 0, 1},    {0, 12, 3, "ab", 0, 0},
	    {5, 12, 2, "a", 0, 1},     {5, 12, 1, "a", 500, 0},   {5, 16, 1, "", 500, 1},
	    {5, 13, 1, "a", 0, 1},     {5, 18, 1, "a", 0, 1},
	};
	alignas(4) char buf[DIRBLKSIZ + 64];
	for (auto &r : rows) {
		memset(buf, 'x', sizeof(buf));
		auto *ep = (struct ufs_dir_entry *)buf;
		ep->dent_ino = r.ino;
		ep->dent_reclen = r.reclen;
		ep->dent_type = DT_REG;
		ep->dent_namlen = r.namlen;
		memcpy(ep->dent_name, r.name, strlen(r.name) + 1);
		EXPECT_EQ(ufs_dirbadentry(dvp, ep, r.at), r.bad)
			<< r.reclen << " " << (int)r.namlen << " " << r.name << " at " << r.at;
	}
	// A NUL as the name's first byte, the terminator in its place.
	memset(buf, 0, sizeof(buf));
	auto *ep = (struct ufs_dir_entry *)buf;
	ep->dent_ino = 5;
	ep->dent_reclen = 12;
	ep->dent_type = DT_REG;
	ep->dent_namlen = 1;
	EXPECT_EQ(ufs_dirbadentry(dvp, ep, 0), 1);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
}

// An entry whose record is shorter than the name it claims is mangled
// even with the entry checks off: the search reports it and skips its
// chunk instead of comparing a name that runs past the buffer.
TEST_F(UfsDirFixture, ShortRecordIsMangled)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	struct ufs_inode *dp = VTOI(dvp);
	int64_t at = DIP(dp, di_direct[0]) * VFSTOUFS(mp)->um_superblock->fs_frag_size;
	ASSERT_EQ(dp->i_size, (uint64_t)DIRBLKSIZ);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
	// The chunk's last entry moves to offset 500 with a 12-byte record
	// and claims a 255-byte name: its name would run past the buffer.
	int64_t off = 0, last = 0;
	auto *img = image().bytes.data() + at;
	while (off < DIRBLKSIZ) {
		last = off;
		uint16_t reclen;
		memcpy(&reclen, img + off + 4, 2);
		off += reclen;
	}
	ASSERT_LT(last, 500);
	char first = (char)img[last + 8];
	uint16_t stretched = (uint16_t)(500 - last), twelve = 12;
	memcpy(img + 500, img + last, 4);
	memcpy(img + last + 4, &stretched, 2);
	memcpy(img + 504, &twelve, 2);
	img[506] = DT_REG;
	img[507] = 255;
	img[508] = (unsigned char)first;
	ASSERT_EQ(mount("ufs", {}), 0);
	dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	ASSERT_EQ(dirchk, 0);
	fake::console.clear();
	EXPECT_EQ(find(dvp, std::string(1, first) + std::string(254, 'q')), 0u);
	EXPECT_NE(fake::console.find("mangled entry"), std::string::npos) << fake::console;
	VOP_UNLOCK(dvp, 0, td);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
}

// An entry starting less than 12 bytes before the end of its chunk is
// mangled before its header is read: at the end of the buffer the
// header's record and name lengths would come from past it. The
// directory's one chunk fills its 512-byte buffer here.
TEST_F(UfsDirFixture, HeaderPastTheChunkIsMangled)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	struct ufs_inode *dp = VTOI(dvp);
	int64_t at = DIP(dp, di_direct[0]) * VFSTOUFS(mp)->um_superblock->fs_frag_size;
	ASSERT_EQ(dp->i_size, (uint64_t)DIRBLKSIZ);
	ASSERT_EQ(VFSTOUFS(mp)->um_superblock->fs_frag_size, DIRBLKSIZ);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
	// The last entry ends at 508; the 4 bytes left claim to be one.
	auto *img = image().bytes.data() + at;
	int64_t off = 0, last = 0;
	while (off < DIRBLKSIZ) {
		last = off;
		uint16_t reclen;
		memcpy(&reclen, img + off + 4, 2);
		off += reclen;
	}
	ASSERT_LT(last, 500);
	uint16_t shorter = (uint16_t)(508 - last);
	memcpy(img + last + 4, &shorter, 2);
	memset(img + 508, 0, 4);
	ASSERT_EQ(mount("ufs", {}), 0);
	dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	for (int check : {0, 1}) {
		dirchk = check;
		fake::console.clear();
		EXPECT_EQ(find(dvp, "absent"), 0u);
		EXPECT_NE(fake::console.find("mangled entry"), std::string::npos) << fake::console;
	}
	dirchk = 0;
	// A listing from the start, and one asked to begin at 508, stop at
	// the chunk's end without taking those bytes for an entry.
	alignas(4) char buf[DIRBLKSIZ];
	for (off_t start : {(off_t)0, (off_t)508}) {
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, start, (int)sizeof(buf) - (int)start, UIO_SYSSPACE,
				  UIO_READ, td};
		int eof = 0;
		EXPECT_EQ(VOP_READDIR(dvp, &uio, NOCRED, &eof, nullptr, nullptr), 0) << start;
		EXPECT_EQ(uio.uio_offset, DIRBLKSIZ) << start;
		EXPECT_TRUE(eof);
	}
	VOP_UNLOCK(dvp, 0, td);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
}


// ---- The trusted-only rule and the flags ----------------------------------------------

// Securelevel x superuser x jailed x trusted x flag: the flag refuses
// unless the executable is trusted or an unjailed superuser runs at
// securelevel 0 or below.
TEST(UfsTrusted, RuleTable)
{
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "prison", nullptr, MTX_DEF);
	struct vnode text{};
	struct proc p{};
	mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
	struct thread t{};
	t.td_proc = &p;
	int saved = securelevel;
	for (int level : {-1, 0, 1, 2})
		for (bool root : {false, true})
			for (bool jail : {false, true})
				for (bool trusted : {false, true})
					for (uint32_t flag : {0u, (uint32_t)FILE_TRUSTED_ONLY}) {
						securelevel = level;
						pr.pr_securelevel = level;
						struct ucred c{};
						c.cr_uid = c.cr_ruid = root ? 0 : 1001;
						c.cr_prison = jail ? &pr : nullptr;
						text.v_vflag = trusted ? VV_TRUSTED : 0;
						p.p_textvp = &text;
						bool refuse = flag != 0 && !trusted &&
							      !(level <= 0 && root && !jail);
						EXPECT_EQ(ufs_untrusted_immutable_check(flag | FILE_USER_APPEND,
											&t, &c),
							  refuse ? 1 : 0)
						    << level << root << jail << trusted << flag;
					}
	// No executable: not trusted; no thread or credential: refused.
	securelevel = 1;
	struct ucred c{};
	p.p_textvp = nullptr;
	EXPECT_EQ(ufs_untrusted_immutable_check(FILE_TRUSTED_ONLY, &t, &c), 1);
	EXPECT_EQ(ufs_untrusted_immutable_check(0, nullptr, &c), 1);
	EXPECT_EQ(ufs_untrusted_immutable_check(0, &t, nullptr), 1);
	securelevel = saved;
}

TEST_F(UfsWriteFixture, FlagsRefuseWritesAndLinksStayInTheirArea)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	struct ufs_inode *ip = VTOI(vp);
	auto access = [&](int mode) {
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_ACCESS(vp, mode, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	};
	struct { uint32_t flags; int write; } rows[] = {
	    {0, 0}, {FILE_USER_IMMUTABLE, EPERM}, {FILE_SYS_IMMUTABLE, EPERM},
	    {FILE_SYS_SNAPSHOT, EPERM}, {FILE_USER_APPEND, 0},
	};
	for (auto &r : rows) {
		ip->i_user_flags = r.flags;
		EXPECT_EQ(access(VWRITE), r.write) << r.flags;
		EXPECT_EQ(access(VREAD), 0) << r.flags;
	}
	// The trusted-only flag: the test's thread runs no trusted program,
	// so at securelevel 1 even the superuser is refused.
	int saved = securelevel;
	ip->i_user_flags = FILE_TRUSTED_ONLY;
	securelevel = 1;
	EXPECT_EQ(access(VWRITE), EPERM);
	struct vattr va;
	vattr_null(&va);
	va.va_mode = 0600;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_SETATTR(vp, &va, td->td_ucred, td), EPERM);
	VOP_UNLOCK(vp, 0, td);
	securelevel = 0;
	EXPECT_EQ(access(VWRITE), 0);
	securelevel = saved;
	ip->i_user_flags = 0;
	vrele(vp);
	// A link without blocks whose size exceeds the address area is
	// damage: neither read nor cut from the inode.
	ASSERT_EQ(lookup("/mnt/rel_link", &vp, false), 0);
	ip = VTOI(vp);
	ASSERT_EQ(vp->v_type, VLNK);
	ASSERT_EQ(DIP(ip, di_block_count), 0);
	uint64_t size = ip->i_size;
	char out[2048];
	memset(out, 0x5a, sizeof(out));
	struct iovec iov = {out, sizeof(out)};
	struct uio uio = {&iov, 1, 0, (int)sizeof(out), UIO_SYSSPACE, UIO_READ, td};
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	EXPECT_EQ(VOP_READLINK(vp, &uio, td->td_ucred), 0);
	EXPECT_EQ(std::string(out, size), "README");
	ip->i_size = 1000;
	uio = {&iov, 1, 0, (int)sizeof(out), UIO_SYSSPACE, UIO_READ, td};
	EXPECT_EQ(VOP_READLINK(vp, &uio, td->td_ucred), EIO);
	EXPECT_EQ(uio.uio_resid, (int)sizeof(out));
	EXPECT_EQ(ffs_truncate(vp, 0, IO_NORMAL_DATA, td->td_ucred, td), EIO);
	ip->i_size = size;
	EXPECT_EQ(ffs_truncate(vp, 0, IO_NORMAL_DATA, td->td_ucred, td), 0);
	EXPECT_EQ(ip->i_size, 0u);
	EXPECT_EQ(ip->i_disk_inode.din2->di_direct[0], 0);
	VOP_UNLOCK(vp, 0, td);
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

// A UFS2 address above 2^32 whose low half is inside the volume is out
// of range, reported and not freed; a group header whose map lies past
// its size, or that names another group, counts as full.
TEST_F(UfsWriteFixture, BadAddressesAndHeaders)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct ufs_mount *ump = VFSTOUFS(mp);
	struct ufs_superblock *sb = ump->um_superblock;
	int64_t nb = sb->fs_totals.cnt_free_blocks, nf = sb->fs_totals.cnt_free_frags;
	fake::console.clear();
	ffs_blkfree(ump, sb, ump->um_dev_vnode, ((int64_t)1 << 32) + sb->fs_frags_per_block * 2,
		    sb->fs_block_size, 2);
	EXPECT_NE(fake::console.find("bad block"), std::string::npos) << fake::console;
	EXPECT_EQ(sb->fs_totals.cnt_free_blocks, nb);
	EXPECT_EQ(sb->fs_totals.cnt_free_frags, nf);
	int64_t cg_at = (int64_t)sb->fs_frag_size * sb->fs_cg_header_frag;
	int64_t bsize = sb->fs_block_size;
	EXPECT_EQ(unmount(), 0);
	std::vector<unsigned char> good = image().bytes;
	auto *cgp = (struct ufs_cg_header *)(good.data() + cg_at);
	ASSERT_EQ(cgp->cg_magic_number, CG_MAGIC);
	struct { const char *what; void (*spoil)(struct ufs_cg_header *, int32_t); } rows[] = {
	    {"free map past the header", [](struct ufs_cg_header *c, int32_t size) { c->cg_free_map_off = size; }},
	    {"inode map past the header", [](struct ufs_cg_header *c, int32_t size) { c->cg_inode_map_off = size - 2; }},
	    {"cluster sums past the header", [](struct ufs_cg_header *c, int32_t size) { c->cg_cluster_sum_off = size; }},
	    {"another group", [](struct ufs_cg_header *c, int32_t) { c->cg_index = 1; }},
	    {"rotor past the group", [](struct ufs_cg_header *c, int32_t) { c->cg_frag_rotor = 1 << 30; }},
	    {"free map over the inode map", [](struct ufs_cg_header *c, int32_t) {
		     c->cg_free_map_off = c->cg_inode_map_off;
	     }},
	    {"cluster sums over the free map", [](struct ufs_cg_header *c, int32_t) {
		     c->cg_cluster_sum_off = c->cg_free_map_off & ~3;
	     }},
	    {"a fragment-run count no group holds", [](struct ufs_cg_header *c, int32_t) {
		     c->cg_free_run_counts[1] = INT32_MIN;
	     }},
	    {"free blocks below zero", [](struct ufs_cg_header *c, int32_t) {
		     c->cg_counts.cnt_free_blocks = -1;
	     }},
	    // The cluster map's bits are set for every block of the group.
	    {"cluster map shorter than the group", [](struct ufs_cg_header *c, int32_t size) {
		     c->cg_cluster_block_count = 0;
		     c->cg_cluster_map_off = size;
	     }},
	    // Counts promising space an empty free map does not have.
	    {"free map emptied", [](struct ufs_cg_header *c, int32_t) {
		     memset((char *)c + c->cg_free_map_off, 0, (size_t)(c->cg_frag_count + 7) / 8);
	     }},
	};
	for (auto &r : rows) {
		image().bytes = good;
		auto *c = (struct ufs_cg_header *)(image().bytes.data() + cg_at);
		r.spoil(c, sb_at(image().bytes, sb_offset(image().bytes))->fs_cg_size);
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		EXPECT_EQ(write_at(vp, 0, "x", 0), ENOSPC) << r.what;
		// A whole block: the block allocator's path, not a fragment's.
		std::string block((size_t)bsize, 'b');
		EXPECT_EQ(write_at(vp, bsize, block, 0), ENOSPC) << r.what;
		EXPECT_EQ(blocks(vp), 0) << r.what;
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
	EXPECT_NE(fake::console.find("ffs_alloccg: map corrupted"), std::string::npos) << fake::console;
}


// Free inodes promised by the counts but absent from a group's inode map:
// the group counts as full and the creation fails, the machine stays up.
TEST_F(UfsWriteFixture, InodeMapWithoutTheCountedFreeInodes)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct ufs_superblock *sb = fs();
	ASSERT_EQ(sb->fs_cg_count, 1);
	int64_t cg_at = (int64_t)sb->fs_frag_size * sb->fs_cg_header_frag;
	int64_t ipg = sb->fs_inodes_per_cg;
	EXPECT_EQ(unmount(), 0);
	auto *c = (struct ufs_cg_header *)(image().bytes.data() + cg_at);
	ASSERT_EQ(c->cg_magic_number, CG_MAGIC);
	ASSERT_GT(c->cg_counts.cnt_free_inodes, 0);
	memset((char *)c + c->cg_inode_map_off, 0xff, (size_t)(ipg + 7) / 8);
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *root, *vp = nullptr;
	ASSERT_EQ(lookup("/mnt", &root), 0);
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	fake::console.clear();
	EXPECT_EQ(ffs_valloc(root, IFREG | 0644, td->td_ucred, &vp), ENOSPC);
	EXPECT_EQ(vp, nullptr);
	EXPECT_NE(fake::console.find("ffs_nodealloccg: map corrupted"), std::string::npos)
	    << fake::console;
	vput(root);
	EXPECT_EQ(unmount(), 0);
}

// An inode in use on the disk while its group's map says free (a volume
// that stopped uncleanly, mounted by force): the allocator leaves it
// allocated, says so, marks the volume as needing a check and hands out
// the next free inode, instead of stopping the machine.
TEST_F(UfsWriteFixture, InodeInUseThoughItsMapSaysFree)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct ufs_superblock *sb = fs();
	ASSERT_EQ(sb->fs_cg_count, 1);
	int64_t cg_at = (int64_t)sb->fs_frag_size * sb->fs_cg_header_frag;
	struct vnode *used = nullptr;
	ASSERT_EQ(ffs_vget(mp, 3, LK_EXCLUSIVE, &used), 0);
	ASSERT_NE(VTOI(used)->i_file_mode, 0);
	vput(used);
	EXPECT_EQ(unmount(), 0);
	auto *c = (struct ufs_cg_header *)(image().bytes.data() + cg_at);
	ASSERT_EQ(c->cg_magic_number, CG_MAGIC);
	((uint8_t *)c + c->cg_inode_map_off)[0] &= (uint8_t)~(1 << 3);
	c->cg_counts.cnt_free_inodes++;
	c->cg_inode_rotor = 0;
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *root, *vp = nullptr;
	ASSERT_EQ(lookup("/mnt", &root), 0);
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	fake::console.clear();
	ASSERT_EQ(ffs_valloc(root, IFREG | 0644, td->td_ucred, &vp), 0) << fake::console;
	ASSERT_NE(vp, nullptr);
	EXPECT_NE(VTOI(vp)->i_inum, 3u);
	EXPECT_NE(fake::console.find("ffs_valloc: dup alloc"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("run fsck"), std::string::npos) << fake::console;
	EXPECT_NE(fs()->fs_flag_word & SBF_NEEDS_CHECK, 0u);
	// The inode stays as it was, and allocated.
	struct vnode *again = nullptr;
	ASSERT_EQ(ffs_vget(mp, 3, LK_EXCLUSIVE, &again), 0);
	EXPECT_NE(VTOI(again)->i_file_mode, 0);
	vput(again);
	vput(vp);
	vput(root);
	EXPECT_EQ(unmount(), 0);
}

// Moving a run of freshly written blocks into one cluster (the
// reallocblks slot, called directly: the cluster writer does not reach
// it yet): the file's pointers become consecutive, the buffers carry the
// new addresses, the old blocks are free again.
TEST_F(UfsWriteFixture, ReallocblksMovesARun)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t bsize = fs()->fs_block_size, fpb = fs()->fs_frags_per_block;
		if (fs()->fs_cluster_sum_size <= 0)
			GTEST_SKIP() << "no cluster summary";
		struct vnode *vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		// Blocks 0, 2, 4, 6 of one file with another file's between.
		struct vnode *other = node("/two_k");
		ASSERT_NE(other, nullptr);
		std::string model;
		for (int i = 0; i < 4; i++) {
			std::string piece((size_t)bsize, (char)('a' + i));
			EXPECT_EQ(write_at(vp, i * bsize, piece, 0), 0);
			model += piece;
			EXPECT_EQ(write_at(other, (i + 1) * bsize, "o", 0), 0);
		}
		vrele(other);
		struct ufs_inode *ip = VTOI(vp);
		int64_t before[4];
		for (int i = 0; i < 4; i++)
			before[i] = DIP(ip, di_direct[i]);
		EXPECT_NE(before[1], before[0] + fpb);
		struct buf *bps[4];
		for (int i = 0; i < 4; i++) {
			ASSERT_EQ(bread(vp, i, (int)bsize, NOCRED, &bps[i]), 0);
			bps[i]->b_blkno = fsbtodb(fs(), before[i]);
		}
		struct cluster_save cs{};
		cs.bs_nchildren = 4;
		cs.bs_children = bps;
		struct vop_reallocblks_args a{};
		a.a_vp = vp;
		a.a_buflist = &cs;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(ffs_reallocblks(&a), 0) << name;
		VOP_UNLOCK(vp, 0, td);
		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(DIP(ip, di_direct[i]), DIP(ip, di_direct[0]) + i * fpb) << name << i;
			EXPECT_EQ(bps[i]->b_blkno, fsbtodb(fs(), DIP(ip, di_direct[i])));
			EXPECT_EQ(bwrite(bps[i]), 0);
		}
		// Switched off, nothing moves.
		doreallocblks = 0;
		EXPECT_EQ(ffs_reallocblks(&a), ENOSPC);
		doreallocblks = 1;
		vrele(vp);
		ufscheck::Report r = settle();
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
		vp = node("/empty");
		ASSERT_NE(vp, nullptr);
		EXPECT_TRUE(read_all(vp, 65536) == model) << name;
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
}


// Inodes: a directory and a file allocated under the root, then freed;
// the counters and the inode map come back, and a reused inode's
// generation moves on.
TEST_F(UfsWriteFixture, InodesAllocatedAndFreed)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct ufs_summary_totals before = fs()->fs_totals;
		struct vnode *root;
		ASSERT_EQ(lookup("/mnt", &root), 0);
		vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
		struct vnode *dir = nullptr, *file = nullptr;
		ASSERT_EQ(ffs_valloc(root, IFDIR | 0755, td->td_ucred, &dir), 0) << name;
		ASSERT_EQ(ffs_valloc(root, IFREG | 0644, td->td_ucred, &file), 0) << name;
		uint32_t dino = VTOI(dir)->i_inum, fino = VTOI(file)->i_inum;
		EXPECT_NE(dino, fino);
		EXPECT_GE(fino, (uint32_t)UFS_ROOTINO + 1);
		EXPECT_EQ(fs()->fs_totals.cnt_free_inodes, before.cnt_free_inodes - 2);
		EXPECT_EQ(fs()->fs_totals.cnt_dirs, before.cnt_dirs + 1);
		EXPECT_EQ(ffs_checkfreefile(fs(), VFSTOUFS(mp)->um_dev_vnode, fino), 0);
		int64_t gen = VTOI(file)->i_generation;
		EXPECT_GT(gen, 0);
		EXPECT_EQ(ffs_vfree(root, dino, IFDIR), 0);
		EXPECT_EQ(ffs_vfree(root, fino, IFREG), 0);
		EXPECT_EQ(ffs_checkfreefile(fs(), VFSTOUFS(mp)->um_dev_vnode, fino), 1);
		EXPECT_EQ(fs()->fs_totals.cnt_free_inodes, before.cnt_free_inodes);
		EXPECT_EQ(fs()->fs_totals.cnt_dirs, before.cnt_dirs);
		vput(dir);
		vput(file);
		VOP_UNLOCK(root, 0, td);
		vrele(root);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << name << "\n" << describe(r);
	}
}


// Where new directories go on a volume of several groups (our newfs's),
// against the placement rule worked out here from the summary counts:
// under the root, a group with the fewest directories among those with
// at least the average free inodes and blocks; under another directory,
// the parent's group (or the next that fits) until the directories made
// there one after another reach the contiguous limit, which a file made
// in the group lowers again.
namespace dirplace {

// Directories made in each group one after another, as the allocator
// counts them: +1 per directory placed there, -1 per file.
struct Model {
	std::vector<int> contig;
};

int64_t avg(int64_t total, int ncg) { return total / ncg; }

// The group a directory made under a non-root parent in group pcg goes
// to, from the volume's counts and the model's contiguous counts.
int nonroot_group(struct ufs_superblock *fs, int pcg, const Model &m)
{
	int ncg = fs->fs_cg_count;
	struct ufs_summary_counts *cs = FS_CSP(fs);
	int64_t ipg = fs->fs_inodes_per_cg;
	int64_t avgifree = avg(fs->fs_totals.cnt_free_inodes, ncg);
	int64_t avgbfree = avg(fs->fs_totals.cnt_free_blocks, ncg);
	int64_t avgndir = avg(fs->fs_totals.cnt_dirs, ncg);
	int64_t maxndir = std::min<int64_t>(avgndir + ipg / 16, ipg);
	int64_t minifree = std::max<int64_t>(avgifree - avgifree / 4, 1);
	int64_t minbfree = std::max<int64_t>(avgbfree - avgbfree / 4, 1);
	int64_t cgsize = (int64_t)fs->fs_frag_size * fs->fs_frags_per_cg;
	int64_t dirsize = (int64_t)fs->fs_expected_file_size * fs->fs_expected_files_per_dir;
	if (avgndir > 0)
		dirsize = std::max(dirsize, (cgsize - avgbfree * fs->fs_block_size) / avgndir);
	int64_t maxcontig = std::min<int64_t>(avgbfree * fs->fs_block_size / dirsize, 255);
	if (fs->fs_expected_files_per_dir > 0)
		maxcontig = std::min<int64_t>(maxcontig, ipg / fs->fs_expected_files_per_dir);
	maxcontig = std::max<int64_t>(maxcontig, 1);
	for (int k = 0; k < ncg; k++) {
		int cg = (pcg + k) % ncg;
		if (cs[cg].cnt_dirs < maxndir && cs[cg].cnt_free_inodes >= minifree &&
		    cs[cg].cnt_free_blocks >= minbfree && m.contig[cg] < maxcontig)
			return cg;
	}
	for (int k = 0; k < ncg; k++) {
		int cg = (pcg + k) % ncg;
		if (cs[cg].cnt_free_inodes >= avgifree)
			return cg;
	}
	return pcg;
}

// The groups a directory made under the root may go to (the search
// starts at a random group: any of the least crowded will do).
std::set<int> root_groups(struct ufs_superblock *fs)
{
	int ncg = fs->fs_cg_count;
	struct ufs_summary_counts *cs = FS_CSP(fs);
	int64_t avgifree = avg(fs->fs_totals.cnt_free_inodes, ncg);
	int64_t avgbfree = avg(fs->fs_totals.cnt_free_blocks, ncg);
	int64_t fewest = fs->fs_inodes_per_cg;
	for (int cg = 0; cg < ncg; cg++)
		if (cs[cg].cnt_free_inodes >= avgifree && cs[cg].cnt_free_blocks >= avgbfree)
			fewest = std::min<int64_t>(fewest, cs[cg].cnt_dirs);
	std::set<int> ok;
	for (int cg = 0; cg < ncg; cg++)
		if (cs[cg].cnt_free_inodes >= avgifree && cs[cg].cnt_free_blocks >= avgbfree &&
		    cs[cg].cnt_dirs == fewest)
			ok.insert(cg);
	// None with both at the average: the random group itself.
	if (ok.empty())
		for (int cg = 0; cg < ncg; cg++)
			ok.insert(cg);
	return ok;
}

// Creates an empty regular file (path under "/mnt").
int create_file(struct thread *td, const std::string &path)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
	int flags = FREAD | FWRITE | 0x200; // O_CREAT
	int e = vn_open(&nd, &flags, 0644, -1);
	if (e != 0)
		return e;
	NDFREE(&nd, NDFREE_ONLY_PATHBUF);
	VOP_UNLOCK(nd.ni_vp, 0, td);
	return vn_close(nd.ni_vp, flags, td->td_ucred, td);
}

} // namespace dirplace

TEST_F(UfsWriteFixture, DirectoriesPlacedByTheGroupPolicy)
{
	// Volumes: bytes of disk per inode (few inodes per group make the
	// inode count the contiguous limit), and megabytes of one file
	// written first (used space per directory above the expected
	// directory size raises that size, lowering the limit).
	struct Row {
		uint32_t density;
		int file_mb;
	} rows[] = {{8192, 0}, {65536, 0}, {8192, 20}};
	for (const Row &row : rows) {
		SCOPED_TRACE("density " + std::to_string(row.density) + ", file " +
			     std::to_string(row.file_mb) + " MB");
		const int64_t bytes = 48 << 20;
		int fd = memfd_create("ufs_dirpref", 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, bytes), 0);
		newfs_opts no{};
		no.soft_updates = 0, no.bsize = 4096, no.fsize = 512, no.density = row.density;
		newfs_info info{};
		char err[160];
		ASSERT_EQ(newfs_ufs(fd, bytes, &no, 1700000000, 7, &info, err, sizeof err), 0) << err;
		ASSERT_GE(info.ncg, 3);
		image().bytes.assign((size_t)bytes, 0);
		ASSERT_EQ(pread(fd, image().bytes.data(), (size_t)bytes, 0), (ssize_t)bytes);
		close(fd);
		ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
		struct ufs_superblock *sb = fs();
		ASSERT_EQ(sb->fs_cg_count, info.ncg);
		int ncg = sb->fs_cg_count;
		dirplace::Model m;
		m.contig.assign((size_t)ncg, 0);
		auto group_of = [&](const std::string &p) {
			struct vnode *vp = node(p);
			EXPECT_NE(vp, nullptr) << p;
			if (vp == nullptr)
				return -1;
			int cg = (int)ino_to_cg(sb, VTOI(vp)->i_inum);
			vrele(vp);
			return cg;
		};
		auto make_file = [&](const std::string &p) { return dirplace::create_file(td, "/mnt" + p); };
		if (row.file_mb > 0) {
			ASSERT_EQ(make_file("/big"), 0);
			int cg = group_of("/big");
			if (m.contig[(size_t)cg] > 0)
				m.contig[(size_t)cg]--;
			struct vnode *vp = node("/big");
			ASSERT_NE(vp, nullptr);
			std::string mb(1 << 20, 'b');
			for (int i = 0; i < row.file_mb; i++)
				ASSERT_EQ(write_at(vp, (off_t)i << 20, mb, 0), 0);
			vrele(vp);
		}
		// Under the root: spread over the least crowded groups.
		std::vector<int> tops;
		for (int i = 0; i < 2 * ncg; i++) {
			std::set<int> ok = dirplace::root_groups(sb);
			std::string p = "/top" + std::to_string(i);
			ASSERT_EQ(kern_mkdir(td, ("/mnt" + p).c_str(), UIO_SYSSPACE, 0755), 0) << p;
			int cg = group_of(p);
			EXPECT_TRUE(ok.count(cg)) << p << " went to group " << cg;
			if (m.contig[(size_t)cg] < 255)
				m.contig[(size_t)cg]++;
			tops.push_back(cg);
		}
		std::set<int> used(tops.begin(), tops.end());
		EXPECT_GE(used.size(), 2u) << "the root's directories stayed in one group";
		// Under /top0: directories one after another, a file between now
		// and then. The steps: 'd' a directory, 'f' a file.
		const std::string steps = "ddddddddddddddddfddfffdddddddd";
		int pcg = tops[0];
		bool left_parent = false, came_back = false;
		int n = 0;
		for (char step : steps) {
			std::string p = "/top0/" + std::string(1, step) + std::to_string(n++);
			if (step == 'f') {
				ASSERT_EQ(make_file(p), 0) << p;
				EXPECT_EQ(group_of(p), pcg) << p;
				if (m.contig[(size_t)pcg] > 0)
					m.contig[(size_t)pcg]--;
				continue;
			}
			int want = dirplace::nonroot_group(sb, pcg, m);
			ASSERT_EQ(kern_mkdir(td, ("/mnt" + p).c_str(), UIO_SYSSPACE, 0755), 0) << p;
			int cg = group_of(p);
			EXPECT_EQ(cg, want) << p << " (contiguous " << m.contig[(size_t)pcg] << ")";
			if (cg != pcg)
				left_parent = true;
			else if (left_parent)
				came_back = true;
			if (m.contig[(size_t)want] < 255)
				m.contig[(size_t)want]++;
		}
		// The walk saw both sides of the limit.
		EXPECT_TRUE(left_parent);
		EXPECT_TRUE(came_back);
		ufscheck::Report r = settle(false);
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << describe(r);
	}
}

// Inodes on a fresh UFS2 volume (our newfs's, which initialises two
// blocks of inodes per group): allocation past them initialises the next
// block ahead of use, each of its inodes with a generation of its own; a
// freed inode below the others is the next one handed out, its generation
// one more; a directory counts in its group and leaves it again; a free
// inode whose disk copy still holds blocks, flags or an old birth time
// comes out clean.
TEST_F(UfsWriteFixture, InodesReusedAndInitialisedAheadOfUse)
{
	const int64_t bytes = 16 << 20;
	int fd = memfd_create("ufs_inodes", 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, bytes), 0);
	newfs_opts no{};
	no.soft_updates = 0, no.bsize = 4096, no.fsize = 512, no.density = 8192;
	newfs_info info{};
	char err[160];
	ASSERT_EQ(newfs_ufs(fd, bytes, &no, 1700000000, 3, &info, err, sizeof err), 0) << err;
	image().bytes.assign((size_t)bytes, 0);
	ASSERT_EQ(pread(fd, image().bytes.data(), (size_t)bytes, 0), (ssize_t)bytes);
	close(fd);
	ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
	// The layout, kept past the unmounts.
	static struct ufs_superblock geo;
	geo = *fs();
	struct ufs_superblock *sb = &geo;
	ASSERT_EQ(sb->fs_magic_number, UFS2_MAGIC);
	const int64_t inopb = sb->fs_inodes_per_block, fsize = sb->fs_frag_size;
	const int64_t cg0 = (int64_t)cgtod(sb, 0) * fsize;
	auto header = [&]() { return (struct ufs_cg_header *)(image().bytes.data() + cg0); };
	auto disk_inode = [&](uint32_t ino) {
		int64_t at = (int64_t)ino_to_fsba(sb, ino) * fsize +
			     (int64_t)ino_to_fsbo(sb, ino) * (int64_t)sizeof(struct ufs2_disk_inode);
		return (struct ufs2_disk_inode *)(image().bytes.data() + at);
	};
	auto inum = [&](const std::string &p, int64_t *gen = nullptr) -> uint32_t {
		struct vnode *vp = node(p);
		EXPECT_NE(vp, nullptr) << p;
		if (vp == nullptr)
			return 0;
		uint32_t n = VTOI(vp)->i_inum;
		if (gen != nullptr)
			*gen = VTOI(vp)->i_generation;
		vrele(vp);
		return n;
	};
	auto at = [](const std::string &p) { return "/mnt" + p; };
	int32_t inited_before = header()->cg_inited_inodes;
	ASSERT_EQ(inited_before, 2 * inopb);
	// Past the initialised blocks, by more than one block.
	uint32_t highest = 0;
	for (int64_t i = 0; i < 4 * inopb; i++) {
		std::string p = "/f" + std::to_string(i);
		ASSERT_EQ(dirplace::create_file(td, at(p)), 0) << p;
		highest = std::max(highest, inum(p));
	}
	ASSERT_LT(highest, (uint32_t)sb->fs_inodes_per_cg);
	// A freed inode below the others comes back first, one generation on.
	int64_t gen = 0;
	uint32_t low = inum("/f2", &gen);
	ASSERT_GT(gen, 0);
	ASSERT_EQ(kern_unlink(td, at("/f2").c_str(), UIO_SYSSPACE), 0);
	ASSERT_EQ(dirplace::create_file(td, at("/g")), 0);
	int64_t gen2 = 0;
	EXPECT_EQ(inum("/g", &gen2), low);
	EXPECT_EQ(gen2, gen + 1);
	// A directory counts in its group's summary, and leaves it.
	ASSERT_EQ(kern_mkdir(td, at("/d").c_str(), UIO_SYSSPACE, 0755), 0);
	int dcg = (int)ino_to_cg(sb, inum("/d"));
	int32_t ddirs = FS_CSP(fs())[dcg].cnt_dirs;
	ASSERT_EQ(kern_rmdir(td, at("/d").c_str(), UIO_SYSSPACE), 0);
	EXPECT_EQ(FS_CSP(fs())[dcg].cnt_dirs, ddirs - 1);
	// One more freed, its disk copy then dirtied behind the volume's back.
	uint32_t dirty = inum("/f5");
	ASSERT_EQ(kern_unlink(td, at("/f5").c_str(), UIO_SYSSPACE), 0);
	ufscheck::Report r = settle(false);
	EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << describe(r);
	// The blocks initialised on the way, every inode in them with a
	// generation; the count stays a whole number of blocks.
	int32_t inited = header()->cg_inited_inodes;
	EXPECT_GT(inited, (int32_t)highest);
	EXPECT_EQ(inited % inopb, 0);
	for (int32_t i = inited_before; i < inited; i++)
		EXPECT_NE(disk_inode((uint32_t)i)->di_generation, 0) << "inode " << i;
	struct ufs2_disk_inode *d = disk_inode(dirty);
	ASSERT_EQ(d->di_file_mode, 0);
	d->di_block_count = 8;
	d->di_user_flags = 0x2; // nodump
	d->di_birth_sec = 0x7fffffff;
	ASSERT_EQ(mount("ufs", {}, 0), 0) << console;
	struct vnode *root;
	ASSERT_EQ(lookup("/mnt", &root), 0);
	vn_lock(root, LK_EXCLUSIVE | LK_RETRY, td);
	struct timespec t0;
	vfs_timestamp(&t0);
	fake::console.clear();
	struct vnode *vp = nullptr;
	ASSERT_EQ(ffs_valloc(root, IFREG | 0644, td->td_ucred, &vp), 0);
	struct timespec t1;
	vfs_timestamp(&t1);
	EXPECT_EQ(VTOI(vp)->i_inum, dirty);
	EXPECT_NE(fake::console.find("free inode /mnt/" + std::to_string(dirty) + " had 8 blocks"),
		  std::string::npos)
	    << fake::console;
	EXPECT_EQ(DIP(VTOI(vp), di_block_count), 0);
	EXPECT_EQ(VTOI(vp)->i_user_flags, 0u);
	EXPECT_EQ(DIP(VTOI(vp), di_user_flags), 0u);
	EXPECT_GE(VTOI(vp)->i_disk_inode.din2->di_birth_sec, t0.tv_sec);
	EXPECT_LE(VTOI(vp)->i_disk_inode.din2->di_birth_sec, t1.tv_sec);
	EXPECT_EQ(ffs_vfree(root, dirty, IFREG), 0);
	vput(vp);
	VOP_UNLOCK(root, 0, td);
	vrele(root);
	r = settle(false);
	EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << describe(r);
}

// ---- Name-space operations ------------------------------------------------------

extern "C" {
int kern_mkdir(struct thread *td, const char *path, enum uio_seg segflg, int mode);
int kern_mkfifo(struct thread *td, const char *path, enum uio_seg pathseg, int mode);
int kern_unlink(struct thread *td, const char *path, enum uio_seg pathseg);
int kern_rename(struct thread *td, const char *from, const char *to, enum uio_seg pathseg);
}

struct UfsNameFixture : UfsWriteFixture {
	static std::string at(const std::string &p) { return "/mnt" + p; }
	int mkdir_(const std::string &p) { return kern_mkdir(td, at(p).c_str(), UIO_SYSSPACE, 0755); }
	int mkfifo_(const std::string &p) { return kern_mkfifo(td, at(p).c_str(), UIO_SYSSPACE, 0644); }
	int rename_(const std::string &a, const std::string &b)
	{
		return kern_rename(td, at(a).c_str(), at(b).c_str(), UIO_SYSSPACE);
	}
	// The file number and link count of p (0, 0 when absent).
	std::pair<uint32_t, int> node_of(const std::string &p)
	{
		struct vnode *vp;
		if (lookup(at(p), &vp, false) != 0)
			return {0, 0};
		struct vattr va;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_GETATTR(vp, &va, td->td_ucred, td);
		vput(vp);
		return e != 0 ? std::make_pair(0u, 0) : std::make_pair(va.va_fileid, (int)va.va_nlink);
	}
	int64_t free_inodes() { return fs()->fs_totals.cnt_free_inodes; }
	void check_clean(const std::string &what)
	{
		ufscheck::Report r = settle();
		EXPECT_TRUE(r.problems.empty() && r.leaked == 0) << what << "\n" << describe(r);
	}
};

// Directories renamed into a descendant, onto empty and non-empty ones,
// files within a directory; link counts, "..", freed inodes and blocks.
TEST_F(UfsNameFixture, RenameRows)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		int64_t inodes = free_inodes();
		for (const char *d : {"/a", "/a/b", "/a/b/c", "/e", "/n", "/n/sub"})
			ASSERT_EQ(mkdir_(d), 0) << name << " " << d;
		ASSERT_EQ(mkfifo_("/n/x"), 0);
		int root_links = node_of("").second;
		EXPECT_EQ(rename_("/a", "/a/b/c/z"), EINVAL) << name;
		EXPECT_EQ(rename_("/a", "/a/b"), EINVAL) << name;
		EXPECT_EQ(rename_("/a/b", "/n"), ENOTEMPTY) << name;
		EXPECT_EQ(rename_("/n/x", "/e"), EISDIR) << name;
		EXPECT_EQ(rename_("/e", "/n/x"), ENOTDIR) << name;
		// Onto an empty directory: it goes, with its inode.
		uint32_t c = node_of("/a/b/c").first;
		EXPECT_EQ(rename_("/a/b/c", "/e"), 0) << name;
		EXPECT_EQ(node_of("/e").first, c);
		EXPECT_EQ(node_of("/e").second, 2);
		EXPECT_EQ(node_of("/e/..").first, node_of("").first);
		EXPECT_EQ(node_of("/a/b").second, 2);
		EXPECT_EQ(node_of("").second, root_links);
		// A directory to a new parent, a file within its directory.
		EXPECT_EQ(rename_("/n/sub", "/a/sub"), 0);
		EXPECT_EQ(node_of("/a").second, 4);
		EXPECT_EQ(node_of("/n").second, 2);
		EXPECT_EQ(node_of("/a/sub/..").first, node_of("/a").first);
		EXPECT_EQ(rename_("/n/x", "/n/y"), 0);
		EXPECT_EQ(node_of("/n/x").first, 0u);
		EXPECT_EQ(node_of("/n/y").second, 1);
		EXPECT_EQ(free_inodes(), inodes - 6) << name;
		check_clean(name);
		// The same after a remount.
		EXPECT_EQ(node_of("/e").first, c);
		EXPECT_EQ(node_of("/a").second, 4);
		EXPECT_EQ(node_of("").second, root_links);
		EXPECT_EQ(unmount(), 0);
	}
}

// The source name removed, or given to another file, between the lookup
// of the rename and its removal of that name: the target keeps the file
// with the right link count and the other file is left alone.
TEST_F(UfsNameFixture, RenameSourceGoneOrRepointed)
{
	for (bool repoint : {false, true}) {
		if (!load_ufs("ufs2.img"))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		ASSERT_EQ(mkfifo_("/s"), 0);
		uint32_t ino = node_of("/s").first;
		std::string from = at("/s"), to = at("/t");
		struct nameidata fnd, tnd;
		NDINIT(&fnd, NAMEI_DELETE, WANTDIR | SAVESTART, UIO_SYSSPACE, from.c_str(), td);
		ASSERT_EQ(namei(&fnd), 0);
		// Meanwhile.
		ASSERT_EQ(kern_unlink(td, from.c_str(), UIO_SYSSPACE), 0);
		if (repoint) {
			ASSERT_EQ(mkfifo_("/s"), 0);
		}
		uint32_t other = node_of("/s").first;
		NDINIT(&tnd, NAMEI_RENAME, LOCKRESULT | LOCKDIR | SAVESTART, UIO_SYSSPACE, to.c_str(), td);
		ASSERT_EQ(namei(&tnd), 0);
		EXPECT_EQ(VOP_RENAME(fnd.ni_dvp, fnd.ni_vp, &fnd.ni_cnd, tnd.ni_dvp, tnd.ni_vp,
				     &tnd.ni_cnd),
			  0);
		NDFREE(&fnd, NDFREE_ONLY_PATHBUF);
		NDFREE(&tnd, NDFREE_ONLY_PATHBUF);
		vrele(tnd.ni_startdir);
		vrele(fnd.ni_startdir);
		EXPECT_EQ(node_of("/t").first, ino);
		EXPECT_EQ(node_of("/t").second, 1);
		EXPECT_EQ(node_of("/s").first, repoint ? other : 0u);
		check_clean(repoint ? "re-pointed" : "gone");
		EXPECT_EQ(node_of("/t").second, 1);
		EXPECT_EQ(unmount(), 0);
	}
}

// mkdir and a node's creation with each of their device writes failing in
// turn: a failed call leaves no name, no extra link on the parent, no
// inode and no block behind.
TEST_F(UfsNameFixture, CreationUndoOnWriteErrors)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		for (bool dir : {true, false}) {
			if (!load_ufs(name))
				GTEST_SKIP() << "no makefs images";
			std::vector<unsigned char> pristine = image().bytes;
			ASSERT_EQ(mount("ufs", {}, 0), 0);
			int64_t meta_end = (int64_t)fs()->fs_frag_size * fs()->fs_cg_inode_frag;
			int64_t cg_at = (int64_t)fs()->fs_frag_size * fs()->fs_cg_header_frag;
			image().writes.clear();
			auto make = [&] { return dir ? mkdir_("/u") : mkfifo_("/u"); };
			ASSERT_EQ(make(), 0);
			std::vector<std::pair<int64_t, long>> writes = image().writes;
			EXPECT_EQ(unmount(), 0);
			std::set<int64_t> seen;
			int failed = 0;
			for (auto &w : writes) {
				if (w.first < meta_end || w.first == cg_at || !seen.insert(w.first).second)
					continue;
				std::string what = std::string(name) + (dir ? " mkdir" : " mkfifo") +
						   ", write at " + std::to_string(w.first);
				image().bytes = pristine;
				ASSERT_EQ(mount("ufs", {}, 0), 0) << what;
				int links = node_of("").second;
				int64_t inodes = free_inodes();
				image().fail_write_offset = w.first;
				int e = make();
				image().fail_write_offset = -1;
				if (e == 0) {
					EXPECT_EQ(unmount(), 0);
					continue;
				}
				failed++;
				EXPECT_EQ(node_of("/u").first, 0u) << what;
				EXPECT_EQ(node_of("").second, links) << what;
				EXPECT_EQ(free_inodes(), inodes) << what;
				check_clean(what);
				EXPECT_EQ(node_of("/u").first, 0u) << what;
				EXPECT_EQ(node_of("").second, links) << what;
				EXPECT_EQ(unmount(), 0);
			}
			EXPECT_GT(failed, 0) << name << (dir ? " mkdir" : " mkfifo");
		}
	}
}

} // namespace

// ---- Damaged writable volumes ---------------------------------------------------

// What a writable volume holds is outside input: a run freed twice (two
// files claiming one block), a mangled directory chunk and an inode freed
// twice fail or are left as they are, with the function's own message,
// and the volume is marked as needing a check, on disk after unmount too;
// nothing panics.
TEST_F(UfsDirFixture, DamagedWritableVolumeIsMarkedNotFatal)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	// /dir's one chunk: the last entry ends at 508, the 4 bytes left
	// claim to be one.
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	int64_t at = DIP(VTOI(dvp), di_direct[0]) * VFSTOUFS(mp)->um_superblock->fs_frag_size;
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
	auto *img = image().bytes.data() + at;
	int64_t off = 0, last = 0;
	while (off < DIRBLKSIZ) {
		last = off;
		uint16_t reclen;
		memcpy(&reclen, img + off + 4, 2);
		off += reclen;
	}
	ASSERT_LT(last, 500);
	uint16_t shorter = (uint16_t)(508 - last);
	memcpy(img + last + 4, &shorter, 2);
	memset(img + 508, 0, 4);

	ASSERT_EQ(mount("ufs", {}, 0), 0) << fake::console;
	EXPECT_FALSE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
	struct vnode *a = node("/big"), *b = node("/two_k"), *c = node("/empty");
	ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
	int64_t blk = DIP(VTOI(a), di_direct[0]), frag = DIP(VTOI(b), di_direct[0]);
	int64_t bsize = fs()->fs_block_size;
	ASSERT_EQ(truncate(a, 0), 0);
	ASSERT_EQ(truncate(b, 0), 0);
	// The empty file claims each freed run in turn and is cut back.
	auto claim = [&](int64_t addr, int64_t size) {
		struct ufs_inode *ip = VTOI(c);
		DIP_SET(ip, di_direct[0], addr);
		ip->i_size = (uint64_t)size;
		DIP_SET(ip, di_byte_size, (uint64_t)size);
		DIP_SET(ip, di_block_count, size / 512);
	};
	struct {
		int64_t addr, size;
		const char *msg;
	} rows[] = {
	    {blk, bsize, "ffs_blkfree: freeing free block"},
	    {frag, 2048, "ffs_blkfree: freeing free frag"},
	};
	for (auto &r : rows) {
		struct ufs_summary_totals before = fs()->fs_totals;
		fake::console.clear();
		claim(r.addr, r.size);
		EXPECT_EQ(truncate(c, 0), 0) << r.msg;
		EXPECT_NE(fake::console.find(r.msg), std::string::npos) << fake::console;
		EXPECT_EQ(fs()->fs_totals.cnt_free_blocks, before.cnt_free_blocks) << r.msg;
		EXPECT_EQ(fs()->fs_totals.cnt_free_frags, before.cnt_free_frags) << r.msg;
		EXPECT_TRUE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
	}
	// An inode freed twice.
	uint32_t bino = VTOI(b)->i_inum;
	vrele(a);
	vrele(b);
	vrele(c);
	struct ufs_mount *ump = VFSTOUFS(mp);
	int64_t inodes = fs()->fs_totals.cnt_free_inodes;
	ASSERT_EQ(ffs_freefile(ump, fs(), ump->um_dev_vnode, bino, IFREG), 0);
	fake::console.clear();
	EXPECT_EQ(ffs_freefile(ump, fs(), ump->um_dev_vnode, bino, IFREG), EIO);
	EXPECT_NE(fake::console.find("freeing free inode"), std::string::npos) << fake::console;
	EXPECT_EQ(fs()->fs_totals.cnt_free_inodes, inodes + 1);
	// The mangled chunk: searches and entries fail with EIO.
	dvp = node("/dir");
	ASSERT_NE(dvp, nullptr);
	vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
	fake::console.clear();
	struct vnode *vp = nullptr;
	EXPECT_EQ(dirlookup(dvp, "absent", NAMEI_LOOKUP, &vp), EIO);
	EXPECT_NE(fake::console.find("ufs_dirbad"), std::string::npos) << fake::console;
	EXPECT_NE(fake::console.find("mangled entry"), std::string::npos) << fake::console;
	EXPECT_EQ(enter(dvp, "new", dvp), EIO);
	VOP_UNLOCK(dvp, 0, td);
	vrele(dvp);
	EXPECT_EQ(unmount(), 0);
	EXPECT_EQ(disk_sb()->fs_clean_flag, 0);
	EXPECT_TRUE(disk_sb()->fs_flag_word & SBF_NEEDS_CHECK);
	// Marked, it is refused read-write until checked; read-only it mounts.
	EXPECT_EQ(mount("ufs", {}, 0), EPERM);
	EXPECT_EQ(mount("ufs", {}), 0);
	EXPECT_EQ(unmount(), 0);
}

// A plain volume that stopped uncleanly, forced read-write, with an inode
// in use on the disk but free in its group's map: mkdir takes the next
// free inode, the one in use stays as it is, the volume is marked.
TEST_F(UfsNameFixture, ForcedAfterACrashMkdir)
{
	for (const char *name : {"ufs1.img", "ufs2.img"}) {
		if (!load_ufs(name))
			GTEST_SKIP() << "no makefs images";
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct ufs_superblock *sb = fs();
		ASSERT_EQ(sb->fs_cg_count, 1);
		int64_t cg_at = (int64_t)sb->fs_frag_size * sb->fs_cg_header_frag;
		uint32_t used = node_of("/README").first;
		ASSERT_GT(used, (uint32_t)UFS_ROOTINO);
		EXPECT_EQ(unmount(), 0);
		auto *c = (struct ufs_cg_header *)(image().bytes.data() + cg_at);
		ASSERT_EQ(c->cg_magic_number, CG_MAGIC);
		// Every inode from the root's on looks free to the map.
		u_char *map = (u_char *)c + c->cg_inode_map_off;
		for (uint32_t i = UFS_ROOTINO + 1; i <= used; i++)
			map[i / 8] &= (u_char)~(1 << (i % 8));
		c->cg_inode_rotor = 0;
		disk_sb()->fs_clean_flag = 0;
		ASSERT_EQ(mount("ufs", {}, MF_FORCE), 0) << fake::console;
		fake::console.clear();
		EXPECT_EQ(mkdir_("/fresh"), 0) << name << fake::console;
		EXPECT_NE(fake::console.find("ffs_valloc: dup alloc"), std::string::npos) << fake::console;
		uint32_t ino = node_of("/fresh").first;
		EXPECT_GT(ino, used) << name;
		EXPECT_EQ(node_of("/README").first, used);
		struct vnode *rd = node("/README");
		ASSERT_NE(rd, nullptr);
		EXPECT_EQ(read_all(rd, 64), "read me\n");
		vrele(rd);
		EXPECT_TRUE(fs()->fs_flag_word & SBF_NEEDS_CHECK);
		EXPECT_EQ(unmount(), 0);
		EXPECT_EQ(disk_sb()->fs_clean_flag, 0);
		EXPECT_TRUE(disk_sb()->fs_flag_word & SBF_NEEDS_CHECK);
	}
}

// A file longer than the volume's largest file (a damaged size, or a
// volume whose limit is below what another system wrote): reads from
// the limit on fail with EOVERFLOW, reads below it and at the end do not.
TEST_F(UfsWriteFixture, ReadPastTheLargestFileOverflows)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *vp = node("/big");
	ASSERT_NE(vp, nullptr);
	uint64_t limit = fs()->fs_max_file_size;
	fs()->fs_max_file_size = 65536;
	auto read_at = [&](off_t off, size_t *got) {
		char buf[512];
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, off, (int)sizeof(buf), UIO_SYSSPACE, UIO_READ, td};
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_READ(vp, &uio, 0, NOCRED);
		VOP_UNLOCK(vp, 0, td);
		*got = sizeof(buf) - (size_t)uio.uio_resid;
		return e;
	};
	size_t got = 0;
	EXPECT_EQ(read_at(65536 - 512, &got), 0);
	EXPECT_EQ(got, 512u);
	EXPECT_EQ(read_at(65536, &got), EOVERFLOW);
	EXPECT_EQ(got, 0u);
	EXPECT_EQ(read_at(300000 - 1, &got), EOVERFLOW);
	EXPECT_EQ(read_at(300000, &got), 0);  // at the end: nothing, no error
	EXPECT_EQ(got, 0u);
	fs()->fs_max_file_size = limit;
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
}

// Jailed root changes system flags only where its jail may
// (security.jail.chflags_allowed); otherwise it is an owner setting the
// owner's half.
TEST_F(UfsWriteFixture, JailedRootSetsSystemFlagsOnlyWhenAllowed)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	struct vnode *vp = node("/two_k");
	ASSERT_NE(vp, nullptr);
	struct prison pr{};
	mtx_init(&pr.pr_mtx, "prison", nullptr, MTX_DEF);
	struct ucred jailed = *td->td_ucred;
	jailed.cr_uid = jailed.cr_ruid = 0;
	jailed.cr_prison = &pr;
	auto chflags = [&](uint32_t flags) {
		struct vattr va;
		vattr_null(&va);
		va.va_flags = flags;
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		int e = VOP_SETATTR(vp, &va, &jailed, td);
		VOP_UNLOCK(vp, 0, td);
		return e;
	};
	int saved = jail_chflags_allowed;
	jail_chflags_allowed = 0;
	EXPECT_EQ(chflags(FILE_SYS_APPEND), EPERM);
	EXPECT_EQ(VTOI(vp)->i_user_flags, 0u);
	EXPECT_EQ(chflags(FILE_USER_OPAQUE), 0);
	EXPECT_EQ(VTOI(vp)->i_user_flags, (uint32_t)FILE_USER_OPAQUE);
	jail_chflags_allowed = 1;
	EXPECT_EQ(chflags(FILE_SYS_APPEND), 0);
	EXPECT_EQ(VTOI(vp)->i_user_flags, (uint32_t)FILE_SYS_APPEND);
	// Held, a system flag keeps a disallowed jail out again.
	jail_chflags_allowed = 0;
	EXPECT_EQ(chflags(0), EPERM);
	jail_chflags_allowed = 1;
	EXPECT_EQ(chflags(0), 0);
	jail_chflags_allowed = saved;
	vrele(vp);
	EXPECT_EQ(unmount(), 0);
	mtx_destroy(&pr.pr_mtx);
}

// A FIFO node's print line carries the FIFO's counts while it is open; a
// file's line has none.
TEST_F(UfsFixture, PrintShowsAFifosCounts)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	ASSERT_EQ(mount("ufs", {}), 0);
	struct vnode *fifo = node("/fifo");
	ASSERT_NE(fifo, nullptr);
	ASSERT_EQ(fifo->v_type, VFIFO);
	struct fifoinfo fi {};
	fi.readers = 2;
	fi.writers = 1;
	struct vnode *dir = node("/dir");
	ASSERT_NE(dir, nullptr);
	struct {
		struct vnode *vp;
		struct fifoinfo *open;
		const char *tail;
	} rows[] = {
	    {fifo, &fi, ", on dev md0, fifo with 2 readers and 1 writers\n"},
	    {fifo, nullptr, ", on dev md0\n"},
	    {dir, nullptr, ", on dev md0\n"},
	};
	for (auto &r : rows) {
		if (r.vp->v_type == VFIFO)
			r.vp->v_fifoinfo = r.open;
		fake::console.clear();
		EXPECT_EQ(VOP_PRINT(r.vp), 0);
		std::string want = "\tino " + std::to_string(VTOI(r.vp)->i_inum) + r.tail;
		EXPECT_EQ(fake::console, want);
	}
	fifo->v_fifoinfo = nullptr;
	vrele(fifo);
	vrele(dir);
	EXPECT_EQ(unmount(), 0);
}

// A listed inode flagged as a snapshot that is no regular file (a FIFO
// and a directory of a damaged volume): the read-write mount drops it
// with its message instead of reading a hints list through it.
TEST_F(UfsWriteFixture, FlaggedSnapshotThatIsNoFileIsDropped)
{
	if (!load_ufs("ufs2.img"))
		GTEST_SKIP() << "no makefs images";
	std::vector<uint32_t> inos;
	for (const char *path : {"/fifo", "/dir"}) {
		ASSERT_EQ(mount("ufs", {}, 0), 0);
		struct vnode *vp = node(path);
		ASSERT_NE(vp, nullptr) << path;
		struct ufs_inode *ip = VTOI(vp);
		inos.push_back(ip->i_inum);
		ip->i_user_flags |= FILE_SYS_SNAPSHOT;
		DIP_SET(ip, di_user_flags, ip->i_user_flags);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
		EXPECT_EQ(ffs_update(vp, 1), 0);
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		EXPECT_EQ(unmount(), 0);
	}
	disk_sb()->fs_snapshot_inodes[0] = inos[0];
	disk_sb()->fs_snapshot_inodes[1] = inos[1];
	fake::console.clear();
	ASSERT_EQ(mount("ufs", {}, 0), 0);
	for (uint32_t ino : inos)
		EXPECT_NE(fake::console.find("ffs_snapshot_mount: non-snapshot inode " +
					     std::to_string(ino)),
			  std::string::npos)
		    << fake::console;
	EXPECT_EQ(fs()->fs_snapshot_inodes[0], 0u);
	EXPECT_EQ(unmount(), 0);
}
