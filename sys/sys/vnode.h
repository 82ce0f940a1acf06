#pragma once
// Vnodes: the file objects of the virtual file system layer. Until that
// layer exists a vnode is an operations vector and the driver's data, and
// the kernel reads and writes it through vn_rdwr.

#include "sys/types.h"
#include "sys/uio.h"

struct mount;
struct thread;
struct ucred;
struct vnode;

// vn_rdwr I/O flags.
#define IO_UNIT 0x0001         // all or nothing
#define IO_NODELOCKED 0x0008   // the vnode is already locked

#define NOCRED ((struct ucred *)0)
#define MAXBSIZE 65536         // largest piece vn_rdwr_inchunks passes on

struct vop_vector {
	int (*vop_read)(struct vnode *vp, struct uio *uio, int ioflag,
			struct ucred *cred);
	int (*vop_write)(struct vnode *vp, struct uio *uio, int ioflag,
			 struct ucred *cred);
};

struct vm_object;

struct vnode {
	struct vop_vector *v_op;     // operations
	struct mount *v_mount;       // file system it lives in, or null
	void *v_data;                // the file system's own record
	int v_usecount;              // use references (vref/vrele)
	int v_holdcnt;               // holds (vhold/vdrop)
	u_int v_iflag;               // VI_* (the interlocked word)
	u_int v_vflag;               // VV_* (the VM word)
	struct vm_object *v_object;  // VM object, or null
	int v_type;                  // V* (0 none)
};

// v_type.
#define VREG 1
#define VDIR 2
#define VCHR 4
#define VSOCK 6
#define VBAD 8

#define VI_OBJDIRTY 0x0400       // the object may be dirty
#define VV_TEXT 0x0020           // mapped as a program's text
#define VV_PROCDEP 0x0100        // contents depend on the process reading

#define V_SAVE 0x0001            // vinvalbuf: write dirty data first

static inline int VOP_READ(struct vnode *vp, struct uio *uio, int ioflag,
			   struct ucred *cred)
{
	if (vp->v_op == nullptr || vp->v_op->vop_read == nullptr)
		return 45; // EOPNOTSUPP
	return vp->v_op->vop_read(vp, uio, ioflag, cred);
}

static inline int VOP_WRITE(struct vnode *vp, struct uio *uio, int ioflag,
			    struct ucred *cred)
{
	if (vp->v_op == nullptr || vp->v_op->vop_write == nullptr)
		return 45; // EOPNOTSUPP
	return vp->v_op->vop_write(vp, uio, ioflag, cred);
}

__BEGIN_DECLS
// Use references and holds. Until vnodes are recycled, the last release
// only drops the count.
void vref(struct vnode *vp);
void vrele(struct vnode *vp);
int vrefcnt(struct vnode *vp);
int vget(struct vnode *vp, int flags, struct thread *td);
void vhold(struct vnode *vp);
void vdrop(struct vnode *vp);
// Writes dirty buffers (flags V_SAVE) and invalidates the rest; until the
// buffer cache exists no vnode has buffers.
int vinvalbuf(struct vnode *vp, int flags, struct ucred *cred,
	      struct thread *td, int slpflag, int slptimeo);

// Reads or writes len bytes at offset. With aresid the bytes not moved are
// stored there; without it a short transfer is EIO.
int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len,
	    off_t offset, enum uio_seg segflg, int ioflg,
	    struct ucred *active_cred, struct ucred *file_cred, int *aresid,
	    struct thread *td);
// The same for large buffers, in pieces of at most MAXBSIZE bytes.
int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len,
		     off_t offset, enum uio_seg segflg, int ioflg,
		     struct ucred *active_cred, struct ucred *file_cred,
		     size_t *aresid, struct thread *td);
__END_DECLS
