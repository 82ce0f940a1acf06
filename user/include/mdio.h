// The memory-disk control device's request record (/dev/mdctl).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the byte layout of the control device's request and names the values that go with it; the
// assertions stop the build if the layout shifts.
struct md_ioctl {
	unsigned md_version;
	unsigned md_unit;
	int md_type;
	char *md_file;
	int64_t md_mediasize;
	unsigned md_sectorsize;
	unsigned md_options;
	uint64_t md_base;
	int md_fwheads;
	int md_fwsectors;
	int64_t md_offset;
	int md_pad[95];   // a list's answer: [0] the count, then the units
} __attribute__((packed, aligned(4)));
_Static_assert(sizeof(struct md_ioctl) == 436, "md_ioctl layout");
// Packing leaves no gaps: three 4-byte fields and a 4-byte pointer make 16. An 8-byte pointer
// would give 20 and fail here.
_Static_assert(offsetof(struct md_ioctl, md_mediasize) == 16, "md_ioctl layout");
_Static_assert(offsetof(struct md_ioctl, md_offset) == 48, "md_ioctl layout");

#define MD_MALLOC 0
#define MD_PRELOAD 1
#define MD_VNODE 2
#define MD_SWAP 3
#define MD_RESERVE 0x02
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL
#define MDCTL_QUERY 0xC1B46D02UL
#define MDCTL_LIST 0xC1B46D03UL
