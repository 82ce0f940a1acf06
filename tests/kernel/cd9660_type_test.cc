// The ISO 9660 file-system type on the running kernel: registered at boot
// as the module "cd9660", read-only, with its own operations where the
// type defines them and the defaults elsewhere; and a small hand-made
// volume on a memory disk mounted through the buffer cache and GEOM,
// looked up and read back.

#include "geom/geom.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/mdioctl.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "testfs.h"

extern "C" struct vfsconf cd9660_vfsconf;
extern "C" int cd9660_mount(struct mount *mp, struct thread *td);
extern "C" int mdctlioctl(struct cdev *, u_long, caddr_t, int, struct thread *);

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

namespace {

constexpr int kBlocks = 24;

void both32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = p[7 - i] = (unsigned char)(v >> (8 * i));
}

// One directory record at p; returns its length.
int rec(unsigned char *p, const char *name, int namelen, uint32_t extent, uint32_t size,
	int flags)
{
	int len = 33 + namelen + ((namelen & 1) ? 0 : 1);
	p[0] = (unsigned char)len;
	both32(p + 2, extent);
	both32(p + 10, size);
	const unsigned char date[7] = {120, 5, 17, 12, 34, 56, 0};
	memcpy(p + 18, date, 7);
	p[25] = (unsigned char)flags;
	p[28] = p[31] = 1;
	p[32] = (unsigned char)namelen;
	memcpy(p + 33, name, (size_t)namelen);
	return len;
}

// Descriptors at 16 and 17; the root at block 20 holds HELLO.TXT;1
// (block 21) and SUB (block 22).
void volume(unsigned char *im)
{
	memset(im, 0, kBlocks * 2048);
	unsigned char *pvd = im + 16 * 2048;
	pvd[0] = 1;
	memcpy(pvd + 1, "CD001", 5);
	pvd[6] = 1;
	both32(pvd + 80, kBlocks);
	pvd[128] = 0x00;
	pvd[129] = 0x08;  // 2048
	pvd[130] = 0x08;
	rec(pvd + 156, "\0", 1, 20, 2048, 2);
	unsigned char *term = im + 17 * 2048;
	term[0] = 255;
	memcpy(term + 1, "CD001", 5);
	term[6] = 1;
	unsigned char *root = im + 20 * 2048;
	int off = rec(root, "\0", 1, 20, 2048, 2);
	off += rec(root + off, "\1", 1, 20, 2048, 2);
	off += rec(root + off, "HELLO.TXT;1", 11, 21, 12, 0);
	rec(root + off, "SUB", 3, 22, 2048, 2);
	unsigned char *sub = im + 22 * 2048;
	off = rec(sub, "\0", 1, 22, 2048, 2);
	rec(sub + off, "\1", 1, 20, 2048, 2);
	memcpy(im + 21 * 2048, "hello world\n", 12);
}

int md_ctl(u_long cmd, struct md_ioctl *m)
{
	return mdctlioctl(nullptr, cmd, (caddr_t)m, FREAD | FWRITE, curthread);
}

} // namespace

KTEST(cd9660_mounts_a_memory_disk_volume)
{
	struct thread *td = curthread;
	struct filedesc *fdp = td->td_proc->p_fd;
	KT_REQUIRE(fdp != nullptr);
	g_waitidle();

	struct md_ioctl m;
	memset(&m, 0, sizeof(m));
	m.md_type = MD_TYPE_MALLOC;
	m.md_mediasize = kBlocks * 2048;
	m.md_options = MD_AUTOUNIT;
	KT_REQUIRE(md_ctl(MDCTL_ATTACH, &m) == 0);
	char name[16], from[24];
	snprintf(name, sizeof(name), "md%u", m.md_unit);
	snprintf(from, sizeof(from), "/dev/%s", name);
	g_waitidle();
	struct cdev *dev = devfs_find(name);
	KT_REQUIRE(dev != nullptr);
	auto *im = (unsigned char *)malloc(kBlocks * 2048, M_TEMP, M_WAITOK);
	volume(im);
	KT_REQUIRE(dev->si_devsw->d_open(dev, FREAD | FWRITE, 0, td) == 0);
	struct iovec iov = {im, kBlocks * 2048};
	struct uio uio = {&iov, 1, 0, kBlocks * 2048, UIO_SYSSPACE, UIO_WRITE, td};
	KT_CHECK_EQ(dev->si_devsw->d_write(dev, &uio, 0), 0);
	KT_CHECK_EQ(dev->si_devsw->d_close(dev, FREAD | FWRITE, 0, td), 0);
	free(im, M_TEMP);

	// A root holding /dev/mdN and /mnt.
	struct vnode *saved[3] = {fdp->fd_cdir, fdp->fd_rdir, fdp->fd_jdir};
	testfs::fs *A = testfs::newfs();
	testfs::node *devdir = testfs::mkdir(A, A->root, "dev");
	testfs::node *disk = testfs::add(A, devdir, name, VCHR);
	disk->rdev = dev;
	testfs::node *mnt = testfs::mkdir(A, A->root, "mnt");
	testfs::mount_fs(A, nullptr, 0, "/");
	struct vnode *root, *covered;
	KT_CHECK_EQ(VFS_ROOT(A->mp, LK_EXCLUSIVE, &root, td), 0);
	VOP_UNLOCK(root, 0, td);
	fdp->fd_cdir = fdp->fd_rdir = root;
	fdp->fd_jdir = nullptr;
	KT_CHECK_EQ(testfs::vget(A->mp, mnt, &covered), 0);
	VOP_UNLOCK(covered, 0, td);

	struct iovec opt[4] = {{(void *)"from", 5}, {from, strlen(from) + 1},
			       {(void *)"norrip", 7}, {nullptr, 0}};
	struct uio ouio = {opt, 4, 0, 0, UIO_SYSSPACE, UIO_READ, td};
	struct mount *mp;
	vfs_mount_alloc(covered, &cd9660_vfsconf, "/mnt", td, &mp);
	KT_CHECK_EQ(vfs_buildopts(&ouio, &mp->mnt_optnew), 0);
	mp->mnt_flag |= MF_RDONLY;
	int error = cd9660_mount(mp, td);
	KT_CHECK_EQ(error, 0);
	if (error == 0) {
		mp->mnt_opt = mp->mnt_optnew;
		mp->mnt_optnew = nullptr;
		covered->v_mountedhere = mp;
		mtx_lock(&mountlist_mtx);
		TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
		mtx_unlock(&mountlist_mtx);
		vfs_unbusy(mp, td);
		KT_CHECK_STREQ(mp->mnt_stat.f_mntfromname, from);

		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, "/mnt/hello.txt", td);
		KT_CHECK_EQ(namei(&nd), 0);
		struct vnode *vp = nd.ni_vp;
		if (vp != nullptr) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			KT_CHECK_EQ(VTOCD(vp)->cdn_size, 12);
			KT_CHECK_EQ(VTOCD(vp)->cdn_file_number, 20u * 2048 + 68);
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
			char *p;
			struct buf *bp;
			KT_CHECK_EQ(cd9660_blkatoff(vp, 0, &p, &bp), 0);
			if (bp != nullptr) {
				KT_CHECK(memcmp(p, "hello world\n", 12) == 0);
				// The buffer knows where it lies on the disk.
				KT_CHECK_EQ(bp->b_blkno, 21 * 4);
				brelse(bp);
			}
			vput(vp);
		}
		NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, "/mnt/sub/..", td);
		KT_CHECK_EQ(namei(&nd), 0);
		if (nd.ni_vp != nullptr) {
			NDFREE(&nd, NDFREE_ONLY_PATHBUF);
			KT_CHECK(nd.ni_vp->v_vflag & VV_ROOT);
			KT_CHECK(nd.ni_vp->v_mount == mp);
			vrele(nd.ni_vp);
		}
		KT_CHECK_EQ(dounmount(mp, 0, td), 0);
	} else {
		vfs_freeopts(mp->mnt_optnew);
		mp->mnt_optnew = nullptr;
		vfs_mount_destroy(mp, td);
		vrele(covered);
	}

	fdp->fd_cdir = saved[0];
	fdp->fd_rdir = saved[1];
	fdp->fd_jdir = saved[2];
	vrele(root);
	// The disk node's vnodes count in the device's uses: they go first.
	testfs::destroy(A);
	unsigned unit = m.md_unit;
	g_waitidle();  // the consumer the mount opened withers from the event thread
	memset(&m, 0, sizeof(m));
	m.md_unit = unit;
	KT_CHECK_EQ(md_ctl(MDCTL_DETACH, &m), 0);
}
