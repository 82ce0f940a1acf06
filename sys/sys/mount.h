#pragma once
// Mounted file systems. Only what the file-write path reads so far; the
// record grows with the virtual file system layer.

#include "sys/types.h"

#define MNTK_MPSAFE 0x20000000  // its vnode operations need no Giant

struct mount {
	int mnt_kern_flag;           // MNTK_* bits
};

__BEGIN_DECLS
// With this set, file systems whose mount is MNTK_MPSAFE run without Giant.
extern int mpsafe_vfs;
__END_DECLS

// Whether calls on a vnode of mp must hold Giant.
#define VFS_NEEDSGIANT(mp)                                                     \
	(!mpsafe_vfs || (mp) == nullptr || !((mp)->mnt_kern_flag & MNTK_MPSAFE))
