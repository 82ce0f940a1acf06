// The VFS open of "/dev/null" that fdcheckstd makes, for host tests without
// a file system (fakes.h).

#include "fakes.h"

#include "sys/errno.h"
#include "sys/vnode.h"

namespace fake {
int devnull_opens = -1;
struct vnode devnull_vnode;
} // namespace fake

extern "C" int vn_open_devnull(struct thread *, int, struct vnode **vpp)
{
	if (fake::devnull_opens < 0)
		return ENXIO;
	fake::devnull_opens++;
	*vpp = &fake::devnull_vnode;
	return 0;
}
