/*
 * Reads a UFS1 or UFS2 volume through pread and cross-checks its group maps, inodes and directory
 * tree. The superblock gives the geometry, which is range-checked before any table is sized by it.
 * The group maps then fill fused and the used bits, metadata and inodes claim fragments in owner,
 * and a walk from the root counts names. The last step compares these tables and lists what
 * disagrees, so the passes must run in that order. Blocks go through static buffers, so only one
 * scan may run at a time.
 */
#include "ufs_scan.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define CG_MAGIC 0x090255
#define IFMT 0170000
#define IFDIR 0040000
#define IFREG 0100000
#define IFLNK 0120000
// Nonzero, so a metadata fragment counts as owned. It cannot equal an inode number, since sane
// allows at most 4 Mi inodes.
#define META 0xFFFFFFFFu

struct dino {
	uint16_t mode;
	int16_t nlink;
	uint64_t size, blocks;
	int64_t db[12], ib[3];
};

static uint8_t blk[65536];
// One buffer per level of indirection: claim_indirect still reads its own block while the level
// below loads another. 65536 is the largest bsize that sane accepts.
static uint8_t ind[3][65536];
static uint8_t dirbuf[65536];

static int32_t i32(const uint8_t *p, unsigned off)
{
	int32_t v;
	memcpy(&v, p + off, 4);
	return v;
}

static int64_t i64(const uint8_t *p, unsigned off)
{
	int64_t v;
	memcpy(&v, p + off, 8);
	return v;
}

// The format must consume its arguments as longs. Only the first text is kept, but every fault is
// counted by kind and passed to report when that is set.
static void fault(struct scan *s, enum scan_fault kind, const char *what, long a, long b)
{
	char text[128];
	snprintf(text, sizeof text, what, a, b);
	if (s->faults++ == 0)
		snprintf(s->first_fault, sizeof s->first_fault, "%s", text);
	s->fault_kinds[kind]++;
	if (s->report != NULL)
		s->report(kind, text);
}

// UFS1 shifts each group's metadata by cgoffset times the bits of c outside cgmask. With fpg 1000,
// cgoffset 16 and a mask clearing the low four bits, group 17 starts at 17000 + 16 * 1.
static int64_t cgstart(const struct scan *s, int c)
{
	int64_t base = (int64_t)s->fpg * c;
	if (!s->ufs2)
		base += (int64_t)s->cgoffset * (c & ~s->cgmask);
	return base;
}

// Succeeds only when all len bytes arrive. Just the starting fragment is held against size; a read
// that runs off the device's end comes back short and fails.
static int rd(int fd, void *buf, unsigned len, int64_t frag, const struct scan *s)
{
	// A pointer of a damaged volume may lie anywhere.
	if (frag < 0 || frag >= s->size)
		return -1;
	return pread(fd, buf, len, (off_t)(frag * s->fsize)) == (ssize_t)len ? 0 : -1;
}

// Takes the first of the two places that carries a known magic. The fields are stored as found, so
// nothing may divide by them or index with them until sane has passed.
static int superblock(int fd, struct scan *s)
{
	static const long where[] = {65536, 8192};
	static uint8_t sb[2048];
	for (unsigned i = 0; i < 2; i++) {
		if (pread(fd, sb, sizeof sb, where[i]) != (ssize_t)sizeof sb)
			continue;
		int32_t magic = i32(sb, 1372);
		if (magic != 0x19540119 && magic != 0x011954)
			continue;
		s->ufs2 = magic == 0x19540119;
		s->sblkno = i32(sb, 8), s->cblkno = i32(sb, 12), s->iblkno = i32(sb, 16);
		s->dblkno = i32(sb, 20), s->cgoffset = i32(sb, 24), s->cgmask = i32(sb, 28);
		s->ncg = i32(sb, 44), s->bsize = i32(sb, 48), s->fsize = i32(sb, 52);
		s->frag = i32(sb, 56), s->inopb = i32(sb, 120), s->ipg = i32(sb, 184);
		s->fpg = i32(sb, 188), s->cssize = i32(sb, 156);
		s->clean = sb[209];
		s->flags = (uint32_t)i32(sb, 1312);
		s->csaddr = i64(sb, 1096);
		if (s->csaddr == 0 && !s->ufs2)
			s->csaddr = i32(sb, 32);
		// A UFS1 superblock whose word at 860 equals bsize is read through the same 64-bit size
		// and totals as UFS2; otherwise the 32-bit fields count.
		s->size = s->ufs2 || i32(sb, 860) == s->bsize ? i64(sb, 1080) : i32(sb, 36);
		if (s->ufs2 || i32(sb, 860) == s->bsize) {
			s->sb.dirs = i64(sb, 1008), s->sb.bfree = i64(sb, 1016);
			s->sb.ifree = i64(sb, 1024), s->sb.ffree = i64(sb, 1032);
		} else {
			s->sb.dirs = i32(sb, 192), s->sb.bfree = i32(sb, 196);
			s->sb.ifree = i32(sb, 200), s->sb.ffree = i32(sb, 204);
		}
		// Pointers per indirect block: a 32768-byte block holds 4096 on UFS2 and 8192 on UFS1.
		s->nindir = s->bsize / (s->ufs2 ? 8 : 4);
		return 0;
	}
	return -1;
}

// Within what a scan's tables may hold: 4 Mi inodes, 64 Mi fragments.
static int sane(const struct scan *s)
{
	// In 64 bits: the fields are whatever the volume holds.
	int64_t bsize = s->bsize, fsize = s->fsize, frag = s->frag, fpg = s->fpg, ipg = s->ipg;
	int64_t ncg = s->ncg, inopb = s->inopb;
	// The order matters: inopb > 0 is tested before anything divides by it. The 65536 limit on
	// bsize matches the static buffers. With 4 groups of 1000 fragments, size must lie in 3001 to
	// 4000.
	return bsize >= 4096 && bsize <= 65536 && fsize >= 512 && fsize <= bsize && frag >= 1 &&
	       frag <= 8 && bsize == fsize * frag && ncg > 0 && ipg > 0 && inopb > 0 && fpg > 0 &&
	       inopb <= bsize / 128 && ipg % inopb == 0 && s->iblkno > 0 && s->cblkno > 0 &&
	       s->cblkno + frag <= fpg && s->iblkno + frag <= fpg && s->dblkno <= fpg &&
	       s->cssize > 0 && ipg / inopb * frag <= fpg && ncg * ipg <= (1 << 22) &&
	       ncg * fpg <= (1 << 26) &&
	       // The groups cover the volume, the last one in part.
	       s->size > (ncg - 1) * fpg && s->size <= ncg * fpg;
}

// The volume's last fragment and its last group's header can be read: a
// superblock whose sizes say more than the device holds sizes no tables.
static int reachable(int fd, const struct scan *s)
{
	static uint8_t one[512];
	int64_t last = cgstart(s, s->ncg - 1);
	// 512 bytes is the smallest fsize that sane lets through, so each probe stays within one
	// fragment.
	return pread(fd, one, sizeof one, (off_t)((s->size - 1) * s->fsize)) == (ssize_t)sizeof one &&
	       last + s->cblkno < s->size &&
	       pread(fd, one, sizeof one, (off_t)((last + s->cblkno) * s->fsize)) ==
		   (ssize_t)sizeof one;
}

void ufs_scan_free(struct scan *s)
{
	if (s->tables != NULL)
		munmap(s->tables, s->tables_len);
	s->tables = NULL;
	s->ino = NULL, s->owner = NULL, s->fused = NULL, s->todo = NULL;
}

static int tables(struct scan *s, void *keep, unsigned long keep_len)
{
	uint64_t ni = (uint64_t)s->ncg * (uint64_t)s->ipg;
	uint64_t nf = (uint64_t)s->size;
	// One mapping holds all four arrays. The byte-wide fused comes last so that the 4-byte arrays
	// before it stay aligned.
	uint64_t len = ni * sizeof(struct scan_inode) + ni * 4 + nf * 4 + nf;
	len = (len + 4095) & ~(uint64_t)4095;
	if (keep != NULL && keep_len >= len) {
		// Clears only what this volume needs, but tables_len keeps the full mapped length so that
		// a later munmap gives back all of it.
		memset(keep, 0, (size_t)len);
		s->tables = keep, s->tables_len = keep_len;
	} else {
		if (keep != NULL)
			munmap(keep, keep_len);
		void *p = mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0);
		if (p == MAP_FAILED)
			return -1;
		s->tables = p, s->tables_len = (unsigned long)len;
	}
	uint8_t *p = s->tables;
	s->ino = (struct scan_inode *)p, p += ni * sizeof(struct scan_inode);
	s->todo = (uint32_t *)p, p += ni * 4;
	s->owner = (uint32_t *)p, p += nf * 4;
	s->fused = p;
	return 0;
}

// The groups' header counts (directories, free blocks, inodes and
// fragments), for the summary area's check.
#define SCAN_CS_GROUPS 4096
static int32_t cs_hdr[4 * SCAN_CS_GROUPS];

// The group maps: fragments in use, inode bits, the header's counts.
static int groups(int fd, struct scan *s)
{
	s->nfrags = 0;
	for (int c = 0; c < s->ncg; c++) {
		if (rd(fd, blk, (unsigned)s->bsize, cgstart(s, c) + s->cblkno, s) != 0)
			return -1;
		if (i32(blk, 4) != CG_MAGIC) {
			fault(s, SCAN_F_GROUP, "group %ld: no group header (%ld)", c, i32(blk, 4));
			return -1;
		}
		int32_t ndblk = i32(blk, 20), iusedoff = i32(blk, 92), freeoff = i32(blk, 96);
		// Keeps the writes to fused inside its size entries; the last group may hold fewer than
		// fpg fragments.
		if (ndblk < 0 || ndblk > s->fpg || (int64_t)c * s->fpg + ndblk > s->size) {
			fault(s, SCAN_F_GROUP, "group %ld: header counts %ld fragments, more than the group holds",
			      c, ndblk);
			return -1;
		}
		// In 64 bits: an offset near the top of the range must not wrap
		// past the test into a read far outside the block.
		int bad_inode_map = iusedoff < 0 || (int64_t)iusedoff + (s->ipg + 7) / 8 > s->bsize;
		if (bad_inode_map || freeoff < 0 || (int64_t)freeoff + (ndblk + 7) / 8 > s->bsize) {
			fault(s, SCAN_F_GROUP, "group %ld: header's map at %ld lies outside its block", c,
			      bad_inode_map ? iusedoff : freeoff);
			return -1;
		}
		int64_t nb = 0, nf = 0, ni = 0;
		// A set bit in the fragment map means free, so it is inverted here. The inode map below
		// has the opposite sense: set means in use.
		for (int32_t i = 0; i < ndblk; i++)
			s->fused[c * s->fpg + i] = !(blk[freeoff + i / 8] & (1 << (i % 8)));
		// A wholly free block counts once in nb and not in nf; a partly free one adds its free
		// fragments to nf. With frag 8, 8 free give one block, 3 free give three fragments.
		for (int32_t b = 0; b + s->frag <= ndblk; b += s->frag) {
			int k = 0;
			for (int j = 0; j < s->frag; j++)
				k += !s->fused[c * s->fpg + b + j];
			if (k == s->frag)
				nb++;
			else
				nf += k;
		}
		// The tail too short for a block can only give free fragments: with ndblk 1003 and frag 8,
		// these are 1000 to 1002.
		for (int32_t i = ndblk - ndblk % s->frag; i < ndblk; i++)
			nf += !s->fused[c * s->fpg + i];
		for (int32_t i = 0; i < s->ipg; i++) {
			s->ino[c * s->ipg + i].used = (blk[iusedoff + i / 8] >> (i % 8)) & 1;
			ni += !s->ino[c * s->ipg + i].used;
		}
		if (c < SCAN_CS_GROUPS)
			memcpy(cs_hdr + 4 * c, blk + 24, 16);
		// Unlike the damage above, a wrong count does not end the scan: the maps' own totals are
		// used from here on.
		if (nb != i32(blk, 28) || ni != i32(blk, 32) || nf != i32(blk, 36))
			fault(s, SCAN_F_GROUP, "group %ld: header counts differ from its maps (%ld free blocks)", c,
			      i32(blk, 28));
		s->maps.bfree += nb, s->maps.ffree += nf, s->maps.ifree += ni;
		s->nfrags = (uint32_t)(c * s->fpg + ndblk);
	}
	return 0;
}

// Each group's entry in the summary area against its header's counts.
static void summary_area(int fd, struct scan *s, const int32_t *hdr)
{
	// Rounded up to whole fragments: 100 groups need 1600 bytes, which is 2048 at fsize 1024. If
	// the area cannot be read, cs_differ stays 0.
	int64_t len = ((int64_t)s->ncg * 16 + s->fsize - 1) / s->fsize * s->fsize;
	if (len > (int64_t)sizeof blk || rd(fd, blk, (unsigned)len, s->csaddr, s) != 0)
		return;
	for (int c = 0; c < s->ncg; c++) {
		if (memcmp(blk + 16 * c, hdr + 4 * c, 16) != 0 && s->cs_differ++ == 0)
			s->cs_first = c;
	}
}

static void mark_meta(struct scan *s, int64_t from, int64_t to)
{
	for (int64_t f = from; f < to && f < s->nfrags; f++)
		if (f >= 0)
			s->owner[f] = META;
}

static void metadata(struct scan *s)
{
	for (int c = 0; c < s->ncg; c++) {
		int64_t base = cgstart(s, c);
		// Group 0 is marked from the volume's first fragment; later groups only from sblkno, as
		// the fragments ahead of it may hold data.
		mark_meta(s, c == 0 ? 0 : base + s->sblkno, base + s->dblkno);
	}
	mark_meta(s, s->csaddr, s->csaddr + (s->cssize + s->fsize - 1) / s->fsize);
}

static uint8_t iblk[65536];
static int64_t iblk_at = -1;   // the inode block in iblk

// Whole inode blocks: a raw device reads whole sectors only.
static int dinode(int fd, const struct scan *s, uint32_t ino, struct dino *d)
{
	unsigned size = s->ufs2 ? 256 : 128;
	// With ipg 128, inopb 32 and frag 8, inode 200 is index 72 of group 1: inode block 2, 16
	// fragments past iblkno, slot 8. Taking the slot from ino % inopb works because sane requires
	// ipg to be a multiple of inopb.
	int64_t fba = cgstart(s, (int)(ino / (uint32_t)s->ipg)) + s->iblkno +
		      (int64_t)((ino % (uint32_t)s->ipg) / (uint32_t)s->inopb) * s->frag;
	if (fba != iblk_at) {
		// Forgotten before the read, since a failed read may leave iblk partly overwritten.
		iblk_at = -1;
		if (rd(fd, iblk, (unsigned)s->bsize, fba, s) != 0)
			return -1;
		iblk_at = fba;
	}
	const uint8_t *raw = iblk + (ino % (uint32_t)s->inopb) * size;
	memcpy(&d->mode, raw, 2);
	memcpy(&d->nlink, raw + 2, 2);
	if (s->ufs2) {
		d->size = (uint64_t)i64(raw, 16);
		d->blocks = (uint64_t)i64(raw, 24);
		for (int k = 0; k < 12; k++)
			d->db[k] = i64(raw, 112 + 8 * k);
		for (int k = 0; k < 3; k++)
			d->ib[k] = i64(raw, 208 + 8 * k);
	} else {
		d->size = (uint64_t)i64(raw, 8);
		d->blocks = (uint32_t)i32(raw, 104);
		// UFS1 addresses are sign-extended, so one with its top bit set turns negative and is
		// refused by claim and rd.
		for (int k = 0; k < 12; k++)
			d->db[k] = i32(raw, 40 + 4 * k);
		for (int k = 0; k < 3; k++)
			d->ib[k] = i32(raw, 88 + 4 * k);
	}
	return 0;
}

static void claim(struct scan *s, uint32_t ino, int64_t a, int64_t n)
{
	// Counted from a, not to a + n: a damaged address may sit near INT64_MAX;
	// the first fragment outside the volume ends the claim.
	for (int64_t k = 0; k < n; k++) {
		int64_t f = a + k;
		if (f < 0 || f >= s->nfrags) {
			fault(s, SCAN_F_OUTSIDE, "inode %ld: fragment %ld outside the volume", ino, (long)f);
			return;
		}
		if (s->owner[f] != 0) {
			fault(s, SCAN_F_DUP, "inode %ld: fragment %ld has another owner", ino, (long)f);
			return;
		}
		if (!s->fused[f]) {
			fault(s, SCAN_F_FREEFRAG, "inode %ld: fragment %ld is marked free", ino, (long)f);
			return;
		}
		// Fragments taken before a fault stay with the inode; frags is later compared with the
		// inode's own block count.
		s->owner[f] = ino;
		s->ino[ino].frags++;
	}
}

static int64_t ptr(const struct scan *s, const uint8_t *b, int i)
{
	return s->ufs2 ? i64(b, 8 * (unsigned)i) : i32(b, 4 * (unsigned)i);
}

static void claim_indirect(int fd, struct scan *s, uint32_t ino, int64_t a, int level)
{
	// The pointer block itself is claimed first, as it counts towards the inode's blocks. The
	// level falls with each call, so even a block that points to itself ends the recursion.
	claim(s, ino, a, s->frag);
	if (rd(fd, ind[level], (unsigned)s->bsize, a, s) != 0) {
		fault(s, SCAN_F_UNREADABLE, "inode %ld: indirect block %ld unreadable", ino, (long)a);
		return;
	}
	for (int i = 0; i < s->nindir; i++) {
		int64_t p = ptr(s, ind[level], i);
		if (p == 0)
			continue;
		if (level == 0)
			claim(s, ino, p, s->frag);
		else
			claim_indirect(fd, s, ino, p, level - 1);
	}
}

static int has_blocks(const struct dino *d)
{
	unsigned kind = d->mode & IFMT;
	// A symbolic link without blocks keeps its target text where the addresses would be; claiming
	// those would report false faults.
	if (kind == IFLNK)
		return d->blocks != 0;
	return kind == IFREG || kind == IFDIR;
}

// Every fragment an inode in use addresses, reached or not: a released
// inode gives its blocks back by itself.
static int claims(int fd, struct scan *s)
{
	for (uint32_t ino = 0; ino < s->ninodes; ino++) {
		struct dino d;
		if (dinode(fd, s, ino, &d) != 0)
			return -1;
		// Recorded for free inodes too, because name and the walk look at the mode of whatever an
		// entry points to.
		s->ino[ino].mode = d.mode;
		s->ino[ino].nlink = d.nlink;
		s->ino[ino].blocks = (uint32_t)d.blocks;
		if (!s->ino[ino].used || d.mode == 0)
			continue;
		if ((d.mode & IFMT) == IFDIR)
			s->maps.dirs++;
		if (!has_blocks(&d))
			continue;
		int64_t nblocks = (int64_t)((d.size + (uint64_t)s->bsize - 1) / (uint64_t)s->bsize);
		for (int lbn = 0; lbn < 12; lbn++) {
			if (d.db[lbn] == 0)
				continue;
			int64_t used = s->bsize;
			// Only the file's last block may be shorter than bsize. With size 70000, bsize 32768
			// and fsize 4096, block 2 holds 4464 bytes and claims 2 fragments.
			if (lbn == nblocks - 1)
				used = (int64_t)d.size - (int64_t)lbn * s->bsize;
			claim(s, ino, d.db[lbn], (used + s->fsize - 1) / s->fsize);
		}
		for (int level = 0; level < 3; level++)
			if (d.ib[level] != 0)
				claim_indirect(fd, s, ino, d.ib[level], level);
	}
	return 0;
}

// The fragment address of a directory's logical block (0: a hole).
static int64_t bmap(int fd, struct scan *s, const struct dino *d, int64_t lbn)
{
	if (lbn < 12)
		return d->db[lbn];
	lbn -= 12;
	int64_t span = 1;
	for (int level = 0; level < 3; level++) {
		span *= s->nindir;
		// With nindir 4096, block 5000 becomes 4988 past the direct ones, then 892 at level 1:
		// entry 0 of the first block, entry 892 of the next. A failed read also returns 0, like a
		// hole.
		if (lbn < span) {
			int64_t a = d->ib[level];
			for (int k = 0; k <= level && a != 0; k++) {
				span /= s->nindir;
				if (rd(fd, ind[0], (unsigned)s->bsize, a, s) != 0)
					return 0;
				a = ptr(s, ind[0], (int)(lbn / span));
				lbn %= span;
			}
			return a;
		}
		lbn -= span;
	}
	return 0;
}

static void name(struct scan *s, uint32_t ino)
{
	if (ino >= s->ninodes) {
		fault(s, SCAN_F_NAME, "an entry names inode %ld, past the last (%ld)", (long)ino, (long)s->ninodes);
		return;
	}
	if (!s->ino[ino].used)
		fault(s, SCAN_F_NAME, "inode %ld: named, marked free (mode %lo)", (long)ino, s->ino[ino].mode);
	else if (s->ino[ino].mode == 0)
		fault(s, SCAN_F_NAME, "inode %ld: named, never written", (long)ino, 0);
	// Counted even when the inode is free, after the fault.
	s->ino[ino].names++;
}

// One directory's entries; subdirectories not yet reached go on todo.
static void entries(int fd, struct scan *s, uint32_t dir, uint32_t *todo, unsigned *ntodo)
{
	struct dino d;
	if (dinode(fd, s, dir, &d) != 0)
		return;
	for (int64_t lbn = 0; lbn * s->bsize < (int64_t)d.size; lbn++) {
		int64_t len = (int64_t)d.size - lbn * s->bsize;
		len = len < s->bsize ? len : s->bsize;
		int64_t a = bmap(fd, s, &d, lbn);
		if (a == 0 || rd(fd, dirbuf, (unsigned)len, a, s) != 0) {
			fault(s, SCAN_F_UNREADABLE, "directory %ld: block %ld unreadable", dir, (long)lbn);
			return;
		}
		for (int64_t off = 0; off < len;) {
			uint32_t e;
			uint16_t reclen;
			memcpy(&e, dirbuf + off, 4);
			memcpy(&reclen, dirbuf + off + 4, 2);
			unsigned namlen = dirbuf[off + 7];
			if (!s->ufs2 && namlen == 0)
				namlen = dirbuf[off + 6];
			// A reclen of at least 8 makes the loop advance. An entry may not cross a 512-byte
			// boundary: one at 500 with reclen 16 would end at 515 and is refused.
			if (reclen < 8 || off + reclen > len || off / 512 != (off + reclen - 1) / 512 ||
			    8 + namlen > reclen) {
				fault(s, SCAN_F_ENTRY, "directory %ld: bad entry at %ld", dir, (long)off);
				return;
			}
			const char *nm = (const char *)dirbuf + off + 8;
			int dot = namlen == 1 && nm[0] == '.';
			int dotdot = namlen == 2 && nm[0] == '.' && nm[1] == '.';
			if (e != 0) {
				// "." counts for the directory being read whatever inode it holds, while ".."
				// counts for the inode it names, which gives a parent one name per subdirectory.
				name(s, dot ? dir : e);
				if (!dot && !dotdot && e < s->ninodes && !s->ino[e].reached &&
				    (s->ino[e].mode & IFMT) == IFDIR && *ntodo < s->ninodes) {
					// Set when pushed, not when popped, so a directory enters the stack once and a
					// loop in the tree still ends.
					s->ino[e].reached = 1;
					todo[(*ntodo)++] = e;
				} else if (!dot && !dotdot && e < s->ninodes)
					s->ino[e].reached = 1;
			}
			off += reclen;
		}
	}
}

static void walk(int fd, struct scan *s)
{
	uint32_t *todo = s->todo;
	unsigned ntodo = 0;
	// Inode 2 is the root. With one subdirectory it gets 1 here, then ".", ".." and the child's
	// "..", making 4; the step after the loop takes it to 3, its proper link count.
	todo[ntodo++] = 2;
	s->ino[2].reached = 1;
	// Its own name, as every other directory's in its parent.
	s->ino[2].names = 1;
	while (ntodo > 0) {
		uint32_t d = todo[--ntodo];
		if ((s->ino[d].mode & IFMT) != IFDIR) {
			fault(s, SCAN_F_NAME, "inode %ld: reached as a directory, mode %lo", d, s->ino[d].mode);
			continue;
		}
		entries(fd, s, d, todo, &ntodo);
	}
	// The root's ".." names itself.
	if (s->ino[2].names > 0)
		s->ino[2].names--;
}

static void findings(struct scan *s)
{
	// Starts past the root, which walk marks as reached itself. Each list stops at SCAN_MAX_LIST,
	// so a full one may not be complete.
	for (uint32_t ino = 3; ino < s->ninodes; ino++) {
		const struct scan_inode *ip = &s->ino[ino];
		if (ip->used && !ip->reached && s->nlost_inodes < SCAN_MAX_LIST)
			s->lost_inodes[s->nlost_inodes++] = ino;
	}
	for (uint32_t ino = 2; ino < s->ninodes; ino++) {
		const struct scan_inode *ip = &s->ino[ino];
		if (ip->reached && ip->used && ip->mode != 0 && ip->nlink != ip->names &&
		    s->nmiscount < SCAN_MAX_LIST)
			s->miscount[s->nmiscount++] = ino;
	}
	for (uint32_t ino = 2; ino < s->ninodes; ino++) {
		const struct scan_inode *ip = &s->ino[ino];
		// Inode block counts are in 512-byte units: 10 fragments of 4096 bytes must show as 80.
		if (ip->used && ip->mode != 0 && ip->blocks != ip->frags * (uint32_t)(s->fsize / 512) &&
		    s->nblkcount < SCAN_MAX_LIST)
			s->blkcount[s->nblkcount++] = ino;
	}
	for (uint32_t f = 0; f < s->nfrags; f++) {
		if (!s->fused[f] || s->owner[f] != 0)
			continue;
		s->lost_frags++;
		unsigned n = s->nlost_runs;
		// Neighbours extend the last run: fragments 100 and 101 become (100, 2). lost_frags goes
		// on counting when the list is full.
		if (n > 0 && s->lost_runs[n - 1][0] + s->lost_runs[n - 1][1] == f)
			s->lost_runs[n - 1][1]++;
		else if (n < SCAN_MAX_LIST) {
			s->lost_runs[n][0] = f;
			s->lost_runs[n][1] = 1;
			s->nlost_runs++;
		}
	}
}

int64_t ufs_scan_inode_at(const struct scan *s, uint32_t ino)
{
	// The same arithmetic as in dinode, so the two must change together. It needs the geometry of
	// a successful scan, as it divides by ipg and inopb.
	int64_t fba = cgstart(s, (int)(ino / (uint32_t)s->ipg)) + s->iblkno +
		      (int64_t)((ino % (uint32_t)s->ipg) / (uint32_t)s->inopb) * s->frag;
	return fba * s->fsize + (int64_t)(ino % (uint32_t)s->inopb) * (s->ufs2 ? 256 : 128);
}

int ufs_scan(int fd, struct scan *s)
{
	// Read before the memset so that the mapping and the callback survive it. The caller must
	// therefore zero the struct before its first scan.
	void *keep = s->tables;
	unsigned long keep_len = s->tables_len;
	void (*report)(enum scan_fault, const char *) = s->report;
	memset(s, 0, sizeof *s);
	s->report = report;
	s->tables = keep, s->tables_len = keep_len;
	// The cached inode block may come from another volume or from before a repair.
	iblk_at = -1;
	if (superblock(fd, s) != 0 || !sane(s) || !reachable(fd, s))
		return -1;
	if (tables(s, keep, keep_len) != 0)
		return -1;
	s->ninodes = (uint32_t)(s->ncg * s->ipg);
	if (groups(fd, s) != 0)
		return -1;
	// cs_hdr has room for 4096 groups only; on larger volumes the comparison is left out.
	if (s->ncg <= SCAN_CS_GROUPS)
		summary_area(fd, s, cs_hdr);
	metadata(s);
	if (claims(fd, s) != 0)
		return -1;
	walk(fd, s);
	findings(s);
	// 0 means the scan ran to its end, not that the volume is consistent: faults and the lists
	// tell that.
	return 0;
}
