// The ISO 9660 file-system type on the running kernel: registered at boot
// as the module "cd9660", read-only, with its own operations where the
// type defines them and the defaults elsewhere.

#include "sys/ktest.h"
#include "sys/module.h"
#include "sys/mount.h"

extern "C" struct vfsconf cd9660_vfsconf;
extern "C" int cd9660_mount(struct mount *mp, struct thread *td);

KTEST(cd9660_type_registered)
{
	struct vfsconf *vfc = vfs_byname("cd9660");
	KT_REQUIRE(vfc == &cd9660_vfsconf);
	KT_CHECK_EQ(vfc->vfc_flags, 0x40000);
	KT_CHECK(vfc->vfc_typenum >= 1);
	KT_CHECK(vfc->vfc_vfsops->vfs_mount == cd9660_mount);
	// Slots the type leaves empty get the defaults at registration.
	KT_CHECK(vfc->vfc_vfsops->vfs_sync != nullptr);
	KT_CHECK(vfc->vfc_vfsops->vfs_checkexp != nullptr);
	KT_CHECK(module_lookupbyname("cd9660") != nullptr);
}
