#pragma once
// The memory disk's control device "mdctl": the request record and codes.

#include "sys/types.h"
#include "sys/ioccom.h"

enum md_types { MD_MALLOC, MD_PRELOAD, MD_VNODE, MD_SWAP };
#define MD_TYPE_MALLOC 0
#define MD_TYPE_PRELOAD 1
#define MD_TYPE_VNODE 2
#define MD_TYPE_SWAP 3

#define MDNPAD 95
#define MDCTL_LIST_MAX (MDNPAD - 2)

struct md_ioctl {
	unsigned md_version;    // must be 0
	unsigned md_unit;
	int md_type;
	char *md_file;          // user address of the backing file's path
	int64_t md_mediasize;
	unsigned md_sectorsize; // 0 means 512
	unsigned md_options;
	uint64_t md_base;       // preload: kernel address of the image
	int md_fwheads;
	int md_fwsectors;
	int64_t md_offset;      // compressed image: header offset in the file
	int md_pad[MDNPAD];     // MDCTL_LIST: count, then unit numbers
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct md_ioctl) == 436);
static_assert(__builtin_offsetof(struct md_ioctl, md_file) == 12 || sizeof(void *) != 4);
static_assert(__builtin_offsetof(struct md_ioctl, md_mediasize) == 16);
static_assert(__builtin_offsetof(struct md_ioctl, md_sectorsize) == 24);
static_assert(__builtin_offsetof(struct md_ioctl, md_options) == 28);
static_assert(__builtin_offsetof(struct md_ioctl, md_base) == 32);
static_assert(__builtin_offsetof(struct md_ioctl, md_fwheads) == 40);
static_assert(__builtin_offsetof(struct md_ioctl, md_fwsectors) == 44);
static_assert(__builtin_offsetof(struct md_ioctl, md_offset) == 48);
static_assert(__builtin_offsetof(struct md_ioctl, md_pad) == 56);

#define MD_NAME "md"
#define MDCTL_NAME "mdctl"
#define MDIOVERSION 0

#define MDCTL_ATTACH 0xC1B46D00UL
#define MDCTL_DETACH 0xC1B46D01UL
#define MDCTL_QUERY 0xC1B46D02UL
#define MDCTL_LIST 0xC1B46D03UL
#define MDCTL_PROBE 0xC1B46D05UL
#define MD_CLASS_IOCTL_4 0x20006D04UL

#define MD_RESERVE 0x02
#define MD_AUTOUNIT 0x04
#define MD_READONLY 0x08
#define MD_COMPRESS 0x10
#define MD_FORCE 0x20
#define MD_ASYNC 0x40
#define MD_CMPIMAGE 0x80
#define MD_OPT_RESERVE MD_RESERVE
#define MD_OPT_AUTOUNIT MD_AUTOUNIT
#define MD_OPT_READONLY MD_READONLY
#define MD_OPT_COMPRESS MD_COMPRESS
#define MD_OPT_FORCE MD_FORCE
#define MD_OPT_ASYNC MD_ASYNC
#define MD_OPT_CMPIMAGE MD_CMPIMAGE
#define MD_STATE_SHUTDOWN 0x10000
