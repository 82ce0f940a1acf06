#pragma once
// An independent reader of a UFS1/UFS2 image, in the manner of fsck: its
// own transcription of the layout (byte offsets, not the kernel's
// structures) walks every inode in use, claims the fragments its block
// tree names and compares them with the group maps and counters. It
// reports pointers to free or shared fragments, block counts that differ
// from the tree, counters that differ from the maps, and fragments the
// maps mark used that nothing names (leaks).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ufscheck {

struct Report {
	std::vector<std::string> problems;
	int64_t leaked = 0;     // used in a map, named by nothing
	int64_t free_frags = 0; // free fragments counted from the maps
	int64_t free_blocks = 0;
};

class Reader {
public:
	explicit Reader(const std::vector<unsigned char> &img) : b(img)
	{
		for (int64_t off : {65536, 8192}) {
			if (off + 1376 > (int64_t)b.size())
				continue;
			uint32_t m = u32(off + 1372);
			if (m == 0x19540119 || m == 0x011954) {
				sbo = off;
				ufs2 = m == 0x19540119;
				break;
			}
		}
	}
	bool ok() const { return sbo >= 0; }

	Report check()
	{
		Report r;
		load(r);
		if (!r.problems.empty())
			return r;
		claimed.assign((size_t)total, 0);
		for (int64_t c = 0; c < ncg; c++)
			for (int64_t i = 0; i < ipg; i++)
				if (bit(cg_off(c) + u32(cg_off(c) + 92), i))
					inode(c * ipg + i, r);
		counts(r);
		return r;
	}

	// Block count (512-byte units) and size of inode n.
	int64_t blocks(int64_t n) { return ufs2 ? (int64_t)u64(ino_off(n) + 24) : i32(ino_off(n) + 104); }
	uint64_t size(int64_t n) { return u64(ino_off(n) + (ufs2 ? 16 : 8)); }

private:
	const std::vector<unsigned char> &b;
	int64_t sbo = -1;
	bool ufs2 = false;
	int64_t ncg, bsize, fsize, frag, ipg, fpg, cblkno, iblkno, dblkno, cgoffset, cgmask, inopb,
		nindir, total, csaddr, cssize;
	std::vector<uint8_t> claimed;

	uint32_t u32(int64_t o) const
	{
		uint32_t v = 0;
		if (o >= 0 && o + 4 <= (int64_t)b.size())
			memcpy(&v, &b[(size_t)o], 4);
		return v;
	}
	int32_t i32(int64_t o) const { return (int32_t)u32(o); }
	uint64_t u64(int64_t o) const { return (uint64_t)u32(o) | (uint64_t)u32(o + 4) << 32; }
	uint16_t u16(int64_t o) const { return (uint16_t)(u32(o) & 0xffff); }
	bool bit(int64_t base, int64_t i) const
	{
		int64_t o = base + i / 8;
		return o >= 0 && o < (int64_t)b.size() && (b[(size_t)o] >> (i % 8)) & 1;
	}

	void load(Report &r)
	{
		ncg = i32(sbo + 44);
		bsize = i32(sbo + 48);
		fsize = i32(sbo + 52);
		frag = i32(sbo + 56);
		cblkno = i32(sbo + 12);
		iblkno = i32(sbo + 16);
		dblkno = i32(sbo + 20);
		cgoffset = i32(sbo + 24);
		cgmask = i32(sbo + 28);
		nindir = i32(sbo + 116);
		inopb = i32(sbo + 120);
		ipg = i32(sbo + 184);
		fpg = i32(sbo + 188);
		total = ufs2 ? (int64_t)u64(sbo + 1080) : i32(sbo + 36);
		csaddr = ufs2 ? (int64_t)u64(sbo + 1096) : i32(sbo + 152);
		cssize = i32(sbo + 156);
		if (ncg < 1 || fsize < 512 || frag < 1 || bsize != fsize * frag || total <= 0 ||
		    total * fsize > (int64_t)b.size())
			r.problems.push_back("superblock geometry");
		for (int64_t c = 0; c < ncg && r.problems.empty(); c++)
			if (u32(cg_off(c) + 4) != 0x090255 || i32(cg_off(c) + 12) != c)
				r.problems.push_back("group " + std::to_string(c) + " header");
	}
	int64_t cgstart(int64_t c) const { return ufs2 ? fpg * c : fpg * c + cgoffset * (c & ~cgmask); }
	int64_t cg_off(int64_t c) const { return (cgstart(c) + cblkno) * fsize; }
	int64_t ino_off(int64_t n) const
	{
		int64_t c = n / ipg, i = n % ipg;
		return (cgstart(c) + iblkno + i / inopb * frag) * fsize + (n % inopb) * (ufs2 ? 256 : 128);
	}
	int64_t addr(int64_t o) const { return ufs2 ? (int64_t)u64(o) : i32(o); }
	bool is_free(int64_t f) const
	{
		int64_t c = f / fpg;
		return bit(cg_off(c) + u32(cg_off(c) + 96), f % fpg);
	}

	void claim(int64_t n, int64_t f, int64_t count, int64_t &mine, Report &r)
	{
		for (int64_t i = 0; i < count; i++) {
			int64_t x = f + i;
			std::string at = "inode " + std::to_string(n) + " fragment " + std::to_string(x);
			if (x <= 0 || x >= total) {
				r.problems.push_back(at + " outside the volume");
				return;
			}
			if (is_free(x))
				r.problems.push_back(at + " is free in its map");
			if (claimed[(size_t)x]++)
				r.problems.push_back(at + " named twice");
			mine++;
		}
	}

	// A block the file's size does not reach is one truncation left behind:
	// its old data would come back when the file grows again.
	void past_end(int64_t n, int64_t lbn, const char *what, Report &r)
	{
		r.problems.push_back("inode " + std::to_string(n) + " holds " + what + " " +
				     std::to_string(lbn) + " past its end");
	}

	// The tree of the given level whose first data block is lbn; end is the
	// number of blocks the file's size reaches.
	void tree(int64_t n, int64_t f, int level, int64_t lbn, int64_t end, int64_t &mine,
		  Report &r)
	{
		if (lbn >= end)
			past_end(n, lbn, "the tree from block", r);
		claim(n, f, frag, mine, r);
		if (f <= 0 || f >= total)
			return;
		int64_t base = f * fsize, width = ufs2 ? 8 : 4, span = 1;
		for (int i = 0; i < level; i++)
			span *= nindir;
		for (int64_t i = 0; i < nindir; i++) {
			int64_t p = addr(base + i * width);
			if (p == 0)
				continue;
			if (level > 0) {
				tree(n, p, level - 1, lbn + i * span, end, mine, r);
			} else {
				if (lbn + i >= end)
					past_end(n, lbn + i, "block", r);
				claim(n, p, frag, mine, r);
			}
		}
	}

	void inode(int64_t n, Report &r)
	{
		int64_t o = ino_off(n);
		uint16_t mode = u16(o);
		if (mode == 0)
			return;
		int type = mode & 0170000;
		if (type == 0020000 || type == 0060000)
			return;
		uint64_t sz = size(n);
		int64_t nblk = blocks(n);
		if (type == 0120000 && nblk == 0)
			return;
		int64_t mine = 0, width = ufs2 ? 8 : 4;
		int64_t end = (int64_t)((sz + (uint64_t)bsize - 1) / (uint64_t)bsize);
		int64_t db = o + (ufs2 ? 112 : 40), ib = o + (ufs2 ? 208 : 88);
		for (int64_t i = 0; i < 12; i++) {
			int64_t p = addr(db + i * width);
			if (p == 0)
				continue;
			int64_t frags = frag;
			if (i >= end)
				past_end(n, i, "block", r);
			if (sz < (uint64_t)((i + 1) * bsize))
				frags = ((int64_t)(sz % (uint64_t)bsize) + fsize - 1) / fsize;
			claim(n, p, frags, mine, r);
		}
		for (int level = 0, first = 12, span = nindir; level < 3;
		     level++, first += span, span *= nindir) {
			int64_t p = addr(ib + level * width);
			if (p != 0)
				tree(n, p, level, first, end, mine, r);
		}
		if (ufs2) {
			int64_t ext = i32(o + 92);
			for (int64_t i = 0; i < 2; i++) {
				int64_t p = addr(o + 96 + i * 8);
				if (p == 0)
					continue;
				int64_t frags = ext >= (i + 1) * bsize ? frag : (ext % bsize + fsize - 1) / fsize;
				claim(n, p, frags, mine, r);
			}
		}
		if (mine * (fsize / 512) != nblk)
			r.problems.push_back("inode " + std::to_string(n) + " counts " +
					     std::to_string(nblk) + " blocks, its tree " +
					     std::to_string(mine * (fsize / 512)));
	}

	void counts(Report &r)
	{
		int64_t nb = 0, nf = 0, ni = 0;
		for (int64_t c = 0; c < ncg; c++) {
			int64_t h = cg_off(c), map = h + u32(h + 96), ndblk = i32(h + 20);
			int64_t cnb = 0, cnf = 0, cni = 0;
			for (int64_t blk = 0; blk + frag <= ndblk; blk += frag) {
				int64_t fr = 0;
				for (int64_t j = 0; j < frag; j++)
					fr += bit(map, blk + j);
				if (fr == frag)
					cnb++;
				else
					cnf += fr;
			}
			for (int64_t j = ndblk / frag * frag; j < ndblk; j++)
				cnf += bit(map, j);
			for (int64_t i = 0; i < ipg; i++)
				cni += !bit(h + u32(h + 92), i);
			if (i32(h + 28) != cnb || i32(h + 36) != cnf || i32(h + 32) != cni)
				r.problems.push_back("group " + std::to_string(c) + " counters");
			// The summary area's copy of the group's counts.
			int64_t cs = csaddr * fsize + c * 16;
			for (int k = 0; k < 4; k++)
				if (i32(cs + 4 * k) != i32(h + 24 + 4 * k))
					r.problems.push_back("group " + std::to_string(c) + " summary " +
							     std::to_string(k));
			// Free runs shorter than a block, by length, in the blocks
			// not wholly free.
			std::vector<int64_t> runs((size_t)frag, 0);
			for (int64_t blk = 0; blk + frag <= ndblk; blk += frag) {
				int64_t len = 0, fr = 0;
				for (int64_t j = 0; j < frag; j++)
					fr += bit(map, blk + j);
				if (fr == frag)
					continue;
				for (int64_t j = 0; j <= frag; j++) {
					if (j < frag && bit(map, blk + j)) {
						len++;
						continue;
					}
					if (len > 0)
						runs[(size_t)len]++;
					len = 0;
				}
			}
			for (int64_t k = 1; k < frag; k++)
				if (i32(h + 52 + 4 * k) != runs[(size_t)k])
					r.problems.push_back("group " + std::to_string(c) + " runs of " +
							     std::to_string(k));
			// The cluster map: one bit per block, set when the whole block
			// is free.
			int64_t cmap = u32(h + 108), ncl = i32(h + 112);
			if (cmap != 0)
				for (int64_t k = 0; k < ncl && (k + 1) * frag <= ndblk; k++) {
					int64_t fr = 0;
					for (int64_t j = 0; j < frag; j++)
						fr += bit(map, k * frag + j);
					if (bit(h + cmap, k) != (fr == frag)) {
						r.problems.push_back("group " + std::to_string(c) +
								     " cluster map at block " +
								     std::to_string(k));
						break;
					}
				}
			// Fragments used but named by no file and outside the metadata.
			int64_t meta_end = cgstart(c) + dblkno;
			for (int64_t j = 0; j < ndblk; j++) {
				int64_t f = fpg * c + j;
				bool meta = (f >= fpg * c && f < meta_end) ||
					    (f >= csaddr && f < csaddr + (cssize + fsize - 1) / fsize);
				if (!bit(map, j) && !meta && !claimed[(size_t)f])
					r.leaked++;
			}
			nb += cnb;
			nf += cnf;
			ni += cni;
		}
		r.free_blocks = nb;
		r.free_frags = nf;
		int64_t t = sbo + 1008;
		if ((int64_t)u64(t + 8) != nb || (int64_t)u64(t + 24) != nf || (int64_t)u64(t + 16) != ni)
			r.problems.push_back("superblock totals");
	}
};

inline std::string describe(const Report &r)
{
	std::string s;
	for (auto &p : r.problems)
		s += p + "\n";
	return s + "leaked " + std::to_string(r.leaked);
}

} // namespace ufscheck
