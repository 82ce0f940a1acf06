// An empty UFS2 volume: the superblock at 64 KiB (a copy in every group),
// groups as large as one block of maps allows, each with its header, its
// inodes (the first two blocks written, the kernel initializes the rest
// as it hands them out), then data; the summary area and the root
// directory at the start of the first group's data. Plain C over pwrite.

#include "newfs_ufs.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define SBLOCK 65536
#define SBLOCKSIZE 8192
#define SB_BYTES 1376
#define CG_HDR 168          // the group header as laid out, maps after it
#define CG_MAGIC 0x090255
#define UFS2_MAGIC 0x19540119
#define DINODE 256
#define ROOTINO 2
#define NDADDR 12

static uint8_t sb[SBLOCKSIZE];
static uint8_t cgbuf[65536];
static uint8_t blk[65536];

static void put32(uint8_t *b, unsigned off, int64_t v)
{
	int32_t x = (int32_t)v;
	memcpy(b + off, &x, 4);
}

static void put64(uint8_t *b, unsigned off, int64_t v)
{
	memcpy(b + off, &v, 8);
}

static int log2i(int64_t v)
{
	int n = 0;
	while (((int64_t)1 << n) < v)
		n++;
	return n;
}

static int64_t roundup_to(int64_t v, int64_t m)
{
	return (v + m - 1) / m * m;
}

struct geom {
	int64_t bsize, fsize, frag, size, dsize;
	int64_t sblkno, cblkno, iblkno, dblkno;
	int64_t ncg, fpg, ipg, inopb, cssize, cgsize, csaddr;
	int64_t contigsumsize;
	// The group header's map offsets.
	int64_t iusedoff, freeoff, clustersumoff, clusteroff, nextfreeoff;
};

static void map_offsets(struct geom *g)
{
	g->iusedoff = CG_HDR;
	g->freeoff = g->iusedoff + (g->ipg + 7) / 8;
	g->clustersumoff = roundup_to(g->freeoff + (g->fpg + 7) / 8, 4) - 4;
	g->clusteroff = g->clustersumoff + 4 * (g->contigsumsize + 1);
	g->nextfreeoff = g->clusteroff + (g->fpg / g->frag + 7) / 8;
}

static int64_t inodes_for(const struct geom *g, int64_t fpg, int64_t density)
{
	int64_t ipg = roundup_to(fpg * g->fsize / density, g->inopb);
	return ipg < g->inopb ? g->inopb : ipg;
}

static int bad(char *err, int errlen, const char *what)
{
	snprintf(err, (size_t)errlen, "%s", what);
	return -1;
}

static int geometry(struct geom *g, int64_t bytes, const struct newfs_opts *o, char *err,
		    int errlen)
{
	memset(g, 0, sizeof(*g));
	g->bsize = o->bsize, g->fsize = o->fsize, g->frag = g->bsize / g->fsize;
	g->inopb = g->bsize / DINODE;
	g->size = bytes / g->fsize;
	g->sblkno = roundup_to((SBLOCK + SBLOCKSIZE + g->fsize - 1) / g->fsize, g->frag);
	g->cblkno = g->sblkno + roundup_to((SBLOCKSIZE + g->fsize - 1) / g->fsize, g->frag);
	g->iblkno = g->cblkno + g->frag;
	int64_t maxcontig = 65536 / g->bsize > 1 ? 65536 / g->bsize : 1;
	g->contigsumsize = maxcontig < 16 ? maxcontig : 16;
	// The largest group whose maps fit the header's block, no larger
	// than the volume.
	int64_t fpg = roundup_to(g->size, g->frag);
	for (;;) {
		g->fpg = fpg;
		g->ipg = inodes_for(g, fpg, o->density);
		map_offsets(g);
		if (g->nextfreeoff <= g->bsize && g->ipg <= 0x7fffffff / 2)
			break;
		fpg -= g->frag * 8;
		if (fpg < g->frag * 64)
			return bad(err, errlen, "no group layout fits these block and fragment sizes");
	}
	g->dblkno = g->iblkno + g->ipg * DINODE / g->fsize;
	g->ncg = (g->size + g->fpg - 1) / g->fpg;
	// A last group too small for its header and inodes and some data is
	// left off.
	int64_t last = g->size - (g->ncg - 1) * g->fpg;
	if (g->ncg > 1 && last < g->dblkno + 4 * g->frag) {
		g->ncg--;
		g->size = g->ncg * g->fpg;
	}
	g->cssize = roundup_to(g->ncg * 16, g->fsize);
	g->csaddr = g->dblkno;
	if (g->dblkno + g->cssize / g->fsize + g->frag > (g->size < g->fpg ? g->size : g->fpg))
		return bad(err, errlen, "the device is too small for a volume of these sizes");
	g->cgsize = roundup_to(g->nextfreeoff, g->fsize);
	g->dsize = g->size - g->sblkno - g->ncg * (g->dblkno - g->sblkno) - g->cssize / g->fsize;
	return 0;
}

static int wr(int fd, const void *b, int64_t len, int64_t off)
{
	return pwrite(fd, b, (size_t)len, (off_t)off) == (ssize_t)len ? 0 : -1;
}

static int isfree(const uint8_t *map, int64_t f)
{
	return (map[f / 8] >> (f % 8)) & 1;
}

// One group's header and maps into cgbuf; its counts into cs.
static void group(const struct geom *g, int64_t c, int64_t now, int64_t rootfrag, int64_t *cs)
{
	memset(cgbuf, 0, (size_t)g->bsize);
	int64_t base = c * g->fpg;
	int64_t ndblk = g->size - base < g->fpg ? g->size - base : g->fpg;
	uint8_t *imap = cgbuf + g->iusedoff, *fmap = cgbuf + g->freeoff;
	uint8_t *cmap = cgbuf + g->clusteroff;
	int64_t nifree = g->ipg, ndir = 0;
	if (c == 0) {
		for (int i = 0; i <= ROOTINO; i++)
			imap[i / 8] |= (uint8_t)(1 << (i % 8));
		nifree -= ROOTINO + 1;
		ndir = 1;
	}
	// Free: the space before a copy of the superblock (not in group 0,
	// where the boot area and the superblock are), and the data.
	int64_t dupper = g->dblkno + (c == 0 ? g->cssize / g->fsize : 0);
	for (int64_t f = 0; f < ndblk; f++) {
		int used = f >= g->sblkno && f < dupper;
		if (c == 0 && (f < dupper || base + f == rootfrag))
			used = 1;
		if (!used)
			fmap[f / 8] |= (uint8_t)(1 << (f % 8));
	}
	int64_t nbfree = 0, nffree = 0, run = 0;
	int32_t frsum[8] = {0}, clsum[17] = {0};
	for (int64_t b = 0; b * g->frag < ndblk; b++) {
		int64_t f0 = b * g->frag, n = ndblk - f0 < g->frag ? ndblk - f0 : g->frag;
		int64_t nfree = 0, piece = 0;
		for (int64_t j = 0; j < n; j++)
			nfree += isfree(fmap, f0 + j);
		if (n == g->frag && nfree == g->frag) {
			nbfree++;
			cmap[b / 8] |= (uint8_t)(1 << (b % 8));
			run++;
			continue;
		}
		if (run > 0)
			clsum[run < g->contigsumsize ? run : g->contigsumsize]++;
		run = 0;
		nffree += nfree;
		// Runs of free fragments inside the block, by length.
		for (int64_t j = 0; j <= n; j++) {
			if (j < n && isfree(fmap, f0 + j)) {
				piece++;
			} else if (piece > 0) {
				frsum[piece]++;
				piece = 0;
			}
		}
	}
	if (run > 0)
		clsum[run < g->contigsumsize ? run : g->contigsumsize]++;
	put32(cgbuf, 4, CG_MAGIC);
	put32(cgbuf, 12, c);
	put32(cgbuf, 20, ndblk);
	put32(cgbuf, 24, ndir);
	put32(cgbuf, 28, nbfree);
	put32(cgbuf, 32, nifree);
	put32(cgbuf, 36, nffree);
	for (int i = 1; i < 8; i++)
		put32(cgbuf, 52 + 4 * (unsigned)i, frsum[i]);
	put32(cgbuf, 92, g->iusedoff);
	put32(cgbuf, 96, g->freeoff);
	put32(cgbuf, 100, g->nextfreeoff);
	put32(cgbuf, 104, g->clustersumoff);
	put32(cgbuf, 108, g->clusteroff);
	put32(cgbuf, 112, ndblk / g->frag);
	put32(cgbuf, 116, g->ipg);
	put32(cgbuf, 120, g->ipg < 2 * g->inopb ? g->ipg : 2 * g->inopb);
	put64(cgbuf, 136, now);
	for (int i = 1; i <= g->contigsumsize; i++)
		put32(cgbuf, (unsigned)(g->clustersumoff + 4 * i), clsum[i]);
	cs[0] = ndir, cs[1] = nbfree, cs[2] = nifree, cs[3] = nffree;
}

static void superblock(const struct geom *g, const struct newfs_opts *o, int64_t now,
		       uint32_t seed, const int64_t *tot)
{
	memset(sb, 0, sizeof(sb));
	int64_t nindir = g->bsize / 8;
	put32(sb, 8, g->sblkno);
	put32(sb, 12, g->cblkno);
	put32(sb, 16, g->iblkno);
	put32(sb, 20, g->dblkno);
	put32(sb, 32, now);
	put32(sb, 44, g->ncg);
	put32(sb, 48, g->bsize);
	put32(sb, 52, g->fsize);
	put32(sb, 56, g->frag);
	put32(sb, 60, 8);                           // minfree, per cent
	put32(sb, 72, ~(g->bsize - 1));
	put32(sb, 76, ~(g->fsize - 1));
	put32(sb, 80, log2i(g->bsize));
	put32(sb, 84, log2i(g->fsize));
	put32(sb, 88, 65536 / g->bsize > 1 ? 65536 / g->bsize : 1);   // maxcontig
	put32(sb, 92, g->bsize / 8);                // blocks of one file per group
	put32(sb, 96, log2i(g->frag));
	put32(sb, 100, log2i(g->fsize) - 9);
	put32(sb, 104, roundup_to(SB_BYTES, g->fsize));
	put32(sb, 116, nindir);
	put32(sb, 120, g->inopb);
	put32(sb, 144, (int32_t)now);
	put32(sb, 148, (int32_t)seed);
	put32(sb, 156, g->cssize);
	put32(sb, 160, g->cgsize);
	put32(sb, 184, g->ipg);
	put32(sb, 188, g->fpg);
	sb[209] = 1;                                // clean
	sb[211] = 0x80;                             // the flags are in the word
	put32(sb, 860, g->bsize);
	put64(sb, 1000, SBLOCK);
	for (int i = 0; i < 4; i++)
		put64(sb, 1008 + 8 * (unsigned)i, tot[i]);
	put64(sb, 1072, now);
	put64(sb, 1080, g->size);
	put64(sb, 1088, g->dsize);
	put64(sb, 1096, g->csaddr);
	put32(sb, 1196, 16384);                     // expected file size
	put32(sb, 1200, 64);                        // expected files per directory
	put32(sb, 1312, o->soft_updates ? 0x02 : 0);
	put32(sb, 1316, g->contigsumsize);
	put32(sb, 1320, (NDADDR + 3) * 8);          // short symlinks in the inode
	put32(sb, 1324, 2);                         // the 4.4 inode format
	int64_t max = NDADDR, span = 1;
	for (int i = 0; i < 3; i++) {
		span *= nindir;
		max += span;
	}
	uint64_t maxfile = (uint64_t)max * (uint64_t)g->bsize - 1;
	put64(sb, 1328, (int64_t)maxfile);
	put64(sb, 1336, g->bsize - 1);
	put64(sb, 1344, g->fsize - 1);
	put32(sb, 1372, UFS2_MAGIC);
}

int newfs_ufs(int fd, int64_t bytes, const struct newfs_opts *o, int64_t now, uint32_t seed,
	      struct newfs_info *info, char *err, int errlen)
{
	struct geom g;
	if (geometry(&g, bytes, o, err, errlen) != 0)
		return -1;
	int64_t rootfrag = g.csaddr + g.cssize / g.fsize;
	int64_t tot[4] = {0, 0, 0, 0};
	static uint8_t csbuf[65536];
	if (g.cssize > (int64_t)sizeof(csbuf))
		return bad(err, errlen, "too many groups for the summary area here");
	memset(csbuf, 0, sizeof(csbuf));
	// What an older volume left where a superblock is looked for.
	memset(blk, 0, (size_t)g.bsize);
	static const int64_t old_sb[] = {0, 8192, 262144};
	for (unsigned i = 0; i < 3; i++)
		if (old_sb[i] + SBLOCKSIZE <= g.size * g.fsize &&
		    wr(fd, blk, SBLOCKSIZE, old_sb[i]) != 0)
			return bad(err, errlen, "cannot write the device");
	for (int64_t c = 0; c < g.ncg; c++) {
		int64_t cs[4];
		group(&g, c, now, rootfrag, cs);
		int64_t base = c * g.fpg * g.fsize;
		if (wr(fd, cgbuf, g.bsize, base + g.cblkno * g.fsize) != 0)
			return bad(err, errlen, "cannot write the device");
		for (int i = 0; i < 4; i++)
			tot[i] += cs[i];
		memcpy(csbuf + 16 * c, (int32_t[]){(int32_t)cs[0], (int32_t)cs[1], (int32_t)cs[2],
						   (int32_t)cs[3]},
		       16);
		// The inodes the header says are initialized: zeros but the root.
		int64_t inited = g.ipg < 2 * g.inopb ? g.ipg : 2 * g.inopb;
		for (int64_t i = 0; i < inited; i += g.inopb) {
			memset(blk, 0, (size_t)g.bsize);
			if (c == 0 && i == 0) {
				uint8_t *ip = blk + ROOTINO * DINODE;
				uint16_t mode = 040755;
				int16_t nlink = 2;
				memcpy(ip, &mode, 2);
				memcpy(ip + 2, &nlink, 2);
				put32(ip, 12, g.bsize);        // preferred I/O size
				put64(ip, 16, 512);            // one directory block
				put64(ip, 24, g.fsize / 512);  // sectors held
				for (unsigned t = 32; t <= 56; t += 8)
					put64(ip, t, now);     // access, change, birth times
				put32(ip, 80, (int32_t)(seed | 1));   // generation
				put64(ip, 112, rootfrag);
			}
			if (wr(fd, blk, g.bsize,
			       base + (g.iblkno + i / g.inopb * g.frag) * g.fsize) != 0)
				return bad(err, errlen, "cannot write the device");
		}
	}
	// The root directory: "." and "..", both itself.
	memset(blk, 0, (size_t)g.fsize);
	put32(blk, 0, ROOTINO);
	put32(blk, 4, 12 | (4 << 16) | (1 << 24));
	blk[8] = '.';
	put32(blk, 12, ROOTINO);
	put32(blk, 16, 500 | (4 << 16) | (2 << 24));
	blk[20] = '.', blk[21] = '.';
	if (wr(fd, blk, g.fsize, rootfrag * g.fsize) != 0 ||
	    wr(fd, csbuf, g.cssize, g.csaddr * g.fsize) != 0)
		return bad(err, errlen, "cannot write the device");
	superblock(&g, o, now, seed, tot);
	for (int64_t c = g.ncg - 1; c >= 0; c--) {
		int64_t at = c == 0 ? SBLOCK : (c * g.fpg + g.sblkno) * g.fsize;
		if (wr(fd, sb, SBLOCKSIZE, at) != 0)
			return bad(err, errlen, "cannot write the device");
	}
	if (info != NULL) {
		info->frags = g.size;
		info->ncg = (int32_t)g.ncg, info->fpg = (int32_t)g.fpg, info->ipg = (int32_t)g.ipg;
		info->free_blocks = tot[1], info->free_frags = tot[3], info->free_inodes = tot[2];
	}
	return 0;
}
