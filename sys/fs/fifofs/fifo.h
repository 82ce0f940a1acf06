#pragma once
// Named pipes: a FIFO vnode of any file system, once opened, carries a
// connected pair of local stream sockets; writers send into one, readers
// receive from the other. File systems give their FIFO vnodes a vector of
// their own (access, attributes, inactive, reclaim, print) whose fallback
// is fifo_specops.

#include "sys/types.h"
#include "sys/malloc.h"

struct file;
struct fileops;
struct filterops;
struct socket;
struct vnode;
struct vop_vector;

// The vnode's FIFO record (v_fifoinfo), while anybody has it open.
struct fifoinfo {
	struct socket *read_socket;  // readers receive from it
	struct socket *write_socket; // writers send into it
	int32_t readers;             // open descriptors with read access
	int32_t writers;             // open descriptors with write access
};

#define FIFO_LOWAT 512               // free space that makes a FIFO writable

MALLOC_DECLARE(M_VNODE);

__BEGIN_DECLS
extern struct vop_vector fifo_specops;
extern struct fileops fifo_ops_f;
extern struct filterops fiforead_filtops, fifowrite_filtops, fifo_notsup_filtops;
int fifo_printinfo(struct vnode *vp);
__END_DECLS
