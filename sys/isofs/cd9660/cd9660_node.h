#pragma once
// The in-memory node of a cd9660 vnode, the file handle, and the entry
// points shared by the mount, node, lookup and vnode-operation files.

#include "sys/types.h"
#include "isofs/cd9660/iso.h"

struct vnode;
struct mount;
struct thread;
struct buf;
struct vop_vector;
struct lockf;

struct cd9660_timespec {
	int32_t tv_sec;
	int32_t tv_nsec;
};

struct cd9660_node {
	struct vnode *cdn_vnode;
	uint32_t cdn_flags;
	uint32_t cdn_file_number;           // the vnode hash key
	struct cd9660_mount_data *cdn_mount_data;
	struct lockf *cdn_lock_list;        // advisory locks
	int32_t cdn_dir_cache_offset;       // directories: where the next lookup starts
	int32_t cdn_dir_offset;             // directories: lookup's cursor
	uint32_t cdn_found_file_number;     // directories: found by the last lookup
	int32_t cdn_extent;
	int32_t cdn_size;
	int32_t cdn_start_block;            // extent + extended attribute length
	struct cd9660_timespec cdn_atime;
	struct cd9660_timespec cdn_mtime;
	struct cd9660_timespec cdn_ctime;
	uint16_t cdn_mode;
	uint32_t cdn_uid;
	uint32_t cdn_gid;
	uint16_t cdn_links;
	uint32_t cdn_rdev;
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_node, cdn_extent) == 32);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_node, cdn_atime) == 44);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct cd9660_node, cdn_mode) == 68);
static_assert(sizeof(void *) != 4 || sizeof(struct cd9660_node) == 88);

#define CDN_ACCESSED 0x20

#define VTOCD(vp) ((struct cd9660_node *)(vp)->v_data)
#define CDTOV(ip) ((ip)->cdn_vnode)

// The file handle.
struct cd9660_fid {
	uint16_t cdf_len;           // always 12
	uint16_t cdf_pad;
	uint32_t cdf_file_number;
	uint32_t cdf_start_block;
};
static_assert(sizeof(struct cd9660_fid) == 12);

__BEGIN_DECLS
extern struct vop_vector cd9660_vnodeops;
extern struct vop_vector cd9660_fifoops;
// Set when a vnode still in use is deactivated or reclaimed: report it.
extern int prtactive;

int cd9660_vget_internal(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp,
			 int relocated, struct iso_directory_record *isodir);
int cd9660_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
struct buf *cd9660_extattr_block(struct iso_directory_record *isodir, struct cd9660_node *ip);
void cd9660_defattr(struct iso_directory_record *isodir, struct cd9660_node *inop,
		    struct buf *bp);
void cd9660_deftstamp(struct iso_directory_record *isodir, struct cd9660_node *inop,
		      struct buf *bp);

struct vop_cachedlookup_args;
struct vop_inactive_args;
struct vop_reclaim_args;
int cd9660_lookup(struct vop_cachedlookup_args *ap);
int cd9660_inactive(struct vop_inactive_args *ap);
int cd9660_reclaim(struct vop_reclaim_args *ap);
__END_DECLS
