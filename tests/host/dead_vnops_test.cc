// Reclaimed vnodes: what every operation of the dead vector answers, and
// that ioctl and bmap go on only to a vector the vnode was given since.

#include <gtest/gtest.h>

#include <functional>

#include "fakes.h"

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

// The values 1234 and 4321 differ from the ENOTTY and EIO that the dead vector gives for these
// operations, so a result alone tells which vector answered.
struct vop_vector live = {
    .vop_default = &default_vnodeops,
    .vop_ioctl = [](struct vop_ioctl_args *) { return 1234; },
    .vop_bmap = [](struct vop_bmap_args *) { return 4321; },
};

TEST(DeadVnode, EveryOperation)
{
	struct vnode vn{};
	vn.v_op = &dead_vnodeops;
	vn.v_type = VCHR;
	// Both out and mp start non-null, so the null checks after the loop prove that lookup and
	// getwritemount cleared them. The cast address in mp is only compared here.
	struct vnode *out = &vn;
	struct mount *mp = reinterpret_cast<struct mount *>(&vn);
	struct vattr va{};
	register_t rv = 0;
	daddr_t bn = 0;
	struct uio uio{};
	struct {
		const char *what;
		std::function<int()> call;
		// Mostly an errno, but poll answers with event bits: asked for POLLIN | POLLOUT, it must
		// give POLLHUP alone.
		int want;
	} cases[] = {
	    {"lookup", [&] { return VOP_LOOKUP(&vn, &out, nullptr); }, ENOTDIR},
	    {"open", [&] { return VOP_OPEN(&vn, FREAD, NOCRED, nullptr, -1); }, ENXIO},
	    {"access", [&] { return VOP_ACCESS(&vn, VREAD, NOCRED, nullptr); }, EBADF},
	    {"getattr", [&] { return VOP_GETATTR(&vn, &va, NOCRED, nullptr); }, EBADF},
	    {"setattr", [&] { return VOP_SETATTR(&vn, &va, NOCRED, nullptr); }, EBADF},
	    {"readdir", [&] { return VOP_READDIR(&vn, &uio, NOCRED, nullptr, nullptr, nullptr); }, EBADF},
	    {"readlink", [&] { return VOP_READLINK(&vn, &uio, NOCRED); }, EBADF},
	    {"pathconf", [&] { return VOP_PATHCONF(&vn, 1, &rv); }, EBADF},
	    {"advlock", [&] { return VOP_ADVLOCK(&vn, nullptr, 2, nullptr, 0x20); }, EBADF},
	    {"read", [&] { return VOP_READ(&vn, &uio, 0, NOCRED); }, EIO},
	    {"write", [&] { return VOP_WRITE(&vn, &uio, 0, NOCRED); }, EIO},
	    {"ioctl", [&] { return VOP_IOCTL(&vn, 0x4004667f, nullptr, FREAD, NOCRED, nullptr); }, ENOTTY},
	    {"bmap", [&] { return VOP_BMAP(&vn, 0, nullptr, &bn, nullptr, nullptr); }, EIO},
	    {"poll", [&] { return VOP_POLL(&vn, POLLIN | POLLOUT, NOCRED, nullptr); }, POLLHUP},
	    {"getwritemount", [&] { return VOP_GETWRITEMOUNT(&vn, &mp); }, 0},
	    {"inactive", [&] { return VOP_INACTIVE(&vn, nullptr); }, 0},
	    {"reclaim", [&] { return VOP_RECLAIM(&vn, nullptr); }, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.call(), c.want) << c.what;
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(mp, nullptr);

	// A revoked terminal reads as end of file.
	vn.v_vflag |= VV_ISTTY;
	// The same read gave EIO in the table above; only the VV_ISTTY flag has changed since.
	EXPECT_EQ(VOP_READ(&vn, &uio, 0, NOCRED), 0);

	struct {
		const char *what;
		std::function<void()> call;
	} goofs[] = {
	    {"vop_create", [&] { VOP_CREATE(&vn, &out, nullptr, &va); }},
	    {"vop_mkdir", [&] { VOP_MKDIR(&vn, &out, nullptr, &va); }},
	    {"vop_remove", [&] { VOP_REMOVE(&vn, &vn, nullptr); }},
	};
	for (auto &g : goofs) {
		// A panic arrives here as a thrown fake::Panic, so reaching ADD_FAILURE means the
		// operation returned. That failure is not fatal, and the remaining rows still run.
		try {
			g.call();
			ADD_FAILURE() << g.what;
		} catch (const fake::Panic &p) {
			EXPECT_EQ(std::string(p.what()), std::string("filesystem goof: vop_panic[") + g.what + "]");
		}
	}
}

// The dead operations reached with a vnode that has a live vector again
// hand the request on to it.
TEST(DeadVnode, IoctlAndBmapForwardOnlyToAnotherVector)
{
	struct vnode vn{};
	vn.v_op = &live;
	// The arguments are built by hand because VOP_IOCTL would pick the vector from vn.v_op. The
	// APV form takes the vector separately, so the dead operation can be entered while the vnode
	// already points at live.
	struct vop_ioctl_args ia = {{&vop_ioctl_desc}, &vn, 1, nullptr, 0, NOCRED, nullptr};
	EXPECT_EQ(VOP_IOCTL_APV(&dead_vnodeops, &ia), 1234);
	daddr_t bn = 0;
	struct vop_bmap_args ba = {{&vop_bmap_desc}, &vn, 0, nullptr, &bn, nullptr, nullptr};
	EXPECT_EQ(VOP_BMAP_APV(&dead_vnodeops, &ba), 4321);
	// With the vnode's own vector dead again, forwarding would only lead back to the same
	// operation, so the same two argument records must now get the plain errors.
	vn.v_op = &dead_vnodeops;
	EXPECT_EQ(VOP_IOCTL_APV(&dead_vnodeops, &ia), ENOTTY);
	EXPECT_EQ(VOP_BMAP_APV(&dead_vnodeops, &ba), EIO);
}

} // namespace
