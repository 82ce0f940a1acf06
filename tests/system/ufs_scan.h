// A whole-volume scan of a UFS1 or UFS2 image read through a descriptor
// (the raw device of an unmounted volume): the group maps, every inode,
// the tree from the root, and what a check-and-repair pass needs from
// them: inodes and fragments marked in use that nothing reaches, link
// counts that differ from the names, and the free totals the maps hold
// beside the superblock's. Plain C over pread, so it builds on the host
// too.
#pragma once

#include <stdint.h>

#define SCAN_MAX_FRAGS (1 << 15)
#define SCAN_MAX_INODES 8192
#define SCAN_MAX_LIST 1024

struct scan_inode {
	uint16_t mode;
	int16_t nlink;
	uint16_t names;     // entries naming it (".", ".." of its children included)
	uint32_t frags;     // fragments it addresses (indirect blocks too)
	uint32_t blocks;    // its block count (512-byte units)
	uint8_t used;       // its bit in the group's inode map
	uint8_t reached;    // named from the root down
};

struct scan_totals {
	int64_t dirs, bfree, ifree, ffree;
};

struct scan {
	int ufs2;
	int32_t sblkno, cblkno, iblkno, dblkno, cgoffset, cgmask;
	int32_t ncg, bsize, fsize, frag, inopb, ipg, fpg, nindir, cssize;
	int64_t csaddr;
	uint8_t clean;
	uint32_t flags;             // the superblock's flag word
	struct scan_totals sb;      // the superblock's totals
	struct scan_totals maps;    // counted from the group maps
	uint32_t ninodes, nfrags;
	struct scan_inode ino[SCAN_MAX_INODES];
	uint32_t owner[SCAN_MAX_FRAGS];   // the inode addressing it, 0 for none
	uint8_t fused[SCAN_MAX_FRAGS];    // marked in use in its group's map
	// What a repair must do, in the order it is done.
	uint32_t lost_inodes[SCAN_MAX_LIST];    // in use, named nowhere
	unsigned nlost_inodes;
	uint32_t miscount[SCAN_MAX_LIST];       // named, link count wrong
	unsigned nmiscount;
	uint32_t blkcount[SCAN_MAX_LIST];       // in use, block count wrong
	unsigned nblkcount;
	uint32_t lost_runs[SCAN_MAX_LIST][2];   // (first fragment, count) nothing owns
	unsigned nlost_runs;
	uint32_t lost_frags;
	// Faults no repair may paper over: a name of a free inode, a
	// pointer to a free or twice-owned fragment, a bad entry.
	unsigned faults;
	char first_fault[128];
};

// The byte offset of an inode on the volume a scan read.
int64_t ufs_scan_inode_at(const struct scan *s, uint32_t ino);

// Reads and checks the volume on fd; 0, or -1 when it cannot be read as
// UFS at all (or is larger than the scan's tables).
int ufs_scan(int fd, struct scan *s);
