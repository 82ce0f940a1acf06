#pragma once
#include "sys/types.h"

// The file-system consumer class "VFS": a mounted file system's device
// reads and writes as GEOM requests from the buffer cache.

struct g_consumer;
struct vnode;
struct bufobj;
struct buf;
struct thread;

__BEGIN_DECLS
extern struct buf_ops *g_vfs_bufops;
int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr);
void g_vfs_close(struct g_consumer *cp, struct thread *td);
void g_vfs_strategy(struct bufobj *bo, struct buf *bp);
__END_DECLS
