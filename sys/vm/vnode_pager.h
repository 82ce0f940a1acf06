#pragma once
// The vnode pager's routines for file systems and the VM: the objects of
// vnodes, file-size changes, the generic page read and write, block
// addresses and the vnode behind a shadow chain.

#include "sys/types.h"
#include "vm/vm.h"

struct vnode;
struct thread;
struct vm_object;
struct vm_page;

__BEGIN_DECLS
// The file-system type number whose small blocks still read clustered.
extern int nfs_mount_type;

int vnode_create_vobject_off(struct vnode *vp, int64_t size, struct thread *td);
int vnode_create_vobject(struct vnode *vp, int64_t size, struct thread *td);
void vnode_destroy_vobject(struct vnode *vp);
void vnode_pager_setsize(struct vnode *vp, int64_t nsize);
int vnode_pager_generic_getpages(struct vnode *vp, struct vm_page **m, int bytecount,
    int reqpage);
int vnode_pager_generic_putpages(struct vnode *vp, struct vm_page **m, int bytecount,
    int flags, int *rtvals);
struct vnode *vnode_pager_lock(struct vm_object *first_object);
int64_t vnode_pager_addr(struct vnode *vp, uint64_t address, int *run);
int vnode_pager_input_smlfs(struct vm_object *object, struct vm_page *m);
int vnode_pager_input_old(struct vm_object *object, struct vm_page *m);
__END_DECLS
