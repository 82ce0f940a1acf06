#pragma once
// Helpers shared by the snapshot files: a snapshot's pointer for one
// block, found in its inode or in an indirect buffer.

#include "sys/types.h"

struct buf;
struct vnode;
struct ufs_inode;

// The kernel's own credential.
#define KERNCRED (thread0.td_ucred)

struct snap_slot {
	struct buf *ibp;  // the indirect buffer, or none for a direct pointer
	struct ufs_inode *ip;
	int32_t *p32;
	int64_t *p64;
};

__BEGIN_DECLS
extern int snap_readblock_fault;
// Finds snapshot vp's pointer for block lbn (the indirect blocks exist).
int snap_lookup(struct vnode *vp, int64_t lbn, int flags, struct snap_slot *s);
int64_t snap_get(const struct snap_slot *s);
void snap_set(struct snap_slot *s, int64_t v);
void snap_release(struct snap_slot *s);
// Allocates snapshot vp's block lbn for a copy.
int snap_alloc_copy(struct vnode *vp, int64_t lbn, struct buf **bpp);
__END_DECLS
