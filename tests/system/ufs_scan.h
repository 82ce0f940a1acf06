// A whole-volume scan of a UFS1 or UFS2 image read through a descriptor
// (the raw device of an unmounted volume): the group maps, every inode,
// the tree from the root, and what a check-and-repair pass needs from
// them: inodes and fragments marked in use that nothing reaches, link
// counts that differ from the names, and the free totals the maps hold
// beside the superblock's. Plain C over pread, so it builds on the host
// too.
#pragma once

#include <stdint.h>

#define SCAN_MAX_LIST 1024

// The kinds of faults a scan finds that no repair of the check-and-repair
// nodes may paper over, counted apart.
enum scan_fault {
	SCAN_F_DUP,        // a fragment two inodes address
	SCAN_F_OUTSIDE,    // a pointer past the volume
	SCAN_F_FREEFRAG,   // a pointer to a fragment the maps mark free
	SCAN_F_ENTRY,      // a directory entry that cannot be read
	SCAN_F_NAME,       // an entry naming a free, unwritten or impossible inode
	SCAN_F_UNREADABLE, // a block that cannot be read
	SCAN_F_GROUP,      // a group header whose counts differ from its maps
	SCAN_F_KINDS
};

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
	int64_t size;               // the volume's fragments
	uint8_t clean;
	uint32_t flags;             // the superblock's flag word
	struct scan_totals sb;      // the superblock's totals
	struct scan_totals maps;    // counted from the group maps
	uint32_t ninodes, nfrags;
	// Tables sized by the volume, mapped by ufs_scan (ufs_scan_free
	// gives them back; a later scan reuses them).
	struct scan_inode *ino;           // [ninodes]
	uint32_t *owner;                  // [nfrags]: the inode addressing it, 0 for none
	uint8_t *fused;                   // [nfrags]: marked in use in its group's map
	uint32_t *todo;                   // [ninodes]: the directory walk's stack
	void *tables;
	unsigned long tables_len;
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
	// Groups whose entry in the summary area differs from their header's
	// counts (no check-and-repair node rewrites that area).
	unsigned cs_differ;
	int32_t cs_first;
	unsigned faults;
	unsigned fault_kinds[SCAN_F_KINDS];
	char first_fault[128];
	// Called with each fault's text when set (kept across scans).
	void (*report)(enum scan_fault kind, const char *text);
};

// The byte offset of an inode on the volume a scan read.
int64_t ufs_scan_inode_at(const struct scan *s, uint32_t ino);

// Reads and checks the volume on fd; 0, or -1 when it cannot be read as
// UFS at all (or its tables cannot be had).
int ufs_scan(int fd, struct scan *s);

// Gives back the tables of the last scan.
void ufs_scan_free(struct scan *s);
